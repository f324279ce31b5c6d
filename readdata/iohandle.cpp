// IOHandle defaults, the buffered base and the factory.

#include "readdata/iohandle.h"

#include <sys/types.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/http/url.h"
#include "base/runfiles.h"
#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"
#include "readdata/s3file.h"

// ---------------------------------------------------------------------------
// IOHandle

int IOHandle::copy_from(IOHandle* src, off_t begin, off_t end, std::map<int64_t, int64_t>* offsets) {
  if (!src) return fail(EINVAL);
  if (begin >= end) return 0;
  // A seek that lands anywhere but on begin counts as a read failure, since the copy would
  // otherwise start at the wrong byte.
  if (src->seek(begin, SEEK_SET) != begin) return -2;
  char chunk[1024];
  while (begin < end) {
    // Capped by what is left of the range, so src is never read past end: 2500 bytes go as 1024,
    // 1024 and 452.
    size_t want = static_cast<size_t>(std::min<off_t>(sizeof(chunk), end - begin));
    ssize_t got = src->read(chunk, want);
    if (got < 0) return -2;
    if (got == 0) return -2;  // the source ended before the range did
    if (write(chunk, static_cast<size_t>(got)) < 0) return -3;
    begin += got;
  }
  return 0;
}

// Measured by seeking to the end and back, so a handle that cannot report its position gives -1.
off_t IOHandle::size() {
  off_t here = seek(0, SEEK_CUR);
  if (here < 0) return -1;
  off_t end = seek(0, SEEK_END);
  if (end >= 0) seek(here, SEEK_SET);
  return end;
}

const char* IOHandle::error_text() { return strerror(error_); }

int IOHandle::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vprintf(fmt, ap);
  va_end(ap);
  return r;
}

int IOHandle::vprintf(const char* fmt, va_list ap) {
  va_list again;
  // The first vsnprintf uses up ap, so formatting a second time needs its own copy.
  va_copy(again, ap);
  char text[1024];
  int len = vsnprintf(text, sizeof(text), fmt, ap);
  int result;
  if (len < 0) {
    result = -1;
  } else if (static_cast<size_t>(len) < sizeof(text)) {
    // len excludes the terminator, so 1023 characters still fit the stack buffer while 1024 take
    // the heap path.
    result = static_cast<int>(write(text, static_cast<size_t>(len)));
  } else {
    char* big = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (!big) {
      result = fail(ENOMEM);
    } else {
      vsnprintf(big, static_cast<size_t>(len) + 1, fmt, again);
      result = static_cast<int>(write(big, static_cast<size_t>(len)));
      free(big);
    }
  }
  va_end(again);
  return result;
}

int IOHandle::getline(char** buffer, size_t* capacity, char delim) {
  if (!buffer || !capacity) return -1;
  if (!*buffer || *capacity < 2) {
    // Too small to hold even one byte and the terminator: start afresh.
    char* fresh = static_cast<char*>(realloc(*buffer, 4096));
    if (!fresh) return -1;
    *buffer = fresh;
    *capacity = 4096;
  }
  size_t cap = *capacity;
  size_t len = 0;
  for (;;) {
    // One byte is held back for the terminator: an empty 4096-byte buffer asks for at most 4095.
    ssize_t got = read_until(*buffer + len, cap - len - 1, delim);
    if (got <= 0) break;
    len += static_cast<size_t>(got);
    if ((*buffer)[len - 1] == delim) break;
    // The buffer is full once len + 1 equals cap; 4095 bytes in 4096 make it grow to 8192.
    if (len + 1 < cap) continue;  // short piece without delim: try again in place
    size_t grown = cap * 2;
    char* bigger = static_cast<char*>(realloc(*buffer, grown));
    // A failed realloc leaves the old block valid, so the caller still owns *buffer, holding the
    // part of the line read so far.
    if (!bigger) {
      (*buffer)[len] = 0;
      return -1;
    }
    *buffer = bigger;
    *capacity = cap = grown;
  }
  (*buffer)[len] = 0;
  return static_cast<int>(len);
}

