/*
 * Turns read bases into log10 genotype likelihoods per sample and locus by summing precomputed
 * table rows. The table must be built and prepareLoci called before an accumulation, since that
 * call sets the row stride and zeroes the buffers that the accumulations only add to.
 * accumulateActivity also marks loci with non-reference evidence, and activityProbabilities then
 * scores just those loci through the calling engine. accumulateReference is the other use of the
 * same buffers: it counts informative reads next to the likelihoods and finally limits the
 * confidence by that count. Both accumulations set origin, which ties a locus to its buffer entry.
 */
#include "algo/vcall/videdirozu/LocusLikelihoods.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/AsmCheck.h"
#include "base/ascii.h"
#include "base/saturate.h"
#include "readdata/read.h"

namespace {

// An error is taken to give each of the three other bases equally often, hence the third of the
// error probability for one particular base.
const double kLog10Of3 = std::log10(3.0);

// Row of quality q for ploidy P into out[0..P].
void qualityRow(double* out, int P, int q) {
  // Entry j is log10(((P - j)(1 - e) + j e/3) / P). For P = 2 and q = 30 the row is about -0.0004,
  // -0.301, -3.477. Quality 0 makes e = 1 and entry 0 minus infinity; the accumulations drop it as
  // long as their quality cut is at least 0.
  const double e = std::pow(10.0, -q / 10.0);
  const double l1e = std::log10(1 - e);
  out[0] = l1e;
  for (int j = 1; j <= P - 1; ++j)
    out[j] = std::log10(std::pow(10.0, l1e + std::log10(double(P - j))) +
                        std::pow(10.0, -q / 10.0 - kLog10Of3 + std::log10(double(j)))) -
             std::log10(double(P));
  out[P] = -q / 10.0 - kLog10Of3;
}

}  // namespace

void PloidyLikelihoodTable::buildPloidyTable(int P) {
  ASM_CHECK(P >= 1);
  ploidy = P;
  const size_t w = size_t(P) + 1;
  // Sized once for all rows, because rows keeps raw pointers into values and a later reallocation
  // would leave them dangling.
  values.assign(w * 257 + (P == 1 ? 256 * 3 : 0), 0.0);
  for (int q = 0; q < 256; ++q) {
    qualityRow(&values[size_t(q) * w], P, q);
    rows[size_t(q)] = &values[size_t(q) * w];
  }
  // Same mixture as the quality rows, but the error is not divided by three: an indel error has no
  // choice among bases here.
  double* indel = &values[256 * w];
  indel[0] = -1.3733814532412263e-05;  // log10(1 - 10^-4.5)
  for (int j = 1; j <= P - 1; ++j)
    indel[j] = std::log10(std::pow(10.0, std::log10(double(P - j)) + indel[0]) +
                          std::pow(10.0, std::log10(double(j)) - 4.5)) -
               std::log10(double(P));
  indel[P] = -4.5;
  rows[256] = indel;
  for (int q = 0; q < 256; ++q) {
    // Activity is computed with at least two copies, so ploidy 1 needs three-entry rows of its
    // own; higher ploidies can share the quality rows.
    if (P >= 2) {
      rows[size_t(kActivityRow + q)] = rows[size_t(q)];
    } else {
      double* r = &values[257 * w + size_t(q) * 3];
      qualityRow(r, 2, q);
      rows[size_t(kActivityRow + q)] = r;
    }
  }
}

LocusLikelihoods::LocusLikelihoods(const PloidyLikelihoodTable* t, int n, const std::vector<int>* s2c, int mmq,
                                   int mbq)
    : table(t), nSamples(n), sampleToColumn(s2c), minMapQual(mmq), minBaseQual(mbq) {}

void LocusLikelihoods::prepareLoci(size_t n, int g) {
  loci = n;
  G = g;
  // One allocation holds all buffers. The 32-bit words are rounded up to whole doubles: 5 loci and
  // 2 samples need 5 + 10 = 15 words, so 8 doubles.
  const size_t likes = size_t(nSamples) * n * size_t(g + 1);
  // Likelihoods, then the coverage and counter words (two per double), then
  // the per-locus doubles.
  const size_t words = (n + size_t(nSamples) * n + 1) / 2;
  const size_t need = likes + words + n;
  if (store.size() < need) store.resize(need);
  std::fill(store.begin(), store.begin() + ptrdiff_t(need), 0.0);
  // The resize may have moved the store, so the pointers are set anew on each call; pointers taken
  // earlier must not be kept.
  area = store.data();
  coverage = reinterpret_cast<uint32_t*>(store.data() + likes);
  counter = coverage + n;
  mean = store.data() + likes + words;
}

