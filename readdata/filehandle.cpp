// File-descriptor, ar-member, memory, memory-map and chain handles.

#include "readdata/filehandle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

#include "base/exitcleanup.h"

namespace {

constexpr size_t kFileBuffer = 16384;

int open_flags(const char* mode) {
  if (iomode_write(mode)) return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  // With O_NONBLOCK a read-only open of a FIFO returns at once instead of waiting for a writer.
  if (iomode_query(mode)) return O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  return O_RDONLY | O_CLOEXEC;
}

}  // namespace

// ---------------------------------------------------------------------------
// POSIXIOHandle

POSIXIOHandle::POSIXIOHandle(const char* path, const char* mode)
    : BufferIOHandle(iomode_write(mode) ? 1 : 0, kFileBuffer), fd(-1), size_(-1) {
  // The constructor does not throw. A failed open leaves fd at -1 and the reason in error_, so the
  // creator has to look at error_ before using the handle.
  fd = iomode_write(mode) ? ExitCleanup::openForWriting(path) : ::open(path, open_flags(mode), 0666);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  find_size(false);
}

POSIXIOHandle::POSIXIOHandle(int adopted, int write_mode)
    : BufferIOHandle(write_mode & 1, kFileBuffer), fd(adopted), size_(-1) {
  if (fd >= 0) find_size(true);
}

// The clone borrows the parent's descriptor and never closes it, so the parent must stay open
// while clones are in use. It has a buffer and offset of its own, and the shared flag makes fill()
// use pread, which leaves the kernel's file position to the parent.
POSIXIOHandle::POSIXIOHandle(const POSIXIOHandle& parent, CloneTag)
    : BufferIOHandle(0, kFileBuffer), fd(parent.fd), size_(parent.size_) {
  shared = 1;
}

void POSIXIOHandle::find_size(bool adopted) {
  int saved = errno;
  // An adopted descriptor (standard input or output) is used from where its
  // owner left it: what comes before belongs to someone else.
  off_t here = adopted ? lseek(fd, 0, SEEK_CUR) : 0;
  // A size_ of -1 marks a stream that cannot seek, such as a pipe, and seek() refuses to move on
  // it. Standard input left at byte 100 of a 500-byte file gets offset 100 and size_ 500.
  off_t end = here < 0 ? -1 : lseek(fd, 0, SEEK_END);
  if (end >= 0) {
    size_ = end;
    lseek(fd, here, SEEK_SET);
    offset = here;
  } else {
    size_ = -1;
  }
  errno = saved;  // a pipe failing lseek is not an error of the open
}

POSIXIOHandle::~POSIXIOHandle() {
  if (fd >= 0) {
    // A destructor cannot report a failed flush. Writers that need to know whether their last
    // bytes arrived must call close() first, which sets fd to -1 and leaves nothing to do here.
    if (rw_mode) flush();
    if (!shared) ::close(fd);
    fd = -1;
  }
}

IOHandle* POSIXIOHandle::clone() {
  if (rw_mode || fd < 0) {
    fail(EBADF);
    return nullptr;
  }
  return new POSIXIOHandle(*this, CloneTag{});
}

IOHandle* POSIXIOHandle::open_same_kind(const char* path, const char* mode) {
  return IOHandle::open(path, mode);
}

int POSIXIOHandle::close() {
  if (fd >= 0) {
    if (rw_mode) flush();
    // The descriptor is closed even when the flush failed, and the earlier error is kept over that
    // of close(). Any error already in error_ also makes the result -1, on a repeated call as
    // well.
    if (!shared && ::close(fd) != 0 && error_ == 0) error_ = errno;
    fd = -1;
  }
  return error_ ? -1 : 0;
}

ssize_t POSIXIOHandle::read(void* buf, size_t n) {
  // close() leaves a reader's cursor and available as they were, so fd is tested before the
  // buffered read is tried.
  if (fd < 0) return fail(EBADF);
  return BufferIOHandle::read(buf, n);
}

