#!/usr/bin/env python3
"""Independent values for the allelic copy-number unit tests.

Usage: tncnv_ref.py WHAT   (brent, lik, random, exp, ks, hl, deciles)
Each prints one value per line (repr of floats) in the order the test reads.
"""
import math
import sys

import numpy as np
from scipy.special import betainc, gammaln
from scipy.stats import ks_2samp

FUNCS = {
    "quad": lambda x: (x - 2.5) ** 2 + 1,
    "cos": lambda x: math.cos(x),
    "flat": lambda x: 3.0,
    "multi": lambda x: math.sin(3 * x) + 0.1 * x * x,
    "step": lambda x: 0.0 if x < 0.3 else 1.0,
}
# name, goal, lower, upper, start, maxeval, rel, abs
BRENT = [("quad", 1, 0, 10, 1, 100, 1e-10, 1e-12), ("cos", 0, 2, 4, 3, 100, 1e-3, 1e-3),
         ("flat", 0, 0, 0.5, 0.2, 50, 1e-3, 1e-3), ("multi", 1, -4, 4, 0.5, 1000, 1e-3, 1e-3),
         ("step", 1, 0, 1, 0.9, 30, 1e-6, 1e-6), ("quad", 1, 0, 10, 9, 5, 1e-10, 1e-12)]


def ulp_equal(a, b):
    return a == b or math.nextafter(a, b) == b


def brent(fn, goal, lower, upper, start, maxeval, rel, abs_):
    """A transcription of the bounded Brent method, with its evaluation trace."""
    trace = []

    def f(x):
        v = fn(x)
        trace.append(x)
        return -v if goal == 0 else v
    golden = 0.3819659948348999  # 0.381966 in single precision, widened
    a, b = min(lower, upper), max(lower, upper)
    x = w = v = start
    fx = fw = fv = f(x)
    d = e = 0.0
    best_x, best_f = x, fx
    for _ in range(maxeval):
        m = 0.5 * (a + b)
        tol1 = rel * abs(x) + abs_
        tol2 = 2 * tol1
        if abs(x - m) <= tol2 - 0.5 * (b - a):
            break
        para = False
        if abs(e) > tol1:
            r = (x - w) * (fx - fv)
            q = (x - v) * (fx - fw)
            p = (x - v) * q - (x - w) * r
            q = 2 * (q - r)
            if q > 0:
                p = -p
            else:
                q = -q
            older = e
            e = d
            if q * (a - x) < p < q * (b - x) and abs(p) < abs(0.5 * q * older):
                d = p / q
                u = x + d
                if u - a < tol2 or b - u < tol2:
                    d = tol1 if x <= m else -tol1
                para = True
        if not para:
            e = b - x if x < m else a - x
            d = golden * e
        u = (x + tol1 if d >= 0 else x - tol1) if abs(d) < tol1 else x + d
        fu = f(u)
        if fu < best_f:
            best_x, best_f = u, fu
        if fu <= fx:
            if u < x:
                b = x
            else:
                a = x
            v, fv, w, fw, x, fx = w, fw, x, fx, u, fu
        else:
            if u < x:
                a = u
            else:
                b = u
            if fu <= fw or ulp_equal(w, x):
                v, fv, w, fw = w, fw, u, fu
            elif fu <= fv or ulp_equal(v, x) or ulp_equal(v, w):
                v, fv = u, fu
    return best_x, (-best_f if goal == 0 else best_f), trace


def given_bias(alt, ref, bias, f):
    def cl(k, x):
        return 0.0 if k == 0 else k * math.log(x)
    n = alt + ref
    ha = cl(alt, f) + cl(ref, 1 - f) + cl(ref, bias) - cl(n, f + (1 - f) * bias)
    hr = cl(ref, f) + cl(ref, bias) + cl(alt, 1 - f) - cl(n, 1 - f + f * bias)
    hi, lo = max(ha, hr), min(ha, hr)
    return hi + math.log(1 + math.exp(lo - hi))


def over_bias(alt, ref, alpha, beta, f):
    n = alt + ref
    q = (1 - f) * (alt - alpha + 1) + beta * f
    D = q * q + 4 * beta * f * (1 - f) * (alpha + ref - 1)
    b = (math.sqrt(D) - q) / (2 * beta * (1 - f))
    s = f + (1 - f) * b
    rho = (alpha + ref - 1) / b - b * n * ((1 - f) / s) ** 2
    kappa = 1 + rho * b
    return (alpha * math.log(beta) - gammaln(alpha) + alt * math.log(f) + ref * math.log(1 - f)
            + (alpha + ref - kappa) * math.log(b) + (rho - beta) * b - n * math.log(s) + gammaln(kappa)
            - kappa * math.log(rho))


