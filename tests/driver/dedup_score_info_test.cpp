// Dedup refuses a score-info file that does not describe its input: one made
// from another BAM (none of its records names a read the input holds), or
// one with records on a contig the input lacks. The file of the input itself is
// taken at every thread count.

#include <gtest/gtest.h>

#include <string>

#include "dedup_sim.h"
#include "driver_test_util.h"
#include "support/test_util.h"

using drivertest::runDriver;

TEST(DedupScoreInfo, RefusesTheFileOfAnotherInput) {
  testutil::TempDir dir, otherDir, renamedDir;
  dedupsim::Data data(dir.path());
  ASSERT_EQ(data.status, 0);
  dedupsim::Options o;
  o.seed = 2;
  dedupsim::Data other(otherDir.path(), o);
  ASSERT_EQ(other.status, 0);
  auto collect = [](const std::string& d, const std::string& out) {
    auto c = runDriver(d, "-i in.bam --algo LocusCollector --fun score_info " + out);
    EXPECT_EQ(c.status, 0) << c.err;
  };
  collect(dir.path(), "own.txt.gz");
  collect(otherDir.path(), dir.file("other.txt.gz"));
  // The same reads under another name of the second contig.
  ASSERT_EQ(testutil::run("cd '" + renamedDir.path() + "' && samtools view -H '" + dir.file("in.bam") +
                          "' | sed 's/SN:c2/SN:cX/' > h.sam && samtools reheader h.sam '" + dir.file("in.bam") +
                          "' > in.bam && samtools index in.bam"),
            0);
  collect(renamedDir.path(), dir.file("renamed.txt.gz"));

  struct Case {
    const char* scoreInfo;
    int status;
    std::string message;
  } cases[] = {
      {"own.txt.gz", 0, ""},
      {"other.txt.gz", 255,
       "Error: Dedup: score info other.txt.gz does not describe input in.bam: none of its records belongs to a read "
       "of the input (make it with LocusCollector from this input)\n"},
      {"renamed.txt.gz", 1,
       "Error: Dedup: score info renamed.txt.gz does not describe input in.bam: its contig cX is not in the input's "
       "header\n"},
  };
  for (const Case& c : cases)
    for (const char* threads : {"-t 1", "-t 4"}) {
      SCOPED_TRACE(std::string(c.scoreInfo) + " " + threads);
      auto r = runDriver(dir.path(), std::string(threads) + " -r ref.fa -i in.bam --algo Dedup --score_info " +
                                         c.scoreInfo + " out.bam");
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.status == 0) {
        EXPECT_TRUE(testutil::file_exists(dir.file("out.bam")));
        testutil::run("rm -f '" + dir.file("out.bam") + "' '" + dir.file("out.bam.bai") + "'");
        continue;
      }
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      // One line, and no output.
      EXPECT_EQ(r.err.find("does not describe"), r.err.rfind("does not describe")) << r.err;
      EXPECT_FALSE(testutil::file_exists(dir.file("out.bam")));
    }
}
