// The traversal with probe algorithms: the steps of each shard and the read
// window they ask for, unmapped reads for the algorithms that want them,
// merges in genome order whatever the thread count, capacity or steal
// policy, the per-shard line, and failures on walker threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "base/coop.h"
#include "base/exception.h"
#include "driver/DriverOptions.h"
#include "driver/Walker.h"
#include "driver/traversal.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/interval.h"
#include "readdata/read.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Probe algorithms turn what the traversal asks of them into text that the tests compare. A
// ProbeConfig sets how one probe behaves, its engines log each init, step and unmapped batch,
// done() hands the log over as a result, and merge() adds one line per shard to the shared
// mergeLog. The fixture writes a small reference and BAM, and its open() must fill the options and
// contigs before run() drives traverse() with them.
struct ProbeConfig {
  Locus margin = 0;        // the engines widen their region by this on both sides
  // Returned inverted by ignoreNoCoor(), so the default leaves unmapped reads out.
  bool wantsNoCoor = false;
  bool throwInExec = false;
  // Adds the read window to each logged step, but only in runs that have reads.
  bool recordWindow = false;
};

// Merges of all probes of a run, in call order (merge thread only).
std::vector<std::string> mergeLog;

class ProbeAlgo : public Algo {
 public:
  class ProbeEngine;
  struct ProbeResult : Algo::Result {
    std::string text;
  };

  ProbeAlgo(const AlgoContext& ctx, const std::string& name, ProbeConfig cfg) : Algo(ctx, name), cfg(cfg) {}
  // Takes ownership of r and frees it on return, so the text is copied into the log line first. A
  // null result, or one of another type, is logged as "null" instead of failing.
  void merge(const Shard& shard, Result* r) override {
    std::unique_ptr<Result> owned(r);
    auto* p = dynamic_cast<ProbeResult*>(r);
    std::ostringstream o;
    o << name << " " << shard.contig << ":" << shard.start << "-" << shard.end << " " << (p ? p->text : "null");
    mergeLog.push_back(o.str());
  }
  Engine* newEngine(const AlgoContext& ctx) override;
  bool ignoreNoCoor() const override { return !cfg.wantsNoCoor; }

  ProbeConfig cfg;
  // Compared with the thread count, not the shard count: an engine is reused from shard to shard.
  std::atomic<int> engines{0};
  // Atomic because the engines that add to it can run on several walker threads.
  std::atomic<int> noCoorBatches{0};
  std::atomic<int> noCoorReads{0};
};

class ProbeAlgo::ProbeEngine : public Algo::Engine {
 public:
  ProbeEngine(const AlgoContext& ctx, ProbeAlgo* a) : Algo::Engine(ctx, a), probe(a) {}
  // Widens the region by the margin on both sides. With a margin of 300, shard 1000-2000 asks for
  // 700-2300, while shard 0-1000 keeps its start at 0. The end is not limited here: c1 would reach
  // 2800, and the expected windows show the traversal clipping it to 2500.
  void init() override {
    Algo::Engine::init();
    regionStart = regionStart >= probe->cfg.margin ? regionStart - probe->cfg.margin : 0;
    regionEnd += probe->cfg.margin;
    // One engine serves many shards, so without this reset a shard's text would carry the steps of
    // the shards before it.
    log.str("");
    log << "init";
  }
  void exec(Locus s, Locus e) override {
    // Thrown before anything is logged, on the thread that runs the step; the death test relies on
    // this.
    if (probe->cfg.throwInExec) throw RuntimeError("probe failed in exec");
    log << " " << s << "-" << e;
    if (probe->cfg.recordWindow && ctx->reads)
      log << "[" << ctx->reads->windowStart() << "," << ctx->reads->windowEnd() << ")";
  }
  // Called in place of exec() for the shard without coordinates, so that shard logs "nocoor" and
  // no steps. It reads through ctx->reads without a null check, so a probe that wants unmapped
  // reads needs a run with a BAM if that shard is visited.
  void exec_no_coor() override {
    std::list<Read*> reads;
    probe->noCoorReads += ctx->reads->fetchAll(0, reads);
    probe->noCoorBatches++;
    log << " nocoor";
  }
  // The result holds its own copy of the log, so the engine can start the next shard before this
  // one is merged. merge() deletes the result.
  Result* done() override {
    auto* r = new ProbeResult;
    r->text = log.str();
    return r;
  }
  ProbeAlgo* probe;
  std::ostringstream log;
};

