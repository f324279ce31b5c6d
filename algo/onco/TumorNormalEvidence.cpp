// The tumor/normal locus evidence pass and its vetoes.
#include "algo/onco/TumorNormalEvidence.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/AnnotationContext.h"
#include "algo/onco/EqualPrefix.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "base/MathUtil.h"
#include "base/ascii.h"
#include "readdata/vcf/vcfcache.h"

namespace onco {

namespace {

// A, C, G, T of either case 0..3, anything else 4.
struct BaseIndex {
  uint8_t v[256];
  BaseIndex() {
    for (int i = 0; i < 256; ++i) v[i] = 4;
    v[uint8_t('A')] = v[uint8_t('a')] = 0;
    v[uint8_t('C')] = v[uint8_t('c')] = 1;
    v[uint8_t('G')] = v[uint8_t('g')] = 2;
    v[uint8_t('T')] = v[uint8_t('t')] = 3;
  }
};
const BaseIndex kBaseIndex;

// Per observation quality v below kQualTable: the error rate 10^(-v/10) and
// log(1 - e) - log(e), made by the same expressions as the fallback.
constexpr int kQualTable = 512;
// For v = 20 the error is 0.01 and the logit log(99), about 4.595. Entry 0 has error 1 and a logit
// of minus infinity, but is not used: walkRead reports no observation of quality below 7.
double errorOf(int v) { return std::pow(10.0, -v / 10.0); }
double logitOf(double e) { return std::log(1 - e) - std::log(e); }
struct QualTable {
  double error[kQualTable], logit[kQualTable];
  QualTable() {
    for (int v = 0; v < kQualTable; ++v) {
      error[v] = errorOf(v);
      logit[v] = logitOf(error[v]);
    }
  }
};
const QualTable kQual;

}  // namespace

void TumorNormalEvidence::reset(size_t n) {
  tumor.assign(n, LocusEvidence());
  normal.assign(n, LocusEvidence());
  reasons.assign(n, 0);
  // items only ever grows, and its inner vectors are cleared rather than rebuilt, so their memory
  // serves the next span. Entries from n on may hold old observations and must not be read.
  if (items.size() < n) items.resize(n);
  for (size_t i = 0; i < n; ++i) items[i].clear();
  normalCount.assign(n * kClasses, 0);
  normalQual.assign(n * kClasses, 0);
}

// The arrays are sized and the caches advanced even when there are no reads, so later calls find n
// entries and the caches keep pace with the loci. The reasons then stay 0, which looks like an
// active locus, hence the anyReads argument of activity.
void TumorNormalEvidence::step(Locus first, Locus end, Locus spanStart, const char* ref,
                               const std::vector<Read*>& reads, VCFCache* germline,
                               const std::vector<std::unique_ptr<VCFCache>>& pons, bool print) {
  reset(end - first);
  for (auto& p : pons) p->advance(spanStart, end);
  if (germline) germline->advance(spanStart, end);
  if (reads.empty()) return;
  collect(first, end, ref, reads);
  classify(first, germline, pons, print);
}

void TumorNormalEvidence::activity(size_t n, const std::vector<char>& mask, bool anyReads, double* probability,
                                   int* extension) const {
  for (size_t i = 0; i < n; ++i) {
    // Only the low byte holds vetoes; higher bits are diagnostic marks and do not make a locus
    // inactive.
    probability[i] = anyReads && mask[i] && (reasons[i] & 0xFF) == 0 ? 1.0 : 0.0;
    extension[i] = 0;
  }
}

void TumorNormalEvidence::depths(size_t n, bool anyReads, bool qualities, std::vector<int>& out) const {
  out.assign(n, 0);
  if (!anyReads) return;
  // Loci beyond the collected evidence keep the zero from assign.
  for (size_t i = 0; i < n && i < tumor.size(); ++i)
    out[i] = qualities ? tumor[i].qualSum + normal[i].qualSum : tumor[i].depth + normal[i].depth;
}

uint64_t TumorNormalEvidence::callableLoci(Locus first, Locus end, Locus shardStart, Locus shardEnd,
                                           const double* probability, const int* depth, int32_t callableDepth) {
  uint64_t n = 0;
  // The span may reach past the shard, and loci outside it are not counted. The arrays are still
  // indexed from first, not from the clipped start.
  for (Locus l = std::max(first, shardStart); l < std::min(end, shardEnd); ++l) {
    const size_t i = l - first;
    if (probability[i] != 0 || depth[i] >= callableDepth) ++n;
  }
  return n;
}

// Limits a read to the stretch between its own start and its mate's in short fragments, so bases
// past the fragment's end give no evidence. A forward read over 1000..1150 with template length 80
// and its mate at 1000 ends at 1080; a reverse read over 970..1080 with its mate at 1000 starts at
// 1000.
void TumorNormalEvidence::readWindow(const Read& r, Locus& ws, Locus& we) {
  ws = r.pos;
  we = r.end;
  const int32_t t = r.isize;
  const bool paired = (r.flag & 1) && !(r.flag & 4) && !(r.flag & 8);
  const bool reverse = r.flag & 16, mateReverse = r.flag & 32;
  // Both reads must be mapped and on opposite strands, or the template length says nothing about
  // the fragment's ends. The bound of 100 applies to positive lengths; a negative one goes on at
  // any size.
  if (t == 0 || t > 100 || !paired || reverse == mateReverse) return;
  // Widened to 64 bits so that adding the template length cannot overflow.
  const int64_t mpos = int64_t(int32_t(r.mpos));
  if (!reverse) {
    if (mpos + t >= int64_t(r.pos)) we = Locus(std::min<int64_t>(we, int64_t(r.pos) + std::abs(int64_t(t))));
  } else {
    if (mpos + 1 < int64_t(r.end)) ws = Locus(std::max<int64_t>(ws, mpos));
  }
}

namespace {

// equalPrefix on the fastest back end.
EqualPrefixFn bestEqualPrefix() {
  static const EqualPrefixFn f = equalPrefixKernels().best();
  return f;
}

// The evidence walk of one read over [start, end): aligned(l, p, code,
// quality) for every aligned base (code -1: no observation), deleted(l, q)
// for every deleted locus, anchor(l, q) for the base before an indel.
// upper holds the upper case of the reference bases from start on.
// same(l, p, n): the n aligned bases from locus l (read offset p) on equal
// the reference and carry no observation (aligned(l + k, p + k, -1, 0) for
// each k < n).
template <class Aligned, class Same, class Deleted, class Anchor>
void walkRead(const Read& r, Locus start, Locus end, const uint8_t* upper, const TumorNormalEvidence::Settings& s,
              Aligned aligned, Same same, Deleted deleted, Anchor anchor) {
  constexpr int kIndel = TumorNormalEvidence::kIndelClass;
  const uint8_t* bases = r.getBases();
  const uint8_t* quals = r.getQuals();
  const EqualPrefixFn equalPrefix = bestEqualPrefix();
  Locus ws, we;
  TumorNormalEvidence::readWindow(r, ws, we);
  // A read whose window is empty adds neither depth nor observations.
  if (ws >= we) return;
  const bool mateMapped = (r.flag & 1) && !(r.flag & 8);
  // An aligned base away from both block ends: a mismatch of quality above
  // 6 is an observation.
  auto inner = [&, start, bases, quals, upper, mateMapped](Locus l, int p) {
    const int q = quals[p];
    int cls = -1, qq = 0;
    const uint8_t b = bases[p];
    // Both sides are folded to upper case, so soft-masked reference bases do not count as
    // mismatches. A base that matches or has quality 6 or less still reaches aligned, with class
    // -1, and so counts towards the depth.
    if (ascii_upper(b) != upper[l - start] && q > 6) {
      cls = kBaseIndex.v[b];
      qq = q;
      if (cls == 4) {
        if (!s.otherBaseOwnQuality) qq = std::min(q, 20);
      } else {
        // The mate's own length is not at hand, so it is taken to cover as many loci as this read
        // has bases. Where the two overlap, one fragment would otherwise be counted twice at full
        // quality.
        if (mateMapped && int64_t(r.mpos) <= int64_t(l) && int64_t(l) < int64_t(r.mpos) + r.len)
          qq = std::min(q, 20);
        if (s.boostQuals) qq += 5;
      }
    }
    aligned(l, p, cls, qq);
  };
  Read::Alignment a;
  r.beginAlignment(a, ws, we, Read::SNP | Read::INS | Read::DEL);
  while (r.nextAlignment(a)) {
    // Uses > and not >=, because an indel that starts exactly at end still has its anchor base at
    // end - 1, inside the range.
    if (a.sloc > end) break;
    if (a.eloc <= start && !(a.type == Read::INS && a.sloc > start)) continue;
    if (a.type == Read::SNP) {
      const Locus bs = a.sloc, be = a.eloc;
      // The first and last base of the block, with the rules at the block's
      // ends; the others through inner.
      auto edge = [&](Locus l) {
        const int p = a.soff + int(l - bs);
        const int q = quals[p];
        const bool last = l == be - 1, first = l == bs && a.ptype == Read::SCL;
        // The empty branches lead to the final call, which counts the base in the depth without an
        // observation. A base next to an insertion or deletion takes this way because the indel
        // reports itself through anchor; reporting here as well would count it twice.
        if (last && (a.ntype == Read::INS || a.ntype == Read::DEL)) {
        } else if (last && a.ntype == Read::SCL && q > 6 && p + 1 < r.len && quals[p + 1] > 6) {
          aligned(l, p, kIndel, 30);
          return;
        } else if (first && q <= 6) {
        } else if (first && p > 0 && quals[p - 1] > 6) {
          aligned(l, p, kIndel, 30);
          return;
        } else {
          inner(l, p);
          return;
        }
        aligned(l, p, -1, 0);
      };
      const Locus lo = std::max(bs, start), hi = std::min(end, be);
      if (lo >= hi) continue;
      Locus l = lo;
      // A block of one base is both first and last: edge handles it once here, and the advanced l
      // keeps the loop and the closing call from visiting it again.
      if (l == bs) edge(l++);
      // If the range ends before the block does, mid equals hi and the last base visited is an
      // ordinary inner one, not a block end.
      const Locus mid = std::min(hi, be - 1);
      // The bases equal to the reference's upper case, byte for byte, carry
      // no observation: runs of them go to same at once, each other base
      // through inner.
      Locus runStart = l;
      while (l < mid) {
        // The comparison is on raw bytes, so a lower-case read base stops the run and goes to
        // inner, which folds case and finds no mismatch. If l starts at bs + 1 and the first
        // difference is at bs + 5, same gets 4 bases, inner gets bs + 5, and the next run starts
        // at bs + 6.
        l += Locus(equalPrefix(bases + a.soff + int(l - bs), upper + (l - start), int(mid - l)));
        if (l == mid) break;
        if (runStart < l) same(runStart, a.soff + int(runStart - bs), int(l - runStart));
        inner(l, a.soff + int(l - bs));
        runStart = ++l;
      }
      // The run that reached mid has not been reported by the loop, which breaks off before its
      // call to same.
      if (runStart < l) same(runStart, a.soff + int(runStart - bs), int(l - runStart));
      if (l < hi) edge(l);
    } else {
      const Locus ds = a.sloc;
      const int len = a.type == Read::INS ? a.eoff - a.soff : int(a.eloc - a.sloc);
      // Longer indels weigh more: one base gives 30, two give 40, and from 11 bases on the value
      // stays at 127.
      const int q = std::min(10 * len + 20, 127);
      // The anchor is the aligned base just before the indel, so an indel that follows a clip or
      // another indel has none. Testing ds > start also keeps ds - 1 inside the range.
      if (ds > start && a.ptype == Read::SNP && ds - 1 < end) anchor(ds - 1, q);
      if (a.type == Read::DEL)
        for (Locus l = std::max(ds, start); l < std::min(end, a.eloc); ++l) deleted(l, q);
    }
  }
}

// Asks for the record data of a read (name to the last quality) ahead of
// its walk; the read object itself must be at hand.
void prefetchRecord(const Read* r) {
  if (!r->name || !r->quals || r->len <= 0) return;
  // Addresses as integers: a read's name and qualities need not share one
  // block (then the span is skipped).
  const uintptr_t from = reinterpret_cast<uintptr_t>(r->name);
  const uintptr_t last = reinterpret_cast<uintptr_t>(r->quals) + uintptr_t(r->len);
  if (last <= from || last - from > 4096) return;
  for (uintptr_t p = from; p < last; p += 64) __builtin_prefetch(reinterpret_cast<const void*>(p));
  // The steps of 64 start at an address that need not be aligned, so the last cache line can be
  // missed by the loop and is asked for separately.
  __builtin_prefetch(reinterpret_cast<const void*>(last - 1));
}

void upperCase(const char* ref, size_t n, std::vector<uint8_t>& out) {
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = ascii_upper(uint8_t(ref[i]));
}

}  // namespace

namespace {

// v[k] += q[k] for k < count (apart, so that it is vectorised).
void addQuals(int32_t* __restrict v, const uint8_t* __restrict q, int count) {
  // The __restrict qualifiers promise that the two arrays do not overlap; callers must keep to
  // that.
  for (int k = 0; k < count; ++k) v[k] += q[k];
}

}  // namespace

void TumorNormalEvidence::collect(Locus start, Locus end, const char* ref, const std::vector<Read*>& rs) {
  const size_t n = end - start;
  upperCase(ref, n, refUpper);
  // Depths (single bases, and whole runs as differences) and quality sums
  // of the tumor (first n) and the other reads (next n) in plain arrays,
  // added to the evidence at the end.
  depthAcc.assign(2 * n, 0);
  runAcc.assign(2 * n, 0);
  if (settings.qualitySums) qualAcc.assign(2 * n, 0);
  collectRange(start, n, start, end, rs);
}

// Handles the loci lo to hi of a span of n loci from start. All arrays are indexed from start,
// with the tumor in the first n entries of the accumulators and the other reads in the next n, so
// ranges that do not overlap touch separate entries.
void TumorNormalEvidence::collectRange(Locus start, size_t n, Locus lo, Locus hi, const std::vector<Read*>& rs) {
  const Settings& s = settings;
  const bool qsums = s.qualitySums;
  // Index of the first locus past the range: a run ending there needs no
  // difference entry (and the entry belongs to the next range).
  const size_t top = hi - start;
  const uint8_t* upper = refUpper.data() + (lo - start);
  const size_t count = rs.size();
  for (size_t j = 0; j < count; ++j) {
    // The read objects four ahead, the record data of the read two ahead.
    if (j + 4 < count) __builtin_prefetch(rs[j + 4]);
    if (j + 2 < count) prefetchRecord(rs[j + 2]);
    const Read& r = *rs[j];
    // Everything a read adds lies in [pos, end).
    if (r.pos >= hi || r.end <= lo) continue;
    // Reads of any sample other than the tumor count as normal.
    const bool isTumor = AnnotationContext::sampleOf(r) == s.tumorIndex;
    const uint8_t* quals = r.getQuals();
    const size_t half = isTumor ? 0 : n;
    int32_t* dp = depthAcc.data() + half;
    int32_t* rp = runAcc.data() + half;
    int32_t* qp = qsums ? qualAcc.data() + half : nullptr;
    auto add = [&, start](Locus l, int cls, int q) {
      const size_t i = l - start;
      if (isTumor) {
        // The class goes to the upper 16 bits and the quality to the lower: class 2 with quality
        // 30 is 0x2001E. Tumor observations are kept one by one because the summary weighs each by
        // its own error rate; for the normal, counts and sums suffice.
        items[i].push_back(uint32_t(cls) << 16 | uint32_t(q));
      } else {
        normalCount[i * kClasses + size_t(cls)] += 1;
        normalQual[i * kClasses + size_t(cls)] += q;
      }
    };
    walkRead(
        r, lo, hi, upper, s,
        [&, start, dp, qp, quals](Locus l, int p, int cls, int q) {
          dp[l - start] += 1;
          if (qp) qp[l - start] += quals[p];
          if (cls >= 0) add(l, cls, q);
        },
        [start, top, rp, qp, quals](Locus l, int p, int count) {
          const size_t i = l - start;
          // A run costs two entries instead of one per locus: 3 bases from index 5 give +1 at 5
          // and -1 at 8, and the running sum below adds 1 to loci 5, 6 and 7. Quality sums differ
          // from base to base and are added singly.
          rp[i] += 1;
          if (i + size_t(count) < top) rp[i + size_t(count)] -= 1;
          if (qp) addQuals(qp + i, quals + p, count);
        },
        [&, start, dp, qp](Locus l, int q) {
          dp[l - start] += 1;
          if (qp) qp[l - start] += q;
          add(l, kIndelClass, q);
        },
        [&](Locus l, int q) { add(l, kIndelClass, q); });
  }
  // The sums may start at zero because walkRead clips runs to the range, so none is open at lo.
  int32_t tumorRun = 0, otherRun = 0;
  for (size_t i = lo - start; i < top; ++i) {
    tumorRun += runAcc[i];
    otherRun += runAcc[n + i];
    tumor[i].depth += depthAcc[i] + tumorRun;
    normal[i].depth += depthAcc[n + i] + otherRun;
    if (qsums) {
      tumor[i].qualSum += qualAcc[i];
      normal[i].qualSum += qualAcc[n + i];
    }
  }
  // Summaries.
  for (size_t i = lo - start; i < top; ++i) {
    LocusEvidence& t = tumor[i];
    int count[kClasses] = {}, sum[kClasses] = {};
    for (uint32_t it : items[i]) {
      count[it >> 16] += 1;
      sum[it >> 16] += int(it & 0xFFFF);
    }
    // The class with the greatest quality sum wins, not the one with the most reads. On a tie the
    // lower class stays, since the test is strict.
    int best = 0;
    for (int k = 1; k < kClasses; ++k)
      if (sum[k] > sum[best]) best = k;
    t.altClass = best;
    t.altCount = count[best];
    // With no alternate observation the logarithmic terms stay at zero, and the normal's summary
    // is not filled in either.
    if (t.altCount <= 0 || t.depth <= 0) continue;
    // Indel observations can outnumber the depth, so the reference count is held at zero or above.
    const double nAlt = t.altCount, nRef = std::max(t.depth - t.altCount, 0);
    // The exponent of the difference of digammas stands for the odds of reference to alternate
    // under the counts plus one each; equal counts give 1.
    const double ratio =
        std::exp(SomaticLikelihoodModel::digamma(nRef + 1) - SomaticLikelihoodModel::digamma(nAlt + 1));
    // The logarithm of the beta function at (nAlt + 1, nRef + 1). With one read of each kind it is
    // log(1/6), about -1.79.
    t.betaEntropy = MathUtil::lnGamma(nAlt + 1) + MathUtil::lnGamma(nRef + 1) - MathUtil::lnGamma(nAlt + nRef + 2);
    for (uint32_t it : items[i]) {
      if (int(it >> 16) != best) continue;
      const int v = int(it & 0xFFFF);
      const double e = v < kQualTable ? kQual.error[v] : errorOf(v);
      // The weight with which this read supports the alternate allele rather than an error. For e
      // = 0.01 and ratio 9 it is 0.99 / 1.08, about 0.917; for ratio 1 it is simply 1 - e.
      const double z = (1 - e) / (1 - e * (1 - ratio));
      const double w = z * (1 - z);
      // A rational approximation of the entropy -z log z - (1 - z) log(1 - z) that needs no
      // logarithm. At z = 0.5, w is 0.25 and the term 0.6875, against log 2 = 0.693.
      t.entropySum += w * (11 + 33 * w) / (2 + 20 * w);
      t.readSum += z * (v < kQualTable ? kQual.logit[v] : logitOf(e));
      t.altQualSum += v;
    }
    // The normal's class is chosen from its own qualities, independently of the tumor's; classify
    // then compares the two.
    LocusEvidence& nv = normal[i];
    int nb = 0;
    for (int k = 1; k < kClasses; ++k)
      if (normalQual[i * kClasses + size_t(k)] > normalQual[i * kClasses + size_t(nb)]) nb = k;
    nv.altClass = nb;
    nv.altCount = normalCount[i * kClasses + size_t(nb)];
    nv.altQualSum = normalQual[i * kClasses + size_t(nb)];
  }
}

// Replays the same walk as collect for one read and keeps what it reports at the locus, so the
// printed mark shows how the evidence pass saw the read. N means it gave an observation or differs
// from the reference, R that it agrees.
void TumorNormalEvidence::dumpPileupForRead(FILE* out, const char* ref, Locus start, Locus end, const Read& r,
                                            Locus locus) const {
  char base = 0, mark = 'R';
  int quality = 0;
  bool seen = false;
  std::vector<uint8_t> upper;
  upperCase(ref, end - start, upper);
  walkRead(
      r, start, end, upper.data(), settings,
      [&](Locus l, int p, int cls, int) {
        if (l != locus) return;
        seen = true;
        base = char(r.getBases()[p]);
        quality = r.getQuals()[p];
        if (cls >= 0 || ascii_upper(uint8_t(base)) != ascii_upper(uint8_t(ref[l - start]))) mark = 'N';
      },
      [&](Locus l, int p, int count) {
        if (locus < l || locus >= l + Locus(count)) return;
        seen = true;
        base = char(r.getBases()[p + int(locus - l)]);
        quality = r.getQuals()[p + int(locus - l)];
      },
      [&](Locus l, int) {
        if (l != locus) return;
        seen = true;
        // A deleted locus has no base or quality of its own; D and 16 are printed in their place.
        base = 'D', quality = 16, mark = 'N';
      },
      [&](Locus l, int) {
        // Comes after the aligned call for the same base, so it turns that base's R into N and
        // leaves its letter and quality.
        if (l == locus) mark = 'N';
      });
  // Reads that do not cover the locus print nothing.
  if (seen) fprintf(out, "%s %d %c %d %c\n", r.name, int(r.mapq), base, quality, mark);
}

void TumorNormalEvidence::dumpPileup(FILE* out, const char* ref, Locus start, Locus end,
                                     const std::vector<Read*>& reads, Locus locus) const {
  fprintf(out, "S Tumor pileup :\n");
  for (const Read* r : reads)
    if (AnnotationContext::sampleOf(*r) == settings.tumorIndex) dumpPileupForRead(out, ref, start, end, *r, locus);
  fprintf(out, "S Normal pileup :\n");
  for (const Read* r : reads)
    if (AnnotationContext::sampleOf(*r) != settings.tumorIndex) dumpPileupForRead(out, ref, start, end, *r, locus);
}

// The vetoes are tried in a fixed order and the first that applies ends the locus, so at most one
// is recorded here. Cheap tests on the counts come before the cache lookups.
void TumorNormalEvidence::classify(Locus start, VCFCache* germline, const std::vector<std::unique_ptr<VCFCache>>& pons,
                                   bool print) {
  const Settings& s = settings;
  const double ln10 = std::log(10.0);
  std::vector<const VCFCache::Event*> found;
  for (size_t i = 0; i < reasons.size(); ++i) {
    const LocusEvidence& t = tumor[i];
    const LocusEvidence& nv = normal[i];
    const Locus locus = start + Locus(i);
    // Messages use 1-based positions, the code 0-based ones.
    const int shown = int(locus) + 1;
    const double lod = t.logOdds();
    if (t.depth == 0) {
      reasons[i] |= NO_TUMOR_COVERAGE;
      continue;
    }
    if (print)
      fprintf(stderr, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", shown,
              t.altCount, t.depth - t.altCount, t.altQualSum, lod);
    // The log odds are natural logarithms and the setting is in log10 units, hence the division; a
    // threshold of 2 corresponds to about 4.605 in the printed value.
    if (lod / ln10 < double(s.minInitTumorLod)) {
      reasons[i] |= LOW_TUMOR_LOD;
      if (print)
        fprintf(stderr, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", shown, lod,
                double(s.minInitTumorLod) * ln10);
      continue;
    }
    if (!s.callGermlineSites) {
      if (s.normalIndex >= 0) {
        if (print)
          fprintf(stderr, "At locus %d normalAltCount=%d normalQualSum=%d\n", shown, nv.altCount, nv.altQualSum);
        // All three conditions must hold: the same class, more than 30 percent of the normal depth
        // and a quality sum above 100. At depth 30, 10 alternate reads of quality 30 pass 9 and
        // 100, and the locus is vetoed. A normal without coverage vetoes nothing, as 0 > 0 fails.
        if (nv.altClass == t.altClass && nv.altCount > 0.3 * nv.depth && nv.altQualSum > 100) {
          reasons[i] |= NORMAL_ARTIFACT;
          if (print)
            fprintf(stderr, "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                    shown, nv.altCount, 0.3 * nv.depth, nv.altQualSum, 100);
          continue;
        }
      } else if (germline) {
        found.clear();
        germline->fetch(locus, locus + 1, found);
        bool vetoed = false;
        for (const VCFCache::Event* ev : found) {
          // Fetched events count only if they span the locus, with last() exclusive.
          if (!(ev->first() <= locus && locus < ev->last())) continue;
          double af = 0;
          VCFFieldIterator fi;
          // The search ends at the first AF key; an event without one, or with no value, has
          // frequency 0.
          for (fi.init(ev, -1); fi.index >= 0; fi.next())
            if (fi.keyLength == 2 && !strncmp(fi.key, "AF", 2)) {
              af = fi.value ? strtod(fi.value, nullptr) : 0;
              break;
            }
          if (af > s.maxGermlineAf) {
            reasons[i] |= GERMLINE_AF;
            if (print)
              fprintf(stderr, "Locus %d is not active due to germline af %.6f > %.6f \n", shown, af, s.maxGermlineAf);
            vetoed = true;
            break;
          }
        }
        if (vetoed) continue;
      }
    }
    if (!s.callPonSites) {
      bool vetoed = false;
      // Any event fetched from any panel is enough, with no look at its alleles or frequency, so
      // the search stops at the first hit.
      for (auto& p : pons) {
        found.clear();
        p->fetch(locus, locus + 1, found);
        if (!found.empty()) {
          vetoed = true;
          break;
        }
      }
      if (vetoed) {
        reasons[i] |= PON_SITE;
        if (print) fprintf(stderr, "Locus %d is not active due to pon\n", shown);
        continue;
      }
    }
    if (print) fprintf(stderr, "Locus %d is active\n", shown);
  }
}

}  // namespace onco
