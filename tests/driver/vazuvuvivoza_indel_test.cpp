// The first-generation tumor/normal caller on the small set with planted
// somatic indels (rudoz_indel_set.h): PASS recall per allele-fraction band,
// PASS precision of the indel records, and the germline sites of the normal
// (few PASS, the called ones flagged as germline).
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

// Per planted fraction "band <fraction> <planted> <PASS>", then "indel
// <PASS indel records> <true>", "germline <sites> <PASS> <called> <called
// with germline_risk or alt_allele_in_normal>" (indelset::judgeCalls, the
// calls with their FILTER column).
const char* kJudge = R"(
c = {(int(f[0]), f[1], f[2]): f[3] for f in calls}
ok = lambda k: c.get(k) == 'PASS'
for af in sorted(set(t.values())):
    sel = [k for k in t if t[k] == af]
    print('band %g %d %d' % (af, len(sel), sum(ok(k) for k in sel)))
ind = [k for k in c if ok(k) and len(k[1]) != len(k[2])]
print('indel %d %d' % (len(ind), sum(k in t for k in ind)))
gc = [k for k in g if k in c]
print('germline %d %d %d %d' % (len(g), sum(ok(k) for k in gc), len(gc),
      sum('germline_risk' in c[k] or 'alt_allele_in_normal' in c[k] for k in gc)))
)";

TEST(VAzuvuvivozaIndels, PassRecallPrecisionAndGermlineSites) {
  needIndelSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = kIndelSet;
  drivertest::Outcome o = drivertest::runDriver(
      d, "-t 4 -r '" + s + "/ref.fa' -i '" + s + "/tumor.bam' -i '" + s +
             "/normal.bam' --algo VAzuvuvivoza --tumor_sample TUMOR --normal_sample NORMAL out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string judged = indelset::judgeCalls(d, d + "/out.vcf.gz", "%FILTER", kJudge);
  std::printf("%s", judged.c_str());
  indelset::JudgedRows rows = indelset::judgedRows(judged);
  int bands = 0;
  for (const std::vector<double>& v : rows["band"]) {
    ASSERT_EQ(v.size(), 3u) << judged;
    ASSERT_GT(v[1], 20) << judged;
    // PASS recall floors of the bands 0.2-0.5 (0.9) and 0.1-0.2 (0.7), each
    // planted fraction on a band border held to the higher floor.
    EXPECT_GE(v[2], (v[0] >= 0.2 ? 0.9 : 0.7) * v[1]) << "band " << v[0] << "\n" << judged;
    ++bands;
  }
  const std::vector<double> ind = indelset::judgedRow(rows, "indel", 2), germ = indelset::judgedRow(rows, "germline", 4);
  EXPECT_EQ(bands, 3) << judged;
  ASSERT_GT(ind[0], 0) << judged;
  EXPECT_GE(ind[1], 0.9 * ind[0]) << judged;  // PASS indel precision
  // Germline sites: sites, PASS, called, called with a germline filter.
  ASSERT_GT(germ[0], 50) << judged;
  EXPECT_LE(germ[1] * 100, germ[0]) << judged;
  EXPECT_EQ(germ[3], germ[2]) << judged;
}

}  // namespace
