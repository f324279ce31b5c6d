// Phase blocks and phased regions: invariants, trims, the fix of neighbours'
// extended spans, region cuts and unions, and the join of two blocks.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "algo/phaser/VariantPhaser.h"
#include "base/MathUtil.h"

namespace PHASER {

// Prints more detail as level grows: spans and counts first, from 2 the haplotype values of the
// variants and indels, from 3 the scores of each read. The asserts make it a consistency check as
// well: loci must strictly ascend and each needs one tag. The loops test i + 1 < size so that an
// empty list does not wrap the unsigned bound.
void debugoutPhaseBlock(const VariantPhaser::PhaseBlock& pb, int level) {
  for (size_t i = 0; i + 1 < pb.variants.size(); ++i)
    assert(pb.variants[i].pos < pb.variants[i + 1].pos && "pb.variants[i].pos < pb.variants[i+1].pos");
  assert(pb.variant_tags.size() == pb.variants.size() && "pb.variant_tags.size() == pb.variants.size()");
  fprintf(stderr, "PhaseBlock %s:%d-%d(%d) ext(%d-%d), V%d H%d R%d I%d\n", pb.chr ? pb.chr : "",
          static_cast<int>(pb.s), static_cast<int>(pb.e), static_cast<int>(pb.re), static_cast<int>(pb.ext_s),
          static_cast<int>(pb.ext_e), static_cast<int>(pb.variants.size()), static_cast<int>(pb.haps.size()),
          static_cast<int>(pb.read_scores.size()), static_cast<int>(pb.indels.size()));
  if (level >= 2) {
    for (size_t i = 0; i < pb.variants.size(); ++i) {
      fprintf(stderr, "%d%s%s", static_cast<int>(pb.variants[i].pos), (pb.variant_tags[i] & 8) ? "P" : "",
              (pb.variant_tags[i] & 16) ? "B" : "");
      // One value per haplotype follows the locus, so an untagged site at 120 with the values 0
      // and 1 prints as 120/0/1.
      for (const auto& h : pb.haps) fprintf(stderr, "/%d", h[i]);
      fputc('\t', stderr);
    }
    fputc('\n', stderr);
    for (size_t i = 0; i + 1 < pb.indels.size(); ++i)
      assert(pb.indels[i].pos < pb.indels[i + 1].pos && "pb.indels[i].pos < pb.indels[i+1].pos");
    assert(pb.indel_tags.size() == pb.indels.size() && "pb.indel_tags.size() == pb.indels.size()");
    for (size_t i = 0; i < pb.indels.size(); ++i) {
      fprintf(stderr, "%d%s%s", static_cast<int>(pb.indels[i].pos), (pb.indel_tags[i] & 8) ? "P" : "",
              (pb.indel_tags[i] & 16) ? "B" : "");
      for (const auto& h : pb.indel_haps) fprintf(stderr, "/%d", h[i]);
      fputc('\t', stderr);
    }
    fputc('\n', stderr);
  }
  if (level >= 3) {
    for (const auto& [n, rs] : pb.read_scores) {
      fprintf(stderr, "%s\t%d-%d\t", n.c_str(), static_cast<int>(rs.start), static_cast<int>(rs.end));
      for (double d : rs.scores) fprintf(stderr, "%f ", d);
      fputc('\n', stderr);
    }
  }
}

}  // namespace PHASER

// The core span s..e must be non-empty and lie inside both the read span rs..re and the extended
// span ext_s..ext_e. Nothing is required between the two outer spans themselves.
void VariantPhaser::PhaseBlock::check() const {
  assert(s < e && "s < e");
  assert(rs <= s && "rs <= s");
  assert(re >= e && "re >= e");
  assert(ext_s <= s && "ext_s <= s");
  assert(ext_e >= e && "ext_e >= e");
}

