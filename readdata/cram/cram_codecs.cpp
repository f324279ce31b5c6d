/*
 * Builds decoders from the parameter bytes of a compression header and runs them over the blocks
 * of a slice. cram_new_decoder checks the parameters once and copies what it needs, so cram_decode
 * can dispatch on the codec id without looking at them again. Bit codecs move the byte and bit
 * cursor of the core block, while the external and stop codecs move idx of a block found by
 * content id. Codecs that read the same block share its cursor, so values must be requested in the
 * order they were written.
 */
#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "readdata/cram/cram_block.h"

namespace {

const char* const kNames[] = {"NULL", "EXTERNAL", "GOLOMB", "HUFFMAN", "BYTE_ARRAY_LEN", "BYTE_ARRAY_STOP",
                              "BETA", "SUBEXP", "GOLOMB_RICE", "GAMMA"};

// Reads ITF8 values from the parameter bytes, never beyond their end.
struct Params {
  const unsigned char* p;
  const unsigned char* end;
  // Sticky: after one failed read each later itf8() returns 0 and leaves p alone, so a caller can
  // read several values and test once.
  bool ok = true;
  int32_t itf8() {
    int32_t v = 0;
    int n = ok ? itf8_get(p, end, &v) : -1;
    if (n < 0) {
      ok = false;
      return 0;
    }
    p += n;
    return v;
  }
  // Leftover bytes count as malformed just as missing ones do.
  bool done() const { return ok && p == end; }
};

cram_codec* malformed(const char* what, cram_codec* c) {
  std::fprintf(stderr, "Malformed %s header stream\n", what);
  cram_free_codec(c);
  return nullptr;
}

// cram_block_append with its common case, room in the block, in place.
inline int append_bytes(cram_block* o, const unsigned char* p, size_t n) {
  // The test is strict to agree with cram_block_extend, which grows when the new end reaches
  // alloc; an empty block with alloc 0 therefore takes the slow path even for n 0.
  if (o->byte + n < o->alloc) {
    std::memcpy(o->data + o->byte, p, n);
    o->byte += n;
    return 0;
  }
  return cram_block_append(o, p, n);
}

// Next bit of the core block, most significant first; -1 past the data.
inline int get_bit(cram_block* b) {
  if (b->byte >= static_cast<size_t>(b->uncomp_size)) return -1;
  int v = (b->data[b->byte] >> b->bit) & 1;
  // bit counts down from 7 to 0, then the cursor moves to bit 7 of the next byte.
  if (--b->bit < 0) {
    b->bit = 7;
    ++b->byte;
  }
  return v;
}

// n bits as an unsigned number; false when the block runs out.
inline bool get_bits(cram_block* b, int n, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    int bit = get_bit(b);
    if (bit < 0) return false;
    v = (v << 1) | static_cast<uint32_t>(bit);
  }
  *out = v;
  return true;
}

bool store(cram_codec* c, void* out, int i, int32_t v) {
  if (c->option == E_INT || c->option == E_LONG) static_cast<int32_t*>(out)[i] = v;
  else static_cast<unsigned char*>(out)[i] = static_cast<unsigned char>(v);
  return true;
}

// Canonical Huffman lookup that reads just enough bits for the entry at idx, then recomputes idx.
// With lengths 1, 2, 2 the codes are 0, 2, 3 and p is 0, 1, 1. For the bits 11, the first gives v
// 1 and index 1 - 0 = 1, an entry of length 2, so one more bit is read; v 3 gives index 3 - 1 = 2,
// whose code matches.
int huffman_one(cram_codec* c, cram_block* core, int32_t* sym) {
  const auto& h = c->huff;
  if (h.empty()) return -1;
  // A zero-length first code takes no bits from core, so a series with one constant value needs no
  // core data.
  if (h[0].len == 0) {
    *sym = h[0].symbol;
    return 0;
  }
  int idx = 0, read = 0;
  uint32_t v = 0;
  const int n = static_cast<int>(h.size());
  for (;;) {
    int need = h[idx].len - read;
    if (need <= 0) return -1;
    uint32_t bits;
    if (!get_bits(core, need, &bits)) return -1;
    v = (v << need) | bits;
    read = h[idx].len;
    int64_t i = static_cast<int64_t>(v) - h[idx].p;
    if (i < 0 || i >= n) return -1;
    idx = static_cast<int>(i);
    if (static_cast<uint32_t>(h[idx].code) == v && h[idx].len == read) {
      *sym = h[idx].symbol;
      return 0;
    }
    // Another pass must read at least one more bit; this ends the loop on bit patterns that match
    // no code.
    if (h[idx].len <= read) return -1;
  }
}

