// The PCR branching-tree models: family likelihoods of substitutions and
// indels against an independent numpy evaluation, their edge cases, the
// pair quality tables, multinomial coefficients and the parameter records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/umi/UmiBranchTreeModel.h"
#include "support/test_util.h"
#include "tests/algo/umi/umi_records.h"

using namespace UMI_MODEL;

namespace {

// One shared model: setMu builds two paired lookup tables.
const PCRAsBranchTreeBaseErrorModel& baseModel() {
  static PCRAsBranchTreeBaseErrorModel* m = [] {
    auto* x = new PCRAsBranchTreeBaseErrorModel();
    const double mu[4] = {2e-3, 8e-4, 3e-4, 1e-4};
    x->setMu(0, mu, 4);
    return x;
  }();
  return *m;
}

std::vector<double> familyLik(const ErrorModel& m, const std::vector<ObsOne>& obs) {
  std::vector<double> lik(static_cast<size_t>(m.dim), 1.0);
  m.applyObsOne(obs, lik.data());
  return lik;
}

const char* kSubstitutionOracle = R"PY(
import sys, math
import numpy as np
def mu_at(mu, c):
    return 0.0 if c <= 0 else mu[min(c, len(mu)) - 1]
def multin(n, ks):
    r = math.factorial(n)
    for k in ks:
        r //= math.factorial(k)
    return float(r) if n <= 20 else float(np.exp(math.lgamma(n + 1) - sum(math.lgamma(k + 1) for k in ks)))
def err(q):
    return 10.0 ** (-min(q, 99) / 10.0)
def family(mu, obs):
    kept = [(b, q) for b, q in obs if q >= 2]
    n = len(kept)
    counts = [sum(1 for b, q in kept if b == x) for x in range(4)]
    mu1 = mu_at(mu, 1)
    present = [x for x in range(4) if counts[x] > 0]
    if len(present) == 1:
        j = present[0]
        es = [err(q) for b, q in kept]
        P = np.prod([1 - e for e in es]); E = np.prod([e / 3 for e in es])
        S = sum(es[i] / 3 * np.prod([1 - es[k] for k in range(n) if k != i]) for i in range(n))
        keep = (1 - mu1) ** n
        other = keep * E + mu_at(mu, n) / 3 * P + (1 - mu1) * (2 * mu_at(mu, n - 1) / 3) * S
        return [keep * P if x == j else other for x in range(4)]
    qs = [sum(q for b, q in kept if b == x) for x in range(4)]
    major = max(range(4), key=lambda x: (qs[x], x))
    hyps = [(counts, np.prod([1 - err(q) for b, q in kept]))]
    for j in present:
        w = multin(n, counts) * np.prod([(1 - err(q)) if b == j else err(q) / 3 for b, q in kept])
        hyps.append(([n if x == j else 0 for x in range(4)], w))
    for j in present:
        if j == major:
            continue
        c2 = list(counts); c2[j] -= 1; c2[major] += 1
        w = c2[major] * sum(err(q) / 3 for b, q in kept if b == j) * np.prod([1 - err(q) for b, q in kept if b != j])
        hyps.append((c2, w))
    acc = np.zeros(4)
    for c, w in hyps:
        K = sum(1 for x in c if x > 0)
        for t in range(4):
            L = 1.0
            for k in range(4):
                if c[k] == 0:
                    continue
                if k != t:
                    L *= mu_at(mu, c[k]) / 3
                else:
                    L *= (1 - mu1) ** c[t] * multin(K + c[t] - 1, [c[t]] + [1 for x in range(4) if x != t and c[x] > 0])
            acc[t] += w * L
    return list(acc / acc.sum())
for line in open(sys.argv[1]):
    v = line.split(';')
    mu = [float(x) for x in v[0].split()]
    o = [int(x) for x in v[1].split()]
    for x in family(mu, list(zip(o[0::2], o[1::2]))):
        print(repr(float(x)))
)PY";

