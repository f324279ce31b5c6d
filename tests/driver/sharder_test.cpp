// Shard pieces from contigs, interval lists and shard regions; cutting and
// numbering; traversal groups and steal policies; the merge cursor with
// out-of-order finishing; back-pressure by shard count and by bytes.
#include "driver/Sharder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exception.h"

namespace {

const char kChr1[] = "chr1";
const char kChr2[] = "chr2";
const char kChr3[] = "chr3";
const char kNoCoor[] = "NO_COOR";

std::vector<Contig> genome() {
  return {{kChr1, 0, 5000}, {kChr2, 0, 3000}, {kChr3, 0, 2000}, {kNoCoor, 0, 0}};
}

// A result with a chosen size estimate.
class SizedResult : public Algo::Result {
 public:
  explicit SizedResult(int64_t bytes) : bytes(bytes) {}
  int64_t estimatedSize() const override { return bytes; }
  int64_t bytes;
};

SharderOptions quiet(int walkers = 1) {
  SharderOptions o;
  o.walkers = walkers;
  o.progress = 0;
  return o;
}

// Pieces of one contig, one piece per flat interval.
std::vector<Shard> contigPieces(const char* contig, std::vector<std::pair<Locus, Locus>> spans) {
  std::vector<Shard> out;
  for (size_t k = 0; k < spans.size(); ++k) {
    Shard s;
    s.contig = contig;
    s.start = spans[k].first;
    s.end = spans[k].second;
    s.group = static_cast<int32_t>(k);
    out.push_back(s);
  }
  return out;
}

std::vector<Shard> cutAll(Sharder& sharder, int worker = 0) {
  std::vector<Shard> out;
  Shard s;
  while (sharder.getShard(s, worker)) out.push_back(s);
  return out;
}

// One round of the merge side: the serials taken, results freed and their
// bytes released shard by shard. Call only when something can be taken or
// everything is merged.
std::vector<int> mergeRound(Sharder& sharder, bool* more = nullptr) {
  std::vector<Shard> shards;
  std::vector<std::vector<Algo::Result*>> results;
  bool got = sharder.takeFinished(shards, results);
  if (more) *more = got;
  std::vector<int> serials;
  for (size_t i = 0; i < shards.size(); ++i) {
    int64_t bytes = sharder.estimatedBytes(results[i]);
    for (Algo::Result* r : results[i])
      if (r && r != &sharder.noResult) delete r;
    sharder.release(bytes);
    serials.push_back(shards[i].serial);
  }
  return serials;
}

// Polls a condition for at most 30 s (a bound against hangs, not a timing
// check).
bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Span {
  std::string contig;
  Locus start, end;
  int group;
  bool operator==(const Span& o) const {
    return contig == o.contig && start == o.start && end == o.end && group == o.group;
  }
};

std::vector<Span> spans(const std::vector<Shard>& v) {
  std::vector<Span> out;
  for (const Shard& s : v) out.push_back({s.contig, s.start, s.end, s.group});
  return out;
}

void PrintTo(const Span& s, std::ostream* os) { *os << s.contig << ":" << s.start << "-" << s.end << "/g" << s.group; }

// ---------------------------------------------------------------------------
// Cutting and numbering

TEST(SharderCut, ShardLengthSplitsContigAndUnmappedShardComesFirstButMergesLast) {
  const char* big = "big";
  struct Case {
    bool withNoCoor;
    std::vector<int> cutSerials;
  };
  for (const Case& c : {Case{false, {0, 1, 2}}, Case{true, {0, 1, 2, 3}}}) {
    SCOPED_TRACE(c.withNoCoor);
    std::vector<Contig> contigs = {{big, 0, 2500000}};
    if (c.withNoCoor) contigs.push_back({kNoCoor, 0, 0});
    ShardPieces pieces;
    ASSERT_TRUE(buildShardPieces(contigs, nullptr, nullptr, pieces));
    EXPECT_EQ(pieces.totalBases, 2500000u);
    ASSERT_EQ(pieces.flat.size(), contigs.size());

    Sharder sharder(pieces.pieces, quiet());
    std::vector<Shard> shards = cutAll(sharder);
    std::vector<Span> expect;
    if (c.withNoCoor) expect.push_back({kNoCoor, 0, 0, 1});
    expect.push_back({big, 0, 1000000, 0});
    expect.push_back({big, 1000000, 2000000, 0});
    expect.push_back({big, 2000000, 2500000, 0});
    EXPECT_EQ(spans(shards), expect);
    std::vector<int> serials;
    for (const Shard& s : shards) {
      serials.push_back(s.serial);
      EXPECT_EQ(s.source, &pieces.flat[s.group]);
      EXPECT_EQ(s.contig, contigs[s.group].name);  // same pointer as the contig list
    }
    EXPECT_EQ(serials, c.cutSerials);

    // Finished in cut order (the unmapped shard first), merged in genome order.
    for (const Shard& s : shards) sharder.finish(s, {new SizedResult(10)}, ShardStats{});
    std::vector<int> merged = mergeRound(sharder);
    if (c.withNoCoor) {
      EXPECT_EQ(merged, (std::vector<int>{1, 2, 3, 0}));
    } else {
      EXPECT_EQ(merged, (std::vector<int>{0, 1, 2}));
    }
    bool more = true;
    mergeRound(sharder, &more);
    EXPECT_FALSE(more);
    EXPECT_EQ(sharder.memoryInUse(), 0);
  }
}

TEST(SharderCut, ZeroPiecesEndAtOnce) {
  Sharder sharder({}, quiet(2));
  Shard s;
  EXPECT_FALSE(sharder.getShard(s, 0));
  EXPECT_FALSE(sharder.getShard(s, -1));
  std::vector<Shard> shards;
  std::vector<std::vector<Algo::Result*>> results;
  EXPECT_FALSE(sharder.takeFinished(shards, results));
}

TEST(SharderCut, ZeroShardLengthOrStepIsRefused) {
  std::vector<Shard> pieces = contigPieces(kChr1, {{0, 100}});
  SharderOptions o = quiet();
  o.shardLength = 0;
  EXPECT_THROW(Sharder(pieces, o), InvalidArgument);
  o.shardLength = 10;
  o.step = 0;
  try {
    Sharder sharder(pieces, o);
    FAIL() << "step 0 accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("--traverse_param 10/0"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Pieces from interval lists and shard regions

TEST(SharderPieces, IntervalListIsClippedUnknownContigsReported) {
  IntervalList list;
  ASSERT_TRUE(list.add("chr2:101-200,chr1:4901-6000,chr1:7001-8000,chrZ:1-10"));
  list.normalize();
  std::vector<Contig> contigs = genome();
  ShardPieces pieces;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(buildShardPieces(contigs, &list, nullptr, pieces));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown contig chrZ, ignored\n");

  // The interval beyond chr1's end stays as an empty piece and adds no bases;
  // without "NO_COOR" in the list there is no unmapped-read piece.
  std::vector<Span> expect = {{kChr1, 4900, 5000, 0}, {kChr1, 7000, 5000, 1}, {kChr2, 100, 200, 2}};
  EXPECT_EQ(spans(pieces.pieces), expect);
  EXPECT_EQ(pieces.totalBases, 200u);

  // The empty piece gives exactly one shard with its own bounds.
  Sharder sharder(pieces.pieces, quiet());
  EXPECT_EQ(spans(cutAll(sharder)), expect);
  EXPECT_EQ(sharder.totalBases(), 200u);

  IntervalList withNoCoor;
  ASSERT_TRUE(withNoCoor.add("chr3:1-10,NO_COOR"));
  withNoCoor.normalize();
  ASSERT_TRUE(buildShardPieces(contigs, &withNoCoor, nullptr, pieces));
  EXPECT_EQ(spans(pieces.pieces), (std::vector<Span>{{kChr3, 0, 10, 0}, {kNoCoor, 0, 0, 1}}));
}

TEST(SharderPieces, ShardRegions) {
  struct Case {
    const char* regions;
    const char* message;        // null: accepted
    std::vector<Span> pieces;   // when accepted
    uint64_t bases;
  };
  const Case cases[] = {
      {"chr1:1-1000,chr2:1-500", "Discontinuity between shard chr1:1-1000 and chr2:1-500\n", {}, 0},
      {"chr1:1-100,chr1:201-300", "Discontinuity between shard chr1:1-100 and chr1:201-300\n", {}, 0},
      {"chr1:1-5000,chr3:1-100", "Discontinuity between shard chr1:1-5000 and chr3:1-100\n", {}, 0},
      {"chr1:4001-5000,chr2:2-3000", "Discontinuity between shard chr1:4001-5000 and chr2:2-3000\n", {}, 0},
      {"chr1:4001-5000,chr2,chr3:1-500",
       nullptr,
       {{kChr1, 4000, 5000, 0}, {kChr2, 0, 3000, 1}, {kChr3, 0, 500, 2}},
       4500},
      {"chr1:101-200,chr1:1-100", nullptr, {{kChr1, 0, 200, 0}}, 200},
      {"chr1:1-150,chr1:100-300", nullptr, {{kChr1, 0, 300, 0}}, 300},
      {"chr3:1501-2000,NO_COOR", nullptr, {{kChr3, 1500, 2000, 2}, {kNoCoor, 0, 0, 3}}, 500},
  };
  std::vector<Contig> contigs = genome();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regions);
    std::string text = c.regions;
    IntervalMap regions;
    ASSERT_TRUE(parseIntervalString(text.data(), regions));
    ShardPieces pieces;
    testing::internal::CaptureStderr();
    bool ok = buildShardPieces(contigs, nullptr, &regions, pieces);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.message) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, c.message);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(err, "");
      EXPECT_EQ(spans(pieces.pieces), c.pieces);
      EXPECT_EQ(pieces.totalBases, c.bases);
    }
  }
}

