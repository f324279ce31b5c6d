// Scripted HTTP(S) servers and proxies on 127.0.0.1 for the network tests,
// and a throw-away certificate authority made with the openssl program.
// Every socket has a receive time-out, so a test that goes wrong ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  long recv_some(char* buf, size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    long r;
    do {
      r = ::recv(fd_, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  bool send_all(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      long w = ssl_ ? SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off))
                    : ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  // Bytes up to and including the blank line after the headers; "" at EOF.
  std::string read_head() {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      char buf[4096];
      long r = recv_some(buf, sizeof buf);
      if (r <= 0) return {};
      pending_.append(buf, static_cast<size_t>(r));
    }
    size_t e = pending_.find("\r\n\r\n") + 4;
    std::string head = pending_.substr(0, e);
    pending_.erase(0, e);
    return head;
  }
  bool read_exact(std::string& out, size_t n) {
    while (pending_.size() < n) {
      char buf[4096];
      long r = recv_some(buf, sizeof buf);
      if (r <= 0) return false;
      pending_.append(buf, static_cast<size_t>(r));
    }
    out = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
  }
  std::string take_pending() {
    std::string s;
    s.swap(pending_);
    return s;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
  std::string pending_;
};

struct Request {
  std::string raw;  // head as received
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> header_list;  // in order, names as sent
  std::map<std::string, std::string> headers;                    // lower-case names
  std::string body;
  int connection = 0;  // serial number of the connection it came on
  std::string header(const std::string& n) const {
    auto it = headers.find(lower(n));
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& n) const { return headers.count(lower(n)) != 0; }
  std::string path() const { return target.substr(0, target.find('?')); }
};

inline bool parse_head(const std::string& head, Request& r) {
  r.raw = head;
  size_t eol = head.find("\r\n");
  std::string first = head.substr(0, eol);
  size_t a = first.find(' '), b = first.rfind(' ');
  if (a == std::string::npos || a == b) return false;
  r.method = first.substr(0, a);
  r.target = first.substr(a + 1, b - a - 1);
  r.version = first.substr(b + 1);
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == pos || e == std::string::npos) break;
    std::string line = head.substr(pos, e - pos);
    size_t c = line.find(':');
    std::string name = line.substr(0, c), value = c == std::string::npos ? "" : line.substr(c + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    r.header_list.emplace_back(name, value);
    r.headers[lower(name)] = value;
    pos = e + 2;
  }
  return true;
}

// What a handler tells the server to do after its answer.
enum class Next { keep, close };

// A listening socket on 127.0.0.1 that serves each connection on its own
// thread. The handler answers one request; it may write anything.
class Server {
 public:
  using Handler = std::function<Next(Conn&, Request&)>;
  // For raw protocols (proxies): the handler owns the whole connection.
  using RawHandler = std::function<void(Conn&, int connection)>;

  // port 0: any free port.
  explicit Server(Handler h, SSL_CTX* tls = nullptr, int port = 0, const char* addr = "127.0.0.1")
      : handler_(std::move(h)), tls_(tls), port_(port) {
    start(addr);
  }
  Server(RawHandler h, int) : raw_(std::move(h)) { start("127.0.0.1"); }
  ~Server() { stop(); }

