#!/usr/bin/env python3
"""Judges structural-variant calls against a planted truth with truvari.

Usage: longreadsv_truvari.py TRUVARI_PYTHON REF TRUTH_VCF CALLS_VCF WORKDIR EDGES

The truth's duplications become insertions of their copies (marked ORIG=DUP),
inversions and breakends leave the truth (their recall is 0 by design; calls
near them stay and count in precision). Both sides are left-normalised by
bcftools norm. truvari bench runs with reference distance 500 and size and
sequence similarity 0.7. EDGES are the band edges, comma-separated (for
example 50,1000,10000). Prints one line per type and band:
  TYPE_LO_HI recall precision f1 tp_base fn tp_comp fp
(multi-allelic calls are split first; recall from the truth side, precision from the call side; -1 when a side is
empty), then "DUP recall tp fn", "all recall precision f1 tp_base fn tp_comp fp" over every
type and size, "gt CONCORDANCE", "insid FRACTION COUNT"
(the share of true-positive insertions whose ALT has identity >= 0.97 to the
truth's inserted sequence), "gt_DEL|gt_INS|gt_DUP CONCORDANCE AGREED PAIRS"
(base and call paired by MatchId, duplications by their base record),
"sv_DEL|sv_INS recall precision f1 tp_base fn tp_comp fp" of the deletions
and insertions without the duplications (the calls that match or find one
left out), then by breakends (no sequence), one line each
  DUPB|INV|TRA recall precision f1 tp_base fn tp_comp fp
DUPB: a duplication is found by a DUP or INS call from 500 bp before its
copied stretch to 500 bp after it (a tandem copy can be written anywhere
along it) whose length is within 0.7 of its own; precision over the DUP
calls and the INS calls that find one. INV: a call of both ends within 500
bp of the inversion's (an INV record, or a BND record joining the contig to
itself in the same orientation, t]p] or [p[t). TRA: a breakend record
joining two contigs (BND, or TRA with CHR2 and END) whose two ends are
within 500 bp of a planted junction's.
"""
import gzip
import json
import os
import subprocess
import sys

