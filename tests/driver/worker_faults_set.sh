#!/bin/sh
# The inputs of driver/worker_faults_test.cpp, made in the current folder:
# a seeded two-contig reference (60-column lines, .fai, .dict), dwgsim
# pairs aligned by bwa mem into one sorted, indexed BAM, dwgsim's mutations
# as a bgzipped, indexed VCF, and the broken copies the test runs on.
set -e
python3 - <<'PY'
import random
r = random.Random(146)
with open("ref.fa", "w") as f:
    for name, n in (("chr1", 12000), ("chr2", 8000)):
        s = "".join(r.choice("ACGT") for _ in range(n))
        f.write(">" + name + "\n")
        for i in range(0, n, 60):
            f.write(s[i:i + 60] + "\n")
PY
samtools faidx ref.fa
samtools dict ref.fa > ref.dict
bwa index ref.fa 2>/dev/null
dwgsim -z 146 -N 1200 -1 100 -2 100 -r 0.003 -R 0.2 ref.fa sim >/dev/null 2>&1
bwa mem -t 2 -R '@RG\tID:g1\tSM:s1\tLB:l1\tPL:ILLUMINA' ref.fa sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz \
  2>/dev/null | samtools sort -o in.bam -
samtools index in.bam
bcftools sort -Oz -o known.vcf.gz sim.mutations.vcf 2>/dev/null
tabix -f known.vcf.gz
rm -f sim.* ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa

# BAMs cut at a share of their size, each beside the whole file's index.
size=$(stat -c %s in.bam)
for p in 30 45 60 75 90; do
  head -c $((size * p / 100)) in.bam > cut$p.bam
  cp in.bam.bai cut$p.bam.bai
done
# A BAM cut at a block boundary: its end-of-file block dropped.
head -c $((size - 28)) in.bam > noeof.bam
cp in.bam.bai noeof.bam.bai
# A FASTA cut inside chr2 under the whole file's index.
mkdir -p cutref stale
head -c $(( $(stat -c %s ref.fa) - 3000 )) ref.fa > cutref/ref.fa
cp ref.fa.fai ref.dict cutref/
# The same sequence rewrapped to 80 columns under the 60-column index.
python3 - <<'PY'
seqs, name = [], None
for line in open("ref.fa"):
    line = line.rstrip("\n")
    if line.startswith(">"):
        seqs.append([line, []])
    elif line:
        seqs[-1][1].append(line)
with open("stale/ref.fa", "w") as f:
    for head, parts in seqs:
        s = "".join(parts)
        f.write(head + "\n")
        for i in range(0, len(s), 80):
            f.write(s[i:i + 80] + "\n")
PY
cp ref.fa.fai ref.dict stale/
# A known-sites VCF cut inside its data, beside the whole file's index.
head -c $(( $(stat -c %s known.vcf.gz) / 2 )) known.vcf.gz > cut.vcf.gz
cp known.vcf.gz.tbi cut.vcf.gz.tbi
