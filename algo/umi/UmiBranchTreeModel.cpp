#include "algo/umi/UmiBranchTreeModel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <cstdlib>
#include <memory>
#include <random>

#include "algo/umi/UmiLocusStat.h"
#include "algo/vqsr/java_random.h"
#include "algo/umi/UmiUtil.h"
#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/coop.h"
#include "base/profiler.h"
#include "readdata/read.h"

namespace UMI_MODEL {

namespace {

bool writeRaw(FILE* f, const void* p, size_t n) { return fwrite(p, 1, n, f) == n; }
bool readRaw(FILE* f, void* p, size_t n) { return fread(p, 1, n, f) == n; }

// Reads n doubles one by one, so a count larger than the file fails on the
// short read instead of sizing anything from it.
bool readDoubles(FILE* f, int32_t n, std::vector<double>& out) {
  out.clear();
  for (int32_t i = 0; i < n; ++i) {
    double v;
    if (!readRaw(f, &v, 8)) return false;
    out.push_back(v);
  }
  return true;
}

// A hypothesis of the mixed-family likelihood: a composition and its weight.
struct Hypothesis {
  int32_t counts[4];
  double weight;
};

// Per-thread scratch of the family likelihoods.
struct BranchTreeScratch {
  std::vector<ObsOne> merged;
};
thread_local BranchTreeScratch t_branch;

// The factors of the thread's last unanimous family: the tables' stamp,
// the observations' qualities and the two factors (the family's base, any
// other base). A family of the same qualities, unanimous on any base, under
// the same tables has the same two factors.
struct UnanimousMemo {
  static constexpr size_t kMax = 124;  // larger families are not remembered
  uint64_t stamp;                      // 0: nothing remembered
  size_t n;                            // observations of the remembered family
  double kept, rest;
  uint8_t quals[kMax];                 // their qualities
};
// Trivial, so a thread reaches it without an initialisation check.
static_assert(std::is_trivially_default_constructible_v<UnanimousMemo> &&
              std::is_trivially_destructible_v<UnanimousMemo>);
thread_local UnanimousMemo t_unanimous;

// The factors of a unanimous family: lik[base] *= kept, the other entries
// *= rest. Each factor is chosen where it is used, without a branch on the
// base (it varies from family to family) and without a factor array whose
// one entry is stored apart and then read back with its neighbours (a
// wider load over a narrower store waits for the store to complete).
inline void multiplyUnanimous(double* lik, int base, double kept, double rest) {
  for (int b = 0; b < 4; ++b) lik[b] *= b == base ? kept : rest;
}
std::atomic<uint64_t> g_tableStamps{0};

// Runs score on the singles followed by the pairs that merge turns into one
// observation, gathered in the thread's scratch list.
template <class Merge, class Score>
void scoreMerged(const std::vector<ObsOne>* one, const std::vector<ObsPair>* pair, Merge merge, Score score) {
  std::vector<ObsOne> merged;
  merged.swap(t_branch.merged);  // a nested call finds an empty list
  merged.clear();
  if (one) merged.insert(merged.end(), one->begin(), one->end());
  if (pair)
    for (const ObsPair& p : *pair) {
      ObsOne o;
      if (merge(p, o)) merged.push_back(o);
    }
  score(merged);
  merged.swap(t_branch.merged);
}

uint8_t phredOf(const double* v) {
  const double e = 1 - v[0] / (v[0] + v[1] + v[2] + v[3]);
  if (e < 1e-25) return 255;
  return static_cast<uint8_t>(std::nearbyint(-10 * std::log10(e)));  // ties to even
}

}  // namespace

namespace {
// C(n, k) for n <= 20, exact in a double.
struct BinomialTable {
  double v[21][21] = {};
  BinomialTable() {
    for (int n = 0; n <= 20; ++n) {
      v[n][0] = 1;
      for (int k = 1; k <= n; ++k) v[n][k] = v[n - 1][k - 1] + (k < n ? v[n - 1][k] : 0);
    }
  }
};
const BinomialTable kBinomial;
}  // namespace

double multinomial(int n, int a, int b, int c, int d) {
  if (n <= 20 && a >= 0 && b >= 0 && c >= 0 && d >= 0 && a + b + c + d == n) {
    // The exact integer as a product of binomials (every factor and partial
    // product an integer below 2^53), without integer divisions.
    return kBinomial.v[n][a] * kBinomial.v[n - a][b] * kBinomial.v[n - a - b][c];
  }
  if (n <= 20) {
    uint64_t r = static_cast<uint64_t>(umi_factorial[n]);
    for (int k : {a, b, c, d}) r /= static_cast<uint64_t>(umi_factorial[k]);
    return static_cast<double>(r);
  }
  double l = MathUtil::log10_factorial(n);
  for (int k : {a, b, c, d})
    if (k > 0) l -= MathUtil::log10_factorial(k);
  return std::pow(10.0, l);
}

double ipow(int n, double b) {
  if (n < 0 || n > 16) return std::pow(b, n);
  double r = 1;
  for (int i = 0; i < n; ++i) r *= b;
  return r;
}

// ---------------------------------------------------------------- substitutions

PCRAsBranchTreeBaseErrorModel::~PCRAsBranchTreeBaseErrorModel() { freeLookups(); }

void PCRAsBranchTreeBaseErrorModel::freeLookups() {
  delete noPcrLookup;
  noPcrLookup = nullptr;
  delete pcrLookup;
  pcrLookup = nullptr;
}

uint64_t PCRAsBranchTreeBaseErrorModel::nextTableStamp() { return g_tableStamps.fetch_add(1) + 1; }

double PCRAsBranchTreeBaseErrorModel::muAt(int c) const {
  if (c <= 0 || mu.empty()) return 0;
  return mu[static_cast<size_t>(std::min<size_t>(static_cast<size_t>(c), mu.size()) - 1)];
}

void PCRAsBranchTreeBaseErrorModel::init(int mode, bool withPairs, double rate) {
  freeLookups();
  pcrRate = rate;
  pcrLookup = new SimpleBaseErrorModelWithLookupTable();
  pcrLookup->init(mode, withPairs, rate);
  // The rate-0 model serves the merged pair qualities, which setMu takes
  // from its pair rows one by one: it keeps no pair table.
  noPcrLookup = new SimpleBaseErrorModelWithLookupTable();
  noPcrLookup->init(mode, false, 0);
}

void PCRAsBranchTreeBaseErrorModel::setMu(int mode, const double* values, int n) {
  mu.assign(values, values + n);
  logMu.resize(mu.size());
  for (size_t i = 0; i < mu.size(); ++i) logMu[i] = std::log10(mu[i] / 3);
  phredToProb.assign(100, 0);
  for (int q = 0; q < 100; ++q) phredToProb[static_cast<size_t>(q)] = std::pow(10.0, -q / 10.0);
  keepPow.resize(257);
  for (int k = 0; k < 257; ++k) keepPow[static_cast<size_t>(k)] = ipow(k, 1 - muAt(1));
  for (int b = 0; b < 256; ++b) {
    // Qualities below 2 are left out: entries that change nothing.
    const double e = phredToProb[static_cast<size_t>(std::min(b, 99))];
    qualTerms[b] = QualTerms{b < 2 ? 1 : 1 - e, b < 2 ? 0 : e / 3, b < 2 ? 1 : e / 3};
  }
  muThird.resize(257);
  for (int k = 0; k < 257; ++k) muThird[static_cast<size_t>(k)] = muAt(k) / 3;
  for (int k = 0; k < kFamilyTableSize; ++k)
    familyTerms[k] = FamilyTerms{keep(k), muAt(k) / 3, (1 - muAt(1)) * (2 * muAt(k - 1) / 3)};
  // keep(m) * (K + m - 1)! / m!: the weight of a clade of m reads beside
  // K - 1 other values. Sizes stay inside the log-factorial table.
  for (int K = 1; K <= 4; ++K)
    for (int m = 0; m < kCladeTableSize; ++m) {
      keptCladeTable[K - 1][m] = keptCladeSlow(K, m);
    }
  init(mode, true, mu.empty() ? 0 : mu[0]);
  tableStamp = nextTableStamp();
  // The pair rows of the rate-0 model.
  const SimpleBaseErrorModelWithLookupTable::PairTerms terms = SimpleBaseErrorModelWithLookupTable::pairTerms(0);
  double row[4];
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) {
      SimpleBaseErrorModelWithLookupTable::pairRow(terms, 0, i, 0, j, row);
      pairAgreeQual[i][j] = phredOf(row);
      SimpleBaseErrorModelWithLookupTable::pairRow(terms, 0, std::max(i, j), 1, std::min(i, j), row);
      pairDisagreeQual[i][j] = phredOf(row);
    }
}