TEST(UmiBranchTree, SubstitutionFamiliesAgainstNumpy) {
  const auto& m = baseModel();
  std::mt19937 rng(17);
  std::string queries;
  std::vector<std::vector<double>> ours;
  for (int t = 0; t < 300; ++t) {
    const int n = 2 + static_cast<int>(rng() % 29);
    const int nb = 1 + static_cast<int>(rng() % 4);
    std::vector<ObsOne> obs;
    bool usable = false;
    for (int i = 0; i < n; ++i) {
      const int b = static_cast<int>(rng() % nb);
      const int q = static_cast<int>(rng() % 61);
      usable |= q >= 2;
      obs.push_back(ObsOne{static_cast<int8_t>(b), static_cast<uint8_t>(q)});
    }
    if (!usable) continue;
    queries += "0.002 0.0008 0.0003 0.0001;";
    for (const ObsOne& o : obs) queries += " " + std::to_string(o.a) + " " + std::to_string(o.b);
    queries += "\n";
    ours.push_back(familyLik(m, obs));
  }
  const std::vector<double> want = umitest::askNumpy(kSubstitutionOracle, queries);
  ASSERT_EQ(want.size(), ours.size() * 4);
  for (size_t i = 0; i < ours.size(); ++i)
    for (int k = 0; k < 4; ++k) umitest::expectClose(ours[i][k], want[i * 4 + k], "family " + std::to_string(i));
}

TEST(UmiBranchTree, SubstitutionEdgeCases) {
  const auto& m = baseModel();
  // Nothing usable: unchanged.
  std::vector<std::vector<ObsOne>> useless(3);
  useless[1] = {ObsOne{0, 0}, ObsOne{1, 1}};
  useless[2] = {ObsOne{2, 1}, ObsOne{2, 0}, ObsOne{3, 1}};
  for (const auto& obs : useless) EXPECT_EQ(familyLik(m, obs), std::vector<double>(4, 1.0));
  // One observation: the lookup row of rate mu(1).
  const std::vector<double> one = familyLik(m, {{2, 30}});
  for (int k = 0; k < 4; ++k) EXPECT_EQ(one[k], m.pcrLookup->lookupOne(2, 30)[k]);
  EXPECT_EQ(m.pcrLookup->errorRate, 2e-3);
  EXPECT_EQ(m.noPcrLookup->errorRate, 0);
  // Quality 100 and above scores as 99.
  EXPECT_EQ(familyLik(m, {{1, 120}, {1, 99}, {0, 30}}), familyLik(m, {{1, 99}, {1, 99}, {0, 30}}));
  EXPECT_EQ(familyLik(m, {{1, 255}, {1, 100}}), familyLik(m, {{1, 99}, {1, 99}}));
  // Unanimous values are not normalised; mixed ones sum to 1.
  const std::vector<double> u = familyLik(m, {{0, 30}, {0, 30}, {0, 20}});
  EXPECT_LT(u[0] + u[1] + u[2] + u[3], 0.999);
  const std::vector<double> mixed = familyLik(m, {{0, 30}, {0, 30}, {3, 20}});
  EXPECT_NEAR(mixed[0] + mixed[1] + mixed[2] + mixed[3], 1.0, 1e-15);
  EXPECT_GT(mixed[0], mixed[3]);
  // A pair of differing bases at equal qualities keeps the first read's base.
  EXPECT_EQ(m.mergePair({1, 30, 2, 30}).a, 1);
  EXPECT_EQ(m.mergePair({1, 20, 2, 30}).a, 2);
  EXPECT_EQ(m.mergePair({3, 30, 3, 25}).b, m.pairAgreeQual[30][25]);
  // Fewer than two pairs: the pair row; more: merged and scored as a family.
  std::vector<double> lik(4, 1.0);
  m.applyObsPair({{1, 30, 1, 30}}, lik.data());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(lik[k], m.pcrLookup->lookupPair(1, 30, 1, 30)[k]);
  std::fill(lik.begin(), lik.end(), 1.0);
  m.applyObsPair({{1, 30, 1, 30}, {1, 20, 3, 30}}, lik.data());
  EXPECT_EQ(lik, familyLik(m, {m.mergePair({1, 30, 1, 30}), m.mergePair({1, 20, 3, 30})}));
  std::fill(lik.begin(), lik.end(), 1.0);
  const std::vector<ObsOne> singles = {{0, 30}};
  const std::vector<ObsPair> pairs = {{1, 30, 1, 35}};
  m.applyObs(&singles, &pairs, lik.data());
  EXPECT_EQ(lik, familyLik(m, {{0, 30}, m.mergePair(pairs[0])}));
}

