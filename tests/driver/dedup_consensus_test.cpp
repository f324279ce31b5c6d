// The first pass of UMI consensus mode (LocusCollector --consensus) on
// seeded UMI families with known PCR clade rates
// (tests/algo/umi/umi_family_sim.py, aligned with bwa mem -C): the trained
// models travel as "consensus_mod_N" header lines that decode to model
// files the second pass loads, the fitted rates lie near the simulated
// ones, thread counts give the same header, thin input trains nothing, and
// a spliced read outside RNA mode stops the run.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "algo/dedup/UmiContext.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiModel.h"
#include "driver_test_util.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "support/built_once.h"
#include "support/test_util.h"

using drivertest::runDriver;
using testutil::run;
using testutil::run_output;

namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The score-info header lines without the provenance line.
std::string headerLines(const std::string& path) {
  std::istringstream in(run_output("zcat " + quote(path)));
  std::string out;
  for (std::string line; std::getline(in, line) && line[0] == '#';)
    if (line.compare(0, 21, "##PelmorixCommandLine") != 0) out += line + "\n";
  return out;
}

class DedupConsensusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir();
    // 12000 families over 4 kb: about 100 families of each size at every
    // position, enough for the clade-rate search. Made once per build tree.
    const std::string script = std::string(PELMORIX_SOURCE_DIR) + "/tests/algo/umi/umi_family_sim.py";
    const std::string shared = testutil::built_once(
        "umi_consensus_set", testutil::files_key({script}) + " 11 12000 4000 rg1", [&](const std::string& d) {
          return run(std::string(testutil::test_python()) + " " + quote(script) + " " + quote(d) + " 11 12000 4000") ==
                     0 &&
                 run("cd " + quote(d) +
                     " && samtools addreplacerg -r 'ID:rg1\\tSM:s1\\tLB:lib1\\tPL:ILLUMINA' -o in.bam sim.bam"
                     " && samtools index in.bam") == 0;
        });
    ok = !shared.empty() && run("mkdir " + quote(path("set"))) == 0;
    for (const char* f : {"ref.fa", "ref.fa.fai", "in.bam", "in.bam.bai"})
      ok = ok && run("ln -s " + quote(shared + "/" + f) + " " + quote(path(std::string("set/") + f))) == 0;
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string path(const std::string& f) { return dir->file(f); }
  // In the set's folder; the training depth lowered to the set's.
  static drivertest::Outcome driver(const std::string& args, const std::string& depth = "500") {
    return runDriver(path("set"), args, depth.empty() ? "" : "model_locus_min_depth=" + depth);
  }
  static testutil::TempDir* dir;
  static bool ok;
};

testutil::TempDir* DedupConsensusTest::dir = nullptr;
bool DedupConsensusTest::ok = false;

