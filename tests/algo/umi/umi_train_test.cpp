// Training data, the trainable model groups, cost evaluation and the Brent
// fit of the UMI error models: datum kinds and spans, fixed models, the
// task split and its determinism with and without the pool, the training
// loop by mode and repeat category, the extension estimate, and fits on
// simulated families with known error rates.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/umi/UmiModel.h"
#include "base/coop.h"
#include "base/exception.h"
#include "tests/algo/umi/umi_family.h"

using namespace UMI_MODEL;
using umitest::Family;
using umitest::FamilySimulator;

namespace {

using Families = std::vector<std::unique_ptr<Family>>;

// Simulated families added to a group.
void addFamilies(UMIErrorModel& g, Families& keep, FamilySimulator& sim, int count, int size, int len, double sub,
                 double indel = 0, int flag = 0) {
  for (int i = 0; i < count; ++i) {
    // Each family sits on the heap, so the Family objects keep their addresses while the vector
    // grows. The caller must keep the vector alive as long as the group may look at the reads.
    keep.push_back(std::make_unique<Family>());
    // The number is taken after the push, so names start at f1 and go on counting across calls
    // that share the same vector.
    sim.family(*keep.back(), "f" + std::to_string(keep.size()), flag, size, len, sub, indel);
    g.addDatum(keep.back()->reads);
  }
}

// Hands n empty jobs to the cooperative on construction and joins it on destruction. A Pool
// declared after a group is destroyed first, so its jobs are finished before the group and its
// data go away.
struct Pool {
  thread_coop pool;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) pool.start([] {});
  }
  ~Pool() { pool.join(); }
};

// Reads in binary mode so that saved model files can be compared byte for byte. A file that cannot
// be opened gives an empty string.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// addDatum returns true when the group keeps the reads and false when it stores just a dummy with
// totals. A family becomes a dummy if it has one read or if its reads align identically, since it
// then shows no indel.
TEST(UmiTrainingData, IndelDatumKinds) {
  UMIModelParam p;
  UMIIndelErrorModel g(p);
  struct Case {
    const char* what;
    std::vector<std::tuple<int, int, std::string>> reads;  // flag, pos, cigar
    bool withReads;
  };
  // Each two-read case changes one property. In the fifth, 2S10M at 100 and 2S8M at 102 both end
  // at 110 and both have a leading clip of 2, so the start alone differs. In the sixth, 8M2S ends
  // at 108 but reaches 110 with its clip, the same 5' end as 10M.
  const std::vector<Case> cases = {
      {"one read", {{0, 100, "10M"}}, false},
      {"identical", {{0, 100, "10M"}, {0, 100, "10M"}}, false},
      {"same start, other CIGAR", {{0, 100, "10M"}, {0, 100, "4M1I5M"}}, true},
      {"other start", {{0, 100, "10M"}, {0, 101, "10M"}}, true},
      {"reverse: same end and clip, other start", {{16, 100, "2S10M"}, {16, 102, "2S8M"}}, true},
      {"reverse: same 5' end, other clip", {{16, 100, "10M"}, {16, 100, "8M2S"}}, true},
  };
  std::vector<std::unique_ptr<Family>> keep;
  for (const Case& c : cases) {
    keep.push_back(std::make_unique<Family>());
    for (const auto& [flag, pos, cigar] : c.reads) {
      int len = 0;
      for (uint32_t w : umitest::parseCigar(cigar))
        if (bam_cigar_type(bam_cigar_op(w)) & 1) len += static_cast<int>(bam_cigar_oplen(w));
      keep.back()->add("r", flag, pos, cigar, std::string(static_cast<size_t>(len), 'A'));
    }
    // The return value and the dynamic type of the datum just appended must tell the same story,
    // so both are checked against the case.
    EXPECT_EQ(g.addDatum(keep.back()->reads), c.withReads) << c.what;
    const UMIErrorModel::Datum* d = g.data.back();
    EXPECT_EQ(dynamic_cast<const UMIErrorModel::DatumWithReads*>(d) != nullptr, c.withReads) << c.what;
    EXPECT_EQ(d->readCount(), static_cast<int>(c.reads.size()));
    if (auto* dummy = dynamic_cast<const UMIErrorModel::DatumDummy*>(d)) {
      // Repeat marking off: nothing counted.
      EXPECT_EQ(dummy->bases, 0);
      EXPECT_EQ(dummy->obs, 0);
      EXPECT_TRUE(dummy->repMask.empty());
    }
  }
  // The substitution group always keeps the reads.
  UMIBaseErrorModel b(p);
  // keep[1] is the identical pair that the indel group has just reduced to a dummy. For
  // substitutions the bases matter even when the alignments agree.
  EXPECT_TRUE(b.addDatum(keep[1]->reads));

  // With repeat marking the dummy counts bases and observations and merges
  // the reads' masks.
  UMIModelParam rp;
  rp.max_rep_unit_len = 2;
  rp.rep_len_thresh = 5;
  UMIIndelErrorModel rg(rp);
  Family f;
  // The run of six A at offsets 1 to 6 passes the threshold of 5. Three reads of 12 bases give 36
  // bases, and 24 observations equal 12 positions times the 2 reads beyond the first. Flag 0x40
  // yields read flag 1.
  for (int i = 0; i < 3; ++i) f.add("r", 0x40, 100, "12M", "CAAAAAAGTCGT");
  EXPECT_FALSE(rg.addDatum(f.reads));
  const auto* dummy = dynamic_cast<const UMIErrorModel::DatumDummy*>(rg.data.back());
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->bases, 36);
  EXPECT_EQ(dummy->obs, 24);
  EXPECT_EQ(dummy->readflag, 1);
  ASSERT_EQ(dummy->repMask.size(), 12u);
  EXPECT_EQ(dummy->repMask[0], 0);
  EXPECT_NE(dummy->repMask[3], 0);
  // A family without repeats has no mask.
  Family plain;
  // No run or two-base repeat in ACGTTGCA reaches 5 bases, so the mask stays empty instead of
  // being filled with zeros.
  for (int i = 0; i < 2; ++i) plain.add("r", 0, 100, "8M", "ACGTTGCA");
  rg.addDatum(plain.reads);
  EXPECT_TRUE(dynamic_cast<const UMIErrorModel::DatumDummy*>(rg.data.back())->repMask.empty());
}

