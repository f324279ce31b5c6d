// Throughput of the relay of Ferrovar's in-process scoring: the relay thread
// follows a file into one end of a socket pair while a reader drains the
// other end, as the scorer does.
//
//   ferrovar_relay_tool FILE MB
//
// Two runs over MB megabytes of VCF-like text: "static" (the file complete
// before the relay starts: the copy alone) and "growing" (a writer appends
// 256 KiB pieces while the relay follows; the finish byte goes after the
// last piece). Prints per run: the bytes that arrived, seconds and MB/s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "algo/vcall/ferrovar/Ferrovar.h"
#include "base/exception.h"

namespace {

std::string piece(size_t n, unsigned seed) {
  // Lines that look like VCF records.
  std::string s;
  s.reserve(n + 256);
  unsigned x = seed * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    char line[256];
    snprintf(line, sizeof line,
             "chr1\t%u\t.\tA\tC\t%u.77\t.\tAC=1;AF=0.5;AN=2;DP=%u;FS=1.2;MQ=60.00;QD=9.1\tGT:AD:DP:GQ:PL\t0/1:%u,%u:%u:99:%u,0,%u\n",
             x >> 8, x % 900, x % 60, x % 30, x % 31, x % 60, x % 999, x % 777);
    s += line;
  }
  s.resize(n);
  return s;
}

double runOnce(const std::string& path, size_t bytes, bool growing) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    perror(path.c_str());
    exit(1);
  }
  const size_t step = 256 * 1024;
  const std::string block = piece(step, 7);
  if (!growing) {
    for (size_t done = 0; done < bytes; done += step) fwrite(block.data(), 1, std::min(step, bytes - done), f);
    fflush(f);
  }
  AlgoContext ctx;
  Ferrovar::ModelApply m(ctx, "Ferrovar", path, "/dev/null", "");
  size_t got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::string buf(1 << 16, '\0');
    for (;;) {
      const ssize_t n = read(m.sockets[1], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
  });
  std::thread relay([&] { m.relay(); });
  if (growing) {
    for (size_t done = 0; done < bytes; done += step) {
      fwrite(block.data(), 1, std::min(step, bytes - done), f);
      fflush(f);
    }
  }
  fclose(f);
  const char byte = 1;
  if (write(m.sockets[1], &byte, 1) != 1) {
    perror("finish byte");
    exit(1);
  }
  relay.join();
  reader.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (got != bytes) {
    fprintf(stderr, "relay delivered %zu of %zu bytes\n", got, bytes);
    exit(1);
  }
  printf("%s %zu %.3f %.1f\n", growing ? "growing" : "static", got, s, double(got) / 1e6 / s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ferrovar_relay_tool FILE MB\n");
    return 2;
  }
  const size_t bytes = size_t(atol(argv[2])) << 20;
  try {
    runOnce(argv[1], bytes, false);
    runOnce(argv[1], bytes, true);
  } catch (const Exception& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  unlink(argv[1]);
  return 0;
}
