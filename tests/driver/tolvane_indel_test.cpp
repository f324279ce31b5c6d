// The region pipeline on a small tumor/normal set with planted somatic
// indels (tests/driver/rudoz_indel_sim.py, made once per build tree): the
// calling regions and haplotype records of the small-variant detector at the
// indels, realigned reads holding the indels left-aligned, and haplotype
// BAMs of the somatic and the germline callers that Picard's validator
// passes.
#include <gtest/gtest.h>

#include <string>

#include "driver_test_util.h"
#include "rudoz_indel_set.h"
#include "rudoz_set.h"
#include "support/test_util.h"

namespace {

using indelset::kIndelOracle;
using indelset::kIndelSet;
using indelset::needIndelSet;

TEST(TolvaneIndels, CallingRegionsHaplotypesAndLeftAlignedReads) {
  needIndelSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = kIndelSet;
  drivertest::Outcome o = drivertest::runDriver(
      d, "-t 4 -r '" + s + "/ref.fa' -i '" + s + "/tumor.bam' -i '" + s +
             "/normal.bam' --algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv "
             "--area_info area.txt --bam_output hap.bam out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(rudozset::picardErrors(d + "/hap.bam"), "");

  std::string report;
  const indelset::Totals t = indelset::checkHaplotypeBam(d, d + "/hap.bam", d + "/area.txt", report);
  const long planted = t.planted, inRegion = t.inRegion, carried = t.carried, holding = t.holding,
             leftAligned = t.leftAligned;
  ASSERT_GE(planted, 90) << report;
  EXPECT_GE(inRegion * 100, planted * 95) << report;
  EXPECT_GE(carried * 100, planted * 90) << report;
  ASSERT_GT(holding, 1000) << report;
  EXPECT_GE(leftAligned * 100, holding * 90) << report;
}

// The germline caller's haplotype BAM, from the same realigned-read records.
TEST(TolvaneIndels, GermlineHaplotypeBamPassesPicard) {
  needIndelSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = kIndelSet;
  drivertest::Outcome o = drivertest::runDriver(
      d, "-t 4 -r '" + s + "/ref.fa' -i '" + s + "/tumor.bam' --algo Videdirozu --bam_output hap.bam out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_GT(std::stol(testutil::run_output("samtools view -c '" + d + "/hap.bam'")), 1000);
  EXPECT_EQ(rudozset::picardErrors(d + "/hap.bam"), "");
}

}  // namespace
