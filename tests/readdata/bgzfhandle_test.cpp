// BGZF stream: our writer judged by bgzip, reading bgzip's files, virtual
// offsets, damaged input, raw block copies and asynchronous compression.
#include "support/test_pool.h"
#include "readdata/bgzfhandle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/coop.h"
#include "readdata/iohandle.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

constexpr int kBlock = BGZFHandle::kMaxBlockData;

// A pool with n idle workers, joined on destruction.
using Pool = testutil::Pool;

// Text that compresses like sequencing data, with some binary stretches so
// that a few blocks come out stored.
std::string sample(size_t n, unsigned seed) {
  std::string s = testutil::random_text(n, seed);
  std::string noise = testutil::random_bytes(n / 8, seed + 1);
  if (n > 3 * noise.size()) s.replace(n / 3, noise.size(), noise);
  return s;
}

BGZFHandle* open_writer(const std::string& path, int level = -1) {
  IOHandle* inner = IOHandle::open(path.c_str(), "w");
  EXPECT_NE(inner, nullptr) << strerror(errno);
  return new BGZFHandle(inner, level);
}

BGZFHandle* open_reader(const std::string& path) {
  IOHandle* inner = IOHandle::open(path.c_str(), "r");
  EXPECT_NE(inner, nullptr) << strerror(errno);
  return new BGZFHandle(inner, -1);
}

