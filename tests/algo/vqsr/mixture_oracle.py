#!/usr/bin/python3
"""Our fitted mixture against sklearn's BayesianGaussianMixture on the same
data (Dirichlet-distribution weights, full covariances, the same priors).

Input: a line "K D N", N data rows, then K lines "weight | mean".
Components are matched by mean (Hungarian assignment); weights must agree
within 0.02 and means within 0.05. Exits 1 with the differences otherwise.
"""
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment
from sklearn.mixture import BayesianGaussianMixture

lines = open(sys.argv[1]).read().split("\n")
k, d, n = map(int, lines[0].split())
x = np.array([list(map(float, l.split())) for l in lines[1:1 + n]])
ours_w, ours_m = [], []
for l in lines[1 + n:1 + n + k]:
    w, m = l.split("|")
    ours_w.append(float(w))
    ours_m.append(list(map(float, m.split())))
ours_w, ours_m = np.array(ours_w), np.array(ours_m)
bgm = BayesianGaussianMixture(n_components=k, covariance_type="full",
                              weight_concentration_prior_type="dirichlet_distribution",
                              weight_concentration_prior=0.001, mean_precision_prior=1.0, mean_prior=np.zeros(d),
                              degrees_of_freedom_prior=20.0, covariance_prior=np.eye(d) / 200, max_iter=500,
                              tol=1e-6, n_init=3, random_state=0).fit(x)
cost = ((ours_m[:, None, :] - bgm.means_[None, :, :]) ** 2).sum(axis=2)
rows, cols = linear_sum_assignment(cost)
bad = []
for i, j in zip(rows, cols):
    if abs(ours_w[i] - bgm.weights_[j]) > 0.02:
        bad.append("weight %d: ours %.4f sklearn %.4f" % (i, ours_w[i], bgm.weights_[j]))
    if np.max(np.abs(ours_m[i] - bgm.means_[j])) > 0.05:
        bad.append("mean %d: ours %s sklearn %s" % (i, ours_m[i], bgm.means_[j]))
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
