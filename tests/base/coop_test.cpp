#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "tests/support/test_pool.h"

namespace {

void noop() {}

// Submits fn, then helps and waits as every caller in the system does.
void run_and_wait(thread_coop& pool, const std::function<void()>& fn) {
  std::future<void> f = pool.submit(fn);
  pool.help(0);
  f.wait();
  f.get();
}

// Runs fn on the calling worker's chain of tasks once nesting_level() == n.
void at_level(thread_coop& pool, int n, const std::function<void()>& fn) {
  if (thread_coop::nesting_level() == n) {
    fn();
    return;
  }
  run_and_wait(pool, [&pool, n, fn] { at_level(pool, n, fn); });
}

// Records the order in which tasks ran.
struct Log {
  std::mutex m;
  std::vector<std::string> names;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lock(m);
    names.push_back(s);
  }
};

TEST(ThreadCoop, NonWorkerThreadState) {
  EXPECT_EQ(thread_coop::thread_index(), -1);
  EXPECT_EQ(thread_coop::nesting_level(), -1);
  thread_coop pool;
  // On a thread the pool did not start, help only yields, even with -1.
  pool.help(0);
  pool.help(-1);
}

TEST(ThreadCoop, TasksFromOutsideRunOnWorkers) {
  thread_coop pool;
  pool.start(noop);
  std::atomic<int> ran{0}, bad{0};
  std::vector<std::future<void>> futs;
  for (int i = 0; i < 20; ++i)
    futs.push_back(pool.submit([&] {
      if (thread_coop::thread_index() != 0 || thread_coop::nesting_level() != 1) ++bad;
      ++ran;
    }));
  pool.help(0);
  for (auto& f : futs) f.get();
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(bad.load(), 0);
  pool.join();
}

TEST(ThreadCoop, NestingToTheLastLevelWithOneWorker) {
  thread_coop pool;
  pool.start(noop);
  std::vector<int> levels;
  std::function<void()> descend = [&] {
    int level = thread_coop::nesting_level();
    levels.push_back(level);
    if (level < thread_coop::kLevels) {
      // Waiting for the sub-task must not deadlock with a single worker.
      run_and_wait(pool, descend);
    } else {
      // Nothing can be queued below the last level: a timed wait ends empty.
      thread_coop::task_type t;
      EXPECT_EQ(pool.dequeue(t, 1), 0);
      // A task at the last level that submits one more is refused, in every
      // build, rather than queued past the level list.
      try {
        pool.submit([] {});
        ADD_FAILURE() << "nesting past the last level accepted";
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Task nesting level 8 exceeds the pool's 8 levels\n");
      }
    }
  };
  run_and_wait(pool, descend);
  EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  pool.join();
}

TEST(ThreadCoop, WaiterTakesOnlyItsLevelOrDeeper) {
  thread_coop pool;
  pool.start(noop);
  bool z_ran = false, z_ran_seen_by_a = true, q_ran = false;
  int dequeue_result = -1;
  run_and_wait(pool, [&] {
    at_level(pool, 3, [&] {
      // Both go to queue 3 and run at level 4.
      std::future<void> a = pool.submit([&] {
        EXPECT_EQ(thread_coop::nesting_level(), 4);
        pool.help(0);  // Z waits at level 3: not for us, and no blocking
        z_ran_seen_by_a = z_ran;
        thread_coop::task_type t;
        dequeue_result = pool.dequeue(t, 0);
      });
      std::future<void> z = pool.submit([&] { z_ran = true; });
      pool.help(0);
      a.get();
      z.get();
    });
    at_level(pool, 2, [&] {
      // A level-2 waiter also runs tasks queued at level 3.
      std::future<void> s = pool.submit([&] { pool.submit([&] { q_ran = true; }); });
      pool.help(0);
      s.get();
      EXPECT_TRUE(q_ran);
    });
  });
  EXPECT_FALSE(z_ran_seen_by_a);
  EXPECT_TRUE(z_ran);
  EXPECT_EQ(dequeue_result, 0);
  EXPECT_TRUE(q_ran);
  pool.join();
}

