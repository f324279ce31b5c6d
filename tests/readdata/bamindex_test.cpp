// BAI index: loading samtools' indexes, region queries judged by samtools
// view, byte-exact saving, and damaged or missing index files.
#include "readdata/BamIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/bamimpl.h"
#include "support/test_util.h"
#include "tests/readdata/bam_test_util.h"

using testutil::TempDir;

namespace {

// Wraps a path or region for the shell commands below. Nothing inside is escaped, so the argument
// itself must not hold a single quote.
std::string q(const std::string& s) { return "'" + s + "'"; }

// One key per record: name, flag and 1-based position, as samtools prints them.
std::string key(const std::string& name, int flag, int pos1) {
  return name + "\t" + std::to_string(flag) + "\t" + std::to_string(pos1);
}

// Runs samtools view on the region and keeps columns 1, 2 and 4 (name, flag, position), which is
// the text key() builds, so both sides compare as plain strings. A multiset keeps count of
// repeated keys; a set would hide a record delivered twice.
std::multiset<std::string> samtools_keys(const std::string& bam, const std::string& region) {
  std::string out = testutil::run_output("samtools view " + q(bam) + " " + q(region) + " | cut -f1,2,4");
  std::multiset<std::string> keys;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    keys.insert(out.substr(at, nl - at));
    at = nl + 1;
  }
  return keys;
}

// Records read from the chunks that overlap [beg, end) of tid.
std::multiset<std::string> chunk_keys(BAMImpl& bam, const std::vector<BamChunk>& chunks, int tid, int beg, int end,
                                      size_t* scanned) {
  std::multiset<std::string> keys;
  // One record buffer serves all chunks: it starts null, bam_read1 fills it, and it is freed once
  // after the last chunk.
  bam1_t* b = nullptr;
  for (const BamChunk& c : chunks) {
    EXPECT_EQ(0, bam.seek(static_cast<int64_t>(c.beg)));
    // tell() gives the virtual offset of the next record, so a record belongs to the chunk when it
    // starts before c.end, even if its bytes run past that point.
    while (static_cast<uint64_t>(bam.tell()) < c.end) {
      int r = bam.bam_read1(b);
      EXPECT_GE(r, 0) << bam.errorText();
      // EXPECT_GE does not leave the function, so this break is what ends the loop on an error or
      // at the end of the file.
      if (r <= 0) break;
      // Counts each record read, including those the overlap test rejects. The caller's counter is
      // never reset here and adds up over calls.
      ++*scanned;
      const bam1_core_t& k = b->core;
      // A record without a CIGAR is taken as one base long. The next line does the same for a
      // CIGAR that consumes no reference bases, since a zero-length interval could miss a query
      // starting at its position.
      int32_t e = k.n_cigar ? bam1_end_pos(b, bam1_cigar(b)) : k.pos + 1;
      if (e <= k.pos) e = k.pos + 1;
      // Chunks may hold neighbours of the wanted reads, so the half-open overlap is tested per
      // record. For beg 100 and end 200, a read covering 50 to 100 is out because e > beg fails,
      // while one starting at 199 is in. The key gets pos + 1 because samtools prints 1-based
      // positions.
      if (k.tid == tid && k.pos < end && e > beg) keys.insert(key(bam1_qname(b), k.flag, k.pos + 1));
    }
  }
  bam1_free(b);
  return keys;
}

