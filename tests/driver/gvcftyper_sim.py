#!/usr/bin/env python3
"""Seeded joint-genotyping data: a reference with planted homopolymers and
tandem repeats, a population truth set of SNVs and indels (1-20 bases) with
varied allele frequencies, multi-allelic sites, deletions that overlap other
samples' SNVs and deletions across the ends of 5000-base shards, and one gVCF
per sample as a germline caller writes it: reference blocks (GQ bands, DP,
MIN_DP, PL) and variant records with <NON_REF>, GT, AD, DP, GQ and PL from
simulated read counts (30x, the last sample 10x).

usage: gvcftyper_sim.py OUTDIR [SAMPLES] [CONTIG_LENGTHS] [SEED]
Writes ref.fa, s1.g.vcf ... sN.g.vcf and truth.vcf (all samples, every truth
site, GT per sample).
"""
import math
import os
import random
import sys


def main():
    out = sys.argv[1]
    nsamples = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    lengths = [int(x) for x in (sys.argv[3] if len(sys.argv) > 3 else "120000,40000").split(",")]
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 20251217
    rng = random.Random(seed)
    contigs = [("chr%d" % (i + 1), n) for i, n in enumerate(lengths)]

    seqs = {}
    for name, n in contigs:
        s = [rng.choice("ACGT") for _ in range(n)]
        # Homopolymers and tandem repeats every ~3 kb.
        for p in range(1500, n - 100, 3000):
            if rng.random() < 0.5:
                b = rng.choice("ACGT")
                s[p:p + 12] = [b] * 12
            else:
                unit = [rng.choice("ACGT") for _ in range(rng.choice([2, 3, 4]))]
                s[p:p + len(unit) * 6] = unit * 6
        seqs[name] = "".join(s)
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for name, _ in contigs:
            f.write(">%s\n" % name)
            s = seqs[name]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")

    # Truth sites: (pos 1-based, REF, [ALTs], per-sample genotypes as allele
    # index pairs).
    def other(b):
        return rng.choice([x for x in "ACGT" if x != b])

    truth = {}
    for name, n in contigs:
        s = seqs[name]
        sites = []
        taken = set()

        def free(a, b):
            return all(q not in taken for q in range(a - 3, b + 4))

        def add(pos, ref, alts, gts):
            for q in range(pos, pos + len(ref)):
                taken.add(q)
            sites.append((pos, ref, alts, gts))

        def genotypes(nalts, af):
            g = []
            for _ in range(nsamples):
                pair = []
                for _ in range(2):
                    if rng.random() < af:
                        pair.append(1 + rng.randrange(nalts))
                    else:
                        pair.append(0)
                g.append(tuple(sorted(pair)))
            if all(x == (0, 0) for x in g):
                g[rng.randrange(nsamples)] = (0, 1)
            return g

        # Deletions across shard ends (5000-base shards).
        for end in range(5000, n - 50, 5000):
            pos = end - 3  # 1-based anchor a few bases before the shard end
            L = rng.randint(5, 15)
            if not free(pos, pos + L):
                continue
            # Carriers of the deletion; the others carry a SNV on the first
            # base of the next shard, inside the deletion.
            carriers = set(rng.sample(range(nsamples), nsamples // 2))
            add(pos, s[pos - 1:pos + L], [s[pos - 1]],
                [(0, 1) if i in carriers else (0, 0) for i in range(nsamples)])
            sp = end + 1
            gs = [(0, 0) if i in carriers else ((0, 1) if rng.random() < 0.6 else (0, 0)) for i in range(nsamples)]
            if all(x == (0, 0) for x in gs):
                gs[[i for i in range(nsamples) if i not in carriers][0]] = (0, 1)
            sites.append((sp, s[sp - 1], [other(s[sp - 1])], gs))
        # Deletions overlapping other samples' SNVs.
        for pos in range(700, n - 100, 6000):
            L = rng.randint(3, 12)
            if not free(pos, pos + L + 2):
                continue
            carriers = set(rng.sample(range(nsamples), nsamples // 2))
            gd = [(0, 1) if i in carriers else (0, 0) for i in range(nsamples)]
            add(pos, s[pos - 1:pos + L], [s[pos - 1]], gd)
            sp = pos + 2
            b = s[sp - 1]
            gs = [(0, 0) if i in carriers else ((0, 1) if rng.random() < 0.6 else (0, 0)) for i in range(nsamples)]
            if all(x == (0, 0) for x in gs):
                gs[[i for i in range(nsamples) if i not in carriers][0]] = (0, 1)
            sites.append((sp, b, [other(b)], gs))
        # The population: SNVs, indels, multi-allelic sites.
        pos = 200
        while pos < n - 60:
            pos += rng.randint(150, 450)
            if pos >= n - 60:
                break
            kind = rng.random()
            af = rng.choice([0.05, 0.15, 0.3, 0.5, 0.8])
            if kind < 0.62:
                if not free(pos, pos):
                    continue
                b = s[pos - 1]
                add(pos, b, [other(b)], genotypes(1, af))
            elif kind < 0.72:
                if not free(pos, pos):
                    continue
                b = s[pos - 1]
                alts = rng.sample([x for x in "ACGT" if x != b], 2)
                add(pos, b, alts, genotypes(2, max(af, 0.3)))
            elif kind < 0.86:
                L = rng.randint(1, 20)
                if not free(pos, pos + L):
                    continue
                add(pos, s[pos - 1:pos + L], [s[pos - 1]], genotypes(1, af))
            else:
                L = rng.randint(1, 20)
                if not free(pos, pos):
                    continue
                ins = "".join(rng.choice("ACGT") for _ in range(L))
                b = s[pos - 1]
                add(pos, b, [b + ins], genotypes(1, af))
        sites.sort()
        truth[name] = sites

    header_common = [
        "##fileformat=VCFv4.2",
        '##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">',
        '##FILTER=<ID=LowQual,Description="Low quality">',
        '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">',
        '##INFO=<ID=DP,Number=1,Type=Integer,Description="Combined depth across samples">',
        '##INFO=<ID=QS,Number=R,Type=Float,Description="Auxiliary tag used for calling">',
        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
        '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
        '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">',
        '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">',
        '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">',
        '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred-scaled genotype likelihoods">',
    ]
    bands = [0, 1, 10, 20, 30, 40, 50, 60, 99]
    for lo, hi in zip(bands, bands[1:] + [100]):
        header_common.append("##GVCFBlock%d-%d=minGQ=%d(inclusive),maxGQ=%d(exclusive)" % (lo, hi, lo, hi))
    for name, n in contigs:
        header_common.append("##contig=<ID=%s,length=%d>" % (name, n))

    err = 0.01

    def pls_for(nalleles, counts):
        # Diploid genotypes j<=k in VCF order; allele nalleles-1 is NON_REF.
        out = []
        for k in range(nalleles):
            for j in range(k + 1):
                ll = 0.0
                for a, c in enumerate(counts):
                    if c == 0:
                        continue
                    pj = (1 - err) if a == j else err / 3
                    pk = (1 - err) if a == k else err / 3
                    ll += c * math.log10((pj + pk) / 2)
                out.append(ll)
        m = max(out)
        pl = [min(int(round(-10 * (x - m))), 99999) for x in out]
        return pl

    def gq_of(pl):
        s = sorted(pl)
        return min(99, s[1])

    def poisson(lam):
        # Knuth for small lambda; normal approximation above.
        if lam > 40:
            return max(0, int(round(rng.gauss(lam, math.sqrt(lam)))))
        L, k, p = math.exp(-lam), 0, 1.0
        while True:
            p *= rng.random()
            if p <= L:
                return k
            k += 1

    for si in range(nsamples):
        sample = "S%d" % (si + 1)
        depth = 10 if si == nsamples - 1 else 30
        lines = []
        for name, n in contigs:
            s = seqs[name]
            sites = [t for t in truth[name] if t[3][si] != (0, 0)]
            # Sites where the sample is hom-ref but other samples vary: the
            # sample's block is cut there, as a caller's blocks follow GQ.
            at = 1

            def blocks(a, b):
                # Reference blocks over [a, b] (1-based, inclusive).
                p = a
                while p <= b:
                    q = min(b, p + rng.randint(20, 900))
                    dp = max(1, poisson(depth))
                    pl = pls_for(2, [dp, 0])
                    gq = gq_of(pl)
                    lines.append("%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d;QS=%d,0\tGT:DP:GQ:MIN_DP:PL\t0/0:%d:%d:%d:%s"
                                 % (name, p, s[p - 1], q, 30 * dp, dp, gq, max(1, dp - rng.randint(0, 3)), ",".join(map(str, pl))))
                    p = q + 1

            for (pos, ref, alts, gts) in sites:
                if pos < at:
                    continue  # inside an earlier deletion of this sample
                blocks(at, pos - 1)
                g = gts[si]
                carried = sorted(set(x for x in g if x > 0))
                dp = max(2, poisson(depth))
                # Reads by haplotype, then allele counts over REF, carried ALTs, NON_REF.
                counts = [0] * (len(carried) + 2)
                for _ in range(dp):
                    h = g[rng.randrange(2)]
                    idx = 0 if h == 0 else 1 + carried.index(h)
                    if rng.random() < err:
                        idx = rng.choice([i for i in range(len(counts)) if i != idx])
                    counts[idx] += 1
                nal = len(carried) + 2
                pl = pls_for(nal, counts)
                best = min(range(len(pl)), key=lambda i: pl[i])
                # Genotype of index best.
                gk = int((math.sqrt(8 * best + 1) - 1) / 2)
                gj = best - gk * (gk + 1) // 2
                gt = "%d/%d" % (gj, gk)
                altcol = ",".join([alts[x - 1] for x in carried] + ["<NON_REF>"])
                lines.append("%s\t%d\t.\t%s\t%s\t%d\t.\tDP=%d;QS=%s\tGT:AD:DP:GQ:PL\t%s:%s:%d:%d:%s"
                             % (name, pos, ref, altcol, max(1, pl[0]), dp, ",".join(str(30 * c) for c in counts), gt, ",".join(map(str, counts)), dp,
                                gq_of(pl), ",".join(map(str, pl))))
                at = pos + len(ref)
            blocks(at, n)
        with open(os.path.join(out, "s%d.g.vcf" % (si + 1)), "w") as f:
            f.write("\n".join(header_common) + "\n")
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % sample)
            f.write("\n".join(lines) + "\n")

    with open(os.path.join(out, "truth.vcf"), "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, n in contigs:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, n))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n"
                % "\t".join("S%d" % (i + 1) for i in range(nsamples)))
        for name, _ in contigs:
            for (pos, ref, alts, gts) in truth[name]:
                f.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%s\n"
                        % (name, pos, ref, ",".join(alts), "\t".join("%d/%d" % g for g in gts)))


if __name__ == "__main__":
    main()