int external_decode(cram_slice* s, cram_codec* c, void* out, int* count) {
  cram_block* b = cram_slice_block(s, c->content_id);
  if (!b) return *count ? -1 : 0;
  const unsigned char* end = b->data + b->uncomp_size;
  switch (c->option) {
    case E_INT:
    case E_LONG:
      for (int i = 0; i < *count; ++i) {
        int32_t v;
        int n = itf8_get(b->data + b->idx, end, &v);
        if (n < 0) return -1;
        b->idx += n;
        static_cast<int32_t*>(out)[i] = v;
      }
      return 0;
    case E_BYTE:
    case E_BYTE_ARRAY:
      if (*count < 0 || b->uncomp_size - b->idx < *count) return -1;
      // With out null the bytes are skipped, but idx still moves.
      if (out) std::memcpy(out, b->data + b->idx, static_cast<size_t>(*count));
      b->idx += *count;
      return 0;
    default: {
      if (*count < 0 || b->uncomp_size - b->idx < *count) return -1;
      cram_block* o = static_cast<cram_block*>(out);
      if (append_bytes(o, b->data + b->idx, static_cast<size_t>(*count)) < 0) return -1;
      o->uncomp_size = static_cast<int32_t>(o->byte);
      b->idx += *count;
      return 0;
    }
  }
}

int stop_decode(cram_slice* s, cram_codec* c, void* out, int* count) {
  cram_block* b = cram_slice_block(s, c->content_id);
  if (!b || b->idx >= b->uncomp_size) return -1;
  const unsigned char* start = b->data + b->idx;
  const unsigned char* end = b->data + b->uncomp_size;
  const unsigned char* stop = static_cast<const unsigned char*>(std::memchr(start, c->stop, end - start));
  // Without a stop byte a block destination takes the rest of the data as the last value; the
  // other kinds fail.
  if (!stop && c->option != E_BYTE_ARRAY_BLOCK) return -1;
  size_t n = static_cast<size_t>((stop ? stop : end) - start);
  if (c->option == E_BYTE_ARRAY_BLOCK) {
    cram_block* o = static_cast<cram_block*>(out);
    if (append_bytes(o, start, n) < 0) return -1;
    o->uncomp_size = static_cast<int32_t>(o->byte);
  } else if (out) {
    // The count in is the room of the buffer.
    if (n > static_cast<size_t>(std::max(*count, 0))) return -1;
    std::memcpy(out, start, n);
  }
  // idx also passes the stop byte: a value of 4 bytes at idx 10 leaves idx at 15.
  b->idx = stop ? b->idx + static_cast<int32_t>(n) + 1 : b->uncomp_size;
  *count = static_cast<int>(n);
  return 0;
}

}  // namespace

const char* cram_codec_name(int id) { return id >= 0 && id <= 9 ? kNames[id] : "(unknown)"; }

void cram_free_codec(cram_codec* c) {
  if (!c) return;
  cram_free_codec(c->len_codec);
  cram_free_codec(c->val_codec);
  delete c;
}

