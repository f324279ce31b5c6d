/*
 * Exercises error message building, the registry of format strings behind it, and saturating casts
 * from floating point to integers. The site functions pass literals that a later test counts in
 * the process-wide err_fmt_registry, so changing or copying one of them changes those counts.
 * Tests that need a known prefix or listing build their own ErrFmtRegistry and hand it to the
 * _with variants.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/errfmt.h"
#include "base/exception.h"
#include "base/saturate.h"
#include "support/test_util.h"

namespace {

// Shares its text with site_b; the two call sites are why siteCount expects 2 for it.
const char* site_a() { return err_msg("Failed to read %s: %s\n", "x.bam", "No such file"); }
const char* site_b() { return err_msg("Failed to read %s: %s\n", "y.bam", "Bad"); }
const char* site_c() { return err_fmt("Cannot parse %s at %d\n"); }

TEST(ErrMsg, PrefixesAndFormats) {
  EXPECT_STREQ(site_a(), "Error: Failed to read x.bam: No such file\n");
  // err_fmt keeps conversions literally.
  EXPECT_STREQ(site_c(), "Error: Cannot parse %s at %d\n");
  // The text goes into the exception at once.
  try {
    throw RuntimeError(site_b());
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error: Failed to read y.bam: Bad\n");
  }
}

TEST(ErrMsg, LongResultIsCutAndTerminated) {
  std::string big(10000, 'z');
  const char* r = err_msg("%s", big.c_str());
  size_t len = std::strlen(r);
  EXPECT_GT(len, 3000u);
  EXPECT_LT(len, kErrMsgBufSize);
  EXPECT_EQ(std::string(r, 7), "Error: ");

  // A format that by itself overfills the buffer is cut too.
  static const ErrFmtRegistry empty(nullptr);
  std::string huge_fmt(5000, 'q');
  // The format must be longer than the buffer for the exact length below to hold; if
  // kErrMsgBufSize grows past 5000, huge_fmt has to grow too.
  const char* r2 = err_fmt_with(empty, huge_fmt.c_str());
  EXPECT_EQ(std::strlen(r2), kErrMsgBufSize - 1);
  // The format is the data under test here, not a message.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  const char* r3 = err_msg_with(empty, huge_fmt.c_str());
#pragma GCC diagnostic pop
  EXPECT_LT(std::strlen(r3), kErrMsgBufSize);
}

TEST(ErrFmtRegistry, EveryLiteralIsCollectedOnce) {
  auto& reg = err_fmt_registry();
  EXPECT_EQ(reg.siteCount("Failed to read %s: %s\n"), 2);
  EXPECT_EQ(reg.siteCount("Cannot parse %s at %d\n"), 1);
  // The one site is the err_msg call in LongResultIsCutAndTerminated; another collected site with
  // this text would break the count.
  EXPECT_EQ(reg.siteCount("%s"), 1);
  EXPECT_EQ(reg.siteCount("never used anywhere"), 0);
}

TEST(ErrFmtRegistry, NumberedTableAndListing) {
  // The number before the parenthesis is left out when a site's text is matched, and then replaces
  // the "Error: " prefix. The entry without a number does not appear in the listing; nullptr ends
  // the table.
  static const char* const table[] = {"7) Failed to read %s: %s\n", "no paren entry", nullptr};
  ErrFmtRegistry reg(table);
  // "alpha" has more sites than "Alpha", so it is the one listed.
  const char* const sites[] = {"Failed to read %s: %s\n", "zeta\n", "Alpha\n", "alpha\n", "alpha\n"};
  reg.addSites(sites, sites + 5);
  EXPECT_STREQ(err_msg_with(reg, "Failed to read %s: %s\n", "a", "b"), "7) Failed to read a: b\n");
  EXPECT_STREQ(err_fmt_with(reg, "Failed to read %s: %s\n"), "7) Failed to read %s: %s\n");

  testutil::TempDir tmp;
  std::string path = tmp.file("list.txt");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  reg.print(f);
  // Closing flushes the listing, which must be on disk before read_file opens the path.
  fclose(f);
  // Numbered first, then the unnumbered ones case-insensitively, each once.
  EXPECT_EQ(testutil::read_file(path), "7\tFailed to read %s: %s\n-1\talpha\n-1\tzeta\n");
}

TEST(ErrFmtRegistry, Levenshtein) {
  // Three edits: k becomes s, e becomes i, and g is appended.
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(levenshtein("", "abc"), 3u);
  EXPECT_EQ(levenshtein("same", "same"), 0u);
}

TEST(Saturate, BehavesLikeAarch64) {
  struct Case { double v; int32_t i32; uint32_t u32; int8_t i8; };
  // Values are cut toward zero and clamped to each target's own range: 200.5 gives 200 in 32 bits
  // but 127 as int8_t, and -3.7 gives -3 signed but 0 unsigned.
  const Case cases[] = {
      {0.0, 0, 0, 0},           {-0.9, 0, 0, 0},
      {1e300, INT32_MAX, UINT32_MAX, INT8_MAX},
      {-1e300, INT32_MIN, 0, INT8_MIN},
      {2147483647.9, INT32_MAX, 2147483647u, INT8_MAX},
      {-2147483648.5, INT32_MIN, 0, INT8_MIN},
      {4294967296.0, INT32_MAX, UINT32_MAX, INT8_MAX},
      {-3.7, -3, 0, -3},        {200.5, 200, 200, INT8_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sat_cast<int32_t>(c.v), c.i32) << c.v;
    EXPECT_EQ(sat_cast<uint32_t>(c.v), c.u32) << c.v;
    EXPECT_EQ(sat_cast<int8_t>(c.v), c.i8) << c.v;
  }
  // NaN becomes 0, not a bound, while an infinity goes to the bound on its side.
  EXPECT_EQ(sat_cast<int32_t>(positive_nan()), 0);
  EXPECT_EQ(sat_cast<uint64_t>(std::numeric_limits<double>::infinity()), UINT64_MAX);
  EXPECT_EQ(sat_cast<int64_t>(-std::numeric_limits<float>::infinity()), INT64_MIN);
  EXPECT_FALSE(std::signbit(positive_nan()));
}

}  // namespace
