// Network object handles: HEAD for size and time, ranged GETs into the
// buffer, clones that share nothing but the client.

#include "readdata/s3file.h"

#include <cassert>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/http/cloud.h"
#include "base/http/url.h"

namespace {

constexpr int kAttempts = 3;

bool ok_2xx(bool called, const HTTPResponse& r) { return called && r.status >= 200 && r.status < 300; }

bool parse_int64(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = strtoll(text.c_str(), nullptr, 10);
  return true;
}

time_t parse_http_time(const std::string& text) {
  // The three forms of HTTP/1.1; the second has a two-digit year. English
  // names under any locale.
  static const char* forms[] = {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%y %H:%M:%S %Z",
                                "%A, %d-%b-%Y %H:%M:%S %Z", "%a %b %e %H:%M:%S %Y"};
  for (const char* f : forms) {
    struct tm tm = {};
    const char* end = strptime_c(text.c_str(), f, &tm);
    if (end && *end == 0) return timegm(&tm);
  }
  return -1;
}

// The first byte of "bytes a-b/total", or -1.
int64_t content_range_start(const HTTPResponse& r) {
  auto it = r.headers.find("content-range");
  if (it == r.headers.end()) return -1;
  const std::string& v = it->second;
  if (v.compare(0, 6, "bytes ") != 0) return -1;
  size_t dash = v.find('-', 6);
  int64_t a;
  if (dash == std::string::npos || !parse_int64(v.substr(6, dash - 6), a)) return -1;
  return a;
}

// Signs the requests of a URL that names a user and password with Basic
// authentication. A redirect to another scheme, host or port drops them:
// they are the URL's host's, not the new one's.
class UserInfoAuth : public BasicAuth {
 public:
  UserInfoAuth() : BasicAuth(false) {}
  void sign(HTTPRequest& request) override {
    if (!request.user.empty() || !request.password.empty()) BasicAuth::sign(request);
  }
  void follow(HTTPRequest& request, const HTTPResponse& response) override {
    const std::string before = pool_key(request);
    HTTPAuth::follow(request, response);
    if (pool_key(request) == before) return;
    request.user.clear();
    request.password.clear();
    request.headers.erase("Authorization");
  }
};

UserInfoAuth user_info_auth;

// One line on standard error for a request that failed: the method, the
// URL and what went wrong (why the connection failed, or the status).
void report_failure(const HTTPRequest& q, const HTTPResponse& r, const std::string& why = "") {
  std::string what = why.empty() ? r.failure : why;
  if (what.empty()) {
    if (r.status == 400 && r.reason == "Failed to open connection") {
      std::string first = r.content.substr(0, r.content.find('\n'));
      if (first.find("Connection refused") != std::string::npos)
        what = "the connection was refused";
      else
        what = "no connection (" + (first.empty() ? r.reason : first) + ")";
    } else if (r.status == 400 && r.reason.rfind("Refused ", 0) == 0) {
      // The client's own refusal (a redirect, an answer's headers).
      what = r.reason;
    } else if (r.status > 0) {
      what = std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
    } else {
      what = "no answer (the connection closed)";
    }
  }
  const std::string line = q.method + " " + shown_url(q) + ": " + what + "\n";
  // A caller that opens the same object again (format detection, several
  // readers) meets the same failure: it is told once in a row.
  static std::mutex lock;
  static std::string last;
  std::lock_guard<std::mutex> g(lock);
  if (line == last) return;
  last = line;
  fputs(line.c_str(), stderr);
}

}  // namespace

HTTPFile::HTTPFile(const char* mode, int) : BufferIOHandle(0, kBufferSize), auth_(&default_auth) {
  setup_storage_client();
  client_ = storage_client;
  if (iomode_write(mode)) set_failed(EROFS);
}

HTTPFile::HTTPFile(const char* url, const char* mode) : HTTPFile(mode, 0) {
  if (error_) return;
  request_.set_url(url ? url : "");
  if ((request_.scheme == "http" || request_.scheme == "https") && request_.host.empty()) {
    set_failed(ENOENT);
    return;
  }
  if (!request_.user.empty() || !request_.password.empty()) auth_ = &user_info_auth;
  stat_object();
}

HTTPFile::HTTPFile(const HTTPFile& source)
    : BufferIOHandle(0, kBufferSize),
      client_(source.client_),
      auth_(source.auth_ == &user_info_auth ? &user_info_auth : &default_auth),
      request_(source.request_),
      length_(source.length_),
      mtime_(source.mtime_) {}

HTTPFile::~HTTPFile() = default;

void HTTPFile::set_failed(int code) { error_ = errno = code; }

