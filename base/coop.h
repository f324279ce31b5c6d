// thread_coop: the shared task pool.
//
// The owner starts workers; each first runs a start function of its own and
// then serves queued tasks. Tasks wait in one FIFO queue per nesting level: a
// task submitted from level n goes to queue n and runs at level n + 1, so its
// own sub-tasks land one queue deeper. A thread waiting for sub-tasks helps:
// it runs queued tasks at its own level or deeper until its futures are ready.
// Idle workers always take the deepest task first.
//
// A task may carry an order key (OrderScope): it is queued before the tasks
// of its level with a larger key that were queued after the last task
// without one, so that among keyed work the smaller key runs first; tasks
// without a key keep plain FIFO order and are never overtaken. The tasks a
// keyed task submits carry its key.
//
// Calling convention for waiting on sub-tasks:
//
//   std::vector<std::future<void>> futs;
//   for (...) futs.push_back(pool.submit([&] { ... }));
//   pool.help(0);
//   for (auto& f : futs) f.wait();
//
// A task that throws does not leave the thread that runs it: its exception
// is stored in the task's promise, so the future's get() rethrows it to the
// waiter (whose wait() returns as for any task that ended). A start function
// that throws ends its worker's share of the work as if it had returned; the
// first such failure is rethrown by join().
//
// Non-worker threads (nesting level -1, or -2 after prioritize()) submit to
// queue 0 (or 1); their help() only yields the processor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/profiler.h"

class thread_coop;

// The largest thread count the programs take (-t): a pool far past any
// machine's cores only fails to start its threads.
constexpr int kMaxThreadCount = 4096;

// Runs f(0), ..., f(count - 1) on pool and waits for all of them, running
// queued tasks meanwhile; without a pool (or for one task) they run here in
// order. Every task has ended before the first failure in index order is
// rethrown.
void run_each(thread_coop* pool, size_t count, const std::function<void(size_t)>& f);
// The same over a list of tasks.
void run_each(thread_coop* pool, std::vector<std::function<void()>>& tasks);

// Waits for every future of tasks submitted to pool (helping before each
// wait), then rethrows the first failure in list order: no task is still
// running when a failure leaves, so tasks may use the caller's frame.
void wait_each(thread_coop* pool, std::vector<std::future<void>>& futures);

// Tasks that one caller hands to the pool one by one while it goes on
// working, then waits for together (run_each where the tasks are known at
// once). The waiting thread runs queued tasks it may take and sleeps while
// there is none; the last task to end wakes it.
class TaskGroup {
 public:
  explicit TaskGroup(thread_coop* pool) : pool(pool) {}
  // Waits for tasks still running (their failures are dropped).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Queues fn on the pool; without a pool it runs here at once.
  void submit(std::function<void()> fn);
  // Waits for every task, then rethrows failure or else the first failure
  // in submission order.
  void wait(std::exception_ptr failure = nullptr);

 private:
  void block();
  thread_coop* pool;
  std::atomic<size_t> left{0};
  std::deque<std::exception_ptr> errors;  // one per task; references stay valid as it grows
};

class thread_coop {
 public:
  // One queued task: the work and the promise fulfilled when it returns (or
  // given its exception).
  struct task_type {
    std::function<void()> func;
    std::promise<void> promise;
    uint64_t order = kNoOrder;  // the order key (kNoOrder: none)

    task_type() = default;
    explicit task_type(std::function<void()> f) : func(std::move(f)) {}
    task_type(task_type&&) = default;
    task_type& operator=(task_type&&) = default;
    task_type(const task_type&) = delete;
    task_type& operator=(const task_type&) = delete;
  };

  // One queue level.
  struct Level {
    std::list<task_type> tasks;
    std::condition_variable cond;
    int waiting = 0;  // threads blocked on cond
  };

  static constexpr int kLevels = 8;
  static constexpr uint64_t kNoOrder = ~uint64_t(0);

