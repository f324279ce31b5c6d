/*
 * Sets up the encoders of CRAM data series, packs values with them and writes their descriptions
 * into a container's compression header. An encoder is made first, from value statistics or fixed
 * parameters; its output block, or those of its inner codecs, must be attached before values go
 * in. The Huffman and beta kinds share one bit writer, whose place is kept in the block as a byte
 * index and a bit number, while the byte-array kinds append whole bytes or hand over to two inner
 * codecs. The header routine then stores each codec as kind, parameter size and parameters, so a
 * reader can undo the packing.
 */
#include "readdata/cram/cram_encoders.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_stats.h"

namespace {

// Room for one value's bits: an empty block gets 1024 bytes (first byte
// zeroed), a fuller one doubles.
bool bit_room(cram_block* b) {
  // put_bits takes up to 32 bits from any bit position and clears each byte it moves into, so it
  // may touch data[byte] through data[byte + 4]; all five must lie inside the block.
  if (b->byte + 4 < b->alloc) return true;
  size_t na = b->alloc ? b->alloc * 2 : 1024;
  // The old pointer stays in b until realloc has succeeded, so a failed growth leaves the block
  // and its bits intact.
  auto* nd = static_cast<unsigned char*>(std::realloc(b->data, na));
  if (!nd) return false;
  if (!b->alloc) {
    nd[0] = 0;
    b->bit = 7;
  }
  b->data = nd;
  b->alloc = na;
  return true;
}

// n bits of v, most significant first.
void put_bits(cram_block* b, uint32_t v, int n) {
  // Bits are ORed in, so the current byte must be zero from b->bit down, which is why a newly
  // entered byte is cleared. The value 5 in 3 bits on a fresh block sets bits 7 and 5: the byte is
  // 0xA0 and b->bit ends at 4.
  for (int i = n - 1; i >= 0; --i) {
    if ((v >> i) & 1) b->data[b->byte] |= static_cast<unsigned char>(1u << b->bit);
    if (--b->bit < 0) {
      b->bit = 7;
      ++b->byte;
      b->data[b->byte] = 0;
    }
  }
}

// Canonical Huffman code from the counts (ties to the lowest index).
bool huffman_init(cram_codec* c, const cram_stats* st) {
  std::vector<int32_t> syms, w;
  cram_stats_each(st, [&](int32_t v, int32_t n) {
    syms.push_back(v);
    w.push_back(n);
  });
  const size_t n = syms.size();
  assert(n > 0 && "nvals > 0");
  // Leaves keep indices 0 to n - 1 and merged nodes follow from n. A tree of n leaves has at most
  // n - 1 merged nodes, so 2 * n entries are enough.
  w.resize(2 * n, 0);
  // A parent of 0 marks the root: index 0 is a leaf and so can't be the parent of a node.
  std::vector<size_t> parent(2 * n, 0);
  size_t m = n;
  // Each pass joins the two lightest free nodes, until one is left. Counts 5, 2, 3: 2 and 3 join
  // into a node of 5, which joins the first leaf into the root of 10, so the code lengths are 1,
  // 2, 2.
  for (;;) {
    int64_t w1 = INT32_MAX, w2 = INT32_MAX;
    size_t i1 = 0, i2 = 0;
    bool two = false, one = false;
    for (size_t i = 0; i < m; ++i) {
      if (w[i] < 0) continue;
      if (w[i] < w1) {
        if (one) {
          w2 = w1;
          i2 = i1;
          two = true;
        }
        w1 = w[i];
        i1 = i;
        one = true;
      } else if (w[i] < w2) {
        w2 = w[i];
        i2 = i;
        two = true;
      }
    }
    if (!two) break;
    w[m] = static_cast<int32_t>(w1 + w2);
    parent[i1] = parent[i2] = m;
    // A negative weight marks a node as joined, and later passes skip it. This needs counts above
    // zero, since a zero would stay zero and be picked again.
    w[i1] = -w[i1];
    w[i2] = -w[i2];
    ++m;
  }
  std::vector<std::pair<int32_t, int32_t>> lens;  // (length, symbol)
  for (size_t i = 0; i < n; ++i) {
    int32_t len = 0;
    for (size_t k = i; parent[k]; k = parent[k]) ++len;
    lens.emplace_back(len, syms[i]);
  }
  // The order by length, then symbol, fixes the codes completely, so the header needs to carry
  // just the symbols and lengths.
  std::sort(lens.begin(), lens.end());
  c->huff.clear();
  int32_t code = 0, prev = lens.front().first;
  for (size_t i = 0; i < lens.size(); ++i) {
    if (i) {
      // Adding one and then shifting by the growth in length keeps the code prefix-free: lengths
      // 1, 2, 2 give 0, 10, 11.
      ++code;
      code <<= lens[i].first - prev;
      prev = lens[i].first;
    }
    c->huff.push_back({lens[i].second, 0, code, lens[i].first});
  }
  // Slot symbol + 1 holds the index in huff for symbols -1 to 127, with -1 for those outside the
  // alphabet; larger symbols are found by a linear search.
  std::fill(std::begin(c->huff_direct), std::end(c->huff_direct), -1);
  for (size_t i = 0; i < c->huff.size(); ++i) {
    int32_t s = c->huff[i].symbol;
    if (s >= -1 && s < 128) c->huff_direct[s + 1] = static_cast<int32_t>(i);
  }
  return true;
}

int huffman_encode(cram_codec* c, int32_t sym) {
  int idx = -1;
  if (sym >= -1 && sym < 128) {
    idx = c->huff_direct[sym + 1];
  } else {
    for (size_t i = 0; i < c->huff.size(); ++i)
      if (c->huff[i].symbol == sym) idx = static_cast<int>(i);
  }
  if (idx < 0) return -1;
  const auto& h = c->huff[static_cast<size_t>(idx)];
  assert(h.symbol == sym && "c->e_huffman.codes[i].symbol == sym");
  // A lone symbol has a code of length 0: nothing is written, because the alphabet alone tells the
  // reader the value.
  if (h.len == 0) return 0;
  if (!bit_room(c->out)) return -1;
  put_bits(c->out, static_cast<uint32_t>(h.code), h.len);
  return 0;
}

// E_LONG values are read as 32-bit integers too, so callers must pass int32_t arrays for both
// integer kinds. Other kinds are read as unsigned bytes, 0 to 255.
int32_t value_at(const cram_codec* c, const void* values, int i) {
  if (c->option == E_INT || c->option == E_LONG) return static_cast<const int32_t*>(values)[i];
  return static_cast<const unsigned char*>(values)[i];
}

// Zero needs 0 bits, so a beta codec whose values are all equal writes none; 7 needs 3.
int bit_length(uint32_t v) {
  int n = 0;
  while (v) ++n, v >>= 1;
  return n;
}

}  // namespace

