// The CRAM format layer: integers, blocks and their methods, the trial
// compressor, containers and slices of real files, and written files judged
// by samtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include "base/coop.h"
#include "base/crc32.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_methods.h"
#include <htscodecs/rANS_static4x16.h>
#include "readdata/cram/cram_record.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_seek.h"
#include "readdata/cram/cram_slice_decode.h"
#include "readdata/bam.h"
#include "cram_test_util.h"
#include "readdata/cram/cramref.h"
#include "readdata/fahandle.h"
#include "base/exception.h"
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <tuple>
#include "readdata/filehandle.h"
#include "support/cram_corpus.h"
#include "support/test_util.h"

namespace {

using testutil::TempDir;

// A read-mode file over a memory stream, for the stream coders.
struct MemFile {
  std::string bytes;
  cram_file fd;
  explicit MemFile(std::string b, int version = 0x300) : bytes(std::move(b)) {
    fd.fp = new MemoryIOHandle(bytes.data(), bytes.size());
    fd.version = version;
  }
  ~MemFile() { delete fd.fp; }
};

TEST(CramItf8, LengthBoundariesRoundTripAndCutValues) {
  struct Case {
    int64_t v;
    int itf8, ltf8;
  };
  const Case cases[] = {
      {0, 1, 1},           {127, 1, 1},         {128, 2, 2},         {16383, 2, 2},
      {16384, 3, 3},       {(1 << 21) - 1, 3, 3}, {1 << 21, 4, 4},   {(1 << 28) - 1, 4, 4},
      {1 << 28, 5, 5},     {-1, 5, 9},          {INT32_MIN, 5, 9},   {INT32_MAX, 5, 5},
      {(1LL << 35) - 1, 0, 5}, {1LL << 35, 0, 6}, {(1LL << 42), 0, 7}, {(1LL << 49), 0, 8},
      {(1LL << 56) - 1, 0, 8}, {1LL << 56, 0, 9}, {INT64_MAX, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    unsigned char b[16];
    if (c.itf8) {
      int32_t v32 = static_cast<int32_t>(c.v), back = 0;
      ASSERT_EQ(itf8_put(b, v32), c.itf8);
      EXPECT_EQ(itf8_get(b, b + c.itf8, &back), c.itf8);
      EXPECT_EQ(back, v32);
      EXPECT_EQ(itf8_get(b, b + c.itf8 - 1, &back), -1);  // cut at the end
      // The stream reader feeds exactly the bytes it consumed to the CRC.
      MemFile f(std::string(reinterpret_cast<char*>(b), c.itf8) + "x");
      Crc32Stream crc;
      crc32_stream_init(&crc);
      back = 0;
      EXPECT_EQ(itf8_read(&f.fd, &back, &crc), c.itf8);
      EXPECT_EQ(back, v32);
      uint32_t got;
      crc32_stream_final(&got, &crc);
      EXPECT_EQ(got, crc32_update(0, b, c.itf8));
    }
    int64_t back = 0;
    ASSERT_EQ(ltf8_put(b, c.v), c.ltf8);
    EXPECT_EQ(ltf8_get(b, b + c.ltf8, &back), c.ltf8);
    EXPECT_EQ(back, c.v);
    EXPECT_EQ(ltf8_get(b, b + c.ltf8 - 1, &back), -1);
    MemFile f(std::string(reinterpret_cast<char*>(b), c.ltf8));
    back = 0;
    EXPECT_EQ(ltf8_read(&f.fd, &back), c.ltf8);
    EXPECT_EQ(back, c.v);
    EXPECT_EQ(ltf8_read(&f.fd, &back), -1);  // end of stream
  }
}

TEST(CramPools, TextPoolAndItemPoolBlockRules) {
  text_pool* p = text_pool_new(10);
  EXPECT_EQ(p->block_size, 1024u);
  std::string big(3000, 'a');
  char* t = text_pool_ndup(p, big.c_str(), big.size());
  EXPECT_EQ(std::string(t), big);
  EXPECT_EQ(p->block_size, 3001u);  // raised for good
  EXPECT_STREQ(text_pool_ndup(p, "ab\0cd", 5), "ab");  // stops at a NUL
  EXPECT_EQ(text_pool_ndup(p, "x", SIZE_MAX), nullptr);
  text_pool_free(p);
  // A text that exactly fills the last block's room goes to a new block.
  p = text_pool_new(1024);
  text_pool_ndup(p, std::string(1000, 'b').c_str(), 1000);  // uses 1001
  text_pool_ndup(p, std::string(22, 'c').c_str(), 22);      // 1001 + 23 = 1024
  EXPECT_EQ(p->blocks.size(), 2u);
  text_pool_free(p);

  cram_pool* ip = cram_pool_new(12);
  EXPECT_EQ(ip->item_size, 16u);
  for (int i = 0; i < 65535; ++i) ASSERT_NE(cram_pool_take(ip), nullptr);
  EXPECT_EQ(ip->blocks.size(), 1u);
  cram_pool_take(ip);
  EXPECT_EQ(ip->blocks.size(), 2u);
  cram_pool_delete(ip);
  ip = cram_pool_new(0);
  EXPECT_EQ(ip->item_size, 8u);
  cram_pool_delete(ip);  // nothing taken
}

TEST(CramIoBridge, ReadsGetsAndGetc) {
  TempDir dir;
  testutil::write_file(dir.file("a"), "line1\nlast\xff");
  IOHandle* h = iohc_open(dir.file("a").c_str(), "r");
  ASSERT_NE(h, nullptr);
  char buf[64];
  EXPECT_STREQ(iohc_gets(buf, sizeof buf, h), "line1\n");
  EXPECT_EQ(iohc_read(buf, 1, 26, h), 5);  // short read: what there is
  EXPECT_EQ(iohc_seek(h, -1, SEEK_END), 0);
  EXPECT_EQ(iohc_getc(h), 255);
  EXPECT_EQ(iohc_getc(h), -1);
  EXPECT_EQ(iohc_gets(buf, sizeof buf, h), nullptr);
  EXPECT_EQ(iohc_close(h), 0);
}

// Test buffers of the four kinds a CRAM file holds.
std::map<std::string, std::string> sample_buffers() {
  std::mt19937 rng(11);
  std::string qual, names, bases, random;
  for (int r = 0; r < 400; ++r) {
    for (int i = 0; i < 100; ++i) qual += static_cast<char>(30 + (rng() % 12 == 0 ? rng() % 10 : 10));
    names += "SIM:" + std::to_string(1000 + r / 2) + ":" + std::to_string(r % 7) + ":" + std::to_string(rng() % 50000);
    names += '\0';
  }
  for (int i = 0; i < 30000; ++i) bases += "ACGT"[rng() % 4];
  for (int i = 0; i < 20000; ++i) random += static_cast<char>(rng());
  return {{"qual", qual}, {"names", names}, {"bases", bases}, {"random", random}};
}

TEST(CramBlock, EveryMethodRoundTripsEveryBufferKind) {
  cram_file fd;
  fd.version = 0x301;
  for (auto& [kind, raw] : sample_buffers()) {
    for (int m = 1; m < CRAM_METHODS; ++m) {
      if (m == 9 || m == 10) continue;
      // The name tokeniser takes records: cut every buffer into 100-byte
      // NUL-terminated pieces.
      std::string data = raw;
      if ((m == TOK3_R || m == TOK3_A) && kind != "names") {
        data.clear();
        for (size_t i = 0; i < raw.size(); i += 100) {
          std::string piece = raw.substr(i, 100);
          std::replace(piece.begin(), piece.end(), '\0', '\1');
          data += piece + '\0';
        }
      }
      SCOPED_TRACE(kind + " " + cram_block_method2str(m));
      size_t sz = 0;
      int strat = m == GZIP ? 1 : m == GZIP_RLE ? 3 : m == FQZ ? 3 : m == FQZ_b ? 3 + 256 : m == FQZ_c ? 3 + 512
                  : m == FQZ_d ? 3 + 768 : m == TOK3_A ? 1 : 0;
      unsigned char* out = cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                                                   data.size(), &sz, m, m == GZIP_1 ? 1 : 5, strat);
      ASSERT_NE(out, nullptr);
      // As a block read from a file: the CRAM id of the table.
      cram_block* b = cram_new_block(EXTERNAL, 12);
      b->method = cram_method_cram_id(m);
      b->data = out;
      b->alloc = b->comp_size = static_cast<int32_t>(sz);
      b->uncomp_size = static_cast<int32_t>(data.size());
      ASSERT_EQ(cram_uncompress_block(b), 0);
      EXPECT_EQ(b->method, RAW);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->uncomp_size), data);
      cram_free_block(b);
      // Through the trial compressor with only this method allowed: when it
      // wins, the block carries its CRAM id.
      b = cram_new_block(EXTERNAL, 12);
      cram_block_append(b, data.data(), data.size());
      b->uncomp_size = static_cast<int32_t>(data.size());
      cram_method_trials t;
      fd.level = 5;
      ASSERT_EQ(cram_compress_block(&fd, nullptr, b, &t, 1 << m, 5), 0);
      if (sz < data.size()) EXPECT_EQ(b->method, cram_method_cram_id(m));
      else EXPECT_EQ(b->method, RAW);
      ASSERT_EQ(cram_uncompress_block(b), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->uncomp_size), data);
      cram_free_block(b);
    }
  }
  // The CRAM ids of the method table.
  const int ids[CRAM_METHODS] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 1, 1, 7, 7, 7,
                                 4, 5, 5, 5, 5, 5, 5, 5, 8, 6, 6, 6, 6, 6, 6, 6};
  for (int m = 0; m < CRAM_METHODS; ++m) EXPECT_EQ(cram_method_cram_id(m), ids[m]) << m;
  EXPECT_STREQ(cram_block_method2str(32), "?");
  EXPECT_STREQ(cram_block_method2str(9), "?");
  EXPECT_STREQ(cram_content_type2str(6), "?");
  EXPECT_STREQ(cram_content_type2str(3), "UNMAPPED_SLICE");
}

TEST(CramBlock, DecodedSizeMustEqualDeclaredSize) {
  std::string data = sample_buffers()["qual"];
  for (int m : {GZIP, BZIP2, LZMA, RANS0, RANS_PR0, ARITH_PR0, FQZ, TOK3_R}) {
    SCOPED_TRACE(cram_block_method2str(m));
    std::string in = m == TOK3_R ? sample_buffers()["names"] : data;
    size_t sz = 0;
    unsigned char* out = cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(in.data()),
                                                 in.size(), &sz, m, 5, m == FQZ ? 3 : m == GZIP ? 1 : 0);
    ASSERT_NE(out, nullptr);
    for (int delta : {-1, 1}) {
      cram_block* b = cram_new_block(EXTERNAL, 12);
      b->method = cram_method_cram_id(m);
      b->data = static_cast<unsigned char*>(std::malloc(sz));
      std::memcpy(b->data, out, sz);
      b->comp_size = static_cast<int32_t>(sz);
      b->uncomp_size = static_cast<int32_t>(in.size()) + delta;
      EXPECT_EQ(cram_uncompress_block(b), -1) << delta;
      EXPECT_EQ(b->method, cram_method_cram_id(m));  // still compressed
      cram_free_block(b);
    }
    std::free(out);
  }
}

// The gzip methods any inflater reads (GZIP, GZIP_1) and their blocks read
// back by zlib; blocks in forms the fast inflater refuses (zlib wrapper,
// a raw size it cannot meet) are read by zlib or refused by the size check.
TEST(CramBlock, GzipBlocksAreStandardAndOtherFormsInflate) {
  const std::string data = sample_buffers()["qual"] + sample_buffers()["names"];
  auto inflate_zlib = [](const unsigned char* in, size_t n, size_t raw) {
    std::string out(raw + 1, '\0');
    z_stream s{};
    inflateInit2(&s, 31);
    s.next_in = const_cast<unsigned char*>(in);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    int e = inflate(&s, Z_FINISH);
    out.resize(s.total_out);
    inflateEnd(&s);
    return e == Z_STREAM_END ? out : std::string("(error)");
  };
  for (int m : {GZIP, GZIP_1, GZIP_RLE}) {
    SCOPED_TRACE(cram_block_method2str(m));
    size_t sz = 0;
    unsigned char* out = cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                                                 data.size(), &sz, m, m == GZIP_1 ? 1 : 5, m == GZIP_RLE ? 3 : 1);
    ASSERT_NE(out, nullptr);
    EXPECT_LT(sz, data.size());
    EXPECT_EQ(out[0], 0x1f);  // a gzip member
    EXPECT_EQ(out[1], 0x8b);
    EXPECT_EQ(inflate_zlib(out, sz, data.size()), data);
    std::free(out);
  }
  auto block_of = [](const std::string& bytes, size_t raw) {
    cram_block* b = cram_new_block(EXTERNAL, 12);
    b->method = 1;
    b->data = static_cast<unsigned char*>(std::malloc(bytes.size()));
    std::memcpy(b->data, bytes.data(), bytes.size());
    b->comp_size = static_cast<int32_t>(bytes.size());
    b->uncomp_size = static_cast<int32_t>(raw);
    return b;
  };
  // A zlib-wrapped stream, as other writers may store it.
  uLongf zn = compressBound(data.size());
  std::string z(zn, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(data.data()),
                      data.size(), 6),
            Z_OK);
  z.resize(zn);
  cram_block* b = block_of(z, data.size());
  ASSERT_EQ(cram_uncompress_block(b), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->uncomp_size), data);
  cram_free_block(b);
  // A declared size far beyond what deflate can expand the bytes to is not
  // allocated up front: zlib grows its output and the size check refuses.
  testing::internal::CaptureStderr();
  b = block_of(z, size_t{1} << 30);
  EXPECT_EQ(cram_uncompress_block(b), -1);
  EXPECT_EQ(b->method, 1);
  cram_free_block(b);
  // A cut gzip member: both inflaters refuse it, and zlib says why.
  size_t sz = 0;
  unsigned char* g = cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                             &sz, GZIP, 5, 1);
  ASSERT_NE(g, nullptr);
  b = block_of(std::string(reinterpret_cast<char*>(g), sz / 2), data.size());
  EXPECT_EQ(cram_uncompress_block(b), -1);
  EXPECT_EQ(b->method, 1);
  cram_free_block(b);
  std::free(g);
  testing::internal::GetCapturedStderr();
}

TEST(CramBlock, ReadWriteKeepsCrcAndFlippedByteFails) {
  TempDir dir;
  cram_file w;
  w.version = 0x300;
  w.mode = 'w';
  w.fp = iohc_open(dir.file("b").c_str(), "w");
  cram_block* b = cram_new_block(EXTERNAL, 300);
  std::string data = sample_buffers()["bases"];
  cram_block_append(b, data.data(), data.size());
  b->uncomp_size = static_cast<int32_t>(data.size());
  ASSERT_EQ(cram_compress_block(&w, nullptr, b, nullptr, -1, 5), 0);  // gzip only
  EXPECT_EQ(b->method, 1);
  ASSERT_EQ(cram_write_block(&w, b), 0);
  int64_t disk = cram_block_size_on_disk(&w, b);
  cram_free_block(b);
  iohc_close(w.fp);
  std::string bytes = testutil::read_file(dir.file("b"));
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), disk);
  for (int flip : {0, 1}) {
    for (int ignore : {0, 1}) {
      SCOPED_TRACE(std::to_string(flip) + std::to_string(ignore));
      std::string copy = bytes;
      if (flip) copy[copy.size() / 2] ^= 0x10;
      MemFile f(copy);
      f.fd.ignore_crc32 = ignore;
      testing::internal::CaptureStderr();
      cram_block* r = cram_read_block(&f.fd);
      std::string err = testing::internal::GetCapturedStderr();
      if (flip && !ignore) {
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(err, "Block CRC32 failure\n");
        EXPECT_EQ(f.fd.err, CRAM_ERR_IO);
      } else {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(err, "");
        EXPECT_EQ(r->content_id, 300);
        if (!flip) {
          ASSERT_EQ(cram_uncompress_block(r), 0);
          EXPECT_EQ(std::string(reinterpret_cast<char*>(r->data), r->uncomp_size), data);
        }
      }
      cram_free_block(r);
    }
  }
  // A block cut short anywhere is refused with bit 4.
  for (size_t cut = 0; cut < bytes.size(); cut += 97) {
    MemFile f(bytes.substr(0, cut));
    EXPECT_EQ(cram_read_block(&f.fd), nullptr);
    EXPECT_EQ(f.fd.err, CRAM_ERR_IO);
  }
}