// Writes data in pieces of varying size; threads 0 = synchronous; scratch:
// the faster level-1 codec.
void write_bgzf(const std::string& path, const std::string& data, int level, int threads,
                bool scratch = false) {
  std::unique_ptr<Pool> pool;
  std::unique_ptr<BGZFHandle> w(open_writer(path, level));
  if (scratch) { ASSERT_EQ(w->use_scratch_codec(), 0); }
  if (threads > 0) {
    pool = std::make_unique<Pool>(threads);
    ASSERT_EQ(w->set_async(&pool->pool, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(w->async_block_count(), threads);
  }
  size_t pos = 0, step = 1;
  while (pos < data.size()) {
    size_t k = std::min(data.size() - pos, step);
    ASSERT_EQ(w->write(data.data() + pos, k), static_cast<ssize_t>(k));
    pos += k;
    step = step * 7 % 100003 + 1;
  }
  ASSERT_EQ(w->close(), 0) << w->error_text();
}

// Reads the whole stream; *err receives the error text on failure.
std::string read_all(BGZFHandle* r, int* result, std::string* err = nullptr) {
  std::string out;
  std::vector<char> buf(10007);
  for (;;) {
    ssize_t k = r->read(buf.data(), buf.size());
    if (k <= 0) {
      *result = static_cast<int>(k);
      if (k < 0 && err) *err = r->error_text();
      return out;
    }
    out.append(buf.data(), k);
  }
}

std::string read_bgzf(const std::string& path) {
  std::unique_ptr<BGZFHandle> r(open_reader(path));
  int res = 0;
  std::string err;
  std::string s = read_all(r.get(), &res, &err);
  EXPECT_EQ(res, 0) << err;
  return s;
}

// Pairs (compressed offset, uncompressed offset) of a .gzi index.
std::vector<std::pair<uint64_t, uint64_t>> read_gzi(const std::string& path) {
  std::string s = testutil::read_file(path);
  std::vector<std::pair<uint64_t, uint64_t>> v;
  EXPECT_GE(s.size(), 8u);
  uint64_t n;
  memcpy(&n, s.data(), 8);
  EXPECT_EQ(s.size(), 8 + 16 * n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t c, u;
    memcpy(&c, s.data() + 8 + 16 * i, 8);
    memcpy(&u, s.data() + 16 + 16 * i, 8);
    v.emplace_back(c, u);
  }
  return v;
}

// bgzip's verdict on a file we wrote: it passes -t and decompresses to
// data. Returns the file's bytes.
std::string bgzip_reads_back(const std::string& path, const std::string& data) {
  EXPECT_EQ(testutil::run("bgzip -t " + path), 0);
  int st = -1;
  EXPECT_TRUE(testutil::run_output("bgzip -dc " + path, &st) == data);
  EXPECT_EQ(st, 0);
  return testutil::read_file(path);
}

std::string hexlify(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing, judged by bgzip

TEST(BgzfWrite, SyncAndAsyncOutputPassBgzipAndAreIdentical) {
  ASSERT_TRUE(testutil::have_tool("bgzip"));
  TempDir tmp;
  const std::string data = sample(1500000, 11);
  const std::string in = tmp.file("in.txt");
  testutil::write_file(in, data);

  std::string reference;
  for (int threads : {0, 1, 2, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::string out = tmp.file("out" + std::to_string(threads) + ".gz");
    write_bgzf(out, data, 6, threads);
    std::string bytes = bgzip_reads_back(out, data);
    ASSERT_GE(bytes.size(), 28u);
    EXPECT_EQ(hexlify(bytes.substr(bytes.size() - 28)),
              "1f8b08040000000000ff0600424302001b0003000000000000000000");
    if (threads == 0)
      reference = bytes;
    else
      EXPECT_TRUE(bytes == reference) << "asynchronous output differs from synchronous";
  }
}

// Our level scale and block split are bgzip's, so the bytes are the same.
TEST(BgzfWrite, SameBytesAsBgzipAtEachLevel) {
  TempDir tmp;
  const std::string data = sample(300000, 5);
  const std::string in = tmp.file("in.txt");
  testutil::write_file(in, data);
  for (int level : {-1, 0, 1, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::string ours = tmp.file("ours.gz"), theirs = tmp.file("theirs.gz");
    write_bgzf(ours, data, level, 0);
    std::string cmd = "bgzip -c " + (level >= 0 ? "-l " + std::to_string(level) + " " : std::string()) +
                      in + " > " + theirs;
    ASSERT_EQ(testutil::run(cmd), 0);
    EXPECT_TRUE(testutil::read_file(ours) == testutil::read_file(theirs));
  }
}

// The scratch codec makes other bytes than bgzip's level 1, in the same
// blocks; bgzip and our reader read them back, whether a block shrinks or
// is stored (the random stretch of the sample).
TEST(BgzfWrite, ScratchCodecBlocksReadBackLikeLevelOne) {
  ASSERT_TRUE(testutil::have_tool("bgzip"));
  TempDir tmp;
  const std::string data = sample(1500000, 23);
  const std::string level1 = tmp.file("level1.gz");
  write_bgzf(level1, data, 1, 0);
  std::string reference;
  for (int threads : {0, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::string out = tmp.file("scratch" + std::to_string(threads) + ".gz");
    write_bgzf(out, data, 1, threads, true);
    std::string bytes = bgzip_reads_back(out, data);
    EXPECT_TRUE(read_bgzf(out) == data);
    ASSERT_EQ(testutil::run("bgzip -r " + out + " && bgzip -r " + level1), 0);
    EXPECT_EQ(read_gzi(out + ".gzi").size(), read_gzi(level1 + ".gzi").size());
    EXPECT_FALSE(bytes == testutil::read_file(level1));
    if (threads == 0)
      reference = bytes;
    else
      EXPECT_TRUE(bytes == reference) << "asynchronous output differs from synchronous";
  }
}

TEST(BgzfWrite, ScratchCodecOnlyForFreshLevelOneWriters) {
  TempDir tmp;
  const std::string path = tmp.file("x.gz");
  std::unique_ptr<BGZFHandle> w(open_writer(path, 6));
  EXPECT_EQ(w->use_scratch_codec(), -1);
  w.reset(open_writer(path, 1));
  ASSERT_EQ(w->write("abc", 3), 3);
  ASSERT_EQ(w->flush(), 0);
  EXPECT_EQ(w->use_scratch_codec(), -1);
  ASSERT_EQ(w->close(), 0);
  Pool pool(2);
  w.reset(open_writer(tmp.file("y.gz"), 1));
  ASSERT_EQ(w->set_async(&pool.pool, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(w->use_scratch_codec(), -1);
  ASSERT_EQ(w->close(), 0);
  w.reset(open_reader(path));
  EXPECT_EQ(w->use_scratch_codec(), -1);
  EXPECT_TRUE(read_bgzf(path) == "abc");
}

TEST(BgzfWrite, EmptyStreamIsJustTheEofBlock) {
  TempDir tmp;
  std::string out = tmp.file("e.gz");
  std::unique_ptr<BGZFHandle> w(open_writer(out));
  ASSERT_EQ(w->close(), 0);
  std::string bytes = testutil::read_file(out);
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28));
  EXPECT_EQ(testutil::run("bgzip -t " + out), 0);
}

TEST(BgzfWrite, BlocksAreEmittedAtExactlyFullSize) {
  TempDir tmp;
  const std::string data = sample(kBlock + 1, 3);
  std::string out = tmp.file("b.gz");
  std::unique_ptr<BGZFHandle> w(open_writer(out));
  ASSERT_EQ(w->write(data.data(), kBlock), kBlock);
  off_t one = w->seek(0, SEEK_CUR);  // a block went out, nothing pending
  EXPECT_GT(one >> 16, 0);
  EXPECT_EQ(one & 0xffff, 0);
  EXPECT_EQ(w->virtual_offset(), int64_t(1) << 16);
  ASSERT_EQ(w->write(data.data() + kBlock, 1), 1);
  EXPECT_EQ(w->seek(0, SEEK_CUR), one | 1);  // the byte stays in the handle
  ASSERT_EQ(w->close(), 0);
  EXPECT_EQ(testutil::run("bgzip -r " + out), 0);
  auto gzi = read_gzi(out + ".gzi");
  ASSERT_EQ(gzi.size(), 1u);  // the second data block's start
  EXPECT_EQ(gzi[0].first, static_cast<uint64_t>(one >> 16));
  EXPECT_EQ(gzi[0].second, static_cast<uint64_t>(kBlock));
  EXPECT_TRUE(read_bgzf(out) == data);
}

TEST(BgzfWrite, ProvisionalAndRealOffsets) {
  TempDir tmp;
  std::string out = tmp.file("v.gz");
  const std::string data = sample(70000, 9);
  std::unique_ptr<BGZFHandle> w(open_writer(out));
  ASSERT_EQ(w->write(data.data(), data.size()), 70000);
  EXPECT_EQ(w->virtual_offset(), (int64_t(1) << 16) | 4720);
  off_t real = w->seek(0, SEEK_CUR);
  EXPECT_EQ(real & 0xffff, 4720);
  ASSERT_EQ(w->close(), 0);
  // The first block's size is where the second block starts.
  EXPECT_EQ(testutil::run("bgzip -r " + out), 0);
  auto gzi = read_gzi(out + ".gzi");
  ASSERT_GE(gzi.size(), 1u);
  EXPECT_EQ(static_cast<uint64_t>(real >> 16), gzi[0].first);
}

TEST(BgzfWrite, WriterRefusesReadsSeeksAndClones) {
  TempDir tmp;
  std::unique_ptr<BGZFHandle> w(open_writer(tmp.file("u.gz")));
  EXPECT_EQ(w->seek(0, SEEK_SET), -1);
  EXPECT_STREQ(w->error_text(), "usage error");
  EXPECT_EQ(w->clone(), nullptr);
  EXPECT_EQ(w->write("x", 1), 1);  // the usage bit does not stick
  EXPECT_EQ(w->close(), 0);
}

// ---------------------------------------------------------------------------
// Reading

TEST(BgzfRead, ReadsBgzipTestFile) {
  std::string dir = testutil::htslib_test_dir();
  std::string expect = testutil::read_file(dir + "/bgziptest.txt");
  ASSERT_FALSE(expect.empty());
  EXPECT_TRUE(read_bgzf(dir + "/bgziptest.txt.gz") == expect);

  // Line by line through read_until gives the same bytes.
  std::unique_ptr<BGZFHandle> r(open_reader(dir + "/bgziptest.txt.gz"));
  EXPECT_EQ(r->check_eof(), 1);
  std::string lines;
  char buf[256];
  ssize_t k;
  while ((k = r->read_until(buf, sizeof buf, '\n')) > 0) {
    lines.append(buf, k);
  }
  EXPECT_EQ(k, 0);
  EXPECT_TRUE(lines == expect);
}

// Walking our file in whole blocks: at every block end the position names
// the next block with offset 0, and those are bgzip's index entries.
TEST(BgzfRead, BlockStartsAgreeWithBgzipIndex) {
  TempDir tmp;
  const std::string data = sample(800000, 21);
  std::string in = tmp.file("in.txt"), ours = tmp.file("ours.gz");
  testutil::write_file(in, data);
  write_bgzf(ours, data, 5, 2);
  ASSERT_EQ(testutil::run("bgzip -i -I " + tmp.file("theirs.gzi") + " -c " + in + " > " +
                          tmp.file("theirs.gz")),
            0);
  auto gzi = read_gzi(tmp.file("theirs.gzi"));
  ASSERT_EQ(gzi.size(), (data.size() - 1) / kBlock);

  std::unique_ptr<BGZFHandle> r(open_reader(ours));
  std::vector<char> buf(kBlock);
  std::vector<std::pair<uint64_t, uint64_t>> starts;
  uint64_t total = 0;
  for (;;) {
    ssize_t k = r->read(buf.data(), buf.size());
    ASSERT_GE(k, 0) << r->error_text();
    if (k == 0) break;
    total += k;
    off_t pos = r->seek(0, SEEK_CUR);
    EXPECT_EQ(pos & 0xffff, 0);
    if (total < data.size()) starts.emplace_back(pos >> 16, total);
  }
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(starts, gzi);
}

TEST(BgzfRead, SeekByVirtualOffsetAndCache) {
  TempDir tmp;
  const std::string data = sample(600000, 31);
  std::string path = tmp.file("s.gz");
  write_bgzf(path, data, 6, 0);
  ASSERT_EQ(testutil::run("bgzip -r " + path), 0);
  auto gzi = read_gzi(path + ".gzi");
  gzi.insert(gzi.begin(), {0, 0});

  std::unique_ptr<BGZFHandle> r(open_reader(path));
  r->set_cache(true);
  const int64_t* st = r->statistics();
  char buf[300];
  // Visit blocks out of order, at several offsets inside each.
  std::vector<size_t> order = {3, 0, 5, 5, 2, 8, 1, 7, 0, 4};
  for (size_t i : order) {
    for (int off : {0, 1000, kBlock - 200}) {
      int64_t v = static_cast<int64_t>(gzi[i].first << 16) | off;
      ASSERT_EQ(r->seek(v, SEEK_SET), v);
      int64_t seeks = st[BGZFHandle::kStatSeeks];
      ASSERT_EQ(r->read(buf, 100), 100);
      EXPECT_EQ(std::string(buf, 100), data.substr(gzi[i].second + off, 100));
      // A second seek inside the block just loaded does no I/O.
      ASSERT_EQ(r->seek(v + 50, SEEK_SET), v + 50);
      EXPECT_EQ(st[BGZFHandle::kStatSeeks], seeks);
      ASSERT_EQ(r->read(buf, 10), 10);
      EXPECT_EQ(std::string(buf, 10), data.substr(gzi[i].second + off + 50, 10));
    }
  }
  // On a fresh reader, going back and forth between two neighbours is
  // served by the cache after the first visit of each.
  r.reset(open_reader(path));
  r->set_cache(true);
  st = r->statistics();
  int64_t hits = st[BGZFHandle::kStatHits];
  for (int rep = 0; rep < 3; ++rep) {
    for (size_t i : {6, 7}) {
      ASSERT_GE(r->seek(static_cast<int64_t>(gzi[i].first << 16), SEEK_SET), 0);
      ASSERT_EQ(r->read(buf, 10), 10);
      EXPECT_EQ(std::string(buf, 10), data.substr(gzi[i].second, 10));
    }
  }
  EXPECT_EQ(st[BGZFHandle::kStatHits], hits + 4);
  EXPECT_EQ(st[BGZFHandle::kStatReads], 2);
  // A read across a block end continues in the next block.
  int64_t v = static_cast<int64_t>(gzi[2].first << 16) | (kBlock - 7);
  ASSERT_EQ(r->seek(v, SEEK_SET), v);
  ASSERT_EQ(r->read(buf, 20), 20);
  EXPECT_EQ(std::string(buf, 20), data.substr(gzi[2].second + kBlock - 7, 20));
  EXPECT_EQ(r->seek(0, SEEK_END), -1);
  EXPECT_STREQ(r->error_text(), "usage error");

  // An in-block offset past the block's data addresses nothing, whether the
  // block is the one loaded, the cached one or one read fresh.
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    r.reset(open_reader(path));
    r->set_cache(true);
    int64_t past = static_cast<int64_t>(gzi[3].first << 16) | 0xffff;
    if (how > 0) {
      ASSERT_GE(r->seek(static_cast<int64_t>(gzi[3].first << 16), SEEK_SET), 0);
      ASSERT_EQ(r->read(buf, 10), 10);
    }
    if (how == 2) {
      ASSERT_GE(r->seek(static_cast<int64_t>(gzi[5].first << 16), SEEK_SET), 0);
      ASSERT_EQ(r->read(buf, 10), 10);
    }
    const bool refused = r->seek(past, SEEK_SET) < 0 || r->read(buf, 10) < 0;
    EXPECT_TRUE(refused);
    EXPECT_NE(std::string(r->error_text()), "");
  }
}

TEST(BgzfRead, ClonesReadIndependently) {
  TempDir tmp;
  const std::string data = sample(200000, 41);
  std::string path = tmp.file("c.gz");
  write_bgzf(path, data, 6, 0);
  std::unique_ptr<BGZFHandle> r(open_reader(path));
  char buf[1000];
  ASSERT_EQ(r->read(buf, 1000), 1000);
  std::unique_ptr<IOHandle> c(r->clone());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
  ASSERT_EQ(r->read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(1000, 10));
}

// ---------------------------------------------------------------------------
// Damaged input: every case fails with the stream's error, never short data.

namespace {

struct Damage {
  const char* name;
  void (*apply)(std::string& bytes, size_t second_block);
  const char* error;
};

void put16(std::string& s, size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

}  // namespace

TEST(BgzfRead, DamagedStreamsFail) {
  TempDir tmp;
  const std::string data = sample(3 * kBlock, 51);
  std::string good = tmp.file("good.gz");
  write_bgzf(good, data, 6, 0);
  const std::string bytes = testutil::read_file(good);
  size_t second = (static_cast<unsigned char>(bytes[16]) | static_cast<unsigned char>(bytes[17]) << 8) + 1;
  size_t second_size =
      (static_cast<unsigned char>(bytes[second + 16]) | static_cast<unsigned char>(bytes[second + 17]) << 8) + 1;
  size_t second_end = second + second_size;

  static const Damage cases[] = {
      {"bad crc", [](std::string& s, size_t b) {
         size_t end = b + (static_cast<unsigned char>(s[b + 16]) | static_cast<unsigned char>(s[b + 17]) << 8) + 1;
         s[end - 8] ^= 0x5a;
       }, "zlib error"},
      {"bad isize", [](std::string& s, size_t b) {
         size_t end = b + (static_cast<unsigned char>(s[b + 16]) | static_cast<unsigned char>(s[b + 17]) << 8) + 1;
         s[end - 4] ^= 1;
       }, "zlib error"},
      {"bad deflate data", [](std::string& s, size_t b) { s[b + 18] = static_cast<char>(0xff); }, "zlib error"},
      {"bsize below minimum", [](std::string& s, size_t b) { put16(s, b + 16, 20); }, "corrupted or invalid header"},
      {"bsize zero", [](std::string& s, size_t b) { put16(s, b + 16, 0); }, "corrupted or invalid header"},
      {"xlen 8", [](std::string& s, size_t b) { put16(s, b + 10, 8); }, "corrupted or invalid header"},
      {"bad magic", [](std::string& s, size_t b) { s[b + 1] = 0x8c; }, "corrupted or invalid header"},
      {"cut in header", [](std::string& s, size_t b) { s.resize(b + 10); }, "corrupted or invalid header"},
      {"cut in body", [](std::string& s, size_t b) { s.resize(b + 100); }, "truncated file"},
  };
  // Read plainly and with the blocks read ahead on a pool: the same data
  // and the same error at the same place.
  Pool pool(3);
  for (int ahead = 0; ahead < 2; ++ahead)
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    SCOPED_TRACE(ahead);
    std::string bad = bytes;
    d.apply(bad, second);
    std::string path = tmp.file("bad.gz");
    testutil::write_file(path, bad);
    std::unique_ptr<BGZFHandle> r(open_reader(path));
    if (ahead) { ASSERT_EQ(r->set_read_ahead(&pool.pool, 4), 1); }
    int res = 0;
    std::string err;
    std::string got = read_all(r.get(), &res, &err);
    EXPECT_EQ(res, -1);
    EXPECT_EQ(err, d.error);
    EXPECT_LE(got.size(), static_cast<size_t>(2 * kBlock));
    EXPECT_TRUE(got == data.substr(0, got.size()));
    // The error stays: later reads fail too.
    char c;
    EXPECT_EQ(r->read(&c, 1), -1);
    EXPECT_NE(r->error(), 0);
    EXPECT_EQ(r->close(), -1);
  }

  // Without the end-of-file block the data still reads completely; only
  // check_eof tells.
  std::string noeof = bytes.substr(0, bytes.size() - 28);
  std::string path = tmp.file("noeof.gz");
  testutil::write_file(path, noeof);
  EXPECT_TRUE(read_bgzf(path) == data);
  std::unique_ptr<BGZFHandle> r(open_reader(path));
  EXPECT_EQ(r->check_eof(), 0);
  std::unique_ptr<BGZFHandle> g(open_reader(good));
  EXPECT_EQ(g->check_eof(), 1);

  // A file cut at a block boundary ends early without error, just as a
  // missing end-of-file block does; check_eof is what tells it apart.
  testutil::write_file(path, bytes.substr(0, second_end));
  EXPECT_TRUE(read_bgzf(path) == data.substr(0, 2 * kBlock));

  // A virtual offset pointing past the data of its block (all blocks here
  // hold 0xff00 bytes) is refused.
  std::unique_ptr<BGZFHandle> s(open_reader(good));
  ASSERT_EQ(s->seek(static_cast<int64_t>(second) << 16 | 0xff10, SEEK_SET),
            static_cast<int64_t>(second) << 16 | 0xff10);
  char c;
  EXPECT_EQ(s->read(&c, 1), -1);
  EXPECT_NE(s->error(), 0);
}

// ---------------------------------------------------------------------------
// Read-ahead: blocks inflated on the pool's idle workers

TEST(BgzfReadAhead, SameBytesCountsAndSeeksAsPlainReading) {
  TempDir tmp;
  const std::string data = sample(40 * kBlock + 1234, 61);
  std::string path = tmp.file("ra.gz");
  write_bgzf(path, data, 6, 0);
  ASSERT_EQ(testutil::run("bgzip -r " + path), 0);
  auto gzi = read_gzi(path + ".gzi");
  gzi.insert(gzi.begin(), {0, 0});
  Pool pool(4);

  // The whole stream in pieces of every size, some of whole blocks (read
  // straight into the caller's buffer), for several depths.
  std::unique_ptr<BGZFHandle> plain(open_reader(path));
  int res = 0;
  ASSERT_TRUE(read_all(plain.get(), &res) == data);
  for (int depth : {1, 2, 8}) {
    SCOPED_TRACE(depth);
    std::unique_ptr<BGZFHandle> r(open_reader(path));
    ASSERT_EQ(r->set_read_ahead(&pool.pool, depth), 1);
    std::string got;
    std::vector<char> buf(3 * kBlock);
    size_t step = 1;
    for (;;) {
      ssize_t k = r->read(buf.data(), std::min(buf.size(), step));
      ASSERT_GE(k, 0) << r->error_text();
      if (k == 0) break;
      got.append(buf.data(), size_t(k));
      step = step * 13 % (2 * kBlock + 7) + 1;
    }
    EXPECT_TRUE(got == data);
    EXPECT_EQ(r->statistics()[BGZFHandle::kStatReads], plain->statistics()[BGZFHandle::kStatReads]);
  }

  // Seeks forward past blocks read ahead, back, inside the block in use and
  // to the block that follows: each read gives the plain reader's bytes.
  std::unique_ptr<BGZFHandle> r(open_reader(path));
  ASSERT_EQ(r->set_read_ahead(&pool.pool, 4), 1);
  std::vector<size_t> order = {0, 1, 2, 9, 3, 3, 4, 30, 31, 0, 39, 12, 13, 14, 15, 16, 2};
  char buf[300];
  for (size_t i : order) {
    for (int off : {0, 777, kBlock - 100}) {
      int64_t v = static_cast<int64_t>(gzi[i].first << 16) | off;
      ASSERT_EQ(r->seek(v, SEEK_SET), v);
      ASSERT_EQ(r->read(buf, 200), 200) << r->error_text();
      EXPECT_EQ(std::string(buf, 200), data.substr(gzi[i].second + off, 200));
      const int64_t at = off + 200 < kBlock ? static_cast<int64_t>(gzi[i].first << 16) | (off + 200)
                                            : static_cast<int64_t>(gzi[i + 1].first << 16) | (off + 200 - kBlock);
      EXPECT_EQ(r->seek(0, SEEK_CUR), at) << i;
    }
  }
  // Switching read-ahead off or turning the cache on mid-stream keeps the
  // position.
  int64_t v = static_cast<int64_t>(gzi[5].first << 16) | 10;
  ASSERT_EQ(r->seek(v, SEEK_SET), v);
  ASSERT_EQ(r->read(buf, 100), 100);
  EXPECT_EQ(r->set_read_ahead(nullptr, 0), 0);
  ASSERT_EQ(r->read(buf, 300), 300);
  EXPECT_EQ(std::string(buf, 300), data.substr(gzi[5].second + 110, 300));
  ASSERT_EQ(r->set_read_ahead(&pool.pool, 3), 1);
  std::vector<char> big(5 * kBlock);
  ASSERT_EQ(r->read(big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_TRUE(std::string(big.data(), big.size()) == data.substr(gzi[5].second + 410, big.size()));
  r->set_cache(true);
  ASSERT_EQ(r->read(buf, 300), 300);
  EXPECT_EQ(std::string(buf, 300), data.substr(gzi[5].second + 410 + big.size(), 300));
  EXPECT_EQ(r->set_read_ahead(&pool.pool, 3), 0);  // not with a cache

  // The rest copied raw after reading ahead.
  std::unique_ptr<BGZFHandle> src(open_reader(path));
  ASSERT_EQ(src->set_read_ahead(&pool.pool, 8), 1);
  std::vector<char> skip(kBlock + 500);
  ASSERT_EQ(src->read(skip.data(), skip.size()), static_cast<ssize_t>(skip.size()));
  std::string dst_path = tmp.file("rest.gz");
  std::unique_ptr<BGZFHandle> dst(open_writer(dst_path));
  ASSERT_EQ(src->copy_rest(dst.get()), 0);
  ASSERT_EQ(dst->close(), 0);
  EXPECT_TRUE(read_bgzf(dst_path) == data.substr(skip.size()));

  // No pool, a pool of one worker or a writer: off.
  Pool one(1);
  std::unique_ptr<BGZFHandle> q(open_reader(path));
  EXPECT_EQ(q->set_read_ahead(nullptr, 4), 0);
  EXPECT_EQ(q->set_read_ahead(&one.pool, 4), 0);
  EXPECT_EQ(q->set_read_ahead(&pool.pool, 0), 0);
  std::unique_ptr<BGZFHandle> w(open_writer(tmp.file("w.gz")));
  EXPECT_EQ(w->set_read_ahead(&pool.pool, 4), 0);
}

// Readers that run on the pool's workers themselves, as the per-thread read
// caches do, while other workers are busy or idle; readers dropped with
// blocks still queued leave tasks that must find nothing to do.
TEST(BgzfReadAhead, ReadersOnWorkersAndQueuedTasksOutliveTheirReader) {
  TempDir tmp;
  const std::string data = sample(25 * kBlock + 17, 71);
  std::string path = tmp.file("w.gz");
  write_bgzf(path, data, 6, 0);
  Pool pool(4);
  std::vector<std::future<void>> futs;
  std::vector<int> ok(6, 0);
  for (int t = 0; t < 6; ++t) {
    futs.push_back(pool.pool.submit([&, t] {
      for (int rep = 0; rep < 3; ++rep) {
        std::unique_ptr<BGZFHandle> r(open_reader(path));
        if (r->set_read_ahead(&pool.pool, 2 + t) != 1) return;
        int res = 0;
        if (rep == 1) {
          // Leave after a few bytes: blocks are queued, some inflating.
          char c[10];
          if (r->read(c, 10) != 10 || std::string(c, 10) != data.substr(0, 10)) return;
          continue;
        }
        if (!(read_all(r.get(), &res) == data) || res != 0) return;
      }
      ok[size_t(t)] = 1;
    }));
  }
  pool.pool.help(0);
  for (auto& f : futs) f.wait();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(ok[size_t(t)], 1) << t;
}

// ---------------------------------------------------------------------------
// Raw block copies

TEST(BgzfCopy, RangeInsideOneBlock) {
  TempDir tmp;
  const std::string data = sample(200000, 61);
  std::string src_path = tmp.file("src.gz"), dst_path = tmp.file("dst.gz");
  write_bgzf(src_path, data, 6, 0);
  ASSERT_EQ(testutil::run("bgzip -r " + src_path), 0);
  auto gzi = read_gzi(src_path + ".gzi");
  std::unique_ptr<BGZFHandle> src(open_reader(src_path));
  std::unique_ptr<BGZFHandle> dst(open_writer(dst_path));
  ASSERT_EQ(dst->write("head", 4), 4);
  int64_t b = static_cast<int64_t>(gzi[0].first << 16) | 100;
  int64_t e = static_cast<int64_t>(gzi[0].first << 16) | 5100;
  std::map<int64_t, int64_t> offsets;
  ASSERT_EQ(dst->copy_from(src.get(), b, e, &offsets), 0);
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets.begin()->first, b);
  EXPECT_EQ(offsets.begin()->second, 4);
  ASSERT_EQ(dst->close(), 0);
  EXPECT_TRUE(read_bgzf(dst_path) == "head" + data.substr(gzi[0].second + 100, 5000));
}

TEST(BgzfCopy, RangeOverManyBlocksCopiesRawAndMapsOffsets) {
  TempDir tmp;
  const std::string data = sample(10 * kBlock + 333, 71);
  std::string src_path = tmp.file("src.gz"), dst_path = tmp.file("dst.gz");
  write_bgzf(src_path, data, 6, 0);
  ASSERT_EQ(testutil::run("bgzip -r " + src_path), 0);
  auto gzi = read_gzi(src_path + ".gzi");
  gzi.insert(gzi.begin(), {0, 0});
  const std::string src_bytes = testutil::read_file(src_path);

  for (int threads : {0, 2}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::unique_ptr<Pool> pool;
    std::unique_ptr<BGZFHandle> src(open_reader(src_path));
    std::unique_ptr<BGZFHandle> dst(open_writer(dst_path));
    if (threads) {
      pool = std::make_unique<Pool>(threads);
      ASSERT_EQ(dst->set_async(&pool->pool, nullptr, nullptr, nullptr), 1);
    }
    const std::string head = sample(3 * kBlock / 2, 72);
    ASSERT_EQ(dst->write(head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // From inside block 2 to inside block 8.
    int64_t b = static_cast<int64_t>(gzi[2].first << 16) | 1234;
    int64_t e = static_cast<int64_t>(gzi[8].first << 16) | 4321;
    std::map<int64_t, int64_t> offsets;
    ASSERT_EQ(dst->copy_from(src.get(), b, e, &offsets), 0);
    // The source now stands at the end of the range.
    EXPECT_EQ(src->seek(0, SEEK_CUR), e);
    ASSERT_EQ(offsets.size(), 2u);
    auto first = offsets.begin(), second = std::next(first);
    EXPECT_EQ(first->first, b);
    EXPECT_EQ(second->first, static_cast<int64_t>(gzi[3].first << 16));
    EXPECT_EQ(second->second & 0xffff, 0);
    ASSERT_EQ(dst->write("tail", 4), 4);
    ASSERT_EQ(dst->close(), 0);
    const std::string expect =
        head + data.substr(gzi[2].second + 1234, gzi[8].second + 4321 - gzi[2].second - 1234) + "tail";
    EXPECT_TRUE(read_bgzf(dst_path) == expect);
    EXPECT_EQ(testutil::run("bgzip -t " + dst_path), 0);

    // Blocks 3..7 are in the output unchanged, starting at the second entry.
    const std::string dst_bytes = testutil::read_file(dst_path);
    size_t raw_len = gzi[8].first - gzi[3].first;
    EXPECT_TRUE(dst_bytes.substr(second->second >> 16, raw_len) == src_bytes.substr(gzi[3].first, raw_len));

    // Translating source positions through the map lands on the same data.
    std::unique_ptr<BGZFHandle> rd(open_reader(dst_path));
    for (size_t i : {3, 5, 7}) {
      int64_t sv = static_cast<int64_t>(gzi[i].first << 16) | 777;
      int64_t dv = sv + (second->second - second->first);
      ASSERT_EQ(rd->seek(dv, SEEK_SET), dv);
      char buf[50];
      ASSERT_EQ(rd->read(buf, 50), 50);
      EXPECT_EQ(std::string(buf, 50), data.substr(gzi[i].second + 777, 50));
    }
    int64_t dv = first->second;
    ASSERT_EQ(rd->seek(dv, SEEK_SET), dv);
    char buf[50];
    ASSERT_EQ(rd->read(buf, 50), 50);
    EXPECT_EQ(std::string(buf, 50), data.substr(gzi[2].second + 1234, 50));
  }
}

TEST(BgzfCopy, CopyRestAppendsTheRemainder) {
  TempDir tmp;
  const std::string data = sample(5 * kBlock + 99, 81);
  std::string src_path = tmp.file("src.gz"), dst_path = tmp.file("dst.gz");
  write_bgzf(src_path, data, 6, 0);
  std::unique_ptr<BGZFHandle> src(open_reader(src_path));
  std::vector<char> skip(kBlock + 500);
  ASSERT_EQ(src->read(skip.data(), skip.size()), static_cast<ssize_t>(skip.size()));
  std::unique_ptr<BGZFHandle> dst(open_writer(dst_path));
  ASSERT_EQ(dst->write("xy", 2), 2);
  ASSERT_EQ(src->copy_rest(dst.get()), 0);
  ASSERT_EQ(dst->close(), 0);
  EXPECT_EQ(testutil::run("bgzip -t " + dst_path), 0);
  EXPECT_TRUE(read_bgzf(dst_path) == "xy" + data.substr(skip.size()));
}

TEST(BgzfCopy, UnsuitableSource) {
  TempDir tmp;
  testutil::write_file(tmp.file("plain"), "abc");
  std::unique_ptr<IOHandle> plain(IOHandle::open(tmp.file("plain").c_str(), "r"));
  std::unique_ptr<BGZFHandle> dst(open_writer(tmp.file("d.gz")));
  EXPECT_EQ(dst->copy_from(plain.get(), 0, 3, nullptr), -1);
}

// ---------------------------------------------------------------------------
// Asynchronous compression

namespace {

// Records provisional offsets and translates them as the callback says.
struct OffsetBook {
  std::vector<int64_t> positions;  // provisional, later real
  size_t translated = 0;
  std::vector<std::pair<int64_t, int64_t>> calls;
  static void callback(void* user, int64_t provisional, int64_t real) {
    auto* book = static_cast<OffsetBook*>(user);
    book->calls.emplace_back(provisional, real);
    while (book->translated < book->positions.size() && book->positions[book->translated] <= provisional) {
      book->positions[book->translated] += real - provisional;
      book->translated++;
    }
  }
};

int64_t budget(void* user, int key) { return key == 0 ? *static_cast<int64_t*>(user) : 0; }

}  // namespace

TEST(BgzfAsync, CallbackTranslatesProvisionalOffsets) {
  TempDir tmp;
  const std::string data = sample(10 * kBlock + 5000, 91);
  // Synchronous reference: the real positions of each record start.
  std::vector<size_t> cuts;
  for (size_t p = 0; p < data.size(); p += 9973) cuts.push_back(p);
  std::vector<int64_t> real_positions;
  {
    std::unique_ptr<BGZFHandle> w(open_writer(tmp.file("sync.gz")));
    for (size_t i = 0; i < cuts.size(); ++i) {
      size_t end = i + 1 < cuts.size() ? cuts[i + 1] : data.size();
      real_positions.push_back(w->seek(0, SEEK_CUR));
      ASSERT_EQ(w->write(data.data() + cuts[i], end - cuts[i]), static_cast<ssize_t>(end - cuts[i]));
    }
    ASSERT_EQ(w->close(), 0);
  }
  Pool pool(2);
  OffsetBook book;
  std::unique_ptr<BGZFHandle> w(open_writer(tmp.file("async.gz")));
  ASSERT_EQ(w->set_async(&pool.pool, &OffsetBook::callback, &book, nullptr), 1);
  for (size_t i = 0; i < cuts.size(); ++i) {
    size_t end = i + 1 < cuts.size() ? cuts[i + 1] : data.size();
    book.positions.push_back(w->virtual_offset());
    ASSERT_EQ(w->write(data.data() + cuts[i], end - cuts[i]), static_cast<ssize_t>(end - cuts[i]));
  }
  // The tell operation waits for every block and is exact.
  off_t tell = w->seek(0, SEEK_CUR);
  EXPECT_EQ(book.translated, book.positions.size());
  EXPECT_EQ(book.positions, real_positions);
  ASSERT_GE(book.calls.size(), 11u);
  // One call per block in order, each naming its real address, then one for
  // the partial block.
  std::unique_ptr<BGZFHandle> ref(open_reader(tmp.file("sync.gz")));
  std::vector<char> buf(kBlock);
  for (size_t i = 0; i < 10; ++i) {
    off_t start = ref->seek(0, SEEK_CUR);
    EXPECT_EQ(book.calls[i].first, static_cast<int64_t>(i) << 16 | kBlock);
    EXPECT_EQ(book.calls[i].second, static_cast<int64_t>(start) | kBlock);
    ASSERT_EQ(ref->read(buf.data(), kBlock), kBlock);
  }
  EXPECT_EQ(book.calls.back().second, static_cast<int64_t>(tell));
  ASSERT_EQ(w->close(), 0);
  EXPECT_TRUE(testutil::read_file(tmp.file("async.gz")) == testutil::read_file(tmp.file("sync.gz")));
}

TEST(BgzfAsync, BlockCountFollowsPoolAndBudget) {
  TempDir tmp;
  Pool four(4), one(1);
  struct Case {
    thread_coop* pool;
    int64_t budget;
    int blocks;
  } cases[] = {{&four.pool, 0, 4},          {&four.pool, 1 << 20, 16},  {&four.pool, 100LL << 30, 4},
               {&four.pool, 3 * 65536, 4},  {&four.pool, 4 * 65536 + 65535, 4},
               {&one.pool, 1025LL * 65536, 1}, {&one.pool, 40LL * 65536, 40}};
  for (const Case& c : cases) {
    std::unique_ptr<BGZFHandle> w(open_writer(tmp.file("q.gz")));
    int64_t b = c.budget;
    ASSERT_EQ(w->set_async(c.pool, nullptr, &b, &budget), 1);
    EXPECT_EQ(w->async_block_count(), c.blocks) << c.budget;
    ASSERT_EQ(w->close(), 0);
  }
}

// Many small blocks through few slots: the ring wraps hundreds of times and
// blocks finish out of order, yet the file equals the synchronous one.
TEST(BgzfAsync, ManySmallBlocksStayInOrder) {
  TempDir tmp;
  const std::string data = sample(400000, 121);
  auto produce = [&](const std::string& path, thread_coop* pool, int64_t budget_bytes) {
    std::unique_ptr<BGZFHandle> w(open_writer(path, 1));
    int64_t b = budget_bytes;
    if (pool) { ASSERT_EQ(w->set_async(pool, nullptr, &b, &budget), 1); }
    size_t pos = 0, step = 17;
    while (pos < data.size()) {
      size_t k = std::min(data.size() - pos, step);
      ASSERT_EQ(w->ensure_room(k), 0);
      ASSERT_EQ(w->write(data.data() + pos, k), static_cast<ssize_t>(k));
      if (step % 3 == 0) { ASSERT_EQ(w->flush(), 0); }
      pos += k;
      step = step * 13 % 2039 + 1;
    }
    ASSERT_EQ(w->close(), 0);
  };
  produce(tmp.file("sync.gz"), nullptr, 0);
  const std::string ref = testutil::read_file(tmp.file("sync.gz"));
  Pool pool(3);
  for (int64_t budget_bytes : {0LL, 7LL * 65536}) {
    produce(tmp.file("async.gz"), &pool.pool, budget_bytes);
    EXPECT_TRUE(testutil::read_file(tmp.file("async.gz")) == ref);
  }
  EXPECT_TRUE(read_bgzf(tmp.file("sync.gz")) == data);
}

TEST(BgzfAsync, ReadersPoolsWithoutWorkersAndSwitchingOff) {
  TempDir tmp;
  const std::string data = sample(8 * kBlock + 10, 101);
  write_bgzf(tmp.file("a.gz"), data, 6, 0);
  Pool pool(2);
  std::unique_ptr<BGZFHandle> r(open_reader(tmp.file("a.gz")));
  EXPECT_EQ(r->set_async(&pool.pool, nullptr, nullptr, nullptr), 0);

  // A pool without workers would never run the blocks: stay synchronous.
  thread_coop empty;
  std::unique_ptr<BGZFHandle> w0(open_writer(tmp.file("b.gz")));
  EXPECT_EQ(w0->set_async(&empty, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(w0->async_block_count(), 0);
  ASSERT_EQ(w0->write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(w0->close(), 0);
  EXPECT_TRUE(read_bgzf(tmp.file("b.gz")) == data);

  // Switching off with blocks in flight writes them all; later blocks are
  // compressed synchronously.
  std::unique_ptr<BGZFHandle> w(open_writer(tmp.file("c.gz")));
  ASSERT_EQ(w->set_async(&pool.pool, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(w->write(data.data(), 5 * kBlock), 5 * kBlock);
  EXPECT_EQ(w->set_async(nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(w->async_block_count(), 0);
  EXPECT_EQ(w->virtual_offset(), int64_t(5) << 16);
  off_t after5 = w->seek(0, SEEK_CUR);
  ASSERT_EQ(w->write(data.data() + 5 * kBlock, data.size() - 5 * kBlock),
            static_cast<ssize_t>(data.size() - 5 * kBlock));
  ASSERT_EQ(w->close(), 0);
  EXPECT_TRUE(testutil::read_file(tmp.file("c.gz")) == testutil::read_file(tmp.file("a.gz")));
  std::unique_ptr<BGZFHandle> check(open_reader(tmp.file("c.gz")));
  std::vector<char> buf(5 * kBlock);
  ASSERT_EQ(check->read(buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  EXPECT_EQ(check->seek(0, SEEK_CUR), after5);
}

namespace {

// An inner handle that accepts a fixed number of bytes, then fails; it keeps
// the last bytes it accepted.
class FailingSink : public IOHandle {
 public:
  FailingSink(size_t limit, std::string* tail) : left(limit), last(tail) { rw_mode = 1; }
  IOHandle* clone() override { return nullptr; }
  IOHandle* open_same_kind(const char*, const char*) override { return nullptr; }
  int close() override { return 0; }
  ssize_t read(void*, size_t) override { return fail(EBADF); }
  ssize_t write(const void* buf, size_t n) override {
    if (n > left) return fail(ENOSPC);
    left -= n;
    last->assign(static_cast<const char*>(buf), n);
    return static_cast<ssize_t>(n);
  }
  off_t seek(off_t, int) override { return fail(EINVAL); }
  ssize_t read_until(void*, size_t, char) override { return fail(EBADF); }
  int flush() override { return 0; }

 private:
  size_t left;
  std::string* last;
};

}  // namespace

TEST(BgzfAsync, WriteFailureIsReported) {
  const std::string data = sample(12 * kBlock, 111);
  for (int threads : {0, 1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::unique_ptr<Pool> pool;
    std::string tail;
    BGZFHandle w(new FailingSink(100000, &tail), 6);
    if (threads) {
      pool = std::make_unique<Pool>(threads);
      ASSERT_EQ(w.set_async(&pool->pool, nullptr, nullptr, nullptr), 1);
    }
    bool failed = false;
    for (int i = 0; i < 12 && !failed; ++i) failed = w.write(data.data() + i * kBlock, kBlock) < 0;
    if (!failed) failed = w.seek(0, SEEK_CUR) < 0;
    EXPECT_TRUE(failed);
    EXPECT_NE(w.error(), 0);
    EXPECT_STREQ(w.error_text(), strerror(ENOSPC));
    EXPECT_EQ(w.write("x", 1), -1);
    EXPECT_EQ(w.close(), -1);
    // A stream that lost blocks is not finished with an end-of-file block.
    EXPECT_NE(tail, std::string(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28));
  }
}

TEST(BgzfMode, LevelFromModeString) {
  EXPECT_EQ(bgzf_mode_level("w"), -1);
  EXPECT_EQ(bgzf_mode_level("wb9"), 9);
  EXPECT_EQ(bgzf_mode_level("w12x3"), 12);
  EXPECT_EQ(bgzf_mode_level("wu"), 0);
  EXPECT_EQ(bgzf_mode_level("wu7"), 0);
  EXPECT_EQ(bgzf_level_from_mode("r1"), 1);
}
