// BAM output: whole files and pieces with the BAI built on the fly, pieces
// joined by the parallel writer; judged by samtools (quickcheck, view,
// idxstats and region queries through our index against its own).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/test_pool.h"
#include "base/coop.h"
#include "base/exception.h"
#include "readdata/BamWriter.h"
#include "readdata/bamimpl.h"
#include "readdata/bgzfhandle.h"
#include "readdata/cram/cramwriter.h"
#include "support/test_util.h"
#include "bam_test_util.h"

using testutil::file_exists;
using testutil::read_file;
using testutil::run;
using testutil::run_output;
using bamtest::index_judgement;
using bamtest::thrown;
using bamtest::random_regions;
using testutil::TempDir;

namespace {

// Every record and the header of a BAM file, read with our reader.
struct Input {
  explicit Input(const std::string& path) : reader(path.c_str()) {
    if (reader.open("r") < 0 || reader.readHeader() < 0) throw std::runtime_error("cannot read " + path);
    header = reader.header;
    bam1_t* b = nullptr;
    while (reader.bam_read1(b) > 0) records.push_back(bam1_clone(b));
    bam1_free(b);
  }
  ~Input() {
    for (bam1_t* b : records) bam1_free(b);
  }
  BAMImpl reader;
  bam_header_t* header;
  std::vector<bam1_t*> records;
};

// A pool with n workers, joined at the end.
using Pool = testutil::Pool;

// Writes records [from, to) as a whole file; 0 or the writer's failure.
int write_whole(const std::string& out, const Input& in, thread_coop* pool, const WriterOptions& opts = {}) {
  std::unique_ptr<ReadWriter> w(makeReadWriter(out, nullptr, opts, "BAM"));
  w->open(nullptr, in.header, 1, 1);
  if (pool) w->setAsync(pool);
  for (bam1_t* b : in.records)
    if (w->write(b) < 0) return -1;
  return w->done();
}

// A piece of records [from, to): returns its result (path and index data).
ParallelReadWriter::Result* write_piece(const std::string& out, const Input& in, size_t from, size_t to,
                                        thread_coop* pool) {
  BamWriter w(out, {});
  w.open(nullptr, nullptr, 0, 1);
  if (pool) w.setAsync(pool);
  for (size_t i = from; i < to; ++i)
    if (w.write(in.records[i]) < 0) throw std::runtime_error(std::string("piece write: ") + w.errorText());
  if (w.done() != 0) throw std::runtime_error(std::string("piece done: ") + w.errorText());
  return takePieceResult(&w);
}

// Our BAM and its index against samtools: file sound, same text as the
// source, and the same answers through our index as through samtools'.
void judge(const TempDir& dir, const std::string& ours, const std::string& source, const std::string& regions) {
  SCOPED_TRACE(ours);
  EXPECT_EQ(run("samtools quickcheck -v '" + ours + "'"), 0);
  EXPECT_EQ(bamtest::samtools_text(ours), bamtest::samtools_text(source));
  ASSERT_TRUE(file_exists(ours + ".bai"));
  std::string copy = dir.file("judge-copy.bam");
  ASSERT_EQ(run("cp '" + ours + "' '" + copy + "' && samtools index '" + copy + "'"), 0);
  std::string a = index_judgement(ours, regions), b = index_judgement(copy, regions);
  EXPECT_EQ(a.find("failed"), std::string::npos) << a;
  EXPECT_EQ(a, b);
}

const std::vector<bamtest::SynthContig> kContigs = {
    {"chrA", 4000000, 16000, 3900000}, {"chrB", 1500000, 9000, 1490000}, {"chrC", 300000, 3000, 290000}};

class BamWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    source = dir->file("source.bam");
    bamtest::make_sorted_bam(source, kContigs, 400, 2026);
    regions = dir->file("regions.txt");
    testutil::write_file(regions, random_regions(kContigs, 1000, 77));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static TempDir* dir;
  static std::string source;
  static std::string regions;
};
TempDir* BamWriterTest::dir = nullptr;
std::string BamWriterTest::source;
std::string BamWriterTest::regions;

}  // namespace