cram_codec* cram_new_decoder(int id, const unsigned char* params, int size, int data_kind, int version) {
  if (size < 0) size = 0;
  Params in{params, params + size};
  auto* c = new (std::nothrow) cram_codec;
  if (!c) return nullptr;
  c->codec = id;
  c->option = data_kind;
  switch (id) {
    case E_EXTERNAL:
      c->content_id = in.itf8();
      if (!in.done()) return malformed("external", c);
      return c;
    case E_HUFFMAN: {
      int32_t n = in.itf8();
      // Each symbol takes at least one byte, and the length count follows.
      if (!in.ok || n < 0 || n > in.end - in.p) return malformed("huffman", c);
      try {
        c->huff.resize(static_cast<size_t>(n));
      } catch (const std::bad_alloc&) {
        delete c;
        return nullptr;
      }
      for (auto& h : c->huff) h.symbol = in.itf8();
      if (!in.ok || in.p == in.end) return malformed("huffman", c);
      int32_t nl = in.itf8();
      if (nl != n) return malformed("huffman", c);
      int32_t maxlen = 0;
      for (auto& h : c->huff) {
        h.len = in.itf8();
        maxlen = std::max(maxlen, h.len);
      }
      // A complete prefix code for n symbols has no code longer than n - 1 bits, so three symbols
      // with a 3-bit code are refused.
      if (!in.done() || (n > 0 && maxlen >= n)) return malformed("huffman", c);
      for (auto& h : c->huff)
        if (h.len < 0 || h.len > 31) return malformed("huffman", c);
      std::sort(c->huff.begin(), c->huff.end(), [](const auto& a, const auto& b) {
        return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
      });
      uint32_t code = 0;
      int first = 0;
      for (int i = 0; i < n; ++i) {
        if (i > 0) code = (code + 1) << (c->huff[i].len - c->huff[i - 1].len);
        c->huff[i].code = static_cast<int32_t>(code);
        if (i == 0 || c->huff[i].len != c->huff[i - 1].len) first = i;
        // p turns a code into its table index, index = code - p, and is the same for all codes of
        // one length.
        c->huff[i].p = c->huff[first].code - first;
      }
      // Huffman yields single values through store, which cannot append to a block, so this kind
      // is refused, without a message.
      if (data_kind == E_BYTE_ARRAY_BLOCK) {
        cram_free_codec(c);
        return nullptr;
      }
      return c;
    }
    case E_BETA:
      c->offset = in.itf8();
      c->nbits = in.itf8();
      if (!in.done() || c->nbits < 0 || c->nbits > 32) return malformed("beta", c);
      if (data_kind == E_BYTE_ARRAY_BLOCK) {
        cram_free_codec(c);
        return nullptr;
      }
      return c;
    case E_SUBEXP:
      c->offset = in.itf8();
      c->k = in.itf8();
      if (!in.done() || c->k < 0 || c->k > 31) return malformed("subexp", c);
      return c;
    case E_GAMMA:
      c->offset = in.itf8();
      if (!in.done()) return malformed("gamma", c);
      return c;
    case E_BYTE_ARRAY_LEN: {
      for (int part = 0; part < 2; ++part) {
        int32_t sub = in.itf8();
        int32_t len = in.itf8();
        if (!in.ok || len < 0 || len > in.end - in.p) return malformed("byte_array_len", c);
        // The length codec is built as E_INT whatever data_kind is, because cram_decode reads the
        // length into an int32_t; the values take the caller's kind. Each nested decoder sees just
        // its own len bytes.
        cram_codec* nested = cram_new_decoder(sub, in.p, len, part == 0 ? E_INT : data_kind, version);
        in.p += len;
        if (!nested) {
          cram_free_codec(c);
          return nullptr;
        }
        (part == 0 ? c->len_codec : c->val_codec) = nested;
      }
      if (!in.done()) return malformed("byte_array_len", c);
      return c;
    }
    case E_BYTE_ARRAY_STOP:
      if (in.p >= in.end) return malformed("byte_array_stop", c);
      c->stop = *in.p++;
      c->content_id = in.itf8();
      if (!in.done()) return malformed("byte_array_stop", c);
      return c;
    default:
      std::fprintf(stderr, "Unimplemented codec of type %s\n", cram_codec_name(id));
      delete c;
      return nullptr;
  }
}

cram_block* cram_slice_block(cram_slice* s, int id) {
  if (!s) return nullptr;
  if (id >= 0 && id < 256) return s->block_by_id[id];
  // Larger and negative ids share 251 slots: 300 and 551 both map to 305, and the slot holds
  // whichever was read last. So the id is checked and, on a mismatch, the block list is searched.
  cram_block* b = s->block_by_id[256 + static_cast<int>(static_cast<uint32_t>(id) % 251)];
  if (b && b->content_id == id) return b;
  for (cram_block* x : s->block)
    if (x && x->content_type == EXTERNAL && x->content_id == id) return x;
  return nullptr;
}

