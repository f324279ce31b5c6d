// The Ferrovar caller's assemble modes through the driver: the
// multi-k-mer path with the trace switch (bits 3 and 4) is refused before
// any output is made; the trace switch alone assembles as mode 0.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "driver_test_util.h"
#include "support/test_util.h"

using drivertest::Outcome;

namespace {

class FerrovarAssemblyCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools is needed";
    std::mt19937 rng(3131);
    std::string ref(2000, 'A');
    for (char& c : ref) c = "ACGT"[rng() & 3];
    testutil::write_file(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
    // Reads over [800, 1200), half of them with a 12-base deletion at 1000.
    std::string sam = "@SQ\tSN:chr1\tLN:2000\n@RG\tID:g\tSM:s\n";
    for (int k = 0; k < 60; ++k) {
      const int from = 800 + 5 * k;
      std::string seq, cigar = "100M";
      if (k % 2 && from < 1000 && from + 100 > 1000) {
        const int a = 1000 - from;
        seq = ref.substr(size_t(from), size_t(a)) + ref.substr(1012, size_t(100 - a));
        cigar = std::to_string(a) + "M12D" + std::to_string(100 - a) + "M";
      } else {
        seq = ref.substr(size_t(from), 100);
      }
      sam += "r" + std::to_string(k) + "\t0\tchr1\t" + std::to_string(from + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" +
             seq + "\t" + std::string(100, 'I') + "\tRG:Z:g\n";
    }
    testutil::write_file(dir.file("in.sam"), sam);
    ASSERT_EQ(testutil::run("cd '" + dir.path() +
                            "' && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null && "
                            "samtools index in.bam"),
              0);
  }

  Outcome driver(const std::string& args) { return drivertest::runDriver(dir.path(), args); }

  // The records of a VCF without its header.
  std::string records(const std::string& name) {
    return testutil::run_output("grep -v '^#' '" + dir.file(name) + "'");
  }

  testutil::TempDir dir;
};

TEST_F(FerrovarAssemblyCli, TraceOnTheMultiKmerPathIsRefusedBeforeOutput) {
  for (const char* mode : {"24", "25", "31"}) {
    SCOPED_TRACE(mode);
    Outcome o = driver(std::string("-r ref.fa -i in.bam --algo Ferrovar --assemble_mode ") + mode + " out.vcf");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("Ferrovar: MultiKmerAssembler::runLocalAssemblyByTrace not valid now!"), std::string::npos)
        << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("out.vcf")));
  }
}

TEST_F(FerrovarAssemblyCli, TraceSwitchAloneAssemblesAsModeZero) {
  Outcome zero = driver("-r ref.fa -i in.bam --algo Ferrovar --assemble_mode 0 zero.vcf");
  ASSERT_EQ(zero.status, 0) << zero.err;
  Outcome trace = driver("-r ref.fa -i in.bam --algo Ferrovar --assemble_mode 16 trace.vcf");
  ASSERT_EQ(trace.status, 0) << trace.err;
  const std::string calls = records("zero.vcf");
  EXPECT_NE(calls.find("chr1\t1000\t"), std::string::npos) << calls;  // the deletion, after its anchor base
  EXPECT_EQ(records("trace.vcf"), calls);
}

}  // namespace
