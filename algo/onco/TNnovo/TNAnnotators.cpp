// The seven annotators of Tolvane's small-variant detector, registered at
// start-up for that detector only, and the rules they share (TNAnnotation.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/AnnotationStats.h"
#include "algo/annotator/rawdata.h"
#include "algo/onco/DiploidLikelihoodModel.h"
#include "algo/onco/TNnovo/TNAnnotation.h"
#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"
#include "algo/onco/Vavo2Dozi/SomaticAnnotation.h"
#include "base/MathUtil.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfheader.h"

namespace tnnovo {

// Computes the INFO and FORMAT values of a small-variant record from per-read allele likelihoods,
// read flags, base and mapping qualities and the reference around the site. The read-based
// annotators keep only windows that pass annotated(), place each read in an allele column when its
// likelihood leads by more than 0.2, and tally per output column through forSamples. The
// tandem-repeat annotator works from the alleles and reference bases alone. Medians, normal-sample
// ALT totals and repeat counts also go into mutable fields of the shared context for site calling,
// so one context must not be annotated from two threads at once. Static builders at the end
// register the annotators.
bool AnnotationContextTNnovo::annotated(size_t r, int sample) const {
  const ReadClip& c = (*readClips)[r];
  // Bits are compared with the whole mask, so a mask of several bits needs all of them set.
  // clipstatus is indexed in step with readClips and must be at least as long.
  return AnnotationContext::sampleOf(*c.read) == sample && !std::isnan(row(r)[0]) &&
         ((*clipstatus)[r] & mask) == mask;
}

// Differences are in the units of the likelihood rows. For {-10, -9.5, -12} column 1 replaces
// column 0, which becomes runner-up, and the lead of 0.5 gives 1. For {-10, -10.1, -12} the lead
// is only 0.1, so the result is -1. A row with a single column has no runner-up and also gives -1,
// so callers must treat -1 as "uninformative", not as the reference.
int assignedAllele(const double* row, int columns) {
  int best = 0, second = -1;
  for (int j = 1; j < columns; ++j) {
    // The old best becomes the runner-up without a further comparison, because no earlier column
    // beat it by more than 1e-6.
    if (row[j] > row[best] + 1e-6) {
      second = best;
      best = j;
    } else if (second < 0 || row[j] > row[second] + 1e-6) {
      second = j;
    }
  }
  return second >= 0 && row[best] - row[second] > 0.2 ? best : -1;
}

// Both mates of a normal pair must get the same answer, so the second read of a pair uses the
// signs of the first read swapped. Flags 99 (first, forward) and 147 (second, reverse) both give
// +1; 83 and 163 both give -1. A paired read marked as neither or both of first and second keeps a
// and b at 0.
int pairOrientation(const Read& read) {
  uint32_t f = read.flag;
  int a = 0, b = 0;
  if ((f & 0xC1) == 0x41 || (f & 0xC1) == 0) {
    a = -1;
    b = 1;
  } else if ((f & 0xC1) == 0x81) {
    a = 1;
    b = -1;
  }
  // With the mate unmapped or on another contig, the mate's strand says nothing about the
  // fragment. Clearing the paired and mate-reverse bits makes the tests below use the read's own
  // strand only, while a and b still remember which mate it is.
  if ((f & 1) && ((f & 8) || (read.tid >= 0 && read.mtid >= 0 && read.tid != read.mtid))) f &= ~0x21u;
  const uint32_t x = f & 0x31;
  // A reverse read with a forward mate, or judged alone, takes a; the next test is its forward
  // counterpart. Mates on the same strand, such as flag 65, match neither and give 0.
  if (x == 0x11 || x == 0x10) return a;
  if (x == 0x21 || x == 0x00) return b;
  return 0;
}

// The name "A" (byte 65) gives h = 65, whose 6-bit groups from the lowest up are 1, 1, 0, 0, 0, so
// the code is "BBAAA". Only the low 30 bits are used, so different names can share a code, while
// mates with the same name always do. Unsigned arithmetic makes the overflow of long names well
// defined, and unsigned bytes keep the result independent of the signedness of char.
void readHashCode(const char* name, char out[6]) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint64_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = h * 131 + *p;
  for (int i = 0; i < 5; ++i) out[i] = kLetters[(h >> (6 * i)) & 63];
  out[5] = 0;
}

