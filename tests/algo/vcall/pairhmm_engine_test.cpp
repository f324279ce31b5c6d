// The eight pair-HMM engines against an exact long-double sum over every
// alignment path, against each other, and column reuse against scoring
// from scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMEngine.h"

namespace {

using LD = long double;

const char* const kEngines[] = {"drh", "frh", "dhr", "fhr", "drhneon", "frhneon", "dhrneon", "fhrneon"};

bool isFloat(const std::string& name) { return name[0] == 'f'; }
double tolerance(const std::string& a, const std::string& b = "d") {
  return isFloat(a) || isFloat(b) ? 1e-4 : 1e-10;
}
// Where the front end keeps a float engine's result.
constexpr double kFloatFloor = -64.12;

struct Quals {
  uint8_t base, ins, del, cont;
};

// Per-position probabilities from the qualities, exactly.
struct Probs {
  LD mm, gm, mx, xx, my, yy, pm, px;
};
Probs probs(const Quals& q) {
  auto e = [](int v) { return std::pow(10.0L, -v / 10.0L); };
  Probs p;
  p.mm = std::max(0.0L, 1 - (e(q.ins) + e(q.del)));
  p.gm = 1 - e(q.cont);
  p.mx = e(q.ins);
  p.xx = e(q.cont);
  p.my = e(q.del);
  p.yy = e(q.cont);
  p.pm = 1 - e(q.base);
  p.px = e(q.base) / 3;
  return p;
}

LD emission(const Probs& p, char r, char h) { return r == h || r == 'N' || h == 'N' ? p.pm : p.px; }

// Forward sum over all paths: start in the deletion state of row 0 at any
// column with weight 1/H, end in the match or insertion state of row R.
double reference(const std::string& read, const std::vector<Quals>& q, const std::string& hap) {
  const int R = static_cast<int>(read.size()), H = static_cast<int>(hap.size());
  std::vector<Probs> p;
  for (auto& x : q) p.push_back(probs(x));
  std::vector<std::vector<LD>> M(R + 1, std::vector<LD>(H + 1, 0)), X = M, Y = M;
  for (int j = 0; j <= H; ++j) Y[0][j] = 1.0L / H;
  for (int i = 1; i <= R; ++i) {
    const Probs& t = p[i - 1];
    for (int j = 1; j <= H; ++j) {
      M[i][j] = emission(t, read[i - 1], hap[j - 1]) * (t.mm * M[i - 1][j - 1] + t.gm * (X[i - 1][j - 1] + Y[i - 1][j - 1]));
      X[i][j] = t.mx * M[i - 1][j] + t.xx * X[i - 1][j];
      Y[i][j] = t.my * M[i][j - 1] + t.yy * Y[i][j - 1];
    }
  }
  LD total = 0;
  for (int j = 1; j <= H; ++j) total += M[R][j] + X[R][j];
  return static_cast<double>(std::log10(total));
}

// The same sum by walking every path one move at a time (tiny inputs only).
LD enumerate(const std::string& read, const std::vector<Probs>& p, const std::string& hap, int i, int j, int state) {
  const int R = static_cast<int>(read.size()), H = static_cast<int>(hap.size());
  // state 0 match at (i, j), 1 insertion, 2 deletion; i, j already emitted.
  if (i == R) return state == 2 ? 0 : 1;
  LD sum = 0;
  const Probs& n = p[i];  // transitions into row i + 1
  if (j < H) {
    LD into = state == 0 ? n.mm : n.gm;
    sum += into * emission(n, read[i], hap[j]) * enumerate(read, p, hap, i + 1, j + 1, 0);
  }
  if (state != 2) sum += (state == 0 ? n.mx : n.xx) * enumerate(read, p, hap, i + 1, j, 1);
  if (i > 0 && state != 1 && j < H) {
    const Probs& own = p[i - 1];
    sum += (state == 0 ? own.my : own.yy) * enumerate(read, p, hap, i, j + 1, 2);
  }
  return sum;
}

double enumerated(const std::string& read, const std::vector<Quals>& q, const std::string& hap) {
  std::vector<Probs> p;
  for (auto& x : q) p.push_back(probs(x));
  LD total = 0;
  const int H = static_cast<int>(hap.size());
  // From the deletion state of row 0 the only move is a match into row 1.
  for (int j = 0; j < H; ++j)
    total += p[0].gm * emission(p[0], read[0], hap[j]) * enumerate(read, p, hap, 1, j + 1, 0) / H;
  return static_cast<double>(std::log10(total));
}

std::unique_ptr<PairHMM::Engine> make(const std::string& name) {
  std::unique_ptr<PairHMM::Engine> e(PairHMM::Engine::create(name.c_str()));
  EXPECT_TRUE(e) << name;
  return e;
}

void setRead(PairHMM::Engine& e, const std::vector<Quals>& q) {
  for (size_t p = 0; p < q.size(); ++p)
    e.setReadPosition(static_cast<int>(q.size()), static_cast<int>(p), q[p].base, q[p].ins, q[p].del, q[p].cont);
}

// A read with pads, N bases and random qualities, and haplotypes around
// the truth with shared prefixes and suffixes.
struct Fixture {
  std::string read;
  std::vector<Quals> quals;
  std::vector<std::string> haps;
  int maxHap = 0;
};

std::string randomBases(std::mt19937& rng, int n, double nRate = 0.02) {
  static const char kBases[] = "ACGT";
  std::string s(n, 'A');
  for (char& c : s) c = std::uniform_real_distribution<>(0, 1)(rng) < nRate ? 'N' : kBases[rng() % 4];
  return s;
}

Fixture makeFixture(std::mt19937& rng, int readLen, int hapLen, int pads) {
  Fixture f;
  std::string truth = randomBases(rng, hapLen);
  int start = static_cast<int>(rng() % std::max(1, hapLen - readLen + 1));
  std::string body = truth.substr(start, std::min(readLen, hapLen));
  for (char& c : body)
    if (rng() % 25 == 0) c = "ACGT"[rng() % 4];  // sequencing errors
  if (rng() % 4 == 0 && body.size() > 6) body.erase(body.size() / 2, 1 + rng() % 3);  // an indel
  f.read = std::string(pads, 'Z') + body + std::string(pads, 'Z');
  for (size_t p = 0; p < f.read.size(); ++p) {
    Quals q;
    bool pad = f.read[p] == 'Z';
    bool edge = pad && (p + 1 == static_cast<size_t>(pads) || p == pads + body.size());
    q.base = pad ? 127 : static_cast<uint8_t>(2 + rng() % 59);
    q.ins = pad ? (edge ? 6 : 127) : static_cast<uint8_t>(10 + rng() % 50);
    q.del = pad ? (edge ? 6 : 127) : static_cast<uint8_t>(10 + rng() % 50);
    q.cont = static_cast<uint8_t>(rng() % 3 == 0 ? 10 : 3 + rng() % 40);
    f.quals.push_back(q);
  }
  std::string padded = std::string(pads, 'Z') + truth + std::string(pads, 'Z');
  f.haps.push_back(padded);
  for (int k = 0; k < 5; ++k) {
    std::string h = padded;
    int at = pads + static_cast<int>(rng() % std::max(1, hapLen));
    switch (rng() % 3) {
      case 0: h[at] = "ACGTN"[rng() % 5]; break;
      case 1: h.insert(at, randomBases(rng, 1 + rng() % 4, 0)); break;
      default: h.erase(at, std::min<size_t>(1 + rng() % 4, h.size() - at - pads)); break;
    }
    f.haps.push_back(h);
  }
  f.haps.push_back(f.haps[2]);  // a repeat: computed from the cache alone
  std::sort(f.haps.begin(), f.haps.end());
  for (auto& h : f.haps) f.maxHap = std::max(f.maxHap, static_cast<int>(h.size()));
  return f;
}

// Scores the fixture's haplotypes in order with one engine.
std::vector<double> scoreAll(PairHMM::Engine& e, const Fixture& f) {
  e.initialize(static_cast<int>(f.read.size()) + 3, f.maxHap, 0);
  setRead(e, f.quals);
  std::vector<double> v;
  for (auto& h : f.haps)
    v.push_back(e.compute(static_cast<int>(f.read.size()), f.read.data(), static_cast<int>(h.size()), h.data(), false));
  return v;
}

}  // namespace

