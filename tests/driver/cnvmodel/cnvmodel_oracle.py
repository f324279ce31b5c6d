"""The copy-number model tests' judge.

cnvmodel_oracle.py counts TRAIN_PERCENT HOLDOUT VCF:WEIGHT...
    The training, validation and test set sizes of the labelled records.
cnvmodel_oracle.py apply MODEL.txt INPUT.vcf.gz OUTPUT.vcf.gz THRESHOLD [TRUTH.bed]
    Feature rows from the input (the record's DPS, MQS, GCS, SVLEN, then
    the DPS of the abutting previous and next records, else NaN), the
    Python lightgbm Booster's probabilities, and every output record checked
    against them; prints a JSON summary. With the truth, the accuracy too.
cnvmodel_oracle.py apply-caller MODEL.txt INPUT.vcf.gz OUTPUT.vcf.gz THRESHOLD [TRUTH.bed]
    The same on the read-depth caller's records: the features DPS<0>,
    DPS<1>, MQS<0>, GCS<0>, SVLEN and the neighbours' DPS<0>.
"""
import gzip
import json
import math
import subprocess
import sys

import lightgbm
import numpy as np


def query(path, fmt):
    out = subprocess.run(["bcftools", "query", "-f", fmt, path], check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def value(text):
    return math.nan if text == "." else float(text)


def counts(train_percent, holdout, inputs):
    cut = round(train_percent * 1001)
    n = {"train": 0, "valid": 0, "test": 0}
    for item in inputs:
        path, weight = item.rsplit(":", 1)
        if float(weight) == 0:
            continue
        for chrom, pos, label in query(path, "%CHROM\t%POS\t%INFO/LABEL\n"):
            if label == "." or int(label) < 0:
                continue
            if chrom == holdout:
                n["test"] += 1
            elif (int(pos) - 1) % 1001 < cut:
                n["train"] += 1
            else:
                n["valid"] += 1
    return n


def rows(path):
    recs = query(path, "%CHROM\t%POS\t%INFO/END\t[%DPS\t%MQS\t%GCS]\t%INFO/SVLEN\n")
    return neighbours([(r[0], int(r[1]), int(r[2]), [value(x) for x in r[3:7]]) for r in recs])


def caller_rows(path):
    """The caller's records: DPS<0>, DPS<1>, MQS<0>, GCS<0>, SVLEN from the
    file's own text (bcftools query would round the floats)."""
    recs = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            col = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) for kv in col[7].split(";") if "=" in kv)
            fmt = dict(zip(col[8].split(":"), col[9].split(":")))
            dps = fmt["DPS"].split(",")
            own = [value(dps[0]), value(dps[1]), value(fmt["MQS"].split(",")[0]), value(fmt["GCS"].split(",")[0]),
                   value(info["SVLEN"])]
            recs.append((col[0], int(col[1]), int(info["END"]), own))
    return neighbours(recs)


def neighbours(recs):
    """Rows of own values, then the first value of the abutting previous and
    next records on the contig, else NaN."""
    out = []
    for i, (chrom, pos, end, own) in enumerate(recs):
        prev = nxt = math.nan
        if i > 0 and recs[i - 1][0] == chrom and recs[i - 1][2] == pos - 1:
            prev = recs[i - 1][3][0]
        if i + 1 < len(recs) and recs[i + 1][0] == chrom and recs[i + 1][1] == end + 1:
            nxt = recs[i + 1][3][0]
        out.append(((chrom, pos), own + [prev, nxt], end))
    return out


def truth_cn(bed):
    tiles = {}
    with open(bed) as f:
        for line in f:
            c, a, b, cn = line.split()
            tiles.setdefault(c, []).append((int(a), int(b), int(cn)))
    return tiles


def mostly_inside(tiles, chrom, start, end):
    """The truth copy number covering more than half of [start, end)."""
    for a, b, cn in tiles.get(chrom, []):
        if min(b, end) - max(a, start) > (end - start) / 2:
            return cn
    return None


def apply(model_txt, input_vcf, output_vcf, threshold, bed=None, layout=rows):
    booster = lightgbm.Booster(model_file=model_txt)
    data = layout(input_vcf)
    probs = booster.predict(np.array([d[1] for d in data], dtype=float))
    written = {}
    for r in query(output_vcf, "%CHROM\t%POS\t%ALT\t%QUAL\t%FILTER\t%INFO/CN\t%INFO/ML_PROB\t%INFO/PROBS\t"
                               "%INFO/SVTYPE\t[%GT]\n"):
        written[(r[0], int(r[1]))] = r
    s = {"records": len(data), "written": len(written), "bad_probs": 0, "bad_cn": 0, "bad_ml": 0, "bad_filter": 0,
         "bad_alt": 0, "bad_gt": 0, "bad_qual": 0, "bad_svtype": 0, "bad_presence": 0, "max_prob_diff": 0.0}
    tiles = truth_cn(bed) if bed else None
    cnv_total = cnv_good = neutral_total = neutral_good = 0
    for (key, _, end), p in zip(data, probs):
        m = int(np.argmax(p))
        dropped = m == 2 and p[2] > threshold
        r = written.get(key)
        if (r is None) != dropped:
            s["bad_presence"] += 1
        if tiles is not None:
            cn = mostly_inside(tiles, key[0], key[1] - 1, end)
            if cn is not None and cn != 2:
                cnv_total += 1
                cnv_good += r is not None and r[4] == "PASS" and int(r[5]) == min(cn, 4)
            elif cn == 2:
                neutral_total += 1
                neutral_good += r is None or r[4] == "MLrejected"
        if r is None:
            continue
        got = [float(x) for x in r[7].split(",")]
        diff = max(abs(a - b) for a, b in zip(got, p))
        s["max_prob_diff"] = max(s["max_prob_diff"], diff)
        s["bad_probs"] += diff > 0.005 + 1e-9
        s["bad_cn"] += int(r[5]) != m
        s["bad_ml"] += abs(float(r[6]) - (1 - p[m])) > 0.005 + 1e-9
        s["bad_filter"] += r[4] != ("MLrejected" if m == 2 else "PASS")
        s["bad_alt"] += r[2] != ("<DEL>" if m < 2 else "<DUP>" if m > 2 else ".")
        s["bad_svtype"] += r[8] != "CNV"
        gt = "0/0" if m == 2 else ("1/1" if m == 0 else "0/1") if m < 2 else "0/1" if m == 3 else "./."
        s["bad_gt"] += r[9] != gt
        q = -10 * math.log10(p[2]) if p[2] > 0 else math.inf
        qual = float(r[3])
        # QUAL is printed with two decimals.
        s["bad_qual"] += not (abs(qual - q) <= max(0.0051, 1e-6 * abs(q)) or (math.isinf(q) and math.isinf(qual)))
    if tiles is not None:
        s["cnv_records"] = cnv_total
        s["cnv_recall"] = cnv_good / cnv_total if cnv_total else 0.0
        s["neutral_records"] = neutral_total
        s["neutral_rejected"] = neutral_good / neutral_total if neutral_total else 0.0
    return {k: (float(v) if isinstance(v, (float, np.floating)) else int(v)) for k, v in s.items()}


def main():
    if sys.argv[1] == "counts":
        print(json.dumps(counts(float(sys.argv[2]), sys.argv[3], sys.argv[4:])))
    else:
        layout = caller_rows if sys.argv[1] == "apply-caller" else rows
        print(json.dumps(apply(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]),
                               sys.argv[6] if len(sys.argv) > 6 else None, layout)))


main()
