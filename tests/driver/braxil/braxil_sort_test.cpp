// braxil sort against samtools: every input form, the BAI it writes, the
// query-name order, thread-count independence and standard streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/braxil/braxil.h"
#include "driver/braxil/braxil_cli.h"

using braxiltest::BraxilTest;
using braxiltest::Result;

namespace {

// A final newline adds no extra element and empty text gives an empty vector, so the size equals
// the number of output lines that the tests count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Sorting both sides turns a comparison into one of contents regardless of order. Duplicates stay,
// so a record lost or written twice still shows.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> v = lines(text);
  std::sort(v.begin(), v.end());
  return v;
}

// Per reference of a BAI: the pseudo-bin's (mapped, unmapped), the number of
// bins and of linear entries; plus n_no_coor.
struct BaiRef {
  uint64_t mapped = 0, unmapped = 0;
  // n_bin is the count as stored and includes the pseudo-bin, so a reference with one ordinary bin
  // has n_bin 2 but a single entry in bins.
  int32_t n_bin = 0, n_intv = 0;
  bool has_pseudo = false;
  std::vector<uint32_t> bins;  // bin numbers without the pseudo-bin
};
// ok becomes true only when the whole file has been parsed. On an early return refs may hold just
// the first references, so callers assert ok before they look at anything else.
struct Bai {
  std::vector<BaiRef> refs;
  uint64_t n_no_coor = 0;
  bool ok = false;
};

// Walks the index with a single cursor p. Integers are copied in host byte order, which matches
// the little-endian format only on a little-endian machine.
Bai read_bai(const std::string& path) {
  Bai bai;
  std::string d = testutil::read_file(path);
  size_t p = 0;
  // Either copies n bytes and advances p, or returns false and leaves both the target and p
  // untouched. Each multi-byte field goes through here, so a truncated file ends in an early
  // return instead of a read past the buffer.
  auto take = [&](void* v, size_t n) {
    if (p + n > d.size()) return false;
    memcpy(v, d.data() + p, n);
    p += n;
    return true;
  };
  char magic[4];
  int32_t n_ref;
  if (!take(magic, 4) || memcmp(magic, "BAI\1", 4) || !take(&n_ref, 4)) return bai;
  for (int32_t i = 0; i < n_ref; ++i) {
    BaiRef r;
    if (!take(&r.n_bin, 4)) return bai;
    for (int32_t b = 0; b < r.n_bin; ++b) {
      uint32_t bin;
      int32_t n_chunk;
      if (!take(&bin, 4) || !take(&n_chunk, 4)) return bai;
      for (int32_t c = 0; c < n_chunk; ++c) {
        uint64_t v[2];
        if (!take(v, 16)) return bai;
        // The pseudo-bin is stored like a bin with two chunks, but only the second holds counts:
        // mapped in the first word, unmapped in the second. Chunk 0 is a pair of file offsets,
        // hence the test for c == 1.
        if (bin == 37450 && c == 1) {
          r.mapped = v[0];
          r.unmapped = v[1];
          r.has_pseudo = true;
        }
      }
      if (bin != 37450) r.bins.push_back(bin);
    }
    if (!take(&r.n_intv, 4)) return bai;
    // The linear index is skipped, 8 bytes per entry, so 3 entries move p by 24. If this carries p
    // past the end, the next take fails and ok stays false.
    p += 8 * static_cast<size_t>(r.n_intv);
    bai.refs.push_back(r);
  }
  // The format lets this trailing count be absent; this reader requires it, so an index without it
  // is reported as not ok.
  if (!take(&bai.n_no_coor, 8)) return bai;
  // Leftover bytes also count as failure: the cursor must land exactly on the end.
  bai.ok = p == d.size();
  return bai;
}

class SortTest : public BraxilTest {};

