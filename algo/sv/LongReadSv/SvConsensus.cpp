// Consensus clusters of read clips: alignment to a consensus, the per-base
// vote update, grouping by alignment or by size change, and refinement.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "algo/assembler/smithwaterman.h"
#include "algo/sv/LongReadSv/SvCaller.h"
#include "base/exception.h"
#include "base/profiler.h"

namespace {

// The counter is looked up once, on the first call, and the loops of refineConsensus and
// clusterConsensus then add to the same total.
ResourceProfiler::Counter* alignCounter() {
  static ResourceProfiler::Counter* c = ResourceProfiler::counter("alignToConsensus");
  return c;
}

}  // namespace

// Gives an upper limit for the score of a path that leaves the band, so a banded score above it is
// the best overall. With m = n = 100, band 64, match 1, gap open -6 and extend -1, gaps is 128 and
// pairs is 36, which gives 36 - 128 - 5 = -97.
int64_t svOutsideBandBound(int m, int n, int band, const SMITHWATERMAN::Parameters& p) {
  // A path through a cell whose diagonal lies band or more from the start's
  // leaves it and comes back to the end's, so it holds at least
  // 2 band - |n - m| gap bases in one or more gaps; the rest pair bases.
  const int64_t gaps = 2 * static_cast<int64_t>(band) - std::abs(n - m);
  // A path this far out can need more gap bases than the sequences hold: m = n = 50 with band 64
  // would give -14 pairs, so the count stops at 0.
  const int64_t pairs = std::max<int64_t>(0, (static_cast<int64_t>(m) + n - gaps) / 2);
  return pairs * std::max(p.w_match, p.w_mismatch) + gaps * p.w_extend + (p.w_open - p.w_extend);
}

void svAlignEndToEnd(SMITHWATERMAN::SWPairwiseAlignment& sw, SMITHWATERMAN::SWPairwiseAlignmentResult& res,
                     const char* ref, int m, const char* alt, int n, const SMITHWATERMAN::Parameters& p) {
  // The vector engine's windowed rows.
  if (dynamic_cast<SMITHWATERMAN::SWEngineARNEON*>(sw.engine)) {
    sw.alignNearDiagonal(res, ref, m, alt, n, p);
    return;
  }
  // The other engines' banded rows run scalar, about kScalarCost times the cost of a
  // vector cell: a band pays only when it is that much smaller.
  constexpr int64_t kScalarCost = 8;
  const int64_t full = static_cast<int64_t>(m) * n;
  const int longer = std::max(m, n);
  // The first band already holds the end corner's diagonal. For m = n = 2000 the full matrix has
  // 4,000,000 cells: band 64 costs 127 * 2000 * 8 = 2,032,000 and is tried, band 128 costs
  // 4,080,000 and ends the loop.
  for (int64_t band = std::abs(m - n) + 64; (2 * band - 1) * longer * kScalarCost < full; band *= 2) {
    res.reset();
    sw.align(res, ref, m, alt, n, static_cast<int>(band), p);
    // The end corner inside the band and a best path above every path that
    // leaves it: the full matrix gives the same path.
    if (res.offset >= 0 && res.score > svOutsideBandBound(m, n, static_cast<int>(band), p)) return;
  }
  // Reached when no band was cheap enough or none was proved best. A score equal to the bound does
  // not count as proof, because a path outside the band might tie with it.
  res.reset();
  sw.align(res, ref, m, alt, n, p);
}

