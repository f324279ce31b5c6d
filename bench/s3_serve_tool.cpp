// The scripted S3 server of the network tests, serving a folder for
// remote-read-bench: HEAD and ranged GET over TLS on 127.0.0.1.
//   s3_serve_tool ROOT CERT KEY PORT COUNT_LOG SIGNED_LOG
// Objects are the files directly in ROOT ("/name"). Every request must carry
// an AWS4-HMAC-SHA256 Authorization (else 403). Each request adds
// "connection method" to COUNT_LOG and one JSON line (method, host, target,
// headers as sent) to SIGNED_LOG, for the independent signature checker
// (tests/readdata/data/check_signatures.py). Runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/http/cloud.h"
#include "support/http_test_server.h"

using namespace nettest;

namespace {

std::string g_root;
std::mutex g_log_mutex;
FILE* g_count_log = nullptr;
FILE* g_signed_log = nullptr;

void log_request(const Request& q) {
  nlohmann::json h = nlohmann::json::array();
  for (auto& [k, v] : q.header_list) h.push_back({k, v});
  nlohmann::json j = {{"method", q.method}, {"host", q.header("Host")}, {"target", q.target}, {"headers", h}};
  std::string line = j.dump();
  std::lock_guard<std::mutex> g(g_log_mutex);
  fprintf(g_count_log, "%d %s\n", q.connection, q.method.c_str());
  fflush(g_count_log);
  fprintf(g_signed_log, "%s\n", line.c_str());
}

// Sends the head and bytes [a, b] of the open file, the head in the same
// write as the first piece; 64 KiB pieces, so sending starts at once (as a
// web server's output buffers do).
bool send_range(Conn& c, int fd, const std::string& head, long a, long b) {
  thread_local std::string piece;
  const long chunk = 64 << 10;
  piece = head;
  for (long at = a; at <= b;) {
    long n = std::min(chunk, b - at + 1);
    size_t start = piece.size();
    piece.resize(start + static_cast<size_t>(n));
    ssize_t r = pread(fd, &piece[start], static_cast<size_t>(n), at);
    if (r != n) return false;
    if (!c.send_all(piece)) return false;
    piece.clear();
    at += n;
  }
  return piece.empty() || c.send_all(piece);
}

Next serve(Conn& c, Request& q) {
  log_request(q);
  // As web servers do on kept-alive connections: the last part of an answer
  // is not held back for the peer's acknowledgement.
  int on = 1;
  setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string path = q.path();
  if (q.header("Authorization").rfind("AWS4-HMAC-SHA256 ", 0) != 0) {
    c.send_all(reply(403, "<Error><Code>AccessDenied</Code></Error>", "", "Forbidden"));
    return Next::keep;
  }
  // One level of plain names: no folders, nothing hidden.
  if (path.size() < 2 || path[0] != '/' || path.find('/', 1) != std::string::npos || path[1] == '.') {
    c.send_all(reply(404, "<Error><Code>NoSuchKey</Code></Error>", "", "Not Found"));
    return Next::keep;
  }
  int fd = open((g_root + path).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    c.send_all(reply(404, "<Error><Code>NoSuchKey</Code></Error>", "", "Not Found"));
    return Next::keep;
  }
  long size = static_cast<long>(st.st_size);
  std::string lm = "Last-Modified: " + http_date(st.st_mtime) + "\r\n";
  bool ok = true;
  if (q.method == "HEAD") {
    ok = c.send_all("HTTP/1.1 200 OK\r\n" + lm + "Accept-Ranges: bytes\r\nContent-Length: " +
                    std::to_string(size) + "\r\n\r\n");
  } else if (q.method == "GET") {
    long a = 0, b = size - 1;
    bool ranged = q.has("Range") && sscanf(q.header("Range").c_str(), "bytes=%ld-%ld", &a, &b) == 2;
    if (b >= size) b = size - 1;
    if (ranged && (a < 0 || a > b)) {
      ok = c.send_all(reply(416, "", "Content-Range: bytes */" + std::to_string(size) + "\r\n",
                            "Range Not Satisfiable"));
    } else {
      std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) +
                                      "-" + std::to_string(b) + "/" + std::to_string(size) + "\r\n"
                                : std::string("HTTP/1.1 200 OK\r\n");
      head += lm + "Content-Length: " + std::to_string(b - a + 1) + "\r\n\r\n";
      ok = send_range(c, fd, head, a, b);
    }
  } else {
    ok = c.send_all(reply(405, "", "", "Method Not Allowed"));
  }
  close(fd);
  return ok ? Next::keep : Next::close;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s ROOT CERT KEY PORT COUNT_LOG SIGNED_LOG\n", argv[0]);
    return 1;
  }
  g_root = argv[1];
  g_count_log = fopen(argv[5], "a");
  g_signed_log = fopen(argv[6], "a");
  if (!g_count_log || !g_signed_log) {
    perror("log");
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread: only sigwait sees them
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1) {
    fprintf(stderr, "cannot load %s / %s\n", argv[2], argv[3]);
    return 1;
  }
  int sig = 0;
  {
    Server s(serve, ctx, atoi(argv[4]));
    fprintf(stderr, "s3_serve_tool: serving %s on 127.0.0.1:%d\n", argv[1], s.port());
    sigwait(&stop, &sig);
    // Server's destructor ends the connections and joins their threads.
  }
  fclose(g_count_log);
  fclose(g_signed_log);
  SSL_CTX_free(ctx);
  return 0;
}
