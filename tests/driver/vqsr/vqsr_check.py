#!/usr/bin/python3
"""Independent recomputations that judge the recalibration outputs.

usage:
  vqsr_check.py closed calls.vcf truth.vcf recal.vcf.gz stderr.txt
      one-component models: the "Model after EM" dumps against the sample
      mean and covariance of the normalised training and negative sites, and
      every VQSLOD against prior + log10 N(good) - log10 N(bad) (scipy)
  vqsr_check.py tranches calls.vcf truth.vcf known.vcf recal.vcf.gz snp.tranches T1,T2,...
      the tranches file recomputed from the recalibration VCF
  vqsr_check.py accuracy sites.tsv recal.vcf.gz
      Spearman correlation with the true log-likelihood ratio, AUC against
      the Bayes AUC
  vqsr_check.py apply calls.vcf out.vcf.gz IGNORED MODEL...
      MODEL = var_type:recal.vcf.gz:tranches:sensitivity|-:cutoff|-
      every output FILTER recomputed
Prints what differs and exits 1; exits 0 when everything agrees.
"""
import gzip
import math
import sys

import numpy as np
from scipy.stats import multivariate_normal, rankdata, spearmanr


def opener(path):
    return gzip.open(path, "rt") if path.endswith(".gz") else open(path)


def records(path):
    for line in opener(path):
        if line.startswith("#"):
            continue
        yield line.rstrip("\n").split("\t")


def info_map(text):
    out = {}
    if text in ("", "."):
        return out
    for item in text.split(";"):
        k, _, v = item.partition("=")
        out[k] = v
    return out


def type_mask(ref, alt):
    m = 0
    for a in alt.split(","):
        if a == "" or a == ref:
            continue
        m |= 2 if len(a) != len(ref) else (1 if len(ref) == 1 else 4)
    return m


def phred_odds(q):
    p = 1 - 10 ** (-q / 10)
    return math.log10(p) - math.log10(1 - p)


def collected(calls, var_type=1):
    """The sites VarCal collects: (contig, pos0, ref, alt, info, mask)."""
    for r in calls:
        m = type_mask(r[3], r[4])
        if m == 0:
            continue
        kind = 2 if m & 2 else 1
        if not var_type & kind:
            continue
        if any(f not in ("", ".") and f.upper() != "PASS" for f in r[6].split(";") if f):
            continue
        yield r[0], int(r[1]) - 1, r[3], r[4], info_map(r[7]), m


def resource_sites(path):
    out = {}
    for r in records(path):
        out.setdefault((r[0], int(r[1]) - 1), []).append(type_mask(r[3], r[4]))
    return out


def labelled(res, key, mask):
    return any(m != 0 and not ((m ^ mask) & 2) for m in res.get(key, []))


def fail(msgs):
    for m in msgs[:20]:
        print(m)
    sys.exit(1 if msgs else 0)


def parse_dumps(text):
    """The mu and sigma of each 'Model after EM' dump (one component)."""
    lines = text.split("\n")
    models = []
    for i, l in enumerate(lines):
        if l != "Model after EM":
            continue
        j = i
        while "mu = [" not in lines[j]:
            j += 1
        mu = [float(v) for v in lines[j].split("[")[1].split("]")[0].split()]
        sigma = []
        for k in range(len(mu)):
            row = lines[j + 1 + k]
            row = row.split("sigma = ")[1] if "sigma = " in row else row
            sigma.append([float(v) for v in row.split()])
        models.append((np.array(mu), np.array(sigma)))
    return models


