// The somatic filters of TNfilter on hand-written records, the somatic
// clustering model (numbers judged by scipy), the threshold strategies and
// the filtering statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>

#include <boost/math/special_functions/digamma.hpp>

#include "algo/onco/OrientationModel.h"
#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilterAlgo.h"
#include "algo/onco/TNFilterRegistry.h"
#include "readdata/vcf/variantgetter.h"
#include "readdata/vcf/vcfheader.h"
#include "support/test_util.h"

namespace {

// Keeps a VCF line and the event parsed from it together under one lifetime. The text is copied
// into the member first, because parse works on a mutable buffer and the caller's string is const.
// A parse failure is reported with the offending line but doesn't end the test.
struct Line {
  std::string text;
  VCFCache::Event event;
  explicit Line(const std::string& t) : text(t) { EXPECT_EQ(event.parse(text.data()), 0) << t; }
};

// The order T then N has to match the sample columns that record() writes, tumor first. Swapping
// the two calls would make the filters read the normal's counts as the tumor's without a parse
// error.
VCFHeader twoSamples() {
  VCFHeader h;
  h.addSample("T");
  h.addSample("N");
  return h;
}

// A record "chr1 100 REF ALT" with INFO, and the two samples' GT:AD:AF.
std::string record(const std::string& ref, const std::string& alt, const std::string& info,
                   const std::string& tumor = "0/1:50,25:0.33", const std::string& normal = "0/0:40,0:0") {
  // POS is 100 in the text and becomes 0-based 99 once parsed, which is why the tests look for
  // "chr1:99" in messages and for data under key 99. Callers that need other FORMAT fields, such
  // as F1R2 or PID, build their own line.
  return "chr1\t100\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info + "\tGT:AD:AF\t" + tumor + "\t" + normal;
}

// Turns a throw into a comparable string, so one expression can check both that an error occurs
// and what it says. Success comes back as the literal "no error". An exception not derived from
// std::exception passes through and fails the test.
std::string what(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Supplies the context the filters are built from. ctx.clustering points at the member model, so a
// copied fixture would still refer to the model of the one it came from; keep the fixture in place
// while its filters are in use. Passing "" as the normal gives a tumor-only setup.
struct Filters {
  SomaticClustering model{0};
  TNFilterContext ctx;
  explicit Filters(const std::string& normal = "N") {
    ctx.tumorSample = "T";
    ctx.normalSample = normal;
    ctx.clustering = &model;
  }
  // Goes through the registry by key, so a test also covers the registration and the parsing of
  // string parameters. The caller owns the created filter. Bad parameter values surface as
  // exceptions from create, which is why several tests wrap this call in what().
  std::unique_ptr<TNFilter> make(const std::string& key, const std::map<std::string, std::string>& params = {}) {
    TNFilterBuilder* b = findTNFilterBuilder(key);
    EXPECT_NE(b, nullptr) << key;
    return std::unique_ptr<TNFilter>(b->create(params, ctx, key));
  }
  // Builds a new header, event and variant context per call, so nothing read from one record can
  // leak into the next. The reference window is empty and starts at 0, so a filter that looks at
  // reference bases needs its own helper, as the orientation test has. An empty result means the
  // filter has no opinion, which is different from a result of 0.
  std::vector<double> predict(const TNFilter& f, const std::string& line) {
    VCFHeader h = twoSamples();
    Line l(line);
    VariantContext vc;
    VariantGetter g(&l.event, &h, &vc);
    return f.predict(g, {}, 0);
  }
};

// Values of scipy for the given Python expression list, one per line.
std::vector<double> scipyValues(const std::string& code) {
  int status = 0;
  // The code is handed over between single quotes, so the Python snippets in these tests must use
  // double quotes for their strings. A single quote inside one would end the argument early.
  const std::string out =
      testutil::run_output(std::string(testutil::test_python()) + " -c '" + code + "'", &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<double> v;
  std::istringstream in(out);
  // Reading stops at the first token that isn't a number, so a Python warning or a partial run
  // shortens the vector instead of throwing. The tests therefore assert the size before they index
  // into it.
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// Python: log binomial coefficient and beta-binomial log pmf.
const std::string kPyBetaBinomial =
    "import math\n"
    "from scipy.special import betaln, gammaln\n"
    "def lbc(n, k): return gammaln(n + 1) - gammaln(k + 1) - gammaln(n - k + 1)\n"
    "def lbb(n, k, a, b): return lbc(n, k) + betaln(k + a, n - k + b) - betaln(a, b)\n";

// The tolerance scales with the expected value: for want = 0.967 and the default rel it is about
// 1e-9. The added 1e-300 only matters when want is 0, where the comparison becomes practically
// exact.
void expectRel(double got, double want, double rel = 1e-9) {
  EXPECT_NEAR(got, want, std::fabs(want) * rel + 1e-300) << "want " << want;
}

}  // namespace

// Runs a table of records through the filters that answer by a plain rule. Each row is predicted
// twice, by the filter and by its clone, and compared exactly, since the answers are 0, 1 or no
// opinion and involve no rounding.
TEST(TNFilters, HardFilterTable) {
  const std::string E = "empty";
  // want holds one value per ALT, 1 for artifact and 0 for not. Limits are probed on both sides:
  // base_qual flags 19 and passes 20, fragment flags 10400 - 300 = 10100 and passes 10300 - 300 =
  // 10000, clustered_events flags 3 and passes 2. Where INFO lists the REF first, value i + 1
  // belongs to ALT i, so MBQ=30,24,25 at limit 25 gives {1, 0}. The fragment row with two ALTs
  // gives {1, 1}, as the first allele decides for the site.
  struct Case {
    const char* key;
    std::map<std::string, std::string> params;
    std::string line;
    std::vector<double> want;  // empty: no opinion
  } cases[] = {
      {"base_qual", {}, record("A", "C", "MBQ=30"), {}},
      {"base_qual", {}, record("A", "C", "MBQ=20,19"), {1}},
      {"base_qual", {}, record("A", "C", "MBQ=20,20"), {0}},
      {"base_qual", {}, record("A", "C", "MBQ=.,20"), {}},
      {"base_qual", {{"min_median_base_qual", "25"}}, record("A", "C,G", "MBQ=30,24,25"), {1, 0}},
      {"map_qual", {}, record("A", "AGGGGG", "MMQ=20,60"), {1}},   // insertion of 5: the REF's MMQ
      {"map_qual", {}, record("AGGGGG", "A", "MMQ=20,60"), {0}},   // deletion keeps the ALT's
      {"map_qual", {}, record("A", "AGGGG", "MMQ=20,60"), {0}},
      {"map_qual", {}, record("A", "C", "MMQ=60,29"), {1}},
      {"map_qual", {}, record("A", "C", "MMQ=60,30"), {0}},
      {"map_qual", {}, record("A", "C,<NON_REF>", "MMQ=60,20,20", "0/1:50,25,0:0.3,0"), {1, 0}},
      {"map_qual", {}, record("A", "C", "MMQ=60,60,60"), {}},  // longer than the alleles
      {"map_qual", {}, record("A", "C", "MMQ=60"), {}},
      {"position", {}, record("A", "C", "MPOS=-1"), {0}},
      {"position", {}, record("A", "C", "MPOS=0"), {1}},
      {"position", {}, record("A", "C", "MPOS=1"), {0}},
      {"low_allele_frac", {}, record("A", "C", "ECNT=1", "0/1:99,1:0.01"), {0}},
      {"low_allele_frac", {{"min_tumor_af", "0.05"}}, record("A", "C,G", "ECNT=1", "0/1:90,4,5:0.04,0.05"), {1, 0}},
      {"low_allele_frac", {{"min_tumor_af", "0.05"}}, record("A", "C", "ECNT=1", "0/1:90,4:."), {}},
      {"duplicate", {}, record("A", "C", "AS_UNIQ_ALT_READ_COUNT=0"), {0}},
      {"duplicate", {{"unique_alt_reads", "2"}}, record("A", "C,G", "AS_UNIQ_ALT_READ_COUNT=1,2"), {1, 0}},
      {"strict_strand", {}, record("A", "C", "AS_SB_TABLE=25,25|4,0"), {}},
      {"strict_strand", {{"min_alt_reads_per_strand", "3"}}, record("A", "C", "AS_SB_TABLE=25,25|2,1"), {0}},
      {"strict_strand", {{"min_alt_reads_per_strand", "3"}}, record("A", "C", "AS_SB_TABLE=[25,25|4,0]"), {1}},
      {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, record("A", "C", "AS_SB_TABLE=25,25|4,0|3,3"), {}},
      {"strict_strand",
       {{"min_alt_reads_per_strand", "1"}},
       record("A", "C,<NON_REF>", "AS_SB_TABLE=25,25|0,3|0,0", "0/1:50,3,0:0.1,0"),
       {1, 0}},
      {"strict_strand",
       {{"min_alt_reads_per_strand", "1"}},
       record("A", "<NON_REF>", "AS_SB_TABLE=25,25|0,0", "0/0:50,0:0"),
       {}},
      {"fragment", {}, record("A", "C", "MFRL=300,10400"), {1}},
      {"fragment", {}, record("A", "C", "MFRL=300,10300"), {0}},
      {"fragment", {}, record("A", "C", "MFRL=300"), {}},
      {"fragment", {}, record("A", "C,G", "MFRL=300,10400,300", "0/1:50,25,5:0.3,0.1"), {1, 1}},
      {"multiallelic", {}, record("A", "C,G,T", "TLOD=10,3,1", "0/1:40,20,10,5:.,.,."), {1, 1, 1}},
      {"multiallelic", {}, record("A", "C,G", "TLOD=2.17,1", "0/1:40,20,10:.,."), {0, 0}},
      {"clustered_events", {}, record("A", "C", "ECNT=2"), {0}},
      {"clustered_events", {}, record("A", "C", "ECNT=3"), {1}},
      {"panel_of_normals", {}, record("A", "C", "PON;ECNT=1"), {1}},
      {"panel_of_normals", {}, record("A", "C", "ECNT=1"), {}},
      {"n_ratio", {}, record("A", "C", "NCount=5", "0/1:30,10:0.25", "0/0:0,0:0"), {}},
      {"n_ratio", {{"max_n_ratio", "0.5"}}, record("A", "C", "NCount=5", "0/1:30,10:0.25", "0/0:0,0:0"), {1}},
      {"n_ratio", {{"max_n_ratio", "0.5"}}, record("A", "C", "NCount=4", "0/1:30,10:0.25", "0/0:0,0:0"), {0}},
      {"n_ratio", {{"max_n_ratio", "0.5"}}, record("A", "C", "NCount=5", "0/1:30,10:0.25", "0/0:40,0:0"), {0}},
      {"n_ratio", {{"max_n_ratio", "0.5"}}, record("A", "C", "NCount=0", "0/1:30,10:0.25", "0/0:0,0:0"), {}},
      {"n_ratio", {{"max_n_ratio", "0.5"}}, record("A", "C", "NCount=5", "0/1:30,10:0.25", "0/0:10,0:0"), {}},
  };
  Filters fs;
  for (const Case& c : cases) {
    auto f = fs.make(c.key, c.params);
    EXPECT_EQ(fs.predict(*f, c.line), c.want) << c.key << ": " << c.line;
    EXPECT_EQ(f->kind(), Artifact);
    // The clone must carry the parameters as well as the name. The row with min_median_base_qual
    // 25 shows it: a median of 24 is flagged at 25, but a clone that fell back to the default,
    // which passes 20, would answer 0.
    std::unique_ptr<TNFilter> copy(f->clone());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name, c.key);
    EXPECT_EQ(fs.predict(*copy, c.line), c.want) << c.key;
  }
  // Malformed numbers must stop with an error and not read as 0. The expected text is the bare
  // name of the conversion function, as libstdc++ reports it, so it also tells that MMQ is parsed
  // as a floating-point value and ECNT as an integer.
  auto mq = fs.make("map_qual");
  EXPECT_EQ(what([&] { fs.predict(*mq, record("A", "C", "MMQ=abc,3")); }), "stod");
  auto ce = fs.make("clustered_events");
  EXPECT_EQ(what([&] { fs.predict(*ce, record("A", "C", "ECNT=x")); }), "stol");
}

// Covers the rules that turn probabilities into FILTER entries for two kinds of filter: base_qual
// judges alleles one by one, while fragment speaks for the whole site. It also covers the strand
// table parser and the parameter checks.
TEST(TNFilters, SharedRulesAndHeaderLines) {
  Filters fs;
  auto bq = fs.make("base_qual");
  auto fr = fs.make("fragment");
  const std::vector<double> p = {0.5, 0.2};
  // A value equal to the threshold passes.
  EXPECT_EQ(bq->alleleFilters(p, 0.2), (std::vector<std::string>{"base_qual", "SITE"}));
  // An allele-level filter reaches the site only when all alleles fail. At 0.2 the second allele
  // passes, since 0.2 is not above 0.2, so the map is empty; at 0.1 both fail and the entry
  // appears with the fixed value 1.0, not with a probability.
  EXPECT_TRUE(bq->siteFilters(p, 0.2).empty());
  EXPECT_EQ(bq->siteFilters(p, 0.1), (std::map<std::string, double>{{"base_qual", 1.0}}));
  // A site-level filter leaves the allele list empty and reports under its name the probability of
  // the first allele, here 0.5.
  EXPECT_TRUE(fr->alleleFilters(p, 0.1).empty());
  EXPECT_EQ(fr->siteFilters(p, 0.1), (std::map<std::string, double>{{"fragment", 0.5}}));
  EXPECT_TRUE(fr->siteFilters({0.05, 0.9}, 0.1).empty());  // only the first allele counts
  VCFHeader h;
  bq->addHeaderLines(h);
  int index = 0;
  const VCFHeader::Entry* e = h.findEntry("FILTER", "base_qual", index);
  ASSERT_TRUE(e);
  // The ID is what the entry is looked up by, so attrs holds just the description, with its
  // quotation marks kept as part of the string.
  EXPECT_EQ(e->attrs, std::vector<std::string>{"Description=\"alt median base quality\""});
  // Brackets are ignored and empty groups vanish, both at the end and between two bars. The parser
  // doesn't demand two numbers per group: "3" gives a group of one, so code that reads forward and
  // reverse counts must check the size itself.
  EXPECT_EQ(parseStrandTable("[1,2|3,4]|5,6|"), (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5, 6}}));
  EXPECT_EQ(parseStrandTable("1,2||3"), (std::vector<std::vector<int>>{{1, 2}, {3}}));
  EXPECT_EQ(what([] { parseStrandTable("1,x|2"); }), "stoi");
  // The arguments are lower bound, upper bound, value and name. Both bounds are inclusive, so 1
  // passes against an upper bound of 1 and 0 against a lower bound of 0.
  EXPECT_TRUE(what([] { checkDoubleParam(0, 1, 1, "p"); }) == "no error");
  EXPECT_TRUE(what([] { checkDoubleParam(0, 1, 0, "p"); }) == "no error");
  // With DBL_MAX as the upper bound the message states just the lower one, which keeps the text
  // readable for parameters that have no real maximum.
  EXPECT_NE(what([] { checkDoubleParam(0, DBL_MAX, -1, "p"); }).find("TNfilter: p -1 is not a double >= 0."),
            std::string::npos);
  EXPECT_TRUE(what([] { checkIntParam(1, INT_MAX, 1, "q"); }) == "no error");
}

