// The diploid set of the phasing tests: a seeded reference of two contigs
// (90 kb and 60 kb), two haplotypes with heterozygous SNVs about every 300
// bases, some homozygous SNVs and short indels, dwgsim read pairs from each
// haplotype at 15x (30x together) mapped with bwa mem. Every read name
// starts with its haplotype of origin ("h1_" or "h2_"). The truth is phased
// with one phase set per contig (PS = the contig's first heterozygous
// position); the calls are the truth unphased ('|' turned into '/', no PS).
// Made once per build tree under a lock; each case links the files it needs
// into its own folder.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace phasingset {

// Writes ref.fa, h1.fa, h2.fa, truth.vcf and calls.vcf in the current folder.
inline const char kMakeScript[] = R"(import random
random.seed(8585)
contigs = [('chr1', 90000), ('chr2', 60000)]
ref = {}
for name, n in contigs:
    ref[name] = ''.join(random.choice('ACGT') for _ in range(n))
def fasta(seqs, path):
    with open(path, 'w') as f:
        for name, n in contigs:
            s = seqs[name]
            f.write('>' + name + '\n')
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + '\n')
fasta(ref, 'ref.fa')
truth = []
haps = [{}, {}]
for name, n in contigs:
    s = ref[name]
    recs = []
    p = 200
    while True:
        p += random.randint(150, 450)
        if p >= n - 300:
            break
        r = random.random()
        if r < 0.85:
            gt = random.choice(['0|1', '1|0'])
        else:
            gt = '1|1'
        if random.random() < 0.9:
            alt = random.choice([b for b in 'ACGT' if b != s[p]])
            recs.append((p, s[p], alt, gt))
        elif random.random() < 0.5:
            L = random.randint(1, 6)
            recs.append((p, s[p:p + L + 1], s[p], gt))
            p += L
        else:
            L = random.randint(1, 6)
            recs.append((p, s[p], s[p] + ''.join(random.choice('ACGT') for _ in range(L)), gt))
    for k in range(2):
        h = list(s)
        for p, r, a, gt in reversed(recs):
            if gt.split('|')[k] == '1':
                h[p:p + len(r)] = list(a)
        haps[k][name] = ''.join(h)
    ps = None
    for p, r, a, gt in recs:
        if gt != '1|1' and ps is None:
            ps = p + 1
        truth.append((name, p, r, a, gt, ps if gt != '1|1' else None))
fasta(haps[0], 'h1.fa')
fasta(haps[1], 'h2.fa')
head = '##fileformat=VCFv4.2\n'
for name, n in contigs:
    head += '##contig=<ID=%s,length=%d>\n' % (name, n)
head += '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
head += '##FORMAT=<ID=PS,Number=1,Type=Integer,Description="Phase set identifier">\n'
head += '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n'
with open('truth.vcf', 'w') as t, open('calls.vcf', 'w') as c:
    t.write(head)
    c.write(head)
    for name, p, r, a, gt, ps in truth:
        pre = '%s\t%d\t.\t%s\t%s\t50\tPASS\t.\t' % (name, p + 1, r, a)
        if ps is None:
            t.write(pre + 'GT\t%s\n' % gt)
        else:
            t.write(pre + 'GT:PS\t%s:%d\n' % (gt, ps))
        c.write(pre + 'GT\t%s\n' % gt.replace('|', '/'))
)";

// The tools the set needs; empty when all are there, else the first missing.
inline std::string missing_tool() {
  for (const char* tool : {"dwgsim", "bwa", "samtools", "bgzip", "tabix", "flock"})
    if (!testutil::have_tool(tool)) return tool;
  return std::string();
}

