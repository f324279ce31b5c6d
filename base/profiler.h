// Named profiling timers.
//
// A call site caches the pointer to its counter once and opens a scoped Timer
// around the work it wants measured:
//
//   static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("fetch");
//   ResourceProfiler::Timer t(ctr);
//
// A site that runs very often may time only every 100th call:
//
//   ResourceProfiler::Timer t(ctr, ResourceProfiler::kSampled);
//
// Such a timer takes its start sample only when the counter's timed plus
// untimed calls are a multiple of 100; every other call is counted untimed,
// and the printed totals are scaled to all calls.
//
// Stopping a timer adds the calling thread's user and system CPU time and the
// elapsed wall time to the counter with atomic additions, so timers may run on
// any number of threads at once. report() prints one line per counter in name
// order and an "overall" line for the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

class ResourceProfiler {
 public:
  // Times in microseconds.
  struct Sample {
    uint64_t user_us = 0;
    uint64_t sys_us = 0;
    uint64_t real_us = 0;
  };

  struct Counter {
    std::atomic<uint64_t> user_us{0};
    std::atomic<uint64_t> sys_us{0};
    std::atomic<uint64_t> real_us{0};
    std::atomic<uint32_t> timed_calls{0};
    std::atomic<uint32_t> untimed_calls{0};
  };

  // Calls of a sampled timer between two timed ones.
  static constexpr uint32_t kSampleEvery = 100;
  enum Sampling { kSampled };

  class Timer {
   public:
    explicit Timer(Counter* c) : counter(c), running(0), untimed(0) {
      if (counter) {
        sample(start);
        running = 1;
      }
    }
    // Sampled form: times the call only at every kSampleEvery-th call.
    Timer(Counter* c, Sampling) : counter(c), running(0), untimed(0) {
      if (!counter) return;
      uint32_t calls = counter->timed_calls.load(std::memory_order_relaxed) +
                       counter->untimed_calls.load(std::memory_order_relaxed);
      if (calls % kSampleEvery == 0)
        sample(start);
      else
        untimed = 1;
      running = 1;
    }
    ~Timer() { stop(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Adds this call to the counter; a second stop does nothing.
    void stop();
    // Counts the call without adding its time (set before stop).
    void setUntimed(bool on = true) { untimed = on ? 1 : 0; }

    Counter* counter;
    Sample start;
    uint32_t running;
    uint32_t untimed;
    Sample end;
  };

  // Finds or creates the named counter; the address stays valid until exit.
  static Counter* counter(const char* name);
  // Fills s with the calling thread's CPU times and the wall clock.
  static void sample(Sample& s);
  // Prints every counter with calls, then the overall line; with reset the
  // counters are zeroed and the overall baseline restarts.
  static void report(std::ostream& os, bool reset = false);
  static void printCounter(std::ostream& os, const std::string& name, const Counter& c);
  static void printOverall(std::ostream& os);
  // Drops the named counter. Pointers to it become invalid.
  static void remove(const char* name);
};
