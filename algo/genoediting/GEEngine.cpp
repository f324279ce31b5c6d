// The gene-editing engine: the candidate pileup of each step, the active
// regions with their VCF records and the per-target metric pass.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "algo/genoediting/GEDetector.h"
#include "algo/genoediting/GEMetrics.h"
#include "base/exception.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

using namespace geneedit;

namespace {

using Variant = GeneEditEvaluator::Variant;
using CandidateInfo = GeneEditEvaluator::CandidateInfo;
using LocusCandidates = std::map<Variant, CandidateInfo>;

// The operations that place a read on the reference. Read::SNP covers whole aligned blocks, not
// single mismatches; execLoci compares their bases one by one.
constexpr int kAligned = Read::SNP | Read::INS | Read::DEL;

// The bases of an allele point into a read or the reference and have no terminator, so the length
// must bound the copy.
std::string alleleText(const Allele& a) { return a.isSymbolic() ? a.str() : std::string(a.bases, size_t(a.length)); }
std::string variantText(const Variant& v) { return alleleText(v.ref) + "->" + alleleText(v.alt); }

// The callers test debug first, so these checks run only when the option is nonzero.
[[noreturn]] void consistencyFailed(const std::string& name, const char* what) {
  throw RuntimeError(name + ": consistency check failed: " + what);
}

// Fragment bounds of a properly oriented pair: a forward read's fragment
// end, a reverse read's fragment start (0 and INT64_MAX when none).
void fragmentBounds(const Read& r, int64_t& fragStart, int64_t& fragEnd) {
  // The defaults impose no limit, so a read without a usable mate keeps its full span.
  fragStart = 0;
  fragEnd = INT64_MAX;
  const uint16_t f = r.flag;
  // Paired, both mates mapped, on opposite strands and with a nonzero insert size.
  const bool proper = (f & 1) && !(f & 4) && !(f & 8) && (((f >> 4) & 1) != ((f >> 5) & 1)) && r.isize != 0;
  if (!proper || r.mpos == 0xFFFFFFFFu) return;
  const int64_t t = r.isize;
  const int64_t mpos = r.mpos;
  if (!(f & 16)) {
    // Bases past the far end of the fragment are not part of it. A forward read at 1000 with
    // insert size 150 gets the end 1150, so aligned bases from 1150 on are ignored by the pileup.
    if (mpos + t >= int64_t(r.pos)) fragEnd = int64_t(r.pos) + (t < 0 ? -t : t);
  } else if (mpos + 1 < int64_t(r.end)) {
    // The fragment of a reverse read begins where its forward mate begins, so earlier bases are
    // left out.
    fragStart = mpos;
  }
}

}  // namespace

GeneEditEvaluator::Engine::Engine(const AlgoContext& c, GeneEditEvaluator* a)
    : VariantCallAlgo::Engine(c, a),
      ge(a),
      prm(&a->params),
      targets(&a->targetsByContig),
      nSamples(static_cast<int>(a->samples.size())),
      profile(50, 17, 1e-5) {
  // The margin must cover both the reach of long indels around a region (100 + 200 with the
  // defaults) and what the activity profile needs at the edges.
  margin = std::max(prm->margin0(), profile.margin());
}

GeneEditEvaluator::Engine::~Engine() = default;

// Falls back on the shard end when the contig or its length is not known.
Locus GeneEditEvaluator::Engine::contigLength() const {
  return ctx->contig && ctx->contig->length > 0 ? ctx->contig->length : ctx->shard.end;
}

// The map holds -1 for input samples that are neither treated nor mock, so these reads are dropped
// in the same way as reads without a valid sample.
int GeneEditEvaluator::Engine::sampleSlot(const Read& r) const {
  const int s = AnnotationContext::sampleOf(r);
  if (s < 0 || size_t(s) >= sampleToColumn->size()) return -1;
  return (*sampleToColumn)[size_t(s)];
}

// Keeps the order of the fetch, on which the early exit in execLoci depends. An empty range gives
// no reads.
void GeneEditEvaluator::Engine::fetchReads(Locus s, Locus e, std::vector<std::pair<const Read*, int>>& out) {
  out.clear();
  fetched.clear();
  if (s >= e) return;
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch");
    ResourceProfiler::Timer timer(counter);
    ctx->reads->fetch(s, e, prm->readFlagMask, fetched);
  }
  for (const Read* r : fetched) {
    const int slot = sampleSlot(*r);
    if (slot < 0 || r->mapq < prm->minMapQual) continue;
    out.emplace_back(r, slot);
  }
}

