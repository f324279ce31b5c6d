"""Truth sets, labels and expected training files of the germline trainer tests.

usage:
  rows.py truth TRAIN_VCF OUT_VCF SEED
      A two-sample truth comparison VCF (truth sample, query sample; FORMAT
      GT and BD) for a simulated training VCF: per training record a
      seeded choice of TP, FP with a reference genotype, FP with a
      differently written equivalent allele, FP with another allele, a
      truth record sorting after the call, or none.
  rows.py labelvcf TRAIN_VCF OUT_VCF SEED PLOIDY
      The training VCF with a FORMAT LABEL genotype per record (PLOIDY 1:
      the calls made haploid first; "sep": diploid labels that the QD value
      decides).
  rows.py error MODEL ROWS
      The multi-class error of a LightGBM model text on a row file.
  rows.py label TRAIN_VCF TRUTH_VCF|- INFO OUT
      Labels every training record as the trainer must: INFO has one line
      per modelled record (contig, pos, ALT, kind, allele1, allele2,
      ploidy); OUT gets the records that enter the feature context, in file
      order: contig, pos, ALT, label, mirror label ("x": none asked).
  rows.py write ROWS PREFIX HOLDOUT WEIGHT
      The twelve data files PREFIX.{SNP,INDEL}.{train,valid,test}[.weight]
      from ROWS (kind, contig, 0-based position, label, comma-separated values);
      the rows of contig HOLDOUT ("-": none) are the test rows, the others split by
      position modulo 100 (below 80: training).
"""
import random
import sys


def records(path):
    head, recs = [], []
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith("#"):
            head.append(line)
        else:
            recs.append(line.split("\t"))
    return head, recs


def fmt_value(f, key):
    keys = f[8].split(":")
    vals = f[9].split(":")
    d = dict(zip(keys, vals))
    return d.get(key, ".")


def count_alleles(text, counts):
    """The trainer's field walk; -1 for a field that is no number."""
    fields, p, n = 0, 0, len(text)
    while p < n:
        if text[p] == ".":
            fields += 1
            p += 2
            continue
        q = p
        if q < n and text[q] in "+-":
            q += 1
        r = q
        while r < n and text[r].isdigit():
            r += 1
        if r == q:
            return -1
        idx = int(text[p:r])
        if idx < 0 or idx >= len(counts):
            return 0
        counts[idx] += 1
        fields += 1
        p = r + 1
    return fields


def equivalent(tR, tA, qR, qA):
    if len(tR) + len(qA) != len(tA) + len(qR):
        return False
    c = min(len(qA), len(tA))
    if qA[:c] != tA[:c]:
        return False
    if len(qA) < len(tA):
        return tA[len(qA):] == tR[len(qR):]
    if len(tA) < len(qA):
        return qA[len(tA):] == qR[len(tR):]
    return True


def end_of(f):
    return int(f[1]) - 1 + len(f[3])


def make_truth(train, out, seed):
    rng = random.Random(int(seed))
    head, recs = records(train)
    lines = []
    for f in recs:
        alts = f[4].split(",")
        if alts == ["<NON_REF>"]:
            continue
        gt = fmt_value(f, "GT")
        pos, ref = f[1], f[3]
        t = rng.randrange(100)
        row = None
        if t < 45:
            row = [ref, f[4], rng.choice(["0/1", "1/1", gt]), "TP"]
        elif t < 60:
            row = [ref, f[4], rng.choice(["./.", "0/0"]), "FP"]
        elif t < 70 and len(alts) == 1 and len(ref) > len(alts[0]) and len(alts[0]) == 1:
            # The same deletion written against a longer REF.
            nxt = "A"
            row = [ref + nxt, alts[0] + nxt, rng.choice(["0/1", "1/1"]), "FP"]
        elif t < 78:
            other = "<DEL>"
            row = [ref, other, "0/1", "FP"]
        elif t < 84:
            # Same start, longer REF: sorts after the call.
            row = [ref + "AC", ref[0], "0/1", "TP"]
        elif t < 88:
            row = [ref, f[4], "0/1", "N"]
        if row is None:
            continue
        lines.append((f[0], int(pos), row))
        if t < 20 and len(alts) == 2:
            lines.append((f[0], int(pos), [ref, alts[1], "0/1", "FP"]))
    contigs = [l for l in head if l.startswith("##contig")]
    with open(out, "w") as o:
        o.write("##fileformat=VCFv4.2\n")
        o.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        o.write('##FORMAT=<ID=BD,Number=1,Type=String,Description="Decision">\n')
        for c in contigs:
            o.write(c + "\n")
        o.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n")
        order = {c.split("ID=")[1].split(",")[0]: i for i, c in enumerate(contigs)}
        lines.sort(key=lambda x: (order[x[0]], x[1]))
        for contig, pos, (ref, alt, gt, bd) in lines:
            o.write(f"{contig}\t{pos}\t.\t{ref}\t{alt}\t.\t.\t.\tGT:BD\t{gt}:.\t./.:{bd}\n")


