// The driver program as users see it: every global-option message, the
// usage layout, the version, the help topics and the input checks, each with
// its exit status. Runs the built binary.
#include <gtest/gtest.h>
#include <strings.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace {



using drivertest::kDriver;
using drivertest::Outcome;
using drivertest::runDriver;

const char kUsageOptions[] =
    "\nOptions:\n"
    "  -r, --reference       Reference file (FASTA)\n"
    "  -i, --input           Read sequence input file (BAM/CRAM)\n"
    "  -q, --qual_cal        Base quality calibration table\n"
    "  -t, --thread_count    Number of threads\n"
    "      --interval        Interval string or file (BED/Picard)\n"
    "      --interval_padding\n"
    "                        Amount to pad all intervals\n"
    "      --skip_no_coor    Skip unmapped reads\n"
    "      --temp_dir        Directory for temporary files\n"
    "      --cram_read_options\n"
    "                        CRAM read options\n"
    "      --version         Display version string\n"
    "  -h, --help            Display help information\n"
    "      --read_filter     Read filter name and params\n";

const char kTopics[] =
    "\nFor algo or other help information, type\n"
    "  driver --help algo\n"
    "  driver --help cram_read_options\n"
    "  driver --help cram_write_options\n"
    "  driver --help read_filter\n"
    "  driver --help read_flag_bits\n";

std::string usage() { return "Usage: " + kDriver + " [options] --algo <algo_name> [algo_options]\n" + kUsageOptions + kTopics; }

class DriverCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::have_tool("samtools")) return;
    dir = new testutil::TempDir;
    std::string seq1, seq2;
    for (int i = 0; i < 1000; ++i) seq1 += "ACGT"[(i * 7 + i / 3) % 4];
    for (int i = 0; i < 500; ++i) seq2 += "ACGT"[(i * 5 + 1) % 4];
    testutil::write_file(dir->file("ref.fa"), ">chr1\n" + seq1 + "\n>chr2\n" + seq2 + "\n");
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n@RG\tID:g1\tSM:s1\n";
    for (int i = 0; i < 4; ++i) {
      int p = 10 + 100 * i;
      sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(p + 1) + "\t60\t20M\t*\t0\t0\t" +
             seq1.substr(p, 20) + "\t" + std::string(20, 'I') + "\tRG:Z:g1\n";
    }
    testutil::write_file(dir->file("in.sam"), sam);
    std::string bad = sam;
    bad.replace(bad.find("LN:1000"), 7, "LN:999");
    testutil::write_file(dir->file("bad.sam"), bad);
    std::string d = "cd '" + dir->path() + "' && ";
    ASSERT_EQ(testutil::run(d + "samtools faidx ref.fa && samtools view -b -o in.bam in.sam && "
                                "cp in.bam noidx.bam && samtools index in.bam && "
                                "samtools view -b -o bad.bam bad.sam && samtools index bad.bam"),
              0);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!dir) PELMORIX_TOOL_MISSING() << "samtools is needed for the fixtures";
  }
  static testutil::TempDir* dir;
};
testutil::TempDir* DriverCli::dir = nullptr;

