/*
 * Checks the digamma function, the inverse of erfc, the Chebyshev series helpers and the numeric
 * error reports against reference tables and values known in closed form. DPSI returns its value
 * but leaves a status and an error estimate behind for the calling thread, so the tests read those
 * before the next call. Reports go to stderr, which is captured around the call and compared as
 * text. A warning lets the computation go on, while a fatal report throws RuntimeError once it is
 * complete.
 */
#include "base/specfunc.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <string>
#include <thread>

#include "base/MathUtil.h"
#include "base/exception.h"
#include "numeric_refs.h"

namespace {

constexpr double kEps = DBL_EPSILON;
// The line that frames a report, above and below.
const std::string kDollars(72, '$');

// Relative error in units of 2^-52, so a limit of 4 allows about 8.9e-16. want must not be zero,
// since it is the divisor.
double ulps(double got, double want) { return std::fabs(got - want) / (kEps * std::fabs(want)); }

TEST(Digamma, MatchesScipy) {
  auto rows = numrefs::rows("digamma");
  // An empty or cut-short table would let the loop pass with little or nothing checked.
  ASSERT_GT(rows.size(), 20u);
  for (const auto& r : rows) {
    const double x = numrefs::num(r[0]), want = numrefs::num(r[1]);
    const double got = DPSI(x);
    SCOPED_TRACE("x = " + r[0]);
    EXPECT_EQ(dpsi_status(), 0);
    if (x > 0) {
      EXPECT_LE(ulps(got, want), 4.0) << got << " vs " << want;
      // For positive arguments there is no pole nearby, and the estimate is exactly one epsilon.
      EXPECT_EQ(dpsi_err(), kEps);
    } else {
      // Near the poles the cotangent term limits the accuracy; the routine's
      // own error estimate says by how much.
      EXPECT_LE(std::fabs(got - want), 4 * std::max(dpsi_err(), 2.5 * kEps) * std::fabs(want)) << got << " vs " << want;
    }
  }
}

TEST(Digamma, KnownValuesAndState) {
  EXPECT_LE(ulps(DPSI(1), -0.5772156649015329), 2.0);
  EXPECT_LE(ulps(DPSI(0.5), -1.9635100260214235), 2.0);
  EXPECT_LE(ulps(DPSI(-2.5), 1.1031566406452432), 4.0);
  // The last call was at -2.5, midway between two poles, where the estimate stays at its floor.
  EXPECT_EQ(dpsi_err(), dpsi_state().eps);
  EXPECT_EQ(dpsi_status(), 0);

  const DPSIState& st = dpsi_state();
  // The tolerance is the square root of eps, 2^-26 against 2^-52; the near-pole warning prints it
  // as 1.49012e-08.
  EXPECT_EQ(st.tol, std::ldexp(1.0, -26));
  EXPECT_EQ(st.eps, std::ldexp(1.0, -52));
  EXPECT_EQ(st.xbig, 94906265.62425154);
  EXPECT_GT(st.ntpsi, 10);
  EXPECT_LT(st.ntpsi, 42);
  EXPECT_GT(st.ntapsi, 3);
  EXPECT_LT(st.ntapsi, 16);
}

TEST(Digamma, PrecisionWarningNearPoleIsNotFatal) {
  testing::internal::CaptureStderr();
  // The sum rounds by up to about 1.1e-16, which is some 1e-6 of the distance 1e-10 to the pole.
  // The result moves by the same proportion, so it is compared with a tolerance of 1e-5.
  const double v = DPSI(-2 + 1e-10);
  const std::string err = testing::internal::GetCapturedStderr();
  // A negative status marks a warning: the value is still returned, with an estimate above the
  // tolerance.
  EXPECT_EQ(dpsi_status(), -3);
  EXPECT_GT(dpsi_err(), dpsi_state().tol);
  // psi(-2 + e) ~ -1/e near the pole.
  EXPECT_NEAR(v / -1e10, 1.0, 1e-5);
  EXPECT_NE(err.find(" SUBPROGRAM DPSI REPORTS ERROR NO.   -3\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Desired precision not achieved because X is too near a negative integer \n"
                     "or a zero of PSI(x) \n"
                     "TOL\t = 1.49012e-08 \n"),
            std::string::npos)
      << err;
  // X prints as -2 because the short format has no digits left for the 1e-10.
  EXPECT_NE(err.find("X\t = -2 \n" + kDollars + "\n \n"), std::string::npos) << err;
  // Only fatal reports carry this prefix on their lines.
  EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
}

TEST(Digamma, StatusIsPerThread) {
  // Gives this thread a clean status first, so that a change made by the other thread would be
  // noticed.
  DPSI(3.0);
  ASSERT_EQ(dpsi_status(), 0);
  int other_status = 0;
  double other_err = 0;
  testing::internal::CaptureStderr();
  // The locals are written through references and read only after join, which orders the accesses.
  // The capture covers the whole process, so it also takes in the warning printed by this thread.
  std::thread t([&] {
    DPSI(-5 + 1e-11);
    other_status = dpsi_status();
    other_err = dpsi_err();
  });
  t.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(other_status, -3);
  EXPECT_GT(other_err, dpsi_state().tol);
  // Still the results of DPSI(3.0), although another thread has failed to reach its precision
  // since.
  EXPECT_EQ(dpsi_status(), 0);
  EXPECT_EQ(dpsi_err(), kEps);
}

// An argument error prints its whole report, then fails the computation
// with an exception (the run ends through its error path, whatever thread
// computes).
TEST(Digamma, ArgumentErrorsAreFatal) {
  struct Case {
    double x;
    const char* report;
  };
  // Reports are matched as substrings, so an entry pins only the part it quotes. The trailing
  // dollar signs show that the frame was closed before the exception left.
  const Case cases[] = {
      {0, " SUBPROGRAM DPSI REPORTS ERROR NO.    1\nError: X is 0.0 \n$$$$"},
      {-3, "NO.    2\nError: X is a negative integer \nError: X\t = -3 \n$$$$"},
      {-40, "Error: X is a negative integer \nError: X\t = -40 \n$$$$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    testing::internal::CaptureStderr();
    // Stays empty if nothing is thrown, and the comparison below then fails. The capture ends
    // after the try block, so it is closed on either path.
    std::string what;
    try {
      DPSI(c.x);
    } catch (const RuntimeError& e) {
      what = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(what, "Error: Fatal numeric error in DPSI\n");
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
  }
}

TEST(ErfcInverse, MatchesScipy) {
  auto rows = numrefs::rows("erfcinv");
  ASSERT_GT(rows.size(), 20u);
  for (const auto& r : rows) {
    const double a = numrefs::num(r[0]), want = numrefs::num(r[1]);
    const double got = MathUtil::erfc_inverse(a);
    SCOPED_TRACE("a = " + r[0]);
    if (want == 0)
      EXPECT_EQ(got, 0.0);
    else
      EXPECT_LE(std::fabs(got - want), 1.5e-15 * std::fabs(want)) << got << " vs " << want;
  }
}

TEST(ErfcInverse, EdgeValues) {
  EXPECT_EQ(MathUtil::erfc_inverse(1), 0.0);
  EXPECT_NEAR(MathUtil::erfc_inverse(0.5), 0.4769362762044699, 1e-15);
  // erfc(26) is about 5.7e-296, still larger than 1e-300, and erfc falls as its argument grows, so
  // the inverse must lie above 26.
  const double tiny = MathUtil::erfc_inverse(1e-300);
  EXPECT_TRUE(std::isfinite(tiny));
  EXPECT_GT(tiny, 26.0);
  // Symmetry about 1 in every range (arguments whose 2 - a is exact).
  for (double a : {std::ldexp(1.0, -52), std::ldexp(1.0, -45), std::ldexp(1.0, -10), 0.125, 0.25, 0.75})
    EXPECT_EQ(MathUtil::erfc_inverse(2 - a), -MathUtil::erfc_inverse(a)) << a;
  // Outside (0, 2) there is no value.
  for (double a : {-0.5, 2.5}) {
    const double v = MathUtil::erfc_inverse(a);
    EXPECT_TRUE(std::isnan(v));
    // isnan ignores the sign, so it is checked separately; some C libraries print a negative NaN
    // as -nan.
    EXPECT_FALSE(std::signbit(v));
  }
}

TEST(Chebyshev, EvaluatesAndSizesSeries) {
  // 2/2 + 0 T1 + 1 T2 = 2x^2.
  const double c[] = {2, 0, 1};
  for (double x : {-1.0, -0.3, 0.0, 0.8})
    EXPECT_DOUBLE_EQ(DCSEVL(c, 3, x), 2 * x * x);
  // Tail sums from the end: 1e-9, then 1e-9 + 1e-6 > 1e-7 at term 3.
  const double s[] = {1, 1e-3, 1e-6, 1e-9};
  EXPECT_EQ(DINITS(s, 4, 1e-7), 3);
  // The whole sum, about 1.001, never exceeds 10, so the search runs down to the first coefficient
  // and keeps one term.
  EXPECT_EQ(DINITS(s, 4, 10.0), 1);
}

TEST(Chebyshev, ReportsBadTermCounts) {
  const double c[] = {2, 0, 1};
  testing::internal::CaptureStderr();
  // A count of zero is reported but not fatal: the call returns 0.0 and nothing is thrown.
  EXPECT_EQ(DCSEVL(c, 0, 0.5), 0.0);
  std::string err = testing::internal::GetCapturedStderr();
  // The complete text is compared here, which pins the layout: a blank line, the frame, the
  // header, the message, the argument, the frame and a blank line.
  EXPECT_EQ(err, " \n" + kDollars + "\n SUBPROGRAM DCSEVL REPORTS ERROR NO.    1\nNUMBER OF TERMS .LE. 0 \n"
                "ARG\t = 0.5 \n" + kDollars + "\n \n");

  // The last coefficient alone already exceeds eta.
  testing::internal::CaptureStderr();
  // The accuracy cannot be met, so the report is printed and the full count of 3 terms is still
  // returned.
  EXPECT_EQ(DINITS(c, 3, 0.5), 3);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" SUBPROGRAM DINITS REPORTS ERROR NO.    2\nRequested accuracy ETA is too small. \nETA\t = 0.5 \n"),
            std::string::npos)
      << err;

  testing::internal::CaptureStderr();
  EXPECT_EQ(DINITS(c, 0, 0.5), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Number of coefficients < 1 \n\tNOS =     0\n"), std::string::npos) << err;
  // One call makes two reports into the same capture: first the bad count, then the accuracy
  // message, as there is no coefficient to satisfy it.
  EXPECT_NE(err.find("REPORTS ERROR NO.    2"), std::string::npos) << err;
}

TEST(NumericErrorDeath, LevelOverrideQuietsAndSoftens) {
  // This style starts the test program afresh for the child process instead of continuing from a
  // fork, which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Override -2: a fatal report becomes level 0 and prints; a level-0 report
  // becomes -2 and prints nothing.
  EXPECT_EXIT(
      {
        numeric_error("SET", 0, -10002, "unused", '.');
        numeric_error("QUIET", 1, 0, "not shown", '.');
        numeric_error("SOFT", 2, 2, "softened", '.');
        fprintf(stderr, "still running\n");
        exit(7);
      },
      testing::ExitedWithCode(7), "^ \n\\$+\n SUBPROGRAM SOFT REPORTS ERROR NO.    2\nsoftened \n\\$+\n \nstill running\n$");
  // Without the override a level-2 report fails at its close.
  EXPECT_EXIT(
      {
        numeric_error("HARD", 5, 2, "fatal", ',');
        try {
          // The ',' above left the report open, so that call returned normally. The '.' closes it,
          // and only then does the level-2 report throw, after the value and the frame are
          // printed.
          numeric_error_int("N", 42, '.');
        } catch (const RuntimeError& e) {
          // The message goes to stderr so that the pattern can check it after the report. Exit
          // code 3 tells this path from the exit(0) reached when nothing is thrown.
          fputs(e.what(), stderr);
          exit(3);
        }
        exit(0);
      },
      testing::ExitedWithCode(3), "Error: fatal \nError: N =    42\n\\$+\n \nError: Fatal numeric error in HARD\n$");
}

}  // namespace
