// The start-up switches of the first pass of UMI consensus mode, set before
// anything reads them: model_combine_overlap counts a group whose mates
// overlap as one family of both reads of every pair; model_locus_min_depth
// replaces the training depth.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/dedup/UmiContext.h"
#include "algo/dedup/UmiTraining.h"
#include "algo/umi/UmiLocusStat.h"
#include "tests/algo/umi/umi_records.h"

using namespace UMI_MODEL;

namespace {

const bool kSet = setenv("model_combine_overlap", "1", 1) == 0 && setenv("model_locus_min_depth", "3", 1) == 0;

std::unique_ptr<BAMRead> readAt(const std::string& name, int flag, int pos, const std::string& seq) {
  umitest::Record r(name, flag, 0, pos, std::to_string(seq.size()) + "M", seq, 30, {umitest::textTag("RX", "AAAA")});
  return std::make_unique<BAMRead>(r.b, nullptr, 0);
}

TEST(UmiTrainingSwitches, OverlappingMatesMakeOneFamily) {
  ASSERT_TRUE(kSet);
  EXPECT_EQ(umiChunkSettings(true).minDepth, 3);
  EXPECT_EQ(umiChunkSettings(false).minDepth, 3);
  const std::string seq(100, 'A');
  std::vector<std::unique_ptr<BAMRead>> owned;
  PairedReadClusterArray clusters(1);
  std::vector<Read*> reads;
  for (int i = 0; i < 3; ++i) {
    owned.push_back(readAt("p" + std::to_string(i), 0x1 | 0x20 | 0x40, 1000, seq));
    owned.push_back(readAt("p" + std::to_string(i), 0x1 | 0x10 | 0x80, 1000, seq));
    clusters[0].reads.emplace_back(owned[owned.size() - 2].get(), owned.back().get());
    reads.push_back(owned[owned.size() - 2].get());
    reads.push_back(owned.back().get());
  }
  UmiContext uc(nullptr);
  AlgoContext ctx;
  std::unique_ptr<LocusRepeatCount> repeat;
  // Six reads reach the lowered depth.
  uc.alleleCount.reset(uc.collectChunkStatistics(ctx, 1000, 1100, reads, repeat, nullptr));
  ASSERT_NE(uc.alleleCount, nullptr);
  uc.collectModelData(clusters, {}, nullptr);
  // One family per position (three pairs observed together), not one per
  // side.
  int64_t families = 0, positions = 0;
  for (const auto& [key, records] : uc.alleleCount->intervals)
    for (const AlleleCount& r : records) {
      ++positions;
      for (int k = 0; k < 8; ++k) families += r.base.counts[k];
    }
  ASSERT_GT(positions, 0);
  EXPECT_EQ(families, positions);
}

}  // namespace
