// Record streams: the file merger's groups and order, and the asynchronous
// stream's batches, its end and its early destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/vcall/HapCutAltMap/AltAlign.h"
#include "algo/vcall/HapCutAltMap/RecordStream.h"
#include "algo/vcall/altalign_test_util.h"
#include "support/test_util.h"

namespace {

using altalign_test::rec;

bool same(const AltAlign& a, const AltAlign& b) { return memcmp(&a, &b, sizeof a) == 0; }

std::vector<AltAlign> drain(RecordStream<AltAlign>& s) {
  std::vector<AltAlign> out;
  AltAlign r;
  AltAlign* p = &r;
  while (s.next(&p)) out.push_back(r);
  return out;
}

class VectorStream : public RecordStream<AltAlign> {
 public:
  explicit VectorStream(std::vector<AltAlign> v) : v(std::move(v)) {}
  int next(AltAlign** rec) override {
    if (at >= v.size()) return 0;
    if (!*rec) *rec = new AltAlign();
    **rec = v[at++];
    return 1;
  }
  std::vector<AltAlign> v;
  size_t at = 0;
};

std::vector<AltAlign> numbered(size_t n) {
  std::vector<AltAlign> v;
  for (size_t i = 0; i < n; ++i) v.push_back(rec(0, unsigned(i), unsigned(i + 1), 0, 0));
  return v;
}

// Appends sorted chunks to one file by hand; returns their offsets.
std::vector<std::pair<int64_t, int64_t>> writeChunks(const std::string& path,
                                                     std::vector<std::vector<AltAlign>> chunks) {
  std::string data;
  std::vector<std::pair<int64_t, int64_t>> offsets;
  for (auto& c : chunks) {
    std::sort(c.begin(), c.end());
    const int64_t b = int64_t(data.size());
    data.append(reinterpret_cast<const char*>(c.data()), c.size() * sizeof(AltAlign));
    offsets.emplace_back(b, int64_t(data.size()));
  }
  testutil::write_file(path, data);
  return offsets;
}

TEST(RecordMerge, GroupsAndEmptyInput) {
  using M = RecordFileMergerStream<AltAlign>;
  EXPECT_EQ(M::groupSizes(3, 4), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(M::groupSizes(10, 4), (std::vector<int>{3, 3, 3, 1}));
  EXPECT_EQ(M::groupSizes(5, 0), (std::vector<int>{5}));
  EXPECT_EQ(M::groupSizes(5, -3), (std::vector<int>{5}));
  EXPECT_TRUE(M::groupSizes(0, 4).empty());
  // An empty map: no group, no thread, the first next is the end.
  M empty("HybridStage2", nullptr, {}, 4);
  EXPECT_EQ(empty.groupCount(), 0);
  AltAlign r;
  AltAlign* p = &r;
  EXPECT_EQ(empty.next(&p), 0);
  EXPECT_EQ(empty.next(&p), 0);
}

TEST(RecordMerge, ChunksOfOneFileInterleave) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/a.aa";
  auto off = writeChunks(path, {{rec(0, 1, 2, 0, 0), rec(0, 5, 6, 0, 0), rec(1, 0, 1, 0, 0)},
                                {rec(0, 3, 4, 0, 0), rec(0, 5, 6, 0, 0), rec(0, 9, 9, 1, 2)}});
  // A chunk whose begin equals its end adds nothing; equal records from two
  // chunks are both delivered.
  off.emplace_back(off[1].second, off[1].second);
  off.emplace_back(0, 0);
  for (int groups : {1, 2, 4}) {
    RecordFileMergerStream<AltAlign> m("HybridStage2", nullptr, {{path, off}}, groups);
    const std::vector<AltAlign> got = drain(m);
    ASSERT_EQ(got.size(), 6u) << groups;
    std::vector<AltAlign> want = {rec(0, 1, 2, 0, 0), rec(0, 3, 4, 0, 0), rec(0, 5, 6, 0, 0),
                                  rec(0, 5, 6, 0, 0), rec(0, 9, 9, 1, 2), rec(1, 0, 1, 0, 0)};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << i << " " << got[i].toString();
  }
}

TEST(RecordMerge, MissingPartFile) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/none.aa";
  try {
    RecordFileMergerStream<AltAlign> m("HybridStage2", nullptr, {{path, {{0, 28}}}}, 1);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("HybridStage2: Cannot not open file " + path + ", "), std::string::npos)
        << e.what();
  }
}