cram_codec* cram_new_encoder(int kind, cram_stats* st, int data_kind, const cram_encoder_params* p, int version) {
  // An nvals of zero gets one more chance: cram_stats_encoding runs on the statistics and the test
  // is repeated before the set-up gives up.
  if (st && !st->nvals) {
    cram_stats_encoding(nullptr, st);
    if (!st->nvals) return nullptr;
  }
  std::unique_ptr<cram_codec, void (*)(cram_codec*)> c(new (std::nothrow) cram_codec, cram_free_codec);
  if (!c) return nullptr;
  c->codec = kind;
  c->option = data_kind;
  c->encoder = true;
  static const cram_encoder_params none;
  if (!p) p = &none;
  switch (kind) {
    case E_EXTERNAL:
      if (data_kind < E_INT || data_kind > E_BYTE_ARRAY) std::abort();
      c->content_id = p->content_id;
      break;
    case E_HUFFMAN:
      if (!st || !huffman_init(c.get(), st)) return nullptr;
      break;
    case E_BETA: {
      int32_t lo = p->min, hi = p->max;
      // A given range takes precedence over the statistics. Values are not checked against it when
      // encoded, and just their low nbits are written, so the caller must keep them inside it.
      if (!p->range) {
        if (!st) return nullptr;
        lo = INT32_MAX;
        hi = INT32_MIN;
        cram_stats_each(st, [&](int32_t v, int32_t) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        });
      }
      c->offset = -lo;
      // The unsigned subtraction also holds for a spread wider than int32_t. With values from -2
      // to 5, offset is 2 and the spread 7 takes 3 bits: -2 is written as 0 and 5 as 7.
      c->nbits = bit_length(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo));
      break;
    }
    case E_BYTE_ARRAY_STOP:
      c->stop = p->stop;
      c->content_id = p->content_id;
      break;
    case E_BYTE_ARRAY_LEN:
      c->len_codec = cram_new_encoder(p->len_kind, st, E_INT, p->len, version);
      // The value codec gets no statistics, so an inner Huffman codec, or a beta codec without a
      // given range, makes the whole set-up fail.
      c->val_codec = cram_new_encoder(p->val_kind, nullptr, E_BYTE_ARRAY, p->val, version);
      if (!c->len_codec || !c->val_codec) return nullptr;
      break;
    default:
      std::fprintf(stderr, "Unimplemented codec of type %s\n", cram_codec_name(kind));
      std::abort();
  }
  return c.release();
}

