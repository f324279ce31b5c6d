// The PCR branching-tree models: family likelihoods of substitutions and
// indels against an independent numpy evaluation, their edge cases, the
// pair quality tables, multinomial coefficients and the parameter records;
// the big-data holders and their files, the eight-of-n subsample, and the
// clade-rate fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiLocusStat.h"
#include "base/coop.h"
#include "base/exception.h"
#include "support/test_util.h"
#include "tests/algo/umi/umi_family.h"
#include "tests/algo/umi/umi_records.h"
#include "tests/algo/umi/umi_sites.h"

using namespace UMI_MODEL;
using umitest::fillSite;

namespace {

// One shared model: setMu builds two paired lookup tables.
const PCRAsBranchTreeBaseErrorModel& baseModel() {
  // The model is built on the first call and never freed. The tests share it through a const
  // reference, so one that needs other rates builds its own model, as FamiliesInTurnScoreAsAlone
  // does.
  static PCRAsBranchTreeBaseErrorModel* m = [] {
    auto* x = new PCRAsBranchTreeBaseErrorModel();
    // These are the rates of a PCR error shared by 1, 2, 3, or 4 and more reads. The substitution
    // queries repeat the same four numbers as text for the oracle, so both places must change
    // together.
    const double mu[4] = {2e-3, 8e-4, 3e-4, 1e-4};
    x->setMu(0, mu, 4);
    return x;
  }();
  return *m;
}

// The row starts at ones because applyObsOne updates it in place, so what comes back is the
// family's own factor. Its length follows the model: 4 for bases, 2 (maxLen + 1) for indels.
std::vector<double> familyLik(const ErrorModel& m, const std::vector<ObsOne>& obs) {
  std::vector<double> lik(static_cast<size_t>(m.dim), 1.0);
  m.applyObsOne(obs, lik.data());
  return lik;
}

// A unanimous family is scored directly, without normalising. A mixed one sums over hypotheses
// about the true read bases: the counts as seen, all reads being one of the bases present, and one
// read of a minor base moved to the major one. With three A and one C, A major, that is (3,1),
// (4,0), (0,4) and (4,0) again with its own weight. The major base has the largest quality sum, a
// tie going to the higher code. Sizes past the rate list use its last rate, and size 0 has rate 0.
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

// The seed is fixed, so the same families are drawn in each run. Both sides score each family from
// the same observations, and the four values per family are compared by position, so queries and
// ours must grow in step.
TEST(UmiBranchTree, SubstitutionFamiliesAgainstNumpy) {
  const auto& m = baseModel();
  std::mt19937 rng(17);
  std::string queries;
  std::vector<std::vector<double>> ours;
  // Then a few large families, past the per-size tables of the model.
  for (int t = 0; t < 330; ++t) {
    // The first 300 families have 2 to 30 observations, the last 30 have 180 to 309.
    const int n = t < 300 ? 2 + static_cast<int>(rng() % 29) : 180 + static_cast<int>(rng() % 130);
    // With nb = 1 the family is unanimous, otherwise usually mixed, so both branches of the oracle
    // are reached.
    const int nb = 1 + static_cast<int>(rng() % 4);
    std::vector<ObsOne> obs;
    bool usable = false;
    for (int i = 0; i < n; ++i) {
      const int b = static_cast<int>(rng() % nb);
      const int q = static_cast<int>(rng() % 61);
      usable |= q >= 2;
      obs.push_back(ObsOne{static_cast<int8_t>(b), static_cast<uint8_t>(q)});
    }
    // A family with no quality of 2 or more has to be left out: the model leaves its row at ones,
    // while the oracle would normalise to 0.25 for each base. Skipping before the query is written
    // keeps the two lists aligned.
    if (!usable) continue;
    queries += "0.002 0.0008 0.0003 0.0001;";
    for (const ObsOne& o : obs) queries += " " + std::to_string(o.a) + " " + std::to_string(o.b);
    queries += "\n";
    ours.push_back(familyLik(m, obs));
  }
  const std::vector<double> want = umitest::askNumpy(kSubstitutionOracle, queries);
  // An assertion rather than an expectation, because the loop below indexes want by family and
  // base and would read past its end if the oracle printed too little.
  ASSERT_EQ(want.size(), ours.size() * 4);
  for (size_t i = 0; i < ours.size(); ++i)
    for (int k = 0; k < 4; ++k) umitest::expectClose(ours[i][k], want[i * 4 + k], "family " + std::to_string(i));
}

TEST(UmiBranchTree, SubstitutionEdgeCases) {
  const auto& m = baseModel();
  // Nothing usable: unchanged.
  std::vector<std::vector<ObsOne>> useless(3);
  // Entry 0 stays an empty family. The other two hold only qualities 0 and 1, below the limit of 2
  // from which an observation counts.
  useless[1] = {ObsOne{0, 0}, ObsOne{1, 1}};
  useless[2] = {ObsOne{2, 1}, ObsOne{2, 0}, ObsOne{3, 1}};
  for (const auto& obs : useless) EXPECT_EQ(familyLik(m, obs), std::vector<double>(4, 1.0));
  // One observation: the lookup row of rate mu(1).
  const std::vector<double> one = familyLik(m, {{2, 30}});
  for (int k = 0; k < 4; ++k) EXPECT_EQ(one[k], m.pcrLookup->lookupOne(2, 30)[k]);
  EXPECT_EQ(m.pcrLookup->errorRate, 2e-3);
  // The two tables differ in their rate: pcrLookup includes the single-read PCR error, noPcrLookup
  // has none.
  EXPECT_EQ(m.noPcrLookup->errorRate, 0);
  // Quality 100 and above scores as 99.
  EXPECT_EQ(familyLik(m, {{1, 120}, {1, 99}, {0, 30}}), familyLik(m, {{1, 99}, {1, 99}, {0, 30}}));
  EXPECT_EQ(familyLik(m, {{1, 255}, {1, 100}}), familyLik(m, {{1, 99}, {1, 99}}));
  // Unanimous values are not normalised; mixed ones sum to 1.
  const std::vector<double> u = familyLik(m, {{0, 30}, {0, 30}, {0, 20}});
  // Here u[0] is about 0.998^3 * 0.999 * 0.999 * 0.99 = 0.982, and the other three are near 1e-4
  // each, so the sum stays clearly below 1.
  EXPECT_LT(u[0] + u[1] + u[2] + u[3], 0.999);
  const std::vector<double> mixed = familyLik(m, {{0, 30}, {0, 30}, {3, 20}});
  EXPECT_NEAR(mixed[0] + mixed[1] + mixed[2] + mixed[3], 1.0, 1e-15);
  EXPECT_GT(mixed[0], mixed[3]);
  // A pair of differing bases at equal qualities keeps the first read's base.
  EXPECT_EQ(m.mergePair({1, 30, 2, 30}).a, 1);
  // With unequal qualities the better read decides the base, whichever side of the pair it is on.
  EXPECT_EQ(m.mergePair({1, 20, 2, 30}).a, 2);
  EXPECT_EQ(m.mergePair({3, 30, 3, 25}).b, m.pairAgreeQual[30][25]);
  // Fewer than two pairs: the pair row; more: merged and scored as a family.
  std::vector<double> lik(4, 1.0);
  m.applyObsPair({{1, 30, 1, 30}}, lik.data());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(lik[k], m.pcrLookup->lookupPair(1, 30, 1, 30)[k]);
  std::fill(lik.begin(), lik.end(), 1.0);
  // Two pairs become two observations: the first agrees on base 1, the second takes base 3 from
  // its quality 30 read. The result is then the mixed family of those two.
  m.applyObsPair({{1, 30, 1, 30}, {1, 20, 3, 30}}, lik.data());
  EXPECT_EQ(lik, familyLik(m, {m.mergePair({1, 30, 1, 30}), m.mergePair({1, 20, 3, 30})}));
  std::fill(lik.begin(), lik.end(), 1.0);
  const std::vector<ObsOne> singles = {{0, 30}};
  const std::vector<ObsPair> pairs = {{1, 30, 1, 35}};
  // A lone pair beside a single read is merged too, not scored through lookupPair, since together
  // they already make a family of two.
  m.applyObs(&singles, &pairs, lik.data());
  EXPECT_EQ(lik, familyLik(m, {{0, 30}, m.mergePair(pairs[0])}));
}

// Families of one size in turn (the columns of one family) reuse the
// factors a thread remembers; every result equals the family scored after
// one of another size (nothing remembered), for equal and differing
// qualities, bases, low-quality entries, a mixed family in between, and a
// second model with the same rates (other tables).
TEST(UmiBranchTree, FamiliesInTurnScoreAsAlone) {
  const auto& m = baseModel();
  PCRAsBranchTreeBaseErrorModel other;
  // These rates differ from the shared model's, for instance 5e-3 against 2e-3 for one read, so a
  // factor carried over from one model to the other would change the result.
  const double mu[4] = {5e-3, 1e-3, 3e-4, 1e-4};
  other.setMu(0, mu, 4);
  // All families have five observations, but the two rows with a quality 1 entry keep only four
  // usable ones. The fifth row differs from the fourth in one quality, 21 for 20, so reuse has to
  // compare qualities and not just the size.
  const std::vector<std::vector<ObsOne>> turn = {
      {{0, 30}, {0, 30}, {0, 20}, {0, 35}, {0, 12}},
      {{0, 30}, {0, 30}, {0, 20}, {0, 35}, {0, 12}},
      {{2, 30}, {2, 30}, {2, 20}, {2, 35}, {2, 12}},
      {{2, 30}, {2, 30}, {2, 20}, {2, 35}, {2, 12}},
      {{2, 30}, {2, 30}, {2, 21}, {2, 35}, {2, 12}},
      {{1, 30}, {3, 1}, {1, 20}, {1, 35}, {1, 12}},
      {{1, 30}, {0, 1}, {1, 20}, {1, 35}, {1, 12}},
      {{1, 30}, {1, 30}, {3, 20}, {1, 35}, {1, 12}},
      {{1, 30}, {1, 30}, {1, 20}, {1, 35}, {1, 12}},
      {{1, 30}, {1, 30}, {1, 20}, {1, 35}, {1, 12}},
  };
  // Three observations, a size that no family above has, usable or not, so scoring it displaces
  // what the thread remembers for size five or four.
  const std::vector<ObsOne> spacer = {{0, 30}, {0, 30}, {0, 30}};
  const std::vector<const PCRAsBranchTreeBaseErrorModel*> models = {&m, &other, &m};
  // The first model comes back after the second, which checks that remembered factors are tied to
  // the model as well as to the qualities.
  for (const PCRAsBranchTreeBaseErrorModel* model : models) {
    std::vector<std::vector<double>> inTurn, alone;
    for (const auto& f : turn) inTurn.push_back(familyLik(*model, f));
    for (const auto& f : turn) {
      // The result is dropped; the call is made only for its effect on what the thread remembers.
      familyLik(*model, spacer);
      alone.push_back(familyLik(*model, f));
    }
    EXPECT_EQ(inTurn, alone);
  }
  // Without this, the comparison across models would prove nothing, because mixed-up factors would
  // give equal values.
  EXPECT_NE(familyLik(m, turn[0]), familyLik(other, turn[0]));
}

// The columns in one call give each column's family likelihood bit for bit:
// unanimous columns of equal qualities in a row (other bases, values that
// are not 1), a mixed column and other qualities between them, leading
// observations of quality below 2, columns with no usable or no entry at
// all, single entries; then random columns with few qualities and bases,
// up to 40 observations.
TEST(UmiBranchTree, ColumnsScoreAsEachColumnAlone) {
  const auto& m = baseModel();
  // Column c starts at slot c * 40 of the table, whatever its length. The stride is therefore also
  // the longest column that may be generated below.
  const size_t stride = 40;
  std::vector<std::vector<ObsOne>> columns = {
      {{0, 30}, {0, 30}, {0, 20}},
      {{2, 30}, {2, 30}, {2, 20}},
      {{1, 30}, {1, 30}, {1, 20}},
      {{1, 30}, {3, 30}, {1, 20}},
      {{3, 30}, {3, 30}, {3, 20}},
      {{3, 30}, {3, 31}, {3, 20}},
      {{0, 1}, {2, 30}, {2, 30}, {2, 20}},
      {{3, 1}, {1, 30}, {1, 30}, {1, 20}},
      {{3, 1}, {1, 30}, {2, 0}, {1, 20}},
      {{0, 1}, {1, 0}},
      {},
      {{2, 25}},
      {{2, 25}, {2, 25}, {2, 25}, {2, 25}, {2, 25}, {2, 25}},
      {{0, 25}, {0, 25}, {0, 25}, {0, 25}, {0, 25}, {0, 25}},
      {{0, 25}, {0, 25}, {0, 25}, {0, 25}, {0, 25}, {1, 25}},
  };
  std::mt19937 rng(84);
  // Short families mostly, some past 32 observations.
  for (int c = 0; c < 600; ++c) {
    // One column in four has 0 to 40 observations, the others 0 to 9, so empty columns occur in
    // both groups.
    std::vector<ObsOne> col(rng() % 4 == 0 ? rng() % (stride + 1) : rng() % 10);
    const int base = static_cast<int>(rng() % 4);
    for (ObsOne& o : col) {
      // One observation in sixteen draws its base anew, which may give the column's base again.
      // Many columns thus stay unanimous while others become mixed.
      o.a = static_cast<int8_t>(rng() % 16 == 0 ? rng() % 4 : base);
      const uint8_t quals[] = {0, 1, 20, 30, 40};
      o.b = quals[rng() % 5];
    }
    columns.push_back(col);
    // About half of the columns are followed by an exact copy, so runs of equal qualities that
    // invite reuse occur often.
    if (rng() % 2) columns.push_back(col);
  }
  const int n = static_cast<int>(columns.size());
  std::vector<ObsOne> table(static_cast<size_t>(n) * stride, ObsOne{0, 0});
  std::vector<uint32_t> counts(static_cast<size_t>(n));
  std::vector<double> start(static_cast<size_t>(n) * 4);
  for (int c = 0; c < n; ++c) {
    counts[c] = static_cast<uint32_t>(columns[c].size());
    std::copy(columns[c].begin(), columns[c].end(), table.begin() + static_cast<long>(c * stride));
    // The starting values cycle through 1, 1.125 and 1.25; column 0 gets 1, 1.125, 1.25, 1. They
    // show whether a column updates its row or overwrites it, which a start of ones would hide.
    for (int k = 0; k < 4; ++k) start[static_cast<size_t>(c) * 4 + k] = 1.0 + 0.125 * ((c + k) % 3);
  }
  std::vector<double> batch = start, alone = start;
  std::vector<ObsOne> list;
  m.applyObsOneColumns(table.data(), stride, counts.data(), n, batch.data(), 4, list);
  for (int c = 0; c < n; ++c) m.applyObsOne(columns[c], alone.data() + static_cast<size_t>(c) * 4);
  // Exact equality is intended: the batch call has to give the same doubles as one call per
  // column, not merely close ones.
  EXPECT_EQ(batch, alone);
  // The base class's column walk gives the same rows.
  std::vector<double> plain = start;
  // The qualified name selects the base class's body without virtual dispatch, so the general walk
  // is compared with the model's own version on the same input.
  m.ErrorModel::applyObsOneColumns(table.data(), stride, counts.data(), n, plain.data(), 4, list);
  EXPECT_EQ(plain, alone);
  EXPECT_NE(batch, start);
}

TEST(UmiBranchTree, PairQualityTablesAndMultinomial) {
  const auto& m = baseModel();
  std::string got;
  // One line is written for each of the 65536 quality pairs, so the script finds pair (i, j) at
  // line i * 256 + j.
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) got += std::to_string(m.pairAgreeQual[i][j]) + " " + std::to_string(m.pairDisagreeQual[i][j]) + "\n";
  testutil::TempDir dir;
  testutil::write_file(dir.file("got.txt"), got);
  // The script builds the likelihoods of the four bases for a pair, normalises them and turns the
  // error of the first base into a phred value. Two agreeing reads of quality 30 give an error
  // near 3.34e-7, hence 65; two differing ones give about one half, hence 3. An error under 1e-25
  // becomes 255. Where the value lies halfway between two integers, a difference of 1 is accepted,
  // since rounding may go either way.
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
  // The x only fills the first argument, because the script reads its table from the second.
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
      // The modulus is left + 1, so a part may be 0 or take all that remains, and it never becomes
      // a division by zero. The last part takes the rest, which keeps the sum equal to n.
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
  // The results do not carry their n, so it is read back from the query text; the remaining
  // numbers of each line are skipped.
  std::istringstream q(queries);
  for (size_t i = 0; i < ours.size(); ++i) {
    int n;
    q >> n;
    q.ignore(1000, '\n');
    // 20! is about 2.43e18 and still fits a 64-bit integer, so results up to 20 must match
    // exactly. Above that, exponentiated log factorials allow only a relative tolerance.
    if (n <= 20)
      EXPECT_EQ(ours[i], want[i]) << i;
    else
      EXPECT_NEAR(ours[i], want[i], 1e-10 * want[i]) << i;
  }
  // The exponent comes first and the base second: ipow(3, 0.5) is 0.5 cubed.
  EXPECT_EQ(ipow(3, 0.5), 0.125);
  EXPECT_EQ(ipow(0, 7.0), 1.0);
  EXPECT_EQ(ipow(20, 2.0), std::pow(2.0, 20));
}