TEST(UmiTrainingData, SpanClipsAndReadFlag) {
  UMIModelParam p;
  Family f;
  f.add("a", 0x80, 100, "5S150M", std::string(155, 'C'));
  f.add("b", 0x40, 120, "180M", std::string(180, 'C'));
  // The two reads carry different mate flags, and the expected value 2 is that of the first read,
  // 0x80. The constructor sets the read flag but leaves the span alone: length stays 0 until
  // prepare runs.
  UMIErrorModel::DatumWithReads d(&p, f.reads);
  EXPECT_EQ(d.readflag, 2);
  EXPECT_EQ(d.length, 0);
  d.prepare();
  // The span includes soft clips: the first read starts at 100 and has 5 clipped bases, hence 95.
  // The end comes from the second read, 120 + 180 = 300, as the first stops at 250. That makes 205
  // positions, with one entry in kinds for each.
  EXPECT_EQ(d.start, 95);
  EXPECT_EQ(d.end, 300);
  EXPECT_EQ(d.clips, (ClipList{{5, 0}, {0, 0}}));
  EXPECT_EQ(d.length, 205);
  EXPECT_EQ(d.kinds.size(), 205u);
  EXPECT_EQ(d.kinds[0], 4);
  EXPECT_TRUE(d.repMask.empty());
  // A second prepare changes nothing.
  const auto cigar = d.cigar;
  d.prepare();
  EXPECT_EQ(d.cigar, cigar);
}

TEST(UmiGroups, FixedModelsAndStateCounts) {
  UMIModelParam p;
  UMIBaseErrorModel b(p);
  UMIIndelErrorModel g(p);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.numStates(), 4);
  EXPECT_EQ(g.numStates(), 22);
  // A null pointer with count 0 selects the built-in rates checked below. A fixed model answers
  // for the group sizes and read flags asked here without any training.
  b.setFixedModel(nullptr, 0);
  g.setFixedModel(nullptr, 0);
  EXPECT_FALSE(b.empty());
  const auto* sm = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(b.getErrorModel(7, 1));
  ASSERT_NE(sm, nullptr);
  EXPECT_EQ(sm->errorRate, 1e-10);
  EXPECT_FALSE(sm->paired);
  const auto* im = dynamic_cast<const IndelErrorModel*>(g.getErrorModel(2, 0));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->posRate, 1e-10);
  EXPECT_EQ(im->posExt, 0.25);
  EXPECT_EQ(im->negRate, 1e-10);
  EXPECT_EQ(im->negExt, 0.25);
  EXPECT_EQ(im->maxLen, 10);
  // The order is insertion rate, insertion extension, deletion rate, deletion extension. The
  // values differ from each other so that a swapped pair would show up.
  const double four[4] = {1e-3, 0.2, 2e-3, 0.3};
  g.setFixedModel(four, 4);
  // Setting a fixed model again replaces the earlier one; a second entry here would mean that the
  // old model was still held.
  ASSERT_EQ(g.main.models.size(), 1u);
  im = dynamic_cast<const IndelErrorModel*>(g.getErrorModel(2, 0));
  EXPECT_EQ(im->negRate, 2e-3);
  EXPECT_EQ(im->negExt, 0.3);
  const double one = 1e-4;
  b.setFixedModel(&one, 1);
  EXPECT_EQ(dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(b.getErrorModel(2, 0))->errorRate, 1e-4);
  EXPECT_EQ(b.minGroupSize, 0);
  EXPECT_EQ(b.maxGroupSize, 0);
}

