// The germline short-read set of the caller end-to-end tests: a seeded
// 120 kb reference with homopolymers and short tandem repeats, two
// haplotypes with known SNVs and indels (some in close pairs, so that
// phasing has work), dwgsim read pairs from each haplotype at 30x, bwa mem,
// one read group "rg1" of sample "s1". Made once per build tree under a lock
// (test cases run as separate processes); each case links the files it
// needs into its own folder.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace germlineset {

// Writes ref.fa, h1.fa, h2.fa and truth.vcf (phased GT) in the current folder.
inline const char kMakeScript[] = R"(import random, sys
random.seed(2929)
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
truth = []
def snv(p):
    return (p, s[p], random.choice([b for b in 'ACGT' if b != s[p]]))
p = 300
while True:
    p += random.randint(300, 700)
    if p >= n - 400:
        break
    gt = random.choice(['0|1', '1|0', '1|1'])
    kind = random.random()
    if kind < 0.7:
        v = snv(p)
    elif kind < 0.85:
        L = random.randint(1, 20)
        v = (p, s[p:p + L + 1], s[p])
    else:
        L = random.randint(1, 20)
        v = (p, s[p], s[p] + ''.join(random.choice('ACGT') for _ in range(L)))
    truth.append(v + (gt,))
    if random.random() < 0.3:
        q = p + len(v[1]) + random.randint(15, 60)
        truth.append(snv(q) + (random.choice(['0|1', '1|0']),))
        p = q
h = [list(s), list(s)]
for p, ref, alt, gt in reversed(truth):
    for k in range(2):
        if gt.split('|')[k] == '1':
            h[k][p:p + len(ref)] = list(alt)
fasta('chr1', ''.join(h[0]), 'h1.fa')
fasta('chr1', ''.join(h[1]), 'h2.fa')
with open('truth.vcf', 'w') as f:
    f.write('##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n' % n)
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n')
    for p, r, a, gt in truth:
        f.write('chr1\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n' % (p + 1, r, a, gt))
)";

// The tools the set needs; empty when all are there, else the first missing.
inline std::string missing_tool() {
  for (const char* tool : {"dwgsim", "bwa", "bcftools", "samtools", "tabix", "flock"})
    if (!testutil::have_tool(tool)) return tool;
  return std::string();
}

// The folder of the set (made when missing or when its script changed):
// ref.fa(.fai), sim.bam(.bai), truth.vcf, truth.vcf.gz(.tbi), h1.fa, h2.fa.
// Empty when it could not be made.
inline std::string short_read_set() {
  const std::string data = PELMORIX_BINARY_DIR "/testdata/videdirozu_sim_1";
  if (testutil::run("mkdir -p '" + data + "'") != 0) return std::string();
  const std::string script = data + "/make.py.new." + std::to_string(getpid());
  testutil::write_file(script, kMakeScript);
  const std::string make =
      "cd '" + data + "' && flock lock sh -c '"
      "if ! test -f done || ! cmp -s make.py " + script + "; then rm -f done && mv " + script + " make.py && "
      "python3 make.py && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && "
      "for h in 1 2; do dwgsim -o 1 -z 5$h -H -C 15 -1 150 -2 150 -d 350 -s 30 -r 0 -y 0 "
      "-e 0.002-0.01 -E 0.002-0.015 h$h.fa sim$h >/dev/null 2>&1 || exit 1; done && "
      "cat sim1.bwa.read1.fastq* sim2.bwa.read1.fastq* > r1.fq.gz && "
      "cat sim1.bwa.read2.fastq* sim2.bwa.read2.fastq* > r2.fq.gz && "
      "bwa mem -t 4 -R \"@RG\\tID:rg1\\tSM:s1\" ref.fa r1.fq.gz r2.fq.gz 2>/dev/null | "
      "samtools sort -o sim.bam - 2>/dev/null && samtools index sim.bam && "
      "bgzip -c truth.vcf > truth.vcf.gz && tabix -f -p vcf truth.vcf.gz && touch done; fi; rm -f " + script + "'";
  return testutil::run(make) == 0 ? data : std::string();
}

// Links the named files of the set into dir; false when the set is missing.
inline bool link_short_read_set(const std::string& dir, const std::vector<std::string>& files) {
  const std::string data = short_read_set();
  if (data.empty()) return false;
  for (const std::string& f : files)
    if (testutil::run("ln -sf '" + data + "/" + f + "' '" + dir + "/" + f + "'") != 0) return false;
  return true;
}

}  // namespace germlineset