TEST_F(SortTest, EveryInputFormMatchesSamtoolsSort) {
  // A part of the read set in every form (the full set is for the index).
  link({"full.sam"});
  // The forms differ in their container: BGZF with and without compression, plain gzip that is not
  // BGZF, and a raw BAM stream with no gzip layer at all. --no-PG keeps samtools from adding @PG
  // lines, which would upset the header comparison below.
  sh("head -n 40000 full.sam > in.sam && samtools view --no-PG -b -o in.bam in.sam && "
     "samtools view --no-PG -u -o in.u.bam in.sam && bgzip -c in.sam > in.sam.gz && "
     "gzip -c in.sam > in.plain.sam.gz && bgzip -dc in.bam > in.raw.bam && gzip -c in.raw.bam > in.plain.bam.gz");
  sh("samtools sort -o ref.bam in.bam 2>/dev/null");
  const std::vector<std::string> want = sorted_lines(sh("samtools view ref.bam"));
  // Reduces each record to reference, position and strand. The awk term extracts flag bit 0x10:
  // flag 83 gives 5, then 1; flag 99 gives 6, then 0. Records equal in all three may be ordered
  // differently by the two programs, so order is compared on these fields and contents separately.
  const std::string want_order = sh("samtools view ref.bam | awk '{print $3, $4, int($2 / 16) % 2}'");
  const std::string in_header = sh("samtools view -H --no-PG in.bam | grep -v '^@HD'");
  // Guards against a vacuous pass: with an empty or tiny read set the comparisons below would
  // prove little.
  ASSERT_GT(want.size(), 30000u);
  std::string first_bytes;
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"-i in.sam", ""},          {"-i in.bam", ""},          {"-i in.sam.gz", ""}, {"-i in.plain.sam.gz", ""},
      {"-i in.plain.bam.gz", ""}, {"-i in.u.bam", ""},        {"-i in.raw.bam", ""},
      {"-i -", "cat in.bam | "}};
  for (const auto& [args, prefix] : forms) {
    SCOPED_TRACE(args);
    // Removes the output of the previous form, so that a run which writes nothing cannot pass on
    // an old file.
    ASSERT_EQ(testutil::run("rm -f '" + f("out.bam") + "'"), 0);
    Result r = bx("sort " + args + " -o out.bam -t 4", prefix);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sh("samtools quickcheck out.bam && echo ok"), "ok\n");
    // (EXPECT_TRUE: a failing EXPECT_EQ would diff megabytes)
    EXPECT_TRUE(sorted_lines(sh("samtools view out.bam")) == want);
    EXPECT_TRUE(sh("samtools view out.bam | awk '{print $3, $4, int($2 / 16) % 2}'") == want_order);
    // The @HD line is expected first with the new sort order, and the remaining header lines
    // unchanged and in their old order, with no @PG line added.
    EXPECT_EQ(sh("samtools view --no-PG -H out.bam"), "@HD\tVN:1.6\tSO:coordinate\n" + in_header);
    // SAM and BAM forms of the same records give the same bytes.
    std::string bytes = testutil::read_file(f("out.bam"));
    if (first_bytes.empty())
      first_bytes = bytes;
    else
      EXPECT_TRUE(bytes == first_bytes);
    EXPECT_NE(r.err.find("cmdline: "), std::string::npos);
  }
}

TEST_F(SortTest, SamInputKeepsAuxTypesAndArrays) {
  // htslib's aux test file: every aux type, B arrays; padded CIGARs; unmapped.
  for (const char* name : {"auxf#values.sam", "c1#pad1.sam", "c1#noseq.sam", "ce#unmap1.sam", "ce#unmap2.sam", "ce#5.sam"}) {
    SCOPED_TRACE(name);
    std::string src = std::string(testutil::htslib_test_dir()) + "/" + name;
    ASSERT_TRUE(testutil::file_exists(src)) << "package htslib-test is missing";
    ASSERT_EQ(testutil::run("cp '" + src + "' '" + f("x.sam") + "'"), 0);
    Result r = bx("sort -i x.sam -o x.bam -t 2");
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected side also goes from SAM through BAM and back, so whatever samtools normalises
    // on the way appears on both sides.
    EXPECT_EQ(sorted_lines(sh("samtools view x.bam")), sorted_lines(sh("samtools view -b x.sam | samtools view")));
  }
}

