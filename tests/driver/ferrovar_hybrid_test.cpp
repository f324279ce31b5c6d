// Ferrovar on short and long reads together: the long-read and short-read
// allele depths (LAD, SAD) and likelihoods (LPL, SPL). A hand-made fixture
// with known per-allele counts of each read class gives the exact depths; a
// sample with long reads only has no short-read evidence; on the simulated
// hybrid set (bwa mem short reads and minimap2 long reads merged, the long
// group's @RG carrying LR:1) the depths of each class follow the depth of
// its read group.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/hybrid_sim.h"
#include "support/test_util.h"

using drivertest::Outcome;
using hybridsim::Counts;

namespace {

std::vector<std::string> fields(const std::string& line, char sep = '\t') {
  std::vector<std::string> out;
  std::istringstream ls(line);
  for (std::string f; std::getline(ls, f, sep);) out.push_back(f);
  return out;
}

int sum(const std::string& csv) {
  int s = 0;
  for (const std::string& v : fields(csv, ',')) s += std::stoi(v);
  return s;
}

class FerrovarHybrid : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"samtools", "bcftools"})
      if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool << " is needed";
  }
  std::string sh(const std::string& cmd, int* status = nullptr) {
    return testutil::run_output("cd '" + dir.path() + "' && " + cmd, status);
  }
  // ref.fa and <name>.bam of the hand-made fixture.
  void handMade(const std::string& name, const std::string& sam) {
    testutil::write_file(dir.file("ref.fa"), hybridsim::fasta({{"c", fixture.ref}}));
    testutil::write_file(dir.file(name + ".sam"), sam);
    ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools faidx ref.fa && samtools view --no-PG -b -o " + name +
                            ".bam " + name + ".sam && samtools index " + name + ".bam"),
              0);
  }
  // The query fields of the record at the fixture's SNV ("" when absent).
  std::string atSnv(const std::string& vcf, const std::string& format) {
    std::istringstream is(sh("bcftools query -f '%POS\\t%REF\\t%ALT[\\t" + format + "]\\n' " + vcf));
    for (std::string line; std::getline(is, line);) {
      std::vector<std::string> f = fields(line);
      if (f.size() > 3 && std::stoi(f[0]) == hybridsim::HandMade::kSnvPos) {
        EXPECT_EQ(f[1], std::string(1, fixture.refBase));
        EXPECT_EQ(f[2], std::string(1, fixture.altBase));
        return line.substr(line.find('\t', line.find('\t', line.find('\t') + 1) + 1) + 1);
      }
    }
    return "";
  }

  testutil::TempDir dir;
  hybridsim::HandMade fixture;
};

// The short- and long-read set, made before the tests that read it (CTest
// fixtures, tests/test_sets.cmake).
TEST(TestSets, FerrovarHybridSet) {
  ASSERT_EQ(hybridsim::missingTool(), "");
  EXPECT_TRUE(hybridsim::makeData(PELMORIX_BINARY_DIR "/testdata/ferrovar_hybrid_1"));
}

