#!/usr/bin/python3
"""One variational-Bayes E-step and M-step of a Gaussian mixture with a
Gaussian-Wishart prior per component and a Dirichlet prior on the weights,
in numpy (textbook updates), against the values the test dumped.

Input file sections, one value list per line:
  prior: beta0 nu0 alpha0 s0 (the prior inverse scale is s0 x I, mean 0)
  data: N D, then N rows
  before: K, then per component: hp_a hp_b hp_lambda | mu | sigma (W^-1)
  after: responsibilities (K rows of N), then per component
         probSum hp_a hp_b hp_lambda | mu | sigma
Exits 1 and prints the largest differences when any exceeds 1e-9 (relative
to the magnitude of the value, at least 1).
"""
import sys

import numpy as np
from scipy.special import digamma

lines = [l.split() for l in open(sys.argv[1])]
it = iter(lines)
beta0, nu0, alpha0, s0 = map(float, next(it))
n, d = map(int, next(it))
x = np.array([list(map(float, next(it))) for _ in range(n)])
k = int(next(it)[0])
before = []
for _ in range(k):
    a, b, lam = map(float, next(it))
    mu = np.array(list(map(float, next(it))))
    sig = np.array(list(map(float, next(it)))).reshape(d, d)
    before.append((a, b, lam, mu, sig))
resp = np.array([list(map(float, next(it))) for _ in range(k)])
after = []
for _ in range(k):
    ps, a, b, lam = map(float, next(it))
    mu = np.array(list(map(float, next(it))))
    sig = np.array(list(map(float, next(it)))).reshape(d, d)
    after.append((ps, a, b, lam, mu, sig))

# E-step: log rho_nk = E[ln pi_k] + E[ln |Lambda_k|] / 2 - D / (2 beta_k)
#                      - nu_k (x - m_k)^T W_k (x - m_k) / 2   (2 pi dropped)
lam_sum = sum(c[2] for c in before)
logrho = np.zeros((k, n))
for j, (a, b, lam, mu, sig) in enumerate(before):
    w = np.linalg.inv(sig)
    e_ln_det = sum(digamma((a - i) / 2) for i in range(d)) + d * np.log(2) - np.linalg.slogdet(sig)[1]
    diff = x - mu
    quad = np.einsum("ni,ij,nj->n", diff, w, diff)
    logrho[j] = digamma(lam) - digamma(lam_sum) + 0.5 * e_ln_det - d / (2 * b) - 0.5 * a * quad
r = np.exp(logrho - logrho.max(axis=0))
r /= r.sum(axis=0)

worst = []
def close(what, got, want):
    err = np.max(np.abs(np.asarray(got) - np.asarray(want)) / np.maximum(1.0, np.abs(want)))
    if err > 1e-9:
        worst.append("%s differs by %g" % (what, err))

close("responsibilities", resp, r)
# M-step (N_k starts from 1e-10, as the accumulators do)
for j in range(k):
    nk = 1e-10 + r[j].sum()
    xbar = (r[j][:, None] * x).sum(axis=0) / nk
    diff = x - xbar
    s = (r[j][:, None, None] * np.einsum("ni,nj->nij", diff, diff)).sum(axis=0)
    m = (nk * xbar) / (beta0 + nk)
    winv = s0 * np.eye(d) + s + beta0 * nk / (beta0 + nk) * np.outer(xbar, xbar)
    ps, a, b, lam, mu, sig = after[j]
    close("probSum %d" % j, ps, nk)
    close("hp_a %d" % j, a, nk + nu0)
    close("hp_b %d" % j, b, nk + beta0)
    close("hp_lambda %d" % j, lam, nk + alpha0)
    close("mu %d" % j, mu, m)
    close("sigma %d" % j, sig, winv)
for w in worst:
    print(w)
sys.exit(1 if worst else 0)