// Returns -1 for a read without a sample, a sample outside the map or a column outside the output;
// callers skip such reads.
int LocusLikelihoods::slotOf(const Read& r) const {
  const int s = AnnotationContext::sampleOf(r);
  if (s < 0 || !sampleToColumn || size_t(s) >= sampleToColumn->size()) return -1;
  const int c = (*sampleToColumn)[size_t(s)];
  return c >= 0 && c < nSamples ? c : -1;
}

// With G copies in total, seeing another base with g non-reference copies is as likely as seeing
// the reference base with G - g, so one row serves both directions.
void LocusLikelihoods::addRow(double* lik, const double* row, bool reversed) const {
  if (reversed)
    for (int g = 0; g <= G; ++g) lik[g] += row[G - g];
  else
    for (int g = 0; g <= G; ++g) lik[g] += row[g];
}

void LocusLikelihoods::accumulateActivity(Locus first, Locus end, const char* reference,
                                          const std::vector<Read*>& reads) {
  const int border = Read::DEL | Read::INS | Read::SCL;
  origin = first;
  for (const Read* rp : reads) {
    const Read& r = *rp;
    const int slot = slotOf(r);
    if (slot < 0 || r.mapq < minMapQual) continue;
    // Coverage span, trimmed to the fragment for short inward pairs.
    int64_t s = std::max<int64_t>(first, r.pos), e = std::min<int64_t>(end, r.end);
    const int64_t t = r.isize;
    const bool reverse = r.flag & 0x10, mateReverse = r.flag & 0x20;
    // Paired, both mates mapped, opposite strands. A forward read at 1000 with end 1100, isize 60
    // and its mate at 1000 covers up to 1060. This trims the coverage count alone; the likelihoods
    // below still use the aligned bases.
    if ((r.flag & 0x1) && !(r.flag & 0xC) && reverse != mateReverse && t <= 100 && t != 0) {
      const int64_t mpos = r.mpos;
      if (!reverse && mpos + t >= int64_t(r.pos)) e = std::min<int64_t>(e, int64_t(r.pos) + std::llabs(t));
      if (reverse && mpos + 1 < int64_t(r.end)) s = std::max<int64_t>(s, mpos);
    }
    for (int64_t l = s; l < e; ++l) ++coverage[size_t(l - first)];

    int lead, trail;
    r.countClippedHighQual(lead, trail, 29);
    const int h = lead + trail;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    Read::Alignment a;
    r.beginAlignment(a, first, end, Read::SNP | Read::DEL);
    while (r.nextAlignment(a)) {
      if (a.type == Read::DEL) {
        // Deleted loci have no base quality and are scored as quality 30, so a cut of 30 or more
        // drops them just as it drops bases.
        if (minBaseQual > 29) continue;
        // With large-indel clipping a long deletion counts at its ends only.
        int64_t keepTo = INT64_MAX, keepFrom = INT64_MAX;
        if (largeIndel > 0) {
          // lcut and rcut are added back so that the limit is tested on the uncut deletion length.
          // With largeIndel 50, a deletion over [1000, 1080) gives k = 25 and counts at 1000-1024
          // and 1055-1079.
          const int64_t ds = int64_t(a.sloc) - a.lcut, de = int64_t(a.eloc) + a.rcut;
          if (de - ds > largeIndel) {
            const int64_t k = (int64_t(largeIndel) + 1) / 2;
            keepTo = ds + k;
            keepFrom = de - k;
          }
        }
        for (Locus l = a.sloc; l < a.eloc; ++l) {
          if (int64_t(l) >= keepTo && int64_t(l) < keepFrom) continue;
          addRow(likelihoods(size_t(slot), l - first), table->row(PloidyLikelihoodTable::kActivityRow + 30), true);
          coverage[l - first] |= kEvidence;
        }
        continue;
      }
      if (a.type != Read::SNP || !bases || !quals) continue;
      for (int32_t o = a.soff; o < a.eoff; ++o) {
        const int q = quals[o];
        if (q <= minBaseQual) continue;
        const Locus l = a.sloc + Locus(o - a.soff);
        const bool firstOfBlock = o == a.soff, lastOfBlock = o + 1 == a.eoff;
        const bool clipEdge = (firstOfBlock && a.ptype == Read::SCL) || (lastOfBlock && a.ntype == Read::SCL);
        // A matching base still counts as non-reference when it touches a deletion, insertion or
        // soft clip, which makes loci at the edges of such events active.
        const bool nonRef = ascii_upper(bases[o]) != ascii_upper(uint8_t(reference[l - first])) ||
                            (firstOfBlock && (a.ptype & border)) || (lastOfBlock && (a.ntype & border));
        const size_t i = l - first;
        // Running mean of h at clip edges: values 10 and then 4 give 10 and then 7. The count uses
        // the first sample's part of counter for reads of all samples, as mean is kept per locus.
        if (clipEdge) {
          ++counter[i];
          mean[i] += (h - mean[i]) / counter[i];
        }
        addRow(likelihoods(size_t(slot), i), table->row(PloidyLikelihoodTable::kActivityRow + q), nonRef);
        if (nonRef) coverage[i] |= kEvidence;
      }
    }
  }
}

