#!/usr/bin/env python3
"""Seeded UMI families of spliced reads for the RNA consensus test.

Usage: umi_rna_sim.py OUTDIR [SEED] [FAMILIES]

Writes into OUTDIR: ref.fa (+ .fai; contig c1 of 6000 seeded bases), a
transcript of three exons [500, 900), [1700, 2100), [3000, 3400) (the true
junctions [900, 1700) and [2100, 3000) are in junctions.tsv), r1.fq with
single 150-base reads of FAMILIES molecules (from either strand of 150-400
transcript bases; family size geometric of mean 4, at most 12; the UMI of
8 bases as the comment XR:Z:UMI; sequencing errors by quality 20-40), and
sim.bam (+ .bai), the reads aligned with minimap2 -ax splice -y, sorted.
"""
import os, random, subprocess, sys

out = sys.argv[1]
seed = int(sys.argv[2]) if len(sys.argv) > 2 else 5
families = int(sys.argv[3]) if len(sys.argv) > 3 else 1500
rng = random.Random(seed)
os.makedirs(out, exist_ok=True)
L = 6000
# Exons framed by the splice signals GT...AG.
ref = [rng.choice("ACGT") for _ in range(L)]
exons = [(500, 900), (1700, 2100), (3000, 3400)]
for (a, b), (c, d) in zip(exons, exons[1:]):
    ref[b:b + 2] = list("GT")
    ref[c - 2:c] = list("AG")
ref = "".join(ref)
with open(os.path.join(out, "ref.fa"), "w") as f:
    f.write(">c1\n")
    for i in range(0, L, 60):
        f.write(ref[i:i + 60] + "\n")
with open(os.path.join(out, "junctions.tsv"), "w") as f:
    for (a, b), (c, d) in zip(exons, exons[1:]):
        f.write("%d\t%d\n" % (b, c))
tx = "".join(ref[a:b] for a, b in exons)
COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}
rc = lambda s: "".join(COMP[c] for c in reversed(s))
r1 = open(os.path.join(out, "r1.fq"), "w")
for fam in range(families):
    flen = rng.randint(150, 400)
    start = rng.randint(0, len(tx) - flen)
    frag = tx[start:start + flen]
    if rng.random() < 0.5:
        frag = rc(frag)
    umi = "".join(rng.choice("ACGT") for _ in range(8))
    size = 1
    while size < 12 and rng.random() > 0.25:
        size += 1
    for r in range(size):
        for fq, bases in ((r1, frag[:150]),):
            quals = [rng.randint(20, 40) for _ in bases]
            called = "".join(rng.choice([x for x in "ACGT" if x != b]) if rng.random() < 10 ** (-q / 10) else b
                             for b, q in zip(bases, quals))
            fq.write("@t%d_%d XR:Z:%s\n%s\n+\n%s\n" % (fam, r, umi, called, "".join(chr(q + 33) for q in quals)))
r1.close()
subprocess.run("samtools faidx ref.fa && minimap2 -ax splice -y -t 2 ref.fa r1.fq 2>/dev/null"
               " | samtools sort -o sim.bam - 2>/dev/null && samtools index sim.bam", shell=True, check=True, cwd=out)
