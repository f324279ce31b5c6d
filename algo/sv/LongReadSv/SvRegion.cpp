// Region calling of the calling engine: the dispatch of one candidate, the
// region caller, the two candidate callers, one-sided clip matching and the
// haplotypes of consensus sequences.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/sv/LongReadSv/SvCaller.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/exception.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/vcf/vcfcache.h"

namespace {

ResourceProfiler::Counter* ctr(const char* name) { return ResourceProfiler::counter(name); }

// Each use keeps its own static counter, looked up once, and times until the end of the enclosing
// scope. That is why the phases below sit in their own braces: removing them would stretch one
// timer over the next phase.
#define SV_TIMER(var, name)                                            \
  static ResourceProfiler::Counter* var##_c = ctr(name);               \
  ResourceProfiler::Timer var(var##_c)

void skipMessage(const LongReadSVParam& p, int64_t cells) {
  if (p.debug > 1) fprintf(stderr, "skip due to alignment size %lld\n", static_cast<long long>(cells));
}

// Uses the same limit as alignToConsensus. A pair that passes here can't be refused there, so
// callers test first to print the skip message with the true cell count. The 64-bit factors keep
// the product from overflowing an int.
bool alignFits(int64_t a, int64_t b, const LongReadSVParam& p) {
  if (a * b > kSvMaxAlignCells) {
    skipMessage(p, a * b);
    return false;
  }
  return true;
}

// Used for aligning haplotypes to the window and to each other. Both need the same scores, because
// callFromConsensus compares the two results directly.
const SMITHWATERMAN::Parameters& sw1() {
  static const SMITHWATERMAN::Parameters p(4, -3, -50, -1);
  return p;
}
// Used only when clips are placed on haplotypes for the haplotype BAM; it has no effect on the
// calls.
const SMITHWATERMAN::Parameters& sw2() {
  static const SMITHWATERMAN::Parameters p(200, -150, -260, -11);
  return p;
}

}  // namespace

// Keeps the two clusters with the most clips, the largest first, and moves the clips of the others
// to extra. On equal counts the earlier cluster wins: sizes 3, 7, 7, 1 keep the second and third
// and send four clips to extra. Fewer than two clusters stay as they are.
void keepTwoLargestClusters(std::vector<ClipCluster>& clusters, std::vector<AlignedClip>& extra) {
  if (clusters.size() < 2) return;
  auto most = [&](size_t skip) {
    size_t best = SIZE_MAX;
    for (size_t k = 0; k < clusters.size(); ++k)
      if (k != skip && (best == SIZE_MAX || clusters[k].second.size() > clusters[best].second.size())) best = k;
    return best;
  };
  const size_t a = most(SIZE_MAX), b = most(a);
  std::vector<ClipCluster> kept;
  for (size_t k = 0; k < clusters.size(); ++k)
    if (k != a && k != b)
      for (AlignedClip& c : clusters[k].second) extra.push_back(std::move(c));
  kept.push_back(std::move(clusters[a]));
  kept.push_back(std::move(clusters[b]));
  clusters.swap(kept);
}

std::string SvCaller::Engine::contigName(int tid) const {
  return (*caller->contigs)[static_cast<size_t>(tid)].name;
}

// Picks the caller for one candidate. The callers share their result codes: 0 means done, possibly
// without a site, 1 means skipped for size, depth or overlap, and 2 means too few clips. Only 2
// from the region caller lets the consensus caller try afterwards.
int SvCaller::Engine::callSingleCanidate(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
  out.clear();
  const bool pair = svSameContigPair(c);
  const int32_t d = svDistance(c);
  // A long deletion must be at least as far apart as both small_sv_size and its own svlen. With
  // small_sv_size 1000, svlen 200 and large_del_size 100000, a distance of 5000 qualifies and one
  // of 900 does not.
  const int32_t lo = std::max(param.small_sv_size, c.svlen);
  const bool longDel = pair && lo <= d && d < param.large_del_size;
  if (param.call_mode == 0) {
    if (longDel) return callLongDelByConsensus(c, out);
    if (c.junction && (!pair || (d >= param.large_del_size && d >= lo))) {
      fputs("Not support bnd yet!\n", stderr);
      return 0;
    }
    if (param.indel_ignore_bnd ||
        static_cast<int64_t>(std::max(c.bnd_hi[0] - c.bnd_lo[0], c.bnd_hi[1] - c.bnd_lo[1])) > param.min_sv_size) {
      const int r = callRegionBases(c.bnds[0].tid, std::min(c.bnd_lo[0], c.bnd_lo[1]), c.bnd_hi[1], out);
      if (r == 0 || r == 1) return r;
      out.clear();
    }
    // With overlap control on, a region with too few clips is given up instead of going to the
    // consensus caller, which does not check last_loc.
    if (param.last_loc_overlap >= 0) return 0;
    return callCandidateBasesByConsensus(c, out);
  }
  if (longDel) return callLongDelByConsensus(c, out);
  return callCandidateBasesByConsensus(c, out);
}

// Fetches reads around the region, widens it to where the reads are quiet, groups the clips of the
// widened window into clusters, keeps two, adds one-sided reads and calls sites from the consensus
// sequences. A later step that fails on alignment size gives up the whole region with 1.
int SvCaller::Engine::callRegionBases(int tid, Locus s, Locus e, std::deque<SVCalledCandidate>& out) {
  SV_TIMER(whole, "callRegionBases");
  out.clear();
  const int dbg = param.debug;
  const std::string cname = contigName(tid);
  if (dbg) fprintf(stderr, "Call region %s:%d-%d , peakmem=%d\n", cname.c_str(), static_cast<int>(s),
                   static_cast<int>(e), svPeakMiB());
  auto trace = [&](const char* why, long long v = 0) {
    if (svTraceOn()) svTrace("region %s %u %u: %s %lld\n", cname.c_str(), s + 1, e + 1, why, v);
  };
  if (e < s || static_cast<int64_t>(e) - s > param.large_del_size) {
    trace("skipped, span over large_del_size", static_cast<long long>(e) - s);
    return 1;
  }
  const int pad = param.calling_cluster_slack;
  // Compared before subtracting, so that a region near the contig start begins at 0 and does not
  // wrap around.
  const Locus sp = s > static_cast<Locus>(pad) ? s - static_cast<Locus>(pad) : 0;
  const Locus ep = e + static_cast<Locus>(pad);
  std::list<Read*> fetched;
  {
    SV_TIMER(adv, "callRegionBases_advance");
    cache->setContig(cname.c_str());
    cache->advance(sp, ep);
    cache->fetch(sp, ep, param.read_flag_mask, fetched);
  }
  svDropLowMapq(fetched, param.min_map_qual);
  const size_t W = ep - sp;
  // One disturbance count per base of the padded window. Larger indels add 1 around them and long
  // clipped read ends add 10, so a single clipped end weighs as much as ten indels.
  std::vector<int> status(W, 0);
  // Clamps the half-open range to the window, so callers may pass places outside it. A range that
  // ends before it starts marks nothing.
  auto mark = [&](int64_t a, int64_t b, int v) {
    a = std::max<int64_t>(a, sp);
    b = std::min<int64_t>(b, ep);
    for (int64_t x = a; x < b; ++x) status[static_cast<size_t>(x - sp)] += v;
  };
  for (const Read* r : fetched) {
    Read::Alignment a;
    r->beginAlignment(a, sp, ep, Read::INS | Read::DEL);
    while (r->nextAlignment(a)) {
      const int64_t refSpan = static_cast<int64_t>(a.eloc) - a.sloc, readSpan = a.eoff - a.soff;
      // Indels shorter than 5 on both sides are treated as read noise and would otherwise keep the
      // whole window marked.
      if (refSpan < 5 && readSpan < 5) continue;
      // The mark reaches 100 bases to both sides: a deletion from 1000 to 1050 marks 900 up to
      // 1150. Near the contig start it begins at 0.
      const int64_t es = a.sloc < 100 ? 0 : static_cast<int64_t>(a.sloc) - 100;
      mark(es, static_cast<int64_t>(a.eloc) + 100, 1);
    }
    // A read that covers the whole padded window has its clipped ends outside, so they say nothing
    // about this region.
    if (!(r->pos <= sp && r->end >= ep)) {
      int hh = 0, ht = 0, sh = 0, st = 0;
      r->getHardClipLengths(hh, ht);
      r->getSoftClipLengths(sh, st);
      // The read starts inside the window with a long clipped head, so the bases from 100 before
      // its start up to the region start are marked. The tail below is handled as the mirror
      // image.
      if (r->pos > sp && hh + sh >= param.min_sv_size) {
        const int64_t f = r->pos < 100 ? sp : std::max<int64_t>(sp, static_cast<int64_t>(r->pos) - 100);
        mark(f, s, 10);
      }
      if (r->end < ep && ht + st >= param.min_sv_size) mark(e, static_cast<int64_t>(r->end) + 100, 10);
    }
  }
  if (dbg > 1) {
    fprintf(stderr, "locus_status %d-%d: ", static_cast<int>(sp), static_cast<int>(ep));
    for (int v : status) fprintf(stderr, " %d", v);
    fputc('\n', stderr);
  }
  // The limit applies to all reads fetched for the padded window, not to the depth at one base.
  if (fetched.size() > static_cast<size_t>(std::max(0, param.max_depth))) {
    if (dbg > 1) fprintf(stderr, "skip due to high depth %d\n", static_cast<int>(fetched.size()));
    trace("skipped, reads over max_depth", static_cast<long long>(fetched.size()));
    return 1;
  }
  const int64_t sExt0 = s > 100 ? static_cast<int64_t>(s) - 100 : 0;
  const int64_t eExt0 = static_cast<int64_t>(e) + 100;
  auto st = [&](int64_t x) { return status[static_cast<size_t>(x - sp)]; };
  // The lowest count in each flank is the level to reach. If the padding is under 100 a flank may
  // be empty; its minimum then stays INT_MAX and that edge does not move.
  int minH = INT_MAX, minT = INT_MAX;
  for (int64_t x = sp; x <= sExt0 && x < static_cast<int64_t>(ep); ++x) minH = std::min(minH, st(x));
  for (int64_t x = eExt0; x < static_cast<int64_t>(ep); ++x) minT = std::min(minT, st(x));
  // Each edge starts 100 bases outside the region and moves outwards while its count is above the
  // flank's minimum. The minimum was taken over the same bases, so it is met at the latest there.
  // The bounds tests come first because st does not check its index.
  int64_t sExt = sExt0, eExt = eExt0;
  while (sExt > static_cast<int64_t>(sp) && sExt < static_cast<int64_t>(ep) && st(sExt) > minH) --sExt;
  while (eExt < static_cast<int64_t>(ep) && st(eExt) > minT) ++eExt;
  if (dbg > 1)
    fprintf(stderr, "s_padding=%d e_padding=%d min_h=%d min_t=%d s_ext=%d e_ext=%d\n", static_cast<int>(sp),
            static_cast<int>(ep), minH, minT, static_cast<int>(sExt), static_cast<int>(eExt));
  // Keeps this window from repeating the last one. With last_loc 5000 and an overlap of 100, an
  // end of 5000 or less is skipped, and a start of 4700 moves to 4900. The comparison relies on
  // last_loc coming from an earlier window on the same contig.
  if (param.last_loc_overlap >= 0) {
    if (eExt <= static_cast<int64_t>(last_loc)) {
      if (dbg > 1) fprintf(stderr, "skip due to e_ext(%d) <= last_loc(%d)\n", static_cast<int>(eExt),
                           static_cast<int>(last_loc));
      trace("skipped, extension ends before the last call's end", static_cast<long long>(last_loc));
      return 1;
    }
    if (sExt + param.last_loc_overlap < static_cast<int64_t>(last_loc)) {
      sExt = static_cast<int64_t>(last_loc) - param.last_loc_overlap;
      if (dbg > 1) fprintf(stderr, "adjust s_ext to last_loc(%d)\n", static_cast<int>(last_loc));
    }
  }
  const Locus se = static_cast<Locus>(sExt), ee = static_cast<Locus>(eExt);
  std::list<Read*> reads;
  std::map<std::string, ReadSvClip> clips;
  std::vector<AlignedClip> aligned;
  static const std::map<std::string, int> kNone;
  // The supporting and the general window are the same here and the support list is empty, so no
  // read is preferred.
  getReadClips(cache.get(), se, ee, false, kNone, se, ee, reads, clips, aligned);
  if (dbg > 1) {
    fprintf(stderr, "Read clips matched SV : mem=%d\n", svPeakMiB());
    for (AlignedClip& a : aligned)
      fprintf(stderr, "%s len=%d Off:%d-%d\n", a.rc.read->name, a.length(), a.rc.soff, a.rc.eoff);
  }
  if (aligned.empty() || aligned.size() < static_cast<size_t>(std::max(0, param.min_dp))) {
    trace("clips below min_dp", static_cast<long long>(aligned.size()));
    return 2;
  }
  const size_t nClips = aligned.size();
  std::vector<ClipCluster> clusters;
  {
    SV_TIMER(t, "callRegionBases_cluster");
    if (param.group_mode == 0) {
      // Any clip may become the seed of a cluster and is then aligned to itself, so its squared
      // length must fit. Pairs of different clips are checked during clustering.
      for (AlignedClip& a : aligned)
        if (!alignFits(a.length(), a.length(), param)) {
          trace("skipped, alignment size");
          return 1;
        }
      if (!clusterConsensus(aligned, clusters, param, dbg > 1)) {
        skipMessage(param, kSvMaxAlignCells + 1);
        trace("skipped, alignment size");
        return 1;
      }
    } else {
      // Groups by size only, with the raw median clip as consensus. Mode 2 adds one round of
      // alignment and voting; the other modes use that clip as it is.
      clusterConsensusByDist(static_cast<int>(ee - se), aligned, clusters, param, dbg > 1);
      if (param.group_mode == 2) {
        SV_TIMER(t2, "callRegionBases_consensus");
        for (size_t k = 0; k < clusters.size(); ++k) {
          if (dbg > 1) fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", static_cast<int>(k), svPeakMiB());
          SV_TIMER(t3, "alignToConsensus");
          for (AlignedClip& c : clusters[k].second)
            if (!alignToConsensus(clusters[k].first, c, dbg > 1, true)) {
              skipMessage(param, kSvMaxAlignCells + 1);
              return 1;
            }
          updateConsensus(clusters[k], clusters[k].second, dbg > 1);
        }
      }
    }
  }
  std::vector<AlignedClip> extra;
  const size_t nClusters = clusters.size();
  {
    SV_TIMER(t, "callRegionBases_select");
    // Must come before the one-sided reads are matched, so that they are compared only with the
    // clusters that will become haplotypes.
    keepTwoLargestClusters(clusters, extra);
  }
  {
    SV_TIMER(t, "callRegionBases_matchextra");
    if (param.group_mode == 0)
      matchDanglingReads(clips, clusters, extra);
    else
      matchDanglingReadsByKmer(clips, clusters, extra);
    printSelected(clusters, extra.size(), "");
  }
  {
    SV_TIMER(t, "callRegionBases_call");
    // The reference may return fewer bases than asked for, so the end passed on is computed from
    // the bases received and not from ee.
    const std::string refBases = refWindow(cname, se, ee);
    if (!callFromConsensus(tid, se, se + static_cast<Locus>(refBases.size()), refBases, reads, clusters, extra, true,
                           false, false, out)) {
      out.clear();
      trace("skipped, alignment size");
      return 1;
    }
    if (svTraceOn()) {
      // Per kept cluster: clips and the consensus's length change.
      std::string kept;
      for (const ClipCluster& cl : clusters)
        kept += " " + std::to_string(cl.second.size()) + "/" +
                std::to_string(static_cast<long long>(cl.first.size()) - static_cast<long long>(refBases.size()));
      svTrace("region %s %u %u: window %u-%u, %zu clips, %zu clusters, kept (clips/change)%s, extra %zu, sites %zu\n",
              cname.c_str(), s + 1, e + 1, se + 1, ee + 1, nClips, nClusters, kept.c_str(), extra.size(),
              out.size());
    }
  }
  // Set after a completed call even when it found no site; skipped regions leave the old value.
  last_loc = ee;
  return 0;
}

namespace {

// Builds a close window padded by ps and another padded by pn, and lists the supporting reads with
// the distance of their length from L. With L = 300, a read of length 310 gets 10.
CandWindow candWindow(const SVCalledCandidate& c, const ReadNameBuffer*, int64_t L, int64_t ps, int64_t pn, bool bases,
                      int dbg) {
  uint32_t lo, hi;
  if (bases) {
    lo = std::min(c.bnd_lo[0], c.bnd_lo[1]);
    hi = std::max(c.bnd_hi[0], c.bnd_hi[1]);
  } else {
    lo = std::min({c.bnd_lo[0], c.bnd_lo[1], c.bnd_hi[0], c.bnd_hi[1]});
    hi = std::max({c.bnd_lo[0], c.bnd_lo[1], c.bnd_hi[0], c.bnd_hi[1]});
  }
  CandWindow w;
  // Computed in 64 bits and stopped at 0, because the padding may reach past the contig start.
  w.s_ext = static_cast<Locus>(std::max<int64_t>(0, static_cast<int64_t>(lo) - ps));
  w.e_ext = static_cast<Locus>(static_cast<int64_t>(hi) + ps);
  w.s_ext2 = static_cast<Locus>(std::max<int64_t>(0, static_cast<int64_t>(lo) - pn));
  w.e_ext2 = static_cast<Locus>(static_cast<int64_t>(hi) + pn);
  if (dbg > 1) {
    fprintf(stderr, "pad_support %d,  pad_non_support %d, s_ext %d e_ext %d ref_ext_len %d, s_ext2 %d e_ext2 %d\n",
            static_cast<int>(ps), static_cast<int>(pn), static_cast<int>(w.s_ext), static_cast<int>(w.e_ext),
            static_cast<int>(w.e_ext - w.s_ext), static_cast<int>(w.s_ext2), static_cast<int>(w.e_ext2));
    fprintf(stderr, "candidate.read_svlen %d :\n", static_cast<int>(L));
  }
  // The limit and the best match serve only the debug message; the support list takes all reads of
  // the candidate, however far their length is from L.
  const int64_t limit = bases ? std::llabs(L) * 10 : L * 10;
  std::string best;
  int64_t bestDiff = -1;
  for (const auto& [name, rs] : c.reads) {
    const int64_t diff = std::llabs(static_cast<int64_t>(rs.len) - L);
    w.support[name] = static_cast<int>(diff);
    if (dbg > 1) fprintf(stderr, "%s svlen %d diff %d\n", name, rs.len, static_cast<int>(diff));
    if (diff < limit && (bestDiff < 0 || diff < bestDiff)) {
      bestDiff = diff;
      best = name;
    }
  }
  if (dbg > 1) fprintf(stderr, "Best match rname %s, min_dist %d\n", best.c_str(), static_cast<int>(bestDiff));
  return w;
}

// cluster 0: clips of supporting reads (with their diffs); cluster 1: the rest.
void splitBySupport(std::vector<AlignedClip>& clips, const std::map<std::string, int>& support,
                    std::vector<ClipCluster>& acs, std::vector<int>& diffs, int dbg) {
  // Exactly two clusters result, either of which may be empty. diffs gets one entry per clip of
  // the first, in the same order, and setBestConsensus depends on that.
  acs.assign(2, ClipCluster());
  diffs.clear();
  for (AlignedClip& a : clips) {
    auto it = support.find(a.rc.read->name);
    if (it != support.end()) {
      diffs.push_back(it->second);
      acs[0].second.push_back(std::move(a));
    } else {
      acs[1].second.push_back(std::move(a));
    }
  }
  clips.clear();
  if (dbg > 1)
    fprintf(stderr, "cluster_acs has (%d,%d) reads\n", static_cast<int>(acs[0].second.size()),
            static_cast<int>(acs[1].second.size()));
}

// Takes the clip whose length is closest to the expected one as the first consensus; on ties the
// earlier one wins, so differences 12, 3, 3 choose the second. The cluster must not be empty.
void setBestConsensus(ClipCluster& cl, const std::vector<int>& diffs, int dbg) {
  size_t best = 0;
  for (size_t i = 1; i < diffs.size(); ++i)
    if (diffs[i] < diffs[best]) best = i;
  auto [s, n] = cl.second[best].getSeq();
  cl.first.assign(s ? s : "", s ? static_cast<size_t>(n) : 0);
  if (dbg > 1)
    fprintf(stderr, "Best supporting for cluster_acs[0] %s diff %d\n", cl.second[best].rc.read->name, diffs[best]);
}

// One round of end-to-end alignment and one vote, where refineConsensus would repeat. On false the
// consensus is unchanged. After a change, the clips' alignments still refer to the old consensus.
bool alignAndUpdate(ClipCluster& cl, int dbg) {
  static ResourceProfiler::Counter* c = ResourceProfiler::counter("alignToConsensus");
  {
    ResourceProfiler::Timer t(c);
    for (AlignedClip& a : cl.second)
      if (!alignToConsensus(cl.first, a, dbg > 1, true)) return false;
  }
  updateConsensus(cl, cl.second, dbg > 1);
  return true;
}

}  // namespace

// Loads the reads and splits their clips into supporting and other ones. Returns -1 when the
// caller should go on, and otherwise the final result code: 2 for too few clips, 0 when no clip
// supports the candidate. Only the first cluster has a consensus on return; the caller must fill
// the second.
int SvCaller::Engine::supportClusters(const std::string& cname, const CandWindow& w,
                                      ResourceProfiler::Counter* advanceTimer, std::list<Read*>& reads,
                                      std::map<std::string, ReadSvClip>& clips, std::vector<ClipCluster>& acs) {
  {
    // Held by pointer because not every caller wants this part timed; the scope ends the timer
    // before the clips are collected.
    std::unique_ptr<ResourceProfiler::Timer> t;
    if (advanceTimer) t = std::make_unique<ResourceProfiler::Timer>(advanceTimer);
    cache->setContig(cname.c_str());
    cache->advance(w.s_ext, w.e_ext);
  }
  std::vector<AlignedClip> aligned;
  getReadClips(cache.get(), w.s_ext, w.e_ext, true, w.support, w.s_ext2, w.e_ext2, reads, clips, aligned);
  if (aligned.empty() || aligned.size() < static_cast<size_t>(std::max(0, param.min_dp))) return 2;
  std::vector<int> diffs;
  splitBySupport(aligned, w.support, acs, diffs, param.debug);
  if (acs[0].second.empty()) return 0;
  setBestConsensus(acs[0], diffs, param.debug);
  return -1;
}

// Returns the bases the reference delivers, which may be fewer than e - s, and an empty string on
// a negative result. The end must not lie before the start.
std::string SvCaller::Engine::refWindow(const std::string& cname, Locus s, Locus e) {
  std::string b(e - s, 'N');
  const int got = ref->getSequence(cname.c_str(), s, e, b.data());
  b.resize(static_cast<size_t>(std::max(0, got)));
  return b;
}

void SvCaller::Engine::printSelected(const std::vector<ClipCluster>& clusters, size_t extra, const char* end) const {
  if (param.debug <= 1) return;
  fprintf(stderr, "Selected %d clusters : \n", static_cast<int>(clusters.size()));
  for (size_t k = 0; k < clusters.size(); ++k)
    fprintf(stderr, "cluster %d surpporting reads %d consensus=%s \n", static_cast<int>(k),
            static_cast<int>(clusters[k].second.size()), clusters[k].first.c_str());
  fprintf(stderr, "unsupporting reads : %d %s", static_cast<int>(extra), end);
}

// Calls a deletion as one alternative haplotype against the reference window. The supporting clips
// give the alternative and all other clips are counted for the reference.
int SvCaller::Engine::callLongDelByConsensus(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
  SV_TIMER(whole, "callLongDelByConsensus");
  out.clear();
  const int dbg = param.debug;
  if (dbg > 1) {
    fputs("callLongDelByConsensus ", stderr);
    c.print(stderr, *caller->contigs);
    fprintf(stderr, ", peakmem=%d\n", svPeakMiB());
  }
  const int32_t d = svDistance(c);
  if (!(svSameContigPair(c) && std::max(param.small_sv_size, c.svlen) <= d && d < param.large_del_size)) return 0;
  // The check above ensures that svlen is at most d, so L is not negative and the window padding
  // derived from it stays valid.
  const int64_t L = static_cast<int64_t>(d) - c.svlen;
  const int64_t ps = 5 * static_cast<int64_t>(param.calling_support_pad);
  const int64_t pn = std::min<int64_t>(param.calling_non_support_pad, L + ps);
  CandWindow w = candWindow(c, caller->names, L, ps, pn, false, dbg);
  const int tid = c.bnds[0].tid;
  const std::string cname = contigName(tid);
  std::list<Read*> reads;
  std::map<std::string, ReadSvClip> clips;
  std::vector<ClipCluster> acs;
  const int r = supportClusters(cname, w, nullptr, reads, clips, acs);
  if (r >= 0) return r;
  {
    SV_TIMER(t, "callLongDelByConsensus_consensus");
    if (dbg > 1) fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", 0, svPeakMiB());
    // alignAndUpdate would also stop on an oversized pair, but this loop finds it before any work
    // is done and prints the skip message.
    for (AlignedClip& a : acs[0].second)
      if (!alignFits(a.length(), static_cast<int64_t>(acs[0].first.size()), param)) return 1;
    if (!alignAndUpdate(acs[0], dbg)) return 1;
  }
  std::string refBases;
  {
    SV_TIMER(t, "callLongDelByConsensus_select");
    refBases = refWindow(cname, w.s_ext, w.e_ext);
    // With the reference itself as consensus, callFromConsensus assigns this cluster's clips to
    // the reference haplotype instead of creating a second alternative.
    acs[1].first = refBases;
  }
  std::vector<AlignedClip> extra;
  {
    SV_TIMER(t, "callLongDelByConsensus_matchextra");
    matchDanglingReadsByKmer(clips, acs, extra);
    printSelected(acs, extra.size(), "\n");
  }
  {
    SV_TIMER(t, "callLongDelByConsensus_call");
    std::vector<AlignedClip> none;
    // There is just one alternative, so nothing is combined. Bases are not validated, and clips
    // are weighted so that a one-sided clip counts half of a spanning one.
    if (!callFromConsensus(tid, w.s_ext, w.s_ext + static_cast<Locus>(refBases.size()), refBases, reads, acs, none,
                           false, true, true, out)) {
      out.clear();
      return 1;
    }
  }
  last_loc = w.e_ext;
  return 0;
}

// Turns supporting and other clips into one consensus each, so both may become alternative
// haplotypes. Unlike the long-deletion caller it does not assume that the other clips equal the
// reference.
int SvCaller::Engine::callCandidateBasesByConsensus(SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
  SV_TIMER(whole, "callCandidateBasesByConsensus");
  out.clear();
  const int dbg = param.debug;
  if (dbg > 1) {
    fputs("callCandidateBasesByConsensus ", stderr);
    c.print(stderr, *caller->contigs);
    fprintf(stderr, ", peakmem=%d\n", svPeakMiB());
  }
  // Stays 0 for a candidate that is not a junction; the support distance of a read is then simply
  // the absolute value of its length.
  int len = 0;
  if (c.junction) c.classify(len, param.max_sv_size);
  const int64_t L = len;
  const int64_t ps = param.calling_support_pad;
  const int64_t pn = std::min<int64_t>(param.calling_non_support_pad, L + ps);
  CandWindow w = candWindow(c, caller->names, L, ps, pn, true, dbg);
  const int tid = c.bnds[0].tid;
  const std::string cname = contigName(tid);
  std::list<Read*> reads;
  std::map<std::string, ReadSvClip> clips;
  std::vector<ClipCluster> acs;
  static ResourceProfiler::Counter* advanceCtr = ctr("callBasesByConsensus_advance");
  const int r = supportClusters(cname, w, advanceCtr, reads, clips, acs);
  if (r >= 0) return r;
  const int refLen = static_cast<int>(w.e_ext - w.s_ext);
  if (!acs[1].second.empty()) {
    // The clip of middle length becomes the consensus of the other reads. Indexes are sorted so
    // that the clips stay in place, with equal lengths in input order. Lengths 90, 100, 110 and
    // 400 give index 2, the clip of 110.
    std::vector<size_t> order(acs[1].second.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return acs[1].second[a].length() < acs[1].second[b].length(); });
    AlignedClip& m = acs[1].second[order[order.size() / 2]];
    auto [s, n] = m.getSeq();
    acs[1].first.assign(s ? s : "", s ? static_cast<size_t>(n) : 0);
    if (dbg > 1)
      fprintf(stderr, "Best supporting for cluster_acs[1] %s length %d diff %d\n", m.rc.read->name, m.length(),
              m.length() - refLen);
  }
  {
    SV_TIMER(t, "callBasesByConsensus_consensus");
    for (size_t k = 0; k < acs.size(); ++k) {
      if (acs[k].second.empty()) continue;
      for (AlignedClip& a : acs[k].second)
        if (!alignFits(a.length(), static_cast<int64_t>(acs[k].first.size()), param)) return 1;
      if (!alignAndUpdate(acs[k], dbg)) return 1;
      if (caller->caseFile) {
        FILE* f = caller->caseFile;
        // The case file is reached through the shared caller, so the lock covers the whole record:
        // a header line, the clip sequences and the updated consensus last.
        std::lock_guard<std::mutex> g(caller->caseLock);
        fprintf(f, ">%s:%d_%d:%d\n", cname.c_str(), static_cast<int>(w.s_ext), static_cast<int>(w.e_ext),
                static_cast<int>(k));
        for (AlignedClip& a : acs[k].second) {
          auto [s, n] = a.getSeq();
          fprintf(f, "%.*s\n", n, s ? s : "");
        }
        fprintf(f, "%s\n", acs[k].first.c_str());
      }
    }
  }
  {
    SV_TIMER(t, "callRegionBases_select");
    // An empty cluster has to go before the next steps. Its empty consensus would turn into a
    // haplotype that deletes the whole window, and would set the smallest consensus length to 0 in
    // the k-mer matching.
    if (acs[1].second.empty()) acs.pop_back();
  }
  std::vector<AlignedClip> extra;
  {
    SV_TIMER(t, "callBasesByConsensus_matchextra");
    matchDanglingReadsByKmer(clips, acs, extra);
  }
  {
    SV_TIMER(t, "callBasesByConsensus_call");
    const std::string refBases = refWindow(cname, w.s_ext, w.e_ext);
    std::vector<AlignedClip> none;
    // Two alternatives may be combined here, bases are validated, and each clip counts as one
    // whether it spans the window or not.
    if (!callFromConsensus(tid, w.s_ext, w.s_ext + static_cast<Locus>(refBases.size()), refBases, reads, acs, none,
                           true, false, false, out)) {
      out.clear();
      return 1;
    }
  }
  last_loc = w.e_ext;
  return 0;
}