// For a reference G CA CA CA T, deleting one CA is ref "GCA", alt "G": the unit is CA, the context
// CACACAT matches 6 bases, refCount = (2 + 6) / 2 - 2 / 2 = 3 and altCount = (0 + 6) / 2 - 1 = 2.
// Inserting a CA (ref "G", alt "GCA") gives 3 and 4. The counts may already be overwritten when
// the result is false, but unit is set only on success.
bool tandemRepeat(const char* ref, int rl, const char* alt, int al, const char* context, int rem, std::string& unit,
                  int& refCount, int& altCount) {
  if (al == 0 || al == rl) return false;
  // The longer allele, without its first base, supplies the repeat unit, so a deletion takes it
  // from REF and an insertion from ALT.
  const char* X = (rl > al ? ref : alt) + 1;
  const int m = std::max(rl, al) - 1;
  int u = m;
  // Finds the shortest period that divides the length, so CACA yields CA and AAA yields A. If none
  // fits, the whole sequence remains the unit.
  for (int v = 1; m > 1 && v <= m / 2; ++v) {
    if (m % v) continue;
    bool periodic = true;
    for (int j = 0; j < m - v && periodic; ++j) periodic = X[j] == X[j + v];
    if (periodic) {
      u = v;
      break;
    }
  }
  if (u <= 0) return false;
  // Counts how many leading bases of s follow the repeated unit, starting at the given phase
  // within it, and stops at the first mismatch.
  auto matching = [&](const char* s, int n, int phase) {
    int k = 0;
    while (k < n && s[k] == X[(phase + k) % u]) ++k;
    return k;
  };
  const int mr = matching(ref + 1, rl - 1, 0);
  if (mr < rl - 1) return false;
  const int ctx = std::max(rem, 0);
  const int cr = matching(context, ctx, (rl - 1) % u);
  // The context starts right after the first REF base and so already contains the other REF bases.
  // Subtracting the units within REF keeps them from being counted twice; the ALT counts subtract
  // the same amount for the same reason.
  refCount = (rl - 1 + cr) / u - (rl - 1) / u;
  const int ma = matching(alt + 1, al - 1, 0);
  if (ma == al - 1) {
    const int ca = matching(context, ctx, (al - 1) % u);
    altCount = (al - 1 + ca) / u - (rl - 1) / u;
  } else {
    // The ALT bases leave the repeat before their end, so the run is broken and the context behind
    // them cannot extend it.
    altCount = ma / u - (rl - 1) / u;
  }
  // Without a full copy of the unit on both sides the indel is not treated as a change in repeat
  // number, which drops most insertions of novel sequence.
  if (refCount == 0 || altCount == 0) return false;
  unit.assign(X, size_t(u));
  return true;
}

}  // namespace tnnovo

namespace {

using tnnovo::AnnotationContextTNnovo;

const AnnotationContextTNnovo& tnContext(const AnnotationContext& c) {
  return dynamic_cast<const AnnotationContextTNnovo&>(c);  // std::bad_cast for another context
}

// A read of a sample other than the normal with mapping quality 0 or 255.
bool failsMapq(const AnnotationContextTNnovo& c, const Read& read, int sample) {
  return sample != c.normalSample && (read.mapq == 0 || read.mapq == 255);
}

// Subclasses share key filtering and the walk over output columns. makeRawData is static and
// cannot be virtual, so a subclass replaces it by hiding it, as StrandBiasAnnotator does. The
// setFormat overloads here drop unrequested keys, while a direct record.setFormat call goes around
// that filter. fmt must suit the overload chosen by the value's type: %d for int, a floating
// format for double.
class TNAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  static Annotator::RawData* makeRawData(const char* key) { return MedianRawData::create(key); }
  bool formatRequested(const char* key) const { return formatKeys.count(key) != 0; }
  // Filtered FORMAT setter: only requested keys are written.
  void setFormat(VariantContext& r, const std::string& sample, const char* key, const char* fmt, int v) const {
    if (formatRequested(key)) r.setFormat(sample, key, fmt, v);
  }
  void setFormat(VariantContext& r, const std::string& sample, const char* key, const char* fmt, double v) const {
    if (formatRequested(key)) r.setFormat(sample, key, fmt, v);
  }
  // Calls f(column name, sample id) for every output column.
  template <class F>
  static void forSamples(const AnnotationContext& c, F f) {
    // Column order and sample ids are separate numberings: names are found by column, reads by id.
    // Both vectors must therefore be parallel.
    for (size_t col = 0; col < c.samples->size(); ++col) f((*c.samples)[col], (*c.columnToSample)[col]);
  }
};

// When from holds any of keys, they all leave it and adds go into to (the
// header rewrites of the requested keys).
void swapKeys(std::set<std::string>& from, std::initializer_list<const char*> keys, std::set<std::string>& to,
              std::initializer_list<const char*> adds) {
  bool any = false;
  // The erase stands to the left of || so that it runs for each key; with the operands swapped,
  // the first hit would short-circuit and leave later keys in place. Erasing before inserting also
  // lets from and to be the same set.
  for (const char* k : keys) any = from.erase(k) > 0 || any;
  if (any)
    for (const char* a : adds) to.insert(a);
}

// {ref forward, ref reverse, alt forward, alt reverse}.
struct Strands {
  int v[4] = {0, 0, 0, 0};
  int sum() const { return v[0] + v[1] + v[2] + v[3]; }
};