ssize_t POSIXIOHandle::read_until(void* buf, size_t n, char delim) {
  if (fd < 0) return fail(EBADF);
  return BufferIOHandle::read_until(buf, n, delim);
}

ssize_t POSIXIOHandle::write(const void* buf, size_t n) {
  if (fd < 0 || !rw_mode) return fail(EBADF);
  return BufferIOHandle::write(buf, n);
}

// Copies up to n bytes from src inside the kernel and returns how many were taken over. A result
// below n, even 0, is not a failure: src ended, or the kernel could not do the copy, and the
// caller has to move the rest by ordinary reads and writes. A failed write or flush of this handle
// gives -1.
int64_t POSIXIOHandle::kernel_copy_from(POSIXIOHandle* src, int64_t n) {
  if (fd < 0 || !rw_mode || !src || src->fd < 0 || src->rw_mode || n <= 0) return 0;
  int64_t done = 0;
  // What src holds in its buffer comes first.
  if (src->available > 0) {
    const size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(src->available)));
    if (write(src->cursor, k) != static_cast<ssize_t>(k)) return -1;
    src->cursor += k;
    src->available -= k;
    done += static_cast<int64_t>(k);
  }
  // When the buffered bytes were enough, they stay in this handle's buffer and no flush is made.
  // Otherwise the flush has to come before the kernel copy, or the copied bytes would land in the
  // file ahead of the buffered ones.
  if (done == n || flush() < 0) return done == n ? done : -1;
  // Both buffers are empty now: the file offsets are the handles' positions.
  // A descriptor read or written at its own position moves with the copy; a
  // shared one (a clone) is copied at the handle's offset.
  loff_t in = src->offset, out = offset;
  // With a null pointer copy_file_range uses and moves the descriptor's own position. With a
  // pointer it leaves that position alone and advances the variable itself, which is why the loop
  // adds got just where the pointer is null.
  loff_t* inAt = src->shared ? &in : nullptr;
  loff_t* outAt = shared ? &out : nullptr;
  while (done < n) {
    ssize_t got = copy_file_range(src->fd, inAt, fd, outAt, static_cast<size_t>(n - done), 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means src is at its end, and a negative result can mean that these two files do not
    // support the call. Both keep the count reached so far.
    if (got <= 0) break;
    done += got;
    if (!inAt) in += got;
    if (!outAt) out += got;
  }
  src->offset = in;
  offset = out;
  return done;
}

