// The braxil command line, input detection and failures: messages, statuses,
// and nothing left behind under an output name or in the part folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/braxil/braxil.h"
#include "driver/braxil/braxil_cli.h"

using braxiltest::BraxilTest;
using braxiltest::Result;

namespace {

class CliTest : public BraxilTest {
 protected:
  // The folder holds only these names (and the runner's stderr.txt).
  void expect_only(std::vector<std::string> names) {
    names.push_back("stderr.txt");
    std::sort(names.begin(), names.end());
    std::vector<std::string> have = testutil::list_dir(dir.path());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, names);
  }
};

TEST_F(CliTest, CommandLineTable) {
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> has;     // texts standard error must hold
    std::vector<std::string> lacks;   // texts it must not hold
    std::string out;                  // standard output
  };
  const std::string top = "Usage: " + braxildata::braxil_program() + " <subcommand> [options]\n";
  const std::string sort_usage = "Usage: braxil sort [options]\n\nOptions:\n";
  const std::vector<Case> cases = {
      {"", 1, {top, "\nAvailable subcommands:\n  extract\n  lift\n  version\n"}, {}, ""},
      {"version anything", 0, {}, {}, "pelmorix-vuridera-202503.02\n"},
      {"--version", 0, {}, {}, "pelmorix-vuridera-202503.02\n"},
      {"help sort",
       0,
       {sort_usage, "  -i, --input           Input SAM or BAM file (default: -)\n",
        "  -k, --sort_key        Sort key coord or qname (default: coord)\n",
        "  -O, --output_option   Output file options\n", braxil::kTempFilesNote},
       {"num_parts", top},
       ""},
      {"help version", 1, {top}, {}, ""},
      {"--help", 1, {top}, {}, ""},
      {"help nosuch", 1, {"Unknown subcommand nosuch\n"}, {}, ""},
      {"nosuch -i x", 1, {"Unknown subcommand nosuch\n"}, {}, ""},
      {"sort", 1, {sort_usage}, {}, ""},
      {"sort -t 0 -i x", 1, {"Invalid thread count 0\n"}, {"Usage", "cmdline"}, ""},
      {"sort -t x -i x", 1, {"Invalid thread count x\n"}, {"Usage"}, ""},
      {"sort -k bad -i x", 1, {"Unknown sorting key: bad\n"}, {"cmdline:"}, ""},
      {"sort --bogus 1", 1, {"Unknown option\n", sort_usage}, {}, ""},
      {"fastq -i x extra", 1, {"Incorrect number of parameters\n"}, {"Usage"}, ""},
      {"sort -i x extra", 1, {"Incorrect number of parameters\n", sort_usage}, {}, ""},
      {"sort -i x -O bam_compression=x", 1, {"Invalid output option bam_compression=x\n"}, {"cmdline"}, ""},
      {"fastq -i x -O fastq_compression=,", 1, {"Invalid output option fastq_compression=\n"}, {"cmdline"}, ""},
      // A key no writer reads is refused by name, in every subcommand.
      {"sort -i x -O bogus=1", 1, {"Unknown output option bogus (known: bam_compression, fastq_compression)\n"},
       {"cmdline"}, ""},
      {"fastq -i x -O bam_compression=1,level=3", 1, {"Unknown output option level "}, {"cmdline"}, ""},
      {"lift -i x -F x.fai -g x.gfa -O bogus", 1, {"Unknown output option bogus "}, {"cmdline"}, ""},
      {"help fastq", 0, {"Usage: braxil fastq [options]\n"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = bx(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& t : c.has) EXPECT_NE(r.err.find(t), std::string::npos) << r.err;
    for (const std::string& t : c.lacks) EXPECT_EQ(r.err.find(t), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(CliTest, RepeatedOutputOptionKeepsTheFirst) {
  link({"in.sam"});
  sh("head -n 3000 in.sam > s.sam");
  // The first bam_compression (0) wins over the later ones, in one item list
  // or in two options: level 0 output is far larger than level 9.
  Result a = bx("sort -i s.sam -o a.bam -t 2 -O bam_compression=0,bam_compression=9");
  Result b = bx("sort -i s.sam -o b.bam -t 2 -O bam_compression=0 -O bam_compression=9");
  Result c = bx("sort -i s.sam -o c.bam -t 2 -O bam_compression=9");
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(testutil::read_file(f("a.bam")) == testutil::read_file(f("b.bam")));
  EXPECT_GT(testutil::read_file(f("a.bam")).size(), 2 * testutil::read_file(f("c.bam")).size());
}

TEST_F(CliTest, InputDetection) {
  link({"in.bam"});
  testutil::write_file(f("empty"), "");
  testutil::write_file(f("three"), "@HD");
  testutil::write_file(f("gzbad"), std::string("\x1f\x8b\x08\x00", 4) + std::string(6, '\0') + std::string(40, '\xff'));
  testutil::write_file(f("reads.fq"), "@r1\nACGT\n+\nIIII\n");
  testutil::write_file(f("ref.fa"), ">c1\nACGT\n");
  testutil::write_file(f("junk"), "BAxxxxxxxxxx");
  sh("samtools view --no-PG -C -o in.cram in.bam 2>/dev/null");
  struct Case {
    std::string input, message;
  };
  const std::vector<Case> cases = {
      {"empty", "Failed to empty input file empty\n"},
      {"three", "Input file three is too small\n"},
      {"gzbad", "Failed to decode file gzbad: "},
      {"reads.fq", "FASTQ input reads.fq not supported\n"},
      {"ref.fa", "FASTA input ref.fa not supported\n"},
      {"in.cram", "CRAM input in.cram not supported\n"},
      {"junk", "File junk format unknown\n"},
      {"missing", "Failed to open file missing: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result r = bx("sort -i " + c.input + " -o out.bam -t 2");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  expect_only({"in.bam", "empty", "three", "gzbad", "reads.fq", "ref.fa", "junk", "in.cram"});
}

TEST_F(CliTest, BadInputsFailAndLeaveNothing) {
  link({"in.bam"});
  const std::string hdr = "@SQ\tSN:c1\tLN:1000\n";
  const std::string rec = "r1\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
  testutil::write_file(f("nonl.sam"), hdr + rec + "r2\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII");
  testutil::write_file(f("noln.sam"), "@SQ\tSN:c1\n" + rec);
  testutil::write_file(f("dup.sam"), hdr + hdr + rec);
  testutil::write_file(f("nocolon.sam"), hdr + "@CO\tjust text\n" + rec);
  testutil::write_file(f("badref.sam"), hdr + "r1\t0\tc9\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  // Two bad records far apart in one text block, which is parsed in ranges
  // at once: the message names the first.
  std::string late = hdr;
  for (int i = 0; i < 8000; ++i)
    late += (i == 1500 ? "bad1\t0\tc9" : i == 6000 ? "bad2\t0\tc9" : "r" + std::to_string(i) + "\t0\tc1") +
            "\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n";
  testutil::write_file(f("badlate.sam"), late);
  // BAM damage: cut inside the header, a length word and a record; a
  // corrupted BGZF block; a record whose block_size is 10; a BGZF header
  // whose text length is negative.
  sh("bgzip -dc in.bam > raw.bam && head -c 100 raw.bam > cut_header.bam && "
     "size=$(samtools view -H --no-PG in.bam | samtools view -b --no-PG - | bgzip -dc | wc -c) && "
     "head -c $((size + 2)) raw.bam > cut_word.bam && head -c $((size + 40)) raw.bam > cut_record.bam && "
     "(head -c $size raw.bam; printf '\\012\\000\\000\\000'; head -c 10 /dev/zero) > small_record.bam && "
     "cp in.bam corrupt.bam && printf 'XXXXXXXX' | dd of=corrupt.bam bs=1 seek=100000 conv=notrunc 2>/dev/null && "
     "printf 'BAM\\001\\377\\377\\377\\377' | bgzip -c > bad_header.bam && rm raw.bam");
  // One record 'r1' (name of 3 bytes): its position set to -5, its CIGAR
  // code to 9, its reference id to -2.
  testutil::write_file(f("one.sam"), hdr + rec);
  sh("samtools view -b --no-PG one.sam | bgzip -dc > raw.bam && "
     "size=$(samtools view -H --no-PG one.sam | samtools view -b --no-PG - | bgzip -dc | wc -c) && "
     "patch() { cp raw.bam $1.raw && printf \"$3\" | dd of=$1.raw bs=1 seek=$((size + $2)) conv=notrunc 2>/dev/null && "
     "bgzip -c $1.raw > $1 && rm $1.raw; } && "
     "patch neg_pos.bam 8 '\\373\\377\\377\\377' && patch cigar9.bam 39 '\\111' && "
     "patch neg_ref.bam 4 '\\376\\377\\377\\377' && rm raw.bam one.sam");
  struct Case {
    std::string input, message;
  };
  const std::vector<Case> cases = {
      {"nonl.sam", "Error reading from file nonl.sam: truncated\n"},
      {"noln.sam", "Incomplete @SQ line '@SQ\tSN:c1' in file noln.sam\n"},
      {"dup.sam", "Duplicate @SQ line '@SQ\tSN:c1\tLN:1000' in file dup.sam\n"},
      {"nocolon.sam", "Error parsing header line '@CO\tjust text' in file nocolon.sam\n"},
      {"badref.sam", "Error parsing record 'r1\t0\tc9"},
      {"badlate.sam", "Error parsing record 'bad1\t0\tc9"},
      {"cut_header.bam", "Error reading from file cut_header.bam: truncated\n"},
      {"cut_word.bam", "Error reading from file cut_word.bam: truncated\n"},
      {"cut_record.bam", "Error reading from file cut_record.bam: truncated\n"},
      {"small_record.bam", "Error reading from file small_record.bam: corrupt BAM record\n"},
      {"corrupt.bam", "Error reading from file corrupt.bam: "},
      {"bad_header.bam", "Error reading from file bad_header.bam: corrupt BAM header\n"},
      {"neg_pos.bam", "Error reading from file neg_pos.bam: corrupt BAM record\n"},
      {"cigar9.bam", "Error reading from file cigar9.bam: corrupt BAM record\n"},
      {"neg_ref.bam", "Error reading from file neg_ref.bam: corrupt BAM record\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result r = bx("sort -i " + c.input + " -o out.bam -t 4");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  expect_only({"in.bam", "nonl.sam", "noln.sam", "dup.sam", "nocolon.sam", "badref.sam", "badlate.sam", "cut_header.bam",
               "cut_word.bam", "cut_record.bam", "small_record.bam", "corrupt.bam", "bad_header.bam", "neg_pos.bam",
               "cigar9.bam", "neg_ref.bam"});
}

// A reader that fails while the parser still works on blocks it submitted
// (a last line without its newline after a full text block, or a line
// longer than a block): the failure is reported and the blocks are parsed
// to their end before the parser's buffers go (the sanitizer build stops
// on a use after free otherwise).
TEST_F(CliTest, ReaderFailureWaitsForSubmittedBlocks) {
  std::string body;
  body.reserve(20u << 20);
  body += "@SQ\tSN:c1\tLN:100000\n";
  const std::string seq(100, 'A'), qual(100, 'I');
  for (int i = 0; body.size() < (18u << 20); ++i)
    body += "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(1 + i % 90000) + "\t60\t100M\t*\t0\t0\t" + seq +
            "\t" + qual + "\n";
  testutil::write_file(f("cut.sam"), body + "last\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII");
  testutil::write_file(f("long.sam"), body + "long\t0\tc1\t10\t60\t*\t*\t0\t0\t*\t*\tXX:Z:" +
                                          std::string(17u << 20, 'x') + "\n");
  struct Case {
    std::string args, message;
  };
  for (const Case& c : std::vector<Case>{
           {"sort -i cut.sam -o out.bam -t 4", "Error reading from file cut.sam: truncated\n"},
           {"fastq -i cut.sam -o out.fq -t 4", "Error reading from file cut.sam: truncated\n"},
           {"sort -i long.sam -o out.bam -t 4", "Error reading from file long.sam: line longer than "},
       }) {
    SCOPED_TRACE(c.args);
    Result r = bx(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  }
  expect_only({"cut.sam", "long.sam"});
}

// Remote inputs go through the storage client; a missing credential ends
// the run with its message and status 255, before anything is written.
TEST_F(CliTest, RemoteInputWithoutCredentials) {
  sh("mkdir -p home");
  const std::string env = "env -u AWS_ACCESS_KEY_ID -u AWS_SECRET_ACCESS_KEY -u AWS_SESSION_TOKEN -u AWS_PROFILE "
                          "-u ALI_PROFILE HOME=\"$PWD/home\" PELMORIX_AWS_METADATA=127.0.0.1:1 "
                          "PELMORIX_ECS_METADATA=127.0.0.1:1 ";
  struct Case {
    std::string input, message;
  };
  for (const Case& c : std::vector<Case>{{"s3://bkt/in.bam", "No aws credential configured"},
                                         {"oss://bkt/in.bam", "No aliyun credential configured"}}) {
    SCOPED_TRACE(c.input);
    Result r = bx("sort -i " + c.input + " -o out.bam -t 2", env);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  expect_only({"home"});
}

// braxil writes BAM only: an output named .cram or .sam is refused with one
// line and status 1 before the input is opened (it does not exist here),
// and nothing is written.
TEST_F(CliTest, BamOutputUnderAnotherFormatsName) {
  struct Case {
    std::string args, name;
  };
  const std::vector<Case> cases = {
      {"sort -i none.bam -o x.cram", "-o x.cram"},
      {"sort -i none.bam -o x.sam -k qname", "-o x.sam"},
      {"sort -i none.bam -o X.CRAM", "-o X.CRAM"},
      {"lift -i none.bam -o x.cram -F none.fai -g none.gfa", "-o x.cram"},
      {"lift -i none.bam -o x.sam -F none.fai -g none.gfa", "-o x.sam"},
      {"extract -i none.bam -m none.bed -o r.fq -b x.cram", "-b x.cram"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = bx(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Output " + c.name +
                         ": braxil writes BAM only (name the file .bam, or - for standard output)\n");
  }
  expect_only({});
  // BAM names and the FASTQ output of fastq keep working as before.
  testutil::write_file(f("s.sam"), "@SQ\tSN:c1\tLN:1000\nr1\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  EXPECT_EQ(bx("sort -i s.sam -o x.bam -t 2").status, 0);
  EXPECT_EQ(bx("fastq -i s.sam -o x.sam.fq -t 2").status, 0);
  EXPECT_EQ(sh("samtools view x.bam | cut -f 1"), "r1\n");
}

// A reader that goes away: the write error and a failing status, never 0.
TEST_F(CliTest, ClosedStandardOutput) {
  link({"in.bam"});
  for (const char* sub : {"sort", "fastq"}) {
    SCOPED_TRACE(sub);
    std::string status = sh("('" + braxildata::braxil_program() + "' " + sub +
                            " -i in.bam -o - -t 2 2> pipe.txt; echo $? > status.txt) | head -c 1000 > /dev/null; "
                            "cat status.txt");
    EXPECT_EQ(status, "255\n");
    std::string err = testutil::read_file(f("pipe.txt"));
    EXPECT_NE(err.find("Error writing to file -: Broken pipe"), std::string::npos) << err;
  }
}

TEST_F(CliTest, OutputFailures) {
  testutil::write_file(f("s.sam"), "@SQ\tSN:c1\tLN:1000\nr1\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  Result r = bx("sort -i s.sam -o nodir/out.bam -t 2");
  EXPECT_EQ(r.status, 255);
  // The part files go beside the output: their folder is the first thing
  // the missing folder stops.
  EXPECT_NE(r.err.find("Failed to create a temporary directory nodir/.out.bam.parts_XXXXXX: No such file or directory\n"),
            std::string::npos)
      << r.err;
  for (const char* sub : {"sort", "fastq"}) {
    SCOPED_TRACE(sub);
    r = bx(std::string(sub) + " -i s.sam -o /dev/full -t 2");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Error writing to file /dev/full: No space left on device"), std::string::npos) << r.err;
  }
  expect_only({"s.sam"});
}

TEST_F(CliTest, InterruptedRunLeavesNoPartFiles) {
  link({"in.sam"});
  ASSERT_EQ(testutil::run("mkdir '" + f("tmp") + "'"), 0);
  // A run that fails after its part files exist removes them and its folder.
  testutil::write_file(f("late.sam"), "@SQ\tSN:c1\tLN:1000\nr1\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\nr2\tbad\n");
  Result r = bx("sort -i late.sam -o out.bam -t 2", "PELMORIX_TMPDIR=tmp ");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(testutil::list_dir(f("tmp")), std::vector<std::string>{});
  // SIGTERM in mid-run.
  std::string prog = braxildata::braxil_program();
  int st;
  sh("(PELMORIX_TMPDIR=tmp '" + prog + "' sort -i in.sam -o out.bam -t 2 2>/dev/null & pid=$!; "
     "for i in $(seq 1 200); do ls tmp/job${pid}_*/coordinate0_* >/dev/null 2>&1 && break; sleep 0.05; done; "
     "kill -TERM $pid; wait $pid; echo $? > status.txt)", &st);
  EXPECT_EQ(testutil::read_file(f("status.txt")), "143\n");
  EXPECT_EQ(testutil::list_dir(f("tmp")), std::vector<std::string>{});
  expect_only({"in.sam", "tmp", "late.sam", "status.txt"});
}

TEST_F(CliTest, MissingTempFolder) {
  testutil::write_file(f("s.sam"), "@SQ\tSN:c1\tLN:1000\nr1\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
  Result r = bx("sort -i s.sam -o out.bam -t 2", "PELMORIX_TMPDIR=nodir ");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Failed to create a temporary directory nodir/job"), std::string::npos) << r.err;
  expect_only({"s.sam"});
}

// Part files go under PELMORIX_TMPDIR, else TMPDIR, else beside the output:
// never into the current folder, which may be read-only (here: one the
// running user may not write).
TEST_F(CliTest, PartFilesNeverGoToTheCurrentFolder) {
  link({"in.sam"});
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && chmod 0755 . && mkdir -m 0555 ro && mkdir -m 0777 out"), 0);
  const std::string user = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const std::string prog = "'" + braxildata::braxil_program() + "'";
  // Beside the output, from a folder the run may not write.
  std::string st = sh("cd ro && env -u TMPDIR -u PELMORIX_TMPDIR " + user + prog +
                      " sort -i ../in.sam -o ../out/a.bam -t 2 2>../err.txt; echo $?");
  EXPECT_EQ(st, "0\n") << testutil::read_file(f("err.txt"));
  EXPECT_EQ(testutil::list_dir(f("out")), (std::vector<std::string>{"a.bam", "a.bam.bai"}));
  EXPECT_EQ(testutil::list_dir(f("ro")), std::vector<std::string>{});
  EXPECT_EQ(sh("samtools view -c out/a.bam"), sh("samtools view -c in.sam"));
  // TMPDIR is where they go when it is set (a missing one stops the run).
  Result r = bx("sort -i in.sam -o out/b.bam -t 2", "env -u PELMORIX_TMPDIR TMPDIR=nodir ");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Failed to create a temporary directory nodir/job"), std::string::npos) << r.err;
  // The standard output has no folder: TMPDIR, else /tmp.
  st = sh("cd ro && env -u TMPDIR -u PELMORIX_TMPDIR " + user + prog + " sort -i ../in.sam -t 2 > ../out/c.bam 2>../err.txt; echo $?");
  EXPECT_EQ(st, "0\n") << testutil::read_file(f("err.txt"));
  EXPECT_EQ(testutil::list_dir(f("ro")), std::vector<std::string>{});
  EXPECT_EQ(sh("samtools view -c out/c.bam"), sh("samtools view -c in.sam"));
}

// Without a thread count, one thread per processor the run may use: under
// taskset -c 0 the sorter's pool holds two blocks (two a thread).
TEST_F(CliTest, DefaultThreadsFollowTheAffinityMask) {
  if (!testutil::have_tool("taskset")) PELMORIX_TOOL_MISSING() << "taskset (util-linux)";
  link({"in.sam"});
  Result r = bx("sort -i in.sam -o out.bam", "BGZF_DUMPSTAT=1 taskset -c 0 ");
  EXPECT_EQ(r.status, 0) << r.err;
  int pools = 0;
  for (size_t at = r.err.find("pool: "); at != std::string::npos; at = r.err.find("pool: ", at + 1), ++pools)
    EXPECT_EQ(r.err.compare(at, 14, "pool: 32MB 2/2"), 0) << r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_GE(pools, 1) << r.err;
}

TEST(BraxilRecordSize, RecordLargerThanABlockStopsTheRun) {
  testutil::TempDir dir;
  std::string seq(3000, 'A'), qual(3000, 'I');
  testutil::write_file(dir.file("big.sam"), "@SQ\tSN:c1\tLN:10000\nr1\t0\tc1\t10\t60\t3000M\t*\t0\t0\t" + seq +
                                                "\t" + qual + "\n");
  braxil::RunSettings s;
  s.input = dir.file("big.sam");
  s.output = dir.file("out.bam");
  s.threads = 2;
  s.sort_block_size = 4096;
  s.part_size = 65536;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(braxil::run_sort(s), ::testing::ExitedWithCode(255),
              "Record of [0-9]+ bytes does not fit in a block of 4080 bytes");
  EXPECT_FALSE(testutil::file_exists(dir.file("out.bam")));
}

}  // namespace