TEST(UmiBranchTree, PairQualityTablesAndMultinomial) {
  const auto& m = baseModel();
  std::string got;
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) got += std::to_string(m.pairAgreeQual[i][j]) + " " + std::to_string(m.pairDisagreeQual[i][j]) + "\n";
  testutil::TempDir dir;
  testutil::write_file(dir.file("got.txt"), got);
  const char* oracle =
      "import sys, math\n"
      "def s(q): return 1.0 if q == 0 else 1 - 10 ** (-q / 10)\n"
      "def o(q): return 1.0 if q == 0 else 10 ** (-q / 10) / 3\n"
      "def phred(v):\n"
      "    e = 1 - v[0] / sum(v)\n"
      "    if e < 1e-25: return 255, False\n"
      "    x = -10 * math.log10(e)\n"
      "    return round(x), abs(x - math.floor(x) - 0.5) < 1e-9\n"
      "got = [tuple(map(int, l.split())) for l in open(sys.argv[2])]\n"
      "bad = 0\n"
      "for i in range(256):\n"
      "    for j in range(256):\n"
      "        a = [s(i) * s(j)] + [o(i) * o(j)] * 3\n"
      "        hi, lo = max(i, j), min(i, j)\n"
      "        d = [s(hi) * o(lo), o(hi) * s(lo), o(hi) * o(lo), o(hi) * o(lo)]\n"
      "        for k, v in enumerate((a, d)):\n"
      "            want, edge = phred(v)\n"
      "            g = got[i * 256 + j][k]\n"
      "            if g != want and not (edge and abs(g - want) == 1): bad += 1\n"
      "print(bad)\n";
  testutil::write_file(dir.file("o.py"), oracle);
  int st = 0;
  const std::string out =
      testutil::run_output("/usr/bin/python3 " + dir.file("o.py") + " x " + dir.file("got.txt"), &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out, "0\n");

  // Exact up to 20, log factorials above.
  std::string queries;
  std::vector<double> ours;
  std::mt19937 rng(5);
  for (int t = 0; t < 200; ++t) {
    const int n = 1 + static_cast<int>(rng() % 200);
    int k[4], left = n;
    for (int i = 0; i < 3; ++i) {
      k[i] = static_cast<int>(rng() % static_cast<unsigned>(left + 1));
      left -= k[i];
    }
    k[3] = left;
    ours.push_back(multinomial(n, k[0], k[1], k[2], k[3]));
    queries += std::to_string(n) + " " + std::to_string(k[0]) + " " + std::to_string(k[1]) + " " +
               std::to_string(k[2]) + " " + std::to_string(k[3]) + "\n";
  }
  const std::vector<double> want = umitest::askNumpy(
      "import sys, math\n"
      "for l in open(sys.argv[1]):\n"
      "    n, a, b, c, d = map(int, l.split())\n"
      "    print(repr(float(math.factorial(n) // (math.factorial(a) * math.factorial(b) * math.factorial(c) * "
      "math.factorial(d)))))\n",
      queries);
  ASSERT_EQ(want.size(), ours.size());
  std::istringstream q(queries);
  for (size_t i = 0; i < ours.size(); ++i) {
    int n;
    q >> n;
    q.ignore(1000, '\n');
    if (n <= 20)
      EXPECT_EQ(ours[i], want[i]) << i;
    else
      EXPECT_NEAR(ours[i], want[i], 1e-10 * want[i]) << i;
  }
  EXPECT_EQ(ipow(3, 0.5), 0.125);
  EXPECT_EQ(ipow(0, 7.0), 1.0);
  EXPECT_EQ(ipow(20, 2.0), std::pow(2.0, 20));
}