// One block of the trial compressor; returns the internal method that won
// (RAW when the block stayed raw).
struct Trial {
  cram_file fd;
  cram_method_trials t;
  int calls = 0;
  explicit Trial(int level, int version = 0x300) {
    fd.level = level;
    fd.version = version;
  }
  int run(const std::string& data, int mask) {
    cram_block* b = cram_new_block(EXTERNAL, 12);
    cram_block_append(b, data.data(), data.size());
    b->uncomp_size = static_cast<int32_t>(data.size());
    EXPECT_EQ(cram_compress_block(&fd, nullptr, b, &t, mask, -1), 0);
    int m = b->method;
    EXPECT_EQ(cram_uncompress_block(b), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->uncomp_size), data);
    cram_free_block(b);
    ++calls;
    return m;
  }
};

TEST(CramTrials, PhasesAndRepeatStretch) {
  std::string data = sample_buffers()["qual"].substr(0, 8000);
  const int mask = (1 << GZIP) | (1 << RANS0);
  Trial tr(5);
  // First block: a one-block trial that chooses at once.
  tr.run(data, mask);
  EXPECT_EQ(tr.t.trials_left, 0);
  EXPECT_EQ(tr.t.next_trial, 50);
  EXPECT_EQ(tr.t.revised_method, mask);
  int chosen = tr.t.method;
  EXPECT_TRUE(chosen == GZIP || chosen == RANS0);
  // Steady state until the phase counter runs out.
  int steady = 0;
  while (tr.t.trials_left == 0 && tr.t.next_trial > 1) {
    tr.run(data, mask);
    ++steady;
  }
  EXPECT_EQ(steady, 49);
  // The next block opens a two-block phase with halved sizes.
  int32_t before = tr.t.sz[chosen];
  tr.run(data, mask);
  EXPECT_EQ(tr.t.trials_left, 1);
  EXPECT_EQ(tr.t.next_trial, 50);
  EXPECT_GT(tr.t.sz[chosen], before / 2);
  tr.run(data, mask);
  EXPECT_EQ(tr.t.trials_left, 0);
  EXPECT_EQ(tr.t.method, chosen);
  EXPECT_EQ(tr.t.repeat, 1);
  // Repeat winners stretch the phase: factors 1, 1.25, 1.5, 1.75, then 2 at most.
  std::vector<int> lengths;
  for (int phase = 0; phase < 6; ++phase) {
    lengths.push_back(tr.t.next_trial);
    while (!(tr.t.trials_left == 0 && tr.t.next_trial <= 1)) tr.run(data, mask);
    tr.run(data, mask);
    tr.run(data, mask);
  }
  EXPECT_EQ(lengths, (std::vector<int>{50, 62, 75, 87, 100, 100}));
}

TEST(CramTrials, CostFactorsByLevel) {
  std::string data = sample_buffers()["names"];
  size_t gz = 0;
  std::free(cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &gz,
                                    GZIP, 0, 1));
  struct Case {
    int level;
    double f;
  };
  for (Case c : {Case{1, 4}, Case{2, 1}, Case{5, 0.5}, Case{7, 1.0 / 3}, Case{9, 0}}) {
    SCOPED_TRACE(c.level);
    Trial tr(c.level);
    tr.run(data, 1 << GZIP);
    size_t sz = 0;
    std::free(cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                      &sz, GZIP, c.level, 1));
    int32_t booked = static_cast<int32_t>(sz) + 2000;
    int32_t want = c.f ? static_cast<int32_t>(booked * (1 + 0.04 * c.f)) : booked;
    EXPECT_EQ(tr.t.sz[GZIP], want);
    EXPECT_EQ(tr.t.sz[9], 2147483647);
  }
}

TEST(CramTrials, LosersLeaveTiesGoLowAndRawCases) {
  std::string data = sample_buffers()["qual"].substr(0, 6000);
  // RAW produces nothing, so it loses by far and leaves after 4 losses
  // (level below 7); the quality codec leaves at its first loss.
  {
    Trial tr(5);
    const int mask = (1 << RAW) | (1 << GZIP);
    for (int phase = 0; phase < 6; ++phase) {
      while (!(tr.t.trials_left == 0 && tr.t.next_trial <= 1) && tr.calls) tr.run(data, mask);
      int losses = tr.t.cnt[RAW];
      tr.run(data, mask);
      if (tr.t.trials_left) tr.run(data, mask);
      if (losses + 1 >= 4) EXPECT_FALSE(tr.t.revised_method & 1) << phase;
      else EXPECT_TRUE(tr.t.revised_method & 1) << phase;
      if (!(tr.t.revised_method & 1)) break;
    }
    EXPECT_FALSE(tr.t.revised_method & 1);
  }
  {
    std::string names = sample_buffers()["names"];
    Trial tr(5);
    tr.run(names, (1 << GZIP) | (1 << FQZ) | (1 << TOK3_R));
    EXPECT_EQ(tr.t.method, TOK3_R);
    EXPECT_FALSE(tr.t.revised_method & (1 << FQZ));
    EXPECT_TRUE(tr.t.revised_method & (1 << GZIP));  // one loss is not enough
  }
  // Random data is stored by deflate: filtered GZIP and GZIP_1 tie at
  // level 8 (no cost scaling), and the lower number wins.
  {
    Trial tr(8);
    tr.run(sample_buffers()["random"], (1 << GZIP) | (1 << GZIP_1));
    EXPECT_EQ(tr.t.sz[GZIP], tr.t.sz[GZIP_1]);
    EXPECT_EQ(tr.t.method, GZIP);
  }
  // Raw size 0, level 0, an empty mask and incompressible data stay raw.
  struct RawCase {
    std::string data;
    int level, mask;
  };
  for (const RawCase& c : {RawCase{"", 5, -1}, RawCase{data, 0, -1}, RawCase{data, 5, 0},
                           RawCase{sample_buffers()["random"], 5, 1 << GZIP}}) {
    cram_file fd;
    fd.level = c.level;
    cram_block* b = cram_new_block(EXTERNAL, 1);
    cram_block_append(b, c.data.data(), c.data.size());
    b->uncomp_size = static_cast<int32_t>(c.data.size());
    cram_method_trials t;
    EXPECT_EQ(cram_compress_block(&fd, nullptr, b, &t, c.mask, c.level), 0);
    EXPECT_EQ(b->method, RAW);
    EXPECT_EQ(b->comp_size, b->uncomp_size);
    cram_free_block(b);
  }
}

TEST(CramTrials, SizeChangeTriggerOnlyFor31) {
  // 9000 bytes against an average of 1000: more than four times as big.
  std::string data = sample_buffers()["qual"].substr(0, 9000);
  for (int version : {0x300, 0x301}) {
    Trial tr(5, version);
    tr.t.trials_left = 0;
    tr.t.next_trial = 30;
    tr.t.method = GZIP;
    tr.t.revised_method = 1 << GZIP;
    tr.t.avg_size = 1000;
    tr.t.avg_delta = 0;
    tr.run(data, 1 << GZIP);
    // 3.1: the jump cuts the steady phase short (a new trial phase);
    // 3.0: the block is one more steady block.
    EXPECT_EQ(tr.t.next_trial, version == 0x301 ? 50 : 29) << version;
    EXPECT_EQ(tr.t.avg_size, static_cast<int32_t>(static_cast<int32_t>(9000 * 0.2 + 1000) * 0.8));
    EXPECT_EQ(tr.t.avg_delta, static_cast<int32_t>(8000 * 0.9));
  }
}

TEST(CramTrials, DebugSwitchRandomMethodAndLine) {
  std::string data = sample_buffers()["qual"].substr(0, 4000);
  const int mask = (1 << GZIP) | (1 << BZIP2) | (1 << RANS0) | (1 << RANS1);
  setenv("debug_compress_block", "r", 1);
  Trial tr(5);
  testing::internal::CaptureStderr();
  int m = tr.run(data, mask);
  tr.run(data, mask);
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("debug_compress_block");
  int kept = tr.t.revised_method;
  EXPECT_EQ(__builtin_popcount(kept), 1);
  EXPECT_TRUE(kept & mask);
  int k = __builtin_ctz(kept);
  EXPECT_EQ(m, cram_method_cram_id(k));
  // One line per block, the second a steady block with one try.
  std::istringstream lines(err);
  std::string l1, l2;
  std::getline(lines, l1);
  std::getline(lines, l2);
  EXPECT_EQ(l1.rfind("Compressed block ID 12 from 4000 to ", 0), 0u) << err;
  EXPECT_NE(l2.find(std::string("by method ") + cram_block_method2str(k) + " ntry 1"), std::string::npos) << err;
}


// The trial compressor takes a bit-packing method's size from its unpacked
// twin when the codec drops packing (more than 16 symbols). That holds only
// while the library writes the twin's bytes then: checked here for both
// codecs, at sizes on both sides of the 32-way layout's threshold.
TEST(CramTrials, PackingMethodsEqualTheirTwinsAbove16Symbols) {
  std::mt19937 rng(5);
  auto buffer = [&](int symbols, size_t n, bool runs) {
    // Every symbol once, then random ones (in runs when asked).
    std::string b(n, 0);
    for (size_t i = 0; i < n; ++i)
      b[i] = i < static_cast<size_t>(symbols) ? static_cast<char>(33 + i)
             : runs && rng() % 4                ? b[i - 1]
                                                : static_cast<char>(33 + rng() % static_cast<unsigned>(symbols));
    return b;
  };
  const int pairs[][2] = {{RANS_PR128, RANS_PR0},   {RANS_PR129, RANS_PR1},   {RANS_PR192, RANS_PR64},
                          {ARITH_PR128, ARITH_PR0}, {ARITH_PR129, ARITH_PR1}, {ARITH_PR192, ARITH_PR64}};
  auto comp = [](const std::string& in, int m) {
    size_t sz = 0;
    unsigned char* out =
        cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(in.data()), in.size(), &sz, m, 5, 0);
    std::string r = out ? std::string(reinterpret_cast<char*>(out), sz) : "<none>";
    std::free(out);
    return r;
  };
  for (int symbols : {17, 41, 200})
    for (size_t n : {size_t(100), size_t(49999), size_t(50000), size_t(120000)})
      for (bool runs : {false, true}) {
        SCOPED_TRACE(testing::Message() << symbols << " symbols, " << n << " bytes, runs " << runs);
        const std::string in = buffer(symbols, n, runs);
        ASSERT_TRUE(cram_lib::pack_flag_is_noop(reinterpret_cast<const unsigned char*>(in.data()), in.size()));
        for (auto [packed, twin] : pairs) EXPECT_EQ(comp(in, packed), comp(in, twin)) << cram_block_method2str(packed);
      }
  // At 16 symbols the codec packs, and the sizes are measured.
  const std::string in16 = buffer(16, 50000, false);
  EXPECT_FALSE(cram_lib::pack_flag_is_noop(reinterpret_cast<const unsigned char*>(in16.data()), in16.size()));
  EXPECT_NE(comp(in16, RANS_PR128), comp(in16, RANS_PR0));
  // In a trial both are booked alike, both count as tries, the lower wins.
  for (const std::string& data : {buffer(41, 30000, false), in16}) {
    const int mask = (1 << RANS_PR0) | (1 << RANS_PR128);
    setenv("debug_compress_block", "1", 1);
    testing::internal::CaptureStderr();
    Trial tr(5, 0x301);
    tr.run(data, mask);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("debug_compress_block");
    EXPECT_NE(err.find(" ntry 2\n"), std::string::npos) << err;
    const int32_t s0 = static_cast<int32_t>(comp(data, RANS_PR0).size()) + 2000;
    const int32_t s128 = static_cast<int32_t>(comp(data, RANS_PR128).size()) + 2000;
    EXPECT_EQ(tr.t.sz[RANS_PR0], s0);  // cost factor 1.00: unscaled
    EXPECT_EQ(tr.t.sz[RANS_PR128], s128);
    EXPECT_EQ(tr.t.method, s128 < s0 ? RANS_PR128 : RANS_PR0);
  }
}

// The rANS Nx16 encoders get inputs that start right after an unmapped page
// or end right before one, at the sizes where the library takes its wide
// vector paths: each must compress without touching the guard pages and
// decode back to the input.
TEST(CramMethods, RansNx16InputsBesideUnmappedPages) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::mt19937 rng(77);
  for (size_t n : {size_t(1000), size_t(50000), size_t(65536), size_t(100000), size_t(200000)})
    for (bool at_start : {true, false})
      for (int order : {0, 1}) {
        SCOPED_TRACE("n " + std::to_string(n) + (at_start ? " after a guard page" : " before a guard page") +
                     " order " + std::to_string(order));
        const size_t len = (n + page - 1) / page * page;
        void* m = mmap(nullptr, len + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        unsigned char* base = static_cast<unsigned char*>(m);
        ASSERT_EQ(mprotect(base, page, PROT_NONE), 0);
        ASSERT_EQ(mprotect(base + page + len, page, PROT_NONE), 0);
        unsigned char* in = at_start ? base + page : base + page + len - n;
        for (size_t i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(33 + (i < 17 ? i : rng() % 17));
        const std::string want(reinterpret_cast<char*>(in), n);
        size_t zn = 0;
        unsigned char* z = cram_lib::ransNx16_compress(in, n, &zn, order);
        ASSERT_NE(z, nullptr);
        std::vector<unsigned char> z2(cram_lib::ransNx16_bound(n, order));
        const size_t zn2 = cram_lib::ransNx16_compress_to(in, n, z2.data(), z2.size(), order);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(z), zn), std::string(reinterpret_cast<char*>(z2.data()), zn2));
        size_t un = 0;
        unsigned char* u = cram_lib::ransNx16_uncompress(z, zn, &un);
        ASSERT_NE(u, nullptr);
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(u), un) == want);
        free(u);
        free(z);
        munmap(m, len + 2 * page);
      }
}

// The name tokeniser compresses each token stream again with the setting
// that won; those repeats are answered from the thread's last results. Its
// bytes must be the library's own (the memory switched off), for both back
// ends and several levels, and the repeats must reach the memory. A call
// that repeats only the size and setting of a remembered one, or whose room
// is too small for the remembered output, goes to the library.
TEST(CramMethods, NameTokeniserRepeatsGiveTheLibrarysBytes) {
  std::mt19937 rng(11);
  std::string names;
  for (int i = 0; i < 3000; ++i) {
    names += "chr" + std::to_string(1 + i / 1000) + "_" + std::to_string(1000 + 7 * i + rng() % 5) + "_" +
             std::to_string(rng() % 3) + ":0:0_" + std::to_string(rng() % 50) + ":" + std::to_string(rng() % 2) +
             "_" + std::to_string(rng() % 100000);
    names += '\0';
  }
  auto tok = [&](int level, int arith) {
    size_t n = 0;
    unsigned char* z = cram_lib::tok3_compress(reinterpret_cast<const unsigned char*>(names.data()), names.size(), &n,
                                               level, arith);
    std::string r = z ? std::string(reinterpret_cast<char*>(z), n) : "<none>";
    free(z);
    return r;
  };
  for (int arith : {0, 1})
    for (int level : {1, 3, 5, 9}) {
      SCOPED_TRACE(testing::Message() << "level " << level << " arith " << arith);
      cram_lib::set_repeat_memo(false);
      const std::string want = tok(level, arith);
      cram_lib::set_repeat_memo(true);
      const long before = cram_lib::repeat_memo_hits();
      EXPECT_EQ(tok(level, arith), want);
      EXPECT_GT(cram_lib::repeat_memo_hits(), before);
      size_t un = 0;
      unsigned char* u = cram_lib::tok3_uncompress(reinterpret_cast<const unsigned char*>(want.data()), want.size(), &un);
      ASSERT_NE(u, nullptr);
      EXPECT_TRUE(std::string(reinterpret_cast<char*>(u), un) == names);
      free(u);
    }
  // Direct calls: a new input of a remembered size and setting, then a
  // repeat without room for the remembered output.
  std::string a(5000, 'A'), b(5000, 'A');
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('A' + rng() % 20);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('A' + rng() % 3);
  auto direct = [](std::string in, unsigned int room) {
    std::vector<unsigned char> out(room + 64, 0);
    unsigned int sz = room;
    unsigned char* r = rans_compress_to_4x16(reinterpret_cast<unsigned char*>(in.data()),
                                             static_cast<unsigned int>(in.size()), out.data(), &sz, 1);
    return r ? std::string(reinterpret_cast<char*>(out.data()), sz) : std::string("<none>");
  };
  const unsigned int room = rans_compress_bound_4x16(5000, 1);
  cram_lib::set_repeat_memo(false);
  const std::string za = direct(a, room), zb = direct(b, room);
  cram_lib::set_repeat_memo(true);
  ASSERT_NE(za, zb);
  EXPECT_EQ(direct(a, room), za);
  EXPECT_EQ(direct(b, room), zb);
  const long before = cram_lib::repeat_memo_hits();
  EXPECT_EQ(direct(a, room), za);
  EXPECT_EQ(cram_lib::repeat_memo_hits(), before + 1);
  const std::string tight = direct(a, static_cast<unsigned int>(za.size()) - 1);
  EXPECT_EQ(cram_lib::repeat_memo_hits(), before + 1);
  EXPECT_NE(tight, za);
}

