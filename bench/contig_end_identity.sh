#!/bin/sh
# Runs two driver builds side by side on inputs with no record placed past
# its contig's end and compares what they write: LocusCollector + Dedup
# (plain, --rmdup, --fixmate, RNA, UMI tag), ReadWriter, Realigner, RNA read splitting and
# HybridStage3, at 1 and 3 threads with small shards. Prints one line per output: "same" or
# "DIFFERS".
# Usage: contig_end_identity.sh OLD_DRIVER NEW_DRIVER WORKDIR REF BAM [UMI_BAM]
set -eu
old=$1 new=$2 work=$3 ref=$4 bam=$5 umibam=${6:-$5}
mkdir -p "$work"
cmp_out() {  # name: records and header without the command lines
  a=$(samtools view -h "$work/old.$1" | grep -av '^@PG' | md5sum)
  b=$(samtools view -h "$work/new.$1" | grep -av '^@PG' | md5sum)
  if [ "$a" = "$b" ]; then echo "same     $1 ($(samtools view -c "$work/new.$1") records)"; else echo "DIFFERS  $1"; fi
}
cmp_gz() {  # a score-info file without its command-line line
  a=$(zcat "$work/old.$1" | grep -v '^##PelmorixCommandLine' | md5sum)
  b=$(zcat "$work/new.$1" | grep -v '^##PelmorixCommandLine' | md5sum)
  if [ "$a" = "$b" ]; then echo "same     $1"; else echo "DIFFERS  $1"; fi
}
for t in "-t 1" "-t 3 --traverse_param 3000/200"; do
  tag=$(echo "$t" | tr -c 'a-z0-9' '_')
  for v in old new; do
    eval d=\$$v
    "$d" $t -r "$ref" -i "$bam" --algo ReadWriter "$work/$v.rw$tag.bam" 2>/dev/null
    "$d" $t -r "$ref" -i "$bam" --algo Realigner "$work/$v.ra$tag.bam" 2>/dev/null
    "$d" $t -r "$ref" -i "$bam" --algo RNASplitReadsAtJunction --reads_hist "$work/$v.rh$tag.txt" \
      "$work/$v.rs$tag.bam" 2>/dev/null
    "$d" $t -r "$ref" -i "$bam" --algo HybridStage3 "$work/$v.h3$tag.bam" 2>/dev/null
    "$d" $t -i "$bam" --algo LocusCollector --fun score_info "$work/$v.s$tag.txt.gz" 2>/dev/null
    "$d" $t -i "$bam" --algo Dedup --score_info "$work/$v.s$tag.txt.gz" --metrics "$work/$v.m$tag.txt" \
      "$work/$v.d$tag.bam" 2>/dev/null
    "$d" $t -i "$bam" --algo Dedup --rmdup --score_info "$work/$v.s$tag.txt.gz" "$work/$v.dr$tag.bam" 2>/dev/null
    "$d" $t -i "$bam" --algo LocusCollector --fixmate "$work/$v.f$tag.txt.gz" 2>/dev/null
    "$d" $t -i "$bam" --algo Dedup --fixmate --score_info "$work/$v.f$tag.txt.gz" "$work/$v.df$tag.bam" 2>/dev/null
    "$d" $t -i "$bam" --algo LocusCollector --rna "$work/$v.r$tag.txt.gz" 2>/dev/null
    "$d" $t -i "$bam" --algo Dedup --score_info "$work/$v.r$tag.txt.gz" "$work/$v.dn$tag.bam" 2>/dev/null
    "$d" $t -i "$umibam" --algo LocusCollector --umi_tag RX "$work/$v.u$tag.txt.gz" 2>/dev/null
    "$d" $t -i "$umibam" --algo Dedup --score_info "$work/$v.u$tag.txt.gz" --metrics "$work/$v.um$tag.txt" \
      "$work/$v.du$tag.bam" 2>/dev/null
  done
  for o in rw ra rs h3 d dr df dn du; do cmp_out "$o$tag.bam"; done
  for o in s f r u; do cmp_gz "$o$tag.txt.gz"; done
  for o in m um rh; do  # without the command-line line
    if cmp -s "$work/old.$o$tag.txt" "$work/new.$o$tag.txt" ||
       [ "$(grep -v CommandLine "$work/old.$o$tag.txt" | md5sum)" = "$(grep -v CommandLine "$work/new.$o$tag.txt" | md5sum)" ]; then
      echo "same     $o$tag.txt"; else echo "DIFFERS  $o$tag.txt"; fi
  done
done
