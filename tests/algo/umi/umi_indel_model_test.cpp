// The indel error model against closed forms evaluated by numpy, its edge
// states, the reuse of equal vectors and its file form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "algo/umi/UmiModel.h"
#include "support/test_util.h"
#include "tests/algo/umi/umi_records.h"

using namespace UMI_MODEL;

namespace {

// One line "L withPrior" per model; prints P, logP, trans, M1, M2 values.
const char* kOracle = R"(
import sys
import numpy as np
pr, pe, nr, ne = 1e-3, 0.2, 2e-3, 0.3
def pd(d, r1, e1, r2, e2):
    if d > 0: return r1 * e1 ** (d - 1)
    if d < 0: return r2 * e2 ** (-d - 1)
    return 1 - r1 / (1 - e1) - r2 / (1 - e2)
for line in open(sys.argv[1]):
    L, withPrior = map(int, line.split())
    dim = 2 * L + 2
    prior = np.array([0.5 + 0.1 * s for s in range(dim)]) if withPrior else np.ones(dim)
    P = np.array([pd(s - L, pr, pe, nr, ne) for s in range(dim)])
    T = np.array([[pd(j - i, pr, pe, nr, ne) for j in range(dim)] for i in range(dim)])
    M1 = T * prior[None, :]
    sr, se = 10 ** -4.5, 0.1
    Ps = lambda d: pd(d, sr, se, sr, se)
    out = list(P) + list(np.log10(P)) + list(T.ravel()) + list(M1.ravel())
    for a in range(dim):
        for b in range(dim):
            c = np.array([Ps(i - a) * Ps(i - b) for i in range(dim)])
            out += list(T @ c)   # [j] = sum_i Pd(i - j) c[i]
    for v in out: print(repr(float(v)))
)";

std::vector<double> askOracle(const std::string& queries) { return umitest::askNumpy(kOracle, queries); }
using umitest::expectClose;

// Each pair is a rate and an extension factor: kFirst for positive offsets, kSecond for negative
// ones, so offset 2 has probability 1e-3 * 0.2. The oracle script and the header helper in
// SaveAndLoad repeat these numbers as literals, so change them together.
const double kFirst[2] = {1e-3, 0.2}, kSecond[2] = {2e-3, 0.3};

// Must stay the same formula as the prior in the oracle script, or the M1 comparison fails.
std::vector<double> priorOf(int dim) {
  std::vector<double> p;
  for (int s = 0; s < dim; ++s) p.push_back(0.5 + 0.1 * s);
  return p;
}

