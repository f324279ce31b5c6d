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
    uint64_t v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = (v << 8) | b[i];
    *out = static_cast<T>(v);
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
