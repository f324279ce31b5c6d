// The annotators of Tolvane2: key resolution for this caller only, the
// Gauss-Legendre rules against numpy, the strand artifact model against a
// numpy reimplementation and scipy's dblquad, the allele-depth independence
// score against a scipy.stats.hypergeom walk, and the annotators on a small
// site fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/onco/TNnovo2/Tolvane2.h"
#include "algo/onco/TNnovo2/Tolvane2Annotators.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "algo/onco/Vavo2Dozi/SomaticAnnotation.h"
#include "readdata/ReadFileHeader.h"
#include "somatic_merge_run.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

std::vector<double> pyNumbers(const testutil::TempDir& dir, const std::string& script) {
  const std::string path = dir.file("oracle.py");
  testutil::write_file(path, script);
  int st = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " '" + path + "'", &st);
  EXPECT_EQ(st, 0) << out;
  std::istringstream is(out);
  std::vector<double> v;
  for (std::string x; is >> x;) v.push_back(x == "nan" ? std::nan("") : std::stod(x));
  return v;
}

TEST(Tolvane2Annotators, GaussLegendreAgainstNumpy) {
  testutil::TempDir dir;
  const std::vector<double> want = pyNumbers(dir,
                                             "import numpy as np\n"
                                             "for n in range(1, 101):\n"
                                             "    x, w = np.polynomial.legendre.leggauss(n)\n"
                                             "    print(' '.join(repr(float(v)) for v in x))\n"
                                             "    print(' '.join(repr(float(v)) for v in w))\n");
  ASSERT_EQ(want.size(), 2u * 5050);
  size_t at = 0;
  for (size_t n = 1; n <= 100; ++n) {
    const std::vector<double>& x = tolvane2::gaussLegendreAbscissas(n);
    const std::vector<double>& w = tolvane2::gaussLegendreWeights(n);
    ASSERT_EQ(x.size(), n);
    ASSERT_EQ(w.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], want[at + i], 1e-14) << n << " " << i;
    at += n;
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(w[i], want[at + i], 1e-14) << n << " " << i;
    at += n;
  }
  EXPECT_EQ(tolvane2::gaussLegendreAbscissas(1)[0], 0.0);
  EXPECT_EQ(tolvane2::gaussLegendreWeights(1)[0], 2.0);
  EXPECT_NEAR(tolvane2::gaussLegendreAbscissas(2)[0], -0.5773502691896258, 2.3e-16);
  EXPECT_NEAR(tolvane2::gaussLegendreAbscissas(2)[1], 0.5773502691896258, 2.3e-16);
  EXPECT_NEAR(tolvane2::gaussLegendreWeights(2)[0], 1.0, 1e-15);
  EXPECT_NEAR(tolvane2::gaussLegendreWeights(2)[1], 1.0, 1e-15);
  // A rule is the calling thread's: the cache entry stays in place.
  EXPECT_EQ(&tolvane2::gaussLegendreWeights(7), &tolvane2::gaussLegendreWeights(7));
}

// (nF, aF, nR, aR) counts of the strand artifact cases.
struct Counts {
  int nF, aF, nR, aR;
};
const Counts kArtifactCases[] = {
    {0, 0, 0, 0},   {10, 5, 10, 0},  {10, 0, 10, 5},   {20, 10, 20, 10},   {15, 3, 5, 2},
    {3, 3, 0, 0},   {12, 12, 12, 0}, {20, 2, 20, 18},  {125, 40, 125, 38}, {60, 30, 61, 1},
};

