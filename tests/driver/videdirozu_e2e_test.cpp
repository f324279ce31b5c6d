// Videdirozu end to end on one simulated short-read set: a seeded reference
// with homopolymers and short tandem repeats, two haplotypes with known SNVs
// and indels (some in close pairs, so that phasing has work), dwgsim read
// pairs from each haplotype at 30x, bwa mem. The set is made once for the
// whole program; the accuracy run covers the whole reference, the other
// checks a stretch of it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/germline_set.h"
#include "support/test_util.h"

using drivertest::Outcome;
using testutil::run;
using testutil::run_output;

namespace {

// Recall and precision of SNVs and of indels (up to 20 bases) of a
// normalised call set against the normalised truth; calls with a FILTER
// other than PASS and genotypes without an alternate do not count.
const char* kJudge = R"(import sys
def load(path, calls):
    out = {}
    for line in open(path):
        if line.startswith('#'):
            continue
        f = line.rstrip('\n').split('\t')
        if f[4] in ('.', '*', '<NON_REF>'):
            continue
        if calls and f[6] not in ('PASS', '.'):
            continue
        gt = f[9].split(':')[0].replace('|', '/')
        if '1' not in gt.split('/'):
            continue
        if abs(len(f[3]) - len(f[4])) > 20:
            continue
        kind = 'snv' if len(f[3]) == 1 and len(f[4]) == 1 else 'indel'
        out[(f[1], f[3], f[4])] = kind
    return out
truth = load(sys.argv[1], False)
calls = load(sys.argv[2], True)
for kind in ('snv', 'indel'):
    t = {k for k, v in truth.items() if v == kind}
    c = {k for k, v in calls.items() if v == kind}
    tp = t & c
    print('%s %.4f %.4f %d %d' % (kind, len(tp) / len(t) if t else 1.0, len(tp) / len(c) if c else 1.0, len(t), len(c)))
)";

// gVCF tiling over [1, end]: reference blocks overlap nothing; every
// position is covered by a block or a record's REF; starts never go back.
const char* kTiling = R"(import gzip, sys
end = int(sys.argv[2])
covered = bytearray(end + 2)
blocks = []
spans = []
last = 0
bad = 0
for line in gzip.open(sys.argv[1], 'rt'):
    if line.startswith('#'):
        continue
    f = line.split('\t')
    pos = int(f[1])
    if pos < last:
        bad += 1
    last = pos
    stop = pos + len(f[3]) - 1
    if f[4] == '<NON_REF>':
        for kv in f[7].split(';'):
            if kv.startswith('END='):
                stop = int(kv[4:])
        blocks.append((pos, stop))
    spans.append((pos, stop))
    for p in range(pos, min(stop, end) + 1):
        covered[p] += 1
for b0, b1 in blocks:
    for p in range(b0, min(b1, end) + 1):
        if covered[p] != 1:
            bad += 1
missing = sum(1 for p in range(1, end + 1) if covered[p] == 0)
print(bad, missing, len(blocks))
)";

// Of the heterozygous SNV pairs that share a PID, the share whose PGT
// agrees with the simulated haplotypes (up to swapping both).
const char* kPhase = R"(import gzip, sys
truth = {}
for line in open(sys.argv[1]):
    if line.startswith('#'):
        continue
    f = line.split('\t')
    truth[(f[1], f[3], f[4])] = f[9].strip()
groups = {}
for line in gzip.open(sys.argv[2], 'rt'):
    if line.startswith('#'):
        continue
    f = line.rstrip('\n').split('\t')
    keys = f[8].split(':')
    vals = dict(zip(keys, f[9].split(':')))
    if 'PID' not in vals or 'PGT' not in vals or vals['PGT'] not in ('0|1', '1|0'):
        continue
    alt = f[4].split(',')[0]
    t = truth.get((f[1], f[3], alt))
    if t not in ('0|1', '1|0'):
        continue
    groups.setdefault(vals['PID'], []).append((vals['PGT'], t))
pairs = agree = 0
for g in groups.values():
    for i in range(len(g)):
        for j in range(i + 1, len(g)):
            pairs += 1
            same_call = g[i][0] == g[j][0]
            same_truth = g[i][1] == g[j][1]
            agree += same_call == same_truth
print(pairs, agree)
)";

