// GzipHandle: an ordinary gzip stream (RFC 1952) over an inner IOHandle.
//
// The buffer of the BufferIOHandle base holds uncompressed bytes; the inner
// handle holds the compressed ones and is owned by the GzipHandle. Reading
// accepts several gzip members one after another and delivers the
// concatenation of their contents; a stream cut short inside a member is a
// read error (EIO). The stream cannot seek or be cloned.
#pragma once

#include <zlib.h>

#include <cstddef>

#include "readdata/iohandle.h"

class GzipHandle : public BufferIOHandle {
 public:
  static constexpr size_t kBufferSize = 16384;    // uncompressed bytes buffered
  static constexpr size_t kZBufferSize = 65536;   // compressed bytes per inner I/O

  // Takes ownership of inner (may be null). Writes when inner is a writer,
  // at the given zlib level (-1 default, 0..9); reads otherwise. A level
  // zlib rejects leaves error() = ENOMEM.
  GzipHandle(IOHandle* inner, int level);
  ~GzipHandle() override;

  IOHandle* clone() override;
  IOHandle* open_same_kind(const char* path, const char* mode) override;
  int close() override;
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  off_t seek(off_t offset, int whence) override;
  ssize_t read_until(void* buf, size_t n, char delim) override;
  int flush() override;
  off_t size() override;
  time_t mtime() override;

  int fill() override;

 private:
  // Closes the zlib stream and the inner handle once; shared by close() and
  // the destructor.
  int finish();

  IOHandle* inner;
  z_stream zs;
  unsigned char* zbuf;
  size_t zbuf_size;
  bool zs_ready = false;  // zs was set up and not yet released
  bool closed = false;
};
