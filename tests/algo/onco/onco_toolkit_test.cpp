// The tumor/normal statistics toolkit against closed-form values computed
// independently with scipy and numpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/DiploidLikelihoodModel.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "support/test_util.h"

using namespace onco;

namespace {

// One query per line; the oracle answers one number per line.
const char* kOracle = R"(
import sys, math
import numpy as np
from scipy.stats import binom
from scipy.special import digamma, gammaln
from scipy.integrate import quad
L10 = math.log(10)
def lodk(n, k, f, e):
    return (n - k) * math.log10(f * e + (1 - f) * (1 - e)) + k * math.log10(f * (1 - e) + (1 - f) * e)
def minalt(n, e, c, T):
    if n == 0: return -1, 0.0
    prev = 0.0
    for k in range(n + 1):
        g = k / n; m = min(c, g)
        l = lodk(n, k, g, e) - lodk(n, k, m, e)
        if l >= T: return k, 1 - (T - prev) / (l - prev)
        prev = l
    return -1, 0.0
def power(n, a, e, s, k, fr):
    if k < 0: return 0.0
    p = a * (1 - e) + s * (1 - a) * e
    v = binom.sf(k - 1, n, p) if k > 0 else 1.0
    if k > 0: v += fr * binom.pmf(k - 1, n, p)
    return v
def npower(n, e, T):
    lod = lambda i: i * math.log10(1 - e) + (n - i) * math.log10(e) - n * math.log10(0.5)
    i = next((i for i in range(n + 1) if lod(i) >= T), None)
    if i is None: return 0.0
    v = sum(binom.pmf(n - j, n, e) for j in range(i, n + 1))
    if i > 0: v += (1 - (T - lod(i - 1)) / (lod(i) - lod(i - 1))) * binom.pmf(n - i + 1, n, e)
    return v
def mixture(f, x, r, b, q):
    eps = 10 ** (-q / 10)
    P = []
    for t in range(4):
        s = 0.0
        for k in range(4):
            fr = (1 - x) if k == t else x / 3
            rd = 1.0 if q == 0 else ((1 - eps) if b == k else eps / 3)
            s += fr * rd
        P.append(s)
    G = [(0,0),(0,1),(1,1),(0,2),(1,2),(2,2),(0,3),(1,3),(2,3),(3,3)]
    out = []
    for a1, a2 in G:
        if a1 == r and a2 != r: p1, p2 = 1 - f, f
        elif a2 == r and a1 != r: p1, p2 = f, 1 - f
        else: p1 = p2 = 0.5
        out.append(math.log10(p1 * P[a1] + p2 * P[a2]))
    return out
for line in open(sys.argv[1]):
    w = line.split()
    t = w[0]; a = [float(x) for x in w[1:]]
    if t == 'minalt':
        k, fr = minalt(int(a[0]), a[1], a[2], a[3]); print(k, repr(fr))
    elif t == 'tpow':
        k, fr = minalt(int(a[0]), a[1], a[2], a[3]); print(repr(power(int(a[0]), a[4], a[1], a[5], k, fr)))
    elif t == 'npow':
        print(repr(npower(int(a[0]), a[1], a[2])))
    elif t == 'mad':
        v = np.array(a)
        if len(v) == 0: print(-1, -1)
        else:
            m = np.median(v); print(repr(float(m)), repr(float(np.median(np.abs(v - m)))))
    elif t == 'mix':
        print(' '.join(repr(x) for x in mixture(a[0], a[1], int(a[2]), int(a[3]), int(a[4]))))
    elif t == 'digamma':
        print(repr(float(digamma(a[0]))))
    elif t == 'dirnorm':
        print(repr(float((gammaln(sum(a)) - sum(gammaln(x) for x in a)) / L10)))
    elif t == 'evidence':  # pairs of log10 likelihoods, Beta(1,1) prior
        rows = [(a[i], a[i + 1]) for i in range(0, len(a), 2)]
        lmax = sum(max(r) for r in rows)
        f = lambda p: math.prod(p * 10 ** (r0 - max(r0, r1)) + (1 - p) * 10 ** (r1 - max(r0, r1)) for r0, r1 in rows)
        v, _ = quad(f, 0, 1, epsabs=0, epsrel=1e-12, limit=200)
        print(repr(math.log10(v) + lmax))
    elif t == 'germ':
        u, v, c, lp = a
        g = math.log10(2 * c * (1 - c) + c * c) + u + v + math.log10(1 - 10 ** lp)
        s = lambda x, y: max(x, y) + math.log10(1 + 10 ** (min(x, y) - max(x, y)))
        rest = s(2 * math.log10(1 - c) + v + lp, 2 * math.log10(1 - c) + math.log10(1 - 10 ** lp))
        print(repr(g - s(g, rest)))
)";