class VidedirozuE2E : public ::testing::Test {
 protected:
  // The set is made once per build tree (under a lock, since the cases run
  // as separate processes) and linked into each case's directory.
  static void SetUpTestSuite() {
    missing = germlineset::missing_tool();
    if (!missing.empty()) return;
    dir = new testutil::TempDir;
    ready = germlineset::link_short_read_set(
        dir->path(), {"ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai", "truth.vcf", "truth.vcf.gz", "truth.vcf.gz.tbi"});
    testutil::write_file(dir->file("judge.py"), kJudge);
    testutil::write_file(dir->file("tiling.py"), kTiling);
    testutil::write_file(dir->file("phase.py"), kPhase);
  }
  void SetUp() override {
    if (!missing.empty()) GTEST_SKIP() << missing << " is needed";
    ASSERT_TRUE(ready) << "the simulated set could not be made";
  }

  static Outcome driver(const std::string& args) { return drivertest::runDriver(dir->path(), args); }
  static std::string sh(const std::string& cmd, int* status = nullptr) {
    int st = 0;
    std::string out = run_output("cd '" + dir->path() + "' && " + cmd, &st);
    if (status) *status = st;
    return out;
  }
  // Data lines of a VCF (plain or compressed).
  static std::vector<std::string> body(const std::string& name) {
    std::istringstream is(sh("bcftools view -H " + name));
    std::vector<std::string> out;
    for (std::string line; std::getline(is, line);) out.push_back(line);
    return out;
  }

  static testutil::TempDir* dir;
  static bool ready;
  static std::string missing;
  static constexpr const char* kStretch = "chr1:20001-40000";
};

testutil::TempDir* VidedirozuE2E::dir = nullptr;
bool VidedirozuE2E::ready = false;
std::string VidedirozuE2E::missing;

