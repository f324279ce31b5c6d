#!/usr/bin/env python3
"""Builds the CRAM test corpus in a directory (once; a stamp file marks it).

Usage: cram_corpus.py OUTDIR

Collects the CRAM files of Debian's htslib-test and samtools-test data and
makes more with samtools from the htslib-test SAM files. Every samtools call
runs with REF_PATH set to a directory of the test FASTAs named by their M5,
REF_CACHE unset and -T, so none can reach a network reference service.

Writes OUTDIR/corpus.tsv: name, path, kind (ok, truncated, old), the record
count samtools reports, and the path of samtools' header text.
"""
import hashlib
import os
import random
import shutil
import subprocess
import sys

HTS = "/usr/share/htslib-test/test"
SAMT = "/usr/share/samtools/test"
MPILEUP_REF = SAMT + "/dat/mpileup.ref.fa"


def fasta_records(path):
    name, seq = None, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if name is not None:
                    yield name, "".join(seq)
                name, seq = line[1:].split()[0], []
            else:
                seq.append(line.strip())
    if name is not None:
        yield name, "".join(seq)


def make_ref_path(out):
    refdir = os.path.join(out, "md5")
    os.makedirs(refdir, exist_ok=True)
    for p in [os.path.join(HTS, f) for f in ("ce.fa", "auxf.fa", "c1.fa", "c2.fa", "md.fa", "xx.fa")] + [
            MPILEUP_REF]:
        if not os.path.exists(p):
            continue
        for _, seq in fasta_records(p):
            s = seq.upper()
            m5 = hashlib.md5(s.encode()).hexdigest()
            with open(os.path.join(refdir, m5), "w") as f:
                f.write(s)
    return refdir


def edit_sim_records(lines, rng):
    """Adds the record kinds the aligner does not make by itself: QUAL "*",
    SEQ "*" on secondary records, and one tag of every type, B arrays of each
    sub-type included."""
    tags = ["ZA:A:q", "Zi:i:-5", "Zf:f:2.5", "ZZ:Z:text value", "ZH:H:1AE3",
            "ZB:B:c,-1,2,-128", "ZC:B:C,1,255", "ZS:B:s,-300,2", "ZT:B:S,1,65535",
            "ZI:B:i,-70000,3", "ZU:B:I,1,4000000000", "ZF:B:f,1.5,-2.25"]
    out = []
    for n, line in enumerate(lines):
        if line.startswith("@"):
            out.append(line)
            continue
        f = line.rstrip("\n").split("\t")
        flag = int(f[1])
        k = rng.randrange(40)
        if k == 0 and not flag & 0x900:
            f[10] = "*"
        elif k == 1 and flag & 4 == 0 and not flag & 0x900:
            # A secondary copy without bases, as aligners write them.
            g = list(f)
            g[1] = str(flag | 0x100)
            g[9] = "*"
            g[10] = "*"
            out.append("\t".join(g) + "\n")
        if n % 7 == 0:
            f.append(tags[rng.randrange(len(tags))])
        out.append("\t".join(f) + "\n")
    return out


