/*
 * Turns the bytes of a compression header block into a cram_compression_header. The block holds
 * three maps in a fixed order: preservation values, data-series encodings and tag encodings.
 * cram_decode_comp_header walks them with one Reader whose failure state sticks, and each map must
 * end exactly where its declared size says. Codecs are built from the parameter bytes along the
 * way, and the place of those bytes in the block is kept in hashed chains. A failure sets an error
 * bit on fd and frees the partly built header.
 */
#include "readdata/cram/cram_decode.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"

namespace {

struct SeriesKey {
  char key[3];
  int series;
  int kind;
};
// The data series a compression header names, with the value kind of each.
const SeriesKey kSeries[] = {
    {"BF", DS_BF, E_INT},  {"CF", DS_CF, E_INT},   {"AP", DS_AP, E_INT},   {"BA", DS_BA, E_BYTE},
    {"BB", DS_BB, E_BYTE_ARRAY}, {"BS", DS_BS, E_BYTE}, {"DL", DS_DL, E_INT}, {"NS", DS_NS, E_INT},
    {"FC", DS_FC, E_BYTE}, {"FN", DS_FN, E_INT},   {"FP", DS_FP, E_INT},   {"HC", DS_HC, E_INT},
    {"IN", DS_IN, E_BYTE_ARRAY}, {"MF", DS_MF, E_INT}, {"MQ", DS_MQ, E_INT}, {"NF", DS_NF, E_INT},
    {"NP", DS_NP, E_INT},  {"PD", DS_PD, E_INT},   {"QS", DS_QS, E_BYTE},  {"QQ", DS_QQ, E_BYTE_ARRAY},
    {"RG", DS_RG, E_INT},  {"RI", DS_RI, E_INT},   {"RL", DS_RL, E_INT},   {"RN", DS_RN, E_BYTE_ARRAY_BLOCK},
    {"RS", DS_RS, E_INT},  {"SC", DS_SC, E_BYTE_ARRAY}, {"TC", DS_TC, E_BYTE}, {"TL", DS_TL, E_INT},
    {"TN", DS_TN, E_INT},  {"TS", DS_TS, E_INT},
};

// Reads fields of the block's data, never beyond its end.
struct Reader {
  const unsigned char* base;
  const unsigned char* p;
  const unsigned char* end;
  // Once false it stays false: later reads return 0 without moving p, so a caller may read several
  // fields and test ok once.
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
  int byte() {
    if (!ok || p >= end) {
      ok = false;
      return 0;
    }
    return *p++;
  }
  bool skip(int64_t n) {
    // Compares n with the bytes left instead of forming p + n first, which could point beyond the
    // buffer.
    if (!ok || n < 0 || n > end - p) return ok = false;
    p += n;
    return true;
  }
  // Opens a map: size and count; the size must fit in what remains.
  bool open_map(int32_t* size, const unsigned char** start, int32_t* count) {
    *size = itf8();
    *start = p;
    *count = itf8();
    // The size is counted from after the size field, so it includes the count. An empty map is
    // size 1, count 0. Holding count to at most size keeps a corrupt count from driving a long
    // loop.
    return ok && *size >= 0 && *size <= end - *start && *count >= 0 && *count <= *size;
  }
  bool close_map(int32_t size, const unsigned char* start) const { return ok && p - start == size; }
};

// Picks one of 32 chains from two key letters. 'B','F' gives 66 * 3 + 70 = 268, and 268 & 31 = 12.
int bucket(int a, int b) { return (a * 3 + b) & 31; }

}  // namespace

int cram_series_of_key(char a, char b) {
  for (const SeriesKey& k : kSeries)
    if (k.key[0] == a && k.key[1] == b) return k.series;
  return -1;
}

