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
import gzip, os, random, subprocess, sys

out = sys.argv[1]
L = int(sys.argv[2]) if len(sys.argv) > 2 else 150000
seed = int(sys.argv[3]) if len(sys.argv) > 3 else 74
if os.path.exists(os.path.join(out, "done")):
    sys.exit(0)
os.makedirs(out, exist_ok=True)
rng = random.Random(seed)
P = lambda n: os.path.join(out, n)
def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, cwd=out)

ref = "".join(rng.choice("ACGT") for _ in range(L))
def write_fa(path, seq):
    with open(path, "w") as f:
        f.write(">c\n")
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")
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
run_seed = seed * 100
for sample, parts in runs.items():
    r1 = open(P(sample + "_1.fq"), "w")
    r2 = open(P(sample + "_2.fq"), "w")
    for tag, seq, cov in parts:
        run_seed += 1
        name = sample + "_" + tag
        write_fa(P(name + ".fa"), seq)
        sh("dwgsim -H -r 0 -R 0 -y 0 -n 0 -e 0.0005 -E 0.0005 -C %d -1 100 -2 100 -d 350 -s 30 -z %d -o 1 %s.fa %s "
           ">/dev/null 2>&1" % (cov, run_seed, name, name))
        for i, dst in ((1, r1), (2, r2)):
            with gzip.open(P("%s.bwa.read%d.fastq.gz" % (name, i)), "rt") as f:
                for n, line in enumerate(f):
                    if n % 4 == 0:
                        line = "@" + name + "_" + line[1:].split("/")[0].rstrip() + "\n"
                    dst.write(line)
            os.remove(P("%s.bwa.read%d.fastq.gz" % (name, i)))
        for suf in (".fa", ".mutations.txt", ".mutations.vcf"):
            if os.path.exists(P(name + suf)):
                os.remove(P(name + suf))
    r1.close()
    r2.close()
    sh("bwa mem -t 2 -R '@RG\\tID:%s\\tSM:%s\\tPL:ILLUMINA' ref.fa %s_1.fq %s_2.fq 2>/dev/null | "
       "samtools sort -@2 -o %s.bam - 2>/dev/null && samtools index %s.bam" % (sample, sample, sample, sample,
                                                                              sample.lower(), sample.lower()))
    os.remove(P(sample + "_1.fq"))
    os.remove(P(sample + "_2.fq"))
open(P("done"), "w").write("ok\n")
