# Helpers of the call-set and artifact metric test set (vcmet_set.sh).
#   vcmet_sim.py ref                      seeded two-contig reference ref.fa
#   vcmet_sim.py damage IN OUT FROM TO P SEED
#                                         copies a FASTQ, turning each base
#                                         FROM into TO with probability P
#   vcmet_sim.py dbextra CALLS.vcf DB.vcf OUT.txt
#                                         dbSNP records that test membership:
#                                         another SNP allele at a novel call
#                                         SNP, SNP and indel alleles (marks
#                                         nothing) at another, and deletions
#                                         from the base before a novel SNP
#                                         and a novel simple indel
#   vcmet_sim.py mix A.txt B.txt OUT.txt  dwgsim mutations B plus, at every
#                                         fifth single-base site of A, a
#                                         heterozygous SNP of another allele
#                                         (multiallelic calls over A and B)
import gzip, random, sys


def write_fasta(path, contigs):
    with open(path, 'w') as f:
        for name, s in contigs:
            f.write('>%s\n' % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + '\n')


def reference():
    random.seed(5151)
    chr1 = ''.join(random.choice('ACGT') for _ in range(150000))
    # chr2 holds an N stretch: contexts touching it are never counted.
    chr2 = ''.join(random.choice('ACGT') for _ in range(20000)) + 'N' * 500 + \
        ''.join(random.choice('ACGT') for _ in range(29500))
    write_fasta('ref.fa', [('chr1', chr1), ('chr2', chr2)])


def damage(src, dst, frm, to, share, seed):
    rnd = random.Random(seed)
    opener = gzip.open if src.endswith('.gz') else open
    with opener(src, 'rt') as f, open(dst, 'w') as out:
        while True:
            head = f.readline()
            if not head:
                break
            seq, plus, qual = f.readline().rstrip('\n'), f.readline(), f.readline()
            seq = ''.join(to if c == frm and rnd.random() < share else c for c in seq)
            out.write(head + seq + '\n' + plus + qual)


IUPAC = {frozenset('AC'): 'M', frozenset('AG'): 'R', frozenset('AT'): 'W', frozenset('CG'): 'S',
         frozenset('CT'): 'Y', frozenset('GT'): 'K'}
DECODE = {v: k for k, v in IUPAC.items()}


def mix(a, b, out):
    rows = [l.split('\t') for l in open(b).read().splitlines()]
    taken = {(r[0], r[1]) for r in rows}
    n = 0
    for r in (l.split('\t') for l in open(a).read().splitlines()):
        if r[2] not in 'ACGT' or len(r[2]) != 1 or (r[0], r[1]) in taken:
            continue
        alts = DECODE.get(r[3], frozenset(r[3])) - {r[2]}
        n += 1
        if n % 5 or not alts:
            continue
        other = sorted(set('ACGT') - {r[2]} - alts)[0]
        rows.append([r[0], r[1], r[2], IUPAC[frozenset((r[2], other))], '2'])
    order = {'chr1': 0, 'chr2': 1}
    rows.sort(key=lambda r: (order[r[0]], int(r[1])))
    with open(out, 'w') as f:
        for r in rows:
            f.write('\t'.join(r) + '\n')


def fasta(path):
    seqs, name = {}, None
    for line in open(path):
        line = line.strip()
        if line.startswith('>'):
            name = line[1:].split()[0]
            seqs[name] = []
        else:
            seqs[name].append(line)
    return {k: ''.join(v) for k, v in seqs.items()}


def dbextra(calls, db, out):
    ref = fasta('ref.fa')
    known = {(l.split('\t')[0], l.split('\t')[1]) for l in open(db) if not l.startswith('#')}
    snps, indels = [], []
    for line in open(calls):
        if line.startswith('#'):
            continue
        f = line.split('\t')
        if f[6] != 'PASS' or ',' in f[4] or (f[0], f[1]) in known or int(f[1]) < 10:
            continue
        if len(f[3]) == 1 and len(f[4]) == 1:
            snps.append(f)
        elif (len(f[3]) == 1) != (len(f[4]) == 1) and f[3][0] == f[4][0]:
            indels.append(f)
    other = lambda b, a: sorted(set('ACGT') - {b, a})[0]
    rows = [(snps[0][0], snps[0][1], snps[0][3], other(snps[0][3], snps[0][4])),
            (snps[1][0], snps[1][1], snps[1][3], snps[1][4] + ',' + snps[1][3] + 'T')]
    for f in (snps[2], indels[0]):
        p = int(f[1]) - 1  # 1-based position of the base before the call
        seq = ref[f[0]][p - 1:p + 2]
        rows.append((f[0], str(p), seq, seq[0]))
    with open(out, 'w') as o:
        for r in rows:
            o.write('%s\t%s\t.\t%s\t%s\t.\t.\t.\n' % r)


if __name__ == '__main__':
    if sys.argv[1] == 'ref':
        reference()
    elif sys.argv[1] == 'dbextra':
        dbextra(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == 'mix':
        mix(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        damage(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6]), int(sys.argv[7]))
