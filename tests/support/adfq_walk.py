# The allele-depth independence score of the somatic caller tests, written
# afresh from scipy's hypergeometric distribution: the observed table's
# probability plus the tail away from the most probable table (the smaller
# tail when the observed table is the most probable one), phred-scaled.
import math

from scipy.stats import hypergeom


def prob(a, b, c, d):
    return 1.0 if a + b + c + d == 0 else hypergeom.pmf(a, a + b + c + d, a + b, a + c)


def phred(a, b, c, d):
    p0 = prob(a, b, c, d)
    lim = p0 * (1 + 1e-10)

    def walk(s):
        t, big = 0.0, False
        A, B, C, D = a - s, b + s, c + s, d - s
        while min(A, B, C, D) >= 0:
            p = prob(A, B, C, D)
            if p <= lim:
                t += p
            else:
                big = True
            A, B, C, D = A - s, B + s, C + s, D - s
        return t, big

    s1, b1 = walk(1)
    s2, b2 = walk(-1)
    p = p0 + s2 if b1 else (p0 + s1 if b2 else p0 + min(s1, s2))
    return -10 * math.log10(min(p, 1.0))