ObsOne PCRAsBranchTreeBaseErrorModel::mergePair(const ObsPair& p) const {
  if (p.a1 == p.a2) return ObsOne{p.a1, pairAgreeQual[p.b1][p.b2]};
  return ObsOne{p.b1 < p.b2 ? p.a2 : p.a1, pairDisagreeQual[p.b1][p.b2]};
}

double PCRAsBranchTreeBaseErrorModel::keep(int n) const {
  return n >= 0 && static_cast<size_t>(n) < keepPow.size() ? keepPow[static_cast<size_t>(n)] : ipow(n, 1 - muAt(1));
}

double PCRAsBranchTreeBaseErrorModel::keptCladeSlow(int K, int m) const {
  int flags[4] = {m, 1, 1, 1};
  for (int b = K; b < 4; ++b) flags[b] = 0;
  return keep(m) * multinomial(K + m - 1, flags[0], flags[1], flags[2], flags[3]);
}

bool PCRAsBranchTreeBaseErrorModel::unanimousFactors(const ObsOne* obs, size_t N, size_t i0, double& keptOut,
                                                     double& restOut) const {
  // Unanimous family: prod (1-e), prod e/3 and sum_i e_i/3 prod_{j != i}
  // (1-e_j) over the observations, in four interleaved parts joined at
  // the end (short dependency chains instead of one long one).
  const int first = obs[i0].a;
  double P[4] = {1, 1, 1, 1}, E[4] = {1, 1, 1, 1}, S[4] = {0, 0, 0, 0};
  int n = 0;
  auto step = [&](int k, const ObsOne& x) {
    const QualTerms& q = qualTerms[x.b];
    S[k] = S[k] * q.keep + P[k] * q.sum;
    P[k] *= q.keep;
    E[k] *= q.prod;
  };
  auto other = [first](const ObsOne& x) { return x.b >= 2 && x.a != first; };
  // Groups of four; past the end, entries of quality 0 (no effect), read
  // without a branch so the last group costs no misprediction.
  auto at = [&](size_t j) {
    const bool inside = j < N;
    ObsOne x = obs[inside ? j : N - 1];
    x.b = static_cast<uint8_t>(x.b & -static_cast<int>(inside));
    return x;
  };
  for (size_t i = i0; i < N; i += 4) {
    const ObsOne x0 = obs[i], x1 = at(i + 1), x2 = at(i + 2), x3 = at(i + 3);
    if (other(x0) || other(x1) || other(x2) || other(x3)) return false;
    n += (x0.b >= 2) + (x1.b >= 2) + (x2.b >= 2) + (x3.b >= 2);
    step(0, x0);
    step(1, x1);
    step(2, x2);
    step(3, x3);
  }
  const double P01 = P[0] * P[1], P23 = P[2] * P[3];
  const double S01 = S[0] * P[1] + P[0] * S[1], S23 = S[2] * P[3] + P[2] * S[3];
  const double Pn = P01 * P23, En = (E[0] * E[1]) * (E[2] * E[3]), Sn = S01 * P23 + P01 * S23;
  double kept, third, shared;
  if (n < kFamilyTableSize) {
    const FamilyTerms& f = familyTerms[n];
    kept = f.kept, third = f.third, shared = f.shared;
  } else {
    kept = keep(n), third = muAt(n) / 3, shared = (1 - muAt(1)) * (2 * muAt(n - 1) / 3);
  }
  keptOut = kept * Pn;
  restOut = kept * En + third * Pn + shared * Sn;
  return true;
}

void PCRAsBranchTreeBaseErrorModel::applyObsOne(const std::vector<ObsOne>& obs, double* lik) const {
  if (obs.size() < 2) {
    for (const ObsOne& o : obs)
      if (const double* row = lookupOne(o.a, o.b))
        for (int k = 0; k < 4; ++k) lik[k] *= row[k];
    return;
  }
  const size_t N = obs.size();
  // Observations of quality below 2 are left out; their table entries
  // (1, 0, 1) leave every product and sum as it was.
  size_t i0 = 0;
  while (i0 < N && obs[i0].b < 2) ++i0;
  // A family with no usable observation tells nothing.
  if (i0 == N) return;
  UnanimousMemo& memo = t_unanimous;
  if (memo.stamp == tableStamp && memo.n == N) {
    const int first = obs[i0].a;
    size_t i = 0;
    for (; i < N; ++i)
      if (obs[i].b != memo.quals[i] || (obs[i].b >= 2 && obs[i].a != first)) break;
    if (i == N) {
      multiplyUnanimous(lik, first & 3, memo.kept, memo.rest);
      return;
    }
  }
  // A family is remembered only when it follows one of its own size (the
  // columns of one family in turn); other families cost the memo two
  // stores, not a copy of their qualities.
  const bool remember = memo.n == N && N <= UnanimousMemo::kMax;
  memo.n = N;
  memo.stamp = 0;
  double kept, rest;
  if (unanimousFactors(obs.data(), N, i0, kept, rest)) {
    multiplyUnanimous(lik, obs[i0].a & 3, kept, rest);
    if (remember) {
      for (size_t k = 0; k < N; ++k) memo.quals[k] = obs[k].b;
      memo.stamp = tableStamp;
      memo.kept = kept;
      memo.rest = rest;
    }
    return;
  }
  applyMixedFamily(obs, lik);
}

void PCRAsBranchTreeBaseErrorModel::applyObsOneColumns(const ObsOne* obs, size_t stride, const uint32_t* counts,
                                                       int n, double* lik, size_t likStride,
                                                       std::vector<ObsOne>& list) const {
  // The last unanimous column: its observations, their count, its first
  // usable one and its two factors. A unanimous column of the same
  // qualities has the same factors (they follow from the qualities alone).
  const ObsOne* last = nullptr;
  size_t lastN = 0, lastI0 = 0;
  double lastKept = 0, lastRest = 0;
  for (int c = 0; c < n; ++c) {
    const size_t N = counts[c];
    if (N == 0) continue;
    const ObsOne* o = obs + static_cast<size_t>(c) * stride;
    double* v = lik + static_cast<size_t>(c) * likStride;
    if (N < 2) {
      if (const double* row = lookupOne(o[0].a, o[0].b))
        for (int k = 0; k < 4; ++k) v[k] *= row[k];
      continue;
    }
    if (N == lastN) {
      // Same qualities as the last unanimous column (so the same first
      // usable observation) and every usable base that one's.
      const int first = o[lastI0].a;
      size_t i = 0;
      for (; i < N; ++i)
        if (o[i].b != last[i].b || (o[i].b >= 2 && o[i].a != first)) break;
      if (i == N) {
        multiplyUnanimous(v, first & 3, lastKept, lastRest);
        continue;
      }
    }
    size_t i0 = 0;
    while (i0 < N && o[i0].b < 2) ++i0;
    if (i0 == N) continue;
    double kept, rest;
    if (unanimousFactors(o, N, i0, kept, rest)) {
      multiplyUnanimous(v, o[i0].a & 3, kept, rest);
      last = o;
      lastN = N;
      lastI0 = i0;
      lastKept = kept;
      lastRest = rest;
      continue;
    }
    list.assign(o, o + N);
    applyMixedFamily(list, v);
  }
}

