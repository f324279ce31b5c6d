// The realignment's exact placement: wherever it answers, every
// Smith-Waterman engine with the same weights and overhang clipping gives
// the same offset and a full-length match; where it cannot tell, it says so.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/vcall/videdirozu/RegionCaller.h"
#include "tests/algo/assembler/sw_engines.h"

namespace {

using SMITHWATERMAN::Parameters;

// Haplotypes with tandem repeats and homopolymers, so that many reads occur
// more than once.
std::string repeatHaplotype(std::mt19937& rng, int len) {
  std::string s;
  while (int(s.size()) < len) {
    const int kind = int(rng() % 3);
    if (kind == 0) {
      s.push_back("ACGT"[rng() % 4]);
    } else {
      const std::string unit = kind == 1 ? std::string(1, "ACGT"[rng() % 4])
                                         : std::string{"ACGT"[rng() % 4], "ACGT"[rng() % 4]};
      const int copies = 2 + int(rng() % 8);
      for (int c = 0; c < copies; ++c) s += unit;
    }
  }
  s.resize(size_t(len));
  return s;
}

int place(const std::string& hap, const std::string& read, const Parameters& p) {
  return RegionCaller::exactPlacement(hap.data(), int(hap.size()), read.data(), int(read.size()), p);
}

TEST(RealignExactPlacement, AgreesWithEveryAlignerOnExactReads) {
  const Parameters germline(200, -150, -260, -11), somatic(10, -15, -30, -5);
  std::mt19937 rng(99);
  std::vector<swtest::EngineCase> engines = swtest::allEngines();
  int placed = 0, repeated = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::string hap = repeatHaplotype(rng, 20 + int(rng() % 300));
    if (trial % 7 == 0) hap[rng() % hap.size()] = 'N';
    const int len = 1 + int(rng() % std::min<size_t>(hap.size(), 160));
    const int from = int(rng() % (hap.size() - size_t(len) + 1));
    std::string read = hap.substr(size_t(from), size_t(len));
    if (trial % 5 == 0) read[rng() % read.size()] = "ACGT"[rng() % 4];  // often no longer exact
    for (const Parameters* p : {&germline, &somatic}) {
      const int at = place(hap, read, *p);
      if (at < 0) {
        ASSERT_EQ(hap.find(read), std::string::npos) << hap << " " << read;
        continue;
      }
      ++placed;
      if (hap.find(read) != size_t(at)) ++repeated;
      for (swtest::EngineCase& e : engines)
        swtest::withKernel(e, [&] {
          const swtest::Outcome o = swtest::run(*e.engine, hap, read, *p, SMITHWATERMAN::CLIP_OVERHANGS);
          EXPECT_EQ(o.offset, at) << e.name << " " << hap << " " << read;
          EXPECT_EQ(o.cigar, std::to_string(len) + "M") << e.name << " " << hap << " " << read;
        });
    }
  }
  EXPECT_GT(placed, 300);
  EXPECT_GT(repeated, 50);  // the last-occurrence rule was exercised
}

TEST(RealignExactPlacement, LeavesToTheAlignerWhatItCannotTell) {
  const Parameters germline(200, -150, -260, -11);
  Parameters matrix(200, -150, -260, -11);
  matrix.setAlphabet("ACGT");
  struct Case {
    const char* hap;
    const char* read;
    const Parameters* params;
    int expected;
  };
  const Case cases[] = {
      {"ACGTACGGTTCA", "GTACG", &germline, 2},
      {"ACGTNCGGTTCA", "GTNCG", &germline, 2},    // N matches N
      {"ACGTACGGTTCA", "gtacg", &germline, -1},   // lower case is not its own symbol
      {"acgtacggttca", "GTACG", &germline, -1},   // nor does it match upper case
      {"ACGTRCGGTTCA", "GTRCG", &germline, -1},   // other bytes are N to the aligner
      {"ACGTACGGTTCA", "GTACGA", &germline, -1},  // not in the haplotype
      {"ACG", "ACGT", &germline, -1},              // longer than the haplotype
      {"ACGTACGGTTCA", "GTACG", &matrix, -1},     // an alphabet of its own
      {"CACACACA", "CACA", &germline, 4},          // the last of several
  };
  for (const Case& c : cases) EXPECT_EQ(place(c.hap, c.read, *c.params), c.expected) << c.hap << " " << c.read;
  const Parameters freeGaps(200, -150, 0, 0);
  EXPECT_EQ(place("ACGTACGGTTCA", "GTACG", freeGaps), -1);
}

}  // namespace
