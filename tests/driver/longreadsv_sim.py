#!/usr/bin/env python3
"""Seeded long-read structural-variant set: reference, two haplotypes,
truth VCF and confident BED, and a pbsim sampling profile.

Usage: longreadsv_sim.py SEED CONTIG_LEN [TRANSLOCATIONS]
Writes ref.fa, h1.fa, h2.fa, truth.vcf, truth.bed, profile.fq in the
current folder.

Contigs "20", "21", "22", "chrA", "chrB" of CONTIG_LEN bases each, with
tandem repeats every few kb. Variants are at least 8 kb apart: deletions and
insertions of 50 bp - 10 kb over the bands 50-300, 300-1000, 1000-5000,
5000-10000, tandem duplications (written as the insertion of their copy,
SVTYPE=DUP), inversions (symbolic INV) and TRANSLOCATIONS (default 1, at
most 4) balanced translocations, each the swap of two contigs' tails 3 kb
before their ends on one haplotype (two BND records each): chrA-chrB and
20-21 on haplotype 1, 22-chrA and 21-chrB on haplotype 2; about 40% of the
other variants homozygous.
"""
import random
import sys

seed = int(sys.argv[1])
clen = int(sys.argv[2])
ntra = int(sys.argv[3]) if len(sys.argv) > 3 else 1
if not 1 <= ntra <= 4:
    sys.exit("TRANSLOCATIONS: 1 to 4")
rng = random.Random(seed)
names = ["20", "21", "22", "chrA", "chrB"]


def rand_seq(n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def revcomp(s):
    return s[::-1].translate(str.maketrans("ACGT", "TGCA"))


ref = {}
for n in names:
    s = list(rand_seq(clen))
    # Tandem repeats: a 2-6 bp unit repeated 10-40 times every ~3 kb.
    p = 1500
    while p < clen - 500:
        unit = rand_seq(rng.randint(2, 6))
        tract = unit * rng.randint(10, 40)
        s[p:p + len(tract)] = list(tract)
        p += rng.randint(2500, 3500)
    ref[n] = "".join(s)

bands = [(50, 300), (300, 1000), (1000, 5000), (5000, 10000)]
kinds = []
variants = {n: [] for n in names}
spacing = 14000
k = 0
for n in names:
    p = 6000
    while p + 11000 + 6000 < clen:
        # Mostly deletions and insertions, some duplications and inversions.
        kind = ["DEL", "INS", "DEL", "INS", "DUP", "DEL", "INS", "INV"][k % 8]
        lo, hi = bands[(k // 2) % 4]
        size = rng.randint(lo, hi)
        if kind == "INV":
            size = rng.randint(1000, 5000)
        if kind == "DUP":
            size = rng.randint(lo, min(hi, 5000))
        r = rng.random()
        gt = (1, 1) if r < 0.4 else ((1, 0) if r < 0.7 else (0, 1))
        variants[n].append((p, kind, size, gt))
        k += 1
        p += spacing + rng.randint(0, 2000)

# Balanced translocations, away from the others: (haplotype, contig, contig).
tpos = clen - 3000
tras = [(0, "chrA", "chrB"), (0, "20", "21"), (1, "22", "chrA"), (1, "21", "chrB")][:ntra]

haps = [dict(ref), dict(ref)]
records = []

# Insert sequences drawn once per variant.
ins_seq = {}
for n in names:
    for (p, kind, size, gt) in variants[n]:
        if kind == "INS":
            ins_seq[(n, p)] = rand_seq(size)

for h in range(2):
    for n in names:
        s = ref[n]
        for (p, kind, size, gt) in sorted(variants[n], reverse=True):
            if not gt[h]:
                continue
            if kind == "DEL":
                s = s[:p] + s[p + size:]
            elif kind == "INS":
                s = s[:p] + ins_seq[(n, p)] + s[p:]
            elif kind == "DUP":
                s = s[:p] + s[p - size:p] + s[p:]
            elif kind == "INV":
                s = s[:p] + revcomp(s[p:p + size]) + s[p + size:]
        haps[h][n] = s
# Each translocation: the two contigs' tails past tpos swap (no contig's
# tail moves twice on one haplotype, so the shifts are those of its variants).
for (h, x, y) in tras:
    a, b = haps[h][x], haps[h][y]
    ca = tpos + len(a) - len(ref[x])
    cb = tpos + len(b) - len(ref[y])
    haps[h][x], haps[h][y] = a[:ca] + b[cb:], b[:cb] + a[ca:]

for n in names:
    for (p, kind, size, gt) in variants[n]:
        g = "%d|%d" % gt
        R = ref[n]
        if kind == "DEL":
            records.append((n, p, R[p - 1:p + size], R[p - 1], "SVTYPE=DEL;SVLEN=-%d" % size, g))
        elif kind == "INS":
            records.append((n, p, R[p - 1], R[p - 1] + ins_seq[(n, p)], "SVTYPE=INS;SVLEN=%d" % size, g))
        elif kind == "DUP":
            records.append((n, p, R[p - 1], R[p - 1] + R[p - size:p], "SVTYPE=DUP;SVLEN=%d" % size, g))
        elif kind == "INV":
            records.append((n, p, R[p - 1], "<INV>", "SVTYPE=INV;END=%d;SVLEN=%d" % (p + size, size), g))
for (h, x, y) in tras:
    g = "1|0" if h == 0 else "0|1"
    for (u, v) in ((x, y), (y, x)):
        b = ref[u][tpos - 1]
        records.append((u, tpos, b, b + "[%s:%d[" % (v, tpos + 1), "SVTYPE=BND", g))
records.sort(key=lambda r: (names.index(r[0]), r[1]))


def fasta(path, seqs):
    with open(path, "w") as f:
        for n in names:
            f.write(">%s\n" % n)
            s = seqs[n]
            for i in range(0, len(s), 80):
                f.write(s[i:i + 80] + "\n")


fasta("ref.fa", ref)
fasta("h1.fa", haps[0])
fasta("h2.fa", haps[1])
with open("truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for n in names:
        f.write("##contig=<ID=%s,length=%d>\n" % (n, clen))
    f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n')
    f.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length">\n')
    f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n')
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
    for i, (n, p, r, a, info, g) in enumerate(records):
        f.write("%s\t%d\tsv%d\t%s\t%s\t.\tPASS\t%s\tGT\t%s\n" % (n, p, i, r, a, info, g))
with open("truth.bed", "w") as f:
    for n in names:
        f.write("%s\t%d\t%d\n" % (n, 2000, clen - 2000))
# pbsim sampling profile: 8-20 kb reads, qualities 20-40.
with open("profile.fq", "w") as f:
    for i in range(200):
        n = rng.randint(8000, 20000)
        q = "".join(chr(33 + rng.choice([20, 25, 30, 35, 40])) for _ in range(n))
        f.write("@p%d\n%s\n+\n%s\n" % (i, "A" * n, q))
