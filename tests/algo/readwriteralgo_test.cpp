// ReadWriter's construction, run-mode mask, help text, init checks, output
// header, and the shard-neutral command line of its @PG line.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/ReadWriterAlgo.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// argv from words; the strings live as long as the object.
struct Args {
  // The pointers in ptrs lead into the strings of words, so words must not grow or change after
  // construction, and a copied Args would still point at the source object's strings. The closing
  // null entry follows the argv convention and is not counted by argc().
  explicit Args(std::vector<std::string> w) : words(std::move(w)) {
    for (std::string& s : words) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> words;
  std::vector<char*> ptrs;
};

// The algorithm's own words are appended after "--algo". When the driver command holds a shard
// option, its value goes too and the output name becomes a fixed word, so runs that differ in
// shard or output give the same text. Without a shard option the real output name stays, as in the
// second case. The third case covers both spellings, --shard=V and --shard V, and the extra spaces
// around a removed pair vanish with it.
TEST(BuildAlgoCommandLine, ShardOptionsAreRemovedAndTheOutputHidden) {
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::string expect;
  };
  const Case cases[] = {
      {"driver -t 16 --shard chr1:1-1000 -i in.bam", {"ReadWriter", "out.bam"},
       "driver -t 16 -i in.bam --algo ReadWriter PELMORIX_SHARDED_BAM_OUTPUT"},
      {"driver -i in.bam", {"ReadWriter", "--bam_compression", "1", "out.bam"},
       "driver -i in.bam --algo ReadWriter --bam_compression 1 out.bam"},
      {"driver --shard=c1:1-5 -i x --shard   c2   -t 2", {"ReadWriter", "o.bam"},
       "driver -i x -t 2 --algo ReadWriter PELMORIX_SHARDED_BAM_OUTPUT"},
  };
  for (const Case& c : cases) {
    Args a(c.args);
    EXPECT_EQ(algoCommandLine(c.cmd, a.argc(), a.argv(), CommandLineForm::ShardNeutral), c.expect);
  }
}

