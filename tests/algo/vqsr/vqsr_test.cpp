// Variant recalibration: the portable generator against the JDK's, the
// Gaussian components against numpy/scipy, the mixture's loop and
// evaluation rules, allele-type bits, and the tranches file.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "algo/algo/Algo.h"
#include "algo/vqsr/ApplyVarCal.h"
#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/VarCal.h"
#include "algo/vqsr/java_random.h"
#include "algo/vqsr/tranche.h"
#include "base/coop.h"
#include "base/exception.h"
#include "support/test_util.h"

namespace {

// --- JavaUtil::Random ---------------------------------------------------

// One draw of each kind in turn per seed, printed as exact integers (doubles by their
// bits); the same cycle runs in the JDK program below.
const int kDrawsPerSeed = 10000;
const int64_t kSeeds[] = {0, 1, -1, 42, 47382911, int64_t(1) << 47, INT64_MIN};

std::string ourDraws() {
  std::ostringstream out;
  char buf[64];
  for (int64_t s : kSeeds) {
    JavaUtil::Random r(s);
    for (int i = 0; i < kDrawsPerSeed; ++i) {
      int64_t v = 0;
      switch (i % 10) {
        case 0: v = r.next(32); break;
        case 1: { double d = r.nextDouble(); std::memcpy(&v, &d, 8); break; }
        case 2: v = r.nextBoolean(); break;
        case 3: v = r.nextLong(); break;
        case 4: v = r.nextInt(1); break;
        case 5: v = r.nextInt(7); break;
        case 6: v = r.nextInt(8); break;
        case 7: v = r.nextInt(1000); break;
        case 8: v = r.nextInt((1 << 30) + 1); break;
        case 9: { double d = r.nextGaussian(); std::memcpy(&v, &d, 8); break; }
      }
      std::snprintf(buf, sizeof buf, "%" PRId64 "\n", v);
      out << buf;
    }
  }
  // The strict logarithm over positive doubles of every exponent (NaN and
  // infinity included), values near 1, and the special arguments.
  JavaUtil::Random r(2024);
  auto put = [&](double x) {
    double y = JavaUtil::strictLog(x);
    int64_t v;
    std::memcpy(&v, &y, 8);
    std::snprintf(buf, sizeof buf, "%" PRId64 "\n", v);
    out << buf;
  };
  for (int i = 0; i < 5000; ++i) {
    int64_t b = r.nextLong() & INT64_MAX;
    double x;
    std::memcpy(&x, &b, 8);
    put(x);
    put(1 + (r.nextDouble() - 0.5) * 1e-5);
  }
  for (double x : {0.0, -0.0, 1.0, 2.0, 0.5, 4.9e-324, 1e-310}) put(x);
  return out.str();
}

const char* kJavaSource = R"(
import java.util.Random;
public class Draws {
  static class R extends Random {
    R(long s) { super(s); }
    int n32() { return next(32); }
  }
  public static void main(String[] a) {
    long[] seeds = {0L, 1L, -1L, 42L, 47382911L, 1L << 47, Long.MIN_VALUE};
    StringBuilder sb = new StringBuilder();
    for (long s : seeds) {
      R r = new R(s);
      for (int i = 0; i < 10000; ++i) {
        long v = 0;
        switch (i % 10) {
          case 0: v = r.n32(); break;
          case 1: v = Double.doubleToRawLongBits(r.nextDouble()); break;
          case 2: v = r.nextBoolean() ? 1 : 0; break;
          case 3: v = r.nextLong(); break;
          case 4: v = r.nextInt(1); break;
          case 5: v = r.nextInt(7); break;
          case 6: v = r.nextInt(8); break;
          case 7: v = r.nextInt(1000); break;
          case 8: v = r.nextInt((1 << 30) + 1); break;
          case 9: v = Double.doubleToRawLongBits(r.nextGaussian()); break;
        }
        sb.append(v).append('\n');
      }
    }
    Random r = new Random(2024);
    for (int i = 0; i < 5000; ++i) {
      double x = Double.longBitsToDouble(r.nextLong() & Long.MAX_VALUE);
      sb.append(Double.doubleToRawLongBits(StrictMath.log(x))).append('\n');
      x = 1 + (r.nextDouble() - 0.5) * 1e-5;
      sb.append(Double.doubleToRawLongBits(StrictMath.log(x))).append('\n');
    }
    for (double x : new double[] {0.0, -0.0, 1.0, 2.0, 0.5, 4.9e-324, 1e-310})
      sb.append(Double.doubleToRawLongBits(StrictMath.log(x))).append('\n');
    System.out.print(sb);
  }
}
)";

TEST(JavaRandom, MatchesJdkBitForBit) {
  ASSERT_TRUE(testutil::have_tool("javac") && testutil::have_tool("java"))
      << "javac/java missing: install default-jdk-headless";
  testutil::TempDir dir;
  testutil::write_file(dir.file("Draws.java"), kJavaSource);
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && javac Draws.java"), 0);
  int status = -1;
  std::string theirs = testutil::run_output("java -cp '" + dir.path() + "' Draws", &status);
  ASSERT_EQ(status, 0);
  std::string ours = ourDraws();
  ASSERT_EQ(theirs.size() > 0, true);
  // Report the first differing draw rather than two megabytes of text.
  std::istringstream a(ours), b(theirs);
  std::string la, lb;
  for (int line = 0; std::getline(b, lb); ++line) {
    ASSERT_TRUE(std::getline(a, la)) << "ours ends at draw " << line;
    ASSERT_EQ(la, lb) << "seed #" << line / kDrawsPerSeed << " draw " << line % kDrawsPerSeed
                      << " (from seed #7 on: strict log values)";
  }
  EXPECT_FALSE(std::getline(a, la)) << "ours has more draws";
}

