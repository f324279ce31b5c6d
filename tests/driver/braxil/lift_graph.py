#!/usr/bin/env python3
"""Seeded pangenome graph for the lift tests.

Writes, in the current folder:
  ref.fa (+ samtools faidx makes ref.fa.fai): two 50 kb contigs chr1, chr2;
  graph.gfa: reference segments with SN/SO tags, the reference walks
    GRCh38#0#chrN and two haplotypes HG1#1#chrN, HG2#1#chrN as W lines, with
    1-base SNP bubbles, a 3-base inserted segment (HG1), a skipped 5-base
    reference segment (HG1), a skipped 300-base reference segment (HG2) and
    a reference stretch HG2 traverses in reverse; plus the P line "HG1p"
    spelling HG1#1#chr1 again;
  graph_p.gfa: the same graph with HG1#1#chr1 given as a P line only;
  hap.fa: the sequence spelled by every haplotype walk (names = walk keys);
  truth.tsv: per haplotype contig and offset, the target contig, position
    and strand ('.' for bases on no reference segment);
  events.tsv: per haplotype contig the walk offsets of the events.
"""
import random

rng = random.Random(9801)
COMP = str.maketrans('ACGT', 'TGCA')
L = 50000


def revcomp(s):
    return s.translate(COMP)[::-1]


def fasta(path, items):
    with open(path, 'w') as f:
        for name, seq in items:
            f.write('>%s\n' % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + '\n')


refs = [('chr1', ''.join(rng.choice('ACGT') for _ in range(L))),
        ('chr2', ''.join(rng.choice('ACGT') for _ in range(L)))]
fasta('ref.fa', refs)

segs = {}      # id -> (seq, ref name or None, offset)
next_id = [7]


def new_seg(seq, ref=None, off=None):
    sid = next_id[0]
    next_id[0] += 3  # sparse ids
    segs[sid] = (seq, ref, off)
    return sid


gfa_s, gfa_w = [], []
walk_seqs, truth, events = [], [], []
hg1_steps_chr1 = None
for name, seq in refs:
    # events: (kind, start, end) on the reference
    ins_at, del5, del300, inv = 10000, (20000, 20005), (30000, 30300), (38000, 40000)
    cuts = {0, L, ins_at, del5[0], del5[1], del300[0], del300[1], inv[0], inv[1]}
    snps = []
    p = 600
    while p < L - 600:
        if not any(a - 150 <= p < b + 150 for a, b in (del5, del300, inv, (ins_at, ins_at))):
            snps.append(p)
            cuts.update((p, p + 1))
        p += rng.randint(350, 650)
    extra = 0
    while extra < L:
        extra += rng.randint(80, 400)
        if extra < L and not any(a < extra < b for a, b in (del5, del300)):
            cuts.add(extra)
    cuts = sorted(cuts)
    ref_segs = []  # (id, start, end)
    for a, b in zip(cuts, cuts[1:]):
        ref_segs.append((new_seg(seq[a:b], name, a), a, b))
    ins_seg = new_seg(''.join(rng.choice('ACGT') for _ in range(3)))
    snp_alt = {}
    for s in snps:
        alt = rng.choice([c for c in 'ACGT' if c != seq[s]])
        snp_alt[s] = new_seg(alt)
    for hap in (0, 1, 2):   # 0: reference walk, 1: HG1, 2: HG2
        steps = []
        for sid, a, b in ref_segs:
            if hap == 1 and a == ins_at:
                steps.append((ins_seg, False))
            if hap == 1 and (a, b) == del5:
                continue
            if hap == 2 and (a, b) == del300:
                continue
            if hap and a in snp_alt and rng.random() < 0.5:
                steps.append((snp_alt[a], False))
                continue
            steps.append((sid, hap == 2 and inv[0] <= a and b <= inv[1]))
        if hap == 2:
            # the reversed stretch is walked in reverse order too
            i = [k for k, (sid, r) in enumerate(steps) if r]
            steps[i[0]:i[-1] + 1] = steps[i[0]:i[-1] + 1][::-1]
        key = 'GRCh38#0#%s' % name if hap == 0 else 'HG%d#1#%s' % (hap, name)
        hseq, tmap, ev = [], [], []
        for sid, r in steps:
            s, ref, off = segs[sid]
            if sid == ins_seg:
                ev.append(('ins3', len(''.join(hseq))))
            hseq.append(revcomp(s) if r else s)
            for k in range(len(s)):
                if ref is None:
                    tmap.append(('.', -1, '.'))
                elif r:
                    tmap.append((ref, off + len(s) - 1 - k, '-'))
                else:
                    tmap.append((ref, off + k, '+'))
        hseq = ''.join(hseq)
        if hap == 0:
            assert hseq == seq
        walk = ''.join(('<' if r else '>') + str(sid) for sid, r in steps)
        if hap == 0:
            gfa_w.append('W\tGRCh38\t0\t%s\t0\t%d\t%s' % (name, len(hseq), walk))
        else:
            gfa_w.append('W\tHG%d\t1\t%s\t0\t%d\t%s' % (hap, name, len(hseq), walk))
            walk_seqs.append((key + '#0', hseq))
            for k, (ref, pos, st) in enumerate(tmap):
                truth.append('%s#0\t%d\t%s\t%d\t%s' % (key, k, ref, pos, st))
            # the hap offsets where each event's junction lies
            pos = 0
            for (sid, r) in steps:
                s, ref, off = segs[sid]
                if ref == name and off == del5[1] and hap == 1:
                    ev.append(('del5', pos))
                if ref == name and off == del300[1] and hap == 2:
                    ev.append(('del300', pos))
                if ref == name and off == inv[0] and r:
                    ev.append(('inv_end', pos + len(s)))
                pos += len(s)
            inv_starts = [k for k, t in enumerate(tmap) if t[2] == '-']
            if inv_starts:
                ev.append(('inv_start', inv_starts[0]))
            for e, at in ev:
                events.append('%s#0\t%s\t%d' % (key, e, at))
            if hap == 1 and name == 'chr1':
                hg1_steps_chr1 = steps

for sid in sorted(segs):
    s, ref, off = segs[sid]
    tags = '' if ref is None else '\tSN:Z:GRCh38#0#%s\tSO:i:%d' % (ref, off)
    gfa_s.append('S\t%d\t%s%s' % (sid, s, tags))

p_line = 'P\tHG1p\t%s\t*' % ','.join('%d%s' % (sid, '-' if r else '+') for sid, r in hg1_steps_chr1)
with open('graph.gfa', 'w') as f:
    f.write('H\tVN:Z:1.1\n')
    f.write('\n'.join(gfa_s) + '\n')
    f.write('L\t7\t+\t10\t+\t0M\n')
    f.write('\n'.join(gfa_w) + '\n')
    f.write(p_line + '\n')
with open('graph_p.gfa', 'w') as f:
    f.write('H\tVN:Z:1.1\n')
    f.write('\n'.join(gfa_s) + '\n')
    f.write('\n'.join(w for w in gfa_w if not w.startswith('W\tHG1\t1\tchr1\t')) + '\n')
    f.write(p_line.replace('HG1p', 'HG1#1#chr1#0') + '\n')
fasta('hap.fa', walk_seqs)
with open('truth.tsv', 'w') as f:
    f.write('\n'.join(truth) + '\n')
with open('events.tsv', 'w') as f:
    f.write('\n'.join(events) + '\n')