TEST(Tolvane2Annotators, StrandArtifactAgainstNumpyAndDblquad) {
  testutil::TempDir dir;
  std::string cases = "cases = [";
  for (const Counts& c : kArtifactCases)
    cases += "(" + std::to_string(c.nF) + "," + std::to_string(c.aF) + "," + std::to_string(c.nR) + "," +
             std::to_string(c.aR) + "),";
  cases += "]\n";
  // The model written afresh: scipy's binomial pmf at the quadrature nodes,
  // the estimate grid with the literal IEEE binomial terms, and the three
  // integrals again by dblquad for N <= 40.
  const std::string script = cases + R"PY(
import math
import numpy as np
from scipy.stats import binom, beta
from scipy.integrate import quad, dblquad
np.seterr(all="ignore")
def lit(n, k, p):
    return math.log10(math.comb(n, k)) + k * np.log10(p) + (n - k) * np.log10(1 - p)
for nF, aF, nR, aR in cases:
    N = nF + nR
    m = min(N // 2 + 1, 100); k = min((N + 5) // 2 + 1, 100)
    x, w = np.polynomial.legendre.leggauss(m)
    y, v = np.polynomial.legendre.leggauss(k)
    f = 0.5 * x + 0.5; e = 0.5 * y + 0.5; pe = beta.pdf(e, 1, 6)
    none = np.sum(0.5 * w * binom.pmf(aF, nF, f) * binom.pmf(aR, nR, f))
    F = f[:, None] + (1 - f[:, None]) * e[None, :]
    fwd = np.sum(0.25 * w[:, None] * v[None, :] * binom.pmf(aF, nF, F) * binom.pmf(aR, nR, f)[:, None] * pe[None, :])
    rev = np.sum(0.25 * w[:, None] * v[None, :] * binom.pmf(aF, nF, f)[:, None] * binom.pmf(aR, nR, F) * pe[None, :])
    q = np.array([0.025 * fwd, 0.025 * rev, 0.95 * none]); q = q / q.sum()
    est = []
    for which in (0, 1):
        best = None; at = 0
        for j in range(1001):
            g = j / 1000.0
            G = g + (1 - g) * e
            if which == 0:
                t = lit(nF, aF, G) + lit(nR, aR, g)
            else:
                t = lit(nF, aF, g) + lit(nR, aR, G)
            val = np.sum(0.5 * v * 10.0 ** (t + np.log10(pe)))
            if j == 0:
                best = val
            elif val > best:
                best = val; at = j
        est.append(at / 1000.0)
    third = (aF + aR) / N if N > 0 else float("nan")
    if N <= 40:
        pmf = lambda k, n, p: math.comb(n, k) * p ** k * (1 - p) ** (n - k)
        dens = lambda t: 6 * (1 - t) ** 5  # Beta(1, 6)
        L0 = quad(lambda s: pmf(aF, nF, s) * pmf(aR, nR, s), 0, 1, epsabs=1e-13)[0]
        L1 = dblquad(lambda t, s: pmf(aF, nF, s + (1 - s) * t) * pmf(aR, nR, s) * dens(t), 0, 1, 0, 1,
                     epsabs=1e-11)[0]
        L2 = dblquad(lambda t, s: pmf(aF, nF, s) * pmf(aR, nR, s + (1 - s) * t) * dens(t), 0, 1, 0, 1,
                     epsabs=1e-11)[0]
        d = np.array([0.025 * L1, 0.025 * L2, 0.95 * L0]); d = d / d.sum()
    else:
        d = q
    print(m, k, *["%.3f" % v for v in q], *["%.3f" % v for v in est], "%.3f" % third, *[repr(float(v)) for v in q],
          *[repr(float(v)) for v in d])
)PY";
  const std::vector<double> want = pyNumbers(dir, script);
  const size_t per = 2 + 3 + 3 + 3 + 3;
  ASSERT_EQ(want.size(), std::size(kArtifactCases) * per);
  for (size_t i = 0; i < std::size(kArtifactCases); ++i) {
    const Counts& c = kArtifactCases[i];
    const double* w = &want[i * per];
    const tolvane2::StrandArtifact sa = tolvane2::strandArtifact(c.nF, c.aF, c.nR, c.aR);
    SCOPED_TRACE(i);
    EXPECT_EQ(double(sa.outerOrder), w[0]);
    EXPECT_EQ(double(sa.innerOrder), w[1]);
    ASSERT_TRUE(sa.hasPosterior);
    char text[64];
    for (int h = 0; h < 3; ++h) {
      snprintf(text, sizeof text, "%.3f", sa.posterior[h]);
      EXPECT_EQ(std::stod(text), w[2 + h]) << "posterior " << h;
      EXPECT_NEAR(sa.posterior[h], w[8 + h], 1e-9) << "posterior " << h;
      EXPECT_NEAR(sa.posterior[h], w[11 + h], 1e-3) << "dblquad " << h;
    }
    for (int h = 0; h < 3; ++h) {
      snprintf(text, sizeof text, "%.3f", sa.estimate[h]);
      if (std::isnan(w[5 + h])) EXPECT_STREQ(text, "nan");
      else EXPECT_EQ(std::stod(text), w[5 + h]) << "estimate " << h;
    }
  }
  // The edge rows: N = 0 uses orders 1 and 3 and its third estimate is a
  // positive NaN; an empty strand's estimate is 0; 250 reads use 100 points.
  const tolvane2::StrandArtifact none = tolvane2::strandArtifact(0, 0, 0, 0);
  EXPECT_EQ(none.outerOrder, 1u);
  EXPECT_EQ(none.innerOrder, 3u);
  EXPECT_TRUE(std::isnan(none.estimate[2]) && !std::signbit(none.estimate[2]));
  EXPECT_EQ(tolvane2::strandArtifact(10, 5, 10, 0).estimate[0], 0.0);
  EXPECT_EQ(tolvane2::strandArtifact(10, 0, 10, 5).estimate[1], 0.0);
  const tolvane2::StrandArtifact big = tolvane2::strandArtifact(125, 40, 125, 38);
  EXPECT_EQ(big.outerOrder, 100u);
  EXPECT_EQ(big.innerOrder, 100u);
  // The grid term at p = 0 with a zero count is NaN; the landed binomial
  // gives the exact probability there.
  EXPECT_TRUE(std::isnan(tolvane2::gridLog10Binomial(5, 0, 0.0)));
  EXPECT_TRUE(std::isnan(tolvane2::gridLog10Binomial(5, 5, 1.0)));
  EXPECT_EQ(tolvane2::gridLog10Binomial(5, 2, 0.0), -HUGE_VAL);
}