// Mixed family (kept apart so that the unanimous path stays small):
// usable observations per base first.
__attribute__((noinline)) void PCRAsBranchTreeBaseErrorModel::applyMixedFamily(const std::vector<ObsOne>& obs,
                                                                                double* lik) const {
  const size_t N = obs.size();
  const auto muThirdAt = [this](int c) {
    return static_cast<size_t>(c) < muThird.size() ? muThird[static_cast<size_t>(c)] : muAt(c) / 3;
  };
  int c[4] = {0, 0, 0, 0};
  if (N <= 65535) {
    uint64_t lanes = 0;  // 16 bits per base
    for (const ObsOne& o : obs)
      if (o.b >= 2) lanes += uint64_t{1} << (16 * (o.a & 3));
    for (int k = 0; k < 4; ++k) c[k] = static_cast<int>((lanes >> (16 * k)) & 0xffff);
  } else {
    for (const ObsOne& o : obs)
      if (o.b >= 2) ++c[o.a & 3];
  }
  const int n = c[0] + c[1] + c[2] + c[3];
  // Per base in observation order: the quality sum, prod (1-e), prod e/3
  // and sum e/3, the most frequent base in registers (the others are rare).
  int R = 0;
  for (int k = 1; k < 4; ++k)
    if (c[k] > c[R]) R = k;
  int64_t qualSum[4] = {0, 0, 0, 0};
  double right[4] = {1, 1, 1, 1}, wrongThird[4] = {1, 1, 1, 1}, sumThird[4] = {0, 0, 0, 0};
  double P = 1, E = 1, T = 0;
  int64_t QR = 0;
  for (const ObsOne& o : obs) {
    if (o.b < 2) continue;
    const double r = qualTerms[o.b].keep, t = qualTerms[o.b].sum;
    const int a = o.a & 3;
    if (a == R) {
      P *= r;
      E *= t;
      T += t;
      QR += o.b;
    } else {
      qualSum[a] += o.b;
      right[a] *= r;
      wrongThird[a] *= t;
      sumThird[a] += t;
    }
  }
  right[R] = P;
  wrongThird[R] = E;
  sumThird[R] = T;
  qualSum[R] = QR;
  // The major base: largest quality sum, ties to the higher code.
  int major = 0;
  for (int b = 1; b < 4; ++b)
    if (qualSum[b] >= qualSum[major]) major = b;
  // At most 1 + 4 + 3 hypotheses: the observed composition, all reads of
  // one present base, one read moved from a minor base to the major one.
  Hypothesis hyps[8];
  int nh = 0;
  auto push = [&](const int32_t* counts, double w) {
    Hypothesis& h = hyps[nh++];
    memcpy(h.counts, counts, sizeof h.counts);
    h.weight = w;
  };
  const int32_t observed[4] = {c[0], c[1], c[2], c[3]};
  push(observed, right[0] * right[1] * right[2] * right[3]);
  const double ways = multinomial(n, c[0], c[1], c[2], c[3]);
  for (int j = 0; j < 4; ++j) {
    if (c[j] == 0) continue;
    int32_t all[4] = {0, 0, 0, 0};
    all[j] = n;
    double w = ways;
    for (int b = 0; b < 4; ++b) w *= b == j ? right[b] : wrongThird[b];
    push(all, w);
  }
  for (int j = 0; j < 4; ++j) {
    if (c[j] == 0 || j == major) continue;
    int32_t moved[4] = {c[0], c[1], c[2], c[3]};
    --moved[j];
    ++moved[major];
    double w = moved[major] * sumThird[j];
    for (int b = 0; b < 4; ++b)
      if (b != j) w *= right[b];
    push(moved, w);
  }
  // Per hypothesis and true base t: the product over the values present of
  // the clade weight of t's value and mu(count) / 3 of every other one, in
  // base order. Absent values take the factor 1 (exact), so the loops have
  // no data-dependent branches.
  double acc[4] = {0, 0, 0, 0};
  for (int i = 0; i < nh; ++i) {
    const Hypothesis& h = hyps[i];
    const int K = (h.counts[0] > 0) + (h.counts[1] > 0) + (h.counts[2] > 0) + (h.counts[3] > 0);
    double third[4], clade[4];
    for (int k = 0; k < 4; ++k) {
      const int m = h.counts[k];
      third[k] = m > 0 ? muThirdAt(m) : 1.0;
      clade[k] = m <= 0 ? 1.0 : m < kCladeTableSize ? keptCladeTable[K - 1][m] : keptCladeSlow(K, m);
    }
    for (int t = 0; t < 4; ++t) {
      double L = 1;
      for (int k = 0; k < 4; ++k) L *= k == t ? clade[t] : third[k];
      acc[t] += h.weight * L;
    }
  }
  const double total = acc[0] + acc[1] + acc[2] + acc[3];
  for (int t = 0; t < 4; ++t) lik[t] *= acc[t] / total;
}

void PCRAsBranchTreeBaseErrorModel::applyObsPair(const std::vector<ObsPair>& obs, double* lik) const {
  if (obs.size() < 2) {
    for (const ObsPair& o : obs)
      if (const double* row = lookupPair(o.a1, o.b1, o.a2, o.b2))
        for (int k = 0; k < 4; ++k) lik[k] *= row[k];
    return;
  }
  scoreMerged(nullptr, &obs, [this](const ObsPair& p, ObsOne& o) { return o = mergePair(p), true; },
              [&](const std::vector<ObsOne>& m) { applyObsOne(m, lik); });
}

void PCRAsBranchTreeBaseErrorModel::applyObs(const std::vector<ObsOne>* one, const std::vector<ObsPair>* pair,
                                             double* lik) const {
  if (!one && !pair) return;
  // Singles alone: the merged list would be a copy of them.
  if (!pair || pair->empty()) {
    if (one) applyObsOne(*one, lik);
    return;
  }
  scoreMerged(one, pair, [this](const ObsPair& p, ObsOne& o) { return o = mergePair(p), true; },
              [&](const std::vector<ObsOne>& m) { applyObsOne(m, lik); });
}

bool PCRAsBranchTreeBaseErrorModel::save(FILE* f) const {
  const int32_t n = static_cast<int32_t>(mu.size());
  bool ok = writeRaw(f, &n, 4);
  for (double v : mu) ok = ok && writeRaw(f, &v, 8);
  return ok;
}

bool PCRAsBranchTreeBaseErrorModel::load(FILE* f) {
  int32_t n = 0;
  std::vector<double> values;
  if (!readRaw(f, &n, 4) || n < 1 || !readDoubles(f, n, values)) return false;
  // Two lookup models, one with its pair rows.
  const int64_t tables = 2 * static_cast<int64_t>(SimpleBaseErrorModelWithLookupTable::kSingleDoubles) +
                         static_cast<int64_t>(SimpleBaseErrorModelWithLookupTable::kPairDoubles);
  if (!LoadBudget::charge(tables + n, 0)) return false;
  setMu(0, values.data(), n);
  return true;
}

// ---------------------------------------------------------------- indels

namespace {
// A pair of equal differences counts as one observation; others not at all.
bool agreeing(const ObsPair& p, ObsOne& o) {
  o = ObsOne{p.a1, 0};
  return p.a1 == p.a2;
}
}  // namespace

