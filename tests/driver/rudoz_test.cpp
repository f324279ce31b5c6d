// The somatic SNV caller end to end on a simulated tumor/normal set made
// once per build tree (rudoz_sim.py): accuracy against the truth, the
// formats as bcftools and tabix read them, determinism across threads and
// shards, the run variants, and the construction errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;

const std::string kSet = PELMORIX_BINARY_DIR "/tests/rudoz_set";
const char* kTools[][2] = {{"dwgsim", "dwgsim"},   {"bwa", "bwa"},     {"samtools", "samtools"},
                           {"bcftools", "bcftools"}, {"tabix", "tabix"}, {"bgzip", "tabix"}};

std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }

// The simulated set and the main call on it, made once (under a lock, so
// parallel test processes share them).
void needSet() {
  for (auto& t : kTools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
  int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kSet + ".lock' python3 '" +
                         std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/rudoz_sim.py' '" + kSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed";
}

const std::string kMainArgs =
    "--algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL --dbsnp " + kSet + "/db.vcf.gz --call_stats_out cs.txt "
    "--stdcov_out std.wig --q20cov_out q20.wig --power_out pow.wig --tumor_depth_out td.wig --normal_depth_out nd.wig";

// Runs the main call once into kSet/main.
std::string mainRun() {
  const std::string dir = kSet + "/main";
  if (!testutil::file_exists(dir + "/done")) {
    testutil::run("mkdir -p '" + dir + "'");
    std::string cmd = "cd '" + dir + "' && flock '" + dir + ".lock' sh -c 'test -f done || ( '" + drivertest::kDriver +
                      "' -r ../ref.fa -i ../tn.bam -t 8 " + kMainArgs +
                      " out.vcf.gz 2>err.txt && echo ok > done )'";
    sh(cmd);
  }
  return dir;
}

struct Site {
  int pos;
  char ref, alt;
  double frac;
};
std::vector<Site> readTruth(const std::string& path) {
  std::vector<Site> v;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream is(line);
    Site s{};
    std::string r, a;
    is >> s.pos >> r >> a >> s.frac;
    s.ref = r[0], s.alt = a[0];
    v.push_back(s);
  }
  return v;
}

// Parsed fixedStep track: 1-based position -> value text.
std::map<int, std::string> readTrack(const std::string& path, std::string* err = nullptr) {
  std::map<int, std::string> m;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  if (line != "track type=wiggle_0 name=SomaticCoverage" && err) *err = "bad track line: " + line;
  int pos = -1;
  std::regex hdr("fixedStep chrom=(\\S+) start=(\\d+) step=1");
  std::smatch mm;
  while (std::getline(in, line)) {
    if (std::regex_match(line, mm, hdr)) {
      pos = std::stoi(mm[2]);
      continue;
    }
    if (pos < 0) {
      if (err) *err = "value before any block header";
      return m;
    }
    m[pos++] = line;
  }
  return m;
}

struct Call {
  int pos;
  char ref, alt;
  std::string filter, info;
};
std::vector<Call> readCalls(const std::string& vcf) {
  std::vector<Call> v;
  std::istringstream is(sh("bcftools view -H '" + vcf + "'"));
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    std::string chrom, id, r, a, q, f, info;
    Call c{};
    ls >> chrom >> c.pos >> id >> r >> a >> q >> f >> info;
    c.ref = r[0], c.alt = a[0], c.filter = f, c.info = info;
    v.push_back(c);
  }
  return v;
}

// Call-statistics rows keyed by position.
std::map<int, std::vector<std::string>> readStats(const std::string& path) {
  std::map<int, std::vector<std::string>> m;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream is(line);
    for (std::string c; std::getline(is, c, '\t');) cols.push_back(c);
    m[std::stoi(cols[1])] = cols;
  }
  return m;
}

std::string masked(const std::string& path) {
  // The date, the command line and the reference path differ between runs.
  return sh("(bgzip -dc '" + path + "' 2>/dev/null || cat '" + path +
            "') | sed -E 's/Date=\"[^\"]*\",CommandLine=.*/X/; s/^##reference=.*/##reference=X/'");
}

