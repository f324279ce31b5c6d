// SVCandidate: a structural-variant candidate of LongReadSV with its
// supporting reads, coverage annotation and filter bits; its line in the
// candidate file; and CandidateData, the feature row of the candidate model.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/LongReadSv/SvTypes.h"

enum SvType : int32_t { SIG_INS = 0, SIG_DEL = 1, SIG_INV = 2, SIG_BND = 3, SIG_DUP = 4, SIG_LINK = 5 };
extern const char* const kSvTypeNames[6];

struct ReadSupport {
  uint32_t pos0 = 0, pos1 = 0;
  int32_t svlen = 0, len = 0;
  bool operator==(const ReadSupport& o) const {
    return pos0 == o.pos0 && pos1 == o.pos1 && svlen == o.svlen && len == o.len;
  }
};

struct NameLess {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

struct SVCandidate : SvEdgeSignature {
  int32_t cnt = 0;
  uint32_t bnd_lo[2] = {0, 0};
  uint32_t bnd_hi[2] = {0, 0};
  uint64_t bnd_dp_near[2] = {0, 0};
  uint64_t bnd_dp_far[2] = {0, 0};
  uint64_t mid_dp = 0;
  double var_pos0 = 0, var_pos1 = 0, var_svlen = 0;
  int32_t filter = 0;
  // Keys are the strings of the run's ReadNameBuffer.
  std::map<const char*, ReadSupport, NameLess> reads;

  int classify(int& len, int max_sv_size) const;
  void merge(const SVCandidate& other);
  // The same merge, taking other's read entries without copying them (a
  // name both hold keeps this one's entry, as above); other keeps the rest.
  void merge(SVCandidate&& other);
  void print(FILE* out, const std::vector<Contig>& contigs) const;
  static bool parse(const std::map<std::string, int>& contigIndex, char* line, int len, SVCandidate& out, int lineNo,
                    ReadNameBuffer& names);
  static bool parse(const std::map<std::string, int>& contigIndex, std::vector<char*>& cols, SVCandidate& out,
                    int lineNo, ReadNameBuffer& names);

 private:
  // Everything of merge but the read entries.
  void mergeFields(const SVCandidate& other);
};

// Candidate order (the leading fields).
inline bool candidateLess(const SVCandidate& a, const SVCandidate& b) { return compareEdge(a, b) < 0; }

// Raised by parse for a malformed line (after its message on standard error).
struct MalformedCandidate {};

// One feature row of the candidate model (also a training-table row).
struct CandidateData {
  std::string label;
  int32_t type = 0, len = 0, cnt = 0, dp = 0;
  double var_pos0 = 0, var_pos1 = 0, var_svlen = 0;
  double var_pos0_r = 0, var_pos1_r = 0, var_svlen_r = 0;
  int32_t flag = 0;
  int32_t predict = 0;
};

// Read names in candidate lines: ',', ';' and '%' percent-encoded.
std::string encodeReadName(const char* name);
std::string decodeReadName(const char* text);
