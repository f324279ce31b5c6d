"""Checks a scored VCF against LightGBM's own predictions of the same rows.

usage: check.py ROWS SNP_MODEL INDEL_MODEL SCORED_VCF MODE [NATIVE]

MODE "vcf": every scored record has ML_PROB equal to the folded 0/0
probability at two decimals, FILTER MLrejected exactly where the folded best
is 0 and GT rewritten from the folded best. MODE "gvcf": FORMAT ML holds the
folded probabilities (three decimals, "%.3g") at their genotype positions and
GT is 0/0 where the best is 0. NATIVE (a number) replaces the model values by
the constant classes that the test's native library writes.
Prints "checked N" for N records compared.
"""
import math
import sys

import lightgbm as lgb
import numpy as np

PAIRS = [(0, 0), (0, 1), (1, 1), (0, 2), (1, 2), (2, 2)]


def argmax(p):
    b = 0
    for i in range(1, len(p)):
        if p[i] > p[b]:
            b = i
    return b


def fold(preds):
    # preds: the model values of the record, then of its mirrored copy.
    count, best, p = 0, 0, [0.0] * 6
    for m in preds:
        if count == 0:
            p = [m[0], m[1], m[2], 0.0, m[3], 0.0]
            best = argmax(p)
        else:
            L = [m[0], 0.0, 0.0, m[1], m[3], m[2]]
            b = argmax(L)
            if best == 0 and b == 0:
                p = [1.0, 0, 0, 0, 0, 0]
            elif best == 0:
                p, best = L, b
            elif b != 0 and p[0] > m[0]:
                p, best = L, b
        count += 1
    return best, p


def main():
    rows_path, snp_model, indel_model, vcf_path, mode = sys.argv[1:6]
    native = sys.argv[6] if len(sys.argv) > 6 else None
    boosters = {0: lgb.Booster(model_file=snp_model), 1: lgb.Booster(model_file=indel_model)}
    records = {}
    rows = {0: [], 1: []}
    order = []
    for line in open(rows_path):
        kind, key, copy, a1, a2, values = line.rstrip("\n").split("\t")
        kind = int(kind)
        order.append((kind, len(rows[kind]), key, int(a1), int(a2)))
        rows[kind].append([float(v) for v in values.split(",")])
    out = {}
    for kind in (0, 1):
        if native is not None:
            m = [0.1, 0.2, 0.3, 0.4] if kind == 0 else [0.4, 0.3, 0.2, 0.1]
            out[kind] = [m] * len(rows[kind])
        elif rows[kind]:
            out[kind] = boosters[kind].predict(np.array(rows[kind], dtype=np.float64), num_threads=1).tolist()
    for kind, i, key, a1, a2 in order:
        rec = records.setdefault(key, {"a": (0, a1, a2), "m": []})
        rec["m"].append(out[kind][i])
    checked, bad = 0, 0
    for line in open(vcf_path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        key = "%s:%s:%s" % (f[0], f[1], f[4])
        if key not in records:
            continue
        rec = records.pop(key)
        best, p = fold(rec["m"])
        a = rec["a"]
        keys = f[8].split(":")
        vals = dict(zip(keys, f[9].split(":")))
        info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in f[7].split(";"))
        n = 1 + len(f[4].split(","))
        if mode == "vcf":
            want_prob = "%.2f" % p[0]
            filt = "MLrejected" in f[6].split(";")
            if info.get("ML_PROB") != want_prob or filt != (best == 0):
                bad += 1
                print("mismatch %s: ML_PROB %s want %s, filter %s best %d" % (key, info.get("ML_PROB"), want_prob, f[6], best))
            if best > 0:
                j, k = a[PAIRS[best][0]], a[PAIRS[best][1]]
                if j < n and k < n and vals.get("GT") != "%d/%d" % (j, k):
                    bad += 1
                    print("mismatch %s: GT %s want %d/%d" % (key, vals.get("GT"), j, k))
        else:
            g = n * (n + 1) // 2
            ml = [0.0] * g
            a1, a2 = a[1], a[2]
            gi = lambda j, k: k * (k + 1) // 2 + j
            for pos, v in ((0, p[0]), (gi(0, a1), p[1]), (gi(a1, a1), p[2]), (gi(0, a2), p[3]),
                           (gi(a1, a2), p[4]), (gi(a2, a2), p[5])):
                if pos < g:
                    ml[pos] = v
            want = ",".join("%.3g" % (math.floor(abs(v) * 1000 + 0.5) * 0.001 * (1 if v >= 0 else -1)) for v in ml)
            if vals.get("ML") != want:
                bad += 1
                print("mismatch %s: ML %s want %s" % (key, vals.get("ML"), want))
            if best == 0 and vals.get("GT") != "0/0":
                bad += 1
                print("mismatch %s: GT %s want 0/0" % (key, vals.get("GT")))
        checked += 1
    if records:
        bad += 1
        print("records not in the output: %d" % len(records))
    print("checked %d" % checked)
    sys.exit(1 if bad else 0)


main()
