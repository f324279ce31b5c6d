"""Synthetic somatic call sets for the somatic model tests.

Writes into the current folder: ref.fa (chr1, chr2), two training call sets
a.vcf and b.vcf with their truth sets a.truth.vcf and b.truth.vcf, a call
set labelled by INFO LABEL without model ID (label.vcf), a test
call set test.vcf (INFO SIMTRUE holds the simulated truth), the stencil
payload stencil.json and hp.json. Three INFO features separate true from
false calls: each is normal with unit variance and a class-dependent mean,
so the Bayes score of a call is the log-likelihood ratio (INFO BAYES).
"""
import json
import random
import sys

MEANS = {"TLOD": 1.2, "AFDIFF": 0.8, "NBQ": 0.5}
NAMES = list(MEANS)
MODEL_ID = "tn-stencil-1"


def header(contigs, model_id=True):
    h = ["##fileformat=VCFv4.2"]
    for name, seq in contigs:
        h.append("##contig=<ID=%s,length=%d>" % (name, len(seq)))
    for n in NAMES:
        h.append('##INFO=<ID=%s,Number=1,Type=Float,Description="feature %s">' % (n, n))
    h.append('##INFO=<ID=SIMTRUE,Number=1,Type=Integer,Description="simulated truth">')
    h.append('##INFO=<ID=BAYES,Number=1,Type=Float,Description="log-likelihood ratio">')
    h.append('##INFO=<ID=LABEL,Number=1,Type=String,Description="training label">')
    h.append('##FILTER=<ID=LowQual,Description="low quality">')
    if model_id:
        h.append("##PelmorixModelID=" + MODEL_ID)
    h.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
    return "\n".join(h) + "\n"


def calls(rng, contigs, counts):
    """(contig, pos1, ref, alt, truth, info) in position order."""
    out = []
    for (name, seq), n in zip(contigs, counts):
        positions = sorted(rng.sample(range(20, len(seq) - 20, 7), n))
        for p in positions:
            truth = rng.random() < 0.5
            kind = rng.random()
            b = seq[p - 1]
            if kind < 0.7:
                alt = rng.choice([x for x in "ACGT" if x != b])
                ref = b
            elif kind < 0.85:
                ref, alt = seq[p - 1:p + 1], b
            else:
                ref, alt = b, b + rng.choice("ACGT") + rng.choice("ACGT")
            vals = {}
            llr = 0.0
            for f, m in MEANS.items():
                v = rng.gauss(m if truth else 0.0, 1.0)
                vals[f] = round(v, 4)
                llr += m * vals[f] - m * m / 2
            info = ";".join("%s=%.4f" % (f, vals[f]) for f in NAMES)
            info += ";SIMTRUE=%d;BAYES=%.6f" % (truth, llr)
            out.append((name, p, ref, alt, truth, info))
    return out


def write(path, contigs, records, filters=None, model_id=True):
    with open(path, "w") as f:
        f.write(header(contigs, model_id))
        for i, (c, p, ref, alt, _, info) in enumerate(records):
            filt = filters[i] if filters else "."
            f.write("%s\t%d\t.\t%s\t%s\t50\t%s\t%s\n" % (c, p, ref, alt, filt, info))


def truth_set(rng, records):
    """True calls as they are; some false calls get a record of another ALT."""
    out = []
    for c, p, ref, alt, truth, info in records:
        if truth:
            out.append((c, p, ref, alt, truth, "."))
        elif rng.random() < 0.2 and len(ref) == 1 and len(alt) == 1:
            other = [x for x in "ACGT" if x not in (ref, alt)][0]
            out.append((c, p, ref, other, truth, "."))
    return out


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    # A scale above 1 (the benchmark's) multiplies the contigs and counts.
    scale = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    rng = random.Random(seed)
    if scale == 1:
        contigs = [("chr1", "".join(rng.choice("ACGT") for _ in range(60000))),
                   ("chr2", "".join(rng.choice("ACGT") for _ in range(20000)))]
    else:
        contigs = [("chr1", "".join(rng.choices("ACGT", k=60000 * scale))),
                   ("chr2", "".join(rng.choices("ACGT", k=20000 * scale)))]
    with open("ref.fa", "w") as f:
        for name, seq in contigs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")
    for name, counts in (("a", (2400, 700)), ("b", (1600, 500))):
        recs = calls(rng, contigs, [n * scale for n in counts])
        write(name + ".vcf", contigs, recs)
        write(name + ".truth.vcf", contigs, truth_set(rng, recs), model_id=False)
    # Labelled by INFO LABEL, without model ID and without truth set.
    recs = calls(rng, contigs, (300 * scale, 100 * scale))
    recs = [(c, p, r, a, t, info + ";LABEL=%s" % rng.choice(["0", "1"] if t else ["0", "0", "yes"]))
            for c, p, r, a, t, info in recs]
    write("label.vcf", contigs, recs, model_id=False)
    test = calls(rng, contigs, (1500 * scale, 1200 * scale))
    filters = [rng.choice([".", ".", "PASS", "LowQual"]) for _ in test]
    write("test.vcf", contigs, test, filters)
    stencil = {"ModelType": "TNModelGB", "StencilID": MODEL_ID,
               "Models": {"SNP": {"Features": NAMES}, "INDEL": {"Features": ",".join(NAMES)}}}
    with open("stencil.json", "w") as f:
        json.dump(stencil, f)
    # Without bagging the trees do not depend on the order of the rows,
    # which is genome order by step here and file order in the judge.
    hp = {"SNP": {"num_trees": "300", "early_stopping_round": "20", "num_threads": "1", "learning_rate": "0.1",
                  "bagging_freq": "0", "metric": "binary_logloss"},
          "INDEL": {"num_trees": "300", "early_stopping_round": "20", "num_threads": "1", "learning_rate": "0.1",
                    "bagging_freq": "0", "min_data_in_leaf": "10"}}
    # binary_error stops at its early plateau: the SNP class stops on the
    # log loss alone; INDEL keeps both metrics.
    with open("hp.json", "w") as f:
        json.dump(hp, f)


if __name__ == "__main__":
    main()
