#!/usr/bin/env python3
"""Expected output of a masked composite run, by bedtools.

Usage: tolvane_mask_oracle.py SMALL.vcf.gz SV.vcf.gz EXT OUTDIR

SMALL is the small-variant run alone, SV the structural-variant run alone
(its passing records). Each passing SV record gives a mask span: its
0-based start to its END (or the end of its REF), an IMPRECISE record
widened by the first CIPOS number at the start and the second CIEND number
at the end, then EXT on both sides (the start never below 0). Writes into
OUTDIR:
  mask.bed       the spans
  expected.txt   the small-variant records that `bedtools intersect -v`
                 keeps, plus the SV records, as written, sorted (C locale)
  nested.txt     the small-variant records that overlap the span of an SV
                 record other than their two neighbours in position order
                 (the last SV record at or before them and the next one, or
                 the last two past the last one): where spans nest the join
                 looks at the neighbours only
Prints "spans N dropped N nested N".
"""
import bisect
import gzip
import os
import re
import subprocess
import sys

small, sv, ext, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]


def body(path):
    """The record lines as written."""
    with gzip.open(path, "rt") as f:
        return [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]


def span(fields):
    start = int(fields[1]) - 1
    end = start + len(fields[3])
    info = fields[7]
    m = re.search(r"(?:^|;)END=(-?\d+)", info)
    if m:
        end = int(m.group(1))
    if "IMPRECISE" in info:
        m = re.search(r"CIPOS=(-?\d+)", info)
        if m:
            start = max(0, start + int(m.group(1)))
        m = re.search(r"CIEND=[^,;]*,(-?\d+)", info)
        if m:
            end = max(0, end + int(m.group(1)))
    return (start - ext if start > ext else 0), end + ext


svs = []
for line in body(sv):
    f = line.split("\t")
    if f[6] in (".", "PASS"):
        s, e = span(f)
        svs.append((f[0], int(f[1]) - 1, s, e, line))
with open(os.path.join(out, "mask.bed"), "w") as b:
    for c, _, s, e, _ in sorted(svs):
        b.write("%s\t%d\t%d\n" % (c, s, e))

kept = subprocess.run("bedtools intersect -v -a '%s' -b '%s'" % (small, os.path.join(out, "mask.bed")),
                      shell=True, capture_output=True, text=True, check=True).stdout.splitlines()
kept = [l for l in kept if l and not l.startswith("#")]
smalls = body(small)

by_contig = {}
for c, start, s, e, _ in sorted(svs, key=lambda x: (x[0], x[1])):
    by_contig.setdefault(c, []).append((start, s, e))
nested = []
for line in smalls:
    f = line.split("\t")
    c, start = f[0], int(f[1]) - 1
    end = start + len(f[3])
    rows = by_contig.get(c, [])
    starts = [r[0] for r in rows]
    k = bisect.bisect_right(starts, start)  # rows[k-1]: last SV at or before; rows[k]: next
    near = {k - 1, k} if k < len(rows) else {k - 1, k - 2}  # past the last: the last two
    if any(i not in near and start < e and end > s for i, (_, s, e) in enumerate(rows)):
        nested.append(line)
with open(os.path.join(out, "expected.txt"), "w") as x:
    x.writelines(l + "\n" for l in sorted(kept + [r[4] for r in svs], key=lambda l: l.encode()))
with open(os.path.join(out, "nested.txt"), "w") as x:
    x.writelines(l + "\n" for l in nested)
print("spans %d dropped %d nested %d" % (len(svs), len(smalls) - len(kept), len(nested)))
