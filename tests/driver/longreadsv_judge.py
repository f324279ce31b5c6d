#!/usr/bin/env python3
"""Judges LongReadSV candidate files against the simulated truth.

  recall TRUTH_VCF CANDIDATES   -> "<found> <total> <found> <total>": true
      deletions and insertions (duplications counted as insertions) that
      have a passing candidate of the same kind within 500 bp and 70% size
      similarity, then the same without the duplications
  counts CANDIDATES MAX_SV_SIZE -> "Candidates %d, nPass %d (Bnd %d, Ins %d, Del %d)"
      counted from the file
  support TRUTH_VCF CANDIDATES BAM -> per true deletion and insertion found
      as in recall: its carrying reads (the read names h1_ / h2_ of the
      haplotypes its genotype names, whose records of mapping quality 20 or
      more span it with 200 bases on each side) and how many of them, and of
      each strand, the candidate's read table holds; then the summary line
      "support <events> <events with 90% or more> <events with both strands>
      <lowest share>"
"""
import subprocess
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


def read_names(line):
    """The read names of a candidate line's read table."""
    col = line.rstrip("\n").split("\t")[16]
    out = set()
    for e in col.split(";"):
        if e:
            out.add(e.split(",")[0].replace("%2C", ",").replace("%3B", ";").replace("%25", "%"))
    return out


def truth_events(truth):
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
        yield f, t, k, size, start, end


def match(byc, chrom, k, start, end, size):
    """The matching candidate's line (True without lines), or None."""
    for (p0, p1, n, extra) in byc.get((chrom, k), []):
        if abs(p0 - start) <= 500 and abs(p1 - end) <= 500 and min(n, size) >= 0.7 * max(n, size):
            return extra if extra is not None else True
    return None


def passing(cands, with_lines=False):
    byc = {}
    lines = open(cands).readlines() if with_lines else None
    for i, c in enumerate(candidates(cands)):
        if c["junction"] and c["filter"] == 0:
            k, n = kind(c, 20000)
            if k != "BND":
                byc.setdefault((c["c0"], k), []).append((c["p0"], c["p1"], n, lines[i] if with_lines else None))
    return byc


def ref_end(pos, cigar):
    n, e = 0, pos
    for ch in cigar:
        if ch.isdigit():
            n = n * 10 + int(ch)
        else:
            if ch in "MD=XN":
                e += n
            n = 0
    return e


def support(truth, cands, bam):
    byc = passing(cands, True)
    events = good = both = 0
    lowest = 1.0
    for f, t, k, size, start, end in truth_events(truth):
        if t == "DUP":
            continue
        line = match(byc, f[0], k, start, end, size)
        if line is None:
            continue
        gt = f[9].strip().split("|")
        haps = ["h%d_" % (i + 1) for i in range(2) if gt[i] == "1"]
        out = subprocess.run(["samtools", "view", "-q", "20", "-F", "0x704", bam,
                              "%s:%d-%d" % (f[0], max(1, start - 200), end + 200)],
                             capture_output=True, text=True, check=True).stdout
        span = {}
        for r in out.splitlines():
            c = r.split("\t")
            if not any(c[0].startswith(h) for h in haps):
                continue
            p = int(c[3]) - 1
            lo, hi, rev = span.get(c[0], (p, p, False))
            span[c[0]] = (min(lo, p), max(hi, ref_end(p, c[5])),
                          rev or (int(c[1]) & 0x900 == 0 and int(c[1]) & 0x10 != 0))
        carrying = {n: rev for n, (lo, hi, rev) in span.items() if lo <= start - 200 and hi >= end + 200}
        if not carrying:
            continue
        held = read_names(line)
        fw = sum(1 for n, rev in carrying.items() if n in held and not rev)
        rv = sum(1 for n, rev in carrying.items() if n in held and rev)
        share = (fw + rv) / len(carrying)
        events += 1
        good += share >= 0.9
        both += fw > 0 and rv > 0
        lowest = min(lowest, share)
        print("%s:%d %s %d carrying %d held %d forward %d reverse %d" % (f[0], start, t, size, len(carrying),
                                                                      fw + rv, fw, rv))
    print("support %d %d %d %.3f" % (events, good, both, lowest))


def recall(truth, cands):
    byc = passing(cands)
    found = total = plain = plain_found = 0
    missed = []
    for f, t, k, size, start, end in truth_events(truth):
        total += 1
        ok = match(byc, f[0], k, start, end, size) is not None
        found += ok
        if t != "DUP":
            plain += 1
            plain_found += ok
        if not ok:
            missed.append("%s:%d %s %d" % (f[0], start, t, size))
    print(found, total, plain_found, plain)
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
elif sys.argv[1] == "support":
    support(sys.argv[2], sys.argv[3], sys.argv[4])
elif sys.argv[1] == "counts":
    counts(sys.argv[2], int(sys.argv[3]))
