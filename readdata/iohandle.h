// IOHandle: the one byte-stream interface every reader and writer works on.
//
// Kinds: local files (POSIX, memory-mapped), memory buffers, ar members,
// chains of handles, gzip and BGZF streams, and network objects. Failures are
// reported by a -1 result with the errno-style code kept in the handle.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>

class thread_coop;

class IOHandle {
 public:
  // Called by an asynchronous compressor once a provisional virtual offset
  // has a real one: (user, provisional, real).
  using AsyncCallback = void (*)(void* user, int64_t provisional, int64_t real);
  // Asked by an asynchronous compressor for settings: key 0 = memory budget.
  using AsyncQuery = int64_t (*)(void* user, int key);

  IOHandle() : rw_mode(0), shared(0), error_(0) {}
  IOHandle(const IOHandle&) = delete;
  IOHandle& operator=(const IOHandle&) = delete;
  virtual ~IOHandle() = default;

  virtual IOHandle* clone() = 0;
  virtual IOHandle* open_same_kind(const char* path, const char* mode) = 0;
  virtual int close() = 0;
  virtual int set_buffer_size(size_t n) { return 0; }
  virtual ssize_t read(void* buf, size_t n) = 0;
  virtual ssize_t write(const void* buf, size_t n) = 0;
  virtual off_t seek(off_t offset, int whence) = 0;
  virtual ssize_t read_until(void* buf, size_t n, char delim) = 0;
  virtual int flush() = 0;
  // Appends [begin, end) of src. 0 ok, -1 unsuitable source, -2 read failed
  // (or the source ended early), -3 write failed.
  virtual int copy_from(IOHandle* src, off_t begin, off_t end, std::map<int64_t, int64_t>* offsets);
  virtual off_t size();
  virtual time_t mtime() { return -1; }
  virtual int set_async(thread_coop* pool, AsyncCallback cb, void* user, AsyncQuery query) { return 0; }
  virtual int64_t virtual_offset() { return -1; }
  virtual int error() { return error_; }
  virtual const char* error_text();

  int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int vprintf(const char* fmt, va_list ap);
  // Reads one line (up to and including delim) into a malloc'd buffer the
  // caller owns and zero-terminates it. Returns the bytes read: 0 at the end
  // of the data and also after a read error (test error() to tell them
  // apart), -1 for null arguments or when memory runs out. *capacity is
  // always the size actually allocated.
  int getline(char** buffer, size_t* capacity, char delim);

  static IOHandle* open(const char* path, const char* mode);
  static IOHandle* open_maybe_bgzf(const char* path, const char* mode);
  static off_t file_size(const char* path);

  bool is_write() const { return rw_mode != 0; }
  bool is_shared() const { return shared != 0; }

 protected:
  unsigned rw_mode : 1;
  unsigned shared : 1;
  int32_t error_;  // the "error" member: last errno-style code, 0 for none

  int fail(int code) {
    error_ = code;
    return -1;
  }
};

// Mode-string helpers shared by every constructor.
inline bool iomode_write(const char* mode) { return mode && mode[0] == 'w'; }
inline bool iomode_query(const char* mode) { return mode && mode[0] == 'q'; }

// Buffered base of descriptor-like handles.
class BufferIOHandle : public IOHandle {
 public:
  BufferIOHandle(int write_mode, size_t capacity = 16384);
  ~BufferIOHandle() override;

  // Replaces the buffer by one of n bytes (n = 0 keeps it). A writer flushes
  // first; a reader keeps its unread bytes, so the position does not move.
  int set_buffer_size(size_t n) override;
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  ssize_t read_until(void* buf, size_t n, char delim) override;

  // Refills the buffer (read mode): 0 on success and at the end, -1 on error.
  virtual int fill() = 0;

  int64_t tell() const {
    return rw_mode ? offset + static_cast<int64_t>(capacity - available)
                   : offset - static_cast<int64_t>(available);
  }
  // Moves the read position; 1 when the source must really move.
  int reposition(int64_t pos);

 private:
  // read (delim < 0) and read_until (through the first delim byte).
  ssize_t read_through(void* buf, size_t n, int delim);

 protected:
  unsigned char* buffer;
  unsigned char* cursor;
  size_t capacity;
  size_t available;
  int64_t offset;
};
