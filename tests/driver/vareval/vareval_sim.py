#!/usr/bin/env python3
"""Simulated call sets for call-set evaluation tests.

Usage: vareval_sim.py SEED

Writes, in the current directory, ref.fa (two contigs, upper case), truth.vcf
(one sample: SNPs, MNPs, insertions, deletions of 1-10 bases, a few
multi-allelic sites, a few filtered and a few hom-ref records), eval.vcf (the
truth with missed sites, false calls, changed genotypes and filtered records)
and dbsnp.vcf (sites only: about half of the true sites and some others).
"""
import random
import sys

seed = int(sys.argv[1])
rng = random.Random(seed)
CONTIGS = [("chr1", 120000), ("chr2", 80000)]
BASES = "ACGT"

seqs = {}
with open("ref.fa", "w") as fa:
    for name, length in CONTIGS:
        s = "".join(rng.choice(BASES) for _ in range(length))
        seqs[name] = s
        fa.write(">%s\n" % name)
        for i in range(0, length, 60):
            fa.write(s[i:i + 60] + "\n")


def other(b, exclude=()):
    return rng.choice([x for x in BASES if x != b and x not in exclude])


def make_variant(s, p):
    """A variant at 0-based position p: (pos1, ref, alts)."""
    r = rng.random()
    if r < 0.55:
        return p + 1, s[p], [other(s[p])]
    if r < 0.62:
        n = rng.randint(2, 3)
        ref = s[p:p + n]
        return p + 1, ref, ["".join(other(b) for b in ref)]
    if r < 0.80:
        n = rng.randint(1, 10)
        return p + 1, s[p], [s[p] + "".join(rng.choice(BASES) for _ in range(n))]
    if r < 0.95:
        n = rng.randint(1, 10)
        return p + 1, s[p:p + n + 1], [s[p]]
    # multi-allelic SNP
    a = other(s[p])
    return p + 1, s[p], [a, other(s[p], (a,))]


def gt_for(alts, hom_ref=False):
    if hom_ref:
        return "0/0"
    if len(alts) > 1:
        return "1/2"
    return rng.choice(["0/1", "0/1", "1/1", "0|1"])


truth, evals, dbsnp = [], [], []
for name, length in CONTIGS:
    s = seqs[name]
    p = 50
    while p < length - 100:
        pos, ref, alts = make_variant(s, p)
        hom_ref = rng.random() < 0.03
        gt = gt_for(alts, hom_ref)
        flt = "LowQual" if rng.random() < 0.03 else "PASS"
        truth.append((name, pos, ref, alts, flt, gt))
        if rng.random() < 0.5:
            dbsnp.append((name, pos, ref, alts, "PASS", None))
        if rng.random() < 0.9:
            egt = gt
            if rng.random() < 0.05:
                egt = "1/1" if gt != "1/1" else "0/1"
            if rng.random() < 0.02:
                egt = "0/0"
            eflt = "LowQual" if rng.random() < 0.04 else "PASS"
            evals.append((name, pos, ref, alts, eflt, egt))
        p += rng.randint(60, 240)
    # false calls between the true ones
    for _ in range(40):
        q = rng.randint(100, length - 100)
        pos, ref, alts = make_variant(s, q)
        if rng.random() < 0.5:
            evals.append((name, pos, ref, alts, "PASS", rng.choice(["0/1", "1/1"])))
        else:
            dbsnp.append((name, pos, ref, alts, "PASS", None))

order = {c: i for i, (c, _) in enumerate(CONTIGS)}


def write(path, records, samples):
    records = sorted(records, key=lambda r: (order[r[0]], r[1]))
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, length in CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        f.write('##FILTER=<ID=LowQual,Description="Low quality">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
        f.write("\tFORMAT\tSAMPLE\n" if samples else "\n")
        last = None
        for c, pos, ref, alts, flt, gt in records:
            if (c, pos) == last:
                continue  # one record per position
            last = (c, pos)
            f.write("%s\t%d\t.\t%s\t%s\t50\t%s\t." % (c, pos, ref, ",".join(alts), flt))
            f.write("\tGT\t%s\n" % gt if samples else "\n")


write("truth.vcf", truth, True)
write("eval.vcf", evals, True)
write("dbsnp.vcf", dbsnp, False)
