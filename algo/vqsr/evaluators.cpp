// The eight evaluators of VariantEvaluator: their counters, update and merge
// rules and report columns.
#include <algorithm>
#include <cstring>

#include "algo/vqsr/VariantEvaluator.h"

namespace vareval {
namespace {

using Evaluation = VariantEvaluator::Evaluation;
using Evaluator = VariantEvaluator::Evaluator;
using Column = VariantEvaluator::Column;
using RecordPair = VariantEvaluator::RecordPair;
using RecordView = VariantEvaluator::RecordView;
using GenotypeClass = VariantEvaluator::GenotypeClass;

using ulong = unsigned long;

// The denominator is raised to at least 1, so a ratio over zero prints the numerator instead of
// infinity: ratio(5, 0) is 5 and ratio(0, 0) is 0. Both arguments must have the same type T.
template <class T>
double ratio(T a, T b) {
  return static_cast<double>(a) / static_cast<double>(std::max<T>(b, 1));
}

// Knows upper-case bases only; callers count everything that is not a transition as a
// transversion.
bool transition(char r, char a) {
  return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') || (r == 'T' && a == 'C');
}

// Yields '\0' for an empty allele, which no transition matches, so callers need no length check.
char firstByte(const Allele& a) { return a.length > 0 ? a.bases[0] : '\0'; }

bool sameAllele(const Allele& a, const Allele& b) {
  return a.length == b.length && (a.length <= 0 || memcmp(a.bases, b.bases, static_cast<size_t>(a.length)) == 0);
}

// Het and hom-var genotype numbers of a view.
struct Carriers {
  // UNKNOWN genotypes add to none of these, so the sum can be smaller than the number of samples.
  int het = 0, homVar = 0, homRef = 0, noCall = 0;
};

// The genotype classes of the last two records seen inside the current
// PairScope (generation 0: no scope, no reuse).
thread_local uint64_t tGeneration = 0;
// Counts upwards and is never reset, so a scope gets a number not used before on its thread. A
// cache entry of an earlier scope cannot match, even when a new record sits at the same address.
thread_local uint64_t tScopes = 0;
// The record pointer and the generation together are the key; the vector keeps its storage when
// the slot is refilled.
struct CachedClasses {
  const VCFCache::Event* record = nullptr;
  uint64_t generation = 0;
  std::vector<GenotypeClass> classes;
};
// Two slots hold both sides of a pair, so the eval and comp classes do not push each other out.
thread_local CachedClasses tCache[2];
thread_local int tNextSlot = 0;

// Looks for the record among the entries of the current scope and parses it on a miss. The
// returned reference points into a slot and is good until that slot is refilled, which the second
// miss after this one does.
const std::vector<GenotypeClass>& classesOf(const RecordView& v) {
  if (tGeneration != 0)
    for (const CachedClasses& c : tCache)
      if (c.generation == tGeneration && c.record == v.record) return c.classes;
  CachedClasses& slot = tCache[tNextSlot];
  // Alternates between 0 and 1, so the older of the two entries is replaced.
  tNextSlot ^= 1;
  slot.record = v.record;
  // Outside a scope this stores generation 0, which the lookup above never accepts, so such an
  // entry is not reused.
  slot.generation = tGeneration;
  v.genotypeClasses(slot.classes);
  return slot.classes;
}

// Goes through classesOf, so several evaluators asking about the same record within one PairScope
// share a single parse.
Carriers carriersOf(const RecordView& v) {
  Carriers c;
  for (GenotypeClass g : classesOf(v)) {
    if (g == VariantEvaluator::HET) ++c.het;
    else if (g == VariantEvaluator::HOM_VAR) ++c.homVar;
    else if (g == VariantEvaluator::HOM_REF) ++c.homRef;
    else if (g == VariantEvaluator::NO_CALL) ++c.noCall;
  }
  return c;
}

// Counters of N fields of type T, merged field by field.
template <class T, size_t N>
struct Fields : Evaluation {
  // The initializer zeroes the counters, so a newly created cell can be added to at once.
  T f[N] = {};
};

// Creates the counters on first use. The cast is unchecked: a cell must be used with one counter
// type throughout, which holds because a cell slot belongs to one evaluator. Calling this also
// decides that the cell exists, so the update methods return before it for records they ignore
// altogether.
template <class C>
C& cellOf(Evaluation*& cell) {
  if (!cell) cell = new C;
  return *static_cast<C*>(cell);
}

// Shared merge for evaluators whose counters are a fixed array. Cells store raw counts, and ratios
// are formed only in printRow, because ratios of partial results could not be added.
template <class C>
class AddingEvaluator : public Evaluator {
 public:
  void merge(Evaluation*& target, Evaluation*& source) const override {
    // The target is modified in place and source is left as it was; neither pointer may be null.
    auto& t = *static_cast<C*>(target);
    const auto& s = *static_cast<const C*>(source);
    for (size_t i = 0; i < std::size(t.f); ++i) t.f[i] += s.f[i];
  }
};

// ---------------------------------------------------------------- CompOverlap

struct OverlapCounters : Fields<uint64_t, 3> {};
// Indices into f. The novel sites have no counter, since printRow derives them.
enum { oEval, oAtComp, oConcordant };

class CompOverlap : public AddingEvaluator<OverlapCounters> {
 public:
  const char* name() const override { return "CompOverlap"; }
  const char* description() const override { return "The overlap between eval and comp sites"; }
  // The three counters are nested: a record reaches the second only after the first and the third
  // only after the second. Hence nConcordant <= nVariantsAtComp <= nEvalVariants, and the unsigned
  // subtraction in printRow cannot wrap.
  void update(Evaluation*& cell, const RecordPair& p) const override {
    if (!p.eval.record) return;
    auto& c = cellOf<OverlapCounters>(cell);
    c.f[oEval] += 1;
    // A filtered comp record is treated like a missing one, so the eval record ends up under
    // novelSites.
    if (!p.comp.record || p.comp.isFiltered()) return;
    c.f[oAtComp] += 1;
    if (p.eval.concordant(p.comp)) c.f[oConcordant] += 1;
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"nEvalVariants", "%d", nullptr}, {"novelSites", "%d", nullptr},     {"nVariantsAtComp", "%d", nullptr},
        {"compRate", "%.2f", nullptr},    {"nConcordant", "%d", nullptr},    {"concordantRate", "%.2f", nullptr},
    };
    return k;
  }
  void printRow(FILE* out, const Evaluation* cell, int) const override {
    const auto& c = *static_cast<const OverlapCounters*>(cell);
    const uint64_t n = c.f[oEval], at = c.f[oAtComp], conc = c.f[oConcordant];
    // With 200 eval records, 150 of them at comp and 120 concordant, the row is 200, 50, 150,
    // 75.00, 120, 80.00: the first rate is relative to the eval records, the second to those at
    // comp.
    fprintf(out, "\t%lu\t%lu\t%lu\t%.2f\t%lu\t%.2f", ulong(n), ulong(n - at), ulong(at), 100.0 * ratio(at, n),
            ulong(conc), 100.0 * ratio(conc, at));
  }
};

