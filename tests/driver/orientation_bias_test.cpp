// OrientationBias end to end: counts against samtools mpileup, the learned
// priors against a scipy implementation of the same model, artifact
// recovery (with Picard's artifact metrics as a cross-check), sharded runs
// and merging of partial files, thread independence, construction errors
// and small fixtures for the counting rules.
#include <gtest/gtest.h>


#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;

const std::string kSet = PELMORIX_BINARY_DIR "/tests/orientation_set";
const std::string kJudge = PELMORIX_SOURCE_DIR "/tests/driver/orientation_judge.py";
const char* kTools[][2] = {{"dwgsim", "dwgsim"}, {"bwa", "bwa"}, {"samtools", "samtools"}};

std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }
std::string py() { return testutil::test_python(); }

// The simulated set, made once per build tree (under a lock, so parallel
// test processes share it).
void needSet() {
  for (auto& t : kTools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
  int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kSet + ".lock' " + py() + " '" +
                         std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/orientation_sim.py' '" + kSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed (python3-pysam is needed)";
}

std::string in(const std::string& bam) { return "-r " + kSet + "/ref.fa -i " + kSet + "/" + bam + " "; }
const std::string kAlgo = "--algo OrientationBias --tumor_sample TUMOR ";

// Rows of a prior table: context -> the twelve values.
std::map<std::string, std::vector<double>> priors(const std::string& path) {
  std::map<std::string, std::vector<double>> m;
  std::istringstream is(testutil::read_file(path));
  std::string line;
  std::getline(is, line);
  std::getline(is, line);
  while (std::getline(is, line)) {
    std::istringstream f(line);
    std::string c, r;
    f >> c >> r;
    std::vector<double> v(12);
    for (double& x : v) f >> x;
    m[c] = v;
  }
  return m;
}

void expectTablesClose(const std::string& a, const std::string& b) {
  auto pa = priors(a), pb = priors(b);
  ASSERT_EQ(pa.size(), 64u);
  ASSERT_EQ(pb.size(), 64u);
  for (auto& [c, v] : pa)
    for (size_t s = 0; s < 12; ++s)
      EXPECT_NEAR(v[s], pb[c][s], 1e-6 * std::fabs(pb[c][s]) + 1e-11) << c << " state " << s;
}

std::string lines(const std::string& path, size_t from) {
  std::istringstream is(testutil::read_file(path));
  std::string out, line;
  for (size_t i = 0; std::getline(is, line); ++i)
    if (i >= from) out += line + "\n";
  return out;
}

// The shared set, made before the tests that read it (CTest fixtures,
// tests/test_sets.cmake).
TEST(TestSets, OrientationSet) { needSet(); }

TEST(OrientationBiasSim, CountsEqualSamtoolsPileup) {
  needSet();
  testutil::TempDir t;
  auto o = runDriver(t.path(), in("noindel.bam") + "-t 3 " + kAlgo + "--trim_itr_errors 0 --f1r2_stats st prior.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string pu = "samtools mpileup -B -x -A -Q 21 -q 20 --output-MQ -f " + kSet + "/ref.fa ";
  ASSERT_EQ(testutil::run(pu + kSet + "/noindel.bam > " + t.file("all.pu") + " 2>/dev/null"), 0);
  ASSERT_EQ(testutil::run(pu + kSet + "/f1r2.bam > " + t.file("f1.pu") + " 2>/dev/null"), 0);
  int st = 0;
  std::string out = sh(py() + " " + kJudge + " counts " + kSet + "/ref.fa " + t.file("all.pu") + " " + t.file("f1.pu") +
                           " " + t.file("st"),
                       &st);
  EXPECT_EQ(st, 0) << out;
  // The set holds hundreds of alt sites and thousands of one-read sites.
  EXPECT_GT(testutil::read_file(t.file("st.alt_table")).size(), 5000u);
  // The learned priors equal the model run by scipy on the same counts.
  out = sh(py() + " " + kJudge + " em " + t.file("st") + " " + t.file("prior.tsv"), &st);
  EXPECT_EQ(st, 0) << out;
  // The table: two header lines, 64 rows in order, mirrored partners, zero
  // impossible states.
  auto p = priors(t.file("prior.tsv"));
  ASSERT_EQ(p.size(), 64u);
  const std::string bases = "ACGT";
  for (auto& [c, v] : p) {
    const size_t r = bases.find(c[1]);
    EXPECT_EQ(v[r], 0.0) << c;
    EXPECT_EQ(v[r + 4], 0.0) << c;
    std::string rc;
    for (auto it = c.rbegin(); it != c.rend(); ++it) rc += "TGCA"[bases.find(*it)];
    const auto& w = p[rc];
    for (size_t x = 0; x < 4; ++x) {
      EXPECT_EQ(v[x], w[7 - x]) << c;
      EXPECT_EQ(v[4 + x], w[3 - x]) << c;
    }
    for (size_t s = 8; s < 12; ++s) EXPECT_EQ(v[s], w[s]) << c;
  }
}

TEST(OrientationBiasSim, ArtifactIsRecovered) {
  needSet();
  testutil::TempDir t;
  for (const char* b : {"artifact", "control"}) {
    auto o = runDriver(t.path(), in(std::string(b) + ".bam") + "-t 2 " + kAlgo + b + ".tsv");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  auto a = priors(t.file("artifact.tsv")), c = priors(t.file("control.tsv"));
  // The artifact states grow at least tenfold in every row; the opposite
  // orientation's state of the same change stays where it was: within 3x
  // over the G rows together (a row alone holds only a handful of such
  // reads here, so each row is held to 5x).
  int rows = 0;
  double sumA = 0, sumC = 0;
  for (auto& [ctx, v] : a) {
    if (ctx[1] == 'G') {
      ++rows;
      EXPECT_GE(v[3], 10 * c[ctx][3]) << ctx << " f1r2_t";
      EXPECT_LE(v[7], 5 * c[ctx][7]) << ctx << " f2r1_t";
      EXPECT_GE(v[7], c[ctx][7] / 5) << ctx << " f2r1_t";
      sumA += v[7];
      sumC += c[ctx][7];
    }
    if (ctx[1] == 'C') { EXPECT_GE(v[4], 10 * c[ctx][4]) << ctx << " f2r1_a"; }
  }
  EXPECT_EQ(rows, 16);
  EXPECT_LE(sumA, 3 * sumC);
  EXPECT_GE(sumA, sumC / 3);
  // Picard sees the same G>T pre-adapter excess.
  ASSERT_TRUE(testutil::have_tool("picard-tools")) << "picard-tools is needed (Debian package picard-tools)";
  auto qscore = [&](const char* b) {
    const std::string o = t.file(std::string("m_") + b);
    testutil::run("picard-tools CollectSequencingArtifactMetrics I=" + kSet + "/" + b + ".bam O=" + o + " R=" + kSet +
                  "/ref.fa >/dev/null 2>&1");
    return std::stoi(sh("awk -F'\\t' '$3==\"G\" && $4==\"T\" {print $5}' " + o + ".pre_adapter_summary_metrics"));
  };
  EXPECT_LT(qscore("artifact") + 30, qscore("control"));
}

TEST(OrientationBiasSim, ThreadCountDoesNotChangeOutputs) {
  needSet();
  testutil::TempDir t;
  // One thread, eight, and eight with small shards and steps.
  const std::pair<const char*, const char*> runs[] = {
      {"1", "-t 1 "}, {"8", "-t 8 "}, {"s", "-t 8 --traverse_param 100000/300 "}};
  for (const auto& [n, opts] : runs) {
    auto o = runDriver(t.path(), in("s.bam") + opts + kAlgo + "--f1r2_stats st" + n + " p" + n + ".tsv");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  for (const char* n : {"8", "s"}) {
    EXPECT_EQ(testutil::read_file(t.file("p1.tsv")), testutil::read_file(t.file(std::string("p") + n + ".tsv"))) << n;
    for (const char* f : {".alt_table", ".ref_histogram", ".alt_histogram"})
      EXPECT_EQ(testutil::read_file(t.file(std::string("st1") + f)),
                testutil::read_file(t.file(std::string("st") + n + f)))
          << n << f;
  }
}

struct Partial {
  int32_t maxDepth = 0;
  std::string name;
  size_t records = 0, tail = 0;
};
Partial readPartial(const std::string& path) {
  const std::string b = testutil::read_file(path);
  Partial p;
  auto i32 = [&](size_t o) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(uint8_t(b[o + size_t(k)])) << (8 * k);
    return int32_t(v);
  };
  p.maxDepth = i32(0);
  const size_t len = size_t(i32(4));
  p.name = b.substr(8, len);
  const size_t body = 8 + len + size_t(448) * size_t(p.maxDepth) * 4;
  p.records = (b.size() - body) / 32;
  p.tail = (b.size() - body) % 32;
  return p;
}

TEST(OrientationBiasSim, ShardedPartialsMergeToTheSingleRun) {
  needSet();
  testutil::TempDir t;
  auto o = runDriver(t.path(), in("s.bam") + "-t 2 " + kAlgo + "single.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  const char* shards[] = {"c1:1-40000", "c1:40001-80000", "c2"};
  std::string parts;
  for (int k = 0; k < 3; ++k) {
    const std::string n = std::to_string(k + 1);
    auto s = runDriver(t.path(), in("s.bam") + "-t 2 --shard " + shards[k] + " " + kAlgo + "--f1r2_stats st" + n +
                                     " p" + n + ".bin");
    ASSERT_EQ(s.status, 0) << s.err;
    parts += " p" + n + ".bin";
    // The partial holds the 448 histograms and one record per alt-table line.
    Partial p = readPartial(t.file("p" + n + ".bin"));
    EXPECT_EQ(p.maxDepth, 200);
    EXPECT_EQ(p.name, "TUMOR");
    EXPECT_EQ(p.tail, 0u);
    EXPECT_EQ(p.records + 2, size_t(std::stoi(sh("wc -l < " + t.file("st" + n + ".alt_table")))));
  }
  auto m = runDriver(t.path(), "--algo OrientationBias --merge merged.tsv" + parts);
  ASSERT_EQ(m.status, 0) << m.err;
  drivertest::expectMergeTable([&](const std::string& a) { return runDriver(t.path(), a); }, t.path(),
                               "--algo OrientationBias --merge", {"p1.bin", "p2.bin", "p3.bin"}, {"single.tsv"},
                               [&](const std::string& f) { return testutil::read_file(t.file(f)); },
                               testutil::read_file(t.file("merged.tsv")), drivertest::MergeKind::Sums);
  expectTablesClose(t.file("merged.tsv"), t.file("single.tsv"));
  EXPECT_EQ(lines(t.file("merged.tsv"), 0).size(), lines(t.file("single.tsv"), 0).size());
  // One partial merged equals the traversal run over the same region.
  auto one = runDriver(t.path(), "--algo OrientationBias --merge --f1r2_stats m1 one.tsv p1.bin");
  ASSERT_EQ(one.status, 0) << one.err;
  auto trav = runDriver(t.path(), in("s.bam") + "-t 2 --interval c1:1-40000 " + kAlgo + "--f1r2_stats tr trav.tsv");
  ASSERT_EQ(trav.status, 0) << trav.err;
  EXPECT_EQ(testutil::read_file(t.file("one.tsv")), testutil::read_file(t.file("trav.tsv")));
  EXPECT_EQ(testutil::read_file(t.file("m1.alt_table")), testutil::read_file(t.file("tr.alt_table")));
  EXPECT_EQ(testutil::read_file(t.file("m1.ref_histogram")), testutil::read_file(t.file("tr.ref_histogram")));
  // max_depth 100: blocks of 64 x 100 and 384 x 100 integers.
  auto d = runDriver(t.path(), in("s.bam") + "-t 2 --shard c2 " + kAlgo + "--max_depth 100 d100.bin");
  ASSERT_EQ(d.status, 0) << d.err;
  Partial p = readPartial(t.file("d100.bin"));
  EXPECT_EQ(p.maxDepth, 100);
  EXPECT_EQ(p.tail, 0u);
  EXPECT_EQ(p.records, readPartial(t.file("p3.bin")).records);
}

TEST(OrientationBiasSim, DamagedPartialFilesAreRefused) {
  needSet();
  testutil::TempDir t;
  auto s = runDriver(t.path(), in("s.bam") + "-t 2 --shard c2 " + kAlgo + "--max_depth 20 p.bin");
  ASSERT_EQ(s.status, 0) << s.err;
  s = runDriver(t.path(), in("s.bam") + "-t 2 --shard c2 " + kAlgo + "--max_depth 30 d30.bin");
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string good = testutil::read_file(t.file("p.bin"));
  const size_t body = 8 + 5 + 448 * 20 * 4;
  ASSERT_GT(good.size(), body + 64);
  auto patched = [&](const std::string& name, std::string bytes) { testutil::write_file(t.file(name), bytes); };
  std::string longName = good;
  longName[4] = char(0x00), longName[5] = char(0x04);  // 1024
  patched("long.bin", longName);
  std::string otherSample = good;
  otherSample[8 + 4] = 'X';
  patched("sample.bin", otherSample);
  std::string len5 = good;
  len5 += std::string("\x05\0\0\0\0\0\0\0", 8) + "AAAAAgarbage";
  patched("len5.bin", len5);
  patched("cutrecord.bin", good.substr(0, good.size() - 10));
  patched("cutlength.bin", good + std::string("\x03\0\0", 3));
  patched("cuthist.bin", good.substr(0, body - 100));
  std::string zeroDepth = good;
  zeroDepth[0] = 0;
  patched("depth0.bin", zeroDepth);
  auto ok = runDriver(t.path(), "--algo OrientationBias --merge ref.tsv p.bin");
  ASSERT_EQ(ok.status, 0) << ok.err;
  // Parts that read but do not fit together are named with what differs.
  const std::string load = "Failed to load file ";
  struct {
    std::string files;
    bool fails;
    std::string says;
  } cases[] = {
      {"long.bin", true, load},
      {"p.bin d30.bin", true, "OrientationBias: parts p.bin and d30.bin differ in their depth bins ("},
      {"p.bin sample.bin", true, "OrientationBias: parts p.bin and sample.bin are of different samples ("},
      {"len5.bin", false, ""},
      {"cutrecord.bin", true, load},
      {"cutlength.bin", true, load},
      {"cuthist.bin", true, load},
      {"depth0.bin", true, load},
  };
  for (auto& c : cases) {
    auto o = runDriver(t.path(), "--algo OrientationBias --merge out.tsv " + c.files);
    if (c.fails) {
      EXPECT_EQ(o.status, 1) << c.files;
      EXPECT_NE(o.err.find(c.says), std::string::npos) << c.files << "\n" << o.err;
      EXPECT_FALSE(testutil::file_exists(t.file("out.tsv"))) << c.files;
    } else {
      EXPECT_EQ(o.status, 0) << c.files << "\n" << o.err;
      EXPECT_EQ(testutil::read_file(t.file("out.tsv")), testutil::read_file(t.file("ref.tsv"))) << c.files;
    }
    testutil::run("rm -f " + t.file("out.tsv"));
  }
  auto missing = runDriver(t.path(), "--algo OrientationBias --merge out.tsv nothere.bin");
  EXPECT_NE(missing.err.find("Failed to open file nothere.bin"), std::string::npos) << missing.err;
}

TEST(OrientationBiasCli, ErrorsLeaveNoOutputs) {
  needSet();
  testutil::TempDir t;
  const std::string i = in("s.bam");
  const std::string a = "--algo OrientationBias ";
  struct {
    std::string args, message;
  } cases[] = {
      {i + kAlgo + "--min_base_qual 256 o.tsv", "OrientationBias: min_base_qual value 256 is out of range [0, 255]."},
      {i + kAlgo + "--max_depth 0 o.tsv", "OrientationBias: max_depth value 0 is not an integer >= 1."},
      {i + kAlgo + "--max_depth abc o.tsv", "OrientationBias: Invalid max_depth value abc."},
      {i + kAlgo + "--trim_itr_errors 2 o.tsv", "OrientationBias: trim_itr_errors value 2 is out of range [0, 1]."},
      {i + kAlgo, "OrientationBias: missing output file"},
      {i + kAlgo + "o.tsv extra.tsv", "OrientationBias: extra argument after output"},
      {i + a + "o.tsv", "OrientationBias: Missing tumor sample name"},
      {i + kAlgo + "--merge o.tsv p.bin", "OrientationBias: --merge must not have input reference or bam files"},
      {i + a + "--tumor_sample X o.tsv", "OrientationBias: sample name not found: X."},
      {"-i " + kSet + "/s.bam " + kAlgo + "o.tsv", "OrientationBias: Missing reference"},
      {"-r " + kSet + "/ref.fa " + kAlgo + "o.tsv", "OrientationBias: Missing bam input"},
      {a + "o.tsv", "OrientationBias: --merge is missing"},
      {a + "--merge o.tsv", "OrientationBias: No partial files to merge"},
      {i + kAlgo + "--bogus 1 o.tsv", "OrientationBias: unknown option"},
      {i + kAlgo + "--f1r2_stats no/such/dir/st o.tsv", "OrientationBias: cannot open file no/such/dir/st.alt_table"},
      {i + kAlgo + "--read_flag_mask bogus o.tsv", "Invalid value"},
  };
  for (auto& c : cases) {
    auto o = runDriver(t.path(), c.args);
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    for (const std::string& f : testutil::list_dir(t.path())) EXPECT_EQ(f, "stderr.txt") << c.args;
  }
  auto o = runDriver(t.path(), "--help algo");
  EXPECT_NE(o.err.find("  OrientationBias\n"), std::string::npos) << o.err;
  o = runDriver(t.path(), "--help algo OrientationBias");
  EXPECT_NE(o.err.find("Usage for OrientationBias:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo OrientationBias [algo_options] output_orientation_prior.tsv\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("--max_depth"), std::string::npos);
  EXPECT_EQ(o.err.find("--f1r2_stats"), std::string::npos);
}

// ---- small fixtures ------------------------------------------------------

struct FixRead {
  std::string contig;
  int pos;  // 1-based
  int flag, mapq;
  std::string cigar, seq, qual;
};

// Writes ref.fa and r.bam (sample TUMOR) into dir.
void writeFixture(const std::string& dir, const std::map<std::string, std::string>& contigs,
                  const std::vector<FixRead>& reads) {
  std::string fa, sam = "@HD\tVN:1.6\tSO:coordinate\n";
  for (auto& [n, s] : contigs) {
    fa += ">" + n + "\n" + s + "\n";
    sam += "@SQ\tSN:" + n + "\tLN:" + std::to_string(s.size()) + "\n";
  }
  sam += "@RG\tID:rg\tSM:TUMOR\n";
  int k = 0;
  for (const FixRead& r : reads)
    sam += "r" + std::to_string(k++) + "\t" + std::to_string(r.flag) + "\t" + r.contig + "\t" + std::to_string(r.pos) +
           "\t" + std::to_string(r.mapq) + "\t" + r.cigar + "\t*\t0\t0\t" + r.seq + "\t" + r.qual + "\tRG:Z:rg\n";
  testutil::write_file(dir + "/ref.fa", fa);
  testutil::write_file(dir + "/r.sam", sam);
  ASSERT_EQ(testutil::run("cd " + dir + " && samtools faidx ref.fa && samtools sort -o r.bam r.sam 2>/dev/null && "
                          "samtools index r.bam"),
            0);
}

std::string q(char c, size_t n) { return std::string(n, c); }

// Histogram rows of a file: depth -> sum over keys.
std::map<int, long> histRows(const std::string& path) {
  std::map<int, long> m;
  std::istringstream is(testutil::read_file(path));
  std::string line;
  for (int i = 0; i < 5; ++i) std::getline(is, line);
  while (std::getline(is, line)) {
    std::istringstream f(line);
    int d;
    f >> d;
    long s = 0, v;
    while (f >> v) s += v;
    if (s) m[d] = s;
  }
  return m;
}

TEST(OrientationBiasFixture, CountingRules) {
  ASSERT_TRUE(testutil::have_tool("samtools")) << "samtools is needed (Debian package samtools)";
  testutil::TempDir t;
  // Contig a: 60 A's; at locus 30 the reads show A x3, C x2, G x2 (and a
  // C read at exactly quality 20).
  std::string A(60, 'A');
  std::map<std::string, std::string> contigs = {{"a", A}, {"m", std::string(60, 'C')}, {"d", std::string(60, 'G')}};
  std::vector<FixRead> reads;
  auto add = [&](const std::string& c, int flag, int mapq, std::string seq, std::string qual, std::string cigar = "") {
    reads.push_back({c, 1, flag, mapq, cigar.empty() ? std::to_string(seq.size()) + "M" : cigar, seq, qual});
  };
  for (char b : std::string("AAACCGG")) {
    std::string s = A;
    s[30] = b;
    add("a", 16, 60, s, q('I', 60));
  }
  {
    std::string s = A, qq = q('I', 60);
    s[30] = 'C';
    qq[30] = char(20 + 33);
    add("a", 16, 60, s, qq);
  }
  // Contig m: four reads with MAPQ 20, 30, 41, 60: median 35.
  for (int mq : {20, 30, 41, 60}) add("m", 0, mq, std::string(60, 'C'), q('I', 60));
  // Contig d: 20 plain reads and one with a 2-base deletion after 25 bases.
  // Contig x: an IUPAC R at locus 10; locus 11 is an alt site whose
  // context RAA is no histogram key but still an alt-table row.
  contigs["x"] = A;
  contigs["x"][10] = 'R';
  for (char b : std::string("AAACC")) {
    std::string s = A;
    s[11] = b;
    add("x", 16, 60, s, q('I', 60));
  }
  for (int k = 0; k < 20; ++k) add("d", 0, 60, std::string(60, 'G'), q('I', 60));
  add("d", 0, 60, std::string(58, 'G'), q('I', 58), "25M2D33M");
  writeFixture(t.path(), contigs, reads);
  const std::string base = "-r ref.fa -i r.bam --algo OrientationBias --tumor_sample TUMOR ";
  auto run = [&](const std::string& extra, const std::string& prefix) {
    auto o = runDriver(t.path(), base + extra + " --f1r2_stats " + prefix + " " + prefix + ".tsv");
    EXPECT_EQ(o.status, 0) << o.err;
  };
  run("", "def");
  // Alt C (tie with G goes to C), the quality-20 read not counted; all
  // reads reverse and unpaired, so F1R2.
  EXPECT_EQ(lines(t.file("def.alt_table"), 2), "AAA\t3\t2\t3\t2\t5\tC\nRAA\t3\t2\t3\t2\t5\tC\n");
  auto refRows = [&](const std::string& p) { return histRows(t.file(p + ".ref_histogram")); };
  // Default min_median_map_qual 50 drops contig m (median 35); the deletion
  // read's block end (locus 24) is indel evidence; its deleted loci (25, 26)
  // add nothing at min_base_qual 20.
  auto def = refRows("def");
  EXPECT_EQ(def[8], 58 - 1);     // contig a: loci 1..58 but 30
  EXPECT_EQ(def[21], 23 + 32);    // contig d: loci 1..23 and 27..58 with 21 reads
  EXPECT_EQ(def[20], 2);          // contig d: the deleted loci 25 and 26
  EXPECT_EQ(def.count(4), 0u);
  EXPECT_EQ(def[5], 58 - 3);      // contig x: loci 9 (AAR), 10 (R) and 11 (alt site) are no ref sites
  run("--min_median_map_qual 35", "mq35");
  EXPECT_EQ(refRows("mq35")[4], 58);
  run("--min_median_map_qual 36", "mq36");
  EXPECT_EQ(refRows("mq36").count(4), 0u);
  // With min_base_qual 15 the deleted loci carry indel evidence and go.
  run("--min_base_qual 15", "bq15");
  EXPECT_EQ(refRows("bq15").count(20), 0u);
  EXPECT_EQ(refRows("bq15")[21], 55);
}

TEST(OrientationBiasFixture, DeepSitesLandInTheLastRow) {
  ASSERT_TRUE(testutil::have_tool("samtools")) << "samtools is needed (Debian package samtools)";
  testutil::TempDir t;
  std::vector<FixRead> reads;
  for (int k = 0; k < 350; ++k) reads.push_back({"c", 1, 0, 60, "40M", std::string(40, 'T'), q('I', 40)});
  writeFixture(t.path(), {{"c", std::string(40, 'T')}}, reads);
  auto o = runDriver(t.path(), "-r ref.fa -i r.bam --algo OrientationBias --tumor_sample TUMOR --f1r2_stats s p.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  auto rows = histRows(t.file("s.ref_histogram"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[200], 38);
  // The TTT row counts them as examples of AAA.
  EXPECT_NE(testutil::read_file(t.file("p.tsv")).find("\t38\t0\n"), std::string::npos);
}

// Reference and one-read sites are tallied apart by depth (shallow ones in
// flat tables, deep ones one by one); both ways meet in the histograms.
TEST(OrientationBiasFixture, SitesOfEveryDepthReachTheHistograms) {
  ASSERT_TRUE(testutil::have_tool("samtools")) << "samtools is needed (Debian package samtools)";
  testutil::TempDir t;
  std::vector<FixRead> reads;
  std::map<std::string, std::string> contigs;
  const std::vector<int> depths = {255, 256, 350, 1023, 1024, 1100};
  for (int depth : depths) {
    const std::string c = "c" + std::to_string(depth);
    contigs[c] = std::string(40, 'T');
    for (int k = 0; k < depth; ++k) {
      std::string s(40, 'T');
      if (k == 0) s[20] = 'G';
      reads.push_back({c, 1, 0, 60, "40M", s, q('I', 40)});
    }
  }
  writeFixture(t.path(), contigs, reads);
  for (const char* threads : {"1", "3"}) {
    const std::string p = std::string("t") + threads;
    auto o = runDriver(t.path(), "-r ref.fa -i r.bam -t " + std::string(threads) +
                                     " --algo OrientationBias --tumor_sample TUMOR --max_depth 2000 --f1r2_stats " + p +
                                     " " + p + ".tsv");
    ASSERT_EQ(o.status, 0) << o.err;
    // Per contig: loci 1..38 less the alt locus are reference sites, the
    // alt locus is a one-read site, all at the contig's depth.
    std::map<int, long> ref, alt;
    for (int depth : depths) {
      ref[depth] = 37;
      alt[depth] = 1;
    }
    EXPECT_EQ(histRows(t.file(p + ".ref_histogram")), ref) << threads << " threads";
    EXPECT_EQ(histRows(t.file(p + ".alt_histogram")), alt) << threads << " threads";
  }
}

}  // namespace