TEST(UmiBranchTree, IndelFamiliesAgainstNumpy) {
  PCRAsBranchTreeIndelErrorModel m;
  // Deletion rates by clade size 1..4 (the last doubles as the insertion
  // extension), then insertion rates (the last the deletion extension).
  const double mu[8] = {4e-4, 2e-4, 1e-4, 0.1, 3e-4, 1.5e-4, 5e-5, 0.1};
  // With maxLen 10 the model has 2 * (10 + 1) = 22 states, and the eight rates split into two
  // halves of four clade sizes.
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
      // A third of the offsets are drawn from -15 to 15, a sixth are 1 and half are 0. Draws
      // beyond 10 on either side exercise the clamping, and the many equal values form clades of
      // several reads.
      const int v = rng() % 3 == 0 ? d : (rng() % 4 == 0 ? 1 : 0);
      // The quality is 0 and the observation still counts. Only the offsets go to the oracle,
      // unlike the base model, where a quality below 2 drops the observation.
      obs.push_back(ObsOne{static_cast<int8_t>(v), 0});
      queries += std::to_string(v) + (i + 1 < n ? " " : "\n");
    }
    ours.push_back(familyLik(m, obs));
  }
  // Reads are grouped by offset, and each group multiplies every state by one clade factor. For
  // two reads sharing a three-base deletion that factor is mu[1] * mu[7]^2 = 2e-4 * 0.01 = 2e-6.
  // Groups of more than four reads use the rates of four. Without an indel the factor is (1 -
  // tot)^c for the full group limit c, where tot is 4e-4 / 0.9 + 3e-4 / 0.9, the rates summed over
  // all lengths.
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
  // The reference clade is a shortcut for c observations of offset 0, so both ways must give
  // identical rows; a count of 0 must leave the row as it was.
  m.applyReferenceClade(3, ref.data());
  m.applyObsOne({{0, 0}, {0, 0}, {0, 0}}, three.data());
  EXPECT_EQ(ref, three);
  std::vector<double> none(22, 1.0);
  m.applyReferenceClade(0, none.data());
  EXPECT_EQ(none, std::vector<double>(22, 1.0));
  // Pairs: only agreeing ones count once there are two or more.
  std::vector<double> lik(22, 1.0);
  // The middle pair, 2 against -1, is dropped whole, so neither of its offsets enters the family.
  m.applyObsPair({{1, 0, 1, 0}, {2, 0, -1, 0}, {0, 0, 0, 0}}, lik.data());
  EXPECT_EQ(lik, familyLik(m, {{1, 0}, {0, 0}}));
}