def spliced_reads(contigs, seqs, rng, count=160):
    """Reads of three or four exons joined across GT..AG introns of 70 to
    1,500 bases, with a few substitutions, as FASTQ text; minimap2 -ax splice
    aligns them with N skips."""
    out = []
    names = [n for n, length in contigs if length > 20000]
    for i in range(count):
        name = names[rng.randrange(len(names))]
        seq = seqs[name]
        parts = []
        start = rng.randrange(200, len(seq) // 2)
        for k in range(rng.choice((2, 2, 3))):
            # An exon ends where its intron's "GT" begins; the next one starts
            # right after an "AG" at least 70 bases further on.
            donor = seq.find("GT", start + rng.randrange(40, 120))
            parts.append(seq[start:donor])
            start = seq.find("AG", donor + 70 + rng.randrange(1400)) + 2
        parts.append(seq[start:start + rng.randrange(40, 120)])
        read = list("".join(parts))
        for _ in range(rng.randrange(3)):
            j = rng.randrange(len(read))
            read[j] = rng.choice([b for b in "ACGT" if b != read[j]])
        if rng.randrange(2):
            read = list("".join({"A": "T", "C": "G", "G": "C", "T": "A"}[b] for b in reversed(read)))
        qual = "".join(chr(33 + rng.randrange(20, 41)) for _ in read)
        out.append("@sp_%d\n%s\n+\n%s\n" % (i, "".join(read), qual))
    return out


def build_region_set(out, env, st):
    """A seeded 300 kb reference of five contigs (two under 2 kb), dwgsim
    pairs in two read groups aligned by bwa mem -R, sorted, MD/NM from
    samtools calmd; BAM and CRAM 3.0/3.1 with their indexes."""
    d = os.path.join(out, "regions")
    stamp = os.path.join(d, "done3")
    if os.path.exists(stamp):
        return
    for tool, pkg in (("dwgsim", "dwgsim"), ("bwa", "bwa"), ("minimap2", "minimap2")):
        if not shutil.which(tool):
            sys.exit("cram corpus: %s not found (Debian package %s)" % (tool, pkg))
    os.makedirs(d, exist_ok=True)
    rng = random.Random(23)
    contigs = [("chrA", 120000), ("chrB", 90000), ("chrC", 85000), ("tiny1", 1500), ("tiny2", 1900)]
    ref = os.path.join(d, "ref.fa")
    seqs = {}
    with open(ref, "w") as f:
        for name, n in contigs:
            seq = seqs[name] = "".join(rng.choice("ACGT") for _ in range(n))
            f.write(">" + name + "\n" + "\n".join(seq[i:i + 60] for i in range(0, n, 60)) + "\n")
            with open(os.path.join(out, "md5", hashlib.md5(seq.encode()).hexdigest()), "w") as m:
                m.write(seq)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run(["samtools", "faidx", ref], **quiet)
    subprocess.run(["bwa", "index", ref], **quiet)
    sams = []
    for rg, seed in (("g1", 5), ("g2", 6)):
        pre = os.path.join(d, rg)
        subprocess.run(["dwgsim", "-N", "2200", "-1", "100", "-2", "100", "-d", "300", "-s", "30", "-y", "0.02",
                        "-z", str(seed), "-P", rg + "_", ref, pre], **quiet)
        sam = pre + ".sam"
        with open(sam, "w") as f:
            subprocess.run(["bwa", "mem", "-t", "2", "-R", "@RG\\tID:%s\\tSM:s1\\tLB:lib%s" % (rg, rg), ref,
                            pre + ".bwa.read1.fastq.gz", pre + ".bwa.read2.fastq.gz"],
                           stdout=f, stderr=subprocess.DEVNULL, check=True)
        sams.append(sam)
    # Spliced reads (N skips) in the first read group, by minimap2 -ax splice.
    fq = os.path.join(d, "spliced.fq")
    with open(fq, "w") as f:
        f.writelines(spliced_reads(contigs, seqs, random.Random(29)))
    spliced = os.path.join(d, "spliced.sam")
    with open(spliced, "w") as f:
        subprocess.run(["minimap2", "-ax", "splice", "-t", "2", "-R", "@RG\\tID:g1\\tSM:s1\\tLB:libg1", ref, fq],
                       stdout=f, stderr=subprocess.DEVNULL, check=True)
    merged = os.path.join(d, "merged.sam")
    with open(merged, "w") as f:
        with open(sams[0]) as a:
            lines = [l for l in a if not l.startswith("@PG")]
        with open(sams[1]) as b:
            lines += [l for l in b if l.startswith("@RG")] + [l for l in b if not l.startswith("@")]
        with open(spliced) as c:
            lines += [l for l in c if not l.startswith("@")]
        hdr = [l for l in lines if l.startswith("@")]
        body = [l for l in lines if not l.startswith("@")]
        f.writelines(edit_sim_records(hdr + body, random.Random(3)))
    srt = os.path.join(d, "sorted.bam")
    st("sort", "--no-PG", "-o", srt, merged, stderr=subprocess.DEVNULL)
    bam = os.path.join(d, "aln.bam")
    with open(bam, "wb") as f:
        f.write(st("calmd", "--no-PG", "-b", srt, ref, stderr=subprocess.DEVNULL))
    st("index", bam, stderr=subprocess.DEVNULL)
    for name, opts in (("v30", ["version=3.0", "seqs_per_slice=400"]),
                       ("v31", ["version=3.1", "seqs_per_slice=300", "slices_per_container=3"]),
                       ("embed", ["version=3.0", "embed_ref=1", "seqs_per_slice=1000"]),
                       ("noref", ["version=3.1", "no_ref=1", "seqs_per_slice=1000"])):
        dst = os.path.join(d, name + ".cram")
        fmt = sum([["--output-fmt-option", o] for o in opts], [])
        st("view", "--no-PG", "-C", "-T", ref, *fmt, "-o", dst, bam, stderr=subprocess.DEVNULL)
        st("index", dst, stderr=subprocess.DEVNULL)
    for junk in sams + [merged, srt, fq, spliced] + [os.path.join(d, g + x) for g in ("g1", "g2")
                                        for x in (".bwa.read1.fastq.gz", ".bwa.read2.fastq.gz", ".bfast.fastq.gz",
                                                  ".mutations.txt", ".mutations.vcf")]:
        if os.path.exists(junk):
            os.remove(junk)
    with open(stamp, "w") as f:
        f.write("ok\n")


def main():
    out = os.path.abspath(sys.argv[1])
    stamp = os.path.join(out, "corpus.tsv")
    if os.path.exists(stamp):
        env = dict(os.environ)
        env.pop("REF_CACHE", None)
        env["REF_PATH"] = os.path.join(out, "md5") + "/%s"

        def st(*args, **kw):
            return subprocess.run(["samtools"] + list(args), env=env, check=True, stdout=subprocess.PIPE,
                                  **kw).stdout
        build_region_set(out, env, st)
        return 0
    for tool in ("samtools",):
        if not shutil.which(tool):
            sys.exit("cram corpus: %s not found (Debian package samtools)" % tool)
    if not os.path.isdir(HTS):
        sys.exit("cram corpus: %s missing (Debian package htslib-test)" % HTS)
    if not os.path.isdir(SAMT):
        sys.exit("cram corpus: %s missing (Debian package samtools-test)" % SAMT)
    os.makedirs(out, exist_ok=True)
    refdir = make_ref_path(out)
    env = dict(os.environ)
    env.pop("REF_CACHE", None)
    env["REF_PATH"] = refdir + "/%s"

    def st(*args, **kw):
        return subprocess.run(["samtools"] + list(args), env=env, check=True, stdout=subprocess.PIPE, **kw).stdout

    files = []  # (name, path, kind, ref)
    ce = os.path.join(HTS, "ce.fa")
    for n in ("ce#5b_java.cram", "auxf#values_java.cram", "xx#large_aux_java.cram", "range.cram"):
        ref = {"ce": ce, "au": os.path.join(HTS, "auxf.fa"), "xx": os.path.join(HTS, "xx.fa"),
               "ra": ce}[n[:2]]
        files.append((n, os.path.join(HTS, n), "ok", ref))
    files.append(("qc6_cram21", os.path.join(SAMT, "quickcheck/6.quickcheck.cram21.ok.cram"), "ok", MPILEUP_REF))
    files.append(("qc7_cram30", os.path.join(SAMT, "quickcheck/7.quickcheck.cram30.ok.cram"), "ok", MPILEUP_REF))
    for q in ("5.quickcheck.scramble30.truncated.cram", "8.quickcheck.cram21.truncated.cram",
              "9.quickcheck.cram30.truncated.cram"):
        files.append(("qc" + q.split(".")[0] + "_truncated", os.path.join(SAMT, "quickcheck", q), "truncated",
                      MPILEUP_REF))
    # Shipped without its reference; counting and the header need none.
    files.append(("test_input_1_a", os.path.join(SAMT, "dat/test_input_1_a.cram"), "ok", ce))
    files.append(("mpileup_ce5b_v20", os.path.join(SAMT, "mpileup/ce#5b.cram"), "old", ce))

    # Unsorted input over several references, for multi-reference slices.
    random.seed(7)
    with open(os.path.join(HTS, "ce#5b.sam")) as f:
        hdr = [l for l in f if l.startswith("@")]
    body = []
    for n in ("ce#5b.sam", "ce#1000.sam"):
        with open(os.path.join(HTS, n)) as f:
            body += [l for l in f if not l.startswith("@")][:300]
    random.shuffle(body)
    unsorted = os.path.join(out, "unsorted.sam")
    with open(unsorted, "w") as f:
        f.writelines(hdr + body)

    made = [
        ("ce1000_v30", "ce#1000.sam", "version=3.0"),
        ("ce1000_v30_bzip2", "ce#1000.sam", "version=3.0,use_bzip2=1"),
        ("ce1000_v30_lzma", "ce#1000.sam", "version=3.0,use_lzma=1"),
        ("ce1000_v31", "ce#1000.sam", "version=3.1"),
        ("ce1000_v31_l1", "ce#1000.sam", "version=3.1,use_fqz=1,use_arith=1,use_tok=1,level=1"),
        ("ce1000_v31_l5", "ce#1000.sam", "version=3.1,use_fqz=1,use_arith=1,use_tok=1,level=5"),
        ("ce1000_v31_l9", "ce#1000.sam", "version=3.1,use_fqz=1,use_arith=1,use_tok=1,level=9"),
        ("ce5b_embed", "ce#5b.sam", "version=3.0,embed_ref=1"),
        ("ce5b_noref", "ce#5b.sam", "version=3.0,no_ref=1"),
        ("unsorted_multiref", unsorted, "version=3.0,seqs_per_slice=100"),
        ("auxf_v31", "auxf#values.sam", "version=3.1"),
    ]
    for name, sam, opts in made:
        src = sam if os.path.isabs(sam) else os.path.join(HTS, sam)
        ref = os.path.join(HTS, "auxf.fa") if sam.startswith("auxf") else ce
        dst = os.path.join(out, name + ".cram")
        fmt = sum([["--output-fmt-option", o] for o in opts.split(",")], [])
        st("view", "--no-PG", "-C", "-T", ref, *fmt, "-o", dst, src, stderr=subprocess.DEVNULL)
        files.append((name, dst, "ok", ref))

    # Realistic qualities: art_illumina pairs on a seeded reference, aligned
    # with bwa mem; 3.1 level 9 with every codec, blocks above 50000 bytes.
    for tool, pkg in (("art_illumina", "art-nextgen-simulation-tools"), ("bwa", "bwa")):
        if not shutil.which(tool):
            sys.exit("cram corpus: %s not found (Debian package %s)" % (tool, pkg))
    sim = os.path.join(out, "sim")
    os.makedirs(sim, exist_ok=True)
    simref = os.path.join(sim, "ref.fa")
    rng = random.Random(11)
    seq = "".join(rng.choice("ACGT") for _ in range(100000))
    with open(simref, "w") as f:
        f.write(">sim1\n" + "\n".join(seq[i:i + 60] for i in range(0, len(seq), 60)) + "\n")
    with open(os.path.join(refdir, hashlib.md5(seq.encode()).hexdigest()), "w") as f:
        f.write(seq)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run(["samtools", "faidx", simref], **quiet)
    subprocess.run(["art_illumina", "-ss", "HS25", "-i", simref, "-p", "-l", "100", "-f", "10", "-m", "300",
                    "-s", "20", "-rs", "5", "-na", "-d", "simA", "-o", os.path.join(sim, "r")], **quiet)
    subprocess.run(["bwa", "index", simref], **quiet)
    with open(os.path.join(sim, "aln.sam"), "w") as f:
        subprocess.run(["bwa", "mem", "-t", "2", simref, os.path.join(sim, "r1.fq"), os.path.join(sim, "r2.fq")],
                       stdout=f, stderr=subprocess.DEVNULL, check=True)
    sorted_bam = os.path.join(sim, "aln.bam")
    st("sort", "-o", sorted_bam, os.path.join(sim, "aln.sam"), stderr=subprocess.DEVNULL)
    dst = os.path.join(out, "art_v31_l9.cram")
    fmt = sum([["--output-fmt-option", o] for o in
               ("version=3.1", "level=9", "use_bzip2=1", "use_lzma=1", "use_fqz=1", "use_arith=1", "use_tok=1")], [])
    st("view", "--no-PG", "-C", "-T", simref, *fmt, "-o", dst, sorted_bam, stderr=subprocess.DEVNULL)
    files.append(("art_v31_l9", dst, "ok", simref))
    # Pairs stored without names (mates in one slice share a generated one).
    st("index", sorted_bam, stderr=subprocess.DEVNULL)
    dst = os.path.join(out, "art_lossy_names.cram")
    st("view", "--no-PG", "-C", "-T", simref, "--output-fmt-option", "version=3.0", "--output-fmt-option",
       "lossy_names=1", "-o", dst, sorted_bam, "sim1:1-20000", stderr=subprocess.DEVNULL)
    files.append(("art_lossy_names", dst, "ok", simref))
    for junk in ("aln.sam", "r1.fq", "r2.fq"):
        os.remove(os.path.join(sim, junk))

    rows = []
    for name, path, kind, ref in files:
        hdr_path = os.path.join(out, name + ".hdr")
        count = -1
        if kind != "old":
            with open(hdr_path, "wb") as f:
                f.write(st("view", "--no-PG", "-H", "-T", ref, path, stderr=subprocess.DEVNULL))
            count = int(st("view", "-c", "-T", ref, path, stderr=subprocess.DEVNULL).decode().strip())
        rows.append("\t".join([name, path, kind, str(count), hdr_path, ref]))
    build_region_set(out, env, st)
    with open(stamp + ".tmp", "w") as f:
        f.write("\n".join(rows) + "\n")
    os.rename(stamp + ".tmp", stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
