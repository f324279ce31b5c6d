#!/usr/bin/env python3
"""Site statuses of an eval and a comp VCF, paired independently of the
program: prints "TP FP FN" for one comp track and one eval track.

Records pair at one position (CHROM, POS) when their variant types agree
(or one has no alternate); an eval record takes the comp record of equal
REF and ALT, else the first that pairs; comp records that no eval record
pairs with count alone. Statuses: no record or no alternate -> NoCall,
failing FILTER -> Filtered, a het or hom-var genotype -> Poly, else Mono.
"""
import gzip
import sys
from collections import defaultdict


def read(path):
    out = defaultdict(list)
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            out[(c[0], int(c[1]))].append(c)
    return out


def vtype(c):
    ref, t = c[3], 0
    for a in c[4].split(","):
        if a == "." or a == ref:
            continue
        if len(a) == len(ref):
            t |= 1 if len(a) == 1 else 4
        else:
            t |= 2
    return t


def status(c):
    if c is None or vtype(c) == 0:
        return "NoCall"
    if c[6] not in ("", ".", "PASS"):
        return "Filtered"
    if len(c) < 10:
        return "Poly"
    gt = c[9].split(":")[0].replace("|", "/").split("/")
    if len(gt) == 2 and "." not in gt and gt[0] != gt[1]:
        return "Poly"
    if len(gt) == 2 and "." not in gt and gt[0] == gt[1] and gt[0] != "0":
        return "Poly"
    return "Mono"


ev, comp = read(sys.argv[1]), read(sys.argv[2])
tp = fp = fn = 0


def count(c, e):
    global tp, fp, fn
    cs, es = status(c), status(e)
    if cs == "Poly" and es == "Poly":
        tp += 1
    elif cs == "Mono" and es == "Poly":
        fp += 1
    elif cs == "Poly":
        fn += 1


for key in set(ev) | set(comp):
    claimed = set()
    for e in ev.get(key, []):
        chosen = None
        for i, c in enumerate(comp.get(key, [])):
            te, tc = vtype(e), vtype(c)
            if te and tc and te != tc:
                continue
            claimed.add(i)
            exact = te and tc and c[3] == e[3] and c[4].split(",")[0] == e[4].split(",")[0]
            if chosen is None or (exact and not chosen[1]):
                chosen = (c, bool(exact))
        if chosen is not None:
            count(chosen[0], e)
    for i, c in enumerate(comp.get(key, [])):
        if i not in claimed:
            count(c, None)
print(tp, fp, fn)