int cram_decode_tag_dictionary(const unsigned char* p, const unsigned char* end, cram_compression_header* h) {
  int32_t n = 0;
  int used = itf8_get(p, end, &n);
  // The remaining space is measured after the length field, so the n bytes copied below lie before
  // end.
  if (used < 0 || n < 0 || n > end - p - used) return -1;
  cram_free_block(h->TD_blk);
  h->TD_blk = nullptr;
  h->TL.clear();
  h->nTL = 0;
  if (n == 0) return used;
  h->TD_blk = cram_new_block(CORE, 0);
  if (!h->TD_blk || cram_block_append(h->TD_blk, p + used, static_cast<size_t>(n)) < 0) return -1;
  // A last line without its NUL gets one, since the loop below records a line only when it meets
  // its terminator.
  if (h->TD_blk->data[n - 1] != '\0') {
    unsigned char z = 0;
    if (cram_block_append(h->TD_blk, &z, 1) < 0) return -1;
  }
  h->TD_blk->uncomp_size = static_cast<int32_t>(h->TD_blk->byte);
  const unsigned char* d = h->TD_blk->data;
  int32_t start = 0;
  // Records where each line starts. "NMC\0MDZ\0" gives TL = {0, 4} and nTL = 2; a lone NUL is a
  // valid line with no tags.
  for (int32_t i = 0; i < h->TD_blk->uncomp_size; ++i)
    if (d[i] == '\0') {
      h->TL.push_back(start);
      start = i + 1;
    }
  h->nTL = static_cast<int32_t>(h->TL.size());
  return used + n;
}

