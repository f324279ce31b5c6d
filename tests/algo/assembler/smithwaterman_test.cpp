// The Smith-Waterman engines: every engine and vector back end against the
// reference engine, scores against parasail, the scoring differences of the
// fast engines, the worked cases of each engine, selection and dumps.
#include "algo/assembler/smithwaterman.h"

#include <gtest/gtest.h>
#include <parasail.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <string>
#include <vector>

#include "tests/algo/assembler/sw_engines.h"

using namespace SMITHWATERMAN;
using swtest::allEngines;
using swtest::Outcome;
using swtest::run;
using swtest::show;

namespace {

std::string randomSeq(std::mt19937& rng, int len, bool with_n = true) {
  static const char kB[] = "ACGTN";
  std::string s(size_t(len), 'A');
  for (auto& ch : s) ch = kB[rng() % (with_n ? 5 : 4)];
  return s;
}

// A mutated copy: substitutions, insertions and deletions.
std::string mutate(std::mt19937& rng, const std::string& s, int edits) {
  std::string t = s;
  for (int e = 0; e < edits && !t.empty(); ++e) {
    const size_t at = rng() % t.size();
    switch (rng() % 3) {
      case 0: t[at] = "ACGT"[rng() % 4]; break;
      case 1: t.insert(at, std::string(1 + rng() % 4, "ACGT"[rng() % 4])); break;
      default: t.erase(at, std::min<size_t>(1 + rng() % 4, t.size() - at)); break;
    }
  }
  if (t.empty()) t = "A";
  return t;
}

struct Pair {
  std::string ref, alt;
};

// The suite: lengths 1 to 2000, alternates shorter than one block or of
// 8k + 1 and 16k + 1 bases.
std::vector<Pair> suite(unsigned seed, bool long_pairs) {
  std::mt19937 rng(seed);
  std::vector<Pair> out;
  const int alt_lens[] = {1, 2, 3, 5, 7, 8, 9, 17, 25, 33, 49, 65, 97, 129, 161};
  for (int a : alt_lens) {
    for (int k = 0; k < 3; ++k) {
      const int rl = 1 + int(rng() % 200);
      std::string ref = randomSeq(rng, rl);
      std::string alt;
      if (k == 0) alt = randomSeq(rng, a);
      else {
        alt = mutate(rng, ref.substr(rng() % ref.size()), 1 + int(rng() % 4));
        alt.resize(size_t(a), 'G');
        for (size_t i = 0; i < alt.size(); ++i)
          if (!alt[i]) alt[i] = 'C';
      }
      out.push_back({ref, alt});
    }
  }
  // Longer pairs up to 2000 bases.
  if (long_pairs)
  for (int len : {300, 801, 1999}) {
    std::string ref = randomSeq(rng, len);
    out.push_back({ref, mutate(rng, ref, len / 50)});
  }
  out.push_back({"A", "A"});
  out.push_back({"A", "C"});
  out.push_back({"ACGT", "CGT"});
  return out;
}

struct Scores {
  int match, mismatch, open, extend;
};
const Scores kScores[] = {{1, -1, -1, -1}, {200, -150, -260, -11}, {2, -3, -5, -2}, {3, -1, -1, -4}};

}  // namespace

