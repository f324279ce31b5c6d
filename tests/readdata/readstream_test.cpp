// Read streams: merges by coordinate and by tag against samtools, the shape
// of the hierarchical merge, read-ahead buffering and its end conditions.

#include "support/test_pool.h"
#include "readdata/readstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/coop.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadFileHeader.h"
#include "readstream_test_util.h"

using namespace streamtest;
using testutil::TempDir;

namespace {

using Pool = testutil::Pool;

// Open handles over a list of BAM files (headers read).
struct Handles {
  explicit Handles(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      BAMImpl* h = new BAMImpl(p.c_str());
      if (h->open("r") < 0 || h->readHeader() < 0) throw std::runtime_error("open " + p);
      list.push_back(h);
    }
  }
  ~Handles() {
    for (BAMHandle* h : list) delete h;
  }
  std::vector<BAMHandle*> list;
};

bam1_t* make(const char* name, uint16_t flag, int32_t tid, int32_t pos, const char* tag_value) {
  bam1_t* b = bam1_init();
  std::string aux;
  if (tag_value) {
    aux = "XTZ";
    aux += tag_value;
    aux.push_back('\0');
  }
  bam1_setup(b, name, static_cast<int>(strlen(name)), flag, tid, pos, pos + 1, 30, 0, nullptr, -1, -1, 0, 0,
             nullptr, nullptr, static_cast<int32_t>(aux.size()), reinterpret_cast<const uint8_t*>(aux.data()));
  return b;
}

// The coordinate inputs of one test as sorted BAM files, plus samtools'
// merge of them.
struct CoordFixture {
  CoordFixture(int inputs, int per_input, int unplaced, unsigned seed) {
    auto data = coord_inputs(inputs, per_input, unplaced, seed);
    for (int k = 0; k < inputs; ++k) {
      std::string p = dir.file("in" + std::to_string(k) + ".bam");
      sam_to_bam(sam_text(data[k], seed + k), p, "");
      paths.push_back(p);
    }
    merged = dir.file("merged.bam");
    std::string cmd = "samtools merge --no-PG -f -o '" + merged + "'";
    for (const std::string& p : paths) cmd += " '" + p + "'";
    if (testutil::run(cmd + " 2>/dev/null") != 0) throw std::runtime_error("samtools merge failed");
  }
  TempDir dir;
  std::vector<std::string> paths;
  std::string merged;
};

}  // namespace

TEST(ReadStreamOrder, TagAndCoordinateComparators) {
  BamTagLess::setTag("XT");
  BamTagLess tl;
  bam1_t* none1 = make("a", 0, 0, 5, nullptr);
  bam1_t* none2 = make("b", 0, 0, 1, nullptr);
  bam1_t* t_a_r1 = make("n1", 0x41, 0, 9, "AC");
  bam1_t* t_a_r2 = make("n1", 0x81, 0, 2, "AC");
  bam1_t* t_a_n2 = make("n2", 0x41, 0, 1, "AC");
  bam1_t* t_b = make("n0", 0x41, 0, 1, "AG");
  // Records without the tag are equal to each other and come first.
  EXPECT_FALSE(tl(none1, none2));
  EXPECT_FALSE(tl(none2, none1));
  EXPECT_TRUE(tl(t_a_r1, none1));
  EXPECT_FALSE(tl(none1, t_a_r1));
  // By value, then by name, then first-of-pair before its mate.
  EXPECT_TRUE(tl(t_b, t_a_n2));
  EXPECT_FALSE(tl(t_a_n2, t_b));
  EXPECT_TRUE(tl(t_a_n2, t_a_r1));
  EXPECT_FALSE(tl(t_a_r1, t_a_n2));
  EXPECT_FALSE(tl(t_a_r1, t_a_r2));
  EXPECT_TRUE(tl(t_a_r2, t_a_r1));

  BamCoordLess cl;
  bam1_t* unplaced = make("z", 4, -1, -1, nullptr);
  bam1_t* far = make("y", 0, 1, 100000, nullptr);
  EXPECT_TRUE(cl(unplaced, far));
  EXPECT_FALSE(cl(far, unplaced));
  EXPECT_TRUE(cl(far, none1));
  EXPECT_TRUE(cl(none1, none2));  // same contig, later position
  for (bam1_t* b : {none1, none2, t_a_r1, t_a_r2, t_a_n2, t_b, unplaced, far}) bam1_free(b);
}

