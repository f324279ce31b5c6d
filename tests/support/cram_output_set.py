#!/usr/bin/env python3
"""Builds the CRAM output test set from the CRAM corpus (once; a stamp file
marks it).

Usage: cram_output_set.py CORPUS_DIR

Starts from the corpus' simulated set (CORPUS_DIR/regions: five seeded
contigs, two of them under 2 kb, bwa-aligned pairs in two read groups, MD/NM
from samtools calmd, QUAL "*", secondaries without SEQ, a tag of every type)
and writes CORPUS_DIR/outset:

  ref.fa     the set's reference plus htslib-test's padding contigs c1, c2
  sim.bam    the simulated records plus: reads whose CIGAR runs 10 bases past
             a contig end (and htslib-test's 1- and 2-base ones), the padded
             reads of c1#pad1-3 and c2#pad, the SEQ "*" cases of c1#noseq,
             one read carrying every tag type with each B sub-type; sorted,
             MD/NM from samtools calmd, then a lower-case MD on some reads
             and a wrong NM on others (listed in edits.tsv)
  beyond.bam a small BAM whose one record starts past its contig's end,
             between records that are in range (the name in beyond.txt)
  edits.tsv  name, flag, what was changed (lcmd, badnm, both)

Every samtools call runs with REF_PATH set to the corpus' M5 directory and
REF_CACHE unset.
"""
import os
import random
import subprocess
import sys

HTS = "/usr/share/htslib-test/test"
ALL_TAGS = ["XA:A:q", "Xi:i:-5", "XI:i:4000000000", "Xf:f:2.5", "XZ:Z:text value", "XH:H:1AE3",
            "Xc:B:c,-1,2,-128", "XC:B:C,1,255", "Xs:B:s,-300,2", "XS:B:S,1,65535", "Xj:B:i,-70000,3",
            "XJ:B:I,1,4000000000", "XF:B:f,1.5,-2.25"]


def fasta(path):
    name, seq = None, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                if name is not None:
                    yield name, "".join(seq)
                name, seq = line[1:].split()[0], []
            elif line:
                seq.append(line)
    if name is not None:
        yield name, "".join(seq)


def sam_records(path, prefix):
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith("@"):
                continue
            fields = line.rstrip("\n").split("\t")
            fields[0] = prefix + fields[0]
            fields = fields[:11] + [t for t in fields[11:] if not t.startswith("RG:")]
            out.append(fields)
    return out