TEST_F(DriverCli, MessagesAndStatuses) {
  struct Case {
    const char* args;
    std::string err;      // exact standard error, or
    std::string errHas;   // a text it must contain (when err is empty)
    std::string out;      // exact standard output
    int status;
  };
  const std::string u = usage();
  const std::string cmd = "cmdline: " + kDriver + " ";
  const Case cases[] = {
      {"", u, "", "", 1},  // nothing asked for: a usage error
      {"--help", u, "", "", 0},
      {"--version", "", "", "pelmorix-vuridera-202503.02\n", 0},
      {"--version --bogus", "", "", "pelmorix-vuridera-202503.02\n", 0},
      {"--help algo", "", "\nAvailable algos:\n", "", 0},
      {"--help nope", std::string("Unknown --help nope\n") + kTopics, "", "", 1},
      // Help for an algo that does not exist fails; a known one succeeds.
      {"-h --algo Bogus", "Unknown algo Bogus\n", "", "", 1},
      {"--help algo Bogus", "Unknown algo Bogus\n", "", "", 1},
      {"-h --algo", "Missing algo name\n", "", "", 1},
      {"--help algo Videdirozu", "", "Usage for Videdirozu:\n", "", 0},
      {"-h --algo Videdirozu", "", "Usage for Videdirozu:\n", "", 0},
      {"-t 0 --algo X o", "Invalid thread count 0\n", "", "", 1},
      {"--thread_count=-3 --algo X o", "Invalid thread count -3\n", "", "", 1},
      {"--bogus --algo X", "", "Unknown option\n" + u, "", 1},
      {"--reference", "", "Unknown option\n" + u, "", 1},
      {"x --algo X", "driver: extra argument \"x\"\n", "", "", 1},
      {"-i in.bam", "Please specify at least one algo.\n" + u, "", "", 1},
      {"-i - --algo X", "driver: Don't support \"-\" as input file name\n", "", "", 1},
      {"--shard chr1:1-10 --algo X", "Non-sharded mode with --shard options\n", "", "", 1},
      {"--passthru -r ref.fa --shard chr1:1-10 --algo X", "Non-sharded mode with --shard options\n", "", "", 1},
      {"--scheduler_memory_capacity 5x --algo X", "Invalid scheduler_memory_capacity 5x\n", "", "", 1},
      {"--traverse_param 0/10 --algo X", "Invalid traverse_param 0/10\n", "", "", 1},
      {"--traverse_param 100/0 --algo X", "Invalid traverse_param 100/0\n", "", "", 1},
      {"--intra_traverse_group_steal_policy most --algo X",
       "Invalid --intra_traverse_group_steal_policy most, first/last/random expected\n", "", "", 1},
      {"--inter_traverse_group_steal_policy first --algo X",
       "Invalid --inter_traverse_group_steal_policy first, least/most/random expected\n", "", "", 1},
      {"--read_filter NoSuchFilter,a=1 --algo X",
       "Unknown ReadFilter NoSuchFilter\nError: Invalid read filter string \"NoSuchFilter,a=1\"\n", "", "", 1},
      {"-q table.txt --algo X", "", "Error: Invalid QualCal table \"table.txt\"\n", "", 1},
      {"--replace_rg bad --algo X", "", "replace_rg", "", 255},
      // A replace_rg after the last input only warns; the run goes on.
      {"-i in.bam --replace_rg 'g1=ID:g2\\tSM:s2' -r ref.fa --algo Nope",
       "Error: Warning: No input BAM is after option --replace_rg g1=ID:g2\\tSM:s2\n" + cmd +
           "-i in.bam --replace_rg g1=ID:g2\\tSM:s2 -r ref.fa --algo Nope\nUnknown algo Nope\n",
       "", "", 1},
      {"--replace_rg 'g1=ID:g2\\tSM:s2' -i in.bam -r ref.fa --algo Nope",
       cmd + "--replace_rg g1=ID:g2\\tSM:s2 -i in.bam -r ref.fa --algo Nope\nUnknown algo Nope\n", "", "", 1},
      {"-r ref.fa --algo Nope", cmd + "-r ref.fa --algo Nope\nUnknown algo Nope\n", "", "", 1},
      {"-r ref.fa --algo", cmd + "-r ref.fa --algo\nMissing algo name\n", "", "", 1},
      {"-r missing.fa --algo X o", "", "missing.fa", "", 1},
      {"-r ref.fa -i missing.bam --algo X", "", "Failed to open missing.bam: No such file or directory", "", 1},
      {"-r ref.fa -i noidx.bam --algo X", "", "Failed to load index file", "", 1},
      {"-r ref.fa -i bad.bam --algo X", "", "chr1", "", 1},
      {"-r ref.fa --interval chrZ:1-100 --algo X",
       cmd + "-r ref.fa --interval chrZ:1-100 --algo X\nUnknown contig chrZ in --interval\n", "", "", 1},
      // Without a reference the contigs of the inputs' headers are those of
      // the run: an unknown one is refused before the algorithms are built.
      {"-i in.bam --interval chrZ:1-100 --algo Nope",
       cmd + "-i in.bam --interval chrZ:1-100 --algo Nope\nUnknown contig chrZ in --interval\n", "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome o = runDriver(dir->path(), c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    } else if (!c.errHas.empty()) {
      EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
    }
  }
}

