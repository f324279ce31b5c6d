// GVCFtyper end to end: eight simulated single-sample gVCFs (seeded
// reference with homopolymers and tandem repeats, a population truth of SNVs
// and indels with multi-allelic sites, deletions over other samples' SNVs and
// deletions across 5000-base shard ends) joint-genotyped by driver. bcftools
// judges the output (reading it, REF check against the reference, samples,
// PL and GT sizes, header lines); genotype concordance against the truth
// is compared with bcftools merge --gvcf | bcftools call -m on the same
// gVCFs; the records are the same for any thread count, shard length, for
// --shard runs joined by --merge and with the input list on standard input;
// broken FORMAT values end the run without a complete-looking output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

using drivertest::Outcome;
using testutil::run;
using testutil::run_output;

std::string quote(const std::string& s) { return "'" + s + "'"; }
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream is(text);
  std::string l;
  while (std::getline(is, l)) out.push_back(l);
  return out;
}
std::vector<std::string> splitTabs(const std::string& line, char sep = '\t') {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t t = line.find(sep, from);
    out.push_back(line.substr(from, t == std::string::npos ? std::string::npos : t - from));
    if (t == std::string::npos) break;
    from = t + 1;
  }
  return out;
}

constexpr int kSamples = 8;

struct Data {
  testutil::TempDir dir;
  bool ok = false;
  std::string inputs;  // "-v s1.g.vcf.gz ..."
  Data() {
    const std::string sim = PELMORIX_SOURCE_DIR "/tests/driver/gvcftyper_sim.py";
    if (run("/usr/bin/python3 " + quote(sim) + " " + quote(dir.path()) + " " + std::to_string(kSamples)) != 0) return;
    if (run("cd " + quote(dir.path()) + " && samtools faidx ref.fa") != 0) return;
    for (int i = 1; i <= kSamples; ++i) {
      const std::string f = "s" + std::to_string(i) + ".g.vcf";
      if (run("cd " + quote(dir.path()) + " && bgzip -f " + f + " && tabix -p vcf " + f + ".gz") != 0) return;
      inputs += " -v " + f + ".gz";
    }
    ok = true;
  }
};

class GVCFtyperRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { data = new Data(); }
  static void TearDownTestSuite() {
    delete data;
    data = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(data->ok); }

  static Outcome driver(const std::string& args) { return drivertest::runDriver(data->dir.path(), args); }
  static std::string path(const std::string& name) { return data->dir.file(name); }
  // The data records of an output.
  static std::string records(const std::string& file) {
    return run_output("bcftools view -H " + quote(path(file)));
  }
  // Joint-genotypes the simulated gVCFs into out with extra driver options.
  static Outcome joint(const std::string& out, const std::string& driverOpts = "-t 8",
                       const std::string& algoOpts = "") {
    return driver("-r ref.fa " + driverOpts + " --algo GVCFtyper" + data->inputs + " " + algoOpts + " " + out);
  }
  static std::map<std::string, std::vector<double>> concordance(const std::string& calls) {
    const std::string script = PELMORIX_SOURCE_DIR "/tests/driver/gvcftyper_concordance.py";
    std::map<std::string, std::vector<double>> out;
    for (const std::string& l :
         splitLines(run_output("/usr/bin/python3 " + quote(script) + " " + quote(path("truth.vcf")) + " " +
                               quote(path(calls))))) {
      auto f = splitTabs(l);
      if (f.size() == 5) out[f[0]] = {std::stod(f[1]), std::stod(f[2])};
    }
    return out;
  }

  static Data* data;
};
Data* GVCFtyperRun::data = nullptr;

