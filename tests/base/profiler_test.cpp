/*
 * Drives ResourceProfiler through named counters, scoped timers and the text report. A counter is
 * looked up by name and shared by whoever asks for that name, so the tests use distinct names to
 * keep their exact call counts from mixing. A Timer adds its call to the counter when it stops, at
 * the latest in its destructor, which is why the inner blocks close before the counts are read.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/profiler.h"

namespace {

std::string counter_line(const std::string& name, const ResourceProfiler::Counter& c) {
  std::ostringstream os;
  ResourceProfiler::printCounter(os, name, c);
  return os.str();
}

TEST(Profiler, PrintCounterScalesToAllCalls) {
  ResourceProfiler::Counter c;
  c.timed_calls = 3;
  c.untimed_calls = 1;
  c.real_us = 3000000;
  c.user_us = 1500000;
  c.sys_us = 30000;
  // Times cover only the 3 timed calls and are scaled by 4/3 to stand for all 4: user 1.5 s
  // becomes 2.000, sys 0.03 s becomes 0.040, real 3 s becomes 4.000.
  EXPECT_EQ(counter_line("walk", c), "walk: 4 calls 2.000 user 0.040 sys 4.000 real\n");

  ResourceProfiler::Counter only_untimed;
  only_untimed.untimed_calls = 5;
  // With no timed call there is nothing to scale from, so no line is printed, although 5 calls
  // were counted.
  EXPECT_EQ(counter_line("walk", only_untimed), "");
}

TEST(Profiler, CounterLookupIsStable) {
  ResourceProfiler::Counter* a = ResourceProfiler::counter("prof_test_stable");
  // The same name must give the same pointer, because callers keep it, as the static in
  // ConcurrentTimers does.
  EXPECT_EQ(a, ResourceProfiler::counter("prof_test_stable"));
  EXPECT_NE(a, ResourceProfiler::counter("prof_test_other"));
}

TEST(Profiler, TimerCountsOnce) {
  ResourceProfiler::Counter* c = ResourceProfiler::counter("prof_test_once");
  {
    ResourceProfiler::Timer t(c);
    EXPECT_TRUE(t.running);
    t.stop();
    t.stop();
  }  // the destructor's stop adds nothing either
  EXPECT_EQ(c->timed_calls.load(), 1u);
  EXPECT_EQ(c->untimed_calls.load(), 0u);

  {
    ResourceProfiler::Timer t(c);
    // Moves this call to the other count: timed stays at 1 from the block above and untimed
    // becomes 1.
    t.setUntimed();
  }
  EXPECT_EQ(c->timed_calls.load(), 1u);
  EXPECT_EQ(c->untimed_calls.load(), 1u);

  ResourceProfiler::Timer null_timer(nullptr);
  EXPECT_FALSE(null_timer.running);
  null_timer.stop();  // nothing to update, must not crash
}

TEST(Profiler, SampledTimerTimesEveryHundredthCall) {
  ResourceProfiler::Counter* c = ResourceProfiler::counter("prof_test_sampled");
  std::vector<int> timed_at;
  for (int i = 0; i < 250; ++i) {
    ResourceProfiler::Timer t(c, ResourceProfiler::kSampled);
    // A sampled timer that takes no times still runs, since it has a call to count when it stops.
    EXPECT_TRUE(t.running);
    if (!t.untimed) timed_at.push_back(i);
  }
  // The first call is timed and then one in a hundred. The two counts add up to the 250 calls, 3 +
  // 247, so none is lost.
  EXPECT_EQ(timed_at, (std::vector<int>{0, 100, 200}));
  EXPECT_EQ(c->timed_calls.load(), 3u);
  EXPECT_EQ(c->untimed_calls.load(), 247u);

  ResourceProfiler::Timer none(nullptr, ResourceProfiler::kSampled);
  EXPECT_FALSE(none.running);
}

TEST(Profiler, ConcurrentTimers) {
  ResourceProfiler::Counter* c = ResourceProfiler::counter("prof_test_threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      // The static is initialised once even when several threads arrive together. The 4 threads
      // then make 200 calls each on one counter, and a lost update would leave the total below
      // 800.
      static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("prof_test_threads");
      for (int i = 0; i < 200; ++i) ResourceProfiler::Timer timer(ctr);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->timed_calls.load(), 800u);
}

TEST(Profiler, ReportOrderResetAndRemove) {
  ResourceProfiler::Counter* w = ResourceProfiler::counter("Write");
  ResourceProfiler::Counter* f = ResourceProfiler::counter("fetch");
  ResourceProfiler::counter("prof_test_unused");
  { ResourceProfiler::Timer t(f); }
  { ResourceProfiler::Timer t(w); }
  { ResourceProfiler::Timer t(w); }

  std::ostringstream os;
  // The true asks for a reset once the text is written, so the text holds the counts while the
  // counters read zero afterwards.
  ResourceProfiler::report(os, true);
  std::string text = os.str();
  size_t pw = text.find("Write: 2 calls ");
  size_t pf = text.find("fetch: 1 calls ");
  ASSERT_NE(pw, std::string::npos) << text;
  ASSERT_NE(pf, std::string::npos) << text;
  EXPECT_LT(pw, pf);  // byte-wise order: upper case first
  EXPECT_EQ(text.find("prof_test_unused"), std::string::npos);
  // The overall line comes last.
  std::regex overall(R"(overall: [0-9]+ mem [0-9]+\.[0-9]{3} user [0-9]+\.[0-9]{3} sys [0-9]+\.[0-9]{3} real\n$)");
  EXPECT_TRUE(std::regex_search(text, overall)) << text;
  std::smatch m;
  // The match refers into text, so text has to be a named string that outlives it.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("overall: ([0-9]+) mem")));
  EXPECT_GT(std::stoull(m[1]), 0u);

  // Reset zeroed every counter.
  EXPECT_EQ(w->timed_calls.load(), 0u);
  EXPECT_EQ(w->real_us.load(), 0u);
  std::ostringstream again;
  ResourceProfiler::report(again, false);
  EXPECT_EQ(again.str().find("Write:"), std::string::npos);

  { ResourceProfiler::Timer t(ResourceProfiler::counter("prof_test_gone")); }
  // The counter has a finished call by now, so its line could only be absent because of the
  // removal.
  ResourceProfiler::remove("prof_test_gone");
  std::ostringstream after;
  ResourceProfiler::report(after, false);
  EXPECT_EQ(after.str().find("prof_test_gone"), std::string::npos);
}

}  // namespace