// Builds two sorted and indexed BAM files once for the whole suite and shares them through static
// members. The tests only read these files and put their own output under other names in the same
// directory.
class IndexedBam : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir null, and SetUp reads that as the sign that no files exist.
    if (!testutil::have_tool("samtools")) return;
    dir = new TempDir();
    bam = dir->file("in.bam");
    // chrC gets no reads and serves as the empty contig. The 25 comes back as the number of
    // unplaced records in SummariesAgreeWithSamtools.
    bamtest::make_sorted_bam(bam,
                             {{"chrA", 3000000, 1500, 2900000}, {"chrB", 200000, 400, 150000}, {"chrC", 5000, 0, 1}},
                             25, 7);
    // A few reads spanning large bins, merged into a second file.
    long_bam = dir->file("long.bam");
    std::string sam = "@SQ\tSN:c1\tLN:100000000\n";
    // The N operations skip reference bases, so ten-base reads span 70010, 1000010, 9000010 and
    // 40000010 bases. The first is too long for a 16384-base bin and the third for an 8388608-base
    // bin, so the coarse bin levels get chunks too. The plain 10M read stays small.
    const char* cigars[] = {"5M70000N5M", "5M1000000N5M", "5M9000000N5M", "5M40000000N5M", "10M"};
    int pos = 1;
    for (int i = 0; i < 40; ++i) {
      sam += "L" + std::to_string(i) + "\t0\tc1\t" + std::to_string(pos) + "\t30\t" + cigars[i % 5] +
             "\t*\t0\t0\tACGTACGTAC\t*\n";
      // The gap grows by 997 each round, so positions rise and the last read starts at 1 + 997 *
      // 780 = 777661. Even a 40000010-base span from there stays inside the contig of 100000000.
      pos += 997 * (i + 1);
    }
    testutil::write_file(long_bam + ".sam", sam);
    ASSERT_EQ(0, testutil::run("samtools sort --no-PG -o " + q(long_bam) + " " + q(long_bam + ".sam") + " 2>/dev/null"));
    ASSERT_EQ(0, testutil::run("samtools index " + q(long_bam)));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!dir) PELMORIX_TOOL_MISSING() << "samtools missing";
  }
  static TempDir* dir;
  static std::string bam, long_bam;
};
TempDir* IndexedBam::dir = nullptr;
std::string IndexedBam::bam;
std::string IndexedBam::long_bam;

// A BAI file with the bins of every reference in ascending order (samtools
// writes them in hash-table order; the content is the same).
std::string canonical_bai(const std::string& f) {
  size_t at = 0;
  // Cuts the next n bytes and moves the cursor. All parsing below goes through it, so the order of
  // the calls is the file layout, and a short file throws instead of giving a partial string.
  auto take = [&](size_t n) {
    if (at + n > f.size()) throw std::runtime_error("short BAI");
    std::string s = f.substr(at, n);
    at += n;
    return s;
  };
  auto u32 = [&](const std::string& s) {
    // Copies four bytes in host order, which matches the little-endian BAI format on a
    // little-endian machine.
    uint32_t v;
    memcpy(&v, s.data(), 4);
    return v;
  };
  std::string out = take(4);
  std::string nref = take(4);
  out += nref;
  for (uint32_t r = 0; r < u32(nref); ++r) {
    std::string nbin = take(4);
    out += nbin;
    // The map sorts by bin number, and each value keeps the bin's raw bytes, number and count
    // included, so writing the values out in turn rebuilds the section.
    std::map<uint32_t, std::string> bins;
    for (uint32_t b = 0; b < u32(nbin); ++b) {
      std::string bin = take(4), n = take(4);
      // A chunk is two 64-bit offsets, 16 bytes. The count is widened to size_t first so that the
      // product cannot wrap at 32 bits.
      bins[u32(bin)] = bin + n + take(16 * size_t(u32(n)));
    }
    for (auto& [k, v] : bins) out += v;
    std::string nintv = take(4);
    out += nintv + take(8 * size_t(u32(nintv)));
  }
  // Whatever follows the last reference, such as the count of unplaced records, is passed on
  // unchanged. It may be absent.
  return out + f.substr(at);
}

// Loads an index made by samtools, saves it again and compares the bytes with the sorted form of
// the original. This holds only while save writes the bins in ascending order. The two htslib
// files join when their indexes are present.
TEST_F(IndexedBam, SaveMatchesSamtoolsIndex) {
  std::vector<std::string> inputs = {bam, long_bam};
  std::string range = std::string(testutil::htslib_test_dir()) + "/range.bam";
  if (testutil::file_exists(range + ".bai")) inputs.push_back(range);
  std::string colons = std::string(testutil::htslib_test_dir()) + "/colons.bam";
  if (testutil::file_exists(colons + ".bai")) inputs.push_back(colons);
  for (const std::string& path : inputs) {
    // Mode "0" reads an existing index; when there is none, load throws rather than building one.
    BamIndex idx(path.c_str(), "0");
    ASSERT_EQ(0, idx.load(path.c_str()));
    std::string out = dir->file("copy.bai");
    ASSERT_EQ(0, idx.save(out.c_str()));
    std::string theirs = testutil::read_file(path + ".bai"), ours = testutil::read_file(out);
    EXPECT_TRUE(canonical_bai(theirs) == ours) << path;
    // Where samtools' bins happen to be ascending the files are byte-identical.
    if (canonical_bai(theirs) == theirs) { EXPECT_TRUE(theirs == ours) << path; }
    // And what we wrote loads back to the same tables.
    BamIndex again(path.c_str(), "0");
    // load takes the path of the BAM and looks for the index beside it, so the saved copy is
    // renamed to copy.bam.bai next to an empty copy.bam. The rename also removes copy.bai before
    // the next input writes it.
    std::string copyBam = dir->file("copy.bam");
    testutil::write_file(copyBam, "");
    std::rename(out.c_str(), (copyBam + ".bai").c_str());
    again.load(copyBam.c_str());
    EXPECT_EQ(1, compareBamIndex(idx, again, stderr));
  }
}