TEST(SharderPieces, ShardRegionsOverIntervalList) {
  IntervalList list;
  ASSERT_TRUE(list.add("chr1:1-100,chr1:201-300,chr1:4001-4500,chr2:1-50"));
  list.normalize();
  std::string text = "chr1:51-250";
  IntervalMap regions;
  ASSERT_TRUE(parseIntervalString(text.data(), regions));
  ShardPieces pieces;
  ASSERT_TRUE(buildShardPieces(genome(), &list, &regions, pieces));
  EXPECT_EQ(spans(pieces.pieces), (std::vector<Span>{{kChr1, 50, 100, 0}, {kChr1, 200, 250, 1}}));
  EXPECT_EQ(pieces.totalBases, 100u);

  // A region reaching over several intervals of its contig and on to the next
  // contig is cut at every interval.
  std::string text2 = "chr1:251-5000,chr2:1-20";
  IntervalMap regions2;
  ASSERT_TRUE(parseIntervalString(text2.data(), regions2));
  ASSERT_TRUE(buildShardPieces(genome(), &list, &regions2, pieces));
  EXPECT_EQ(spans(pieces.pieces),
            (std::vector<Span>{{kChr1, 250, 300, 1}, {kChr1, 4000, 4500, 2}, {kChr2, 0, 20, 3}}));
  EXPECT_EQ(pieces.totalBases, 570u);
}

