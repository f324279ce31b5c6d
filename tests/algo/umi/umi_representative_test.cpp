// Representative pair selection for the overlap consensus.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/umi/UmiRepresentativePair.h"
#include "tests/algo/umi/umi_records.h"

using namespace UMI_MODEL;

namespace {

struct Pairs {
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::vector<ReadPair> list;
  BAMRead* read(int flag, int pos, const std::string& cigar, int len, int qual) {
    umitest::Record r("p", flag, 0, pos, cigar, std::string(static_cast<size_t>(len), 'A'), qual);
    owned.push_back(std::make_unique<BAMRead>(r.b, nullptr, 0));
    return owned.back().get();
  }
  void add(int s1, const std::string& c1, int s2, const std::string& c2, int qual = 30, int len = 50) {
    list.push_back({read(0x63, s1, c1, len, qual), read(0x93, s2, c2, len, qual)});
  }
};

TEST(UmiRepresentative, OnlyTheFirst200AreCompared) {
  std::vector<PairSignature> sigs(250);
  Pairs p;
  p.add(100, "50M", 120, "50M");
  for (auto& s : sigs) {
    add_read_signature(*p.list[0].first, s);
    add_read_signature(*p.list[0].second, s);
  }
  std::set<int> sel;
  EXPECT_EQ(select_central_signatures(sigs, sel), 0);
  EXPECT_EQ(sel.size(), 200u);
  EXPECT_EQ(*sel.rbegin(), 199);
  EXPECT_EQ(sigs[0].rowSum, 0);  // identical elements: distance 0
  std::vector<PairSignature> none;
  EXPECT_EQ(select_central_signatures(none, sel), 1);
  EXPECT_TRUE(sel.empty());
  std::vector<PairSignature> empty(3);
  EXPECT_EQ(select_central_signatures(empty, sel), 1);
  EXPECT_EQ(sel.size(), 3u);
}

TEST(UmiRepresentative, KeysAndClipFlags) {
  Pairs p;
  p.add(100, "5S45M", 120, "50M");  // forward mate with a leading clip
  p.add(100, "50M", 120, "50M");
  p.add(100, "50M", 120, "50M");
  PairSignature s;
  add_read_signature(*p.list[0].first, s);
  add_read_signature(*p.list[0].second, s);
  EXPECT_EQ(s.leading, 1);
  EXPECT_EQ(s.trailing, 0);
  EXPECT_EQ(s.leadSum, 5);
  // 5S at 100 (kept positive), 45M at 100 (negated), 50M at 120 (negated).
  EXPECT_EQ(s.keys, (std::set<int64_t>{100 + (5ll << 32), -(100 + (45ll << 32)), -(120 + (50ll << 32))}));
  int n = 0;
  bool agree = true;
  const ReadPair r = choose_representative_pair(p.list, n, agree);
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(agree);  // every pair overlaps, but the reads carry elements
  EXPECT_EQ(r.first, p.list[1].first);
  // A reverse mate with a trailing clip sets the trailing flag.
  PairSignature t;
  Pairs q;
  q.add(100, "50M", 120, "45M5S");
  add_read_signature(*q.list[0].second, t);
  EXPECT_EQ(t.trailing, 1);
}

TEST(UmiRepresentative, OverlapRaisesTheBarQualityPicks) {
  // Three equally central pairs: overlaps 30, 40, 35; qualities 30, 20, 40.
  Pairs p;
  p.add(100, "50M", 120, "50M", 30);
  p.add(200, "50M", 210, "50M", 20);
  p.add(300, "50M", 315, "50M", 40);
  int n = 0;
  bool agree = true;
  const ReadPair r = choose_representative_pair(p.list, n, agree);
  EXPECT_EQ(n, 3);
  // The second pair raises the overlap to 40 without winning on quality;
  // the third, best in quality, no longer reaches the overlap.
  EXPECT_EQ(r.first, p.list[0].first);
  EXPECT_EQ(r.second, p.list[0].second);
}

TEST(UmiRepresentative, NoOverlappingPairs) {
  Pairs p;
  p.add(100, "50M", 300, "50M", 30);
  p.add(100, "50M", 300, "50M", 35);
  p.add(100, "10S40M", 300, "50M", 40);  // clipped first read: not central
  int n = 7;
  bool agree = true;
  const ReadPair r = choose_representative_pair(p.list, n, agree);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(agree);
  EXPECT_EQ(r.first, p.list[1].first);    // the best quality among the central first reads
  EXPECT_EQ(r.second, p.list[2].second);  // every second read is central: the best quality
}

}  // namespace
