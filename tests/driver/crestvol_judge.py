#!/usr/bin/env python3
"""Judge of the read-depth caller's outputs.

  crestvol_judge.py features REF BAM RD_VCF [targets]
      Recomputes every record's features over its annotated span: for
      fixed bins [POS - 1, min(END, end of the 1000-base walker step
      holding POS - 1)), for a target list ("targets") the whole
      [POS - 1, min(END, contig end)):
      DP, MQ0, MQ, OB, OB0, ISIZE and SC from the reads (pysam, flags
      0xF04 left out) and GC from bedtools nuc base counts. Prints
      "ok N" or the mismatching records.
  crestvol_judge.py finish REF RD_VCF CLEAN NORMALIZED NORM_GC MAX_SIGMA MAX_DEPTH_MULTIPLE GC_BINS
      For a fixed-bin run: builds the 15 feature columns from the read-depth
      VCF (the last bin of a contig runs to the contig end, although its
      record ends with the walker step that holds its start), removes
      outliers and normalises depth as the caller documents it, and
      compares the two stages with the tables at "%g". Prints "ok N M".
"""
import gzip, math, subprocess, sys

STEP = 1000


def vcf_records(path):
    op = gzip.open if path.endswith(".gz") else open
    with op(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            t = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) for kv in t[7].split(";"))
            fmt = dict(zip(t[8].split(":"), t[9].split(":")))
            yield t[0], int(t[1]) - 1, int(info["END"]), info, fmt