namespace {

// Finds the index range i..j (j excluded) of the loci in from..to by two forward scans, so pos
// must ascend. With loci 10, 20, 30 and the range 15..30 it gives i = 1 and j = 2, and only 20
// stays.
template <class Pos>
void keepRange(size_t n, const Pos& pos, Locus from, Locus to, size_t& i, size_t& j) {
  i = 0;
  while (i < n && pos(i) < from) ++i;
  j = i;
  while (j < n && pos(j) < to) ++j;
}

template <class T>
void cut(std::vector<T>& v, size_t i, size_t j) {
  // The tail goes first: erasing the front would shift the entries and make j point too far.
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(j), v.end());
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace

// Drops entries outside ext_s..ext_e. Loci, tags and haplotype rows are parallel lists read with
// one index, so the same range is cut from each of them.
void VariantPhaser::PhaseBlock::trimToExt() {
  size_t i, j;
  const size_t nv = variants.size();
  keepRange(nv, [&](size_t k) { return variants[k].pos; }, ext_s, ext_e, i, j);
  if (i < nv && !(i == 0 && j == nv)) {
    cut(variants, i, j);
    cut(variant_tags, i, j);
    for (auto& h : haps) cut(h, i, j);
  }
  const size_t ni = indels.size();
  keepRange(ni, [&](size_t k) { return indels[k].pos; }, ext_s, ext_e, i, j);
  if (i < ni && !(i == 0 && j == ni)) {
    cut(indels, i, j);
    cut(indel_tags, i, j);
    // There may be fewer indel rows than haplotypes, so both counts bound the loop.
    for (size_t h = 0; h < haps.size() && h < indel_haps.size(); ++h) cut(indel_haps[h], i, j);
  }
}

// Exchanges two blocks member by member without copying the lists. A member added to the block has
// to be added here too, or mergePhaseBlocks leaves its old value in the joined block.
void VariantPhaser::PhaseBlock::swap(PhaseBlock& o) {
  std::swap(chr, o.chr);
  std::swap(evt_s, o.evt_s);
  std::swap(evt_e, o.evt_e);
  std::swap(s, o.s);
  std::swap(e, o.e);
  std::swap(rs, o.rs);
  std::swap(re, o.re);
  std::swap(ext_s, o.ext_s);
  std::swap(ext_e, o.ext_e);
  variants.swap(o.variants);
  variant_tags.swap(o.variant_tags);
  haps.swap(o.haps);
  read_scores.swap(o.read_scores);
  indels.swap(o.indels);
  indel_tags.swap(o.indel_tags);
  indel_haps.swap(o.indel_haps);
}

// Makes the extended spans of two neighbours disjoint, then trims their lists to match. pb0 must
// be the left block. With pb0.ext_e = 180, pb1.s = 150 and pb1.ext_s = 90, both borders become
// 150; with pb0.ext_e = 120 both become 120, so an overlap stays with the left block.
void VariantPhaser::fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1) {
  if (strcmp(pb0.chr, pb1.chr) != 0) return;
  assert(pb0.e <= pb1.s && "pb0.e <= pb1.s");
  pb0.ext_e = std::min(pb0.ext_e, pb1.s);
  // Uses the ext_e just lowered. With the old value, ext_s could move past pb1.s and break the
  // rule that the extended span encloses the core.
  pb1.ext_s = std::max(pb1.ext_s, pb0.ext_e);
  pb0.trimToExt();
  pb1.trimToExt();
  assert((pb0.variants.empty() || pb1.variants.empty() ||
          pb0.variants.back().pos < pb1.variants.front().pos) &&
         "pb0.variants.back().pos < pb1.variants.front().pos");
}

// Keeps the left block's regions before the right block's reads begin, and the right block's
// regions after the left block's reads end. With pb1.rs = 400 and pb0.re = 500, r0 stops at 400,
// r1 starts at 500 and the stretch between is in neither list. Both lists must be in ascending
// order, as only their facing ends are looked at.
void VariantPhaser::cutPhasedRegions(PhaseBlock& pb0, PhaseBlock& pb1, RegionList& r0, RegionList& r1) {
  if (strcmp(pb0.chr, pb1.chr) != 0) return;
  while (!r0.empty() && r0.back().start >= pb1.rs) r0.pop_back();
  // The loop above left a last region that starts before pb1.rs, so the clipped region cannot
  // become empty.
  if (!r0.empty()) r0.back().end = std::min(r0.back().end, pb1.rs);
  while (!r1.empty() && r1.front().end <= pb0.re) r1.pop_front();
  if (!r1.empty()) r1.front().start = std::max(r1.front().start, pb0.re);
}

// Adds a region at the end of an ordered list without creating overlaps; what is already stored
// wins. After 100-200, a region 150-250 with equal flags extends the last one to 100-250, while
// one with other flags is stored as 200-250. A region already covered is dropped, whatever its
// flags.
void VariantPhaser::appendPhaseRegion(RegionList& d, PhaseRegion x) {
  if (!d.empty()) {
    PhaseRegion& L = d.back();
    if (strcmp(L.contig, x.contig) == 0 && L.end >= x.start) {
      if (L.end >= x.end) return;
      x.start = L.end;
      if (x.flags == L.flags) {
        L.end = x.end;
        return;
      }
    }
  }
  d.push_back(x);
}

