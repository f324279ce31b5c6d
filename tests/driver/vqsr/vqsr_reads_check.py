#!/usr/bin/python3
"""Judges a recalibrated reads-based call set against its simulated truth.

Only biallelic SNV calls count; a call is true when its position and ALT
match a truth record. The training half (train.vcf.gz) and the held-out half
(heldout.vcf.gz) are judged apart. Prints one line per figure.

usage:
  vqsr_reads_check.py recall APPLIED HELD_BOUND TRAIN_BOUND
      PASS recall of each half over its raw recall must reach its bound.
  vqsr_reads_check.py ranking APPLIED ANN[,ANN...] MARGIN
      the VQSLOD AUC on held-out sites (held-out truth against false calls)
      must reach that of scikit-learn's BayesianGaussianMixture (8
      components, fitted to the training sites' annotations normalised by
      their mean and standard deviation) minus MARGIN; PASS precision and
      F1 must exceed the raw ones.
"""
import gzip
import math
import sys

import numpy as np


def records(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def truth_set(path):
    return {(int(r[1]), r[4]) for r in records(path)}


def info_of(col):
    out = {}
    for item in col.split(";"):
        k, _, v = item.partition("=")
        out[k] = v
    return out


def snv_calls(path):
    calls = []
    for r in records(path):
        if len(r[3]) != 1 or len(r[4]) != 1:
            continue
        calls.append((int(r[1]), r[4], r[6] == "PASS", info_of(r[7])))
    return calls


def auc(pos, neg):
    """Mann-Whitney AUC, ties counted half."""
    scores = np.concatenate([pos, neg])
    order = np.argsort(scores, kind="mergesort")
    ranks = np.empty(len(scores))
    s = scores[order]
    i = 0
    while i < len(s):
        j = i
        while j + 1 < len(s) and s[j + 1] == s[i]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2.0 + 1
        i = j + 1
    rp = ranks[:len(pos)].sum()
    return (rp - len(pos) * (len(pos) + 1) / 2.0) / (len(pos) * len(neg))


def counts(calls, truth, train, held):
    n_pass = sum(1 for c in calls if c[2])
    tp_raw = sum(1 for c in calls if (c[0], c[1]) in truth)
    tp_pass = sum(1 for c in calls if c[2] and (c[0], c[1]) in truth)
    half = {}
    for name, part in (("train", train), ("held", held)):
        raw = sum(1 for c in calls if (c[0], c[1]) in part) / len(part)
        pas = sum(1 for c in calls if c[2] and (c[0], c[1]) in part) / len(part)
        half[name] = (raw, pas)
    return n_pass, tp_raw, tp_pass, half


def main():
    mode, applied = sys.argv[1], sys.argv[2]
    truth, train, held = truth_set("truth.vcf.gz"), truth_set("train.vcf.gz"), truth_set("heldout.vcf.gz")
    calls = snv_calls(applied)
    n_pass, tp_raw, tp_pass, half = counts(calls, truth, train, held)
    ok = True
    for name in ("train", "held"):
        raw, pas = half[name]
        print("%s truth: raw recall %.4f PASS recall %.4f ratio %.4f" % (name, raw, pas, pas / raw))
    prec_raw, prec_pass = tp_raw / len(calls), tp_pass / max(n_pass, 1)
    rec_raw, rec_pass = tp_raw / len(truth), tp_pass / len(truth)
    f1_raw = 2 * prec_raw * rec_raw / (prec_raw + rec_raw)
    f1_pass = 2 * prec_pass * rec_pass / (prec_pass + rec_pass) if tp_pass else 0.0
    print("calls %d (true %d), PASS %d (true %d)" % (len(calls), tp_raw, n_pass, tp_pass))
    print("precision raw %.4f PASS %.4f; F1 raw %.4f PASS %.4f" % (prec_raw, prec_pass, f1_raw, f1_pass))

    if mode == "recall":
        held_bound, train_bound = float(sys.argv[3]), float(sys.argv[4])
        if half["held"][1] < held_bound * half["held"][0]:
            print("FAIL: held-out PASS recall below %.3f of raw" % held_bound)
            ok = False
        if half["train"][1] < train_bound * half["train"][0]:
            print("FAIL: training PASS recall below %.3f of raw" % train_bound)
            ok = False
    elif mode == "ranking":
        from sklearn.mixture import BayesianGaussianMixture
        names, margin = sys.argv[3].split(","), float(sys.argv[4])

        def vec(info):
            return [float(info[n]) if info.get(n, "") not in ("", ".") else math.nan for n in names]

        x = np.array([vec(c[3]) for c in calls])
        is_train = np.array([(c[0], c[1]) in train for c in calls])
        is_held = np.array([(c[0], c[1]) in held for c in calls])
        is_false = np.array([(c[0], c[1]) not in truth for c in calls])
        mean = np.nanmean(x[is_train], axis=0)
        sd = np.nanstd(x[is_train], axis=0)
        z = np.nan_to_num((x - mean) / sd, nan=0.0)
        bgm = BayesianGaussianMixture(n_components=8, max_iter=1000, random_state=1).fit(z[is_train])
        plain = bgm.score_samples(z)
        lod = np.array([float(c[3]["VQSLOD"]) for c in calls])
        a_ours = auc(lod[is_held], lod[is_false])
        a_plain = auc(plain[is_held], plain[is_false])
        dp = names.index("DP") if "DP" in names else None
        print("training sites %d, held-out truth %d, false %d" % (is_train.sum(), is_held.sum(), is_false.sum()))
        print("held-out AUC: VQSLOD %.4f, plain mixture %.4f" % (a_ours, a_plain))
        if dp is not None:
            print("false mean DP %.1f, true mean DP %.1f, AUC of -DP %.4f" % (
                np.nanmean(x[is_false, dp]), np.nanmean(x[~is_false, dp]),
                auc(-x[is_held, dp], -x[is_false, dp])))
        if a_ours < a_plain - margin:
            print("FAIL: VQSLOD AUC below the plain mixture's minus %.3f" % margin)
            ok = False
        if not prec_pass > prec_raw:
            print("FAIL: PASS precision not above raw precision")
            ok = False
        if not f1_pass > f1_raw:
            print("FAIL: PASS F1 not above raw F1")
            ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
