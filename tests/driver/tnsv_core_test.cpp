// The structural-variant detection core end to end through a test-only
// algorithm that plays the composite caller (tests/support/tnsv_core_caller.h)
// on the simulated tumor/normal set (tnsv_sim.py): calls judged against the
// planted events by the adjacency comparator (tnsv_calls.py) and truvari,
// the output format as bcftools reads it, determinism, and the errors.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"
#include "support/tnsv_core_caller.h"

namespace {

TemplateAlgoBuilder<tnsvtest::TNsvCoreCaller> coreBuilder("TNsvCore", "_TNsvCore");

const std::string kSet = PELMORIX_BINARY_DIR "/tests/tnsv_set";
const std::string kCalls = PELMORIX_SOURCE_DIR "/tests/driver/tnsv_calls.py";

std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }

void needTools() {
  const char* tools[][2] = {{"dwgsim", "dwgsim"}, {"bwa", "bwa"},     {"samtools", "samtools"},
                            {"bcftools", "bcftools"}, {"tabix", "tabix"}, {"bgzip", "tabix"}};
  for (auto& t : tools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
}

void needSet() {
  needTools();
  if (::testing::Test::HasFatalFailure()) return;
  int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kSet + ".lock' python3 '" +
                         std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/tnsv_sim.py' '" + kSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed";
}

std::vector<std::string> split(const std::string& s) {
  std::istringstream is(s);
  std::vector<std::string> v;
  for (std::string w; is >> w;) v.push_back(w);
  return v;
}

// The core through driver_main in dir; extra are the caller's options.
drivertest::Outcome core(const std::string& dir, const std::string& extra, const std::string& tumor = "tumor.bam",
                         const std::string& threads = "8", const std::string& out = "sv.vcf.gz",
                         const std::string& set = kSet) {
  std::vector<std::string> args = {"-r", set + "/ref.fa", "-i", set + "/" + tumor, "-i", set + "/normal.bam",
                                   "-t", threads, "--algo", "TNsvCore", "--tumor_sample", "TUMOR",
                                   "--normal_sample", "NORMAL"};
  for (const std::string& w : split(extra)) args.push_back(w);
  args.push_back(out);
  return drivertest::runMain(dir, args);
}

// The comparator's report: one "type band found total" line per class, then
// "precision called true", "germline called" lines.
std::map<std::string, std::pair<int, int>> judge(const std::string& mode, const std::string& vcf, std::string* text,
                                                  const std::string& set = kSet) {
  *text = sh("python3 '" + kCalls + "' " + mode + " '" + set + "' '" + vcf + "' 2>&1");
  std::map<std::string, std::pair<int, int>> m;
  std::istringstream is(*text);
  for (std::string line; std::getline(is, line);) {
    std::vector<std::string> w = split(line);
    if (w.size() == 3) m[w[0]] = {std::stoi(w[1]), std::stoi(w[2])};
  }
  return m;
}

void expectRate(const std::map<std::string, std::pair<int, int>>& m, const std::string& key, double rate,
                const std::string& text) {
  auto it = m.find(key);
  ASSERT_NE(it, m.end()) << key << "\n" << text;
  ASSERT_GT(it->second.second, 0) << key << "\n" << text;
  EXPECT_GE(it->second.first, rate * it->second.second) << key << "\n" << text;
}

}  // namespace

namespace {

// Every class of the comparator's report.
int found(const std::map<std::string, std::pair<int, int>>& m, const std::string& prefix, int* total) {
  int f = 0;
  *total = 0;
  for (const auto& [k, v] : m)
    if (k.rfind(prefix, 0) == 0) f += v.first, *total += v.second;
  return f;
}

// The calls of one mode into kSet/<name> once per build tree.
std::string callsOnce(const std::string& name, const std::string& extra) {
  const std::string dir = kSet + "/" + name;
  // tests of other processes may ask for the same calls at once
  const int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) close(fd);
    }
  } unlock{lock};
  // made again by another build of this program
  struct stat st;
  const std::string stamp = stat("/proc/self/exe", &st) == 0 ? std::to_string(st.st_mtime) + "\n" : "?\n";
  if (!testutil::file_exists(dir + "/done") || testutil::read_file(dir + "/done") != stamp) {
    testutil::run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    auto o = core(dir, extra);
    EXPECT_EQ(o.status, 0) << o.err;
    if (o.status == 0) testutil::write_file(dir + "/done", stamp);
    testutil::write_file(dir + "/err.txt", o.err);
  }
  return dir + "/sv.vcf.gz";
}

