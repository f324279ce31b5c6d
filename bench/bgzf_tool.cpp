// bgzf_tool: BGZF compression and decompression through BGZFHandle, for the
// benchmark script.
//
//   bgzf_tool c [-l LEVEL] [-t THREADS] [-b BLOCKS] IN OUT   compress IN to OUT
//   bgzf_tool d IN OUT                           decompress IN to OUT
//
// "-" names standard input or output. THREADS > 1 compresses on a task pool
// of that many workers with BLOCKS blocks in flight per worker (default 8;
// 0: one per worker); 1 compresses on the calling thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/coop.h"
#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"

namespace {

int usage() {
  fprintf(stderr, "usage: bgzf_tool c [-l LEVEL] [-t THREADS] [-b BLOCKS] IN OUT\n       bgzf_tool d IN OUT\n");
  return 2;
}

IOHandle* open_plain(const char* path, bool write) {
  if (strcmp(path, "-") == 0) return new POSIXIOHandle(write ? 1 : 0, write ? 1 : 0);
  IOHandle* h = IOHandle::open(path, write ? "w" : "r");
  if (!h) fprintf(stderr, "bgzf_tool: cannot open %s: %s\n", path, strerror(errno));
  return h;
}

// Plain bytes move in big pieces straight through the descriptors.
int raw_fd(const char* path, bool write) {
  if (strcmp(path, "-") == 0) return write ? 1 : 0;
  int fd = write ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : ::open(path, O_RDONLY);
  if (fd < 0) fprintf(stderr, "bgzf_tool: cannot open %s: %s\n", path, strerror(errno));
  return fd;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

constexpr size_t kChunk = 4 << 20;

// Memory budget for blocks in flight, as the BAM writers pass theirs: a few
// blocks per worker, so that one slow block does not idle the others.
int64_t budget_bytes = 0;
int64_t query_budget(void*, int key) { return key == 0 ? budget_bytes : 0; }

int compress(const char* in, const char* out, int level, int threads, int blocks_per_thread) {
  int ifd = raw_fd(in, false);
  if (ifd < 0) return 1;
  IOHandle* inner = open_plain(out, true);
  if (!inner) return 1;
  BGZFHandle w(inner, level);
  thread_coop pool;
  if (threads > 1) {
    for (int i = 0; i < threads; ++i) pool.start([] {});
    if (blocks_per_thread > 0) budget_bytes = int64_t(threads) * blocks_per_thread * BGZFHandle::kBufferSize;
    if (w.set_async(&pool, nullptr, nullptr, blocks_per_thread > 0 ? &query_budget : nullptr) != 1) {
      fprintf(stderr, "bgzf_tool: asynchronous compression refused\n");
      return 1;
    }
  }
  std::vector<char> buf(kChunk);
  int rc = 0;
  for (;;) {
    ssize_t k = ::read(ifd, buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      fprintf(stderr, "bgzf_tool: read failed: %s\n", strerror(errno));
      rc = 1;
      break;
    }
    if (k == 0) break;
    if (w.write(buf.data(), k) != k) {
      fprintf(stderr, "bgzf_tool: write failed: %s\n", w.error_text());
      rc = 1;
      break;
    }
  }
  if (w.close() != 0) {
    fprintf(stderr, "bgzf_tool: close failed: %s\n", w.error_text());
    rc = 1;
  }
  if (threads > 1) pool.join();
  if (ifd > 0) ::close(ifd);
  return rc;
}

int decompress(const char* in, const char* out) {
  IOHandle* inner = open_plain(in, false);
  if (!inner) return 1;
  int ofd = raw_fd(out, true);
  if (ofd < 0) return 1;
  BGZFHandle r(inner, -1);
  std::vector<char> buf(kChunk);
  int rc = 0;
  for (;;) {
    ssize_t k = r.read(buf.data(), buf.size());
    if (k < 0) {
      fprintf(stderr, "bgzf_tool: read failed: %s\n", r.error_text());
      rc = 1;
      break;
    }
    if (k == 0) break;
    if (!write_all(ofd, buf.data(), k)) {
      fprintf(stderr, "bgzf_tool: write failed: %s\n", strerror(errno));
      rc = 1;
      break;
    }
  }
  if (ofd > 1 && ::close(ofd) != 0) rc = 1;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char mode = argv[1][0];
  int level = -1, threads = 1, blocks = 8, i = 2;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1]; i += 2) {
    if (strcmp(argv[i], "-l") == 0)
      level = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "-t") == 0)
      threads = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "-b") == 0)
      blocks = atoi(argv[i + 1]);
    else
      return usage();
  }
  if (argc - i != 2) return usage();
  if (mode == 'c') return compress(argv[i], argv[i + 1], level, threads, blocks);
  if (mode == 'd') return decompress(argv[i], argv[i + 1]);
  return usage();
}
