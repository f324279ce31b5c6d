#!/usr/bin/env python3
"""Judge of TNfilter outputs for the driver tests.

  tnfilter_judge.py exact IN.vcf.gz OUT.vcf.gz [param=value ...]
      every field but FILTER and AS_FilterStatus equals the input's, key by
      key; the per-allele status and FILTER equal the hard filters' rules
      computed here from the planted annotations (run with only the hard
      filters enabled; the parameters are the run's).
  tnfilter_judge.py accuracy OUT.vcf.gz truth.tsv
      prints the recall and PASS rates per planted class.
  tnfilter_judge.py threshold OUT.vcf.gz STATS DEBUG BETA
      recomputes the threshold (brute-force F-score argmax) and the
      statistics file from the debug lines of the last learning pass.
Prints "ok" lines, or "BAD ..." lines for every mismatch.
"""
import gzip
import math
import sys

TLOD_THRESHOLD = 2.171472409516259


def records(path):
    out = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = {}
            if c[7] != ".":
                for item in c[7].split(";"):
                    k, _, v = item.partition("=")
                    info[k] = v if _ else None
            keys = c[8].split(":") if len(c) > 8 else []
            samples = [dict(zip(keys, s.split(":"))) for s in c[9:]]
            out.append({"cols": c, "info": info, "samples": samples})
    return out


def nums(text, conv=float):
    if text is None or text == "":
        return []
    vals = text.split(",")
    if "." in vals:
        return []
    return [conv(v) for v in vals]


def symbolic(a):
    return a in ("<NON_REF>", "<*:DEL>")


def hard_vectors(r, p):
    """Per filter, the vector of 0/1 per value (None: no opinion)."""
    c, info, t, n = r["cols"], r["info"], r["samples"][0], r["samples"][1]
    alts = [] if c[4] == "." else c[4].split(",")
    ref = c[3]
    N = len(alts)
    v = {}
    mbq = nums(info.get("MBQ"))
    v["base_qual"] = [1 if x < p["min_median_base_qual"] else 0 for x in mbq[1:]] or None
    mmq = nums(info.get("MMQ"))
    if 2 <= len(mmq) <= N + 1:
        vals = []
        for i in range(1, len(mmq)):
            a = alts[i - 1]
            if symbolic(a):
                vals.append(0)
                continue
            x = mmq[0] if len(a) - len(ref) >= p["long_indel_length"] else mmq[i]
            vals.append(1 if x < p["min_median_map_qual"] else 0)
        v["map_qual"] = vals
    mpos = nums(info.get("MPOS"))
    v["position"] = [1 if x > -1 and x < p["min_median_pos"] else 0 for x in mpos] or None
    af = nums(t.get("AF"))
    v["low_allele_frac"] = [1 if x < p["min_tumor_af"] else 0 for x in af] or None
    dup = nums(info.get("AS_UNIQ_ALT_READ_COUNT"), int)
    v["duplicate"] = [1 if x < p["unique_alt_reads"] else 0 for x in dup] or None
    sb = info.get("AS_SB_TABLE")
    if p["min_alt_reads_per_strand"] != 0 and sb and N:
        groups = [[int(x) for x in g.split(",") if x != ""] for g in sb.replace("[", "").replace("]", "").split("|")]
        groups = [g for g in groups if g]
        if len(groups) == N + 1 and not all(symbolic(a) for a in alts):
            v["strict_strand"] = [0 if symbolic(alts[i - 1]) else (1 if any(x <= 0 for x in groups[i]) else 0)
                                  for i in range(1, N + 1)]
    mfrl = nums(info.get("MFRL"))
    if len(mfrl) >= 2:
        v["fragment"] = [1 if abs(mfrl[1] - mfrl[0]) > p["max_mfrl_diff"] else 0] * N
    tlod = nums(info.get("TLOD"))
    if tlod:
        above = sum(1 for x in tlod if x > TLOD_THRESHOLD)
        v["multiallelic"] = [1 if above > p["max_alt_count"] else 0] * len(tlod)
    ecnt = nums(info.get("ECNT"), int)
    if ecnt:
        v["clustered_events"] = [1 if ecnt[0] > p["max_event_count"] else 0] * N
    if "PON" in info:
        v["panel_of_normals"] = [1] * N
    if p["max_n_ratio"] < 1:
        nc = nums(info.get("NCount"), int)
        tad = nums(t.get("AD"))
        nad = nums(n.get("AD"))
        if nc and nc[0] != 0 and tad and nad:
            A = int(sum(tad)) - int(tad[0]) - int(nad[0])
            if A != 0:
                v["n_ratio"] = [1 if nc[0] / A >= p["max_n_ratio"] else 0] * N
    return {k: x for k, x in v.items() if x}