TEST_F(IndexedBam, ChunksHoldExactlyTheReadsOfSamtools) {
  struct Source {
    std::string path;
    std::vector<std::pair<std::string, int>> contigs;
  } sources[] = {{bam, {{"chrA", 3000000}, {"chrB", 200000}, {"chrC", 5000}}}, {long_bam, {{"c1", 100000000}}}};
  // The seed is fixed and mt19937 is fully specified, so each run asks the same regions.
  std::mt19937 rng(11);
  size_t total = 0, scanned = 0;
  for (const Source& s : sources) {
    BamIndex idx(s.path.c_str(), "0");
    idx.load(s.path.c_str());
    BAMImpl reader(s.path.c_str());
    ASSERT_EQ(0, reader.open("r"));
    ASSERT_EQ(0, reader.readHeader());
    for (int i = 0; i < 40; ++i) {
      int tid = static_cast<int>(rng() % s.contigs.size());
      int len = s.contigs[tid].second;
      // Every fourth query is one base wide. Of the others, those with i divisible by 3 reach up
      // to 400000 bases and the rest up to 20000, so both single windows and many bins at once are
      // covered.
      int width = i % 4 == 0 ? 1 : static_cast<int>(rng() % (i % 3 == 0 ? 400000 : 20000)) + 1;
      int beg = static_cast<int>(rng() % static_cast<unsigned>(len));
      int end = std::min(len, beg + width);
      std::vector<BamChunk> chunks;
      ASSERT_EQ(0, idx.query(tid, beg, end, &chunks));
      // The comparison is strict: chunks that merely touch, such as 10-50 and 50-90, must already
      // have been joined by query.
      for (size_t k = 1; k < chunks.size(); ++k) EXPECT_LT(chunks[k - 1].end, chunks[k].beg);  // sorted, disjoint
      // Turns the 0-based half-open interval into samtools' 1-based inclusive one: beg 99 and end
      // 200 become 100-200.
      std::string region = s.contigs[tid].first + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
      std::multiset<std::string> want = samtools_keys(s.path, region);
      EXPECT_EQ(want, chunk_keys(reader, chunks, tid, beg, end, &scanned)) << region;
      total += want.size();
    }
    // A whole contig.
    std::vector<BamChunk> chunks;
    // The end lies above 2^29, the limit of the binning, and query must accept it. chunk_keys
    // takes an int, which cannot hold 2^31, so it gets 2^30, still past either contig.
    idx.query(0, 0, 1u << 31, &chunks);
    std::multiset<std::string> want = samtools_keys(s.path, s.contigs[0].first);
    EXPECT_EQ(want, chunk_keys(reader, chunks, 0, 0, 1 << 30, &scanned));
    total += want.size();
  }
  // Without this lower bound the comparisons could all pass on empty sets.
  EXPECT_GT(total, 500u);
  // The index narrows the reads scanned (every region above read less than the file).
  EXPECT_LT(scanned, 120u * 1925);
}

