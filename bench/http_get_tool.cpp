// Timed reads through the HTTP client, for http-bench.
//   http_get_tool whole URL            one GET of the whole object
//   http_get_tool ranges URL N SIZE    N sequential ranged GETs of SIZE bytes
//   http_get_tool file URL             the object read through IOHandle::open
//   http_get_tool small URL N          N refills of a few bytes through
//                                      IOHandle::open (each one ranged GET: the
//                                      fixed cost of a GET on a kept connection)
// whole and ranges hand each body to a consumer that counts and drops it,
// as curl -o /dev/null does; whole-kept keeps the body in the response.
// Prints "seconds bytes requests".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "readdata/iohandle.h"

namespace {

// Counts the bytes of a body and drops them, reusing one piece of memory.
class DiscardSink : public HTTPBodySink {
 public:
  bool start(const HTTPResponse&) override { return true; }
  char* space(size_t* n) override {
    *n = std::min(*n, sizeof piece_);
    return piece_;
  }
  bool put(size_t n) override {
    bytes += static_cast<long long>(n);
    return true;
  }
  long long bytes = 0;

 private:
  char piece_[1 << 20];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s whole|whole-kept|ranges|file URL [N SIZE]\n", argv[0]);
    return 1;
  }
  setup_storage_client();
  std::string mode = argv[1];
  auto t0 = std::chrono::steady_clock::now();
  long long bytes = 0, requests = 0;
  if (mode == "file") {
    std::unique_ptr<IOHandle> h(IOHandle::open(argv[2], "r"));
    if (!h) {
      perror(argv[2]);
      return 1;
    }
    static char buf[1 << 20];
    ssize_t n;
    while ((n = h->read(buf, sizeof buf)) > 0) bytes += n;
    if (n < 0) return 1;
    requests = (h->size() + (1 << 20) - 1) / (1 << 20) + 1;
  } else if (mode == "small") {
    std::unique_ptr<IOHandle> h(IOHandle::open(argv[2], "r"));
    if (!h || argc < 4) {
      perror(argv[2]);
      return 1;
    }
    long n = atol(argv[3]);
    if (n < 1 || n >= h->size()) return 1;
    // Each seek lands just before what the last refill brought in, so every
    // read is a refill of the few bytes from there to the end.
    t0 = std::chrono::steady_clock::now();
    char c;
    for (long i = 1; i <= n; ++i) {
      if (h->seek(h->size() - i, SEEK_SET) < 0 || h->read(&c, 1) != 1) return 1;
      ++bytes;
    }
    requests = n;
  } else {
    long n = mode == "ranges" && argc > 4 ? atol(argv[3]) : 1;
    long size = mode == "ranges" && argc > 4 ? atol(argv[4]) : 0;
    HTTPRequest q;
    q.set_url(argv[2]);
    auto sink = std::make_unique<DiscardSink>();
    if (mode != "whole-kept") q.body_sink = sink.get();
    for (long i = 0; i < n; ++i) {
      if (size > 0)
        q.headers["Range"] = "bytes=" + std::to_string(i * size) + "-" + std::to_string(i * size + size - 1);
      HTTPResponse r;
      if (!storage_client->request(q, r, default_auth) || r.status / 100 != 2) {
        fprintf(stderr, "request %ld failed: %d %s\n", i, r.status, r.reason.c_str());
        return 1;
      }
      bytes += static_cast<long long>(r.content.size());
      ++requests;
    }
    bytes += sink->bytes;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("%.6f %lld %lld\n", s, bytes, requests);
  return 0;
}
