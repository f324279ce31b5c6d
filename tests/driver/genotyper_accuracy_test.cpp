// Genotyper single-base calls judged against a simulated truth beside
// bcftools: a seeded reference with homopolymers and short tandem repeats,
// truth SNVs split over two haplotypes, dwgsim read pairs from each
// haplotype, bwa mem with a read group. The calls of both callers are kept
// at QUAL >= 20 and matched to the truth allele by allele.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "driver_test_util.h"
#include "support/test_util.h"

using testutil::run;
using testutil::run_output;

namespace {

const char* kMake = R"(import random, sys
random.seed(3434)
n = 120000
s = []
while len(s) < n:
    r = random.random()
    if r < 0.01:
        s += random.choice('ACGT') * random.randint(6, 14)
    elif r < 0.02:
        unit = ''.join(random.choice('ACGT') for _ in range(random.randint(2, 4)))
        s += unit * random.randint(3, 8)
    else:
        s.append(random.choice('ACGT'))
s = ''.join(s[:n])
def fasta(name, seq, path):
    with open(path, 'w') as f:
        f.write('>' + name + '\n')
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + '\n')
fasta('chr1', s, 'ref.fa')
h = [list(s), list(s)]
truth = []
p = 300
while p < n - 300:
    p += random.randint(400, 900)
    if p >= n - 300:
        break
    alt = random.choice([b for b in 'ACGT' if b != s[p]])
    gt = random.choice(['0|1', '1|0', '1|1'])
    for k in range(2):
        if gt.split('|')[k] == '1':
            h[k][p] = alt
    truth.append((p, s[p], alt, gt))
fasta('chr1', ''.join(h[0]), 'h1.fa')
fasta('chr1', ''.join(h[1]), 'h2.fa')
with open('truth.vcf', 'w') as f:
    f.write('##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n' % n)
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n')
    for p, r, a, gt in truth:
        f.write('chr1\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n' % (p + 1, r, a, gt))
)";

// Figures of one call set against the truth: SNV recall, precision, F1,
// genotype concordance of matched sites; the matched site keys on the last line.
const char* kJudge = R"(import sys
def load(path, minq):
    out = {}
    for line in open(path):
        if line.startswith('#'):
            continue
        f = line.rstrip('\n').split('\t')
        if len(f[3]) != 1 or len(f[4]) != 1 or f[4] in '.*':
            continue
        if minq is not None and (f[5] == '.' or float(f[5]) < minq):
            continue
        gt = f[9].split(':')[0].replace('|', '/') if len(f) > 9 else '.'
        gt = '/'.join(sorted(gt.split('/')))
        out[(f[1], f[3], f[4])] = gt
    return out
truth = load(sys.argv[1], None)
calls = load(sys.argv[2], 20)
tp = [k for k in calls if k in truth]
recall = len(tp) / len(truth)
precision = len(tp) / len(calls) if calls else 0
f1 = 2 * recall * precision / (recall + precision) if tp else 0
conc = sum(calls[k] == truth[k] for k in tp) / len(tp) if tp else 0
print('%.4f %.4f %.4f %.4f %d %d' % (recall, precision, f1, conc, len(truth), len(calls)))
print(' '.join(':'.join(k) for k in sorted(calls)))
)";

