// LongReadSV through the driver: hand-written alignment fixtures whose
// signatures are known exactly; the option and error table; and a simulated
// long-read set (pbsim + minimap2 over a seeded reference with planted
// deletions, insertions, duplications, inversions and a translocation)
// whose coverage is judged by bedtools and samtools, whose candidates are
// judged against the planted truth, and whose trained model is judged by
// Python's lightgbm.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "algo/sv/LongReadSv/LongReadSv.h"
#include "base/modeldata.h"
#include "readdata/fahandle.h"
#include "driver/driver_test_util.h"
#include "support/built_once.h"
#include "support/longreadsv_set.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using drivertest::runMain;

namespace {

const std::string kSource = PELMORIX_SOURCE_DIR "/tests/driver";
const std::string kJudge = kSource + "/longreadsv_judge.py";

// driver_main on the words of a command line, in a child process.
Outcome runWords(const std::string& dir, const std::string& args) {
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  return runMain(dir, words);
}

// A key pair for model data files, in the environment of this process and
// its children.
bool makeKeys(const std::string& dir) {
  if (testutil::run("cd '" + dir + "' && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 "
                    "-keyout key.pem -out cert.pem >/dev/null 2>&1") != 0)
    return false;
  setenv("PELMORIX_MODEL_CERT", (dir + "/cert.pem").c_str(), 1);
  setenv("PELMORIX_MODEL_KEY", (dir + "/key.pem").c_str(), 1);
  return true;
}

std::string seq(size_t n, unsigned seed) { return testutil::random_text(n, seed); }

std::string bases(size_t n, unsigned seed) {
  std::string s = seq(n, seed);
  for (char& c : s) c = "ACGT"[static_cast<unsigned char>(c) % 4];
  return s;
}

// One SAM record with random bases of the CIGAR's query length.
std::string rec(const std::string& name, int flag, int pos0, const std::string& cigar, int qlen, unsigned seed) {
  const std::string b = qlen ? bases(static_cast<size_t>(qlen), seed) : "*";
  const std::string q = qlen ? std::string(static_cast<size_t>(qlen), 'I') : "*";
  return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos0 + 1) + "\t60\t" + cigar +
         "\t*\t0\t0\t" + b + "\t" + q + "\tRG:Z:g\n";
}

class LongReadSVFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"samtools"})
      if (!testutil::have_tool(t)) PELMORIX_TOOL_MISSING() << t;
    const std::string ref = bases(30000, 3);
    std::string fa = ">c1\n";
    for (size_t i = 0; i < ref.size(); i += 80) fa += ref.substr(i, 80) + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:30000\n@RG\tID:g\tSM:s\n";
    sam += rec("r1", 0, 0, "1000M50D1000M", 2000, 1);
    sam += rec("r8", 0, 2000, "5000M7000S", 12000, 8);
    sam += rec("r2", 0, 3000, "1000M30D1000M", 2000, 2);
    sam += rec("r3", 0, 6000, "1000M60I1000M", 2060, 3);
    sam += rec("r4", 16, 9000, "1000M50D1000M", 2000, 4);
    sam += rec("r5", 0, 12000, "1000M100S", 1100, 5);
    sam += rec("r6", 0, 14000, "50S1000M50S", 1100, 6);
    sam += rec("r7", 0, 16000, "5000M2000S", 7000, 7);
    sam += rec("r7", 2048, 23000, "5100S1900M", 7000, 7);
    sam += rec("r8", 2048, 25000, "11000S1000M", 12000, 8);
    testutil::write_file(dir.file("in.sam"), sam);
    ASSERT_EQ(sh("samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null && samtools index in.bam"), "");
  }
  std::string sh(const std::string& cmd) { return testutil::run_output("cd '" + dir.path() + "' && " + cmd); }
  std::string file(const std::string& name) { return testutil::read_file(dir.file(name)); }
  testutil::TempDir dir;
};

}  // namespace