int cram_decode(cram_slice* s, cram_codec* c, cram_block* core, void* out, int* count) {
  switch (c->codec) {
    case E_EXTERNAL:
      return external_decode(s, c, out, count);
    case E_BYTE_ARRAY_STOP:
      return stop_decode(s, c, out, count);
    case E_HUFFMAN:
      for (int i = 0; i < *count; ++i) {
        int32_t v;
        if (huffman_one(c, core, &v) < 0) return -1;
        store(c, out, i, v);
      }
      return 0;
    case E_BETA:
      for (int i = 0; i < *count; ++i) {
        uint32_t u = 0;
        // nbits 0 reads nothing and gives -offset for each value.
        if (c->nbits && !get_bits(core, c->nbits, &u)) return -1;
        store(c, out, i, static_cast<int32_t>(u - static_cast<uint32_t>(c->offset)));
      }
      return 0;
    case E_SUBEXP:
      for (int i = 0; i < *count; ++i) {
        int ones = 0, bit;
        while ((bit = get_bit(core)) == 1) ++ones;
        if (bit < 0) return -1;
        uint32_t u, b;
        if (ones == 0) {
          if (!get_bits(core, c->k, &u)) return -1;
        } else {
          // With k 2, no leading one reads 2 bits for 0..3, a single one reads 2 bits for 4..7,
          // and two ones read 3 bits for 8..15. The bound of 31 keeps the shift defined.
          int nb = ones + c->k - 1;
          if (nb > 31 || !get_bits(core, nb, &b)) return -1;
          u = (1u << nb) + b;
        }
        store(c, out, i, static_cast<int32_t>(u - static_cast<uint32_t>(c->offset)));
      }
      return 0;
    case E_GAMMA:
      for (int i = 0; i < *count; ++i) {
        // The loop also consumes the 1 that ends the zeros. Bits 00101 count two zeros, then 01
        // gives u = 4 + 1 = 5, from which offset is subtracted.
        int zeros = 0, bit;
        while ((bit = get_bit(core)) == 0) ++zeros;
        if (bit < 0 || zeros > 31) return -1;
        uint32_t b;
        if (!get_bits(core, zeros, &b)) return -1;
        uint32_t u = (1u << zeros) + b;
        store(c, out, i, static_cast<int32_t>(u - static_cast<uint32_t>(c->offset)));
      }
      return 0;
    case E_BYTE_ARRAY_LEN: {
      if (!c->len_codec || !c->val_codec) return -1;
      int one = 1;
      int32_t len = 0;
      if (cram_decode(s, c->len_codec, core, &len, &one) < 0 || len < 0) return -1;
      // Into a buffer the count in is its room; a block grows.
      if (out && c->val_codec->option != E_BYTE_ARRAY_BLOCK && len > *count) return -1;
      // The value codec gets the exact length in a copy, while *count keeps the caller's room
      // until the value has been decoded.
      int n = len;
      if (cram_decode(s, c->val_codec, core, out, &n) < 0) return -1;
      *count = len;
      return 0;
    }
    default:
      return -1;
  }
}

int cram_codec_block_id(const cram_codec* c, int* second) {
  if (second) *second = -2;
  switch (c->codec) {
    case E_NULL:
      return -2;
    case E_EXTERNAL:
    case E_BYTE_ARRAY_STOP:
      return c->content_id;
    case E_HUFFMAN:
      // A single symbol has a zero-length code and so reads no block.
      return c->huff.size() == 1 ? -2 : -1;
    case E_BYTE_ARRAY_LEN: {
      int a = c->len_codec ? cram_codec_block_id(c->len_codec, nullptr) : -2;
      if (second) *second = c->val_codec ? cram_codec_block_id(c->val_codec, nullptr) : -2;
      return a;
    }
    case E_GOLOMB:
    case E_BETA:
    case E_SUBEXP:
    case E_GOLOMB_RICE:
    case E_GAMMA:
      return -1;
    default:
      std::fprintf(stderr, "Unknown codec type %d\n", c->codec);
      return -1;
  }
}