import Levenshtein


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def records(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            yield line.rstrip("\n").split("\t")


def info(rec):
    out = {}
    for kv in rec[7].split(";"):
        k, _, v = kv.partition("=")
        out[k] = v
    return out


def kind(rec):
    i = info(rec)
    t = i.get("SVTYPE", "")
    n = abs(len(rec[4]) - len(rec[3]))
    if "SVLEN" in i:
        try:
            n = abs(int(i["SVLEN"].split(",")[0]))
        except ValueError:
            pass
    return t, n, i.get("ORIG", "")


def load_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def anchor_calls(calls, ref, out):
    """Writes the calls with unanchored sequence alleles (REF or ALT "N", as
    some callers write them) given the reference base before them."""
    seqs = None
    opener = gzip.open if calls.endswith(".gz") else open
    with opener(calls, "rt") as f, open(out, "w") as o:
        for line in f:
            if line.startswith("#"):
                o.write(line)
                continue
            c = line.rstrip("\n").split("\t")
            if (c[3] == "N" or c[4] == "N") and not c[4].startswith("<") and "[" not in c[4] and "]" not in c[4]:
                if seqs is None:
                    seqs = load_fasta(ref)
                p = int(c[1]) - 1
                a = seqs[c[0]][p - 1] if p >= 1 else "N"
                c[1] = str(p)
                c[3] = a + (c[3] if c[3] != "N" else "")
                c[4] = a + (c[4] if c[4] != "N" else "")
            o.write("\t".join(c) + "\n")


def mate(rec):
    """The other end (contig, position) of a breakend record, or None."""
    a = rec[4]
    for br in "[]":
        if br in a:
            part = a.split(br)[1]
            if ":" in part:
                c, p = part.rsplit(":", 1)
                return c, int(p)
    i = info(rec)
    if "CHR2" in i and "END" in i:
        return i["CHR2"], int(i["END"])
    return None


def same_orientation(alt):
    """t]p] or [p[t: both ends join the same strand (an inversion's)."""
    return (alt.endswith("]") and not alt.startswith("]")) or (alt.startswith("[") and not alt.endswith("["))


def score_line(name, tb, fn, tc, fp):
    rec = tb / (tb + fn) if tb + fn else -1
    pre = tc / (tc + fp) if tc + fp else -1
    f1 = 2 * rec * pre / (rec + pre) if rec > 0 and pre > 0 else 0
    print(f"{name} {rec:.4f} {pre:.4f} {f1:.4f} {tb} {fn} {tc} {fp}")


def breakend_judge(truth, calls, dist=500):
    dups, invs, tras = [], [], []
    for r in records(truth):
        t, n, _ = kind(r)
        if t == "DUP":
            dups.append((r[0], int(r[1]), n))
        elif t == "INV":
            invs.append((r[0], int(r[1]), int(info(r)["END"])))
        elif t == "BND":
            m = mate(r)
            tras.append((r[0], int(r[1]), m[0], m[1]))
    near = lambda a, b: abs(a - b) <= dist
    found = {"DUP": set(), "INV": set(), "TRA": set()}
    tc = {"DUP": 0, "INV": 0, "TRA": 0}
    fp = {"DUP": 0, "INV": 0, "TRA": 0}
    for r in records(calls):
        if r[6] not in ("PASS", "."):
            continue
        t, n, _ = kind(r)
        c, p = r[0], int(r[1])
        hits, cls = [], None
        if t in ("DUP", "INS"):
            hits = [k for k, (tc_, tp, tn) in enumerate(dups)
                    if tc_ == c and tp - tn - dist <= p <= tp + dist and min(n, tn) >= 0.7 * max(n, tn)]
            cls = "DUP" if t == "DUP" or hits else None
        elif t == "INV":
            e = int(info(r).get("END", p))
            hits = [k for k, (tc_, tp, te) in enumerate(invs) if tc_ == c and near(p, tp) and near(e, te)]
            cls = "INV"
        elif t in ("BND", "TRA"):
            m = mate(r)
            if m is None:
                continue
            if m[0] == c:
                if t == "TRA" or not same_orientation(r[4]):
                    continue
                a, b = sorted((p, m[1]))
                hits = [k for k, (tc_, tp, te) in enumerate(invs) if tc_ == c and near(a, tp) and near(b, te)]
                cls = "INV"
            else:
                hits = [k for k, (x, xp, y, yp) in enumerate(tras)
                        if (x, y) in ((c, m[0]), (m[0], c)) and
                        ((x == c and near(p, xp) and near(m[1], yp)) or (y == c and near(p, yp) and near(m[1], xp)))]
                cls = "TRA"
        if cls is None:
            continue
        found[cls].update(hits)
        if hits:
            tc[cls] += 1
        else:
            fp[cls] += 1
    for name, key, truths in (("DUPB", "DUP", dups), ("INV", "INV", invs), ("TRA", "TRA", tras)):
        score_line(name, len(found[key]), len(truths) - len(found[key]), tc[key], fp[key])


def main():
    tpy, ref, truth, calls, work, edges = sys.argv[1:7]
    edges = [int(x) for x in edges.split(",")]
    os.makedirs(work, exist_ok=True)
    base = os.path.join(work, "base.vcf")
    with open(truth) as f, open(base, "w") as o:
        for line in f:
            if line.startswith("##INFO=<ID=SVTYPE"):
                o.write(line)
                o.write('##INFO=<ID=ORIG,Number=1,Type=String,Description="Original type">\n')
                continue
            if line.startswith("#"):
                o.write(line)
                continue
            c = line.rstrip("\n").split("\t")
            if "SVTYPE=INV" in c[7] or "SVTYPE=BND" in c[7] or c[4].startswith("<"):
                continue
            if "SVTYPE=DUP" in c[7]:
                c[7] = c[7].replace("SVTYPE=DUP", "SVTYPE=INS") + ";ORIG=DUP"
            o.write("\t".join(c) + "\n")
    sh(f"bcftools norm -f '{ref}' '{base}' 2>/dev/null | bcftools sort -Oz -o '{work}/b.vcf.gz' 2>/dev/null && "
       f"tabix -f '{work}/b.vcf.gz'")
    anchor_calls(calls, ref, os.path.join(work, "calls.vcf"))
    calls = os.path.join(work, "calls.vcf")
    sh(f"bcftools norm -m -any -c s -f '{ref}' '{calls}' 2>/dev/null | bcftools sort -Oz -o '{work}/c.vcf.gz' 2>/dev/null && "
       f"tabix -f '{work}/c.vcf.gz'")
    out = os.path.join(work, "tv")
    sh(f"rm -rf '{out}'")
    sh(f"'{tpy}' -m truvari bench -b '{work}/b.vcf.gz' -c '{work}/c.vcf.gz' -o '{out}' -r 500 -P 0.7 -O 0.7 "
       f"--pctseq 0.7 --passonly --sizemin 50 >/dev/null 2>&1")
    summary = json.load(open(os.path.join(out, "summary.json")))

    def band(n):
        for a, b in zip(edges, edges[1:]):
            if a <= n < b:
                return f"{a}_{b}"
        return None

    counts = {}
    dup = [0, 0]

    def add(key, slot):
        counts.setdefault(key, [0, 0, 0, 0])[slot] += 1

    for name, slot in (("tp-base", 0), ("fn", 1), ("tp-comp", 2), ("fp", 3)):
        for r in records(os.path.join(out, name + ".vcf.gz")):
            t, n, orig = kind(r)
            if slot < 2 and orig == "DUP":
                dup[slot] += 1
            b = band(n)
            if b and t in ("DEL", "INS"):
                add(f"{t}_{b}", slot)
    for t in ("DEL", "INS"):
        for a, b in zip(edges, edges[1:]):
            k = f"{t}_{a}_{b}"
            tb, fn, tc, fp = counts.get(k, [0, 0, 0, 0])
            rec = tb / (tb + fn) if tb + fn else -1
            pre = tc / (tc + fp) if tc + fp else -1
            f1 = 2 * rec * pre / (rec + pre) if rec > 0 and pre > 0 else 0
            print(f"{k} {rec:.4f} {pre:.4f} {f1:.4f} {tb} {fn} {tc} {fp}")
    print(f"DUP {dup[0] / (dup[0] + dup[1]) if sum(dup) else -1:.4f} {dup[0]} {dup[1]}")
    tb, fn, tc, fp = (summary.get(k) or 0 for k in ("TP-base", "FN", "TP-comp", "FP"))
    rec = tb / (tb + fn) if tb + fn else -1
    pre = tc / (tc + fp) if tc + fp else -1
    f1 = 2 * rec * pre / (rec + pre) if rec > 0 and pre > 0 else 0
    print(f"all {rec:.4f} {pre:.4f} {f1:.4f} {tb} {fn} {tc} {fp}")
    print(f"gt {summary.get('gt_concordance') or 0:.4f}")
    # Identity of true-positive insertions, base and call paired by MatchId.
    bases = {}
    for r in records(os.path.join(out, "tp-base.vcf.gz")):
        i = info(r)
        if i.get("SVTYPE") == "INS":
            bases[i.get("MatchId")] = r[4][1:]
    good = total = 0
    for r in records(os.path.join(out, "tp-comp.vcf.gz")):
        i = info(r)
        if i.get("SVTYPE") != "INS" or i.get("MatchId") not in bases:
            continue
        a, b = bases[i["MatchId"]], r[4][1:]
        total += 1
        d = Levenshtein.distance(a, b)
        if 1 - d / max(len(a), len(b), 1) >= 0.97:
            good += 1
    print(f"insid {good / total if total else -1:.4f} {total}")
    # Genotype concordance per type of the base (duplications apart), base
    # and call paired by MatchId: equal unordered allele pairs.
    def gt_of(r):
        g = r[9].split(":")[0].replace("|", "/").split("/") if len(r) > 9 else ["."]
        return tuple(sorted(g))
    base_gt = {}
    for r in records(os.path.join(out, "tp-base.vcf.gz")):
        t, _, orig = kind(r)
        base_gt[info(r).get("MatchId")] = (orig or t, gt_of(r))
    per = {}
    for r in records(os.path.join(out, "tp-comp.vcf.gz")):
        m = info(r).get("MatchId")
        if m not in base_gt:
            continue
        t, g = base_gt[m]
        c = per.setdefault(t, [0, 0])
        c[0] += gt_of(r) == g
        c[1] += 1
    for t in ("DEL", "INS", "DUP"):
        a, n = per.get(t, [0, 0])
        print(f"gt_{t} {a / n if n else -1:.4f} {a} {n}")
    # Deletions and insertions without the duplications: the truth's
    # duplications leave the base side, and on the call side the calls that
    # matched one or that find one by its breakends (as DUPB below) leave.
    dups = [(r[0], int(r[1]), kind(r)[1]) for r in records(truth) if kind(r)[0] == "DUP"]

    def finds_dup(r):
        t, n, _ = kind(r)
        p = int(r[1])
        return t in ("INS", "DUP") and any(c == r[0] and tp - tn - 500 <= p <= tp + 500 and
                                           min(n, tn) >= 0.7 * max(n, tn) for c, tp, tn in dups)
    dup_ids = {i.get("MatchId") for i in (info(r) for r in records(os.path.join(out, "tp-base.vcf.gz")))
               if i.get("ORIG") == "DUP"}
    sv = {t: [0, 0, 0, 0] for t in ("DEL", "INS")}
    for name, slot in (("tp-base", 0), ("fn", 1), ("tp-comp", 2), ("fp", 3)):
        for r in records(os.path.join(out, name + ".vcf.gz")):
            t, n, orig = kind(r)
            if t not in sv or orig == "DUP":
                continue
            if slot == 2 and info(r).get("MatchId") in dup_ids:
                continue
            if slot == 3 and finds_dup(r):
                continue
            sv[t][slot] += 1
    for t, (tb, fn, tc, fp) in sv.items():
        score_line(f"sv_{t}", tb, fn, tc, fp)
    breakend_judge(truth, os.path.join(work, "calls.vcf"))


if __name__ == "__main__":
    main()