TEST_F(LongReadSVFixture, SignaturesAlignmentsCoverage) {
  Outcome o = runDriver(dir.path(), "-r ref.fa -i in.bam --algo LongReadSV --stage 0 --signature s.txt out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(dir.file("s.txt")),
            "c1\t1000\t+\tc1\t1050\t-\t0\tS\tr1\n"
            "c1\t7000\t+\tc1\t7000\t-\t60\tS\tr3\n"
            "c1\t10000\t+\tc1\t10050\t-\t0\tS\tr4\n"
            "c1\t14000\t-\tc1\t15000\t+\t1000\tR\tr6\n"
            "c1\t21000\t+\tc1\t23000\t-\t100\tS\tr7\n");
  const std::string align = testutil::read_file(dir.file("s.txt.align"));
  EXPECT_NE(align.find("r7\t0\t0:16000-21000:0-5000 \nr7\t1\t0:23000-24900:5100-7000 \nr8\t0\t"), std::string::npos)
      << align;
  EXPECT_NE(align.find("r4\t0\t0:10050-11050:1000-0*\t0:9000-10000:2000-1000*\n"), std::string::npos) << align;
  int parsed = -1, mean = -1;
  const size_t at = o.err.find("Parsed reads ");
  ASSERT_NE(at, std::string::npos) << o.err;
  ASSERT_EQ(sscanf(o.err.c_str() + at, "Parsed reads %d, avg_read_len %d\n", &parsed, &mean), 2);
  EXPECT_EQ(parsed, 10);
  EXPECT_NEAR(mean, 48260.0 / 10, 48260.0 / 10 * 0.005);  // hard clips and soft clips counted
  EXPECT_FALSE(testutil::file_exists(dir.file("out.vcf")));
  // The coverage file: its header and the bins of the reads (mapping
  // quality 60, every record).
  const std::string cov = testutil::read_file(dir.file("s.txt.cov"));
  ASSERT_EQ(cov.size(), 4u * 4 + 302 * 8);
  int32_t head[4];
  memcpy(head, cov.data(), sizeof head);
  EXPECT_EQ(head[0], mean);
  EXPECT_EQ(head[1], parsed);
  EXPECT_EQ(head[2], 1);
  EXPECT_EQ(head[3], 302);
  std::vector<uint64_t> bins(302);
  memcpy(bins.data(), cov.data() + 16, 302 * 8);
  // The two end bins past the contig hold 0.
  EXPECT_EQ(bins[300], 0u);
  EXPECT_EQ(bins[301], 0u);
  EXPECT_EQ(bins[0], 1u);
  EXPECT_EQ(bins[20], 2u);  // r1 ends at 2050, r8 starts at 2000
  EXPECT_EQ(bins[90], 1u);
  // debug 255: reads are fetched but nothing is collected.
  o = runDriver(dir.path(), "-r ref.fa -i in.bam --algo LongReadSV --stage 0 --debug 255 --signature d.txt out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(dir.file("d.txt")), "");
  const std::string dcov = testutil::read_file(dir.file("d.txt.cov"));
  EXPECT_EQ(dcov.substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(dcov.substr(16), std::string(302 * 8, '\0'));
}

// The signature rules on both strands: each case is written once as
// forward-strand records and once as reverse-strand ones (the same stored
// bases and CIGARs, flags 16 and 2064), and both must give the same
// signatures: a deletion joins the inner ends of its blocks with svlen the
// read bases between them, a clipped block's segment counts its read
// length, and a split read's junction does not depend on the strand of its
// primary (also when the primary holds a deletion of its own).
TEST_F(LongReadSVFixture, SignatureRulesOnBothStrands) {
  struct Rec {
    int pos;
    const char* cigar;
  };
  struct Case {
    std::vector<Rec> recs;  // the primary first
    const char* want;       // the signatures, without the read name
  } cases[] = {
      {{{0, "1000M30D1000M"}}, ""},
      {{{2500, "1000M50D1000M"}}, "c1 3500 + c1 3550 - 0 S\n"},
      {{{5000, "1000M60I1000M"}}, "c1 6000 + c1 6000 - 60 S\n"},
      {{{7500, "1000M100S"}}, ""},
      {{{9000, "50S1000M50S"}}, "c1 9000 - c1 10000 + 1000 R\n"},
      {{{11000, "5000M2000S"}, {18000, "5100S1900M"}}, "c1 16000 + c1 18000 - 100 S\n"},
      {{{20000, "3000M7000S"}, {25000, "9000S1000M"}}, ""},
      {{{22000, "1000M50D3950M2000S"}, {25000, "4950S2000M"}},
       "c1 23000 + c1 23050 - 0 S\nc1 23050 - c1 27000 + 3950 R\nc1 25000 - c1 27000 + 0 S\n"},
  };
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:30000\n@RG\tID:g\tSM:s\n";
  for (size_t k = 0; k < std::size(cases); ++k) {
    int qlen = 0;
    for (const char* c = cases[k].recs[0].cigar; *c;) {
      char* e;
      const long n = strtol(c, &e, 10);
      if (strchr("MIS=X", *e)) qlen += static_cast<int>(n);
      c = e + 1;
    }
    for (int strand = 0; strand < 2; ++strand) {
      const std::string name = (strand ? "v" : "f") + std::to_string(k);
      for (size_t r = 0; r < cases[k].recs.size(); ++r)
        sam += rec(name, (strand ? 16 : 0) | (r ? 2048 : 0), cases[k].recs[r].pos, cases[k].recs[r].cigar, qlen,
                   static_cast<unsigned>(70 + k));
    }
  }
  testutil::write_file(dir.file("b.sam"), sam);
  ASSERT_EQ(sh("samtools sort -o b.bam b.sam 2>/dev/null && samtools index b.bam"), "");
  Outcome o = runDriver(dir.path(), "-r ref.fa -i b.bam --algo LongReadSV --stage 0 --signature bs.txt out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  std::map<std::string, std::string> byRead;
  std::istringstream in(file("bs.txt"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream cols(line);
    std::vector<std::string> c;
    for (std::string col; std::getline(cols, col, '\t');) c.push_back(col);
    ASSERT_EQ(c.size(), 9u) << line;
    byRead[c[8]] += c[0] + " " + c[1] + " " + c[2] + " " + c[3] + " " + c[4] + " " + c[5] + " " + c[6] + " " + c[7] +
                    "\n";
  }
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].recs[0].cigar);
    EXPECT_EQ(byRead["f" + std::to_string(k)], cases[k].want);
    EXPECT_EQ(byRead["v" + std::to_string(k)], cases[k].want);
  }
}

// The junction rules carried through clustering. A 50-base deletion at
// 9500, 500 bases into three forward and three reverse reads, and a tandem
// duplication of [19000, 21000) seen as split reads (primary to 21000,
// supplementary from 19000) on either strand: each strand's reads support
// one candidate, the deletion and the duplication's deletion-shaped
// junction 19000- / 21000+ of the duplication's length.
TEST_F(LongReadSVFixture, ReverseStrandAndSplitReadJunctions) {
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:30000\n@RG\tID:g\tSM:s\n";
  for (unsigned i = 1; i <= 3; ++i) {
    sam += rec("f" + std::to_string(i), 0, 9000, "500M50D3000M", 3500, 20 + i);
    sam += rec("v" + std::to_string(i), 16, 9000, "500M50D3000M", 3500, 30 + i);
    sam += rec("d" + std::to_string(i), 0, 16000, "5000M2000S", 7000, 40 + i);
    sam += rec("d" + std::to_string(i), 2048, 19000, "5000S2000M", 7000, 40 + i);
    sam += rec("e" + std::to_string(i), 16, 16000, "5000M2000S", 7000, 50 + i);
    sam += rec("e" + std::to_string(i), 2064, 19000, "5000S2000M", 7000, 50 + i);
  }
  testutil::write_file(dir.file("j.sam"), sam);
  ASSERT_EQ(sh("samtools sort -o j.bam j.sam 2>/dev/null && samtools index j.bam"), "");
  Outcome o = runDriver(dir.path(), "-r ref.fa -i j.bam --algo LongReadSV --stage 0 --signature js.txt out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  o = runDriver(dir.path(), "-r ref.fa --algo LongReadSV --stage 1 --signature js.txt --candidate jc.txt out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  // Columns 0-8 (breakends, svlen, kind, support) and 9-10 (bounds) and
  // 15 (filter) of each junction candidate.
  std::string got;
  for (const std::string& line : lines(file("jc.txt"))) {
    std::vector<std::string> c;
    std::istringstream in(line);
    for (std::string col; std::getline(in, col, '\t');) c.push_back(col);
    ASSERT_EQ(c.size(), 17u) << line;
    if (c[7] != "S") continue;
    for (int k : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 15}) got += c[static_cast<size_t>(k)] + (k == 15 ? "\n" : " ");
  }
  EXPECT_EQ(got,
            "c1 9500 + c1 9550 - 0 6 9500,9500 9550,9550 0\n"
            "c1 19000 - c1 21000 + 0 6 19000,19000 21000,21000 0\n");
  EXPECT_NE(o.err.find("Candidates 2, nPass 2 (Bnd 0, Ins 0, Del 2)\n"), std::string::npos) << o.err;
}

TEST_F(LongReadSVFixture, OptionsAndErrors) {
  ASSERT_TRUE(makeKeys(dir.path()));
  sh("printf 'x\\n' > sig.txt && cp sig.txt cand.txt");
  const std::string base = "-r ref.fa -i in.bam --algo LongReadSV ";
  // Construction errors end with status 1, stage errors with 255, and a
  // sharded run is refused by the framework's mode check; the messages of
  // construction are checked in-process by the algorithm's unit tests.
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {base + "--stage 3 --signature s out.vcf", 1, "LongReadSV: invaid stage"},
      {base + "--stage 1 --signature none.txt --candidate c out.vcf", 255,
       "LongReadSV: can't open signature align file none.txt"},
      {base + "--stage 99 --candidate none.txt --truth_bed b.bed --truth_vcf t.vcf out.vcf", 255, ""},
      {base + "--stage 0 --signature s --shard c1:1-100 out.vcf", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome o = runWords(dir.path(), c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // Accepted values, the calling stage refused, help mode, nothing left.
  Outcome o = runWords(dir.path(), base +
                                        "--stage 0 --signature ok.txt --min_map_qual 0 --min_af 1 --min_bridge 5 "
                                        "--max_var_size_bndf 5 out.vcf");
  EXPECT_EQ(o.status, 0) << o.err;
  testutil::write_file(dir.file("p.json"), "{\"model_id\":\"m\",\"train_data\":\"\",\"valid_data\":\"\"}\n");
  o = runWords(dir.path(), base + "--stage 2 --candidate cand.txt out.vcf");
  EXPECT_NE(o.err.find("LongReadSV: missing model file"), std::string::npos);
  o = runWords(dir.path(), base + "--train_param p.json dummy.model");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("No training data, dump dummy model to dummy.model\n"), std::string::npos);
  // A directory as the model or the parameter file, and a model ID too long
  // for a header line, are refused as such.
  sh("mkdir -p adir");
  testutil::write_file(dir.file("long.json"),
                       "{\"model_id\":\"" + std::string(3000, 'm') + "\",\"train_data\":\"\",\"valid_data\":\"\"}\n");
  struct Refusal {
    std::string args, message;
  } refusals[] = {
      {base + "--stage 2 --candidate cand.txt --model adir out.vcf",
       "Failed to load model file adir: it is a directory, not a model file\n"},
      {base + "--train_param adir x.model", "LongReadSV: Model parameter file adir is a directory, not a file"},
      {base + "--train_param long.json x.model",
       "LongReadSV: Model parameter file long.json is invalid, its model_id is 3000 bytes long (at most 1024 are "
       "accepted)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args);
    Outcome f = runWords(dir.path(), r.args);
    EXPECT_NE(f.status, 0);
    EXPECT_NE(f.err.find(r.message), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("bad_alloc"), std::string::npos) << f.err;
  }
  EXPECT_FALSE(testutil::file_exists(dir.file("x.model")));
  // Calling-stage errors: a malformed candidate file, an output in a
  // missing directory, reads without a sample or with two; none leaves an
  // output behind.
  o = runWords(dir.path(), base + "--stage 2 --model dummy.model out.vcf");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("LongReadSV: missing candidate file"), std::string::npos) << o.err;
  o = runWords(dir.path(), base + "--stage 2 --candidate cand.txt --model dummy.model out.vcf");
  EXPECT_EQ(o.status, 255);
  EXPECT_NE(o.err.find("Loading candidate ... "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("LongReadSV: malformed candidate file cand.txt"), std::string::npos) << o.err;
  sh(": > empty.txt");
  o = runWords(dir.path(), base + "--stage 2 --candidate empty.txt --model dummy.model nodir/out.vcf.gz");
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_NE(o.err.find("nodir/out.vcf.gz"), std::string::npos) << o.err;
  {
    const std::string sam = testutil::read_file(dir.file("in.sam"));
    std::string none, two;
    std::istringstream in(sam);
    for (std::string l; std::getline(in, l);) {
      // A read group without SM, and two read groups of two samples.
      if (l.rfind("@RG", 0) == 0) {
        none += "@RG\tID:g\n";
        two += l + "\n@RG\tID:g2\tSM:t\n";
        continue;
      }
      none += l + "\n";
      two += l + "\n";
    }
    testutil::write_file(dir.file("none.sam"), none);
    testutil::write_file(dir.file("two.sam"), two);
    ASSERT_EQ(sh("samtools view -b -o none.bam none.sam && samtools index none.bam && samtools view -b -o two.bam "
                 "two.sam && samtools index two.bam"),
              "");
    // A read group without a sample is refused by the input checks before
    // the algorithm sees it; two samples are refused by the calling stage.
    o = runWords(dir.path(), "-r ref.fa -i none.bam --algo LongReadSV --stage 2 --candidate empty.txt --model "
                             "dummy.model s.vcf.gz");
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("has no SM tag"), std::string::npos) << o.err;
    o = runWords(dir.path(), "-r ref.fa -i two.bam --algo LongReadSV --stage 2 --candidate empty.txt --model "
                             "dummy.model s.vcf.gz");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("LongReadSV: the reads must carry exactly one sample (SM of @RG), found 2"),
              std::string::npos)
        << o.err;
  }
  // No candidates: the header and an index without contigs.
  o = runWords(dir.path(), base + "--stage 2 --candidate empty.txt --model dummy.model e.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools view -H e.vcf.gz | wc -l && tabix -l e.vcf.gz | wc -l"), "0\n0\n");
  EXPECT_NE(sh("bcftools view -h e.vcf.gz | tail -1"), "");
  EXPECT_EQ(file("empty.txt.call"), "");
  o = runWords(dir.path(), "--help algo LongReadSV");
  EXPECT_EQ(o.status, 0);
  for (const char* opt : {"--min_map_qual", "--min_sv_size", "--min_dp", "--min_af", "--model"})
    EXPECT_NE(o.err.find(opt), std::string::npos) << opt << o.err;
  EXPECT_EQ(o.err.find("--stage"), std::string::npos);
  EXPECT_NE(o.err.find("Usage for LongReadSV:"), std::string::npos);
  const std::string left = sh("ls");
  for (const char* f : {"out.vcf", "s", "out.model", "c", "none.txt_all.csv", "s.vcf.gz", "cand.txt.call", "nodir"})
    EXPECT_EQ(("\n" + left).find(std::string("\n") + f + "\n"), std::string::npos) << f << "\n" << left;
}

