// The k-mer coverage model of the multi-k-mer assembler, judged by scipy.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "base/exception.h"
#include "support/test_util.h"

namespace {

using PruneParam = MultiKmerAssembler::PruneParam;

// The estimates alone; the run plays no part here.
struct Estimator : MultiKmerAssembler {
  void runLocalAssembly_(const GRAPH::ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

bool have_scipy() { return testutil::file_exists("/usr/bin/python3"); }

// Runs a python program with Debian's python3 (which has scipy) and returns
// its whitespace-separated output tokens.
std::vector<std::string> python(const std::string& prog) {
  testutil::TempDir dir;
  testutil::write_file(dir.file("p.py"), prog);
  int status = 0;
  std::istringstream out(testutil::run_output("/usr/bin/python3 " + dir.file("p.py"), &status));
  EXPECT_EQ(status, 0) << prog;
  std::vector<std::string> tokens;
  for (std::string t; out >> t;) tokens.push_back(t);
  return tokens;
}

TEST(MultiKmerEstimates, FewerThanMatchesScipyBinomial) {
  if (!have_scipy()) PELMORIX_TOOL_MISSING();
  struct Case {
    int n, c;
    double p;
  };
  std::vector<Case> cases;
  for (int n : {0, 1, 3, 10, 29, 30, 100, 517, 2000})
    for (int c : {0, 1, 2, 3, 5, 10, 20, 30})
      for (double prob : {0.001, 0.05, 0.2, 0.5, 0.9}) cases.push_back({n, c, std::log10(prob)});
  std::ostringstream prog;
  prog.precision(17);
  prog << "import math\nfrom scipy.stats import binom\nfor n,c,p in [";
  for (const Case& k : cases) prog << "(" << k.n << "," << k.c << "," << k.p << "),";
  prog << "]:\n  print(repr(float(binom.logcdf(max(c-1,0), n, 10**p)/math.log(10))))\n";
  std::vector<std::string> want = python(prog.str());
  ASSERT_EQ(want.size(), cases.size());
  int compared = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    double w = std::stod(want[i]);
    if (!(w > -250)) continue;  // scipy's tail underflows; ours goes on in logs
    double got = MultiKmerAssembler::log10FewerThan(cases[i].n, cases[i].c, cases[i].p);
    EXPECT_NEAR(got, w, std::max(1, cases[i].c) * 1e-4) << cases[i].n << " " << cases[i].c << " " << cases[i].p;
    ++compared;
  }
  EXPECT_GT(compared, 300);
}

// The callers' argument sets: germline, somatic, hybrid.
struct ThresholdCase {
  int k, pf, bq;
  double af, rate, L, z;
};
const ThresholdCase kCallers[] = {
    {10, 2, 30, 0.25, 1e-9, 80, 6.0},
    {10, 2, 30, 1e-4, 1e-6, 100, 4.8},
    {10, 2, 30, 0.5, 1e-9, 200, 6.0},
    {10, 2, 30, 0.25, 1e-3, 80, 3.2},
    {10, 2, 30, 0.25, 0.05, 80, 3.0},
};

TEST(MultiKmerEstimates, ThresholdsMatchScipyRecomputation) {
  if (!have_scipy()) PELMORIX_TOOL_MISSING();
  std::ostringstream prog;
  prog.precision(17);
  prog << "import numpy as np\nfrom scipy.stats import binom, norm\nfor k,pf,af,rate,L in [";
  for (const ThresholdCase& c : kCallers) prog << "(" << c.k << "," << c.pf << "," << c.af << "," << c.rate << "," << c.L << "),";
  prog << "]:\n"
          "  p = (L-k)*af/L\n"
          "  ds = np.arange(max(pf, 10), 5000000, 5)\n"
          "  d = int(ds[np.argmax(binom.cdf(pf-1, ds, p) < rate)])\n"
          "  z = 3.0\n"
          "  while not norm.sf(z) < rate: z += 0.2\n"
          "  print(d, repr(z))\n";
  std::vector<std::string> want = python(prog.str());
  ASSERT_EQ(want.size(), 2 * std::size(kCallers));
  for (size_t i = 0; i < std::size(kCallers); ++i) {
    const ThresholdCase& c = kCallers[i];
    PruneParam P;
    MultiKmerAssembler::estimateThresholds(c.k, c.pf, P, c.bq, c.af, c.rate, c.L);
    EXPECT_EQ(P.depthThreshold, std::stoi(want[2 * i])) << i;
    EXPECT_DOUBLE_EQ(P.zThreshold, std::stod(want[2 * i + 1])) << i;
    EXPECT_NEAR(P.zThreshold, c.z, 1e-9) << i;
    EXPECT_EQ(P.Af, c.af);
    EXPECT_EQ(P.MissingRate, c.rate);
    EXPECT_DOUBLE_EQ(P.log10MissingRate, std::log10(c.rate));
    EXPECT_EQ(P.AvgBQ, 30);
    EXPECT_DOUBLE_EQ(P.log10BaseError, -3.0);
    EXPECT_DOUBLE_EQ(P.baseError, 0.001);
  }
}

TEST(MultiKmerEstimates, ThresholdEdgesAndBadParameters) {
  PruneParam P;
  // Full coverage: two reads already suffice, yet never below 10.
  MultiKmerAssembler::estimateThresholds(10, 2, P, 30, 1.0, 1e-9, 1e6);
  EXPECT_EQ(P.depthThreshold, 10);
  // A missing rate far below the resolution of 1 - rate still ends.
  MultiKmerAssembler::estimateThresholds(10, 2, P, 30, 0.25, 1e-300, 80);
  EXPECT_GT(P.zThreshold, 36.0);
  EXPECT_LT(P.zThreshold, 40.0);
  EXPECT_LT(P.depthThreshold, INT32_MAX);
  // A smallest k as long as the reads: no depth is enough.
  for (int k : {80, 81, 200}) {
    MultiKmerAssembler::estimateThresholds(k, 2, P, 30, 0.25, 1e-9, 80);
    EXPECT_EQ(P.depthThreshold, INT32_MAX) << k;
    EXPECT_NEAR(P.zThreshold, 6.0, 1e-9);
  }
  for (double bad : {0.0, -1e-9, 1.0, 2.0, std::nan("")}) {
    PruneParam Q;
    try {
      MultiKmerAssembler::estimateThresholds(10, 2, Q, 30, 0.25, bad, 80);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find("missing rate"), std::string::npos) << e.what();
      char v[32];
      snprintf(v, sizeof v, "%g", bad);
      EXPECT_NE(std::string(e.what()).find(v), std::string::npos) << e.what();
    }
    EXPECT_EQ(Q.depthThreshold, 200);  // nothing written
  }
}

TEST(MultiKmerEstimates, ReadLengthEstimatePoissonMatchesScipy) {
  if (!have_scipy()) PELMORIX_TOOL_MISSING();
  // minKmerSize already at 0.6 L: straight to the prune-factor step.
  struct Case {
    int dp;
    double af, rate;
    int L, k;
  };
  std::vector<Case> cases;
  for (int dp : {1, 5, 20, 50, 120, 199, 300})
    for (double rate : {1e-9, 1e-6, 1e-3})
      for (double af : {0.25, 0.5}) cases.push_back({dp, af, rate, 100, 60});
  cases.push_back({500, 0.5, 1e-9, 100, 75});
  std::ostringstream prog;
  prog.precision(17);
  prog << "from scipy.stats import poisson\nfor dp,af,rate,L,k in [";
  for (const Case& c : cases) prog << "(" << c.dp << "," << c.af << "," << c.rate << "," << c.L << "," << c.k << "),";
  prog << "]:\n  lam = dp*((L-k)*af/L)\n  print(int(poisson.ppf(rate, lam)) if lam < 100 else -1)\n";
  std::vector<std::string> want = python(prog.str());
  ASSERT_EQ(want.size(), cases.size());
  int poissonCases = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Estimator a;
    PruneParam P;
    MultiKmerAssembler::estimateThresholds(10, 2, P, 30, c.af, c.rate, 80);
    a.init(P, c.dp, -1);
    a.minKmerSize = c.k;
    a.pruneFactor = 0;
    a.maxPruneFactor = 100000;
    a.estimateByReadLength(c.L);
    EXPECT_EQ(a.minKmerSize, c.k);
    int w = std::stoi(want[i]);
    if (w >= 0) {
      EXPECT_EQ(a.pruneFactor, w) << c.dp << " " << c.af << " " << c.rate;
      ++poissonCases;
    } else {
      double aa = (c.L - c.k) * c.af / c.L, lam = c.dp * aa;
      EXPECT_EQ(a.pruneFactor, int(lam - P.zThreshold * std::sqrt((1 - aa) * lam)));
    }
  }
  EXPECT_GT(poissonCases, 30);
}