  // Sets the order key of the tasks the calling thread submits while it
  // lives (the thread's earlier key comes back at its end).
  class OrderScope {
   public:
    explicit OrderScope(uint64_t key);
    ~OrderScope();
    OrderScope(const OrderScope&) = delete;
    OrderScope& operator=(const OrderScope&) = delete;

   private:
    uint64_t saved;
  };

  // idle: optional counter that accumulates the time workers spend blocked.
  explicit thread_coop(ResourceProfiler::Counter* idle = nullptr);
  // Queued tasks are dropped without running (their promises break). Owners
  // join first; workers still attached are joined here (a start function's
  // failure is then dropped).
  ~thread_coop();
  thread_coop(const thread_coop&) = delete;
  thread_coop& operator=(const thread_coop&) = delete;

  // Launches a worker that runs fn, then serves tasks until shutdown.
  void start(const std::function<void()>& fn);
  // Queues a task at the caller's level. Throws RuntimeError (naming the
  // level) from a task nested deeper than the last level.
  void enqueue(task_type&& task);
  // Queues every task of the list under one hold of the lock, in list
  // order; the list is left empty.
  void enqueue(std::list<task_type>& tasks);
  // Queues a copy of fn; the future becomes ready when it has run.
  std::future<void> submit(const std::function<void()>& fn);
  // Takes the next task the caller may run (deepest first, at or below its
  // level). Returns the task's level + 1, or 0 when none was taken within
  // timeout_ms (-1: wait until the pool shuts down).
  int dequeue(task_type& task, int timeout_ms);
  // Runs queued tasks until dequeue(timeout_ms) returns 0. Only yields on
  // threads that are not workers.
  void help(int timeout_ms);
  // Runs queued tasks the caller may run until ready() holds, and sleeps
  // while there is none; enqueue and wake() end the sleep. ready() is called
  // with the pool's mutex held, so it must be cheap and take no pool lock.
  // Whoever makes ready() true calls wake() afterwards.
  // With deeper, only tasks queued below the caller's level are taken (the
  // sub-tasks of tasks running at that level), never a task of the caller's
  // own queue, which could hold the caller long after ready() holds.
  void help_until(const std::function<bool()>& ready, bool deeper = false);
  // Wakes every thread sleeping in help_until.
  void wake();
  // Threads now blocked waiting for work that could take a task the caller
  // queued: a hint for callers that hand work to the pool only when someone
  // is free to run it.
  int idle_takers();
  // Gives a non-worker thread's later tasks precedence over level 0 tasks.
  static void prioritize();
  // The calling thread's worker index, -1 on threads no pool started.
  static int thread_index();
  // The calling thread's nesting level (-1 / -2 on non-workers).
  static int nesting_level();
  // Ends the owner's share, waits for every worker to finish its start
  // function and for the queues to drain, and joins the workers. start() may
  // be called again afterwards. Then rethrows the first exception a start
  // function threw since the last join, if any.
  void join();

  // Body of every worker thread: runs fn as worker `index`, then serves
  // tasks until the pool shuts down and is empty.
  void worker(std::function<void()> fn, int index);

  // State. Everything but `workers` is guarded by `mutex`; `workers` is
  // changed only by the owner (start, join) and may be read by components
  // that size their work to the pool (workers.size()).
  std::mutex mutex;
  std::vector<Level> taskq;  // kLevels levels, never resized
  std::vector<std::thread> workers;
  int participants;  // parties that may still submit outer work
  ResourceProfiler::Counter* idle_counter;
  std::exception_ptr start_failure;  // the first start function's exception, for join

 private:
  void wake_all_locked();
  // Queues tasks (one key, taken from the first) at level; lock held.
  void insert_locked(std::list<task_type>& tasks, int level);
  int submit_level() const;
  // Takes the deepest queued task at or below level; its level + 1, or 0.
  int take_locked(task_type& task, int level);
  // Runs a task taken at result r of take_locked.
  static void run_task(task_type& task, int r);

  std::condition_variable wake_cond;  // non-workers in help_until
};
