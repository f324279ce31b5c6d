// The first pass of UMI consensus mode (LocusCollector --consensus) on
// seeded UMI families with known PCR clade rates
// (tests/algo/umi/umi_family_sim.py, aligned with bwa mem -C): the trained
// models travel as "consensus_mod_N" header lines that decode to model
// files the second pass loads, the fitted rates lie near the simulated
// ones, thread counts give the same header, thin input trains nothing, and
// a spliced read outside RNA mode stops the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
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
    if (ok) set = new std::string(shared);
  }
  // The first pass over the set at 8 threads with both models (mode 3),
  // made once per build tree and driver build: the first-pass test checks
  // it and the second-pass test reads it. The folder (s8.txt.gz, its index
  // and the run's standard error in run.err), or "".
  static std::string firstPass() {
    if (!set) return "";
    return testutil::built_once("umi_consensus_first", *set + " " + testutil::driver_stamp(), [](const std::string& d) {
      for (const char* f : {"ref.fa", "ref.fa.fai", "in.bam", "in.bam.bai"})
        if (run("ln -s " + quote(*set + "/" + f) + " " + quote(d + "/" + f)) != 0) return false;
      auto c = runDriver(d, "-t 8 -r ref.fa -i in.bam --algo LocusCollector --consensus --umi_tag XR "
                            "--umi_err_model_mode 3 s8.txt.gz", "model_locus_min_depth=500");
      EXPECT_EQ(c.status, 0) << c.err;
      testutil::write_file(d + "/run.err", c.err);
      return c.status == 0 && run("cd " + quote(d) + " && rm -f ref.fa ref.fa.fai in.bam in.bam.bai stderr.txt") == 0;
    });
  }
  // The shared first pass's output and its index linked into the set's
  // folder as name and name.tbi.
  static bool linkFirstPass(const std::string& first, const std::string& name) {
    return !first.empty() &&
           run("ln -s " + quote(first + "/s8.txt.gz") + " " + quote(path("set/" + name)) + " && ln -s " +
               quote(first + "/s8.txt.gz.tbi") + " " + quote(path("set/" + name + ".tbi"))) == 0;
  }
  static void TearDownTestSuite() {
    delete dir;
    delete set;
    set = nullptr;
  }
  static std::string path(const std::string& f) { return dir->file(f); }
  // In the set's folder; the training depth lowered to the set's.
  static drivertest::Outcome driver(const std::string& args, const std::string& depth = "500") {
    return runDriver(path("set"), args, depth.empty() ? "" : "model_locus_min_depth=" + depth);
  }
  static testutil::TempDir* dir;
  static bool ok;
  static std::string* set;  // the shared set's folder
};

testutil::TempDir* DedupConsensusTest::dir = nullptr;
bool DedupConsensusTest::ok = false;
std::string* DedupConsensusTest::set = nullptr;

