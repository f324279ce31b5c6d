// The read's CIGAR against its haplotype from the matched minimizer pairs of
// the near-perfect alignment, as the hybrid pipeline's third stage builds it:
// each pair's k-mers match, the gap between two pairs is matched as far as
// both sides reach and the rest is an insertion or a deletion.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace minimizertest {

// pairs: (haplotype position, read position) of the last base of each
// matched k-mer, rising on both. Returns the CIGAR text; *ref_used and
// *alt_used get the bases it consumes of each.
inline std::string cigarFromPairs(const std::vector<std::pair<long, long>>& pairs, int ref_len, int alt_len,
                                  int* ref_used, int* alt_used) {
  std::vector<std::pair<char, long>> ops;
  auto emit = [&](char op, long n) {
    if (n <= 0) return;
    if (!ops.empty() && ops.back().first == op)
      ops.back().second += n;
    else
      ops.emplace_back(op, n);
  };
  long pr = -1, pa = -1;
  for (size_t i = 0; i <= pairs.size(); ++i) {
    bool last = i == pairs.size();
    long cr = last ? ref_len - 1 : pairs[i].first;
    long ca = last ? alt_len - 1 : pairs[i].second;
    long dr = cr - pr, da = ca - pa;
    if (last) {
      emit('M', std::min(dr, da));
      emit(dr > da ? 'D' : 'I', std::labs(dr - da));
    } else {
      emit(dr > da ? 'D' : 'I', std::labs(dr - da));
      emit('M', std::min(dr, da));
    }
    pr = cr, pa = ca;
  }
  std::string s;
  *ref_used = *alt_used = 0;
  for (auto& [op, n] : ops) {
    s += std::to_string(n) + op;
    if (op != 'I') *ref_used += int(n);
    if (op != 'D') *alt_used += int(n);
  }
  return s;
}

}  // namespace minimizertest