SITES = [(5, 7), (0, 12), (9, 0), (3, 3), (20, 41), (1, 30), (38, 52), (70, 95)]
LIK = [(0.3, 1.1), (0.5, 1.0), (0.05, 0.8), (0.45, 1.6)]


def lik():
    out = []
    for alt, ref in SITES:
        for f, bias in LIK:
            out.append(given_bias(alt, ref, bias, f))
            out.append(over_bias(alt, ref, 1.2 ** 2 / 0.15, 1.2 / 0.15, f))
            # A narrow bias prior (mean 1.05, variance 0.01).
            out.append(over_bias(alt, ref, 1.05 ** 2 / 0.01, 1.05 / 0.01, f))
    # One segment of all sites (mean bias 1.2, variance 0.15, outlier 0.02).
    alpha, beta, p = 1.2 ** 2 / 0.15, 1.2 / 0.15, 0.02
    for f in (0.2, 0.35, 0.5):
        tot = 0.0
        for alt, ref in SITES:
            lout = math.log(p) + gammaln(alt + 1) + gammaln(ref + 1) - gammaln(alt + ref + 2)
            la = math.log((1 - p) / 2) + over_bias(alt, ref, alpha, beta, f)
            lr = math.log((1 - p) / 2) + over_bias(alt, ref, alpha, beta, 1 - f)
            m = max(lout, la, lr)
            tot += m + math.log(math.exp(lout - m) + math.exp(la - m) + math.exp(lr - m))
        out.append(tot)
    minor = depth = 0.0
    for alt, ref in SITES:
        w = betainc(alt + 1, ref + 1, 0.5)
        minor += alt * w + ref * (1 - w)
        depth += alt + ref
    out.append((minor + 1) / (depth + 2))
    return out


class JRandom:
    def __init__(self, seed):
        self.s = (seed ^ 0x5DEECE66D) & ((1 << 48) - 1)

    def next(self, bits):
        self.s = (self.s * 0x5DEECE66D + 0xB) & ((1 << 48) - 1)
        return self.s >> (48 - bits)

    def next_double(self):
        return ((self.next(26) << 27) + self.next(27)) * 2.0 ** -53


def exp_table():
    t, s, fac = [], 0.0, 1.0
    for j in range(1, 20):
        fac *= j
        s += math.pow(0.6931471805599453, j) / fac
        t.append(s)
        if s >= 1:
            break
    return t


def next_exp(mean, g, q):
    u = g.next_double()
    a = 0.0
    while u < 0.5:
        u += u
        a += q[0]
    u = u - 1 + u
    if u <= q[0]:
        return mean * (a + u)
    umin = g.next_double()
    i = 1
    while True:
        umin = min(umin, g.next_double())
        if q[i] < u:
            i += 1
        else:
            break
    return mean * (a + umin * q[0])


KS = [([0.1, 0.4, 0.35, 0.8, 0.9], [0.2, 0.25, 0.5, 0.55, 0.95, 1.2, 0.05]),
      ([1.0, 2.0, 3.0, 4.0], [1.5, 2.5, 3.5, 10.0]), ([0.3, 0.31, 0.7], [0.1, 0.2, 0.25, 0.9, 0.33, 0.34])]


def main():
    what = sys.argv[1]
    out = []
    if what == "brent":
        for name, goal, lo, hi, st, me, rel, ab in BRENT:
            x, fx, trace = brent(FUNCS[name], goal, lo, hi, st, me, rel, ab)
            out.append(len(trace))
            out.extend(trace)
            out.extend([x, fx])
    elif what == "lik":
        out = lik()
    elif what == "random":
        g = JRandom(42)
        out = [g.next_double() for _ in range(100000)]
    elif what == "exp":
        q = exp_table()
        out = [len(q)] + q
        g = JRandom(42)
        out += [next_exp(1.0, g, q) for _ in range(100000)]
    elif what == "ks":
        out = [ks_2samp(x, y).statistic for x, y in KS]
    elif what == "hl":
        rng = np.random.default_rng(5)
        for n, m in ((7, 9), (10, 10), (1, 4), (301, 250)):
            x, y = rng.normal(0, 1, n), rng.normal(0.3, 1, m)
            out.extend(list(x) + list(y) + [float(np.median(np.subtract.outer(x, y)))])
    elif what == "deciles":
        rng = np.random.default_rng(9)
        x = rng.gamma(2.0, 0.1, 100)
        out = list(x) + [float(np.percentile(x, p, method="weibull")) for p in range(10, 100, 10)]
        s = np.sort(x)
        k = int(math.floor(0.95 * 100))
        best = min(range(0, 100 - k), key=lambda j: (s[j + k] - s[j], j))
        out += [float(s[best]), float(s[best + k])]
    for v in out:
        print(repr(float(v)) if not isinstance(v, int) else v)


main()