TEST_F(DedupConsensusTest, FirstPassEmbedsModelsTheSecondPassLoads) {
  ASSERT_TRUE(ok) << "umi_family_sim.py needs bwa, samtools and python3-pysam";
  const std::string first = firstPass();
  ASSERT_TRUE(linkFirstPass(first, "s8.txt.gz"));
  const std::string err = testutil::read_file(first + "/run.err");
  const std::string lines = headerLines(path("set/s8.txt.gz"));
  EXPECT_NE(lines.find("##umi_options=umi_tag=XR\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n##consensus_mod_1="), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n##consensus_mod_2="), std::string::npos) << lines;
  EXPECT_EQ(lines.find("consensus_mod_3"), std::string::npos) << "no duplex tags";
  EXPECT_EQ(err.find("Not enought data"), std::string::npos) << err;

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

// Records that run past the contig's end are never candidates, in either
// pass: a family placed wholly past the end and single reads there are
// written as they came, a family whose second reads lie there is called
// from its first reads, and every other record is what a run without them
// writes, at any thread count and shard size.
TEST_F(DedupConsensusTest, RecordsPastTheContigEndWrittenAsTheyCame) {
  ASSERT_TRUE(ok);
  const std::string len = run_output("samtools view -H " + quote(path("set/in.bam")) +
                                     " | awk '$1==\"@SQ\"{sub(\"LN:\",\"\",$3); print $3; exit}'");
  ASSERT_FALSE(len.empty());
  const long L = std::stol(len);
  std::string past, inside;
  auto rec = [&](const std::string& name, int flag, long pos, const std::string& mate, long mpos, long tlen,
                 const std::string& umi) {
    std::string bases;
    for (int i = 0; i < 100; ++i) bases += "ACGT"[(i * 7 + pos + flag) % 4];
    const std::string line = name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos + 1) +
                             "\t60\t100M\t" + mate + "\t" + std::to_string(mpos + 1) + "\t" + std::to_string(tlen) +
                             "\t" + bases + "\t" + std::string(100, 'I') + "\tXR:Z:" + umi + "\tRG:Z:rg1\n";
    (pos + 100 > L ? past : inside) += line;
  };
  for (int k = 0; k < 3; ++k) {
    rec("past_" + std::to_string(k), 99, L + 20, "=", L + 200, 280, "ACGTACGT");
    rec("past_" + std::to_string(k), 147, L + 200, "=", L + 20, -280, "ACGTACGT");
  }
  for (int k = 0; k < 2; ++k) {
    rec("strad_" + std::to_string(k), 99, L - 200, "=", L + 10, 310, "TTGGCCAA");
    rec("strad_" + std::to_string(k), 147, L + 10, "=", L - 200, -310, "TTGGCCAA");
    rec("single_" + std::to_string(k), 0, L + 50, "*", -1, 0, "GGGGAAAA");
  }
  testutil::write_file(path("set/past.sam"), past);
  testutil::write_file(path("set/inside.sam"), inside);
  for (const char* name : {"aug", "inner"}) {
    const std::string extra = std::string(name) == "aug" ? "past.sam inside.sam" : "inside.sam";
    ASSERT_EQ(run("cd " + quote(path("set")) + " && (samtools view -h in.bam; cat " + extra + ") | samtools sort -o " +
                  name + ".bam - 2>/dev/null && samtools index " + name + ".bam"),
              0);
    auto c = driver(std::string("-t 1 -r ref.fa -i ") + name + ".bam --algo LocusCollector --consensus --umi_tag XR " +
                    name + ".txt.gz");
    ASSERT_EQ(c.status, 0) << c.err;
  }
  const std::string pastRows = run_output("sort " + quote(path("set/past.sam")) + " | cut -f1-11");
  ASSERT_EQ(std::count(pastRows.begin(), pastRows.end(), '\n'), 10);
  std::string first;
  for (const char* threads : {"-t 1", "-t 3 --traverse_param 300/20"}) {
    SCOPED_TRACE(threads);
    for (const char* name : {"aug", "inner"}) {
      auto d = driver(std::string(threads) + " -r ref.fa -i " + name + ".bam --algo Dedup --score_info " + name +
                      ".txt.gz " + name + "_out.bam");
      ASSERT_EQ(d.status, 0) << d.err;
      EXPECT_NE(d.err.find("Dedup is in consensus mode (reference required)\n"), std::string::npos) << d.err;
    }
    const std::string out = quote(path("set/aug_out.bam"));
    const std::string pastNames = "'^(past|single)_|^strad_[01]\t147\t'";
    EXPECT_EQ(run_output("samtools view " + out + " | grep -E " + pastNames + " | cut -f1-11 | sort"), pastRows);
    EXPECT_EQ(run_output("samtools view " + out + " | grep -v -E " + pastNames),
              run_output("samtools view " + quote(path("set/inner_out.bam"))));
    // The family called from its first reads.
    EXPECT_EQ(run_output("samtools view -F 0x400 " + out + " | grep -c '^UMI-TTGGCCAA-'"), "1\n");
    const std::string all = run_output("samtools view " + out);
    if (first.empty())
      first = all;
    else
      EXPECT_EQ(all, first);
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

namespace {

// "key value" lines of umi_consensus_check.py on a consensus BAM.
std::map<std::string, long> judge(const std::string& dir, const std::string& bam) {
  const std::string script = std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/umi_consensus_check.py";
  std::istringstream in(run_output("cd " + quote(dir) + " && " + testutil::test_python() + " " + quote(script) +
                                   " ref.fa tracts.tsv " + quote(bam)));
  std::map<std::string, long> v;
  std::string k;
  long x = 0;
  while (in >> k >> x) v[k] = x;
  return v;
}

long umiLine(const std::string& metrics, const std::string& label) {
  const size_t at = metrics.find("\n" + label + ": ", metrics.find("#UMI metrics"));
  return at == std::string::npos ? -1 : std::stol(metrics.substr(at + label.size() + 3));
}

}  // namespace

TEST_F(DedupConsensusTest, SecondPassWritesOneConsensusPerMolecule) {
  ASSERT_TRUE(ok);
  for (const char* f : {"tracts.tsv", "truth.tsv"})
    ASSERT_EQ(run("cd " + quote(path("set")) + " && ln -sf \"$(dirname \"$(readlink in.bam)\")/" + f + "\" " + f), 0);
  // The first pass (mode 3) as the first-pass test checks it.
  ASSERT_TRUE(linkFirstPass(firstPass(), "c.txt.gz"));
  auto c = driver("-t 8 -r ref.fa -i in.bam --algo Dedup --score_info c.txt.gz --metrics cm.txt c8.bam");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("Dedup is in consensus mode (reference required)\n"), std::string::npos) << c.err;
  const std::string bam = path("set/c8.bam");
  EXPECT_EQ(run("samtools quickcheck " + quote(bam)), 0);
  EXPECT_EQ(run_output("samtools view -H " + quote(bam) + " | grep -c 'SO:coordinate'"), "1\n");
  ASSERT_EQ(run("samtools index " + quote(bam)), 0);
  const std::string count = run_output("samtools view -c " + quote(bam));
  EXPECT_EQ(run_output("samtools idxstats " + quote(bam) + " | awk '{s+=$3+$4} END {print s}'"), count);
  const std::string report = run_output("cd " + quote(path("set")) + " && picard-tools ValidateSamFile I=c8.bam "
                                        "MODE=SUMMARY R=ref.fa 2>&1");
  EXPECT_NE(report.find("## HISTOGRAM"), std::string::npos) << report;
  EXPECT_EQ(report.find("\nERROR:"), std::string::npos) << report;

  // Every read of the input is written once more as a member with 0x400.
  EXPECT_EQ(run_output("samtools view -c -f 0x400 " + quote(bam)), run_output("samtools view -c " + quote(path("set/in.bam"))));
  // Consensus records: named by their MI, tagged with the UMI and the group
  // size, with BI/BD from the indel model; MD and NM removed.
  std::istringstream recs(run_output("samtools view -F 0x400 " + quote(bam) + " | head -2000"));
  int bad = 0, n = 0;
  for (std::string line; std::getline(recs, line); ++n) {
    const bool tagged = line.find("\tMI:Z:") != std::string::npos && line.find("\tXR:Z:") != std::string::npos &&
                        line.find("\tXZ:Z:") != std::string::npos && line.find("\tBI:Z:") != std::string::npos &&
                        line.find("\tBD:Z:") != std::string::npos && line.find("\tMD:Z:") == std::string::npos &&
                        line.find("\tNM:i:") == std::string::npos && line.compare(0, 4, "UMI-") == 0;
    if (!tagged) ++bad;
  }
  EXPECT_GT(n, 0);
  EXPECT_EQ(bad, 0);

  // Against the simulation: about one consensus pair per molecule, named
  // UMI-<MI>-<member>, and a tenth of the raw error or less in families of
  // three reads and more.
  auto v = judge(path("set"), "c8.bam");
  const long families = std::stol(run_output("wc -l < " + quote(path("set/truth.tsv"))));
  EXPECT_NEAR(static_cast<double>(v["molecules"]), static_cast<double>(families), 0.01 * families);
  EXPECT_EQ(v["unnamed"], 0);
  ASSERT_GT(v["raw_bases"], 100000);
  ASSERT_GT(v["cons_bases"], 100000);
  const double raw = static_cast<double>(v["raw_errors"]) / static_cast<double>(v["raw_bases"]);
  const double cons = static_cast<double>(v["cons_errors"]) / static_cast<double>(v["cons_bases"]);
  EXPECT_LE(cons, raw / 10) << "raw " << raw << " consensus " << cons;

  // UMI metrics: every placed read in, every written record out.
  const std::string metrics = testutil::read_file(path("set/cm.txt"));
  EXPECT_EQ(umiLine(metrics, "input reads"), std::stol(run_output("samtools view -c -F 0x200 " + quote(path("set/in.bam")))));
  EXPECT_EQ(umiLine(metrics, "output reads"), std::stol(count));

  // The group-size histogram is that of the simulated families, but for
  // the few families whose alignments differ at a read end (a stutter
  // next to it), which fall apart.
  std::map<int, long> ours, simulated;
  {
    const size_t at = metrics.find("#group size histogram:\nsize\tcounts\n");
    ASSERT_NE(at, std::string::npos) << metrics;
    std::istringstream h(metrics.substr(at + 34));
    int size = 0;
    long groups = 0;
    while (h >> size >> groups) ours[size] = groups;
    std::istringstream t(run_output("cut -f5 " + quote(path("set/truth.tsv"))));
    while (t >> size) simulated[size]++;
  }
  long apart = 0;
  for (int size = 1; size <= 20; ++size) apart += std::labs(ours[size] - simulated[size]);
  EXPECT_LE(apart, families / 200) << "sizes 1: " << ours[1] << " vs " << simulated[1];

  // One thread writes the same records; --rmdup leaves the consensus only,
  // and the output count is theirs.
  auto one = driver("-t 1 -r ref.fa -i in.bam --algo Dedup --score_info c.txt.gz c1.bam");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(run_output("samtools view " + quote(path("set/c1.bam"))), run_output("samtools view " + quote(bam)));
  auto rm = driver("-t 4 -r ref.fa -i in.bam --algo Dedup --rmdup --score_info c.txt.gz --metrics rm.txt rm.bam");
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(run_output("samtools view " + quote(path("set/rm.bam"))),
            run_output("samtools view -F 0x400 " + quote(bam)));
  EXPECT_EQ(umiLine(testutil::read_file(path("set/rm.txt")), "output reads"),
            std::stol(run_output("samtools view -c -F 0x400 " + quote(bam))));
}

TEST_F(DedupConsensusTest, DuplexGroupsCallEachStrandThenBoth) {
  ASSERT_TRUE(ok);
  for (const char* f : {"tracts.tsv", "truth.tsv"})
    ASSERT_EQ(run("cd " + quote(path("set")) + " && ln -sf \"$(dirname \"$(readlink in.bam)\")/" + f + "\" " + f), 0);
  // Strand digits by copy number, the second strand read from the other
  // end (first and second of pair swapped); the fifth copy of a family is
  // marked 2 (strand to be derived).
  ASSERT_EQ(run("cd " + quote(path("set")) +
                " && samtools view -h in.bam | awk 'BEGIN{OFS=\"\\t\"} /^@/ {print; next} {split($1, a, \"_\");"
                " s = a[2] % 2; d = a[2] == 4 ? 2 : s; for (i = 12; i <= NF; ++i) if ($i ~ /^XR:Z:/) $i = $i \"-\" d;"
                " if (s == 1) {f = $2; if (int(f / 64) % 2 == 1) f += 64; else if (int(f / 128) % 2 == 1) f -= 64;"
                " $2 = f} print}' | samtools view -b -o dx.bam - && samtools index dx.bam"),
            0);
  auto first = driver("-t 4 -r ref.fa -i dx.bam --algo LocusCollector --consensus --umi_tag XR --umi_err_model_mode 3 "
                      "dx.txt.gz");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_NE(headerLines(path("set/dx.txt.gz")).find("##consensus_mod_3="), std::string::npos);
  auto c = driver("-t 8 -r ref.fa -i dx.bam --algo Dedup --score_info dx.txt.gz --metrics dxm.txt dx8.bam");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.err.find("#duplex consensus stat: nobs "), std::string::npos) << c.err;

  // Names: "-D0" or "-D1" for one strand, "-D2" where a pair's strand was
  // derived; the group-size tag counts both strands.
  std::istringstream recs(run_output("samtools view -F 0x400 " + quote(path("set/dx8.bam"))));
  long single = 0, derived = 0, duplex = 0, badSize = 0;
  for (std::string line; std::getline(recs, line);) {
    const std::string name = line.substr(0, line.find('\t'));
    const size_t xz = line.find("\tXZ:Z:");
    const std::string size = xz == std::string::npos ? "" : line.substr(xz + 6, line.find_first_of("\t\n", xz + 6) - xz - 6);
    if (size.find(',') == std::string::npos) ++badSize;
    const bool oneStrand = name.size() > 3 && (name.compare(name.size() - 3, 3, "-D0") == 0 ||
                                               name.compare(name.size() - 3, 3, "-D1") == 0);
    if (oneStrand) {
      ++single;
      if (size.compare(0, 2, "0,") != 0 && size.substr(size.find(',')) != ",0") ++badSize;
    } else {
      ++duplex;
    }
    if (name.find("-D2") != std::string::npos) ++derived;
  }
  EXPECT_GT(single, 0);
  EXPECT_GT(duplex, 0);
  EXPECT_GT(derived, 0);
  EXPECT_EQ(badSize, 0);
  // The duplex histogram: one strand, both strands, and the derived ones.
  const std::string metrics = testutil::read_file(path("set/dxm.txt"));
  const size_t at = metrics.find("#duplex stat:\n");
  ASSERT_NE(at, std::string::npos) << metrics;
  std::istringstream hist(metrics.substr(at + 14));
  std::set<int> slots;
  int slot = 0;
  long groups = 0;
  while (hist >> slot >> groups) slots.insert(slot);
  EXPECT_TRUE(slots.count(1) && slots.count(2)) << metrics.substr(at, 200);
  EXPECT_TRUE(slots.count(31) || slots.count(32)) << metrics.substr(at, 200);

  // Duplex consensus records are more accurate than single-strand ones.
  auto v = judge(path("set"), "dx8.bam");
  ASSERT_GT(v["ss_bases"], 10000);
  ASSERT_GT(v["ds_bases"], 10000);
  EXPECT_LT(static_cast<double>(v["ds_errors"]) / static_cast<double>(v["ds_bases"]),
            static_cast<double>(v["ss_errors"]) / static_cast<double>(v["ss_bases"]));
  // One thread writes the same records.
  auto one = driver("-t 1 -r ref.fa -i dx.bam --algo Dedup --score_info dx.txt.gz dx1.bam");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(run_output("samtools view " + quote(path("set/dx1.bam"))),
            run_output("samtools view " + quote(path("set/dx8.bam"))));
}
