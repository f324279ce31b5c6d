// The first pass of UMI consensus mode on hand-made reads and statistics:
// training runs of covered positions, the base-quality cutoff, the chunk
// statistics with their depth and quality thresholds, the training data of
// clusters, the duplex models, the embedding of models in a header and
// their loading back, and the training-prep loader.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/dedup/UmiContext.h"
#include "algo/dedup/UmiModels.h"
#include "algo/dedup/UmiTraining.h"
#include "algo/umi/BarcodeECCModel.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiLocusStat.h"
#include "algo/umi/UmiModel.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfheader.h"
#include "support/test_pool.h"
#include "support/test_util.h"
#include "tests/algo/umi/umi_records.h"

using namespace UMI_MODEL;

namespace {

// Feeds synthetic reads and hand-filled statistics through the training pass and checks each stage
// by its counts, its header lines or its stderr text. UmiContext carries the state between stages:
// collectChunkStatistics returns the sites, which become alleleCount, collectModelData adds the
// clusters' bases to them, buildModels turns them into header lines, and a second context reads
// those lines back. A stage can therefore be tested alone by filling alleleCount by hand first.
// Clusters and read lists hold raw pointers, so each test keeps its reads in a vector of
// unique_ptr for as long as they are used.
std::string bases(int n, unsigned seed) {
  std::string s(static_cast<size_t>(n), 'A');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = "ACGT"[(seed * 2654435761u + i * 40503u) >> 7 & 3];
  return s;
}

std::unique_ptr<BAMRead> readAt(const std::string& name, int flag, int pos, const std::string& seq, int qual,
                                const std::string& umi = "AAAA") {
  // One ungapped match as long as the sequence, on contig 0, with the same quality for every base:
  // a read of 100 bases at 1000 covers exactly [1000, 1100).
  umitest::Record r(name, flag, 0, pos, std::to_string(seq.size()) + "M", seq, qual, {umitest::textTag("RX", umi)});
  return std::make_unique<BAMRead>(r.b, nullptr, 0);
}

// Depth statistics over [start, end) of contig 0 with the given depth per
// position.
std::unique_ptr<LocusDepthCount> depthOf(uint32_t start, const std::vector<int>& depth) {
  // A single interval is requested, so the first map entry below is the whole window and index i
  // is position start + i.
  auto d = makeDepthCount({TidInterval{0, start, start + static_cast<uint32_t>(depth.size())}}, 3);
  auto& recs = d->intervals.begin()->second;
  // The whole depth goes into one base slot, so the sum over the slots equals the wanted depth.
  for (size_t i = 0; i < depth.size(); ++i) recs[i].bases[1] = depth[i];
  return d;
}

// Pins both limits as inclusive: a depth of exactly 1000 counts as covered, and a run of exactly
// 50 positions is kept while one of 49 is dropped.
TEST(UmiTrainingRuns, CoveredRunsOfTheMinimumLength) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> covered;  // [from, to) offsets with depth 1000
    int length;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  };
  // Offsets are relative to the window start 100, so the covered offsets [10, 60) come back as
  // [110, 160). In the fourth case the run is still open when the window ends at 200 and has to be
  // closed there, not lost.
  const Case cases[] = {
      {"49 positions", {{10, 59}}, 100, {}},
      {"50 positions", {{10, 60}}, 100, {{110, 160}}},
      {"two runs split by one position", {{0, 50}, {51, 101}}, 120, {{100, 150}, {151, 201}}},
      {"a run cut by the window end", {{40, 100}}, 100, {{140, 200}}},
      {"nothing covered", {}, 100, {}},
  };
  for (const Case& c : cases) {
    // Uncovered positions get 999, one below the threshold, so a comparison that is off by one
    // would join runs that should be apart.
    std::vector<int> depth(static_cast<size_t>(c.length), 999);
    for (auto [a, b] : c.covered)
      for (int i = a; i < b; ++i) depth[static_cast<size_t>(i)] = 1000;
    auto d = depthOf(100, depth);
    const auto runs = umiTrainingRuns(*d, 1000, 50);
    ASSERT_EQ(runs.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].start, c.want[i].first) << c.what;
      EXPECT_EQ(runs[i].end, c.want[i].second) << c.what;
    }
  }
}

