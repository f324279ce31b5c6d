#!/usr/bin/env python3
"""Planted tumor/normal cases for Tolvane's small-variant calls.

Usage: tolvane_sim.py OUTDIR [SEED] [CONTIG]

Writes ref.fa (contig CONTIG, default c1), tn.bam (read groups of TUMOR and NORMAL),
tumor.bam (TUMOR only), dbsnp.vcf.gz, cosmic.vcf.gz, pon.vcf.gz,
given.vcf.gz and truth.tsv (kind, 1-based POS, REF, ALT, fraction).
Fragments come from two haplotypes: haplotype 1 carries the germline
hets, haplotype 0 the somatic variants, each in its fraction of the tumor
fragments (twice the allele fraction of haplotype 0). Reads are exact
(quality 40), pairs of 100 bases, inserts of 300 +- 30.
"""
import os, random, subprocess, sys

out = sys.argv[1]
seed = int(sys.argv[2]) if len(sys.argv) > 2 else 5
contig = sys.argv[3] if len(sys.argv) > 3 else "c1"
os.makedirs(out, exist_ok=True)
rng = random.Random(seed)
L = 24000
ref = [rng.choice("ACGT") for _ in range(L)]
# Repeat contexts of the two indels: T(CA)3G and T(CA)2G.
ref[14000:14008] = list("TCACACAG")
ref[16000:16006] = list("TCACAG")
ref = "".join(ref)

def other(b):
    return {"A": "C", "C": "G", "G": "T", "T": "A"}[b]

# kind, 0-based pos, ref, alt, allele fraction (somatic) or None (germline)
som = [(2000, 0.4), (4000, 0.4), (5000, 0.4), (6000, 0.4), (8000, 0.4), (8005, 0.4), (8011, 0.4),
       (10000, 0.4), (10020, 0.4), (12015, 0.4), (18000, 0.4), (21000, 0.15)]
variants = [("S", p, ref[p], other(ref[p]), f) for p, f in som]
variants.append(("S", 14000, "TCA", "T", 0.4))
variants.append(("S", 16000, "T", "TCA", 0.4))
germ = [3000, 7000, 12000, 20000]
variants += [("G", p, ref[p], other(ref[p]), None) for p in germ]
variants.sort(key=lambda v: v[1])
with open(os.path.join(out, "truth.tsv"), "w") as f:
    for k, p, r, a, fr in variants:
        f.write("%s\t%d\t%s\t%s\t%s\n" % (k, p + 1, r, a, "." if fr is None else "%g" % fr))

def fragment_genome(applied):
    """Sequence and per-base reference positions (-1 inserted) of a genome
    with the applied variants."""
    seq, pos = [], []
    by = {v[1]: v for v in applied}
    i = 0
    while i < L:
        v = by.get(i)
        if v is None:
            seq.append(ref[i]); pos.append(i); i += 1
            continue
        _, p, r, a, _ = v
        if len(r) == len(a):
            seq.append(a); pos.append(i); i += 1
        elif len(r) > len(a):   # deletion: keep the first base
            seq.append(r[0]); pos.append(i); i += len(r)
        else:                   # insertion after the first base
            seq.append(r[0]); pos.append(i)
            for b in a[1:]:
                seq.append(b); pos.append(-1)
            i += 1
    return "".join(seq), pos

def cigar(pos, s, n):
    ops = []
    def push(op, k=1):
        if ops and ops[-1][0] == op:
            ops[-1][1] += k
        else:
            ops.append([op, k])
    prev = None
    for j in range(s, s + n):
        p = pos[j]
        if p < 0:
            push("I")
            continue
        if prev is not None and p > prev + 1:
            push("D", p - prev - 1)
        push("M")
        prev = p
    return "".join("%d%s" % (k, op) for op, k in ops)

hap1_vars = [v for v in variants if v[0] == "G"]
genomes = {}
def genome(key, applied):
    if key not in genomes:
        genomes[key] = fragment_genome(applied)
    return genomes[key]