TEST(JavaRandom, StateEdgeCases) {
  // A negative argument gives NaN (the JVM's sign bit of it is the host's).
  EXPECT_TRUE(std::isnan(JavaUtil::strictLog(-1.0)));

  JavaUtil::Random zero(0);
  EXPECT_EQ(zero.seed, 0x5DEECE66DULL);

  // nextInt(0) is 0 and takes one step; nextInt(8) is the top 3 bits.
  JavaUtil::Random a(42), b(42);
  EXPECT_EQ(a.nextInt(0), 0);
  b.next(1);
  EXPECT_EQ(a.seed, b.seed);
  JavaUtil::Random c(7), d(7);
  int32_t top3 = c.nextInt(8);
  d.next(1);
  EXPECT_EQ(top3, static_cast<int32_t>(d.seed >> 45));

  // A copy continues the same sequence independently.
  JavaUtil::Random e(99);
  e.nextGaussian();  // leaves a cached value
  JavaUtil::Random f = e;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e.nextGaussian(), f.nextGaussian());
  EXPECT_EQ(e.nextLong(), f.nextLong());

  // setSeed drops a cached Gaussian: the draw after it is the first draw of
  // a fresh generator, not the value cached before.
  JavaUtil::Random g(5);
  g.nextGaussian();
  ASSERT_TRUE(g.haveNextGaussian);
  g.setSeed(5);
  JavaUtil::Random fresh(5);
  EXPECT_FALSE(g.haveNextGaussian);
  EXPECT_EQ(g.nextGaussian(), fresh.nextGaussian());
}

// --- allele types ----------------------------------------------------------

TEST(VariantTypeMask, Table) {
  struct Case {
    const char* ref;
    const char* alt;
    int mask;
    int count;
  } cases[] = {
      {"A", "G", 1, 1},     {"A", ".", 1, 1},      {"C", "C,CT", 2, 2}, {"T", "A,G", 1, 2},
      {"AC", "GT", 4, 1},   {"A", "A", 0, 1},      {"A", "", 0, 1},     {"A", "G,", 1, 2},
      {"A", "<DEL>", 2, 1}, {"ACG", "A,ACT", 6, 2}, {"A", "G,AT,", 3, 3},
  };
  for (const Case& c : cases) {
    uint16_t count = 0;
    EXPECT_EQ(variantTypeMask(c.ref, c.alt, &count), c.mask) << c.ref << " " << c.alt;
    EXPECT_EQ(count, c.count) << c.ref << " " << c.alt;
  }
}

// --- ApplyVarCal records ---------------------------------------------------------

TEST(ApplyVarCalRecord, ParseRewriteAndFilters) {
  std::string line = "chr1\t100\t.\tA\tG\t50\t\tB=2;A=1;B=3;F;END=120;\tGT\t0/1";
  VCFCache::Event e;
  ASSERT_EQ(e.parse(line.data()), 0);
  ApplyVarCal::RecordView v;
  v.parse(&e);
  std::string out;
  v.text(out);
  // INFO sorted, the last of a repeated key kept; no FILTER gives PASS.
  EXPECT_EQ(out, "chr1\t100\t.\tA\tG\t50\tPASS\tA=1;B=3;END=120;F\tGT\t0/1\n");
  v.addInfo({"A", "9"});
  v.addInfo({"C", "4"});
  v.eraseInfo("END");
  v.addFilter("X");
  v.addFilter("PASS");
  v.addFilter("Y");
  v.addFilter("X");
  v.text(out);
  EXPECT_EQ(out, "chr1\t100\t.\tA\tG\t50\tX;Y\tA=1;B=3;C=4;F\tGT\t0/1\n");
  // A real filter stays; PASS or "." is replaced.
  std::string low = "chr1\t5\t.\tA\tG\t50\tLowQual\t.";
  ASSERT_EQ(e.parse(low.data()), 0);
  v.parse(&e);
  v.addFilter("PASS");
  v.text(out);
  EXPECT_EQ(out, "chr1\t5\t.\tA\tG\t50\tLowQual\t.\n");
  std::string dot = "chr1\t5\t.\tA\tG\t50\t.\tX=1";
  ASSERT_EQ(e.parse(dot.data()), 0);
  v.parse(&e);
  v.addFilter("LOW_VQSLOD");
  v.text(out);
  EXPECT_EQ(out, "chr1\t5\t.\tA\tG\t50\tLOW_VQSLOD\tX=1\n");
}

// Valueless END or VQSLOD items (in the recalibration record or the input)
// count as absent: the record is left as it was, while a valued candidate
// applies.
TEST(ApplyVarCalRecord, ValuelessItemsAreAbsent) {
  struct Case {
    const char* what;
    std::string input, recal, want;
  };
  const std::vector<Case> cases = {
      {"valued", "chr1\t100\t.\tA\tG\t50\t.\tX=1", "chr1\t100\t.\tA\tG\t.\t.\tEND=100;VQSLOD=-3.5",
       "chr1\t100\t.\tA\tG\t50\tLOW_VQSLOD\tVQSLOD=-3.5;X=1\n"},
      {"END alone", "chr1\t100\t.\tA\tG\t50\t.\tX=1", "chr1\t100\t.\tA\tG\t.\t.\tEND;VQSLOD=-3.5",
       "chr1\t100\t.\tA\tG\t50\t.\tX=1\n"},
      {"VQSLOD alone in the candidate", "chr1\t100\t.\tA\tG\t50\t.\tX=1",
       "chr1\t100\t.\tA\tG\t.\t.\tEND=100;VQSLOD", "chr1\t100\t.\tA\tG\t50\t.\tX=1\n"},
      {"VQSLOD alone in the input", "chr1\t100\t.\tA\tG\t50\t.\tVQSLOD",
       "chr1\t100\t.\tA\tG\t.\t.\tEND=99;VQSLOD=2", "chr1\t100\t.\tA\tG\t50\t.\tVQSLOD\n"},
  };
  for (const Case& c : cases) {
    std::string input = c.input, recal = c.recal;
    VCFCache::Event in, rc;
    ASSERT_EQ(in.parse(input.data()), 0) << c.what;
    ASSERT_EQ(rc.parse(recal.data()), 0) << c.what;
    ApplyVarCal::VqsrModel m;
    m.vqslodCutoff = 0;
    m.windowRecords.push_back(&rc);
    m.windowIndex.emplace(rc.start, 0);
    ApplyVarCal::RecordView record, candidate;
    record.parse(&in);
    m.apply(record, candidate);
    std::string out;
    record.text(out);
    EXPECT_EQ(out, c.want) << c.what;
  }
}