TEST(PairHMMEngine, ReferenceSumEqualsPathEnumeration) {
  std::mt19937 rng(3);
  for (int t = 0; t < 20; ++t) {
    std::string read = randomBases(rng, 1 + t % 4, 0.1), hap = randomBases(rng, 1 + t % 5, 0.1);
    std::vector<Quals> q;
    for (size_t p = 0; p < read.size(); ++p)
      q.push_back({static_cast<uint8_t>(5 + rng() % 30), static_cast<uint8_t>(5 + rng() % 30),
                   static_cast<uint8_t>(5 + rng() % 30), static_cast<uint8_t>(3 + rng() % 20)});
    EXPECT_NEAR(reference(read, q, hap), enumerated(read, q, hap), 1e-14) << read << " " << hap;
  }
}

TEST(PairHMMEngine, OneBaseRead) {
  for (const char* name : kEngines) {
    auto e = make(name);
    if (!e) continue;
    e->initialize(1, 4, 0);
    e->setReadPosition(1, 0, 30, 45, 45, 10);
    double v = e->compute(1, "A", 4, "ACGT", false);
    EXPECT_NEAR(v, std::log10(0.225), 1e-5) << name;
    EXPECT_NEAR(v, -0.64782, 5e-6) << name;
    // A second, longer batch size changes nothing but the scale.
    e->initialize(8, 40, 0);
    e->setReadPosition(1, 0, 30, 45, 45, 10);
    EXPECT_NEAR(e->compute(1, "A", 4, "ACGT", false), v, 1e-6) << name;
    // 'N' on either side takes the agreeing emission: Sum e = 4 * 0.999.
    e->setReadPosition(1, 0, 30, 45, 45, 10);
    EXPECT_NEAR(e->compute(1, "N", 4, "ACGT", false), std::log10(0.9 * 0.999), 1e-5) << name;
    e->setReadPosition(1, 0, 30, 45, 45, 10);
    EXPECT_NEAR(e->compute(1, "A", 4, "NNNN", false), std::log10(0.9 * 0.999), 1e-5) << name;
    // The pad letter matches only itself.
    e->setReadPosition(1, 0, 30, 45, 45, 10);
    EXPECT_NEAR(e->compute(1, "Z", 2, "ZA", false), std::log10(0.9 * (0.999 + 0.001 / 3) / 2), 1e-5) << name;
    // An empty haplotype has no likelihood.
    double empty = e->compute(1, "A", 0, "", false);
    EXPECT_TRUE(std::isnan(empty) && !std::signbit(empty)) << name;
  }
}

