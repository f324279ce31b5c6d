// The relay of Ferrovar's in-process scoring alone: a file that grows in
// steps while the relay runs, a finish byte sent while unread bytes remain
// and waits interrupted by signals all arrive complete and in order at the
// other end of the socket pair, which then sees the end of its input.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "algo/vcall/ferrovar/Ferrovar.h"
#include "support/test_util.h"

namespace {

void onSignal(int) {}

std::string drain(int fd) {
  std::string got;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

void append(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "ab");
  ASSERT_TRUE(f);
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  fclose(f);
}

TEST(FerrovarRelay, GrowingFileFinishByteAndInterruptions) {
  // Signals without SA_RESTART make the relay's waits fail with EINTR.
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  testutil::TempDir dir;
  const std::string path = dir.file("calls.vcf");
  testutil::write_file(path, "");
  AlgoContext ctx;
  Ferrovar::ModelApply m(ctx, "Ferrovar", path, dir.file("scored.vcf"), "model.bundle");
  std::string expect;
  std::atomic<bool> relayDone{false};
  std::thread relay([&] {
    m.relay();
    relayDone = true;
  });
  std::string got;
  std::thread reader([&] { got = drain(m.sockets[1]); });
  for (int step = 0; step < 20; ++step) {
    const std::string piece = testutil::random_text(size_t(1000 + 7919 * step), unsigned(step));
    append(path, piece);
    expect += piece;
    pthread_kill(relay.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(step % 3 == 0 ? 25 : 1));
  }
  EXPECT_FALSE(relayDone);  // a temporary end of the file never stops it
  // The last piece (larger than one relay block) and the finish byte at once.
  const std::string tail = testutil::random_text(300000, 99);
  append(path, tail);
  expect += tail;
  const char byte = 1;
  ASSERT_EQ(write(m.sockets[1], &byte, 1), 1);
  relay.join();
  reader.join();
  EXPECT_TRUE(relayDone);
  EXPECT_EQ(m.sockets[0], -1);  // end 0 closed by the relay
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect);
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