// Records of many writers (small thresholds: many chunks, and chunks larger
// than one fill) come out as the sort of all records, for any group count
// and either part-file layout.
TEST(RecordMerge, ManyWritersEqualTheSort) {
  testutil::TempDir dir;
  std::mt19937 rng(11);
  for (bool oneFile : {true, false}) {
    std::vector<AltAlign> all;
    RecordPartWriter::ChunkIndex parts;
    for (int w = 0; w < 8; ++w) {
      RecordPartWriter writer("HybridStage2", "alt.aa", dir.path(), w == 0 ? 400000 : 2800 * (w + 1));
      writer.oneFilePerWorker = oneFile;
      const int n = w == 0 ? 30000 : 3000;
      for (int i = 0; i < n; ++i) {
        AltAlign a = rec(int(rng() % 4), rng() % 5000, rng() % 5000, int(rng() % 2), int(rng() % 6), rng() % 50,
                         rng() % 50);
        all.push_back(a);
        writer.add(a);
      }
      writer.finish();
      for (const auto& [p, c] : writer.chunks()) parts[p] = c;
    }
    // NumPy's sort of the 28-byte records, fields in record order.
    const std::string raw = dir.path() + "/all.raw", sorted = dir.path() + "/all.sorted";
    testutil::write_file(raw, std::string(reinterpret_cast<const char*>(all.data()), all.size() * sizeof(AltAlign)));
    testutil::write_file(dir.path() + "/sort.py",
                         "import numpy as np, sys\n"
                         "t = np.dtype([('tid','<i4'),('rs','<u4'),('re','<u4'),('hid','<i4'),('hs','<u4'),"
                         "('he','<u4'),('reverse','u1'),('pad','V3')])\n"
                         "a = np.fromfile(sys.argv[1], dtype=t)\n"
                         "a = a[np.lexsort((a['he'], a['hs'], a['hid'], a['reverse'], a['re'], a['rs'], a['tid']))]\n"
                         "a.tofile(sys.argv[2])\n");
    ASSERT_EQ(testutil::run(std::string(testutil::test_python()) + " " + dir.path() + "/sort.py " + raw + " " + sorted),
              0);
    const std::string numpySorted = testutil::read_file(sorted);
    ASSERT_EQ(numpySorted.size(), all.size() * sizeof(AltAlign));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(memcmp(numpySorted.data(), all.data(), numpySorted.size()), 0);
    for (int groups : {1, 3, 8}) {
      RecordFileMergerStream<AltAlign> m("HybridStage2", nullptr, parts, groups);
      const std::vector<AltAlign> got = drain(m);
      ASSERT_EQ(got.size(), all.size());
      size_t bad = 0;
      for (size_t i = 0; i < all.size(); ++i) bad += !same(got[i], all[i]);
      EXPECT_EQ(bad, 0u) << "groups " << groups << " oneFile " << oneFile;
    }
  }
}

// Batches as the consumer meets them: (buffer, count) each time the buffer
// changes.
std::vector<std::pair<const void*, int>> batches(size_t n, std::vector<AltAlign>* out) {
  AsyncAggregateRecordStream<AltAlign> s;
  s.setSource(new VectorStream(numbered(n)), true);
  s.start();
  std::vector<std::pair<const void*, int>> seen;
  AltAlign* p = nullptr;
  while (s.next(&p)) {
    out->push_back(*p);
    const auto* b = s.currentBuffer();
    if (seen.empty() || seen.back().first != b) seen.emplace_back(b, b->count);
  }
  EXPECT_EQ(s.next(&p), 0);
  EXPECT_EQ(s.next(&p), 0);
  EXPECT_EQ(s.currentBuffer(), nullptr);
  delete p;
  return seen;
}

