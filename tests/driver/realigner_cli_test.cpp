// Realigner end to end on reads simulated with dwgsim from a mutated, seeded
// reference rich in repeats and aligned with bwa mem (realign_data.py): no
// read lost or doubled whatever the sharding, identical output for any
// thread count, accuracy against the truth set, NM judged by samtools calmd
// and the mate fields judged by samtools fixmate.
//
// bwa runs with a high clipping penalty (-L 100,100) so that its misplaced
// indels near read ends show as mismatches (which realignment repairs)
// rather than soft clips (which it leaves alone by design).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "realign_data.h"
#include "support/test_util.h"

using testutil::run;
using testutil::run_output;
using testutil::TempDir;

namespace {

using realigndata::kScripts;

using Row = std::vector<std::string>;

std::vector<Row> rows(const std::string& text) {
  std::vector<Row> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '@') continue;
    Row row;
    std::istringstream f(line);
    std::string field;
    while (std::getline(f, field, '\t')) row.push_back(field);
    out.push_back(row);
  }
  return out;
}

std::string tag(const Row& r, const std::string& name) {
  for (size_t i = 11; i < r.size(); ++i)
    if (r[i].compare(0, 3, name + ":") == 0) return r[i].substr(5);
  return "";
}
bool hasTag(const Row& r, const std::string& name) {
  for (size_t i = 11; i < r.size(); ++i)
    if (r[i].compare(0, 3, name + ":") == 0) return true;
  return false;
}

// The shared set, made before the tests that read it (CTest fixtures,
// tests/test_sets.cmake).
TEST(TestSets, RealignDnaSet) {
  EXPECT_FALSE(realigndata::sharedData("dna --deep 300 --size 60000", "realign_dna_v1").empty());
}

class RealignerCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tmp = realigndata::linkedData({"samtools", "bcftools", "dwgsim", "bwa", "python3", "tabix"}, "dna --deep 300 --size 60000", "realign_dna_v1"); }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }
  void SetUp() override {
    if (!tmp) PELMORIX_TOOL_MISSING() << "samtools, bcftools, dwgsim, bwa, tabix and python3 are needed";
  }
  static std::string sh(const std::string& cmd, int* status = nullptr) {
    return run_output("cd '" + tmp->path() + "' && " + cmd, status);
  }
  static std::string view(const std::string& bam) {
    int st = 0;
    std::string out = sh("samtools view " + bam + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0) << bam;
    return out;
  }
  static std::string keys(const std::string& bam) {
    return sh("samtools view " + bam + " | cut -f1,2 | sort | md5sum");
  }
  static drivertest::Outcome realign(const std::string& args, const std::string& out,
                                     const std::string& algoArgs = "-k known.vcf.gz") {
    return drivertest::runDriver(tmp->path(), "-r ref.fa -i sim.bam " + args + " --algo Realigner " + algoArgs +
                                                  " " + out);
  }
  // Pairs of mapped reads on one contig whose fields fixmate recomputes,
  // compared with its output field by field; returns the number checked.
  static int checkMateFields(const std::string& bam) {
    const std::string stem = bam.substr(0, bam.size() - 4);
    EXPECT_EQ(sh("samtools sort -n -o " + stem + ".ns.bam " + bam + " 2>/dev/null && samtools fixmate " + stem +
                 ".ns.bam " + stem + ".fm.bam && echo ok"),
              "ok\n");
    std::map<std::string, Row> fixed;
    for (Row& r : rows(view(stem + ".fm.bam"))) fixed[r[0] + "/" + r[1]] = r;
    std::map<std::string, std::vector<Row>> pairs;
    for (Row& r : rows(view(bam))) pairs[r[0]].push_back(r);
    auto refEnd = [](const Row& r) {
      long e = std::stol(r[3]) - 1, n = 0;
      for (char c : r[5]) {
        if (isdigit(static_cast<unsigned char>(c))) {
          n = n * 10 + (c - '0');
        } else {
          if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') e += n;
          n = 0;
        }
      }
      return e;
    };
    int checked = 0;
    for (auto& [name, v] : pairs) {
      if (v.size() != 2) continue;
      const Row &a = v[0], &b = v[1];
      const int fa = std::stoi(a[1]), fb = std::stoi(b[1]);
      if ((fa | fb) & 0x90C || a[6] != "=" || a[2] != b[2]) continue;
      if (((fa & 0x10) != 0) == ((fb & 0x10) != 0)) continue;
      if (std::abs(std::stol(a[8])) > 3000) continue;
      const long sa = std::stol(a[3]) - 1, sb = std::stol(b[3]) - 1;
      if (sa < refEnd(b) && sb < refEnd(a)) continue;  // overlapping pairs: template lengths differ
      for (const Row* r : {&a, &b}) {
        const Row& f = fixed.at(name + "/" + (*r)[1]);
        EXPECT_EQ((*r)[7], f[7]) << name;
        EXPECT_EQ((*r)[8], f[8]) << name;
        EXPECT_EQ(tag(*r, "MC"), tag(f, "MC")) << name;
        EXPECT_EQ(tag(*r, "MQ"), tag(f, "MQ")) << name;
      }
      ++checked;
    }
    return checked;
  }
  static TempDir* tmp;
};