TEST_F(SortTest, IndexAgreesWithSamtoolsIndex) {
  link({"in.bam", "ref.fa.fai"});
  Result r = bx("sort -i in.bam -o out.bam -t 4");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(testutil::file_exists(f("out.bam.bai")));
  // Indexing a copy keeps the samtools index in copy.bam.bai and leaves out.bam.bai, the one under
  // test, in place.
  sh("cp out.bam copy.bam && samtools index copy.bam");
  EXPECT_EQ(sh("samtools idxstats out.bam"), sh("samtools idxstats copy.bam"));
  // Seeded random regions, and the unplaced set.
  std::mt19937 rng(4711);
  std::string script;
  std::vector<std::pair<std::string, uint32_t>> refs = {{"chrA", 150000}, {"chrB", 100000}, {"chrC", 50000}};
  for (int i = 0; i < 200; ++i) {
    auto& [name, len] = refs[rng() % refs.size()];
    // a is a 0-based start inside the reference, and b lies up to 19999 further, possibly beyond
    // the end. Adding 1 makes both 1-based: a = 149999 and b = 160000 on chrA become
    // chrA:150000-160001.
    uint32_t a = rng() % len, b = a + rng() % 20000;
    script += name + ":" + std::to_string(a + 1) + "-" + std::to_string(b + 1) + "\n";
  }
  script += "*\n";
  testutil::write_file(f("regions.txt"), script);
  std::string ours = sh("while read r; do samtools view -c -X out.bam out.bam.bai \"$r\"; done < regions.txt");
  std::string theirs = sh("while read r; do samtools view -c -X copy.bam copy.bam.bai \"$r\"; done < regions.txt");
  // One count per region plus one for "*". Without this check, queries failing on both sides would
  // give two equal, empty texts.
  EXPECT_EQ(lines(ours).size(), 201u);
  EXPECT_EQ(ours, theirs);
  // The pseudo-bin figures against idxstats.
  Bai bai = read_bai(f("out.bam.bai"));
  ASSERT_TRUE(bai.ok);
  std::vector<std::string> stats = lines(sh("samtools idxstats out.bam"));
  // idxstats prints a row for each reference and a last row named "*", hence the extra one.
  ASSERT_EQ(stats.size(), bai.refs.size() + 1);
  for (size_t i = 0; i < bai.refs.size(); ++i) {
    std::istringstream row(stats[i]);
    std::string name;
    uint64_t len, mapped, unmapped;
    row >> name >> len >> mapped >> unmapped;
    EXPECT_EQ(bai.refs[i].mapped, mapped) << name;
    EXPECT_EQ(bai.refs[i].unmapped, unmapped) << name;
  }
  std::istringstream last(stats.back());
  std::string star;
  uint64_t zero, m, unplaced;
  // In the "*" row only the fourth column matters, the reads without a position; the other
  // variables just step over the columns before it.
  last >> star >> zero >> m >> unplaced;
  EXPECT_EQ(bai.n_no_coor, unplaced);
  EXPECT_GT(unplaced, 0u);
}

