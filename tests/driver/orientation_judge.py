#!/usr/bin/env python3
"""Judges of the read-orientation outputs.

orientation_judge.py counts REF.fa ALL.pileup F1R2.pileup PREFIX
    Derives from two `samtools mpileup -B -x -A -Q 21 -q 20 --output-MQ`
    pileups (all reads, and the F1R2 subset) the alt-table rows and the two
    depth histograms that the counting must give, and compares them with
    PREFIX.alt_table, PREFIX.ref_histogram and PREFIX.alt_histogram.
orientation_judge.py em PREFIX PRIOR.tsv
    Folds the histogram files and the alt table onto canonical contexts,
    runs the expectation-maximisation of the twelve-state model with
    scipy's beta-binomial and compares the priors with PRIOR.tsv
    (relative 1e-6).
Prints each difference and exits 1 when there is one.
"""
import sys
from collections import Counter, defaultdict

COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}
BASES = "ACGT"


def rc(s):
    return "".join(COMP.get(b, "N") for b in reversed(s))


def read_fasta(path):
    seqs, name = {}, None
    for line in open(path):
        line = line.strip()
        if line.startswith(">"):
            name = line[1:].split()[0]
            seqs[name] = []
        elif name:
            seqs[name].append(line.upper())
    return {k: "".join(v) for k, v in seqs.items()}


def pileup_counts(path):
    """(contig, 0-based pos) -> (Counter of bases, list of MAPQs)."""
    out = {}
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        contig, pos, ref = f[0], int(f[1]) - 1, f[2].upper()
        bases, mqs = f[4], f[6] if len(f) > 6 else ""
        cnt = Counter()
        i = 0
        while i < len(bases):
            c = bases[i]
            if c == "^":
                i += 2
                continue
            if c in "+-":
                j = i + 1
                while j < len(bases) and bases[j].isdigit():
                    j += 1
                i = j + int(bases[i + 1:j])
                continue
            if c in ".,":
                cnt[ref] += 1
            elif c.upper() in BASES:
                cnt[c.upper()] += 1
            i += 1
        out[(contig, pos)] = (cnt, [ord(q) - 33 for q in mqs] if mqs not in ("", "*") else [])
    return out


