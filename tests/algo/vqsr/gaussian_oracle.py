#!/usr/bin/python3
"""Checks the component mathematics against numpy/scipy and mpmath.

Reads cases written by the test, one line each:
  dim | sigma (row-major) | mu | x | evaluateLog10 | logDeterminant(ln) | det | inverse (row-major)
Prints every disagreement and exits 1; exits 0 when all agree.
"""
import math
import sys

import mpmath as mp
import numpy as np
from scipy.stats import multivariate_normal

mp.mp.dps = 40

bad = []
for n, line in enumerate(open(sys.argv[1])):
    f = [np.array([float(v) for v in part.split()]) for part in line.split("|")]
    d = int(f[0][0])
    sigma = f[1].reshape(d, d)
    mu, x = f[2], f[3]
    ours_log10, ours_ld, ours_det, ours_inv = f[4][0], f[5][0], f[6][0], f[7].reshape(d, d)
    # The exact density (40 digits) to 1e-12; scipy's own rounding grows
    # with the condition number, so it is held to 1e-10.
    m = mp.matrix(sigma.tolist())
    dv = mp.matrix((x - mu).tolist())
    exact = float((-0.5 * (dv.T * mp.inverse(m) * dv)[0] - 0.5 * mp.log(mp.det(m)) - d / 2 * mp.log(2 * mp.pi))
                  / mp.log(10))
    if abs(ours_log10 - exact) > 1e-12 * max(1.0, abs(exact)):
        bad.append("case %d: evaluateLog10 %.17g, exact %.17g" % (n, ours_log10, exact))
    want = multivariate_normal.logpdf(x, mu, sigma) / math.log(10)
    if abs(ours_log10 - want) > 1e-10 * max(1.0, abs(want)):
        bad.append("case %d: evaluateLog10 %.17g, scipy %.17g" % (n, ours_log10, want))
    sign, ld = np.linalg.slogdet(sigma)
    if sign <= 0 or abs(ours_ld - ld) > 1e-10 * max(1.0, abs(ld)):
        bad.append("case %d: logDeterminant %.17g, slogdet %.17g" % (n, ours_ld, ld))
    det = np.linalg.det(sigma)
    if abs(ours_det - det) > 1e-10 * max(1.0, abs(det)):
        bad.append("case %d: det %.17g, numpy %.17g" % (n, ours_det, det))
    inv = np.linalg.inv(sigma)
    if np.max(np.abs(ours_inv - inv)) > 1e-10 * max(1.0, np.max(np.abs(inv))):
        bad.append("case %d: inverse differs by %g" % (n, np.max(np.abs(ours_inv - inv))))
for b in bad[:20]:
    print(b)
sys.exit(1 if bad else 0)
