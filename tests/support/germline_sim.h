// A test fixture on the germline short-read set (support/germline_set.h)
// with the scripts and checks that judge a caller's output against it:
// accuracy against the truth, gVCF tiling, phasing agreement, a readable
// haplotype BAM. The set's files are linked into a folder the suite's cases
// share.
//
//   class MyE2E : public germlinesim::SimSetTest<MyE2E> {};
//   TEST_F(MyE2E, X) { auto o = driver("-r ref.fa -i sim.bam ..."); ... }
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/germline_set.h"
#include "support/test_util.h"

namespace germlinesim {

// Recall and precision of SNVs and of indels (up to 20 bases) of a
// normalised call set against the normalised truth; calls with a FILTER
// other than PASS and genotypes without an alternate do not count.
inline const char* const kJudge = R"(import sys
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
inline const char* const kTiling = R"(import gzip, sys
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
inline const char* const kPhase = R"(import gzip, sys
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

// The fixture: the set's files, judge.py, tiling.py and phase.py in a
// temporary directory shared by the suite's cases. Tag keeps the static
// state of each suite apart.
template <class Tag>
class SimSetTest : public ::testing::Test {
 protected:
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
    if (!missing.empty()) PELMORIX_TOOL_MISSING() << missing << " is needed";
    ASSERT_TRUE(ready) << "the simulated set could not be made";
  }

  static std::string sh(const std::string& cmd, int* status = nullptr) {
    int st = 0;
    std::string out = testutil::run_output("cd '" + dir->path() + "' && " + cmd, &st);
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
  // The call set out (VCF) is read by bcftools, has no REF mismatch, and
  // reaches SNV recall and precision of 0.99 and indel ones of 0.95.
  static void expectAccurate(const std::string& out) {
    int st = 0;
    sh("bcftools view " + out + " > /dev/null", &st);
    EXPECT_EQ(st, 0);
    std::string norm = sh("bcftools norm -f ref.fa -c e " + out + " -Ov -o /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0) << norm;
    ASSERT_EQ(testutil::run("cd '" + dir->path() +
                            "' && bcftools norm -f ref.fa -m -both truth.vcf -Ov -o truth.norm.vcf 2>/dev/null && "
                            "bcftools norm -f ref.fa -m -both " + out + " -Ov -o out.norm.vcf 2>/dev/null"),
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
  // The gVCF out tiles [1, end] exactly once with more than minBlocks
  // reference blocks.
  static void expectTiled(const std::string& out, long end, int minBlocks) {
    int st = 0;
    sh("bcftools view " + out + " > /dev/null", &st);
    EXPECT_EQ(st, 0);
    std::istringstream tiling(sh("python3 tiling.py " + out + " " + std::to_string(end), &st));
    ASSERT_EQ(st, 0);
    int bad = -1, uncovered = -1, blocks = 0;
    tiling >> bad >> uncovered >> blocks;
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(uncovered, 0);
    EXPECT_GT(blocks, minBlocks);
  }
  // samtools reads the haplotype BAM bam; its index totals equal its
  // record count, which is returned.
  static long expectReadableBam(const std::string& bam) {
    int st = 0;
    sh("samtools quickcheck " + bam, &st);
    EXPECT_EQ(st, 0);
    sh("samtools index " + bam + " " + bam + ".check.bai", &st);
    EXPECT_EQ(st, 0);
    std::istringstream idx(sh("samtools idxstats " + bam));
    long total = 0;
    for (std::string line; std::getline(idx, line);) {
      std::istringstream ls(line);
      std::string name;
      long len = 0, mapped = 0, unmapped = 0;
      ls >> name >> len >> mapped >> unmapped;
      total += mapped + unmapped;
    }
    const long count = std::stol(sh("samtools view -c " + bam));
    EXPECT_EQ(total, count);
    return count;
  }

  static inline testutil::TempDir* dir = nullptr;
  static inline bool ready = false;
  static inline std::string missing;
};

}  // namespace germlinesim