// The library's encoders kept on by nx16_encoder_cpus read nothing outside
// the blocks they are given, also the blocks the library makes itself after
// a pack or run-length step: a probe program whose every allocation follows
// an unreadable page compresses and decodes a spread of inputs with that
// mask. With every encoder on, on a host with AVX-512, the same probe shows
// whether this library's wide encoders read before such a block.
TEST(CramMethods, KeptRansNx16EncodersStayInsideTheLibrarysBlocks) {
  if (!testutil::have_tool("cc")) PELMORIX_TOOL_MISSING() << "cc";
  TempDir dir;
  const std::string probe = dir.file("probe");
  ASSERT_EQ(testutil::run("cc -O1 -o " + probe + " " + std::string(PELMORIX_SOURCE_DIR) +
                          "/tests/support/rans_guard_probe.c -lhtscodecs"),
            0);
  EXPECT_EQ(testutil::run(probe + " " + std::to_string(cram_lib::nx16_encoder_cpus())), 0);
  const int all = testutil::run(probe + " 65535");
  std::printf("every encoder on: probe status %d\n", all);
}

// With the AVX-512 encoders off the bytes are those the library's default
// choice gives (the CRAM files stay as they were): every flag set, sizes on
// both sides of the wide paths' thresholds. The default choice runs on
// inputs of ordinary blocks, where a read just before them is harmless.
TEST(CramMethods, RansNx16BytesEqualTheDefaultEncoders) {
  std::mt19937 rng(19);
  std::vector<std::string> inputs;
  for (size_t n : {size_t(1), size_t(999), size_t(5000), size_t(65536), size_t(150001)})
    for (int alphabet : {2, 12, 200}) {
      std::string b(n, '\0');
      for (size_t i = 0; i < n; ++i)
        b[i] = i == 0 || rng() % 5 == 0 ? static_cast<char>(rng() % alphabet) : b[i - 1];
      inputs.push_back(b);
    }
  for (const std::string& in : inputs)
    for (int f : {0, 1, 8, 9, 64, 65, 128, 129, 192, 193}) {
      SCOPED_TRACE("n " + std::to_string(in.size()) + " flags " + std::to_string(f));
      const auto* p = reinterpret_cast<const unsigned char*>(in.data());
      size_t zn = 0;
      unsigned char* z = cram_lib::ransNx16_compress(p, in.size(), &zn, f);
      ASSERT_NE(z, nullptr);
      rans_set_cpu(0xFFFF);
      size_t dn = 0;
      unsigned char* d = cram_lib::ransNx16_compress(p, in.size(), &dn, f);
      rans_set_cpu(cram_lib::nx16_encoder_cpus());
      ASSERT_NE(d, nullptr);
      EXPECT_TRUE(std::string(reinterpret_cast<char*>(z), zn) == std::string(reinterpret_cast<char*>(d), dn));
      std::free(z);
      std::free(d);
    }
}

TEST(CramBlock, RunLengthGzipReusesItsStreamWithoutChangingBytes) {
  // A new zlib stream per buffer is the reference; the block layer keeps one
  // per thread, level and strategy, so a stale window, header or total from
  // an earlier buffer (large before small, other levels between) would show.
  auto fresh = [](const std::string& in, int level) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 31, 9, Z_RLE), Z_OK);
    std::string out(deflateBound(&s, in.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
  };
  auto ours = [](const std::string& in, int level) {
    size_t sz = 0;
    unsigned char* out = cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                                 &sz, GZIP_RLE, level, 3);
    std::string r = out ? std::string(reinterpret_cast<char*>(out), sz) : "<none>";
    std::free(out);
    return r;
  };
  std::mt19937 rng(11);
  std::vector<std::string> inputs;
  for (size_t n : {size_t(300000), size_t(1), size_t(70000), size_t(5), size_t(40000), size_t(200000)}) {
    std::string b(n, 'A');
    for (size_t i = 1; i < n; ++i) b[i] = rng() % 3 ? b[i - 1] : static_cast<char>('!' + rng() % 40);
    inputs.push_back(b);
  }
  auto check = [&] {
    for (int round = 0; round < 2; ++round)
      for (size_t i = 0; i < inputs.size(); ++i)
        for (int level : {5, 1, 9}) {
          SCOPED_TRACE(testing::Message() << "input " << i << " level " << level << " round " << round);
          ASSERT_EQ(ours(inputs[i], level), fresh(inputs[i], level));
        }
  };
  check();
  std::thread other(check);  // a second thread has streams of its own
  other.join();
}

TEST(CramTrials, KeptResultIsTheWinningMethodsOwnBytes) {
  // Trial phases write their tries into reused buffers and copy the winner
  // out: the stored bytes must be those the method gives on its own, also
  // when the winner comes after, or between, losers of either kind.
  auto comp = [](const std::string& in, int m) {
    size_t sz = 0;
    unsigned char* out = cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                                 &sz, m, m == GZIP_1 ? 1 : 5, m == GZIP ? 1 : m == GZIP_RLE ? 3 : 0);
    std::string r = out ? std::string(reinterpret_cast<char*>(out), sz) : "";
    std::free(out);
    return r;
  };
  const std::vector<std::vector<int>> masks = {
      {GZIP}, {GZIP_RLE}, {GZIP_1}, {RANS_PR0}, {RANS_PR9}, {RANS_PR193}, {ARITH_PR1}, {ARITH_PR192},
      {GZIP, GZIP_RLE, RANS_PR0, RANS_PR1, RANS_PR64, RANS_PR9, RANS_PR128, RANS_PR193},
      {RANS_PR0, ARITH_PR0, ARITH_PR1, ARITH_PR64, ARITH_PR9, ARITH_PR128, ARITH_PR193},
      {GZIP, TOK3_R, RANS_PR1}, {RANS0, RANS1, GZIP_RLE, RANS_PR64}};
  for (auto& [kind, data] : sample_buffers())
    for (const auto& ms : masks) {
      int mask = 0;
      for (int m : ms) mask |= 1 << m;
      SCOPED_TRACE(testing::Message() << kind << " mask " << mask);
      // Two blocks: a trial phase, then the block after it.
      cram_file fd;
      fd.level = 5;
      fd.version = 0x301;
      cram_method_trials t;
      for (int round = 0; round < 2; ++round) {
        cram_block* b = cram_new_block(EXTERNAL, 12);
        cram_block_append(b, data.data(), data.size());
        b->uncomp_size = static_cast<int32_t>(data.size());
        // After a one-block phase the chosen method (cost factors applied)
        // compresses alone; in a phase the smallest result is kept.
        const bool in_phase = t.trials_left > 0;
        const int chosen = t.method;
        ASSERT_EQ(cram_compress_block(&fd, nullptr, b, &t, mask, -1), 0);
        std::string want;
        for (int m : in_phase ? ms : std::vector<int>{chosen}) {
          const std::string c = comp(data, m);
          if (!c.empty() && c.size() < data.size() && (want.empty() || c.size() < want.size())) want = c;
        }
        const std::string got = b->method == RAW ? std::string()
                                                 : std::string(reinterpret_cast<char*>(b->data), b->comp_size);
        EXPECT_EQ(got, want) << "round " << round;
        cram_free_block(b);
      }
    }
}

TEST(CramTrials, CallsOnAPoolGiveTheSequentialBlocksAndRecords) {
  // A slice's compressions run at once on a pool; calls sharing a block or
  // a trial record keep their list order. Blocks and records must end as the
  // calls made one after another leave them, through trial phases and the
  // blocks after them, whichever call finishes first.
  const auto bufs = sample_buffers();
  std::vector<std::string> data;
  for (auto& [kind, d] : bufs) data.push_back(d);
  // Blocks of 64 KiB and more try their methods at once on the pool: one
  // whose bit-packing is a no-op (its packed method takes its twin's size)
  // and one where packing changes the bytes.
  data.push_back(bufs.at("qual") + bufs.at("qual"));
  data.push_back(bufs.at("bases") + bufs.at("bases") + bufs.at("bases"));
  const int mask = (1 << GZIP) | (1 << GZIP_RLE) | (1 << RANS_PR0) | (1 << RANS_PR1) | (1 << RANS_PR9) |
                   (1 << RANS_PR193) | (1 << RANS_PR128) | (1 << ARITH_PR0) | (1 << ARITH_PR129) |
                   (1 << TOK3_R);
  struct Side {
    cram_file fd;
    std::vector<cram_method_trials> t = std::vector<cram_method_trials>(5);
  };
  Side seq, par;
  for (Side* x : {&seq, &par}) {
    x->fd.level = 5;
    x->fd.version = 0x301;
  }
  thread_coop pool;
  for (int w = 0; w < 4; ++w) pool.start([] {});
  par.fd.pool = &pool;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // Blocks 0..4 from the buffers; block 1 compressed twice (two records),
    // record 3 shared by blocks 3 and 4, record 0 by blocks 0 and 2.
    auto blocks = [&]() {
      std::vector<cram_block*> b;
      for (size_t i = 0; i < data.size(); ++i) {
        cram_block* k = cram_new_block(EXTERNAL, static_cast<int>(11 + i));
        // Later rounds vary the sizes so that trials start again.
        const size_t n = round % 3 == 2 ? data[i].size() / 4 : data[i].size();
        cram_block_append(k, data[i].data(), n);
        k->uncomp_size = static_cast<int32_t>(n);
        b.push_back(k);
      }
      return b;
    };
    std::vector<cram_block*> bs = blocks(), bp = blocks();
    auto calls = [](std::vector<cram_block*>& b, std::vector<cram_method_trials>& t) {
      return std::vector<cram_compress_call>{{b[0], &t[0], mask, 5}, {b[1], &t[1], 1 << GZIP, 5},
                                             {b[1], &t[2], mask, 5}, {b[2], &t[0], mask, 5},
                                             {b[3], &t[3], mask, 5}, {b[4], &t[3], mask, 5},
                                             {b[2], nullptr, 1 << GZIP, 1}, {b[5], &t[4], mask, 5}};
    };
    for (const cram_compress_call& c : calls(bs, seq.t))
      ASSERT_EQ(cram_compress_block(&seq.fd, nullptr, c.b, c.t, c.mask, c.level), 0);
    ASSERT_EQ(cram_compress_calls(&par.fd, nullptr, calls(bp, par.t)), 0);
    for (size_t i = 0; i < bs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "block " << i);
      EXPECT_EQ(bp[i]->method, bs[i]->method);
      ASSERT_EQ(bp[i]->comp_size, bs[i]->comp_size);
      EXPECT_EQ(std::memcmp(bp[i]->data, bs[i]->data, static_cast<size_t>(bs[i]->comp_size)), 0);
      EXPECT_EQ(bp[i]->crc32, bs[i]->crc32);
      cram_free_block(bs[i]);
      cram_free_block(bp[i]);
    }
    for (size_t k = 0; k < seq.t.size(); ++k) {
      const cram_method_trials &a = seq.t[k], &b = par.t[k];
      SCOPED_TRACE(testing::Message() << "record " << k);
      EXPECT_EQ(b.method, a.method);
      EXPECT_EQ(b.trials_left, a.trials_left);
      EXPECT_EQ(b.next_trial, a.next_trial);
      EXPECT_EQ(b.revised_method, a.revised_method);
      EXPECT_EQ(b.avg_size, a.avg_size);
      EXPECT_EQ(std::vector<int32_t>(b.sz, b.sz + CRAM_METHODS), std::vector<int32_t>(a.sz, a.sz + CRAM_METHODS));
    }
  }
  pool.join();
}

// Parameter bytes from ITF8 values.
std::string params(std::initializer_list<int32_t> vals) {
  std::string out;
  unsigned char b[5];
  for (int32_t v : vals) out.append(reinterpret_cast<char*>(b), itf8_put(b, v));
  return out;
}

cram_codec* decoder(int id, const std::string& p, int kind) {
  return cram_new_decoder(id, reinterpret_cast<const unsigned char*>(p.data()), static_cast<int>(p.size()), kind,
                          0x300);
}