// With strategy set, both sequences are aligned end to end; otherwise overhangs may be clipped.
// Returns false only when the matrix would exceed kSvMaxAlignCells. A clip without sequence
// returns true with zero counts and keeps its old cigar and anchors, so later steps must test the
// sequence themselves, as updateConsensus does.
bool alignToConsensus(const std::string& consensus, AlignedClip& clip, bool debug, bool strategy) {
  static const SMITHWATERMAN::Parameters kParam(1, -4, -6, -1);
  clip.nMatch = clip.nMismatch = clip.nGap = clip.nExt = 0;
  clip.maxGap = 0;
  auto [seq, n] = clip.getSeq();
  if (!seq) return true;
  clip.cigar.clear();
  const int m = static_cast<int>(consensus.size());
  int offset = 0;
  if (m > 0 && n > 0) {
    if (static_cast<int64_t>(m) * n > kSvMaxAlignCells) return false;
    SMITHWATERMAN::SWPairwiseAlignment sw(strategy ? SMITHWATERMAN::END_TO_END : SMITHWATERMAN::CLIP_OVERHANGS);
    SMITHWATERMAN::SWPairwiseAlignmentResult res(&clip.cigar);
    if (strategy)
      svAlignEndToEnd(sw, res, consensus.data(), m, seq, n, kParam);
    else
      sw.alignNearDiagonal(res, consensus.data(), m, seq, n, kParam);
    sw.engine->trimScratch(kSvKeptAlignScratch);
    offset = std::max(0, res.offset);
  } else if (m > 0) {
    clip.cigar.add(BAM_CDEL, static_cast<uint32_t>(m));
  } else if (n > 0) {
    clip.cigar.add(BAM_CINS, static_cast<uint32_t>(n));
  }
  // The walk below moves anchor_end over the consensus bases the cigar uses. Consensus ACGTA and
  // clip ACTA with 2M1D2M give anchors 0-5, nMatch 4, nGap 1 and nExt 1.
  clip.anchor_start = clip.anchor_end = offset;
  int q = 0;
  for (size_t i = 0; i < clip.cigar.size(); ++i) {
    const uint32_t op = clip.cigar.op(i);
    const int len = static_cast<int>(clip.cigar.len(i));
    if (op == BAM_CMATCH) {
      for (int j = 0; j < len; ++j) {
        if (consensus[static_cast<size_t>(clip.anchor_end + j)] == seq[q + j])
          ++clip.nMatch;
        else
          ++clip.nMismatch;
      }
      clip.anchor_end += len;
      q += len;
    } else {
      // A soft-clipped overhang counts as a gap here too, so a long one raises maxGap and can fail
      // the max_consensus_gap test.
      ++clip.nGap;
      clip.nExt += len;
      clip.maxGap = std::max(clip.maxGap, static_cast<uint32_t>(len));
      if (op == BAM_CINS || op == BAM_CSOFT_CLIP)
        q += len;
      else if (op == BAM_CDEL)
        clip.anchor_end += len;
      else
        throw RuntimeError("LongReadSV: internal error: unexpected alignment operation");
    }
  }
  if (debug)
    fprintf(stderr, "Clip %s align to anchor at %d-%d, cigar %s, nMatch=%d nMismatch=%d nGap=%d nExt=%d maxGap=%d\n",
            clip.rc.read ? clip.rc.read->name : "", clip.anchor_start, clip.anchor_end, clip.cigar.toString().c_str(),
            clip.nMatch, clip.nMismatch, clip.nGap, clip.nExt, static_cast<int>(clip.maxGap));
  return true;
}

// The equal bases must reach the identity share of both lengths, so a large size difference fails
// by itself: at identity 0.9, a consensus of 100 and a clip of 120 need 108 equal bases, but at
// most 100 can pair.
bool clipMatches(const AlignedClip& c, size_t consensusLen, const LongReadSVParam& p) {
  return static_cast<int64_t>(c.maxGap) <= p.max_consensus_gap &&
         c.nMatch >= p.min_consensus_identity * static_cast<double>(consensusLen) &&
         c.nMatch >= p.min_consensus_identity * static_cast<double>(c.rc.eoff - c.rc.soff);
}

// The tolerance grows with the larger change but is at least 5. At identity 0.9, 100 and 109 are
// the same (9 <= 10.9) and 100 and 112 are not (12 > 11.2). Signs are not compared: 3 and -2 pass,
// so callers that care must test the direction.
bool svSameSizeChange(int a, int b, const LongReadSVParam& p) {
  const int d = std::abs(a - b);
  return d <= std::max(std::abs(a), std::abs(b)) * (1 - p.min_consensus_identity) || d <= 5;
}