records = []
serial = [0]
def emit(sample, rg, depth):
    pairs = int(L * depth / 200)
    for _ in range(pairs):
        hap = rng.random() < 0.5
        if hap:
            applied = hap1_vars
            key = "h1"
        elif sample == "TUMOR":
            u = rng.random()
            applied = [v for v in variants if v[0] == "S" and u < 2 * v[4]]
            key = tuple(v[1] for v in applied)
        else:
            applied, key = [], ()
        seq, pos = genome(key, applied)
        n = len(seq)
        isz = 300 + rng.randrange(-30, 31)
        s1 = rng.randrange(0, n - isz)
        s2 = s1 + isz - 100
        # Reads must start and end on reference bases.
        while pos[s1] < 0 or pos[s1 + 99] < 0:
            s1 += 1
        while pos[s2] < 0 or pos[s2 + 99] < 0:
            s2 += 1
        p1, p2 = pos[s1], pos[s2]
        name = "%s%d" % (sample[0], serial[0])
        serial[0] += 1
        tlen = pos[s2 + 99] + 1 - p1
        q = "I" * 100
        records.append((p1, "%s\t99\t%s\t%d\t60\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:%s" %
                        (name, contig, p1 + 1, cigar(pos, s1, 100), p2 + 1, tlen, seq[s1:s1 + 100], q, rg)))
        records.append((p2, "%s\t147\t%s\t%d\t60\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:%s" %
                        (name, contig, p2 + 1, cigar(pos, s2, 100), p1 + 1, -tlen, seq[s2:s2 + 100], q, rg)))

emit("TUMOR", "t", 80)
emit("NORMAL", "n", 40)
records.sort(key=lambda r: r[0])
P = lambda n: os.path.join(out, n)
with open(P("ref.fa"), "w") as f:
    f.write(">%s\n" % contig)
    for i in range(0, L, 60):
        f.write(ref[i:i + 60] + "\n")
head = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:%s\tLN:%d\n" % (contig, L)
with open(P("tn.sam"), "w") as f:
    f.write(head + "@RG\tID:t\tSM:TUMOR\n@RG\tID:n\tSM:NORMAL\n")
    for _, r in records:
        f.write(r + "\n")
with open(P("tumor.sam"), "w") as f:
    f.write(head + "@RG\tID:t\tSM:TUMOR\n")
    for _, r in records:
        if r.endswith("RG:Z:t"):
            f.write(r + "\n")

def vcf(name, rows):
    with open(P(name), "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (contig, L))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for p, i, r, a, flt in sorted(rows):
            f.write("%s\t%d\t%s\t%s\t%s\t.\t%s\t.\n" % (contig, p + 1, i, r, a, flt))
    subprocess.run("bgzip -f %s && tabix -f -p vcf %s.gz" % (name, name), shell=True, check=True, cwd=out)

# dbSNP: the same allele at 4000 (alone) and 5000 (also in COSMIC), another
# allele at 6000, and the germline hets.
db = [(4000, "rs4001", ref[4000], other(ref[4000]), "."), (5000, "rs5001", ref[5000], other(ref[5000]), "."),
      (6000, "rs6001", ref[6000], other(other(ref[6000])), ".")]
db += [(p, "rs%d" % (p + 1), ref[p], other(ref[p]), ".") for p in germ]
vcf("dbsnp.vcf", db)
vcf("cosmic.vcf", [(5000, "COSM5001", ref[5000], other(ref[5000]), ".")])
# Panel: the call at 18000, and a LowQual record at 2000 that never matches.
vcf("pon.vcf", [(18000, ".", ref[18000], other(ref[18000]), "."), (2000, ".", ref[2000], other(ref[2000]), "LowQual")])
# Given: one planted allele and one allele no read carries.
vcf("given.vcf", [(2000, ".", ref[2000], other(ref[2000]), "."), (9000, ".", ref[9000], other(ref[9000]), ".")])
subprocess.run("samtools faidx ref.fa && samtools view -b -o tn.bam tn.sam && samtools index tn.bam && "
               "samtools view -b -o tumor.bam tumor.sam && samtools index tumor.bam && rm tn.sam tumor.sam",
               shell=True, check=True, cwd=out)
