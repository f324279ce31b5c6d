// What exists of germline model scoring before main runs: the algorithm's
// registration and listing, the model-rejected filter name, the default
// feature-name lists in their exact order and the special-feature set.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vmodel/DNAModelData.h"

namespace {

// Checks, without reading a record, that the germline algorithm can be found and is listed, and
// that the feature names are spelled and ordered exactly as written here. The order matters
// because model columns are positions in these lists. The base list is checked twice, against a
// literal copy and against the record-feature table with the excluded names removed, so the two
// tables cannot drift apart unnoticed.
TEST(GermlineModelNames, RegisteredAndListed) {
  AlgoBuilder* b = findAlgoBuilder("DNAModelApply");
  // Stops here on a null pointer, since the next line dereferences it.
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->listed());
  std::string topic = "algo";
  char* argv[] = {topic.data(), nullptr};
  // The help goes to standard error. Capture has to start before the call and end before the
  // checks, so that their own messages are not swallowed.
  testing::internal::CaptureStderr();
  printAlgoHelp(1, argv);
  const std::string listing = testing::internal::GetCapturedStderr();
  const size_t head = listing.find("Available algos:");
  ASSERT_NE(head, std::string::npos) << listing;
  // The search starts at the heading, so a mention of the name earlier in the help does not count.
  EXPECT_NE(listing.find("DNAModelApply", head), std::string::npos) << listing;
}

TEST(GermlineModelNames, FeatureListsInOrder) {
  EXPECT_EQ(DNAModelData::rejectedFilter, "MLrejected");
  const std::vector<std::string> want = {
      "QUAL", "MQRankSum", "FS", "MQ", "SOR", "DP", "QD", "NBQ", "GQ", "Entropy", "ReadPosEndDist",
      "AC", "DB", "REF", "ALT",
      "AD_0", "AD_2", "PL_1", "PL_2", "PL_3", "PL_1_r", "PL_5_r", "PLdiffOverDP", "DPdiffratio", "AD_1_r", "AD_2_r",
      "AD_diff_DP", "PL_12_diff_r", "AD_12_diff", "PL_12_diff_DP", "MQ_by_NBQ", "MQRS_by_DP", "UDP_r", "GQ_by_DP",
      "PL_34_diff_r", "PL_35_diff_r", "PL_01_diff", "PL_02_diff", "PL_23_diff_DP", "PL_13_diff_DP",
      "mq_prev_diff_r", "mq_after_diff_r", "pos_dist_mean", "mq_diff_mean", "qual_prev_diff_r", "qual_after_diff_r",
      "UDP_diff",
      "NB_20", "NB_100", "NB_200", "NB_1000", "NB_QUAL_MEAN_100", "NB_QUAL_MEAN_200", "NB_QUAL_MEAN_1000",
      "NB_MQ_MEAN_100", "NB_MQ_MEAN_200", "NB_MQ_MEAN_1000", "NB_NBQ_MEAN_100", "NB_NBQ_MEAN_200",
      "NB_NBQ_MEAN_1000", "NB_GQ_MEAN_100", "NB_GQ_MEAN_200", "NB_GQ_MEAN_1000", "NB_ReadPosEndDist_MEAN_100",
      "NB_ReadPosEndDist_MEAN_200", "NB_ReadPosEndDist_MEAN_1000", "NB_AD_diff_DP_MEAN_100",
      "NB_AD_diff_DP_MEAN_200", "NB_AD_diff_DP_MEAN_1000"};
  const std::vector<std::string>& base = DNAModelData::baseFeatures;
  ASSERT_EQ(want.size(), 69u);
  EXPECT_EQ(base, want);
  // AD_0 and AD_2 are in the list but AD_1 is not; it appears only through derived values such as
  // AD_1_r.
  EXPECT_EQ(std::count(base.begin(), base.end(), "AD_1"), 0);
  // The record-feature table without its thirteen excluded names, in order.
  DNAModelData d;
  ASSERT_EQ(d.names.size(), 82u);
  std::vector<std::string> kept;
  // Thirteen names leave 82 - 13 = 69. Seven of them return through the SNP and indel lists; MQ0,
  // GC, the RPA values and DB_present are in none of the default lists.
  const std::vector<std::string> excluded = {"MQ0",    "GC",     "REF_ALT_inter", "AC_MLEAF_inter", "RU_A_r",
                                             "RU_C_r", "RU_G_r", "RU_T_r",        "RU",             "RPA_0",
                                             "RPA_1_d", "RPA_2_d", "DB_present"};
  // Filtering keeps the table's order, so the comparison below fails on a swapped pair as well as
  // on a missing name.
  for (const std::string& n : d.names)
    if (std::find(excluded.begin(), excluded.end(), n) == excluded.end()) kept.push_back(n);
  EXPECT_EQ(kept, base);
  EXPECT_EQ(DNAModelData::snpFeatures, (std::vector<std::string>{"REF_ALT_inter", "AC_MLEAF_inter"}));
  EXPECT_EQ(DNAModelData::indelFeatures, (std::vector<std::string>{"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"}));
  EXPECT_EQ(base.size() + DNAModelData::snpFeatures.size(), 71u);
  EXPECT_EQ(base.size() + DNAModelData::indelFeatures.size(), 74u);
  // The special set, in byte order; DB_present is in no list.
  const std::vector<std::string> special(DNAModelData::categoricalFeatures.begin(),
                                         DNAModelData::categoricalFeatures.end());
  // The underscore sorts after the end of a string, so AC comes before AC_MLEAF_inter and DB
  // before DB_present.
  EXPECT_EQ(special, (std::vector<std::string>{"AC", "AC_MLEAF_inter", "ALT", "DB", "DB_present", "REF",
                                               "REF_ALT_inter", "RU"}));
  for (const auto* list : {&base, &DNAModelData::snpFeatures, &DNAModelData::indelFeatures})
    EXPECT_EQ(std::count(list->begin(), list->end(), "DB_present"), 0);
}

}  // namespace