// Compares two filters with formulas written out in Python. In the snippet, cl lists the two
// clusters as alpha, beta and log weight, TLOD is divided by L before it joins the log likelihood,
// and pep(a, b) is (1 - p) / (p * exp(a) + 1 - p) with p = exp(b). For a = 0 that is 1 - p:
// evidence that says nothing leaves the prior in place.
TEST(TNFilters, WeakEvidenceAndNormalArtifactAgainstScipy) {
  // error_probability of the model as constructed: (TLOD, k, n) cases, and
  // the normal artifact's pieces.
  const std::string py =
      "import math\n"
      "from scipy.special import betaln, logsumexp\n"
      "from scipy.stats import binom\n"
      "L=0.4342944819032518\n"
      "cl=[(1,1,math.log(1.01)),(10,1,math.log(0.01))]\n"
      "def pep(a,b): return (1-math.exp(b))/(math.exp(b)*math.exp(a)+1-math.exp(b))\n"
      "def err(t,k,n,prior):\n"
      "  h=[betaln(k+a,n-k+b)-betaln(a,b)-betaln(k+1,n-k+1)+t/L+w for a,b,w in cl]\n"
      "  return pep(logsumexp(h),prior)\n"
      "snv=math.log(1e-6)-math.log(3)\n"
      "for t,k,n in [(10,10,100),(5,5,100),(0,0,100),(50,40,100)]: print(repr(err(t,k,n,snv)))\n"
      "print(repr(err(4,3,60,math.log(1e-7))))\n"
      "print(repr(pep(-2.5/L, math.log(0.1))))\n"
      "print(repr(binom.sf(4,50,10**-3.0)))\n"
      "print(repr(binom.sf(2,60,10**-2.0)))\n";
  // The order of the prints fixes the indices: s[0] to s[3] are the SNV cases, s[4] the insertion,
  // s[5] the error from NALOD -2.5 at prior 0.1, and s[6] and s[7] the two binomial tails. Adding
  // a print in the middle shifts the later checks.
  const std::vector<double> s = scipyValues(py);
  ASSERT_EQ(s.size(), 8u);
  Filters fs;
  auto we = fs.make("weak_evidence");
  EXPECT_EQ(we->kind(), WeakEvidence);
  expectRel(fs.predict(*we, record("A", "C", "TLOD=10", "0/1:90,10:0.1"))[0], s[0]);
  // A rough literal beside the computed value. The comparison above shows just that the two sides
  // agree; this one ties the result to a known size, so a mistake shared by both would still show.
  EXPECT_NEAR(s[0], 0.000297, 1e-6);
  expectRel(fs.predict(*we, record("A", "C", "TLOD=5", "0/1:95,5:0.05"))[0], s[1]);
  EXPECT_NEAR(s[1], 0.967, 1e-3);
  expectRel(fs.predict(*we, record("A", "C", "TLOD=0", "0/1:100,0:0"))[0], s[2]);
  expectRel(fs.predict(*we, record("A", "C", "TLOD=50", "0/1:60,40:0.4"))[0], s[3]);
  // An insertion of 2 asks the indel prior; two ALTs share the depth of all AD entries.
  const auto two = fs.predict(*we, record("A", "ACC,C", "TLOD=4,10", "0/1:47,3,10:.,."));
  ASSERT_EQ(two.size(), 2u);
  // The depth is 47 + 3 + 10 = 60 and the first ALT has 3 reads, which matches err(4, 3, 60, ln
  // 1e-7). Leaving the other ALT's 10 reads out of the depth would give a different value.
  expectRel(two[0], s[4]);
  EXPECT_TRUE(fs.predict(*we, record("A", "C", "TLOD=5", "0/1:.:.")).empty());
  EXPECT_TRUE(fs.predict(*we, record("A", "C", "ECNT=1")).empty());
  // Missing TLOD or AD means no opinion, but a TLOD list of the wrong length is treated as a
  // broken file and throws. The position in the message is 0-based.
  EXPECT_NE(what([&] { fs.predict(*we, record("A", "C", "TLOD=5,3")); })
                .find("Invalid VCF format with inconsistent number of fields at chr1:99"),
            std::string::npos);

  // Three outcomes are checked for this filter: 0 when the normal's ALT fraction is small beside
  // the tumor's, 1 when the binomial p-value falls below the limit, and otherwise a posterior
  // computed from NALOD.
  auto na = fs.make("normal_artifact");
  EXPECT_EQ(na->kind(), Artifact);
  // Tumor 20 of 100, normal 1 of 100: the normal fraction is too small.
  EXPECT_EQ(fs.predict(*na, record("A", "C,G", "TLOD=20,3;NALOD=1,1;MBQ=30,30,30", "0/1:75,20,5:.,.",
                                   "0/0:98,1,1:.,.")),
            (std::vector<double>{0, 0}));
  // Normal 5 of 50 at MBQ 30: p far below 0.001.
  const std::string artifact = record("A", "C", "TLOD=20;NALOD=-2.5;MBQ=30,30", "0/1:70,30:0.3", "0/0:45,5:0.1");
  EXPECT_EQ(fs.predict(*na, artifact), std::vector<double>{1.0});
  // The p-value equals scipy's binom.sf(m - 1, n, e): thresholds just above and below it.
  const double p = s[6];
  auto above = fs.make("normal_artifact", {{"normal_p_value", std::to_string(p * (1 + 1e-8))}});
  auto below = fs.make("normal_artifact", {{"normal_p_value", std::to_string(p * (1 - 1e-8))}});
  char txt[64];
  // 17 significant digits are enough to bring a double back unchanged through text. The limits sit
  // a relative 1e-9 away from p, so a shorter format could move one of them to the wrong side.
  snprintf(txt, sizeof txt, "%.17g", p * (1 + 1e-9));
  auto justAbove = fs.make("normal_artifact", {{"normal_p_value", txt}});
  snprintf(txt, sizeof txt, "%.17g", p * (1 - 1e-9));
  auto justBelow = fs.make("normal_artifact", {{"normal_p_value", txt}});
  // With the limit just above p the p-value rule applies and gives 1. Just below it, the same
  // record falls through to the NALOD posterior s[5]. Together the two checks pin the p-value to
  // within about 1e-9 without the filter exposing it.
  EXPECT_EQ(fs.predict(*justAbove, artifact), std::vector<double>{1.0});
  expectRel(fs.predict(*justBelow, artifact)[0], s[5]);
  // MBQ 20 (e = 0.01), normal 3 of 60; MBQ beyond the table is clamped.
  const std::string q20 = record("A", "C", "TLOD=20;NALOD=-2.5;MBQ=20,20", "0/1:70,30:0.3", "0/0:57,3:0.05");
  snprintf(txt, sizeof txt, "%.17g", s[7] * (1 + 1e-9));
  EXPECT_EQ(fs.predict(*fs.make("normal_artifact", {{"normal_p_value", txt}}), q20), std::vector<double>{1.0});
  snprintf(txt, sizeof txt, "%.17g", s[7] * (1 - 1e-9));
  expectRel(fs.predict(*fs.make("normal_artifact", {{"normal_p_value", txt}}), q20)[0], s[5]);
  EXPECT_EQ(fs.predict(*na, record("A", "C", "TLOD=20;NALOD=-2.5;MBQ=300,300", "0/1:70,30:0.3", "0/0:45,5:0.1")),
            std::vector<double>{1.0});
  // Normal depth 0: the fraction test does not hold, p = 1, every allele gets o.
  expectRel(fs.predict(*na, record("A", "C", "TLOD=20;NALOD=-2.5", "0/1:70,30:0.3", "0/0:0,0:0"))[0], s[5]);
  // Lists too short for the allele with the largest TLOD: no opinion.
  EXPECT_TRUE(fs.predict(*na, record("A", "C,G", "TLOD=1,20;NALOD=1", "0/1:70,1,30:.,.", "0/0:45,0,5:.,.")).empty());
  // The record still has a normal column, but the context names no normal sample, and that alone
  // makes the filter give no opinion.
  Filters tumorOnly("");
  EXPECT_TRUE(tumorOnly.predict(*tumorOnly.make("normal_artifact"), artifact).empty());
  (void)above;
  (void)below;
}

