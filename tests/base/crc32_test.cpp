/*
 * Checks one-shot and incremental CRC-32 against zlib and a fixed check value. The helper
 * stream_crc takes a stream through init, a list of updates and final, so the split tests vary
 * nothing but the piece lengths. The last test repeats a stream and a single call in child
 * processes that set crc32_impl first.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/crc32.h"
#include "support/test_util.h"

namespace {

const char kCheck[] = "123456789";
constexpr uint32_t kCheckCrc = 0xCBF43926u;

// The lengths in pieces must not add up to more than data.size(), or the unsigned remainder below
// wraps. Whatever they leave over goes in as a last update, possibly of zero bytes: {64} on 1000
// bytes means 64, then 936.
uint32_t stream_crc(const std::string& data, const std::vector<size_t>& pieces) {
  Crc32Stream s;
  crc32_stream_init(&s);
  size_t off = 0;
  for (size_t n : pieces) {
    crc32_stream_update(&s, data.data() + off, n);
    off += n;
  }
  crc32_stream_update(&s, data.data() + off, data.size() - off);
  uint32_t out = 0;
  crc32_stream_final(&out, &s);
  EXPECT_EQ(out, s.crc);
  EXPECT_EQ(s.staged, 0);
  return out;
}

TEST(Crc32, CheckValueInOneCall) {
  EXPECT_EQ(crc32_update(0, kCheck, 9), kCheckCrc);
  // Continuing from a previous CRC.
  EXPECT_EQ(crc32_update(crc32_update(0, kCheck, 4), kCheck + 4, 5), kCheckCrc);
  EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
}

TEST(Crc32, EveryRoutineGivesTheStandardValue) {
  // The length is odd, so a routine working in wide blocks is left with a tail.
  std::string big = testutil::random_bytes(100003, 7);
  uLong want = crc32(0, reinterpret_cast<const Bytef*>(big.data()), big.size());
  for (const char* impl : {(const char*)nullptr, "", "intel", "other"}) {
    crc32_detail::Routine r = crc32_detail::routine_for(impl);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r(0, reinterpret_cast<const unsigned char*>(kCheck), 9), kCheckCrc);
    EXPECT_EQ(r(0, reinterpret_cast<const unsigned char*>(big.data()), big.size()), want);
  }
}

TEST(Crc32, StreamInAnySplit) {
  std::string s(kCheck);
  // All 55 pairs with a + b <= 9, zero lengths included; the helper adds the third piece of 9 - a
  // - b bytes.
  for (size_t a = 0; a <= 9; ++a)
    for (size_t b = 0; a + b <= 9; ++b) EXPECT_EQ(stream_crc(s, {a, b}), kCheckCrc) << a << " " << b;
  EXPECT_EQ(stream_crc(s, {1, 1, 1, 1, 1, 1, 1, 1, 1}), kCheckCrc);
}

TEST(Crc32, StreamAcrossGroupBoundaries) {
  std::string big = testutil::random_bytes(1000, 3);
  uint32_t want = crc32_update(0, big.data(), big.size());
  const std::vector<std::vector<size_t>> splits = {
      {64}, {63, 1}, {1, 63, 64}, {65}, {128}, {129, 7}, {10, 300, 64, 1}, {999}, {0, 0, 1000},
  };
  for (const auto& sp : splits) EXPECT_EQ(stream_crc(big, sp), want);
}

TEST(Crc32, StreamStagesAndContinues) {
  Crc32Stream s;
  crc32_stream_init(&s);
  // Starts nonzero, so the 0 expected below must have been written by final.
  uint32_t out = 1;
  crc32_stream_final(&out, &s);
  EXPECT_EQ(out, 0u);  // empty stream

  std::string block = testutil::random_bytes(64, 11);
  crc32_stream_init(&s);
  crc32_stream_update(&s, block.data(), 64);
  EXPECT_EQ(s.staged, 64);  // a whole group waits for the next update
  EXPECT_EQ(s.crc, 0u);
  // With a null result pointer, final still folds the staged bytes into s.crc.
  crc32_stream_final(nullptr, &s);
  EXPECT_EQ(s.crc, crc32_update(0, block.data(), 64));

  // Updates after a final continue the same checksum.
  crc32_stream_init(&s);
  crc32_stream_update(&s, kCheck, 3);
  crc32_stream_final(nullptr, &s);
  crc32_stream_update(&s, kCheck + 3, 6);
  crc32_stream_final(&out, &s);
  EXPECT_EQ(out, kCheckCrc);
}

// The routine is chosen once per process, so the environment switch is
// checked in a fresh process.
TEST(Crc32DeathTest, EnvironmentSwitch) {
  // This style runs the test binary afresh for the child, so a routine chosen by earlier tests is
  // not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* impl : {"intel", "default"}) {
    EXPECT_EXIT(
        {
          setenv("crc32_impl", impl, 1);
          Crc32Stream s;
          crc32_stream_init(&s);
          crc32_stream_update(&s, kCheck, 5);
          crc32_stream_update(&s, kCheck + 5, 4);
          uint32_t out = 0;
          crc32_stream_final(&out, &s);
          bool ok = out == kCheckCrc && crc32_update(0, kCheck, 9) == kCheckCrc;
          fprintf(stderr, ok ? "crc ok\n" : "crc bad\n");
          _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "crc ok");
  }
}

}  // namespace