// ---- one-sided reads ----

const Read* SvCaller::Engine::danglingRecord(const ReadSvClip& rc, bool head, int H) {
  const SvClipEnd& b = rc.bnds[head ? 0 : 1];
  const Read* R = b.read;
  int hh = 0, ht = 0;
  R->getHardClipLengths(hh, ht);
  // A head reads on towards the record's end, a tail towards its start.
  const bool forwardIntoVariant = head != svReverse(R);
  (void)forwardIntoVariant;
  // Only the hard clip on the side the clip runs towards matters, which is the tail for a head
  // bound. Without one, or with H bases still present, this record is enough. With length 500,
  // offset 200 and H = 1000, a hard-clipped head has only 300 bases left, so the main record is
  // fetched.
  const int hc = head ? ht : hh;
  if (hc == 0) return R;
  const int avail = head ? R->len - b.off : b.off;
  if (avail >= H) return R;
  return fetchMainRead(R);
}

// Cuts at most h bases from the bound into the variant. U may be another record of the same read,
// possibly stored in the other direction; the bound is then located through its read position, and
// false is returned if U does not hold it.
bool SvCaller::Engine::cutDangling(const SvClipEnd& b, bool head, const Read* U, int h, AlignedClip& out) const {
  int K = b.off;
  if (U != b.read && !svOffsetOf(U, b.qpos, K)) return false;
  const bool rev = svReverse(b.read) != svReverse(U);
  const int n = U->len;
  out = AlignedClip();
  out.rc.read = U;
  out.rev = rev;
  out.spanning = false;
  // The base at K belongs to a head clip and not to a tail clip, in both directions. With K = 40,
  // h = 100 and 1000 bases, a head takes 40-140, or 0-41 when reversed, and a tail takes 0-40, or
  // 41-141 when reversed.
  if (head && !rev) {
    out.rc.soff = K;
    out.rc.eoff = std::min(n, K + h);
  } else if (head) {
    out.rc.eoff = K + 1;
    out.rc.soff = std::max(0, K - h + 1);
  } else if (!rev) {
    out.rc.eoff = K;
    out.rc.soff = std::max(0, K - h);
  } else {
    out.rc.soff = K + 1;
    out.rc.eoff = std::min(n, K + 1 + h);
  }
  if (out.rc.soff < 0 || out.rc.soff > out.rc.eoff || out.rc.eoff > n)
    throw RuntimeError(caller->algoName + ": internal error: one-sided clip offsets");
  return true;
}