int POSIXIOHandle::fill() {
  assert(!rw_mode);
  ssize_t got;
  do {
    // offset is the file position just after the last byte in the buffer, so the reader stands at
    // offset - available. After the first fill of a 20000-byte file offset is 16384; once 100
    // bytes are taken, available is 16284 and the position is 100. An available of 0 after a fill
    // means end of file.
    got = shared ? pread(fd, buffer, capacity, offset) : ::read(fd, buffer, capacity);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(errno);
  cursor = buffer;
  available = static_cast<size_t>(got);
  offset += got;
  return 0;
}

int POSIXIOHandle::flush() {
  if (!rw_mode || fd < 0) return fail(EBADF);
  // For a writer available counts the free room in the buffer, not bytes to read, so the rest of
  // capacity is waiting to be written.
  size_t pending = capacity - available;
  size_t done = 0;
  while (done < pending) {
    ssize_t put = shared ? pwrite(fd, buffer + done, pending - done, offset)
                         : ::write(fd, buffer + done, pending - done);
    if (put < 0 && errno == EINTR) continue;
    // A write that returns 0 is reported as EIO, since trying again could loop forever.
    if (put <= 0) {
      error_ = put < 0 ? errno : EIO;
      // Keep the unwritten rest at the start of the buffer.
      memmove(buffer, buffer + done, pending - done);
      // If 10000 of 16384 bytes went out, the other 6384 now start the buffer and available is
      // 10000. A later flush goes on from there without repeating or losing bytes.
      cursor = buffer + (pending - done);
      available = capacity - (pending - done);
      return -1;
    }
    done += static_cast<size_t>(put);
    offset += put;
  }
  cursor = buffer;
  available = capacity;
  return 0;
}

off_t POSIXIOHandle::seek(off_t off, int whence) {
  if (fd < 0) return fail(EBADF);
  // Asking for the position is answered before the checks below, so it works on writers and pipes
  // too.
  if (off == 0 && whence == SEEK_CUR) return tell();
  if (rw_mode || size_ < 0) return fail(EBADF);
  int64_t target;
  switch (whence) {
    case SEEK_SET: target = off; break;
    case SEEK_CUR: target = off + tell(); break;
    case SEEK_END: target = off + size_; break;
    default: return fail(EINVAL);
  }
  // size_ was measured at the open. A target equal to it is allowed, and the next read then finds
  // the end of the file.
  if (target < 0 || target > size_) return fail(EINVAL);
  // Counts the consumed bytes as well as the unread ones, so a short step back needs no system
  // call. With offset and held at 16384 and 100 bytes consumed, a seek to 50 gives keep 16334 and
  // moves the cursor back by 50.
  int64_t held = static_cast<int64_t>((cursor - buffer) + available);
  if (target >= offset - held && target < offset) {
    size_t keep = static_cast<size_t>(offset - target);
    cursor = cursor + available - keep;
    available = keep;
    return target;
  }
  cursor = buffer;
  available = 0;
  // A clone just records the new offset. Moving the kernel position would make the parent's next
  // read() start at the wrong place.
  bool move = target != offset && !shared;
  offset = target;
  if (move) lseek(fd, target, SEEK_SET);
  return target;
}

time_t POSIXIOHandle::mtime() {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return st.st_mtime;
}

// ---------------------------------------------------------------------------
// ArchiveIOHandle

ArchiveIOHandle::ArchiveIOHandle(const char* path, const char* mode)
    : BufferIOHandle(0, kFileBuffer), archive(nullptr), member() {
  if (iomode_write(mode)) {
    error_ = errno = EINVAL;
    return;
  }
  const char* slash = strrchr(path, '/');
  // The last slash divides archive from member: "dir/lib.a/part" opens "dir/lib.a" and looks for
  // "part". A path with no slash, or with its only slash in front, names no archive and gives
  // ENOENT.
  if (!slash || slash == path) {
    error_ = errno = ENOENT;
    return;
  }
  std::string archive_path(path, static_cast<size_t>(slash - path));
  const char* name = slash + 1;
  size_t name_len = strlen(name);
  archive = ar_open(archive_path.c_str(), "r");
  if (!archive) {
    error_ = errno;
    return;
  }
  for (;;) {
    // Cleared so that a code left by an earlier call is not taken for the reason of this failure.
    errno = 0;
    if (ar_next_member(archive, &member) != 0) {
      // A malformed header: report the reader's code (EINVAL when it gave none).
      error_ = errno ? errno : EINVAL;
      break;
    }
    // A successful step without a name is the end of the archive: the member is not there.
    if (!member.name) {
      error_ = ENOENT;
      break;
    }
    // Equal lengths are required first, so "part" does not match "part2". The first match wins,
    // and returning here leaves the archive open for fill() to read that member.
    if (static_cast<size_t>(member.name_length) == name_len &&
        memcmp(member.name, name, name_len) == 0)
      return;
  }
  ar_close(archive);
  archive = nullptr;
  member = ArMember();
  // Set again because ar_close may have changed errno, which callers read after a failed open.
  errno = error_;
}

ArchiveIOHandle::~ArchiveIOHandle() {
  if (archive) ar_close(archive);
}

IOHandle* ArchiveIOHandle::open_same_kind(const char* path, const char* mode) {
  return IOHandle::open(path, mode);
}

int ArchiveIOHandle::close() {
  if (archive) {
    ar_close(archive);
    archive = nullptr;
  }
  return error_ ? -1 : 0;
}

ssize_t ArchiveIOHandle::read(void* buf, size_t n) {
  if (!archive) return fail(EBADF);
  return BufferIOHandle::read(buf, n);
}

ssize_t ArchiveIOHandle::read_until(void* buf, size_t n, char delim) {
  if (!archive) return fail(EBADF);
  return BufferIOHandle::read_until(buf, n, delim);
}

int ArchiveIOHandle::fill() {
  assert(!rw_mode && archive);
  int64_t got = ar_read(archive, &member, buffer, capacity);
  if (got < 0) return fail(errno ? errno : EIO);
  cursor = buffer;
  available = static_cast<size_t>(got);
  offset += got;
  return 0;
}

// ---------------------------------------------------------------------------
// MemoryIOHandle

MemoryIOHandle::MemoryIOHandle(const void* bytes, size_t n)
    : data(static_cast<char*>(const_cast<void*>(bytes))), length(static_cast<int64_t>(n)), position(0) {}

IOHandle* MemoryIOHandle::clone() {
  if (rw_mode) {
    fail(EBADF);  // the bytes of a writer may still move
    return nullptr;
  }
  // The copy reads the same bytes from position 0 and does not duplicate them, so they must
  // outlive it.
  auto* copy = new MemoryIOHandle(data, static_cast<size_t>(length));
  copy->shared = 1;
  return copy;
}

IOHandle* MemoryIOHandle::open_same_kind(const char* path, const char* mode) {
  return IOHandle::open(path, mode);
}

ssize_t MemoryIOHandle::read(void* buf, size_t n) {
  if (rw_mode) return fail(EBADF);
  // position never passes length, which keeps this from going negative. At the end k is 0 and
  // memcpy is skipped, as data may be null for an empty handle.
  size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length - position));
  if (k) memcpy(buf, data + position, k);
  position += static_cast<int64_t>(k);
  return static_cast<ssize_t>(k);
}