TEST(ThreadCoop, DeepestFirstThenOldestFirst) {
  thread_coop pool;
  Log log;
  std::vector<std::future<void>> futs;
  futs.push_back(pool.submit([&] {
    log.add("t1");
    // Queued behind t2, but deeper: runs before it. Its own sub-task is
    // deeper still.
    pool.submit([&] {
      log.add("x");
      pool.submit([&] { log.add("y"); });
    });
  }));
  futs.push_back(pool.submit([&] { log.add("t2"); }));
  futs.push_back(pool.submit([&] { log.add("t3"); }));
  pool.start(noop);  // one worker, started after everything is queued
  for (auto& f : futs) f.get();
  pool.join();
  EXPECT_EQ(log.names, (std::vector<std::string>{"t1", "x", "y", "t2", "t3"}));
}

TEST(ThreadCoop, PrioritizedThreadGoesFirst) {
  thread_coop pool;
  Log log;
  std::vector<std::future<void>> futs;
  futs.push_back(pool.submit([&] { log.add("a"); }));
  futs.push_back(pool.submit([&] { log.add("b"); }));
  std::thread merger([&] {
    thread_coop::prioritize();
    EXPECT_EQ(thread_coop::nesting_level(), -2);
    futs.push_back(pool.submit([&] {
      EXPECT_EQ(thread_coop::nesting_level(), 2);
      log.add("p");
    }));
  });
  merger.join();
  pool.start(noop);
  for (auto& f : futs) f.get();
  pool.join();
  EXPECT_EQ(log.names, (std::vector<std::string>{"p", "a", "b"}));
}

