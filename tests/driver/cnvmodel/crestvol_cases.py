#!/usr/bin/env python3
"""Seeded single-sample read sets for the copy-number model tests, to be
called by the read-depth caller.

crestvol_cases.py OUTDIR SEED CASES [FIRST]

Writes into OUTDIR the shared reference ref.fa (+ .fai, bwa index; chr1
200 kb, chr2 100 kb, chr3 100 kb, drawn from SEED alone) and, for each case k
of FIRST..FIRST+CASES-1 (FIRST defaults to 1), cK.bam (indexed; about 20x of
dwgsim pairs at purity 1, half from each of two haplotypes, read group rgK,
sample CK) and cK.truth.bed: the truth tiling the genome (chrom, 0-based
from, to, copy number), about 20 planted events of CN 0, 1, 3, 4 and 5 in
fixed 500-base bins, 6-9 kb long, between neutral stretches labelled 2.
A case's events and reads depend only on SEED and k, so a case drawn alone
(FIRST) equals the same case drawn in a batch.
Also desc.json (a copy-number model description over the caller's record
keys), hp.json (small training settings) and label.hdr.
"""
import concurrent.futures
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
import sim_files  # noqa: E402

BIN = 500
SLOT = 20000
MODEL_ID = "crestvol-stencil-1"
CONTIGS = [("chr1", 200000), ("chr2", 100000), ("chr3", 100000)]

out, seed, cases = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
first = int(sys.argv[4]) if len(sys.argv) > 4 else 1
os.makedirs(out, exist_ok=True)
P = lambda n: os.path.join(out, n)


def sh(cmd):
    sim_files.shell(out, cmd)


write_fa = sim_files.write_fa


rng = random.Random(seed)
refs = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in CONTIGS}
write_fa(P("ref.fa"), [(c, refs[c]) for c, _ in CONTIGS])
sh("samtools faidx ref.fa && bwa index ref.fa 2>/dev/null")


def events(crng, length):
    """(from, to, cn) tiling [0, length): one event in each slot of 20 kb, in
    bins, with at least 6 kb of neutral copy number on either side."""
    tiles, pos = [], 0
    for slot in range(0, length - SLOT + 1, SLOT):
        start = slot + crng.randint(12, 20) * BIN
        size = crng.randint(12, 18) * BIN
        cn = crng.choice([0, 1, 1, 3, 3, 4, 4, 5])
        tiles.append((pos, start, 2))
        tiles.append((start, start + size, cn))
        pos = start + size
    tiles.append((pos, length, 2))
    return tiles


def make_case(k):
    crng = random.Random(seed * 1000 + k)
    truth = {c: events(crng, n) for c, n in CONTIGS}
    with open(P("c%d.truth.bed" % k), "w") as f:
        for c, _ in CONTIGS:
            for a, b, cn in truth[c]:
                f.write("%s\t%d\t%d\t%d\n" % (c, a, b, cn))
    # The copies of a stretch go to the two haplotypes in place, haplotype 1
    # taking the odd one: tandem copies keep the depth even up to the event's
    # edges (a copy as a contig of its own would lose depth at its ends).
    h1, h2 = [], []
    for c, _ in CONTIGS:
        s1, s2 = [], []
        for a, b, cn in truth[c]:
            piece = refs[c][a:b]
            s1.append(piece * (cn - cn // 2))
            s2.append(piece * (cn // 2))
        h1.append((c, "".join(s1)))
        h2.append((c, "".join(s2)))
    tag = "c%d" % k
    write_fa(P(tag + "h1.fa"), h1)
    write_fa(P(tag + "h2.fa"), h2)
    for i, h in enumerate(("h1", "h2")):
        name = tag + h
        total = sum(len(s) for _, s in (h1 if h == "h1" else h2))
        sh("dwgsim -o 1 -1 100 -2 100 -d 350 -s 30 -N %d -e 0.002 -E 0.003 -r 0 -R 0 -y 0 -H -z %d %s.fa %s "
           ">/dev/null 2>&1" % (total * 10 // 200, seed * 100 + k * 2 + i, name, name))
        for e in ("1", "2"):
            sh("zcat %s.bwa.read%s.fastq.gz | awk 'NR %% 4 == 1 { sub(/^@/, \"@%s_\") } { print }' > %s_r%s.fq"
               % (name, e, name, name, e))
    sh("cat {0}h1_r1.fq {0}h2_r1.fq > {0}_r1.fq && cat {0}h1_r2.fq {0}h2_r2.fq > {0}_r2.fq".format(tag))
    sh("bwa mem -t 2 -R '@RG\\tID:rg%d\\tSM:C%d' ref.fa %s_r1.fq %s_r2.fq 2>/dev/null"
       " | samtools sort -o %s.bam - 2>/dev/null && samtools index %s.bam" % (k, k, tag, tag, tag, tag))
    for n in os.listdir(out):
        if n.startswith((tag + "h", tag + "_")) and (n.endswith(".fq") or n.endswith(".fastq.gz") or n.endswith(".fa")
                                  or ".mutations." in n):
            os.remove(P(n))


with concurrent.futures.ThreadPoolExecutor(3) as pool:
    list(pool.map(make_case, range(first, first + cases)))

desc = {
    "ModelType": "CNVModel",
    "StencilID": MODEL_ID,
    "ModelVersion": 20240615,
    "AlgoName": "Crestvol",
    "AlgoParams": "--target_min_split 500",
    "ambit": 50000,
    "Models": {"diploid": {
        "Features": ["DPS<0>[0]", "DPS<0>[1]", "MQS<0>", "GCS<0>", "SVLEN"],
        "Features_prev": ["DPS<0>[0]"],
        "Features_next": ["DPS<0>[0]"],
    }},
}
with open(P("desc.json"), "w") as f:
    json.dump(desc, f, indent=1)
# Few rows, and labels that follow the truth at each record's start: small,
# shallow trees and neutral records weighted up.
hp = {"diploid": {"num_trees": "150", "early_stopping_round": "25", "min_data_in_leaf": "15",
                  "learning_rate": "0.1", "min_child_weight": "0.01", "num_leaves": "4", "neutral_weight": 2}}
with open(P("hp.json"), "w") as f:
    json.dump(hp, f)
with open(P("label.hdr"), "w") as f:
    f.write('##INFO=<ID=LABEL,Number=1,Type=Integer,Description="True copy number">\n')
