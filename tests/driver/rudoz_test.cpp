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

// The value is the same directory as kSet in rudoz_set.h, so tests built on either constant share
// one simulated set and one lock. It must stay above kMainArgs, which reads it while the globals
// of this file are initialised in order of definition.
const std::string kSet = PELMORIX_BINARY_DIR "/tests/rudoz_set";
// Each pair is the executable to look for and the Debian package that supplies it, so that a
// failed check can name what to install. The two differ for bgzip, which comes in the tabix
// package.
const char* kTools[][2] = {{"dwgsim", "dwgsim"},   {"bwa", "bwa"},     {"samtools", "samtools"},
                           {"bcftools", "bcftools"}, {"tabix", "tabix"}, {"bgzip", "tabix"}};

// Callers that leave st null see nothing but the text, so a command whose failure matters has to
// pass st or have its text compared with something that an empty result cannot match.
std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }

// The simulated set and the main call on it, made once (under a lock, so
// parallel test processes share them).
void needSet() {
  // ASSERT needs a function that returns void, which is why needSet has no result. A failure here
  // leaves needSet but not the test that called it.
  for (auto& t : kTools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
  // The lock file lies beside the set directory and not in it, because flock has to open it before
  // the script has made that directory; mkdir -p provides the parent. The command has no test for
  // a finished set, so the script is started on each call, and not repeating the work is up to the
  // script.
  int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kSet + ".lock' python3 '" +
                         std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/rudoz_sim.py' '" + kSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed";
}

// The output names are relative, so each run writes into its own working directory and the tests
// can compare files of the same name. The VCF name is left out and added by the caller. mainRun
// puts this text inside a single-quoted sh -c command, so it must not contain a single quote.
const std::string kMainArgs =
    "--algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL --dbsnp " + kSet + "/db.vcf.gz --call_stats_out cs.txt "
    "--stdcov_out std.wig --q20cov_out q20.wig --power_out pow.wig --tumor_depth_out td.wig --normal_depth_out nd.wig";

// Runs the main call once into kSet/main.
std::string mainRun() {
  const std::string dir = kSet + "/main";
  // This first look takes no lock and merely saves starting a shell. The check that counts is the
  // second one, made under the lock in the command below: a process that waited while another did
  // the run finds the file there and skips its own.
  if (!testutil::file_exists(dir + "/done")) {
    testutil::run("mkdir -p '" + dir + "'");
    // The file done is written after the && and so exists only when the driver ended with status
    // zero. A failed run leaves err.txt without done, and the next call tries again. An existing
    // done is never compared with the driver binary, so results stay in the build tree until that
    // file is removed.
    std::string cmd = "cd '" + dir + "' && flock '" + dir + ".lock' sh -c 'test -f done || ( '" + drivertest::kDriver +
                      "' -r ../ref.fa -i ../tn.bam -t 8 " + kMainArgs +
                      " out.vcf.gz 2>err.txt && echo ok > done )'";
    // The status is dropped here and the directory is returned even after a failure. A test that
    // needs the outputs must look for done itself, as AccuracyAgainstTruth does before reading
    // them.
    sh(cmd);
  }
  return dir;
}

// One planted site of a truth table. A single character per allele is enough because the sets hold
// single-base changes; frac is the planted allele fraction and stays 0 when a line has no fourth
// column.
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
    // Just the first base of each allele is kept, so a longer allele would be cut without notice.
    s.ref = r[0], s.alt = a[0];
    v.push_back(s);
  }
  return v;
}

// Parsed fixedStep track: 1-based position -> value text.
std::map<int, std::string> readTrack(const std::string& path, std::string* err = nullptr) {
  // A header sets the position and each value line after it takes the next one: start=201 followed
  // by two values fills 201 and 202. The contig in the header is matched but not kept, so values
  // of two contigs would fall on the same keys. Values stay text, which lets tests check the exact
  // spelling, such as 0.000000.
  std::map<int, std::string> m;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  // err is written on a problem and never cleared, so one string can be passed to several reads
  // and checked once at the end. With a null err a bad first line goes unreported and reading goes
  // on.
  if (line != "track type=wiggle_0 name=SomaticCoverage" && err) *err = "bad track line: " + line;
  int pos = -1;
  std::regex hdr("fixedStep chrom=(\\S+) start=(\\d+) step=1");
  std::smatch mm;
  while (std::getline(in, line)) {
    if (std::regex_match(line, mm, hdr)) {
      pos = std::stoi(mm[2]);
      continue;
    }
    // Without a header the value has no position, so the read stops here with an empty map instead
    // of inventing keys.
    if (pos < 0) {
      if (err) *err = "value before any block header";
      return m;
    }
    m[pos++] = line;
  }
  return m;
}

// One VCF record reduced to what the tests compare. The alleles are single characters as in Site,
// so that a call and a truth entry can be compared directly.
struct Call {
  int pos;
  char ref, alt;
  std::string filter, info;
};
std::vector<Call> readCalls(const std::string& vcf) {
  std::vector<Call> v;
  // bcftools decodes the file, so plain and compressed VCF are read alike. If it prints nothing,
  // the vector is empty; a loop over the calls then checks nothing, and tests that depend on calls
  // being there need a count of their own.
  std::istringstream is(sh("bcftools view -H '" + vcf + "'"));
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    std::string chrom, id, r, a, q, f, info;
    Call c{};
    // The extraction stops after INFO, the eighth column, so FORMAT and the sample columns are
    // ignored whatever their number.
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
  // Two lines are dropped, the ## line and the column names. The fields after them are addressed
  // by zero-based index throughout the tests, for example 1 for the position, 49 for the reject
  // reasons and 50 for the verdict, so a column added before these shifts them all.
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream is(line);
    // An empty field in the middle of a line keeps its place, which matters for column 49: a kept
    // site has no reasons there, and the verdict must still be found at 50. An empty field at the
    // very end of a line would be lost.
    for (std::string c; std::getline(is, c, '\t');) cols.push_back(c);
    // A later row at the same position replaces the earlier one. That suits one row per locus;
    // output with several rows per locus has to be counted in another way.
    m[std::stoi(cols[1])] = cols;
  }
  return m;
}

// bgzip fails on a file that is not compressed, and cat then supplies the text, so both kinds of
// output pass through the same edits. The rest of the header and the records stay in the
// comparison.
std::string masked(const std::string& path) {
  // The date, the command line and the reference path differ between runs.
  return sh("(bgzip -dc '" + path + "' 2>/dev/null || cat '" + path +
            "') | sed -E 's/Date=\"[^\"]*\",CommandLine=.*/X/; s/^##reference=.*/##reference=X/'");
}

// The shared set and the main call, made before the tests that read them
// (CTest fixtures, tests/test_sets.cmake); each test still makes them itself
// when run without the fixtures.
TEST(TestSets, RudozSet) { needSet(); }

