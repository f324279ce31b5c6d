// The region cursor over an indexed BAM file, judged by samtools.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bam_test_util.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/bamimpl.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

const std::vector<bamtest::SynthContig> kContigs = {
    {"chrA", 300000, 9000, 299000}, {"chrB", 150000, 5000, 149000}, {"chrC", 60000, 800, 30000}};

class FetchStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    bam = dir->file("sorted.bam");
    bamtest::make_sorted_bam(bam, kContigs, 300, 7);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // An opened reader with its index and header.
  static std::unique_ptr<BAMHandle> open_indexed(const std::string& path) {
    std::unique_ptr<BAMHandle> h(openReadFile(path.c_str(), nullptr, true));
    EXPECT_EQ(h->readHeader(), 0);
    return h;
  }

  // Writes records through our writer and returns samtools' text of them.
  static std::string as_text(const std::vector<bam1_t*>& recs, bam_header_t* header, const std::string& name) {
    std::string out = dir->file(name);
    BAMImpl w(out.c_str());
    EXPECT_EQ(w.open("w"), 0);
    w.setHeader(header);
    EXPECT_EQ(w.writeHeader(), 0);
    for (bam1_t* b : recs) EXPECT_GT(w.write(b), 0);
    w.setHeader(nullptr);
    EXPECT_EQ(w.close(), 0);
    int st = 0;
    std::string text = testutil::run_output("samtools view --no-PG '" + out + "'", &st);
    EXPECT_EQ(st, 0);
    return text;
  }

  static std::string samtools_region(const std::string& region) {
    return testutil::run_output("samtools view --no-PG '" + bam + "' '" + region + "'");
  }

  static TempDir* dir;
  static std::string bam;
};

TempDir* FetchStateTest::dir = nullptr;
std::string FetchStateTest::bam;

// Collects copies of every record the cursor delivers for one fetch.
void collect(BAMHandle::FetchState* fs, int tid, int beg, int end, int minpos, std::vector<bam1_t*>& out) {
  fs->fetch(tid, beg, end, minpos);
  while (fs->cur) {
    out.push_back(bam1_clone(fs->cur));
    fs->next();
  }
}

void free_all(std::vector<bam1_t*>& v) {
  for (bam1_t* b : v) bam1_free(b);
  v.clear();
}

}  // namespace

// Random regions: exactly the reads samtools gives for the region, plus the
// reads whose exclusive end equals the region start (samtools' region that
// starts one base earlier holds both).
TEST_F(FetchStateTest, RandomRegionsMatchSamtools) {
  auto h = open_indexed(bam);
  std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
  std::mt19937 rng(11);
  const int lengths[] = {1, 10, 150, 1000, 20000, 100000};
  std::vector<bam1_t*> got;
  std::string want;
  for (int i = 0; i < 120; ++i) {
    int tid = static_cast<int>(rng() % kContigs.size());
    int len = kContigs[tid].len;
    int beg = 1 + static_cast<int>(rng() % static_cast<unsigned>(len - 1));
    if (beg % 16384 == 0) ++beg;  // a read ending at a window edge is not in the window's chunks
    int end = std::min(len, beg + lengths[rng() % 6]);
    collect(fs.get(), tid, beg, end, 0, got);
    // 1-based inclusive [beg, end] is the 0-based [beg - 1, end).
    want += samtools_region(kContigs[tid].name + ":" + std::to_string(beg) + "-" + std::to_string(end));
  }
  EXPECT_GT(got.size(), 1000u);
  EXPECT_EQ(as_text(got, h->header, "random.bam"), want);
  free_all(got);
}

