// The hard filters of TNfilter (per-allele thresholds and site thresholds)
// and the filters that ask the somatic clustering model: weak tumor
// evidence, artifacts seen in the normal, contamination. Each is registered under its
// key; TNfilter creates the enabled ones through the registry.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/special_functions/beta.hpp>

#include "algo/onco/OrientationModel.h"
#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilterRegistry.h"
#include "base/BrentOptimizer.h"
#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/saturate.h"
#include "readdata/vcf/variantgetter.h"
#include "readdata/vcf/vcfheader.h"

namespace {

using Probs = std::vector<double>;
using RefBases = std::vector<unsigned char>;

// Natural logs times this give log10, and log10 values divided by it give natural logs: a log10
// odds of 2 becomes 2 / 0.4343 = 4.605, which is ln 100. The filters below switch between the two
// scales often, so check the scale of each term before combining them.
constexpr double kLog10E = MathUtil::kLog10E;

// The pointer is dereferenced without a test, so the getter must hold a record; the reference is
// good only as long as that record lives.
const VariantContext& rec(const VariantGetter& g) { return *g.vc; }

// Hard filters: kind Artifact, no learning, no annotation; clone is a copy.
template <class Self>
class HardFilter : public TNFilter {
 public:
  // The cast holds only when Self is the deriving class itself, as in `class X : public
  // AlleleHardFilter<X>`. The copy carries the name, the parameters and any learned tables.
  TNFilter* clone() const override { return new Self(static_cast<const Self&>(*this)); }
  TNFilterKind kind() const override { return Artifact; }
};

// Per-allele names and the all-alleles site rule.
template <class Self>
class AlleleHardFilter : public HardFilter<Self> {
 public:
  std::vector<std::string> alleleFilters(const Probs& p, double t) const override {
    // `this->` is needed because the base class depends on Self; without it the compiler would not
    // look the name up there.
    return this->perAlleleNames(p, t);
  }
  std::map<std::string, double> siteFilters(const Probs& p, double t) const override {
    return this->allAllelesRule(p, t);
  }
};

// No per-allele names; the first-allele site rule.
template <class Self>
class SiteHardFilter : public HardFilter<Self> {
 public:
  std::map<std::string, double> siteFilters(const Probs& p, double t) const override {
    // The filters built on this class give every allele the same value, so testing the first one
    // decides for the whole site.
    return this->firstAlleleRule(p, t);
  }
};

// With n = 0 the result is empty, which callers read as no opinion.
Probs copies(size_t n, double v) { return Probs(n, v); }

// ---------------------------------------------------------------- per allele

class BaseQualityTNFilter : public AlleleHardFilter<BaseQualityTNFilter> {
 public:
  // getReal goes through map::at, so the name must be spelled as in the parameter table of the
  // filter's key; a mismatch throws std::out_of_range at construction. The same holds for the
  // other constructors here.
  BaseQualityTNFilter(const TNFilterParams& p, const TNFilterContext&) : minMedian(p.getReal("min_median_base_qual")) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    // Entry 0 is the reference and entry i belongs to ALT i - 1, hence the loop from 1. With a
    // minimum of 20, MBQ 30,18,20 gives {1, 0}: a value equal to the minimum passes. A missing
    // list gives an empty result.
    const Probs mbq = g.infoDoubles("MBQ", {});
    Probs out;
    for (size_t i = 1; i < mbq.size(); ++i) out.push_back(mbq[i] < minMedian ? 1.0 : 0.0);
    return out;
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"alt median base quality\""); }
  double minMedian;
};

// Per-allele test of the median mapping quality, where a long insertion is judged by the
// reference's median instead of its own.
class MappingQualityTNFilter : public AlleleHardFilter<MappingQualityTNFilter> {
 public:
  MappingQualityTNFilter(const TNFilterParams& p, const TNFilterContext&)
      : minMedian(p.getReal("min_median_map_qual")), longIndel(p.getInt("long_indel_length")) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    const Probs mmq = g.infoDoubles("MMQ", {});
    const VariantContext& vc = rec(g);
    // A list naming alleles the record lacks gives no opinion.
    if (mmq.size() < 2 || mmq.size() > vc.alts.size() + 1) return {};
    Probs out;
    for (size_t i = 1; i < mmq.size(); ++i) {
      const Allele& alt = vc.alts[i - 1];
      if (alt.isSymbolic()) {
        // A symbolic allele has no length to compare; pushing 0 keeps the output aligned with the
        // ALT order.
        out.push_back(0.0);
        continue;
      }
      // Positive for insertions and negative for deletions. With REF of 1 base, ALT of 7 and a
      // limit of 5, d is 6 and mmq[0] is judged; a deletion of the same size has d = -6 and is
      // judged by its own value.
      const int d = alt.length - vc.ref.length;
      const double v = d >= longIndel ? mmq[0] : mmq[i];
      out.push_back(v < minMedian ? 1.0 : 0.0);
    }
    return out;
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"ref - alt median mapping quality\""); }
  double minMedian;
  int32_t longIndel;
};

// Per-allele test of how far from the read ends the ALT bases lie.
class ReadPositionTNFilter : public AlleleHardFilter<ReadPositionTNFilter> {
 public:
  ReadPositionTNFilter(const TNFilterParams& p, const TNFilterContext&) : minMedian(p.getInt("min_median_pos")) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    Probs out;
    // The list has no reference entry, so each value maps straight to an ALT. A value of -1 or
    // below counts as unknown and passes; with a minimum of 5, values -1,3,5 give {0, 1, 0}.
    for (double v : g.infoDoubles("MPOS", {})) out.push_back(v > -1 && v < minMedian ? 1.0 : 0.0);
    return out;
  }
  void addHeaderLines(VCFHeader& h) override {
    addFilterLine(h, "\"median distance of alt variants from end of reads\"");
  }
  int32_t minMedian;
};

// Per-allele test on the tumor sample's AF field alone; the normal sample plays no part.
class AlleleFractionTNFilter : public AlleleHardFilter<AlleleFractionTNFilter> {
 public:
  AlleleFractionTNFilter(const TNFilterParams& p, const TNFilterContext& c)
      : tumor(c.tumorSample), minAf(p.getReal("min_tumor_af")) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    Probs out;
    // AF has one value per ALT and none for the reference, so no index shift is needed. A fraction
    // equal to the minimum passes, and a missing field leaves the result empty.
    for (double v : g.formatDoubles(tumor, "AF", {})) out.push_back(v < minAf ? 1.0 : 0.0);
    return out;
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"Allele fraction is below specified threshold\""); }
  std::string tumor;
  double minAf;
};

// Per-allele test of the number of distinct ALT reads as given in the record; nothing is counted
// here.
class DuplicateReadTNFilter : public AlleleHardFilter<DuplicateReadTNFilter> {
 public:
  DuplicateReadTNFilter(const TNFilterParams& p, const TNFilterContext&) : minUnique(p.getInt("unique_alt_reads")) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    Probs out;
    // One count per ALT without a reference entry; a count equal to the minimum passes.
    for (int v : g.infoInts("AS_UNIQ_ALT_READ_COUNT", {})) out.push_back(v < minUnique ? 1.0 : 0.0);
    return out;
  }
  void addHeaderLines(VCFHeader& h) override {
    addFilterLine(h, "\"evidence for alt allele is overrepresented by apparent duplicates\"");
  }
  int32_t minUnique;
};

