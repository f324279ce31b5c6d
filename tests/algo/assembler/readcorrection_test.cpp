// Read error correction by k-mer graph paths, judged against the simulated
// truth of every read and, for dwgsim reads, by bwa mem against the two
// haplotypes they came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "support/test_util.h"

namespace {

std::string randomSeq(std::mt19937& g, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("ACGT"[g() % 4]);
  return s;
}

char other(char c, unsigned r) { return "ACGT"[(std::string("ACGT").find(c) + 1 + r % 3) % 4]; }

int editDistance(const std::string& a, const std::string& b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = int(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = int(i);
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    prev.swap(cur);
  }
  return prev[b.size()];
}

struct Reads {
  std::string ref;
  std::vector<std::string> truth, seen;
  GRAPH::ReadSequenceList list{0, 0};
  void build() {
    GRAPH::ReadSequence r;
    r.sample = "XXX_UNNAMED_XXX";
    r.name = "ref";
    r.bases = ref.c_str();
    r.stop = r.anchorEnd = int(ref.size());
    r.isRef = true;
    list.add(r);
    for (const std::string& s : seen) {
      GRAPH::ReadSequence q;
      q.sample = "s";
      q.name = "r";
      q.bases = s.c_str();
      q.stop = q.anchorEnd = int(s.size());
      list.add(q);
      list.updateStats(q.stop);
    }
  }
  std::unique_ptr<GRAPH::ReadSequenceList> correct(int pf, int debug = 0) {
    MultiKmerAssembler a;
    return std::unique_ptr<GRAPH::ReadSequenceList>(a.correctReadSequences(list, 8, pf, 4, debug));
  }
  std::string segment(const GRAPH::ReadSequenceList& l, size_t i) const {
    const GRAPH::ReadSequence& r = l.sequences[i + 1];
    return std::string(r.bases + r.start, size_t(r.stop - r.start));
  }
};

TEST(ReadCorrection, SubstitutionRestoredHeadRunKept) {
  std::mt19937 g(41);
  Reads in;
  in.ref = randomSeq(g, 200);
  for (int s = 0; s + 100 <= 200; s += 5) {
    in.truth.push_back(in.ref.substr(size_t(s), 100));
    in.seen.push_back(in.truth.back());
  }
  std::string mid = in.ref.substr(40, 100), head = in.ref.substr(60, 100);
  std::string midErr = mid, headErr = head;
  midErr[50] = other(midErr[50], 1);
  headErr[2] = other(headErr[2], 2);
  in.seen.push_back(midErr);
  in.seen.push_back(headErr);
  in.build();
  const size_t n = in.seen.size();
  auto out = in.correct(2);
  ASSERT_EQ(out->sequences.size(), in.list.sequences.size());
  EXPECT_EQ(out->minBaseQuality, 6);
  EXPECT_EQ(out->sequences[0].bases, in.ref.c_str());  // the reference passes through
  EXPECT_EQ(in.segment(*out, n - 2), mid);             // restored
  EXPECT_EQ(out->sequences[n - 1].anchorStart, 0);
  EXPECT_EQ(out->sequences[n].bases, in.seen[n - 1].c_str());  // a head run is not corrected
  for (size_t i = 0; i + 2 < n; ++i) EXPECT_EQ(out->sequences[i + 1].bases, in.seen[i].c_str()) << i;
  EXPECT_EQ(out->count, int(n));
  // Without pruning every k-mer survives: nothing changes.
  auto same = in.correct(0);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(same->sequences[i + 1].bases, in.seen[i].c_str()) << i;
}

TEST(ReadCorrection, HalvesTheErrorsAndKeepsHeterozygousAlleles) {
  std::mt19937 g(42);
  Reads in;
  in.ref = randomSeq(g, 300);
  std::string alt = in.ref;
  const std::vector<size_t> snvs = {80, 150, 220};
  for (size_t p : snvs) alt[p] = other(alt[p], 0);
  for (int i = 0; i < 200; ++i) {
    const std::string& h = i % 2 ? alt : in.ref;
    std::string t = h.substr(g() % 201, 100);
    std::string s = t;
    for (char& c : s)
      if (g() % 100 == 0) c = other(c, g());
    in.truth.push_back(t);
    in.seen.push_back(s);
  }
  in.build();
  auto out = in.correct(2);
  int before = 0, after = 0;
  for (size_t i = 0; i < in.seen.size(); ++i) {
    before += editDistance(in.seen[i], in.truth[i]);
    after += editDistance(in.segment(*out, i), in.truth[i]);
  }
  EXPECT_GT(before, 100);
  EXPECT_LE(after, before / 2) << before << " -> " << after;
  // Support of every heterozygous allele: reads showing its 17-base window.
  for (size_t p : snvs) {
    const std::string window = alt.substr(p - 8, 17);
    int was = 0, is = 0;
    for (size_t i = 0; i < in.seen.size(); ++i) {
      was += in.seen[i].find(window) != std::string::npos;
      is += in.segment(*out, i).find(window) != std::string::npos;
    }
    EXPECT_GE(is, was * 9 / 10) << p;
  }
}


// One primary alignment of a bwa mem run.
struct Aligned {
  std::string contig, cigar, seq;
  int pos = 0;  // 0-based
  int nm = 0;
  // The read base aligned to reference position p, 0 when none.
  char baseAt(int p) const {
    int ref = pos, off = 0;
    for (size_t i = 0; i < cigar.size();) {
      size_t j = i;
      while (j < cigar.size() && isdigit(static_cast<unsigned char>(cigar[j]))) ++j;
      const int n = std::stoi(cigar.substr(i, j - i));
      const char op = cigar[j];
      i = j + 1;
      if (op == 'M' || op == '=' || op == 'X') {
        if (p >= ref && p < ref + n) return seq[size_t(off + p - ref)];
        ref += n;
        off += n;
      } else if (op == 'I' || op == 'S') {
        off += n;
      } else if (op == 'D' || op == 'N') {
        if (p >= ref && p < ref + n) return 0;
        ref += n;
      }
    }
    return 0;
  }
};

// Primary alignments by read name; unmapped reads are left out.
std::map<std::string, Aligned> bwaMem(const std::string& dir, const std::string& reads) {
  const std::string sam = testutil::run_output("cd " + dir + " && bwa mem -t 1 -L 100,100 haps.fa " + reads +
                                               " 2>/dev/null | samtools view -F 0x904 -");
  std::map<std::string, Aligned> out;
  std::istringstream lines(sam);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string name, flag, mapq, mate, mpos, tlen, qual, tag;
    Aligned a;
    f >> name >> flag >> a.contig >> a.pos >> mapq >> a.cigar >> mate >> mpos >> tlen >> a.seq >> qual;
    a.pos -= 1;
    while (f >> tag)
      if (tag.compare(0, 5, "NM:i:") == 0) a.nm = std::stoi(tag.substr(5));
    out[name] = a;
  }
  return out;
}