const std::string kFus = "--syn_mode 0 --pairend_mode 0";
const std::string kDefault = "--syn_mode 0";  // read-pair clustering
const std::string kSyn = "--syn_mode 1";

// The shared set and the calls of each mode, made before the tests that read
// them (CTest fixtures, tests/test_sets.cmake).
TEST(TestSets, TnsvSet) { needSet(); }

TEST(TestSets, TnsvCoreCalls) {
  needSet();
  for (const auto& [name, extra] : {std::pair<const char*, std::string>{"core_fus", kFus}, {"core_syn", kSyn},
                                    {"core_def", kDefault}})
    EXPECT_TRUE(testutil::file_exists(callsOnce(name, extra))) << name;
}

TEST(TNsvCore, FusionModeCallsSomaticJunctions) {
  needSet();
  const std::string vcf = callsOnce("core_fus", kFus);
  std::string text;
  auto m = judge("fus", vcf, &text);
  int n = 0, f = 0;
  // deletions, duplications and the translocation: from 500 bases 0.85,
  // below 0.7; over all bands of this small set at least the lower rate
  for (const char* t : {"DEL", "DUP"}) {
    f = found(m, t, &n);
    EXPECT_GE(f, 0.8 * n) << t << "\n" << text;
  }
  expectRate(m, "TRA", 0.85, text);
  f = found(m, "INV_", &n);
  EXPECT_GE(f, 0.7 * n) << text;
  expectRate(m, "INS_300-1000", 0.7, text);
  expectRate(m, "precision", 0.9, text);
  auto g = m.find("germline");
  ASSERT_NE(g, m.end()) << text;
  EXPECT_LE(g->second.first, 0.05 * g->second.second) << text;
}

TEST(TNsvCore, SyntheticModeWritesImpreciseEvents) {
  needSet();
  const std::string vcf = callsOnce("core_syn", kSyn);
  std::string text;
  auto m = judge("syn", vcf, &text);
  expectRate(m, "DEL_500+", 0.8, text);
  expectRate(m, "DUP_500+", 0.8, text);
  expectRate(m, "INV_500+", 0.7, text);
  int n2 = 0, f2 = 0;
  for (const char* k : {"DEL_150-499", "DUP_150-499", "INV_150-499"}) {
    auto it = m.find(k);
    if (it != m.end()) f2 += it->second.first, n2 += it->second.second;
  }
  EXPECT_GE(f2, 0.6 * n2) << text;
  expectRate(m, "precision", 0.9, text);
  // truvari finds the same events among these lines
  testutil::TempDir t;
  const std::string truvari = PELMORIX_TRUVARI_PYTHON;
  ASSERT_TRUE(testutil::file_exists(truvari)) << "truvari is needed (PyPI truvari, deps/pypi-truvari-packages.txt): "
                                              << truvari << " is missing; run scripts/setup-deps";
  const std::string tv = sh("'" + truvari + "' '" + kCalls + "' truvari '" + kSet + "' '" + vcf + "' '" + t.path() +
                            "' 2>&1");
  auto tm = [&] {
    std::map<std::string, std::pair<int, int>> r;
    std::istringstream is(tv);
    for (std::string line; std::getline(is, line);) {
      std::vector<std::string> w = split(line);
      if (w.size() == 3) r[w[0]] = {std::stoi(w[1]), std::stoi(w[2])};
    }
    return r;
  }();
  ASSERT_EQ(tm.count("truvari"), 1u) << tv;
  ASSERT_EQ(tm.count("comparator"), 1u) << tv;
  EXPECT_EQ(tm["truvari"], tm["comparator"]) << tv;
  EXPECT_GT(tm["truvari"].first, 0) << tv;
  // only imprecise lines, all PASS
  const std::string body = sh("bcftools view -H '" + vcf + "' | cut -f 5,7 | sort -u");
  for (const std::string& l : split(body)) EXPECT_TRUE(l == "<DEL>" || l == "<DUP>" || l == "<INV>" || l == "PASS") << l;
}