// Looks for ALT alleles whose reads all come from one strand, using the strand table of the
// record.
class StrictStrandBiasTNFilter : public AlleleHardFilter<StrictStrandBiasTNFilter> {
 public:
  StrictStrandBiasTNFilter(const TNFilterParams& p, const TNFilterContext&)
      : minPerStrand(p.getInt("min_alt_reads_per_strand")) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    // A limit of 0 switches the filter off.
    if (minPerStrand == 0) return {};
    const VariantContext& vc = rec(g);
    std::string text;
    // The strand table contains commas, so it arrives as a list cut in the wrong places:
    // "10,12|5,0" comes as "10", "12|5" and "0". Joining with commas restores the text that
    // parseStrandTable expects.
    for (const std::string& v : g.infoList("AS_SB_TABLE")) text += (text.empty() ? "" : ",") + v;
    if (text.empty() || vc.alts.empty()) return {};
    // Group 0 is the reference and group i is ALT i - 1. A number that does not parse throws out
    // of predict.
    const std::vector<std::vector<int>> groups = parseStrandTable(text);
    // A table that does not describe every allele gives no opinion.
    if (groups.size() != vc.alts.size() + 1) return {};
    Probs out;
    // Tells a record with only symbolic ALTs, which ends as no opinion, from one where a real
    // allele was tested and passed.
    bool any = false;
    for (size_t i = 1; i <= vc.alts.size(); ++i) {
      if (vc.alts[i - 1].isSymbolic()) {
        out.push_back(0.0);
        continue;
      }
      any = true;
      bool fail = false;
      for (int n : groups[i]) fail = fail || n <= 0;
      out.push_back(fail ? 1.0 : 0.0);
    }
    if (!any) return {};
    return out;
  }
  void addHeaderLines(VCFHeader& h) override {
    addFilterLine(h, "\"Evidence for alt allele is not represented in both directions\"");
  }
  int32_t minPerStrand;
};

// ---------------------------------------------------------------- site

class FragmentLengthTNFilter : public SiteHardFilter<FragmentLengthTNFilter> {
 public:
  // Compares the reference's median fragment length with that of the first ALT and gives the
  // verdict to all alleles.
  FragmentLengthTNFilter(const TNFilterParams& p, const TNFilterContext&) : maxDiff(p.getInt("max_mfrl_diff")) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    const Probs mfrl = g.infoDoubles("MFRL", {});
    if (mfrl.size() < 2) return {};
    // Only entries 0 and 1 are used. MFRL 300,180 with a limit of 100 differs by 120 and fails; a
    // difference of exactly 100 passes.
    return copies(rec(g).alts.size(), std::fabs(mfrl[1] - mfrl[0]) > maxDiff ? 1.0 : 0.0);
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"abs(ref - alt) median fragment length\""); }
  int32_t maxDiff;
};

// Fails a site where too many ALT alleles have strong tumor evidence at the same time.
class MultiAllelicFilter : public SiteHardFilter<MultiAllelicFilter> {
 public:
  MultiAllelicFilter(const TNFilterParams& p, const TNFilterContext&) : maxAltCount(p.getInt("max_alt_count")) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    const Probs tlod = g.infoDoubles("TLOD", {});
    if (tlod.empty()) return {};
    // Both comparisons are strict: with a limit of 1, one allele above the TLOD threshold passes
    // and two fail the site.
    const long above = std::count_if(tlod.begin(), tlod.end(), [this](double v) { return v > tlodThreshold; });
    // The length follows the TLOD list here, while the other site filters use the number of ALTs
    // in the record.
    return copies(tlod.size(), above > maxAltCount ? 1.0 : 0.0);
  }
  void addHeaderLines(VCFHeader& h) override {
    addFilterLine(h, "\"Site filtered because too many alt alleles pass tumor LOD\"");
  }
  int32_t maxAltCount;
  double tlodThreshold = 2.171472409516259;
};

// Fails a site by the event count that the record carries for its surroundings.
class ClusteredEventsTNFilter : public SiteHardFilter<ClusteredEventsTNFilter> {
 public:
  ClusteredEventsTNFilter(const TNFilterParams& p, const TNFilterContext&) : maxEvents(p.getInt("max_event_count")) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    const std::vector<int> ecnt = g.infoInts("ECNT", {});
    if (ecnt.empty()) return {};
    // ECNT is read as one number for the record; further entries are ignored. A count equal to the
    // limit passes.
    return copies(rec(g).alts.size(), ecnt[0] > maxEvents ? 1.0 : 0.0);
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"Clustered events observed in the tumor\""); }
  int32_t maxEvents;
};

// Compares the number of N bases at the site with the number of ALT reads.
class NRatioTNFilter : public SiteHardFilter<NRatioTNFilter> {
 public:
  NRatioTNFilter(const TNFilterParams& p, const TNFilterContext& c)
      : tumor(c.tumorSample), normal(c.normalSample), maxRatio(p.getReal("max_n_ratio")) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    // A limit of 1 or more switches the filter off before any field is read.
    if (maxRatio >= 1) return {};
    const std::vector<int> ncount = g.infoInts("NCount", {});
    // Without N bases there is nothing to weigh, so the site gets no opinion instead of a pass of
    // 0.
    if (ncount.empty() || ncount[0] == 0) return {};
    const Probs ad = g.formatDoubles(tumor, "AD", {});
    if (ad.empty()) return {};
    int sum = 0;
    // The values are doubles, so the running sum is converted back to int at each step.
    for (double v : ad) sum = sat_cast<int>(sum + v);
    int alt = sat_cast<int>(sum - ad[0]);
    if (!normal.empty()) {
      const Probs nad = g.formatDoubles(normal, "AD", {});
      if (nad.empty()) return {};
      alt = sat_cast<int>(alt - nad[0]);
    }
    // Guards the division below.
    if (alt == 0) return {};
    // With no normal sample, tumor AD 80,15,5 gives sum 100 and alt 20; an NCount of 5 then gives
    // 0.25. Unlike the other limits in this group, reaching the maximum exactly already fails.
    const double ratio = static_cast<double>(ncount[0]) / static_cast<double>(alt);
    return copies(rec(g).alts.size(), ratio >= maxRatio ? 1.0 : 0.0);
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"Ratio of N to alt exceeds specified ratio\""); }
  std::string tumor, normal;
  double maxRatio;
};

class PanelofNormalTNFilter : public SiteHardFilter<PanelofNormalTNFilter> {
 public:
  PanelofNormalTNFilter(const TNFilterParams&, const TNFilterContext&) {}
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    // Only the presence of the key counts, not its value. A site without it gets no opinion.
    if (!g.hasInfo("PON")) return {};
    return copies(rec(g).alts.size(), 1.0);
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"Blacklisted site in panel of normals\""); }
};

// ---------------------------------------------------------------- model-based

// A filter that refers to TNfilter's model, or owns a copy (its clones).
class ModelFilter : public TNFilter {
 public:
  // Borrows the pointer: `owned` stays empty, so the context's model must outlive the filter. The
  // pointer may be null, which the predict methods test.
  explicit ModelFilter(SomaticClustering* m) : model(m) {}
  // Gives each clone its own deep copy, so workers that learn in parallel do not write to one
  // shared model. A null model stays null.
  ModelFilter(const ModelFilter& o) : TNFilter(o), model(o.model ? new SomaticClustering(*o.model) : nullptr) {
    // Ownership is taken in the body because `owned` is declared after `model`; it frees the copy
    // when the clone dies.
    owned.reset(model);
  }
  // Assignment would leave `model` pointing at an object that another filter owns.
  ModelFilter& operator=(const ModelFilter&) = delete;
  // The pointer all methods use: either the borrowed shared model or the same object as `owned`.
  SomaticClustering* model;
  // Set only in clones; empty in a filter made by its builder.
  std::unique_ptr<SomaticClustering> owned;
};

