// The admission gate of streamed joint genotyping: twelve walkers hand in
// shard results against a deliberately slow consumer; results are admitted
// in serial order, never more than six wait, and every walker finishes.
#include "algo/vcall/GVCFStreamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(StreamAdmission, TwelveWalkersSlowConsumer) {
  StreamAdmission gate;
  const int32_t shards = 120;
  std::mutex m;
  std::vector<int32_t> admitted;     // serials admitted so far
  std::vector<int64_t> rank(shards + 1, -1);  // admission rank of each serial
  std::atomic<int32_t> nextShard{1};
  std::atomic<int32_t> maxPending{0};
  std::vector<std::thread> walkers;
  for (int w = 0; w < 12; ++w) {
    walkers.emplace_back([&, w] {
      for (;;) {
        const int32_t s = nextShard.fetch_add(1);
        if (s > shards) return;
        // Walkers finish their shards out of order.
        std::this_thread::sleep_for(std::chrono::microseconds(((s * 7919 + w) % 13) * 150));
        const int64_t r = gate.admit(s);
        std::lock_guard<std::mutex> lk(m);
        rank[static_cast<size_t>(s)] = r;
        admitted.push_back(s);
        maxPending = std::max(maxPending.load(), gate.pending());
      }
    });
  }
  // The merge thread: takes results strictly in serial order, slowly.
  int32_t taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (taken < shards && std::chrono::steady_clock::now() < deadline) {
    bool ready;
    {
      std::lock_guard<std::mutex> lk(m);
      ready = std::find(admitted.begin(), admitted.end(), taken + 1) != admitted.end();
    }
    if (!ready) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gate.release();
    ++taken;
  }
  for (std::thread& t : walkers) t.join();
  ASSERT_EQ(taken, shards);
  ASSERT_EQ(admitted.size(), static_cast<size_t>(shards));
  for (int32_t s = 1; s <= shards; ++s) EXPECT_EQ(rank[static_cast<size_t>(s)], s - 1) << s;
  EXPECT_LE(maxPending.load(), StreamAdmission::kMaxPending);
  EXPECT_EQ(maxPending.load(), StreamAdmission::kMaxPending);  // the consumer is slow enough to fill it
  EXPECT_EQ(gate.pending(), 0);
}

TEST(StreamAdmission, EarlierSerialsPassAtOnce) {
  StreamAdmission gate;
  gate.admit(0);  // below the first serial: no wait
  gate.admit(1);
  EXPECT_EQ(gate.pending(), 2);
  gate.release();
  gate.release();
  gate.release();  // never below zero
  EXPECT_EQ(gate.pending(), 0);
}

}  // namespace