// For the two byte-array kinds count is the length of one array, not a number of values. A failure
// part-way leaves the values already written in the output block.
int cram_encode_coded(cram_slice* s, cram_codec* c, const void* values, int count) {
  switch (c->codec) {
    case E_EXTERNAL:
      return cram_encode(s, c, values, count);
    case E_HUFFMAN:
      if (!c->out) return -1;
      for (int i = 0; i < count; ++i)
        if (huffman_encode(c, value_at(c, values, i)) < 0) return -1;
      return 0;
    case E_BETA:
      if (!c->out) return -1;
      for (int i = 0; i < count; ++i) {
        if (!bit_room(c->out)) return -1;
        put_bits(c->out, static_cast<uint32_t>(value_at(c, values, i) + c->offset), c->nbits);
      }
      return 0;
    case E_BYTE_ARRAY_STOP:
      // The stop byte is not escaped, so the array must not contain it or a reader would end the
      // value early.
      if (!c->out || cram_block_append(c->out, values, static_cast<size_t>(count)) < 0) return -1;
      return cram_block_append(c->out, &c->stop, 1);
    case E_BYTE_ARRAY_LEN: {
      // The length goes out before the bytes, each through its own inner codec and output block;
      // c->out of the outer codec isn't used here.
      int32_t len = count;
      if (cram_encode(s, c->len_codec, &len, 1) < 0) return -1;
      return cram_encode(s, c->val_codec, values, count);
    }
    default:
      return -1;
  }
}

int cram_codec_store(cram_codec* c, cram_block* b, const char* prefix, int version) {
  const size_t before = b->byte;
  if (prefix && cram_block_append(b, prefix, 2) < 0) return -1;
  // The parameters are gathered in a side block because their size has to be written before them.
  // Every exit frees its data.
  cram_block params;
  auto fail = [&] {
    std::free(params.data);
    return -1;
  };
  auto itf8 = [&](int32_t v) { return cram_block_append_itf8(&params, static_cast<uint32_t>(v)) >= 0; };
  switch (c->codec) {
    case E_EXTERNAL:
      if (!itf8(c->content_id)) return fail();
      break;
    case E_HUFFMAN: {
      // Symbols and lengths are listed with the count before each list; the codes themselves are
      // left out, as they follow from the lengths.
      bool ok = itf8(static_cast<int32_t>(c->huff.size()));
      for (const auto& h : c->huff) ok = ok && itf8(h.symbol);
      ok = ok && itf8(static_cast<int32_t>(c->huff.size()));
      for (const auto& h : c->huff) ok = ok && itf8(h.len);
      if (!ok) return fail();
      break;
    }
    case E_BETA:
      if (!itf8(c->offset) || !itf8(c->nbits)) return fail();
      break;
    case E_BYTE_ARRAY_STOP:
      if (cram_block_append(&params, &c->stop, 1) < 0 || !itf8(c->content_id)) return fail();
      break;
    case E_BYTE_ARRAY_LEN:
      // The inner codecs are stored without a key, yet each with its own kind and size, so the
      // description nests.
      if (cram_codec_store(c->len_codec, &params, nullptr, version) < 0 ||
          cram_codec_store(c->val_codec, &params, nullptr, version) < 0)
        return fail();
      break;
    default:
      return fail();
  }
  // A beta codec with offset 2 and 3 bits becomes its kind, size 2, then 2 and 3. On failure b may
  // already hold part of the description, so the caller has to drop it.
  bool ok = cram_block_append_itf8(b, static_cast<uint32_t>(c->codec)) >= 0;
  if (c->codec == E_BYTE_ARRAY_STOP) {
    // One raw byte is enough: the stop byte and an ITF8 number of at most 5 bytes make 6 at most,
    // and below 128 this equals the ITF8 form.
    unsigned char n = static_cast<unsigned char>(params.byte);
    ok = ok && cram_block_append(b, &n, 1) >= 0;
  } else {
    ok = ok && cram_block_append_itf8(b, static_cast<uint32_t>(params.byte)) >= 0;
  }
  ok = ok && cram_block_append(b, params.data, params.byte) >= 0;
  std::free(params.data);
  return ok ? static_cast<int>(b->byte - before) : -1;
}