// A core block holding the given bits ("0"/"1" text).
cram_block* bits_block(const std::string& bits) {
  cram_block* b = cram_new_block(CORE, 0);
  std::string bytes((bits.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') bytes[i / 8] |= static_cast<char>(0x80 >> (i % 8));
  cram_block_append(b, bytes.data(), bytes.size());
  b->uncomp_size = static_cast<int32_t>(bytes.size());
  b->byte = 0;
  b->bit = 7;
  return b;
}

TEST(CramCodecs, BitCodecExamplesAndRunningOutOfBits) {
  struct Case {
    int id;
    std::string p;
    std::string bits;
    int n;
    std::vector<int32_t> want;  // empty: -1 expected
  };
  const Case cases[] = {
      {E_HUFFMAN, params({1, 65, 1, 0}), "", 3, {65, 65, 65}},         // one symbol, no bits read
      {E_HUFFMAN, params({3, 1, 2, 3, 3, 1, 2, 2}), "0" "10" "11" "0", 4, {1, 2, 3, 1}},
      {E_BETA, params({5, 0}), "", 2, {-5, -5}},                       // 0 bits
      {E_BETA, params({0, 3}), "101" "011", 2, {5, 3}},
      {E_GAMMA, params({1}), "1", 1, {0}},
      {E_GAMMA, params({1}), "010", 1, {1}},
      {E_SUBEXP, params({0, 2}), "011", 1, {3}},
      {E_SUBEXP, params({1, 2}), "011", 1, {2}},
      {E_HUFFMAN, params({0, 0}), "1111", 1, {}},                      // empty alphabet
      // Out of bits (the block holds whole bytes).
      {E_HUFFMAN, params({3, 1, 2, 3, 3, 1, 2, 2}), "11111111", 5, {}},
      {E_BETA, params({0, 8}), "10100000", 2, {}},
      {E_GAMMA, params({0}), "00000000", 1, {}},
      {E_SUBEXP, params({0, 2}), "11111111", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(cram_codec_name(c.id)) + " " + c.bits);
    cram_codec* codec = decoder(c.id, c.p, E_INT);
    ASSERT_NE(codec, nullptr);
    cram_block* core = bits_block(c.bits);
    std::vector<int32_t> out(static_cast<size_t>(c.n));
    int n = c.n;
    int r = cram_decode(nullptr, codec, core, out.data(), &n);
    if (c.want.empty()) {
      EXPECT_EQ(r, -1);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(out, c.want);
    }
    cram_free_block(core);
    cram_free_codec(codec);
  }
}

TEST(CramCodecs, MalformedParametersAndUnknownIds) {
  struct Case {
    int id;
    std::string p;
    int kind;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {E_HUFFMAN, params({3, 1, 2, 3, 3, 1, 2, 3}), E_INT, "Malformed huffman header stream\n"},
      {E_HUFFMAN, params({3, 1, 2, 3, 3, 1, 2, 2}), E_INT, ""},
      {E_HUFFMAN, params({2, 1, 2}), E_INT, "Malformed huffman header stream\n"},  // ends after the symbols
      {E_HUFFMAN, params({2, 1, 2, 3, 1, 1}), E_INT, "Malformed huffman header stream\n"},
      {E_HUFFMAN, params({0, 0}), E_INT, ""},
      {E_EXTERNAL, params({12, 1}), E_INT, "Malformed external header stream\n"},
      {E_EXTERNAL, "", E_INT, "Malformed external header stream\n"},
      {E_BETA, params({0}), E_INT, "Malformed beta header stream\n"},
      {E_SUBEXP, params({0, 1, 2}), E_INT, "Malformed subexp header stream\n"},
      {E_GAMMA, params({0, 0}), E_INT, "Malformed gamma header stream\n"},
      {E_BYTE_ARRAY_STOP, std::string("\t") + params({1, 2}), E_BYTE_ARRAY, "Malformed byte_array_stop header stream\n"},
      {E_BYTE_ARRAY_LEN, params({1, 1, 5, 1, 1}), E_BYTE_ARRAY, "Malformed byte_array_len header stream\n"},
      {E_BYTE_ARRAY_LEN, params({1, 1, 5, 1, 1, 6}), E_BYTE_ARRAY, ""},
      {11, "", E_INT, "Unimplemented codec of type (unknown)\n"},
      {E_GOLOMB, params({0, 1}), E_INT, "Unimplemented codec of type GOLOMB\n"},
      {E_HUFFMAN, params({1, 1, 1, 0}), E_BYTE_ARRAY_BLOCK, ""},  // no message, no codec
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(cram_codec_name(c.id)) + " " + std::to_string(c.p.size()));
    testing::internal::CaptureStderr();
    cram_codec* codec = decoder(c.id, c.p, c.kind);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    bool accepted = c.message.empty() && c.kind != E_BYTE_ARRAY_BLOCK;
    EXPECT_EQ(codec != nullptr, accepted);
    cram_free_codec(codec);
  }
  cram_codec unknown;
  unknown.codec = 12;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_codec_block_id(&unknown, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown codec type 12\n");
}

TEST(CramCodecs, ExternalAndByteArrayDecodersAndBlockLookup) {
  cram_slice s;
  auto add = [&](int id, const std::string& data) {
    cram_block* b = cram_new_block(EXTERNAL, id);
    cram_block_append(b, data.data(), data.size());
    b->uncomp_size = static_cast<int32_t>(data.size());
    s.block.push_back(b);
    int slot = id < 256 ? id : 256 + id % 251;
    s.block_by_id[slot] = b;
    return b;
  };
  // An ITF8 cut at the block end: -1 without reading past the data.
  std::string ints = params({5, 300});
  add(7, ints.substr(0, ints.size() - 1));
  cram_codec* ext = decoder(E_EXTERNAL, params({7}), E_INT);
  int32_t v[2];
  int n = 1;
  EXPECT_EQ(cram_decode(&s, ext, nullptr, v, &n), 0);
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(cram_decode(&s, ext, nullptr, v, &n), -1);
  cram_free_codec(ext);
  // Stop byte: A, B, stop, C gives "AB" and leaves the position at C.
  cram_block* stop_blk = add(300, std::string("AB\tC"));
  cram_codec* stop = decoder(E_BYTE_ARRAY_STOP, std::string("\t") + params({300}), E_BYTE_ARRAY);
  char buf[8] = {};
  n = 1;
  EXPECT_EQ(cram_decode(&s, stop, nullptr, buf, &n), -1);  // no room for "AB"
  n = sizeof buf;
  EXPECT_EQ(cram_decode(&s, stop, nullptr, buf, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::string(buf, 2), "AB");
  EXPECT_EQ(stop_blk->idx, 3);
  EXPECT_EQ(cram_decode(&s, stop, nullptr, buf, &n), -1);  // "C" has no stop byte
  // Content id 300 through slot 256 + 49, then through the linear search
  // when the slot holds another id.
  EXPECT_EQ(cram_slice_block(&s, 300), stop_blk);
  cram_block* other = cram_new_block(EXTERNAL, 49 + 251 * 2);  // same slot
  s.block_by_id[305] = other;
  EXPECT_EQ(cram_slice_block(&s, 300), stop_blk);
  EXPECT_EQ(cram_slice_block(&s, 12), nullptr);
  cram_free_block(other);
  cram_free_codec(stop);
  // Byte array with length: HUFFMAN length 3 (no bits), EXTERNAL bytes.
  add(9, "xyzw");
  std::string len = params({1, 3, 1, 0});
  std::string val = params({9});
  std::string p = params({E_HUFFMAN, static_cast<int32_t>(len.size())}) + len +
                  params({E_EXTERNAL, static_cast<int32_t>(val.size())}) + val;
  cram_codec* bal = decoder(E_BYTE_ARRAY_LEN, p, E_BYTE_ARRAY);
  ASSERT_NE(bal, nullptr);
  int second;
  EXPECT_EQ(cram_codec_block_id(bal, &second), -2);
  EXPECT_EQ(second, 9);
  n = sizeof buf;
  EXPECT_EQ(cram_decode(&s, bal, nullptr, buf, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
  cram_free_codec(bal);
  for (cram_block* b : s.block) cram_free_block(b);
}


// A compression header block from its three maps' entry bytes.
cram_block* comp_header_block(const std::vector<std::string>& pres, const std::vector<std::string>& series,
                              const std::vector<std::string>& tags) {
  std::string out;
  for (const auto* map : {&pres, &series, &tags}) {
    std::string body = params({static_cast<int32_t>(map->size())});
    for (auto& e : *map) body += e;
    out += params({static_cast<int32_t>(body.size())}) + body;
  }
  cram_block* b = cram_new_block(COMPRESSION_HEADER, 0);
  cram_block_append(b, out.data(), out.size());
  b->uncomp_size = static_cast<int32_t>(out.size());
  return b;
}

TEST(CramCompressionHeader, PreservationKeysSeriesAndDictionary) {
  cram_file fd;
  std::string ext = params({12});
  std::string qs = std::string("QS") + params({E_EXTERNAL, static_cast<int32_t>(ext.size())}) + ext;
  std::string unknown = std::string("XX") + params({E_EXTERNAL, static_cast<int32_t>(ext.size())}) + ext;
  std::string nul = std::string("BF") + params({0, 0});  // the null encoding
  std::string td_text("XYZ\0\0ABi", 8);                  // no final NUL
  std::string td = std::string("TD") + params({static_cast<int32_t>(td_text.size())}) + td_text;
  // No AP and no RN: AP-delta 1, names not included; RR 0 switches the file
  // to no reference; an unknown key costs one byte.
  testing::internal::CaptureStderr();
  cram_block* b = comp_header_block({std::string("RR\0", 3), std::string("ZZ\1", 3), td}, {qs, unknown, nul}, {});
  cram_compression_header* h = cram_decode_comp_header(&fd, b);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unrecognised preservation map key ZZ\nUnrecognised key: XX\n");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->AP_delta, 1);
  EXPECT_EQ(h->read_names_included, 0);
  EXPECT_EQ(fd.no_ref, 1);
  ASSERT_NE(h->codecs[DS_QS], nullptr);
  EXPECT_EQ(h->codecs[DS_QS]->content_id, 12);
  EXPECT_EQ(h->codecs[DS_BF], nullptr);
  // Lines: "XYZ", "", "ABi" (a NUL added at the end).
  ASSERT_EQ(h->nTL, 3);
  EXPECT_STREQ(reinterpret_cast<char*>(h->TD_blk->data) + h->TL[0], "XYZ");
  EXPECT_STREQ(reinterpret_cast<char*>(h->TD_blk->data) + h->TL[1], "");
  EXPECT_STREQ(reinterpret_cast<char*>(h->TD_blk->data) + h->TL[2], "ABi");
  cram_free_compression_header(h);
  cram_free_block(b);
  // A later header with RR 1 switches back; AP and RN as given.
  b = comp_header_block({std::string("RR\1", 3), std::string("AP\0", 3), std::string("RN\1", 3)}, {}, {});
  h = cram_decode_comp_header(&fd, b);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fd.no_ref, 0);
  EXPECT_EQ(h->AP_delta, 0);
  EXPECT_EQ(h->read_names_included, 1);
  cram_free_compression_header(h);
  cram_free_block(b);
  // An unknown key whose value was longer than one byte fails the size
  // check; so does a map cut short and a malformed codec.
  struct Bad {
    std::vector<std::string> pres, series;
  };
  for (const Bad& bad : {Bad{{std::string("ZZ\1\2", 4)}, {}}, Bad{{}, {std::string("QS") + params({E_EXTERNAL, 3}) + ext}}}) {
    testing::internal::CaptureStderr();
    b = comp_header_block(bad.pres, bad.series, {});
    fd.err = 0;
    EXPECT_EQ(cram_decode_comp_header(&fd, b), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd.err, CRAM_ERR_IO);
    // Every cut of the block is rejected too.
    for (int cut = 0; cut < b->uncomp_size; ++cut) {
      cram_block c = *b;
      c.uncomp_size = cut;
      cram_compression_header* hc = cram_decode_comp_header(&fd, &c);
      EXPECT_EQ(hc, nullptr) << cut;
      cram_free_compression_header(hc);
    }
    cram_free_block(b);
  }
}

TEST(CramSliceHeader, CountersByVersionAndUnmappedType) {
  cram_slice_header in;
  in.ref_seq_id = 3;
  in.ref_seq_start = 100;
  in.ref_seq_span = 50;
  in.num_records = 7;
  in.record_counter = 5000000000LL;
  in.num_blocks = 0;  // declares no blocks
  in.ref_base_id = -1;
  cram_file fd;
  fd.version = 0x300;
  cram_block* b = cram_encode_slice_header(&fd, &in);
  cram_slice_header* out = cram_decode_slice_header(&fd, b);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->ref_seq_id, 3);
  EXPECT_EQ(out->record_counter, 5000000000LL);  // LTF8 in 3.x
  EXPECT_EQ(out->num_blocks, 0);
  delete out;
  // The same bytes read as 2.1: an ITF8 counter, so the fields shift.
  fd.version = 0x201;
  out = cram_decode_slice_header(&fd, b);
  if (out) { EXPECT_NE(out->record_counter, 5000000000LL); }
  delete out;
  cram_free_block(b);
  // Type 3: unmapped, with no reference fields on disk.
  fd.version = 0x300;
  in.content_type = UNMAPPED_SLICE;
  in.record_counter = 12;
  b = cram_encode_slice_header(&fd, &in);
  out = cram_decode_slice_header(&fd, b);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->ref_seq_id, -1);
  EXPECT_EQ(out->ref_base_id, -1);
  EXPECT_EQ(out->num_records, 7);
  EXPECT_EQ(out->record_counter, 12);
  delete out;
  // Cut anywhere: rejected with bit 4.
  for (int cut = 0; cut < b->uncomp_size; ++cut) {
    cram_block c = *b;
    c.uncomp_size = cut;
    fd.err = 0;
    EXPECT_EQ(cram_decode_slice_header(&fd, &c), nullptr);
    EXPECT_EQ(fd.err, CRAM_ERR_IO);
  }
  cram_free_block(b);
}

// The walk of one file: its listing, records, end state and error word.
struct Walk {
  std::string listing;
  long records = 0;
  int eof = -1, err = 0;
  bool opened = false;
  std::string header;
  std::set<int> methods;
  int series = 0, tags = 0;
  std::set<int> orders;  // method x 1000 + order flags
};

void cram_compression_header_free_and_count(cram_compression_header* h, Walk& w) {
  for (int i = 0; i < 32; ++i)
    for (cram_map_entry* e = h->tag_encoding_map[i]; e; e = e->next) ++w.tags;
  cram_free_compression_header(h);
}

void list_block(Walk& w, const cram_block* b) {
  w.listing += "B " + std::to_string(b->orig_method) + " " + std::to_string(b->content_type) + " " +
               std::to_string(b->content_id) + " " + std::to_string(b->comp_size) + " " +
               std::to_string(b->uncomp_size) + "\n";
  w.methods.insert(b->orig_method);
  // rANS Nx16 and the arithmetic coder: their first byte holds the order
  // flags.
  if ((b->orig_method == 5 || b->orig_method == 6) && b->method != RAW && b->comp_size > 0)
    w.orders.insert(b->orig_method * 1000 + b->data[0]);
}

Walk walk_file(const std::string& path, bool ignore_crc = false) {
  Walk w;
  cram_file* fd = cram_open(path.c_str(), "rb");
  if (!fd) return w;
  w.opened = true;
  fd->ignore_crc32 = ignore_crc;
  w.header = fd->header->text;
  // The header container, as the listing shows it.
  {
    IOHandle* h = iohc_open(path.c_str(), "r");
    cram_file hf;
    hf.fp = h;
    hf.version = fd->version;
    iohc_seek(h, 26, SEEK_SET);
    cram_container* c = cram_read_container(&hf);
    if (c) {
      w.listing += "C 26 " + std::to_string(c->length) + " " + std::to_string(c->ref_seq_id) + " " +
                   std::to_string(c->ref_seq_start) + " " + std::to_string(c->ref_seq_span) + " " +
                   std::to_string(c->num_records) + " " + std::to_string(c->num_blocks);
      for (int l : c->landmark) w.listing += " " + std::to_string(l);
      w.listing += "\n";
      for (int i = 0; i < c->num_blocks; ++i)
        if (cram_block* b = cram_read_block(&hf)) {
          list_block(w, b);
          cram_free_block(b);
        }
      cram_free_container(c);
    }
    iohc_close(h);
  }
  for (;;) {
    cram_container* c = cram_read_container(fd);
    if (!c) break;
    w.listing += "C " + std::to_string(c->offset) + " " + std::to_string(c->length) + " " +
                 std::to_string(c->ref_seq_id) + " " + std::to_string(c->ref_seq_start) + " " +
                 std::to_string(c->ref_seq_span) + " " + std::to_string(c->num_records) + " " +
                 std::to_string(c->num_blocks);
    for (int l : c->landmark) w.listing += " " + std::to_string(l);
    w.listing += "\n";
    int64_t body = iohc_tell(fd->fp);
    bool ok = true;
    int blocks = 0;
    cram_block* ch = cram_read_block(fd);
    if (!ch) ok = false;
    else {
      ++blocks;
      list_block(w, ch);
      // Every compression header decodes, with a codec for each series it
      // names.
      cram_compression_header* h = cram_decode_comp_header(fd, ch);
      if (!h) ok = false;
      else {
        for (int i = 0; i < 32; ++i)
          for (cram_map_entry* e = h->rec_encoding_map[i]; e; e = e->next) {
            int ds = cram_series_of_key(static_cast<char>(e->key >> 8), static_cast<char>(e->key));
            if (ds >= 0 && !h->codecs[ds]) ok = false;
            ++w.series;
          }
        cram_compression_header_free_and_count(h, w);
      }
      cram_free_block(ch);
    }
    long slice_records = 0;
    for (int s = 0; ok && s < c->num_landmarks; ++s) {
      if (iohc_tell(fd->fp) != body + c->landmark[s]) {
        fd->err |= CRAM_ERR_IO;
        ok = false;
        break;
      }
      cram_slice* sl = cram_read_slice(fd);
      if (!sl) {
        ok = false;
        break;
      }
      list_block(w, sl->hdr_block);
      blocks += 1 + static_cast<int>(sl->block.size());
      slice_records += sl->hdr->num_records;
      for (cram_block* b : sl->block) {
        list_block(w, b);
        if (cram_uncompress_block(b) < 0) {
          fd->err |= CRAM_ERR_IO;
          ok = false;
        }
      }
      cram_free_slice(sl);
    }
    if (ok && (iohc_tell(fd->fp) != body + c->length || blocks != c->num_blocks)) {
      fd->err |= CRAM_ERR_IO;
      ok = false;
    }
    if (ok && slice_records != c->num_records) {
      fd->err |= CRAM_ERR_IO;
      ok = false;
    }
    w.records += slice_records;
    cram_free_container(c);
    if (!ok) break;
  }
  w.eof = fd->eof;
  w.err = fd->err;
  cram_close(fd);
  return w;
}

class CramCorpus : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::have_tool("samtools")) FAIL() << "samtools missing (Debian package samtools)";
    files_ = new std::vector<testutil::CramCorpusFile>(testutil::cram_corpus());
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  static std::vector<testutil::CramCorpusFile>* files_;
};
std::vector<testutil::CramCorpusFile>* CramCorpus::files_ = nullptr;

