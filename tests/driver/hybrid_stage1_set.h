// The long-read set of the hybrid stages' end-to-end tests and the first
// stage's runs over it, made once per build tree: a seeded diploid reference
// pair with small variants (phased truth), a 2 kb insertion on one
// haplotype, a 3 kb segmental duplication within chrA at 99.8% identity, a
// 10 kb duplication of chrA on chrB at 99.8% identity whose copies carry
// their own heterozygous and homozygous small variants (so short reads over
// a copy-private allele match both copies about equally), HiFi-like reads
// aligned by minimap2, and reads of a contig absent from the reference (left
// unmapped).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/germline_model.h"
#include "support/hybrid_sim.h"
#include "support/test_util.h"

// The third stage's closing statistics: the "Final result Reads ..." line
// of its standard error and one named counter of it (all ones when absent).
namespace stage3text {
inline std::string finalLine(const std::string& err) {
  const size_t p = err.find("Final result Reads ");
  return p == std::string::npos ? "" : err.substr(p, err.find('\n', p) - p);
}
inline uint64_t counter(const std::string& line, const std::string& name) {
  const size_t p = line.find(name + " ");
  return p == std::string::npos ? ~0ull : std::stoull(line.substr(p + name.size() + 1));
}
}  // namespace stage3text

namespace stage1set {

using drivertest::Outcome;
using drivertest::runDriver;

struct Var {
  std::string contig;
  int pos;  // 0-based
  std::string ref, alt;
  int hap;  // 1, 2 or 3 (both)
};

constexpr int kLenA = 38000, kLenB = 19000;
constexpr int kInsPos = 21000, kInsLen = 2000;  // on haplotype 1 of chrA
// Windows of 2 kb keep the runs short under the sanitizer build.
const std::string kWindows = " --split_size 2000 --split_overlap 200";
const std::string kData = PELMORIX_BINARY_DIR "/testdata/hybrid_stage1_1";
const std::string kRecipe = "hybrid stage1 v4 seed 91\n";
// chrA [kDupCopy, kDupCopy + kDupLen) is a copy of [kDupSource, ...) with
// kDupDiffs substitutions (99.8% identity); no small variant lies in the copy.
constexpr int kDupSource = 5000, kDupCopy = 16000, kDupLen = 3000, kDupDiffs = 6;
// chrB [kXDupCopy, kXDupCopy + kXDupLen) is a copy of chrA [kXDupSource, ...)
// with kXDupDiffs substitutions (99.8% identity); each copy has its own
// small variants. The contigs' first 26 kb and 8 kb are as in the set's
// earlier form.
constexpr int kXDupSource = 27000, kXDupCopy = 8000, kXDupLen = 10000, kXDupDiffs = 20;

// The four copies of the two duplications as (contig, start, end), 0-based.
struct Copy {
  const char* contig;
  int start, end;
};
constexpr Copy kCopies[] = {{"chrA", kDupSource, kDupSource + kDupLen},
                            {"chrA", kDupCopy, kDupCopy + kDupLen},
                            {"chrA", kXDupSource, kXDupSource + kXDupLen},
                            {"chrB", kXDupCopy, kXDupCopy + kXDupLen}};
inline bool inCopy(const std::string& contig, int pos) {
  for (const Copy& c : kCopies)
    if (contig == c.contig && c.start <= pos && pos < c.end) return true;
  return false;
}
// The copies as a bcftools region list and as BED text.
inline std::string copyRegions() {
  std::string r;
  for (const Copy& c : kCopies)
    r += (r.empty() ? "" : ",") + std::string(c.contig) + ":" + std::to_string(c.start + 1) + "-" + std::to_string(c.end);
  return r;
}
// The copies as blank-separated "contig:start:end" words.
inline std::string copyWords() {
  std::string r;
  for (const Copy& c : kCopies)
    r += (r.empty() ? "" : " ") + std::string(c.contig) + ":" + std::to_string(c.start) + ":" + std::to_string(c.end);
  return r;
}
inline std::string copyBed() {
  std::string r;
  for (const Copy& c : kCopies)
    r += std::string(c.contig) + "\t" + std::to_string(c.start) + "\t" + std::to_string(c.end) + "\n";
  return r;
}

inline std::string revcomp(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : 'N';
  return r;
}

class HybridStage1Run : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* t : {"minimap2", "samtools", "bcftools", "bgzip", "tabix"})
      if (!testutil::have_tool(t)) {
        missing = t;
        return;
      }
    if (testutil::run(std::string(testutil::test_python()) + " -c 'import pysam' 2>/dev/null") != 0) {
      missing = "python3-pysam";
      return;
    }
    ready = makeOnce();
    dir = new testutil::TempDir;
    for (const char* f : {"ref.fa", "ref.fa.fai", "lr.bam", "lr.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi",
                          "pieces.fq", "u.fa", "u.bed", "hap.bam", "hap.bam.bai", "hap.bed", "hap.vcf.gz", "hap.vcf.gz.tbi",
                          "m1.vcf.gz", "m1.vcf.gz.tbi", "d0.vcf.gz", "d0.bam", "d0.bam.bai", "d0.bed", "d1.vcf.gz",
                          "d1.bam", "d1.bam.bai", "d1.bed", "bcf.vcf.gz", "deep.bed"})
      ready = ready && testutil::run("ln -s '" + kData + "/" + f + "' '" + dir->file(f) + "'") == 0;
  }
  // The set and the runs every test reads, made once per build tree.
  static bool makeOnce() {
    if (testutil::run("mkdir -p '" + kData + "'") != 0) return false;
    hybridsim::DirLock lock(kData);
    if (!lock.ok()) return false;
    // The stored runs are as new as the programs that made them.
    const std::string recipe =
        kRecipe + testutil::run_output("cd '" PELMORIX_BINARY_DIR "' && stat -c %Y driver/driver driver/*.so algo/*.so "
                                       "readdata/*.so base/*.so 2>/dev/null");
    if (testutil::file_exists(kData + "/done") && testutil::read_file(kData + "/done") == recipe) return true;
    testutil::run("rm -f '" + kData + "/done'");
    std::mt19937 rng(91), grow(92);
    // The first 26 and 8 kb draw from rng as before; what the longer
    // contigs add draws from grow.
    A = hybridsim::randomContig(rng, 26000);
    B = hybridsim::randomContig(rng, 8000);
    auto otherOf = [](std::mt19937& g, char b) {
      char c;
      do c = "ACGT"[g() % 4];
      while (c == b);
      return c;
    };
    auto other = [&](char b) { return otherOf(rng, b); };
    A.replace(size_t(kDupCopy), size_t(kDupLen), A.substr(size_t(kDupSource), size_t(kDupLen)));
    for (int k = 0; k < kDupDiffs; ++k) {
      const size_t p = size_t(kDupCopy + 200 + k * (kDupLen - 400) / kDupDiffs);
      A[p] = other(A[p]);
    }
    A += hybridsim::randomContig(grow, kLenA - 26000);
    std::string copy = A.substr(size_t(kXDupSource), size_t(kXDupLen));
    for (int k = 0; k < kXDupDiffs; ++k) {
      const size_t p = size_t(k * kXDupLen / kXDupDiffs + 100 + int(grow() % 300));
      copy[p] = otherOf(grow, copy[p]);
    }
    B += copy + hybridsim::randomContig(grow, kLenB - kXDupCopy - kXDupLen);
    auto place = [&](std::mt19937& g, const std::string& name, const std::string& seq, int from, int to, int maxLen) {
      for (int p = from + int(g() % 100); p < to; p += 300 + int(g() % 200)) {
        const int hap = 1 + int(g() % 3);
        const unsigned kind = g() % 10;
        if (kind < 7) {
          vars.push_back({name, p, seq.substr(size_t(p), 1), std::string(1, otherOf(g, seq[size_t(p)])), hap});
        } else if (kind < 9) {
          const int len = 1 + int(g() % unsigned(maxLen));
          vars.push_back({name, p, seq.substr(size_t(p), size_t(len + 1)), seq.substr(size_t(p), 1), hap});
          p += len;
        } else {
          std::string alt = seq.substr(size_t(p), 1);
          for (int k = 0, n = 1 + int(g() % unsigned(maxLen)); k < n; ++k) alt += "ACGT"[g() % 4];
          vars.push_back({name, p, seq.substr(size_t(p), 1), alt, hap});
        }
      }
    };
    place(rng, "chrA", A, 1500, 15000, 6);
    place(rng, "chrB", B, 1000, 7000, 6);
    // Each copy of the 10 kb duplication: its own alleles, 1-8 bp indels.
    place(grow, "chrA", A, kXDupSource + 100, kXDupSource + kXDupLen - 100, 8);
    place(grow, "chrB", B, kXDupCopy + 100, kXDupCopy + kXDupLen - 100, 8);
    std::stable_sort(vars.begin(), vars.end(),
                     [](const Var& a, const Var& b) { return std::tie(a.contig, a.pos) < std::tie(b.contig, b.pos); });
    std::string insertion;
    for (int i = 0; i < kInsLen; ++i) insertion += "ACGT"[rng() % 4];
    auto apply = [&](const std::string& name, std::string seq, int hap) {
      for (auto it = vars.rbegin(); it != vars.rend(); ++it)
        if (it->contig == name && (it->hap & hap)) seq.replace(size_t(it->pos), it->ref.size(), it->alt);
      return seq;
    };
    std::string a1 = apply("chrA", A, 1);
    // No small variant lies within the insertion's reach; those before it
    // shift its place.
    int64_t shift = 0;
    for (const Var& v : vars)
      if (v.contig == "chrA" && (v.hap & 1) && v.pos < kInsPos) shift += int64_t(v.alt.size()) - int64_t(v.ref.size());
    a1.insert(size_t(kInsPos + shift), insertion);
    const std::string h[2][2] = {{a1, apply("chrB", B, 1)}, {apply("chrA", A, 2), apply("chrB", B, 2)}};
    const std::string absent = hybridsim::randomContig(rng, 6000);
    testutil::write_file((kData + "/" + std::string("ref.fa")), hybridsim::fasta({{"chrA", A}, {"chrB", B}}));
    // Long reads: 12x per haplotype, 2-4 kb, 0.1% substitutions, either strand.
    std::string fq;
    int serial = 0;
    auto read = [&](const std::string& src, const std::string& tag) {
      const int n = 2000 + int(rng() % 2000);
      const int s = int(rng() % (src.size() - size_t(n)));
      std::string r = src.substr(size_t(s), size_t(n));
      for (char& c : r)
        if (rng() % 1000 == 0) c = other(c);
      if (rng() % 2) r = revcomp(r);
      fq += "@" + tag + "_" + std::to_string(serial++) + "\n" + r + "\n+\n" + std::string(r.size(), 'I') + "\n";
    };
    for (int hp = 0; hp < 2; ++hp)
      for (int c = 0; c < 2; ++c)
        for (int64_t bases = 0; bases < int64_t(h[hp][c].size()) * 12; bases += 3000)
          read(h[hp][c], "h" + std::to_string(hp + 1));
    for (int i = 0; i < 4; ++i) read(absent, "u");
    testutil::write_file((kData + "/" + std::string("lr.fq")), fq);
    std::string truth = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=" + std::to_string(kLenA) +
                        ">\n##contig=<ID=chrB,length=" + std::to_string(kLenB) +
                        ">\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
    for (const Var& v : vars)
      truth += v.contig + "\t" + std::to_string(v.pos + 1) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\tPASS\t.\tGT\t" +
               (v.hap == 3 ? "1|1" : v.hap == 1 ? "1|0" : "0|1") + "\n";
    testutil::write_file((kData + "/" + std::string("truth.vcf")), truth);
    auto run = [](const std::string& cmd) { return testutil::run("cd '" + kData + "' && " + cmd); };
    if (run("samtools faidx ref.fa && minimap2 -ax map-hifi -t 2 -R '@RG\\tID:lr\\tSM:s1\\tLR:1' ref.fa lr.fq "
               "2>/dev/null | samtools sort -o lr.bam - 2>/dev/null && samtools index lr.bam && "
               "bgzip -f truth.vcf && tabix -f -p vcf truth.vcf.gz") != 0)
      return false;
    const Outcome base = runDriver(kData, "-r ref.fa -i lr.bam -t 3 --algo HybridStage1" + kWindows +
                                              " --fa_file u.fa --bed_file u.bed --hap_bam hap.bam --hap_bed hap.bed "
                                              "--hap_vcf hap.vcf.gz pieces.fq");
    if (base.status != 0) {
      fprintf(stderr, "%s", base.err.c_str());
      return false;
    }
    const Outcome fg = runDriver(kData, "-r ref.fa -i lr.bam -t 3 --algo HybridStage1" + kWindows +
                                            " --assemble_mode 1 --hap_vcf m1.vcf.gz m1.fq");
    if (fg.status != 0) {
      fprintf(stderr, "%s", fg.err.c_str());
      return false;
    }
    // At the default windows, by both assemblers; beside them bcftools'
    // long-read calls and the stretches of long-read depth 10 or more.
    for (const char* mode : {"0", "1"}) {
      const std::string d = std::string("d") + mode;
      const Outcome o = runDriver(kData, "-r ref.fa -i lr.bam -t 3 --algo HybridStage1 --assemble_mode " +
                                             std::string(mode) + " --hap_bam " + d + ".bam --hap_bed " + d +
                                             ".bed --hap_vcf " + d + ".vcf.gz " + d + ".fq");
      if (o.status != 0) {
        fprintf(stderr, "%s", o.err.c_str());
        return false;
      }
    }
    if (run("bcftools mpileup -X pacbio-ccs -f ref.fa lr.bam 2>/dev/null | bcftools call -mv -Oz -o bcf.vcf.gz "
            "2>/dev/null && samtools depth -a lr.bam | awk '$3 >= 10 {if ($1 == c && $2 == e + 1) e = $2; else "
            "{if (c != \"\") print c \"\\t\" s - 1 \"\\t\" e; c = $1; s = $2; e = $2}} END {if (c != \"\") "
            "print c \"\\t\" s - 1 \"\\t\" e}' > deep.bed") != 0)
      return false;
    run("rm -f lr.fq m1.fq d0.fq d1.fq");
    testutil::write_file(kData + "/done", recipe);
    return true;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!missing.empty()) PELMORIX_TOOL_MISSING() << missing << " is needed";
    ASSERT_TRUE(ready) << "the simulated set could not be made";
  }
  static int sh(const std::string& cmd) { return testutil::run("cd '" + dir->path() + "' && " + cmd); }
  static std::string out(const std::string& cmd, int* status = nullptr) {
    return testutil::run_output("cd '" + dir->path() + "' && " + cmd, status);
  }
  static std::string file(const std::string& name) { return testutil::read_file(dir->file(name)); }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

  // SNVs (kind 0) and indels (kind 1) of a call set against the truth, both
  // split by bcftools norm -m -both, over the regions of a bcftools query
  // option ("-r LIST" or "-T FILE"), indels longer than maxIndel (when
  // positive) left out; gtOk counts the matched SNVs whose genotype is the
  // truth's.
  struct Score {
    int tp[2] = {0, 0}, nt[2] = {0, 0}, nc[2] = {0, 0}, gtOk = 0;
    double recall(int k) const { return double(tp[k]) / std::max(nt[k], 1); }
    double precision(int k) const { return double(tp[k]) / std::max(nc[k], 1); }
    double f1(int k) const { return 2.0 * tp[k] / std::max(nt[k] + nc[k], 1); }
    std::string text(int k) const {
      return std::to_string(tp[k]) + " of " + std::to_string(nt[k]) + " true, " + std::to_string(nc[k]) + " called";
    }
  };
  static Score score(const std::string& vcf, const std::string& regions, int maxIndel = 0) {
    Score sc;
    if (sh("test -s tn.vcf.gz.tbi || (bcftools norm -m -both -f ref.fa truth.vcf.gz 2>/dev/null | bcftools view -Oz "
           "-o tn.vcf.gz && tabix -f tn.vcf.gz)") != 0 ||
        sh("bcftools norm -m -both -f ref.fa " + vcf + " 2>/dev/null | bcftools view -Oz -o n." + vcf + " && tabix -f n." +
           vcf) != 0)
      return sc;
    const std::string query = "bcftools query " + regions + " -f '%CHROM:%POS:%REF:%ALT\\t[%GT]\\n' ";
    std::map<std::string, std::string> truth, calls;
    for (const std::string& l : lines(out(query + "tn.vcf.gz"))) truth[l.substr(0, l.find('\t'))] = l.substr(l.find('\t') + 1);
    for (const std::string& l : lines(out(query + "n." + vcf))) calls[l.substr(0, l.find('\t'))] = l.substr(l.find('\t') + 1);
    // 0: SNV, 1: indel, 2: an indel longer than maxIndel.
    auto kindOf = [maxIndel](const std::string& k) {
      const size_t a = k.find(':', k.find(':') + 1), b = k.find(':', a + 1);
      if (b - a == 2 && k.size() - b == 2) return 0;
      const long diff = long(k.size() - b - 1) - long(b - a - 1);
      return maxIndel > 0 && std::abs(diff) > maxIndel ? 2 : 1;
    };
    auto hom = [](const std::string& gt) { return gt == "1|1" || gt == "1/1"; };
    for (const auto& [k, gt] : truth) {
      const int kind = kindOf(k);
      if (kind == 2) continue;
      ++sc.nt[kind];
      auto it = calls.find(k);
      if (it == calls.end()) continue;
      ++sc.tp[kind];
      if (kind == 0 && hom(gt) == hom(it->second)) ++sc.gtOk;
    }
    for (const auto& [k, gt] : calls)
      if (kindOf(k) < 2) ++sc.nc[kindOf(k)];
    return sc;
  }

  static inline testutil::TempDir* dir = nullptr;
  static inline bool ready = false;
  static inline std::string missing;
  static inline std::string A, B;
  static inline std::vector<Var> vars;
};