def make_label_vcf(train, out, seed, ploidy):
    rng = random.Random(int(seed))
    head, recs = records(train)
    with open(out, "w") as o:
        for h in head:
            if h.startswith("#CHROM"):
                o.write('##FORMAT=<ID=LABEL,Number=1,Type=String,Description="Label">\n')
            o.write(h + "\n")
        for f in recs:
            n = len(f[4].split(","))
            keys = f[8].split(":")
            vals = f[9].split(":")
            d = dict(zip(keys, vals))
            if ploidy == "sep":
                # Four classes that the record's QD separates by
                # construction; calls whose allele count cannot have the
                # class of their QD are left unlabelled.
                qd = float(dict(x.split("=", 1) for x in f[7].split(";") if "=" in x).get("QD", "0"))
                q = 0 if qd < 7.5 else (1 if qd < 15 else (2 if qd < 22.5 else 3))
                if q == 0:
                    label = "0/0"
                elif n == 1:
                    label = "0/1" if q == 1 else ("1/1" if q == 2 else ".")
                else:
                    label = "1/2" if q == 3 else "."
            elif ploidy == "1":
                gt = d["GT"].split("/")
                d["GT"] = gt[-1]
                if "PL" in d:
                    d["PL"] = ",".join(d["PL"].split(",")[: n + 1])
                label = str(rng.randrange(n + 1))
            else:
                a = rng.randrange(n + 1)
                b = rng.randrange(n + 1)
                label = rng.choice([f"{min(a, b)}/{max(a, b)}", "0/1", "1/2", "0", "./."])
            keys.append("LABEL")
            d["LABEL"] = label
            f[8] = ":".join(keys)
            f[9] = ":".join(d[k] for k in keys)
            o.write("\t".join(f) + "\n")


def label_from_counts(counts, c, ploidy, a, b):
    at = lambda i: counts[i] if 0 <= i < len(counts) else 0
    A, B = at(a), at(b)
    if c != ploidy or c != A + at(0) + B:
        return -1
    if A == 1 and B == 1:
        return 3
    if B == 1 and c == 1:
        return 2
    return A


def label(train, truth, info_path, out):
    info = {}
    for line in open(info_path):
        contig, pos, alt, kind, a1, a2, ploidy = line.rstrip("\n").split("\t")
        info[(contig, pos, alt)] = (int(kind), int(a1), int(a2), int(ploidy))
    _, recs = records(train)
    truth_at = {}
    if truth != "-":
        _, trecs = records(truth)
        for t in trecs:
            truth_at.setdefault((t[0], int(t[1]) - 1), []).append(t)
    with open(out, "w") as o:
        for f in recs:
            key = (f[0], f[1], f[4])
            if key not in info:
                continue
            kind, a1, a2, ploidy = info[key]
            alts = f[4].split(",")
            start, end = int(f[1]) - 1, end_of(f)
            if truth != "-":
                # Truth records of the same start that sort before the call:
                # end not larger (equal end: the truth record first).
                pend = sorted((t for t in truth_at.get((f[0], start), []) if end_of(t) <= end),
                              key=lambda t: (end_of(t), t[4].encode()))
                if not pend:
                    continue
                counts = [0] * (1 + len(alts))
                matched = unmatched = 0
                tp = False
                for t in pend:
                    bd = t[10].split(":")[1]
                    if bd == "TP":
                        count_alleles(fmt_value(f, "GT"), counts)
                        matched, unmatched, tp = 1, 0, True
                        break
                    if bd != "FP":
                        continue
                    talts = t[4].split(",")
                    tc = [0] * (1 + len(talts))
                    count_alleles(t[9].split(":")[0], tc)
                    for m, ta in enumerate(talts, 1):
                        hit = False
                        for k, qa in enumerate(alts, 1):
                            if equivalent(t[3], ta, f[3], qa):
                                counts[k] += tc[m]
                                hit = True
                        if hit:
                            matched += 1
                        elif tc[m] != 0:
                            unmatched += 1
                over = not tp and sum(counts[1:]) > 2
                lab = -1
                if matched and not unmatched and not over:
                    if len(alts) == 1:
                        lab = counts[1]
                    elif len(alts) == 2:
                        lab = 3 if counts[1] == 1 and counts[2] == 1 else counts[1]
                mirror = "x"
                if len(alts) == 2 and lab >= 0:
                    mirror = str(3 if counts[1] == 1 and counts[2] == 1 else counts[2])
            else:
                counts = [0] * (1 + len(alts))
                c = count_alleles(fmt_value(f, "LABEL"), counts)
                lab = label_from_counts(counts, c, ploidy, a1, a2)
                mirror = str(label_from_counts(counts, c, ploidy, a2, a1))
            o.write(f"{f[0]}\t{f[1]}\t{f[4]}\t{lab}\t{mirror}\n")


def write(rows, prefix, holdout, weight):
    names = []
    for k in ("SNP", "INDEL"):
        for s in ("train", "valid", "test"):
            names.append(f"{prefix}.{k}.{s}")
    files = {n: open(n, "w") for n in names}
    weights = {n: open(n + ".weight", "w") for n in names}
    w = "%g" % float(weight)
    for line in open(rows):
        kind, contig, pos, lab, values = line.rstrip("\n").split("\t")
        pos = int(pos)
        s = "test" if contig == holdout else ("train" if pos % 100 < 80 else "valid")
        n = f"{prefix}.{'SNP' if kind == '0' else 'INDEL'}.{s}"
        text = ",".join(["%g" % float(v) for v in values.split(",")]) if values else ""
        files[n].write(lab + ("," + text if text else "") + "\n")
        weights[n].write(w + "\n")
    for f in list(files.values()) + list(weights.values()):
        f.close()


def error(model, rows):
    import lightgbm as lgb
    import numpy as np

    x = np.loadtxt(rows, delimiter=",", ndmin=2)
    p = lgb.Booster(model_file=model).predict(x[:, 1:], num_threads=1)
    print("error %.6f rows %d" % (float(np.mean(np.argmax(p, axis=1) != x[:, 0])), len(x)))


def main():
    cmd = sys.argv[1]
    if cmd == "error":
        error(*sys.argv[2:4])
    if cmd == "truth":
        make_truth(*sys.argv[2:5])
    elif cmd == "labelvcf":
        make_label_vcf(*sys.argv[2:6])
    elif cmd == "label":
        label(*sys.argv[2:6])
    elif cmd == "write":
        write(*sys.argv[2:6])


main()
