// Read down-sampling before a multi-k-mer assembly.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/MinStdRandom.h"
#include "readdata/read.h"

namespace {

// Pairs clips by read name: a name seen a second time closes the pair.
std::vector<int> pairByName(const std::vector<ReadClip>& clips) {
  // The result holds each clip's partner index, or -1. Closing a pair erases the name, so a third
  // clip of that name starts a new pair instead of disturbing the first.
  std::vector<int> mate(clips.size(), -1);
  std::unordered_map<std::string_view, int> waiting;
  waiting.reserve(clips.size());
  for (size_t i = 0; i < clips.size(); ++i) {
    std::string_view name(clips[i].read->name);
    auto [it, fresh] = waiting.emplace(name, int(i));
    if (fresh) continue;
    mate[i] = it->second;
    mate[size_t(it->second)] = int(i);
    waiting.erase(it);
  }
  return mate;
}

// The clip's positions inside the region, as region offsets [s, e).
inline bool regionSpan(const ReadClip& c, const GenomeLoc& region, int& s, int& e) {
  // Both ends are clamped to the region; a clip that does not overlap it gives false and leaves s
  // and e unset.
  int64_t a = std::max<int64_t>(c.sloc, region.start), b = std::min<int64_t>(c.eloc, region.stop);
  if (a >= b) return false;
  s = int(a - region.start);
  e = int(b - region.start);
  return true;
}

}  // namespace

// Everything is kept if there are no more clips than target or if no position is deeper than
// target. Otherwise positions are served from the shallowest to the deepest, each drawing random
// clips until it has enough. A clip outside the region is then kept only through its mate.
void AssemblerBase::downSample2(const std::vector<ReadClip>& clips, std::vector<bool>& keep, const GenomeLoc& region,
                                int target, bool pairMates) {
  const size_t n = clips.size();
  keep.assign(n, true);
  if (n <= size_t(std::max(target, 0))) return;
  const int len = std::max(0, region.stop - region.start);
  // Depth of every region position (difference array).
  std::vector<int> depth(size_t(len) + 1, 0);
  for (const ReadClip& c : clips) {
    int s, e;
    if (!regionSpan(c, region, s, e)) continue;
    ++depth[size_t(s)];
    --depth[size_t(e)];
  }
  bool deep = false;
  for (int i = 0, d = 0; i < len; ++i) {
    d += depth[size_t(i)];
    depth[size_t(i)] = d;
    deep |= d > target;
  }
  if (!deep) return;
  keep.assign(n, false);
  std::vector<int> mate;
  if (pairMates) mate = pairByName(clips);

  MinStdRandom rng;
  std::vector<std::pair<int, int>> order(static_cast<size_t>(len));  // (position, depth)
  for (int i = 0; i < len; ++i) order[size_t(i)] = {i, depth[size_t(i)]};
  // Shuffling before the stable sort puts positions of equal depth in random order, so ties do not
  // favour the region's left side.
  rng.shuffleForward(order.data(), order.size());
  std::stable_sort(order.begin(), order.end(),
                   [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.second < b.second; });

  std::vector<int> kept(size_t(len), 0);
  std::vector<int> covering;
  covering.reserve(n);
  auto take = [&](size_t ci) {
    keep[ci] = true;
    int s, e;
    if (regionSpan(clips[ci], region, s, e))
      for (int q = s; q < e; ++q) ++kept[size_t(q)];
  };
  for (const auto& [pos, d] : order) {
    // With target 50, a position of depth 20 gets all its 20 clips and one of depth 200 gets 50.
    // kept also counts clips taken for earlier positions, so many positions are already served
    // when their turn comes.
    const int cap = std::min(target, d);
    if (d <= 0 || kept[size_t(pos)] >= cap) continue;
    // The clips over this position, in input order.
    covering.clear();
    const int64_t locus = int64_t(region.start) + pos;
    for (size_t i = 0; i < n; ++i)
      if (int64_t(clips[i].sloc) <= locus && locus < int64_t(clips[i].eloc)) covering.push_back(int(i));
    if (covering.empty()) continue;
    rng.shuffleForward(covering.data(), covering.size());
    for (size_t j = 0; j < covering.size() && kept[size_t(pos)] < cap; ++j) {
      size_t ci = size_t(covering[j]);
      if (keep[ci]) continue;
      take(ci);
      // The mate comes along even where it covers other positions, which may lift those above
      // target. Pairs are taken together, so a mate cannot already be kept here.
      if (pairMates && mate[ci] >= 0) {
        size_t m = size_t(mate[ci]);
        ASM_CHECK(!keep[m]);
        take(m);
      }
    }
  }
  ASM_CHECK(keep.size() == clips.size());
}

