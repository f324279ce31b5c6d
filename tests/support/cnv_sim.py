#!/usr/bin/env python3
"""Shared copy-number test set.

Usage: cnv_sim.py OUTDIR [SEED] [tn]

Writes into OUTDIR (once: a finished set has OUTDIR/done):
  ref.fa (+ .fai, .dict, bwa index): contigs chr1, chr2, chr10 (300 kb in
  all; byte order of the names differs from their file order);
  targets.bed: about 400 targets of 100-300 bp away from the contig ends,
  with an overlapping pair, a touching pair and single targets PAD1200 and
  PAD1999 that pad (250 bases each side) to 1200 and 1999 bases;
  N01.bam .. N12.bam (indexed): normals, each a seeded subsample of dwgsim
  pairs from two haplotypes with about 1/1000 heterozygous SNPs aligned with
  bwa mem. A per-target capture efficiency drawn once is shared by all
  normals, each normal adds its own noise; off-target reads are kept rarely.
  A few reads are marked duplicate and a few QC-fail. Read group ID rgN,
  sample N<k>.
  C01.bam (indexed): a case at purity 0.8 (read group rgC, sample C01), drawn
  from the same fragments with the normals' capture: a tandem duplication of
  haplotype 1 (CN 3) over chr1:30000-60000, a loss of haplotype 2 (CN 1) over
  chr2:20000-50000 and a copy-neutral LOH (haplotype 1 twice, haplotype 2
  lost) over chr10:20000-50000, each holding at least 30 targets;
  truth.bed lists them (0-based, with "gain", "loss" and "loh").

With "tn" (a tumor/normal pair for allelic copy number): about 1/100
heterozygous SNPs, 2.7x the fragments, and instead of C01 a tumor T.bam at
purity 0.7 (read group rgT, sample T) and its matched normal N.bam (rgM,
sample N), both drawn from their own streams with the normals' capture at a
depth of 40x or more on target.
"""
import os, random, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_files  # noqa: E402

import pysam

out = sys.argv[1]
seed = int(sys.argv[2]) if len(sys.argv) > 2 else 68
TN = len(sys.argv) > 3 and sys.argv[3] == "tn"
VERSION = "ok tn 1\n" if TN else "ok 2\n"
sim_files.start(out, VERSION)
rng = random.Random(seed)
P = lambda n: os.path.join(out, n)
def sh(cmd):
    sim_files.shell(out, cmd)

lengths = [("chr1", 120000), ("chr2", 100000), ("chr10", 80000)]
refs = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in lengths}
def write_fa(path, seqs):
    with open(path, "w") as f:
        for c, _ in lengths:
            f.write(">%s\n" % c)
            s = seqs[c]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
write_fa(P("ref.fa"), refs)

# Targets: a 2 kb margin at both ends; gaps below 500 merge after padding.
targets = []
special = {("chr1", 5): "overlap", ("chr1", 9): "touch", ("chr2", 4): 700, ("chr10", 6): 1499}
for c, n in lengths:
    pos = 2000
    k = 0
    while True:
        kind = special.get((c, k))
        if kind == "overlap":
            a = pos; la = rng.randrange(150, 300)
            targets.append((c, a, a + la, None)); targets.append((c, a + la - 50, a + la + 150, None))
            pos = a + la + 150
        elif kind == "touch":
            a = pos; la = rng.randrange(100, 300)
            targets.append((c, a, a + la, None)); targets.append((c, a + la, a + la + 120, None))
            pos = a + la + 120
        elif isinstance(kind, int):
            pos += 600
            targets.append((c, pos, pos + kind, "PAD%d" % (kind + 500)))
            pos += kind + 600
        else:
            ln = rng.randrange(100, 301)
            targets.append((c, pos, pos + ln, None))
            pos += ln
        k += 1
        pos += rng.randrange(200, 900)
        if pos + 400 > n - 2000:
            break
with open(P("targets.bed"), "w") as f:
    for i, (c, s, e, name) in enumerate(targets):
        f.write("%s\t%d\t%d\t%s\n" % (c, s, e, name or "T%04d" % i))

# Haplotypes: each SNP on one of the two.
haps = [dict(refs), dict(refs)]
for c, n in lengths:
    h = [list(refs[c]), list(refs[c])]
    for p in range(500, n - 500):
        if rng.random() < (0.01 if TN else 0.001):
            h[rng.randrange(2)][p] = rng.choice([x for x in "ACGT" if x != refs[c][p]])
    haps[0][c] = "".join(h[0]); haps[1][c] = "".join(h[1])
write_fa(P("h1.fa"), haps[0])
write_fa(P("h2.fa"), haps[1])

sh("samtools faidx ref.fa && samtools dict ref.fa -o ref.dict && bwa index ref.fa 2>/dev/null")
sim_files.pairs_bam(out, ("h1", "h2"), [120000 if TN else 45000] * 2, 300,
                    [101 + i + (seed - 68) * 2 for i in range(2)], "@RG\\tID:rg\\tSM:POOL", "pool.bam", 2)

# Capture: the efficiency of the best-overlapping padded target.
by_contig = {}
for c, s, e, _ in targets:
    by_contig.setdefault(c, []).append((s - 150, e + 150, rng.uniform(0.3, 1.0)))
