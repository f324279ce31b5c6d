#!/usr/bin/env python3
"""A contaminated tumor for the shared tumor/normal set (rudoz_sim.py).

Usage: rudoz_contam_sim.py OUTDIR BASESET [SEED]

Writes into OUTDIR (once: a finished set has OUTDIR/done):
  tumor.bam (+ .bai): BASESET/tumor.bam with the reads of a second
  individual B added at 5% of its reads (B's reads re-tagged as the tumor
  with a read group of their own), b_sites.tsv (pos ref alt zygosity: B's
  own germline SNVs, none within 60 bases of a site of the base set).
B's reads are simulated like A's (tn_reads.simulate), from the base set's
reference with B's SNVs, 1.5x per haplotype; the tumor of the base set is
60x, so B's homozygous sites show about 5% and its heterozygous ones about
2.5% of the tumor reads.
"""
import os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tn_reads  # noqa: E402

out, base = sys.argv[1], sys.argv[2]
seed = int(sys.argv[3]) if len(sys.argv) > 3 else 61
if os.path.exists(os.path.join(out, "done")):
    sys.exit(0)
import random  # noqa: E402

rng = random.Random(seed)
os.makedirs(out, exist_ok=True)
P = lambda n: os.path.join(out, n)
def sh(cmd):
    import subprocess
    subprocess.run(cmd, shell=True, check=True, cwd=out)

ref = "".join(l.strip() for l in open(os.path.join(base, "ref.fa")) if not l.startswith(">"))
used = []
for name in ("somatic.tsv", "germline.tsv"):
    for l in open(os.path.join(base, name)):
        if l.strip():
            used.append(int(l.split()[0]) - 1)
sites = []
for p in range(800, len(ref) - 800, 900):
    p += rng.randrange(-200, 200)
    if all(abs(p - q) >= 60 for q in used) and ref[p] in "ACGT":
        alt = rng.choice([x for x in "ACGT" if x != ref[p]])
        sites.append((p, ref[p], alt, "hom" if len(sites) % 2 == 0 else "het"))
        used.append(p)
with open(P("b_sites.tsv"), "w") as f:
    for p, r, a, z in sites:
        f.write("%d\t%s\t%s\t%s\n" % (p + 1, r, a, z))

def apply(events):
    s = list(ref)
    for p, _, a in events:
        s[p] = a
    return "".join(s)
h1 = apply([(p, r, a) for p, r, a, _ in sites])
h2 = apply([(p, r, a) for p, r, a, z in sites if z == "hom"])
# dwgsim takes whole coverages: 3x of each haplotype, then half of it kept.
for n in ("ref.fa", "ref.fa.fai", "ref.fa.amb", "ref.fa.ann", "ref.fa.bwt", "ref.fa.pac", "ref.fa.sa"):
    if not os.path.exists(P(n)):
        os.symlink(os.path.join(os.path.abspath(base), n), P(n))
tn_reads.simulate(out, {"B": [("b1", h1, 3), ("b2", h2, 3)]}, seed)
sh("samtools view -b -s %d.5 b.bam -o b_half.bam" % seed)
sh("samtools addreplacerg -r '@RG\\tID:B1\\tSM:TUMOR' -m overwrite_all -o b_tumor.bam b_half.bam")
sh("samtools merge -f -o tumor.bam '%s' b_tumor.bam && samtools index tumor.bam" %
   os.path.join(os.path.abspath(base), "tumor.bam"))
for n in ("b.bam", "b.bam.bai", "b_half.bam", "b_tumor.bam"):
    os.remove(P(n))
open(P("done"), "w").write("ok\n")