// The cutoff is the quality at which a count from the highest quality downwards first reaches 90%
// of all bases. An empty histogram has no such quality and gives -1.
TEST(UmiTrainingRuns, QualityCutoffAtNinetyPercent) {
  struct Case {
    std::vector<std::pair<int, int64_t>> counts;
    int want;
  };
  // For the last case the total is 4: the one base at 255 is short of 90%, and the three at 128
  // bring the count to 4, so the answer is 128. A walk that started below 128 would miss them.
  const Case cases[] = {
      {{}, -1},
      {{{33, 7}}, 33},                        // one quality: that one
      {{{30, 10}, {20, 90}}, 20},             // 90 of 100 reached at 20
      {{{40, 95}, {10, 5}}, 40},              // X = 90: 95 at 40 leaves -5
      {{{40, 89}, {30, 2}, {2, 9}}, 30},      // X = 90: 89, then 91 at 30
      {{{128, 3}, {255, 1}}, 128},            // high bytes are ordinary slots here
  };
  for (const Case& c : cases) {
    int64_t h[256] = {};
    int64_t want = 0;
    for (auto [q, n] : c.counts) {
      h[q] += n;
      want += n;
    }
    // Starts at a value no histogram can sum to, so the expected 0 of the empty case shows that
    // the function writes the total even when it finds no cutoff.
    int64_t total = -1;
    const int got = umiQualityCutoff(h, total);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(total, want);
  }
}

// A context with a barcode model on RX.
std::unique_ptr<UmiContext> tagged() {
  // The tag and the distance are set before initModels, which leaves the barcodeModel that later
  // tests write to directly. Each call gives a fresh context, so no statistics or derived quality
  // carry over from one use to the next.
  auto uc = std::make_unique<UmiContext>(nullptr);
  uc->param.umi_tag = "RX";
  uc->eccDist = 0;
  uc->initModels();
  return uc;
}

// Checks the depth limit from both sides, 999 reads and then 1000, and then how the minimum
// training quality follows from the reads and from modelMinBaseQual.
TEST(UmiChunkStatistics, DepthThresholdAndTrainingQuality) {
  // The variable replaces the default depth of 1000, which the counts below are built around.
  if (getenv("model_locus_min_depth")) GTEST_SKIP() << "model_locus_min_depth is set";
  auto uc = tagged();
  std::vector<std::unique_ptr<BAMRead>> owned;
  const std::string seq = bases(100, 3);
  // Reads 0 to 899 have quality 20 and the last hundred 35. Counted from the top, 35 covers only
  // 10% of the bases, so the 90% point is reached at 20.
  for (int i = 0; i < 1000; ++i) owned.push_back(readAt("r" + std::to_string(i), 0, 1000, seq, i < 900 ? 20 : 35));
  std::vector<Read*> reads;
  for (int i = 0; i < 999; ++i) reads.push_back(owned[static_cast<size_t>(i)].get());
  AlgoContext ctx;
  std::unique_ptr<LocusRepeatCount> repeat;
  std::unique_ptr<LocusAlleleCount> none(uc->collectChunkStatistics(ctx, 1000, 1100, reads, repeat, nullptr));
  EXPECT_EQ(none, nullptr) << "999 reads";
  reads.push_back(owned.back().get());
  // A value the calculation would not give, so the 25 expected below must have been written by the
  // following call and not left from an earlier one.
  uc->param.model.err_model_train_min_base_qual = -7;
  std::unique_ptr<LocusAlleleCount> got(uc->collectChunkStatistics(ctx, 1000, 1100, reads, repeat, nullptr));
  ASSERT_NE(got, nullptr) << "1000 reads";
  EXPECT_EQ(repeat, nullptr);
  ASSERT_EQ(got->intervals.size(), 1u);
  const IntervalKey& key = got->intervals.begin()->first;
  EXPECT_EQ(key.start, 1000u);
  EXPECT_EQ(key.end, 1100);
  // Position 1042 is offset 42 of the reads. As all reads carry the same sequence, the reference
  // base of the site must be the code of seq[42].
  const AlleleCount* at = got->locate(0, 1042);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->base.refBase, acgtCode(static_cast<uint8_t>(seq[42])));
  EXPECT_EQ(at->base.hist.size(), 43u);
  EXPECT_EQ(at->indel.hist.size(), 0u) << "substitution mode only";
  // 90% of the bases have quality 20 or more: cutoff 20, training minimum 25.
  EXPECT_EQ(uc->param.model.err_model_train_min_base_qual, 25);
  // The derived minimum is 25; with a configured 30, which is higher, the result has to be 30.
  uc->modelMinBaseQual = 30;
  got.reset(uc->collectChunkStatistics(ctx, 1000, 1100, reads, repeat, nullptr));
  EXPECT_EQ(uc->param.model.err_model_train_min_base_qual, 30);
  // Reads outside the window and its margin do not count.
  uc->modelMinBaseQual = 0;
  // The reads end at 1100, a hundred positions before this window, so no site reaches the depth
  // and the result is null, as with too few reads.
  got.reset(uc->collectChunkStatistics(ctx, 1200, 1300, reads, repeat, nullptr));
  EXPECT_EQ(got, nullptr);
}

