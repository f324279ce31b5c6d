#!/usr/bin/python3
"""Writes numeric_refs.csv, the reference values of mathutil_test.cpp.

Made with Debian's python3-scipy 1.10.1, python3-numpy 1.24.2 and
python3-mpmath 1.2.1:
    cd tests/base/data && /usr/bin/python3 make_numeric_refs.py > numeric_refs.csv
The test only reads the CSV. Every number is written with repr(), which reads
back as the same double. Rows, by their first field:

  digamma,x,psi                 scipy.special.digamma(x)
  erfcinv,a,y                   scipy.special.erfcinv(a)
  binom,x,n,p,logpmf,exact      scipy.stats.binom.logpmf(x, n, p), and the same
                                log density at 50 digits with mpmath (scipy's
                                is good to about 1e-10 relative for large n)
  table,a,b,c,d,pmf,logpmf      scipy.stats.hypergeom(M=a+b+c+d, n=a+c, N=a+b)
                                .pmf(a) / .logpmf(a), the 2x2 table [[a,b],[c,d]]
  ranksum,m1,m2,counts,z_greater,z_less
      counts: "g1:g2" per distinct value, ascending, blank-separated.
      z_greater: norm.isf(p) of mannwhitneyu(x, y, alternative='greater',
      use_continuity=True, method='asymptotic'), i.e. (U1 - m1 m2/2 - 1/2)/sd
      with the tie-corrected sd; z_less likewise for alternative='less'.
"""
import mpmath
import numpy as np
from scipy import special, stats

mpmath.mp.dps = 50

out = []


def row(*fields):
    out.append(",".join(f if isinstance(f, str) else repr(f) for f in fields))


for x in [1.0, 0.5, 2.0, 1.5, 0.001, 1e-8, 3.25, 7.7, 9.999, 10.0, 10.5, 42.0, 1234.5,
          1e6, 9.4e7, 1e8, 1e12, -0.3, -0.5, -0.75, -1.5, -2.5, -3.9, -7.25, -9.5,
          -10.5, -11.2, -25.75, -123.4]:
    row("digamma", x, float(special.digamma(x)))

for a in [1e-300, 1e-200, 1e-100, 1e-30, 1e-17, 4.99e-16, 5e-16, 1e-12, 1e-6, 0.001,
          0.0024999, 0.0025, 0.05, 0.1999, 0.2, 0.2001, 0.35, 0.5, 0.77, 1.0, 1.3,
          1.5, 1.7999, 1.8, 1.8001, 1.95, 1.999, 1.9999999]:
    row("erfcinv", a, float(special.erfcinv(a)))

for x, n, p in [(0, 10, 0.3), (0, 10, 0.05), (0, 500, 0.001), (10, 10, 0.7), (10, 10, 0.95),
                (500, 500, 0.999), (3, 10, 0.3), (1, 10, 0.3), (9, 10, 0.3), (50, 100, 0.5),
                (37, 100, 0.42), (5, 1000, 0.01), (12, 1000, 0.01), (4000, 10000, 0.41),
                (123456, 1000000, 0.1234), (7, 31, 0.2), (2, 3, 0.5), (30, 31, 0.97)]:
    P = mpmath.mpf(p)
    exact = mpmath.log(mpmath.binomial(n, x)) + x * mpmath.log(P) + (n - x) * mpmath.log(1 - P)
    row("binom", float(x), float(n), p, float(stats.binom.logpmf(x, n, p)), float(exact))

for a, b, c, d in [(3, 1, 1, 3), (10, 2, 3, 15), (0, 5, 7, 2), (1, 0, 0, 1), (20, 25, 30, 35),
                   (100, 3, 95, 12), (2, 40, 38, 1), (12, 7, 9, 14), (500, 480, 470, 530)]:
    h = stats.hypergeom(a + b + c + d, a + c, a + b)
    row("table", a, b, c, d, float(h.pmf(a)), float(h.logpmf(a)))

rng = np.random.RandomState(20250302)
for m1, m2, spread in [(10, 9, 6), (9, 10, 4), (12, 15, 5), (30, 25, 8), (50, 60, 12),
                       (40, 11, 3), (200, 150, 30), (10, 10, 2), (25, 30, 1000)]:
    x = rng.randint(0, spread, size=m1)
    y = rng.randint(0, spread, size=m2) + (1 if m1 % 2 else 0)
    values = sorted(set(x) | set(y))
    counts = " ".join("%d:%d" % ((x == v).sum(), (y == v).sum()) for v in values)
    zs = []
    for alt in ("greater", "less"):
        r = stats.mannwhitneyu(x, y, alternative=alt, use_continuity=True, method="asymptotic")
        zs.append(float(stats.norm.isf(r.pvalue)))
    row("ranksum", m1, m2, counts, zs[0], zs[1])

print("\n".join(out))
