// Batches of alternates against one reference on the AR engines: the rows
// an alternate shares with the previous one are reused, and every result is
// the one-pass alignment's.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/smithwaterman.h"
#include "tests/algo/assembler/sw_engines.h"

using namespace SMITHWATERMAN;
using swtest::Outcome;
using swtest::show;

namespace {

// Aligns one alternate as a step of a batch: the reference, weights and strategy come from the
// last reset on e, so that call must come first, and alt may not exceed the length limit given
// there. The default hint of -1 names no split position.
Outcome slot5(SWEngine& e, const std::string& alt, int hint = -1) {
  Cigar c;
  SWPairwiseAlignmentResult r(&c);
  e.align(alt.data(), int(alt.size()), r, hint);
  return swtest::outcome(c, r);
}

// Returns count copies of ref with one to three random edits each. They come back sorted, so that
// neighbours tend to share long prefixes, whose rows the engine can reuse. Duplicates and
// unchanged copies can occur, since a substitution may draw the base already there.
std::vector<std::string> haplotypes(std::mt19937& rng, const std::string& ref, int count) {
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) {
    std::string h = ref;
    const int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // Keeps five bases free at either end: with 100 bases, at runs from 5 to 94, so an erase of
      // up to five stays inside the string. The subtraction is unsigned, so h must stay longer
      // than 10 bases through all edits.
      const size_t at = 5 + rng() % (h.size() - 10);
      switch (rng() % 3) {
        case 0: h[at] = "ACGT"[rng() % 4]; break;
        case 1: h.insert(at, std::string(1 + rng() % 5, "ACGT"[rng() % 4])); break;
        default: h.erase(at, 1 + rng() % 5); break;
      }
    }
    out.push_back(h);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the shared stitch switch for one scope and puts the old value back at its end, also when a
// failed assertion leaves that scope early.
struct StitchSetting {
  int saved;
  explicit StitchSetting(int v) : saved(switches().stitch) { switches().stitch = v; }
  ~StitchSetting() { switches().stitch = saved; }
};

}  // namespace

TEST(SmithWatermanStitch, BatchesEqualOnePassAlignments) {
  std::mt19937 rng(5);
  const Parameters p(200, -150, -260, -11);
  for (auto& e : swtest::allEngines()) {
    if (e.name.find("-ar") == std::string::npos) continue;
    std::string ref(100, 'A');
    for (auto& ch : ref) ch = "ACGT"[rng() % 4];
    const auto haps = haplotypes(rng, ref, 16);
    size_t longest = 0;
    // The limit passed to reset covers the whole batch, so it has to be the longest alternate's
    // length.
    for (const auto& h : haps) longest = std::max(longest, h.size());
    for (int st = 0; st <= 4; ++st) {
      for (int stitch : {1, 2, 0}) {
        StitchSetting s(stitch);
        // The expected results come from a separate engine, so that computing them between two
        // batch calls leaves the rows kept by e.engine alone.
        std::unique_ptr<SWEngine> one(e.engine->newInstance());
        swtest::withKernel(e, [&] {
          e.engine->reset(ref.data(), int(ref.size()), int(longest), p, OVERHANG_STRATEGY(st));
          for (size_t k = 0; k < haps.size(); ++k) {
            const Outcome want = swtest::run(*one, ref, haps[k], p, OVERHANG_STRATEGY(st));
            // With 16 alternates the hints are -1 for 0, 3, 6 and so on, and otherwise k itself
            // (1, 2, 4, 5 up to 14). They have no relation to the edits: a hint may change the
            // work done, not the result.
            const Outcome got = slot5(*e.engine, haps[k], k % 3 == 0 ? -1 : int(k % 40));
            ASSERT_EQ(show(want), show(got)) << e.name << " strategy " << st << " stitch " << stitch << " #" << k;
          }
        });
      }
    }
  }
}