// ---------------------------------------------------------------- CountVariants

struct CountCounters : Fields<uint64_t, 16> {};
// This order is not the order of the report columns; printRow lists the indices explicitly.
enum {
  cCalledLoci, cRefLoci, cVariantLoci, cSNPs, cMNPs, cInsertions, cDeletions, cSymbolic, cMixed, cComplex,
  cNoCalls, cHets, cHomRef, cHomVar, cSingletons, cHomDerived
};

class CountVariants : public AddingEvaluator<CountCounters> {
 public:
  explicit CountVariants(const uint64_t* loci) : loci(loci) {}
  const char* name() const override { return "CountVariants"; }
  const char* description() const override { return "Counts different classes of variants in the sample"; }
  // Counts genotypes over the samples and then classifies the record once by its type. Genotype
  // counters grow per sample, locus and type counters per record.
  void update(Evaluation*& cell, const RecordPair& p) const override {
    if (!p.eval.record) return;
    auto& c = cellOf<CountCounters>(cell);
    int carriers = 0;
    for (GenotypeClass g : classesOf(p.eval)) {
      switch (g) {
        case VariantEvaluator::NO_CALL: c.f[cNoCalls] += 1; break;
        case VariantEvaluator::HOM_REF: c.f[cHomRef] += 1; break;
        // carriers counts copies of non-reference alleles, one for a het and two for a hom-var. A
        // total of 1 therefore means exactly one het sample and no hom-var sample.
        case VariantEvaluator::HET: c.f[cHets] += 1, carriers += 1; break;
        case VariantEvaluator::HOM_VAR: c.f[cHomVar] += 1, carriers += 2; break;
        default: break;
      }
    }
    c.f[cCalledLoci] += 1;
    const RecordView& e = p.eval;
    // The switch compares the whole bit set, so the named cases match pure types only. A record of
    // type SNP | INDEL = 3 goes to the default case and counts as mixed.
    switch (e.type) {
      case 0: c.f[cRefLoci] += 1; break;
      case VariantEvaluator::SNP:
      case VariantEvaluator::MNP:
        c.f[cVariantLoci] += 1;
        c.f[e.type == VariantEvaluator::SNP ? cSNPs : cMNPs] += 1;
        // Singletons are counted for pure SNP and MNP records; the other cases leave this counter
        // alone.
        if (carriers == 1) c.f[cSingletons] += 1;
        break;
      case VariantEvaluator::INDEL:
        c.f[cVariantLoci] += 1;
        // A simple indel has one alternate that shares its first base with REF. A to ATG is an
        // insertion and ATG to A a deletion, while ATG to AT is complex because neither side is a
        // single base. The length tests come first, as they guard the access to the first bases.
        if (e.ref.length > 0 && e.alt.length > 0 && e.ref.bases[0] == e.alt.bases[0] && e.alleleCount == 1) {
          if (e.ref.length == 1) c.f[cInsertions] += 1;
          else if (e.alt.length == 1) c.f[cDeletions] += 1;
          else c.f[cComplex] += 1;
        } else {
          c.f[cComplex] += 1;
        }
        break;
      // Symbolic records have their own counter and do not add to nVariantLoci.
      case VariantEvaluator::SYMBOLIC: c.f[cSymbolic] += 1; break;
      default:
        c.f[cVariantLoci] += 1;
        c.f[cMixed] += 1;
        break;
    }
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"nProcessedLoci", "%d", nullptr},      {"nCalledLoci", "%d", nullptr},
        {"nRefLoci", "%d", nullptr},            {"nVariantLoci", "%d", nullptr},
        {"variantRate", "%.8f", nullptr},       {"variantRatePerBp", "%.8f", nullptr},
        {"nSNPs", "%d", nullptr},               {"nMNPs", "%d", nullptr},
        {"nInsertions", "%d", nullptr},         {"nDeletions", "%d", nullptr},
        {"nComplex", "%d", nullptr},            {"nSymbolic", "%d", nullptr},
        {"nMixed", "%d", nullptr},              {"nNoCalls", "%d", nullptr},
        {"nHets", "%d", nullptr},               {"nHomRef", "%d", nullptr},
        {"nHomVar", "%d", nullptr},             {"nSingletons", "%d", nullptr},
        {"nHomDerived", "%d", nullptr},         {"heterozygosity", "%.2e", nullptr},
        {"heterozygosityPerBp", "%.2f", nullptr}, {"hetHomRatio", "%.2f", nullptr},
        {"indelRate", "%.2e", nullptr},         {"indelRatePerBp", "%.2f", nullptr},
        {"insertionDeletionRatio", "%.2f", nullptr},
    };
    return k;
  }
  void printRow(FILE* out, const Evaluation* cell, int) const override {
    const auto& c = *static_cast<const CountCounters*>(cell);
    // The count is read through the pointer when the row is printed, so it must be final by then.
    const uint64_t P = *loci;
    // All indel records, complex ones included; the base of both indel rates.
    const uint64_t I = c.f[cComplex] + c.f[cInsertions] + c.f[cDeletions];
    // The two rates are inverse views of the same counts: 500 variant loci in 1000000 processed
    // loci give 0.00050000 and 2000.00000000.
    fprintf(out, "\t%lu\t%lu\t%lu\t%lu\t%.8f\t%.8f", ulong(P), ulong(c.f[cCalledLoci]), ulong(c.f[cRefLoci]),
            ulong(c.f[cVariantLoci]), ratio(c.f[cVariantLoci], P), ratio(P, c.f[cVariantLoci]));
    // The order must match the columns from nSNPs to nHomDerived, because values and headings are
    // tied together by position alone.
    for (int i : {cSNPs, cMNPs, cInsertions, cDeletions, cComplex, cSymbolic, cMixed, cNoCalls, cHets, cHomRef,
                  cHomVar, cSingletons, cHomDerived})
      fprintf(out, "\t%lu", ulong(c.f[i]));
    fprintf(out, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", ratio(c.f[cHets], P), ratio(P, c.f[cHets]),
            ratio(c.f[cHets], c.f[cHomVar]), ratio(I, P), ratio(P, I), ratio(c.f[cInsertions], c.f[cDeletions]));
  }

 private:
  // Not owned; must stay valid as long as rows are printed.
  const uint64_t* loci;
};