TEST(Tolvane2Annotators, IndependenceAgainstHypergeomWalk) {
  const int tables[][4] = {{10, 0, 0, 10}, {5, 5, 5, 5}, {0, 0, 0, 0}, {3, 0, 20, 30}, {0, 7, 12, 2},
                           {12, 1, 30, 40}, {1, 1, 1, 1}, {40, 2, 60, 80}, {0, 10, 10, 0}, {7, 3, 0, 25}};
  testutil::TempDir dir;
  std::string script = "import sys\nsys.path.insert(0, \"" PELMORIX_SOURCE_DIR "/tests/support\")\n"
                       "from adfq_walk import phred\ntables = [";
  for (const auto& t : tables)
    script += "(" + std::to_string(t[0]) + "," + std::to_string(t[1]) + "," + std::to_string(t[2]) + "," +
              std::to_string(t[3]) + "),";
  script += "]\nfor t in tables:\n    print(repr(phred(*t)))\n";
  const std::vector<double> want = pyNumbers(dir, script);
  ASSERT_EQ(want.size(), std::size(tables));
  for (size_t i = 0; i < std::size(tables); ++i) {
    const auto& t = tables[i];
    const double got = tolvane2::independencePhred(t[0], t[1], t[2], t[3]);
    EXPECT_NEAR(got, want[i], 1e-6) << i;
    EXPECT_FALSE(std::signbit(got)) << i;  // never negative, not even -0
  }
  char text[32];
  snprintf(text, sizeof text, "%.3f", tolvane2::independencePhred(10, 0, 0, 10));
  EXPECT_STREQ(text, "52.666");
  snprintf(text, sizeof text, "%.3f", tolvane2::independencePhred(5, 5, 5, 5));
  EXPECT_STREQ(text, "1.727");
}

