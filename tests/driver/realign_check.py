#!/usr/bin/env python3
"""Judges of realigned output against the simulated truth.

usage: realign_check.py truth REF.fa TRUTH.vcf.gz IN.bam OUT.bam
  prints "bad_in bad_out carry_in carry_out lost" where bad counts reads
  overlapping a truth indel with two or more mismatches within 10 bases of
  it or a soft clip at it, carry counts reads holding the truth indel at its
  normalised position, and lost counts reads that held it in IN but not in
  OUT.
usage: realign_check.py split IN.bam OUT.bam
  checks the pieces of the RNA splitter against the input CIGARs; prints
  "ok N" or the first mismatch.
"""
import gzip
import re
import subprocess
import sys
from collections import defaultdict

OPS = re.compile(r'(\d+)([MIDNSHP=X])')


def records(bam):
    p = subprocess.run(['samtools', 'view', bam], check=True, capture_output=True, text=True)
    for line in p.stdout.splitlines():
        yield line.split('\t')


def read_ref(path):
    seqs, name, buf = {}, None, []
    for line in open(path):
        if line.startswith('>'):
            if name:
                seqs[name] = ''.join(buf).upper()
            name, buf = line[1:].split()[0], []
        else:
            buf.append(line.strip())
    if name:
        seqs[name] = ''.join(buf).upper()
    return seqs


def truth_indels(path):
    out = defaultdict(list)
    for line in gzip.open(path, 'rt'):
        if line.startswith('#'):
            continue
        f = line.split('\t')
        r, a = f[3], f[4]
        if len(r) != len(a):
            # 0-based position of the base before the event, kind, length
            out[f[0]].append((int(f[1]) - 1, 'D' if len(r) > len(a) else 'I', abs(len(r) - len(a))))
    return out


def walk(f, ref):
    """Indels (pos of base before, kind, len), mismatch positions, soft-clip sites."""
    pos = int(f[3]) - 1
    seq = f[9]
    q = 0
    indels, mism, clips = [], [], []
    ops = [(int(n), o) for n, o in OPS.findall(f[5])]
    for i, (n, o) in enumerate(ops):
        if o in 'M=X':
            for k in range(n):
                if pos + k < len(ref) and seq[q + k] != ref[pos + k] and seq[q + k] != 'N':
                    mism.append(pos + k)
            pos += n
            q += n
        elif o == 'I':
            indels.append((pos - 1, 'I', n))
            q += n
        elif o == 'D':
            indels.append((pos - 1, 'D', n))
            pos += n
        elif o == 'N':
            pos += n
        elif o == 'S':
            clips.append(pos)
            q += n
    return indels, mism, clips


def truth(ref_path, vcf, bam_in, bam_out):
    ref = read_ref(ref_path)
    tr = truth_indels(vcf)

    def judge(bam):
        bad, carry = 0, set()
        for f in records(bam):
            flag = int(f[1])
            if flag & 0x904 or f[5] == '*':
                continue
            chrom = f[2]
            start = int(f[3]) - 1
            span = sum(int(n) for n, o in OPS.findall(f[5]) if o in 'MDN=X')
            end = start + span
            key = (f[0], flag)
            indels, mism, clips = walk(f, ref[chrom])
            for (p, kind, length) in tr.get(chrom, []):
                if not (start <= p and p + 1 < end):
                    continue
                near = [m for m in mism if abs(m - p) <= 10]
                if len(near) >= 2 or any(abs(c - (p + 1)) <= 1 for c in clips):
                    bad += 1
                if (p, kind, length) in indels:
                    carry.add(key + (p,))
        return bad, carry

    bi, ci = judge(bam_in)
    bo, co = judge(bam_out)
    print(bi, bo, len(ci), len(co), len(ci - co))


def split(bam_in, bam_out):
    # Per input record: its segments (start, end, aligned bases); per output
    # record: (start, end, aligned bases). Overhang clipping may shorten a
    # piece at either end but never move it out of its segment.
    want = defaultdict(list)
    for f in records(bam_in):
        flag = int(f[1])
        if flag & 0x4 or f[5] == '*':
            want[(f[0], flag)].append((int(f[3]), None, '*'))
            continue
        pos = int(f[3])
        seg, bases = pos, 0
        for n, o in OPS.findall(f[5]):
            n = int(n)
            if o == 'N':
                want[(f[0], flag)].append((seg, pos, bases))
                seg, bases = None, 0
            elif o in 'M=X':
                # a deletion right after an intron is folded into the clip
                if seg is None:
                    seg = pos
                bases += n
            if o in 'MDN=X':
                pos += n
        want[(f[0], flag)].append((seg, pos, bases))
    got = defaultdict(list)
    for f in records(bam_out):
        flag = int(f[1])
        if 'N' in f[5]:
            print('N in output', f[0], f[5])
            return
        if flag & 0x4 or f[5] == '*':
            got[(f[0], flag)].append((int(f[3]), None, '*'))
            continue
        ops = OPS.findall(f[5])
        bases = sum(int(n) for n, o in ops if o in 'M=X')
        span = sum(int(n) for n, o in ops if o in 'MDN=X')
        got[(f[0], flag)].append((int(f[3]), int(f[3]) + span, bases))
    n = 0
    for key, segs in want.items():
        g = sorted(got.get(key, []), key=lambda x: x[0])
        w = sorted(segs, key=lambda x: x[0])
        if len(g) != len(w):
            print('count', key, w, g)
            return
        for (ws, we, wb), (gs, ge, gb) in zip(w, g):
            if wb == '*':
                continue
            if gb > wb or gs < ws or ge > we or (gb < wb and gb == 0):
                print('piece', key, w, g)
                return
        n += len(w)
    if len(got) != len(want):
        print('extra keys')
        return
    print('ok', n)


if __name__ == '__main__':
    if sys.argv[1] == 'truth':
        truth(*sys.argv[2:6])
    else:
        split(*sys.argv[2:4])