bool HTTPFile::bucket_request(const char* url, const char* scheme) {
  std::string s, host, port, user, password, path, query;
  parse_url(url ? url : "", s, host, port, user, password, path, query);
  if (s != scheme || host.empty() || path.size() < 2 || !port.empty() || !user.empty() ||
      !password.empty() || !query.empty()) {
    set_failed(ENOENT);
    return false;
  }
  request_.method = "GET";
  request_.scheme = "https";
  request_.host = host;
  request_.path = path;
  return true;
}

void HTTPFile::stat_object() {
  std::string method = request_.method;
  request_.method = "HEAD";
  HTTPResponse r;
  bool done = false;
  for (int i = 0; i < kAttempts && !done; ++i) {
    r = HTTPResponse();
    done = client_->request(request_, r, *auth_) && r.status == 200;
  }
  request_.method = method;
  int64_t n;
  auto cl = r.headers.find("content-length");
  if (done && cl != r.headers.end() && parse_int64(cl->second, n)) {
    length_ = n;
    auto lm = r.headers.find("last-modified");
    mtime_ = lm == r.headers.end() ? -1 : parse_http_time(lm->second);
    return;
  }
  // A size that is not known must not read as an empty object.
  request_.method = "HEAD";
  report_failure(request_, r,
                 !done ? ""
                 : cl == r.headers.end()
                     ? "no object size in the answer (no Content-Length)"
                     : "no object size in the answer (Content-Length: " + cl->second.substr(0, 40) + ")");
  request_.method = method;
  set_failed(!done && r.status == 404 ? ENOENT : !done && r.status == 403 ? EACCES : EIO);
}

namespace {

// Takes a refill's body straight into the handle's buffer: a 206 from the
// offset asked for, not longer than the range, or (for an object no larger
// than the buffer) a 200 with the whole object. Anything else is refused
// before a byte of it is read.
class RefillSink : public HTTPBodySink {
 public:
  RefillSink(unsigned char* buffer, int64_t offset, int64_t want, int64_t whole)
      : buffer_(reinterpret_cast<char*>(buffer)), offset_(offset), want_(want), whole_(whole) {}

  bool start(const HTTPResponse& r) override {
    got_ = 0;
    if (r.status == 206 && content_range_start(r) == offset_) room_ = want_;
    else if (r.status == 200 && whole_ > 0) room_ = whole_;
    else return false;
    return true;
  }
  char* space(size_t* n) override {
    *n = std::min<size_t>(*n, static_cast<size_t>(room_ - got_));
    return buffer_ + got_;
  }
  bool put(size_t n) override {
    got_ += static_cast<int64_t>(n);
    return true;
  }
  void reset() { got_ = 0; }
  int64_t got() const { return got_; }

 private:
  char* buffer_;
  int64_t offset_, want_, whole_;
  int64_t room_ = 0, got_ = 0;
};

}  // namespace

int HTTPFile::fill() {
  assert(!rw_mode);
  int64_t end = std::min<int64_t>(length_, offset + static_cast<int64_t>(capacity));
  if (offset >= end) return 0;
  int64_t want = end - offset;
  bool small = length_ <= static_cast<int64_t>(capacity);
  request_.headers["Range"] = "bytes=" + std::to_string(offset) + "-" + std::to_string(end - 1);
  // A server that ignores the range may send the whole of a small object.
  request_.body_limit = small ? length_ : want;
  RefillSink sink(buffer, offset, want, small ? length_ : 0);
  request_.body_sink = &sink;
  // Whatever the buffer held is overwritten from here on.
  cursor = buffer;
  available = 0;
  HTTPResponse r;
  size_t n = 0;
  for (int i = 0; i < kAttempts && n == 0; ++i) {
    r = HTTPResponse();
    sink.reset();
    if (!ok_2xx(client_->request(request_, r, *auth_), r)) continue;
    if (r.status == 206 && sink.got() > 0) {
      n = static_cast<size_t>(sink.got());
    } else if (r.status == 200 && small && sink.got() == length_) {
      memmove(buffer, buffer + offset, static_cast<size_t>(want));
      n = static_cast<size_t>(want);
    }
  }
  request_.body_limit = 0;
  request_.body_sink = nullptr;
  if (n == 0) {
    // A whole object, or another range, where a range was asked for: the
    // server ignores ranges, which this reader needs.
    const bool no_ranges = (r.status == 200 && !small) || (r.status == 206 && content_range_start(r) != offset);
    report_failure(request_, r,
                   no_ranges ? "the server does not serve byte ranges (asked for bytes " + std::to_string(offset) +
                                   "-" + std::to_string(end - 1) + ", answered " + std::to_string(r.status) + ")"
                             : "");
    error_ = EIO;
    return -1;
  }
  available = n;
  offset += static_cast<int64_t>(n);
  return 0;
}