// ---------------------------------------------------------------- IndelLengthHistogram

struct HistogramCounters : Fields<int32_t, 21> {};

// Field length + 10 counts the indels of that length, from -10 to 10. Length 0 cannot occur, so
// its field, number 10, holds the total that the frequencies are divided by.
class IndelLengthHistogram : public AddingEvaluator<HistogramCounters> {
 public:
  const char* name() const override { return "IndelLengthHistogram"; }
  const char* description() const override { return "Indel length histogram"; }
  void update(Evaluation*& cell, const RecordPair& p) const override {
    const RecordView& e = p.eval;
    // Accepts simple indels only: one alternate, the same first base, and one side that is a
    // single base. Complex and multiallelic records would have no single length.
    if (!e.record || e.type != VariantEvaluator::INDEL || e.alleleCount != 1 || e.ref.length <= 0 ||
        e.alt.length < 1 || e.ref.bases[0] != e.alt.bases[0] || (e.ref.length != 1 && e.alt.length != 1) ||
        e.ref.length == e.alt.length)
      return;
    const int length = e.alt.length - e.ref.length;
    // Longer indels are dropped before the cell is created and do not enter the total, so the
    // frequencies are shares of the indels of up to 10 bases.
    if (length > 10 || length < -10) return;
    auto& c = cellOf<HistogramCounters>(cell);
    // ATG to A has length 1 - 3 = -2 and is counted in field 8; the next line adds it to the
    // total.
    c.f[length + 10] += 1;
    c.f[10] += 1;
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {{"Length", "%d", nullptr}, {"Freq", "%.2f", nullptr}};
    return k;
  }
  // Ten deletion and ten insertion lengths; there is no row for length 0.
  int rows() const override { return 20; }
  void printRow(FILE* out, const Evaluation* cell, int row) const override {
    const auto& c = *static_cast<const HistogramCounters*>(cell);
    // Skips length 0: rows 0 to 9 stand for -10 to -1 and rows 10 to 19 for 1 to 10.
    const int length = row < 10 ? row - 10 : row - 9;
    fprintf(out, "\t%d\t%.2f", length, ratio(c.f[length + 10], c.f[10]));
  }
};

// ---------------------------------------------------------------- IndelSummary

struct IndelCounters : Fields<int32_t, 24> {};
// iIns1 to iIns3 and iDel1 to iDel3 must stay consecutive and in this order, because update
// computes their index from the length.
enum {
  iSNPAlleles, iSingletonSNPs, iIndelAlleles, iSingletonIndels, iGoldStandard, iIndelSites, iMultiIndelSites,
  iNovelIndels, iInsertions, iDeletions, iLargeDeletions, iLargeInsertions, iFrameshift, iInFrame, iSnpHet,
  iSnpHomVar, iIndelHet, iIndelHomVar, iIns1, iIns2, iIns3, iDel1, iDel2, iDel3
};

