#!/bin/sh
# Makes a reads-based recalibration set in the current folder: the simulated
# genome of vqsr_reads_sim.py, dwgsim pairs from each haplotype at half the
# depth, bwa mem alignments of both into one sorted, indexed sample.bam, and
# the truth halves compressed and indexed. The two haplotypes are simulated
# and aligned side by side (each run is seeded, so the reads and their
# alignments do not depend on it).
# usage: vqsr_reads_set.sh SEED LENGTH NSEGDUP NCOPIES COPYLEN DIVERGENCE SNVRATE DEPTH
set -e
here=$(dirname "$0")
/usr/bin/python3 "$here/vqsr_reads_sim.py" "$1" "$2" "$3" "$4" "$5" "$6" "$7"
half=$(/usr/bin/python3 -c "print($8 / 2)")
samtools faidx ref.fa
bwa index ref.fa >/dev/null 2>&1
haplotype() {
  dwgsim -z $(($1 * 2 + $2)) -C "$half" -1 150 -2 150 -d 400 -s 40 -r 0 -R 0 -X 0 -y 0 -e 0.002 -E 0.002 \
    h$2.fa h$2 >/dev/null 2>&1
  rm -f h$2.mutations.* h$2.bfast.* h$2.fa.fai
  bwa mem -t 1 -K 10000000 -R "@RG\tID:h$2\tSM:S1\tPL:ILLUMINA" ref.fa h$2.bwa.read1.fastq.gz h$2.bwa.read2.fastq.gz \
    2>/dev/null | samtools sort -o h$2.bam - 2>/dev/null
}
haplotype "$1" 1 &
p1=$!
haplotype "$1" 2 &
p2=$!
wait $p1
wait $p2
samtools merge -f -o sample.bam h1.bam h2.bam
samtools index sample.bam
rm -f h1.bam h2.bam h?.bwa.read?.fastq.gz ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa h1.fa h2.fa
for f in truth train heldout; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done
