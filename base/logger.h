// Per-module loggers writing timestamped lines on standard error.
//
// A module creates one static Logger with its name as tag:
//   static Logger logger("Assembler");
//   logger.write(Logger::kWarning, "%d reads dropped", n);
// Lines look like "2024-05-01/13:02:07.000314 Assembler WARN :text".
#pragma once

#include <cstdarg>
#include <cstdio>

class Logger {
 public:
  // Levels: the higher, the more detailed.
  static constexpr int kError = 0;
  static constexpr int kWarning = 1;
  static constexpr int kInfo = 2;
  static constexpr int kDebug = 3;
  static constexpr int kTrace = 4;

  class Engine {
   public:
    virtual ~Engine() = default;
    virtual void log(int level, const char* message, const char* tag) = 0;
  };

  // tag: the module name, a string literal (not copied). A null tag gives a
  // logger that reports the mistake once and never writes.
  explicit Logger(const char* tag);

  // Formats into a 1024-byte buffer and hands the line to the engine when
  // the logger is active and level is not above its own.
  void write(int lvl, const char* fmt, ...) const __attribute__((format(printf, 3, 4))) {
    if (engine == nullptr || level < lvl) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    engine->log(lvl, buf, tag);
  }

  int level;        // most detailed level written
  Engine* engine;   // shared sink, not owned; null when the logger is mute
  const char* tag;  // module name, not owned
};

// Name of a level, five characters wide ("ERROR", "WARN ", "INFO ", ...).
const char* logger_level_name(int level);
