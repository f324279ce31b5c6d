#!/usr/bin/env python3
"""Tumor/normal test set with somatic indels.

Usage: rudoz_indel_sim.py OUTDIR [LENGTH] [SEED]

Writes into OUTDIR (once: a finished set has OUTDIR/done):
  ref.fa (+ .fai, bwa index), tumor.bam, normal.bam (read groups with
  PL:ILLUMINA), indels.vcf.gz (the planted somatic indels as planted, INFO
  AF the allele fraction), indels.tsv (pos ref alt fraction, VCF style with
  the anchor base), germline.tsv (pos ref alt).
Somatic indels of 1-20 bases at allele fractions 0.4, 0.2 and 0.1 lie on
haplotype 1 of nested clones, at least 300 bases from each other; half the
insertions repeat the bases before them, so their placement is ambiguous.
Heterozygous germline SNVs on haplotype 2 lie at least 400 bases from every
indel. Tumor 60x, normal 30x, dwgsim reads at 0.05% error.
"""
import os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tn_reads  # noqa: E402

out, L, seed, rng, P, sh = tn_reads.setup(sys.argv, 150000, 74)

ref = "".join(rng.choice("ACGT") for _ in range(L))
write_fa = tn_reads.write_fa
write_fa(P("ref.fa"), ref)

fracs = [0.4, 0.2, 0.1]
indels = []  # (0-based anchor, ref, alt, fraction)
p = 600
while p < L - 600:
    n = rng.randrange(1, 21)
    k = len(indels)
    if k % 2 == 0:
        alt = ref[p] + ("".join(rng.choice("ACGT") for _ in range(n)) if k % 4 == 0 else ref[p - n + 1:p + 1])
        indels.append((p, ref[p], alt, fracs[k % 3]))
    else:
        indels.append((p, ref[p:p + n + 1], ref[p], fracs[k % 3]))
    p += rng.randrange(1200, 1800)
germ = []
for g in range(500, L - 500, 700):
    g += rng.randrange(-100, 100)
    if all(abs(g - q) >= 400 for q, _, _, _ in indels):
        germ.append((g, ref[g], rng.choice([x for x in "ACGT" if x != ref[g]])))

with open(P("indels.tsv"), "w") as f:
    for q, r, a, fr in indels:
        f.write("%d\t%s\t%s\t%g\n" % (q + 1, r, a, fr))
with open(P("germline.tsv"), "w") as f:
    for q, r, a in germ:
        f.write("%d\t%s\t%s\n" % (q + 1, r, a))
with open(P("indels.vcf"), "w") as f:
    f.write("##fileformat=VCFv4.2\n##contig=<ID=c,length=%d>\n" % L)
    f.write("##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele fraction\">\n")
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for q, r, a, fr in indels:
        f.write("c\t%d\t.\t%s\t%s\t.\t.\tAF=%g\n" % (q + 1, r, a, fr))
sh("bgzip -f indels.vcf && tabix -f -p vcf indels.vcf.gz")

def apply(seq, events):
    s = list(seq)
    for q, r, a in sorted(events, reverse=True):
        s[q:q + len(r)] = list(a)
    return "".join(s)
hap2 = apply(ref, germ)
# Clone genomes of haplotype 1: level k carries the indels of fraction >= fracs[k].
levels = [apply(ref, [(q, r, a) for q, r, a, fr in indels if fr >= fracs[k]]) for k in range(3)]
# Haplotype 1 at 30x: 6x clean, 12x level 0, 6x level 1, 6x level 2.
runs = {"TUMOR": [("h2", hap2, 30), ("h1", ref, 6), ("c0", levels[0], 12), ("c1", levels[1], 6),
                  ("c2", levels[2], 6)],
        "NORMAL": [("n1", ref, 15), ("n2", hap2, 15)]}
sh("bwa index ref.fa 2>/dev/null && samtools faidx ref.fa")
tn_reads.simulate(out, runs, seed, "\\tPL:ILLUMINA")
open(P("done"), "w").write("ok\n")
