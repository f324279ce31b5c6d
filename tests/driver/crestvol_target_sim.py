#!/usr/bin/env python3
"""Capture-target copy-number set of the read-depth caller.

Usage: crestvol_target_sim.py OUTDIR [SEED [SPACING]]

Writes into OUTDIR (once: a finished set has OUTDIR/done):
  ref.fa (+ .fai, bwa index): one contig chrT with 150 targets of 300 to
  1,000 bases, one every SPACING bases (default 20,000), each starting at a
  seeded offset of its slot;
  targets.bed: the targets (0-based, named t0 .. t149);
  case.bam (indexed): about 30x of dwgsim pairs over each target and 400
  bases on both sides, half from each of two haplotypes (read group rgT,
  sample CASE; each read named after its piece and haplotype): an extra
  copy of targets 20-24 and of targets 60-69 (CN 3, 5 and 10 targets) and
  haplotype 2 without targets 100-109 (CN 1);
  truth.bed: the events (0-based: from the first target's start to the last
  target's end, "gain" or "loss", with the number of targets).
"""
import os, random, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
import sim_files  # noqa: E402

out = sys.argv[1]
seed = int(sys.argv[2]) if len(sys.argv) > 2 else 71
spacing = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
VERSION = "ok 1 %d %d\n" % (seed, spacing)
sim_files.start(out, VERSION)
rng = random.Random(seed)
P = lambda n: os.path.join(out, n)
FLANK = 400
NTARGETS = 150
EVENTS = [(20, 25, "gain"), (60, 70, "gain"), (100, 110, "loss")]


def sh(cmd):
    sim_files.shell(out, cmd)


length = NTARGETS * spacing + spacing // 2
ref = "".join(rng.choice("ACGT") for _ in range(length))
targets = []
for i in range(NTARGETS):
    size = rng.randint(300, 1000)
    start = i * spacing + spacing // 4 + rng.randint(0, spacing // 4)
    targets.append((start, start + size))


write_fa = sim_files.write_fa


write_fa(P("ref.fa"), [("chrT", ref)])
with open(P("targets.bed"), "w") as f:
    for i, (s, e) in enumerate(targets):
        f.write("chrT\t%d\t%d\tt%d\n" % (s, e, i))
with open(P("truth.bed"), "w") as f:
    for a, b, kind in EVENTS:
        f.write("chrT\t%d\t%d\t%s\t%d\n" % (targets[a][0], targets[b - 1][1], kind, b - a))


def state(i):
    for a, b, kind in EVENTS:
        if a <= i < b:
            return kind
    return "neutral"


# The captured pieces of each haplotype: a gain adds a second copy on
# haplotype 1, a loss takes the piece off haplotype 2.
pieces = {"h1": [], "h2": []}
for i, (s, e) in enumerate(targets):
    seq = ref[max(0, s - FLANK):e + FLANK]
    k = state(i)
    pieces["h1"].append(("p%d" % i, seq))
    if k == "gain":
        pieces["h1"].append(("p%dd" % i, seq))
    if k != "loss":
        pieces["h2"].append(("p%d" % i, seq))
sh("samtools faidx ref.fa && bwa index ref.fa 2>/dev/null")
for h in ("h1", "h2"):
    write_fa(P(h + ".fa"), pieces[h])
sim_files.pairs_bam(out, ("h1", "h2"), [sum(len(s) for _, s in pieces[h]) * 15 // 200 for h in ("h1", "h2")], 300,
                    (seed * 10, seed * 10 + 1), "@RG\\tID:rgT\\tSM:CASE", "case.bam", 4)
sh("samtools index case.bam")
for n in os.listdir(out):
    if n.endswith(".fq") or n.endswith(".fastq.gz") or n.startswith(("h1.", "h2.")):
        os.remove(P(n))
sim_files.finish(out, VERSION)