// Lays out nested windows. With margin 300 and shard 10000-20000 on a longer contig, loci are
// piled up over 9700-20300 and reference bases are held for 9400-20600. Each subtraction is tested
// first, so that positions near the contig start stop at 0.
void GeneEditEvaluator::Engine::init() {
  VariantCallAlgo::Engine::init();
  const Shard& shard = ctx->shard;
  const Locus len = contigLength();
  if (prm->debug && nSamples != static_cast<int>(columnToSample->size()))
    consistencyFailed(algo->name, "sample count");
  // The same arguments as in the constructor, where margin was taken from the profile; the two
  // places have to change together.
  profile = ActiveRegionProfile(50, 17, 1e-5);
  profile.reset(int(shard.start));
  widenedStart = shard.start > Locus(margin) ? shard.start - Locus(margin) : 0;
  widenedEnd = Locus(std::min<int64_t>(len, int64_t(shard.end) + margin));
  windowStart = widenedStart;
  refStart = widenedStart > Locus(margin) ? widenedStart - Locus(margin) : 0;
  refEnd = Locus(std::min<int64_t>(len, int64_t(widenedEnd) + margin));
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_ref");
    ResourceProfiler::Timer timer(counter);
    // Positions the reference does not deliver keep the value N.
    refBases.assign(refEnd - refStart, 'N');
    const int got = refEnd > refStart ? ctx->reference->getSequence(shard.contig, refStart, refEnd, refBases.data()) : 0;
    if (prm->debug && got != int(refEnd - refStart)) consistencyFailed(algo->name, "reference length");
    // Lower-case reference bases would otherwise look like mismatches in the pileup's byte
    // comparison.
    for (char& ch : refBases) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  candidates.clear();
  shardSummaries.clear();
  auto it = targets->find(shard.contig ? shard.contig : "");
  // Points into the map owned by the algorithm and is null when the contig has no targets.
  contigTargets = it == targets->end() ? nullptr : &it->second;
  const int m0 = prm->margin0();
  regionStart = windowStart > Locus(m0) ? windowStart - Locus(m0) : 0;
  regionEnd = refEnd;
}

// Piles up loci one margin behind the step, where reads on both sides can be at hand, then handles
// the regions that are complete and drops old candidates. With margin 300 the step 11000-12000
// covers the loci 10700-11700.
void GeneEditEvaluator::Engine::exec(Locus a, Locus b) {
  const Shard& shard = ctx->shard;
  if (prm->debug > 2)
    fprintf(stderr, "GeneEditEvaluator::Engine::exec start %s:%d-%d start=%d reads %d, peakmem=%d\n", shard.contig,
            int(a), int(b), int(windowStart), int(ctx->reads->size()), int(peak_rss() >> 20));
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("loci");
    ResourceProfiler::Timer timer(counter);
    const Locus M = Locus(margin);
    const Locus h = std::max(refStart, a > M ? a - M : 0);
    const Locus g = b > M ? b - M : 0;
    try {
      if (a == shard.start && widenedStart < h) execLoci(widenedStart, h);
      execLoci(h, g);
      // The last step also covers the loci that the margin held back, up to the widened end.
      if (b == shard.end && g < widenedEnd) execLoci(std::max(g, h), widenedEnd);
    } catch (const std::exception& e) {
      char text[256];
      snprintf(text, sizeof text, "Got exception when execLoci %s:%d-%d\n", shard.contig, int(a), int(b));
      fputs(text, stderr);
      // The range is added to the message, since the inner exception need not name a position.
      throw RuntimeError(std::string(text) + e.what());
    }
  }
  processActiveRegions(false);
  const int m0 = prm->margin0();
  // Candidates stay for one margin0 before the window start, because execRegionCalcMetric looks
  // that far to the left of a target.
  const Locus keep = windowStart > Locus(m0) ? windowStart - Locus(m0) : 0;
  candidates.erase(candidates.begin(), candidates.lower_bound(keep));
  regionStart = std::max(regionStart, keep);
  if (prm->debug > 9)
    fprintf(stderr, "GeneEditEvaluator::Engine::exec end %s:%d-%d start=%d\n", shard.contig, int(a), int(b),
            int(windowStart));
}

// The profile is closed first so that the last region can be popped, and the regions are handled
// before the base result is taken, since they still write records. The caller gets a new object,
// which merge later owns.
Algo::Result* GeneEditEvaluator::Engine::done() {
  profile.finish(ctx->shard.end);
  processActiveRegions(true);
  auto* res = new GeneEditEvaluator::Result;
  res->vc = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
  res->summaries = std::move(shardSummaries);
  shardSummaries.clear();
  candidates.clear();
  return res;
}

// ---------------------------------------------------------------- pileup