// The default mode: breakend pairs and insertions with read-pair support.
// Over all bands of this small set the lower band's target per type.
TEST(TNsvCore, DefaultModeClustersReadPairs) {
  needSet();
  const std::string vcf = callsOnce("core_def", kDefault);
  std::string text;
  auto m = judge("fus", vcf, &text);
  int n = 0, f = 0;
  f = found(m, "DEL", &n);
  EXPECT_GE(f, 0.75 * n) << text;
  f = found(m, "DUP", &n);
  EXPECT_GE(f, 0.7 * n) << text;
  f = found(m, "INV_", &n);
  EXPECT_GE(f, 0.85 * n) << text;
  f = found(m, "INVBOTH_", &n);
  EXPECT_GE(f, 0.7 * n) << text;
  expectRate(m, "TRA", 0.9, text);
  expectRate(m, "precision", 0.95, text);
  auto g = m.find("germline");
  ASSERT_NE(g, m.end()) << text;
  EXPECT_LE(g->second.first, 0.05 * g->second.second) << text;
  const std::string err = testutil::read_file(kSet + "/core_def/err.txt");
  EXPECT_NE(err.find("TNsv 3rd stage: progress 100%"), std::string::npos) << err;
  // one thread gives the same file; a tumor equal to the normal gives no PASS call
  testutil::TempDir t;
  auto one = core(t.path(), kDefault, "tumor.bam", "1", "one.vcf.gz");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(testutil::read_file(t.file("one.vcf.gz")), testutil::read_file(vcf));
  auto null = core(t.path(), kDefault, "null_tumor.bam", "4", "null.vcf.gz");
  ASSERT_EQ(null.status, 0) << null.err;
  EXPECT_EQ(sh("bcftools view -H -f PASS '" + t.file("null.vcf.gz") + "' | wc -l"), "0\n");
}

// Insertions in the default mode come from read pairs with unmapped mates on
// both flanks (at least the minimum read-pair support per side). The main set
// (15x per haplotype, heterozygous) has 2-13 such reads per side, so none
// qualifies there; this small deeper set has 20-40 per side and every
// insertion must be called, at its position, with no other PASS line.
TEST(TNsvCore, DefaultModeInsertionsFromUnmappedMates) {
  needTools();
  if (HasFatalFailure()) return;
  const std::string set = PELMORIX_BINARY_DIR "/tests/tnsv_ins_set";
  ASSERT_EQ(testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + set + ".lock' python3 '" +
                          std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/tnsv_sim.py' '" + set + "' --deep-ins"),
            0)
      << "simulation failed";
  testutil::TempDir t;
  auto o = core(t.path(), kDefault, "tumor.bam", "2", "sv.vcf.gz", set);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string calls = sh("bcftools query -f '%POS %INFO/SVTYPE %FILTER\\n' '" + t.file("sv.vcf.gz") + "'");
  std::vector<long> pass;
  std::istringstream is(calls);
  for (std::string line; std::getline(is, line);) {
    std::vector<std::string> w = split(line);
    ASSERT_EQ(w.size(), 3u) << line;
    if (w[2] != "PASS") continue;
    EXPECT_EQ(w[1], "INS") << calls;
    pass.push_back(std::stol(w[0]));
  }
  for (long truth : {12001L, 30001L, 47001L}) {
    const bool hit = std::any_of(pass.begin(), pass.end(), [&](long p) { return std::labs(p - truth) <= 10; });
    EXPECT_TRUE(hit) << truth << "\n" << calls;
  }
  EXPECT_EQ(pass.size(), 3u) << calls;
}

