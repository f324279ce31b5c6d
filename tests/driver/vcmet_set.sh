#!/bin/sh
# Makes the call-set and artifact metric test set in the current folder:
#   ref.fa (+ .fai, .dict)  seeded reference, chr1 150 kb, chr2 50 kb with Ns
#   calls.vcf.gz            two samples (dwgsim with their own mutations, bwa
#                           mem, bcftools mpileup -a AD | call -mv), records
#                           of QUAL < 40 FILTERed LowQual
#   db.vcf.gz               the first sample's dwgsim mutations as dbSNP
#   dbm.vcf.gz              the same with records that test membership
#                           (vcmet_sim.py dbextra)
#   empty_db.vcf.gz         its header alone
#   art.bam                 dwgsim pairs in two libraries without mutations;
#                           4% of the G bases of libA's read-1 FASTQ become T,
#                           4% of the C bases of libB's read-1 FASTQ become T;
#                           unpaired libB reads; 4% of the pairs marked
#                           duplicate, another 4% QC-failed
# Usage: vcmet_set.sh SOURCE_DIR
set -e
src=$1
python3 "$src/vcmet_sim.py" ref
samtools faidx ref.fa
samtools dict ref.fa -o ref.dict 2>/dev/null
bwa index ref.fa 2>/dev/null
# The second sample carries other alleles at some of the first one's sites.
dwgsim -o 1 -z 22 -N 10 -r 0.003 -R 0.25 -y 0 ref.fa M >/dev/null 2>&1
dwgsim -o 1 -z 21 -N 10 -r 0.003 -R 0.25 -y 0 ref.fa S1 >/dev/null 2>&1
python3 "$src/vcmet_sim.py" mix S1.mutations.txt M.mutations.txt m2.txt
for s in 1 2; do
  mut=; test $s = 2 && mut="-m m2.txt"
  dwgsim -o 1 -z 2$s $mut -N 12000 -1 100 -2 100 -d 300 -s 30 -r 0.003 -R 0.25 -y 0 -e 0.002 -E 0.002 ref.fa S$s >/dev/null 2>&1
  bwa mem -t 2 -R "@RG\tID:s$s\tSM:sample$s\tLB:lib$s" ref.fa S$s.bwa.read1.fastq.gz S$s.bwa.read2.fastq.gz 2>/dev/null |
    samtools sort -o s$s.bam - 2>/dev/null
  samtools index s$s.bam
done
bcftools mpileup -a AD -f ref.fa s1.bam s2.bam 2>/dev/null | bcftools call -mv -Oz -o raw.vcf.gz 2>/dev/null
bcftools filter -s LowQual -e 'QUAL<40' -Oz -o calls.vcf.gz raw.vcf.gz
tabix -f -p vcf calls.vcf.gz
bgzip -c S1.mutations.vcf > db.vcf.gz
tabix -f -p vcf db.vcf.gz
zcat calls.vcf.gz > calls.vcf
python3 "$src/vcmet_sim.py" dbextra calls.vcf S1.mutations.vcf extra.txt
cat S1.mutations.vcf extra.txt | bcftools sort -Oz -o dbm.vcf.gz 2>/dev/null
tabix -f -p vcf dbm.vcf.gz
grep '^#' S1.mutations.vcf | bgzip -c > empty_db.vcf.gz
tabix -f -p vcf empty_db.vcf.gz
dwgsim -o 1 -z 31 -N 15000 -1 100 -2 100 -d 300 -s 30 -r 0 -y 0 -e 0.002 -E 0.002 ref.fa LA >/dev/null 2>&1
dwgsim -o 1 -z 32 -N 15000 -1 100 -2 100 -d 300 -s 30 -r 0 -y 0 -e 0.002 -E 0.002 ref.fa LB >/dev/null 2>&1
python3 "$src/vcmet_sim.py" damage LA.bwa.read1.fastq.gz LA_1.fq G T 0.04 1
python3 "$src/vcmet_sim.py" damage LB.bwa.read1.fastq.gz LB_1.fq C T 0.04 2
bwa mem -t 2 -R '@RG\tID:rgA\tSM:sA\tLB:libA' ref.fa LA_1.fq LA.bwa.read2.fastq.gz 2>/dev/null | samtools sort -o a.bam - 2>/dev/null
bwa mem -t 2 -R '@RG\tID:rgB\tSM:sB\tLB:libB' ref.fa LB_1.fq LB.bwa.read2.fastq.gz 2>/dev/null | samtools sort -o b.bam - 2>/dev/null
# Unpaired reads of libB (insert size 0), and pairs marked duplicate or
# QC-failed (by name, so both mates).
head -8000 LB_1.fq > LB_u.fq
bwa mem -t 2 -R '@RG\tID:rgU\tSM:sB\tLB:libB' ref.fa LB_u.fq 2>/dev/null | samtools sort -o u.bam - 2>/dev/null
samtools merge -f m.bam a.bam b.bam u.bam
samtools view -b --subsample 0.04 --subsample-seed 3 --add-flags 0x400 -o d.bam m.bam
samtools view -b --subsample 0.04 --subsample-seed 4 --add-flags 0x200 -o q.bam m.bam
samtools view m.bam | cut -f1 | sort -u > all.txt
samtools view d.bam | cut -f1 | sort -u > dq.txt
samtools view q.bam | cut -f1 | sort -u | comm -23 - dq.txt > qn.txt
cat qn.txt >> dq.txt
samtools view -b -N qn.txt -o q2.bam q.bam
sort dq.txt -o dq.txt
comm -23 all.txt dq.txt > rest.txt
samtools view -b -N rest.txt -o r.bam m.bam
samtools merge -f art.bam d.bam q2.bam r.bam
samtools index art.bam
rm -f M.* m2.txt S?.bfast.fastq.gz S?.bwa.read?.fastq.gz L?.* LA_1.fq LB_1.fq LB_u.fq a.bam b.bam u.bam m.bam d.bam q.bam q2.bam r.bam all.txt dq.txt qn.txt rest.txt calls.vcf extra.txt raw.vcf.gz ref.fa.bwt ref.fa.sa ref.fa.pac ref.fa.ann ref.fa.amb
