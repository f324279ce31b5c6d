// The plain (non-compressing) handles: file descriptors, ar-archive members,
// memory ranges, growable memory buffers, memory-mapped files and chains of
// handles read one after another.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "base/ar.h"
#include "readdata/iohandle.h"

// A file descriptor, opened by path or adopted (standard input or output).
// Clones share the descriptor and read it with pread at their own offset.
class POSIXIOHandle : public BufferIOHandle {
 public:
  POSIXIOHandle(const char* path, const char* mode);
  // Adopts fd (not duplicated; closed by close() or destruction) at its
  // current position, which is never moved back.
  POSIXIOHandle(int fd, int write_mode);
  ~POSIXIOHandle() override;

  IOHandle* clone() override;
  IOHandle* open_same_kind(const char* path, const char* mode) override;
  int close() override;
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  off_t seek(off_t offset, int whence) override;
  ssize_t read_until(void* buf, size_t n, char delim) override;
  int flush() override;
  off_t size() override { return size_; }
  time_t mtime() override;
  int fill() override;

  int descriptor() const { return fd; }

  // Copies up to n bytes from src's read position to this writer's position
  // inside the kernel (copy_file_range), after writing out this handle's
  // buffer; src's buffered bytes go first, through memory. Both positions
  // advance by the bytes copied. Returns the count copied: below n when the
  // kernel cannot copy between these files or src ends (the caller goes on
  // by reading and writing), -1 on a write error.
  int64_t kernel_copy_from(POSIXIOHandle* src, int64_t n);

 private:
  struct CloneTag {};
  POSIXIOHandle(const POSIXIOHandle& parent, CloneTag);
  void find_size(bool adopted);

  int fd;
  int64_t size_;  // file length at open; -1 when the descriptor cannot seek
};

// One member of an ar archive, read-only. The path is the archive's path, a
// '/' and the member's name.
class ArchiveIOHandle : public BufferIOHandle {
 public:
  ArchiveIOHandle(const char* path, const char* mode);
  ~ArchiveIOHandle() override;

  IOHandle* clone() override { return nullptr; }
  IOHandle* open_same_kind(const char* path, const char* mode) override;
  int close() override;
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override { return fail(EBADF); }
  off_t seek(off_t offset, int whence) override { return fail(EINVAL); }
  ssize_t read_until(void* buf, size_t n, char delim) override;
  int flush() override { return fail(EINVAL); }
  off_t size() override { return member.size; }
  time_t mtime() override { return static_cast<time_t>(member.mtime); }
  int fill() override;

 private:
  ArFile* archive;
  ArMember member;
};

// A memory range the caller owns; read mode. Owners of the subclasses take
// the bytes from data and length.
class MemoryIOHandle : public IOHandle {
 public:
  MemoryIOHandle(const void* bytes, size_t n);
  ~MemoryIOHandle() override = default;

  IOHandle* clone() override;
  IOHandle* open_same_kind(const char* path, const char* mode) override;
  int close() override { return 0; }
  int set_buffer_size(size_t n) override { return 0; }
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  off_t seek(off_t offset, int whence) override;
  ssize_t read_until(void* buf, size_t n, char delim) override;
  int flush() override { return 0; }
  off_t size() override { return length; }
  time_t mtime() override { return -1; }
  // Grows or shrinks the backing store; a plain memory range cannot.
  virtual int resize(size_t n) { return -1; }

  char* data;
  int64_t length;
  int64_t position;

 protected:
  MemoryIOHandle() : data(nullptr), length(0), position(0) {}
};

// A growable output buffer (write mode); seeking or writing past the end
// grows it, filling gaps with zeros.
class MallocIOHandle : public MemoryIOHandle {
 public:
  MallocIOHandle();
  ~MallocIOHandle() override = default;
  int resize(size_t n) override;

 private:
  std::vector<char> store;
};

// A memory-mapped file ("mmap://" paths); read-only.
class MemmapIOHandle : public MemoryIOHandle {
 public:
  MemmapIOHandle(const char* path, const char* mode);
  ~MemmapIOHandle() override;
  int resize(size_t n) override;

 private:
  int fd;
  int advice;
};

// Several handles read one after another. Owns none of them; subclasses fill
// handles and destroy what they put there.
class ChainIOHandle : public IOHandle {
 public:
  explicit ChainIOHandle(std::vector<IOHandle*> list = {});
  ~ChainIOHandle() override = default;

  IOHandle* clone() override { return nullptr; }
  IOHandle* open_same_kind(const char* path, const char* mode) override;
  // Empties the list without closing or destroying its handles.
  int close() override;
  int set_buffer_size(size_t n) override { return 0; }
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override { return -1; }
  off_t seek(off_t offset, int whence) override { return fail(EINVAL); }
  ssize_t read_until(void* buf, size_t n, char delim) override;
  int flush() override { return fail(EINVAL); }
  off_t size() override { return -1; }
  time_t mtime() override { return -1; }
  int64_t virtual_offset() override { return -1; }

 protected:
  std::vector<IOHandle*> handles;
  size_t current;
};
