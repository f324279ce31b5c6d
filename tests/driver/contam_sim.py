#!/usr/bin/env python3
"""Population test set for the contamination estimators, and its judge.

Usage:
  contam_sim.py OUTDIR [LENGTH] [SPACING] [TUMOR_COV] [NORMAL_COV] [plain]
  contam_sim.py judge-pileup TABLE MPILEUP SITES.tsv
  contam_sim.py popceu OUTDIR     (popceu.vcf.gz from OUTDIR/pop.vcf.gz)
  contam_sim.py mix OUTDIR C SEED OUT.bam   (normal.bam with a fraction C
    of its reads from a new individual B drawn with SEED)

Writes into OUTDIR (once: a finished set has OUTDIR/done):
  ref.fa (+ .fai; contigs chr1 and chr2 of 3/5 and 2/5 of LENGTH),
  pop.vcf.gz (+ .tbi): biallelic SNPs one per about SPACING bases with
    INFO AF=p (most p in (0.01, 0.2), a fifth in (0.2, 0.6)), plus records
    that must give no site (a multi-allelic site split over two lines, an
    insertion, a deletion, a two-base REF) and some records whose INFO holds
    MAX_AF before AF,
  sites.tsv: the qualifying sites (contig, 1-based position, REF, ALT, AF)
    under the default frequency bounds, sites.bed the same as BED,
  popceu.vcf.gz: the same records with INFO "XCEU={ALT=0.9,REF};CEU={ALT=p,REF}"
    (a decoy key ending in the population's name first),
  genoA.vcf.gz: individual A's genotypes,
  normal.bam: 20x per haplotype of A (read group NORMAL, sample NORMAL),
  tumor_<c>.bam for c in 0, 0.01, 0.02, 0.05, 0.1: A's tumor (30x per
    haplotype; in LOSS, chr1:[L/5, L/5 + 100 kb), purity 0.7 lost the second
    haplotype, so its reads are kept with probability 0.3) with a fraction c
    of the reads replaced by reads of individual B (read group TUMOR,
    sample TUMOR),
  loss.txt: the contig, start and end of the loss.
"plain" (the bench set) makes tumor_0.05.bam only of the tumor BAMs.
Reads are 100-base pairs placed on the haplotypes with known alignments
(inserts around 350): substitution errors 0.3%, about 2% of the reads with
a one-base deletion, some N bases and a tenth of the pairs with mapping
quality 30. Names are unique per fragment and per source (A, B, normal).
"""
import gzip, math, os, random, subprocess, sys


def sh(cmd, cwd):
    subprocess.run(cmd, shell=True, check=True, cwd=cwd)


def judge_pileup(table, mpileup, sites_path):
    """Our pileup table against samtools mpileup at the qualifying sites."""
    sites = {}
    for line in open(sites_path):
        c, p, r, a, af = line.split()
        sites[(c, int(p))] = (r, a, float(af))
    ours = {}
    lines = open(table).read().splitlines()
    assert lines[0].startswith("#<METADATA>SAMPLE="), lines[0]
    assert lines[1] == "contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency", lines[1]
    for line in lines[2:]:
        c, p, r, a, o, af = line.split("\t")
        ours[(c, int(p))] = (int(r), int(a), int(o), float(af))
    theirs = {}
    for line in open(mpileup):
        f = line.rstrip("\n").split("\t")
        key = (f[0], int(f[1]))
        if key not in sites:
            continue
        ref, alt, _ = sites[key]
        s = f[4]
        i = 0
        r = a = o = 0
        while i < len(s):
            ch = s[i]
            if ch == "^":
                i += 2
                continue
            if ch in "+-":
                j = i + 1
                while s[j].isdigit():
                    j += 1
                i = j + int(s[i + 1:j])
                continue
            if ch in ".,":
                r += 1
            elif ch.upper() == alt:
                a += 1
            elif ch.upper() in "ACGT":
                o += 1
            i += 1
        if r + a + o:
            theirs[key] = (r, a, o)
    bad = 0
    for key, (r, a, o) in theirs.items():
        got = ours.get(key)
        if got is None or got[:3] != (r, a, o):
            bad += 1
            if bad < 10:
                print("site %s:%d ours %s samtools %s" % (key[0], key[1], got, (r, a, o)))
    for key, v in ours.items():
        if key not in sites:
            bad += 1
            print("not a qualifying site: %s:%d" % key)
        elif v[:3] != (0, 0, 0) and key not in theirs:
            bad += 1
            print("only ours: %s:%d %s" % (key[0], key[1], v))
        elif abs(v[3] - sites[key][2]) > 0.0051 * sites[key][2]:
            bad += 1
            print("frequency %s:%d %s vs %s" % (key[0], key[1], v[3], sites[key][2]))
    print("compared %d sites, %d differ" % (len(theirs), bad))
    return 1 if bad or len(theirs) < 100 else 0


