#!/bin/sh
# Makes the whole-genome coverage test set in the current folder from the
# read-metrics set (folder given as the second argument): wgs.bam holds
# sim.bam edited by wgs_edit.py (MAPQ-0 pairs, pairs with an unmapped mate,
# a region above 300x), the unpaired reads of single.bam and the short
# overlapping and dovetailed pairs of metrics_short.py; nqd.bam is wgs.bam
# without its QC-failed duplicates, neq.bam that without pairs whose mates
# start at one position. Targets of 200 bp
# and baits 50 bp wider, as BED and as interval lists.
# Usage: wgs_set.sh SOURCE_DIR METRICS_DIR
set -e
src=$1
m=$2
cp "$m/ref.fa" "$m/ref.fa.fai" "$m/ref.dict" .
samtools view -h "$m/sim.bam" | python3 "$src/wgs_edit.py" | samtools sort -o edited.bam - 2>/dev/null
python3 "$src/metrics_short.py" short.sam
samtools sort -o short.bam short.sam 2>/dev/null
samtools merge -c -p -f wgs.bam edited.bam "$m/single.bam" short.bam
samtools index wgs.bam
# The same without the QC-failed duplicates, which the peer counts as duplicates.
samtools view -b -G 0x600 -o nqd.bam wgs.bam
samtools index nqd.bam
# And without pairs whose mates start together, which the peer clips differently.
samtools view -h nqd.bam | awk -F'\t' '/^@/ || $4 != $8' | samtools view -b -o neq.bam -
samtools index neq.bam
cut -f1,2 ref.fa.fai > genome
bedtools random -l 200 -n 500 -seed 50 -g genome | bedtools sort > targets.bed
bedtools slop -i targets.bed -g genome -b 50 > baits.bed
picard-tools BedToIntervalList I=targets.bed O=t.interval_list SD=ref.dict >/dev/null 2>&1
picard-tools BedToIntervalList I=baits.bed O=b.interval_list SD=ref.dict >/dev/null 2>&1
rm -f edited.bam short.sam short.bam genome
