// Variant recalibration: the portable generator against the JDK's, and the
// model pieces.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "algo/vqsr/java_random.h"
#include "support/test_util.h"

namespace {

// --- JavaUtil::Random ---------------------------------------------------

// One draw of each kind in turn per seed, printed as exact integers (doubles by their
// bits); the same cycle runs in the JDK program below.
const int kDrawsPerSeed = 10000;
const int64_t kSeeds[] = {0, 1, -1, 42, 47382911, int64_t(1) << 47, INT64_MIN};

std::string ourDraws() {
  std::ostringstream out;
  char buf[64];
  for (int64_t s : kSeeds) {
    JavaUtil::Random r(s);
    for (int i = 0; i < kDrawsPerSeed; ++i) {
      int64_t v = 0;
      switch (i % 10) {
        case 0: v = r.next(32); break;
        case 1: { double d = r.nextDouble(); std::memcpy(&v, &d, 8); break; }
        case 2: v = r.nextBoolean(); break;
        case 3: v = r.nextLong(); break;
        case 4: v = r.nextInt(1); break;
        case 5: v = r.nextInt(7); break;
        case 6: v = r.nextInt(8); break;
        case 7: v = r.nextInt(1000); break;
        case 8: v = r.nextInt((1 << 30) + 1); break;
        case 9: { double d = r.nextGaussian(); std::memcpy(&v, &d, 8); break; }
      }
      std::snprintf(buf, sizeof buf, "%" PRId64 "\n", v);
      out << buf;
    }
  }
  // The strict logarithm over positive doubles of every exponent (NaN and
  // infinity included), values near 1, and the special arguments.
  JavaUtil::Random r(2024);
  auto put = [&](double x) {
    double y = JavaUtil::strictLog(x);
    int64_t v;
    std::memcpy(&v, &y, 8);
    std::snprintf(buf, sizeof buf, "%" PRId64 "\n", v);
    out << buf;
  };
  for (int i = 0; i < 5000; ++i) {
    int64_t b = r.nextLong() & INT64_MAX;
    double x;
    std::memcpy(&x, &b, 8);
    put(x);
    put(1 + (r.nextDouble() - 0.5) * 1e-5);
  }
  for (double x : {0.0, -0.0, 1.0, 2.0, 0.5, 4.9e-324, 1e-310}) put(x);
  return out.str();
}

const char* kJavaSource = R"(
import java.util.Random;
public class Draws {
  static class R extends Random {
    R(long s) { super(s); }
    int n32() { return next(32); }
  }
  public static void main(String[] a) {
    long[] seeds = {0L, 1L, -1L, 42L, 47382911L, 1L << 47, Long.MIN_VALUE};
    StringBuilder sb = new StringBuilder();
    for (long s : seeds) {
      R r = new R(s);
      for (int i = 0; i < 10000; ++i) {
        long v = 0;
        switch (i % 10) {
          case 0: v = r.n32(); break;
          case 1: v = Double.doubleToRawLongBits(r.nextDouble()); break;
          case 2: v = r.nextBoolean() ? 1 : 0; break;
          case 3: v = r.nextLong(); break;
          case 4: v = r.nextInt(1); break;
          case 5: v = r.nextInt(7); break;
          case 6: v = r.nextInt(8); break;
          case 7: v = r.nextInt(1000); break;
          case 8: v = r.nextInt((1 << 30) + 1); break;
          case 9: v = Double.doubleToRawLongBits(r.nextGaussian()); break;
        }
        sb.append(v).append('\n');
      }
    }
    Random r = new Random(2024);
    for (int i = 0; i < 5000; ++i) {
      double x = Double.longBitsToDouble(r.nextLong() & Long.MAX_VALUE);
      sb.append(Double.doubleToRawLongBits(StrictMath.log(x))).append('\n');
      x = 1 + (r.nextDouble() - 0.5) * 1e-5;
      sb.append(Double.doubleToRawLongBits(StrictMath.log(x))).append('\n');
    }
    for (double x : new double[] {0.0, -0.0, 1.0, 2.0, 0.5, 4.9e-324, 1e-310})
      sb.append(Double.doubleToRawLongBits(StrictMath.log(x))).append('\n');
    System.out.print(sb);
  }
}
)";

TEST(JavaRandom, MatchesJdkBitForBit) {
  ASSERT_TRUE(testutil::have_tool("javac") && testutil::have_tool("java"))
      << "javac/java missing: install default-jdk-headless";
  testutil::TempDir dir;
  testutil::write_file(dir.file("Draws.java"), kJavaSource);
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && javac Draws.java"), 0);
  int status = -1;
  std::string theirs = testutil::run_output("java -cp '" + dir.path() + "' Draws", &status);
  ASSERT_EQ(status, 0);
  std::string ours = ourDraws();
  ASSERT_EQ(theirs.size() > 0, true);
  // Report the first differing draw rather than two megabytes of text.
  std::istringstream a(ours), b(theirs);
  std::string la, lb;
  for (int line = 0; std::getline(b, lb); ++line) {
    ASSERT_TRUE(std::getline(a, la)) << "ours ends at draw " << line;
    ASSERT_EQ(la, lb) << "seed #" << line / kDrawsPerSeed << " draw " << line % kDrawsPerSeed
                      << " (from seed #7 on: strict log values)";
  }
  EXPECT_FALSE(std::getline(a, la)) << "ours has more draws";
}

TEST(JavaRandom, StateEdgeCases) {
  // A negative argument gives NaN (the JVM's sign bit of it is the host's).
  EXPECT_TRUE(std::isnan(JavaUtil::strictLog(-1.0)));

  JavaUtil::Random zero(0);
  EXPECT_EQ(zero.seed, 0x5DEECE66DULL);

  // nextInt(0) is 0 and takes one step; nextInt(8) is the top 3 bits.
  JavaUtil::Random a(42), b(42);
  EXPECT_EQ(a.nextInt(0), 0);
  b.next(1);
  EXPECT_EQ(a.seed, b.seed);
  JavaUtil::Random c(7), d(7);
  int32_t top3 = c.nextInt(8);
  d.next(1);
  EXPECT_EQ(top3, static_cast<int32_t>(d.seed >> 45));

  // A copy continues the same sequence independently.
  JavaUtil::Random e(99);
  e.nextGaussian();  // leaves a cached value
  JavaUtil::Random f = e;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e.nextGaussian(), f.nextGaussian());
  EXPECT_EQ(e.nextLong(), f.nextLong());

  // setSeed drops a cached Gaussian: the draw after it is the first draw of
  // a fresh generator, not the value cached before.
  JavaUtil::Random g(5);
  g.nextGaussian();
  ASSERT_TRUE(g.haveNextGaussian);
  g.setSeed(5);
  JavaUtil::Random fresh(5);
  EXPECT_FALSE(g.haveNextGaussian);
  EXPECT_EQ(g.nextGaussian(), fresh.nextGaussian());
}

}  // namespace
