// The start-up switches of the UMI layout and record finishing, set before
// anything reads them: the group-size tag named by gs_tag, and the
// before/after text of debug_polish_sc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "algo/umi/UmiFamilyLayout.h"
#include "algo/umi/UmiRecordFinish.h"
#include "base/startupswitches.h"
#include "tests/algo/umi/umi_records.h"

namespace {

const bool kSet = setenv("gs_tag", "YZ", 1) == 0 && setenv("debug_polish_sc", "", 1) == 0;

TEST(UmiSwitches, GroupSizeTagFromTheEnvironment) {
  ASSERT_TRUE(kSet);
  EXPECT_EQ(startupSwitches().gsTag, "YZ");
  auto a = umitest::makeRead("a", 0, 0, 100, "4M", "ACGT", {umitest::textTag("XZ", "3"), umitest::textTag("YZ", "5")});
  auto b = umitest::makeRead("b", 0, 0, 100, "4M", "ACGT", {umitest::textTag("XZ", "3")});
  EXPECT_EQ(read_family_weight(*a), 5);
  EXPECT_EQ(read_family_weight(*b), 1);
  ReadArray reads{a.get(), b.get()};
  std::vector<EventCounts> counts;
  InsertionTable ins;
  count_read_events(reads, {{0, 0}, {0, 0}}, 100, 104, counts, ins);
  EXPECT_EQ(counts[0].aligned, 6u);
}

TEST(UmiSwitches, PolishDebugText) {
  ASSERT_TRUE(kSet);
  EXPECT_TRUE(startupSwitches().debugPolishSc);
  // Reference [10, 30); a read 2S6M at 14 whose clipped bases match.
  const std::string ref = "ACGTTGCAACGTAGCTAGGA";
  umitest::Record r("q7", 0, 0, 14, "2S6M", ref.substr(2, 8));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(polish_softclips(r.b, ref.c_str(), 10, 30, 1));
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text,
            "q7 0 15 2S6M\n"
            "    ~~******\n"
            "SEQ GTTGCAAC\n"
            "REF GTTGCAAC\n"
            "q7 0 13 8M (updated)\n\n");
  // An unchanged record prints nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(polish_softclips(r.b, ref.c_str(), 10, 30, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Long records are cut at the text buffer's size.
  const std::string longRef(3000, 'A');
  umitest::Record big("big", 0, 0, 100, "5S2000M", std::string(2005, 'A'));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(polish_softclips(big.b, longRef.c_str(), 0, 3000, 1));
  const std::string cut = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cut.size(), 4095u + 1);
  EXPECT_EQ(cut.substr(0, 19), "big 0 101 5S2000M\n ");
}

}  // namespace