ssize_t HTTPFile::read(void* buf, size_t n) {
  auto* out = static_cast<unsigned char*>(buf);
  size_t done = std::min(n, available);
  if (done) {
    memcpy(out, cursor, done);
    cursor += done;
    available -= done;
  }
  while (n - done >= capacity) {
    // The refill writes where the buffer pointer points: lend it the
    // caller's memory, which has room for a whole buffer. The handle gets
    // its own buffer back on every way out of the refill.
    struct Lend {
      HTTPFile* f;
      unsigned char* own;
      ~Lend() {
        f->buffer = f->cursor = own;
        f->available = 0;
      }
    };
    size_t got = 0;
    int rc;
    {
      Lend lend{this, buffer};
      buffer = cursor = out + done;
      available = 0;
      rc = fill();
      got = available;
    }
    if (rc < 0) return -1;
    if (got == 0) return static_cast<ssize_t>(done);
    done += got;
  }
  if (done == n) return static_cast<ssize_t>(done);
  ssize_t r = BufferIOHandle::read(out + done, n - done);
  return r < 0 ? -1 : static_cast<ssize_t>(done + static_cast<size_t>(r));
}

IOHandle* HTTPFile::clone() { return new HTTPFile(*this); }

IOHandle* HTTPFile::open_same_kind(const char* path, const char* mode) {
  return IOHandle::open(path, mode);
}

int HTTPFile::close() { return error_ ? -1 : 0; }

int HTTPFile::set_buffer_size(size_t n) {
  if (n > 0 && n < kBufferSize) n = kBufferSize;
  return BufferIOHandle::set_buffer_size(n);
}

off_t HTTPFile::seek(off_t off, int whence) {
  if (off == 0 && whence == SEEK_CUR) return tell();
  int64_t target;
  switch (whence) {
    case SEEK_SET: target = off; break;
    case SEEK_CUR: target = off + tell(); break;
    case SEEK_END: target = off + length_; break;
    default: return fail(EINVAL);
  }
  if (target < 0 || target > length_) return fail(EINVAL);
  reposition(target);
  return target;
}

// --------------------------------------------------------------------- S3

S3File::S3File(const char* url, const char* mode) : HTTPFile(mode, 0) {
  if (error_ || !bucket_request(url, "s3")) return;
  const std::string endpoint = aws_endpoint_url();
  if (!endpoint.empty()) {
    // An S3-compatible store of its own: path-style requests to its host.
    std::string scheme, host, port, user, password, path, query;
    parse_url(endpoint, scheme, host, port, user, password, path, query);
    if ((scheme != "http" && scheme != "https") || host.empty() || !user.empty() || !password.empty() ||
        !query.empty()) {
      // (Only the scheme and host: the rest may hold a secret.)
      fprintf(stderr, "S3 endpoint %s://%s (AWS_ENDPOINT_URL): not an http:// or https:// URL of a host without "
              "user, password or query\n", scheme.c_str(), host.c_str());
      set_failed(EINVAL);
      return;
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::string bucket = request_.host;
    request_.scheme = scheme;
    request_.host = host;
    request_.port = port;
    request_.path = path + "/" + bucket + request_.path;
  }
  signer_ = std::make_unique<AWSAuth>(AWSCredentialProvider::instance(), "s3");
  signer_->set_own_endpoint(!endpoint.empty());
  auth_ = signer_.get();
  stat_object();
}

S3File::S3File(const S3File& source)
    : HTTPFile(source), signer_(std::make_unique<AWSAuth>(*source.signer_)) {
  auth_ = signer_.get();
}

S3File::~S3File() = default;

IOHandle* S3File::clone() { return new S3File(*this); }

// -------------------------------------------------------------------- OSS

OSSFile::OSSFile(const char* url, const char* mode) : HTTPFile(mode, 0) {
  if (error_ || !bucket_request(url, "oss")) return;
  signer_ = std::make_unique<AliyunAuth>(AliyunCredentialProvider::instance(), "oss");
  auth_ = signer_.get();
  stat_object();
}

OSSFile::OSSFile(const OSSFile& source)
    : HTTPFile(source), signer_(std::make_unique<AliyunAuth>(*source.signer_)) {
  auth_ = signer_.get();
}

OSSFile::~OSSFile() = default;

IOHandle* OSSFile::clone() { return new OSSFile(*this); }