// Shows which clusters contribute to training: one pair is not enough, three are, and bases
// outside the training interval are ignored.
TEST(UmiChunkStatistics, TrainingDataOfClusters) {
  UmiContext uc(nullptr);
  // The sites are laid out by hand, so no depth threshold applies. Each histogram must be given
  // its 43 cells here, the size collectChunkStatistics produces, before clusters are added.
  uc.alleleCount = std::make_unique<LocusAlleleCount>();
  auto& recs = uc.alleleCount->addInterval(0, 1000, 1100);
  for (auto& r : recs) {
    r.base.refBase = 0;
    r.base.hist.assign(43, {0, 0});
  }
  const std::string seq(100, 'A');
  std::vector<std::unique_ptr<BAMRead>> owned;
  PairedReadClusterArray paired(1);
  // Sums the bases over the sites anew at each call. The counts pile up in alleleCount across the
  // collectModelData calls, so later expectations are running totals.
  auto total = [&] {
    int64_t n = 0;
    for (const auto& r : uc.alleleCount->intervals.begin()->second) n += r.base.bases;
    return n;
  };
  // A cluster of one pair gives no datum.
  owned.push_back(readAt("p0", 0x1 | 0x20 | 0x40, 1000, seq, 30));
  // The mate starts at 1400, well past the interval's end at 1100, so only the first read of the
  // pair could count.
  owned.push_back(readAt("p0", 0x1 | 0x10 | 0x80, 1400, seq, 30));
  paired[0].reads.emplace_back(owned[0].get(), owned[1].get());
  uc.collectModelData(paired, {}, nullptr);
  EXPECT_EQ(total(), 0);
  // Three pairs: the first reads are one datum; the second reads lie
  // outside the training interval.
  for (int i = 1; i < 3; ++i) {
    owned.push_back(readAt("p" + std::to_string(i), 0x1 | 0x20 | 0x40, 1000, seq, 30));
    owned.push_back(readAt("p" + std::to_string(i), 0x1 | 0x10 | 0x80, 1400, seq, 30));
    // The raw pointers stay valid when owned grows, since reallocation moves the unique_ptr
    // objects and not the reads they point to.
    paired[0].reads.emplace_back(owned[owned.size() - 2].get(), owned.back().get());
  }
  uc.collectModelData(paired, {}, nullptr);
  // 3 first reads of 100 bases give 300. The lone pair of the earlier call added nothing, so it is
  // not counted twice although it is still in the cluster.
  EXPECT_EQ(total(), 300);
  // A single-read cluster whose first read is unmapped gives nothing.
  SingleReadClusterArray singles(1);
  owned.push_back(readAt("u0", 0x4, 1000, seq, 30));
  owned.push_back(readAt("u1", 0, 1000, seq, 30));
  // The unmapped read has to come first, as it is the first read that decides here; the mapped u1
  // behind it must not rescue the cluster.
  singles[0].reads = {owned[owned.size() - 2].get(), owned.back().get()};
  uc.collectModelData({}, singles, nullptr);
  EXPECT_EQ(total(), 300);
}

// Every counter and histogram cell of two statistics objects.
void expectSameCounts(const LocusAlleleCount& a, const LocusAlleleCount& b) {
  // A failed ASSERT leaves only this helper, not the calling test. The size checks must precede
  // the loops, because the loops advance or index both objects by the length of the first.
  ASSERT_EQ(a.intervals.size(), b.intervals.size());
  for (auto ia = a.intervals.begin(), ib = b.intervals.begin(); ia != a.intervals.end(); ++ia, ++ib) {
    ASSERT_TRUE(ia->first == ib->first);
    ASSERT_EQ(ia->second.size(), ib->second.size());
    for (size_t k = 0; k < ia->second.size(); ++k) {
      const AlleleCount &x = ia->second[k], &y = ib->second[k];
      EXPECT_EQ(x.base.bases, y.base.bases) << k;
      EXPECT_EQ(x.base.quals, y.base.quals) << k;
      EXPECT_EQ(x.base.hist, y.base.hist) << k;
      EXPECT_EQ(x.indel.obsCount, y.indel.obsCount) << k;
      EXPECT_EQ(x.indel.hist, y.indel.hist) << k;
      for (int i = 0; i < 8; ++i) EXPECT_EQ(x.base.counts[i], y.base.counts[i]) << k;
    }
  }
  EXPECT_EQ(a.duplex.nCompared, b.duplex.nCompared);
  EXPECT_EQ(a.duplex.nDisagree, b.duplex.nDisagree);
}