TEST(GenotyperAccuracy, SnvsAgainstTruthAndBcftools) {
  for (const char* tool : {"dwgsim", "bwa", "bcftools", "samtools"})
    if (!testutil::have_tool(tool)) GTEST_SKIP() << tool << " is needed";
  testutil::TempDir dir;
  const std::string cd = "cd '" + dir.path() + "' && ";
  testutil::write_file(dir.file("make.py"), kMake);
  testutil::write_file(dir.file("judge.py"), kJudge);
  ASSERT_EQ(run(cd + "python3 make.py && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null"), 0);
  ASSERT_EQ(run(cd + "for h in 1 2; do dwgsim -z 4$h -H -C 15 -1 150 -2 150 -d 350 -s 30 -r 0 -y 0 -e 0.002-0.01 "
                     "-E 0.002-0.015 h$h.fa sim$h >/dev/null 2>&1 || exit 1; done && "
                     "cat sim1.bwa.read1.fastq* sim2.bwa.read1.fastq* > r1.fq.gz && "
                     "cat sim1.bwa.read2.fastq* sim2.bwa.read2.fastq* > r2.fq.gz && "
                     "bwa mem -t 2 -R '@RG\\tID:rg1\\tSM:s1' ref.fa r1.fq.gz r2.fq.gz 2>/dev/null | "
                     "samtools sort -o sim.bam - 2>/dev/null && samtools index sim.bam"),
            0);
  drivertest::Outcome o = drivertest::runDriver(dir.path(), "-r ref.fa -i sim.bam -t 4 --algo Genotyper out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(run(cd + "bcftools view out.vcf.gz > /dev/null && "
                     "bcftools norm -f ref.fa -c e out.vcf.gz -Ov -o /dev/null 2>/dev/null"),
            0);
  ASSERT_EQ(run(cd + "bcftools norm -f ref.fa -m -both out.vcf.gz -Ov -o ours.vcf 2>/dev/null && "
                     "bcftools mpileup -f ref.fa sim.bam 2>/dev/null | bcftools call -mv 2>/dev/null | "
                     "bcftools norm -f ref.fa -m -both -Ov -o peer.vcf 2>/dev/null"),
            0);
  int st = 0;
  std::istringstream ours(run_output(cd + "python3 judge.py truth.vcf ours.vcf", &st));
  ASSERT_EQ(st, 0);
  std::istringstream peer(run_output(cd + "python3 judge.py truth.vcf peer.vcf", &st));
  ASSERT_EQ(st, 0);
  double r, p, f, c, pr, pp, pf, pc;
  int nt, nc, pnt, pnc;
  std::string oursKeys, peerKeys;
  ours >> r >> p >> f >> c >> nt >> nc;
  peer >> pr >> pp >> pf >> pc >> pnt >> pnc;
  std::getline(ours >> std::ws, oursKeys);
  std::getline(peer >> std::ws, peerKeys);
  ASSERT_GT(nt, 100);
  // Jaccard of the two callers' SNV sites.
  std::istringstream a(oursKeys), b(peerKeys);
  std::set<std::string> sa, sb;
  for (std::string k; a >> k;) sa.insert(k);
  for (std::string k; b >> k;) sb.insert(k);
  size_t both = 0;
  for (const std::string& k : sa) both += sb.count(k);
  const double jaccard = static_cast<double>(both) / static_cast<double>(sa.size() + sb.size() - both);
  printf("truth SNVs %d\nGenotyper: calls %d recall %.4f precision %.4f F1 %.4f GT concordance %.4f\n"
         "bcftools:  calls %d recall %.4f precision %.4f F1 %.4f GT concordance %.4f\nJaccard %.4f\n",
         nt, nc, r, p, f, c, pnc, pr, pp, pf, pc, jaccard);
  EXPECT_GE(r, 0.98);
  EXPECT_GE(p, 0.98);
  EXPECT_GE(f, pf - 0.01);
  EXPECT_GE(c, 0.99);
  EXPECT_GE(jaccard, 0.97);

  // One thread, small steps, and two shard runs joined by --merge give the
  // same records as the run above.
  const std::string whole = run_output(cd + "bcftools view -H out.vcf.gz");
  ASSERT_FALSE(whole.empty());
  o = drivertest::runDriver(dir.path(), "-r ref.fa -i sim.bam -t 1 --traverse_param 7000/300 --algo Genotyper t1.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(run_output(cd + "bcftools view -H t1.vcf.gz"), whole);
  for (const auto& [shard, part] : {std::pair<const char*, const char*>{"chr1:1-50000", "p1.vcf.gz"},
                                    {"chr1:50001-120000", "p2.vcf.gz"}}) {
    o = drivertest::runDriver(dir.path(), std::string("-r ref.fa -i sim.bam -t 2 --shard ") + shard +
                                              " --algo Genotyper " + part);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  o = drivertest::runDriver(dir.path(), "--algo Genotyper --merge m.vcf.gz p1.vcf.gz p2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(run_output(cd + "bcftools view -H m.vcf.gz"), whole);
}

}  // namespace