TEST(MultiKmerEstimates, ReadLengthEstimateEdges) {
  PruneParam P;
  MultiKmerAssembler::estimateThresholds(10, 2, P, 30, 0.5, 1e-9, 100);
  Estimator a;
  a.init(P, 1000, -1);
  a.minKmerSize = 10;
  a.pruneFactor = 40;
  a.maxPruneFactor = 15;
  a.estimateByReadLength(100);
  EXPECT_EQ(a.pruneFactor, 40);  // never lowered to the cap
  EXPECT_EQ(a.minKmerSize, 60);  // grows in steps of 5 up to 0.6 L at this depth
  a.pruneFactor = 2;
  a.estimateByReadLength(100);
  EXPECT_EQ(a.pruneFactor, 15);  // capped at maxPruneFactor
  // A low depth stops the k-mer growth at the first unsafe step.
  Estimator b;
  b.init(P, 12, -1);
  b.minKmerSize = 10;
  b.pruneFactor = 2;
  b.estimateByReadLength(100);
  EXPECT_LT(b.minKmerSize, 60);
  EXPECT_EQ(b.pruneFactor, 2);
  // No read length: nothing changes.
  b.estimateByReadLength(0);
  b.estimateByReadLength(-5);
  EXPECT_EQ(b.pruneFactor, 2);
}