// Without done the driver failed or never ran, and its captured error text becomes the failure
// message.
TEST(TestSets, RudozMainRun) {
  needSet();
  const std::string dir = mainRun();
  EXPECT_TRUE(testutil::file_exists(dir + "/done")) << testutil::read_file(dir + "/err.txt");
}

// Truth, PASS calls and the caller's own tumor depth track are joined by position. Recall is taken
// per planted fraction, precision over the PASS calls, and the germline sites must be rejected for
// a reason that fits them.
TEST(RUdozSim, AccuracyAgainstTruth) {
  needSet();
  const std::string dir = mainRun();
  ASSERT_TRUE(testutil::file_exists(dir + "/done")) << testutil::read_file(dir + "/err.txt");
  auto som = readTruth(kSet + "/somatic.tsv");
  auto germ = readTruth(kSet + "/germline.tsv");
  // Depth comes from the caller's track and not from the BAM, so the sites counted as deep are
  // those with enough reads after the caller's own filtering.
  auto depth = readTrack(dir + "/td.wig");
  std::map<int, Call> pass;
  for (const Call& c : readCalls(dir + "/out.vcf.gz"))
    if (c.filter == "PASS") pass[c.pos] = c;
  std::map<double, std::pair<int, int>> recall;  // fraction -> (found, eligible)
  std::set<int> somPos;
  for (const Site& s : som) {
    somPos.insert(s.pos);
    auto d = depth.find(s.pos);
    // Sites without a track value or with fewer than 40 usable tumor reads are left out of both
    // halves of the ratio. Recall then measures the calling and not the chance coverage of the
    // simulation.
    if (d == depth.end() || std::stoi(d->second) < 40) continue;
    auto& r = recall[s.frac];
    ++r.second;
    auto c = pass.find(s.pos);
    if (c != pass.end() && c->second.alt == s.alt) ++r.first;
  }
  std::map<double, double> rate;
  for (auto& [f, r] : recall) {
    // The floor also keeps the 0.95 bounds meaningful. At the smallest accepted count, 21, one
    // miss gives 20/21 = 0.952 and passes, while two give 0.905 and fail.
    ASSERT_GT(r.second, 20) << "too few deep sites at fraction " << f;
    rate[f] = static_cast<double>(r.first) / r.second;
    printf("recall at fraction %.2f: %d/%d = %.3f\n", f, r.first, r.second, rate[f]);
  }
  // The keys are doubles, and the lookup works because the text 0.4 in the table and the literal
  // 0.4 convert to the same double. A fraction missing from the table reads as 0 and fails these
  // three lower bounds.
  EXPECT_GE(rate[0.4], 0.95);
  EXPECT_GE(rate[0.2], 0.95);
  EXPECT_GE(rate[0.1], 0.75);
  // Calls at the lowest fraction rest on few reads, so it gets no bound of its own; recall must
  // merely not fall as the fraction rises.
  EXPECT_LE(rate[0.05], rate[0.1]);
  EXPECT_LE(rate[0.1], rate[0.2]);
  int right = 0;
  for (auto& [p, c] : pass) {
    // A structured binding cannot be captured by a lambda in C++17, hence the copy.
    const auto pos = p;
    auto it = std::find_if(som.begin(), som.end(), [&](const Site& s) { return s.pos == pos; });
    // A call at a planted position with another alternate base counts against precision, as does a
    // call at a position that is not in the somatic table.
    if (it != som.end() && it->alt == c.alt) ++right;
  }
  // This has to come before the division, which would otherwise be by zero when nothing passes.
  ASSERT_FALSE(pass.empty());
  double precision = static_cast<double>(right) / pass.size();
  printf("precision: %d/%zu = %.3f\n", right, pass.size(), precision);
  EXPECT_GE(precision, 0.98);
  auto stats = readStats(dir + "/cs.txt");
  int seen = 0;
  for (const Site& g : germ) {
    EXPECT_FALSE(pass.count(g.pos)) << "germline site passes at " << g.pos;
    // A germline site without a row gives nothing to check and is skipped; the count after the
    // loop makes sure that more than half of them did have one.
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

// The files of the main run are read with outside tools, so a mistake made alike in this project's
// writer and reader would still show. No new caller run is needed unless the main one has yet to
// be made.
TEST(RUdozSim, FormatsAsToolsReadThem) {
  needSet();
  const std::string dir = mainRun();
  const std::string vcf = dir + "/out.vcf.gz";
  int st = 0;
  sh("bcftools view '" + vcf + "' > /dev/null", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(sh("tabix -l '" + vcf + "'"), "c\n");
  // The index goes to a name of its own beside the shared output, and -f lets a later test run
  // overwrite the one left there.
  sh("bcftools index -f -o '" + dir + "/x.csi' '" + vcf + "'", &st);
  EXPECT_EQ(st, 0);
  // With -c e bcftools stops at the first record whose REF differs from the reference. The order
  // of the redirections matters: stderr goes to the captured text first, and then the records on
  // stdout are discarded.
  std::string norm = sh("bcftools norm -f '" + kSet + "/ref.fa' -c e '" + vcf + "' 2>&1 >/dev/null", &st);
  EXPECT_EQ(st, 0) << norm;
  std::string hdr = sh("bgzip -dc '" + vcf + "' | grep '^#'");
  // Some entries stop early because what follows, the date and the reference path, changes between
  // runs. The last one fixes the order of the sample columns, tumor before normal.
  for (const char* want :
       {"##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">",
        "##FILTER=<ID=REJECT,Description=\"Rejected as a confident somatic mutation\">",
        "##FORMAT=<ID=FA,Number=A,Type=Float,Description=\"Allele fraction of the alternate allele with regard to reference\">",
        "##INFO=<ID=VT,Number=1,Type=String,Description=\"Variant type, can be SNP, INS or DEL\">",
        "##PelmorixCommandLine.RUdoz=<ID=RUdoz,Version=\"pelmorix-vuridera-202503.02\",Date=\"",
        "##reference=file://", "\tFORMAT\tTUMOR\tNORMAL\n"})
    EXPECT_NE(hdr.find(want), std::string::npos) << want;
  // NLOD belongs to the --more_info_in_vcf output, which this run does not ask for; ModesOfOutput
  // covers that option.
  EXPECT_EQ(hdr.find("ID=NLOD"), std::string::npos);
  std::string cs = testutil::read_file(dir + "/cs.txt");
  EXPECT_EQ(cs.rfind("##pelmrix RUdoz\ncontig\tposition\tcontext\t", 0), 0u);
  // This cuts out the second line, from after the first newline up to the second. In "ab\ncd\n"
  // the newlines are at 2 and 5, so it takes 5 - 2 - 1 = 2 characters from 3, which is "cd".
  std::istringstream cl(cs.substr(cs.find('\n') + 1, cs.find('\n', cs.find('\n') + 1) - cs.find('\n') - 1));
  int cols = 0;
  for (std::string c; std::getline(cl, c, '\t');) ++cols;
  // The 51 names match the largest index used by the tests, 50 for the verdict.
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
  // The order is used by index further down: 2 is the power track and 3 the tumor depth.
  const char* names[] = {"std.wig", "q20.wig", "pow.wig", "td.wig", "nd.wig"};
  for (int k = 0; k < 5; ++k) {
    std::string err;
    tracks[k] = readTrack(dir + "/" + names[k], &err);
    EXPECT_EQ(err, "") << names[k];
    EXPECT_FALSE(tracks[k].empty());
    if (k) { EXPECT_EQ(tracks[k].size(), tracks[0].size()) << names[k]; }
  }
  int zeroDepth = 0;
  for (auto& [p, v] : tracks[3])
    if (v == "0") {
      ++zeroDepth;
      // The comparison is by text, so it also fixes the six decimals. A locus missing from the
      // power track would be created here as an empty string and fail.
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
    // The depth command prints each position of the range, but the track has values just where the
    // caller visited a locus, so the rest is skipped.
    if (it == tracks[3].end()) continue;
    ++checked;
    if (std::stoi(it->second) != d) ++differ;
  }
  // The range has 59001 positions and more than 50000 must have been compared. Without this floor
  // an empty track would pass the next check too easily or leave it with nothing to say.
  EXPECT_GT(checked, 50000);
  // Overlapping mates count once here and twice in samtools depth.
  EXPECT_LT(differ, checked / 20);
}

// The main run used eight threads, so a run with one thread on the same input is compared with it
// first. Then the contig is split over three processes and the parts are merged back, once for the
// VCF and once for the statistics text.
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
    // Relative names numbered by shard keep the parts apart in one directory. The lists built
    // below hold them in contig order, which is the order both merges receive.
    auto s = runDriver(t.path(), "-r " + kSet + "/ref.fa -i " + kSet + "/tn.bam -t 2 --shard " + shards[k] +
                                     " --algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL --dbsnp " + kSet +
                                     "/db.vcf.gz --call_stats_out cs" + n + ".txt p" + n + ".vcf.gz");
    ASSERT_EQ(s.status, 0) << s.err;
    parts += " p" + n + ".vcf.gz";
    csParts += " cs" + n + ".txt";
  }
  // No reference or BAM is given, since the caller refuses --merge together with either. The first
  // name after --merge is the output and the others are the parts.
  auto m = runDriver(t.path(), "--algo RUdoz --merge merged.vcf.gz" + parts);
  ASSERT_EQ(m.status, 0) << m.err;
  // Headers are left out because they record the command line, and that differs between a merge
  // and a direct run.
  EXPECT_EQ(sh("bcftools view -H " + t.file("merged.vcf.gz")), sh("bcftools view -H " + main + "/out.vcf.gz"));
  drivertest::expectMergeTable([&](const std::string& a) { return runDriver(t.path(), a); }, t.path(),
                               "--algo RUdoz --merge", {"p1.vcf.gz", "p2.vcf.gz", "p3.vcf.gz"}, {"out.vcf.gz"},
                               [&](const std::string& f) { return sh("bcftools view -H " + t.file(f)); },
                               sh("bcftools view -H " + main + "/out.vcf.gz"), drivertest::MergeKind::Sorted);
  auto mt = runDriver(t.path(), "--algo RUdoz --merge --merge_txt merged.txt" + csParts);
  ASSERT_EQ(mt.status, 0) << mt.err;
  // The whole text is compared, including the two lines at the top, so the merge must write those
  // once and not once per part.
  EXPECT_EQ(testutil::read_file(t.file("merged.txt")), testutil::read_file(main + "/cs.txt"));
  drivertest::expectMergeTable([&](const std::string& a) { return runDriver(t.path(), a); }, t.path(),
                               "--algo RUdoz --merge --merge_txt", {"cs1.txt", "cs2.txt", "cs3.txt"}, {},
                               [&](const std::string& f) { return testutil::read_file(t.file(f)); },
                               testutil::read_file(main + "/cs.txt"), drivertest::MergeKind::GivenOrder);
}

// One caller run per mode: tumor only, tumor with a panel, panel building, equal samples, and
// COSMIC labels with and without the only-pass limit. The runs share one directory and use
// different output names.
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
  // The product is truncated and the comparison strict: 101 sites give 90.9, then 90, so at least
  // 91 must pass.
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
  // Without this floor the loop above could pass by finding hardly any germline rows.
  EXPECT_GT(inPanel, static_cast<int>(germ.size() * 0.9));
  // Panel mode on the normal alone: the germline sites pass.
  o = runDriver(t.path(), base + kSet + "/normal.bam --algo RUdoz --detect_pon pn.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  pass.clear();
  for (const Call& c : readCalls(t.file("pn.vcf.gz")))
    if (c.filter == "PASS") pass.insert(c.pos);
  g = 0;
  for (const Site& s : germ) g += pass.count(s.pos);
  // Rounded up and inclusive, unlike the tumor-only bound: 101 sites give 95.95, so 96 must pass.
  EXPECT_GE(g, static_cast<int>(std::ceil(germ.size() * 0.95)));
  // Tumor equal to normal: the normal's reads split by name into two read
  // groups named TUMOR and NORMAL give at most one PASS call.
  int st = testutil::run("cd " + t.path() + " && samtools view -h " + kSet + "/normal.bam | awk 'BEGIN{OFS=\"\\t\"} "
                         "/^@RG/{print; print \"@RG\\tID:TUMOR\\tSM:TUMOR\"; next} /^@/{print; next} "
                         "{c=substr($1,length($1),1); if (index(\"02468ace\",c)>0) sub(/RG:Z:NORMAL/,\"RG:Z:TUMOR\"); print}' "
                         "| samtools view -b -o same.bam - && samtools index same.bam");
  ASSERT_EQ(st, 0);
  // The split goes by the last character of the read name: one of 0, 2, 4, 6, 8, a, c or e moves
  // the read to TUMOR, another leaves it in NORMAL. Mates share a name, so a pair never ends up on
  // both sides.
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
  // The option limits the statistics text as well as the VCF, so each row left there carries the
  // verdict KEEP.
  for (auto& [p, row] : readStats(t.file("co.txt"))) EXPECT_EQ(row[50], "KEEP") << p;
  // The same call without the only-pass limit, because rejected rows are needed to see which
  // reasons COSMIC sites are given.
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
  // All four labels must occur, which also proves that the COSMIC branch in the loop above was
  // taken.
  EXPECT_TRUE(labels.count("COSMIC") && labels.count("DBSNP+COSMIC") && labels.count("DBSNP") && labels.count("NOVEL"));
}

TEST(RUdozSim, OneGroupPerBaseQualityEqualsSeparateRuns) {
  needSet();
  testutil::TempDir t;
  const std::string base = "-r " + kSet + "/ref.fa -t 4 -i " + kSet + "/tn.bam --interval c:1-60000";
  const std::string grp = " --algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL --min_base_qual ";
  // Two --algo groups stand on one command line, each with its own quality limit and outputs. They
  // are compared with one run per group, so a setting or count that leaked from one group into the
  // other would show.
  auto both = runDriver(t.path(), base + grp + "5 --call_stats_out a.txt a.vcf" + grp + "33 --call_stats_out b.txt b.vcf");
  ASSERT_EQ(both.status, 0) << both.err;
  auto one = runDriver(t.path(), base + grp + "5 --call_stats_out a1.txt a1.vcf");
  auto two = runDriver(t.path(), base + grp + "33 --call_stats_out b1.txt b1.vcf");
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(two.status, 0);
  EXPECT_EQ(testutil::read_file(t.file("a.txt")), testutil::read_file(t.file("a1.txt")));
  EXPECT_EQ(testutil::read_file(t.file("b.txt")), testutil::read_file(t.file("b1.txt")));
  // The two limits must give different texts; if they did not, the equalities above could hold
  // even with the groups mixed up.
  EXPECT_NE(testutil::read_file(t.file("a.txt")), testutil::read_file(t.file("b.txt")));
}

// Each case must end with status 1, print its message and leave no output behind, although two
// further outputs are named on each command line.
TEST(RUdozCli, ConstructionErrorsLeaveNoOutputs) {
  needSet();
  testutil::TempDir t;
  // tn.bam holds both samples, which is what makes the cases about unused, missing and multiple
  // sample names fail.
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
    // The two outputs are added after the positional name, so the caller has to accept options
    // there and still report the error that the case is about.
    auto o = runDriver(t.path(), c.args + " --call_stats_out cs.txt --stdcov_out s.wig");
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    // The names allowed are the files prepared above and the captured stderr.txt. Anything else,
    // such as o.vcf, cs.txt or s.wig, would be an output opened before the arguments had been
    // checked.
    for (const std::string& f : testutil::list_dir(t.path()))
      EXPECT_TRUE(f == "h1.sam" || f == "t.bam" || f == "t.bam.bai" || f == "stderr.txt") << c.args << ": " << f;
  }
  // Two read groups of one sample are one tumor; a number that is no number
  // is refused.
  testutil::run("cd " + t.path() + " && samtools view -H " + kSet + "/tumor.bam | sed 's/ID:TUMOR/ID:T2/' > h2.sam && " +
                "samtools reheader h2.sam " + kSet + "/tumor.bam > t2.bam && samtools index t2.bam");
  auto o = runDriver(t.path(), "-r " + kSet + "/ref.fa -i " + kSet + "/tumor.bam -i t2.bam --interval c:1-3000 "
                               "--algo RUdoz --tumor_sample TUMOR --min_base_qual 0 o.vcf");
  EXPECT_EQ(o.status, 0) << o.err;
  o = runDriver(t.path(), "-r " + kSet + "/ref.fa -i " + kSet + "/tumor.bam -i t2.bam --interval c:1-3000 "
                          "--algo RUdoz --tumor_sample TUMOR --min_base_qual abc o2.vcf");
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("RUdoz: invalid min_base_qual abc\n"), std::string::npos) << o.err;
  // The number is refused before the output is created, so a typing error cannot leave an empty
  // VCF.
  EXPECT_FALSE(testutil::file_exists(t.file("o2.vcf")));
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
  // Linux refuses each write to /dev/full with a no-space error. Buffered text may not meet that
  // error until it is flushed at the close, so a result of the close that was ignored would make
  // the run look complete.
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("RUdoz: Failed to close file /dev/full"), std::string::npos) << o.err;
  // A reference cut short after its index was made.
  testutil::run("cd " + t.path() + " && cp " + kSet + "/ref.fa r.fa && cp " + kSet + "/ref.fa.fai r.fa.fai && " +
                "truncate -s 100000 r.fa");
  // The copied index still describes the whole contig, so the interval looks valid until the bases
  // are fetched. It starts at 150000, well past the 100000 bytes that are left.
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
  // The locus is taken from a row of the plain run, so it is known to be one the caller evaluates.
  // The check for an empty map must come first, since begin() of an empty map cannot be read.
  const int at = stats.begin()->first;
  o = runDriver(t.path(), run, "dbgloc=c:" + std::to_string(at) + "#3");
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(testutil::read_file(t.file("c.txt")), plain);
  // The option takes a 1-based position and the trace prints it 0-based: 1500 in the option
  // appears as 1499.
  EXPECT_NE(o.err.find("debugLevel=3 at c:" + std::to_string(at - 1)), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("c final tumor pileup at " + std::to_string(at - 1)), std::string::npos);
  // report mode lists the output size.
  EXPECT_NE(o.err.find("output file size"), std::string::npos);
}

}  // namespace