RL = 100



def one_read(seq, start, rrng):
    """Bases, CIGAR and reference span of a read from seq at start."""
    bases = list(seq[start:start + RL + 1])
    cigar = "%dM" % RL
    span = RL
    if rrng.random() < 0.02:
        k = rrng.randint(20, RL - 20)
        del bases[k]
        cigar = "%dM1D%dM" % (k, RL - k)
        span = RL + 1
    bases = bases[:RL]
    for i in range(RL):
        if rrng.random() < 0.003:
            bases[i] = rrng.choice([x for x in "ACGT" if x != bases[i]])
        elif rrng.random() < 0.001:
            bases[i] = "N"
    return "".join(bases), cigar, span


def pairs(tag, haps, cov, rrng, keep):
    """SAM lines of pairs over both haplotypes of every contig."""
    lines = []
    for c, hs in haps.items():
        n = len(hs[0])
        npairs = int(n * cov / (2 * RL))
        for h, seq in enumerate(hs):
            for k in range(npairs):
                ins = max(250, int(rrng.gauss(350, 30)))
                s = rrng.randrange(0, n - ins - 2)
                if not keep(c, h, s):
                    continue
                b1, c1, sp1 = one_read(seq, s, rrng)
                s2 = s + ins - RL
                b2, c2, sp2 = one_read(seq, s2, rrng)
                e2 = s2 + sp2
                mq = 30 if rrng.random() < 0.1 else 60
                name = "%s_%s_%d_%d" % (tag, c, h, k)
                first_fwd = rrng.random() < 0.5
                f1, f2 = (99, 147) if first_fwd else (163, 83)
                q = "I" * RL
                tl = e2 - s
                lines.append("%s\t%d\t%s\t%d\t%d\t%s\t=\t%d\t%d\t%s\t%s" % (name, f1, c, s + 1, mq, c1, s2 + 1, tl, b1, q))
                lines.append("%s\t%d\t%s\t%d\t%d\t%s\t=\t%d\t%d\t%s\t%s" % (name, f2, c, s2 + 1, mq, c2, s + 1, -tl, b2, q))
    return lines


def write_bam_in(out, lengths, name, rg, lines, sample=None):
    sample = sample or rg
    sam = os.path.join(out, name + ".sam")
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n")
        for c, n in lengths.items():
            f.write("@SQ\tSN:%s\tLN:%d\n" % (c, n))
        f.write("@RG\tID:%s\tSM:%s\tPL:ILLUMINA\n" % (rg, sample))
        for l in lines:
            f.write(l + "\tRG:Z:%s\n" % rg)
    sh("samtools sort -@ 4 -o %s.bam %s.sam 2>/dev/null && samtools index %s.bam && rm %s.sam" % (name, name, name, name), out)


def count(bam):
    return int(subprocess.run("samtools view -c %s" % bam, shell=True, check=True, capture_output=True).stdout)