void AssemblerBase::downSample(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, const GenomeLoc& region,
                               int target, bool pairMates) {
  // out is appended to, not cleared, and receives the clips in input order.
  std::vector<bool> keep;
  downSample2(clips, keep, region, target, pairMates);
  for (size_t i = 0; i < clips.size(); ++i)
    if (keep[i]) out.push_back(clips[i]);
}

// Groups clips by the alignment start of their reads and caps the groups so that about n / divisor
// clips remain. median is set only at the end; it keeps its old value when there are no clips,
// when all are kept at once or when window is empty.
void AssemblerBase::downSampleByStart(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out,
                                      const GenomeLoc& region, int divisor, int& median, const GenomeLoc& window,
                                      bool pairMates) {
  out.clear();
  const size_t n = clips.size();
  if (n == 0) return;
  const int64_t target = divisor > 0 ? int64_t(n) / divisor : 0;
  if (target >= int64_t(n)) {
    out = clips;
    return;
  }
  uint32_t s0 = clips[0].read->getAlignmentStart();
  for (const ReadClip& c : clips) s0 = std::min<uint32_t>(s0, c.read->getAlignmentStart());
  const int64_t B = std::max<int64_t>(1, int64_t(region.stop) - int64_t(s0));
  std::vector<std::vector<int>> buckets(static_cast<size_t>(B));
  for (size_t i = 0; i < n; ++i) {
    int64_t b = int64_t(clips[i].read->getAlignmentStart()) - int64_t(s0);
    // Starts at or beyond region.stop share the last bucket.
    buckets[size_t(std::clamp<int64_t>(b, 0, B - 1))].push_back(int(i));
  }
  // The cap: buckets below the even share of what is left are kept whole.
  std::vector<size_t> sizes(static_cast<size_t>(B), 0);
  for (int64_t b = 0; b < B; ++b) sizes[size_t(b)] = buckets[size_t(b)].size();
  std::sort(sizes.begin(), sizes.end());
  // Sizes 1, 2 and 20 with a target of 11: the share is 11 / 3 = 3, so 1 passes; then 10 / 2 = 5,
  // so 2 passes; then 8 / 1 = 8, where 20 stops the loop. The cap is 8 and 1 + 2 + 8 = 11 clips
  // remain.
  int64_t T = target, R = B, cap = 0;
  for (size_t i = 0; R > 0; ++i) {
    cap = T / R;
    if (i >= sizes.size()) break;
    const int64_t sz = int64_t(sizes[i]);
    // Empty buckets pass even at a share of 0, so they use up no part of the target.
    if (sz != 0 && sz >= cap) break;
    T -= sz;
    --R;
  }
  // With fewer clips wanted than buckets filled the share rounds to 0; a cap of 1 keeps one clip
  // per start, which can exceed the target.
  if (target > 0) cap = std::max<int64_t>(cap, 1);

  MinStdRandom rng;
  for (std::vector<int>& bucket : buckets) {
    size_t take = bucket.size();
    if (int64_t(take) > cap) {
      rng.shuffleBackward(bucket.data(), bucket.size());
      take = size_t(cap);
    }
    for (size_t j = 0; j < take; ++j) out.push_back(clips[size_t(bucket[j])]);
  }
  // Rebuilds out in input order with each clip whose read name was drawn, so both mates return and
  // the count can grow past the target. The views point at names held by the reads, so clearing
  // out does not harm them.
  if (pairMates) {
    std::unordered_set<std::string_view> names;
    for (const ReadClip& c : out) names.emplace(c.read->name);
    out.clear();
    for (const ReadClip& c : clips)
      if (names.count(std::string_view(c.read->name))) out.push_back(c);
  }
  const int64_t wlen = int64_t(window.stop) - int64_t(window.start);
  if (wlen <= 0) return;
  std::vector<int> cov(size_t(wlen) + 1, 0);
  for (const ReadClip& c : out) {
    int64_t a = std::max<int64_t>(c.read->getAlignmentStart(), window.start);
    int64_t b = std::min<int64_t>(c.read->getAlignmentEnd(), window.stop);
    if (a >= b) continue;
    ++cov[size_t(a - window.start)];
    --cov[size_t(b - window.start)];
  }
  cov.pop_back();
  for (size_t i = 1; i < cov.size(); ++i) cov[i] += cov[i - 1];
  std::sort(cov.begin(), cov.end());
  // Coverage is sorted, so for an even length this is the upper of the two middle values: index 2
  // of 4.
  median = cov[size_t(wlen / 2)];
}