// Pins the state of a new model, since learning and several filters start from it: the priors by
// indel length, the two built-in clusters and the exact metadata text.
TEST(SomaticClustering, ConstructionPriorsAndMetadata) {
  SomaticClustering m(0);
  std::string want;
  char b[128];
  // Lines run from -10 to 10, with deletions as negative lengths and the SNV at 0 between them.
  // The text is compared byte for byte, so a changed digit count or a changed order in
  // write_metadata fails here.
  for (int L = -10; L <= 10; ++L) {
    if (L < 0) snprintf(b, sizeof b, "#<METADATA>Ln prior of deletion of length %d=-16.11809565\n", L);
    if (L == 0) snprintf(b, sizeof b, "#<METADATA>Ln prior of SNV=-13.81551056\n");
    if (L > 0) snprintf(b, sizeof b, "#<METADATA>Ln prior of insertion of length %d=-16.11809565\n", L);
    want += b;
  }
  want += "#<METADATA>Background beta-binomial cluster=weight = 1.0100, alpha = 1.00, beta = 1.00\n";
  want += "#<METADATA>High-AF beta-binomial cluster=weight = 0.0100, alpha = 10.00, beta = 1.00\n";
  EXPECT_EQ(m.write_metadata(), want);
  // The stored SNV prior covers all three possible substitutions, and the lookup subtracts ln 3 to
  // get the prior of one of them. The metadata prints the undivided -13.8155, whereas the lookup
  // returns about -14.9141.
  EXPECT_DOUBLE_EQ(m.log_variant_prior(0), std::log(1e-6) - std::log(3.0));
  // Looking up a length that isn't stored inserts it with the default ln(1e-7), so
  // log_variant_prior changes the model. The order of these checks matters: the count is 0 before
  // the lookup and 1 after it.
  EXPECT_EQ(m.priors().count(15), 0u);
  EXPECT_DOUBLE_EQ(m.log_variant_prior(15), std::log(1e-7));
  EXPECT_EQ(m.priors().count(15), 1u);
  // A copy carries the stored entry; merge_priors brings entries back.
  SomaticClustering copy(m);
  // The lookup adds -30 to the copy alone. merge_priors has to bring it back, or lengths first
  // seen by a copy would be missing from the model that is learned from and written out.
  copy.log_variant_prior(-30);
  m.merge_priors(copy);
  EXPECT_EQ(m.priors().count(-30), 1u);
  SomaticClustering::Cluster c;
  // The mean is capped at 0.99. The shapes then keep that mean: beta = alpha * (1 / 0.99 - 1) =
  // 99.01 * 0.0101 = 1.0001, a finite value above 0, which a mean of 1 would not give.
  c.setMean(0.995);
  EXPECT_DOUBLE_EQ(c.mean, 0.99);
  EXPECT_NEAR(c.alpha, 99.01, 1e-9);
  EXPECT_NEAR(c.beta, 1.0001, 1e-3);
  // posterior_error_probability against its closed form.
  for (double a : {-3.0, 0.0, 2.5, 20.0})
    for (double pr : {std::log(0.1), std::log(1e-6)})
      expectRel(posterior_error_probability(a, pr),
                (1 - std::exp(pr)) / (std::exp(pr) * std::exp(a) + 1 - std::exp(pr)), 1e-12);
}

// Follows which records become data for the model, how their values are stored, and what a merge
// carries over.
TEST(SomaticClustering, AccumulateCutOffsAndSymbolicAlleles) {
  VCFHeader h = twoSamples();
  VariantContext vc;
  SomaticClustering m(0);
  m.contigOrder = {"chr1"};
  // art and non are the artifact and non-somatic probabilities per ALT. All calls use position
  // 100, so the accepted data pile up in one list under key 99 in the order of the calls.
  auto add = [&](const std::string& line, std::vector<double> art, std::vector<double> non) {
    Line l(line);
    VariantGetter g(&l.event, &h, &vc);
    m.accumulate(g, "T", art, non);
  };
  // The cut-off of 0.9 is inclusive: exactly 0.9 is kept in both roles, and anything above it
  // drops the allele. The next two calls exceed it in one role each, so neither adds a datum.
  add(record("A", "C", "TLOD=2"), {0.9}, {0.9});
  add(record("A", "C", "TLOD=2"), {0.9000001}, {0});
  add(record("A", "C", "TLOD=2"), {0}, {0.9000001});
  add(record("A", "C,<NON_REF>", "TLOD=3,1", "0/1:50,25,7:.,."), {0, 0}, {0, 0});
  add(record("A", "C", "ECNT=1", "0/1:50,25:."), {0}, {0});  // no TLOD: nothing
  ASSERT_EQ(m.data["chr1"][99].size(), 2u);
  const SomaticClustering::Datum& d = m.data["chr1"][99][0];
  // TLOD=2 is kept as a natural logarithm, 2 * ln 10 = 4.605. Code that fills Datum by hand, as
  // the learning tests below do, has to use the same scale.
  EXPECT_DOUBLE_EQ(d.tlod, 4.605170185988092);
  // The two probabilities are combined as if independent: with 0.9 for each, the chance that
  // neither applies is 0.1 * 0.1 = 0.01, which leaves 0.99.
  EXPECT_DOUBLE_EQ(d.non_somatic_prob, 1 - 0.1 * 0.1);
  EXPECT_EQ(d.depth, 75);
  EXPECT_EQ(m.data["chr1"][99][1].depth, 75);  // the symbolic allele's reads are left out
  // Of the two dropped alleles only the one rejected for its artifact probability is counted. The
  // non-somatic one leaves no trace in the count.
  EXPECT_EQ(m.artifactCount, 1);
  EXPECT_NE(what([&] { add(record("A", "C", "TLOD=2,3"), {0, 0}, {0, 0}); })
                .find("Invalid VCF format with inconsistent number of fields at chr1:99"),
            std::string::npos);
  // merge: data, priors and artifact count; a copy without data still adds its count.
  SomaticClustering other(0);
  other.artifactCount = 3;
  other.log_variant_prior(12);
  // The counts add up, 1 + 3 = 4, and the prior for length 12, which the lookup inserted into
  // other, arrives too.
  m.merge(other);
  EXPECT_EQ(m.artifactCount, 4);
  EXPECT_EQ(m.priors().count(12), 1u);
}

// Checks learning by its visible effects on random but seeded data: the priors, the emptied input
// and a cluster near the planted fraction. The helpers for quantiles and peaks are tested on small
// inputs worked out by hand.
TEST(SomaticClustering, LearnPriorsQuantilesAndPeaks) {
  // No indel data and 10^6 callable sites: every indel length gets ln(1e-9).
  SomaticClustering m(1e6);
  // Gets the same data with a callable-site count of 0. There is then nothing to divide by, and
  // the variant priors must stay at their starting values while the artifact prior is still
  // learned.
  SomaticClustering none(0);
  std::mt19937 rng(5);
  // A dense group at 0.3 beside a low-fraction background.
  for (int i = 0; i < 400; ++i) {
    SomaticClustering::Datum d;
    d.depth = 40 + static_cast<int>(rng() % 81);
    // Every fourth datum comes from the background at 0.1, the others from the group at 0.3 that
    // learning should find.
    std::binomial_distribution<int> alt(d.depth, i % 4 ? 0.3 : 0.1);
    // At least one ALT read is needed for the next lines: with 0 the fraction would be 0, and 0 *
    // log(0) gives NaN, which would spread through the fit.
    d.alt_count = std::max(alt(rng), 1);
    const double f = static_cast<double>(d.alt_count) / d.depth;
    // The log likelihood ratio of the reads at their observed fraction f against an error rate of
    // 0.001. It is in natural logarithms, like the values accumulate stores.
    d.tlod = d.alt_count * std::log(f / 0.001) + (d.depth - d.alt_count) * std::log((1 - f) / 0.999);
    m.data["chr1"][static_cast<uint32_t>(i)].push_back(d);
    none.data["chr1"][static_cast<uint32_t>(i)].push_back(d);
  }
  std::vector<Contig> contigs = {{"chr1", 0, 1000000}};
  m.learn(contigs);
  none.learn(contigs);
  for (int L = -10; L <= 10; ++L) {
    if (L == 0) {
      // The data are all of length 0, so the SNV prior is the one that moves, and only a lower
      // bound is asserted for it. The indel priors have an exact expected value because no datum
      // touches them.
      EXPECT_GE(m.priors()[0], std::log(1e-8));
      continue;
    }
    EXPECT_DOUBLE_EQ(m.priors()[L], -20.72326583694641) << L;
    EXPECT_DOUBLE_EQ(none.priors()[L], std::log(1e-7)) << L;
  }
  EXPECT_DOUBLE_EQ(none.priors()[0], std::log(1e-6));
  // learn empties the data. Another pass therefore has to collect its data again first, as the
  // comparison with the Python twin does.
  EXPECT_TRUE(m.data.empty());
  EXPECT_TRUE(m.initialized);
  double nearest = 1;
  // Indices 0 and 1 are the built-in background and high-AF clusters, so the search for the
  // learned one starts at 2. The nearest mean is taken because the number and order of learned
  // clusters are not fixed.
  for (size_t c = 2; c < m.clusters.size(); ++c) nearest = std::min(nearest, std::fabs(m.clusters[c].mean - 0.3));
  EXPECT_LT(nearest, 0.02) << m.write_metadata();
  EXPECT_NE(none.log_variant_vs_artifact_prior, std::log(0.1));

  // Quantiles: all weight at full allele fraction ends below 1.
  SomaticClustering q(0);
  q.contigOrder = {"chr1"};
  // With 50 of 50 reads on the ALT, the weight lies at the top of the range. The quantile stops
  // 1e-10 short of 1, which keeps later logarithms of 1 - f finite.
  for (int i = 0; i < 10; ++i) {
    SomaticClustering::Datum d;
    d.depth = d.alt_count = 50;
    d.tlod = 100;
    q.data["chr1"][static_cast<uint32_t>(i)].push_back(d);
  }
  EXPECT_EQ(q.af_quantiles(50), std::vector<double>{0.9999999999});
  // Peaks: an increasing density is one peak at the last point with the whole area; one point, none.
  auto peaks = SomaticClustering::identify_peaks({0.1, 0.2, 0.4}, {1, 2, 3});
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_DOUBLE_EQ(peaks[0].first, 0.4);
  // The area is summed by trapezoids, starting from a density of 0 at 0: 0.1 * (0 + 1) / 2 = 0.05,
  // then 0.1 * (1 + 2) / 2 = 0.15, then 0.2 * (2 + 3) / 2 = 0.5.
  EXPECT_DOUBLE_EQ(peaks[0].second, 0.05 + 0.15 + 0.5);
  EXPECT_TRUE(SomaticClustering::identify_peaks({0.5}, {1}).empty());
  // The densities 3 and 4 stand above their neighbours, and the dip at 0.3 separates them, so two
  // peaks come back in order of position.
  peaks = SomaticClustering::identify_peaks({0.1, 0.2, 0.3, 0.4, 0.5}, {1, 3, 1, 4, 2});
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_DOUBLE_EQ(peaks[0].first, 0.2);
  EXPECT_DOUBLE_EQ(peaks[1].first, 0.4);
}