// Rebuilds the consensus column by column from the alleles the clips vote for, which may be empty
// (a deletion) or several bases long (an insertion before the column). The clips must hold
// alignments to the current consensus. Returns whether it changed; if so, their cigars and anchors
// still describe the old one.
bool updateConsensus(ClipCluster& cluster, std::vector<AlignedClip>& clips, bool debug) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("updateConsensus");
  ResourceProfiler::Timer t(ctr);
  std::string& cons = cluster.first;
  std::vector<std::map<std::string, int>> votes(cons.size());
  std::string pending, allele;
  auto vote = [&](int64_t p, const std::string& a) {
    if (p >= 0 && p < static_cast<int64_t>(votes.size())) ++votes[static_cast<size_t>(p)][a];
  };
  for (AlignedClip& c : clips) {
    int64_t p = c.anchor_start;
    auto [q, n] = c.getSeq();
    if (!q) continue;
    int qi = 0;
    pending.clear();
    for (size_t i = 0; i < c.cigar.size(); ++i) {
      const uint32_t op = c.cigar.op(i);
      const int len = static_cast<int>(c.cigar.len(i));
      if (op == BAM_CSOFT_CLIP) {
        qi += len;
      } else if (op == BAM_CINS) {
        pending.assign(q + qi, static_cast<size_t>(len));
        qi += len;
      } else if (op == BAM_CDEL) {
        for (int j = 0; j < len; ++j) {
          // Inserted bases directly before a deletion replace its first column: GT inserted before
          // 3D votes GT for the first column and the empty allele for the other two.
          if (!pending.empty()) {
            vote(p + j, pending);
            pending.clear();
          } else {
            vote(p + j, std::string());
          }
        }
        p += len;
      } else if (op == BAM_CMATCH) {
        for (int j = 0; j < len; ++j) {
          allele = pending;
          allele.push_back(q[qi + j]);
          vote(p + j, allele);
          pending.clear();
        }
        p += len;
        qi += len;
      }
    }
  }
  std::string next;
  next.reserve(cons.size() + 16);
  std::string changes;
  for (size_t i = 0; i < votes.size(); ++i) {
    const auto& v = votes[i];
    // No clip voted here, so the old base stays; otherwise uncovered columns would vanish from the
    // consensus.
    if (v.empty()) {
      if (debug && !clips.empty() && clips[0].rc.read)
        fprintf(stderr, "Err : allele empty around %s:%d\n", clips[0].rc.read->getContigName(),
                static_cast<int>(clips[0].rc.sloc));
      next.push_back(cons[i]);
      continue;
    }
    // On a tie the allele that sorts first wins, whatever the order of the clips. The empty allele
    // sorts before all others, so two votes for a deletion beat two votes for A.
    auto best = v.begin();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it->second > best->second) best = it;
    next += best->first;
    if (debug && (v.size() > 1 || best->first != std::string(1, cons[i]))) {
      fprintf(stderr, "%d", static_cast<int>(i));
      for (auto it = v.begin(); it != v.end(); ++it)
        fprintf(stderr, "/%s(%d)%s", it->first.c_str(), it->second, it == best ? "*" : "");
      if (best->first != std::string(1, cons[i])) changes += std::to_string(i) + ":" + best->first + " ";
    }
  }
  const bool changed = next != cons;
  if (debug)
    fprintf(stderr, "\nChanged:%s\nnewConsensus len=%d : %s %s\n", changes.c_str(), static_cast<int>(next.size()),
            next.c_str(), changed ? "update" : "no change");
  if (changed) cons.swap(next);
  return changed;
}

namespace {

// The clip has a sequence, its alignment would be run (not too large), and
// the equal pairs clipMatches needs exceed the shorter of the two lengths.
bool cannotMatch(AlignedClip& c, size_t consensusLen, const LongReadSVParam& p) {
  auto [seq, n] = c.getSeq();
  const int64_t m = static_cast<int64_t>(consensusLen);
  // An oversized pair is not ruled out here, so that alignToConsensus still runs and reports it as
  // a failure of the whole clustering.
  if (!seq || n <= 0 || m <= 0 || m * n > kSvMaxAlignCells) return false;
  const double longer = static_cast<double>(std::max<int64_t>(m, n));
  return p.min_consensus_identity * longer > static_cast<double>(std::min<int64_t>(m, n));
}

void resetAlignment(AlignedClip& c) {
  c.cigar.clear();
  c.anchor_start = c.anchor_end = 0;
  c.nMatch = c.nMismatch = c.nGap = c.nExt = 0;
  c.maxGap = 0;
}

}  // namespace