TEST(ThreadCoop, JoinDrainsAndPoolRestarts) {
  thread_coop pool;
  std::atomic<int> ran{0};
  std::atomic<int> starts{0};
  auto start_fn = [&] {
    ++starts;
    // Tasks queued by a start function that does not wait for them.
    for (int i = 0; i < 5; ++i)
      pool.submit([&] {
        ++ran;
        pool.submit([&] { ++ran; });  // queued while the pool drains
      });
  };
  pool.start(start_fn);
  pool.start(start_fn);
  for (int i = 0; i < 10; ++i) pool.submit([&] { ++ran; });
  pool.join();
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(ran.load(), 30);

  // A second round on the same pool: the first new worker has index 0.
  std::atomic<int> index{-5};
  pool.start([&] { index = thread_coop::thread_index(); });
  std::future<void> f = pool.submit([&] { ++ran; });
  pool.join();
  EXPECT_EQ(index.load(), 0);
  EXPECT_EQ(ran.load(), 31);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(ThreadCoop, WorkerIndices) {
  thread_coop pool;
  std::mutex m;
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i)
    pool.start([&] {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(thread_coop::thread_index());
      EXPECT_EQ(thread_coop::nesting_level(), 0);
    });
  pool.join();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

// A task that throws, whether a worker, a helping waiter or nobody's help
// runs it: the thread that ran it goes on, its waiter is released, and the
// exception comes out of that task's future only, once. Tasks submitted
// from outside and from inside a task, at 1 and 8 workers.
TEST(ThreadCoop, ThrowingTaskReachesOnlyItsWaiterOnce) {
  for (int workers : {1, 8}) {
    SCOPED_TRACE(workers);
    thread_coop pool;
    for (int i = 0; i < workers; ++i) pool.start(noop);
    // From a thread that is no worker: a worker runs it.
    std::future<void> outside = pool.submit([] { throw std::runtime_error("outside"); });
    outside.wait();
    std::string what;
    try {
      outside.get();
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "outside");
    // From a task: 40 sub-tasks, every 7th throws its own index; the waiter
    // helps, so it runs some of them itself.
    int delivered = 0, wrong = 0, ran = 0, level_after = 0;
    bool help_threw = false;
    run_and_wait(pool, [&] {
      std::atomic<int> count{0};
      std::vector<std::future<void>> futs;
      for (int i = 0; i < 40; ++i)
        futs.push_back(pool.submit([i, &count] {
          ++count;
          if (i % 7 == 3) throw RuntimeError("task " + std::to_string(i));
        }));
      try {
        pool.help(0);
      } catch (...) {
        help_threw = true;
      }
      level_after = thread_coop::nesting_level();
      for (auto& f : futs) f.wait();
      ran = count.load();
      for (int i = 0; i < 40; ++i) {
        try {
          futs[i].get();
        } catch (const RuntimeError& e) {
          ++delivered;
          if (std::string(e.what()) != "task " + std::to_string(i) || i % 7 != 3) ++wrong;
        }
      }
    });
    // A pool that served failures still serves work.
    std::atomic<int> after{0};
    run_and_wait(pool, [&] { ++after; });
    pool.join();
    EXPECT_FALSE(help_threw);
    EXPECT_EQ(level_after, 1);
    EXPECT_EQ(ran, 40);
    EXPECT_EQ(delivered, 6);  // 3, 10, 17, 24, 31, 38
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(after.load(), 1);
  }
}

TEST(ThreadCoop, EmptyFunctionFailsItsFuture) {
  thread_coop pool;
  pool.start(noop);
  bool caught = false;
  run_and_wait(pool, [&] {
    thread_coop::task_type empty;
    std::future<void> f = empty.promise.get_future();
    pool.enqueue(std::move(empty));
    pool.help(0);
    try {
      f.get();
    } catch (const std::bad_function_call&) {
      caught = true;
    }
  });
  pool.join();
  EXPECT_TRUE(caught);
}

// A start function that throws ends its worker's share: join returns (the
// other workers and the queued tasks done) and rethrows the first failure
// once; the pool then starts again.
TEST(ThreadCoop, ThrowingStartFunctionIsRethrownByJoinOnce) {
  for (int workers : {1, 8}) {
    SCOPED_TRACE(workers);
    thread_coop pool;
    std::atomic<int> ran{0};
    for (int i = 0; i < workers; ++i)
      pool.start([&pool, &ran, i] {
        if (i == 0) {
          pool.submit([&ran] { ++ran; });
          throw RuntimeError("start failed");
        }
      });
    try {
      pool.join();
      ADD_FAILURE() << "join did not rethrow";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "start failed");
    }
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(pool.workers.empty());
    pool.start(noop);
    EXPECT_NO_THROW(pool.join());
  }
}