// A read whose exclusive end equals the region start is delivered.
TEST_F(FetchStateTest, ReadEndingAtRegionStartIsInside) {
  auto h = open_indexed(bam);
  std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
  // Take some mapped read of chrB and its end from our own cursor, then ask
  // for the region that starts exactly there.
  fs->fetch(1, 50000, 50100, 50000);
  ASSERT_NE(fs->cur, nullptr);
  // (A read ending on a 16384-base window edge is not in the next window's
  // index chunks, so pick one that does not.)
  while (fs->cur && ((fs->cur->core.flag & 4) || fs->cur->cached_end % 16384 == 0)) fs->next();
  ASSERT_NE(fs->cur, nullptr);
  std::string name = bam1_qname(fs->cur);
  int32_t e = fs->cur->cached_end;
  ASSERT_GT(e, fs->cur->core.pos);
  std::vector<bam1_t*> got;
  collect(fs.get(), 1, e, e + 5, 0, got);
  bool seen = false;
  for (bam1_t* b : got) seen |= name == bam1_qname(b);
  EXPECT_TRUE(seen) << name << " ends at " << e;
  free_all(got);
}

// Walking a contig in adjacent windows (minpos = window start) delivers every
// read once, in file order, without seeking between windows; afterwards the
// reads without coordinates come, and a second fetch of them continues.
TEST_F(FetchStateTest, AdjacentWindowsAndNoCoor) {
  auto h = open_indexed(bam);
  std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
  const int window = 7919;
  for (int tid = 0; tid < static_cast<int>(kContigs.size()); ++tid) {
    SCOPED_TRACE(kContigs[tid].name);
    std::vector<bam1_t*> got;
    int64_t seeks = h->stats.seeks;
    int fills = 0;
    for (int beg = 0; beg < kContigs[tid].len; beg += window, ++fills) {
      size_t before = got.size();
      collect(fs.get(), tid, beg, std::min(kContigs[tid].len, beg + window), beg, got);
      for (size_t k = before; k < got.size(); ++k) ASSERT_GE(got[k]->core.pos, beg);
    }
    EXPECT_LE(h->stats.seeks - seeks, 1);
    EXPECT_EQ(as_text(got, h->header, "walk.bam"), samtools_region(kContigs[tid].name));
    free_all(got);
  }
  std::vector<bam1_t*> nocoor;
  collect(fs.get(), -1, 0, 0, 0, nocoor);
  EXPECT_EQ(nocoor.size(), 300u);
  EXPECT_EQ(as_text(nocoor, h->header, "nocoor.bam"), samtools_region("*"));
  size_t n = nocoor.size();
  collect(fs.get(), -1, 0, 0, 0, nocoor);
  EXPECT_EQ(nocoor.size(), n);
  free_all(nocoor);
  EXPECT_GT(h->stats.fills, 0);
  EXPECT_GT(h->stats.records, 0);
}

// A region without reads leaves cur null; the cursor goes on with the next
// region, and the records without coordinates can be fetched after contigs
// in any order of regions.
TEST_F(FetchStateTest, EmptyRegionThenOthers) {
  auto h = open_indexed(bam);
  std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
  fs->fetch(2, 45000, 46000, 45000);  // chrC reads all start before 30000 + 100
  EXPECT_EQ(fs->cur, nullptr);
  std::vector<bam1_t*> got;
  collect(fs.get(), 0, 1000, 1200, 0, got);
  EXPECT_EQ(as_text(got, h->header, "after-empty.bam"), samtools_region("chrA:1000-1200"));
  free_all(got);
  collect(fs.get(), -1, 0, 0, 0, got);
  EXPECT_EQ(got.size(), 300u);
  free_all(got);
  collect(fs.get(), 1, 70000, 71000, 0, got);
  EXPECT_EQ(as_text(got, h->header, "after-nocoor.bam"), samtools_region("chrB:70000-71000"));
  free_all(got);
}

