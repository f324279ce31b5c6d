// braxil diff on a sorted BAM and edited copies of it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/braxil/braxil_cli.h"
#include "driver/braxil/diff.h"

using braxiltest::BraxilTest;
using braxiltest::Result;

namespace {

// Each test first calls make_sorted, which writes a.bam and sets total, then derives a changed
// copy, usually through edit, and compares the two. Expected summaries are worked out from total,
// so it must be set before they are built.
class DiffTest : public BraxilTest {
 protected:
  // a.bam: a coordinate-sorted part of the read set (with its unplaced pairs).
  void make_sorted() {
    // The set is linked as full.sam because the next command writes in.sam. Were in.sam itself a
    // link, the redirection would go through it and overwrite the read set shared by all tests.
    link({"full.sam"});
    sh("(head -n 20000 full.sam; grep -v '^@' full.sam | awk '$3 == \"*\"') > in.sam");
    Result r = bx("sort -i in.sam -o a.bam -t 2");
    ASSERT_EQ(r.status, 0) << r.err;
    total = std::stoul(sh("samtools view -c a.bam"));
  }
  // Applies an awk program to the records of a.bam into name.bam.
  void edit(const std::string& name, const std::string& awk) {
    // The program is placed inside single quotes, so it must not contain any. It must print the
    // records it keeps. NR counts header lines as well, since they pass through the same awk, and
    // the tab OFS matters because assigning a field rebuilds the line.
    sh("samtools view -h a.bam | awk 'BEGIN {OFS = \"\\t\"} /^@/ {print; next} " + awk + "' | "
       "samtools view --no-PG -b -o " + name + " -");
  }
  // Returns the printed records that carry mark c, without the mark and its space. The summary
  // line starts with a letter, so it is not picked up.
  std::vector<std::string> kinds(const std::string& out, char c) {
    std::vector<std::string> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
      if (line.size() > 2 && line[0] == c && line[1] == ' ') v.push_back(line.substr(2));
    return v;
  }
  unsigned long total = 0;
};

TEST_F(DiffTest, IdenticalAndReorderedFiles) {
  make_sorted();
  Result r = bx("diff a.bam a.bam -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "summary < 0 > 0 +/- 0 = " + std::to_string(total) + "\n");
  EXPECT_EQ(r.err.find("cmdline"), std::string::npos);
  // The same records in another order within their positions.
  sh("samtools view --no-PG -H a.bam > r.sam && samtools view a.bam | "
     "awk '{if ($3 != r || $4 != p) g++; r = $3; p = $4; print g \"\\t\" NR % 7 \"\\t\" $0}' | "
     "sort -k1,1n -k2,2n -s | cut -f 3- >> r.sam && samtools view --no-PG -b -o r.bam r.sam");
  // Proves that the shuffle really changed the order; otherwise the second comparison would repeat
  // the first.
  EXPECT_NE(sh("samtools view a.bam | md5sum"), sh("samtools view r.bam | md5sum"));
  r = bx("diff a.bam r.bam -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "summary < 0 > 0 +/- 0 = " + std::to_string(total) + "\n");
}

TEST_F(DiffTest, EditsAreFoundAndCounted) {
  make_sorted();
  // 3 MAPQ edits, 2 deletions, 1 added record (new name at an existing
  // position), 1 supplementary-bit flip, on records of distinct positions.
  edit("b.bam",
       "NR == 101 || NR == 2001 || NR == 4001 {$5 = ($5 == 60 ? 59 : 60)} "
       "NR == 3001 || NR == 5001 {next} "
       "NR == 6001 {print; $1 = \"added_read\"} "
       "NR == 7001 {$2 = int($2 / 2048) % 2 ? $2 - 2048 : $2 + 2048} {print}");
  Result r = bx("diff a.bam b.bam -t 2 -n 10");
  ASSERT_EQ(r.status, 0) << r.err;
  // A changed MAPQ leaves the two records paired, shown as one "-" and one "+" line. A changed
  // supplementary bit breaks the pairing, so that record counts once under "<" and once under ">".
  EXPECT_EQ(kinds(r.out, '-').size(), 3u);
  EXPECT_EQ(kinds(r.out, '+').size(), 3u);
  EXPECT_EQ(kinds(r.out, '<').size(), 3u);  // two deleted, the flipped original
  EXPECT_EQ(kinds(r.out, '>').size(), 2u);  // the added record, the flipped copy
  EXPECT_NE(r.out.find("> added_read\t"), std::string::npos);
  // Six records of a.bam have no equal in b.bam: three edited, two deleted and one flipped. The
  // added record is not in a.bam, so it does not lower the count.
  EXPECT_NE(r.out.find("summary < 3 > 2 +/- 3 = " + std::to_string(total - 6) + "\n"), std::string::npos) << r.out;
  // Every printed record is its samtools line once type letters read as i.
  std::string ours;
  for (char c : {'<', '-'})
    for (const std::string& l : kinds(r.out, c)) ours += l + "\n";
  testutil::write_file(f("ours.txt"), ours);
  // BAM keeps the width of integer tags, while samtools prints them all as i; a tag such as NM:C:2
  // becomes NM:i:2 before the comparison.
  std::string norm = sh("sed -E 's/\\t([A-Za-z][A-Za-z0-9]):[cCsSI]:/\\t\\1:i:/g' ours.txt | sort");
  testutil::write_file(f("norm.txt"), norm);
  // Fixed-string, whole-line matching returns a line only if samtools prints exactly the same one.
  std::string theirs = sh("samtools view a.bam | grep -F -x -f norm.txt | sort");
  EXPECT_EQ(norm, theirs);
  // Two empty texts would also compare equal.
  EXPECT_FALSE(norm.empty());
}

TEST_F(DiffTest, PrintLimitPerKind) {
  make_sorted();
  edit("d.bam", "NR % 1000 == 500 && NR <= 7000 {next} {print}");  // 7 deletions
  // The limit affects only the printed records: with 5, five of the seven are shown, yet the
  // summary still counts seven. -1 means no limit.
  for (const auto& [n, shown] : std::vector<std::pair<std::string, size_t>>{{"0", 0}, {"5", 5}, {"-1", 7}}) {
    SCOPED_TRACE(n);
    Result r = bx("diff a.bam d.bam -t 2 -n " + n);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kinds(r.out, '<').size(), shown);
    EXPECT_NE(r.out.find("summary < 7 > 0 +/- 0 = " + std::to_string(total - 7)), std::string::npos) << r.out;
  }
}

TEST_F(DiffTest, GroupLargerThanTheStore) {
  make_sorted();
  // Changes a third of the unplaced records, so the large group holds many differing pairs, and
  // drops a few records across the file.
  edit("b.bam", "$3 == \"*\" && NR % 3 == 0 {$5 = 1} NR % 4000 == 1 {next} {print}");
  Result r = bx("diff a.bam b.bam -t 2 -n -1");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("summary"), std::string::npos);
  // The unplaced group is far larger than a 64 KiB store.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Repeats the comparison in this process with a 65536-byte store. The output must match the
  // command's byte for byte, so the store size must not influence results or their order.
  braxil::DiffCounts c = braxil::run_diff(f("a.bam"), f("b.bam"), 2, -1, 65536);
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out == r.out);
  // Makes sure that the equality above covered real differences.
  EXPECT_GT(c.differing, 10u);
}

