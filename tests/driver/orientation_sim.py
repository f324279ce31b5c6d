#!/usr/bin/env python3
"""Test set for the read-orientation counts and priors.

Usage: orientation_sim.py OUTDIR [LENGTH] [SEED] [COVERAGE] [plain]

COVERAGE is the depth per haplotype (default 30); "plain" makes only ref.fa
and s.bam (the bench set).

Writes into OUTDIR (once: a finished set has OUTDIR/done):
  ref.fa (+ .fai, bwa index; contigs c1 and c2), s.bam (60x dwgsim pairs of
  a diploid sample with heterozygous and homozygous SNVs only, aligned with
  bwa mem, read group of sample TUMOR), control.bam (s.bam rewritten
  without edits), artifact.bam (the same reads, but on reads in F1R2
  orientation every base over a reference G becomes T with probability
  0.02, qualities unchanged), noindel.bam (s.bam without reads whose CIGAR
  holds an I or D), and the F1R2 subset f1r2.bam of noindel.bam.
dwgsim errors are substitutions only (no indels), so every difference is a
base change.
"""
import os, random, subprocess, sys

out = sys.argv[1]
L = int(sys.argv[2]) if len(sys.argv) > 2 else 120000
seed = int(sys.argv[3]) if len(sys.argv) > 3 else 53
cov = int(sys.argv[4]) if len(sys.argv) > 4 else 30
plain = len(sys.argv) > 5 and sys.argv[5] == "plain"
if os.path.exists(os.path.join(out, "done")):
    sys.exit(0)
os.makedirs(out, exist_ok=True)
rng = random.Random(seed)
P = lambda n: os.path.join(out, n)
def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, cwd=out)

lengths = {"c1": L * 2 // 3, "c2": L - L * 2 // 3}
refs = {c: [rng.choice("ACGT") for _ in range(n)] for c, n in lengths.items()}
def write_fa(path, seqs):
    with open(path, "w") as f:
        for c, seq in seqs.items():
            f.write(">%s\n" % c)
            s = "".join(seq)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
write_fa(P("ref.fa"), refs)
h1 = {c: list(s) for c, s in refs.items()}
h2 = {c: list(s) for c, s in refs.items()}
for c, seq in refs.items():
    for p in range(300, len(seq) - 300, 700):
        p += rng.randrange(-100, 100)
        alt = rng.choice([x for x in "ACGT" if x != seq[p]])
        h1[c][p] = alt
        if rng.random() < 0.3:
            h2[c][p] = alt
write_fa(P("h1.fa"), h1)
write_fa(P("h2.fa"), h2)

sh("samtools faidx ref.fa && bwa index ref.fa 2>/dev/null")
# cov x per haplotype; each haplotype's run has its own read-name prefix.
for i, h in enumerate(("h1", "h2")):
    sh("dwgsim -1 150 -2 150 -d 300 -s 40 -C %d -e 0.002 -E 0.004 -r 0 -R 0 -X 0 -y 0 -H -o 1 -z %d %s.fa %s "
       ">/dev/null 2>&1" % (cov, 71 + i, h, h))
    for e in ("1", "2"):
        sh("zcat %s.bwa.read%s.fastq.gz | awk 'NR %% 4 == 1 { sub(/^@/, \"@%s_\") } { print }' > %s_r%s.fq"
           % (h, e, h, h, e))
sh("cat h1_r1.fq h2_r1.fq > r1.fq && cat h1_r2.fq h2_r2.fq > r2.fq")
sh("bwa mem -t %d -R '@RG\\tID:rg1\\tSM:TUMOR\\tLB:lib1\\tPL:ILLUMINA' ref.fa r1.fq r2.fq 2>/dev/null"
   " | samtools sort -@2 -o s.bam - 2>/dev/null && samtools index s.bam" % (2 if not plain else min(4, os.cpu_count())))

def cleanup():
    for f in ("h1", "h2"):
        for s in (".bfast.fastq.gz", ".bwa.read1.fastq.gz", ".bwa.read2.fastq.gz", ".mutations.txt",
                  ".mutations.vcf", "_r1.fq", "_r2.fq"):
            if os.path.exists(P(f + s)):
                os.remove(P(f + s))
    for f in ("r1.fq", "r2.fq"):
        os.remove(P(f))

if plain:
    cleanup()
    open(P("done"), "w").write("ok\n")
    sys.exit(0)

import pysam

def f1r2(r):
    return (r.is_paired and r.is_read1) != r.is_reverse

fa = pysam.FastaFile(P("ref.fa"))
ref_text = {c: fa.fetch(c) for c in fa.references}
edit = random.Random(seed + 1)
with pysam.AlignmentFile(P("s.bam")) as inp, \
        pysam.AlignmentFile(P("control.bam"), "wb", template=inp) as ctl, \
        pysam.AlignmentFile(P("artifact.bam"), "wb", template=inp) as art:
    for r in inp:
        ctl.write(r)
        if not r.is_unmapped and f1r2(r) and r.query_sequence:
            seq = list(r.query_sequence)
            quals = r.query_qualities
            changed = False
            rs = ref_text[r.reference_name]
            for qp, rp in r.get_aligned_pairs(matches_only=True):
                if rs[rp] == "G" and edit.random() < 0.02:
                    seq[qp] = "T"
                    changed = True
            if changed:
                r.query_sequence = "".join(seq)
                r.query_qualities = quals
        art.write(r)
sh("samtools index control.bam && samtools index artifact.bam")
sh("samtools view -b -e 'cigar !~ \"[ID]\"' -o noindel.bam s.bam && samtools index noindel.bam")
sh("samtools view -b -e '(flag.paired && flag.read1 && !flag.reverse) || "
   "(!(flag.paired && flag.read1) && flag.reverse)' -o f1r2.bam noindel.bam && samtools index f1r2.bam")
cleanup()
open(P("done"), "w").write("ok\n")
