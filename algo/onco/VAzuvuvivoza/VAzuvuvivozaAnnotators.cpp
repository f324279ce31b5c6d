// The five annotators of VAzuvuvivoza (read-position medians, pair
// orientation counts with FOXOG, base-quality sums, allele depths, tandem
// repeats), registered at start-up for this caller only, and the rules they
// share with its site calling.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "algo/annotator/Annotator.h"
#include "algo/assembler/AsmCheck.h"
#include "algo/onco/DiploidLikelihoodModel.h"
#include "algo/onco/VAzuvuvivoza/AnnotationContextTNnovo.h"
#include "algo/onco/VAzuvuvivoza/VAzuvuvivoza.h"
#include "algo/onco/Vavo2Dozi/SomaticAnnotation.h"
#include "readdata/read.h"

namespace vazu {

namespace {

// The longest prefix of s that repeats u from phase q.
size_t cyclicMatch(const std::string& s, size_t from, const std::string& u, size_t q) {
  // Compares s, starting at from, with u repeated without end from base q. u must not be empty,
  // since its length is the divisor. With s = GATATC, from = 1, u = AT and q = 0 the match is ATAT
  // and the result 4.
  size_t j = 0;
  while (from + j < s.size() && s[from + j] == u[(q + j) % u.size()]) ++j;
  return j;
}

}  // namespace

// Decides whether going from R to A adds or removes copies of a unit, and counts the copies in
// each allele together with W, the reference from the second base of R onward. The first base of
// both alleles is taken as a shared anchor and is not compared. unit is set only on success, but
// refCount and altCount may already be written when the result is false, so look at the result
// first.
bool tandemRepeat(const std::string& R, const std::string& A, const std::string& W, std::string& unit, int& refCount,
                  int& altCount) {
  const size_t nR = R.size(), nA = A.size();
  // Equal lengths, as in a substitution, change no copy number. Past this test the longer allele
  // has at least two bases, so M has at least one.
  if (nA == 0 || nA == nR || nR == 0) return false;
  const std::string& Lg = nR > nA ? R : A;
  const std::string M = Lg.substr(1);
  const size_t l = M.size();
  size_t u = l;
  // Finds the smallest period that divides the tail evenly; without one the whole tail is the
  // unit. ATAT fails k = 1 and passes k = 2, giving AT, while ATA stays ATA.
  for (size_t k = 1; k <= l / 2; ++k) {
    if (l % k) continue;
    bool ok = true;
    for (size_t j = 0; j + k < l && ok; ++j) ok = M[j] == M[j + k];
    if (ok) {
      u = k;
      break;
    }
  }
  if (u == 0) return false;
  const std::string U = M.substr(0, u);
  const size_t f = cyclicMatch(R, 1, U, 0);
  // The tail of R must consist of the unit alone. For a deletion this holds by construction, since
  // U was cut from that tail; the test can fail for an insertion.
  if (f < nR - 1) return false;
  const int dR = int(f / u);
  const size_t t = cyclicMatch(A, 1, U, 0);
  if (W.empty()) return false;
  const size_t cR = cyclicMatch(W, 0, U, (nR - 1) % u);
  // W begins at the same base as the tail of R, so the dR copies in that tail are met twice and
  // come off both counts. R = CATAT, A = C, W = ATATATATG give U = AT and dR = 2: the reference
  // has (4 + 8) / 2 - 2 = 4 copies, the alternate 8 / 2 - 2 = 2.
  refCount = int((nR - 1 + cR) / u) - dR;
  size_t tA = t;
  // The alternate run goes on into W only when its whole tail is made of the unit; otherwise it
  // has ended inside the allele.
  if (t == nA - 1) tA = nA - 1 + cyclicMatch(W, 0, U, (nA - 1) % u);
  altCount = int(tA / u) - dR;
  if (refCount == 0 || altCount == 0) return false;
  unit = U;
  return true;
}

}  // namespace vazu

