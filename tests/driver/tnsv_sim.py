#!/usr/bin/env python3
"""Seeded tumor/normal structural-variant set for the TNsv tests.

Usage: tnsv_sim.py OUTDIR [--bench | --deep-ins | --dup-flank | --tolvane-sv]
                  [--tumor-depth X] [--normal-depth X]

--tumor-depth and --normal-depth set the coverage of each sample of the
main and --bench sets (default 30 each), split evenly over its two
haplotypes. --purity P (bench set only, default 1) makes the tumor sample a
mixture: its first haplotype's share of the coverage comes P from the
tumor's first haplotype and 1 - P from the normal's (a run of its own, with
its own -d prefix), so the somatic events sit at allele fraction P / 2.
--seed N (bench set only) draws another genome, events and reads from seed
N (default: the fixed seeds of the set).

--bench makes the benchmark set instead: a 20 Mb genome, more events per
type and band (5,000-100,000 bases in the top band), 30 germline SVs, and
reads by art_illumina -ss HS25 -p -l 150 -m 400 -s 50 at 15x per haplotype
(each haplotype run with its own -d prefix).

Writes into OUTDIR (once; a finished set is marked by OUTDIR/done):
  ref.fa             two contigs (chrA, chrB), a few low-complexity stretches
  normal_h1.fa, normal_h2.fa, tumor_h1.fa, tumor_h2.fa
                     haplotypes: the normal carries heterozygous germline SVs
                     on its second haplotype; the tumor is the normal plus
                     somatic events on its first haplotype
  truth.vcf          the events (somatic and germline)
  junctions.tsv      one line per novel adjacency end: origin (somatic or
                     germline), event id, type, contig, 0-based breakpoint,
                     clip side (L: clipped bases before the breakpoint, R:
                     after it), haplotype file, 0-based haplotype position
  tumor.bam, normal.bam, null_tumor.bam (a tumor simulated from the normal
                     genome with another seed), each sorted and indexed
Reads: dwgsim -e 0 -E 0 -r 0 -1 150 -2 150 -d 400 -s 50 at 15x per haplotype,
bwa mem with the read group of the sample, samtools sort and index.

--deep-ins makes a small insertion set instead: one 60 kb contig chrA, three
heterozygous somatic insertions (350, 550 and 800 bases) on the tumor's first
haplotype, the tumor at 40x per haplotype and the normal at 30x (enough read
pairs with unmapped mates on each flank for the read-pair rules); ref.fa,
truth.vcf, tumor.bam and normal.bam.

--dup-flank makes a small set of events with a weak flank instead: a 140 kb
contig chrA with eight events, and a 60 kb contig chrB holding an exact copy
of the 1,600 bases around one junction end of six of them (two deletions,
two tandem duplications, two inversions), so the reads anchored there map
with quality 0 to either copy; the other two deletions have unique flanks.
The events are heterozygous somatic, the tumor at 30x per haplotype and the
normal at 30x; ref.fa, truth.vcf (the weak ones with WEAK in INFO),
tumor.bam, normal.bam.

--tolvane-sv makes the composite caller's SV set instead: contigs chrA
(200 kb) and chrX (100 kb); somatic on the tumor's first haplotype two
deletions of 2-5 kb, a 2 kb tandem duplication, a 3 kb inversion and a
balanced translocation between chrA and chrX; a heterozygous 2 kb germline
deletion in both samples; the tumor at 80x, the normal at 40x (dwgsim and
bwa as the main set); ref.fa, truth.vcf, junctions.tsv, tumor.bam,
normal.bam.
"""
import os
import random
import subprocess
import sys

COMP = str.maketrans("ACGTN", "TGCAN")


def revcomp(s):
    return s.translate(COMP)[::-1]


def rand_seq(rng, n):
    return "".join(rng.choices("ACGT", k=n))


