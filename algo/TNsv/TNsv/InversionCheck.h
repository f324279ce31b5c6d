// Pieces of the inversion check of the structural-variant core: the
// split-read candidate record, the join of two inversion junctions, the
// combined support of breakpoints and their groups, and the breakpoint
// coverage files (tag + "_" + contig + ".bpu": 32-bit little-endian read
// counts, entry i for 1-based locus i + 1).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/PackedBases.h"

namespace tnsv {

struct SplitReadCandidate {
  std::string seq1, contig, seq2;
  int32_t groupReadCount = 0;
  int32_t pos1 = 0, pos2 = 0;
  int32_t offset = 0, offset2 = 0;
  int32_t orient = 0;
  double meanMapqA = 0, meanMapqA2 = 0, meanMapqB = 0, meanMapqB2 = 0;
  float covRatio1 = -1, covRatio2 = -1;
  std::vector<float> coverage1, coverage2;
  char refBase = 'N';
};

// One junction set: the full texts of its 'R' and 'L' breakpoints (empty
// when absent), the 'R' anchor length and the 'L' clip length.
struct JunctionSet {
  std::string X, Y;
  size_t a = 0, c = 0;
};
// The two junction texts of an inversion with their split indexes, in the
// orientation of the close-pair check: Q, the first junction (left flank
// then the inverted end), from the 'R' breakpoints of both sets; R, the
// second (the inverted start then the right flank), from their 'L'
// breakpoints. Each junction is joined from the readings of that same
// junction; false when two readings disagree or a junction has none.
bool joinInversionJunctions(const JunctionSet& sA, const JunctionSet& sB, std::string& Q, int& q, std::string& R,
                            int& r);

// Sum of support over the present breakpoints, a grouped one replaced by its
// whole group (each group once).
uint32_t combinedSupport(const GroupList& groups, const std::map<std::string, std::vector<PointMtStruct>>& points,
                         const std::vector<const PointMtStruct*>& pts);

// 'A'<->'T', 'C'<->'G', 'N' kept; another character reports
// "unrecognized base <c>\n" and gives 'N'.
char complementBase(char c);

// Coverage files of one tag, opened on first use per contig.
class PileupFileSet {
 public:
  ~PileupFileSet();
  // Mean count over the 1-based loci [a, b) (sum / (b - a), single
  // precision); 0 without a file, when a is not below the entry count or
  // a >= b. Throws RuntimeError on a failed seek or a short read.
  float meanCoverage(const std::string& tag, int64_t a, int64_t b, const std::string& contig);
  void close();
  // From now on only these contig names have coverage files.
  void allowOnly(const std::vector<std::string>& contigs);

 private:
  bool restricted = false;
  std::set<std::string> allowed;
  struct Entry {
    int64_t count = 0;
    FILE* file = nullptr;
    std::string path;
  };
  std::map<std::string, Entry> files;
};

// Per tag the mean coverage of [min(x, y), max(x, y)); -1 before a value.
std::vector<float> pileupMeans(std::vector<PileupFileSet>& sets, const std::vector<std::string>& tags, int64_t x,
                               int64_t y, const std::string& contig);
// means[1] / means[0] with exactly two tags (normal, tumor), else -1.
float coverageRatio(const std::vector<float>& means);

}  // namespace tnsv