TEST(ReadStreamMerge, CoordinateOrderMatchesSamtoolsMerge) {
  CoordFixture fx(5, 300, 12, 11);
  std::vector<std::string> expect = file_keys(fx.merged);
  ASSERT_EQ(expect.size(), 5u * 300 + 12);
  for (int workers : {0, 1, 3}) {
    SCOPED_TRACE(workers);
    std::unique_ptr<Pool> pool(workers ? new Pool(workers) : nullptr);
    Handles hs(fx.paths);
    ReadFileHeader header(hs.list, nullptr, 1);
    HierarchicalReadStream<BamCoordLess> s(&header, hs.list, pool ? &pool->pool : nullptr);
    int pg = 0;
    std::vector<int> sources;
    std::vector<std::string> got = stream_keys(s, &pg, &sources);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(pg, 0) << "records leave a BamStream without their PG field";
    // Source numbers are the handle positions.
    std::vector<std::string> in2 = file_keys(fx.paths[2]);
    std::vector<std::string> from2;
    for (size_t i = 0; i < got.size(); ++i)
      if (sources[i] == 2) from2.push_back(got[i]);
    EXPECT_EQ(from2, in2);
    bam1_t* after = nullptr;
    EXPECT_EQ(s.read(after), 0);
    bam1_free(after);
  }
}

TEST(ReadStreamMerge, TagOrderMatchesSamtoolsSortByTag) {
  TempDir dir;
  std::mt19937 rng(5);
  static const char* values[] = {"AAC", "AC", "CG", "CGT", "T", "TT"};
  std::vector<std::vector<SamRec>> data(4);
  std::vector<SamRec> all;
  for (int i = 0; i < 400; ++i) {
    char name[32];
    snprintf(name, sizeof name, "p%05d", static_cast<int>(rng() % 100000));
    std::string tag = std::string("XT:Z:") + values[rng() % 6];
    bool untagged = rng() % 10 == 0;
    bool pair = !untagged && rng() % 2;
    SamRec r;
    r.name = std::string(name) + "_" + std::to_string(i);
    r.contig = "c1";
    r.pos = 1 + static_cast<int>(rng() % 1000);
    // Untagged records live in input 0 only: among themselves they compare
    // equal, so only one input may hold them for the order to be fixed.
    int k = untagged ? 0 : static_cast<int>(rng() % 4);
    if (!untagged) r.aux = tag;
    if (pair) {
      SamRec m = r;
      r.flag = 0x41;
      m.flag = 0x81;
      m.pos = r.pos + 50;
      data[k].push_back(r);
      data[static_cast<int>(rng() % 4)].push_back(m);
      all.push_back(r);
      all.push_back(m);
    } else {
      data[k].push_back(r);
      all.push_back(r);
    }
  }
  std::vector<std::string> paths;
  for (int k = 0; k < 4; ++k) {
    std::string p = dir.file("t" + std::to_string(k) + ".bam");
    sam_to_bam(sam_text(data[k], 100 + k), p, "-n -t XT");
    paths.push_back(p);
  }
  // The expected order: samtools sorting everything at once.
  std::string sam;
  for (int k = 0; k < 4; ++k) {
    std::string t = sam_text(data[k], 100 + k);
    sam += k == 0 ? t : t.substr(sam_header().size());
  }
  std::string whole = dir.file("whole.bam");
  sam_to_bam(sam, whole, "-n -t XT");
  std::vector<std::string> expect = file_keys(whole);
  ASSERT_EQ(expect.size(), all.size());

  BamTagLess::setTag("XT");
  Pool pool(2);
  Handles hs(paths);
  // Name-sorted inputs share one contig list: no merged header is needed.
  HierarchicalReadStream<BamTagLess> s(nullptr, hs.list, &pool.pool);
  EXPECT_EQ(stream_keys(s), expect);
}