// An interval list entry beyond its contig's end gives a flat interval that
// the shard regions skip, so one group has no shards at all. The merge
// cursor must step over it, or the merge side would wait for ever.
TEST(SharderPieces, GroupWithoutShardsDoesNotStallTheMerge) {
  IntervalList list;
  ASSERT_TRUE(list.add("chr1:1-100,chr1:6001-7000,chr2:1-100"));
  list.normalize();
  std::string text = "chr1:1-5000,chr2:1-3000";
  IntervalMap regions;
  ASSERT_TRUE(parseIntervalString(text.data(), regions));
  ShardPieces pieces;
  ASSERT_TRUE(buildShardPieces(genome(), &list, &regions, pieces));
  ASSERT_EQ(spans(pieces.pieces), (std::vector<Span>{{kChr1, 0, 100, 0}, {kChr2, 0, 100, 2}}));

  Sharder sharder(pieces.pieces, quiet());
  std::vector<Shard> shards = cutAll(sharder);
  ASSERT_EQ(shards.size(), 2u);
  sharder.finish(shards[0], {nullptr}, ShardStats{});
  EXPECT_EQ(sharder.mergeCursor(), std::make_pair(2, 1));
  sharder.finish(shards[1], {nullptr}, ShardStats{});
  ASSERT_EQ(sharder.mergeCursor().first, -1);
  EXPECT_EQ(mergeRound(sharder), (std::vector<int>{0, 1}));
  bool more = true;
  mergeRound(sharder, &more);
  EXPECT_FALSE(more);
}