double fisherStrand(const Strands& t) {
  MathUtil::Table2x2 table;
  table.a = t.v[0];
  table.b = t.v[1];
  table.c = t.v[2];
  table.d = t.v[3];
  const double p = StrandBiasTests::fisherExactTest(200, table, false);
  const double fs = -10 * std::log10(p);
  // A p-value of 1 gives -0.0, and one rounded slightly above 1 gives a negative score; both
  // become plain 0. A p-value of 0.01 scores 20.
  return fs > 0 ? fs : 0.0;
}

// Adding 1 to each cell avoids division by zero. An empty table gives ln(2) = 0.693, not 0. Counts
// {10, 10, 10, 0} become 11, 11, 11, 1: R = 1/11 + 11, the reference ratio is 1 and the ALT ratio
// 1/11, so the result is ln(122) = 4.804.
double oddsRatio(const Strands& t) {
  const double a = t.v[0] + 1.0, b = t.v[1] + 1.0, c = t.v[2] + 1.0, d = t.v[3] + 1.0;
  const double R = (a * d) / (b * c) + (b * c) / (a * d);
  return std::log(R * (std::min(a, b) / std::max(a, b)) / (std::min(c, d) / std::max(c, d)));
}

// The leading 1 marks a site-level INFO key and 2 a per-sample FORMAT key; the row of nulls ends
// the table.
const AnnotationKey kStrandBiasKeys[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// Keeps two independent tallies per read: SAC compares only the called columns, while SB, FS, SOR
// and the AS_ values let all columns compete. Per-sample counts are written inside the sample loop
// and pooled across samples for the INFO values afterwards. Unlike the other read-based
// annotators, it applies no mapping-quality filter of its own.
class StrandBiasAnnotator : public TNAnnotator {
 public:
  StrandBiasAnnotator(const AnnotationKey* keys, int gvcf) : TNAnnotator(keys, gvcf), cap(200) {}
  // AS_SB_TABLE carries a forward and a reverse count per allele, hence the width of 2; other keys
  // keep the base class's choice.
  static Annotator::RawData* makeRawData(const char* key) {
    if (std::string(key) == "AS_SB_TABLE") return new ASSumRawData<int>(key, 2);
    return MedianRawData::create(key);
  }
  int cap;

  void addHeader(VCFHeader& header) override {
    // GVCF output carries raw counts in place of finished statistics, so a request for either FS
    // or SOR turns into SB, and the allele-specific scores turn into AS_SB_TABLE; normal output
    // goes the other way. annotate tests the rewritten sets, so addHeader has to run first, and
    // the rewrite must precede the base call that receives the header.
    if (gvcf) {
      swapKeys(infoKeys, {"FS", "SOR"}, formatKeys, {"SB"});
      swapKeys(infoKeys, {"AS_FS", "AS_SOR"}, infoKeys, {"AS_SB_TABLE"});
    } else {
      swapKeys(formatKeys, {"SB"}, infoKeys, {"FS", "SOR"});
      swapKeys(infoKeys, {"AS_SB_TABLE"}, infoKeys, {"AS_FS", "AS_SOR"});
    }
    Annotator::addHeader(header);
  }

  void annotate(VariantContext& record, const AnnotationContext& context) const override {
    const AnnotationContextTNnovo& c = tnContext(context);
    if (!c.readClips) return;
    const int n = int(c.columns());
    // An ALT of length 0 is one that was not called; its column still exists in the likelihood
    // rows, so column numbers stay aligned with them.
    auto called = [&](int k) { return k == 0 || (*c.alts)[size_t(k - 1)].length > 0; };
    auto genotype = [&](int k) { return k == c.besti || k == c.bestj; };
    Strands sor, fs;
    std::vector<int> as(size_t(2 * n), 0), sac(size_t(2 * n)), sampleAs(size_t(2 * n));
    int seen = 0;
    forSamples(c, [&](const std::string& name, int id) {
      std::fill(sac.begin(), sac.end(), 0);
      std::fill(sampleAs.begin(), sampleAs.end(), 0);
      Strands sb;
      for (size_t r = 0; r < c.readClips->size(); ++r) {
        const Read& read = *(*c.readClips)[r].read;
        if (AnnotationContext::sampleOf(read) != id) continue;
        // Counted before the filter, so a site whose reads are all filtered out still gets FS and
        // SOR, while one without windows for the output samples gets no INFO values.
        ++seen;
        if (!c.annotated(r, id)) continue;
        const double* L = c.row(r);
        const int rev = (read.flag & 0x10) ? 1 : 0;
        // Pass 1: the called columns, plain comparisons.
        int best = -1;
        // Starting from minus infinity lets a read count when only one column is called, since its
        // lead is then infinite.
        double second = -HUGE_VAL;
        for (int k = 0; k < n; ++k) {
          if (!called(k)) continue;
          if (best < 0 || L[k] > L[best]) {
            if (best >= 0) second = std::max(second, L[best]);
            best = k;
          } else {
            second = std::max(second, L[k]);
          }
        }
        if (best >= 0 && L[best] - second > 0.2) {
          // ALT columns of the besti/bestj pair are counted with the reference here, the called
          // ALT included; pass 2 below keeps the called ALT apart.
          const int slot = (genotype(best) || best == 0) ? 0 : 2 * best;
          ++sac[size_t(slot + rev)];
        }
        // Pass 2: every column.
        best = 0;
        second = -HUGE_VAL;
        for (int k = 1; k < n; ++k) {
          if (L[k] > L[best]) {
            second = std::max(second, L[best]);
            best = k;
          } else {
            second = std::max(second, L[k]);
          }
        }
        // A read that fits an uncalled ALT best is dropped, though pass 1 may have counted it.
        // With L = {-10, -20, -5} and column 2 uncalled, SAC counts a reference read and SB counts
        // nothing.
        if (!called(best) || !(L[best] - second > 0.2)) continue;
        int i = 0, k = 0;
        // i selects the reference or ALT row of the 2x2 table and k the allele's own pair of
        // slots. A genotype ALT other than the called one joins the reference in both.
        if ((best == c.called + 1 || !genotype(best)) && best > 0) {
          i = 2;
          k = 2 * best;
        }
        ++sb.v[i + rev];
        ++sampleAs[size_t(k + rev)];
      }
      if (formatRequested("SAC"))
        for (int k = 0; k < n; ++k)
          if (called(k)) {
            record.setFormatInt(name, "SAC", sac[size_t(2 * k)]);
            record.setFormatInt(name, "SAC", sac[size_t(2 * k + 1)]);
          }
      if (formatRequested("SB"))
        for (int v : sb.v) record.setFormatInt(name, "SB", v);
      const int t = sb.sum();
      for (int j = 0; j < 4; ++j) {
        // A sample enters SOR with a single counted read but FS only with three or more, so the
        // two statistics can rest on different samples.
        if (t > 0) sor.v[j] += sb.v[j];
        if (t > 2) fs.v[j] += sb.v[j];
      }
      int asSum = 0;
      for (int v : sampleAs) asSum += v;
      // Each read counted in sb is counted once in sampleAs as well, so this is the same threshold
      // as for FS.
      if (asSum > 2)
        for (size_t j = 0; j < as.size(); ++j) as[j] += sampleAs[j];
    });
    if (seen == 0) return;
    if (!gvcf && (isRequested("AS_FS") || isRequested("AS_SOR"))) {
      for (int k = 1; k < n; ++k) {
        if (!called(k)) continue;
        Strands t;
        t.v[0] = as[0];
        t.v[1] = as[1];
        t.v[2] = as[size_t(2 * k)];
        t.v[3] = as[size_t(2 * k + 1)];
        setInfo(record, "AS_FS", "%.3f", fisherStrand(t));
        setInfo(record, "AS_SOR", "%.3f", oddsRatio(t));
      }
    }
    if (gvcf && isRequested("AS_SB_TABLE")) {
      std::string text;
      for (int k = 0; k < n; ++k) {
        if (!called(k)) continue;
        if (!text.empty()) text += '|';
        // Alleles are joined by '|' with the reference first, for example "12,9|3,4" for 12
        // forward and 9 reverse reference reads and 3 and 4 ALT reads.
        text += std::to_string(as[size_t(2 * k)]) + "," + std::to_string(as[size_t(2 * k + 1)]);
      }
      setInfo(record, "AS_SB_TABLE", "%s", text.c_str());
    }
    setInfo(record, "FS", "%.3f", fisherStrand(fs));
    setInfo(record, "SOR", "%.3f", oddsRatio(sor));
  }
};


// Looks at tumor reads only and measures how far the variant lies from each read end, as a median
// and a median absolute deviation. The results go both to the record and to the context.
class PositionInReadAnnotator : public TNAnnotator {
 public:
  using TNAnnotator::TNAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& context) const override {
    const AnnotationContextTNnovo& c = tnContext(context);
    if (!c.readClips) return;
    std::vector<uint64_t> left, right;
    const int n = int(c.columns());
    for (size_t r = 0; r < c.readClips->size(); ++r) {
      if (!c.annotated(r, c.tumorSample)) continue;
      const Read& read = *(*c.readClips)[r].read;
      if (read.mapq < 1 || read.mapq > 254) continue;
      // Accepts a read assigned to any ALT column, not just the called one; reference and
      // uninformative reads are skipped.
      if (tnnovo::assignedAllele(c.row(r), n) <= 0) continue;
      int soff = 0, eoff = 0;
      if (!read.getAlignment(record.pos, record.end, soff, eoff)) continue;
      if (soff >= 0) {
        left.push_back(uint64_t(soff));
        if (c.debugPositions) fprintf(stderr, "LEFT_PIR add read %s value %d\n", read.name, soff);
      }
      // Counts the bases to the right of the offset: length 100 and offset 30 give 69.
      const int rightOffset = read.len - soff - 1;
      if (rightOffset >= 0) {
        right.push_back(uint64_t(rightOffset));
        if (c.debugPositions) fprintf(stderr, "RIGHT_PIR add read %s value %d\n", read.name, rightOffset);
      }
    }
    // Clears results a previous record may have left in the context; -1 then tells site calling
    // that no ALT read gave an offset.
    c.medianLeft = c.medianRight = c.madLeft = c.madRight = -1;
    if (!left.empty()) {
      onco::medianAndMad(left, c.medianLeft, c.madLeft);
      record.setInfoFloat("MEDIAN_LEFT_OFFSET", c.medianLeft);
      record.setInfoFloat("MAD_LEFT_OFFSET", c.madLeft);
    }
    if (!right.empty()) {
      onco::medianAndMad(right, c.medianRight, c.madRight);
      record.setInfoFloat("MEDIAN_RIGHT_OFFSET", c.medianRight);
      record.setInfoFloat("MAD_RIGHT_OFFSET", c.madRight);
    }
  }
};