// With a read error rate the read-length estimate raises k only while the
// expected share of error-free k-mers stays at least the given share; it
// never lowers k, and where the depth stops it first nothing changes.
TEST(MultiKmerEstimates, ErrorFreeShareBoundsTheReadLengthEstimate) {
  PruneParam P;
  MultiKmerAssembler::estimateThresholds(20, 3, P, 30, 0.5, 1e-4, 200);
  auto run = [&](int dp, int L, double e, double f, int k0) {
    Estimator a;
    a.init(P, dp, -1);
    a.minKmerSize = k0;
    a.pruneFactor = 3;
    a.maxPruneFactor = 15;
    a.readErrorRate = e;
    a.minErrorFreeShare = f;
    a.estimateByReadLength(L);
    return std::pair<int, int>(a.minKmerSize, a.pruneFactor);
  };
  // (1 - 0.003)^k >= 0.5 up to k = 230; 1% errors: 68.
  EXPECT_EQ(MultiKmerAssembler::errorFreeKmerBound(0.003, 0.5), 230);
  EXPECT_EQ(MultiKmerAssembler::errorFreeKmerBound(0.01, 0.5), 68);
  EXPECT_EQ(MultiKmerAssembler::errorFreeKmerBound(0, 0.5), INT32_MAX);
  EXPECT_EQ(MultiKmerAssembler::errorFreeKmerBound(0.01, 0), INT32_MAX);
  const std::pair<int, int> unbounded = run(50, 5000, 0, 0.5, 20);
  EXPECT_GT(unbounded.first, 1000);  // towards 0.6 x the read length
  EXPECT_EQ(run(50, 5000, 0.003, 0, 20), unbounded);  // share 0: the bound is off
  struct Row {
    int dp, L;
    double e;
    int k0, wantK;
  } rows[] = {
      {50, 5000, 0.003, 20, 230},  // bounded, in steps of 5 from 20
      {50, 5000, 0.01, 20, 65},
      {50, 5000, 0.1, 20, 20},     // bound below the start: k stays
      {50, 5000, 0.01, 100, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.e);
    const std::pair<int, int> got = run(r.dp, r.L, r.e, 0.5, r.k0);
    EXPECT_EQ(got.first, r.wantK);
    EXPECT_EQ(got.second, 3);  // stopped by the bound: the prune factor stays
  }
  // Where the estimate stops below the bound, or reaches 0.6 L under it,
  // the bound changes nothing.
  for (const auto& [dp, L] : {std::pair<int, int>(27, 20000), std::pair<int, int>(60, 200)}) {
    SCOPED_TRACE(L);
    EXPECT_EQ(run(dp, L, 0.0001, 0.5, 20), run(dp, L, 0, 0.5, 20));
    EXPECT_LT(run(dp, L, 0, 0.5, 20).first, MultiKmerAssembler::errorFreeKmerBound(0.0001, 0.5));
  }
}

