#!/usr/bin/python3
"""Test data of the repeat length callers.

ref OUT LENGTH SEED NVAR
    A seeded reference rich in 6-20 bp homopolymers and dinucleotide repeats
    (OUT/ref.fa), two haplotypes with NVAR repeat length changes
    (OUT/hap1.fa, OUT/hap2.fa) and their truth (OUT/truth.vcf).

hp OUT LENGTH SEED NVAR [hom]
    As ref, but the changes are homopolymer length changes only, of 1-3
    copies, on homopolymers of 8-16 bases; with "hom" all homozygous.

sam OUT LENGTH SEED DEPTH P_MINUS P_PLUS
    Reads written directly as SAM (OUT/reads.sam) over a seeded reference
    (OUT/ref.fa): exact copies of the reference except that every homopolymer
    run shows t - 1 copies with probability P_MINUS, t + 1 with P_PLUS and t
    otherwise, the change placed at the start of the run. OUT/sites.txt lists
    the runs (start, base, count).
"""
import random
import sys

BASES = "ACGT"


def random_base(rng, avoid=""):
    while True:
        b = rng.choice(BASES)
        if b not in avoid:
            return b


def build_reference(rng, length, with_dinuc=True):
    """Random bases with a repeat every 60-200 bases; returns the sequence and
    the repeats as (start, unit, count)."""
    seq = []
    repeats = []
    while len(seq) < length:
        # No runs of three equal bases outside the placed repeats.
        for _ in range(rng.randint(60, 200)):
            avoid = seq[-1] if len(seq) >= 2 and seq[-1] == seq[-2] else ""
            seq.append(random_base(rng, avoid))
        if with_dinuc and rng.random() < 0.35:
            a = random_base(rng)
            b = random_base(rng, a)
            unit = a + b
            count = rng.randint(4, 10)
        else:
            unit = random_base(rng)
            count = rng.randint(6, 20)
        # The bases around differ from the unit's, so the run is exactly as long as intended.
        while seq and (seq[-1] == unit[-1] or (len(unit) == 2 and seq[-1] == unit[1])):
            seq[-1] = random_base(rng, unit)
        start = len(seq)
        seq.extend(unit * count)
        repeats.append((start, unit, count))
        seq.append(random_base(rng, unit))
    return "".join(seq[:length]), [r for r in repeats if r[0] + len(r[1]) * r[2] + 2 < length]


def write_fasta(path, name, seq):
    with open(path, "w") as f:
        f.write(">%s\n" % name)
        for i in range(0, len(seq), 70):
            f.write(seq[i:i + 70] + "\n")


def make_ref(out, length, seed, nvar, homopolymers=False, hom_only=False):
    rng = random.Random(seed)
    ref, repeats = build_reference(rng, length)
    write_fasta(out + "/ref.fa", "chr1", ref)
    # Spread the changes over the repeats, at least 400 bases apart.
    chosen = []
    last = -10 ** 9
    candidates = [r for r in repeats if r[0] > 2000 and r[0] < length - 2000]
    if homopolymers:
        candidates = [r for r in candidates if len(r[1]) == 1 and 8 <= r[2] <= 16]
    step = max(1, len(candidates) // nvar)
    for i in range(0, len(candidates), step):
        r = candidates[i]
        if r[0] - last < 400:
            continue
        chosen.append(r)
        last = r[0]
        if len(chosen) == nvar:
            break
    haps = [list(ref), list(ref)]
    edits = []
    lines = []
    for start, unit, count in chosen:
        if homopolymers:
            change = rng.choice([-3, -2, -1, 1, 2, 3])
        else:
            change = rng.choice([-2, -1, -1, 1, 1, 2])
        if count + change < 3:
            change = 1
        gt = rng.choice(["0|1", "1|0", "1|1"])
        if hom_only:
            gt = "1|1"
        edits.append((start, unit, count, change, gt))
        anchor = ref[start - 1]
        if change < 0:
            r_al = anchor + unit * (-change)
            a_al = anchor
        else:
            r_al = anchor
            a_al = anchor + unit * change
        lines.append("chr1\t%d\t.\t%s\t%s\t50\tPASS\t.\tGT\t%s\n" % (start, r_al, a_al, gt))
    # Apply from the end so earlier positions stay valid.
    for start, unit, count, change, gt in reversed(edits):
        for h in range(2):
            if gt.split("|")[h] != "1":
                continue
            span = len(unit) * count
            new = unit * (count + change)
            haps[h][start:start + span] = list(new)
    write_fasta(out + "/hap1.fa", "chr1", "".join(haps[0]))
    write_fasta(out + "/hap2.fa", "chr1", "".join(haps[1]))
    with open(out + "/truth.vcf", "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n" % len(ref))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ttruth\n")
        f.writelines(lines)


def make_sam(out, length, seed, depth, p_minus, p_plus):
    rng = random.Random(seed)
    ref, repeats = build_reference(rng, length, with_dinuc=False)
    write_fasta(out + "/ref.fa", "chr1", ref)
    homos = [r for r in repeats if len(r[1]) == 1]
    with open(out + "/sites.txt", "w") as f:
        for s, u, c in homos:
            f.write("%d\t%s\t%d\n" % (s, u, c))
    read_len = 4000
    n_reads = int(length * depth / read_len)
    with open(out + "/reads.sam", "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:rg1\tSM:s1\n" % length)
        for i in range(n_reads):
            pos = rng.randrange(0, length - read_len)
            end = pos + read_len
            seq = []
            cigar = []
            m = 0
            cur = pos
            for s, u, c in homos:
                if s <= pos + 1 or s + c + 1 >= end:
                    continue
                # matches up to the run
                seq.append(ref[cur:s])
                m += s - cur
                x = rng.random()
                change = -1 if x < p_minus else (1 if x < p_minus + p_plus else 0)
                if change == -1:
                    cigar.append("%dM1D" % m)
                    seq.append(u * (c - 1))
                    m = c - 1
                elif change == 1:
                    cigar.append("%dM1I" % m)
                    seq.append(u * (c + 1))
                    m = c
                else:
                    seq.append(u * c)
                    m += c
                cur = s + c
            seq.append(ref[cur:end])
            m += end - cur
            cigar.append("%dM" % m)
            s = "".join(seq)
            hp = "\tHP:i:%d" % (1 + i % 2)
            f.write("r%d\t0\tchr1\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:rg1%s\n" %
                    (i, pos + 1, "".join(cigar), s, "I" * len(s), hp))


def main():
    mode = sys.argv[1]
    if mode in ("ref", "hp"):
        make_ref(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), mode == "hp",
                 len(sys.argv) > 6 and sys.argv[6] == "hom")
    elif mode == "sam":
        make_sam(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]),
                 float(sys.argv[7]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
