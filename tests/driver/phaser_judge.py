"""Judges read tagging against whatshap haplotag and the reads' origin.

usage: phaser_judge.py tags OURS.bam WHATSHAP.bam
  prints: ours whatshap both agree origin_ok
  (reads are keyed by name and flag; whatshap's names may carry a /1 or /2
  mate suffix; origin_ok counts our tagged reads whose HP is the haplotype
  that the read name starts with, h1_ or h2_)
usage: phaser_judge.py sets BAM
  prints one line per read, "name flag HP PS" (0 for a missing tag)
"""
import sys

import pysam


def tags(path):
    out = {}
    with pysam.AlignmentFile(path) as f:
        for r in f:
            n = r.query_name
            if n.endswith('/1') or n.endswith('/2'):
                n = n[:-2]
            hp = r.get_tag('HP') if r.has_tag('HP') else 0
            ps = r.get_tag('PS') if r.has_tag('PS') else 0
            out[(n, r.flag)] = (ps, hp)
    return out


def main():
    if sys.argv[1] == 'tags':
        a = {k: v for k, v in tags(sys.argv[2]).items() if v[1]}
        b = {k: v for k, v in tags(sys.argv[3]).items() if v[1]}
        both = set(a) & set(b)
        agree = sum(1 for k in both if a[k] == b[k])
        origin = sum(1 for k, v in a.items() if k[0][:3] == 'h%d_' % v[1])
        print(len(a), len(b), len(both), agree, origin)
    else:
        for (n, flag), (ps, hp) in sorted(tags(sys.argv[2]).items()):
            print(n, flag, hp, ps)


main()
