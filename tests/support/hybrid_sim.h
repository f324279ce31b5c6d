// A diploid germline set over a seeded two-contig reference, with both
// short and long reads and a known truth:
// - small variants (SNVs, 1-8 bp indels) with their haplotype of origin,
//   many of them heterozygous SNV pairs less than 100 bp apart;
// - haplotype 1 lacks a 5 kb stretch of chrA, haplotype 2 carries a
//   balanced translocation between chrA and chrB, so reads join distant
//   segments at known junctions;
// - short read pairs (dwgsim at error rates of 0.1-0.4%, whose base
//   qualities follow the rate; bwa mem; read group "sr") and long reads
//   (pbsim in its high-accuracy CCS mode, minimap2 -ax map-hifi; read group
//   "lr" whose @RG line carries LR:1), merged by samtools merge; both
//   aligners soft-clip supplementary alignments (-Y), so that both sides of
//   a junction keep the bases of the reads that cross it.
// The set is made once per build tree under a file lock (the test cases run
// as separate processes) and reused while its recipe is unchanged.
// Also: a hand-made SAM fixture with known per-allele counts of short and
// long reads at one heterozygous SNV.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace hybridsim {

// One small variant; pos is 0-based on the reference. hap: 1 or 2 for a
// heterozygous variant of that haplotype, 3 for a homozygous one.
struct SmallVar {
  std::string contig;
  int pos;
  std::string ref, alt;
  int hap;
  std::string gt() const { return hap == 3 ? "1|1" : hap == 1 ? "1|0" : "0|1"; }
  bool snv() const { return ref.size() == 1 && alt.size() == 1; }
};

// A junction side: reads aligned on `contig` run up to base `pos` (1-based)
// and continue elsewhere (right = true: the breakend "G." at pos), or come
// from elsewhere and continue from `pos` on (right = false: ".G" at pos).
struct Junction {
  std::string contig;
  int pos;
  bool right;
};

struct Layout {
  static constexpr int kLenA = 100000, kLenB = 50000;
  // Haplotype 1: chrA [kDelStart, kDelEnd) (0-based) is missing.
  static constexpr int kDelStart = 60000, kDelEnd = 65000;
  // Haplotype 2: chrA [0, kTraA) + chrB [kTraB, end) and chrB [0, kTraB) +
  // chrA [kTraA, end).
  static constexpr int kTraA = 80000, kTraB = 30000;
  // Small variants lie in chrA [kSmallStart, kSmallEndA) and chrB
  // [kSmallStart, kSmallEndB), far from every junction.
  static constexpr int kSmallStart = 1500, kSmallEndA = 48000, kSmallEndB = 20000;
};

struct Set {
  std::string A, B;  // the reference contigs
  std::vector<SmallVar> vars;
  std::vector<Junction> junctions;
};

// Random bases with a few homopolymers; no N.
inline std::string randomContig(std::mt19937& rng, int n) {
  std::string s;
  s.reserve(size_t(n));
  while (int(s.size()) < n) {
    if (rng() % 200 == 0)
      s.append(size_t(5 + rng() % 6), "ACGT"[rng() % 4]);
    else
      s += "ACGT"[rng() % 4];
  }
  s.resize(size_t(n));
  return s;
}