// Asks the model, allele by allele, how likely the tumor evidence is to be an error. It is the one
// filter here of kind WeakEvidence, which the haplotype filter leaves out when it learns.
class TumorEvidenceTNFilter : public ModelFilter {
 public:
  TumorEvidenceTNFilter(const TNFilterParams&, const TNFilterContext& c)
      : ModelFilter(c.clustering), tumor(c.tumorSample) {}
  TNFilter* clone() const override { return new TumorEvidenceTNFilter(*this); }
  void merge(TNFilter& other) override {
    // The cast is unchecked, so `other` must be a clone of this same class. Only the model's
    // priors flow back, and only when both sides have a model.
    auto& o = static_cast<TumorEvidenceTNFilter&>(other);
    if (model && o.model) model->merge_priors(*o.model);
  }
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    const Probs tlod = g.infoDoubles("TLOD", {});
    const std::vector<int> ad = g.formatInts(tumor, "AD", {});
    if (tlod.empty() || ad.empty() || !model) return {};
    const VariantContext& vc = rec(g);
    // AD starts with the reference, so it must be one longer than TLOD: two ALTs need 2 and 3
    // entries. Missing lists are tolerated above, but lists that contradict each other stop the
    // run.
    if (tlod.size() + 1 != ad.size())
      throw InvalidArgument("Invalid VCF format with inconsistent number of fields at " + vc.chrom + ":" +
                            std::to_string(vc.pos));
    // Total depth over the reference and all ALTs; each allele below is judged against this same
    // depth.
    int depth = 0;
    for (int v : ad) depth += v;
    Probs out;
    for (size_t i = 0; i < tlod.size(); ++i) {
      SomaticClustering::Datum d;
      // TLOD is stored as log10; the division turns it into a natural log for the model.
      d.tlod = tlod[i] / kLog10E;
      d.alt_count = ad[i + 1];
      d.depth = depth;
      // The length check above compares TLOD with AD, not with the record's ALTs, so the index is
      // tested before use; an extra entry counts as length change 0.
      d.indel_length = i < vc.alts.size() ? vc.alts[i].length - vc.ref.length : 0;
      out.push_back(model->error_probability(d));
    }
    return out;
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"Mutation does not meet likelihood threshold\""); }
  std::vector<std::string> alleleFilters(const Probs& p, double t) const override { return perAlleleNames(p, t); }
  std::map<std::string, double> siteFilters(const Probs& p, double t) const override { return allAllelesRule(p, t); }
  TNFilterKind kind() const override { return WeakEvidence; }
  std::string tumor;
};

// Judges whether the ALT with the strongest tumor evidence also shows up in the normal sample, and
// gives that verdict to every allele. Two tests feed it: the record's NALOD and a count test
// against the base error rate.
class NormalTNFilter : public ModelFilter {
 public:
  NormalTNFilter(const TNFilterParams& p, const TNFilterContext& c)
      : ModelFilter(c.clustering),
        tumor(c.tumorSample),
        normal(c.normalSample),
        pValueThreshold(p.getReal("normal_p_value")) {}
  TNFilter* clone() const override { return new NormalTNFilter(*this); }
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    // A run without a normal sample has nothing to compare.
    if (normal.empty() || !model) return {};
    const Probs tlod = g.infoDoubles("TLOD", {});
    const Probs nalod = g.infoDoubles("NALOD", {});
    if (tlod.empty() || nalod.empty()) return {};
    // Index of the largest TLOD, the first one on a tie. Both lists were tested for emptiness, so
    // the iterator can be used; the bounds of the other lists are checked next.
    const size_t i = static_cast<size_t>(std::max_element(tlod.begin(), tlod.end()) - tlod.begin());
    const std::vector<int> tad = g.formatInts(tumor, "AD", {});
    const std::vector<int> nad = g.formatInts(normal, "AD", {});
    // Lists too short for the allele judged give no opinion.
    if (nalod.size() <= i || tad.size() <= i + 1 || nad.size() <= i + 1) return {};
    const size_t N = rec(g).alts.size();
    // Depths of tumor (T) and normal (n) over all alleles, reference included.
    long T = 0, n = 0;
    for (int v : tad) T += v;
    for (int v : nad) n += v;
    const int t = tad[i + 1], m = nad[i + 1];
    // Clears the site when the normal's ALT fraction is under a tenth of the tumor's: 1/50 = 0.02
    // against 30/100 * 0.1 = 0.03 gives 0. With an empty normal the left side is 0/0, a NaN that
    // compares false, so the code goes on to the tests below.
    if (static_cast<double>(m) / static_cast<double>(n) < static_cast<double>(t) / static_cast<double>(T) * afRatio)
      return copies(N, 0.0);
    // Posterior for an artifact from the NALOD, converted to a natural log, and the model's log
    // prior of variant against artifact.
    const double o = posterior_error_probability(nalod[i] / kLog10E, model->log_variant_vs_artifact_prior);
    const std::vector<int> mbq = g.infoInts("MBQ", {});
    // Entry 0 is the reference's median base quality; the default is used only when the list is
    // missing.
    int q = mbq.empty() ? sat_cast<int>(defaultBaseQual) : mbq[0];
    // Keeps q a valid index of the error table, whatever the record says.
    q = std::clamp(q, 0, MathUtil::kMaxPhred - 1);
    const double e = MathUtil::error_prob_table[static_cast<size_t>(q)];
    // p is the chance of seeing at least m ALT reads among n by base errors alone. The complement
    // of the CDF at m - 1 gives P(X >= m): for n = 50, m = 3 and e = 0.001 about 0.00002. The case
    // m = 0 is taken out first because the CDF would be asked for -1, outside its domain.
    double p;
    if (m == 0 || e == 1)
      p = 1;
    else if (e == 0)
      p = 0;
    else
      p = boost::math::cdf(boost::math::complement(boost::math::binomial(static_cast<double>(n), e), m - 1.0));
    // A small p means the normal has more ALT reads than errors explain, which overrides the
    // posterior with certainty; otherwise the posterior stands.
    return copies(N, p < pValueThreshold ? 1.0 : o);
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"artifact_in_normal\""); }
  std::map<std::string, double> siteFilters(const Probs& p, double t) const override {
    return firstAlleleRule(p, t);
  }
  TNFilterKind kind() const override { return Artifact; }
  std::string tumor, normal;
  double pValueThreshold;
  // Share of the tumor's ALT fraction that the normal must reach before it is tested at all.
  double afRatio = 0.1;
  double defaultBaseQual = 30.0;
};

