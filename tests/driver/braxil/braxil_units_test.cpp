// braxil's pieces on their own: SAM record parsing, the block pool and
// pipes, the readers' block cuts, SAM text of records, merge grouping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "driver/braxil/bamreader.h"
#include "driver/braxil/bamwriter.h"
#include "driver/braxil/extract.h"
#include "driver/braxil/fastqwriter.h"
#include "driver/braxil/inflate.h"
#include "driver/braxil/pipeline.h"
#include "driver/braxil/samreader.h"
#include "driver/braxil/samtext.h"
#include "driver/braxil/sorter.h"
#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"
#include "readdata/gzhandle.h"
#include "support/test_util.h"

using namespace braxil;

namespace {

const std::string kHeader = "@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:500\n";

// A SAM reader over header text only, for its record parser.
struct Parser {
  std::string text = kHeader;
  SamReader reader{"mem", 1, new MemoryIOHandle(text.data(), text.size())};
  int parse(const std::string& line, std::vector<char>& out, size_t room = 1 << 16) {
    out.assign(room, 0);
    return reader.parse_record(line.c_str(), line.size() + 1, out.data(), room);
  }
};

TEST(SamRecordParse, ErrorCodes) {
  Parser p;
  const std::string ok = "r\t0\tc1\t5\t30\t4M\t=\t9\t10\tACGT\tIIII";
  struct Case {
    std::string line;
    int code;
  };
  const std::vector<Case> cases = {
      {"r", -1},
      {std::string(255, 'n') + "\t0\tc1\t5\t30\t4M\t=\t9\t10\tACGT\tIIII", -1},
      {"r\t0x", -2},
      {"r\t0\tc1", -3},
      {"r\t0\tc9\t5\t30\t4M\t=\t9\t10\tACGT\tIIII", -4},
      {"r\t0\tc1\t5x", -5},
      {"r\t0\tc1\t5\t30x", -6},
      {"r\t0\tc1\t5\t30\t4M", -7},
      {"r\t0\tc1\t5\t30\t4Q\t=\t9\t10\tACGT\tIIII", -9},
      // Operations without a length, or longer than BAM stores.
      {"r\t0\tc1\t6\t0\tB5I6P5M\t=\t9\t10\tACGTA\tIIIII", -9},
      {"r\t0\tc1\t5\t30\t2M2\t=\t9\t10\tACGT\tIIII", -9},
      {"r\t0\tc1\t5\t30\t2MI2M\t=\t9\t10\tACGT\tIIII", -9},
      {"r\t0\tc1\t5\t30\t268435456M\t=\t9\t10\tACGT\tIIII", -9},
      {"r\t0\tc1\t5\t30\t99999999999999999999M\t=\t9\t10\tACGT\tIIII", -9},
      {"r\t0\tc1\t5\t30\t4M\t=", -10},
      {"r\t0\tc1\t5\t30\t4M\tc9\t9\t10\tACGT\tIIII", -11},
      {"r\t0\tc1\t5\t30\t4M\t=\t9x", -12},
      {"r\t0\tc1\t5\t30\t4M\t=\t9\t10x", -13},
      {"r\t0\tc1\t5\t30\t4M\t=\t9\t10\tACGT", -14},
      // Numbers that the record's fields cannot hold.
      {"r\t65536\tc1\t5\t30\t4M\t=\t9\t10\tACGT\tIIII", -2},
      {"r\t-1\tc1\t5\t30\t4M\t=\t9\t10\tACGT\tIIII", -2},
      {"r\t0\tc1\t2147483648\t30\t4M\t=\t9\t10\tACGT\tIIII", -5},
      {"r\t0\tc1\t-9223372036854775808\t30\t4M\t=\t9\t10\tACGT\tIIII", -5},
      {"r\t0\tc1\t5\t256\t4M\t=\t9\t10\tACGT\tIIII", -6},
      {"r\t0\tc1\t5\t30\t4M\t=\t-9223372036854775808\t10\tACGT\tIIII", -12},
      {"r\t0\tc1\t5\t30\t4M\t=\t2147483648\t10\tACGT\tIIII", -12},
      {"r\t0\tc1\t5\t30\t4M\t=\t9\t-2147483648\tACGT\tIIII", -13},
      {"r\t0\tc1\t5\t30\t4M\t=\t9\t2147483648\tACGT\tIIII", -13},
      {"r\t0\tc1\t5\t30\t4M\t=\t9\t10\tACGT\tII", -15},
      {ok + "\tXY:i", -16},
      {ok + "\tXY:i:", -16},
      {ok + "\tXY:A:ab", -16},
      {ok + "\tXY:Y:1", -17},
      {ok + "\tXY:i:5q", -18},
      {ok + "\tXY:B:q,1", -18},
      {ok + "\tXY:B:c1", -18},
  };
  std::vector<char> out;
  for (const Case& c : cases) EXPECT_EQ(p.parse(c.line, out), c.code) << c.line;
  EXPECT_GT(p.parse(std::string(254, 'n') + "\t0\tc1\t5\t30\t4M\t=\t9\t10\tACGT\tIIII", out), 0);
  // The largest values that fit.
  EXPECT_GT(p.parse("r\t65535\tc1\t2147483647\t255\t4M\t=\t2147483647\t-2147483647\tACGT\tIIII", out), 0);
  EXPECT_GT(p.parse("r\t0\tc1\t5\t30\t0M4M268435455N\t=\t9\t10\tACGT\tIIII", out), 0);
}

TEST(SamRecordParse, FieldsAndTypes) {
  Parser p;
  std::vector<char> out;
  // All-star line.
  int n = p.parse("u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", out);
  ASSERT_GT(n, 0);
  Core c = load_core(out.data() + 4);
  EXPECT_EQ(c.refID, -1);
  EXPECT_EQ(c.pos, -1);
  EXPECT_EQ(c.next_refID, -1);
  EXPECT_EQ(c.next_pos, -1);
  EXPECT_EQ(c.n_cigar_op, 0);
  EXPECT_EQ(c.l_seq, 0);
  EXPECT_EQ(n, 4 + 32 + 2);
  EXPECT_EQ(rd_i32(out.data()), n - 4);
  // QUAL "*" with four bases: four 0xFF bytes.
  n = p.parse("q\t0\tc2\t1\t0\t4M\t=\t1\t0\tACGT\t*", out);
  ASSERT_GT(n, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint8_t>(out[n - 1 - i]), 0xFF);
  EXPECT_EQ(load_core(out.data() + 4).next_refID, 1);
  // Integer fields in the smallest type; arrays keep the subtype.
  n = p.parse("t\t0\tc1\t1\t0\t4M\t*\t0\t0\tACGT\tIIII\tXa:i:300\tXb:i:-5\tXc:i:70000\tXd:i:-40000\tXe:i:255"
              "\tXf:i:256\tXg:B:s,1,-2,3\tXh:B:s",
              out);
  ASSERT_GT(n, 0);
  struct Want {
    const char* tag;
    char type;
  };
  for (Want w : {Want{"Xa", 'S'}, Want{"Xb", 'c'}, Want{"Xc", 'I'}, Want{"Xd", 'i'}, Want{"Xe", 'C'}, Want{"Xf", 'S'}}) {
    AuxHit h = find_aux(out.data() + 4, w.tag);
    ASSERT_GT(h.size, 0) << w.tag;
    EXPECT_EQ(h.value[0], w.type) << w.tag;
  }
  AuxHit g = find_aux(out.data() + 4, "Xg");
  ASSERT_GT(g.size, 0);
  EXPECT_EQ(g.value[1], 's');
  EXPECT_EQ(rd_i32(g.value + 2), 3);
  EXPECT_EQ(static_cast<int16_t>(rd_u16(g.value + 8)), -2);
  AuxHit h = find_aux(out.data() + 4, "Xh");
  ASSERT_GT(h.size, 0);
  EXPECT_EQ(rd_i32(h.value + 2), 0);
  // A typed name matches only a field of that type.
  EXPECT_EQ(find_aux(out.data() + 4, "XaS").size, 3);  // type byte and value
  EXPECT_EQ(find_aux(out.data() + 4, "XaC").size, 0);
}

TEST(SamRecordParse, NoRoomThenFullRecord) {
  Parser p;
  const std::string line = "r\t0\tc1\t5\t30\t4M\t=\t9\t10\tACGT\tIIII\tXZ:Z:hello\tXB:B:i,1,2,3";
  std::vector<char> out;
  int full = p.parse(line, out);
  ASSERT_GT(full, 0);
  std::vector<char> want(out.begin(), out.begin() + full);
  for (size_t room = 0; room < static_cast<size_t>(full); ++room) EXPECT_EQ(p.parse(line, out, room), 0) << room;
  EXPECT_EQ(p.parse(line, out, static_cast<size_t>(full)), full);
  EXPECT_TRUE(std::vector<char>(out.begin(), out.begin() + full) == want);
}

// More than 65,535 CIGAR operations: the placeholder <l_seq>S<span>N, the
// other fields as given, and the operations in a CG:B:I tag at the end;
// with too little room 0, then the same bytes; a span that one operation
// cannot hold gives -8.
TEST(SamRecordParse, LongCigarAsPlaceholderAndCgTag) {
  Parser p;
  std::string cigar = "2S";
  std::vector<uint32_t> ops = {2u << 4 | 4};
  for (int i = 0; i < 32767; ++i) {
    cigar += "1M1D";
    ops.push_back(1u << 4 | 0);
    ops.push_back(1u << 4 | 2);
  }
  cigar += "1M";
  ops.push_back(1u << 4 | 0);
  const int len = 2 + 32767 + 1;
  const std::string line = "lc	0	c1	5	60	" + cigar + "	*	0	0	" + std::string(len, 'A') + "	" +
                           std::string(len, 'I') + "	XZ:Z:hi";
  std::vector<char> out;
  const int full = p.parse(line, out, 1 << 20);
  ASSERT_GT(full, 0);
  const char* body = out.data() + 4;
  const Core c = load_core(body);
  ASSERT_EQ(c.n_cigar_op, 2);
  uint32_t w[2];
  std::memcpy(w, body + 32 + 3, 8);
  EXPECT_EQ(w[0], static_cast<uint32_t>(len) << 4 | 4);
  EXPECT_EQ(w[1], 65535u << 4 | 3);  // 32768 M and 32767 D
  EXPECT_EQ(c.l_seq, len);
  AuxHit xz = find_aux(body, "XZ");
  ASSERT_TRUE(xz.value);
  EXPECT_STREQ(xz.value + 1, "hi");  // after the type
  const char* cg = body + (full - 4) - (8 + 4 * ops.size());
  ASSERT_EQ(std::string(cg, 4), "CGBI");
  uint32_t n;
  std::memcpy(&n, cg + 4, 4);
  ASSERT_EQ(n, ops.size());
  EXPECT_EQ(std::memcmp(cg + 8, ops.data(), 4 * ops.size()), 0);
  EXPECT_EQ(rd_i32(out.data()), full - 4);
  const std::vector<char> want(out.begin(), out.begin() + full);
  for (size_t room : {size_t(full) - 1, size_t(full) - 16, size_t(full) - 17, size_t(full) / 2})
    EXPECT_EQ(p.parse(line, out, room), 0) << room;
  EXPECT_EQ(p.parse(line, out, static_cast<size_t>(full)), full);
  EXPECT_TRUE(std::vector<char>(out.begin(), out.begin() + full) == want);
  const std::string wide = "lc	0	c1	5	60	1M268435455N" + cigar.substr(2) + "	*	0	0	*	*";
  EXPECT_EQ(p.parse(wide, out, 1 << 20), -8);
}

// A stage that records what it is given: the records of each block.
class Capture : public PoolStage {
 public:
  Capture(thread_coop& pool, size_t block_size, size_t n) : PoolStage(pool, block_size, n) {}
  void submit(Block* b) override {
    std::vector<std::string> recs;
    const char* p = b->data();
    const char* stop = p + b->used;
    while (p < stop) {
      size_t n = size_t(rd_u32(p)) + 4;
      recs.emplace_back(p, n);
      p += n;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      blocks.push_back(recs);
    }
    free(b);
  }
  int finish() override {
    finishes += 1;
    return 0;
  }
  void operator()(Block* b, size_t) override { free(b); }
  std::mutex mutex;
  std::vector<std::vector<std::string>> blocks;
  int finishes = 0;
};

std::string name_of(const std::string& rec) { return std::string(rec.data() + 36); }

// Every run of one name lies whole in one block; returns the names per block.
void expect_runs_whole(const std::vector<std::vector<std::string>>& blocks, const std::vector<std::string>& order) {
  std::map<std::string, int> block_of;
  std::map<std::string, int> count;
  for (size_t i = 0; i < blocks.size(); ++i)
    for (const std::string& r : blocks[i]) {
      auto [it, fresh] = block_of.emplace(name_of(r), static_cast<int>(i));
      if (!fresh) {
        EXPECT_EQ(it->second, static_cast<int>(i)) << name_of(r);
      }
      count[name_of(r)]++;
    }
  std::map<std::string, int> want;
  for (const std::string& n : order) want[n]++;
  EXPECT_EQ(count, want);
}

TEST(SamReaderPieces, RunsAcrossTinyBlocksStayWhole) {
  // Names in runs of 1 to 9 records, long enough runs to span whole blocks.
  std::string text = kHeader;
  std::vector<std::string> order;
  std::mt19937 rng(11);
  for (int g = 0; g < 300; ++g) {
    int n = 1 + static_cast<int>(rng() % 9);
    std::string name = "g" + std::to_string(g);
    for (int k = 0; k < n; ++k) {
      text += name + "\t0\tc1\t" + std::to_string(1 + k) + "\t30\t4M\t*\t0\t0\tACGT\tIIII\n";
      order.push_back(name);
    }
  }
  for (size_t pipes : {1u, 3u}) {
    WorkerPool workers(3);
    // Text blocks of 256 bytes hold about five lines.
    SamReader reader("mem", pipes, new MemoryIOHandle(text.data(), text.size()), 256);
    Capture next(workers.pool(), 1 << 16, 8);
    workers.run_phase([&] { reader.run(workers.pool(), next); });
    EXPECT_EQ(next.finishes, 1);
    expect_runs_whole(next.blocks, order);
    StatsMap st;
    reader.stats(st);
    EXPECT_EQ(st["reads"], std::vector<std::string>{std::to_string(order.size())});
    EXPECT_EQ(st["bases"], std::vector<std::string>{std::to_string(4 * order.size())});
    EXPECT_EQ(st["input file size"], std::vector<std::string>{std::to_string(text.size())});
  }
}

TEST(SamReaderPieces, RangesParsedOnThePoolGiveTheLineByLineBlocks) {
  // Text blocks of 1 MiB are parsed in ranges of 64 KiB and more by idle
  // workers; the runs cut by range ends must come out whole, and with one
  // pipe the blocks must hold the records a single worker gives, in order.
  std::string text = kHeader;
  std::vector<std::string> order;
  std::mt19937 rng(12);
  const std::string seq(60, 'A'), qual(60, 'I');
  while (text.size() < 5u << 20) {
    int n = 1 + static_cast<int>(rng() % 9);
    std::string name = "read" + std::to_string(order.size());
    for (int k = 0; k < n; ++k) {
      text += name + "\t0\tc" + std::to_string(1 + k % 2) + "\t" + std::to_string(1 + rng() % 400) +
              "\t30\t60M\t*\t0\t0\t" + seq + "\t" + qual + "\tNM:i:" + std::to_string(k) + "\n";
      order.push_back(name);
    }
  }
  auto run = [&](int threads, size_t pipes) {
    WorkerPool workers(threads);
    SamReader reader("mem", pipes, new MemoryIOHandle(text.data(), text.size()), 1 << 20);
    Capture next(workers.pool(), 1 << 20, 4 * pipes);
    workers.run_phase([&] { reader.run(workers.pool(), next); });
    EXPECT_EQ(next.finishes, 1);
    expect_runs_whole(next.blocks, order);
    StatsMap st;
    reader.stats(st);
    EXPECT_EQ(st["reads"], std::vector<std::string>{std::to_string(order.size())});
    return next.blocks;
  };
  const auto serial = run(1, 1);
  EXPECT_TRUE(run(8, 1) == serial);
  run(8, 2);
}

TEST(SamReaderPieces, GroupJoinsChains) {
  std::string text = kHeader;
  SamReader reader("mem", 1, new MemoryIOHandle(text.data(), text.size()));
  std::vector<char> out;
  // A1 A2 end block 3, A3 starts block 4: the second piece emits all three.
  reader.group(out, "A1A2", 4, 3 * 4 + 2);
  EXPECT_TRUE(out.empty());
  reader.group(out, "A3", 2, 4 * 4 + 1);
  EXPECT_EQ(std::string(out.begin(), out.end()), "A1A2A3");
  // trailing(5), whole-block(6), leading(7): emitted once all are stored,
  // whichever comes last, in key order.
  for (int last : {0, 1, 2}) {
    out.clear();
    std::vector<std::pair<std::string, int>> pieces = {{"T", 5 * 4 + 2}, {"W", 6 * 4 + 3}, {"L", 7 * 4 + 1}};
    std::swap(pieces[last], pieces[2]);
    for (int i = 0; i < 3; ++i) {
      reader.group(out, pieces[i].first.data(), 1, pieces[i].second);
      EXPECT_EQ(out.empty(), i < 2);
    }
    EXPECT_EQ(std::string(out.begin(), out.end()), "TWL");
  }
}

TEST(SamReaderPieces, HeaderOnlyGivesOneEmptyBlock) {
  std::string text = kHeader;
  WorkerPool workers(2);
  SamReader reader("mem", 2, new MemoryIOHandle(text.data(), text.size()));
  Capture next(workers.pool(), 1 << 16, 4);
  workers.run_phase([&] { reader.run(workers.pool(), next); });
  ASSERT_EQ(next.blocks.size(), 1u);
  EXPECT_TRUE(next.blocks[0].empty());
  EXPECT_EQ(next.finishes, 1);
  EXPECT_EQ(reader.header().contigs.size(), 2u);
  EXPECT_STREQ(reader.header().contigs[1].name, "c2");
}

TEST(BamReaderBlocks, SameNameRunsAreNotCut) {
  testutil::TempDir dir;
  std::string text = kHeader;
  std::vector<std::string> order;
  std::mt19937 rng(5);
  for (int g = 0; g < 400; ++g) {
    int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      text += "n" + std::to_string(g) + "\t0\tc1\t1\t30\t4M\t*\t0\t0\tACGT\tIIII\n";
      order.push_back("n" + std::to_string(g));
    }
  }
  testutil::write_file(dir.file("x.sam"), text);
  ASSERT_EQ(testutil::run("samtools view --no-PG -b -o '" + dir.file("x.bam") + "' '" + dir.file("x.sam") + "'"), 0);
  WorkerPool workers(2);
  AutoReader reader(dir.file("x.bam"), 1);
  ASSERT_TRUE(reader.is_bam());
  Capture next(workers.pool(), 600, 4);  // about ten records a block
  workers.run_phase([&] { reader.run(workers.pool(), next); });
  EXPECT_GT(next.blocks.size(), 40u);
  expect_runs_whole(next.blocks, order);
  EXPECT_EQ(next.finishes, 1);
}