TEST_F(BamWriterTest, WholeRewriteSyncAndAsync) {
  Input in(source);
  ASSERT_GT(in.records.size(), 20000u);
  std::string sync = dir->file("sync.bam"), async = dir->file("async.bam");
  ASSERT_EQ(write_whole(sync, in, nullptr), 0);
  {
    Pool pool(2);
    ASSERT_EQ(write_whole(async, in, &pool.pool), 0);
  }
  judge(*dir, sync, source, regions);
  // Asynchronous compression changes nothing in the file or its index.
  EXPECT_EQ(read_file(sync), read_file(async));
  EXPECT_EQ(read_file(sync + ".bai"), read_file(async + ".bai"));

  // The fixture of samtools' own tests, through the same path.
  std::string fixture = std::string(testutil::samtools_test_dir()) + "/dat/test_input_1_a.bam";
  Input small(fixture);
  std::string out = dir->file("fixture.bam");
  ASSERT_EQ(write_whole(out, small, nullptr), 0);
  std::string fregions = dir->file("fixture-regions.txt");
  testutil::write_file(fregions, "insert\nref1:10-20\nref2:1-40\nref3\nref1:45-45\ninsert:100-200\n");
  judge(*dir, out, fixture, fregions);
}

TEST_F(BamWriterTest, FiftyPiecesJoinedInOrder) {
  Input in(source);
  size_t n = in.records.size();
  // Cut points: every reference change, evenly spaced ones, an empty piece,
  // and one piece holding the last mapped records and the first unplaced.
  std::vector<size_t> cuts = {0};
  size_t firstUnplaced = n;
  for (size_t i = 1; i < n; ++i) {
    if (in.records[i]->core.tid < 0 && firstUnplaced == n) firstUnplaced = i;
    if (in.records[i]->core.tid != in.records[i - 1]->core.tid && in.records[i]->core.tid >= 0) cuts.push_back(i);
  }
  for (size_t k = 1; k < 47; ++k) cuts.push_back(k * (firstUnplaced - 100) / 47);
  cuts.push_back(firstUnplaced - 100);
  cuts.push_back(firstUnplaced - 100);  // an empty piece
  cuts.push_back(firstUnplaced + 150);
  cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  size_t pieces = cuts.size() - 1;
  ASSERT_GE(pieces, 50u);

  std::string out = dir->file("joined.bam");
  std::vector<std::unique_ptr<ParallelReadWriter::Result>> results(pieces);
  std::vector<int64_t> sizes(pieces);
  {
    Pool pool(2);
    std::vector<std::future<void>> done;
    for (size_t p = 0; p < pieces; ++p) {
      done.push_back(pool.pool.submit([&, p] {
        std::string path = dir->file("piece" + std::to_string(p) + ".bam");
        results[p].reset(write_piece(path, in, cuts[p], cuts[p + 1], p % 3 == 0 ? &pool.pool : nullptr));
        sizes[p] = static_cast<int64_t>(read_file(path).size());
      }));
    }
    std::unique_ptr<ParallelReadWriter> w(createReadWriter(out, nullptr, {}, "bam"));
    w->open(in.header);
    for (size_t p = 0; p < pieces; ++p) {
      done[p].get();
      std::string path = results[p]->path;
      if (cuts[p] == cuts[p + 1]) {
        // An empty piece: its end-of-file block only, no index material.
        EXPECT_EQ(sizes[p], 28);
        auto* d = dynamic_cast<BamIndexData*>(results[p]->data);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->builder, nullptr);
        EXPECT_TRUE(d->entries.empty());
      }
      w->append(results[p].release());
      EXPECT_FALSE(file_exists(path)) << path;
    }
    w->close();
  }
  judge(*dir, out, source, regions);

  // The file is the header's blocks, every piece without its end-of-file
  // block, then one end-of-file block.
  std::string headerOnly = dir->file("header-only.bam");
  {
    BamWriter h(headerOnly, {});
    h.open(nullptr, in.header, 1, 0);
    ASSERT_EQ(h.done(), 0);
  }
  std::string head = read_file(headerOnly), body = read_file(out);
  int64_t want = static_cast<int64_t>(head.size());
  for (int64_t s : sizes) want += s - 28;
  EXPECT_EQ(static_cast<int64_t>(body.size()), want);
  EXPECT_EQ(body.compare(0, head.size() - 28, head, 0, head.size() - 28), 0);
  EXPECT_EQ(body.substr(body.size() - 28), std::string(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28));

  // The same pieces joined with the rewrite of the whole file agree on the
  // index's answers (offsets differ).
  BamIndex ours(out.c_str(), "0");
  ours.load(out.c_str());
  EXPECT_EQ(ours.countRecords(), n);
  EXPECT_EQ(ours.n_no_coor, n - firstUnplaced);
}

