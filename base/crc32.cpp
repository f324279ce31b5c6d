#include "base/crc32.h"

#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// zlib's table-driven CRC; crc32_z takes a size_t length.
uint32_t crc32_zlib(uint32_t crc, const unsigned char* data, size_t len) {
  return static_cast<uint32_t>(crc32_z(crc, data, len));
}

// libdeflate folds with carry-less multiplication where the CPU has it.
uint32_t crc32_clmul(uint32_t crc, const unsigned char* data, size_t len) {
  return libdeflate_crc32(crc, data, len);
}

std::atomic<crc32_detail::Routine> g_routine{nullptr};

crc32_detail::Routine routine() {
  crc32_detail::Routine r = g_routine.load(std::memory_order_relaxed);
  if (!r) {
    // Racing threads all arrive at the same choice.
    r = crc32_detail::routine_for(getenv("crc32_impl"));
    g_routine.store(r, std::memory_order_relaxed);
  }
  return r;
}

}  // namespace

namespace crc32_detail {
Routine routine_for(const char* impl) {
  if (impl && strcmp(impl, "intel") == 0) return crc32_clmul;
  return crc32_zlib;
}
}  // namespace crc32_detail

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  return routine()(crc, static_cast<const unsigned char*>(data), len);
}

void crc32_stream_init(Crc32Stream* s) { memset(s, 0, sizeof(*s)); }

void crc32_stream_update(Crc32Stream* s, const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (static_cast<size_t>(s->staged) + len < sizeof(s->stage)) {
    memcpy(s->stage + s->staged, p, len);
    s->staged += static_cast<int>(len);
    return;
  }
  crc32_detail::Routine r = routine();
  if (s->staged > 0) {
    size_t fill = sizeof(s->stage) - s->staged;
    memcpy(s->stage + s->staged, p, fill);
    s->crc = r(s->crc, s->stage, sizeof(s->stage));
    s->staged = 0;
    p += fill;
    len -= fill;
  }
  if (len > sizeof(s->stage)) {
    // Whole groups go straight to the routine; what is left (at most one
    // group) is staged. Very long inputs are fed in slices below 2 GiB.
    size_t n = len / 64 * 64;
    while (n > 0) {
      size_t chunk = n < (size_t(INT_MAX) & ~size_t(63)) ? n : (size_t(INT_MAX) & ~size_t(63));
      s->crc = r(s->crc, p, chunk);
      p += chunk;
      len -= chunk;
      n -= chunk;
    }
  }
  memcpy(s->stage, p, len);
  s->staged = static_cast<int>(len);
}

void crc32_stream_final(uint32_t* out, Crc32Stream* s) {
  s->crc = routine()(s->crc, s->stage, s->staged);
  s->staged = 0;
  if (out) *out = s->crc;
}
