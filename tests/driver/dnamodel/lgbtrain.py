"""Trains the germline classes with the Python LightGBM package as the
trainer must, and compares the trainer's stored models with the result.

usage: lgbtrain.py PREFIX SNP_MODEL INDEL_MODEL SNP_CATS INDEL_CATS HYPER_JSON

PREFIX names the twelve data files (PREFIX.SNP.train ...). The dataset and
booster parameters, the early stopping on the validation set and the cut at
the smallest best iteration follow the trainer's rules, with one thread.
Writes the package's model texts to py.SNP.txt and py.INDEL.txt. Prints
"<class> same" when the stored model has the same number of
iterations and predicts the test rows within 1e-9, else what differs.
"""
import json
import sys
import warnings

import lightgbm as lgb
import numpy as np

# The package warns that "categorical_feature" in a Dataset's parameters is
# ignored, yet hands the parameter text to LGBM_DatasetCreateFromFile as it
# is, as the trainer does; the warning is noise here.
warnings.filterwarnings("ignore", message="categorical_feature keyword has been found")

SETTABLE = {"early_stopping_round", "num_trees", "learning_rate", "num_leaves", "feature_fraction",
            "bagging_freq", "bagging_fraction", "seed"}


def booster_params(kind, cats, hyper, threads=1):
    ds = {"header": "false", "label_column": "0", "verbosity": "-1", "two_round": "true",
          "subsample_for_bin": "300000", "categorical_feature": cats}
    b = {"objective": "multiclass", "num_class": "4", "boosting": "gbdt", "metric": "multi_logloss,multi_error",
         "num_trees": "10000", "early_stopping_round": "1000", "learning_rate": "0.05", "num_leaves": "21",
         "feature_fraction": "0.6", "bagging_freq": "5", "bagging_fraction": "0.8", "min_data_in_leaf": "20",
         "max_depth": "-1", "min_child_weight": "10", "min_split_gain": "0", "reg_alpha": "0.5",
         "reg_lambda": "0.07", "seed": "2019", "verbosity": "-1", "num_threads": str(threads)}
    b.update(ds)
    if kind == "INDEL":
        b.update({"max_depth": "7", "min_child_weight": "1", "reg_alpha": "1.3", "reg_lambda": "3"})
    shared = {k: v for k, v in hyper.items() if k not in ("SNP", "INDEL")}
    shared.update(hyper.get(kind, {}))
    for k, v in shared.items():
        if k in SETTABLE:
            b[k] = json.dumps(v)
    return ds, b


def weights(path):
    out = []
    for line in open(path):
        if line == "\n":
            break
        out.append(float(line))
    return np.array(out, dtype=np.float32)


def train(prefix, kind, cats, hyper, threads=1):
    ds, params = booster_params(kind, cats, hyper, threads)
    names = [f"{prefix}.{kind}.{s}" for s in ("train", "valid", "test")]
    w = [weights(n + ".weight") for n in names]
    if len(w[0]) == 0:
        return None, None
    # The trainer loads the files with the booster's thread count.
    ds = dict(ds, num_threads=str(threads))
    train_set = lgb.Dataset(names[0], params=dict(ds), weight=w[0], free_raw_data=False)
    sets = [None, None]
    for k in (1, 2):
        if len(w[k]):
            sets[k - 1] = lgb.Dataset(names[k], params=dict(ds), weight=w[k], reference=train_set,
                                      free_raw_data=False)
    booster = lgb.Booster(params=params, train_set=train_set)
    if sets[0] is not None:
        booster.add_valid(sets[0], "valid")
    if sets[1] is not None:
        booster.add_valid(sets[1], "test")
    trees, esr = int(params["num_trees"]), int(params["early_stopping_round"])
    best_score, best_iter = {}, {}
    i = 1
    while i <= trees:
        if booster.update():
            break
        stop = False
        if sets[0] is not None and esr > 0:
            for name, metric, value, _ in booster.eval_valid():
                if name != "valid" or stop:
                    continue
                score = -value
                if metric not in best_score or best_score[metric] < score:
                    best_score[metric] = score
                    best_iter[metric] = i
                elif i - best_iter[metric] >= esr:
                    stop = True
        if stop:
            break
        i += 1
    n = min(best_iter.values()) if best_iter else 0
    text = booster.model_to_string(num_iteration=n if n > 0 else -1)
    return text, names[2]


def main():
    prefix, snp_model, indel_model, snp_cats, indel_cats, hyper_path = sys.argv[1:7]
    hyper = json.load(open(hyper_path))
    for kind, ours, cats in (("SNP", snp_model, snp_cats), ("INDEL", indel_model, indel_cats)):
        text, test = train(prefix, kind, cats, hyper)
        if text is None:
            print(f"{kind} no rows")
            continue
        with open(f"py.{kind}.txt", "w") as out:
            out.write(text)
        theirs = lgb.Booster(model_str=text)
        mine = lgb.Booster(model_file=ours)
        rows = np.loadtxt(test, delimiter=",", ndmin=2)[:, 1:]
        a = mine.predict(rows, num_threads=1)
        b = theirs.predict(rows, num_threads=1)
        diff = float(np.max(np.abs(a - b))) if len(rows) else 0.0
        if mine.current_iteration() == theirs.current_iteration() and diff <= 1e-9 and len(rows):
            print(f"{kind} same ({mine.current_iteration()} iterations, {len(rows)} rows)")
        else:
            print(f"{kind} differs: iterations {mine.current_iteration()} vs {theirs.current_iteration()},"
                  f" rows {len(rows)}, largest difference {diff}")


if __name__ == "__main__":
    main()