inline Set makeSet(unsigned seed) {
  std::mt19937 rng(seed);
  Set set;
  set.A = randomContig(rng, Layout::kLenA);
  set.B = randomContig(rng, Layout::kLenB);
  auto other = [&](char b) {
    char c;
    do c = "ACGT"[rng() % 4];
    while (c == b);
    return c;
  };
  auto snv = [&](const std::string& name, const std::string& seq, int p, int hap) {
    return SmallVar{name, p, seq.substr(size_t(p), 1), std::string(1, other(seq[size_t(p)])), hap};
  };
  auto place = [&](const std::string& name, const std::string& seq, int end, bool pairs) {
    int p = Layout::kSmallStart;
    for (;;) {
      p += 250 + int(rng() % 200);
      if (p >= end - 200) break;
      const unsigned kind = rng() % 100;
      if (pairs && kind < 55) {  // a heterozygous SNV pair 15-100 bp apart
        const int q = p + 15 + int(rng() % 86);
        set.vars.push_back(snv(name, seq, p, 1 + int(rng() % 2)));
        set.vars.push_back(snv(name, seq, q, 1 + int(rng() % 2)));
        p = q;
      } else if (kind < 75) {
        set.vars.push_back(snv(name, seq, p, 1 + int(rng() % 2)));
      } else if (kind < 85) {
        set.vars.push_back(snv(name, seq, p, 3));
      } else {
        const int len = 1 + int(rng() % 8);
        SmallVar v{name, p, "", "", 1 + int(rng() % 2)};
        if (rng() % 2) {
          v.ref = seq.substr(size_t(p), size_t(len + 1));
          v.alt = seq.substr(size_t(p), 1);
        } else {
          v.ref = seq.substr(size_t(p), 1);
          v.alt = v.ref;
          for (int k = 0; k < len; ++k) v.alt += "ACGT"[rng() % 4];
        }
        set.vars.push_back(v);
        p += len;
      }
    }
  };
  place("chrA", set.A, Layout::kSmallEndA, true);
  place("chrB", set.B, Layout::kSmallEndB, false);
  set.junctions = {{"chrA", Layout::kDelStart, true},  {"chrA", Layout::kDelEnd + 1, false},
                   {"chrA", Layout::kTraA, true},      {"chrB", Layout::kTraB + 1, false},
                   {"chrB", Layout::kTraB, true},      {"chrA", Layout::kTraA + 1, false}};
  return set;
}

// The small variants of one haplotype (1 or 2) applied to a contig.
inline std::string applySmall(const Set& set, const std::string& contig, std::string seq, int hap) {
  for (auto it = set.vars.rbegin(); it != set.vars.rend(); ++it)
    if (it->contig == contig && (it->hap == hap || it->hap == 3))
      seq.replace(size_t(it->pos), it->ref.size(), it->alt);
  return seq;
}

inline std::string fasta(const std::vector<std::pair<std::string, std::string>>& contigs) {
  std::string out;
  for (const auto& [name, seq] : contigs) {
    out += ">" + name + "\n";
    for (size_t i = 0; i < seq.size(); i += 60) out += seq.substr(i, 60) + "\n";
  }
  return out;
}

inline std::string truthVcf(const Set& set) {
  std::string v = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=" + std::to_string(Layout::kLenA) +
                  ">\n##contig=<ID=chrB,length=" + std::to_string(Layout::kLenB) +
                  ">\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
  for (const std::string c : {"chrA", "chrB"})
    for (const SmallVar& x : set.vars)
      if (x.contig == c)
        v += c + "\t" + std::to_string(x.pos + 1) + "\t.\t" + x.ref + "\t" + x.alt + "\t.\tPASS\t.\tGT\t" + x.gt() + "\n";
  return v;
}

// Holds an exclusive lock on dir/lock while alive.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : fd_(::open((dir + "/lock").c_str(), O_CREAT | O_RDWR, 0644)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The tools the simulated set needs, or the first one missing.
inline std::string missingTool() {
  for (const char* t : {"dwgsim", "bwa", "pbsim", "minimap2", "samtools", "bcftools", "bgzip", "tabix"})
    if (!testutil::have_tool(t)) return t;
  return "";
}

