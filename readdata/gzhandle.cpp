// GzipHandle; see gzhandle.h.
#include "readdata/gzhandle.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/bgzfhandle.h"

namespace {
constexpr int kGzipWindowBits = 15 + 16;  // zlib window, gzip wrapper only
}

GzipHandle::GzipHandle(IOHandle* inner_handle, int level)
    : BufferIOHandle(inner_handle && inner_handle->is_write() ? 1 : 0, kBufferSize),
      inner(inner_handle),
      zbuf(static_cast<unsigned char*>(malloc(kZBufferSize))),
      zbuf_size(kZBufferSize) {
  memset(&zs, 0, sizeof zs);
  int rc = rw_mode ? deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY)
                   : inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK || !zbuf) {
    if (rc == Z_OK) rw_mode ? deflateEnd(&zs) : inflateEnd(&zs);
    error_ = ENOMEM;
    errno = ENOMEM;
    return;
  }
  zs_ready = true;
}

GzipHandle::~GzipHandle() {
  finish();
  free(zbuf);
  delete inner;
}

IOHandle* GzipHandle::clone() {
  error_ = EINVAL;
  return nullptr;
}

IOHandle* GzipHandle::open_same_kind(const char* path, const char* mode) {
  if (!inner) return nullptr;
  IOHandle* h = inner->open_same_kind(path, mode);
  if (!h) return nullptr;
  return new GzipHandle(h, bgzf_mode_level(mode));
}

ssize_t GzipHandle::read(void* buf, size_t n) {
  if (!inner) return fail(EBADF);
  return BufferIOHandle::read(buf, n);
}

ssize_t GzipHandle::write(const void* buf, size_t n) {
  if (!inner) return fail(EBADF);
  return BufferIOHandle::write(buf, n);
}

ssize_t GzipHandle::read_until(void* buf, size_t n, char delim) {
  if (!inner) return fail(EBADF);
  return BufferIOHandle::read_until(buf, n, delim);
}

off_t GzipHandle::seek(off_t, int) { return fail(EINVAL); }

off_t GzipHandle::size() { return inner ? inner->size() : -1; }

time_t GzipHandle::mtime() { return inner ? inner->mtime() : -1; }

int GzipHandle::fill() {
  assert(!rw_mode);
  if (rw_mode || !inner || !zs_ready || closed) return fail(EBADF);
  zs.next_out = buffer;
  zs.avail_out = uInt(capacity);
  while (zs.avail_out > 0) {
    ssize_t got = -1;
    if (zs.avail_in == 0) {
      got = inner->read(zbuf, zbuf_size);
      if (got < 0) {
        error_ = errno ? errno : EIO;
        return -1;
      }
      zs.next_in = zbuf;
      zs.avail_in = uInt(got);
    }
    if (got == 0) {
      // The compressed data has ended.
      int rc = inflate(&zs, Z_FINISH);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR) {
        // Nothing more can be produced. That is the end of the data when no
        // member was begun since the last one ended (or the input was
        // empty); otherwise the stream was cut short inside a member. Bytes
        // decoded before the cut are delivered first; the next fill then
        // reports the error.
        if (zs.total_in == 0 || zs.avail_out < capacity) break;
        error_ = EIO;
        return -1;
      }
      if (rc != Z_OK) {
        error_ = EIO;
        return -1;
      }
      continue;
    }
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // One member ended; a following one is decoded from the rest.
      if (inflateReset(&zs) != Z_OK) {
        error_ = EIO;
        return -1;
      }
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = EIO;
      return -1;
    }
  }
  size_t produced = capacity - zs.avail_out;
  cursor = buffer;
  available = produced;
  offset += int64_t(produced);
  return 0;
}

int GzipHandle::flush() {
  if (!rw_mode || !inner || !zs_ready || closed) return fail(EBADF);
  zs.next_in = buffer;
  zs.avail_in = uInt(capacity - available);
  while (zs.avail_in > 0) {
    zs.next_out = zbuf;
    zs.avail_out = uInt(zbuf_size);
    if (deflate(&zs, Z_NO_FLUSH) != Z_OK) {
      error_ = EIO;
      return -1;
    }
    size_t out = zbuf_size - zs.avail_out;
    if (out && inner->write(zbuf, out) != ssize_t(out)) {
      error_ = inner->error() ? inner->error() : EIO;
      return -1;
    }
  }
  offset += int64_t(capacity - available);
  cursor = buffer;
  available = capacity;
  return 0;
}

int GzipHandle::finish() {
  if (closed) return error_ ? -1 : 0;
  closed = true;
  if (zs_ready) {
    if (rw_mode) {
      // Compress what the buffer still holds and end the stream. deflate is
      // called until it reports the end, so a final piece larger than zbuf
      // is written in full.
      zs.next_in = buffer;
      zs.avail_in = uInt(capacity - available);
      while (!error_ && inner) {
        zs.next_out = zbuf;
        zs.avail_out = uInt(zbuf_size);
        int rc = deflate(&zs, Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          error_ = EIO;
          break;
        }
        size_t out = zbuf_size - zs.avail_out;
        if (out && inner->write(zbuf, out) != ssize_t(out)) {
          error_ = inner->error() ? inner->error() : EIO;
          break;
        }
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && out == 0) {
          error_ = EIO;  // no progress: the stream cannot be ended
          break;
        }
      }
      cursor = buffer;
      available = capacity;
      deflateEnd(&zs);
    } else {
      inflateEnd(&zs);
    }
    zs_ready = false;
  }
  if (inner && inner->close() != 0 && !error_) error_ = inner->error() ? inner->error() : EIO;
  return error_ ? -1 : 0;
}

int GzipHandle::close() { return finish(); }
