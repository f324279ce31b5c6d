// Shared truth simulation of the assembler recall tests: a seeded reference
// with homopolymers and tandem repeats, a truth VCF of SNVs and indels
// (heterozygous and homozygous), haplotypes from bcftools consensus, dwgsim
// pairs aligned with bwa mem, and both sides normalised by bcftools norm.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/Haplotype.h"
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

inline std::set<std::tuple<int, std::string, std::string>> normalised(const std::string& dir, const std::string& name,
                                                                      const std::string& body, int len) {
  std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c,length=" + std::to_string(len) +
                    ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + body;
  testutil::write_file(dir + "/" + name + ".vcf", vcf);
  int status = 0;
  std::string out = testutil::run_output("bcftools norm --no-version -f " + dir + "/ref.fa " + dir + "/" + name +
                                             ".vcf 2>/dev/null | bcftools sort 2>/dev/null",
                                         &status);
  EXPECT_EQ(status, 0);
  std::set<std::tuple<int, std::string, std::string>> s;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string chrom, pos, id, ref, alt;
    f >> chrom >> pos >> id >> ref >> alt;
    s.insert({std::stoi(pos), ref, alt});
  }
  return s;
}

// The reference (contig "c") and its truth: one site every `spacing` bases
// after 600, cycling through SNV, SNV, indel, homopolymer indel,
// tandem-repeat indel and long indel (8-20 bp); every third homozygous.
struct Truth {
  std::string R;
  std::vector<Var> truth;
  std::string body;  // the truth records without genotypes
  int L = 0;
};

inline Truth makeTruth(unsigned seed, int nSites, int spacing) {
  Truth t;
  std::mt19937 rng(seed);
  auto base = [&]() { return "ACGT"[rng() % 4]; };
  t.L = 600 + spacing * nSites;
  std::string& R = t.R;
  for (int i = 0; i < t.L; ++i) R += base();
  for (int i = 0; i < nSites; ++i) {
    int p = 600 + spacing * i;  // 0-based site
    int kind = i % 6;
    std::string unit;
    if (kind == 3) unit = std::string(1, base());
    if (kind == 4)
      for (int u = 0, n = 2 + int(rng() % 5); u < n; ++u) unit += base();
    if (!unit.empty()) {
      std::string tract;
      int copies = unit.size() == 1 ? 8 + int(rng() % 5) : 3 + int(rng() % 3);
      for (int c = 0; c < copies; ++c) tract += unit;
      R.replace(size_t(p), tract.size(), tract);
      if (R[size_t(p - 1)] == unit[0]) R[size_t(p - 1)] = unit[0] == 'A' ? 'C' : 'A';
    }
    // A repeat between sites too, away from the windows' centres.
    if (i % 2) R.replace(size_t(p + 300), 10, std::string(10, "ACGT"[i % 4]));
    Var v;
    v.pos = p;  // VCF 1-based POS = anchor at p - 1 (0-based)
    v.hom = i % 3 == 0;
    bool del = rng() % 2;
    if (kind <= 1) {
      v.pos = p + 1;
      v.ref = R.substr(size_t(p), 1);
      v.alt = std::string(1, "ACGT"[(std::string("ACGT").find(v.ref[0]) + 1 + rng() % 3) % 4]);
    } else {
      int n = kind == 5 ? 8 + int(rng() % 13) : kind == 2 ? 1 + int(rng() % 6) : int(unit.size());
      v.ref = R.substr(size_t(p - 1), 1);
      v.alt = v.ref;
      if (del) {
        v.ref = R.substr(size_t(p - 1), size_t(n) + 1);
      } else {
        for (int k = 0; k < n; ++k) v.alt += unit.empty() ? base() : unit[size_t(k) % unit.size()];
      }
    }
    t.truth.push_back(v);
  }
  for (const Var& v : t.truth)
    t.body += "c\t" + std::to_string(v.pos) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\t.\t.\n";
  return t;
}

// Writes ref.fa and the truth VCF into D, makes the two haplotypes with
// bcftools consensus, and for every coverage per haplotype simulates dwgsim
// pairs and aligns them into <name>.bam (sorted, indexed). True on success.
inline bool simulate(const std::string& D, const Truth& t, const std::vector<std::pair<std::string, int>>& runs) {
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
      sh += " && dwgsim -1 150 -2 150 -d 350 -s 30 -C " + c + " -e 0.002 -E 0.004 -r 0 -y 0 -H -z " +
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

// The events of trimmed haplotypes as VCF records (no genotype).
inline void addEvents(const std::vector<Haplotype*>& trimmed, const Haplotype& refHap, const std::string& R,
                      std::set<Var>& events) {
  for (Haplotype* h : trimmed) {
    std::vector<Event> ev;
    h->getEvents(refHap, ev, 0);
    for (const Event& x : ev) {
      if (x.type == Event::END_CLIP) continue;
      events.insert(
          {x.loc.start + 1, R.substr(size_t(x.loc.start), size_t(x.loc.stop - x.loc.start)), x.altBases(), false});
    }
  }
}

// Recall of the truth among the called records, both normalised; prints
// the misses.
struct Recall {
  int snv = 0, snvHit = 0, indel = 0, indelHit = 0;
};

inline Recall recall(const std::string& D, const Truth& t, const std::string& name, const std::set<Var>& events) {
  std::vector<Var> sorted(events.begin(), events.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Var& a, const Var& b) { return a.pos < b.pos; });
  std::string called;
  for (const Var& x : sorted) called += "c\t" + std::to_string(x.pos) + "\t.\t" + x.ref + "\t" + x.alt + "\t.\t.\t.\n";
  auto want = normalised(D, "truthn", t.body, t.L);
  auto got = normalised(D, name, called, t.L);
  Recall r;
  for (const auto& w : want) {
    bool isSnv = std::get<1>(w).size() == 1 && std::get<2>(w).size() == 1;
    bool hit = got.count(w) > 0;
    (isSnv ? r.snv : r.indel)++;
    (isSnv ? r.snvHit : r.indelHit) += hit;
    if (!hit) printf("%s missed %d %s>%s\n", name.c_str(), std::get<0>(w), std::get<1>(w).c_str(), std::get<2>(w).c_str());
  }
  return r;
}

}  // namespace recallsim
