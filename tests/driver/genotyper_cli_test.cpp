// The pileup caller Genotyper run through driver on small BAMs made from SAM
// text with samtools: option errors, and the per-position flow of
// single-base calls (emit modes, the deletion share, allele order, the
// placeholder allele, given alleles).

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

using drivertest::Outcome;
using testutil::run;

namespace {

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The first sample's PL of the record at 0-based position p, or "none".
std::string plAt(const std::vector<std::vector<std::string>>& recs, int p) {
  for (auto& f : recs) {
    if (f.size() < 10 || f[1] != std::to_string(p + 1)) continue;
    std::vector<std::string> k, v;
    std::istringstream a(f[8]), b(f[9]);
    for (std::string x; std::getline(a, x, ':');) k.push_back(x);
    for (std::string x; std::getline(b, x, ':');) v.push_back(x);
    for (size_t i = 0; i < k.size() && i < v.size(); ++i)
      if (k[i] == "PL") return v[i];
  }
  return "none";
}

struct Read {
  std::string rg;
  int pos;  // 0-based
  std::string cigar;
  std::string seq;
  int flag = 0;
  int mapq = 60;
  char qual = '?';  // 30
  std::string name = "";  // default r<n>
  int mpos = -1;          // 0-based mate position, -1 none
  int tlen = 0;
};

// chr1 of 2000 seeded bases with N at 1000..1009.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(3401);
    ref.resize(2000);
    for (char& c : ref) c = "ACGT"[rng() % 4];
    for (int i = 1000; i < 1010; ++i) ref[static_cast<size_t>(i)] = 'N';
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    ASSERT_EQ(run("cd '" + dir.path() + "' && samtools faidx ref.fa"), 0);
  }

  // Read bases copied from the reference at [pos, pos + len).
  std::string refAt(int pos, int len) const { return ref.substr(static_cast<size_t>(pos), static_cast<size_t>(len)); }

  // A sorted, indexed BAM of the reads with read groups rg1 (sample s1)
  // and rg2 (s2).
  void bam(const std::string& name, const std::vector<Read>& reads) {
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:2000\n@RG\tID:rg1\tSM:s1\n@RG\tID:rg2\tSM:s2\n";
    int n = 0;
    for (const Read& r : reads) {
      const std::string mate = r.mpos < 0 ? "*\t0\t0" : "=\t" + std::to_string(r.mpos + 1) + "\t" + std::to_string(r.tlen);
      sam += (r.name.empty() ? "r" + std::to_string(n) : r.name) + "\t" + std::to_string(r.flag) + "\tchr1\t" +
             std::to_string(r.pos + 1) + "\t" + std::to_string(r.mapq) + "\t" + r.cigar + "\t" + mate + "\t" + r.seq + "\t" +
             std::string(r.seq.size(), r.qual) + "\tRG:Z:" + r.rg + "\n";
      ++n;
    }
    testutil::write_file(dir.file(name + ".sam"), sam);
    ASSERT_EQ(run("cd '" + dir.path() + "' && samtools sort -o " + name + ".bam " + name + ".sam 2>/dev/null && samtools index " +
                  name + ".bam"),
              0);
  }

  Outcome driver(const std::string& args) { return drivertest::runDriver(dir.path(), args); }

  // The data lines of a plain VCF, split at tabs.
  std::vector<std::vector<std::string>> records(const std::string& name) {
    std::vector<std::vector<std::string>> out;
    std::istringstream is(testutil::read_file(dir.file(name)));
    std::string line;
    while (std::getline(is, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f;
      std::istringstream ls(line);
      std::string x;
      while (std::getline(ls, x, '\t')) f.push_back(x);
      out.push_back(f);
    }
    return out;
  }

  // `n` reads of 60 bases of sample rg over position p, each showing base b there.
  void pile(std::vector<Read>& reads, const std::string& rg, int p, int n, char b) {
    for (int k = 0; k < n; ++k) {
      const int from = p - 10 - k % 20;
      std::string s = refAt(from, 60);
      s[static_cast<size_t>(p - from)] = b;
      reads.push_back({rg, from, "60M", s});
    }
  }

  testutil::TempDir dir;
  std::string ref;
};