class IndelSummary : public AddingEvaluator<IndelCounters> {
 public:
  const char* name() const override { return "IndelSummary"; }
  const char* description() const override { return "Evaluation summary for indels"; }
  // The cell is created for each eval record, whatever its type, so a stratum without SNPs or
  // indels still gets a row of zeros.
  void update(Evaluation*& cell, const RecordPair& p) const override {
    const RecordView& e = p.eval;
    if (!e.record) return;
    auto& c = cellOf<IndelCounters>(cell);
    const Carriers g = carriersOf(e);
    // One het sample and no hom-var sample, the same condition as carriers == 1 in CountVariants.
    const bool singleton = g.homVar == 0 && g.het == 1;
    if (e.type == VariantEvaluator::SNP) {
      // Counts alleles here, while the singleton counter below grows by one per record.
      c.f[iSNPAlleles] += e.alleleCount;
      c.f[iSnpHet] += g.het;
      c.f[iSnpHomVar] += g.homVar;
      if (singleton) c.f[iSingletonSNPs] += 1;
      return;
    }
    // Pure indels only; a record that mixes an indel with another type is left out.
    if (e.type != VariantEvaluator::INDEL) return;
    c.f[iIndelSites] += 1;
    c.f[iIndelHet] += g.het;
    c.f[iIndelHomVar] += g.homVar;
    // d is the length change against REF. d = 2 goes to iIns1 + 1 = iIns2, and d = -3 to iDel1 + 2
    // = iDel3. Changes of 4 to 10 bases count as insertion or deletion only, and those above 10
    // also as large. An alternate as long as REF is not counted.
    auto measure = [&](const Allele& a) {
      const int d = a.length - e.ref.length;
      if (d > 0) {
        c.f[iInsertions] += 1;
        if (d > 10) c.f[iLargeInsertions] += 1;
        if (d <= 3) c.f[iIns1 + d - 1] += 1;
      } else if (d < 0) {
        c.f[iDeletions] += 1;
        if (d < -10) c.f[iLargeDeletions] += 1;
        if (d >= -3) c.f[iDel1 - d - 1] += 1;
      }
    };
    if (e.alleleCount == 1) {
      measure(e.alt);
    } else {
      c.f[iMultiIndelSites] += 1;
      thread_local std::vector<Allele> list;
      e.alleleList(list);
      // Entry 0 of the list is REF, so the alternates start at 1.
      for (size_t i = 1; i < list.size(); ++i) measure(list[i]);
    }
    c.f[iIndelAlleles] += e.alleleCount;
    if (singleton) c.f[iSingletonIndels] += e.alleleCount;
    // Novel means that the pair has no comp record at all; a filtered one still makes the indel
    // known, unlike in CompOverlap.
    if (!p.comp.record) c.f[iNovelIndels] += e.alleleCount;
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"n_SNPs", "%d", nullptr},
        {"n_singleton_SNPs", "%d", nullptr},
        {"n_indels", "%d", nullptr},
        {"n_singleton_indels", "%d", nullptr},
        {"n_indels_matching_gold_standard", "%d", nullptr},
        {"gold_standard_matching_rate", "%s", nullptr},
        {"n_multiallelic_indel_sites", "%s", nullptr},
        {"percent_of_sites_with_more_than_2_alleles", "%s", nullptr},
        {"SNP_to_indel_ratio", "%s", nullptr},
        {"SNP_to_indel_ratio_for_singletons", "%s", nullptr},
        {"n_novel_indels", "%d", nullptr},
        {"indel_novelty_rate", "%s", nullptr},
        {"n_insertions", "%s", nullptr},
        {"n_deletions", "%s", nullptr},
        {"insertion_to_deletion_ratio", "%s", nullptr},
        {"n_large_deletions", "%s", nullptr},
        {"n_large_insertions", "%s", nullptr},
        {"insertion_to_deletion_ratio_for_large_indels", "%s", nullptr},
        {"n_coding_indels_frameshifting", "%s", nullptr},
        {"n_coding_indels_in_frame", "%s", nullptr},
        {"frameshift_rate_for_coding_indels", "%s", nullptr},
        {"SNP_het_to_hom_ratio", "%s", nullptr},
        {"indel_het_to_hom_ratio", "%s", nullptr},
        {"ratio_of_1_and_2_to_3_bp_insertions", "%s", nullptr},
        {"ratio_of_1_and_2_to_3_bp_deletions", "%s", nullptr},
    };
    return k;
  }
  void printRow(FILE* out, const Evaluation* cell, int) const override {
    const int32_t* f = static_cast<const IndelCounters*>(cell)->f;
    // Values are tied to the columns by position, so a change in columns() needs the same change
    // here. Percentages carry the factor 100.0, plain ratios do not.
    fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f", f[iSNPAlleles], f[iSingletonSNPs], f[iIndelAlleles],
            f[iSingletonIndels], f[iGoldStandard], 100.0 * ratio(f[iGoldStandard], f[iIndelAlleles]));
    // The percentage relates multiallelic sites to indel sites, while the SNP to indel ratio
    // beside it relates alleles to alleles.
    fprintf(out, "\t%d\t%.2f\t%.2f\t%.2f", f[iMultiIndelSites], 100.0 * ratio(f[iMultiIndelSites], f[iIndelSites]),
            ratio(f[iSNPAlleles], f[iIndelAlleles]), ratio(f[iSingletonSNPs], f[iSingletonIndels]));
    fprintf(out, "\t%d\t%.2f\t%d\t%d\t%.2f", f[iNovelIndels], 100.0 * ratio(f[iNovelIndels], f[iIndelAlleles]),
            f[iInsertions], f[iDeletions], ratio(f[iInsertions], f[iDeletions]));
    fprintf(out, "\t%d\t%d\t%.2f\t%d\t%d\t%.2f", f[iLargeDeletions], f[iLargeInsertions],
            ratio(f[iLargeInsertions], f[iLargeDeletions]), f[iFrameshift], f[iInFrame],
            100.0 * ratio(f[iFrameshift], f[iFrameshift] + f[iInFrame]));
    // The last two ratios put lengths 1 and 2 together over length 3: 30, 20 and 25 insertions
    // give (30 + 20) / 25 = 2.00.
    fprintf(out, "\t%.2f\t%.2f\t%.2f\t%.2f", ratio(f[iSnpHet], f[iSnpHomVar]), ratio(f[iIndelHet], f[iIndelHomVar]),
            ratio(f[iIns1] + f[iIns2], f[iIns3]), ratio(f[iDel1] + f[iDel2], f[iDel3]));
  }
};

