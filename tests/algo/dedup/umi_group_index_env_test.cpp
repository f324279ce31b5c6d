// skip_group_index set to 1 before anything reads it: consensus records are
// named by the prefix and the group key alone, without "-" and the first
// member's name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/dedup/UmiContext.h"
#include "algo/umi/ReadCluster.h"
#include "algo/umi/UmiModel.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "tests/algo/umi/umi_records.h"

namespace {

const bool kSet = setenv("skip_group_index", "1", 1) == 0;

TEST(UmiGroupIndexOff, ConsensusNamesWithoutTheMemberName) {
  ASSERT_TRUE(kSet);
  std::string ref(600, 'A');
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = "ACGT"[(7u * 2654435761u + i * 40503u) >> 7 & 3];
  // With a UMI tag (a barcode model): "UMI-" and the group key; without
  // one: "CSS-" and the cluster key.
  for (const std::string tag : {"RX", ""}) {
    UmiContext uc(nullptr);
    if (!tag.empty()) uc.setOptions({{"umi_tag", tag}, {"umi_ecc_dist", "0"}});
    const double rate = 1e-4;
    uc.baseModel = new UMI_MODEL::UMIBaseErrorModel(UMIModelParam());
    uc.baseModel->setFixedModel(&rate, 1);
    uc.initModels();
    ASSERT_NE(uc.caller, nullptr);
    std::vector<std::unique_ptr<BAMRead>> reads;
    SingleReadClusterArray clusters(1);
    clusters[0].key = "s";
    for (int i = 0; i < 3; ++i) {
      reads.push_back(umitest::makeRead("r" + std::to_string(i), 0, 0, 200, "50M", ref.substr(200, 50),
                                        {umitest::textTag("RX", "ACGT")}));
      clusters[0].reads.push_back(reads.back().get());
      clusters[0].scores.push_back(i);
    }
    std::set<Read*> dups;
    UmiRecordQueue out;
    uc.consensusOneSingle(clusters, 0, 1, 0, 0, 5000, dups, out, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::string> names;
    for (auto& e : out) {
      if (!(e.first->core.flag & BAM_FDUP)) names.push_back(bam1_qname(e.first));
      bam1_free(e.first);
    }
    EXPECT_EQ(names, std::vector<std::string>{tag.empty() ? "CSS-s" : "UMI-ACGT-s"}) << tag;
  }
}

}  // namespace