TEST_F(GVCFtyperRun, OutputJudgedByBcftools) {
  Outcome o = joint("joint.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.err, "input file size: ")) << o.err;
  const std::string vcf = quote(path("joint.vcf.gz"));
  const std::string hdr = run_output("bcftools view -h " + vcf);
  ASSERT_FALSE(hdr.empty());
  EXPECT_FALSE(has(hdr, "GVCFBlock"));
  EXPECT_FALSE(has(hdr, "NON_REF"));
  EXPECT_FALSE(has(hdr, "##INFO=<ID=END,"));
  for (const char* line : {"##INFO=<ID=AC,", "##INFO=<ID=AF,", "##INFO=<ID=AN,", "##FORMAT=<ID=PL,"})
    EXPECT_TRUE(has(hdr, line)) << line;
  int status = -1;
  std::string norm = run_output("bcftools norm -c e -f " + quote(path("ref.fa")) + " " + vcf + " -o /dev/null 2>&1",
                                &status);
  EXPECT_EQ(status, 0) << norm;
  EXPECT_EQ(run_output("bcftools query -l " + vcf), "S1\nS2\nS3\nS4\nS5\nS6\nS7\nS8\n");
  // One record per position; PL sizes and GT alleles fit the ALT count.
  std::set<std::string> seen;
  int sites = 0, multi = 0, stars = 0;
  for (const std::string& l : splitLines(run_output("bcftools query -f '%CHROM:%POS\\t%ALT[\\t%GT;%PL]\\n' " + vcf))) {
    auto f = splitTabs(l);
    ASSERT_GE(f.size(), 2u + kSamples) << l;
    EXPECT_TRUE(seen.insert(f[0]).second) << "repeated position " << f[0];
    const int A = static_cast<int>(splitTabs(f[1], ',').size());
    ++sites;
    multi += A > 1;
    stars += has(f[1], "*");
    for (int s = 0; s < kSamples; ++s) {
      auto gp = splitTabs(f[2 + static_cast<size_t>(s)], ';');
      std::string g = gp[0];
      for (char& ch : g)
        if (ch == '|') ch = '/';
      for (const std::string& a : splitTabs(g, '/'))
        if (a != ".") { EXPECT_LE(std::stoi(a), A) << l; }
      if (gp[1] != ".") { EXPECT_EQ(static_cast<int>(splitTabs(gp[1], ',').size()), (A + 1) * (A + 2) / 2) << l; }
    }
  }
  EXPECT_GT(sites, 400);
  EXPECT_GT(multi, 10);
  EXPECT_GT(stars, 3);
}

TEST_F(GVCFtyperRun, ConcordanceAgainstTruthAndBcftools) {
  ASSERT_EQ(joint("conc.vcf.gz").status, 0);
  auto ours = concordance("conc.vcf.gz");
  ASSERT_EQ(ours.size(), static_cast<size_t>(kSamples) + 1);
  for (int s = 1; s < kSamples; ++s) {  // the 30x samples
    const std::string name = "S" + std::to_string(s);
    EXPECT_GE(ours[name][0], 0.99) << name;
    EXPECT_GE(ours[name][1], 0.95) << name;
  }
  // bcftools merge fills the PL of block samples at variant sites with
  // missing values, and bcftools call (1.16) then reads undefined memory:
  // it crashes on some runs. The first run that ends well is compared.
  ASSERT_EQ(run("cd " + quote(data->dir.path()) + " && bcftools merge --gvcf ref.fa s?.g.vcf.gz -Oz -o bm.vcf.gz"
                " 2>/dev/null"),
            0);
  bool called = false;
  for (int attempt = 0; attempt < 8 && !called; ++attempt)
    called = run("cd " + quote(data->dir.path()) + " && bcftools call -m bm.vcf.gz -Oz -o bc.vcf.gz 2>/dev/null") == 0;
  if (!called) {
    printf("bcftools call -m failed on every attempt; comparison left out\n");
    return;
  }
  auto theirs = concordance("bc.vcf.gz");
  ASSERT_EQ(theirs.size(), ours.size());
  for (int s = 1; s <= kSamples; ++s) {
    const std::string name = "S" + std::to_string(s);
    EXPECT_GE(ours[name][0], theirs[name][0]) << name;
    EXPECT_GE(ours[name][1], theirs[name][1]) << name;
  }
}

TEST_F(GVCFtyperRun, SameRecordsForThreadsShardsMergeAndInputLists) {
  ASSERT_EQ(joint("t1.vcf.gz", "-t 1").status, 0);
  const std::string want = records("t1.vcf.gz");
  ASSERT_GT(want.size(), 1000u);
  ASSERT_EQ(joint("t8.vcf.gz", "-t 8").status, 0);
  EXPECT_EQ(records("t8.vcf.gz"), want);
  // Short shards: planted deletions cross the 5000-base shard ends.
  ASSERT_EQ(joint("short.vcf.gz", "-t 4 --traverse_param 5000/100").status, 0);
  EXPECT_EQ(records("short.vcf.gz"), want);
  // Two sharded runs joined by --merge.
  ASSERT_EQ(joint("p1.vcf.gz", "-t 2 --shard chr1:1-60000").status, 0);
  ASSERT_EQ(joint("p2.vcf.gz", "-t 2 --shard chr1:60001-120000 --shard chr2").status, 0);
  Outcome m = driver("-t 2 --algo GVCFtyper --merge m.vcf.gz p1.vcf.gz p2.vcf.gz");
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(records("m.vcf.gz"), want);
  EXPECT_EQ(run("tabix -f -p vcf " + quote(path("m.vcf.gz"))), 0);
  // The parts in any order; a part twice, a copy, the finished output and
  // an input gVCF refused.
  drivertest::expectMergeTable(driver, data->dir.path(), "-t 2 --algo GVCFtyper --merge", {"p1.vcf.gz", "p2.vcf.gz"},
                               {"t1.vcf.gz", "s1.g.vcf.gz"}, records, want, drivertest::MergeKind::Sorted);

  // The list on standard input, through paths longer than 1023 characters.
  std::string deep = data->dir.path();
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
  ASSERT_EQ(run("mkdir -p " + quote(deep)), 0);
  std::string list;
  for (int i = 1; i <= kSamples; ++i) {
    const std::string f = "s" + std::to_string(i) + ".g.vcf.gz";
    ASSERT_EQ(run("ln -sf " + quote(path(f)) + " " + quote(deep + "/" + f) + " && ln -sf " + quote(path(f + ".tbi")) +
                  " " + quote(deep + "/" + f + ".tbi")),
              0);
    list += deep + "/" + f + (i % 2 ? "\r\n" : "\n");
  }
  ASSERT_GT(deep.size(), 1023u);
  testutil::write_file(path("list.txt"), list);
  Outcome s = driver("-r ref.fa -t 4 --algo GVCFtyper stdin.vcf.gz - < list.txt");
  ASSERT_EQ(s.status, 0) << s.err.substr(0, 2000);
  EXPECT_EQ(records("stdin.vcf.gz"), want);
}

// gVCFs as other tools write them: split multi-allelic records (bcftools
// norm -m-) give the sites, alleles, genotypes and depths of the file before
// the split (both as bcftools writes them; the PLs of two ALTs of different
// split records are estimates), lowercase bases and CR LF line ends the
// records of the clean file.
TEST_F(GVCFtyperRun, SplitLowercaseAndCrlfGvcfsAsTheCleanOnes) {
  const struct {
    const char* name;
    const char* edit;  // from the input's text
    const char* same;  // the shape whose records it must give
  } shapes[] = {
      {"bc", "bcftools view", ""},
      {"split", "bcftools norm -m-", "bc"},
      {"lower", drivertest::kLowercaseAlleles.c_str(), "clean"},
      {"crlf", drivertest::kCrlfLines.c_str(), "clean"},
  };
  ASSERT_EQ(joint("shape_clean.vcf.gz", "-t 4").status, 0);
  std::map<std::string, std::string> got{{"clean", records("shape_clean.vcf.gz")}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::string inputs;
    for (int i = 1; i <= kSamples; ++i) {
      const std::string in = "s" + std::to_string(i) + ".g.vcf.gz", out = std::string(shape.name) + "_" + in;
      ASSERT_EQ(run("cd " + quote(data->dir.path()) + " && zcat " + in + " | " + shape.edit + " 2>/dev/null | bgzip > " +
                    out + " && tabix -f -p vcf " + out),
                0);
      inputs += " -v " + out;
    }
    const std::string out = std::string("shape_") + shape.name + ".vcf.gz";
    Outcome o = driver("-r ref.fa -t 4 --algo GVCFtyper" + inputs + " " + out);
    ASSERT_EQ(o.status, 0) << o.err;
    got[shape.name] = records(out);
    if (std::string(shape.name) == "bc" || std::string(shape.name) == "split")
      got[shape.name] = run_output("bcftools query -f '%CHROM %POS %REF %ALT [ %GT:%AD]\\n' " + quote(path(out)));
    if (*shape.same) {
      EXPECT_EQ(got[shape.name], got[shape.same]);
    }
  }
  EXPECT_GT(std::count(got["split"].begin(), got["split"].end(), '\n'), 100);
}

TEST_F(GVCFtyperRun, BrokenFormatValuesFailTheRun) {
  // S1's gVCF with its first variant record broken (sample column
  // GT:AD:DP:GQ:PL).
  const std::vector<std::string> lines = splitLines(run_output("bgzip -dc " + quote(path("s1.g.vcf.gz"))));
  struct Case {
    const char* name;
    int field;          // sample sub-field to change
    const char* value;  // "" appends ",7"; "-" drops the last number
    const char* message;
  } cases[] = {
      {"pl", 4, "", "Inconsistent PL length at chr1:"},
      {"ad", 1, "-", "Inconsistent AD length at chr1:"},
      {"gt", 0, "0/5", "FORMAT column corrupted at chr1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    bool done = false;
    for (const std::string& l : lines) {
      std::string line = l;
      if (!done && !line.empty() && line[0] != '#') {
        auto f = splitTabs(line);
        if (f[4] != "<NON_REF>") {
          auto v = splitTabs(f[9], ':');
          std::string& x = v[static_cast<size_t>(c.field)];
          if (std::string(c.value).empty()) x += ",7";
          else if (std::string(c.value) == "-") x = x.substr(0, x.rfind(','));
          else x = c.value;
          f[9] = v[0];
          for (size_t i = 1; i < v.size(); ++i) f[9] += ":" + v[i];
          line = f[0];
          for (size_t i = 1; i < f.size(); ++i) line += "\t" + f[i];
          done = true;
        }
      }
      text += line + "\n";
    }
    ASSERT_TRUE(done);
    const std::string in = std::string("bad_") + c.name + ".g.vcf";
    testutil::write_file(path(in), text);
    ASSERT_EQ(run("cd " + quote(data->dir.path()) + " && bgzip -f " + in + " && tabix -f -p vcf " + in + ".gz"), 0);
    const std::string out = std::string("broken_") + c.name + ".vcf.gz";
    Outcome o = driver("-r ref.fa -t 2 --algo GVCFtyper -v " + in + ".gz -v s2.g.vcf.gz " + out);
    EXPECT_NE(o.status, 0);
    EXPECT_TRUE(has(o.err, c.message)) << o.err.substr(0, 1000);
    struct stat st;
    EXPECT_NE(stat(path(out).c_str(), &st), 0) << "a failed run left " << out;
    EXPECT_NE(stat(path(out + ".tbi").c_str(), &st), 0);
  }
}

}  // namespace