// ---------------------------------------------------------------------------
// Traversal groups and steal policies

TEST(SharderGroups, GapCountsFromTheEndOfTheFirstShard) {
  struct Case {
    int32_t length, gap;
    int secondWalkerSerial;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{3000000, 1, 2}, Case{3000000, 1000000, 3}}) {
    SCOPED_TRACE(testing::Message() << c.length << "/" << c.gap);
    SharderOptions o = quiet(2);
    o.groupLength = c.length;
    o.groupGap = c.gap;
    Sharder sharder(contigPieces(kChr1, {{0, 6000000}}), o);
    Shard a, b;
    ASSERT_TRUE(sharder.getShard(a, 0));
    ASSERT_TRUE(sharder.getShard(b, 1));
    EXPECT_EQ(a.serial, 0);
    EXPECT_EQ(b.serial, c.secondWalkerSerial);
  }
}

// With decoding cells, a group takes the shards that start in the cell of its
// first shard, however far apart; a contig without cells keeps the group
// length and gap.
TEST(SharderGroups, CellsGroupTheShardsOfOneDecodingUnit) {
  std::vector<Shard> pieces =
      contigPieces(kChr1, {{100, 400}, {900, 1200}, {1990, 2300}, {2500, 2800}, {2950, 3100}, {4000, 4300}});
  for (Shard s : contigPieces(kChr2, {{10, 20}, {30, 40}})) {
    s.group += 6;
    pieces.push_back(s);
  }
  Sharder sharder(pieces, quiet(5));
  sharder.setCells({{kChr1, {0, 2000, 3000}}});
  // Walker w's first shard, then what is left in its group.
  const std::vector<std::vector<Locus>> want = {{100, 900, 1990}, {2500, 2950}, {4000}, {10}, {30}};
  std::vector<std::vector<Locus>> got(want.size());
  Shard s;
  for (int w = 0; w < 5; ++w) {
    ASSERT_TRUE(sharder.getShard(s, w));
    got[static_cast<size_t>(w)].push_back(s.start);
  }
  for (int w = 0; w < 5; ++w)
    while (got[static_cast<size_t>(w)].size() < want[static_cast<size_t>(w)].size() && sharder.getShard(s, w))
      got[static_cast<size_t>(w)].push_back(s.start);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(sharder.getShard(s, 0));
}

// Four walkers; walkers 1..3 each took one shard from groups of 4, 3 and 3
// shards, so their groups hold 3, 2 and 2 when walker 0 has to steal.
class StealTest : public testing::Test {
 protected:
  std::unique_ptr<Sharder> make(int32_t inter, int32_t intra) {
    SharderOptions o = quiet(4);
    o.groupLength = 4000000;
    o.groupGap = 3000000;
    o.interPolicy = inter;
    o.intraPolicy = intra;
    std::vector<Shard> pieces = contigPieces(kChr1, {{0, 4000000}});
    for (Shard s : contigPieces(kChr2, {{0, 3000000}})) {
      s.group = 1;
      pieces.push_back(s);
    }
    for (Shard s : contigPieces(kChr3, {{0, 3000000}})) {
      s.group = 2;
      pieces.push_back(s);
    }
    auto sharder = std::make_unique<Sharder>(pieces, o);
    Shard s;
    const int firstSerial[] = {0, 4, 7};  // chr1, chr2, chr3
    for (int w = 1; w <= 3; ++w) {
      EXPECT_TRUE(sharder->getShard(s, w));
      EXPECT_EQ(s.serial, firstSerial[w - 1]);
    }
    return sharder;
  }
  // Serials: chr1 0..3 (walker 1 holds 1..3), chr2 4..6 (walker 2 holds 5, 6),
  // chr3 7..9 (walker 3 holds 8, 9).
};