const AnnotationKey kOxoGKeys[] = {
    {2, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""},
    {2, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""},
    {2, "F1R2", "R", "Integer", "\"Count of read fragments in F1R2 pair orientation supporting each allele\""},
    {2, "F2R1", "R", "Integer", "\"Count of read fragments in F2R1 pair orientation supporting each allele\""},
    {2, "FAD", "R", "Integer", "\"Count of read fragments supporting each allele\""},
    {2, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""},
    {2, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""},
    {2, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// Counts support by pair orientation in two ways: per read (ALT_F1R2 and its kin) and per fragment
// (F1R2, F2R1, FAD), where mates sharing a name count once. Both are gathered in one pass, and the
// requested keys decide which are written.
class OxoGReadCountsAnnotator : public TNAnnotator {
 public:
  using TNAnnotator::TNAnnotator;
  void addHeader(VCFHeader& header) override {
    // FAD selects fragment counting, so per-read keys are exchanged for the fragment keys, and
    // without FAD the reverse happens. annotate relies on this when FOXOG picks its counts by
    // whether FAD is requested.
    if (formatKeys.count("FAD")) {
      swapKeys(formatKeys, {"ALT_F1R2", "REF_F1R2"}, formatKeys, {"F1R2"});
      swapKeys(formatKeys, {"ALT_F2R1", "REF_F2R1"}, formatKeys, {"F2R1"});
    } else {
      swapKeys(formatKeys, {"F1R2"}, formatKeys, {"ALT_F1R2", "REF_F1R2"});
      swapKeys(formatKeys, {"F2R1"}, formatKeys, {"ALT_F2R1", "REF_F2R1"});
    }
    Annotator::addHeader(header);
  }

  void annotate(VariantContext& record, const AnnotationContext& context) const override {
    const AnnotationContextTNnovo& c = tnContext(context);
    if (!c.readClips) return;
    const int n = int(c.columns()), alt = c.called + 1;
    std::unordered_map<std::string, int> seen;
    forSamples(c, [&](const std::string& name, int id) {
      int altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
      int f1r2[2] = {0, 0}, f2r1[2] = {0, 0}, fad[2] = {0, 0};
      // Names are tracked per sample, so equal read names in tumor and normal do not hide each
      // other.
      seen.clear();
      for (size_t r = 0; r < c.readClips->size(); ++r) {
        if (!c.annotated(r, id)) continue;
        const Read& read = *(*c.readClips)[r].read;
        if (id != c.normalSample && (read.mapq < 1 || read.mapq > 254)) continue;
        const int o = tnnovo::pairOrientation(read);
        int& count = seen[read.name];
        const int first = count == 0 ? 1 : 0;
        ++count;
        const int a = tnnovo::assignedAllele(c.row(r), n);
        if (a != alt && a != 0) {
          // Undoes the increment so that a read assigned to neither REF nor the called ALT does
          // not use up its fragment's turn; its mate can still count as first. If one mate
          // supports REF and the other ALT, the fragment goes to whichever comes first in
          // readClips.
          --count;
          continue;
        }
        const int side = a == 0 ? 0 : 1;
        int& f21 = side ? altF2R1 : refF2R1;
        int& f12 = side ? altF1R2 : refF1R2;
        if (o == -1) {
          ++f21;
          f2r1[side] += first;
        } else if (o == 1) {
          ++f12;
          f1r2[side] += first;
        }
        // Reads with no usable orientation still count towards FAD, so FAD can exceed F1R2 + F2R1.
        fad[side] += first;
      }
      setFormat(record, name, "ALT_F1R2", "%d", altF1R2);
      setFormat(record, name, "ALT_F2R1", "%d", altF2R1);
      setFormat(record, name, "REF_F1R2", "%d", refF1R2);
      setFormat(record, name, "REF_F2R1", "%d", refF2R1);
      for (int side = 0; side < 2; ++side) {
        setFormat(record, name, "F1R2", "%d", f1r2[side]);
        setFormat(record, name, "F2R1", "%d", f2r1[side]);
        setFormat(record, name, "FAD", "%d", fad[side]);
      }
      const bool fragments = formatRequested("FAD");
      const int p = fragments ? f1r2[1] : altF1R2, q = fragments ? f2r1[1] : altF2R1;
      // Only single-base substitutions qualify, and p + q > 0 guards the division. With 3 F1R2 and
      // 1 F2R1 ALT counts, a REF of C gives 1/4 = 0.250 and a REF of G gives 3/4 = 0.750.
      if (p + q > 0 && record.ref.length == 1 && !record.alts.empty() && record.alts[0].length == 1) {
        const char base = record.ref.bases[0];
        const double foxog = (base == 'A' || base == 'C') ? double(q) / (p + q) : double(p) / (p + q);
        setFormat(record, name, "FOXOG", "%.3f", foxog);
      }
    });
  }
};

// The rank-sum test object of the unit: direction -1.
struct RankSumSettings {
  int direction = 0;
};
// The function-local static is built on first use, so Registration can set the direction during
// start-up without depending on initialization order.
RankSumSettings& rankSumSettings() {
  static RankSumSettings s;
  return s;
}

// The ordered map yields one (first, second) pair per distinct value in ascending order, so ties
// share an entry: {30, 30, 20} against {30, 40} becomes (1,0), (2,1), (0,1). An empty group gives
// NaN, which the caller leaves out of the record.
double rankSum(const std::vector<int>& first, const std::vector<int>& second) {
  if (first.empty() || second.empty()) return std::nan("");
  std::map<int, std::pair<int, int>> counts;
  for (int v : first) ++counts[v].first;
  for (int v : second) ++counts[v].second;
  MathUtil::RankCounts pairs;
  pairs.reserve(counts.size());
  for (const auto& e : counts) pairs.push_back(e.second);
  return MathUtil::rank_sum_z(rankSumSettings(), int(first.size()), int(second.size()), pairs);
}

const AnnotationKey kRankSumKeys[] = {
    {2, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {2, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {2, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {2, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {2, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {2, "NBQPS", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// The read offset of reference position p: the first aligned or deleted
// event over p in the read's aligned span (cut for a short fragment), or -1.
int siteOffset(const Read& read, Locus p) {
  Locus begin = read.getAlignmentStart(), end = read.getAlignmentEnd();
  adaptorTrimmedSpan(read, begin, end);
  if (begin >= end) return -1;
  Read::Alignment a;
  read.beginAlignment(a, begin, end, Read::SNP | Read::DEL);
  while (read.nextAlignment(a)) {
    if (a.sloc > p) break;
    // In an aligned block starting at locus 100 and read offset 5, p = 103 gives 8. A deletion
    // spans no read bases, so the base just before the gap stands for the site; at the very start
    // of a read that is -1, which callers treat as not covered.
    if (a.sloc <= p && p < a.eloc) return a.eoff > a.soff ? a.soff + int(p - a.sloc) : a.soff - 1;
  }
  return -1;
}

// Compares the called ALT's reads with those of the besti/bestj columns, separately for each
// sample, and adds two plain means. These values are written whenever they can be computed,
// without the requested-key filter.
class RankSumPerSampleAnnotator : public TNAnnotator {
 public:
  using TNAnnotator::TNAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& context) const override {
    const AnnotationContextTNnovo& c = tnContext(context);
    if (!c.readClips) return;
    const int n = int(c.columns());
    const Locus p = Locus(c.pos);
    forSamples(c, [&](const std::string& name, int id) {
      std::vector<int> bq[2], mq[2], pos[2], clip[2];  // [0] alternate, [1] reference
      double endSum = 0, nbqSum = 0;
      int endCount = 0, nbqCount = 0;
      for (size_t r = 0; r < c.readClips->size(); ++r) {
        if (!c.annotated(r, id)) continue;
        const ReadClip& window = (*c.readClips)[r];
        const Read& read = *window.read;
        if (failsMapq(c, read, id)) continue;
        const int a = tnnovo::assignedAllele(c.row(r), n);
        if (a < 0) continue;
        int g;
        // The called ALT is tested first, so it stays in the alternate group even when it is also
        // part of the besti/bestj pair.
        if (a == c.called + 1) g = 0;
        else if (a == c.besti || a == c.bestj) g = 1;
        else continue;
        const int o = siteOffset(read, p);
        const int len = read.len;
        if (o >= 0 && o < len) {
          const uint8_t* q = read.getQuals();
          bq[g].push_back(q[o]);
          mq[g].push_back(read.mapq);
          // Distance to the nearer read end: in a read of 100 bases, offset 30 gives 30 and offset
          // 80 gives 19.
          const int d = o < len / 2 ? o : len - 1 - o;
          pos[g].push_back(d);
          endSum += d;
          ++endCount;
          // Takes up to 11 bases around the site, cut at the read ends, from ALT reads only:
          // offset 2 uses bases 0 to 7. Each base weighs the same in the mean, so reads cut short
          // contribute less.
          if (g == 0)
            for (int i = std::max(0, o - 5); i <= std::min(len - 1, o + 5); ++i) {
              nbqSum += q[i];
              ++nbqCount;
            }
        }
        // Counts the read bases outside the window, 10 for a length of 100 with the window from 5
        // to 95. It is recorded even when the read has no offset at the site, so this group can be
        // larger than the others.
        clip[g].push_back(len - window.eoff + window.soff);
      }
      auto put = [&](const char* key, double v) {
        if (!std::isnan(v)) record.setFormat(name, key, "%.3f", v);
      };
      put("BaseQRankSumPS", rankSum(bq[0], bq[1]));
      put("ClippingRankSumPS", rankSum(clip[0], clip[1]));
      put("MQRankSumPS", rankSum(mq[0], mq[1]));
      put("ReadPosRankSumPS", rankSum(pos[0], pos[1]));
      if (endCount) put("ReadPosEndDistPS", endSum / endCount);
      if (nbqCount) put("NBQPS", nbqSum / nbqCount);
    });
  }
};

const AnnotationKey kQssKeys[] = {{2, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
                                  {0, nullptr, nullptr, nullptr, nullptr}};

// Sums the base quality at the site over the reads assigned to REF and to the called ALT. The
// normal's ALT sum is also left in the context for site calling.
class BaseQualSumPerAlleleAnnotator : public TNAnnotator {
 public:
  using TNAnnotator::TNAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& context) const override {
    const AnnotationContextTNnovo& c = tnContext(context);
    if (!c.readClips) return;
    const int n = int(c.columns());
    const Locus p = Locus(c.pos);
    forSamples(c, [&](const std::string& name, int id) {
      int refSum = 0, altSum = 0;
      for (size_t r = 0; r < c.readClips->size(); ++r) {
        if (!c.annotated(r, id)) continue;
        const Read& read = *(*c.readClips)[r].read;
        if (failsMapq(c, read, id)) continue;
        const int a = tnnovo::assignedAllele(c.row(r), n);
        if (a != 0 && a != c.called + 1) continue;
        int soff = 0, eoff = 0;
        // The end test comes first so that getAlignment is not asked for an empty or reversed
        // interval.
        if (!(p < read.getAlignmentEnd()) || !read.getAlignment(p, read.getAlignmentEnd(), soff, eoff)) continue;
        // A read that starts at or after the site is represented by its first base.
        const int o = read.getAlignmentStart() >= p ? 0 : soff;
        if (o < 0 || o >= read.len) continue;
        const int B = read.getQuals()[o];
        if (a == 0) {
          refSum += B;
        } else {
          altSum += B;
          if (c.debugQss) fprintf(stderr, "QSS alt : %s %d\n", read.name, B);
        }
      }
      record.setFormat(name, "QSS", "%d,%d", refSum, altSum);
      if (id == c.normalSample) c.normalAltQss = altSum;
    });
  }
};

const AnnotationKey kDepthKeys[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {2, "ReadHash", "A", "String", "\"Unique IDs of reads supporting the alleles\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// Counts reads, not fragments, and derives AF, DP and AD from one pass. AF and DP are written
// although kDepthKeys does not list them; only ReadHash depends on being requested.
class DepthPerAlleleAnnotator : public TNAnnotator {
 public:
  using TNAnnotator::TNAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& context) const override {
    const AnnotationContextTNnovo& c = tnContext(context);
    if (!c.readClips) return;
    const int n = int(c.columns()), A = c.called + 1;
    const bool hashing = formatRequested("ReadHash");
    const bool triallelic = record.filters.count("triallelic_site") || record.info.count("triallelic_site");
    // With both genotype columns at the reference and no triallelic mark, only REF and the called
    // ALT are compared. For L = {-10, -9, -5} and A = 1 the read counts as ALT here, whereas the
    // general path assigns it to column 2 and counts it only as informative.
    const bool simple = !triallelic && c.besti == 0 && c.bestj == 0;
    std::string codes;
    forSamples(c, [&](const std::string& name, int id) {
      int ref = 0, alt = 0, informative = 0, hashReads = 0;
      codes.clear();
      for (size_t r = 0; r < c.readClips->size(); ++r) {
        if (!c.annotated(r, id)) continue;
        const Read& read = *(*c.readClips)[r].read;
        // Status bit 0x100 keeps a read out of ReadHash but not out of the depths. The leading
        // number in ReadHash counts eligible reads of whatever allele, uninformative ones
        // included.
        const bool eligible = hashing && !((*c.clipstatus)[r] & 0x100);
        if (eligible) ++hashReads;
        const double* L = c.row(r);
        bool altRead = false;
        if (simple) {
          const double x = L[0] - L[A];
          if (x > 0.2) {
            ++ref;
            ++informative;
          } else if (-x > 0.2) {
            ++alt;
            ++informative;
            altRead = true;
          }
        } else {
          const int a = tnnovo::assignedAllele(L, n);
          if (a >= 0) ++informative;
          if (a == 0) ++ref;
          if (a == A) {
            ++alt;
            altRead = true;
          }
        }
        char code[6] = "";
        if (altRead && eligible) {
          tnnovo::readHashCode(read.name, code);
          codes += '|';
          codes += code;
        }
        if (altRead && c.debugDepth)
          fprintf(stderr, "AD alt for %s : R%d %s %s\n", name.c_str(), int(r), read.name, code);
      }
      // The denominator includes reads assigned to other ALTs: 6 REF, 3 ALT and 1 other give DP
      // 10, AD 6,3 and AF 0.3. No informative reads give 0 rather than a division by zero.
      record.setFormat(name, "AF", "%g", informative ? double(alt) / informative : 0.0);
      record.setFormat(name, "DP", "%d", informative);
      record.setFormat(name, "AD", "%d,%d", ref, alt);
      if (hashing) record.setFormat(name, "ReadHash", "%d%s", hashReads, codes.c_str());
      if (id == c.normalSample) c.normalAltCount = alt;
    });
  }
};

const AnnotationKey kTandemKeys[] = {
    {1, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// Describes only the record's first ALT and needs no reads. If tandemRepeat reports nothing,
// neither the record nor the repeat fields of the context are touched.
class TandemRepeatAnnotator : public TNAnnotator {
 public:
  using TNAnnotator::TNAnnotator;
  void annotate(VariantContext& record, const AnnotationContext& context) const override {
    const AnnotationContextTNnovo& c = tnContext(context);
    if (record.alts.empty() || !c.refBases) return;
    const Allele& R = record.ref;
    const Allele& A = record.alts[0];
    const int64_t from = int64_t(c.pos) + 1;
    // Clamped at 0, so a site at the end of the reference window gets an empty context. A repeat
    // running past the window is counted only up to its end.
    const int rem = int(std::max<int64_t>(0, int64_t(c.refEnd) - from));
    const char* ctx = rem > 0 && from >= int64_t(c.refStart) ? c.refBases->data() + (from - c.refStart) : "";
    std::string unit;
    int refCount = 0, altCount = 0;
    if (!tnnovo::tandemRepeat(R.bases, R.length, A.bases, A.length, ctx, rem > 0 ? rem : 0, unit, refCount,
                              altCount))
      return;
    setInfo(record, "RU", "%s", unit.c_str());
    if (isRequested("STR")) record.setInfoFlag("STR", true);
    // The two calls give RPA its values in allele order, reference first.
    setInfo(record, "RPA", "%d", refCount);
    setInfo(record, "RPA", "%d", altCount);
    c.repeatUnitLength = int(unit.size());
    c.repeatUnit = unit;
    c.refRepeats = refCount;
    c.altRepeats = altCount;
  }
};

// Registration, in this order; the rank-sum direction is set first.
struct Registration {
  Registration() { rankSumSettings().direction = -1; }
};
// Objects at namespace scope in one source file are constructed in declaration order, so this one
// must stay above the builders.
Registration registration;
// The builders take consecutive ranks from here; a new annotator needs one of its own.
constexpr int kRank = AnnotatorBuilder::kLaterRank + 40;
AlgoSpecificAnnotatorBuilder<StrandBiasAnnotator, VAzuvuvivozaNovoBase> strandBiasBuilder(kStrandBiasKeys, kRank);
AlgoSpecificAnnotatorBuilder<PositionInReadAnnotator, VAzuvuvivozaNovoBase> positionBuilder(somatic::kReadPositionKeys,
                                                                                            kRank + 1);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, VAzuvuvivozaNovoBase> oxoGBuilder(kOxoGKeys, kRank + 2);
AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, VAzuvuvivozaNovoBase> rankSumBuilder(kRankSumKeys, kRank + 3);
AlgoSpecificAnnotatorBuilder<BaseQualSumPerAlleleAnnotator, VAzuvuvivozaNovoBase> qssBuilder(kQssKeys, kRank + 4);
AlgoSpecificAnnotatorBuilder<DepthPerAlleleAnnotator, VAzuvuvivozaNovoBase> depthBuilder(kDepthKeys, kRank + 5);
AlgoSpecificAnnotatorBuilder<TandemRepeatAnnotator, VAzuvuvivozaNovoBase> tandemBuilder(kTandemKeys, kRank + 6);

}  // namespace