def write_fasta(path, contigs):
    with open(path, "w") as f:
        for name, seq in contigs:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 80):
                f.write(seq[i:i + 80] + "\n")


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, executable="/bin/bash")


class Planner:
    """Places events on free stretches of the reference."""

    def __init__(self, rng, lengths, blocked):
        self.rng = rng
        self.lengths = lengths
        self.used = {c: list(blocked.get(c, [])) for c in lengths}

    def place(self, contig, span, margin=2500, limit=None):
        hi = (limit or self.lengths[contig]) - span - margin
        for _ in range(10000):
            p = self.rng.randrange(margin, hi)
            lo_, hi_ = p - margin, p + span + margin
            if all(hi_ <= a or lo_ >= b for a, b in self.used[contig]):
                self.used[contig].append((lo_, hi_))
                return p
        raise RuntimeError("no room for an event of %d bases on %s" % (span, contig))


def apply_events(ref, contig, events, rng):
    """The haplotype of one contig with the events (sorted, disjoint) and,
    per event, the haplotype positions of its junctions."""
    out = []
    cur = 0
    hpos = 0
    where = {}
    for ev in sorted(events, key=lambda e: e["pos"]):
        p, L, kind = ev["pos"], ev["len"], ev["type"]
        out.append(ref[cur:p])
        hpos += p - cur
        if kind == "DEL":
            where[ev["id"]] = [hpos]
            cur = p + L
        elif kind == "DUP":
            out.append(ref[p:p + L])
            hpos += L
            where[ev["id"]] = [hpos]
            cur = p
        elif kind == "INV":
            out.append(revcomp(ref[p:p + L]))
            where[ev["id"]] = [hpos, hpos + L]
            hpos += L
            cur = p + L
        elif kind == "INS":
            out.append(ev["seq"])
            where[ev["id"]] = [hpos, hpos + L]
            hpos += L
            cur = p
    out.append(ref[cur:])
    return "".join(out), where


def junction_sides(ev):
    """(breakpoint, side, junction number) of every novel adjacency end, in
    reference terms; the number indexes the event's haplotype positions."""
    p, L, kind, c = ev["pos"], ev["len"], ev["type"], ev["contig"]
    if kind == "DEL":
        return [(c, p, "R", 0), (c, p + L, "L", 0)]
    if kind == "DUP":
        return [(c, p + L, "R", 0), (c, p, "L", 0)]
    if kind == "INV":
        return [(c, p, "R", 0), (c, p + L, "R", 0), (c, p, "L", 1), (c, p + L, "L", 1)]
    if kind == "INS":
        return [(c, p, "R", 0), (c, p, "L", 1)]
    raise ValueError(kind)


