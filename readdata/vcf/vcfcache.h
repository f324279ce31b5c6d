// Cached VCF records and the walk over their INFO and FORMAT items.
//
// An Event is one VCF data line split in place: the columns CHROM to FORMAT
// are NUL-terminated where they stand (so the line is also the CHROM
// string); the sample columns stay one tab-separated string. start is POS - 1
// and end the 0-based exclusive end, from a valid INFO END or from REF.
#pragma once

#include <cstdint>

class VCFCache {
 public:
  struct Event {
    // Column numbers into columns[].
    enum { kId = 0, kRef, kAlt, kQual, kFilter, kInfo, kFormat, kSamples, kEnd };

    char* line = nullptr;
    int32_t start = 0;
    int32_t end = 0;
    uint32_t columns[9] = {};  // offsets of ID..first sample, then the line's end
    uint32_t columnCount = 0;  // columns after POS: 6 sites only, 7 FORMAT, 8 samples

    // Parses a writable line (no newline) in place: 0, or -1 when it cannot
    // be a record (no tab after CHROM, POS not digits up to a tab, POS beyond
    // 2^31 - 1).
    int parse(char* text);
    const char* column(int k) const { return line + columns[k]; }
  };
};

// Walks the INFO items of an event (sample < 0) or the FORMAT items of one
// of its samples, without copying: loop while index >= 0, read key/value
// (value is null for an INFO flag), call next().
struct VCFFieldIterator {
  const VCFCache::Event* event = nullptr;
  int sample = -1;
  int index = -1;
  const char* columnEnd = nullptr;
  const char* key = nullptr;
  const char* value = nullptr;
  int keyLength = 0;
  int valueLength = 0;

  void init(const VCFCache::Event* e, int sampleNumber);
  void next();
};
