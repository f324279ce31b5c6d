// VCF writer with CSI indexes (VCF_INDEX_TYPE=2, read once per process, so
// set before anything runs): pieces through clones against htslib's CSI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "readdata/vcf/vcfwriter.h"
#include "readdata/vcf/vcfwriter_test_util.h"
#include "support/test_util.h"

namespace {

// Checks that the environment switch makes the writer leave a .csi index, and that region queries
// through it match those through an index built by tabix. The variable is set while
// namespace-scope objects are initialised, which happens before main starts the tests.
const bool kCsi = setenv("VCF_INDEX_TYPE", "2", 1) == 0;

TEST(VCFWriterCsi, PiecesIndexedAsCsi) {
  ASSERT_TRUE(kCsi);
  if (!testutil::have_tool("tabix")) PELMORIX_TOOL_MISSING() << "tabix not installed";
  testutil::TempDir tmp;
  vcftest::Genome g(21, {{"chr1", 40000}, {"chr2", 9000}}, 2, 20);
  std::string out = tmp.file("calls.vcf.gz");
  VCFWriter w("Test");
  w.open(out.c_str());
  VCFHeader h = g.header(false);
  w.writeHeader(h);
  vcftest::write_pieces(&w, g, 7, 4, false, tmp.path());
  w.close();
  ASSERT_TRUE(testutil::file_exists(out + ".csi"));
  EXPECT_FALSE(testutil::file_exists(out + ".tbi"));
  EXPECT_EQ(testutil::run("bgzip -t " + out), 0);
  // The copy keeps tabix from replacing the index under test.
  testutil::run("cp " + out + " " + tmp.file("ref.vcf.gz"));
  ASSERT_EQ(testutil::run("tabix -C -p vcf " + tmp.file("ref.vcf.gz")), 0);
  std::string ours, theirs;
  for (const char* r : {"chr1:1-40000", "chr1:5000-5100", "chr1:39000-39999", "chr2:1-100", "chr2:4000-9000"}) {
    ours += testutil::run_output("tabix " + out + " " + r);
    theirs += testutil::run_output("tabix " + tmp.file("ref.vcf.gz") + " " + r);
  }
  // Keeps two empty results from passing as equal.
  EXPECT_GT(ours.size(), 1000u);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