// Accepts only reads with exactly one bound set and cuts one candidate per cluster, as long as
// that cluster's consensus if the read has the bases. cand must already have one element per
// cluster. After false it may be partly filled and must be ignored.
bool SvCaller::Engine::danglingCandidates(const ReadSvClip& rc, const std::vector<ClipCluster>& clusters, int H,
                                          std::vector<AlignedClip>& cand) {
  const bool h = rc.bnds[0].set(), t = rc.bnds[1].set();
  if (h == t) return false;
  const SvClipEnd& b = rc.bnds[h ? 0 : 1];
  const Read* U = danglingRecord(rc, h, H);
  if (!U) return false;
  for (size_t i = 0; i < clusters.size(); ++i)
    if (!cutDangling(b, h, U, static_cast<int>(clusters[i].first.size()), cand[i])) return false;
  return true;
}

// Aligns each one-sided read to all consensus sequences and adds it to a cluster only if exactly
// one accepts it. Reads that fit none or several go to extra, since they can't tell the alleles
// apart.
void SvCaller::Engine::matchDanglingReads(std::map<std::string, ReadSvClip>& clips,
                                          std::vector<ClipCluster>& clusters, std::vector<AlignedClip>& extra) {
  if (clusters.empty()) return;
  SV_TIMER(t, "matchDanglingReads");
  int H = 0;
  for (const ClipCluster& c : clusters) H = std::max(H, static_cast<int>(c.first.size()));
  std::vector<AlignedClip> cand(clusters.size());
  for (auto& [nm, rc] : clips) {
    if (!danglingCandidates(rc, clusters, H, cand)) continue;
    int accepted = 0;
    size_t which = 0;
    for (size_t i = 0; i < clusters.size(); ++i) {
      AlignedClip& c = cand[i];
      if (!alignFits(c.length(), static_cast<int64_t>(clusters[i].first.size()), param)) continue;
      alignToConsensus(clusters[i].first, c, param.debug > 1, false);
      // Counts the consensus bases under the alignment. A one-sided clip may cover just part of
      // the consensus, so clipMatches, which asks for identity over its whole length, would reject
      // good ones.
      int covered = 0;
      for (size_t k = 0; k < c.cigar.size(); ++k) {
        const uint32_t op = c.cigar.op(k);
        if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF)
          covered += static_cast<int>(c.cigar.len(k));
      }
      // At identity 0.9, a clip of 400 bases that covers 380 needs 342 and 360 equal bases, so 365
      // pass if the largest gap is also small enough.
      if (static_cast<int64_t>(c.maxGap) <= param.max_consensus_gap &&
          c.nMatch >= param.min_consensus_identity * covered &&
          c.nMatch >= param.min_consensus_identity * c.length()) {
        ++accepted;
        which = i;
      }
    }
    if (accepted == 1)
      clusters[which].second.push_back(std::move(cand[which]));
    else
      extra.push_back(std::move(cand[0]));
  }
}

