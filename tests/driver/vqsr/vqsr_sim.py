#!/usr/bin/python3
"""Synthetic call set for the recalibration tests.

Writes, into the current directory: ref.fa (seeded), calls.vcf (one sample,
SNPs and indels, each site's annotations A1..A<n> drawn from a known good or
bad Gaussian mixture), truth.vcf (a share of the good sites, the training and
truth resource), known.vcf (every good site) and sites.tsv (per site: contig,
pos, good flag, true log-likelihood ratio, snp flag, transition flag).

usage: vqsr_sim.py SEED NSITES NANN [--missing FRACTION]
"""
import math
import random
import sys

import numpy as np
from scipy.stats import multivariate_normal


def main():
    seed, nsites, nann = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    missing = float(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "--missing" else 0.0
    rng = np.random.default_rng(seed)
    rnd = random.Random(seed)
    contigs = [("chr1", 150000), ("chr2", 100000)]
    seqs = {}
    with open("ref.fa", "w") as f:
        for name, length in contigs:
            s = "".join(rnd.choice("ACGT") for _ in range(length))
            seqs[name] = s
            f.write(">%s\n" % name)
            for i in range(0, length, 60):
                f.write(s[i:i + 60] + "\n")

    # Good: two components; bad: one broad component shifted away.
    good_means = [np.zeros(nann), np.full(nann, 1.5)]
    good_covs = [np.eye(nann) * 0.6, np.eye(nann) * 0.4]
    good_w = [0.6, 0.4]
    bad_mean = np.array([(-2.5 if i % 2 == 0 else 2.0) for i in range(nann)])
    bad_cov = np.eye(nann) * 2.0
    scale = np.array([10.0 ** (i % 3) for i in range(nann)])  # annotation units differ
    offset = np.array([5.0 * i for i in range(nann)])

    def llr_of(z):
        good = np.logaddexp.reduce([math.log(w) + multivariate_normal.logpdf(z, m, c)
                                    for w, m, c in zip(good_w, good_means, good_covs)], axis=0)
        return (good - multivariate_normal.logpdf(z, bad_mean, bad_cov)) / math.log(10)

    per_contig = {name: sorted(rnd.sample(range(100, length - 100, 3), nsites * length // 250000 + 1))
                  for name, length in contigs}
    calls, truth, known, sites = [], [], [], []
    transitions = {"A": "G", "G": "A", "C": "T", "T": "C"}
    for name, _ in contigs:
        for pos in per_contig[name]:
            ref = seqs[name][pos]
            good = rnd.random() < 0.7
            if good:
                k = 0 if rnd.random() < good_w[0] else 1
                z = rng.multivariate_normal(good_means[k], good_covs[k])
            else:
                z = rng.multivariate_normal(bad_mean, bad_cov)
            r = rnd.random()
            if r < 0.12:
                alt = ref + "".join(rnd.choice("ACGT") for _ in range(rnd.randint(1, 3)))
            elif r < 0.7:
                alt = transitions[ref]
            else:
                alt = rnd.choice([b for b in "ACGT" if b != ref and b != transitions[ref]])
            x = z * scale + offset
            items = []
            for i in range(nann):
                if missing > 0 and rnd.random() < missing:
                    continue
                items.append("A%d=%.6f" % (i + 1, x[i]))
            filt = "PASS" if rnd.random() > 0.03 else "LowQual"
            calls.append("%s\t%d\t.\t%s\t%s\t50\t%s\t%s\tGT\t0/1\n" % (name, pos + 1, ref, alt, filt, ";".join(items)))
            snp = len(alt) == 1
            ti = snp and alt == transitions[ref]
            if good:
                known.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (name, pos + 1, ref, alt))
                if rnd.random() < 0.4:
                    truth.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (name, pos + 1, ref, alt))
            sites.append((name, pos, int(good), z, int(snp), int(ti), filt))

    def header(samples):
        h = "##fileformat=VCFv4.2\n"
        for name, length in contigs:
            h += "##contig=<ID=%s,length=%d>\n" % (name, length)
        for i in range(nann):
            h += '##INFO=<ID=A%d,Number=1,Type=Float,Description="Annotation %d">\n' % (i + 1, i + 1)
        h += '##FILTER=<ID=LowQual,Description="Low quality">\n'
        h += '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
        h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + ("\tFORMAT\tS1" if samples else "") + "\n"
        return h

    open("calls.vcf", "w").write(header(True) + "".join(calls))
    open("truth.vcf", "w").write(header(False) + "".join(truth))
    open("known.vcf", "w").write(header(False) + "".join(known))
    llr = llr_of(np.array([t[3] for t in sites]).reshape(len(sites), nann))
    with open("sites.tsv", "w") as f:
        for t, v in zip(sites, llr):
            f.write("%s\t%d\t%d\t%.10f\t%d\t%d\t%s\n" % (t[0], t[1], t[2], v, t[4], t[5], t[6]))


if __name__ == "__main__":
    main()