TEST_F(IndexedBam, SummariesAgreeWithSamtools) {
  BamIndex idx(bam.c_str(), "0");
  idx.load(bam.c_str());
  EXPECT_EQ(3, idx.n_ref);
  EXPECT_EQ(25u, idx.n_no_coor);
  std::string count = testutil::run_output("samtools view -c " + q(bam));
  // countRecords adds the mapped and unmapped counts of the pseudo-bins to n_no_coor, so it must
  // equal the number of records samtools counts in the whole file.
  EXPECT_EQ(std::stoull(count), idx.countRecords());
  // Where the unplaced records begin: reading from there gives exactly them.
  auto [off, exact] = idx.maxOffset(0);
  EXPECT_TRUE(exact);
  BAMImpl reader(bam.c_str());
  ASSERT_EQ(0, reader.open("r"));
  ASSERT_EQ(0, reader.readHeader());
  // The header is read before the seek, because readHeader works from the start of the file.
  ASSERT_EQ(0, reader.seek(static_cast<int64_t>(off)));
  bam1_t* b = nullptr;
  int n = 0;
  while (reader.bam_read1(b) > 0) {
    EXPECT_EQ(-1, b->core.tid);
    ++n;
  }
  bam1_free(b);
  EXPECT_EQ(25, n);
  auto [last, ex1] = idx.maxOffset(1);
  // With argument 1 the offset is only an estimate, flagged false, and lies before the start of
  // the unplaced records.
  EXPECT_FALSE(ex1);
  EXPECT_LT(last, off);
  // The contig without reads has no chunks.
  std::vector<BamChunk> none;
  EXPECT_EQ(0, idx.query(2, 0, 5000, &none));
  EXPECT_TRUE(none.empty());
}

// ---- indexes built by hand

// Two references; the first with chunks in three bins and a pseudo-bin.
void fill_small(BamIndex& idx) {
  // Bins 4681 and 4682 are the first two 16384-base windows, and 585 is the 131072-base bin that
  // covers both.
  idx.imap[0][4681] = {{100, 200}, {300, 400}};
  idx.imap[0][4682] = {{500, 600}};
  idx.imap[0][585] = {{50, 700}};
  // The first pair of the pseudo-bin is an offset range, 50 to 700. The second is not a range but
  // two counts: 4 mapped and 1 unmapped record.
  idx.imap[0][BAM_MAX_BIN] = {{50, 700}, {4, 1}};
  // The 0 for window 1 means that no offset is recorded for it, not that reads start at offset 0.
  idx.lmap[0] = {100, 0, 500};
}

TEST(BamIndexQuery, RulesOfTheChunkList) {
  // An integer as second argument makes an empty index with that many references in memory; a
  // string there selects the load mode.
  BamIndex idx("x.bai", 2);
  fill_small(idx);
  std::vector<BamChunk> out;
  // A negative reference or a start behind the end returns 1. An empty interval such as 10-10 is
  // valid and returns 0 without chunks.
  EXPECT_EQ(1, idx.query(-1, 0, 10, &out));
  EXPECT_EQ(1, idx.query(0, 10, 5, &out));
  EXPECT_EQ(0, idx.query(0, 10, 10, &out));
  EXPECT_TRUE(out.empty());
  // Window 0: bins 0, 1, 9, 73, 585, 4681; linear minimum 100.
  EXPECT_EQ(0, idx.query(0, 0, 100, &out));
  EXPECT_EQ((std::vector<BamChunk>{{50, 700}}), out);  // the others lie inside it
  // Window 1 has linear entry 0: falls back to window 0's 100. Bin 4682 only at this level.
  out.clear();
  BamIndex idx2("y.bai", 1);
  idx2.imap[0][4681] = {{10, 50}, {20, 40}, {60, 70}};
  idx2.imap[0][4682] = {{50, 90}, {95, 99}};
  idx2.lmap[0] = {10, 0};
  // Bases 16384 to 16390 lie in window 1, so bin 4681 is not visited and its chunk 60-70 does not
  // appear. The minimum falls back to 10, which drops neither chunk of bin 4682.
  EXPECT_EQ(0, idx2.query(0, 16384, 16390, &out));
  EXPECT_EQ((std::vector<BamChunk>{{50, 90}, {95, 99}}), out);
  out.clear();
  EXPECT_EQ(0, idx2.query(0, 0, 20000, &out));
  EXPECT_EQ((std::vector<BamChunk>{{10, 90}, {95, 99}}), out);  // (20,40) dropped, (60,70) inside, (10,50)+(50,90) joined
  // A start past the linear index uses its last entry; a chunk ending at the minimum is kept.
  idx2.lmap[0] = {40, 50};
  out.clear();
  EXPECT_EQ(0, idx2.query(0, 0, 1 << 20, &out));
  EXPECT_EQ((std::vector<BamChunk>{{10, 90}, {95, 99}}), out);
  out.clear();
  EXPECT_EQ(0, idx2.query(0, 5 * 16384, 5 * 16384 + 10, &out));  // minimum 50: only level-0..4 bins apply
  EXPECT_TRUE(out.empty());
  // Bin 0 covers the whole coordinate range, so each query visits it. With the minimum at 50, the
  // chunk 45-50 ends exactly there and stays, while 30-49 ends before it and is dropped.
  idx2.imap[0][0] = {{45, 50}, {30, 49}};
  EXPECT_EQ(0, idx2.query(0, 5 * 16384, 5 * 16384 + 10, &out));
  EXPECT_EQ((std::vector<BamChunk>{{45, 50}}), out);
  // End above 2^29 behaves as 2^29; earlier contents of out are merged in.
  out = {{1000, 2000}};
  EXPECT_EQ(0, idx2.query(0, 0, 0xFFFFFFF0u, &out));
  EXPECT_EQ((std::vector<BamChunk>{{10, 90}, {95, 99}, {1000, 2000}}), out);
  // This form of query takes its bounds from the region and puts the chunks into the region
  // itself.
  BamIndexRegion region;
  region.tid = 0;
  region.beg = 0;
  region.end = 100;
  EXPECT_EQ(0, idx2.query(region));
  EXPECT_FALSE(region.chunks.empty());
}

