// The pileup caller's base likelihood tables against the template model
// computed independently with scipy, and the published example values.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/BaseLikelihoodTable.h"
#include "support/test_util.h"

namespace {

// Each query line is "s ploidy q base" for one base or "p ploidy q1 q2 b1 b2" for a pair. pw[w]
// sums over the template base x the chance that w was copied as x times the chance of the
// observations given x, and a genotype averages pw over its copies. Sorting by reversed tuple
// gives AA, AC, CC, AG, CG, GG, AT, CT, GT, TT for ploidy 2; rows are compared by position, so the
// table must use this order. Quality 0 drops a base from a pair but means a certain error for a
// single base.
const char* kModel = R"(
import sys, itertools, math
import numpy as np
from scipy.special import logsumexp
LN10 = math.log(10)
def l10sum(terms):  # log10 of a sum of powers of ten
    return logsumexp(np.array(terms) * LN10) / LN10
def genotypes(p):
    g = list(itertools.combinations_with_replacement(range(4), p))
    g.sort(key=lambda t: tuple(reversed(t)))
    return g
def tmpl(p, w, x):
    if p == 2:
        return math.log10(0.9999) if x == w else math.log10(0.0001 / 3)
    return 0.0 if x == w else -math.inf
def obs(q, b, x):
    e = 10 ** (-q / 10)
    return (math.log10(1 - e) if e < 1 else -math.inf) if x == b else math.log10(e / 3)
def value(p, g, pw):
    terms = [math.log10(g.count(w)) + pw[w] for w in range(4) if g.count(w) > 0]
    terms = [t for t in terms if t != -math.inf]
    return (l10sum(terms) if terms else -math.inf) - math.log10(p)
for line in open(sys.argv[1]):
    f = line.split()
    p = int(f[1])
    if f[0] == 's':
        q, b = int(f[2]), int(f[3])
        pw = []
        for w in range(4):
            t = [tmpl(p, w, x) + obs(q, b, x) for x in range(4)]
            t = [v for v in t if v != -math.inf]
            pw.append(l10sum(t) if t else -math.inf)
    else:
        q1, q2, b1, b2 = map(int, f[2:6])
        pw = []
        for w in range(4):
            t = [tmpl(p, w, x) + (0 if q1 == 0 else obs(q1, b1, x)) + (0 if q2 == 0 else obs(q2, b2, x)) for x in range(4)]
            t = [v for v in t if v != -math.inf]
            pw.append(l10sum(t) if t else -math.inf)
    print(' '.join('%.9f' % value(p, g, pw) for g in genotypes(p)))
)";

bool haveScipy() { return testutil::run("/usr/bin/python3 -c 'import scipy.special' 2>/dev/null") == 0; }

// Runs the model over the query lines and compares each answer with ours.
void compareWithModel(const std::string& queries, const std::vector<const double*>& ours, int G) {
  testutil::TempDir dir;
  testutil::write_file(dir.file("m.py"), kModel);
  testutil::write_file(dir.file("q.txt"), queries);
  int st = 0;
  std::string out = testutil::run_output("/usr/bin/python3 " + dir.file("m.py") + " " + dir.file("q.txt"), &st);
  // A fatal failure returns from this helper only; the calling test goes on to its next ploidy.
  ASSERT_EQ(st, 0) << out;
  std::istringstream is(out), qs(queries);
  std::string q;
  // Rows and query lines must be in the same order, one to one. Tokens are read without regard to
  // line ends, so a wrong G would shift all later comparisons.
  for (const double* row : ours) {
    std::getline(qs, q);
    for (int k = 0; k < G; ++k) {
      std::string tok;
      ASSERT_TRUE(is >> tok) << q;
      double want = tok == "-inf" ? -INFINITY : std::stod(tok);
      // The difference of two infinities is NaN, so infinite values are compared for equality.
      if (std::isinf(want)) EXPECT_EQ(row[k], want) << q << " genotype " << k;
      else EXPECT_NEAR(row[k], want, 5e-6) << q << " genotype " << k;
    }
  }
}