TEST_F(BamWriterTest, PieceIndexMaterial) {
  Input in(source);
  // Records of chrB only, starting at its first record.
  size_t from = 0;
  while (in.records[from]->core.tid != 1) ++from;
  size_t to = from + 3000;
  std::unique_ptr<ParallelReadWriter::Result> r(write_piece(dir->file("one.bam"), in, from, to, nullptr));
  auto* d = dynamic_cast<BamIndexData*>(r->data);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->builder, nullptr);
  EXPECT_TRUE(d->entries.empty());
  EXPECT_EQ(d->builder->tidBase, 1);
  EXPECT_EQ(d->builder->nRef, 1);
  EXPECT_EQ(d->builder->posBase, in.records[from]->core.pos / 16384 * 16384);
  EXPECT_EQ(d->builder->linear(0)[0], 0u);  // the piece starts at offset 0
  EXPECT_EQ(d->builder->lastCoor, in.records[to - 1]->core.pos);
  // Its bytes are a BAM body without header, ended by the end-of-file block.
  std::string bytes = read_file(r->path);
  EXPECT_EQ(bytes.substr(bytes.size() - 28), std::string(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28));

  // Records of a second reference do not fit a piece.
  BamWriter w(dir->file("two.bam"), {});
  w.open(nullptr, nullptr, 0, 1);
  std::string err = thrown([&] {
    for (size_t i = from - 10; i < from + 10; ++i) w.write(in.records[i]);
    w.done();
  });
  EXPECT_NE(err.find("refID 1"), std::string::npos) << err;
}

TEST_F(BamWriterTest, OptionsAndFormats) {
  Input in(source);
  // Level 0 and a chosen index name.
  std::string out = dir->file("level0.bam"), idx = dir->file("named.bai");
  ASSERT_EQ(write_whole(out, in, nullptr, {{"bam_compression", "0"}, {"output_index_file", idx}}), 0);
  EXPECT_FALSE(file_exists(out + ".bai"));
  ASSERT_TRUE(file_exists(idx));
  EXPECT_EQ(run("samtools quickcheck '" + out + "'"), 0);
  EXPECT_GT(read_file(out).size(), read_file(source).size());
  EXPECT_EQ(run("samtools view -c -X '" + out + "' '" + idx + "' chrB:1000-90000 > " + dir->file("c1") +
                " && samtools view -c '" + source + "' chrB:1000-90000 > " + dir->file("c2")),
            0);
  EXPECT_EQ(read_file(dir->file("c1")), read_file(dir->file("c2")));

  // A bad memory budget is refused as the number conversion refuses it.
  BamWriter w(dir->file("budget.bam"), {{"async_pool_mem", "lots"}});
  w.open(nullptr, in.header, 1, 0);
  Pool pool(1);
  EXPECT_THROW(w.setAsync(&pool.pool), std::invalid_argument);
  EXPECT_EQ(w.done(), 0);

  // Every other format name, in any letter case, gets the CRAM writers.
  std::string cram = dir->file("x.cram");
  for (const char* f : {"cram", "CRAM", "sam"}) {
    std::unique_ptr<ReadWriter> rw(makeReadWriter(cram, nullptr, {}, f));
    EXPECT_NE(dynamic_cast<CramWriter*>(rw.get()), nullptr) << f;
    std::unique_ptr<ParallelReadWriter> prw(createReadWriter(cram, nullptr, {}, f));
    EXPECT_NE(dynamic_cast<ParallelCramWriter*>(prw.get()), nullptr) << f;
  }
  std::unique_ptr<ReadWriter> bw(makeReadWriter(cram, nullptr, {}, "BaM"));
  EXPECT_NE(dynamic_cast<BamWriter*>(bw.get()), nullptr);
}