TEST(UmiBranchTree, IndelFamiliesAgainstNumpy) {
  PCRAsBranchTreeIndelErrorModel m;
  // Deletion rates by clade size 1..4 (the last doubles as the insertion
  // extension), then insertion rates (the last the deletion extension).
  const double mu[8] = {4e-4, 2e-4, 1e-4, 0.1, 3e-4, 1.5e-4, 5e-5, 0.1};
  m.setMu(10, mu, 8);
  EXPECT_EQ(m.dim, 22);
  EXPECT_EQ(m.cladeCount, 4);
  // The positive offsets carry the insertion half (mended).
  EXPECT_EQ(m.posRate, 3e-4);
  EXPECT_EQ(m.posExt, 0.1);
  EXPECT_EQ(m.negRate, 4e-4);
  EXPECT_EQ(m.negExt, 0.1);
  std::mt19937 rng(23);
  std::string queries;
  std::vector<std::vector<double>> ours;
  for (int t = 0; t < 200; ++t) {
    const int n = 2 + static_cast<int>(rng() % 29);
    std::vector<ObsOne> obs;
    queries += "";
    for (int i = 0; i < n; ++i) {
      const int d = static_cast<int>(rng() % 31) - 15;
      const int v = rng() % 3 == 0 ? d : (rng() % 4 == 0 ? 1 : 0);
      obs.push_back(ObsOne{static_cast<int8_t>(v), 0});
      queries += std::to_string(v) + (i + 1 < n ? " " : "\n");
    }
    ours.push_back(familyLik(m, obs));
  }
  const char* oracle =
      "import sys\n"
      "mu = [4e-4, 2e-4, 1e-4, 0.1, 3e-4, 1.5e-4, 5e-5, 0.1]\n"
      "L = 10; dim = 2 * (L + 1); h = 4; n = 8\n"
      "neg = mu[0] / (1 - mu[n - 1]); pos = mu[h] / (1 - mu[h - 1]); tot = neg + pos\n"
      "def clade(c, j):\n"
      "    if j < 0: return mu[c - 1] * mu[n - 1] ** (-j - 1)\n"
      "    if j == 0: return (1 - tot) ** c\n"
      "    return mu[h + c - 1] * mu[h - 1] ** (j - 1)\n"
      "for line in open(sys.argv[1]):\n"
      "    d = [int(x) for x in line.split()]\n"
      "    cls = {}\n"
      "    for x in d:\n"
      "        a = min(max(x + L, 0), 2 * L)\n"
      "        cls[a] = cls.get(a, 0) + 1\n"
      "    lik = [1.0] * dim\n"
      "    for a, k in sorted(cls.items()):\n"
      "        c = min(k, h)\n"
      "        for s in range(dim):\n"
      "            j = min(max(a - s, -(dim - 1)), dim - 1)\n"
      "            lik[s] *= clade(c, j)\n"
      "    for v in lik: print(repr(v))\n";
  const std::vector<double> want = umitest::askNumpy(oracle, queries);
  ASSERT_EQ(want.size(), ours.size() * 22);
  for (size_t i = 0; i < ours.size(); ++i)
    for (int s = 0; s < 22; ++s) umitest::expectClose(ours[i][s], want[i * 22 + s], "indel family " + std::to_string(i));

  // Differences past maxLen fall into the edge classes.
  EXPECT_EQ(familyLik(m, {{-20, 0}, {0, 0}}), familyLik(m, {{-10, 0}, {0, 0}}));
  EXPECT_EQ(familyLik(m, {{15, 0}, {3, 0}}), familyLik(m, {{10, 0}, {3, 0}}));
  // The reference clade: c reads without an indel.
  std::vector<double> ref(22, 1.0), three(22, 1.0);
  m.applyReferenceClade(3, ref.data());
  m.applyObsOne({{0, 0}, {0, 0}, {0, 0}}, three.data());
  EXPECT_EQ(ref, three);
  std::vector<double> none(22, 1.0);
  m.applyReferenceClade(0, none.data());
  EXPECT_EQ(none, std::vector<double>(22, 1.0));
  // Pairs: only agreeing ones count once there are two or more.
  std::vector<double> lik(22, 1.0);
  m.applyObsPair({{1, 0, 1, 0}, {2, 0, -1, 0}, {0, 0, 0, 0}}, lik.data());
  EXPECT_EQ(lik, familyLik(m, {{1, 0}, {0, 0}}));
}

