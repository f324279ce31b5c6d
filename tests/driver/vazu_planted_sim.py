#!/usr/bin/env python3
"""Planted somatic cases for the first-generation tumor/normal caller.

Writes into DIR: ref.fa (contig "p", seeded, no repeats but one
dinucleotide tract), tumor.bam (SM TUMOR, about 80x) and normal.bam (SM
NORMAL, about 40x) of perfect 100-base read pairs with their alignments, and
truth.tsv (one line per planted event: name, 1-based POS, REF, ALT, tumor
fraction). Planted, tumor only:
  str   a deletion of one CA unit of a (CA)x6 tract, fraction 0.4
  c1-c3 three SNVs 5 and 11 bases apart on one haplotype, fraction 0.4
  fwd   an SNV whose alternate reads are all forward-strand reads, 0.4
  both  an SNV with alternate reads on both strands, fraction 0.3
  ins   an insertion of GT, fraction 0.4
  triA, triB  two SNVs at one position: triA forward-strand only at 0.6,
        triB on both strands at 0.16 (0.4 of the other fragments)
Usage: vazu_planted_sim.py DIR [SEED]
"""
import os
import random
import sys

import pysam

out = sys.argv[1]
seed = int(sys.argv[2]) if len(sys.argv) > 2 else 17
rng = random.Random(seed)
os.makedirs(out, exist_ok=True)
if os.path.exists(os.path.join(out, "done")):
    sys.exit(0)

L = 20000
ref = []
while len(ref) < L:
    b = rng.choice("ACGT")
    if ref and ref[-1] == b:
        continue
    if len(ref) >= 3 and ref[-2] == b and ref[-3] == ref[-1]:
        continue
    ref.append(b)
tract = 5000
ref[tract - 1] = "T"
ref[tract:tract + 12] = list("CACACACACACA")
ref[tract + 12] = "G"
ref[tract + 13] = "T"
ref = "".join(ref)


def base_other(b):
    return {"A": "C", "C": "G", "G": "T", "T": "A"}[b]


# Events: (name, 0-based pos, ref bases, alt bases, fraction, group).
events = []
events.append(("str", tract - 1, ref[tract - 1:tract + 2], ref[tract - 1], 0.4, "str"))
for name, p in (("c1", 8000), ("c2", 8005), ("c3", 8011)):
    events.append((name, p, ref[p], base_other(ref[p]), 0.4, "cl"))
events.append(("fwd", 11000, ref[11000], base_other(ref[11000]), 0.4, "fwd"))
events.append(("both", 14000, ref[14000], base_other(ref[14000]), 0.3, "both"))
events.append(("triA", 2500, ref[2500], base_other(ref[2500]), 0.6, "triA"))
events.append(("triB", 2500, ref[2500], base_other(base_other(ref[2500])), 0.4, "triB"))
events.append(("ins", 17000, ref[17000], ref[17000] + "GT", 0.4, "ins"))
groups = {}
for e in events:
    groups.setdefault(e[5], []).append(e)


def haplotype(group):
    """Bases of the alternate haplotype of a group and the CIGAR builder."""
    evs = sorted(groups[group], key=lambda e: e[1])
    seq, ops, pos = [], [], 0  # ops: per haplotype base, its ref position or -1 (inserted); deletions marked
    dels = {}
    for _, p, r, a, _, _ in evs:
        while pos < p:
            seq.append(ref[pos]); ops.append(pos); pos += 1
        if len(r) == len(a):
            seq.append(a); ops.append(p); pos = p + 1
        elif len(r) > len(a):  # deletion after the anchor
            seq.append(a); ops.append(p)
            dels[p] = len(r) - len(a)
            pos = p + len(r)
        else:
            seq.append(a[0]); ops.append(p)
            for x in a[1:]:
                seq.append(x); ops.append(-1)
            pos = p + 1
    while pos < L:
        seq.append(ref[pos]); ops.append(pos); pos += 1
    return "".join(seq), ops, dels