TEST_F(SortTest, IndexOfEmptyAndSmallReferences) {
  // The input built below keeps only reads whose mate is on the same reference ($7 is "="), so no
  // record names a reference that the new header lacks.
  link({"in.sam"});
  // Empty references before, between and after the ones with reads, and a
  // 100 kb reference whose few reads lie within one BGZF block.
  sh("(printf '@SQ\\tSN:before\\tLN:1000\\n@SQ\\tSN:chrA\\tLN:150000\\n@SQ\\tSN:between\\tLN:500\\n"
     "@SQ\\tSN:chrB\\tLN:100000\\n@SQ\\tSN:after\\tLN:700\\n'; "
     "grep -v '^@' in.sam | awk '$3==\"chrA\" && $7==\"=\"' | head -20000; "
     "grep -v '^@' in.sam | awk '$3==\"chrB\" && $7==\"=\"' | head -40) > small.sam");
  Result r = bx("sort -i small.sam -o small.bam -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  Bai bai = read_bai(f("small.bam.bai"));
  ASSERT_TRUE(bai.ok);
  ASSERT_EQ(bai.refs.size(), 5u);
  // Indices follow the @SQ order: 0, 2 and 4 are before, between and after. A bin count of 0 means
  // that not even a pseudo-bin is written for them.
  for (size_t i : {0u, 2u, 4u}) {
    EXPECT_EQ(bai.refs[i].n_bin, 0) << i;
    EXPECT_EQ(bai.refs[i].n_intv, 0) << i;
  }
  EXPECT_EQ(bai.n_no_coor, 0u);
  // chrB: only bin 0 besides the pseudo-bin.
  EXPECT_EQ(bai.refs[3].bins, std::vector<uint32_t>{0});
  // The 40 records selected for chrB must all be counted, whether mapped or unmapped but placed
  // there.
  EXPECT_EQ(bai.refs[3].mapped + bai.refs[3].unmapped, 40u);
  // chrA spans many blocks: smaller bins stay.
  EXPECT_GT(bai.refs[1].bins.size(), 1u);
  sh("cp small.bam copy.bam && samtools index copy.bam");
  EXPECT_EQ(sh("samtools view -c -X small.bam small.bam.bai chrA:50000-90000"),
            sh("samtools view -c -X copy.bam copy.bam.bai chrA:50000-90000"));
}

TEST_F(SortTest, ReferenceTooLongForBaiGivesNoIndex) {
  // BAI covers positions up to 2^29 = 536870912. Both the length of 600000000 and the position of
  // r1 exceed that, and the reads are given in the wrong order so that sorting still has work to
  // do.
  testutil::write_file(f("long.sam"),
                       "@SQ\tSN:big\tLN:600000000\n"
                       "r1\t0\tbig\t550000000\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
                       "r2\t0\tbig\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  // Leaves an index from an earlier run in place, to show that it is removed and not merely left
  // unwritten.
  sh("touch long.bam.bai");
  Result r = bx("sort -i long.sam -o long.bam -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: reference big is too long for a BAI index; no index written\n"), std::string::npos);
  EXPECT_FALSE(testutil::file_exists(f("long.bam.bai")));
  EXPECT_EQ(sh("samtools quickcheck long.bam && samtools view long.bam | cut -f1"), "r2\nr1\n");
}

TEST_F(SortTest, QueryNameOrder) {
  link({"in.sam"});
  sh("head -n 30000 in.sam | samtools view --no-PG -b -o in.bam -");
  sh("touch out.bam.bai");
  Result r = bx("sort -i in.bam -o out.bam -t 4 -k qname");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(testutil::file_exists(f("out.bam.bai")));  // a stale index is gone
  EXPECT_EQ(sh("samtools view --no-PG -H out.bam | head -1"), "@HD\tVN:1.6\tSO:queryname\n");
  std::vector<std::string> recs = lines(sh("samtools view out.bam"));
  EXPECT_TRUE(sorted_lines(sh("samtools view out.bam")) == sorted_lines(sh("samtools view in.bam")));
  // names contiguous and in byte order; within a name: neither bit, 0x40, 0x80
  int st;
  // uniq joins only neighbouring equal names. A name whose records were split into two runs
  // therefore appears twice in names.txt, which the uniq -d count below detects.
  sh("samtools view out.bam | cut -f1 | uniq > names.txt");
  sh("LC_ALL=C sort -c names.txt", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(sh("sort names.txt | uniq -d | wc -l"), "0\n");
  std::string prev;
  int prev_class = -1;
  for (const std::string& line : recs) {
    std::istringstream row(line);
    std::string name;
    int flag;
    row >> name >> flag;
    // Maps the two read-number bits to a rank: flag 99 has 0x40 and gives 1, flag 147 has 0x80 and
    // gives 2, neither gives 0 and both give 3. Equal ranks may follow each other, since a name
    // can have several records of the same class.
    int cls = (flag & 0xC0) == 0 ? 0 : (flag & 0xC0) == 0x40 ? 1 : (flag & 0xC0) == 0x80 ? 2 : 3;
    if (name == prev) { EXPECT_GE(cls, prev_class) << name; }
    prev = name;
    prev_class = cls;
  }
}

TEST_F(SortTest, SameBytesForAnyThreadAndPartCount) {
  link({"full.sam"});
  sh("head -n 30000 full.sam > in.sam");
  for (const char* key : {"coord", "qname"}) {
    SCOPED_TRACE(key);
    std::string ref_bam, ref_bai;
    struct Run {
      int threads;
      int parts;
    };
    // parts 0 means that no -p is passed. The first run, with one thread, supplies the reference
    // bytes for the others.
    for (Run run : {Run{1, 0}, Run{8, 0}, Run{2, 1}, Run{2, 2}, Run{2, 3}, Run{2, 4}}) {
      // For qname this leaves {1, 0}, {8, 0} and {2, 3}; the full range of part counts is run for
      // coord only.
      if (std::string(key) == "qname" && run.threads == 2 && run.parts != 3) continue;
      std::string args = std::string("sort -i in.sam -o o.bam -k ") + key + " -t " + std::to_string(run.threads);
      if (run.parts) args += " -p " + std::to_string(run.parts);
      Result r = bx(args);
      ASSERT_EQ(r.status, 0) << r.err;
      if (run.parts) { EXPECT_NE(r.err.find("Merging " + std::to_string(run.parts) + " segs"), std::string::npos); }
      std::string bam = testutil::read_file(f("o.bam"));
      std::string bai = std::string(key) == "coord" ? testutil::read_file(f("o.bam.bai")) : "";
      if (ref_bam.empty()) {
        ref_bam = bam;
        ref_bai = bai;
      } else {
        EXPECT_TRUE(bam == ref_bam) << args;
        EXPECT_TRUE(bai == ref_bai) << args;
      }
    }
  }
}

TEST_F(SortTest, StandardStreams) {
  link({"in.sam"});
  sh("head -n 30000 in.sam | samtools view --no-PG -b -o in.bam -");
  // The file is written at compression level 1 because the bytes are compared with a run to
  // standard output at its default, which is expected to be the same level.
  Result file = bx("sort -i in.bam -o f.bam -t 2 -O bam_compression=1");
  ASSERT_EQ(file.status, 0) << file.err;
  Result pipe = bx("sort -i in.bam -o - -t 2 > s.bam");
  ASSERT_EQ(pipe.status, 0) << pipe.err;
  EXPECT_TRUE(testutil::read_file(f("s.bam")) == testutil::read_file(f("f.bam")));
  EXPECT_FALSE(testutil::file_exists(f("-.bai")));
  int st;
  // The BAM goes down the pipe while the report goes to err.txt, so neither can corrupt the other.
  std::string n = sh("cat in.bam | '" + braxildata::braxil_program() +
                         "' sort -i - -o - -k qname -t 2 2>err.txt | samtools view -c",
                     &st);
  EXPECT_EQ(n, sh("samtools view -c in.bam"));
  // BAM from standard input: no input size; keys in byte order, then the profiler.
  std::vector<std::string> err = lines(testutil::read_file(f("err.txt")));
  std::vector<std::string> keys;
  for (const std::string& l : err) {
    size_t c = l.find(':');
    // compare returns non-zero when the prefix differs, so this drops the cmdline, overall,
    // Merging and profiler lines and keeps the key before the colon of the rest.
    if (c != std::string::npos && l.compare(0, 7, "cmdline") && l.find(" calls ") == std::string::npos &&
        l.compare(0, 7, "overall") && l.compare(0, 7, "Merging"))
      keys.push_back(l.substr(0, c));
  }
  EXPECT_EQ(keys, std::vector<std::string>{"reads"});
  EXPECT_NE(testutil::read_file(f("err.txt")).find("\nidle: "), std::string::npos);
  // A SAM input always counts its bytes; a file output its size.
  Result sam = bx("sort -i - -o x.bam -t 2 < in.sam");
  ASSERT_EQ(sam.status, 0);
  // The leading newline ties each key to the start of a line, so "input file size" cannot match
  // inside a longer text.
  size_t a = sam.err.find("\ninput file size: "), b = sam.err.find("\noutput file size: "),
         c = sam.err.find("\nreads: ");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c)
      << sam.err;
}

TEST_F(SortTest, HeaderOnlyInput) {
  testutil::write_file(f("h.sam"), "@HD\tVN:1.0\tSO:unsorted\n@SQ\tSN:c1\tLN:100\n@RG\tID:x\n");
  // Even with no records the three requested parts each yield a segment, and the merge must cope
  // with all of them being empty.
  Result r = bx("sort -i h.sam -o h.bam -t 2 -p 3");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Merging 3 segs\n"), std::string::npos);
  EXPECT_EQ(sh("samtools view --no-PG -H h.bam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100\n@RG\tID:x\n");
  EXPECT_EQ(sh("samtools view -c h.bam"), "0\n");
  EXPECT_TRUE(testutil::file_exists(f("h.bam.bai")));
}

}  // namespace

namespace {

TEST_F(SortTest, ManySegmentsGiveTheSameBytes) {
  link({"full.sam"});
  sh("head -n 30000 full.sam > in.sam");
  for (bool qname : {false, true}) {
    SCOPED_TRACE(qname ? "qname" : "coord");
    Result r = bx(std::string("sort -i in.sam -o ref.bam -t 2 -p 2") + (qname ? " -k qname" : ""));
    ASSERT_EQ(r.status, 0) << r.err;
    // Small part buffers: each part spills several segments; the merge
    // then runs over groups of them.
    braxil::RunSettings s;
    // The sorter is called in this process through RunSettings, so the buffer sizes can be set far
    // below the amount of data.
    s.input = f("in.sam");
    s.output = f("seg.bam");
    s.threads = 2;
    s.parts = 2;
    s.qname = qname;
    s.sort_block_size = 262144;
    s.part_size = 1048576;
    s.sam_block_size = 262144;
    testing::internal::CaptureStderr();
    int st = braxil::run_sort(s);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(st, 0);
    size_t at = err.find("Merging ");
    ASSERT_NE(at, std::string::npos);
    // Skips the 8 characters of "Merging " and lets atoi stop at the next blank, so "Merging 12
    // segs" gives 12. At least 8 segments from 2 parts means an average of four or more per part.
    EXPECT_GE(atoi(err.c_str() + at + 8), 8) << err.substr(at, 20);
    EXPECT_TRUE(testutil::read_file(f("seg.bam")) == testutil::read_file(f("ref.bam")));
    // Query-name order has no index to compare.
    if (!qname) { EXPECT_TRUE(testutil::read_file(f("seg.bam.bai")) == testutil::read_file(f("ref.bam.bai"))); }
  }
}

// Reads 3, 13, 23 and 33 are the long ones. In BAM each takes 150000 bytes of bases, 300000 of
// qualities and 600000 for 150000 array values, 1050000 in all and so just above 1048576.
TEST_F(SortTest, RecordsLargerThanTheReadAheadBuffer) {
  // A 300 kb read with large B arrays (records above 1 MiB) among short ones.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && python3 -c \"\nimport random\nrandom.seed(3)\n"
                          "print('@SQ\\tSN:c1\\tLN:1000000')\n"
                          "for i in range(40):\n"
                          "    n = 300000 if i % 10 == 3 else 100\n"
                          "    s = ''.join(random.choice('ACGT') for _ in range(n))\n"
                          "    q = ''.join(chr(33 + random.randint(0, 40)) for _ in range(n))\n"
                          "    arr = ','.join(str(random.randint(-2**31, 2**31 - 1)) for _ in range(n // 2))\n"
                          "    print('r%d\\t%d\\tc1\\t%d\\t60\\t%dM\\t*\\t0\\t0\\t%s\\t%s\\tXa:B:i,%s' % "
                          "(i, 16 if i % 2 else 0, random.randint(1, 600000), n, s, q, arr))\n"
                          "\" > long.sam"),
            0);
  Result r = bx("sort -i long.sam -o long.bam -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sorted_lines(sh("samtools view long.bam")) == sorted_lines(sh("samtools view -b long.sam | samtools view")));
  EXPECT_TRUE(sh("samtools view long.bam | cut -f 1-4") == sh("samtools sort long.sam 2>/dev/null | samtools view | cut -f 1-4"));
  r = bx("fastq -i long.sam -o long.fq -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  // Sorting the lines leaves output order out of the comparison. Odd-numbered reads carry flag 16,
  // so reverse-complemented bases and reversed qualities are covered too.
  EXPECT_TRUE(sh("sort long.fq | md5sum") == sh("samtools fastq long.sam 2>/dev/null | sort | md5sum"));
}

}  // namespace