TEST(ReadStreamMerge, ShapeFollowsPoolSize) {
  // 16 one-record files; the shape of the tree for several pool sizes.
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> expect;
  for (int k = 0; k < 16; ++k) {
    SamRec r;
    r.name = "s" + std::to_string(100 + k);
    r.contig = "c1";
    r.pos = 1000 - 10 * k;  // later inputs hold earlier records
    std::string p = dir.file("s" + std::to_string(k) + ".bam");
    sam_to_bam(sam_text({r}, k), p, "");
    paths.push_back(p);
    expect.insert(expect.begin(), r.name + "/0/0/" + std::to_string(r.pos - 1));
  }
  struct Case {
    int handles, workers;
    std::vector<size_t> level1;  // inputs per first-level merger
    size_t level2;
  };
  const Case cases[] = {
      {10, 4, {3, 3, 3, 1}, 2},
      {10, 6, {2, 2, 2, 2, 2}, 2},
      {1, 3, {1}, 0},
      {2, 2, {1, 1}, 0},
      {16, 16, std::vector<size_t>(16, 1), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.handles << " handles, " << c.workers << " workers");
    Pool pool(c.workers);
    std::vector<std::string> sub(paths.begin(), paths.begin() + c.handles);
    Handles hs(sub);
    HierarchicalReadStream<BamCoordLess> s(nullptr, hs.list, &pool.pool);
    std::vector<size_t> sizes;
    for (ReadStream* m : s.level1) sizes.push_back(static_cast<AggregateReadStream<BamCoordLess>*>(m)->inputs.size());
    EXPECT_EQ(sizes, c.level1);
    EXPECT_EQ(s.level2.size(), c.level2);
    if (c.level2) {
      EXPECT_EQ(s.lower.size(), c.level1.size());
      EXPECT_EQ(s.streams.size(), c.level2);
      if (c.handles == 16) {
        for (ReadStream* m : s.level2) EXPECT_EQ(static_cast<AggregateReadStream<BamCoordLess>*>(m)->inputs.size(), 8u);
      }
    } else {
      EXPECT_TRUE(s.lower.empty());
      EXPECT_EQ(s.streams.size(), c.level1.size());
    }
    EXPECT_EQ(s.top->inputs.size(), s.streams.size());
    std::vector<std::string> want(expect.end() - c.handles, expect.end());
    EXPECT_EQ(stream_keys(s), want);
  }
}

TEST(ReadStreamMerge, GroupSettingText) {
  struct Case {
    const char* value;
    int workers, groups, fanin;
  };
  const Case cases[] = {
      {nullptr, 6, 6, 2}, {nullptr, 0, 1, 2}, {"8/4", 3, 8, 4}, {"8", 3, 8, 2}, {"0", 5, 1, 2},
      {"abc", 5, 1, 2},   {"4/1", 2, 4, 1},   {"4/", 2, 4, 0},  {"-3/5", 2, 1, 5},
  };
  for (const Case& c : cases) {
    int g = -1, s = -1;
    read_stream_groups(c.value, c.workers, g, s);
    EXPECT_EQ(g, c.groups) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(s, c.fanin) << (c.value ? c.value : "(unset)");
  }
}

TEST(ReadStreamMerge, EmptyAndEndConditions) {
  Pool pool(1);
  {
    HierarchicalReadStream<BamCoordLess> s(nullptr, {}, &pool.pool);
    bam1_t* b = nullptr;
    EXPECT_EQ(s.read(b), 0);
    EXPECT_EQ(s.read(b), 0);
    EXPECT_EQ(s.top->nextSource(), -2);
    bam1_free(b);
  }
  // nextSource follows the queue and ends at -2.
  VectorStream* a = new VectorStream(3, 0);
  VectorStream* z = new VectorStream(0, 0);
  AggregateReadStream<BamCoordLess> agg(nullptr, {a, z}, 0);
  EXPECT_EQ(agg.nextSource(), 0);
  bam1_t* b = nullptr;
  int n = 0, src;
  while (agg.read(b, src) > 0) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(agg.nextSource(), -2);
  EXPECT_EQ(agg.read(b), 0);
  agg.close();
  EXPECT_TRUE(a->closed && z->closed);
  bam1_free(b);
}

