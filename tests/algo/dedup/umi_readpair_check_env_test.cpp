// consensus_readpair_check_N set to 0 before anything reads it: the
// read-pair N-section check is skipped, so overlapping spliced mates are
// pooled even where their junctions differ.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/UmiContext.h"
#include "algo/umi/ConsensusStat.h"
#include "algo/umi/ReadCluster.h"
#include "algo/umi/UmiModel.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "tests/algo/umi/umi_records.h"

namespace {

// Runs three spliced read pairs with differing junctions through consensusPairs and checks that
// one pooled record comes out and that no N-section message is printed. The variable is set in a
// namespace-scope initializer, so before main and any test body; kSet keeps the result of setenv,
// and the test stops if that failed. The context gets its options and a one-rate base model before
// initModels, and the test needs the rnaCaller found afterwards. The reads vector owns the mates
// while the cluster holds raw pointers to them, so it must outlive the consensus call.
const bool kSet = setenv("consensus_readpair_check_N", "0", 1) == 0;

TEST(UmiReadPairCheckOff, OverlappingSplicedMatesAlwaysPooled) {
  ASSERT_TRUE(kSet);
  std::string ref(3000, 'A');
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = "ACGT"[(19u * 2654435761u + i * 40503u) >> 7 & 3];
  UmiContext uc(nullptr);
  uc.rnaMode = 1;
  uc.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
  const double rate = 1e-4;
  uc.baseModel = new UMI_MODEL::UMIBaseErrorModel(UMIModelParam());
  uc.baseModel->setFixedModel(&rate, 1);
  uc.initModels();
  ASSERT_NE(uc.rnaCaller, nullptr);
  // Debug is on and stderr is captured below, because the skipped check shows itself only by the
  // absence of its message.
  uc.param.debug = 1;
  std::vector<std::unique_ptr<BAMRead>> reads;
  PairedReadCluster g;
  g.key = "k";
  // The bounds enclose both mates: 30+100+30 reference bases from 1000 end at 1160, and 25+100+35
  // from 1010 end at 1170.
  g.lowBound = 1000;
  g.highBound = 1170;
  // The mates' junctions [1030, 1130) and [1035, 1135) intersect and differ.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "p" + std::to_string(i);
    reads.push_back(umitest::makeRead(name, 0x1 | 0x2 | 0x20 | 0x40, 0, 1000, "30M100N30M",
                                      umitest::splicedBases(ref, 1000, "30M100N30M"), {umitest::textTag("RX", "ACGT")}));
    reads.push_back(umitest::makeRead(name, 0x1 | 0x2 | 0x10 | 0x80, 0, 1010, "25M100N35M",
                                      umitest::splicedBases(ref, 1010, "25M100N35M"), {umitest::textTag("RX", "ACGT")}));
    reads[reads.size() - 2]->mpos = 1010;
    reads.back()->mpos = 1000;
    g.reads.emplace_back(reads[reads.size() - 2].get(), reads.back().get());
  }
  std::deque<bam1_t*> out;
  ConsensusStat stat;
  testing::internal::CaptureStderr();
  uc.consensusPairs(g, "UMI-k-p0", out, nullptr, stat, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("readpair Nsection check"), std::string::npos) << err;
  // One pooled call over both mates of every pair.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(stat.pairOverlap, 1);
  EXPECT_EQ(stat.pairNonOverlap, 0);
  EXPECT_EQ(out[0]->core.pos, 1000);
  for (bam1_t* b : out) bam1_free(b);
}

}  // namespace
