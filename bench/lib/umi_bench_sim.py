#!/usr/bin/env python3
"""Seeded UMI read pairs for the UMI duplicate-marking bench: an amplicon
part and an exome-like part on one seeded reference.

Usage: umi_bench_sim.py OUT.bam REF.fa SEED PAIRS

Half of the PAIRS come from amplicon targets: fragments of 280-320 bases
that all start and end at their target's primers, 2000 molecules per
target, read as 2 x 150 (the mates overlap). The other half are
exome-like: fragments of 350-500 bases drawn around exons of 200 bases,
read as 2 x 150 with the mates apart. The targets lie among the exons,
spread evenly along the reference. Each molecule has a random
10-base UMI and a family of geometric size (mean 4, at most 40); every
pair carries its molecule's UMI in RX with substitutions at 1% per base
(both mates the same value). A molecule gets PCR errors at 1e-3 per base,
each shared by a run of its copies; each read base has a quality drawn
uniformly from 20-40 and is miscalled with probability 10^(-q/10). Reads
are placed where they were drawn (CIGAR 150M, mapping quality 60) and
named one name per fragment: a<molecule>_<copy> or e<molecule>_<copy>.
Writes the coordinate-sorted BAM with its index, and REF.fa with its .fai.
"""
import subprocess
import sys

import numpy as np

out, ref_path, seed, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(seed)
READ = 150
FAMILY_MEAN = 4.0
PER_TARGET = 2000
amp_molecules = max(1, int(pairs / 2 / FAMILY_MEAN))
exo_molecules = max(1, int(pairs / 2 / FAMILY_MEAN))
targets = max(1, (amp_molecules + PER_TARGET - 1) // PER_TARGET)
exons = max(1, exo_molecules // 60)
# Slots of 2500 bases, as a panel's targets lie among the genes: every
# stride-th slot holds an amplicon target, the others an exon.
SLOT = 2500
slots = targets + exons
stride = slots // targets
amp_slots = [t * stride for t in range(targets)]
exon_slots = [i for i in range(slots) if i % stride != 0 or i // stride >= targets]
L = 2000 + slots * SLOT + 2000
ref = rng.integers(0, 4, size=L, dtype=np.uint8)
ACGT = np.frombuffer(b"ACGT", dtype=np.uint8)
ref_text = ACGT[ref].tobytes()
with open(ref_path, "wb") as f:
    f.write(b">c1\n")
    for i in range(0, L, 60):
        f.write(ref_text[i:i + 60] + b"\n")
subprocess.run(["samtools", "faidx", ref_path], check=True)

COMP = np.array([3, 2, 1, 0], dtype=np.uint8)
PHRED_ERR = 10.0 ** (-np.arange(64) / 10.0)


def family_size():
    return int(min(40, rng.geometric(1.0 / FAMILY_MEAN)))


def umi_copies(n):
    umi = rng.integers(0, 4, size=10, dtype=np.uint8)
    u = np.tile(umi, (n, 1))
    hit = rng.random(u.shape) < 0.01
    u[hit] = (u[hit] + rng.integers(1, 4, size=int(hit.sum()), dtype=np.uint8)) % 4
    return [ACGT[row].tobytes().decode() for row in u]


def copies_of(mol, n):
    """n copies of a molecule with its PCR errors, each shared by a run."""
    c = np.tile(mol, (n, 1))
    k = rng.poisson(1e-3 * mol.size)
    for _ in range(k):
        pos = int(rng.integers(0, mol.size))
        first = int(rng.integers(0, n))
        last = int(rng.integers(first, n)) + 1
        c[first:last, pos] = (c[first:last, pos] + 1) % 4
    return c


def called(bases):
    """Qualities and miscalled bases of a batch of reads (rows)."""
    q = rng.integers(20, 41, size=bases.shape, dtype=np.uint8)
    err = rng.random(bases.shape) < PHRED_ERR[q]
    b = bases.copy()
    b[err] = (b[err] + rng.integers(1, 4, size=int(err.sum()), dtype=np.uint8)) % 4
    return ACGT[b], q + 33


out_sam = subprocess.Popen(["samtools", "sort", "-@", "4", "-m", "512M", "-T", out + ".tmp", "-o", out, "-"],
                           stdin=subprocess.PIPE)
w = out_sam.stdin
w.write(b"@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:%d\n@RG\tID:rg1\tSM:s1\tLB:lib1\tPL:ILLUMINA\n" % L)


def emit(prefix, mol_id, start, flen, reverse):
    n = family_size()
    mol = ref[start:start + flen]
    cs = copies_of(mol, n)
    umis = umi_copies(n)
    fwd = cs[:, :READ]
    rev = cs[:, flen - READ:]
    fb, fq = called(fwd)
    rb, rq = called(rev)
    rstart = start + flen - READ
    lines = []
    for r in range(n):
        name = b"%s%d_%d" % (prefix, mol_id, r)
        tag = b"RX:Z:" + umis[r].encode() + b"\tRG:Z:rg1"
        # The left read is the first of the pair unless the molecule is
        # read from its other end.
        lf, rf = (163, 83) if reverse else (99, 147)
        lines.append(b"%s\t%d\tc1\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\t%s\n" % (
            name, lf, start + 1, READ, rstart + 1, flen, fb[r].tobytes(), fq[r].tobytes(), tag))
        lines.append(b"%s\t%d\tc1\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\t%s\n" % (
            name, rf, rstart + 1, READ, start + 1, -flen, rb[r].tobytes(), rq[r].tobytes(), tag))
    w.write(b"".join(lines))
    return n


made = 0
mol_id = 0
for t in range(targets):
    base = 2000 + amp_slots[t] * SLOT + 1000
    flen = int(rng.integers(280, 321))
    for _ in range(min(PER_TARGET, amp_molecules - t * PER_TARGET)):
        made += emit(b"a", mol_id, base, flen, bool(rng.random() < 0.5))
        mol_id += 1
mol_id = 0
for _ in range(exo_molecules):
    e = exon_slots[int(rng.integers(0, len(exon_slots)))]
    exon = 2000 + e * SLOT + 1000
    flen = int(rng.integers(350, 501))
    start = exon + int(rng.integers(-flen + 50, 150))
    made += emit(b"e", mol_id, start, flen, bool(rng.random() < 0.5))
    mol_id += 1
w.close()
if out_sam.wait() != 0:
    sys.exit("samtools sort failed")
subprocess.run(["samtools", "index", out], check=True)
print("%d pairs written" % made, file=sys.stderr)
