// Simulated amplicon sequencing for the primer-trimming tests: a seeded
// reference, non-overlapping amplicons of about 400 bases with primers of 20
// to 25 bases, their table and primer BED, read pairs from art_illumina -amp
// aligned with bwa mem into a sorted, indexed BAM.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace ampliconsim {

struct Amp {
  int pcrStart, pcrEnd, insertStart, insertEnd;
};

inline bool haveTools() {
  for (const char* tool : {"samtools", "bwa", "art_illumina"})
    if (!testutil::have_tool(tool)) return false;
  return true;
}

// Writes ref.fa (with .fai and bwa index), amp.txt (the amplicon table),
// primers.bed and in.bam (.bai) into dir. One amplicon in ten gets primers
// that differ from the reference near their outer ends, which bwa
// soft-clips. True when every tool succeeded.
inline bool simulate(const std::string& dir, int count, std::vector<Amp>& amps, int fold = 20) {
  std::mt19937 rng(20261217);
  const int length = 300 + count * 700 + 1000;
  std::string s;
  for (int i = 0; i < length; ++i) s += "ACGT"[rng() % 4];
  std::string fa = ">chr1\n", table, bed, amplicons;
  for (size_t i = 0; i < s.size(); i += 60) fa += s.substr(i, 60) + "\n";
  amps.clear();
  for (int i = 0; i < count; ++i) {
    Amp a;
    a.pcrStart = 300 + i * 700;
    a.pcrEnd = a.pcrStart + 380 + static_cast<int>(rng() % 40);
    a.insertStart = a.pcrStart + 20 + static_cast<int>(rng() % 6);
    a.insertEnd = a.pcrEnd - 20 - static_cast<int>(rng() % 6);
    amps.push_back(a);
    std::string n = "amp" + std::to_string(i);
    table += "chr1\t" + std::to_string(a.pcrStart) + "\t" + std::to_string(a.pcrEnd) + "\t" + n + "\t0\t+\t" +
             std::to_string(a.insertStart) + "\t" + std::to_string(a.insertEnd) + "\n";
    bed += "chr1\t" + std::to_string(a.pcrStart) + "\t" + std::to_string(a.insertStart) + "\t" + n + "_LEFT\t1\t+\n";
    bed += "chr1\t" + std::to_string(a.insertEnd) + "\t" + std::to_string(a.pcrEnd) + "\t" + n + "_RIGHT\t1\t-\n";
    std::string seq = s.substr(a.pcrStart, a.pcrEnd - a.pcrStart);
    if (i % 10 == 3) {
      auto flip = [](char c) { return c == 'A' ? 'C' : c == 'C' ? 'G' : c == 'G' ? 'T' : 'A'; };
      for (size_t k : {1, 3}) {
        seq[k] = flip(seq[k]);
        seq[seq.size() - 1 - k] = flip(seq[seq.size() - 1 - k]);
      }
    }
    amplicons += ">" + n + "\n" + seq + "\n";
  }
  testutil::write_file(dir + "/ref.fa", fa);
  testutil::write_file(dir + "/amp.txt", table);
  testutil::write_file(dir + "/primers.bed", bed);
  testutil::write_file(dir + "/amplicons.fa", amplicons);
  std::string cmd = "cd '" + dir +
                    "' && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null"
                    " && art_illumina -ss HS25 -amp -p -na -i amplicons.fa -l 150 -f " +
                    std::to_string(fold) +
                    " -rs 7 -o amp_ >/dev/null 2>&1"
                    " && bwa mem -R '@RG\\tID:a\\tSM:a' ref.fa amp_1.fq amp_2.fq 2>/dev/null"
                    " | samtools sort -o in.bam - 2>/dev/null && samtools index in.bam";
  return testutil::run(cmd) == 0;
}

// Adds mixed.bam (.bai) to a simulated dir: in.bam merged with `pairs` dwgsim
// read pairs from anywhere on the reference, which start inside primers
// too and match no amplicon.
inline bool addBackground(const std::string& dir, int pairs) {
  if (!testutil::have_tool("dwgsim")) return false;
  std::string cmd = "cd '" + dir + "' && dwgsim -o 1 -z 5 -N " + std::to_string(pairs) +
                    " -1 100 -2 100 -y 0 ref.fa bg >/dev/null 2>&1"
                    " && bwa mem -R '@RG\\tID:a\\tSM:a' ref.fa bg.bwa.read1.fastq.gz bg.bwa.read2.fastq.gz 2>/dev/null"
                    " | samtools sort -o bg.bam - 2>/dev/null && samtools merge -f -o mixed.bam in.bam bg.bam"
                    " && samtools index mixed.bam";
  return testutil::run(cmd) == 0;
}

}  // namespace ampliconsim