  int port() const { return port_; }
  std::string url(const std::string& path = "/", const char* host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(m_);
    return log_;
  }
  size_t request_count() {
    std::lock_guard<std::mutex> g(m_);
    return log_.size();
  }
  int connections() const { return accepted_.load(); }
  // Bytes that arrived on connections whose TLS handshake failed.
  int failed_handshakes() const { return failed_tls_.load(); }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    log_.clear();
  }

  void stop() {
    if (stop_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> g(m_);
      ts.swap(threads_);
      // Ends the reads of connections that clients still hold open.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : ts) t.join();
  }

 private:
  void start(const char* addr) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 64) != 0)
      throw std::runtime_error(std::string("cannot listen on ") + addr + ":" + std::to_string(port_));
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      int id = ++accepted_;
      std::lock_guard<std::mutex> g(m_);
      open_fds_.insert(fd);
      threads_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void untrack(int fd) {
    std::lock_guard<std::mutex> g(m_);
    open_fds_.erase(fd);
  }

  void serve(int fd, int id) {
    // A client that gives up mid-answer must not end the test program: a
    // TLS write (or the closing alert) to its closed socket fails here with
    // EPIPE instead. Blocked on this thread only, so children started by
    // the test keep the default SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) <= 0) {
        ++failed_tls_;
        SSL_free(ssl);
        ERR_clear_error();
        untrack(fd);
        ::close(fd);
        return;
      }
    }
    Conn c(fd, ssl);
    struct Untrack {
      Server* s;
      int fd;
      ~Untrack() { s->untrack(fd); }
    } untrack_first{this, fd};  // before c closes the descriptor
    if (raw_) {
      raw_(c, id);
      return;
    }
    for (;;) {
      std::string head = c.read_head();
      if (head.empty()) return;
      Request r;
      if (!parse_head(head, r)) return;
      r.connection = id;
      if (r.has("content-length")) c.read_exact(r.body, std::stoul(r.header("content-length")));
      {
        std::lock_guard<std::mutex> g(m_);
        log_.push_back(r);
      }
      if (handler_(c, r) == Next::close) return;
    }
  }

  Handler handler_;
  RawHandler raw_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, failed_tls_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> threads_;
  std::vector<Request> log_;
  std::set<int> open_fds_;
};

// "HTTP/1.1 <status> <reason>" with the headers and a content-length body.
inline std::string reply(int status, const std::string& body = "",
                         const std::string& extra_headers = "", const char* reason = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Pumps bytes between two sockets until either side closes.
inline void pump(Conn& client, int upstream_fd, const std::string& first_up) {
  if (!first_up.empty()) ::send(upstream_fd, first_up.data(), first_up.size(), MSG_NOSIGNAL);
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{client.fd(), POLLIN, 0}, {upstream_fd, POLLIN, 0}};
    if (poll(p, 2, 10000) <= 0) break;
    if (p[0].revents) {
      long r = client.recv_some(buf, sizeof buf);
      if (r <= 0 || ::send(upstream_fd, buf, r, MSG_NOSIGNAL) != r) break;
    }
    if (p[1].revents) {
      long r = ::recv(upstream_fd, buf, sizeof buf, 0);
      if (r <= 0 || !client.send_all(std::string(buf, r))) break;
    }
  }
  ::close(upstream_fd);
}

inline int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// A throw-away CA and server certificates made with the openssl program.
class TestCA {
 public:
  explicit TestCA(const std::string& dir) : dir_(dir) {
    mkdir(dir.c_str(), 0700);
    if (run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir + "/ca.key -out " + dir +
            "/ca.pem -subj /CN=pelmorix-test-ca -days 2") != 0)
      throw std::runtime_error("openssl (Debian package openssl) failed to make a CA");
  }
  const std::string& dir() const { return dir_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  // A certificate for the subject alternative names (e.g. "DNS:localhost,IP:127.0.0.1"),
  // signed by the CA (or by itself); days < 0 makes it expired.
  std::string make(const std::string& name, const std::string& san, int days = 2,
                   bool self_signed = false) const {
    std::string key = dir_ + "/" + name + ".key", pem = dir_ + "/" + name + ".pem",
                csr = dir_ + "/" + name + ".csr", ext = dir_ + "/" + name + ".ext";
    FILE* f = fopen(ext.c_str(), "w");
    fprintf(f, "subjectAltName=%s\n", san.c_str());
    fclose(f);
    std::string d = std::to_string(days);
    int rc = self_signed
                 ? run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key + " -out " + pem +
                       " -subj /CN=" + name + " -days " + d + " -addext " + san_arg(san))
                 : run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key + " -out " + csr +
                       " -subj /CN=" + name) |
                       run("openssl x509 -req -in " + csr + " -CA " + dir_ + "/ca.pem -CAkey " +
                           dir_ + "/ca.key -CAcreateserial -out " + pem + " -days " + d +
                           " -extfile " + ext);
    if (rc != 0) throw std::runtime_error("openssl failed to make certificate " + name);
    return name;
  }
  // A server context for a certificate made by make().
  SSL_CTX* server_ctx(const std::string& name) const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, (dir_ + "/" + name + ".pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir_ + "/" + name + ".key").c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load certificate " + name);
    return ctx;
  }

 private:
  static std::string san_arg(const std::string& san) { return "subjectAltName=" + san; }
  std::string dir_;
};

}  // namespace nettest
