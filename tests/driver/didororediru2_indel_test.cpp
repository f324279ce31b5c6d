// The tumor/normal haplotype caller on the small set with planted somatic
// indels (rudoz_indel_set.h): the calling regions and haplotype records at
// the indels, realigned reads holding them left-aligned, and the call set
// against the truth (indel recall per allele-fraction band, precision, the
// germline sites of the normal left uncalled).
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>
#include <string>

#include "driver_test_util.h"
#include "rudoz_indel_set.h"
#include "support/test_util.h"

namespace {

using indelset::kIndelSet;
using indelset::needIndelSet;

// Per planted fraction "band <fraction> <planted> <called>", then "indel
// <records> <true>", "tlod <records with TLOD >= 6.3> <true>", "germline
// <sites> <called>", "snv <records>" (indelset::judgeCalls, the calls with
// their INFO column).
const char* kJudge = R"(
c = {}
for f in calls:
    tl = [x for x in f[3].split(';') if x.startswith('TLOD=')]
    c[(int(f[0]), f[1], f[2])] = float(tl[0][5:].split(',')[0]) if tl else 0.0
bands = {}
for k, af in t.items():
    b = bands.setdefault(af, [0, 0])
    b[0] += 1
    b[1] += k in c
for af in sorted(bands):
    print('band %g %d %d' % (af, bands[af][0], bands[af][1]))
ind = [k for k in c if len(k[1]) != len(k[2])]
print('indel %d %d' % (len(ind), sum(k in t for k in ind)))
hi = [k for k in ind if c[k] >= 6.3]
print('tlod %d %d' % (len(hi), sum(k in t for k in hi)))
print('germline %d %d' % (len(g), sum(k in c for k in g)))
print('snv %d' % sum(1 for k in c if len(k[1]) == len(k[2])))
)";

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

  // The call set, normalised on both sides.
  const std::string judged = indelset::judgeCalls(d, d + "/out.vcf.gz", "%INFO", kJudge);
  std::printf("haplotype BAM (fraction planted in-region carried holding left-aligned):\n%s%s", report.c_str(),
              judged.c_str());
  indelset::JudgedRows rows = indelset::judgedRows(judged);
  int bands = 0;
  for (const std::vector<double>& v : rows["band"]) {
    ASSERT_EQ(v.size(), 3u) << judged;
    // The bands 0.2-0.5, 0.1-0.2 and 0.05-0.1 (upper ends included).
    const double floor = v[0] > 0.2 ? 0.95 : v[0] > 0.1 ? 0.85 : 0.5;
    EXPECT_GE(v[2], floor * v[1]) << "band " << v[0] << "\n" << judged;
    ++bands;
  }
  const std::vector<double> ind = indelset::judgedRow(rows, "indel", 2), tlod = indelset::judgedRow(rows, "tlod", 2),
                            germ = indelset::judgedRow(rows, "germline", 2);
  const double indels = ind[0], indelTrue = ind[1], high = tlod[0], highTrue = tlod[1];
  EXPECT_EQ(bands, 3) << judged;
  ASSERT_GT(indels, 0) << judged;
  EXPECT_GE(indelTrue, 0.85 * indels) << judged;
  EXPECT_GE(highTrue, 0.93 * high) << judged;
  ASSERT_GT(germ[0], 50) << judged;
  EXPECT_LE(germ[1] * 100, germ[0]) << judged;
}

}  // namespace