TEST_F(VidedirozuE2E, AccuracyAgainstTheTruth) {
  Outcome o = driver("-r ref.fa -i sim.bam -t 8 --algo Videdirozu out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  int st = 0;
  sh("bcftools view out.vcf.gz > /dev/null", &st);
  EXPECT_EQ(st, 0);
  std::string norm = sh("bcftools norm -f ref.fa -c e out.vcf.gz -Ov -o /dev/null 2>&1", &st);
  EXPECT_EQ(st, 0) << norm;
  ASSERT_EQ(run("cd '" + dir->path() + "' && bcftools norm -f ref.fa -m -both truth.vcf -Ov -o truth.norm.vcf "
                                      "2>/dev/null && bcftools norm -f ref.fa -m -both out.vcf.gz -Ov -o out.norm.vcf "
                                      "2>/dev/null"),
            0);
  std::istringstream fig(sh("python3 judge.py truth.norm.vcf out.norm.vcf", &st));
  ASSERT_EQ(st, 0);
  for (const char* kind : {"snv", "indel"}) {
    std::string k;
    double recall = 0, precision = 0;
    int nt = 0, nc = 0;
    fig >> k >> recall >> precision >> nt >> nc;
    ASSERT_EQ(k, kind);
    const double floor = k == "snv" ? 0.99 : 0.95;
    EXPECT_GE(recall, floor) << k << " truth " << nt << " calls " << nc;
    EXPECT_GE(precision, floor) << k << " truth " << nt << " calls " << nc;
    EXPECT_GT(nt, k == "snv" ? 100 : 30);
  }
}

TEST_F(VidedirozuE2E, ThreadsQueueAndShardsGiveTheSameCalls) {
  const std::string base = std::string("-r ref.fa -i sim.bam --interval ") + kStretch + " ";
  Outcome o8 = driver(base + "-t 8 --algo Videdirozu t8.vcf");
  ASSERT_EQ(o8.status, 0) << o8.err;
  const std::vector<std::string> ref = body("t8.vcf");
  ASSERT_GT(ref.size(), 20u);
  struct Case {
    std::string args, out;
  } cases[] = {
      {base + "-t 1 --algo Videdirozu t1.vcf", "t1.vcf"},
      {base + "-t 4 --algo Videdirozu --assemble_qlen 0 q0.vcf", "q0.vcf"},
      {base + "-t 4 --algo Videdirozu --assemble_qlen 1 q1.vcf", "q1.vcf"},
  };
  for (const Case& c : cases) {
    Outcome o = driver(c.args);
    ASSERT_EQ(o.status, 0) << c.args << "\n" << o.err;
    EXPECT_EQ(body(c.out), ref) << c.args;
  }
  // Sharded runs merged in shard order give the single run's records when
  // the shards follow the single run's shard layout.
  const std::string layout = "--traverse_param 10000/1000 ";
  Outcome whole = driver("-r ref.fa -i sim.bam -t 4 " + layout + "--interval " + kStretch + " --algo Videdirozu w.vcf");
  ASSERT_EQ(whole.status, 0) << whole.err;
  Outcome p1 = driver("-r ref.fa -i sim.bam -t 4 " + layout + "--interval " + kStretch + " --shard chr1:20001-30000 "
                      "--algo Videdirozu p1.vcf");
  ASSERT_EQ(p1.status, 0) << p1.err;
  Outcome p2 = driver("-r ref.fa -i sim.bam -t 4 " + layout + "--interval " + kStretch + " --shard chr1:30001-40000 --algo Videdirozu p2.vcf");
  ASSERT_EQ(p2.status, 0) << p2.err;
  Outcome m = driver("--algo Videdirozu --merge merged.vcf p1.vcf p2.vcf");
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(body("merged.vcf"), body("w.vcf"));
}

TEST_F(VidedirozuE2E, GvcfTilesAndPhases) {
  Outcome o = driver(std::string("-r ref.fa -i sim.bam -t 8 --interval chr1:1-60000 --algo Videdirozu "
                                 "--emit_mode gvcf g.vcf.gz"));
  ASSERT_EQ(o.status, 0) << o.err;
  int st = 0;
  sh("bcftools view g.vcf.gz > /dev/null", &st);
  EXPECT_EQ(st, 0);
  std::istringstream tiling(sh("python3 tiling.py g.vcf.gz 60000", &st));
  ASSERT_EQ(st, 0);
  int bad = -1, uncovered = -1, blocks = 0;
  tiling >> bad >> uncovered >> blocks;
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(uncovered, 0);
  EXPECT_GT(blocks, 100);
  const std::string header = sh("bcftools view -h g.vcf.gz");
  EXPECT_NE(header.find("ID=PGT"), std::string::npos);
  EXPECT_NE(header.find("ID=PID"), std::string::npos);
  std::istringstream ph(sh("python3 phase.py truth.vcf g.vcf.gz", &st));
  ASSERT_EQ(st, 0);
  int pairs = 0, agree = 0;
  ph >> pairs >> agree;
  ASSERT_GE(pairs, 5);
  EXPECT_GE(agree, 0.95 * pairs) << agree << " of " << pairs;

  // With one alternate allowed, <NON_REF> takes the slot: no real
  // alternate is left anywhere.
  Outcome one = driver("-r ref.fa -i sim.bam -t 4 --interval chr1:20001-30000 --algo Videdirozu --emit_mode gvcf "
                       "--max_alt_alleles 1 g1.vcf.gz");
  ASSERT_EQ(one.status, 0) << one.err;
  const std::vector<std::string> recs = body("g1.vcf.gz");
  ASSERT_FALSE(recs.empty());
  for (const std::string& r : recs) {
    std::vector<std::string> f;
    std::istringstream ls(r);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f[4], "<NON_REF>") << r;
  }
}

