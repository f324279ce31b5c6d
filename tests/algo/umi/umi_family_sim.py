#!/usr/bin/env python3
"""Seeded UMI families with known PCR errors, stutter and sequencing errors.

Usage: umi_family_sim.py OUTDIR [SEED] [FAMILIES] [LENGTH] [overlap]

Writes into OUTDIR (once: a finished set has OUTDIR/done):
  ref.fa (+ .fai, bwa index; contig c1 of LENGTH bases, default 120000)
    with a tandem repeat every 400 bases, alternating homopolymers of 10-14
    copies and dinucleotides of 6-9 copies; the bases around a tract never
    extend it;
  r1.fq, r2.fq: 2 x 100 read pairs of FAMILIES (default 3000) molecules
    (fragments of 300-450 bases, either strand); the family size is
    geometric (mean 4, at most 20); every read carries its molecule's UMI
    (8 bases) as the comment XR:Z:UMI;
  sim.bam (+ .bai): the pairs aligned with bwa mem -C (the UMI tag kept),
    coordinate sorted;
  truth.tsv: one line per family: id, start, end (0-based, half open),
    strand (+/-), size, UMI, the PCR errors as pos:base:clade (an error of
    clade c is shared by exactly c reads of the family, placed at rate
    MU[c-1] per base and run of c reads) and the stutter events as
    read:tract_start:unit:delta, separated by ';' ('.' for none).
  tracts.tsv: start, unit, copies of every planted tract.
With "overlap": amplicon-like fragments of 180-260 bases read as 2 x 150
(the mates overlap), and half the molecules carry a deletion of 3 bases
in the mates' overlap, away from the tracts, in every read of the family;
truth.tsv then has a ninth column, the deletion as pos:length ('.' for
none).
Stutter: each read, independently, shows one unit more (rate INS[U]) or one
unit less (rate DEL[U]) at every tract its fragment covers. Sequencing
errors: qualities 20-40 uniform per base, an error (another base) with
probability 10^(-q/10).
"""
import math, os, random, subprocess, sys

MU = [1e-3, 1e-4, 3e-5, 1e-5]
INS = {1: 0.03, 2: 0.02}
DEL = {1: 0.05, 2: 0.04}

out = sys.argv[1]
seed = int(sys.argv[2]) if len(sys.argv) > 2 else 11
families = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
L = int(sys.argv[4]) if len(sys.argv) > 4 else 120000
overlap = len(sys.argv) > 5 and sys.argv[5] == "overlap"
READ = 150 if overlap else 100
if os.path.exists(os.path.join(out, "done")):
    sys.exit(0)
os.makedirs(out, exist_ok=True)
rng = random.Random(seed)
P = lambda n: os.path.join(out, n)
def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, cwd=out)

COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}
def revcomp(s):
    return "".join(COMP[c] for c in reversed(s))
def other(b):
    return rng.choice([x for x in "ACGT" if x != b])

