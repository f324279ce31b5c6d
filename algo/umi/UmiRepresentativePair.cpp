/*
 * Picks the read pair that stands for a UMI group by turning CIGARs into sets of positioned
 * elements and shortlisting the sets that differ least from the rest. Pairs whose mates overlap on
 * opposite strands are tried first: both mates feed one signature, the central signatures are
 * selected, and mate overlap and base quality decide among them. If no pair overlaps that way,
 * first and second mates go through the same selection separately. The result holds pointers to
 * the input reads, so the caller's reads must outlive it.
 */
#include "algo/umi/UmiRepresentativePair.h"

#include <algorithm>
#include <climits>

#include "algo/umi/UmiUtil.h"
#include "readdata/read.h"

namespace UMI_MODEL {

// Adds to sig without resetting it, so both mates can share one signature; an identical element
// seen in both mates is stored once.
void add_read_signature(const Read& read, PairSignature& sig) {
  int lead = 0, trail = 0;
  read.getSoftClipLengths(lead, trail);
  sig.leadSum += lead;
  sig.trailSum += trail;
  const bool reverse = (read.flag & 0x10) != 0;
  if (lead && !reverse) sig.leading = 1;
  uint32_t p = static_cast<uint32_t>(read.pos);
  for (int i = 0; i < read.ncigar; ++i) {
    const uint32_t op = bam_cigar_op(read.cigar[i]);
    const uint32_t len = bam_cigar_oplen(read.cigar[i]);
    if (op != BAM_CHARD_CLIP) {
      // Position fills the low 32 bits and length lies above: 50M at 100 gives -(100 + 50 x 2^32),
      // 5I at 150 gives 150 + 5 x 2^32. The sign keeps an insertion apart from a deletion of equal
      // place and length.
      const int64_t key = static_cast<int64_t>(p) + (static_cast<int64_t>(len) << 32);
      sig.keys.insert(op == BAM_CINS || op == BAM_CSOFT_CLIP ? key : -key);
    }
    if (bam_cigar_type(op) & 2) p += len;
  }
  if (trail && reverse) sig.trailing = 1;
}

int select_central_signatures(std::vector<PairSignature>& sigs, std::set<int>& selected) {
  selected.clear();
  if (sigs.empty()) return 1;
  bool allEmpty = true;
  for (const PairSignature& s : sigs) allEmpty = allEmpty && s.keys.empty();
  if (allEmpty) {
    for (int i = 0; i < static_cast<int>(sigs.size()); ++i) selected.insert(i);
    return 1;
  }
  // Caps the N x N matrix at 40000 entries; later signatures are neither compared nor selectable.
  const int N = static_cast<int>(std::min<size_t>(sigs.size(), 200));
  std::vector<int32_t> dist(static_cast<size_t>(N) * static_cast<size_t>(N), 0);
  for (int i = 0; i < N; ++i)
    for (int j = i + 1; j < N; ++j) {
      const auto& a = sigs[static_cast<size_t>(i)].keys;
      const auto& b = sigs[static_cast<size_t>(j)].keys;
      int common = 0;
      for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
        if (*x < *y)
          ++x;
        else if (*y < *x)
          ++y;
        else
          ++common, ++x, ++y;
      }
      // Size of the symmetric difference: sets of 3 and 4 elements sharing 2 are 3 + 4 - 2 x 2 = 3
      // apart.
      const int32_t d = static_cast<int32_t>(a.size() + b.size()) - 2 * common;
      dist[static_cast<size_t>(i) * N + j] = dist[static_cast<size_t>(j) * N + i] = d;
    }
  std::vector<int64_t> keys(static_cast<size_t>(N));
  for (int i = 0; i < N; ++i) {
    PairSignature& s = sigs[static_cast<size_t>(i)];
    int32_t row = 0;
    for (int j = 0; j < N; ++j) row += dist[static_cast<size_t>(i) * N + j];
    s.rowSum = row;
    // Bit position sets the priority: a row sum of 3 with 10 clipped bases still ranks before a
    // row sum of 4 with none.
    keys[static_cast<size_t>(i)] = (static_cast<int64_t>(row) << 24) +
                                   (static_cast<int64_t>(s.leading + s.trailing) << 48) +
                                   (static_cast<int64_t>(s.leadSum + s.trailSum) << 12) +
                                   static_cast<int64_t>(s.keys.size());
  }
  const int64_t best = *std::min_element(keys.begin(), keys.end());
  for (int i = 0; i < N; ++i)
    if (keys[static_cast<size_t>(i)] == best) selected.insert(i);
  return 0;
}

namespace {
int64_t qualSum(const Read& r) {
  int64_t s = 0;
  const uint8_t* q = r.getQuals();
  for (int i = 0; i < r.len; ++i) s += q[i];
  return s;
}
}  // namespace

ReadPair choose_representative_pair(const std::vector<ReadPair>& pairs, int& n, bool& agree) {
  agree = false;
  std::vector<ReadPair> O;
  for (const ReadPair& p : pairs)
    if (reads_overlap(*p.first, *p.second, true)) O.push_back(p);
  n = static_cast<int>(O.size());
  std::set<int> selected;
  if (n > 0) {
    std::vector<PairSignature> sigs(O.size());
    for (size_t i = 0; i < O.size(); ++i) {
      add_read_signature(*O[i].first, sigs[i]);
      add_read_signature(*O[i].second, sigs[i]);
    }
    const int r = select_central_signatures(sigs, selected);
    agree = r == 1 && O.size() == pairs.size();
    int best = 0;
    uint32_t bestOverlap = 0;
    int64_t bestQual = INT64_MIN;
    for (int i : selected) {
      const ReadPair& p = O[static_cast<size_t>(i)];
      const uint32_t overlap = static_cast<uint32_t>(std::min(p.first->end, p.second->end)) -
                               static_cast<uint32_t>(std::max(p.first->pos, p.second->pos));
      const int64_t q = qualSum(*p.first) + qualSum(*p.second);
      if (overlap >= bestOverlap) {
        bestOverlap = overlap;
        if (q > bestQual) {
          best = i;
          bestQual = q;
        }
      }
    }
    return O[static_cast<size_t>(best)];
  }
  // Each mate is chosen on its own here, so the two returned reads can come from different input
  // pairs. With no pairs at all, both pointers stay null and agree becomes true.
  ReadPair out{nullptr, nullptr};
  int agreeing = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<PairSignature> sigs(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) add_read_signature(pass ? *pairs[i].second : *pairs[i].first, sigs[i]);
    if (select_central_signatures(sigs, selected) == 1) ++agreeing;
    Read* best = nullptr;
    int64_t bestQual = 0;
    for (int i : selected) {
      Read* r = pass ? pairs[static_cast<size_t>(i)].second : pairs[static_cast<size_t>(i)].first;
      const int64_t q = qualSum(*r);
      if (!best || q > bestQual) {
        best = r;
        bestQual = q;
      }
    }
    (pass ? out.second : out.first) = best;
  }
  agree = agreeing == 2;
  return out;
}

}  // namespace UMI_MODEL