// A short line (no QUAL, FILTER or INFO column): the missing columns read
// as ".", never as the bytes after the line's end.
TEST(ApplyVarCalRecord, ShortLineColumnsAreMissing) {
  std::string line = "chr1\t100\t.\tA\tG";
  VCFCache::Event e;
  ASSERT_EQ(e.parse(line.data()), 0);
  ApplyVarCal::RecordView v;
  v.parse(&e);
  EXPECT_EQ(v.find("VQSLOD"), nullptr);
  std::string out;
  v.text(out);
  EXPECT_EQ(out, "chr1\t100\t.\tA\tG\t.\t.\t.\n");
}

// --- components ---------------------------------------------------------------

TEST(Gaussian, MatchesNumpyAndScipy) {
  testutil::TempDir dir;
  std::ostringstream cases;
  JavaUtil::Random r(11);
  char b[64];
  auto put = [&](double v) {
    snprintf(b, sizeof b, "%.17g ", v);
    cases << b;
  };
  for (int dim = 1; dim <= 8; ++dim)
    for (int rep = 0; rep < 3; ++rep) {
      BayesianMultivariateGaussian g(dim, 20, 1, 0.001);
      g.initializeRandomMu(&r);
      g.initializeRandomSigma(&r);
      std::vector<double> x(g.mu);
      for (double& v : x) v += 0.5 * r.nextGaussian();
      g.precomputeDenominatorForEvaluation();
      cases << dim << " |";
      for (double v : g.sigma.a) put(v);
      cases << "|";
      for (double v : g.mu) put(v);
      cases << "|";
      for (double v : x) put(v);
      cases << "|";
      put(g.evaluateLog10(x.data()));
      cases << "|";
      put(logDeterminant(g.sigma, [](double v) { return std::log(v); }));
      cases << "|";
      put(luDeterminant(g.sigma));
      cases << "|";
      for (double v : g.sigmaInverse.a) put(v);
      cases << "\n";
    }
  testutil::write_file(dir.file("cases.txt"), cases.str());
  int status = -1;
  std::string out = testutil::run_output(
      "/usr/bin/python3 " PELMORIX_SOURCE_DIR "/tests/algo/vqsr/gaussian_oracle.py " + dir.file("cases.txt") + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out << "(needs python3-numpy and python3-scipy)";
}

TEST(Gaussian, EdgeCases) {
  // Random initialisation: dim uniform means, then dim(dim+1)/2 pairs.
  JavaUtil::Random a(5), b(5);
  BayesianMultivariateGaussian g(3, 20, 1, 0.001);
  g.initializeRandomMu(&a);
  g.initializeRandomSigma(&a);
  for (int i = 0; i < 3; ++i) b.nextDouble();
  for (int i = 0; i < 6; ++i) {
    b.nextDouble();
    b.nextBoolean();
  }
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_GE(g.sigma(0, 0), 0.3025);
  EXPECT_LT(g.sigma(0, 0), 3.24);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(g.sigma(i, j), g.sigma(j, i));

  // An indefinite matrix: one message and the log of the smallest normal.
  SquareMatrix m(2);
  m(0, 0) = 1;
  m(0, 1) = m(1, 0) = 2;
  m(1, 1) = 1;
  testing::internal::CaptureStderr();
  double l10 = logDeterminant(m, [](double v) { return std::log10(v); });
  double ln = logDeterminant(m, [](double v) { return std::log(v); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(l10, -307.6526555685888);
  EXPECT_EQ(ln, -708.3964185322641);
  EXPECT_EQ(err, "Cholesky factorization failed (info = 2)\nCholesky factorization failed (info = 2)\n");
  EXPECT_EQ(logDeterminant(SquareMatrix(0), [](double v) { return std::log(v); }), 0);

  // One dimension, variance 4.
  BayesianMultivariateGaussian one(1, 20, 1, 0.001);
  one.mu[0] = 1;
  one.sigma(0, 0) = 4;
  one.precomputeDenominatorForEvaluation();
  EXPECT_NEAR(one.cachedDenomLog10, -0.5 * 0.798179868358115 - 0.5 * std::log10(4.0), 1e-15);
  double x = 3;
  EXPECT_NEAR(one.evaluateLog10(&x), one.cachedDenomLog10 - 0.21714724095162588, 1e-15);

  // regularizeSigma: an empty component becomes 1e-4 x I; a singular
  // semi-definite covariance is loaded once.
  BayesianMultivariateGaussian empty(2, 20, 1, 0.001);
  empty.probSum = 1e-12;
  empty.sigma(0, 1) = empty.sigma(1, 0) = 5;
  EXPECT_TRUE(empty.regularizeSigma(1e-4));
  EXPECT_EQ(empty.probSum, 1e-10);
  EXPECT_EQ(empty.sigma(0, 0), 1e-4);
  EXPECT_EQ(empty.sigma(0, 1), 0);
  BayesianMultivariateGaussian twin(2, 20, 1, 0.001);
  twin.probSum = 10;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) twin.sigma(i, j) = 1;
  EXPECT_TRUE(twin.regularizeSigma(1e-4));
  EXPECT_EQ(twin.sigma(0, 0), 1 + 1e-4);
  EXPECT_EQ(twin.sigma(0, 1), 1);
  // Not factorisable even after loading: the inversion throws.
  BayesianMultivariateGaussian neg(2, 20, 1, 0.001);
  neg.probSum = 10;
  neg.sigma(0, 0) = neg.sigma(1, 1) = -5;
  EXPECT_THROW(neg.regularizeSigma(1e-4), std::domain_error);

  // computeMean with no data, then computeSigma: S0 and hp_a = 1e-10 + nu.
  BayesianMultivariateGaussian none(2, 20, 1, 0.001);
  none.resetAccumulators(2, false);
  std::vector<double> m0(2, 0.0);
  SquareMatrix s0(2);
  s0(0, 0) = s0(1, 1) = 0.005;
  none.computeMean(2, m0, 1.0);
  EXPECT_EQ(none.probSum, 1e-10);
  none.computeSigma(2, m0, s0, false, 1.0, 0.001, 20);
  EXPECT_EQ(none.sigma.a, s0.a);
  EXPECT_EQ(none.hp_a, 1e-10 + 20);
}

TEST(Gaussian, PrintLayout) {
  BayesianMultivariateGaussian g(2, 20, 1, 0.001);
  g.mu = {1.5, -2};
  g.sigma(0, 0) = 2;
  g.sigma(1, 1) = 3;
  g.sigma(0, 1) = g.sigma(1, 0) = 0.5;
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  g.print(f, "    ");
  fclose(f);
  std::string text(buf, len);
  free(buf);
  EXPECT_EQ(text,
            "    hp_a = 20, hp_b = 1, hp_lambda = 0.001, probSum = 0, cachedDenomLog10 = 0, det = 5.75\n"
            "    mu = [ 1.500000\t-2.000000 ]\n"
            "    sigma = 2.000000\t0.500000\n"
            "            0.500000\t3.000000\n");
}

// --- mixture ---------------------------------------------------------------------

// n points of dim values from a seeded generator.
std::vector<std::unique_ptr<Datum>> points(int n, int dim, int64_t seed, double shift = 0) {
  JavaUtil::Random r(seed);
  std::vector<std::unique_ptr<Datum>> out;
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<Datum>();
    d->x.resize(dim);
    for (double& v : d->x) v = r.nextGaussian() + shift;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Datum*> raw(const std::vector<std::unique_ptr<Datum>>& v) {
  std::vector<Datum*> out;
  for (const auto& d : v) out.push_back(d.get());
  return out;
}

// The text the variational-step oracles read: the priors and the points;
// the components before a step (hp_a hp_b hp_lambda, mu, sigma); after it
// the responsibilities and the components (probSum first).
void dumpPriorsAndPoints(std::ostream& out, const VarCalParams& p, const std::vector<Datum*>& data, int dim) {
  out.precision(17);
  out << p.shrinkage << " " << p.prior_counts << " " << p.dirichlet << " " << 1.0 / 200 << "\n"
      << data.size() << " " << dim << "\n";
  for (const Datum* d : data) {
    for (double v : d->x) out << v << " ";
    out << "\n";
  }
}
void dumpMeanAndSigma(std::ostream& out, const BayesianMultivariateGaussian* g) {
  for (double v : g->mu) out << v << " ";
  out << "\n";
  for (double v : g->sigma.a) out << v << " ";
  out << "\n";
}
void dumpBeforeStep(std::ostream& out, const GaussianMixtureModel& m) {
  out << m.gaussians.size() << "\n";
  for (const BayesianMultivariateGaussian* g : m.gaussians) {
    out << g->hp_a << " " << g->hp_b << " " << g->hp_lambda << "\n";
    dumpMeanAndSigma(out, g);
  }
}
void dumpResponsibilities(std::ostream& out, const GaussianMixtureModel& m) {
  for (const auto& row : m.responsibilities) {
    for (double v : row) out << v << " ";
    out << "\n";
  }
}
void dumpAfterStep(std::ostream& out, const GaussianMixtureModel& m) {
  dumpResponsibilities(out, m);
  for (const BayesianMultivariateGaussian* g : m.gaussians) {
    out << g->probSum << " " << g->hp_a << " " << g->hp_b << " " << g->hp_lambda << "\n";
    dumpMeanAndSigma(out, g);
  }
}

int countIterations(VarCalParams p, int k) {
  auto pts = points(200, 2, 3);
  JavaUtil::Random r(1);
  p.debug = 1;
  GaussianMixtureModel m(k, 2, p, &r);
  testing::internal::CaptureStderr();
  m.train(raw(pts));
  std::string err = testing::internal::GetCapturedStderr();
  int n = 0;
  for (size_t at = 0; (at = err.find("\niter ", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(Mixture, LoopBounds) {
  VarCalParams p;
  // One component: delta is 0, so a positive tolerance stops after min_iter.
  EXPECT_EQ(countIterations(p, 1), 2);
  p.min_iter = 0;
  EXPECT_EQ(countIterations(p, 1), 1);
  // The test is strict: a tolerance equal to delta (0) never stops it.
  p.prob_tol = 0;
  p.max_iter = 7;
  EXPECT_EQ(countIterations(p, 1), 7);
  // min_iter above max_iter: max_iter iterations.
  p = VarCalParams();
  p.min_iter = 9;
  p.max_iter = 4;
  EXPECT_EQ(countIterations(p, 3), 4);
  // No iteration at all still ends with point estimates.
  p.max_iter = 0;
  EXPECT_EQ(countIterations(p, 2), 0);
}

// One E-step and M-step on a seeded 1000 x 4 matrix against an independent
// numpy implementation of the updates; two parts on a pool of two workers.
TEST(Mixture, VariationalStepsMatchNumpy) {
  const int n = 1000, dim = 4, k = 3;
  JavaUtil::Random r(77);
  std::vector<std::unique_ptr<Datum>> pts;
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<Datum>();
    double shift = (i % 3) * 2.5 - 2.5;
    for (int j = 0; j < dim; ++j) d->x.push_back(r.nextGaussian() * (1 + 0.3 * j) + shift * (j % 2 ? 1 : -1));
    pts.push_back(std::move(d));
  }
  VarCalParams p;
  p.partsize = 600;
  JavaUtil::Random mr(5);
  thread_coop pool;
  for (int w = 0; w < 2; ++w) pool.start([] {});
  GaussianMixtureModel m(k, dim, p, &mr);
  m.pool = &pool;
  std::vector<Datum*> data = raw(pts);
  m.initRandomModel(data, 5);
  std::ostringstream out;
  dumpPriorsAndPoints(out, p, data, dim);
  dumpBeforeStep(out, m);
  m.EStep(data);
  m.MStep(data);
  pool.join();
  dumpAfterStep(out, m);
  testutil::TempDir dir;
  testutil::write_file(dir.file("vb.txt"), out.str());
  int status = -1;
  std::string res = testutil::run_output(
      "/usr/bin/python3 " PELMORIX_SOURCE_DIR "/tests/algo/vqsr/vbem_oracle.py " + dir.file("vb.txt") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << res << "(needs python3-numpy and python3-scipy)";
}

// Well-separated clusters: the fitted weights and means agree with sklearn's
// variational mixture under the same priors.
TEST(Mixture, FitAgreesWithSklearn) {
  struct Case {
    int dim;
    std::vector<double> weights;
  } cases[] = {{2, {0.4, 0.3, 0.2, 0.1}}, {6, {0.5, 0.3, 0.2}}};
  for (const Case& c : cases) {
    const int k = static_cast<int>(c.weights.size()), n = 4000;
    JavaUtil::Random r(13 + c.dim);
    std::vector<std::unique_ptr<Datum>> pts;
    int cluster = 0;
    double cumulative = c.weights[0];
    for (int i = 0; i < n; ++i) {
      while (i >= cumulative * n && cluster + 1 < k) cumulative += c.weights[++cluster];
      auto d = std::make_unique<Datum>();
      for (int j = 0; j < c.dim; ++j)
        d->x.push_back(0.4 * r.nextGaussian() + 3.0 * ((cluster >> (j % 2)) & 1 ? 1 : -1) + (j == 0 ? cluster : 0));
      pts.push_back(std::move(d));
    }
    VarCalParams p;
    JavaUtil::Random mr(3);
    GaussianMixtureModel m(k, c.dim, p, &mr);
    m.train(raw(pts));
    std::ostringstream out;
    out.precision(17);
    out << k << " " << c.dim << " " << n << "\n";
    for (const auto& d : pts) {
      for (double v : d->x) out << v << " ";
      out << "\n";
    }
    for (int g = 0; g < k; ++g) {
      out << std::pow(10.0, m.mixtureWeightLog10[g]) << " |";
      for (double v : m.gaussians[g]->mu) out << " " << v;
      out << "\n";
    }
    testutil::TempDir dir;
    testutil::write_file(dir.file("fit.txt"), out.str());
    int status = -1;
    std::string res = testutil::run_output("/usr/bin/python3 " PELMORIX_SOURCE_DIR "/tests/algo/vqsr/mixture_oracle.py " +
                                               dir.file("fit.txt") + " 2>&1",
                                           &status);
    EXPECT_EQ(status, 0) << "dim " << c.dim << ": " << res << "(needs python3-sklearn)";
  }
}

// Training points shaped like a call set with collapsed copies, in model
// space: most sites share one exact value of two annotations (an aligner's
// capped mapping quality and its rank sum at 0), a few spread in both. One
// variational step and the final point estimates of eight components agree
// with scikit-learn's estimator given the same parameters, and the ML
// covariances are kept as they are (no loading while they factorise).
TEST(Mixture, StepsMatchSklearnOnCollapsedCopyPoints) {
  const int n = 400, dim = 7, k = 8;
  JavaUtil::Random r(2024);
  std::vector<std::unique_ptr<Datum>> pts;
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<Datum>();
    const bool spread = i % 7 == 0;
    for (int j = 0; j < dim; ++j) {
      double v = r.nextGaussian();
      if (j == 4) v = spread ? -2 + 0.8 * v : 0.35;
      if (j == 5) v = spread ? v : 0.05;
      if (j == 1 && i % 3 == 0) v += 2;
      d->x.push_back(v);
    }
    pts.push_back(std::move(d));
  }
  std::vector<Datum*> data = raw(pts);
  VarCalParams p;
  std::ostringstream out;
  dumpPriorsAndPoints(out, p, data, dim);
  JavaUtil::Random stepRandom(11);
  GaussianMixtureModel step(k, dim, p, &stepRandom);
  step.initRandomModel(data, p.kmeans_iter);
  dumpBeforeStep(out, step);
  step.EStep(data);
  step.MStep(data);
  dumpAfterStep(out, step);
  JavaUtil::Random fitRandom(11);
  GaussianMixtureModel fit(k, dim, p, &fitRandom);
  fit.train(data);
  dumpResponsibilities(out, fit);
  for (int c = 0; c < k; ++c) {
    out << fit.mixtureWeightLog10[c] << "\n";
    dumpMeanAndSigma(out, fit.gaussians[c]);
  }
  testutil::TempDir dir;
  testutil::write_file(dir.file("steps.txt"), out.str());
  int status = -1;
  std::string res = testutil::run_output(std::string(testutil::test_python()) + " " PELMORIX_SOURCE_DIR
                                         "/tests/algo/vqsr/sklearn_steps_oracle.py " + dir.file("steps.txt") + " 2>&1",
                                         &status);
  EXPECT_EQ(status, 0) << res << "(needs the test tools' scikit-learn)";
}

TEST(Mixture, PartsAndPrint) {
  EXPECT_EQ(partCount(0, 2), 1);
  EXPECT_EQ(partCount(0, 1), 0);
  EXPECT_EQ(partCount(10, 3), 4);
  // Print: descending weight, equal weights with the higher index first.
  VarCalParams p;
  JavaUtil::Random r(1);
  GaussianMixtureModel m(3, 1, p, &r);
  m.mixtureWeightLog10 = {-1, -0.5, -1};
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  m.print(f);
  fclose(f);
  std::string text(buf, len);
  free(buf);
  size_t g1 = text.find("Gaussians[1]"), g2 = text.find("Gaussians[2]"), g0 = text.find("Gaussians[0]");
  EXPECT_TRUE(g1 < g2 && g2 < g0) << text;
  EXPECT_EQ(text.rfind("GaussianMixtureModel: \n", 0), 0u);
  EXPECT_EQ(m.priorInverseScale(0, 0), 0.005);
}

TEST(Mixture, ParameterUpdateIsTheSameForAnySplitAndSource) {
  // Through the sites or a dense copy, inline or on a pool one task per part
  // and component: the same bits, for a fixed-size kernel and the generic one.
  for (int dim : {3, 10}) {
    const int n = 2500, k = 3;
    JavaUtil::Random r(dim);
    std::vector<std::unique_ptr<Datum>> pts;
    std::vector<double> dense;
    std::vector<std::vector<double>> resp(k, std::vector<double>(n));
    for (int i = 0; i < n; ++i) {
      auto d = std::make_unique<Datum>();
      for (int j = 0; j < dim; ++j) d->x.push_back(r.nextGaussian() * (1 + j) + (i % 3));
      dense.insert(dense.end(), d->x.begin(), d->x.end());
      double a = r.nextDouble(), b = r.nextDouble() * (1 - a);
      resp[0][i] = a, resp[1][i] = b, resp[2][i] = 1 - a - b;
      pts.push_back(std::move(d));
    }
    std::vector<Datum*> data = raw(pts);
    std::vector<double> m0(dim, 0.1);
    SquareMatrix s0(dim);
    for (int j = 0; j < dim; ++j) s0(j, j) = 0.005;
    auto fit = [&](thread_coop* pool, const double* rows) {
      std::vector<BayesianMultivariateGaussian*> gs;
      for (int c = 0; c < k; ++c) gs.push_back(new BayesianMultivariateGaussian(dim, 20, 1, 0.001));
      computeGaussianParams(data, resp, gs, m0, s0, pool, 700, false, 1.0, 0.001, 20.0, rows);
      std::vector<double> out;
      for (BayesianMultivariateGaussian* g : gs) {
        out.push_back(g->probSum);
        out.insert(out.end(), g->mu.begin(), g->mu.end());
        out.insert(out.end(), g->sigma.a.begin(), g->sigma.a.end());
        delete g;
      }
      return out;
    };
    const std::vector<double> inlineSites = fit(nullptr, nullptr);
    thread_coop pool;
    for (int w = 0; w < 3; ++w) pool.start([] {});
    const std::vector<double> pooledSites = fit(&pool, nullptr);
    const std::vector<double> pooledDense = fit(&pool, dense.data());
    pool.join();
    const std::vector<double> inlineDense = fit(nullptr, dense.data());
    ASSERT_EQ(inlineSites.size(), static_cast<size_t>(k * (1 + dim + dim * dim)));
    for (const auto* other : {&pooledSites, &pooledDense, &inlineDense})
      EXPECT_EQ(0, std::memcmp(inlineSites.data(), other->data(), inlineSites.size() * sizeof(double))) << dim;
  }
}

TEST(Mixture, MissingFlagsPackedStorage) {
  for (size_t n : {0, 1, 6, 64, 65, 130}) {
    MissingFlags f;
    f.assign(n, true);
    ASSERT_EQ(f.size(), n);
    EXPECT_EQ(f.empty(), n == 0);
    for (size_t i = 0; i < n; i += 3) f[i] = false;
    if (n > 2) f[1] = f[2] = false;  // a chained assignment through the proxies
    MissingFlags copy = f;           // deep: later changes to f stay in f
    if (n) f[n - 1] = !f[n - 1];
    size_t i = 0, set = 0;
    for (bool v : copy) {
      const bool expect = i % 3 != 0 && !(n > 2 && (i == 1 || i == 2));
      EXPECT_EQ(v, expect) << n << " " << i;
      EXPECT_EQ(static_cast<bool>(copy[i]), expect);
      set += v;
      ++i;
    }
    EXPECT_EQ(i, n);
    if (n) { EXPECT_NE(f[n - 1], copy[n - 1]); }
    // resize keeps the values it had and fills new ones.
    copy.resize(n + 70, true);
    size_t after = 0;
    for (bool v : copy) after += v;
    EXPECT_EQ(after, set + 70) << n;
    copy.resize(n / 2, false);
    EXPECT_EQ(copy.size(), n / 2);
  }
  MissingFlags list = {false, true, true};
  EXPECT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0]);
  EXPECT_TRUE(list[2]);
}

TEST(Mixture, KmeansRedrawsAnEmptyComponent) {
  // All sites at one point: the second mean is nobody's nearest and is
  // drawn again from the model's generator.
  auto pts = points(50, 2, 3);
  for (auto& d : pts) d->x = {0.0, 0.0};
  VarCalParams p;
  JavaUtil::Random r(8), twin(8);
  GaussianMixtureModel m(2, 2, p, &r);
  m.initRandomModel(raw(pts), 1);
  // Two initial means, one redraw, then the two covariances.
  for (int i = 0; i < 6; ++i) twin.nextDouble();
  for (int i = 0; i < 6; ++i) {
    twin.nextDouble();
    twin.nextBoolean();
  }
  EXPECT_EQ(r.seed, twin.seed);
}

TEST(Mixture, EvaluationRules) {
  auto pts = points(300, 2, 4);
  VarCalParams p;
  p.consistent = 1;
  JavaUtil::Random r(2);
  GaussianMixtureModel good(2, 2, p, &r), bad(1, 2, p, &r);
  good.train(raw(pts));
  auto badPts = points(300, 2, 5, 3.0);
  bad.train(raw(badPts));

  // A complete site: the weighted log10 mixture density, then the odds.
  Datum d;
  d.x = {0.3, -0.2};
  d.prior = 1.5;
  std::vector<Datum*> one{&d};
  good.evaluateData(one, false);
  double expect = 0;
  for (int k = 0; k < 2; ++k)
    expect += std::pow(10.0, good.mixtureWeightLog10[k] + good.gaussians[k]->evaluateLog10(d.x.data()));
  EXPECT_NEAR(d.lod, std::log10(expect), 1e-12);
  double lg = d.lod;
  bad.evaluateData(one, true);
  EXPECT_NEAR(d.lod, 1.5 - bad.gaussians[0]->evaluateLog10(d.x.data()) + lg, 1e-12);

  // One missing value: 20 Gaussian draws from the generator, the last one
  // left in x.
  Datum m;
  m.x = {0.3, 0};
  m.missing = {false, true};
  JavaUtil::Random g(17), twin(17);
  double l = good.evaluateDatumLog10(m, &g);
  EXPECT_TRUE(std::isfinite(l));
  double last = 0;
  for (int i = 0; i < 20; ++i) last = twin.nextGaussian();
  EXPECT_EQ(m.x[1], last);
  EXPECT_EQ(g.nextGaussian(), twin.nextGaussian());

  // No marginal draws: NaN, and the model becomes unusable.
  VarCalParams p0 = p;
  p0.iter_for_marginal = 0;
  JavaUtil::Random r0(2);
  GaussianMixtureModel noDraws(1, 2, p0, &r0);
  noDraws.train(raw(pts));
  Datum hole;
  hole.x = {0.1, 0};
  hole.missing = {false, true};
  std::vector<Datum*> holes{&hole};
  noDraws.evaluateData(holes, false);
  EXPECT_FALSE(noDraws.usable);

  // An infinite good likelihood: the odds fall in (-4000, -2000].
  Datum inf;
  inf.x = {0, 0};
  inf.lod = -INFINITY;
  std::vector<Datum*> infs{&inf};
  bad.evaluateData(infs, true);
  EXPECT_GT(inf.lod, -4000);
  EXPECT_LE(inf.lod, -2000);

  // Culprit: the lowest index among equal differences; a missing value is
  // never the culprit; no annotation gives -1.
  Datum c;
  c.x = {0.5, 0.5};
  std::vector<Datum*> cs{&c};
  GaussianMixtureModel sym(1, 2, p, &r), symBad(1, 2, p, &r);
  for (GaussianMixtureModel* model : {&sym, &symBad}) {
    model->gaussians[0]->sigma(0, 0) = model->gaussians[0]->sigma(1, 1) = 1;
    model->mixtureWeightLog10[0] = 0;
  }
  symBad.gaussians[0]->mu = {2, 2};
  findCulprit(cs, &sym, &symBad);
  EXPECT_EQ(c.culprit, 0);
  c.missing = {true, false};
  findCulprit(cs, &sym, &symBad);
  EXPECT_EQ(c.culprit, 1);
  Datum empty;
  empty.culprit = 5;
  std::vector<Datum*> es{&empty};
  findCulprit(es, &sym, &symBad);
  EXPECT_EQ(empty.culprit, -1);
}

// --- tranches ----------------------------------------------------------------------

TEST(Tranches, ComputeWriteAndReadBack) {
  // 100 SNPs, VQSLOD = index, every other one a truth site.
  std::vector<VariantDatum> sites(100);
  std::vector<const VariantDatum*> list;
  for (int i = 0; i < 100; ++i) {
    sites[i].lod = i;
    sites[i].truth = i % 2 == 0;
    sites[i].known = i % 3 == 0;
    sites[i].snp = true;
    sites[i].ti = i % 4 < 2;
    list.push_back(&sites[i]);
  }
  std::vector<Tranche*> ts = computeTranches(list, {99.9, 100, 90, 99, 99, NAN}, 1);
  ASSERT_EQ(ts.size(), 5u);  // NaN reaches no cut
  EXPECT_EQ(ts.back()->ts, 100);
  EXPECT_EQ(ts.back()->minVQSLod, 0);
  EXPECT_EQ(ts.back()->numKnown + ts.back()->numNovel, 100);
  EXPECT_EQ(ts[0]->ts, 90);
  testutil::TempDir dir;
  writeTranchesFile(ts, dir.file("t.tranches"));
  std::string text = testutil::read_file(dir.file("t.tranches"));
  EXPECT_EQ(text.substr(0, text.find("\n90.00")),
            "# Variant quality score tranches file\n# Version number 5\n"
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity");
  for (const char* band : {"VQSRTrancheSNP0.00to90.00", "VQSRTrancheSNP90.00to99.00", "VQSRTrancheSNP99.00to99.00",
                           "VQSRTrancheSNP99.00to99.90", "VQSRTrancheSNP99.90to100.00"})
    EXPECT_NE(text.find(band), std::string::npos) << band;
  std::vector<Tranche*> back = readTranchesFile(dir.file("t.tranches"));
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back[0]->ts, 100);
  EXPECT_EQ(back[0]->name, "VQSRTrancheSNP99.90to100.00");
  EXPECT_EQ(back[4]->ts, 90);
  for (Tranche* t : ts) delete t;
  for (Tranche* t : back) delete t;
  // No truth site: no tranche, the header still written.
  for (VariantDatum& s : sites) s.truth = false;
  EXPECT_TRUE(computeTranches(list, {90}, 1).empty());
}

TEST(Tranches, ReaderCases) {
  testutil::TempDir dir;
  const std::string head = "# Variant quality score tranches file\n# Version number 5\ntargetTruthSensitivity,x\n";
  const std::string longName(256, 'F');
  struct Case {
    std::string row;
    std::string error;  // empty: accepted
  } cases[] = {
      {"99.00,1,2,0.5,0.5,-1.0,VQSRTrancheSNP90.00to99.00,snp,10,9,0.9000\n", ""},
      {"99.00,1,2,0.5,0.5,-1.0,X,MNP,10,9,0.9\n", "Unsupported model=MNP in tranche file "},
      {"99.00,1,2,0.5,0.5,-1.0,X,NON_VARIANT,10,9,0.9\n", "Unsupported model=NON_VARIANT in tranche file "},
      {"99.00,1,2,0.5,0.5,-1.0,X,SNP,10,9\n", "Unsupported tranche file "},
      {"99.00,1,2,0.5,0.5,-1.0," + longName + ",SNP,10,9,0.9\n", "Unsupported tranche file "},
      {"\n", "Unsupported tranche file "},
      {"100.5,1,2,0.5,0.5,-1.0,X,SNP,10,9,0.9\n",
       "Invalid targetTruthSensitivity 100.500000: should be in range [0.0, 100.0] in tranch file "},
      {"nan,1,2,0.5,0.5,-1.0,X,SNP,10,9,0.9\n", "Invalid targetTruthSensitivity nan: should be in range"},
      {"", ""},
  };
  for (const Case& c : cases) {
    testutil::write_file(dir.file("r.tranches"), head + c.row);
    try {
      std::vector<Tranche*> t = readTranchesFile(dir.file("r.tranches"));
      EXPECT_EQ(c.error, "") << c.row;
      EXPECT_EQ(t.size(), c.row.empty() ? 0u : 1u);
      if (!t.empty()) {
        EXPECT_EQ(t[0]->model, 1);
      }
      for (Tranche* x : t) delete x;
    } catch (const InvalidArgument& e) {
      EXPECT_NE(c.error, "") << c.row << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(readTranchesFile(dir.file("absent")), InvalidArgument);
}

// --- VarCal steps on hand-made data ---------------------------------------------

// A VarCal built in help mode (no options, no files); the test sets what the
// step needs.
struct BareVarCal {
  AlgoContext ctx;
  std::unique_ptr<VarCal> vc;
  explicit BareVarCal(std::vector<std::string> annotations) {
    ctx.mode = Help;
    std::string name = "VarCal";
    char* argv[] = {name.data(), nullptr};
    testing::internal::CaptureStderr();
    vc = std::make_unique<VarCal>(ctx, 1, argv);
    testing::internal::GetCapturedStderr();
    vc->annotations = std::move(annotations);
    vc->random = std::make_unique<JavaUtil::Random>(31);
  }
  VariantDatum& add(std::vector<double> x, bool training) {
    VariantDatum& d = vc->data.emplace_back();
    d.x = std::move(x);
    d.missing.assign(d.x.size(), false);
    for (size_t j = 0; j < d.x.size(); ++j) d.missing[j] = std::isnan(d.x[j]);
    d.training = training;
    return d;
  }
};

TEST(VarCalSteps, MqCapLogitAndJitter) {
  BareVarCal b({"FS", "MQ"});
  b.vc->params.max_mq = 60;
  b.add({0.005, 60}, false);
  b.add({0.01, 70}, false);
  b.add({NAN, 30}, false);
  JavaUtil::Random twin(31);
  testing::internal::CaptureStderr();
  b.vc->transformAnnotations();
  std::string err = testing::internal::GetCapturedStderr();
  double g1 = twin.nextGaussian(), g2 = twin.nextGaussian();
  EXPECT_EQ(b.vc->data[0].x[0], 0.005 + 0.01 * g1);
  // 60.01 - 60 is 0.01 only to rounding.
  EXPECT_NEAR(b.vc->data[0].x[1], std::log(60.01 / 0.01) + 0.05 * g2, 1e-12);
  EXPECT_EQ(b.vc->data[1].x[0], 0.01);
  EXPECT_TRUE(std::isnan(b.vc->data[1].x[1]));
  EXPECT_NEAR(b.vc->data[2].x[1], 0.0, 1e-15);
  EXPECT_EQ(b.vc->random->seed, twin.seed);  // no other draw
  EXPECT_EQ(err, "maximum values of MQ in the vcf files is 70.000000, bigger than --max_mq 60.000000\n");
}

TEST(VarCalSteps, NormalisationOrderAndFailures) {
  // Training values 0 and 2 (mean 1, sigma 1); untrained values 5 for C and
  // 3 for B and A: C lies farthest and comes first, B and A tie and keep
  // their order.
  BareVarCal b({"B", "A", "C"});
  b.add({0, 0, 0}, true);
  b.add({2, 2, 2}, true);
  b.add({3, 3, 5}, false);
  b.vc->normalizeData();
  EXPECT_EQ(b.vc->annotations, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(b.vc->data[2].x, (std::vector<double>{4, 2, 2}));
  EXPECT_EQ(b.vc->data[0].x, (std::vector<double>{-1, -1, -1}));
  EXPECT_EQ(b.vc->mean, (std::vector<double>{1, 1, 1}));

  struct Case {
    std::vector<double> training;
    std::string message;
  } cases[] = {
      {{NAN, 1}, "There is no training data for annotation X for var_type snp. Please remove X from annotations\n"},
      {{2, 1}, "Training data is constant for annotation X for var_tpe snp. Please remove X from annotations\n"},
  };
  for (const Case& c : cases) {
    BareVarCal f({"X", "Y"});
    f.vc->varTypeText = "snp";
    f.add(c.training, true);
    f.add({c.training[0], 3}, true);
    f.add({1, 1}, false);
    try {
      f.vc->normalizeData();
      ADD_FAILURE() << c.message;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
