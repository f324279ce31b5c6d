// The block stream copier: order, block boundaries, dropped records and
// failures, sequential and pipelined, into a recording writer and into a
// real BAM file judged by samtools.

#include "support/test_pool.h"
#include "readdata/blockstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/coop.h"
#include "base/exception.h"
#include "readdata/BamWriter.h"
#include "readdata/ReadFilter.h"
#include "readdata/read.h"
#include "readstream_test_util.h"

using namespace streamtest;

namespace {

using Pool = testutil::Pool;

// Keeps the names of the records written; can fail a write or the finish.
class RecordingWriter : public ReadWriter {
 public:
  RecordingWriter() : ReadWriter("recording.bam", {}) {}
  int done() override {
    ++doneCalls;
    if (failDone) {
      errorMessage = "disk full";
      return -1;
    }
    return 0;
  }
  int write(bam1_t* b) override {
    if (static_cast<int>(names.size()) == failAt) {
      errorMessage = "No space left on device";
      return -1;
    }
    names.push_back(bam1_qname(b));
    flags.push_back(b->core.flag);
    return 0;
  }
  void setAsync(thread_coop*) override {}
  std::vector<std::string> names;
  std::vector<int> flags;
  int failAt = -1;
  bool failDone = false;
  int doneCalls = 0;
};

// A source whose record i has source number -1 when drop(i).
class TaggedStream : public VectorStream {
 public:
  TaggedStream(int n, int extra, int dropEvery) : VectorStream(n, extra), dropEvery(dropEvery) {}
  int read(bam1_t*& b, int& source) override {
    int i0 = i;
    int r = VectorStream::read(b, source);
    if (r > 0 && dropEvery > 0 && i0 % dropEvery == 0) source = -1;
    return r;
  }
  int dropEvery;
};

// A source that fails at record failAt.
class ThrowingStream : public VectorStream {
 public:
  ThrowingStream(int n, int failAt) : VectorStream(n, 0), failAt(failAt) {}
  int read(bam1_t*& b, int& source) override {
    if (i == failAt) throw RuntimeError("source broke");
    return VectorStream::read(b, source);
  }
  int failAt;
};

// Drops every fifth record (by its position in the name).
class DropEveryFifth : public RawReadFilter {
 public:
  bam1_t* apply(bam1_t* record, int) override { return atoi(bam1_qname(record) + 1) % 5 == 0 ? nullptr : record; }
  RawReadFilter* clone(FAHandle*) override { return new DropEveryFifth(); }
};

// Drops the reads with an odd number and marks the others as duplicates.
class OddNamesOut : public ReadFilter {
 public:
  OddNamesOut() : ReadFilter("OddNamesOut") {}
  Read* apply(Read* read) override {
    if (atoi(read->name + 1) % 2 != 0) return nullptr;
    read->flag |= 1024;
    return read;
  }
  ReadTransform* clone(FAHandle*) const override { return new OddNamesOut(); }
};

// Records the size of every block the copy processes. Several reader tasks
// process blocks at once, so the blocks are put in number order when the
// copy has ended (finish).
class SizedCopy : public BlockStream {
 public:
  using BlockStream::BlockStream;
  void processBlock(Data* block, int32_t number) override {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.emplace_back(number, block->count);
  }
  void finish() {
    std::sort(seen.begin(), seen.end());
    for (auto [n, size] : seen) {
      numbers.push_back(n);
      sizes.push_back(size);
    }
  }
  std::mutex seenMutex;
  std::vector<std::pair<int32_t, int32_t>> seen;
  std::vector<int32_t> numbers;
  std::vector<int32_t> sizes;
};

std::vector<std::string> expected_names(int n, int dropEvery) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    if (dropEvery > 0 && i % dropEvery == 0) continue;
    char name[16];
    snprintf(name, sizeof name, "v%07d", i);
    v.push_back(name);
  }
  return v;
}

}  // namespace

