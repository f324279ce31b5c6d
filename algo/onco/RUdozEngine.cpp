/*
 * Drives the calling of a shard, window by window, in three passes that each leave fewer loci.
 * exec loads reads, reference and known sites, counts bases to find loci with enough alternate
 * fraction, sums a tumor LOD for those, then builds full pileups of the rest for callSites. The
 * passes share per-locus arrays indexed from wStart: a nonzero skip entry rules a locus out, and
 * sorted candidate lists with prefix sums let reads jump to the loci that matter. init opens the
 * temporary outputs before the first exec, and done closes them and hands over the result.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "algo/onco/RUdozEngine.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

namespace {

// Reference bases loaded on each side of the window. Reads reach over the window's edges, and
// isNoisyRead compares those parts too; the context printed by writeCallStats also looks three
// bases beyond a locus.
constexpr Locus kRefPad = 350;

ResourceProfiler::Counter* counter(const char* name) { return ResourceProfiler::counter(name); }

// Tells whether the CIGAR holds an insertion or deletion. Callers use it to spare gapless reads an
// extra alignment walk or the marking of bases near gaps.
bool hasIndel(const Read* r) {
  for (int i = 0; i < r->ncigar; ++i) {
    uint32_t op = bam_cigar_op(r->cigar[i]);
    if (op == BAM_CINS || op == BAM_CDEL) return true;
  }
  return false;
}

}  // namespace

// Builds the engine's own caches and writer from those of the algorithm. init and exec move them
// to this engine's contig and window, so they can't be shared objects.
RUdoz::Engine::Engine(const AlgoContext& c, RUdoz* algo) : Algo::Engine(c, algo), a(algo) {
  if (a->dbsnpCache) dbsnpCache.reset(new VCFCache(*a->dbsnpCache));
  for (auto& p : a->cosmicCaches) cosmicCaches.emplace_back(new VCFCache(*p));
  for (auto& p : a->ponCaches) ponCaches.emplace_back(new VCFCache(*p));
  if (a->writer) writer.reset(a->writer->clone());
}

// Closes what is still open when done wasn't reached or threw. done clears each entry before
// closing it, so no file is closed twice.
RUdoz::Engine::~Engine() {
  for (int i = 0; i < kSlots; ++i)
    if (files[i]) fclose(files[i]);
}

// A read without a read group, or from another sample than the tumor's, isn't tumor and is
// therefore counted as normal throughout this engine.
bool RUdoz::Engine::isTumor(const Read* r) const { return r->rg && r->rg->sampleIndex == a->tumorIndex; }

// Prepares the engine for a new shard. It may run again on the same engine, so it first closes and
// clears whatever the previous shard left behind.
void RUdoz::Engine::init() {
  Algo::Engine::init();
  if (ctx->contig && regionEnd > ctx->contig->length) regionEnd = ctx->contig->length;
  // Keeps the shard's end after clipping it to the contig. exec cuts each window to it.
  shardEnd = regionEnd;
  const char* c = ctx->shard.contig ? ctx->shard.contig : "";
  if (dbsnpCache) dbsnpCache->setContig(c);
  for (auto& p : cosmicCaches) p->setContig(c);
  for (auto& p : ponCaches) p->setContig(c);
  for (int i = 0; i < kSlots; ++i) {
    if (files[i]) fclose(files[i]);
    files[i] = nullptr;
    temps[i].clear();
    // A slot without a path keeps a null file and an empty name. Later code tests exactly these to
    // see whether an output was requested.
    if (a->paths[i].empty()) continue;
    // The VCF goes through the writer, so its entry in files stays null and its temp name alone
    // marks it as active.
    if (i == kVcf) {
      if (!writer) continue;
      const std::string& out = a->paths[i];
      auto ends = [&](const char* s) {
        size_t n = strlen(s);
        return out.size() >= n && out.compare(out.size() - n, n, s) == 0;
      };
      // The part keeps the output's suffix, so it is written the same way.
      const int keep = ends(".vcf.gz") ? 7 : ends(".vcf") ? 4 : 0;
      temps[i] = tempfile(out == "-" ? std::string("stdout.vcf") : out, out == "-" ? 4 : keep);
      writer->open(temps[i].c_str());
      writer->beginContig(c);
      continue;
    }
    temps[i] = tempfile(a->paths[i], 0);
    files[i] = fopen(temps[i].c_str(), "w");
    if (!files[i]) {
      perror(temps[i].c_str());
      throw RuntimeError(a->name + ": failed to open temp file");
    }
  }
  // The coverage state is reset per shard, not per window, so a run of adjacent loci continues
  // across windows without a new header.
  noCoverage = true;
  contig = c;
  cursorContig = c;
  firstLocus = nextLocus = 0;
}

// Ends the shard: copies the ShardOutput part of the engine into a new result, closes the outputs
// and passes ownership of the result to the caller. The unique_ptr frees it if closing a file
// throws.
Algo::Result* RUdoz::Engine::done() {
  std::unique_ptr<RUdoz::Result> r(new RUdoz::Result);
  static_cast<RUdoz::ShardOutput&>(*r) = *this;
  if (writer && !temps[kVcf].empty()) {
    writer->endContig(r.get());
    writer->close();
  }
  for (int i = 0; i < kSlots; ++i) {
    if (!files[i]) continue;
    FILE* f = files[i];
    files[i] = nullptr;
    // The error flag must be read before fclose, after which the handle is gone. fclose is checked
    // too, because buffered data may fail to reach the disk only then.
    bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad) {
      perror(temps[i].c_str());
      throw RuntimeError(a->name + ": failed to close tmp file");
    }
  }
  return r.release();
}

// Limits a read to its own fragment when the fragment is short, so bases read past the far end
// don't count. It applies to paired reads with both mates mapped on opposite strands. Example: a
// forward read spanning 1000 to 1100 with insert size 80 and mate at 980 ends at 1080; its reverse
// mate, spanning 980 to 1080, starts at 1000.
void RUdoz::Engine::clipToFragment(const Read* r, Locus& s, Locus& e) const {
  s = r->pos;
  e = r->end;
  const uint16_t f = r->flag;
  if (!(f & 0x1) || (f & 0x4) || (f & 0x8)) return;
  if (((f & 0x10) != 0) == ((f & 0x20) != 0)) return;
  const int32_t t = r->isize;
  // Zero means that no insert size is known. The upper limit tests the signed value, so negative
  // sizes pass whatever their length, and the position checks below decide.
  if (t == 0 || t > 100) return;
  // Widened before negating, since the smallest 32-bit value has no positive counterpart in 32
  // bits.
  const int64_t at = t < 0 ? -static_cast<int64_t>(t) : t;
  if (!(f & 0x10)) {
    if (static_cast<int64_t>(r->mpos) + t >= static_cast<int64_t>(r->pos))
      e = static_cast<Locus>(std::min<int64_t>(e, static_cast<int64_t>(r->pos) + at));
  } else {
    if (static_cast<int64_t>(r->mpos) + 1 < static_cast<int64_t>(r->end)) s = std::max<Locus>(s, r->mpos);
  }
}

// Cuts the clipped read to the window. True means that at least one locus is left; callers must
// check it before using s - wStart as an index, because s and e are written either way.
bool RUdoz::Engine::windowSpan(const Read* r, Locus& s, Locus& e) const {
  clipToFragment(r, s, e);
  s = std::max(s, wStart);
  e = std::min(e, wEnd);
  return s < e;
}

// Positions outside the loaded stretch give 'N' instead of reading past the string.
char RUdoz::Engine::refAt(Locus l) const {
  if (l < refStart || l - refStart >= ref.size()) return 'N';
  return ref[l - refStart];
}

// Counts one base in the first pass. Letters other than A, C, G and T and reads with mapq 0 add
// nothing.
void RUdoz::Engine::countBase(LocusState& ls, bool tumor, const Read* r, int off) {
  const uint8_t b = a->baseIndex[r->getBases()[off]];
  if (b > 3 || r->mapq == 0) return;
  countObservation(ls, tumor, b, r->getQuals()[off]);
}

// The per-quality tables are added instead of branching on thresholds. The tumor is counted per
// base because its allele fractions are needed next; for the normal the depth is enough at this
// stage.
void RUdoz::Engine::countObservation(LocusState& ls, bool tumor, uint8_t b, uint8_t q) {
  if (tumor) {
    ls.tumorCount[b] += a->qualUsable[q];
    ls.tumorQ20 += a->qualIsQ20[q];
  } else {
    ls.normalDepth += a->qualUsable[q];
    ls.normalQ20 += a->qualIsQ20[q];
  }
}

// First-pass counting for reads whose mate doesn't overlap them. Overlapping mates go through
// countOverlappingPairs, so that a fragment isn't counted twice.
void RUdoz::Engine::countSingleReads(const std::list<Read*>& singles) {
  Read::Alignment al;
  for (const Read* r : singles) {
    Locus s, e;
    if (!windowSpan(r, s, e)) continue;
    const bool tumor = isTumor(r);
    if (hasIndel(r)) {
      // Marks loci that this read covers with a deletion. They get no base count, but must still
      // be touched so that writeCoverage prints a line for them.
      r->beginAlignment(al, s, e, Read::DEL);
      while (r->nextAlignment(al))
        for (Locus l = al.sloc; l < al.eloc; ++l) loci[l - wStart].siteFlags |= kSiteTouched;
    }
    r->beginAlignment(al, s, e, Read::SNP);
    while (r->nextAlignment(al)) {
      if (al.type != Read::SNP) continue;
      for (Locus l = al.sloc; l < al.eloc; ++l) {
        LocusState& ls = loci[l - wStart];
        ls.siteFlags |= kSiteTouched;
        // Within a block, read offset and locus advance together: with soff 10 and sloc 500, locus
        // 503 is base 13.
        countBase(ls, tumor, r, al.soff + static_cast<int>(l - al.sloc));
      }
    }
  }
}

// Lays both mates out by locus so that choosePairBase can compare them. A base of -1 means that
// the mate has none there, and the quality is valid only where a base is set. lo and hi return the
// joint span within the window; the span is empty when lo >= hi.
void RUdoz::Engine::loadPair(const Read* m1, const Read* m2, Locus& lo, Locus& hi) {
  const Read* m[2] = {m1, m2};
  lo = std::max(std::min(m1->pos, m2->pos), wStart);
  hi = std::min(std::max(m1->end, m2->end), wEnd);
  Read::Alignment al;
  for (int k = 0; k < 2; ++k) {
    MateView& v = mate[k];
    pairMate[k] = m[k];
    for (Locus l = lo; l < hi; ++l) {
      // The views are reused for every pair, so the whole joint span is cleared first. Bases cut
      // off by windowSpan keep the -1 and count as absent.
      v.base[l - wStart] = -1;
      v.del[l - wStart] = 0;
    }
    Locus s, e;
    if (!windowSpan(m[k], s, e)) continue;
    m[k]->beginAlignment(al, s, e, Read::SNP | Read::DEL);
    while (m[k]->nextAlignment(al)) {
      for (Locus l = al.sloc; l < al.eloc; ++l) {
        if (al.type == Read::DEL) {
          v.del[l - wStart] = 1;
        } else if (al.type == Read::SNP) {
          int off = al.soff + static_cast<int>(l - al.sloc);
          v.base[l - wStart] = m[k]->getBases()[off];
          v.qual[l - wStart] = m[k]->getQuals()[off];
        }
      }
    }
  }
}

// Picks the mate that speaks for the fragment at a locus: 0, 1, or -1 for neither. Agreeing mates
// yield the higher quality, the first on a tie. Disagreeing mates yield nothing unless resolve is
// set, and then the non-reference one. loadPair must have filled the views for this pair, and i
// must lie in its span.
int RUdoz::Engine::choosePairBase(Locus i, bool resolve) const {
  const int b1 = mate[0].base[i], b2 = mate[1].base[i];
  const char rb = ref[wStart + i - refStart];
  if (b1 >= 0 && b2 >= 0) {
    if (b1 == b2) return mate[1].qual[i] > mate[0].qual[i] ? 1 : 0;
    if (!resolve) return -1;
    // With resolve and reference A, mates C and A give the first mate. C and G give the second,
    // like the later element in resolveOverlaps.
    return b2 == rb ? 0 : 1;
  }
  if (b2 >= 0) {
    // A deletion in the other mate is a disagreement as well: the base counts just when resolve is
    // set and it differs from the reference.
    if (mate[0].del[i]) return (!resolve || b2 == rb) ? -1 : 1;
    return 1;
  }
  if (b1 >= 0) {
    // The mirror of the rule above: counts do not depend on mate order.
    if (mate[1].del[i]) return (!resolve || b1 == rb) ? -1 : 0;
    return 0;
  }
  return -1;
}

// Counts each overlapping fragment once per locus. The list holds mates next to each other, so
// every round takes two entries; a leftover single entry at the end is ignored.
void RUdoz::Engine::countOverlappingPairs(const std::list<Read*>& pairs) {
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    const Read* m1 = *it;
    if (++it == pairs.end()) break;
    const Read* m2 = *it;
    const bool tumor = isTumor(m1);
    // The same choice as in callSites: the normal, and the tumor under detectPon, keep the
    // non-reference mate of a disagreement.
    const bool resolve = !tumor || a->detectPon;
    Locus lo, hi;
    loadPair(m1, m2, lo, hi);
    for (Locus l = lo; l < hi; ++l) {
      // The locus is marked before a mate is chosen, so a disagreement that yields no base still
      // gets its coverage line.
      const Locus i = l - wStart;
      if (mate[0].base[i] >= 0 || mate[1].base[i] >= 0 || mate[0].del[i] || mate[1].del[i])
        loci[i].siteFlags |= kSiteTouched;
      int k = choosePairBase(i, resolve);
      if (k < 0) continue;
      const uint8_t b = a->baseIndex[static_cast<uint8_t>(mate[k].base[i])];
      if (b > 3 || pairMate[k]->mapq == 0) continue;
      countObservation(loci[i], tumor, b, mate[k].qual[i]);
    }
  }
}

// Writes one wiggle line per open coverage output. A header is needed where the locus doesn't
// follow the previous one, or at each locus with verboseWiggle. For the first covered locus of the
// shard none is written; its position is kept in firstLocus instead. Loci must come in rising
// order.
void RUdoz::Engine::writeCoverage(LocusState& ls) {
  const Locus l = ls.locus;
  bool header = false;
  if (noCoverage) {
    firstLocus = l;
    noCoverage = false;
  } else if (l != nextLocus || a->verboseWiggle) {
    header = true;
  }
  const bool germ = (ls.siteFlags & kSiteDbsnp) && !(ls.siteFlags & kSiteCosmic);
  for (int i = kStdCov; i < kSlots; ++i) {
    FILE* f = files[i];
    if (!f) continue;
    if (header) fprintf(f, "fixedStep chrom=%s start=%d step=1\n", contig.c_str(), static_cast<int>(l + 1));
    switch (i) {
      case kStdCov:
        fputs(ls.siteFlags & kSiteCovered ? "1\n" : "0\n", f);
        break;
      case kQ20Cov:
        fputs(ls.tumorQ20 >= 20 && ls.normalQ20 >= 20 ? "1\n" : "0\n", f);
        break;
      case kPower: {
        double p = a->tumorPower.power(static_cast<int64_t>(ls.tumorDepth));
        // Chances of detection multiply: the tumor must show the allele and the normal must be
        // deep enough to rule it out. A germline site uses the dbSNP curve.
        if (a->haveNormal())
          p *= (germ ? a->dbsnpNormalPower : a->normalPower).power(static_cast<int64_t>(ls.normalDepth));
        fprintf(f, "%.6f\n", p);
        break;
      }
      case kTumorDepth:
        fprintf(f, "%lu\n", static_cast<unsigned long>(ls.tumorDepth));
        break;
      case kNormalDepth:
        fprintf(f, "%lu\n", static_cast<unsigned long>(ls.normalDepth));
        break;
    }
  }
  nextLocus = l + 1;
}

// Closes the first pass. It settles depth and coverage, writes the coverage lines, and gives every
// allele a status: 1 for the reference, 2 for too small a tumor fraction, 0 for still open. Loci
// with an open allele enter cand1.
void RUdoz::Engine::selectCoveredLoci() {
  const Locus n = wEnd - wStart;
  cand1.clear();
  for (Locus i = 0; i < n; ++i) {
    if (skip[i]) continue;
    LocusState& ls = loci[i];
    ls.tumorDepth = ls.tumorCount[0] + ls.tumorCount[1] + ls.tumorCount[2] + ls.tumorCount[3];
    const bool germ = (ls.siteFlags & kSiteDbsnp) && !(ls.siteFlags & kSiteCosmic);
    const bool tCov = ls.tumorDepth >= 14;
    // Known germline sites outside COSMIC need 19 normal bases instead of 8. Without a normal
    // sample this half of the test is met.
    const bool nCov = !a->haveNormal() || ls.normalDepth >= (germ ? 19u : 8u);
    if (tCov && nCov) ls.siteFlags |= kSiteCovered;
    if (ls.debugLevel > 0)
      fprintf(stderr,
              "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c isNormalCovered=%c isGermline=%c "
              "noNormal=%c covered=%c\n",
              static_cast<unsigned long>(ls.tumorDepth), static_cast<unsigned long>(ls.normalDepth), tCov ? 't' : 'f',
              nCov ? 't' : 'f', germ ? 't' : 'f', a->haveNormal() ? 'f' : 't', tCov && nCov ? 't' : 'f');
    // Must happen before the selection below, because coverage is wanted for rejected loci too.
    if (ls.siteFlags & kSiteTouched) writeCoverage(ls);
    const char rc = ref[wStart + i - refStart];
    ls.refBase = rc;
    const int r = a->baseIndex[static_cast<uint8_t>(rc)];
    bool any = false;
    for (int b = 0; b < 4; ++b) {
      if (b == r) {
        ls.status[b] = 1;
        continue;
      }
      // The fraction counts just this base against the reference. With 2 alternate and 38
      // reference bases it is 2 / 40 = 0.05.
      uint64_t sum = ls.tumorCount[b] + ls.tumorCount[r];
      ls.tumorFrac[b] = sum ? static_cast<double>(ls.tumorCount[b]) / static_cast<double>(sum) : 0.0;
      ls.status[b] = (ls.tumorFrac[b] < a->minTumorAlleleFrac && !a->outAllLocus) ? 2 : 0;
      if (ls.status[b] == 0) any = true;
    }
    if (any || a->outAllLocus) cand1.push_back(i);
    else skip[i] = 2;
  }
  // The window length closes the list as a sentinel. No real offset reaches it, so the scanning
  // loops in the second pass stop there without a bounds check.
  cand1.push_back(n);
  // prefix1[e] - prefix1[s] is the number of open loci in a range, so equal entries show at once
  // that a read covers none.
  prefix1[0] = 0;
  for (Locus i = 0; i < n; ++i) prefix1[i + 1] = prefix1[i] + (skip[i] == 0 ? 1 : 0);
}

void RUdoz::Engine::addLodBase(LocusState& ls, const Read* r, int off) {
  addLodObservation(ls, a->baseIndex[r->getBases()[off]], r->getQuals()[off], r->mapq);
}

void RUdoz::Engine::addLodObservation(LocusState& ls, uint8_t b, uint8_t q, int mapq) {
  if (b > 3 || q < a->minBaseQual || mapq == 0) return;
  const int rb = a->baseIndex[static_cast<uint8_t>(ls.refBase)];
  const double e = a->qualErrorProb[q];
  for (int alt = 0; alt < 4; ++alt) {
    if (ls.status[alt] != 0) continue;
    const double f = ls.tumorFrac[alt];
    double L;
    if (b == rb) L = std::log10((1 - f) * (1 - e) + f * e / 3);
    else if (b == alt) L = std::log10(f * (1 - e) + (1 - f) * e / 3);
    else L = a->qualLog10OtherBase[q];
    ls.initLod[alt] += L - a->refModel(rb, alt, b, q);
  }
}

// Second pass for single tumor reads: it visits candidates alone, not every base.
// selectCoveredLoci must have set refBase, tumorFrac and the candidate list.
void RUdoz::Engine::accumulateLodSingleReads(const std::list<Read*>& singles) {
  Read::Alignment al;
  for (const Read* r : singles) {
    if (!isTumor(r)) continue;
    Locus s, e;
    if (!windowSpan(r, s, e) || prefix1[e - wStart] == prefix1[s - wStart]) continue;
    // Finds the first candidate at or after the read's start. From there the cursor only moves
    // forward, which needs the alignment blocks in rising order.
    size_t c = std::lower_bound(cand1.begin(), cand1.end(), s - wStart) - cand1.begin();
    r->beginAlignment(al, s, e, Read::SNP);
    while (r->nextAlignment(al)) {
      if (al.type != Read::SNP) continue;
      const uint32_t lo = al.sloc - wStart, hi = al.eloc - wStart;
      while (cand1[c] < lo) ++c;
      for (size_t k = c; cand1[k] < hi; ++k) {
        if (skip[cand1[k]]) continue;
        addLodBase(loci[cand1[k]], r, al.soff + static_cast<int>(cand1[k] - lo));
      }
    }
  }
}

// Second pass for overlapping tumor pairs, with one base per fragment as in the first pass. Both
// must use the same mate rule, or the LOD would rest on other bases than the fraction it uses.
void RUdoz::Engine::accumulateLodPairs(const std::list<Read*>& pairs) {
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    const Read* m1 = *it;
    if (++it == pairs.end()) break;
    const Read* m2 = *it;
    if (!isTumor(m1)) continue;
    Locus lo, hi;
    if (std::max(m1->end, m2->end) <= wStart) continue;
    Locus s = std::max(std::min(m1->pos, m2->pos), wStart), e = std::min(std::max(m1->end, m2->end), wEnd);
    // Tested on the joint span before loadPair, which is the costly part, so pairs without an open
    // locus are passed over cheaply.
    if (s >= e || prefix1[e - wStart] == prefix1[s - wStart]) continue;
    loadPair(m1, m2, lo, hi);
    size_t c = std::lower_bound(cand1.begin(), cand1.end(), lo - wStart) - cand1.begin();
    for (; cand1[c] < hi - wStart; ++c) {
      const uint32_t i = cand1[c];
      if (skip[i]) continue;
      int k = choosePairBase(i, a->detectPon);
      if (k < 0) continue;
      // The chosen mate's base and quality at the locus, as loaded.
      addLodObservation(loci[i], a->baseIndex[static_cast<uint8_t>(mate[k].base[i])], mate[k].qual[i],
                        pairMate[k]->mapq);
    }
  }
}

// Closes the second pass. Alleles below minInitTumorLod get status 4, and loci without a remaining
// allele are skipped. The loop ends at the sentinel of cand1, and cand2 gets one of its own.
void RUdoz::Engine::selectCandidates() {
  const Locus n = wEnd - wStart;
  cand2.clear();
  for (size_t c = 0; cand1[c] < n; ++c) {
    const uint32_t i = cand1[c];
    if (skip[i]) continue;
    LocusState& ls = loci[i];
    bool kept = false;
    for (int b = 0; b < 4; ++b) {
      if (ls.status[b] != 0) continue;
      if (ls.initLod[b] >= a->minInitTumorLod) {
        kept = true;
      } else if (a->outAllLocus) {
        // With outAllLocus a weak allele must keep status 0, so that the third pass still
        // evaluates and reports it.
        break;
      } else {
        ls.status[b] = 4;
      }
    }
    if (kept || a->outAllLocus) cand2.push_back(i);
    else skip[i] = 4;
  }
  cand2.push_back(n);
  prefix2[0] = 0;
  // Besides the range test, prefix2 also numbers the candidates, which makes it the index into the
  // pile vectors.
  for (Locus i = 0; i < n; ++i) prefix2[i + 1] = prefix2[i] + (skip[i] == 0 ? 1 : 0);
}

// Marks the read's bases within five positions of a gap: 1 for an insertion, 2 for a deletion. For
// 30M2D20M the gap sits at read offset 30, so offsets 25 to 35 get a 2. Where two gaps are close,
// the first mark stays. The marks belong to the last read passed in.
void RUdoz::Engine::markNearIndel(const Read* r) {
  marks.assign(static_cast<size_t>(std::max(r->len, 0)), 0);
  int f = 0;
  for (int i = 0; i < r->ncigar; ++i) {
    const uint32_t op = bam_cigar_op(r->cigar[i]);
    const int L = static_cast<int>(bam_cigar_oplen(r->cigar[i]));
    if ((op == BAM_CDEL || op == BAM_CINS) && r->len > 0) {
      const uint8_t m = op == BAM_CDEL ? 2 : 1;
      for (int o = std::max(f - 5, 0); o <= std::min(f + 5, r->len - 1); ++o)
        if (!marks[o]) marks[o] = m;
    }
    // f counts read bases, so it advances just for operations that consume them. A deletion leaves
    // it unchanged.
    if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF) f += L;
  }
}

// Decides whether a read loses PILEUP_CLEAN_READ. That happens for an XT tag of 'M', an empty
// read, a large soft-clipped share, or a high quality sum over its mismatches. The cast requires
// that the reads really are BAMRead objects.
bool RUdoz::Engine::isNoisyRead(const Read* r) const {
  const BAMRead* br = static_cast<const BAMRead*>(r);
  if (const uint8_t* xt = bam1_aux_find(&br->bam, "XT"))
    if (bam1_aux_char(xt) == 'M') return true;
  if (r->len <= 0) return true;
  uint32_t clip = 0, total = 0;
  for (int i = 0; i < r->ncigar; ++i) {
    const uint32_t L = bam_cigar_oplen(r->cigar[i]);
    total += L;
    if (bam_cigar_op(r->cigar[i]) == BAM_CSOFT_CLIP) clip += L;
  }
  // The share is taken over all CIGAR lengths: 20S80M gives 0.2. An empty CIGAR skips the test and
  // with it the division by zero.
  if (total && static_cast<float>(clip) / static_cast<float>(total) >= a->maxReadClipFrac) return true;
  Read::Alignment al;
  const Locus refEnd = refStart + static_cast<Locus>(ref.size());
  uint32_t qsum = 0;
  const uint8_t* bases = r->getBases();
  const uint8_t* quals = r->getQuals();
  // The walk covers the whole loaded reference, not just the window, so mismatches elsewhere in
  // the read count as well. Summing qualities makes one confident mismatch weigh more than several
  // poor ones.
  r->beginAlignment(al, refStart, refEnd, Read::SNP);
  while (r->nextAlignment(al)) {
    if (al.type != Read::SNP) continue;
    for (Locus l = al.sloc; l < al.eloc; ++l) {
      const int off = al.soff + static_cast<int>(l - al.sloc);
      if (bases[off] != static_cast<uint8_t>(ref[l - refStart])) qsum += quals[off];
    }
  }
  return qsum > kMismatchQualLimit;
}

// Third pass: collects one element per read and candidate locus, with both mates of a pair
// included. Overlaps are resolved later in callSites, because the strand statistics need the
// dropped mates too. Slot k belongs to the k-th candidate.
void RUdoz::Engine::buildPileups() {
  const size_t nc = cand2.size() - 1;
  // The pile vectors grow but aren't shrunk, and emptied piles keep their memory, so later windows
  // rarely allocate.
  if (tumorPile.size() < nc) {
    tumorPile.resize(nc);
    normalPile.resize(nc);
  }
  for (size_t k = 0; k < nc; ++k) {
    tumorPile[k].clear();
    normalPile[k].clear();
    if (tumorPile[k].capacity() < 1000) tumorPile[k].reserve(1000);
    if (normalPile[k].capacity() < 1000) normalPile[k].reserve(1000);
  }
  Read::Alignment al;
  for (const Read* r : reads) {
    Locus s, e;
    if (!windowSpan(r, s, e) || prefix2[e - wStart] == prefix2[s - wStart]) continue;
    const bool tumor = isTumor(r);
    // Gap marks are needed for tumor reads alone, since callSites counts insertions and deletions
    // just in the tumor pile.
    const bool indel = tumor && hasIndel(r);
    if (indel) markNearIndel(r);
    const bool clean = !isNoisyRead(r);
    // These flags hold for the whole read and are computed once; quality and gap flags are added
    // per base below.
    uint32_t base = (tumor ? PILEUP_TUMOR : 0) | ((r->flag & 0x10) ? PILEUP_REVERSE : PILEUP_FORWARD) |
                    (r->mapq > 0 ? PILEUP_MAPPED : 0) | (clean ? PILEUP_CLEAN_READ : 0);
    size_t c = std::lower_bound(cand2.begin(), cand2.end(), s - wStart) - cand2.begin();
    const uint8_t* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    r->beginAlignment(al, s, e, Read::SNP | Read::DEL);
    while (r->nextAlignment(al)) {
      if (al.type != Read::SNP && al.type != Read::DEL) continue;
      const uint32_t lo = al.sloc - wStart, hi = al.eloc - wStart;
      while (cand2[c] < lo) ++c;
      for (size_t k = c; cand2[k] < hi; ++k) {
        const uint32_t i = cand2[k];
        const uint32_t slot = prefix2[i];
        std::vector<PileupElement>& pile = tumor ? tumorPile[slot] : normalPile[slot];
        if (al.type == Read::DEL) {
          // A deletion enters without PILEUP_BASE and PILEUP_GOOD_QUAL, so the base masks exclude
          // it and its base index 0 isn't read as an A there. All deletions share quality 60, so
          // of two deleted mates the earlier one stays.
          pile.push_back({base, 0.000001, r, 0, 60});
          continue;
        }
        const int off = al.soff + static_cast<int>(i - lo);
        const uint8_t b = a->baseIndex[bases[off]];
        if (b > 3) continue;
        const uint8_t q = quals[off];
        uint32_t fl = base | PILEUP_BASE | (q >= a->minBaseQual ? PILEUP_GOOD_QUAL : 0);
        // The marks may be read just for a read that was marked above; otherwise they still
        // describe an earlier one.
        if (indel) fl |= marks[off] == 2 ? PILEUP_NEAR_DELETION : marks[off] == 1 ? PILEUP_NEAR_INSERTION : 0;
        pile.push_back({fl, a->qualErrorProb[q], r, b, q});
      }
    }
  }
}

// Processes one window. Each pass depends on the one before, and an early return ends the work as
// soon as no locus is left. Everything per window is rebuilt here; the open outputs, the coverage
// run and the cache positions carry over to the next call.
void RUdoz::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* cExec = counter("Engine_exec");
  static ResourceProfiler::Counter* cFetch = counter("fetch");
  static ResourceProfiler::Counter* cRef = counter("fetch_ref");
  static ResourceProfiler::Counter* cDb = counter("fetch_db");
  static ResourceProfiler::Counter* cVcf = counter("fetch_vcf");
  static ResourceProfiler::Counter* cOverlap = counter("find_overlaps");
  static ResourceProfiler::Counter* c1 = counter("stage1");
  static ResourceProfiler::Counter* c2 = counter("stage2");
  static ResourceProfiler::Counter* c3 = counter("stage3");
  ResourceProfiler::Timer tExec(cExec);
  wStart = start;
  wEnd = std::min(end, shardEnd);
  if (wEnd <= wStart) return;
  const Locus n = wEnd - wStart;
  reads.clear();
  {
    ResourceProfiler::Timer t(cFetch);
    ctx->reads->fetch(wStart, wEnd, a->readFlagMask, reads);
  }
  // Moves on before the early return, so a window without reads is also marked as done.
  regionStart = wEnd;
  if (reads.empty() && !a->outAllLocus) return;
  {
    ResourceProfiler::Timer t(cRef);
    // Near the contig start the padding is cut off at 0 instead of going below it.
    refStart = wStart > kRefPad ? wStart - kRefPad : 0;
    // Filled with 'N' first, so positions that the reference doesn't supply stay unknown. Loci in
    // the window that lack a known base are ruled out below.
    ref.assign(wEnd + kRefPad - refStart, 'N');
    if (ctx->reference) {
      int got = ctx->reference->getSequence(contig.c_str(), refStart, wEnd + kRefPad, ref.data());
      if (got < 0) throw RuntimeError("cannot fetch ref in contig " + contig);
    }
  }
  {
    ResourceProfiler::Timer t(cDb);
    dbsnpRecs.clear();
    cosmicRecs.clear();
    ponRecs.clear();
    if (dbsnpCache) {
      dbsnpCache->advance(wStart, wEnd);
      dbsnpCache->fetch(wStart, wEnd, dbsnpRecs);
    }
    for (auto& p : cosmicCaches) {
      p->advance(wStart, wEnd);
      p->fetch(wStart, wEnd, cosmicRecs);
    }
    for (auto& p : ponCaches) {
      p->advance(wStart, wEnd);
      p->fetch(wStart, wEnd, ponRecs);
    }
  }
  loci.assign(n, LocusState{});
  skip.assign(n, 0);
  prefix1.assign(n + 1, 0);
  prefix2.assign(n + 1, 0);
  cand1.clear();
  cand2.clear();
  for (int k = 0; k < 2; ++k) {
    // Sized but not cleared, because loadPair resets the span of each pair itself.
    mate[k].base.resize(n);
    mate[k].qual.resize(n);
    mate[k].del.resize(n);
  }
  bool anyDebug = false;
  if (a->debugLevel) {
    for (const auto& d : a->debugList) {
      if (d.contig != "*" && d.contig != contig) continue;
      Locus s = std::max(d.start, wStart), e = std::min(d.end, wEnd);
      // A '*' entry covers every contig, so its own coordinates are replaced by the whole window.
      if (d.contig == "*") s = wStart, e = wEnd;
      for (Locus l = s; l < e; ++l) {
        loci[l - wStart].debugLevel = a->debugLevel;
        anyDebug = true;
        fprintf(stderr, "debugLevel=%d at %s:%lu\n", a->debugLevel, contig.c_str(), static_cast<unsigned long>(l));
      }
    }
  }
  for (Locus i = 0; i < n; ++i) {
    loci[i].locus = wStart + i;
    // A locus whose reference isn't A, C, G or T can't be called. Ruling it out here lets later
    // code use the reference index as an array index from 0 to 3.
    if (a->baseIndex[static_cast<uint8_t>(ref[wStart + i - refStart])] == 4) skip[i] = 1;
  }
  {
    ResourceProfiler::Timer t(cVcf);
    // Transfers known records to the loci where they start; one that merely reaches into the
    // window is passed over. The ID and the panel record are borrowed pointers into the cache's
    // events, so those must stay loaded until callSites is done. If several records share a start,
    // the last one stays.
    auto mark = [&](const std::vector<const VCFCache::Event*>& recs, uint8_t flag, const char* what) {
      for (const VCFCache::Event* ev : recs) {
        if (ev->start < static_cast<int32_t>(wStart) || ev->start >= static_cast<int32_t>(wEnd)) continue;
        LocusState& ls = loci[static_cast<Locus>(ev->start) - wStart];
        ls.siteFlags |= flag;
        if (flag == kSiteDbsnp) ls.dbsnpId = ev->column(VCFCache::Event::kId);
        if (flag == kSitePon) ls.ponRecord = ev;
        if (ls.debugLevel & 1) fprintf(stderr, "%s event %s:%d-%d\n", what, contig.c_str(), ev->start, ev->end);
      }
    };
    mark(dbsnpRecs, kSiteDbsnp, "dbsnp");
    mark(cosmicRecs, kSiteCosmic, "cosmic");
    mark(ponRecs, kSitePon, "pon");
  }
  // Copies the list of pointers, not the reads. extractPairs splits this copy, while the full list
  // stays whole for buildPileups.
  std::list<Read*> singles(reads), pairs;
  {
    ResourceProfiler::Timer t(cOverlap);
    extractPairs(singles, pairs);
    if (anyDebug && (a->debugLevel & 4)) {
      fprintf(stderr, "single reads in %s:%d-%d %lu\n", contig.c_str(), wStart, wEnd,
              static_cast<unsigned long>(singles.size()));
      int k = 0;
      for (const Read* r : singles) {
        fprintf(stderr, "%d\t", k++);
        dumpRead(stderr, r, contig.c_str());
      }
      fprintf(stderr, "overlaps reads in %s:%d-%d %lu\n", contig.c_str(), wStart, wEnd,
              static_cast<unsigned long>(pairs.size()));
      k = 0;
      for (const Read* r : pairs) {
        fprintf(stderr, "%d\t", k++);
        dumpRead(stderr, r, contig.c_str());
      }
    }
  }
  {
    ResourceProfiler::Timer t(c1);
    countSingleReads(singles);
    countOverlappingPairs(pairs);
    // Must follow both counting steps, since it derives depths and fractions from their totals.
    selectCoveredLoci();
  }
  // Both ends are equal when no locus is open, and the second and third pass are spared.
  if (prefix1[0] == prefix1[n]) return;
  {
    ResourceProfiler::Timer t(c2);
    accumulateLodSingleReads(singles);
    accumulateLodPairs(pairs);
    selectCandidates();
  }
  if (prefix2[0] == prefix2[n]) return;
  {
    ResourceProfiler::Timer t(c3);
    buildPileups();
    callSites();
    // The elements point to reads of this window, so they are dropped before the next fetch
    // replaces them. Clearing keeps the memory for reuse.
    for (size_t k = 0; k + 1 < cand2.size(); ++k) {
      tumorPile[k].clear();
      normalPile[k].clear();
    }
  }
}