ssize_t MemoryIOHandle::read_until(void* buf, size_t n, char delim) {
  if (rw_mode) return fail(EBADF);
  size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length - position));
  if (k == 0) return 0;
  // The delimiter is part of the result: from "ab", newline, "cd" with n = 10, k becomes 3. With n
  // = 2 the newline is out of reach and "ab" comes back without one, so callers must check the
  // last byte. No terminating zero is added.
  if (const void* hit = memchr(data + position, static_cast<unsigned char>(delim), k))
    k = static_cast<size_t>(static_cast<const char*>(hit) - (data + position)) + 1;
  memcpy(buf, data + position, k);
  position += static_cast<int64_t>(k);
  return static_cast<ssize_t>(k);
}

ssize_t MemoryIOHandle::write(const void* buf, size_t n) {
  if (!rw_mode) return fail(EBADF);
  if (n == 0) return 0;
  int64_t end = position + static_cast<int64_t>(n);
  // Space is made before copying because resize() may move data. On failure nothing is copied and
  // position stays. Writing inside the present length overwrites bytes without changing length.
  if (end > length && resize(static_cast<size_t>(end)) != 0) {
    if (error_ == 0) error_ = ENOMEM;
    return -1;
  }
  memcpy(data + position, buf, n);
  position = end;
  return static_cast<ssize_t>(n);
}

off_t MemoryIOHandle::seek(off_t off, int whence) {
  if (off == 0 && whence == SEEK_CUR) return position;
  int64_t target;
  switch (whence) {
    case SEEK_SET: target = off; break;
    case SEEK_CUR: target = off + position; break;
    case SEEK_END: target = off + length; break;
    default: return fail(EINVAL);
  }
  if (target < 0) return fail(EINVAL);
  // A target past the end asks resize() to grow the storage, and its refusal is reported as
  // EINVAL.
  if (target > length && resize(static_cast<size_t>(target)) != 0) return fail(EINVAL);
  position = target;
  return target;
}

// ---------------------------------------------------------------------------
// MallocIOHandle

MallocIOHandle::MallocIOHandle() { rw_mode = 1; }