// Alternates that share a prefix and a suffix with the reference, with the
// edit (often an indel in a repeat, so that several paths tie) next to the
// split, in the batch caller's order and with the caller's hint as well as
// hints just before, at and after the edit.
TEST(SmithWatermanStitch, HintedBatchesWithSharedEndsEqualOnePassAlignments) {
  std::mt19937 rng(113);
  // The usual weights, and small ones under which many paths tie.
  for (const Parameters& p : {Parameters(200, -150, -260, -11), Parameters(2, -2, -3, -1)}) {
    struct Case {
      const char* name;
      std::string ref;
    };
    const std::vector<Case> cases = {
        {"tandem repeat", "GATTACAGGCACACACACACACATTGCAGGATCCATGA"},
        {"homopolymer", "TTGACCGTAAAAAAAAAGCTTGACGGATCGATTTAGC"},
        {"random", ""},
    };
    for (const auto& c : cases) {
      std::string ref = c.ref;
      // The empty entry stands for a random reference of 60 bases, drawn anew for each set of
      // weights.
      if (ref.empty()) {
        ref.resize(60);
        for (auto& ch : ref) ch = "ACGT"[rng() % 4];
      }
      std::vector<std::string> alts = {ref};
      // Runs parallel to alts. The unedited reference has no edit position, so its middle is used.
      std::vector<int> edit_at = {int(ref.size()) / 2};
      for (int k = 0; k < 24; ++k) {
        std::string h = ref;
        const int at = 8 + int(rng() % (ref.size() - 16));
        const int len = 1 + int(rng() % 4);
        switch (k % 4) {
          case 0: h.erase(size_t(at), size_t(len)); break;
          // The copied bases land directly before the originals, so the gap can be placed on
          // either copy at equal score.
          case 1: h.insert(size_t(at), h.substr(size_t(at), size_t(len))); break;  // a duplication
          case 2: h[size_t(at)] = h[size_t(at)] == 'A' ? 'C' : 'A'; break;
          default: h.insert(size_t(at), std::string(size_t(len), "ACGT"[rng() % 4])); break;
        }
        alts.push_back(h);
        edit_at.push_back(at);
      }
      alts.push_back(ref.substr(0, ref.size() - 3));  // a prefix of the reference
      edit_at.push_back(int(ref.size()) - 3);
      alts.push_back(ref.substr(3));  // a suffix of it
      edit_at.push_back(0);
      std::vector<size_t> order(alts.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
      // Sorts indices instead of the strings, so that each alternate keeps its entry in edit_at.
      std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return alts[x] < alts[y]; });
      size_t longest = 0;
      for (const auto& h : alts) longest = std::max(longest, h.size());
      for (auto& e : swtest::allEngines()) {
        if (e.name.find("-ar") == std::string::npos) continue;
        std::unique_ptr<SWEngine> one(e.engine->newInstance());
        for (int st = 0; st <= 3; ++st) {
          for (int shift : {-100, -1, 2}) {  // -100: the batch caller's hint
            for (int stitch : {1, 2}) {
              StitchSetting s(stitch);
              swtest::withKernel(e, [&] {
                e.engine->reset(ref.data(), int(ref.size()), int(longest), p, OVERHANG_STRATEGY(st));
                for (size_t k = 0; k < order.size(); ++k) {
                  const std::string& alt = alts[order[k]];
                  // Shifted hints can fall outside the useful range: the suffix alternate has edit
                  // 0, so shift -1 gives -1, no hint, while the prefix of a 60-base reference has
                  // 57 bases and gets hint 59 with shift 2.
                  int hint = edit_at[order[k]] + shift;
                  if (shift == -100) {
                    hint = -1;
                    if (k + 1 < order.size()) {
                      const std::string& next = alts[order[k + 1]];
                      size_t d = 0;
                      const size_t most = std::min(alt.size(), next.size());
                      while (d < most && alt[alt.size() - 1 - d] == next[next.size() - 1 - d]) ++d;
                      // The hint is where the suffix shared with the next alternate begins: ACGTT
                      // followed by ACCTT share TT, so d is 2 and the hint 3. Equal neighbours
                      // give 0, and the last alternate keeps -1.
                      hint = int(alt.size() - d);
                    }
                  }
                  const Outcome want = swtest::run(*one, ref, alt, p, OVERHANG_STRATEGY(st));
                  const Outcome got = slot5(*e.engine, alt, hint);
                  // A failure returns from the lambda only, so the remaining settings still run.
                  ASSERT_EQ(show(want), show(got)) << c.name << " " << e.name << " strategy " << st << " hint " << hint
                                                   << " stitch " << stitch << " alt " << alt;
                }
              });
            }
          }
        }
      }
    }
  }
}