Algo::Engine* ProbeAlgo::newEngine(const AlgoContext& ctx) {
  engines++;
  return new ProbeEngine(ctx, this);
}

// A reference of two contigs (c1 2500, c2 1200 bases) and a BAM with reads
// on both and three reads without coordinates.
class TraversalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string fa = ">c1\n" + std::string(2500, 'A') + "\n>c2\n" + std::string(1200, 'C') + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2500\n@SQ\tSN:c2\tLN:1200\n@RG\tID:g\tSM:s\n";
    std::string seq(40, 'A'), qual(40, 'I');
    // POS is 1-based and the list ascends, because samtools index needs coordinate order. The read
    // at 990 covers 990 to 1029 and so crosses the shard boundary at 1000.
    for (int pos : {1, 500, 990, 1700, 2400})
      sam += "m" + std::to_string(pos) + "\t0\tc1\t" + std::to_string(pos) + "\t60\t40M\t*\t0\t0\t" + seq + "\t" +
             qual + "\tRG:Z:g\n";
    sam += "n1\t0\tc2\t100\t60\t40M\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:g\n";
    // Flag 4 with contig * and position 0 marks a read without coordinates. These come last, as
    // coordinate order requires.
    for (int i = 0; i < 3; ++i) sam += "u" + std::to_string(i) + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:g\n";
    testutil::write_file(dir.file("in.sam"), sam);
    // A failed assertion in SetUp keeps the test body from running, so a missing samtools shows up
    // here and not as a confusing traversal failure.
    ASSERT_EQ(testutil::run("samtools faidx '" + dir.file("ref.fa") + "' && samtools view -b -o '" +
                            dir.file("in.bam") + "' '" + dir.file("in.sam") + "' && samtools index '" +
                            dir.file("in.bam") + "'"),
              0);
    // The log and the progress level are globals that outlive a test, so each test starts from an
    // empty log and a quiet level; TearDown puts the level back to 1.
    mergeLog.clear();
    progressLevel = 0;
  }
  void TearDown() override { progressLevel = 1; }

  // Options for a run with the reference and, when withReads, the BAM.
  void open(DriverOptions& opts, bool withReads, int threads) {
    opts.reference = new FAHandle(dir.file("ref.fa").c_str());
    if (withReads) {
      opts.inputHandles.push_back(openReadFile(dir.file("in.bam").c_str(), opts.reference, true));
      opts.readCache = new ReadCache(opts.inputHandles);
    }
    opts.threadCount = threads;
    // A test may call open() several times, once per case, so the contigs of the previous call are
    // dropped first.
    contigs = RunContigs();
    opts.reference->getContigs(contigs.contigs, contigs.byName);
    // The shard for unmapped reads is a pseudo-contig of length 0, placed after the real ones so
    // that it sorts last. With c1 and c2 at 0 and 1, its index is 2.
    contigs.contigs.push_back(Contig{"NO_COOR", 0, 0});
    contigs.byName["NO_COOR"] = static_cast<int>(contigs.contigs.size()) - 1;
  }

  // Runs the traversal with a pool of opts.threadCount workers.
  int run(DriverOptions& opts, std::vector<Algo*> algos, TraversalSummary& summary) {
    thread_coop pool;
    for (int i = 0; i < opts.threadCount; ++i) pool.start([] {});
    AlgoContext ctx;
    ctx.mode = opts.mode;
    ctx.reference = opts.reference;
    ctx.reads = opts.readCache;
    ctx.intervals = opts.intervals;
    ctx.pool = &pool;
    int status = traverse(opts, ctx, algos, contigs, summary);
    // The workers are joined before the pool and the context that points to it go out of scope.
    pool.join();
    return status;
  }

  TempDir dir;
  RunContigs contigs;
};

