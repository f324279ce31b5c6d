#!/usr/bin/env python3
"""An independent twin of the somatic clustering's learning (scipy's digamma
and betaln), for the unit test: reads the data file the test wrote (one datum
a line: position, tlod (natural log), alt, depth, artifact, indel length,
non-somatic; then "artifacts N", "callable X", "passes P") and prints the
metadata lines after P learning calls on the same data."""
import math
import sys

from scipy.special import betaln, digamma

L10E = 0.4342944819032518


def lgam(x):
    return math.lgamma(x)


def log10_choose(n, k):
    return (lgam(n + 1) - lgam(k + 1) - lgam(n - k + 1)) * L10E


def log10_sum_pow10(v):
    m = max(v)
    if m == -math.inf:
        return -math.inf
    return m + math.log10(sum(10 ** (x - m) for x in v))


def normalize(v):
    s = log10_sum_pow10(v)
    return [10 ** (x - s) for x in v]


class Cluster:
    def __init__(self, a, b, lw, kind=0):
        self.lw, self.kind, self.mean, self.rsd, self.lr, self.epochs = lw, kind, 0.0, 0.01, 0.01, 10
        self.shape(a, b)

    def shape(self, a, b):
        self.a, self.b = a, b
        self.norm = lgam(a + b) - lgam(a) - lgam(b)

    def set_mean(self, m):
        m = min(m, 1 - self.rsd)
        self.mean = m
        s = (1 - m) / (m * self.rsd * self.rsd) - 1
        self.shape(m * s, s - m * s)

    def ll(self, k, n):
        return lgam(k + self.a) + lgam(n - k + self.b) - lgam(n + self.a + self.b) + log10_choose(n, k) / L10E + self.norm


