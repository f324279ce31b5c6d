#!/usr/bin/python3
"""Share of reads that carry each planted repeat length change.

usage: hifihp_carriers.py REF.fa READS.bam TRUTH.vcf[.gz]

For every truth record (an anchor base followed by a repeat whose length
changes), prints: position, genotype, reads over the repeat, reads whose
bases between the anchor and the first base after the repeat are exactly the
alternate allele's, and that share. A read spans the site when both the
anchor and the base after the repeat are aligned bases of it.
"""
import gzip
import sys

import pysam


def main():
    ref_path, bam_path, truth_path = sys.argv[1:4]
    fa = pysam.FastaFile(ref_path)
    bam = pysam.AlignmentFile(bam_path)
    opener = gzip.open if truth_path.endswith(".gz") else open
    with opener(truth_path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c, pos, _, ref, alt, *_rest = line.rstrip("\n").split("\t")
            gt = _rest[-1]
            anchor = int(pos) - 1  # 0-based anchor
            seq = fa.fetch(c, anchor, anchor + 200).upper()
            unit = (ref[1:] or alt[1:])[0]
            run = 1
            while seq[run] == unit:
                run += 1
            after = anchor + run  # first base after the reference run
            change = len(alt) - len(ref)
            want = seq[0] + unit * (run - 1 + change)
            spanning = carrying = 0
            for r in bam.fetch(c, anchor, after + 1):
                if r.is_secondary or r.is_supplementary or r.mapping_quality < 20:
                    continue
                qpos = {rp: qp for qp, rp in r.get_aligned_pairs(matches_only=True)}
                if anchor not in qpos or after not in qpos:
                    continue
                spanning += 1
                if r.query_sequence[qpos[anchor]:qpos[after]].upper() == want:
                    carrying += 1
            share = carrying / spanning if spanning else 0.0
            print("%s\t%s\t%d\t%d\t%.3f" % (pos, gt, spanning, carrying, share))


if __name__ == "__main__":
    main()