// A datum of a given read count, and a group that records which data each
// task's item saw.
struct CountDatum : UMIErrorModel::Datum {
  // The read count steers how data are grouped into tasks, while the id equals the datum's index,
  // which lets the group below check both membership and order.
  CountDatum(int n, int i) : reads(n), id(i) {}
  int32_t readCount() const override { return reads; }
  void prepare() override {}
  int32_t getReadFlag() const override { return 0; }
  int reads, id;
};
struct SplitGroup : UMIBaseErrorModel {
  explicit SplitGroup(const UMIModelParam& p) : UMIBaseErrorModel(p) {}
  // Runs concurrently when a pool is used, so the shared map is guarded by the mutex. The item
  // itself belongs to one task and would not need it. The failure is thrown before the lock is
  // taken and before anything is recorded.
  void accumDatum(const ErrorModel*, const Datum* d, UMIErrorModel::AccumItem* item) const override {
    const int id = static_cast<const CountDatum*>(d)->id;
    if (id == failAt) throw RuntimeError("datum failed");
    std::lock_guard<std::mutex> lock(m);
    seen[item].push_back(id);
    item->obs += 1;
    // Multiples of one half are exact in binary, so the total does not depend on the order of
    // summation and can be compared with EXPECT_EQ.
    item->logLik += 0.5 * id;
  }
  // The map is keyed by item address, which says nothing about task order, so the sizes are sorted
  // by the first id of each task. Along the way it checks that a task saw consecutive data in
  // ascending order.
  std::vector<size_t> taskSizes() const {
    std::map<int, size_t> byFirst;
    for (const auto& [item, ids] : seen) {
      for (size_t k = 1; k < ids.size(); ++k) EXPECT_EQ(ids[k], ids[k - 1] + 1);  // in order
      byFirst[ids.front()] = ids.size();
    }
    std::vector<size_t> v;
    for (const auto& [first, n] : byFirst) v.push_back(n);
    return v;
  }
  // Mutable, like the map below, because accumDatum is const in the interface it overrides.
  mutable std::mutex m;
  mutable std::map<const UMIErrorModel::AccumItem*, std::vector<int>> seen;
  int failAt = -1;
};

TEST(UmiFitting, TasksHoldAboutAThousandReads) {
  Pool pool(3);
  struct Case {
    int reads, data;
    std::vector<size_t> sizes;
  };
  // The target is about 1000 reads: 1000 / 2 = 500 data per task splits 1200 into 500, 500 and
  // 200, and 1000 / 5 = 200 splits 300 into 200 and 100. A datum of 1500 reads is not divided but
  // gets a task of its own, and so does a datum with no reads.
  for (const Case& c : std::vector<Case>{{2, 1200, {500, 500, 200}},
                                         {1000, 3, {1, 1, 1}},
                                         {1500, 2, {1, 1}},
                                         {0, 2, {1, 1}},
                                         {5, 300, {200, 100}}}) {
    for (thread_coop* tp : {static_cast<thread_coop*>(nullptr), &pool.pool}) {
      UMIModelParam p;
      // A fresh group for each run, so that the recorded ids start empty and belong to one
      // evaluation.
      SplitGroup g(p);
      for (int i = 0; i < c.data; ++i) g.data.push_back(new CountDatum(c.reads, i));
      UMIBaseErrorModel::ErrorOptimizeFunc f(&g, g.data, 0, tp);
      const double x = 1e-3;
      // cost returns a heap-allocated item that the caller must delete.
      std::unique_ptr<UMIErrorModel::AccumItem> item(f.cost(&x, 1));
      EXPECT_EQ(g.taskSizes(), c.sizes) << c.reads << " reads, pool " << (tp != nullptr);
      EXPECT_EQ(item->obs, c.data);
      // The sum of 0.5 * id over 0 to n - 1 is 0.25 * n * (n - 1); for 1200 data that is 359700. A
      // datum skipped or taken twice would change it.
      EXPECT_EQ(item->logLik, 0.25 * c.data * (c.data - 1));
    }
  }
  // No data: a zero item. A failing datum reaches the caller.
  UMIModelParam p;
  SplitGroup g(p);
  UMIBaseErrorModel::ErrorOptimizeFunc f(&g, g.data, 0, &pool.pool);
  const double x = 1e-3;
  std::unique_ptr<UMIErrorModel::AccumItem> none(f.cost(&x, 1));
  EXPECT_EQ(none->obs, 0);
  EXPECT_EQ(none->logLik, 0);
  // The evaluator was built while the vector was empty and still has to meet these data, so it
  // must refer to the group's vector rather than to a copy. Two reads each give four tasks of 500,
  // and id 1700 fails in the last of them.
  for (int i = 0; i < 2000; ++i) g.data.push_back(new CountDatum(2, i));
  g.failAt = 1700;
  // The exception must travel from the pool's job to the thread that called cost. The delete
  // matters just when nothing is thrown, so that a failing test does not leak.
  EXPECT_THROW(delete f.cost(&x, 1), RuntimeError);
  // The same evaluator is used again without the pool: the serial path has to report the failure
  // in the same way.
  f.pool = nullptr;
  EXPECT_THROW(delete f.cost(&x, 1), RuntimeError);
}