TempDir* RealignerCli::tmp = nullptr;

TEST_F(RealignerCli, NoReadLostOrDoubledAcrossShardsAndThreads) {
  const std::string in = keys("sim.bam");
  struct Case {
    const char* args;
    const char* out;
  } cases[] = {
      {"-t 1", "t1.bam"},
      {"-t 8", "t8.bam"},
      {"-t 8 --traverse_param 20000/1000", "s20k.bam"},
      {"-t 3 --traverse_param 6000/700", "s6k.bam"},
      // Shards near the widening margin: a target next to a shard end is
      // cleaned by one neighbour and guarded by the other, and the realigned
      // reads crossing that end were written twice (3362) or by neither (2608).
      {"-t 3 --traverse_param 3362/200", "s3362.bam"},
      {"-t 1 --traverse_param 3362/200", "s3362t1.bam"},
      {"-t 2 --traverse_param 2608/200", "s2608.bam"},
  };
  std::map<std::string, std::string> text;
  for (const Case& c : cases) {
    auto o = realign(c.args, c.out);
    ASSERT_EQ(o.status, 0) << c.args << "\n" << o.err;
    EXPECT_EQ(sh(std::string("samtools quickcheck ") + c.out + " && samtools index " + c.out + " && echo ok"),
              "ok\n")
        << c.args;
    EXPECT_EQ(keys(c.out), in) << c.args;
    text[c.out] = view(c.out);
  }
  EXPECT_EQ(text["t1.bam"], text["t8.bam"]);
  EXPECT_EQ(text["s3362.bam"], text["s3362t1.bam"]);

  // Tags of the rewritten records against the input.
  std::map<std::string, Row> before;
  for (Row& r : rows(view("sim.bam"))) before[r[0] + "/" + r[1]] = r;
  int changed = 0, moved = 0;
  for (const Row& r : rows(text["t1.bam"])) {
    EXPECT_FALSE(hasTag(r, "PG")) << r[0];
    const Row& b = before.at(r[0] + "/" + r[1]);
    if (r[5] != b[5]) {
      ++changed;
      EXPECT_FALSE(hasTag(r, "MD")) << r[0];
      EXPECT_EQ(tag(r, "OC"), b[5]) << r[0];
      EXPECT_EQ(r[9], b[9]);
    }
    if (r[3] != b[3]) {
      ++moved;
      EXPECT_EQ(tag(r, "OP"), b[3]) << r[0];
    } else {
      EXPECT_FALSE(hasTag(r, "OP")) << r[0];
    }
  }
  EXPECT_GT(changed, 100);
  EXPECT_GT(moved, 10);
}

