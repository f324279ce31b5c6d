#!/usr/bin/env python3
"""Reference for the read-depth caller's breakpoint search, on scipy.

  crestvol_breakpoints_ref.py welch FILE     lines "nx x... ny y..." -> phred per line
  crestvol_breakpoints_ref.py welchlog FILE  the same without the cap (from scipy's log tail)
  crestvol_breakpoints_ref.py find FILE R H D P PV1 PV2 NSIGMA [LOG LEVEL]
                                             lines of signal values -> breakpoints per line;
                                             LOG 1: pruning and refinement scores without the
                                             cap; LEVEL 1: edges by the nearer segment level

The Welch test is scipy.stats.ttest_ind(equal_var=False), its uncapped form
the Student-t tail in mpmath's arbitrary precision; peak selection is
scipy.signal.find_peaks with height, distance and prominence.
"""
import math
import sys

import mpmath
import numpy as np
from scipy import signal, stats


def welch(x, y):
    if len(x) < 2 or len(y) < 2:
        return 0.0
    a = np.var(x, ddof=1) / len(x)
    b = np.var(y, ddof=1) / len(y)
    if math.sqrt(a + b) == 0:
        return 1.0
    if np.mean(x) - np.mean(y) == 0:
        return 0.0
    p = stats.ttest_ind(x, y, equal_var=False).pvalue
    if p == 0:
        return 10000.0
    return -10 * math.log10(p)


def welch_log(x, y):
    score = welch(x, y)
    if score < 2000:  # a p-value above 1e-200: the double is exact enough
        return score
    a = np.var(x, ddof=1) / len(x)
    b = np.var(y, ddof=1) / len(y)
    t = (np.mean(x) - np.mean(y)) / math.sqrt(a + b)
    df = (a + b) ** 2 / (a * a / (len(x) - 1) + b * b / (len(y) - 1))
    # The two-sided tail I_w(df/2, 1/2), w = df / (df + t^2), in arbitrary
    # precision.
    with mpmath.workdps(60):
        w = mpmath.mpf(df) / (mpmath.mpf(df) + mpmath.mpf(t) ** 2)
        p = mpmath.betainc(mpmath.mpf(df) / 2, mpmath.mpf(1) / 2, 0, w, regularized=True)
        return float(-10 * mpmath.log10(p))


def within(v, f):
    if len(v) < 2:
        return []
    m = np.mean(v)
    s = np.std(v, ddof=1)
    return [x for x in v if m - f * s <= x <= m + f * s]


def find(x, R, H, D, P, pvs, f, log=False, level=False):
    n = len(x)
    s = np.ones(n)
    for k in range(n):
        if not (k < R or k + R >= n):
            s[k] = welch(x[k - R:k], x[k:k + R])
    peaks, _ = signal.find_peaks(s, height=H if H else None, distance=D if D else None, prominence=P if P else None)
    peaks = list(peaks)
    if not peaks:
        return []
    trim = lambda a, b: within(x[a:b], f)
    score = welch_log if log else welch
    m = len(peaks)
    q = [score(trim(peaks[i - 1] if i else 0, peaks[i]), trim(peaks[i], peaks[i + 1] if i + 1 < m else n)) for i in range(m)]
    for T in pvs:
        present = len(peaks)
        removed = [False] * present
        left = lambda i: next((k for k in range(i - 1, -1, -1) if not removed[k]), None)
        right = lambda i: next((k for k in range(i + 1, present) if not removed[k]), None)
        for _ in range(present):
            at = int(np.argmin(q))
            if q[at] >= T:
                break
            removed[at] = True
            q[at] = 10000.0
            L, N = left(at), right(at)
            c = peaks[L] if L is not None else 0
            e = peaks[N] if N is not None else n
            merged = trim(c, e)
            if L is not None:
                h = left(L)
                q[L] = score(trim(peaks[h] if h is not None else 0, c), merged)
            if N is not None:
                X = right(N)
                q[N] = score(merged, trim(e, peaks[X] if X is not None else n))
        peaks = [p for p, r in zip(peaks, removed) if not r]
        q = [v for v, r in zip(q, removed) if not r]
    for i in range(len(peaks)):
        d = peaks[i - 1] if i else 0
        S = peaks[i + 1] if i + 1 < len(peaks) else n
        U = peaks[i]
        lo, hi = max(U - 3, d + 3, (U + d) // 2), min(U + 3, S - 3, (U + S) // 2)
        best, at = -math.inf, U
        if level:
            l, r = trim(d, U), trim(U, S)
            if lo <= hi and l and r:
                ml, mr = np.mean(l), np.mean(r)
                cost = [sum((x[k] - ml) ** 2 for k in range(lo, v)) + sum((x[k] - mr) ** 2 for k in range(v, hi))
                        for v in range(lo, hi + 1)]
                peaks[i] = lo + int(np.argmin(cost))
            continue
        for v in range(lo, hi + 1):
            sc = score(x[d:v], x[v:S])
            if sc > best:
                best, at = sc, v
        peaks[i] = at
    return peaks


if __name__ == "__main__":
    if sys.argv[1] in ("welch", "welchlog"):
        for line in open(sys.argv[2]):
            v = [float(t) for t in line.split()]
            nx = int(v[0])
            x = v[1:1 + nx]
            y = v[2 + nx:]
            print("%.17g" % (welch if sys.argv[1] == "welch" else welch_log)(x, y))
    else:
        R, H, D = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        P, pv1, pv2, f = float(sys.argv[6]), float(sys.argv[7]), float(sys.argv[8]), float(sys.argv[9])
        for line in open(sys.argv[2]):
            x = np.array([float(t) for t in line.split()])
            flags = [int(a) for a in sys.argv[10:12]] + [0, 0]
            print(" ".join(str(p) for p in find(x, R, H, D, P, (pv1, pv2), f, flags[0], flags[1])))