TEST(UmiFitting, MergeNeedsTheSameVariant) {
  UMIBaseErrorModel::AccumItem a;
  UMIIndelErrorModel::AccumItem b;
  // merge casts its argument to its own item type by reference, so a mismatch throws instead of
  // combining unrelated totals.
  EXPECT_THROW(a.merge(b), std::bad_cast);
  EXPECT_THROW(b.merge(a), std::bad_cast);
  UMIIndelErrorModel::AccumItem c, d;
  // With false the two ordinary histograms are created and the repeat ones are left out. They must
  // exist before the writes below dereference them.
  c.makeHistograms(false);
  d.makeHistograms(false);
  (*c.hist[0])[1] = 3;
  (*d.hist[0])[1] = 2;
  (*d.hist[0])[4] = 1;
  (*d.hist[1])[2] = 5;
  d.logLik = -1.5;
  d.obs = 7;
  c.merge(d);
  // Length 1 occurs on both sides and adds up to 3 + 2 = 5, while length 4 is taken over from d.
  // The second histogram of c was empty and becomes that of d.
  EXPECT_EQ(*c.hist[0], (IndelHistogram{{1, 5}, {4, 1}}));
  EXPECT_EQ(*c.hist[1], (IndelHistogram{{2, 5}}));
  EXPECT_EQ(c.logLik, -1.5);
  EXPECT_EQ(c.obs, 7);
}

TEST(UmiFitting, SameResultsWithAndWithoutThePool) {
  UMIModelParam p;
  p.err_model_train_mode = 2;
  FamilySimulator sim(11);
  Families keep;
  UMIBaseErrorModel data(p);
  addFamilies(data, keep, sim, 400, 4, 100, 1e-3);
  UMIIndelErrorModel idata(p);
  for (auto& f : keep) idata.addDatum(f->reads);
  Pool one(1), eight(8);
  testutil::TempDir dir;
  std::string files[3];
  double logLik[3];
  int64_t obs[3], sub[3];
  std::map<int32_t, int64_t> ins[3];
  // No pool, one job and eight jobs. The first run is the reference for the other two.
  thread_coop* pools[3] = {nullptr, &one.pool, &eight.pool};
  for (int k = 0; k < 3; ++k) {
    UMIBaseErrorModel::ErrorOptimizeFunc f(&data, data.data, 0, pools[k]);
    const double x = 2e-3;
    std::unique_ptr<UMIErrorModel::AccumItem> item(f.cost(&x, 1));
    logLik[k] = item->logLik;
    obs[k] = item->obs;
    sub[k] = item->sub;
    // The evaluation number -1 asks for the indel histograms as well; hist[0] read below would be
    // null for 0.
    UMIIndelErrorModel::ErrorOptimizeFunc fi(&idata, idata.data, -1, pools[k]);
    const double v[4] = {1e-4, 0.25, 1e-4, 0.25};
    std::unique_ptr<UMIErrorModel::AccumItem> it(fi.costAll(v, 4));
    ins[k] = *dynamic_cast<UMIIndelErrorModel::AccumItem&>(*it).hist[0];
    data.train(pools[k]);
    files[k] = dir.file("m" + std::to_string(k));
    data.save(files[k].c_str());
  }
  // Without these two checks, runs that all counted nothing would agree and the comparisons would
  // prove nothing.
  EXPECT_GT(obs[0], 0);
  EXPECT_GT(sub[0], 0);
  for (int k = 1; k < 3; ++k) {
    // Exact equality is intended. Floating-point addition depends on order, so this holds only if
    // the split and the order in which partial sums are merged do not vary with the number of
    // threads.
    EXPECT_EQ(logLik[k], logLik[0]);
    EXPECT_EQ(obs[k], obs[0]);
    EXPECT_EQ(sub[k], sub[0]);
    EXPECT_EQ(ins[k], ins[0]);
    EXPECT_EQ(readBytes(files[k]), readBytes(files[0]));
  }
  EXPECT_EQ(data.main.models.size(), 1u);  // a second training replaces the first
}