void PCRAsBranchTreeIndelErrorModel::setMu(int L, const double* values, int n) {
  mu.assign(values, values + n);
  const int h = n / 2;
  // The insertion half gives the positive offsets, the deletion half the
  // negative ones.
  const double first[2] = {mu[static_cast<size_t>(h)], mu[static_cast<size_t>(h - 1)]};
  const double second[2] = {mu[0], mu[static_cast<size_t>(n - 1)]};
  init(first, second, L, nullptr);
  negTotal = mu[0] / (1 - mu[static_cast<size_t>(n - 1)]);
  posTotal = mu[static_cast<size_t>(h)] / (1 - mu[static_cast<size_t>(h - 1)]);
  indelTotal = negTotal + posTotal;
  negRates = mu.data();
  posRates = mu.data() + h;
  cladeCount = h;
  const int width = 2 * dim - 1;
  cladeProbs.assign(static_cast<size_t>(h), std::vector<double>(static_cast<size_t>(width)));
  logCladeProbs.assign(static_cast<size_t>(h), std::vector<double>(static_cast<size_t>(width)));
  const double negExt = mu[static_cast<size_t>(n - 1)], posExt = mu[static_cast<size_t>(h - 1)];
  for (int c = 1; c <= h; ++c) {
    std::vector<double>& row = cladeProbs[static_cast<size_t>(c - 1)];
    for (int j = -(dim - 1); j <= dim - 1; ++j) {
      double v;
      if (j < 0)
        v = negRates[c - 1] * std::pow(negExt, -j - 1);
      else if (j == 0)
        v = std::pow(1 - indelTotal, c);
      else
        v = posRates[c - 1] * std::pow(posExt, j - 1);
      row[static_cast<size_t>(j + dim - 1)] = v;
      logCladeProbs[static_cast<size_t>(c - 1)][static_cast<size_t>(j + dim - 1)] = std::log10(v);
    }
  }
}

void PCRAsBranchTreeIndelErrorModel::multiplyClass(int a, int count, double* lik) const {
  if (dim <= 0 || count <= 0 || cladeCount <= 0) return;
  const std::vector<double>& r = cladeProbs[static_cast<size_t>(std::min(count, cladeCount) - 1)];
  const int last = static_cast<int>(r.size()) - 1;
  for (int s = 0; s < dim; ++s) {
    int idx = dim - 1 + a - s;
    idx = idx < 0 ? 0 : idx > last ? last : idx;
    lik[s] *= r[static_cast<size_t>(idx)];
  }
}

void PCRAsBranchTreeIndelErrorModel::applyObsOne(const std::vector<ObsOne>& obs, double* lik) const {
  if (obs.size() < 2) {
    IndelErrorModel::applyObsOne(obs, lik);
    return;
  }
  // Counts by class (0 .. 2 maxLen), in the thread's scratch.
  thread_local std::vector<int> counts;
  const int top = 2 * maxLen;
  counts.assign(static_cast<size_t>(top + 1), 0);
  for (const ObsOne& o : obs) {
    int a = o.a + maxLen;
    a = a < 0 ? 0 : a > top ? top : a;
    ++counts[a];
  }
  for (int a = 0; a <= top; ++a)
    if (counts[a] > 0) multiplyClass(a, counts[a], lik);
}

void PCRAsBranchTreeIndelErrorModel::applyObsPair(const std::vector<ObsPair>& obs, double* lik) const {
  if (obs.size() < 2) {
    IndelErrorModel::applyObsPair(obs, lik);
    return;
  }
  scoreMerged(nullptr, &obs, agreeing, [&](const std::vector<ObsOne>& m) { applyObsOne(m, lik); });
}

void PCRAsBranchTreeIndelErrorModel::applyObs(const std::vector<ObsOne>* one, const std::vector<ObsPair>* pair,
                                              double* lik) const {
  if (!one && !pair) return;
  if (!pair || pair->empty()) {
    if (one) applyObsOne(*one, lik);
    return;
  }
  scoreMerged(one, pair, agreeing, [&](const std::vector<ObsOne>& m) { applyObsOne(m, lik); });
}

void PCRAsBranchTreeIndelErrorModel::applyReferenceClade(int c, double* lik) const { multiplyClass(maxLen, c, lik); }

void PCRAsBranchTreeIndelErrorModel::powIndelProbs(int k, double* out) const {
  for (int s = 0; s < dim; ++s) out[s] = 1;
  applyReferenceClade(k, out);
}

bool PCRAsBranchTreeIndelErrorModel::save(FILE* f) const {
  const int32_t n = static_cast<int32_t>(mu.size());
  bool ok = writeRaw(f, &maxLen, 4) && writeRaw(f, &n, 4);
  for (double v : mu) ok = ok && writeRaw(f, &v, 8);
  return ok;
}

bool PCRAsBranchTreeIndelErrorModel::load(FILE* f) {
  int32_t L = 0, n = 0;
  std::vector<double> values;
  if (!readRaw(f, &L, 4) || !readRaw(f, &n, 4)) return false;
  // Differences are signed bytes; the model needs both halves.
  if (L < 0 || L > 127 || n < 2 || !readDoubles(f, n, values)) return false;
  // The indel tables, then the clade rows of each half's rates (two
  // tables of 2 dim - 1 values per clade).
  const int64_t clades = static_cast<int64_t>(n / 2) * 2 * (2 * (2 * static_cast<int64_t>(L) + 2) - 1);
  if (!LoadBudget::charge(tableDoubles(L) + clades, tableWork(L) + clades)) return false;
  setMu(L, values.data(), n);
  return true;
}

// ---------------------------------------------------------------- holders

namespace {

template <class Model>
bool writeParams(FILE* f, const void* m) {
  static_cast<const Model*>(m)->save(f);  // its result is not examined; the stream's state is
  return true;
}

// Reads a holder's file into a fresh model; the holder's model is replaced
// only when the whole file was read.
template <class Model>
Model* readHolderFile(const char* path, const std::string& name) {
  const LoadBudget budget;
  ModelFileIn in(path, 64);
  if (in.name != name) in.fail();
  auto m = std::make_unique<Model>();
  if (!m->load(in.f)) in.fail();
  return m.release();
}

}  // namespace

template <class Group, class Model>
bool BigDataHolder<Group, Model>::save(const char* path) const {
  if (!model) return false;
  writeModelFile(path, this->name, writeParams<Model>, model);
  return true;
}

template <class Group, class Model>
bool BigDataHolder<Group, Model>::saveNow(const char* path) const {
  if (!model) return false;
  writeModelFile(path, this->name, writeParams<Model>, model, true);
  return true;
}

template <class Group, class Model>
bool BigDataHolder<Group, Model>::load(const char* path) {
  setModel(readHolderFile<Model>(path, this->name));
  return true;
}

template class BigDataHolder<UMIBaseErrorModel, PCRAsBranchTreeBaseErrorModel>;
template class BigDataHolder<UMIIndelErrorModel, PCRAsBranchTreeIndelErrorModel>;

ErrorModel* UMIBaseErrorModelByBigData::createErrorModel(const double* params, int n) const {
  auto* m = new PCRAsBranchTreeBaseErrorModel();
  m->setMu(0, params, n);
  return m;
}

ErrorModel* UMIIndelErrorModelByBigData::createErrorModel(const double* params, int n) const {
  auto* m = new PCRAsBranchTreeIndelErrorModel();
  m->setMu(param.indel_err_cutoff, params, n);
  return m;
}

void UMIBaseErrorModelByBigData::collectAlleleCounts(const RepAwareErrorModel* rem, const Datum* d,
                                                     LocusAlleleCount* counter) const {
  const auto* dw = dynamic_cast<const DatumWithReads*>(d);
  if (!dw || dw->length <= 0) return;
  RepAwareErrorModel none;
  none.numStates = 4;
  collectBaseErrors(rem ? *rem : none, param.err_model_train_min_base_qual, dw->reads, nullptr, dw->clips, dw->start,
                    dw->end, dw->length, dw->kinds, dw->cigar, nullptr, nullptr, counter, true);
}

void UMIIndelErrorModelByBigData::collectAlleleCounts(const RepAwareErrorModel* rem, const Datum* d,
                                                      LocusAlleleCount* counter) const {
  const auto* dw = dynamic_cast<const DatumWithReads*>(d);
  if (!dw || dw->length <= 0) return;
  RepAwareErrorModel none;
  none.numStates = numStates();
  collectIndelErrors(rem ? *rem : none, dw->reads, nullptr, dw->clips, dw->start, dw->end, dw->length, dw->kinds,
                     dw->cigar, nullptr, nullptr, counter, nullptr, true);
}

// ---------------------------------------------------------------- eight-of-n subsample