TEST_F(StealTest, LeastAndMostWithFirstAndLast) {
  struct Case {
    int32_t inter, intra;
    int serial;
  };
  const Case cases[] = {
      {StealLeast, StealFirst, 5},
      {StealLeast, StealLast, 6},
      {StealMost, StealFirst, 1},
      {StealMost, StealLast, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inter << "/" << c.intra);
    auto sharder = make(c.inter, c.intra);
    Shard s;
    ASSERT_TRUE(sharder->getShard(s, 0));
    EXPECT_EQ(s.serial, c.serial);
  }
}

TEST_F(StealTest, RandomPicksAreDrawnFromTheFixedSequence) {
  auto sharder = make(StealRandom, StealRandom);
  // The same draws by hand: victim among the non-empty groups 1, 2, 3, then
  // a shard of it.
  unsigned short state[3] = {7919, 0, 0};
  const std::vector<std::vector<int>> held = {{}, {1, 2, 3}, {5, 6}, {8, 9}};
  int victim = 1 + static_cast<int>(nrand48(state) % 3);
  int expect = held[victim][nrand48(state) % held[victim].size()];
  Shard s;
  ASSERT_TRUE(sharder->getShard(s, 0));
  EXPECT_EQ(s.serial, expect);

  // Every remaining shard is stolen exactly once, and a second scheduler
  // makes the same picks.
  auto twin = make(StealRandom, StealRandom);
  Shard t;
  ASSERT_TRUE(twin->getShard(t, 0));
  std::vector<int> picks = {s.serial}, twinPicks = {t.serial};
  while (sharder->getShard(s, 0)) picks.push_back(s.serial);
  while (twin->getShard(t, 0)) twinPicks.push_back(t.serial);
  EXPECT_EQ(picks, twinPicks);
  std::sort(picks.begin(), picks.end());
  EXPECT_EQ(picks, (std::vector<int>{1, 2, 3, 5, 6, 8, 9}));
}

// ---------------------------------------------------------------------------
// Merge order and back-pressure

TEST(SharderMerge, InOrderReleaseWithOutOfOrderFinishing) {
  Sharder sharder(contigPieces(kChr1, {{0, 10000000}}), quiet(2));
  std::vector<Shard> shards = cutAll(sharder);
  ASSERT_EQ(shards.size(), 10u);
  auto done = [&](std::initializer_list<int> order) {
    for (int i : order) sharder.finish(shards[i], {new SizedResult(100), nullptr, &sharder.noResult}, ShardStats{});
  };
  done({3, 1, 2});
  EXPECT_EQ(sharder.mergeCursor(), std::make_pair(0, 0));
  EXPECT_EQ(sharder.finishedCount(), 3u);
  EXPECT_EQ(sharder.memoryInUse(), 300);  // null and the placeholder count nothing
  done({0});
  EXPECT_EQ(sharder.mergeCursor(), std::make_pair(0, 4));
  EXPECT_EQ(mergeRound(sharder), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sharder.memoryInUse(), 0);
  done({9, 5, 4});
  EXPECT_EQ(sharder.mergeCursor(), std::make_pair(0, 6));
  EXPECT_EQ(mergeRound(sharder), (std::vector<int>{4, 5}));
  done({7, 6, 8});
  EXPECT_EQ(sharder.mergeCursor().first, -1);
  EXPECT_EQ(mergeRound(sharder), (std::vector<int>{6, 7, 8, 9}));
  bool more = true;
  mergeRound(sharder, &more);
  EXPECT_FALSE(more);
}