// dwgsim pairs with 1% substitution errors from two haplotypes of a seeded
// reference (a homozygous SNV and four heterozygous ones, two on each
// haplotype), about 20x each, aligned with bwa mem against the two
// haplotypes before and after correction against the reference: the summed
// edit distance (NM) at least halves, and every allele of a heterozygous
// site keeps at least 90% of the reads that show it.
TEST(ReadCorrection, BwaEditDistanceHalvesAndHeterozygousAllelesKeepTheirReads) {
  for (const char* tool : {"dwgsim", "bwa", "samtools"})
    if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool << " missing";
  testutil::TempDir dir;
  std::mt19937 g(4);
  const std::string ref = randomSeq(g, 600);
  const int hom = 60;
  const std::vector<int> het = {130, 200, 330, 420};
  std::string hapA = ref;
  hapA[size_t(hom)] = other(ref[size_t(hom)], 0);
  std::string hapB = hapA;
  for (size_t i = 0; i < het.size(); ++i) (i % 2 ? hapB : hapA)[size_t(het[i])] = other(ref[size_t(het[i])], 1);
  auto fasta = [](const std::string& name, const std::string& s) {
    std::string f = ">" + name + "\n";
    for (size_t i = 0; i < s.size(); i += 60) f += s.substr(i, 60) + "\n";
    return f;
  };
  testutil::write_file(dir.file("hapA.fa"), fasta("hapA", hapA));
  testutil::write_file(dir.file("hapB.fa"), fasta("hapB", hapB));
  testutil::write_file(dir.file("haps.fa"), fasta("hapA", hapA) + fasta("hapB", hapB));
  std::string sh = "cd " + dir.path() + " && bwa index haps.fa 2>/dev/null";
  int seed = 4;
  for (const char* h : {"hapA", "hapB"})
    sh += std::string(" && dwgsim -o 1 -1 100 -2 100 -d 250 -s 20 -N 60 -e 0.01 -E 0.01 -r 0 -R 0 -y 0 -H -z ") +
          std::to_string(seed++) + " " + h + ".fa sim_" + h + " >/dev/null 2>&1";
  // One single-end file of both mates of both haplotypes, named r0, r1, ...
  sh += " && cat sim_hapA.bwa.read1.fastq* sim_hapA.bwa.read2.fastq* sim_hapB.bwa.read1.fastq* "
        "sim_hapB.bwa.read2.fastq* | gzip -dcf | awk 'NR % 4 == 1 {print \"@r\" (NR - 1) / 4; next} "
        "{print}' > raw.fq";
  ASSERT_EQ(testutil::run(sh), 0);
  const std::map<std::string, Aligned> raw = bwaMem(dir.path(), "raw.fq");
  ASSERT_GT(raw.size(), 200u);

  // The reads in reference orientation, as the assembler gets them.
  Reads in;
  in.ref = ref;
  std::vector<std::string> names;
  for (const auto& [name, a] : raw) {
    names.push_back(name);
    in.seen.push_back(a.seq);
  }
  in.build();
  auto out = in.correct(2);
  std::string fa;
  int changed = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string seg = in.segment(*out, i);
    changed += seg != in.seen[i];
    fa += ">" + names[i] + "\n" + seg + "\n";
  }
  testutil::write_file(dir.file("corrected.fa"), fa);
  const std::map<std::string, Aligned> fixed = bwaMem(dir.path(), "corrected.fa");
  EXPECT_EQ(fixed.size(), raw.size());  // no corrected read stops mapping

  int before = 0, after = 0;
  for (const auto& [name, a] : raw) {
    before += a.nm;
    auto it = fixed.find(name);
    if (it != fixed.end()) after += it->second.nm;
  }
  // About one error per read.
  EXPECT_GT(before, 150);
  EXPECT_GT(changed, 80);
  EXPECT_LE(2 * after, before) << "summed NM " << before << " -> " << after;
  printf("bwa mem summed NM: %d uncorrected, %d corrected (%d of %zu reads changed)\n", before, after, changed,
         raw.size());

  for (int p : het) {
    for (const std::string* hap : {&hapA, &hapB}) {
      const char allele = (*hap)[size_t(p)];
      int was = 0, is = 0;
      for (const auto& [name, a] : raw) was += a.baseAt(p) == allele;
      for (const auto& [name, a] : fixed) is += a.baseAt(p) == allele;
      SCOPED_TRACE(std::to_string(p) + allele);
      EXPECT_GT(was, 10);
      EXPECT_GE(10 * is, 9 * was) << was << " -> " << is;
      printf("allele %c at %d: %d reads before, %d after\n", allele, p, was, is);
    }
  }
}