// Makes (or finds) the set in dir: ref.fa (+ .fai, bwa index), h1.fa and
// h2.fa, truth.vcf(.gz), short.bam, long.bam and hybrid.bam (sorted and
// indexed). shortCov and longCov are the coverages per haplotype. True on
// success; the recipe text is compared to decide whether to make it again.
inline bool makeData(const std::string& dir, unsigned seed = 37, int shortCov = 15, int longCov = 8) {
  if (testutil::run("mkdir -p '" + dir + "'") != 0) return false;
  DirLock lock(dir);
  if (!lock.ok()) return false;
  const std::string recipe = "hybrid v3 seed " + std::to_string(seed) + " short " + std::to_string(shortCov) +
                             " long " + std::to_string(longCov) + "\n";
  if (testutil::file_exists(dir + "/done") && testutil::read_file(dir + "/done") == recipe) return true;
  testutil::run("rm -f '" + dir + "/done'");
  const Set set = makeSet(seed);
  testutil::write_file(dir + "/ref.fa", fasta({{"chrA", set.A}, {"chrB", set.B}}));
  std::string a1 = applySmall(set, "chrA", set.A, 1);
  a1.erase(size_t(Layout::kDelStart), size_t(Layout::kDelEnd - Layout::kDelStart));
  testutil::write_file(dir + "/h1.fa", fasta({{"chrA", a1}, {"chrB", applySmall(set, "chrB", set.B, 1)}}));
  const std::string a2 = applySmall(set, "chrA", set.A, 2), b2 = applySmall(set, "chrB", set.B, 2);
  // Small variants lie before both split points, so their coordinates hold
  // on the derivative contigs.
  const size_t ta = size_t(Layout::kTraA) + (a2.size() - set.A.size()),
               tb = size_t(Layout::kTraB) + (b2.size() - set.B.size());
  testutil::write_file(dir + "/h2.fa",
                       fasta({{"derA", a2.substr(0, ta) + b2.substr(tb)}, {"derB", b2.substr(0, tb) + a2.substr(ta)}}));
  testutil::write_file(dir + "/truth.vcf", truthVcf(set));
  // A read profile for pbsim's sampling mode: lengths 2-6 kb, qualities
  // 20-40, which give a HiFi-like error rate.
  {
    std::mt19937 rng(seed + 1);
    std::string fq;
    const int quals[] = {20, 25, 30, 35, 40};
    for (int i = 0; i < 300; ++i) {
      const int n = 2000 + int(rng() % 4000);
      std::string q;
      for (int k = 0; k < n; ++k) q += char(33 + quals[rng() % 5]);
      fq += "@p" + std::to_string(i) + "\n" + std::string(size_t(n), 'A') + "\n+\n" + q + "\n";
    }
    testutil::write_file(dir + "/profile.fq", fq);
  }
  const std::string sc = std::to_string(shortCov), lc = std::to_string(longCov), s = std::to_string(seed);
  std::string sh = "cd '" + dir + "' && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null";
  for (const char* h : {"1", "2"}) {
    sh += std::string(" && dwgsim -o 1 -z ") + s + h + " -H -C " + sc +
          " -1 150 -2 150 -d 350 -s 30 -r 0 -y 0 -e 0.001-0.003 -E 0.001-0.004 h" + h + ".fa sr" + h +
          " >/dev/null 2>&1";
    sh += std::string(" && rm -f lr") + h + "_*.fastq && pbsim --data-type CCS --sample-fastq profile.fq "
          "--difference-ratio 6:47:47 --depth " + lc + " --seed " + s + h + " --prefix lr" + h + " h" + h +
          ".fa >/dev/null 2>&1";
  }
  sh += " && cat sr1.bwa.read1.fastq* sr2.bwa.read1.fastq* > r1.fq.gz"
        " && cat sr1.bwa.read2.fastq* sr2.bwa.read2.fastq* > r2.fq.gz"
        " && bwa mem -Y -t 4 -R '@RG\\tID:sr\\tSM:s1' ref.fa r1.fq.gz r2.fq.gz 2>/dev/null"
        " | samtools sort -o short.bam - 2>/dev/null && samtools index short.bam"
        " && (for f in lr1_*.fastq; do sed '1~4s/^@/@h1_/' $f; done;"
        " for f in lr2_*.fastq; do sed '1~4s/^@/@h2_/' $f; done) > long.fq"
        " && minimap2 -ax map-hifi -Y -t 4 -R '@RG\\tID:lr\\tSM:s1\\tLR:1' ref.fa long.fq 2>/dev/null"
        " | samtools sort -o long.bam - 2>/dev/null && samtools index long.bam"
        " && samtools merge -f -o hybrid.bam short.bam long.bam 2>/dev/null && samtools index hybrid.bam"
        " && bgzip -c truth.vcf > truth.vcf.gz && tabix -f -p vcf truth.vcf.gz"
        " && rm -f sr?.* lr?_* r?.fq.gz long.fq sample_profile_*";
  if (testutil::run(sh) != 0) return false;
  testutil::write_file(dir + "/done", recipe);
  return true;
}

