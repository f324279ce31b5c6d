// Pieces of the pileup caller that need no reads: the truncation of
// genotype values to tenths and the pair-HMM parameter text.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "algo/vcall/Genotyper.h"
#include "algo/vcall/PairHMM.h"

namespace {

TEST(Genotyper, ValuesTruncateTowardZeroInTenths) {
  struct Case {
    double below, want;
  } cases[] = {{-2.37, -2.3}, {-0.05, 0.0}, {0.0, 0.0}, {-0.3, -0.3}, {-0.7, -0.7}, {-10.0, -10.0},
               {-0.099, 0.0}, {-123.456, -123.4}};
  for (const Case& c : cases) EXPECT_NEAR(Genotyper::truncateToTenths(c.below), c.want, 1e-12) << c.below;
  EXPECT_EQ(Genotyper::truncateToTenths(-0.05) * -10, 0.0);  // a PL of 0, never -0
}

TEST(PairHMM, ParameterText) {
  struct Case {
    std::string text;
    bool ok;
    std::map<std::string, double> want;
  } cases[] = {
      {"indelGOP=40", true, {{"indelGOP", 40}}},
      {"a=1,b=2.5,a=3", true, {{"a", 3}, {"b", 2.5}}},
      {"indelGOP", false, {}},
      {"a=", false, {}},
      {"a=1x", false, {}},
      {"a=1,,b=2", false, {}},
      {"a=1,b", false, {}},
      {"a=1,", true, {{"a", 1}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, double> got;
    EXPECT_EQ(PairHMM::parseParams(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

}  // namespace