TEST(SmithWaterman, EveryEngineMatchesReferenceEngine) {
  auto engines = allEngines();
  SWEngineOrig orig;
  int compared = 0;
  for (const Scores& sc : kScores) {
    const Parameters p(sc.match, sc.mismatch, sc.open, sc.extend);
    for (const Pair& pr : suite(unsigned(sc.match * 7 + 3), sc.match == 200)) {
      for (int st = 0; st <= 4; ++st) {
        // The longest pair: once end to end and once local.
        if (pr.ref.size() > 1000 && st != END_TO_END && st != LOCAL) continue;
        for (int band : {0, 3, 17}) {
          if (band && (st != END_TO_END && st != OPEN_REF_END)) continue;
          if (band && pr.ref.size() > 300) continue;
          const auto strategy = OVERHANG_STRATEGY(st);
          const Outcome want = run(orig, pr.ref, pr.alt, p, strategy, band);
          for (auto& e : engines) {
            Outcome got;
            swtest::withKernel(e, [&] { got = run(*e.engine, pr.ref, pr.alt, p, strategy, band); });
            ASSERT_EQ(show(want), show(got)) << e.name << " strategy " << st << " band " << band << "\nref "
                                             << pr.ref << "\nalt " << pr.alt;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

namespace {

// parasail's score for the alignment mode that matches a strategy.
int parasailScore(const std::string& ref, const std::string& alt, const Scores& sc, int strategy) {
  parasail_matrix_t* m = parasail_matrix_create("ACGTN", sc.match, sc.mismatch);
  const int open = -sc.open, ext = -sc.extend;
  parasail_result_t* r = nullptr;
  const char* a = alt.data();
  const int al = int(alt.size()), rl = int(ref.size());
  switch (strategy) {
    case END_TO_END: r = parasail_nw(a, al, ref.data(), rl, open, ext, m); break;
    case OPEN_REF_END: r = parasail_sg_de(a, al, ref.data(), rl, open, ext, m); break;
    case LOCAL: r = parasail_sw(a, al, ref.data(), rl, open, ext, m); break;
    default: r = parasail_sg(a, al, ref.data(), rl, open, ext, m); break;
  }
  int score = r->score;
  parasail_result_free(r);
  parasail_matrix_free(m);
  // Our semi-global ends may also be border cells (nothing aligned at one
  // end), which parasail does not consider.
  if (strategy == CLIP_OVERHANGS || strategy == COUNT_OVERHANGS) score = std::max(score, 0);
  if (strategy == OPEN_REF_END) score = std::max(score, sc.open + (al - 1) * sc.extend);
  return score;
}

}  // namespace

TEST(SmithWaterman, UnbandedScoresEqualParasail) {
  auto engines = allEngines();
  int compared = 0;
  for (const Scores& sc : {kScores[0], kScores[1], kScores[2]}) {
    const Parameters p(sc.match, sc.mismatch, sc.open, sc.extend);
    for (const Pair& pr : suite(unsigned(sc.match * 11 + 5), false)) {
      for (int st = 0; st <= 4; ++st) {
        const int want = parasailScore(pr.ref, pr.alt, sc, st);
        for (auto& e : engines) {
          if (e.name.find("sse41") == std::string::npos && e.name != "orig" && e.name != "base-ar") continue;
          Outcome got;
          swtest::withKernel(e, [&] { got = run(*e.engine, pr.ref, pr.alt, p, OVERHANG_STRATEGY(st)); });
          ASSERT_EQ(want, got.score) << e.name << " strategy " << st << "\nref " << pr.ref << "\nalt " << pr.alt;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 500);
}

// How the fast engines compare bytes, as a table of cases.
TEST(SmithWaterman, FastEnginesCompareBytesTheirOwnWay) {
  auto engines = allEngines();
  const Parameters plain(1, -1, -1, -1);
  Parameters acgt(1, -1, -1, -1);
  acgt.setAlphabet("ACGT");
  EXPECT_EQ(0, acgt.alphabet_index[uint8_t('a')]);
  EXPECT_EQ(0, acgt.alphabet_index[uint8_t('A')]);
  EXPECT_EQ(3, acgt.alphabet_index[uint8_t('t')]);
  EXPECT_EQ(4, acgt.alphabet_index[uint8_t('N')]);
  EXPECT_EQ(4, acgt.alphabet_index[uint8_t('#')]);
  EXPECT_EQ(5, acgt.alphabet_size);
  // An asymmetric matrix: A against C scores 5, C against A scores -5.
  static const int32_t mat[25] = {2, 5, -1, -1, -1,  -5, 2, -1, -1, -1,  -1, -1, 2, -1, -1,
                                  -1, -1, -1, 2, -1,  -1, -1, -1, -1, -1};
  Parameters matrix(1, -1, -1, -1);
  matrix.setAlphabet("ACGT");
  matrix.w_matrix = mat;

  struct Case {
    const char* what;
    std::string ref, alt;
    const Parameters* p;
    int orig, ra, ar;  // END_TO_END scores
  } cases[] = {
      {"lower-case reference, no alphabet", "acgt", "ACGT", &plain, -4, 4, -4},
      {"reference R against alternate N", "R", "N", &plain, -1, 1, -1},
      {"alternate R against reference N", "N", "R", &plain, -1, -1, 1},
      {"with an alphabet, N never matches", "N", "N", &acgt, 1, -1, -1},
      {"with an alphabet, lower case maps", "a", "A", &acgt, -1, 1, -1},
      {"asymmetric matrix", "AAAA", "CCCC", &matrix, 20, 20, -8},
  };
  for (const Case& c : cases) {
    for (auto& e : engines) {
      const bool ra = e.name.find("-ra") != std::string::npos, ar = e.name.find("-ar") != std::string::npos;
      const int want = ra ? c.ra : ar ? c.ar : c.orig;
      Outcome got;
      swtest::withKernel(e, [&] { got = run(*e.engine, c.ref, c.alt, *c.p, END_TO_END); });
      EXPECT_EQ(want, got.score) << c.what << ": " << e.name;
    }
  }
}

// Weights too large for 16-bit lanes send the vector engines to their
// scalar rows: every engine still gives the reference engine's result.
TEST(SmithWaterman, LargeWeightsGiveReferenceResults) {
  auto engines = allEngines();
  SWEngineOrig orig;
  const Parameters p(4000, -4000, -4000, -4000);
  std::mt19937 rng(9);
  for (int k = 0; k < 20; ++k) {
    const std::string ref = randomSeq(rng, 40 + int(rng() % 60), false);
    const std::string alt = mutate(rng, ref, 3);
    for (int st = 0; st <= 4; ++st) {
      const Outcome want = run(orig, ref, alt, p, OVERHANG_STRATEGY(st));
      for (auto& e : engines) {
        Outcome got;
        swtest::withKernel(e, [&] { got = run(*e.engine, ref, alt, p, OVERHANG_STRATEGY(st)); });
        ASSERT_EQ(show(want), show(got)) << e.name << " strategy " << st;
      }
    }
  }
}

namespace {

// A matrix over "ACGTZ" + other where Z (the anchor) scores +-a against
// everything, the other entries match / mismatch / other-other.
std::vector<int32_t> anchorMatrix(int32_t a, int32_t match, int32_t mismatch, int32_t other) {
  std::vector<int32_t> m(36);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c)
      m[size_t(6 * r + c)] = (r == 4 || c == 4) ? (r == c ? a : -a) : (r == 5 || c == 5) ? (r == c ? other : 0)
                                                                           : (r == c ? match : mismatch);
  return m;
}

std::atomic<int> g_rowsSeen{0};
void countingRows(SwRow16& row) {
  ++g_rowsSeen;
  swRowKernels().get(simd::Isa::scalar)(row);
}

}  // namespace

// One anchor at the same end of both sequences: the vector engines run their
// vector rows on weights beyond the lane limit and give the reference
// engine's result; an anchor anywhere else keeps them on their scalar rows.
TEST(SmithWaterman, AnchoredAlignmentsRunOnTheVectorRows) {
  auto engines = allEngines();
  SWEngineOrig orig;
  struct Weights {
    int32_t anchor, match, mismatch, other, open, extend;
  };
  const Weights weights[] = {{10000, 2, -8, 2, -12, -2}, {10000, 1, -2, 1, -6, -1}, {12000, 63, -63, 63, -63, -63}};
  std::mt19937 rng(83);
  int compared = 0;
  for (const Weights& w : weights) {
    const std::vector<int32_t> m = anchorMatrix(w.anchor, w.match, w.mismatch, w.other);
    Parameters p(0, 0, w.open, w.extend);
    p.w_matrix = m.data();
    p.setAlphabet("ACGTZ");
    for (int k = 0; k < 14; ++k) {
      const int len = k < 4 ? 1 + k : 5 + int(rng() % 260);
      std::string ref = randomSeq(rng, len);
      std::string alt =
          k % 3 == 0 ? randomSeq(rng, 1 + int(rng() % 150)) : mutate(rng, ref.substr(rng() % ref.size()), 6);
      if (k % 4 == 1 && alt.size() > 40) alt.resize(alt.size() / 2);
      const bool first = k % 2 == 0;
      ref = first ? "Z" + ref : ref + "Z";
      alt = first ? "Z" + alt : alt + "Z";
      for (int st = 0; st <= 4; ++st) {
        const auto strategy = OVERHANG_STRATEGY(st);
        const Outcome want = run(orig, ref, alt, p, strategy);
        for (auto& e : engines) {
          Outcome got;
          swtest::withKernel(e, [&] { got = run(*e.engine, ref, alt, p, strategy); });
          ASSERT_EQ(show(want), show(got)) << e.name << " strategy " << st << " anchor " << w.anchor << "\nref " << ref
                                           << "\nalt " << alt;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);

  // The vector rows run for an anchor at one end of both, not otherwise.
  const std::vector<int32_t> m = anchorMatrix(10000, 2, -8, 2);
  Parameters p(0, 0, -12, -2);
  p.w_matrix = m.data();
  p.setAlphabet("ACGTZ");
  SWEngineARNEON vec;
  SwRowFn& active = fast::activeRowKernel();
  const SwRowFn saved = active;
  active = countingRows;
  const auto rowsFor = [&](const std::string& ref, const std::string& alt) {
    g_rowsSeen = 0;
    run(vec, ref, alt, p, LOCAL);
    return g_rowsSeen.load();
  };
  EXPECT_EQ(31, rowsFor("ZACGTACGTTAGCATCGATCGATCGGATCGA", "ZACGTACGTTAGCATCGATCGATCGGATCGA"));
  EXPECT_EQ(31, rowsFor("ACGTACGTTAGCATCGATCGATCGGATCGAZ", "ACGTACGTTAGCATCGATCGATCGGATCGAZ"));
  EXPECT_EQ(0, rowsFor("ZACGTACGTTAGCATCGATCGATCGGATCGA", "ACGTACGTTAGCATCGATCGATCGGATCGAZ"));
  EXPECT_EQ(0, rowsFor("ZACGTACGTTAGCATCGATZGATCGGATCGA", "ZACGTACGTTAGCATCGATCGATCGGATCGA"));
  EXPECT_EQ(0, rowsFor("ACGTACGTTAGCATCGATCGATCGGATCGA", "ZACGTACGTTAGCATCGATCGATCGGATCGA"));
  const std::vector<int32_t> big = anchorMatrix(12001, 2, -8, 2);
  p.w_matrix = big.data();
  EXPECT_EQ(0, rowsFor("ZACGTACGTTAGCATCGATCGATCGGATCGA", "ZACGTACGTTAGCATCGATCGATCGGATCGA"));
  active = saved;
}

TEST(SmithWaterman, WorkedCasesOfTheReferenceEngine) {
  auto engines = allEngines();
  const Parameters unit(1, -1, -1, -1);
  const Parameters hap(200, -150, -260, -11);
  const Parameters sharp(1, -3, -1, -1);
  struct Case {
    const char* ref;
    const char* alt;
    const Parameters* p;
    OVERHANG_STRATEGY st;
    const char* cigar;
    int score, offset, ref_end, alt_end;
  } cases[] = {
      {"ACGTTGCA", "ACGTTGCA", &hap, CLIP_OVERHANGS, "8M", 1600, 0, 8, 8},
      {"ACGT", "CGT", &unit, END_TO_END, "1D3M", 2, 0, 4, 3},
      {"CGTACGTT", "GGACGTACGTTCC", &hap, CLIP_OVERHANGS, "3S8M2S", 1600, 0, 8, 11},
      {"ACGTCCGATG", "TTACGTC", &hap, COUNT_OVERHANGS, "7M", 1000, -2, 5, 7},
      {"AA", "A", &unit, CLIP_OVERHANGS, "1M", 1, 1, 2, 1},
      {"AAAA", "CC", &unit, LOCAL, "2S", 0, 0, 0, 0},
      {"TTTTTTTT", "AAA", &sharp, OPEN_REF_END, "3I", -3, 0, 0, 3},
      // A two-base overhang past the reference end joins the last M.
      {"TTACGTAC", "ACGTACGG", &hap, COUNT_OVERHANGS, "8M", 1200, 2, 8, 6},
  };
  for (const Case& c : cases) {
    for (auto& e : engines) {
      Outcome got;
      swtest::withKernel(e, [&] { got = run(*e.engine, c.ref, c.alt, *c.p, c.st); });
      const Outcome want{c.cigar, c.score, c.offset, c.ref_end, c.alt_end};
      EXPECT_EQ(show(want), show(got)) << c.ref << " / " << c.alt << " strategy " << int(c.st) << ": " << e.name;
    }
  }
}

TEST(SmithWaterman, BandedAlignmentOutsideTheBandLeavesNoAlignment) {
  auto engines = allEngines();
  const Parameters p(1, -1, -1, -1);
  for (auto& e : engines) {
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    e.engine->align(r, "ACGTACGTAC", 10, "ACG", 3, 4, p, END_TO_END);
    EXPECT_TRUE(c.empty()) << e.name;
    EXPECT_EQ(-1, r.offset) << e.name;
    EXPECT_EQ(0, r.score) << e.name;
    EXPECT_EQ(-1, r.ref_end) << e.name;
  }
  // Through the front end, a band is ignored for other strategies.
  Cigar a, b;
  SWPairwiseAlignmentResult ra(&a), rb(&b);
  SWPairwiseAlignment sw(CLIP_OVERHANGS);
  sw.align(ra, "ACGTACGTAC", 10, "ACG", 3, 2, p);
  sw.align(rb, "ACGTACGTAC", 10, "ACG", 3, p);
  EXPECT_EQ(b.toString(), a.toString());
  EXPECT_EQ(rb.offset, ra.offset);
}

TEST(SmithWaterman, ReferenceEngineRefusesMatricesTooLargeToIndex) {
  // 60000 x 60000 cells do not fit the 32-bit cell count: a length error,
  // never a wrapped, too small allocation.
  std::string big(60000, 'A');
  SWEngineOrig orig;
  const Parameters p(1, -1, -1, -1);
  Cigar c;
  SWPairwiseAlignmentResult r(&c);
  EXPECT_THROW(orig.align(r, big.data(), int(big.size()), big.data(), int(big.size()), p, END_TO_END),
               std::length_error);
  SWPairwiseAlignmentWithAlterPath ap(END_TO_END);
  EXPECT_THROW(ap.align(r, big.data(), int(big.size()), big.data(), int(big.size()), p), std::length_error);
}

// ---------------------------------------------------------------- selection

TEST(SmithWatermanSelection, EnvironmentPicksTheEngine) {
  unsetenv("swimpl");
  std::unique_ptr<SWEngine> dflt(SWEngine::create());
  setenv("swimpl", "neon-ar", 1);
  std::unique_ptr<SWEngine> named(SWEngine::create());
  const SWEngine& namedEngine = *named;
  const SWEngine& dfltEngine = *dflt;
  EXPECT_EQ(typeid(namedEngine), typeid(dfltEngine));
  EXPECT_EQ(typeid(SWEngineARNEON), typeid(dfltEngine));
  const std::pair<const char*, const std::type_info*> names[] = {
      {"orig", &typeid(SWEngineOrig)}, {"neon-ra", &typeid(SWEngineRANEON)}, {"base-ra", &typeid(SWEngineRA)},
      {"base-ar", &typeid(SWEngineAR)}};
  for (const auto& [name, type] : names) {
    setenv("swimpl", name, 1);
    std::unique_ptr<SWEngine> e(SWEngine::create());
    const SWEngine& engine = *e;
    EXPECT_EQ(*type, typeid(engine)) << name;
    std::unique_ptr<SWEngine> fresh(e->newInstance());
    const SWEngine& freshEngine = *fresh;
    EXPECT_EQ(*type, typeid(freshEngine)) << name;
  }
  unsetenv("swimpl");
}

TEST(SmithWatermanSelectionDeathTest, WrongNamesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* bad : {"ORIG", "neon"}) {
    EXPECT_DEATH(
        {
          setenv("swimpl", bad, 1);
          delete SWEngine::create();
        },
        "SMITHWATERMAN::SWEngine::create\\(\\).*swimpl")
        << bad;
  }
  EXPECT_DEATH(Parameters(1, 1, -1, -1), "w_mismatch <= 0");
  EXPECT_DEATH(Parameters(1, -1, 1, -1), "w_open <= 0");
}

TEST(SmithWatermanSelection, OneEnginePerThread) {
  SWPairwiseAlignment a(END_TO_END), b(CLIP_OVERHANGS);
  EXPECT_EQ(a.engine, b.engine);
  SWEngine* other = nullptr;
  std::thread t([&] { other = SWPairwiseAlignment(END_TO_END).engine; });
  t.join();
  EXPECT_NE(a.engine, other);
}

namespace {

// A copy with about rate * length edits of up to 4 bases each: about a
// third substitutions, insertions and deletions.
std::string mutateRate(std::mt19937& rng, const std::string& s, double rate) {
  return mutate(rng, s, std::max(1, int(rate * double(s.size()) / 2.5)));
}

// Runs f(engine case, kernel, parameters, scores) for the vector AR engine
// on every supported back end and each of the scores.
template <class F>
void onVectorBackEnds(std::initializer_list<Scores> scores, F f) {
  for (simd::Isa isa : simd::supported_isas()) {
    const SwRowFn k = swRowKernels().get(isa);
    if (!k) continue;
    swtest::EngineCase ec{simd::isa_name(isa), std::make_unique<SWEngineARNEON>(), k};
    swtest::withKernel(ec, [&] {
      for (const Scores& sc : scores) f(ec, k, Parameters(sc.match, sc.mismatch, sc.open, sc.extend), sc);
    });
  }
}

}  // namespace

// The windowed fast path (END_TO_END and CLIP_OVERHANGS) against the full
// matrix of the same vector engine, on every vector back end: pairs up to 30 kb with up
// to 10% edits, pairs whose best path lies on a far diagonal (a shifted
// copy, a clip with a long foreign prefix), unrelated pairs and short ones.
// The results must be identical; the near-identical pairs must also be
// decided inside a window (the fast path is taken).
TEST(SmithWaterman, NearDiagonalAlignmentEqualsTheFullMatrix) {
  std::mt19937 rng(138);
  std::vector<Pair> pairs;
  for (int len : {1, 3, 9, 40, 200, 1000, 2500, 5000, 10000}) {
    for (double rate : {0.0, 0.01, 0.04, 0.1}) {
      const std::string ref = randomSeq(rng, len, false);
      pairs.push_back({ref, mutateRate(rng, ref, rate)});
    }
  }
  {
    const std::string ref = randomSeq(rng, 30000, false);
    pairs.push_back({mutateRate(rng, ref, 0.1), ref});
  }
  for (int len : {3000, 8000}) {
    const std::string ref = randomSeq(rng, len, false);
    pairs.push_back({ref, ref.substr(size_t(len / 3)) + randomSeq(rng, len / 3, false)});      // shifted copy
    pairs.push_back({ref, randomSeq(rng, len / 2, false) + mutateRate(rng, ref, 0.02)});        // foreign prefix
    pairs.push_back({ref, mutateRate(rng, ref.substr(0, size_t(len / 2)), 0.03)});              // a prefix
    pairs.push_back({ref.substr(size_t(len / 4)), mutateRate(rng, ref, 0.03)});                 // longer alternate
    pairs.push_back({ref, randomSeq(rng, len, false)});                                          // unrelated
    const std::string unit = randomSeq(rng, 37, false);
    std::string rep;
    while (rep.size() < size_t(len)) rep += unit;
    pairs.push_back({rep, mutateRate(rng, rep.substr(50), 0.02)});                              // a repeat
  }
  int compared = 0, windowed = 0;
  onVectorBackEnds({{1, -4, -6, -1}, {1, -1, -1, -1}, {2, -3, -5, -2}},
                   [&](const swtest::EngineCase& ec, SwRowFn k, const Parameters& p, const Scores& sc) {
        for (const Pair& pr : pairs) {
          // Pairs of more than 2 kb on the default back end only, with the
          // calling scores; the 30 kb pair (a full matrix of 900 M cells)
          // once.
          const bool best = k == swRowKernels().best() && sc.mismatch == -4;
          if (pr.ref.size() > 2000 && !best) continue;
          Outcome want;
          for (OVERHANG_STRATEGY st : {END_TO_END, CLIP_OVERHANGS}) {
            if (pr.ref.size() > 12000 && st == END_TO_END) continue;
            want = run(*ec.engine, pr.ref, pr.alt, p, st);
            SWPairwiseAlignment sw(st);
            sw.engine = ec.engine.get();
            Cigar c;
            SWPairwiseAlignmentResult r(&c);
            sw.alignNearDiagonal(r, pr.ref.data(), int(pr.ref.size()), pr.alt.data(), int(pr.alt.size()), p);
            ASSERT_EQ(show(want), show(swtest::outcome(c, r)))
                << ec.name << " strategy " << st << " scores " << sc.match << "," << sc.mismatch << " lengths "
                << pr.ref.size() << "," << pr.alt.size();
            ++compared;
          }
          // A window a tenth of the length wide decides the pairs of 1%
          // edits on its own.
          const int w = int(pr.ref.size() / 10) + 8;
          Cigar wc;
          SWPairwiseAlignmentResult wr(&wc);
          const int d = int(pr.ref.size()) - int(pr.alt.size());
          ASSERT_TRUE(static_cast<SWEngineAR*>(ec.engine.get())
                          ->alignWindow(wr, pr.ref.data(), int(pr.ref.size()), pr.alt.data(), int(pr.alt.size()),
                                        std::min(0, d) - w, std::max(0, d) + w, p));
          EXPECT_LE(wr.score, want.score);
          if (show(swtest::outcome(wc, wr)) == show(want)) ++windowed;
        }
      });
  EXPECT_GT(compared, 100);
  EXPECT_GT(windowed, compared / 4);
  // Engines without windowed rows run the full matrix.
  SWEngineOrig orig;
  SWEngineAR scalarAr;
  const Parameters p(1, -4, -6, -1);
  for (SWEngine* e : {static_cast<SWEngine*>(&orig), static_cast<SWEngine*>(&scalarAr)}) {
    const Pair& pr = pairs[20];
    const Outcome want = run(*e, pr.ref, pr.alt, p, CLIP_OVERHANGS);
    SWPairwiseAlignment sw(CLIP_OVERHANGS);
    sw.engine = e;
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    sw.alignNearDiagonal(r, pr.ref.data(), int(pr.ref.size()), pr.alt.data(), int(pr.alt.size()), p);
    EXPECT_EQ(show(want), show(swtest::outcome(c, r)));
  }
  Cigar c;
  SWPairwiseAlignmentResult r(&c);
  EXPECT_FALSE(scalarAr.alignWindow(r, "ACGT", 4, "ACGT", 4, -2, 2, p));
}

// Clipped-end alignments of short sequences inside long ones from the
// windows around exact seeds, against the full matrix on every vector back
// end: clips at the start, middle and end of a 6 kb sequence with up to 10%
// edits, a 40-base insertion or deletion (paths far off the seed's
// diagonal), bases outside ACGT (N on both sides, lowercase and other bytes
// in the clip: only bases that score as matches make seeds), a clip from a
// tandem repeat (seeds on many diagonals), two distant copies and an
// unrelated clip. Each result equals the full matrix's, and the seeds
// decide the near-identical clips.
TEST(SmithWaterman, SeededClipAlignmentEqualsTheFullMatrix) {
  std::mt19937 rng(1381);
  const std::string ref = randomSeq(rng, 6000, false);
  std::vector<Pair> pairs;
  for (int len : {300, 1000})
    for (int at : {0, 2500, 6000 - len})
      for (double rate : {0.0, 0.02, 0.05, 0.1}) pairs.push_back({ref, mutateRate(rng, ref.substr(size_t(at), size_t(len)), rate)});
  const std::string mid = ref.substr(3000, 1200);
  pairs.push_back({ref, mid.substr(0, 600) + randomSeq(rng, 40, false) + mid.substr(600)});  // insertion
  pairs.push_back({ref, mid.substr(0, 600) + mid.substr(640)});                              // deletion
  {
    // After an insertion, a stretch with a mismatch every tenth base: no
    // seed on its diagonal, yet it pairs at a profit, off the first window.
    std::string tail = ref.substr(3600, 500);
    for (size_t i = 5; i < tail.size(); i += 10) tail[i] = tail[i] == 'A' ? 'C' : 'A';
    pairs.push_back({ref, ref.substr(3000, 600) + randomSeq(rng, 60, false) + tail});
    // The only seed far from the best path, which has none: the first
    // window's score proves nothing.
    std::string far = ref.substr(3000, 1000);
    for (size_t i = 5; i < far.size(); i += 10) far[i] = far[i] == 'A' ? 'C' : 'A';
    pairs.push_back({ref, ref.substr(500, 100) + far});
  }
  {
    std::string nref = ref, clip = mid;
    for (int i = 0; i < 1200; i += 97) nref[size_t(3000 + i)] = 'N', clip[size_t(i)] = 'N';
    for (int i = 5; i < 1200; i += 131) clip[size_t(i)] = char(tolower(clip[size_t(i)]));
    clip[700] = 'x';
    pairs.push_back({nref, clip});
    std::string lower = mid;
    for (char& c : lower) c = char(tolower(c));
    pairs.push_back({ref, lower});  // no base pairs as a match: no seeds
  }
  {
    const std::string unit = randomSeq(rng, 37, false);
    std::string rep = ref.substr(0, 1000);
    while (rep.size() < 5000) rep += unit;
    pairs.push_back({rep, mutateRate(rng, rep.substr(1500, 900), 0.02)});
  }
  pairs.push_back({ref.substr(0, 2000) + mid + ref.substr(2000, 2000) + mid, mutateRate(rng, mid, 0.02)});  // two copies
  pairs.push_back({ref, randomSeq(rng, 800, false)});
  int compared = 0, seeded = 0;
  onVectorBackEnds({{1, -4, -6, -1}, {2, -3, -5, -2}, {1, -1, -1, -1}},
                   [&](const swtest::EngineCase& ec, SwRowFn k, const Parameters& p, const Scores& sc) {
        // Other back ends: the calling scores on the shorter clips.
        const bool best = k == swRowKernels().best();
        if (!best && sc.mismatch != -4) return;
        for (const Pair& pr : pairs) {
          if (!best && pr.alt.size() > 400) continue;
          const Outcome want = run(*ec.engine, pr.ref, pr.alt, p, CLIP_OVERHANGS);
          SWPairwiseAlignment sw(CLIP_OVERHANGS);
          sw.engine = ec.engine.get();
          Cigar c, sc2;
          SWPairwiseAlignmentResult r(&c), sr(&sc2);
          sw.alignNearDiagonal(r, pr.ref.data(), int(pr.ref.size()), pr.alt.data(), int(pr.alt.size()), p);
          ASSERT_EQ(show(want), show(swtest::outcome(c, r)))
              << ec.name << " scores " << sc.match << "," << sc.mismatch << " lengths " << pr.ref.size() << ","
              << pr.alt.size();
          if (sw.alignFromSeeds(sr, pr.ref.data(), int(pr.ref.size()), pr.alt.data(), int(pr.alt.size()), p)) {
            ASSERT_EQ(show(want), show(swtest::outcome(sc2, sr))) << ec.name << " seeds, lengths " << pr.alt.size();
            ++seeded;
          }
          ++compared;
        }
      });
  EXPECT_GT(compared, 60);
  // At least the copies of up to 5% edits under the calling scores.
  EXPECT_GE(seeded, 12);
}

// Freeing an engine's scratch between alignments (a large one, then
// smaller and larger ones) changes no result: each equals a fresh engine's.
TEST(SmithWaterman, TrimmedScratchGivesTheSameAlignments) {
  std::mt19937 rng(32);
  const Parameters p(1, -4, -6, -1);
  SWEngineARNEON kept;
  for (int len : {4000, 300, 6000, 50}) {
    const std::string ref = randomSeq(rng, len, false);
    const std::string alt = mutateRate(rng, ref, 0.05);
    for (OVERHANG_STRATEGY st : {END_TO_END, CLIP_OVERHANGS}) {
      SWEngineARNEON fresh;
      const Outcome want = run(fresh, ref, alt, p, st);
      EXPECT_EQ(show(want), show(run(kept, ref, alt, p, st))) << len << " strategy " << st;
      kept.trimScratch(size_t(1) << 20);  // frees the codes of the alignments above 1 MB
      EXPECT_EQ(show(want), show(run(kept, ref, alt, p, st))) << len << " strategy " << st << " after a trim";
    }
  }
}

// Banded end-to-end alignments through the front end on every vector back
// end equal the reference engine's banded ones: near-identical pairs up to
// 2 kb with the band the hybrid scoring gives (|length difference| x 1.5 +
// 10), paths that leave the band and come back (a deletion then an
// insertion of 20 bases: the window's path is not the band's), a net indel
// at the band's edge, narrow bands, unrelated pairs and N.
TEST(SmithWaterman, BandedEndToEndFrontEndIsTheBandsOwn) {
  std::mt19937 rng(1390);
  struct Case {
    Pair pr;
    int band;
  };
  std::vector<Case> cases;
  for (int len : {20, 300, 2000})
    for (double rate : {0.0, 0.01, 0.03}) {
      const std::string ref = randomSeq(rng, len, false);
      const std::string alt = mutateRate(rng, ref, rate);
      const int d = std::abs(int(ref.size()) - int(alt.size()));
      for (int band : {int(d * 1.5 + 10), d + 2, 3}) cases.push_back({{ref, alt}, band});
    }
  {
    const std::string ref = randomSeq(rng, 1200, false);
    const std::string wander = ref.substr(0, 300) + ref.substr(320, 300) + randomSeq(rng, 20, false) + ref.substr(620);
    for (int band : {10, 15, 22, 40}) cases.push_back({{ref, wander}, band});
    const std::string edge = ref.substr(0, 600) + ref.substr(608);  // 8 bases gone
    for (int band : {9, 10, 11, 22}) cases.push_back({{ref, edge}, band});
    cases.push_back({{ref, randomSeq(rng, 1190, false)}, 25});
    cases.push_back({{randomSeq(rng, 400, true), randomSeq(rng, 405, true)}, 18});
  }
  // The reference engine's results, once per scores.
  SWEngineOrig orig;
  std::vector<std::string> wants[2];
  for (int s = 0; s < 2; ++s) {
    const Parameters p = s == 0 ? Parameters(200, -150, -260, -11) : Parameters(1, -4, -6, -1);
    for (const Case& c : cases) wants[s].push_back(show(run(orig, c.pr.ref, c.pr.alt, p, END_TO_END, c.band)));
  }
  int compared = 0;
  onVectorBackEnds({{200, -150, -260, -11}, {1, -4, -6, -1}},
                   [&](const swtest::EngineCase& ec, SwRowFn, const Parameters& p, const Scores& sc) {
                     for (size_t i = 0; i < cases.size(); ++i) {
                       const Case& c = cases[i];
                       const std::string& want = wants[sc.match == 200 ? 0 : 1][i];
                       SWPairwiseAlignment sw(END_TO_END);
                       sw.engine = ec.engine.get();
                       Cigar cg;
                       SWPairwiseAlignmentResult r(&cg);
                       sw.align(r, c.pr.ref.data(), int(c.pr.ref.size()), c.pr.alt.data(), int(c.pr.alt.size()),
                                c.band, p);
                       ASSERT_EQ(want, show(swtest::outcome(cg, r)))
                           << ec.name << " band " << c.band << " lengths " << c.pr.ref.size() << ","
                           << c.pr.alt.size();
                       ++compared;
                     }
                   });
  EXPECT_GE(compared, 2 * int(cases.size()));
}
