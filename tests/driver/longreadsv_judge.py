#!/usr/bin/env python3
"""Judges LongReadSV candidate files against the simulated truth.

  recall TRUTH_VCF CANDIDATES   -> "<found> <total>": true deletions and
      insertions (duplications counted as insertions) that have a passing
      candidate of the same kind within 500 bp and 70% size similarity
  counts CANDIDATES MAX_SV_SIZE -> "Candidates %d, nPass %d (Bnd %d, Ins %d, Del %d)"
      counted from the file
"""
import sys


def candidates(path):
    out = []
    with open(path) as f:
        for line in f:
            c = line.rstrip("\n").split("\t")
            out.append(dict(c0=c[0], p0=int(c[1]), s0=c[2] == "+", c1=c[3], p1=int(c[4]), s1=c[5] == "+",
                            svlen=int(c[6]), junction=c[7] == "S", filter=int(c[15])))
    return out


def kind(c, max_sv):
    """("INS" | "DEL" | "BND", length) as the candidate counts them."""
    if c["c0"] == c["c1"] and c["s0"] != c["s1"]:
        d = c["p1"] - c["p0"]
        if d < c["svlen"]:
            return "INS", c["svlen"] - d
        if d < max_sv:
            return "DEL", d - c["svlen"]
    return "BND", 0


def recall(truth, cands):
    byc = {}
    for c in candidates(cands):
        if c["junction"] and c["filter"] == 0:
            k, n = kind(c, 20000)
            if k != "BND":
                byc.setdefault((c["c0"], k), []).append((c["p0"], c["p1"], n))
    found = total = 0
    missed = []
    for line in open(truth):
        if line.startswith("#"):
            continue
        f = line.split("\t")
        info = dict(x.split("=", 1) for x in f[7].split(";") if "=" in x)
        t = info.get("SVTYPE")
        if t not in ("DEL", "INS", "DUP"):
            continue
        k = "DEL" if t == "DEL" else "INS"
        size = abs(int(info["SVLEN"]))
        start = int(f[1])
        end = start + size if k == "DEL" else start
        total += 1
        ok = False
        for (p0, p1, n) in byc.get((f[0], k), []):
            if abs(p0 - start) <= 500 and abs(p1 - end) <= 500 and min(n, size) >= 0.7 * max(n, size):
                ok = True
                break
        found += ok
        if not ok:
            missed.append("%s:%d %s %d" % (f[0], start, t, size))
    print(found, total)
    for m in missed:
        print("missed", m)


def counts(cands, max_sv):
    tot = npass = b = i = d = 0
    for c in candidates(cands):
        if not c["junction"]:
            continue
        tot += 1
        if c["filter"] != 0:
            continue
        npass += 1
        k, _ = kind(c, max_sv)
        b += k == "BND"
        i += k == "INS"
        d += k == "DEL"
    print("Candidates %d, nPass %d (Bnd %d, Ins %d, Del %d)" % (tot, npass, b, i, d))


if sys.argv[1] == "recall":
    recall(sys.argv[2], sys.argv[3])
elif sys.argv[1] == "counts":
    counts(sys.argv[2], int(sys.argv[3]))