// Compares the F-score threshold with an exhaustive search, then checks the precision and constant
// strategies and the limits of the result on small inputs. The last constructor argument is the
// starting threshold, which stays in force when there is nothing to learn from.
TEST(ThresholdLearner, StrategiesAgainstBruteForce) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Contig> contigs = {{"a", 0, 100}, {"b", 0, 100}};
  for (double beta : {0.5, 1.0, 2.0}) {
    ThresholdLearner t(FScore, beta, 0.05, 0.1);
    std::vector<double> p;
    for (int i = 0; i < 200; ++i) {
      // A third of the values spread over 0 to 1 and the rest stay below 0.05, so the best cut
      // falls somewhere inside the range. The value 0.25 is repeated to test cuts at equal
      // probabilities.
      double v = i % 3 == 0 ? u(rng) : u(rng) * 0.05;
      if (i % 17 == 0) v = 0.25;  // ties
      p.push_back(v);
      // The values are spread over two contigs and seven loci, with many per locus. The optimum
      // depends on the pooled values alone, so compute must gather them all whatever their place.
      t.add(i % 2 ? "a" : "b", static_cast<Locus>(i % 7), v);
    }
    t.compute(contigs);
    std::sort(p.begin(), p.end());
    double best = -1;
    size_t bi = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      // Keeping the alleles up to i gives expected counts: a kept allele adds 1 - p to TP and p to
      // FP, and a dropped one adds 1 - p to FN. For p = 0.25 kept, that is 0.75 and 0.25.
      double TP = 0, FP = 0, FN = 0;
      for (size_t j = 0; j < p.size(); ++j) (j <= i ? TP : FN) += 1 - p[j];
      for (size_t j = 0; j <= i; ++j) FP += p[j];
      const double b2 = beta * beta;
      const double F = (1 + b2) * TP / (b2 * FN + (1 + b2) * TP + FP);
      // The small slack lets a later index win when two scores are equal up to rounding, so ties
      // go to the higher threshold.
      if (F >= best - 1e-12) {
        best = F;
        bi = i;
      }
    }
    // When keeping everything scores best, the threshold is 1 and not the largest p. In the other
    // cases it is the p of the last kept allele, which works because a value equal to the
    // threshold passes.
    EXPECT_DOUBLE_EQ(t.threshold, bi == p.size() - 1 ? 1.0 : p[bi]) << beta;
  }
  // Precision: the kept mean stays at or below the rate, the next allele would exceed it.
  ThresholdLearner pr(Precision, 1, 0.05, 0.1);
  std::vector<double> p = {0.0, 0.01, 0.02, 0.1, 0.2, 0.9};
  for (size_t i = 0; i < p.size(); ++i) pr.add("a", static_cast<Locus>(i), p[i]);
  pr.compute(contigs);
  EXPECT_DOUBLE_EQ(pr.threshold, 0.1);  // mean of 4 = 0.0325; with 0.2: 0.066
  // The very first allele, at 0.5, already exceeds the allowed mean of 0.05, so nothing may pass
  // and the threshold is 0. clamped() lifts it to 1e-10, which keeps it strictly between 0 and 1.
  ThresholdLearner first(Precision, 1, 0.05, 0.1);
  first.add("a", 1, 0.5);
  first.compute(contigs);
  EXPECT_DOUBLE_EQ(first.threshold, 0);
  EXPECT_DOUBLE_EQ(first.clamped(), 1e-10);
  // The opposite end: the mean never exceeds the rate, so the threshold is 1, and clamped() lowers
  // it to just under 1.
  ThresholdLearner never(Precision, 1, 0.05, 0.1);
  never.add("a", 1, 0.01);
  never.compute(contigs);
  EXPECT_DOUBLE_EQ(never.threshold, 1);
  EXPECT_DOUBLE_EQ(never.clamped(), 0.9999999999);
  // The constant strategy ignores the collected allele and keeps 0.3. The F-score learner has no
  // data and keeps its starting value too, so an empty input doesn't lead to a threshold of 0 or
  // 1.
  ThresholdLearner c(Constant, 1, 0.05, 0.3), empty(FScore, 1, 0.05, 0.3);
  c.add("a", 1, 0.9);
  c.compute(contigs);
  empty.compute(contigs);
  EXPECT_DOUBLE_EQ(c.threshold, 0.3);
  EXPECT_DOUBLE_EQ(empty.threshold, 0.3);
  // Only the reference's contigs are merged.
  ThresholdLearner m(FScore, 1, 0.05, 0.1), part(FScore, 1, 0.05, 0.1);
  part.add("a", 3, 0.2);
  part.add("zz", 3, 0.2);
  m.merge(part, contigs);
  EXPECT_EQ(m.collected.size(), 1u);
}

// Traces two alleles through one object and one through another, then merges them, as results
// gathered separately would be.
TEST(FilteringStats, SumsMergeAndText) {
  Filters fs;
  auto bq = fs.make("base_qual");
  auto we = fs.make("weak_evidence");
  FilteringStats a, b;
  // The map is keyed by the address of the filter, so the filters must outlive it. Each entry has
  // one probability per ALT, while the first argument of add holds the combined probability of
  // each allele.
  TNFilter::ProbMap probs = {{bq.get(), {1.0, 0.0}}, {we.get(), {0.0, 0.3}}};
  // At threshold 0.5 the allele at 1.0 is filtered and adds 1 - 1.0 = 0 to the false negatives.
  // The allele at 0.3 passes and adds 0.3 to the false positives and 0.7 to the true positives.
  // With the one from b, 0.7 + 1.0 = 1.7.
  a.add({1.0, 0.3}, probs, 0.5);
  TNFilter::ProbMap zero = {{bq.get(), {0.0}}};
  b.add({0.0}, zero, 0.5);
  b.merge(a);
  EXPECT_EQ(b.passing, 2);
  EXPECT_DOUBLE_EQ(b.falsePositives, 0.3);
  EXPECT_DOUBLE_EQ(b.truePositives, 1.7);
  EXPECT_DOUBLE_EQ(b.falseNegatives, 0.0);
  // fdr is 0.3 / 2 passing alleles = 0.15 and sensitivity 1.7 / (1.7 + 0) = 1. base_qual
  // contributed nothing to either error sum, so it has no row in the table.
  EXPECT_EQ(b.text(0.5),
            "#<METADATA>threshold=0.500\n#<METADATA>fdr=0.150\n#<METADATA>sensitivity=1.000\n"
            "filter\tFP\tFDR\tFN\tFNR\nweak_evidence\t0.30\t0.15\t0.00\t0.00\n");
  FilteringStats none;
  none.add({0.9}, probs, 0.5);
  // Nothing passes here, so the rate would be 0 / 0. It must print as 0.000 and not as nan.
  EXPECT_NE(none.text(0.5).find("fdr=0.000"), std::string::npos);
}

TEST(SomaticClustering, DigammaEqualsBoostAndScipy) {
  // The learning's digamma against Boost's (the arguments are count +
  // shape: shapes from 0.5 up, counts to a few thousand) and scipy's.
  // Relative 1e-12, absolute near the root at 1.4616.
  std::mt19937 gen(11);
  // The fixed points cover the lower end of the range, the neighbourhood of the root and both
  // sides of 10. The random ones below go up to about 4000.
  std::vector<double> xs = {0.5, 1.0, 1.4616321449683622, 1.5, 2.0, 9.999999999, 10.0, 10.5, 123.25, 5000.75};
  for (int i = 0; i < 20000; ++i)
    xs.push_back(std::uniform_real_distribution<double>(0.5, 12)(gen) + static_cast<double>(gen() % 4000));
  for (double x : xs) {
    const double want = boost::math::digamma(x), got = SomaticClustering::digamma(x);
    ASSERT_NEAR(got, want, std::fabs(want) * 1e-12 + 1e-15) << "x " << x;
  }
  // The difference with one logarithm: count + shape against depth + both shapes.
  for (size_t i = 0; i + 1 < xs.size(); i += 2) {
    // The pair is sorted so that the difference is known to be 0 or negative, then asked in both
    // directions: swapping the arguments must flip the sign. The absolute part of the tolerance is
    // larger here, because two close arguments nearly cancel.
    const double x = std::min(xs[i], xs[i + 1]), y = std::max(xs[i], xs[i + 1]);
    const double want = boost::math::digamma(x) - boost::math::digamma(y);
    ASSERT_NEAR(SomaticClustering::digammaDifference(x, y), want, std::fabs(want) * 1e-12 + 1e-14) << x << " " << y;
    ASSERT_NEAR(SomaticClustering::digammaDifference(y, x), -want, std::fabs(want) * 1e-12 + 1e-14) << x << " " << y;
  }
  // Equal arguments must give exactly 0, with no rounding residue.
  EXPECT_EQ(SomaticClustering::digammaDifference(7.25, 7.25), 0.0);
  const std::vector<double> scipy = scipyValues(
      "from scipy.special import digamma\nfor x in (0.5, 1.25, 3.75, 10.0, 47.5, 2049.125): print(repr(digamma(x)))");
  // Must repeat the values in the Python snippet above in the same order, because the results are
  // paired by index.
  const double at[] = {0.5, 1.25, 3.75, 10.0, 47.5, 2049.125};
  ASSERT_EQ(scipy.size(), 6u);
  for (int i = 0; i < 6; ++i) expectRel(SomaticClustering::digamma(at[i]), scipy[i], 1e-12);
}