// Needs accumulateActivity first, for origin and the evidence bits. Outputs are indexed from
// first, but the buffers and reference from origin.
void LocusLikelihoods::activityProbabilities(VariantCallAlgo::Engine& engine, Locus first, Locus end,
                                             const char* reference, double* probability, int* extension) {
  gls.resize(size_t(nSamples));
  const double callConf = std::min(engine.callConf, 4.0), emitConf = std::min(engine.emitConf, 4.0);
  for (Locus l = first; l < end; ++l) {
    const size_t i = l - origin, k = l - first;
    ASM_CHECK(l >= origin && i < loci);
    probability[k] = -0.0;
    extension[k] = 0;
    // Without non-reference evidence the engine is not asked, and the locus keeps -0.0 and
    // extension 0.
    if (!(coverage[i] & kEvidence)) continue;
    bool any = false;
    for (int s = 0; s < nSamples; ++s) {
      GenotypeLikelihoods& g = gls[size_t(s)];
      const double* v = likelihoods(size_t(s), i);
      // The buffers start at 0 and ordinary qualities push entry 0 below it, so 0 marks a sample
      // without reads here; its empty gl tells the engine so.
      if (v[0] == 0) {
        g.gl.clear();
        continue;
      }
      any = true;
      const double mx = *std::max_element(v, v + G + 1);
      g.ploidy = G;
      g.gl.resize(size_t(G + 1));
      // Scaled so that the best genotype is 0 and rounded to whole phred units: a difference of
      // -0.3013 becomes 3 and is stored as -0.3.
      for (int j = 0; j <= G; ++j) g.gl[size_t(j)] = std::round(-10 * (v[j] - mx)) * -0.1;
    }
    // Leaves a plain read count in the word. A second call over the same locus would find no
    // evidence and return -0.0.
    coverage[i] &= ~kEvidence;
    if (!any) continue;
    const Allele ref(reference + i, 1);
    // One symbolic alternate stands for any non-reference base, so the genotype index equals the
    // number of non-reference copies, matching the G + 1 likelihoods.
    std::vector<Allele> alts = {Allele::NON_REF};
    double qual = 0;
    const int n = engine.computeQual(ref, alts, gls, &qual, VariantCallAlgo::kEmitVariant, false, true, callConf,
                                     emitConf);
    if (n > 0) {
      if (activeMetric == 0) {
        probability[k] = 1 - std::pow(10.0, -qual / 10);
      } else if (activeMetric == 2) {
        // The count can be 0 despite evidence, because coverage is trimmed to the fragment; the
        // floor of 1 avoids a division by zero.
        const uint32_t reads = std::max<uint32_t>(coverage[i] & kCountMask, 1);
        probability[k] = -10 * engine.acResult.log10LikelihoodAC0 / double(reads);
      } else {
        probability[k] = qual;
      }
      extension[k] = mean[i] > 6 ? sat_cast<int>(mean[i]) : 0;
    } else {
      probability[k] = -qual;
    }
  }
}