TEST(UmiBranchTree, DeletionsOnlyGiveNoInsertionProbability) {
  PCRAsBranchTreeIndelErrorModel m;
  const double mu[4] = {5e-4, 0.1, 0.0, 0.1};  // insertion rate 0
  m.setMu(5, mu, 4);
  EXPECT_EQ(m.getIndelProb(1, 1), 0.0);
  EXPECT_GT(m.getIndelProb(-1, 1), 0.0);
  // Row 0 holds the factors for a clade of one read, and its centre, index dim - 1, stands for no
  // indel. With maxLen 5 the centre is 11, so 12 is a one-base insertion and 10 a one-base
  // deletion.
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
  // Equal rates alone would not show that loading also rebuilds the lookup tables, so a family is
  // scored with both models.
  EXPECT_EQ(familyLik(back, fam), familyLik(m, fam));
  // Short records and a count of 0 fail.
  const std::string bytes = testutil::read_file(path);
  // The first record breaks off inside a rate, the second has a count of 0, and the third declares
  // 2147483647 rates with none following. Loading must report failure instead of relying on the
  // count.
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
  // The indel record opens with two 32-bit integers, maxLen and then the number of rates, ahead of
  // the rates themselves.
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
    // The record gets as many values as it declares, so a refusal comes from the header and not
    // from a short file.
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

namespace {

// Only InvalidArgument is turned into text; another exception leaves the function and fails the
// test. The fallback text equals no expected message, so a call that wrongly succeeds is noticed.
std::string failureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "no failure";
}

TEST(UmiBigDataHolders, FilesAndFactory) {
  testutil::TempDir dir;
  UMIModelParam p;
  // This cutoff becomes the maxLen of the indel models that the holder creates, as checked below.
  p.indel_err_cutoff = 6;
  UMIBaseErrorModelByBigData b(p);
  UMIIndelErrorModelByBigData g(p);
  EXPECT_TRUE(b.empty());
  const std::string bpath = dir.file("base"), ipath = dir.file("indel");
  // Saving a holder without a model returns false and must not leave an empty file behind, which
  // the directory listing confirms.
  EXPECT_FALSE(b.save(bpath.c_str()));
  EXPECT_FALSE(g.save(ipath.c_str()));
  EXPECT_TRUE(testutil::list_dir(dir.path()).empty());

  const double rates[3] = {2e-3, 5e-4, 1e-4};
  // createErrorModel returns a more general pointer type, so the cast names the model class that
  // this holder's setModel takes.
  b.setModel(static_cast<PCRAsBranchTreeBaseErrorModel*>(b.createErrorModel(rates, 3)));
  const double irates[4] = {4e-4, 0.1, 3e-4, 0.1};
  g.setModel(static_cast<PCRAsBranchTreeIndelErrorModel*>(g.createErrorModel(irates, 4)));
  EXPECT_EQ(g.model->maxLen, 6);
  EXPECT_EQ(b.mu, std::vector<double>(rates, rates + 3));
  ASSERT_TRUE(b.save(bpath.c_str()));
  ASSERT_TRUE(g.save(ipath.c_str()));
  // The layout as od reads it.
  EXPECT_EQ(testutil::run_output("od -A n -t d4 -N 4 " + bpath), "          27\n");
  EXPECT_EQ(testutil::read_file(bpath).substr(4, 27), std::string("UMIBaseErrorModelByBigData") + '\0');
  EXPECT_EQ(testutil::run_output("od -A n -t d4 -j 31 -N 4 " + bpath), "           3\n");
  // Both sides are printed by od, so the rates are compared through the same formatting and no
  // decimal text has to be pinned here.
  EXPECT_EQ(testutil::run_output("od -A n -t f8 -j 35 " + bpath),
            testutil::run_output("printf '%s' '' | python3 -c \"import struct,sys; sys.stdout.buffer.write(struct.pack('<3d', 2e-3, 5e-4, 1e-4))\" | od -A n -t f8"));
  EXPECT_EQ(testutil::run_output("od -A n -t d4 -N 4 " + ipath), "          28\n");
  EXPECT_EQ(testutil::run_output("od -A n -t d4 -j 32 -N 8 " + ipath), "           6           4\n");
  // The 32 bytes of length and name are followed by 8 bytes for maxLen and count, then four rates
  // of 8 bytes each.
  EXPECT_EQ(testutil::read_file(ipath).size(), 32u + 8u + 32u);

  // The factory makes the holder named in the file; likelihoods survive.
  std::unique_ptr<UMIErrorModel> lb(UMIErrorModel::loadModelFile(p, bpath.c_str()));
  auto* hb = dynamic_cast<UMIBaseErrorModelByBigData*>(lb.get());
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(hb->mu, b.mu);
  const std::vector<ObsOne> fam = {{0, 30}, {1, 25}, {0, 35}, {0, 12}, {2, 40}};
  // The arguments of getErrorModel make no difference here: these holders have a single model, and
  // the calls with other arguments return it as well.
  EXPECT_EQ(familyLik(*hb->getErrorModel(9, 2), fam), familyLik(*b.model, fam));
  std::unique_ptr<UMIErrorModel> li(UMIErrorModel::loadModelFile(p, ipath.c_str()));
  auto* hi = dynamic_cast<UMIIndelErrorModelByBigData*>(li.get());
  ASSERT_NE(hi, nullptr);
  EXPECT_EQ(hi->model->maxLen, 6);
  const std::vector<ObsOne> ifam = {{0, 0}, {-1, 0}, {0, 0}, {2, 0}};
  EXPECT_EQ(familyLik(*hi->getErrorModel(3, 0), ifam), familyLik(*g.model, ifam));
  // The repeat-aware model: the one model, no repeat models.
  std::unique_ptr<RepAwareErrorModel> rem(hb->getRepAwareModel(4, 1));
  EXPECT_EQ(rem->em, hb->model);
  EXPECT_TRUE(rem->rep_em.empty());
  EXPECT_EQ(rem->numStates, 4);
  // Training is not theirs; nor is fitting.
  hb->train(nullptr);
  EXPECT_EQ(hb->getErrorModel(2, 0), hb->model);
  double rate = 1e-4;
  EXPECT_EQ(hb->fitModel(hb->data, nullptr, &rate), nullptr);
}

TEST(UmiBigDataHolders, RefusedFilesKeepTheModel) {
  testutil::TempDir dir;
  UMIModelParam p;
  UMIBaseErrorModelByBigData b(p);
  UMIIndelErrorModelByBigData g(p);
  const double rates[1] = {1e-3};
  b.setModel(static_cast<PCRAsBranchTreeBaseErrorModel*>(b.createErrorModel(rates, 1)));
  const double irates[2] = {4e-4, 0.1};
  g.setModel(static_cast<PCRAsBranchTreeIndelErrorModel*>(g.createErrorModel(irates, 2)));
  EXPECT_EQ(b.model->muAt(5), 1e-3);  // one rate serves every clade size
  // These helpers copy the value's bytes in the machine's own order, so each case can be put
  // together field by field.
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto f64 = [](double v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  const std::string bname = std::string("UMIBaseErrorModelByBigData") + '\0';
  const std::string iname = std::string("UMIIndelErrorModelByBigData") + '\0';
  const std::string path = dir.file("m");
  const std::string failed = "Error: Failed to load model file " + path + "\n";
  struct Case {
    const char* what;
    bool indel;
    std::string bytes;
  };
  // Each case spoils one part of a record. The name of length 65 really has its 65 bytes, so it is
  // not refused for being short, and the counts of 1000 and 1 << 30 are followed by one rate only.
  for (const Case& c : std::vector<Case>{
           {"name length 0", false, i32(0)},
           {"name length -1", false, i32(-1)},
           {"name length 65", false, i32(65) + std::string(65, 'A')},
           {"no zero byte", false, i32(26) + bname.substr(0, 26) + i32(1) + f64(1e-3)},
           {"n = 0", false, i32(27) + bname + i32(0)},
           {"n beyond the file", false, i32(27) + bname + i32(1000) + f64(1e-3)},
           {"another holder's name", false, i32(28) + iname + i32(1) + f64(1e-3)},
           {"indel n = 1", true, i32(28) + iname + i32(6) + i32(1) + f64(1e-3)},
           {"maxLen -1", true, i32(28) + iname + i32(-1) + i32(2) + f64(1e-3) + f64(0.1)},
           {"maxLen 200", true, i32(28) + iname + i32(200) + i32(2) + f64(1e-3) + f64(0.1)},
           {"indel n beyond the file", true, i32(28) + iname + i32(6) + i32(1 << 30) + f64(1e-3)},
       }) {
    testutil::write_file(path, c.bytes);
    UMIErrorModel& h = c.indel ? static_cast<UMIErrorModel&>(g) : static_cast<UMIErrorModel&>(b);
    // The pointer is taken before the load, so the check below shows that a refused file does not
    // replace the model, even when its first fields were readable.
    const ErrorModel* before = h.getErrorModel(2, 0);
    EXPECT_EQ(failureText([&] { h.load(path.c_str()); }), failed) << c.what;
    EXPECT_EQ(h.getErrorModel(2, 0), before) << c.what;
  }
  EXPECT_EQ(b.mu, std::vector<double>{1e-3});
  // One rate loads and serves every clade size.
  testutil::write_file(path, i32(27) + bname + i32(1) + f64(2e-3));
  // The holder already has a model here, so this also shows that a good file replaces the old
  // rates.
  EXPECT_TRUE(b.load(path.c_str()));
  EXPECT_EQ(b.model->muAt(9), 2e-3);
}

TEST(UmiSubsample, TableAndShuffles) {
  const auto& table = subsampleTable();
  // Every row against libstdc++'s std::shuffle with the same generator.
  for (uint32_t n = 2; n <= 256; ++n) {
    // Each size starts from the identity order and a freshly seeded generator, so a row depends on
    // n alone and not on the rows before it.
    std::vector<uint32_t> a(n);
    for (uint32_t i = 0; i < n; ++i) a[i] = i;
    std::mt19937 g(41777);
    std::shuffle(a.begin(), a.end(), g);
    // Row n - 1 belongs to n elements. Sizes below eight fill the unused places with 0, so a
    // caller must not read those as picks.
    for (uint32_t k = 0; k < 8; ++k) ASSERT_EQ(table[n - 1][k], k < n ? a[k] : 0u) << n << " " << k;
  }
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(table[0][k], 0u);
  // Pinned rows.
  const uint32_t row1[2] = {table[1][0], table[1][1]};
  EXPECT_TRUE((row1[0] == 0 && row1[1] == 1) || (row1[0] == 1 && row1[1] == 0));
  // Nine is the smallest size where something is left out, 256 is the last one the table covers,
  // and 257 lies beyond it. The value ranges do not overlap, so an element taken from the wrong
  // vector would show.
  std::vector<uint32_t> v9(9), v256(256), v257(257);
  for (uint32_t i = 0; i < 257; ++i) {
    if (i < 9) v9[i] = 100 + i;
    if (i < 256) v256[i] = 1000 + i;
    v257[i] = 5000 + i;
  }
  std::vector<uint32_t> want;
  for (uint32_t k = 0; k < 8; ++k) want.push_back(100 + table[8][k]);
  EXPECT_EQ(subsampleEight(v9), want);
  want.clear();
  for (uint32_t k = 0; k < 8; ++k) want.push_back(1000 + table[255][k]);
  EXPECT_EQ(subsampleEight(v256), want);
  std::vector<uint32_t> copy = v257;
  // Beyond the table the same rule is applied directly: shuffle a copy with the fixed seed and
  // keep the first eight.
  std::mt19937 g(41777);
  std::shuffle(copy.begin(), copy.end(), g);
  copy.resize(8);
  EXPECT_EQ(subsampleEight(v257), copy);
  // An input of at most eight needs no choice and keeps its size. The 16-bit elements also show
  // that the function is not bound to one type.
  const std::vector<uint16_t> small = {7, 8, 9};
  EXPECT_EQ(subsampleEight(small).size(), 3u);
  // Equal input, equal output on any thread.
  std::vector<std::vector<uint32_t>> out(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { out[t] = subsampleEight(t % 2 ? v257 : v9); });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(out[t], out[t % 2]);
}

}  // namespace

namespace {

// Seventeen significant digits bring a double back unchanged, so the oracle fits the very rates
// the test used. The longest such text fits the 40 characters easily.
std::string exact(double v) {
  char b[40];
  snprintf(b, sizeof b, "%.17g", v);
  return b;
}

TEST(UmiCladeRates, EmptyStatisticsGiveTheFallbackRates) {
  UMIModelParam p;
  LocusAlleleCount counts;
  UMIBaseErrorModelByBigData b(p);
  UMIIndelErrorModelByBigData g(p);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(calc_mu_base(&b, &counts));
  EXPECT_TRUE(calc_mu_indel(&g, &counts));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "total nObs 0 nIndel 0 0.000000 nDel 0 0.000000 nIns 0 0.000000\n");
  // The rate is the same for one and two reads, then falls tenfold with each further read.
  const std::vector<double> want = {2e-4, 2e-4, 2e-5, 2e-6, 2e-7, 2e-8, 2e-9};
  ASSERT_EQ(b.mu.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(b.mu[i], want[i], 1e-15 * want[i]) << i;
  ASSERT_NE(b.model, nullptr);
  EXPECT_EQ(b.model->mu, b.mu);
  ASSERT_EQ(g.mu.size(), 7u);
  EXPECT_EQ(g.mu[0], 1e-4);
  EXPECT_NEAR(g.mu[2], 1e-5, 1e-20);
  ASSERT_NE(g.model, nullptr);
  // Seven clade sizes give 2 * (7 + 1) entries: each half has seven rates and one extension value.
  // With no indels counted both shares are 0, so only the extensions at 7 and 15 differ from 0.
  ASSERT_EQ(g.model->mu.size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(g.model->mu[i], i == 7 || i == 15 ? 0.1 : 0.0) << i;
}

// Sites summed in shares on the pool give what the serial sum gives: the
// same rates and the same printed totals, with share limits that fall inside
// intervals of uneven sizes.
TEST(UmiCladeRates, SitesSummedOnThePoolGiveTheSerialFit) {
  UMIModelParam p;
  const std::vector<double> u = {1e-3, 1e-4, 3e-5, 1e-5};
  LocusAlleleCount counts;
  std::mt19937 rng(7);
  size_t sites = 0;
  // Starts are 5000 apart and an interval has at most 3000 sites, so intervals never overlap. The
  // loop stops after the interval that brings the total to 60000 or more.
  for (uint32_t start = 100; sites < 60000; start += 5000) {
    const int32_t n = 1 + static_cast<int32_t>(rng() % 3000);
    auto& recs = counts.addInterval(0, start, static_cast<int32_t>(start) + n);
    for (AlleleCount& r : recs) {
      // Sites alternate between the base and the indel form of the statistics, so both fits have
      // work in every part of the genome that is split.
      fillSite(r, u, 20 + static_cast<int64_t>(rng() % 400), (sites & 1) != 0);
      r.base.counts[1] = static_cast<int32_t>(150 + rng() % 100);  // spread over the threshold classes
      r.indel.majorIndelClass = 2 - static_cast<int32_t>(rng() % 2);
      r.indel.obsCount = static_cast<int32_t>(rng() % 1000);
      r.indel.delCount = static_cast<int32_t>(rng() % 10);
      r.indel.insCount = static_cast<int32_t>(rng() % 10);
      ++sites;
    }
  }
  thread_coop pool;
  for (int i = 0; i < 3; ++i) pool.start([] {});
  UMIBaseErrorModelByBigData b1(p), b2(p);
  UMIIndelErrorModelByBigData g1(p), g2(p);
  // Each run has its own holders and its own captured text, so nothing from the serial fit can
  // reach the shared one.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(calc_mu_base(&b1, &counts));
  ASSERT_TRUE(calc_mu_indel(&g1, &counts));
  const std::string serial = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(calc_mu_base(&b2, &counts, &pool));
  ASSERT_TRUE(calc_mu_indel(&g2, &counts, &pool));
  const std::string shared = testing::internal::GetCapturedStderr();
  pool.join();
  EXPECT_EQ(serial, shared);
  // If both runs had counted nothing they would agree as well; this rules that out.
  EXPECT_EQ(serial.find("total nObs 0 "), std::string::npos) << serial;
  ASSERT_FALSE(b1.mu.empty());
  // The rates are compared exactly. A sum whose rounding depended on how the sites were shared out
  // would differ in the last digits and fail here.
  EXPECT_EQ(b1.mu, b2.mu);
  EXPECT_EQ(b1.model->mu, b2.model->mu);
  EXPECT_EQ(g1.mu, g2.mu);
  EXPECT_EQ(g1.model->mu, g2.model->mu);
}

TEST(UmiCladeRates, RatesOfOneSite) {
  UMIModelParam p;
  const std::vector<double> u = {1e-3, 1e-4, 3e-5, 1e-5};
  LocusAlleleCount counts;
  auto& recs = counts.addInterval(0, 100, 101);
  fillSite(recs[0], u, 300000, false);
  UMIBaseErrorModelByBigData b(p);
  EXPECT_TRUE(calc_mu_base(&b, &counts));
  ASSERT_GE(b.mu.size(), 5u);
  // u1 is raised by the PCR-cycle rule: r = u1/u2 = 10 gives u1 (1 + 1/11).
  EXPECT_NEAR(b.mu[0], 1e-3 * (1 + 1.0 / 11), 1e-12);
  EXPECT_NEAR(b.mu[1], 1e-4, 1e-12);
  EXPECT_NEAR(b.mu[2], 3e-5, 1e-13);
  EXPECT_NEAR(b.mu[3], 1e-5, 1e-13);
  EXPECT_LT(b.mu[4], b.mu[3]);

  LocusAlleleCount icounts;
  auto& irecs = icounts.addInterval(0, 100, 101);
  fillSite(irecs[0], u, 300000, true);
  // Of 10000 observations 400 have an indel, which is the printed 0.04, and the shares are 300 /
  // 400 = 0.75 and 100 / 400 = 0.25.
  irecs[0].indel.obsCount = 10000;
  irecs[0].indel.delCount = 300;
  irecs[0].indel.insCount = 100;
  UMIIndelErrorModelByBigData g(p);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(calc_mu_indel(&g, &icounts));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "total nObs 10000 nIndel 400 0.040000 nDel 300 0.750000 nIns 100 0.250000\n");
  ASSERT_GE(g.mu.size(), 4u);
  EXPECT_NEAR(g.mu[1], 1e-4, 1e-12);
  const size_t m = g.mu.size();
  ASSERT_EQ(g.model->mu.size(), 2 * (m + 1));
  // Dividing by 10/9, the sum of 1 + 0.1 + 0.01 and so on, spreads the rate over all indel
  // lengths. For clades of two the deletion entry is 0.75 * 1e-4 * 0.9 = 6.75e-5 and the insertion
  // entry 2.25e-5. Insertions start at index m + 1, because index m holds the insertion extension.
  EXPECT_NEAR(g.model->mu[1], 0.75 * g.mu[1] / (10.0 / 9), 1e-15);
  EXPECT_NEAR(g.model->mu[m + 2], 0.25 * g.mu[1] / (10.0 / 9), 1e-15);
  EXPECT_EQ(g.model->mu[m], 0.1);
  EXPECT_EQ(g.model->mu.back(), 0.1);
}

TEST(UmiCladeRates, DecayModel) {
  // The value 42 marks the output, so the first call can show that a refused table leaves it
  // untouched.
  std::vector<double> out = {42};
  {
    const double u[8] = {0, 1e-2, 0, 1e-4, 0, 0, 0, 0};  // u2 <= 0
    EXPECT_FALSE(create_mu_model(u, &out, 0));
    EXPECT_EQ(out, std::vector<double>{42});
  }
  {
    // Measured to n = 4; fit over n = 2 and 3 only.
    const double u[8] = {0, 1e-2, 1e-3, 1e-4, 0, 0, 0, 0};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(create_mu_model(u, &out, 1));
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find(", N = 2\n"), std::string::npos) << text;
    EXPECT_EQ(out[0], 1e-2);
    EXPECT_EQ(out[1], 1e-3);
    EXPECT_EQ(out[2], 1e-4);
    // The two fitted points fall tenfold per read, so size 4 continues at 1e-5, and size 11,
    // stored at index 10, gives 1e-3 / 10^9 = 1e-12.
    EXPECT_NEAR(out[3], 1e-5, 1e-17);
    EXPECT_NEAR(out[10], 1e-12, 1e-24);
    EXPECT_LE(out.size(), 63u);
    EXPECT_GE(out.back(), 1e-20);
  }
  // Random falling rates against scipy's linregress of ln(u) over n = 3..7.
  std::mt19937 rng(3);
  std::string queries;
  std::vector<std::vector<double>> ours;
  for (int t = 0; t < 20; ++t) {
    double u[8] = {0};
    u[1] = 1e-2 * (1 + (rng() % 100) / 100.0);
    // Each rate is 0.2 to 0.79 times the one before, so the rates fall strictly and stay positive,
    // as their logarithm needs.
    for (int n = 2; n <= 7; ++n) u[n] = u[n - 1] * (0.2 + (rng() % 60) / 100.0);
    // Tables that drop below 1e-5 at size 7 are passed over before anything is stored, which keeps
    // results and queries in step. The assertion after the loop makes sure some are left.
    if (u[7] < 1e-5) continue;
    std::vector<double> o;
    ASSERT_TRUE(create_mu_model(u, &o, 0));
    ours.push_back(o);
    // Each line alternates clade size and rate, which the script separates again by taking every
    // second number.
    for (int n = 3; n <= 7; ++n) queries += std::to_string(n) + " " + exact(u[n]) + (n < 7 ? " " : "\n");
  }
  ASSERT_FALSE(ours.empty());
  const std::vector<double> want = umitest::askNumpy(
      "import sys, math\n"
      "from scipy.stats import linregress\n"
      "for l in open(sys.argv[1]):\n"
      "    v = [float(x) for x in l.split()]\n"
      "    r = linregress(v[0::2], [math.log(x) for x in v[1::2]])\n"
      "    for i in (8, 9, 20):\n"
      "        print(repr(math.exp(r.intercept) * math.exp(r.slope * i)))\n",
      queries);
  ASSERT_EQ(want.size(), ours.size() * 3);
  for (size_t t = 0; t < ours.size(); ++t) {
    size_t k = 0;
    for (int i : {8, 9, 20}) {
      // The rate of size i is at index i - 1, so the list must be at least i long before it is
      // read; its length depends on how fast the rates fall.
      ASSERT_GT(ours[t].size(), static_cast<size_t>(i - 1));
      EXPECT_NEAR(ours[t][static_cast<size_t>(i - 1)], want[t * 3 + k], 1e-12 * want[t * 3 + k]) << t << " " << i;
      ++k;
    }
  }
}

}  // namespace