TEST(BamIndexQuery, ReferenceBeyondTheIndex) {
  BamIndex idx("x.bai", 2);
  fill_small(idx);
  std::vector<BamChunk> out;
  testing::internal::CaptureStderr();
  // Reference 2 is the first one past an index of two. The result is 0 with no chunks plus a
  // warning, so a BAM with more contigs than its index does not fail.
  EXPECT_EQ(0, idx.query(2, 0, 100, &out));
  EXPECT_EQ(0, idx.query(7, 0, 100, &out));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.empty());
  EXPECT_NE(std::string::npos, err.find("has 2 references"));
  EXPECT_EQ(err.find("Warning"), err.rfind("Warning"));  // warned once
}

TEST(BamIndexSummary, MaxOffsetAndCounts) {
  BamIndex empty("e.bai", 3);
  // An index without chunks answers with the largest 64-bit value and true, whichever argument is
  // given.
  EXPECT_EQ(std::make_pair(~uint64_t(0), true), empty.maxOffset(0));
  EXPECT_EQ(std::make_pair(~uint64_t(0), true), empty.maxOffset(1));
  BamIndex idx("x.bai", 2);
  fill_small(idx);
  // 700 is the end of the pseudo-bin's offset range, hence exact.
  EXPECT_EQ(std::make_pair(uint64_t(700), true), idx.maxOffset(0));
  EXPECT_EQ(std::make_pair(uint64_t(500), false), idx.maxOffset(1));
  // Reference 1 now has a chunk but no pseudo-bin: the offset moves up to 900 and the flag turns
  // false.
  idx.imap[1][4681] = {{800, 900}};
  EXPECT_EQ(std::make_pair(uint64_t(900), false), idx.maxOffset(0));
  idx.n_no_coor = 3;
  // 4 mapped + 1 unmapped from the pseudo-bin of reference 0, plus 3 without coordinates. The
  // chunk of reference 1 adds nothing, as chunks carry no counts.
  EXPECT_EQ(8u, idx.countRecords());
}

TEST(BamIndexFile, SaveEmptyAndCloseRules) {
  TempDir dir;
  BamIndex empty(dir.file("e.bai").c_str(), 0);
  // close() on an index made for writing saves it under the name given to the constructor. An
  // empty one takes 16 bytes: 4 of magic, 4 for the reference count and 8 for n_no_coor.
  ASSERT_EQ(0, empty.close());
  EXPECT_EQ(16u, testutil::read_file(dir.file("e.bai")).size());
  BamIndex skipped(dir.file("s.bai").c_str(), 1);
  // -2 is also what bi_add returns for positions out of range. close() hands this status back,
  // prints the reason and leaves no file behind.
  skipped.status = -2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-2, skipped.close());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Read alignments are out of range for bam index. Skip generating"));
  EXPECT_FALSE(testutil::file_exists(dir.file("s.bai")));
  BamIndex reading(dir.file("r.bam").c_str(), "0");
  EXPECT_EQ(0, reading.close());
  EXPECT_THROW(empty.save((dir.path() + "/no/such/dir.bai").c_str()), InvalidArgument);
}