// Scores a candidate by the share of its k-mers that occur in the consensus, which avoids
// alignment. Reads without a clear winner are dropped and not added to the extra list.
void SvCaller::Engine::matchDanglingReadsByKmer(std::map<std::string, ReadSvClip>& clips,
                                                std::vector<ClipCluster>& clusters, std::vector<AlignedClip>&) {
  if (clusters.empty()) return;
  SV_TIMER(t, "matchDanglingReads");
  const int k = param.match_kmer_size;
  int H = 0, m = INT_MAX;
  std::vector<std::unordered_set<uint64_t>> sets(clusters.size());
  std::vector<bool> hasSet(clusters.size(), false);
  std::vector<uint64_t> hashes;
  for (size_t i = 0; i < clusters.size(); ++i) {
    const std::string& c = clusters[i].first;
    H = std::max(H, static_cast<int>(c.size()));
    m = std::min(m, static_cast<int>(c.size()));
    if (static_cast<int>(c.size()) >= k) {
      kmerHashes(c.data(), static_cast<int>(c.size()), k, hashes);
      sets[i].insert(hashes.begin(), hashes.end());
      hasSet[i] = true;
    }
  }
  std::vector<AlignedClip> cand(clusters.size());
  for (auto& [nm, rc] : clips) {
    if (!danglingCandidates(rc, clusters, H, cand)) continue;
    double best = 0, second = 0;
    size_t bestIdx = 0;
    for (size_t i = 0; i < clusters.size(); ++i) {
      auto [s, n] = cand[i].getSeq();
      double score = 0;
      // Candidates under half of the shortest consensus are not scored, because a few k-mers would
      // decide. The length test against k also keeps hashes from being empty, which the division
      // needs.
      if (s && n >= k && n >= m / 2 && hasSet[i]) {
        kmerHashes(s, n, k, hashes);
        size_t hit = 0;
        for (uint64_t x : hashes) hit += sets[i].count(x);
        score = static_cast<double>(hit) / static_cast<double>(hashes.size());
      }
      if (param.debug > 1) fprintf(stderr, " off_r(%d,%d) matching scores: %f\n", cand[i].rc.soff, cand[i].rc.eoff, score);
      if (i == 0) {
        best = score;
        bestIdx = 0;
      } else if (score > best) {
        second = best;
        best = score;
        bestIdx = i;
      } else if (score > second) {
        second = score;
      }
    }
    if (param.debug > 1)
      fprintf(stderr, " best_match_ic=%d best_match_score=%f second_best_match_score=%f\n", static_cast<int>(bestIdx),
              best, second);
    // The margin rejects ties: 0.90 against 0.85 joins the first cluster, while 0.90 against 0.90
    // joins none. With a single cluster the second score is 0, so almost any shared k-mer is
    // enough.
    if (best > second + 0.001) clusters[bestIdx].second.push_back(std::move(cand[bestIdx]));
  }
}

