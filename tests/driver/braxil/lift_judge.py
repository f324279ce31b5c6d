#!/usr/bin/env python3
"""Judges braxil lift output against the truth of lift_graph.py.

usage: lift_judge.py truth.tsv events.tsv input.sam lifted.sam
(both SAM files as `samtools view` text). Prints one line per check, and
"FAIL ..." lines; exits 1 when any check fails.
"""
import collections
import sys

COMP = str.maketrans('ACGTN', 'TGCAN')
truth = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    hap, off, ref, pos, st = line.rstrip('\n').split('\t')
    truth[hap][int(off)] = (ref, int(pos), st)
events = {}
for line in open(sys.argv[2]):
    hap, kind, at = line.rstrip('\n').split('\t')
    events[(hap, kind)] = int(at)

fails = []


def check(ok, what):
    if not ok:
        fails.append(what)


def origin(name, mate):
    f = name.split('_')
    return '_'.join(f[:-9]), int(f[1 + mate]) - 1  # hap contig, 0-based start


def records(path):
    for line in open(path):
        f = line.rstrip('\n').split('\t')
        yield f


inp = collections.defaultdict(list)
for f in records(sys.argv[3]):
    inp[f[0]].append(f)
out = collections.defaultdict(dict)
for f in records(sys.argv[4]):
    flag = int(f[1])
    mate = 1 if flag & 0x80 else 0
    check(mate not in out[f[0]], 'one record per mate: ' + f[0])
    out[f[0]][mate] = f

RL = 100


def interval(hap, start):
    return [truth[hap].get(k, ('.', -1, '.')) for k in range(start, start + RL)]


def crosses(hap, kind, start):
    at = events.get((hap, kind))
    return at is not None and start < at < start + RL


mapped = written = near = unmapped = 0
exact = exact_ok = ins_n = ins_ok = del_n = del_ok = inv_n = inv_ok = 0
skip300 = skip300_written = 0
for name, recs in inp.items():
    for f in recs:
        flag = int(f[1])
        if flag & 0x904:
            continue
        mate = 1 if flag & 0x80 else 0
        hap, start = origin(name, mate)
        iv = interval(hap, start)
        got = out.get(name, {}).get(mate)
        # A primary record that cannot be lifted is written unmapped.
        check(got is not None, 'primary record kept: %s %d' % (name, mate))
        if got is not None and int(got[1]) & 0x4:
            unmapped += 1
            got = None
        if crosses(hap, 'del300', start):
            skip300 += 1
            skip300_written += got is not None
            continue
        mapped += 1
        if got is None:
            continue
        written += 1
        placed = [t for t in iv if t[0] != '.']
        if placed and got[2] == placed[0][0] and abs(int(got[3]) - 1 - min(t[1] for t in placed)) <= 5:
            near += 1
        on_true = f[2] == hap and int(f[3]) - 1 == start
        if not on_true:
            continue
        lo = min(t[1] for t in placed) if placed else -1
        cig = f[5].replace('=', 'M').replace('X', 'M')
        if all(t[2] == '+' for t in iv) and [t[1] for t in iv] == list(range(iv[0][1], iv[0][1] + RL)) \
                and f[5] == '100M':
            exact += 1
            exact_ok += got[3] == str(lo + 1) and got[5] == cig
        if f[5] == '100M' and crosses(hap, 'ins3', start) and events[(hap, 'ins3')] + 3 < start + RL \
                and not crosses(hap, 'del5', start):
            at = events[(hap, 'ins3')]
            ins_n += 1
            want = '%dM3I%dM' % (at - start, start + RL - at - 3)
            ins_ok += got[5] == want and got[3] == str(lo + 1)
            check(got[5] == want, 'insertion %s %s want %s' % (name, got[5], want))
        if f[5] == '100M' and crosses(hap, 'del5', start):
            at = events[(hap, 'del5')]
            del_n += 1
            want = '%dM5D%dM' % (at - start, start + RL - at)
            del_ok += got[5] == want and got[3] == str(lo + 1)
            check(got[5] == want, 'deletion %s %s want %s' % (name, got[5], want))
        if all(t[2] == '-' for t in iv):
            inv_n += 1
            flipped = (int(got[1]) & 0x10) != (flag & 0x10)
            seq_ok = got[9] == f[9][::-1].translate(COMP) and got[10] == f[10][::-1]
            inv_ok += flipped and seq_ok and got[3] == str(lo + 1)
            check(flipped and seq_ok, 'reverse stretch %s' % name)

