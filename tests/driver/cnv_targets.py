#!/usr/bin/env python3
"""The prepared target list of a BED file, built with bedtools.

Usage: cnv_targets.py TARGETS.BED REF.FAI PADDING SPLIT

Pads with `bedtools slop`, merges overlapping and touching targets with
`bedtools merge` (names joined by '|'), cuts long intervals into pieces of
floor(L / floor(L / P)) bases (the last piece, begun when fewer than 2P bases
remain, runs to the end; pieces named <name>_<index>) and prints
contig, start, end, name per line, contigs in .fai order.
"""
import subprocess, sys

bed, fai, pad, split = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
genome = [l.split("\t")[:2] for l in open(fai) if l.strip()]
order = {c: i for i, (c, _) in enumerate(genome)}
merged = subprocess.run(
    "bedtools slop -b %d -i '%s' -g '%s' | sort -k1,1 -k2,2n | bedtools merge -c 4 -o collapse -delim '|'"
    % (pad, bed, fai), shell=True, check=True, capture_output=True, text=True).stdout
rows = []
for line in merged.splitlines():
    c, s, e, n = line.split("\t")
    s, e = int(s), int(e)
    L = e - s
    if L < 2 * split:
        rows.append((c, s, e, n))
        continue
    piece = L // (L // split)
    k = 0
    while True:
        last = e - s < 2 * split
        rows.append((c, s, e if last else s + piece, "%s_%d" % (n, k)))
        if last:
            break
        s += piece
        k += 1
rows.sort(key=lambda r: (order[r[0]], r[1], r[2]))
for r in rows:
    print("%s\t%d\t%d\t%s" % r)