TEST(AsyncRecordStream, Batches) {
  std::vector<AltAlign> out;
  EXPECT_TRUE(batches(0, &out).empty());
  EXPECT_TRUE(out.empty());

  out.clear();
  auto b = batches(5120, &out);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].second, 5120);
  EXPECT_EQ(out.size(), 5120u);

  out.clear();
  b = batches(12000, &out);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].second, 5120);
  EXPECT_EQ(b[1].second, 5120);
  EXPECT_EQ(b[2].second, 1760);
  EXPECT_NE(b[0].first, b[1].first);
  EXPECT_NE(b[1].first, b[2].first);
  EXPECT_NE(b[0].first, b[2].first);
  ASSERT_EQ(out.size(), 12000u);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].rs, unsigned(i));

  // A fourth batch reuses the first buffer once the consumer returned it.
  out.clear();
  b = batches(20000, &out);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[3].second, 20000 - 3 * 5120);
  EXPECT_EQ(b[3].first, b[0].first);
  EXPECT_EQ(out.size(), 20000u);
}

// The source fails while the producer fills a buffer: the consumer takes
// the records of the buffers filled before, then gets the source's
// exception (not an end of the stream, not a hang); the stream is then
// destroyed cleanly.
TEST(AsyncRecordStream, SourceFailureReachesTheConsumer) {
  struct Failing : VectorStream {
    Failing() : VectorStream(numbered(20000)) {}
    int next(AltAlign** rec) override {
      if (at == 12000) throw RuntimeError("Failed to read alt.aa: truncated\n");
      return VectorStream::next(rec);
    }
  };
  AsyncAggregateRecordStream<AltAlign> s;
  s.setSource(new Failing(), true);
  s.start();
  AltAlign* p = nullptr;
  size_t got = 0;
  std::string error;
  try {
    while (s.next(&p) > 0) ASSERT_EQ(p->rs, unsigned(got++));
  } catch (const RuntimeError& e) {
    error = e.what();
  }
  delete p;
  EXPECT_EQ(error, "Failed to read alt.aa: truncated\n");
  EXPECT_EQ(got, 2u * 5120u);  // the two whole buffers before the failing one
}

// Destroyed before the consumer reached the end (mended): the producer,
// waiting for a free buffer, is released and joined. ctest's time limit
// catches a hang.
TEST(AsyncRecordStream, EarlyDestruction) {
  for (int round = 0; round < 20; ++round) {
    auto* s = new AsyncAggregateRecordStream<AltAlign>();
    s->setSource(new VectorStream(numbered(100000)), true);
    s->start();
    AltAlign* p = nullptr;
    ASSERT_EQ(s->next(&p), 1);
    delete s;
    delete p;
  }
  // While an exception unwinds the consumer.
  EXPECT_THROW(
      {
        AsyncAggregateRecordStream<AltAlign> s;
        s.setSource(new VectorStream(numbered(100000)), true);
        s.start();
        AltAlign* p = nullptr;
        for (int i = 0; i < 6000; ++i) s.next(&p);
        delete p;
        throw std::runtime_error("consumer failed");
      },
      std::runtime_error);
  // A merger dropped after one record.
  testutil::TempDir dir;
  RecordPartWriter writer("HybridStage2", "alt.aa", dir.path(), 28 * 7000);
  for (int i = 0; i < 60000; ++i) writer.add(rec(0, unsigned(i % 977), 0, 0, 0));
  writer.finish();
  {
    RecordFileMergerStream<AltAlign> m("HybridStage2", nullptr, writer.chunks(), 4);
    AltAlign r;
    AltAlign* p = &r;
    ASSERT_EQ(m.next(&p), 1);
    EXPECT_EQ(r.rs, 0u);
  }
}

}  // namespace
