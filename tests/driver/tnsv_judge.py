#!/usr/bin/env python3
"""Judges TNsv evidence files against the simulated truth and samtools.

  tnsv_judge.py junctions SET DATA.vcf.gz
      prints "somatic <found> <total>" and "germline <found> <total>": a
      junction side is found when a data line of its clip side lies within
      10 bases with support >= 3 (somatic; any support for germline) and, for
      somatic sides, its alt and ref texts joined in side order occur in the
      tumor haplotype within 2,000 bases of the junction.
  tnsv_judge.py mates SET MATE.vcf.gz
      compares the mate lines with samtools: counts per class, sample and
      orientation against samtools view -c, and every line's columns against
      its read; prints "ok" or the differences.
  tnsv_judge.py depth SET DATA.vcf.gz
      compares every data line's rd with samtools depth of the tumor BAM at
      its breakpoint; prints "ok <lines>" or the differences.
"""
import collections
import os
import subprocess
import sys


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          universal_newlines=True, executable="/bin/bash").stdout


def records(vcf):
    for line in sh("bcftools view -H '%s'" % vcf).splitlines():
        f = line.split("\t")
        info = dict(kv.split("=", 1) for kv in f[7].split(";"))
        yield f, info


def revcomp(s):
    return s.translate(str.maketrans("ACGTN", "TGCAN"))[::-1]


def fasta(path):
    seqs, name = {}, None
    for line in open(path):
        line = line.strip()
        if line.startswith(">"):
            name = line[1:].split()[0]
            seqs[name] = []
        else:
            seqs[name].append(line)
    return {k: "".join(v) for k, v in seqs.items()}


def junctions(setdir, data):
    lines = collections.defaultdict(list)
    for f, info in records(data):
        lines[(f[0], info["type"])].append((int(f[1]) - 1, int(info["rct"]), info["ref"], info["alt"]))
    haps = {}
    found = collections.Counter()
    total = collections.Counter()
    missed = []
    for row in open(os.path.join(setdir, "junctions.tsv")):
        origin, ev, kind, contig, pos, side, hapfile, hpos, hcontig = row.rstrip("\n").split("\t")
        pos, hpos = int(pos), int(hpos)
        total[origin] += 1
        hit = False
        for b, rct, ref, alt in lines[(contig, side)]:
            if abs(b - pos) > 10:
                continue
            if origin == "germline":
                hit = True
                break
            if rct < 3:
                continue
            if hapfile not in haps:
                haps[hapfile] = fasta(os.path.join(setdir, hapfile + ".fa"))
            seq = haps[hapfile][hcontig]
            text = alt + ref if side == "L" else ref + alt
            around = seq[max(0, hpos - 2000):hpos + 2000]
            # an inverted segment shows its junctions on the other strand
            if text in around or revcomp(text) in around:
                hit = True
                break
        if hit:
            found[origin] += 1
        elif origin == "somatic":
            missed.append("%s %s %s:%d %s" % (ev, kind, contig, pos, side))
    for origin in ("somatic", "germline"):
        print("%s %d %d" % (origin, found[origin], total[origin]))
    for m in missed:
        print("missed " + m)


# The class rules as samtools filter expressions (read start 1-based in both
# pos and pnext; the difference is the same).
DIST = ("((!flag.reverse && (pnext - pos <= -500 || pnext - pos >= 1000)) || "
        "(flag.reverse && (pos - pnext <= -500 || pos - pnext >= 1000)))")
OPPOSITE = "((flag.reverse > 0) != (flag.mreverse > 0))"
CLASSES = {
    0: "!flag.munmap && %s && (rnext != rname || %s)" % (OPPOSITE, DIST),
    1: "!flag.munmap && !%s" % OPPOSITE,
    2: "flag.munmap",
}
BASE = "-f 0x1 -F 0x604 -q 6"


def mates(setdir, mate):
    bams = {0: os.path.join(setdir, "normal.bam"), 1: os.path.join(setdir, "tumor.bam")}
    ours = collections.Counter()
    lines = []
    for f, info in records(mate):
        ours[(int(info["AR"]), int(info["TN"]), int(info["OR"]))] += 1
        lines.append((f, info))
    problems = []
    for ar, rule in CLASSES.items():
        for tn, bam in bams.items():
            for orient, strand in ((0, "flag.reverse"), (1, "!flag.reverse")):
                expr = "mapq != 255 && %s && (%s)" % (strand, rule)
                n = int(sh("samtools view -c %s -e '%s' '%s'" % (BASE, expr, bam)))
                if n != ours[(ar, tn, orient)]:
                    problems.append("AR=%d TN=%d OR=%d: ours %d, samtools %d" % (ar, tn, orient,
                                                                                 ours[(ar, tn, orient)], n))
    # Every line against its read.
    union = " || ".join("(%s)" % r for r in CLASSES.values())
    reads = {}
    for tn, bam in bams.items():
        for row in sh("samtools view %s -e 'mapq != 255 && (%s)' '%s'" % (BASE, union, bam)).splitlines():
            r = row.split("\t")
            reads[(tn, r[0], r[1])] = r
    seen = 0
    for f, info in lines:
        key = (int(info["TN"]), f[2], f[5])
        r = reads.get(key)
        if r is None:
            problems.append("no read for line %s" % "\t".join(f))
            continue
        seen += 1
        mate_contig = r[2] if r[6] == "=" else r[6]
        ref_len = 0
        num = ""
        for ch in r[5]:
            if ch.isdigit():
                num += ch
            else:
                if ch in "MDN=X":
                    ref_len += int(num)
                num = ""
        want = [mate_contig, r[7], r[0], r[1], r[2], str(int(r[3]) - 1), r[4], str(int(r[3]) - 1 + ref_len)]
        got = [f[0], f[1], f[2], f[5], info["aprrname"], info["aprpos"], info["aprmapq"], info["aprend"]]
        if want != got:
            problems.append("line %s: want %s" % (got, want))
    if len(problems) > 20:
        problems = problems[:20] + ["..."]
    print("ok %d" % seen if not problems else "\n".join(problems))


def depth(setdir, data):
    want = {}
    bed = os.path.join(os.path.dirname(os.path.abspath(data)), "judge_depth.bed")
    recs = list(records(data))
    with open(bed, "w") as f:
        for r, info in recs:
            f.write("%s\t%d\t%d\n" % (r[0], int(r[1]) - 1, int(r[1])))
    if recs:
        for row in sh("samtools depth -a -J -g SECONDARY,SUPPLEMENTARY -b '%s' '%s'" %
                      (bed, os.path.join(setdir, "tumor.bam"))).splitlines():
            c, p, d = row.split("\t")
            want[(c, int(p))] = int(d)
    problems = []
    for r, info in recs:
        k = (r[0], int(r[1]))
        if want.get(k) != int(info["rd"]):
            problems.append("%s:%d rd=%s samtools %s" % (k[0], k[1], info["rd"], want.get(k)))
    print("ok %d" % len(recs) if not problems else "\n".join(problems[:20]))


if __name__ == "__main__":
    {"junctions": junctions, "mates": mates, "depth": depth}[sys.argv[1]](sys.argv[2], sys.argv[3])