// Feeds the same data to the C++ learning and to a Python implementation and compares the metadata
// text exactly. The data come from integer formulas without a random generator, so both sides and
// all platforms see the same set.
TEST(SomaticClustering, LearningEqualsPythonTwin) {
  // A fixed 2,000-datum set: a group at 0.3 beside a low-fraction background,
  // some artifact and non-somatic weight, a few indels, two data per position.
  testutil::TempDir dir;
  std::string file;
  SomaticClustering m(1e6);
  std::vector<SomaticClustering::Datum> data;
  char b[256];
  for (int i = 0; i < 2000; ++i) {
    SomaticClustering::Datum d;
    d.depth = 40 + (i * 37) % 81;
    const double af = i % 4 ? 0.3 : 0.08;
    // The shift runs from -3 to +3 reads around depth * af, and the clamp keeps the count usable.
    // For i = 0 the depth is 40, so 40 * 0.08 - 3 = 0.2 rounds to 0 and is lifted to 1, which
    // keeps the logarithm below finite.
    d.alt_count = std::clamp(static_cast<int>(std::lround(d.depth * af + ((i * 13) % 11 - 5) * 0.6)), 1, d.depth);
    const double f = static_cast<double>(d.alt_count) / d.depth;
    d.tlod = d.alt_count * std::log(f / 0.001) + (d.depth - d.alt_count) * std::log((1 - f) / 0.999);
    d.artifact_prob = i % 10 == 0 ? 0.3 : 0.0;
    // Every ninth datum gets a length from -2 to 2. One in five of those is 0 and so stays an SNV:
    // i = 0 gives -2, i = 18 gives 0.
    d.indel_length = i % 9 == 0 ? (i / 9) % 5 - 2 : 0;
    d.non_somatic_prob = i % 15 == 0 ? 0.2 : 0.0;
    data.push_back(d);
    // The columns are position, TLOD, ALT count, depth, artifact probability, indel length and
    // non-somatic probability. The doubles are written with 17 digits, so Python starts from
    // identical values and an exact match of the result is possible.
    snprintf(b, sizeof b, "%d %.17g %d %d %.17g %d %.17g\n", (i / 2) * 10, d.tlod, d.alt_count, d.depth,
             d.artifact_prob, d.indel_length, d.non_somatic_prob);
    file += b;
  }
  // These settings must agree with the C++ side: the artifact count set before each learn, the 1e6
  // given to the constructor and the two passes of the loop.
  file += "artifacts 7\ncallable 1000000\npasses 2\n";
  testutil::write_file(dir.file("data.txt"), file);
  const std::vector<Contig> contigs = {{"chr1", 0, 100000}};
  for (int pass = 0; pass < 2; ++pass) {
    // The data are entered again for each pass because learn empties them. The second pass starts
    // from the clusters and priors of the first, so the test also covers learning from a model
    // that is already fitted.
    for (int i = 0; i < 2000; ++i) m.data["chr1"][static_cast<uint32_t>((i / 2) * 10)].push_back(data[i]);
    m.artifactCount = 7;
    m.learn(contigs);
  }
  int status = 0;
  const std::string twin = testutil::run_output(std::string(testutil::test_python()) + " " PELMORIX_SOURCE_DIR
                                                "/tests/algo/onco/somatic_learn_twin.py " + dir.file("data.txt"),
                                                &status);
  ASSERT_EQ(status, 0) << twin;
  EXPECT_EQ(m.write_metadata(), twin);
  // Text equality would also hold if neither side had learned anything. A third cluster shows that
  // the fit added one to the two built-in ones.
  EXPECT_GE(m.clusters.size(), 3u) << twin;
}

// Covers the contamination filter from the table file to the probability. Without a table it has
// no opinion, and errors in the file appear when the filter is created.
TEST(TNFilters, ContaminationTableAndProbabilities) {
  testutil::TempDir dir;
  const std::string table = dir.file("c.tsv");
  // The sample name must match exactly, so TUMOR2 is passed over, and of the two lines for T the
  // first counts, with 0.02 and not 0.3.
  testutil::write_file(table, "sample\tcontamination\terror\nTUMOR2\t0.5\t0.1\nT\t0.02\t0.001\nT\t0.3\t0.1\n");
  Filters fs;
  auto none = fs.make("contamination");
  EXPECT_EQ(none->kind(), NonSomatic);
  EXPECT_TRUE(fs.predict(*none, record("A", "C", "POPAF=1", "0/1:90,10:0.1")).empty());
  auto c = fs.make("contamination", {{"contamination", table}});
  // Contamination 0.02 (the first line of the sample); the twin uses the model as constructed.
  const std::string py =
      "import math, sys\n"
      "sys.path.insert(0, \"" PELMORIX_SOURCE_DIR "/tests/algo/onco\")\n"
      "from somatic_learn_twin import Model\n"
      "from scipy.stats import binom\n"
      "m = Model(0); c = 0.02\n"
      "def pep(a, b): return (1 - math.exp(b)) / (math.exp(b) * math.exp(a) + 1 - math.exp(b))\n"
      "for k, n, popaf, L in [(2, 100, 1.0, 0), (10, 100, 0.3, 0), (1, 60, 3.0, 2), (30, 100, 6.0, 0)]:\n"
      "  f = 10 ** -popaf\n"
      "  u = m.loglik(k, n)\n"
      "  t = math.log(2 * f * (1 - f) * binom.pmf(k, n, c / 2) + f * f * binom.pmf(k, n, c))\n"
      "  s = binom.logpmf(k, n, c * f)\n"
      "  print(repr(pep(u - max(t, s), m.prior(L))))\n";
  // In the twin, f = 10^-POPAF is the population frequency. t is the likelihood that the
  // contamination comes from one person, with the allele showing at c / 2 or c, and s that of a
  // pool, at c * f. The larger one competes with the somatic model. For POPAF=1 and 2 of 100
  // reads: f = 0.1, and the rates are 0.01, 0.02 and 0.002.
  const std::vector<double> s = scipyValues(py);
  ASSERT_EQ(s.size(), 4u);
  expectRel(fs.predict(*c, record("A", "C", "POPAF=1", "0/1:98,2:0.02"))[0], s[0], 1e-8);
  const auto two = fs.predict(*c, record("A", "C,ACC", "POPAF=0.3,3", "0/1:89,10,1:.,."));
  ASSERT_EQ(two.size(), 2u);
  // Two ALTs give one value each.
  expectRel(fs.predict(*c, record("A", "C", "POPAF=0.3", "0/1:90,10:0.1"))[0], s[1], 1e-8);
  expectRel(fs.predict(*c, record("A", "ACC", "POPAF=3", "0/1:59,1:0.02"))[0], s[2], 1e-8);
  expectRel(fs.predict(*c, record("A", "C", "POPAF=6", "0/1:70,30:0.3"))[0], s[3], 1e-8);
  EXPECT_EQ(fs.predict(*c, record("A", "C", "POPAF=1", "0/1:.:.")), std::vector<double>{0});  // no tumor AD
  EXPECT_TRUE(fs.predict(*c, record("A", "C,G", "POPAF=1", "0/1:90,5,5:.,.")).empty());     // POPAF too short
  EXPECT_EQ(fs.predict(*c, record("A", "C", "ECNT=1", "0/1:90,10:0.1")), std::vector<double>{0});  // no POPAF: f = 0
  EXPECT_NE(what([&] { fs.predict(*c, record("A", "C", "POPAF=1", "0/1:90,5,5:.")); })
                .find("Invalid VCF format with inconsistent number of fields at chr1:99"),
            std::string::npos);
  // The clone has to carry the contamination read from the table. Without it, it would behave like
  // the filter made with no table and return an empty result.
  std::unique_ptr<TNFilter> copy(c->clone());
  expectRel(fs.predict(*copy, record("A", "C", "POPAF=1", "0/1:98,2:0.02"))[0], s[0], 1e-8);
  // Reader cases: no second TAB (skipped), header only, errors (the bad value is refused, never read as 0).
  struct Case {
    std::string text;
    std::string error;  // "" = no error; "none" = the filter gives no opinion
  } cases[] = {
      {"sample\tcontamination\terror\nT\t0.02\n", "none"},
      {"sample\tcontamination\terror\n", "none"},
      {"anything\nT\t0.05\tx\n", ""},
      {"", "ContaminationTNFilter: Empty input contamination file "},
      {"sample\tcontamination\terror\nT\tabc\t0.1\n",
       "ContaminationTNFilter: invalid contamination value in file "},
  };
  for (const Case& k : cases) {
    testutil::write_file(dir.file("k.tsv"), k.text);
    std::unique_ptr<TNFilter> f;
    // The filter is created inside the lambda but kept outside it, so the same run yields both the
    // error text and, on success, a filter to predict with. The third row shows what the reader
    // tolerates: the header's wording isn't checked, and an error column that isn't a number does
    // no harm.
    const std::string err = what([&] { f = fs.make("contamination", {{"contamination", dir.file("k.tsv")}}); });
    if (k.error.empty() || k.error == "none") {
      ASSERT_EQ(err, "no error") << k.text;
      EXPECT_EQ(fs.predict(*f, record("A", "C", "POPAF=1", "0/1:90,10:0.1")).empty(), k.error == "none") << k.text;
    } else {
      EXPECT_NE(err.find(k.error), std::string::npos) << err;
    }
  }
  EXPECT_NE(what([&] { fs.make("contamination", {{"contamination", dir.file("missing.tsv")}}); })
                .find("ContaminationTNFilter: cannot open contamination file " + dir.file("missing.tsv") + ", "),
            std::string::npos);
}

