// IndelLeftAlignReadTransform: moves every insertion and deletion of a read
// as far left as the bases allow (insertions judged on the read's bases,
// deletions on the reference), so that one event is written one way in all
// reads; neighbouring insertions and deletions that meet on the way fold
// into matches. A read whose CIGAR changes is replaced by a new read.
//
// Per-thread copies count reads and shifts; a copy adds its counts into the
// transform it was cloned from when it is destroyed, and the transform the
// driver made prints them at its own end when stat is set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/bam.h"
#include "readdata/filter/rewriteutil.h"
#include "readdata/simplifycigar.h"

class IndelLeftAlignReadTransform : public ReadFilter {
 public:
  // (signed indel length: + insertion, - deletion; shift distance) -> count.
  using ShiftTable = std::map<std::pair<int32_t, int32_t>, int64_t>;
  struct Counts {
    int64_t reads = 0;
    int64_t shiftReads = 0;
    int64_t shifts = 0;
    int64_t indelMergedReads = 0;
    int64_t insDelMergedReads = 0;
    ShiftTable table;
  };

  explicit IndelLeftAlignReadTransform(const std::string& name) : ReadFilter(name) {}
  ~IndelLeftAlignReadTransform() override;
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  bool setup(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
  ReadTransform* clone(FAHandle* reference) const override;
  static void printHelp(const char* name);

  // The shifted CIGAR of one read (before the final simplification) and the
  // number of shifts made; query and ref are the read's bases and the
  // reference bases of its aligned span (null when it has no deletion).
  // mode 1, right to left with merging; 0 as well when the CIGAR does not
  // cover the read's bases and span.
  int shiftBackward(const Cigar& in, const uint8_t* query, int64_t queryLen, const char* ref, int64_t refLen,
                    const Read& read, Cigar& out, bool& insDelMerged);
  // mode 0, left to right, one step per indel.
  int shiftForward(const Cigar& in, const uint8_t* query, int64_t queryLen, const char* ref, int64_t refLen,
                   const Read& read, Cigar& out);

  int32_t debug = 0;
  int32_t stat = 0;
  int32_t mode = 1;
  std::string rgid;
  Counts counts;

 private:
  void countShift(const Read& read, int32_t length, int32_t distance);

  FAHandle* reference = nullptr;
  RefWindowCache window;
  IndelLeftAlignReadTransform* parent = nullptr;
  bool ready = false;  // set up: only such a transform reports
  // Scratch of one read.
  Cigar words, raw, rev;
  bam1_t scratch{};
};
