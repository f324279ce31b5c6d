// Ranking of candidate haplotypes by the read support only they carry.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/LocalAssembler.h"

namespace {

using Info = AssemblerBase::HapCoverInfo;

// The four vectors run in parallel: index i names one record in each of them, and record() appends
// to all four so that they stay equally long.
struct Input {
  std::vector<std::string> bases;  // records' base strings
  std::vector<int> weights;
  std::vector<std::string> haps;
  GRAPH::ReadSequenceList list{0, 0};

  // The segment is the half-open range from start to stop. A negative stop means the end of b, so
  // the defaults take the whole string.
  void record(const std::string& b, int weight, int start = 0, int stop = -1) {
    bases.push_back(b);
    weights.push_back(weight);
    starts.push_back(start);
    stops.push_back(stop < 0 ? int(b.size()) : stop);
  }
  std::vector<Info> run() {
    list.sequences.clear();
    for (size_t i = 0; i < bases.size(); ++i) {
      GRAPH::ReadSequence r;
      r.bases = bases[i].c_str();
      r.start = starts[i];
      r.stop = stops[i];
      r.count = weights[i];
      list.add(r);
    }
    // These pointers refer to the strings in haps, which must stay unchanged until evaluateHaps
    // returns.
    std::vector<const char*> h;
    for (const std::string& s : haps) h.push_back(s.c_str());
    std::vector<Info> out{{9, 9, 9, 9, 9}};  // cleared by the call
    AssemblerBase::evaluateHaps(list, h, out);
    return out;
  }
  std::vector<int> starts, stops;
};

// The ranking recomputed from its definition: in each round every
// remaining haplotype's support is what no other remaining one contains.
std::vector<Info> bruteForce(const Input& in) {
  const size_t H = in.haps.size(), R = in.bases.size();
  auto contains = [&](size_t h, size_t r) {
    std::string seg = in.bases[r].substr(size_t(in.starts[r]), size_t(in.stops[r] - in.starts[r]));
    return in.haps[h].find(seg) != std::string::npos;
  };
  // Both totals are taken over the full set before any removal: cover is the weight of the records
  // a haplotype contains, distinct the part that no other haplotype contains.
  std::vector<int> cover(H, 0), distinct(H, 0);
  for (size_t r = 0; r < R; ++r) {
    int n = 0;
    size_t only = 0;
    for (size_t h = 0; h < H; ++h)
      if (contains(h, r)) {
        cover[h] += in.weights[r];
        ++n;
        only = h;
      }
    if (n == 1) distinct[only] += in.weights[r];
  }
  std::vector<bool> removed(H, false);
  std::vector<Info> out;
  for (size_t round = 0; round < H; ++round) {
    // Support is recounted each round, because a removal can leave a shared record with a single
    // holder, whose support then grows.
    std::vector<int> u(H, 0);
    for (size_t r = 0; r < R; ++r) {
      int n = 0;
      size_t only = 0;
      for (size_t h = 0; h < H; ++h)
        if (!removed[h] && contains(h, r)) ++n, only = h;
      if (n == 1) u[only] += in.weights[r];
    }
    // H stands for "none chosen yet". The least support loses, then the least cover; the strict
    // comparison keeps the lower index on a full tie.
    size_t best = H;
    for (size_t h = 0; h < H; ++h)
      if (!removed[h] && (best == H || std::make_tuple(u[h], cover[h]) < std::make_tuple(u[best], cover[best])))
        best = h;
    out.push_back({int(best), cover[best], distinct[best], u[best], 0});
    removed[best] = true;
  }
  // Removal runs from worst to best, so the reversed list is the ranking. A record counts only in
  // the entry of its best-ranked holder, which makes p_cover the weight held by any haplotype up
  // to that rank.
  std::vector<Info> rev(out.rbegin(), out.rend());
  int sum = 0;
  for (Info& e : rev) e.p_cover = sum += e.p_distinct;
  return rev;
}

void expectSame(const std::vector<Info>& got, const std::vector<Info>& want) {
  // Stops this helper before the loop can index past the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].index, want[i].index) << i;
    EXPECT_EQ(got[i].o_cover, want[i].o_cover) << i;
    EXPECT_EQ(got[i].o_distinct, want[i].o_distinct) << i;
    EXPECT_EQ(got[i].p_distinct, want[i].p_distinct) << i;
    EXPECT_EQ(got[i].p_cover, want[i].p_cover) << i;
  }
}

