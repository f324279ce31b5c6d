// The README's germline pipeline, run as written on three simulated samples:
// every step succeeds, and the cohort VCF that bcftools reads calls the
// simulated variants.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

// Simulates the samples into a temporary directory, runs the README block there, then compares two
// bcftools listings as whole text lines: truth lines, rewritten to unphased genotypes, are looked
// up in the set of PASS calls. Later stages read the files of earlier ones, so a failed run or
// sample query ends the test.
TEST(GermlineRecipe, ReadmeBlockCallsTheCohort) {
  for (const char* tool : {"samtools", "bcftools", "bwa", "dwgsim", "bgzip", "tabix"})
    if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool << " is needed";
  testutil::TempDir dir;
  ASSERT_EQ(testutil::run("/usr/bin/python3 '" PELMORIX_SOURCE_DIR "/tests/driver/germline_recipe_sim.py' '" +
                          dir.path() + "'"),
            0);
  const drivertest::Outcome o = drivertest::runReadmeBlock(dir.path(), "germline");
  ASSERT_EQ(o.status, 0) << o.err;
  int status = 0;
  const std::string samples = testutil::run_output("bcftools query -l '" + dir.file("cohort.filtered.vcf.gz") + "'", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(samples, "s1\ns2\ns3\n");
  // Non-reference genotypes of the truth found with the same genotype.
  std::set<std::string> called;
  std::istringstream calls(testutil::run_output(
      "bcftools query -i 'FILTER=\"PASS\"' -f '[%POS %REF %ALT %SAMPLE %GT\\n]' '" + dir.file("cohort.filtered.vcf.gz") + "'"));
  for (std::string line; std::getline(calls, line);) called.insert(line);
  std::istringstream truth(
      testutil::run_output("bcftools query -f '[%POS %REF %ALT %SAMPLE %GT\\n]' '" + dir.file("truth.vcf") + "'"));
  size_t want = 0, found = 0;
  for (std::string line; std::getline(truth, line);) {
    std::string gt = line.substr(line.rfind(' ') + 1);
    if (gt == "0|0") continue;
    ++want;
    // Both phasings of a heterozygote become 0/1, and what is left after 0|0 was skipped becomes
    // 1/1. Position, alleles and sample stay in the line, so a call with another ALT does not
    // count as found.
    std::string unphased = line.substr(0, line.rfind(' ') + 1) + (gt == "1|0" ? "0/1" : gt == "0|1" ? "0/1" : "1/1");
    found += called.count(unphased);
  }
  // Also keeps the ratio below from dividing by zero.
  ASSERT_GT(want, 100u);
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(want), 0.9) << found << " of " << want;
}

}  // namespace