TEST_F(Fixture, OptionErrorsEndWithStatusOneAndNoOutput) {
  std::vector<Read> reads;
  pile(reads, "rg1", 300, 5, ref[300]);
  bam("in", reads);
  struct Case {
    std::string args, message;
  } cases[] = {
      {"-r ref.fa -i in.bam --algo Genotyper --ploidy 0 out.vcf", "Genotyper: invalid ploidy 0"},
      {"-r ref.fa -i in.bam --algo Genotyper --ploidy 5000000 out.vcf", "Genotyper: invalid ploidy 5000000"},
      {"-r ref.fa -i in.bam --algo Genotyper --min_base_qual 256 out.vcf", "Genotyper: invalid min_base_qual 256"},
      {"-r ref.fa -i in.bam --algo Genotyper --min_base_qual -1 out.vcf", "Genotyper: invalid min_base_qual -1"},
      {"-r ref.fa -i in.bam --algo Genotyper --cap_base_qual 2 out.vcf", "Genotyper: invalid cap_base_qual 2"},
      {"-r ref.fa -i in.bam --algo Genotyper --emit_mode gvcf out.vcf", "Genotyper: unknown emit mode gvcf"},
      {"-r ref.fa -i in.bam --algo Genotyper --var_type mnp out.vcf", "Genotyper: unknown variant type mnp"},
      {"-r ref.fa -i in.bam --algo Genotyper --genotype_model x out.vcf", "Genotyper: unknown genotype model x"},
      {"-r ref.fa -i in.bam --algo Genotyper --phmm_param indelGOP out.vcf",
       "Genotyper: invalid phmm_param format indelGOP"},
      {"-r ref.fa -i in.bam --algo Genotyper --phmm_param indelGOP=40 --phmm_param x= out.vcf",
       "Genotyper: invalid phmm_param format indelGOP=40,x="},
      {"-r ref.fa -i in.bam --algo Genotyper --phmm_param indelGOP=4.5 out.vcf",
       "Genotyper: invalid phmm_param settings indelGOP=4.5"},
      {"-r ref.fa -i in.bam --algo Genotyper --sample s1,s1 out.vcf", "Genotyper: invalid sample list"},
      {"-r ref.fa -i in.bam --algo Genotyper --sample s9 out.vcf", "Genotyper: invalid sample list"},
      {"-r ref.fa -i in.bam --algo Genotyper", "Genotyper: missing output file"},
      {"-r ref.fa -i in.bam --algo Genotyper out.vcf extra.vcf", "Genotyper: extra argument after output"},
      {"--algo Genotyper --merge out.vcf", "Genotyper: no partial files for merge"},
      {"-r ref.fa -i in.bam --algo Genotyper --merge out.vcf part.vcf",
       "Genotyper: --merge must not have input reference or bam files"},
      {"-r ref.fa -i in.bam --algo Genotyper --nosuch 1 out.vcf", "Genotyper: unknown option"},
  };
  for (const Case& c : cases) {
    Outcome o = driver(c.args);
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_TRUE(has(o.err, c.message)) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("out.vcf"))) << c.args;
  }
  Outcome twice = driver("-r ref.fa -i in.bam --algo Genotyper --sample s1,s1 out.vcf");
  EXPECT_TRUE(has(twice.err, "Genotyper: sample name s1 is already specified\n")) << twice.err;
  Outcome missing = driver("-r ref.fa -i in.bam --algo Genotyper --sample s9 out.vcf");
  EXPECT_TRUE(has(missing.err, "Genotyper: sample name s9 is not in input\n")) << missing.err;
}

