// Network objects read through the IOHandle interface: HTTP(S) URLs, S3-style
// "s3://bucket/key" and OSS-style "oss://bucket/key" objects. All three are
// read-only buffered handles; reading is by ranged requests.
//
// This build has no network client: a constructor checks the mode and the
// URL and then fails with EIO, so IOHandle::open reports such paths as
// unreadable (errno EROFS for a write mode, ENOENT for a malformed URL, EIO
// otherwise).
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "readdata/iohandle.h"

class HTTPFile : public BufferIOHandle {
 public:
  static constexpr size_t kBufferSize = 1 << 20;

  // url starts with "http://" or "https://".
  HTTPFile(const char* url, const char* mode);
  ~HTTPFile() override = default;

  IOHandle* clone() override;
  IOHandle* open_same_kind(const char* path, const char* mode) override;
  int close() override;
  ssize_t write(const void* buf, size_t n) override { return fail(EBADF); }
  off_t seek(off_t offset, int whence) override;
  int flush() override { return fail(EINVAL); }
  off_t size() override { return length_; }
  time_t mtime() override { return mtime_; }
  int fill() override;

  const std::string& url() const { return url_; }

 protected:
  // For the object-storage kinds: checks the mode only; the subclass parses
  // its own URL and calls probe().
  HTTPFile(const char* url, const char* mode, int);
  // Fails the handle with code (error and errno).
  void set_failed(int code);
  // Asks the server for the object's length and time; leaves error set on
  // failure.
  void probe();

  std::string url_;
  int64_t length_;
  time_t mtime_;
};

// An object named by "s3://bucket/key".
class S3File : public HTTPFile {
 public:
  S3File(const char* url, const char* mode);

 private:
  std::string bucket_;
  std::string key_;
};

// An object named by "oss://bucket/key".
class OSSFile : public HTTPFile {
 public:
  OSSFile(const char* url, const char* mode);

 private:
  std::string bucket_;
  std::string key_;
};