// Collects the same reads twice, without and with a pool, and requires identical counts: splitting
// the work into tasks must neither lose nor repeat a read.
TEST(UmiChunkStatistics, PoolGivesTheSameCounts) {
  testutil::Pool pool(4);
  // 25000 reads over one window: depth batches and allele tasks on the pool.
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::vector<Read*> reads;
  PairedReadClusterArray clusters;
  const std::string ref = bases(100, 5);
  for (int f = 0; f < 6250; ++f) {
    PairedReadCluster& c = clusters.emplace_back();
    for (int k = 0; k < 2; ++k) {
      std::string seq = ref;
      // Puts a mismatch in at most one of a family's two pairs, since f*7 and f*7+1 cannot both be
      // multiples of 5. For f = 0 the pair k = 0 is changed at position 0 and k = 1 is not, so the
      // family disagrees there.
      if ((f * 7 + k) % 5 == 0) seq[static_cast<size_t>((f * 13) % 100)] = seq[static_cast<size_t>((f * 13) % 100)] == 'A' ? 'C' : 'A';
      const std::string name = "f" + std::to_string(f) + "_" + std::to_string(k);
      // First reads get qualities from 20 to 39, so the quality histogram has many filled slots
      // and the derived minimum depends on every batch being merged.
      owned.push_back(readAt(name, 0x1 | 0x20 | 0x40, 1000, seq, 20 + (f + k) % 20));
      owned.push_back(readAt(name, 0x1 | 0x10 | 0x80, 1000, seq, 30));
      reads.push_back(owned[owned.size() - 2].get());
      reads.push_back(owned.back().get());
      c.reads.emplace_back(owned[owned.size() - 2].get(), owned.back().get());
    }
  }
  AlgoContext ctx;
  std::unique_ptr<LocusAlleleCount> got[2];
  int32_t minQual[2];
  for (int withPool = 0; withPool < 2; ++withPool) {
    auto uc = tagged();
    uc->param.model.err_model_mode = 3;
    std::unique_ptr<LocusRepeatCount> repeat;
    uc->alleleCount.reset(uc->collectChunkStatistics(ctx, 1000, 1100, reads, repeat, withPool ? &pool.pool : nullptr));
    ASSERT_NE(uc->alleleCount, nullptr);
    // The derived minimum lives in the context, which ends with this loop pass, so it is copied
    // out now; the statistics are moved out below for the same reason.
    minQual[withPool] = uc->param.model.err_model_train_min_base_qual;
    uc->collectModelData(clusters, {}, withPool ? &pool.pool : nullptr);
    got[withPool] = std::move(uc->alleleCount);
  }
  EXPECT_EQ(minQual[0], minQual[1]);
  int64_t counted = 0;
  for (const auto& r : got[0]->intervals.begin()->second) counted += r.base.bases;
  // Two empty results would also be equal, so the comparison below means something only if bases
  // were counted at all.
  EXPECT_GT(counted, 0);
  expectSameCounts(*got[0], *got[1]);
}

