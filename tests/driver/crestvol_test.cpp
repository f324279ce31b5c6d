// The read-depth copy-number caller end to end: a seeded whole-genome case
// with planted gains and losses and a run of reference gaps, in fixed bins
// and over a target list; every per-bin feature against pysam, samtools and
// bedtools, the cleaning and normalisation stages against a Python
// transcription, the calls against the truth, the outputs as bcftools reads
// them, thread invariance, the model bundle, and the input errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "base/modeldata.h"
#include "cnv_test_util.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;

const std::string kSet = PELMORIX_BINARY_DIR "/tests/crestvol_set";
const std::string kJudge = PELMORIX_SOURCE_DIR "/tests/driver/crestvol_judge.py";

using cnvtest::lines;
using cnvtest::py;
using cnvtest::sh;

void needSet() {
  for (const char* t : {"dwgsim", "bwa", "samtools", "bcftools", "bedtools", "openssl"})
    ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed";
  const int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kSet + ".lock' " + py() +
                               " '" PELMORIX_SOURCE_DIR "/tests/driver/crestvol_sim.py' '" + kSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed";
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> v;
  size_t from = 0;
  while (true) {
    size_t p = s.find(sep, from);
    v.push_back(s.substr(from, p == std::string::npos ? std::string::npos : p - from));
    if (p == std::string::npos) return v;
    from = p + 1;
  }
}

// A model bundle under a key pair made in dir; the environment text for the
// driver command.
std::string makeBundle(const std::string& dir, const std::string& file, const std::string& payload) {
  if (!testutil::file_exists(dir + "/key.pem") &&
      testutil::run("cd '" + dir + "' && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 "
                    "-keyout key.pem -out cert.pem 2>/dev/null") != 0)
    return "";
  setenv(kModelCertEnv, (dir + "/cert.pem").c_str(), 1);
  setenv(kModelKeyEnv, (dir + "/key.pem").c_str(), 1);
  if (!save_model_data((dir + "/" + file).c_str(), "# test bundle\n", payload)) return "";
  return std::string(kModelCertEnv) + "='" + dir + "/cert.pem' " + kModelKeyEnv + "='" + dir + "/key.pem'";
}
// Figures of bench/crestvol-bench on its sets (10 Mb at 30x, seeds 71, 72
// and 73, default options): the depth noise of their bins (0.0930, 0.0931,
// 0.0919) and the breakpoint recall and precision (1 and 1 on each).
constexpr double kBenchDepthCv = 0.0927;
constexpr double kBenchRecall = 1.0, kBenchPrecision = 1.0;

const char kPayload[] = R"({"AlgoName":"Crestvol","StencilID":"T1","AlgoParams":"--target_min_split 500"})";

