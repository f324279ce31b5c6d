# A refGene-layout transcript table built around a list of intervals
# (argument 1: sorted BED), written to refgene.txt, with the exons of the
# transcripts a coverage run keeps (both coding statuses cmpl or incmpl and
# a non-empty coding range) as exons.bed (contig, start, end, gene,
# transcript). Genes have one to three transcripts; statuses cmpl, incmpl,
# unk and none; one transcript with coding start equal to coding end; exon
# lists with and without a trailing comma; a '#' comment line; exons that
# only touch an interval's end; a transcript over an interval by an intron
# only.
import random, sys

random.seed(4912)
ivs = [(c, int(s), int(e)) for c, s, e in (l.split()[:3] for l in open(sys.argv[1]) if l.strip())]
rows, exons = [], []


def add(name, gene, c, ex, status=('cmpl', 'cmpl'), cds=None):
    ex = sorted(ex)
    txs, txe = ex[0][0], ex[-1][1]
    cs, ce = cds if cds else (txs + 1, txe - 1)
    comma = ',' if random.random() < 0.5 else ''
    starts = ','.join(str(a) for a, _ in ex) + comma
    ends = ','.join(str(b) for _, b in ex) + comma
    frames = ','.join('0' for _ in ex) + comma
    rows.append('%d\t%s\t%s\t+\t%d\t%d\t%d\t%d\t%d\t%s\t%s\t0\t%s\t%s\t%s\t%s' %
                (random.randint(0, 900), name, c, txs, txe, cs, ce, len(ex), starts, ends, gene, status[0], status[1], frames))
    if status[0] in ('cmpl', 'incmpl') and status[1] in ('cmpl', 'incmpl') and cs != ce:
        for a, b in ex:
            exons.append('%s\t%d\t%d\t%s\t%s' % (c, a, b, gene, name))


def exon_near(c, s, e):
    a = random.randint(s - 600, e + 200)
    return (max(0, a), max(0, a) + random.randint(50, 400))


n = 0
for gi, (c, s, e) in enumerate(ivs):
    if gi % 2:
        continue
    gene = 'GENE%d' % gi
    for t in range(random.randint(1, 3)):
        n += 1
        ex = [exon_near(c, s, e) for _ in range(random.randint(1, 3))]
        kind = n % 9
        if kind == 0:
            add('NM_%d' % n, gene, c, ex, ('unk', 'cmpl'))
        elif kind == 1:
            add('NM_%d' % n, gene, c, ex, ('cmpl', 'none'))
        elif kind == 2:
            add('NM_%d' % n, gene, c, ex, ('incmpl', 'cmpl'))
        elif kind == 3:
            add('NM_%d' % n, gene, c, ex, ('cmpl', 'cmpl'), (ex[0][0] + 5, ex[0][0] + 5))
        else:
            add('NM_%d' % n, gene, c, ex)
# Exons that only touch an interval: one ending at its start, one starting at its end.
c, s, e = ivs[1]
add('NM_touch', 'TOUCH', c, [(max(0, s - 100), s), (e, e + 100)])
# An interval lying in an intron.
c, s, e = ivs[3]
add('NM_intron', 'INTRON', c, [(max(0, s - 300), max(1, s - 10)), (e + 10, e + 300)])
# A gene far from every interval.
c, s, e = ivs[-1]
add('NM_far', 'FAR', c, [(e + 5000, e + 5200)])
with open('refgene.txt', 'w') as f:
    f.write('#bin\tname\tchrom\tstrand\ttxStart\ttxEnd\tcdsStart\tcdsEnd\texonCount\texonStarts\texonEnds\tscore\tname2\n')
    f.write('\n'.join(rows) + '\n')
with open('exons.bed', 'w') as f:
    f.write('\n'.join(exons) + '\n')