TEST_F(TraversalTest, StepsCarryTheEnginesMarginsAndClipToTheContig) {
  DriverOptions opts;
  open(opts, true, 1);
  opts.shardLength = 1000;
  opts.step = 400;
  // The probes are built with an empty context; the engines get theirs through newEngine().
  AlgoContext none;
  ProbeAlgo wide(none, "Wide", {300, false, false, true});
  TraversalSummary summary;
  ASSERT_EQ(run(opts, {&wide}, summary), 0);
  EXPECT_EQ(summary.intervals, 3u);  // c1, c2, NO_COOR
  // 2500 + 1200; the NO_COOR interval is counted above but adds no bases.
  EXPECT_EQ(summary.bases, 3700u);
  EXPECT_EQ(wide.engines, 1);
  // The traversal sets this itself when every algorithm ignores unmapped reads, which is why the
  // expected log has no NO_COOR line.
  EXPECT_EQ(opts.skipNoCoor, 1);  // nobody wants unmapped reads
  std::vector<std::string> expect = {
      "Wide c1:0-1000 init 0-400[0,700) 400-800[0,1100) 800-1000[0,1300)",
      // Steps end on multiples of 400 from the contig start, whatever the
      // shard start: the same steps for every split of the contig.
      "Wide c1:1000-2000 init 1000-1200[700,1500) 1200-1600[700,1900) 1600-2000[700,2300)",
      "Wide c1:2000-2500 init 2000-2400[1700,2400) 2400-2500[1700,2500)",
      "Wide c2:0-1000 init 0-400[0,600) 400-800[0,1000) 800-1000[0,1200)",  // margin clipped at 1200
      "Wide c2:1000-1200 init 1000-1200[700,1200)",
  };
  EXPECT_EQ(mergeLog, expect);
}

// Merges in genome order, each shard's algorithms in command-line order, the
// unmapped-read shard last and only for the algorithm that wants it: the
// same at every thread count, capacity and steal policy.
TEST_F(TraversalTest, MergeOrderIsTheSameForEverySchedule) {
  struct Case {
    int threads;
    uint32_t capacity;
    int32_t inter, intra, groupLength;
  };
  // A group length of 450 spans three shards of 150, and a capacity of 1 with four threads is the
  // tightest schedule tried.
  const Case cases[] = {{1, 1000000, 2, 1, 1}, {3, 1000000, 2, 1, 1}, {4, 1, 0, 0, 1},
                        {2, 2, 1, 2, 1},       {3, 1000000, 2, 1, 450}};
  std::vector<std::string> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threads " << c.threads << " capacity " << c.capacity);
    DriverOptions opts;
    open(opts, true, c.threads);
    opts.shardLength = 150;
    opts.step = 64;
    opts.schedulerCapacity = c.capacity;
    opts.interPolicy = c.inter;
    opts.intraPolicy = c.intra;
    opts.groupLength = c.groupLength;
    AlgoContext none;
    // Only A asks for unmapped reads. B's margin of 10 widens its region but must not change its
    // steps, so both log the same text for a shard.
    ProbeAlgo a(none, "A", {0, true, false, false}), b(none, "B", {10, false, false, false});
    // SetUp clears the log once per test, but this loop makes several runs within one test.
    mergeLog.clear();
    TraversalSummary summary;
    ASSERT_EQ(run(opts, {&a, &b}, summary), 0);
    EXPECT_EQ(opts.skipNoCoor, 0);
    EXPECT_EQ(a.engines, c.threads);
    EXPECT_EQ(a.noCoorBatches, 1);
    EXPECT_EQ(a.noCoorReads, 3);
    EXPECT_EQ(b.noCoorBatches, 0);
    // 17 shards on c1, 8 on c2, two algorithms each, then A alone on NO_COOR.
    ASSERT_EQ(mergeLog.size(), 2u * (17 + 8) + 1);
    EXPECT_EQ(mergeLog[0], "A c1:0-150 init 0-64 64-128 128-150");
    EXPECT_EQ(mergeLog[1], "B c1:0-150 init 0-64 64-128 128-150");
    // Two entries per shard put B's entry for the 17th and last shard of c1 at 2 x 16 + 1 = 33.
    EXPECT_EQ(mergeLog[33], "B c1:2400-2500 init 2400-2432 2432-2496 2496-2500");  // 2432 = 38 x 64
    EXPECT_EQ(mergeLog.back(), "A NO_COOR:0-0 init nocoor");
    // The first case, on one thread, becomes the reference that the later schedules must match
    // entry for entry.
    if (first.empty())
      first = mergeLog;
    else
      EXPECT_EQ(mergeLog, first);
  }
}

TEST_F(TraversalTest, SkipNoCoorLeavesTheUnmappedShardUnmerged) {
  DriverOptions opts;
  open(opts, true, 2);
  // Set by the caller, this wins over an algorithm that wants unmapped reads.
  opts.skipNoCoor = 1;
  AlgoContext none;
  ProbeAlgo a(none, "A", {0, true, false, false});
  TraversalSummary summary;
  ASSERT_EQ(run(opts, {&a}, summary), 0);
  EXPECT_EQ(a.noCoorBatches, 0);
  EXPECT_EQ(mergeLog, (std::vector<std::string>{"A c1:0-2500 init 0-1000 1000-2000 2000-2500",
                                                 "A c2:0-1200 init 0-1000 1000-1200"}));
}