def features(ref, bam, rd, mode="bins"):
    import pysam
    recs = list(vcf_records(rd))
    lengths = dict(l.split("\t")[:2] for l in open(ref + ".fai"))
    spans = []
    for c, s, e, info, fmt in recs:
        w = int(lengths[c]) if mode == "targets" else min((s // STEP + 1) * STEP, int(lengths[c]))
        spans.append((c, s, min(e, w)))
    bed = "\n".join("%s\t%d\t%d" % x for x in spans) + "\n"
    nuc = subprocess.run(["bedtools", "nuc", "-fi", ref, "-bed", "-"], input=bed, capture_output=True, text=True,
                         check=True).stdout.splitlines()[1:]
    bad = []
    with pysam.AlignmentFile(bam) as f:
        for (c, s, e, info, fmt), (_, a, b), nl in zip(recs, spans, nuc):
            n = nl.split("\t")
            A, C, G, T = (int(x) for x in n[5:9])
            gc = 100.0 * (C + G) / (A + C + G + T) if C + G > 0 else 0.0
            dp = mq0 = k = 0
            sq = 0
            ob = [0] * 4
            ob0 = [0] * 4
            isize = sc = 0
            for r in f.fetch(c, a, b):
                if r.flag & 0xF04 or r.query_length == 0 or r.reference_end == r.reference_start:
                    continue
                if not (r.reference_end > a and r.reference_start < b):
                    continue
                dp += 1
                q = r.mapping_quality
                if q != 255:
                    sq += q * q
                    k += 1
                if q == 0:
                    mq0 += 1
                o = (0 if r.flag & 0x40 else 2) + (1 if r.flag & 0x10 else 0)
                ob[o] += 1
                if q == 0:
                    continue
                ob0[o] += 1
                if r.template_length > 1000:
                    isize += 1
                elif r.template_length < -1000:
                    isize -= 1
                cig = r.cigartuples or []
                clip = (cig[0][1] if cig and cig[0][0] == 4 else 0) + (cig[-1][1] if len(cig) > 1 and cig[-1][0] == 4 else 0)
                if clip:
                    sc += 1
            mq = math.sqrt(sq / k) if k else 0.0
            want = {"DP": str(dp), "MQ0": str(mq0), "MQ": "%.2f" % mq, "GC": "%.2f" % gc}
            wantf = {"OB": ",".join(map(str, ob)), "OB0": ",".join(map(str, ob0)), "ISIZE": str(isize),
                     "SC": str(sc)}
            for key, v in want.items():
                if info.get(key) != v:
                    bad.append("%s:%d %s %s != %s" % (c, s + 1, key, info.get(key), v))
            for key, v in wantf.items():
                if fmt.get(key) != v:
                    bad.append("%s:%d %s %s != %s" % (c, s + 1, key, fmt.get(key), v))
    if bad:
        print("\n".join(bad[:20]))
        print("mismatches %d" % len(bad))
    else:
        print("ok %d" % len(recs))


def fmt_g(v):
    return "nan" if v != v else "%g" % v


def table(path):
    rows = []
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            rows.append(line.rstrip("\n").split("\t"))
    return header, rows


def finish(ref, rd, clean, normalized, norm_gc, max_sigma, max_mult, gc_bins):
    contigs = []
    lists = {}
    for c, s, e, info, fmt in vcf_records(rd):
        if c not in lists:
            contigs.append(c)
            lists[c] = []
        dp = float(info["DP"])
        mq0 = float(info["MQ0"])
        v = [dp, float(info["GC"]), float(info["MQ"]), mq0, float(fmt["ISIZE"]), float(fmt["SC"])]
        v += [float(x) for x in fmt["OB"].split(",")] + [float(x) for x in fmt["OB0"].split(",")]
        v.append(1 - mq0 / dp if dp != 0 else 1.0)
        lists[c].append((c, s, e, v))
    lengths = {l.split("\t")[0]: int(l.split("\t")[1]) for l in open(ref + ".fai")}
    for c in contigs:
        last = lists[c][-1]
        lists[c][-1] = (c, last[1], max(last[2], lengths.get(c, 0)), last[3])
    allv = [r[3][0] for c in contigs for r in lists[c]]
    if max_mult > 1:
        M = sum(allv) / len(allv)
        T = M * max_mult
        W = 10
        for c in contigs:
            cand = [r for r in lists[c] if r[3][0] < T]
            x = [r[3][0] for r in cand]
            n = len(x)
            nw = n - W if n > W else 0
            lo, hi = [], []
            for m in range(nw):
                w = x[m + 1:m + 1 + W]
                u = sum(w) / W
                sd = math.sqrt(sum((y - u) ** 2 for y in w) / (W - 1))
                lo.append(max(u - max_sigma * sd, 0))
                hi.append(u + max_sigma * sd)
            L = lambda m: lo[m] if 0 <= m < nw else 1e9
            H = lambda m: hi[m] if 0 <= m < nw else 0.0
            kept = []
            for k in range(n):
                p1, p2, n1, n2 = k - W, k - W - 1, k + 1, k + 2
                if (x[k] >= min(L(p1), L(n1)) and x[k] >= min(L(p2), L(n2)) and x[k] <= max(H(p1), H(n1))
                        and x[k] <= max(H(p2), H(n2))):
                    kept.append(cand[k])
            lists[c] = kept
    bad = compare(clean, contigs, lists)
    n_clean = sum(len(lists[c]) for c in contigs)
    allv = [r[3][0] for c in contigs for r in lists[c]]
    M = sum(allv) / len(allv) if allv else float("nan")
    if not norm_gc:
        for c in contigs:
            for r in lists[c]:
                r[3][0] /= M
                r[3][3] = r[3][0] * r[3][14]
    else:
        B = gc_bins
        def bin_of(r):
            return min(max(int(math.floor(B * r[3][1] / 100)), 0), B - 1)
        s = [0.0] * B
        n = [0] * B
        for c in contigs:
            for r in lists[c]:
                s[bin_of(r)] += r[3][0]
                n[bin_of(r)] += 1
        mean = [0.0 if n[b] == 0 or s[b] > 5 * n[b] * M else s[b] / n[b] for b in range(B)]
        for c in contigs:
            kept = []
            for r in lists[c]:
                m = mean[bin_of(r)]
                if m < 0.00001:
                    continue
                r[3][0] /= m
                r[3][3] = r[3][0] * r[3][14]
                kept.append(r)
            lists[c] = kept
    bad += compare(normalized, contigs, lists)
    if bad:
        print("\n".join(bad[:20]))
        print("mismatches %d" % len(bad))
    else:
        print("ok %d %d" % (n_clean, sum(len(lists[c]) for c in contigs)))


def compare(path, contigs, lists):
    header, rows = table(path)
    want = [[c, str(s), str(e)] + [fmt_g(x) for x in v] for c0 in contigs for c, s, e, v in lists[c0]]
    bad = []
    if len(rows) != len(want):
        bad.append("%s: %d rows, expected %d" % (path, len(rows), len(want)))
    for a, b in zip(rows, want):
        if a != b:
            bad.append("%s: %s != %s" % (path, "\t".join(a), "\t".join(b)))
    return bad


if __name__ == "__main__":
    if sys.argv[1] == "features":
        features(*sys.argv[2:6])
    else:
        a = sys.argv[2:]
        finish(a[0], a[1], a[2], a[3], a[4] == "1", float(a[5]), float(a[6]), int(a[7]))