// Gives the four bytes of v as they lie in memory, which is the BAI byte order on a little-endian
// machine.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }
std::string le64(uint64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); }

// No BAI beside a ".bam": the message names both names tried and, when
// a CSI index is there, says that it is not read.
TEST(BamIndexFile, MissingIndexNamesTheCandidates) {
  TempDir dir;
  // The order of the cases matters: the second one creates the CSI file in the shared directory,
  // where it would change the message of the first.
  const struct {
    bool csi;
    std::string tail;
  } cases[] = {
      {false, ", No such file or directory"},
      {true, ", No such file or directory; " + dir.file("x.bam.csi") + " is a CSI index, which is not read (make a BAI index)"},
  };
  for (const auto& c : cases) {
    if (c.csi) testutil::write_file(dir.file("x.bam.csi"), "CSI\1");
    try {
      BamIndex idx(dir.file("x.bam").c_str(), "0");
      idx.load(dir.file("x.bam").c_str());
      ADD_FAILURE();
    } catch (const InvalidArgument& e) {
      EXPECT_EQ("Error: Failed to load index file " + dir.file("x.bam.bai") + " or " + dir.file("x.bai") + c.tail,
                std::string(e.what()));
    }
  }
}

TEST(BamIndexFile, LoadNamesAndDamage) {
  TempDir dir;
  // One reference, bin 4681 listed twice (the second listing wins), no n_no_coor.
  std::string bai = "BAI\1" + le32(1) + le32(2) + le32(4681) + le32(1) + le64(1) + le64(2) + le32(4681) + le32(1) +
                    le64(7) + le64(9) + le32(1) + le64(7);
  // Only the stem name sample.bai exists at this point, so loading for sample.bam has to fall
  // through from sample.bam.bai to it.
  testutil::write_file(dir.file("sample.bai"), bai);
  {
    BamIndex idx(dir.file("sample.bam").c_str(), "0");
    ASSERT_EQ(0, idx.load(dir.file("sample.bam").c_str()));
    EXPECT_EQ(0u, idx.n_no_coor);
    ASSERT_EQ(1, idx.n_ref);
    EXPECT_EQ((std::vector<BamChunk>{{7, 9}}), idx.imap[0][4681]);
    EXPECT_EQ((std::vector<uint64_t>{7}), idx.lmap[0]);
  }
  {
    // The extension is matched without regard to case, so .BAM is stripped like .bam.
    BamIndex idx(dir.file("sample.BAM").c_str(), "0");
    EXPECT_EQ(0, idx.load(dir.file("sample.BAM").c_str()));
  }
  // "<path>.bai" is preferred.
  testutil::write_file(dir.file("sample.bam.bai"), "BAI\1" + le32(0) + le64(5));
  {
    BamIndex idx(dir.file("sample.bam").c_str(), "0");
    idx.load(dir.file("sample.bam").c_str());
    // No references and a count of 5 identify the new file; sample.bai beside it has one reference
    // and no count.
    EXPECT_EQ(0, idx.n_ref);
    EXPECT_EQ(5u, idx.n_no_coor);
  }
  // Only "<path>.bai" for other names; the message names it.
  testutil::write_file(dir.file("sample.cram.bai"), bai);
  try {
    // Stripping .tmp would lead to sample.cram.bai, which was just written. The expected failure
    // shows that the stem is tried only for BAM names.
    BamIndex idx(dir.file("sample.cram.tmp").c_str(), "0");
    idx.load(dir.file("sample.cram.tmp").c_str());
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ("Error: Failed to load index file " + dir.file("sample.cram.tmp.bai") + ", No such file or directory",
              std::string(e.what()));
  }
  // A full but wrong magic must raise InvalidArgument, while missing data must raise RuntimeError
  // with an offset. The good file has 72 bytes: cutting at 30 leaves 10 of the 16 bytes of the
  // first chunk, and cutting 3 off the end splits the only linear entry. The huge counts are
  // followed by just 8 bytes.
  struct Bad {
    const char* what;
    std::string bytes;
    bool invalidArgument;
  } bad[] = {
      {"magic", "BAM\1" + le32(0), true},
      {"short magic", "BA", false},
      {"cut in the bins", bai.substr(0, 30), false},
      {"cut in the linear index", bai.substr(0, bai.size() - 3), false},
      {"huge chunk count", "BAI\1" + le32(1) + le32(1) + le32(4681) + le32(0x7FFFFFFF) + le64(1), false},
      {"huge linear count", "BAI\1" + le32(1) + le32(0) + le32(0xFFFFFFFF) + le64(1), false},
      {"negative reference count", "BAI\1" + le32(0xFFFFFFFF), false},
  };
  for (const Bad& b : bad) {
    testutil::write_file(dir.file("bad.bam.bai"), b.bytes);
    BamIndex idx(dir.file("bad.bam").c_str(), "0");
    try {
      idx.load(dir.file("bad.bam").c_str());
      ADD_FAILURE() << b.what;
    } catch (const InvalidArgument& e) {
      EXPECT_TRUE(b.invalidArgument) << b.what;
      EXPECT_NE(nullptr, strstr(e.what(), "Incorrect bam index file format for file")) << b.what;
    } catch (const RuntimeError& e) {
      EXPECT_FALSE(b.invalidArgument) << b.what;
      EXPECT_NE(nullptr, strstr(e.what(), "corrupted/truncated file at offset")) << b.what;
    }
  }
}