cram_compression_header* cram_decode_comp_header(cram_file* fd, cram_block* b) {
  if (b->method != RAW && cram_uncompress_block(b) < 0) {
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  }
  // The header is owned here until release() at the end, so each early return also frees the maps
  // and codecs attached so far.
  std::unique_ptr<cram_compression_header, void (*)(cram_compression_header*)> h(
      new (std::nothrow) cram_compression_header, cram_free_compression_header);
  if (!h || !(h->preservation_map = new (std::nothrow) cram_str_map<int64_t>)) {
    fd->err |= CRAM_ERR_MEMORY;
    return nullptr;
  }
  auto reject = [&]() -> cram_compression_header* {
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  };
  Reader r{b->data, b->data, b->data + b->uncomp_size};
  int32_t size, count;
  const unsigned char* start;
  // Preservation map.
  if (!r.open_map(&size, &start, &count)) return reject();
  for (int32_t i = 0; i < count && r.ok; ++i) {
    // Braced initialisers are evaluated left to right, so the first byte read is the first letter.
    char key[2] = {static_cast<char>(r.byte()), static_cast<char>(r.byte())};
    if (!r.ok) break;
    int64_t* slot;
    // Stores v under the two-letter key, replacing the value of an earlier duplicate. For SM and
    // TD, v is the offset of the value in the block, so it must be taken before the value is read.
    auto remember = [&](int64_t v) { return h->preservation_map->insert(key, 2, &slot) >= 0 && (*slot = v, true); };
    int32_t* value = nullptr;
    if (key[0] == 'R' && key[1] == 'N') value = &h->read_names_included;
    else if (key[0] == 'A' && key[1] == 'P') value = &h->AP_delta;
    else if (key[0] == 'M' && key[1] == 'I') value = &h->mapped_qs_included;
    else if (key[0] == 'U' && key[1] == 'I') value = &h->unmapped_qs_included;
    else if (key[0] == 'P' && key[1] == 'I') value = &h->unmapped_placed;
    if (value) {
      *value = r.byte();
      if (!remember(*value)) return reject();
    } else if (key[0] == 'R' && key[1] == 'R') {
      int v = r.byte();
      if (!remember(v)) return reject();
      // This flag sits on fd, not on the header, so it outlasts this header until another RR key
      // sets it.
      fd->no_ref = v == 0;
    } else if (key[0] == 'S' && key[1] == 'M') {
      static const char* others[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
      if (!remember(r.p - r.base)) return reject();
      for (int row = 0; row < 5; ++row) {
        int v = r.byte();
        // Each byte holds four 2-bit codes, highest bits first, one for each base other than the
        // row's own. In row 0, 0x1B (00 01 10 11) maps codes 0, 1, 2, 3 to C, G, T, N.
        for (int k = 0; k < 4; ++k) h->substitution_matrix[row][(v >> (6 - 2 * k)) & 3] = others[row][k];
      }
    } else if (key[0] == 'T' && key[1] == 'D') {
      if (!remember(r.p - r.base)) return reject();
      int used = r.ok ? cram_decode_tag_dictionary(r.p, r.end, h.get()) : -1;
      if (used < 0) return reject();
      r.p += used;
    } else {
      std::fprintf(stderr, "Unrecognised preservation map key %c%c\n", key[0], key[1]);
      // An unknown key is taken to carry a one-byte value, like the flag keys.
      r.byte();
    }
  }
  if (!r.close_map(size, start)) return reject();
  // Data-series map.
  if (!r.open_map(&size, &start, &count)) return reject();
  for (int32_t i = 0; i < count && r.ok; ++i) {
    char a = static_cast<char>(r.byte()), c2 = static_cast<char>(r.byte());
    int32_t enc = r.itf8();
    int32_t psize = r.itf8();
    if (!r.ok || psize < 0 || psize > r.end - r.p) return reject();
    if (enc == 0) continue;  // the null encoding: nothing kept
    int series = -1, kind = 0;
    for (const SeriesKey& k : kSeries)
      if (k.key[0] == a && k.key[1] == c2) {
        series = k.series;
        kind = k.kind;
      }
    if (series >= 0) {
      cram_codec* codec = cram_new_decoder(enc, r.p, psize, kind, fd->version);
      if (!codec) return reject();
      // When a series appears twice the later codec wins, and the earlier one must be freed first.
      cram_free_codec(h->codecs[series]);
      h->codecs[series] = codec;
    } else if (!((a == 'T' && c2 == 'M') || (a == 'T' && c2 == 'V'))) {
      char k2[2] = {a, c2};
      std::fprintf(stderr, "Unrecognised key: %.2s\n", k2);
    }
    // Series entries record only the encoding and where its parameters lie; the codec itself
    // belongs to h->codecs. Keys without a series number are recorded too.
    auto* e = new (std::nothrow) cram_map_entry;
    if (!e) {
      fd->err |= CRAM_ERR_MEMORY;
      return nullptr;
    }
    e->key = (static_cast<unsigned char>(a) << 8) | static_cast<unsigned char>(c2);
    e->encoding = enc;
    e->size = psize;
    e->offset = static_cast<int32_t>(r.p - r.base);
    int bk = bucket(static_cast<unsigned char>(a), static_cast<unsigned char>(c2));
    e->next = h->rec_encoding_map[bk];
    h->rec_encoding_map[bk] = e;
    // Moves by the declared size, however many parameter bytes the codec used, so the next entry
    // starts in the right place.
    r.skip(psize);
  }
  if (!r.close_map(size, start)) return reject();
  // Tag map.
  if (!r.open_map(&size, &start, &count)) return reject();
  for (int32_t i = 0; i < count && r.ok; ++i) {
    // The key as ITF8: four bytes for every key whose first tag letter is
    // printable, shorter when it starts with a control byte.
    int32_t key = r.itf8() & 0xFFFFFF;
    int32_t enc = r.itf8();
    int32_t psize = r.itf8();
    if (!r.ok || psize < 0 || psize > r.end - r.p) return reject();
    cram_codec* codec = cram_new_decoder(enc, r.p, psize, E_BYTE_ARRAY_BLOCK, fd->version);
    if (!codec) return reject();
    auto* e = new (std::nothrow) cram_map_entry;
    if (!e) {
      // No entry holds the codec yet, so freeing the header would not reach it.
      cram_free_codec(codec);
      fd->err |= CRAM_ERR_MEMORY;
      return nullptr;
    }
    e->key = key;
    e->encoding = enc;
    e->size = psize;
    e->offset = static_cast<int32_t>(r.p - r.base);
    e->codec = codec;
    // Only the two tag letters choose the chain, so the same tag with different value types shares
    // one and the full key tells them apart.
    int bk = bucket((key >> 16) & 0xff, (key >> 8) & 0xff);
    e->next = h->tag_encoding_map[bk];
    h->tag_encoding_map[bk] = e;
    r.skip(psize);
  }
  if (!r.close_map(size, start)) return reject();
  return h.release();
}
