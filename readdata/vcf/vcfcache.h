// Cached VCF records and the walk over their INFO and FORMAT items.
//
// An Event is one VCF data line split in place: the columns CHROM to FORMAT
// are NUL-terminated where they stand (so the line is also the CHROM
// string); the sample columns stay one tab-separated string. start is POS - 1
// and end the 0-based exclusive end, from a valid INFO END or from REF. REF
// and ALT alleles made of letters are upper-cased in place (symbolic alleles,
// breakends and "*" stay as written); a CR before the line's end is cut.
//
// VCFCache reads the records of one indexed VCF or gVCF file region by
// region: an engine selects a contig, moves a window forward along it and
// fetches the records overlapping a range. Lines are read straight into
// memory blocks and parsed in place; blocks are recycled through a free list
// of the calling thread. Clones (one per worker) share the index of the cache
// they were made from.
//
// Settings, read once per process at the first construction from a path:
//   MAX_VCF_RECORD_SIZE (16 MiB)  largest block, so the longest line;
//   VCFCACHE_BLOCKSIZE  (16384)   standard block size (at least 4096);
//   VCFCACHE_MINSKIP    (2000)    a window that begins less than this many
//                                 positions after the filled end reads on;
//   VCFCACHE_DUMPSTAT             print the statistics of each cache.
// Sizes take a K, M or G suffix; a bad value keeps the default.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "readdata/locus.h"
#include "readdata/vcf/GenomeIndex.h"

class IOHandle;
class VCFHeader;
class FAHandle;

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
    // The span used for ordering, windows and fetches: a record at POS 0
    // (start -1) counts as [0, max(end, 1)).
    uint32_t first() const { return start < 0 ? 0u : static_cast<uint32_t>(start); }
    uint32_t last() const { return start < 0 && end < 1 ? 1u : static_cast<uint32_t>(end); }
  };

  struct Stats {
    uint64_t fills = 0, seeks = 0, records = 0, skipped = 0, dropped = 0, fetched = 0, maxBlocks = 0,
             maxBlockSize = 0;
  };

  // One memory block: this header, then the kept lines, each NUL-ended.
  struct Block {
    Block* next;
    uint32_t used;      // bytes of complete kept lines
    uint32_t capacity;  // text bytes after the header
    uint32_t minBegin;  // smallest start of its events (0xFFFFFFFF: none)
    uint32_t maxEnd;    // largest end of its events (0: none)
    uint32_t events;    // events whose lines it holds
    char* text() { return reinterpret_cast<char*>(this + 1); }
  };

  struct Settings {
    uint32_t maxRecordSize = 16777216;
    uint32_t blockSize = 16384;
    uint32_t minSkip = 2000;
    bool dumpStat = false;
  };
  // The process settings (read at the first construction from a path).
  static const Settings& settings();
  // What the four variable texts (null: unset) give.
  static Settings parseSettings(const char* maxRecordSize, const char* blockSize, const char* minSkip,
                                bool dumpStat);
  // Standard blocks allocated by the process so far.
  static uint64_t standardBlocks();

  // Opens the file and loads its index; RuntimeError on failure.
  VCFCache(const char* path, const GenomeIndex::Param& param);
  // A cache for another thread over the same file and index; the parent
  // must outlive it.
  VCFCache(const VCFCache& parent);
  VCFCache& operator=(const VCFCache&) = delete;
  ~VCFCache();

  // Makes the named contig current (null or unknown: none).
  void setContig(const char* name);
  // Makes the cache hold every record of the contig overlapping [begin, end).
  void advance(Locus begin, Locus end);
  // Appends, in file order, the cached records overlapping [begin, end).
  void fetch(Locus begin, Locus end, std::vector<const Event*>& out);
  // Reads the header without moving the reading position.
  void readHeader(VCFHeader& header);
  // The header and the first record, read into buffer; null without records.
  const Event* readFirstEvent(VCFHeader& header, std::vector<char>& buffer);
  // Size of new blocks; only while no block is held.
  void setCacheBlockSize(unsigned size);

  // The contig lines of the header against the reference contigs.
  bool checkContigs(const std::vector<Contig>& reference, const std::map<std::string, int>& byName, bool strict);
  // The index's contig list with lengths completed from the header.
  const std::vector<Contig>* getContigs();

  std::string path;
  GenomeIndex* index = nullptr;
  IOHandle* handle = nullptr;
  bool isClone = false;
  GenomeIndex::ContigIndex* contigIndex = nullptr;
  Locus windowBegin = 0;
  Locus filledTo = 0;
  std::deque<Event> events;
  bool sequential = false;
  Stats stats;
  Stats* parentStats = nullptr;
  Block* first = nullptr;
  Block* last = nullptr;
  int32_t blockCount = 0;
  uint32_t blockSize = 0;  // 0: the standard size

 private:
  void fill(Locus from, Locus to, Locus filled);
  void clear();
  Block* newBlock();
  void releaseBlock(Block* b);
  void appendBlock(Block* b);
  void dropFrontBlock();
};

// The header group of contig lines that matches names best (null: none).
const std::vector<Contig>* chooseContigGroup(const std::vector<Contig>& names,
                                             const std::map<std::string, std::vector<Contig>>& groups);
// True when the VCF's contig lines agree with the reference contigs.
bool compareVcfContigs(VCFCache& cache, const VCFHeader& header, const std::vector<Contig>& reference,
                       const std::map<std::string, int>& byName, bool strict);
// True without a reference; else the contig check of the file at path.
bool checkVcfAgainstReference(const FAHandle* reference, const char* path, bool strict);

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
