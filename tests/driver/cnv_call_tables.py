#!/usr/bin/env python3
"""Synthetic read-count tables for copy-number calling.

Usage: cnv_call_tables.py OUTDIR

Writes into OUTDIR:
  ref.fa (+ .fai): contigs chr1, chr2, chr10 of 200 kb (file order is not the
  byte order of the names);
  normals.tsv: read-count table of 40 normals over 150 targets per contig
  (200 bp, 1 kb apart, named T<k>), counts Poisson around a depth times a
  per-target capture efficiency shared by all samples, times a per-sample
  scale;
  case.tsv: the case sample CASE with planted copy-ratio shifts;
  truth.tsv: per planted run "contig first last call" (target indices within
  the contig, last inclusive).
"""
import os
import sys

import numpy as np

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
P = lambda n: os.path.join(out, n)
rng = np.random.default_rng(69)

contigs = ["chr1", "chr2", "chr10"]
length = 200000
per = 150
with open(P("ref.fa"), "w") as f, open(P("ref.fa.fai"), "w") as fai:
    offset = 0
    for c in contigs:
        seq = "".join(rng.choice(list("ACGT"), length))
        head = ">%s\n" % c
        f.write(head)
        offset += len(head)
        fai.write("%s\t%d\t%d\t60\t61\n" % (c, length, offset))
        for i in range(0, length, 60):
            line = seq[i:i + 60] + "\n"
            f.write(line)
            offset += len(line)

targets = []
for c in contigs:
    for i in range(per):
        s = 5000 + 1000 * i
        targets.append((c, s, s + 200, "T%d" % (len(targets) + 1)))
efficiency = rng.lognormal(0, 0.3, len(targets))
depth = 600.0

# Planted runs: a gain (log2 +0.58), a loss (log2 -1) and a second gain.
truth = [("chr1", 40, 69, "+", 0.58), ("chr2", 20, 49, "-", -1.0), ("chr10", 100, 129, "+", 0.8)]
shift = np.zeros(len(targets))
for c, a, b, _, l2 in truth:
    base = contigs.index(c) * per
    shift[base + a:base + b + 1] = l2


def table(path, names, ratios):
    with open(path, "w") as f:
        f.write("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname")
        for n in names:
            f.write("\t" + n)
        f.write("\n")
        cols = []
        for r in ratios:
            scale = rng.uniform(0.7, 1.4)
            cols.append(rng.poisson(depth * scale * efficiency * r))
        for i, (c, s, e, n) in enumerate(targets):
            f.write("%s\t%d\t%d\t%s\t%s\n" % (c, s, e, n, "\t".join(str(int(col[i])) for col in cols)))


table(P("normals.tsv"), ["N%02d" % k for k in range(1, 41)], [np.ones(len(targets))] * 40)
table(P("case.tsv"), ["CASE"], [np.power(2.0, shift)])
with open(P("truth.tsv"), "w") as f:
    for c, a, b, call, _ in truth:
        f.write("%s\t%d\t%d\t%s\n" % (c, a, b, call))