// What bcftools makes of the output: no warning, the header variant of the
// mode, breakend pairs naming each other with the mate joins, and the
// normal column exactly when a normal sample is named.
TEST(TNsvCore, OutputFormat) {
  needSet();
  for (const std::string& vcf : {callsOnce("core_fus", kFus), callsOnce("core_syn", kSyn)}) {
    int st = 0;
    EXPECT_EQ(sh("bcftools view '" + vcf + "' 2>&1 >/dev/null", &st), "") << vcf;
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(testutil::file_exists(vcf + ".tbi"));
    EXPECT_EQ(sh("bcftools query -l '" + vcf + "'"), "TUMOR\nNORMAL\n");
    EXPECT_NE(sh("bcftools view -h '" + vcf + "'").find("##contig=<ID=chrB,length=200000>"), std::string::npos);
  }
  // breakend lines: one of the four join forms, the mate's line the mirror
  const std::string bnd = sh("bcftools query -i 'INFO/SVTYPE=\"BND\"' -f '%CHROM %POS %ID %ALT %INFO/MATEID\\n' '" +
                             callsOnce("core_fus", kFus) + "'");
  std::map<std::string, std::vector<std::string>> byId;
  std::istringstream is(bnd);
  for (std::string line; std::getline(is, line);) {
    std::vector<std::string> w = split(line);
    ASSERT_EQ(w.size(), 5u) << line;
    byId[w[2]] = w;
  }
  ASSERT_GT(byId.size(), 10u);
  const std::regex form("^([ACGTN]+)?([\\[\\]])(\\w+):(\\d+)([\\[\\]])([ACGTN]+)?$");
  for (const auto& [id, w] : byId) {
    std::smatch a, b;
    ASSERT_TRUE(std::regex_match(w[3], a, form)) << w[3];
    EXPECT_EQ(a[2], a[5]) << w[3];
    EXPECT_NE(a[1].matched, a[6].matched) << w[3];
    auto mate = byId.find(w[4]);
    ASSERT_NE(mate, byId.end()) << id;
    EXPECT_EQ(mate->second[4], id);
    ASSERT_TRUE(std::regex_match(mate->second[3], b, form));
    // each names the other's position
    EXPECT_EQ(a[3].str() + ":" + a[4].str(), mate->second[0] + ":" + mate->second[1]);
    // t[p[ pairs with ]p]t, t]p] with t]p], [p[t with [p[t
    const bool aBefore = a[1].matched, bBefore = b[1].matched;
    if (aBefore && a[2] == "[") { EXPECT_TRUE(!bBefore && b[2] == "]") << w[3] << " " << mate->second[3]; }
    if (aBefore && a[2] == "]") { EXPECT_TRUE(bBefore && b[2] == "]") << w[3] << " " << mate->second[3]; }
    if (!aBefore && a[2] == "[") { EXPECT_TRUE(!bBefore && b[2] == "[") << w[3] << " " << mate->second[3]; }
  }
  // no normal sample: one column
  testutil::TempDir t;
  std::vector<std::string> args = {"-r", kSet + "/ref.fa", "-i", kSet + "/tumor.bam", "-t", "4", "--algo",
                                   "TNsvCore", "--tumor_sample", "TUMOR", "--syn_mode", "1", "sv.vcf.gz"};
  auto o = drivertest::runMain(t.path(), args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools query -l '" + t.file("sv.vcf.gz") + "'"), "TUMOR\n");
}

TEST(TNsvCore, ThreadsAndVerboseGiveTheSameFile) {
  needSet();
  const std::string fus = callsOnce("core_fus", kFus);
  testutil::TempDir t;
  auto one = core(t.path(), kFus + " --sv_debug", "tumor.bam", "1", "one.vcf.gz");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.err.find("Input params: \n\tsyn_mode=0\n"), std::string::npos) << one.err;
  EXPECT_NE(one.err.find("Final params: "), std::string::npos);
  EXPECT_EQ(testutil::read_file(t.file("one.vcf.gz")), testutil::read_file(fus));
  const std::string quiet = testutil::read_file(kSet + "/core_fus/err.txt");
  EXPECT_EQ(quiet.find("Input params"), std::string::npos);
  EXPECT_NE(quiet.find("SV detections with FUS \n"), std::string::npos);
  auto syn = core(t.path(), kSyn + " --sv_debug", "tumor.bam", "1", "syn.vcf.gz");
  ASSERT_EQ(syn.status, 0) << syn.err;
  EXPECT_EQ(testutil::read_file(t.file("syn.vcf.gz")), testutil::read_file(callsOnce("core_syn", kSyn)));
}

// A tumor simulated from the normal genome: nothing passes.
TEST(TNsvCore, TumorEqualToNormalGivesNoPassCall) {
  needSet();
  testutil::TempDir t;
  auto o = core(t.path(), kFus, "null_tumor.bam", "4");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools view -H -f PASS '" + t.file("sv.vcf.gz") + "' | wc -l"), "0\n");
}

// Types and size bounds restrict the calls.
TEST(TNsvCore, TypesAndSizesRestrictTheCalls) {
  needSet();
  testutil::TempDir t;
  auto o = core(t.path(), kSyn + " --sv_type DEL --MinSVSize 1000 --MaxSVSize 10000", "tumor.bam", "4");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("SV detections with DEL \n"), std::string::npos) << o.err;
  const std::string got = sh("bcftools query -f '%ALT %INFO/SVLEN\\n' '" + t.file("sv.vcf.gz") + "'");
  std::istringstream is(got);
  int lines = 0;
  for (std::string alt; is >> alt;) {
    long len = 0;
    is >> len;
    ++lines;
    EXPECT_TRUE(alt == "<DEL>" || alt == "<DUP>") << alt;  // the check decides between the two
    EXPECT_GE(len, 1000);
    EXPECT_LE(len, 10001);
  }
  EXPECT_GT(lines, 0);
  std::string text;
  auto all = judge("syn", callsOnce("core_syn", kSyn), &text);
  auto m = judge("syn", t.file("sv.vcf.gz"), &text);
  EXPECT_EQ(m["INV_500+"].first, 0) << text;
  EXPECT_LT(m["DEL_500+"].first + m["DUP_500+"].first, all["DEL_500+"].first + all["DUP_500+"].first) << text;
}

