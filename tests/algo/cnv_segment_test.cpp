// The segmentation's random parts: the generator against numpy's MT19937,
// the shuffle against a Python transcription on the same stream, and the
// stopping-boundary tables against scipy's hypergeometric distribution.
#include <gtest/gtest.h>

#include <sstream>

#include "algo/cnv/SegmentRandom.h"
#include "support/test_util.h"

namespace {

const std::string kRef = PELMORIX_SOURCE_DIR "/tests/algo/cnv_segment_ref.py";

std::string ref(const std::string& args) {
  int st = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " " + kRef + " " + args + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out << " (python3-numpy and python3-scipy are needed)";
  return out;
}

TEST(CNVSegmentRandom, GeneratorAndShuffle) {
  const std::string words = ref("mt 25 10000");
  cnv::MTRandom rng(25);
  std::ostringstream ours;
  for (int i = 0; i < 10000; ++i) ours << rng.next() << "\n";
  EXPECT_EQ(ours.str(), words);

  // unif is the word times 2^-32; seed(-1) repeats the stream.
  rng.seed(-1);
  std::istringstream is(words);
  for (int i = 0; i < 1000; ++i) {
    uint64_t w = 0;
    is >> w;
    ASSERT_EQ(rng.unif(), static_cast<double>(w) * 2.3283064365386963e-10) << i;
  }
  rng.seed(7);
  rng.unif();
  rng.seed(25);
  for (int i = 0; i < 5; ++i) rng.unif();
  rng.seed(-1);
  cnv::MTRandom fresh(25);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(rng.unif(), fresh.unif()) << i;

  // Shuffles of 0..n-1, each from the source order.
  const std::string expected = ref("shuffle 25 37 50");
  cnv::MTRandom s(25);
  std::vector<double> src(37), out;
  for (int i = 0; i < 37; ++i) src[static_cast<size_t>(i)] = i;
  std::ostringstream got;
  for (int k = 0; k < 50; ++k) {
    cnv::shuffleInto(src.data(), src.size(), out, s);
    for (size_t i = 0; i < out.size(); ++i) got << (i ? " " : "") << static_cast<int>(out[i]);
    got << "\n";
  }
  EXPECT_EQ(got.str(), expected);
}

// The table's rows as text, the first rows given.
std::string rows(const std::vector<int32_t>& t, int count) {
  std::ostringstream os;
  size_t at = 0;
  for (int r = 1; r <= count && at < t.size(); ++r) {
    for (int i = 0; i < r; ++i) os << (i ? " " : "") << t[at++];
    os << "\n";
  }
  return os.str();
}

TEST(CNVSegmentRandom, StopBoundaryTables) {
  const std::vector<int32_t>& t = cnv::stopBoundary(10000, 0.01, 0.05);
  ASSERT_EQ(t.size(), 5151u);  // 101 rows
  EXPECT_EQ(t[0], 9500);
  size_t at = 0;
  for (int r = 1; r <= 101; ++r)
    for (int i = 0; i < r; ++i, ++at) {
      EXPECT_LE(t[at], 10000) << r << " " << i;
      if (i) EXPECT_GE(t[at], t[at - 1]) << r << " " << i;
    }
  EXPECT_EQ(rows(t, 8), ref("boundary 10000 0.01 0.05 8"));

  // Another parameter set has a table of its own, entry for entry as the
  // reference; the first stays as it was.
  const std::vector<int32_t> before = t;
  const std::vector<int32_t>& u = cnv::stopBoundary(1000, 0.01, 0.05);
  ASSERT_EQ(u.size(), 11u * 12u / 2u);
  EXPECT_EQ(rows(u, 11), ref("boundary 1000 0.01 0.05 11"));
  EXPECT_EQ(cnv::stopBoundary(10000, 0.01, 0.05), before);
  EXPECT_EQ(&cnv::stopBoundary(10000, 0.01, 0.05), &t);
}

}  // namespace
