#!/usr/bin/env python3
"""Seeded UMI families over a small seeded reference, for the UMI grouping
tests.

Usage: umi_group_sim.py OUT.bam SEED POSITIONS single|paired UMILEN [duplex] [ref=REF.fa]

Writes a coordinate-sorted BAM (contig c1 of seeded random bases, 300 kb or
as long as the positions need).
POSITIONS read starts lie 600 bases apart, each on a random strand, each
with 1-50 molecules of random UMIs of UMILEN bases (distinct within the
position); family sizes are 1 + Poisson(3) (mean 4). Every read carries its
molecule's UMI in RX with substitutions at 1% per base; with "duplex" each
read's value ends in "-1" or "-2" at random. Read names are
m<molecule>_<copy> (the truth); pairs share the name, the mate lying 250
bases further on the other strand. Reads have 50 bases and no clips.
With ref=REF.fa the reference is written there too (with its .fai).
"""
import random
import sys

import pysam

out, seed, positions, kind, umilen = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
duplex = "duplex" in sys.argv[6:]
ref_out = next((a[4:] for a in sys.argv[6:] if a.startswith("ref=")), None)
rng = random.Random(seed)
L = max(300000, 2000 + positions * 600)
READ = 50
ref = "".join(rng.choice("ACGT") for _ in range(L))
if ref_out:
    with open(ref_out, "w") as f:
        f.write(">c1\n")
        for i in range(0, L, 60):
            f.write(ref[i:i + 60] + "\n")
    pysam.faidx(ref_out)
header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "c1", "LN": L}]}


def poisson(lam):
    # Knuth's method: small means only
    limit, k, p = pow(2.718281828459045, -lam), 0, 1.0
    while True:
        p *= rng.random()
        if p <= limit:
            return k
        k += 1


def mutate(umi):
    bases = list(umi)
    for i, b in enumerate(bases):
        if rng.random() < 0.01:
            bases[i] = rng.choice([c for c in "ACGT" if c != b])
    return "".join(bases)


records = []
mol = 0
for p in range(positions):
    start = 1000 + p * 600
    reverse = rng.random() < 0.5
    n = rng.randint(1, 50)
    umis = set()
    while len(umis) < n:
        umis.add("".join(rng.choice("ACGT") for _ in range(umilen)))
    for umi in sorted(umis):
        size = 1 + poisson(3.0)
        for copy in range(size):
            value = mutate(umi)
            if duplex:
                value += rng.choice(["-1", "-2"])
            name = "m%d_%d" % (mol, copy)
            records.append((start, reverse, name, value))
        mol += 1

with pysam.AlignmentFile(out + ".unsorted.bam", "wb", header=header) as f:
    for start, reverse, name, value in records:
        a = pysam.AlignedSegment(f.header)
        a.query_name = name
        a.reference_id = 0
        a.reference_start = start
        a.mapping_quality = 60
        a.cigarstring = "%dM" % READ
        a.query_sequence = ref[start:start + READ]
        a.query_qualities = pysam.qualitystring_to_array("I" * READ)
        a.set_tag("RX", value, "Z")
        if kind == "paired":
            mate = pysam.AlignedSegment(f.header)
            mate.query_name = name
            mstart = start + 250
            a.flag = 0x1 | 0x2 | 0x40 | (0x10 if reverse else 0x20)
            mate.flag = 0x1 | 0x2 | 0x80 | (0x20 if reverse else 0x10)
            for r, mp in ((a, mstart), (mate, start)):
                r.reference_id = 0
                r.next_reference_id = 0
                r.next_reference_start = mp
            a.template_length = 300
            mate.template_length = -300
            mate.reference_start = mstart
            mate.mapping_quality = 60
            mate.cigarstring = "%dM" % READ
            mate.query_sequence = ref[mstart:mstart + READ]
            mate.query_qualities = pysam.qualitystring_to_array("I" * READ)
            mate.set_tag("RX", value, "Z")
            f.write(a)
            f.write(mate)
        else:
            a.flag = 0x10 if reverse else 0
            f.write(a)
pysam.sort("-o", out, out + ".unsorted.bam")
pysam.index(out)
import os

os.remove(out + ".unsorted.bam")