// Numbers are read whole: a value with text after the number, or no number
// at all, is refused naming the option, while the plain spelling calls.
TEST_F(Fixture, NumericOptionsAreReadWhole) {
  std::vector<Read> reads;
  pile(reads, "rg1", 300, 6, ref[300]);
  pile(reads, "rg1", 300, 6, ref[300] == 'A' ? 'C' : 'A');
  bam("in", reads);
  Outcome a = driver("-r ref.fa -i in.bam --algo Genotyper --min_base_qual 17 --cap_base_qual 1 --ploidy 2 "
                     "--call_conf 30 --emit_conf 10.0e0 a.vcf");
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_FALSE(records("a.vcf").empty());
  for (const char* spelled : {"--min_base_qual 17x", "--cap_base_qual 1x", "--ploidy 2x", "--call_conf 30x",
                              "--emit_conf 10.0e0y", "--min_base_qual q"}) {
    Outcome b = driver(std::string("-r ref.fa -i in.bam --algo Genotyper ") + spelled + " b.vcf");
    EXPECT_EQ(b.status, 1) << spelled << "\n" << b.err;
    std::string text = spelled + 2;
    EXPECT_TRUE(has(b.err, "Genotyper: invalid " + text + "\n")) << spelled << "\n" << b.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("b.vcf"))) << spelled;
  }
}

TEST_F(Fixture, MissingInputsAreNamed) {
  std::vector<Read> reads;
  pile(reads, "rg1", 300, 5, ref[300]);
  bam("in", reads);
  for (const auto& [args, message] : std::vector<std::pair<std::string, std::string>>{
           {"--algo Genotyper out.vcf", "Genotyper: Missing reference and bam input"},
           {"-i in.bam --algo Genotyper out.vcf", "Missing reference"},
           {"-r ref.fa --algo Genotyper out.vcf", "Missing bam input"},
       }) {
    Outcome o = driver(args);
    EXPECT_EQ(o.status, 1) << args << "\n" << o.err;
    EXPECT_TRUE(has(o.err, message)) << args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("out.vcf"))) << args;
  }
}

TEST_F(Fixture, EmitModesOnAStepWithoutReads) {
  std::vector<Read> reads;
  pile(reads, "rg1", 1500, 8, ref[1500]);
  bam("in", reads);
  int nonN = 0;
  for (int p = 950; p < 1050; ++p) nonN += ref[static_cast<size_t>(p)] != 'N';
  ASSERT_EQ(nonN, 90);
  for (const char* mode : {"all", "variant", "confident"}) {
    Outcome o = driver(std::string("-r ref.fa -i in.bam --interval chr1:951-1050 --algo Genotyper --emit_mode ") + mode +
                       " out.vcf");
    ASSERT_EQ(o.status, 0) << mode << "\n" << o.err;
    auto recs = records("out.vcf");
    if (std::string(mode) == "all") {
      ASSERT_EQ(recs.size(), 90u);
      for (auto& f : recs) {
        EXPECT_EQ(f[5], ".");
        EXPECT_EQ(f[4], ".");
        EXPECT_EQ(f[3], std::string(1, ref[static_cast<size_t>(std::stoi(f[1]) - 1)]));
      }
    } else {
      EXPECT_TRUE(recs.empty()) << mode;
    }
    // bcftools reads it.
    EXPECT_EQ(run("cd '" + dir.path() + "' && bcftools view -H out.vcf > /dev/null"), 0);
  }
}