static bool has_prefix(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

IOHandle* IOHandle::open(const char* path, const char* mode) {
  IOHandle* h;
  if (has_prefix(path, "s3://"))
    h = new S3File(path, mode);
  else if (has_prefix(path, "oss://"))
    h = new OSSFile(path, mode);
  else if (has_prefix(path, "http://") || has_prefix(path, "https://"))
    h = new HTTPFile(path, mode);
  else if (has_prefix(path, "mmap://"))
    h = new MemmapIOHandle(path + strlen("mmap://"), mode);
  else
    h = new POSIXIOHandle(path, mode);
  // A constructor has no result to return, so a failed open shows up as a nonzero error() on the
  // new handle.
  if (int code = h->error()) {
    delete h;
    // Set after the delete, because the destructor's own calls could overwrite errno.
    errno = code;
    return nullptr;
  }
  // A local file read is an input of the run: no output may replace it (nor
  // the index beside a VCF, which its reader may open later or not at all).
  if (mode && mode[0] == 'r' && (!strstr(path, "://") || has_prefix(path, "mmap://"))) {
    const std::string local = has_prefix(path, "mmap://") ? path + strlen("mmap://") : path;
    auto endsWith = [&local](const char* s) {
      const size_t n = strlen(s);
      return local.size() >= n && local.compare(local.size() - n, n, s) == 0;
    };
    if (endsWith(".vcf") || endsWith(".vcf.gz") || endsWith(".bcf") || endsWith(".bed.gz"))
      runfiles::addInputWithIndexes(local, std::string());
    else
      runfiles::addInput(local);
  }
  return h;
}

IOHandle* IOHandle::open_maybe_bgzf(const char* path, const char* mode) {
  IOHandle* h = open(path, mode);
  if (!h) return nullptr;
  // The file's name: a URL's query is not part of it.
  const std::string full(path);
  const std::string name = full.substr(0, url_name_end(full));
  const size_t slash = name.rfind('/'), dot = name.rfind('.');
  // Only the last extension counts and case matters: "a.vcf.gz" is wrapped, "a.gz.tmp" and "a.GZ"
  // are returned as plain handles.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && name.compare(dot, std::string::npos, ".gz") == 0)
    return new BGZFHandle(h, -1);
  return h;
}

off_t IOHandle::file_size(const char* path) {
  // Mode "q" does not start with 'r', so asking for a size does not record the path as an input of
  // the run.
  IOHandle* h = open(path, "q");
  if (!h) return -1;
  off_t n = h->size();
  delete h;
  return n;
}

// ---------------------------------------------------------------------------
// BufferIOHandle

BufferIOHandle::BufferIOHandle(int write_mode, size_t cap)
    : buffer(static_cast<unsigned char*>(malloc(cap ? cap : 1))),
      cursor(buffer),
      capacity(cap),
      available(0),
      offset(0) {
  rw_mode = write_mode & 1;
  shared = 0;
  error_ = 0;
  // A zero cap still allocates one byte, so a null buffer means that memory ran out. Capacity then
  // drops to 0, which leaves a writer no room to copy into.
  if (!buffer) {
    capacity = 0;
    error_ = ENOMEM;
  }
  // For a writer, available counts the free room after cursor; for a reader, the unread bytes from
  // cursor on, none until the first fill().
  available = rw_mode ? capacity : 0;
}

// Pending output is not flushed here: the derived part, which implements flush(), is already
// destroyed by now.
BufferIOHandle::~BufferIOHandle() { free(buffer); }

int BufferIOHandle::set_buffer_size(size_t n) {
  if (rw_mode && flush() != 0) return -1;
  if (n == 0) return 0;
  if (rw_mode) {
    // Allocated before the old buffer is freed, so a failure leaves the handle with its old buffer
    // intact.
    auto* fresh = static_cast<unsigned char*>(malloc(n));
    if (!fresh) return fail(ENOMEM);
    free(buffer);
    buffer = cursor = fresh;
    capacity = n;
    available = n;
    return 0;
  }
  // Unread bytes move into the new buffer (which grows to hold them when
  // asked to shrink below them), so the stream does not skip.
  size_t want = std::max(n, available);
  auto* fresh = static_cast<unsigned char*>(malloc(want));
  if (!fresh) return fail(ENOMEM);
  // With 300 bytes unread and n = 100, the new buffer holds 300. Neither offset nor available
  // changes, so tell() gives the same position.
  if (available) memcpy(fresh, cursor, available);
  free(buffer);
  buffer = cursor = fresh;
  capacity = want;
  return 0;
}

ssize_t BufferIOHandle::read(void* buf, size_t n) { return read_through(buf, n, -1); }

ssize_t BufferIOHandle::read_until(void* buf, size_t n, char delim) {
  // The cast keeps delim from being negative: a signed char 0xFF would arrive as -1, which
  // read_through takes for "no delimiter".
  return read_through(buf, n, static_cast<unsigned char>(delim));
}

ssize_t BufferIOHandle::read_through(void* buf, size_t n, int delim) {
  if (rw_mode) return fail(EBADF);
  auto* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    if (available == 0) {
      if (fill() < 0) return -1;
      // Nothing available after a successful fill() is the end of the data, so the result is a
      // short count, or 0 if nothing was copied.
      if (available == 0) break;
    }
    size_t k = std::min(n - done, available);
    bool found = false;
    if (const void* hit = delim < 0 ? nullptr : memchr(cursor, delim, k)) {
      // The delimiter itself is included: with "ab\ncd" at cursor the hit is at index 2 and k
      // becomes 3.
      k = static_cast<size_t>(static_cast<const unsigned char*>(hit) - cursor) + 1;
      found = true;
    }
    memcpy(out + done, cursor, k);
    cursor += k;
    available -= k;
    done += k;
    if (found) break;
  }
  return static_cast<ssize_t>(done);
}

ssize_t BufferIOHandle::write(const void* buf, size_t n) {
  if (!rw_mode) return fail(EBADF);
  const auto* in = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    // A full buffer is flushed only when more bytes arrive, so data that exactly fills it stays
    // there until the next write or flush.
    if (available == 0 && flush() < 0) return -1;
    if (available == 0) return fail(EIO);  // flush made no room
    size_t k = std::min(n - done, available);
    memcpy(cursor, in + done, k);
    cursor += k;
    available -= k;
    done += k;
  }
  return static_cast<ssize_t>(n);
}

int BufferIOHandle::reposition(int64_t pos) {
  // All bytes in the buffer, already read or not; they end at source position offset. With 200
  // read, 100 unread and offset 1000, the buffer covers 700 to 999.
  int64_t held = static_cast<int64_t>((cursor - buffer) + available);
  if (pos >= offset - held && pos < offset) {
    size_t keep = static_cast<size_t>(offset - pos);
    // In that example pos 850 gives keep = 150, so cursor steps back 50 bytes and no source access
    // is needed.
    cursor = cursor + available - keep;
    available = keep;
    return 0;
  }
  cursor = buffer;
  available = 0;
  // When pos equals offset the source already stands there, so dropping the buffer is enough.
  // Otherwise offset already holds the new position and the caller must move the source to match.
  bool moved = pos != offset;
  offset = pos;
  return moved ? 1 : 0;
}