// Adds one gapless stretch of a read, [ls, le) starting at read offset o0, to the reference model.
// It first counts where the rest of the read speaks against a small indel, then adds the base
// likelihoods.
void LocusLikelihoods::referenceStretch(int slot, const ReadClip& c, const uint8_t* bases, Locus ls, Locus le,
                                        int32_t o0, bool indelBefore, bool indelAfter, Locus windowEnd,
                                        const char* reference, int minQual, int maxShift) {
  if (le <= ls) return;
  const int n = int(le - ls);
  const int lread = c.eoff - o0;
  const int lref = windowEnd > ls ? int(windowEnd - ls) : 0;
  const int L = std::min(lread, lref);
  const char* ref = reference + (ls - origin);
  auto differs = [&](int readAt, int refAt) {
    return ascii_upper(bases[o0 + readAt]) != ascii_upper(uint8_t(ref[refAt]));
  };
  auto qual = [&](int readAt) { return int(Read::clipGetQual(c, o0 + readAt)); };
  // Suffix sums over positions k < limit of mismatches (read k + dr against
  // reference k + df), evaluated for the stretch's positions.
  const int width = 2 * maxShift + 1;
  sums.assign(size_t(width) * size_t(n + 1), 0);
  auto sumAt = [&](int shift, int k) -> int& { return sums[size_t(shift) * size_t(n + 1) + size_t(k)]; };
  for (int sh = 0; sh < width; ++sh) {
    // Shift 0 is the straight placement, 1 to maxShift skip read bases, and the rest skip
    // reference bases. With maxShift 2 the five shifts are 0, read +1, read +2, reference +1 and
    // reference +2.
    const int dr = sh >= 1 && sh <= maxShift ? sh : 0;
    const int df = sh > maxShift ? sh - maxShift : 0;
    const int limit = std::min(lread - dr, lref - df);  // positions k with both bases available
    int acc = 0;
    // Summing from the far end gives each k the mismatch quality of everything after it. Bases
    // past the stretch, k >= n, enter the sum too, but need no entry.
    for (int k = limit - 1; k >= 0; --k) {
      if (differs(k + dr, k + df)) acc += qual(k + dr);
      if (k < n) sumAt(sh, k) = acc;
    }
  }
  uint32_t* informative = counter + size_t(slot) * loci;
  // Up to here every shift still has a base to compare. Further on a shifted sum could be 0 merely
  // because nothing overlaps.
  const int upto = std::min(n, L - maxShift);
  for (int k = 0; k < upto; ++k) {
    if (k == n - 1 && indelAfter) continue;
    const int base = sumAt(0, k);
    bool all = true;
    // Each shift must cost strictly more than the straight placement. A read ending inside a run
    // of one base fits equally well when shifted there, so it is not informative.
    for (int sh = 1; sh < width && all; ++sh) all = sumAt(sh, k) > base;
    if (all) ++informative[ls + Locus(k) - origin];
  }
  for (int k = 0; k < n; ++k) {
    if (o0 + k >= c.eoff) break;
    const int q = qual(k);
    if (q <= minQual) continue;
    const size_t i = ls + Locus(k) - origin;
    const bool nonRef = differs(k, k) || (k == 0 && indelBefore) || (k == n - 1 && indelAfter);
    // Rows from 256 on are the indel and activity rows, so the quality must not index past 255.
    const int row = std::min(q, 255);
    const double* r = table->row(row);
    double* lik = likelihoods(size_t(slot), i);
    if (nonRef)
      for (int g = 0; g <= G; ++g) lik[g] += r[G - g];
    else
      for (int g = 0; g <= G; ++g) lik[g] += r[g];
    ++coverage[i];
  }
}

