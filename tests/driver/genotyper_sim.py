# Simulated germline truth for the Genotyper tests and bench: a seeded
# reference with homopolymers and short tandem repeats (ref.fa, contig chr1)
# and a truth VCF of SNVs (70%) and 1-20 bp insertions and deletions, phased
# genotypes per sample (truth.vcf; the first sample is never homozygous
# reference), one site every GAP bases.
#
#   python3 genotyper_sim.py SEED LENGTH SAMPLES [GAP_MIN-GAP_MAX]   (default 400-900)
import random, sys
seed, n, nsamples = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
gap = [int(x) for x in sys.argv[4].split('-')] if len(sys.argv) > 4 else [400, 900]
random.seed(seed)
s = []
while len(s) < n:
    r = random.random()
    if r < 0.01:
        s += random.choice('ACGT') * random.randint(6, 14)
    elif r < 0.02:
        unit = ''.join(random.choice('ACGT') for _ in range(random.randint(2, 4)))
        s += unit * random.randint(3, 8)
    else:
        s.append(random.choice('ACGT'))
s = ''.join(s[:n])
with open('ref.fa', 'w') as f:
    f.write('>chr1\n')
    for i in range(0, n, 60):
        f.write(s[i:i + 60] + '\n')
recs = []
p = 300
while True:
    p += random.randint(gap[0], gap[1])
    if p >= n - 300:
        break
    gts = [random.choice(['0|1', '1|0', '1|1'] if k == 0 else ['0|0', '0|1', '1|0', '1|1']) for k in range(nsamples)]
    if random.random() < 0.7:
        ref, alt, pos = s[p], random.choice([b for b in 'ACGT' if b != s[p]]), p + 1
    else:
        m = random.choice([1, 1, 1, 2, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20])
        if random.random() < 0.5:
            ref, alt = s[p - 1:p + m], s[p - 1]
        else:
            ref, alt = s[p - 1], s[p - 1] + ''.join(random.choice('ACGT') for _ in range(m))
        pos = p
    recs.append((pos, ref, alt, gts))
with open('truth.vcf', 'w') as f:
    f.write('##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n' % n)
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t' +
            '\t'.join('s%d' % (k + 1) for k in range(nsamples)) + '\n')
    for pos, ref, alt, gts in recs:
        f.write('chr1\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n' % (pos, ref, alt, '\t'.join(gts)))