// The contamination fraction of each sample in a ContaminationModel table:
// header skipped, the first line of a sample wins, lines with fewer than two
// TABs skipped; a fraction that is not a number is an error.
std::map<std::string, double> readContaminationTable(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument("ContaminationTNFilter: cannot open contamination file " + path + ", " + strerror(errno));
  // Closes the file on every throw below until it is released.
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
  char buf[300];
  // Consumes the header line; a file without even that is rejected.
  if (!fgets(buf, sizeof buf, f)) throw RuntimeError("ContaminationTNFilter: Empty input contamination file " + path);
  std::map<std::string, double> out;
  while (fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // The value must be closed by a second TAB: "s1\t0.02\t0.001" gives the field "0.02".
    const size_t tab2 = line.find('\t', tab + 1);
    if (tab2 == std::string::npos) continue;
    const std::string field = line.substr(tab + 1, tab2 - tab - 1);
    char* end = nullptr;
    const double c = strtod(field.c_str(), &end);
    // strtod leaves `end` at the start when it finds no number, which also covers an empty field.
    // The line's newline is dropped first so that the message ends cleanly.
    if (end == field.c_str()) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      throw InvalidArgument("ContaminationTNFilter: invalid contamination value in file " + path + ": " + line);
    }
    // emplace does not overwrite, which is what makes the first line of a sample win.
    out.emplace(line.substr(0, tab), c);
  }
  // The error flag and errno are saved before fclose, because the stream is gone afterwards and
  // fclose may change errno.
  const bool readError = ferror(f) != 0;
  const int err = errno;
  // Hands the file back so it is closed once, by the explicit fclose whose result can be checked.
  guard.release();
  if (fclose(f) != 0 || readError)
    throw RuntimeError(err_msg("Failed to close file %s: %s\n", path.c_str(), strerror(readError ? err : errno)));
  return out;
}

// Weighs, for each ALT, a true somatic variant against reads that leaked in from another person
// who carries the allele. The population frequency of the allele sets how likely such a carrier
// is.
class ContaminationTNFilter : public ModelFilter {
 public:
  ContaminationTNFilter(const TNFilterParams& p, const TNFilterContext& c)
      : ModelFilter(c.clustering), tumor(c.tumorSample) {
    const std::string& path = p.getPath("contamination");
    if (!path.empty()) {
      const std::map<std::string, double> table = readContaminationTable(path);
      auto it = table.find(tumor);
      // Without a table, or when the table lacks the tumor sample, the fraction stays 0 and
      // predict has no opinion.
      if (it != table.end()) contamination = it->second;
    }
    // Computed after the table lookup, since both depend on the final fraction. A fraction of 0
    // gives minus infinity, which predict never uses because it returns first.
    log10c = std::log10(contamination);
    log10HalfC = std::log10(contamination / 2);
  }
  TNFilter* clone() const override { return new ContaminationTNFilter(*this); }
  void merge(TNFilter& other) override {
    // Needs another filter of this class, as the cast is not checked.
    auto& o = static_cast<ContaminationTNFilter&>(other);
    if (model && o.model) model->merge_priors(*o.model);
  }
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    if (contamination < 1e-10 || !model) return {};
    const VariantContext& vc = rec(g);
    const size_t N = vc.alts.size();
    // A record without POPAF is treated as if every allele had an infinite value, which means
    // population frequency 0 below.
    const Probs popaf = g.infoDoubles("POPAF", Probs(N, HUGE_VAL));
    // A POPAF list shorter than the alleles gives no opinion.
    if (popaf.size() < N) return {};
    const std::vector<int> ad = g.formatInts(tumor, "AD", {});
    // Tested before the length check, as size() - 1 on an empty list would wrap round.
    if (ad.empty()) return copies(N, 0.0);
    if (ad.size() - 1 != N)
      throw InvalidArgument("Invalid VCF format with inconsistent number of fields at " + vc.chrom + ":" +
                            std::to_string(vc.pos));
    int n = 0;
    for (int v : ad) n += v;
    Probs out;
    for (size_t i = 0; i < N; ++i) {
      const int k = ad[i + 1];
      // POPAF is the negative log10 of the population frequency: 3 means 0.001.
      const double f = std::isinf(popaf[i]) ? 0.0 : std::pow(10.0, -popaf[i]);
      const double u = model->log_likelihood_given_somatic(k, n);
      // A contaminant with one copy of the allele adds ALT reads at half the contamination
      // fraction; l below is the case of two copies, at the full fraction.
      const double h = std::pow(10.0, MathUtil::log10_binomial_probability(n, k, log10HalfC));
      const double l = std::pow(10.0, MathUtil::log10_binomial_probability(n, k, log10c));
      // One contaminating person: the two genotypes are weighted by 2f(1-f) and f squared, for f =
      // 0.1 by 0.18 and 0.01. The result is a natural log.
      const double t = std::log(2 * f * (1 - f) * h + f * f * l);
      // Many contaminating people: ALT reads appear at rate c * f, written as a difference of
      // logs. For c = 0.02 and POPAF 1 that is -1.699 - 1 = -2.699, a rate of 0.002.
      const double s = MathUtil::log10_binomial_probability(n, k, log10c - popaf[i]) / kLog10E;
      // The explanation that fits the reads better is used. The test that follows is written as a
      // negation so that a NaN is caught along with minus infinity.
      const double m = std::max(t, s);
      // No contaminant can explain the reads (population frequency 0 with ALT reads).
      if (!(m > -HUGE_VAL)) {
        out.push_back(0.0);
        continue;
      }
      // The log odds of somatic against contamination meet the model's prior for this allele's
      // length change.
      out.push_back(posterior_error_probability(u - m, model->log_variant_prior(vc.alts[i].length - vc.ref.length)));
    }
    return out;
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"contamination\""); }
  std::vector<std::string> alleleFilters(const Probs& p, double t) const override { return perAlleleNames(p, t); }
  std::map<std::string, double> siteFilters(const Probs& p, double t) const override { return allAllelesRule(p, t); }
  TNFilterKind kind() const override { return NonSomatic; }
  std::string tumor;
  double contamination = 0.0;
  double log10c = 0, log10HalfC = 0;
};

// A record's INFO list that is present and has no missing value.
bool hasValues(const VariantContext& vc, const char* key) {
  const VariantContext::ValueList& l = vc.infoValues(key);
  if (l.empty()) return false;
  for (const std::string& v : l)
    if (v == ".") return false;
  return true;
}

// Weighs a germline variant, heterozygous or homozygous, against a somatic one for the ALT with
// the largest TLOD, and gives the posterior to every allele. Population frequency, normal
// evidence, tumor read counts and the local minor allele fraction all enter as natural logs.
class GermlineTNFilter : public ModelFilter {
 public:
  struct Segment {
    std::string contig;
    int32_t start = 0, end = 0;  // 0-based, half-open
    double minor_allele_fraction = 0.5;
  };

  GermlineTNFilter(const TNFilterParams& p, const TNFilterContext& c)
      : ModelFilter(c.clustering), tumor(c.tumorSample) {
    const std::string& path = p.getPath("tumor_segments");
    // Read once at construction; clones copy the list and do not open the file again.
    if (!path.empty()) segments = readTumorSegments(path, tumor);
  }
  TNFilter* clone() const override { return new GermlineTNFilter(*this); }