namespace {

// A map: ITF8 size (entries plus the count's own bytes, or plus 1), ITF8
// count, entries.
bool put_map(cram_block* out, const cram_block& entries, int32_t count, bool size_plus_one) {
  unsigned char tmp[5];
  const int count_len = itf8_put(tmp, count);
  // The two sizes differ from a count of 128 on, where the ITF8 count takes a second byte. The
  // data-series map has 27 keys at most and stays below that; a tag map may not.
  const int32_t size = static_cast<int32_t>(entries.byte) + (size_plus_one ? 1 : count_len);
  return cram_block_append_itf8(out, static_cast<uint32_t>(size)) >= 0 &&
         cram_block_append_itf8(out, static_cast<uint32_t>(count)) >= 0 &&
         cram_block_append(out, entries.data, entries.byte) >= 0;
}

struct Scratch {
  cram_block b;
  ~Scratch() { std::free(b.data); }
};

}  // namespace

cram_block* cram_encode_compression_header(cram_file* fd, cram_container* c, cram_compression_header* h) {
  std::unique_ptr<cram_block, void (*)(cram_block*)> out(cram_new_block(COMPRESSION_HEADER, 0), cram_free_block);
  if (!out) return nullptr;
  // Preservation map: TD, RR (only when no reference is used), SM, RN, AP.
  {
    Scratch e;
    int32_t n = 0;
    bool ok = true;
    auto key = [&](const char* k) {
      ++n;
      ok = ok && cram_block_append(&e.b, k, 2) >= 0;
    };
    auto byte = [&](unsigned char v) { ok = ok && cram_block_append(&e.b, &v, 1) >= 0; };
    key("TD");
    // A container without a tag dictionary block still gets the key, with length 0.
    const size_t td = h->TD_blk ? h->TD_blk->byte : 0;
    ok = ok && cram_block_append_itf8(&e.b, static_cast<uint32_t>(td)) >= 0;
    if (td) ok = ok && cram_block_append(&e.b, h->TD_blk->data, td) >= 0;
    // Embedded references count here as well: the bases travel in the file, so readers need no
    // outside reference.
    if (fd->no_ref || fd->embed_ref) {
      key("RR");
      byte(0);
    }
    key("SM");
    for (int i = 0; i < 5; ++i) byte(0x1B);
    key("RN");
    byte(1);
    key("AP");
    byte(c->pos_sorted ? 1 : 0);
    if (!ok || !put_map(out.get(), e.b, n, false)) return nullptr;
  }
  // Data-series encodings in the written order.
  {
    static const struct {
      const char* key;
      int ds;
    } order[] = {{"BF", DS_BF}, {"CF", DS_CF}, {"RL", DS_RL}, {"AP", DS_AP}, {"RG", DS_RG}, {"MF", DS_MF},
                 {"NS", DS_NS}, {"NP", DS_NP}, {"TS", DS_TS}, {"NF", DS_NF}, {"TL", DS_TL}, {"FN", DS_FN},
                 {"FC", DS_FC}, {"FP", DS_FP}, {"BS", DS_BS}, {"IN", DS_IN}, {"DL", DS_DL}, {"BA", DS_BA},
                 {"BB", DS_BB}, {"MQ", DS_MQ}, {"RN", DS_RN}, {"QS", DS_QS}, {"RI", DS_RI}, {"SC", DS_SC},
                 {"RS", DS_RS}, {"PD", DS_PD}, {"HC", DS_HC}};
    Scratch e;
    int32_t n = 0;
    for (const auto& o : order) {
      cram_codec* codec = h->codecs[o.ds];
      // A series without a codec is left out of both the entries and the count, which have to
      // agree.
      if (!codec) continue;
      if (cram_codec_store(codec, &e.b, o.key, fd->version) < 0) return nullptr;
      ++n;
    }
    if (!put_map(out.get(), e.b, n, true)) return nullptr;
  }
  // Tag encodings of the container's tag table, in key order.
  {
    Scratch e;
    int32_t n = 0;
    for (auto& [key, t] : c->tag_out) {
      if (!t.codec) continue;
      // The key always in the four-byte ITF8 form, which readers take as
      // four bytes: the same bytes as the shortest form for every key whose
      // first letter is printable; a key with a control byte first would
      // otherwise be shorter and misread.
      const unsigned char k4[4] = {static_cast<unsigned char>(0xE0 | ((key >> 24) & 0x0F)),
                                   static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 8),
                                   static_cast<unsigned char>(key)};
      if (cram_block_append(&e.b, k4, 4) < 0 || cram_codec_store(t.codec, &e.b, nullptr, fd->version) < 0)
        return nullptr;
      ++n;
    }
    if (!put_map(out.get(), e.b, n, false)) return nullptr;
  }
  out->uncomp_size = static_cast<int32_t>(out->byte);
  out->method = RAW;
  cram_block_finalise(fd, out.get());
  if (fd->verbose > 0) std::fprintf(stderr, "Wrote compression block header in %d bytes\n", out->uncomp_size);
  return out.release();
}