namespace {

class LongReadSVSet : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"pbsim", "minimap2", "samtools", "bedtools", "bgzip", "tabix", "openssl"})
      if (!testutil::have_tool(t)) PELMORIX_TOOL_MISSING() << t;
    set = lrsvset::make();
    ASSERT_FALSE(set.empty());
    ASSERT_EQ(sh("ln -s " + set + "/ref.fa " + set + "/ref.fa.fai " + set + "/reads.bam " + set + "/reads.bam.bai " +
                 set + "/truth.vcf " + set + "/truth.vcf.gz " + set + "/truth.vcf.gz.tbi " + set + "/truth.bed ."),
              "");
  }
  std::string sh(const std::string& cmd, int* st = nullptr) {
    return testutil::run_output("cd '" + dir.path() + "' && " + cmd, st);
  }
  Outcome run(const std::string& args) { return runWords(dir.path(), args); }
  std::string file(const std::string& name) { return testutil::read_file(dir.file(name)); }
  // An accept-all model (no training data): every candidate scores above
  // the decision line, so none sits within 1e-4 of 0.5 and a staged run must
  // give the single run's records exactly.
  void acceptAllModel(const std::string& name) {
    testutil::write_file(dir.file(name + ".json"),
                         "{\"model_id\":\"" + name + "\",\"train_data\":\"\",\"valid_data\":\"\"}\n");
    ASSERT_EQ(run("-r ref.fa --algo LongReadSV --train_param " + name + ".json " + name + ".model").status, 0);
  }
  std::string set;
  testutil::TempDir dir;
};

// Points this process and its children at the key pair in dir.
void useKeys(const std::string& dir) {
  setenv("PELMORIX_MODEL_CERT", (dir + "/cert.pem").c_str(), 1);
  setenv("PELMORIX_MODEL_KEY", (dir + "/key.pem").c_str(), 1);
}

// The reads of contigs chrA and chrB (two fifths of the set) with their
// truth, stages 0 and 1 on them, an accept-all model, and one run from the
// reads with the haplotype BAM: made once per build tree and test program
// build, for the tests that start from them (CallingEndToEnd and
// StagedRunMatchesSingleRun). The folder holds sub.bam(.bai),
// sub_truth.vcf, s.txt*, c.txt, all.json, all.model with its key pair,
// r.txt(.apply), out.vcf.gz(.tbi), hap.bam and the run's standard error in
// run.err; "" when a step failed.
std::string subRun(const std::string& set) {
  const std::string key = set + testutil::driver_stamp() +
                          testutil::files_stamp({"/proc/self/exe", set + "/reads.bam", set + "/truth.vcf"});
  return testutil::built_once("longreadsv_subrun", key, [&](const std::string& d) {
    auto sh = [&](const std::string& cmd) { return testutil::run("cd '" + d + "' && " + cmd) == 0; };
    auto ok = [&](const std::string& args, std::string* err = nullptr) {
      const Outcome o = runWords(d, args);
      EXPECT_EQ(o.status, 0) << args << "\n" << o.err;
      if (err) *err = o.err;
      return o.status == 0;
    };
    if (!sh("ln -s " + set + "/ref.fa " + set + "/ref.fa.fai " + set + "/reads.bam " + set + "/reads.bam.bai " + set +
            "/truth.vcf . && samtools view -b -o sub.bam reads.bam chrA chrB && samtools index sub.bam && "
            "awk '/^#/ || $1==\"chrA\" || $1==\"chrB\"' truth.vcf > sub_truth.vcf") ||
        !makeKeys(d))
      return false;
    testutil::write_file(d + "/all.json",
                         "{\"model_id\":\"all\",\"train_data\":\"\",\"valid_data\":\"\",\"other_options\":{}}\n");
    std::string err;
    const bool made = ok("-r ref.fa -i sub.bam -t 8 --algo LongReadSV --stage 0 --signature s.txt out.vcf") &&
                      ok("-r ref.fa -t 8 --algo LongReadSV --stage 1 --signature s.txt --candidate c.txt out.vcf") &&
                      ok("-r ref.fa --algo LongReadSV --train_param all.json all.model") &&
                      ok("-t 8 -r ref.fa -i sub.bam --algo LongReadSV --model all.model --candidate r.txt "
                         "--bam_output hap.bam out.vcf.gz",
                         &err);
    testutil::write_file(d + "/run.err", err);
    return made && sh("rm -f ref.fa ref.fa.fai reads.bam reads.bam.bai truth.vcf main_out.txt main_err.txt");
  });
}

}  // namespace

// The shared run, made before the tests that start from it (their CTest
// fixture), so that none of them holds a slot while another makes it.
TEST(TestSets, LongReadSVSubRun) {
  for (const char* t : {"pbsim", "minimap2", "samtools", "bedtools", "bgzip", "tabix", "openssl"})
    if (!testutil::have_tool(t)) PELMORIX_TOOL_MISSING() << t;
  const std::string set = lrsvset::make();
  ASSERT_FALSE(set.empty());
  EXPECT_FALSE(subRun(set).empty());
}

