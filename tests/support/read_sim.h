// Simulated read pairs over a seeded reference with a known truth: the
// truth records, the two haplotypes made by bcftools consensus, dwgsim pairs
// aligned with bwa mem, and the reads of a window. Shared by the assembler
// tests and benches (no test framework needed).
#pragma once

#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "readdata/read.h"
#include "readdata/samhandle.h"
#include "support/test_util.h"

namespace recallsim {

struct Var {
  int pos;  // 1-based
  std::string ref, alt;
  bool hom;
  bool operator<(const Var& o) const { return std::tie(pos, ref, alt) < std::tie(o.pos, o.ref, o.alt); }
  bool operator==(const Var& o) const { return std::tie(pos, ref, alt) == std::tie(o.pos, o.ref, o.alt); }
};

// A reference (contig "c") and its truth records.
struct Truth {
  std::string R;
  std::vector<Var> truth;
  std::string body;  // the truth records without genotypes
  int L = 0;
};

// Tandem repeats of 2-6 bp units with 10-40 copies, one every `spacing`
// bases after 600, each with a heterozygous expansion or contraction of 1-3
// units (alternating). Units are not themselves periodic, and the base
// before a tract differs from the unit's last base.
struct TandemSite {
  int start;    // 0-based first base of the tract
  int tract;    // reference tract length
  int longest;  // the longer allele's tract length
  int unit;     // unit length
};
struct TandemTruth {
  Truth t;
  std::vector<TandemSite> sites;
};

inline TandemTruth makeTandemRepeatTruth(unsigned seed, int nSites, int spacing) {
  TandemTruth tt;
  Truth& t = tt.t;
  std::mt19937 rng(seed);
  auto base = [&]() { return "ACGT"[rng() % 4]; };
  t.L = 600 + spacing * nSites;
  for (int i = 0; i < t.L; ++i) t.R += base();
  for (int i = 0; i < nSites; ++i) {
    const int us = 2 + i % 5, copies = 10 + (i * 13) % 31, d = 1 + i % 3;
    std::string unit;
    for (;;) {
      unit.clear();
      for (int u = 0; u < us; ++u) unit += base();
      bool periodic = false;
      for (int q = 1; q < us && !periodic; ++q)
        if (us % q == 0 && unit.substr(size_t(q)) == unit.substr(0, size_t(us - q))) periodic = true;
      if (!periodic) break;
    }
    const int p = 600 + spacing * i;
    std::string tract;
    for (int c = 0; c < copies; ++c) tract += unit;
    t.R.replace(size_t(p), tract.size(), tract);
    if (t.R[size_t(p - 1)] == unit.back()) t.R[size_t(p - 1)] = unit.back() == 'A' ? 'C' : 'A';
    // The base after the tract must not continue the repeat either.
    if (t.R[size_t(p) + tract.size()] == unit[0]) t.R[size_t(p) + tract.size()] = unit[0] == 'A' ? 'C' : 'A';
    Var v;
    v.pos = p;  // anchor at p - 1 (0-based)
    v.hom = false;
    v.ref = t.R.substr(size_t(p - 1), 1);
    v.alt = v.ref;
    const bool expand = i % 2 == 0;
    if (expand) {
      for (int k = 0; k < d; ++k) v.alt += unit;
    } else {
      v.ref += tract.substr(0, size_t(d * us));
    }
    t.truth.push_back(v);
    tt.sites.push_back({p, int(tract.size()), int(tract.size()) + (expand ? d * us : 0), us});
  }
  for (const Var& v : t.truth)
    t.body += "c\t" + std::to_string(v.pos) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\t.\t.\n";
  return tt;
}

// Writes ref.fa and the truth VCF into D, makes the two haplotypes with
// bcftools consensus, and for every coverage per haplotype simulates dwgsim
// pairs (inserts of 350 +- insertSd) and aligns them into <name>.bam
// (sorted, indexed). True on success.
inline bool simulate(const std::string& D, const Truth& t, const std::vector<std::pair<std::string, int>>& runs,
                     int insertSd = 30) {
  std::string fasta = ">c\n";
  for (int i = 0; i < t.L; i += 60) fasta += t.R.substr(size_t(i), 60) + "\n";
  testutil::write_file(D + "/ref.fa", fasta);
  std::string tv = "##fileformat=VCFv4.2\n##contig=<ID=c,length=" + std::to_string(t.L) +
                   ">\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
  for (const Var& v : t.truth)
    tv += "c\t" + std::to_string(v.pos) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\t.\t.\tGT\t" + (v.hom ? "1|1" : "1|0") +
          "\n";
  testutil::write_file(D + "/truth.vcf", tv);
  std::string sh = "cd " + D +
                   " && samtools faidx ref.fa && bgzip -f truth.vcf && tabix -p vcf truth.vcf.gz"
                   " && bcftools consensus -s S -H 1 -f ref.fa truth.vcf.gz > h1.fa 2>/dev/null"
                   " && bcftools consensus -s S -H 2 -f ref.fa truth.vcf.gz > h2.fa 2>/dev/null"
                   " && bwa index ref.fa 2>/dev/null";
  int seed = 11;
  for (const auto& [name, cov] : runs) {
    const std::string c = std::to_string(cov), p = name + "_";
    for (const char* h : {"h1", "h2"})
      sh += " && dwgsim -o 1 -1 150 -2 150 -d 350 -s " + std::to_string(insertSd) + " -C " + c + " -e 0.002 -E 0.004 -r 0 -y 0 -H -z " +
            std::to_string(seed++) + " " + h + ".fa " + p + h + " >/dev/null 2>&1";
    sh += " && zcat " + p + "h1.bwa.read1.fastq.gz " + p + "h2.bwa.read1.fastq.gz > " + p + "r1.fq";
    sh += " && zcat " + p + "h1.bwa.read2.fastq.gz " + p + "h2.bwa.read2.fastq.gz > " + p + "r2.fq";
    sh += " && bwa mem -t 4 -R '@RG\\tID:rg\\tSM:S' ref.fa " + p + "r1.fq " + p + "r2.fq 2>/dev/null | samtools sort -o " +
          name + ".bam - 2>/dev/null && samtools index " + name + ".bam";
  }
  return testutil::run(sh) == 0;
}

// The primary, mapped, non-duplicate reads of MAPQ 20 or more over [s, e)
// (0-based) of bam.
struct WindowReads {
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::list<Read*> reads;
  WindowReads(const SamHeaderInfo& info, const std::string& bam, int s, int e) {
    std::string sam = testutil::run_output("samtools view -F 0xF04 -q 20 " + bam + " c:" + std::to_string(s + 1) + "-" +
                                           std::to_string(e));
    std::istringstream lines(sam);
    for (std::string line; std::getline(lines, line);) {
      line += "\n";
      bam1_t* b = bam1_init();
      parseSamLine(const_cast<SamHeaderInfo*>(&info), line.data(), int(line.size()), b, nullptr, nullptr, 0);
      owned.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
      bam1_free(b);
      reads.push_back(owned.back().get());
    }
  }
};

}  // namespace recallsim