// wait_each: every task has ended when the first failure in list order
// leaves (a later task that failed first is not the one rethrown).
TEST(ThreadCoop, WaitEachRethrowsFirstInOrderAfterAllEnded) {
  for (int workers : {1, 8}) {
    SCOPED_TRACE(workers);
    testutil::Pool p(workers);
    std::atomic<int> ended{0};
    int ended_at_catch = -1;
    std::string what;
    run_and_wait(p.pool, [&] {
      std::vector<std::future<void>> futs;
      for (int i = 0; i < 16; ++i)
        futs.push_back(p.pool.submit([i, &ended] {
          struct End {
            std::atomic<int>& n;
            ~End() { ++n; }
          } end{ended};
          if (i == 12) throw RuntimeError("late");
          if (i == 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            throw RuntimeError("first");
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }));
      try {
        wait_each(&p.pool, futs);
      } catch (const RuntimeError& e) {
        what = e.what();
        ended_at_catch = ended.load();
      }
    });
    EXPECT_EQ(what, "first");
    EXPECT_EQ(ended_at_catch, 16);
  }
}

TEST(ThreadCoop, DestroyedPoolBreaksQueuedPromises) {
  std::vector<std::future<void>> futs;
  bool ran = false;
  {
    thread_coop pool;
    for (int i = 0; i < 3; ++i) futs.push_back(pool.submit([&] { ran = true; }));
  }
  EXPECT_FALSE(ran);
  for (auto& f : futs) {
    try {
      f.get();
      ADD_FAILURE() << "promise kept";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
}

TEST(ThreadCoop, DestructorJoinsWorkersLeftRunning) {
  std::atomic<int> ran{0};
  {
    thread_coop pool;
    pool.start(noop);
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(ThreadCoop, TreeOfTasksOnTwoWorkers) {
  thread_coop pool;
  std::atomic<int> count{0};
  std::function<void(int)> fan = [&](int depth) {
    ++count;
    if (depth == 4) return;
    std::vector<std::future<void>> futs;
    for (int i = 0; i < 4; ++i) futs.push_back(pool.submit([&fan, depth] { fan(depth + 1); }));
    pool.help(0);
    for (auto& f : futs) f.wait();
    for (auto& f : futs) f.get();
  };
  // Each worker's start function also feeds the pool and waits.
  std::atomic<int> started{0};
  for (int w = 0; w < 2; ++w)
    pool.start([&] {
      ++started;
      fan(1);
    });
  pool.submit([&] { fan(1); }).wait();
  pool.join();
  EXPECT_EQ(started.load(), 2);
  // 1 + 4 + 16 + 64 tasks per tree, three trees.
  EXPECT_EQ(count.load(), 3 * 85);
}

TEST(ThreadCoop, IdleCounterMeasuresBlockedWaits) {
  ResourceProfiler::Counter* idle = ResourceProfiler::counter("coop_test_idle");
  thread_coop pool(idle);
  pool.start(noop);
  int r = -1;
  run_and_wait(pool, [&] {
    thread_coop::task_type t;
    r = pool.dequeue(t, 100);  // nothing queued: blocks until the deadline
  });
  pool.join();
  EXPECT_EQ(r, 0);
  EXPECT_GE(idle->timed_calls.load(), 1u);
}

#ifndef NDEBUG
TEST(ThreadCoopDeathTest, LevelAssertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        thread_coop pool;
        thread_coop::task_type t;
        pool.dequeue(t, 0);
      },
      "nested >= 0");
  EXPECT_DEATH(
      {
        thread_coop pool;
        pool.start([] { thread_coop::prioritize(); });
        pool.join();
      },
      "nested < 0");
}
#endif

}  // namespace

// Keyed tasks go before the keyed tasks with larger keys queued after the
// last unkeyed one; unkeyed tasks stay in FIFO order; a batch keeps its own
// order; a task's sub-tasks carry its key unless a scope sets another.
TEST(ThreadCoop, OrderKeysSortKeyedTasksBetweenUnkeyedOnes) {
  thread_coop pool;
  Log log;
  std::vector<std::future<void>> futs;
  auto add = [&](const std::string& name, uint64_t key) {
    thread_coop::OrderScope scope(key);
    futs.push_back(pool.submit([&log, name] { log.add(name); }));
  };
  futs.push_back(pool.submit([&] { log.add("u1"); }));
  add("a5", 5);
  add("b2", 2);
  futs.push_back(pool.submit([&] { log.add("u2"); }));
  add("c1", 1);
  {
    thread_coop::OrderScope scope(2);
    std::list<thread_coop::task_type> batch;
    for (const char* name : {"d2a", "d2b"}) {
      batch.emplace_back([&log, name] { log.add(name); });
      futs.push_back(batch.back().promise.get_future());
    }
    pool.enqueue(batch);
    EXPECT_TRUE(batch.empty());
  }
  add("e0", 0);
  // Unkeyed again after the scopes ended.
  futs.push_back(pool.submit([&] { log.add("u3"); }));
  {
    // Inside a task of key 3: an unscoped sub-task inherits 3 and goes
    // before a sibling of key 7 queued ahead of it; the key is the task's
    // only while it runs.
    thread_coop::OrderScope scope(3);
    futs.push_back(pool.submit([&] {
      {
        thread_coop::OrderScope inner(7);
        pool.submit([&] { log.add("k7"); });
      }
      pool.submit([&] { log.add("k3"); });
      pool.help(0);
    }));
  }
  pool.start(noop);
  for (auto& f : futs) f.get();
  pool.join();
  EXPECT_EQ(log.names, (std::vector<std::string>{"u1", "b2", "a5", "u2", "e0", "c1", "d2a", "d2b", "u3", "k3", "k7"}));
}

namespace {

// With deeper, a waiter runs the sub-tasks of the tasks at its level but
// never one of those tasks itself: here the sibling queued beside the child
// can only run on the other worker, or on the waiter after its wait.
TEST(ThreadCoop, HelpUntilDeeperTakesGrandchildrenNotChildren) {
  thread_coop pool;
  pool.start(noop);
  pool.start(noop);
  std::atomic<bool> grandchild{false}, inWait{false}, siblingInWait{false};
  int grandchildLevel = -1;
  std::promise<void> granted;
  std::shared_future<void> grantedF = granted.get_future().share();
  run_and_wait(pool, [&] {
    const std::thread::id waiter = std::this_thread::get_id();
    // This task runs at level 1; its sub-tasks go to queue 1.
    std::future<void> child = pool.submit([&] {
      // Holds the other worker until the grandchild ran elsewhere.
      pool.submit([&] {
        grandchildLevel = thread_coop::nesting_level();
        grandchild = true;
        granted.set_value();
        pool.wake();
      });
      grantedF.wait();
    });
    std::future<void> other = pool.submit([&, waiter] {
      if (std::this_thread::get_id() == waiter && inWait.load()) siblingInWait = true;
    });
    inWait = true;
    pool.help_until([&] { return grandchild.load(); }, true);
    inWait = false;
    pool.help(0);
    child.get();
    other.get();
  });
  EXPECT_TRUE(grandchild.load());
  EXPECT_EQ(grandchildLevel, 3);
  EXPECT_FALSE(siblingInWait.load());
  pool.join();
}

// A waiter in help_until runs the tasks queued for it, then sleeps until the
// condition holds; the one worker of the pool is that waiter, so the tasks
// it needs can only run inside its wait.
TEST(ThreadCoop, HelpUntilRunsQueuedTasksThenSleeps) {
  thread_coop pool;
  std::atomic<int> ran{0};
  std::atomic<bool> flag{false};
  std::promise<void> started;
  std::future<void> waiter;
  pool.start([&] {
    // Worker 0 at level 0: three tasks of its own level, then the wait.
    for (int i = 0; i < 3; ++i) pool.submit([&] { ran.fetch_add(1); });
    started.set_value();
    pool.help_until([&] { return flag.load() && ran.load() == 3; });
    EXPECT_EQ(ran.load(), 3);
  });
  started.get_future().wait();
  // Set from a thread the pool did not start; wake ends the sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  flag.store(true);
  pool.wake();
  pool.join();
  EXPECT_EQ(ran.load(), 3);
}

// A non-worker sleeps until a task makes the condition true and wakes it;
// tasks queued while a woken waiter returns still reach an idle worker.
TEST(ThreadCoop, HelpUntilOnANonWorkerAndPassedOnWakeUps) {
  thread_coop pool;
  pool.start(noop);
  pool.start(noop);
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i)
      pool.submit([&] {
        done.fetch_add(1);
        pool.wake();
      });
    pool.help_until([&] { return done.load() == 4; });
    EXPECT_EQ(done.load(), 4);
  }
  pool.join();
}

// Polls cond for up to 30 s; true once it holds.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// idle_takers counts the workers blocked for work that could take the
// caller's tasks: a busy worker drops out, and so does one waiting deeper
// than the caller's queue (it would not take a task queued there).
TEST(ThreadCoop, IdleTakersCountsOnlyWaitersThatCouldRunTheCallersTask) {
  thread_coop pool;
  pool.start(noop);
  pool.start(noop);
  ASSERT_TRUE(eventually([&] { return pool.idle_takers() == 2; }));

  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::future<void> busy = pool.submit([open] { open.wait(); });
  ASSERT_TRUE(eventually([&] { return pool.idle_takers() == 1; }));
  int seenByTask = -1;
  std::future<void> probe = pool.submit([&] { seenByTask = pool.idle_takers(); });
  probe.wait();
  EXPECT_EQ(seenByTask, 0);  // the other worker runs `busy`
  gate.set_value();
  busy.get();
  ASSERT_TRUE(eventually([&] { return pool.idle_takers() == 2; }));

  // One worker waits at level 1 (inside a task): not a taker for level 0.
  std::atomic<bool> stop{false};
  std::future<void> deep = pool.submit([&] {
    thread_coop::task_type t;
    while (!stop.load()) EXPECT_EQ(pool.dequeue(t, 5), 0);  // nothing is queued at level 1
  });
  auto waitingAt = [&](int level) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.taskq[size_t(level)].waiting;
  };
  ASSERT_TRUE(eventually([&] { return waitingAt(1) == 1 && waitingAt(0) == 1; }));
  EXPECT_EQ(pool.idle_takers(), 1);
  // From inside a task (level 1) a worker idle at level 0 counts.
  int deepView = -1;
  stop = true;
  deep.get();
  // The worker that ran `deep` goes back to waiting after its future is set.
  ASSERT_TRUE(eventually([&] { return pool.idle_takers() == 2; }));
  std::future<void> probe2 = pool.submit([&] { deepView = pool.idle_takers(); });
  probe2.wait();
  EXPECT_EQ(deepView, 1);
  pool.join();
}