class Model:
    def __init__(self, callable_sites):
        self.callable = callable_sites
        self.priors = {L: (math.log(1e-6) if L == 0 else math.log(1e-7)) for L in range(-10, 11)}
        self.vva = math.log(0.1)
        self.clusters = [Cluster(1, 1, math.log(1.01)), Cluster(10, 1, math.log(0.01))]
        self.data = []
        self.artifacts = 0
        self.initialized = False

    def prior(self, L):
        if L not in self.priors:
            self.priors[L] = min(list(self.priors.values()) + [1.0])
        v = self.priors[L]
        return v - 1.0986122886681098 if L == 0 else v

    def terms(self, k, n):
        return [(c.lw + c.ll(k, n)) * L10E for c in self.clusters]

    def post(self, k, n):
        return normalize(self.terms(k, n))

    def loglik(self, k, n):
        return log10_sum_pow10(self.terms(k, n)) / L10E

    def err(self, d):
        t, k, n, L = d["tlod"], d["alt"], d["depth"], d["indel"]
        flat = betaln(k + 1.0, n - k + 1.0)
        h = [((betaln(k + c.a, n - k + c.b) - betaln(c.a, c.b)) - flat + t + c.lw) * L10E for c in self.clusters]
        a = log10_sum_pow10(h) / L10E
        b = self.prior(L)
        v = normalize([(a + b) * L10E, math.log10(1 - math.exp(b)) if b < 0 else -math.inf])
        return v[1]

    def weight(self, d):
        return (1 - d["art"]) * (1 - d["non"]) * (1 - self.err(d))

    def em(self, learn_priors):
        K = len(self.clusters)
        total = [1.0] * K
        resp = [[] for _ in range(K)]
        counts = {L: 0.0 for L in range(-10, 11)}
        A = float(self.artifacts)
        for d in self.data:
            w = self.weight(d)
            counts[d["indel"]] = counts.get(d["indel"], 0.0) + w
            p = self.post(d["alt"], d["depth"])
            for c in range(K):
                resp[c].append(w * p[c])
                total[c] += w * p[c]
            A += d["art"]
        T = sum(total)
        for c, cl in enumerate(self.clusters):
            cl.lw = math.log(total[c] / T)
            if cl.kind == 0:
                a, b = cl.a, cl.b
                for _ in range(cl.epochs):
                    for g, d in zip(resp[c], self.data):
                        k, n = d["alt"], d["depth"]
                        D = digamma(n + a + b) - digamma(a + b)
                        a2 = a + cl.lr * g * (digamma(k + a) - D - digamma(a))
                        b2 = b + cl.lr * g * (digamma(n - k + b) - D - digamma(b))
                        a, b = max(a2, 1.0), max(b2, 0.5)
                cl.shape(a, b)
            else:
                num = 1e-4 + sum(g * d["alt"] for g, d in zip(resp[c], self.data))
                den = 1e-4 + sum(g * d["depth"] for g, d in zip(resp[c], self.data))
                cl.set_mean(num / den)
        if learn_priors:
            S = sum(counts.values())
            self.vva = math.log((1 + S) / (A + S + 2))
            if self.callable != 0:
                for L in range(-10, 11):
                    self.priors[L] = math.log(max(counts[L] / self.callable, 1e-8 if L == 0 else 1e-9))

    def quantiles(self, Q):
        pairs = sorted(((d["alt"] / d["depth"], self.weight(d)) for d in self.data), key=lambda x: x[0])
        if not pairs:
            return []
        T = sum(w for _, w in pairs)
        step = T / Q
        b, c, out = step, 0.0, []
        for f, w in pairs:
            c += w
            if c > b:
                if not out or abs(f - out[-1]) > 1e-10:
                    out.append(f)
                while c > b and step > 0:
                    b += step
        fmax = pairs[-1][0]
        if not out or abs(fmax - out[-1]) > 1e-10:
            out.append(fmax)
        if out[-1] >= 1:
            out[-1] = 0.9999999999
        return out

    @staticmethod
    def peaks(x, y):
        out = []
        px = py_ = area = 0.0
        if y[0] > py_:
            px, py_ = x[0], y[0]
        area += 0.5 * y[0] * x[0]
        last = len(x) - 1
        for i in range(1, len(x)):
            area += 0.5 * (y[i - 1] + y[i]) * (x[i] - x[i - 1])
            if i != last:
                if y[i] > py_:
                    px, py_ = x[i], y[i]
                if y[i] <= y[i - 1] and (y[i] < y[i + 1] or (y[i] < y[i - 1] and y[i] <= y[i + 1])):
                    out.append((px, area))
                    px, py_, area = x[i], y[i], 0.0
            else:
                if y[i] > py_:
                    px = x[i]
                out.append((px, area))
        return out

    def discover(self):
        weights = [self.weight(d) for d in self.data]
        W = sum(weights)
        best = -1e10
        for _ in range(5):
            q = self.quantiles(50)
            kept = [c.lw for c in self.clusters]
            dens = [0.0] * len(q)
            for w, d in zip(weights, self.data):
                k, n = d["alt"], d["depth"]
                p0 = self.post(k, n)[0]
                for j, qj in enumerate(q):
                    lp = math.log10(qj)
                    lb = (n - k) * math.log10(1 - 10 ** lp) + k * lp + log10_choose(n, k)
                    dens[j] += w * p0 * (n + 1) * 10 ** lb
            pk = self.peaks(q, dens)
            if not pk:
                break
            top = 0
            for i in range(len(pk)):
                if pk[i][1] > pk[top][1]:
                    top = i
            U, V = pk[top]
            A = sum(a for _, a in pk)
            if U < q[min(5, len(q) - 1)]:
                break
            f = min(V / A, 0.9)
            c = Cluster(1, 1, 0.0, 1)
            c.set_mean(U)
            c.lw = math.log(f) + self.clusters[0].lw
            self.clusters.append(c)
            self.clusters[0].lw += math.log(1 + f)
            for _ in range(5):
                self.em(False)
            score = sum(w * self.loglik(d["alt"], d["depth"]) for w, d in zip(weights, self.data))
            score -= 2.0 * len(self.clusters) * math.log(W)
            if score < best:
                self.clusters.pop()
                for i, c in enumerate(self.clusters):
                    c.lw = kept[i]
                break
            best = score
        self.initialized = True

    def learn(self):
        if not self.data:
            return
        if not self.initialized:
            self.discover()
        for _ in range(5):
            self.em(True)

    def metadata(self):
        out = []
        for L in range(-10, 11):
            v = self.priors[L]
            if L < 0:
                out.append("#<METADATA>Ln prior of deletion of length %d=%.10g" % (L, v))
            elif L == 0:
                out.append("#<METADATA>Ln prior of SNV=%.10g" % v)
            else:
                out.append("#<METADATA>Ln prior of insertion of length %d=%.10g" % (L, v))
        for i, c in enumerate(self.clusters):
            w = math.exp(c.lw)
            if i == 0:
                out.append("#<METADATA>Background beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f" % (w, c.a, c.b))
            elif i == 1:
                out.append("#<METADATA>High-AF beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f" % (w, c.a, c.b))
            else:
                out.append("#<METADATA>Binomial cluster=weight = %.4f, mean = %.3f" % (w, c.mean))
        return out


def main():
    data, artifacts, callable_sites, passes = [], 0, 0.0, 1
    for line in open(sys.argv[1]):
        f = line.split()
        if f[0] == "artifacts":
            artifacts = int(f[1])
        elif f[0] == "callable":
            callable_sites = float(f[1])
        elif f[0] == "passes":
            passes = int(f[1])
        else:
            data.append({"pos": int(f[0]), "tlod": float(f[1]), "alt": int(f[2]), "depth": int(f[3]),
                         "art": float(f[4]), "indel": int(f[5]), "non": float(f[6])})
    m = Model(callable_sites)
    for _ in range(passes):
        m.data = list(data)
        m.artifacts = artifacts
        m.learn()
    print("\n".join(m.metadata()))


if __name__ == "__main__":
    main()
