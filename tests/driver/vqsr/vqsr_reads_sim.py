#!/usr/bin/python3
"""Reads-based recalibration set: a diploid sample whose genome holds
diverged copies of reference segments that the reference lacks.

Writes, into the current directory: ref.fa (one contig "chr1", seeded, with
segmental duplications inside it), h1.fa and h2.fa (the two haplotypes: the
reference with the true SNVs, plus contig "extra" holding the sample-only
copies, diverged from their source), truth.vcf (the true SNVs, GT 0/1 or
1/1), copies.bed (the source spans of the sample-only copies) and
train.vcf / heldout.vcf (a seeded half of the truth and the rest).

Reads from a sample-only copy align onto its source and show the copy's
private bases as false SNVs at about twice the depth.

usage: vqsr_reads_sim.py SEED LENGTH NSEGDUP NCOPIES COPYLEN DIVERGENCE SNVRATE
"""
import random
import sys

import numpy as np

BASES = "ACGT"


def fasta(path, contigs):
    with open(path, "w") as f:
        for name, seq in contigs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")


def diverge(rnd, seq, rate):
    s = list(seq)
    for i in range(len(s)):
        if rnd.random() < rate:
            s[i] = rnd.choice([b for b in BASES if b != s[i]])
    return "".join(s)


def main():
    seed, length, nsegdup, ncopies, copylen = (int(a) for a in sys.argv[1:6])
    divergence, snvrate = float(sys.argv[6]), float(sys.argv[7])
    rnd = random.Random(seed)
    rng = np.random.default_rng(seed)
    ref = list("".join(BASES[i] for i in rng.integers(0, 4, length)))

    # Segmental duplications within the reference: a 2-6 kb segment copied
    # elsewhere at 0.5-2% divergence (reads there get low mapping qualities).
    taken = []

    def free_span(size):
        for _ in range(1000):
            b = rnd.randrange(1000, length - size - 1000)
            if all(b + size + 500 < s or b > e + 500 for s, e in taken):
                taken.append((b, b + size))
                return b
        raise SystemExit("no room for a span of %d" % size)

    for _ in range(nsegdup):
        size = rnd.randint(2000, 6000)
        src = free_span(size)
        dst = free_span(size)
        ref[dst:dst + size] = diverge(rnd, "".join(ref[src:src + size]), rnd.uniform(0.005, 0.02))
    ref = "".join(ref)

    # Sample-only copies: diverged copies of single-copy reference segments.
    extra, copies = [], []
    for _ in range(ncopies):
        src = free_span(copylen)
        copies.append((src, src + copylen))
        extra.append(diverge(rnd, ref[src:src + copylen], divergence))
    spacer = "N" * 500

    # True SNVs anywhere but in the sources of the sample-only copies (a false
    # call there could coincide with one).
    snvs = []
    pos = 200
    while True:
        pos += 1 + int(rng.exponential(1.0 / snvrate))
        if pos >= length - 200:
            break
        if any(s - 150 <= pos < e + 150 for s, e in copies):
            continue
        alt = rnd.choice([b for b in BASES if b != ref[pos]])
        gt = "1/1" if rnd.random() < 0.33 else "0/1"
        hap = (1, 1) if gt == "1/1" else ((1, 0) if rnd.random() < 0.5 else (0, 1))
        snvs.append((pos, ref[pos], alt, gt, hap))

    haps = [list(ref), list(ref)]
    for p, _, alt, _, hap in snvs:
        for h in range(2):
            if hap[h]:
                haps[h][p] = alt
    fasta("ref.fa", [("chr1", ref)])
    for h in range(2):
        fasta("h%d.fa" % (h + 1), [("chr1", "".join(haps[h])), ("extra", spacer + spacer.join(extra) + spacer)])

    head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n" % length
    head += '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
    cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
    train, held = [], []
    for p, r, a, gt, _ in snvs:
        line = "chr1\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (p + 1, r, a, gt)
        (train if rnd.random() < 0.5 else held).append(line)
    open("truth.vcf", "w").write(head + cols + "".join(
        "chr1\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (p + 1, r, a, gt) for p, r, a, gt, _ in snvs))
    open("train.vcf", "w").write(head + cols + "".join(train))
    open("heldout.vcf", "w").write(head + cols + "".join(held))
    with open("copies.bed", "w") as f:
        for s, e in sorted(copies):
            f.write("chr1\t%d\t%d\n" % (s, e))


if __name__ == "__main__":
    main()
