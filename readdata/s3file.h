// Network objects read through the IOHandle interface: HTTP(S) URLs, S3-style
// "s3://bucket/key" and OSS-style "oss://bucket/key" objects. All three are
// read-only handles with a 1 MiB buffer: opening sends one HEAD for the size
// and modification time, each refill one ranged GET, all through the
// process-wide `storage_client`. S3 and OSS requests are signed; the
// requests of an "http(s)" URL with a user part carry its user and password
// as Basic authentication (dropped on a redirect to another host).
//
// Errors: EROFS for a write mode; ENOENT for a malformed bucket URL, an
// "http(s)" URL without a host, or an object answered 404; EACCES for 403;
// EIO otherwise (also a HEAD without a usable Content-Length). Credential
// errors of the S3 and OSS signers are exceptions out of the constructors.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "readdata/iohandle.h"

class AWSAuth;
class AliyunAuth;

class HTTPFile : public BufferIOHandle {
 public:
  static constexpr size_t kBufferSize = 1 << 20;

  // url starts with "http://" or "https://".
  HTTPFile(const char* url, const char* mode);
  ~HTTPFile() override;

  IOHandle* clone() override;
  IOHandle* open_same_kind(const char* path, const char* mode) override;
  int close() override;
  int set_buffer_size(size_t n) override;
  // The buffered read, except that whole refills of a read that still wants
  // a buffer's worth or more go straight into the caller's memory (the same
  // GETs; those bytes are then not held in the buffer).
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override { return fail(EBADF); }
  off_t seek(off_t offset, int whence) override;
  int flush() override { return fail(EBADF); }
  off_t size() override { return length_; }
  time_t mtime() override { return mtime_; }
  int fill() override;

  const HTTPRequest& request() const { return request_; }

 protected:
  // Sets up the handle without any request; fails a write mode with EROFS.
  HTTPFile(const char* mode, int);
  // A copy of source's request, size and time, with a fresh buffer.
  explicit HTTPFile(const HTTPFile& source);
  // Fails the handle with code (error and errno).
  void set_failed(int code);
  // For the bucket kinds: scheme://bucket/key into an "https" request, or
  // ENOENT.
  bool bucket_request(const char* url, const char* scheme);
  // HEAD: size and time, or the error of the last attempt.
  void stat_object();

  HTTPClient* client_;
  HTTPAuth* auth_;
  HTTPRequest request_;
  int64_t length_ = -1;
  time_t mtime_ = -1;
};

// An object named by "s3://bucket/key".
class S3File : public HTTPFile {
 public:
  S3File(const char* url, const char* mode);
  ~S3File() override;
  IOHandle* clone() override;
  const AWSAuth& signer() const { return *signer_; }

 private:
  explicit S3File(const S3File& source);
  std::unique_ptr<AWSAuth> signer_;
};

// An object named by "oss://bucket/key".
class OSSFile : public HTTPFile {
 public:
  OSSFile(const char* url, const char* mode);
  ~OSSFile() override;
  IOHandle* clone() override;

 private:
  explicit OSSFile(const OSSFile& source);
  std::unique_ptr<AliyunAuth> signer_;
};