TEST(UmiIndelModel, TablesMatchClosedForms) {
  const std::vector<std::pair<int, int>> models = {{0, 0}, {1, 0}, {1, 1}, {10, 0}, {10, 1}};
  std::string queries;
  for (auto [L, withPrior] : models) queries += std::to_string(L) + " " + std::to_string(withPrior) + "\n";
  const std::vector<double> want = askOracle(queries);
  // Walks the oracle's flat output. The loops below must consume values in the order the script
  // prints them: P, logP, trans, M1, M2, model after model.
  size_t at = 0;
  for (auto [L, withPrior] : models) {
    IndelErrorModel m;
    const std::vector<double> prior = priorOf(2 * L + 2);
    m.init(kFirst, kSecond, L, withPrior ? prior.data() : nullptr);
    const int dim = 2 * L + 2;
    ASSERT_EQ(m.dim, dim);
    const std::string tag = "L=" + std::to_string(L) + (withPrior ? " prior" : "");
    // Stops before any read past the end. For L=10, dim is 22 and one model takes 44 + 968 + 10648
    // = 11660 values.
    ASSERT_GE(want.size(), at + static_cast<size_t>(2 * dim + 2 * dim * dim + dim * dim * dim)) << tag;
    for (int s = 0; s < dim; ++s) expectClose(m.getIndelProbs()[s], want[at++], tag + " P");
    for (int s = 0; s < dim; ++s) expectClose(m.getIndelLogProbs()[s], want[at++], tag + " logP");
    for (int i = 0; i < dim * dim; ++i) expectClose(m.trans_matrix[i], want[at++], tag + " trans");
    // State i stands for the signed length i - L, which the lookups take as a sign and a
    // magnitude: with L=10, state 7 is (-1, 3). Length 0 is passed with sign 1 here.
    for (int i = 0; i < dim; ++i)
      for (int j = 0; j < dim; ++j) expectClose(m.lookupOne(i < L ? -1 : 1, std::abs(i - L))[j], want[at++], tag + " M1");
    // The oracle builds M2 from the plain transition matrix, so a prior must leave these tables
    // unchanged.
    for (int a = 0; a < dim; ++a)
      for (int b = 0; b < dim; ++b)
        for (int j = 0; j < dim; ++j)
          expectClose(m.lookupPair(a < L ? -1 : 1, std::abs(a - L), b < L ? -1 : 1, std::abs(b - L))[j], want[at++],
                      tag + " M2");
    if (!withPrior) {
      for (int i = 0; i < dim * dim; ++i) EXPECT_EQ(m.m1[i], m.trans_matrix[i]) << tag; }
    EXPECT_EQ(m.getIndelLogProb(0, 0), std::log10(m.offsetProb(0)));
  }
  // Catches an oracle that prints more than the loops consumed.
  EXPECT_EQ(at, want.size());
  IndelErrorModel m;
  m.init(kFirst, kSecond, 1, nullptr);
  // The closed form at offset 0 with rate 10^-4.5 and extension 0.1 on both sides: 1 - 2 * 10^-4.5
  // / 0.9.
  EXPECT_NEAR(m.sequencingProb(0), 0.9999297271631074, 1e-16);
}

TEST(UmiIndelModel, EdgeStatesObservationsAndEqualVectors) {
  IndelErrorModel m;
  // L=3 gives states 0 to 7 for the lengths -3 to 4.
  m.init(kFirst, kSecond, 3, nullptr);
  ASSERT_EQ(m.dim, 8);
  // Deletions longer than L use state 0, insertions longer than L+1 the last.
  EXPECT_EQ(m.lookupOne(-1, 9), m.lookupOne(-1, 3));
  // These compare addresses, not values: a lookup returns a pointer to a row of dim values inside
  // m1. Length 4 is state 3 + 4 = 7, hence the offset 7 * 8.
  EXPECT_EQ(m.lookupOne(-1, 3), m.m1);
  EXPECT_EQ(m.lookupOne(1, 20), m.lookupOne(1, 4));
  EXPECT_EQ(m.lookupOne(1, 4), m.m1 + 7 * 8);
  EXPECT_EQ(m.getIndelProb(1, 50), m.getIndelProbs()[7]);
  EXPECT_EQ(m.getIndelProb(0, 0), m.offsetProb(0));
  double p2[8];
  m.powIndelProbs(2, p2);
  for (int s = 0; s < 8; ++s) EXPECT_EQ(p2[s], std::pow(m.getIndelProbs()[s], 2));
  // Observations pick the states of their signed lengths.
  double v[8], w[8];
  for (int s = 0; s < 8; ++s) v[s] = w[s] = 1;
  // Only the first number of each entry affects the expected product; the 30 does not. Length 6 is
  // past the last state and uses state 7. Factors are multiplied into v in place, which is why it
  // starts at 1.
  m.applyObsOne({{-2, 0}, {0, 30}, {6, 0}}, v);
  m.applyObsPair({{1, 0, -1, 0}}, v);
  for (int s = 0; s < 8; ++s) {
    w[s] = m.lookupOne(-1, 2)[s] * m.lookupOne(0, 0)[s] * m.lookupOne(1, 6)[s] * m.lookupPair(1, 1, -1, 1)[s];
    EXPECT_DOUBLE_EQ(v[s], w[s]);
  }
  // Three equal vectors: one application, the result copied; then a
  // different one; trailing values untouched.
  std::vector<double> many;
  for (int k = 0; k < 3; ++k)
    for (int s = 0; s < 8; ++s) many.push_back(0.1 * (s + 1));
  // A unit vector at state 3 makes the result column 3 of the transition matrix.
  for (int s = 0; s < 8; ++s) many.push_back(s == 3 ? 1.0 : 0.0);
  many.push_back(42);
  // The size counts doubles, not vectors: 33 is four vectors of 8 and one leftover.
  m.applyModel(many.data(), static_cast<int>(many.size()));
  double one[8], in[8];
  for (int s = 0; s < 8; ++s) in[s] = 0.1 * (s + 1);
  m.applyModelOne(in, one);
  for (int k = 0; k < 3; ++k)
    for (int s = 0; s < 8; ++s) EXPECT_EQ(many[k * 8 + s], one[s]);
  for (int s = 0; s < 8; ++s) EXPECT_EQ(many[24 + s], m.trans_matrix[s * 8 + 3]);
  EXPECT_EQ(many[32], 42);
}

