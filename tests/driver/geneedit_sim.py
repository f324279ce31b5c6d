"""Simulated amplicon editing for the gene-editing evaluator.

  geneedit_sim.py sim DIR     seeded reference with 20 amplicons, a BED of
                              named targets, art_illumina amplicon pairs per
                              allele with exact pair counts (treated T, mock
                              M, third sample X), bwa mem alignments; the
                              truth in DIR/truth.json
  geneedit_sim.py fisher A,B,C,D ...
                              the one-sided p-value of each table by scipy
  geneedit_sim.py judge DIR   checks DIR/out* against the truth, against a
                              pysam recomputation of the substitution counts
                              and against scipy's one-sided Fisher test;
                              prints every failure, exits 1 on any
"""
import json
import os
import random
import subprocess
import sys

READ_LEN = 150
TREATED_PAIRS = 300
MOCK_PAIRS = 300
X_PAIRS = 100
REF_LEN = 110000
B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def read_hash(name):
    h = 0
    for c in name.encode():
        h = (h * 131 + c) & 0xFFFFFFFF
    return "".join(B64[(h >> (6 * i)) & 63] for i in range(5))


def other(b, rng):
    return rng.choice([x for x in "ACGT" if x != b])


# The outcomes of each amplicon: (kind, size) with its treated fraction.
def outcomes():
    dels = [1, 5, 12, 20, 30, 2, 16]
    plan = []
    for k in range(20):
        if k < 5:
            plan.append([("del", dels[k])])
        elif k < 9:
            plan.append([("ins", [1, 3, 6, 10][k - 5])])
        elif k < 12:
            plan.append([("sub", 1)])
        elif k < 14:
            plan.append([("sub", 2)])
        elif k == 14:
            plan.append([("del", 3), ("ins", 2), ("sub", 1)])
        elif k == 15:
            plan.append([("del", 150)])
        elif k == 16:
            plan.append([("del", 2)])
        elif k == 17:
            plan.append([("ins", 4)])
        elif k == 18:
            plan.append([("sub", 1)])
        else:
            plan.append([("del", 16)])
    return plan


SNP_TARGET = 9  # a heterozygous SNP shared by both samples
BORDER_TARGET = 3  # placed across locus 20000