TEST(ReadStreamMerge, RecordsAreRenumberedIntoTheMergedHeader) {
  // Input 1 knows only c2, which the merged header numbers 1.
  TempDir dir;
  SamRec r1{"x1", 0, "c1", 10, ""};
  SamRec r2{"x2", 0, "c2", 20, ""};
  std::string a = dir.file("a.bam"), b = dir.file("b.bam");
  sam_to_bam(sam_text({r1}, 1), a, "");
  std::string only_c2 = "@SQ\tSN:c2\tLN:150000\n@RG\tID:g1\tSM:s1\n" + sam_line(r2, 2);
  sam_to_bam(only_c2, b, "");
  Handles hs({a, b});
  ReadFileHeader header(hs.list, nullptr, 1);
  ASSERT_EQ(header.contigs.size(), 2u);
  BamStream* in = new BamStream(hs.list[1], 1);
  AggregateReadStream<BamCoordLess> agg(&header, {in}, 0);
  EXPECT_EQ(agg.translate, 1);
  bam1_t* rec = nullptr;
  ASSERT_EQ(agg.read(rec), 1);
  EXPECT_EQ(rec->core.tid, header.contigIndex.at("c2"));
  bam1_free(rec);
}

TEST(AsyncReadStream, BuffersHandOutEveryRecordInOrder) {
  // Sizes around the slot count and records large enough to reach the byte
  // budget before the slots run out.
  struct Case {
    int n, extra;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {5120, 0}, {5121, 0}, {12000, 0}, {3000, 20000}};
  for (int workers : {0, 2}) {
    std::unique_ptr<Pool> pool(workers ? new Pool(workers) : nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.n << " records, " << c.extra << " extra bytes, " << workers << " workers");
      VectorStream in(c.n, c.extra);
      AsyncReadStream s(&in, pool ? &pool->pool : nullptr);
      bam1_t* b = nullptr;
      int src = -1, i = 0;
      bool ok = true;
      while (s.read(b, src) > 0) {
        char name[16];
        snprintf(name, sizeof name, "v%07d", i);
        if (strcmp(bam1_qname(b), name) != 0 || src != i % 3 || b->core.pos != i ||
            b->l_aux != (c.extra ? c.extra + 4 : 0))
          ok = false;
        ++i;
      }
      EXPECT_TRUE(ok);
      EXPECT_EQ(i, c.n);
      // After the end, reads keep returning 0.
      EXPECT_EQ(s.read(b, src), 0);
      EXPECT_EQ(s.read(b), 0);
      bam1_free(b);
    }
  }
}

TEST(AsyncReadStream, CloseStopsReading) {
  Pool pool(2);
  VectorStream in(20000, 0);
  auto* s = new AsyncReadStream(&in, &pool.pool);
  bam1_t* b = nullptr;
  ASSERT_EQ(s->read(b), 1);
  s->close();
  EXPECT_TRUE(in.closed);
  // What the buffer in hand still holds comes out; nothing more is read.
  int more = 0;
  while (s->read(b) > 0) ++more;
  EXPECT_LT(more, AsyncReadStream::kSlots);
  EXPECT_EQ(s->read(b), 0);
  delete s;  // closed with data still buffered
  bam1_free(b);
}