TEST(UmiFitting, IndelHistogramsOnlyForNegativeEvaluationNumbers) {
  UMIModelParam p;
  FamilySimulator sim(5);
  Families keep;
  UMIIndelErrorModel g(p);
  addFamilies(g, keep, sim, 60, 4, 80, 0, 0.01);
  // The merged histograms equal the sums of every datum's own.
  IndelHistogram want[2];
  // The temporary vector lives until the end of this full expression, which is long enough for
  // createErrorModel to read the four values.
  auto em = std::unique_ptr<ErrorModel>(g.createErrorModel(std::vector<double>{1e-4, 0.25, 1e-4, 0.25}.data(), 4));
  for (const auto* d : g.data) {
    // A new item for each datum keeps its histograms separate; adding them by hand gives a
    // reference that uses neither the task split nor merge.
    std::unique_ptr<UMIErrorModel::AccumItem> one(g.createAccumItem(-1));
    g.accumDatum(em.get(), d, one.get());
    auto& h = dynamic_cast<UMIIndelErrorModel::AccumItem&>(*one);
    for (int k = 0; k < 2; ++k)
      for (const auto& [len, n] : *h.hist[k]) want[k][len] += n;
  }
  ASSERT_FALSE(want[0].empty());
  Pool pool(4);
  UMIIndelErrorModel::ErrorOptimizeFunc f(&g, g.data, -1, &pool.pool);
  const double v[4] = {1e-4, 0.25, 1e-4, 0.25};
  std::unique_ptr<UMIErrorModel::AccumItem> item(f.costAll(v, 4));
  auto& h = dynamic_cast<UMIIndelErrorModel::AccumItem&>(*item);
  EXPECT_EQ(*h.hist[0], want[0]);
  EXPECT_EQ(*h.hist[1], want[1]);
  EXPECT_FALSE(h.hist[2]);
  // At a non-negative number the histograms are not built, but the likelihood must be identical:
  // collecting them is a by-product and must not affect the fit.
  f.iter = 0;
  std::unique_ptr<UMIErrorModel::AccumItem> plain(f.costAll(v, 4));
  EXPECT_FALSE(dynamic_cast<UMIIndelErrorModel::AccumItem&>(*plain).hist[0]);
  EXPECT_EQ(plain->logLik, item->logLik);
  // Rates that leave "no indel" without probability cost +infinity
  // (mended) instead of a NaN likelihood.
  f.ext = 0.99;
  // With the extension and the ratio set by hand, the one-argument call varies the rate alone. An
  // infinite cost at 0.01 still compares as worse than the finite one at 1e-4, which a NaN would
  // not, so a minimiser can turn back.
  f.ratio = 1;
  EXPECT_EQ(f(0.01), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isfinite(f(1e-4)));
  // Repeat training adds the two repeat histograms.
  g.repTraining = 1;
  std::unique_ptr<UMIErrorModel::AccumItem> rep(g.createAccumItem(-1));
  EXPECT_TRUE(dynamic_cast<UMIIndelErrorModel::AccumItem&>(*rep).hist[3]);
}

TEST(UmiFitting, DebugEvaluationsAreNumbered) {
  UMIModelParam p;
  p.debug = 1;
  FamilySimulator sim(3);
  Families keep;
  UMIBaseErrorModel g(p);
  addFamilies(g, keep, sim, 5, 3, 50, 1e-2);
  UMIBaseErrorModel::ErrorOptimizeFunc f(&g, g.data, 0, nullptr);
  testing::internal::CaptureStderr();
  // Declarators in one declaration are evaluated from left to right, so 0.001 is evaluation 0 and
  // 0.002 is evaluation 1.
  const double a = f(1e-3), b = f(2e-3);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("UMIBaseErrorModel: evaluation 0 err_rate 0.001 "), std::string::npos) << text;
  EXPECT_NE(text.find("UMIBaseErrorModel: evaluation 1 err_rate 0.002 "), std::string::npos) << text;
  EXPECT_EQ(f.iter, 2);
  EXPECT_GT(a, 0);
  EXPECT_NE(a, b);
}

TEST(UmiFitting, BestAtTheUpperBoundBuildsNoModel) {
  UMIModelParam p;
  p.err_model_train_mode = 2;
  p.debug = 1;
  UMIBaseErrorModel g(p);
  // Two reads disagreeing at every position: the higher the rate the better.
  Families keep;
  for (int i = 0; i < 120; ++i) {
    keep.push_back(std::make_unique<Family>());
    keep.back()->add("a" + std::to_string(i), 0, 100, "20M", "ACGTACGTACGTACGTACGT", 40);
    // Each base differs from the one above it, A against C and G against T, so all 20 positions
    // disagree while the alignments are the same.
    keep.back()->add("b" + std::to_string(i), 0, 100, "20M", "CATGCATGCATGCATGCATG", 40);
    g.addDatum(keep.back()->reads);
  }
  double rate = 1e-4;
  // A null result means no usable minimum was found, yet the rate is overwritten with the best
  // value tried, here the upper bound 0.1. The debug line of train reports that value.
  EXPECT_EQ(g.fitModel(g.data, nullptr, &rate), nullptr);
  EXPECT_EQ(rate, 0.1);
  testing::internal::CaptureStderr();
  g.train(nullptr);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g.empty());
  EXPECT_NE(text.find("UMIBaseErrorModel: training data size 120 err_rate 0.1, failed\n"), std::string::npos);
}

