// Network object handles: mode and URL checks, and the buffered reading
// frame that the HTTP client plugs into.

#include "readdata/s3file.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool plain_text(const std::string& s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

// "http://" or "https://", then [user@]host[:port] and an optional path.
bool http_url_ok(const char* url) {
  const char* p;
  if (strncmp(url, "http://", 7) == 0)
    p = url + 7;
  else if (strncmp(url, "https://", 8) == 0)
    p = url + 8;
  else
    return false;
  size_t n = strcspn(p, "/?#");
  std::string authority(p, n);
  if (!plain_text(authority)) return false;
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string host, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    long v = strtol(port.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
  }
  return plain_text(std::string(p + n));
}

// scheme, then a non-empty bucket, '/', and a non-empty key.
bool bucket_url(const char* url, const char* scheme, std::string& bucket, std::string& key) {
  size_t k = strlen(scheme);
  if (strncmp(url, scheme, k) != 0) return false;
  const char* p = url + k;
  const char* slash = strchr(p, '/');
  if (!slash || slash == p || slash[1] == 0) return false;
  bucket.assign(p, static_cast<size_t>(slash - p));
  key.assign(slash + 1);
  return plain_text(bucket) && plain_text(key);
}

}  // namespace

HTTPFile::HTTPFile(const char* url, const char* mode, int)
    : BufferIOHandle(0, kBufferSize), url_(url ? url : ""), length_(-1), mtime_(-1) {
  if (iomode_write(mode)) set_failed(EROFS);
}

HTTPFile::HTTPFile(const char* url, const char* mode) : HTTPFile(url, mode, 0) {
  if (error_) return;
  if (!http_url_ok(url_.c_str())) {
    set_failed(ENOENT);
    return;
  }
  probe();
}

void HTTPFile::set_failed(int code) { error_ = errno = code; }

void HTTPFile::probe() {
  // No network client in this build: the object cannot be reached.
  set_failed(EIO);
}

IOHandle* HTTPFile::clone() {
  fail(EINVAL);
  return nullptr;
}

IOHandle* HTTPFile::open_same_kind(const char* path, const char* mode) {
  return IOHandle::open(path, mode);
}

int HTTPFile::close() { return error_ ? -1 : 0; }

off_t HTTPFile::seek(off_t off, int whence) {
  if (off == 0 && whence == SEEK_CUR) return tell();
  int64_t target;
  switch (whence) {
    case SEEK_SET: target = off; break;
    case SEEK_CUR: target = off + tell(); break;
    case SEEK_END:
      if (length_ < 0) return fail(EINVAL);
      target = off + length_;
      break;
    default: return fail(EINVAL);
  }
  if (target < 0 || (length_ >= 0 && target > length_)) return fail(EINVAL);
  reposition(target);
  return target;
}

int HTTPFile::fill() {
  assert(!rw_mode);
  return fail(EIO);
}

S3File::S3File(const char* url, const char* mode) : HTTPFile(url, mode, 0) {
  if (error_) return;
  if (!bucket_url(url_.c_str(), "s3://", bucket_, key_)) {
    set_failed(ENOENT);
    return;
  }
  probe();
}

OSSFile::OSSFile(const char* url, const char* mode) : HTTPFile(url, mode, 0) {
  if (error_) return;
  if (!bucket_url(url_.c_str(), "oss://", bucket_, key_)) {
    set_failed(ENOENT);
    return;
  }
  probe();
}
