// The consensus second pass on amplicon-like UMI families whose mates
// overlap (tests/algo/umi/umi_family_sim.py in "overlap" mode, aligned
// with bwa mem -C): overlapping mates merge into one unpaired consensus
// record, and where a family's mates disagreed on a planted deletion the
// merged record carries it at its true position. And spliced single reads
// (tests/driver/umi_rna_sim.py, minimap2 -ax splice) in RNA mode: one
// joined consensus per family whose N operations are the true junctions.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "driver_test_util.h"
#include "support/built_once.h"
#include "support/test_util.h"

using drivertest::runDriver;
using testutil::run;
using testutil::run_output;

namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::map<std::string, long> keyValues(const std::string& text) {
  std::istringstream in(text);
  std::map<std::string, long> v;
  std::string k;
  long x = 0;
  while (in >> k >> x) v[k] = x;
  return v;
}

TEST(DedupOverlapTest, MergedMatesCarryTheFamilysDeletion) {
  testutil::TempDir dir;
  const std::string script = std::string(PELMORIX_SOURCE_DIR) + "/tests/algo/umi/umi_family_sim.py";
  const std::string shared = testutil::built_once(
      "umi_overlap_set", testutil::files_key({script}) + " 13 6000 4000 overlap rg1", [&](const std::string& d) {
        return run(std::string(testutil::test_python()) + " " + quote(script) + " " + quote(d) +
                   " 13 6000 4000 overlap") == 0 &&
               run("cd " + quote(d) +
                   " && samtools addreplacerg -r 'ID:rg1\\tSM:s1\\tLB:lib1\\tPL:ILLUMINA' -o in.bam sim.bam"
                   " && samtools index in.bam") == 0;
      });
  ASSERT_FALSE(shared.empty()) << "umi_family_sim.py needs bwa, samtools and python3-pysam";
  for (const char* f : {"ref.fa", "ref.fa.fai", "in.bam", "in.bam.bai", "truth.tsv", "tracts.tsv"})
    ASSERT_EQ(run("ln -s " + quote(shared + "/" + f) + " " + quote(dir.file(f))), 0);
  auto driver = [&](const std::string& args) { return runDriver(dir.path(), args, "model_locus_min_depth=300"); };
  auto first = driver("-t 4 -r ref.fa -i in.bam --algo LocusCollector --consensus --umi_tag XR --umi_err_model_mode 3 "
                      "s.txt.gz");
  ASSERT_EQ(first.status, 0) << first.err;
  auto c = driver("-t 8 -r ref.fa -i in.bam --algo Dedup --score_info s.txt.gz --metrics m.txt o8.bam");
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string bam = dir.file("o8.bam");
  EXPECT_EQ(run("samtools quickcheck " + quote(bam)), 0);
  const std::string report =
      run_output("cd " + quote(dir.path()) + " && picard-tools ValidateSamFile I=o8.bam MODE=SUMMARY R=ref.fa 2>&1");
  EXPECT_NE(report.find("## HISTOGRAM"), std::string::npos) << report;
  EXPECT_EQ(report.find("\nERROR:"), std::string::npos) << report;

  // Merged records: unpaired, no mate, no template length; most families.
  const long merged = std::stol(run_output("samtools view -F 0x401 " + quote(bam) + " | awk '$7 == \"*\" && $9 == 0' | wc -l"));
  const long consensus = std::stol(run_output("samtools view -c -F 0x400 " + quote(bam)));
  EXPECT_GT(merged, consensus * 9 / 10) << consensus;
  const std::string umi = testutil::read_file(dir.file("m.txt"));
  EXPECT_NE(umi.find("pair overlapped groups: "), std::string::npos);

  // Families whose mates disagreed on the planted deletion: the merged
  // records show it where it was planted.
  const std::string check = std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/umi_overlap_indel_check.py";
  auto v = keyValues(run_output("cd " + quote(dir.path()) + " && " + testutil::test_python() + " " + quote(check) +
                                " truth.tsv in.bam o8.bam"));
  ASSERT_GT(v["disagreeing"], 20);
  ASSERT_GT(v["merged"], 20);
  EXPECT_GE(v["carrying"], 0.95 * static_cast<double>(v["merged"])) << v["carrying"] << " of " << v["merged"];
  // One consensus molecule per family, each a tenth of the raw error.
  const std::string judge = std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/umi_consensus_check.py";
  auto j = keyValues(run_output("cd " + quote(dir.path()) + " && " + testutil::test_python() + " " + quote(judge) +
                                " ref.fa tracts.tsv o8.bam"));
  const long families = std::stol(run_output("wc -l < " + quote(dir.file("truth.tsv"))));
  EXPECT_NEAR(static_cast<double>(j["molecules"]), static_cast<double>(families), 0.01 * families);
  ASSERT_GT(j["cons_bases"], 10000);
  EXPECT_LE(static_cast<double>(j["cons_errors"]) / j["cons_bases"],
            static_cast<double>(j["raw_errors"]) / j["raw_bases"] / 10);

  // Shards and their merge give the unsharded metrics, "#UMI metrics" and
  // the duplicate counters included (a superseded read is counted by the
  // step that writes its group's consensus, wherever the read starts), and
  // the same records.
  const char* shards[] = {"--shard c1:1-1500", "--shard c1:1501-2600", "--shard c1:2601-4000 --shard NO_COOR"};
  std::string parts, bams;
  for (int i = 0; i < 3; ++i) {
    const std::string p = "part" + std::to_string(i);
    auto o = driver("-t 4 -r ref.fa -i in.bam " + std::string(shards[i]) + " --algo Dedup --score_info s.txt.gz --metrics " +
                    p + ".txt " + p + ".bam");
    ASSERT_EQ(o.status, 0) << o.err;
    parts += " " + p + ".txt";
    bams += " " + p + ".bam";
  }
  auto merge = driver("--algo Dedup --merge merged.txt" + parts);
  ASSERT_EQ(merge.status, 0) << merge.err;
  auto body = [&](const std::string& f) {
    const std::string t = testutil::read_file(dir.file(f));
    return t.substr(t.find('\n') + 1);
  };
  EXPECT_EQ(body("merged.txt"), body("m.txt"));
  EXPECT_EQ(run_output("cd " + quote(dir.path()) + " && samtools cat" + bams + " | samtools view | sort"),
            run_output("samtools view " + quote(bam) + " | sort"));
  // Every pair but one per molecule is counted as a duplicate pair.
  {
    std::istringstream m(testutil::read_file(dir.file("m.txt")));
    std::string line, cols;
    while (std::getline(m, line))
      if (line.compare(0, 7, "LIBRARY") == 0) {
        cols = line;
        std::getline(m, line);
        break;
      }
    std::istringstream c(cols), r(line);
    std::string name, value;
    long dupPairs = -1;
    while (c >> name && r >> value)
      if (name == "READ_PAIR_DUPLICATES") dupPairs = std::stol(value);
    const long pairs = std::stol(run_output("samtools view -c -f 0x40 -F 0x900 " + quote(dir.file("in.bam"))));
    EXPECT_NEAR(static_cast<double>(dupPairs), static_cast<double>(pairs - families), 0.01 * pairs);
  }

  // One thread writes the same records.
  auto one = driver("-t 1 -r ref.fa -i in.bam --algo Dedup --score_info s.txt.gz o1.bam");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(run_output("samtools view " + quote(dir.file("o1.bam"))), run_output("samtools view " + quote(bam)));
}

