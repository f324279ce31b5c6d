#include "base/coop.h"

#include <sched.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <exception>
#include <iterator>
#include <new>

#include "base/allocator.h"
#include "base/exception.h"

namespace {

// Both -1 on threads that no pool started.
thread_local int t_worker_index = -1;
thread_local int nested = -1;
// The order key of the task the thread runs (or of its OrderScope).
thread_local uint64_t t_order = thread_coop::kNoOrder;

}  // namespace

thread_coop::thread_coop(ResourceProfiler::Counter* idle)
    : taskq(kLevels), participants(1), idle_counter(idle) {}

thread_coop::~thread_coop() {
  // A joinable std::thread would end the process when destroyed. An owner
  // that did not join gives up the start functions' failure.
  if (!workers.empty()) {
    try {
      join();
    } catch (...) {
    }
  }
}

void thread_coop::wake_all_locked() {
  for (Level& lv : taskq) lv.cond.notify_all();
}

void thread_coop::start(const std::function<void()>& fn) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    participants += 1;
  }
  int index = static_cast<int>(workers.size());
  try {
    // The new thread's allocator arena, with room for a few other threads
    // started meanwhile, made while a failure can still be reported.
    if (!reserve_thread_arenas(live_thread_count() + 4)) throw std::bad_alloc();
    workers.emplace_back(&thread_coop::worker, this, fn, index);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    participants -= 1;
    throw;
  }
}

void thread_coop::worker(std::function<void()> fn, int index) {
  t_worker_index = index;
  nested = 0;
  std::exception_ptr failure;
  try {
    fn();
  } catch (...) {
    failure = std::current_exception();
  }
  // Even a start function that failed ends its share, so that join returns.
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (failure && !start_failure) start_failure = failure;
    participants -= 1;
    if (participants <= 0) wake_all_locked();
  }
  help(-1);
}

thread_coop::OrderScope::OrderScope(uint64_t key) : saved(t_order) { t_order = key; }

thread_coop::OrderScope::~OrderScope() { t_order = saved; }

int thread_coop::submit_level() const {
  // Tasks nested deeper than the levels would index past the queue list.
  const int level = nested >= 0 ? nested : -nested - 1;
  if (level >= (int)taskq.size())
    throw RuntimeError(err_msg("Task nesting level %d exceeds the pool's %d levels\n", level, (int)taskq.size()));
  return level;
}

void thread_coop::insert_locked(std::list<task_type>& tasks, int level) {
  if (tasks.empty()) return;
  // Wake the deepest waiters that may run the tasks, one per task; a level
  // whose waiters were all woken passes the rest on to the levels above.
  int woken[kLevels] = {};
  for (size_t k = tasks.size(); k > 0; --k) {
    int i = level;
    while (i >= 0 && taskq[i].waiting <= woken[i]) --i;
    if (i < 0) break;
    taskq[i].cond.notify_one();
    woken[i] += 1;
  }
  std::list<task_type>& q = taskq[level].tasks;
  auto at = q.end();
  const uint64_t key = tasks.front().order;
  if (key != kNoOrder)
    while (at != q.begin()) {
      auto prev = std::prev(at);
      if (prev->order == kNoOrder || prev->order <= key) break;
      at = prev;
    }
  q.splice(at, tasks);
}

void thread_coop::enqueue(task_type&& task) {
  const int level = submit_level();
  task.order = t_order;
  std::list<task_type> one;
  one.push_back(std::move(task));
  std::lock_guard<std::mutex> lock(mutex);
  insert_locked(one, level);
}

void thread_coop::enqueue(std::list<task_type>& tasks) {
  const int level = submit_level();
  for (task_type& t : tasks) t.order = t_order;
  std::lock_guard<std::mutex> lock(mutex);
  insert_locked(tasks, level);
}

std::future<void> thread_coop::submit(const std::function<void()>& fn) {
  task_type task(fn);
  std::future<void> fut = task.promise.get_future();
  enqueue(std::move(task));
  return fut;
}

int thread_coop::dequeue(task_type& task, int timeout_ms) {
  assert(nested >= 0);
  const int level = nested;
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms >= 0 ? timeout_ms : 0);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (int r = take_locked(task, level)) return r;
    if (timeout_ms >= 0 && (timeout_ms == 0 || clock::now() >= deadline)) return 0;
    if (participants < 1) return 0;
    // Nothing can ever be queued deeper than the last level.
    if (level >= (int)taskq.size()) return 0;
    Level& lv = taskq[level];
    lv.waiting += 1;
    {
      ResourceProfiler::Timer idle(idle_counter);
      if (timeout_ms >= 0)
        lv.cond.wait_until(lock, deadline);
      else
        lv.cond.wait_for(lock, std::chrono::hours(1));
    }
    lv.waiting -= 1;
  }
}

int thread_coop::take_locked(task_type& task, int level) {
  for (int i = (int)taskq.size() - 1; i >= level; --i) {
    std::list<task_type>& q = taskq[i].tasks;
    if (!q.empty()) {
      task = std::move(q.front());
      q.pop_front();
      return i + 1;
    }
  }
  return 0;
}

