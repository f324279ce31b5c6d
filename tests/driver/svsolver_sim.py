#!/usr/bin/env python3
"""A seeded single-breakend call set for SVSolver and the records it must
write.

Usage: svsolver_sim.py SEED OUTDIR [JUNCTIONS]

Writes OUTDIR/ref.fa (two contigs), OUTDIR/bnd.vcf (sorted, two samples) and
OUTDIR/expected.txt (the data lines the solver writes for bnd.vcf, in order).

Each planted junction joins two reference sides; every side is a breakend
record whose ALT holds the anchor base and the bases seen past the junction,
and whose BNDHAP entry is the reference side with a CIGAR. Junctions have
either 0-5 bases of microhomology or 1-10 inserted bases, in all four join
orientations, within and between contigs. The expected mates are derived from
the junction geometry alone (VCF 4.1 join forms, mate positions moved past
the homology, CIPOS over the homology, BNDOVL the shared length).

A record sharing its key with a paired side but with INFO "." is rewritten
like it, its dot replaced by the new items. Decoys keep their lines: a side whose haplotype begins with 20 A's or 10
copies of AC, a side with support 1, a side with a short haplotype, a pair
that only restates the reference, records without breakends (some with INFO
"."), and a breakend without BNDHAP.
"""
import random
import sys

COMP = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}


def rc(s):
    return "".join(COMP[c] for c in reversed(s))


