// The sorted writer's switches, set before anything reads them: every spill
// in a file of its own, and a merge that reads every run but writes no
// record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfsort.h"
#include "support/test_util.h"

namespace {

const bool kSet = setenv("vcf_merge_one_file_per_worker", "0", 1) == 0 && setenv("VcfMergeSkipWrite", "", 1) == 0;

TEST(VcfSortSwitches, OneRunPerFileAndSkippedWrites) {
  ASSERT_TRUE(kSet);
  EXPECT_FALSE(vcfMergeOneFilePerWorker());
  EXPECT_TRUE(vcfMergeSkipWrite());
  testutil::TempDir tmp;
  std::vector<Contig> contigs = {{"chr1", 0, 1000000}};
  VcfLineRecordHelper h("Sort", "calls.vcf", tmp.path(), 1000);
  for (int i = 0; i < 200; i++) {
    std::string l = "chr1\t" + std::to_string(1000 - i) + "\t.\tA\tC\t.\t.\t.\n";
    h.addLine(0, 1000 - i, l.c_str(), static_cast<int>(l.size()));
  }
  h.finish();
  ASSERT_GT(h.runs.size(), 3u);
  for (const auto& [path, ranges] : h.runs) {
    ASSERT_EQ(ranges.size(), 1u) << path;
    EXPECT_EQ(ranges[0].first, 0) << path;
    EXPECT_NE(path.find("/calls.vcf_"), std::string::npos) << path;
  }
  VCFHeader header;
  header.setContigs(contigs, nullptr);
  std::string out = tmp.file("out.vcf");
  mergeVcfTempFiles("Sort", contigs, h.runs, out.c_str(), &header, 4, nullptr);
  std::string text = testutil::read_file(out);
  EXPECT_EQ(text.find("\nchr1\t"), std::string::npos);
  EXPECT_NE(text.find("#CHROM"), std::string::npos);
  for (const auto& kv : h.runs) unlink(kv.first.c_str());
}

}  // namespace