void GeneEditEvaluator::Engine::execLoci(Locus b, Locus c) {
  if (b >= c) return;
  const int L100 = prm->longIndel;
  // Reads up to one long indel outside the range are fetched too, but never from before
  // windowStart.
  const Locus s = std::max(b > Locus(L100) ? b - Locus(L100) : 0, windowStart);
  const Locus e = Locus(std::min<int64_t>(int64_t(c) + L100, widenedEnd));
  if (prm->debug > 9)
    fprintf(stderr, "GeneEditEvaluator::Engine::execLoci %d-%d ext %d-%d start %d\n", int(b), int(c), int(s), int(e),
            int(windowStart));
  if (prm->debug && s < windowStart) consistencyFailed(algo->name, "fetch window start");
  std::vector<std::pair<const Read*, int>> reads;
  fetchReads(s, std::max(e, c), reads);
  const size_t n = c - b;
  // Two counters for each locus, interleaved: 2 * (l - b) is treated and the next one mock.
  depth.assign(2 * n, 0);
  CandidateMap local;
  const int debug = prm->debug;
  // Adds one read to a candidate and leaves the depth to the caller. altCnt counts reads, so two
  // mates count twice there, while their common hash becomes one entry once the set is normalized.
  // When the candidate exists its key stays the first read's, along with the bases that key points
  // to.
  auto addRead = [&](Locus at, const Variant& v, const Read* r, int smp) {
    CandidateInfo& ci = local[at][v];
    ci.readHashes[size_t(smp)].push_back(readHashKey(r->name));
    ci.reads.push_back(r);
    ++ci.altCnt[size_t(smp)];
    if (debug > 9)
      fprintf(stderr, "Loc %d %s add read support %s/%d\n", int(at), variantText(v).c_str(), r->name,
              (r->flag & 0x80) ? 1 : 0);
  };
  // Cut to the range of this call, so callers may pass spans that reach beyond it.
  auto addDepth = [&](int64_t from, int64_t to, int smp) {
    from = std::max<int64_t>(from, b);
    to = std::min<int64_t>(to, c);
    for (int64_t l = from; l < to; ++l) ++depth[2 * size_t(l - b) + size_t(smp)];
  };
  // The alt of a deletion: length zero, but still with a valid pointer.
  const Allele empty(refPtr(b), 0);

  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("loci_snp_indel");
    ResourceProfiler::Timer timer(counter);
    for (const auto& [r, smp] : reads) {
      // Reads come in order of start position, so none of the later ones can reach the range
      // either.
      if (r->pos >= c) break;
      int64_t fs, fe;
      fragmentBounds(*r, fs, fe);
      // The walk starts no earlier than b, but its end is not cut at c, so that an indel anchored
      // before c is still seen beyond it.
      const Locus ws = Locus(std::max<int64_t>(std::max<int64_t>(b, r->pos), fs));
      const Locus we = Locus(std::min<int64_t>(r->end, fe));
      // Trimming to the fragment can leave nothing of a read.
      if (ws >= we) continue;
      const uint8_t* bs = r->getBases();
      const uint8_t* qs = r->getQuals();
      Read::Alignment al;
      r->beginAlignment(al, ws, we, kAligned);
      bool stop = false;
      while (!stop && r->nextAlignment(al)) {
        if (al.type == Read::SNP) {
          const Locus to = std::min(al.eloc, c);
          for (Locus l = al.sloc; l < to; ++l) {
            const int off = al.soff + int(l - al.sloc);
            if (off < 0 || off >= r->len) break;
            // A low-quality base counts neither for the depth nor for an alt.
            if (qs[off] < prm->minBaseQual) continue;
            ++depth[2 * size_t(l - b) + size_t(smp)];
            if (l < refStart || l >= refEnd) continue;
            // Adjacent mismatches become separate one-base candidates. Both alleles point at
            // existing bases and nothing is copied here.
            if (char(bs[off]) != refAt(l))
              addRead(l, Variant{Allele(refPtr(l), 1), Allele(reinterpret_cast<const char*>(bs + off), 1)}, r, smp);
          }
          continue;
        }
        if (al.lcut > 0) continue;  // begins before the walk window: its anchor is not here
        // An indel is filed under the base before it: deleted bases 105-107 belong to locus 104.
        // The call whose range holds that locus records the candidate, so an event on the border
        // of two ranges is not recorded twice.
        const int64_t anchor = int64_t(al.sloc) - 1;
        if (anchor < int64_t(b)) continue;
        if (anchor >= int64_t(c)) break;
        if (al.type == Read::INS) {
          addDepth(anchor, anchor + 1, smp);
          const int len = al.eoff - al.soff;
          if (len <= 0 || al.sloc > refEnd) continue;
          addRead(Locus(anchor), Variant{Allele(refPtr(al.sloc), 0), Allele(reinterpret_cast<const char*>(bs + al.soff), len)},
                  r, smp);
        } else if (al.type == Read::DEL) {
          // The visible part of the deletion plus what the end of the walk cut off, which gives
          // the full length.
          const int64_t D = int64_t(al.eloc - al.sloc) + al.rcut;
          addDepth(anchor, int64_t(al.eloc), smp);
          // A deletion of up to 100 bases keeps its exact ref bases. A longer one, say of 150, is
          // recorded as one ref base with <NON_REF>, so its length is not kept.
          if (D <= L100) {
            // The ref allele points into the reference window and must end inside it.
            if (int64_t(al.sloc) + D > int64_t(refEnd)) continue;
            addRead(Locus(anchor), Variant{Allele(refPtr(al.sloc), int32_t(D)), empty}, r, smp);
          } else {
            if (al.sloc >= refEnd) continue;
            addRead(Locus(anchor), Variant{Allele(refPtr(al.sloc), 1), Allele::NON_REF}, r, smp);
          }
        }
      }
    }
  }

  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("loci_scl");
    ResourceProfiler::Timer timer(counter);
    // Runs after the first pass because a clip can only be matched to candidates that are already
    // known. In this way a read that ends inside an indel supports that indel instead of adding a
    // candidate of its own.
    for (const auto& [r, smp] : reads) {
      int64_t fs, fe;
      fragmentBounds(*r, fs, fe);
      const uint8_t* bs = r->getBases();
      int64_t refCur = r->pos;
      int offCur = 0;
      for (int i = 0; i < r->ncigar; ++i) {
        const uint32_t op = bam_cigar_op(r->cigar[i]);
        const int len = int(bam_cigar_oplen(r->cigar[i]));
        const int type = bam_cigar_type(op);
        if (op != BAM_CSOFT_CLIP) {
          // Bit 1 of the type means that the operation consumes read bases, bit 2 that it consumes
          // reference positions.
          if (type & 1) offCur += len;
          if (type & 2) refCur += len;
          continue;
        }
        const int prev = i > 0 ? Read::opType(bam_cigar_op(r->cigar[i - 1])) : 0;
        const int next = i + 1 < r->ncigar ? Read::opType(bam_cigar_op(r->cigar[i + 1])) : 0;
        // A clip after an aligned operation is trailing; otherwise it must stand directly before
        // one. In 5H10S90M the clip follows a hard clip and precedes the aligned block, so it is a
        // leading clip.
        const bool trailing = (prev & kAligned) != 0;
        if (!trailing && !(next & kAligned)) break;
        const int soff = offCur;
        offCur += len;
        const int64_t sloc = refCur;
        // The locus before the clip. For a read at 200 with 10S90M this is 199, and with 90M10S it
        // is 289, the last aligned base.
        const int64_t j = sloc - 1;
        // A leading clip left of the range does not end the walk, because the trailing clip of the
        // same read may still fall inside. Positions only grow, so one past the range does end it.
        if (j < int64_t(b)) continue;
        if (j >= int64_t(c)) break;
        const int L = len;
        if (L < prm->minSoftClip) continue;
        // A clip counts only when the fragment goes on beyond the aligned part on that side;
        // otherwise the clipped bases lie outside the fragment.
        if (trailing ? !(int64_t(r->end) < fe) : !(fs < int64_t(r->pos))) continue;
        if (j < int64_t(refStart) || j >= int64_t(refEnd)) continue;
        const char* clip = reinterpret_cast<const char*>(bs + soff);
        bool matched = false;
        auto here = local.find(Locus(j));
        if (trailing) {
          // Two ways to explain a trailing clip, tried for each candidate at the locus, and the
          // first match wins. Either the clip is the beginning of the alt, or it equals the
          // reference right after the deleted bases: for deleted bases 100-102 a clip of three is
          // compared with 103-105.
          if (here != local.end())
            for (auto& [v, ci] : here->second) {
              if (v.alt.length >= L && memcmp(v.alt.bases, clip, size_t(L)) == 0) {
                addDepth(j, j + 1, smp);
                // The key exists already, so this call inserts nothing and does not disturb the
                // loop over the map.
                addRead(Locus(j), v, r, smp);
                matched = true;
                break;
              }
              const int D = v.ref.length;
              const int64_t refPos = int64_t(v.ref.bases - refBases.data()) + refStart;
              // Both bounds keep the comparison behind the deletion inside the reference window.
              if (D > 0 && sloc + L + D <= int64_t(refEnd) && refPos + D + L <= int64_t(refEnd) &&
                  memcmp(v.ref.bases + D, clip, size_t(L)) == 0) {
                addDepth(j, sloc + L + D, smp);
                addRead(Locus(j), v, r, smp);
                matched = true;
                break;
              }
            }
        } else {
          if (here != local.end())
            for (auto& [v, ci] : here->second)
              if (v.alt.length >= L && memcmp(v.alt.bases + (v.alt.length - L), clip, size_t(L)) == 0) {
                addDepth(j, j + 1, smp);
                addRead(Locus(j), v, r, smp);
                matched = true;
                break;
              }
          if (!matched) {
            // A deletion that ends where the read starts has its anchor further left, by at most
            // longIndel; candidates before b are not in the local map.
            const int64_t k0 = std::max<int64_t>({0, j - prm->longIndel, int64_t(b)});
            for (auto it = local.lower_bound(Locus(k0)); !matched && it != local.end() && int64_t(it->first) <= j;
                 ++it) {
              const int64_t k = it->first;
              for (auto& [v, ci] : it->second) {
                const int64_t D = v.ref.length;
                // Wants a pure deletion whose end meets the first aligned base, and room for the
                // clip in front of it. With sloc 200, anchor 189 and ten deleted bases, 190 + 10 =
                // 200 fits, and a clip of five is compared with the reference at 185-189.
                if (v.alt.length != 0 || D <= 0 || k + 1 + D != sloc || k + 1 < int64_t(L) + int64_t(refStart)) continue;
                if (memcmp(refPtr(Locus(k + 1 - L)), clip, size_t(L)) != 0) continue;
                addDepth(k + 1 - L, k + 1, smp);
                // The read is filed at the anchor k of the deletion, not at j, and its depth goes
                // to the bases before the deletion.
                addRead(Locus(k), v, r, smp);
                matched = true;
                break;
              }
            }
          }
        }
        // A clip that no candidate explains is kept as <NON_REF>, so the unknown event still shows
        // up in the tables.
        if (!matched) {
          addDepth(j, j + 1, smp);
          addRead(Locus(j), Variant{Allele(refPtr(Locus(j)), 1), Allele::NON_REF}, r, smp);
        }
      }
    }
  }

  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("loci_filter");
    ResourceProfiler::Timer timer(counter);
    for (auto& [l, cands] : local) {
      // Guards the index into depth, which has slots only for this range.
      if (l < b || l >= c) continue;
      for (auto& [v, ci] : cands) {
        // From here on the hash sets are sorted and unique, as setMinus in the metric pass
        // requires.
        for (auto& h : ci.readHashes) normalizeSet(h);
        ci.depth[0] = depth[2 * size_t(l - b)];
        ci.depth[1] = depth[2 * size_t(l - b) + 1];
        if (debug && (ci.depth[0] < ci.altCnt[0] || ci.depth[1] < ci.altCnt[1]))
          consistencyFailed(algo->name, "depth >= alt count");
        filterCandidate(*prm, nSamples, ci);
      }
    }
  }

  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("loci_active");
    ResourceProfiler::Timer timer(counter);
    activity.assign(n, 0.0);
    for (auto& [l, cands] : local) {
      if (l < b || l >= c) continue;
      double value = 0;
      // Without a mock sample there is no p-value to grade by, so one unfiltered candidate makes
      // the locus fully active.
      if (nSamples < 2) {
        for (auto& [v, ci] : cands) {
          if (debug >= 2) {
            fprintf(stderr, "%d %s depth %d,%d alt_cnt %d,%d pv %f", int(l), variantText(v).c_str(), ci.depth[0],
                    ci.depth[1], ci.altCnt[0], ci.altCnt[1], ci.pv);
            if (ci.filter) fprintf(stderr, " filtered by %d\n", int(ci.filter));
            else fprintf(stderr, " update min_pv to %f\n", 0.0);
          }
          if (ci.filter == 0) {
            value = 1;
            break;
          }
        }
      } else {
        // The best p-value of the unfiltered candidates sets the activity: 0.01 gives 0.99. When
        // all are filtered the start value 1 remains and the activity is 0.
        double minPV = 1;
        for (auto& [v, ci] : cands) {
          if (ci.filter == 0) minPV = std::min(minPV, ci.pv);
          if (debug >= 2) {
            fprintf(stderr, "%d %s depth %d,%d alt_cnt %d,%d pv %f", int(l), variantText(v).c_str(), ci.depth[0],
                    ci.depth[1], ci.altCnt[0], ci.altCnt[1], ci.pv);
            if (ci.filter) fprintf(stderr, " filtered by %d\n", int(ci.filter));
            else fprintf(stderr, " update min_pv to %f\n", minPV);
          }
        }
        value = 1 - minPV;
      }
      if (debug >= 2) fprintf(stderr, "Set active loc %d %f by variant\n", int(l) + 1, value);
      activity[l - b] = value;
    }
    if (contigTargets)
      for (const IntervalListEntry& t : *contigTargets) {
        // The end is exclusive, so a target ending at b has no locus here. The break below relies
        // on the targets being sorted by start.
        if (t.end <= b) continue;
        if (t.start >= c) break;
        for (Locus l = std::max(t.start, b); l < std::min(t.end, c); ++l) {
          // Target loci get full activity whatever the candidates say, so that targets without any
          // edit are evaluated too.
          activity[l - b] = 1;
          if (debug >= 2) fprintf(stderr, "Set active loc %d %f by target\n", int(l) + 1, 1.0);
        }
      }
    profile.addRange(b, c, activity.data());
  }

  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("loci_purge");
    ResourceProfiler::Timer timer(counter);
    for (auto& node : local) {
      if (node.first < b || node.first >= c) continue;
      // Moves the candidates of a whole locus. emplace would leave an existing entry untouched, so
      // it matters that consecutive calls cover separate ranges.
      candidates.emplace(node.first, std::move(node.second));
    }
  }
}