TEST(UmiIndelModel, SaveAndLoad) {
  testutil::TempDir dir;
  const std::string path = dir.file("indel.bin");
  const std::vector<double> prior = priorOf(6);
  IndelErrorModel a;
  a.init(kFirst, kSecond, 2, prior.data());
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  EXPECT_TRUE(a.save(f));
  fclose(f);
  // L, four doubles, the prior count and six prior values make 88 bytes. The tables are not
  // stored, so load has to rebuild them.
  EXPECT_EQ(testutil::read_file(path).size(), 4u + 32 + 4 + 6 * 8);
  IndelErrorModel b;
  f = fopen(path.c_str(), "rb");
  EXPECT_TRUE(b.load(f));
  fclose(f);
  ASSERT_EQ(b.dim, 6);
  // Compares 252 doubles starting at m1: 36 for the one-observation table and 216, the size of the
  // pair tables. This relies on them lying in one block.
  const size_t n = 7 * 6 * 6;
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(b.m1[i], a.m1[i]) << i;
  for (int s = 0; s < 6; ++s) EXPECT_EQ(b.prior[s], prior[s]);
  // Without a prior: n 0 and no values.
  IndelErrorModel c;
  c.init(kFirst, kSecond, 2, nullptr);
  f = fopen(path.c_str(), "wb");
  EXPECT_TRUE(c.save(f));
  fclose(f);
  const std::string bytes = testutil::read_file(path);
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(bytes.substr(36), std::string(4, '\0'));
  // Refused: L outside 0..1000, a prior count other than 0 and 2L+2, a
  // short file.
  auto loadBytes = [&](const std::string& data) {
    testutil::write_file(path, data);
    IndelErrorModel m;
    FILE* g = fopen(path.c_str(), "rb");
    const bool ok = m.load(g);
    fclose(g);
    return ok;
  };
  // Builds the 40-byte header in host byte order, with the fields in the order save writes them.
  auto header = [](int32_t L, int32_t count) {
    std::string h(reinterpret_cast<const char*>(&L), 4);
    for (double x : {1e-3, 0.2, 2e-3, 0.3}) h.append(reinterpret_cast<const char*>(&x), 8);
    h.append(reinterpret_cast<const char*>(&count), 4);
    return h;
  };
  EXPECT_TRUE(loadBytes(header(1, 0)));
  EXPECT_TRUE(loadBytes(header(1, 4) + std::string(32, '\0')));
  EXPECT_FALSE(loadBytes(header(1001, 0)));
  EXPECT_FALSE(loadBytes(header(-1, 0)));
  // The 24 bytes are exactly three doubles, so only the count can cause the refusal.
  EXPECT_FALSE(loadBytes(header(1, 3) + std::string(24, '\0')));
  EXPECT_FALSE(loadBytes(header(1, -4)));
  // One byte short of the four doubles announced.
  EXPECT_FALSE(loadBytes(header(1, 4) + std::string(31, '\0')));
  // Ends after L and two of the four doubles.
  EXPECT_FALSE(loadBytes(header(1, 0).substr(0, 20)));
}

}  // namespace