TEST(BamIndexFile, CompareAndPrint) {
  BamIndex a("a.bai", 2), b("b.bai", 2);
  fill_small(a);
  fill_small(b);
  EXPECT_EQ(1, compareBamIndex(a, b, nullptr));
  // Offsets shifted by one constant still compare equal.
  for (auto& [bin, chunks] : b.imap[0])
    if (bin != BAM_MAX_BIN)
      for (BamChunk& c : chunks) c.beg += 1000, c.end += 1000;
  for (uint64_t& v : b.lmap[0])
    if (v) v += 1000;
  // The pseudo-bin of b was not shifted and its zero linear entry stayed zero, yet the result is
  // still 1.
  EXPECT_EQ(1, compareBamIndex(b, a, nullptr));
  // This end is now 1001 above its partner in a (1601 against 600) while the other offsets differ
  // by 1000, so no single shift fits any more.
  b.imap[0][4682][0].end += 1;
  char* text = nullptr;
  size_t len = 0;
  // The buffer pointer and length are valid only after fclose or a flush, so the stream is closed
  // before text is searched. The caller frees the buffer.
  FILE* out = open_memstream(&text, &len);
  EXPECT_EQ(0, compareBamIndex(b, a, out));
  fclose(out);
  // Lines with < come from the first argument, here b, and lines with > from the second.
  EXPECT_NE(nullptr, strstr(text, "< imap[0][4682][0] 1500 1601\n> imap[0][4682][0] 500 600\n"));
  free(text);
  BamIndex c("c.bai", 2);
  fill_small(c);
  c.n_no_coor = 4;
  EXPECT_EQ(0, compareBamIndex(a, c, nullptr));

  // The variable is set just around print and removed afterwards, so it does not reach other tests
  // in this process.
  setenv("bam_index_print", "1", 1);
  out = open_memstream(&text, &len);
  a.print(out);
  fclose(out);
  unsetenv("bam_index_print");
  // Four keys: bins 585, 4681, 4682 and the pseudo-bin. They print in ascending order, which puts
  // 585 first.
  EXPECT_NE(nullptr, strstr(text, "n = 2\ni = 0\n    imap[0].size = 4\n        key = 585 value = \n        50 700\n"));
  EXPECT_NE(nullptr, strstr(text, "    lmap[0].size() = 3\n        100\n        0\n        500\n"));
  free(text);
}

TEST(BamIndexFile, ContigLengthCheck) {
  bam_header_t h{};
  EXPECT_EQ(1, checkBamIndexContigs(nullptr));
  EXPECT_EQ(1, checkBamIndexContigs(&h));
  char n1[] = "ok", n2[] = "huge";
  char* names[] = {n1, n2};
  // 536870911 is 2^29 - 1, the longest contig that passes; one base more is refused. A null header
  // or one without contigs passes as well.
  uint32_t lens[] = {536870911u, 536870912u};
  h.n_targets = 2;
  h.target_name = names;
  h.target_len = lens;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, checkBamIndexContigs(&h));
  EXPECT_EQ("Contig huge length 536870912 is out of range for bam index\n", testing::internal::GetCapturedStderr());
}

}  // namespace