// ---------------------------------------------------------------- regions

void GeneEditEvaluator::Engine::processActiveRegions(bool /*final*/) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("region");
  ResourceProfiler::Timer timer(counter);
  const Shard& shard = ctx->shard;
  unsigned rs = 0, re = 0;
  const int debug = prm->debug;
  auto interval = [&](Locus s, Locus e) {
    Interval iv;
    iv.contig = shard.contig;
    iv.start = s;
    iv.end = e;
    return iv.toString();
  };
  while (profile.popRegion(&rs, &re, 50, 200)) {
    // The region within the shard, in pieces of at most 200 loci.
    Locus lo = std::max<Locus>(rs, shard.start), hi = std::min<Locus>(re, shard.end);
    // When the shard belongs to a source interval, the region is cut to that as well, so the
    // margins around it yield no records.
    if (shard.source) {
      lo = std::max(lo, shard.source->start);
      hi = std::min(hi, shard.source->end);
    }
    for (Locus ps = lo; ps < hi;) {
      // A region of 450 loci from 1000 is handled as 1000-1200, 1200-1400 and 1400-1450.
      const Locus pe = std::min<Locus>(hi, ps + 200);
      // Not constant, because the target loop replaces it and the handler below then names the
      // target that failed.
      std::string where = interval(ps, pe);
      try {
        const auto t0 = std::chrono::steady_clock::now();
        if (debug >= 2)
          fprintf(stderr, "GeneEditEvaluator::Engine::execRegion %s %s %c start=%d, peakmem=%d\n", where.c_str(), "",
                  ' ', int(windowStart), int(peak_rss() >> 20));
        execRegionSaveVariants(ps, pe);
        if (debug >= 2)
          fprintf(stderr, "GeneEditEvaluator::Engine::execRegion end, elapsed %.1fs\n",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (contigTargets)
          for (const IntervalListEntry& t : *contigTargets) {
            if (t.start >= pe) break;
            // A target belongs to the piece that holds its start. One that spans several pieces is
            // therefore evaluated once, over its full length.
            if (t.end <= ps || t.start < ps) continue;
            where = interval(t.start, t.end);
            const auto t1 = std::chrono::steady_clock::now();
            if (debug >= 2)
              fprintf(stderr, "GeneEditEvaluator::Engine::execRegion %s %s %c start=%d, peakmem=%d\n", where.c_str(),
                      t.name.c_str(), 'f', int(windowStart), int(peak_rss() >> 20));
            IntervalListEntry region = t;
            // The metric pass expects an end one past the listed one; the listed entry itself
            // stays unchanged, as this is a copy.
            region.end = t.end + 1;
            execRegionCalcMetric(region);
            if (debug >= 2)
              fprintf(stderr, "GeneEditEvaluator::Engine::execRegion end, elapsed %.1fs\n",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
          }
      } catch (const std::exception& e) {
        const std::string text = "Got exception for region " + where + "\n";
        fputs(text.c_str(), stderr);
        throw RuntimeError(text + e.what());
      }
      ps = pe;
    }
  }
  const int m0 = prm->margin0();
  const Locus E = re;
  const Locus next = E > Locus(m0) ? E - Locus(m0) : 0;
  // Only ever moves forward, and stays margin0 behind the region end that was left in re.
  windowStart = std::max(windowStart, next);
}

// Writes one record for each locus that has candidates to report. The reads are fetched once for
// the whole piece and numbered as rows; each record then refers to rows by index, which lets the
// annotator count without looking up names again.
void GeneEditEvaluator::Engine::execRegionSaveVariants(Locus ps, Locus pe) {
  const Shard& shard = ctx->shard;
  const int m0 = prm->margin0();
  std::vector<std::pair<const Read*, int>> rows;
  fetchReads(ps > Locus(m0) ? ps - Locus(m0) : 0, Locus(std::min<int64_t>(int64_t(pe) + m0, refEnd)), rows);
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("saveVariants");
  ResourceProfiler::Timer timer(counter);
  // The candidates hold read pointers from the pileup, so a lookup succeeds only while the fetch
  // returns the same read objects.
  std::unordered_map<const Read*, uint32_t> rowOf;
  rowOf.reserve(rows.size());
  rowKeys.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    rowOf.emplace(rows[i].first, uint32_t(i));
    rowKeys[i] = readHashKey(rows[i].first->name);
  }
  ReadHashSet distinct = rowKeys;
  normalizeSet(distinct);
  rowIds.resize(rows.size());
  // Replaces each hash by its rank among the distinct ones, so that rows with hashes X, Y, X get
  // two different ids and a flat array can serve as the set of seen hashes.
  for (size_t i = 0; i < rows.size(); ++i)
    rowIds[i] = uint32_t(std::lower_bound(distinct.begin(), distinct.end(), rowKeys[i]) - distinct.begin());
  // Zero means not seen; the token is raised before its first use, so 0 never stands for a record.
  seenIds.assign(size_t(std::max(nSamples, 1)) * distinct.size(), 0);
  altMark.assign(rows.size(), 0);
  uint32_t token = 0;
  // Any debug level also writes the candidates that failed the filters.
  const bool all = prm->debug != 0;
  std::vector<const std::pair<const Variant, CandidateInfo>*> written;
  std::vector<Allele> alts;
  const Locus from = std::max(ps, shard.start), to = std::min(pe, shard.end);
  for (auto it = candidates.lower_bound(from); it != candidates.end() && it->first < to; ++it) {
    const Locus m = it->first;
    written.clear();
    for (const auto& node : it->second)
      if (all || node.second.filter == 0 || node.second.filter == 32) written.push_back(&node);
    if (written.empty()) continue;
    // The length of the record's REF, long enough for every written candidate. A pure deletion
    // needs one more for the base before it: three deleted bases give 4, a lone insertion 1.
    int nlen = 1;
    for (const auto* w : written) {
      const Variant& v = w->first;
      nlen = std::max(nlen, v.ref.length + (v.alt.length == 0 ? 1 : 0));
    }
    const Locus mn = m + Locus(nlen);
    if (mn > refEnd) {
      if (prm->debug) consistencyFailed(algo->name, "record length within the reference window");
      continue;
    }
    // Padded alleles, built in one buffer.
    alleleBuffer.clear();
    // Offsets instead of pointers, since the buffer may move while it grows; they become alleles
    // once it is complete.
    std::vector<std::pair<size_t, int>> spans;
    for (const auto* w : written) {
      const Variant& v = w->first;
      const size_t at = alleleBuffer.size();
      const int D = v.ref.length;
      if (v.isNonRef()) {
        // Marks an allele that has no bases in the buffer.
        spans.emplace_back(SIZE_MAX, 0);
        continue;
      }
      if (v.ref.length == 0) {
        // Every alt is extended to the end of the common REF. With REF ACGT, an insertion of TT
        // after the A becomes ATTCGT.
        alleleBuffer += refAt(m);
        alleleBuffer.append(v.alt.bases, size_t(v.alt.length));
        alleleBuffer.append(refPtr(m + 1), mn - (m + 1));
      } else if (v.alt.length == 0) {
        // With REF ACGT, deleting CGT leaves A, and deleting only C leaves AGT.
        alleleBuffer += refAt(m);
        if (m + 1 + Locus(D) < mn) alleleBuffer.append(refPtr(m + 1 + Locus(D)), mn - (m + 1 + Locus(D)));
      } else if (D < nlen) {
        // A substitution replaces the first bases and keeps the rest: G for A in ACGT gives GCGT.
        alleleBuffer.append(v.alt.bases, size_t(v.alt.length));
        alleleBuffer.append(refPtr(m + Locus(D)), mn - (m + Locus(D)));
      } else {
        alleleBuffer.append(v.alt.bases, size_t(v.alt.length));
      }
      spans.emplace_back(at, int(alleleBuffer.size() - at));
    }
    alts.clear();
    for (const auto& [at, len] : spans)
      alts.push_back(at == SIZE_MAX ? Allele::NON_REF : Allele(alleleBuffer.data() + at, len));
    const Allele refAllele(refPtr(m), nlen);
    // A new value for each record makes all marks of earlier records stale without clearing the
    // arrays.
    ++token;
    altRows.resize(written.size());
    for (size_t k = 0; k < written.size(); ++k) {
      altRows[k].clear();
      for (const Read* r : written[k]->second.reads) {
        auto f = rowOf.find(r);
        if (f == rowOf.end()) continue;  // no longer fetched
        altRows[k].push_back(f->second);
        // One mark for each row is enough, because the REF count only asks whether the row
        // supports any ALT.
        altMark[f->second] = token;
      }
    }
    // Holds pointers to locals and engine scratch that the next record overwrites, so it must not
    // outlive this pass of the loop.
    GEAnnotationContext actx;
    actx.rows = &rows;
    actx.keys = &rowKeys;
    actx.ids = &rowIds;
    actx.idCount = distinct.size();
    actx.altRows = &altRows;
    actx.altMark = &altMark;
    actx.token = token;
    actx.seen = &seenIds;
    actx.contig = shard.contig;
    actx.pos = int(m);
    actx.ref = &refAllele;
    actx.alts = &alts;
    actx.qual = std::numeric_limits<double>::quiet_NaN();
    actx.refStart = refStart;
    actx.refEnd = refEnd;
    actx.refBases = &refBases;
    actx.samples = samples;
    actx.columnToSample = columnToSample;
    actx.sampleToColumn = sampleToColumn;
    actx.variantKinds = Allele::variantType(refAllele, alts);
    actx.header = header;
    record.clear();
    actx.fillSite(record);
    record.qual = std::numeric_limits<double>::quiet_NaN();
    for (const Annotator* an : *annotators) an->annotate(record, actx);
    // One value for each ALT in the order of alts, which was built from the same list.
    for (const auto* w : written) record.setInfo("PV", "%.3f", w->second.pv);
    writeRecord(record);
    record.clear();
  }
}