TEST_F(DiffTest, Errors) {
  make_sorted();
  // raw.bam is BAM data without BGZF compression. cut.bam is cut before it is compressed again, so
  // its blocks are intact and only the record stream ends early.
  sh("cp in.sam x.sam && bgzip -dc a.bam > raw.bam && head -c 300000 raw.bam | bgzip -c > cut.bam");
  Result r = bx("diff a.bam -t 2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Incorrect number of parameters\n");
  struct Case {
    std::string args, message;
  };
  for (const Case& c : std::vector<Case>{
           {"a.bam missing.bam", "Failed to open file missing.bam: No such file or directory\n"},
           {"x.sam a.bam", "Input file x.sam is not a BGZF-compressed BAM file\n"},
           {"a.bam raw.bam", "Input file raw.bam is not a BGZF-compressed BAM file\n"},
           {"a.bam cut.bam", "Error reading from file cut.bam: truncated\n"}}) {
    SCOPED_TRACE(c.args);
    r = bx("diff -t 2 " + c.args);
    // Failures while reading input end with 255, whereas the wrong parameter count above ends with
    // 1.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A failed run must not print a summary, since counts from partly read files could pass for a
    // result.
    EXPECT_EQ(r.out.find("summary"), std::string::npos);
  }
}

}  // namespace