// Runs commands in data under its lock when the file done is missing or
// the script there differs from text (which the commands find as the
// script's name); true when the result is there.
inline bool make_under_lock(const std::string& data, const std::string& name, const std::string& done,
                            const std::string& text, const std::string& commands) {
  const std::string fresh = data + "/" + name + ".new." + std::to_string(getpid());
  testutil::write_file(fresh, text);
  const std::string make = "cd '" + data + "' && flock lock sh -c '"
                           "if ! test -f " + done + " || ! cmp -s " + name + " " + fresh + "; then rm -f " + done +
                           " && mv " + fresh + " " + name + " && " + commands + " && touch " + done + "; fi; rm -f " +
                           fresh + "'";
  return testutil::run(make) == 0;
}

// The folder of the set (made when missing or when its script changed):
// ref.fa(.fai), sim.bam(.bai), truth.vcf.gz(.tbi), calls.vcf.gz(.tbi).
// Empty when it could not be made.
inline std::string diploid_set() {
  const std::string data = PELMORIX_BINARY_DIR "/testdata/phasing_sim_1";
  if (testutil::run("mkdir -p '" + data + "'") != 0) return std::string();
  // Read names get their haplotype as prefix (h1_, h2_).
  const std::string commands =
      "python3 make.py && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && "
      "for h in 1 2; do dwgsim -o 1 -z 8$h -H -C 15 -1 150 -2 150 -d 350 -s 30 -r 0 -y 0 "
      "-e 0.001-0.004 -E 0.001-0.006 h$h.fa sim$h >/dev/null 2>&1 || exit 1; "
      "for m in 1 2; do zcat -f sim$h.bwa.read$m.fastq* | sed \"1~4s/^@/@h${h}_/\" > r$m.h$h.fq || exit 1; "
      "done; done && "
      "cat r1.h1.fq r1.h2.fq > r1.fq && cat r2.h1.fq r2.h2.fq > r2.fq && "
      "bwa mem -t 2 -R \"@RG\\tID:rg1\\tSM:s1\" ref.fa r1.fq r2.fq 2>/dev/null | "
      "samtools sort -o sim.bam - 2>/dev/null && samtools index sim.bam && "
      "rm -f r1.fq r2.fq r?.h?.fq sim?.bwa.* sim?.bfast.* sim?.mutations.* && "
      "for v in truth calls; do bgzip -f $v.vcf && tabix -f -p vcf $v.vcf.gz || exit 1; done";
  return make_under_lock(data, "make.py", "done", kMakeScript, commands) ? data : std::string();
}

// Long reads of the same two haplotypes for the read-backed phasing engine,
// which links events only through reads that span them (mates are not
// joined): bench/lib/make-long-reads at 15x per haplotype (3 to 8 kb, 0.2%
// substitutions, 0.05% deletions and insertions each, both strands, names
// starting with the haplotype), mapped with minimap2 map-hifi.
inline const char kLongReadScript[] = PELMORIX_SOURCE_DIR "/bench/lib/make-long-reads";

// The tools the long-read set needs on top of missing_tool().
inline std::string missing_long_read_tool() {
  if (!testutil::have_tool("minimap2")) return "minimap2";
  return std::string();
}

// Makes lr.bam(.bai) in the folder of the set (when missing or when its
// script changed); false when it could not be made.
inline bool make_long_reads(const std::string& data) {
  return make_under_lock(data, "lr.py", "lr.done", testutil::read_file(kLongReadScript),
                         "python3 lr.py . 15 8787 && minimap2 -t 2 -ax map-hifi -R \"@RG\\tID:rg1\\tSM:s1\" ref.fa lr.fq "
                         "2>/dev/null | samtools sort -o lr.bam - 2>/dev/null && samtools index lr.bam && rm -f lr.fq");
}

// Links the named files of the set into dir; false when the set is missing.
inline bool link_diploid_set(const std::string& dir, const std::vector<std::string>& files) {
  const std::string data = diploid_set();
  if (data.empty()) return false;
  for (const std::string& f : files)
    if (f.rfind("lr.bam", 0) == 0 && !make_long_reads(data)) return false;
  for (const std::string& f : files)
    if (testutil::run("ln -sf '" + data + "/" + f + "' '" + dir + "/" + f + "'") != 0) return false;
  return true;
}

}  // namespace phasingset