TEST(SmithWatermanStitch, SharedRowsAreNotComputedAgain) {
  const Parameters p(200, -150, -260, -11);
  const std::string ref = "NNNNNNNNNNACGTACGGTTACGATCGATCGGGATTACANNNNNNNNNN";
  const std::string alt = "NNNNNNNNNNACGTACGGTTACGATCCATCGGGATTACANNNNNNNNNN";
  std::string last = alt;
  // Changes the last base before the ten closing Ns, so 11 rows lie from there to the end.
  last[last.size() - 11] = 'G';
  for (auto& e : swtest::allEngines()) {
    // rowsComputed is reached through SWEngineAR, so engines of other types are skipped.
    auto* ar = dynamic_cast<SWEngineAR*>(e.engine.get());
    if (!ar) continue;
    swtest::withKernel(e, [&] {
      {
        StitchSetting s(1);
        ar->reset(ref.data(), int(ref.size()), int(alt.size()), p, CLIP_OVERHANGS);
        const Outcome first = slot5(*ar, alt);
        EXPECT_EQ(int(alt.size()), ar->rowsComputed()) << e.name;
        const Outcome again = slot5(*ar, alt);
        EXPECT_EQ(0, ar->rowsComputed()) << e.name;
        EXPECT_EQ(show(first), show(again)) << e.name;
        // The changed base is at index 38 of 49, so rows 0 to 37 are reused. The alignment before
        // it gave no hint, and the equal Ns after the change are computed again.
        slot5(*ar, last);
        EXPECT_EQ(11, ar->rowsComputed()) << e.name;  // from the changed base on
      }
      {
        // Split after the changed base: the next alternate, equal but for
        // that base, recomputes its one row; its suffix rows are reused.
        StitchSetting s(1);
        const int at = 26;  // alt and ref differ there
        // The reset starts a new batch: the previous alternate shares 38 leading bases with alt,
        // yet all 49 rows are expected to be computed.
        ar->reset(ref.data(), int(ref.size()), int(alt.size()), p, CLIP_OVERHANGS);
        // Hint 27 puts the split just behind base 26, so the rows from 27 on can serve the next
        // alternate too.
        const Outcome a = slot5(*ar, alt, at + 1);
        EXPECT_EQ(int(alt.size()), ar->rowsComputed()) << e.name;
        const Outcome b = slot5(*ar, ref, -1);
        EXPECT_EQ(1, ar->rowsComputed()) << e.name;
        std::unique_ptr<SWEngine> one(e.engine->newInstance());
        EXPECT_EQ(show(swtest::run(*one, ref, alt, p, CLIP_OVERHANGS)), show(a)) << e.name;
        EXPECT_EQ(show(swtest::run(*one, ref, ref, p, CLIP_OVERHANGS)), show(b)) << e.name;
      }
      {
        StitchSetting s(2);  // stitched, but every row computed again
        ar->reset(ref.data(), int(ref.size()), int(alt.size()), p, CLIP_OVERHANGS);
        const Outcome first = slot5(*ar, alt);
        const Outcome again = slot5(*ar, alt);
        // The same alternate twice in a row costs 0 rows under setting 1, but all 49 here.
        EXPECT_EQ(int(alt.size()), ar->rowsComputed()) << e.name;
        EXPECT_EQ(show(first), show(again)) << e.name;
      }
    });
  }
}

TEST(SmithWatermanStitchDeathTest, AlternatesLongerThanTheBatchLimitStop) {
  // This style runs the death test in a freshly started process instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Parameters p(200, -150, -260, -11);
  const std::string ref = "ACGTACGTACGTTTGACA";
  SWEngineARNEON e;
  e.reset(ref.data(), int(ref.size()), 10, p, CLIP_OVERHANGS);
  const std::string ok(10, 'A'), too_long(11, 'A');
  // An alternate of exactly the limit, 10 bases, must still align; 11 is the first length refused.
  EXPECT_EQ(0, slot5(e, ok).offset >= 0 ? 0 : 1);
  EXPECT_DEATH(slot5(e, too_long), "alt_len <= max_len");
}