TEST_F(RealignerCli, TruthIndelsPlacedAndNmAgreesWithCalmd) {
  auto o = realign("-t 4", "acc.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream res(sh("python3 '" + kScripts + "/realign_check.py' truth ref.fa truth.vcf.gz sim.bam acc.bam"));
  long badIn = -1, badOut = -1, carryIn = -1, carryOut = -1, lost = -1;
  res >> badIn >> badOut >> carryIn >> carryOut >> lost;
  ASSERT_GT(badIn, 50);
  EXPECT_LE(badOut * 10, badIn * 7) << badIn << " -> " << badOut;
  EXPECT_GT(carryOut, carryIn);
  EXPECT_EQ(lost, 0);
  // calmd names every record whose NM differs from the recomputed one; the
  // rewritten ones carry OC.
  std::string calmd = sh("samtools view -h -d OC acc.bam | samtools calmd - ref.fa 2>&1 >/dev/null | "
                         "grep -c 'different NM'");
  EXPECT_EQ(calmd, "0\n");
}

// Mate fields as samtools fixmate sets them from the records written, at
// whole-contig shards and at shards shorter than twice the widening, where a
// read's mate is often written by a shard two ends away.
TEST_F(RealignerCli, MateFieldsAgreeWithFixmate) {
  struct Case {
    const char* args;
    const char* out;
  } cases[] = {
      {"-t 4 --traverse_param 20000/1000", "mf.bam"},
      {"-t 2 --traverse_param 100000/1000", "mfw.bam"},
      {"-t 3 --traverse_param 3362/200", "mf3362.bam"},
      {"-t 2 --traverse_param 2608/200", "mf2608.bam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto o = realign(c.args, c.out);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_GT(checkMateFields(c.out), 1000);
  }
}

TEST_F(RealignerCli, MateFixingOffKeepsEveryReadAndEveryMateField) {
  auto o = realign("-t 4 --traverse_param 20000/1000", "nomf.bam", "-k known.vcf.gz --max_isize_for_matefix 0");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(keys("nomf.bam"), keys("sim.bam"));
  EXPECT_EQ(sh("samtools view nomf.bam | grep -c 'OP:i'") != "0\n", true);
  std::map<std::string, Row> before;
  for (Row& r : rows(view("sim.bam"))) before[r[0] + "/" + r[1]] = r;
  for (const Row& r : rows(view("nomf.bam"))) {
    const Row& b = before.at(r[0] + "/" + r[1]);
    EXPECT_EQ(r[7], b[7]);
    EXPECT_EQ(r[8], b[8]);
  }
  // Sorted output even though moved reads were not paired.
  EXPECT_EQ(sh("samtools index nomf.bam && echo ok"), "ok\n");
}

TEST_F(RealignerCli, FlowPlatformReadsAreNeverRealigned) {
  auto o = realign("-t 2", "flow.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  int flow = 0;
  for (const Row& r : rows(view("flow.bam"))) {
    if (tag(r, "RG") != "it") continue;
    ++flow;
    EXPECT_FALSE(hasTag(r, "OC")) << r[0];
  }
  EXPECT_GT(flow, 100);
  // A header whose every read group is on a flow platform realigns nothing.
  ASSERT_EQ(sh("samtools view -h -r it sim.bam | grep -v -e '^@RG.ID:il' -e '^@RG.ID:x2' | samtools view -b -o "
               "itonly.bam - && samtools index itonly.bam && echo ok"),
            "ok\n");
  auto o2 = drivertest::runDriver(tmp->path(), "-r ref.fa -i itonly.bam --algo Realigner -k known.vcf.gz itout.bam");
  ASSERT_EQ(o2.status, 0) << o2.err;
  EXPECT_EQ(sh("samtools view itout.bam | grep -c OC:Z"), "0\n");
}

TEST_F(RealignerCli, OptionErrorsLeaveNoOutput) {
  testutil::write_file(tmp->file("other.vcf"),
                       "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=5>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                       "chr1\t1\t.\tA\tC\t.\t.\t.\n");
  ASSERT_EQ(sh("bgzip -f other.vcf && tabix -f -p vcf other.vcf.gz && echo ok"), "ok\n");
  testutil::write_file(tmp->file("targets.bed"), "chrQ\t10\t20\n");
  struct Case {
    std::string args, message, env;
  } cases[] = {
      {"--algo Realigner --bogus 1 e.bam", "Realigner: unknown option", ""},
      {"--algo Realigner", "Realigner: missing output file", ""},
      {"--algo Realigner e.bam f.bam", "Realigner: extra argument after output", ""},
      {"--interval chr1:1-1000 --algo Realigner e.bam", "Realigner: interval is not supported", ""},
      {"--algo Realigner -k other.vcf.gz e.bam", "Realigner: Contigs in vcf other.vcf.gz are not compatible with reference",
       ""},
      {"--algo Realigner --interval_list targets.bed e.bam", "Unknown contig chrQ in targets.bed at line 1", ""},
      {"--algo Realigner --max_isize_for_matefix -1 e.bam", "Realigner: invalid max_isize_for_matefix", ""},
  };
  for (const Case& c : cases) {
    auto o = drivertest::runDriver(tmp->path(), "-r ref.fa -i sim.bam " + c.args, c.env);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(tmp->file("e.bam"))) << c.args;
    EXPECT_FALSE(testutil::file_exists(tmp->file("e.bam.bai"))) << c.args;
  }
  // dbglevel (any value) lets the driver interval through.
  auto o = drivertest::runDriver(tmp->path(), "-r ref.fa -i sim.bam --interval chr1:1-30000 --algo Realigner iv.bam",
                                 "dbglevel=0");
  EXPECT_EQ(o.status, 0) << o.err;
  // Help lists the options.
  auto h = drivertest::runDriver(tmp->path(), "--help algo Realigner");
  EXPECT_NE(h.err.find("Options for Realigner:"), std::string::npos) << h.err;
  EXPECT_NE(h.err.find("--known_sites"), std::string::npos) << h.err;
}

}  // namespace
