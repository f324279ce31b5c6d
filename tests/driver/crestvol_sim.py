#!/usr/bin/env python3
"""Whole-genome copy-number set of the read-depth caller tests.

Usage: crestvol_sim.py OUTDIR [SEED]

Writes into OUTDIR (once: a finished set has OUTDIR/done):
  ref.fa (+ .fai, bwa index): chr1 (160 kb, a run of 3500 N at 70000),
  chr2 (90 kb) and chrS (1499 bases);
  case.bam (indexed): about 30x of dwgsim pairs, half from each of two
  haplotypes (read group rgC, sample CASE), at purity 1: an extra copy
  of chr1:20000-40000 and of chr2:40000-60000 (CN 3) and haplotype 2
  without chr1:100000-120000 (CN 1);
  case07.bam (indexed): the same case at purity 0.7: seven tenths of
  case.bam's pairs (samtools view -s) and 9x of normal pairs (two copies of
  the reference), in the same read group;
  truth.bed: the events (0-based, "gain" or "loss").
"""
import os, random, sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
import sim_files  # noqa: E402

out = sys.argv[1]
seed = int(sys.argv[2]) if len(sys.argv) > 2 else 71
VERSION = "ok 2\n"
sim_files.start(out, VERSION)
rng = random.Random(seed)
P = lambda n: os.path.join(out, n)


def sh(cmd):
    sim_files.shell(out, cmd)


lengths = [("chr1", 160000), ("chr2", 90000), ("chrS", 1499)]
refs = {}
for c, n in lengths:
    s = [rng.choice("ACGT") for _ in range(n)]
    if c == "chr1":
        s[70000:73500] = "N" * 3500
    refs[c] = "".join(s)


write_fa = sim_files.write_fa


write_fa(P("ref.fa"), [(c, refs[c]) for c, _ in lengths])
truth = [("chr1", 20000, 40000, "gain"), ("chr2", 40000, 60000, "gain"), ("chr1", 100000, 120000, "loss")]
with open(P("truth.bed"), "w") as f:
    for c, s, e, k in truth:
        f.write("%s\t%d\t%d\t%s\n" % (c, s, e, k))

# Haplotype 1: the reference and the extra copies; haplotype 2: the
# reference without the lost stretch.
h1 = [(c, refs[c]) for c, _ in lengths]
h1 += [("dup_%s_%d" % (c, s), refs[c][s:e]) for c, s, e, k in truth if k == "gain"]
h2 = []
for c, _ in lengths:
    s = refs[c]
    for tc, ts, te, k in truth:
        if k == "loss" and tc == c:
            s = s[:ts] + s[te:]
    h2.append((c, s))
write_fa(P("h1.fa"), h1)
write_fa(P("h2.fa"), h2)

sh("samtools faidx ref.fa && bwa index ref.fa 2>/dev/null")
sim_files.pairs_bam(out, ("h1", "h2"), [sum(len(s) for _, s in hap) * 15 // 200 for hap in (h1, h2)], 350, (301, 302),
                    "@RG\\tID:rgC\\tSM:CASE", "case.bam", 4)
sh("samtools index case.bam")
normal_pairs = sum(n for _, n in lengths) * 9 // 200
sh("dwgsim -o 1 -1 100 -2 100 -d 350 -s 30 -N %d -e 0.002 -E 0.003 -r 0 -R 0 -y 0 -H -z 401 ref.fa nm >/dev/null 2>&1"
   % normal_pairs)
for e in ("1", "2"):
    sh("zcat nm.bwa.read%s.fastq.gz | awk 'NR %% 4 == 1 { sub(/^@/, \"@n_\") } { print }' > nm_r%s.fq" % (e, e))
sh("bwa mem -t 4 -R '@RG\\tID:rgC\\tSM:CASE' ref.fa nm_r1.fq nm_r2.fq 2>/dev/null"
   " | samtools sort -o normal.bam - 2>/dev/null")
sh("samtools view -b -s 71.7 -o part.bam case.bam && samtools merge -c -p -f -o case07.bam part.bam normal.bam"
   " && samtools index case07.bam && rm -f part.bam normal.bam")
for n in os.listdir(out):
    if n.endswith(".fq") or n.endswith(".fastq.gz") or n.startswith(("h1.", "h2.", "nm.")):
        os.remove(P(n))
sim_files.finish(out, VERSION)