TEST(BlockStream, CopiesEveryRecordInOrderSequentialAndPipelined) {
  // Small budgets give many blocks, so the order of blocks matters.
  struct Case {
    int n, extra;
    int64_t budget;
    int dropEvery;
  };
  const Case cases[] = {{0, 0, 4096, 0}, {1, 0, 4096, 0}, {7000, 40, 8192, 0}, {5000, 0, 2048, 7}};
  for (int workers : {0, 1, 9, 10, 12, 18}) {
    std::unique_ptr<Pool> pool(workers ? new Pool(workers) : nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << workers << " workers, " << c.n << " records, budget " << c.budget);
      TaggedStream src(c.n, c.extra, c.dropEvery);
      RecordingWriter dst;
      SizedCopy copy(nullptr, &src, &dst, {}, {}, c.budget, -1, pool ? &pool->pool : nullptr);
      copy.run();
      copy.finish();
      EXPECT_EQ(dst.names, expected_names(c.n, c.dropEvery));
      EXPECT_EQ(dst.doneCalls, 1);
      EXPECT_EQ(copy.recordCount(), c.n);
      for (size_t k = 0; k < copy.numbers.size(); ++k) EXPECT_EQ(copy.numbers[k], static_cast<int32_t>(k));
      if (c.n > 0) {
        // Every block but the last reached the budget.
        const int64_t per = 56 + 8 + 1 + (c.extra ? c.extra + 4 : 0);
        const int32_t full = static_cast<int32_t>((c.budget + per - 1) / per);
        size_t blocks = copy.sizes.size();
        EXPECT_EQ(blocks, static_cast<size_t>((c.n + full - 1) / full));
        for (size_t k = 0; k + 1 < blocks; ++k) EXPECT_EQ(copy.sizes[k], full);
      } else {
        EXPECT_TRUE(copy.sizes.empty());
      }
    }
  }
}

TEST(BlockStream, BlockLimits) {
  // A record larger than the budget is a block of its own; a source of
  // exactly one block's worth of records gives one full block.
  {
    VectorStream src(3, 70000);
    RecordingWriter dst;
    SizedCopy copy(nullptr, &src, &dst, {}, {}, 65536, -1, nullptr);
    copy.run();
    copy.finish();
    EXPECT_EQ(copy.sizes, (std::vector<int32_t>{1, 1, 1}));
    EXPECT_EQ(dst.names.size(), 3u);
  }
  {
    VectorStream src(BlockStream::kBlockRecords, 0);
    RecordingWriter dst;
    SizedCopy copy(nullptr, &src, &dst, {}, {}, int64_t(1) << 40, -1, nullptr);
    copy.run();
    copy.finish();
    EXPECT_EQ(copy.sizes, (std::vector<int32_t>{BlockStream::kBlockRecords}));
    EXPECT_EQ(dst.names.size(), static_cast<size_t>(BlockStream::kBlockRecords));
    EXPECT_EQ(dst.names.back(), "v1048575");
  }
}

TEST(BlockStream, SequentialFailuresAreRaised) {
  {
    VectorStream src(5000, 0);
    RecordingWriter dst;
    dst.failAt = 3210;
    BlockStream copy(nullptr, &src, &dst, {}, {}, 4096, -1, nullptr);
    try {
      copy.run();
      ADD_FAILURE() << "write failure not raised";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Error: Failed to write to recording.bam: No space left on device\n");
    }
    EXPECT_EQ(dst.doneCalls, 0);
  }
  {
    VectorStream src(10, 0);
    RecordingWriter dst;
    dst.failDone = true;
    BlockStream copy(nullptr, &src, &dst, {}, {}, 4096, -1, nullptr);
    EXPECT_THROW(copy.run(), RuntimeError);
    EXPECT_EQ(dst.names.size(), 10u);
  }
}