void thread_coop::run_task(task_type& task, int r) {
  struct Restore {
    int saved;
    uint64_t order;
    ~Restore() {
      nested = saved;
      t_order = order;
    }
  } restore{nested, t_order};
  nested = r;
  t_order = task.order;
  std::exception_ptr failure;
  try {
    task.func();
  } catch (...) {
    failure = std::current_exception();
  }
  // Release what the work captured before its waiter resumes.
  task.func = nullptr;
  // The waiter is released either way; a failure reaches it through get().
  if (failure)
    task.promise.set_exception(failure);
  else
    task.promise.set_value();
}

void thread_coop::help(int timeout_ms) {
  if (nested < 0) {
    sched_yield();
    return;
  }
  task_type task;
  for (;;) {
    int r = dequeue(task, timeout_ms);
    if (r == 0) break;
    run_task(task, r);
  }
}

void thread_coop::help_until(const std::function<bool()>& ready, bool deeper) {
  bool slept = false;
  for (;;) {
    task_type task;
    int r = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (ready()) {
        // A wake-up meant for a queued task may have reached this thread.
        if (slept)
          for (const Level& lv : taskq)
            if (!lv.tasks.empty()) {
              wake_all_locked();
              break;
            }
        return;
      }
      // Taking only deeper tasks is waiting as a thread one level down.
      const int level = nested >= 0 && deeper ? nested + 1 : nested;
      if (level >= 0) r = take_locked(task, level);
      if (r == 0) {
        ResourceProfiler::Timer idle(idle_counter);
        if (level >= 0 && level < (int)taskq.size()) {
          Level& lv = taskq[level];
          lv.waiting += 1;
          lv.cond.wait(lock);
          lv.waiting -= 1;
        } else {
          wake_cond.wait(lock);
        }
        slept = true;
        continue;
      }
    }
    run_task(task, r);
  }
}

int thread_coop::idle_takers() {
  // A task queued at level n is taken by threads waiting at level n or below.
  const int level = nested >= 0 ? nested : -nested - 1;
  std::lock_guard<std::mutex> lock(mutex);
  int n = 0;
  for (int i = 0; i <= level && i < (int)taskq.size(); ++i) n += taskq[i].waiting;
  return n;
}

void thread_coop::wake() {
  std::lock_guard<std::mutex> lock(mutex);
  wake_all_locked();
  wake_cond.notify_all();
}

void thread_coop::prioritize() {
  assert(nested < 0);
  nested -= 1;
}

int thread_coop::thread_index() { return t_worker_index; }

int thread_coop::nesting_level() { return nested; }

void thread_coop::join() {
  sched_yield();
  {
    std::lock_guard<std::mutex> lock(mutex);
    participants -= 1;
    if (participants <= 0) wake_all_locked();
  }
  for (std::thread& t : workers) t.join();
  workers.clear();
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(mutex);
    participants += 1;
    failure = std::move(start_failure);
    start_failure = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void run_each(thread_coop* pool, size_t count, const std::function<void(size_t)>& f) {
  if (!pool || count < 2) {
    for (size_t i = 0; i < count; ++i) f(i);
    return;
  }
  std::atomic<size_t> left{count};
  std::vector<std::exception_ptr> errors(count);
  std::list<thread_coop::task_type> tasks;
  for (size_t i = 0; i < count; ++i)
    tasks.emplace_back([&f, &left, &errors, pool, i] {
      try {
        f(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
      if (left.fetch_sub(1) == 1) pool->wake();
    });
  pool->enqueue(tasks);
  pool->help_until([&left] { return left.load() == 0; });
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

void run_each(thread_coop* pool, std::vector<std::function<void()>>& tasks) {
  run_each(pool, tasks.size(), [&tasks](size_t i) { tasks[i](); });
}

void wait_each(thread_coop* pool, std::vector<std::future<void>>& futures) {
  for (std::future<void>& f : futures) {
    if (pool) pool->help(0);
    f.wait();
  }
  for (std::future<void>& f : futures) f.get();
}

TaskGroup::~TaskGroup() { block(); }

void TaskGroup::submit(std::function<void()> fn) {
  errors.emplace_back();
  std::exception_ptr* error = &errors.back();
  if (!pool) {
    try {
      fn();
    } catch (...) {
      *error = std::current_exception();
    }
    return;
  }
  left.fetch_add(1);
  try {
    thread_coop::task_type task([fn = std::move(fn), error, this, p = pool]() mutable {
      try {
        fn();
      } catch (...) {
        *error = std::current_exception();
      }
      // What the work captured goes before the waiter may resume.
      fn = nullptr;
      if (left.fetch_sub(1) == 1) p->wake();
    });
    pool->enqueue(std::move(task));
  } catch (...) {
    left.fetch_sub(1);
    throw;
  }
}

void TaskGroup::block() {
  if (pool && left.load() != 0) pool->help_until([this] { return left.load() == 0; });
}

void TaskGroup::wait(std::exception_ptr failure) {
  block();
  for (const std::exception_ptr& e : errors)
    if (!failure && e) failure = e;
  errors.clear();
  if (failure) std::rethrow_exception(failure);
}
