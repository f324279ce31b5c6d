// The small-variant detector's region pipeline on the shared core: the
// settings it hands the core, the normal check with the optional Fisher test
// (against scipy), the haplotype-fit allowance and the area information rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"
#include "base/exception.h"
#include "readdata/ReadFileHeader.h"
#include "support/test_pool.h"
#include "support/test_read.h"
#include "support/tn_engine_fixture.h"
#include "support/test_util.h"

namespace {

using Engine = VAzuvuvivozaNovoBase::Engine;

TEST(NovoRegion, SettingsOfTheCore) {
  VAzuvuvivozaNovoBase::Common c;
  c.kmer_sizes = {10, 25};
  c.trim_flags = 3;
  const RegionCaller::RegionParams r = Engine::regionParams(c);
  EXPECT_EQ(r.maxRegionSize, 300);
  EXPECT_EQ(r.regionExtension, 100);
  EXPECT_EQ(r.minMapQual, 0);
  EXPECT_EQ(r.clipMinMapQual, 20);
  EXPECT_EQ(r.readClipFlags, 3u);
  EXPECT_FALSE(r.linkClipMates);
  EXPECT_FALSE(r.needClips);
  EXPECT_TRUE(r.givenRequired);
  EXPECT_EQ(r.regionMateCap, -1);
  const RegionCaller::CallParams p = Engine::callParams(c);
  EXPECT_EQ(p.flushMargin, 100);
  EXPECT_EQ(p.realignMargin, 0.0001);
  EXPECT_EQ(p.realignRule, RegionCaller::kRealignGermline);
  EXPECT_TRUE(p.hapBamFitOnly);
  EXPECT_EQ(p.plusLineBase, 0);  // "+" and CHUNK with the 0-based start
  EXPECT_EQ(p.chunkLineBase, 0);
  EXPECT_EQ(p.mnpGap, 0);
  EXPECT_FALSE(p.spanEvents);
  EXPECT_EQ(p.phmmChunkSize, 1000);
  const AssemblyStep::Settings s = Engine::assemblySettings(c);
  EXPECT_EQ(s.modeBits, 8);
  EXPECT_EQ(s.minBaseQual, 10);  // min_base_qual_asm
  EXPECT_EQ(s.pruneFactor, 2);
  EXPECT_FALSE(s.adaptivePruning);
  EXPECT_EQ(s.kmerIterStep, 10);
  EXPECT_EQ(s.kmerIterMaxCnt, 6u);
  EXPECT_EQ(s.kmerIterMaxSize, -1);
  EXPECT_TRUE(s.allowNonUnique);
  EXPECT_EQ(s.maxHapCnt, 128);
  EXPECT_EQ(s.regionExtension, 100);
  EXPECT_EQ(s.givenMaxExtension, 25);
  EXPECT_TRUE(s.givenAsSequences);
  EXPECT_EQ(s.eventTrimmer, nullptr);
  EXPECT_EQ(s.multiKmerMin, 0);
  const vazu::LocusEvidence::Settings e = Engine::evidenceSettings(c, 1, true);
  EXPECT_EQ(e.minMapQual, 20);  // active_min_map_qual
  EXPECT_EQ(e.minBaseQual, 5);
  EXPECT_FLOAT_EQ(e.minTumorAlleleFrac, 0.005f);
  EXPECT_FLOAT_EQ(e.minInitTumorLod, 4.0f);
  EXPECT_FALSE(e.ignoreNormalLod);
  c.filter_bits |= 2;
  c.prune_factor = 0;
  EXPECT_TRUE(Engine::evidenceSettings(c, 1, true).ignoreNormalLod);
  EXPECT_TRUE(Engine::assemblySettings(c).adaptivePruning);
}

TEST(NovoRegion, HaplotypeFitAllowance) {
  // 100 bases: min(ceil(2), 2.0) = 2, threshold -8.
  EXPECT_EQ(Engine::fitAllowance(100, 2.0), 2.0);
  EXPECT_EQ(-4 * Engine::fitAllowance(100, 2.0), -8.0);
  EXPECT_EQ(Engine::fitAllowance(150, 2.0), 2.0);
  EXPECT_EQ(Engine::fitAllowance(40, 2.0), 1.0);
  EXPECT_EQ(Engine::fitAllowance(30, 0.5), 0.5);
}

TEST(NovoRegion, NormalCheckAndFisherTest) {
  VAzuvuvivozaNovoBase::Common c;
  auto locus = [](int tr, int ta, int nr, int na, double nlod) {
    vazu::LocusLod l;
    l.tumorRef = tr, l.tumorAlt = ta, l.normalRef = nr, l.normalAlt = na, l.normalLod = nlod;
    l.marks = 1;
    return l;
  };
  // Default (no Fisher test): 4 normal alternates reject, 3 do not; a
  // normal LOD at the minimum rejects.
  EXPECT_TRUE(Engine::normalRejects(locus(20, 10, 30, 4, 5.0), c, true));
  EXPECT_FALSE(Engine::normalRejects(locus(20, 10, 30, 3, 5.0), c, true));
  EXPECT_TRUE(Engine::normalRejects(locus(20, 10, 30, 0, 1.0), c, true));
  EXPECT_FALSE(Engine::normalRejects(locus(20, 10, 30, 0, 1.0001), c, true));
  // No normal sample, or no normal read at the locus: never rejected.
  EXPECT_FALSE(Engine::normalRejects(locus(20, 10, 30, 9, 0.0), c, false));
  vazu::LocusLod unseen = locus(20, 10, 30, 9, 0.0);
  unseen.marks = 0;
  EXPECT_FALSE(Engine::normalRejects(unseen, c, true));
  EXPECT_EQ(Engine::normalPValue(locus(20, 10, 30, 9, 5.0), c), 0.0);
  // 1 or more: the alternate-count rule never fires.
  c.max_fisher_pv_active = 1.0;
  EXPECT_EQ(Engine::normalPValue(locus(20, 10, 30, 9, 5.0), c), 0.0);
  EXPECT_FALSE(Engine::normalRejects(locus(20, 10, 30, 9, 5.0), c, true));
  // Between: the p-value (two-sided, scipy's fisher_exact) gates the count.
  c.max_fisher_pv_active = 0.05;
  const int tables[][4] = {{20, 10, 30, 9}, {40, 20, 60, 4}, {5, 30, 50, 5}, {0, 12, 40, 4}, {100, 3, 80, 5}};
  std::ostringstream py;
  py << "from scipy.stats import fisher_exact\n";
  for (const auto& t : tables)
    py << "print('%.12g' % fisher_exact([[" << t[0] << "," << t[2] << "],[" << t[1] << "," << t[3]
       << "]], alternative='two-sided')[1])\n";
  testutil::TempDir dir;
  testutil::write_file(dir.file("f.py"), py.str());
  int st = 0;
  const std::string out = testutil::run_output(std::string("'") + testutil::test_python() + "' '" + dir.file("f.py") + "'", &st);
  ASSERT_EQ(st, 0) << out;
  std::istringstream is(out);
  for (const auto& t : tables) {
    double want = 0;
    is >> want;
    const vazu::LocusLod l = locus(t[0], t[1], t[2], t[3], 5.0);
    const double p = Engine::normalPValue(l, c);
    EXPECT_NEAR(p, want, 1e-9 * std::max(1.0, want)) << t[0] << " " << t[1] << " " << t[2] << " " << t[3];
    EXPECT_EQ(Engine::normalRejects(l, c, true), t[3] >= 4 && p >= 0.05) << p;
  }
}

TEST(NovoRegion, AreaInfoRows) {
  // Two haplotypes, 10 reads: 8 fit haplotype 0, 2 poor.
  std::vector<ReadClip> clips(10);
  Read r;
  ReadGroup g;
  g.sampleIndex = 0;
  r.rg = &g;
  for (ReadClip& c : clips) c.read = &r;
  std::vector<double> M;
  std::vector<int> status;
  for (int i = 0; i < 10; ++i) {
    M.push_back(-1.0);
    M.push_back(-5.0);
    status.push_back(i < 8 ? 3 : 1);
  }
  std::vector<int> order;
  vazu::haplotypeOrder({2.0, 1.0}, order);
  vazu::AreaInfo info;
  ASSERT_TRUE(vazu::calcAreaInfo(order, M, clips, status, 0, info, true, true));
  EXPECT_EQ(info.total, 10);
  EXPECT_EQ(info.poor, 2);
  EXPECT_EQ(info.diploid, 8);
  EXPECT_NEAR(info.entropy, 0.639032, 1e-6);
  testutil::TempDir dir;
  FILE* f = fopen(dir.file("a.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  info.phaseSpan = 0;
  EXPECT_TRUE(vazu::writeAreaRow(f, "c1", 999, 1200, info));
  fclose(f);
  EXPECT_EQ(testutil::read_file(dir.file("a.txt")), "c1\t1000\t1200\t10\t8\t2\t0.800000\t0.200000\t0.639032\t2\t0\n");
  // Only normal reads asked for: none counted, nothing changes.
  vazu::AreaInfo none;
  EXPECT_FALSE(vazu::calcAreaInfo(order, M, clips, status, 0, none, false, true));
  EXPECT_EQ(none.total, 0);
}

}  // namespace

namespace {

TEST(NovoRegion, PairHmmChunks) {
  using Plan = std::vector<std::pair<unsigned, unsigned>>;
  Plan p;
  RegionCaller::chunkPlan(2500, 4, 1000, true, p);
  ASSERT_EQ(p.size(), 10u);
  EXPECT_EQ(p.front(), (std::pair<unsigned, unsigned>(0, 250)));
  EXPECT_EQ(p.back(), (std::pair<unsigned, unsigned>(2250, 2500)));
  RegionCaller::chunkPlan(3, 7, 10, true, p);
  EXPECT_EQ(p, (Plan{{0, 2}, {2, 3}}));
  // Cells equal to the chunk, a chunk of 0 or below, no pool, no clips:
  // one call.
  for (auto [R, H, chunk, pool] : {std::tuple<size_t, size_t, int, bool>{250, 4, 1000, true},
                                   {2500, 4, 0, true}, {2500, 4, -5, true}, {2500, 4, 1000, false}, {0, 4, 10, true}}) {
    RegionCaller::chunkPlan(R, H, chunk, pool, p);
    EXPECT_TRUE(p.empty()) << R << "x" << H << " at " << chunk;
  }
  // A throwing task surfaces after every other task has finished; the
  // first submitted failure wins.
  testutil::Pool pool(3);
  std::vector<std::atomic<int>> done(8);
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < 8; ++i)
    jobs.emplace_back([&done, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i == 7 ? 50 : 5));
      done[size_t(i)] = 1;
      if (i == 2) throw RuntimeError("task 2");
      if (i == 5) throw RuntimeError("task 5");
    });
  try {
    RegionCaller::runTasks(&pool.pool, jobs);
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "task 2");
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(done[size_t(i)].load(), 1) << i;
}

}  // namespace