TEST_F(CramCorpus, EveryFileWalksAsSamtoolsAndTheByteLevelWalkerSee) {
  ASSERT_NE(files_, nullptr);
  std::map<std::string, std::set<int>> methods, orders;
  for (auto& f : *files_) {
    SCOPED_TRACE(f.name);
    if (f.kind == "old") {
      testing::internal::CaptureStderr();
      cram_file* fd = cram_open(f.path.c_str(), "rb");
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(fd, nullptr);
      EXPECT_EQ(err, "Input cram version 2.0 is too old to be supported.\n");
      continue;
    }
    testing::internal::CaptureStderr();
    Walk w = walk_file(f.path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(w.opened);
    if (f.count > 0) { EXPECT_GT(w.series, 0); }
    EXPECT_EQ(w.header, testutil::read_file(f.header_path));
    EXPECT_EQ(w.err, 0) << w.err;
    EXPECT_EQ(w.records, f.count);
    EXPECT_EQ(w.eof, f.kind == "truncated" ? 2 : 1);
    std::string py = testutil::run_output("/usr/bin/python3 " + std::string(PELMORIX_SOURCE_DIR) +
                                          "/tests/support/cram_layout.py '" + f.path + "'");
    EXPECT_EQ(w.listing, py);
    methods[f.name] = w.methods;
    orders[f.name] = w.orders;
  }
  for (auto& [name, m] : methods) {
    std::string ids;
    for (int id : m) ids += " " + std::to_string(id);
    for (int o : orders[name]) ids += " " + std::to_string(o / 1000) + "/order" + std::to_string(o % 1000);
    std::printf("%s: methods%s\n", name.c_str(), ids.c_str());
  }
  // Blocks of realistic size: the art set's quality block exceeds 50000.
  EXPECT_TRUE(methods["art_v31_l9"].count(7) || methods["art_v31_l9"].count(5));
  // What samtools' own defaults produce must be among them.
  EXPECT_TRUE(methods["ce1000_v30"].count(1));
  EXPECT_TRUE(methods["ce1000_v30"].count(4));
  EXPECT_TRUE(methods["ce1000_v31"].count(5));
  EXPECT_TRUE(methods["ce1000_v31"].count(8));
}

TEST_F(CramCorpus, CutsAndFlippedBytes) {
  ASSERT_NE(files_, nullptr);
  std::mt19937 rng(5);
  TempDir dir;
  for (const char* name : {"ce1000_v31_l9", "unsorted_multiref", "qc6_cram21"}) {
    SCOPED_TRACE(name);
    auto it = std::find_if(files_->begin(), files_->end(), [&](auto& f) { return f.name == name; });
    ASSERT_NE(it, files_->end());
    std::string bytes = testutil::read_file(it->path);
    // Container boundaries from the byte-level listing.
    std::string py = testutil::run_output("/usr/bin/python3 " + std::string(PELMORIX_SOURCE_DIR) +
                                          "/tests/support/cram_layout.py '" + it->path + "'");
    std::vector<std::pair<long, long>> ctrs;
    std::istringstream in(py);
    std::string tag;
    long off, len;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      ls >> tag;
      if (tag == "C") {
        ls >> off >> len;
        ctrs.push_back({off, len});
      }
    }
    ASSERT_GE(ctrs.size(), 3u);
    std::string cut = dir.file("cut.cram");
    // Cut at every boundary after the header container: a truncated end.
    for (size_t i = 2; i < ctrs.size(); ++i) {
      testutil::write_file(cut, bytes.substr(0, ctrs[i].first));
      Walk w = walk_file(cut);
      EXPECT_EQ(w.err, 0);
      EXPECT_EQ(w.eof, 2);
    }
    // Cuts inside data containers give bit 4.
    for (int k = 0; k < 200 / 3; ++k) {
      size_t i = 1 + rng() % (ctrs.size() - 2);  // not the end-of-file container
      long lo = ctrs[i].first + 1, hi = ctrs[i + 1].first - 1;
      long at = lo + static_cast<long>(rng() % (hi - lo + 1));
      testutil::write_file(cut, bytes.substr(0, at));
      Walk w = walk_file(cut);
      EXPECT_TRUE(w.opened);
      EXPECT_TRUE(w.err & CRAM_ERR_IO) << at;
    }
    // Version 2.1 blocks carry no CRC.
    if (it->name == "qc6_cram21") continue;
    // A flipped byte inside a data block.
    long mid = ctrs[1].first + ctrs[1].second / 2 + 20;
    std::string flipped = bytes;
    flipped[mid] ^= 0x01;
    testutil::write_file(cut, flipped);
    testing::internal::CaptureStderr();
    Walk w = walk_file(cut);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(w.err & CRAM_ERR_IO);
    EXPECT_NE(err.find("Block CRC32 failure\n"), std::string::npos) << err;
    testing::internal::CaptureStderr();
    w = walk_file(cut, true);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("CRC32 failure"), std::string::npos) << err;
  }
}

// Writes a header-only file through the file layer.
std::string write_header_only(const std::string& path, const char* mode, const std::string& text) {
  cram_file* fd = cram_open(path.c_str(), mode);
  if (!fd) return "open failed";
  sam_hdr_model* h = hdrm_from_text(text.data(), text.size());
  if (!h) return "parse failed";
  int r = cram_write_SAM_hdr(fd, h);
  hdrm_free(h);
  if (r < 0) return "header write failed";
  if (cram_close(fd) != 0) return "close failed";
  return "";
}

TEST_F(CramCorpus, HeaderOnlyFilesPassSamtools) {
  TempDir dir;
  std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n"
                     "@RG\tID:g1\tSM:s1\n@CO\tfree text: with\ttabs\n";
  std::string big = text;
  for (int i = 0; i < 2000; ++i) big += "@SQ\tSN:c" + std::to_string(i) + "\tLN:" + std::to_string(1000 + i) + "\n";
  struct Case {
    const char* mode;
    const std::string* text;
  };
  std::string eof_ref;
  for (auto& f : *files_)
    if (f.name == "ce1000_v30") {
      std::string b = testutil::read_file(f.path);
      eof_ref = b.substr(b.size() - 38);
    }
  for (Case c : {Case{"w", &text}, Case{"w0", &text}, Case{"w5", &text}, Case{"w0", &big}, Case{"wc", &big}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.text->size()));
    std::string out = dir.file("h.cram");
    ASSERT_EQ(write_header_only(out, c.mode, *c.text), "");
    // The text as written: regenerated from the model, types in the order
    // of its type index (@HD first).
    sam_hdr_model* model = hdrm_from_text(c.text->data(), c.text->size());
    hdrm_rebuild_text(model);
    const std::string written = hdrm_text(model);
    hdrm_free(model);
    std::string env = testutil::cram_samtools_env();
    EXPECT_EQ(testutil::run(env + "samtools quickcheck " + out), 0);
    EXPECT_EQ(testutil::run_output(env + "samtools view --no-PG -H " + out), written);
    EXPECT_EQ(testutil::run_output(env + "samtools view -c " + out), "0\n");
    std::string bytes = testutil::read_file(out);
    // File definition with the path's first 20 characters as file id.
    EXPECT_EQ(bytes.substr(0, 6), std::string("CRAM\3\0", 6));
    std::string id = out.substr(0, 20);
    EXPECT_EQ(bytes.substr(6, 20), id + std::string(20 - id.size(), '\0'));
    EXPECT_EQ(bytes.substr(bytes.size() - 38), eof_ref);
    // The padding block: min(trunc(B x 0.5), 10000) zero bytes.
    std::string py = testutil::run_output("/usr/bin/python3 " + std::string(PELMORIX_SOURCE_DIR) +
                                          "/tests/support/cram_layout.py " + out);
    std::istringstream in(py);
    std::string line, c0, b0, b1;
    std::getline(in, c0);
    std::getline(in, b0);
    std::getline(in, b1);
    int method, type, cid, comp, raw;
    std::sscanf(b0.c_str(), "B %d %d %d %d %d", &method, &type, &cid, &comp, &raw);
    int level = c.mode[1] == '0' ? 0 : 5;
    // Gzip is kept only when smaller than the raw block.
    std::string raw_block(4, '\0');
    uint32_t tl = static_cast<uint32_t>(written.size());
    for (int k = 0; k < 4; ++k) raw_block[k] = static_cast<char>(tl >> (8 * k));
    raw_block += written;
    size_t gz = 0;
    std::free(cram_compress_by_method(nullptr, reinterpret_cast<const unsigned char*>(raw_block.data()),
                                      raw_block.size(), &gz, GZIP, 5, 1));
    EXPECT_EQ(method, level > 0 && gz < raw_block.size() ? 1 : 0);
    EXPECT_EQ(raw, static_cast<int>(raw_block.size()));
    unsigned char tmp[5];
    int B = 2 + itf8_put(tmp, 0) + itf8_put(tmp, comp) + itf8_put(tmp, raw) + comp + 4;
    int P = std::min(B / 2, 10000);
    EXPECT_EQ(b1, "B 0 0 0 " + std::to_string(P) + " " + std::to_string(P));
    EXPECT_NE(c0.find(" 2 0 " + std::to_string(B)), std::string::npos) << c0;
    // And our reader agrees.
    Walk w = walk_file(out);
    EXPECT_EQ(w.header, written);
    EXPECT_EQ(w.eof, 1);
    EXPECT_EQ(w.records, 0);
  }
}

TEST(CramFile, OptionsVersionsAndErrorTexts) {
  TempDir dir;
  cram_file* fd = cram_open(dir.file("o.cram").c_str(), "w9");
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(fd->level, 9);
  EXPECT_EQ(fd->use_bz2 + fd->use_lzma + fd->use_fqz + fd->use_arith, 0);  // "w9": the level only
  EXPECT_EQ(fd->version, 0x300);
  EXPECT_EQ(fd->use_rans, 1);
  EXPECT_EQ(fd->use_tok, 0);
  cram_opt_value v;
  v.i = 7;
  EXPECT_EQ(cram_set_option(fd, CRAM_OPT_COMPRESSION_LEVEL, v), 0);
  EXPECT_EQ(fd->use_bz2 + fd->use_fqz + fd->use_arith, 3);
  EXPECT_EQ(fd->use_lzma, 0);
  v.i = 9;
  cram_set_option(fd, CRAM_OPT_COMPRESSION_LEVEL, v);
  EXPECT_EQ(fd->use_lzma, 1);
  v.s = "3.1";
  EXPECT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, v), 0);
  EXPECT_EQ(fd->use_tok, 1);
  struct Bad {
    const char* version;
    const char* message;
  };
  for (Bad b : {Bad{"3", "Malformed version string 3\n"}, Bad{"4.0", "Output cram version 4.0 is not supported.\n"},
                Bad{"2.1", "Output cram version 2.1 is too old. Use 3.0 or above.\n"}}) {
    v.s = b.version;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, v), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), b.message);
  }
  EXPECT_EQ(fd->version, 0x301);
  v.i = 1;
  cram_set_option(fd, CRAM_OPT_EMBED_REF, v);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_set_option(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, v), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "embed_ref and multi ref slice cannot coexist!\n");
  EXPECT_EQ(fd->multi_ref_per_slice, 1);  // kept as set
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_set_option(fd, 99, v), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown CRAM option code 99");
  EXPECT_EQ(errno, EINVAL);
  // Names map to their codes.
  const std::pair<const char*, int> names[] = {
      {"decode_md", 0}, {"prefix", 1}, {"verbose", 2}, {"reads_per_slice", 3}, {"slices_per_container", 4},
      {"range", 5}, {"version", 6}, {"embed_ref", 7}, {"ignore_md5", 8}, {"multi_ref_per_slice", 10},
      {"no_ref", 11}, {"use_bzip2", 12}, {"use_lzma", 16}, {"use_rans", 17}, {"store_md", 20},
      {"store_nm", 21}, {"use_tok", 22}, {"use_fqz", 23}, {"use_arith", 24}, {"ignore_crc32", 101},
      {"compression_level", 102}};
  for (auto& [n, code] : names) EXPECT_EQ(cram_option_code(n), code) << n;
  EXPECT_EQ(cram_option_code("bam_compression"), -1);
  // Error texts in their test order.
  struct ErrCase {
    int err, sys;
    const char* text;
  };
  for (ErrCase e : {ErrCase{4 | 2 | 1, 0, "corrupted or truncated file"}, ErrCase{4, ENOSPC, std::strerror(ENOSPC)},
                    ErrCase{2 | 1, 0, "corrupted or invalid header"}, ErrCase{1 | 16, 0, "lib error"},
                    ErrCase{16 | 8, 0, "out of memory"}, ErrCase{8 | 32, 0, "usage error"},
                    ErrCase{32 | 64, 0, "missing reference"}, ErrCase{64, 0, "cram error"},
                    ErrCase{0, 0, "cram write error"}}) {
    fd->err = e.err;
    fd->sys_errno = e.sys;
    EXPECT_STREQ(cramf_error_text(fd), e.text);
  }
  fd->err = 0;
  fd->sys_errno = 0;
  // Closed without a header or records: still the end-of-file container.
  EXPECT_EQ(cram_close(fd), 0);
  std::string bytes = testutil::read_file(dir.file("o.cram"));
  EXPECT_EQ(bytes.size(), 38u);
  // A 25-byte "CRAM" file is not CRAM.
  testutil::write_file(dir.file("short.cram"), std::string("CRAM\3\0") + std::string(19, 'x'));
  EXPECT_EQ(cram_open(dir.file("short.cram").c_str(), "r"), nullptr);
}

TEST(CramHeaderModel, ParseErrorsAndLines) {
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"@HD\tVN:1.6\n@SQ\tSN:a\tLN:5\n", ""},
      {"@HD\tVN:1.6\nSQ\tSN:a\n", "Header line does not start with '@' at line 2: \"SQ\tSN:a\"\n"},
      {"@HD\tVN:1.6\n@SQ\tSN:a\t\tLN:5\n", "Malformed key:value pair at line 2: \"@SQ\tSN:a\t\tLN:5\"\n"},
      {"@HD\tVN:1.6\n@1D\tVN:1.6\n", "Header line does not have a two character key at line 2: \"@1D\tVN:1.6\"\n"},
      {"@HD VN:1.6\n", "Missing tab at line 1: \"@HD VN:1.6\"\n"},
      {"@HD", "Missing tab at line 1: \"@HD\"\n"},
      {"@HD\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    sam_hdr_model* h = hdrm_from_text(c.text.data(), c.text.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(h != nullptr, c.err.empty());
    hdrm_free(h);
  }
  // "@HD" with nothing after the type adds no line.
  sam_hdr_model* h = hdrm_from_text("@HD\n", 4);
  EXPECT_EQ(hdrm_find_line(h, "HD", nullptr, nullptr), nullptr);
  hdrm_free(h);
}

TEST(CramHeaderModel, RegeneratedOrderFollowsTheTypeIndex) {
  struct Case {
    std::string in, out;
  };
  const std::string hd = "@HD\tVN:1.6\n", sq = "@SQ\tSN:c\tLN:9\n", rg = "@RG\tID:r\n", pg = "@PG\tID:p\n",
                    co = "@CO\tnote: a\tb\n";
  const Case cases[] = {
      {hd + sq + rg + pg + co, hd + pg + sq + co + rg},
      {hd + sq + pg, hd + sq + pg},
      {hd + sq + pg + co, hd + co + sq + pg},
      {sq + hd + "@HD\tVN:9\n" + sq, hd + sq + sq},  // the first @HD only, first
  };
  for (const Case& c : cases) {
    sam_hdr_model* h = hdrm_from_text(c.in.data(), c.in.size());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(hdrm_rebuild_text(h), 0);
    EXPECT_EQ(std::string(hdrm_text(h), hdrm_text_length(h)), c.out);
    hdrm_free(h);
  }
}

