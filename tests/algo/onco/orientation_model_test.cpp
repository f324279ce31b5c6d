// The reference-context tables, range texts, somatic filter registry and
// the orientation prior model (beta-binomial against scipy, learning without
// data, the prior table writer, reader and posterior).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <typeinfo>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/onco/OrientationBias.h"
#include "algo/onco/OrientationModel.h"
#include "algo/onco/TNFilterRegistry.h"
#include "base/coop.h"
#include "base/exception.h"
#include "support/test_util.h"

namespace {

// Runs f and hands back the text of the exception it throws. A normal return gives the sentinel
// "(no exception)" instead of an empty string, so a check for a message fails visibly when nothing
// was thrown. Only types derived from std::exception are caught; anything else leaves through the
// caller.
std::string what(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The 64 contexts are the 4 x 4 x 4 base triples with the last base running fastest. A context and
// its reverse complement share one canonical form, the alphabetically smaller of the two: AGT
// reverse-complements to ACT, so ACT stands for both, while AGA stays, because its partner TCT
// sorts later.
TEST(OrientationTables, ContextsCanonicalFormsAndStateNames) {
  const OrientationTables& t = orientationTables();
  ASSERT_EQ(t.referenceContexts.size(), 64u);
  EXPECT_EQ(t.referenceContexts.front(), "AAA");
  EXPECT_EQ(t.referenceContexts[1], "AAC");
  EXPECT_EQ(t.referenceContexts.back(), "TTT");
  EXPECT_EQ(t.canonicalContextOf.at("TTT"), "AAA");
  EXPECT_EQ(t.canonicalContextOf.at("ACG"), "ACG");
  EXPECT_EQ(t.canonicalContextOf.at("GGT"), "ACC");
  EXPECT_EQ(t.canonicalContextOf.at("AGT"), "ACT");
  // Joining the names into one string pins their order as well as their content. No triple is its
  // own reverse complement, so the 64 contexts fall into 32 pairs with one name each.
  std::string canon;
  for (const std::string& c : t.canonicalContexts) canon += c + " ";
  EXPECT_EQ(canon,
            "AAA AAC AAG AAT ACA ACC ACG ACT AGA AGC AGG ATA ATC ATG CAA CAC CAG CCA CCC CCG CGA CGC CTA CTC "
            "GAA GAC GCA GCC GGA GTA TAA TCA ");
  // Each context has three possible alt bases and two read orientations: 64 x 3 x 2 = 384 names,
  // and 32 x 3 x 2 = 192 for the canonical half.
  ASSERT_EQ(t.contextStateNames.size(), 384u);
  ASSERT_EQ(t.canonicalStateNames.size(), 192u);
  // Seven names are enough to show the nesting: orientation runs fastest, then the alt base with
  // the reference base A left out, and the eighth step up is a new context, here AAC.
  const std::vector<std::string> first(t.contextStateNames.begin(), t.contextStateNames.begin() + 7);
  EXPECT_EQ(first, (std::vector<std::string>{"AAA_C_F1R2", "AAA_C_F2R1", "AAA_G_F1R2", "AAA_G_F2R1", "AAA_T_F1R2",
                                             "AAA_T_F2R1", "AAC_C_F1R2"}));
  auto has = [&](const std::string& n) {
    return std::find(t.contextStateNames.begin(), t.contextStateNames.end(), n) != t.contextStateNames.end();
  };
  EXPECT_FALSE(has("ACA_C_F1R2"));
  EXPECT_TRUE(has("ACA_A_F1R2"));
  // In a name such as AAA_C_F1R2, character 1 is the middle reference base and character 4 the alt
  // base. They must differ, since an alt equal to the reference is no substitution.
  for (const std::string& n : t.contextStateNames) EXPECT_NE(n[1], n[4]) << n;
  // The table is indexed by byte value, hence the cast: plain char may be signed, and a byte above
  // 127 would then give a negative index.
  EXPECT_EQ(t.baseIndex[static_cast<uint8_t>('n')], 4);
  EXPECT_EQ(t.baseIndex[static_cast<uint8_t>('d')], 5);
  EXPECT_EQ(t.baseIndex[static_cast<uint8_t>('=')], 78);
  EXPECT_EQ(t.baseIndex[static_cast<uint8_t>('g')], 2);
  EXPECT_EQ(reverseComplement("ACGTN"), "NACGT");
  // D has no complement and comes out as N. The string is also reversed, so AD is read as D, A and
  // becomes N, T.
  EXPECT_EQ(reverseComplement("AD"), "NT");
}

// INT_MAX and -INT_MAX mark an open end. Bounded recognizes either one and drops that side from
// the text, but prints the whole range when both ends are open. LowerOnly recognizes just the open
// upper end, so -INT_MAX is printed there as an ordinary number, as the pair -INT_MAX, 5 shows
// under both forms.
TEST(SomaticRangeTexts, IntegerAndRealForms) {
  struct {
    int lo, hi;
    IntRangeForm form;
    const char* text;
  } cases[] = {
      {1, INT_MAX, IntRangeForm::Bounded, "not an integer >= 1"},
      {-INT_MAX, 5, IntRangeForm::Bounded, "not an integer <= 5"},
      {0, 255, IntRangeForm::Bounded, "out of range [0, 255]"},
      {-INT_MAX, INT_MAX, IntRangeForm::Bounded, "out of range [-2147483647, 2147483647]"},
      {-INT_MAX, 5, IntRangeForm::LowerOnly, "out of range [-2147483647, 5]"},
      {-INT_MAX, INT_MAX, IntRangeForm::LowerOnly, "not an integer >= -2147483647"},
      {3, INT_MAX, IntRangeForm::LowerOnly, "not an integer >= 3"},
  };
  for (auto& c : cases) EXPECT_EQ(describe_range(c.lo, c.hi, c.form), c.text) << c.lo << " " << c.hi;
  // The overload for reals prints both ends with six decimals and has no open-ended wording.
  EXPECT_EQ(describe_range(0.0, 0.5), "out of range [0.000000, 0.500000]");
  EXPECT_TRUE(contains(rangeMessage("OrientationBias", "max_depth", "0", describe_range(1, INT_MAX)),
                       "OrientationBias: max_depth value 0 is not an integer >= 1.\n"));
}

// A filter class standing in for the real ones: it keeps what create gave it.
struct RecordingFilter : TNFilter {
  // Parameters and sample name are copied into the object, so a test can still inspect them
  // whatever becomes of the arguments of create.
  RecordingFilter(const TNFilterParams& p, const TNFilterContext& c) : params(p), tumor(c.tumorSample) {}
  std::vector<double> predict(const VariantGetter&, const std::vector<unsigned char>&, Locus) const override {
    return {};
  }
  TNFilterKind kind() const override { return Artifact; }
  TNFilterParams params;
  std::string tumor;
};

// Constructing a builder puts it in the registry under its key, in place of the one already there,
// and destroying it brings the earlier one back. The test relies on this to have create return
// RecordingFilter objects for the real keys, so the builders must stay alive until the last make
// call.
TEST(TNFilterRegistry, CreateConvertsAndChecksParameters) {
  const TNFilterBuilder* before = findTNFilterBuilder("base_qual");
  std::vector<std::unique_ptr<TNFilterBuilder>> builders;
  for (const TNFilterInfo& i : tnFilterInfos())
    builders.push_back(std::make_unique<TemplateTNFilterBuilder<RecordingFilter>>(i.key));
  // Lookup is exact and case-sensitive; a key that is not found gives null rather than an
  // exception.
  EXPECT_EQ(findTNFilterBuilder("no_such_filter"), nullptr);
  EXPECT_EQ(findTNFilterBuilder("Base_qual"), nullptr);
  // Walking the registry yields the keys alphabetically, unlike tnFilterInfos, where fragment
  // follows base_qual. A replaced builder adds no second entry for its key.
  std::string order;
  for (const auto& [k, b] : tnFilterRegistry()) order += k + " ";
  EXPECT_EQ(order,
            "base_qual clustered_events contamination duplicate fragment germline haplotype low_allele_frac map_qual "
            "multiallelic n_ratio normal_artifact orientation panel_of_normals position slippage strand_bias "
            "strict_strand weak_evidence ");
  TNFilterContext ctx;
  ctx.tumorSample = "TUMOR";
  auto make = [&](const char* key, std::map<std::string, std::string> values) {
    TNFilterBuilder* b = findTNFilterBuilder(key);
    EXPECT_NE(b, nullptr) << key;
    return std::unique_ptr<RecordingFilter>(static_cast<RecordingFilter*>(b->create(values, ctx, key)));
  };
  auto f = make("n_ratio", {});
  EXPECT_EQ(f->name, "n_ratio");
  EXPECT_EQ(f->tumor, "TUMOR");
  // With no value given the table default is used as it stands. The range check applies to values
  // the caller supplies, as the next expectation shows.
  EXPECT_EQ(f->params.getReal("max_n_ratio"), 2.0);
  EXPECT_TRUE(contains(what([&] { make("n_ratio", {{"max_n_ratio", "2"}}); }),
                       "TNfilter: max_n_ratio 2 is out of range [0, 1]."));
  // An integer parameter with only a lower limit is reported as "not an int >= 1", while one with
  // two limits names the whole range.
  EXPECT_TRUE(contains(what([&] { make("multiallelic", {{"max_alt_count", "0"}}); }),
                       "TNfilter: max_alt_count 0 is not an int >= 1."));
  EXPECT_TRUE(contains(what([&] { make("clustered_events", {{"max_event_count", "0"}}); }),
                       "TNfilter: max_event_count 0 is not an int >= 1."));
  // Limits are inclusive: 0 is accepted where the minimum is 0, and 255 where the maximum is 255,
  // while 255.5 is refused.
  EXPECT_EQ(make("position", {{"min_median_pos", "0"}})->params.getInt("min_median_pos"), 0);
  EXPECT_EQ(make("base_qual", {{"min_median_base_qual", "255"}})->params.getReal("min_median_base_qual"), 255);
  EXPECT_TRUE(contains(what([&] { make("base_qual", {{"min_median_base_qual", "255.5"}}); }),
                       "TNfilter: min_median_base_qual 255.5 is out of range [0, 255]."));
  // Text that does not convert gets the shorter "invalid" message, without a range. That covers
  // letters, a number followed by other characters such as 5x, and 99999999999, which does not fit
  // an int (at most 2147483647). The comparisons are exact, so nothing may be added to the
  // message.
  EXPECT_EQ(what([&] { make("fragment", {{"max_mfrl_diff", "abc"}}); }), "TNfilter: invalid max_mfrl_diff abc");
  EXPECT_EQ(what([&] { make("slippage", {{"slippage_rate", "x1"}}); }), "TNfilter: invalid slippage_rate x1");
  EXPECT_EQ(what([&] { make("fragment", {{"max_mfrl_diff", "99999999999"}}); }),
            "TNfilter: invalid max_mfrl_diff 99999999999");
  EXPECT_EQ(what([&] { make("fragment", {{"max_mfrl_diff", "5x"}}); }), "TNfilter: invalid max_mfrl_diff 5x");
  // Giving one parameter leaves the filter's others at their defaults: min_slippage_length becomes
  // 12 and slippage_rate stays 0.1.
  auto sl = make("slippage", {{"min_slippage_length", "12"}});
  EXPECT_EQ(sl->params.getInt("min_slippage_length"), 12);
  EXPECT_EQ(sl->params.getReal("slippage_rate"), 0.1);
  EXPECT_EQ(make("orientation", {{"orientation_priors", "p.tsv"}})->params.getPath("orientation_priors"), "p.tsv");
  // Parameters of other filters are not this filter's business.
  EXPECT_EQ(make("weak_evidence", {{"max_alt_count", "0"}})->name, "weak_evidence");
  builders.clear();
  EXPECT_EQ(findTNFilterBuilder("base_qual"), before);  // the program's own builder again
}

// Each table row is rebuilt as one line of text and compared whole, so a change to a key, display
// name, default, limit, help text or the order of rows shows up here. A new filter needs its line
// at the same position in both lists.
TEST(TNFilterRegistry, KeysNamesAndParameterTables) {
  // key | display name | parameter:type:default:limits:help ...
  const char* expected[] = {
      "base_qual|Median Base Quality Filter|min_median_base_qual:real:20:0-255:Minimum median base quality (default: 20)",
      "fragment|Median Fragment Length Difference Filter|max_mfrl_diff:int:10000:0:Maximum median fragment length "
      "difference (default: 10000)",
      "map_qual|Median Mapping Quality Filter|min_median_map_qual:real:30:0-255:Minimum median mapping quality "
      "(default: 30)|long_indel_length:int:5:0:Indels longer than this value will use reference \nmapping quality "
      "(default: 5)",
      "low_allele_frac|Low Allele Fraction Filter|min_tumor_af:real:0:0-1:Minimum tumor allele fraction (default: 0)",
      "position|Median Read Position Filter|min_median_pos:int:1:0:Minimum median distance to the end of the read "
      "(default: 1)",
      "multiallelic|Multi-Allelic Filter|max_alt_count:int:1:1:Maximum number of ALT alleles at a given site "
      "(default: 1)",
      "clustered_events|Clustered Events Filter|max_event_count:int:2:1:Maximum number of events in active region "
      "(default: 2)",
      "contamination|Contamination Filter|contamination:path:::Path to the contamination table from "
      "ContaminationModel",
      "weak_evidence|Tumor Evidence Filter",
      "haplotype|Haplotype Filter|max_haplotype_distance:int:100:0:Maximum distance within a haplotype to determine "
      "\nartifact probablity (default: 100)",
      "duplicate|Duplicate Read Filter|unique_alt_reads:int:0:0:Minimum number of unique alt reads (default: 0)",
      "strict_strand|Hard Strand Bias Filter|min_alt_reads_per_strand:int:0:0:Minimum number of ALT reads on each "
      "strand (default: 0)",
      "slippage|Polymerase Slippage Filter|min_slippage_length:int:8:0:Minimum length in STR likely to have "
      "polymerase \nslippage (Default: 8)|slippage_rate:real:0.1:0-1:Slippage rate in likely area (Default: 0.1)",
      "n_ratio|N-base Ratio Filter|max_n_ratio:real:2:0-1:Maximum ratio of N-bases to Alt (default: 1)",
      "normal_artifact|Normal Artifact Filter|normal_p_value:real:0.001:0-1:P-value threshold for normal artifact "
      "(default: 0.001)",
      "germline|Germline Risk Artifact Filter|tumor_segments:path:::Tumor segmentation table from ContaminationModel",
      "panel_of_normals|Panel of Normal Filter",
      "orientation|Orientation Bias Filter|orientation_priors:path:::Orientation bias prior table from "
      "OrientationBias",
      "strand_bias|Model-based strad bias artifact Filter",
  };
  const std::vector<TNFilterInfo>& infos = tnFilterInfos();
  // An ASSERT, because the loop below indexes expected by the position in infos and must not run
  // past its end.
  ASSERT_EQ(infos.size(), std::size(expected));
  for (size_t i = 0; i < infos.size(); ++i) {
    std::ostringstream s;
    s << infos[i].key << "|" << infos[i].displayName;
    for (const TNFilterParam& p : infos[i].params) {
      s << "|" << p.name << ":";
      // The limits part depends on the kind: an int shows its lower limit only, a real shows lower
      // and upper, and a path shows neither a default nor limits. An int's upper limit is
      // therefore not covered by this comparison.
      if (p.kind == TNFilterParam::Int) s << "int:" << p.defaultValue << ":" << p.lo;
      else if (p.kind == TNFilterParam::Real) s << "real:" << p.defaultValue << ":" << p.lo << "-" << p.hi;
      else s << "path::";
      s << ":" << p.help;
    }
    EXPECT_EQ(s.str(), expected[i]);
  }
  // A builder's parameter table is in option form: a value, no letter, ended by a null name.
  TemplateTNFilterBuilder<RecordingFilter> b("map_qual");
  // The size includes the terminator: two parameters of map_qual plus the entry with the null
  // name.
  ASSERT_EQ(b.params.size(), 3u);
  EXPECT_STREQ(b.params[1].name, "long_indel_length");
  EXPECT_EQ(b.params[1].argKind, 1);
  EXPECT_EQ(b.params[1].letter, 0);
  EXPECT_EQ(b.params[2].name, nullptr);
  EXPECT_EQ(b.displayName, "Median Mapping Quality Filter");
}

// The reference values come from one Python run that prints a line per combination. Script and
// check loop over params outside and nk inside; both nestings must stay the same, because the
// output is matched to the cases by position alone.
TEST(BetaDist, LogBetaBinomialMatchesScipy) {
  const std::vector<std::pair<double, double>> params = {{1, 9}, {100, 1}, {1, 100}, {3, 10000}, {5, 5}, {2, 5},
                                                         {10000, 3}, {10, 10}, {0.5, 2.5}};
  const std::vector<std::pair<int, int>> nk = {{0, 0}, {1, 0}, {1, 1}, {7, 3}, {60, 0}, {60, 2}, {200, 1},
                                               {200, 199}, {500, 250}, {1000, 17}};
  // Note the argument order: scipy takes k before n, logBetaBinomial takes n before k.
  // std::to_string writes six decimals, so a parameter added to the list must be exact within
  // those, as 0.5 and 2.5 are.
  std::string script = "import scipy.stats as s\n";
  for (auto& [a, b] : params)
    for (auto& [n, k] : nk)
      script += "print(repr(float(s.betabinom.logpmf(" + std::to_string(k) + ", " + std::to_string(n) + ", " +
                std::to_string(a) + ", " + std::to_string(b) + "))))\n";
  testutil::TempDir t;
  testutil::write_file(t.file("bb.py"), script);
  int st = 0;
  std::istringstream out(testutil::run_output(std::string(testutil::test_python()) + " " + t.file("bb.py"), &st));
  // Stops here on failure, since the output would hold no numbers to compare with.
  ASSERT_EQ(st, 0) << "scipy is needed (Debian package python3-scipy)";
  for (auto& [a, b] : params) {
    BetaDist d;
    d.set(a, b);
    // set precomputes the log of the beta function. For a = 1, b = 9 the function is 1/9, so
    // logBeta is about -2.197.
    EXPECT_NEAR(d.logBeta, std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b), 1e-12);
    for (auto& [n, k] : nk) {
      double ref = 0;
      out >> ref;
      EXPECT_NEAR(d.logBetaBinomial(n, k), ref, 1e-9) << a << "," << b << " n=" << n << " k=" << k;
    }
  }
  BetaDist d;
  d.set(3, 10000);
  // The shortcut for k = 0 has to give exactly the general result, not just a close one, so that
  // callers can use either without changing their sums.
  EXPECT_EQ(d.logBetaBinomialZero(40), d.logBetaBinomial(40, 0));
}

TEST(DepthBinning, LinearBinsAndLargeDepths) {
  // 200 bins over the half-open range from 1 to 201 are one depth wide, so depth d lands in bin d
  // - 1: 57 goes to 56. Depth 0 is held at the first bin, and 200 or more at the last.
  DepthBinning b(1, 201, 200);
  ASSERT_EQ(b.starts.size(), 200u);
  EXPECT_EQ(b.starts[0], 1);
  EXPECT_EQ(b.starts[199], 200);
  EXPECT_EQ(b.bin(0), 0);
  EXPECT_EQ(b.bin(1), 0);
  EXPECT_EQ(b.bin(57), 56);
  EXPECT_EQ(b.bin(200), 199);
  EXPECT_EQ(b.bin(350), 199);
  // Depths beyond 32767 keep their own bins.
  DepthBinning big(1, 40001, 40000);
  // 35000 does not fit a signed 16-bit integer, so a narrower type anywhere in the lookup would
  // fail here.
  EXPECT_EQ(big.bin(35000), 34999);
  EXPECT_EQ(big.bin(40000), 39999);
  EXPECT_EQ(big.bin(1000000), 39999);
  DepthHistogram h;
  // The pairs are depth and number of sites. Depths 350 and 500 both fall in the last bin, giving
  // 1 + 4 = 5 there, and the total counts sites: 2 + 1 + 4 = 7.
  h.add(b, {{3, 2}, {350, 1}, {500, 4}});
  EXPECT_EQ(h.counts[2], 2);
  EXPECT_EQ(h.counts[199], 5);
  EXPECT_EQ(h.total, 7);
  // Not the global name of the coverage metrics' histogram, whose inline
  // members (another layout) the linker would otherwise merge with these.
  EXPECT_STRNE(typeid(DepthHistogram).name(), "14DepthHistogram");
  DepthHistogram g;
  // Adding a histogram with more bins grows the receiver first. Bin 0 keeps its 1, as h has
  // nothing there, and the total becomes 1 + 7 = 8.
  g.counts = {1};
  g.total = 1;
  g.add(h);
  EXPECT_EQ(g.counts.size(), 200u);
  EXPECT_EQ(g.counts[0], 1);
  EXPECT_EQ(g.total, 8);
}

// Takes the model through init and then learn with empty histograms and no alt sites, which leaves
// the starting priors in place. The binning is passed by address, so it is declared before the
// sets and outlives them.
OrientationPriorModel learnedWithoutData() {
  OrientationPriorModel m;
  m.init();
  DepthBinning b(1, 11, 10);
  HistogramSet ref(orientationTables().canonicalContexts, &b), alt(orientationTables().canonicalStateNames, &b);
  AltSiteMap sites;
  m.learn(ref, alt, sites);
  return m;
}

// Flipping a record to the other strand complements the alt base and swaps the two orientations,
// so each F1R2 count becomes the total minus itself. CGT with 10 reference reads, 3 of them F1R2,
// becomes ACG with 7, and its 4 alt reads with 1 F1R2 give 3. Total counts and depth do not
// change. An alt of N stays N.
TEST(OrientationPriorModel, NonCanonicalRecordsAreFlipped) {
  struct {
    AltSite in;
    const char* context;
    int refF1R2, altF1R2;
    char alt;
    bool kept;
  } cases[] = {
      {{"CGT", 10, 4, 3, 1, 14, 'A'}, "ACG", 7, 3, 'T', true},
      {{"ACG", 10, 4, 3, 1, 14, 'T'}, "ACG", 3, 1, 'T', true},
      {{"TTT", 5, 2, 5, 0, 7, 'G'}, "AAA", 0, 2, 'C', true},
      {{"GGT", 5, 2, 1, 2, 7, 'N'}, "ACC", 4, 0, 'N', true},
      {{"RAA", 3, 2, 3, 2, 5, 'C'}, "RAA", 3, 2, 'C', false},
  };
  for (auto& c : cases) {
    AltSite s = c.in;
    // False means the context has no canonical form, as with the R in RAA; the record is then left
    // as it was.
    EXPECT_EQ(OrientationBias::canonicalizeSite(s), c.kept) << c.in.context;
    EXPECT_EQ(s.context, c.context);
    EXPECT_EQ(s.refF1R2, c.refF1R2) << c.in.context;
    EXPECT_EQ(s.altF1R2, c.altF1R2) << c.in.context;
    EXPECT_EQ(s.alt, c.alt) << c.in.context;
    EXPECT_EQ(s.refCount, c.in.refCount);
    EXPECT_EQ(s.depth, c.in.depth);
  }
}

TEST(OrientationPriorModel, NoDataKeepsInitialPriors) {
  OrientationPriorModel m = learnedWithoutData();
  EXPECT_TRUE(m.unconverged.empty());
  ASSERT_EQ(m.priors.size(), 32u);
  for (const auto& [c, p] : m.priors) {
    // Of the twelve states, 0 to 3 are F1R2 artifacts towards A, C, G, T and 4 to 7 the F2R1 ones.
    // An artifact towards the reference base itself is impossible, so states r and r + 4 are 0 and
    // the other ten share the prior evenly at 0.1 each.
    const int r = orientationTables().baseIndex[static_cast<uint8_t>(c[1])];
    for (int s = 0; s < kOrientationStates; ++s)
      EXPECT_DOUBLE_EQ(p[static_cast<size_t>(s)], s == r || s == r + 4 ? 0.0 : 0.1) << c << " " << s;
  }
}

TEST(OrientationPriorModel, LearningFollowsTheCounts) {
  // ACG: many reference sites and some one-read G>T on F1R2: f1r2_t grows,
  // hom_ref dominates, the impossible states stay 0; an artifact-free
  // context without data keeps its pseudo-count priors.
  OrientationPriorModel m;
  m.init();
  DepthBinning b(1, 51, 50);
  HistogramSet ref(orientationTables().canonicalContexts, &b), alt(orientationTables().canonicalStateNames, &b);
  // Depth 60 is past the 50 bins and counts in the last one, yet both entries count as examples:
  // 5000 + 200 = 5200.
  ref.hists["ACG"].add(b, {{30, 5000}, {60, 200}});
  alt.hists["ACG_T_F1R2"].add(b, {{30, 400}});
  AltSiteMap sites;
  // A site given as a full record is one more alt example on top of the 400 from the histogram,
  // hence 401 alt and 5601 in total.
  sites["ACG"].push_back({"ACG", 20, 10, 10, 10, 30, 'T'});
  m.learn(ref, alt, sites);
  const StateValues& p = m.priors.at("ACG");
  // The middle base of ACG is C, index 1, so states 1 and 5 must remain exactly 0 through the
  // iterations.
  EXPECT_EQ(p[1], 0.0);
  EXPECT_EQ(p[5], 0.0);
  // State 3 is f1r2_t and state 7 its F2R1 counterpart. All 400 histogram sites are F1R2, so the
  // first must clearly outgrow the second.
  EXPECT_GT(p[3], 10 * p[7]);
  EXPECT_GT(p[8], 0.9);
  EXPECT_EQ(m.refExamples.at("ACG"), 5200);
  EXPECT_EQ(m.altExamples.at("ACG"), 401);
  EXPECT_EQ(m.totalExamples.at("ACG"), 5601);
  double sum = 0;
  for (double v : p) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(m.priors.at("AAA")[9], 0.1);
}

TEST(OrientationPriorModel, PoolAndSerialLearningAgree) {
  // Several contexts with data, learned on one thread and on a pool: the
  // same priors bit for bit, and the same unconverged list (in context
  // order) when the iterations run out, as with two of them.
  auto learn = [](thread_coop* pool, int iterations) {
    OrientationPriorModel m;
    m.init();
    // Caps the iterations per context. With 0 none can converge, so all 32 canonical contexts are
    // expected in the unconverged list, those without data included.
    m.maxIterations = iterations;
    DepthBinning b(1, 51, 50);
    HistogramSet ref(orientationTables().canonicalContexts, &b), alt(orientationTables().canonicalStateNames, &b);
    ref.hists["ACG"].add(b, {{30, 5000}, {60, 200}});
    ref.hists["CCA"].add(b, {{20, 900}});
    ref.hists["AGT"].add(b, {{45, 3000}});
    alt.hists["ACG_T_F1R2"].add(b, {{30, 400}});
    alt.hists["CCA_A_F2R1"].add(b, {{20, 90}});
    AltSiteMap sites;
    sites["ACG"].push_back({"ACG", 20, 10, 10, 10, 30, 'T'});
    sites["AGT"].push_back({"AGT", 30, 15, 2, 14, 45, 'C'});
    m.learn(ref, alt, sites, pool);
    return m;
  };
  thread_coop pool;
  for (int i = 0; i < 3; ++i) pool.start([] {});
  for (int iterations : {20, 2, 0}) {
    const OrientationPriorModel serial = learn(nullptr, iterations), pooled = learn(&pool, iterations);
    // These are exact comparisons of doubles, so the order in which values are summed must not
    // depend on how contexts are spread over threads.
    EXPECT_EQ(serial.priors, pooled.priors) << iterations;
    EXPECT_EQ(serial.logPriors, pooled.logPriors) << iterations;
    EXPECT_EQ(serial.unconverged, pooled.unconverged) << iterations;
    if (iterations == 2) {
      EXPECT_FALSE(serial.unconverged.empty());
      // Contexts may finish in any order on the pool, so the list has to be put together in
      // context order, not in order of completion.
      EXPECT_TRUE(std::is_sorted(serial.unconverged.begin(), serial.unconverged.end()));
    }
    if (iterations == 0) { EXPECT_EQ(serial.unconverged.size(), 32u); }
  }
  pool.join();
}

TEST(OrientationBiasLocus, MedianMappingQualityTestMatchesTheSortedMedian) {
  // Odd and even counts, ties at the threshold, values on both sides and
  // none at all: the summary's test equals "median < threshold" of the
  // sorted list (an even count takes the mean of the middle two, rounded down).
  const std::vector<std::vector<int32_t>> lists = {
      {}, {60}, {49}, {50}, {49, 50}, {49, 52}, {48, 51}, {0, 100}, {20, 30, 41, 60}, {60, 60, 0, 0},
      {10, 70, 70}, {10, 10, 70}, {255, 254}, {50, 50, 49, 49}, {51, 50, 49, 48}};
  std::vector<std::vector<int32_t>> all = lists;
  // A fixed seed makes the 300 extra lists the same on every run. Unsigned arithmetic wraps by
  // definition, and the upper bits are used because the low bits of such a generator repeat
  // quickly. Lists have 1 to 9 values from 0 to 79, on both sides of several thresholds.
  uint32_t x = 7;
  for (int k = 0; k < 300; ++k) {
    std::vector<int32_t> v(1 + k % 9);
    for (int32_t& q : v) {
      x = x * 1103515245u + 12345u;
      q = static_cast<int32_t>((x >> 16) % 80);
    }
    all.push_back(v);
  }
  const char ctx[3] = {'A', 'C', 'G'};
  for (const std::vector<int32_t>& v : all)
    for (int32_t threshold : {0, 1, 35, 36, 50, 51, 255}) {
      // A fresh object for each threshold, because values are tallied against the threshold as
      // they are added; summarize must get the same one.
      OrientationBias::LocusCounts c;
      c.reset(ctx);
      for (int32_t q : v) c.addMapq(q, threshold);
      c.summarize(threshold);
      std::vector<int32_t> s = v;
      std::sort(s.begin(), s.end());
      const size_t n = s.size();
      // An empty list has median 0, which is low for any threshold above 0. For 49 and 52 the mean
      // of 50.5 is cut to 50, so it is not below a threshold of 50.
      const int64_t median = n == 0 ? 0 : n % 2 ? s[n / 2] : (int64_t{s[n / 2 - 1]} + s[n / 2]) / 2;
      EXPECT_EQ(c.lowMedianMapq, median < threshold) << "n " << n << " threshold " << threshold;
      // The same values with those equal to the first one at or above the
      // threshold left out of the tallies and named to summarize instead.
      int32_t common = -1;
      // Stays at -1 when no value reaches the threshold. No mapping quality in the lists equals
      // -1, so every value then goes through addMapq as before.
      for (int32_t q : v)
        if (q >= threshold) {
          common = q;
          break;
        }
      OrientationBias::LocusCounts d;
      d.reset(ctx);
      for (int32_t q : v) {
        if (q == common)
          ++d.mapqOther;
        else
          d.addMapq(q, threshold);
      }
      // summarize needs the actual common value, not just its count, because it can be one of the
      // middle two. With 49 and 52 at threshold 50 the median is 50 and not low; taking the 52 for
      // a mere 50 would give 49 and reverse the answer.
      d.summarize(threshold, common);
      EXPECT_EQ(d.lowMedianMapq, median < threshold) << "common " << common << " n " << n << " threshold " << threshold;
    }
}

TEST(OrientationPriorTable, WriteReadAndPosterior) {
  testutil::TempDir t;
  OrientationPriorModel m = learnedWithoutData();
  // AAA: f2r1_t carries 1.23457e-05; its mirror TTT shows it as f1r2_a.
  m.priors["AAA"][7] = 0.000012345678;
  // Counts that differ from each other and from zero, so the last two columns cannot be mixed up
  // unnoticed.
  m.totalExamples["AAA"] = 12;
  m.altExamples["AAA"] = 3;
  const std::string path = t.file("prior.tsv");
  m.writeTable(path, "TUMOR", "OrientationBias");
  std::istringstream in(testutil::read_file(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // One metadata line, one header line and 64 contexts. The model holds only the 32 canonical
  // ones; the writer derives the others from them.
  ASSERT_EQ(lines.size(), 66u);
  EXPECT_EQ(lines[0], "#<METADATA>SAMPLE=TUMOR");
  EXPECT_EQ(lines[1],
            "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\tgermline_het\t"
            "somatic_het\thom_var\tnum_examples\tnum_alt_examples");
  EXPECT_EQ(lines[2], "AAA\tTTT\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t1.23457e-05\t0.1\t0.1\t0.1\t0.1\t12\t3");
  // In the mirrored row artifact state s moves to 7 - s, since the strand flip swaps orientation
  // and complements the base. AAA's small value goes from 7 to 0, and its zeros from 0 and 4 to 7
  // and 3. The last four states and both example counts are carried over unchanged.
  EXPECT_EQ(lines[65], "TTT\tAAA\t1.23457e-05\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t12\t3");
  for (size_t i = 0; i < 64; ++i)
    EXPECT_EQ(lines[i + 2].substr(0, 3), orientationTables().referenceContexts[i]);

  OrientationPriorModel loaded;
  // readTable fills the priors and buildDistributions derives the log priors from them, so they
  // run in this order before posterior is used. The values come back with the six significant
  // digits that were written.
  loaded.readTable(path, "TUMOR");
  loaded.buildDistributions();
  ASSERT_EQ(loaded.priors.size(), 64u);
  EXPECT_DOUBLE_EQ(loaded.priors.at("TTT")[0], 1.23457e-05);
  // The impossible state has prior 0 and thus a log prior of minus infinity, which posterior must
  // turn into a plain 0 and not a NaN.
  EXPECT_TRUE(std::isinf(loaded.logPriors.at("TTT")[7]));
  const StateValues p = loaded.posterior("ACG", 'T', 5, 5, 40, true);
  ASSERT_EQ(p.size(), 12u);
  double sum = 0;
  for (double v : p) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // With the last argument true, hom_ref is ruled out entirely, and the other states still sum to
  // 1.
  EXPECT_EQ(p[kHomRef], 0.0);
  EXPECT_GT(std::max(p[static_cast<size_t>(OrientationPriorModel::f1r2StateIndex('T'))],
                     p[static_cast<size_t>(OrientationPriorModel::f2r1StateIndex('T'))]),
            0.5);
  // C is the reference base of ACG and N is no base, so neither has an artifact state. All eight
  // must be exactly 0, leaving the whole probability to the four states from 8 on.
  for (char alt : {'C', 'N'}) {
    const StateValues q = loaded.posterior("ACG", alt, 3, 1, 30, false);
    for (int s = 0; s < 8; ++s) EXPECT_EQ(q[static_cast<size_t>(s)], 0.0) << alt << " " << s;
    EXPECT_GT(q[8] + q[9] + q[10] + q[11], 0.999999);
  }
  // The index functions do not fold case: a lowercase a gives 13, outside the twelve states, so
  // bases must be uppercase here. For G, F2R1 gives 4 + 2 = 6.
  EXPECT_EQ(OrientationPriorModel::f1r2StateIndex('a'), 13);
  EXPECT_EQ(OrientationPriorModel::f2r1StateIndex('G'), 6);
  EXPECT_TRUE(contains(what([&] { loaded.posterior("ANA", 'T', 1, 1, 10, true); }),
                       "Un-recognized reference encountered."));
}

TEST(OrientationPriorTable, ReaderFixtures) {
  testutil::TempDir t;
  // The column header names only three columns on purpose of the fixture: the rows below it still
  // load, so the reader goes by position and not by these names.
  const std::string head = "#<METADATA>SAMPLE=TUMOR\ncontext\trev_comp\tf1r2_a\n";
  const std::string twelve = "0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1";
  // Each case is a whole file. A row needs the two contexts and twelve priors; the two example
  // counts may be missing, a line without tabs is skipped, and a row with fewer priors or one that
  // is not a number is refused. The sample name must match the one passed to readTable.
  struct {
    const char* name;
    std::string text;
    const char* message;  // empty: loads
  } cases[] = {
      {"other_sample", "#<METADATA>SAMPLE=NORMAL\nAAA\tTTT\t" + twelve + "\t1\t0\n",
       "does not match tumor sample name."},
      {"no_header", "AAA\tTTT\t" + twelve + "\t1\t0\n", "Empty orientation bias prior table file "},
      {"fourteen_no_final_tab", head + "AAA\tTTT\t" + twelve + "\n", ""},
      {"short", head + "AAA\tTTT\t0\t0.1\t0.1\n", "Incomplete line in orientation bias prior table file "},
      {"bad_value", head + "AAA\tTTT\tabc\t" + twelve + "\n", "Invalid value in orientation bias prior table file "},
      {"no_tab_line_ignored", head + "garbage\nAAA\tTTT\t" + twelve + "\t5\t1\n", ""},
  };
  for (auto& c : cases) {
    const std::string path = t.file(c.name);
    testutil::write_file(path, c.text);
    OrientationPriorModel m;
    const std::string w = what([&] { m.readTable(path, "TUMOR"); });
    if (*c.message) {
      EXPECT_TRUE(contains(w, c.message)) << c.name << ": " << w;
    } else {
      EXPECT_EQ(w, "(no exception)") << c.name;
      ASSERT_EQ(m.priors.count("AAA"), 1u) << c.name;
      // State 11 is the last prior column. In the row of fourteen columns it is ended by the
      // newline and not by a tab, so this shows that the final field is read too.
      EXPECT_DOUBLE_EQ(m.priors.at("AAA")[11], 0.1) << c.name;
    }
  }
  OrientationPriorModel m;
  EXPECT_TRUE(contains(what([&] { m.readTable(t.file("missing"), "TUMOR"); }),
                       "Cannot open orientation bias prior table file "));
}

TEST(OrientationPriorTable, FailedWriteLeavesNoTable) {
  testutil::TempDir t;
  OrientationPriorModel m = learnedWithoutData();
  // On Linux /dev/full opens normally and fails every write for lack of space. Output is buffered,
  // so the error surfaces at the close, and the writer has to check that result too. The missing
  // directory in the next case fails earlier, at the open.
  EXPECT_TRUE(contains(what([&] { m.writeTable("/dev/full", "TUMOR", "OrientationBias"); }),
                       "Failed to close file /dev/full: "));
  EXPECT_TRUE(contains(what([&] { m.writeTable(t.file("no/such/dir/p.tsv"), "TUMOR", "OrientationBias"); }),
                       "OrientationBias: cannot open file "));
  // The failed open must not have created the missing directories or left a partial file behind.
  EXPECT_TRUE(testutil::list_dir(t.path()).empty());
}

}  // namespace
