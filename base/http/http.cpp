// HTTP/1.1 messages, the client call, connections and the direct route.

#include "base/http/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/strutil.h"

// Sends one HTTP request over an OpenSSL BIO chain, reads its answer, and adds signing, redirects
// and retries on top. HTTPClient::request signs the request and calls exchange, which gets a
// connection from the opener, writes head and body, then reads status line, headers and body in
// that order, as each reader leaves the stream where the next one starts. Body bytes pass through
// BodyOut into the response text or a caller's sink. A connection whose answer was read to a known
// end is offered back to the opener's pool; one that failed or was read to its close is deleted.
// The no_proxy list and the storage client are shared by the whole process.
const char* const kSecretMask = "********";

// Its address matters too: HTTPClient::request compares the signer with this object, and a
// different object, even a plain HTTPAuth, makes the request count as one with credentials.
HTTPAuth default_auth;
// Null until setup_storage_client has run.
HTTPClient* storage_client = nullptr;

namespace {

// Holds lowercased, trimmed, non-empty entries. no_proxy_match depends on that: it lowercases only
// the host and reads the first character of an entry unchecked. No lock guards the list, so a
// reload must not overlap a lookup.
std::vector<std::string> g_no_proxy;

void strip_eol(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whole decimal number with optional surrounding blanks; false otherwise.
bool parse_count(const std::string& text, int64_t& out) {
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (n > i && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  // Eighteen digits stay below 10^18, which fits int64_t, so the loop needs no overflow check.
  // Leading zeros count towards the eighteen. Empty or blank text fails, and out is written only
  // on success.
  if (i == n || n - i > 18) return false;
  int64_t v = 0;
  for (; i < n; ++i) {
    // Signs are refused as well, so "-5" and "+5" fail and a parsed count is never negative.
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = v;
  return true;
}

std::string tls_errors() {
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem) return {};
  // Printing also empties the thread's error queue, so the same errors are not reported again by a
  // later call.
  ERR_print_errors(mem);
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  // BIO_get_mem_data points into the BIO's own memory, so the text has to be copied before
  // BIO_free.
  std::string out(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(mem);
  return out;
}

// The local failure of a TLS layer that did not come up: the verification's
// result when it failed (why the certificate was refused), else the TLS
// library's first reason.
void tls_failure(HTTPResponse& response, const std::string& host, SSL* ssl) {
  std::string why;
  // Peeks at the oldest entry, usually the root cause; the queue is emptied further down, once the
  // text has been taken.
  if (unsigned long e = ERR_peek_error()) {
    const char* text = ERR_reason_error_string(e);
    if (text) why = text;
  }
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) {
    if (why.empty()) why = "certificate verify failed";
    why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  if (why.empty()) why = "the handshake did not complete (the connection closed)";
  ERR_clear_error();
  // A status other than 0 tells HTTPClient::exchange that the failure is already described, so it
  // keeps this text instead of writing its own.
  response.status = 400;
  response.reason = "Failed to open connection";
  response.content = "TLS with " + host_for_header(host) + " failed: " + why + "\n";
}

// Takes the bare forms only: an IPv6 address in brackets counts as a name. The 16 bytes are enough
// for either family.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Compares exact spelling, so a signer has to set its headers under these very names for dump to
// mask them and for a redirect to another origin to drop them.
bool is_credential_header(const std::string& name) {
  return name == "Authorization" || name == "Proxy-Authorization" ||
         name == "X-Amz-Security-Token" || name == "X-OSS-Security-Token";
}

// The outputs are cleared before url is read, so url must not be one of them. Parts that do not
// occur stay empty, and no default port or path is filled in: "h:8443/a?x=1" gives host "h", port
// "8443", path "/a" and query "x=1", with an empty scheme.
void parse_url(const std::string& url, std::string& scheme, std::string& host, std::string& port,
               std::string& user, std::string& password, std::string& path, std::string& query) {
  scheme.clear(); host.clear(); port.clear(); user.clear(); password.clear();
  path.clear(); query.clear();
  std::string rest = url;
  size_t p = url.find("://");
  if (p != std::string::npos) {
    scheme = url.substr(0, p);
    rest = url.substr(p + 3);
  }
  // The path is cut off before the user part and the port are looked for, so a '@' or ':' inside
  // the path is not mistaken for either.
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    path = rest.substr(slash);
    rest.erase(slash);
  }
  size_t at = rest.find('@');
  if (at != std::string::npos) {
    std::string userpart = rest.substr(0, at);
    rest.erase(0, at + 1);
    size_t colon = userpart.find(':');
    if (colon != std::string::npos) {
      user = userpart.substr(0, colon);
      password = userpart.substr(colon + 1);
    } else {
      user = userpart;
    }
  }
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    port = rest.substr(colon + 1);
    host = rest.substr(0, colon);
  } else {
    host = rest;
  }
  size_t q = path.find('?');
  if (q != std::string::npos) {
    query = path.substr(q + 1);
    path.erase(q);
  }
}

// Resets the method to GET, so a caller that wants another one sets it afterwards. Headers and
// body are left as they were.
bool HTTPRequest::set_url(const std::string& url) {
  parse_url(url, scheme, host, port, user, password, path, query);
  method = "GET";
  return true;
}

void HTTPRequest::dump(const HTTPResponse& r) const {
  std::string out;
  out += "Request " + method + "\n";
  out += "HOST: " + host + "\n";
  out += "PATH: " + path + "\n";
  for (const auto& [k, v] : headers)
    out += k + ": " + (is_credential_header(k) ? std::string(kSecretMask) : v) + "\n";
  out += "Response " + std::to_string(r.status) + " " + r.reason + "\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\n";
  out += "\n" + r.content;
  // One write keeps the dump in one piece among the stdio output of other threads.
  fwrite(out.data(), 1, out.size(), stderr);
}

// ---------------------------------------------------------------- connection

HTTPConnection::~HTTPConnection() {
  // Frees the whole chain, down to the socket, which open_socket made with BIO_CLOSE. After
  // take_chain there is nothing left to free.
  if (bio_) BIO_free_all(bio_);
}

int HTTPConnection::fd() const {
  // The socket is the lowest link, below the buffer and a possible TLS layer, so it is looked up
  // by type.
  BIO* s = bio_ ? BIO_find_type(bio_, BIO_TYPE_SOCKET) : nullptr;
  if (!s) return -1;
  return static_cast<int>(BIO_get_fd(s, nullptr));
}

// Tells whether a read would return at once. The pool uses it as a test for stale connections: an
// idle one should have nothing to read, so waiting data, a closed peer and a missing chain or
// socket all give true, and the connection is dropped.
bool HTTPConnection::readable() const {
  if (!bio_ || BIO_pending(bio_) > 0) return true;
  // TLS reads ahead: bytes of a record not yet decrypted wait in its layer.
  if (tls_) {
    BIO* s = BIO_find_type(bio_, BIO_TYPE_SSL);
    SSL* ssl = nullptr;
    if (s) BIO_get_ssl(s, &ssl);
    if (ssl && SSL_has_pending(ssl)) return true;
  }
  int f = fd();
  if (f < 0) return true;
  struct pollfd p = {f, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  // A hang-up makes poll return 1 and an error -1; both count as readable, so only a quiet socket
  // gives false.
  return r != 0;
}

void HTTPConnection::note_failure() {
  // A socket with a receive or send time-out fails with EAGAIN when it
  // runs out; the TLS layer leaves that errno as it is.
  if (errno == EAGAIN || errno == EWOULDBLOCK) timed_out_ = true;
}

int HTTPConnection::read_line(std::string& line, size_t max) {
  // One buffer per thread, which grows but never shrinks, so header lines need no allocation for
  // the read itself. The next call overwrites it, hence the copy into line.
  thread_local std::vector<char> buf;
  if (buf.size() < max + 2) buf.resize(max + 2);
  // Cleared so that note_failure judges this read alone and does not take an EAGAIN left by an
  // earlier call for a time-out.
  errno = 0;
  int n = BIO_gets(bio_, buf.data(), static_cast<int>(max + 1));
  if (n <= 0) note_failure();
  if (n == 0 || (n < 0 && BIO_eof(bio_))) return 0;
  if (n < 0) return -1;
  // BIO_gets stores at most max bytes here, so a full buffer without a newline is a line cut
  // short. With max 10, nine characters and a newline pass, while ten characters without one are
  // refused. A shorter text without a newline is accepted as a line.
  if (static_cast<size_t>(n) >= max && buf[n - 1] != '\n') return -1;
  line.assign(buf.data(), static_cast<size_t>(n));
  return 1;
}

bool HTTPConnection::write_all(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // BIO_write takes an int length, so larger data goes out in steps of at most 1 GiB; a partial
    // write only advances p and n.
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    errno = 0;
    int w = BIO_write(bio_, p, chunk);
    if (w <= 0) {
      note_failure();
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool HTTPConnection::flush() {
  errno = 0;
  if (BIO_flush(bio_) > 0) return true;
  note_failure();
  return false;
}

long HTTPConnection::read_some(void* buf, size_t n) {
  // May return fewer bytes than asked for; callers that need an exact count loop, as read_exact_to
  // does.
  int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
  errno = 0;
  int r = BIO_read(bio_, buf, chunk);
  if (r > 0) return r;
  note_failure();
  // A time-out is a failure, not the end of the stream.
  return r == 0 && !timed_out_ ? 0 : -1;
}

// Passes the chain below the buffer to the caller, who then owns it. Bytes already read into the
// buffer are lost with it, and this connection can no longer be read or written.
BIO* HTTPConnection::take_chain() {
  BIO* next = BIO_pop(bio_);
  BIO_free(bio_);
  bio_ = nullptr;
  return next;
}

// ------------------------------------------------------------------ messages

bool write_request(HTTPConnection& conn, const HTTPRequest& r) {
  // The request goes out as it stands: path and query are not encoded here and no Content-Length
  // is added for the body, so both must be settled before this call.
  std::string head;
  head.reserve(256 + r.path.size() + r.query.size());
  head += r.method;
  head += ' ';
  head += r.path;
  if (!r.query.empty()) {
    head += '?';
    head += r.query;
  }
  head += " HTTP/1.1\r\n";
  for (const auto& [k, v] : r.headers) {
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += "\r\n";
  if (!conn.write_all(head.data(), head.size())) return false;
  if (!r.body.empty() && !conn.write_all(r.body.data(), r.body.size())) return false;
  // The buffering BIO may still hold the request; without the flush the peer would wait for it
  // while this side waits for the answer.
  return conn.flush();
}

bool read_status_line(HTTPConnection& conn, HTTPResponse& response) {
  std::string line;
  if (conn.read_line(line, kMaxHeaderLine) <= 0) return false;
  strip_eol(line);
  // "HTTP/1.1" takes eight characters, so the version is at 5 to 7, the first space at 8 and the
  // code starts at 9.
  if (line.compare(0, 5, "HTTP/") != 0 || line.size() < 9 || line[8] != ' ') return false;
  std::string v = line.substr(5, 3);
  int version;
  if (v == "1.1") version = 11;
  else if (v == "1.0") version = 10;
  else if (v == "0.9") version = 9;
  else return false;
  // The second space is required even when the reason is empty. In "HTTP/1.1 200 OK" it is at 12,
  // so the code is the three characters from 9 and the reason starts at 13.
  size_t second = line.find(' ', 9);
  if (second == std::string::npos) return false;
  std::string code = line.substr(9, second - 9);
  int64_t status;
  // parse_count tolerates blanks around a number, so the digits are checked first; a tab next to
  // the code is refused.
  if (code.empty() || code.find_first_not_of("0123456789") != std::string::npos ||
      !parse_count(code, status) || status > 999)
    return false;
  // The response is filled in only after all checks have passed, so a malformed line leaves its
  // status and version alone.
  response.version = version;
  response.status = static_cast<int32_t>(status);
  response.reason = line.substr(second + 1);
  return true;
}

std::string headers_too_large_reason(const std::string& from) {
  return "Refused an answer with more than " + std::to_string(kMaxHeaderLines) + " header lines or " +
         std::to_string(kMaxHeaderBytes / 1024) + " KiB of headers from " + from;
}

namespace {

// Counts the header (or trailer) lines of one answer against the limits.
struct HeaderBudget {
  // Bytes include the line ends, and a continuation line counts as a line of its own. The flag may
  // be null; it is only ever set here, so the caller has to start it at false.
  size_t lines = 0, bytes = 0;
  bool* too_large;
  explicit HeaderBudget(bool* flag) : too_large(flag) {}
  bool take(size_t n) {
    bytes += n;
    // Both limits are inclusive: the line that reaches kMaxHeaderLines still passes and the one
    // after it fails.
    if (++lines <= kMaxHeaderLines && bytes <= kMaxHeaderBytes) return true;
    if (too_large) *too_large = true;
    return false;
  }
};

}  // namespace

bool read_headers(HTTPConnection& conn, HTTPHeaders& headers, bool* too_large) {
  std::string line;
  HTTPHeaders::iterator last = headers.end();
  HeaderBudget budget(too_large);
  for (;;) {
    int got = conn.read_line(line, kMaxHeaderLine);
    if (got == 0) return true;  // the end of the stream ends the headers
    if (got < 0) return false;
    const size_t raw = line.size();
    strip_eol(line);
    if (line.empty()) return true;
    if (!budget.take(raw)) return false;
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation line needs a field to continue, so one at the very start is malformed.
      if (last == headers.end()) return false;
      last->second += line;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    // Names are stored in lower case, which is why look-ups such as "location" or "content-length"
    // work however the peer spells them.
    std::string name = lower(line.substr(0, colon));
    size_t b = line.find_first_not_of(" \t", colon + 1);
    std::string value = b == std::string::npos ? std::string() : line.substr(b);
    // Repeated fields are joined with commas in the order they arrive. Two Content-Length fields
    // of 5 become "5,5", which parse_count then refuses, so the body read fails.
    auto [it, fresh] = headers.emplace(name, value);
    if (!fresh) {
      it->second += ',';
      it->second += value;
    }
    last = it;
  }
}

namespace {

// Where the bytes of a body go: appended to a text, or into a sink's memory.
class BodyOut {
 public:
  explicit BodyOut(std::string& text, HTTPBodySink* sink = nullptr) : text_(text), sink_(sink) {}

  // A body of count bytes follows. The count is the peer's word: what is
  // set aside up front is bounded, so a false one cannot exhaust memory.
  void expect(int64_t count) {
    if (!sink_) text_.reserve(text_.size() + std::min<size_t>(static_cast<size_t>(count), size_t{1} << 30));
  }

  // One read of at most n (> 0) bytes: the bytes read, 0 at the end of the
  // stream, -1 on an error or when the sink takes no more bytes.
  long read(HTTPConnection& conn, size_t n) {
    long r;
    if (sink_) {
      char* at = sink_->space(&n);
      if (!at || n == 0) {
        // No room: only the end of the stream is acceptable here.
        char probe;
        // A byte that does arrive is lost, which does no harm: the -1 makes the exchange fail and
        // its connection is deleted.
        return conn.read_some(&probe, 1) == 0 ? 0 : -1;
      }
      r = conn.read_some(at, n);
      if (r > 0 && !sink_->put(static_cast<size_t>(r))) return -1;
    } else if (n <= kInPlace) {
      // Up to 16 MiB (a ranged refill): read in place.
      size_t start = text_.size();
      text_.resize(start + n);
      r = conn.read_some(&text_[start], n);
      // Cuts the text back to the bytes received, also on failure, so no zero filler from the
      // resize stays behind.
      text_.resize(start + (r > 0 ? static_cast<size_t>(r) : 0));
    } else {
      // More is appended as it arrives, so its memory is written once (no
      // zero fill first).
      char piece[256 * 1024];
      // Reads up to 256 KiB whatever n is. That cannot run past n, because this branch is taken
      // only above 16 MiB.
      r = conn.read_some(piece, sizeof piece);
      if (r > 0) text_.append(piece, static_cast<size_t>(r));
    }
    if (r > 0) total_ += r;
    return r;
  }

  int64_t total() const { return total_; }

 private:
  static constexpr size_t kInPlace = size_t{16} << 20;
  std::string& text_;
  HTTPBodySink* sink_;
  int64_t total_ = 0;
};

bool read_exact_to(HTTPConnection& conn, BodyOut& out, int64_t count) {
  if (count < 0) return false;
  out.expect(count);
  int64_t got = 0;
  while (got < count) {
    // Asks for no more than what is left, so the bytes after the body, such as the line end after
    // a chunk, stay in the stream for the next reader.
    long r = out.read(conn, static_cast<size_t>(count - got));
    if (r <= 0) break;
    got += r;
  }
  return got == count;
}

// Reads to the end of the stream; false on a read error or past limit.
bool read_to_close(HTTPConnection& conn, BodyOut& out, int64_t limit) {
  for (;;) {
    long r = out.read(conn, 64 * 1024);
    if (r == 0) return true;
    if (r < 0) return false;
    // Checked after the bytes are stored, so up to 64 KiB beyond the limit may already be in place
    // when this fails. A limit of 0 means none.
    if (limit > 0 && out.total() > limit) return false;
  }
}

bool read_chunked_to(HTTPConnection& conn, BodyOut& out, int64_t limit, bool* too_large = nullptr) {
  std::string line;
  for (;;) {
    // The end of the stream is a failure here, unlike in read_headers: a chunked body is complete
    // only after its zero chunk and the closing blank line.
    if (conn.read_line(line, kMaxHeaderLine) <= 0) return false;
    int64_t size = 0;
    size_t i = 0;
    // Reads hexadecimal digits up to the first other character, so a chunk extension is ignored:
    // "1a;x=1" gives 1 * 16 + 10 = 26.
    for (; i < line.size(); ++i) {
      char c = line[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      // At this bound size * 16 + 15 is exactly INT64_MAX, so the next digit cannot overflow.
      if (size > (INT64_MAX >> 4)) return false;
      size = size * 16 + d;
    }
    if (i == 0) return false;
    if (size == 0) {
      // Trailer fields up to the blank line.
      HeaderBudget budget(too_large);
      for (;;) {
        if (conn.read_line(line, kMaxHeaderLine) <= 0) return false;
        const size_t raw = line.size();
        strip_eol(line);
        if (line.empty()) return true;
        if (!budget.take(raw)) return false;
      }
    }
    if (limit > 0 && out.total() + size > limit) return false;
    if (!read_exact_to(conn, out, size)) return false;
    // The line end after the chunk's data must follow at once; anything else means that the stated
    // size and the data disagree.
    if (conn.read_line(line, kMaxHeaderLine) <= 0) return false;
    strip_eol(line);
    if (!line.empty()) return false;
  }
}

}  // namespace

bool read_exact(HTTPConnection& conn, std::string& text, int64_t count) {
  BodyOut out(text);
  return read_exact_to(conn, out, count);
}

bool read_chunked(HTTPConnection& conn, std::string& text, int64_t limit) {
  BodyOut out(text);
  return read_chunked_to(conn, out, limit);
}

bool read_body(HTTPConnection& conn, const HTTPRequest& request, HTTPResponse& response,
               bool head, bool* to_close, bool* too_large) {
  if (to_close) *to_close = false;
  int s = response.status;
  // These answers have no body whatever their headers say. Looking for one would block or swallow
  // the start of the next answer.
  if (head || (s >= 100 && s < 200) || s == 204 || s == 304 ||
      (request.method == "CONNECT" && s >= 200 && s < 300))
    return true;
  int64_t limit = request.body_limit;
  // The limit is for the object's bytes; error and redirect bodies may be
  // read up to 1 MiB.
  if (limit > 0 && (s < 200 || s >= 300)) limit = std::max<int64_t>(limit, 1 << 20);
  // Only a 2xx body goes to the sink; the text of an error or redirect lands in response.content.
  // The sink is started after the headers are in, so it can inspect them and refuse.
  HTTPBodySink* sink = s >= 200 && s < 300 ? request.body_sink : nullptr;
  if (sink && !sink->start(response)) return false;
  BodyOut out(response.content, sink);
  // Looked up before Content-Length, so the transfer coding decides where the body ends when both
  // are present.
  auto te = response.headers.find("transfer-encoding");
  if (te != response.headers.end()) {
    std::string v = lower(trim(te->second));
    size_t comma = v.rfind(',');
    // Only the last coding frames the body: "gzip, chunked" is read as chunks. The inner coding is
    // not undone, so the content stays compressed.
    std::string lastcoding = trim(comma == std::string::npos ? v : v.substr(comma + 1));
    if (lastcoding == "chunked") return read_chunked_to(conn, out, limit, too_large);
    if (to_close) *to_close = true;
    return read_to_close(conn, out, limit);
  }
  auto cl = response.headers.find("content-length");
  if (cl != response.headers.end()) {
    int64_t n;
    if (!parse_count(cl->second, n)) return false;
    if (limit > 0 && n > limit) return false;
    if (read_exact_to(conn, out, n)) return true;
    if (!conn.timed_out() && out.total() < n)
      response.failure = "truncated body: " + std::to_string(n) + " bytes expected (Content-Length), " +
                         std::to_string(out.total()) + " received";
    return false;
  }
  // With neither header the body ends when the peer closes. to_close tells the caller that this
  // connection cannot be used again.
  if (to_close) *to_close = true;
  return read_to_close(conn, out, limit);
}

// -------------------------------------------------------------------- signers

void HTTPAuth::sign(HTTPRequest&) {}

// Without a Location header the request stays unchanged, so the loop in HTTPClient::request sends
// it to the same target again.
void HTTPAuth::follow(HTTPRequest& request, const HTTPResponse& response) {
  auto it = response.headers.find("location");
  if (it == response.headers.end()) return;
  const std::string& loc = it->second;
  std::string target;
  size_t p = loc.find("://");
  if (p == std::string::npos) {
    target = loc;
  } else {
    request.scheme = loc.substr(0, p);
    size_t start = p + 3;
    size_t slash = loc.find('/', start);
    size_t colon = loc.find(':', start);
    // A colon marks a port only before the first slash: "h:8080/a:b" after the scheme gives host
    // "h", port "8080" and path "/a:b".
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
      request.host = loc.substr(start, colon - start);
      request.port = loc.substr(colon + 1, slash == std::string::npos ? std::string::npos
                                                                      : slash - colon - 1);
    } else {
      request.host = loc.substr(start, slash == std::string::npos ? std::string::npos
                                                                  : slash - start);
      // The old port belonged to the old target; once cleared, the default of the new scheme
      // applies.
      request.port.clear();
    }
    target = slash == std::string::npos ? std::string() : loc.substr(slash);
  }
  // A query in the location replaces the request's own.
  size_t q = target.find('?');
  if (q != std::string::npos) {
    request.query = target.substr(q + 1);
    target.erase(q);
  }
  request.path = target;
}

bool HTTPAuth::may_follow(const HTTPRequest& first, const HTTPRequest& target) const {
  // Compares effective ports, so an https request without a port and one naming 443 count as the
  // same target.
  return lower(first.host) == lower(target.host) && effective_port(first) == effective_port(target);
}

void BasicAuth::sign(HTTPRequest& request) {
  const char* name = proxy_ ? "Proxy-Authorization" : "Authorization";
  // A header that is already there wins, so a caller's own value is kept and signing again on a
  // later attempt changes nothing.
  if (request.headers.count(name)) return;
  std::string pair = request.user + ":" + request.password;
  request.headers[name] =
      "Basic " + base64_encode(pair.data(), static_cast<unsigned>(pair.size()), true);
}

// -------------------------------------------------------------------- opener

void reload_no_proxy_list() {
  g_no_proxy.clear();
  const char* v = getenv("no_proxy");
  // The lowercase name takes precedence even when it is set to an empty value; NO_PROXY is read
  // only when no_proxy is not set at all.
  if (!v) v = getenv("NO_PROXY");
  if (!v) return;
  for (auto& piece : split_by_char(v, ',')) {
    std::string t = trim(piece);
    if (!t.empty()) g_no_proxy.push_back(lower(t));
  }
}

void http_process_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    reload_no_proxy_list();
    // Writing to a connection the peer has closed would otherwise kill the process; with the
    // signal ignored, write_all just returns false.
    signal(SIGPIPE, SIG_IGN);
  });
}

bool no_proxy_match(const std::string& host) {
  std::string h = lower(host);
  for (const auto& e : g_no_proxy) {
    if (e == "*") return true;
    if (e.size() > h.size()) continue;
    // A plain suffix comparison comes first and the character before the match then decides: entry
    // "b.c" accepts "b.c" and "a.b.c" but not "ab.c".
    if (h.compare(h.size() - e.size(), e.size(), e) != 0) continue;
    // A domain entry matches itself and names below it; ".x" only below.
    if (e[0] == '.' || h.size() == e.size() || h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

// An empty port is keyed by the scheme's name, so a request without a port and one with an
// explicit 443 do not share connections. connect and release_connection must both build the key
// here, or pooled connections would not be found.
std::string pool_key(const HTTPRequest& r) {
  return r.scheme + "://" + r.host + ":" + (r.port.empty() ? r.scheme : r.port);
}

std::string origin_text(const std::string& scheme, const std::string& host, const std::string& port) {
  return scheme + "://" + host_for_header(host) + (port.empty() ? "" : ":" + port);
}

std::string origin_text(const HTTPRequest& r) { return origin_text(r.scheme, r.host, r.port); }

std::string effective_port(const HTTPRequest& r) {
  if (!r.port.empty()) return r.port;
  if (r.scheme == "https") return "443";
  if (r.scheme == "http") return "80";
  return r.scheme;
}

HTTPOpener::HTTPOpener() { http_process_setup(); }

SSL_CTX* HTTPOpener::tls_context() {
  // Made on first use: loading the library's strings and the trusted
  // certificates costs tens of milliseconds that runs without a remote
  // input should not pay at startup.
  std::call_once(ctx_once_, [this] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // If this fails, ctx_ stays null for the opener's life, as call_once does not run again, and
    // each start_tls then returns null.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_) {
      // Lets a blocking read continue past TLS records that carry no application data, instead of
      // returning early, which read_some would take for an end or an error.
      SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
      // Fewer, larger socket reads: records are read ahead into 64 KiB.
      SSL_CTX_set_read_ahead(ctx_, 1);
      SSL_CTX_set_default_read_buffer_len(ctx_, 64 * 1024);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      // A failure to load the default certificates is not fatal here. Peer verification stays on,
      // so handshakes fail later for want of a trusted issuer; the queue is cleared so that this
      // error is not reported as theirs.
      if (SSL_CTX_set_default_verify_paths(ctx_) != 1) ERR_clear_error();
    }
  });
  return ctx_;
}

HTTPOpener::~HTTPOpener() {
  {
    std::lock_guard<std::mutex> g(pool_lock_);
    for (auto& [k, c] : pool_) delete c;
    pool_.clear();
  }
  if (ctx_) SSL_CTX_free(ctx_);
}

size_t HTTPOpener::pooled() const {
  std::lock_guard<std::mutex> g(pool_lock_);
  return pool_.size();
}

int http_timeout_seconds() {
  // Evaluated once, on first use: later changes of the variable have no effect and the warning
  // appears at most once.
  static const int seconds = [] {
    const char* v = getenv("PELMORIX_HTTP_TIMEOUT");
    if (!v) return 60;
    int64_t n;
    if (parse_count(v, n) && n >= 1 && n <= 86400) return static_cast<int>(n);
    fprintf(stderr, "Warning: PELMORIX_HTTP_TIMEOUT=%s is not a number of seconds from 1 to 86400; using 60\n", v);
    return 60;
  }();
  return seconds;
}

BIO* open_socket(const std::string& host, const std::string& service, HTTPResponse& response) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  // service is a port number or, when the request names no port, the scheme, which getaddrinfo
  // looks up as a service name.
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    response.status = 400;
    response.reason = "Failed to open connection";
    response.content = "Failed to resolve hostname " + host + ": " +
                       (rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc)) + "\n";
    return nullptr;
  }
  const char* step = "connect";
  int err = 0;
  int fd = -1;
  // Tries the addresses in the resolver's order and stops at the first that connects; step and err
  // describe the last failure. The time-out applies to each address, so with 60 s three silent
  // addresses can take 180 s.
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      step = "create socket";
      err = errno;
      continue;
    }
    // Receive and send time-outs; on Linux the send time-out also bounds
    // connect, which then fails with EINPROGRESS.
    struct timeval limit = {http_timeout_seconds(), 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int c;
    do {
      c = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (c < 0 && errno == EINTR);
    if (c < 0) {
      step = "connect";
      // On a blocking socket these codes mean that the send time-out ran out, so the message says
      // so rather than "in progress".
      err = errno == EINPROGRESS || errno == EAGAIN ? ETIMEDOUT : errno;
      ::close(fd);
      fd = -1;
      continue;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
      step = "turn on keepalive";
      err = errno;
      ::close(fd);
      fd = -1;
      continue;
    }
    // A vanished peer on an idle connection is given up after about 600 + 8 * 75 = 1200 s. A
    // failure to set these values is ignored, as keepalive still works with the system's defaults.
    int idle = 600, intvl = 75, cnt = 8;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    break;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    response.status = 400;
    response.reason = "Failed to open connection";
    response.content = std::string("Failed to ") + step + ": " + strerror(err) + "\n";
    return nullptr;
  }
  // From here the BIO owns the socket and closes it. If no BIO could be made, the response is left
  // untouched and exchange supplies the error text.
  BIO* b = BIO_new_socket(fd, BIO_CLOSE);
  if (!b) ::close(fd);
  return b;
}

// Takes over stream in every case: it is freed when the buffer cannot be made, and otherwise
// belongs to the connection returned.
HTTPConnection* HTTPOpener::buffered(BIO* stream) {
  BIO* buf = BIO_new(BIO_f_buffer());
  if (!buf) {
    BIO_free_all(stream);
    return nullptr;
  }
  BIO_set_read_buffer_size(buf, 64 * 1024);
  bool tls = BIO_find_type(stream, BIO_TYPE_SSL) != nullptr;
  return new HTTPConnection(BIO_push(buf, stream), tls);
}

std::string host_for_header(const std::string& host) {
  // A colon can only come from an IPv6 address at this point, as the port is kept apart: "::1"
  // becomes "[::1]".
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// Takes over stream in every case, so the caller must not free it after a null return. An empty
// host is refused, since there would be no name to check the certificate against.
HTTPConnection* HTTPOpener::start_tls(BIO* stream, const std::string& host, HTTPResponse* response) {
  SSL_CTX* ctx = host.empty() ? nullptr : tls_context();
  if (!ctx) {
    BIO_free_all(stream);
    return nullptr;
  }
  BIO* ssl_bio = BIO_new_ssl(ctx, 1);
  if (!ssl_bio) {
    BIO_free_all(stream);
    return nullptr;
  }
  SSL* ssl = nullptr;
  BIO_get_ssl(ssl_bio, &ssl);
  bool ok = ssl != nullptr;
  // An address is matched against the certificate's IP entries and is not sent as a server name,
  // which TLS defines for host names only.
  if (ok && is_ip_literal(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else if (ok) {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  BIO* chain = BIO_push(ssl_bio, stream);
  if (!ok || BIO_do_handshake(chain) <= 0 || SSL_get_verify_result(ssl) != X509_V_OK) {
    // Has to run before the chain is freed, because ssl belongs to it.
    if (response) tls_failure(*response, host, ssl);
    BIO_free_all(chain);
    return nullptr;
  }
  return buffered(chain);
}

HTTPConnection* HTTPOpener::connect(HTTPRequest& request, HTTPResponse& response) {
  // A pooled connection is used without resolving the host again and leaves the response
  // untouched.
  if (HTTPConnection* c = take_pooled(pool_key(request))) return c;
  BIO* sock = open_socket(request.host, request.port.empty() ? request.scheme : request.port,
                          response);
  if (!sock) return nullptr;
  if (request.scheme == "https") return start_tls(sock, request.host, &response);
  return buffered(sock);
}

HTTPConnection* HTTPOpener::take_pooled(const std::string& key) {
  for (;;) {
    HTTPConnection* c;
    {
      std::lock_guard<std::mutex> g(pool_lock_);
      auto it = pool_.find(key);
      if (it == pool_.end()) return nullptr;
      // Taking the entry out under the lock makes this thread its sole owner, so the test and a
      // possible delete can run without holding up others.
      c = it->second;
      pool_.erase(it);
    }
    // An idle connection with something to read was closed by the peer or holds stray bytes; it is
    // dropped and the next one under the key is tried.
    if (!c->readable()) return c;
    delete c;
  }
}

void HTTPOpener::release_connection(HTTPConnection* conn, const HTTPRequest& request,
                                    const HTTPResponse& response) {
  auto h = response.headers.find("connection");
  // Keeps only HTTP/1.1 connections that neither side asked to close and that have no bytes left
  // over, which would otherwise be read as the start of the next answer. conn belongs to the pool
  // or is deleted afterwards, so the caller must not touch it again.
  bool keep = request.close_connection == 0 && response.version > 10 &&
              (h == response.headers.end() || lower(trim(h->second)) != "close") &&
              !conn->readable();
  if (!keep) {
    delete conn;
    return;
  }
  std::lock_guard<std::mutex> g(pool_lock_);
  pool_.emplace(pool_key(request), conn);
}

// -------------------------------------------------------------------- client

HTTPClient::~HTTPClient() { delete opener_; }

// The client owns its opener, and replacing it also closes the pooled connections. No exchange may
// be running on the old one, and the argument must not be the opener already held.
void HTTPClient::set_opener(HTTPOpener* opener) {
  delete opener_;
  opener_ = opener;
}

void HTTPClient::init_from_environment(HTTPClient& client) {
  const char* v = getenv("http_proxy");
  if (!v) v = getenv("HTTP_PROXY");
  HTTPOpener* o = v ? make_proxy_opener(client, v) : nullptr;
  // A proxy the client cannot speak to is refused, not skipped.
  if (!o && v && *v) o = make_unusable_proxy_opener(v, getenv("http_proxy") ? "http_proxy" : "HTTP_PROXY");
  client.set_opener(o ? o : new HTTPOpener());
}

void setup_storage_client() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* c = new HTTPClient();
    HTTPClient::init_from_environment(*c);
    // Kept to the very end of the process: an exit from one thread must not
    // free the client under the calls of others.
    storage_client = c;
  });
}

bool HTTPClient::exchange(HTTPRequest& request, HTTPResponse& response) {
  if (request.scheme != "http" && request.scheme != "https") {
    response.status = 400;
    response.reason = "Unknown scheme " + request.scheme;
    return false;
  }
  // Status 0 stands for "nothing known yet": when connecting fails, it shows whether the opener
  // has already described the reason.
  response.status = 0;
  response.version = 0;
  response.headers.clear();
  response.content.clear();
  response.failure.clear();
  if (!opener_) set_opener(new HTTPOpener());
  // Drops errors left on this thread by earlier TLS work, so that a failure below is not explained
  // by an old one.
  ERR_clear_error();
  HTTPConnection* conn = opener_->connect(request, response);
  if (!conn) {
    if (response.status != 0) return false;
    response.status = 400;
    response.reason = "Failed to open connection";
    response.content = tls_errors();
    return false;
  }
  bool head = request.method == "HEAD";
  bool to_close = false, too_large = false;
  // The steps short-circuit, so the first failure stops the exchange. What was read up to then,
  // such as the status and part of the body, stays in the response unless the headers were too
  // large.
  if (!write_request(*conn, request) || !read_status_line(*conn, response) ||
      !read_headers(*conn, response.headers, &too_large) ||
      !read_body(*conn, request, response, head, &to_close, &too_large)) {
    if (conn->timed_out())
      response.failure = "timed out (no byte for " + std::to_string(http_timeout_seconds()) + " s)";
    delete conn;
    if (too_large) {
      response.status = 400;
      response.reason = headers_too_large_reason(origin_text(request));
      response.headers.clear();
      response.content.clear();
    }
    return false;
  }
  if (to_close) {
    delete conn;
    return true;
  }
  opener_->release_connection(conn, request, response);
  return true;
}

bool HTTPClient::request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth) {
  // A refused redirect leaves the request at the target the call was given
  // (as its first attempt was signed for), so that a caller's retry never
  // goes to the refused one.
  const std::string path0 = request.path, query0 = request.query;
  HTTPRequest first;
  auto refuse = [&](const std::string& reason) {
    request.scheme = first.scheme;
    request.host = first.host;
    request.port = first.port;
    request.path = path0;
    request.query = query0;
    response.status = 400;
    response.reason = reason;
    response.headers.clear();
    response.content.clear();
    return false;
  };
  // Whether the request carries credentials (a signer's, a credential
  // header, a user part).
  bool credentials = &auth != &default_auth || !request.user.empty() || !request.password.empty();
  // Redirects and 429 answers share these five attempts, the first one included.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Set before signing and on every attempt, because a signer may cover the Host header and a
    // redirect may have changed the host.
    request.headers["Host"] = host_for_header(request.host);
    request.headers["Connection"] = request.close_connection ? "close" : "keep-alive";
    // The exchange clears the response (after its scheme check).
    auth.sign(request);
    // Recorded after signing, since a signer may extend the host; later targets are compared with
    // where the first attempt really goes.
    if (attempt == 0) {
      first.scheme = request.scheme;
      first.host = request.host;
      first.port = request.port;
      for (const auto& h : request.headers) credentials = credentials || is_credential_header(h.first);
    } else if (credentials && !auth.may_follow(first, request)) {
      // Nothing signed goes to a host the request was not meant for.
      return refuse("Refused redirect of a signed request to another host (" + origin_text(request) + ")");
    }
    if (!exchange(request, response)) return false;
    int s = response.status;
    if (s == 301 || s == 302 || s == 303 || s == 307) {
      std::string scheme = request.scheme, host = request.host, port = request.port;
      auth.follow(request, response);
      if (scheme == "https" && request.scheme == "http")
        return refuse("Refused redirect from https to http (" + origin_text(request) + ")");
      // The target named by the answer, before a signer extends it.
      if (credentials && (request.host != host || request.port != port) && !auth.may_follow(first, request))
        return refuse("Refused redirect of a signed request to another host (" + origin_text(request) + ")");
      if (request.scheme != scheme || request.host != host || request.port != port) {
        // Credentials made for the old origin must not travel to the new one; the signer gets the
        // chance to set fresh ones at the top of the loop.
        for (auto it = request.headers.begin(); it != request.headers.end();) {
          if (is_credential_header(it->first)) it = request.headers.erase(it);
          else ++it;
        }
      }
      continue;
    }
    if (s == 429) {
      // Waits 0 to 990 ms depending on the process id, so that parallel processes do not all retry
      // together: id 4321 waits 21 * 10 = 210 ms. The wait is the same on each attempt.
      std::this_thread::sleep_for(std::chrono::milliseconds((getpid() % 100) * 10));
      continue;
    }
    return true;
  }
  // After five attempts the last answer is handed back as it is, so a true result can still carry
  // a redirect or 429 status and the caller has to look at it.
  return true;
}
