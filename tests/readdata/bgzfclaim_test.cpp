// Asynchronous BGZF writing when no worker is free to compress: the writer
// compresses its queued blocks itself, the file equals the synchronous one,
// and the tasks left queued for those blocks do nothing when they finally
// run, even after the writer is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/coop.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "support/test_pool.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

constexpr int kBlock = BGZFHandle::kMaxBlockData;

BGZFHandle* open_writer(const std::string& path) {
  IOHandle* inner = IOHandle::open(path.c_str(), "w");
  EXPECT_NE(inner, nullptr) << strerror(errno);
  return new BGZFHandle(inner, -1);
}

struct Calls {
  std::vector<std::pair<int64_t, int64_t>> seen;
  static void callback(void* user, int64_t provisional, int64_t real) {
    static_cast<Calls*>(user)->seen.emplace_back(provisional, real);
  }
};

// Writes data in uneven pieces.
void write_all(BGZFHandle* w, const std::string& data) {
  size_t pos = 0, step = 5;
  while (pos < data.size()) {
    size_t k = std::min(data.size() - pos, step);
    ASSERT_EQ(w->write(data.data() + pos, k), static_cast<ssize_t>(k));
    pos += k;
    step = step * 11 % 30011 + 1;
  }
}

// The only worker of the pool is held by a task until released.
struct HeldPool {
  testutil::Pool pool{1};
  std::promise<void> release;
  std::promise<void> holding;
  HeldPool() {
    std::shared_future<void> go = release.get_future().share();
    pool.pool.submit([this, go] {
      holding.set_value();
      go.wait();
    });
    holding.get_future().wait();
  }
  ~HeldPool() { let_go(); }
  void let_go() {
    if (released) return;
    released = true;
    release.set_value();
  }
  bool released = false;
};

}  // namespace

TEST(BgzfClaim, WriterWithEveryWorkerBusyCompressesItsOwnBlocks) {
  TempDir tmp;
  const std::string data = testutil::random_text(12 * kBlock + 777, 515);
  {
    std::unique_ptr<BGZFHandle> w(open_writer(tmp.file("sync.gz")));
    write_all(w.get(), data);
    ASSERT_EQ(w->close(), 0);
  }

  HeldPool held;
  Calls calls;
  {
    // One block in flight and no worker to take it: every block is
    // compressed by this thread, which is not a worker of the pool.
    std::unique_ptr<BGZFHandle> w(open_writer(tmp.file("async.gz")));
    ASSERT_EQ(w->set_async(&held.pool.pool, &Calls::callback, &calls, nullptr), 1);
    ASSERT_EQ(w->async_block_count(), 1);
    write_all(w.get(), data);
    ASSERT_EQ(w->close(), 0) << w->error_text();
  }
  // The writer is gone; its blocks' tasks are still queued and now run.
  held.let_go();
  held.pool.pool.join();

  EXPECT_TRUE(testutil::read_file(tmp.file("async.gz")) == testutil::read_file(tmp.file("sync.gz")));
  // One callback per full block in order, each with the block's real
  // address, then the one for the partial block at the end.
  ASSERT_EQ(calls.seen.size(), 14u);
  int64_t address = 0;
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(calls.seen[i].first, static_cast<int64_t>(i) << 16 | kBlock) << i;
    EXPECT_EQ(calls.seen[i].second >> 16, address) << i;
    EXPECT_GT(calls.seen[i + 1].second >> 16, address) << i;
    address = calls.seen[i + 1].second >> 16;
  }
  EXPECT_EQ(calls.seen[12].first, int64_t(12) << 16 | 777);
  EXPECT_EQ(calls.seen[13].first, int64_t(13) << 16);
}

// Engines that run as tasks of the pool they compress on: every worker
// writes its own stream, so no worker is free, and each finishes.
TEST(BgzfClaim, WritersOnEveryWorkerFinishWithTheirOwnBytes) {
  TempDir tmp;
  constexpr int kWriters = 3;
  std::vector<std::string> data;
  for (int i = 0; i < kWriters; ++i) data.push_back(testutil::random_text(9 * kBlock + 1000 * i, 600 + i));
  for (int i = 0; i < kWriters; ++i) {
    std::unique_ptr<BGZFHandle> w(open_writer(tmp.file("sync" + std::to_string(i) + ".gz")));
    write_all(w.get(), data[i]);
    ASSERT_EQ(w->close(), 0);
  }
  {
    testutil::Pool pool(kWriters);
    std::vector<std::future<void>> done;
    std::vector<int> results(kWriters, -9);
    for (int i = 0; i < kWriters; ++i)
      done.push_back(pool.pool.submit([&, i] {
        std::unique_ptr<BGZFHandle> w(open_writer(tmp.file("async" + std::to_string(i) + ".gz")));
        if (w->set_async(&pool.pool, nullptr, nullptr, nullptr) != 1) return;
        write_all(w.get(), data[i]);
        results[i] = w->close();
      }));
    for (auto& f : done) f.get();
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(results[i], 0) << i;
  }
  for (int i = 0; i < kWriters; ++i)
    EXPECT_TRUE(testutil::read_file(tmp.file("async" + std::to_string(i) + ".gz")) ==
                testutil::read_file(tmp.file("sync" + std::to_string(i) + ".gz")))
        << i;
}
