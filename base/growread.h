#pragma once
// Reading a length that a file only claims: the buffer grows while the
// bytes arrive, by steps that double from 64 KiB, so that a claim the data
// does not hold costs no more than the bytes that are there.

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Reads want bytes into buf from offset at, through read(char* to, size_t n),
// which returns the bytes it read (fewer at the end of the data, 0 there)
// or a negative value on an error. buf grows as needed and is never made
// smaller. Returns 1 when all want bytes arrived, else the read's last
// result: 0 at the end of the data, negative on an error.
template <class Buf, class Read>
int64_t read_growing(Buf& buf, size_t at, size_t want, Read read) {
  const size_t end = at + want;
  while (at < end) {
    const size_t room = buf.size() > at ? buf.size() - at : 0;
    const size_t step = std::min(end - at, std::max({at, room, size_t(1) << 16}));
    if (buf.size() < at + step) buf.resize(at + step);
    const int64_t got = read(buf.data() + at, step);
    if (got <= 0) return got;
    at += static_cast<size_t>(got);
  }
  return 1;
}
