// driver --read_filter UltimaReadFilter end to end: reads with flow tags
// come out with BI and BD of read length, valid for samtools, the same at
// any thread count; a tp tag of the wrong length ends the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/filter/filter_cli_util.h"

using namespace filtercli;

namespace {

// A coordinate-sorted SAM of reads with tp (and mostly t0) tags; with
// badRead set, that read's tp is one element short.
std::string flowSam(const std::string& ref, int reads, int badRead = -1) {
  // The fixed seed makes calls with equal arguments return equal text. With badRead set, one draw
  // is skipped, so the output matches the normal one only up to that read.
  std::mt19937 rng(808);
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(ref.size()) +
                    "\n@RG\tID:g\tSM:s\n";
  std::vector<long> pos;
  // The reference must be longer than 300 bases, or the modulus is zero or wraps. Reads have at
  // most 199 bases, so with 30000 bases the last one ends by 29898.
  for (int i = 0; i < reads; ++i) pos.push_back(1 + static_cast<long>(rng() % (ref.size() - 300)));
  std::sort(pos.begin(), pos.end());
  for (int i = 0; i < reads; ++i) {
    int n = 50 + static_cast<int>(rng() % 150);
    std::string seq = ref.substr(static_cast<size_t>(pos[i] - 1), static_cast<size_t>(n)), qual, t0, tp = "tp:B:c";
    for (int k = 0; k < n; ++k) {
      // Gives characters 35 to 73, which are base qualities 2 to 40 in Phred+33.
      qual += static_cast<char>(33 + 2 + rng() % 39);
      t0 += static_cast<char>(33 + rng() % 41);
      // The cast comes before the subtraction, so values run from -2 to 2 instead of wrapping as
      // unsigned. The bad read skips its first element and ends with n - 1.
      if (k != 0 || i != badRead) tp += "," + std::to_string(static_cast<int>(rng() % 5) - 2);
    }
    std::string line = "f" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(pos[i]) + "\t60\t" + std::to_string(n) +
                       "M\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:g";
    // The two tags are drawn independently, so some reads have t0 without tp and others tp without
    // t0. The bad read must get its tp here for the failing run to work, which depends on the seed
    // and the order of draws.
    if (rng() % 10) line += "\t" + tp;
    if (rng() % 3) line += "\tt0:Z:" + t0;
    sam += line + "\n";
  }
  return sam;
}

TEST(UltimaCli, WritesBiBdOfReadLength) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools needed";
  TempDir tmp;
  std::mt19937 rng(9);
  std::string ref(30000, 'A');
  // Homopolymer-rich reference, as flow reads meet it.
  for (size_t i = 0; i < ref.size();) {
    char c = "ACGT"[rng() % 4];
    // Writes a run of 1 to 6 equal bases, cut at the end of the reference. Neighbouring runs may
    // draw the same base and form a longer one.
    for (size_t n = 1 + rng() % 6; n > 0 && i < ref.size(); --n) ref[i++] = c;
  }
  std::string fa = ">chr1\n";
  for (size_t i = 0; i < ref.size(); i += 70) fa += ref.substr(i, 70) + "\n";
  testutil::write_file(tmp.file("ref.fa"), fa);
  testutil::write_file(tmp.file("in.sam"), flowSam(ref, 800));
  // Read 400 of 800 is the short one, so the fault comes in the middle of the input.
  testutil::write_file(tmp.file("bad.sam"), flowSam(ref, 800, 400));
  ASSERT_EQ(run("cd " + quote(tmp.path()) +
                " && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && samtools index in.bam"
                " && samtools view -b -o bad.bam bad.sam && samtools index bad.bam"),
            0);
  std::string first;
  for (const char* opts : {"", ",keep_oq=true", ",flat_base_qual=0"}) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(opts) + " " + std::to_string(threads));
      const std::string out = tmp.file("o.bam");
      Outcome o = runDriver(tmp.path(), "-t " + std::to_string(threads) + " -r ref.fa -i in.bam --read_filter "
                                        "UltimaReadFilter" + opts + " --algo ReadWriter " + quote(out));
      ASSERT_EQ(o.status, 0) << o.err;
      ASSERT_EQ(run("samtools quickcheck " + quote(out)), 0);
      const std::string recs = run_output("samtools view " + quote(out));
      // Holds the single-thread output of the current option set, so 1 must stay the first thread
      // count in the loop.
      if (threads == 1) first = recs;
      EXPECT_EQ(recs, first);
      std::istringstream in(recs);
      std::string line;
      int flowReads = 0;
      while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream cut(line);
        for (std::string x; std::getline(cut, x, '\t');) f.push_back(x);
        bool tp = has(line, "\ttp:B:");
        std::string bi, bd, oq;
        // Optional tags start at column 11 of a SAM line, counted from 0; column 9 is the
        // sequence.
        for (size_t i = 11; i < f.size(); ++i) {
          if (f[i].compare(0, 5, "BI:Z:") == 0) bi = f[i].substr(5);
          if (f[i].compare(0, 5, "BD:Z:") == 0) bd = f[i].substr(5);
          if (f[i].compare(0, 5, "OQ:Z:") == 0) oq = f[i].substr(5);
        }
        // A read without tp must gain neither tag, even when it has t0.
        if (!tp) {
          EXPECT_TRUE(bi.empty() && bd.empty()) << line;
          continue;
        }
        ++flowReads;
        // A missing tag leaves the string empty and fails here too, since reads have at least 50
        // bases.
        EXPECT_EQ(bi.size(), f[9].size()) << line;
        EXPECT_EQ(bd.size(), f[9].size()) << line;
        if (std::string(opts) == ",keep_oq=true") { EXPECT_EQ(oq.size(), f[9].size()) << line; }
      }
      // About nine in ten of the 800 reads carry tp, some 720, so this shows that the length
      // checks really ran.
      EXPECT_GT(flowReads, 600);
    }
  }
  Outcome o = runDriver(tmp.path(), "-r ref.fa -i bad.bam --read_filter UltimaReadFilter --algo ReadWriter bad_out.bam");
  EXPECT_NE(o.status, 0);
  EXPECT_TRUE(has(o.err, "tp tag length is different from the read length for read f400.\n")) << o.err;
  // The failure comes from the data of one read, yet neither a partial BAM nor its index may
  // remain.
  EXPECT_FALSE(testutil::file_exists(tmp.file("bad_out.bam")));
  EXPECT_FALSE(testutil::file_exists(tmp.file("bad_out.bam.bai")));
  // 300 lies outside the accepted 0 to 255, and this option fault must give status 1 exactly,
  // where the bad tag above may give any non-zero status.
  o = runDriver(tmp.path(), "-r ref.fa -i in.bam --read_filter UltimaReadFilter,flat_base_qual=300 --algo ReadWriter x.bam");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has(o.err, "UltimaReadFilter: flat_base_qual val 300 is out of range [0, 255]\n")) << o.err;
}

}  // namespace
