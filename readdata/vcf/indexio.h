// Little-endian reading and writing of index files over an IOHandle.
//
// Reads are exact: a short read marks the reader failed, and its fault text
// is the handle's error text, or "file truncated" when the handle recorded
// none. Writers collect bytes in a string before handing them to a handle.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "readdata/iohandle.h"

// A little-endian value from its bytes.
template <typename T>
inline T load_le(const unsigned char* b) {
  uint64_t v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | b[i];
  return static_cast<T>(v);
}

class IndexReader {
 public:
  explicit IndexReader(IOHandle* h) : in(h) {}

  bool bytes(void* p, size_t n) {
    char* d = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = in->read(d, n);
      if (r <= 0) return false;
      d += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  template <typename T>
  bool number(T* out) {
    unsigned char b[sizeof(T)];
    if (!bytes(b, sizeof b)) return false;
    *out = load_le<T>(b);
    return true;
  }
  // n little-endian 64-bit values, handed to f in batches (as many as one
  // read brings), so that a huge n from a damaged file fails on its short
  // read.
  template <typename F>
  bool offsets(uint64_t n, F f) {
    unsigned char buf[4096];
    uint64_t v[sizeof buf / 8];
    while (n > 0) {
      const size_t k = n < sizeof buf / 8 ? static_cast<size_t>(n) : sizeof buf / 8;
      if (!bytes(buf, 8 * k)) return false;
      for (size_t i = 0; i < k; ++i) v[i] = load_le<uint64_t>(buf + 8 * i);
      f(v, k);
      n -= k;
    }
    return true;
  }
  // n bytes appended to out, read in pieces so that a huge n from a damaged
  // file fails on its short read instead of one allocation.
  bool text(std::string& out, uint64_t n) {
    char buf[65536];
    while (n > 0) {
      size_t k = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
      if (!bytes(buf, k)) return false;
      out.append(buf, k);
      n -= k;
    }
    return true;
  }
  // Bytes up to a NUL (not stored).
  bool cstring(std::string& out) {
    out.clear();
    char c;
    while (bytes(&c, 1)) {
      if (c == '\0') return true;
      out.push_back(c);
    }
    return false;
  }
  std::string fault() const {
    if (in->error()) return in->error_text();
    return "file truncated";
  }
  IOHandle* handle() const { return in; }

 private:
  IOHandle* in;
};

template <typename T>
inline void put_le(std::string& out, T v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

inline void put_cstring(std::string& out, const std::string& s) {
  out.append(s);
  out.push_back('\0');
}

// Writes all of data; false on a short write.
inline bool write_all(IOHandle* h, const std::string& data) {
  return data.empty() || h->write(data.data(), data.size()) == static_cast<ssize_t>(data.size());
}