namespace {

class NovoEngineTest : public testutil::TnEngineFixture {};

// Alternate bases next to a soft clip keep the count and the running mean
// of the read's high-quality clipped bases; the activity extension is the
// integer part of a mean above 6.
TEST_F(NovoEngineTest, ClipMeanExtension) {
  VAzuvuvivozaNovoBase::Param p;
  p.kmer_sizes = {10, 25};
  VAzuvuvivozaNovoBase::Setup s;
  s.tumor_sample = "TUMOR";
  s.normal_sample = "NORMAL";
  s.output = dir->file("novo.vcf");
  VAzuvuvivozaNovo algo(ctx, "Tolvane", p, s);
  ctx.shard.contig = "c1";
  ctx.shard.start = 0;
  ctx.shard.end = 60;
  VAzuvuvivozaNovo::Engine engine(ctx, &algo);
  ReadGroup tumor, normal;
  tumor.sampleIndex = algo.tumorIndex;
  normal.sampleIndex = algo.normalIndex;
  ASSERT_GE(tumor.sampleIndex, 0);
  // Leading clips of 10, 8 and 5 bases before locus 20 (mean 7.67), a
  // trailing clip of 7 after locus 49, a normal read's clip (not counted)
  // and a read without clips.
  std::vector<std::unique_ptr<testutil::TestRead>> rs;
  auto add = [&](Locus pos, const char* cigar, int len, const ReadGroup* g) {
    rs.push_back(std::make_unique<testutil::TestRead>(pos, cigar, len, 60, 0, 30, g));
  };
  add(20, "10S20M", 30, &tumor);
  add(20, "8S20M", 28, &tumor);
  add(20, "5S20M", 25, &tumor);
  add(30, "20M7S", 27, &tumor);
  add(20, "12S20M", 32, &normal);
  add(10, "30M", 30, &tumor);
  std::vector<Read*> reads;
  for (auto& r : rs) reads.push_back(&r->read);
  engine.clipMeans(0, 60, reads);
  ASSERT_EQ(engine.clipCountAt(20), 3);
  EXPECT_NEAR(engine.clipMeanAt(20), 23.0 / 3, 1e-12);
  EXPECT_EQ(engine.clipCountAt(49), 1);
  EXPECT_EQ(engine.clipMeanAt(49), 7.0);
  EXPECT_EQ(engine.clipCountAt(10), 0);
  EXPECT_EQ(VAzuvuvivozaNovoBase::Engine::clipExtension(23.0 / 3), 7);
  EXPECT_EQ(VAzuvuvivozaNovoBase::Engine::clipExtension(6.0), 0);
  EXPECT_EQ(VAzuvuvivozaNovoBase::Engine::clipExtension(6.5), 6);
}

}  // namespace