TEST(PairHMMEngine, RandomFixturesAgainstExactSum) {
  std::mt19937 rng(11);
  for (int t = 0; t < 24; ++t) {
    int readLen = 1 + static_cast<int>(rng() % 40), hapLen = readLen + static_cast<int>(rng() % 30);
    Fixture f = makeFixture(rng, readLen, hapLen, t % 3 == 0 ? static_cast<int>(1 + rng() % 3) : 0);
    std::vector<double> want;
    for (auto& h : f.haps) want.push_back(reference(f.read, f.quals, h));
    std::vector<std::vector<double>> got;
    for (const char* name : kEngines) {
      auto e = make(name);
      if (!e) {
        got.emplace_back();
        continue;
      }
      got.push_back(scoreAll(*e, f));
      for (size_t k = 0; k < f.haps.size(); ++k) {
        if (isFloat(name) && want[k] < kFloatFloor) continue;
        EXPECT_NEAR(got.back()[k], want[k], tolerance(name)) << name << " read " << f.read << " hap " << f.haps[k];
      }
      // Identical haplotypes next to each other give identical values.
      for (size_t k = 1; k < f.haps.size(); ++k) {
        if (f.haps[k] != f.haps[k - 1]) continue;
        EXPECT_EQ(got.back()[k], got.back()[k - 1]) << name;
      }
    }
    for (size_t x = 0; x < got.size(); ++x)
      for (size_t y = x + 1; y < got.size(); ++y) {
        if (got[x].empty() || got[y].empty()) continue;
        for (size_t k = 0; k < f.haps.size(); ++k) {
          if ((isFloat(kEngines[x]) || isFloat(kEngines[y])) && want[k] < kFloatFloor) continue;
          EXPECT_NEAR(got[x][k], got[y][k], tolerance(kEngines[x], kEngines[y])) << kEngines[x] << " " << kEngines[y];
        }
      }
  }
}

TEST(PairHMMEngine, ColumnReuseMatchesScratch) {
  std::mt19937 rng(29);
  for (int t = 0; t < 10; ++t) {
    Fixture f = makeFixture(rng, 20 + static_cast<int>(rng() % 30), 60 + static_cast<int>(rng() % 40), t % 2 ? 2 : 0);
    for (const char* name : kEngines) {
      auto e = make(name);
      if (!e) continue;
      std::vector<double> reused = scoreAll(*e, f);
      for (size_t k = 0; k < f.haps.size(); ++k) {
        auto fresh = make(name);
        fresh->initialize(static_cast<int>(f.read.size()) + 3, f.maxHap, 0);
        setRead(*fresh, f.quals);
        double v = fresh->compute(static_cast<int>(f.read.size()), f.read.data(), static_cast<int>(f.haps[k].size()),
                                  f.haps[k].data(), false);
        if (isFloat(name) && v < kFloatFloor) continue;
        EXPECT_NEAR(reused[k], v, tolerance(name)) << name << " hap " << k;
      }
    }
  }
}

TEST(PairHMMEngine, LongReadStaysInFloatRange) {
  // 150 bases against 400: the result is well below the float engines'
  // floor only for a read that does not fit; a fitting one stays above it.
  std::mt19937 rng(41);
  Fixture f = makeFixture(rng, 150, 400, 0);
  for (auto& q : f.quals) q.base = 30;
  double want = reference(f.read, f.quals, f.haps[0]);
  for (const char* name : kEngines) {
    auto e = make(name);
    if (!e) continue;
    std::vector<double> got = scoreAll(*e, f);
    if (isFloat(name) && want < kFloatFloor) continue;
    EXPECT_NEAR(got[0], want, tolerance(name)) << name;
  }
}