  // The segments of a ContaminationModel segmentation table, in file order.
  static std::vector<Segment> readTumorSegments(const std::string& path, const std::string& sample) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
      throw InvalidArgument("GermlineTNFilter: cannot open segmentation table file " + path + ", " + strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
    std::vector<Segment> out;
    bool header = false;
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) {
      std::string line(buf);
      if (line[0] == '#') {
        // Any line starting with # counts as the header, with or without a sample name.
        header = true;
        const size_t at = line.find("SAMPLE=");
        if (at != std::string::npos) {
          if (!line.empty() && line.back() == '\n') line.pop_back();
          // "SAMPLE=" has 7 characters, so the rest of the line is the name and must match
          // exactly. Segments of another tumor would give wrong allele fractions, hence the error.
          if (line.substr(at + 7) != sample)
            throw InvalidArgument("GermlineTNFilter: sample name in segmentation table file " + path +
                                  " does not match tumor sample name. ");
        }
        continue;
      }
      if (!line.empty() && line.back() == '\n') line.pop_back();
      std::vector<std::string> fields;
      // Splits at each TAB and keeps empty fields, so positions do not shift. At least one field
      // is pushed, which makes fields[0] valid even for an empty line.
      for (size_t from = 0;;) {
        const size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) break;
        from = tab + 1;
      }
      // Only the column header is skipped: a contig may be named like "contig7".
      if (fields[0] == "contig") continue;
      if (fields.size() < 4)
        throw InvalidArgument("GermlineTNFilter: Incomplete line in segmentation table file " + path + ": ");
      Segment sg;
      sg.contig = fields[0];
      // The table counts from 1 with the end included, so only the start moves: 101 to 200 becomes
      // [100, 200), still 100 bases. Text that is not a number throws from std::stoul or
      // std::stod.
      sg.start = static_cast<int32_t>(std::stoul(fields[1]) - 1);
      sg.end = static_cast<int32_t>(std::stoul(fields[2]));
      sg.minor_allele_fraction = std::stod(fields[3]);
      out.push_back(sg);
    }
    // Saved before fclose for the same reason as in readContaminationTable.
    const bool readError = ferror(f) != 0;
    const int err = errno;
    guard.release();
    if (fclose(f) != 0 || readError)
      throw RuntimeError(err_msg("Failed to close file %s: %s\n", path.c_str(), strerror(readError ? err : errno)));
    // Runs after the whole file was read: rows without any # line are rejected too.
    if (!header) throw RuntimeError("GermlineTNFilter: Empty segmentation table file " + path);
    return out;
  }

  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    if (!model) return {};
    const VariantContext& vc = rec(g);
    const size_t N = vc.alts.size();
    const Probs tlod = g.infoDoubles("TLOD", {});
    if (tlod.empty()) return {};
    const size_t i = static_cast<size_t>(std::max_element(tlod.begin(), tlod.end()) - tlod.begin());
    const Probs popaf = g.infoDoubles("POPAF", {});
    if (popaf.size() <= i) return {};
    // Population frequency of the judged allele. The two limits that follow keep gf and 1 - gf
    // away from 0, where the logs below would become infinite: an allele practically unknown in
    // the population gets no opinion, one that everybody carries is germline.
    const double gf = std::pow(10.0, -popaf[i]);
    if (gf < 1e-10) return {};
    if (gf > 0.9999999999) return copies(N, 1.0);
    const Probs nlod = g.infoDoubles("NLOD", {});
    // A missing NLOD is neutral, while a list that is present but lacks the judged allele gives no
    // opinion.
    if (!nlod.empty() && nlod.size() <= i) return {};
    const double l = nlod.empty() ? 0.0 : nlod[i] / kLog10E;
    const std::vector<int> ad = g.formatInts(tumor, "AD", {});
    if (ad.size() <= i + 1) return {};
    int o = 0;
    for (int v : ad) o += v;
    // Without reads in the tumor there is nothing to fit.
    if (o == 0) return {};
    const int t = ad[i + 1];
    const Probs af = g.formatDoubles(tumor, "AF", {});
    if (af.size() <= i) return {};
    const double v = af[i];
    double maf = defaultMaf;
    // Overlap of two half-open ranges; the first matching segment in file order wins. With no
    // match the default fraction stays.
    for (const Segment& sg : segments)
      if (sg.contig == vc.chrom && static_cast<int64_t>(vc.pos) < sg.end && sg.start < static_cast<int64_t>(vc.end)) {
        maf = sg.minor_allele_fraction;
        break;
      }
    // The germline allele may sit on the minor or the major copy, so both rates are tried, for
    // example 0.3 and 0.7. They are summed here and halved by the ln 2 subtracted in `het`.
    const std::vector<double> b = {MathUtil::log10_binomial_probability(o, t, std::log10(maf)),
                                   MathUtil::log10_binomial_probability(o, t, std::log10(1 - maf))};
    const double S = MathUtil::log10_sum_pow10(b) / kLog10E;
    const double G = model->log_likelihood_given_somatic(t, o);
    const double pi = model->log_variant_prior(i < N ? vc.alts[i].length - vc.ref.length : 0);
    // Log prior that the site is not a somatic variant, the counterpart of pi.
    const double e = std::log(1 - std::exp(pi));
    // Read likelihood relative to somatic, times the chance 2gf(1-gf) of a heterozygote.
    // Subtracting l lowers the germline case as the normal's evidence against the variant grows.
    const double het = S - std::log(2.0) - G + std::log(2 * gf * (1 - gf)) - l + e;
    // Minus infinity rules the homozygous case out below an allele fraction of 0.9. At or above it
    // the reads add nothing further, and gf squared carries the weight.
    const double hom = (v < homAltThreshold ? -HUGE_VAL : 0.0) + 2 * std::log(gf) - l + e;
    const double germ = MathUtil::log10_sum_pow10(std::vector<double>{het * kLog10E, hom * kLog10E}) / kLog10E;
    // The somatic case requires that both inherited copies lack the population allele, hence twice
    // ln(1 - gf).
    const double som = pi + 2 * std::log(1 - gf);
    std::vector<double> post = {germ * kLog10E, som * kLog10E};
    // Turns the two log10 weights into probabilities that add up to 1; entry 0 is germline.
    MathUtil::normalize_log10(post, false, false);
    return copies(N, post[0]);
  }
  void addHeaderLines(VCFHeader& h) override {
    addFilterLine(h, "\"Evidence indicates this site is germline, not somatic\"");
    h.addInfo("GERMQ", "1", "Integer", "\"Phred-scaled quality that alt alleles are not germline variants\"");
  }
  void annotate(VariantContext& vc, const Probs& p, double) const override {
    if (!hasValues(vc, "TLOD") || !hasValues(vc, "POPAF")) return;
    // Removes a value the input may already carry before the new one is written.
    vc.eraseInfo("GERMQ");
    // No opinion counts as probability 0 and so yields the top quality of 93.
    vc.setInfo("GERMQ", "%d", phredQuality(p.empty() ? 0.0 : p[0]));
  }
  std::map<std::string, double> siteFilters(const Probs& p, double t) const override { return firstAlleleRule(p, t); }
  TNFilterKind kind() const override { return NonSomatic; }
  std::string tumor;
  double homAltThreshold = 0.9;
  std::vector<Segment> segments;
  double defaultMaf = 0.5;
};

