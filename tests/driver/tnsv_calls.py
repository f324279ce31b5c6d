#!/usr/bin/env python3
"""Judges structural-variant calls against the planted events of tnsv_sim.py.

Usage: tnsv_calls.py MODE SETDIR CALLS.vcf.gz [WORKDIR]
  MODE fus: PASS lines only (breakend pairs and insertions, also imprecise
            lines); syn: every line (imprecise <DEL>/<DUP>/<INV>);
       truvari: truvari bench --pctseq 0 --refdist 100 --passonly (no
            size limit: the bench set has events over truvari's default
            50 kb) of the imprecise lines against the somatic DEL/DUP/INV events (in
            WORKDIR), printed as "truvari TP-base base-count" beside the
            comparator's "comparator found total" over the same events.
       spans: the imprecise <DEL>/<DUP> lines whose POS and END lie within
            100 bases of the two ends of a somatic event of any type,
            printed as "spans matching lines".
       misses: PASS lines as for fus; WORKDIR is then the data evidence
            file (DATA.vcf.gz). For every somatic event none of whose
            adjacencies is found, a line "miss": the event, its type and
            band, and per adjacency end "contig:b/side=rct" with the largest
            clip support (rct) of a data line of that side within 10 bases
            (0 when none); for an inversion or the translocation with one
            junction found, a line "miss-junction" with the ends of the
            other; then "misses N weak-end W", W counting the missed events
            whose every adjacency has an end with support at or below
            MINSUP (default 3, environment TNSV_MINSUP): the partner search
            only takes breakpoints whose support exceeds it.

Every call and every planted event becomes adjacencies: two reference ends,
each (contig, 0-based breakpoint b, side), side R keeping the bases before b
and side L the bases from b on; an insertion is the adjacency (p, R)-(p, L).
A planted adjacency is found when both ends of a call adjacency lie within
10 bases (breakend and insertion lines) or 100 bases (imprecise lines, their
CIPOS) with the same sides. Prints one line per class:
  TYPE_BAND found total      (DEL, DUP, INV per band 150-499 / 500+; INV
                              counts when one junction is found, INVBOTH
                              when both are; INS per band 50-299 / 300-1000;
                              TRA)
  precision true called      (call adjacencies matching a somatic event)
  germline found total       (germline events with a matching call)
"""
import gzip
import json
import os
import re
import subprocess
import sys


