#!/usr/bin/python3
"""Recomputes the Chebyshev coefficients compiled into base/specfunc.cpp.

Run with the Debian python3-mpmath package:  /usr/bin/python3 make_series_coeffs.py
It prints C++ initialisers. Every coefficient is computed at 60 significant
digits by Chebyshev-Gauss quadrature on 160 nodes and rounded to the nearest
double; the printed value is the shortest text that reads back as that double.

  digamma on [1, 2]       psi(1 + y), variable t = 2y - 1, leading term halved
  digamma for |x| > 10    psi(x) - log x + 0.5/x, t = 2 (10/x)^2 - 1, halved
  inverse erfc, 4 ranges  leading term counted in full:
     |c| <= 0.8           erfinv(c) / c,  t = 3.125 c^2 - 1
     0.0025 <= a' < 0.2   erfinv(c) / w,  t = -1.5488130423732616 w + 2.565490123147816
     5e-16 <= a' < 0.0025 erfinv(c) / w,  t = -0.5594576313298323 w + 2.2879157162633574
     a' < 5e-16           erfinv(c) / w,  t = -9.199992358830151 / sqrt(w) + 2.7949908201245997
  with c = 1 - a, w = sqrt(-ln(a (2 - a))), a' = min(a, 2 - a).
"""
import mpmath as mp

mp.mp.dps = 60
NODES = 160


def cheb(f, nterms, halved):
    th = [mp.pi * (j + mp.mpf(1) / 2) / NODES for j in range(NODES)]
    vals = [f(mp.cos(t)) for t in th]
    out = []
    for k in range(nterms):
        s = mp.fsum(v * mp.cos(k * t) for v, t in zip(vals, th))
        c = 2 * s / NODES
        if k == 0 and not halved:
            c /= 2
        out.append(c)
    return out


def erfcinv_from_w(w):
    """y with erfc(y) = a, where a (2 - a) = exp(-w^2) and a <= 1."""
    e = mp.exp(-w * w)
    a = e / (1 + mp.sqrt(1 - e))
    y = w  # erfc(w) is of the order of exp(-w^2); Newton on log erfc
    for _ in range(200):
        g = mp.log(mp.erfc(y)) - mp.log(a)
        dg = -2 / mp.sqrt(mp.pi) * mp.exp(-y * y) / mp.erfc(y)
        step = g / dg
        y -= step
        if abs(step) < mp.mpf(10) ** (-55) * max(1, abs(y)):
            break
    return y


def psi_small(t):
    return mp.digamma(1 + (t + 1) / 2)


def psi_big(t):
    x = 10 / mp.sqrt((t + 1) / 2)
    return mp.digamma(x) - mp.log(x) + mp.mpf(1) / 2 / x


def erf1(t):
    c = mp.sqrt((t + 1) / mp.mpf(3.125))
    return mp.erfinv(c) / c


def erf_w(wmap):
    def f(t):
        w = wmap(t)
        return erfcinv_from_w(w) / w
    return f


def d(x):
    return mp.mpf(float(x))


series = [
    ("psi_series", cheb(psi_small, 42, True)),
    ("psi_asymptotic_series", cheb(psi_big, 16, True)),
    ("erfinv 1", cheb(erf1, 39, False)),
    ("erfinv 2", cheb(erf_w(lambda t: (d(2.565490123147816) - t) / d(1.5488130423732616)), 27, False)),
    ("erfinv 3", cheb(erf_w(lambda t: (d(2.2879157162633574) - t) / d(0.5594576313298323)), 38, False)),
    ("erfinv 4", cheb(erf_w(lambda t: (d(9.199992358830151) / (d(2.7949908201245997) - t)) ** 2), 26, False)),
]

for name, cs in series:
    print("// %s (%d)" % (name, len(cs)))
    for c in cs:
        print("    %s," % repr(float(c)))
