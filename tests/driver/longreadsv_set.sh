#!/bin/sh
# Makes a long-read structural-variant set in the current folder
# (longreadsv_sim.py): ref.fa (+ .fai), truth.vcf(.gz), truth.bed, and
# reads.bam (+ .bai): pbsim HiFi-like reads (sampling mode, 8-20 kb, Q20-40)
# of each haplotype, read names prefixed h1_ / h2_, aligned with minimap2
# -ax map-hifi, sorted and indexed by samtools.
# Usage: longreadsv_set.sh SEED CONTIG_LEN DEPTH SOURCE_DIR [TRANSLOCATIONS]
set -e
seed=$1
len=$2
depth=$3
src=$4
python3 "$src/longreadsv_sim.py" "$seed" "$len" "${5:-1}"
samtools faidx ref.fa
bgzip -f -k truth.vcf && tabix -f -p vcf truth.vcf.gz
for h in 1 2; do
  rm -f lr${h}_*.fastq
  pbsim --data-type CCS --sample-fastq profile.fq --difference-ratio 6:47:47 --length-max 20000 --depth "$depth" \
    --seed "$seed$h" --prefix lr$h h$h.fa >/dev/null 2>&1
done
(for f in lr1_*.fastq; do sed '1~4s/^@/@h1_/' "$f"; done
 for f in lr2_*.fastq; do sed '1~4s/^@/@h2_/' "$f"; done) > reads.fq
minimap2 -ax map-hifi -Y -t 4 -R '@RG\tID:lr\tSM:s1' ref.fa reads.fq 2>/dev/null | samtools sort -o reads.bam - 2>/dev/null
samtools index reads.bam
rm -f reads.fq lr*_*.fastq lr*_*.maf lr*_*.ref