TEST(CramHeaderModel, IndexesProgramChainsAndUpdates) {
  std::string text =
      "@SQ\tSN:a\tLN:100\n@SQ\tSN:a\tLN:200\tAS:x\n@RG\tID:g1\tSM:s\n"
      "@PG\tID:b\tPP:a\n@PG\tID:a\n@CO\tfree: text\twith tabs\n";
  sam_hdr_model* h = hdrm_from_text(text.data(), text.size());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->sq.size(), 2u);
  hdrm_line* a = hdrm_find_line(h, "SQ", "SN", "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, h->sq[1].line);  // the index points to the second
  EXPECT_EQ(h->sq[1].len, 200);
  EXPECT_EQ(hdrm_find_line(h, "SQ", "SN", "x"), nullptr);  // not via AS
  EXPECT_EQ(hdrm_find_line(h, "SQ", "AS", "x"), a);
  ASSERT_NE(hdrm_find_rg(h, "g1"), nullptr);
  EXPECT_EQ(hdrm_find_rg(h, "g1")->pos, 0);
  EXPECT_EQ(hdrm_find_rg(h, "g2"), nullptr);
  // PP names a later line: resolved after the whole text is parsed.
  EXPECT_EQ(h->pg[0].prev, 1);
  EXPECT_EQ(h->pg_end, std::vector<int32_t>{0});
  hdrm_line* co = hdrm_find_line(h, "CO", nullptr, nullptr);
  ASSERT_NE(co, nullptr);
  EXPECT_STREQ(co->tag->str, "free: text\twith tabs");
  EXPECT_EQ(co->tag->next, nullptr);
  // M5 appended as the last field; LN replaced in place.
  ASSERT_EQ(hdrm_update_line(h, h->sq[0].line, "M5", "0123abcd", "LN", "150", nullptr), 0);
  ASSERT_EQ(hdrm_rebuild_text(h), 0);
  // Types SQ, RG, PG, CO: the fourth grows the index to 8 buckets, giving
  // RG, SQ, CO, PG.
  EXPECT_EQ(std::string(hdrm_text(h)),
            "@RG\tID:g1\tSM:s\n@SQ\tSN:a\tLN:150\tM5:0123abcd\n@SQ\tSN:a\tLN:200\tAS:x\n"
            "@CO\tfree: text\twith tabs\n@PG\tID:b\tPP:a\n@PG\tID:a\n");
  hdrm_release(h);
}

}  // namespace

namespace {

// A FASTA of three contigs with its index, for the reference cache.
struct RefFixture {
  TempDir dir;
  std::string path;
  std::map<std::string, std::string> seqs;
  RefFixture() {
    path = dir.file("ref.fa");
    std::mt19937 rng(3);
    std::string text;
    for (auto [name, n] : {std::pair<const char*, int>{"c1", 40000}, {"c2", 70000}, {"c3", 900}}) {
      std::string s;
      for (int i = 0; i < n; ++i) s += "ACGTN"[rng() % 5];
      seqs[name] = s;
      text += std::string(">") + name + "\n";
      for (int i = 0; i < n; i += 60) text += s.substr(i, 60) + "\n";
    }
    testutil::write_file(path, text);
    testutil::run("samtools faidx " + path);
  }
};

TEST(CramRefCache, RangeCacheReadsAndEvictions) {
  if (!testutil::have_tool("samtools")) FAIL() << "samtools missing (Debian package samtools)";
  RefFixture f;
  FAHandle fa(f.path.c_str());
  // The limits under which every miss drops all unused entries.
  const CramRef::Settings saved = CramRef::settings();
  CramRef::settings().len_min = 16384;
  CramRef::settings().total_len_max = 0;
  CramRef cache(&fa);
  // [1000, 2000) then [1500, 1800): one read, one entry.
  const char* a = cache.get("c1", 1000, 2000, false);
  const char* b = cache.get("c1", 1500, 1800, false);
  EXPECT_EQ(std::string(a, 1000), f.seqs["c1"].substr(1000, 1000));
  EXPECT_EQ(b, a + 500);
  EXPECT_EQ(cache.stats().reads, 1);
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.stats().purges, 0);  // a hit evicts nothing
  cache.unref(a);
  cache.unref(b);
  cache.unref(nullptr);
  cache.unref(a + 7);  // never handed out
  EXPECT_EQ(cache.entries(), 1u);
  // [0, 16384) in use, then [5000, 30000): the prefix is copied, only
  // [16384, 30000) is read.
  const char* c = cache.get("c2", 0, 16384, false);
  int64_t before = cache.stats().read_len;
  const char* d = cache.get("c2", 5000, 30000, false);
  EXPECT_EQ(cache.stats().read_len - before, 30000 - 16384);
  EXPECT_EQ(std::string(d, 25000), f.seqs["c2"].substr(5000, 25000));
  // Each miss first dropped every unused entry (the c1 one, once free).
  EXPECT_EQ(cache.stats().purges, 1);
  cache.unref(c);
  cache.unref(d);
  // start = end asks for one base; a short contig gives what it has.
  int64_t len_before = cache.stats().get_len;
  int64_t len = 0;
  const char* e = cache.get("c3", 899, 899, false, &len);
  EXPECT_EQ(cache.stats().get_len - len_before, 1);
  EXPECT_EQ(*e, f.seqs["c3"][899]);
  EXPECT_EQ(len, 1);
  // A whole-reference entry (c3 is shorter than the minimum length) goes
  // when its last user gives it back.
  cache.unref(e);
  EXPECT_EQ(cache.entries(), 2u - 1u + 0u);
  // Unknown names and the missing reader.
  EXPECT_THROW(cache.get("nope", 0, 10, false), RuntimeError);
  CramRef none(nullptr);
  EXPECT_THROW(none.get("c1", 0, 10, false), RuntimeError);
  EXPECT_THROW(cram_ref_get(nullptr, "c1", 1, 10, false, nullptr), InvalidArgument);
  // Destroying a cache with an entry in use reports it.
  testing::internal::CaptureStderr();
  {
    CramRef tmp(&fa);
    tmp.get("c1", 100, 200, false);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ref 0:100-16484 refcnt 1\n");
  CramRef::settings() = saved;
}

// An over-full cache drops the unused entries used least recently, or with
// the position rule those first in reference and position order: A, B and
// C are read in turn, A is used again, and D's miss must free one entry.
// A thread that walks back to the start of a reference would otherwise lose
// each entry it just made at its next miss.
TEST(CramRefCache, OverFullCacheDropsByLastUseOrByPosition) {
  if (!testutil::have_tool("samtools")) FAIL() << "samtools missing (Debian package samtools)";
  RefFixture f;
  FAHandle fa(f.path.c_str());
  const CramRef::Settings saved = CramRef::settings();
  CramRef::settings().len_min = 1000;
  CramRef::settings().total_len_max = 2000;
  struct Case {
    bool by_position;
    int64_t kept, dropped;  // starts of the entries on c1
  };
  for (const Case& c : {Case{false, 0, 20000}, Case{true, 20000, 0}}) {
    SCOPED_TRACE(c.by_position);
    CramRef::settings().evict_by_position = c.by_position;
    CramRef cache(&fa);
    auto use = [&](int64_t at) {
      const char* p = cache.get("c1", at, at + 300, false);
      EXPECT_EQ(std::string(p, 300), f.seqs["c1"].substr(static_cast<size_t>(at), 300));
      cache.unref(p);
    };
    use(0);
    use(20000);
    use(100);  // A again: a hit
    EXPECT_EQ(cache.stats().reads, 2);
    use(30000);  // at the limit: nothing dropped
    EXPECT_EQ(cache.stats().purges, 0);
    use(35000);  // over it: one entry goes
    EXPECT_EQ(cache.stats().purges, 1);
    EXPECT_EQ(cache.entries(), 3u);
    EXPECT_EQ(cache.cached_length(), 3000);
    const int64_t reads = cache.stats().reads;
    use(c.kept + 500);
    EXPECT_EQ(cache.stats().reads, reads);
    use(c.dropped + 500);
    EXPECT_EQ(cache.stats().reads, reads + 1);
  }
  CramRef::settings() = saved;
}

// A whole-reference request returns once its prefix is in, while the rest
// of the reference is still being read: the loader is held after its first
// piece until the request has returned (a request that waited for the whole
// reference would see it complete after the hold times out).
TEST(CramRefCache, WholeReferenceRequestReturnsAtItsPrefix) {
  if (!testutil::have_tool("samtools")) FAIL() << "samtools missing (Debian package samtools)";
  RefFixture f;
  FAHandle fa(f.path.c_str());
  static std::promise<void>* returned;
  static std::atomic<int> pieces;
  std::promise<void> done;
  returned = &done;
  std::shared_future<void> gate = done.get_future().share();
  static std::shared_future<void>* hold;
  hold = &gate;
  pieces = 0;
  const CramRef::Settings saved = CramRef::settings();
  CramRef::settings().piece = 1000;
  CramRef::settings().after_piece = [](int64_t) {
    if (pieces++ == 0) hold->wait_for(std::chrono::seconds(120));
  };
  {
    CramRef cache(&fa);
    int64_t len = 0;
    const char* p = cache.get_full("c2", 0, 500, &len);
    EXPECT_EQ(len, 1000);  // one piece in
    // The loader publishes a piece before it calls the hook: wait (bounded)
    // for the first call; the hook holds every later piece.
    for (int i = 0; i < 10000 && pieces.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pieces.load(), 1);
    returned->set_value();
    EXPECT_EQ(std::string(p, 500), f.seqs["c2"].substr(0, 500));
    // A later request waits for its own end, and the bases are the reader's.
    p = cache.get_full("c2", 65000, 70000, &len);
    EXPECT_EQ(len, 70000);
    EXPECT_EQ(std::string(p, 5000), f.seqs["c2"].substr(65000));
  }
  CramRef::settings() = saved;
}

// A reference that cannot be read (the FASTA cut short after its index was
// made) fails the waiting request with an exception, never the process from
// the loader's thread: with loader threads and with loaders as pool tasks
// at 1 and 8 workers. A request answered before the failure keeps its bases.
TEST(CramRefCache, UnreadableReferenceFailsTheWaiter) {
  if (!testutil::have_tool("samtools")) FAIL() << "samtools missing (Debian package samtools)";
  RefFixture f;
  const std::string text = testutil::read_file(f.path);
  ASSERT_EQ(truncate(f.path.c_str(), static_cast<off_t>(text.find(">c2") + 20000)), 0);
  const CramRef::Settings saved = CramRef::settings();
  for (int workers : {0, 1, 8}) {
    SCOPED_TRACE(workers);
    thread_coop pool;
    for (int i = 0; i < workers; ++i) pool.start([] {});
    CramRef::set_preload(workers ? &pool : nullptr);
    testing::internal::CaptureStderr();
    std::string error;
    {
      FAHandle fa(f.path.c_str());
      CramRef cache(&fa);
      const char* p = cache.get_full("c1", 0, 40000);
      EXPECT_EQ(std::string(p, 40000), f.seqs["c1"]);
      try {
        cache.get_full("c2", 100, 200);
      } catch (const RuntimeError& e) {
        error = e.what();
      }
      cache.unref(p);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("Failed to fetch reference c2:1-70000"), std::string::npos) << error;
    CramRef::set_preload(nullptr);
    pool.join();
  }
  CramRef::settings() = saved;
}

// With preloading on a pool, requests made from the pool's own tasks finish
// when no worker is free to run a loader task: one worker, and eight workers
// all held in requests at once. A hang fails the test through the watchdog
// instead of blocking the run; the bases are the reader's.
TEST(CramRefCache, PoolPreloadServesRequestsFromEveryBusyWorker) {
  if (!testutil::have_tool("samtools")) FAIL() << "samtools missing (Debian package samtools)";
  RefFixture f;
  const CramRef::Settings saved = CramRef::settings();
  const char* names[] = {"c2", "c1", "c3"};
  for (int workers : {1, 8}) {
    SCOPED_TRACE(workers);
    thread_coop pool;
    for (int i = 0; i < workers; ++i) pool.start([] {});
    CramRef::set_preload(&pool);
    testing::internal::CaptureStderr();
    std::atomic<int> arrived{0}, bad{0};
    {
      FAHandle fa(f.path.c_str());
      CramRef cache(&fa);
      std::vector<std::future<void>> futures;
      for (int t = 0; t < workers; ++t)
        futures.push_back(pool.submit([&, t] {
          // Every worker is inside a task before any request is made.
          arrived++;
          for (int i = 0; i < 20000 && arrived.load() < workers; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const std::string& want = f.seqs[names[t % 3]];
          const int64_t n = static_cast<int64_t>(want.size());
          const char* p = cache.get_full(names[t % 3], n / 2, n);
          if (std::string(p, static_cast<size_t>(n - n / 2)) != want.substr(static_cast<size_t>(n / 2))) ++bad;
          cache.unref(p);
        }));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (auto& fu : futures)
        if (fu.wait_until(deadline) != std::future_status::ready) {
          // (stderr is captured: the watchdog's word goes to stdout)
          printf("CramRef requests on %d busy workers did not finish within 60 s\n", workers);
          fflush(stdout);
          std::_Exit(1);
        }
      for (auto& fu : futures) fu.get();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CramRef preloads all references\n");
    EXPECT_EQ(bad.load(), 0);
    CramRef::set_preload(nullptr);
    pool.join();
  }
  CramRef::settings() = saved;
}

TEST(CramRefCache, WholeReferencesPreloadAndClonesAcrossThreads) {
  if (!testutil::have_tool("samtools")) FAIL() << "samtools missing (Debian package samtools)";
  RefFixture f;
  FAHandle fa(f.path.c_str());
  {
    CramRef cache(&fa);
    int64_t len = 0;
    const char* p = cache.get_full("c2", 100, 60000, &len);
    EXPECT_GE(len, 60000);
    EXPECT_EQ(std::string(p, 59900), f.seqs["c2"].substr(100, 59900));
    // Later range requests go to the whole buffers too.
    const char* q = cache.get("c1", 10, 20, false);
    EXPECT_EQ(std::string(q, 10), f.seqs["c1"].substr(10, 10));
  }
  int saved = CramRef::settings().preload;
  CramRef::settings().preload = 4;
  testing::internal::CaptureStderr();
  {
    CramRef cache(&fa);
    const char* p = cache.get("c3", 0, 900, false);
    EXPECT_EQ(std::string(p, 900), f.seqs["c3"]);
    p = cache.get("c1", 39000, 40000, false);
    EXPECT_EQ(std::string(p, 1000), f.seqs["c1"].substr(39000));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "CramRef preloads all references\n");
  CramRef::settings().preload = saved;
  // Eight threads on clones: every window equals the reader's bases.
  CramRef* shared = CramRef::instance(&fa);
  EXPECT_EQ(shared, CramRef::instance(&fa));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      CramRef* c = shared->clone();
      FAHandle own(fa);
      std::mt19937 rng(t);
      const char* names[] = {"c1", "c2", "c3"};
      for (int i = 0; i < 200; ++i) {
        const char* n = names[rng() % 3];
        int64_t clen = static_cast<int64_t>(f.seqs[n].size());
        int64_t s = rng() % clen, e = std::min<int64_t>(clen, s + 1 + rng() % 20000);
        const char* p = c->get(n, s, e, false);
        std::string want(static_cast<size_t>(e - s), '\0');
        own.getSequence(n, static_cast<Locus>(s), static_cast<Locus>(e), want.data());
        if (!p || std::string(p, want.size()) != want) ++bad;
        c->unref(p);
      }
      delete c;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  CramRef::release(&fa);
}

}  // namespace

namespace {

TEST(CramFacade, RangeVoffsetOptionsAndMetrics) {
  cram_file fd;
  cramf_set_range(&fd, -1, 0, 100);
  EXPECT_EQ(fd.range_refid, -2);
  EXPECT_EQ(fd.range_start, 1);
  EXPECT_EQ(fd.range_end, 100);
  EXPECT_EQ(cramf_set_option(&fd, "no_such_key", 1), -1);
  EXPECT_EQ(cramf_set_option(&fd, "reads_per_slice", 77), 0);
  EXPECT_EQ(fd.seqs_per_slice, 77);
  // The slice that holds the next record: slice 2 of a container at 5000.
  cram_container c;
  cram_slice s;
  c.offset = 5000;
  c.curr_slice = 2;
  c.slice = &s;
  c.max_rec = 10;
  fd.mode = 'r';
  fd.ctr = &c;
  c.curr_rec = 10;  // slice 2 exhausted
  EXPECT_EQ(cramf_tell_voffset(&fd), (5000LL << 16) + 2);
  c.curr_rec = 4;  // in the middle of slice 2
  EXPECT_EQ(cramf_tell_voffset(&fd), (5000LL << 16) + 1);
  fd.ctr = nullptr;
  c.slice = nullptr;
  // Adoption: too small, trials running, then adopted.
  cram_method_trials file_trials[DS_END], ctr_trials[DS_END];
  fd.trials = file_trials;
  c.trials = ctr_trials;
  c.curr_slice = 1;
  c.max_rec = 100;
  c.curr_rec = 49;
  ctr_trials[DS_QS].trials_left = 0;
  ctr_trials[DS_RN].trials_left = 1;  // the read-name series does not decide
  ctr_trials[DS_BA].method = GZIP_RLE;
  EXPECT_EQ(cramf_adopt_metrics(&fd, &c, false), -1);
  EXPECT_EQ(cramf_adopt_metrics(&fd, &c, true), 0);
  EXPECT_EQ(file_trials[DS_BA].method, GZIP_RLE);
  ctr_trials[DS_QS].trials_left = 1;
  c.curr_rec = 60;
  EXPECT_EQ(cramf_adopt_metrics(&fd, &c, true), -1);
  fd.trials = nullptr;
  c.trials = nullptr;
}

TEST(CramFacade, IndexCompareShiftAndPrintAll) {
  std::vector<crai_entry> a[2], b[2];
  for (int i = 0; i < 3; ++i) {
    a[0].push_back({0, 100 * i, 50, 1000 + 100 * i, 30, 60});
    a[1].push_back({1, 10 * i, 5, 2000 + 100 * i, 30, 60});
  }
  for (int r = 0; r < 2; ++r) {
    b[r] = a[r];
    for (auto& e : b[r]) e.offset += 777;
  }
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  EXPECT_EQ(cramf_index_compare(a, b, 2, out), 0);
  b[0][1].ref_span = 51;
  b[1][2].len = 61;
  EXPECT_EQ(cramf_index_compare(a, b, 2, out), -1);
  std::fflush(out);
  EXPECT_EQ(std::string(text, size),
            "< index[0][1] 0\t100\t50\t1100\t30\t60\n> index[0][1] 0\t100\t51\t1877\t30\t60\n");
  setenv("bam_index_cmp_print_all", "1", 1);
  EXPECT_EQ(cramf_index_compare(a, b, 2, out), -1);
  unsetenv("bam_index_cmp_print_all");
  std::fclose(out);
  EXPECT_NE(std::string(text).find("> index[1][2] 1\t20\t5\t2977\t30\t61\n"), std::string::npos);
  std::free(text);
  b[0][1].ref_span = 50;
  b[1].pop_back();
  out = open_memstream(&text, &size);
  EXPECT_EQ(cramf_index_compare(a, b, 2, out), -1);
  std::fclose(out);
  EXPECT_EQ(std::string(text), "< index[1] slice size 3\n> index[1] slice size 2\n");
  std::free(text);
}

TEST_F(CramCorpus, FacadeHeadersReferencesAndClones) {
  auto it = std::find_if(files_->begin(), files_->end(), [](auto& f) { return f.name == "ce1000_v30"; });
  ASSERT_NE(it, files_->end());
  cram_file* fd = cramf_open(it->path.c_str(), "rc");
  ASSERT_NE(fd, nullptr);
  // The BAM header from the model: references in @SQ order.
  bam_header_t* bh = cramf_bam_header(cramf_header(fd));
  ASSERT_NE(bh, nullptr);
  std::string hdr_text = testutil::read_file(it->header_path);
  int nsq = 0;
  for (size_t at = 0; (at = hdr_text.find("@SQ\t", at)) != std::string::npos; ++at) ++nsq;
  EXPECT_EQ(bh->n_targets, nsq);
  EXPECT_STREQ(bh->target_name[0], "CHROMOSOME_I");
  EXPECT_EQ(bh->target_len[0], 1009800u);
  EXPECT_EQ(std::string(bh->text, bh->l_text), testutil::read_file(it->header_path));
  sam_hdr_model* back = cramf_header_from_bam(bh);
  EXPECT_EQ(back->sq.size(), static_cast<size_t>(nsq));
  cramf_header_release(back);
  bam_header_free(bh);
  std::free(bh);
  // Whole-reference bases: 1-100 then 50-80 fetch once, up to 200 again.
  FAHandle fa(it->ref.c_str());
  CramRef ref(&fa);
  cramf_set_reference(fd, &ref);
  EXPECT_EQ(ref_table_get(fd, nullptr, nsq, 1, 10, true), nullptr);  // beyond the table
  EXPECT_EQ(ref_table_get(fd, nullptr, -1, 1, 10, true), nullptr);
  const char* p = ref_table_get(fd, nullptr, 0, 1, 100, true);
  const char* q = ref_table_get(fd, nullptr, 0, 50, 80, true);
  EXPECT_EQ(q, p + 49);
  EXPECT_EQ(ref.stats().gets, 1);
  std::string want(200, '\0');
  fa.getSequence("CHROMOSOME_I", 0, 200, want.data());
  const char* r = ref_table_get(fd, nullptr, 0, 1, 200, true);
  if (fd->ref_buf_len < 200) { EXPECT_EQ(ref.stats().gets, 2); }
  EXPECT_EQ(std::string(r, 200), want);
  // Range bases go through the range cache and are given back.
  const char* rr = ref_table_get(fd, nullptr, 0, 101, 150, false);
  EXPECT_EQ(std::string(rr, 50), want.substr(100, 50));
  ref_table_release(fd, nullptr, rr);
  // A clone reads the same file, sharing settings; its counters go to the
  // parent on close instead of a statistics line.
  fd->ignore_crc32 = 1;
  int64_t containers = fd->stat.containers;
  cram_file* cl = cramf_clone(fd, it->path.c_str());
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(cl->ignore_crc32, 1);
  EXPECT_EQ(cl->refs->source, &ref);
  cram_container* c = cram_read_container(cl);
  ASSERT_NE(c, nullptr);
  cram_free_container(c);
  int saved = CramRef::settings().dumpstat;
  CramRef::settings().dumpstat = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cramf_close(cl), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fd->stat.containers, containers + 2);  // the clone's header container and one more
  cramf_set_reference(fd, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cramf_close(fd), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cram stat: total " + std::to_string(containers + 2) +
                "/0/0 containers/slices/rewind_slices 0/0/0 reads/skipped/dropped " + it->path + "\n");
  // At 0 nothing is printed.
  CramRef::settings().dumpstat = 0;
  fd = cramf_open(it->path.c_str(), "r");
  testing::internal::CaptureStderr();
  EXPECT_EQ(cramf_close(fd), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  CramRef::settings().dumpstat = saved;
  // Versions in the file definition: 2.0 and 3.2 are refused for reading.
  std::string bytes = testutil::read_file(it->path);
  TempDir dir;
  for (auto [minor, major, message] : {std::tuple<int, int, const char*>{2, 3, "Input cram version 3.2 is not supported.\n"},
                                       {0, 4, "Input cram version 4.0 is not supported.\n"},
                                       {0, 2, "Input cram version 2.0 is too old to be supported.\n"}}) {
    std::string patched = bytes;
    patched[4] = static_cast<char>(major);
    patched[5] = static_cast<char>(minor);
    testutil::write_file(dir.file("v.cram"), patched);
    testing::internal::CaptureStderr();
    cram_file* v = cramf_open(dir.file("v.cram").c_str(), "r");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
    EXPECT_EQ(v, nullptr);
  }
}

}  // namespace

namespace {

TEST(CramBuildRecord, BinsBasesAndQualities) {
  bam1_t* b = bam1_init();
  const uint32_t cigar[] = {bam_cigar_gen(5, BAM_CMATCH)};
  // Lower-case letters and an unknown letter; odd length puts the last base
  // in the high half of its byte; no qualities give 0xFF.
  ASSERT_EQ(cram_build_record(b, "r1", 2, 0, 0, 101, 105, 60, 1, cigar, -1, 0, 0, 5, "acgXn", nullptr, 32), 0);
  EXPECT_STREQ(bam1_qname(b), "r1");
  EXPECT_EQ(b->core.pos, 100);
  EXPECT_EQ(b->core.mpos, -1);
  const uint8_t* seq = bam1_seq(b);
  EXPECT_EQ(seq[0], 0x12);
  EXPECT_EQ(seq[1], 0x4f);
  EXPECT_EQ(seq[2], 0xf0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bam1_qual(b)[i], 0xff);
  EXPECT_EQ(b->cached_end, 105);
  EXPECT_EQ(b->core.bin, bam1_compute_bin(0, 100, 105));
  EXPECT_GE(b->m_data, b->data_len + 32);
  EXPECT_EQ(bam1_validate(b), 0);
  // A placed unmapped record: the bin of [pos, pos + 1), not 4680.
  ASSERT_EQ(cram_build_record(b, "u", 1, BAM_FUNMAP, 2, 5000, 5000, 0, 0, nullptr, 2, 5000, 0, 2, "AC", "II", 0), 0);
  EXPECT_EQ(b->core.bin, bam1_compute_bin(2, 4999, 5000));
  EXPECT_NE(b->core.bin, BAM_UNMAPPED_BIN);
  EXPECT_EQ(b->cached_end, 5000);
  EXPECT_EQ(bam1_qual(b)[0], 'I');
  ASSERT_EQ(cram_build_record(b, "n", 1, BAM_FUNMAP, -1, 0, 0, 0, 0, nullptr, -1, 0, 0, 0, "", nullptr, 0), 0);
  EXPECT_EQ(b->core.bin, BAM_UNMAPPED_BIN);
  bam1_free(b);
}

// The reference scan for N, n and byte 0 finds what a byte loop finds, at
// every length and start, among bytes one bit away from the stops.
TEST(CramDecode, ReferenceNScanEqualsByteLoop) {
  const unsigned char alphabet[] = {'A', 'C', 'G', 'T', 'N', 'n', 0, 0xCE, 0xEE, 0x0E, 0x4F, 0x6F,
                                    0x4C, 0x01, 0x80, 0xFF, '=', 'a'};
  std::mt19937 rng(92);
  std::vector<char> buf(96);
  for (int round = 0; round < 4000; ++round) {
    // Mostly bases, with a few of the other bytes.
    for (char& c : buf)
      c = static_cast<char>(rng() % 8 ? "ACGT"[rng() % 4] : alphabet[rng() % sizeof alphabet]);
    const size_t from = rng() % 17, len = rng() % 80;
    const char* at = buf.data() + from;
    const char* end = at + len;
    const char* want = at;
    while (want < end && *want != 'N' && *want != 'n' && *want != 0) ++want;
    ASSERT_EQ(cram_find_ref_n(at, end) - at, want - at) << round;
  }
  const char none[] = "ACGTACGTACGTACGTACGTA";
  EXPECT_EQ(cram_find_ref_n(none, none + 21), none + 21);
  EXPECT_EQ(cram_find_ref_n(none, none), none);
  const char last[] = "ACGTACGTACGTACGn";
  EXPECT_EQ(cram_find_ref_n(last, last + 16), last + 15);
}

TEST(CramFootprints, AlignedBuffers) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{100000}}) {
    cram_aligned_buf b = cram_aligned_buffer(size);
    ASSERT_NE(b.start, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.start) % 32, 0u) << size;
    EXPECT_EQ(b.cursor, b.start);
    EXPECT_EQ(static_cast<size_t>(b.end - b.start), size);
    std::memset(b.start, 0xA5, size);  // the whole range is ours (the sanitizer checks)
    cram_aligned_buffer_free(&b);
    EXPECT_EQ(b.start, nullptr);
    EXPECT_EQ(b.cursor, nullptr);
    EXPECT_EQ(b.end, nullptr);
  }
  cram_aligned_buf none = cram_aligned_buffer(SIZE_MAX);
  EXPECT_EQ(none.start, nullptr);
  cram_aligned_buffer_free(&none);
  cram_aligned_buffer_free(nullptr);
}