// The training sites' histograms come from the collecting context's arena:
// windows added into a context and two contexts' statistics added into a
// third keep them readable and writable after the collecting contexts,
// their windows and their objects are gone (an interval seen twice is added
// into the first one's records); copies of a site own their histograms.
TEST(UmiChunkStatistics, SitesOutliveTheCollectingContexts) {
  // The test supplies exactly 1000 reads per window, the default depth, and so relies on that
  // default being in force.
  if (getenv("model_locus_min_depth")) GTEST_SKIP() << "model_locus_min_depth is set";
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::vector<Read*> reads;
  const std::string seq = bases(100, 9);
  for (int i = 0; i < 3000; ++i) {
    // Integer division makes three stacks: reads 0 to 999 at 1000, the next thousand at 3000 and
    // the last at 5000.
    owned.push_back(readAt("r" + std::to_string(i), 0, 1000 + 2000 * (i / 1000), seq, 30));
    reads.push_back(owned.back().get());
  }
  AlgoContext ctx;
  auto master = tagged();
  AlleleCount copy;
  // The first context sees 1000 twice and 3000, the second 5000.
  for (const std::vector<Locus>& windows : {std::vector<Locus>{1000, 3000, 1000}, std::vector<Locus>{5000}}) {
    // The collecting context lives for one pass of the loop only, so whatever master still refers
    // to afterwards must not depend on it.
    auto engine = tagged();
    engine->param.model.err_model_mode = 3;
    for (Locus start : windows) {
      std::unique_ptr<LocusRepeatCount> repeat;
      std::unique_ptr<LocusAlleleCount> window(
          engine->collectChunkStatistics(ctx, start, start + 100, reads, repeat, nullptr));
      ASSERT_NE(window, nullptr) << start;
      for (auto& [key, recs] : window->intervals)
        for (AlleleCount& r : recs) {
          ASSERT_EQ(r.base.hist.size(), 43u);
          ASSERT_EQ(r.indel.hist.size(), 43u);
          // Marks each site with known values in place of the collected ones. Adding two windows
          // sums the cells, so start 1000, seen twice, must end as {2, 2000}, and its indel cell
          // as 4.
          r.base.hist[42] = {1, static_cast<int32_t>(start)};
          r.indel.hist[0] = 2;
        }
      // Ownership of the window passes to the engine, so the window object is gone before the next
      // one is collected.
      engine->addStatistics(std::move(window), nullptr);
    }
    // Taken from the first engine only, the one with several windows, after its two windows at
    // 1000 were added together. It is checked at the end, when the engine and master's records no
    // longer exist.
    if (windows.size() > 1) copy = *engine->alleleCount->locate(0, 1050);
    master->addStatistics(std::move(engine->alleleCount), nullptr);
  }
  ASSERT_EQ(master->alleleCount->intervals.size(), 3u);
  for (auto& [key, recs] : master->alleleCount->intervals) {
    const int32_t times = key.start == 1000 ? 2 : 1;
    for (AlleleCount& r : recs) {
      EXPECT_EQ(r.base.hist[42], (std::pair<int32_t, int32_t>{times, times * static_cast<int32_t>(key.start)}));
      EXPECT_EQ(r.indel.hist[0], 2 * times);
      // Writing as well as reading shows that the histogram memory is still held, for each of the
      // three merged intervals.
      r.base.hist[0].first += 1;
    }
  }
  // Released on a pool: records, then the two arenas.
  testutil::Pool pool(2);
  master->releaseStatistics(&pool.pool);
  EXPECT_EQ(master->alleleCount, nullptr);
  // The copy must still hold the sum of both windows at 1000 after the release, which it can only
  // do with storage of its own.
  EXPECT_EQ(copy.base.hist[42], (std::pair<int32_t, int32_t>{2, 2000}));
}

// The substitution error rate of a fixed group's one model.
double fixedRate(const UMIErrorModel& m) {
  // A model of another type gives -1, which lies outside the range of the wanted rates, so the
  // comparison fails without a null pointer being followed.
  const auto* e = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(m.getErrorModel(3, 1));
  return e ? e->errorRate : -1;
}