// Weighs a somatic indel against a polymerase error in a short repeat. Only a change of one repeat
// unit in a long enough repeat is considered.
class PolymeraseSlippageTNFilter : public ModelFilter {
 public:
  PolymeraseSlippageTNFilter(const TNFilterParams& p, const TNFilterContext& c)
      : ModelFilter(c.clustering),
        tumor(c.tumorSample),
        minLength(p.getInt("min_slippage_length")),
        rate(p.getReal("slippage_rate")) {}
  TNFilter* clone() const override { return new PolymeraseSlippageTNFilter(*this); }
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    if (!model) return {};
    const VariantContext& vc = rec(g);
    const size_t N = vc.alts.size();
    const std::vector<int> rpa = g.infoInts("RPA", {});
    std::string ru;
    // Joins the pieces back together, so the length test below sees the whole text.
    for (const std::string& v : g.infoList("RU")) ru += (ru.empty() ? "" : ",") + v;
    if (rpa.empty() || ru.empty()) return {};
    // Unit length times the reference repeat count is the length of the repeat in bases: unit "AC"
    // with count 5 gives 10. Entry 1, the first ALT, must differ from the reference by exactly one
    // unit; RPA 9,8 goes on, 9,7 gets 0.
    if (rpa.size() < 2 || static_cast<long>(ru.size()) * rpa[0] < minLength || std::abs(rpa[0] - rpa[1]) != 1)
      return copies(N, 0.0);
    const std::vector<int> ad = g.formatInts(tumor, "AD", {});
    if (ad.size() < 2) return copies(N, 0.0);
    int n = 0;
    for (int v : ad) n += v;
    const int k = n - ad[0];
    const double u = model->log_likelihood_given_somatic(k, n);
    // The probability that a Beta(ad[1] + 1, ad[0] + 1) value is at most `rate`: how well the
    // reads agree with an ALT fraction no higher than slippage can produce.
    const double s = std::log(boost::math::ibeta(ad[1] + 1.0, ad[0] + 1.0, rate));
    // With many ALT reads the integral can underflow to 0, and its log to minus infinity; slippage
    // is then ruled out. The negated test also catches NaN.
    if (!(s > -HUGE_VAL)) return copies(N, 0.0);
    // Tests N first, since alts[0] does not exist in a record without ALTs.
    const int L = N ? vc.alts[0].length - vc.ref.length : 0;
    return copies(N, posterior_error_probability(u - s, model->log_variant_prior(L)));
  }
  void addHeaderLines(VCFHeader& h) override {
    addFilterLine(h, "\"Likely polymerase slippage in a short tandem repeat\"");
    h.addInfo("STRQ", "1", "Integer",
              "\"Phred-scaled quality that alt alleles in STRs are not polymerase slippage errors\"");
  }
  void annotate(VariantContext& vc, const Probs& p, double) const override {
    // Records without repeat information get no STRQ; the others get one even when predict had no
    // opinion, then 93.
    if (!hasValues(vc, "RPA")) return;
    vc.eraseInfo("STRQ");
    vc.setInfo("STRQ", "%d", phredQuality(p.empty() ? 0.0 : p[0]));
  }
  std::map<std::string, double> siteFilters(const Probs& p, double t) const override { return firstAlleleRule(p, t); }
  TNFilterKind kind() const override { return Artifact; }
  std::string tumor;
  int32_t minLength;
  double rate;
};

// Looks for substitutions whose ALT reads favor one read-pair orientation. Unlike the filters
// above it uses its own prior table instead of the somatic clustering model.
class ReadOrientationTNFilter : public TNFilter {
 public:
  ReadOrientationTNFilter(const TNFilterParams& p, const TNFilterContext& c) : tumor(c.tumorSample) {
    const std::string& path = p.getPath("orientation_priors");
    // Without a prior table the model stays null, so predict has no opinion and annotate leaves
    // the record alone.
    if (path.empty()) return;
    auto m = std::make_shared<OrientationPriorModel>();
    m->readTable(path, tumor);
    // Must follow readTable and precede the hand-over, since the model can only be read through
    // `model` afterwards.
    m->buildDistributions();
    model = std::move(m);
  }
  // Clones share the one model, read-only.
  TNFilter* clone() const override { return new ReadOrientationTNFilter(*this); }
  Probs predict(const VariantGetter& g, const RefBases& ref, Locus refStart) const override {
    if (!model) return {};
    const VariantContext& vc = rec(g);
    const size_t N = vc.alts.size();
    for (const Allele& a : vc.alts)
      if (a.isSymbolic() || a.length != vc.ref.length) return {};
    // A lone ALT spelled like the reference has nothing to judge. The strings are built from
    // pointer and length, so the bases need no terminator.
    if (N == 1 && std::string(vc.alts[0].bases, static_cast<size_t>(vc.alts[0].length)) ==
                      std::string(vc.ref.bases, static_cast<size_t>(vc.ref.length)))
      return {};
    const Probs tlod = g.infoDoubles("TLOD", {});
    const std::vector<int> f1r2 = g.formatInts(tumor, "F1R2", {});
    const std::vector<int> f2r1 = g.formatInts(tumor, "F2R1", {});
    if (tlod.empty() || f1r2.empty() || f2r1.empty()) return {};
    // Lists that do not describe every allele give no opinion.
    if (tlod.size() > N || f1r2.size() < N + 1 || f2r1.size() < N + 1) return {};
    // k is a valid ALT index only because the check above limits TLOD to N entries.
    const size_t k = static_cast<size_t>(std::max_element(tlod.begin(), tlod.end()) - tlod.begin());
    const Allele& x = vc.alts[k];
    const int altF1R2 = f1r2[k + 1], altF2R1 = f2r1[k + 1];
    const int altCount = altF1R2 + altF2R1;
    // Counts the reference and the judged ALT only; reads of other ALTs are left out. F1R2 40,8
    // with F2R1 38,0 gives altCount 8 and depth 86.
    const int depth = f1r2[0] + f2r1[0] + altCount;
    double m = 0;
    const int64_t start = refStart, end = refStart + static_cast<int64_t>(ref.size());
    for (int32_t j = 0; j < x.length; ++j) {
      const int64_t v = static_cast<int64_t>(vc.pos) + j;
      // The base needs a neighbor on each side inside the window: for a window [100, 105) only
      // positions 101 to 103 qualify. Without this test the context would read past the ends of
      // `ref`.
      if (!(v > start && v + 1 < end)) continue;
      const size_t o = static_cast<size_t>(v - start);
      const std::string context{static_cast<char>(ref[o - 1]), static_cast<char>(ref[o]), static_cast<char>(ref[o + 1])};
      // An unknown neighbor only skips this base, while a context missing from the prior table
      // gives up on the whole record.
      if (context.find('N') != std::string::npos) continue;
      if (!model->logPriors.count(context)) return {};
      const char alt = x.bases[j];
      const int s1 = OrientationPriorModel::f1r2StateIndex(alt), s2 = OrientationPriorModel::f2r1StateIndex(alt);
      if (s1 == 13 || s2 == 13) continue;
      const StateValues post = model->posterior(context, alt, altCount, altF1R2, depth, true);
      // The largest artifact posterior over both orientations and all bases is kept, so one
      // suspicious base of a longer substitution decides. If every base was skipped the result is
      // 0.
      m = std::max(m, std::max(post[static_cast<size_t>(s1)], post[static_cast<size_t>(s2)]));
    }
    return copies(N, m);
  }
  void addHeaderLines(VCFHeader& h) override {
    addFilterLine(h, "\"Orientation bias detected by the orientation bias mixture model\"");
    h.addInfo("ROQ", "1", "Float",
              "\"Phred-scaled qualities that alt allele are not due to read orientation artifact\"");
  }
  void annotate(VariantContext& vc, const Probs& p, double) const override {
    if (!model) return;
    vc.eraseInfo("ROQ");
    vc.setInfo("ROQ", "%d", phredQuality(p.empty() ? 0.0 : p[0]));
  }
  std::map<std::string, double> siteFilters(const Probs& p, double t) const override { return firstAlleleRule(p, t); }
  TNFilterKind kind() const override { return Artifact; }
  std::string tumor;
  // Null without a prior table; const, so the filters that share it cannot change it.
  std::shared_ptr<const OrientationPriorModel> model;
};

// Fails a phased variant near a variant of the same haplotype that the other
// filters judged bad in the last learning pass. Tables are keyed by contig
// and phase key, so variants of different chromosomes never meet.
class FilteredHaplotypeTNFilter : public SiteHardFilter<FilteredHaplotypeTNFilter> {
 public:
  using Key = std::pair<std::string, std::string>;  // contig, phase key
  using Table = std::map<Key, std::multimap<Locus, double>>;