TEST_F(BamWriterTest, StandardOutput) {
  std::string fixture = std::string(testutil::samtools_test_dir()) + "/dat/test_input_1_a.bam";
  Input in(fixture);
  std::string a = dir->file("stdout-whole.bam"), b = dir->file("stdout-joined.bam");
  // What the shell wrote to the file before us stays in front of the BAM, as
  // in `(echo HEADER; prog -) > f`.
  const std::string before = "HEADER\n";
  for (int makeIndex : {0, 1}) {
    EXPECT_EQ(testutil::in_child_to(
                  a,
                  [&] {
                    BamWriter w("-", {});
                    w.open(nullptr, in.header, 1, makeIndex);
                    for (bam1_t* r : in.records)
                      if (w.write(r) < 0) throw std::runtime_error("write");
                    if (w.done() != 0) throw std::runtime_error("done");
                  },
                  before),
              0);
    const std::string got = read_file(a);
    ASSERT_EQ(got.substr(0, before.size()), before);
    testutil::write_file(a, got.substr(before.size()));
    EXPECT_EQ(bamtest::samtools_text(a), bamtest::samtools_text(fixture));
    // No index file named after "-".
    EXPECT_FALSE(file_exists("-.bai"));
  }
  std::string idx = dir->file("stdout-joined.bai");
  EXPECT_EQ(testutil::in_child_to(b,
                        [&] {
                          ParallelBamWriter w("-", -1, {{"output_index_file", idx}});
                          w.open(in.header);
                          // One piece per reference run.
                          size_t from = 0, n = in.records.size();
                          for (size_t i = 1; i <= n; ++i) {
                            if (i < n && in.records[i]->core.tid == in.records[from]->core.tid) continue;
                            w.append(write_piece(dir->file("sp" + std::to_string(i) + ".bam"), in, from, i, nullptr));
                            from = i;
                          }
                          w.close();
                        },
                        before),
            0);
  const std::string joined = read_file(b);
  ASSERT_EQ(joined.substr(0, before.size()), before);
  testutil::write_file(b, joined.substr(before.size()));
  EXPECT_EQ(run("samtools quickcheck '" + b + "'"), 0);
  EXPECT_EQ(bamtest::samtools_text(b), bamtest::samtools_text(fixture));
  EXPECT_TRUE(file_exists(idx));
}

