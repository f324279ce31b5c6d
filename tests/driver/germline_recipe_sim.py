#!/usr/bin/env python3
"""Three diploid samples of one small population for the README's germline
recipe: a seeded 40 kb reference, 60 SNVs and 10 short indels with random
genotypes per sample, dwgsim read pairs (2 x 100, about 15x) aligned with
bwa mem into s1.bam, s2.bam, s3.bam (indexed), known.vcf.gz (the sites, as
a known-sites resource) and truth.vcf (GT per sample).

usage: germline_recipe_sim.py OUTDIR [SEED]
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sim_files  # noqa: E402


def main():
    out = sim_files.start(sys.argv[1], "ok 1\n")
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7177)
    n = 40000
    ref = [rng.choice("ACGT") for _ in range(n)]
    sim_files.write_fa(os.path.join(out, "ref.fa"), [("chr1", "".join(ref))])
    sim_files.shell(out, "samtools faidx ref.fa && bwa index ref.fa >/dev/null 2>&1 && samtools dict ref.fa > ref.dict")
    positions = sorted(rng.sample(range(200, n - 200, 37), 70))
    sites = []
    for k, p in enumerate(positions):
        r = ref[p]
        if k % 7 == 6:
            sites.append((p, r, r + rng.choice("ACGT") * rng.randint(1, 4)))  # insertion
        else:
            sites.append((p, r, rng.choice([b for b in "ACGT" if b != r])))
    names = ["s1", "s2", "s3"]
    gts = [[rng.choice([(0, 1), (1, 0), (1, 1), (0, 0), (0, 1)]) for _ in names] for _ in sites]
    with open(os.path.join(out, "truth.vcf"), "w") as t, open(os.path.join(out, "known.vcf"), "w") as k:
        head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n" % n
        t.write(head + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        t.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(names) + "\n")
        k.write(head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for (p, r, a), g in zip(sites, gts):
            t.write("chr1\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (p + 1, r, a, "\t".join("%d|%d" % x for x in g)))
            k.write("chr1\t%d\tk%d\t%s\t%s\t.\tPASS\t.\n" % (p + 1, p + 1, r, a))
    sim_files.shell(out, "bgzip -f known.vcf && tabix -f -p vcf known.vcf.gz")
    for si, s in enumerate(names):
        haps = []
        for h in range(2):
            seq = list(ref)
            for (p, r, a), g in sorted(zip(sites, gts), reverse=True):
                if g[si][h]:
                    seq[p:p + len(r)] = list(a)
            name = "%s_h%d" % (s, h)
            sim_files.write_fa(os.path.join(out, name + ".fa"), [("chr1", "".join(seq))])
            haps.append(name)
        sim_files.pairs_bam(out, haps, [1500, 1500], 350, [101 + 10 * si, 102 + 10 * si],
                            "@RG\\tID:%s\\tSM:%s\\tLB:lib%s\\tPL:ILLUMINA" % (s, s, s), s + ".bam", 4)
        sim_files.shell(out, "samtools index %s.bam && rm -f %s_h*.fa* %s_h*_r?.fq %s_h*.bwa.* r1.fq r2.fq"
                        % (s, s, s, s))
    sim_files.finish(out, "ok 1\n")


if __name__ == "__main__":
    main()
