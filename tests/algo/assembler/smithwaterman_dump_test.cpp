// The reference engine's input dump (swcap), in a program of its own: the
// limit is read once, on the first alignment of the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "algo/assembler/smithwaterman.h"

using namespace SMITHWATERMAN;

TEST(SmithWatermanDump, FirstAlignmentsOnlyWithTheirReferences) {
  setenv("swcap", "2", 1);
  const Parameters p(1, -1, -1, -1);
  SWEngineOrig e;
  const std::string ref1 = "ACGTACGT", ref2 = "TTTT";
  testing::internal::CaptureStdout();
  {
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    e.align(r, ref1.data(), 8, "ACGT", 4, p, CLIP_OVERHANGS);
  }
  {
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    e.reset(ref2.data(), 4, 9, p, END_TO_END);
    e.align("TTAT", 4, r, -1);
  }
  {
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    e.align("TT", 2, r, -1);  // beyond the cap: nothing
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      ">ref 0 1,-1,-1,-1 4\nACGTACGT\n>seq1 4M 4,4,8,4\nACGT\n"
      ">ref 1 1,-1,-1,-1 9\nTTTT\n>seq2 4M 0,2,4,4\nTTAT\n",
      out);
}