void slice_and_container_footprints() {
  cram_slice* s = cram_new_slice(MAPPED_SLICE, 100);
  // 240 without a header block, the six working blocks (empty: 96 each),
  // the content-id array, the block table, 104 per record slot, the pool.
  EXPECT_EQ(cram_slice_footprint(s), 240 + 4 * 18 + 6 * 96 + 8192 + 104 * 100 + 8192);
  cram_container* c = cram_new_container(100, 1);
  int64_t base = 256 + 1048 + (c->comp_hdr->TD_blk ? 96 : 0) + 376 + 4112 * CRAM_STATS_COUNT + 376 + 560 * DS_END;
  EXPECT_EQ(cram_container_footprint(c), base);
  c->slice = s;
  EXPECT_EQ(cram_container_footprint(c), base + cram_slice_footprint(s));
  // Presizing from the totals: x = records / total x (1 + slack).
  cram_file fd;
  fd.tot_records = 1000;
  fd.tot_cigar = 2000;
  fd.tot_features = 400;
  fd.tot_bytes[2] = 100000;  // qualities
  s->hdr->num_records = 100;
  cram_presize_slice(&fd, s);
  EXPECT_GE(s->cigar.capacity(), 250u);
  EXPECT_GE(s->features.capacity(), 50u);
  EXPECT_EQ(s->qual_blk->alloc, 12500u);
  cram_free_container(c);  // frees the slice too
}

TEST(CramFootprints, SliceAndContainerFormulasAndPresizing) {
  // A thread keeps the buffers of the slices it freed for its next slice, so
  // on a thread that decoded files before, a new slice starts with their
  // capacity. The formulas are checked on a thread that has none.
  std::thread fresh(slice_and_container_footprints);
  fresh.join();
  // The same slice made where buffers were kept counts them.
  cram_slice* warm = cram_new_slice(MAPPED_SLICE, 100);
  cram_block* q = warm->qual_blk;
  q->data = static_cast<unsigned char*>(std::realloc(q->data, 50000));
  q->alloc = 50000;
  cram_free_slice(warm);
  warm = cram_new_slice(MAPPED_SLICE, 100);
  EXPECT_GE(cram_slice_footprint(warm), 240 + 4 * 18 + 6 * 96 + 8192 + 104 * 100 + 8192 + 50000);
  cram_free_slice(warm);
}

}  // namespace