TEST_F(LongReadSVSet, CoverageAndCandidates) {
  for (const char* t : {"1", "8"}) {
    Outcome o = run(std::string("-r ref.fa -i reads.bam -t ") + t +
                    " --algo LongReadSV --stage 0 --signature s" + t + ".txt out.vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    o = run(std::string("-r ref.fa -t ") + t + " --algo LongReadSV --stage 1 --signature s" + t + ".txt --candidate c" +
            t + ".txt out.vcf");
    ASSERT_EQ(o.status, 0) << o.err;
    if (t[0] == '8') {
      // The count line agrees with the file.
      const size_t at = o.err.find("Candidates ");
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(o.err.substr(at, o.err.find('\n', at) - at) + "\n",
                sh("python3 '" + kJudge + "' counts c8.txt 20000"));
      EXPECT_NE(o.err.find("Recovered sv : "), std::string::npos);
    }
  }
  for (const char* f : {"s%s.txt", "s%s.txt.align", "s%s.txt.cov", "c%s.txt"}) {
    char a[32], b[32];
    snprintf(a, sizeof a, f, "1");
    snprintf(b, sizeof b, f, "8");
    EXPECT_EQ(file(a), file(b)) << a;
  }
  // The candidate file reads back and writes again byte for byte.
  {
    FAHandle ref(dir.file("ref.fa").c_str());
    AlgoContext ctx;
    ctx.reference = &ref;
    std::vector<std::string> args = {"LongReadSV", "--stage", "1", "--signature", "s1.txt", "--candidate",
                                     dir.file("c1.txt"), "out.vcf"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    LongReadSV algo(ctx, static_cast<int>(argv.size()), argv.data());
    algo.loadCandidates(dir.file("c1.txt"));
    EXPECT_GT(algo.candidates.size(), 50u);
    algo.saveCandidates(dir.file("again.txt"));
    EXPECT_EQ(file("again.txt"), file("c1.txt"));
  }
  // Coverage: 100-base bins as bedtools counts the records of mapping
  // quality 20 or more that are mapped, primary or supplementary, not
  // QC-failed and not duplicates.
  const std::string counts = sh(
      "bedtools makewindows -g ref.fa.fai -w 100 > w.bed && samtools view -b -q 20 -F 0x704 reads.bam > f.bam && "
      "bedtools coverage -a w.bed -b f.bam -counts | cut -f4 | tr '\\n' ' '");
  const std::string cov = file("s1.txt.cov");
  ASSERT_GE(cov.size(), 12u);
  int32_t head[3];
  memcpy(head, cov.data(), sizeof head);
  std::string ours;
  size_t off = 12;
  for (int c = 0; c < head[2]; ++c) {
    int32_t m;
    memcpy(&m, cov.data() + off, 4);
    off += 4;
    std::vector<uint64_t> bins(static_cast<size_t>(m));
    memcpy(bins.data(), cov.data() + off, 8 * static_cast<size_t>(m));
    off += 8 * static_cast<size_t>(m);
    // Contigs of 120 kb: 1200 bins inside, two more that hold 0.
    ASSERT_EQ(m, 1202);
    EXPECT_EQ(bins[1200] + bins[1201], 0u);
    for (int i = 0; i < 1200; ++i) ours += std::to_string(bins[static_cast<size_t>(i)]) + " ";
  }
  EXPECT_EQ(off, cov.size());
  EXPECT_EQ(ours, counts);
  EXPECT_EQ(std::to_string(head[1]) + "\n", sh("samtools view -c -q 20 -F 0x704 reads.bam"));
  // Read length with hard clips.
  const double exact = std::stod(sh(
      "samtools view -q 20 -F 0x704 reads.bam | awk '{n = 0; c = $6; while (match(c, /[0-9]+[MIS=XH]/)) "
      "{ n += substr(c, RSTART, RLENGTH - 1); c = substr(c, RSTART + RLENGTH) } s += n; k++ } END {printf \"%.3f\", s / k}'"));
  EXPECT_NEAR(head[0], exact, exact * 0.005);
  // The planted deletions and insertions come back as passing candidates
  // (all 27 of the set; the duplications, counted as insertions, 27 of 31:
  // they come back as deletion-shaped junctions, not as insertions).
  std::istringstream judged(sh("python3 '" + kJudge + "' recall truth.vcf c1.txt"));
  int found = 0, total = 0, plainFound = 0, plain = 0;
  judged >> found >> total >> plainFound >> plain;
  EXPECT_GE(plain, 25);
  EXPECT_GE(plainFound, plain * 95 / 100) << sh("python3 '" + kJudge + "' recall truth.vcf c1.txt");
  EXPECT_GE(found, total * 82 / 100) << sh("python3 '" + kJudge + "' recall truth.vcf c1.txt");
  // Reads of both strands support each found deletion and insertion: of
  // the reads of the carrying haplotypes that span an event, the
  // candidate holds 90% or more for 24 of 27 events (the misses are
  // insertions of 5-8 kb, which most reads hold as clips), and both
  // strands for 26 of 27.
  const std::string sup = sh("python3 '" + kJudge + "' support truth.vcf c1.txt reads.bam");
  const size_t at = sup.rfind("support ");
  ASSERT_NE(at, std::string::npos) << sup;
  int events = 0, good = 0, both = 0;
  ASSERT_EQ(sscanf(sup.c_str() + at, "support %d %d %d", &events, &good, &both), 3) << sup;
  EXPECT_GE(events, 25) << sup;
  EXPECT_GE(good, events * 84 / 100) << sup;
  EXPECT_GE(both, events * 91 / 100) << sup;
}

TEST_F(LongReadSVSet, TrainingTables) {
  ASSERT_EQ(run("-r ref.fa -i reads.bam --algo LongReadSV --stage 0 --signature s.txt out.vcf").status, 0);
  ASSERT_EQ(run("-r ref.fa --algo LongReadSV --stage 1 --signature s.txt --candidate c.txt out.vcf").status, 0);
  Outcome o = run("-r ref.fa --algo LongReadSV --stage 99 --candidate c.txt --truth_bed truth.bed --truth_vcf "
                  "truth.vcf.gz out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string header =
      "flag,label,type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r,predict\n";
  for (const char* t : {"all", "train", "valid", "test"})
    EXPECT_EQ(file(std::string("c.txt_") + t + ".csv").substr(0, header.size()), header) << t;
  const std::string model = kSource + "/longreadsv_model.py";
  EXPECT_EQ(sh("python3 '" + model + "' split c.txt_all.csv c.txt_train.csv c.txt_valid.csv c.txt_test.csv"),
            "ok\n");
  const size_t at = o.err.find("Tot_range ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(o.err.substr(at, o.err.find('\n', at) - at + 1), sh("python3 '" + model + "' bits c.txt_all.csv"));
  EXPECT_NE(o.err.find("sv_lens 37 : "), std::string::npos);
  // Positives exist, and rows of chrA and chrB never reach the test table.
  EXPECT_NE(file("c.txt_all.csv").find("\n7,"), std::string::npos);
  EXPECT_EQ(sh("grep -c ',chr[AB]:' c.txt_test.csv"), "0\n");
  // The training stage runs on these tables.
  ASSERT_TRUE(makeKeys(dir.path()));
  testutil::write_file(dir.file("p.json"),
                       "{\"model_id\":\"set\",\"train_data\":\"c.txt_train.csv\",\"valid_data\":\"c.txt_valid.csv\","
                       "\"test_data\":\"c.txt_test.csv\",\"hyper_param\":{\"num_trees\":\"50\","
                       "\"early_stopping_round\":\"10\"}}\n");
  o = run("-r ref.fa --algo LongReadSV --train_param p.json m.model");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Evaluate on test_data score "), std::string::npos) << o.out;
}

TEST(LongReadSVTrain, ModelMatchesPythonLightGBM) {
  testutil::TempDir dir;
  ASSERT_TRUE(makeKeys(dir.path()));
  auto sh = [&](const std::string& cmd) { return testutil::run_output("cd '" + dir.path() + "' && " + cmd); };
  const std::string model = kSource + "/longreadsv_model.py";
  const std::string py = testutil::test_python();
  ASSERT_EQ(sh("'" + py + "' -c 'import lightgbm, numpy' 2>&1"), "") << "PyPI lightgbm and numpy are needed";
  testutil::write_file(dir.file("ref.fa"), ">c1\n" + bases(1000, 1) + "\n");
  ASSERT_EQ(sh("samtools faidx ref.fa && python3 '" + model + "' tables 5 syn"), "");
  testutil::write_file(dir.file("p.json"),
                       "{\"model_id\":\"syn\",\"train_data\":\"syn_train.csv\",\"valid_data\":\"syn_valid.csv\","
                       "\"test_data\":\"syn_test.csv\",\"features\":\"\",\"other_options\":{\"call_mode\":\"1\"},"
                       "\"hyper_param\":{\"num_trees\":\"400\",\"early_stopping_round\":\"30\",\"num_leaves\":\"15\","
                       "\"max_depth\":\"3\"}}\n");
  std::string bodies[2], outs[2], errs[2];
  for (int k = 0; k < 2; ++k) {
    // Two threads: LightGBM's spinning OpenMP threads make wider runs slow
    // on a busy machine.
    const std::string t = k ? "2" : "1";
    Outcome o = runWords(dir.path(), "-r ref.fa -t " + t + " --algo LongReadSV --train_param p.json --debug 2 m" + t +
                                         ".model");
    ASSERT_EQ(o.status, 0) << o.err;
    outs[k] = o.out;
    errs[k] = o.err;
    std::string head;
    ASSERT_TRUE(load_model_data(dir.file("m" + t + ".model").c_str(), head, bodies[k]));
    EXPECT_EQ(head.substr(0, 13), "##Created on ");
  }
  // Keys in byte order, compact; the tunable num_leaves reaches the text,
  // max_depth does not.
  EXPECT_EQ(bodies[0].substr(0, 8), "{\"LGBM\":");
  EXPECT_NE(bodies[0].find("\",\"ModelType\":\"LGBM\",\"features\":\"type,len,"), std::string::npos);
  EXPECT_NE(bodies[0].find("\"other_options\":{\"call_mode\":\"1\"}}"), std::string::npos);
  EXPECT_NE(outs[0].find(" num_leaves=15 "), std::string::npos);
  EXPECT_NE(outs[0].find(" max_depth=-1 "), std::string::npos);
  // The tree sections do not depend on the thread count.
  auto trees = [](const std::string& body) {
    const std::string text = nlohmann::json::parse(body)["LGBM"].get<std::string>();
    return text.substr(text.find("Tree=0"), text.find("end of trees") - text.find("Tree=0"));
  };
  EXPECT_EQ(trees(bodies[0]), trees(bodies[1]));
  // Python judges the model: decisions on the test rows, the trees of
  // lightgbm.train with the same texts and early stopping.
  testutil::write_file(dir.file("body.json"), bodies[0]);
  const size_t p0 = outs[0].find("Params used:\n") + 13;
  const size_t p1 = outs[0].find('\n', p0), p2 = outs[0].find('\n', p1 + 1);
  testutil::write_file(dir.file("params.txt"), outs[0].substr(p0, p2 - p0) + "\n");
  const std::string judged =
      sh("'" + py + "' '" + model + "' model body.json params.txt syn_train.csv syn_valid.csv syn_test.csv");
  int c[4] = {-1, -1, -1, -1};
  ASSERT_EQ(sscanf(judged.c_str(), "decisions %d %d %d %d", &c[0], &c[1], &c[2], &c[3]), 4) << judged;
  char line[128];
  snprintf(line, sizeof line, " matrix %d %d %d %d\n", c[0], c[1], c[2], c[3]);
  const size_t at = outs[0].find("Evaluate on test_data score ");
  ASSERT_NE(at, std::string::npos) << outs[0];
  EXPECT_NE(outs[0].substr(at).find(line), std::string::npos) << outs[0] << judged;
  EXPECT_NE(judged.find("trees_equal 1"), std::string::npos) << judged;
  int best = -1, ours = -2;
  const size_t b = judged.find("python_best ");
  ASSERT_NE(b, std::string::npos);
  ASSERT_EQ(sscanf(judged.c_str() + b, "python_best %d\nours %d", &best, &ours), 2) << judged;
  EXPECT_EQ(best, ours);
  // Better than accepting everything on the validation rows.
  int v[4];
  const size_t va = outs[0].find("Evaluate on valid_data score ");
  ASSERT_NE(va, std::string::npos);
  double score = 1;
  ASSERT_EQ(sscanf(outs[0].c_str() + va, "Evaluate on valid_data score %lf matrix %d %d %d %d", &score, &v[0], &v[1],
                   &v[2], &v[3]),
            5);
  EXPECT_LT(score, static_cast<double>(v[0] + v[1]) / (v[0] + v[1] + v[2] + v[3]));
  // A model that keeps some rows trains without a warning; one trained on
  // tables without a true candidate rejects every row, and training says
  // so in one line (the model is still written).
  EXPECT_EQ(errs[0].find("rejects every candidate"), std::string::npos) << errs[0];
  {
    ASSERT_EQ(sh("for f in train valid; do sed 's/^7,/1,/' syn_$f.csv > neg_$f.csv; done"), "");
    testutil::write_file(dir.file("n.json"), "{\"model_id\":\"n\",\"train_data\":\"neg_train.csv\",\"valid_data\":"
                                             "\"neg_valid.csv\",\"hyper_param\":{\"num_trees\":\"20\"}}\n");
    Outcome n = runWords(dir.path(), "-r ref.fa --algo LongReadSV --train_param n.json n.model");
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_TRUE(testutil::file_exists(dir.file("n.model")));
    const size_t w = n.err.find("LongReadSV: warning: the trained model rejects every candidate");
    ASSERT_NE(w, std::string::npos) << n.err;
    EXPECT_EQ(n.err.find("warning", w + 20), std::string::npos) << n.err;
  }
  // A validation set without labelled rows ends with LightGBM's text.
  testutil::write_file(dir.file("empty.csv"),
                       "flag,label,type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r,"
                       "predict\n3,x,0,1,1,1,0,0,0,0,0,0,0\n");
  testutil::write_file(dir.file("q.json"), "{\"model_id\":\"e\",\"train_data\":\"syn_train.csv\",\"valid_data\":"
                                           "\"empty.csv\"}\n");
  Outcome o = runWords(dir.path(), "-r ref.fa --algo LongReadSV --train_param q.json e.model");
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_NE(o.err.find("LongReadSV: Failed to create validation set"), std::string::npos) << o.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("e.model")));
}

namespace {

// Fields of the body lines of a VCF (bgzipped or not).
std::vector<std::vector<std::string>> vcfBody(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream ls(l);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    out.push_back(f);
  }
  return out;
}

std::string infoField(const std::string& info, const std::string& key) {
  std::istringstream in(info);
  for (std::string kv; std::getline(in, kv, ';');)
    if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
  return "";
}

// The judge's lines: key -> numbers.
std::map<std::string, std::vector<double>> judged(const std::string& text) {
  std::map<std::string, std::vector<double>> r;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::istringstream ls(l);
    std::string k;
    ls >> k;
    for (double v; ls >> v;) r[k].push_back(v);
  }
  return r;
}

}  // namespace