void LocusLikelihoods::accumulateReference(Locus start, Locus end, Locus org, Locus windowEnd, const char* reference,
                                           const std::vector<ReadClip>& clips, int minQual, int maxShift,
                                           uint32_t readMask) {
  origin = org;
  const int indel = Read::DEL | Read::INS;
  for (const ReadClip& c : clips) {
    const Read& r = *c.read;
    const int slot = slotOf(r);
    if (slot < 0 || c.eoff - c.soff < 10 || r.mapq < minMapQual || (r.flagWord() & readMask)) continue;
    Locus os = std::max(c.sloc, start), oe = std::min(c.eloc, end);
    // Bases that large-indel clipping laid beside a deletion or took from an
    // insertion or soft clip add no evidence.
    if (largeIndel > 0 && ((c.s0 > r.pos && c.s0 > c.sloc) || (c.e0 < c.eloc && c.e0 < r.end))) {
      os = std::max(os, c.s0);
      oe = std::min(oe, c.e0);
    }
    if (os >= oe) continue;
    const uint8_t* bases = r.getBases();
    if (!bases) continue;
    if (oe <= r.pos) {  // before the alignment: linear from the used start
      referenceStretch(slot, c, bases, os, oe, c.soff + int32_t(os - c.sloc), false, false, windowEnd, reference,
                       minQual, maxShift);
      continue;
    }
    if (os >= r.end) {  // after it: linear from the used end
      referenceStretch(slot, c, bases, os, oe, c.eoff - int32_t(c.eloc - os), false, false, windowEnd, reference,
                       minQual, maxShift);
      continue;
    }
    Read::Alignment a;
    r.beginAlignment(a, os, oe, Read::SNP | Read::DEL | Read::SCL);
    while (r.nextAlignment(a)) {
      if (a.type == Read::DEL) {
        // A deletion adds non-reference likelihood and coverage, but no informative read, so it
        // cannot raise the cap applied at the end.
        for (Locus l = a.sloc; l < a.eloc; ++l) {
          double* lik = likelihoods(size_t(slot), l - origin);
          const double* row = table->row(30);
          for (int g = 0; g <= G; ++g) lik[g] += row[G - g];
          ++coverage[l - origin];
        }
        continue;
      }
      if (a.type == Read::SCL) {
        if (a.eoff <= a.soff) continue;
        // The soft-clipped part is laid straight against the reference up to the alignment start,
        // counting read offsets from the clip's used start; the branch below does the same from
        // the used end.
        if (a.sloc == r.pos && a.soff == 0 && os < r.pos) {
          referenceStretch(slot, c, bases, os, r.pos, c.soff + int32_t(os - c.sloc), false, false, windowEnd,
                           reference, minQual, maxShift);
        } else if (a.sloc == r.end && a.soff > 0 && oe > r.end) {
          referenceStretch(slot, c, bases, r.end, oe, c.eoff - int32_t(c.eloc - r.end), false, false, windowEnd,
                           reference, minQual, maxShift);
        }
        continue;
      }
      if (a.type != Read::SNP) continue;
      bool before = (a.ptype & indel) != 0, after = (a.ntype & indel) != 0;
      // An indel beyond the clip's own boundary is not part of the clip, so it must not turn the
      // clip's edge base into non-reference evidence.
      if (a.sloc == c.sloc && a.soff == c.soff) before = false;
      if (a.eloc == c.eloc && a.eoff == c.eoff) after = false;
      // The clip's used bases only.
      const int32_t s0 = std::max(a.soff, c.soff), e0 = std::min(a.eoff, c.eoff);
      if (s0 >= e0) continue;
      // The indel flags hold for the block's true edge bases; if trimming to the used bases moved
      // an edge, its flag is dropped.
      referenceStretch(slot, c, bases, a.sloc + Locus(s0 - a.soff), a.sloc + Locus(e0 - a.soff), s0,
                       before && s0 == a.soff, after && e0 == a.eoff, windowEnd, reference, minQual, maxShift);
    }
  }
  const double* cap = table->row(PloidyLikelihoodTable::kIndelRow);
  // Confidence that one quality-45 reference read adds against a single non-reference copy: about
  // 4.5 for ploidy 1 and 0.301 for ploidy 2.
  const double step = cap[0] - cap[1];
  for (int s = 0; s < nSamples; ++s)
    for (Locus l = start; l < end; ++l) {
      const size_t i = l - origin;
      double* v = likelihoods(size_t(s), i);
      if (v[0] == 0) continue;
      double d = INFINITY;
      for (int g = 1; g <= G; ++g) {
        // No genotype may beat the homozygous reference in this model, so d, the margin to the
        // closest one, is never negative.
        v[g] = std::min(v[g], v[0]);
        d = std::min(d, v[0] - v[g]);
      }
      const uint32_t m = std::min<uint32_t>(counter[size_t(s) * loci + i], 40);
      // For ploidy 2, thirty clean quality-30 reference reads give d near 9.0; with m = 10 the
      // limit is about 3.0, so the values of ten reads replace them. With m = 0 a positive margin
      // is reset to zeros, which express no preference.
      if (d > m * step)
        for (int g = 0; g <= G; ++g) v[g] = m * cap[g];
    }
}