def mix(out, c, seed, dest):
    """normal.bam with a fraction c of its reads replaced by the reads of a
    new individual B drawn with seed (read group B, sample TUMOR)."""
    rng = random.Random(seed)
    ref = {}
    with open(os.path.join(out, "ref.fa")) as f:
        for line in f:
            if line.startswith(">"):
                name = line[1:].strip()
                ref[name] = []
            else:
                ref[name].append(line.strip())
    ref = {k: "".join(v) for k, v in ref.items()}
    lengths = {k: len(v) for k, v in ref.items()}
    hap = {k: [list(v), list(v)] for k, v in ref.items()}
    with gzip.open(os.path.join(out, "pop.vcf.gz"), "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            col = line.split("\t")
            if len(col[3]) != 1 or len(col[4]) != 1:
                continue
            af = [i[3:].split(",")[0] for i in col[7].split(";") if i.startswith("AF=")]
            for h in range(2):
                if rng.random() < float(af[0]):
                    hap[col[0]][h][int(col[1]) - 1] = col[4]
    hap = {k: ["".join(h) for h in v] for k, v in hap.items()}
    a = os.path.join(out, "normal.bam")
    na = count(a)
    L = sum(lengths.values())
    cov = c * na / (1 - c) * RL / L / 2  # per haplotype: c of the reads after mixing
    tmp = os.path.basename(dest) + ".parts"
    d = os.path.dirname(os.path.abspath(dest))
    write_bam_in(d, lengths, tmp + ".b", "B", pairs("M%d" % seed, hap, cov, rng, lambda *x: True), sample="TUMOR")
    # The subsample is an uncompressed part and the merged file is written
    # at level 1: the same records, for half of the samtools time of a run.
    sh("samtools view -u --subsample %.6f --subsample-seed %d -o %s.a.bam %s && "
       "samtools merge -l 1 -f -c -p -o %s %s.a.bam %s.b.bam && samtools index %s && rm %s.a.bam %s.b.bam*"
       % (1 - c, seed, tmp, a, dest, tmp, tmp, dest, tmp, tmp), d)


def popceu(out):
    rows = []
    with gzip.open(os.path.join(out, "pop.vcf.gz"), "rt") as f:
        for line in f:
            if line.startswith("##INFO"):
                continue
            if line.startswith("#CHROM"):
                rows.append('##INFO=<ID=CEU,Number=.,Type=String,Description="CEU frequencies">\n')
                rows.append('##INFO=<ID=XCEU,Number=.,Type=String,Description="Decoy">\n')
            if line.startswith("#"):
                rows.append(line)
                continue
            c = line.rstrip("\n").split("\t")
            af = None
            for item in c[7].split(";"):
                if item.startswith("AF="):
                    af = item[3:].split(",")[0]
            c[7] = "XCEU={%s=0.9,%s};CEU={%s=%s,%s}" % (c[4], c[3], c[4], af, c[3])
            rows.append("\t".join(c) + "\n")
    with open(os.path.join(out, "popceu.vcf"), "w") as f:
        f.writelines(rows)
    sh("bgzip -f popceu.vcf && tabix -f -p vcf popceu.vcf.gz", out)


def simulate(out, L, spacing, tumor_cov, normal_cov, plain=False):
    if os.path.exists(os.path.join(out, "done")):
        return
    os.makedirs(out, exist_ok=True)
    rng = random.Random(1216)
    P = lambda n: os.path.join(out, n)
    lengths = {"chr1": L * 3 // 5, "chr2": L - L * 3 // 5}
    ref = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in lengths.items()}
    with open(P("ref.fa"), "w") as f:
        for c, s in ref.items():
            f.write(">%s\n" % c)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    loss = ("chr1", L // 5, L // 5 + 100000)
    with open(P("loss.txt"), "w") as f:
        f.write("%s\t%d\t%d\n" % loss)

    # Sites and genotypes (A and B under Hardy-Weinberg).
    vcf = []  # (contig, pos0, ref, alt, info)
    qualifying = []
    hapA = {c: [list(s), list(s)] for c, s in ref.items()}
    hapB = {c: [list(s), list(s)] for c, s in ref.items()}
    genoA = []
    for c, s in ref.items():
        p0 = 200
        n = 0
        while p0 < len(s) - 200:
            n += 1
            r = s[p0]
            alt = rng.choice([x for x in "ACGT" if x != r])
            af = rng.uniform(0.011, 0.199) if rng.random() < 0.8 else rng.uniform(0.2, 0.6)
            af = float("%.4g" % af)
            kind = n % 97
            if kind == 13:  # multi-allelic, split over two lines
                alt2 = rng.choice([x for x in "ACGT" if x not in (r, alt)])
                vcf.append((c, p0, r, alt, "AF=%g" % af))
                vcf.append((c, p0, r, alt2, "AF=%g" % af))
            elif kind == 29:
                vcf.append((c, p0, r, r + "A", "AF=%g" % af))
            elif kind == 41:
                vcf.append((c, p0, s[p0:p0 + 2], r, "AF=%g" % af))
            elif kind == 53:
                vcf.append((c, p0, s[p0:p0 + 2], alt + s[p0 + 1], "AF=%g" % af))
            else:
                info = "AF=%g" % af
                if kind in (61, 71):
                    info = "MAX_AF=0.3;AF=%g" % af
                elif kind == 83:
                    info = "DP=30;AF=%g,0.3" % af
                vcf.append((c, p0, r, alt, info))
                if 0.01 < af < 0.2:
                    qualifying.append((c, p0 + 1, r, alt, af))
                ga = []
                for h in range(2):
                    if rng.random() < af:
                        hapA[c][h][p0] = alt
                        ga.append(1)
                    else:
                        ga.append(0)
                    if rng.random() < af:
                        hapB[c][h][p0] = alt
                genoA.append((c, p0, r, alt, ga))
            p0 += rng.randint(spacing - 10, spacing + 10)

    def bgzip_vcf(name, header_extra, rows):
        with open(P(name), "w") as f:
            f.write("##fileformat=VCFv4.2\n")
            for c, n in lengths.items():
                f.write("##contig=<ID=%s,length=%d>\n" % (c, n))
            f.write(header_extra)
            f.write(rows)
        sh("bgzip -f %s && tabix -f -p vcf %s.gz" % (name, name), out)

    hdr = ('##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">\n'
           '##INFO=<ID=MAX_AF,Number=A,Type=Float,Description="Largest frequency">\n'
           '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    bgzip_vcf("pop.vcf", hdr, "".join("%s\t%d\t.\t%s\t%s\t.\t.\t%s\n" % (c, p + 1, r, a, i) for c, p, r, a, i in vcf))
    ghdr = ('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n")
    bgzip_vcf("genoA.vcf", ghdr, "".join("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%d/%d\n" % (c, p + 1, r, a, g[0], g[1])
                                          for c, p, r, a, g in genoA))
    popceu(out)
    with open(P("other.vcf"), "w") as f:  # contigs of another reference
        f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chrX,length=1000>\n" + hdr)
        f.write("chrX\t10\t.\tA\tC\t.\t.\tAF=0.1\n")
    sh("bgzip -f other.vcf && tabix -f -p vcf other.vcf.gz", out)
    with open(P("sites.tsv"), "w") as f, open(P("sites.bed"), "w") as b:
        for c, p, r, a, af in qualifying:
            f.write("%s\t%d\t%s\t%s\t%g\n" % (c, p, r, a, af))
            b.write("%s\t%d\t%d\n" % (c, p - 1, p))
    sh("samtools faidx ref.fa", out)

    hapA = {c: ["".join(h) for h in hs] for c, hs in hapA.items()}
    hapB = {c: ["".join(h) for h in hs] for c, hs in hapB.items()}
    write_bam = lambda *a, **k: write_bam_in(out, lengths, *a, **k)

    write_bam("normal", "NORMAL", pairs("N", hapA, normal_cov / 2, random.Random(7), lambda c, h, s: True))
    in_loss = lambda c, s: c == loss[0] and loss[1] <= s + 175 < loss[2]
    for cf in (0.05,) if plain else (0, 0.01, 0.02, 0.05, 0.1):
        keepA = random.Random(11)
        keepB = random.Random(13)
        def tumor_keep(c, h, s):
            if h == 1 and in_loss(c, s) and keepA.random() >= 0.3:
                return False
            return keepA.random() >= cf
        lines = pairs("T", hapA, tumor_cov / 2, random.Random(5), tumor_keep)
        if cf > 0:
            # B's reads: a fraction c of the tumor's read count.
            nB = len(lines) // 2
            covB = nB * cf / (1 - cf) * RL / L
            lines += pairs("B", hapB, covB, random.Random(17), lambda c, h, s: True)
        write_bam("tumor_%g" % cf, "TUMOR", lines)
    open(P("done"), "w").close()


if __name__ == "__main__":
    if sys.argv[1] == "mix":
        sys.exit(mix(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]))
    if sys.argv[1] == "popceu":
        sys.exit(popceu(sys.argv[2]))
    if sys.argv[1] == "judge-pileup":
        sys.exit(judge_pileup(sys.argv[2], sys.argv[3], sys.argv[4]))
    a = sys.argv[1:]
    simulate(a[0], int(a[1]) if len(a) > 1 else 500000, int(a[2]) if len(a) > 2 else 50,
             float(a[3]) if len(a) > 3 else 60, float(a[4]) if len(a) > 4 else 40, len(a) > 5 and a[5] == "plain")