PER_ALLELE = {"base_qual", "map_qual", "position", "low_allele_frac", "duplicate", "strict_strand",
              "weak_evidence"}


def decide(alts, vectors, t=0.5):
    N = len(alts)
    sets = [set() for _ in range(N)]
    site = {}
    for name, vec in sorted(vectors.items()):
        if name in PER_ALLELE:
            for i, x in enumerate(vec[:N]):
                sets[i].add(name if x > t else "SITE")
            if all(x > t for x in vec):
                site.setdefault(name, 1.0)
        elif vec[0] > t:
            site.setdefault(name, vec[0])
    if N == 0:
        return None, "FAIL"
    statuses = []
    for i in range(N):
        s = sets[i]
        if len(s) > 1:
            s.discard("SITE")
        statuses.append("SITE" if symbolic(alts[i]) or not s else ",".join(sorted(s)))
    if not site and "SITE" not in statuses:
        site["FAIL"] = 1.0
    filt = "PASS"
    if site:
        c = min(max(site.values()), 0.1)
        names = sorted(k for k, w in site.items() if w > c)
        if names:
            filt = ";".join(names)
    return "|".join(statuses), filt


def exact(inp, out, args):
    p = {"min_median_base_qual": 20, "min_median_map_qual": 30, "long_indel_length": 5, "min_median_pos": 1,
         "min_tumor_af": 0, "unique_alt_reads": 0, "min_alt_reads_per_strand": 0, "max_mfrl_diff": 10000,
         "max_alt_count": 1, "max_event_count": 2, "max_n_ratio": 2.0}
    for a in args:
        k, _, v = a.partition("=")
        p[k] = float(v)
    a, b = records(inp), records(out)
    bad = 0
    if len(a) != len(b):
        print("BAD record count %d != %d" % (len(a), len(b)))
        return
    for ra, rb in zip(a, b):
        ca, cb = ra["cols"], rb["cols"]
        where = "%s:%s" % (ca[0], ca[1])
        for i in (0, 1, 2, 3, 4, 5, 8):
            if i < len(ca) and ca[i] != cb[i]:
                print("BAD column %d at %s: %s != %s" % (i, where, ca[i], cb[i]))
                bad += 1
        ib = dict(rb["info"])
        status = ib.pop("AS_FilterStatus", None)
        for added in ("GERMQ", "ROQ", "STRQ"):  # annotations of the filters
            ib.pop(added, None)
        if ra["info"] != ib:
            print("BAD info at %s: %s != %s" % (where, ra["info"], ib))
            bad += 1
        if ra["samples"] != rb["samples"]:
            print("BAD samples at %s" % where)
            bad += 1
        alts = [] if ca[4] == "." else ca[4].split(",")
        want_status, want_filter = decide(alts, hard_vectors(ra, p))
        if want_status != status or want_filter != cb[6]:
            print("BAD decision at %s: want %s %s, got %s %s" % (where, want_status, want_filter, status, cb[6]))
            bad += 1
    if not bad:
        print("ok %d" % len(b))


# The filter each planted class must fail (in FILTER or AS_FilterStatus).
EXPECTED_FILTER = {
    "weak": "weak_evidence",
    "normal_artifact": "normal_artifact",
    "phase_partner": "normal_artifact",
    "strand_artifact": "strand_bias",
    "orientation_artifact": "orientation",
    "germline": "germline",
    "contamination": "contamination",
    "slippage": "slippage",
    "haplotype": "haplotype",
}