// Builds a one-read indexed BAM for each test and a context that reads it. ctx and cache hold
// plain pointers, so the handle has to outlive the cache.
class ReadWriterAlgoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sam =
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@RG\tID:g\tSM:s\n@PG\tID:aligner\tPN:aligner\tVN:1\n"
        "r1\t0\tc1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n";
    testutil::write_file(dir.file("in.sam"), sam);
    // --no-PG keeps samtools from adding its own program line, which leaves "aligner" as the last
    // one for the PP tag checked below. A failed assertion here skips the test body, but TearDown
    // still runs and deletes a null input.
    ASSERT_EQ(testutil::run("samtools view --no-PG -b -o '" + dir.file("in.bam") + "' '" + dir.file("in.sam") +
                            "' && samtools index '" + dir.file("in.bam") + "'"),
              0);
    input = openReadFile(dir.file("in.bam").c_str(), nullptr, true);
    inputs.push_back(input);
    cache.reset(new ReadCache(inputs));
    ctx.reads = cache.get();
    ctx.commandLine = "driver -i in.bam";
  }
  void TearDown() override {
    // The cache was built on the handle, so it goes first; left to the member destructors, it
    // would be destroyed after the handle.
    cache.reset();
    delete input;
  }
  // The message of the exception the constructor throws, "" when none.
  std::string constructError(const AlgoContext& c, std::vector<std::string> words) {
    Args a(std::move(words));
    try {
      ReadWriterAlgo algo(c, a.argc(), a.argv());
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  }
  // Returns the message thrown by init() or done(), or "" when both pass. The algorithm is
  // constructed outside the try, so bad arguments escape as a test failure. After "" the output is
  // finished and can be inspected.
  std::string initError(std::vector<std::string> words) {
    Args a(std::move(words));
    ReadWriterAlgo algo(ctx, a.argc(), a.argv());
    try {
      algo.init();
      algo.done();
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  }

  TempDir dir;
  BAMHandle* input = nullptr;
  std::vector<BAMHandle*> inputs;
  std::unique_ptr<ReadCache> cache;
  AlgoContext ctx;
};

TEST_F(ReadWriterAlgoTest, ConstructorRefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"ReadWriter"}, "ReadWriter: missing output file"},
      {{"ReadWriter", "a.bam", "b.bam"}, "ReadWriter: extra argument after output"},
      {{"ReadWriter", "--bogus", "a.bam"}, "ReadWriter: unknown option"},
      {{"ReadWriter", "--output_mapq_filter", "min_map_qual=30,max_map_qual=10", "a.bam"},
       "ReadWriter: invalid output_mapq_filter min_map_qual=30,max_map_qual=10"},
  };
  for (const Case& c : cases) {
    // Each capture must be ended before the next one starts, since gtest allows one stderr
    // capturer at a time. The captured text is dropped.
    testing::internal::CaptureStderr();
    std::string err = constructError(ctx, c.args);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.message);
  }
  AlgoContext noReads;
  EXPECT_NE(constructError(noReads, {"ReadWriter", "a.bam"}).find("ReadWriter: Missing bam input"),
            std::string::npos);

  // The key a appears twice and the later value wins, giving a=3. The compression level lands in
  // the same option map.
  Args ok({"ReadWriter", "--bam_compression", "3", "--cram_write_options", "a=1,b=2,a=3",
           "--output_flag_filter", "0x4:0", dir.file("o.bam")});
  ReadWriterAlgo algo(ctx, ok.argc(), ok.argv());
  EXPECT_EQ(algo.modes, 3);  // traversal and sharded traversal
  EXPECT_EQ(algo.outputPath, dir.file("o.bam"));
  EXPECT_EQ(algo.writerOptions, (WriterOptions{{"bam_compression", "3"}, {"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(algo.outputFilters.size(), 1u);
  EXPECT_FALSE(algo.ignoreNoCoor());
}

TEST_F(ReadWriterAlgoTest, HelpModePrintsUsageAndParsesNothing) {
  AlgoContext help;
  help.mode = Help;
  // In the ordinary mode "--bogus" throws, and so does a context without reads; here neither may.
  Args a({"ReadWriter", "--bogus"});
  testing::internal::CaptureStderr();
  ReadWriterAlgo algo(help, a.argc(), a.argv());
  std::string err = testing::internal::GetCapturedStderr();
  // Bits 0 and 31. The shift is done on an unsigned value because bit 31 is the sign bit of
  // int32_t.
  EXPECT_EQ(algo.modes, static_cast<int32_t>(1u | (1u << 31)));
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(err.rfind("Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n"
                      "         --algo ReadWriter [algo_options] output.bam\n\nOptions for ReadWriter:\n",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("\n      --bam_compression BAM compression: 0-9"), std::string::npos) << err;
  EXPECT_NE(err.find("\n                        listed value: MASK:V1[,V2,V3 ...].\n"), std::string::npos) << err;
  // The option is accepted by the parser, as the init test shows, but the help text leaves it out.
  EXPECT_EQ(err.find("output_format"), std::string::npos);
}

TEST_F(ReadWriterAlgoTest, InitChecksOutputAndFormat) {
  // Both bad values pass the constructor and are refused by init().
  EXPECT_EQ(initError({"ReadWriter", "-"}), "ReadWriter: Don't support using \"-\" as output file name");
  EXPECT_EQ(initError({"ReadWriter", "--output_format", "sam", dir.file("o.bam")}),
            "ReadWriter: Invalid output_format sam");
  // CRAM output is chosen by the option (any case) or a ".cram" name, not by
  // a name in another case (a ".CRAM" name is a BAM).
  const std::string probe = "head -c 4 '";
  EXPECT_EQ(initError({"ReadWriter", dir.file("o.cram")}), "");
  EXPECT_EQ(initError({"ReadWriter", "--output_format", "CrAm", dir.file("c.bam")}), "");
  for (const char* name : {"o.cram", "c.bam"}) {
    EXPECT_EQ(testutil::read_file(dir.file(name)).compare(0, 4, "CRAM"), 0) << name;
    // Starts at a failing value, so a helper that never sets it is noticed. With the pipe, the
    // shell reports the status of cut, and cut -f1-3 drops any further @SQ fields.
    int status = -1;
    EXPECT_EQ(testutil::run_output("samtools view -H '" + dir.file(name) + "' | grep '^@SQ' | cut -f1-3", &status),
              "@SQ\tSN:c1\tLN:1000\n")
        << name;
    EXPECT_EQ(status, 0) << name;
  }
  EXPECT_EQ(initError({"ReadWriter", dir.file("o.CRAM")}), "");
  EXPECT_EQ(testutil::run("samtools quickcheck '" + dir.file("o.CRAM") + "'"), 0);
  EXPECT_NE(testutil::run_output(probe + dir.file("o.CRAM") + "'"), "CRAM");
}

TEST_F(ReadWriterAlgoTest, InitWritesTheHeaderWithItsProgramLine) {
  Args a({"ReadWriter", dir.file("o.bam")});
  ReadWriterAlgo algo(ctx, a.argc(), a.argv());
  // The header has to be looked at between init() and done(), because done() clears both
  // outputHeader and writer.
  algo.init();
  EXPECT_EQ(algo.outputFormat, "bam");
  ASSERT_NE(algo.outputHeader, nullptr);
  std::string text(algo.outputHeader->text, algo.outputHeader->l_text);
  // PP names the input's last program, which chains the new line to it. No shard option is in the
  // context's command line, so the output path appears in full.
  const std::string pg = "@PG\tID:pelmorix-ReadWriter\tCL:driver -i in.bam --algo ReadWriter " + dir.file("o.bam") +
                         "\tPN:pelmorix-ReadWriter\tPP:aligner\tVN:pelmorix-vuridera-202503.02\n";
  EXPECT_NE(text.find(pg), std::string::npos) << text;
  algo.done();
  EXPECT_EQ(algo.outputHeader, nullptr);
  EXPECT_EQ(algo.writer, nullptr);
  // An output with the header and no records.
  int status = 0;
  std::string view = testutil::run_output("samtools view --no-PG -H '" + dir.file("o.bam") + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(view.find(pg), std::string::npos) << view;
  std::map<std::string, std::vector<std::string>> stats;
  algo.report(stats);
  // Indexing a missing key yields an empty list, so the size is asserted before element 0 is read.
  ASSERT_EQ(stats["output file size"].size(), 1u);
  EXPECT_GT(std::stol(stats["output file size"][0]), 28);
}

}  // namespace