TEST(EvaluateHaps, MatchesBruteForceOnRandomSets) {
  std::mt19937 gen(5);
  const char* acgt = "ACGT";
  for (int trial = 0; trial < 300; ++trial) {
    Input in;
    std::string ref;
    for (int i = 0; i < 40; ++i) ref.push_back(acgt[gen() % 4]);
    // Zero haplotypes is a possible draw, hence the empty() checks before the modulo below.
    int H = int(gen() % 7);
    for (int h = 0; h < H; ++h) {
      std::string s = ref;
      int changes = int(gen() % 3);
      for (int c = 0; c < changes; ++c) s[gen() % s.size()] = acgt[gen() % 4];
      if (gen() % 5 == 0 && !in.haps.empty()) s = in.haps[gen() % in.haps.size()];  // duplicates
      in.haps.push_back(s);
    }
    int R = int(gen() % 25);
    for (int r = 0; r < R; ++r) {
      const std::string& src = in.haps.empty() || gen() % 4 == 0 ? ref : in.haps[gen() % in.haps.size()];
      // With 40 bases and a length of 5 to 24, the modulus is at least 16 and the segment stays
      // inside src.
      int len = 5 + int(gen() % 20), pos = int(gen() % (src.size() - size_t(len)));
      // Segments lie inside their base strings, away from the string start.
      std::string b = "NN" + src + "NN";
      // The shift by 2 skips the leading NN. No haplotype contains an N, so a segment read from
      // the wrong bounds could fail to match.
      in.record(b, gen() % 6 == 0 ? 1000 : 1, pos + 2, pos + 2 + len);
    }
    expectSame(in.run(), bruteForce(in));
  }
}

TEST(EvaluateHaps, EdgeCases) {
  {
    // Two identical haplotypes: the lower index goes first, the other ranks
    // first with all the weight.
    Input in;
    in.haps = {"ACGTACGTAA", "ACGTACGTAA"};
    in.record("ACGTA", 1);
    in.record("GTAA", 1);
    std::vector<Info> out = in.run();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].index, 1);
    EXPECT_EQ(out[0].p_distinct, 2);
    EXPECT_EQ(out[0].o_distinct, 0);
    EXPECT_EQ(out[1].index, 0);
    EXPECT_EQ(out[1].p_distinct, 0);
    EXPECT_EQ(out[0].o_cover, out[1].o_cover);
  }
  {
    // A haplotype without records is removed first; a given haplotype's own
    // record ranks its haplotype first; the last p_cover is the weight held
    // by any haplotype.
    Input in;
    in.haps = {"CCCCCCCC", "AAAAGGGG", "AAAATTTT", "TTTTTTTT"};
    in.record("AAAAG", 1);
    in.record("AAAA", 1);
    in.record("AATTTT", 1000);
    in.record("GGGGG", 1);  // in none
    in.record("TTTTTTT", 1);
    // Haplotype 0 leaves first with support 0. Haplotypes 1 and 3 then tie at 1, and 3 goes
    // because its cover is 1 against 2. The ranking is 2, 1, 3, 0 with p_distinct 1001, 1, 1, 0
    // and p_cover 1001, 1002, 1003, 1003.
    std::vector<Info> out = in.run();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3].index, 0);
    EXPECT_EQ(out[3].o_cover, 0);
    EXPECT_EQ(out[0].index, 2);
    EXPECT_EQ(out[0].o_distinct, 1000);
    EXPECT_EQ(out[3].p_cover, 1 + 1 + 1000 + 1);
    expectSame(out, bruteForce(in));
  }
  // With no haplotypes the result must be empty, which also shows that the entry run() puts in
  // beforehand gets cleared.
  Input none;
  none.record("ACGT", 1);
  EXPECT_TRUE(none.run().empty());
}

}  // namespace