// Repeats alignment and voting until the consensus is stable, for at most five rounds. When a
// round changes nothing, the clips' alignments fit the final consensus; after a change in the
// fifth round they still refer to the one before.
bool refineConsensus(ClipCluster& cl, bool debug) {
  for (int iter = 0; iter < 5; ++iter) {
    if (debug) fprintf(stderr, "align/update consensus iter %d\n", iter);
    {
      ResourceProfiler::Timer t(alignCounter());
      for (AlignedClip& c : cl.second)
        if (!alignToConsensus(cl.first, c, debug, false)) return false;
    }
    if (!updateConsensus(cl, cl.second, debug)) break;
  }
  return true;
}

// Greedy grouping: the first clip left becomes the consensus of a new cluster, the clips that
// match it join, and the others go to the next round in their old order. The result therefore
// depends on clip order. The clips are moved out, so after a false return the input is only partly
// filled.
bool clusterConsensus(std::vector<AlignedClip>& clips, std::vector<ClipCluster>& clusters, const LongReadSVParam& p,
                      bool debug) {
  std::vector<AlignedClip> rest;
  while (!clips.empty()) {
    auto [s, n] = clips[0].getSeq();
    if (!s) throw RuntimeError("LongReadSV: internal error: a clip without sequence");
    clusters.emplace_back(std::string(s, static_cast<size_t>(n)), std::vector<AlignedClip>());
    ClipCluster& cl = clusters.back();
    if (debug) fprintf(stderr, "Align to consensus %d %s\n", static_cast<int>(clusters.size() - 1), cl.first.c_str());
    rest.clear();
    {
      ResourceProfiler::Timer t(alignCounter());
      for (size_t i = 0; i < clips.size(); ++i) {
        AlignedClip& c = clips[i];
        bool ok;
        if (i > 0 && cannotMatch(c, cl.first.size(), p)) {
          // Only whether a later clip matches is used (its fields are
          // aligned again against its own consensus), and this one pairs
          // too few bases whatever its alignment.
          resetAlignment(c);
          ok = false;
        } else {
          if (!alignToConsensus(cl.first, c, false, true)) return false;
          // The seed joins its own cluster without a test, so each round takes at least one clip
          // and the outer loop ends.
          ok = i == 0 || clipMatches(c, cl.first.size(), p);
        }
        if (debug) fputc(ok ? '*' : '.', stderr);
        (ok ? cl.second : rest).push_back(std::move(c));
      }
    }
    if (debug) fprintf(stderr, "\nMatched %d unMatched %d\n", static_cast<int>(cl.second.size()),
                       static_cast<int>(rest.size()));
    clips.swap(rest);
  }
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("callRegionBases_consensus");
  ResourceProfiler::Timer t(ctr);
  // Refinement waits until the grouping is complete, so membership is judged against the raw seed
  // clip and not against a consensus that shifts.
  for (size_t k = 0; k < clusters.size(); ++k) {
    if (debug) fprintf(stderr, "align/update consensus for cluster %d\n", static_cast<int>(k));
    if (!refineConsensus(clusters[k], debug)) return false;
  }
  return true;
}

