// The tumor/normal haplotype caller on the small set with planted somatic
// indels (rudoz_indel_set.h): the calling regions and haplotype records at
// the indels, realigned reads holding them left-aligned, and the call set
// against the truth (indel recall per allele-fraction band, precision, the
// germline sites of the normal left uncalled).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "driver_test_util.h"
#include "rudoz_indel_set.h"
#include "support/test_util.h"

namespace {

using indelset::kIndelSet;
using indelset::needIndelSet;

TEST(DIdororediru2Indels, RegionsHaplotypesAndCallsAgainstTheTruth) {
  needIndelSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = kIndelSet;
  drivertest::Outcome o = drivertest::runDriver(
      d, "-t 4 -r '" + s + "/ref.fa' -i '" + s + "/tumor.bam' -i '" + s +
             "/normal.bam' --algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL --bam_output hap.bam "
             "out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;

  // The haplotype BAM at the indels of fraction 0.1 and above.
  std::string report;
  const indelset::Totals t = indelset::checkHaplotypeBam(d, d + "/hap.bam", "ZH", report);
  ASSERT_GE(t.planted, 90) << report;
  EXPECT_GE(t.inRegion * 100, t.planted * 95) << report;
  EXPECT_GE(t.carried * 100, t.planted * 90) << report;
  ASSERT_GT(t.holding, 1000) << report;
  EXPECT_GE(t.leftAligned * 100, t.holding * 90) << report;

  std::printf("haplotype BAM (fraction planted in-region carried holding left-aligned):\n%s", report.c_str());
  indelset::checkIndelCalls(d, d + "/out.vcf.gz");
}

}  // namespace