// The second stage over the set: the pieces aligned by bwa mem and merged
// with the haplotype BAM (s2in.bam), and the stage's alt.bam, un.bam and
// all.bed.
const std::string kStage2 = "--algo HybridStage2 --hap_bed hap.bed --all_bed all.bed --unmap_bam un.bam "
                            "--alt_bam alt.bam";

class HybridStage2Run : public HybridStage1Run {
 protected:
  static void SetUpTestSuite() {
    HybridStage1Run::SetUpTestSuite();
    if (!missing.empty() || !ready) return;
    for (const char* t : {"bwa", "bedtools"})
      if (!testutil::have_tool(t)) {
        missing = t;
        return;
      }
    ready = makeStage2();
    for (const char* f : {"s2in.bam", "s2in.bam.bai", "ref.fa.bwt", "ref.fa.pac", "ref.fa.ann", "ref.fa.amb",
                          "ref.fa.sa", "s2.err", "alt.bam", "alt.bam.bai", "un.bam", "un.bam.bai", "all.bed"})
      ready = ready && testutil::run("ln -sf '" + kData + "/" + f + "' '" + dir->file(f) + "'") == 0;
  }
  static bool makeStage2() {
    hybridsim::DirLock lock(kData);
    if (!lock.ok()) return false;
    const std::string recipe = testutil::read_file(kData + "/done") + "stage2 v1\n";
    if (testutil::file_exists(kData + "/done2") && testutil::read_file(kData + "/done2") == recipe) return true;
    auto run = [](const std::string& cmd) { return testutil::run("cd '" + kData + "' && " + cmd); };
    if (run("bwa index ref.fa 2>/dev/null && bwa mem -t 2 -R '@RG\\tID:pieces\\tSM:s1' ref.fa pieces.fq 2>/dev/null | samtools sort -o "
            "pieces.bam - 2>/dev/null && samtools merge -f -o s2in.bam hap.bam pieces.bam 2>/dev/null && "
            "samtools index s2in.bam && rm -f pieces.bam") != 0)
      return false;
    const Outcome o = runDriver(kData, "-r ref.fa -i s2in.bam -t 3 " + kStage2);
    testutil::write_file(kData + "/s2.err", o.err);
    if (o.status != 0) {
      fprintf(stderr, "%s", o.err.c_str());
      return false;
    }
    testutil::write_file(kData + "/done2", recipe);
    return true;
  }
  static std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    return f;
  }
};

}  // namespace stage1set