namespace {

// An integer in [0, m]: draws below the largest multiple of m + 1.
uint32_t uniformDraw(std::mt19937& g, uint32_t m) {
  const uint64_t range = static_cast<uint64_t>(m) + 1;
  const uint64_t scale = 0xFFFFFFFFull / range;
  const uint64_t limit = range * scale;
  uint64_t x;
  do x = g();
  while (x >= limit);
  return static_cast<uint32_t>(x / scale);
}

template <class T>
void shuffleSeeded(std::vector<T>& a) {
  std::mt19937 g(41777);
  const uint64_t k = a.size();
  if (k < 2) return;
  if (0xFFFFFFFFull / k < k) {
    for (uint64_t p = 1; p < k; ++p) std::swap(a[p], a[uniformDraw(g, static_cast<uint32_t>(p))]);
    return;
  }
  uint64_t p = 1;
  if (k % 2 == 0) {
    std::swap(a[1], a[uniformDraw(g, 1)]);
    p = 2;
  }
  for (; p < k; p += 2) {
    const uint32_t x = uniformDraw(g, static_cast<uint32_t>((p + 1) * (p + 2) - 1));
    std::swap(a[p], a[x / (p + 2)]);
    std::swap(a[p + 1], a[x % (p + 2)]);
  }
}

struct SubsampleTable {
  uint32_t rows[256][8] = {};
  SubsampleTable() {
    std::vector<uint32_t> a;
    for (uint32_t n = 2; n <= 256; ++n) {
      a.resize(n);
      for (uint32_t i = 0; i < n; ++i) a[i] = i;
      shuffleSeeded(a);
      for (uint32_t k = 0; k < std::min<uint32_t>(n, 8); ++k) rows[n - 1][k] = a[k];
    }
  }
};
const SubsampleTable kSubsample;

template <class T>
const std::vector<T>& subsample(const std::vector<T>& v) {
  thread_local std::vector<T> out;
  const size_t n = v.size();
  if (n <= 256) {
    out.clear();
    if (n == 0) return out;
    for (size_t k = 0; k < std::min<size_t>(n, 8); ++k) out.push_back(v[kSubsample.rows[n - 1][k]]);
    return out;
  }
  out = v;
  shuffleSeeded(out);
  out.resize(8);
  return out;
}

}  // namespace

const uint32_t (&subsampleTable())[256][8] { return kSubsample.rows; }
const std::vector<uint32_t>& subsampleEight(const std::vector<uint32_t>& v) { return subsample(v); }
const std::vector<uint16_t>& subsampleEight(const std::vector<uint16_t>& v) { return subsample(v); }

}  // namespace UMI_MODEL

// ---------------------------------------------------------------- clade-rate fitting

namespace UMI_MODEL {

namespace {

double envDouble(const char* name, double fallback) {
  const char* v = getenv(name);
  return v ? strtod(v, nullptr) : fallback;
}

struct CycleBounds {
  int lb = 5, ub = 50;
};
const CycleBounds& cycleBounds() {
  static const CycleBounds b = [] {
    CycleBounds x;
    if (const char* v = getenv("pcr_cycle_lb")) x.lb = static_cast<int>(strtol(v, nullptr, 10));
    if (const char* v = getenv("pcr_cycle_ub")) x.ub = static_cast<int>(strtol(v, nullptr, 10));
    return x;
  }();
  return b;
}

int blockStart(int m);

// The site thresholds of the rate search: family count of size 2 above
// kNx[a], cell 0 of size 2 at least that count times kPx[b].
constexpr int64_t kNx[4] = {200, 150, 100, 50};
constexpr double kPx[5] = {0.99, 0.98, 0.97, 0.96, 0.95};

// The training sites summed by the thresholds they pass. Both kinds nest
// (a site passing a strict threshold passes the looser ones after it):
// class [i][j] holds the sites whose first passed family threshold is
// kNx[i] and first passed fraction threshold kPx[j] (4 and 5: none). Per
// class: family counts by size 2..8 and the histogram cells {family count,
// quality sum}.
struct SiteTotals {
  int64_t N[9] = {};
  int64_t E[43] = {};
  int64_t Q[43] = {};
};
struct SiteClasses {
  SiteTotals cls[5][6];
  // One site: family counts by size 1..8 (index 0 unused) and its cells.
  template <class Cell>
  void add(const int32_t* counts, const std::pmr::vector<Cell>& hist, int64_t (*first)(const Cell&),
           int64_t (*second)(const Cell&)) {
    const int64_t n2 = counts[1];
    const int64_t c0 = hist.size() > static_cast<size_t>(blockStart(2)) ? first(hist[static_cast<size_t>(blockStart(2))]) : 0;
    int i = 0, j = 0;
    while (i < 4 && !(n2 > kNx[i])) ++i;
    while (j < 5 && !(c0 >= std::llround(static_cast<double>(n2) * kPx[j]))) ++j;
    SiteTotals& t = cls[i][j];
    for (int m = 2; m <= 8; ++m) t.N[m] += counts[m - 1];
    for (size_t c = 0; c < hist.size() && c < 43; ++c) {
      t.E[c] += first(hist[c]);
      t.Q[c] += second(hist[c]);
    }
  }
  void addAll(const SiteClasses& o) {
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 6; ++j) {
        SiteTotals& t = cls[i][j];
        const SiteTotals& u = o.cls[i][j];
        for (int m = 0; m < 9; ++m) t.N[m] += u.N[m];
        for (int k = 0; k < 43; ++k) {
          t.E[k] += u.E[k];
          t.Q[k] += u.Q[k];
        }
      }
  }
  // The totals of the sites passing kNx[a] and kPx[b].
  SiteTotals passing(int a, int b) const {
    SiteTotals t;
    for (int i = 0; i <= a; ++i)
      for (int j = 0; j <= b; ++j) {
        const SiteTotals& c = cls[i][j];
        for (int m = 0; m < 9; ++m) t.N[m] += c.N[m];
        for (int k = 0; k < 43; ++k) {
          t.E[k] += c.E[k];
          t.Q[k] += c.Q[k];
        }
      }
    return t;
  }
};

int blockStart(int m) { return (m - 2) * (m + 3) / 2 + 1; }

// Sums of one share of the training sites (integer sums, so the shares add
// up to the same totals in any order).
struct SitePart {
  SiteClasses sites;
  int64_t nObs = 0, nDel = 0, nIns = 0;
};

// Runs add over every site, the sites cut into consecutive shares that run
// on the pool; one part per share.
template <class Add>
std::vector<SitePart> sumSites(const LocusAlleleCount& counts, thread_coop* pool, Add add) {
  std::vector<const std::vector<AlleleCount>*> lists;
  size_t total = 0;
  for (const auto& [key, records] : counts.intervals) {
    lists.push_back(&records);
    total += records.size();
  }
  constexpr size_t kShareSites = 16384;
  const size_t shares = pool ? std::clamp<size_t>(total / kShareSites, 1, 64) : 1;
  std::vector<SitePart> parts(shares);
  // Share s covers the sites [s * total / shares, (s + 1) * total / shares)
  // of the intervals in key order.
  run_each(pool, shares, [&](size_t s) {
    const size_t from = s * total / shares, to = (s + 1) * total / shares;
    size_t at = 0;
    for (const std::vector<AlleleCount>* list : lists) {
      const size_t n = list->size();
      if (at + n > from && at < to) {
        const size_t lo = from > at ? from - at : 0, hi = std::min(n, to - at);
        for (size_t i = lo; i < hi; ++i) add((*list)[i], parts[s]);
      }
      at += n;
      if (at >= to) break;
    }
  });
  return parts;
}

// The search of thresholds and the per-clade-size regression shared by
// both fits; false when every threshold pair failed (u holds the last
// attempt's rates).
bool searchRates(const SiteClasses& sites, bool indel, int debug, std::vector<double>* out, double u[8]) {
  const char* who = indel ? "calc_mu_indel" : "calc_mu_base";
  for (int pass = 0; pass < (indel ? 1 : 2); ++pass) {
    const bool bypass = pass == 1;
    if (bypass && debug) fprintf(stderr, "try calc_mu_base by bypassing the bq check\n");
    bool firstPair = true;
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 5; ++b) {
        const int64_t nx = kNx[a];
        const double px = kPx[b];
        for (int k = 0; k < 8; ++k) u[k] = 0;
        if (debug) fprintf(stderr, "%s: Nx_thresh = %ld, px_thresh = %f\n", who, static_cast<long>(nx), px);
        const SiteTotals part = sites.passing(a, b);
        bool earlyEnd = false;
        for (size_t k = 1; k <= 7 && !earlyEnd; ++k) {
          double X[3], Y[3], W[3];
          int accepted = 0, qualifying = 0;
          for (int m = std::max<int>(2, static_cast<int>(k)); m <= 8 && accepted < 3; ++m) {
            const int64_t N = part.N[m];
            const int64_t E = part.E[static_cast<size_t>(blockStart(m)) + k];
            const int64_t Q = part.Q[static_cast<size_t>(blockStart(m)) + k];
            if (N <= 100000) continue;
            ++qualifying;
            const double w = indel ? 0 : std::pow(10.0, -static_cast<double>(Q) / (m * static_cast<double>(E)) / 20);
            if (debug) {
              if (indel)
                fprintf(stderr, "u%zu: %d %ld %ld %g\n", k, m, static_cast<long>(N), static_cast<long>(E),
                        static_cast<double>(E) / static_cast<double>(N));
              else
                fprintf(stderr, "u%zu: %d %ld %ld %g %g\n", k, m, static_cast<long>(N), static_cast<long>(E),
                        static_cast<double>(E) / static_cast<double>(N), w);
            }
            const double x = m - static_cast<double>(k) + 1;
            double y = static_cast<double>(E) / static_cast<double>(N);
            if (!indel && k == 1) {
              y += x * (x - 1) * w * w;
              if (!(bypass || w < y / x)) {
                if (accepted == 0) continue;
                break;
              }
            }
            X[accepted] = x;
            Y[accepted] = y;
            W[accepted] = w;
            ++accepted;
          }
          if (qualifying < 2) continue;
          if (k == 1 && accepted < 2) {
            earlyEnd = true;
            break;
          }
          const int first = (accepted == 2 && k == 1) ? 0 : 1;
          double sxy = 0, sxx = 0, sw = 0, sw2 = 0;
          const int used = accepted - first;
          for (int i = first; i < accepted; ++i) {
            sxy += X[i] * Y[i];
            sxx += X[i] * X[i];
            sw += W[i];
            sw2 += W[i] * W[i];
          }
          const double beta = sxx > 0 ? sxy / sxx : 0;
          double chi2 = 0;
          for (int i = first; i < accepted; ++i) chi2 += (Y[i] - beta * X[i]) * (Y[i] - beta * X[i]);
          const double wbar = used ? sw / used : 0, w2bar = used ? sw2 / used : 0;
          u[k] = indel ? beta : k == 1 ? beta - wbar : k == 2 ? beta - w2bar / 3 : beta;
          if (debug) {
            if (indel)
              fprintf(stderr, "u%zu = %gn + %g, chi2 = %g, N = %d\n", k, beta, 0.0, chi2, used);
            else
              fprintf(stderr, "u%zu = %gn + %g, chi2 = %g, e = %g, N = %d\n", k, beta, 0.0, chi2, wbar, used);
          }
        }
        if (!earlyEnd) {
          if (u[3] > 0 && u[2] <= 1.5 * u[3]) u[2] = 1.5 * u[3];
          const CycleBounds& cb = cycleBounds();
          const double r = u[1] / u[2];
          if (r > cb.ub - 1)
            u[1] = cb.ub * u[2];
          else if (r < cb.lb - 1)
            u[1] = cb.lb * u[2];
          else
            u[1] = u[1] * (1 + 1 / (r + 1));
        }
        if (create_mu_model(u, out, debug)) {
          if (debug && !firstPair) fprintf(stderr, "px_thresh = %f Nx_thresh = %d\n", px, static_cast<int>(nx));
          return true;
        }
        firstPair = false;
      }
  }
  return false;
}