namespace {

TEST(UmiTrainingSites, DepthCountsAndIndelClasses) {
  LocusDepthCount s;
  s.mode = LocusDepthCount::kCountIndels;
  s.addInterval(0, 100, 200);
  // Ten matched bases cover 100 to 109, so the indels of all three reads are counted at 110. The
  // sequences leave out deleted bases and include inserted ones, hence 20 and 25 letters.
  umitest::Record del3("a", 0, 0, 100, "10M3D10M", std::string(20, 'A'));
  umitest::Record ins5("b", 0, 0, 100, "10M5I10M", std::string(25, 'C'));
  auto del1 = umitest::makeRead("c", 0, 0, 100, "10M1D10M", std::string(10, 'G') + "NNNNNNNNNN");
  // Flag 4 marks a read as unmapped. Had its A been counted, position 100 would show two of them.
  umitest::Record none("d", 4, -1, 100, "10M", std::string(10, 'A'));
  s.visitRecord(del3.b);
  s.visitRecord(ins5.b);
  s.visitRead(del1.get());
  s.visitRecord(none.b);
  const DepthCount* d110 = s.locate(0, 110);
  ASSERT_NE(d110, nullptr);
  EXPECT_EQ(d110->indels[0], 1);  // deletion of 3
  EXPECT_EQ(d110->indels[4], 1);  // insertion of 5
  EXPECT_EQ(d110->indels[1], 1);  // deletion of 1
  const DepthCount* d100 = s.locate(0, 100);
  EXPECT_EQ(d100->bases[0], 1);
  EXPECT_EQ(d100->bases[1], 1);
  EXPECT_EQ(d100->bases[2], 1);
  // Class 2 means no indel, and all three mapped reads pass position 100 that way.
  EXPECT_EQ(d100->indels[2], 3);
  // N is not a base; the unmapped read adds nothing.
  EXPECT_EQ(s.locate(0, 112)->bases[2], 0);
  // The read with the three-base deletion resumes at 113, so here it gives an A and the insertion
  // read a C; the third read has N.
  EXPECT_EQ(s.locate(0, 115)->bases[0] + s.locate(0, 115)->bases[1], 2);
}

TEST(UmiTrainingSites, SelectionAndDownSampling) {
  // The limit is 1000 sites. Exactly 1000 suitable ones are all taken; one more starts the random
  // down-sampling.
  for (int sites : {1000, 1001}) {
    LocusDepthCount s;
    auto& recs = s.addInterval(0, 0, sites + 2);
    for (auto& d : recs) d.bases[0] = 2000;
    recs[0].bases[1] = 2000;  // not clean: fraction 0.5
    recs[1].bases[0] = 10;    // too shallow
    std::vector<bool> selected;
    testing::internal::CaptureStderr();
    s.selectTrainingSites(selected, 1000, 1000, 0.01);
    const std::string text = testing::internal::GetCapturedStderr();
    ASSERT_EQ(selected.size(), static_cast<size_t>(sites + 2));
    EXPECT_FALSE(selected[0]);
    EXPECT_FALSE(selected[1]);
    if (sites == 1000) {
      EXPECT_EQ(std::count(selected.begin(), selected.end(), true), 1000);
      EXPECT_EQ(text, "1002 sites, 2 skipped\n");
      continue;
    }
    // The same draws as glibc's erand48 from its standard start.
    unsigned short x[3] = {0x330E, 0x9473, 0x0001};
    // One number is drawn per suitable site, in order of position. The first two sites are already
    // excluded and must not use up a draw, or all later decisions would shift.
    long kept = 0;
    for (int i = 2; i < sites + 2; ++i) {
      // Each site is kept independently with probability 1000 / 1001, so the final number is only
      // near the limit. The expected message is therefore built from the count found here.
      const bool keep = erand48(x) < 1000.0 / 1001;
      EXPECT_EQ(selected[static_cast<size_t>(i)], keep) << i;
      kept += keep;
    }
    EXPECT_EQ(text, "umi training total major sites 1001 down sampled to " + std::to_string(kept) + "\n" +
                        "1003 sites, " + std::to_string(1003 - kept) + " skipped\n");
  }
  // minDepth 0: a value without bases is a major site.
  LocusDepthCount z;
  z.addInterval(0, 0, 1)[0].nBases = 0;
  std::vector<bool> sel;
  testing::internal::CaptureStderr();
  z.selectTrainingSites(sel, 10, 0, 0.0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sel[0]);
}

TEST(UmiTrainingSites, FamilyStatistics) {
  LocusDepthCount depth;
  auto& drec = depth.addInterval(0, 100, 103);
  for (auto& d : drec) d.bases[0] = 100, d.indels[2] = 100;
  LocusAlleleCount counts;
  counts.addInterval(0, 100, 103);
  // The third site is not selected: it keeps refBase -1 and an empty histogram, yet it can still
  // collect counts.
  depth.addAlleleCountSites({true, true, false}, &counts);
  AlleleCount* r0 = counts.locate(0, 100);
  AlleleCount* r2 = counts.locate(0, 102);
  EXPECT_EQ(r0->base.refBase, 0);
  // Cell 0 takes families with other patterns. Then each size m from 2 to 8 has m + 1 cells for k
  // = 0 to m reads off the major base: 1 + 3 + 4 + 5 + 6 + 7 + 8 + 9 = 43. Size 2 starts at cell 1
  // and size 3 at cell 4.
  EXPECT_EQ(r0->base.hist.size(), 43u);
  EXPECT_EQ(r0->indel.majorIndelClass, 2);
  EXPECT_EQ(r2->base.refBase, -1);
  EXPECT_TRUE(r2->base.hist.empty());

  auto col = [](std::vector<std::pair<int, int>> v) {
    std::vector<ObsOne> o;
    for (auto [a, b] : v) o.push_back(ObsOne{static_cast<int8_t>(a), static_cast<uint8_t>(b)});
    return o;
  };
  const int32_t pos[3] = {100, 101, 102};
  // A, A, C over major A: cell k = 1 of the size-3 block (cells 4..7).
  collectSingleObservations(&counts, 0, 3, pos, {col({{0, 30}, {0, 30}, {1, 20}}), {}, col({{0, 30}, {0, 30}})}, true,
                            4);
  EXPECT_EQ(r0->base.hist[5].first, 1);
  // Quality sums are stored doubled: 2 * (30 + 30 + 20) = 160.
  EXPECT_EQ(r0->base.hist[5].second, 160);
  EXPECT_EQ(r0->base.counts[2], 1);
  EXPECT_EQ(r0->base.bases, 3);
  EXPECT_EQ(r0->base.quals, 160);
  // The unselected site counts but has no histogram.
  EXPECT_EQ(r2->base.counts[1], 1);
  // A, C, G: cell 0; C, C, C: cell k = 3.
  collectSingleObservations(&counts, 0, 1, pos, {col({{0, 30}, {1, 30}, {2, 30}})}, true, 4);
  EXPECT_EQ(r0->base.hist[0].first, 1);
  collectSingleObservations(&counts, 0, 1, pos, {col({{1, 30}, {1, 30}, {1, 30}})}, true, 4);
  EXPECT_EQ(r0->base.hist[7].first, 1);
  // A lone read: read count and quality only.
  const AlleleCount before = *r0;
  collectSingleObservations(&counts, 0, 1, pos, {col({{0, 25}})}, true, 4);
  EXPECT_EQ(r0->base.bases, before.base.bases + 1);
  EXPECT_EQ(r0->base.quals, before.base.quals + 50);
  EXPECT_EQ(r0->base.counts[0], before.base.counts[0]);
  // Pairs: differing bases do not count; agreeing ones add 2 (q1 + q2 + 4.77).
  collectPairObservations(&counts, 0, 1, pos, {{ObsPair{0, 30, 1, 30}, ObsPair{0, 30, 0, 20}}}, true, 4);
  EXPECT_EQ(r0->base.quals, before.base.quals + 50 + 110);  // 2 (30 + 20 + 4.77) = 109.54, rounded
  // Indels: classes, totals, and the size-2 block (cells 1..3).
  collectSingleObservations(&counts, 0, 1, pos, {col({{0, 0}, {-3, 0}})}, false, 22);
  EXPECT_EQ(r0->indel.obsCount, 2);
  EXPECT_EQ(r0->indel.delCount, 1);
  EXPECT_EQ(r0->indel.familyCount[1], 1);
  // One of two reads has a deletion, so the family falls in cell 1 + 1 of the size-2 block; the
  // length of the deletion does not matter for the cell.
  EXPECT_EQ(r0->indel.hist[2], 1);
  // Columns of more than eight observations count eight.
  std::vector<std::pair<int, int>> many(12, {0, 30});
  collectSingleObservations(&counts, 0, 1, pos, {col(many)}, true, 4);
  EXPECT_EQ(r0->base.counts[7], 1);
}

TEST(UmiTrainingSites, DuplexStrands) {
  DuplexCount d;
  auto strand = [](std::vector<int> values, int qual) {
    std::vector<bq_t> v;
    for (int x : values) v.push_back(bq_t{static_cast<int8_t>(x), static_cast<uint8_t>(qual)});
    return v;
  };
  d.accumBQ({strand({0, 0, 0}, 30)}, 1);  // disabled: nothing
  EXPECT_TRUE(d.vbqBase.empty());
  d.enabled = 1;
  // Two observations per strand: nothing compared.
  d.accumBQ({strand({0, 0}, 40)}, 1);
  d.accumBQ({strand({0, 0}, 40)}, 1);
  EXPECT_EQ(d.nCompared, 0);
  EXPECT_TRUE(d.vbqBase.empty());
  // The first column has A on one strand and G on the other, a disagreement. In the second, the
  // single G is outvoted, so both strands say C. Three strand columns have three observations and
  // one has four, which sizeHist counts from size 3 upwards.
  d.accumBQ({strand({0, 0, 0}, 30), strand({1, 1, 1, 2}, 30)}, 1);
  d.accumBQ({strand({2, 2, 2}, 30), strand({1, 1, 1}, 30)}, 1);
  EXPECT_EQ(d.nCompared, 2);
  EXPECT_EQ(d.nDisagree, 1);
  EXPECT_EQ(d.sizeHist[0], 3);
  EXPECT_EQ(d.sizeHist[1], 1);
  // With 0 as second argument the values are indel offsets. Both strands show a one-base
  // insertion, which counts as an agreement and also as an agreeing insertion of one, even at
  // quality 0.
  d.accumBQ({strand({1, 1, 1}, 0)}, 0);
  d.accumBQ({strand({1, 1, 1}, 0)}, 0);
  EXPECT_EQ(d.nIndelAgree, 1);
  EXPECT_EQ(d.nIns1Agree, 1);
  int score = 0;
  EXPECT_EQ(majorityBase(strand({3, 1, 1}, 20), score), 1);
  EXPECT_EQ(score, 20);
  EXPECT_EQ(majorityBase(strand({2, 1}, 20), score), 1);  // tie: the lower
  // An observation of quality 0 carries no vote, so no base is found and -1 is returned.
  EXPECT_EQ(majorityBase(strand({2}, 0), score), -1);
}

}  // namespace