namespace {

// A container of one slice with two external blocks, as an encoder leaves it.
cram_container* small_container(cram_file* fd, bool multi) {
  cram_container* c = cram_new_container(10, 1);
  c->multi_seq = multi;
  c->ref_seq_id = multi ? -2 : 1;
  c->ref_seq_start = 100;
  c->ref_seq_span = 50;
  c->num_records = 3;
  c->record_counter = 7;
  c->num_bases = 300;
  c->comp_hdr_block = cram_new_block(COMPRESSION_HEADER, 0);
  std::string ch = params({1, 0}) + params({1, 0}) + params({1, 0});  // three empty maps
  cram_block_append(c->comp_hdr_block, ch.data(), ch.size());
  c->comp_hdr_block->uncomp_size = static_cast<int32_t>(ch.size());
  cram_block_finalise(fd, c->comp_hdr_block);
  cram_slice* s = cram_new_slice(MAPPED_SLICE, 10);
  s->hdr->ref_seq_id = c->ref_seq_id;
  s->hdr->num_records = 3;
  s->hdr->num_blocks = 2;
  s->hdr->block_content_ids = {11, 12};
  for (int id : {11, 12}) {
    cram_block* b = cram_new_block(EXTERNAL, id);
    std::string data(200 + id, static_cast<char>('a' + id % 26));
    cram_block_append(b, data.data(), data.size());
    b->uncomp_size = static_cast<int32_t>(data.size());
    cram_compress_block(fd, s, b, nullptr, -1, 5);
    s->block.push_back(b);
  }
  s->hdr_block = cram_encode_slice_header(fd, s->hdr);
  c->slices.push_back(s);
  c->curr_slice = 1;
  int64_t len = cram_block_size_on_disk(fd, c->comp_hdr_block);
  c->landmark = {static_cast<int32_t>(len)};
  c->num_landmarks = 1;
  len += cram_block_size_on_disk(fd, s->hdr_block);
  for (cram_block* b : s->block) len += cram_block_size_on_disk(fd, b);
  c->length = static_cast<int32_t>(len);
  c->num_blocks = 4;
  return c;
}

TEST(CramContainers, MultiReferenceHeaderAndTwoPhaseWriting) {
  TempDir dir;
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi);
    cram_file w;
    w.version = 0x300;
    w.mode = 'w';
    // Whole container in one go.
    w.fp = iohc_open(dir.file("whole").c_str(), "w");
    cram_container* c = small_container(&w, multi);
    ASSERT_EQ(cram_flush_container(&w, c), 0);
    cram_free_container(c);
    iohc_close(w.fp);
    // Body first on a side stream, then header and copied body.
    w.fp = iohc_open(dir.file("body").c_str(), "w");
    c = small_container(&w, multi);
    ASSERT_EQ(cram_write_container_body(&w, c), 0);
    iohc_close(w.fp);
    EXPECT_EQ(c->comp_hdr_block, nullptr);
    EXPECT_TRUE(c->slices[0]->block.empty());
    IOHandle* body = iohc_open(dir.file("body").c_str(), "r");
    w.fp = iohc_open(dir.file("copied").c_str(), "w");
    ASSERT_EQ(cram_write_container_copied(&w, c, nullptr, body), 0);
    iohc_close(body);
    iohc_close(w.fp);
    cram_free_container(c);
    std::string whole = testutil::read_file(dir.file("whole"));
    EXPECT_EQ(testutil::read_file(dir.file("copied")), whole);
    // Read back: -2, 0, 0 with the several-references flag.
    MemFile f(whole);
    cram_container* r = cram_read_container(&f.fd);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ref_seq_id, multi ? -2 : 1);
    EXPECT_EQ(r->ref_seq_start, multi ? 0 : 100);
    EXPECT_EQ(r->multi_seq, multi ? 1 : 0);
    EXPECT_EQ(f.fd.multi_seq, multi ? 1 : 0);
    EXPECT_EQ(r->record_counter, 7);
    cram_block* ch = cram_read_block(&f.fd);
    ASSERT_NE(ch, nullptr);
    cram_free_block(ch);
    cram_slice* s = cram_read_slice(&f.fd);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->block.size(), 2u);
    EXPECT_EQ(s->block_by_id[12], s->block[1]);
    cram_free_slice(s);
    cram_free_container(r);
    EXPECT_EQ(f.fd.err, 0);
  }
  // A slice block of another content type is refused with its name.
  cram_file w;
  cram_block* b = cram_new_block(EXTERNAL, 3);
  b->uncomp_size = 0;
  cram_block_finalise(&w, b);
  w.mode = 'w';
  w.fp = iohc_open(dir.file("ext").c_str(), "w");
  cram_write_block(&w, b);
  iohc_close(w.fp);
  cram_free_block(b);
  MemFile f(testutil::read_file(dir.file("ext")));
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_read_slice(&f.fd), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected block of type EXTERNAL\n");
  EXPECT_TRUE(f.fd.err & CRAM_ERR_IO);
}

TEST(CramFile, SeekOnAStreamThatCannotSeekSkipsByReading) {
  TempDir dir;
  std::string text(200000, 'x');
  for (size_t i = 0; i < text.size(); i += 1000) text[i] = 'y';
  IOHandle* w = iohc_open_gzip(dir.file("s.gz").c_str(), "w1");
  ASSERT_NE(w, nullptr);
  w->write(text.data(), text.size());
  iohc_close(w);
  cram_file fd;
  fd.fp = iohc_open_gzip(dir.file("s.gz").c_str(), "r");
  ASSERT_NE(fd.fp, nullptr);
  EXPECT_EQ(cram_seek(&fd, 150000, SEEK_CUR), 0);
  EXPECT_EQ(iohc_getc(fd.fp), 'y');
  EXPECT_EQ(cram_seek(&fd, 100000, SEEK_CUR), -1);  // past the end
  EXPECT_EQ(fd.err, CRAM_ERR_IO);
  EXPECT_EQ(cram_seek(&fd, 0, SEEK_SET), -1);
  iohc_close(fd.fp);
}

}  // namespace

static std::string sam_line(const bam1_t* b, const sam_hdr_model* h) {
  return testutil::cram_sam_line(b, [&](int id) -> std::string { return h->sq[static_cast<size_t>(id)].name; });
}

struct Decoded {
  std::string sam, err, thrown;
  long records = 0;
  int err_bits = 0;
};

// Every record of a file through cram_get_bam_record, with the given reference
// (none when ref_path is empty), CRC checks optionally off.
Decoded decode_file(const std::string& path, const std::string& ref_path, bool ignore_crc = false) {
  Decoded d;
  std::unique_ptr<FAHandle> fa(ref_path.empty() ? nullptr : new FAHandle(ref_path.c_str()));
  std::unique_ptr<CramRef> ref(fa ? new CramRef(fa.get()) : nullptr);
  cram_file* fd = cram_open(path.c_str(), "rb");
  if (!fd) {
    d.err_bits = -1;
    return d;
  }
  fd->ignore_crc32 = ignore_crc;
  if (ref) cramf_set_reference(fd, ref.get());
  bam1_t b{};
  testing::internal::CaptureStderr();
  try {
    while (cram_get_bam_record(fd, &b) >= 0) {
      d.sam += sam_line(&b, fd->header) + "\n";
      ++d.records;
    }
  } catch (const std::exception& e) {
    d.thrown = e.what();
  }
  d.err = testing::internal::GetCapturedStderr();
  d.err_bits = fd->err;
  std::free(b.data);
  cram_close(fd);
  return d;
}

// Every readable corpus file decodes, record for record, to what samtools
// prints for it (reference from the file's FASTA, MD/NM generated).
TEST_F(CramCorpus, RecordsDecodeAsSamtoolsPrintsThem) {
  for (auto& f : *files_) {
    if (f.kind != "ok" || f.count <= 0) continue;
    SCOPED_TRACE(f.name);
    Decoded d = decode_file(f.path, f.ref);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.err_bits, 0);
    const std::string& ours = d.sam;
    long n = d.records;
    std::string theirs = testutil::run_output(testutil::cram_samtools_env() + "samtools view --no-PG -T '" + f.ref + "' '" + f.path + "'");
    EXPECT_EQ(n, f.count);
    if (ours != theirs) {
      std::istringstream a(ours), t(theirs);
      std::string la, lt;
      int line = 0;
      while (std::getline(a, la) && std::getline(t, lt) && la == lt) ++line;
      ADD_FAILURE() << "first difference at record " << line << "\nours:   " << la << "\nsamtools: " << lt;
    }
  }
}

// A wrong reference is caught by the slice MD5; a missing one stops the
// slice; flipped bytes in unchecked blocks end in an error or in records,
// never in a read outside the buffers (the sanitizer build watches that).
TEST_F(CramCorpus, DecodingFaultsStopTheSlice) {
  auto find = [&](const char* name) {
    auto it = std::find_if(files_->begin(), files_->end(), [&](auto& f) { return f.name == name; });
    EXPECT_NE(it, files_->end());
    return *it;
  };
  TempDir dir;
  testutil::CramCorpusFile ce = find("ce5b_embed"), ce1000 = find("ce1000_v30");
  // The embedded-reference file needs no FASTA.
  Decoded d = decode_file(ce.path, "");
  EXPECT_EQ(d.thrown, "");
  EXPECT_EQ(d.err_bits, 0);
  EXPECT_EQ(d.records, ce.count);
  // The same names, other bases at the start of every sequence.
  std::string fa = testutil::read_file(ce1000.ref), bad;
  std::istringstream in(fa);
  std::string line;
  bool first = false;
  while (std::getline(in, line)) {
    if (first) std::replace(line.begin(), line.end(), 'A', 'C');
    first = !line.empty() && line[0] == '>';
    bad += line + "\n";
  }
  std::string bad_path = dir.file("bad.fa");
  testutil::write_file(bad_path, bad);
  testutil::run("samtools faidx " + bad_path);
  d = decode_file(ce1000.path, bad_path);
  EXPECT_NE(d.err.find("ERROR: md5sum reference mismatch for ref 0 pos "), std::string::npos) << d.err;
  EXPECT_NE(d.err.find("Failure to decode slice\n"), std::string::npos);
  EXPECT_NE(d.err_bits, 0);
  EXPECT_LT(d.records, ce1000.count);
  // No reference for a file whose slices need bases.
  d = decode_file(ce1000.path, "");
  EXPECT_EQ(d.thrown, "Error: cram needs reference");
  EXPECT_EQ(d.records, 0);
  // Flipped bytes, CRCs off, in the data containers of two files.
  std::mt19937 rng(11);
  for (const char* name : {"ce1000_v31_l5", "unsorted_multiref"}) {
    testutil::CramCorpusFile f = find(name);
    std::string bytes = testutil::read_file(f.path);
    long hdr_end = static_cast<long>(bytes.size()) / 20;  // past the header container
    int failed = 0;
    for (int k = 0; k < 40; ++k) {
      std::string flipped = bytes;
      size_t at = static_cast<size_t>(hdr_end + static_cast<long>(rng() % (bytes.size() - 38 - hdr_end)));
      flipped[at] = static_cast<char>(flipped[at] ^ (1 + rng() % 255));
      std::string p = dir.file("flip.cram");
      testutil::write_file(p, flipped);
      d = decode_file(p, f.ref, true);
      if (d.err_bits) ++failed;
    }
    SCOPED_TRACE(name);
    EXPECT_GT(failed, 0);
  }
}

namespace {

// Every slice of a file opened for reading (its header read by the open),
// read in turn and given to f with its container, whose compression header
// is decoded; stops at the end or at a container that does not read.
template <class F>
void for_each_slice(cram_file* fd, F f) {
  if (!fd->header) return;
  while (cram_container* c = cram_read_container(fd)) {
    std::unique_ptr<cram_container, void (*)(cram_container*)> own(c, cram_free_container);
    if (c->is_eof) break;
    std::unique_ptr<cram_block, void (*)(cram_block*)> ch(cram_read_block(fd), cram_free_block);
    if (!ch || !(c->comp_hdr = cram_decode_comp_header(fd, ch.get()))) break;
    for (int i = 0; i < c->num_landmarks; ++i) {
      std::unique_ptr<cram_slice, void (*)(cram_slice*)> s(cram_read_slice(fd), [](cram_slice* p) { cram_free_slice(p); });
      if (!s) break;
      f(c, s.get());
    }
  }
}

}  // namespace

// A slice reads only reference bases of the stretch loaded for it: no
// stretch is handed out past the reference's end (a header that claims a
// longer reference than the FASTA holds), and slices whose header claims a
// shorter span than their records reach are refused as corrupt, with the
// record named (MD5 checks off, as a crafted file would have them).
TEST_F(CramCorpus, SliceReadsOnlyItsLoadedStretch) {
  auto it = std::find_if(files_->begin(), files_->end(), [](auto& f) { return f.name == "ce1000_v30"; });
  ASSERT_NE(it, files_->end());
  FAHandle fa(it->ref.c_str());
  CramRef ref(&fa);
  cram_file* fd = cram_open(it->path.c_str(), "rb");
  ASSERT_NE(fd, nullptr);
  cramf_set_reference(fd, &ref);
  const char* tail = ref_table_get(fd, nullptr, 0, 1009791, 1009800, false);
  EXPECT_NE(tail, nullptr);
  ref_table_release(fd, nullptr, tail);
  EXPECT_EQ(ref_table_get(fd, nullptr, 0, 1009791, 1009801, false), nullptr);
  fd->ignore_md5 = 1;
  int shrunk = 0, failed = 0;
  testing::internal::CaptureStderr();
  for_each_slice(fd, [&](cram_container* c, cram_slice* s) {
    if (s->hdr->ref_seq_id < 0 || s->hdr->ref_seq_span < 100) return;
    s->hdr->ref_seq_span /= 2;
    ++shrunk;
    if (cram_decode_slice(fd, c, s, fd->header) != 0) ++failed;
    fd->err = 0;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  cram_close(fd);
  EXPECT_GT(shrunk, 0);
  EXPECT_EQ(failed, shrunk);
  EXPECT_NE(err.find(" at CHROMOSOME_I:"), std::string::npos) << err;
  EXPECT_NE(err.find("outside those of its slice\n"), std::string::npos) << err;
}

// A multi-reference slice that also names an embedded-reference block is
// refused (the two cannot coexist) unless cram_skip_embed_ref_check is set;
// then it decodes from the reference as before. The slices of the
// unsorted corpus file get the embedded-reference id in memory.
TEST_F(CramCorpus, MultiReferenceSliceWithEmbeddedReferenceIsRefused) {
  auto it = std::find_if(files_->begin(), files_->end(), [](auto& f) { return f.name == "unsorted_multiref"; });
  ASSERT_NE(it, files_->end());
  FAHandle fa(it->ref.c_str());
  CramRef ref(&fa);
  struct Outcome {
    int multi = 0, decoded = 0, failed = 0;
    std::string err;
  };
  auto walk = [&](bool skip) {
    if (skip) setenv("cram_skip_embed_ref_check", "1", 1);
    Outcome o;
    cram_file* fd = cram_open(it->path.c_str(), "rb");
    EXPECT_NE(fd, nullptr);
    if (!fd) return o;
    cramf_set_reference(fd, &ref);
    testing::internal::CaptureStderr();
    for_each_slice(fd, [&](cram_container* c, cram_slice* s) {
      if (s->hdr->ref_seq_id == -2) {
        ++o.multi;
        s->hdr->ref_base_id = s->block.back()->content_id;
      }
      if (cram_decode_slice(fd, c, s, fd->header) == 0) ++o.decoded;
      else ++o.failed;
      fd->err = 0;
    });
    o.err = testing::internal::GetCapturedStderr();
    cram_close(fd);
    unsetenv("cram_skip_embed_ref_check");
    return o;
  };
  Outcome refused = walk(false), allowed = walk(true);
  ASSERT_GT(refused.multi, 2);
  EXPECT_EQ(refused.failed, refused.multi);
  EXPECT_NE(refused.err.find("embed_ref and multi ref slice cannot coexist!\n"), std::string::npos) << refused.err;
  EXPECT_EQ(allowed.multi, refused.multi);
  EXPECT_EQ(allowed.failed, 0) << allowed.err;
  EXPECT_EQ(allowed.err.find("cannot coexist"), std::string::npos);
}

// The layer's string map against std::map: read-name-like keys sharing long
// prefixes, every length from 0 to 40 (across the 8-byte steps of the hash),
// keys with NUL bytes, repeats, misses and the growth of the table.
TEST(CramStrMap, AgreesWithAnOrderedMap) {
  cram_str_map<int32_t> m;
  std::map<std::string, int32_t> ref;
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("chr2_2999452_" + std::to_string(i * 7919 % 100003) + "_0:0:0_1:0:0");
  for (size_t n = 0; n <= 40; ++n) keys.push_back(std::string(n, 'a'));
  keys.push_back(std::string("a\0b", 3));
  keys.push_back(std::string("a\0c", 3));
  keys.push_back(std::string(9, '\0'));
  for (size_t i = 0; i < keys.size(); ++i) {
    int32_t* v = nullptr;
    const int r = m.insert(keys[i].data(), keys[i].size(), &v);
    ASSERT_NE(v, nullptr);
    if (ref.count(keys[i])) {
      EXPECT_EQ(r, 1) << i;
      EXPECT_EQ(*v, ref[keys[i]]);
    } else {
      EXPECT_EQ(r, 0) << i;
      *v = static_cast<int32_t>(i);
      ref[keys[i]] = *v;
    }
  }
  // Repeats give the stored value.
  for (size_t i = 0; i < keys.size(); i += 97) {
    int32_t* v = nullptr;
    EXPECT_EQ(m.insert(keys[i].data(), keys[i].size(), &v), 1);
    EXPECT_EQ(*v, ref[keys[i]]);
  }
  EXPECT_EQ(m.count, ref.size());
  for (auto& [k, v] : ref) {
    int32_t* got = m.find(k.data(), k.size());
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, v);
  }
  for (const std::string& miss : {std::string("chr2_2999452_"), std::string(41, 'a'), std::string("a\0d", 3),
                                  std::string(8, '\0')})
    EXPECT_EQ(m.find(miss.data(), miss.size()), nullptr) << miss.size();
  std::map<std::string, int32_t> seen;
  m.each([&](const std::string& k, int32_t v) { seen[k] = v; });
  EXPECT_EQ(seen, ref);
}