// ---- haplotypes ----

namespace {

// One haplotype's allele at a site. Both lengths include the base before the change. alt points
// into the haplotype's bases without a closing NUL, so it is valid only while those exist.
struct SiteRec {
  int32_t hap;
  int32_t refLen;
  const char* alt;
  int32_t altLen;
};

int maxIndel(const Cigar& c) {
  int m = 0;
  for (size_t i = 0; i < c.size(); ++i)
    if (c.op(i) == BAM_CINS || c.op(i) == BAM_CDEL) m = std::max(m, static_cast<int>(c.len(i)));
  return m;
}

// The caller owns the result and must free its data and then the record. The same is done here
// when the conversion throws.
bam1_t* toRecord(Read& r) {
  bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
  if (!b) throw std::bad_alloc();
  try {
    r.toBam(b);
  } catch (...) {
    free(b->data);
    free(b);
    throw;
  }
  return b;
}

void addZH(bam1_t* b, const char* text) {
  // The length includes the closing NUL, which is part of a Z field.
  bam1_aux_append(b, "ZH", 'Z', static_cast<int>(strlen(text)) + 1, reinterpret_cast<const uint8_t*>(text));
}

}  // namespace

// Aligns each consensus to the reference window, turns the indels into sites, counts the reads per
// allele and appends the sites to out. Returns false only when an alignment would be too large,
// and the callers then clear out; a window without an alternative returns true and adds nothing.
bool SvCaller::Engine::callFromConsensus(int tid, Locus s, Locus e, const std::string& refBases,
                                         const std::list<Read*>& reads, std::vector<ClipCluster>& clusters,
                                         std::vector<AlignedClip>& extra, bool combine, bool noBaseCheck,
                                         bool weighted, std::deque<SVCalledCandidate>& out) {
  SV_TIMER(t, "callFromConsensus");
  const int dbg = param.debug;
  const std::string cname = contigName(tid);
  const GenomeLoc loc(static_cast<int32_t>(s), static_cast<int32_t>(e), cname.c_str());
  const int W = static_cast<int>(refBases.size());
  if (W == 0) return true;
  std::vector<Haplotype> haps;
  // Runs parallel to haps: entry k holds the clips of haplotype k, with the reference at 0. It
  // points into clusters, which must not be resized meanwhile.
  std::vector<std::vector<AlignedClip>*> hapClips;
  std::vector<AlignedClip> none;
  haps.push_back(Haplotype::reference(refBases.data(), loc));
  hapClips.push_back(&none);
  for (ClipCluster& cl : clusters) {
    if (cl.first == refBases) {
      hapClips[0] = &cl.second;
    } else {
      haps.emplace_back(cl.first.data(), cl.first.size(), loc, false, 0.0);
      hapClips.push_back(&cl.second);
    }
  }
  const size_t nAlt = haps.size() - 1;
  if (nAlt == 0) return true;
  SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::END_TO_END);
  std::vector<int> score(haps.size(), 0), mi(haps.size(), 0);
  for (size_t k = 1; k < haps.size(); ++k) {
    Haplotype& h = haps[k];
    // An empty consensus means that the whole window is deleted. Its path is written directly, and
    // it takes no part in the combining step.
    if (h.length == 0) {
      h.cigar.clear();
      h.cigar.add(BAM_CDEL, static_cast<uint32_t>(W));
      continue;
    }
    if (!alignFits(static_cast<int64_t>(h.length), W, param)) return false;
    SMITHWATERMAN::SWPairwiseAlignmentResult r(&h.cigar);
    svAlignEndToEnd(sw, r, refBases.data(), W, h.bases, static_cast<int>(h.length), sw1());
    score[k] = r.score;
    mi[k] = maxIndel(h.cigar);
    if (dbg > 1) {
      if (nAlt == 1)
        fprintf(stderr, "hap %d align to ref at %d, cigar %s, matching score (%d) \n", static_cast<int>(k), r.offset,
                h.cigar.toString().c_str(), r.score);
      else
        fprintf(stderr, "hap %d align to ref at %d, cigar %s, matching score (%d), maxindel %d \n",
                static_cast<int>(k), r.offset, h.cigar.toString().c_str(), r.score, mi[k]);
      if (r.offset != 0 || h.cigar.getReferenceLength() != W ||
          h.cigar.getReadLength() != static_cast<int>(h.length))
        throw RuntimeError(caller->algoName + ": internal error: haplotype alignment does not span the window");
    }
  }
  // When both alternatives carry related events, aligning each to the reference alone may place
  // the shared one differently. The haplotype with the smaller largest indel is therefore also
  // aligned to the other: largest indels of 50 and 300 make the first A and the second B, and
  // equal ones make the second A.
  if (nAlt == 2 && combine && haps[1].length > 0 && haps[2].length > 0) {
    const size_t a = mi[1] < mi[2] ? 1 : 2, b = 3 - a;
    Haplotype &A = haps[a], &B = haps[b];
    if (!alignFits(static_cast<int64_t>(A.length), static_cast<int64_t>(B.length), param)) return false;
    Cigar ab;
    SMITHWATERMAN::SWPairwiseAlignmentResult r(&ab);
    svAlignEndToEnd(sw, r, B.bases, static_cast<int>(B.length), A.bases, static_cast<int>(A.length), sw1());
    if (dbg > 1)
      fprintf(stderr, "hap %d align to hap%d at %d, cigar %s, matching score (%d) \n", static_cast<int>(a),
              static_cast<int>(b), r.offset, ab.toString().c_str(), r.score);
    // A fits B better than it fits the reference, so its path is rebuilt as A to B and B to
    // reference. The direct path stays if the result is shifted, joins two large indels or does
    // not cover both lengths.
    if (score[a] < r.score) {
      Cigar comb;
      const int newStart = CigarUtils::projectCigar(ab, B.cigar, 0, comb);
      if (dbg > 1)
        fprintf(stderr, "comine hap%dtohap%d(%s) on hap%d cigar(%s) and get final hap%d cigar %s\n",
                static_cast<int>(a), static_cast<int>(b), ab.toString().c_str(), static_cast<int>(b),
                B.cigar.toString().c_str(), static_cast<int>(a), comb.toString().c_str());
      if (newStart != 0 || hasLinkedIndel(comb, param.min_sv_size)) {
        if (dbg > 1) fputs("newStart!=0 or hasLinkedIndel in combined cigar, skip\n", stderr);
      } else if (comb.getReferenceLength() != W || comb.getReadLength() != static_cast<int>(A.length)) {
        if (dbg > 1) fputs("cigar length check error, skip\n", stderr);
      } else {
        A.cigar = comb;
      }
    }
  }
  // Runs after the combining step, which needs the original paths, and before events are read, so
  // that a change at the window start also has a base in front of it.
  for (size_t k = 0; k < haps.size(); ++k) {
    rewriteLeadingIndel(haps[k].cigar);
    if (dbg > 1) {
      fprintf(stderr, "H%d : ", static_cast<int>(k));
      haps[k].printEvents(stderr, haps[0], false);
      fputc('\n', stderr);
    }
  }
  // Needs a read as template for the haplotype records. This output does not influence the sites
  // found below.
  if (caller->hapBam && param.group_mode == 0 && !reads.empty()) {
    std::vector<bam1_t*> recs;
    auto freeAll = [&] {
      for (bam1_t* b : recs) {
        free(b->data);
        free(b);
      }
    };
    try {
      char tag[96];
      const Read& templ = *reads.front();
      for (size_t k = 0; k < haps.size(); ++k) {
        if (haps[k].length == 0) continue;
        HapRead hr(haps[k], templ);
        bam1_t* b = toRecord(hr);
        recs.push_back(b);
        snprintf(tag, sizeof tag, "A%u_%u_H%zu", static_cast<unsigned>(s), static_cast<unsigned>(e), k);
        addZH(b, tag);
      }
      SMITHWATERMAN::SWPairwiseAlignment sw0(SMITHWATERMAN::CLIP_OVERHANGS);
      auto place = [&](const AlignedClip& c, int k) {
        const char* bases = reinterpret_cast<const char*>(c.rc.read->getBases());
        const int n = c.length();
        if (!bases || n <= 0) return;
        // Extra clips come with k = -1 and are placed on the reference haplotype, while their tag
        // keeps the -1.
        const Haplotype& h = haps[static_cast<size_t>(k < 0 ? 0 : k)];
        if (h.length == 0 || !alignFits(n, static_cast<int64_t>(h.length), param)) return;
        Cigar cg;
        SMITHWATERMAN::SWPairwiseAlignmentResult r(&cg);
        sw0.alignNearDiagonal(r, h.bases, static_cast<int>(h.length), bases + c.rc.soff, n, sw2());
        sw0.engine->trimScratch(kSvKeptAlignScratch);
        int start = std::max(0, r.offset);
        Cigar proj;
        if (k > 0) {
          // The clip was aligned to an alternative haplotype, so start and path are carried over
          // to reference coordinates. On the reference haplotype they already are.
          start = CigarUtils::projectCigar(cg, h.cigar, start, proj);
        } else {
          proj = cg;
        }
        // A projection that does not use all bases of the clip would give a record whose path and
        // sequence disagree, so the clip is left out.
        if (proj.empty() || proj.getReadLength() != n) return;
        ReadClip rc = c.rc;
        RealignedRead rr(rc, static_cast<int>(s) + start, proj, k, false);
        bam1_t* b = toRecord(rr);
        recs.push_back(b);
        snprintf(tag, sizeof tag, "A%u_%u_H%d", static_cast<unsigned>(s), static_cast<unsigned>(e), k);
        addZH(b, tag);
      };
      for (const AlignedClip& c : extra) place(c, -1);
      for (size_t k = 0; k < haps.size(); ++k)
        for (const AlignedClip& c : *hapClips[k]) place(c, static_cast<int>(k));
    } catch (...) {
      freeAll();
      throw;
    }
    // The records are handed over only when all were built; a failure before this frees them and
    // adds nothing to the file.
    for (bam1_t* b : recs) caller->hapBam->add(b);
  }
  // Events into sites.
  std::map<int32_t, std::vector<SiteRec>> sites;
  std::vector<Event> ev;
  for (size_t k = 1; k < haps.size(); ++k) {
    ev.clear();
    if (noBaseCheck)
      haps[k].getEventsWithoutBaseCheck(haps[0], ev, 0);
    else
      haps[k].getEvents(haps[0], ev, 0);
    int32_t lastStart = INT32_MIN;
    SiteRec* last = nullptr;
    for (const Event& x : ev) {
      if (x.type != Event::INSERTION && x.type != Event::DELETION) continue;
      const int32_t refLen = x.loc.stop - x.loc.start;
      const int32_t p = x.loc.start - static_cast<int32_t>(s);
      // Events that reach outside the window have no complete reference bases in refBases and
      // would be read past its end.
      if (p < 0 || p + refLen > W) continue;
      const char* alt = haps[k].bases + x.offset;
      if (!noBaseCheck) {
        bool bad = false;
        for (int32_t i = 0; i < refLen && !bad; ++i) bad = !isValidBase(refBases[static_cast<size_t>(p + i)]);
        for (int32_t i = 0; i < x.length && !bad; ++i) bad = !isValidBase(alt[i]);
        if (bad) continue;
      }
      // Several events of one haplotype at the same start become a single allele with the longest
      // spans, so a haplotype enters a site only once. last stays valid because no other element
      // is added to its vector in between.
      if (last && x.loc.start == lastStart) {
        last->refLen = std::max(last->refLen, refLen);
        last->altLen = std::max(last->altLen, x.length);
        continue;
      }
      std::vector<SiteRec>& v = sites[x.loc.start];
      v.push_back(SiteRec{static_cast<int32_t>(k), refLen, alt, x.length});
      last = &v.back();
      lastStart = x.loc.start;
    }
  }
  auto clipCount = [&](size_t k) {
    const std::vector<AlignedClip>& v = *hapClips[k];
    if (!weighted) return static_cast<int>(v.size());
    int n = 0;
    // Weights are doubled to stay integers: three spanning clips and one one-sided clip give 7,
    // which is halved to 3 when the counts are made.
    for (const AlignedClip& c : v) n += c.spanning ? 2 : 1;
    return n;
  };
  // The sites of the window with their alleles (REF first; per ALT its
  // length change against the REF span).
  struct Site {
    // ah is one longer than alts and change: entry 0 belongs to the reference and entry j + 1 to
    // alts[j]. extra follows the numbering of ah.
    int32_t pos = 0, h = 0;
    std::vector<std::string> alts;
    std::vector<int32_t> change;
    std::vector<std::vector<int32_t>> ah;
    std::vector<int32_t> extra;  // spanning extra clips given to each allele
  };
  std::vector<Site> found;
  for (auto& [pos, recs] : sites) {
    int32_t h = 0, c = 0;
    // The longest reference span becomes the span of the site, and the site is kept if at least
    // one allele changes the length by min_sv_size.
    for (const SiteRec& r : recs) {
      h = std::max(h, r.refLen);
      c = std::max(c, std::abs(r.refLen - r.altLen));
    }
    if (c < param.min_sv_size) continue;
    const int32_t p = pos - static_cast<int32_t>(s);
    if (p + h > W) continue;
    Site st;
    st.pos = pos;
    st.h = h;
    st.ah.resize(1);
    for (const SiteRec& r : recs) {
      // Alleles are filled up with reference bases to the common span. Deletions with spans 101
      // and 51 and one remaining base give h = 101, alleles of 1 and 51 bases, and changes of -100
      // and -50.
      std::string a(1, refBases[static_cast<size_t>(p)]);
      if (r.altLen > 1) a.append(r.alt + 1, static_cast<size_t>(r.altLen - 1));
      a.append(refBases, static_cast<size_t>(p + r.refLen), static_cast<size_t>(h - r.refLen));
      // Haplotypes that spell the same allele share one entry, so their reads are counted
      // together.
      size_t j = 0;
      while (j < st.alts.size() && st.alts[j] != a) ++j;
      if (j == st.alts.size()) {
        st.alts.push_back(a);
        st.change.push_back(static_cast<int32_t>(a.size()) - h);
        st.ah.emplace_back();
      }
      st.ah[j + 1].push_back(r.hap);
    }
    found.push_back(std::move(st));
  }
  auto support = [&](const std::vector<int32_t>& list) {
    int n = 0;
    for (int32_t k : list) n += clipCount(static_cast<size_t>(k));
    return n;
  };
  // One event seen by both alternative haplotypes at two places (noisy
  // reads split one allele over two clusters, whose consensus sequences
  // then place it a few bases apart): two sites of one ALT each, of one
  // kind, whose length changes are alike (the size rule of the clip
  // grouping), whose places lie within that change and whose haplotypes
  // differ become one site, the better supported one, carried by both
  // haplotypes. (Alleles of one site stay apart, as the alleles of one
  // place always are.)
  auto alike = [&](int32_t a, int32_t b) { return (a < 0) == (b < 0) && svSameSizeChange(a, b, param); };
  for (size_t x = 0; x < found.size(); ++x) {
    for (size_t y = x + 1; y < found.size(); ++y) {
      Site *A = &found[x], *B = &found[y];
      if (A->alts.size() != 1 || B->alts.size() != 1 || !alike(A->change[0], B->change[0]) ||
          std::abs(B->pos - A->pos) > std::max(std::abs(A->change[0]), std::abs(B->change[0])))
        continue;
      bool shared = false;
      for (int32_t k : A->ah[1])
        shared = shared || std::find(B->ah[1].begin(), B->ah[1].end(), k) != B->ah[1].end();
      if (shared) continue;
      // Only the pointers are swapped, so A is the better supported site; on a tie it stays the
      // one further left.
      if (support(B->ah[1]) > support(A->ah[1])) std::swap(A, B);
      A->ah[1].insert(A->ah[1].end(), B->ah[1].begin(), B->ah[1].end());
      std::sort(A->ah[1].begin(), A->ah[1].end());
      // The site is emptied but not removed, since x and y still index the list. Its missing
      // allele makes later comparisons skip it, and the erase below drops it.
      B->alts.clear();
      B->change.clear();
      B->ah.resize(1);
    }
  }
  found.erase(std::remove_if(found.begin(), found.end(), [](const Site& t) { return t.alts.empty(); }), found.end());
  // Done after the merging, which changes who carries an allele. Haplotypes that carry none of the
  // site's alternatives count for the reference, and haplotype 0 is always among them.
  for (Site& st : found) {
    std::vector<bool> carries(haps.size(), false);
    for (size_t a = 1; a < st.ah.size(); ++a)
      for (int32_t k : st.ah[a]) carries[static_cast<size_t>(k)] = true;
    st.ah[0].clear();
    for (size_t k = 0; k < haps.size(); ++k)
      if (!carries[k]) st.ah[0].push_back(static_cast<int32_t>(k));
    st.extra.assign(st.ah.size(), 0);
  }
  // Reads that span the window but whose cluster was not kept (the REF
  // reads when both kept clusters carry the event, or reads of the event
  // beside two reference-like clusters) still support an allele: with one
  // site in the window, each such clip counts for the allele whose length
  // change is nearest to its own, when that is clear (nearer to it than to
  // the midpoint with the next allele that is not alike, within 5% of the
  // clip's length or 50 bases).
  if (found.size() == 1) {
    Site& st = found[0];
    for (const AlignedClip& c : extra) {
      if (!c.spanning) continue;
      // With W = 1000, a site of change -300 and a clip of 720 bases, d is -280: the distance is
      // 280 to the reference and 20 to the alternative. As 20 is within the tolerance of 50 and
      // its double is below 280, the clip counts for the alternative.
      const int32_t d = c.length() - W;
      std::vector<std::pair<int32_t, size_t>> by;  // (distance, allele)
      by.emplace_back(std::abs(d), 0);
      for (size_t a = 0; a < st.change.size(); ++a) by.emplace_back(std::abs(d - st.change[a]), a + 1);
      std::sort(by.begin(), by.end());
      const int32_t tol = std::max<int32_t>(50, c.length() / 20);
      // ALT alleles alike to the nearest one (one event seen through noise)
      // do not make the clip unclear: it goes to the best supported of them
      // (the lowest allele on ties).
      auto changeOf = [&](size_t a) { return a ? st.change[a - 1] : 0; };
      size_t next = 1;
      while (next < by.size() && by[0].second && by[next].second &&
             alike(changeOf(by[0].second), changeOf(by[next].second)))
        ++next;
      if (by[0].first > tol || (next < by.size() && 2 * by[0].first >= by[next].first)) continue;
      size_t to = by[0].second;
      for (size_t k = 1; k < next; ++k) {
        const size_t a = by[k].second;
        const int sa = support(st.ah[a]), st0 = support(st.ah[to]);
        if (sa > st0 || (sa == st0 && a < to)) to = a;
      }
      // Spanning clips have weight 2 in weighted mode, so after the halving each one counts as one
      // read.
      st.extra[to] += weighted ? 2 : 1;
    }
  }
  char nameBuf[256];
  snprintf(nameBuf, sizeof nameBuf, "%s_%d_%d", cname.c_str(), static_cast<int>(s), static_cast<int>(e));
  for (Site& st : found) {
    const int32_t pos = st.pos, h = st.h;
    const int32_t p = pos - static_cast<int32_t>(s);
    std::vector<int32_t> counts;
    for (size_t a = 0; a < st.ah.size(); ++a) {
      const int n = support(st.ah[a]) + st.extra[a];
      // Haplotype clips and extra clips are added before the halving, so two leftover one-sided
      // clips still make one read.
      counts.push_back(weighted ? n / 2 : n);
    }
    // No ALT allele rests on a single read (unless min_dp lets a single
    // read make a site).
    const int minAlt = std::max(1, std::min(kSvMinAltReads, param.min_dp));
    // Runs from the last allele down, so that erasing does not shift those still to be tested.
    // alts is one position behind ah and counts, which start with the reference. Reads of a
    // dropped allele are not given to another one.
    for (size_t a = st.alts.size(); a-- > 0;) {
      if (counts[a + 1] >= minAlt) continue;
      if (svTraceOn()) svTrace("drop allele %s:%d alt %zu: %d read(s)\n", cname.c_str(), pos + 1, a + 1, counts[a + 1]);
      st.alts.erase(st.alts.begin() + static_cast<long>(a));
      st.ah.erase(st.ah.begin() + static_cast<long>(a) + 1);
      counts.erase(counts.begin() + static_cast<long>(a) + 1);
    }
    if (st.alts.empty()) continue;
    if (dbg > 1) {
      fprintf(stderr, "Events at loc %d\n[%.*s*", pos + 1, h, refBases.data() + p);
      for (const std::string& a : st.alts) fprintf(stderr, ", %s", a.c_str());
      fputs("]\n", stderr);
      for (size_t i = 0; i < st.ah.size(); ++i) {
        for (size_t j = 0; j < st.ah[i].size(); ++j) fprintf(stderr, j ? " %d" : "%d", st.ah[i][j]);
        fprintf(stderr, "\t: %d\n", counts[i]);
      }
    }
    // The breakends hold the zero-based start and the end of the reference span. All sites of a
    // window share one name, and num_haps includes the reference haplotype, also when an allele
    // was dropped.
    SVCalledCandidate r;
    r.bnds[0] = {tid, static_cast<uint32_t>(pos), true};
    r.bnds[1] = {tid, static_cast<uint32_t>(pos + h), false};
    r.svlen = 0;
    r.junction = true;
    r.name = nameBuf;
    r.num_haps = static_cast<int32_t>(haps.size());
    // The lists are moved out of the site, so this has to follow the debug output above that still
    // reads them.
    r.allele_haps = std::move(st.ah);
    r.allele_counts = std::move(counts);
    r.alts = std::move(st.alts);
    out.push_back(std::move(r));
  }
  return true;
}
