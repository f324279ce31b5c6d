// Seeds and seed index of the read-pair clustering, and its genome chunks.
#include "algo/TNsv/TNsv/ClusterSeeds.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/exception.h"

namespace {

using namespace tnsv;

struct Points {
  PackingStore store;
  std::map<std::string, std::vector<PointMtStruct>> points;
  std::mt19937 rng{8};
  std::string text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
  }
  PointMtStruct& add(const std::string& contig, char side, uint32_t pos, int clip, int anchor, uint32_t support = 5) {
    std::vector<PointMtStruct>& v = points[contig];
    v.reserve(16);  // the test keeps references to earlier records
    v.emplace_back();
    PointMtStruct& p = v.back();
    p.side = side;
    packBreakpoint(p, text(clip), text(anchor), store);
    p.pos = pos;
    p.support = support;
    return p;
  }
};

TEST(ClusterSeeds, SeedsOfOneBreakpoint) {
  EXPECT_EQ(clusterKmerSize(40, 10), 20u);
  EXPECT_EQ(clusterKmerSize(23, 10), 20u);
  EXPECT_EQ(clusterKmerSize(18, 10), 16u);
  EXPECT_EQ(clusterKmerSize(100, 30), 32u);
  Points P;
  PointMtStruct& p = P.add("chr1", 'L', 100, 30, 50);
  setClusterSeeds(p, 20);
  int j = 0;
  const std::string t = breakpointText(p, &j);  // side 'L': packed in text order
  auto code = [](const std::string& s) {
    uint64_t v = 0;
    for (size_t i = 0; i < s.size(); ++i) v |= uint64_t(std::string("ACGT").find(s[i])) << (2 * i);
    return v;
  };
  EXPECT_EQ(p.seedOffset, 20);
  EXPECT_EQ(p.seedKmer, code(t.substr(20, 20)));
  EXPECT_EQ(p.headKmer, code(t.substr(0, 20)));
  EXPECT_EQ(p.tailKmer, code(t.substr(60, 20)));
}

TEST(ClusterSeeds, IndexRunsPerSide) {
  Points P;
  PointMtStruct& short19 = P.add("chr1", 'L', 900, 5, 14);
  PointMtStruct& short20 = P.add("chr1", 'L', 950, 5, 15);
  PointMtStruct& a = P.add("chr1", 'L', 1000, 30, 50);
  PointMtStruct& r = P.add("chr1", 'R', 1000, 30, 50);  // between two equal-bound 'L' ones
  PointMtStruct& b = P.add("chr1", 'L', 1000, 30, 50);
  P.add("chr1", 'L', 1200, 30, 50, 1);  // too weak
  P.add("chrX", 'L', 10, 30, 50);      // no contig index
  const std::map<std::string, int> ids{{"chr1", 0}};
  SeedIndex idx = buildSeedIndex(P.points, ids, 2, 20);
  // 19 bases: no seeds, not indexed; 20 bases: offset -5, the seed is the head k-mer
  EXPECT_EQ(short19.seedOffset, -1);
  EXPECT_EQ(short20.seedOffset, -5);
  EXPECT_EQ(short20.seedKmer, short20.headKmer);
  const auto& L = idx.runs[0][0];
  const auto& R = idx.runs[1][0];
  ASSERT_EQ(L.count(1499), 1u);
  EXPECT_EQ(L.at(1499).count, 2u);
  // both 'L' breakpoints of bound 1499 are in the run, the 'R' one is not
  const SeedRun run = L.at(1499);
  EXPECT_EQ(idx.lists[0][run.first], &a);
  EXPECT_EQ(idx.lists[0][run.first + 1], &b);
  ASSERT_EQ(R.count(1019), 1u);
  EXPECT_EQ(idx.lists[1][R.at(1019).first], &r);
  EXPECT_EQ(L.size(), 2u);  // 1449 and 1499
  EXPECT_EQ(idx.lists[0].size(), 3u);
  // out of order on one side: an internal error
  P.add("chr1", 'L', 500, 30, 50);
  EXPECT_THROW(buildSeedIndex(P.points, ids, 2, 20), RuntimeError);
}

TEST(ClusterSeeds, Chunks) {
  const auto c = contigChunks(0, 2500000, 1000000);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2], std::make_pair(int64_t(2000000), int64_t(3000000)));
  EXPECT_EQ(contigChunks(0, 1000000, 1000000).size(), 1u);
  EXPECT_TRUE(contigChunks(5, 5, 1000000).empty());
}

}  // namespace