haps = {g: haplotype(g) for g in groups}


def alignment(ops, dels, s, n):
    """Reference start and CIGAR of haplotype bases [s, s + n)."""
    cig = []
    def push(op, k):
        if cig and cig[-1][0] == op:
            cig[-1][1] += k
        else:
            cig.append([op, k])
    for i in range(s, s + n):
        if ops[i] < 0:
            push(1, 1)
        else:
            push(0, 1)
            if ops[i] in dels and i + 1 < s + n:
                push(2, dels[ops[i]])
    return cig


header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "p", "LN": L}]}
with open(os.path.join(out, "ref.fa"), "w") as f:
    f.write(">p\n")
    for i in range(0, L, 60):
        f.write(ref[i:i + 60] + "\n")
pysam.faidx(os.path.join(out, "ref.fa"))


def write(sample, depth, tumor):
    h = dict(header)
    h["RG"] = [{"ID": sample, "SM": sample}]
    path = os.path.join(out, sample.lower() + ".unsorted.bam")
    serial = 0
    with pysam.AlignmentFile(path, "wb", header=h) as bam:
        pairs = depth * L // 200
        for _ in range(pairs):
            start = rng.randrange(0, L - 400)
            # The haplotype of this fragment: a group it covers, chosen at the
            # group's fraction.
            seq, ops, dels, alt = ref, list(range(L)), {}, None
            if tumor:
                for g, evs in groups.items():
                    p = evs[0][1]
                    if start - 50 < p < start + 350 and rng.random() < evs[0][4]:
                        seq, ops, dels = haps[g]
                        alt = g
                        break
            # Fragment start on the haplotype: the base mapped to start.
            hs = next(i for i in range(max(0, start - 20), len(ops)) if ops[i] >= start)
            serial += 1
            name = "%s%d" % (sample[0], serial)
            reads = []
            for mate in (0, 1):
                s = hs if mate == 0 else hs + 200
                while ops[s] < 0:
                    s += 1
                bases = seq[s:s + 100]
                cig = alignment(ops, dels, s, 100)
                if cig[-1][0] == 1:  # end inside an insertion: make it soft-clipped
                    cig[-1][0] = 4
                reads.append((ops[s], bases, cig))
            # The left read is forward, its mate reverse; which is the first
            # of the pair is random.
            swap = rng.random() < 0.5
            for mate, (pos, bases, cig) in enumerate(reads):
                a = pysam.AlignedSegment()
                a.query_name = name
                rev = mate == 1
                # Forward-only alternates: a reverse read shows the reference.
                if alt in ("fwd", "triA") and rev:
                    p = groups[alt][0][1]
                    if pos <= p < pos + 100:
                        i = p - pos
                        bases = bases[:i] + ref[p] + bases[i + 1:]
                a.query_sequence = bases
                a.flag = 1 | 2 | (16 if rev else 32) | (64 if (mate == 0) != swap else 128)
                a.reference_id = 0
                a.reference_start = pos
                a.mapping_quality = 60
                a.cigartuples = [(op, k) for op, k in cig]
                other = reads[1 - mate][0]
                a.next_reference_id = 0
                a.next_reference_start = other
                tlen = (reads[1][0] + 100) - reads[0][0]
                a.template_length = tlen if mate == 0 else -tlen
                a.query_qualities = pysam.qualitystring_to_array("?" * len(bases))
                a.set_tag("RG", sample)
                bam.write(a)
    final = os.path.join(out, sample.lower() + ".bam")
    pysam.sort("-o", final, path)
    pysam.index(final)
    os.remove(path)


write("TUMOR", 80, True)
write("NORMAL", 40, False)
with open(os.path.join(out, "truth.tsv"), "w") as f:
    for name, p, r, a, frac, _ in events:
        f.write("%s\t%d\t%s\t%s\t%g\n" % (name, p + 1, r, a, frac))
open(os.path.join(out, "done"), "w").close()
