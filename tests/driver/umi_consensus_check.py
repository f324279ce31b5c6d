#!/usr/bin/env python3
"""Judges a consensus BAM of Dedup against the reference of a simulated UMI set.

Usage: umi_consensus_check.py REF.FA TRACTS.TSV OUT.BAM [MIN_SIZE]

Prints "key value" lines:
  raw_bases, raw_errors: aligned bases and mismatches of the member reads
    (flag 0x400) of groups with at least MIN_SIZE (default 3) members;
  cons_bases, cons_errors: the same for the consensus records (no 0x400)
    whose group-size tag XZ (sum of "a,b") is at least MIN_SIZE;
  molecules: number of distinct MI values among the consensus records;
  ss_bases, ss_errors, ds_bases, ds_errors: the same over all consensus
    records, single-strand ones (names ending in "-D0" or "-D1") apart from
    the others (duplex when the tag carries strand digits);
  unnamed: consensus records whose name does not start with "UMI-" or "CSS-"
    or does not carry their MI value.
Bases within 3 positions of a planted tract (stutter) and 'N' bases are left
out of both counts.
"""
import collections, sys

import pysam

ref_path, tracts_path, bam_path = sys.argv[1:4]
min_size = int(sys.argv[4]) if len(sys.argv) > 4 else 3
ref = {}
with pysam.FastaFile(ref_path) as fa:
    for name in fa.references:
        ref[name] = fa.fetch(name).upper()
masked = set()
with open(tracts_path) as f:
    for line in f:
        start, unit, copies = line.split()[:3]
        start = int(start)
        end = start + len(unit) * (int(copies) + 2)
        masked.update(range(start - 3, end + 3))


def errors(rec):
    seq = rec.query_sequence
    r = ref[rec.reference_name]
    n = e = 0
    for q, p in rec.get_aligned_pairs(matches_only=True):
        if p in masked or seq[q] == "N":
            continue
        n += 1
        e += seq[q] != r[p]
    return n, e


members = collections.Counter()
recs = []
with pysam.AlignmentFile(bam_path) as bam:
    for rec in bam:
        if rec.is_unmapped or rec.is_secondary or rec.is_supplementary or not rec.has_tag("MI"):
            continue
        if rec.is_duplicate:
            members[(rec.get_tag("MI"), rec.is_read1)] += 1
        recs.append(rec)
raw_n = raw_e = cons_n = cons_e = unnamed = 0
strand = {True: [0, 0], False: [0, 0]}
mis = set()
for rec in recs:
    mi = rec.get_tag("MI")
    if rec.is_duplicate:
        if members[(mi, rec.is_read1)] >= min_size:
            n, e = errors(rec)
            raw_n += n
            raw_e += e
        continue
    mis.add(mi)
    name = rec.query_name
    if not (name.startswith("UMI-" + mi) or name.startswith("CSS-" + mi)):
        unnamed += 1
    n, e = errors(rec)
    single = name.endswith("-D0") or name.endswith("-D1")
    strand[single][0] += n
    strand[single][1] += e
    size = sum(int(x) for x in str(rec.get_tag("XZ")).split(",")) if rec.has_tag("XZ") else 0
    if size >= min_size:
        n, e = errors(rec)
        cons_n += n
        cons_e += e
print("raw_bases", raw_n)
print("raw_errors", raw_e)
print("cons_bases", cons_n)
print("cons_errors", cons_e)
print("ss_bases", strand[True][0])
print("ss_errors", strand[True][1])
print("ds_bases", strand[False][0])
print("ds_errors", strand[False][1])
print("molecules", len(mis))
print("unnamed", unnamed)