// The rates of the last attempt when every fit failed.
void fallbackRates(const double u[8], double first, std::vector<double>* out) {
  out->clear();
  const double u1 = u[1] > 0 ? u[1] : first;  // also for NaN
  out->push_back(u1);
  if (u[2] > 0)
    for (int i = 0; i <= 4; ++i) out->push_back(u[2] * std::pow(10.0, -i));
  else
    for (int i = 0; i <= 5; ++i) out->push_back(u1 * std::pow(10.0, -i));
}

}  // namespace

bool create_mu_model(const double u[8], std::vector<double>* out, int debug) {
  const double modelCutoff = envDouble("mu_model_cutoff", 1e-5), muCutoff = envDouble("mu_cutoff", 1e-20);
  int measured = 1;
  while (measured < 7 && u[measured] > u[measured + 1]) ++measured;
  if (debug)
    for (int n = 1; n <= measured; ++n) fprintf(stderr, "mu %d %g\n", n, u[n]);
  int P = 0;
  for (int n = 2; n <= measured && u[n] > 0; ++n) ++P;
  if (P < 2) {
    if (debug) fprintf(stderr, "create_mu_model failed for lack of data\n");
    return false;
  }
  int lo, hi;
  if (P <= 3) {
    lo = 2;
    hi = P + 1;
  } else {
    lo = 3;
    hi = 5;
    if (P >= 5 && u[6] >= modelCutoff) {
      hi = 6;
      if (P == 6 && u[7] >= modelCutoff) hi = 7;
    }
  }
  const int npts = hi - lo + 1;
  double mx = 0, my = 0;
  for (int n = lo; n <= hi; ++n) mx += n, my += std::log(u[n]);
  mx /= npts;
  my /= npts;
  double sxy = 0, sxx = 0;
  for (int n = lo; n <= hi; ++n) {
    sxy += (n - mx) * (std::log(u[n]) - my);
    sxx += (n - mx) * (n - mx);
  }
  const double b = sxy / sxx, a = my - b * mx;
  double chi2 = 0;
  for (int n = lo; n <= hi; ++n) chi2 += (std::log(u[n]) - a - b * n) * (std::log(u[n]) - a - b * n);
  if (debug) {
    fprintf(stderr, "log(mu_n) = %gn + %g, chi2 = %g, N = %d\n", b, a, chi2, npts);
    fprintf(stderr, "mu_n = %gexp(%gn)\n", std::exp(a), b);
  }
  const int L = lo == 2 ? 3 : 4;
  out->clear();
  for (int i = 1; i <= 63; ++i) {
    const bool known = i <= 7;
    bool useMeasured = i == 1;
    if (!useMeasured && known && i <= L && u[i] < u[i - 1]) useMeasured = true;
    if (!useMeasured && known && i > L && i <= hi && u[i] >= modelCutoff && u[i] < u[i - 1]) useMeasured = true;
    if (useMeasured) {
      out->push_back(u[i]);
      continue;
    }
    const double v = std::exp(a) * std::exp(b * i);
    if (v < muCutoff) break;
    if (debug && known && u[i] > 0)
      fprintf(stderr, "mu_%d: %g --> %g, delta %g(%.1f%%)\n", i, u[i], v, v - u[i], (v - u[i]) / u[i] * 100);
    out->push_back(v);
  }
  if (debug) {
    fprintf(stderr, "modeled mu:\n");
    for (size_t i = 0; i < out->size(); ++i) fprintf(stderr, "mu[%zu] = %g\n", i + 1, (*out)[i]);
  }
  return true;
}

