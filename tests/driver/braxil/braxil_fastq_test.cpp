// braxil fastq against samtools collate | samtools fastq, its tag copies,
// and the pairing rules on small hand-made inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "driver/braxil/braxil.h"
#include "driver/braxil/braxil_cli.h"

using braxiltest::BraxilTest;
using braxiltest::Result;

namespace {

using braxiltest::fastq_records;

class FastqTest : public BraxilTest {};

// The reference pipeline filters with 0x900, which is 0x100 (secondary) plus 0x800
// (supplementary), so it holds primary records alone. Both sides go through fastq_records before
// they are compared.
TEST_F(FastqTest, MatchesSamtoolsFastq) {
  link({"in.bam"});
  Result r = bx("fastq -i in.bam -o out.fq -t 4");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> want =
      fastq_records(sh("samtools collate -O -u in.bam 2>/dev/null | samtools fastq -F 0x900 -v 0 - 2>/dev/null"));
  std::vector<std::string> got = fastq_records(testutil::read_file(f("out.fq")));
  // A failed samtools pipeline would leave want empty or short with its stderr discarded, so this
  // floor stops the test before the comparison can pass on too little data.
  ASSERT_GT(want.size(), 100000u);
  // The sizes get their own check because they print as two numbers on failure, while the
  // EXPECT_TRUE below reports only false.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // Tags and the suffix.
  r = bx("fastq -i in.bam -o tags.fq -t 2 -T RG,NM");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fastq_records(testutil::read_file(f("tags.fq"))) ==
              fastq_records(sh("samtools collate -O -u in.bam 2>/dev/null | "
                               "samtools fastq -F 0x900 -v 0 -T RG,NM - 2>/dev/null")));
  // The suffix goes between the name and the mate number: "@r/1" becomes "@r_x/1", and a plain
  // "@r" becomes "@r_x". The expected lines are derived from out.fq, which was made with 4
  // threads, and are compared in file order, so this also needs the record order to be the same at
  // 2 threads.
  r = bx("fastq -i in.bam -o sfx.fq -t 2 -S _x");
  ASSERT_EQ(r.status, 0) << r.err;
  // (never EXPECT_EQ on whole outputs: a failure would diff megabytes)
  EXPECT_TRUE(sh("awk 'NR % 4 == 1' sfx.fq") ==
              sh("awk 'NR % 4 == 1 {if (match($0, /\\/[12]$/)) print substr($0, 1, RSTART - 1) \"_x\" "
                 "substr($0, RSTART); else print $0 \"_x\"}' out.fq"));
}

