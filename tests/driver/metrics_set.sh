#!/bin/sh
# Makes the read-metrics test set in the current folder (see metrics_sim.py):
# sim.bam with two read groups of two libraries, extra adapter-dimer and
# chimeric pairs, duplicated pairs marked by Picard MarkDuplicates, a
# QC-failed subset (names ending in 7) and the unmapped pairs bwa leaves;
# single.bam with the first reads of one group alone. Usage: metrics_set.sh SOURCE_DIR
set -e
src=$1
python3 "$src/metrics_sim.py"
samtools faidx ref.fa
samtools dict ref.fa -o ref.dict 2>/dev/null
bwa index ref.fa 2>/dev/null
dwgsim -o 1 -z 11 -N 1500 -1 150 -2 150 -d 350 -s 40 -r 0.001 -y 0 -e 0.002-0.01 -E 0.002-0.01 ref.fa A >/dev/null 2>&1
dwgsim -o 1 -z 12 -N 1500 -1 150 -2 150 -d 300 -s 30 -r 0.001 -y 0 -e 0.002-0.01 -E 0.002-0.01 ref.fa B >/dev/null 2>&1
for e in 1 2; do
  zcat A.bwa.read$e.fastq.gz > A_$e.fq
  cat extra_$e.fq >> A_$e.fq
  # 200 pairs again under other names: duplicates.
  zcat A.bwa.read$e.fastq.gz | head -800 | awk 'NR%4==1{$0="@dup_" substr($0,2)}1' >> A_$e.fq
done
bwa mem -t 2 -R '@RG\tID:rgA\tSM:s1\tLB:libA\tPL:ILLUMINA\tPU:unitA' ref.fa A_1.fq A_2.fq 2>/dev/null | samtools sort -o a.bam - 2>/dev/null
bwa mem -t 2 -R '@RG\tID:rgB\tSM:s1\tLB:libB\tPL:ILLUMINA\tPU:unitB' ref.fa B.bwa.read1.fastq.gz B.bwa.read2.fastq.gz 2>/dev/null |
  samtools sort -o b.bam - 2>/dev/null
samtools merge -f m.bam a.bam b.bam
samtools view -b --add-flags 0x200 -e 'qname =~ "7$"' -o qc.bam m.bam
samtools view -b -e '!(qname =~ "7$")' -o ok.bam m.bam
samtools merge -c -p -f mq.bam qc.bam ok.bam
picard-tools MarkDuplicates I=mq.bam O=sim.bam M=dup.txt VALIDATION_STRINGENCY=SILENT >/dev/null 2>&1
samtools index sim.bam
bwa mem -t 2 -R '@RG\tID:rgS\tSM:s2\tLB:libS' ref.fa A.bwa.read1.fastq.gz 2>/dev/null | samtools sort -o single.bam - 2>/dev/null
samtools index single.bam
rm -f A_1.fq A_2.fq a.bam b.bam m.bam qc.bam ok.bam mq.bam ref.fa.bwt ref.fa.sa ref.fa.pac ref.fa.ann ref.fa.amb
