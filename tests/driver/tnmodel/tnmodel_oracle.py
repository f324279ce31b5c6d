"""The somatic model trained by the Python lightgbm package, as the judge.

Usage: tnmodel_oracle.py HP_JSON OURS_SNP OURS_INDEL APPLIED_VCF [VCF TRUTH WEIGHT]...

Builds the training rows from the call and truth sets on its own (INFO
features, key start * 256 + label, weights negated on the hold-out contig
chr2), splits them by the key mod 1001 rule, trains one booster per class
with the same parameters and the same loop (update, validation metrics,
early stopping with roll-back), and prints one JSON object: per class the
set sizes, its iteration count and ours, and the largest difference of the
two models' predictions on the hold-out rows; for the applied VCF the
largest difference of ML_PROB from 1 - our prediction at two decimals, the
records whose filter disagrees with p <= 0.5, and the AUCs of ML_PROB and
of the Bayes score against the simulated truth.
"""
import gzip
import json
import math
import os
import sys

os.environ["OMP_NUM_THREADS"] = "1"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

import lightgbm as lgb  # noqa: E402
import numpy as np  # noqa: E402
from lgb_loop import train_loop  # noqa: E402
from sklearn.metrics import roc_auc_score  # noqa: E402

FEATURES = ["TLOD", "AFDIFF", "NBQ"]
HOLDOUT = "chr2"
TN_DEFAULTS = {
    "objective": "binary", "boosting": "gbdt", "metric": "binary_logloss,binary_error", "num_trees": "10000",
    "early_stopping_round": "1000", "learning_rate": "0.05", "num_leaves": "21", "feature_fraction": "0.9",
    "bagging_freq": "5", "bagging_fraction": "0.8", "min_data_in_leaf": "20", "max_depth": "-1",
    "min_child_weight": "10", "min_split_gain": "0", "reg_alpha": "0.5", "reg_lambda": "0.07", "seed": "2019",
    "verbosity": "-1", "num_threads": "-1"}
INDEL_OVERRIDES = {"max_depth": "7", "min_child_weight": "1", "reg_alpha": "1.3", "reg_lambda": "3"}
DATASET = {"header": "false", "label_column": "0", "verbosity": "-1", "two_round": "true",
           "subsample_for_bin": "300000"}


def records(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = {}
            for item in c[7].split(";"):
                k, _, v = item.partition("=")
                info[k] = v
            yield c[0], int(c[1]) - 1, c[3], c[4], c[6], info


def cls(ref, alt):
    return 0 if len(ref) == 1 and len(alt) == 1 else 1


def rows_of(vcf, truth, weight):
    truth_keys = {(c, p, r, a) for c, p, r, a, _, _ in records(truth)}
    out = ([], [])
    for c, p, r, a, _, info in records(vcf):
        label = 1 if (c, p, r, a) in truth_keys else 0
        w = -weight if c == HOLDOUT else weight
        out[cls(r, a)].append([float(info[f]) for f in FEATURES] + [p * 256 + label, w])
    return out


def split(rows, percent):
    bound = int(math.floor(np.float32(percent) * np.float32(1001) + np.float32(0.5)))
    sets = ([], [], [])
    for row in rows:
        w = row[-1]
        if w == 0:
            continue
        if w < 0:
            sets[2].append(row)
        elif (int(row[-2]) >> 8) % 1001 < bound:
            sets[0].append(row)
        else:
            sets[1].append(row)
    return sets


def arrays(rows):
    a = np.array(rows, dtype=np.float64)
    return (np.ascontiguousarray(a[:, :-2]), (a[:, -2].astype(np.int64) & 255).astype(np.float32),
            a[:, -1].astype(np.float32))


def train(rows, params):
    sets = split(rows, float(params.pop("train_percent", 0.8)))
    e = int(params["early_stopping_round"])
    n = int(params["num_trees"])
    X, y, w = arrays(sets[0])
    ds = lgb.Dataset(X, label=y, weight=w, params=dict(DATASET), free_raw_data=False)
    booster = lgb.Booster(params=params, train_set=ds)
    Xv, yv, wv = arrays(sets[1])
    booster.add_valid(lgb.Dataset(Xv, label=yv, weight=wv, reference=ds, params=dict(DATASET)), "valid")
    if sets[2]:
        Xt, yt, wt = arrays(sets[2])
        booster.add_valid(lgb.Dataset(Xt, label=yt, weight=wt, reference=ds, params=dict(DATASET)), "test")
    # Only the first validation set (the second is the test set) decides.
    train_loop(booster, n, e, metrics=len(params["metric"].split(",")))
    return booster, sets


def main():
    hp = json.load(open(sys.argv[1]))
    ours = [lgb.Booster(model_file=sys.argv[2]), lgb.Booster(model_file=sys.argv[3])]
    applied = sys.argv[4]
    rest = sys.argv[5:]
    rows = ([], [])
    for k in range(0, len(rest), 3):
        got = rows_of(rest[k], rest[k + 1], float(rest[k + 2]))
        rows[0].extend(got[0])
        rows[1].extend(got[1])
    result = {}
    boosters = []
    for c, name in enumerate(("SNP", "INDEL")):
        params = dict(TN_DEFAULTS)
        if name in hp:
            if name == "INDEL":
                params.update(INDEL_OVERRIDES)
            params.update(hp[name])
        booster, sets = train(rows[c], params)
        boosters.append(booster)
        Xt = arrays(sets[2])[0]
        diff = float(np.max(np.abs(booster.predict(Xt, num_threads=1) - ours[c].predict(Xt, num_threads=1))))
        result[name] = {"train": len(sets[0]), "valid": len(sets[1]), "test": len(sets[2]),
                        "iterations": booster.current_iteration(), "ours": ours[c].current_iteration(),
                        "max_diff": diff}
    worst, wrong, probs, bayes, truth = 0.0, 0, [], [], []
    recs = list(records(applied))
    q_of = [None] * len(recs)
    for k in (0, 1):
        idx = [i for i, rec in enumerate(recs) if cls(rec[2], rec[3]) == k]
        x = np.array([[float(recs[i][5][f]) for f in FEATURES] for i in idx], dtype=np.float64)
        for i, q in zip(idx, boosters[k].predict(x, num_threads=1)):
            q_of[i] = float(q)
    for (c, p, r, a, filt, info), q in zip(recs, q_of):
        ml = float(info["ML_PROB"])
        worst = max(worst, abs(ml - float("%.2f" % (1 - q))))
        if ("MLrejected" in filt.split(";")) != (q <= 0.5):
            wrong += 1
        probs.append(-ml)
        bayes.append(float(info["BAYES"]))
        truth.append(int(info["SIMTRUE"]))
    result["apply"] = {"records": len(probs), "ml_prob_diff": worst, "filter_mismatch": wrong,
                       "auc": float(roc_auc_score(truth, probs)), "bayes_auc": float(roc_auc_score(truth, bayes))}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