def dwgsim_pairs(out, hap, length, depth, prefix, seed):
    sh("cd '%s' && dwgsim -o 1 -e 0 -E 0 -r 0 -y 0 -1 150 -2 150 -d 400 -s 50 -N %d -z %d %s.fa %s >/dev/null 2>&1"
       % (out, depth * length // 300, seed, hap, prefix))
    return ("%s.bwa.read1.fastq*" % prefix, "%s.bwa.read2.fastq*" % prefix)


def bwa_bam(out, sample, fastqs, bam, threads, extra=""):
    r1 = " ".join(f[0] for f in fastqs)
    r2 = " ".join(f[1] for f in fastqs)
    sh("cd '%s' && bwa mem -t %d %s-v 1 -R '@RG\\tID:%s\\tSM:%s' ref.fa <(cat %s) <(cat %s) 2>/dev/null "
       "| samtools sort -@ 2 -m 1G -o %s - 2>/dev/null && samtools index %s"
       % (out, threads, extra, sample[0], sample, r1, r2, bam, bam))


def deep_insertions(out):
    rng = random.Random(20261218)
    ref = rand_seq(rng, 60000)
    events = [{"id": "somatic_INS_%d" % i, "origin": "somatic", "type": "INS", "len": L, "contig": "chrA",
               "pos": p, "seq": rand_seq(rng, L)} for i, (p, L) in enumerate(((12000, 350), (30000, 550),
                                                                               (47000, 800)))]
    tumor1, _ = apply_events(ref, "chrA", events, rng)
    write_fasta(os.path.join(out, "ref.fa"), [("chrA", ref)])
    write_fasta(os.path.join(out, "tumor_h1.fa"), [("chrA_tumor_h1", tumor1)])
    write_fasta(os.path.join(out, "normal_h1.fa"), [("chrA_normal_h1", ref)])
    with open(os.path.join(out, "truth.vcf"), "w") as vf:
        vf.write("##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for ev in events:
            vf.write("chrA\t%d\t%s\tN\t<INS>\t.\tPASS\tSVTYPE=INS;SVLEN=%d\n" % (ev["pos"] + 1, ev["id"], ev["len"]))
    sh("cd '%s' && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null" % out)
    bwa_bam(out, "TUMOR", [dwgsim_pairs(out, "tumor_h1", len(tumor1), 40, "th1", 41),
                           dwgsim_pairs(out, "normal_h1", 60000, 40, "th2", 42)], "tumor.bam", 2)
    bwa_bam(out, "NORMAL", [dwgsim_pairs(out, "normal_h1", 60000, 30, "nh", 43)], "normal.bam", 2)
    sh("cd '%s' && rm -f *.fastq* *.mutations.* ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa" % out)


def dup_flanks(out):
    rng = random.Random(20261219)
    ref = rand_seq(rng, 140000)
    # (type, pos, len, weak end): the copied stretch is centred on the weak end
    plan = [("DEL", 10000, 3000, 13000), ("DEL", 30000, 1500, 30000), ("DUP", 50000, 2000, 52000),
            ("DUP", 70000, 1200, 70000), ("INV", 90000, 2500, 90000), ("INV", 110000, 1200, 111200),
            ("DEL", 125000, 1200, None), ("DEL", 132000, 2500, None)]
    other = list(rand_seq(rng, 60000))
    copy_at = 2000
    for _, _, _, w in plan:
        if w is not None:
            other[copy_at:copy_at + 1600] = ref[w - 800:w + 800]
            copy_at += 8000
    other = "".join(other)
    events = [{"id": "somatic_%s_%d" % (t, i), "origin": "somatic", "type": t, "len": L, "contig": "chrA", "pos": p,
               "weak": w is not None} for i, (t, p, L, w) in enumerate(plan)]
    tumor1, _ = apply_events(ref, "chrA", events, rng)
    write_fasta(os.path.join(out, "ref.fa"), [("chrA", ref), ("chrB", other)])
    write_fasta(os.path.join(out, "tumor_h1.fa"), [("chrA_tumor_h1", tumor1), ("chrB_tumor_h1", other)])
    write_fasta(os.path.join(out, "normal_h1.fa"), [("chrA_normal_h1", ref), ("chrB_normal_h1", other)])
    total = len(ref) + len(other)
    with open(os.path.join(out, "truth.vcf"), "w") as vf:
        vf.write("##fileformat=VCFv4.2\n##contig=<ID=chrA,length=140000>\n##contig=<ID=chrB,length=60000>\n"
                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for ev in events:
            vf.write("chrA\t%d\t%s\tN\t<%s>\t.\tPASS\tSVTYPE=%s;SVLEN=%d;ORIGIN=somatic%s\n" % (
                ev["pos"] + 1, ev["id"], ev["type"], ev["type"], ev["len"], ";WEAK" if ev["weak"] else ""))
    sh("cd '%s' && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null" % out)
    bwa_bam(out, "TUMOR", [dwgsim_pairs(out, "tumor_h1", len(tumor1) + len(other), 30, "th1", 51),
                           dwgsim_pairs(out, "normal_h1", total, 30, "th2", 52)], "tumor.bam", 2)
    bwa_bam(out, "NORMAL", [dwgsim_pairs(out, "normal_h1", total, 30, "nh", 53)], "normal.bam", 2)
    sh("cd '%s' && rm -f *.fastq* *.mutations.* ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa" % out)


def tolvane_sv(out):
    """The composite caller's SV set: chrA (200 kb) and chrX (100 kb); on the
    tumor's first haplotype two deletions of 2-5 kb, a 2 kb tandem
    duplication and a 3 kb inversion on chrA and a balanced translocation
    between chrA and chrX; a 2 kb germline deletion on chrX on the second
    haplotype of both samples. Tumor 80x, normal 40x."""
    rng = random.Random(20261230)
    lengths = {"chrA": 200000, "chrX": 100000}
    ref = {c: rand_seq(rng, n) for c, n in lengths.items()}
    events = [{"id": "somatic_DEL_0", "type": "DEL", "len": 2600, "contig": "chrA", "pos": 30000},
              {"id": "somatic_DEL_1", "type": "DEL", "len": 4700, "contig": "chrA", "pos": 70000},
              {"id": "somatic_DUP_2", "type": "DUP", "len": 2000, "contig": "chrA", "pos": 110000},
              {"id": "somatic_INV_3", "type": "INV", "len": 3000, "contig": "chrA", "pos": 145000},
              {"id": "germline_DEL_4", "type": "DEL", "len": 2000, "contig": "chrX", "pos": 40000}]
    for ev in events:
        ev["origin"] = ev["id"].split("_")[0]
    # the translocation: the tails beyond pa (chrA) and pb (chrX) change places
    pa, pb = 180000, 80000

    def haplotype(origin):
        seqs, where = {}, {}
        for c in lengths:
            seqs[c], w = apply_events(ref[c], c, [e for e in events if e["contig"] == c and e["origin"] == origin],
                                      rng)
            where.update(w)
        return seqs, where

    t1, where_s = haplotype("somatic")
    n2, where_g = haplotype("germline")
    ha, hb = pa + len(t1["chrA"]) - lengths["chrA"], pb
    t1 = {"chrA": t1["chrA"][:ha] + t1["chrX"][hb:], "chrX": t1["chrX"][:hb] + t1["chrA"][ha:]}
    haps = {"normal_h1": ref, "normal_h2": n2, "tumor_h1": t1, "tumor_h2": n2}
    write_fasta(os.path.join(out, "ref.fa"), [(c, ref[c]) for c in lengths])
    for hap, seqs in haps.items():
        write_fasta(os.path.join(out, hap + ".fa"), [("%s_%s" % (c, hap), seqs[c]) for c in lengths])
    with open(os.path.join(out, "junctions.tsv"), "w") as jf:
        for ev in events:
            hap, hp = ("tumor_h1", where_s) if ev["origin"] == "somatic" else ("normal_h2", where_g)
            for c, p, side, j in junction_sides(ev):
                jf.write("%s\t%s\t%s\t%s\t%d\t%s\t%s\t%d\t%s_%s\n" % (ev["origin"], ev["id"], ev["type"], c, p,
                                                                   side, hap, hp[ev["id"]][j], c, hap))
        for c, p, side, hc, hp in (("chrA", pa, "R", "chrA", ha), ("chrX", pb, "L", "chrA", ha),
                                   ("chrX", pb, "R", "chrX", hb), ("chrA", pa, "L", "chrX", hb)):
            jf.write("somatic\tsomatic_TRA\tTRA\t%s\t%d\t%s\ttumor_h1\t%d\t%s_tumor_h1\n" % (c, p, side, hp, hc))
    with open(os.path.join(out, "truth.vcf"), "w") as vf:
        vf.write("##fileformat=VCFv4.2\n")
        for c, n in lengths.items():
            vf.write("##contig=<ID=%s,length=%d>\n" % (c, n))
        vf.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n'
                 '##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length">\n'
                 '##INFO=<ID=ORIGIN,Number=1,Type=String,Description="somatic or germline">\n'
                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for ev in events:
            vf.write("%s\t%d\t%s\tN\t<%s>\t.\tPASS\tSVTYPE=%s;SVLEN=%d;ORIGIN=%s\n" % (
                ev["contig"], ev["pos"] + 1, ev["id"], ev["type"], ev["type"], ev["len"], ev["origin"]))
        vf.write("chrA\t%d\tsomatic_TRA\tN\tN[chrX:%d[\t.\tPASS\tSVTYPE=BND;SVLEN=0;ORIGIN=somatic\n" % (pa, pb + 1))
    sh("cd '%s' && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null" % out)

    def hap_len(h):
        return sum(len(s) for s in haps[h].values())
    bwa_bam(out, "TUMOR", [dwgsim_pairs(out, "tumor_h1", hap_len("tumor_h1"), 40, "th1", 61),
                           dwgsim_pairs(out, "tumor_h2", hap_len("tumor_h2"), 40, "th2", 62)], "tumor.bam", 2)
    bwa_bam(out, "NORMAL", [dwgsim_pairs(out, "normal_h1", hap_len("normal_h1"), 20, "nh1", 63),
                            dwgsim_pairs(out, "normal_h2", hap_len("normal_h2"), 20, "nh2", 64)], "normal.bam", 2)
    sh("cd '%s' && rm -f *.fastq* *.mutations.* ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa" % out)


def bench_seed():
    """The seed given after --seed, or None."""
    args = sys.argv[2:]
    if "--seed" not in args:
        return None
    i = args.index("--seed")
    try:
        return int(args[i + 1])
    except (IndexError, ValueError):
        sys.exit("tnsv_sim.py: --seed needs a whole number")


def purity():
    """The tumor purity given after --purity (1 without it)."""
    args = sys.argv[2:]
    if "--purity" not in args:
        return 1.0
    i = args.index("--purity")
    try:
        p = float(args[i + 1])
    except (IndexError, ValueError):
        sys.exit("tnsv_sim.py: --purity needs a number in (0, 1]")
    if not 0 < p <= 1:
        sys.exit("tnsv_sim.py: --purity needs a number in (0, 1]")
    return p


def sample_depth(flag):
    """The coverage given after flag (30 without it), over two haplotypes."""
    args = sys.argv[2:]
    if flag not in args:
        return 30.0
    i = args.index(flag)
    try:
        depth = float(args[i + 1])
    except (IndexError, ValueError):
        sys.exit("tnsv_sim.py: %s needs a positive number" % flag)
    if not depth > 0:
        sys.exit("tnsv_sim.py: %s needs a positive number" % flag)
    return depth


def main():
    out = sys.argv[1]
    bench = "--bench" in sys.argv[2:]
    hap_depth = {"t": sample_depth("--tumor-depth") / 2, "n": sample_depth("--normal-depth") / 2}
    if os.path.exists(os.path.join(out, "done")):
        return
    os.makedirs(out, exist_ok=True)
    for flag, make in (("--deep-ins", deep_insertions), ("--dup-flank", dup_flanks), ("--tolvane-sv", tolvane_sv)):
        if flag in sys.argv[2:]:
            make(out)
            open(os.path.join(out, "done"), "w").write("ok\n")
            return
    seed = bench_seed() if bench else None
    rng = random.Random(20261217 if seed is None else seed)
    read_seed = 0 if seed is None else 1000 * seed  # added to each run's own seed
    size = int(float(os.environ.get("TNSV_SIM_BENCH_MB", "20")) * 1000000)  # bench genome (smoke runs: less)
    lengths = {"chrA": size * 2 // 3, "chrB": size // 3} if bench else {"chrA": 400000, "chrB": 200000}
    # a bench set under 20 Mb (quick runs) has proportionally fewer events
    scale = min(1.0, size / 20e6)
    per_band = max(2, round(14 * scale)) if bench else 2
    ins_per_band = max(2, round(10 * scale)) if bench else 2
    bands = [(150, 499), (500, 4999), (5000, max(20000, round(100000 * scale)) if bench else 20000)]
    ins_bands = [(50, 299), (300, 1000)]

    ref = {c: list(rand_seq(rng, n)) for c, n in lengths.items()}
    blocked = {}
    # A few low-complexity stretches without events.
    for c in lengths:
        for k in range(3):
            p = rng.randrange(10000, lengths[c] - 10000)
            unit = rng.choice(["A", "AC", "AGG", "TTTC"])
            stretch = (unit * 200)[:200]
            ref[c][p:p + 200] = list(stretch)
            blocked.setdefault(c, []).append((p - 3000, p + 3200))
    ref = {c: "".join(s) for c, s in ref.items()}

    # Translocation breakpoints near the contig ends (tails without events).
    tra = {"chrA": lengths["chrA"] * 9 // 10, "chrB": lengths["chrB"] * 9 // 10}
    for c, p in tra.items():
        blocked.setdefault(c, []).append((p - 3000, lengths[c]))
    plan = Planner(rng, lengths, blocked)

    events = []

    def new_event(origin, kind, L):
        contig = "chrA" if rng.random() < 0.62 else "chrB"
        span = L if kind != "INS" else 1
        ev = {"id": "%s_%s_%d" % (origin, kind, len(events)), "origin": origin, "type": kind, "len": L,
              "contig": contig}
        ev["pos"] = plan.place(contig, span)
        if kind == "INS":
            ev["seq"] = rand_seq(rng, L)
        events.append(ev)

    for kind in ("DEL", "DUP", "INV"):
        for lo, hi in bands:
            for _ in range(per_band):
                new_event("somatic", kind, rng.randint(lo, hi))
    for lo, hi in ins_bands:
        for _ in range(ins_per_band):
            new_event("somatic", "INS", rng.randint(lo, hi))
    germline = [("DEL", 300, 2000), ("DEL", 600, 3000), ("DUP", 400, 1500), ("INV", 800, 2500),
                ("INS", 100, 400), ("DEL", 200, 800)]
    for i in range(max(1, round(5 * scale)) if bench else 1):
        for kind, lo, hi in germline:
            new_event("germline", kind, rng.randint(lo, hi))

    def haplotype(origin_set):
        seqs, where = {}, {}
        for c in lengths:
            evs = [e for e in events if e["contig"] == c and e["origin"] in origin_set]
            seqs[c], w = apply_events(ref[c], c, evs, rng)
            where.update(w)
        return seqs, where

    n1, _ = haplotype(set())
    n2, where_g = haplotype({"germline"})
    t1, where_s = haplotype({"somatic"})
    # The balanced translocation on the tumor's first haplotype: the tails
    # beyond the two breakpoints change places (no event lies in them).
    pa, pb = tra["chrA"], tra["chrB"]
    ha = pa + len(t1["chrA"]) - lengths["chrA"]
    hb = pb + len(t1["chrB"]) - lengths["chrB"]
    a_head, a_tail = t1["chrA"][:ha], t1["chrA"][ha:]
    b_head, b_tail = t1["chrB"][:hb], t1["chrB"][hb:]
    t1 = {"chrA": a_head + b_tail, "chrB": b_head + a_tail}
    t2 = n2

    names = {"normal_h1": n1, "normal_h2": n2, "tumor_h1": t1, "tumor_h2": t2}
    write_fasta(os.path.join(out, "ref.fa"), [(c, ref[c]) for c in lengths])
    for hap, seqs in names.items():
        write_fasta(os.path.join(out, hap + ".fa"), [("%s_%s" % (c, hap), seqs[c]) for c in lengths])

    with open(os.path.join(out, "junctions.tsv"), "w") as jf:
        for ev in events:
            hap = "tumor_h1" if ev["origin"] == "somatic" else "normal_h2"
            hp = (where_s if ev["origin"] == "somatic" else where_g)[ev["id"]]
            for c, p, side, j in junction_sides(ev):
                jf.write("%s\t%s\t%s\t%s\t%d\t%s\t%s\t%d\t%s_%s\n" % (ev["origin"], ev["id"], ev["type"], c, p, side,
                                                                   hap, hp[j], c, hap))
        # translocation: chrA ..pa joined to chrB pb.. and chrB ..pb to chrA pa..
        for c, p, side, hc, hp in (("chrA", pa, "R", "chrA", ha), ("chrB", pb, "L", "chrA", ha),
                                   ("chrB", pb, "R", "chrB", hb), ("chrA", pa, "L", "chrB", hb)):
            jf.write("somatic\tsomatic_TRA\tTRA\t%s\t%d\t%s\ttumor_h1\t%d\t%s_tumor_h1\n" % (c, p, side, hp, hc))

    with open(os.path.join(out, "truth.vcf"), "w") as vf:
        vf.write("##fileformat=VCFv4.2\n")
        for c, n in lengths.items():
            vf.write("##contig=<ID=%s,length=%d>\n" % (c, n))
        vf.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n')
        vf.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length">\n')
        vf.write('##INFO=<ID=ORIGIN,Number=1,Type=String,Description="somatic or germline">\n')
        vf.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        rows = []
        for ev in events:
            rows.append((ev["contig"], ev["pos"], "%s\t%d\t%s\tN\t<%s>\t.\tPASS\tSVTYPE=%s;SVLEN=%d;ORIGIN=%s\n" % (
                ev["contig"], ev["pos"] + 1, ev["id"], ev["type"], ev["type"], ev["len"], ev["origin"])))
        rows.append(("chrA", pa, "chrA\t%d\tsomatic_TRA\tN\tN[chrB:%d[\t.\tPASS\tSVTYPE=BND;SVLEN=0;ORIGIN=somatic\n"
                     % (pa, pb + 1)))
        for _, _, line in sorted(rows, key=lambda r: (r[0], r[1])):
            vf.write(line)

    sh("cd '%s' && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null" % out)
    threads = int(os.environ.get("TNSV_SIM_THREADS", "8" if bench else "2"))

    def reads(hap, prefix, seed, share=1.0):
        # the null tumor ("x") has the tumor's depth
        depth = hap_depth["n" if prefix[0] == "n" else "t"] * share
        if bench:
            sh("cd '%s' && art_illumina -ss HS25 -p -l 150 -m 400 -s 50 -f %g -na -rs %d -d %s -i %s.fa -o %s "
               ">/dev/null 2>&1" % (out, depth, seed + read_seed, prefix, hap, prefix))
            return ("%s1.fq" % prefix, "%s2.fq" % prefix)
        return dwgsim_pairs(out, hap, sum(len(s) for s in names[hap].values()), depth, prefix, seed)

    def align(sample, fastqs, bam):
        # bench: fixed batches (-K), so the alignments do not depend on the thread count
        bwa_bam(out, sample, fastqs, bam, threads, "-K 10000000 " if bench else "")

    pure = purity() if bench else 1.0
    tumor_reads = [reads("tumor_h1", "th1", 11, pure), reads("tumor_h2", "th2", 12)]
    if pure < 1:
        tumor_reads.append(reads("normal_h1", "tn1", 13, 1 - pure))
    align("TUMOR", tumor_reads, "tumor.bam")
    align("NORMAL", [reads("normal_h1", "nh1", 21), reads("normal_h2", "nh2", 22)], "normal.bam")
    if not bench:
        align("TUMOR", [reads("normal_h1", "xh1", 31), reads("normal_h2", "xh2", 32)], "null_tumor.bam")
    sh("cd '%s' && rm -f *.fastq* *.fq *.mutations.* ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa" % out)
    open(os.path.join(out, "done"), "w").write("ok\n")


if __name__ == "__main__":
    main()