# Reference with planted tracts.
ref = []
tracts = []
homo = "ACGT"
di = ["CA", "GT", "AG", "TC"]
while len(ref) < L - 500:
    ref.extend(rng.choice("ACGT") for _ in range(380))
    k = len(tracts)
    if k % 2 == 0:
        unit, copies = homo[(k // 2) % 4], rng.randint(10, 14)
    else:
        unit, copies = di[(k // 2) % 4], rng.randint(6, 9)
    # The base before differs from the unit's last base, the one after from
    # its first base (neither extends the tract).
    ref.append(rng.choice([x for x in "ACGT" if x != unit[-1] and x != unit[0]]))
    tracts.append((len(ref), unit, copies))
    ref.extend(unit * copies)
    ref.append(rng.choice([x for x in "ACGT" if x != unit[0] and x != unit[-1]]))
ref.extend(rng.choice("ACGT") for _ in range(L - len(ref)))
ref = "".join(ref)
with open(P("ref.fa"), "w") as f:
    f.write(">c1\n")
    for i in range(0, len(ref), 60):
        f.write(ref[i:i + 60] + "\n")
with open(P("tracts.tsv"), "w") as f:
    for s, u, c in tracts:
        f.write("%d\t%s\t%d\n" % (s, u, c))

def geometric_gaps(rate, trials):
    """Indexes of successes among `trials` Bernoulli(rate) draws."""
    hits = []
    t = -1
    while True:
        # Gap to the next success.
        u = rng.random()
        t += 1 + int(math.log(1 - u) / math.log(1 - rate))
        if t >= trials:
            return hits
        hits.append(t)

r1 = open(P("r1.fq"), "w")
r2 = open(P("r2.fq"), "w")
truth = open(P("truth.tsv"), "w")
for fam in range(families):
    flen = rng.randint(180, 260) if overlap else rng.randint(300, 450)
    start = rng.randint(1000, L - 1000 - flen)
    end = start + flen
    strand = rng.choice("+-")
    size = 1
    while size < 20 and rng.random() > 0.25:
        size += 1
    umi = "".join(rng.choice("ACGT") for _ in range(8))
    mol = list(ref[start:end])
    copies = [list(mol) for _ in range(size)]
    pcr = []
    for c in range(1, min(size, len(MU)) + 1):
        runs = size - c + 1
        for t in geometric_gaps(MU[c - 1], flen * runs):
            pos, run = t // runs, t % runs
            b = other(mol[pos])
            for r in range(run, run + c):
                copies[r][pos] = b
            pcr.append("%d:%s:%d" % (start + pos, b, c))
    stutter = []
    inside = [(s, u, n) for s, u, n in tracts if s >= start + 5 and s + len(u) * n <= end - 5]
    deletion = None
    if overlap and rng.random() < 0.5:
        lo, hi = end - READ + 10, start + READ - 10
        spots = [p for p in range(lo, hi - 3)
                 if all(p + 3 < t - 10 or p > t + len(u) * n + 10 for t, u, n in tracts)]
        if spots:
            deletion = rng.choice(spots)
    seqs = []
    for r in range(size):
        seq = copies[r]
        # Tracts from the right so that earlier offsets stay valid.
        events = [(s, u, n) for s, u, n in inside]
        if deletion is not None:
            events.append((deletion, None, 3))
        for s, u, n in sorted(events, reverse=True):
            o = s - start
            if u is None:
                seq = seq[:o] + seq[o + n:]
                continue
            x = rng.random()
            if x < INS[len(u)]:
                seq = seq[:o] + list(u) + seq[o:]
                stutter.append("%d:%d:%s:1" % (r, s, u))
            elif x < INS[len(u)] + DEL[len(u)]:
                seq = seq[:o] + seq[o + len(u):]
                stutter.append("%d:%d:%s:-1" % (r, s, u))
        seqs.append("".join(seq))
    for r, s in enumerate(seqs):
        if strand == "-":
            s = revcomp(s)
        a, b = s[:READ], revcomp(s)[:READ]
        for fq, bases in ((r1, a), (r2, b)):
            quals = [rng.randint(20, 40) for _ in bases]
            called = "".join(other(x) if rng.random() < 10 ** (-q / 10) else x for x, q in zip(bases, quals))
            fq.write("@f%d_%d XR:Z:%s\n%s\n+\n%s\n" % (fam, r, umi, called, "".join(chr(q + 33) for q in quals)))
    extra = ""
    if overlap:
        extra = "\t" + ("%d:3" % deletion if deletion is not None else ".")
    truth.write("%d\t%d\t%d\t%s\t%d\t%s\t%s\t%s%s\n" % (fam, start, end, strand, size, umi,
                                                        ";".join(pcr) or ".", ";".join(stutter) or ".", extra))
r1.close()
r2.close()
truth.close()
sh("samtools faidx ref.fa && bwa index ref.fa 2>/dev/null")
sh("bwa mem -C -v 1 -t 2 -K 10000000 ref.fa r1.fq r2.fq 2>/dev/null | samtools sort -o sim.bam - 2>/dev/null && samtools index sim.bam")
open(P("done"), "w").close()