// ---------------------------------------------------------------- MultiallelicSummary

struct MultiCounters : Fields<int32_t, 8> {};
enum { mSNPs, mMultiSNPs, mIndels, mMultiIndels, mTi, mTv, mKnownPartial, mKnownComplete };

class MultiallelicSummary : public AddingEvaluator<MultiCounters> {
 public:
  explicit MultiallelicSummary(const uint64_t* loci) : loci(loci) {}
  const char* name() const override { return "MultiallelicSummary"; }
  const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
  // Counts all pure SNP and indel sites as the base for the ratios, then looks closer at those
  // with more than one alternate. Transitions, transversions and known alleles are determined for
  // multiallelic SNPs only.
  void update(Evaluation*& cell, const RecordPair& p) const override {
    const RecordView& e = p.eval;
    if (!e.record || (e.type != VariantEvaluator::SNP && e.type != VariantEvaluator::INDEL)) return;
    auto& c = cellOf<MultiCounters>(cell);
    c.f[e.type == VariantEvaluator::SNP ? mSNPs : mIndels] += 1;
    if (e.alleleCount == 1) return;
    if (e.type == VariantEvaluator::INDEL) {
      c.f[mMultiIndels] += 1;
      return;
    }
    c.f[mMultiSNPs] += 1;
    thread_local std::vector<Allele> list, compList;
    e.alleleList(list);
    // Works per alternate: A to G,T adds one transition and one transversion.
    for (size_t i = 1; i < list.size(); ++i) c.f[transition(firstByte(e.ref), firstByte(list[i])) ? mTi : mTv] += 1;
    if (!p.comp.record) return;
    p.comp.alleleList(compList);
    int k = 0;
    // Counts the eval alternates that also occur in comp, with entry 0, REF, skipped on both
    // sides. The break keeps an alternate from being counted twice when comp repeats it.
    for (size_t i = 1; i < list.size(); ++i)
      for (size_t j = 1; j < compList.size(); ++j)
        if (sameAllele(list[i], compList[j])) {
          ++k;
          break;
        }
    // For eval A to G,T a comp record A to G gives k = 1 of 2, partly known, and A to G,T,C gives
    // k = 2, completely known. With k = 0 neither counter grows, and the site counts as novel in
    // printRow.
    const int alternates = static_cast<int>(list.size()) - 1;
    if (k == alternates) c.f[mKnownComplete] += 1;
    else if (k > 0) c.f[mKnownPartial] += 1;
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"nProcessedLoci", "%d", nullptr},           {"nSNPs", "%d", nullptr},
        {"nMultiSNPs", "%d", nullptr},               {"processedMultiSnpRatio", "%.5f", nullptr},
        {"variantMultiSnpRatio", "%.3f", nullptr},   {"nIndels", "%d", nullptr},
        {"nMultiIndels", "%d", nullptr},             {"processedMultiIndelRatio", "%.5f", nullptr},
        {"variantMultiIndelRatio", "%.3f", nullptr}, {"nTi", "%d", nullptr},
        {"nTv", "%d", nullptr},                      {"TiTvRatio", "%.2f", nullptr},
        {"knownSNPsPartial", "%d", nullptr},         {"knownSNPsComplete", "%d", nullptr},
        {"SNPNoveltyRate", "%s", nullptr},
    };
    return k;
  }
  void printRow(FILE* out, const Evaluation* cell, int) const override {
    const int32_t* f = static_cast<const MultiCounters*>(cell)->f;
    const uint64_t P = *loci;
    // The template argument is given because the counter has 32 bits and P has 64. std::max keeps
    // a negative value from becoming a huge unsigned number.
    fprintf(out, "\t%lu\t%d\t%d\t%.5f\t%.3f", ulong(P), f[mSNPs], f[mMultiSNPs],
            ratio<uint64_t>(static_cast<uint64_t>(std::max(f[mMultiSNPs], 0)), P), ratio(f[mMultiSNPs], f[mSNPs]));
    fprintf(out, "\t%d\t%d\t%.5f\t%.3f", f[mIndels], f[mMultiIndels],
            ratio<uint64_t>(static_cast<uint64_t>(std::max(f[mMultiIndels], 0)), P),
            ratio(f[mMultiIndels], f[mIndels]));
    // The novelty rate is what remains after the known sites: with 10 multiallelic SNPs, 2 partly
    // and 3 completely known, it is 100 - 50 = 50.00. Without any multiallelic SNP it prints
    // 100.00.
    fprintf(out, "\t%d\t%d\t%.2f\t%d\t%d\t%.2f", f[mTi], f[mTv], ratio(f[mTi], f[mTv]), f[mKnownPartial],
            f[mKnownComplete], 100.0 - 100.0 * ratio(f[mKnownPartial] + f[mKnownComplete], f[mMultiSNPs]));
  }

 private:
  const uint64_t* loci;
};

// ---------------------------------------------------------------- TiTvVariantEvaluator

struct TiTvCounters : Fields<uint64_t, 6> {};
enum { tTi, tTv, tTiComp, tTvComp, tTiDerived, tTvDerived };