  FilteredHaplotypeTNFilter(const TNFilterParams& p, const TNFilterContext& c)
      : tumor(c.tumorSample), maxDistance(p.getInt("max_haplotype_distance")) {}
  // PGT followed by PID of the tumor sample; empty when either is missing.
  std::string phaseKey(const VariantGetter& g) const {
    const VariantContext::ValueList pgt = g.formatList(tumor, "PGT");
    const VariantContext::ValueList pid = g.formatList(tumor, "PID");
    if (pgt.empty() || pid.empty()) return "";
    // The genotype is part of the key, so variants of one phase set on opposite haplotypes ("0|1"
    // and "1|0") stay apart.
    return pgt[0] + pid[0];
  }
  void merge(TNFilter& other) override {
    for (const auto& [key, entries] : static_cast<FilteredHaplotypeTNFilter&>(other).learning) {
      auto& mine = learning[key];
      // The multimap keeps entries with equal positions, so nothing learned by another worker is
      // lost.
      for (const auto& e : entries) mine.insert(e);
    }
  }
  void learn(const VariantGetter& g, const std::vector<double>&, const std::vector<std::vector<double>>&,
             const ProbMap& probs) override {
    const VariantContext& vc = rec(g);
    const std::string key = phaseKey(g);
    if (key.empty()) return;
    double m = 0;
    for (const auto& [f, v] : probs) {
      // Its own earlier verdict must not feed back into the next pass. The comparison goes by name
      // because a clone is a different object than the filter it came from.
      if (f->kind() == WeakEvidence || f->name == name) continue;
      for (double x : v) m = std::max(m, x);
    }
    // Stored even when m is 0; predict later ignores such entries.
    learning[{vc.chrom, key}].emplace(vc.pos, m);
  }
  void finishLearning() override {
    // predict reads only `published` and learn writes only `learning`, so judgments rest on the
    // last complete pass. All clones must be merged before this call.
    published = std::move(learning);
    // A moved-from map has no guaranteed content, so it is emptied explicitly for the next pass.
    learning.clear();
  }
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    const VariantContext& vc = rec(g);
    const std::string key = phaseKey(g);
    if (key.empty()) return {};
    auto it = published.find({vc.chrom, key});
    if (it == published.end()) return {};
    double d = -1;
    for (const auto& [pos, p] : it->second) {
      // Widened to 64 bits so that the difference cannot overflow.
      const int64_t diff = static_cast<int64_t>(static_cast<int32_t>(pos)) - static_cast<int32_t>(vc.pos);
      // The limit is inclusive, and the record's own entry at distance 0 counts too.
      if (std::llabs(diff) <= maxDistance && p > d) d = p;
    }
    // No neighbor in reach (-1) and only clean neighbors (0) both end as no opinion.
    if (!(d > 0)) return {};
    return copies(vc.alts.size(), d);
  }
  void addHeaderLines(VCFHeader& h) override { addFilterLine(h, "\"Variant near filtered variant on same haplotype.\""); }
  std::string tumor;
  int32_t maxDistance;
  // `learning` fills during a pass and replaces `published` at its end.
  Table published, learning;
};

// Posterior that an allele's evidence comes from one read direction only,
// with the artifact prior and the carrying strand's ALT fraction fitted to
// the call set after each learning pass.
class StrandBiasTNFilter : public AlleleHardFilter<StrandBiasTNFilter> {
 public:
  // Counts and posteriors of one ALT. The zeros matter: a symbolic ALT keeps them all and so
  // counts as no artifact.
  struct VarRecord {
    uint64_t pos = 0;
    int32_t fwdDepth = 0, revDepth = 0, fwdAlt = 0, revAlt = 0;
    double fwdArtifactProb = 0, revArtifactProb = 0;
  };