// A failed write or finish, and a failing source, are raised to the caller
// at every worker count, the pipelined copies (16 workers: two reader tasks)
// included.
TEST(BlockStream, FailuresAreRaisedAtEveryWorkerCount) {
  for (int workers : {1, 10, 16}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    Pool pool(workers);
    {
      VectorStream src(5000, 0);
      RecordingWriter dst;
      dst.failAt = 4000;
      BlockStream copy(nullptr, &src, &dst, {}, {}, 4096, -1, &pool.pool);
      try {
        copy.run();
        ADD_FAILURE() << "write failure not raised";
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Failed to write to recording.bam: No space left on device\n");
      }
      EXPECT_EQ(dst.doneCalls, 0);
    }
    {
      VectorStream src(100, 0);
      RecordingWriter dst;
      dst.failDone = true;
      BlockStream copy(nullptr, &src, &dst, {}, {}, 4096, -1, &pool.pool);
      try {
        copy.run();
        ADD_FAILURE() << "finish failure not raised";
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Failed to write to recording.bam: disk full\n");
      }
    }
    {
      ThrowingStream src(3000, 2500);
      RecordingWriter dst;
      BlockStream copy(nullptr, &src, &dst, {}, {}, 4096, -1, &pool.pool);
      EXPECT_THROW(copy.run(), RuntimeError);
      EXPECT_EQ(dst.doneCalls, 0);
      EXPECT_LE(dst.names.size(), 2500u);
    }
  }
}

// Record transforms and read filters handed to the copy are applied: the
// records they drop are not written, the changes they make are, and the
// order is the source's at every worker count.
TEST(BlockStream, FiltersAndTransformsAreApplied) {
  for (int workers : {0, 10, 16}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    std::unique_ptr<Pool> pool(workers ? new Pool(workers) : nullptr);
    VectorStream src(6000, 10);
    RecordingWriter dst;
    DropEveryFifth transform;
    OddNamesOut filter;
    std::vector<ReadFilter*> filters{&filter};
    std::vector<RawReadFilter*> transforms{&transform};
    BlockStream copy(nullptr, &src, &dst, filters, transforms, 4096, -1, pool ? &pool->pool : nullptr);
    copy.run();
    std::vector<std::string> want;
    for (const std::string& n : expected_names(6000, 0)) {
      int i = std::stoi(n.substr(1));
      if (i % 5 != 0 && i % 2 == 0) want.push_back(n);
    }
    EXPECT_EQ(dst.names, want);
    ASSERT_EQ(dst.flags.size(), want.size());
    for (int f : dst.flags) EXPECT_EQ(f, 1024);
  }
}

TEST(BlockStream, IntoBamFileAsSamtoolsReadsIt) {
  // The records of a sorted BAM copied into a new BAM through the BAM
  // writer, with 1 and with 10 pool workers.
  testutil::TempDir dir;
  auto data = coord_inputs(1, 3000, 20, 77);
  for (auto& r : data[0]) r.aux.clear();
  std::string in = dir.file("in.bam");
  sam_to_bam(sam_text(data[0], 77), in, "");
  std::string want = testutil::run_output("samtools view --no-PG '" + in + "'");
  ASSERT_FALSE(want.empty());
  for (int workers : {1, 10}) {
    SCOPED_TRACE(workers);
    Pool pool(workers);
    BAMImpl reader(in.c_str());
    ASSERT_EQ(reader.open("r"), 0);
    ASSERT_EQ(reader.readHeader(), 0);
    BamStream src(&reader, 0);
    std::string out = dir.file("out" + std::to_string(workers) + ".bam");
    std::unique_ptr<ReadWriter> w(makeReadWriter(out, nullptr, {}, "BAM"));
    w->open(nullptr, reader.header, 1, 1);
    w->setAsync(&pool.pool);
    BlockStream copy(nullptr, &src, w.get(), {}, {}, 65536, -1, &pool.pool);
    copy.run();
    EXPECT_EQ(copy.recordCount(), 3020);
    EXPECT_EQ(testutil::run("samtools quickcheck '" + out + "'"), 0);
    EXPECT_EQ(testutil::run_output("samtools view --no-PG '" + out + "'"), want);
  }
}
