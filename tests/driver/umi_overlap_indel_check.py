#!/usr/bin/env python3
"""Judges the merged consensus records of overlapping mates against the
deletions planted by umi_family_sim.py in "overlap" mode.

Usage: umi_overlap_indel_check.py TRUTH.TSV IN.BAM OUT.BAM

Prints "key value" lines:
  disagreeing: families with a planted deletion in which some pair's mates
    disagree on it (one mate aligned with it, the other without);
  merged: merged consensus records (unpaired, no 0x400) of those families;
  carrying: those of them with the deletion at its true reference position
    and length.
"""
import collections, re, sys

import pysam

truth_path, in_path, out_path = sys.argv[1:4]
deletion = {}
with open(truth_path) as f:
    for line in f:
        col = line.rstrip("\n").split("\t")
        if len(col) > 8 and col[8] != ".":
            pos, length = col[8].split(":")
            deletion[int(col[0])] = (int(pos), int(length))


def deletions(rec):
    out = set()
    p = rec.reference_start
    for op, n in rec.cigartuples or []:
        if op == 2:
            out.add((p, n))
        if op in (0, 2, 3, 7, 8):
            p += n
    return out


fam_of = re.compile(r"f(\d+)_\d+$")
mates = collections.defaultdict(dict)
with pysam.AlignmentFile(in_path) as bam:
    for rec in bam:
        if rec.is_unmapped or rec.is_secondary or rec.is_supplementary:
            continue
        m = fam_of.search(rec.query_name)
        if not m or int(m.group(1)) not in deletion:
            continue
        mates[rec.query_name][rec.is_read1] = rec
disagreeing = set()
for name, pair in mates.items():
    if len(pair) != 2:
        continue
    fam = int(fam_of.search(name).group(1))
    d = deletion[fam]
    has = [d in deletions(r) for r in pair.values()]
    if has[0] != has[1]:
        disagreeing.add(fam)
merged = carrying = 0
with pysam.AlignmentFile(out_path) as bam:
    for rec in bam:
        if rec.is_duplicate or rec.is_paired or rec.is_unmapped:
            continue
        m = fam_of.search(rec.query_name.split("-D")[0])
        if not m or int(m.group(1)) not in disagreeing:
            continue
        merged += 1
        carrying += deletion[int(m.group(1))] in deletions(rec)
print("disagreeing", len(disagreeing))
print("merged", merged)
print("carrying", carrying)