// The duplex rate is half the share of disagreeing bases, less a correction for errors expected
// from the single-strand rates. For 20 in 100000 that is 2e-4 / 2 = 1e-4.
TEST(UmiDuplexModels, RatesAndCorrections) {
  struct Case {
    const char* what;
    int mode;
    int64_t obs, sub, indelObs;
    std::vector<double> rates;  // empty: none
    double wantRate;
    double wantCorrection;
    bool indelModel;
  };
  // grpCnt: 100 groups of class 0 and 50 of class 3.
  const Case cases[] = {
      {"nothing compared", 3, 0, 0, 0, {1e-3, 1e-4, 1e-5}, 1e-7, 0, true},
      {"no substitution seen", 1, 1000, 0, 0, {}, 1e-7, 0, false},
      {"without rates", 1, 100000, 20, 0, {}, 1e-4, 0, false},
      // A short vector: class 0 takes rate[2], the others its last value.
      {"short rate vector", 1, 100000, 20, 0, {1e-3, 1e-4, 1e-5}, 1e-4 - 2 * (100e-5 + 50e-5) / 100000, 2 * (100e-5 + 50e-5) / 100000, false},
      {"correction above half the rate", 1, 1000, 1, 0, {0.5, 0.5, 0.5}, 1e-9, 2 * 150 * 0.5 / 1000, false},
  };
  for (const Case& c : cases) {
    UMIModelParam p;
    p.err_model_mode = c.mode;
    DuplexCount d;
    d.nCompared = c.obs;
    d.nDisagree = c.sub;
    d.nIndelAgree = c.indelObs;
    d.sizeHist[0] = 100;
    d.sizeHist[3] = 50;
    std::unique_ptr<UMIErrorModel> out[2];
    testing::internal::CaptureStderr();
    // Absent rates are passed as a null pointer, not as an empty vector; the rate is then left
    // uncorrected.
    buildDuplexModels(p, d, out, c.rates.empty() ? nullptr : &c.rates, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(out[0], nullptr) << c.what;
    EXPECT_EQ(out[0]->name, "UMIBaseErrorModel");
    EXPECT_NEAR(fixedRate(*out[0]), c.wantRate, 1e-12) << c.what;
    double corr = -1;
    const size_t at = err.find("correction -");
    ASSERT_NE(at, std::string::npos) << err;
    // The correction is visible only in the log. The searched text is 12 characters long and ends
    // in the minus sign, so parsing begins behind it and yields a positive number.
    corr = atof(err.c_str() + at + 12);
    // The allowed difference grows with the value, because the number was read back from printed
    // text.
    EXPECT_NEAR(corr, c.wantCorrection, 1e-9 + 1e-5 * c.wantCorrection) << c.what << "\n" << err;
    EXPECT_EQ(out[1] != nullptr, c.indelModel) << c.what;
    if (out[1]) { EXPECT_EQ(out[1]->name, "UMIIndelErrorModel"); }
  }
  // Indel model off in mode 2 alone: no substitution model, hence nothing.
  UMIModelParam p;
  p.err_model_mode = 2;
  std::unique_ptr<UMIErrorModel> out[2];
  buildDuplexModels(p, DuplexCount(), out, nullptr, nullptr);
  EXPECT_EQ(out[0], nullptr);
  EXPECT_EQ(out[1], nullptr);
}

// An allele statistics object with one empty training interval.
std::unique_ptr<LocusAlleleCount> someSites() {
  // Sites with all counts at zero. Having sites is enough for buildModels to train, whereas an
  // object without intervals counts as too little data in a later test.
  auto a = std::make_unique<LocusAlleleCount>();
  for (auto& r : a->addInterval(0, 100, 200)) {
    r.base.refBase = 0;
    r.base.hist.assign(43, {0, 0});
    r.indel.majorIndelClass = 2;
    r.indel.hist.assign(43, 0);
  }
  return a;
}

// Looks for the four possible header lines in ascending order, so the result compares directly
// with the expected list. The line index that findLine returns is not needed.
std::vector<int> embeddedSlots(const VCFHeader& h) {
  std::vector<int> slots;
  for (int s = 1; s <= 4; ++s) {
    int at = 0;
    if (h.findLine(("consensus_mod_" + std::to_string(s)).c_str(), at)) slots.push_back(s);
  }
  return slots;
}

// Slots 1 and 2 hold the substitution and indel models, 3 and 4 their duplex counterparts. Mode 1
// fills the odd ones, mode 3 both kinds, and mode 2 alone embeds nothing and reports that
// consensus is off.
TEST(UmiModelEmbedding, SlotsByModeAndDuplexTags) {
  testutil::TempDir dir;
  struct Case {
    int mode;
    bool duplex;
    std::vector<int> slots;
  };
  const Case cases[] = {
      {2, false, {}}, {1, false, {1}}, {3, false, {1, 2}}, {1, true, {1, 3}}, {3, true, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    auto uc = tagged();
    uc->tempDir = dir.path();
    uc->param.model.err_model_mode = c.mode;
    uc->alleleCount = someSites();
    // Set by hand in place of reads with duplex tags; a nonzero value makes buildModels add the
    // duplex slots.
    uc->barcodeModel->suffixState = c.duplex ? 1 : 0;
    VCFHeader h;
    testing::internal::CaptureStderr();
    uc->buildModels(h);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(embeddedSlots(h), c.slots) << "mode " << c.mode << " duplex " << c.duplex;
    EXPECT_EQ(err.find("Not enought data. consensus mode is off!\n") != std::string::npos, c.slots.empty()) << err;
    EXPECT_EQ(UmiContext::hasConsensusModels(h), !c.slots.empty());
    // The second pass loads what was embedded.
    UmiContext second(nullptr);
    second.param.umi_tag = "RX";
    second.tempDir = dir.path();
    second.loadModelsFromHeader(h);
    EXPECT_EQ(second.baseModel != nullptr, !c.slots.empty());
    EXPECT_EQ(second.duplexBaseModel != nullptr, c.duplex && !c.slots.empty());
    EXPECT_EQ(second.duplexCaller != nullptr, c.duplex && !c.slots.empty());
  }
  // Nothing of the temporary files stays.
  EXPECT_EQ(testutil::run_output("ls -A '" + dir.path() + "'"), "");
  // Without statistics nothing is trained.
  UmiContext empty(nullptr);
  VCFHeader h;
  testing::internal::CaptureStderr();
  empty.buildModels(h);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Not enought data"), std::string::npos);
  EXPECT_TRUE(embeddedSlots(h).empty());
}

// Freeing the statistics while the models are written (on a pool, or here
// without one) embeds the same lines as training alone, which keeps them.
TEST(UmiModelEmbedding, ReleaseWithTheWritingKeepsTheLines) {
  testutil::TempDir dir;
  testutil::Pool pool(3);
  for (const bool duplex : {false, true}) {
    // Every call trains a new context on equal statistics, so the returned lines can differ only
    // through the pool and the release flag.
    auto build = [&](thread_coop* on, bool release, bool& kept) {
      auto uc = tagged();
      uc->tempDir = dir.path();
      uc->param.model.err_model_mode = 3;
      uc->alleleCount = someSites();
      uc->barcodeModel->suffixState = duplex ? 1 : 0;
      VCFHeader h;
      testing::internal::CaptureStderr();
      uc->buildModels(h, on, release);
      // The text is dropped, but the call is needed to end the capture before the next build
      // starts one.
      testing::internal::GetCapturedStderr();
      // Read before returning, since the context and its statistics are destroyed with the
      // lambda's scope.
      kept = uc->alleleCount != nullptr;
      return h.lines;
    };
    bool kept = false;
    const std::vector<std::string> plain = build(nullptr, false, kept);
    EXPECT_TRUE(kept);
    EXPECT_EQ(plain.size(), duplex ? 4u : 2u);
    // The null pointer needs the cast: a bare nullptr has a type of its own, and the list would
    // then have no common element type.
    for (thread_coop* on : {&pool.pool, static_cast<thread_coop*>(nullptr)}) {
      EXPECT_EQ(build(on, true, kept), plain) << "duplex " << duplex << " pool " << (on != nullptr);
      EXPECT_FALSE(kept);
    }
  }
  // Statistics too few to train are freed all the same.
  UmiContext empty(nullptr);
  // An object without intervals: training stops early on this path, yet the release that was asked
  // for must still happen.
  empty.alleleCount = std::make_unique<LocusAlleleCount>();
  VCFHeader h;
  testing::internal::CaptureStderr();
  empty.buildModels(h, &pool.pool, true);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Not enought data"), std::string::npos);
  EXPECT_EQ(empty.alleleCount, nullptr);
  EXPECT_EQ(testutil::run_output("ls -A '" + dir.path() + "'"), "");
}

TEST(UmiModelEmbedding, LargeModelsTravelWholeAndLoneDuplexModelsAreFreed) {
  testutil::TempDir dir;
  UMIModelParam p;
  // A holder file of about 24 kB, beyond a 16 kB buffer.
  UMIBaseErrorModelByBigData big(p);
  std::vector<double> mu(3000);
  // The values fall from 1e-3 to about 3.3e-7 and are all different, so a cut, shifted or repeated
  // block would show in the comparison.
  for (size_t i = 0; i < mu.size(); ++i) mu[i] = 1e-3 / static_cast<double>(i + 1);
  big.setModel(static_cast<PCRAsBranchTreeBaseErrorModel*>(big.createErrorModel(mu.data(), 3000)));
  const std::string bytes = umiModelFileBytes(big, dir.path());
  ASSERT_GT(bytes.size(), 16384u);
  VCFHeader h;
  // The model bytes are binary and a header line is text, hence the base64 step; 24000 bytes of
  // rates alone become 32000 characters.
  h.addLine("consensus_mod_1", base64_encode(bytes.data(), static_cast<unsigned>(bytes.size()), true).c_str());
  UmiContext uc(nullptr);
  uc.tempDir = dir.path();
  uc.loadModelsFromHeader(h);
  auto* loaded = dynamic_cast<UMIBaseErrorModelByBigData*>(uc.baseModel);
  ASSERT_NE(loaded, nullptr);
  // Exact equality of doubles is intended, as the values travel as bytes and are never rounded
  // through decimal text.
  EXPECT_EQ(loaded->mu, big.mu);

  // Only slot 3: loaded, then freed for want of a main model; a model of
  // the wrong kind in a slot leaves it empty.
  UMIBaseErrorModel fixed(p, "UMIBaseErrorModel");
  const double rate = 1e-6;
  fixed.setFixedModel(&rate, 1);
  const std::string fb = umiModelFileBytes(fixed, dir.path());
  VCFHeader only3;
  only3.addLine("consensus_mod_3", base64_encode(fb.data(), static_cast<unsigned>(fb.size()), true).c_str());
  // The same substitution model is put where an indel model belongs; the loader checks the kind,
  // so indelModel must stay null.
  only3.addLine("consensus_mod_2", base64_encode(fb.data(), static_cast<unsigned>(fb.size()), true).c_str());
  UmiContext lone(nullptr);
  lone.param.umi_tag = "RX";
  lone.tempDir = dir.path();
  lone.loadModelsFromHeader(only3);
  EXPECT_EQ(lone.baseModel, nullptr);
  EXPECT_EQ(lone.indelModel, nullptr);
  EXPECT_EQ(lone.duplexBaseModel, nullptr);
  EXPECT_EQ(lone.caller, nullptr);
  // Lines in slots 2 and 3 do not count as consensus models when slot 1 is missing, in agreement
  // with the loader, which keeps nothing here.
  EXPECT_FALSE(UmiContext::hasConsensusModels(only3));
}

TEST(UmiModelEmbedding, DumpFilesStayBesideTheOutput) {
  testutil::TempDir tmp, out;
  auto uc = tagged();
  uc->tempDir = tmp.path();
  uc->dumpDir = out.path();
  // With debug on, buildModels also writes the models to dumpDir and logs their paths, which is
  // how the test learns the file names.
  uc->debug = 1;
  uc->param.model.err_model_mode = 3;
  uc->alleleCount = someSites();
  VCFHeader h;
  testing::internal::CaptureStderr();
  uc->buildModels(h);
  const std::string err = testing::internal::GetCapturedStderr();
  const size_t at = err.find("dump base model to ");
  ASSERT_NE(at, std::string::npos) << err;
  // The prefix searched for is 19 characters long; the path is what follows it up to the line end.
  const std::string base = err.substr(at + 19, err.find('\n', at) - at - 19);
  EXPECT_EQ(base.compare(0, out.path().size(), out.path()), 0) << base;
  // Both dump files share one prefix: cutting the five-character ending of the base file and
  // adding .indel must give the logged indel path.
  EXPECT_NE(err.find("dump indel model to " + base.substr(0, base.size() - 5) + ".indel\n"), std::string::npos);
  EXPECT_EQ(testutil::run_output("stat -c %a '" + base + "'"), "600\n");
  // The dump files load as a set; a missing duplex file fails the loader.
  UmiContext second(nullptr);
  const std::string prefix = base.substr(0, base.size() - 5);
  // The context had no duplex tags, so no duplex files were dumped, and loading the prefix as a
  // full set must throw and not accept half of it.
  EXPECT_THROW(second.loadModelFiles(prefix), Exception);
  std::unique_ptr<UMIErrorModel> m(UMIErrorModel::loadModelFile(UMIModelParam(), base.c_str()));
  EXPECT_NE(dynamic_cast<UMIBaseErrorModelByBigData*>(m.get()), nullptr);
  EXPECT_EQ(testutil::run_output("ls -A '" + tmp.path() + "'"), "");
}

TEST(UmiTrainingPrep, LoadsSavedDepthCounts) {
  testutil::TempDir dir;
  UmiContext uc(nullptr);
  // The loader puts this name in front of its error messages, as the expected texts below show.
  uc.algoName = "LocusCollector";
  // The interval is half open: positions 10, 11 and 12, hence three records in the file.
  const std::vector<TidInterval> list{{0, 10, 13}};
  // Three positions: 4 base counts and 5 indel counts each.
  std::vector<int32_t> words;
  for (int pos = 0; pos < 3; ++pos) {
    // Slot 2 holds 2000 everywhere and the others the record number, so a wrong stride or offset
    // shows: position 11 is record 1 and must give 1 in slot 0.
    for (int b = 0; b < 4; ++b) words.push_back(b == 2 ? 2000 : pos);
    for (int i = 0; i < 5; ++i) words.push_back(i == 2 ? 2000 : 0);
  }
  const std::string file = dir.file("prep.bin");
  // The file is the bare 32-bit words in memory order with no header: 3 * 9 words, or 108 bytes.
  testutil::write_file(file, std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
  testing::internal::CaptureStderr();
  uc.loadTrainingPrepData(list, file);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(uc.depthCount, nullptr);
  EXPECT_EQ(uc.depthCount->locate(0, 11)->bases[0], 1);
  EXPECT_EQ(uc.depthCount->locate(0, 12)->bases[2], 2000);
  ASSERT_NE(uc.alleleCount, nullptr);
  // The listed interval becomes a training interval as it stands, though it is only three
  // positions long.
  EXPECT_EQ(uc.alleleCount->intervals.size(), 1u);

  struct Case {
    std::string path;
    std::string message;
  };
  // 50 of the 108 bytes: the file opens but ends inside the second record, so the failure comes
  // from reading and not from opening.
  testutil::write_file(dir.file("short.bin"), std::string(reinterpret_cast<const char*>(words.data()), 50));
  const Case errors[] = {
      {dir.file("none.bin"), "LocusCollector: Failed to open file " + dir.file("none.bin") + " for read: "},
      {dir.file("short.bin"), "LocusCollector: Failed to load umi_training_prep_data file " + dir.file("short.bin")},
  };
  for (const Case& c : errors) {
    try {
      uc.loadTrainingPrepData(list, c.path);
      ADD_FAILURE() << c.path;
    } catch (const RuntimeError& e) {
      // Only a part of the message is compared, since the text for the missing file goes on with a
      // reason after the colon.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
