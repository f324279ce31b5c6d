#!/bin/sh
# Makes a reads-based recalibration set in the current folder: the simulated
# genome of vqsr_reads_sim.py, dwgsim pairs from each haplotype at half the
# depth, bwa mem alignments of both into one sorted, indexed sample.bam, and
# the truth halves compressed and indexed.
# usage: vqsr_reads_set.sh SEED LENGTH NSEGDUP NCOPIES COPYLEN DIVERGENCE SNVRATE DEPTH
set -e
here=$(dirname "$0")
/usr/bin/python3 "$here/vqsr_reads_sim.py" "$1" "$2" "$3" "$4" "$5" "$6" "$7"
half=$(/usr/bin/python3 -c "print($8 / 2)")
for h in 1 2; do
  dwgsim -z $(($1 * 2 + h)) -C "$half" -1 150 -2 150 -d 400 -s 40 -r 0 -R 0 -X 0 -y 0 -e 0.002 -E 0.002 \
    h$h.fa h$h >/dev/null 2>&1
  rm -f h$h.mutations.* h$h.bfast.* h$h.fa.fai
done
samtools faidx ref.fa
bwa index ref.fa >/dev/null 2>&1
for h in 1 2; do
  bwa mem -t 2 -K 10000000 -R "@RG\tID:h$h\tSM:S1\tPL:ILLUMINA" ref.fa h$h.bwa.read1.fastq.gz h$h.bwa.read2.fastq.gz 2>/dev/null |
    samtools sort -@ 2 -o h$h.bam - 2>/dev/null
done
samtools merge -f -o sample.bam h1.bam h2.bam
samtools index sample.bam
rm -f h1.bam h2.bam h?.bwa.read?.fastq.gz ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa h1.fa h2.fa
for f in truth train heldout; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done