// A file with no mapped reads: the index knows no mapped data, so the
// records without coordinates are found by rereading the header.
TEST_F(FetchStateTest, NoCoorOnlyFile) {
  std::string only = dir->file("only-unplaced.bam");
  bamtest::make_sorted_bam(only, {{"chrZ", 1000, 0, 1}}, 25, 5);
  auto h = open_indexed(only);
  std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
  std::vector<bam1_t*> got;
  collect(fs.get(), 0, 0, 1000, 0, got);
  EXPECT_TRUE(got.empty());
  collect(fs.get(), -1, 0, 0, 0, got);
  EXPECT_EQ(got.size(), 25u);
  EXPECT_EQ(as_text(got, h->header, "only-out.bam"),
            testutil::run_output("samtools view --no-PG '" + only + "'"));
  free_all(got);
}

// An index whose bins lack the pseudo-bin makes the reader scan forward from
// the last chunk end to the first record without coordinates.
TEST_F(FetchStateTest, NoCoorWithoutPseudoBins) {
  std::string copy = dir->file("nopseudo.bam");
  ASSERT_EQ(testutil::run("cp '" + bam + "' '" + copy + "'"), 0);
  // Rewrite the BAI without bin 37450.
  std::string in = testutil::read_file(bam + ".bai"), out;
  size_t p = 0;
  auto take = [&](size_t n) {
    std::string s = in.substr(p, n);
    p += n;
    return s;
  };
  auto u32 = [](const std::string& s) {
    uint32_t v;
    memcpy(&v, s.data(), 4);
    return v;
  };
  out += take(4);
  std::string nref = take(4);
  out += nref;
  for (uint32_t r = 0; r < u32(nref); ++r) {
    uint32_t n_bin = u32(take(4));
    std::string bins;
    uint32_t kept = 0;
    for (uint32_t k = 0; k < n_bin; ++k) {
      std::string bin = take(4);
      std::string nchunk = take(4);
      std::string chunks = take(16 * size_t(u32(nchunk)));
      if (u32(bin) == 37450) continue;
      bins += bin + nchunk + chunks;
      ++kept;
    }
    bamtest::put32(out, kept);
    out += bins;
    std::string n_intv = take(4);
    out += n_intv + take(8 * size_t(u32(n_intv)));
  }
  out += in.substr(p);
  testutil::write_file(copy + ".bai", out);
  auto h = open_indexed(copy);
  std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
  std::vector<bam1_t*> got;
  collect(fs.get(), -1, 0, 0, 0, got);
  EXPECT_EQ(as_text(got, h->header, "nopseudo-out.bam"), samtools_region("*"));
  free_all(got);
}

// Clones share the index and read on their own; their counters go to the
// parent.
TEST_F(FetchStateTest, CloneReadsIndependently) {
  auto h = open_indexed(bam);
  std::unique_ptr<BAMHandle> c(h->clone());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->index, h->index);
  c->setHeader(h->header);
  std::unique_ptr<BAMHandle::FetchState> a(h->newFetchState()), b(c->newFetchState());
  std::vector<bam1_t*> ga, gb;
  collect(a.get(), 0, 5000, 9000, 0, ga);
  collect(b.get(), 1, 5000, 9000, 0, gb);
  collect(a.get(), 1, 5000, 9000, 0, ga);
  collect(b.get(), 0, 5000, 9000, 0, gb);
  EXPECT_EQ(as_text(ga, h->header, "ca.bam"), samtools_region("chrA:5000-9000") + samtools_region("chrB:5000-9000"));
  EXPECT_EQ(as_text(gb, h->header, "cb.bam"), samtools_region("chrB:5000-9000") + samtools_region("chrA:5000-9000"));
  free_all(ga);
  free_all(gb);
  c->setHeader(nullptr);
}

