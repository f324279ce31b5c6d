#include "algo/umi/UmiBranchTreeModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/umi/UmiUtil.h"
#include "base/MathUtil.h"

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
  double lik[4];
};

// Per-thread scratch of the family likelihoods.
struct BranchTreeScratch {
  std::vector<int32_t> quals[4];
  std::vector<Hypothesis> hyps;
  std::vector<ObsOne> merged;
};
thread_local BranchTreeScratch t_branch;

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

double multinomial(int n, int a, int b, int c, int d) {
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

double PCRAsBranchTreeBaseErrorModel::muAt(int c) const {
  if (c <= 0 || mu.empty()) return 0;
  return mu[static_cast<size_t>(std::min<size_t>(static_cast<size_t>(c), mu.size()) - 1)];
}

void PCRAsBranchTreeBaseErrorModel::init(int mode, bool withPairs, double rate) {
  freeLookups();
  pcrRate = rate;
  pcrLookup = new SimpleBaseErrorModelWithLookupTable();
  pcrLookup->init(mode, withPairs, rate);
  noPcrLookup = new SimpleBaseErrorModelWithLookupTable();
  noPcrLookup->init(mode, withPairs, 0);
}

void PCRAsBranchTreeBaseErrorModel::setMu(int mode, const double* values, int n) {
  mu.assign(values, values + n);
  logMu.resize(mu.size());
  for (size_t i = 0; i < mu.size(); ++i) logMu[i] = std::log10(mu[i] / 3);
  phredToProb.assign(100, 0);
  for (int q = 0; q < 100; ++q) phredToProb[static_cast<size_t>(q)] = std::pow(10.0, -q / 10.0);
  init(mode, true, mu.empty() ? 0 : mu[0]);
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j) {
      pairAgreeQual[i][j] = phredOf(noPcrLookup->lookupPair(0, i, 0, j));
      pairDisagreeQual[i][j] = phredOf(noPcrLookup->lookupPair(0, std::max(i, j), 1, std::min(i, j)));
    }
}

ObsOne PCRAsBranchTreeBaseErrorModel::mergePair(const ObsPair& p) const {
  if (p.a1 == p.a2) return ObsOne{p.a1, pairAgreeQual[p.b1][p.b2]};
  return ObsOne{p.b1 < p.b2 ? p.a2 : p.a1, pairDisagreeQual[p.b1][p.b2]};
}

void PCRAsBranchTreeBaseErrorModel::applyObsOne(const std::vector<ObsOne>& obs, double* lik) const {
  if (obs.size() < 2) {
    for (const ObsOne& o : obs)
      if (const double* row = lookupOne(o.a, o.b))
        for (int k = 0; k < 4; ++k) lik[k] *= row[k];
    return;
  }
  BranchTreeScratch& s = t_branch;
  for (auto& q : s.quals) q.clear();
  int64_t qualSum[4] = {0, 0, 0, 0};
  for (const ObsOne& o : obs) {
    if (o.b < 2) continue;
    s.quals[o.a].push_back(o.b);
    qualSum[o.a] += o.b;
  }
  int c[4];
  int n = 0, present = 0, only = 0;
  for (int b = 0; b < 4; ++b) {
    c[b] = static_cast<int>(s.quals[b].size());
    n += c[b];
    if (c[b] > 0) ++present, only = b;
  }
  // A family with no usable observation tells nothing.
  if (n == 0) return;
  auto err = [&](int32_t q) { return phredToProb[static_cast<size_t>(std::min(q, 99))]; };
  const double mu1 = muAt(1);
  if (present == 1) {
    double P = 1, E = 1, S = 0;
    for (int32_t q : s.quals[only]) {
      const double e = err(q);
      S = S * (1 - e) + P * (e / 3);
      P *= 1 - e;
      E *= e / 3;
    }
    const double keep = ipow(n, 1 - mu1);
    const double other = keep * E + (muAt(n) / 3) * P + (1 - mu1) * (2 * muAt(n - 1) / 3) * S;
    for (int b = 0; b < 4; ++b) lik[b] *= b == only ? keep * P : other;
    return;
  }
  // Mixed family. The major base: largest quality sum, ties to the higher code.
  int major = 0;
  for (int b = 1; b < 4; ++b)
    if (qualSum[b] >= qualSum[major]) major = b;
  double right[4], wrongThird[4], sumThird[4];  // per base: prod (1-e), prod e/3, sum e/3
  for (int b = 0; b < 4; ++b) {
    right[b] = 1;
    wrongThird[b] = 1;
    sumThird[b] = 0;
    for (int32_t q : s.quals[b]) {
      const double e = err(q);
      right[b] *= 1 - e;
      wrongThird[b] *= e / 3;
      sumThird[b] += e / 3;
    }
  }
  std::vector<Hypothesis>& hyps = s.hyps;
  hyps.clear();
  if (hyps.capacity() < 16) hyps.reserve(16);
  auto push = [&](const int32_t* counts, double w) {
    Hypothesis h;
    memcpy(h.counts, counts, sizeof h.counts);
    h.weight = w;
    hyps.push_back(h);
  };
  const int32_t observed[4] = {c[0], c[1], c[2], c[3]};
  push(observed, right[0] * right[1] * right[2] * right[3]);
  for (int j = 0; j < 4; ++j) {
    if (c[j] == 0) continue;
    int32_t all[4] = {0, 0, 0, 0};
    all[j] = n;
    double w = multinomial(n, c[0], c[1], c[2], c[3]);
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
  double acc[4] = {0, 0, 0, 0};
  for (const Hypothesis& h : hyps) {
    int K = 0;
    for (int k = 0; k < 4; ++k) K += h.counts[k] > 0;
    for (int t = 0; t < 4; ++t) {
      double L = 1;
      for (int k = 0; k < 4; ++k) {
        if (h.counts[k] == 0) continue;
        if (k != t) {
          L *= muAt(h.counts[k]) / 3;
          continue;
        }
        int flags[4];
        for (int b = 0; b < 4; ++b) flags[b] = b == t ? h.counts[b] : (h.counts[b] > 0 ? 1 : 0);
        L *= ipow(h.counts[t], 1 - mu1) * multinomial(K + h.counts[t] - 1, flags[0], flags[1], flags[2], flags[3]);
      }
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
  setMu(L, values.data(), n);
  return true;
}

}  // namespace UMI_MODEL