TEST_F(BamWriterTest, WriteErrorsAreNeverSuccess) {
  if (!file_exists("/dev/full")) GTEST_SKIP();
  Input in(source);
  // Whole output or piece, compressing in line or on a pool: the header,
  // the records or the end fail, never all succeed.
  for (int whole : {1, 0}) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::to_string(whole) + (async ? " async" : " sync"));
      Pool pool(2);
      BamWriter w("/dev/full", {{"output_index_file", dir->file("never.bai")}});
      int rc = 0;
      std::string err = thrown([&] {
        w.open(nullptr, whole ? in.header : nullptr, whole, 1);
        if (async) w.setAsync(&pool.pool);
        for (size_t i = 0; i < 3000 && rc == 0; ++i) rc = w.write(in.records[i]);
        if (rc == 0) rc = w.done();
      });
      EXPECT_TRUE(rc == -1 || err != "no exception");
      if (rc == -1) {
        EXPECT_STRNE(w.errorText(), "");
        EXPECT_NE(w.error(), 0);
      } else {
        EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
      }
      EXPECT_FALSE(file_exists(dir->file("never.bai")));
    }
  }
  // The index cannot be saved.
  {
    std::string out = dir->file("idxfull.bam");
    BamWriter w(out, {{"output_index_file", "/dev/full"}});
    w.open(nullptr, in.header, 1, 1);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(w.write(in.records[i]), 0);
    EXPECT_EQ(thrown([&] { w.done(); }).rfind("Failed to write to index file /dev/full, ", 0), 0u);
  }
  // An index saved under its temporary name beside the output: the error
  // names the index the caller asked for, never the temporary name.
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "whole");
    TempDir here;
    const std::string out = here.file("named.bam");
    std::unique_ptr<BamWriter> w;
    std::unique_ptr<ParallelBamWriter> pw;
    std::unique_ptr<ParallelReadWriter::Result> p;
    if (parallel) {
      p.reset(write_piece(here.file("piece.bam"), in, 0, 100, nullptr));
      pw.reset(new ParallelBamWriter(out, -1, {}));
      pw->open(in.header);
    } else {
      w.reset(new BamWriter(out, {}));
      w->open(nullptr, in.header, 1, 1);
      for (size_t i = 0; i < 100; ++i) ASSERT_EQ(w->write(in.records[i]), 0);
    }
    // The temporary index file becomes a directory: it cannot be written.
    std::string temp;
    for (const std::string& n : testutil::list_dir(here.path()))
      if (n.rfind(".named.bam.bai.", 0) == 0) temp = here.file(n);
    ASSERT_FALSE(temp.empty()) << testing::PrintToString(testutil::list_dir(here.path()));
    ASSERT_EQ(unlink(temp.c_str()), 0);
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    std::string err = thrown([&] {
      if (parallel) {
        pw->append(p.release());
        pw->close();
      } else {
        w->done();
      }
    });
    EXPECT_EQ(err.find("Failed to create index file " + out + ".bai, "), 0u) << err;
    EXPECT_EQ(err.find(temp), std::string::npos) << err;
    rmdir(temp.c_str());
  }
  // The joined output: the failure surfaces in append or close, and no index
  // is saved for the broken file.
  {
    std::unique_ptr<ParallelReadWriter::Result> p(write_piece(dir->file("fp.bam"), in, 0, 6000, nullptr));
    std::string idx = dir->file("full.bai");
    ParallelBamWriter w("/dev/full", -1, {{"output_index_file", idx}});
    w.open(in.header);
    std::string err = thrown([&] {
      w.append(p.release());
      w.close();
    });
    EXPECT_NE(err, "no exception");
    EXPECT_NE(err.find("Failed to"), std::string::npos) << err;
    EXPECT_FALSE(file_exists(idx));
  }
}

TEST_F(BamWriterTest, DamagedPieces) {
  std::string fixture = std::string(testutil::samtools_test_dir()) + "/dat/test_input_1_a.bam";
  Input in(fixture);
  std::string good = dir->file("good-piece.bam");
  std::unique_ptr<ParallelReadWriter::Result> p(write_piece(good, in, 0, 2, nullptr));  // reference "insert"
  std::string bytes = read_file(good);

  struct Case {
    const char* what;
    std::string content;  // empty: no file at all
    std::string message;
  };
  std::string piece = dir->file("damaged.bam");
  std::vector<Case> cases = {
      {"missing", "", "Failed to open file " + piece + ": No such file or directory\n"},
      {"short", bytes.substr(bytes.size() - 27), "Corrupted file " + piece + "\n"},
      {"no end-of-file block", bytes.substr(0, bytes.size() - 28), "Corrupted file " + piece + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(piece.c_str());
    if (!c.content.empty()) testutil::write_file(piece, c.content);
    std::string out = dir->file("damaged-out.bam");
    std::string idx = out + ".bai";
    unlink(idx.c_str());
    ParallelBamWriter w(out, -1, {});
    w.open(in.header);
    EXPECT_EQ(thrown([&] { w.append(new ParallelReadWriter::Result(piece, nullptr)); }), c.message);
    // The incomplete output is not finished as if it were whole.
    EXPECT_NE(thrown([&] { w.close(); }), "no exception");
    EXPECT_FALSE(file_exists(idx));
    EXPECT_NE(run("samtools quickcheck '" + out + "' 2>/dev/null"), 0);
  }
}
