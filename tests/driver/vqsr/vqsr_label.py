#!/usr/bin/python3
"""Resource records for the labelling test, beside the simulated set.

Picks four good PASS SNP sites that no other resource trains on and writes
lab_train.vcf (training=true: the first site's record is FILTERed LowQual,
the second's ALT is ".", the third's is plain) and lab_bad.vcf (bad=true: an
indel record at the fourth site). Prints the four positions (CHROM:POS).
"""
import gzip

truth = {tuple(l.split("\t")[:2]) for l in gzip.open("truth.vcf.gz", "rt") if l[0] != "#"}
good = {(l.split("\t")[0], str(int(l.split("\t")[1]) + 1)) for l in open("sites.tsv") if l.split("\t")[2] == "1"}
header, picked = [], []
for line in gzip.open("calls.vcf.gz", "rt"):
    f = line.split("\t")
    if line.startswith("##"):
        header.append(line)
        continue
    if line.startswith("#"):
        header.append("\t".join(f[:8]).rstrip("\n") + "\n")
        continue
    key = (f[0], f[1])
    if f[6] == "PASS" and len(f[3]) == 1 and len(f[4]) == 1 and key in good and key not in truth:
        picked.append(f[:5])
    if len(picked) == 4:
        break
rows = [(picked[0], picked[0][4], "LowQual"), (picked[1], ".", "PASS"), (picked[2], picked[2][4], "PASS")]
with open("lab_train.vcf", "w") as out:
    out.write("".join(header))
    for f, alt, filt in rows:
        out.write("%s\t%s\t.\t%s\t%s\t.\t%s\t.\n" % (f[0], f[1], f[3], alt, filt))
with open("lab_bad.vcf", "w") as out:
    out.write("".join(header))
    f = picked[3]
    out.write("%s\t%s\t.\t%s\t%sAC\t.\tPASS\t.\n" % (f[0], f[1], f[3], f[3]))
print(" ".join("%s:%s" % (f[0], f[1]) for f in picked))
