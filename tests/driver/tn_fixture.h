// Small tumor/normal fixtures of the driver tests: a seeded reference with
// reads of named read groups, and one-record VCFs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rudoz_set.h"
#include "support/test_util.h"

namespace tnfixture {

inline std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }

// samtools, bcftools, bgzip and tabix on the path.
inline void needTools() {
  const char* tools[][2] = {{"samtools", "samtools"}, {"bcftools", "bcftools"}, {"bgzip", "tabix"}, {"tabix", "tabix"}};
  for (auto& t : tools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
}

// The simulated tumor/normal set of the haplotype callers, made once per
// build tree under a lock (rudoz_set.h).
using rudozset::needSimulatedSet;

// A small fixture in dir: ref.fa (contig c1, 3000 bases, seeded), and
// in.bam holding reads of the named read groups ("ID:SM" each), 40 pairs
// per group, reads of 100 bases matching the reference.
inline void makeFixture(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& groups,
                 int length = 3000) {
  std::mt19937 rng(7);
  std::string ref(size_t(length), 'A');
  for (char& c : ref) c = "ACGT"[rng() % 4];
  std::ostringstream fa;
  fa << ">c1\n";
  for (size_t i = 0; i < ref.size(); i += 60) fa << ref.substr(i, 60) << "\n";
  testutil::write_file(dir + "/ref.fa", fa.str());
  std::ostringstream sam;
  sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" << length << "\n";
  for (auto& g : groups) sam << "@RG\tID:" << g.first << "\tSM:" << g.second << "\n";
  std::vector<std::pair<int, std::string>> recs;
  int serial = 0;
  for (auto& g : groups)
    for (int k = 0; k < 40; ++k) {
      const int p1 = int(rng() % unsigned(length - 400)), p2 = p1 + 200;
      const std::string name = "r" + std::to_string(serial++);
      const std::string q(100, 'I');
      std::ostringstream a, b;
      a << name << "\t99\tc1\t" << p1 + 1 << "\t60\t100M\t=\t" << p2 + 1 << "\t300\t" << ref.substr(size_t(p1), 100)
        << "\t" << q << "\tRG:Z:" << g.first;
      b << name << "\t147\tc1\t" << p2 + 1 << "\t60\t100M\t=\t" << p1 + 1 << "\t-300\t"
        << ref.substr(size_t(p2), 100) << "\t" << q << "\tRG:Z:" << g.first;
      recs.push_back({p1, a.str()});
      recs.push_back({p2, b.str()});
    }
  std::stable_sort(recs.begin(), recs.end(), [](auto& x, auto& y) { return x.first < y.first; });
  for (auto& r : recs) sam << r.second << "\n";
  testutil::write_file(dir + "/in.sam", sam.str());
  ASSERT_EQ(testutil::run("cd '" + dir + "' && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && "
                          "samtools index in.bam"),
            0);
}

// A bgzipped, indexed VCF on contig name `contig` with one record.
inline void makeVcf(const std::string& path, const std::string& contig, int len, const std::string& info = ".") {
  std::ostringstream v;
  v << "##fileformat=VCFv4.2\n##contig=<ID=" << contig << ",length=" << len
    << ">\n##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    << contig << "\t100\t.\tA\tC\t.\tPASS\t" << info << "\n";
  testutil::write_file(path + ".txt", v.str());
  ASSERT_EQ(testutil::run("bgzip -c '" + path + ".txt' > '" + path + "' && tabix -p vcf '" + path + "'"), 0);
}

// The loci where the depths of the BAMs (samtools depth -a -J -Q 20; bams
// quoted as shell words) sum to at least minDepth.
inline uint64_t depthCallable(const std::string& bams, int minDepth = 10) {
  std::istringstream is(testutil::run_output("samtools depth -a -J -Q 20 " + bams));
  uint64_t n = 0;
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    std::string c;
    int pos, a, b = 0;
    ls >> c >> pos >> a >> b;
    if (a + b >= minDepth) ++n;
  }
  return n;
}

}  // namespace tnfixture