def closed(args):
    calls, truth, recal, errpath = args
    err = open(errpath).read()
    order_line = [l for l in err.split("\n") if l.startswith("reorder annotations by order of ")][0]
    order = [t.split("(")[0] for t in order_line[len("reorder annotations by order of "):].split()]
    res = resource_sites(truth)
    keys, xs, training = [], [], []
    for contig, pos, ref, alt, info, mask in collected(records(calls)):
        keys.append((contig, pos))
        xs.append([float(info[a]) for a in order])
        training.append(labelled(res, (contig, pos), mask))
    x = np.array(xs)
    t = np.array(training)
    mean = x[t].mean(axis=0)
    sd = np.sqrt(((x[t] - mean) ** 2).mean(axis=0))
    z = (x - mean) / sd
    outlier = (np.abs(z) > 10).any(axis=1)
    pos = z[t & ~outlier]
    good_mu, good_cov = pos.mean(axis=0), np.cov(pos, rowvar=False, bias=True)
    lg = multivariate_normal.logpdf(z, good_mu, good_cov) / math.log(10)
    neg = z[~outlier & (lg < -5.0)]
    bad_mu, bad_cov = neg.mean(axis=0), np.cov(neg, rowvar=False, bias=True)
    msgs = []
    dumps = parse_dumps(err)
    if len(dumps) != 2:
        fail(["expected two 'Model after EM' dumps, found %d" % len(dumps)])
    for (mu, sigma), (emu, ecov), what in zip(dumps, [(good_mu, good_cov), (bad_mu, bad_cov)], ["good", "bad"]):
        if np.max(np.abs(mu - emu)) > 1.5e-6 or np.max(np.abs(sigma - ecov)) > 1.5e-6:
            msgs.append("%s model: mu %s sigma %s, expected %s %s" % (what, mu, sigma, emu, ecov))
    lb = multivariate_normal.logpdf(z, bad_mu, bad_cov) / math.log(10)
    prior = np.where(t, phred_odds(12), phred_odds(2))
    expect = dict(zip(keys, prior + lg - lb))
    n = 0
    for r in records(recal):
        info = info_map(r[7])
        key = (r[0], int(r[1]) - 1)
        if abs(float(info["VQSLOD"]) - expect[key]) > 1e-3:
            msgs.append("%s:%d VQSLOD %s, expected %.6f" % (key[0], key[1] + 1, info["VQSLOD"], expect[key]))
        n += 1
    if n != len(keys):
        msgs.append("%d recalibration records for %d sites" % (n, len(keys)))
    fail(msgs)


def tranche_rows(sites, targets, model):
    """sites: (lod, truth, known, snp, ti)."""
    srt = sorted(sites, key=lambda s: s[0])
    ntruth = sum(s[1] for s in srt)
    running = [0.0] * len(srt)
    c = 0
    for i in range(len(srt) - 1, -1, -1):
        c += srt[i][1]
        running[i] = 1 - c / ntruth if ntruth else float("nan")
    rows = []
    prev = 0.0
    for ts in sorted(targets):
        if not srt:
            continue
        t = 1 - ts / 100
        k = next((i for i, v in enumerate(running) if v >= t), None)
        if k is None:
            continue
        cut = srt[k][0]
        acc = sum(s[1] for s in srt)
        above = [s for s in srt if s[0] >= cut]
        nk = sum(1 for s in above if s[2])
        nn = len(above) - nk
        kti = sum(1 for s in above if s[2] and s[3] and s[4])
        ktv = sum(1 for s in above if s[2] and s[3] and not s[4])
        nti = sum(1 for s in above if not s[2] and s[3] and s[4])
        ntv = sum(1 for s in above if not s[2] and s[3] and not s[4])
        calls = sum(1 for s in above if s[1])
        rows.append("%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f" % (
            ts, nk, nn, kti / ktv if ktv else 0, nti / ntv if ntv else 0, cut, model, prev, ts, model, acc, calls,
            calls / acc if acc > 0 else 0))
        prev = ts
    return rows