TEST(ReadCorrection, RepeatsDoNotStopTheCorrection) {
  std::mt19937 g(43);
  for (int kind = 0; kind < 2; ++kind) {
    Reads in;
    std::string a = randomSeq(g, 100), b = randomSeq(g, 100);
    in.ref = kind == 0 ? a + std::string(30, 'G') + b : a + b.substr(0, 8) + randomSeq(g, 30) + b;
    for (int i = 0; i < 60; ++i) {
      std::string t = in.ref.substr(g() % (in.ref.size() - 99), 100);
      std::string s = t;
      if (i % 5 == 0) s[50] = other(s[50], g());
      in.truth.push_back(t);
      in.seen.push_back(s);
    }
    in.build();
    auto out = in.correct(2);
    ASSERT_EQ(out->sequences.size(), in.list.sequences.size()) << kind;
    int before = 0, after = 0;
    for (size_t i = 0; i < in.seen.size(); ++i) {
      before += editDistance(in.seen[i], in.truth[i]);
      after += editDistance(in.segment(*out, i), in.truth[i]);
    }
    EXPECT_LT(after, before) << kind;
  }
}

// A substitution whose last erroneous k-mer also occurs elsewhere in the
// reference: the run of missing k-mers is one shorter than k, so it stays
// open at that k-mer and closes one position later, where the path is one
// base longer than k. At the end of a read the open run keeps its bases.
TEST(ReadCorrection, ShortRunStaysOpen) {
  std::mt19937 g(44);
  for (int atEnd = 0; atEnd < 2; ++atEnd) {
    Reads in;
    const std::string core = randomSeq(g, 120);
    std::string wrong = core;
    wrong[60] = other(wrong[60], 1);
    // The 8-mer that starts at the error, placed again after the core.
    in.ref = core + randomSeq(g, 20) + wrong.substr(60, 8) + randomSeq(g, 20);
    for (int s = 0; s + 60 <= 120; s += 4)
      for (int c = 0; c < 2; ++c) {
        in.truth.push_back(core.substr(size_t(s), 60));
        in.seen.push_back(in.truth.back());
      }
    // Ends either well after the error or right at the end of that 8-mer.
    const size_t len = atEnd ? 38 : 60;
    in.truth.push_back(core.substr(30, len));
    in.seen.push_back(wrong.substr(30, len));
    in.build();
    auto out = in.correct(2);
    const size_t last = in.seen.size() - 1;
    EXPECT_EQ(in.segment(*out, last), atEnd ? in.seen[last] : in.truth[last]) << atEnd;
    if (atEnd) {
      EXPECT_EQ(out->sequences[last + 1].bases, in.seen[last].c_str());
    }
  }
}

// Two paths that match the erroneous stretch equally well (one mismatch
// each): the first one found wins, whichever haplotype is the reference and
// however many reads the other has.
TEST(ReadCorrection, TiesGoToTheFirstPath) {
  std::mt19937 g(45);
  const std::string a = randomSeq(g, 120);
  std::string b = a;
  b[60] = other(a[60], 0);
  std::string wrong = a;
  wrong[60] = other(a[60], 1);
  ASSERT_NE(wrong[60], b[60]);
  for (int swap = 0; swap < 2; ++swap) {
    Reads in;
    in.ref = swap ? b : a;
    const std::string& alt = swap ? a : b;
    for (int i = 0; i < 6; ++i)
      for (int s = 20; s <= 40; s += 10) {
        in.truth.push_back(alt.substr(size_t(s), 60));
        in.seen.push_back(in.truth.back());
      }
    in.seen.push_back(wrong.substr(30, 60));
    in.build();
    auto out = in.correct(2);
    EXPECT_EQ(in.segment(*out, in.seen.size() - 1), in.ref.substr(30, 60)) << swap;
  }
}

}  // namespace
