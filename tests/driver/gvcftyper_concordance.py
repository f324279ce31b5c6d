#!/usr/bin/env python3
"""Per-sample genotype concordance of a joint VCF against a truth VCF.

usage: gvcftyper_concordance.py TRUTH.vcf CALLS.vcf[.gz]
Reads the calls through `bcftools query`. Every allele is compared in its
trimmed form (position, REF, ALT); "*" counts as the reference allele. A
truth site missing from the calls is a homozygous-reference call. Prints one
line per sample: name, SNV concordance, indel concordance, SNV sites, indel
sites; then "all" over every sample.
"""
import subprocess
import sys


def trim(pos, ref, alt):
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    while len(ref) > 1 and len(alt) > 1 and ref[0] == alt[0]:
        ref, alt, pos = ref[1:], alt[1:], pos + 1
    return (pos, ref, alt)


def records(lines):
    for line in lines:
        if not line or line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        yield f


def main():
    truth_path, calls_path = sys.argv[1], sys.argv[2]
    with open(truth_path) as fh:
        tlines = fh.readlines()
    samples = [l.rstrip("\n").split("\t")[9:] for l in tlines if l.startswith("#CHROM")][0]
    out = subprocess.run(["bcftools", "query", "-H", "-f", "%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n", calls_path],
                         check=True, capture_output=True, text=True).stdout.splitlines()
    head = out[0].lstrip("# ").split("\t")
    csamples = [h.split("]", 1)[1].rsplit(":", 1)[0] for h in head[4:]]
    col = {s: i for i, s in enumerate(csamples)}
    # Normalised ALT key -> list of called records (chrom, alleles keys, gts).
    called = {}
    for f in out[1:]:
        f = f.split("\t")
        chrom, pos, ref, alts = f[0], int(f[1]), f[2], f[3].split(",")
        keys = ["R"]
        for a in alts:
            keys.append("R" if a in ("*", "<*:DEL>") or a.startswith("<") else (chrom,) + trim(pos, ref, a))
        rec = (keys, f[4:])
        for k in keys[1:]:
            if k != "R":
                called.setdefault(k, []).append(rec)
    stats = {s: [0, 0, 0, 0] for s in samples}  # snv ok, snv n, indel ok, indel n
    for f in records(tlines):
        chrom, pos, ref, alts = f[0], int(f[1]), f[3], f[4].split(",")
        tkeys = ["R"] + [(chrom,) + trim(pos, ref, a) for a in alts]
        snv = all(len(a) == 1 for a in alts) and len(ref) == 1
        rec = None
        for k in tkeys[1:]:
            if k in called:
                rec = called[k][0]
                break
        for si, s in enumerate(samples):
            g = f[9 + si].replace("|", "/").split("/")
            truth = sorted(str(tkeys[int(x)]) for x in g)
            if rec is None:
                got = ["R", "R"]
            else:
                cg = rec[1][col[s]].replace("|", "/").split("/")
                got = []
                for x in cg:
                    if x == ".":
                        got.append("missing")
                    else:
                        k = rec[0][int(x)]
                        got.append(str(k) if k == "R" or k in tkeys else "other")
            ok = sorted(got) == truth
            st = stats[s]
            if snv:
                st[0] += ok
                st[1] += 1
            else:
                st[2] += ok
                st[3] += 1
    tot = [0, 0, 0, 0]
    for s in samples:
        st = stats[s]
        for i in range(4):
            tot[i] += st[i]
        print("%s\t%.4f\t%.4f\t%d\t%d" % (s, st[0] / max(1, st[1]), st[2] / max(1, st[3]), st[1], st[3]))
    print("all\t%.4f\t%.4f\t%d\t%d" % (tot[0] / max(1, tot[1]), tot[2] / max(1, tot[3]), tot[1], tot[3]))


if __name__ == "__main__":
    main()