TEST_F(FerrovarHybrid, HandMadeDepthsEqualTheCountedReads) {
  struct Case {
    const char* name;
    Counts shortReads, longReads;
    bool shortGroup;
  } cases[] = {
      {"mixed", {7, 5}, {4, 6}, true},
      {"skewed", {3, 9}, {8, 2}, true},
      {"long_only", {0, 0}, {5, 7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handMade(c.name, fixture.sam(c.shortReads, c.longReads, c.shortGroup));
    const std::string out = std::string(c.name) + ".vcf.gz";
    Outcome o = drivertest::runDriver(dir.path(), "-r ref.fa -i " + std::string(c.name) +
                                                      ".bam -t 2 --algo Ferrovar --annotation LAD,SAD,LPL,SPL " + out);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string header = sh("bcftools view -h " + out);
    for (const char* line : {"##FORMAT=<ID=LAD,Number=R,Type=Integer,Description=\"Long read allele depth\">",
                             "##FORMAT=<ID=SAD,Number=R,Type=Integer,Description=\"Short read allele depth\">",
                             "##FORMAT=<ID=LPL,Number=G,Type=Integer,", "##FORMAT=<ID=SPL,Number=G,Type=Integer,"})
      EXPECT_NE(header.find(line), std::string::npos) << line;
    std::vector<std::string> f = fields(atSnv(out, "%GT\\t%LAD\\t%SAD\\t%LPL\\t%SPL"));
    ASSERT_EQ(f.size(), 5u) << "no call at the SNV";
    EXPECT_EQ(f[0], "0/1");
    EXPECT_EQ(f[1], std::to_string(c.longReads.ref) + "," + std::to_string(c.longReads.alt));
    EXPECT_EQ(f[2], std::to_string(c.shortReads.ref) + "," + std::to_string(c.shortReads.alt));
    // Three diploid likelihoods, the called genotype's one 0, for each class
    // with evidence; no SPL without short reads.
    const std::vector<std::string> lpl = fields(f[3], ',');
    ASSERT_EQ(lpl.size(), 3u) << f[3];
    EXPECT_EQ(lpl[1], "0") << f[3];
    if (c.shortGroup) {
      EXPECT_EQ(fields(f[4], ',').size(), 3u) << f[4];
    } else {
      EXPECT_EQ(f[4], ".");
    }
  }
  // Without the keys requested, none of them is written.
  Outcome o = drivertest::runDriver(dir.path(), "-r ref.fa -i mixed.bam -t 2 --algo Ferrovar plain.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = testutil::read_file(dir.file("plain.vcf"));
  for (const char* k : {"LAD", "SAD", "LPL", "SPL"}) EXPECT_EQ(text.find(k), std::string::npos) << k;
  EXPECT_NE(atSnv("plain.vcf", "%GT"), "");
}

TEST_F(FerrovarHybrid, SimulatedDepthsFollowEachReadGroup) {
  const std::string missing = hybridsim::missingTool();
  if (!missing.empty()) PELMORIX_TOOL_MISSING() << missing << " is needed";
  const std::string data = PELMORIX_BINARY_DIR "/testdata/ferrovar_hybrid_1";
  ASSERT_TRUE(hybridsim::makeData(data)) << "the simulated set could not be made";
  for (const char* f : {"ref.fa", "ref.fa.fai", "hybrid.bam", "hybrid.bam.bai"})
    ASSERT_EQ(testutil::run("ln -s '" + data + "/" + f + "' '" + dir.file(f) + "'"), 0);
  Outcome o = drivertest::runDriver(dir.path(), "-r ref.fa -i hybrid.bam -t 4 --interval chrB:1-20000 --algo Ferrovar "
                                                "--annotation LAD,SAD,LPL,SPL h.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // Called SNVs with their class depths.
  struct Site {
    int pos;
    int lad, sad;
    bool lpl, spl;
  };
  std::vector<Site> sites;
  std::string bed;
  int st = 0;
  std::istringstream q(sh("bcftools query -i 'GT!=\"0/0\" && TYPE=\"snp\"' "
                          "-f '%POS\\t%FILTER\\t%ALT[\\t%LAD\\t%SAD\\t%LPL\\t%SPL]\\n' h.vcf.gz",
                          &st));
  ASSERT_EQ(st, 0);
  for (std::string line; std::getline(q, line);) {
    std::vector<std::string> f = fields(line);
    ASSERT_EQ(f.size(), 7u) << line;
    if (f[2].find(',') != std::string::npos || (f[1] != "PASS" && f[1] != ".")) continue;
    sites.push_back({std::stoi(f[0]), sum(f[3]), sum(f[4]), f[5] != ".", f[6] != "."});
    bed += "chrB\t" + std::to_string(sites.back().pos - 1) + "\t" + f[0] + "\n";
  }
  ASSERT_GE(sites.size(), 25u);
  testutil::write_file(dir.file("sites.bed"), bed);
  // samtools depth per read group.
  std::map<std::string, std::map<int, int>> depth;
  for (const char* rg : {"lr", "sr"}) {
    std::istringstream d(sh(std::string("samtools view -b -r ") + rg + " -o " + rg + ".bam hybrid.bam && samtools index " +
                                rg + ".bam && samtools depth -a -b sites.bed " + rg + ".bam",
                            &st));
    ASSERT_EQ(st, 0) << rg;
    for (std::string line; std::getline(d, line);) {
      std::vector<std::string> f = fields(line);
      ASSERT_EQ(f.size(), 3u) << line;
      depth[rg][std::stoi(f[1])] = std::stoi(f[2]);
    }
  }
  int longOk = 0, shortOk = 0, bothPl = 0;
  for (const Site& s : sites) {
    const int dl = depth["lr"][s.pos], ds = depth["sr"][s.pos];
    longOk += std::abs(s.lad - dl) <= 0.2 * dl;
    shortOk += std::abs(s.sad - ds) <= 0.2 * ds;
    bothPl += s.lpl && s.spl;
  }
  const double n = double(sites.size());
  EXPECT_GE(longOk, 0.9 * n) << longOk << " of " << sites.size();
  EXPECT_GE(shortOk, 0.9 * n) << shortOk << " of " << sites.size();
  EXPECT_GE(bothPl, 0.9 * n) << bothPl << " of " << sites.size();
  // One thread gives the same records.
  Outcome one = drivertest::runDriver(dir.path(), "-r ref.fa -i hybrid.bam -t 1 --interval chrB:1-20000 --algo Ferrovar "
                                                  "--annotation LAD,SAD,LPL,SPL h1.vcf.gz");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(sh("bcftools view -H h1.vcf.gz"), sh("bcftools view -H h.vcf.gz"));
}

}  // namespace