// The fill under way ends before the inner stream is closed: in a merge
// tree the inner stream is a lower read-ahead stream that the fill reads.
// Here the inner stream holds its 100th read until the outer stream is
// closing (or itself closed), and notes a close that comes during a read.
TEST(AsyncReadStream, CloseEndsTheFillBeforeClosingTheInnerStream) {
  struct Held : VectorStream {
    Held() : VectorStream(20000, 0) {}
    std::atomic<AsyncReadStream*> outer{nullptr};
    std::atomic<bool> holding{false}, reading{false}, released{false}, closedDuringRead{false};
    void close() override {
      if (reading.load()) closedDuringRead.store(true);
      released.store(true);
      VectorStream::close();
    }
    bool outerClosing() {
      AsyncReadStream* s = outer.load();
      if (!s) return false;
      std::lock_guard<std::mutex> lock(s->mutex);
      return s->closing;
    }
    int read(bam1_t*& b, int& source) override {
      reading.store(true);
      if (i == 100) {
        holding.store(true);
        while (!released.load() && !outerClosing()) std::this_thread::yield();
      }
      const int r = VectorStream::read(b, source);
      reading.store(false);
      return r;
    }
  };
  Pool pool(1);
  Held in;
  auto* s = new AsyncReadStream(&in, &pool.pool);
  in.outer.store(s);
  while (!in.holding.load()) std::this_thread::yield();
  s->close();
  EXPECT_TRUE(in.closed);
  EXPECT_FALSE(in.closedDuringRead.load());
  delete s;
}

// A failure of the inner stream while a fill runs (in the reader's thread
// or as a pool task at 1 and 8 workers) reaches the reader as the exception,
// after the records before it; the stream is then closed and destroyed
// without leaks.
TEST(AsyncReadStream, FailureWhileFillingReachesTheReader) {
  struct Broken : VectorStream {
    Broken() : VectorStream(3 * AsyncReadStream::kSlots, 0) {}
    int read(bam1_t*& b, int& source) override {
      if (i == 2 * AsyncReadStream::kSlots + 7)
        throw RuntimeError("Failed to read broken.bam: corrupted or truncated off 77\n");
      return VectorStream::read(b, source);
    }
  };
  for (int workers : {0, 1, 8}) {
    SCOPED_TRACE(workers);
    std::unique_ptr<testutil::Pool> pool(workers ? new testutil::Pool(workers) : nullptr);
    Broken in;
    std::string error;
    int got = 0;
    {
      std::unique_ptr<AsyncReadStream> s;
      bam1_t* b = nullptr;
      try {
        s.reset(new AsyncReadStream(&in, pool ? &pool->pool : nullptr));
        while (s->read(b) > 0) ++got;
      } catch (const RuntimeError& e) {
        error = e.what();
      }
      if (s) s->close();
      bam1_free(b);
    }
    EXPECT_NE(error.find("corrupted or truncated off 77"), std::string::npos) << error;
    // Whole buffers before the failing one are handed out; none after it.
    EXPECT_LE(got, 2 * AsyncReadStream::kSlots);
  }
  // A failure in the first fill: the constructor without a pool throws.
  struct BrokenAtOnce : VectorStream {
    BrokenAtOnce() : VectorStream(10, 0) {}
    int read(bam1_t*& b, int& source) override {
      if (i == 4) throw RuntimeError("Failed to read broken.bam: corrupted or truncated off 12\n");
      return VectorStream::read(b, source);
    }
  };
  BrokenAtOnce once;
  EXPECT_THROW(AsyncReadStream(&once, nullptr), RuntimeError);
}

TEST(BamStream, DamagedFileThrowsWithPosition) {
  CoordFixture fx(1, 2000, 0, 3);
  std::string data = testutil::read_file(fx.paths[0]);
  std::string cut = fx.dir.file("cut.bam");
  testutil::write_file(cut, data.substr(0, data.size() * 2 / 3));
  BAMImpl h(cut.c_str());
  ASSERT_EQ(h.open("r"), 0);
  ASSERT_EQ(h.readHeader(), 0);
  BamStream s(&h, 0);
  bam1_t* b = nullptr;
  try {
    while (s.read(b) > 0) {
    }
    ADD_FAILURE() << "no error raised";
  } catch (const RuntimeError& e) {
    EXPECT_NE(strstr(e.what(), "Failed to read "), nullptr) << e.what();
    EXPECT_NE(strstr(e.what(), " off "), nullptr) << e.what();
  }
  bam1_free(b);
}