def tranches(args):
    calls, truth, known, recal, path, targets = args
    tres, kres = resource_sites(truth), resource_sites(known)
    lods = {(r[0], int(r[1]) - 1): float(info_map(r[7])["VQSLOD"]) for r in records(recal)}
    sites = []
    for contig, pos, ref, alt, info, mask in collected(records(calls)):
        key = (contig, pos)
        snp = mask == 1 and len(alt.split(",")) == 1
        ti = snp and abs(ord(alt[0]) - ord(ref[0])) in (6, 17)
        sites.append((lods[key], labelled(tres, key, mask), labelled(kres, key, mask), snp, ti))
    want = ["# Variant quality score tranches file", "# Version number 5",
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity"]
    want += tranche_rows(sites, [float(t) for t in targets.split(",")], "SNP")
    got = open(path).read().rstrip("\n").split("\n")
    fail(["line %d: %r, expected %r" % (i + 1, g, w) for i, (g, w) in enumerate(zip(got, want)) if g != w] +
         (["%d lines, expected %d" % (len(got), len(want))] if len(got) != len(want) else []))


def auc(scores, labels):
    r = rankdata(scores)
    npos = sum(labels)
    nneg = len(labels) - npos
    return (sum(ri for ri, l in zip(r, labels) if l) - npos * (npos + 1) / 2) / (npos * nneg)


def accuracy(args):
    sites_path, recal = args
    truth = {}
    for line in open(sites_path):
        c, p, good, llr = line.split("\t")[:4]
        truth[(c, int(p))] = (int(good), float(llr))
    lods, llrs, goods = [], [], []
    for r in records(recal):
        key = (r[0], int(r[1]) - 1)
        lods.append(float(info_map(r[7])["VQSLOD"]))
        goods.append(truth[key][0])
        llrs.append(truth[key][1])
    rho = spearmanr(lods, llrs).correlation
    ours, bayes = auc(lods, goods), auc(llrs, goods)
    print("spearman %.4f auc %.4f bayes_auc %.4f" % (rho, ours, bayes))
    msgs = []
    if not rho > 0.95:
        msgs.append("Spearman correlation %.4f not above 0.95" % rho)
    if not ours >= 0.98 * bayes:
        msgs.append("AUC %.4f below 0.98 x Bayes AUC %.4f" % (ours, bayes))
    fail(msgs)


def read_tranches(path):
    rows = []
    for line in open(path):
        if line.startswith("#") or line.startswith("targetTruthSensitivity"):
            continue
        f = line.rstrip("\n").split(",")
        rows.append((float(f[0]), float(f[5]), f[6]))
    return sorted(rows, key=lambda r: r[0], reverse=True)


def apply(args):
    calls, out, ignored = args[:3]
    ignored = set(ignored.split(",")) - {""}
    models = []
    for spec in args[3:]:
        vt, recal, tpath, sens, cutoff = spec.split(":")
        rec = {}
        for r in records(recal):
            rec.setdefault((r[0], int(r[1]) - 1), []).append(info_map(r[7]))
        sens = None if sens == "-" else float(sens)
        cutoff = None if cutoff == "-" else float(cutoff)
        tr = [t for t in read_tranches(tpath) if sens is None or t[0] >= sens]
        if sens is None and cutoff is None:
            cutoff = 0.0
        models.append(({"SNP": 1, "INDEL": 2, "BOTH": 3}[vt], rec, tr, sens, cutoff))

    def filter_for(m, lod):
        _, _, tr, sens, cutoff = m
        if sens is not None and tr:
            found = -1
            for i, t in enumerate(tr):
                if t[1] <= lod:
                    found = i
            if found == len(tr) - 1:
                return "PASS"
            return tr[found][2] if found >= 0 else tr[0][2] + "+"
        return "LOW_VQSLOD" if lod < (cutoff if cutoff is not None else -1.7976931348623157e308) else "PASS"

    def add_filter(filters, v):
        if not filters or filters[0] in ("", ".") or filters[0].upper() == "PASS":
            return [v]
        if v == "PASS" or v in filters:
            return filters
        return filters + [v]

    expect = []
    for r in records(calls):
        mask = type_mask(r[3], r[4])
        if mask == 0:
            continue
        start = int(r[1]) - 1
        info = info_map(r[7])
        end = int(info["END"]) if "END" in info else start + len(r[3])
        filters = [f for f in r[6].split(";")]
        if filters and filters[-1] == "":
            filters.pop()
        real = [f for f in filters if f not in ("", ".") and f.upper() != "PASS" and f not in ignored]
        if not real:
            kind = 2 if mask & 2 else 1
            for m in models:
                if not m[0] & kind:
                    continue
                for cand in m[1].get((r[0], start), []):
                    if "END" in cand and int(cand["END"]) == end and "VQSLOD" in cand:
                        for k, v in cand.items():
                            info.setdefault(k, v)
                        info.pop("END", None)
                        break
                if "VQSLOD" in info:
                    try:
                        lod = float(info["VQSLOD"])
                    except ValueError:
                        lod = 0.0
                    filters = add_filter(filters, filter_for(m, lod))
        text_info = ";".join(k if v == "" else k + "=" + v for k, v in sorted(info.items())) or "."
        expect.append((r[0], r[1], ";".join(filters) if filters else "PASS", text_info))
    got = [(r[0], r[1], r[6], r[7]) for r in records(out)]
    msgs = []
    if len(got) != len(expect):
        msgs.append("%d output records, expected %d" % (len(got), len(expect)))
    for g, e in zip(got, expect):
        if g != e:
            msgs.append("got %s, expected %s" % (g, e))
    fail(msgs)


if __name__ == "__main__":
    {"closed": closed, "tranches": tranches, "accuracy": accuracy, "apply": apply}[sys.argv[1]](sys.argv[2:])