def main():
    corpus = os.path.abspath(sys.argv[1])
    src = os.path.join(corpus, "regions")
    d = os.path.join(corpus, "outset")
    stamp = os.path.join(d, "done1")
    if os.path.exists(stamp):
        return 0
    os.makedirs(d, exist_ok=True)
    env = dict(os.environ)
    env.pop("REF_CACHE", None)
    env["REF_PATH"] = os.path.join(corpus, "md5") + "/%s"

    def st(*args, **kw):
        return subprocess.run(["samtools"] + list(args), env=env, check=True, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, **kw).stdout

    contigs = list(fasta(os.path.join(src, "ref.fa"))) + list(fasta(os.path.join(HTS, "c1.fa"))) + \
        list(fasta(os.path.join(HTS, "c2.fa")))
    ref = os.path.join(d, "ref.fa")
    with open(ref + ".tmp", "w") as f:
        for name, seq in contigs:
            f.write(">" + name + "\n" + "\n".join(seq[i:i + 60] for i in range(0, len(seq), 60)) + "\n")
    os.rename(ref + ".tmp", ref)
    st("faidx", ref)
    seqs = dict(contigs)

    text = st("view", "-h", "--no-PG", os.path.join(src, "aln.bam")).decode().splitlines()
    header = [l for l in text if l.startswith("@") and not l.startswith("@PG")]
    body = [l.split("\t") for l in text if not l.startswith("@")]
    last_sq = max(i for i, l in enumerate(header) if l.startswith("@SQ"))
    header[last_sq + 1:last_sq + 1] = ["@SQ\tSN:c1\tLN:%d" % len(seqs["c1"]), "@SQ\tSN:c2\tLN:%d" % len(seqs["c2"])]

    rng = random.Random(41)

    def qual(n):
        return "".join(chr(33 + rng.randrange(2, 40)) for _ in range(n))

    # CIGARs running 10 bases past a contig end: 90 bases on the reference,
    # 10 beyond it (some with soft clips or an insertion first).
    added = []
    for k, (contig, cigar, inside) in enumerate((("tiny1", "100M", 90), ("tiny2", "100M", 90), ("chrB", "100M", 90),
                                                  ("chrC", "5S95M", 85), ("tiny1", "40M2I58M", 88),
                                                  ("tiny2", "100M", 90))):
        n = len(seqs[contig])
        pos = n - inside + 1
        bases = list(seqs[contig][pos - 1:])
        if k % 2:
            bases[20] = "ACGT"[("ACGT".index(bases[20]) + 1) % 4]
        tail = "".join(rng.choice("ACGT") for _ in range(100 - inside - (2 if "I" in cigar else 0) -
                                                         (5 if "S" in cigar else 0)))
        if "S" in cigar:
            bases = list("TTTTT") + bases
        if "I" in cigar:
            bases[40:40] = ["G", "G"]
        seq = "".join(bases) + tail
        flag = 16 if k % 3 == 2 else 0
        added.append(["past%d" % k, str(flag), contig, str(pos), "60", cigar, "*", "0", "0", seq, qual(len(seq)),
                      "RG:Z:g%d" % (1 + k % 2)])
    for name, prefix in (("c1#bounds.sam", "bounds_"), ("c1#pad1.sam", "pad1_"), ("c1#pad2.sam", "pad2_"),
                         ("c1#pad3.sam", "pad3_"), ("c2#pad.sam", "pad_"), ("c1#noseq.sam", "noseq_")):
        added += sam_records(os.path.join(HTS, name), prefix)
    # Reads without SEQ, primary and mapped, and one carrying every tag type.
    a = seqs["chrA"]
    added.append(["noseqA", "0", "chrA", "5001", "37", "50M", "*", "0", "0", "*", "*", "RG:Z:g1"])
    added.append(["noseqB", "16", "chrB", "7001", "37", "20M3D30M", "*", "0", "0", "*", "*", "RG:Z:g2"])
    added.append(["alltags", "0", "chrA", "9001", "50", "60M", "*", "0", "0", a[9000:9060], qual(60)] + ALL_TAGS +
                 ["RG:Z:g2"])
    # Every read in a read group (the header has them).
    for r in added:
        if not any(t.startswith("RG:") for t in r[11:]):
            r.append("RG:Z:g1")
    # MD/NM from calmd after sorting.
    sam = os.path.join(d, "all.sam")
    with open(sam, "w") as f:
        f.write("\n".join(header) + "\n")
        for r in body + added:
            f.write("\t".join(r) + "\n")
    srt = os.path.join(d, "sorted.bam")
    st("sort", "--no-PG", "-o", srt, sam)
    text = st("calmd", "--no-PG", srt, ref).decode().splitlines()
    header = [l for l in text if l.startswith("@")]
    body = [l.split("\t") for l in text if not l.startswith("@")]

    # A lower-case MD (same value otherwise) on every 97th mapped read with
    # an MD, a wrong NM on every 89th, both on one.
    edits = []
    k = 0
    for r in body:
        md = [i for i, t in enumerate(r[11:], 11) if t.startswith("MD:Z:")]
        nm = [i for i, t in enumerate(r[11:], 11) if t.startswith("NM:i:")]
        if not md or not nm or int(r[1]) & 4 or not any(c in "ACGT" for c in r[md[0]][5:]):
            continue
        k += 1
        what = []
        if k % 97 == 5 or k == 400:
            r[md[0]] = "MD:Z:" + r[md[0]][5:].lower()
            what.append("lcmd")
        if k % 89 == 7 or k == 400:
            r[nm[0]] = "NM:i:%d" % (int(r[nm[0]][5:]) + 1)
            what.append("badnm")
        if what:
            edits.append((r[0], r[1], "both" if len(what) == 2 else what[0]))
    sam = os.path.join(d, "edited.sam")
    with open(sam, "w") as f:
        f.write("\n".join(header) + "\n")
        for r in body:
            f.write("\t".join(r) + "\n")
    bam = os.path.join(d, "sim.bam")
    st("view", "--no-PG", "-b", "-o", bam + ".tmp", sam)
    os.rename(bam + ".tmp", bam)
    st("index", bam)
    with open(os.path.join(d, "edits.tsv"), "w") as f:
        for e in edits:
            f.write("\t".join(e) + "\n")

    # The beyond-contig BAM: tiny1's records, one of them moved past the
    # contig's end; then tiny2's.
    keep = [r for r in body if r[2] in ("tiny1", "tiny2") and not int(r[1]) & 0x900]
    keep = [r[:6] + ["*", "0", "0"] + r[9:] for r in keep]
    keep = [r[:1] + [str(int(r[1]) & 0x10)] + r[2:] for r in keep]
    tiny1 = [r for r in keep if r[2] == "tiny1"]
    beyond = list(tiny1[len(tiny1) // 2])
    beyond[0] = "beyond_" + beyond[0]
    beyond[3] = str(len(seqs["tiny1"]) + 25)
    rows = [r for r in keep if r[2] == "tiny1"] + [beyond] + [r for r in keep if r[2] == "tiny2"]
    sam = os.path.join(d, "beyond.sam")
    with open(sam, "w") as f:
        f.write("\n".join(header) + "\n")
        for r in rows:
            f.write("\t".join(r) + "\n")
    st("view", "--no-PG", "-b", "-o", os.path.join(d, "beyond.bam"), sam)
    st("index", os.path.join(d, "beyond.bam"))
    with open(os.path.join(d, "beyond.txt"), "w") as f:
        f.write(beyond[0] + "\n")
    for junk in ("all.sam", "edited.sam", "beyond.sam", "sorted.bam"):
        os.remove(os.path.join(d, junk))
    with open(stamp, "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