def simulate(d):
    rng = random.Random(20261217)
    ref = "".join(rng.choice("ACGT") for _ in range(REF_LEN))
    ref = list(ref)
    with open(os.path.join(d, "ref.fa"), "w") as f:
        s = "".join(ref)
        f.write(">chrS\n" + "\n".join(s[i:i + 60] for i in range(0, len(s), 60)) + "\n")
    ref = "".join(ref)
    plan = outcomes()
    truth = {"targets": []}
    bed = []
    fasta = {"t": [], "m": [], "x": []}  # (name, sequence, pairs)
    for k, outs in enumerate(plan):
        big = any(kind == "del" and size >= 100 for kind, size in outs)
        length = 340 if big else rng.randint(250, 270)
        cut_off = 120 if big else length // 2
        if k == BORDER_TARGET:
            start = 20000 - cut_off
        else:
            start = 3000 + k * 5200
        amp = ref[start:start + length]
        cut = start + cut_off
        name = "tg%02d" % k
        bed.append((cut - 20, cut + 20, name))
        fracs = [rng.choice(range(3, 21)) for _ in outs] if len(outs) > 1 else [rng.choice(range(3, 61))]
        alleles = []  # (sequence relative to amplicon, fraction, kind, size)
        info = {"name": name, "start": cut - 20, "end": cut + 20, "sub": 0, "del": 0, "ins": 0, "nonref": 0}
        for (kind, size), frac in zip(outs, fracs):
            c = cut_off
            if kind == "del":
                seq = amp[:c] + amp[c + size:]
            elif kind == "ins":
                seq = amp[:c] + "".join(rng.choice("ACGT") for _ in range(size)) + amp[c:]
            else:
                seq = list(amp)
                seq[c] = other(seq[c], rng)
                if size == 2:
                    seq[c + 3] = other(seq[c + 3], rng)
                seq = "".join(seq)
            pairs = TREATED_PAIRS * frac // 100
            alleles.append((seq, pairs, kind, size))
            if kind == "del" and size >= 100:
                info["nonref"] += pairs
            else:
                info[kind] += pairs
        wt_pairs = TREATED_PAIRS - sum(a[1] for a in alleles)
        alleles.append((amp, wt_pairs, "wt", 0))
        info["total"] = TREATED_PAIRS
        if k == SNP_TARGET:
            p = cut_off - 10
            snp = other(amp[p], rng)
            info["snp"] = start + p
            split = []
            for seq, pairs, kind, size in alleles:
                half = pairs // 2
                split.append((seq, pairs - half, kind, size))
                split.append((seq[:p] + snp + seq[p + 1:], half, kind, size))
            alleles = split
            fasta["m"].append(("%s_m0" % name, amp, MOCK_PAIRS - MOCK_PAIRS // 2))
            fasta["m"].append(("%s_m1" % name, amp[:p] + snp + amp[p + 1:], MOCK_PAIRS // 2))
        else:
            fasta["m"].append(("%s_m0" % name, amp, MOCK_PAIRS))
        for i, (seq, pairs, kind, size) in enumerate(alleles):
            fasta["t"].append(("%s_t%d" % (name, i), seq, pairs))
        # The third sample: a 4-base deletion at the cut in half its pairs.
        fasta["x"].append(("%s_x0" % name, amp, X_PAIRS // 2))
        fasta["x"].append(("%s_x1" % name, amp[:cut_off] + amp[cut_off + 4:], X_PAIRS - X_PAIRS // 2))
        truth["targets"].append(info)
    with open(os.path.join(d, "targets.bed"), "w") as f:
        for s, e, n in sorted(bed):
            f.write("chrS\t%d\t%d\t%s\n" % (s, e, n))
    truth["order"] = [n for s, e, n in sorted(bed)]
    with open(os.path.join(d, "truth.json"), "w") as f:
        json.dump(truth, f)
    sh("cd '%s' && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null" % d)
    seed = 7
    for sample, rg in (("t", "T"), ("m", "M"), ("x", "X")):
        parts1, parts2 = [], []
        for name, seq, pairs in fasta[sample]:
            if pairs <= 0:
                continue
            fa = os.path.join(d, name + ".fa")
            with open(fa, "w") as f:
                f.write(">%s\n%s\n" % (name, seq))
            seed += 1
            out = os.path.join(d, name + "_")
            # One run per allele with its own read-name prefix.
            sh("art_illumina -q -ss HS25 -amp -p -na -l %d -c %d -qs 10 -qs2 10 -ir 0 -ir2 0 -dr 0 -dr2 0 "
               "-rs %d -d %s -i '%s' -o '%s' >/dev/null 2>&1" % (READ_LEN, pairs, seed, name, fa, out))
            parts1.append(out + "1.fq")
            parts2.append(out + "2.fq")
        sh("cat %s > '%s/%s_1.fq' && cat %s > '%s/%s_2.fq'" %
           (" ".join("'%s'" % p for p in parts1), d, sample, " ".join("'%s'" % p for p in parts2), d, sample))
        sh("cd '%s' && bwa mem -t 2 -R '@RG\\tID:%s\\tSM:%s' ref.fa %s_1.fq %s_2.fq 2>/dev/null | "
           "samtools sort -o %s.bam - 2>/dev/null && samtools index %s.bam" % (d, sample, rg, sample, sample, sample,
                                                                            sample))
        for p in parts1 + parts2:
            os.remove(p)


# ---------------------------------------------------------------- judge

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def rows(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def fisher_one_sided(a, b, c, d):
    """'less' below the mode of the treated alt count's hypergeometric
    distribution, 'greater' above it, the smaller at the mode; at most 1."""
    import numpy as np
    import scipy.stats as st
    M, n, N = a + b + c + d, a + b, a + c
    lo, hi = max(0, N - (M - n)), min(n, N)
    ks = np.arange(lo, hi + 1)
    mode = ks[np.argmax(st.hypergeom.pmf(ks, M, n, N))]
    less = st.fisher_exact([[a, b], [c, d]], alternative="less")[1]
    greater = st.fisher_exact([[a, b], [c, d]], alternative="greater")[1]
    p = less if a < mode else greater if a > mode else min(less, greater)
    return min(p, 1.0)


def judge(d):
    import pysam
    truth = json.load(open(os.path.join(d, "truth.json")))
    targets = {t["name"]: t for t in truth["targets"]}
    ref = pysam.FastaFile(os.path.join(d, "ref.fa")).fetch("chrS")

    # The VCF: readable, matching the reference, one PV per ALT.
    vcf = pysam.VariantFile(os.path.join(d, "out.vcf.gz"))
    check(list(vcf.header.samples) == ["T", "M"], "samples %s" % list(vcf.header.samples))
    raw = subprocess.run("gzip -dc '%s/out.vcf.gz' | grep -v '^#'" % d, shell=True, capture_output=True,
                         text=True).stdout.splitlines()
    records = [line.split("\t") for line in raw]
    check(len(records) > 0, "no records")
    for r in records:
        nalt = len(r[4].split(","))
        pv = r[7].split("=")[1].split(",")
        check(r[7].startswith("PV=") and len(pv) == nalt, "PV of %s" % r[1])
        check(all(len(p.split(".")[1]) == 3 for p in pv), "PV format %s" % r[7])
        check(r[9].startswith("./.:") and r[10].startswith("./.:"), "GT of %s" % r[1])

    # Substitution records against a pysam recomputation.
    bams = {s: pysam.AlignmentFile(os.path.join(d, s + ".bam")) for s in ("t", "m")}
    checked = 0
    for r in records:
        if len(r[3]) != 1 or len(r[4]) != 1 or r[4] == "<NON_REF>":
            continue
        m = int(r[1]) - 1
        alt = r[4]
        for col, s in ((9, "t"), (10, "m")):
            altset, refset = set(), set()
            for a in bams[s].fetch("chrS", max(0, m - 1), m + 2):
                if a.flag & 0x704 or a.mapping_quality < 10:
                    continue
                if not (a.reference_start <= m + 1 and a.reference_end >= m):
                    continue
                shows = False
                for qpos, rpos in a.get_aligned_pairs(matches_only=True):
                    if rpos == m:
                        shows = a.query_sequence[qpos] == alt and a.query_qualities[qpos] >= 6
                        break
                (altset if shows else refset).add(read_hash(a.query_name))
            fmt = dict(zip(r[8].split(":"), r[col].split(":")))
            want_ad = "%d,%d" % (len(refset), len(altset))
            check(fmt["AD"] == want_ad, "AD %s at %d sample %s: %s, pysam %s" % (fmt["AD"], m + 1, s, fmt["AD"], want_ad))
            check(fmt["DP"] == str(len(refset) + len(altset)), "DP at %d sample %s" % (m + 1, s))
            want_hash = "|".join(sorted(altset)) if altset else "."
            check(fmt["ReadHash"] == want_hash, "ReadHash at %d sample %s" % (m + 1, s))
        checked += 1
    check(checked >= 5, "only %d substitution records checked" % checked)

    # The summary: header, genome order, fractions.
    summary = rows(os.path.join(d, "out_summary.txt"))
    check(len(summary[0]) == 29, "summary header has %d columns" % len(summary[0]))
    check([x[0] for x in summary[1:]] == truth["order"], "summary order %s" % [x[0] for x in summary[1:]])
    col = {name: i for i, name in enumerate(summary[0])}
    by_vcf = {}
    for r in records:
        by_vcf.setdefault(int(r[1]) - 1, []).append(r)
    for line in summary[1:]:
        t = targets[line[0]]
        tot = float(t["total"])
        pct = lambda key: float(line[col[key]])
        sub, dl, ins, nr = (100 * t[k] / tot for k in ("sub", "del", "ins", "nonref"))
        for key, want in (("treatment_Substitutions%", sub), ("treatment_Deletions%", dl),
                          ("treatment_Insertions%", ins), ("treatment_Indels%", dl + ins),
                          ("treatment_Modified_without_NON_REF%", sub + dl + ins)):
            check(abs(pct(key) - want) <= 2, "%s %s %.2f, simulated %.2f" % (t["name"], key, pct(key), want))
        if t["nonref"]:
            total = int(line[col["total_reads_treatment"]])
            got = 100.0 * int(line[col["treatment_NON_REF"]]) / max(total, 1)
            check(abs(got - nr) <= 2, "%s NON_REF %.2f, simulated %.2f" % (t["name"], got, nr))
            check(abs(pct("treatment_Modified_with_NON_REF%") - nr) <= 2, "%s with NON_REF" % t["name"])
        for key in col:
            if key.startswith("control_") and key.endswith("%"):
                check(pct(key) <= 1.0, "%s %s %.2f" % (t["name"], key, pct(key)))
        check(int(line[col["total_reads_control"]]) > 0, "%s has no control reads" % t["name"])

        # Per-target files.
        p = os.path.join(d, "out_%s_" % t["name"])
        header = ("#CHROM\tStart\tEnd\tRef\tAlt\ttreatment_ReadHash\tcontrol_ReadHash\tregion\ttotal_reads_treatment\t"
                  "edit_reads_treatment\ttotal_reads_control\tedit_reads_control\tpvalue\tdiff_len")
        for suffix in ("mutations.txt", "non_ref.txt"):
            mut = rows(p + suffix)
            check("\t".join(mut[0]) == header, "%s%s header" % (p, suffix))
            for row in mut[1:]:
                start = int(row[1])
                refb, altb = row[3], row[4]
                substitution = "-" not in (refb, altb) and altb != "<NON_REF>" and len(refb) == len(altb)
                anchor = start if substitution else start - 1
                found = None
                for rec in by_vcf.get(anchor, []):
                    alts = rec[4].split(",")
                    for i, a in enumerate(alts):
                        if altb == "<NON_REF>":
                            ok = a == "<NON_REF>"
                        elif refb == "-":
                            ok = a == rec[3][0] + altb + rec[3][1:]
                        elif altb == "-":
                            ok = rec[3][1:1 + len(refb)] == refb and a == rec[3][0] + rec[3][1 + len(refb):]
                        else:
                            ok = rec[3][:len(refb)] == refb and a == altb + rec[3][len(refb):]
                        if ok:
                            found = (rec, i)
                check(found is not None, "%s row %s not in the VCF" % (t["name"], row[:5]))
                check(altb == "<NON_REF>" or refb == "-" or altb == "-" or len(refb) == len(altb),
                      "%s row %s is not anchor-free" % (t["name"], row[:5]))
                if found and altb != "<NON_REF>":
                    rec, i = found
                    fmt = dict(zip(rec[8].split(":"), rec[9].split(":")))
                    vcf_hashes = set(fmt["ReadHash"].split(",")[i].split("|")) - {"."}
                    table_hashes = set(row[5].split("|")) - {"."}
                    if substitution:
                        check(vcf_hashes == table_hashes, "%s hashes of %s" % (t["name"], row[:5]))
                    else:
                        check(vcf_hashes <= table_hashes, "%s hashes of %s" % (t["name"], row[:5]))
                # The p-value against scipy.
                dt, at, dm, am = (int(x) for x in row[8:12])
                maf = am / (dm if dm else 1)
                want = fisher_one_sided(at, am, max(0, dt - at), max(0, dm - am)) if (dm >= 10 and 0 < maf < 1) else 0
                check(row[12] == "%.3f" % want, "%s pvalue %s, scipy %.3f" % (t["name"], row[12], want))
        for which in ("treatment", "control"):
            freq = rows(p + "mutations_frequency_%s.txt" % which)
            check(freq[0] == ["POS", "Substitutions", "Insertions", "Deletions", "Indels", "Modified",
                              "Substitutions%", "Insertions%", "Deletions%", "Indels%", "Modified%"], "freq header")
            nuc = rows(p + "nucleotide_frequency_%s.txt" % which)
            check(nuc[0] == ["POS", "Nucleotide", "A", "G", "C", "T", "-", "A%", "G%", "C%", "T%", "-%"], "nuc header")
            total = int(line[col["total_reads_%s" % which]])
            for n in nuc[1:]:
                check(sum(int(x) for x in n[2:7]) == total, "%s %s nucleotide row %s sums to %d" %
                      (t["name"], which, n[0], sum(int(x) for x in n[2:7])))
                check(n[1] == ref[int(n[0])], "reference base at %s" % n[0])
            if which == "treatment":
                subs = [int(x[1]) for x in freq[1:]]
                s_all = int(line[col["treatment_Substitutions"]])
                check(max(subs) <= s_all <= sum(subs), "%s substitution union" % t["name"])
                dels = [int(x[3]) for x in freq[1:]]
                d_all = int(line[col["treatment_Deletions"]])
                check(max(dels) <= d_all <= max(sum(dels), 0), "%s deletion union" % t["name"])
        if t["del"] or t["ins"]:
            sizes = rows(p + "normalized_indel_size_ratio_treatment.txt")
            check(sizes[0] == ["Indel size", "Normalized ratio%"], "indel size header")
            vals = [int(x[0]) for x in sizes[1:]]
            check(vals == sorted(vals), "%s indel sizes not ascending" % t["name"])
            check(abs(sum(float(x[1]) for x in sizes[1:]) - 100) < 0.1, "%s indel ratios" % t["name"])

    # The shared SNP is an edit in neither sample.
    snp = [t for t in truth["targets"] if "snp" in t][0]
    line = [x for x in summary[1:] if x[0] == snp["name"]][0]
    check(abs(float(line[col["treatment_Substitutions%"]]) - 100.0 * snp["sub"] / snp["total"]) <= 2, "SNP target")
    check(float(line[col["control_Substitutions%"]]) == 0, "SNP counted in the mock")

    for f in failures:
        print("FAIL: " + f)
    print("%d substitution records recomputed, %d failures" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "sim":
        simulate(sys.argv[2])
    elif sys.argv[1] == "fisher":
        for t in sys.argv[2:]:
            print("%.17g" % fisher_one_sided(*(int(x) for x in t.split(","))))
    else:
        sys.exit(judge(sys.argv[2]))
