#!/usr/bin/env python3
"""Judges LongReadSV training tables and models with glibc's rand() and
Python's lightgbm.

  split ALL TRAIN VALID TEST
      recomputes the split of the rows of ALL: one rand() per row in order
      (a fresh process, unseeded, through ctypes); rows of contigs "20",
      "21", "22" go to TEST, the others to TRAIN when rand() % 100 < 81, else
      VALID. Prints "ok" or the first difference.
  bits ALL
      prints "Tot_range %d tot_nearby %d tot_match %d" from the flag bits.
  tables SEED PREFIX
      writes PREFIX_train.csv, PREFIX_valid.csv, PREFIX_test.csv of seeded
      rows with a learnable signal.
  model BODY PARAMS TRAIN VALID TEST
      BODY: the JSON body of our model file; PARAMS: the two parameter
      lines our trainer printed (training text, then dataset text).
      Prints "decisions a b c d" (flag 1 rejected, flag 1 accepted, flag 7
      rejected, flag 7 accepted on TEST by Python's prediction of our
      model text), "python_best N", "ours N" (tree counts) and
      "trees_equal 0|1" (ours against lightgbm.train with the same texts,
      labels and early stopping).
"""
import ctypes
import json
import sys

FEATURES = ["type", "len", "cnt", "dp", "var_pos0", "var_pos1", "var_svlen", "var_pos0_r", "var_pos1_r",
            "var_svlen_r"]


def rows(path):
    with open(path) as f:
        lines = f.read().split("\n")
    head = lines[0].split(",")
    out = []
    for line in lines[1:]:
        if line:
            out.append(dict(zip(head, line.split(","))))
    return out, lines


def split(all_path, train, valid, test):
    libc = ctypes.CDLL("libc.so.6")
    _, all_lines = rows(all_path)
    want = {"train": [], "valid": [], "test": []}
    for line in all_lines[1:]:
        if not line:
            continue
        r = libc.rand()
        contig = line.split(",")[1].rsplit(":", 1)[0]
        if contig in ("20", "21", "22"):
            want["test"].append(line)
        elif r % 100 < 81:
            want["train"].append(line)
        else:
            want["valid"].append(line)
    for k, p in (("train", train), ("valid", valid), ("test", test)):
        got = [l for l in open(p).read().split("\n")[1:] if l]
        if got != want[k]:
            print("mismatch", k, len(got), len(want[k]))
            return
    print("ok")


def bits(all_path):
    r, _ = rows(all_path)
    f = [int(x["flag"]) for x in r]
    print("Tot_range %d tot_nearby %d tot_match %d" % (sum(1 for v in f if v & 1), sum(1 for v in f if v & 2),
                                                        sum(1 for v in f if v & 4)))


def parse_params(text):
    d = {}
    for item in text.split():
        k, v = item.split("=", 1)
        d[k] = v
    return d


def matrix(path, features):
    r, _ = rows(path)
    use = [x for x in r if x["flag"] == "1"] + [x for x in r if x["flag"] == "7"]
    X = [[float(x[f]) for f in features] for x in use]
    y = [0.0 if x["flag"] == "1" else 1.0 for x in use]
    return X, y


def trees(text):
    a = text.index("Tree=0")
    b = text.index("end of trees")
    return text[a:b]


def model(body_path, params_path, train, valid, test):
    import lightgbm as lgb
    import numpy as np
    body = json.load(open(body_path))
    features = [f for f in body["features"].split(",") if f] or FEATURES
    features = [f for f in FEATURES if f in features]
    bst = lgb.Booster(model_str=body["LGBM"])
    X, y = matrix(test, features)
    p = bst.predict(np.array(X, dtype=np.float64)) if X else []
    c = [0, 0, 0, 0]
    for score, label in zip(p, y):
        c[(2 if label else 0) + (1 if score > 0.5 else 0)] += 1
    print("decisions %d %d %d %d" % tuple(c))
    lines = open(params_path).read().split("\n")
    tp, dp = parse_params(lines[0]), parse_params(lines[1])
    Xt, yt = matrix(train, features)
    Xv, yv = matrix(valid, features)
    dtrain = lgb.Dataset(np.array(Xt, dtype=np.float64), label=np.array(yt, dtype=np.float32), params=dp,
                         free_raw_data=False)
    dvalid = lgb.Dataset(np.array(Xv, dtype=np.float64), label=np.array(yv, dtype=np.float32), params=dp,
                         reference=dtrain, free_raw_data=False)
    rounds = int(tp.pop("num_trees"))
    stop = int(tp.pop("early_stopping_round"))
    py = lgb.train(tp, dtrain, num_boost_round=rounds, valid_sets=[dvalid],
                   callbacks=[lgb.early_stopping(stop, verbose=False)])
    ours = body["LGBM"]
    print("python_best %d" % py.best_iteration)
    print("ours %d" % bst.num_trees())
    print("trees_equal %d" % (trees(py.model_to_string(num_iteration=py.best_iteration)) == trees(ours)))


def tables(seed, prefix):
    """Seeded tables in the trainer's format: positives (flag 7) with more
    support, lower spreads and lengths above 300 more often than negatives
    (flag 1); a few rows flagged 0 and 3 that the trainer must ignore."""
    import random
    rng = random.Random(int(seed))
    head = "flag,label,type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r,predict"
    for part, n in (("train", 3000), ("valid", 800), ("test", 800)):
        with open("%s_%s.csv" % (prefix, part), "w") as f:
            f.write(head + "\n")
            for i in range(n):
                pos = rng.random() < 0.3
                flag = 7 if pos else 1
                if rng.random() < 0.03:
                    flag = rng.choice([0, 3])
                t = rng.randint(0, 1)
                ln = int(rng.expovariate(1 / (800.0 if pos else 200.0))) + 40
                cnt = max(1, int(rng.gauss(9 if pos else 4, 2.5)))
                dp = max(1, int(rng.gauss(25, 5)))
                v0 = abs(rng.gauss(5 if pos else 40, 15))
                v1 = abs(rng.gauss(5 if pos else 40, 15))
                vs = abs(rng.gauss(3 if pos else 20, 8))
                f.write("%d,c:%d-%d,%d,%d,%d,%d,%f,%f,%f,%f,%f,%f,0\n" % (
                    flag, i, i + ln, t, ln, cnt, dp, v0, v1, vs, v0 / ln, v1 / ln, vs / ln))


cmd = sys.argv[1]
if cmd == "tables":
    tables(sys.argv[2], sys.argv[3])
if cmd == "split":
    split(*sys.argv[2:6])
elif cmd == "bits":
    bits(sys.argv[2])
elif cmd == "model":
    model(*sys.argv[2:7])