TEST(UmiTraining, DefaultModesTrainATableAndOneIndelModel) {
  UMIModelParam p;
  p.indel_err_model_min_train_data_size = 50;
  p.debug = 1;
  FamilySimulator sim(21);
  Families keep;
  UMIBaseErrorModel b(p);
  UMIIndelErrorModel g(p);
  // The comments on these calls refer to the table: its rows are read flags, and its columns are
  // group sizes counted from 2. Flag 0x40 and size 3 therefore land in row 1, column 1.
  addFamilies(b, keep, sim, 110, 3, 60, 2e-3, 0, 0x40);  // read 1, size 3
  addFamilies(b, keep, sim, 40, 4, 60, 2e-3, 0, 0x40);   // too few for a cell
  addFamilies(b, keep, sim, 120, 12, 30, 2e-3, 0, 0x80);  // beyond the table
  Family single;
  sim.family(single, "s", 0, 1, 60, 0);
  b.addDatum(single.reads);
  // The substitution families are given to the indel group too. The families simulated next are
  // the ones that contain indels.
  for (auto& f : keep) g.addDatum(f->reads);
  FamilySimulator isim(22);
  Families ikeep;
  addFamilies(g, ikeep, isim, 80, 4, 80, 0, 5e-3);
  testing::internal::CaptureStderr();
  b.train(nullptr);
  g.train(nullptr);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(b.minGroupSize, 2);
  // The upper limit is exclusive: sizes 2 to 9 make the 8 columns checked below, and size 12 falls
  // outside.
  EXPECT_EQ(b.maxGroupSize, 10);
  ASSERT_EQ(b.main.modelTable.size(), 3u);
  for (int f = 0; f < 3; ++f) {
    ASSERT_EQ(b.main.modelTable[f].size(), 8u);
    for (int s = 0; s < 8; ++s) EXPECT_EQ(b.main.modelTable[f][s] != nullptr, f == 1 && s == 1) << f << " " << s;
  }
  ASSERT_EQ(b.main.models.size(), 1u);
  const ErrorModel* m3 = b.main.modelTable[1][1];
  // Sizes without a cell of their own, inside or beyond the table, fall back to the model of a
  // smaller trained size. Size 2 lies below the smallest trained size, and read 2 has no trained
  // cell, so both give null.
  EXPECT_EQ(b.getErrorModel(9, 1), m3);
  EXPECT_EQ(b.getErrorModel(12, 1), m3);
  EXPECT_EQ(b.getErrorModel(2, 1), nullptr);
  EXPECT_EQ(b.getErrorModel(12, 2), nullptr);
  EXPECT_TRUE(dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(m3)->paired);
  EXPECT_NE(text.find("UMIBaseErrorModel: read1 group size 3 training data size 110 err_rate "), std::string::npos)
      << text;
  // The range from 0 to 1 gives a table of a single cell, so one indel model serves whatever size
  // or flag is asked for.
  EXPECT_EQ(g.minGroupSize, 0);
  EXPECT_EQ(g.maxGroupSize, 1);
  ASSERT_EQ(g.main.modelTable.size(), 1u);
  ASSERT_EQ(g.main.modelTable[0].size(), 1u);
  EXPECT_NE(text.find("mu_c ins = "), std::string::npos);
  EXPECT_NE(text.find("UMIIndelErrorModel: training data size "), std::string::npos) << text;

  // A one-read family adds no likelihood and no observation.
  auto em = std::unique_ptr<ErrorModel>(b.createErrorModel(std::vector<double>{1e-3}.data(), 1));
  std::unique_ptr<UMIErrorModel::AccumItem> item(b.createAccumItem(0));
  // The one-read family was the last datum added to this group. With nothing to compare against,
  // it must leave the item at zero.
  b.accumDatum(em.get(), b.data.back(), item.get());
  EXPECT_EQ(item->logLik, 0);
  EXPECT_EQ(item->obs, 0);
}

TEST(UmiTraining, IdenticalFamiliesGiveNoIndelModel) {
  UMIModelParam p;
  p.indel_err_model_min_train_data_size = 10;
  p.indel_err_ext = 0;
  UMIIndelErrorModel g(p);
  FamilySimulator sim(8);
  Families keep;
  addFamilies(g, keep, sim, 30, 3, 60, 1e-3);
  // Families whose reads differ only in their bases: no indel seen.
  Family f;
  // The second read starts one base later and is one base shorter, so the group keeps the reads,
  // but over the shared positions they agree and neither has an indel.
  f.add("x", 0, 100, "10M", "ACGTACGTAC");
  f.add("y", 0, 101, "9M", "CGTACGTAC");
  EXPECT_TRUE(g.addDatum(f.reads));
  testing::internal::CaptureStderr();
  double rate = 1e-4;
  // Without an indel the fit stops before any search, so the rate keeps its start value. This
  // differs from a search that ends at the bound, which writes the rate.
  EXPECT_EQ(g.fitModel(g.data, nullptr, &rate), nullptr);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rate, 1e-4);
  // No histogram: both estimates keep the start value 0.25.
  EXPECT_EQ(text, "mu_c ins = 0.250000 mu_c dl 0.250000 mu_c mean 0.250000\n");
}