class TiTvVariantEvaluator : public AddingEvaluator<TiTvCounters> {
 public:
  const char* name() const override { return "TiTvVariantEvaluator"; }
  const char* description() const override { return "Ti/Tv Variant Evaluator"; }
  // Each side is counted independently, so a comp record without an eval record can create the
  // cell as well. Only single-alternate SNPs qualify, as several alternates could fall into both
  // classes.
  void update(Evaluation*& cell, const RecordPair& p) const override {
    const RecordView& e = p.eval;
    if (e.record && e.type == VariantEvaluator::SNP && e.alleleCount == 1)
      cellOf<TiTvCounters>(cell).f[transition(firstByte(e.ref), firstByte(e.alt)) ? tTi : tTv] += 1;
    const RecordView& c = p.comp;
    if (c.record && c.type == VariantEvaluator::SNP && c.alleleCount == 1)
      cellOf<TiTvCounters>(cell).f[transition(firstByte(c.ref), firstByte(c.alt)) ? tTiComp : tTvComp] += 1;
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"nTi", "%d", nullptr},        {"nTv", "%d", nullptr},       {"tiTvRatio", "%.2f", nullptr},
        {"nTiInComp", "%d", nullptr},  {"nTvInComp", "%d", nullptr}, {"TiTvRatioStandard", "%.2f", nullptr},
        {"nTiDerived", "%d", nullptr}, {"nTvDerived", "%d", nullptr}, {"tiTvDerivedRatio", "%.2f", nullptr},
    };
    return k;
  }
  void printRow(FILE* out, const Evaluation* cell, int) const override {
    const uint64_t* f = static_cast<const TiTvCounters*>(cell)->f;
    fprintf(out, "\t%lu\t%lu\t%.2f\t%lu\t%lu\t%.2f\t%lu\t%lu\t%.2f", ulong(f[tTi]), ulong(f[tTv]),
            ratio(f[tTi], f[tTv]), ulong(f[tTiComp]), ulong(f[tTvComp]), ratio(f[tTiComp], f[tTvComp]),
            ulong(f[tTiDerived]), ulong(f[tTvDerived]), ratio(f[tTiDerived], f[tTvDerived]));
  }
};

// ---------------------------------------------------------------- ValidationReport

struct ValidationCounters : Fields<int32_t, 16> {};
// The values serve as row and column numbers of a 4 by 4 table, so they must remain 0 to 3.
enum SiteStatus { NoCall = 0, Filtered = 1, Mono = 2, Poly = 3 };

// The order of the tests matters: a filter outranks the genotypes, and a sites-only line, having
// no genotypes to count, is taken as polymorphic.
SiteStatus statusOf(const RecordView& v) {
  if (!v.record || v.type == 0) return NoCall;
  if (v.isFiltered()) return Filtered;
  if (v.sitesOnly()) return Poly;
  const Carriers g = carriersOf(v);
  // A single copy of a non-reference allele in any sample is enough for Poly; samples that are all
  // hom-ref give Mono.
  return 2 * g.homVar + g.het > 0 ? Poly : Mono;
}

class ValidationReport : public AddingEvaluator<ValidationCounters> {
 public:
  const char* name() const override { return "ValidationReport"; }
  const char* description() const override {
    return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
  }
  // Driven by the comp side: eval records without a comp record are not counted, while a comp
  // record without an eval record is counted with eval status NoCall.
  void update(Evaluation*& cell, const RecordPair& p) const override {
    if (!p.comp.record) return;
    auto& c = cellOf<ValidationCounters>(cell);
    // Comp selects the row and eval the column: a polymorphic comp site whose eval record is
    // filtered goes to 3 * 4 + 1 = 13.
    c.f[statusOf(p.comp) * 4 + statusOf(p.eval)] += 1;
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"nComp", "%d", nullptr},
        {"TP", "%d", nullptr},
        {"FP", "%d", nullptr},
        {"FN", "%d", nullptr},
        {"TN", "%d", nullptr},
        {"sensitivity", "%.2f", nullptr},
        {"specificity", "%.2f", nullptr},
        {"PPV", "%.2f", nullptr},
        {"FDR", "%.2f", nullptr},
        {"CompMonoEvalNoCall", "%d", nullptr},
        {"CompMonoEvalFiltered", "%d", nullptr},
        {"CompMonoEvalMono", "%d", nullptr},
        {"CompMonoEvalPoly", "%d", nullptr},
        {"CompPolyEvalNoCall", "%d", nullptr},
        {"CompPolyEvalFiltered", "%d", nullptr},
        {"CompPolyEvalMono", "%d", nullptr},
        {"CompPolyEvalPoly", "%d", nullptr},
        {"CompFiltered", "%d", nullptr},
        {"nDifferentAlleleSites", "%d", nullptr},
    };
    return k;
  }
  void printRow(FILE* out, const Evaluation* cell, int) const override {
    const int32_t* f = static_cast<const ValidationCounters*>(cell)->f;
    auto at = [f](int comp, int eval) { return f[comp * 4 + eval]; };
    // Sums the whole table, including comp sites that are filtered or have no call, so nComp can
    // exceed TP + FP + FN + TN.
    int32_t total = 0;
    for (int i = 0; i < 16; ++i) total += f[i];
    const int32_t tp = at(Poly, Poly), fp = at(Mono, Poly);
    // For a polymorphic comp site each eval status other than Poly is a miss, a filtered eval
    // record included; for a monomorphic one the same statuses are true negatives.
    const int32_t fn = at(Poly, NoCall) + at(Poly, Filtered) + at(Poly, Mono);
    const int32_t tn = at(Mono, NoCall) + at(Mono, Filtered) + at(Mono, Mono);
    // none is the value printed when the denominator is zero. 100.0 * a is evaluated first, so the
    // division is done in floating point.
    auto pct = [](int32_t a, int32_t b, double none) { return b == 0 ? none : 100.0 * a / b; };
    // With tp = 90, fp = 5, fn = 10 and tn = 95 the rates are 90.00, 95.00, 94.74 and 5.26. With
    // no eval-positive site PPV prints 100.00 and FDR 0.00.
    fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", total, tp, fp, fn, tn, pct(tp, tp + fn, 100.0),
            pct(tn, tn + fp, 100.0), pct(tp, tp + fp, 100.0), tp + fp == 0 ? 0.0 : 100.0 - 100.0 * tp / (tp + fp));
    // Mono comes before Poly, and the statuses follow in the order of the eight CompMono and
    // CompPoly columns.
    for (int comp : {Mono, Poly})
      for (int eval : {NoCall, Filtered, Mono, Poly}) fprintf(out, "\t%d", at(comp, eval));
    fprintf(out, "\t%d\t%d", at(Filtered, 0) + at(Filtered, 1) + at(Filtered, 2) + at(Filtered, 3), 0);
  }
};

