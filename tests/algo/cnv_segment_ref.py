#!/usr/bin/env python3
"""Python references of the segmentation's random parts.

  cnv_segment_ref.py mt SEED COUNT         the first COUNT tempered words
  cnv_segment_ref.py shuffle SEED N TIMES  TIMES shuffles of 0..N-1 (a line each)
  cnv_segment_ref.py boundary NPERM ALPHA ETA ROWS
                                           the first ROWS rows of the table
  cnv_segment_ref.py prep FILE TRIM        FILE: "contig value" lines; prints the
                                           trimmed SD at TRIM, then the values
                                           after outlier smoothing
  cnv_segment_ref.py tail B N DELTA ...    tail probabilities
  cnv_segment_ref.py flank FILE            flank p-values of the "a c nperm z..."
                                           lines on one stream seeded with 25
Generator: numpy's MT19937 with its state set to the words of the 69069
sequence (x0 = seed, the first 51 values after it discarded). Boundary:
scipy.stats.hypergeom.cdf in the bisection and the P(row) formula.
"""
import functools
import math
import sys

import numpy as np
from scipy.special import gammaln
from scipy.stats import hypergeom


def generator(seed):
    x = seed & 0xFFFFFFFF
    for _ in range(51):
        x = (69069 * x + 1) & 0xFFFFFFFF
    words = []
    for _ in range(624):
        x = (69069 * x + 1) & 0xFFFFFFFF
        words.append(x)
    bg = np.random.MT19937()
    bg.state = {"bit_generator": "MT19937", "state": {"key": np.array(words, dtype=np.uint32), "pos": 624}}
    return bg


def unif_stream(bg):
    while True:
        for y in bg.random_raw(1024).tolist():
            u = y * 2.3283064365386963e-10
            yield 1.1641532185403984e-10 if u <= 0 else 0.9999999998835847 if u >= 1 else u


def ln_binom(a, b):
    if a < b or b < 0:
        return -math.inf
    return gammaln(a + 1) - gammaln(b + 1) - gammaln(a - b + 1)


def ln_binom2(s):
    return -math.inf if s < 2 else math.log(s) + math.log(s - 1) - math.log(2)


def ln(v):
    return -math.inf if v <= 0 else math.log(v)


def p_row(N, r, s):
    S = lambda k: s[k - 1]
    D = ln_binom(N, r)
    p = math.exp(ln_binom(N - S(1), r) - D)
    p += math.exp(ln(S(1)) + ln_binom(N - S(2), r - 1) - D)
    if r >= 3:
        e = ln_binom(N - S(3), r - 2) - D
        p += math.exp(ln_binom2(S(1)) + e) + math.exp(ln(S(1)) + ln(S(2) - S(1)) + e)
    for t in range(1, r - 2):
        e = ln_binom(N - S(t + 3), r - 2 - t) - D
        st, s1, s2 = S(t), S(t + 1), S(t + 2)
        p += math.exp(ln_binom(st, t + 2) + e)
        p += math.exp(ln_binom(st, t + 1) + ln(s2 - st) + e)
        p += math.exp(ln_binom(st, t) + ln(s1 - st) + ln(s2 - s1) + e)
        p += math.exp(ln_binom(st, t) + ln_binom2(s1 - st) + e)
    return p


@functools.lru_cache(maxsize=None)
def cdf(N, r, m, i):
    if i < r + m - N or i < 0:
        return 0.0
    if i >= min(r, m):
        return 1.0
    return min(1.0, max(0.0, hypergeom.cdf(i, N, r, m)))


def search(N, r, lo, hi, i, eta):
    while hi - lo >= 2:
        mid = (lo + hi) // 2
        if eta >= cdf(N, r, mid, i):
            hi = mid
        else:
            lo = mid
    return hi


def eta_boundary(N, r, eta):
    row, b = [], 1
    for i in range(r):
        row.append(search(N, r, b, N, i, eta))
        b = row[-1] + 1
    return row, p_row(N, r, row)


def boundary(N, alpha, eta, rows):
    out = [[N - int(N * eta)]]
    eta0 = eta
    R = int(math.floor(N * alpha)) + 1
    for r in range(2, min(R, rows) + 1):
        hi = 1.1 * eta0
        row, p_hi = eta_boundary(N, r, hi)
        lo = 0.25 * eta0
        row, p_lo = eta_boundary(N, r, lo)
        while (hi - lo) / lo > 0.01:
            eta0 = lo + (hi - lo) * (eta - p_lo) / (p_hi - p_lo)
            row, p = eta_boundary(N, r, eta0)
            if p > eta:
                hi, p_hi = eta0, p
            else:
                lo, p_lo = eta0, p
        out.append(row)
    return out