TEST(UmiTraining, ExtensionEstimate) {
  double v = 0.25;
  // The estimate is exp of the slope of a line through log count against length. Counts of 100, 10
  // and 1 fall tenfold per base, which gives 0.1. The second argument is both start value and
  // result: with a single length there is no slope and it stays at 0.25.
  estimateExtension(IndelHistogram{{1, 100}, {2, 10}, {3, 1}}, v);
  EXPECT_NEAR(v, 0.1, 1e-15);
  v = 0.25;
  estimateExtension(IndelHistogram{{4, 100}}, v);
  EXPECT_EQ(v, 0.25);
  // Only the first three positive lengths count.
  v = 0.25;
  // The zero at length 1 is skipped and does not use up one of the three places, so lengths 2, 3
  // and 5 enter and 6 is ignored. The second histogram holds just those three.
  estimateExtension(IndelHistogram{{1, 0}, {2, 1000}, {3, 100}, {5, 10}, {6, 1000}}, v);
  double w = 0.25;
  estimateExtension(IndelHistogram{{2, 1000}, {3, 100}, {5, 10}}, w);
  EXPECT_EQ(v, w);
  // Kept below 1 (mended): a rising or flat histogram.
  v = 0.25;
  estimateExtension(IndelHistogram{{1, 10}, {2, 100}}, v);
  // The slope alone would give 10 here, and exactly 1 for the flat histogram below; both are cut
  // to 0.99.
  EXPECT_EQ(v, 0.99);
  v = 0.25;
  estimateExtension(IndelHistogram{{1, 10}, {2, 10}}, v);
  EXPECT_EQ(v, 0.99);
  v = 0.25;
  estimateExtension(IndelHistogram{{1, 0}, {2, 0}}, v);
  EXPECT_EQ(v, 0.99);

  // Random falling histograms against numpy.polyfit.
  std::mt19937 rng(9);
  std::string queries;
  std::vector<double> ours;
  for (int t = 0; t < 20; ++t) {
    IndelHistogram h;
    int64_t c = 100000 + static_cast<int64_t>(rng() % 100000);
    int len = 1 + static_cast<int>(rng() % 3);
    // Two or three points, so the limit of three lengths never drops one and the plain
    // least-squares fit of the oracle applies.
    const int n = 2 + static_cast<int>(rng() % 2);
    for (int i = 0; i < n; ++i) {
      h[len] = c;
      queries += std::to_string(len) + " " + std::to_string(c) + (i + 1 < n ? " " : "\n");
      // Gaps of one or two bases make sure that the true lengths, not their ranks, serve as the x
      // values.
      len += 1 + static_cast<int>(rng() % 2);
      // Dividing by at least 2 makes the counts fall, and adding 1 keeps them positive so that the
      // logarithm exists.
      c = c / (2 + static_cast<int64_t>(rng() % 20)) + 1;
    }
    double e = 0.25;
    estimateExtension(h, e);
    ours.push_back(e);
  }
  // Each input line holds alternating lengths and counts. The script applies the same cap of 0.99
  // and prints with repr, which preserves the full double.
  const char* oracle =
      "import sys, numpy\n"
      "for line in open(sys.argv[1]):\n"
      "    v = [float(x) for x in line.split()]\n"
      "    x, y = v[0::2], numpy.log(v[1::2])\n"
      "    print(repr(min(float(numpy.exp(numpy.polyfit(x, y, 1)[0])), 0.99)))\n";
  const std::vector<double> want = umitest::askNumpy(oracle, queries);
  ASSERT_EQ(want.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], want[i], 1e-12 * want[i]) << i;
}

