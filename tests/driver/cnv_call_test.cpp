// CNV calling end to end: planted copy-ratio shifts in synthetic read-count
// tables, and the simulated case of the shared set (gain, loss and a
// copy-neutral LOH) counted from its reads, scored against their truth;
// the segment table's layout and order, the companion tables, and
// reproducibility across runs, thread counts and undo methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "cnv_test_util.h"

namespace {

using namespace cnvtest;

struct SegRow {
  std::string sample, contig;
  long start, end, probes;
  double mean;
  std::string call;
};

const char kHeader[] = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call";

// The rows of a segment table, each checked against the row format.
std::vector<SegRow> readSeg(const std::string& path) {
  const auto ls = lines(testutil::read_file(path));
  EXPECT_FALSE(ls.empty());
  if (ls.empty()) return {};
  EXPECT_EQ(ls[0], kHeader);
  const std::regex row("[^\t]+\t[^\t]+\t[0-9]+\t[0-9]+\t[0-9]+\t-?[0-9]+\\.[0-9]{6}\t[-+0]");
  std::vector<SegRow> out;
  for (size_t i = 1; i < ls.size(); ++i) {
    EXPECT_TRUE(std::regex_match(ls[i], row)) << ls[i];
    const auto f = fields(ls[i]);
    if (f.size() != 7) continue;
    out.push_back({f[0], f[1], std::stol(f[2]), std::stol(f[3]), std::stol(f[4]), std::stod(f[5]), f[6]});
  }
  return out;
}

// Contigs of the rows in order of first appearance.
std::vector<std::string> contigOrder(const std::vector<SegRow>& rows) {
  std::vector<std::string> out;
  for (const SegRow& r : rows)
    if (out.empty() || out.back() != r.contig) out.push_back(r.contig);
  return out;
}

TEST(CNVCall, SyntheticTablesCallPlantedRuns) {
  testutil::TempDir t;
  int st = 0;
  const std::string made = sh(py() + " '" PELMORIX_SOURCE_DIR "/tests/driver/cnv_call_tables.py' " + t.path() + " 2>&1", &st);
  ASSERT_EQ(st, 0) << made << " (python3-numpy is needed)";
  auto pon = runDriver(t.path(), "-r ref.fa --algo CNV --coverage normals.tsv --create_pon pon.h5");
  ASSERT_EQ(pon.status, 0) << pon.err;
  auto call = runDriver(t.path(), "-r ref.fa --algo CNV --coverage case.tsv --pon pon.h5 out.seg");
  ASSERT_EQ(call.status, 0) << call.err;
  for (const char* f : {"out.seg", "out.seg.tn.tsv", "out.seg.targetWeights"})
    EXPECT_TRUE(testutil::file_exists(t.file(f))) << f;
  EXPECT_FALSE(testutil::file_exists(t.file("out.segfnt.txt")));
  const std::vector<SegRow> rows = readSeg(t.file("out.seg"));
  EXPECT_EQ(contigOrder(rows), (std::vector<std::string>{"chr1", "chr2", "chr10"}));

  // The probes are the panel's targets (the target-factor filter drops a
  // quarter), in the tangent-normalised table's order; target T<k> is index
  // (k - 1) mod 150 of its contig.
  struct Probe {
    std::string contig;
    long start1, end, index;
  };
  std::vector<Probe> probes;
  for (const std::string& l : lines(testutil::read_file(t.file("out.seg.tn.tsv")))) {
    const auto f = fields(l);
    if (f[0] == "contig") continue;
    probes.push_back({f[0], std::stol(f[1]), std::stol(f[2]), (std::stol(f[3].substr(1)) - 1) % 150});
  }
  auto probeAt = [&](const std::string& c, long pos, bool isStart) {
    for (size_t i = 0; i < probes.size(); ++i)
      if (probes[i].contig == c && (isStart ? probes[i].start1 : probes[i].end) == pos) return static_cast<long>(i);
    ADD_FAILURE() << "no probe at " << c << ":" << pos;
    return -1L;
  };
  // Each contig's segments tile its probes.
  std::map<std::string, long> next;
  for (const SegRow& r : rows) {
    EXPECT_EQ(r.sample, "CASE");
    const long a = probeAt(r.contig, r.start, true), b = probeAt(r.contig, r.end, false);
    EXPECT_EQ(r.probes, b - a + 1) << r.contig << " " << r.start;
    if (next.count(r.contig)) { EXPECT_EQ(a, next[r.contig]) << r.contig << " " << r.start; }
    next[r.contig] = b + 1;
  }
  EXPECT_EQ(next["chr10"], static_cast<long>(probes.size()));
  struct Planted {
    std::string contig;
    long first = -1, last = -1;  // probe indices
    std::string call;
  };
  std::vector<Planted> truth;
  for (const std::string& l : lines(testutil::read_file(t.file("truth.tsv")))) {
    const auto f = fields(l);
    Planted p{f[0], -1, -1, f[3]};
    for (size_t i = 0; i < probes.size(); ++i)
      if (probes[i].contig == p.contig && probes[i].index >= std::stol(f[1]) && probes[i].index <= std::stol(f[2])) {
        if (p.first < 0) p.first = static_cast<long>(i);
        p.last = static_cast<long>(i);
      }
    truth.push_back(p);
  }
  ASSERT_EQ(truth.size(), 3u);
  std::vector<int> hit(truth.size(), 0);
  for (const SegRow& r : rows) {
    const long first = probeAt(r.contig, r.start, true), last = probeAt(r.contig, r.end, false);
    bool planted = false;
    for (size_t k = 0; k < truth.size(); ++k)
      if (truth[k].contig == r.contig && std::abs(first - truth[k].first) <= 1 && std::abs(last - truth[k].last) <= 1) {
        planted = true;
        EXPECT_EQ(r.call, truth[k].call) << r.contig << " " << r.start;
        ++hit[k];
      }
    if (!planted) { EXPECT_EQ(r.call, "0") << r.contig << " " << r.start << "-" << r.end; }
  }
  for (size_t k = 0; k < truth.size(); ++k) EXPECT_EQ(hit[k], 1) << truth[k].contig << " " << truth[k].first;

  // The tangent-normalised table names the case; a rerun gives the same
  // bytes; at debug level 1 the factor-divided counts are written too.
  EXPECT_EQ(fields(lines(testutil::read_file(t.file("out.seg.tn.tsv")))[0]).back(), "CASE");
  auto again = runDriver(t.path(), "-r ref.fa --algo CNV --coverage case.tsv --pon pon.h5 --debug 1 again.seg");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(testutil::read_file(t.file("again.seg")), testutil::read_file(t.file("out.seg")));
  EXPECT_TRUE(testutil::file_exists(t.file("again.segfnt.txt")));
  EXPECT_NE(again.err.find("Perform segmentation on contig chr10.\n"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("Filtering threshold to call variant: "), std::string::npos);

  // A segment table that cannot be written fails the run, and none of the
  // run's other outputs (tables, dump, debug files) is left.
  ASSERT_EQ(testutil::run("mkdir '" + t.file("bad.seg") + "'"), 0);
  auto bad = runDriver(t.path(), "-r ref.fa --algo CNV --coverage case.tsv --pon pon.h5 --dump_pon --debug 1 bad.seg");
  EXPECT_EQ(bad.status, 255) << bad.err;
  EXPECT_NE(bad.err.find("CNV: Failed to open file bad.seg: "), std::string::npos) << bad.err;
  int st2 = 0;
  EXPECT_EQ(sh("cd '" + t.path() + "' && ls -a | grep 'bad\\.seg.' ", &st2), "");

  // A panel target without a target factor (its name renamed in the
  // panel's target list) is refused before anything is written.
  ASSERT_EQ(testutil::run("cp '" + t.file("pon.h5") + "' '" + t.file("nofactor.h5") + "'"), 0);
  const std::string renamed = sh(py() + " -c \"import h5py; f = h5py.File('" + t.file("nofactor.h5") +
                                     "', 'r+'); f['/reduced_pon/axis1'][3] = 'NOFACTOR'; f.close()\" 2>&1",
                                 &st2);
  ASSERT_EQ(st2, 0) << renamed << " (python3-h5py is needed)";
  auto nofactor = runDriver(t.path(), "-r ref.fa --algo CNV --coverage case.tsv --pon nofactor.h5 nf.seg");
  EXPECT_EQ(nofactor.status, 255) << nofactor.err;
  EXPECT_NE(nofactor.err.find("CNV: target NOFACTOR of the panel of normals has no target factor"), std::string::npos)
      << nofactor.err;
  EXPECT_EQ(sh("cd '" + t.path() + "' && ls -a | grep 'nf\\.seg' ", &st2), "");
}

// Target rows of a read-count table: contig, 0-based start, end.
struct Target {
  std::string contig;
  long start, end;
};
std::vector<Target> tableTargets(const std::string& path) {
  std::vector<Target> out;
  for (const std::string& l : lines(testutil::read_file(path))) {
    if (l.empty() || l[0] == '#' || l.compare(0, 6, "contig") == 0) continue;
    const auto f = fields(l);
    out.push_back({f[0], std::stol(f[1]), std::stol(f[2])});
  }
  return out;
}

TEST(CNVCall, SimulatedCaseFromReads) {
  needSet();
  testutil::TempDir t;
  auto pon = runDriver(t.path(), ref() + normals() + "-t 8 --algo CNV --target " + kSet + "/targets.bed --create_pon pon.h5");
  ASSERT_EQ(pon.status, 0) << pon.err;
  const std::string caseBam = "-i " + kSet + "/C01.bam ";
  auto call = runDriver(t.path(), ref() + caseBam + "-t 8 --algo CNV --pon pon.h5 out.seg");
  ASSERT_EQ(call.status, 0) << call.err;
  const std::vector<SegRow> rows = readSeg(t.file("out.seg"));
  EXPECT_EQ(contigOrder(rows), (std::vector<std::string>{"chr1", "chr2", "chr10"}));
  EXPECT_EQ(fields(lines(testutil::read_file(t.file("out.seg.tn.tsv")))[0]).back(), "C01");
  const auto counted = lines(testutil::read_file(t.file("out.seg.targetWeights")));
  ASSERT_GE(counted.size(), 3u);
  EXPECT_EQ(fields(counted[2]).back(), "C01");

  // Targets in the table's order (the panel's), and the truth regions.
  const std::vector<Target> targets = tableTargets(t.file("out.seg.targetWeights"));
  const std::vector<TruthRegion> truth = truthRegions();
  ASSERT_EQ(truth.size(), 3u);
  auto inside = [&](const Target& x, const TruthRegion& r) { return x.contig == r.contig && x.end > r.start && x.start < r.end; };
  // Index of the target a segment starts (1-based start) or ends at.
  auto indexOf = [&](const std::string& c, long pos, bool isStart) {
    for (size_t i = 0; i < targets.size(); ++i)
      if (targets[i].contig == c && (isStart ? targets[i].start + 1 == pos : targets[i].end == pos)) return static_cast<long>(i);
    ADD_FAILURE() << "no target at " << c << ":" << pos;
    return -1L;
  };
  auto score = [&](const std::vector<SegRow>& segs, const std::string& what) {
    long outside = 0;
    std::map<std::string, int> called;
    for (const SegRow& r : segs) {
      const long a = indexOf(r.contig, r.start, true), b = indexOf(r.contig, r.end, false);
      if (r.call == "0") continue;
      for (const TruthRegion& g : truth) {
        long first = -1, last = -1;
        for (size_t i = 0; i < targets.size(); ++i)
          if (inside(targets[i], g)) {
            if (first < 0) first = static_cast<long>(i);
            last = static_cast<long>(i);
          }
        if (g.contig == r.contig && std::abs(a - first) <= 1 && std::abs(b - last) <= 1) called[g.kind + r.call]++;
      }
      for (long i = a; i <= b && a >= 0; ++i) {
        bool in = false;
        for (const TruthRegion& g : truth) in = in || inside(targets[static_cast<size_t>(i)], g);
        outside += !in;
      }
    }
    EXPECT_EQ(called["gain+"], 1) << what;
    EXPECT_EQ(called["loss-"], 1) << what;
    EXPECT_EQ(called.size(), 2u) << what;  // the LOH and the rest stay "0"
    EXPECT_LE(outside, 2) << what;
  };
  score(rows, "default");
  EXPECT_NE(call.err.find("Target list (total "), std::string::npos);

  // Rerun and one thread: the same bytes.
  auto one = runDriver(t.path(), ref() + caseBam + "-t 1 --algo CNV --pon pon.h5 one.seg");
  ASSERT_EQ(one.status, 0) << one.err;
  for (const char* suffix : {"", ".tn.tsv", ".targetWeights"})
    EXPECT_EQ(testutil::read_file(t.file(std::string("one.seg") + suffix)),
              testutil::read_file(t.file(std::string("out.seg") + suffix)))
        << suffix;
  // Undoing splits keeps the gain and the loss.
  for (const char* undo : {"prune", "sdundo"}) {
    auto u = runDriver(t.path(), ref() + caseBam + "-t 8 --algo CNV --pon pon.h5 --undo_splits " + undo + " " + undo + ".seg");
    ASSERT_EQ(u.status, 0) << u.err;
    score(readSeg(t.file(std::string(undo) + ".seg")), undo);
  }
}

// Breakpoints of a segment list: the midpoint between one segment's end and
// the next one's start on the same contig (0-based half-open coordinates).
struct Seg0 {
  std::string contig;
  long start, end;
};
std::vector<std::pair<std::string, long>> breakpointsOf(const std::vector<Seg0>& segs) {
  std::vector<std::pair<std::string, long>> out;
  for (size_t i = 1; i < segs.size(); ++i)
    if (segs[i].contig == segs[i - 1].contig) out.emplace_back(segs[i].contig, (segs[i - 1].end + segs[i].start) / 2);
  return out;
}

TEST(CNVCall, BreakpointsAtLeastAsGoodAsCnvkit) {
  needSet();
  ASSERT_TRUE(testutil::have_tool("cnvkit")) << "cnvkit is needed (Debian package cnvkit)";
  testutil::TempDir t;
  auto pon = runDriver(t.path(), ref() + normals() + "-t 8 --algo CNV --target " + kSet + "/targets.bed --create_pon pon.h5");
  ASSERT_EQ(pon.status, 0) << pon.err;
  auto call = runDriver(t.path(), ref() + "-i " + kSet + "/C01.bam -t 8 --algo CNV --pon pon.h5 out.seg");
  ASSERT_EQ(call.status, 0) << call.err;
  // cnvkit on the same case, the same normals as its reference, the same
  // targets (no off-target bins).
  std::string normalsList;
  for (int k = 1; k <= 12; ++k) {
    char b[16];
    snprintf(b, sizeof b, "N%02d", k);
    normalsList += " " + kSet + "/" + b + ".bam";
  }
  int st = 0;
  const std::string log = sh("cd '" + t.path() + "' && cnvkit batch " + kSet + "/C01.bam --normal" + normalsList +
                                 " --targets " + kSet + "/targets.bed --fasta " + kSet +
                                 "/ref.fa --method amplicon --output-reference ref.cnn --output-dir ck -p 2 2>&1",
                             &st);
  ASSERT_EQ(st, 0) << log;

  std::vector<Seg0> ours, theirs;
  for (const SegRow& r : readSeg(t.file("out.seg"))) ours.push_back({r.contig, r.start - 1, r.end});
  for (const std::string& l : lines(testutil::read_file(t.file("ck/C01.cns")))) {
    const auto f = fields(l);
    if (f.size() < 3 || f[0] == "chromosome") continue;
    theirs.push_back({f[0], std::stol(f[1]), std::stol(f[2])});
  }
  ASSERT_FALSE(theirs.empty());
  // The copy-ratio changes: both ends of the gain and of the loss (the LOH
  // keeps the copy ratio).
  std::vector<std::pair<std::string, long>> truth;
  for (const TruthRegion& r : truthRegions()) {
    if (r.kind == "loh") continue;
    truth.emplace_back(r.contig, r.start);
    truth.emplace_back(r.contig, r.end);
  }
  ASSERT_EQ(truth.size(), 4u);
  // A reported breakpoint matches a true one within 1500 bases (about two
  // target spacings).
  auto match = [](const std::pair<std::string, long>& a, const std::pair<std::string, long>& b) {
    return a.first == b.first && std::abs(a.second - b.second) <= 1500;
  };
  auto score = [&](const std::vector<Seg0>& segs) {
    const auto got = breakpointsOf(segs);
    int found = 0, right = 0;
    for (const auto& b : truth) found += std::any_of(got.begin(), got.end(), [&](const auto& g) { return match(g, b); });
    for (const auto& g : got) right += std::any_of(truth.begin(), truth.end(), [&](const auto& b) { return match(g, b); });
    return std::make_pair(static_cast<double>(found) / static_cast<double>(truth.size()),
                          got.empty() ? 1.0 : static_cast<double>(right) / static_cast<double>(got.size()));
  };
  const auto [ourRecall, ourPrecision] = score(ours);
  const auto [ckRecall, ckPrecision] = score(theirs);
  RecordProperty("ours", std::to_string(ourRecall) + " " + std::to_string(ourPrecision));
  RecordProperty("cnvkit", std::to_string(ckRecall) + " " + std::to_string(ckPrecision));
  EXPECT_EQ(ourRecall, 1.0);
  EXPECT_GE(ourRecall, ckRecall);
  EXPECT_GE(ourPrecision, ckPrecision) << "cnvkit recall " << ckRecall;
}

}  // namespace
