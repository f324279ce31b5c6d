// Ferrovar's options through the driver, on a hand-made fixture. Model
// bundles sealed here with a key pair made for the test: options a bundle
// stores stand where "--model" stood, so they change the run and a later
// command-line value overrides them; a bundle that names an output or a PCR
// indel model file is refused with the framework's message and the run
// leaves no output behind. The long-read and short-read keys belong to
// Ferrovar only: a Videdirozu run that asks for one fails and writes
// nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/germline_model.h"
#include "support/hybrid_sim.h"
#include "support/test_util.h"

using drivertest::Outcome;

namespace {

class FerrovarOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"openssl", "samtools", "bcftools"})
      if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool << " is needed";
    env = germlinemodel::make_keys(dir.path());
    ASSERT_FALSE(env.empty());
    // Long reads over one SNV, and short reads whose last ten bases, the SNV
    // among them, have base quality 11.
    testutil::write_file(dir.file("ref.fa"), hybridsim::fasta({{"c", fixture.ref}}));
    testutil::write_file(dir.file("in.sam"), fixture.sam({6, 6}, {4, 6}, true, 10));
    ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools faidx ref.fa && samtools view --no-PG -b -o in.bam "
                            "in.sam && samtools index in.bam"),
              0);
  }
  // A bundle for Ferrovar storing the option text.
  std::string seal(const std::string& name, const std::string& options) {
    EXPECT_TRUE(germlinemodel::seal(dir.file(name), nlohmann::json{{"algo_name", "Ferrovar"}, {"algo_param", options}}));
    return name;
  }
  Outcome driver(const std::string& args) { return drivertest::runDriver(dir.path(), args, env); }
  // The allele depths at the SNV.
  std::string ad(const std::string& vcf) {
    std::istringstream is(testutil::run_output("cd '" + dir.path() + "' && bcftools query -f '%POS[\\t%AD]\\n' " + vcf));
    for (std::string line; std::getline(is, line);)
      if (line.rfind(std::to_string(hybridsim::HandMade::kSnvPos) + "\t", 0) == 0) return line.substr(line.find('\t') + 1);
    return "";
  }

  testutil::TempDir dir;
  hybridsim::HandMade fixture;
  std::string env;
};

TEST_F(FerrovarOptions, StoredOptionsApplyAndTheCommandLineWins) {
  const std::string m = seal("q12.bundle", "--min_base_qual 12");
  const std::string base = "-r ref.fa -i in.bam -t 2 --algo Ferrovar ";
  struct Case {
    std::string options, out, want;
  } cases[] = {
      {"", "plain.vcf", "10,12"},                                       // quality 11 bases count
      {"--model " + m + " ", "model.vcf", "4,6"},                       // the bundle's 12 trims them
      {"--model " + m + " --min_base_qual 10 ", "later.vcf", "10,12"},  // a later value overrides it
      {"--min_base_qual 10 --model " + m + " ", "earlier.vcf", "4,6"},   // an earlier one does not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Outcome o = driver(base + c.options + c.out);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ad(c.out), c.want);
  }
}

TEST_F(FerrovarOptions, OutputsAndModelFilesAreNotABundlesToSet) {
  testutil::write_file(dir.file("some.file"), "A 1 40 40\n");
  for (const std::string& stored : {std::string("--bam_output x.bam"), std::string("--pcr_indel_model some.file")}) {
    SCOPED_TRACE(stored);
    const std::string m = seal("bad.bundle", stored);
    Outcome o = driver("-r ref.fa -i in.bam --algo Ferrovar --model " + m + " out.vcf");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("Ferrovar: Incompatible model file " + m), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("out.vcf")));
    EXPECT_FALSE(testutil::file_exists(dir.file("x.bam")));
  }
  // A model word is a tuning option.
  const std::string m = seal("word.bundle", "--pcr_indel_model hostile");
  Outcome o = driver("-r ref.fa -i in.bam --algo Ferrovar --model " + m + " out.vcf");
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(FerrovarOptions, VidedirozuTakesNoHybridKey) {
  for (const char* key : {"LAD", "SPL"}) {
    Outcome o = driver(std::string("-r ref.fa -i in.bam --algo Videdirozu --annotation ") + key + " v.vcf");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(std::string("Videdirozu: unknown annotation ") + key + "\n"), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("v.vcf")));
  }
  // Ferrovar takes them.
  Outcome o = driver("-r ref.fa -i in.bam --algo Ferrovar --annotation LAD,SPL f.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = testutil::read_file(dir.file("f.vcf"));
  EXPECT_NE(text.find("##FORMAT=<ID=LAD,"), std::string::npos);
  EXPECT_NE(text.find("##FORMAT=<ID=SPL,"), std::string::npos);
}

}  // namespace
