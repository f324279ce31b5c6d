// The UMI error models with calc_overlap 0, skip_datum_dummy and
// skip_coord_end set before anything reads them: mates observed one by
// one, every indel datum with its reads, no read-end entry; and the indel
// fit over simulated families when every family is observed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "algo/umi/UmiModel.h"
#include "base/coop.h"
#include "tests/algo/umi/umi_family.h"

using namespace UMI_MODEL;
using umitest::Family;
using umitest::RecordingModel;

namespace {

// Runs before main and so before any test body. The && chain stops at the first setenv that fails,
// and the first test then reports it.
const bool kSet = setenv("calc_overlap", "0", 1) == 0 && setenv("skip_datum_dummy", "", 1) == 0 &&
                  setenv("skip_coord_end", "1", 1) == 0;

TEST(UmiModelSwitches, ReadFromTheEnvironment) {
  ASSERT_TRUE(kSet);
  EXPECT_FALSE(modelSwitches().calcOverlap);
  EXPECT_TRUE(modelSwitches().skipDatumDummy);
  EXPECT_TRUE(modelSwitches().skipCoordEnd);
  // These two are not set by this file, so the values are the defaults; running with debug_bibd or
  // error_model_iter exported would upset the checks.
  EXPECT_FALSE(modelSwitches().debugBibd);
  EXPECT_EQ(modelSwitches().errorModelIter, 50);
}

TEST(UmiModelSwitches, MatesAppliedAloneAndNoReadEnds) {
  UMIModelParam p;
  Family f;
  // Flags 0x51 and 0x91 are the first and second read of a pair, both on the reverse strand. They
  // share a name and a span, so they would be the natural candidates for a joint observation.
  f.add("m", 0x51, 100, "10M", "ACGTACGTAC");
  f.add("m", 0x91, 100, "10M", "ACGTACGTAC");
  f.add("m", 0x51, 100, "8M", "ACGTACGT");
  auto d = f.datum(&p);
  ASSERT_EQ(d->length, 10);
  RecordingModel m(4);
  std::vector<double> rows(40, 1.0);
  m.base = rows.data();
  RepAwareErrorModel rem;
  rem.em = &m;
  rem.initContext(0, 10, nullptr);
  collectBaseErrors(rem, 10, d->reads, nullptr, d->clips, d->start, d->end, 10, d->kinds, d->cigar, rows.data(),
                    nullptr, nullptr, true);
  EXPECT_TRUE(m.paired.empty());
  // All three reads cover position 0 and count singly, mates included. The 8M read ends after
  // position 7, which leaves two at position 9.
  EXPECT_EQ(m.single[0].size(), 3u);
  EXPECT_EQ(m.single[9].size(), 2u);
  // A reverse family whose last read ends early: no read-end entry even
  // with read ends asked for.
  RecordingModel im(22);
  std::vector<double> irows(11 * 22, 1.0);
  // The buffer has 11 rows of 22 for 10 positions. Setting base one row in makes index 0 of the
  // recording the second row.
  im.base = irows.data() + 22;
  RepAwareErrorModel irem;
  irem.em = &im;
  irem.initContext(0, 10, nullptr);
  collectIndelErrors(irem, d->reads, nullptr, d->clips, d->start, d->end, 10, d->kinds, d->cigar, irows.data(),
                     nullptr, nullptr, nullptr, false);
  for (const auto& o : im.single[7]) EXPECT_EQ(o[0], 0);
}

// Neither family shows an indel: one has a single read, the other two equal reads. The cast gives
// null for a datum of another type, so both must have been stored with their reads.
TEST(UmiModelSwitches, EveryIndelDatumKeepsItsReads) {
  UMIModelParam p;
  UMIIndelErrorModel g(p);
  Family one, same;
  one.add("a", 0, 100, "10M", "ACGTACGTAC");
  for (const char* n : {"a", "b"}) same.add(n, 0, 100, "10M", "ACGTACGTAC");
  EXPECT_TRUE(g.addDatum(one.reads));
  EXPECT_TRUE(g.addDatum(same.reads));
  for (const auto* d : g.data) EXPECT_NE(dynamic_cast<const UMIErrorModel::DatumWithReads*>(d), nullptr);
}

TEST(UmiModelSwitches, IndelRateOfSimulatedFamilies) {
  thread_coop pool;
  for (int i = 0; i < 4; ++i) pool.start([] {});
  UMIModelParam p;
  p.indel_err_ext = 0;
  umitest::FamilySimulator sim(41);
  std::vector<std::unique_ptr<Family>> keep;
  UMIIndelErrorModel g(p);
  for (int i = 0; i < 1200; ++i) {
    keep.push_back(std::make_unique<Family>());
    // The last two arguments, 1e-3 and 0.2, are the indel rate and extension that the fit has to
    // recover below.
    sim.family(*keep.back(), "f" + std::to_string(i), 0, 5, 150, 0, 1e-3, 0.2);
    g.addDatum(keep.back()->reads);
  }
  testing::internal::CaptureStderr();
  g.train(&pool);
  const std::string text = testing::internal::GetCapturedStderr();
  // Joined before the first ASSERT, which returns from the test on failure and would skip a later
  // join.
  pool.join();
  ASSERT_FALSE(g.empty()) << text;
  const auto* m = dynamic_cast<const IndelErrorModel*>(g.getErrorModel(5, 0));
  ASSERT_NE(m, nullptr);
  std::cout << text << "fitted insertion rate " << m->posRate << " deletion rate " << m->negRate << " extension "
            << m->posExt << "\n";
  // The fit is an estimate from a finite sample, hence tolerances of a fifth of the rate and a
  // quarter of the extension.
  EXPECT_NEAR(m->posRate, 1e-3, 2e-4);
  EXPECT_NEAR(m->negRate, 1e-3, 2e-4);
  EXPECT_NEAR(m->posExt, 0.2, 0.05);
  // Exact equality: both directions carry one common extension value.
  EXPECT_EQ(m->posExt, m->negExt);
}

}  // namespace