TEST_F(VidedirozuE2E, HaplotypeBamOverSeveralShards) {
  Outcome o = driver(std::string("-r ref.fa -i sim.bam -t 4 --traverse_param 10000/1000 --interval ") + kStretch +
                     " --algo Videdirozu --bam_output hap.bam h.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  int st = 0;
  sh("samtools quickcheck hap.bam", &st);
  EXPECT_EQ(st, 0);
  sh("samtools index hap.bam hap2.bai", &st);
  EXPECT_EQ(st, 0);
  std::istringstream idx(sh("samtools idxstats hap.bam"));
  long total = 0;
  for (std::string line; std::getline(idx, line);) {
    std::istringstream ls(line);
    std::string name;
    long len = 0, mapped = 0, unmapped = 0;
    ls >> name >> len >> mapped >> unmapped;
    total += mapped + unmapped;
  }
  const long count = std::stol(sh("samtools view -c hap.bam"));
  EXPECT_EQ(total, count);
  EXPECT_GT(count, 1000);
  EXPECT_EQ(sh("samtools view hap.bam | grep -vc 'ZH:Z:A' || true"), "0\n");
  EXPECT_EQ(sh("samtools view hap.bam | awk '$1 != \"HAPLOTYPE\"' | grep -vc 'ZR:Z:A' || true"), "0\n");
  EXPECT_NE(sh("samtools view hap.bam | awk '$1 == \"HAPLOTYPE\"' | wc -l"), "0\n");
  const std::string pg = sh("samtools view -H hap.bam | grep '^@PG'");
  EXPECT_NE(pg.find("ID:pelmorix-Videdirozu"), std::string::npos) << pg;
  // Coordinate order.
  sh("samtools view hap.bam | awk 'p > $4 {bad = 1} {p = $4} END {exit bad}'", &st);
  EXPECT_EQ(st, 0);
}

TEST_F(VidedirozuE2E, EveryAssembleModeRuns) {
  for (int mode : {0, 1, 2, 3, 4, 8, 9, 10, 11, 12}) {
    const std::string out = "mode" + std::to_string(mode) + ".vcf.gz";
    Outcome o = driver("-r ref.fa -i sim.bam -t 4 --interval chr1:30001-35000 --algo Videdirozu --assemble_mode " +
                       std::to_string(mode) + " " + out);
    ASSERT_EQ(o.status, 0) << mode << "\n" << o.err;
    int st = 0;
    sh("bcftools view " + out + " > /dev/null", &st);
    EXPECT_EQ(st, 0) << mode;
    EXPECT_FALSE(body(out).empty()) << mode;
  }
  // At a depth of resample_depth or more, mode 1 runs only the feature-graph
  // assembler.
  Outcome o = drivertest::runDriver(dir->path(),
                                    "-r ref.fa -i sim.bam -t 4 --interval chr1:30001-40000 --algo Videdirozu "
                                    "--resample_depth 5 fg.vcf.gz",
                                    "dbgloc='chr1:30001-40000#4'");
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 2000);
  EXPECT_NE(o.err.find("doFeatureAssemble=t doHCAssemble=f"), std::string::npos);
  EXPECT_EQ(o.err.find("doHCAssemble=t"), std::string::npos);
  EXPECT_FALSE(body("fg.vcf.gz").empty());
}

TEST_F(VidedirozuE2E, GivenAllelesAreAllEmitted) {
  // The truth of the stretch, left-aligned.
  int st = 0;
  sh("(grep '^#' truth.vcf; grep -v '^#' truth.vcf | awk '$2 > 20000 && $2 <= 40000') > given_raw.vcf && "
     "bcftools norm -f ref.fa given_raw.vcf -Oz -o given.vcf.gz 2>/dev/null && tabix -f -p vcf given.vcf.gz",
     &st);
  ASSERT_EQ(st, 0);
  Outcome o = driver(std::string("-r ref.fa -i sim.bam -t 4 --interval ") + kStretch +
                     " --algo Videdirozu --given given.vcf.gz gv.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  std::set<std::string> givenPos, calledPos;
  for (const std::string& r : body("given.vcf.gz")) givenPos.insert(r.substr(0, r.find('\t', 5)));
  for (const std::string& r : body("gv.vcf")) calledPos.insert(r.substr(0, r.find('\t', 5)));
  // Every record lies at a given position; the truth alleles are present.
  for (const std::string& p : calledPos) EXPECT_TRUE(givenPos.count(p)) << p;
  size_t found = 0;
  for (const std::string& p : givenPos) found += calledPos.count(p);
  EXPECT_GE(found, givenPos.size() * 9 / 10) << found << " of " << givenPos.size();
}

TEST_F(VidedirozuE2E, AssemblyStatistics) {
  Outcome o = driver("-r ref.fa -i sim.bam -t 4 --interval chr1:30001-40000 --algo Videdirozu "
                     "--output_assemble_metric st.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream is(o.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(is, l);) lines.push_back(l);
  const char* names[] = {"hist_org_hcnt : ", "hist_unmatched_read_ratio : ", "hist_hcnt : ",
                         "hist_poor_read_ratio : "};
  const size_t sizes[] = {129, 101, 129, 101};
  size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    while (at < lines.size() && lines[at] != names[k]) ++at;
    ASSERT_LT(at + 2, lines.size()) << names[k] << "\n" << o.out;
    std::istringstream row(lines[at + 1]);
    long sum = 0, v = 0;
    size_t n = 0;
    while (row >> v) {
      sum += v;
      ++n;
    }
    EXPECT_EQ(n, sizes[k]) << names[k];
    EXPECT_EQ(lines[at + 2], "tot_cnt=" + std::to_string(sum)) << names[k];
    if (k != 1) EXPECT_GT(sum, 0) << names[k];
    at += 3;
  }
}

}  // namespace
