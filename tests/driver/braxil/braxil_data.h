// The read set of the braxil tests: a seeded reference of three contigs
// (about 300 kb), dwgsim pairs (a few of them random, so unmapped), aligned
// by bwa mem -a (secondary and supplementary records), in bwa's name-grouped
// order. Made once per build tree under a lock; each test links what it
// needs into its own folder.
//
// Files: ref.fa, in.sam (as bwa wrote it, without @PG) and in.bam (the same
// records, --no-PG); tests make the other forms of a part of it.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace braxildata {

inline const char kMakeScript[] = R"(import random
random.seed(9601)
def fasta(path, contigs):
    with open(path, 'w') as f:
        for name, seq in contigs:
            f.write('>' + name + '\n')
            for i in range(0, len(seq), 70):
                f.write(seq[i:i + 70] + '\n')
contigs = []
for name, n in (('chrA', 150000), ('chrB', 100000), ('chrC', 50000)):
    s = [random.choice('ACGT') for _ in range(n)]
    # a repeat copied within and across contigs gives secondary alignments
    contigs.append((name, ''.join(s)))
a = contigs[0][1]
rep = a[20000:21500]
contigs[1] = (contigs[1][0], contigs[1][1][:30000] + rep + contigs[1][1][31500:])
contigs[2] = (contigs[2][0], contigs[2][1][:10000] + rep + contigs[2][1][11500:])
fasta('ref.fa', contigs)
# a chimera source: the repeat joined to a chrC piece gives supplementary
# records, and secondary ones where it is aligned as single reads
fasta('chim.fa', [('chim', rep + contigs[2][1][30000:31000])])
)";

inline std::string missing_tool() {
  for (const char* tool : {"dwgsim", "bwa", "samtools", "bgzip", "gzip", "flock"})
    if (!testutil::have_tool(tool)) return tool;
  return std::string();
}

inline std::string read_set() {
  const std::string data = PELMORIX_BINARY_DIR "/testdata/braxil_reads_4";
  if (testutil::run("mkdir -p '" + data + "'") != 0) return std::string();
  const std::string script = data + "/make.py.new." + std::to_string(getpid());
  testutil::write_file(script, kMakeScript);
  const std::string make =
      "cd '" + data + "' && flock lock sh -c '"
      "if ! test -f done || ! cmp -s make.py " + script + "; then rm -f done && mv " + script + " make.py && "
      "python3 make.py && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && "
      "dwgsim -o 1 -z 961 -N 52000 -1 100 -2 100 -d 300 -s 30 -r 0.001 -y 0.01 ref.fa sim >/dev/null 2>&1 && "
      "dwgsim -o 1 -z 962 -N 300 -1 100 -2 100 -d 300 -s 30 -r 0 -y 0 chim.fa chim >/dev/null 2>&1 && "
      "cat sim.bwa.read1.fastq* chim.bwa.read1.fastq* > r1.fq && "
      "cat sim.bwa.read2.fastq* chim.bwa.read2.fastq* > r2.fq && "
      "bwa mem -a -t 4 ref.fa r1.fq r2.fq 2>/dev/null | grep -v \"^@PG\" > in.sam && "
      "zcat -f chim.bwa.read1.fastq* | sed \"1~4s/^@/@se_/\" > se.fq && "
      "bwa mem -a -t 4 ref.fa se.fq 2>/dev/null | grep -v \"^@\" >> in.sam && "
      "samtools view --no-PG -b -o in.bam in.sam && "
      "rm -f r1.fq r2.fq se.fq sim.* chim.bwa* chim.bfast* chim.mut* ref.fa.bwt ref.fa.sa ref.fa.pac ref.fa.ann ref.fa.amb && "
      "touch done; fi; rm -f " + script + "'";
  return testutil::run(make) == 0 ? data : std::string();
}

inline bool link_read_set(const std::string& dir, const std::vector<std::string>& files) {
  const std::string data = read_set();
  if (data.empty()) return false;
  for (const std::string& f : files) {
    // "full.sam" is in.sam under another name.
    std::string src = f == "full.sam" ? "in.sam" : f;
    if (testutil::run("ln -sf '" + data + "/" + src + "' '" + dir + "/" + f + "'") != 0) return false;
  }
  return true;
}

inline std::string braxil_program() { return PELMORIX_BINARY_DIR "/driver/braxil"; }

}  // namespace braxildata