// Checks the germline posterior against the twin, then the segment table that supplies the minor
// allele fraction, the GERMQ annotation and the errors of the table reader.
TEST(TNFilters, GermlineProbabilitiesSegmentsAndGermq) {
  testutil::TempDir dir;
  const std::string seg = dir.file("seg.tsv");
  // The segments are not sorted, and the one that covers the record comes last, behind a later
  // stretch of the same contig and a line of another contig. A reader that stopped at the first
  // line for chr1 would miss it.
  testutil::write_file(seg, "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\nchr1\t1001\t2000\t0.3\n"
                            "contig7\t1\t500\t0.2\nchr1\t90\t2000\t0.1\n");
  Filters fs;
  auto plain = fs.make("germline");
  auto segs = fs.make("germline", {{"tumor_segments", seg}});
  EXPECT_EQ(plain->kind(), NonSomatic);
  const std::string py =
      "import math, sys\n"
      "sys.path.insert(0, \"" PELMORIX_SOURCE_DIR "/tests/algo/onco\")\n"
      "from somatic_learn_twin import Model\n"
      "from scipy.stats import binom\n"
      "from scipy.special import logsumexp\n"
      "m = Model(0)\n"
      "def germ(popaf, nlod, t, o, af, maf, L):\n"
      "  g = 10 ** -popaf; l = nlod / 0.4342944819032518\n"
      "  S = math.log(binom.pmf(t, o, maf) + binom.pmf(t, o, 1 - maf))\n"
      "  G = m.loglik(t, o); pi = m.prior(L); e = math.log(1 - math.exp(pi))\n"
      "  het = S - math.log(2) - G + math.log(2 * g * (1 - g)) - l + e\n"
      "  hom = (-math.inf if af < 0.9 else 0) + 2 * math.log(g) - l + e\n"
      "  gm = logsumexp([het, hom]); som = pi + 2 * math.log(1 - g)\n"
      "  return 1 / (1 + math.exp(som - gm))\n"
      "print(repr(germ(2, 1.5, 25, 50, 0.5, 0.5, 0)))\n"
      "print(repr(germ(2, 1.5, 25, 50, 0.5, 0.1, 0)))\n"
      "print(repr(germ(1, 0.5, 45, 50, 0.9, 0.5, 0)))\n"
      "print(repr(germ(1, 0.5, 45, 50, 0.89, 0.5, 0)))\n"
      "print(repr(germ(3, 2.0, 8, 40, 0.2, 0.5, 2)))\n";
  // The twin sums a heterozygous and a homozygous germline term and sets them against the somatic
  // one. The homozygous term counts only from an allele fraction of 0.9, so the third and fourth
  // cases, 45 of 50 reads at 0.9 and at 0.89, differ by that term alone.
  const std::vector<double> s = scipyValues(py);
  ASSERT_EQ(s.size(), 5u);
  const std::string het = record("A", "C", "TLOD=30;POPAF=2;NLOD=1.5", "0/1:25,25:0.5");
  expectRel(fs.predict(*plain, het)[0], s[0], 1e-8);
  // Record at 0-based 99: the segment 90-2000 (first overlapping in table order) gives maf 0.1.
  expectRel(fs.predict(*segs, het)[0], s[1], 1e-8);
  expectRel(fs.predict(*plain, record("A", "C", "TLOD=30;POPAF=1;NLOD=0.5", "0/1:5,45:0.9"))[0], s[2], 1e-8);
  expectRel(fs.predict(*plain, record("A", "C", "TLOD=30;POPAF=1;NLOD=0.5", "0/1:5,45:0.89"))[0], s[3], 1e-8);
  // Two ALTs: both get the value of the allele with the largest TLOD (an insertion of 2 here).
  const auto two = fs.predict(*plain, record("A", "C,ACC", "TLOD=3,9;POPAF=5,3;NLOD=1,2", "0/1:30,2,8:0.05,0.2"));
  // The second allele decides, with TLOD 9: POPAF 3, NLOD 2, 8 reads of 30 + 2 + 8 = 40 and
  // fraction 0.2, the arguments of the fifth twin case.
  ASSERT_EQ(two.size(), 2u);
  expectRel(two[0], s[4], 1e-8);
  expectRel(two[1], s[4], 1e-8);
  EXPECT_TRUE(fs.predict(*plain, record("A", "C", "TLOD=30;POPAF=12", "0/1:25,25:0.5")).empty());
  // POPAF=0 means a population frequency of 10^0 = 1. The answer is then 1 for both alleles, taken
  // from the one with the larger TLOD.
  EXPECT_EQ(fs.predict(*plain, record("A", "C,G", "TLOD=30,1;POPAF=0,1", "0/1:25,20,5:.,.")),
            (std::vector<double>{1.0, 1.0}));
  EXPECT_TRUE(fs.predict(*plain, record("A", "C", "POPAF=2", "0/1:25,25:0.5")).empty());
  EXPECT_TRUE(fs.predict(*plain, record("A", "C", "TLOD=30;POPAF=2", "0/1:0,0:0")).empty());
  EXPECT_TRUE(fs.predict(*plain, record("A", "C", "TLOD=30;POPAF=2", "0/1:25,25:.")).empty());
  EXPECT_TRUE(fs.predict(*plain, record("A", "C,G", "TLOD=1,30;POPAF=2", "0/1:25,25,3:.,.")).empty());
  // GERMQ from the first probability; header lines.
  struct {
    double p;
    int q;
  } germq[] = {{0.5, 3}, {1e-12, 93}, {0, 93}, {1, 1}, {0.05, 13}};
  // The quality is -10 * log10(p), rounded and held between 1 and 93: 0.5 gives 3.01 and so 3,
  // 0.05 gives 13, p = 1 would give 0 but is raised to 1, and 1e-12 would give 120 but is cut to
  // 93. The cap also covers p = 0, whose logarithm is infinite.
  for (auto& g : germq) EXPECT_EQ(phredQuality(g.p), g.q) << g.p;
  VCFHeader h = twoSamples();
  Line l(het);
  VariantContext vc;
  VariantGetter gg(&l.event, &h, &vc);
  plain->annotate(vc, {0.5}, 0.1);
  EXPECT_EQ(vc.infoValues("GERMQ"), VariantContext::ValueList{"3"});
  plain->addHeaderLines(h);
  const char *number = nullptr, *type = nullptr, *desc = nullptr;
  ASSERT_GE(h.getInfo("GERMQ", &number, &type, &desc), 0);
  EXPECT_STREQ(type, "Integer");
  EXPECT_EQ(plain->siteFilters({0.7, 0.2}, 0.5), (std::map<std::string, double>{{"germline", 0.7}}));
  EXPECT_TRUE(plain->alleleFilters({0.7}, 0.5).empty());
  // The segment 1001-2000 covers 0-based 1000-1999; a "contig7" data line is data, not the header.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"#<METADATA>SAMPLE=T\nchr1\t1001\t2000\t0.3\n", ""},
      {"chr1\t1001\t2000\t0.3\n", "GermlineTNFilter: Empty segmentation table file "},
      {"#<METADATA>SAMPLE=X\n", "GermlineTNFilter: sample name in segmentation table file "},
      {"#comment\nchr1\t1\t2\n", "GermlineTNFilter: Incomplete line in segmentation table file "},
      {"#comment\nchr1\t1\t2\t0.1\n\n", "GermlineTNFilter: Incomplete line in segmentation table file "},
      {"#c\nchr1\tx\t2\t0.1\n", "stoul"},
  };
  // Errors must come from creation, before a record is read. A file whose first line is not a
  // comment counts as empty, a blank line counts as incomplete, and a header with another sample's
  // name is refused.
  for (const Case& c : cases) {
    testutil::write_file(dir.file("k.tsv"), c.text);
    const std::string err = what([&] { fs.make("germline", {{"tumor_segments", dir.file("k.tsv")}}); });
    if (c.error.empty())
      EXPECT_EQ(err, "no error");
    else
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  // Positions 999 and 1000 (0-based) against the segment 1000-1999 with maf 0.3.
  testutil::write_file(dir.file("one.tsv"), "#x\ncontig7\t1\t5000\t0.3\nchr1\t1001\t2000\t0.3\n");
  auto one = fs.make("germline", {{"tumor_segments", dir.file("one.tsv")}});
  // Changes just the POS field of the shared record, so a different result can only come from the
  // segment lookup. The search pattern includes both tabs, which keeps it from matching a 100
  // elsewhere.
  auto at = [&](int pos1) {
    std::string r = het;
    r.replace(r.find("\t100\t"), 5, "\t" + std::to_string(pos1) + "\t");
    return fs.predict(*one, r)[0];
  };
  EXPECT_DOUBLE_EQ(at(1000), fs.predict(*plain, het)[0]);  // 0-based 999: outside
  EXPECT_NE(at(1001), fs.predict(*plain, het)[0]);          // 0-based 1000: inside
  EXPECT_DOUBLE_EQ(at(2000), at(1001));
  EXPECT_DOUBLE_EQ(at(2001), fs.predict(*plain, het)[0]);
  testutil::write_file(dir.file("c7.tsv"), "#x\ncontig7\t1\t5000\t0.3\n");
  auto c7 = fs.make("germline", {{"tumor_segments", dir.file("c7.tsv")}});
  std::string r7 = het;
  // Replaces the four characters "chr1". The result must differ from the one without segments,
  // which shows that a data line whose contig name begins with "contig" was really loaded.
  r7.replace(0, 4, "contig7");
  EXPECT_NE(fs.predict(*c7, r7)[0], fs.predict(*plain, r7)[0]);
}

// Checks the slippage filter, which judges changes in the number of repeat units, and the STRQ
// annotation. In the twin, the slippage likelihood is the regularised incomplete beta function at
// the slippage rate, weighed against the somatic model.
TEST(TNFilters, SlippageProbabilitiesAndStrq) {
  Filters fs;
  auto sl = fs.make("slippage");
  EXPECT_EQ(sl->kind(), Artifact);
  const std::string py =
      "import math, sys\n"
      "sys.path.insert(0, \"" PELMORIX_SOURCE_DIR "/tests/algo/onco\")\n"
      "from somatic_learn_twin import Model\n"
      "from scipy.special import betainc\n"
      "m = Model(0)\n"
      "def pep(a, b): return (1 - math.exp(b)) / (math.exp(b) * math.exp(a) + 1 - math.exp(b))\n"
      "for ref, alt, r, L in [(45, 5, 0.1, -1), (40, 10, 0.1, -1), (40, 10, 0.3, -1)]:\n"
      "  s = math.log(betainc(alt + 1, ref + 1, r))\n"
      "  print(repr(pep(m.loglik(alt, ref + alt) - s, m.prior(L))))\n";
  const std::vector<double> s = scipyValues(py);
  ASSERT_EQ(s.size(), 3u);
  // The repeat of unit A goes from 10 copies to 9, a deletion of one base, which is the -1 passed
  // as L in the twin.
  const std::string del = "RU=A;RPA=10,9";
  expectRel(fs.predict(*sl, record("AA", "A", del, "0/1:45,5:0.1"))[0], s[0], 1e-8);
  expectRel(fs.predict(*sl, record("AA", "A", del, "0/1:40,10:0.2"))[0], s[1], 1e-8);
  auto r3 = fs.make("slippage", {{"slippage_rate", "0.3"}});
  expectRel(fs.predict(*r3, record("AA", "A", del, "0/1:40,10:0.2"))[0], s[2], 1e-8);
  // A change of another shape, such as 3 to 2 copies of AC or 10 to 8 copies of A, gives 0: the
  // filter was able to judge and says it isn't slippage. Without RU or RPA it can't judge, and the
  // result is empty.
  EXPECT_EQ(fs.predict(*sl, record("AAC", "A", "RU=AC;RPA=3,2", "0/1:40,10:0.2")), std::vector<double>{0});
  EXPECT_EQ(fs.predict(*sl, record("AAA", "A", "RU=A;RPA=10,8", "0/1:40,10:0.2")), std::vector<double>{0});
  EXPECT_EQ(fs.predict(*sl, record("AA", "A", del, "0/1:40:.")), std::vector<double>{0});
  EXPECT_EQ(fs.predict(*fs.make("slippage", {{"slippage_rate", "0"}}), record("AA", "A", del, "0/1:40,10:0.2")),
            std::vector<double>{0});
  EXPECT_TRUE(fs.predict(*sl, record("AA", "A", "RPA=10,9", "0/1:40,10:0.2")).empty());
  EXPECT_TRUE(fs.predict(*sl, record("AA", "A", "RU=A", "0/1:40,10:0.2")).empty());
  EXPECT_EQ(what([&] { fs.predict(*sl, record("AA", "A", "RU=A;RPA=x,9", "0/1:40,10:0.2")); }), "stol");
  EXPECT_NE(what([&] { fs.make("slippage", {{"min_slippage_length", "-1"}}); })
                .find("TNfilter: min_slippage_length -1 is not an int >= 0."),
            std::string::npos);
  // STRQ on a repeat record, also for zeros; none without RPA.
  VCFHeader h = twoSamples();
  VariantContext vc;
  Line l(record("AAC", "A", "RU=AC;RPA=3,2", "0/1:40,10:0.2"));
  VariantGetter g(&l.event, &h, &vc);
  sl->annotate(vc, {0.0}, 0.1);
  // A probability of 0 has no finite quality, so the cap of 93 is written.
  EXPECT_EQ(vc.infoValues("STRQ"), VariantContext::ValueList{"93"});
  Line l2(record("A", "C", "ECNT=1"));
  VariantGetter g2(&l2.event, &h, &vc);
  sl->annotate(vc, {0.5}, 0.1);
  // The same variant context is used again for a record without a repeat, so the 93 of the first
  // record must be gone, not just left unchanged.
  EXPECT_TRUE(vc.infoValues("STRQ").empty());
}