// Realignment through real mappers (minimap2, and bwa with an index the test
// builds): the round-trip files exist only during the step, the FASTQ is well
// formed, and no call of the run without realignment is lost.
TEST(TNsvCore, RealignmentThroughMappers) {
  needSet();
  ASSERT_TRUE(testutil::have_tool("minimap2")) << "minimap2 is needed (Debian package minimap2)";
  std::string text;
  auto without = judge("syn", callsOnce("core_syn", kSyn), &text);
  testutil::TempDir t;
  ASSERT_EQ(testutil::run("cp '" + kSet + "/ref.fa' '" + kSet + "/ref.fa.fai' '" + t.path() + "' && bwa index '" +
                          t.file("ref.fa") +
                          "' 2>/dev/null"),
            0);
  struct Mapper {
    const char* name;
    std::string line;
  } mappers[] = {{"minimap2", "minimap2 -a -x sr \"$1\" - 2>/dev/null"},
                 {"bwa", "bwa mem \"$1\" /dev/stdin 2>/dev/null"}};
  for (const Mapper& m : mappers) {
    const std::string dir = t.file(m.name);
    testutil::run("mkdir -p '" + dir + "'");
    // records where its input lies and keeps a copy of it
    const std::string script = dir + "/map.sh";
    testutil::write_file(script, "#!/bin/sh\nreadlink /proc/$$/fd/0 >'" + dir + "/input'; tee '" + dir +
                                     "/copy.fq' | " + m.line + "\n");
    testutil::run("chmod +x '" + script + "'");
    // bwa finds its index beside the reference given
    const std::string ref = std::string(m.name) == "bwa" ? t.file("ref.fa") : kSet + "/ref.fa";
    std::vector<std::string> args = {"-r", ref, "-i", kSet + "/tumor.bam", "-i", kSet + "/normal.bam", "-t", "4",
                                     "--algo", "TNsvCore", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                                     "--syn_mode", "1", "--sv_map_cmd", script, "sv.vcf.gz"};
    auto o = drivertest::runMain(dir, args);
    ASSERT_EQ(o.status, 0) << m.name << o.err;
    EXPECT_EQ(o.err.find("mapper exited"), std::string::npos) << o.err;
    const std::string input = testutil::read_file(dir + "/input");
    EXPECT_NE(input.find("/sv_map_tmp_"), std::string::npos) << input;
    EXPECT_NE(input.find(".fq\n"), std::string::npos) << input;
    EXPECT_FALSE(testutil::file_exists(input.substr(0, input.size() - 1))) << input;
    EXPECT_EQ(testutil::run("samtools import -0 '" + dir + "/copy.fq' -o /dev/null 2>/dev/null"), 0) << m.name;
    auto with = judge("syn", dir + "/sv.vcf.gz", &text);
    for (const auto& [k, v] : without)
      if (k != "precision" && k != "germline") { EXPECT_GE(with[k].first, v.first) << m.name << " " << k << "\n" << text; }
    expectRate(with, "precision", 0.9, text);
  }
}