// Runs the Python script once over a whole batch of queries and returns its output split into
// lines. The script prints one line per query, in input order, so callers build the batch and read
// the answers back with the same loops in the same order.
std::vector<std::string> askOracle(const std::string& queries) {
  // A missing module only records a failure and execution goes on, so the result may be shorter
  // than the batch. The callers' size checks and the bounds-checked at() stop the test at that
  // point.
  if (testutil::run("/usr/bin/python3 -c 'import scipy.integrate, numpy' 2>/dev/null") != 0)
    ADD_FAILURE() << "python3-scipy and python3-numpy are needed (Debian packages python3-scipy, python3-numpy)";
  testutil::TempDir dir;
  testutil::write_file(dir.file("o.py"), kOracle);
  testutil::write_file(dir.file("q.txt"), queries);
  int st = 0;
  std::string out = testutil::run_output("/usr/bin/python3 " + dir.file("o.py") + " " + dir.file("q.txt"), &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<std::string> lines;
  std::istringstream is(out);
  for (std::string l; std::getline(is, l);) lines.push_back(l);
  return lines;
}

// Seventeen significant digits round-trip a double, so Python parses exactly the value that the
// C++ side uses. std::to_string would keep six decimals and turn kErr into 0.001000.
std::string fmt(double v) {
  char b[64];
  snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// The float nearest to 0.001, widened to double, is about 0.00100000004749745. Both sides must use
// this value, as the comparisons below are as tight as 1e-12.
const double kErr = static_cast<double>(0.001f);

// The batch holds 3 * 11 * 2 = 66 tumor lines, 2 * 2 * 11 = 44 strand lines and 2 * 11 = 22 normal
// lines. One index walks through the answers, so a change to a query loop needs the same change in
// its checking loop.
TEST(OncoPower, TablesMatchClosedFormBinomialSums) {
  // Depths inside and beyond the tables (size 64 here).
  const int depths[] = {0, 1, 3, 8, 14, 19, 30, 63, 64, 100, 300};
  // In the oracle, c caps the allele fraction of the null hypothesis, T is the LOD threshold to
  // reach, and a is the allele fraction at which the power is computed.
  struct Tumor {
    double c, T, a;
  } tumors[] = {{0.02, 6.3, 0.3}, {0.0, 4.0, 0.1}, {0.3, 2.0, 0.5}};
  std::string q;
  for (auto& t : tumors)
    for (int d : depths) {
      // This query is answered with two numbers on one line, the smallest alt count that reaches T
      // and the interpolation fraction. The tpow query after it is answered with one number.
      q += "minalt " + std::to_string(d) + " " + fmt(kErr) + " " + fmt(t.c) + " " + fmt(t.T) + "\n";
      q += "tpow " + std::to_string(d) + " " + fmt(kErr) + " " + fmt(t.c) + " " + fmt(t.T) + " " + fmt(t.a) + " 1\n";
    }
  // Strand-bias table, flags 1 and 0, at two fractions.
  for (double s : {1.0, 0.0})
    for (double a : {0.05, 0.4})
      for (int d : depths)
        q += "tpow " + std::to_string(d) + " " + fmt(kErr) + " 0 2 " + fmt(a) + " " + fmt(s) + "\n";
  // For the normal, the oracle's LOD peaks when no read carries the error, at about 0.3006 per
  // read. With T = 5.5, depth 14 reaches only 4.21 and the power is 0, while depth 19 reaches
  // 5.71. With T = 2.2, depth 3 fails and depth 8 passes with 2.40.
  for (double T : {2.2, 5.5})
    for (int d : depths) q += "npow " + std::to_string(d) + " " + fmt(kErr) + " " + fmt(T) + "\n";
  auto ans = askOracle(q);
  size_t i = 0;
  for (auto& t : tumors) {
    TumorPowerTable tab;
    tab.init(64, kErr, t.c, t.T, t.a, 1);
    for (int d : depths) {
      // Each depth consumes two answers, so both must exist before the first is read.
      ASSERT_LT(i + 1, ans.size());
      std::istringstream ms(ans[i++]);
      int k;
      double fr;
      ms >> k >> fr;
      // The oracle's fraction lies in [0, 1), so -7 can't pass for a result if the call leaves the
      // variable unset.
      double ourFr = -7;
      int ourK = minAltForLod(d, kErr, t.c, t.T, &ourFr);
      EXPECT_EQ(ourK, k) << "depth " << d << " c " << t.c;
      // With k = -1 no alt count reaches the threshold, as at depth 0, and the oracle's fraction
      // of 0.0 is only a filler. It is therefore compared only when a count was found.
      if (k >= 0) { EXPECT_NEAR(ourFr, fr, 1e-12) << "depth " << d; }
      if (k >= 0 && d > 0) { EXPECT_GT(static_cast<double>(k) / d, t.c); }  // LOD is 0 at or below c
      EXPECT_NEAR(tab.power(d), std::stod(ans[i++]), 1e-12) << "tumor depth " << d << " c " << t.c;
    }
  }
  // The allele fraction is an argument of power() here, not of init(), so one table serves both
  // fractions. The flag s switches the error term in the oracle's alt probability a(1-e) +
  // s(1-a)e: for a = 0.05 it gives about 0.0509 with s = 1 and 0.04995 with s = 0.
  for (double s : {1.0, 0.0}) {
    StrandBiasPowerTable sb;
    sb.init(64, kErr, 0, 2, s);
    for (double a : {0.05, 0.4})
      for (int d : depths) EXPECT_NEAR(sb.power(d, a), std::stod(ans[i++]), 1e-12) << "strand depth " << d << " s " << s;
  }
  for (double T : {2.2, 5.5}) {
    NormalPowerTable np;
    np.init(64, kErr, T);
    for (int d : depths) EXPECT_NEAR(np.power(d), std::stod(ans[i++]), 1e-12) << "normal depth " << d << " T " << T;
  }
  // Equality shows that every answer was consumed, so queries and checks did not drift apart.
  EXPECT_EQ(i, ans.size());
}

TEST(OncoMedianAndMad, FixedCasesAndNumpy) {
  // An even count averages the two middle values, for the median and again for the deviations. {1,
  // 2, 3, 4} has median 2.5 and deviations 1.5, 0.5, 0.5, 1.5, whose median is 1. Empty input
  // yields -1 for both results.
  struct {
    std::vector<uint64_t> v;
    double med, mad;
  } fixed[] = {{{3, 1}, 2, 1}, {{5}, 5, 0}, {{}, -1, -1}, {{1, 2, 3, 4}, 2.5, 1}};
  for (auto& c : fixed) {
    double m, d;
    medianAndMad(c.v, m, d);
    EXPECT_EQ(m, c.med);
    EXPECT_EQ(d, c.mad);
  }
  std::mt19937 rng(7);
  std::vector<std::vector<uint64_t>> cases;
  std::string q;
  // Lengths 1 to 12 cover odd and even counts. The seed is fixed, so each run checks the same
  // arrays.
  for (int n = 1; n <= 12; ++n) {
    std::vector<uint64_t> v(n);
    for (auto& x : v) x = rng() % 150;
    cases.push_back(v);
    q += "mad";
    for (auto x : v) q += " " + std::to_string(x);
    q += "\n";
  }
  auto ans = askOracle(q);
  ASSERT_EQ(ans.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::istringstream is(ans[i]);
    double m, d, om, od;
    is >> m >> d;
    medianAndMad(cases[i], om, od);
    EXPECT_DOUBLE_EQ(om, m) << ans[i];
    EXPECT_DOUBLE_EQ(od, d) << ans[i];
  }
}

// The check has two stages: the model against the oracle at a few qualities, then the cache
// against the model at every quality from 0 to 256. An error in the mixture formula shows in the
// first stage, an error in the cached values in the second.
TEST(OncoDiploidModel, AddBaseMatchesMixtureAndCacheMatchesModel) {
  struct {
    double f, x;
  } params[] = {{0.5, 0}, {0.02, 0}, {0.3, 0.01}};
  std::string q;
  // Quality 0 makes every base equally likely in the oracle, so all genotypes score log10(1) = 0.
  // At quality 1 the error is about 0.794, and a matching base gets 0.206, less than the 0.265 of
  // each mismatch.
  const int quals[] = {0, 1, 13, 30, 60, 256};
  for (auto& p : params)
    for (int r = 0; r < 4; ++r)
      for (int b = 0; b < 4; ++b)
        for (int qq : quals)
          q += "mix " + fmt(p.f) + " " + fmt(p.x) + " " + std::to_string(r) + " " + std::to_string(b) + " " +
               std::to_string(qq) + "\n";
  auto ans = askOracle(q);
  size_t i = 0;
  for (auto& p : params) {
    VarAlleleDiploidModel m(p.f, p.x);
    VarAlleleDiploidModelWithCache c;
    c.fill(p.f, p.x);
    for (int r = 0; r < 4; ++r)
      for (int b = 0; b < 4; ++b) {
        // Each answer holds ten numbers in the oracle's genotype order, where alleles a1 <= a2 sit
        // at index a1 + a2(a2+1)/2; for example, (1, 2) is at 4.
        for (int qq : quals) {
          double lk[kGenotypes] = {};
          m.addBase(r, b, qq, lk);
          std::istringstream is(ans.at(i++));
          for (int g = 0; g < kGenotypes; ++g) {
            double want;
            is >> want;
            EXPECT_NEAR(lk[g], want, 1e-12) << "f " << p.f << " r " << r << " b " << b << " q " << qq << " g " << g;
            if (qq == 0) { EXPECT_NEAR(lk[g], 0.0, 1e-15); }
          }
        }
        // Equality is exact, so a cached value must come from the same arithmetic as the model's.
        // A reordered sum could differ in the last bit and fail here.
        for (int qq = 0; qq <= 256; ++qq) {
          double a[kGenotypes] = {}, bb[kGenotypes] = {};
          m.addBase(r, b, qq, a);
          c.addBase(r, b, qq, bb);
          for (int g = 0; g < kGenotypes; ++g) ASSERT_EQ(a[g], bb[g]);
        }
      }
  }
  // Heterozygous weights for reference C at fraction 0.3: AC draws A with 0.3.
  VarAlleleDiploidModel m(0.3, 0);
  // With the reference as the second allele, the oracle weights the first allele by f and the
  // second by 1 - f. The model holds these weights as log10 values.
  EXPECT_DOUBLE_EQ(m.w1[1][1], std::log10(0.3));
  EXPECT_DOUBLE_EQ(m.w2[1][1], std::log10(0.7));
}

TEST(SomaticLikelihood, SpecialFunctionsMatchScipy) {
  const double xs[] = {1.5e-5, 3e-4, 0.1, 0.5, 1, 2.5, 10, 48.9, 49, 120, 1e4};
  std::string q;
  for (double x : xs) q += "digamma " + fmt(x) + "\n";
  // The normalization of {1, 1} is log10(1) = 0, and that of {11, 1} is log10(11), about 1.04.
  std::vector<std::vector<double>> alphas = {{1, 1}, {11, 1}, {0.5, 2.5, 7}, {100, 3, 0.2, 9}};
  for (auto& a : alphas) {
    q += "dirnorm";
    for (double v : a) q += " " + fmt(v);
    q += "\n";
  }
  q += "germ -1.5 -0.7 0.01 -6\ngerm 0 -3 0.2 -2\ngerm -4 0 0.001 -5\n";
  auto ans = askOracle(q);
  size_t i = 0;
  for (double x : xs) EXPECT_NEAR(SomaticLikelihoodModel::digamma(x), std::stod(ans.at(i++)), 1e-10) << x;
  // Up to 1e-5 the pole term alone is used.
  EXPECT_EQ(SomaticLikelihoodModel::digamma(1e-5), -0.5772156649015329 - 1 / 1e-5);
  // The comparison is exact because below the cutoff the result is just minus Euler's constant
  // minus 1/x.
  EXPECT_EQ(SomaticLikelihoodModel::digamma(1e-6), -0.5772156649015329 - 1e6);
  EXPECT_NEAR(SomaticLikelihoodModel::digamma(1), -0.5772157, 1e-7);
  for (auto& a : alphas)
    EXPECT_NEAR(SomaticLikelihoodModel::log10DirichletNormalization(a), std::stod(ans.at(i++)), 1e-10);
  struct {
    double u, v, c, p;
  } g[] = {{-1.5, -0.7, 0.01, -6}, {0, -3, 0.2, -2}, {-4, 0, 0.001, -5}};
  for (auto& x : g)  // the log sums use the tabulated approximation
    EXPECT_NEAR(SomaticLikelihoodModel::log10GermlinePosterior(x.u, x.v, x.c, x.p), std::stod(ans.at(i++)), 1e-4);
}

// getAlleleFractionsPosterior takes linear likelihoods, log10OddsPerAllele takes log10 values, and
// log10Evidence takes both forms of the same matrix.
std::vector<double> pow10Of(const std::vector<double>& v) {
  std::vector<double> o;
  for (double x : v) o.push_back(std::pow(10.0, x));
  return o;
}

TEST(SomaticLikelihood, EvidenceBoundsAndPublishedOdds) {
  std::vector<std::vector<double>> sets;
  std::vector<double> a;
  // The matrices are stored read by read, with the allele values of one read side by side. This
  // set is ten reads that favor allele 0 by a factor of 1000; the next has five reads for each
  // allele.
  for (int i = 0; i < 10; ++i) a.insert(a.end(), {0, -3});
  sets.push_back(a);
  std::vector<double> b;
  for (int i = 0; i < 5; ++i) b.insert(b.end(), {0, -3});
  for (int i = 0; i < 5; ++i) b.insert(b.end(), {-3, 0});
  sets.push_back(b);
  sets.push_back({-0.1, -0.8, -2, -0.05, -0.3, -0.3, -1.2, 0});
  std::string q;
  for (auto& s : sets) {
    q += "evidence";
    for (double v : s) q += " " + fmt(v);
    q += "\n";
  }
  auto ans = askOracle(q);
  for (size_t k = 0; k < sets.size(); ++k) {
    uint64_t n = sets[k].size() / 2;
    double ev = SomaticLikelihoodModel::log10Evidence(n, 2, sets[k], pow10Of(sets[k]), {1, 1});
    double exact = std::stod(ans.at(k));
    EXPECT_LE(ev, exact + 1e-9) << k;  // a variational lower bound
    EXPECT_GT(ev, exact - 0.5) << k;
  }
  std::vector<double> post;
  SomaticLikelihoodModel::getAlleleFractionsPosterior(10, 2, pow10Of(sets[0]), {1, 1}, post);
  // The prior count of 1 plus ten reads gives about 11 for allele 0, while allele 1 stays near its
  // prior. The tolerance leaves room for the tiny share of each read that goes to allele 1.
  EXPECT_NEAR(post[0], 11, 0.05);
  EXPECT_NEAR(post[1], 1, 0.05);
  std::vector<double> odds;
  SomaticLikelihoodModel::log10OddsPerAllele(10, 2, sets[0], odds);
  ASSERT_EQ(odds.size(), 1u);
  // Allele 0 alone explains all reads with log10 likelihood 0. With both alleles the evidence is
  // near the integral of p^10, which is 1/11, so the odds are about log10(1/11) = -1.04.
  EXPECT_NEAR(odds[0], -1.04, 0.01);
  SomaticLikelihoodModel::log10OddsPerAllele(10, 2, sets[1], odds);
  // Allele 0 alone costs 5 * -3 = -15. With both alleles the evidence is close to log10(1/2772) =
  // -3.44, which leaves 11.56.
  EXPECT_NEAR(odds[0], 11.56, 0.01);
  // A single allele has no alternative to score. The vector still holds the value of the call
  // before, so this also shows that old results are dropped.
  SomaticLikelihoodModel::log10OddsPerAllele(3, 1, {0, -1, -2}, odds);
  EXPECT_TRUE(odds.empty());
  // No reads: the evidence is 0.
  EXPECT_EQ(SomaticLikelihoodModel::log10Evidence(0, 2, {}, {}, {1, 1}), 0.0);
}

TEST(SomaticLikelihood, DegenerateInputEndsAndAddsNothing) {
  // A row of zeros (and one of NaN) adds nothing; the fit still ends.
  std::vector<double> lk = {0.9, 0.1, 0, 0, std::nan(""), 0.5, 0.2, 0.8};
  std::vector<double> post;
  SomaticLikelihoodModel::getAlleleFractionsPosterior(4, 2, lk, {1, 1}, post);
  std::vector<double> ref;
  // The reference fit gets only the first and last rows of lk. Normalizing the zero row would
  // divide 0 by 0, and a NaN that entered the counts would spread to both alleles.
  SomaticLikelihoodModel::getAlleleFractionsPosterior(2, 2, {0.9, 0.1, 0.2, 0.8}, {1, 1}, ref);
  EXPECT_NEAR(post[0], ref[0], 1e-12);
  EXPECT_NEAR(post[1], ref[1], 1e-12);
  // The vector comes in with two values, so an empty result shows that it is resized even with no
  // alleles.
  SomaticLikelihoodModel::getAlleleFractionsPosterior(0, 0, {}, {}, post);
  EXPECT_TRUE(post.empty());
}

// EXPECT_DEATH matches the message as a regular expression, which is why the parentheses, the star
// and the dot are escaped.
TEST(SomaticLikelihoodDeathTest, SizeAndArgumentChecksEndTheProcess) {
  std::vector<double> post;
  EXPECT_DEATH(SomaticLikelihoodModel::getAlleleFractionsPosterior(2, 2, {1, 1, 1}, {1, 1}, post),
               "likelihoods.size\\(\\) == nRead \\* nAllele");
  // The likelihoods have the right size of 1 * 2 here, so only the length of the prior is wrong.
  EXPECT_DEATH(SomaticLikelihoodModel::log10Evidence(1, 2, {0, 0}, {1, 1}, {1}), "priorPseudocounts.size\\(\\) == nAllele");
  EXPECT_DEATH(SomaticLikelihoodModel::digamma(0), "x > 0\\.");
}

}  // namespace
