// The UMI error models with debug_bibd and error_model_iter set before
// anything reads them: the indel entries of every read on standard error,
// and the iteration limit of the Brent fit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiModel.h"
#include "tests/algo/umi/umi_family.h"

using namespace UMI_MODEL;
using umitest::Family;

namespace {

// A namespace-scope initialiser runs before main starts the tests, so the variables are in place
// for each test body. Its order against initialisers in other source files is not fixed, so none
// of those should read the switches.
const bool kSet = setenv("debug_bibd", "", 1) == 0 && setenv("error_model_iter", "4", 1) == 0;

TEST(UmiModelDebugSwitches, IndelEntriesOfEveryRead) {
  ASSERT_TRUE(kSet);
  UMIModelParam p;
  Family f;
  for (const char* n : {"r0", "r1"}) f.add(n, 0, 100, "10M", "ACGTACGTAC");
  // Ten bases are aligned over twelve reference positions, the only read of the three with an
  // indel.
  f.add("r2", 0, 100, "5M2D5M", "ACGTAGTACG");
  auto d = f.datum(&p);
  ASSERT_EQ(d->length, 10);
  IndelErrorModel m;
  const double a[2] = {1e-4, 0.25};
  m.init(a, a, 10, nullptr);
  RepAwareErrorModel rem;
  rem.em = &m;
  rem.initContext(0, 10, nullptr);
  std::vector<double> rows(11 * 22, 1.0);
  testing::internal::CaptureStderr();
  collectIndelErrors(rem, d->reads, nullptr, d->clips, d->start, d->end, 10, d->kinds, d->cigar, rows.data(), nullptr,
                     nullptr, nullptr, true);
  // The reads without an indel give plain dashes. For r2 the two D marks follow five dashes,
  // matching 5M and 2D, and a second line of ten characters follows.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "r0 10M\n----------\n"
            "r1 10M\n----------\n"
            "r2 5M2D5M\n-----DD\n------#---\n");
}

TEST(UmiModelDebugSwitches, IterationLimit) {
  EXPECT_EQ(modelSwitches().errorModelIter, 4);
  UMIModelParam p;
  p.debug = 1;
  UMIBaseErrorModel g(p);
  umitest::FamilySimulator sim(2);
  std::vector<std::unique_ptr<Family>> keep;
  for (int i = 0; i < 20; ++i) {
    // Growing the vector moves only the pointers, so each Family keeps its address until the fit
    // is over.
    keep.push_back(std::make_unique<Family>());
    sim.family(*keep.back(), "f" + std::to_string(i), 0, 3, 60, 1e-2);
    g.addDatum(keep.back()->reads);
  }
  testing::internal::CaptureStderr();
  double rate = 1e-4;
  // The caller owns the fitted model; it is deleted at once because only the trace is examined.
  delete g.fitModel(g.data, nullptr, &rate);
  const std::string text = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Restarting one character past each hit counts every occurrence. With the limit of 4 that makes
  // 1 + 4 = 5 lines.
  for (size_t at = text.find("evaluation "); at != std::string::npos; at = text.find("evaluation ", at + 1)) ++lines;
  // The first evaluation at the upper bound, then one per iteration.
  EXPECT_EQ(lines, 5u) << text;
  EXPECT_NE(text.find("evaluation 4 "), std::string::npos);
}

TEST(UmiModelDebugSwitches, PileupConsensusPrintsItsIndelQualities) {
  UMIParam p;
  p.mode = 10;
  p.init();
  UMIIndelErrorModel indel(p.model);
  const double ip[4] = {1e-4, 0.25, 2e-4, 0.25};
  // Fixed parameters stand in for training, so the caller can be used straight away.
  indel.setFixedModel(ip, 4);
  UMIConsensusCaller c(p, nullptr, &indel);
  Family f;
  for (const char* n : {"r0", "r1", "r2"}) f.add(n, 0, 100, "12M", "ACGTACGTACGT");
  std::deque<bam1_t*> out;
  ConsensusStat stat;
  testing::internal::CaptureStderr();
  ASSERT_EQ(c.callConsensus("UMI-7", {INT64_MIN, INT64_MAX}, f.reads, nullptr, out, stat, nullptr), 1);
  const std::string text = testing::internal::GetCapturedStderr();
  const std::string bi = bam1_aux_string(bam1_aux_find(out[0], "BI"));
  const std::string bd = bam1_aux_string(bam1_aux_find(out[0], "BD"));
  EXPECT_EQ(bi.size(), 12u);
  EXPECT_EQ(bd.size(), 12u);
  // The second line is a ruler of column numbers modulo 10 for the 12 bases. The quality lines are
  // taken from the record's own tags, so the test ties the print to the output without fixing the
  // qualities.
  const std::string want = "output UMI-7 12M\n012345678901\n" + bi + "\n" + bd + "\n";
  // Must stop the test on a short text: the unsigned subtraction below would wrap and substr would
  // throw.
  ASSERT_GE(text.size(), want.size()) << text;
  EXPECT_EQ(text.substr(text.size() - want.size()), want) << text;
  for (bam1_t* b : out) bam1_free(b);
}

}  // namespace