// Malformed input in every form the detection knows ends with the reader's
// error, and whatever was built for it is freed (LeakSanitizer watches);
// lengths the data does not hold cost only the bytes that are there.
TEST(AutoReaderErrors, MalformedInputsFreeWhatWasBuilt) {
  testutil::TempDir dir;
  auto i32 = [](std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  std::string bad_text = "BAM\1";
  i32(bad_text, -1);
  std::string long_text = "BAM\1";  // claims 1 GiB of text, holds 10 bytes
  i32(long_text, 1 << 30);
  long_text += "@HD\tVN:1.6";
  std::string long_record = "BAM\1";  // a record claiming 1 GiB, cut short
  i32(long_record, 0);
  i32(long_record, 0);
  i32(long_record, (1 << 30) - 4);
  long_record.append(40, 'x');
  const std::string bad_sam = "@HD\tVN:1.6\n@CO\n";
  auto write_with = [&](const std::string& path, const std::string& data, bool bgzf) {
    IOHandle* raw = IOHandle::open(path.c_str(), "w");
    ASSERT_NE(raw, nullptr);
    std::unique_ptr<IOHandle> h(bgzf ? static_cast<IOHandle*>(new BGZFHandle(raw, 1))
                                     : static_cast<IOHandle*>(new GzipHandle(raw, 1)));
    ASSERT_EQ(h->write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(h->close(), 0);
  };
  struct Case {
    std::string name, data;
    int form;  // 0 as is, 1 gzip, 2 BGZF
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bad_text.bam", bad_text, 0, "corrupt BAM header"},
      {"bad_text.bgzf.bam", bad_text, 2, "corrupt BAM header"},
      {"bad_text.gz.bam", bad_text, 1, "corrupt BAM header"},
      {"long_text.bgzf.bam", long_text, 2, "truncated"},
      {"bad.sam", bad_sam, 0, "Error parsing header line '@CO'"},
      {"bad.sam.gz", bad_sam, 1, "Error parsing header line '@CO'"},
      {"bad.sam.bgz", bad_sam, 2, "Error parsing header line '@CO'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    if (c.form == 0)
      testutil::write_file(path, c.data);
    else
      write_with(path, c.data, c.form == 2);
    try {
      AutoReader reader(path, 2);
      ADD_FAILURE() << "opened";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The record cut short, read by the reader and by read_bam_record.
  for (int form : {0, 2}) {
    SCOPED_TRACE(form);
    const std::string path = dir.file("long_record" + std::to_string(form) + ".bam");
    if (form == 0)
      testutil::write_file(path, long_record);
    else
      write_with(path, long_record, true);
    AutoReader reader(path, 1);
    ASSERT_TRUE(reader.is_bam());
    thread_coop pool;  // run here: a pool phase ends the process on an error
    Capture next(pool, 600, 4);
    try {
      reader.run(pool, next);
      ADD_FAILURE() << "read";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
  }
  MemoryIOHandle mem(long_record.data(), long_record.size());
  Header hdr;
  ASSERT_EQ(read_bam_header(&mem, hdr), 1);
  std::vector<char> buf;
  EXPECT_THROW(read_bam_record(&mem, buf, "mem"), RuntimeError);
  EXPECT_LT(buf.size(), size_t(1) << 20);
}

TEST(BamHeader, NameListedTwiceMapsToItsFirstPosition) {
  std::string h = "BAM\1";
  auto i32 = [&](int32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
  i32(0);
  i32(3);
  for (const char* n : {"a", "b", "a"}) {
    i32(2);
    h.append(n, 2);
    i32(100);
  }
  MemoryIOHandle mem(h.data(), h.size());
  Header hdr;
  EXPECT_EQ(read_bam_header(&mem, hdr), 1);
  ASSERT_EQ(hdr.contigs.size(), 3u);
  EXPECT_EQ(hdr.index.at("a"), 0);
  EXPECT_STREQ(hdr.contigs[2].name, "a");
  MemoryIOHandle cut(h.data(), h.size() - 3);
  Header part;
  EXPECT_EQ(read_bam_header(&cut, part), 0);
}

// A source that answers each read late, as a remote object does: the read
// ahead is then often still running (or not yet started) when it is needed.
class SlowMemoryHandle : public MemoryIOHandle {
 public:
  using MemoryIOHandle::MemoryIOHandle;
  ssize_t read(void* buf, size_t n) override {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return MemoryIOHandle::read(buf, n);
  }
};

// BGZF bytes of data at level 1, through the plain writer.
std::string bgzf_bytes(const testutil::TempDir& dir, const std::string& data) {
  std::string path = dir.file("in.gz");
  IOHandle* raw = IOHandle::open(path.c_str(), "w");
  EXPECT_NE(raw, nullptr);
  BGZFHandle out(raw, 1);
  EXPECT_EQ(out.write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(out.close(), 0);
  return testutil::read_file(path);
}

// Everything the handle delivers, in small reads, up to the end or the
// first failed read (ok tells which).
std::string read_all(IOHandle& h, bool& ok) {
  std::string got;
  char buf[4080];  // a divisor of the blocks' data size
  for (;;) {
    ssize_t r = h.read(buf, sizeof buf);
    if (r < 0) {
      ok = false;
      return got;
    }
    if (r == 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  ok = true;
  return got;
}

TEST(InflateAhead, SameBytesForAnyPoolAndSourceSpeed) {
  testutil::TempDir dir;
  // About 5 MB compressed: several batches of compressed blocks.
  const std::string data = testutil::random_text(size_t(6) << 20, 9701);
  const std::string z = bgzf_bytes(dir, data);
  ASSERT_GT(z.size(), size_t(4) << 20);
  for (int threads : {1, 2, 4})
    for (bool slow : {false, true})
      for (size_t batches : {size_t(1), size_t(2 * threads)}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + (slow ? " slow" : " fast") + " batches " +
                     std::to_string(batches));
        // The pool outlives the handle, as in a run.
        WorkerPool workers(threads);
        IOHandle* inner = slow ? new SlowMemoryHandle(z.data(), z.size()) : new MemoryIOHandle(z.data(), z.size());
        InflateAheadIO in(inner);
        // The first bytes before the pool starts, as the header is read.
        char head[1000];
        ASSERT_EQ(in.read(head, sizeof head), static_cast<ssize_t>(sizeof head));
        std::string got(head, sizeof head);
        bool ok = false;
        workers.run_phase([&] {
          in.start(&workers.pool(), batches);
          got += read_all(in, ok);
        });
        EXPECT_TRUE(ok);
        EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
        EXPECT_EQ(in.close(), 0);
      }
}

TEST(InflateAhead, BadBlockInALaterBatchEndsAfterTheBlocksBefore) {
  testutil::TempDir dir;
  const std::string data = testutil::random_text(size_t(6) << 20, 9702);
  const std::string z = bgzf_bytes(dir, data);
  // The block holding compressed offset 3 MB: its deflate data damaged, or
  // the file cut inside it.
  size_t at = 0, bad = 0;
  while (at < z.size()) {
    size_t total = size_t(static_cast<unsigned char>(z[at + 16])) | size_t(static_cast<unsigned char>(z[at + 17])) << 8;
    total += 1;
    if (at + total > (size_t(3) << 20)) break;
    at += total;
    ++bad;
  }
  ASSERT_LT(at + 100, z.size());
  std::string damaged = z;
  for (size_t i = 40; i < 60; ++i) damaged[at + i] = static_cast<char>(damaged[at + i] ^ 0x5a);
  const std::string cut = z.substr(0, at + 100);
  struct Case {
    const std::string* bytes;
    const char* text;
  };
  for (const Case& c : {Case{&damaged, "zlib error"}, Case{&cut, "truncated file"}})
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(c.text) + ", threads " + std::to_string(threads));
      WorkerPool workers(threads);
      InflateAheadIO in(new MemoryIOHandle(c.bytes->data(), c.bytes->size()));
      bool ok = true;
      std::string got;
      workers.run_phase([&] {
        in.start(&workers.pool(), 2 * size_t(threads));
        got = read_all(in, ok);
      });
      EXPECT_FALSE(ok);
      EXPECT_STREQ(in.error_text(), c.text);
      // Every block before the bad one (the plain writer fills each), and
      // nothing after.
      EXPECT_EQ(got.size(), bad * size_t(BGZFHandle::kMaxBlockData));
      EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
    }
}

// The read ahead's pool task may start only after the handle is gone: a
// one-worker pool runs the first inflate task while the reader waits for
// it, and the read ahead queued behind it runs after the phase, when the
// handle closed inside the phase no longer exists.
TEST(InflateAhead, ReadAheadTaskStartingAfterTheHandleIsGone) {
  testutil::TempDir dir;
  const std::string data = testutil::random_text(size_t(3) << 20, 9703);
  const std::string z = bgzf_bytes(dir, data);
  WorkerPool workers(1);
  std::string got;
  workers.run_phase([&] {
    auto in = std::make_unique<InflateAheadIO>(new MemoryIOHandle(z.data(), z.size()));
    in->start(&workers.pool(), 1);
    char buf[1000];
    ASSERT_EQ(in->read(buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
    got.assign(buf, sizeof buf);
    EXPECT_EQ(in->close(), 0);
    in.reset();
  });
  workers.stop();
  EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
}

// An index batch queued when the indexer goes without done(): it ends
// before the index file and the entries go. On a one-worker pool the batch
// is still queued when the indexer, made and dropped inside the phase, is
// destroyed.
TEST(CoordIndexer, QueuedIndexBatchEndsBeforeTheIndexerGoes) {
  testutil::TempDir dir;
  const std::string bai = dir.file("out.bam.bai");
  WorkerPool workers(1);
  workers.run_phase([&] {
    Header header;
    header.add_contig("c1", 1000000);
    header.add_contig("c2", 1000000);
    BGZFHandle out(IOHandle::open(dir.file("out.bam").c_str(), "w"), 1);
    auto ix = std::make_unique<CoordIndexer>();
    ix->index_path = bai;
    ix->start(dir.file("out.bam"), &out, header, workers.pool());
    // Records of both contigs; the end of the blocks resolves them all and
    // queues one batch (the first contig's bins).
    char body[36] = {};
    for (int i = 0; i < 100001; ++i) {
      wr_i32(body, i < 50000 ? 0 : 1);
      wr_i32(body + 4, i);
      ix->add(body, i + 1, 0);
    }
    ASSERT_EQ(out.set_async(nullptr, nullptr, nullptr, nullptr), 1);
    ix.reset();
  });
  workers.stop();
  // The batch was written before the file was let go.
  EXPECT_GT(testutil::read_file(bai).size(), size_t(8));
}

TEST(BlockPool, FifthTakeWaitsAndHelps) {
  WorkerPool workers(1);
  NullWriter stage(workers.pool(), 1024, 4);
  workers.run_phase([&] {
    std::vector<Block*> held;
    for (int i = 0; i < 4; ++i) held.push_back(stage.alloc());
    Block* give = held.back();
    held.pop_back();
    // Queued work that gives one block back: the fifth take runs it.
    workers.pool().submit([&stage, give] { stage.free(give); });
    held.push_back(stage.alloc());
    EXPECT_EQ(stage.blocks.wait_count(), 1u);
    for (Block* b : held) stage.free(b);
  });
}

TEST(BlockPool, StatisticsLine) {
  WorkerPool workers(1);
  NullWriter stage(workers.pool(), kBlockSize16M, 4);
  std::vector<Block*> held;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) held.push_back(stage.alloc());
    for (Block* b : held) stage.free(b);
    held.clear();
  }
  held.push_back(stage.alloc());
  stage.free(held[0]);
  EXPECT_EQ(stage.blocks.stat_line(), "pool: 64MB 4/3 blks/used 10/0 allocs/waits\n");
}

TEST(BlockPool, TakeAndFreeFromManyThreads) {
  WorkerPool workers(1);
  NullWriter stage(workers.pool(), 256, 4);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        Block* b = stage.alloc();
        if (b->used != 0) bad++;
        b->used = 1;
        stage.free(b);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(stage.blocks.free_count(), 4u);
  EXPECT_EQ(stage.blocks.allocations(), 40000u);
}

class Recorder : public PipeStage {
 public:
  Recorder(thread_coop& pool, size_t pipes) : PipeStage(pool, 256, 8, pipes), seen(pipes) {}
  void operator()(Block* b, size_t pipe) override {
    seen[pipe].push_back(b->data()[0]);
    free(b);
  }
  std::vector<std::vector<int>> seen;
};

TEST(PipeStage, RoundRobinInOrderAndIdleFinish) {
  WorkerPool workers(3);
  Recorder stage(workers.pool(), 3);
  EXPECT_EQ(stage.finish(), 0);  // idle: returns at once, twice
  EXPECT_EQ(stage.finish(), 0);
  workers.run_phase([&] {
    for (int i = 0; i < 7; ++i) {
      Block* b = stage.alloc();
      b->data()[0] = static_cast<char>(i);
      b->used = 1;
      stage.submit(b);
    }
    stage.finish();
  });
  EXPECT_EQ(stage.seen[0], (std::vector<int>{0, 3, 6}));
  EXPECT_EQ(stage.seen[1], (std::vector<int>{1, 4}));
  EXPECT_EQ(stage.seen[2], (std::vector<int>{2, 5}));
}

TEST(MergeGroups, SizesOfSegmentGroups) {
  EXPECT_EQ(segment_groups(10, 2), (std::vector<size_t>{2, 2, 3, 3}));
  EXPECT_EQ(segment_groups(3, 1), (std::vector<size_t>{1, 1, 1}));
  EXPECT_EQ(segment_groups(4, 4), (std::vector<size_t>{1, 1, 1, 1}));
  EXPECT_EQ(segment_groups(13, 5), (std::vector<size_t>{2, 2, 3, 3, 3}));
  EXPECT_EQ(segment_groups(1, 1), (std::vector<size_t>{1}));
}

// SAM text of a record built from a SAM line.
std::string sam_text(const std::string& line, bool aux_only = false) {
  Parser p;
  std::vector<char> out;
  int n = p.parse(line, out);
  EXPECT_GT(n, 0) << line;
  testutil::TempDir dir;
  IOHandle* h = IOHandle::open(dir.file("o.txt").c_str(), "w");
  const char* body = out.data() + 4;
  if (aux_only) {
    const Core c = load_core(body);
    const char* f = body + rec_aux_offset(c);
    print_aux(h, f, f + 2, aux_field_size(f, body + rec_size(body)) - 2);
  } else {
    print_sam(h, body, p.reader.header());
  }
  h->close();
  delete h;
  return testutil::read_file(dir.file("o.txt"));
}

TEST(SamText, StoredIntegerLettersAndArrays) {
  const std::string base = "r\t0\tc1\t5\t30\t2S2M\t=\t9\t-10\tACGT\tIIII";
  EXPECT_EQ(sam_text(base + "\tNM:i:3"), base + "\tNM:C:3");
  EXPECT_EQ(sam_text(base + "\tNM:i:3", true), "\tNM:i:3");
  EXPECT_EQ(sam_text(base + "\tXs:i:-2"), base + "\tXs:c:-2");
  EXPECT_EQ(sam_text(base + "\tXs:i:-200"), base + "\tXs:s:-200");
  EXPECT_EQ(sam_text(base + "\tXs:i:-200", true), "\tXs:i:-200");
  EXPECT_EQ(sam_text(base + "\tXa:B:S,1,20,300"), base + "\tXa:B:S,1,20,300");
  EXPECT_EQ(sam_text(base + "\tXf:f:1.5\tXz:Z:hi\tXc:A:q"), base + "\tXf:f:1.500000\tXz:Z:hi\tXc:A:q");
  EXPECT_EQ(sam_text("u\t4\t*\t0\t0\t*\t*\t0\t7\t*\t*"), "u\t4\t*\t0\t0\t*\t*\t0\t7\t*\t*");
  // 500 ten-digit int32 values: written in pieces, equal to one %d each.
  std::string arr = "\tXb:B:i", want = arr;
  for (int i = 0; i < 500; ++i) {
    int v = (i % 2 ? -1 : 1) * (1000000000 + i * 1234567);
    arr += "," + std::to_string(v);
    char num[24];
    snprintf(num, sizeof num, ",%d", v);
    want += num;
  }
  EXPECT_EQ(sam_text(base + arr), base + want);
}

TEST(SamText, CorruptFieldEndsTheWalk) {
  Parser p;
  std::vector<char> out;
  const std::string base = "r\t0\tc1\t5\t30\t4M\t=\t9\t10\tACGT\tIIII";
  int n = p.parse(base + "\tXa:i:1\tXz:Z:abc", out);
  ASSERT_GT(n, 0);
  // Damage the second field's type, then cut the Z text's terminator away.
  char* body = out.data() + 4;
  size_t aux = rec_aux_offset(load_core(body));
  testutil::TempDir dir;
  for (int damage : {0, 1}) {
    std::vector<char> copy(out.begin(), out.begin() + n);
    char* b = copy.data() + 4;
    if (damage == 0)
      b[aux + 4 + 2] = '?';
    else
      wr_i32(copy.data(), rd_i32(copy.data()) - 1);  // the record now ends inside "abc\0"
    IOHandle* h = IOHandle::open(dir.file("o.txt").c_str(), "w");
    print_sam(h, b, p.reader.header());
    h->close();
    delete h;
    EXPECT_EQ(testutil::read_file(dir.file("o.txt")), base + "\tXa:C:1") << damage;
  }
}

TEST(FastqRecord, BothPairBitsAndMissingQualities) {
  testutil::TempDir dir;
  Parser p;
  std::vector<char> out;
  ASSERT_GT(p.parse("b\t209\tc1\t5\t30\t4M\t*\t0\t0\tACGG\t*", out), 0);
  WorkerPool workers(1);
  FastqWriter w(dir.file("o.fq"), {}, p.reader.header(), workers.pool(), nullptr);
  w.qname_suffix = "_s";
  w.write_record(out.data() + 4);
  w.finish();
  EXPECT_EQ(testutil::read_file(dir.file("o.fq")), "@b_s/1/2\nCCGT\n+\n!!!!\n");
}

}  // namespace

namespace {

// The tee on hand-made records: a refID past the header's references counts
// as no reference; the copies go to the right consumers; a record larger
// than the selected consumer's empty block raises, never overruns it.
TEST(FastqTee, OutOfRangeReferenceAndOversizedCopy) {
  testutil::TempDir dir;
  testutil::write_file(dir.file("r.bed"), "c1\t0\t1000\nc2\t0\t500\n");
  WorkerPool workers(1);
  Parser p;
  Header header = p.reader.header();
  std::vector<char> rec;
  std::string bytes;
  auto add = [&](const std::string& line, int32_t refid = -2) {
    int n = p.parse(line, rec);
    ASSERT_GT(n, 0) << line;
    if (refid != -2) wr_i32(rec.data() + 4, refid);
    bytes.append(rec.data(), static_cast<size_t>(n));
  };
  add("in\t0\tc1\t5\t30\t4M\t*\t0\t0\tACGT\tIIII");
  add("far\t0\tc1\t5\t30\t4M\t*\t0\t0\tACGT\tIIII", 7);
  add("far\t256\tc1\t9\t30\t4M\t*\t0\t0\tACGT\tIIII");
  add("neg\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII");
  Capture all(workers.pool(), 4096, 2), selected(workers.pool(), 4096, 2), primaries(workers.pool(), 4096, 2);
  FastqTee tee(dir.file("r.bed"), header, &all, &selected, &primaries);
  ASSERT_EQ(tee.region_boundaries.size(), 3u);
  EXPECT_EQ(tee.region_boundaries[0], (std::vector<int32_t>{0, 1000}));
  EXPECT_TRUE(tee.region_boundaries[2].empty());
  Block* b = tee.alloc();
  memcpy(b->data(), bytes.data(), bytes.size());
  b->used = static_cast<uint32_t>(bytes.size());
  tee.submit(b);
  ASSERT_EQ(selected.blocks.size(), 1u);
  ASSERT_EQ(selected.blocks[0].size(), 1u);
  EXPECT_EQ(name_of(selected.blocks[0][0]), "in");
  ASSERT_EQ(primaries.blocks.size(), 1u);
  EXPECT_EQ(primaries.blocks[0].size(), 3u);
  ASSERT_EQ(all.blocks.size(), 1u);
  EXPECT_EQ(all.blocks[0].size(), 4u);
  tee.finish();
  EXPECT_EQ(all.finishes + selected.finishes + primaries.finishes, 3);

  Capture small(workers.pool(), 40, 2);  // 24 bytes after the block header
  FastqTee narrow(dir.file("r.bed"), header, &all, &small, nullptr);
  b = narrow.alloc();
  memcpy(b->data(), bytes.data(), bytes.size());
  b->used = static_cast<uint32_t>(bytes.size());
  try {
    narrow.submit(b);
    ADD_FAILURE() << "no error for a record larger than the block";
  } catch (const RuntimeError& e) {
    char want[80];
    snprintf(want, sizeof want, "Record of %zu bytes does not fit in a block of 24 bytes", selected.blocks[0][0].size());
    EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    narrow.free(b);
  }
}

}  // namespace

namespace {

// Bodies of bare records (name, flag, position), each after its length word.
std::vector<std::string> bare_records(std::mt19937& rng, size_t n, const std::vector<std::string>& prefixes) {
  std::vector<std::string> recs;
  for (size_t i = 0; i < n; ++i) {
    std::string name = prefixes[rng() % prefixes.size()];
    size_t extra = rng() % 20;
    for (size_t k = 0; k < extra; ++k) name += rng() % 8 ? "ab"[rng() % 2] : "\x7f\xfe"[rng() % 2];
    if (name.empty()) name = "z";
    // mates and other records of one name
    if (!recs.empty() && rng() % 3 == 0) {
      const std::string& other = recs[rng() % recs.size()];
      name = other.substr(36, other.size() - 37);
    }
    std::string r(36, '\0');
    uint32_t size = static_cast<uint32_t>(32 + name.size() + 1);
    memcpy(&r[0], &size, 4);
    int32_t ref = static_cast<int32_t>(rng() % 2), pos = static_cast<int32_t>(rng() % 50);
    uint16_t flag = static_cast<uint16_t>(rng() % 4 == 0 ? 0 : (rng() % 2 ? 0x40 : 0x80) | (rng() % 2 ? 0x10 : 0));
    memcpy(&r[4], &ref, 4);
    memcpy(&r[8], &pos, 4);
    r[12] = static_cast<char>(name.size() + 1);
    memcpy(&r[18], &flag, 2);
    r += name;
    recs.push_back(r + '\0');
  }
  return recs;
}

TEST(SegmentSort, BothOrdersEqualTheirComparators) {
  // Names with long shared prefixes, names ending inside and at the end of
  // a key's eight bytes, bytes above 0x7f, and equal names (mates): the
  // segment sort keyed by name pieces gives the comparator's order.
  std::mt19937 rng(96);
  for (int round = 0; round < 20; ++round) {
    // Mixed prefixes, or one prefix shared by every name.
    const std::vector<std::vector<std::string>> prefix_sets = {
        {"", "q", "run7:lane1:tile", "run7:lane1:tile22:", "\xc3\xa9t"}, {"run7:lane1:tile22:"}, {"q"}};
    std::vector<std::string> recs = bare_records(rng, 1 + rng() % 600, prefix_sets[round % 3]);
    QNameIndexer qname;
    CoordIndexer coord;
    // Odd rounds sort on a pool, in buckets of key ranges.
    WorkerPool workers(round % 2 ? 4 : 1);
    if (round % 2) {
      std::vector<std::string> more = bare_records(rng, 3000, prefix_sets[round % 3]);
      recs.insert(recs.end(), more.begin(), more.end());
    }
    for (Indexer* ix : {static_cast<Indexer*>(&qname), static_cast<Indexer*>(&coord)}) {
      Sorter::Part part;
      part.split_min = 1;
      for (const std::string& r : recs) part.recs.push_back({ix->sort_key(r.data() + 4), r.data() + 4});
      part.sort(ix, &workers.pool());
      std::vector<const char*> want;
      for (const std::string& r : recs) want.push_back(r.data() + 4);
      std::sort(want.begin(), want.end(), [ix](const char* a, const char* b) { return ix->compare(a, b) < 0; });
      std::vector<const char*> got;
      for (const Sorter::Part::Rec& r : part.recs) got.push_back(r.body);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(ix->compare(got[i], want[i]), 0) << ix->sort_order() << " at " << i << ": " << rec_name(got[i])
                                                  << " / " << rec_name(want[i]);
    }
  }
}

}  // namespace