// Inputs of a form their reader does not take are named with what was found
// and what is needed, before anything opens them (a FIFO would block).
TEST_F(DriverCli, InputsOfTheWrongFormSayWhatIsNeeded) {
  const std::string d = "cd '" + dir->path() + "' && ";
  ASSERT_EQ(testutil::run(d + "rm -f wf.*; samtools view -h in.bam | gzip -c > wf.gz.bam && cp in.bam.bai wf.gz.bam.bai && "
                              "gzip -c ref.fa > wf.fa && cp ref.fa.fai wf.fa.fai && cp in.sam wf.sam && "
                              "printf 'chr1\\t10\\t200\\n' | gzip -c > wf.bed.gz && "
                              "printf '##fileformat=VCFv4.2\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n' | "
                              "gzip -c > wf.vcf.gz && mkfifo wf.fifo.bam && "
                              "printf '@SQ\\tSN:big\\tLN:700000000\\nr1\\t0\\tbig\\t600000000\\t60\\t4M\\t*\\t0\\t0\\tACGT\\tIIII\\n' | "
                              "samtools view -b -o wf.big.bam - && samtools index -c wf.big.bam"),
            0);
  struct Case {
    std::string args, err;
  };
  const std::vector<Case> cases = {
      {"-r ref.fa -i wf.gz.bam --algo ReadWriter wf.out.bam",
       "Error: wf.gz.bam is gzip-compressed but not BGZF: recompress it with bgzip or samtools view -b\n"},
      {"-r ref.fa -i wf.fifo.bam --algo ReadWriter wf.out.bam",
       "Error: wf.fifo.bam is a FIFO, which cannot be read: -i needs a seekable, indexed BAM or CRAM\n"},
      {"-r ref.fa -i wf.sam --algo ReadWriter wf.out.bam",
       "Error: wf.sam: SAM input is not read by driver: convert it with samtools view -b and index it\n"},
      {"-r wf.fa -i in.bam --algo ReadWriter wf.out.bam",
       "Error: wf.fa is gzip-compressed: the reference must be an uncompressed FASTA (decompress it and index it with "
       "samtools faidx)\n"},
      {"-r ref.fa -i in.bam --interval wf.bed.gz --algo ReadWriter wf.out.bam",
       "wf.bed.gz is gzip-compressed but not BGZF: recompress it with bgzip\n"},
      // A contig past what a BAI holds (2^29 - 1 bases): CRAM is the way.
      {"-i wf.big.bam --algo ReadWriter wf.out.bam",
       "Error: wf.big.bam: contig big of 700000000 bases is longer than a BAI index holds (536870911 bases); BAM input "
       "is read through a BAI index, so convert the file to CRAM (samtools view -C) and index it\n"},
      {"-r ref.fa -i in.bam --algo Genotyper -d wf.vcf.gz wf.out.vcf",
       "Error: wf.vcf.gz is gzip-compressed but not BGZF: recompress it with bgzip (and index it with tabix)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runDriver(dir->path(), c.args, "timeout 20");
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("corrupted"), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(dir->file("wf.out.bam")) || testutil::file_exists(dir->file("wf.out.vcf")));
  }
}