import bisect
starts = {c: [t[0] for t in v] for c, v in by_contig.items()}
def efficiency_fast(c, s, e):
    v = by_contig.get(c)
    if not v:
        return 0.0
    i = max(0, bisect.bisect_left(starts[c], s) - 3)
    best = 0.0
    for ts, te, eff in v[i:i + 8]:
        if ts < e and s < te:
            best = max(best, eff)
    return best

normals = ["N%02d" % k for k in range(1, 13)]
# The case: per haplotype, the factor of the normal rate in each region.
PURITY = 0.7 if TN else 0.8
truth = [("chr1", 30000, 60000, "gain", (1 + PURITY, 1.0)), ("chr2", 20000, 50000, "loss", (1.0, 1 - PURITY)),
         ("chr10", 20000, 50000, "loh", (1 + PURITY, 1 - PURITY))]
with open(P("truth.bed"), "w") as f:
    for c, s0, e0, kind, _ in truth:
        f.write("%s\t%d\t%d\t%s\n" % (c, s0, e0, kind))
def case_factor(c, pos, hap):
    for tc, ts, te, _, fac in truth:
        if tc == c and ts <= pos < te:
            return fac[hap]
    return 1.0
# Each output BAM is written uncompressed into a pipe and compressed at
# level 1 by samtools (pysam offers no other level; the default costs most of
# the run). The records and header are those pysam writes.
compressors = []
def bam_writer(name, header):
    proc = subprocess.Popen(["samtools", "view", "--no-PG", "-1", "-b", "-o", P(name + ".bam"), "-"],
                            stdin=subprocess.PIPE)
    compressors.append(proc)
    return pysam.AlignmentFile(proc.stdin, "wbu", header=header)
def finish_writers():
    for proc in compressors:
        proc.stdin.close()
    for proc in compressors:
        if proc.wait() != 0:
            sys.exit("samtools view failed")
with pysam.AlignmentFile(P("pool.bam")) as inp:
    header = inp.header.to_dict()
    writers = []
    for k, name in enumerate(normals):
        h = dict(header)
        h["RG"] = [{"ID": "rg%d" % (k + 1), "SM": name}]
        writers.append(bam_writer(name, h))
    hc = dict(header)
    case_name, case_rg = ("T", "rgT") if TN else ("C01", "rgC")
    hc["RG"] = [{"ID": case_rg, "SM": case_name}]
    case_writer = bam_writer(case_name, hc)
    case_rng = random.Random(seed + 11)
    case_keep = {}
    # The matched normal of the pair, from a stream of its own.
    if TN:
        hm = dict(header)
        hm["RG"] = [{"ID": "rgM", "SM": "N"}]
        matched_writer = bam_writer("N", hm)
        matched_rng = random.Random(seed + 13)
        matched_keep = {}
    case_rate = 0.6 if TN else 0.45
    noise = [[rng.uniform(0.8, 1.2) for _ in range(2000)] for _ in normals]
    depth = [rng.uniform(0.4, 0.8) for _ in normals]
    frag_rng = random.Random(seed + 7)
    keep = {}
    for r in inp:
        if r.is_secondary or r.is_supplementary:
            continue
        key = r.query_name
        if key not in keep:
            if r.is_unmapped:
                eff = 0.0
            else:
                eff = efficiency_fast(r.reference_name, r.reference_start, r.reference_start + 300)
            band = (r.reference_start // 5000) % 2000 if not r.is_unmapped else 0
            picks = []
            for k in range(len(normals)):
                p = 0.03 + eff * depth[k] * noise[k][band] if eff > 0 else 0.03
                if frag_rng.random() < min(p, 1.0):
                    u = frag_rng.random()
                    flag = 0x400 if u < 0.01 else (0x200 if u < 0.015 else 0)
                    picks.append((k, flag))
            keep[key] = picks
            # The case, from its own stream so the normals stay as they were.
            pc = 0.0
            if not r.is_unmapped:
                hap = 0 if key.startswith("h1_") else 1
                pc = (0.03 + eff * case_rate) * case_factor(r.reference_name, r.reference_start, hap)
            case_keep[key] = case_rng.random() < min(pc, 1.0)
            if TN:
                pm = 0.0 if r.is_unmapped else 0.03 + eff * case_rate
                matched_keep[key] = matched_rng.random() < min(pm, 1.0)
        if case_keep[key]:
            r.set_tag("RG", case_rg)
            case_writer.write(r)
        if TN and matched_keep[key]:
            r.set_tag("RG", "rgM")
            matched_writer.write(r)
        picks = keep[key]
        for k, flag in picks:
            r.set_tag("RG", "rg%d" % (k + 1))
            saved = r.flag
            r.flag = saved | flag
            writers[k].write(r)
            r.flag = saved
    for w in writers:
        w.close()
    case_writer.close()
    if TN:
        matched_writer.close()
finish_writers()
for name in normals + (["T", "N"] if TN else ["C01"]):
    sh("samtools index %s.bam" % name)
for f in ("h1", "h2"):
    for s in (".bfast.fastq.gz", ".bwa.read1.fastq.gz", ".bwa.read2.fastq.gz", ".mutations.txt", ".mutations.vcf",
              "_r1.fq", "_r2.fq"):
        if os.path.exists(P(f + s)):
            os.remove(P(f + s))
for f in ("r1.fq", "r2.fq", "pool.bam"):
    os.remove(P(f))
sim_files.finish(out, VERSION)