def trimmed_sd(v, trim):
    from scipy.stats import norm
    n = len(v)
    q = sorted(abs(v[i + 1] - v[i]) for i in range(n - 1))
    x = (n - 1) * (1 - 2 * trim)
    keep = int(math.floor(x + 0.5))
    a = norm.ppf(1 - trim)
    step = 2 * a / 10000
    S = 0.0
    for k in range(10000):
        m = -a + a / 10000 + k * step
        S += m * m * norm.pdf(m) / (1 - 2 * trim) * step
    sq = 0.0
    for j in range(keep):
        sq += q[j] * q[j] * 0.5 / keep
    return math.sqrt((1 / S) * sq)


def smooth(contigs, v):
    s = trimmed_sd(v, 0.025)
    o, m = 4 * s, 2 * s
    out = list(v)
    runs, start = [], 0
    for i in range(1, len(v) + 1):
        if i == len(v) or contigs[i] != contigs[start]:
            runs.append((start, i - 1))
            start = i
    for first, last in runs:
        for i in range(first, last + 1):
            lo, hi = max(i - 10, first), min(i + 10, last)
            g = h = 100 * o
            close = False
            for j in range(lo, hi + 1):
                if j == i:
                    continue
                d = v[i] - v[j]
                if abs(d) <= o:
                    close = True
                    break
                g, h = min(g, d), min(h, -d)
            if close or (g <= 0 and h <= 0):
                continue
            med = float(np.median(v[lo:hi + 1]))
            x = v[i]
            if g > 0:
                x = med + m
            if h > 0:
                x = med - m
            out[i] = x
    return out


def nu(x, tol):
    from scipy.special import erfc
    if x <= 0.01:
        return math.exp(-0.583 * x)
    l0 = math.log(2) - 2 * math.log(x)
    terms = lambda a, b: sum(erfc(x * math.sqrt(m) / (2 * math.sqrt(2))) / m for m in range(a, b + 1))
    old, cur = l0, l0 - terms(1, 2)
    lo, hi = 3, 4
    while abs((cur - old) / cur) > tol:
        old = cur
        cur -= terms(lo, hi)
        lo, hi = hi + 1, hi * 2
    return math.exp(cur)


def tail(b, n, delta, ngrid=100, tol=1e-6):
    dincr = (0.5 - delta) / ngrid
    F = lambda y: 8 * y / (1 - 4 * y * y) + 2 * math.log((1 + 2 * y) / (1 - 2 * y))
    t, ya, total = 0.5 - 0.5 * dincr, 0.5 - dincr, 0.0
    for i in range(1, ngrid + 1):
        t += dincr
        ya += dincr
        x = (b / math.sqrt(n)) / math.sqrt(t * (1 - t))
        y = ya - 0.5
        total += nu(x, tol) ** 2 * (F(y + dincr) - F(y))
    return 0.19947114 * b ** 3 * math.exp(-b * b / 2) * total


def flank(u, a, c, z, nperm):
    if a == 1 or c == 1:
        return 1.0
    N = a + c
    zbar = sum(z) / N
    tss = sum(x * x for x in z) - N * zbar * zbar
    first = a <= c
    m, o = (a, c) if first else (c, a)
    g = z[:a] if first else z[a:]
    ostat = 0.99999 * abs(sum(g) / m - zbar)
    q = ostat * ostat * m * N / o
    if q / ((tss - q) / (N - 2)) > 25 and m >= 10:
        return 0.0
    w, rej = list(z), 0
    for _ in range(nperm):
        s = 0.0
        for i in range(N - 1, N - m - 1, -1):
            j = int((i + 1) * next(u))
            w[i], w[j] = w[j], w[i]
            s += w[i]
        if ostat <= abs(s / m - zbar):
            rej += 1
    return rej / nperm


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "mt":
        print("\n".join(map(str, generator(int(sys.argv[2])).random_raw(int(sys.argv[3])).tolist())))
    elif cmd == "shuffle":
        u = unif_stream(generator(int(sys.argv[2])))
        n = int(sys.argv[3])
        for _ in range(int(sys.argv[4])):
            v = list(range(n))
            for i in range(n - 1, -1, -1):
                j = int((i + 1) * next(u))
                if j < i:
                    v[i], v[j] = v[j], v[i]
            print(" ".join(map(str, v)))
    elif cmd == "prep":
        rows = [l.split() for l in open(sys.argv[2])]
        contigs, v = [r[0] for r in rows], [float(r[1]) for r in rows]
        print("%.17g" % trimmed_sd(v, float(sys.argv[3])))
        print("\n".join("%.17g" % x for x in smooth(contigs, v)))
    elif cmd == "tail":
        # b n delta per argument triple
        a = sys.argv[2:]
        for k in range(0, len(a), 3):
            print("%.17g" % tail(float(a[k]), int(a[k + 1]), float(a[k + 2])))
    elif cmd == "flank":
        # FILE: lines "a c nperm z..."; one generator seeded with 25 for all
        u = unif_stream(generator(25))
        for line in open(sys.argv[2]):
            f = line.split()
            a, c, nperm = int(f[0]), int(f[1]), int(f[2])
            print("%.17g" % flank(u, a, c, [float(x) for x in f[3:]], nperm))
    elif cmd == "boundary":
        for row in boundary(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])):
            print(" ".join(map(str, row)))