// Missing, stale and unusable indexes, and a file cut behind the index.
TEST_F(FetchStateTest, IndexAndReadFailures) {
  {  // opened without index
    std::unique_ptr<BAMHandle> h(openReadFile(bam.c_str(), nullptr, false));
    ASSERT_EQ(h->readHeader(), 0);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    try {
      fs->fetch(0, 0, 100, 0);
      FAIL() << "no exception";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Index not loaded for BAM file " + bam), std::string::npos) << e.what();
    }
  }
  {  // no .bai next to the file
    std::string lone = dir->file("lone.bam");
    ASSERT_EQ(testutil::run("cp '" + bam + "' '" + lone + "'"), 0);
    try {
      delete openReadFile(lone.c_str(), nullptr, true);
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to load index file " + dir->file("lone")), std::string::npos) << e.what();
    }
    EXPECT_FALSE(testutil::file_exists(lone + ".bai"));  // never built
  }
  {  // a .bai of another file with fewer references
    std::string one = dir->file("one.bam");
    bamtest::make_sorted_bam(one, {{"chrA", 300000, 50, 1000}}, 0, 3);
    std::string stale = dir->file("stale.bam");
    ASSERT_EQ(testutil::run("cp '" + bam + "' '" + stale + "' && cp '" + one + ".bai' '" + stale + ".bai'"), 0);
    std::unique_ptr<BAMHandle> h(openReadFile(stale.c_str(), nullptr, true));
    ASSERT_EQ(h->readHeader(), 0);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    try {
      fs->fetch(2, 0, 100, 0);
      FAIL() << "no exception";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Incorrect bam index file format for file " + stale), std::string::npos)
          << e.what();
    }
    // Once the header is held, setting such an index fails at once.
    BamIndex* idx = new BamIndex(one.c_str(), "0");
    idx->load(one.c_str());
    EXPECT_THROW(h->setIndex(idx), RuntimeError);
  }
  {  // the data ends before what the index points at
    std::string cut = dir->file("cut.bam");
    std::string data = testutil::read_file(bam);
    testutil::write_file(cut, data.substr(0, data.size() / 2));
    ASSERT_EQ(testutil::run("cp '" + bam + ".bai' '" + cut + ".bai'"), 0);
    std::unique_ptr<BAMHandle> h(openReadFile(cut.c_str(), nullptr, true));
    ASSERT_EQ(h->readHeader(), 0);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    try {
      for (int beg = 0; beg < 150000; beg += 10000) {
        fs->fetch(1, beg, beg + 10000, beg);
        while (fs->cur) fs->next();
      }
      FAIL() << "no exception";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to read " + cut + ": "), std::string::npos) << e.what();
    }
  }
}

// Runs only inside the child started by DumpStatPrintsOneLinePerHandle.
TEST_F(FetchStateTest, DumpStatChild) {
  if (!getenv("BAMCACHE_DUMPSTAT")) GTEST_SKIP() << "child of DumpStatPrintsOneLinePerHandle";
  auto h = open_indexed(bam);
  {
    std::unique_ptr<BAMHandle> c(h->clone());
    c->setHeader(h->header);
    std::unique_ptr<BAMHandle::FetchState> a(h->newFetchState()), b(c->newFetchState());
    std::vector<bam1_t*> got;
    collect(a.get(), 0, 1000, 2000, 0, got);
    collect(b.get(), 1, 1000, 2000, 0, got);
    collect(b.get(), 1, 2000, 3000, 2000, got);
    free_all(got);
    c->setHeader(nullptr);
  }
  // A handle that never fetched prints nothing.
  std::unique_ptr<BAMHandle> idle(openReadFile(bam.c_str(), nullptr, false));
}

// With BAMCACHE_DUMPSTAT set, a handle that served fetches prints one line
// at its end, holding its clones' counters too; clones print nothing.
TEST_F(FetchStateTest, DumpStatPrintsOneLinePerHandle) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string err = testutil::run_output("BAMCACHE_DUMPSTAT=1 '" + std::string(exe) +
                                         "' --gtest_filter=FetchStateTest.DumpStatChild 2>&1 >/dev/null");
  size_t first = err.find("stat: total ");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("stat: total ", first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("stat: total 3/"), std::string::npos) << err;
  EXPECT_NE(err.find(" records/skipped/dropped/fetched "), std::string::npos) << err;
  EXPECT_NE(err.find("/sorted.bam\n"), std::string::npos) << err;
}
