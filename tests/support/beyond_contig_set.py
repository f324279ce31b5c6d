#!/usr/bin/env python3
"""A small seeded BAM with records placed at or past their contig's end.

Usage: beyond_contig_set.py DIR [SEED]

Writes DIR/ref.fa (+ .fai), DIR/in.bam (+ .bai), DIR/inside.bam (+ .bai: the
records that end within their contig) and DIR/past.txt (the others, one
"name<TAB>first|second|single" per line). Every molecule has a copy of lower
quality with the same RX tag, so that duplicate marking finds sets there.
Contig c1 (2000 bases) holds ordinary pairs, then:
  A    a pair placed wholly past the end, with its copy A_dup and a pair at
       the same places with its own UMI and middling quality (A2);
  B    a pair whose second read lies past the end, its mate far inside (B_dup);
  C    a pair straddling the end, its mates near (C_dup);
  S    a single read past the end (S_dup);
  X    a pair with one read past c1's end and its mate on c2 (X_dup);
  J    a single spliced read past the end (no copy);
  K    a single spliced read without bases (SEQ "*") inside the contig;
  in1_00_dup  a copy of an ordinary pair.
Contig c2 (1500 bases) holds ordinary pairs.
"""
import os
import random
import re
import subprocess
import sys

L1, L2, RL = 2000, 1500, 50


def main():
    d = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7)
    os.makedirs(d, exist_ok=True)
    ref = {"c1": "".join(rng.choice("ACGT") for _ in range(L1)),
           "c2": "".join(rng.choice("ACGT") for _ in range(L2))}
    with open(os.path.join(d, "ref.fa"), "w") as f:
        for name, s in ref.items():
            f.write(">%s\n" % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    umis = set()

    def umi():
        while True:
            u = "".join(rng.choice("ACGT") for _ in range(8))
            if u not in umis:
                umis.add(u)
                return u

    def seq(contig, pos, n=RL):
        s = ref[contig][pos:pos + n] if pos < len(ref[contig]) else ""
        return s + "".join(rng.choice("ACGT") for _ in range(n - len(s)))

    recs = []  # (contig, pos0, line fields)

    def pair(name, c1, p1, c2, p2, q, u):
        same = c1 == c2
        tlen = (p2 + RL - p1) if same else 0
        s1, s2 = seq(c1, p1), seq(c2, p2)
        base = 0x1 | (0x2 if same else 0)
        f1 = base | 0x40 | 0x20
        f2 = base | 0x80 | 0x10
        recs.append((c1, p1, [name, f1, c1, p1 + 1, 60, "%dM" % RL, "=" if same else c2, p2 + 1, tlen, s1, q * RL,
                              "RX:Z:" + u, "RG:Z:rg1"]))
        recs.append((c2, p2, [name, f2, c2, p2 + 1, 60, "%dM" % RL, "=" if same else c1, p1 + 1, -tlen, s2, q * RL,
                              "RX:Z:" + u, "RG:Z:rg1"]))

    def single(name, c, p, q, u, cigar="%dM" % RL, bases=True):
        recs.append((c, p, [name, 0, c, p + 1, 60, cigar, "*", 0, 0, seq(c, p) if bases else "*",
                            q * RL if bases else "*", "RX:Z:" + u, "RG:Z:rg1"]))

    for k in range(12):
        p = rng.randrange(0, 1700)
        pair("in1_%02d" % k, "c1", p, "c1", p + rng.randrange(100, 200), "I", umi())
    p0 = [r for r in recs if r[2][0] == "in1_00"]
    u0 = p0[0][2][11][5:]
    pair("in1_00_dup", "c1", p0[0][1], "c1", p0[1][1], "5", u0)
    ua = umi()
    pair("A", "c1", L1 + 20, "c1", L1 + 140, "I", ua)
    pair("A_dup", "c1", L1 + 20, "c1", L1 + 140, "5", ua)
    pair("A2", "c1", L1 + 20, "c1", L1 + 140, "?", umi())
    for name, a, b in (("B", 1000, L1 + 30), ("C", L1 - 60, L1 + 10)):
        u = umi()
        pair(name, "c1", a, "c1", b, "I", u)
        pair(name + "_dup", "c1", a, "c1", b, "5", u)
    u = umi()
    single("S", "c1", L1 + 50, "I", u)
    single("S_dup", "c1", L1 + 50, "5", u)
    u = umi()
    pair("X", "c2", 300, "c1", L1 + 200, "I", u)
    pair("X_dup", "c2", 300, "c1", L1 + 200, "5", u)
    single("J", "c1", L1 + 300, "I", umi(), "20M100N30M")
    single("K", "c1", 500, "I", umi(), "30M200N20M", bases=False)
    for k in range(8):
        p = rng.randrange(0, 1200)
        pair("in2_%02d" % k, "c2", p, "c2", p + rng.randrange(100, 200), "I", umi())

    sam = os.path.join(d, "in.sam")
    inside = os.path.join(d, "inside.sam")
    length = {"c1": L1, "c2": L2}
    past = []
    with open(sam, "w") as f, open(inside, "w") as g:
        head = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:%d\n@SQ\tSN:c2\tLN:%d\n" % (L1, L2)
        head += "@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n"
        f.write(head)
        g.write(head)
        order = {"c1": 0, "c2": 1}
        for c, p, r in sorted(recs, key=lambda r: (order[r[0]], r[1], r[2][0], r[2][1])):
            line = "\t".join(str(x) for x in r) + "\n"
            f.write(line)
            span = sum(int(n) for n, op in re.findall(r"(\d+)([MDN=X])", r[5]))
            if p + span > length[c]:
                past.append((r[0], "first" if r[1] & 0x40 else "second" if r[1] & 0x80 else "single"))
            else:
                g.write(line)
    run = lambda *a: subprocess.run(a, check=True)
    run("samtools", "faidx", os.path.join(d, "ref.fa"))
    for name in ("in", "inside"):
        run("samtools", "view", "--no-PG", "-b", "-o", os.path.join(d, name + ".bam"), os.path.join(d, name + ".sam"))
        run("samtools", "index", os.path.join(d, name + ".bam"))
        os.remove(os.path.join(d, name + ".sam"))
    with open(os.path.join(d, "past.txt"), "w") as f:
        for n, which in past:
            f.write("%s\t%s\n" % (n, which))
    return 0


if __name__ == "__main__":
    sys.exit(main())
