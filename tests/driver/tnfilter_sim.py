#!/usr/bin/env python3
"""Seeded somatic call set for the TNfilter tests.

Writes, in the output folder: ref.fa (+ .fai), calls.vcf.gz (+ .tbi),
calls.vcf.gz.stats and truth.tsv (contig, 1-based position, class). The call
set carries every annotation the filters read, with true somatic SNVs and
indels (binomial tumor ALT counts at AF 0.3 and 0.1, TLOD from the counts),
weak-evidence alleles, normal artifacts, and planted cases on both sides of
every hard filter's threshold and at it.

With --side-classes it adds the classes of the learning and side-table
filters and their tables (orientation.tsv, contamination.tsv with c = 0.05,
segments.tsv): strand artifacts (every ALT read on one strand), F1R2-only
substitutions (the table gives every context a high F1R2 artifact prior),
germline heterozygotes at AF 0.5 with a common population frequency,
contamination-like alleles at AF about c/2, one-unit STR deletions at
slippage-level fractions, and phased neighbours ("haplotype") of normal
artifacts ("phase_partner") sharing their PGT/PID.

usage: tnfilter_sim.py OUTDIR [--seed N] [--records N] [--empty] [--genome MB] [--side-classes]
(--genome: two contigs of MB/2 Mb each, for the benchmark)
"""
import math
import os
import random
import subprocess
import sys

CONTIGS = [("chr1", 200000), ("chr2", 120000)]
E = 0.001


def tlod(k, n):
    """log10 odds of a flat allele fraction k/n against the error rate."""
    if n == 0 or k == 0:
        return 0.0
    f = k / n
    v = k * math.log10(f / E)
    if n > k:
        v += (n - k) * math.log10((1 - f) / (1 - E))
    return v


def binomial(rng, n, p):
    return sum(1 for _ in range(n) if rng.random() < p)


class Rec:
    def __init__(self, contig, pos, ref, alts, cls):
        self.contig, self.pos, self.ref, self.alts, self.cls = contig, pos, ref, alts, cls
        self.info = {}
        self.tumor = {}
        self.normal = {}


def fmt(v):
    if isinstance(v, float):
        s = "%.4f" % v
        return s.rstrip("0").rstrip(".") if "." in s else s
    return str(v)