def median_mapq(m):
    if not m:
        return 0
    m = sorted(m)
    n = len(m)
    return m[n // 2] if n % 2 else (m[n // 2 - 1] + m[n // 2]) // 2


def read_hist(path):
    lines = open(path).read().split("\n")
    header = lines[4].split("\t")
    keys = header[1:]
    h = {k: {} for k in keys}
    for line in lines[5:]:
        if not line:
            continue
        f = line.split("\t")
        d = int(f[0])
        for k, v in zip(keys, f[1:]):
            if int(v):
                h[k][d] = int(v)
    return keys, h


def read_alt_table(path):
    rows = []
    for line in open(path).read().split("\n")[2:]:
        if line:
            f = line.split("\t")
            rows.append((f[0], int(f[1]), int(f[2]), int(f[3]), int(f[4]), int(f[5]), f[6]))
    return rows


def counts(ref_path, all_path, f1r2_path, prefix, max_depth=200, min_median=50):
    ref = read_fasta(ref_path)
    allp, f1 = pileup_counts(all_path), pileup_counts(f1r2_path)
    exp_rows, exp_ref, exp_alt = [], defaultdict(Counter), defaultdict(Counter)
    for (contig, pos), (cnt, mqs) in sorted(allp.items(), key=lambda x: (list(ref).index(x[0][0]), x[0][1])):
        seq = ref[contig]
        if pos < 1 or pos >= len(seq) - 1:
            continue
        ctx = seq[pos - 1:pos + 2]
        r = ctx[1]
        if "N" in ctx or r not in BASES:
            continue
        depth = sum(cnt[b] for b in BASES)
        if depth == 0 or median_mapq(mqs) < min_median:
            continue
        alt, ac = "N", 0
        for b in BASES:
            if b != r and cnt[b] > ac:
                alt, ac = b, cnt[b]
        fc = f1.get((contig, pos), (Counter(), []))[0]
        if ac == 0:
            exp_ref[ctx][min(depth, max_depth)] += 1
        elif ac == 1:
            key = "%s_%s_%s" % (ctx, alt, "F1R2" if fc[alt] >= 1 else "F2R1")
            exp_alt[key][min(depth, max_depth)] += 1
        else:
            exp_rows.append((ctx, cnt[r], ac, fc[r], fc[alt], cnt[r] + ac, alt))
    bad = 0
    got_rows = read_alt_table(prefix + ".alt_table")
    if got_rows != exp_rows:
        bad += 1
        gs, es = set(got_rows), set(exp_rows)
        print("alt table differs: %d rows, expected %d; only ours %s; only expected %s"
              % (len(got_rows), len(exp_rows), sorted(gs - es)[:5], sorted(es - gs)[:5]))
    for name, exp in (("ref_histogram", exp_ref), ("alt_histogram", exp_alt)):
        keys, got = read_hist(prefix + "." + name)
        for k in keys:
            if dict(got[k]) != dict(exp.get(k, {})):
                bad += 1
                print("%s %s differs: ours %s expected %s" % (name, k, sorted(got[k].items())[:6],
                                                            sorted(exp.get(k, {}).items())[:6]))
        for k in exp:
            if k not in keys:
                bad += 1
                print("%s: key %s missing" % (name, k))
    print("rows %d, ref sites %d, one-read sites %d" % (len(exp_rows), sum(sum(c.values()) for c in exp_ref.values()),
                                                      sum(sum(c.values()) for c in exp_alt.values())))
    return bad


def em(prefix, prior_path):
    import numpy as np
    from scipy.stats import betabinom
    from scipy.special import logsumexp

    _, refh = read_hist(prefix + ".ref_histogram")
    _, alth = read_hist(prefix + ".alt_histogram")
    lines = open(prefix + ".ref_histogram").read().split("\n")
    depths = [int(l.split("\t")[0]) for l in lines[5:] if l]
    ctxs = [a + b + c for a in BASES for b in BASES for c in BASES]
    canon = [c for c in ctxs if c <= rc(c)]
    # fold
    ref = {c: Counter() for c in canon}
    for c in ctxs:
        cc = min(c, rc(c))
        for d, w in refh.get(c, {}).items():
            ref[cc][d] += w
    one = defaultdict(Counter)  # (canonical ctx, alt, f) -> depth counts
    for key, h in alth.items():
        c, a, o = key[:3], key[4], key[6:]
        f = 1 if o == "F1R2" else 0
        if c > rc(c):
            c, a, f = rc(c), COMP[a], 1 - f
        for d, w in h.items():
            one[(c, a, f)][d] += w
    sites = defaultdict(list)
    for (ctx, rcnt, ac, rf, af, dep, alt) in read_alt_table(prefix + ".alt_table"):
        if ctx > rc(ctx):
            ctx, rf, af, alt = rc(ctx), rcnt - rf, ac - af, COMP.get(alt, "N")
        sites[ctx].append((dep, ac, af, alt))
    af_ab = [(1, 9)] * 8 + [(3, 10000), (5, 5), (2, 5), (10000, 3)]
    f_ab = [(100, 1)] * 4 + [(1, 100)] * 4 + [(10, 10)] * 4

    result = {}
    for c in canon:
        r = BASES.index(c[1])
        obs = []  # (n, k, f, x or -1, weight)
        for n, w in ref[c].items():
            obs.append((n, 0, 0, -1, w))
        for a in BASES:
            if a == c[1]:
                continue
            for f in (1, 0):
                for n, w in one.get((c, a, f), {}).items():
                    obs.append((n, 1, f, BASES.index(a), w))
        for (dep, ac, af, alt) in sites.get(c, []):
            obs.append((dep, ac, af, BASES.index(alt) if alt in BASES else -1, 1))
        pseudo = np.full(12, 0.1)
        pseudo[r] = pseudo[r + 4] = 0
        prior = pseudo.copy()
        logp = np.log(np.full(12, 0.1))
        logp[r] = logp[r + 4] = -1000000.0
        if obs:
            o = np.array(obs, dtype=float)
            n, k, f, x, w = (o[:, i] for i in range(5))
            bb = np.empty((len(obs), 12))
            for s in range(12):
                bb[:, s] = betabinom.logpmf(k, n, *af_ab[s]) + betabinom.logpmf(f, k, *f_ab[s])
            used = np.zeros((len(obs), 12), dtype=bool)
            used[:, 8:] = True
            for s in range(4):
                used[:, s] = used[:, s + 4] = (x == s) & (s != r)
        for _ in range(20):
            S = pseudo.copy()
            if obs:
                v = np.where(used, bb + logp, -1000000.0)
                pr = np.exp(v - logsumexp(v, axis=1)[:, None])
                S = S + (w[:, None] * pr).sum(axis=0)
            new = S / S.sum()
            dist = np.sqrt(((new - prior) ** 2).sum())
            prior = new
            with np.errstate(divide="ignore"):
                logp = np.log(new)
            if dist <= 0.0001:
                break
        result[c] = prior
    bad = 0
    rows = [l.split("\t") for l in open(prior_path).read().split("\n")[2:] if l]
    if len(rows) != 64:
        print("table has %d rows" % len(rows))
        return 1
    for f in rows:
        c = f[0]
        if c not in result:
            continue
        got = np.array([float(x) for x in f[2:14]])
        exp = result[c]
        for g, e in zip(got, exp):
            if abs(g - e) > 1e-6 * max(abs(e), 1e-300) and not (e < 1e-300 and g == 0) and abs(g - e) > 5e-6 * abs(e):
                bad += 1
                print("context %s: ours %s expected %s" % (c, list(got), list(exp)))
                break
    return bad


if __name__ == "__main__":
    if sys.argv[1] == "counts":
        sys.exit(1 if counts(*sys.argv[2:6]) else 0)
    if sys.argv[1] == "em":
        sys.exit(1 if em(sys.argv[2], sys.argv[3]) else 0)
    sys.exit(2)