// ---------------------------------------------------------------- VariantSummary

// Groups of three classes (SNP, INDEL, SV) of five fields; group 0 is the
// site total, group i + 1 sample i.
struct SummaryCounters : Evaluation {
  // kFields stands last and so equals the number of fields; a new field goes before it.
  enum { kCount, kKnown, kTi, kTv, kDp, kFields };
  // The length is a multiple of 3 * kFields = 15 and depends on the largest number of samples
  // seen.
  std::vector<int32_t> v;
  // With three samples v has 60 values, which are four groups: the total and one per sample.
  size_t groups() const { return v.size() / (3 * kFields); }
  // The group is the most significant part of the index: at(2, 1, kTv) is (2 * 3 + 1) * 5 + 3 =
  // 38. Adding groups at the end therefore leaves the existing positions valid.
  int32_t& at(size_t group, int cls, int field) { return v[(group * 3 + static_cast<size_t>(cls)) * kFields + field]; }
  int32_t at(size_t group, int cls, int field) const {
    return v[(group * 3 + static_cast<size_t>(cls)) * kFields + field];
  }
};

// Has its own merge, because the size of its counters varies with the number of samples and
// AddingEvaluator expects a fixed array.
class VariantSummary : public Evaluator {
 public:
  explicit VariantSummary(const uint64_t* loci) : loci(loci) {}
  const char* name() const override { return "VariantSummary"; }
  const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
  void update(Evaluation*& cell, const RecordPair& p) const override {
    const RecordView& e = p.eval;
    if (!e.record) return;
    int cls;
    if (e.type == VariantEvaluator::SNP) {
      cls = 0;
    } else if (e.type == VariantEvaluator::SYMBOLIC) {
      cls = 2;
    } else if (e.type == VariantEvaluator::INDEL) {
      // An indel becomes a structural variant when an alternate differs from REF by more than 50
      // bases in either direction; a difference of exactly 50 is still an indel.
      cls = 1;
      auto large = [&](const Allele& a) { return a.length - e.ref.length > 50 || e.ref.length - a.length > 50; };
      if (e.alleleCount == 1) {
        if (large(e.alt)) cls = 2;
      } else {
        thread_local std::vector<Allele> list;
        e.alleleList(list);
        // A single large alternate moves the whole record to class 2.
        for (size_t i = 1; i < list.size(); ++i)
          if (large(list[i])) cls = 2;
      }
    } else {
      // MNPs, mixed records and records without a type bit are left out before a cell is created.
      return;
    }
    const std::vector<GenotypeClass>& classes = classesOf(e);
    // One group more than there are samples, since group 0 holds the site totals.
    const size_t groups = classes.size() + 1;
    const size_t size = groups * 3 * SummaryCounters::kFields;
    if (!cell) {
      auto* c = new SummaryCounters;
      c->v.assign(size, 0);
      cell = c;
    }
    auto& c = *static_cast<SummaryCounters*>(cell);
    // A record with more samples than seen before extends the vector with zeros; one with fewer
    // leaves the later groups untouched.
    if (c.v.size() < size) c.v.resize(size, 0);
    // -1 means that the record is not a single-alternate SNP, 1 a transition and 0 a transversion;
    // t and 1 - t can then be added without another branch.
    int t = -1;
    if (cls == 0 && e.alleleCount == 1) t = transition(firstByte(e.ref), firstByte(e.alt)) ? 1 : 0;
    c.at(0, cls, SummaryCounters::kCount) += 1;
    // Any comp record in the pair makes the site known, whether filtered or not.
    if (p.comp.record) c.at(0, cls, SummaryCounters::kKnown) += 1;
    if (t != -1) {
      c.at(0, cls, SummaryCounters::kTi) += t;
      c.at(0, cls, SummaryCounters::kTv) += 1 - t;
    }
    // Checks that FORMAT names DP, not what the depth is, so kDp counts variants and does not add
    // up depths. The column count is tested first, because a line may end before FORMAT.
    const bool dp = e.record->columnCount > static_cast<uint32_t>(VCFCache::Event::kFormat) &&
                    strstr(e.record->column(VCFCache::Event::kFormat), "DP") != nullptr;
    for (size_t i = 0; i < classes.size(); ++i) {
      const GenotypeClass g = classes[i];
      // Hom-ref samples and no-calls do not carry the variant. UNKNOWN is counted as carrying it,
      // which includes the single entry of a line without sample columns.
      if (g != VariantEvaluator::HET && g != VariantEvaluator::HOM_VAR && g != VariantEvaluator::UNKNOWN) continue;
      c.at(i + 1, cls, SummaryCounters::kCount) += 1;
      if (dp) c.at(i + 1, cls, SummaryCounters::kDp) += 1;
      if (t != -1) {
        c.at(i + 1, cls, SummaryCounters::kTi) += t;
        c.at(i + 1, cls, SummaryCounters::kTv) += 1 - t;
      }
    }
  }
  void merge(Evaluation*& target, Evaluation*& source) const override {
    // The larger vector has to be the target, so that adding the smaller one stays in range. Both
    // parameters are references to the caller's pointers: after the swap the caller keeps the
    // larger record and deletes the smaller one as source.
    if (static_cast<SummaryCounters*>(source)->v.size() > static_cast<SummaryCounters*>(target)->v.size())
      std::swap(target, source);
    auto& t = *static_cast<SummaryCounters*>(target);
    const auto& s = *static_cast<const SummaryCounters*>(source);
    // Equal indices mean the same group, class and field in both vectors, even when the lengths
    // differ.
    for (size_t i = 0; i < s.v.size(); ++i) t.v[i] += s.v[i];
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"nSamples", "%d", nullptr},         {"nProcessedLoci", "%d", nullptr},   {"nSNPs", "%d", nullptr},
        {"TiTvRatio", "%.2f", nullptr},      {"SNPNoveltyRate", "%s", nullptr},   {"nSNPsPerSample", "%d", nullptr},
        {"TiTvRatioPerSample", "%.2f", nullptr}, {"SNPDPPerSample", "%.1f", nullptr}, {"nIndels", "%d", nullptr},
        {"IndelNoveltyRate", "%s", nullptr}, {"nIndelsPerSample", "%d", nullptr}, {"IndelDPPerSample", "%.1f", nullptr},
        {"nSVs", "%d", nullptr},             {"SVNoveltyRate", "%s", nullptr},    {"nSVsPerSample", "%d", nullptr},
    };
    return k;
  }
  void printRow(FILE* out, const Evaluation* cell, int) const override {
    const auto& c = *static_cast<const SummaryCounters*>(cell);
    const size_t groups = c.groups();
    // Group 0 is not a sample, hence one less than the number of groups.
    const int32_t S = groups > 0 ? static_cast<int32_t>(groups - 1) : 0;
    // At least 1, so the per-sample averages below never divide by zero.
    const int32_t Sd = std::max<int32_t>(S, 1);
    int32_t cnt[3] = {}, dp[3] = {};
    double ratioSum[3] = {};
    for (size_t g = 1; g < groups; ++g)
      for (int k = 0; k < 3; ++k) {
        cnt[k] += c.at(g, k, SummaryCounters::kCount);
        dp[k] += c.at(g, k, SummaryCounters::kDp);
        // The ratio is formed per sample and averaged afterwards, so samples weigh the same
        // however many SNPs they have: 2/1 and 10/10 give (2 + 1) / 2 = 1.50, not 12 / 11.
        ratioSum[k] += ratio(c.at(g, k, SummaryCounters::kTi), c.at(g, k, SummaryCounters::kTv));
      }
    auto total = [&](int k, int field) { return groups > 0 ? c.at(0, k, field) : 0; };
    auto novelty = [&](int k) {
      // The share of sites without a comp record: 80 known of 100 gives 20.00, and a class without
      // sites prints 100.00.
      return 100.0 - 100.0 * ratio(total(k, SummaryCounters::kKnown), total(k, SummaryCounters::kCount));
    };
    // The per-sample counts use integer division and are cut off, so 7 SNPs over 2 samples print
    // 3; the DP average is computed as a double and would print 3.5.
    fprintf(out, "\t%d\t%lu\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f", S, ulong(*loci), total(0, SummaryCounters::kCount),
            ratio(total(0, SummaryCounters::kTi), total(0, SummaryCounters::kTv)), novelty(0), cnt[0] / Sd,
            ratioSum[0] / Sd, static_cast<double>(dp[0]) / Sd);
    fprintf(out, "\t%d\t%.2f\t%d\t%.1f", total(1, SummaryCounters::kCount), novelty(1), cnt[1] / Sd,
            static_cast<double>(dp[1]) / Sd);
    fprintf(out, "\t%d\t%.2f\t%d", total(2, SummaryCounters::kCount), novelty(2), cnt[2] / Sd);
  }

 private:
  const uint64_t* loci;
};

}  // namespace

// Starting a new generation makes the entries of earlier scopes unusable without clearing them.
PairScope::PairScope() { tGeneration = ++tScopes; }
// Generation 0 switches reuse off again, so a record that is replaced after the scope is parsed
// afresh.
PairScope::~PairScope() { tGeneration = 0; }

// The position in this list is the evaluator's number within a cell group, cells[k * 8 + e], so
// the list must have kEvaluators entries and keep one order while cells exist. The count pointer
// is stored by three of the evaluators and must outlive them.
std::vector<std::unique_ptr<Evaluator>> makeEvaluators(const uint64_t* processedLoci) {
  std::vector<std::unique_ptr<Evaluator>> out;
  out.push_back(std::make_unique<CompOverlap>());
  out.push_back(std::make_unique<CountVariants>(processedLoci));
  out.push_back(std::make_unique<IndelLengthHistogram>());
  out.push_back(std::make_unique<IndelSummary>());
  out.push_back(std::make_unique<MultiallelicSummary>(processedLoci));
  out.push_back(std::make_unique<TiTvVariantEvaluator>());
  out.push_back(std::make_unique<ValidationReport>());
  out.push_back(std::make_unique<VariantSummary>(processedLoci));
  return out;
}

}  // namespace vareval