// A junction end whose anchored reads lie in a stretch with an exact copy
// on another contig (mapping quality 0) leaves its event to the realignment
// (tnsv_sim.py --dup-flank: six such events, two with unique flanks). With
// imprecise lines the pair goes to the split-read lists and the run with
// minimap2 as the mapper calls each event, within 100 bases, where the run
// without it does not. In the default mode the weak breakpoint is not
// loaded, its partner is left alone and goes out as an "RS" read, and its
// clip comes back as a DEL or DUP line spanning a planted event. Either
// way every line of the run without the mapper stays.
TEST(TNsvCore, MapperAddsCallsAtWeakFlanks) {
  needTools();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testutil::have_tool("minimap2")) << "minimap2 is needed (Debian package minimap2)";
  const std::string set = PELMORIX_BINARY_DIR "/tests/tnsv_dup_set";
  ASSERT_EQ(testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + set + ".lock' python3 '" +
                          std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/tnsv_sim.py' '" + set + "' --dup-flank"),
            0)
      << "simulation failed";
  testutil::TempDir t;
  const std::string script = t.file("map.sh");
  // keeps a copy of the reads it was given
  testutil::write_file(script, "#!/bin/sh\ntee '" + t.file("copy.fq") + "' | minimap2 -a -x sr \"$1\" - 2>/dev/null\n");
  ASSERT_EQ(testutil::run("chmod +x '" + script + "'"), 0);
  const std::string fmt = "bcftools query -f '%CHROM %POS %ALT %INFO/END\\n' ";
  auto keeps = [&](const std::string& before, const std::string& after) {
    const std::string lines0 = sh(fmt + "'" + t.file(before) + "'");
    const std::string lines1 = sh(fmt + "'" + t.file(after) + "'");
    std::istringstream is(lines0);
    for (std::string line; std::getline(is, line);) EXPECT_NE(lines1.find(line + "\n"), std::string::npos) << line;
  };
  auto without = core(t.path(), kSyn, "tumor.bam", "4", "without.vcf.gz", set);
  ASSERT_EQ(without.status, 0) << without.err;
  auto with = core(t.path(), kSyn + " --sv_map_cmd " + script, "tumor.bam", "4", "with.vcf.gz", set);
  ASSERT_EQ(with.status, 0) << with.err;
  std::string a, b;
  auto m0 = judge("syn", t.file("without.vcf.gz"), &a, set);
  auto m1 = judge("syn", t.file("with.vcf.gz"), &b, set);
  // the two events with unique flanks are deletions
  EXPECT_EQ(m0["DEL_500+"], std::make_pair(2, 4)) << a;
  for (const char* k : {"DUP_500+", "INV_500+"}) EXPECT_EQ(m0[k].first, 0) << k << "\n" << a;
  for (const char* k : {"DEL_500+", "DUP_500+", "INV_500+", "INVBOTH_500+"}) {
    ASSERT_GT(m1[k].second, 0) << k << "\n" << b;
    EXPECT_EQ(m1[k].first, m1[k].second) << k << "\n" << b;
  }
  EXPECT_EQ(m1["precision"].first, m1["precision"].second) << b;
  keeps("without.vcf.gz", "with.vcf.gz");

  // the default mode
  without = core(t.path(), kDefault, "tumor.bam", "4", "def0.vcf.gz", set);
  ASSERT_EQ(without.status, 0) << without.err;
  with = core(t.path(), kDefault + " --sv_map_cmd " + script, "tumor.bam", "4", "def1.vcf.gz", set);
  ASSERT_EQ(with.status, 0) << with.err;
  const std::string names = sh("awk 'NR % 4 == 1' '" + t.file("copy.fq") + "' | cut -c1-4 | sort | uniq -c");
  EXPECT_NE(names.find(" @RS_\n"), std::string::npos) << names;
  EXPECT_EQ(split(names).size(), 2u) << names;  // only "RS" reads
  auto spans = [&](const std::string& vcf) {
    return split(sh("python3 '" + kCalls + "' spans '" + set + "' '" + t.file(vcf) + "' 2>&1"));
  };
  EXPECT_EQ(spans("def0.vcf.gz"), (std::vector<std::string>{"spans", "0", "0"}));
  const std::vector<std::string> s1 = spans("def1.vcf.gz");
  ASSERT_EQ(s1.size(), 3u);
  EXPECT_GE(std::stoi(s1[2]), 2) << s1[1] << " " << s1[2];
  EXPECT_GE(std::stoi(s1[1]), 0.8 * std::stoi(s1[2])) << s1[1] << " " << s1[2];
  keeps("def0.vcf.gz", "def1.vcf.gz");
}

TEST(TNsvCore, ErrorsLeaveNoOutput) {
  needSet();
  struct Case {
    std::string extra, out, message;
  } cases[] = {
      {kSyn, "missing/sv.vcf.gz", "Failed to open file missing/sv.vcf.gz.unsorted: No such file or directory"},
  };
  for (const Case& c : cases) {
    testutil::TempDir t;
    auto o = core(t.path(), c.extra, "tumor.bam", "4", c.out);
    EXPECT_EQ(o.status, 255) << c.extra;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(sh("ls -A '" + t.path() + "' | grep -v '^main_'"), "") << c.extra;
  }
}

}  // namespace