bool calc_mu_base(UMIBaseErrorModelByBigData* holder, const LocusAlleleCount* counts, thread_coop* pool) {
  auto sites = std::make_unique<SiteClasses>();
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("LocusAlleleCount::collect");
    ResourceProfiler::Timer timer(ctr);
    using Cell = std::pair<int32_t, int32_t>;
    std::vector<SitePart> parts = sumSites(*counts, pool, [](const AlleleCount& r, SitePart& part) {
      part.sites.add<Cell>(
          r.base.counts, r.base.hist, [](const Cell& c) -> int64_t { return c.first; },
          [](const Cell& c) -> int64_t { return c.second; });
    });
    for (const SitePart& part : parts) sites->addAll(part.sites);
  }
  const int debug = holder->getParam().debug;
  double u[8] = {};
  std::vector<double> rates;
  if (!searchRates(*sites, false, debug, &rates, u)) fallbackRates(u, 0.0002, &rates);
  holder->setModel(nullptr);
  holder->setModel(static_cast<PCRAsBranchTreeBaseErrorModel*>(
      holder->createErrorModel(rates.data(), static_cast<int>(rates.size()))));
  holder->mu = rates;
  return true;
}

bool calc_mu_indel(UMIIndelErrorModelByBigData* holder, const LocusAlleleCount* counts, thread_coop* pool) {
  auto sites = std::make_unique<SiteClasses>();
  int64_t nObs = 0, nDel = 0, nIns = 0;
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("LocusAlleleCount::collect");
    ResourceProfiler::Timer timer(ctr);
    std::vector<SitePart> parts = sumSites(*counts, pool, [](const AlleleCount& r, SitePart& part) {
      if (r.indel.majorIndelClass != 2) return;
      part.sites.add<int32_t>(
          r.indel.familyCount, r.indel.hist, [](const int32_t& c) -> int64_t { return c; },
          [](const int32_t&) -> int64_t { return 0; });
      part.nObs += r.indel.obsCount;
      part.nDel += r.indel.delCount;
      part.nIns += r.indel.insCount;
    });
    for (const SitePart& part : parts) {
      sites->addAll(part.sites);
      nObs += part.nObs;
      nDel += part.nDel;
      nIns += part.nIns;
    }
  }
  const int64_t nIndel = nDel + nIns;
  const double fIndel = nObs ? static_cast<double>(nIndel) / static_cast<double>(nObs) : 0;
  const double fDel = nIndel ? static_cast<double>(nDel) / static_cast<double>(nIndel) : 0;
  const double fIns = nIndel ? static_cast<double>(nIns) / static_cast<double>(nIndel) : 0;
  fprintf(stderr, "total nObs %ld nIndel %ld %f nDel %ld %f nIns %ld %f\n", static_cast<long>(nObs),
          static_cast<long>(nIndel), fIndel, static_cast<long>(nDel), fDel, static_cast<long>(nIns), fIns);
  const int debug = holder->getParam().debug;
  double u[8] = {};
  std::vector<double> rates;
  if (!searchRates(*sites, true, debug, &rates, u)) fallbackRates(u, 0.0001, &rates);
  const size_t m = rates.size();
  std::vector<double> vec(2 * (m + 1));
  for (size_t i = 0; i < m; ++i) {
    vec[i] = fDel * rates[i] / 1.1111111111111112;
    vec[m + 1 + i] = fIns * rates[i] / 1.1111111111111112;
  }
  vec[m] = 0.1;
  vec[2 * m + 1] = 0.1;
  holder->setModel(nullptr);
  holder->setModel(static_cast<PCRAsBranchTreeIndelErrorModel*>(
      holder->createErrorModel(vec.data(), static_cast<int>(vec.size()))));
  holder->mu = rates;
  return true;
}

}  // namespace UMI_MODEL

// ---------------------------------------------------------------- training-site statistics

namespace UMI_MODEL {

namespace {
int indelClass(int d) { return std::clamp(d + 2, 0, 4); }
int firstLargest(const int32_t* v, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}
// The histogram cell of a family of l counted observations with the class
// counters c (n of them) and the major class: k = l - x in the block of
// size l when at most two classes were seen and the major one x >= 1
// times (at least two classes unseen), k = l when one other class holds
// all, else cell 0.
size_t histogramCell(const int32_t* c, int n, int major, int l) {
  int zeros = 0;
  for (int i = 0; i < n; ++i) zeros += c[i] == 0;
  const int x = major >= 0 && major < n ? c[major] : 0;
  const size_t block = static_cast<size_t>((l - 2) * (l + 3) / 2 + 1);
  if (zeros >= 2 && x >= 1) return block + static_cast<size_t>(l - x);
  if (x == 0 && c[firstLargest(c, n)] == l) return block + static_cast<size_t>(l);
  return 0;
}
}  // namespace

void LocusDepthCount::countRead(int32_t tid, int64_t pos, const bam_cigar_t* cigar, int ncigar,
                                const uint8_t* bases) {
  if (tid < 0) return;
  int64_t r = pos;
  int64_t q = 0;
  const bool indels = (mode & kCountIndels) != 0;
  auto at = [&](int64_t p) -> DepthCount* { return p < 0 ? nullptr : locate(tid, static_cast<uint32_t>(p)); };
  for (int i = 0; i < ncigar; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]);
    const int64_t n = bam_cigar_oplen(cigar[i]);
    const int type = bam_cigar_type(op);
    if (indels && (op == BAM_CINS || op == BAM_CDEL))
      if (DepthCount* d = at(r)) ++d->indels[d->indelIndex(static_cast<int>(op == BAM_CDEL ? -n : n))];
    if (type == 3) {
      // Runs of positions that share one interval (or none), located once.
      int64_t k = 0;
      if (r < 0) k = std::min(n, -r);
      while (k < n) {
        DepthCount* d = nullptr;
        const uint64_t run = locateRun(tid, static_cast<uint32_t>(r + k), d);
        const int64_t m = static_cast<int64_t>(std::min<uint64_t>(run, static_cast<uint64_t>(n - k)));
        if (d)
          for (int64_t j = 0; j < m; ++j, ++d) {
            const int code = acgtCode(bases[q + k + j]);
            if (code < 0) continue;
            ++d->bases[std::min(code, d->nBases - 1)];
            if (indels) ++d->indels[std::min(2, d->nIndels - 1)];
          }
        k += m;
      }
    }
    if (type & 2) r += n;
    if (type & 1) q += n;
  }
}

void LocusDepthCount::visitRecord(const bam1_t* b) {
  buffer.resize(static_cast<size_t>(b->core.l_qseq) + 1);
  bam1_decode_seq(b->core.l_qseq, bam1_seq(b), reinterpret_cast<char*>(buffer.data()), false);
  countRead(b->core.tid, b->core.pos, bam1_cigar(b), static_cast<int>(b->core.n_cigar), buffer.data());
}

void LocusDepthCount::visitRead(const Read* read) {
  countRead(read->tid, read->pos, read->cigar, read->ncigar, read->getBases());
}

void LocusDepthCount::selectTrainingSites(std::vector<bool>& selected, int64_t maxSites, int minDepth,
                                          double maxNonMajorFraction) {
  size_t total = 0;
  for (const auto& [key, records] : intervals) total += records.size();
  selected.assign(total, true);
  int64_t m = 0;
  size_t i = 0;
  for (const auto& [key, records] : intervals)
    for (const DepthCount& d : records) {
      double f = 0;
      bool keep = true;
      if (d.nBases == 0) {
        keep = minDepth <= 0;
      } else {
        int64_t depth = 0;
        int32_t best = 0;
        for (int b = 0; b < d.nBases; ++b) {
          depth += d.bases[b];
          best = std::max(best, d.bases[b]);
        }
        if (depth < minDepth)
          keep = false;
        else
          f = depth ? 1 - static_cast<double>(best) / static_cast<double>(depth) : 0;
      }
      if (keep && f > maxNonMajorFraction) keep = false;
      selected[i++] = keep;
      m += keep;
    }
  int64_t skipped = static_cast<int64_t>(total) - m;
  if (m > maxSites) {
    // erand48's draws from the words {0x330E, 0x9473, 0x0001}.
    JavaUtil::Random draws = JavaUtil::Random::fromState(0x330Eull | (0x9473ull << 16) | (1ull << 32));
    const double keepFraction = static_cast<double>(maxSites) / static_cast<double>(m);
    int64_t kept = 0;
    for (size_t k = 0; k < total; ++k) {
      if (!selected[k]) continue;
      const double r = static_cast<double>(draws.nextState()) * 0x1.0p-48;
      if (r >= keepFraction)
        selected[k] = false;
      else
        ++kept;
    }
    fprintf(stderr, "umi training total major sites %ld down sampled to %ld\n", static_cast<long>(m),
            static_cast<long>(kept));
    skipped = static_cast<int64_t>(total) - kept;
  }
  fprintf(stderr, "%ld sites, %ld skipped\n", static_cast<long>(total), static_cast<long>(skipped));
}