// Groups clips by length change against the window, without alignment. Sizes -100, -98, 0 and 2 at
// identity 0.9 split between -98 and 0, giving maxima -98 and 2 and medians -100 and 0. Only
// sorted neighbours are compared, so the ends of a long chain may differ by more than the
// tolerance.
void clusterConsensusByDist(int windowLength, std::vector<AlignedClip>& clips, std::vector<ClipCluster>& clusters,
                            const LongReadSVParam& p, bool debug) {
  std::vector<int> sizes;
  sizes.reserve(clips.size());
  for (const AlignedClip& c : clips) sizes.push_back(c.length() - windowLength);
  std::vector<int> sorted = sizes;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> lastIdx;
  for (size_t i = 1; i <= sorted.size(); ++i) {
    if (i == sorted.size()) {
      lastIdx.push_back(static_cast<int>(i) - 1);
      break;
    }
    const int a = sorted[i - 1], b = sorted[i];
    if (!svSameSizeChange(a, b, p)) lastIdx.push_back(static_cast<int>(i) - 1);
  }
  std::vector<int> gmax, gmed;
  int first = 0;
  for (int last : lastIdx) {
    gmax.push_back(sorted[static_cast<size_t>(last)]);
    gmed.push_back(sorted[static_cast<size_t>((first + last) / 2)]);
    first = last + 1;
  }
  if (debug) {
    fprintf(stderr, "sv_sizes(%d) : ", static_cast<int>(sorted.size()));
    for (int v : sorted) fprintf(stderr, " %d", v);
    fprintf(stderr, "\nboundaries(%d) : ", static_cast<int>(lastIdx.size()));
    for (int v : lastIdx) fprintf(stderr, " %d", v);
    fprintf(stderr, "\nmax_median(%d) : ", static_cast<int>(gmax.size()));
    for (size_t g = 0; g < gmax.size(); ++g) fprintf(stderr, "%d/%d ", gmax[g], gmed[g]);
    fputc('\n', stderr);
  }
  const size_t base = clusters.size();
  for (size_t g = 0; g < gmax.size(); ++g) clusters.emplace_back();
  std::vector<bool> hasCons(gmax.size(), false);
  for (size_t i = 0; i < clips.size(); ++i) {
    size_t g = 0;
    while (g + 1 < gmax.size() && gmax[g] < sizes[i]) ++g;
    ClipCluster& cl = clusters[base + g];
    // The first clip of median size supplies the consensus; no voting happens here, so a caller
    // that wants a refined one must align and update it.
    if (!hasCons[g] && sizes[i] == gmed[g]) {
      auto [s, n] = clips[i].getSeq();
      if (s) cl.first.assign(s, static_cast<size_t>(n));
      hasCons[g] = true;
    }
    cl.second.push_back(std::move(clips[i]));
  }
  clips.clear();
}

bool hasLinkedIndel(const Cigar& cigar, int minLen) {
  for (size_t i = 1; i < cigar.size(); ++i) {
    const uint32_t a = cigar.op(i - 1), b = cigar.op(i);
    const bool ia = a == BAM_CINS || a == BAM_CDEL, ib = b == BAM_CINS || b == BAM_CDEL;
    if (ia && ib && static_cast<int>(std::min(cigar.len(i - 1), cigar.len(i))) >= minLen) return true;
  }
  return false;
}

// Puts one matched base before a leading indel, so 5D10M becomes 1M5D9M. Both lengths stay the
// same, and the event gains a base in front of it.
void rewriteLeadingIndel(Cigar& c) {
  if (c.size() < 2) return;
  const uint32_t op0 = c.op(0);
  if ((op0 != BAM_CINS && op0 != BAM_CDEL) || c.op(1) != BAM_CMATCH) return;
  Cigar n;
  n.add(BAM_CMATCH, 1);
  n.add(op0, c.len(0));
  if (c.len(1) > 1) n.add(BAM_CMATCH, c.len(1) - 1);
  for (size_t i = 2; i < c.size(); ++i) n.add(c[i]);
  c.swap(n);
}

// Rolling hash over windows of k bytes, n - k + 1 values in all. For ABC with k = 2 the first is
// 65 * 33 + 66 = 2211 and the next (2211 - 65 * 33) * 33 + 67 = 2245. Unsigned wrap-around keeps
// the removal of the oldest byte exact for large k.
void kmerHashes(const char* s, int n, int k, std::vector<uint64_t>& out) {
  out.clear();
  if (k <= 0 || n < k) return;
  uint64_t pw = 1;
  for (int i = 0; i < k - 1; ++i) pw *= 33;
  uint64_t h = 0;
  for (int i = 0; i < k; ++i) h = h * 33 + static_cast<unsigned char>(s[i]);
  out.push_back(h);
  for (int i = k; i < n; ++i) {
    h = (h - static_cast<unsigned char>(s[i - k]) * pw) * 33 + static_cast<unsigned char>(s[i]);
    out.push_back(h);
  }
}
