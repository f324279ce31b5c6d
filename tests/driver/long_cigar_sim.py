#!/usr/bin/env python3
"""Reads with more than 65,535 CIGAR operations among plain reads.

Writes into OUT (seeded by SEED): ref.fa (chr1 150 kb, chr2 50 kb) and
in.sam, unsorted, without MD or NM: read pairs and single reads of 100 bases
with substitutions and small indels, one unmapped pair, and the long reads
lc65535, lc65536, lc69999 and lc70001 (named by their operation counts),
whose CIGARs are runs of 1-3 matching bases each followed by a 1-base
deletion or insertion, some with soft clips; lc70001 is paired with a plain
mate and lc65536 lies on the reverse strand. On chr2, clip70k (5000M70000S)
and ins70k (50M70000I50M) carry runs of more than 65,536 bases.

usage: long_cigar_sim.py OUT [SEED]
"""
import os
import random
import sys

out = sys.argv[1]
rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7)
os.makedirs(out, exist_ok=True)
contigs = [("chr1", 150000), ("chr2", 50000)]
ref = {name: "".join(rng.choice("ACGT") for _ in range(n)) for name, n in contigs}
with open(os.path.join(out, "ref.fa"), "w") as f:
    for name, _ in contigs:
        f.write(">" + name + "\n")
        seq = ref[name]
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")


def other(b):
    return rng.choice([c for c in "ACGT" if c != b])


def quals(n):
    return "".join(chr(33 + rng.randint(2, 40)) for _ in range(n))


def build(contig, pos, ops, subst=0.01):
    """Bases of a read placed at 0-based pos with ops [(len, op)]."""
    r = ref[contig]
    seq = []
    at = pos
    for n, op in ops:
        if op == "M":
            for k in range(n):
                b = r[at + k]
                seq.append(other(b) if rng.random() < subst else b)
            at += n
        elif op in "IS":
            seq.extend(rng.choice("ACGT") for _ in range(n))
        elif op == "D":
            at += n
    return "".join(seq), at


def cigar_text(ops):
    return "".join("%d%s" % (n, op) for n, op in ops)


def long_ops(count, clip):
    """count operations: with clip a leading soft clip (and a trailing one
    for an odd count), between them units of M and a 1-base D or I, then a
    closing M."""
    ops = []
    if clip:
        ops.append((rng.randint(3, 40), "S"))
    body = count - len(ops) - 1 - (1 if clip and count % 2 else 0)
    assert body % 2 == 0
    for _ in range(body // 2):
        ops.append((rng.randint(1, 3), "M"))
        ops.append((1, "D" if rng.random() < 0.7 else "I"))
    ops.append((rng.randint(1, 3), "M"))
    if len(ops) < count:
        ops.append((rng.randint(3, 40), "S"))
    assert len(ops) == count, (len(ops), count)
    return ops


lines = []


def record(name, flag, contig, pos, mapq, ops, seq, mate="*", mpos=0, tlen=0, tags=()):
    q = quals(len(seq)) if seq != "*" else "*"
    fields = [name, str(flag), contig, str(pos + 1 if contig != "*" else 0), str(mapq),
              cigar_text(ops) if ops else "*", mate, str(mpos), str(tlen), seq, q]
    lines.append("\t".join(fields + list(tags)))


def span(ops):
    return sum(n for n, op in ops if op in "MDN=X")


def plain_ops():
    kind = rng.random()
    if kind < 0.7:
        return [(100, "M")]
    if kind < 0.8:
        a = rng.randint(10, 80)
        return [(a, "M"), (rng.randint(1, 5), "D"), (100 - a, "M")]
    if kind < 0.9:
        a = rng.randint(10, 80)
        d = rng.randint(1, 5)
        return [(a, "M"), (d, "I"), (100 - a - d, "M")]
    c = rng.randint(5, 20)
    return [(c, "S"), (100 - c, "M")]


# Plain read pairs and single reads.
for i in range(150):
    contig = rng.choice(["chr1", "chr1", "chr2"])
    n = ref[contig]
    if rng.random() < 0.6:
        p1 = rng.randint(0, len(n) - 700)
        p2 = p1 + rng.randint(50, 500)
        o1, o2 = plain_ops(), plain_ops()
        s1, e1 = build(contig, p1, o1)
        s2, e2 = build(contig, p2, o2)
        t = max(e1, e2) - p1
        record("p%d" % i, 99, contig, p1, 60, o1, s1, "=", p2 + 1, t, ["RG:Z:g1"])
        record("p%d" % i, 147, contig, p2, 60, o2, s2, "=", p1 + 1, -t, ["RG:Z:g1"])
    else:
        p = rng.randint(0, len(n) - 200)
        o = plain_ops()
        s, _ = build(contig, p, o)
        record("s%d" % i, rng.choice([0, 16]), contig, p, rng.randint(0, 60), o, s, tags=["RG:Z:g1"])

# The long reads.
for count, clip, flag in [(65535, False, 0), (65536, True, 16), (69999, False, 0), (70001, True, 99)]:
    ops = long_ops(count, clip)
    name = "lc%d" % count
    contig = "chr1"
    pos = rng.randint(1000, 150000 - span(ops) - 2000)
    seq, end = build(contig, pos, ops, 0.002)
    if flag & 1:
        mo = [(100, "M")]
        mp = end - 300
        ms, me = build(contig, mp, mo)
        t = max(end, me) - pos
        record(name, flag, contig, pos, 60, ops, seq, "=", mp + 1, t, ["RG:Z:g1", "XY:i:%d" % count])
        record(name, 147, contig, mp, 60, mo, ms, "=", pos + 1, -t, ["RG:Z:g1"])
    else:
        record(name, flag, contig, pos, 60, ops, seq, tags=["RG:Z:g1", "XY:i:%d" % count])

# Runs longer than 65,536 bases: a soft clip after 5,000 aligned bases and
# an insertion.
for name, ops in [("clip70k", [(5000, "M"), (70000, "S")]), ("ins70k", [(50, "M"), (70000, "I"), (50, "M")])]:
    pos = rng.randint(1000, 40000)
    seq, _ = build("chr2", pos, ops, 0.002)
    record(name, 0, "chr2", pos, 60, ops, seq, tags=["RG:Z:g1"])

# An unmapped pair.
u1 = "".join(rng.choice("ACGT") for _ in range(100))
u2 = "".join(rng.choice("ACGT") for _ in range(100))
record("u0", 77, "*", -1, 0, [], u1, "*", 0, 0, ["RG:Z:g1"])
record("u0", 141, "*", -1, 0, [], u2, "*", 0, 0, ["RG:Z:g1"])

rng.shuffle(lines)
with open(os.path.join(out, "in.sam"), "w") as f:
    f.write("@HD\tVN:1.6\tSO:unsorted\n")
    for name, n in contigs:
        f.write("@SQ\tSN:%s\tLN:%d\n" % (name, n))
    f.write("@RG\tID:g1\tSM:s1\n")
    for l in lines:
        f.write(l + "\n")
