#!/usr/bin/env python3
"""numpy twin of the kernel change-point search over allele fractions.

Reads one allele fraction per line and prints, one item per line:
  basis <indices>        the drawn basis records (all records when m == n)
  sv <values>            singular values of the basis kernel matrix (numpy)
  score <values>         the contrast score of every split (float32)
  candidates <indices>   candidate change points, ascending
  chosen <indices>       the change points kept by the selection
The windows are recomputed directly over circular index ranges (no running
sums), and the persistence pairs come from a union of valleys written here.

  kernel_segmentation_twin.py AF_FILE [--basis 100] [--window 50] [--seed 1216]
      [--max-points 10] [--c1 1.0] [--c2 1.0] [--time]
"""
import argparse
import math
import sys
import time

import numpy as np

MASK = (1 << 48) - 1


class JavaRandom:
    def __init__(self, seed):
        self.state = (seed ^ 0x5DEECE66D) & MASK

    def next(self, bits):
        self.state = (self.state * 0x5DEECE66D + 0xB) & MASK
        v = self.state >> (48 - bits)
        return v - (1 << 32) if v >= (1 << 31) else v

    def next_int(self, n):
        if n & -n == n:
            return (n * self.next(31)) >> 31
        while True:
            bits = self.next(31)
            val = bits % n
            if ((bits - val + (n - 1)) & 0xFFFFFFFF) < (1 << 31):
                return val


def fold(f):
    return np.where(f > 0.5, 1 - f, f)


def kernel(a, b):
    return np.exp(-np.subtract.outer(fold(a), fold(b)) ** 2 / (2 * 0.025))


def features(af, m, seed):
    n = len(af)
    if m < n:
        rng = JavaRandom(seed)
        basis = [rng.next_int(n) for _ in range(m)]
    else:
        basis = list(range(n))
    K = kernel(af[basis], af[basis])
    Q = kernel(af, af[basis])
    U, s, _ = np.linalg.svd(K)
    F = Q @ (U / np.sqrt(s + 1e-10))
    return basis, s, F


def range_cost(F, norms, start, length):
    n = len(norms)
    idx = np.arange(start, start + length) % n
    S = F[idx].sum(axis=0)
    return norms[idx].sum() - S @ S / length


def prefix_costs(F, norms, length):
    """Cost of [i, i + length) for every i, circularly, by prefix sums."""
    n = len(norms)
    F2 = np.vstack([F, F])
    N2 = np.concatenate([norms, norms])
    cf = np.vstack([np.zeros(F.shape[1]), np.cumsum(F2, axis=0)])
    cn = np.concatenate([[0.0], np.cumsum(N2)])
    i = np.arange(n)
    S = cf[i + length] - cf[i]
    return (cn[i + length] - cn[i]) - np.einsum("ij,ij->i", S, S) / length


def scores(F, norms, w):
    n = len(norms)
    short = prefix_costs(F, norms, w).astype(np.float32)
    long_ = prefix_costs(F, norms, 2 * w).astype(np.float32)
    i = np.arange(n)
    a = (i + 1) % n
    b = (i + 1 - w) % n
    return (short[a] + short[b]) - long_[b]


def persistence(score):
    """Pairs (min index, max index, persistence) and the global minimum,
    visiting (value, index) ascending and merging neighbouring valleys."""
    n = len(score)
    order = sorted(range(n), key=lambda i: (score[i], i))
    parent = [-1] * n  # union-find over visited indices
    minimum = [0] * n  # valley minimum of a root

    def find(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    key = {i: (score[i], i) for i in range(n)}
    pairs = []
    for i in order:
        parent[i] = i
        minimum[i] = i
        for j in (i - 1, i + 1):
            if 0 <= j < n and parent[j] != -1:
                ri, rj = find(i), find(j)
                if ri == rj:
                    continue
                if key[minimum[ri]] < key[minimum[rj]]:
                    old, young = ri, rj
                else:
                    old, young = rj, ri
                if minimum[young] != i:
                    m = minimum[young]
                    pairs.append((m, i, float(np.float32(score[i]) - np.float32(score[m]))))
                parent[young] = old
    pairs.sort(key=lambda p: (p[2], p[0]))
    return pairs, order[0] if n else -1


def candidates(score, max_points):
    n = len(score)
    pairs, g = persistence(score)
    picked = [] if g in (0, n - 1) else [g]
    for m, _, _ in reversed(pairs):
        if len(picked) >= max_points:
            break
        if m in (0, n - 1, g):
            continue
        picked.append(m)
    return sorted(picked)


def select(F, norms, points, c1, c2):
    n = len(norms)
    segs = []
    prev = 0
    for c in points:
        segs.append([prev, c + 1])
        prev = c + 1
    segs.append([prev, n])
    cost = [range_cost(F, norms, s, e - s) for s, e in segs]
    d = len(points)
    pts = list(points)
    gain = [0.0] * (d + 1)
    removed = [0] * d
    for t in range(d - 1, -1, -1):
        best, at = 1e10, None
        for i in range(len(segs) - 1):
            J = range_cost(F, norms, segs[i][0], segs[i + 1][1] - segs[i][0]) - cost[i] - cost[i + 1]
            if J < best:
                best, at = J, i
        removed[t] = pts[at]
        gain[t] = gain[t + 1] + best
        cost[at] = best + cost[at] + cost[at + 1]
        segs[at][1] = segs[at + 1][1]
        del pts[at], segs[at + 1], cost[at + 1]
    for k in range(1, d + 1):
        gain[k] += c1 * k + c2 * k * math.log(n / (k + 1e-10))
    kbest = min(range(d + 1), key=lambda k: (gain[k], k))
    return sorted(removed[:kbest])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("af")
    ap.add_argument("--basis", type=int, default=100)
    ap.add_argument("--window", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1216)
    ap.add_argument("--max-points", type=int, default=10)
    ap.add_argument("--c1", type=float, default=1.0)
    ap.add_argument("--c2", type=float, default=1.0)
    ap.add_argument("--time", action="store_true", help="print the seconds of the three steps only")
    a = ap.parse_args()
    af = np.loadtxt(a.af, ndmin=1)
    t0 = time.perf_counter()
    basis, s, F = features(af, min(len(af), a.basis), a.seed)
    norms = np.einsum("ij,ij->i", F, F)
    sc = scores(F, norms, a.window)
    cand = candidates(sc.tolist(), a.max_points)
    chosen = select(F, norms, cand, a.c1, a.c2)
    t1 = time.perf_counter()
    if a.time:
        print("%.6f" % (t1 - t0))
        return
    out = sys.stdout
    out.write("basis " + " ".join(map(str, basis)) + "\n")
    out.write("sv " + " ".join("%.17g" % v for v in s) + "\n")
    out.write("score " + " ".join("%.9g" % v for v in sc) + "\n")
    out.write("candidates " + " ".join(map(str, cand)) + "\n")
    out.write("chosen " + " ".join(map(str, chosen)) + "\n")


if __name__ == "__main__":
    main()