struct Record {
  std::string contig;
  long pos, end;
  double qual;
  std::map<std::string, std::string> info, format;
};
std::vector<Record> records(const std::string& vcfText) {
  std::vector<Record> out;
  for (const std::string& l : lines(vcfText)) {
    if (l.empty() || l[0] == '#') continue;
    const auto f = split(l, '\t');
    Record r;
    r.contig = f[0];
    r.pos = std::stol(f[1]);
    r.qual = std::stod(f[5]);
    for (const std::string& kv : split(f[7], ';')) {
      const size_t eq = kv.find('=');
      r.info[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    r.end = std::stol(r.info["END"]);
    if (f.size() > 9) {
      const auto keys = split(f[8], ':'), vals = split(f[9], ':');
      for (size_t i = 0; i < keys.size() && i < vals.size(); ++i) r.format[keys[i]] = vals[i];
    }
    out.push_back(r);
  }
  return out;
}
std::string view(const std::string& path, const std::string& extra = "") {
  int st = 0;
  std::string out = sh("bcftools view " + extra + " '" + path + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  return out;
}
// The provenance line's date and thread count left out.
std::string withoutDate(const std::string& text) {
  return std::regex_replace(std::regex_replace(text, std::regex("Date=\"[^\"]*\""), "Date=\"\""),
                            std::regex(" -t [0-9]+ "), " -t N ");
}

struct Truth {
  std::string contig;
  long start, end;
  std::string kind;
};
std::vector<Truth> truth() {
  std::vector<Truth> t;
  for (const std::string& l : lines(testutil::read_file(kSet + "/truth.bed"))) {
    if (l.empty()) continue;
    const auto f = split(l, '\t');
    t.push_back({f[0], std::stol(f[1]), std::stol(f[2]), f[3]});
  }
  return t;
}

// Breakpoint positions (segment starts after the first) of the calls, as
// indexes of the records of `targets` per contig.
struct Scored {
  int truthHit = 0, truthAll = 0, far = 0, maxFarPerContig = 0;
};
Scored scoreBreakpoints(const std::vector<Record>& calls, const std::vector<Record>& targets) {
  std::map<std::string, std::vector<long>> starts;  // target starts per contig
  for (const Record& r : targets) starts[r.contig].push_back(r.pos - 1);
  auto indexOf = [&](const std::string& c, long pos) {
    const auto& v = starts[c];
    return static_cast<long>(std::lower_bound(v.begin(), v.end(), pos) - v.begin());
  };
  std::map<std::string, std::vector<long>> cuts, bounds;
  std::set<std::string> seen;
  for (const Record& r : calls) {
    if (seen.count(r.contig)) cuts[r.contig].push_back(indexOf(r.contig, r.pos - 1));
    seen.insert(r.contig);
  }
  for (const Truth& t : truth()) {
    bounds[t.contig].push_back(indexOf(t.contig, t.start));
    bounds[t.contig].push_back(indexOf(t.contig, t.end));
  }
  Scored s;
  for (const auto& [c, b] : bounds)
    for (long x : b) {
      ++s.truthAll;
      for (long y : cuts[c])
        if (std::labs(x - y) <= 2) {
          ++s.truthHit;
          break;
        }
    }
  for (const auto& [c, v] : cuts) {
    int far = 0;
    for (long y : v) {
      bool near = false;
      for (long x : bounds[c]) near |= std::labs(x - y) <= 2;
      if (!near) ++far;
    }
    s.far += far;
    s.maxFarPerContig = std::max(s.maxFarPerContig, far);
  }
  return s;
}

// Breakpoints (starts of the second and later segments of a contig) and
// their recall and precision against the truth boundaries, within `slack`
// bases (two records of the run).
using Breaks = std::vector<std::pair<std::string, long>>;
std::pair<double, double> breakpointScore(const Breaks& got, long slack) {
  Breaks want;
  for (const Truth& t : truth()) {
    want.emplace_back(t.contig, t.start);
    want.emplace_back(t.contig, t.end);
  }
  auto near = [&](const auto& a, const auto& b) { return a.first == b.first && std::labs(a.second - b.second) <= slack; };
  int found = 0, right = 0;
  for (const auto& b : want) found += std::any_of(got.begin(), got.end(), [&](const auto& g) { return near(g, b); });
  for (const auto& g : got) right += std::any_of(want.begin(), want.end(), [&](const auto& b) { return near(g, b); });
  return {static_cast<double>(found) / static_cast<double>(want.size()),
          got.empty() ? 1.0 : static_cast<double>(right) / static_cast<double>(got.size())};
}

// cnvkit batch on the case (flat reference) with the given method options,
// in dir; our calls' breakpoint recall and precision are at least its.
void compareWithCnvkit(const std::string& dir, const std::vector<Record>& calls, const std::string& method,
                       long slack) {
  ASSERT_TRUE(testutil::have_tool("cnvkit")) << "cnvkit is needed (Debian package cnvkit)";
  int st = 0;
  const std::string log = sh("cd '" + dir + "' && cnvkit batch " + kSet + "/case.bam -n --fasta " + kSet + "/ref.fa " +
                                 method + " --output-reference flat.cnn --output-dir ck -p 2 2>&1",
                             &st);
  ASSERT_EQ(st, 0) << log;
  Breaks ours, theirs;
  std::string last;
  for (const Record& r : calls) {
    if (r.contig == last) ours.emplace_back(r.contig, r.pos - 1);
    last = r.contig;
  }
  last.clear();
  for (const std::string& l : lines(testutil::read_file(dir + "/ck/case.cns"))) {
    const auto f = split(l, '\t');
    if (f.size() < 3 || f[0] == "chromosome") continue;
    if (f[0] == last) theirs.emplace_back(f[0], std::stol(f[1]));
    last = f[0];
  }
  const auto [ourRecall, ourPrecision] = breakpointScore(ours, slack);
  const auto [ckRecall, ckPrecision] = breakpointScore(theirs, slack);
  ::testing::Test::RecordProperty("ours", std::to_string(ourRecall) + " " + std::to_string(ourPrecision));
  ::testing::Test::RecordProperty("cnvkit", std::to_string(ckRecall) + " " + std::to_string(ckPrecision));
  EXPECT_GE(ourRecall, ckRecall);
  EXPECT_GE(ourPrecision, ckPrecision);
}

class CrestvolRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    needSet();
    env = makeBundle(dir->path(), "t.model", kPayload);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static drivertest::Outcome run(const std::string& args) { return runDriver(dir->path(), args, env); }
  static std::string base(int threads) {
    return "-r " + kSet + "/ref.fa -i " + kSet + "/case.bam -t " + std::to_string(threads) +
           " --algo Crestvol --model " + dir->path() + "/t.model ";
  }
  static inline testutil::TempDir* dir = nullptr;
  static inline std::string env;
};

TEST(TestSets, CrestvolSet) { needSet(); }

TEST_F(CrestvolRun, FixedBinsFeaturesCallsAndOutputs) {
  ASSERT_FALSE(env.empty());
  const std::string d = dir->path();
  auto o = run(base(8) + "--output_rd_vcf rd.vcf.gz --output_normalized n.tsv --output_segmented s "
                         "--output_segments_merged m.tsv calls.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;

  // One record per 500-base bin, the last bin of a contig to its end, none
  // where the whole walker step is reference gap.
  const std::string rdText = view(d + "/rd.vcf.gz");
  const std::vector<Record> rd = records(rdText);
  std::map<std::string, std::vector<std::pair<long, long>>> bins;
  for (const Record& r : rd) bins[r.contig].emplace_back(r.pos - 1, r.end);
  ASSERT_EQ(bins["chrS"].size(), 2u);
  EXPECT_EQ(bins["chrS"][0], (std::pair<long, long>(0, 500)));
  // The last bin runs to the contig end ([500, 1499) in the tables); its
  // record is annotated, and ends, with the walker step holding its start.
  EXPECT_EQ(bins["chrS"][1], (std::pair<long, long>(500, 1000)));
  EXPECT_EQ(bins["chr2"].size(), 180u);
  EXPECT_EQ(bins["chr1"].size(), 320u - 6u);
  for (const auto& [s, e] : bins["chr1"]) EXPECT_FALSE(s >= 70000 && s < 73000) << s;
  EXPECT_EQ(bins["chr1"].back(), (std::pair<long, long>(159500, 160000)));

  // Headers of both outputs.
  const std::string callText = view(d + "/calls.vcf.gz");
  for (const std::string* h : {&rdText, &callText}) {
    EXPECT_NE(h->find("##PelmorixModelID=T1\n"), std::string::npos);
    EXPECT_NE(h->find("##reference=file://" + kSet + "/ref.fa\n"), std::string::npos);
    EXPECT_NE(h->find("##contig=<ID=chrS,length=1499"), std::string::npos);
    EXPECT_NE(h->find("##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">"),
              std::string::npos);
    EXPECT_NE(h->find("##PelmorixCommandLine.Crestvol=<ID=Crestvol,Version=\"pelmorix-vuridera-202503.02\""),
              std::string::npos);
    EXPECT_NE(h->find("--algo Crestvol --model " + d + "/t.model --output_rd_vcf rd.vcf.gz"), std::string::npos);
    EXPECT_EQ(h->find("--target_min_split"), std::string::npos) << "the provenance shows the arguments as typed";
  }
  for (const char* line :
       {"##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Combined depth across samples\">",
        "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"RMS mapping quality\">",
        "##INFO=<ID=MQ0,Number=1,Type=Integer,Description=\"Number of MAPQ == 0 reads\">",
        "##INFO=<ID=GC,Number=1,Type=Float,Description=\"GC content around the variant\">",
        "##FORMAT=<ID=OB,Number=4,Type=Integer,Description=\"Per-sample read counts for F1R1, F2R1, F1R2, F2R2 for "
        "all reads regarless of mapping quality\">",
        "##FORMAT=<ID=ISIZE,Number=1,Type=Integer,Description=\"Number of reads with insert size larger than 1000\">",
        "##FORMAT=<ID=SC,Number=1,Type=Integer,Description=\"Number of reads with soft clips\">"})
    EXPECT_NE(rdText.find(line), std::string::npos) << line;
  for (const char* line :
       {"##FORMAT=<ID=DPS,Number=4,Type=Float,Description=\"Normalized read depth statistics\">",
        "##FORMAT=<ID=ISIZES,Number=2,Type=Float,Description=\"Insert size statistics\">",
        "##FORMAT=<ID=OB0S,Number=4,Type=Integer,Description=\"Orientation bias statistics for reads with non-zero "
        "mapping quality\">",
        "##INFO=<ID=CNT,Number=1,Type=Integer,Description=\"Probe count\">",
        "##INFO=<ID=SVLEN,Number=1,Type=Integer,Description=\"SV Length\">"})
    EXPECT_NE(callText.find(line), std::string::npos) << line;
  EXPECT_EQ(callText.find("##FORMAT=<ID=OB,"), std::string::npos);

  // Region queries through both indexes equal a filter of the records.
  for (const auto& [path, all] : {std::pair<std::string, const std::vector<Record>*>(d + "/rd.vcf.gz", &rd)}) {
    const std::vector<Record> q = records(view(path, "-H -r chr1:30001-45000,chr2:1-2000"));
    size_t want = 0;
    for (const Record& r : *all)
      if ((r.contig == "chr1" && r.pos >= 30001 && r.pos <= 45000) || (r.contig == "chr2" && r.pos <= 2000)) ++want;
    EXPECT_EQ(q.size(), want);
  }
  const std::vector<Record> calls = records(callText);
  {
    const std::vector<Record> q = records(view(d + "/calls.vcf.gz", "-H -r chr2"));
    size_t want = 0;
    for (const Record& r : calls) want += r.contig == "chr2";
    EXPECT_EQ(q.size(), want);
  }

  // Every bin's features against pysam and bedtools nuc; DP of a few bins
  // against samtools.
  int st = 0;
  std::string judged = sh(py() + " " + kJudge + " features " + kSet + "/ref.fa " + kSet + "/case.bam " + d +
                              "/rd.vcf.gz 2>&1",
                          &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(judged, "ok " + std::to_string(rd.size()) + "\n");
  for (size_t i : {size_t(0), size_t(57), size_t(300), rd.size() - 1}) {
    const Record& r = rd[i];
    const long spanEnd = std::min(r.end, (r.pos - 1) / 1000 * 1000 + 1000);
    const std::string n = sh("samtools view -c -F 0xF04 " + kSet + "/case.bam " + r.contig + ":" +
                             std::to_string(r.pos) + "-" + std::to_string(spanEnd));
    EXPECT_EQ(std::stol(n), std::stol(r.info.at("DP"))) << r.contig << ":" << r.pos;
  }

  // Cleaning and normalisation against the transcription.
  judged = sh(py() + " " + kJudge + " finish " + kSet + "/ref.fa " + d + "/rd.vcf.gz " + d + "/n.tsv.clean " + d + "/n.tsv 1 3 10 100 2>&1",
              &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(judged.substr(0, 3), "ok ") << judged;
  // Global-mean normalisation, and no outlier removal at a multiple of 1.
  {
    testutil::TempDir g;
    auto og = runDriver(g.path(), base(2) + "--norm_gc 0 --outlier_max_depth_multiple 1 --output_rd_vcf rd.vcf.gz "
                                            "--output_normalized n.tsv calls.vcf.gz",
                        env);
    ASSERT_EQ(og.status, 0) << og.err;
    judged = sh(py() + " " + kJudge + " finish " + kSet + "/ref.fa " + g.file("rd.vcf.gz") + " " + g.file("n.tsv.clean") + " " +
                    g.file("n.tsv") + " 0 3 1 100 2>&1",
                &st);
    EXPECT_EQ(judged, "ok " + std::to_string(rd.size()) + " " + std::to_string(rd.size()) + "\n");
  }
  // The segment annotation list keeps the known names only, in order.
  {
    testutil::TempDir g;
    auto og = runDriver(g.path(), base(2) + "--segment_annotation MQ,foo,,GC calls.vcf.gz", env);
    ASSERT_EQ(og.status, 0) << og.err;
    const std::string text = view(g.file("calls.vcf.gz"));
    const std::vector<Record> c = records(text);
    ASSERT_FALSE(c.empty());
    for (const Record& r : c) {
      std::vector<std::string> keys;
      for (const auto& kv : r.format) keys.push_back(kv.first);
      EXPECT_EQ(keys, (std::vector<std::string>{"DP0S", "DPS", "GCS", "MQS"}));
    }
    EXPECT_EQ(text.find("##FORMAT=<ID=ISIZES"), std::string::npos);
  }
  EXPECT_EQ(lines(testutil::read_file(d + "/n.tsv"))[0],
            "contig\tstart\tend\tDP\tGC\tMQ\tDP0\tISIZE\tSC\tOB\tNA\tNA\tNA\tOB0\tNA\tNA\tNA\tnonMQ0_ratio");
  for (const auto& [file, head] : {std::pair<std::string, std::string>("s.DP", "contig\tstart\tend\tDP_mean\tDP_std\tDP_pv1\tDP_pv2\tISIZE1"),
                                  std::pair<std::string, std::string>("s.DP0", "contig\tstart\tend\tDP0_mean\tDP0_std\tDP0_pv1\tDP0_pv2\tISIZE1")})
    EXPECT_EQ(lines(testutil::read_file(d + "/" + file))[0].substr(0, head.size()), head);
  EXPECT_EQ(lines(testutil::read_file(d + "/m.tsv"))[0],
            "contig\tstart\tend\tDP_mean\tDP_std\tDP_pv1\tDP_pv2\tDP0_mean\tDP0_std\tDP0_pv1\tDP0_pv2\tISIZE1\tISIZE2\t"
            "SC1\tSC2\tOB\tNA\tNA\tNA\tOB0\tNA\tNA\tNA\tMQ\tGC\tCNT");

  // Calls: one record per segment of m.tsv, with the FORMAT layout.
  const auto merged = lines(testutil::read_file(d + "/m.tsv"));
  size_t segs = 0;
  for (size_t i = 1; i < merged.size(); ++i) segs += !merged[i].empty();
  EXPECT_EQ(calls.size(), segs);
  // Float summaries are written truncated: GCS is the integer part of the
  // segment's mean GC in the table.
  for (size_t i = 1, j = 0; i < merged.size() && j < calls.size(); ++i) {
    if (merged[i].empty()) continue;
    const auto f = split(merged[i], '\t');
    EXPECT_EQ(std::stol(calls[j].format.at("GCS")), static_cast<long>(std::stod(f[24]))) << merged[i];
    EXPECT_EQ(calls[j].pos - 1, std::stol(f[1]));
    ++j;
  }
  const std::map<std::string, size_t> counts = {{"DP0S", 4}, {"DPS", 4}, {"GCS", 1}, {"ISIZES", 2},
                                                {"MQS", 1},  {"OB0S", 4}, {"OBS", 4}, {"SCS", 2}};
  for (const Record& r : calls) {
    ASSERT_EQ(r.format.size(), counts.size());
    for (const auto& [k, n] : counts) EXPECT_EQ(split(r.format.at(k), ',').size(), n) << k;
    EXPECT_EQ(std::stol(r.info.at("SVLEN")), r.end - r.pos + 1);
    const auto dps = split(r.format.at("DPS"), ',');
    EXPECT_NEAR(r.qual, (std::stod(dps[2]) + std::stod(dps[3])) / 2, 0.006);
  }
  // Against the truth: every boundary found within 2 bins, at most one
  // stray breakpoint per contig; the gain and loss levels.
  const Scored s = scoreBreakpoints(calls, rd);
  EXPECT_EQ(s.truthHit, s.truthAll);
  EXPECT_LE(s.maxFarPerContig, 1);
  double neutral = 0, gain = 0, loss = 0;
  long nN = 0, nG = 0, nL = 0;
  for (const Record& r : calls) {
    const double m = std::stod(split(r.format.at("DPS"), ',')[0]);
    const long cnt = std::stol(r.info.at("CNT"));
    std::string kind = "neutral";
    for (const Truth& t : truth())
      if (t.contig == r.contig && r.pos - 1 >= t.start - 1000 && r.end <= t.end + 1000) kind = t.kind;
    if (kind == "gain") gain += m * cnt, nG += cnt;
    else if (kind == "loss") loss += m * cnt, nL += cnt;
    else neutral += m * cnt, nN += cnt;
  }
  ASSERT_GT(nG, 0);
  ASSERT_GT(nL, 0);
  neutral /= static_cast<double>(nN);
  EXPECT_NEAR(gain / static_cast<double>(nG) / neutral, 1.5, 0.15);
  EXPECT_NEAR(loss / static_cast<double>(nL) / neutral, 0.5, 0.05);

  // The set's depth noise is the bench set's (bench/crestvol-bench: the
  // coefficient of variation of the normalised depth of the bins away from
  // the events), and the breakpoints score at least the bench figures less
  // 0.05 (within 1000 bases; no reference gap lies near a boundary here).
  {
    std::vector<double> dp;
    const auto table = lines(testutil::read_file(d + "/n.tsv"));
    for (size_t i = 1; i < table.size(); ++i) {
      const auto f = split(table[i], '\t');
      if (f.size() < 4) continue;
      const long start = std::stol(f[1]);
      bool inEvent = false;
      for (const Truth& t : truth()) inEvent |= t.contig == f[0] && start >= t.start - 1000 && start < t.end + 1000;
      if (!inEvent) dp.push_back(std::stod(f[3]));
    }
    ASSERT_GT(dp.size(), 200u);
    double m = 0, q = 0;
    for (double v : dp) m += v;
    m /= static_cast<double>(dp.size());
    for (double v : dp) q += (v - m) * (v - m);
    const double cv = std::sqrt(q / static_cast<double>(dp.size() - 1)) / m;
    EXPECT_NEAR(cv, kBenchDepthCv, 0.01);
    Breaks ours;
    std::string last;
    for (const Record& r : calls) {
      if (r.contig == last) ours.emplace_back(r.contig, r.pos - 1);
      last = r.contig;
    }
    const auto [recall, precision] = breakpointScore(ours, 1000);
    EXPECT_GE(recall, kBenchRecall - 0.05);
    EXPECT_GE(precision, kBenchPrecision - 0.05);
  }

  // cnvkit on the same case (flat reference, 500-base bins) against the
  // same truth: our breakpoint recall and precision are at least its.
  compareWithCnvkit(d, calls, "--method wgs --target-avg-size 500", 1000);

  // One thread: the same bytes, the provenance date aside.
  testutil::TempDir one;
  auto o1 = runDriver(one.path(),
                      base(1) + "--output_rd_vcf rd.vcf.gz --output_normalized n.tsv --output_segmented s "
                                "--output_segments_merged m.tsv calls.vcf.gz",
                      env);
  ASSERT_EQ(o1.status, 0) << o1.err;
  for (const char* f : {"n.tsv", "n.tsv.clean", "s.DP", "s.DP0", "m.tsv"})
    EXPECT_EQ(testutil::read_file(one.file(f)), testutil::read_file(d + "/" + f)) << f;
  for (const char* f : {"calls.vcf.gz", "rd.vcf.gz"})
    EXPECT_EQ(withoutDate(sh("zcat " + one.file(f))), withoutDate(sh("zcat " + d + "/" + f))) << f;
}

// A hand-made contig of 3000 bases with reads placed for each feature.
struct Fixture {
  testutil::TempDir dir;
  std::string env;
  explicit Fixture(const std::string& rg = "@RG\tID:a\tSM:S1\n", const std::string& readRg = "\tRG:Z:a") {
    std::string seq;
    for (int i = 0; i < 125; ++i) seq += "ACGT";
    for (int i = 0; i < 125; ++i) seq += "AAAT";
    for (int i = 0; i < 125; ++i) seq += "ACGN";
    for (int i = 0; i < 375; ++i) seq += "ACGT";
    std::string fa = ">chrF\n";
    for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    const std::string b50(50, 'A'), q50(50, 'I');
    auto read = [&](const char* name, int flag, int pos, int mapq, const char* cigar, int tlen) {
      return std::string(name) + "\t" + std::to_string(flag) + "\tchrF\t" + std::to_string(pos) + "\t" +
             std::to_string(mapq) + "\t" + cigar + "\t" + (flag & 1 ? "=" : "*") + "\t" +
             std::to_string(flag & 1 ? pos + 200 : 0) + "\t" + std::to_string(tlen) + "\t" + b50 + "\t" + q50 +
             readRg + "\n";
    };
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrF\tLN:3000\n" + rg;
    sam += read("r1", 65, 601, 255, "50M", 0);
    sam += read("r2", 0, 701, 0, "50M", 0);
    sam += read("r3", 16, 801, 60, "5S45M", 0);
    sam += read("p1", 99, 1101, 60, "50M", 5000);
    sam += read("p1", 147, 1301, 60, "50M", -5000);
    sam += read("p2", 99, 1601, 60, "50M", 5000);
    sam += read("p3", 147, 2101, 60, "50M", -5000);
    sam += read("d1", 1024, 2601, 60, "50M", 0);
    sam += read("d2", 512, 2701, 60, "50M", 0);
    testutil::write_file(dir.file("in.sam"), sam);
    EXPECT_EQ(testutil::run("cd '" + dir.path() + "' && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && "
                            "samtools index in.bam"),
              0);
    env = makeBundle(dir.path(), "t.model", kPayload);
  }
  drivertest::Outcome run(const std::string& args, const std::string& input = "-i in.bam ") {
    return runDriver(dir.path(), "-r ref.fa " + input + "--algo Crestvol --model t.model " + args, env);
  }
};

TEST(Crestvol, FeaturesOfHandPlacedReads) {
  Fixture f;
  auto o = f.run("--outlier_max_depth_multiple 1 --norm_gc 0x1 --output_rd_vcf rd.vcf calls.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = testutil::read_file(f.dir.file("rd.vcf"));
  std::vector<std::string> body;
  for (const std::string& l : lines(text))
    if (!l.empty() && l[0] != '#') body.push_back(l);
  const std::vector<std::string> want = {
      // no reads; GC of ACGT
      "chrF\t1\t.\tA\t.\t0.00\t.\tDP=0;END=500;GC=50.00;MQ=0.00;MQ0=0\tISIZE:OB:OB0:SC\t0:0,0,0,0:0,0,0,0:0",
      // mapping quality 255 (not in MQ), 0 (not in OB0) and a clipped unpaired reverse read; no C or G
      "chrF\t501\t.\tA\t.\t0.00\t.\tDP=3;END=1000;GC=0.00;MQ=42.43;MQ0=1\tISIZE:OB:OB0:SC\t0:1,0,1,1:1,0,0,1:1",
      // both mates of a 5000-base pair; A, C, G and N
      "chrF\t1001\t.\tA\t.\t0.00\t.\tDP=2;END=1500;GC=66.67;MQ=60.00;MQ0=0\tISIZE:OB:OB0:SC\t0:1,0,0,1:1,0,0,1:0",
      // a left mate only, then a right mate only
      "chrF\t1501\t.\tA\t.\t0.00\t.\tDP=1;END=2000;GC=50.00;MQ=60.00;MQ0=0\tISIZE:OB:OB0:SC\t1:1,0,0,0:1,0,0,0:0",
      "chrF\t2001\t.\tA\t.\t0.00\t.\tDP=1;END=2500;GC=50.00;MQ=60.00;MQ0=0\tISIZE:OB:OB0:SC\t-1:0,0,0,1:0,0,0,1:0",
      // a duplicate and a QC-failed read are not fetched
      "chrF\t2501\t.\tA\t.\t0.00\t.\tDP=0;END=3000;GC=50.00;MQ=0.00;MQ0=0\tISIZE:OB:OB0:SC\t0:0,0,0,0:0,0,0,0:0",
  };
  EXPECT_EQ(body, want);
  // The call record of the one segment (six bins, too few for a boundary
  // test): the whole contig, both boundary scores 1, edge sums over the
  // first and the last three bins, sums and means over all six, the float
  // summaries written as truncated integers (MQ 222.43 / 6 = 37.07, GC
  // 266.67 / 6 = 44.44).
  {
    const std::string callText = testutil::read_file(f.dir.file("calls.vcf"));
    const std::vector<Record> calls = records(callText);
    ASSERT_EQ(calls.size(), 1u);
    const Record& c = calls[0];
    EXPECT_EQ(c.contig + " " + std::to_string(c.pos), "chrF 1");
    EXPECT_NE(callText.find("chrF\t1\t.\tA\t.\t1.00\t.\tCNT=6;END=3000;SVLEN=3000\t"), std::string::npos) << callText;
    std::map<std::string, std::string> format = c.format;
    EXPECT_EQ(format["ISIZES"], "0,0");
    EXPECT_EQ(format["SCS"], "1,0");
    EXPECT_EQ(format["OBS"], "3,0,1,3");
    EXPECT_EQ(format["OB0S"], "3,0,0,3");
    EXPECT_EQ(format["MQS"], "37");
    EXPECT_EQ(format["GCS"], "44");
    const auto dps = split(format["DPS"], ',');
    ASSERT_EQ(dps.size(), 4u);
    EXPECT_EQ(std::stod(dps[2]), 1.0) << format["DPS"];
    EXPECT_EQ(std::stod(dps[3]), 1.0) << format["DPS"];
  }
  // The duplicate bit can be lifted; the QC-fail bit stays fixed.
  o = f.run("--outlier_max_depth_multiple 1 --read_flag_mask pass=DUP+QCFAIL --output_rd_vcf rd2.vcf calls2.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string t2 = testutil::read_file(f.dir.file("rd2.vcf"));
  EXPECT_NE(t2.find("chrF\t2501\t.\tA\t.\t0.00\t.\tDP=1;"), std::string::npos) << t2;
  // Without a table option no table is written; the call VCF always is.
  EXPECT_TRUE(testutil::file_exists(f.dir.file("calls2.vcf")));
  EXPECT_FALSE(testutil::file_exists(f.dir.file("n.tsv")));

  // The bundle stores --target_min_split 500: an option typed after
  // "--model" overrides it, one typed before is overridden.
  auto binsOf = [&](const std::string& text) {
    std::vector<std::string> v;
    for (const std::string& l : lines(text))
      if (!l.empty() && l[0] != '#') v.push_back(split(l, '\t')[1]);
    return v;
  };
  o = f.run("--target_min_split 1000 --outlier_max_depth_multiple 1 --output_rd_vcf after.vcf c3.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(binsOf(testutil::read_file(f.dir.file("after.vcf"))), (std::vector<std::string>{"1", "1001", "2001"}));
  o = runDriver(f.dir.path(),
                "-r ref.fa -i in.bam --algo Crestvol --target_min_split 1000 --model t.model "
                "--outlier_max_depth_multiple 1 --output_rd_vcf before.vcf c4.vcf",
                f.env);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(binsOf(testutil::read_file(f.dir.file("before.vcf"))).size(), 6u);
  // The read-depth VCF on standard output (its parts named after "stdout").
  o = f.run("--outlier_max_depth_multiple 1 --output_rd_vcf - c5.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(binsOf(o.out), binsOf(text));
  EXPECT_EQ(testutil::run("ls '" + f.dir.path() + "' | grep -q stdout"), 1) << "no part is left behind";
  // A table that cannot be created fails the run in its last stage, and
  // nothing appears under any output name.
  o = f.run("--outlier_max_depth_multiple 1 --output_rd_vcf rd6.vcf --output_normalized n6.tsv "
            "--output_segments_merged nodir/m.tsv c6.vcf");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("Crestvol: Failed to open file nodir/m.tsv"), std::string::npos) << o.err;
  for (const char* name : {"rd6.vcf", "n6.tsv", "n6.tsv.clean", "c6.vcf", "c6.vcf.idx"})
    EXPECT_FALSE(testutil::file_exists(f.dir.file(name))) << name;
}

TEST(Crestvol, InputAndOptionErrorsLeaveNothing) {
  Fixture f;
  const std::string d = f.dir.path();
  ASSERT_FALSE(f.env.empty());
  ASSERT_TRUE(save_model_data((d + "/rd.model").c_str(), "# t\n",
                              R"({"AlgoName":"Crestvol","StencilID":"T1","AlgoParams":"--output_rd_vcf x.vcf"})"));
  ASSERT_TRUE(save_model_data((d + "/tg.model").c_str(), "# t\n",
                              R"({"AlgoName":"Crestvol","StencilID":"T1","AlgoParams":"--target t.bed"})"));
  ASSERT_TRUE(save_model_data((d + "/other.model").c_str(), "# t\n",
                              R"({"AlgoName":"CNVModelApply","StencilID":"T1","AlgoParams":""})"));
  ASSERT_TRUE(save_model_data((d + "/noid.model").c_str(), "# t\n",
                              R"({"AlgoName":"Crestvol","StencilID":"","AlgoParams":"--target_min_split 500"})"));
  // Models of other kinds, without an algorithm name.
  ASSERT_TRUE(save_model_data((d + "/germline.model").c_str(), "# t\n",
                              R"({"model_ID":"g1","algo_param":"","SNP_model":"tree"})"));
  ASSERT_TRUE(save_model_data((d + "/somatic.model").c_str(), "# t\n", R"({"ModelType":"TNModelGB","StencilID":"T"})"));
  testutil::write_file(d + "/t.bed", "chrF\t100\t400\tA\n");
  testutil::write_file(d + "/strings.list", "chrF:100-400\n");
  // Unsorted: B lies inside A once A is padded, so cutting at midpoints in
  // file order inverts it.
  testutil::write_file(d + "/unsorted.bed", "chrF\t1000\t2000\tA\nchrF\t100\t200\tB\nchrF\t2600\t2900\tC\n");
  testutil::write_file(d + "/beyond.bed", "chrF\t100\t4000000000\tZ\n");
  testutil::write_file(d + "/other.bed", "ctgF\t100\t400\tA\nctgF\t1000\t1400\tB\n");
  testutil::write_file(d + "/twice.bed", "chrF\t100\t400\tA\nchrF\t1000\t1400\tB\nchrF\t100\t400\tA\n"
                                         "chrF\t2600\t2900\tC\nchrF\t1000\t1400\tB\n");
  // Two samples, and no sample at all.
  std::string sam2 = testutil::read_file(d + "/in.sam");
  sam2.insert(sam2.find("@RG"), "@RG\tID:b\tSM:S2\n");
  testutil::write_file(d + "/two.sam", sam2);
  std::string sam0 = testutil::read_file(d + "/in.sam");
  sam0 = std::regex_replace(sam0, std::regex("\tSM:S1"), "");
  testutil::write_file(d + "/nosm.sam", sam0);
  ASSERT_EQ(testutil::run("cd '" + d + "' && samtools view -b -o two.bam two.sam && samtools index two.bam && "
                          "samtools view -b -o nosm.bam nosm.sam && samtools index nosm.bam"),
            0);
  struct Case {
    std::string args, message, input = "-i in.bam ";
    bool withModel = true;
  };
  const std::vector<Case> cases = {
      {"out.vcf", "Crestvol: no model file is provided", "-i in.bam ", false},
      {"--model noid.model out.vcf", "Crestvol: no model file is provided", "-i in.bam ", false},
      {"--model rd.model out.vcf", "Crestvol: Incompatible model file rd.model", "-i in.bam ", false},
      {"--model tg.model out.vcf", "Crestvol: Incompatible model file tg.model", "-i in.bam ", false},
      {"--model other.model out.vcf", "Crestvol: Incompatible model file other.model", "-i in.bam ", false},
      {"--model germline.model out.vcf",
       "Crestvol: model file germline.model is a germline (for Ferrovar and DNAModelApply) model, not a copy-number "
       "(CNVModel, for Crestvol and CNVModelApply) model",
       "-i in.bam ", false},
      {"--model somatic.model out.vcf",
       "Crestvol: model file somatic.model is a somatic (TNModelGB, for Tolvane and TNModelApply) model, not a "
       "copy-number",
       "-i in.bam ", false},
      {"", "Crestvol: missing output file"},
      {"out.vcf more.vcf", "Crestvol: extra argument after output"},
      {"--norm_gc 2 out.vcf", "Crestvol: norm_gc value 2 is out of range [0, 1]."},
      {"--norm_gc x out.vcf", "Crestvol: Invalid norm_gc value x."},
      {"--min_prominence -1 out.vcf", "Crestvol: min_prominence value -1 is not a double >= 0.000000."},
      {"--target_padding -1 out.vcf", "Crestvol: target_padding value -1 is not an int >= 0."},
      {"--target_min_split -2 out.vcf", "Crestvol: target_min_split value -2 is not an int >= -1."},
      {"--gc_bins 0 out.vcf", "Crestvol: gc_bins value 0 is not an int >= 1."},
      {"--bogus 1 out.vcf", "Crestvol: invalid option 63"},
      {"out.vcf --pv_range", "Crestvol: invalid option 63"},
      {"--target missing.bed out.vcf", "Crestvol: Failed to load target file missing.bed"},
      {"--target strings.list out.vcf", "Crestvol: only BED/PICARD interval file supported."},
      {"--target beyond.bed out.vcf", "Invalid input bed file with target Z (start: 100, end: 4000000000) beyond the end "
                                       "of contig chrF"},
      // Every target on a contig the reference lacks: nothing to measure.
      {"--target other.bed out.vcf",
       "Crestvol: Target file other.bed does not contain any target on a contig of the reference.\n"},
      {"out.vcf", "Only single sample input is supported.", "-i two.bam "},
      // The driver itself refuses a read group without a sample.
      {"out.vcf", "has no SM tag", "-i nosm.bam "},
      {"out.vcf", "Crestvol: Missing bam input", ""},
      {"out.vcf", "Crestvol: Missing reference\n", "NOREF -i in.bam "},
      {"out.vcf", "Crestvol: Missing reference and bam input", "NOREF "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " / " + c.input);
    testutil::write_file(d + "/stderr.txt", "");
    const std::string before = sh("ls '" + d + "'");
    const bool noRef = c.input.rfind("NOREF ", 0) == 0;
    const std::string input = noRef ? c.input.substr(6) : "-r ref.fa " + c.input;
    auto o = runDriver(d, input + "--algo Crestvol --output_rd_vcf rd.vcf --output_normalized n.tsv " +
                              (c.withModel ? "--model t.model " : "") + c.args,
                       f.env);
    if (c.args.empty()) o = runDriver(d, "-r ref.fa " + c.input + "--algo Crestvol --model t.model", f.env);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(sh("ls '" + d + "'"), before);
  }
  // The sorted form of the unsorted list passes; so does norm_gc 0x1.
  auto o = f.run("--target unsorted.bed --target_min_split 500 --outlier_max_depth_multiple 1 out.vcf");
  EXPECT_EQ(o.status, 0) << o.err;
  // Repeated target lines are dropped, with one line giving their number.
  o = f.run("--target twice.bed --outlier_max_depth_multiple 1 --output_rd_vcf twice_rd.vcf twice.vcf");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("Crestvol: warning: 2 repeated lines of the target file dropped (same contig, start, end and "
                       "name)\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(sh("grep -vc '^#' " + d + "/twice_rd.vcf"), "3\n");
  // For the midpoint cut the list is sorted first, with one line.
  o = f.run("--target unsorted.bed --target_min_split -1 --outlier_max_depth_multiple 1 cut.vcf");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("Crestvol: targets out of order in the target file (first: B at chrF:101) are sorted by "
                       "position\n"),
            std::string::npos)
      << o.err;
  // Help prints the usage and checks nothing; sharded runs are refused.
  o = runDriver(d, "--help algo Crestvol");
  EXPECT_NE(o.err.find("Usage for Crestvol:\n  driver -r reference.fasta [driver_options] \\\n         --algo Crestvol "
                       "--model CNV_model_file [algo_options] output.vcf[.gz]\n"),
                std::string::npos)
      << o.err;
  // ... and lists the options with their defaults.
  for (const char* opt : {"--target FILE", "--target_min_split N", "--pv_range N", "--merged_pv X", "--norm_gc 0|1",
                          "--segment_annotation LIST", "--output_rd_vcf FILE"})
    EXPECT_NE(o.err.find(opt), std::string::npos) << opt;
  o = f.run("--outlier_max_depth_multiple 1 sharded.vcf", "-i in.bam --shard chrF:1-3000 ");
  EXPECT_NE(o.status, 0);
  EXPECT_FALSE(testutil::file_exists(d + "/sharded.vcf"));
}

TEST_F(CrestvolRun, TargetListFeaturesAndCalls) {
  ASSERT_FALSE(env.empty());
  testutil::TempDir t;
  // Targets of 300 bases in every kilobase of chr1 and chr2, an
  // overlapping pair and one long target.
  std::string bed;
  int k = 0;
  for (const auto& [c, len] : {std::pair<std::string, long>("chr1", 160000), std::pair<std::string, long>("chr2", 90000)})
    for (long p = 1200; p + 1000 < len; p += 1000) {
      const std::string& contig = c;
      auto add = [&](long s, long e, const std::string& n) {
        bed += contig + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\t" + n + "\n";
      };
      if (c == "chr2" && p == 5200) {
        add(p, p + 200, "OA");
        add(p + 150, p + 300, "OB");
      } else if (c == "chr2" && p == 7200) {
        add(p - 50, p + 1050, "LONG");
        p += 1000;
      } else {
        add(p, p + 300, "T" + std::to_string(k++));
      }
    }
  testutil::write_file(t.file("t.bed"), bed);
  auto o = runDriver(t.path(), base(4) + "--target t.bed --target_padding 50 --output_rd_vcf rd.vcf.gz calls.vcf.gz", env);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<Record> rd = records(view(t.file("rd.vcf.gz")));
  ASSERT_GT(rd.size(), 240u);
  int st = 0;
  const std::string judged = sh(py() + " " + kJudge + " features " + kSet + "/ref.fa " + kSet + "/case.bam " +
                                    t.file("rd.vcf.gz") + " targets 2>&1",
                                &st);
  EXPECT_EQ(judged, "ok " + std::to_string(rd.size()) + "\n");
  const std::vector<Record> calls = records(view(t.file("calls.vcf.gz")));
  const Scored s = scoreBreakpoints(calls, rd);
  EXPECT_EQ(s.truthHit, s.truthAll);
  EXPECT_LE(s.maxFarPerContig, 1);
  compareWithCnvkit(t.path(), calls, "--method hybrid --targets " + t.file("t.bed"), 2000);

  // Padded, joined and cut: the pair joins into [5150, 5550) named "OA|OB";
  // the long target padded to 1200 bases is cut into two pieces of 600, the
  // second measured whole, past the step end at 8000.
  o = runDriver(t.path(), base(4) + "--target t.bed --target_padding 50 --outlier_max_depth_multiple 1 "
                                    "--output_rd_vcf rd2.vcf.gz --output_normalized n.tsv calls2.vcf.gz",
                env);
  ASSERT_EQ(o.status, 0) << o.err;
  std::map<long, long> rdEnd, tableEnd;
  for (const Record& r : records(view(t.file("rd2.vcf.gz"))))
    if (r.contig == "chr2") rdEnd[r.pos - 1] = r.end;
  for (const std::string& l : lines(testutil::read_file(t.file("n.tsv.clean")))) {
    const auto f = split(l, '\t');
    if (f[0] == "chr2") tableEnd[std::stol(f[1])] = std::stol(f[2]);
  }
  EXPECT_EQ(rdEnd[5150], 5550);
  EXPECT_EQ(rdEnd[7100], 7700);
  EXPECT_EQ(rdEnd[7700], 8300);
  EXPECT_EQ(tableEnd[5150], 5550);
  EXPECT_EQ(tableEnd[7700], 8300);
}

TEST_F(CrestvolRun, CallsAtPurityPointSeven) {
  ASSERT_FALSE(env.empty());
  testutil::TempDir t;
  auto o = runDriver(t.path(),
                     "-r " + kSet + "/ref.fa -i " + kSet + "/case07.bam -t 8 --algo Crestvol --model " + dir->path() +
                         "/t.model --output_rd_vcf rd.vcf.gz calls.vcf.gz",
                     env);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<Record> rd = records(view(t.file("rd.vcf.gz")));
  const std::vector<Record> calls = records(view(t.file("calls.vcf.gz")));
  const Scored s = scoreBreakpoints(calls, rd);
  EXPECT_EQ(s.truthHit, s.truthAll);
  EXPECT_LE(s.maxFarPerContig, 1);
  // Levels relative to the neutral segments: 1 + 0.7 / 2 and 1 - 0.7 / 2.
  std::map<std::string, std::pair<double, long>> level;
  for (const Record& r : calls) {
    std::string kind = "neutral";
    for (const Truth& tr : truth())
      if (tr.contig == r.contig && r.pos - 1 >= tr.start - 1000 && r.end <= tr.end + 1000) kind = tr.kind;
    const long cnt = std::stol(r.info.at("CNT"));
    level[kind].first += std::stod(split(r.format.at("DPS"), ',')[0]) * static_cast<double>(cnt);
    level[kind].second += cnt;
  }
  auto mean = [&](const char* k) { return level[k].first / static_cast<double>(level[k].second); };
  ASSERT_GT(level["gain"].second, 0);
  ASSERT_GT(level["loss"].second, 0);
  EXPECT_NEAR(mean("gain") / mean("neutral"), 1.35, 0.135);
  EXPECT_NEAR(mean("loss") / mean("neutral"), 0.65, 0.065);
}

}  // namespace


namespace {

// The capture-target set (tests/driver/crestvol_target_sim.py, targets one
// every 4 kb): 150 targets of 300-1,000 bases, gains (CN 3) of 5 and 10
// targets and a loss (CN 1) of 10, 30x over the targets only.
const std::string kTargetSet = PELMORIX_BINARY_DIR "/tests/crestvol_target_set";

void needTargetSet() {
  for (const char* t : {"dwgsim", "bwa", "samtools"}) ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed";
  const int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kTargetSet + ".lock' " + py() +
                               " '" PELMORIX_SOURCE_DIR "/tests/driver/crestvol_target_sim.py' '" + kTargetSet +
                               "' 71 4000");
  ASSERT_EQ(st, 0) << "simulation failed";
}

// Breakpoints as target indexes: a position p stands for the number of
// targets that start before it, so a call at a target's padded start, a
// cnvkit segment start at the target start and the truth's event bounds
// compare directly.
struct TargetBreaks {
  int found = 0, truth = 0, far = 0, calls = 0;
};
TargetBreaks targetBreaks(const std::vector<long>& calls) {
  std::vector<long> starts;
  for (const std::string& l : lines(testutil::read_file(kTargetSet + "/targets.bed")))
    if (!l.empty()) starts.push_back(std::stol(split(l, '\t')[1]));
  auto index = [&](long p) { return static_cast<long>(std::lower_bound(starts.begin(), starts.end(), p) - starts.begin()); };
  std::vector<long> want, got;
  for (const std::string& l : lines(testutil::read_file(kTargetSet + "/truth.bed"))) {
    if (l.empty()) continue;
    const auto f = split(l, '\t');
    want.push_back(index(std::stol(f[1])));
    want.push_back(index(std::stol(f[2])));
  }
  for (long p : calls) got.push_back(index(p));
  auto near = [](long a, long b) { return std::labs(a - b) <= 1; };
  TargetBreaks s;
  s.truth = static_cast<int>(want.size());
  s.calls = static_cast<int>(got.size());
  for (long w : want) s.found += std::any_of(got.begin(), got.end(), [&](long g) { return near(g, w); });
  for (long g : got) s.far += std::none_of(want.begin(), want.end(), [&](long w) { return near(g, w); });
  return s;
}

}  // namespace

TEST(TestSets, CrestvolTargetSet) { needTargetSet(); }

// Target mode on short events: each target is measured over its whole
// padded span, counts are compared per base, and the breakpoint tests fit
// segments of a few records, so the gain of 5 targets is found as cnvkit's
// amplicon mode finds it.
TEST(CrestvolTargets, ShortGainsAndLossFoundLikeCnvkitAmplicon) {
  needTargetSet();
  testutil::TempDir t;
  const std::string env = makeBundle(t.path(), "t.model", kPayload);
  ASSERT_FALSE(env.empty());
  auto o = runDriver(t.path(),
                     "-r " + kTargetSet + "/ref.fa -i " + kTargetSet + "/case.bam -t 2 --algo Crestvol --model " +
                         t.file("t.model") + " --target " + kTargetSet + "/targets.bed calls.vcf.gz",
                     env);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<Record> calls = records(view(t.file("calls.vcf.gz")));
  std::vector<long> ours;
  for (size_t i = 1; i < calls.size(); ++i) ours.push_back(calls[i].pos - 1);
  const TargetBreaks s = targetBreaks(ours);
  EXPECT_EQ(s.found, s.truth) << o.err;
  EXPECT_EQ(s.far, 0);
  // The levels of the segments: 1.5 and 0.5 of the neutral depth.
  for (const Record& r : calls) {
    const double dps = std::stod(split(r.format.at("DPS"), ',')[0]);
    const long cnt = std::stol(r.info.at("CNT"));
    if (cnt < 20) EXPECT_TRUE(std::fabs(dps - 1.5) < 0.15 || std::fabs(dps - 0.5) < 0.1) << r.pos << " " << dps;
    else EXPECT_NEAR(dps, 1.0, 0.05) << r.pos;
  }

  ASSERT_TRUE(testutil::have_tool("cnvkit")) << "cnvkit is needed (Debian package cnvkit)";
  int st = 0;
  const std::string log = sh("cd '" + t.path() + "' && cnvkit batch " + kTargetSet + "/case.bam -n --fasta " +
                                 kTargetSet + "/ref.fa -m amplicon --targets " + kTargetSet +
                                 "/targets.bed --output-reference flat.cnn --output-dir ck -p 2 2>&1",
                             &st);
  ASSERT_EQ(st, 0) << log;
  std::vector<long> theirs;
  bool first = true;
  for (const std::string& l : lines(testutil::read_file(t.file("ck/case.cns")))) {
    const auto f = split(l, '\t');
    if (f.size() < 3 || f[0] == "chromosome") continue;
    if (!first) theirs.push_back(std::stol(f[1]));
    first = false;
  }
  const TargetBreaks c = targetBreaks(theirs);
  EXPECT_GE(s.found, c.found);
  EXPECT_LE(s.far, c.far);
}