// Merges r1 into r0 as a sweep over two ordered lists, cutting at each start and end. A PHASED
// 100-200 in r0 and a LOWCOV 150-250 in r1 give PHASED 100-200 and LOWCOV 200-250. The result is
// built in D, so r0 stays readable until the final swap.
void VariantPhaser::combinePhasedRegions(RegionList& r0, RegionList& r1) {
  if (r1.empty()) return;
  size_t i = 0;
  const PhaseRegion& f = r1.front();
  while (i < r0.size() && strcmp(r0[i].contig, f.contig) != 0) ++i;
  while (i < r0.size() && r0[i].end < f.start) ++i;
  if (i == r0.size()) {
    for (const PhaseRegion& x : r1) r0.push_back(x);
    return;
  }
  RegionList D(r0.begin(), r0.begin() + static_cast<std::ptrdiff_t>(i));
  size_t j = 0;
  // Working copies whose start moves forward as pieces are emitted; the lists themselves are not
  // changed during the sweep.
  PhaseRegion a = r0[i], b = r1[0];
  while (i < r0.size() && j < r1.size()) {
    assert(strcmp(a.contig, b.contig) == 0 && "strcmp(r0.contig, r1.contig) == 0");
    if (a.start < b.start) {
      if (b.start >= a.end) {
        appendPhaseRegion(D, a);
        if (++i < r0.size()) a = r0[i];
        continue;
      }
      appendPhaseRegion(D, PhaseRegion{a.contig, a.start, b.start, a.flags});
      a.start = b.start;
    } else if (b.start < a.start) {
      if (a.start >= b.end) {
        appendPhaseRegion(D, b);
        if (++j < r1.size()) b = r1[j];
        continue;
      }
      appendPhaseRegion(D, PhaseRegion{b.contig, b.start, a.start, b.flags});
      b.start = a.start;
    }
    assert(a.start == b.start && "r0.start == r1.start");
    const uint32_t u = std::min(a.end, b.end);
    // Where both lists cover a piece, PHASED from either side replaces all other flags; otherwise
    // the flags of both are kept together.
    const uint8_t flags =
        (a.flags == PHASED || b.flags == PHASED) ? uint8_t{PHASED} : static_cast<uint8_t>(a.flags | b.flags);
    appendPhaseRegion(D, PhaseRegion{a.contig, a.start, u, flags});
    if (u == a.end) {
      if (++i < r0.size()) a = r0[i];
    } else {
      a.start = u;
    }
    if (u == b.end) {
      if (++j < r1.size()) b = r1[j];
    } else {
      b.start = u;
    }
  }
  if (i < r0.size()) {
    // The current region may be partly consumed, so the copy is appended and not the list entry;
    // later entries are still whole.
    appendPhaseRegion(D, a);
    for (++i; i < r0.size(); ++i) appendPhaseRegion(D, r0[i]);
  }
  if (j < r1.size()) {
    appendPhaseRegion(D, b);
    for (++j; j < r1.size(); ++j) appendPhaseRegion(D, r1[j]);
  }
  r0.swap(D);
}

