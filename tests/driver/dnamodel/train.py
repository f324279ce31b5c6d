"""Trains the two small 4-class models of the germline scoring tests.

usage: train.py ROWS SNP_CATS INDEL_CATS SNP_OUT INDEL_OUT

ROWS holds one model row per line: kind, record key, copy flag, allele1,
allele2 and the comma-separated row values (tab-separated). The labels are
a deterministic function of the row, so the models learn something.
"""
import sys

import lightgbm as lgb
import numpy as np


def load(path):
    rows = {0: [], 1: []}
    for line in open(path):
        kind, _key, _copy, _a1, _a2, values = line.rstrip("\n").split("\t")
        rows[int(kind)].append([float(v) for v in values.split(",")])
    return {k: np.array(v, dtype=np.float64) for k, v in rows.items()}


def main():
    rows_path, snp_cats, indel_cats, snp_out, indel_out = sys.argv[1:6]
    rows = load(rows_path)
    for kind, cats, out in ((0, snp_cats, snp_out), (1, indel_cats, indel_out)):
        x = rows[kind]
        label = (np.floor(x[:, 0] / 10.0).astype(int) + (x[:, 6] > 30).astype(int)) % 4
        params = {
            "objective": "multiclass",
            "num_class": 4,
            "num_leaves": 7,
            "min_data_in_leaf": 5,
            "learning_rate": 0.3,
            "verbose": -1,
            "seed": 1,
            "deterministic": True,
            "num_threads": 1,
            "min_data_per_group": 5,
            "cat_smooth": 1,
        }
        columns = [int(c) for c in cats.split(",") if c]
        data = lgb.Dataset(x, label=label, categorical_feature=columns, free_raw_data=False)
        booster = lgb.train(params, data, num_boost_round=8)
        with open(out, "w") as f:
            f.write(booster.model_to_string())


main()