namespace {

// Gives a holder the model of the rates and returns its repeat-aware model
// over len consensus positions.
template <class Holder>
std::unique_ptr<RepAwareErrorModel> install(Holder& h, const double* rates, int n, int len) {
  // The model has to be set before the repeat-aware model is requested, because that one refers to
  // the holder's model. The decltype makes the cast fit either holder.
  h.setModel(static_cast<decltype(h.model)>(h.createErrorModel(rates, n)));
  std::unique_ptr<RepAwareErrorModel> rem(h.getRepAwareModel(3, 0));
  rem->initContext(0, len, nullptr);
  return rem;
}

TEST(UmiTrainingSites, CollectorsFeedTheAlleleCounts) {
  UMIModelParam p;
  LocusDepthCount depth;
  for (auto& d : depth.addInterval(0, 100, 110)) d.bases[0] = 100, d.indels[2] = 100;
  LocusAlleleCount counts;
  counts.addInterval(0, 100, 110);
  depth.addAlleleCountSites(std::vector<bool>(10, true), &counts);

  umitest::Family f;
  // Read b differs at position 103 and read c lacks position 105, so the family gives a clean
  // column, a mismatch column and a column of two observations.
  f.add("a", 0, 100, "10M", "AAAAAAAAAA");
  f.add("b", 0, 100, "10M", "AAACAAAAAA");
  f.add("c", 0, 100, "5M1D4M", "AAAAAAAAA");
  auto d = f.datum(&p);
  ASSERT_EQ(d->length, 10);
  UMIBaseErrorModelByBigData b(p);
  const double rates[2] = {1e-3, 1e-4};
  auto rem = install(b, rates, 2, d->length);
  counts.duplex.enabled = 1;
  b.collectAlleleCounts(rem.get(), d.get(), &counts);
  const AlleleCount* r100 = counts.locate(0, 100);
  const AlleleCount* r103 = counts.locate(0, 103);
  EXPECT_EQ(r100->base.hist[4].first, 1);  // size 3, k = 0
  EXPECT_EQ(r100->base.hist[4].second, 180);
  EXPECT_EQ(r103->base.hist[5].first, 1);  // size 3, k = 1
  EXPECT_EQ(r103->base.counts[2], 1);
  // The deleted base of read c: two observations at 105.
  EXPECT_EQ(counts.locate(0, 105)->base.hist[1].first, 1);
  // The first strand waits for the second.
  EXPECT_EQ(counts.duplex.vbqBase.size(), 10u);
  // Feeding the same family again plays the second strand. It also doubles the base statistics,
  // which is why the checks of the single counts come before it.
  b.collectAlleleCounts(rem.get(), d.get(), &counts);
  EXPECT_TRUE(counts.duplex.vbqBase.empty());
  EXPECT_EQ(counts.duplex.nCompared, 8);  // columns with three observations on both strands
  EXPECT_EQ(counts.duplex.nDisagree, 0);

  // Indels: read c lacks one base at 105.
  UMIIndelErrorModelByBigData g(p);
  const double irates[4] = {4e-4, 0.1, 3e-4, 0.1};
  auto irem = install(g, irates, 4, d->length);
  // Duplex collection is switched off so that the indel pass adds nothing to the strand store left
  // empty above.
  counts.duplex.enabled = 0;
  g.collectAlleleCounts(irem.get(), d.get(), &counts);
  const AlleleCount* r105 = counts.locate(0, 105);
  EXPECT_EQ(r105->indel.obsCount, 3);
  EXPECT_EQ(r105->indel.delCount, 1);
  EXPECT_EQ(r105->indel.familyCount[2], 1);
  EXPECT_EQ(r105->indel.hist[5], 1);  // size 3, k = 1
  EXPECT_EQ(r100->indel.hist[4], 1);  // size 3, k = 0
}

}  // namespace