TEST_F(DedupConsensusTest, FirstPassEmbedsModelsTheSecondPassLoads) {
  ASSERT_TRUE(ok) << "umi_family_sim.py needs bwa, samtools and python3-pysam";
  auto c = driver("-t 8 -r ref.fa -i in.bam --algo LocusCollector --consensus --umi_tag XR --umi_err_model_mode 3 "
                  "s8.txt.gz");
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string lines = headerLines(path("set/s8.txt.gz"));
  EXPECT_NE(lines.find("##umi_options=umi_tag=XR\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n##consensus_mod_1="), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n##consensus_mod_2="), std::string::npos) << lines;
  EXPECT_EQ(lines.find("consensus_mod_3"), std::string::npos) << "no duplex tags";
  EXPECT_EQ(c.err.find("Not enought data"), std::string::npos) << c.err;

  // Each value decodes to a holder file of its kind.
  for (int slot = 1; slot <= 2; ++slot) {
    const std::string file = path("set/mod" + std::to_string(slot));
    ASSERT_EQ(run("zcat " + quote(path("set/s8.txt.gz")) + " | grep '^##consensus_mod_" + std::to_string(slot) +
                  "=' | cut -d= -f2- | base64 -d > " + quote(file)),
              0);
    std::unique_ptr<UMI_MODEL::UMIErrorModel> m(UMI_MODEL::UMIErrorModel::loadModelFile(UMIModelParam(), file.c_str()));
    if (slot == 1) {
      auto* b = dynamic_cast<UMI_MODEL::UMIBaseErrorModelByBigData*>(m.get());
      ASSERT_NE(b, nullptr);
      ASSERT_GE(b->mu.size(), 3u);
      // Simulated clade rates 1e-3, 1e-4, 3e-5: the second within 20%;
      // the first also takes the reads' own errors above the training
      // quality (at most about 1e-3 more); the rates fall.
      EXPECT_NEAR(b->mu[1], 1e-4, 0.2e-4);
      EXPECT_GE(b->mu[0], 0.8e-3);
      EXPECT_LE(b->mu[0], 2e-3);
      EXPECT_LT(b->mu[2], b->mu[1]);
    } else {
      EXPECT_NE(dynamic_cast<UMI_MODEL::UMIIndelErrorModelByBigData*>(m.get()), nullptr);
    }
  }

  // The second pass's loader finds both models and builds its caller.
  VCFHeader header;
  VCFCache(path("set/s8.txt.gz").c_str(), GenomeIndex::Param{}).readHeader(header);
  EXPECT_TRUE(UmiContext::hasConsensusModels(header));
  UmiContext uc(nullptr);
  uc.tempDir = path("set");
  uc.loadModelsFromHeader(header);
  EXPECT_NE(uc.baseModel, nullptr);
  EXPECT_NE(uc.indelModel, nullptr);
  EXPECT_NE(uc.caller, nullptr);
  EXPECT_EQ(uc.duplexBaseModel, nullptr);
  // The loader's temporary files are gone.
  EXPECT_EQ(run_output("ls " + quote(path("set")) + " | grep -c '^pelmorix_dedup' || true"), "0\n");

  // One thread, and the score_info function of Dedup, write the same lines.
  auto one = driver("-t 1 -r ref.fa -i in.bam --algo LocusCollector --consensus --umi_tag XR --umi_err_model_mode 3 "
                    "s1.txt.gz");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(headerLines(path("set/s1.txt.gz")), lines);
  EXPECT_EQ(run_output("zcat " + quote(path("set/s1.txt.gz")) + " | grep -v '^#'"),
            run_output("zcat " + quote(path("set/s8.txt.gz")) + " | grep -v '^#'"));
  // The default mode trains the substitution model only; the score_info
  // function of Dedup writes the same lines.
  auto def = driver("-t 4 -r ref.fa -i in.bam --algo LocusCollector --consensus --umi_tag XR s_def.txt.gz");
  ASSERT_EQ(def.status, 0) << def.err;
  const std::string defLines = headerLines(path("set/s_def.txt.gz"));
  EXPECT_NE(defLines.find("##consensus_mod_1="), std::string::npos);
  EXPECT_EQ(defLines.find("consensus_mod_2"), std::string::npos);
  auto fun = driver("-t 2 -r ref.fa -i in.bam --algo Dedup --fun score_info --consensus --umi_tag XR sd.txt.gz");
  ASSERT_EQ(fun.status, 0) << fun.err;
  EXPECT_EQ(headerLines(path("set/sd.txt.gz")), defLines);
}

TEST_F(DedupConsensusTest, DuplexTagsAddTheDuplexModels) {
  ASSERT_TRUE(ok);
  // Strand suffixes "-0" and "-1" by copy number: both strands in a family.
  ASSERT_EQ(run("cd " + quote(path("set")) +
                " && samtools view -h in.bam | awk 'BEGIN{OFS=\"\\t\"} /^@/ {print; next} {split($1, a, \"_\");"
                " for (i = 12; i <= NF; ++i) if ($i ~ /^XR:Z:/) $i = $i \"-\" (a[2] % 2); print}'"
                " | samtools view -b -o duplex.bam - && samtools index duplex.bam"),
            0);
  struct Case {
    const char* mode;
    const char* want;
  };
  for (const Case& c : {Case{"1", "1 3"}, Case{"3", "1 2 3 4"}}) {
    const std::string out = std::string("dx") + c.mode + ".txt.gz";
    auto o = driver("-t 4 -r ref.fa -i duplex.bam --algo LocusCollector --consensus --umi_tag XR --umi_err_model_mode " +
                    std::string(c.mode) + " " + out);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("duplex base cnt: nobs "), std::string::npos) << o.err;
    std::string slots;
    std::istringstream in(headerLines(path("set/" + out)));
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 16, "##consensus_mod_") == 0) slots += (slots.empty() ? "" : " ") + line.substr(16, 1);
    EXPECT_EQ(slots, c.want) << "mode " << c.mode;
  }
}

