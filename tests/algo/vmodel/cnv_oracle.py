"""The copy-number model trained by the Python lightgbm package on our rows.

Usage: cnv_oracle.py ROWS_TSV HP_JSON OURS_MODEL

ROWS_TSV holds our prototype's rows (features, key, weight). The judge
splits them by the key mod 1001 rule, trains a five-class booster with the
copy-number defaults, the hyper-parameters and the same loop (update,
validation metrics, early stopping with roll-back), and prints its
iteration count, ours and the largest difference of the two models'
class probabilities over every row.
"""
import json
import os
import sys

os.environ["OMP_NUM_THREADS"] = "1"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import lightgbm as lgb  # noqa: E402
import numpy as np  # noqa: E402
from lgb_loop import train_loop  # noqa: E402

DEFAULTS = {
    "objective": "multiclass", "num_class": "5", "boosting": "gbdt", "metric": "multi_logloss,multi_error",
    "num_trees": "10000", "early_stopping_round": "1000", "learning_rate": "0.01", "num_leaves": "21",
    "feature_fraction": "0.9", "bagging_freq": "5", "bagging_fraction": "0.8", "min_data_in_leaf": "20",
    "max_depth": "-1", "min_child_weight": "10", "min_split_gain": "0", "reg_alpha": "0.5", "reg_lambda": "0.07",
    "max_bin": "256", "seed": "2019", "verbosity": "-1", "num_threads": "-1"}
DATASET = {"header": "false", "label_column": "0", "verbosity": "-1", "two_round": "true",
           "subsample_for_bin": "300000"}


def main():
    rows = np.loadtxt(sys.argv[1], dtype=np.float64, ndmin=2)
    hp = json.load(open(sys.argv[2]))["diploid"]
    params = dict(DEFAULTS)
    params.update(hp)
    keys = rows[:, -2].astype(np.int64)
    w = rows[:, -1]
    bound = int(np.floor(np.float32(0.8) * np.float32(1001) + np.float32(0.5)))
    train = (w > 0) & (((keys >> 8) % 1001) < bound)
    valid = (w > 0) & ~train

    def ds(mask, ref=None):
        return lgb.Dataset(np.ascontiguousarray(rows[mask, :-2]), label=(keys[mask] & 255).astype(np.float32),
                           weight=w[mask].astype(np.float32), params=dict(DATASET), reference=ref)

    t = ds(train)
    booster = lgb.Booster(params=params, train_set=t)
    booster.add_valid(ds(valid, t), "valid")
    train_loop(booster, int(params["num_trees"]), int(params["early_stopping_round"]))
    ours = lgb.Booster(model_file=sys.argv[3])
    X = np.ascontiguousarray(rows[:, :-2])
    diff = float(np.max(np.abs(booster.predict(X, num_threads=1) - ours.predict(X, num_threads=1))))
    print(json.dumps({"iterations": booster.current_iteration(), "ours": ours.current_iteration(), "max_diff": diff,
                      "stopped": booster.current_iteration() < int(params["num_trees"])}))


if __name__ == "__main__":
    main()