namespace {

TEST(UmiOptions, DefaultRatesGiveNegligibleErrors) {
  UMIParam p;
  p.init();
  EXPECT_EQ(p.pre_umi_error_rate, 255);
  EXPECT_EQ(p.post_umi_error_rate, 255);
  EXPECT_NEAR(p.pre_umi_error_prob, 3.1622776601683794e-26, 1e-40);
  EXPECT_NEAR(p.post_umi_error_prob, 3.1622776601683794e-26, 1e-40);
  // The error, 10^-25.5, is far below the spacing of doubles next to 1, about 1e-16, so the keep
  // probability is exactly 1.
  EXPECT_EQ(p.pre_umi_keep_prob, 1.0);
}

}  // namespace

namespace {

// Families of sizes 2 to 8 (`perSite` of each size) over `sites` training
// sites of major A (or no indel), fed column by column through the family
// collector. Each of the m - k + 1 runs of k neighbouring reads of a family
// carries a PCR error shared by exactly those reads with probability u[k-1]
// (substitution: C; indel: a one-base deletion with probability delShare,
// else a one-base insertion). Qualities 60, no sequencing errors.
void simulateCladeFamilies(LocusAlleleCount& counts, int sites, int perSite, const std::vector<double>& u,
                           bool substitution, double delShare, unsigned seed) {
  // Every site gets a clean depth of A without indels and is selected, because only selected sites
  // have the histograms that the fits read.
  LocusDepthCount depth;
  for (auto& d : depth.addInterval(0, 0, sites)) d.bases[0] = 100, d.indels[2] = 100;
  counts.addInterval(0, 0, sites);
  depth.addAlleleCountSites(std::vector<bool>(static_cast<size_t>(sites), true), &counts);
  std::vector<int32_t> pos(static_cast<size_t>(sites));
  for (int i = 0; i < sites; ++i) pos[static_cast<size_t>(i)] = i;
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u01(0, 1);
  std::vector<std::vector<ObsOne>> cols(static_cast<size_t>(sites));
  for (int m = 2; m <= 8; ++m) {
    // Events as (trial index, k), trials ordered by family, site and run.
    struct Event {
      int64_t family, site, run;
      int k;
    };
    std::vector<Event> events;
    for (int k = 1; k <= m && k <= static_cast<int>(u.size()); ++k) {
      const int64_t runs = m - k + 1, trials = static_cast<int64_t>(perSite) * sites * runs;
      std::geometric_distribution<int64_t> gap(u[static_cast<size_t>(k - 1)]);
      // Jumping from event to event with geometric gaps gives the same distribution as one draw
      // per trial, at far less cost. With 1000 sites, m = 4 and k = 2 there are 3 runs, so trial
      // 7004 decodes to family 2, site 334, run 2, which means reads 2 and 3.
      for (int64_t t = gap(g); t < trials; t += 1 + gap(g))
        events.push_back({t / (sites * runs), (t / runs) % sites, t % runs, k});
    }
    // Events were generated one k after another, so they must be ordered by family for the single
    // forward pass over them below.
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.family < b.family; });
    for (auto& c : cols) c.assign(static_cast<size_t>(m), ObsOne{0, 60});
    size_t e = 0;
    for (int64_t f = 0; f < perSite; ++f) {
      const size_t first = e;
      for (; e < events.size() && events[e].family == f; ++e) {
        const Event& ev = events[e];
        // The kind of indel is drawn once per event, so all reads of the run share it. Where two
        // events overlap, the one applied later overwrites the read.
        const int8_t wrong = substitution ? 1 : (u01(g) < delShare ? -1 : 1);
        for (int r = 0; r < ev.k; ++r) cols[static_cast<size_t>(ev.site)][static_cast<size_t>(ev.run + r)].a = wrong;
      }
      collectSingleObservations(&counts, 0, sites, pos.data(), cols, substitution, substitution ? 4 : 22);
      // Only the columns touched by this family are set back to 0. The others never changed, so
      // all columns are clean again for the next family without refilling them.
      for (size_t x = first; x < e; ++x)
        for (auto& o : cols[static_cast<size_t>(events[x].site)]) o.a = 0;
    }
  }
}

}  // namespace

