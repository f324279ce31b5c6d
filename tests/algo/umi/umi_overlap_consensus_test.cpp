// The read-pair overlap consensus: groups left alone, the common reference
// of mates that disagree on an indel, the realignment of every mate, the
// path without overlapping pairs, and the tandem-repeat rule.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiOverlapConsensus.h"
#include "tests/algo/umi/umi_family.h"

using namespace UMI_MODEL;
using umitest::Family;

namespace {

std::string randomSeq(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

struct Group {
  Family f;
  std::vector<ReadPair> pairs;
  std::vector<Read*> made;
  ~Group() {
    for (Read* r : made) delete r;
  }
  void pair(const std::string& name, int p1, const std::string& c1, const std::string& s1, int p2,
            const std::string& c2, const std::string& s2, int q = 30) {
    f.add(name, 99, p1, c1, s1, q);
    f.add(name, 147, p2, c2, s2, q);
    pairs.push_back({f.reads[f.reads.size() - 2], f.reads.back()});
  }
};

std::string cigarOf(const Read& r) { return r.getCigarString(); }

// A molecule of 200 bases from ref[1000, 1080) and ref[1083, 1203): a
// 3-base deletion at 1080. F (forward, 120 bases) shows it; R (reverse,
// the last 130 bases) soft-clips across it.
struct DeletionFixture {
  std::string ref = randomSeq(2000, 7);
  std::string mol = ref.substr(1000, 80) + ref.substr(1083, 120);
  std::string f = mol.substr(0, 120), r = mol.substr(70);
};

// The pair score of the kept pass from the debug line.
int pairScore(const std::string& text) {
  const size_t at = text.rfind("pair_score ");
  return at == std::string::npos ? INT32_MIN : std::stoi(text.substr(at + 11));
}

TEST(UmiOverlapConsensus, MatesDisagreeingOnADeletionMoveOntoTheCommonReference) {
  DeletionFixture d;
  int scores[2];
  for (int k = 0; k < 2; ++k) {
    Group g;
    g.pair("p0", 1000, "80M3D40M", d.f, 1083, "10S120M", d.r);
    g.pair("p1", 1000, "80M3D40M", d.f, 1083, "10S120M", d.r, 20);
    UMIParam p;
    p.debug = 3;
    // The incoming span once 3 longer than the common reference, once equal.
    int64_t lo = 1000, hi = k == 0 ? 1203 : 1200;
    testing::internal::CaptureStderr();
    EXPECT_EQ(consensus_read_pair_overlap(p, lo, hi, g.pairs, g.made), 2);
    const std::string text = testing::internal::GetCapturedStderr();
    scores[k] = pairScore(text);
    EXPECT_NE(text.find("comm_rlen 200 120M 130M"), std::string::npos) << text;
    EXPECT_EQ(lo, 1000);
    EXPECT_EQ(hi, 1200);
    ASSERT_EQ(g.pairs.size(), 2u);
    EXPECT_EQ(g.made.size(), 4u);
    for (size_t i = 0; i < 2; ++i) {
      const ReadPair& pr = g.pairs[i];
      EXPECT_EQ(std::string(pr.first->name), "p" + std::to_string(i));
      EXPECT_EQ(pr.first->flag, 99);
      EXPECT_EQ(pr.first->pos, 1000u);
      EXPECT_EQ(pr.first->end, 1120u);
      EXPECT_EQ(cigarOf(*pr.first), "120M");
      EXPECT_EQ(pr.second->flag, 147);
      EXPECT_EQ(pr.second->pos, 1070u);
      EXPECT_EQ(pr.second->end, 1200u);
      EXPECT_EQ(cigarOf(*pr.second), "130M");
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pr.second->getBases()), 130), d.r);
      EXPECT_EQ(pr.second->quals[0], i == 0 ? 30 : 20);
      EXPECT_EQ(pr.first->rg, nullptr);
    }
  }
  EXPECT_EQ(scores[1], scores[0] + 2);
}

