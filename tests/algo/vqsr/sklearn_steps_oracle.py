#!/usr/bin/python3
"""Our mixture's steps against scikit-learn's BayesianGaussianMixture,
step by step on the same points: the variational E-step and M-step (the
estimator's own _estimate_log_prob_resp and _m_step, given our parameters
before the step and our responsibilities), and the final point estimates
(sklearn's responsibility-weighted Gaussian parameters with no covariance
regularisation, then the diagonal loading of 1e-4 that a factorisation
failure calls for).

Input file sections, one value list per line:
  prior: beta0 nu0 alpha0 s0 (prior inverse scale s0 x I, prior mean 0)
  data: N D, then N rows
  before: K, then per component: hp_a hp_b hp_lambda | mu | sigma (W^-1)
  after: K rows of responsibilities, then per component
         probSum hp_a hp_b hp_lambda | mu | sigma
  final: K rows of the last E-step's responsibilities, then per component
         weight (log10) | mu | sigma (point estimates)
Exits 1 and prints the differences above 1e-8 (relative to the magnitude of
the value, at least 1).
"""
import sys

import numpy as np
from sklearn.mixture import BayesianGaussianMixture
from sklearn.mixture._gaussian_mixture import _compute_precision_cholesky, _estimate_gaussian_parameters

rows = iter([list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()])
beta0, nu0, alpha0, s0 = next(rows)
n, d = map(int, next(rows))
x = np.array([next(rows) for _ in range(n)])


def components(k, head):
    out = []
    for _ in range(k):
        h = next(rows)[:head]
        mu = np.array(next(rows))
        sig = np.array(next(rows)).reshape(d, d)
        out.append((h, mu, sig))
    return out


k = int(next(rows)[0])
before = components(k, 3)
resp = np.array([next(rows) for _ in range(k)])
after = components(k, 4)
final_resp = np.array([next(rows) for _ in range(k)])
final = components(k, 1)

bgm = BayesianGaussianMixture(n_components=k, covariance_type="full", reg_covar=0.0,
                              weight_concentration_prior_type="dirichlet_distribution")
bgm.weight_concentration_prior_ = alpha0
bgm.mean_precision_prior_ = beta0
bgm.mean_prior_ = np.zeros(d)
bgm.degrees_of_freedom_prior_ = nu0
bgm.covariance_prior_ = s0 * np.eye(d)
# Our component k before the step: hp_a = nu, hp_b = beta, hp_lambda = the
# Dirichlet count, sigma = W^-1; sklearn keeps W^-1 / nu as covariances_.
bgm.weight_concentration_ = np.array([c[0][2] for c in before])
bgm.mean_precision_ = np.array([c[0][1] for c in before])
bgm.degrees_of_freedom_ = np.array([c[0][0] for c in before])
bgm.means_ = np.array([c[1] for c in before])
bgm.covariances_ = np.array([c[2] / c[0][0] for c in before])
bgm.precisions_cholesky_ = _compute_precision_cholesky(bgm.covariances_, "full")

worst = []


def close(what, got, want):
    err = np.max(np.abs(np.asarray(got) - np.asarray(want)) / np.maximum(1.0, np.abs(want)))
    if not err <= 1e-8:
        worst.append("%s differs by %g" % (what, err))


_, log_resp = bgm._estimate_log_prob_resp(x)
close("E-step responsibilities", resp, np.exp(log_resp).T)

with np.errstate(divide="ignore"):
    bgm._m_step(x, np.log(resp.T))
for j, (h, mu, sig) in enumerate(after):
    close("M-step hp_a %d" % j, h[1], bgm.degrees_of_freedom_[j])
    close("M-step hp_b %d" % j, h[2], bgm.mean_precision_[j])
    close("M-step hp_lambda %d" % j, h[3], bgm.weight_concentration_[j])
    close("M-step mu %d" % j, mu, bgm.means_[j])
    close("M-step sigma %d" % j, sig, bgm.covariances_[j] * bgm.degrees_of_freedom_[j])

nk, xk, sk = _estimate_gaussian_parameters(x, final_resp.T, 0.0, "full")
weights = np.maximum(final_resp.sum(axis=1), 1e-10)
weights = weights / weights.sum()
for j, (h, mu, sig) in enumerate(final):
    want = sk[j].copy()
    for _ in range(d):
        try:
            np.linalg.cholesky(want)
            break
        except np.linalg.LinAlgError:
            want += 1e-4 * np.eye(d)
    close("point weight %d" % j, 10 ** h[0], weights[j])
    close("point mu %d" % j, mu, xk[j])
    close("point sigma %d" % j, sig, want)
for w in worst:
    print(w)
sys.exit(1 if worst else 0)