TEST(RUdozSim, AccuracyAgainstTruth) {
  needSet();
  const std::string dir = mainRun();
  ASSERT_TRUE(testutil::file_exists(dir + "/done")) << testutil::read_file(dir + "/err.txt");
  auto som = readTruth(kSet + "/somatic.tsv");
  auto germ = readTruth(kSet + "/germline.tsv");
  auto depth = readTrack(dir + "/td.wig");
  std::map<int, Call> pass;
  for (const Call& c : readCalls(dir + "/out.vcf.gz"))
    if (c.filter == "PASS") pass[c.pos] = c;
  std::map<double, std::pair<int, int>> recall;  // fraction -> (found, eligible)
  std::set<int> somPos;
  for (const Site& s : som) {
    somPos.insert(s.pos);
    auto d = depth.find(s.pos);
    if (d == depth.end() || std::stoi(d->second) < 40) continue;
    auto& r = recall[s.frac];
    ++r.second;
    auto c = pass.find(s.pos);
    if (c != pass.end() && c->second.alt == s.alt) ++r.first;
  }
  std::map<double, double> rate;
  for (auto& [f, r] : recall) {
    ASSERT_GT(r.second, 20) << "too few deep sites at fraction " << f;
    rate[f] = static_cast<double>(r.first) / r.second;
    printf("recall at fraction %.2f: %d/%d = %.3f\n", f, r.first, r.second, rate[f]);
  }
  EXPECT_GE(rate[0.4], 0.95);
  EXPECT_GE(rate[0.2], 0.95);
  EXPECT_GE(rate[0.1], 0.75);
  EXPECT_LE(rate[0.05], rate[0.1]);
  EXPECT_LE(rate[0.1], rate[0.2]);
  int right = 0;
  for (auto& [p, c] : pass) {
    auto it = std::find_if(som.begin(), som.end(), [&](const Site& s) { return s.pos == p; });
    if (it != som.end() && it->alt == c.alt) ++right;
  }
  ASSERT_FALSE(pass.empty());
  double precision = static_cast<double>(right) / pass.size();
  printf("precision: %d/%zu = %.3f\n", right, pass.size(), precision);
  EXPECT_GE(precision, 0.98);
  auto stats = readStats(dir + "/cs.txt");
  int seen = 0;
  for (const Site& g : germ) {
    EXPECT_FALSE(pass.count(g.pos)) << "germline site passes at " << g.pos;
    auto it = stats.find(g.pos);
    if (it == stats.end()) continue;
    ++seen;
    const std::string& reasons = it->second[49];
    EXPECT_TRUE(reasons.find("germline_risk") != std::string::npos || reasons.find("normal_lod") != std::string::npos ||
                reasons.find("alt_allele_in_normal") != std::string::npos)
        << "germline " << g.pos << ": " << reasons;
  }
  EXPECT_GT(seen, static_cast<int>(germ.size()) / 2);
}

