// The assembly input of one region: the reference, the given haplotypes and
// the usable stretches of every read, as base segments with weights and
// anchor windows. The records point into memory owned elsewhere (the
// assembler's sequence buffer, the reads) or into ownedSequences.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace GRAPH {

struct ReadSequence {
  const char* sample = nullptr;  // the read group's sample; "XXX_UNNAMED_XXX" for reference and given haplotypes
  const char* name = nullptr;    // read name; "ref" or "activeAllele"
  const char* bases = nullptr;   // the segment is bases[start, stop)
  int32_t start = 0;
  int32_t stop = 0;
  int32_t anchorStart = 0;       // window of bases over the region proper
  int32_t anchorEnd = 0;
  int32_t count = 1;             // weight: 1 for reads and the reference, 1000 for a given haplotype
  bool isRef = false;
};

class ReadSequenceList {
 public:
  ReadSequenceList(int minSegmentLength, char minBaseQuality)
      : minSegmentLength(minSegmentLength), minBaseQuality(minBaseQuality) {}
  ~ReadSequenceList();
  ReadSequenceList(const ReadSequenceList&) = delete;
  ReadSequenceList& operator=(const ReadSequenceList&) = delete;

  // Adds one record as it is (reference, given haplotypes); no statistics.
  void add(const ReadSequence& r);
  // Splits a read of n bases at 'N' bases and bases of low quality ('Z'
  // pads always count as good) and adds each segment of at least
  // minSegmentLength bases.
  void addRead(const char* sample, const char* name, const char* bases, const uint8_t* quals, int n,
               int anchorStart, int anchorEnd);
  // The same over read offsets [first, end); quals and the anchor window are
  // in read offsets.
  void addRead(const char* sample, const char* name, const char* bases, const uint8_t* quals, int first, int end,
               int anchorStart, int anchorEnd);
  // Counts one read segment of the given length in the statistics.
  void updateStats(int length);
  // Share of the bases of the non-reference records that lie in records no
  // longer than k; 0 without records, 1 past the longest record.
  double lengthFraction(int k) const;

  int32_t minSegmentLength;
  char minBaseQuality;
  int32_t longest = 0;
  int64_t totalBases = 0;
  int32_t count = 0;
  mutable std::vector<double> lengthCdf;  // built on first use
  std::vector<ReadSequence> sequences;
  std::vector<std::string*> ownedSequences;  // freed with the list

 private:
  mutable bool cdfBuilt = false;
};

}  // namespace GRAPH
