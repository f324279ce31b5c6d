#!/usr/bin/env python3
"""Expected het-site pileups of a tumor/normal pair, from samtools mpileup.

Usage: tncnv_pileup.py REF BED NORMAL.bam TUMOR.bam OUT_NORMAL OUT_TUMOR
Counts A/C/G/T/N per position from the base columns of
  samtools mpileup -B -x -A -q 30 -Q 20 -d 0 --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY
and writes the normal's het sites (with the header line) and the tumor's
counts at them (no header), 1-based.
"""
import re
import subprocess
import sys

from scipy.stats import binom

ref, bed, normal, tumor, out_n, out_t = sys.argv[1:7]
cmd = ["samtools", "mpileup", "-B", "-x", "-A", "-q", "30", "-Q", "20", "-d", "0", "--ff",
       "UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY", "-l", bed, "-f", ref, normal, tumor]
text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
SLOT = {"A": 0, "C": 1, "G": 2, "T": 3}
indel = re.compile(r"[+-](\d+)")


def counts(column, refbase):
    c = [0, 0, 0, 0, 0]
    i = 0
    while i < len(column):
        ch = column[i]
        if ch == "^":
            i += 2
            continue
        if ch == "$":
            i += 1
            continue
        if ch in "+-":
            m = indel.match(column, i)
            i = m.end() + int(m.group(1))
            continue
        if ch in "*#<>":
            i += 1
            continue
        b = refbase if ch in ".," else ch.upper()
        c[SLOT.get(b, 4)] += 1
        i += 1
    return c


cache = {}
with open(out_n, "w") as fn, open(out_t, "w") as ft:
    fn.write("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n")
    for line in text.splitlines():
        f = line.split("\t")
        contig, pos, rb = f[0], int(f[1]), f[2].upper()
        n = counts(f[4], rb)
        t = counts(f[7], rb)
        d, m = sum(n[:4]), max(n)
        if d + n[4] < 15 or m == 0 or d == m or n[4] > d:
            continue
        key = (d, m)
        if key not in cache:
            cache[key] = 2 * binom.cdf(d - m, d, 0.5) > 0.05
        if not cache[key]:
            continue
        r = n[SLOT.get(rb, 4)]
        if r == 0 and d - r == 0:
            continue
        fn.write("%s\t%d\t%d\t%d\n" % (contig, pos, r, d - r))
        td = sum(t[:4])
        if td + t[4] >= 15:
            tr = t[SLOT.get(rb, 4)]
            if tr != 0 or td - tr != 0:
                ft.write("%s\t%d\t%d\t%d\n" % (contig, pos, tr, td - tr))