TEST(UmiBranchTree, DeletionsOnlyGiveNoInsertionProbability) {
  PCRAsBranchTreeIndelErrorModel m;
  const double mu[4] = {5e-4, 0.1, 0.0, 0.1};  // insertion rate 0
  m.setMu(5, mu, 4);
  EXPECT_EQ(m.getIndelProb(1, 1), 0.0);
  EXPECT_GT(m.getIndelProb(-1, 1), 0.0);
  EXPECT_EQ(m.cladeProbs[0][m.dim - 1 + 1], 0.0);
  EXPECT_GT(m.cladeProbs[0][m.dim - 1 - 1], 0.0);
}

TEST(UmiBranchTree, ParameterRecords) {
  testutil::TempDir dir;
  const std::string path = dir.file("p");
  const auto& m = baseModel();
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(m.save(f));
  fclose(f);
  PCRAsBranchTreeBaseErrorModel back;
  f = fopen(path.c_str(), "r");
  ASSERT_TRUE(back.load(f));
  fclose(f);
  EXPECT_EQ(back.mu, m.mu);
  const std::vector<ObsOne> fam = {{0, 30}, {0, 25}, {2, 40}, {0, 12}};
  EXPECT_EQ(familyLik(back, fam), familyLik(m, fam));
  // Short records and a count of 0 fail.
  const std::string bytes = testutil::read_file(path);
  for (const std::string& bad : {bytes.substr(0, 10), std::string(4, '\0'), std::string("\xff\xff\xff\x7f", 4)}) {
    testutil::write_file(path, bad);
    f = fopen(path.c_str(), "r");
    PCRAsBranchTreeBaseErrorModel x;
    EXPECT_FALSE(x.load(f));
    fclose(f);
  }

  PCRAsBranchTreeIndelErrorModel im;
  const double mu[4] = {4e-4, 0.1, 3e-4, 0.1};
  im.setMu(6, mu, 4);
  f = fopen(path.c_str(), "w");
  ASSERT_TRUE(im.save(f));
  fclose(f);
  int32_t head[2];
  memcpy(head, testutil::read_file(path).data(), 8);
  EXPECT_EQ(head[0], 6);
  EXPECT_EQ(head[1], 4);
  PCRAsBranchTreeIndelErrorModel iback;
  f = fopen(path.c_str(), "r");
  ASSERT_TRUE(iback.load(f));
  fclose(f);
  EXPECT_EQ(iback.maxLen, 6);
  EXPECT_EQ(iback.cladeProbs, im.cladeProbs);
  // maxLen outside 0..127 and a single value are refused.
  auto rec = [](int32_t L, int32_t n) {
    std::string s(reinterpret_cast<const char*>(&L), 4);
    s += std::string(reinterpret_cast<const char*>(&n), 4);
    for (int i = 0; i < n; ++i) s += std::string(8, '\0');
    return s;
  };
  for (const std::string& bad : {rec(-1, 2), rec(200, 2), rec(5, 1), rec(5, 0)}) {
    testutil::write_file(path, bad);
    f = fopen(path.c_str(), "r");
    PCRAsBranchTreeIndelErrorModel x;
    EXPECT_FALSE(x.load(f));
    fclose(f);
  }
}

}  // namespace
