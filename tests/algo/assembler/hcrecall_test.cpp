// Recall of the read-threading assembler on simulated 30x pairs with known
// variants: a seeded reference with homopolymers and tandem repeats, a truth
// VCF of SNVs and 1-20 bp indels (heterozygous and homozygous), haplotypes
// from bcftools consensus, dwgsim pairs aligned with bwa mem. Every truth
// site's 300-bp window is assembled as the callers do (k-mer sizes 10 and
// 25, prune factor 2, trimmed), and after bcftools norm on both sides the
// truth allele must be among the events.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "readdata/read.h"
#include "readdata/samhandle.h"
#include "support/test_util.h"

namespace {

struct Var {
  int pos;  // 1-based
  std::string ref, alt;
  bool hom;
  bool operator<(const Var& o) const { return std::tie(pos, ref, alt) < std::tie(o.pos, o.ref, o.alt); }
};

std::set<std::tuple<int, std::string, std::string>> normalised(const std::string& dir, const std::string& name,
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

TEST(ReadThreadingRecall, SimulatedThirtyX) {
  for (const char* tool : {"bcftools", "samtools", "bwa", "dwgsim", "bgzip", "tabix"})
    if (!testutil::have_tool(tool)) GTEST_SKIP() << tool << " missing";
  testutil::TempDir dir;
  const std::string D = dir.path();
  std::mt19937 rng(20251);
  auto base = [&]() { return "ACGT"[rng() % 4]; };
  const int nSites = 48, spacing = 800, L = 600 + spacing * nSites;
  std::string R;
  for (int i = 0; i < L; ++i) R += base();
  // Repeats at some sites and between them.
  std::vector<Var> truth;
  for (int i = 0; i < nSites; ++i) {
    int p = 600 + spacing * i;  // 0-based site
    int kind = i % 6;           // 0, 1 SNV; 2 indel; 3 homopolymer indel; 4 tandem-repeat indel; 5 long indel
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
    truth.push_back(v);
  }
  std::string fasta = ">c\n";
  for (int i = 0; i < L; i += 60) fasta += R.substr(size_t(i), 60) + "\n";
  testutil::write_file(D + "/ref.fa", fasta);
  std::string tv = "##fileformat=VCFv4.2\n##contig=<ID=c,length=" + std::to_string(L) +
                   ">\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
  std::string truthBody;
  for (const Var& v : truth) {
    tv += "c\t" + std::to_string(v.pos) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\t.\t.\tGT\t" + (v.hom ? "1|1" : "1|0") +
          "\n";
    truthBody += "c\t" + std::to_string(v.pos) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\t.\t.\n";
  }
  testutil::write_file(D + "/truth.vcf", tv);
  std::string sh = "cd " + D +
                   " && samtools faidx ref.fa && bgzip -f truth.vcf && tabix -p vcf truth.vcf.gz"
                   " && bcftools consensus -s S -H 1 -f ref.fa truth.vcf.gz > h1.fa 2>/dev/null"
                   " && bcftools consensus -s S -H 2 -f ref.fa truth.vcf.gz > h2.fa 2>/dev/null"
                   " && dwgsim -1 150 -2 150 -d 350 -s 30 -C 15 -e 0.002 -E 0.004 -r 0 -y 0 -H -z 11 h1.fa h1 >/dev/null 2>&1"
                   " && dwgsim -1 150 -2 150 -d 350 -s 30 -C 15 -e 0.002 -E 0.004 -r 0 -y 0 -H -z 12 h2.fa h2 >/dev/null 2>&1"
                   " && zcat h1.bwa.read1.fastq.gz h2.bwa.read1.fastq.gz > r1.fq"
                   " && zcat h1.bwa.read2.fastq.gz h2.bwa.read2.fastq.gz > r2.fq"
                   " && bwa index ref.fa 2>/dev/null"
                   " && bwa mem -t 2 -R '@RG\\tID:rg\\tSM:S' ref.fa r1.fq r2.fq 2>/dev/null | samtools sort -o aln.bam - 2>/dev/null"
                   " && samtools index aln.bam";
  ASSERT_EQ(testutil::run(sh), 0);

  SamHeaderInfo info(testutil::run_output("samtools view -H " + D + "/aln.bam"));
  std::string called;
  int windows = 0;
  for (const Var& v : truth) {
    const int center = v.pos - 1;
    const int s = center - 150, e = center + 150;
    std::string sam =
        testutil::run_output("samtools view -F 0xF04 -q 20 " + D + "/aln.bam c:" + std::to_string(s + 1) + "-" +
                             std::to_string(e));
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;
    std::istringstream lines(sam);
    for (std::string line; std::getline(lines, line);) {
      line += "\n";
      bam1_t* b = bam1_init();
      parseSamLine(&info, line.data(), int(line.size()), b, nullptr, nullptr, 0);
      owned.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
      bam1_free(b);
      reads.push_back(owned.back().get());
    }
    std::vector<ReadClip> clips;
    getReadClips(Locus(s), Locus(e), 10, reads, clips, 0);
    Haplotype refHap = Haplotype::reference(R.c_str() + s, GenomeLoc(s, e, "c"));
    HCLocalAssembler a;
    std::vector<int32_t> sizes = {10, 25};
    a.kmerSizes = &sizes;
    a.pruneFactor = 2;
    a.minBaseQuality = 10;
    AssemblyResultSet set;
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(clips, refHap, {}, nullptr, 10));
    a.runLocalAssembly_(*list, refHap, set);
    Trimmer t;
    GenomeLoc active, extended;
    std::vector<Haplotype*> trimmed;
    t.trim(GenomeLoc(s, e, "c"), 100, refHap, set.haplotypes, {}, active, extended, trimmed, nullptr);
    std::set<Var> events;
    for (Haplotype* h : trimmed) {
      std::vector<Event> ev;
      h->getEvents(refHap, ev, 0);
      for (const Event& x : ev) {
        if (x.type == Event::END_CLIP) continue;
        events.insert({x.loc.start + 1, R.substr(size_t(x.loc.start), size_t(x.loc.stop - x.loc.start)), x.altBases(),
                       false});
      }
      delete h;
    }
    for (const Var& x : events) called += "c\t" + std::to_string(x.pos) + "\t.\t" + x.ref + "\t" + x.alt + "\t.\t.\t.\n";
    ++windows;
  }
  EXPECT_EQ(windows, nSites);
  auto want = normalised(D, "truthn", truthBody, L);
  // Sort the called records by position for bcftools.
  std::vector<std::string> rows;
  std::istringstream cl(called);
  for (std::string line; std::getline(cl, line);) rows.push_back(line);
  std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(2)) < std::stoi(b.substr(2));
  });
  std::string sortedCalled;
  for (const std::string& r : rows) sortedCalled += r + "\n";
  auto got = normalised(D, "called", sortedCalled, L);
  int snv = 0, snvHit = 0, indel = 0, indelHit = 0;
  for (const auto& w : want) {
    bool isSnv = std::get<1>(w).size() == 1 && std::get<2>(w).size() == 1;
    bool hit = got.count(w) > 0;
    (isSnv ? snv : indel)++;
    (isSnv ? snvHit : indelHit) += hit;
    if (!hit) printf("missed %d %s>%s\n", std::get<0>(w), std::get<1>(w).c_str(), std::get<2>(w).c_str());
  }
  ASSERT_EQ(snv + indel, nSites);
  EXPECT_GE(snvHit, int(0.95 * snv + 0.999)) << snvHit << "/" << snv;
  EXPECT_GE(indelHit, int(0.90 * indel + 0.999)) << indelHit << "/" << indel;
  printf("recall: SNV %d/%d, indel %d/%d\n", snvHit, snv, indelHit, indel);
}

}  // namespace