TEST(UmiTraining, RepeatCategoriesInOrder) {
  UMIModelParam p;
  p.max_rep_unit_len = 2;
  p.rep_len_thresh = 5;
  p.err_model_train_mode = 2;
  p.err_model_min_train_data_size = 20;
  UMIBaseErrorModel g(p);
  // Families over homopolymers, no two-base repeats.
  Families keep;
  std::mt19937 rng(4);
  // The runs of T, G and A are longer than the threshold of 5, and no two-base unit repeats that
  // far.
  const std::string seq = "ACGTTTTTTTGACAGGGGGGCATCGAAAAAAATGCA";
  for (int i = 0; i < 40; ++i) {
    keep.push_back(std::make_unique<Family>());
    for (int r = 0; r < 3; ++r) {
      std::string b = seq;
      // One read in four gets one base redrawn, and a quarter of the draws hit the old base, so
      // about 3 reads in 16 carry a mismatch.
      if (rng() % 4 == 0) b[rng() % b.size()] = "ACGT"[rng() % 4];
      keep.back()->add("r" + std::to_string(i) + "_" + std::to_string(r), 0, 100, std::to_string(b.size()) + "M", b,
                       30);
    }
    g.addDatum(keep.back()->reads);
  }
  const auto* d = dynamic_cast<const UMIErrorModel::DatumWithReads*>(g.data[0]);
  ASSERT_FALSE(d->repMask.empty());
  testing::internal::CaptureStderr();
  g.train(nullptr);
  const std::string text = testing::internal::GetCapturedStderr();
  const size_t first = text.find("training rep model category [1-5)\n");
  // The categories must be trained in ascending order. Their widths 4, 16 and 64 are the numbers
  // of base strings of length 1, 2 and 3; with units of at most 2 bases, [21-85) is not visited.
  EXPECT_EQ(first, 0u) << text;
  EXPECT_NE(text.find("training rep model category [5-21)\n", first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("[21-85)"), std::string::npos);
  ASSERT_EQ(g.repModels.count({1, 5}), 1u);
  EXPECT_EQ(g.repCategory[0], 1);
  EXPECT_EQ(g.repCategory[1], 85);
  // Training has to reset this switch, or later models would still be built for a single category.
  EXPECT_EQ(g.repTraining, 0);
  ASSERT_FALSE(g.empty());

  // The users' model: the ordinary one plus one per trained category.
  std::unique_ptr<RepAwareErrorModel> rem(g.getRepAwareModel(3, 0));
  EXPECT_EQ(rem->em, g.getErrorModel(3, 0));
  ASSERT_EQ(rem->rep_em.size(), g.repModels.size());
  // Named because a braced pair inside square brackets would be split at its comma by the macro.
  const std::pair<int32_t, int32_t> homopolymers{1, 5};
  EXPECT_EQ(rem->rep_em[homopolymers], g.repModels[homopolymers]->models[0]);
  EXPECT_EQ(rem->category[0], 1);
  EXPECT_EQ(rem->category[1], 85);
  EXPECT_EQ(rem->numStates, 4);

  // In category training a datum without a masked position gets no model.
  Family plain;
  for (int r = 0; r < 2; ++r) plain.add("p" + std::to_string(r), 0, 100, "8M", "ACGTTGCA");
  g.addDatum(plain.reads);
  g.repTraining = 1;
  // The same datum is asked for twice: null while category 1 is being trained, and an ordinary
  // model once the switch is back at 0.
  EXPECT_EQ(g.createRepAwareModel(rem->em, g.data.back()), nullptr);
  std::unique_ptr<RepAwareErrorModel> masked(g.createRepAwareModel(rem->em, g.data[0]));
  ASSERT_NE(masked, nullptr);
  // Category training leaves the ordinary model out, so unmasked positions have none to use. The
  // mask is the datum's own, not a copy, so the datum must stay alive.
  EXPECT_EQ(masked->em, nullptr);
  EXPECT_EQ(masked->rep_mask, &d->repMask);
  g.repTraining = 0;
  std::unique_ptr<RepAwareErrorModel> ordinary(g.createRepAwareModel(rem->em, g.data.back()));
  EXPECT_EQ(ordinary->em, rem->em);
  EXPECT_EQ(ordinary->rep_mask, nullptr);
  EXPECT_EQ(ordinary->ctxEnd, 8);
}

TEST(UmiTraining, SubstitutionRateOfSimulatedFamilies) {
  Pool pool(4);
  for (double e : {1e-3, 0.0}) {
    UMIModelParam p;
    p.err_model_train_mode = 2;
    // At 1e-3, 2000 families of 5 reads and 150 bases hold about 1500 errors, a sampling spread
    // near 3 percent, well inside the 10 percent allowed. Without errors the fit should approach
    // zero, and a relative tolerance would be meaningless.
    FamilySimulator sim(e > 0 ? 31 : 32);
    Families keep;
    UMIBaseErrorModel g(p);
    addFamilies(g, keep, sim, 2000, 5, 150, e);
    g.train(&pool.pool);
    ASSERT_FALSE(g.empty()) << e;
    const double fitted = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(g.getErrorModel(5, 0))->errorRate;
    if (e > 0)
      EXPECT_NEAR(fitted, e, 0.1 * e);
    else
      EXPECT_LT(fitted, 2e-6);
  }
}

TEST(UmiTraining, SubstitutionTableCellOfSimulatedFamilies) {
  UMIModelParam p;
  FamilySimulator sim(33);
  Families keep;
  UMIBaseErrorModel g(p);
  addFamilies(g, keep, sim, 1000, 3, 150, 1e-3, 0, 0x80);
  Pool pool(4);
  g.train(&pool.pool);
  ASSERT_EQ(g.main.models.size(), 1u);
  // Flag 0x80 selects row 2, and size 3 selects column 1. About 450 errors are expected in 450000
  // bases, so the tolerance is wider than in the test above.
  const auto* m = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(g.main.modelTable[2][1]);
  ASSERT_NE(m, nullptr);
  EXPECT_NEAR(m->errorRate, 1e-3, 2e-4);
}

TEST(UmiTraining, IndelRateWithDummiesOfTheDefaultRun) {
  // The families of the fit with every family observed (see the
  // environment test), trained with the defaults: families whose reads
  // agree become dummies, which add nothing without repeat marking, so the
  // rate is fitted from the families with an indel alone and comes out
  // higher than the true 1e-3.
  UMIModelParam p;
  p.indel_err_ext = 0;
  FamilySimulator sim(41);
  Families keep;
  UMIIndelErrorModel g(p);
  int dummies = 0;
  for (int i = 0; i < 1200; ++i) {
    keep.push_back(std::make_unique<Family>());
    sim.family(*keep.back(), "f" + std::to_string(i), 0, 5, 150, 0, 1e-3, 0.2);
    // addDatum returns false for a dummy, so the negation counts the families whose reads agree.
    dummies += !g.addDatum(keep.back()->reads);
  }
  Pool pool(4);
  testing::internal::CaptureStderr();
  g.train(&pool.pool);
  const std::string text = testing::internal::GetCapturedStderr();
  const auto* m = dynamic_cast<const IndelErrorModel*>(g.getErrorModel(5, 0));
  ASSERT_NE(m, nullptr) << text;
  std::cout << text << dummies << " dummies; fitted insertion rate " << m->posRate << " deletion rate " << m->negRate
            << " extension " << m->posExt << "\n";
  EXPECT_GT(dummies, 0);
  // One-sided on purpose: leaving out the agreeing families removes bases without an indel from
  // the denominator. The extension depends on the lengths of the indels seen, so it can still be
  // compared with the simulated 0.2.
  EXPECT_GT(m->posRate, 1e-3);
  EXPECT_NEAR(m->posExt, 0.2, 0.05);
}

}  // namespace