// ---------------------------------------------------------------- metric pass

void GeneEditEvaluator::Engine::execRegionCalcMetric(const IntervalListEntry& region) {
  const Locus start = region.start, end1 = region.end;
  std::vector<std::pair<const Read*, int>> rows;
  fetchReads(start, end1, rows);
  std::list<Read*> list;
  for (const auto& [r, s] : rows) list.push_back(const_cast<Read*>(r));
  std::vector<ReadClip> clips;
  getReadClips(start, end1, uint8_t(std::clamp(prm->minBaseQual, 0, 255)), list, clips, prm->readWindowFlags);
  EditedSets regionReads;
  for (const ReadClip& cl : clips) {
    const Read* r = cl.read;
    // Both spans are half-open, so a read that only touches the target is left out.
    if (!(r->pos < end1 && r->end > start)) continue;
    const int s = sampleSlot(*r);
    if (s < 0 || s > 1) continue;
    regionReads[size_t(s)].push_back(readHashKey(r->name));
  }
  // Needed before setMinus; it also makes two mates one entry.
  for (auto& set : regionReads) normalizeSet(set);
  if (prm->debug >= 2) {
    Interval iv;
    iv.contig = ctx->shard.contig;
    iv.start = start;
    iv.end = end1;
    fprintf(stderr, "execRegion_calcMetric %s sample_inregion_rnamehash(%d,%d)\n", iv.toString().c_str(),
            int(regionReads[0].size()), int(regionReads[1].size()));
  }
  GERegionSummary summary;
  summary.target = region;
  MetricContext mc{&region, &ge->prefix, &algo->name, prm, ctx->shard.contig, nSamples};
  std::vector<std::unique_ptr<GERegionMetric>> metrics;
  if (!prm->omitTargetMetrics) {
    metrics.push_back(std::make_unique<GERegionMetric_Mutations>(mc));
    metrics.push_back(std::make_unique<GERegionMetric_IndelSize>(mc));
    std::string bases;
    // The string always has the length of the target, and positions past the contig end stay N: a
    // target of 21 loci with 5 beyond the end gets 16 reference bases and 5 N.
    if (end1 > start) {
      bases.assign(end1 - start, 'N');
      const Locus len = contigLength();
      const Locus stop = std::min(end1, len);
      if (stop > start) {
        // Uses the bases at hand when the window covers the whole target; a long target can run
        // past it and is then read from the reference.
        if (start >= refStart && stop <= refEnd) {
          bases.replace(0, stop - start, refBases, start - refStart, stop - start);
        } else {
          std::string tmp(stop - start, 'N');
          ctx->reference->getSequence(ctx->shard.contig, start, stop, tmp.data());
          bases.replace(0, stop - start, tmp);
        }
      }
    }
    metrics.push_back(std::make_unique<GERegionMetric_Nucleotide>(mc, &regionReads, bases));
  }
  // Created even when the target tables are omitted, because it receives the counters of the
  // summary line.
  metrics.push_back(std::make_unique<GERegionMetric_MutationFreq>(mc, &regionReads, &summary.counts));

  const int m0 = prm->margin0();
  // A deletion anchored left of the target can still reach into it.
  const Locus first = start >= Locus(m0) ? start - Locus(m0) : 0;
  EditedSets edited;
  for (auto it = candidates.lower_bound(first); it != candidates.end() && it->first <= end1; ++it) {
    const Locus e = it->first;
    for (auto& [v, ci] : it->second) {
      // The span that a candidate changes, without its anchor. A substitution at 500 gives
      // 500-501; with anchor 499 a three-base deletion gives 500-503, and an insertion or
      // <NON_REF> gives 500-501.
      if (v.isNonRef()) {
        ci.adjStart = e + 1;
        ci.adjEnd = e + 2;
      } else {
        ci.adjStart = v.alt.length == v.ref.length ? e : e + 1;
        ci.adjEnd = ci.adjStart + Locus(v.ref.length > 0 ? v.ref.length : 1);
      }
      if (!(ci.adjStart < end1 && start < ci.adjEnd)) continue;
      // Drops candidates that failed only on depth, fraction or alt count. Those with a bit from
      // the comparison with the mock (8, 16 or 64) go on to the metrics: a filter of 17 passes, a
      // filter of 5 does not.
      if ((ci.filter & ~32u) && !(ci.filter & (8u | 16u | 64u))) continue;
      const int vflag = (ci.filter == 0 || ci.filter == 32) ? 2 : 0;
      // The same limits of 0.15 and 0.85 that filterCandidate uses for the mock fraction.
      const bool mockPresent = ci.altCnt[1] > 0.15 * ci.depth[1];
      const bool mockHigh = mockPresent && ci.altCnt[1] > 0.85 * ci.depth[1];
      if (prm->debug > 9)
        fprintf(stderr, "V %d-%d %s (%d,%d) filter %d v_flag %d\n", int(e), int(ci.adjEnd), variantText(v).c_str(),
                mockHigh ? 1 : 0, mockPresent ? 1 : 0, int(ci.filter), vflag);
      const double tAF = double(ci.altCnt[0]) / (ci.depth[0] == 0 ? 1 : ci.depth[0]);
      const double mAF = double(ci.altCnt[1]) / (ci.depth[1] == 0 ? 1 : ci.depth[1]);
      // Only the metrics of edits (filter 0 or 32) read the edited sets.
      if (vflag == 0) {
        edited[0].clear();
        edited[1].clear();
      } else if (!mockHigh && mAF < tAF) {
        // The alt is more frequent in the treated sample, so the reads that carry it are the
        // edited ones.
        edited = ci.readHashes;
      } else {
        // Here the alt is the usual state of the mock or no more frequent in the treated sample,
        // so the edited reads are those in the target that lack it. With the alt in 95 of 100 mock
        // and 40 of 100 treated reads, the 60 treated reads without it count as edited.
        for (size_t s = 0; s < 2; ++s) edited[s] = setMinus(regionReads[s], ci.readHashes[s]);
      }
      for (auto& mtr : metrics) mtr->processVariant(e, v, ci, edited);
    }
  }
  // The metrics were given pointers to summary and regionReads, so they finish and are destroyed
  // before summary is moved away below.
  for (auto& mtr : metrics) mtr->done();
  metrics.clear();
  shardSummaries.push_back(std::move(summary));
}