TEST(MultiKmerEstimates, MissProbabilityAndPruneFactor) {
  PruneParam P;
  MultiKmerAssembler::estimateThresholds(10, 2, P, 30, 0.25, 1e-9, 80);
  Estimator a;
  a.init(P, 100, -1);
  GRAPH::ReadSequenceList none(0, 0);
  double e = -1;
  EXPECT_EQ(a.log10MissProb(3, 100, 5, 10, none, e), 0.0);  // effective depth below c
  EXPECT_EQ(e, 3.0);
  double m = a.log10MissProb(100, 100, 2, 10, none, e);
  double p = std::log10(0.25 * std::pow(0.999, 10) * 0.9);
  EXPECT_NEAR(m, MultiKmerAssembler::log10FewerThan(100, 2, p), 1e-12);
  // Reads shorter than k take out their share of the depth.
  GRAPH::ReadSequenceList reads(0, 0);
  std::string b(100, 'A');
  GRAPH::ReadSequence r;
  r.bases = b.data();
  for (int len : {20, 20, 60, 100}) {
    r.stop = len;
    reads.add(r);
    reads.updateStats(len);
  }
  a.log10MissProb(100, 100, 2, 30, reads, e);
  EXPECT_NEAR(e, 100 * (1 - 40.0 / 200), 1e-9);
  // The prune factor at a depth: the largest count whose loss stays rare.
  int pf = MultiKmerAssembler::estimatePruneFactor(P, 200, 10, reads);
  int L = int(reads.totalBases / reads.count);
  EXPECT_EQ(L, 50);
  double pk = std::log10(0.25 * std::pow(0.999, 10)) + std::log10(double(L - 10) / L);
  int n = int(200 * (1 - reads.lengthFraction(10)));
  ASSERT_GT(pf, 1);
  EXPECT_LT(MultiKmerAssembler::log10FewerThan(n, pf, pk), P.log10MissingRate);
  EXPECT_GE(MultiKmerAssembler::log10FewerThan(n, pf + 1, pk), P.log10MissingRate);
  EXPECT_EQ(MultiKmerAssembler::estimatePruneFactor(P, 5, 10, reads), 0);  // too shallow for any
  GRAPH::ReadSequenceList empty(0, 0);
  EXPECT_EQ(MultiKmerAssembler::estimatePruneFactor(P, 500, 10, empty), 0);  // no reads: no length
}

TEST(MultiKmerEstimates, LocalSupportTest) {
  PruneParam P;  // Af 0.2, z 2.0
  EXPECT_FALSE(P.isLowSupport(0, 0, 0));
  EXPECT_FALSE(P.isLowSupport(10, 2, 5));   // 0.2 is not below Af
  EXPECT_FALSE(P.isLowSupport(11, 1, 0));   // z = 1.2 / sqrt(1.76) = 0.90
  EXPECT_FALSE(P.isLowSupport(11, 1, 1));   // m = 22: z = 3.4 / sqrt(3.52) = 1.81
  EXPECT_TRUE(P.isLowSupport(11, 1, 2));    // m = 33: z = 5.6 / sqrt(5.28) = 2.44
  P.localPruneZ = 2.5;
  EXPECT_FALSE(P.isLowSupport(11, 1, 2));
}