TEST_F(DedupConsensusTest, ThinInputTrainsNothing) {
  ASSERT_TRUE(ok);
  // A tenth of the reads: the built-in depth of 1000 reads per training
  // site is out of reach.
  ASSERT_EQ(run("cd " + quote(path("set")) + " && samtools view -b -s 7.1 -o thin.bam in.bam && samtools index thin.bam"),
            0);
  auto c = driver("-r ref.fa -i thin.bam --algo LocusCollector --consensus --umi_tag XR thin.txt.gz", "");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("Not enought data. consensus mode is off!\n"), std::string::npos) << c.err;
  EXPECT_EQ(headerLines(path("set/thin.txt.gz")).find("consensus_mod"), std::string::npos);
  // Indel model only: no substitution line, so none at all.
  auto indel = driver("-r ref.fa -i in.bam --algo LocusCollector --consensus --umi_tag XR --umi_err_model_mode 2 "
                      "indel.txt.gz");
  ASSERT_EQ(indel.status, 0) << indel.err;
  EXPECT_NE(indel.err.find("Not enought data. consensus mode is off!\n"), std::string::npos) << indel.err;
  EXPECT_EQ(headerLines(path("set/indel.txt.gz")).find("consensus_mod"), std::string::npos);
}

TEST_F(DedupConsensusTest, RepeatModelAndSplicedReads) {
  ASSERT_TRUE(ok);
  auto c = driver("-r ref.fa -i in.bam --algo LocusCollector --consensus --umi_tag XR --umi_repeat_model rep.txt "
                  "rep.txt.gz");
  ASSERT_EQ(c.status, 0) << c.err;
  // UNIT, copies, insertion cap, deletion cap, frequencies.
  std::istringstream in(testutil::read_file(path("set/rep.txt")));
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string unit;
    int copies = 0, ins = 0, del = 0;
    ASSERT_TRUE(static_cast<bool>(f >> unit >> copies >> ins >> del)) << line;
    EXPECT_GE(ins, 10) << line;
    EXPECT_LE(ins, 254) << line;
    EXPECT_GE(del, 10) << line;
    EXPECT_LE(del, 254) << line;
    ++rows;
  }
  EXPECT_GT(rows, 0);

  // A spliced read outside RNA mode stops the first pass; no output.
  ASSERT_EQ(run("cd " + quote(path("set")) +
                " && samtools view -h in.bam | awk 'BEGIN{OFS=\"\\t\"} !/^@/ && !done && $6 == \"100M\" "
                "{$6 = \"40M200N60M\"; done = 1} {print}' | samtools view -b -o spliced.bam - && samtools index spliced.bam"),
            0);
  auto s = driver("-r ref.fa -i spliced.bam --algo LocusCollector --consensus --umi_tag XR spliced.txt.gz");
  EXPECT_NE(s.status, 0);
  EXPECT_NE(s.err.find("Reads contains N cigars. Need run in rna mode"), std::string::npos) << s.err;
  EXPECT_NE(run("test -e " + quote(path("set/spliced.txt.gz"))), 0);
}

}  // namespace