namespace {

// Counts of one sample at the listed positions from samtools mpileup.
std::map<int, std::map<char, int>> pileupCounts(const std::string& bam, const std::string& ref, int minMapq,
                                                const std::string& region) {
  std::map<int, std::map<char, int>> m;
  // The flags turn off the steps by which samtools would change the counts by itself: -A keeps
  // reads of improper pairs, -B leaves base qualities unadjusted, and -x does not remove
  // overlapping mates. What remains is the base-quality limit of 5 and the given mapping-quality
  // limit.
  std::istringstream is(sh("samtools mpileup -A -B -x -Q 5 -q " + std::to_string(minMapq) + " -f '" + ref + "' -r " +
                           region + " '" + bam + "' 2>/dev/null"));
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    std::string c, r, bases;
    int p, d;
    ls >> c >> p >> r >> d >> bases;
    auto& cnt = m[p];
    for (size_t i = 0; i < bases.size(); ++i) {
      char b = bases[i];
      if (b == '^') {
        ++i;
        continue;
      }
      if (b == '+' || b == '-') {
        size_t j = i + 1;
        int n = 0;
        while (j < bases.size() && isdigit(static_cast<unsigned char>(bases[j]))) n = n * 10 + (bases[j++] - '0');
        // The index is left on the last inserted or deleted base and the loop steps past it. For
        // +2AC the digits end two places after the sign and two bases follow, so i moves by three,
        // onto the C.
        i = j + n - 1;
        continue;
      }
      if (b == '.' || b == ',') cnt[static_cast<char>(toupper(static_cast<unsigned char>(r[0])))]++;
      else if (isalpha(static_cast<unsigned char>(b))) cnt[static_cast<char>(toupper(static_cast<unsigned char>(b)))]++;
    }
  }
  return m;
}