# pairs and single placed mates
pairs = single = pair_ok = single_ok = tags_ok = q40 = shared = 0
for name, mates in out.items():
    for m, f in mates.items():
        tags = [t[:2] for t in f[11:]]
        tags_ok += 'NM' not in tags and 'MD' not in tags and 'XM' in tags and 'XD' in tags
    placed = {m: f for m, f in mates.items() if not int(f[1]) & 0x4}
    for m, f in mates.items():
        if m in placed:
            continue
        # Unmapped: no CIGAR, no quality; at the placed mate's position,
        # pointing at it, or nowhere.
        fl = int(f[1])
        other = placed.get(1 - m)
        ok = f[5] == '*' and f[4] == '0' and f[8] == '0' and not fl & 0x12
        if other is not None:
            ok = ok and f[2] == other[2] and f[3] == other[3] and f[6] == '=' and f[7] == other[3] \
                and not fl & 0x8 and bool(fl & 0x20) == bool(int(other[1]) & 0x10)
        else:
            ok = ok and f[2] == '*' and f[3] == '0' and f[6] == '*' and f[7] == '0' and bool(fl & 0x8) == bool(fl & 0x1)
        check(ok, 'unmapped record fields %s' % name)
    mates = placed
    if not mates:
        continue
    if len(mates) == 2:
        pairs += 1
        a, b = mates[0], mates[1]
        fa, fb = int(a[1]), int(b[1])
        ok = a[6] == '=' and b[6] == '=' and a[7] == b[3] and b[7] == a[3] and int(a[8]) == -int(b[8]) \
            and int(a[8]) != 0 and bool(fa & 0x20) == bool(fb & 0x10) and bool(fb & 0x20) == bool(fa & 0x10) \
            and not (fa | fb) & 0x8
        pair_ok += ok
        check(ok, 'pair fields %s' % name)
        haps = {r[2] for r in inp[name]}
        if {h.split('#')[0] for h in haps} >= {'HG1', 'HG2'}:
            shared += 1
            q40 += a[4] == '40' and b[4] == '40'
    else:
        single += 1
        (m, f), = mates.items()
        fl = int(f[1])
        ok = bool(fl & 0x8) and f[6] == '=' and f[7] == f[3] and f[8] == '0' and not fl & 0x20
        single_ok += ok
        check(ok, 'single mate fields %s' % name)

print('mapped %d written %d near %d unmapped %d' % (mapped, written, near, unmapped))
print('exact %d/%d insertion %d/%d deletion %d/%d reverse %d/%d' %
      (exact_ok, exact, ins_ok, ins_n, del_ok, del_n, inv_ok, inv_n))
print('skip300 %d written %d' % (skip300, skip300_written))
print('pairs %d ok %d single %d ok %d shared %d q40 %d tags %d' %
      (pairs, pair_ok, single, single_ok, shared, q40, tags_ok))
check(written >= 0.98 * mapped, 'written %d of %d' % (written, mapped))
check(near >= 0.99 * written, 'near %d of %d' % (near, written))
check(exact > 100 and exact_ok == exact, 'exact %d of %d' % (exact_ok, exact))
check(ins_n > 0 and ins_ok == ins_n, 'insertion %d of %d' % (ins_ok, ins_n))
check(del_n > 0 and del_ok == del_n, 'deletion %d of %d' % (del_ok, del_n))
check(inv_n > 0 and inv_ok == inv_n, 'reverse %d of %d' % (inv_ok, inv_n))
check(skip300 > 0 and skip300_written == 0, 'skip300 written %d' % skip300_written)
check(unmapped >= skip300, 'unmapped %d of at least %d' % (unmapped, skip300))
check(single > 0 and single_ok == single, 'single %d of %d' % (single_ok, single))
check(pairs > 0 and pair_ok == pairs, 'pairs %d of %d' % (pair_ok, pairs))
check(shared > 0 and q40 >= 0.99 * shared, 'shared q40 %d of %d' % (q40, shared))
check(tags_ok == sum(len(m) for m in out.values()), 'XM/XD tags')
for f in fails[:20]:
    print('FAIL', f)
sys.exit(1 if fails else 0)