// Checks how the orientation filter picks context, allele and read counts from a record. The
// expected values come from OrientationPriorModel itself, so the mathematics of that model is not
// under test here.
TEST(TNFilters, OrientationPriorsAndRoq) {
  testutil::TempDir dir;
  const std::string table = dir.file("priors.tsv");
  std::string text = "#<METADATA>SAMPLE=T\ncontext\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\t"
                     "f2r1_t\thom_ref\tgermline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n";
  // Of the artifact columns f1r2_t has by far the largest prior, 0.05, so in the context ACA a
  // change to T seen only in F1R2 reads is the suspicious case.
  text += "ACA\tTGT\t0.0001\t0.0001\t0.0001\t0.05\t0.0001\t0.0001\t0.0001\t0.001\t0.94\t0.001\t0.001\t0.0001\t100\t5\n";
  text += "ACG\tCGT\t0.0001\t0.0001\t0.0001\t0.0001\t0.0001\t0.0001\t0.0001\t0.0001\t0.99\t0.001\t0.001\t0.0001\t9\t1\n";
  testutil::write_file(table, text);
  Filters fs;
  auto none = fs.make("orientation");
  auto f = fs.make("orientation", {{"orientation_priors", table}});
  std::unique_ptr<TNFilter> copy(f->clone());
  EXPECT_EQ(f->kind(), Artifact);
  VCFHeader h = twoSamples();
  auto line = [](const std::string& ref, const std::string& alt, const std::string& info, const std::string& tumor) {
    return "chr1\t100\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info + "\tGT:F1R2:F2R1\t" + tumor + "\t0/0:20,0:20,0";
  };
  // Passes real reference bases. start is the 0-based locus of the first one, so a record at 99
  // with a window from 98 sits at index 1, and in "ACAG" its context is ACA.
  auto predict = [&](const TNFilter& flt, const std::string& l, const std::string& window, Locus start) {
    Line ln(l);
    VariantContext vc;
    VariantGetter g(&ln.event, &h, &vc);
    return flt.predict(g, std::vector<unsigned char>(window.begin(), window.end()), start);
  };
  OrientationPriorModel model;
  model.readTable(table, "T");
  model.buildDistributions();
  // a is the number of ALT reads, f1 how many of them are F1R2, and depth the reads of REF and
  // this ALT. The answer is the larger of the posteriors of the two artifact states for T, one per
  // orientation.
  auto expected = [&](int a, int f1, int depth) {
    const StateValues p = model.posterior("ACA", 'T', a, f1, depth, true);
    return std::max(p[OrientationPriorModel::f1r2StateIndex('T')], p[OrientationPriorModel::f2r1StateIndex('T')]);
  };
  // C>T at 0-based 99 in the context ACA (window from 98).
  const auto oneStrand = predict(*f, line("C", "T", "TLOD=20", "0/1:20,10:20,0"), "ACAG", 98);
  ASSERT_EQ(oneStrand.size(), 1u);
  EXPECT_DOUBLE_EQ(oneStrand[0], expected(10, 10, 50));
  EXPECT_GT(oneStrand[0], 0.5);
  const auto both = predict(*f, line("C", "T", "TLOD=20", "0/1:20,5:20,5"), "ACAG", 98);
  EXPECT_DOUBLE_EQ(both[0], expected(10, 5, 50));
  EXPECT_LT(both[0], 0.1);
  EXPECT_EQ(predict(*copy, line("C", "T", "TLOD=20", "0/1:20,10:20,0"), "ACAG", 98), oneStrand);
  // Two ALTs with TLOD 3 and 8: the second allele's bases and counts, for both.
  const auto two = predict(*f, line("C", "G,T", "TLOD=3,8", "0/1:20,1,10:20,1,0"), "ACAG", 98);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_DOUBLE_EQ(two[0], oneStrand[0]);  // the depth counts REF and that allele only
  EXPECT_DOUBLE_EQ(two[1], two[0]);
  // The first window locus, an N, no opinion cases.
  EXPECT_EQ(predict(*f, line("C", "T", "TLOD=20", "0/1:20,10:20,0"), "CAG", 99), std::vector<double>{0.0});
  EXPECT_EQ(predict(*f, line("C", "T", "TLOD=20", "0/1:20,10:20,0"), "NCAG", 98), std::vector<double>{0.0});
  EXPECT_TRUE(predict(*f, line("C", "T", "TLOD=20", "0/1:20,10:20,0"), "GCTG", 98).empty());  // GCT not in table
  EXPECT_TRUE(predict(*f, line("C", "CT", "TLOD=20", "0/1:20,10:20,0"), "ACAG", 98).empty());
  EXPECT_TRUE(predict(*f, line("C", "<NON_REF>", "TLOD=20", "0/1:20,10:20,0"), "ACAG", 98).empty());
  EXPECT_TRUE(predict(*f, line("C", "C", "TLOD=20", "0/1:20,10:20,0"), "ACAG", 98).empty());
  EXPECT_TRUE(predict(*f, line("C", "T", "TLOD=20,3", "0/1:20,10:20,0"), "ACAG", 98).empty());
  EXPECT_TRUE(predict(*f, line("C", "T", "TLOD=20", "0/1:20:20"), "ACAG", 98).empty());
  EXPECT_TRUE(predict(*none, line("C", "T", "TLOD=20", "0/1:20,10:20,0"), "ACAG", 98).empty());
  EXPECT_EQ(what([&] { predict(*f, line("C", "T", "TLOD=20", "0/1:20,x:20,0"), "ACAG", 98); }), "stol");
  // ROQ: written only with a table, 93 for no opinion.
  Line ins(line("C", "CT", "TLOD=20", "0/1:20,10:20,0"));
  VariantContext vc;
  VariantGetter g(&ins.event, &h, &vc);
  none->annotate(vc, {}, 0.1);
  EXPECT_TRUE(vc.infoValues("ROQ").empty());
  f->annotate(vc, {}, 0.1);
  EXPECT_EQ(vc.infoValues("ROQ"), VariantContext::ValueList{"93"});
  struct {
    double p;
    int q;
  } roq[] = {{1, 1}, {0.05, 13}, {0.5, 3}, {std::pow(10, -9.31), 93}};
  for (auto& r : roq) EXPECT_EQ(phredQuality(r.p), r.q) << r.p;
  // The header lines don't depend on a table being given, so the FILTER and ROQ entries are
  // declared even by the filter that never writes ROQ.
  VCFHeader out;
  none->addHeaderLines(out);
  int index = 0;
  EXPECT_TRUE(out.findEntry("FILTER", "orientation", index));
  const char *number = nullptr, *type = nullptr, *desc = nullptr;
  ASSERT_GE(out.getInfo("ROQ", &number, &type, &desc), 0);
  EXPECT_STREQ(type, "Float");
  // Table errors stop creation.
  EXPECT_NE(what([&] { fs.make("orientation", {{"orientation_priors", dir.file("none.tsv")}}); })
                .find("Cannot open orientation bias prior table file"),
            std::string::npos);
  testutil::write_file(dir.file("other.tsv"), "#<METADATA>SAMPLE=X\n");
  EXPECT_NE(what([&] { fs.make("orientation", {{"orientation_priors", dir.file("other.tsv")}}); })
                .find("does not match tumor sample name"),
            std::string::npos);
}

// The haplotype filter has no evidence of its own: it learns the artifact probabilities other
// filters gave to records and passes them on to neighbours with the same phase set.
TEST(TNFilters, HaplotypeLearnsFromTheOtherFilters) {
  Filters fs;
  auto bq = fs.make("base_qual");
  auto we = fs.make("weak_evidence");
  auto h = fs.make("haplotype");
  auto h49 = fs.make("haplotype", {{"max_haplotype_distance", "49"}});
  VCFHeader hdr = twoSamples();
  // The getter refers to the line's event and to vc by address, so a Rec lives on the heap and
  // isn't moved. As g is declared last, it is destroyed before the objects it points to.
  struct Rec {
    std::unique_ptr<Line> line;
    VariantContext vc;
    std::unique_ptr<VariantGetter> g;
  };
  auto phased = [&](const std::string& chrom, int pos1, const std::string& pid, const std::string& alts = "C") {
    auto r = std::make_unique<Rec>();
    r->line = std::make_unique<Line>(chrom + "\t" + std::to_string(pos1) + "\t.\tA\t" + alts +
                                     "\t.\t.\tTLOD=10\tGT:AD:PGT:PID\t0|1:30,10:0|1:" + pid + "\t0|0:30,0:.:.");
    r->g = std::make_unique<VariantGetter>(&r->line->event, &hdr, &r->vc);
    return r;
  };
  // Follows the required order: a clone learns, its findings are merged into the target, and
  // finishLearning makes them usable for predict. Leaving out the last call would leave the target
  // without an opinion.
  auto learnAll = [&](TNFilter& target) {
    std::unique_ptr<TNFilter> clone(target.clone());
    auto a = phased("chr1", 100, "100_A_C");
    auto b = phased("chr1", 150, "100_A_C", "C,G");
    auto c = phased("chr1", 5000, "5000_A_C");
    auto other = phased("chr2", 120, "100_A_C");
    auto unphased = phased("chr1", 300, ".");
    clone->learn(*a->g, {}, {}, {{bq.get(), {0.9}}, {we.get(), {0.1}}});
    clone->learn(*b->g, {}, {}, {{bq.get(), {0.0, 0.0}}, {we.get(), {0.95, 0.99}}});  // weak evidence never counts
    clone->learn(*c->g, {}, {}, {{bq.get(), {0.7}}});
    clone->learn(*other->g, {}, {}, {{bq.get(), {0.0}}});
    clone->learn(*unphased->g, {}, {}, {{bq.get(), {1.0}}});
    EXPECT_TRUE(target.predict(*b->g, {}, 0).empty());  // nothing published before the pass ends
    target.merge(*clone);
    target.finishLearning();
  };
  learnAll(*h);
  learnAll(*h49);
  auto b = phased("chr1", 150, "100_A_C", "C,G");
  // The neighbour at 100 carries 0.9 and lies 150 - 100 = 50 bases away, within the default
  // distance, so both ALTs get 0.9. With the distance set to 49 it is out of reach, and the
  // record's own artifact probability is 0, which leaves nothing to report.
  EXPECT_EQ(h->predict(*b->g, {}, 0), (std::vector<double>{0.9, 0.9}));
  EXPECT_TRUE(h49->predict(*b->g, {}, 0).empty());
  EXPECT_EQ(h->predict(*phased("chr1", 5000, "5000_A_C")->g, {}, 0), std::vector<double>{0.7});  // its own entry
  EXPECT_TRUE(h->predict(*phased("chr2", 120, "100_A_C")->g, {}, 0).empty());  // another contig: independent
  // A PID of "." isn't a phase set. The record learned here had an artifact probability of 1, and
  // even that isn't used.
  EXPECT_TRUE(h->predict(*phased("chr1", 300, ".")->g, {}, 0).empty());
  EXPECT_EQ(h->siteFilters({0.9, 0.9}, 0.5), (std::map<std::string, double>{{"haplotype", 0.9}}));
  EXPECT_TRUE(h->alleleFilters({0.9}, 0.5).empty());
  // Each pass replaces the published table with what it learned.
  h->finishLearning();
  EXPECT_TRUE(h->predict(*b->g, {}, 0).empty());
  EXPECT_NE(what([&] { fs.make("haplotype", {{"max_haplotype_distance", "-1"}}); })
                .find("TNfilter: max_haplotype_distance -1 is not an int >= 0."),
            std::string::npos);
}