TEST_F(TraversalTest, AnIntervalBeyondItsContigGivesOneShardWithoutSteps) {
  DriverOptions opts;
  open(opts, false, 1);
  opts.intervals = new IntervalList;
  // The text form is 1-based and inclusive, so c1:3001-4000 becomes 3000-4000 and lies wholly past
  // the 2500 bases of c1.
  ASSERT_TRUE(opts.intervals->add("c1:3001-4000,c2:101-300"));
  opts.intervals->normalize();
  AlgoContext none;
  ProbeAlgo a(none, "A", {0, true, false, false});
  TraversalSummary summary;
  ASSERT_EQ(run(opts, {&a}, summary), 0);
  EXPECT_EQ(summary.intervals, 2u);
  // Only c2:100-300 counts; the interval past the end of c1 adds nothing, not a negative length.
  EXPECT_EQ(summary.bases, 200u);
  // The end is clipped to 2500 while the start stays at 3000. That shard still gets init() and a
  // merge, but no step.
  EXPECT_EQ(mergeLog, (std::vector<std::string>{"A c1:3000-2500 init", "A c2:100-300 init 100-300"}));
}

TEST_F(TraversalTest, PerShardLinesAtProgressLevelTwo) {
  for (bool counts : {true, false}) {
    DriverOptions opts;
    open(opts, true, 2);
    opts.readCountsKnown = counts ? 1 : 0;
    progressLevel = 2;
    AlgoContext none;
    ProbeAlgo a(none, "A", {0, true, false, false});
    TraversalSummary summary;
    testing::internal::CaptureStderr();
    // The status is kept and checked only after the capture has ended, since a failed assertion in
    // between would return with stderr still captured.
    int status = run(opts, {&a}, summary);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0);
    const std::string reads = counts ? R"(\d+ reads, )" : "";
    // regex_match needs the whole line to fit, so with counts off a line that still names its
    // reads does not match.
    const std::regex line("(\\d+): (c1:0-2500|c2:0-1200|NO_COOR:0-0) rcv'd at \\d+\\.\\d{3} s, finished in "
                          "\\d+\\.\\d{3} s, " + reads +
                          "mem = \\d+M, timestamp \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
    std::istringstream in(err);
    std::string l;
    int shardLines = 0, progressLines = 0;
    while (std::getline(in, l)) {
      if (std::regex_match(l, line)) ++shardLines;
      // rfind with position 0 tests for a prefix only.
      if (l.rfind("progress ", 0) == 0) ++progressLines;
    }
    EXPECT_EQ(shardLines, 3) << err;
    EXPECT_GE(progressLines, 1) << err;
    if (counts) {
      EXPECT_NE(err.find("0: NO_COOR:0-0 rcv'd"), std::string::npos) << err;
      EXPECT_NE(err.find(" 5 reads, "), std::string::npos) << err;  // c1
    }
  }
}

using TraversalDeathTest = TraversalTest;

TEST_F(TraversalDeathTest, FailuresOnWalkersEndTheProcessWith255) {
  // In this style the child process runs the test again from the start instead of continuing from
  // a fork, which matters because the code under test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lambda keeps the commas of the braced lists out of the arguments of the EXPECT_EXIT macro.
  auto throwing = [&] {
    DriverOptions opts;
    open(opts, true, 2);
    AlgoContext none;
    ProbeAlgo a(none, "A", {0, false, true, false});
    TraversalSummary summary;
    run(opts, {&a}, summary);
  };
  EXPECT_EXIT(throwing(), testing::ExitedWithCode(255), "probe failed in exec");
  auto noInput = [&] {
    DriverOptions opts;
    opts.threadCount = 1;
    // Without a reference, open() cannot supply the contigs, so they are filled in by hand; the
    // indices in byName must match the positions in the list.
    contigs.contigs = {Contig{"c1", 0, 100}, Contig{"NO_COOR", 0, 0}};
    contigs.byName = {{"c1", 0}, {"NO_COOR", 1}};
    AlgoContext none;
    ProbeAlgo a(none, "A", {});
    TraversalSummary summary;
    run(opts, {&a}, summary);
  };
  EXPECT_EXIT(noInput(), testing::ExitedWithCode(255), "No read input or reference file set");
}

}  // namespace