def events(setdir):
    out = []
    for line in open(setdir + "/truth.vcf"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        info = dict(kv.split("=", 1) for kv in f[7].split(";") if "=" in kv)
        out.append({"contig": f[0], "pos": int(f[1]) - 1, "id": f[2], "alt": f[4], "type": info["SVTYPE"],
                    "len": int(info["SVLEN"]), "origin": info["ORIGIN"]})
    return out


def truth_adjacencies(ev):
    c, p, L, t = ev["contig"], ev["pos"], ev["len"], ev["type"]
    if t == "DEL":
        return [((c, p, "R"), (c, p + L, "L"))]
    if t == "DUP":
        return [((c, p + L, "R"), (c, p, "L"))]
    if t == "INV":
        return [((c, p, "R"), (c, p + L, "R")), ((c, p, "L"), (c, p + L, "L"))]
    if t == "INS":
        return [((c, p, "R"), (c, p, "L"))]
    if t == "BND":  # the balanced translocation N[chrB:pb[ at chrA pa
        m = re.match(r"N\[(\w+):(\d+)\[", ev["alt"])
        c2, pb = m.group(1), int(m.group(2)) - 1
        return [((c, p, "R"), (c2, pb, "L")), ((c2, pb, "R"), (c, p, "L"))]
    raise ValueError(t)


def opener(path):
    return gzip.open(path, "rt") if path.endswith(".gz") else open(path)


def call_adjacencies(path, pass_only):
    """(adjacency, tolerance) per call; a breakend pair counts once."""
    out = []
    seen = set()
    for line in opener(path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if pass_only and f[6] != "PASS":
            continue
        c, pos, alt = f[0], int(f[1]), f[4]
        info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in f[7].split(";"))
        if alt.startswith("<"):
            t = alt[1:-1]
            if t not in ("INS", "DEL", "DUP", "INV"):
                continue  # another caller's own forms (symbolic breakends)
            if t == "INS":
                out.append((((c, pos, "R"), (c, pos, "L")), 10, t))
                continue
            end = int(info["END"])
            if t == "DEL":
                out.append((((c, pos, "R"), (c, end, "L")), 100, t))
            elif t == "DUP":
                out.append((((c, end, "R"), (c, pos, "L")), 100, t))
            elif t == "INV":
                out.append((((c, pos, "R"), (c, end, "R")), 100, t))
                out.append((((c, pos, "L"), (c, end, "L")), 100, t))
            continue
        m = re.match(r"^([ACGTN]*)([\[\]])(\w+):(\d+)([\[\]])([ACGTN]*)$", alt)
        if not m:
            raise SystemExit("unexpected ALT %s" % alt)
        if f[2] in seen:
            continue
        seen.add(info.get("MATEID", ""))
        before, br, c2, p2 = m.group(1), m.group(2), m.group(3), int(m.group(4))
        # this end: t first keeps the bases up to POS, else from POS on
        e1 = (c, pos, "R") if before else (c, pos - 1, "L")
        # the mate: [p[ continues right of p, ]p] ends at p
        e2 = (c2, p2 - 1, "L") if br == "[" else (c2, p2, "R")
        out.append(((e1, e2), 10, "BND"))
    return out


def near(a, b, tol):
    return a[0] == b[0] and a[2] == b[2] and abs(a[1] - b[1]) <= tol


def matches(truth, call, tol):
    (t1, t2), (c1, c2) = truth, call
    return (near(t1, c1, tol) and near(t2, c2, tol)) or (near(t1, c2, tol) and near(t2, c1, tol))


def band(ev):
    if ev["type"] == "INS":
        return "50-299" if ev["len"] < 300 else "300-1000"
    return "150-499" if ev["len"] < 500 else "500+"


def truvari(setdir, path, work, evs):
    try:
        import pysam
        import truvari as _  # noqa: F401
    except ImportError as e:
        raise SystemExit("truvari is needed (PyPI truvari, deps/pypi-truvari-packages.txt): %s" % e)
    base = os.path.join(work, "base.vcf")
    with open(base, "w") as f:
        for line in open(setdir + "/truth.vcf"):
            if line.startswith("#CHROM"):
                f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n')
            if line.startswith("#"):
                f.write(line)
        for ev in evs:
            if ev["origin"] != "somatic" or ev["type"] not in ("DEL", "DUP", "INV"):
                continue
            f.write("%s\t%d\t%s\tN\t<%s>\t.\tPASS\tSVTYPE=%s;SVLEN=%d;END=%d\n" % (
                ev["contig"], ev["pos"] + 1, ev["id"], ev["type"], ev["type"], ev["len"], ev["pos"] + 1 + ev["len"]))
    pysam.tabix_index(base, preset="vcf", force=True)
    out = os.path.join(work, "bench")
    subprocess.run([sys.executable, "-m", "truvari", "bench", "-b", base + ".gz", "-c", path, "-o", out,
                    "--pctseq", "0", "--refdist", "100", "--passonly", "--sizemax", "-1"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    summary = json.load(open(os.path.join(out, "summary.json")))
    print("truvari", summary["TP-base"], summary["base cnt"])


def evidence_support(data):
    """(contig, side) -> [(POS, rct)] of the data evidence lines, in file order."""
    out = {}
    for line in opener(data):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        info = dict(kv.split("=", 1) for kv in f[7].split(";") if "=" in kv)
        out.setdefault((f[0], info["type"][:1]), []).append((int(f[1]), int(info["rct"])))
    return out


def misses(evs, calls, data):
    sup = evidence_support(data)
    minsup = int(os.environ.get("TNSV_MINSUP", "3"))

    def end_word(e):
        c, b, side = e
        # a data line's POS - 1 against the 0-based breakpoint, within 10 bases
        return "%s:%d/%s=%d" % (c, b, side, max([k for p, k in sup.get((c, side), []) if abs(p - 1 - b) <= 10] or [0]))
    n = weak = 0
    for ev in evs:
        if ev["origin"] != "somatic":
            continue
        adj = truth_adjacencies(ev)
        found = [any(matches(a, ca, tol) for ca, tol, _ in calls) for a in adj]
        if all(found):
            continue
        key = "TRA" if ev["type"] == "BND" else ev["type"] + "_" + band(ev)
        if any(found):  # an inversion or translocation with one junction: the ends of the other
            print("miss-junction", ev["id"], key, ev["len"],
                  " ".join(end_word(e) for a, f in zip(adj, found) if not f for e in a))
            continue
        n += 1
        words, all_weak = [], True
        for a in adj:
            ends = [end_word(e) for e in a]
            words += ends
            all_weak &= min(int(w.rsplit("=", 1)[1]) for w in ends) <= minsup
        weak += all_weak
        print("miss", ev["id"], key, ev["len"], " ".join(words))
    print("misses", n, "weak-end", weak)


def main():
    mode, setdir, path = sys.argv[1:4]
    evs = events(setdir)
    if mode == "misses":
        misses(evs, call_adjacencies(path, True), sys.argv[4])
        return
    if mode == "truvari":
        truvari(setdir, path, sys.argv[4], evs)
        calls = call_adjacencies(path, True)
        found = total = 0
        for ev in evs:
            if ev["origin"] == "somatic" and ev["type"] in ("DEL", "DUP", "INV"):
                total += 1
                found += any(matches(a, ca, tol) for a in truth_adjacencies(ev) for ca, tol, _ in calls)
        print("comparator", found, total)
        return
    if mode == "spans":
        ends = [(ev["contig"], ev["pos"] + 1, ev["pos"] + 1 + ev["len"]) for ev in evs if ev["origin"] == "somatic"]
        hit = lines = 0
        for line in opener(path):
            f = line.rstrip("\n").split("\t")
            if line.startswith("#") or f[4] not in ("<DEL>", "<DUP>"):
                continue
            end = int(re.search(r"(?:^|;)END=(\d+)", f[7]).group(1))
            lines += 1
            hit += any(c == f[0] and abs(a - int(f[1])) <= 100 and abs(b - end) <= 100 for c, a, b in ends)
        print("spans", hit, lines)
        return
    calls = call_adjacencies(path, mode == "fus")
    counts = {}
    used = [False] * len(calls)
    germ = [0, 0]

    def add(key, hit):
        k = counts.setdefault(key, [0, 0])
        k[0] += hit
        k[1] += 1

    for ev in evs:
        adj = truth_adjacencies(ev)
        hits = []
        for a in adj:
            h = False
            for i, (ca, tol, _) in enumerate(calls):
                if matches(a, ca, tol):
                    h = True
                    if ev["origin"] == "somatic":
                        used[i] = True
            hits.append(h)
        if ev["origin"] == "germline":
            germ[0] += any(hits)
            germ[1] += 1
            continue
        if ev["type"] == "BND":
            add("TRA", any(hits))
        elif ev["type"] == "INV":
            add("INV_" + band(ev), any(hits))
            add("INVBOTH_" + band(ev), all(hits))
        else:
            add(ev["type"] + "_" + band(ev), any(hits))
    for k in sorted(counts):
        print(k, counts[k][0], counts[k][1])
    print("precision", sum(used), len(calls))
    print("germline", germ[0], germ[1])


if __name__ == "__main__":
    main()