// A Tolvane2 merge run: enough of the algorithm for key resolution.
struct MergeRun : SomaticMergeRun<Tolvane2> {
  explicit MergeRun(const std::vector<std::string>& options = {}) : SomaticMergeRun<Tolvane2>("Tolvane2", options) {}
};

// The site fixture: REF A at 1000 with ALTs C and G (both called unless the
// test drops one); tumor (sample 0) and normal (sample 1) reads whose rows
// favour the given column.
struct Site {
  ReadGroup tg, ng;
  std::vector<std::unique_ptr<testutil::TestRead>> reads;
  std::vector<ReadClip> clips;
  std::vector<double> L;
  std::vector<int32_t> readAllele, offset, count = std::vector<int32_t>(3, 0);
  std::vector<Allele> alts = {Allele("C", 1), Allele("G", 1)};
  const Allele ref = Allele("A", 1);
  std::vector<std::string> samples = {"NORMAL", "TUMOR"};
  std::vector<int> columnToSample = {1, 0}, sampleToColumn = {1, 0};
  Site() {
    tg.sampleIndex = 0;
    ng.sampleIndex = 1;
  }
  void add(bool tumor, int favoured, uint16_t flag, uint8_t mapq = 60) {
    reads.push_back(std::make_unique<testutil::TestRead>(950, "100M", 100, mapq, flag | 1, 30, tumor ? &tg : &ng));
    Read& r = reads.back()->read;
    r.isize = 300;
    r.name = "r";
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = 100;
    c.sloc = 950;
    c.eloc = r.end;
    clips.push_back(c);
    double row[3] = {-4, -4, -4};
    row[favoured] = -1;
    L.insert(L.end(), row, row + 3);
    const int a = mapq == 0 || mapq == 255 ? -1 : somatic::attributedAllele(row, alts);
    readAllele.push_back(a);
    if (a >= 0) ++count[size_t(a)];
    offset.push_back(a < 0 ? somatic::kNoOffset : 50);
  }
  std::unique_ptr<SomaticAnnotationContext> context(int normal) {
    auto c = std::make_unique<SomaticAnnotationContext>(readAllele, count, offset);
    c->pos = 1000;
    c->ref = &ref;
    c->alts = &alts;
    c->readClips = &clips;
    c->readAlleleLL = L.data();
    c->samples = &samples;
    c->columnToSample = &columnToSample;
    c->sampleToColumn = &sampleToColumn;
    c->tumorSample = 0;
    c->normalSample = normal;
    return c;
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

TEST(Tolvane2Annotators, KeysResolveToThisCallerAndAnnotate) {
  MergeRun run;
  std::vector<AnnotatorBuilder*> builders;
  auto resolve = [&](const AnnotatorBuilder::Registry& reg, const char* key) {
    AnnotatorBuilder* b = AnnotatorBuilder::find(reg, key, run.algo.get());
    EXPECT_TRUE(b) << key;
    if (!b) return;
    EXPECT_EQ(b->matchAlgo(run.algo.get()), 10) << key;
    EXPECT_EQ(b->matchAlgo(nullptr), 0) << key;
    if (std::find(builders.begin(), builders.end(), b) == builders.end()) builders.push_back(b);
  };
  for (const char* key : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS", "ADFQ"})
    resolve(AnnotatorBuilder::infoRegistry(), key);
  for (const char* key : {"AD", "DP", "F1R2", "F2R1", "SB", "SA_POST_PROB", "SA_MAP_AF"})
    resolve(AnnotatorBuilder::formatRegistry(), key);
  ASSERT_EQ(builders.size(), 7u);
  // Run in rank order, as the framework does.
  std::sort(builders.begin(), builders.end(), [](auto* a, auto* b) { return a->rank < b->rank; });
  std::vector<std::unique_ptr<Annotator>> annots;
  for (AnnotatorBuilder* b : builders) {
    annots.emplace_back(b->create(0));
    for (const AnnotationKey* k = b->keys; k->key; ++k)
      (k->kind == 1 ? annots.back()->infoKeys : annots.back()->formatKeys).insert(k->key);
  }
  // Tumor: 4 C reads (3 forward), 1 G read, 2 reference; one MQ 255 C read
  // (unassigned, still in DP). Normal: 3 reference reads, 1 C read.
  Site s;
  s.add(true, 1, 0x40);
  s.add(true, 1, 0x40);
  s.add(true, 1, 0x80);
  s.add(true, 1, 0x10 | 0x40);
  s.add(true, 2, 0x40);
  s.add(true, 0, 0x40);
  s.add(true, 0, 0x10 | 0x80);
  s.add(true, 1, 0x40, 255);
  s.add(false, 0, 0x40);
  s.add(false, 0, 0x40);
  s.add(false, 0, 0x10);
  s.add(false, 1, 0x40);
  VariantContext rec;
  rec.setInfo("TLOD", "%s", "3.5");
  rec.setInfo("TLOD", "%s", "7.2");
  auto c = s.context(1);
  for (auto& a : annots) a->annotate(rec, *c);
  EXPECT_EQ(joined(rec.infoValues("DP")), "12");
  EXPECT_EQ(joined(rec.formatValues("TUMOR", "DP")), "7");
  EXPECT_EQ(joined(rec.formatValues("TUMOR", "AD")), "2,4,1");
  EXPECT_EQ(joined(rec.formatValues("NORMAL", "AD")), "3,1,0");
  EXPECT_EQ(joined(rec.formatValues("TUMOR", "SB")), "1,1,4,1");
  // ADFQ: tumor C 4 / ref 2 against normal C 1 / ref 3, and G 1/2 against 0/3.
  char want[64];
  snprintf(want, sizeof want, "%f,%f", tolvane2::independencePhred(4, 1, 2, 3), tolvane2::independencePhred(1, 0, 2, 3));
  EXPECT_EQ(joined(rec.infoValues("ADFQ")), want);
  // The strand artifact counts for the alternate with the larger TLOD (G):
  // every tumor read with MQ in 1..254 is confident here (margin 3), 5
  // forward (1 for G) and 2 reverse.
  const tolvane2::StrandArtifact g = tolvane2::strandArtifact(5, 1, 2, 0);
  EXPECT_EQ(rec.formatValues("TUMOR", "SA_MAP_AF").size(), 3u);
  snprintf(want, sizeof want, "%.3f,%.3f,%.3f", g.estimate[0], g.estimate[1], g.estimate[2]);
  EXPECT_EQ(joined(rec.formatValues("TUMOR", "SA_MAP_AF")), want);
  EXPECT_EQ(rec.formatValues("TUMOR", "SA_MAP_AF")[2], "0.143");
  EXPECT_EQ(rec.formatValues("NORMAL", "SA_MAP_AF").size(), 0u);

  // Equal TLODs choose the first alternate (C: 3 forward, 1 reverse).
  rec = VariantContext();
  rec.setInfo("TLOD", "%s", "7.2");
  rec.setInfo("TLOD", "%s", "7.2");
  for (auto& a : annots) a->annotate(rec, *c);
  EXPECT_EQ(rec.formatValues("TUMOR", "SA_MAP_AF")[2], "0.571");

  // Tumor-only: no ADFQ. No called alternate: no confident read, N = 0,
  // the third estimate "nan".
  s.alts[0].length = 0;
  s.alts[1].length = 0;
  std::fill(s.readAllele.begin(), s.readAllele.end(), -1);
  s.count.assign(3, 0);
  rec = VariantContext();
  auto only = s.context(-1);
  for (auto& a : annots) a->annotate(rec, *only);
  EXPECT_TRUE(rec.infoValues("ADFQ").empty());
  EXPECT_EQ(joined(rec.formatValues("TUMOR", "SA_MAP_AF")).substr(12), "nan");
  EXPECT_EQ(rec.formatValues("TUMOR", "SA_POST_PROB").size(), 3u);
  // A sample with nothing assigned: zeros and the median defaults.
  EXPECT_EQ(joined(rec.formatValues("NORMAL", "DP")), "0");
  EXPECT_EQ(joined(rec.formatValues("NORMAL", "AD")), "0");
  EXPECT_EQ(joined(rec.formatValues("NORMAL", "F1R2")), "0");
  EXPECT_EQ(joined(rec.formatValues("NORMAL", "F2R1")), "0");
  EXPECT_EQ(joined(rec.infoValues("MMQ")), "60");
  EXPECT_EQ(joined(rec.infoValues("MFRL")), "0");
}

TEST(Tolvane2Annotators, KeysShareNoBuilderWithTheOtherSomaticCaller) {
  MergeRun run;
  SomaticMergeRun<DIdororediru2> otherRun("DIdororediru2");
  DIdororediru2& other = *otherRun.algo;
  for (const char* key : {"AD", "SB", "F1R2", "F2R1"}) {
    AnnotatorBuilder* mine = AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), key, run.algo.get());
    AnnotatorBuilder* theirs = AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), key, &other);
    ASSERT_TRUE(mine && theirs) << key;
    EXPECT_NE(mine, theirs) << key;
    EXPECT_EQ(mine->matchAlgo(&other), 0) << key;
  }
  // The median the MedianMetricsAnnotator writes, small and large lists.
  std::vector<int32_t> v = {1, 2};
  EXPECT_EQ(somatic::median(v), 2);
  v = {1, 2, 3};
  EXPECT_EQ(somatic::median(v), 2);
  v.assign(1001, 7);
  v.insert(v.end(), 1001, 8);
  EXPECT_EQ(somatic::median(v), 8);  // by histogram
  v.assign(1001, 7);
  v.insert(v.end(), 1000, 8);
  v.push_back(600000);
  EXPECT_EQ(somatic::median(v), 8);  // by sorting
}

