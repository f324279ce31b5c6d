// The clade-rate fit with pcr_cycle_lb 3 and pcr_cycle_ub 20 set before the
// first fit reads them: the ratio u1 / u2 is clamped to the new bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiLocusStat.h"
#include "tests/algo/umi/umi_sites.h"

using namespace UMI_MODEL;

namespace {

const bool kSet = setenv("pcr_cycle_lb", "3", 1) == 0 && setenv("pcr_cycle_ub", "20", 1) == 0;

double fittedU1(double u1, double u2) {
  UMIModelParam p;
  LocusAlleleCount counts;
  auto& recs = counts.addInterval(0, 100, 101);
  umitest::fillSite(recs[0], {u1, u2, 3e-5, 1e-5}, 300000, false);
  UMIBaseErrorModelByBigData b(p);
  EXPECT_TRUE(calc_mu_base(&b, &counts));
  EXPECT_NEAR(b.mu.at(1), u2, 1e-12);
  return b.mu.at(0);
}

TEST(UmiPcrCycleBounds, ClampFollowsTheEnvironment) {
  ASSERT_TRUE(kSet);
  // r = 25: beyond ub - 1 = 19, so u1 = 20 u2 (the default bound 50 would
  // give u1 (1 + 1/26)).
  EXPECT_NEAR(fittedU1(2.5e-3, 1e-4), 20 * 1e-4, 1e-12);
  // r = 3: not below lb - 1 = 2, so u1 (1 + 1/4) (the default bound 5 would
  // give 5 u2).
  EXPECT_NEAR(fittedU1(3e-4, 1e-4), 3e-4 * 1.25, 1e-12);
  // r = 1.5: below 2, so u1 = 3 u2.
  EXPECT_NEAR(fittedU1(1.5e-4, 1e-4), 3e-4, 1e-12);
}

}  // namespace
