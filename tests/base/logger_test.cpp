/*
 * Checks the text that loggers send to stderr, comparing everything after the timestamp exactly
 * and the timestamp only by shape, since its digits change on each run. Two tests go through the
 * engine a logger gets by itself; the last one swaps in an engine that stores entries, so message
 * length and level filtering can be checked without stderr.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Logger module_logger("LogTest");

// "YYYY-MM-DD/hh:mm:ss.uuuuuu " followed by rest.
bool line_is(const std::string& line, const std::string& rest) {
  const std::string shape = "dddd-dd-dd/dd:dd:dd.dddddd ";
  // Equal sizes are settled first, so the index into line below stays in range.
  if (line.size() != shape.size() + rest.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  return line.compare(shape.size(), std::string::npos, rest) == 0;
}

std::string capture(const Logger& lg, int level, const char* text) {
  testing::internal::CaptureStderr();
  lg.write(level, "%s", text);
  return testing::internal::GetCapturedStderr();
}

TEST(Logger, LineShapeAndLevels) {
  // Larger levels are more verbose: at 2, INFO still prints, while DEBUG (3) and TRACE (4) give
  // empty output.
  EXPECT_EQ(module_logger.level, 2);
  ASSERT_NE(module_logger.engine, nullptr);
  EXPECT_STREQ(module_logger.tag, "LogTest");

  testing::internal::CaptureStderr();
  module_logger.write(Logger::kInfo, "%d reads in %s", 42, "chr1");
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line_is(line, "LogTest INFO :42 reads in chr1\n")) << line;
  EXPECT_TRUE(line_is(capture(module_logger, Logger::kWarning, "w"), "LogTest WARN :w\n"));
  EXPECT_TRUE(line_is(capture(module_logger, Logger::kError, "e"), "LogTest ERROR:e\n"));
  EXPECT_EQ(capture(module_logger, Logger::kDebug, "dropped"), "");
  EXPECT_EQ(capture(module_logger, Logger::kTrace, "dropped"), "");

  // Every logger shares the one engine.
  Logger other("Other");
  EXPECT_EQ(other.engine, module_logger.engine);
}

TEST(Logger, NullTagReportsOnceAndStaysSilent) {
  // Capture starts before the constructor because the NULL tag is reported there, not by write.
  testing::internal::CaptureStderr();
  Logger mute(nullptr);
  mute.write(Logger::kError, "never shown");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line_is(out, "INIT ERROR:Initial logger with NULL tag.\n")) << out;
  EXPECT_EQ(mute.engine, nullptr);
}

struct Recorder : Logger::Engine {
  struct Entry {
    int level;
    std::string message, tag;
  };
  std::vector<Entry> entries;
  // The strings copy both texts, so entries stay valid after the caller's buffers are gone.
  void log(int level, const char* message, const char* tag) override { entries.push_back({level, message, tag}); }
};

TEST(Logger, FormatsBoundedAndFiltersByLoggerLevel) {
  Recorder rec;
  Logger lg("Rec");
  // rec is declared before lg and so is destroyed after it, which keeps this pointer valid for the
  // logger's whole life.
  lg.engine = &rec;
  // 3000 characters must arrive cut to 1023.
  std::string big(3000, 'x');
  lg.write(Logger::kWarning, "%s", big.c_str());
  lg.level = Logger::kWarning;
  lg.write(Logger::kInfo, "filtered");
  lg.write(Logger::kError, "kept %.1f", 2.5);
  ASSERT_EQ(rec.entries.size(), 2u);
  EXPECT_EQ(rec.entries[0].level, Logger::kWarning);
  EXPECT_EQ(rec.entries[0].message, std::string(1023, 'x'));
  EXPECT_EQ(rec.entries[0].tag, "Rec");
  EXPECT_EQ(rec.entries[1].message, "kept 2.5");
  EXPECT_STREQ(logger_level_name(3), "DEBUG");
  EXPECT_STREQ(logger_level_name(4), "TRACE");
}

}  // namespace