TEST(UmiCladeRates, FitsSimulatedFamilies) {
  UMIModelParam p;
  const std::vector<double> u = {2e-3, 2e-4, 6e-5, 2e-5};
  {
    LocusAlleleCount counts;
    simulateCladeFamilies(counts, 1000, 250, u, true, 0, 31);
    UMIBaseErrorModelByBigData b(p);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(calc_mu_base(&b, &counts));
    testing::internal::GetCapturedStderr();
    ASSERT_GE(b.mu.size(), 3u);
    // u1 / u2 = 10 lies inside the PCR-cycle clamp; the fit raises u1 by
    // 1 + 1/11.
    EXPECT_NEAR(b.mu[0], u[0], 0.2 * u[0]);
    EXPECT_NEAR(b.mu[1], u[1], 0.2 * u[1]);
    EXPECT_NEAR(b.mu[2], u[2], 0.2 * u[2]);
  }
  {
    LocusAlleleCount counts;
    simulateCladeFamilies(counts, 1000, 250, u, false, 2.0 / 3, 37);
    UMIIndelErrorModelByBigData g(p);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(calc_mu_indel(&g, &counts));
    const std::string text = testing::internal::GetCapturedStderr();
    double delShare = 0, insShare = 0;
    const size_t at = text.find("nDel ");
    ASSERT_NE(at, std::string::npos) << text;
    // The counts are skipped with %*d and are not included in the return value, so 2 means that
    // both shares were read.
    ASSERT_EQ(sscanf(text.c_str() + at, "nDel %*d %lf nIns %*d %lf", &delShare, &insShare), 2) << text;
    EXPECT_NEAR(delShare, 2.0 / 3, 0.1 * 2.0 / 3);
    EXPECT_NEAR(insShare, 1.0 / 3, 0.1 * 1.0 / 3);
    ASSERT_GE(g.mu.size(), 3u);
    EXPECT_NEAR(g.mu[0], u[0], 0.2 * u[0]);
    EXPECT_NEAR(g.mu[1], u[1], 0.2 * u[1]);
    EXPECT_NEAR(g.mu[2], u[2], 0.2 * u[2]);
    // The model's first clade entries split the rate by the shares (printed
    // with six decimals).
    const size_t n = g.mu.size();
    // Multiplying by 10/9 undoes the division over indel lengths. Deletion rates start at index 0;
    // insertion rates start at n + 1, after the n deletion rates and one extension value.
    EXPECT_NEAR(g.model->mu[0] * (10.0 / 9), delShare * g.mu[0], 1e-5 * g.mu[0]);
    EXPECT_NEAR(g.model->mu[n + 1] * (10.0 / 9), insShare * g.mu[0], 1e-5 * g.mu[0]);
  }
}