  StrandBiasTNFilter(const TNFilterParams&, const TNFilterContext& c) : tumor(c.tumorSample) {
    // Beta distributions of the ALT fraction: 0 is flat and serves the no-artifact case, 1 to 3
    // are the background on the clean strand for substitutions, short and longer indels, and 4 is
    // the artifact strand. Only 4 is refitted; it starts as Beta(1, 20), a mean of 1/21.
    components.resize(5);
    components[0].set(1, 1);
    components[1].set(1, 1000);
    components[2].set(1, 5000);
    components[3].set(1, 50000);
    components[4].set(artifactAlpha, artifactBeta);
  }
  void merge(TNFilter& other) override {
    for (const auto& [contig, recs] : static_cast<StrandBiasTNFilter&>(other).learned) {
      auto& mine = learned[contig];
      // Appends in whatever order the workers are merged; finishLearning restores the position
      // order.
      mine.insert(mine.end(), recs.begin(), recs.end());
    }
  }
  void learn(const VariantGetter& g, const std::vector<double>&, const std::vector<std::vector<double>>&,
             const ProbMap&) override {
    // Uses the prior and distributions of the previous pass, which stay fixed until
    // finishLearning.
    std::vector<VarRecord> recs = extractVarRecords(g);
    if (recs.empty()) return;
    auto& mine = learned[rec(g).chrom];
    mine.insert(mine.end(), recs.begin(), recs.end());
  }
  void finishLearning() override {
    // N is the expected number of non-artifacts, S of artifacts; D and A are the depth and the ALT
    // reads on the artifact strand, weighted by the posteriors.
    double N = 0, S = 0, D = 0, A = 0;
    std::vector<VarRecord> candidates;
    for (auto& [contig, recs] : learned) {
      // A stable sort keeps the ALTs of one record in order, for any thread count.
      std::stable_sort(recs.begin(), recs.end(), [](const VarRecord& a, const VarRecord& b) { return a.pos < b.pos; });
      for (const VarRecord& r : recs) {
        const double s = r.fwdArtifactProb + r.revArtifactProb;
        // Every allele adds to N, while only those above the candidate threshold go on to S, D and
        // A.
        N += 1 - s;
        if (s > candidateThreshold) candidates.push_back(r);
      }
    }
    for (const VarRecord& r : candidates) {
      S += r.fwdArtifactProb + r.revArtifactProb;
      D += r.fwdDepth * r.fwdArtifactProb + r.revDepth * r.revArtifactProb;
      A += r.fwdAlt * r.fwdArtifactProb + r.revAlt * r.revArtifactProb;
    }
    // The fixed counts act as earlier observations: S = 4 and N = 9995 give 5 / 11000 = 0.00045,
    // and no data gives 1/1001. The prior therefore never reaches 0 or 1, where the logs in
    // extractVarRecords would fail.
    artifactPrior = (priorArtifactCount + S) / (priorArtifactCount + S + N + priorNonArtifactCount);
    // Mean ALT fraction on the artifact strand, smoothed the same way: A = 30 and D = 79 give 31 /
    // 100 = 0.31. Without candidates it falls back to 1/21.
    const double mu = (alphaPrior + A) / (alphaPrior + D + betaPrior);
    const BrentOptimizer brent(100, 0.01, 0.01);
    // Only alpha is searched; the mean stays at mu, so beta follows from it and the fit has one
    // dimension.
    artifactAlpha = brent.optimize([&](double a) { return artifactLogLikelihood(candidates, mu, a); }, 0, 0.01, 100,
                                   alphaPrior)
                        .first;
    // Solves alpha / (alpha + beta) = mu: mu = 0.25 and alpha = 2 give beta = 6.
    artifactBeta = (1 / mu - 1) * artifactAlpha;
    // The distribution must be set again, as predict and the next learn read components[4] and not
    // the two numbers.
    components[4].set(artifactAlpha, artifactBeta);
    // The next pass starts empty; otherwise old posteriors would count again.
    learned.clear();
  }
  // Log likelihood of the candidates for one alpha, each strand weighted by its posterior of being
  // the artifact strand.
  static double artifactLogLikelihood(const std::vector<VarRecord>& candidates, double mu, double alpha) {
    BetaDist bb;
    bb.set(alpha, (1 / mu - 1) * alpha);
    double L = 0;
    for (const VarRecord& r : candidates)
      L += r.fwdArtifactProb * bb.logBetaBinomial(r.fwdDepth, r.fwdAlt) +
           r.revArtifactProb * bb.logBetaBinomial(r.revDepth, r.revAlt);
    return L;
  }
  // Shared by learn and predict, so both see the same posteriors. The result has one entry per
  // ALT, in ALT order.
  std::vector<VarRecord> extractVarRecords(const VariantGetter& g) const {
    const VariantContext& vc = rec(g);
    std::string text;
    for (const std::string& v : g.infoList("AS_SB_TABLE")) text += (text.empty() ? "" : ",") + v;
    if (text.empty()) return {};
    const std::vector<std::vector<int>> groups = parseStrandTable(text);
    // Fewer groups than alleles (or groups without two numbers) give no opinion.
    if (groups.size() < 2 || groups.size() < vc.alts.size() + 1) return {};
    for (const auto& gr : groups)
      if (gr.size() < 2) return {};
    // Depth per strand over the reference and all non-symbolic ALTs: "40,38|10,0" gives 50 forward
    // and 38 reverse.
    int fwdDepth = groups[0][0], revDepth = groups[0][1];
    for (size_t i = 0; i < vc.alts.size(); ++i)
      if (!vc.alts[i].isSymbolic()) {
        fwdDepth += groups[i + 1][0];
        revDepth += groups[i + 1][1];
      }
    std::vector<VarRecord> out(vc.alts.size());
    for (size_t i = 0; i < vc.alts.size(); ++i) {
      if (vc.alts[i].isSymbolic()) continue;
      VarRecord& r = out[i];
      r.pos = vc.pos;
      r.fwdDepth = fwdDepth;
      r.revDepth = revDepth;
      r.fwdAlt = groups[i + 1][0];
      r.revAlt = groups[i + 1][1];
      const int n = r.fwdAlt + r.revAlt;
      const int d = std::abs(vc.alts[i].length - vc.ref.length);
      // Without ALT reads, or for indels longer than maxIndelDiff, both posteriors stay 0 and the
      // allele passes.
      if (n == 0 || d > maxIndelDiff) continue;
      // With the default limits, length change 0 takes component 1, changes of 1 or 2 take 2, and
      // 3 or 4 take 3.
      const BetaDist& J = components[d == 0 ? 1 : d < shortIndel ? 2 : 3];
      // Log10 weights of three cases: artifact on the forward strand, artifact on the reverse
      // strand, no artifact. The first two share the artifact prior in halves and expect only
      // background errors on the other strand. The third draws n ALT reads from the joint depth
      // and splits them between the strands by chance, which is what the three binomial
      // coefficients express.
      std::vector<double> p = {
          kLog10E * (components[4].logBetaBinomial(fwdDepth, r.fwdAlt) + J.logBetaBinomial(revDepth, r.revAlt)) +
              std::log10(artifactPrior / 2),
          kLog10E * (components[4].logBetaBinomial(revDepth, r.revAlt) + J.logBetaBinomial(fwdDepth, r.fwdAlt)) +
              std::log10(artifactPrior / 2),
          MathUtil::log10_binomial_coefficient(fwdDepth, r.fwdAlt) +
              MathUtil::log10_binomial_coefficient(revDepth, r.revAlt) -
              MathUtil::log10_binomial_coefficient(fwdDepth + revDepth, n) +
              kLog10E * components[0].logBetaBinomial(fwdDepth + revDepth, n) + std::log10(1 - artifactPrior)};
      MathUtil::normalize_log10(p, false, false);
      r.fwdArtifactProb = p[0];
      r.revArtifactProb = p[1];
    }
    return out;
  }
  Probs predict(const VariantGetter& g, const RefBases&, Locus) const override {
    Probs out;
    // The two artifact cases exclude each other, so their sum is the probability of an artifact on
    // either strand.
    for (const VarRecord& r : extractVarRecords(g)) out.push_back(r.fwdArtifactProb + r.revArtifactProb);
    return out;
  }
  void addHeaderLines(VCFHeader& h) override {
    addFilterLine(h, "\"Evidence for alt allele comes from one read direction only\"");
  }
  std::string tumor;
  // Keyed by contig, since VarRecord holds only a position. A clone copies the entries present at
  // that moment and merge would append them again, so clones belong at the start of a pass, when
  // this is empty.
  std::map<std::string, std::vector<VarRecord>> learned;
  std::vector<BetaDist> components;
  // Limits on the absolute length change: above the first an allele is not judged, the second
  // separates short from longer indels.
  int32_t maxIndelDiff = 4, shortIndel = 3;
  // The first three are rewritten by finishLearning and are the learned state; the candidate
  // threshold is fixed.
  double artifactPrior = 0.001, artifactAlpha = 1.0, artifactBeta = 20.0, candidateThreshold = 0.1;
  // Pseudo-counts that keep the fitted prior and mean stable when few artifacts are seen.
  double priorArtifactCount = 1.0, priorNonArtifactCount = 1000.0, alphaPrior = 1.0, betaPrior = 20.0;
};

// These objects register their builders during static initialization, before any lookup from main.
// Each key must match an entry of the parameter tables, and since create() names the filter after
// the key it was asked for, it also ends up as the FILTER ID in the output.
TemplateTNFilterBuilder<BaseQualityTNFilter> bBaseQual("base_qual");
TemplateTNFilterBuilder<MappingQualityTNFilter> bMapQual("map_qual");
TemplateTNFilterBuilder<ReadPositionTNFilter> bPosition("position");
TemplateTNFilterBuilder<AlleleFractionTNFilter> bLowAf("low_allele_frac");
TemplateTNFilterBuilder<DuplicateReadTNFilter> bDuplicate("duplicate");
TemplateTNFilterBuilder<StrictStrandBiasTNFilter> bStrictStrand("strict_strand");
TemplateTNFilterBuilder<FragmentLengthTNFilter> bFragment("fragment");
TemplateTNFilterBuilder<MultiAllelicFilter> bMultiallelic("multiallelic");
TemplateTNFilterBuilder<ClusteredEventsTNFilter> bClustered("clustered_events");
TemplateTNFilterBuilder<NRatioTNFilter> bNRatio("n_ratio");
TemplateTNFilterBuilder<PanelofNormalTNFilter> bPon("panel_of_normals");
TemplateTNFilterBuilder<TumorEvidenceTNFilter> bWeakEvidence("weak_evidence");
TemplateTNFilterBuilder<NormalTNFilter> bNormalArtifact("normal_artifact");
TemplateTNFilterBuilder<ContaminationTNFilter> bContamination("contamination");
TemplateTNFilterBuilder<GermlineTNFilter> bGermline("germline");
TemplateTNFilterBuilder<PolymeraseSlippageTNFilter> bSlippage("slippage");
TemplateTNFilterBuilder<ReadOrientationTNFilter> bOrientation("orientation");
TemplateTNFilterBuilder<FilteredHaplotypeTNFilter> bHaplotype("haplotype");
TemplateTNFilterBuilder<StrandBiasTNFilter> bStrandBias("strand_bias");

}  // namespace
