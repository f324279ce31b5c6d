// Ranking of candidate haplotypes by the read support they alone carry.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/LocalAssembler.h"

// Removes haplotypes one at a time, least useful first, and returns them in reverse, so the best
// comes first. A record's weight belongs to a haplotype once that is the only remaining one
// containing it. The strings in haps must be null-terminated.
void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                                 std::vector<HapCoverInfo>& out) {
  out.clear();
  const int nHap = int(haps.size());
  if (nHap == 0) return;
  const size_t nRead = reads.sequences.size();
  std::vector<std::string_view> hs;
  hs.reserve(size_t(nHap));
  for (const char* h : haps) hs.emplace_back(h);

  // c[h * nRead + r]: the record's weight when haplotype h contains it.
  std::vector<int32_t> c(size_t(nHap) * nRead, 0);
  std::vector<int> containers(nRead, 0);
  std::vector<int32_t> cover(size_t(nHap), 0), u(size_t(nHap), 0);
  for (size_t r = 0; r < nRead; ++r) {
    const GRAPH::ReadSequence& s = reads.sequences[r];
    std::string_view seg(s.bases + s.start, size_t(std::max(0, s.stop - s.start)));
    for (int h = 0; h < nHap; ++h) {
      if (hs[size_t(h)].find(seg) == std::string_view::npos) continue;
      c[size_t(h) * nRead + r] = s.count;
      ++containers[r];
      cover[size_t(h)] += s.count;
    }
  }
  // Meant for records with one container left, where the first found is the only one; -1 if none
  // remains.
  auto firstContainer = [&](size_t r, const std::vector<bool>& removed) {
    for (int h = 0; h < nHap; ++h)
      if (!removed[size_t(h)] && c[size_t(h) * nRead + r]) return h;
    return -1;
  };
  std::vector<bool> removed(size_t(nHap), false);
  for (size_t r = 0; r < nRead; ++r)
    if (containers[r] == 1) {
      int h = firstContainer(r, removed);
      u[size_t(h)] += c[size_t(h) * nRead + r];
    }
  const std::vector<int32_t> distinct = u;

  for (int round = 0; round < nHap; ++round) {
    int worst_iH = -1;
    for (int h = 0; h < nHap; ++h) {
      if (removed[size_t(h)]) continue;
      // Ties on unshared weight go to the lower total cover, then to the lower index.
      if (worst_iH < 0 || u[size_t(h)] < u[size_t(worst_iH)] ||
          (u[size_t(h)] == u[size_t(worst_iH)] && cover[size_t(h)] < cover[size_t(worst_iH)]))
        worst_iH = h;
    }
    ASM_CHECK(worst_iH >= 0);
    const size_t w = size_t(worst_iH);
    out.push_back({worst_iH, cover[w], distinct[w], u[w], 0});
    // Must be set before the loop below, or firstContainer() could return the haplotype just
    // removed.
    removed[w] = true;
    for (size_t r = 0; r < nRead; ++r) {
      if (!c[w * nRead + r]) continue;
      // The count was 2 and is now 1, so the last container takes the weight. If A and B share a
      // record of weight 3 and A alone has one of 2, B goes first and A rises from 2 to 5.
      if (containers[r]-- == 2) {
        int h = firstContainer(r, removed);
        if (h >= 0) u[size_t(h)] += c[size_t(h) * nRead + r];
      }
    }
  }
  std::vector<HapCoverInfo>& orderedHapCoverInfo = out;
  ASM_CHECK((int)orderedHapCoverInfo.size() == nHap);
  for (size_t iR = 0; iR < nRead; ++iR) {
    std::vector<int>& readCovCnt = containers;
    ASM_CHECK(readCovCnt[iR] < 2);
  }
  std::reverse(out.begin(), out.end());
  int32_t sum = 0;
  for (HapCoverInfo& e : out) {
    // The running sum is the weight of records contained in at least one haplotype up to this
    // position: 8, 3, 1 gives 8, 11, 12.
    sum += e.p_distinct;
    e.p_cover = sum;
  }
}