void LocusDepthCount::addAlleleCountSites(const std::vector<bool>& selected, LocusAlleleCount* counts) {
  size_t i = 0;
  const DepthCount none;
  for (auto& [key, records] : counts->intervals) {
    const Records& depth = intervals[key];  // an empty one when missing
    for (size_t k = 0; k < records.size(); ++k, ++i) {
      if (i >= selected.size() || !selected[i]) continue;
      const DepthCount& d = k < depth.size() ? depth[k] : none;
      AlleleCount& r = records[k];
      r.base.refBase = d.nBases <= 1 ? 0 : firstLargest(d.bases, d.nBases);
      r.base.hist.assign(43, {0, 0});
      r.indel.majorIndelClass = d.nIndels <= 1 ? 0 : firstLargest(d.indels, d.nIndels);
      r.indel.hist.assign(43, 0);
    }
  }
}

namespace {

// The shared part of the two family collectors once the class counters of
// one column are known.
void addFamily(AlleleCount& r, const int32_t* c, int l, double Q, bool substitution) {
  if (substitution) {
    if (l == 0) return;
    const int32_t q = static_cast<int32_t>(std::nearbyint(Q));
    r.base.bases += l;
    r.base.quals += q;
    if (l == 1) return;
    r.base.counts[l - 1] += 1;
    r.base.qualSums[l - 1] += q;
    if (r.base.refBase >= 0 && !r.base.hist.empty()) {
      auto& cell = r.base.hist[histogramCell(c, 4, r.base.refBase, l)];
      cell.first += 1;
      cell.second += q;
    }
    return;
  }
  r.indel.obsCount += l;
  r.indel.delCount += c[0] + c[1];
  r.indel.insCount += c[3] + c[4];
  if (l < 2) return;
  r.indel.familyCount[l - 1] += 1;
  if (r.indel.majorIndelClass >= 0 && !r.indel.hist.empty())
    r.indel.hist[histogramCell(c, 5, r.indel.majorIndelClass, l)] += 1;
}

template <class Obs, class Count>
void collectColumns(LocusAlleleCount* counts, int contig, int columns, const int32_t* positions,
                    const std::vector<std::vector<Obs>>& obs, bool substitution, int width, Count count) {
  if (contig < 0) return;
  // The calling thread's buffers, kept from call to call.
  thread_local std::vector<int32_t> c;
  thread_local std::vector<Obs> kept;
  using Word = std::conditional_t<sizeof(Obs) == 4, uint32_t, uint16_t>;
  thread_local std::vector<Word> words;
  c.resize(static_cast<size_t>(std::max(width, 5)));
  // The last located run of positions (consensus columns mostly follow the
  // reference one by one): positions inside it need no lookup.
  uint32_t runPos = 0;
  uint64_t runLen = 0;
  AlleleCount* runRec = nullptr;
  for (int col = 0; col < columns && col < static_cast<int>(obs.size()); ++col) {
    const std::vector<Obs>& list = obs[static_cast<size_t>(col)];
    if (list.empty() || positions[col] < 0) continue;
    const uint32_t pos = static_cast<uint32_t>(positions[col]);
    if (runLen == 0 || pos < runPos || pos - runPos >= runLen) {
      runPos = pos;
      runLen = counts->locateRun(contig, pos, runRec);
    }
    AlleleCount* r = runRec ? runRec + (pos - runPos) : nullptr;
    if (!r) continue;
    const std::vector<Obs>* use = &list;
    if (list.size() > 8) {
      words.resize(list.size());
      memcpy(words.data(), list.data(), list.size() * sizeof(Obs));
      const std::vector<Word>& chosen = subsampleEight(words);
      kept.resize(chosen.size());
      memcpy(kept.data(), chosen.data(), chosen.size() * sizeof(Obs));
      use = &kept;
    }
    std::fill(c.begin(), c.end(), 0);
    int l = 0;
    double Q = 0;
    for (const Obs& o : *use) count(o, c.data(), l, Q);
    addFamily(*r, c.data(), l, Q, substitution);
  }
}

}  // namespace

void collectSingleObservations(LocusAlleleCount* counts, int contig, int columns, const int32_t* positions,
                               const std::vector<std::vector<ObsOne>>& obs, bool substitution, int width) {
  collectColumns(counts, contig, columns, positions, obs, substitution, width,
                 [substitution](const ObsOne& o, int32_t* c, int& l, double& Q) {
                   if (substitution) {
                     if (o.a < 0 || o.a > 3) return;
                     ++c[o.a];
                     ++l;
                     Q += 2.0 * o.b;
                   } else {
                     ++c[indelClass(o.a)];
                     ++l;
                   }
                 });
}

void collectPairObservations(LocusAlleleCount* counts, int contig, int columns, const int32_t* positions,
                             const std::vector<std::vector<ObsPair>>& obs, bool substitution, int width) {
  collectColumns(counts, contig, columns, positions, obs, substitution, width,
                 [substitution](const ObsPair& o, int32_t* c, int& l, double& Q) {
                   if (o.a1 != o.a2) return;
                   if (substitution) {
                     if (o.a1 < 0 || o.a1 > 3) return;
                     ++c[o.a1];
                     ++l;
                     Q += 2.0 * (o.b1 + o.b2 + 4.77);
                   } else {
                     ++c[indelClass(o.a1)];
                     ++l;
                   }
                 });
}

int majorityBase(const std::vector<bq_t>& obs, int& score) {
  std::map<int, std::pair<int, int64_t>> seen;  // value -> (count, quality sum)
  int64_t totalQual = 0;
  for (const bq_t& o : obs) {
    if (o.qual == 0) continue;
    auto& e = seen[o.value];
    ++e.first;
    e.second += o.qual;
    totalQual += o.qual;
  }
  score = 0;
  if (seen.empty()) return -1;
  auto best = seen.begin();
  for (auto it = seen.begin(); it != seen.end(); ++it)
    if (it->second.first > best->second.first) best = it;
  score = static_cast<int>(best->second.second - (totalQual - best->second.second));
  return best->first;
}

void DuplexCount::accumBQ(const std::vector<std::vector<bq_t>>& vbq, int substitution) {
  if (!enabled) return;
  std::vector<std::vector<bq_t>>& stored = substitution ? vbqBase : vbqIndel;
  if (stored.empty()) {
    stored = vbq;
    return;
  }
  UMI_STAT_CHECK(stored.size() == vbq.size(), "algo/umi/UmiBranchTreeModel");
  for (size_t c = 0; c < vbq.size(); ++c) {
    const auto& a = stored[c];
    const auto& b = vbq[c];
    if (a.size() < 3 || b.size() < 3) continue;
    if (substitution) {
      int s1 = 0, s2 = 0;
      const int x = majorityBase(a, s1);
      if (s1 <= 59) continue;
      const int y = majorityBase(b, s2);
      if (s2 <= 59) continue;
      ++nCompared;
      nDisagree += x != y;
      ++sizeHist[std::min<size_t>(a.size() - 3, 15)];
      ++sizeHist[std::min<size_t>(b.size() - 3, 15)];
    } else {
      auto unanimous = [](const std::vector<bq_t>& v, int& value) {
        value = v[0].value;
        for (const bq_t& o : v)
          if (o.value != value) return false;
        return true;
      };
      int v = 0, w = 0;
      if (unanimous(a, v) && unanimous(b, w) && v == w) {
        ++nIndelAgree;
        nIns1Agree += v == 1;
        nDel1Agree += v == -1;
      }
    }
  }
  stored.clear();
}

}  // namespace UMI_MODEL