// "-" as an output is standard output where the output is one file (the
// same text as the file output) and refused where the algorithm writes
// several files named after it; no file named "-" is ever made.
TEST_F(DriverCli, DashOutputsAreStandardOutputOrRefused) {
  for (const char* algo : {"WgsMetricsAlgo", "AlignmentStat", "QualityYield", "MeanQualityByCycle", "Genotyper"}) {
    SCOPED_TRACE(algo);
    const std::string run = std::string("-r ref.fa -i in.bam --algo ") + algo + " ";
    const Outcome streamed = runDriver(dir->path(), run + "-");
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    const Outcome file = runDriver(dir->path(), run + "dash.out");
    ASSERT_EQ(file.status, 0) << file.err;
    const std::string text = testutil::read_file(dir->file("dash.out"));
    ASSERT_FALSE(text.empty());
    if (std::string(algo) == "Genotyper") {
      EXPECT_EQ(streamed.out.substr(0, 16), "##fileformat=VCF");
    } else {
      EXPECT_EQ(streamed.out.substr(streamed.out.find('\n')), text.substr(text.find('\n')));  // past the command line
    }
    EXPECT_FALSE(testutil::file_exists(dir->file("-")));
    remove(dir->file("dash.out").c_str());
  }
  for (const char* algo : {"CoverageMetrics", "ReadWriter"}) {
    const Outcome o = runDriver(dir->path(), std::string("-r ref.fa -i in.bam --algo ") + algo + " -");
    EXPECT_NE(o.status, 0) << algo << o.err;
    EXPECT_NE(o.err.find("\"-\""), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(dir->file("-"))) << algo;
  }
}

// A contig longer than a BAI index holds (2^29 - 1 bases): read from CRAM,
// written as BAM without index and one warning line, as samtools does.
TEST_F(DriverCli, BamOutputsPastWhatABaiHoldsHaveNoIndex) {
  const std::string d = "cd '" + dir->path() + "' && ";
  ASSERT_EQ(testutil::run(d + "printf '@HD\\tVN:1.6\\tSO:coordinate\\n@SQ\\tSN:big\\tLN:700000000\\n@RG\\tID:g\\tSM:s\\n"
                              "r1\\t0\\tbig\\t600000000\\t60\\t4M\\t*\\t0\\t0\\tACGT\\tIIII\\tRG:Z:g\\n' | "
                              "samtools view -O cram,no_ref=1 -o big.cram - && samtools index big.cram"),
            0);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const Outcome o = runDriver(dir->path(), std::string("-t ") + threads + " -i big.cram --algo ReadWriter big.out.bam");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("Warning: reference big is too long for a BAI index; no index written for big.out.bam\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("Warning"), o.err.rfind("Warning")) << o.err;
    EXPECT_FALSE(testutil::file_exists(dir->file("big.out.bam.bai")));
    EXPECT_EQ(testutil::run_output("samtools view '" + dir->file("big.out.bam") + "' | cut -f 1,3,4"),
              "r1\tbig\t600000000\n");
    remove(dir->file("big.out.bam").c_str());
  }
}