TEST(MultiKmerEstimates, ThresholdTableMatchesScipy) {
  if (!have_scipy()) PELMORIX_TOOL_MISSING();
  const int pfOpt = 2, minD = 1, maxD = 70, startK = 8, maxK = 40, maxPf = 2 * pfOpt;
  PruneParam P;
  MultiKmerAssembler::estimateThresholds(10, pfOpt, P, 30, 0.5, 1e-6, 80);
  Estimator a;
  a.init(P, 100, -1);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  a.printThresholdTable(minD, maxD, startK, maxK, maxPf, f);
  fclose(f);
  std::string table(buf, len);
  free(buf);
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "Af 0.500000 AvgBQ 30 MissingRate 0.000001");
  std::getline(in, line);
  EXPECT_EQ(line, "Dp\tPf=1\tPf=2\tPf=3\tPf=4\tpf,K");
  // scipy's recomputation; '?' marks an entry one of whose decisions lies
  // within 1e-3 of the threshold, where the table's approximate sums may
  // fall either way.
  std::ostringstream prog;
  prog.precision(17);
  prog << "import math\nfrom scipy.stats import binom\n"
       << "Af=" << P.Af << "\nbe=" << P.baseError << "\nthr=" << P.log10MissingRate << "\nL=" << maxK << "\n"
       << "def S(n,c,p): return binom.logcdf(max(c-1,0), n, 10**p)/math.log(10)\n"
          "def P(k): return math.log10(Af*(1-be)**k) + (math.log10((L-k)/L) if k < L else -10)\n"
          "def miss(D,c,k,u):\n"
          "  if D < c: return 0.0\n"
          "  s = S(D,c,P(k))\n"
          "  if abs(s-thr) < 1e-3: u[0] = True\n"
          "  return s\n"
          "def safe(D,k0,kMax,c,u):\n"
          "  if D < c: return k0\n"
          "  k = k0\n"
          "  while k+5 <= kMax and miss(D,c,k+5,u) <= thr: k += 5\n"
          "  return k\n"
          "def pk(D,k,pf,u):\n"
          "  p = P(k); n = D\n"
          "  b0 = S(n,1,p)\n"
          "  if abs(b0-thr) < 1e-3: u[0] = True\n"
          "  if n <= 0 or b0 >= thr: r = 1\n"
          "  else:\n"
          "    r = n\n"
          "    for i in range(1, n):\n"
          "      s = S(n,i+1,p)\n"
          "      if abs(s-thr) < 1e-3: u[0] = True\n"
          "      if s >= thr: r = i; break\n"
          "  pf = min(pf, r)\n"
          "  if D >= pf: k = safe(D,k,L,pf,u)\n"
          "  return pf, k\n"
       << "for D in range(" << minD << "," << maxD + 1 << "):\n"
       << "  row = [str(D)]\n"
       << "  for pf in range(1," << maxPf + 1 << "):\n"
       << "    u=[False]; k = safe(D," << startK << "," << maxK << ",pf,u)\n"
       << "    row.append('?' if u[0] else str(k))\n"
       << "  u=[False]; pf,k = pk(D," << startK << "," << maxPf << ",u)\n"
       << "  row.append('?' if u[0] else '%d,%d' % (pf,k))\n"
       << "  print(' '.join(row))\n";
  std::vector<std::string> want = python(prog.str());
  ASSERT_EQ(want.size(), size_t(maxD - minD + 1) * (maxPf + 2));
  size_t w = 0;
  int compared = 0;
  for (int D = minD; D <= maxD; ++D) {
    ASSERT_TRUE(std::getline(in, line)) << D;
    std::istringstream fields(line);
    std::string got;
    for (int col = 0; col < maxPf + 2; ++col, ++w) {
      ASSERT_TRUE(std::getline(fields, got, '\t')) << line;
      if (want[w] == "?") continue;
      EXPECT_EQ(got, want[w]) << "depth " << D << " column " << col;
      ++compared;
    }
  }
  EXPECT_FALSE(std::getline(in, line));
  EXPECT_GT(compared, 300);
}

}  // namespace
