// The three-pass locus evidence of VAzuvuvivoza (see LocusEvidence.h).
#include "algo/onco/VAzuvuvivoza/LocusEvidence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "base/ascii.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

namespace vazu {

namespace {

// The quality-30 terms of the shared quality table.
struct Q30 {
  // The order matches columns 0 to 6 of the table row. The l values are added to the log sums as
  // they are; the p values are mixed by allele fraction first and then put through log10.
  double lRef, lHet, lErr, pRef, pRef3, pErr3, lNormalAlt;
};
Q30 q30() {
  const double* row = tnnovo::qualityTable[30];
  return {row[0], row[1], row[2], row[3], row[4], row[5], row[6]};
}

bool indelOrClip(int32_t type) { return type == Read::INS || type == Read::DEL || type == Read::SCL; }

// -1: not counted, 0: reference, 1: non-reference; the aligned base at l of
// the block a (quality above minBaseQual only). bases and quals are the
// read's.
int classify(const uint8_t* bases, const uint8_t* quals, const Read::Alignment& a, Locus l, char refBase,
             int minBaseQual, int& q, uint8_t& b) {
  // Read offset of locus l: with soff 5 and sloc 100, locus 103 is read base 8. The locus must lie
  // inside the block.
  const int p = a.soff + int(l - a.sloc);
  q = quals[p];
  b = bases[p];
  // The floor is exclusive: at minBaseQual 10 a base of quality 10 is left out and one of 11
  // counts. q and b are already set by then, so callers can still use them.
  if (q <= minBaseQual) return -1;
  if (ascii_upper(b) != ascii_upper(uint8_t(refBase))) return 1;
  // The walks ask for aligned and deleted blocks only, so an insertion or soft clip shows up
  // solely through the base beside it. That base counts as non-reference even when it matches.
  if (l == a.sloc && indelOrClip(a.ptype)) return 1;
  if (l + 1 == a.eloc && indelOrClip(a.ntype)) return 1;
  return 0;
}

int sampleIndex(const Read& r) { return r.rg ? r.rg->sampleIndex : -1; }

}  // namespace

// A tumor read below minMapQual falls out of all passes, since isNormal rejects it by sample.
// Normal reads have no mapping quality floor here.
bool LocusEvidence::isTumor(const Read& r) const {
  return sampleIndex(r) == settings.tumorIndex && int(r.mapq) >= settings.minMapQual;
}

bool LocusEvidence::isNormal(const Read& r) const { return sampleIndex(r) != settings.tumorIndex; }

// Later passes add to the sums in lod and set bits in reasons, so both must start from zero for
// each step. The prefix vectors have one entry more than there are loci.
void LocusEvidence::reset(Locus s, Locus count) {
  start = s;
  n = count;
  lod.assign(n, LocusLod());
  reasons.assign(n, 0);
  prefix1.assign(n + 1, 0);
  prefix2.assign(n + 1, 0);
  list1.clear();
  list2.clear();
}

void LocusEvidence::compute(Locus s, Locus count, const char* ref, const std::vector<Read*>& reads, const char* c) {
  contig = c ? c : "";
  reset(s, count);
  if (count < 1) return;
  // The whole step is asked first, so the query per locus runs only when the step has level bit 6
  // or 7. The level is stored shifted left by one because bit 0 of marks records normal coverage:
  // level 0x80 becomes 0x100.
  const int level = vdzdebug::levelFor(contig, s, s + count);
  if (level & 0xC0)
    for (Locus i = 0; i < count; ++i)
      if (vdzdebug::levelFor(contig, s + i, s + i + 1)) lod[i].marks |= uint32_t(level & 0xFFFF) << 1;
  // Without reads the reason words stay 0, which would otherwise mean active. This is why
  // probabilities() and depths() take anyReads.
  if (reads.empty()) return;
  lociCalcSingleRead1(ref, reads);
  selectCandidateLoci(ref);
  lociCalcSingleRead2(ref, reads);
  applyTumorLod();
  // When skipped, the normal sums stay 0 and bit 0 of marks stays clear, so list 2 alone decides
  // which loci are active.
  if (!settings.ignoreNormalLod) {
    lociCalcSingleRead3(ref, reads);
    checkNormal();
  }
}

template <class F>
void LocusEvidence::forTumorBlocks(const std::vector<Read*>& reads, F&& block) const {
  const Locus e = start + n;
  for (const Read* rp : reads) {
    const Read& r = *rp;
    if (!isTumor(r)) continue;
    Locus ws, we;
    DIdororediru2::Engine::readWindow(r, ws, we);
    // Cutting to the step keeps the index l - start inside the per-locus vectors.
    ws = std::max(ws, start);
    we = std::min(we, e);
    if (ws >= we) continue;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    Read::Alignment a;
    r.beginAlignment(a, ws, we, Read::SNP | Read::DEL);
    while (r.nextAlignment(a)) block(r, bases, quals, a, std::max(a.sloc, ws), std::min(a.eloc, we));
  }
}

void LocusEvidence::lociCalcSingleRead1(const char* ref, const std::vector<Read*>& reads) {
  // A deletion is treated as quality 30 and follows the same rule as a base, quality above the
  // floor: at floor 29 it counts, at 30 it does not.
  const bool countDeletions = settings.minBaseQual <= 29;
  const int minBaseQual = settings.minBaseQual;
  // The step's reference in upper case, and whether a locus of it is under
  // locus debugging (then the slower walk below prints its lines).
  refUpper.resize(n);
  bool debug = false;
  for (Locus i = 0; i < n; ++i) {
    refUpper[i] = ascii_upper(uint8_t(ref[i]));
    // One debugged locus sends the whole step through the slower walk.
    debug = debug || ((lod[i].marks >> 1) & 0x80);
  }
  if (debug) {
    lociCalcSingleRead1Debug(ref, reads);
    return;
  }
  depthCount.assign(n, 0);
  refCount.assign(n, 0);
  altCount.assign(n, 0);
  int32_t* const dep = depthCount.data();
  int32_t* const rc = refCount.data();
  int32_t* const ac = altCount.data();
  const uint8_t* const rup = refUpper.data();
  forTumorBlocks(reads, [&](const Read&, const uint8_t* bases, const uint8_t* quals, const Read::Alignment& a, Locus lo,
                            Locus hi) {
    // A block can lie outside the window, and then the offset and length below would be
    // meaningless.
    if (lo >= hi) return;
    const size_t at = lo - start;
    const int len = int(hi - lo);
    int32_t* d = dep + at;
    int32_t* rr = rc + at;
    int32_t* aa = ac + at;
    // A deleted locus gains depth in either case, but is non-reference evidence only when
    // deletions pass the quality floor.
    if (a.type == Read::DEL) {
      const int32_t del = countDeletions ? 1 : 0;
      for (int k = 0; k < len; ++k) {
        d[k] += 1;
        aa[k] += del;
      }
      return;
    }
    // Every aligned base adds depth; one above the quality floor counts
    // as reference or not. A block's first base after an indel or clip
    // and its last base before one count as non-reference whatever they
    // are (classify), so those two go the slow way.
    const bool firstEdge = lo == a.sloc && indelOrClip(a.ptype);
    const bool lastEdge = hi == a.eloc && indelOrClip(a.ntype);
    const int p0 = a.soff + int(lo - a.sloc);
    const uint8_t* q = quals + p0;
    const uint8_t* b = bases + p0;
    const uint8_t* rf = rup + at;
    const int kb = firstEdge ? 1 : 0, ke = lastEdge ? len - 1 : len;
    for (int k = kb; k < ke; ++k) {
      // Both values are 0 or 1, so the loop needs no branches. A base under the floor gives
      // counted 0 and alt 0 and adds depth alone.
      const int32_t counted = q[k] > minBaseQual ? 1 : 0;
      const int32_t alt = counted & (ascii_upper(b[k]) != rf[k] ? 1 : 0);
      d[k] += 1;
      aa[k] += alt;
      rr[k] += counted - alt;
    }
    auto edge = [&](int k) {
      d[k] += 1;
      int qv;
      uint8_t bv;
      const int kind = classify(bases, quals, a, lo + Locus(k), ref[at + size_t(k)], minBaseQual, qv, bv);
      if (kind > 0)
        aa[k] += 1;
      else if (kind == 0)
        rr[k] += 1;
    };
    if (firstEdge) edge(0);
    // A block of one base with an indel or clip on both sides is both edges at once. The extra
    // test counts it once, as edge(0) has already done so.
    if (lastEdge && (len > 1 || !firstEdge)) edge(len - 1);
  });
  for (Locus i = 0; i < n; ++i) {
    LocusLod& x = lod[i];
    // Depth includes bases under the quality floor, so it can exceed tumorRef + tumorAlt.
    x.depth += dep[i];
    x.tumorRef += rc[i];
    x.tumorAlt += ac[i];
  }
}

// Replaces the fast walk for the whole step, so its counts must stay identical to that walk's; a
// change to the counting rules belongs in both.
void LocusEvidence::lociCalcSingleRead1Debug(const char* ref, const std::vector<Read*>& reads) {
  const bool countDeletions = settings.minBaseQual <= 29;
  forTumorBlocks(reads, [&](const Read& r, const uint8_t* bases, const uint8_t* quals, const Read::Alignment& a,
                            Locus lo, Locus hi) {
    for (Locus l = lo; l < hi; ++l) {
      LocusLod& d = lod[l - start];
      d.depth += 1;
      const bool dbg = (d.marks >> 1) & 0x80;
      if (a.type == Read::DEL) {
        if (countDeletions) d.tumorAlt += 1;
        if (dbg) fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d N\n", r.name, int(r.mapq), 'D', 30);
        continue;
      }
      int q;
      uint8_t b;
      const int k = classify(bases, quals, a, l, ref[l - start], settings.minBaseQual, q, b);
      if (k < 0) continue;
      if (k)
        d.tumorAlt += 1;
      else
        d.tumorRef += 1;
      if (dbg) fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d %c\n", r.name, int(r.mapq), b, q, k ? 'N' : 'R');
    }
  });
}

void LocusEvidence::closeList(std::vector<Locus>& list, std::vector<int32_t>& prefix) const {
  // The closing entry lies past every locus of the step, so the walks can test list[k] without
  // checking the list's length.
  list.push_back(start + n);
  prefix.assign(n + 1, 0);
  // The difference of two entries is the number of surviving loci between them. Reasons 0, 2, 0
  // give 0, 1, 1, 2, so a window over the middle locus alone shows none. The reason words must be
  // final for the pass before this runs.
  for (Locus i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + (reasons[i] == 0 ? 1 : 0);
}

void LocusEvidence::selectCandidateLoci(const char* ref) {
  list1.clear();
  for (Locus i = 0; i < n; ++i) {
    const uint8_t b = uint8_t(ref[i]);
    LocusLod& d = lod[i];
    if (b != 'A' && b != 'C' && b != 'G' && b != 'T') {
      reasons[i] |= NON_ACGT_REF;
    } else if (d.tumorRef + d.tumorAlt == 0) {
      // This test comes before the division, so the fraction is never 0 / 0.
      reasons[i] |= NO_TUMOR_COUNTS;
    } else {
      d.tumorFrac = double(d.tumorAlt) / double(d.tumorRef + d.tumorAlt);
      // With 1 non-reference and 49 reference counts the fraction is 0.02 and passes the default
      // floor of 0.00001; a locus with no non-reference count has fraction 0 and fails it.
      if (d.tumorFrac < double(settings.minTumorAlleleFrac)) reasons[i] |= LOW_TUMOR_FRACTION;
    }
    if (reasons[i] == 0) list1.push_back(start + i);
  }
  closeList(list1, prefix1);
}

template <class F>
void LocusEvidence::walkCandidates(const Read& r, const std::vector<Locus>& list, const std::vector<int32_t>& prefix,
                                   const char* ref, F&& visit) const {
  Locus ws, we;
  DIdororediru2::Engine::readWindow(r, ws, we);
  ws = std::max(ws, start);
  we = std::min(we, start + n);
  // Equal prefix counts mean no candidate in the window, so the read is dropped before its
  // alignment is walked.
  if (ws >= we || prefix[we - start] == prefix[ws - start]) return;
  // Since ws is below start + n, the search stops at the closing entry at the latest and k is a
  // valid index.
  size_t k = size_t(std::lower_bound(list.begin(), list.end(), ws) - list.begin());
  const bool countDeletions = settings.minBaseQual <= 29;
  const uint8_t* bases = r.getBases();
  const uint8_t* quals = r.getQuals();
  Read::Alignment a;
  r.beginAlignment(a, ws, we, Read::SNP | Read::DEL);
  // Stops as soon as the next candidate is at or past the window end, without walking the rest of
  // the alignment. The closing entry is never below we, so it ends this loop too.
  while (list[k] < we && r.nextAlignment(a)) {
    while (list[k] < a.sloc) ++k;
    const Locus hi = std::min(a.eloc, we);
    for (; list[k] < hi; ++k) {
      const Locus l = list[k];
      if (a.type == Read::DEL) {
        // Loci that do not count are still reported, with kind -1, because pass 3 adds depth for
        // them and the debug lines show deletions.
        visit(l, countDeletions ? 1 : -1, 'D', 30, true);
        continue;
      }
      int q;
      uint8_t b;
      const int c = classify(bases, quals, a, l, ref[l - start], settings.minBaseQual, q, b);
      visit(l, c, char(b), q, false);
    }
  }
}

void LocusEvidence::lociCalcSingleRead2(const char* ref, const std::vector<Read*>& reads) {
  const Q30 t = q30();
  // The two log terms of a candidate locus depend on its fraction alone:
  // computed once per locus, the same values every read adds.
  refTerm.resize(n);
  altTerm.resize(n);
  for (Locus l : list1) {
    if (l >= start + n) break;
    const double f = lod[l - start].tumorFrac;
    // At fraction f a reference base comes from an unmutated copy with weight 1 - f or from a
    // misread mutated one with weight f. The term below mirrors this for a non-reference base. At
    // f = 0.25 the weights here are 0.75 and 0.25.
    refTerm[l - start] = std::log10((1 - f) * t.pRef + f * t.pErr3);
    altTerm[l - start] = std::log10(f * t.pRef + (1 - f) * t.pRef3);
  }
  for (const Read* rp : reads) {
    const Read& r = *rp;
    if (!isTumor(r)) continue;
    walkCandidates(r, list1, prefix1, ref, [&](Locus l, int kind, char b, int q, bool deleted) {
      LocusLod& d = lod[l - start];
      if (((d.marks >> 1) & 0x80) && (kind == 1 || deleted))
        fprintf(stderr, "lociCalcSingleRead2 %s %d %c %d N\n", r.name, int(r.mapq), b, q);
      if (kind < 0) return;
      if (kind == 0) {
        // The null sum assumes fraction 0, where a non-reference base can only be an error; the
        // other sum uses the observed fraction.
        d.tumorNullLik += t.lRef;
        d.tumorAltLik += refTerm[l - start];
      } else {
        d.tumorNullLik += t.lErr;
        d.tumorAltLik += altTerm[l - start];
      }
    });
  }
}

void LocusEvidence::applyTumorLod() {
  list2.clear();
  for (Locus l : list1) {
    if (l >= start + n) break;
    const size_t i = l - start;
    if (reasons[i]) continue;
    LocusLod& d = lod[i];
    d.tumorLod = d.tumorAltLik - d.tumorNullLik;
    // The sums are logs, so their difference is the log ratio: -8 minus -14 gives 6, above the
    // default 4. The test is strict, so exactly 4 is rejected.
    if (d.tumorLod > double(settings.minInitTumorLod))
      list2.push_back(l);
    else
      reasons[i] = LOW_TUMOR_LOD;
  }
  // Has to follow the loop, because the prefix counts must reflect the loci just rejected for pass
  // 3.
  closeList(list2, prefix2);
}

void LocusEvidence::lociCalcSingleRead3(const char* ref, const std::vector<Read*>& reads) {
  const Q30 t = q30();
  for (const Read* rp : reads) {
    const Read& r = *rp;
    if (!isNormal(r)) continue;
    walkCandidates(r, list2, prefix2, ref, [&](Locus l, int kind, char b, int q, bool deleted) {
      LocusLod& d = lod[l - start];
      // Set before the kind test, so a normal read marks the locus as covered even when its base
      // is under the quality floor.
      d.marks |= 1;
      // Normal depth is added only at loci of list 2; elsewhere the depth value covers tumor reads
      // alone.
      d.depth += 1;
      if (((d.marks >> 1) & 0x80) && (kind == 1 || deleted))
        fprintf(stderr, "lociCalcSingleRead3 %s %d %c %d N\n", r.name, int(r.mapq), b, q);
      if (kind < 0) return;
      if (kind == 0) {
        d.normalHomLik += t.lRef;
        d.normalHetLik += t.lHet;
        d.normalRef += 1;
      } else {
        d.normalHomLik += t.lErr;
        d.normalHetLik += t.lNormalAlt;
        d.normalAlt += 1;
      }
    });
  }
}

void LocusEvidence::checkNormal() {
  for (Locus l : list2) {
    if (l >= start + n) break;
    const size_t i = l - start;
    if (reasons[i]) continue;
    LocusLod& d = lod[i];
    // Higher values favour a homozygous-reference normal over a heterozygous one.
    d.normalLod = d.normalHomLik - d.normalHetLik;
    // The coverage bit matters: an uncovered locus has normalLod 0, which is below the default 1.0
    // and would be rejected. With sums -0.5 and -3.5 the value is 3, so one non-reference read
    // leaves the locus active, while four reject it.
    if (settings.hasNormal && (d.marks & 1) &&
        (d.normalLod <= settings.minNormalLodActive || d.normalAlt >= settings.maxNormalAltActive))
      reasons[i] |= NORMAL_ARTIFACT;
  }
}

void LocusEvidence::probabilities(const std::vector<char>& mask, bool anyReads, double* p) const {
  // Loci beyond the end of a shorter mask get 0.
  for (Locus i = 0; i < n; ++i) p[i] = anyReads && i < mask.size() && mask[i] && reasons[i] == 0 ? 1.0 : 0.0;
}

void LocusEvidence::depths(bool anyReads, std::vector<int>& out) const {
  out.assign(n, 0);
  if (!anyReads) return;
  for (Locus i = 0; i < n; ++i) out[i] = lod[i].depth;
}

void LocusEvidence::printSummary(const char* c, const std::vector<char>& mask) const {
  for (Locus i = 0; i < n && i < mask.size(); ++i) {
    const LocusLod& d = lod[i];
    // Loci rejected before pass 2 have no likelihoods to show. The later tests likewise end a
    // locus's lines at the stage that rejected it.
    if (!mask[i] || !((d.marks >> 1) & 0x40) || (reasons[i] & (NON_ACGT_REF | LOW_TUMOR_FRACTION | NO_TUMOR_COUNTS)))
      continue;
    const unsigned long shown = (unsigned long)(start + i) + 1;
    fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n", c, shown,
            d.tumorRef, d.tumorAlt, d.tumorFrac, d.tumorAltLik, d.tumorNullLik, d.tumorLod);
    if (reasons[i] & LOW_TUMOR_LOD) continue;
    fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n", c, shown,
            d.normalRef, d.normalAlt, d.normalHomLik, d.normalHetLik, d.normalLod);
    if (reasons[i] & NORMAL_ARTIFACT) continue;
    if (d.marks & 1)
      fprintf(stderr, "Locus %s:%lu is active after check normal.\n", c, shown);
    else
      fprintf(stderr, "Locus %s:%lu is active without normal.\n", c, shown);
  }
}

}  // namespace vazu