// Checks the strand filter as constructed against the formulas in Python, and then the smallest
// learning step. F and R are the forward and reverse totals of REF and ALT together, fa and ra the
// ALT reads among them, and d is the indel length, which sets how rare errors on the other strand
// are taken to be.
TEST(TNFilters, StrandBiasProbabilitiesAndLearning) {
  Filters fs;
  auto sb = fs.make("strand_bias");
  EXPECT_EQ(sb->kind(), Artifact);
  // The twin: two one-strand artifact states against a balanced one, beta-binomial likelihoods.
  const std::string py =
      kPyBetaBinomial +
      "def art(F, R, fa, ra, d, prior):\n"
      "  J = (1, 1000) if d == 0 else ((1, 5000) if d < 3 else (1, 50000))\n"
      "  p0 = lbb(F, fa, 1, 20) + lbb(R, ra, *J) + math.log(prior / 2)\n"
      "  p1 = lbb(R, ra, 1, 20) + lbb(F, fa, *J) + math.log(prior / 2)\n"
      "  p2 = lbc(F, fa) + lbc(R, ra) - lbc(F + R, fa + ra) + lbb(F + R, fa + ra, 1, 1) + math.log(1 - prior)\n"
      "  m = max(p0, p1, p2)\n"
      "  e = [math.exp(p - m) for p in (p0, p1, p2)]\n"
      "  return (e[0] + e[1]) / sum(e)\n"
      "print(repr(art(30, 40, 0, 12, 0, 0.001)))\n"
      "print(repr(art(36, 34, 6, 6, 0, 0.001)))\n"
      "print(repr(art(10, 13, 0, 3, 2, 0.001)))\n"
      "print(repr(art(30, 40, 0, 12, 0, 1 / 1004.0)))\n";
  const std::vector<double> s = scipyValues(py);
  ASSERT_EQ(s.size(), 4u);
  const std::string snv = record("A", "C", "AS_SB_TABLE=30,28|0,12");
  // The table 30,28|0,12 gives F = 30 + 0 and R = 28 + 12 = 40, the arguments of the first twin
  // case. The insertion below gives 10 and 13, with d = 2.
  expectRel(fs.predict(*sb, snv)[0], s[0], 1e-8);
  EXPECT_GT(s[0], 0.05);
  expectRel(fs.predict(*sb, record("A", "C", "AS_SB_TABLE=30,28|6,6"))[0], s[1], 1e-6);
  EXPECT_LT(s[1], 1e-6);
  expectRel(fs.predict(*sb, record("A", "AGG", "AS_SB_TABLE=10,10|0,3"))[0], s[2], 1e-8);
  // Long indels and alleles without reads are never strand artifacts.
  EXPECT_EQ(fs.predict(*sb, record("A", "ACCCCC", "AS_SB_TABLE=30,28|0,12")), std::vector<double>{0});
  EXPECT_EQ(fs.predict(*sb, record("A", "C", "AS_SB_TABLE=30,28|0,0")), std::vector<double>{0});
  // A symbolic allele scores 0 and adds no depth; the table sits in one or several INFO values.
  const std::vector<double> sym = fs.predict(*sb, record("A", "C,<NON_REF>", "AS_SB_TABLE=30,28|0,12|50,50"));
  ASSERT_EQ(sym.size(), 2u);
  expectRel(sym[0], s[0], 1e-8);
  EXPECT_EQ(sym[1], 0);
  // Too few groups, or no table: no opinion.
  EXPECT_TRUE(fs.predict(*sb, record("A", "C,G", "AS_SB_TABLE=30,28|0,12")).empty());
  EXPECT_TRUE(fs.predict(*sb, record("A", "C", "ECNT=1")).empty());
  // Learning from records without candidates only moves the prior: 1 / (1 + 0 + 3 + 1000).
  VCFHeader h = twoSamples();
  // Both clones are taken before anything is learned. One sees three records and the other none,
  // so the merge is also tested for a clone that has nothing to add.
  std::unique_ptr<TNFilter> clone(sb->clone()), empty(sb->clone());
  for (const std::string& l : {record("A", "C", "AS_SB_TABLE=30,28|0,0"), record("A", "G", "AS_SB_TABLE=3,2|0,0"),
                               record("A", "T", "AS_SB_TABLE=8,8|0,0")}) {
    Line ln(l);
    VariantContext vc;
    VariantGetter g(&ln.event, &h, &vc);
    clone->learn(g, {}, {}, {});
  }
  sb->merge(*clone);
  sb->merge(*empty);  // a clone that saw nothing adds nothing
  sb->finishLearning();
  expectRel(fs.predict(*sb, snv)[0], s[3], 1e-8);
}

TEST(TNFilters, StrandBiasFitAgainstScipy) {
  // Two learning passes over planted strand artifacts (every ALT read on one
  // strand) among balanced alleles. The twin scores each pass with the model
  // of the previous fit, refits the prior and mean, and maximises the same
  // likelihood with scipy's bounded minimize_scalar; each fit sees only its
  // own pass's records. The probe's posterior must lie between the twin's at
  // the maximiser minus and plus twice the optimiser's tolerance
  // (0.01 |alpha| + 0.01).
  auto table = [](int pass, int i) {
    // k is the number of ALT reads, 6 to 20, and r the REF depth, 30 to 54. Of three consecutive
    // records one has its ALT reads all forward, one all reverse, and one split in halves.
    const int k = 6 + (i * 7 + pass * 3) % 15, r = 30 + (i * 11) % 25;
    if (i % 3 == 0) return std::to_string(r) + "," + std::to_string(r + 4) + "|" + std::to_string(k) + ",0";
    if (i % 3 == 1) return std::to_string(r) + "," + std::to_string(r - 2) + "|0," + std::to_string(k);
    return std::to_string(r) + "," + std::to_string(r) + "|" + std::to_string(k / 2) + "," + std::to_string(k - k / 2);
  };
  std::string passes = "[";
  Filters fs;
  auto sb = fs.make("strand_bias");
  VCFHeader h = twoSamples();
  for (int pass = 0; pass < 2; ++pass) {
    // The clone is taken after the previous pass has finished, so it scores its records with that
    // pass's fit. Taking it once before the loop would score both passes with the starting model.
    std::unique_ptr<TNFilter> clone(sb->clone());
    passes += "[";
    for (int i = 0; i < 60; ++i) {
      const std::string t = table(pass, i);
      Line ln(record("A", "C", "AS_SB_TABLE=" + t));
      VariantContext vc;
      VariantGetter g(&ln.event, &h, &vc);
      clone->learn(g, {}, {}, {});
      std::string py = t;
      // Turns "30,34|6,0" into a tuple of four numbers, which the Python score function takes
      // apart as REF forward, REF reverse, ALT forward and ALT reverse.
      std::replace(py.begin(), py.end(), '|', ',');
      passes += "(" + py + "),";
    }
    passes += "],";
    sb->merge(*clone);
    sb->finishLearning();
  }
  passes += "]";
  const std::string probe = "30,28|0,9";
  // The twin's added counts set what happens without evidence: the prior would become 1 / 1001 and
  // the mean 1 / 21, the mean of the starting shapes 1 and 20. Within a fit the mean is fixed and
  // beta = (1 / mu - 1) * alpha, so the search runs over alpha alone.
  const std::string py =
      kPyBetaBinomial + "from scipy.optimize import minimize_scalar\n"
      "def score(rf, rr, af, ar, prior, a, b):\n"
      "  F, R = rf + af, rr + ar\n"
      "  p0 = lbb(F, af, a, b) + lbb(R, ar, 1, 1000) + math.log(prior / 2)\n"
      "  p1 = lbb(R, ar, a, b) + lbb(F, af, 1, 1000) + math.log(prior / 2)\n"
      "  p2 = lbc(F, af) + lbc(R, ar) - lbc(F + R, af + ar) + lbb(F + R, af + ar, 1, 1) + math.log(1 - prior)\n"
      "  m = max(p0, p1, p2)\n"
      "  e = [math.exp(p - m) for p in (p0, p1, p2)]\n"
      "  return F, R, af, ar, e[0] / sum(e), e[1] / sum(e)\n"
      "prior, a, b = 0.001, 1.0, 20.0\n"
      "for recs in " + passes + ":\n"
      "  sc = [score(*r, prior, a, b) for r in recs]\n"
      "  N = sum(1 - (x[4] + x[5]) for x in sc)\n"
      "  cand = [x for x in sc if x[4] + x[5] > 0.1]\n"
      "  S = sum(x[4] + x[5] for x in cand)\n"
      "  D = sum(x[0] * x[4] + x[1] * x[5] for x in cand)\n"
      "  A = sum(x[2] * x[4] + x[3] * x[5] for x in cand)\n"
      "  prior = (1 + S) / (1 + S + N + 1000)\n"
      "  mu = (1 + A) / (1 + D + 20)\n"
      "  L = lambda al: -sum(x[4] * lbb(x[0], x[2], al, (1 / mu - 1) * al) +\n"
      "                      x[5] * lbb(x[1], x[3], al, (1 / mu - 1) * al) for x in cand)\n"
      "  a = minimize_scalar(L, bounds=(0.01, 100), method=\"bounded\", options={\"xatol\": 1e-7}).x\n"
      "  b = (1 / mu - 1) * a\n"
      "tol = 2 * (0.01 * abs(a) + 0.01)\n"
      "for al in (a, a - tol, a + tol):\n"
      "  x = score(30, 28, 0, 9, prior, al, (1 / mu - 1) * al)\n"
      "  print(repr(x[4] + x[5]))\n"
      "print(repr(a))\n";
  const std::vector<double> s = scipyValues(py);
  // The values are the posterior at the best alpha, at the lower and the upper end of the
  // tolerance, and alpha itself.
  ASSERT_EQ(s.size(), 4u);
  const double got = fs.predict(*sb, record("A", "C", "AS_SB_TABLE=" + probe))[0];
  // The posterior may rise or fall with alpha, so the bounds are sorted with min and max before
  // the comparison.
  EXPECT_GE(got, std::min(s[1], s[2]) * (1 - 1e-9)) << "scipy alpha " << s[3] << " at it " << s[0];
  EXPECT_LE(got, std::max(s[1], s[2]) * (1 + 1e-9)) << "scipy alpha " << s[3] << " at it " << s[0];
  // The fit moved the model: the probe differs from the unfitted filter's value.
  auto fresh = fs.make("strand_bias");
  EXPECT_GT(std::fabs(got - fs.predict(*fresh, record("A", "C", "AS_SB_TABLE=" + probe))[0]), 1e-6);
}
