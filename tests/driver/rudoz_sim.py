#!/usr/bin/env python3
"""Tumor/normal test set for the somatic SNV caller.

Usage: rudoz_sim.py OUTDIR [LENGTH] [SEED] [pairs | overlap | cov=T,N]

Writes into OUTDIR (once: a finished set has OUTDIR/done):
  ref.fa (+ .fai, bwa index), tn.bam (SM:TUMOR and SM:NORMAL), tumor.bam,
  normal.bam, db.vcf.gz (germline set G plus decoys), pon.vcf.gz (G with
  INFO MAC=9;AC=2), cosmic.vcf.gz (some somatic and some germline sites),
  somatic.tsv (pos ref alt fraction), germline.tsv (pos ref alt).
Tumor cells are nested clones mixed by coverage: somatic groups at allele
fractions 0.4, 0.2, 0.1 and 0.05 on haplotype 1; G is heterozygous on
haplotype 2. Tumor 60x, normal 30x, dwgsim reads at 0.05% error (about Q33).
With "pairs", every somatic site of fraction 0.4 or 0.2 gets a partner 8 to
30 bases after it on the same haplotype and clone (a cis pair, listed in
pairs.tsv as pos1 pos2). With "overlap", the tumor gets 10x more of clone
level 0 over [20000, 40000) (0-based) in pairs of insert 150 +- 15, whose
mates overlap (overlap.tsv: start end, 1-based, inclusive). With "cov=T,N" the
tumor is simulated at T and the normal at N instead (every run of the sample
scaled alike; T a multiple of 20 and N of 2 keep the coverages whole).
"""
import os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tn_reads  # noqa: E402

out, L, seed, rng, P, sh = tn_reads.setup(sys.argv, 300000, 52)
pairs = len(sys.argv) > 4 and sys.argv[4] == "pairs"
overlap = len(sys.argv) > 4 and sys.argv[4] == "overlap"
cov = [int(x) for x in sys.argv[4][4:].split(",")] if len(sys.argv) > 4 and sys.argv[4].startswith("cov=") else [60, 30]

ref = [rng.choice("ACGT") for _ in range(L)]
write_fa = tn_reads.write_fa
write_fa(P("ref.fa"), ref)

def other(b):
    return rng.choice([x for x in "ACGT" if x != b])

# Sites: germline every ~1000 bases, somatic placed at least 60 bases from
# any other site, all 500 bases inside the contig.
used = []
def free(p):
    return all(abs(p - q) >= 60 for q in used)
germ = []
for p in range(700, L - 700, 1000):
    p += rng.randrange(-200, 200)
    if free(p):
        used.append(p)
        germ.append((p, ref[p], other(ref[p])))
fracs = [0.4, 0.2, 0.1, 0.05]
som = []
per = 50
while len(som) < per * 4:
    p = rng.randrange(500, L - 500)
    if not free(p):
        continue
    used.append(p)
    som.append((p, ref[p], other(ref[p]), fracs[len(som) % 4]))
cis = []
if pairs:
    for p, r, a, fr in list(som):
        if fr < 0.2:
            continue
        q = p + rng.randrange(8, 31)
        if all(abs(q - u) >= 3 for u in used):
            used.append(q)
            som.append((q, ref[q], other(ref[q]), fr))
            cis.append((p, q))
    with open(P("pairs.tsv"), "w") as f:
        for p, q in cis:
            f.write("%d\t%d\n" % (p + 1, q + 1))
germ.sort()
som.sort()
with open(P("germline.tsv"), "w") as f:
    for p, r, a in germ:
        f.write("%d\t%s\t%s\n" % (p + 1, r, a))
with open(P("somatic.tsv"), "w") as f:
    for p, r, a, fr in som:
        f.write("%d\t%s\t%s\t%g\n" % (p + 1, r, a, fr))

hap2 = list(ref)
for p, r, a in germ:
    hap2[p] = a
# Haplotype-1 genomes of the nested clones: a genome of level k carries the
# groups of fraction >= fracs[k].
levels = []
for k in range(4):
    g = list(ref)
    for p, r, a, fr in som:
        if fr >= fracs[k]:
            g[p] = a
    levels.append(g)
# Cell fractions: 0.8 carry group 0.4, 0.4 group 0.2, 0.2 group 0.1, 0.1 group 0.05.
# Haplotype 1 of the tumor at 30x: 6x clean, 12x level 0, 6x level 1, 3x level 2, 3x level 3.
runs = {"TUMOR": [("h2", hap2, 30), ("h1", ref, 6), ("c0", levels[0], 12), ("c1", levels[1], 6),
                  ("c2", levels[2], 3), ("c3", levels[3], 3)],
        "NORMAL": [("n1", ref, 15), ("n2", hap2, 15)]}
for sample, total in (("TUMOR", cov[0]), ("NORMAL", cov[1])):
    base = sum(c for _, _, c in runs[sample])
    runs[sample] = [(tag, seq, c * total // base) for tag, seq, c in runs[sample]]
if overlap:
    runs["TUMOR"].append(("ov", levels[0][20000:40000], 10, (150, 15)))
    open(P("overlap.tsv"), "w").write("20001\t40000\n")
sh("bwa index ref.fa 2>/dev/null && samtools faidx ref.fa")
tn_reads.simulate(out, runs, seed)
sh("samtools merge -f tn.bam tumor.bam normal.bam && samtools index tn.bam")

def vcf(path, rows, info):
    with open(P(path), "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=c,length=%d>\n" % L)
        f.write("##INFO=<ID=MAC,Number=1,Type=Integer,Description=\"x\">\n")
        f.write("##INFO=<ID=AC,Number=A,Type=Integer,Description=\"x\">\n")
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for p, i, r, a in rows:
            f.write("c\t%d\t%s\t%s\t%s\t.\t.\t%s\n" % (p + 1, i, r, a, info))
    sh("bgzip -f %s && tabix -f -p vcf %s.gz" % (path, path))
decoys = []
for k in range(40):
    p = rng.randrange(500, L - 500)
    if all(p != q for q in used):
        decoys.append((p, ref[p], other(ref[p])))
db = sorted([(p, "rs%d" % (p + 1), r, a) for p, r, a in germ + decoys])
vcf("db.vcf", db, ".")
vcf("pon.vcf", [(p, ".", r, a) for p, r, a in germ], "MAC=9;AC=2")
cos = sorted([(p, "COSM%d" % (p + 1), r, a) for p, r, a, fr in som[::5]] +
             [(p, "COSM%d" % (p + 1), r, a) for p, r, a in germ[::7]])
vcf("cosmic.vcf", cos, ".")
open(P("done"), "w").write("ok\n")