// Regions that name no contig of the run, or no base at all, end every run
// with status 1 and one line naming the contig and the option or file (and
// line), before any output is made: ReadWriter as much as a caller.
TEST_F(DriverCli, UnknownContigsAndEmptyTargetListsAreRefused) {
  testutil::write_file(dir->file("typo.bed"), "chr1\t10\t20\nchr2\t5\t9\nchrTYPO\t1\t5\n");
  testutil::write_file(dir->file("none.bed"), "track name=t\nbrowser position chr1\n# nothing\nchr1\t5\t5\n");
  testutil::write_file(dir->file("blank.bed"), "");
  struct Case {
    std::string args, line, output;
  };
  const std::vector<Case> cases = {
      {"-r ref.fa -i in.bam --shard chrTYPO --algo Videdirozu p.vcf.gz", "Unknown contig chrTYPO in --shard", "p.vcf.gz"},
      {"-r ref.fa -i in.bam --shard chr1:1-500,chrTYPO:1-5 --algo Videdirozu p.vcf.gz", "Unknown contig chrTYPO in --shard",
       "p.vcf.gz"},
      {"-i in.bam --interval chrTYPO --algo ReadWriter o.bam", "Unknown contig chrTYPO in --interval", "o.bam"},
      {"-r ref.fa -i in.bam --interval typo.bed --algo ReadWriter o.bam",
       "Unknown contig chrTYPO in typo.bed at line 3", "o.bam"},
      {"-r ref.fa -i in.bam --interval typo.bed --algo Videdirozu o.vcf.gz",
       "Unknown contig chrTYPO in typo.bed at line 3", "o.vcf.gz"},
      {"-r ref.fa -i in.bam --interval none.bed --algo Videdirozu o.vcf.gz",
       "The interval file none.bed selects no base: it holds no interval of length above 0", "o.vcf.gz"},
      {"-i in.bam --interval blank.bed --algo ReadWriter o.bam",
       "The interval file blank.bed selects no base: it holds no interval of length above 0", "o.bam"},
      // A value that reads as a path and names no contig is a missing file.
      {"-r ref.fa -i in.bam --interval /nonexistent/t.bed --algo ReadWriter o.bam",
       "Failed to open interval file /nonexistent/t.bed: No such file or directory", "o.bam"},
      {"-r ref.fa -i in.bam --interval missing.interval_list --algo Videdirozu o.vcf.gz",
       "Failed to open interval file missing.interval_list: No such file or directory", "o.vcf.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome o = runDriver(dir->path(), c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("\n" + c.line + "\n"), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(dir->file(c.output)));
  }
}

// A region that is the whole name of a contig holding ':' is that contig,
// in --interval, --shard and files of region texts; a text that also reads
// as a position is refused with both readings. samtools judges the reads on
// htslib's colons.bam.
TEST(DriverRegions, ContigNamesWithColonsReadAsSamtoolsReadsThem) {
  testutil::TempDir t;
  const std::string d = "cd '" + t.path() + "' && ";
  ASSERT_EQ(testutil::run(d + "samtools addreplacerg -r ID:g1 -r SM:s1 -O bam -o rg.bam " +
                          testutil::htslib_test_dir() + "/colons.bam && samtools sort -o c.bam rg.bam 2>/dev/null && "
                          "samtools index c.bam"),
            0);
  auto count = [&](const std::string& file, const std::string& region) {
    return testutil::run_output(d + "samtools view -c " + file + (region.empty() ? "" : " '" + region + "'") +
                                " 2>/dev/null");
  };
  // Our text, and the same region as samtools writes it.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"chr1", "chr1"},   {"chr1:100:", "{chr1:100}"}, {"chr2:100-200", "chr2:100-200"},
      {"chr1:100-100", "{chr1}:100-100"}, {"chr1:100-200:1-1000", "{chr1:100-200}:1-1000"}};
  for (const auto& [text, theirs] : accepted) {
    for (const char* option : {"--interval", "--shard"}) {
      SCOPED_TRACE(text + " " + option);
      Outcome o = runDriver(t.path(), std::string("-i c.bam ") + option + " '" + text + "' --algo ReadWriter o.bam");
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(count("o.bam", ""), count("c.bam", theirs));
    }
  }
  testutil::write_file(t.file("whole.list"), "chr2:100-200\nchr1:100:\n");
  Outcome f = runDriver(t.path(), "-i c.bam --interval whole.list --algo ReadWriter o.bam");
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(count("o.bam", ""), "2\n");
  for (const char* text : {"chr1:100", "chr1:100-200"}) {
    SCOPED_TRACE(text);
    // samtools refuses the text as ambiguous too.
    EXPECT_EQ(count("c.bam", text), "0\n");
    Outcome o = runDriver(t.path(), std::string("-i c.bam --shard ") + text + " --algo ReadWriter a.bam");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(std::string("Ambiguous region ") + text + " in --shard"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(std::string("write ") + text + ": for the whole contig"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(std::string("chr1:100-") + (std::string(text).size() > 8 ? "200" : "100") + " for the other"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(testutil::file_exists(t.file("a.bam")));
  }
}

// A VCF_INDEX_TYPE outside its forms ends the run with one line before any
// input is read or output made.
TEST_F(DriverCli, BadVcfIndexTypeIsRefusedFirst) {
  for (const char* v : {"7", "2:3", "2:40", "csi"}) {
    SCOPED_TRACE(v);
    Outcome o = runDriver(dir->path(), "-r ref.fa -i in.bam --algo Genotyper vit.vcf.gz",
                          std::string("VCF_INDEX_TYPE=") + v);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string("VCF_INDEX_TYPE \"") + v +
                         "\" is not accepted: use 2[:min_shift[:depth]] for a CSI index (min_shift 4-31, depth 1-9), "
                         "or 0, 1 or 3 for a tabix index\n");
    EXPECT_FALSE(testutil::file_exists(dir->file("vit.vcf.gz")));
  }
  Outcome ok = runDriver(dir->path(), "-r ref.fa -i in.bam --algo Genotyper vit.vcf.gz", "VCF_INDEX_TYPE=2:12");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(testutil::file_exists(dir->file("vit.vcf.gz.csi")));
}

TEST_F(DriverCli, UsageStartsEveryHelpTextAtColumn24) {
  Outcome o = runDriver(dir->path(), "");
  std::istringstream in(o.err);
  std::string line;
  bool inOptions = false;
  int listed = 0;
  std::string pending;  // an option whose text continues on the next line
  while (std::getline(in, line)) {
    if (line == "Options:") {
      inOptions = true;
      continue;
    }
    if (!inOptions) continue;
    if (line.empty()) break;
    if (!pending.empty()) {
      ASSERT_GT(line.size(), 24u) << pending;
      EXPECT_EQ(line.substr(0, 24), std::string(24, ' ')) << pending;
      EXPECT_NE(line[24], ' ');
      pending.clear();
      continue;
    }
    ++listed;
    size_t nameEnd = line.find(' ', line.find("--"));
    if (nameEnd == std::string::npos) {
      EXPECT_GT(line.size(), 23u) << "a short option name must share its line with the text: " << line;
      pending = line;
      continue;
    }
    EXPECT_LE(nameEnd, 23u) << line;
    EXPECT_EQ(line.find_first_not_of(' ', nameEnd), 24u) << line;
  }
  EXPECT_EQ(listed, 12);  // the hidden options are accepted but not listed
  EXPECT_EQ(o.err.find("passthru"), std::string::npos);
  EXPECT_EQ(o.err.find("query_error_format"), std::string::npos);
}

TEST_F(DriverCli, QueryErrorFormatListsTheRegistry) {
  Outcome o = runDriver(dir->path(), "--query_error_format --bogus");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("\tInvalid QualCal table \"%s\"\n"), std::string::npos);
  EXPECT_NE(o.err.find("\tInvalid read filter string \"%s\"\n"), std::string::npos);
  std::istringstream in(o.err);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;  // formats that end in a newline
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;  // continuation of a multi-line format
    ++lines;
    // The formatter puts "Error: " before every format: a format of its own
    // that starts so would print a doubled "Error: Error:".
    const std::string text = line.substr(tab + 1);
    EXPECT_NE(strncasecmp(text.c_str(), "Error:", 6), 0) << line;
  }
  EXPECT_GT(lines, 10);
}

TEST_F(DriverCli, HiddenOptionsAreAccepted) {
  // Every hidden option parses; the run then stops at the unknown algorithm.
  Outcome o = runDriver(dir->path(),
                        "--passthru --scheduler_capacity 10 --traverse_group_ref_len 0 --traverse_group_ref_gap 5 "
                        "--inter_traverse_group_steal_policy MOST --intra_traverse_group_steal_policy First "
                        "--scheduler_memory_capacity 4G --traverse_param 500000/250 --progress 0 "
                        "--cram_read_options decode_md=0 --algo Nope");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Unknown algo Nope\n"), std::string::npos) << o.err;
}

}  // namespace
