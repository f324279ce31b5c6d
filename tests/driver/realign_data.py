#!/usr/bin/env python3
"""Seeded test data for the indel realigner and the RNA read splitter.

usage: realign_data.py OUTDIR [dna|rna|both] [--deep N] [--size N]

dna: ref.fa (two contigs rich in homopolymers and di/tri-nucleotide
repeats), truth.vcf.gz (indels of 1-30 bp in and near repeats plus SNVs,
left-normalised by bcftools norm, also the known-sites file known.vcf.gz),
reads simulated by dwgsim from the mutated genome at about 30x, aligned by
bwa mem into sim.bam with the read groups "il" (PL ILLUMINA), "x2" (no PL)
and a small set "it" (PL IONTORRENT); with --deep N a pile-up of about N x
over 3 kb around position 20000 of the first contig (across a 20000-base
shard end) is added.

rna: tx.fa (transcripts made of exons of the reference), reads simulated
from them, mapped with minimap2 -ax splice into splice.bam.
"""
import os
import random
import subprocess
import sys

# Aligner threads (REALIGN_DATA_THREADS, default 1).
THREADS = int(os.environ.get('REALIGN_DATA_THREADS', '1'))
# Read depth over the transcripts of the RNA data (REALIGN_RNA_DEPTH, default 20).
RNA_DEPTH = int(os.environ.get('REALIGN_RNA_DEPTH', '20'))


def sh(cmd, cwd):
    subprocess.run(cmd, shell=True, check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_contig(rng, n):
    s = []
    size = 0
    while size < n:
        gap = rng.randint(80, 300)
        s.append(''.join(rng.choice('ACGT') for _ in range(gap)))
        unit = rng.choice([1, 1, 2, 2, 3])
        u = ''.join(rng.choice('ACGT') for _ in range(unit))
        copies = rng.randint(6, 14) if unit == 1 else rng.randint(3, 8)
        s.append(u * copies)
        size += gap + unit * copies
    return ''.join(s)[:n]


def write_fasta(path, seqs):
    with open(path, 'w') as f:
        for name, s in seqs:
            f.write('>%s\n' % name)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + '\n')


