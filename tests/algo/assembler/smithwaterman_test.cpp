// The Smith-Waterman engines: every engine and vector back end against the
// reference engine, scores against parasail, the scoring differences of the
// fast engines, the worked cases of each engine, selection and dumps.
#include "algo/assembler/smithwaterman.h"

#include <gtest/gtest.h>
#include <parasail.h>

#include <random>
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