TEST(DedupOverlapTest, SplicedFamiliesJoinAtTheTrueJunctions) {
  testutil::TempDir dir;
  const std::string script = std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/umi_rna_sim.py";
  ASSERT_EQ(run(std::string(testutil::test_python()) + " " + quote(script) + " " + quote(dir.path()) + " 5 1500"), 0)
      << "umi_rna_sim.py needs minimap2 and samtools";
  ASSERT_EQ(run("cd " + quote(dir.path()) +
                " && samtools addreplacerg -r 'ID:rg1\\tSM:s1\\tLB:lib1\\tPL:ILLUMINA' -o in.bam sim.bam"
                " && samtools index in.bam"),
            0);
  auto driver = [&](const std::string& args) { return runDriver(dir.path(), args, "model_locus_min_depth=100"); };
  auto first = driver("-t 4 -r ref.fa -i in.bam --algo LocusCollector --rna --consensus --umi_tag XR r.txt.gz");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string header = run_output("zcat " + quote(dir.file("r.txt.gz")) + " | grep '^##'");
  ASSERT_NE(header.find("##consensus_mod_1="), std::string::npos) << header.substr(0, 400);
  ASSERT_NE(header.find("##rna_options="), std::string::npos);
  auto c = driver("-t 4 -r ref.fa -i in.bam --algo Dedup --score_info r.txt.gz --metrics rm.txt r.bam");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(run("samtools quickcheck " + quote(dir.file("r.bam"))), 0);
  // The N operations of every consensus record are true junctions.
  std::set<std::pair<long, long>> truth;
  {
    std::istringstream in(testutil::read_file(dir.file("junctions.tsv")));
    long a = 0, b = 0;
    while (in >> a >> b) truth.insert({a, b});
  }
  std::istringstream recs(run_output("samtools view -F 0x400 " + quote(dir.file("r.bam")) + " | cut -f4,6"));
  long spliced = 0, wrong = 0, records = 0;
  long pos = 0;
  std::string cigar;
  while (recs >> pos >> cigar) {
    ++records;
    long p = pos - 1, n = 0;
    bool any = false, bad = false;
    for (char ch : cigar) {
      if (isdigit(static_cast<unsigned char>(ch))) {
        n = n * 10 + (ch - '0');
        continue;
      }
      if (ch == 'N') {
        any = true;
        if (!truth.count({p, p + n})) bad = true;
      }
      if (ch == 'M' || ch == 'D' || ch == 'N' || ch == '=' || ch == 'X') p += n;
      n = 0;
    }
    spliced += any;
    wrong += bad;
  }
  EXPECT_GT(spliced, 100);
  EXPECT_EQ(wrong, 0);
  // About one consensus per family.
  EXPECT_NEAR(static_cast<double>(records), 1500.0, 15.0);
}

}  // namespace