def main():
    seed = int(sys.argv[1])
    out = sys.argv[2]
    njunctions = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    rng = random.Random(seed)
    contigs = ["chr1", "chr2"]
    spacing = 400
    # Room for every side (two per junction) and the decoys.
    per_contig = (2 * njunctions + 60) // 2 * spacing + 2000
    length = {"chr1": max(90000, per_contig + 10000), "chr2": max(80000, per_contig)}
    ref = {c: rng.choices("ACGT", k=length[c]) for c in contigs}
    slots = [(c, p) for c in contigs for p in range(1000, length[c] - 1000, spacing)]
    rng.shuffle(slots)
    side_len = 60

    records = {}  # (chrom, pos) -> dict

    def seq(c, a, b):
        return "".join(ref[c][a:b])

    def side(c, p, o):
        # The reference of a side read toward the junction, ending with the anchor.
        return seq(c, p - side_len + 1, p + 1) if o == 1 else rc(seq(c, p, p + side_len))

    def junction(e1, e2, h=0, k=0, m1=12, m2=12, hook=None):
        """Plants the junction of sides e1 and e2 (chrom, pos, orientation)."""
        (c1, p1, o1), (c2, p2, o2) = e1, e2
        if hook:
            hook()
        s1 = side(c1, p1, o1)
        if h:
            x = s1[-h:]
            if o2 == 0:
                ref[c2][p2:p2 + h] = list(x)
            else:
                ref[c2][p2 - h + 1:p2 + 1] = list(rc(x))
        s2 = side(c2, p2, o2)
        ins = "".join(rng.choice("ACGT") for _ in range(k))
        g1 = ins + rc(s2)[h:h + m1]
        g2 = rc(ins) + rc(s1)[h:h + m2]
        overlap = k + m1 + m2 + h
        for (c, p, o), g, (mc, mp, mo), own_ins in ((e1, g1, e2, ins), (e2, g2, e1, rc(ins))):
            anchor = ref[c][p]
            alt = anchor + g + "." if o == 1 else "." + rc(g) + anchor
            entry = seq(c, p - side_len + 1, p + 1) if o == 1 else seq(c, p, p + side_len)
            cigar = f"{side_len}M{len(g)}S" if o == 1 else f"{len(g)}S{side_len}M"
            br = "[" if mo == 0 else "]"
            mate = f"{br}{mc}:{mp + 1 + (h if mo == 0 else -h)}{br}"
            mated = anchor + own_ins + mate if o == 1 else mate + rc(own_ins) + anchor
            cipos = "" if h == 0 else (f";CIPOS={-h},0" if o == 1 else f";CIPOS=0,{h}")
            records[(c, p)] = dict(alt=alt, entry=entry, cigar=cigar, mated=mated, overlap=overlap,
                                   cipos=cipos, ad=("0/1:12,4", "0/0:9,0"))
        return (c1, p1), (c2, p2)

    orientations = [(1, 0), (1, 1), (0, 1), (0, 0)]
    planted = []
    for i in range(njunctions):
        (c1, p1), (c2, p2) = slots.pop(), slots.pop()
        if i % 3 == 0:
            c2, p2 = c1, p1 + spacing // 2  # within a contig, close by
            if p2 >= length[c1] - 1000:
                c2 = c1
        o1, o2 = orientations[i % 4]
        if i % 2 == 0:
            h, k = i % 6, 0
        else:
            h, k = 0, 1 + i % 10
        m1 = rng.randint(8, 18)
        m2 = rng.randint(8, 18)
        if k + m1 + m2 + h < 24:
            m1 += 24 - (k + m1 + m2 + h)
        planted.append(junction((c1, p1, o1), (c2, p2, o2), h=h, k=k, m1=m1, m2=m2))
    # Support over two samples.
    for key in planted[::5]:
        for kk in key:
            records[kk]["ad"] = ("0/1:10,2", "0/1:8,2")

    def keep(keys):
        for kk in keys:
            r = records[kk]
            r["mated"] = None

    # Decoys whose partner fails a rule: both sides stay single.
    def low_complexity(unit):
        (c1, p1), (c2, p2) = slots.pop(), slots.pop()

        def hook():
            text = (unit * 40)[:40]
            ref[c2][p2:p2 + 40] = list(text)
        keep(junction((c1, p1, 1), (c2, p2, 0), m1=22, m2=10, hook=hook))

    low_complexity("T")    # the first side's haplotype begins with 22 A's
    low_complexity("GT")   # ... with 11 copies of AC
    (c1, p1), (c2, p2) = slots.pop(), slots.pop()
    weak = junction((c1, p1, 1), (c2, p2, 1), k=3, m1=12, m2=12)
    records[weak[0]]["ad"] = ("0/1:10,2", "0/0:10,0")  # support 1
    keep(weak)
    (c1, p1), (c2, p2) = slots.pop(), slots.pop()
    short = junction((c1, p1, 0), (c2, p2, 1), m1=12, m2=12)
    r = records[short[0]]
    r["entry"] = r["entry"][:4]  # 4 + 12 bases: below min_match
    r["cigar"] = "12S4M"
    keep(short)
    # A pair that restates the reference.
    c, p = slots.pop()
    keep(junction((c, p, 1), (c, p + 1, 0), m1=12, m2=12))
    # A breakend with a symbolic deletion beside it.
    (c1, p1), (c2, p2) = slots.pop(), slots.pop()
    dual = junction((c1, p1, 1), (c2, p2, 0), h=2, m1=12, m2=14)
    records[dual[0]]["dual"] = True
    records[dual[0]]["ad"] = ("0/1:12,4,3", "0/0:9,0,0")

    lines = []
    expected = []
    for (c, p), r in records.items():
        ref_base = ref[c][p]
        alts = [r["alt"]] + (["<DEL>"] if r.get("dual") else [])
        hap = r["entry"] + "|" + r["cigar"] + (",." if r.get("dual") else "")
        info = f"DP=20;BNDHAP={hap}"
        cols = [c, str(p + 1), ".", ref_base, ",".join(alts), "50", "PASS", info, "GT:AD", r["ad"][0], r["ad"][1]]
        lines.append((c, p, "\t".join(cols)))
        if r["mated"] is None:
            expected.append((c, p, "\t".join(cols)))
        else:
            ovl = f"={r['overlap']}" + (",0" if r.get("dual") else "")
            e = cols[:]
            e[4] = ",".join([r["mated"]] + alts[1:])
            e[7] = info + r["cipos"] + ";BNDOVL" + ovl
            expected.append((c, p, "\t".join(e)))
    # A record that shares its key with a paired side but has INFO ".": it is
    # rewritten like that side, its INFO dot replaced by the new items.
    c, p = planted[2][0]
    r = records[(c, p)]
    cols = [c, str(p + 1), ".", ref[c][p], r["alt"], "40", "PASS", ".", "GT:AD", "0/1:3,3", "0/0:9,0"]
    lines.append((c, p, "\t".join(cols)))
    e = cols[:]
    e[4] = r["mated"]
    e[7] = (r["cipos"][1:] + ";" if r["cipos"] else "") + f"BNDOVL={r['overlap']}"
    expected.append((c, p, "\t".join(e)))
    # Records without breakends (INFO "." among them) and a breakend without
    # BNDHAP.
    for i in range(12):
        c, p = slots.pop()
        b = ref[c][p]
        alt = "ACGT"[("ACGT".index(b) + 1) % 4]
        info = "." if i % 2 else "DP=15"
        cols = [c, str(p + 1), ".", b, alt, "30", "PASS", info, "GT:AD", "0/1:7,6", "0/0:9,0"]
        lines.append((c, p, "\t".join(cols)))
        expected.append((c, p, "\t".join(cols)))
    c, p = slots.pop()
    b = ref[c][p]
    cols = [c, str(p + 1), ".", b, b + "ACGTACGTAAGGCCTTAGCA.", "30", "PASS", "DP=9", "GT:AD", "0/1:7,6", "0/0:9,0"]
    lines.append((c, p, "\t".join(cols)))
    expected.append((c, p, "\t".join(cols)))

    order = {c: i for i, c in enumerate(contigs)}
    lines.sort(key=lambda t: (order[t[0]], t[1]))
    expected.sort(key=lambda t: (order[t[0]], t[1]))

    with open(f"{out}/ref.fa", "w") as f:
        for c in contigs:
            f.write(f">{c}\n")
            s = "".join(ref[c])
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    with open(f"{out}/bnd.vcf", "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in contigs:
            f.write(f"##contig=<ID={c},length={length[c]}>\n")
        f.write('##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
        f.write('##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Aligned part of the breakend haplotype">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n")
        for _, _, line in lines:
            f.write(line + "\n")
    with open(f"{out}/expected.txt", "w") as f:
        for _, _, line in expected:
            f.write(line + "\n")


if __name__ == "__main__":
    main()