// The values the site record takes from the options and the resource.
TEST(Tolvane2Annotators, SiteSettingsAndPopulationFrequencies) {
  MergeRun run({"--min_normal_lod", "2.2", "--min_tumor_lod", "4.5"});
  const SomaticSiteCaller::Settings s = Tolvane2::Engine::siteSettings(*run.algo);
  EXPECT_EQ(double(s.minNormalLod), 2.200000047683716);  // held in single precision
  EXPECT_EQ(s.minTumorLod, 4.5);
  EXPECT_TRUE(s.unevenAfListPairs);
  EXPECT_TRUE(s.sampleColumns);
  // POPAF defaults: 6 with a normal, 7.3 tumor-only.
  char text[32];
  snprintf(text, sizeof text, "%.3g", -std::log10(s.defaultAfTumorNormal));
  EXPECT_STREQ(text, "6");
  snprintf(text, sizeof text, "%.3g", -std::log10(s.defaultAfTumorOnly));
  EXPECT_STREQ(text, "7.3");
  // A germline A -> T,G (AF 0.001,0.2) at a site AC -> GC: the second
  // allele is the same variant written with one base less.
  EXPECT_FALSE(DIdororediru2::germlineAlleleMatch("A", "T", "AC", "GC"));
  EXPECT_TRUE(DIdororediru2::germlineAlleleMatch("A", "G", "AC", "GC"));
  snprintf(text, sizeof text, "%.3g", -std::log10(0.2));
  EXPECT_STREQ(text, "0.699");
  // Detection settings: Tolvane2 keeps the quality of other read bases.
  const onco::TumorNormalEvidence::Settings e = Tolvane2::Engine::evidenceSettings(*run.algo);
  EXPECT_TRUE(e.otherBaseOwnQuality);
  EXPECT_TRUE(e.boostQuals);
  EXPECT_EQ(double(e.minInitTumorLod), double(2.0f));
}

}  // namespace