TEST(BaseLikelihoodTable, PublishedValues) {
  BaseLikelihoodTable t;
  t.build(2, 17, 1);
  ASSERT_EQ(t.genotypes, 10);
  const double* a = t.single(30, 0);
  // Quality 30 is an error of 0.001: AA gives about 0.9999 * 0.999 = 0.9989, whose log10 is
  // -0.00048. AC averages that with the 0.000367 of C.
  EXPECT_NEAR(a[0], -0.00048, 5e-6);
  EXPECT_NEAR(a[1], -0.30135, 5e-6);
  EXPECT_NEAR(a[2], -3.43578, 5e-6);
  for (int k : {2, 4, 5, 7, 8, 9}) EXPECT_DOUBLE_EQ(a[k], a[2]) << k;  // genotypes without A
  const double* pa = t.pair(30, 30, 0, 0);
  ASSERT_NE(pa, nullptr);
  EXPECT_NEAR(pa[0], -0.00091, 5e-6);
  EXPECT_NEAR(pa[1], -0.30193, 5e-6);
  // Both bases share one template, so a single template error explains both: about 0.0001 / 3 *
  // 0.998, far likelier than two separate misreadings.
  EXPECT_NEAR(pa[2], -4.47654, 5e-6);
  // With both observations dropped, only the template probabilities remain, and they sum to 1.
  for (unsigned b1 = 0; b1 < 4; ++b1)
    for (unsigned b2 = 0; b2 < 4; ++b2)
      for (int k = 0; k < 10; ++k) EXPECT_NEAR(t.pair(0, 0, b1, b2)[k], 0.0, 1e-12);
  // Quality 0 speaks against its own base.
  EXPECT_LT(t.single(0, 0)[0], t.single(0, 0)[2]);

  BaseLikelihoodTable h;
  h.build(1, 17, 1);
  ASSERT_EQ(h.genotypes, 4);
  // Ploidy 1 has no pair entries, and its model has no template error: the values below are
  // log10(0.999) and log10(0.001 / 3).
  EXPECT_EQ(h.pair(30, 30, 0, 0), nullptr);
  EXPECT_NEAR(h.single(30, 0)[0], -0.00043, 5e-6);
  for (int k = 1; k < 4; ++k) EXPECT_NEAR(h.single(30, 0)[k], -3.47712, 5e-6);
  EXPECT_EQ(h.single(0, 2)[2], -INFINITY);
}

TEST(BaseLikelihoodTable, CodesAndGenotypeCounts) {
  const uint8_t* c = BaseLikelihoodTable::codes();
  EXPECT_EQ(c[uint8_t('A')], 0);
  EXPECT_EQ(c[uint8_t('C')], 1);
  EXPECT_EQ(c[uint8_t('G')], 2);
  EXPECT_EQ(c[uint8_t('T')], 3);
  for (int x : {int('N'), int('a'), int('c'), int('g'), int('t'), 0, 255, int('*')}) EXPECT_EQ(c[x], 4) << x;
  EXPECT_EQ(std::string(BaseLikelihoodTable::letters(), 4), "ACGT");
  BaseLikelihoodTable t;
  t.build(3, 0, 0);
  // C(3 + 3, 3) = 20.
  EXPECT_EQ(t.genotypes, 20);
  EXPECT_THROW(t.build(0, 0, 0), std::bad_alloc);
  // The count alone, about 1.3e18, still fits 64 bits, but its size in bytes over all entries does
  // not; for the ploidy below even the count overflows.
  EXPECT_THROW(t.build(2000000, 0, 0), std::bad_alloc);  // C(P + 3, 3) values per entry
  EXPECT_THROW(t.build(100000000, 0, 0), std::bad_alloc);
}

// Every single-base entry of ploidies 1, 2, 3 and a sample of pair entries.
TEST(BaseLikelihoodTable, MatchesTemplateModel) {
  if (!haveScipy()) PELMORIX_TOOL_MISSING() << "scipy is needed";
  for (int p : {1, 2, 3}) {
    BaseLikelihoodTable t;
    t.build(p, 17, 1);
    std::string queries;
    // These point into t, which must neither be rebuilt nor destroyed before the comparison.
    std::vector<const double*> rows;
    for (unsigned q = 0; q < 256; ++q)
      for (unsigned b = 0; b < 4; ++b) {
        queries += "s " + std::to_string(p) + " " + std::to_string(q) + " " + std::to_string(b) + "\n";
        rows.push_back(t.single(q, b));
      }
    // Ploidy 1 would give null rows here, which the comparison would dereference.
    if (p == 2) {
      std::mt19937 rng(34);
      // Fixed picks cover quality 0 on one or both sides, the top quality 255, and equal and
      // differing bases.
      std::vector<std::array<unsigned, 4>> picks = {{0, 0, 0, 0}, {30, 30, 0, 0}, {0, 40, 1, 2}, {40, 0, 3, 1},
                                                    {255, 255, 2, 3}, {1, 2, 0, 0}, {60, 60, 1, 1}};
      for (int i = 0; i < 400; ++i) picks.push_back({unsigned(rng() % 256), unsigned(rng() % 256), unsigned(rng() % 4), unsigned(rng() % 4)});
      for (auto& k : picks) {
        queries += "p 2 " + std::to_string(k[0]) + " " + std::to_string(k[1]) + " " + std::to_string(k[2]) + " " +
                   std::to_string(k[3]) + "\n";
        rows.push_back(t.pair(k[0], k[1], k[2], k[3]));
      }
    }
    compareWithModel(queries, rows, t.genotypes);
  }
}

}  // namespace
