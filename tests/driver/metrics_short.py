# Short-fragment pairs written as aligned SAM over ref.fa (argument: output
# SAM path): fragments of 30 to 99 bases read from both ends with 60-base
# reads, so mates overlap, and below 60 they dovetail (the reverse mate
# starts before the forward one); a share of longer fragments whose mates do
# not meet; about one base in fifty changed per read, so mates disagree at
# some overlapping loci. Every read aligns as 60M at its true place.
import random, sys

random.seed(4949)
L = 60


def load(path):
    seq = []
    with open(path) as f:
        for line in f:
            if not line.startswith('>'):
                seq.append(line.strip())
    return ''.join(seq)


def rc(s):
    return s.translate(str.maketrans('ACGTN', 'TGCAN'))[::-1]


def noisy(s):
    out = list(s)
    for i in range(len(out)):
        if random.random() < 0.02:
            out[i] = random.choice([b for b in 'ACGT' if b != out[i]])
    return ''.join(out)


def qual():
    return ''.join(chr(33 + random.randint(20, 40)) for _ in range(L))


ref = load('ref.fa')
recs = []
for i in range(2500):
    frag = random.randint(30, 99) if i % 5 else random.randint(150, 300)
    p = random.randrange(10000, 40000 - 300)
    fwd, rev = p, p + frag - L  # 0-based starts
    fseq, rseq = noisy(ref[fwd:fwd + L]), noisy(ref[rev:rev + L])
    if 'N' in fseq + rseq:
        continue
    first_fwd = i % 2 == 0  # which mate is read 1
    name = 'sf%d' % i
    ff = 0x1 | 0x2 | 0x20 | (0x40 if first_fwd else 0x80)
    rf = 0x1 | 0x2 | 0x10 | (0x80 if first_fwd else 0x40)
    recs.append((fwd, '%s\t%d\tchr1\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\tRG:Z:rgS' % (name, ff, fwd + 1, L, rev + 1, frag, fseq, qual())))
    recs.append((rev, '%s\t%d\tchr1\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\tRG:Z:rgS' % (name, rf, rev + 1, L, fwd + 1, -frag, rseq, qual())))
recs.sort(key=lambda r: r[0])
with open(sys.argv[1], 'w') as f:
    f.write('@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:rgS\tSM:s3\tLB:libS\tPL:ILLUMINA\n' % len(ref))
    for _, r in recs:
        f.write(r + '\n')