TEST(RUdozSim, FormatsAsToolsReadThem) {
  needSet();
  const std::string dir = mainRun();
  const std::string vcf = dir + "/out.vcf.gz";
  int st = 0;
  sh("bcftools view '" + vcf + "' > /dev/null", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(sh("tabix -l '" + vcf + "'"), "c\n");
  sh("bcftools index -f -o '" + dir + "/x.csi' '" + vcf + "'", &st);
  EXPECT_EQ(st, 0);
  std::string norm = sh("bcftools norm -f '" + kSet + "/ref.fa' -c e '" + vcf + "' 2>&1 >/dev/null", &st);
  EXPECT_EQ(st, 0) << norm;
  std::string hdr = sh("bgzip -dc '" + vcf + "' | grep '^#'");
  for (const char* want :
       {"##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">",
        "##FILTER=<ID=REJECT,Description=\"Rejected as a confident somatic mutation\">",
        "##FORMAT=<ID=FA,Number=A,Type=Float,Description=\"Allele fraction of the alternate allele with regard to reference\">",
        "##INFO=<ID=VT,Number=1,Type=String,Description=\"Variant type, can be SNP, INS or DEL\">",
        "##PelmorixCommandLine.RUdoz=<ID=RUdoz,Version=\"pelmorix-vuridera-202503.02\",Date=\"",
        "##reference=file://", "\tFORMAT\tTUMOR\tNORMAL\n"})
    EXPECT_NE(hdr.find(want), std::string::npos) << want;
  EXPECT_EQ(hdr.find("ID=NLOD"), std::string::npos);
  std::string cs = testutil::read_file(dir + "/cs.txt");
  EXPECT_EQ(cs.rfind("##pelmrix RUdoz\ncontig\tposition\tcontext\t", 0), 0u);
  std::istringstream cl(cs.substr(cs.find('\n') + 1, cs.find('\n', cs.find('\n') + 1) - cs.find('\n') - 1));
  int cols = 0;
  for (std::string c; std::getline(cl, c, '\t');) ++cols;
  EXPECT_EQ(cols, 51);
  // Rejected records: REJECT and neither VT nor SOMATIC.
  for (const Call& c : readCalls(vcf)) {
    if (c.filter == "PASS") {
      EXPECT_NE(c.info.find("SOMATIC"), std::string::npos);
    } else {
      EXPECT_EQ(c.filter, "REJECT");
      EXPECT_EQ(c.info.find("VT="), std::string::npos);
      EXPECT_EQ(c.info.find("SOMATIC"), std::string::npos);
    }
  }
  // Tracks parse as fixedStep blocks over the same loci; power is the
  // product of the two depth-based powers (checked against depths here as
  // a consistency check: zero tumor depth gives zero power).
  std::map<int, std::string> tracks[5];
  const char* names[] = {"std.wig", "q20.wig", "pow.wig", "td.wig", "nd.wig"};
  for (int k = 0; k < 5; ++k) {
    std::string err;
    tracks[k] = readTrack(dir + "/" + names[k], &err);
    EXPECT_EQ(err, "") << names[k];
    EXPECT_FALSE(tracks[k].empty());
    if (k) EXPECT_EQ(tracks[k].size(), tracks[0].size()) << names[k];
  }
  int zeroDepth = 0;
  for (auto& [p, v] : tracks[3])
    if (v == "0") {
      ++zeroDepth;
      EXPECT_EQ(tracks[2][p], "0.000000") << p;
    }
  // samtools depth of the tumor with the same base and mapping-quality
  // limits agrees with the tumor depth track.
  std::istringstream dep(sh("samtools depth -a -Q 1 -q 5 -r c:1000-60000 '" + kSet + "/tumor.bam'"));
  int checked = 0, differ = 0;
  for (std::string line; std::getline(dep, line);) {
    std::istringstream ls(line);
    std::string c;
    int p, d;
    ls >> c >> p >> d;
    auto it = tracks[3].find(p);
    if (it == tracks[3].end()) continue;
    ++checked;
    if (std::stoi(it->second) != d) ++differ;
  }
  EXPECT_GT(checked, 50000);
  // Overlapping mates count once here and twice in samtools depth.
  EXPECT_LT(differ, checked / 20);
}

TEST(RUdozSim, ThreadsAndShardsGiveTheSameOutputs) {
  needSet();
  const std::string main = mainRun();
  testutil::TempDir t;
  auto o = runDriver(t.path(), "-r " + kSet + "/ref.fa -i " + kSet + "/tn.bam -t 1 " + kMainArgs + " out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(masked(t.file("out.vcf.gz")), masked(main + "/out.vcf.gz"));
  for (const char* f : {"cs.txt", "std.wig", "q20.wig", "pow.wig", "td.wig", "nd.wig"})
    EXPECT_EQ(testutil::read_file(t.file(f)), testutil::read_file(main + "/" + f)) << f;
  // Three shards (borders inside covered stretches), then both merges.
  const char* shards[] = {"c:1-100000", "c:100001-200000", "c:200001-300000"};
  std::string parts, csParts;
  for (int k = 0; k < 3; ++k) {
    std::string n = std::to_string(k + 1);
    auto s = runDriver(t.path(), "-r " + kSet + "/ref.fa -i " + kSet + "/tn.bam -t 2 --shard " + shards[k] +
                                     " --algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL --dbsnp " + kSet +
                                     "/db.vcf.gz --call_stats_out cs" + n + ".txt p" + n + ".vcf.gz");
    ASSERT_EQ(s.status, 0) << s.err;
    parts += " p" + n + ".vcf.gz";
    csParts += " cs" + n + ".txt";
  }
  auto m = runDriver(t.path(), "--algo RUdoz --merge merged.vcf.gz" + parts);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(sh("bcftools view -H " + t.file("merged.vcf.gz")), sh("bcftools view -H " + main + "/out.vcf.gz"));
  auto mt = runDriver(t.path(), "--algo RUdoz --merge --merge_txt merged.txt" + csParts);
  ASSERT_EQ(mt.status, 0) << mt.err;
  EXPECT_EQ(testutil::read_file(t.file("merged.txt")), testutil::read_file(main + "/cs.txt"));
}

TEST(RUdozSim, RunVariants) {
  needSet();
  auto germ = readTruth(kSet + "/germline.tsv");
  testutil::TempDir t;
  const std::string base = "-r " + kSet + "/ref.fa -t 4 -i ";
  // Tumor only: germline sites pass, unless a panel of normals holds them.
  auto o = runDriver(t.path(), base + kSet + "/tumor.bam --algo RUdoz --tumor_sample TUMOR --call_stats_out to.txt to.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools query -l " + t.file("to.vcf.gz")), "TUMOR\n");
  std::set<int> pass;
  for (const Call& c : readCalls(t.file("to.vcf.gz")))
    if (c.filter == "PASS") pass.insert(c.pos);
  int g = 0;
  for (const Site& s : germ) g += pass.count(s.pos);
  EXPECT_GT(g, static_cast<int>(germ.size() * 0.9));
  o = runDriver(t.path(), base + kSet + "/tumor.bam --algo RUdoz --tumor_sample TUMOR --pon " + kSet +
                              "/pon.vcf.gz --call_stats_out tp.txt tp.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  auto stats = readStats(t.file("tp.txt"));
  int inPanel = 0;
  for (const Site& s : germ) {
    auto it = stats.find(s.pos);
    if (it == stats.end()) continue;
    ++inPanel;
    EXPECT_NE(it->second[49].find("seen_in_panel_of_normals"), std::string::npos) << s.pos;
    EXPECT_EQ(it->second[48], "2") << s.pos;  // AC, not the AC= inside MAC=
  }
  EXPECT_GT(inPanel, static_cast<int>(germ.size() * 0.9));
  // Panel mode on the normal alone: the germline sites pass.
  o = runDriver(t.path(), base + kSet + "/normal.bam --algo RUdoz --detect_pon pn.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  pass.clear();
  for (const Call& c : readCalls(t.file("pn.vcf.gz")))
    if (c.filter == "PASS") pass.insert(c.pos);
  g = 0;
  for (const Site& s : germ) g += pass.count(s.pos);
  EXPECT_GE(g, static_cast<int>(std::ceil(germ.size() * 0.95)));
  // Tumor equal to normal: the normal's reads split by name into two read
  // groups named TUMOR and NORMAL give at most one PASS call.
  int st = testutil::run("cd " + t.path() + " && samtools view -h " + kSet + "/normal.bam | awk 'BEGIN{OFS=\"\\t\"} "
                         "/^@RG/{print; print \"@RG\\tID:TUMOR\\tSM:TUMOR\"; next} /^@/{print; next} "
                         "{c=substr($1,length($1),1); if (index(\"02468ace\",c)>0) sub(/RG:Z:NORMAL/,\"RG:Z:TUMOR\"); print}' "
                         "| samtools view -b -o same.bam - && samtools index same.bam");
  ASSERT_EQ(st, 0);
  o = runDriver(t.path(), base + "same.bam --algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL same.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  int samePass = 0;
  for (const Call& c : readCalls(t.file("same.vcf.gz"))) samePass += c.filter == "PASS";
  EXPECT_LE(samePass, 1);
  // COSMIC labels, and only-pass output.
  o = runDriver(t.path(), base + kSet + "/tn.bam --algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL --dbsnp " +
                              kSet + "/db.vcf.gz --cosmic " + kSet + "/cosmic.vcf.gz --out_only_pass "
                              "--call_stats_out co.txt co.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const Call& c : readCalls(t.file("co.vcf.gz"))) EXPECT_EQ(c.filter, "PASS");
  for (auto& [p, row] : readStats(t.file("co.txt"))) EXPECT_EQ(row[50], "KEEP") << p;
  o = runDriver(t.path(), base + kSet + "/tn.bam --algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL --dbsnp " +
                              kSet + "/db.vcf.gz --cosmic " + kSet + "/cosmic.vcf.gz --call_stats_out ca.txt ca.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  std::set<std::string> labels;
  for (auto& [p, row] : readStats(t.file("ca.txt"))) {
    labels.insert(row[8]);
    if (row[8] == "COSMIC" || row[8] == "DBSNP+COSMIC") {
      EXPECT_EQ(row[49].find("germline_risk"), std::string::npos) << p;
      EXPECT_EQ(row[49].find("seen_in_panel_of_normals"), std::string::npos) << p;
    }
  }
  EXPECT_TRUE(labels.count("COSMIC") && labels.count("DBSNP+COSMIC") && labels.count("DBSNP") && labels.count("NOVEL"));
}

TEST(RUdozSim, OneGroupPerBaseQualityEqualsSeparateRuns) {
  needSet();
  testutil::TempDir t;
  const std::string base = "-r " + kSet + "/ref.fa -t 4 -i " + kSet + "/tn.bam --interval c:1-60000";
  const std::string grp = " --algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL --min_base_qual ";
  auto both = runDriver(t.path(), base + grp + "5 --call_stats_out a.txt a.vcf" + grp + "33 --call_stats_out b.txt b.vcf");
  ASSERT_EQ(both.status, 0) << both.err;
  auto one = runDriver(t.path(), base + grp + "5 --call_stats_out a1.txt a1.vcf");
  auto two = runDriver(t.path(), base + grp + "33 --call_stats_out b1.txt b1.vcf");
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(two.status, 0);
  EXPECT_EQ(testutil::read_file(t.file("a.txt")), testutil::read_file(t.file("a1.txt")));
  EXPECT_EQ(testutil::read_file(t.file("b.txt")), testutil::read_file(t.file("b1.txt")));
  EXPECT_NE(testutil::read_file(t.file("a.txt")), testutil::read_file(t.file("b.txt")));
}

TEST(RUdozCli, ConstructionErrorsLeaveNoOutputs) {
  needSet();
  testutil::TempDir t;
  const std::string in = "-r " + kSet + "/ref.fa -i " + kSet + "/tn.bam ";
  testutil::run("cd " + t.path() + " && samtools view -H " + kSet + "/tumor.bam | sed 's/SM:TUMOR/SM:T/' > h1.sam && " +
                "samtools reheader h1.sam " + kSet + "/tumor.bam > t.bam && samtools index t.bam");
  struct {
    std::string args, message;
  } cases[] = {
      {in + "--algo RUdoz --tumor_sample TUMOR --bogus x o.vcf", "RUdoz: unknown option "},
      {in + "--algo RUdoz --tumor_sample TUMOR", "RUdoz: missing output file"},
      {in + "--algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL o.vcf extra.vcf", "RUdoz: extra argument after output"},
      {in + "--algo RUdoz --merge o.vcf p.vcf", "RUdoz: --merge must not have input reference or bam files"},
      {"--algo RUdoz --merge o.vcf", "RUdoz: no partial files for merge"},
      {"--algo RUdoz --merge o.vcf missing.vcf.gz", "RUdoz: Failed to open file missing.vcf.gz"},
      {"-r " + kSet + "/ref.fa --algo RUdoz --tumor_sample T o.vcf", "Error: RUdoz: Missing bam input"},
      {in + "--algo RUdoz --tumor_sample TUMOR o.vcf", "RUdoz: the input bam file has SM tags that are not being used"},
      {in + "--algo RUdoz --tumor_sample TUMOR --normal_sample X o.vcf",
       "RUdoz: normal sample SM tag \"X\" is not present in the bam file"},
      {in + "--algo RUdoz --tumor_sample Y --normal_sample NORMAL o.vcf",
       "RUdoz: tumor sample SM tag \"Y\" is not present in the bam file"},
      {in + "--algo RUdoz --detect_pon o.vcf", "RUdoz: multiple tumor sample id"},
      {in + "--algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL --max_alt_mapq 300 o.vcf",
       "RUdoz: max_alt_mapq must be between 0 and 255"},
  };
  for (auto& c : cases) {
    auto o = runDriver(t.path(), c.args + " --call_stats_out cs.txt --stdcov_out s.wig");
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    for (const std::string& f : testutil::list_dir(t.path()))
      EXPECT_TRUE(f == "h1.sam" || f == "t.bam" || f == "t.bam.bai" || f == "stderr.txt") << c.args << ": " << f;
  }
  // Two read groups of one sample are one tumor; lenient numbers read 0.
  testutil::run("cd " + t.path() + " && samtools view -H " + kSet + "/tumor.bam | sed 's/ID:TUMOR/ID:T2/' > h2.sam && " +
                "samtools reheader h2.sam " + kSet + "/tumor.bam > t2.bam && samtools index t2.bam");
  auto o = runDriver(t.path(), "-r " + kSet + "/ref.fa -i " + kSet + "/tumor.bam -i t2.bam --interval c:1-3000 "
                               "--algo RUdoz --tumor_sample TUMOR --min_base_qual abc o.vcf");
  EXPECT_EQ(o.status, 0) << o.err;
  o = runDriver(t.path(), "--help algo RUdoz");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("Usage for RUdoz:"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("--min_tumor_lod"), std::string::npos);
  o = runDriver(t.path(), "--help algo");
  EXPECT_NE(o.err.find("  RUdoz\n"), std::string::npos);
}

TEST(RUdozCli, RunTimeFaults) {
  needSet();
  testutil::TempDir t;
  const std::string grp = " --algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL ";
  // An output on /dev/full: the close fails and the run ends non-zero.
  auto o = runDriver(t.path(), "-r " + kSet + "/ref.fa -i " + kSet + "/tn.bam --interval c:1-20000" + grp +
                                   "--call_stats_out /dev/full o.vcf");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("RUdoz: Failed to close file /dev/full"), std::string::npos) << o.err;
  // A reference cut short after its index was made.
  testutil::run("cd " + t.path() + " && cp " + kSet + "/ref.fa r.fa && cp " + kSet + "/ref.fa.fai r.fa.fai && " +
                "truncate -s 100000 r.fa");
  o = runDriver(t.path(), "-r r.fa -i " + kSet + "/tn.bam --interval c:150000-160000" + grp + "o2.vcf");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("cannot fetch ref in contig c"), std::string::npos) << o.err;
  EXPECT_FALSE(testutil::file_exists(t.file("o2.vcf")));
  // A debug locus prints its traces and changes no output.
  const std::string run = "-r " + kSet + "/ref.fa -i " + kSet + "/tn.bam --interval c:1-30000" + grp +
                          "--call_stats_out c.txt d.vcf";
  o = runDriver(t.path(), run);
  ASSERT_EQ(o.status, 0);
  std::string plain = testutil::read_file(t.file("c.txt"));
  auto stats = readStats(t.file("c.txt"));
  ASSERT_FALSE(stats.empty());
  const int at = stats.begin()->first;
  o = runDriver(t.path(), run, "dbgloc=c:" + std::to_string(at) + "#3");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(testutil::read_file(t.file("c.txt")), plain);
  EXPECT_NE(o.err.find("debugLevel=3 at c:" + std::to_string(at - 1)), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("c final tumor pileup at " + std::to_string(at - 1)), std::string::npos);
  // report mode lists the output size.
  EXPECT_NE(o.err.find("output file size"), std::string::npos);
}

}  // namespace
