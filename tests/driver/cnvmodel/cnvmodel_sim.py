"""Seeded copy-number call sets for the copy-number model tests.

cnvmodel_sim.py SEED [CASES] [SCALE]

Writes ref.fa (chr1, chr2, chr3), and per case k (1..CASES, default 9)
sK.vcf: segment records tiling the genome in the call layout (INFO END,
SVLEN, CNT; FORMAT DPS, MQS, GCS of one sample; the header line
PelmorixModelID), and sK.truth.bed: the truth tiling the genome (chrom,
0-based from, to, copy number), planted events of CN 0, 1, 3, 4 and 5 in
fixed bins between neutral stretches labelled 2. Segment boundaries follow
the truth, with a few neutral stretches cut in two. Also desc.json (the
model description), hp.json (small training settings) and label.hdr.
SCALE multiplies the contig lengths (the benchmark scales up).
"""
import json
import random
import sys

BIN = 500
MODEL_ID = "cnv-stencil-1"


def contigs(scale):
    return [("chr1", 200000 * scale), ("chr2", 100000 * scale), ("chr3", 100000 * scale)]


def write_ref(rng, scale):
    with open("ref.fa", "w") as f:
        for name, length in contigs(scale):
            f.write(">%s\n" % name)
            seq = "".join(rng.choice("ACGT") for _ in range(length))
            for i in range(0, length, 60):
                f.write(seq[i:i + 60] + "\n")


def truth_tiling(rng, length, events):
    """(from, to, cn) tiling [0, length) in bins; events planted apart."""
    tiles = []
    pos = 0
    nbins = length // BIN
    # Event starts in fixed bins, one at a random bin of each stretch of 30.
    slots = sorted(b + rng.randint(0, 8) for b in rng.sample(range(4, nbins - 30, 30), events))
    for s in slots:
        start = s * BIN
        if start <= pos:
            continue
        tiles.append((pos, start, 2))
        size = rng.randint(4, 20) * BIN
        cn = rng.choice([0, 0, 1, 1, 3, 3, 4, 5])
        tiles.append((start, start + size, cn))
        pos = start + size
    tiles.append((pos, length, 2))
    return tiles


def depth(rng, cn):
    base = 0.04 if cn == 0 else cn / 2.0
    return max(0.0, base * (1 + rng.gauss(0, 0.07)) + rng.gauss(0, 0.02))


def header(scale, with_id=True):
    h = ["##fileformat=VCFv4.2"]
    for name, length in contigs(scale):
        h.append("##contig=<ID=%s,length=%d>" % (name, length))
    if with_id:
        h.append("##PelmorixModelID=" + MODEL_ID)
    h += [
        '##FILTER=<ID=PASS,Description="All filters passed">',
        '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">',
        '##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Segment length">',
        '##INFO=<ID=CNT,Number=1,Type=Integer,Description="Bins in the segment">',
        '##FORMAT=<ID=DPS,Number=1,Type=Float,Description="Normalised depth">',
        '##FORMAT=<ID=MQS,Number=1,Type=Float,Description="Mapping quality">',
        '##FORMAT=<ID=GCS,Number=1,Type=Float,Description="GC fraction">',
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1",
    ]
    return "\n".join(h) + "\n"


def write_case(rng, k, scale):
    records, truth = [], []
    for name, length in contigs(scale):
        events = {"chr1": 10, "chr2": 5, "chr3": 5}[name] * scale
        for a, b, cn in truth_tiling(rng, length, events):
            truth.append("%s\t%d\t%d\t%d\n" % (name, a, b, cn))
            pieces = [(a, b)]
            if cn == 2 and b - a > 8 * BIN and rng.random() < 0.5:
                cut = a + rng.randint(2, (b - a) // BIN - 2) * BIN
                pieces = [(a, cut), (cut, b)]
            for x, y in pieces:
                records.append("%s\t%d\t.\tN\t.\t.\tPASS\tEND=%d;SVLEN=%d;CNT=%d\tDPS:MQS:GCS\t%.4f:%.2f:%.3f\n" % (
                    name, x + 1, y, y - x, (y - x) // BIN, depth(rng, cn), 60 - abs(rng.gauss(0, 2)),
                    0.4 + rng.gauss(0, 0.03)))
    with open("s%d.vcf" % k, "w") as f:
        f.write(header(scale))
        f.writelines(records)
    with open("s%d.truth.bed" % k, "w") as f:
        f.writelines(truth)


def main():
    seed = int(sys.argv[1])
    cases = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    scale = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    rng = random.Random(seed)
    write_ref(rng, scale)
    for k in range(1, cases + 1):
        write_case(rng, k, scale)
    desc = {
        "ModelType": "CNVModel",
        "StencilID": MODEL_ID,
        "ModelVersion": 20240615,
        "AlgoName": "Crestvol",
        "AlgoParams": "--target_min_split 500",
        "ambit": 50000,
        "Models": {"diploid": {
            "Features": ["DPS<0>", "MQS<0>", "GCS<0>", "SVLEN"],
            "Features_prev": ["DPS<0>"],
            "Features_next": ["DPS<0>"],
        }},
    }
    with open("desc.json", "w") as f:
        json.dump(desc, f, indent=1)
    hp = {"diploid": {"num_trees": "150", "early_stopping_round": "25", "min_data_in_leaf": "3",
                      "learning_rate": "0.3", "min_child_weight": "0.01", "num_leaves": "7",
                      "neutral_weight": 0.5}}
    with open("hp.json", "w") as f:
        json.dump(hp, f)
    with open("label.hdr", "w") as f:
        f.write('##INFO=<ID=LABEL,Number=1,Type=Integer,Description="True copy number">\n')


main()
