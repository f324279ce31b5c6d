// The shared standard-error sink of all loggers.
#include "base/logger.h"

#include <sys/time.h>

#include <ctime>

namespace {

const char* const kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

// One line: local date and time with microseconds, tag, level name, text.
void write_line(FILE* file, int level, const char* message, const char* tag) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm tm;
  char when[80];
  if (localtime_r(&secs, &tm) == nullptr || strftime(when, sizeof when, "%F/%T", &tm) == 0) when[0] = '\0';
  fprintf(file, "%s.%06d %s %s:%s\n", when, static_cast<int>(tv.tv_usec), tag, logger_level_name(level), message);
}

class StdioLoggerEngine : public Logger::Engine {
 public:
  StdioLoggerEngine(FILE* f, int lvl) : file(f), level(lvl) {}
  ~StdioLoggerEngine() override { fflush(file); }
  void log(int lvl, const char* message, const char* tag) override { write_line(file, lvl, message, tag); }

  FILE* file;  // not owned
  int level;   // the level new loggers take
};

// Created by the first logger with a tag; never destroyed, so loggers stay
// usable until the very end of the process.
StdioLoggerEngine* shared_engine() {
  static StdioLoggerEngine* const engine = [] {
    auto* e = new StdioLoggerEngine(stderr, Logger::kInfo);
    setlinebuf(stderr);
    return e;
  }();
  return engine;
}

}  // namespace

const char* logger_level_name(int level) {
  if (level < 0 || level > 4) return "?????";
  return kLevelNames[level];
}

Logger::Logger(const char* t) : level(kInfo), engine(nullptr), tag(t) {
  if (t == nullptr) {
    setlinebuf(stderr);
    write_line(stderr, kError, "Initial logger with NULL tag.", "INIT");
    fflush(stderr);
    return;
  }
  StdioLoggerEngine* e = shared_engine();
  level = e->level;
  engine = e;
}