namespace {

const AnnotationContextTNnovo& tnContext(const AnnotationContext& c) {
  const auto* s = dynamic_cast<const AnnotationContextTNnovo*>(&c);
  if (!s) asm_check_failed("AnnotationContextTNnovo", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  return *s;
}

// annotate is the fixed entry and run the part each derived class supplies. run gets the context
// without const because results such as normalAltDepth and repeatUnit travel back to callSites in
// it, beside the values written to the record.
class TNnovoAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  // The context as this caller's; every annotator but the tandem-repeat one
  // needs the read list. The outputs for the engine go into the context.
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override {
    const AnnotationContextTNnovo& c = tnContext(ctx);
    if (!c.readClips && needsReads()) return;
    run(record, const_cast<AnnotationContextTNnovo&>(c));
  }
  virtual bool needsReads() const { return true; }
  virtual void run(VariantContext& record, AnnotationContextTNnovo& c) const = 0;
  bool formatRequested(const char* key) const { return formatKeys.count(key) != 0; }
  static size_t nAllele(const AnnotationContext& c) { return c.alts->size() + 1; }
  static const double* row(const AnnotationContext& c, size_t r) { return c.readAlleleLL + r * nAllele(c); }
  // A read the annotators count: its row has a reference value and its
  // status word every bit of the mask.
  static bool usable(const AnnotationContextTNnovo& c, size_t r) {
    // callSites sets the reference value of a row to NaN when the read is not marked
    // CLIP_ANNOTATED, which keeps such reads out here. The mask test asks for all its bits: mask 6
    // accepts flags 7 but not 2.
    return !std::isnan(row(c, r)[0]) && (c.readFlags[r] & c.readFlagMask) == c.readFlagMask;
  }
  static bool mapqInRange(const Read& r) { return r.mapq >= 1 && r.mapq <= 254; }
  // Each sample column with its sample id.
  template <class F>
  static void forSamples(const AnnotationContext& c, F f) {
    for (size_t col = 0; col < c.samples->size(); ++col) f((*c.samples)[col], (*c.columnToSample)[col]);
  }
};

// The locus debug flags are scoped to the site being annotated: they switch
// the debug lines of AD, QSS and the read positions for the site's region.
bool debugLines(const AnnotationContext& c) {
  return c.contig && vdzdebug::levelFor(c.contig, Locus(c.pos), Locus(c.pos) + 1) & 0x100;
}

const AnnotationKey kOxoGKeys[] = {
    {2, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {2, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {2, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {2, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {2, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationKey kQualSumKeys[] = {{2, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
                                      {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationKey kDepthKeys[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr}};
const AnnotationKey kRepeatKeys[] = {
    {1, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// Collects, from tumor reads alone, how far the site lies from either end of the read, and reduces
// the offsets to median and MAD. A read counts for whichever alternate allele it favours, not just
// the reported one.
class PositionInReadAnnotator : public TNnovoAnnotator {
 public:
  using TNnovoAnnotator::TNnovoAnnotator;
  void run(VariantContext& record, AnnotationContextTNnovo& c) const override {
    const bool dbg = debugLines(c);
    const size_t A = nAllele(c);
    const Locus s = Locus(c.pos), e = Locus(c.pos) + Locus(std::max(1, c.ref ? c.ref->length : 1));
    std::vector<uint64_t> left, right;
    for (size_t r = 0; r < c.readClips->size(); ++r) {
      const Read& read = *(*c.readClips)[r].read;
      if (!usable(c, r) || AnnotationContext::sampleOf(read) != c.tumorSample || !mapqInRange(read)) continue;
      if (vazu::informativeAllele(row(c, r), A) < 1) continue;
      if (read.pos >= e || read.end <= s) continue;
      int soff = 0, eoff = 0;
      if (!read.getAlignment(std::max(s, read.pos), e, soff, eoff)) continue;
      const int o = soff;
      if (o >= 0) {
        left.push_back(uint64_t(o));
        if (dbg) fprintf(stderr, "LEFT_PIR add read %s value %d\n", read.name, o);
      }
      // A 100-base read with the site at offset 30 has 69 bases to its right; the two offsets add
      // up to len - 1.
      const int ro = read.len - o - 1;
      if (ro >= 0) {
        right.push_back(uint64_t(ro));
        if (dbg) fprintf(stderr, "RIGHT_PIR add read %s value %d\n", read.name, ro);
      }
    }
    // Slots 0 and 1 hold the left and right medians, 2 and 3 the left and right MAD. A slot left
    // at -1 means no offset was collected, and its INFO value is then not written; callSites
    // copies the four slots for the site filters.
    std::fill(c.readPositionStats, c.readPositionStats + 4, -1.0);
    if (!left.empty()) {
      onco::medianAndMad(left, c.readPositionStats[0], c.readPositionStats[2]);
      record.setInfo("MEDIAN_LEFT_OFFSET", "%.2f", c.readPositionStats[0]);
      record.setInfo("MAD_LEFT_OFFSET", "%.2f", c.readPositionStats[2]);
    }
    if (!right.empty()) {
      onco::medianAndMad(right, c.readPositionStats[1], c.readPositionStats[3]);
      record.setInfo("MEDIAN_RIGHT_OFFSET", "%.2f", c.readPositionStats[1]);
      record.setInfo("MAD_RIGHT_OFFSET", "%.2f", c.readPositionStats[3]);
    }
  }
};

class OxoGReadCountsAnnotator : public TNnovoAnnotator {
 public:
  using TNnovoAnnotator::TNnovoAnnotator;
  void run(VariantContext& record, AnnotationContextTNnovo& c) const override {
    const size_t A = nAllele(c);
    const int reported = c.chosenAlt + 1;
    forSamples(c, [&](const std::string& name, int id) {
      int alt[2] = {0, 0}, ref[2] = {0, 0};  // [0] F1R2, [1] F2R1
      for (size_t r = 0; r < c.readClips->size(); ++r) {
        const Read& read = *(*c.readClips)[r].read;
        if (!usable(c, r) || AnnotationContext::sampleOf(read) != id || !(read.flag & 1)) continue;
        // The normal sample is exempt from the mapping-quality range, here and in the quality
        // sums; the depth counts do not test the range at all.
        if (id != c.normalSample && !mapqInRange(read)) continue;
        const int a = vazu::informativeAllele(row(c, r), A);
        if (a < 0) continue;
        // 0x10 marks the reverse strand and 0x40 the first read of a pair; exactly one of them set
        // means F1R2. Flag 99, a forward first read, and 147, its reverse mate, give k = 0, while
        // 83 has both bits and 163 neither, so they give 1.
        const int k = bool(read.flag & 0x10) != bool(read.flag & 0x40) ? 0 : 1;
        if (a == 0)
          ++ref[k];
        else if (a == reported)
          ++alt[k];
      }
      record.setFormat(name, "ALT_F1R2", "%d", alt[0]);
      record.setFormat(name, "ALT_F2R1", "%d", alt[1]);
      record.setFormat(name, "REF_F1R2", "%d", ref[0]);
      record.setFormat(name, "REF_F2R1", "%d", ref[1]);
      const bool snv = record.ref.length == 1 && !record.alts.empty() && record.alts[0].length == 1;
      double fraction = 0;
      if (vazu::foxog(snv ? record.ref.bases[0] : 0, alt[0], alt[1], snv, fraction)) {
        record.setFormat(name, "FOXOG", "%.3f", fraction);
      } else {
        record.setFormat(name, "FOXOG", "%s", ".");
      }
    });
  }
};

class BaseQualSumPerAlleleAnnotator : public TNnovoAnnotator {
 public:
  using TNnovoAnnotator::TNnovoAnnotator;
  void run(VariantContext& record, AnnotationContextTNnovo& c) const override {
    const bool dbg = debugLines(c);
    const size_t A = nAllele(c);
    const int reported = c.chosenAlt + 1;
    const Locus p = Locus(c.pos);
    forSamples(c, [&](const std::string& name, int id) {
      int sum[2] = {0, 0};
      for (size_t r = 0; r < c.readClips->size(); ++r) {
        const Read& read = *(*c.readClips)[r].read;
        if (!usable(c, r) || AnnotationContext::sampleOf(read) != id) continue;
        if (id != c.normalSample && !mapqInRange(read)) continue;
        const int a = vazu::informativeAllele(row(c, r), A);
        if (a != 0 && a != reported) continue;
        if (read.end <= p) continue;
        int soff = 0, eoff = 0;
        if (!read.getAlignment(p, read.end, soff, eoff)) continue;
        // A read that starts at or after p contributes its first base; one that starts earlier
        // uses the offset from getAlignment. The range test below keeps the lookup inside the
        // qualities.
        const int o = read.pos >= p ? 0 : soff;
        if (o < 0 || o >= read.len) continue;
        const int q = read.getQuals()[o];
        sum[a == 0 ? 0 : 1] += q;
        if (a != 0 && dbg) fprintf(stderr, "QSS alt : %s %d\n", read.name, q);
      }
      record.setFormat(name, "QSS", "%d,%d", sum[0], sum[1]);
      if (id == c.normalSample) c.normalAltQualSum = sum[1];
    });
  }
};

// Compares the reference directly with the reported allele, so a near tie between two alternate
// alleles does not matter. With allele 1 reported, a row of -5, -1, -0.9 counts as alternate,
// whereas informativeAllele returns -1 for it because its best two lie 0.1 apart.
class DepthPerAlleleAnnotator : public TNnovoAnnotator {
 public:
  using TNnovoAnnotator::TNnovoAnnotator;
  void run(VariantContext& record, AnnotationContextTNnovo& c) const override {
    const bool dbg = debugLines(c);
    const size_t reported = size_t(c.chosenAlt) + 1;
    forSamples(c, [&](const std::string& name, int id) {
      int refCount = 0, altCount = 0;
      for (size_t r = 0; r < c.readClips->size(); ++r) {
        const Read& read = *(*c.readClips)[r].read;
        if (!usable(c, r) || AnnotationContext::sampleOf(read) != id) continue;
        const double* L = row(c, r);
        if (L[0] - L[reported] > 0.2) {
          ++refCount;
        } else if (L[reported] - L[0] > 0.2) {
          ++altCount;
          if (dbg) fprintf(stderr, "AD alt for %s : R%d %s \n", name.c_str(), int(r), read.name);
        }
      }
      record.setFormat(name, "AD", "%d,%d", refCount, altCount);
      if (id == c.normalSample) c.normalAltDepth = altCount;
    });
  }
};

class TandemRepeatAnnotator : public TNnovoAnnotator {
 public:
  using TNnovoAnnotator::TNnovoAnnotator;
  bool needsReads() const override { return false; }
  void run(VariantContext& record, AnnotationContextTNnovo& c) const override {
    if (!c.refBases || !c.siteRefAllele.bases || !c.eventAlt.bases) return;
    const std::string R(c.siteRefAllele.bases, size_t(std::max(0, c.siteRefAllele.length)));
    const std::string A(c.eventAlt.bases, size_t(std::max(0, c.eventAlt.length)));
    // The alleles start with the anchor base at c.pos, so the reference text starts one base
    // later. Outside the loaded reference W stays empty, and tandemRepeat then returns false.
    const Locus from = Locus(c.pos) + 1;
    std::string W;
    if (from >= c.refStart && from < c.refEnd) W = c.refBases->substr(from - c.refStart, c.refEnd - from);
    std::string unit;
    int refCount = 0, altCount = 0;
    if (!vazu::tandemRepeat(R, A, W, unit, refCount, altCount)) return;
    if (isRequested("RU")) record.setInfo("RU", "%s", unit.c_str());
    if (isRequested("STR")) record.setInfoFlag("STR", true);
    if (isRequested("RPA")) {
      record.setInfo("RPA", "%d", refCount);
      record.setInfo("RPA", "%d", altCount);
    }
    // Filled whether or not the INFO keys were requested, because callSites takes a non-empty unit
    // as the sign of a tandem repeat and hands the counts to the site filters.
    c.repeatUnit = unit;
    c.repeatCounts[0] = refCount;
    c.repeatCounts[1] = altCount;
  }
};

// The five take neighbouring ranks, but their run methods do not depend on that order: none reads
// a context field that another one fills.
constexpr int kRank = AnnotatorBuilder::kLaterRank + 30;
AlgoSpecificAnnotatorBuilder<PositionInReadAnnotator, VAzuvuvivoza> positionBuilder(somatic::kReadPositionKeys, kRank);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, VAzuvuvivoza> oxoGBuilder(kOxoGKeys, kRank + 1);
AlgoSpecificAnnotatorBuilder<BaseQualSumPerAlleleAnnotator, VAzuvuvivoza> qualSumBuilder(kQualSumKeys, kRank + 2);
AlgoSpecificAnnotatorBuilder<DepthPerAlleleAnnotator, VAzuvuvivoza> depthBuilder(kDepthKeys, kRank + 3);
AlgoSpecificAnnotatorBuilder<TandemRepeatAnnotator, VAzuvuvivoza> repeatBuilder(kRepeatKeys, kRank + 4);

}  // namespace