def accuracy(out, truth):
    cls = {}
    with open(truth) as f:
        for line in f:
            c, pos, k = line.rstrip("\n").split("\t")
            cls[(c, pos)] = k
    count, hit = {}, {}
    for r in records(out):
        c = r["cols"]
        k = cls[(c[0], c[1])]
        filters = c[6].split(";")
        status = r["info"].get("AS_FilterStatus", "")
        count[k] = count.get(k, 0) + 1
        if k in EXPECTED_FILTER:
            want = EXPECTED_FILTER[k]
            ok = want in filters or want in status
        else:
            ok = filters == ["PASS"]
        hit[k] = hit.get(k, 0) + (1 if ok else 0)
        if "normal_artifact" in filters and k not in ("normal_artifact", "phase_partner"):
            print("normal_artifact_on %s" % k)
    for k in sorted(count):
        print("%s %d %d %.4f" % (k, hit[k], count[k], hit[k] / count[k]))


def threshold(out, stats, debug, beta):
    lines = open(debug).read().splitlines()
    passes, cur = [], None
    for l in lines:
        if l.startswith("Contig,Position"):
            if cur is None or cur["data"]:
                cur = {"header": l.split(","), "data": []}
                passes.append(cur)
        elif l and cur is not None:
            cur["data"].append(l.split(","))
    data = passes[2]["data"]
    head = passes[2]["header"]
    wcol = head.index("weak_evidence") if "weak_evidence" in head else None
    probs = []
    per = []
    for d in data:
        ns, art = float(d[-2]), float(d[-1])
        w = float(d[wcol]) if wcol is not None else 0.0
        c = 1 - (1 - ns) * (1 - art) * (1 - w)
        probs.append(c)
        per.append((c, {head[j]: float(d[j]) for j in range(2, len(head) - 2)}))
    p = sorted(probs)
    n = len(p)
    b2 = beta * beta
    best, bi = 0.0, None
    TP = FP = 0.0
    FN = sum(1 - x for x in p)
    for i in range(n):
        TP += 1 - p[i]
        FN -= 1 - p[i]
        FP += p[i]
        F = (1 + b2) * TP / (b2 * FN + (1 + b2) * TP + FP)
        if F >= best:
            best, bi = F, i
    t = 0 if bi is None else (1 if bi == n - 1 else p[bi])
    tc = min(max(t, 1e-10), 0.9999999999)
    # The statistics over the output alleles.
    passing, tp, fp, fn = 0, 0.0, 0.0, 0.0
    table = {}
    for c, vals in per:
        if c > tc:
            fn += 1 - c
        else:
            passing += 1
            fp += c
            tp += 1 - c
        for name, v in vals.items():
            e = table.setdefault(name, [0.0, 0.0])
            if v > 1e-10 and v > tc - 1e-10:
                e[1] += 1 - c
            elif c <= tc:
                e[0] += v
    sens = tp + fn
    want = ["#<METADATA>threshold=%.3f" % t, "#<METADATA>fdr=%.3f" % (fp / passing if passing else 0),
            "#<METADATA>sensitivity=%.3f" % (tp / sens if sens else 0), "filter\tFP\tFDR\tFN\tFNR"]
    for name in sorted(table):
        f, g = table[name]
        if f + g < 1e-10:
            continue
        want.append("%s\t%.2f\t%.2f\t%.2f\t%.2f" % (name, f, f / passing if passing else 0, g, g / sens if sens else 0))
    got = [l for l in open(stats).read().splitlines() if not l.startswith("#<METADATA>Ln prior")
           and "cluster=" not in l]
    if got != want:
        print("BAD stats:\n%s\nwant:\n%s" % ("\n".join(got), "\n".join(want)))
    # Every output allele: fails when above the clamped threshold.
    alleles = 0
    for r in records(out):
        alleles += 0 if r["cols"][4] == "." else len(r["cols"][4].split(","))
    if alleles != n:
        print("BAD alleles %d != debug lines %d" % (alleles, n))
    print("ok threshold %.6f lines %d %d %d" % (t, len(passes[0]["data"]), len(passes[1]["data"]), n))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "exact":
        exact(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif mode == "accuracy":
        accuracy(sys.argv[2], sys.argv[3])
    elif mode == "threshold":
        threshold(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]))
