// A CRAM file whose block and container CRCs are recomputed before the walk,
// so that mutations get past the checksums and reach the decoders.
#include <cstring>
#include <exception>
#include <vector>

#include "base/crc32.h"
#include "cram_common.h"

namespace {

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rewrites every CRC it can find in place; stops at the first field that
// does not parse.
void fix_crcs(std::vector<uint8_t>& b) {
  if (b.size() < 26 || b[4] < 3) return;  // 2.1 carries no CRCs
  const uint8_t* base = b.data();
  const uint8_t* end = base + b.size();
  size_t at = 26;
  while (at + 4 <= b.size()) {
    size_t start = at;
    int32_t length = static_cast<int32_t>(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                          uint32_t(b[at + 3]) << 24);
    at += 4;
    int32_t v32;
    int64_t v64;
    int n;
    for (int i = 0; i < 4; ++i) {
      if ((n = itf8_get(base + at, end, &v32)) < 0) return;
      at += n;
    }
    for (int i = 0; i < 2; ++i) {
      if ((n = ltf8_get(base + at, end, &v64)) < 0) return;
      at += n;
    }
    if ((n = itf8_get(base + at, end, &v32)) < 0) return;  // blocks
    at += n;
    int32_t nland;
    if ((n = itf8_get(base + at, end, &nland)) < 0 || nland < 0) return;
    at += n;
    for (int i = 0; i < nland; ++i) {
      if ((n = itf8_get(base + at, end, &v32)) < 0) return;
      at += n;
    }
    if (at + 4 > b.size()) return;
    put_le32(&b[at], crc32_update(0, base + start, at - start));
    at += 4;
    if (length < 0 || static_cast<size_t>(length) > b.size() - at) return;
    size_t body_end = at + static_cast<size_t>(length);
    while (at + 2 <= body_end) {
      size_t bstart = at;
      at += 2;
      int32_t id, comp, raw;
      if ((n = itf8_get(base + at, end, &id)) < 0) return;
      at += n;
      if ((n = itf8_get(base + at, end, &comp)) < 0) return;
      at += n;
      if ((n = itf8_get(base + at, end, &raw)) < 0) return;
      at += n;
      int32_t stored = b[bstart] == 0 ? raw : comp;
      if (at > body_end || stored < 0 || static_cast<size_t>(stored) + 4 > body_end - at) return;
      at += static_cast<size_t>(stored);
      put_le32(&b[at], crc32_update(0, base + bstart, at - bstart));
      at += 4;
    }
    at = body_end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    std::vector<uint8_t> copy(data, data + size);
    fix_crcs(copy);
    cram_fuzz_walk(copy.data(), copy.size());
  } catch (const std::exception&) {
  }
  return 0;
}