// The calling stage end to end on the simulated set: the VCF judged by
// bcftools, tabix and truvari (beside sniffles on the same reads), the
// haplotype BAM by samtools and Picard, the side files, thread invariance of
// records and haplotype BAM, the model options, and shard selection.
TEST_F(LongReadSVSet, CallingEndToEnd) {
  for (const char* t : {"bcftools", "sniffles", "picard-tools"})
    if (!testutil::have_tool(t)) PELMORIX_TOOL_MISSING() << t;
  const std::string truvari = PELMORIX_TRUVARI_PYTHON;
  ASSERT_TRUE(testutil::file_exists(truvari)) << "truvari is needed (deps/pypi-truvari-packages.txt): run scripts/setup-deps";
  // The reads and truth of contigs chrA and chrB (two fifths of the set:
  // deletions of 77 bp - 4.9 kb, insertions of 140 bp - 8.4 kb, a 3.4 kb
  // duplication, two inversions and the translocation) keep the run within
  // the test budget: their stages 0 and 1, the accept-all model "all" and
  // one run from the reads come from the shared run.
  const std::string shared = subRun(set);
  ASSERT_FALSE(shared.empty());
  ASSERT_EQ(sh("cp -r '" + shared + "/.' ."), "");
  useKeys(dir.path());
  // Accept-all models (no training data) with the model options.
  const std::pair<const char*, const char*> models[] = {
      {"g1", "\"group_mode\":\"1\""}, {"g2", "\"group_mode\":\"2\""}, {"cm1", "\"call_mode\":\"1\""}};
  for (const auto& [m, opts] : models) {
    testutil::write_file(dir.file(std::string(m) + ".json"), std::string("{\"model_id\":\"") + m +
                                                                 "\",\"train_data\":\"\",\"valid_data\":\"\","
                                                                 "\"other_options\":{" + opts + "}}\n");
    ASSERT_EQ(run(std::string("-r ref.fa --algo LongReadSV --train_param ") + m + ".json " + m + ".model").status, 0);
  }
  // The run from the reads ("all", with the haplotype BAM).
  Outcome o;
  o.status = 0;
  o.err = file("run.err");
  EXPECT_EQ(sh("bcftools view out.vcf.gz > /dev/null 2>&1; echo $?"), "0\n");
  int st = 0;
  const std::string norm = sh("bcftools norm --check-ref e -f ref.fa out.vcf.gz -o /dev/null 2>&1", &st);
  EXPECT_EQ(st, 0) << norm;
  EXPECT_EQ(norm.find("mismatch"), std::string::npos) << norm;
  const std::string text = sh("zcat out.vcf.gz");
  const auto body = vcfBody(text);
  ASSERT_GT(body.size(), 8u);
  for (const auto& f : body) {
    ASSERT_EQ(f.size(), 10u);
    const long pos = std::stol(f[1]);
    if (f[4].find('[') != std::string::npos || f[4].find(']') != std::string::npos) continue;
    EXPECT_EQ(std::stol(infoField(f[7], "END")), pos + static_cast<long>(f[3].size()) - 1) << f[1];
    EXPECT_EQ(std::stol(infoField(f[7], "SVLEN")), static_cast<long>(f[4].size()) - static_cast<long>(f[3].size()))
        << f[1];
  }
  for (const char* h : {"##PelmorixCommandLine.LongReadSV=<ID=LongReadSV,", "##PelmorixModelID=all\n",
                        "##contig=<ID=20,length=120000>", "##contig=<ID=chrB,length=120000>", "##INFO=<ID=SVTYPE,",
                        "##INFO=<ID=SVLEN,", "##INFO=<ID=AF,", "##INFO=<ID=END,", "##FORMAT=<ID=GT,",
                        "##FORMAT=<ID=AD,", "##FORMAT=<ID=PID,", "##FORMAT=<ID=PGT,",
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n"})
    EXPECT_NE(text.find(h), std::string::npos) << h;
  // tabix region queries against an awk filter of the records.
  for (const char* region : {"chrA:1-60000", "chrB:30000-90000", "chrA:50000-120000", "20:1-100000"}) {
    const std::string r = region;
    const std::string c = r.substr(0, r.find(':'));
    const std::string a = r.substr(r.find(':') + 1, r.find('-') - r.find(':') - 1), b = r.substr(r.find('-') + 1);
    EXPECT_EQ(sh("tabix out.vcf.gz " + r),
              sh("zcat out.vcf.gz | awk -F'\\t' '!/^#/ && $1==\"" + c + "\" && $2<=" + b + " && $2+length($4)-1>=" + a +
                 "'"))
        << r;
  }
  // ".apply" holds the candidates the model kept (all of the filtered ones).
  const size_t at = o.err.find("Apply model ... \n ");
  ASSERT_NE(at, std::string::npos) << o.err;
  const int kept = std::stoi(o.err.substr(at + 18));
  EXPECT_GT(kept, 10);
  EXPECT_EQ(sh("wc -l < r.txt.apply"), std::to_string(kept) + "\n");
  EXPECT_NE(o.err.find(std::string("Filtering candidates ...  ") + std::to_string(kept) + " candidates\n"),
            std::string::npos);
  // Accuracy by truvari, ours and sniffles' on the same reads.
  ASSERT_EQ(sh("sniffles --threads 8 -i sub.bam --reference ref.fa -v sn.vcf > sn.log 2>&1; echo $?"), "0\n");
  const std::string judge = "'" + std::string(testutil::test_python()) + "' '" + kSource + "/longreadsv_truvari.py' '" +
                            truvari + "' ref.fa sub_truth.vcf ";
  const std::string ourText = sh(judge + "out.vcf.gz jo 50,1000,10000 2>&1");
  const std::string snText = sh(judge + "sn.vcf js 50,1000,10000 2>&1");
  auto ours = judged(ourText), sn = judged(snText);
  SCOPED_TRACE("ours:\n" + ourText + "sniffles:\n" + snText);
  // Every band is called in full on these two contigs (recall and
  // precision 1.0 when measured; floors 0.05 lower): a deletion's reads of
  // both strands support it, so chrB's 3.6 kb deletion, which only its
  // forward reads supported before, passes too.
  for (const char* k : {"DEL_50_1000", "DEL_1000_10000", "INS_50_1000", "INS_1000_10000"}) {
    ASSERT_EQ(ours[k].size(), 7u) << k;
    EXPECT_GE(ours[k][0], 0.95) << k << " recall";
    EXPECT_GE(ours[k][1], 0.95) << k << " precision";
    EXPECT_GE(ours[k][2], sn[k][2] - 0.05) << k << " F1 against sniffles";
  }
  EXPECT_GE(ours["DUP"][0], 0.95);
  EXPECT_GE(ours["gt"][0], 0.95);
  EXPECT_GE(ours["insid"][0], 0.95);
  // Haplotype BAM.
  EXPECT_EQ(sh("samtools quickcheck hap.bam && echo ok"), "ok\n");
  const std::string pic = sh("picard-tools ValidateSamFile I=hap.bam MODE=SUMMARY IGNORE=MISSING_PLATFORM_VALUE "
                             "2>/dev/null");
  // Warnings only (the haplotype records carry no NM and no read group).
  EXPECT_NE(pic.find("ValidateSamFile"), std::string::npos) << pic;
  EXPECT_EQ(pic.find("ERROR:"), std::string::npos) << pic;
  EXPECT_NE(sh("samtools view -H hap.bam"), "");
  EXPECT_NE(sh("samtools view -H hap.bam").find("\tID:pelmorix-LongReadSV\t"), std::string::npos);
  EXPECT_EQ(sh("samtools view hap.bam | awk '!/\\tZH:Z:A[0-9]+_[0-9]+_H-?[0-9]+/' | wc -l"), "0\n");
  EXPECT_EQ(sh("samtools view hap.bam | awk '{print $3, $4}' > a.txt && sort -s -k1,1 -k2,2n a.txt | cmp - a.txt "
               "&& echo sorted"),
            "sorted\n");
  const std::string haps = sh("samtools view hap.bam | awk '$1==\"HAPLOTYPE\" {print $3, $4, $6}'");
  for (const auto& f : body) {
    if (infoField(f[7], "SVTYPE") != "INS") continue;
    const std::string ins = infoField(f[7], "SVLEN") + "I";
    bool found = false;
    std::istringstream in(haps);
    for (std::string c, cig; in >> c;) {
      long p;
      in >> p >> cig;
      if (c == f[0] && p <= std::stol(f[1]) && (cig.find("M" + ins) != std::string::npos || cig.rfind(ins, 0) == 0))
        found = true;
    }
    EXPECT_TRUE(found) << f[0] << ":" << f[1] << " " << ins;
  }
  // Small candidates only (both breakends within 1000 bases, svlen below
  // 1000): thread invariance of records and haplotype BAM, the ".call"
  // file, shard selection and the model options.
  ASSERT_EQ(sh("awk -F'\\t' '$1==$4 && $5-$2<1000 && $7<1000' c.txt > small.txt && wc -l < small.txt") != "0\n", true);
  std::string vcf[2], bam[2], errs[2];
  for (int k = 0; k < 2; ++k) {
    const std::string t = k ? "8" : "1";
    o = run("-t " + t + " -r ref.fa -i sub.bam --algo LongReadSV --model all.model --stage 2 --candidate small.txt "
            "--bam_output h" + t + ".bam s" + t + ".vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    vcf[k] = sh("zcat s" + t + ".vcf.gz | grep -v '^##PelmorixCommandLine'");
    bam[k] = sh("samtools view h" + t + ".bam");
    errs[k] = o.err;
  }
  EXPECT_EQ(vcf[0], vcf[1]);
  EXPECT_EQ(bam[0], bam[1]);
  EXPECT_GT(vcfBody(vcf[0]).size(), 3u);
  {
    const std::string call = file("small.txt.call");
    const size_t n = static_cast<size_t>(std::count(call.begin(), call.end(), '\n'));
    const size_t a = errs[1].find("Apply model ... \n ");
    ASSERT_NE(a, std::string::npos);
    EXPECT_EQ(std::stoul(errs[1].substr(a + 18)), n);
    EXPECT_EQ(sh("awk '!/\\t0$/' small.txt.call | wc -l"), "0\n");
  }
  setenv("dbgshard", "1", 1);
  o = run("-t 1 -r ref.fa -i sub.bam --algo LongReadSV --model all.model --stage 2 --debug 1 --candidate small.txt "
          "d.vcf.gz");
  unsetenv("dbgshard");
  ASSERT_EQ(o.status, 0) << o.err;
  {
    const auto d = vcfBody(sh("zcat d.vcf.gz"));
    EXPECT_FALSE(d.empty());
    std::set<int> shards;
    for (const auto& f : d) shards.insert(std::stoi(infoField(f[7], "CID")) / 10000);
    // chrA and chrB form one shard each; only the second is called.
    EXPECT_EQ(shards, (std::set<int>{1}));
    EXPECT_EQ(sh("bcftools view d.vcf.gz > /dev/null 2>&1; echo $?"), "0\n");
  }
  for (const char* m : {"g1", "g2", "cm1"}) {
    // call_mode 1 calls every candidate from its supporting reads; with
    // debug 3 each of its clusters leaves a block in ".case".
    const std::string dbg = m[0] == 'c' ? " --debug 3" : "";
    o = run(std::string("-t 8 -r ref.fa -i sub.bam --algo LongReadSV --stage 2 --candidate small.txt --model ") + m +
            ".model" + dbg + " m" + m + ".vcf.gz");
    ASSERT_EQ(o.status, 0) << m << o.err;
    EXPECT_EQ(sh(std::string("bcftools norm --check-ref e -f ref.fa m") + m + ".vcf.gz -o /dev/null >/dev/null 2>&1; echo $?"),
              "0\n")
        << m;
    EXPECT_GT(vcfBody(sh(std::string("zcat m") + m + ".vcf.gz")).size(), 2u) << m;
  }
  {
    const std::string cs = file("mcm1.vcf.gz.case");
    std::istringstream in(cs);
    int blocks = 0, bad = 0;
    for (std::string l; std::getline(in, l);) {
      if (l[0] == '>') {
        ++blocks;
        int a, b, k;
        char c[32];
        bad += sscanf(l.c_str(), ">%31[^:]:%d_%d:%d", c, &a, &b, &k) != 4 || (k != 0 && k != 1) || a >= b;
      } else {
        bad += l.find_first_not_of("ACGTN") != std::string::npos;
      }
    }
    EXPECT_GT(blocks, 2) << cs.substr(0, 500);
    EXPECT_EQ(bad, 0) << cs.substr(0, 500);
  }
}

// A model trained by stage 98 against the accept-all model, both judged on
// the reads of chrA and chrB (the shared run) by truvari. The training rows
// share no contig with those reads: the tables of a second set (the
// training seed, the same recipe) and those of contigs 20-22 of this set;
// the training seed's validation table stops the boosting. (The tables of
// one 600 kb set alone hold too few labelled rows for a leaf of 20 rows
// and a weight of 10: their model is constant.)
TEST_F(LongReadSVSet, TrainedModelAgainstAcceptAll) {
  const std::string truvari = PELMORIX_TRUVARI_PYTHON;
  ASSERT_TRUE(testutil::file_exists(truvari)) << "truvari is needed (deps/pypi-truvari-packages.txt): run scripts/setup-deps";
  const std::string shared = subRun(set);
  ASSERT_FALSE(shared.empty());
  const std::string seed = drivertest::makeSetOnce("longreadsv_23", kSource, {"longreadsv_sim.py", "longreadsv_set.sh"},
                                                   "longreadsv_set.sh 23 120000 10");
  ASSERT_FALSE(seed.empty());
  ASSERT_EQ(sh("cp -r '" + shared + "/.' . && mkdir t23 t11 && cd t23 && ln -s " + seed + "/ref.fa " + seed +
               "/ref.fa.fai " + seed + "/reads.bam " + seed + "/reads.bam.bai " + seed + "/truth.vcf.gz " + seed +
               "/truth.vcf.gz.tbi " + seed + "/truth.bed . && cd ../t11 && ln -s ../ref.fa ../ref.fa.fai "
               "../truth.vcf.gz ../truth.vcf.gz.tbi ../truth.bed . && samtools view -b -o r.bam ../reads.bam 20 21 22 "
               "&& samtools index r.bam"),
            "");
  useKeys(dir.path());
  // Stages 0, 1 and 99 in each folder.
  for (const auto& [d, bam] : {std::pair<const char*, const char*>{"t23", "reads.bam"}, {"t11", "r.bam"}}) {
    const std::string w = dir.file(d);
    for (const std::string& args :
         {std::string("-t 8 -r ref.fa -i ") + bam + " --algo LongReadSV --stage 0 --signature s.txt o.vcf",
          std::string("-t 8 -r ref.fa --algo LongReadSV --stage 1 --signature s.txt --candidate c.txt o.vcf"),
          std::string("-r ref.fa --algo LongReadSV --stage 99 --candidate c.txt --truth_bed truth.bed --truth_vcf "
                      "truth.vcf.gz o.vcf")}) {
      const Outcome o = runWords(w, args);
      ASSERT_EQ(o.status, 0) << d << " " << args << "\n" << o.err;
    }
  }
  EXPECT_EQ(sh("grep -c ',chr[AB]:' t11/c.txt_all.csv"), "0\n");
  ASSERT_EQ(sh("(cat t23/c.txt_all.csv; tail -n +2 t11/c.txt_all.csv) > train.csv && cp t23/c.txt_valid.csv "
               "valid.csv"),
            "");
  testutil::write_file(dir.file("t.json"),
                       "{\"model_id\":\"trained\",\"train_data\":\"train.csv\",\"valid_data\":\"valid.csv\"}\n");
  Outcome o = run("-t 2 -r ref.fa --algo LongReadSV --train_param t.json t.model");
  ASSERT_EQ(o.status, 0) << o.err;
  // Not a constant model: on its own training rows it keeps some and drops
  // some.
  {
    const size_t at = o.out.find("Evaluate on train_data score ");
    ASSERT_NE(at, std::string::npos) << o.out;
    double score = 0;
    int m[4] = {0, 0, 0, 0};
    ASSERT_EQ(sscanf(o.out.c_str() + at, "Evaluate on train_data score %lf matrix %d %d %d %d", &score, &m[0], &m[1],
                     &m[2], &m[3]),
              5);
    EXPECT_GT(m[0] + m[2], 0) << o.out;
    EXPECT_GT(m[1] + m[3], 0) << o.out;
  }
  // The candidates the trained model keeps: a stage-2 run at one thread
  // that calls no shard writes them to ".apply". When they are the ones
  // the accept-all model kept, the calls are those of the shared run (the
  // calling is deterministic); otherwise the trained model's run calls.
  ASSERT_EQ(sh("cp c.txt ct.txt"), "");
  setenv("dbgshard", "-1", 1);
  o = run("-t 1 -r ref.fa -i sub.bam --algo LongReadSV --model t.model --stage 2 --candidate ct.txt x.vcf.gz");
  unsetenv("dbgshard");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string trainedVcf = "out.vcf.gz";
  if (file("ct.txt.apply") != file("r.txt.apply")) {
    o = run("-t 8 -r ref.fa -i sub.bam --algo LongReadSV --model t.model --stage 2 --candidate ct.txt t.vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    trainedVcf = "t.vcf.gz";
  }
  const std::string judge = "'" + std::string(testutil::test_python()) + "' '" + kSource + "/longreadsv_truvari.py' '" +
                            truvari + "' ref.fa sub_truth.vcf ";
  const std::string allText = sh(judge + "out.vcf.gz ja 50,1000,10000 2>&1");
  const std::string trainedText =
      trainedVcf == "out.vcf.gz" ? allText : sh(judge + trainedVcf + " jt 50,1000,10000 2>&1");
  auto all = judged(allText), trained = judged(trainedText);
  SCOPED_TRACE("accept-all:\n" + allText + "trained (" + trainedVcf + "):\n" + trainedText);
  ASSERT_EQ(all["all"].size(), 7u);
  ASSERT_EQ(trained["all"].size(), 7u);
  EXPECT_GT(all["all"][0], 0.5);
  EXPECT_GE(trained["all"][1], all["all"][1]) << "precision";
  EXPECT_GE(trained["all"][2], all["all"][2] - 0.01) << "F1";
}

namespace {

// The header of a VCF with its provenance line's date and thread count
// left out, and its records.
std::pair<std::string, std::string> headerAndRecords(const std::string& text) {
  std::string head, body;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("##PelmorixCommandLine.", 0) == 0) {
      const size_t d = l.find("Date=\"");
      if (d != std::string::npos) l.erase(d, l.find('"', d + 6) + 1 - d);
      const size_t t = l.find(" -t ");
      if (t != std::string::npos) l.erase(t, l.find(' ', t + 4) - t);
    }
    (l[0] == '#' ? head : body) += l + "\n";
  }
  return {head, body};
}

}  // namespace

// The calling stage at 1 and 8 threads: the same header (the provenance date
// apart), records, kept candidates and ".call" file. The candidates are the
// breakend pairs below 1 kb (both breakends within 1000 bases, no inserted
// length) of every contig but 22: the insertion candidates and contig 22 hold
// the clusters whose alignments take minutes in the sanitizer build. The long
// candidates run at both thread counts in CallingEndToEnd.
TEST_F(LongReadSVSet, CallingThreadCountsAgree) {
  ASSERT_TRUE(makeKeys(dir.path()));
  acceptAllModel("all");
  ASSERT_EQ(run("-t 8 -r ref.fa -i reads.bam --algo LongReadSV --stage 0 --signature s.txt x.vcf").status, 0);
  ASSERT_EQ(run("-t 8 -r ref.fa --algo LongReadSV --stage 1 --signature s.txt --candidate c.txt x.vcf").status, 0);
  ASSERT_NE(sh("awk -F'\\t' '$1!=\"22\" && $1==$4 && $5-$2<1000 && $7==0' c.txt > small.txt && "
               "wc -l < small.txt"),
            "0\n");
  std::pair<std::string, std::string> vcf[2];
  std::string apply[2], call[2];
  for (int k = 0; k < 2; ++k) {
    const std::string t = k ? "8" : "1";
    const Outcome o = run("-t " + t + " -r ref.fa -i reads.bam --algo LongReadSV --model all.model --stage 2 "
                          "--candidate small.txt o.vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    vcf[k] = headerAndRecords(sh("zcat o.vcf.gz"));
    apply[k] = file("small.txt.apply");
    call[k] = file("small.txt.call");
  }
  EXPECT_NE(vcf[0].first.find("##PelmorixCommandLine.LongReadSV="), std::string::npos);
  EXPECT_EQ(vcf[0].first, vcf[1].first);
  EXPECT_EQ(vcf[0].second, vcf[1].second);
  EXPECT_GE(vcfBody(vcf[0].second).size(), 6u);
  std::set<std::string> contigs;
  for (const auto& f : vcfBody(vcf[0].second)) contigs.insert(f[0]);
  EXPECT_EQ(contigs, (std::set<std::string>{"20", "21", "chrA", "chrB"}));
  EXPECT_EQ(apply[0], apply[1]);
  EXPECT_FALSE(apply[0].empty());
  EXPECT_EQ(call[0], call[1]);
}

// The calling stage over every candidate of the set gives the same records
// with the full-matrix alignments (swimpl=neon-ra: the vector engine
// without the windowed fast path) as with the default engine.
TEST_F(LongReadSVSet, FullMatrixAlignmentsGiveTheSameCalls) {
  ASSERT_TRUE(makeKeys(dir.path()));
  acceptAllModel("all");
  ASSERT_EQ(run("-t 8 -r ref.fa -i reads.bam --algo LongReadSV --stage 0 --signature s.txt x.vcf").status, 0);
  ASSERT_EQ(run("-t 8 -r ref.fa --algo LongReadSV --stage 1 --signature s.txt --candidate c.txt x.vcf").status, 0);
  std::string records[2];
  for (int k = 0; k < 2; ++k) {
    if (k) setenv("swimpl", "neon-ra", 1);
    const Outcome o = run("-t 8 -r ref.fa -i reads.bam --algo LongReadSV --model all.model --stage 2 --candidate "
                          "c.txt o" + std::to_string(k) + ".vcf.gz");
    unsetenv("swimpl");
    ASSERT_EQ(o.status, 0) << o.err;
    records[k] = headerAndRecords(sh("zcat o" + std::to_string(k) + ".vcf.gz")).second;
  }
  EXPECT_GE(vcfBody(records[0]).size(), 25u);
  EXPECT_EQ(records[0], records[1]);
}

// Stages 0, 1 and 2 run one after the other give the records of the single
// run (on the reads of chrA and chrB, to keep within the test budget); a
// ".call" file that cannot be opened ends stage 2 with the error and leaves
// no VCF.
TEST_F(LongReadSVSet, StagedRunMatchesSingleRun) {
  // The single run (out.vcf.gz, r.txt.apply) and stages 0 and 1 (c.txt) on
  // the same reads and model come from the shared run.
  const std::string shared = subRun(set);
  ASSERT_FALSE(shared.empty());
  ASSERT_EQ(sh("cp -r '" + shared + "/.' ."), "");
  useKeys(dir.path());
  Outcome o =
      run("-t 8 -r ref.fa -i sub.bam --algo LongReadSV --model all.model --stage 2 --candidate c.txt st.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string one = headerAndRecords(sh("zcat out.vcf.gz")).second;
  EXPECT_GT(vcfBody(one).size(), 8u);
  EXPECT_EQ(headerAndRecords(sh("zcat st.vcf.gz")).second, one);
  // The model kept the same candidates, written the same way.
  EXPECT_EQ(file("c.txt.apply"), file("r.txt.apply"));
  // Every ".call" line ends with a tab and "0", one per kept candidate.
  EXPECT_EQ(sh("wc -l < c.txt.call"), sh("wc -l < c.txt.apply"));
  EXPECT_EQ(sh("awk '!/\\t0$/' c.txt.call | wc -l"), "0\n");
  // A directory where the ".call" file goes: refused even as root.
  ASSERT_EQ(sh("cp c.txt bad.txt && mkdir bad.txt.call"), "");
  o = run("-t 8 -r ref.fa -i sub.bam --algo LongReadSV --model all.model --stage 2 --candidate bad.txt bad.vcf.gz");
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_NE(o.err.find("LongReadSV: Failed to open candidate call file"), std::string::npos) << o.err;
  EXPECT_EQ(sh("ls -a | grep 'bad\\.vcf'"), "");
}