// ------------------------------------------------------------- hand-made

// Per-allele read counts of one class at the fixture's SNV.
struct Counts {
  int ref = 0, alt = 0;
};

// A 2 kb reference "c" and a SAM of error-free reads (base quality 40,
// mapping quality 60) over one heterozygous SNV at 1-based position
// kSnvPos: short single reads (100 bp, read group "sr") and long reads
// (1000 bp, read group "lr" with LR:1), each class with the given counts of
// reference and alternate reads. Writes ref.fa and <name>.sam into dir.
struct HandMade {
  static constexpr int kLen = 2000, kSnvPos = 1000;
  std::string ref;
  char refBase = 0, altBase = 0;

  explicit HandMade(unsigned seed = 5) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kLen; ++i) ref += "ACGT"[rng() % 4];
    refBase = ref[size_t(kSnvPos - 1)];
    altBase = refBase == 'A' ? 'G' : 'A';
  }

  // lowTail > 0: every short read ends in lowTail bases of quality 11 and
  // the SNV lies among them.
  std::string sam(Counts shortReads, Counts longReads, bool withShortGroup = true, int lowTail = 0) const {
    struct Rec {
      int pos;  // 1-based
      std::string text;
    };
    std::vector<Rec> recs;
    auto add = [&](const std::string& name, const char* rg, int len, int start, bool alt, bool reverse, int tail) {
      std::string seq = ref.substr(size_t(start - 1), size_t(len));
      if (alt) seq[size_t(kSnvPos - start)] = altBase;
      std::string qual(size_t(len), 'I');
      for (int k = len - tail; k < len; ++k) qual[size_t(k)] = char(33 + 11);
      recs.push_back({start, name + "\t" + (reverse ? "16" : "0") + "\tc\t" + std::to_string(start) + "\t60\t" +
                                 std::to_string(len) + "M\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:" + rg});
    };
    // Reference and alternate reads alternate until one kind runs out.
    auto addExact = [&](const char* tag, const char* rg, int len, Counts c, int tail) {
      const int total = c.ref + c.alt;
      int nr = 0, na = 0;
      for (int i = 0; i < total; ++i) {
        const bool alt = na < c.alt && (nr >= c.ref || i % 2 == 1);
        (alt ? na : nr)++;
        const int start = tail > 0 ? kSnvPos - len + 1 + i % tail : kSnvPos - len / 4 - (i * (len / 2)) / (total + 1);
        add(std::string(tag) + std::to_string(i), rg, len, start, alt, i % 3 == 0, tail);
      }
    };
    if (withShortGroup) addExact("s", "sr", 100, shortReads, lowTail);
    addExact("l", "lr", 1000, longReads, 0);
    std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.pos < b.pos; });
    std::string out = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:" + std::to_string(kLen) + "\n";
    if (withShortGroup) out += "@RG\tID:sr\tSM:s1\n";
    out += "@RG\tID:lr\tSM:s1\tLR:1\n";
    for (const Rec& r : recs) out += r.text + "\n";
    return out;
  }
};

}  // namespace hybridsim