def dna(out, size, deep):
    rng = random.Random(40)
    contigs = [('chr1', make_contig(rng, size)), ('chr2', make_contig(rng, size // 2))]
    write_fasta(os.path.join(out, 'ref.fa'), contigs)
    sh('samtools faidx ref.fa && samtools dict ref.fa -o ref.dict && bwa index ref.fa', out)
    # Truth: an indel every ~600 bases, placed at repeats half of the time,
    # and SNVs in between.
    recs = []
    mutated = []
    for name, s in contigs:
        out_seq = []
        last = 0
        pos = 300
        while pos < len(s) - 300:
            kind = rng.random()
            if kind < 0.35:
                # SNV
                ref = s[pos]
                alt = rng.choice([b for b in 'ACGT' if b != ref])
                out_seq.append(s[last:pos] + alt)
                recs.append((name, pos + 1, ref, alt))
                last = pos + 1
            else:
                # find a repeat nearby half of the time
                if rng.random() < 0.6:
                    for q in range(pos, min(pos + 200, len(s) - 60)):
                        if s[q] == s[q + 1] == s[q + 2] == s[q + 3] or s[q:q + 2] == s[q + 2:q + 4] == s[q + 4:q + 6]:
                            pos = q
                            break
                length = rng.choice([1, 1, 2, 2, 3, 4, 5, 8, 12, 20, 30])
                if rng.random() < 0.5:
                    ref = s[pos:pos + 1 + length]
                    alt = s[pos]
                    out_seq.append(s[last:pos + 1])
                    last = pos + 1 + length
                else:
                    ins = ''.join(rng.choice('ACGT') for _ in range(length))
                    if rng.random() < 0.5 and pos > 4:
                        ins = (s[pos - 1:pos + 1] * 20)[:length]
                    ref = s[pos]
                    alt = s[pos] + ins
                    out_seq.append(s[last:pos + 1] + ins)
                    last = pos + 1
                recs.append((name, pos + 1, ref, alt))
            pos = last + rng.randint(250, 600)
        out_seq.append(s[last:])
        mutated.append((name, ''.join(out_seq)))
    with open(os.path.join(out, 'truth.raw.vcf'), 'w') as f:
        f.write('##fileformat=VCFv4.2\n')
        for name, s in contigs:
            f.write('##contig=<ID=%s,length=%d>\n' % (name, len(s)))
        f.write('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
        for i, (name, p, r, a) in enumerate(recs):
            f.write('%s\t%d\tt%d\t%s\t%s\t.\tPASS\t.\n' % (name, p, i, r, a))
    sh('bcftools norm -f ref.fa truth.raw.vcf -Oz -o truth.vcf.gz && tabix -p vcf truth.vcf.gz'
       ' && cp truth.vcf.gz known.vcf.gz && tabix -p vcf known.vcf.gz', out)
    write_fasta(os.path.join(out, 'sample.fa'), mutated)
    n = size * 3 // 2 * 30 // 200
    sh('dwgsim -o 1 -z 7 -N %d -1 100 -2 100 -d 350 -s 40 -e 0.004 -E 0.004 -r 0 -y 0 sample.fa sim >/dev/null 2>&1' % n,
       out)
    # Three read groups: every fourth pair is "x2", every 25th "it".
    split = ("python3 -c \"import gzip,sys\n"
             "for m in (1,2):\n"
             "  src=gzip.open('sim.bwa.read%d.fastq.gz'%m,'rt').read().split('\\n')\n"
             "  outs={k:open('%s_%d.fq'%(k,m),'w') for k in ('il','x2','it')}\n"
             "  for i in range(0,len(src)-3,4):\n"
             "    k=i//4; g='it' if k%25==0 else ('x2' if k%4==1 else 'il')\n"
             "    outs[g].write('\\n'.join(src[i:i+4])+'\\n')\n"
             "\"")
    sh(split, out)
    sh(("bwa mem -t %d -L 100,100 -R '@RG\\tID:il\\tSM:s\\tPL:ILLUMINA' ref.fa il_1.fq il_2.fq > il.sam"
        " && bwa mem -t %d -L 100,100 -R '@RG\\tID:x2\\tSM:s' ref.fa x2_1.fq x2_2.fq > x2.sam"
        " && bwa mem -t %d -L 100,100 -R '@RG\\tID:it\\tSM:s\\tPL:IONTORRENT' ref.fa it_1.fq it_2.fq > it.sam")
       % (THREADS, THREADS, THREADS), out)
    parts = 'il.sam x2.sam it.sam'
    if deep:
        s = mutated[0][1]
        lo, hi = 18500, 21500
        pairs = deep * (hi - lo) // 200
        with open(os.path.join(out, 'deep.fa'), 'w') as f:
            f.write('>deep\n%s\n' % s[lo - 400:hi + 400])
        sh('dwgsim -o 1 -z 9 -N %d -1 100 -2 100 -d 300 -s 30 -e 0.003 -E 0.003 -r 0 -y 0 deep.fa deep >/dev/null 2>&1'
           % pairs, out)
        sh("bwa mem -t %d -L 100,100 -R '@RG\\tID:il\\tSM:s\\tPL:ILLUMINA' ref.fa deep.bwa.read1.fastq.gz"
           " deep.bwa.read2.fastq.gz > deep.sam" % THREADS, out)
        parts += ' deep.sam'
    sh('for f in %s; do samtools view -b -o ${f%%.sam}.ubam $f; done'
       ' && samtools merge -f -o merged.bam %s'
       ' && samtools sort -o sim.bam merged.bam && samtools index sim.bam'
       % (parts, ' '.join(p.replace('.sam', '.ubam') for p in parts.split())), out)
    for f in os.listdir(out):
        if f.endswith(('.fq', '.sam', '.ubam', '.fastq.gz', '.txt')) or f == 'merged.bam':
            os.remove(os.path.join(out, f))


def rna(out, size):
    rng = random.Random(41)
    ref_path = os.path.join(out, 'ref.fa')
    if not os.path.exists(ref_path):
        contigs = [('chr1', make_contig(rng, size))]
        write_fasta(ref_path, contigs)
        sh('samtools faidx ref.fa && samtools dict ref.fa -o ref.dict', out)
    seq = ''.join(l.strip() for l in open(ref_path) if not l.startswith('>'))
    seq = seq[:size]
    # Genes: 3-6 exons of 80-300 bases with introns of 100-2000 bases.
    txs = []
    pos = 500
    while pos < len(seq) - 15000:
        exons = []
        p = pos
        for _ in range(rng.randint(3, 6)):
            length = rng.randint(80, 300)
            exons.append((p, p + length))
            p += length + rng.randint(100, 2000)
        txs.append(''.join(seq[a:b] for a, b in exons))
        pos = p + rng.randint(500, 3000)
    with open(os.path.join(out, 'tx.fa'), 'w') as f:
        for i, t in enumerate(txs):
            f.write('>tx%d\n%s\n' % (i, t))
    reads = []
    for i, t in enumerate(txs):
        for k in range(max(1, len(t) * RNA_DEPTH // 100)):
            a = rng.randint(0, max(0, len(t) - 100))
            r = list(t[a:a + 100])
            for j in range(len(r)):
                if rng.random() < 0.005:
                    r[j] = rng.choice('ACGT')
            if rng.random() < 0.5:
                r = list(''.join(r)[::-1].translate(str.maketrans('ACGT', 'TGCA')))
            reads.append(('t%d_%d' % (i, k), ''.join(r)))
    with open(os.path.join(out, 'rna.fq'), 'w') as f:
        for name, r in reads:
            f.write('@%s\n%s\n+\n%s\n' % (name, r, 'I' * len(r)))
    # Every third mapped record gets the mapping quality 255 ("not
    # available") that some RNA aligners write, for the remapping option.
    sh("minimap2 -t %d -ax splice -R '@RG\\tID:rna\\tSM:s\\tPL:ILLUMINA' ref.fa rna.fq"
       " | awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {n++; if(n%%3==0 && $5==60) $5=255; print}' > splice.sam"
       " && samtools sort -o splice.bam splice.sam && samtools index splice.bam && rm -f splice.sam rna.fq" % THREADS, out)


def main():
    out = sys.argv[1]
    what = sys.argv[2] if len(sys.argv) > 2 else 'dna'
    deep = 0
    size = 200000
    args = sys.argv[3:]
    for i, a in enumerate(args):
        if a == '--deep':
            deep = int(args[i + 1])
        if a == '--size':
            size = int(args[i + 1])
    os.makedirs(out, exist_ok=True)
    if what in ('dna', 'both'):
        dna(out, size, deep)
    if what in ('rna', 'both'):
        rna(out, size)


if __name__ == '__main__':
    main()
