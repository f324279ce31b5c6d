// ContaminationAssessment's pieces: the population and genotype texts, the
// mismatch probability against scipy's betainc, a site's curve against the
// same formula in numpy, trimming, the interval and the grid size.
#include "algo/onco/ContEst.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {
using CA = ContaminationAssessment;

std::vector<double> pyNumbers(const std::string& script) {
  int st = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " -c '" + script + "'", &st);
  EXPECT_EQ(st, 0) << out;
  std::istringstream is(out);
  std::vector<double> v;
  for (double x; is >> x;) v.push_back(x);
  return v;
}
}  // namespace

TEST(ContaminationAssessmentParts, PopulationAndGenotypeTexts) {
  struct {
    const char* info;
    bool found;
    char major, minor;
    double f;
  } cases[] = {
      {"CEU={G=0.8,A}", true, 'G', 'A', 1 - 0.8},
      {"CEU={G=0.3,A}", true, 'A', 'G', 0.3},
      {"CEU={G,A=0.3}", false, 0, 0, 0},
      {"XCEU={G=0.3,A}", false, 0, 0, 0},
      {"XCEU={C=0.9,A};CEU={A=0.1,C}", true, 'C', 'A', 0.1},
      {"AF=0.1;CEU={T=0.2,C};YRI={T=0.6,C}", true, 'C', 'T', 0.2},
      {"CEU={T=0.2", false, 0, 0, 0},
      {"YRI={T=0.2,C}", false, 0, 0, 0},
  };
  for (auto& c : cases) {
    CA::Population p;
    ASSERT_EQ(CA::parsePopulationFrequency(c.info, "CEU", p), c.found) << c.info;
    if (!c.found) continue;
    EXPECT_EQ(p.major, c.major) << c.info;
    EXPECT_EQ(p.minor, c.minor) << c.info;
    EXPECT_DOUBLE_EQ(p.frequency, c.f) << c.info;
  }
  EXPECT_TRUE(CA::isHomAltGenotype("GT", "1/1"));
  EXPECT_TRUE(CA::isHomAltGenotype("GQ:GT:DP", "30:1/1:12"));
  EXPECT_FALSE(CA::isHomAltGenotype("GT", "1|1"));
  EXPECT_FALSE(CA::isHomAltGenotype("GT", "0/1"));
  EXPECT_FALSE(CA::isHomAltGenotype("GT", "1/11"));
  EXPECT_FALSE(CA::isHomAltGenotype("GQ", "1/1"));
  EXPECT_FALSE(CA::isHomAltGenotype("GT", "0/0\t1/1"));
  EXPECT_FALSE(CA::isHomAltGenotype("GQ:GT", "30"));
}

TEST(ContaminationAssessmentParts, ProbabilityAndCurveAgainstScipy) {
  const std::vector<std::pair<int, int>> counts = {{0, 0}, {10, 0}, {57, 3}, {20, 20}, {3, 40}, {1200, 31}};
  std::string script = "from scipy.special import betainc\n";
  for (auto [m, mm] : counts) script += "print(repr(1 - betainc(" + std::to_string(mm + 1) + ", " + std::to_string(m + 1) + ", 0.5)))\n";
  const std::vector<double> want = pyNumbers(script);
  ASSERT_EQ(want.size(), counts.size());
  for (size_t i = 0; i < counts.size(); ++i)
    EXPECT_NEAR(CA::mismatchProbability(counts[i].first, counts[i].second), want[i], 1e-12) << i;
  // No mismatching base: 0.5^(m + 1).
  for (int m : {0, 1, 5, 30}) EXPECT_NEAR(CA::mismatchProbability(m, 0), std::pow(0.5, m + 1), 1e-15);
  // One site's curve: 7 minor bases at Q30, 2 major at Q20, maf 0.15, n 1001.
  std::vector<double> curve(1001, 0.0);
  CA::addToCurve(curve, true, std::pow(10.0, -3.0), 0.15, 7);
  CA::addToCurve(curve, false, std::pow(10.0, -2.0), 0.15, 2);
  const std::vector<double> np = pyNumbers(
      "import numpy as np\nn = 1001\nF = 1 - np.arange(n) / n\no = 0.15\n"
      "e = 10 ** -3.0\nmi = np.log((1 - F) * (1 - e) + F * ((1 - e) * o + (1 - o) * e / 3))\n"
      "e = 10 ** -2.0\nma = np.log((1 - F) * e / 3 + F * ((e / 3) * o + (1 - o) * (1 - e)))\n"
      "print(\" \".join(repr(float(x)) for x in 7 * mi + 2 * ma))\n");
  ASSERT_EQ(np.size(), curve.size());
  for (size_t l = 0; l < curve.size(); ++l) EXPECT_NEAR(curve[l], np[l], 1e-12 * std::fabs(np[l]) + 1e-12) << l;
}

TEST(ContaminationAssessmentParts, TrimmingAndInterval) {
  std::vector<CA::ContaminationData> store(100);
  std::vector<CA::ContaminationData*> sites;
  for (size_t i = 0; i < store.size(); ++i) {
    store[i].locus = static_cast<uint32_t>(i);
    store[i].p = i % 10 == 3 ? 0.99 : 0.2;
    sites.push_back(&store[i]);
  }
  // 100 sites: at most one trimmed, the first of the highest p in genome
  // order; equal p keep genome order.
  auto kept = CA::trim(sites, 0.01, 0.95);
  ASSERT_EQ(kept.size(), 99u);
  EXPECT_EQ(kept[0]->locus, 13u);
  EXPECT_EQ(kept[9]->locus, 0u);
  EXPECT_EQ(kept[10]->locus, 1u);
  // 50 sites: none.
  sites.resize(50);
  EXPECT_EQ(CA::trim(sites, 0.01, 0.95).size(), 50u);
  // A flat sum: bin 0 (100 %), the interval grown upwards from it.
  const CA::Estimate flat = CA::estimate(std::vector<double>(1001, 0.0));
  EXPECT_EQ(flat.best, 0u);
  EXPECT_EQ(flat.contamination, 100.0);
  EXPECT_EQ(flat.high, 100.0);
  EXPECT_DOUBLE_EQ(flat.low, 100.0 * (1001 - 950) / 1001);
  // Nearly all weight in one bin m > 0: width one step, [c(m), c(m - 1)].
  std::vector<double> peak(1001, -50.0);
  peak[980] = 0;
  const CA::Estimate p = CA::estimate(peak);
  EXPECT_EQ(p.best, 980u);
  char width[16];
  snprintf(width, sizeof width, "%3.3f", p.high - p.low);
  EXPECT_STREQ(width, "0.100");
  EXPECT_DOUBLE_EQ(p.low, 100.0 * 21 / 1001);
  // The smallest reportable value is one step, never 0.
  char last[16];
  snprintf(last, sizeof last, "%3.3f", 100.0 * 1 / 1001);
  EXPECT_STREQ(last, "0.100");
  EXPECT_EQ(CA::binCount(0.1), 1001);
  EXPECT_EQ(CA::binCount(1), 101);
  EXPECT_EQ(CA::binCount(0), 0);
  EXPECT_EQ(CA::binCount(-1), 0);
  EXPECT_EQ(CA::binCount(1e-9), 0);
}