int MallocIOHandle::resize(size_t n) {
  if (!rw_mode) return fail(EBADF);
  try {
    store.resize(n);
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
  // Growing the store can move its bytes, so data is fetched again, and pointers into the old
  // block are no longer valid.
  data = store.data();
  length = static_cast<int64_t>(n);
  // After a shrink the position is pulled back to the new end, since read() relies on it not
  // passing length.
  position = std::min(position, length);
  return 0;
}

// ---------------------------------------------------------------------------
// MemmapIOHandle

MemmapIOHandle::MemmapIOHandle(const char* path, const char* mode) : fd(-1), advice(0) {
  // A mapping cannot be written through here: opening for writing would
  // truncate the file and then fail to map it, so refuse before touching it.
  if (iomode_write(mode)) {
    error_ = errno = EINVAL;
    return;
  }
  fd = ::open(path, open_flags(mode));
  if (fd < 0) {
    error_ = errno;
    return;
  }
  struct stat st;
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0) {
    // mmap refuses a length of zero, so an empty file ends in the error branch below.
    map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  }
  // Saved before close(), which may overwrite errno.
  int code = errno;
  ::close(fd);
  // The mapping outlives its descriptor. With fd at -1, resize() refuses to work on it.
  fd = -1;
  if (map == MAP_FAILED) {
    error_ = errno = code;
    return;
  }
  data = static_cast<char*>(map);
  length = st.st_size;
}

MemmapIOHandle::~MemmapIOHandle() {
  // length is set just after a successful mapping, so a failed open leaves nothing to unmap.
  if (length) munmap(data, static_cast<size_t>(length));
  if (fd >= 0) ::close(fd);
}

int MemmapIOHandle::resize(size_t n) {
  if (!rw_mode || fd < 0) return fail(EBADF);
  if (static_cast<int64_t>(n) < length) return fail(EINVAL);
  void* moved = MAP_FAILED;
  // The file is lengthened before the mapping, because touching mapped pages beyond the end of a
  // file raises SIGBUS. If either step fails, data and length still describe the old mapping.
  if (ftruncate(fd, static_cast<off_t>(n)) == 0)
    moved = mremap(data, static_cast<size_t>(length), n, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) {
    error_ = errno;
    ::close(fd);
    fd = -1;
    return -1;
  }
  data = static_cast<char*>(moved);
  length = static_cast<int64_t>(n);
  // The advice is given again so that it covers the added pages too.
  if (advice) madvise(data, n, advice);
  position = std::min(position, length);
  return 0;
}

// ---------------------------------------------------------------------------
// ChainIOHandle

ChainIOHandle::ChainIOHandle(std::vector<IOHandle*> list) : handles(std::move(list)), current(0) {}

IOHandle* ChainIOHandle::open_same_kind(const char* path, const char* mode) {
  return IOHandle::open(path, mode);
}

int ChainIOHandle::close() {
  // This drops the pointers without closing or deleting the handles behind them. Later reads find
  // an empty list and return 0.
  handles.clear();
  current = 0;
  return 0;
}

ssize_t ChainIOHandle::read(void* buf, size_t n) {
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n && current < handles.size()) {
    ssize_t got = handles[current]->read(out + done, n - done);
    if (got < 0) return -1;
    // Only a result of 0 ends a handle; a short read is followed by another call to the same one.
    // With handles of 3 and 5 bytes and n = 6, the first gives 3, then 0, and the second gives the
    // other 3.
    if (got == 0)
      ++current;
    else
      done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

ssize_t ChainIOHandle::read_until(void* buf, size_t n, char delim) {
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n && current < handles.size()) {
    ssize_t got = handles[current]->read_until(out + done, n - done, delim);
    if (got < 0) return -1;
    if (got == 0) {
      ++current;
      continue;
    }
    done += static_cast<size_t>(got);
    // A piece without the delimiter is continued from the next handle, so "ab" followed by "c",
    // newline, "d" comes back as the single line "abc" with its newline.
    if (out[done - 1] == delim) break;
  }
  return static_cast<ssize_t>(done);
}