def clean(rec, rng, t_ad, n_ad):
    """The annotations of a clean call with the given AD lists."""
    nalt = len(rec.alts)
    rec.info["TLOD"] = ",".join(fmt(round(tlod(t_ad[i + 1], sum(t_ad)), 3)) for i in range(nalt))
    rec.info["NLOD"] = ",".join("3.2" for _ in range(nalt))
    rec.info["NALOD"] = ",".join("1.5" for _ in range(nalt))
    rec.info["POPAF"] = ",".join("6.0" for _ in range(nalt))
    rec.info["MBQ"] = ",".join(["30"] * (nalt + 1))
    rec.info["MMQ"] = ",".join(["60"] * (nalt + 1))
    rec.info["MFRL"] = ",".join(["300"] + ["310"] * nalt)
    rec.info["MPOS"] = ",".join(["25"] * nalt)
    rec.info["ECNT"] = "1"
    groups = ["%d,%d" % (t_ad[0] - t_ad[0] // 2, t_ad[0] // 2)]
    for i in range(nalt):
        a = t_ad[i + 1]
        groups.append("%d,%d" % (a - a // 2, a // 2))
    rec.info["AS_SB_TABLE"] = "|".join(groups)
    depth = sum(t_ad)
    rec.tumor["GT"] = "0/1" if nalt == 1 else "0/1/2"
    rec.tumor["AD"] = ",".join(str(x) for x in t_ad)
    rec.tumor["AF"] = ",".join(fmt(round(t_ad[i + 1] / depth, 4)) if depth else "0" for i in range(nalt))
    rec.tumor["F1R2"] = ",".join(str(x // 2) for x in t_ad)
    rec.tumor["F2R1"] = ",".join(str(x - x // 2) for x in t_ad)
    rec.normal["GT"] = "0/0"
    rec.normal["AD"] = ",".join(str(x) for x in n_ad)
    rec.normal["AF"] = ",".join(fmt(round(n_ad[i + 1] / sum(n_ad), 4)) if sum(n_ad) else "0" for i in range(nalt))
    rec.normal["F1R2"] = ",".join(str(x // 2) for x in n_ad)
    rec.normal["F2R1"] = ",".join(str(x - x // 2) for x in n_ad)


SIDE_SAMPLE = "TUMOR"


def side_classes(out, rng, recs, seqs, site, snv, used, spacing):
    n = max(20, len(recs) * 4 // 100)
    for _ in range(n):
        # Strand artifacts: balanced REF, every ALT read forward.
        contig, pos, ref, alt = snv()
        d = rng.randint(60, 120)
        k = rng.randint(14, 30)
        rec = Rec(contig, pos, ref, [alt], "strand_artifact")
        clean(rec, rng, [d - k, k], [rng.randint(30, 60), 0])
        rec.info["AS_SB_TABLE"] = "%d,%d|%d,0" % (d - k - (d - k) // 2, (d - k) // 2, k)
        recs.append(rec)
    for _ in range(n):
        # F1R2-only substitutions.
        contig, pos, ref, alt = snv()
        d = rng.randint(60, 120)
        k = rng.randint(8, 20)
        rec = Rec(contig, pos, ref, [alt], "orientation_artifact")
        clean(rec, rng, [d - k, k], [rng.randint(30, 60), 0])
        r = d - k
        rec.tumor["F1R2"] = "%d,%d" % (r // 2, k)
        rec.tumor["F2R1"] = "%d,0" % (r - r // 2)
        recs.append(rec)
    for _ in range(n):
        # Germline heterozygotes: AF 0.5, population frequency 0.3, no normal evidence against.
        contig, pos, ref, alt = snv()
        d = rng.randint(60, 120)
        k = binomial(rng, d, 0.5)
        rec = Rec(contig, pos, ref, [alt], "germline")
        nd = rng.randint(30, 60)
        clean(rec, rng, [d - k, k], [nd, 0])
        rec.info["POPAF"] = "0.52"
        rec.info["NLOD"] = "0.1"
        recs.append(rec)
    for _ in range(n):
        # Contamination-like: AF about c / 2 = 0.025 at high depth, common population frequency.
        contig, pos, ref, alt = snv()
        d = rng.randint(300, 400)
        k = max(3, binomial(rng, d, 0.025))
        rec = Rec(contig, pos, ref, [alt], "contamination")
        clean(rec, rng, [d - k, k], [rng.randint(30, 60), 0])
        rec.info["POPAF"] = "0.3"
        recs.append(rec)
    for _ in range(n):
        # One-unit deletion in an A10 repeat at a slippage-level fraction.
        contig, pos = site()
        ref = seqs[contig][pos] + "A"
        alt = seqs[contig][pos]
        d = rng.randint(60, 120)
        k = max(2, binomial(rng, d, 0.05))
        rec = Rec(contig, pos, ref, [alt], "slippage")
        clean(rec, rng, [d - k, k], [rng.randint(30, 60), 0])
        rec.info["RU"] = "A"
        rec.info["RPA"] = "10,9"
        recs.append(rec)
    for i in range(n):
        # A normal artifact and a clean neighbour 30 bases on, on one phased haplotype.
        while True:
            contig, pos, ref, alt = snv()
            if pos + 30 < len(seqs[contig]) - 200 and (contig, (pos + 30) // spacing) not in used:
                used.add((contig, (pos + 30) // spacing))
                break
        d = rng.randint(60, 120)
        k = binomial(rng, d, 0.3)
        partner = Rec(contig, pos, ref, [alt], "phase_partner")
        clean(partner, rng, [d - k, k], [45, 5])
        partner.info["NALOD"] = "-2.5"
        npos = pos + 30
        nref = seqs[contig][npos]
        nalt = rng.choice([b for b in "ACGT" if b != nref])
        neighbour = Rec(contig, npos, nref, [nalt], "haplotype")
        k2 = binomial(rng, d, 0.3)
        clean(neighbour, rng, [d - k2, k2], [rng.randint(30, 60), 0])
        pid = "%s_%d_%s_%s" % (contig, pos + 1, ref, alt)
        for r in (partner, neighbour):
            r.tumor["PGT"] = "0|1"
            r.tumor["PID"] = pid
            r.normal["PGT"] = "."
            r.normal["PID"] = "."
        recs.extend([partner, neighbour])
    with open(os.path.join(out, "orientation.tsv"), "w") as f:
        f.write("#<METADATA>SAMPLE=%s\n" % SIDE_SAMPLE)
        f.write("context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\t"
                "hom_ref\tgermline_het\tsomatic_het\thom_var\tnum_examples\tnum_alt_examples\n")
        comp = {"A": "T", "C": "G", "G": "C", "T": "A"}
        for a in "ACGT":
            for b in "ACGT":
                for c in "ACGT":
                    ctx = a + b + c
                    rc = "".join(comp[x] for x in reversed(ctx))
                    art = ["0.02" if x != b else "0" for x in "ACGT"]
                    low = ["0.0001" if x != b else "0" for x in "ACGT"]
                    f.write("\t".join([ctx, rc] + art + low + ["0.9", "0.001", "0.001", "0.0001"]) +
                            "\t1000\t100\n")
    with open(os.path.join(out, "contamination.tsv"), "w") as f:
        f.write("sample\tcontamination\terror\n%s\t0.05\t0.001\n" % SIDE_SAMPLE)
    with open(os.path.join(out, "segments.tsv"), "w") as f:
        f.write("#<METADATA>SAMPLE=%s\ncontig\tstart\tend\tminor_allele_fraction\n" % SIDE_SAMPLE)
        for name, length in CONTIGS:
            f.write("%s\t1\t%d\t0.5\n" % (name, length))


def main():
    out = sys.argv[1]
    seed = 58
    total = 700
    empty = False
    side = False
    args = sys.argv[2:]
    while args:
        a = args.pop(0)
        if a == "--seed":
            seed = int(args.pop(0))
        elif a == "--records":
            total = int(args.pop(0))
        elif a == "--empty":
            empty = True
        elif a == "--side-classes":
            side = True
        elif a == "--genome":
            half = int(float(args.pop(0)) * 500000)
            CONTIGS[:] = [("chr1", half), ("chr2", half)]
    rng = random.Random(seed)
    os.makedirs(out, exist_ok=True)
    seqs = {}
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for name, length in CONTIGS:
            s = "".join(rng.choices("ACGT", k=length))
            seqs[name] = s
            f.write(">%s\n" % name)
            for i in range(0, length, 60):
                f.write(s[i:i + 60] + "\n")
    subprocess.check_call(["samtools", "faidx", os.path.join(out, "ref.fa")])

    used = set()
    genome = sum(length for _, length in CONTIGS)
    spacing = 40 if genome >= 40 * total * 4 else 10

    def site(span=1):
        while True:
            contig, length = CONTIGS[0] if rng.random() < 0.62 else CONTIGS[1]
            pos = rng.randrange(200, length - 200)
            key = (contig, pos // spacing)
            if key in used:
                continue
            used.add(key)
            return contig, pos

    def snv():
        contig, pos = site()
        ref = seqs[contig][pos]
        alt = rng.choice([b for b in "ACGT" if b != ref])
        return contig, pos, ref, alt

    def indel(length):
        contig, pos = site()
        s = seqs[contig]
        if length > 0:
            return contig, pos, s[pos], s[pos] + "".join(rng.choice("ACGT") for _ in range(length))
        return contig, pos, s[pos:pos - length + 1], s[pos]

    recs = []

    def somatic(cls, af):
        r = rng.random()
        if r < 0.8:
            contig, pos, ref, alt = snv()
        else:
            contig, pos, ref, alt = indel(rng.choice([1, 2, 3, -1, -2, -4]))
        n = rng.randint(40, 120)
        k = binomial(rng, n, af)
        rec = Rec(contig, pos, ref, [alt], cls)
        nd = rng.randint(30, 60)
        clean(rec, rng, [n - k, k], [nd, 0])
        recs.append(rec)
        return rec

    if not empty:
        n_true3 = total * 45 // 100
        n_true1 = total * 15 // 100
        for _ in range(n_true3):
            somatic("somatic_0.3", 0.3)
        for _ in range(n_true1):
            somatic("somatic_0.1", 0.1)
        for _ in range(total * 8 // 100):
            contig, pos, ref, alt = snv()
            k = rng.randint(1, 3)
            rec = Rec(contig, pos, ref, [alt], "weak")
            clean(rec, rng, [100 - k, k], [rng.randint(30, 60), 0])
            recs.append(rec)
        for _ in range(total * 6 // 100):
            contig, pos, ref, alt = snv()
            n = rng.randint(40, 120)
            k = binomial(rng, n, 0.3)
            rec = Rec(contig, pos, ref, [alt], "normal_artifact")
            clean(rec, rng, [n - k, k], [45, 5])
            rec.info["NALOD"] = "-2.5"
            recs.append(rec)

        def planted(cls, edit, alts=None, t_ad=None, n_ad=None):
            if alts is None:
                contig, pos, ref, alt = snv()
                alts = [alt]
            else:
                contig, pos = site()
                ref = seqs[contig][pos]
                bases = [b for b in "ACGT" if b != ref]
                alts = [a if a.startswith("<") else bases[i] for i, a in enumerate(alts)]
            rec = Rec(contig, pos, ref, alts, cls)
            if t_ad is None:
                t_ad = [50] + [25] * len(alts)
            if n_ad is None:
                n_ad = [40] + [0] * len(alts)
            clean(rec, rng, t_ad, n_ad)
            edit(rec)
            recs.append(rec)

        def setter(**kv):
            def f(rec):
                for k, v in kv.items():
                    if k.startswith("t_"):
                        rec.tumor[k[2:]] = v
                    elif v is None:
                        rec.info.pop(k, None)
                    else:
                        rec.info[k] = v
            return f

        for v in ("19", "20", "21"):
            planted("bq_" + v, setter(MBQ="30," + v))
        for v in ("29", "30", "31"):
            planted("mq_" + v, setter(MMQ="60," + v))
        # Long indels: a 5-base insertion compares the REF's MMQ, a 5-base deletion the ALT's.
        for length in (5, -5, 4):
            contig, pos, ref, alt = indel(length)
            rec = Rec(contig, pos, ref, [alt], "mq_indel_%d" % length)
            clean(rec, rng, [50, 25], [40, 0])
            rec.info["MMQ"] = "20,60"
            recs.append(rec)
        for v in ("-1", "0", "1", "2"):
            planted("pos_" + v, setter(MPOS=v))
        for v in ("0.04", "0.05", "0.06"):
            planted("af_" + v, setter(t_AF=v))
        for v in ("1", "2", "3"):
            planted("dup_" + v, setter(AS_UNIQ_ALT_READ_COUNT=v))
        planted("ss_2_1", setter(AS_SB_TABLE="25,25|2,1"))
        planted("ss_4_0", setter(AS_SB_TABLE="[25,25|4,0]"))
        planted("ss_groups", setter(AS_SB_TABLE="25,25|4,0|3,3"))
        planted("mfrl_10400", setter(MFRL="300,10400"))
        planted("mfrl_10300", setter(MFRL="300,10300"))
        planted("mfrl_one", setter(MFRL="300"))
        planted("tlod_10_3_1", setter(TLOD="10,3,1", MBQ="30,30,30,30", MMQ="60,60,60,60", MPOS="25,25,25"),
                alts=["A", "C", "G"], t_ad=[40, 20, 10, 5])
        planted("tlod_2.17_1", setter(TLOD="2.17,1", MBQ="30,30,30", MMQ="60,60,60", MPOS="25,25"),
                alts=["A", "C"], t_ad=[40, 20, 10])
        for v in ("2", "3"):
            planted("ecnt_" + v, setter(ECNT=v))
        planted("pon", lambda r: r.info.__setitem__("PON", None))
        planted("nratio_eq", setter(NCount="5"), t_ad=[30, 10], n_ad=[0, 0])
        planted("nratio_neg", setter(NCount="5"), t_ad=[30, 10], n_ad=[40, 0])
        planted("nratio_below", setter(NCount="4"), t_ad=[30, 10], n_ad=[0, 0])
        # Multi-allelic records with mixed verdicts, and symbolic ALTs.
        planted("multi_bq_site", setter(MBQ="30,19,30", TLOD="20,2"), alts=["A", "C"], t_ad=[40, 20, 20])
        planted("multi_bq_mq", setter(MBQ="30,19,30", MMQ="60,60,20", TLOD="20,2"), alts=["A", "C"],
                t_ad=[40, 20, 20])
        planted("symbolic", setter(MBQ="30,30,19", MMQ="60,60,20", MPOS="25,0", TLOD="20,2"),
                alts=["A", "<NON_REF>"], t_ad=[40, 20, 3])
        planted("dot_value", setter(MBQ=".", MMQ="."))
        recs_dot = Rec(*site(), None, ["."], "no_alt")
        recs_dot.ref = seqs[recs_dot.contig][recs_dot.pos]
        recs_dot.info = {"ECNT": "1"}
        recs_dot.tumor = {"GT": "0/0", "AD": "30"}
        recs_dot.normal = {"GT": "0/0", "AD": "30"}
        recs.append(recs_dot)

    if side and not empty:
        side_classes(out, rng, recs, seqs, site, snv, used, spacing)

    order = {name: i for i, (name, _) in enumerate(CONTIGS)}
    recs.sort(key=lambda r: (order[r.contig], r.pos))
    path = os.path.join(out, "calls.vcf")
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, length in CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        for line in [
            'INFO=<ID=TLOD,Number=A,Type=Float,Description="Log 10 likelihood ratio score of variant existing versus not existing">',
            'INFO=<ID=NLOD,Number=A,Type=Float,Description="Normal log 10 likelihood ratio">',
            'INFO=<ID=NALOD,Number=A,Type=Float,Description="Negative log 10 odds of artifact in normal">',
            'INFO=<ID=POPAF,Number=A,Type=Float,Description="negative log 10 population allele frequencies">',
            'INFO=<ID=MBQ,Number=R,Type=Integer,Description="median base quality">',
            'INFO=<ID=MMQ,Number=R,Type=Integer,Description="median mapping quality">',
            'INFO=<ID=MFRL,Number=R,Type=Integer,Description="median fragment length">',
            'INFO=<ID=MPOS,Number=A,Type=Integer,Description="median distance from end of read">',
            'INFO=<ID=ECNT,Number=1,Type=Integer,Description="Number of events in this haplotype">',
            'INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description="Allele-specific forward/reverse read counts">',
            'INFO=<ID=AS_UNIQ_ALT_READ_COUNT,Number=A,Type=Integer,Description="Number of reads with unique start and mate end positions">',
            'INFO=<ID=NCount,Number=1,Type=Integer,Description="Count of N bases in the pileup">',
            'INFO=<ID=PON,Number=0,Type=Flag,Description="site found in panel of normals">',
            'FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
            'FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
            'FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fractions">',
            'FORMAT=<ID=F1R2,Number=R,Type=Integer,Description="Count of reads in F1R2 pair orientation">',
            'FORMAT=<ID=F2R1,Number=R,Type=Integer,Description="Count of reads in F2R1 pair orientation">',
        ] + ([
            'INFO=<ID=RU,Number=1,Type=String,Description="Tandem repeat unit (bases)">',
            'INFO=<ID=RPA,Number=R,Type=Integer,Description="Number of times tandem repeat unit is repeated">',
            'FORMAT=<ID=PGT,Number=1,Type=String,Description="Physical phasing haplotype information">',
            'FORMAT=<ID=PID,Number=1,Type=String,Description="Physical phasing ID information">',
        ] if side else []):
            f.write("##" + line + "\n")
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n")
        for r in recs:
            info = ";".join(k if v is None else "%s=%s" % (k, v) for k, v in r.info.items()) or "."
            keys = list(r.tumor.keys())
            cols = [r.contig, str(r.pos + 1), ".", r.ref, ",".join(r.alts), ".", ".", info, ":".join(keys),
                    ":".join(r.tumor[k] for k in keys), ":".join(r.normal.get(k, ".") for k in keys)]
            f.write("\t".join(cols) + "\n")
    subprocess.check_call(["bgzip", "-f", path])
    subprocess.check_call(["tabix", "-f", "-p", "vcf", path + ".gz"])
    with open(path + ".gz.stats", "w") as f:
        f.write("statistic\tvalue\ncallable\t%d\n" % 300000)
    with open(os.path.join(out, "truth.tsv"), "w") as f:
        for r in recs:
            f.write("%s\t%d\t%s\n" % (r.contig, r.pos + 1, r.cls))


if __name__ == "__main__":
    main()