TEST(UmiOverlapConsensus, MateThatCannotBeRealignedTakesItsPairOutOfTheList) {
  // p2's reverse mate is all no-calls: nothing of it aligns onto the common
  // reference, anchored or not, so its pair leaves the list while the
  // others move onto the common reference.
  DeletionFixture d;
  Group g;
  g.pair("p0", 1000, "80M3D40M", d.f, 1083, "10S120M", d.r);
  g.pair("p1", 1000, "80M3D40M", d.f, 1083, "10S120M", d.r, 20);
  g.pair("p2", 1000, "80M3D40M", d.f, 1083, "10S120M", std::string(130, 'N'), 2);
  UMIParam p;
  p.debug = 2;
  int64_t lo = 1000, hi = 1203;
  testing::internal::CaptureStderr();
  EXPECT_EQ(consensus_read_pair_overlap(p, lo, hi, g.pairs, g.made), 3);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("skipped read_pairs: p2"), std::string::npos) << text;
  ASSERT_EQ(g.pairs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::string(g.pairs[i].first->name), "p" + std::to_string(i));
    EXPECT_EQ(cigarOf(*g.pairs[i].first), "120M");
    EXPECT_EQ(cigarOf(*g.pairs[i].second), "130M");
    EXPECT_EQ(g.pairs[i].second->pos, 1070u);
  }
  EXPECT_EQ(lo, 1000);
  EXPECT_EQ(hi, 1200);
}

TEST(UmiOverlapConsensus, GroupsLeftAlone) {
  DeletionFixture d;
  const std::string mol = d.ref.substr(1000, 200);
  {
    // Mates agreeing: no indel, no clip inside the fragment (an outer clip
  // does not count).
    Group g;
    g.pair("p0", 1000, "120M", mol.substr(0, 120), 1070, "130M", mol.substr(70));
    g.pair("p1", 1000, "120M", mol.substr(0, 120), 1070, "125M5S", mol.substr(70));
    const auto before = g.pairs;
    UMIParam p;
    int64_t lo = 1000, hi = 1200;
    EXPECT_EQ(consensus_read_pair_overlap(p, lo, hi, g.pairs, g.made), 2);
    EXPECT_TRUE(g.made.empty());
    EXPECT_EQ(g.pairs[1].second, before[1].second);
    EXPECT_EQ(lo, 1000);
    EXPECT_EQ(hi, 1200);
  }
  {
    // Mapped reads without CIGAR elements: the representative agrees.
    Group g;
    g.pair("p0", 1000, "", "ACGT", 1000, "", "ACGT");
    g.pair("p1", 1000, "", "ACGT", 1000, "", "ACGT");
    UMIParam p;
    int64_t lo = 1000, hi = 1004;
    EXPECT_EQ(consensus_read_pair_overlap(p, lo, hi, g.pairs, g.made), 2);
    EXPECT_TRUE(g.made.empty());
  }
}

TEST(UmiOverlapConsensus, PairsWithoutOverlapAreRealignedOntoRepresentatives) {
  DeletionFixture d;
  const std::string a = d.ref.substr(1000, 50), b = d.ref.substr(1300, 50);
  const std::string aDel = d.ref.substr(1000, 20) + d.ref.substr(1022, 30);
  for (int variant = 0; variant < 3; ++variant) {
    Group g;
    g.pair("p0", 1000, "50M", a, 1300, "50M", b);
    g.pair("p1", 1000, "20M2D30M", aDel, 1300, "50M", b);
    if (variant != 2) g.pair("p2", 1000, "50M", a, 1300, "50M", b);
    // An unmapped second read stays as it is.
    g.f.add("p3", 73, 1000, "50M", a);
    g.f.add("p3", 133, 1000, "", b);
    g.pairs.push_back({g.f.reads[g.f.reads.size() - 2], g.f.reads.back()});
    Read* unmapped = g.f.reads.back();
    const auto before = g.pairs;
    UMIParam p;
    if (variant == 1) p.local_realign_nonoverlap = 0;
    int64_t lo = 1000, hi = 1350;
    EXPECT_EQ(consensus_read_pair_overlap(p, lo, hi, g.pairs, g.made), 0);
    EXPECT_EQ(lo, 1000);
    EXPECT_EQ(hi, 1350);
    if (variant == 1) {
      EXPECT_TRUE(g.made.empty());
      EXPECT_EQ(g.pairs.size(), before.size());
      continue;
    }
    // Every read realigned: representatives as full-length matches at
    // their side's origin, the others against them.
    ASSERT_EQ(g.pairs.size(), before.size());
    for (const ReadPair& pr : g.pairs) {
      if (pr.second == unmapped) {
        EXPECT_EQ(cigarOf(*pr.first), "50M");
        continue;
      }
      EXPECT_EQ(pr.first->pos, 1000u) << pr.first->name;
      EXPECT_EQ(pr.second->pos, 1300u) << pr.second->name;
      EXPECT_EQ(cigarOf(*pr.second), "50M");
    }
    // Against the representative's 50 bases: the last 2 bases hang over.
    EXPECT_EQ(g.pairs[1].first->getCigarString(), "20M2D28M2S");
    EXPECT_EQ(g.pairs.back().second, unmapped);
  }
}