// Tasks of a group: all have ended when wait returns; the failure handed to
// wait wins, else the first in submission order (not the first to happen);
// a worker waiting inside a task runs the tasks it queued (one worker, so
// nobody else could); without a pool they run at once.
TEST(TaskGroup, WaitsForAllAndRethrowsInSubmissionOrder) {
  for (int workers : {0, 1, 3}) {
    SCOPED_TRACE(workers);
    std::unique_ptr<testutil::Pool> pool(workers ? new testutil::Pool(workers) : nullptr);
    thread_coop* p = pool ? &pool->pool : nullptr;
    std::atomic<int> ran{0};
    {
      TaskGroup g(p);
      for (int i = 0; i < 40; ++i)
        g.submit([&ran, i] {
          // Whichever of tasks 7 and 30 fails first, task 7's failure is
          // the one rethrown.
          if (i == 7) std::this_thread::yield();
          ran.fetch_add(1);
          if (i == 7 || i == 30) throw RuntimeError("task " + std::to_string(i));
        });
      try {
        g.wait();
        ADD_FAILURE() << "no failure rethrown";
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "task 7");
      }
      EXPECT_EQ(ran.load(), 40);
    }
    {
      TaskGroup g(p);
      g.submit([] { throw RuntimeError("task"); });
      try {
        g.wait(std::make_exception_ptr(std::logic_error("caller")));
        ADD_FAILURE() << "no failure rethrown";
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "caller");
      }
    }
    if (!p) continue;
    // Groups inside tasks inside a group, waited for on the workers.
    std::atomic<int> inner{0};
    TaskGroup outer(p);
    for (int i = 0; i < 4; ++i)
      outer.submit([&inner, p] {
        TaskGroup g(p);
        for (int k = 0; k < 8; ++k) g.submit([&inner] { inner.fetch_add(1); });
        g.wait();
      });
    outer.wait();
    EXPECT_EQ(inner.load(), 32);
  }
}

}  // namespace