TEST_F(FastqTest, CompressedOutputAndLevel) {
  link({"in.sam"});
  sh("head -n 20000 in.sam > small.sam");
  Result plain = bx("fastq -i small.sam -o out.fq -t 2");
  ASSERT_EQ(plain.status, 0) << plain.err;
  Result gz = bx("fastq -i small.sam -o out.fq.gz -t 2");
  ASSERT_EQ(gz.status, 0) << gz.err;
  Result gz0 = bx("fastq -i small.sam -o out0.fq.gz -t 2 -O fastq_compression=0");
  ASSERT_EQ(gz0.status, 0) << gz0.err;
  int st;
  // Joined with && so that a bad file of either kind gives a nonzero status.
  sh("bgzip -t out.fq.gz && bgzip -t out0.fq.gz", &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(sh("zcat out.fq.gz") == testutil::read_file(f("out.fq")));
  EXPECT_TRUE(sh("zcat out0.fq.gz") == testutil::read_file(f("out.fq")));
  // Level 0 stores the data without shrinking it. If the option were ignored, both files would
  // have about the same size and this would fail.
  EXPECT_GT(testutil::read_file(f("out0.fq.gz")).size(), 2 * testutil::read_file(f("out.fq.gz")).size());
}

TEST_F(FastqTest, OriginalAlignmentTag) {
  link({"in.sam"});
  sh("head -n 6000 in.sam > small.sam");
  Result r = bx("fastq -i small.sam -o oa.fq -t 2 -T OA");
  ASSERT_EQ(r.status, 0) << r.err;
  // Expected header lines from each primary record's own fields.
  std::string want = sh(
      "samtools view -F 0x900 small.sam | awk '{nm=\"\"; for (i = 12; i <= NF; i++) if (substr($i, 1, 5) == \"NM:i:\") "
      "nm = substr($i, 6); s = int($2 / 16) % 2 ? \"-\" : \"+\"; r = int($2 / 64) % 2 ? \"/1\" : \"\"; "
      "r = r (int($2 / 128) % 2 ? \"/2\" : \"\"); oa = $3 == \"*\" ? \"\" : \"\\tOA:Z:\" $3 \",\" $4 \",\" s \",\" $6 \",\" "
      "$5 \",\" nm \";\"; print \"@\" $1 r oa}' | "
      // a mate cut off by head leaves a lone mate, which is not written
      "awk -F'\\t' '{n = $1; sub(/\\/[12]$/, \"\", n); c[n]++; l[NR] = $0; k[NR] = n} "
      "END {for (i = 1; i <= NR; i++) if (c[k[i]] == 2 || l[i] !~ /^@[^\\t]*\\/[12]/) print l[i]}' | sort | tee want.txt");
  // Sorted like want, since the expected lines start out in input order.
  std::string got = sh("awk 'NR % 4 == 1' oa.fq | sort");
  EXPECT_TRUE(got == want) << sh("awk 'NR % 4 == 1' oa.fq | sort | diff - want.txt | head -5");
  // Guards against a match in which no record carries the tag.
  EXPECT_NE(want.find("OA:Z:chr"), std::string::npos);
  // An existing OA tag is copied; an unplaced record gets none.
  testutil::write_file(f("t.sam"),
                       "@SQ\tSN:c1\tLN:1000\n"
                       "a\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tOA:Z:old,5,+,4M,7,1;\n"
                       "b\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"
                       "c\t16\tc1\t20\t30\t2S2M\t*\t0\t0\tACGT\tIIII\n");
  r = bx("fastq -i t.sam -o t.fq -t 1 -T OA");
  ASSERT_EQ(r.status, 0) << r.err;
  // Record c shows the field order: flag 16 gives strand "-", CIGAR 2S2M comes before mapping
  // quality 30, and the absent NM leaves an empty last field, hence "30,;".
  EXPECT_EQ(sh("awk 'NR % 4 == 1' t.fq"), "@a\tOA:Z:old,5,+,4M,7,1;\n@b\n@c\tOA:Z:c1,20,-,2S2M,30,;\n");
}

TEST_F(FastqTest, PairingRules) {
  // Lone mates are dropped (a record with both pair bits counts as first of
  // pair and, sorting last, has no mate after it), secondary and
  // supplementary records are never written, missing qualities print '!'.
  testutil::write_file(f("p.sam"),
                       "@SQ\tSN:c1\tLN:1000\n"
                       "p1\t65\tc1\t10\t60\t4M\t=\t50\t0\tACGT\tIIII\n"
                       "p1\t2113\tc1\t90\t60\t4M\t=\t50\t0\tACGT\tIIII\n"
                       "p1\t129\tc1\t50\t60\t4M\t=\t10\t0\tGGCC\t####\n"
                       "p1\t385\tc1\t70\t60\t4M\t=\t10\t0\tGGCC\t####\n"
                       "lone2\t129\tc1\t50\t60\t4M\t=\t10\t0\tGGCC\t####\n"
                       "lone1\t65\tc1\t50\t60\t4M\t=\t10\t0\tGGCC\t####\n"
                       "both\t193\tc1\t50\t60\t4M\t=\t10\t0\tTTTT\tIIII\n"
                       "noq\t0\tc1\t50\t60\t4M\t*\t0\t0\tTTAA\t*\n"
                       "sec\t256\tc1\t50\t60\t4M\t*\t0\t0\tTTAA\tIIII\n");
  // In name order lone1 (flag 65, first mate) comes right before lone2 (flag 129, second mate), so
  // pairing by flags without comparing names would wrongly join them.
  Result r = bx("fastq -i p.sam -o p.fq -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  // An exact comparison, so order counts too: noq comes out before p1 although it is later in the
  // input.
  EXPECT_EQ(testutil::read_file(f("p.fq")),
            "@noq\nTTAA\n+\n!!!!\n@p1/1\nACGT\n+\nIIII\n@p1/2\nGGCC\n+\n####\n");
}

TEST_F(FastqTest, PairsCutByBlockEndsStayPairs) {
  link({"in.sam"});
  sh("head -n 20000 in.sam > small.sam");
  Result r = bx("fastq -i small.sam -o ref.fq -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  braxil::RunSettings s;
  // run_sort is called in the test process, so the paths are given in full through f(), unlike the
  // relative names passed to bx.
  s.input = f("small.sam");
  s.output = f("small.fq");
  s.threads = 2;
  s.fastq = true;
  s.qname = true;
  s.fastq_block_size = 4096;  // a few records per block
  s.sort_block_size = 65536;
  s.part_size = 1 << 20;
  s.sam_block_size = 65536;
  ASSERT_EQ(braxil::run_sort(s), 0);
  // Compared byte for byte: block sizes may change neither the records nor their order.
  EXPECT_TRUE(testutil::read_file(f("small.fq")) == testutil::read_file(f("ref.fq")));
}

}  // namespace