TEST(SharderMerge, CapacityOneHoldsWalkerUntilBacklogIsEmpty) {
  SharderOptions o = quiet(2);
  o.capacity = 1;  // wake-up at 80 % of 1, that is 0
  Sharder sharder(contigPieces(kChr1, {{0, 5000000}}), o);
  std::vector<Shard> s = cutAll(sharder);
  ASSERT_EQ(s.size(), 5u);

  sharder.finish(s[0], {nullptr}, ShardStats{});  // the cursor shard never waits
  EXPECT_EQ(sharder.mergeCursor(), std::make_pair(0, 1));
  auto held = std::async(std::launch::async, [&] { sharder.finish(s[3], {nullptr}, ShardStats{}); });
  ASSERT_TRUE(eventually([&] { return sharder.waitingWalkers() == 1; }));
  // One shard is left unmerged: above 0, so no wake-up.
  EXPECT_EQ(mergeRound(sharder), (std::vector<int>{0}));
  EXPECT_EQ(sharder.finishedCount(), 1u);
  EXPECT_EQ(sharder.waitingWalkers(), 1);
  EXPECT_NE(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // The last active walker never waits, even far beyond the cursor.
  sharder.finish(s[4], {nullptr}, ShardStats{});
  sharder.finish(s[2], {nullptr}, ShardStats{});
  EXPECT_EQ(sharder.finishedCount(), 3u);
  EXPECT_EQ(sharder.waitingWalkers(), 1);

  sharder.finish(s[1], {nullptr}, ShardStats{});
  EXPECT_EQ(mergeRound(sharder), (std::vector<int>{1, 2, 3, 4}));
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(sharder.waitingWalkers(), 0);
  bool more = true;
  mergeRound(sharder, &more);
  EXPECT_FALSE(more);
}

TEST(SharderMerge, MemoryCapacityHoldsWalkerUntilEightyPercent) {
  SharderOptions o = quiet(2);
  o.memoryCapacity = 1000;  // wake-up at 800
  Sharder sharder(contigPieces(kChr1, {{0, 5000000}}), o);
  std::vector<Shard> s = cutAll(sharder);
  ASSERT_EQ(s.size(), 5u);

  sharder.finish(s[1], {new SizedResult(600)}, ShardStats{});
  EXPECT_EQ(sharder.waitingWalkers(), 0);
  auto held = std::async(std::launch::async, [&] { sharder.finish(s[3], {new SizedResult(600)}, ShardStats{}); });
  ASSERT_TRUE(eventually([&] { return sharder.waitingWalkers() == 1; }));
  sharder.finish(s[0], {new SizedResult(600)}, ShardStats{});
  EXPECT_EQ(sharder.memoryInUse(), 1800);

  std::vector<Shard> shards;
  std::vector<std::vector<Algo::Result*>> results;
  ASSERT_TRUE(sharder.takeFinished(shards, results));
  ASSERT_EQ(shards.size(), 2u);
  for (size_t i = 0; i < shards.size(); ++i) {
    EXPECT_EQ(shards[i].serial, static_cast<int>(i));
    int64_t bytes = sharder.estimatedBytes(results[i]);
    EXPECT_EQ(bytes, 600);
    for (Algo::Result* r : results[i]) delete r;
    sharder.release(bytes);
    if (i == 0) {
      // 1200 bytes left: above 800, the walker stays.
      EXPECT_EQ(sharder.waitingWalkers(), 1);
      EXPECT_NE(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
  }
  // 600 bytes: the walker is woken.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(sharder.memoryInUse(), 600);
  sharder.finish(s[2], {new SizedResult(600)}, ShardStats{});
  sharder.finish(s[4], {new SizedResult(600)}, ShardStats{});
  EXPECT_EQ(mergeRound(sharder), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(sharder.memoryInUse(), 0);
}

// While the other walker is held back, the lone active walker takes the
// lowest serial of any group, here the one waiting in the held walker's group.
TEST(SharderMerge, LoneActiveWalkerTakesLowestSerial) {
  SharderOptions o = quiet(2);
  o.groupLength = 2000000;
  o.memoryCapacity = 100;  // any default-sized result is over it
  Sharder sharder(contigPieces(kChr1, {{0, 6000000}}), o);
  Shard a, b, c;
  ASSERT_TRUE(sharder.getShard(a, 0));  // group 0: 0, 1
  ASSERT_TRUE(sharder.getShard(b, 1));  // group 1: 2, 3
  ASSERT_EQ(a.serial, 0);
  ASSERT_EQ(b.serial, 2);
  auto held = std::async(std::launch::async, [&] { sharder.finish(b, {new SizedResult(1024)}, ShardStats{}); });
  ASSERT_TRUE(eventually([&] { return sharder.waitingWalkers() == 1; }));
  ASSERT_TRUE(sharder.getShard(c, 1));
  EXPECT_EQ(c.serial, 1);

  sharder.finish(a, {new SizedResult(1024)}, ShardStats{});
  sharder.finish(c, {new SizedResult(1024)}, ShardStats{});
  EXPECT_EQ(mergeRound(sharder), (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  std::vector<int> rest;
  Shard s;
  while (sharder.getShard(s, 1)) {
    rest.push_back(s.serial);
    sharder.finish(s, {nullptr}, ShardStats{});
  }
  EXPECT_EQ(rest, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(mergeRound(sharder), (std::vector<int>{3, 4, 5}));
}

// ---------------------------------------------------------------------------
// Progress lines

// The clock and memory fields of a progress line, checked for their form and
// replaced by "*".
std::string maskClock(const std::string& line) {
  size_t from = line.find("elapsed ");
  size_t to = line.find(", user ");
  if (from == std::string::npos || to == std::string::npos || to < from) return line;
  std::string middle = line.substr(from, to - from);
  double elapsed = -1, remaining = -1;
  int mem = -1;
  char end = 0;
  if (sscanf(middle.c_str(), "elapsed %lfs, est remaining %lfs, peak mem %dMB%c", &elapsed, &remaining, &mem, &end) !=
          3 ||
      elapsed < 0 || remaining < 0 || mem < 0)
    return line;
  return line.substr(0, from) + "*" + line.substr(to);
}

TEST(SharderProgress, OneLinePerFivePercentStepCrossed) {
  struct Case {
    std::vector<std::pair<Locus, Locus>> pieces;
    int progress;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // 3 % -> 12 % writes one line, 12 % -> 14 % none.
      {{{0, 3}, {3, 12}, {12, 14}, {14, 100}},
       1,
       {"progress 12% @chr1:12, *, user 3.0s, sys 0.5s, output queue size 1",
        "progress 100% @chr1:100, *, user 6.0s, sys 1.0s, output queue size 3"}},
      // 5 % writes one, 5 % -> 9 % none; negative levels print too.
      {{{0, 5}, {5, 9}, {9, 100}},
       -1,
       {"progress 5% @chr1:5, *, user 1.5s, sys 0.2s, output queue size 0",
        "progress 100% @chr1:100, *, user 4.5s, sys 0.8s, output queue size 2"}},
      {{{0, 50}, {50, 100}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    SharderOptions o = quiet();
    o.progress = c.progress;
    Sharder sharder(contigPieces(kChr1, c.pieces), o);
    ShardStats stats;
    stats.userUs = 1500000;
    stats.sysUs = 250000;
    testing::internal::CaptureStderr();
    for (const Shard& s : cutAll(sharder)) sharder.finish(s, {nullptr}, stats);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> got;
    for (size_t p = 0, q; (q = err.find('\n', p)) != std::string::npos; p = q + 1)
      got.push_back(maskClock(err.substr(p, q - p)));
    EXPECT_EQ(got, c.lines) << err;
  }
}

// Shards finished out of genome order: the line shows where the finished
// prefix of the genome ends, which never moves back.
TEST(SharderProgress, ShowsTheEndOfTheFinishedPrefix) {
  std::vector<Shard> pieces = {{kChr1, 0, 50}, {kChr2, 0, 50}};
  pieces[1].group = 1;
  SharderOptions o = quiet();
  o.progress = 1;
  o.shardLength = 25;
  Sharder sharder(pieces, o);
  std::vector<Shard> shards = cutAll(sharder);
  ASSERT_EQ(shards.size(), 4u);
  testing::internal::CaptureStderr();
  for (int k : {3, 0, 2, 1}) sharder.finish(shards[static_cast<size_t>(k)], {nullptr}, ShardStats());
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> at;
  for (size_t p = 0; (p = err.find(" @", p)) != std::string::npos; p += 2)
    at.push_back(err.substr(p + 2, err.find(',', p) - p - 2));
  EXPECT_EQ(at, (std::vector<std::string>{"chr1:0", "chr1:25", "chr1:25", "chr2:50"})) << err;
}

}  // namespace