TEST(UmiOverlapConsensus, OnePairWithoutOverlapIsLeftAlone) {
  DeletionFixture d;
  Group g;
  g.pair("p1", 1000, "20M2D30M", d.ref.substr(1000, 20) + d.ref.substr(1022, 30), 1300, "50M", d.ref.substr(1300, 50));
  const auto before = g.pairs;
  UMIParam p;
  int64_t lo = 1000, hi = 1350;
  EXPECT_EQ(consensus_read_pair_overlap(p, lo, hi, g.pairs, g.made), 0);
  EXPECT_TRUE(g.made.empty());
  ASSERT_EQ(g.pairs.size(), 1u);
  EXPECT_EQ(g.pairs[0].first, before[0].first);
  EXPECT_EQ(g.pairs[0].second, before[0].second);
}

TEST(UmiOverlapConsensus, TandemRepeatOverTheOverlapDropsTheMinimumMargins) {
  // F (forward, 95M5S) and R (reverse, 100M at 60) overlap over [60, 100)
  // of the molecule; F's clip lies inside the fragment (an inner clip).
  // With (CA)x20 over the whole overlap both window edges show the repeat:
  // the margins become 0 (left) and 5 (F's clip, right). With the repeat
  // over the overlap's second half only, the margins stay at 20.
  const std::string left = randomSeq(60, 21), right = randomSeq(60, 22), mid = randomSeq(20, 23);
  std::string ca;
  for (int i = 0; i < 20; ++i) ca += "CA";
  for (int variant = 0; variant < 2; ++variant) {
    const std::string mol = variant == 0 ? left + ca + right : left + mid + ca.substr(0, 20) + right;
    Group g;
    g.pair("t0", 0, "95M5S", mol.substr(0, 100), 60, "100M", mol.substr(60, 100));
    g.pair("t1", 0, "95M5S", mol.substr(0, 100), 60, "100M", mol.substr(60, 100));
    UMIParam p;
    p.debug = 3;
    int64_t lo = 0, hi = 160;
    testing::internal::CaptureStderr();
    consensus_read_pair_overlap(p, lo, hi, g.pairs, g.made);
    const std::string text = testing::internal::GetCapturedStderr();
    const char* want = variant == 0 ? "common_ref 60-40-0 0-45-55 " : "common_ref 40-60-0 0-60-40 ";
    EXPECT_NE(text.find(want), std::string::npos) << variant << "\n" << text;
  }
}

TEST(UmiOverlapConsensus, SoftClippedPassLosesWhateverItsScore) {
  struct Case {
    int soft, score, keptSoft, keptScore;
    bool wins;
  };
  const Case cases[] = {
      {1, INT_MIN + 1, 1, INT_MIN, true},  // the first pass, even soft, is kept
      {1, 1000, 0, -1000, false},          // soft never beats an unmarked pass
      {0, -1000, 1, 1000, true},           // an unmarked pass beats a soft one
      {0, 5, 0, 4, true},
      {0, 4, 0, 4, false},                 // equal scores keep the first pass
      {1, 5, 1, 4, true},
      {0, INT_MIN + 1, 1, INT_MIN, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(overlap_candidate_wins(c.soft, c.score, c.keptSoft, c.keptScore), c.wins)
        << c.soft << " " << c.score << " " << c.keptSoft << " " << c.keptScore;
}

TEST(UmiOverlapConsensus, EdgeRepeats) {
  struct Case {
    const char* seq;
    bool atEnd;
    int t, k;
    const char* unit;
    int span;
  };
  const Case cases[] = {
      {"GGATCACACACACA", true, 0, 4, "CA", 10},  // CA x 5, then the extension takes the C before
      {"CACACACAGGTT", false, 0, 4, "CA", 8},
      {"TTTTTTGACG", false, 0, 4, "T", 6},
      {"GACGTTTTTT", true, 0, 4, "T", 6},
      {"ACGTACGTAC", true, 0, 20, "", 0},        // spans below k
      {"AAGAAGAAGA", false, 1, 5, "AAG", 10},    // mismatches within t
      {"ACGTTGCA", true, 0, 4, "", 0},
  };
  for (const Case& c : cases) {
    const EdgeRepeat e = find_edge_repeat(c.seq, static_cast<int>(strlen(c.seq)), c.atEnd, c.t, c.k);
    EXPECT_EQ(e.unit, c.unit) << c.seq;
    EXPECT_EQ(e.span, c.span) << c.seq;
  }
  EXPECT_TRUE(is_rotation("CAG", "AGC"));
  EXPECT_TRUE(is_rotation("CA", "AC"));
  EXPECT_FALSE(is_rotation("CAG", "ACG"));
  EXPECT_FALSE(is_rotation("CA", "CAG"));
}

}  // namespace
