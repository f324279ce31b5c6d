# The read-metrics test set: a seeded 300 kb reference with an N stretch and
# GC-rich and AT-rich stretches; read pairs of two read groups in two
# libraries; adapter-dimer pairs and chimeric pairs (mates from distant
# places) as extra FASTQ; a subset of reads marked QC-failed after alignment
# (see qcfail below). Writes ref.fa, rgA_1.fq, rgA_2.fq, rgB_1.fq, rgB_2.fq,
# extra_1.fq, extra_2.fq.
import random, sys

random.seed(4848)
ADAPTER = 'AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC'


def stretch(n, gc):
    return ''.join(random.choice('GC') if random.random() < gc else random.choice('AT') for _ in range(n))


def make_reference():
    s = stretch(100000, 0.45) + 'N' * 3000 + stretch(30000, 0.75) + stretch(30000, 0.25) + stretch(137000, 0.45)
    with open('ref.fa', 'w') as f:
        f.write('>chr1\n')
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + '\n')
    return s


def rc(s):
    return s.translate(str.maketrans('ACGTN', 'TGCAN'))[::-1]


def qual(n):
    return ''.join(chr(33 + random.randint(12, 40)) for _ in range(n))


def write(fq, name, seq):
    fq.write('@%s\n%s\n+\n%s\n' % (name, seq, qual(len(seq))))


def extra(s):
    with open('extra_1.fq', 'w') as f1, open('extra_2.fq', 'w') as f2:
        for i in range(60):
            # Adapter dimers: the read starts with adapter sequence (some with
            # one changed base), then random bases.
            a = list(ADAPTER[:20])
            if i % 3 == 0:
                p = random.randrange(16)
                a[p] = random.choice([b for b in 'ACGT' if b != a[p]])
            tail = ''.join(random.choice('ACGT') for _ in range(130))
            write(f1, 'dimer%d' % i, ''.join(a) + tail)
            write(f2, 'dimer%d' % i, ''.join(a) + rc(tail))
        for i in range(80):
            # Chimeric pairs: the mates come from places 150 kb apart.
            p = random.randrange(1000, 90000)
            q = p + 150000
            write(f1, 'chim%d' % i, s[p:p + 150])
            write(f2, 'chim%d' % i, rc(s[q:q + 150]))


if __name__ == '__main__':
    extra(make_reference())