// Joins pb1 to the right end of pb0 when shared reads favour one pairing of the haplotypes clearly
// enough. True means pb0 now holds the joined block. False leaves two blocks, though their
// extended spans may have been trimmed.
bool VariantPhaser::mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, bool, bool) const {
  if (phaseLogLevel > 1) {
    fputs("pb0 : ", stderr);
    PHASER::debugoutPhaseBlock(pb0, phaseLogLevel);
    fputs("pb1 : ", stderr);
    PHASER::debugoutPhaseBlock(pb1, phaseLogLevel);
  }
  if (strcmp(pb0.chr, pb1.chr) != 0) return false;
  // No read of pb0 reaches the core of pb1, so nothing can link them and only the borders are
  // settled.
  if (pb1.s >= pb0.re) {
    fixPhaseBlockExt(pb0, pb1);
    return false;
  }
  fixPhaseBlockExt(pb0, pb1);
  assert(pb0.haps.size() == 2 && pb1.haps.size() == 2 && "(pb0.haps.size() == 2) && (pb1.haps.size() == 2)");
  // Totals over the shared reads: conf for pairing equal haplotype numbers, sum for pairing them
  // crosswise.
  double conf = 0, sum = 0;
  for (const auto& [n, a] : pb0.read_scores) {
    auto it = pb1.read_scores.find(n);
    if (it == pb1.read_scores.end()) continue;
    const auto& b = it->second.scores;
    conf += MathUtil::approx_log10_sum_pow10(a.scores[0] + b[0], a.scores[1] + b[1]);
    sum += MathUtil::approx_log10_sum_pow10(a.scores[0] + b[1], a.scores[1] + b[0]);
  }
  if (phaseLogLevel > 1) fprintf(stderr, "conf : %f %f\n", conf, sum);
  // With call_conf = 20, totals that differ by 1.5 give 15 and the join is refused. Without shared
  // reads both totals are 0, so any positive threshold refuses.
  if (param.call_conf > 10 * std::fabs(conf - sum)) return false;
  const int flip = conf < sum ? 1 : 0;
  PhaseBlock J;
  J.chr = pb0.chr;
  J.s = pb0.s;
  J.rs = pb0.rs;
  J.ext_s = pb0.ext_s;
  J.e = pb1.e;
  J.re = pb1.re;
  J.ext_e = pb1.ext_e;
  J.variants = pb0.variants;
  J.variants.insert(J.variants.end(), pb1.variants.begin(), pb1.variants.end());
  J.variant_tags = pb0.variant_tags;
  J.variant_tags.insert(J.variant_tags.end(), pb1.variant_tags.begin(), pb1.variant_tags.end());
  J.haps.resize(2);
  J.indel_haps.resize(2);
  for (int h = 0; h < 2; ++h) {
    // With flip = 1, row 0 continues with row 1 of pb1 and row 1 with row 0; with flip = 0 the
    // numbers stay.
    const int g = h == 0 ? flip : 1 - flip;
    J.haps[h] = pb0.haps[h];
    J.haps[h].insert(J.haps[h].end(), pb1.haps[g].begin(), pb1.haps[g].end());
    if (h < static_cast<int>(pb0.indel_haps.size())) J.indel_haps[h] = pb0.indel_haps[h];
    if (g < static_cast<int>(pb1.indel_haps.size()))
      J.indel_haps[h].insert(J.indel_haps[h].end(), pb1.indel_haps[g].begin(), pb1.indel_haps[g].end());
  }
  J.indels = pb0.indels;
  J.indels.insert(J.indels.end(), pb1.indels.begin(), pb1.indels.end());
  J.indel_tags = pb0.indel_tags;
  J.indel_tags.insert(J.indel_tags.end(), pb1.indel_tags.begin(), pb1.indel_tags.end());
  assert(J.variants.size() == J.haps[0].size() && "combinedPhaseBlock.variants.size() == combinedPhaseBlock.haps[0].size()");
  assert(J.variants.size() == J.haps[1].size() && "combinedPhaseBlock.variants.size() == combinedPhaseBlock.haps[1].size()");
  assert(J.indels.size() == J.indel_haps[0].size() &&
         "combinedPhaseBlock.indels.size() == combinedPhaseBlock.indel_haps[0].size()");
  assert(J.indels.size() == J.indel_haps[1].size() &&
         "combinedPhaseBlock.indels.size() == combinedPhaseBlock.indel_haps[1].size()");
  std::set<std::string> names;
  for (const auto& kv : pb0.read_scores) names.insert(kv.first);
  for (const auto& kv : pb1.read_scores) names.insert(kv.first);
  for (const std::string& n : names) {
    ReadScore rs;
    rs.scores.assign(2, 0.0);
    auto a = pb0.read_scores.find(n);
    if (a != pb0.read_scores.end()) {
      rs.scores[0] += a->second.scores[0];
      rs.scores[1] += a->second.scores[1];
      rs.start = a->second.start;
      rs.end = a->second.end;
    }
    auto b = pb1.read_scores.find(n);
    if (b != pb1.read_scores.end()) {
      // The scores are crossed in the same way as the rows, so that index 0 still means the joined
      // row 0.
      rs.scores[0] += b->second.scores[flip];
      rs.scores[1] += b->second.scores[1 - flip];
      rs.start = b->second.start;
      rs.end = b->second.end;
    }
    // A read that ends by J.e cannot reach a block further right, so it is of no use for the next
    // join.
    if (rs.end > J.e) J.read_scores.emplace(n, std::move(rs));
  }
  if (phaseLogLevel > 1) {
    fputs("CombinedPb : ", stderr);
    PHASER::debugoutPhaseBlock(J, phaseLogLevel);
  }
  pb0.swap(J);
  return true;
}