// On reads chosen to be simple, the caller's counts and depths must equal those of samtools
// exactly, with no tolerance for overlaps. The powers are then recomputed outside the caller from
// those depths.
TEST(RUdozSim, CountsTracksAndPowersOnCleanFixture) {
  needSet();
  testutil::TempDir t;
  // Clean reads: full-length matches, mates that do not overlap, at most two
  // mismatches (so no read fails the mismatch-quality check), no N.
  const std::string keep =
      "awk 'BEGIN{OFS=\"\\t\"} /^@/{print; next} $6==\"100M\" && ($9>=220 || $9<=-220) && $10 !~ /N/ "
      "{nm=0; for(i=12;i<=NF;i++) if ($i ~ /^NM:i:/) nm=substr($i,6)+0; if (nm<=2) print}'";
  for (const char* s : {"tumor", "normal"}) {
    int st = testutil::run("cd " + t.path() + " && samtools view -h " + kSet + "/" + s + ".bam c:1-80000 | " + keep +
                           " | samtools view -b -o " + s + ".bam - && samtools index " + s + ".bam");
    ASSERT_EQ(st, 0);
  }
  auto o = runDriver(t.path(), "-r " + kSet + "/ref.fa -i tumor.bam -i normal.bam --interval c:1-80000 --algo RUdoz "
                               "--tumor_sample TUMOR --normal_sample NORMAL --dbsnp " + kSet + "/db.vcf.gz "
                               "--call_stats_out cs.txt --power_out pow.wig --tumor_depth_out td.wig "
                               "--normal_depth_out nd.wig out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string ref = kSet + "/ref.fa";
  // The expected tumor counts take mapping quality 1 and above, those of the normal also quality
  // 0. The depth comparison further down uses 1 for both samples.
  auto tumor = pileupCounts(t.file("tumor.bam"), ref, 1, "c:1-80000");
  auto normal = pileupCounts(t.file("normal.bam"), ref, 0, "c:1-80000");
  auto stats = readStats(t.file("cs.txt"));
  ASSERT_GT(stats.size(), 20u);
  for (auto& [p, row] : stats) {
    const char r = row[3][0], a = row[4][0];
    EXPECT_EQ(std::stoi(row[25]), tumor[p][r]) << "t_ref_count at " << p;
    EXPECT_EQ(std::stoi(row[26]), tumor[p][a]) << "t_alt_count at " << p;
    EXPECT_EQ(std::stoi(row[37]), normal[p][r]) << "n_ref_count at " << p;
    EXPECT_EQ(std::stoi(row[38]), normal[p][a]) << "n_alt_count at " << p;
  }
  // Depth tracks against samtools depth of each sample.
  std::set<int> dbsnp;
  {
    std::istringstream is(sh("bcftools query -f '%POS\\n' " + kSet + "/db.vcf.gz"));
    // These positions decide which normal threshold the expected power uses for a locus.
    for (std::string l; std::getline(is, l);) dbsnp.insert(std::stoi(l));
  }
  std::string err;
  auto td = readTrack(t.file("td.wig"), &err);
  auto nd = readTrack(t.file("nd.wig"), &err);
  auto pw = readTrack(t.file("pow.wig"), &err);
  EXPECT_EQ(err, "");
  ASSERT_GT(td.size(), 50000u);
  ASSERT_EQ(td.size(), nd.size());
  ASSERT_EQ(td.size(), pw.size());
  for (const char* s : {"tumor", "normal"}) {
    auto& track = std::string(s) == "tumor" ? td : nd;
    std::istringstream dep(sh("samtools depth -a -Q 1 -q 5 -r c:1-80000 " + t.file(std::string(s) + ".bam")));
    int differ = 0, checked = 0;
    for (std::string line; std::getline(dep, line);) {
      std::istringstream ls(line);
      std::string c;
      int p, d;
      ls >> c >> p >> d;
      auto it = track.find(p);
      if (it == track.end()) continue;
      ++checked;
      // The counter rises on a mismatch alone, and the first five are reported. One is enough to
      // fail the test; the limit keeps a broad failure from filling the log.
      if (std::stoi(it->second) != d && differ++ < 5) ADD_FAILURE() << s << " depth at " << p << ": " << it->second << " vs " << d;
    }
    // Each track position must have been met in the samtools output, so none was left out of the
    // comparison.
    EXPECT_EQ(checked, static_cast<int>(track.size())) << s;
  }
  // Power = tumor power x normal power at the two depths (the dbSNP normal
  // table at dbSNP loci), from scipy's binomial by the closed forms.
  std::string q;
  std::vector<std::pair<int, double>> sample;
  int k = 0;
  for (auto& [p, v] : pw) {
    // This takes the first locus and then one in 97. With more than 50000 loci that still gives
    // over 500, at all the depths they happen to have, while the script stays fast.
    if (k++ % 97) continue;
    q += std::to_string(p) + " " + td[p] + " " + nd[p] + " " + (dbsnp.count(p) ? "5.5" : "2.2") + "\n";
    sample.push_back({p, std::stod(v)});
  }
  testutil::write_file(t.file("q.txt"), q);
  // For a depth n, tpow finds the smallest alternate count k whose log-odds reach T. It returns
  // the chance of k or more, plus a share of the chance of k - 1 set by linear interpolation: with
  // log-odds 5.3 at k - 1 and 7.3 at k, a T of 6.3 adds half. npow does the same for reference
  // bases in the normal. The long constants are single-precision values written out as doubles,
  // such as 2.200000047683716 for 2.2, because the result must agree to six decimals.
  testutil::write_file(t.file("p.py"), R"(
import sys, math
from scipy.stats import binom
e = 0.0010000000474974513
def lodk(n, k, f):
    return (n - k) * math.log10(f * e + (1 - f) * (1 - e)) + k * math.log10(f * (1 - e) + (1 - f) * e)
def tpow(n, c=0.019999999552965164, T=6.300000190734863, a=0.30000001192092896):
    if n == 0: return 0.0
    prev = 0.0
    for k in range(n + 1):
        g = k / n; l = lodk(n, k, g) - lodk(n, k, min(c, g))
        if l >= T:
            fr = 1 - (T - prev) / (l - prev); p = a * (1 - e) + (1 - a) * e
            v = binom.sf(k - 1, n, p) if k > 0 else 1.0
            return v + (fr * binom.pmf(k - 1, n, p) if k > 0 else 0)
        prev = l
    return 0.0
def npow(n, T):
    lod = lambda i: i * math.log10(1 - e) + (n - i) * math.log10(e) - n * math.log10(0.5)
    i = next((i for i in range(n + 1) if lod(i) >= T), None)
    if i is None: return 0.0
    v = sum(binom.pmf(n - j, n, e) for j in range(i, n + 1))
    if i > 0: v += (1 - (T - lod(i - 1)) / (lod(i) - lod(i - 1))) * binom.pmf(n - i + 1, n, e)
    return v
for l in open(sys.argv[1]):
    p, t, n, T = l.split()
    T = 5.5 if T == "5.5" else 2.200000047683716
    print("%.6f" % (tpow(int(t)) * npow(int(n), T)))
)");
  int st = 0;
  // The script prints one line per input line in the same order, so the answers are matched with
  // sample by position in the list.
  std::istringstream ans(sh("/usr/bin/python3 " + t.file("p.py") + " " + t.file("q.txt"), &st));
  ASSERT_EQ(st, 0) << "python3-scipy is needed";
  for (auto& [p, v] : sample) {
    std::string want;
    std::getline(ans, want);
    // Both numbers have six decimals. Each rounding can move a value by 0.5e-6, so equal powers
    // may differ by 1e-6.
    EXPECT_NEAR(v, std::stod(want), 1.5e-6) << "power at " << p;
  }
}

TEST(RUdozSim, ModesOfOutput) {
  needSet();
  testutil::TempDir t;
  const std::string base = "-r " + kSet + "/ref.fa -i " + kSet + "/tn.bam --algo RUdoz --tumor_sample TUMOR "
                           "--normal_sample NORMAL ";
  // Extra header lines, reason lists as FILTER, NLOD/TLOD and QUAL.
  auto o = runDriver(t.path(), "--interval c:1-40000 " + base + "--more_info_in_vcf --call_stats_out mi.txt mi.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  auto o2 = runDriver(t.path(), "--interval c:1-40000 " + base + "pl.vcf");
  ASSERT_EQ(o2.status, 0) << o2.err;
  // grep -c prints 0 but exits non-zero when nothing matches; the added true keeps that from
  // counting as a failed command.
  auto count = [&](const std::string& f, const std::string& pre) {
    return std::stoi(sh("grep -c '^" + pre + "' " + t.file(f) + " || true"));
  };
  // The differences between the two headers are checked and not the totals, so a line added to
  // both modes does not break the test.
  EXPECT_EQ(count("mi.vcf", "##FILTER") - count("pl.vcf", "##FILTER"), 12);
  EXPECT_EQ(count("mi.vcf", "##FORMAT") - count("pl.vcf", "##FORMAT"), 3);
  EXPECT_EQ(count("mi.vcf", "##INFO") - count("pl.vcf", "##INFO"), 2);
  auto stats = readStats(t.file("mi.txt"));
  for (const Call& c : readCalls(t.file("mi.vcf"))) {
    // A record without a statistics row makes at() throw and so fails the test.
    auto& row = stats.at(c.pos);
    std::string reasons = row[49];
    // The text separates reasons with commas, but a VCF FILTER needs semicolons:
    // germline_risk,normal_lod becomes germline_risk;normal_lod. The edit is made on a copy, so
    // the row stays as read.
    std::replace(reasons.begin(), reasons.end(), ',', ';');
    EXPECT_EQ(c.filter, reasons.empty() ? "PASS" : reasons) << c.pos;
    EXPECT_NE(c.info.find("TLOD="), std::string::npos);
    EXPECT_NE(c.info.find("NLOD="), std::string::npos);
  }
  // QUAL from the two margins.
  std::istringstream qs(sh("bcftools query -f '%POS\\t%QUAL\\n' " + t.file("mi.vcf")));
  int checkedQual = 0;
  for (std::string l; std::getline(qs, l);) {
    std::istringstream ls(l);
    int p;
    double qual;
    ls >> p >> qual;
    auto& row = stats.at(p);
    const double tm = std::stod(row[18]) - 6.300000190734863;
    const double thr = row[8] == "DBSNP" ? 5.5 : 2.200000047683716;
    const double nm = std::stod(row[34]) - thr;
    double w = std::pow(10.0, -tm), n = std::pow(10.0, -nm);
    // Each margin is how far a log-odds value lies above its threshold, turned into odds of being
    // wrong. Margins of 2 and 1 give 0.01 and 0.1, then 0.11 / 1.11 = 0.0991, a QUAL of 10.04. The
    // smaller margin therefore dominates.
    w = (n + w) / (w + 1 + n);
    // Margins too large for the range of a double turn the powers into zero or infinity, and no
    // finite QUAL can be expected. Those records are skipped, and the counter shows that some were
    // compared.
    if (std::isfinite(-10 * std::log10(w))) {
      // The margins come from rounded text, so the tolerance has a fixed part and one that grows
      // with the value: 0.03 at a QUAL of 100.
      EXPECT_NEAR(qual, -10 * std::log10(w), 0.02 + 1e-4 * std::fabs(qual)) << p;
      ++checkedQual;
    }
  }
  EXPECT_GT(checkedQual, 0);
  // Coverage across the many shards of one run forms one block per
  // stretch of touched loci; verbose tracks put a header before every value.
  {
    const std::string td = testutil::read_file(mainRun() + "/td.wig");
    auto track = readTrack(mainRun() + "/td.wig");
    int gaps = 0, prev = -1;
    for (auto& [p, v] : track) {
      if (prev >= 0 && p != prev + 1) ++gaps;
      prev = p;
    }
    size_t headers = 0;
    for (size_t at = td.find("fixedStep"); at != std::string::npos; at = td.find("fixedStep", at + 1)) ++headers;
    // Loci 5, 6 and 9 have one gap and need two headers. A header repeated where two shards meet
    // inside a stretch would make the count too high.
    EXPECT_EQ(headers, static_cast<size_t>(gaps + 1));
  }
  o = runDriver(t.path(), "-t 3 --interval c:2001-2400 " + base + "--verbose_wiggle_file --tumor_depth_out v.wig v.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  {
    std::istringstream is(testutil::read_file(t.file("v.wig")));
    std::string line;
    std::getline(is, line);
    int values = 0;
    bool headerBefore = false;
    while (std::getline(is, line)) {
      if (line.rfind("fixedStep", 0) == 0) {
        headerBefore = true;
        continue;
      }
      ++values;
      EXPECT_TRUE(headerBefore) << "value " << values << " without its header";
      // The flag is cleared after each value, so one header cannot serve two values in a row.
      headerBefore = false;
    }
    // The interval includes both ends: 2400 - 2001 + 1 = 400.
    EXPECT_EQ(values, 400);
  }
  // Every locus with an A, C, G or T reference gets a line and a record.
  o = runDriver(t.path(), "--interval c:2001-2400 " + base + "--out_all_locus --call_stats_out al.txt al.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  // The map has one entry per position, so its size counts distinct loci and not lines.
  EXPECT_EQ(readStats(t.file("al.txt")).size(), 400u);
  EXPECT_EQ(readCalls(t.file("al.vcf")).size(), 400u);
  // One line per evaluated base and no record.
  o = runDriver(t.path(), "--interval c:2001-2400 " + base + "--out_all_locus --out_all_allele --call_stats_out aa.txt aa.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  // The lines are counted with grep because readStats would fold the three rows of a locus into
  // one. The pattern drops the ## line but not the column names, which begin with contig.
  EXPECT_EQ(sh("grep -vc '^#' " + t.file("aa.txt")), "1201\n");  // 400 x 3 lines and the column line
  EXPECT_TRUE(readCalls(t.file("aa.vcf")).empty());
}

}  // namespace

namespace {

// Hand-made reads over a small reference, one situation per stretch.
const char* kFixture = R"PY(
import random, sys
rng = random.Random(3)
L = 1200
ref = [rng.choice("ACGT") for _ in range(L)]
ref[300] = "A"
def other(b, k=0):
    return [x for x in "ACGT" if x != b][k]
open("ref.fa", "w").write(">e\n" + "".join(ref) + "\n")
T, N = [], []
n = [0]
def rd(out, pos, cigar, seq=None, qual=None, mapq=60, flag=0, mpos=-1, tlen=0, name=None, edits={}, quals={}):
    if seq is None:
        s, p = [], pos
        import re
        for ln, op in re.findall(r"(\d+)([MIDS])", cigar):
            ln = int(ln)
            if op == "M": s += ref[p:p + ln]; p += ln
            elif op == "D": p += ln
            else: s += ["A"] * ln
        seq = s
    seq = list(seq)
    for o, b in edits.items(): seq[o] = b
    q = [30] * len(seq)
    for o, v in quals.items(): q[o] = v
    if name is None:
        n[0] += 1
        name = "r%d" % n[0]
    rnext = "=" if mpos >= 0 else "*"
    out.append("%s\t%d\te\t%d\t%d\t%s\t%s\t%d\t%d\t%s\t%s\tRG:Z:%s" % (
        name, flag, pos + 1, mapq, cigar, rnext, mpos + 1, tlen, "".join(seq), "".join(chr(x + 33) for x in q),
        "T" if out is T else "N"))
# Covered: tumor 14 then 13 reads, normal 8; a dbSNP site at 120.
for i in range(13): rd(T, 100, "50M")
rd(T, 100, "40M")
for i in range(8): rd(N, 100, "50M")
# MAPQ 0 only.
rd(T, 200, "30M", mapq=0)
# Overlapping tumor pair: A (Q30) in the first mate, C (Q20) in the second at 300.
rd(T, 280, "50M", flag=99, mpos=290, tlen=50, name="pair1", quals={20: 30})
rd(T, 290, "40M", flag=147, mpos=280, tlen=-50, name="pair1", edits={10: "C"}, quals={10: 20})
# Template length 60: the forward mate counts up to its start + 60.
rd(T, 400, "80M", flag=99, mpos=410, tlen=60, name="pair2")
rd(T, 410, "50M", flag=147, mpos=400, tlen=-60, name="pair2")
# Two alternate bases both strong at 600.
a1, a2 = other(ref[600], 0), other(ref[600], 1)
for i in range(8): rd(T, 580, "50M")
for i in range(8): rd(T, 580, "50M", edits={20: a1})
for i in range(8): rd(T, 580, "50M", edits={20: a2})
for i in range(10): rd(N, 580, "50M")
# Clip and mismatch limits at 800 (read offset 69 of a 29S71M read at 760).
alt = other(ref[800])
for i in range(16): rd(T, 760, "29S71M", edits={69: alt} if i < 8 else {})
for i in range(4): rd(T, 760, "30S70M", edits={70: alt} if i < 2 else {})
def mism(offs, qs):
    e, q = {}, {}
    for o, v in zip(offs, qs):
        e[29 + o] = other(ref[760 + o]); q[29 + o] = v
    return e, q
for qs in ([33, 34, 34], [33, 34, 34], [33, 33, 34], [33, 33, 34]):
    e, q = mism([5, 15, 60], qs)
    rd(T, 760, "29S71M", edits=e, quals=q)
for i in range(10): rd(N, 760, "71M")
# Indel marks around 1000: a deletion at read offset 50 and, in another
# read, a deletion at offset 40 followed by an insertion at offset 50.
alt = other(ref[1000])
for i in range(10): rd(T, 954, "100M")
for i in range(10): rd(T, 954, "100M", edits={46: alt})
rd(T, 954, "50M2D50M")
rd(T, 952, "40M2D10M1I49M")
for i in range(10): rd(N, 954, "100M")
hdr = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:e\tLN:%d\n" % L
rgT, rgN = "@RG\tID:T\tSM:TUMOR\n", "@RG\tID:N\tSM:NORMAL\n"
open("tumor.sam", "w").write(hdr + rgT + "\n".join(T) + "\n")
open("tn.sam", "w").write(hdr + rgT + rgN + "\n".join(T + N) + "\n")
open("db.vcf", "w").write("##fileformat=VCFv4.2\n##contig=<ID=e,length=%d>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                          "e\t121\trs121\t%s\t%s\t.\t.\t.\n" % (L, ref[120], other(ref[120])))
open("cosmic.vcf", "w").write(open("db.vcf").read().replace("rs121", "COSM121"))
)PY";

// The fixture script counts from 0 while the tracks and tables count from 1, so reads placed at
// 100 start at locus 101 and the stretch at 600 is checked at 601. Each stretch is far enough from
// the next for its reads not to mix.
TEST(RUdozFixture, EdgeCasesOnHandMadeReads) {
  for (auto& t : kTools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
  testutil::TempDir t;
  testutil::write_file(t.file("fx.py"), kFixture);
  // The reference needs its index and the two site files must be compressed and indexed before the
  // driver runs. The BAMs are sorted because the script writes the reads grouped by sample.
  int st = testutil::run("cd " + t.path() + " && /usr/bin/python3 fx.py && samtools faidx ref.fa && "
                         "for s in tumor tn; do samtools sort -o $s.bam $s.sam 2>/dev/null && samtools index $s.bam; done && "
                         "for v in db cosmic; do bgzip -f $v.vcf && tabix -p vcf $v.vcf.gz; done");
  ASSERT_EQ(st, 0);
  auto o = runDriver(t.path(), "-r ref.fa -i tn.bam --algo RUdoz --tumor_sample TUMOR --normal_sample NORMAL "
                               "--dbsnp db.vcf.gz --more_info_in_vcf --call_stats_out cs.txt --stdcov_out std.wig "
                               "--tumor_depth_out td.wig out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string err;
  auto cov = readTrack(t.file("std.wig"), &err);
  auto td = readTrack(t.file("td.wig"), &err);
  ASSERT_EQ(err, "");
  // Covered at tumor depth 14, not 13; the normal needs 19 at a dbSNP site, 8 elsewhere.
  struct {
    // The locus counts from 1; the other two fields are the exact texts expected in std.wig and
    // td.wig.
    int pos;
    const char* covered;
    const char* depth;
  } cases[] = {{101, "1", "14"}, {120, "1", "14"}, {121, "0", "14"}, {140, "1", "14"}, {141, "0", "13"},
               {201, "0", "0"},  {230, "0", "0"},  {300, "0", "1"},   {301, "0", "0"},  {302, "0", "1"},
               {460, "0", "1"}};
  for (auto& c : cases) {
    // The presence check comes first because operator[] would add a missing locus as an empty
    // string. A covered locus with depth 0, as at 201 where the one read has mapping quality 0, is
    // different from a locus with no value at all.
    ASSERT_TRUE(cov.count(c.pos)) << c.pos;
    EXPECT_EQ(cov[c.pos], c.covered) << c.pos;
    // One of the 14 tumor reads is 40 bases long, so depth falls from 14 at 140 to 13 at 141. The
    // overlapping pair counts once at 300 and 302 and not at all at 301, where its two bases
    // disagree.
    EXPECT_EQ(td[c.pos], c.depth) << c.pos;
  }
  // No value past the forward mate's start + 60, nor where no read is.
  EXPECT_FALSE(td.count(461));
  EXPECT_FALSE(td.count(470));
  // The read of mapping quality 0 ends at 230, so the track stops there even though its values
  // were 0.
  EXPECT_FALSE(td.count(231));
  // A new block after the gap.
  EXPECT_NE(testutil::read_file(t.file("td.wig")).find("fixedStep chrom=e start=201 step=1\n"), std::string::npos);
  // At a dbSNP site that is also in COSMIC the normal needs depth 8, not 19.
  o = runDriver(t.path(), "-r ref.fa -i tn.bam --interval e:101-150 --algo RUdoz --tumor_sample TUMOR --normal_sample "
                          "NORMAL --dbsnp db.vcf.gz --cosmic cosmic.vcf.gz --stdcov_out stdc.wig oc.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  auto covc = readTrack(t.file("stdc.wig"), &err);
  // The 8 normal reads, too few for this site in the first run, are now enough. Locus 141 stays
  // uncovered because it fails on the tumor depth of 13, which COSMIC does not change.
  EXPECT_EQ(covc[121], "1");
  EXPECT_EQ(covc[141], "0");
  // The pair's conflicting base counts, as the second mate's C, in panel mode.
  o = runDriver(t.path(), "-r ref.fa -i tumor.bam --algo RUdoz --detect_pon --tumor_depth_out td2.wig o2.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  auto td2 = readTrack(t.file("td2.wig"), &err);
  EXPECT_EQ(td2[301], "1");
  // This is the text of the first run. The runs in between wrote under other names in the same
  // directory and left it as it was.
  auto stats = readStats(t.file("cs.txt"));
  // Two strong alternates: triallelic, rejected.
  ASSERT_TRUE(stats.count(601));
  // Reads over this locus carry the reference and two other bases, eight each, so neither
  // alternate can be put down to a few errors.
  EXPECT_NE(stats[601][49].find("triallelic_site"), std::string::npos);
  EXPECT_EQ(stats[601][50], "REJECT");
  // Near-indel marks at 1001: one read near the deletion, one near the
  // insertion (marked at its own read offset).
  ASSERT_TRUE(stats.count(1001));
  // The locus lies at read offset 46 in both reads. In one it is four bases before the deletion at
  // 50. In the other it is four before the insertion at 50 but six past the deletion at 40, and
  // that deletion is not counted, so each column shows 1.
  EXPECT_EQ(stats[1001][31], "1") << "t_ins_count";
  EXPECT_EQ(stats[1001][32], "1") << "t_del_count";
  // Clip fraction 0.3 and a mismatch-quality sum of 101 make a read noisy;
  // 29S71M and a sum of 100 do not: 6 of 24 final reads are not clean.
  std::string rsc = sh("bcftools query -s TUMOR -i 'POS==801' -f '[%RSC]\\n' " + t.file("out.vcf"));
  // The 24 reads are 16 with 29 clipped bases, 4 with 30, and 4 with three mismatches. Noisy are
  // the 4 with 30 clipped of 100 and the 2 whose mismatch qualities add up to 33 + 34 + 34 = 101,
  // and 6 / 24 = 0.25.
  EXPECT_EQ(rsc, "0.25\n");
  // The context at locus 1 and "n/a" offsets without alternate reads.
  o = runDriver(t.path(), "-r ref.fa -i tn.bam --interval e:1-5 --algo RUdoz --tumor_sample TUMOR --normal_sample "
                          "NORMAL --out_all_locus --call_stats_out al.txt al.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  auto all = readStats(t.file("al.txt"));
  const std::string ref = sh("samtools faidx " + t.file("ref.fa") + " e:1-5 | tail -1");
  ASSERT_TRUE(all.count(2));
  // The context shows three bases on each side of the locus, which is marked x, with a dash for
  // each place before the contig starts. If the contig began ACGTA, locus 2 would read --AxGTA.
  EXPECT_EQ(all[2][2], std::string("--") + ref[0] + "x" + ref.substr(2, 3));
  for (int k = 44; k < 48; ++k) EXPECT_EQ(all[2][k], "n/a");
  // No read reaches these five loci, yet --out_all_locus still gives each of them a row.
  EXPECT_EQ(all.size(), 5u);
}

}  // namespace

namespace {

// The caller shares one pass over the reads with an unrelated algorithm. Both must write what they
// write alone, so neither may change the reads or the state that the other sees.
TEST(RUdozSim, OnePassWithAMetricEqualsSeparateRuns) {
  needSet();
  const std::string main = mainRun();
  testutil::TempDir t;
  const std::string in = "-r " + kSet + "/ref.fa -i " + kSet + "/tn.bam -t 8 ";
  auto o = runDriver(t.path(), in + kMainArgs + " out.vcf.gz --algo AlignmentStat as.txt");
  ASSERT_EQ(o.status, 0) << o.err;
  auto s = runDriver(t.path(), in + "--algo AlignmentStat as1.txt");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(sh("bcftools view -H " + t.file("out.vcf.gz")), sh("bcftools view -H " + main + "/out.vcf.gz"));
  for (const char* f : {"cs.txt", "pow.wig", "td.wig"})
    EXPECT_EQ(testutil::read_file(t.file(f)), testutil::read_file(main + "/" + f)) << f;
  // The command line is recorded in the metric's file and differs between the two runs, so that
  // line is removed before comparing.
  auto body = [&](const std::string& f) { return sh("grep -v '^#PelmorixCommandLine' " + t.file(f)); };
  EXPECT_EQ(body("as.txt"), body("as1.txt"));
  // Two missing or empty files would also compare equal, so the text must not be empty.
  EXPECT_FALSE(body("as.txt").empty());
}

}  // namespace