// A reference position with an ambiguity code is not called, as at N:
// bcftools calls nothing there either; a plain base beside them is called.
TEST_F(Fixture, AmbiguityCodesInTheReferenceAreNotCalled) {
  const std::string codes = "RYKMSWBDHVN";
  std::vector<int> at;
  for (size_t k = 0; k < codes.size(); ++k) {
    at.push_back(200 + 100 * static_cast<int>(k));
    if (at.back() >= 1000) at.back() += 100;  // past the N run
    ref[static_cast<size_t>(at.back())] = codes[k];
  }
  std::string fa = ">chr1\n";
  for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
  testutil::write_file(dir.file("ref.fa"), fa);
  ASSERT_EQ(run("cd '" + dir.path() + "' && rm -f ref.fa.fai && samtools faidx ref.fa"), 0);
  std::vector<Read> reads;
  for (size_t k = 0; k < at.size(); ++k) {
    // All reads show A at odd codes, half A half C at even ones.
    pile(reads, "rg1", at[k], 20, 'A');
    if (k % 2 == 0) pile(reads, "rg1", at[k], 20, 'C');
  }
  const int plain = 150;
  pile(reads, "rg1", plain, 30, ref[plain] == 'A' ? 'C' : 'A');
  bam("in", reads);
  for (const char* mode : {"variant", "all"}) {
    Outcome o = driver(std::string("-r ref.fa -i in.bam --algo Genotyper --emit_mode ") + mode + " out.vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    std::set<std::string> positions;
    for (auto& f : records("out.vcf")) positions.insert(f[1]);
    EXPECT_TRUE(positions.count(std::to_string(plain + 1))) << mode;
    for (size_t k = 0; k < at.size(); ++k)
      EXPECT_FALSE(positions.count(std::to_string(at[k] + 1))) << mode << " " << codes[k] << " at " << at[k] + 1;
  }
  // bcftools on the same reads: nothing at the codes either.
  const std::string peer = "\n" + testutil::run_output(
      "cd '" + dir.path() + "' && bcftools mpileup -Ou -f ref.fa in.bam 2>/dev/null | bcftools call -mv 2>/dev/null | "
      "grep -v '^#' | cut -f2");
  EXPECT_NE(peer.find("\n" + std::to_string(plain + 1) + "\n"), std::string::npos) << peer;
  for (int p : at) EXPECT_EQ(peer.find("\n" + std::to_string(p + 1) + "\n"), std::string::npos) << p + 1;
}

// 1 deletion beside 9 aligned bases (10%) stops a call; beside 19 (5%) not.
TEST_F(Fixture, DeletionShareBlocksTheCall) {
  const int p = 400;
  for (int aligned : {9, 19}) {
    std::vector<Read> reads;
    pile(reads, "rg1", p, aligned, ref[p] == 'G' ? 'T' : 'G');
    reads.push_back({"rg1", p - 20, "20M3D40M", refAt(p - 20, 20) + refAt(p + 3, 40)});
    bam("in", reads);
    Outcome o = driver("-r ref.fa -i in.bam --algo Genotyper out.vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    bool called = false;
    for (auto& f : records("out.vcf")) called |= f[1] == std::to_string(p + 1);
    EXPECT_EQ(called, aligned == 19) << aligned;
  }
}

TEST_F(Fixture, AllelesInSampleOrderAndPlaceholder) {
  int p = 500;
  while (ref[static_cast<size_t>(p)] != 'A') ++p;
  std::vector<Read> reads;
  pile(reads, "rg1", p, 8, 'A');
  pile(reads, "rg1", p, 8, 'G');
  pile(reads, "rg2", p, 8, 'G');
  pile(reads, "rg2", p, 8, 'T');
  bam("two", reads);
  Outcome o = driver("-r ref.fa -i two.bam --algo Genotyper out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  auto recs = records("out.vcf");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][1], std::to_string(p + 1));
  EXPECT_EQ(recs[0][3], "A");
  EXPECT_EQ(recs[0][4], "G,T");
  EXPECT_EQ(recs[0][9].substr(0, 3), "0/1");
  EXPECT_EQ(recs[0][10].substr(0, 3), "1/2");

  // Confident mode at reference-only positions genotypes against a
  // placeholder allele, C at an A and A elsewhere. It fails the emit
  // confidence and is left out of the record, unless that confidence is
  // below 0.
  std::vector<Read> plain;
  pile(plain, "rg1", 700, 30, ref[700]);
  bam("plain", plain);
  for (const char* conf : {"30", "-1"}) {
    o = driver("-r ref.fa -i plain.bam --interval chr1:695-705 --algo Genotyper --emit_mode confident --emit_conf " +
               std::string(conf) + " out.vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    recs = records("out.vcf");
    ASSERT_EQ(recs.size(), 11u);
    for (auto& f : recs) {
      EXPECT_EQ(f[4], std::string(conf) == "30" ? "." : f[3] == "A" ? "C" : "A") << f[1];
      EXPECT_EQ(f[9].substr(0, 3), "0/0") << f[1];
    }
  }
  // --sample picks one column.
  o = driver("-r ref.fa -i two.bam --algo Genotyper --sample s2 out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  recs = records("out.vcf");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][4], "G,T");
  EXPECT_EQ(recs[0].size(), 10u);
  EXPECT_EQ(recs[0][9].substr(0, 3), "1/2");
}

// A base of a read below the minimum mapping quality (cap on) and an N base
// count only toward the depth: they decide the deletion share, not the
// likelihoods. With the cap off the low-quality read is used.
TEST_F(Fixture, UnusedBasesCountInDepthOnly) {
  const int p = 420;
  const char alt = ref[p] == 'G' ? 'T' : 'G';
  auto sample = [&](bool lowMapq, bool nBases) {
    std::vector<Read> reads;
    pile(reads, "rg1", p, 9, alt);
    reads.push_back({"rg1", p - 20, "20M3D40M", refAt(p - 20, 20) + refAt(p + 3, 40)});
    std::vector<Read> extra;
    if (lowMapq) pile(extra, "rg1", p, 10, alt);
    if (nBases) pile(extra, "rg1", p, 10, 'N');
    for (Read& r : extra) {
      if (lowMapq && !nBases) r.mapq = 10;
      reads.push_back(r);
    }
    return reads;
  };
  auto pl = [&](const std::vector<std::vector<std::string>>& recs) { return plAt(recs, p); };
  bam("base", sample(false, false));
  ASSERT_EQ(driver("-r ref.fa -i base.bam --interval chr1:421 --algo Genotyper --emit_mode all out.vcf").status, 0);
  const std::string basePL = pl(records("out.vcf"));
  ASSERT_NE(basePL, "none");
  for (bool nBases : {false, true}) {
    bam("more", sample(!nBases, nBases));
    Outcome o = driver("-r ref.fa -i more.bam --algo Genotyper out.vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(pl(records("out.vcf")), basePL) << nBases;  // depth 19 + 1 deletion: called, same likelihoods
  }
  bam("more", sample(true, false));
  ASSERT_EQ(driver("-r ref.fa -i more.bam --algo Genotyper --cap_base_qual 0 out.vcf").status, 0);
  const std::string uncapped = pl(records("out.vcf"));
  EXPECT_NE(uncapped, basePL);
  EXPECT_NE(uncapped, "none");
}

// Two overlapping mates showing A at quality 30 are one molecule: PL 0,3,44
// (truncated to tenths), against 0,6,68 for two unrelated reads.
TEST_F(Fixture, OverlappingMatesCountOnce) {
  int p = 600;
  while (ref[static_cast<size_t>(p)] != 'A') ++p;
  auto pl = [&](const std::vector<std::vector<std::string>>& recs) { return plAt(recs, p); };
  const int s1 = p - 40, s2 = p - 20;
  std::vector<Read> pair = {{"rg1", s1, "60M", refAt(s1, 60), 99, 60, '?', "m", s2, 80},
                            {"rg1", s2, "60M", refAt(s2, 60), 147, 60, '?', "m", s1, -80}};
  bam("pair", pair);
  // A low emit confidence keeps the placeholder allele, so PL is written.
  const std::string args =
      " --interval chr1:" + std::to_string(p + 1) + " --algo Genotyper --emit_mode all --emit_conf -1 out.vcf";
  ASSERT_EQ(driver("-r ref.fa -i pair.bam" + args).status, 0);
  EXPECT_EQ(pl(records("out.vcf")), "0,3,44");
  std::vector<Read> apart = {{"rg1", s1, "60M", refAt(s1, 60)}, {"rg1", s2, "60M", refAt(s2, 60)}};
  bam("apart", apart);
  ASSERT_EQ(driver("-r ref.fa -i apart.bam" + args).status, 0);
  EXPECT_EQ(pl(records("out.vcf")), "0,6,68");
}

// Given alleles: trimming, FILTER, two records at one position (split
// multi-allelic records: both ALTs), lower-case and 'N' single-base
// alternates.
TEST_F(Fixture, GivenSingleBaseSites) {
  auto other = [](char c) { return c == 'A' ? 'G' : 'A'; };
  const int x = 300, y = 700, w = 800, v = 900;  // 0-based
  int z = 500;
  while (ref[static_cast<size_t>(z)] == 'C' || ref[static_cast<size_t>(z)] == 'G') ++z;
  std::vector<Read> reads;
  pile(reads, "rg1", x + 1, 12, other(ref[x + 1]));
  pile(reads, "rg1", z, 12, ref[z]);
  pile(reads, "rg1", y, 12, other(ref[y]));
  pile(reads, "rg1", w, 12, ref[w]);
  pile(reads, "rg1", v, 12, other(ref[v]));
  bam("in", reads);
  std::string four = refAt(x, 4), changed = four;
  changed[1] = other(ref[x + 1]);
  auto line = [](int pos0, const std::string& r, const std::string& a, const std::string& filter) {
    return "chr1\t" + std::to_string(pos0 + 1) + "\t.\t" + r + "\t" + a + "\t50\t" + filter + "\t.\n";
  };
  const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const char lowerAlt = static_cast<char>(other(ref[v]) + ('a' - 'A'));
  std::string vcf = head + line(x, four, changed, "PASS") + line(z, refAt(z, 1), "C", ".") +
                    line(z, refAt(z, 1), "G", ".") + line(y, refAt(y, 1), std::string(1, other(ref[y])), "LowQual") +
                    line(w, refAt(w, 1), "N", "PASS") + line(v, refAt(v, 1), std::string(1, lowerAlt), "PASS");
  testutil::write_file(dir.file("given.vcf"), vcf);
  ASSERT_EQ(run("cd '" + dir.path() + "' && bgzip -f given.vcf && tabix -p vcf given.vcf.gz"), 0);
  Outcome o = driver("-r ref.fa -i in.bam --algo Genotyper --given given.vcf.gz --emit_mode all out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  std::map<int, std::vector<std::string>> at;
  for (auto& f : records("out.vcf")) at[std::stoi(f[1]) - 1] = f;
  ASSERT_EQ(at.size(), 4u) << testutil::read_file(dir.file("out.vcf"));
  ASSERT_TRUE(at.count(x + 1));  // trimmed to the differing base
  EXPECT_EQ(at[x + 1][3], std::string(1, ref[x + 1]));
  EXPECT_EQ(at[x + 1][4], std::string(1, other(ref[x + 1])));
  EXPECT_EQ(at[x + 1][9].substr(0, 3), "1/1");
  ASSERT_TRUE(at.count(z));
  EXPECT_EQ(at[z][4], "C,G");  // the ALTs of both records
  EXPECT_FALSE(at.count(y));                       // filtered
  ASSERT_TRUE(at.count(w));                        // 'N' dropped: a site without alternate
  EXPECT_EQ(at[w][4], ".");
  EXPECT_EQ(at[w][5], ".");
  ASSERT_TRUE(at.count(v));  // lower case read as upper case
  EXPECT_EQ(at[v][4], std::string(1, other(ref[v])));
  EXPECT_EQ(at[v][9].substr(0, 3), "1/1");

  // Only filtered records: nothing, even in emit mode all.
  testutil::write_file(dir.file("filtered.vcf"), head + line(y, refAt(y, 1), "T", "LowQual"));
  ASSERT_EQ(run("cd '" + dir.path() + "' && bgzip -f filtered.vcf && tabix -p vcf filtered.vcf.gz"), 0);
  o = driver("-r ref.fa -i in.bam --algo Genotyper --given filtered.vcf.gz --emit_mode all out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(records("out.vcf").empty());
}

// Reads of 60 bases over anchor a: n with a 3-base deletion after a, m with
// the insertion `ins` after a, and k without event.
std::vector<Read> indelReads(const std::string& ref, int a, int n, int m, const std::string& ins, int k) {
  std::vector<Read> out;
  auto at = [&](int p, int len) { return ref.substr(static_cast<size_t>(p), static_cast<size_t>(len)); };
  for (int i = 0; i < n; ++i) out.push_back({"rg1", a - 29 - i % 5, "", ""});
  for (Read& r : out) {
    const int left = a + 1 - r.pos;
    r.cigar = std::to_string(left) + "M3D" + std::to_string(60 - left) + "M";
    r.seq = at(r.pos, left) + at(a + 4, 60 - left);
  }
  for (int i = 0; i < m; ++i) {
    const int pos = a - 29 - i % 5, left = a + 1 - pos;
    out.push_back({"rg1", pos, std::to_string(left) + "M" + std::to_string(ins.size()) + "I" +
                                   std::to_string(60 - left - static_cast<int>(ins.size())) + "M",
                   at(pos, left) + ins + at(a + 1, 60 - left - static_cast<int>(ins.size()))});
  }
  for (int i = 0; i < k; ++i) out.push_back({"rg1", a - 30 + i % 7, "60M", at(a - 30 + i % 7, 60)});
  return out;
}

TEST_F(Fixture, IndelSitesFromCigars) {
  const int a = 500;
  struct Case {
    int anchor, dels, inss, plain;
    std::vector<std::string> want;  // REF, then the ALTs
  } cases[] = {
      {a, 4, 0, 16, {}},                                    // 4 reads: never a site
      {a, 5, 0, 15, {refAt(a, 4), refAt(a, 1)}},            // 5 of 20
      {60, 10, 0, 10, {}},                                  // anchor below 80
      {1930, 10, 0, 10, {}},                                // within 80 of the window end
      {a, 10, 10, 5, {refAt(a, 4), refAt(a, 1) + "GT" + refAt(a + 1, 3)}},  // deletion and insertion
  };
  for (const Case& c : cases) {
    bam("ind", indelReads(ref, c.anchor, c.dels, c.inss, "GT", c.plain));
    Outcome o = driver("-r ref.fa -i ind.bam --algo Genotyper --var_type indel out.vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    auto recs = records("out.vcf");
    SCOPED_TRACE(std::to_string(c.anchor) + " " + std::to_string(c.dels) + " " + std::to_string(c.inss));
    if (c.want.empty()) {
      EXPECT_TRUE(recs.empty()) << testutil::read_file(dir.file("out.vcf"));
      continue;
    }
    ASSERT_EQ(recs.size(), 1u) << testutil::read_file(dir.file("out.vcf"));
    EXPECT_EQ(recs[0][1], std::to_string(c.anchor + 1));
    EXPECT_EQ(recs[0][3], c.want[0]);
    std::string alts;
    for (size_t k = 1; k < c.want.size(); ++k) alts += (k > 1 ? "," : "") + c.want[k];
    if (c.inss) {
      // Both alternates, in haplotype order.
      EXPECT_TRUE(recs[0][4] == refAt(c.anchor, 1) + "," + c.want[1] || recs[0][4] == c.want[1] + "," + refAt(c.anchor, 1))
          << recs[0][4];
    } else {
      EXPECT_EQ(recs[0][4], alts);
    }
  }
  EXPECT_EQ(run("cd '" + dir.path() + "' && bcftools norm -f ref.fa -c e out.vcf -Ov -o /dev/null 2>/dev/null"), 0);
}

// Candidate rules of the indel discovery, each beside 10 reads without an
// event. Reads that end inside an insertion feed the longer candidate that
// starts with their bases: 4 full reads and 5 cut ones make one site of 9,
// not a site of the 5 cut ones. A candidate with an 'N' is dropped.
// (Lower-case bases cannot reach the candidates: BAM bases and the
// reference as read are upper case. Nor can an insertion right after a
// deletion: such a CIGAR marks the read bad, and the fixed bits of the read
// flag mask keep bad-CIGAR reads out.)
TEST_F(Fixture, IndelCandidateRules) {
  const int a = 500;
  // Reads of 60 bases from pos: reference bases up to the anchor, then
  // cigar middle `mid` with read bases `ins`, then reference from `resume`
  // to 60 bases.
  auto event = [&](int pos, int anchor, const std::string& mid, const std::string& ins, int resume) {
    const int left = anchor + 1 - pos, rest = 60 - left - static_cast<int>(ins.size());
    return Read{"rg1", pos, std::to_string(left) + "M" + mid + std::to_string(rest) + "M",
                refAt(pos, left) + ins + refAt(resume, rest)};
  };
  auto plain = [&](std::vector<Read>& reads) {
    for (int i = 0; i < 10; ++i) reads.push_back({"rg1", a - 30 + i % 7, "60M", refAt(a - 30 + i % 7, 60)});
  };
  struct Case {
    const char* what;
    std::vector<Read> reads;
    std::vector<std::pair<int, std::string>> want;  // 0-based POS and ALT of every record
  };
  std::vector<Case> cases;
  {
    Case c{"reads ending inside an insertion", {}, {{a, refAt(a, 1) + "GTCA"}}};
    for (int i = 0; i < 4; ++i) c.reads.push_back(event(a - 29 - i, a, "4I", "GTCA", a + 1));
    for (int i = 0; i < 5; ++i) {
      const int pos = a - 20 + i, left = a + 1 - pos;
      c.reads.push_back({"rg1", pos, std::to_string(left) + "M2I", refAt(pos, left) + "GT"});
    }
    plain(c.reads);
    cases.push_back(c);
  }
  {
    Case c{"inserted N", {}, {}};
    for (int i = 0; i < 10; ++i) c.reads.push_back(event(a - 29 - i % 5, a, "3I", "GNT", a + 1));
    plain(c.reads);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bam("rules", c.reads);
    Outcome o = driver("-r ref.fa -i rules.bam --algo Genotyper --var_type indel out.vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::pair<int, std::string>> got;
    for (auto& f : records("out.vcf")) got.push_back({std::stoi(f[1]) - 1, f[4]});
    EXPECT_EQ(got, c.want) << testutil::read_file(dir.file("out.vcf"));
  }
}

// Given indel sites: REF of two bases with an ALT equal to its first base
// is an indel site at the record's position; in emit mode all a site
// without reads is written with missing QUAL; a site whose REF reaches past
// the reference window (here the contig end) is skipped. The sample depth
// of an indel site counts the reads over it.
TEST_F(Fixture, GivenIndelSites) {
  const int x = 300, y = 1500, z = 1985;
  std::vector<Read> reads;
  for (int i = 0; i < 10; ++i) {
    const int pos = x - 29 - i % 5, left = x + 1 - pos;
    reads.push_back({"rg1", pos, std::to_string(left) + "M1D" + std::to_string(60 - left) + "M",
                     refAt(pos, left) + refAt(x + 2, 60 - left)});
    reads.push_back({"rg1", x - 30 + i % 7, "60M", refAt(x - 30 + i % 7, 60)});
    reads.push_back({"rg1", x + 100 + i, "60M", refAt(x + 100 + i, 60)});  // beside the site
  }
  bam("in", reads);
  auto line = [](int pos0, const std::string& r, const std::string& a) {
    return "chr1\t" + std::to_string(pos0 + 1) + "\t.\t" + r + "\t" + a + "\t50\tPASS\t.\n";
  };
  testutil::write_file(dir.file("given.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
                                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                                  line(x, refAt(x, 2), refAt(x, 1)) +
                                                  line(y, refAt(y, 3), refAt(y, 1)) +
                                                  line(z, refAt(z, 15) + "ACGTACGTACGTACG", refAt(z, 1)));
  ASSERT_EQ(run("cd '" + dir.path() + "' && bgzip -f given.vcf && tabix -p vcf given.vcf.gz"), 0);
  Outcome o = driver("-r ref.fa -i in.bam --algo Genotyper --var_type indel --given given.vcf.gz --emit_mode all out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  auto recs = records("out.vcf");
  ASSERT_EQ(recs.size(), 2u) << testutil::read_file(dir.file("out.vcf"));
  EXPECT_EQ(recs[0][1], std::to_string(x + 1));
  EXPECT_EQ(recs[0][3], refAt(x, 2));
  EXPECT_EQ(recs[0][4], refAt(x, 1));
  EXPECT_NE(recs[0][5], ".");
  EXPECT_EQ(recs[0][9].substr(0, 3), "0/1");
  // The sample depth counts the 20 reads over the site, not the reads beside it.
  EXPECT_EQ(recs[0][8], "GT:AD:DP:GQ:PL");
  EXPECT_EQ(recs[0][9].substr(0, 12), "0/1:10,10:20") << recs[0][9];
  EXPECT_EQ(recs[1][1], std::to_string(y + 1));
  EXPECT_EQ(recs[1][3], refAt(y, 3));
  EXPECT_EQ(recs[1][4], refAt(y, 1));
  EXPECT_EQ(recs[1][5], ".");
}

}  // namespace
