/*
 * Reads and writes CRAM containers, slices, the file definition, the SAM header and the end
 * marker, and creates and frees containers, compression headers and slices. Reading goes from
 * cram_read_container to cram_read_slice, with errors noted in fd->err. Writing either sends a
 * finished container in one go with cram_flush_container, or puts the bodies out first with
 * cram_write_container_body and later joins them to their headers with
 * cram_write_container_copied. The sizes that the first of these two steps records in the
 * container and its slices drive the copying in the second. Freed slices leave their buffers to a
 * per-thread store.
 */
#include "readdata/cram/cram_container.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "base/crc32.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_encode_container.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_header.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_md5.h"
#include "readdata/iohandle.h"

namespace {

constexpr int32_t kEofStart = 4542278;  // "EOF"

// The version is major * 256 + minor, so 0x300 is 3.0.
bool has_crc(const cram_file* fd) { return fd->version >= 0x300; }

int write_all(cram_file* fd, const void* p, size_t n) {
  if (iohc_write(p, 1, n, fd->fp) != static_cast<int64_t>(n)) {
    fd->err |= CRAM_ERR_IO;
    fd->sys_errno = errno;
    return -1;
  }
  return 0;
}

void put_le32(std::vector<unsigned char>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}
void put_itf8(std::vector<unsigned char>& v, int32_t x) {
  unsigned char b[5];
  v.insert(v.end(), b, b + itf8_put(b, x));
}
void put_ltf8(std::vector<unsigned char>& v, int64_t x) {
  unsigned char b[9];
  v.insert(v.end(), b, b + ltf8_put(b, x));
}

// Reads a block and makes it raw; none (bit 4) when it cannot.
cram_block* read_raw_block(cram_file* fd) {
  // The block is freed on failure, so a caller gets either a raw block that it owns or null.
  cram_block* b = cram_read_block(fd);
  if (b && cram_uncompress_block(b) < 0) {
    cram_free_block(b);
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  }
  return b;
}

// Buffers of freed slices, kept for the next slice made on the same thread
// (a few of each kind, none above a size bound), so that a slice does not
// allocate and fault in its working buffers anew.
struct SliceSpares {
  static constexpr size_t kBlocks = 6;
  static constexpr size_t kMaxBytes = size_t(16) << 20;
  std::vector<std::pair<unsigned char*, size_t>> data;  // block buffers, capacity
  std::vector<cram_record> crecs;
  std::vector<uint32_t> cigar;
  std::vector<cram_feature> features;
  ~SliceSpares() {
    for (auto& d : data) std::free(d.first);
  }
  void keep(cram_block* b) {
    // Taking data out of the block and zeroing alloc leaves cram_free_block no buffer to release;
    // one that does not qualify stays in the block and is freed there.
    if (b->data && b->alloc <= kMaxBytes && data.size() < kBlocks) {
      data.emplace_back(b->data, b->alloc);
      b->data = nullptr;
      b->alloc = 0;
    }
  }
  cram_block* block(int type, int id) {
    cram_block* b = cram_new_block(type, id);
    if (b && !data.empty()) {
      // The buffer brings its capacity with it and still holds bytes of an earlier slice, so its
      // contents must not be read before they are written.
      std::tie(b->data, b->alloc) = data.back();
      data.pop_back();
    }
    return b;
  }
  // A vector's buffer kept (emptied) when it is within the bound, else freed.
  template <class T>
  static void keep(std::vector<T>& from, std::vector<T>& spare) {
    // The larger buffer survives. After the swap, from holds the former spare, so the last line
    // frees whichever buffer was not kept.
    if (from.capacity() * sizeof(T) <= kMaxBytes && from.capacity() > spare.capacity()) {
      from.clear();
      spare.swap(from);
    }
    std::vector<T>().swap(from);
  }
  template <class T>
  static void take(std::vector<T>& to, std::vector<T>& spare) {
    // A vector that already has a buffer, such as the records reserved by cram_new_slice, keeps
    // it, and the spare waits for a later slice.
    if (to.capacity() == 0) to.swap(spare);
  }
};
// One store per thread needs no lock. A slice's buffers go to the store of the thread that frees
// it, which need not be the one that made it.
thread_local SliceSpares t_spares;

// The six working blocks of a slice: bases, qualities, names, aux, inserted
// bases and soft clips.
bool make_working_blocks(cram_slice* s) {
  // A block that could not be made is left null and the others stay in the slice, so
  // cram_free_slice can clean up after a false result.
  s->seqs_blk = t_spares.block(EXTERNAL, 0);
  s->qual_blk = t_spares.block(EXTERNAL, DS_QS);
  s->name_blk = t_spares.block(EXTERNAL, DS_RN);
  s->aux_blk = t_spares.block(EXTERNAL, 1);
  s->base_blk = t_spares.block(EXTERNAL, DS_IN);
  s->soft_blk = t_spares.block(EXTERNAL, DS_SC);
  SliceSpares::take(s->crecs, t_spares.crecs);
  SliceSpares::take(s->cigar, t_spares.cigar);
  SliceSpares::take(s->features, t_spares.features);
  return s->seqs_blk && s->qual_blk && s->name_blk && s->aux_blk && s->base_blk && s->soft_blk;
}

}  // namespace

cram_compression_header* cram_new_compression_header() {
  auto* h = new (std::nothrow) cram_compression_header;
  if (!h) return nullptr;
  h->TD_blk = cram_new_block(CORE, 0);
  h->TD_hash = new (std::nothrow) cram_str_map<int32_t>;
  h->TD_keys = text_pool_new(8192);
  // A half-built header goes through the normal free function, which therefore has to accept
  // members that are still null.
  if (!h->TD_blk || !h->TD_hash || !h->TD_keys) {
    cram_free_compression_header(h);
    return nullptr;
  }
  return h;
}

void cram_free_compression_header(cram_compression_header* h) {
  if (!h) return;
  for (auto* c : h->codecs) cram_free_codec(c);
  for (auto* maps : {h->rec_encoding_map, h->tag_encoding_map})
    for (int i = 0; i < 32; ++i)
      for (cram_map_entry* e = maps[i]; e;) {
        cram_map_entry* next = e->next;
        cram_free_codec(e->codec);
        delete e;
        e = next;
      }
  cram_free_block(h->TD_blk);
  delete h->TD_hash;
  text_pool_free(h->TD_keys);
  delete h->preservation_map;
  delete h;
}

cram_container* cram_new_container(int records_per_slice, int slices_per_container) {
  // The deleter frees the partly built container on each early return; release() hands it over
  // once it is complete.
  std::unique_ptr<cram_container, void (*)(cram_container*)> c(new (std::nothrow) cram_container,
                                                              cram_free_container);
  if (!c) return nullptr;
  c->max_slice = slices_per_container;
  c->max_rec = records_per_slice;
  c->max_c_rec = records_per_slice * slices_per_container;
  c->comp_hdr = cram_new_compression_header();
  c->trials = new (std::nothrow) cram_method_trials[DS_END];
  if (!c->comp_hdr || !c->trials) return nullptr;
  for (auto& st : c->stats) {
    st = new (std::nothrow) cram_stats;
    if (!st) return nullptr;
  }
  return c.release();
}

void cram_free_container(cram_container* c) {
  if (!c) return;
  cram_container_free_records(c);
  cram_free_compression_header(c->comp_hdr);
  cram_free_block(c->comp_hdr_block);
  // The list owns its slices. The single slice pointer is freed only when the list is empty, so a
  // slice reachable through both is not freed twice.
  if (!c->slices.empty()) {
    for (auto* s : c->slices) cram_free_slice(s);
  } else {
    cram_free_slice(c->slice);
  }
  for (auto* st : c->stats) cram_stats_release(st);
  for (auto& [key, t] : c->tag_out) {
    cram_free_codec(t.codec);
    cram_free_block(t.block);
  }
  delete[] c->trials;
  for (auto& kv : c->tag_trials) delete kv.second;
  delete c;
}

cram_slice* cram_new_slice(int content_type, int max_records) {
  std::unique_ptr<cram_slice, void (*)(cram_slice*)> s(new (std::nothrow) cram_slice,
                                                      [](cram_slice* p) { cram_free_slice(p); });
  if (!s) return nullptr;
  s->hdr = new (std::nothrow) cram_slice_header;
  if (!s->hdr) return nullptr;
  s->hdr->content_type = content_type;
  try {
    s->crecs.reserve(static_cast<size_t>(std::max(0, max_records)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  bool blocks = make_working_blocks(s.get());
  s->pair_keys = text_pool_new(8192);
  s->pair[0] = new (std::nothrow) cram_str_map<int32_t>;
  s->pair[1] = new (std::nothrow) cram_str_map<int32_t>;
  if (!blocks || !s->pair_keys || !s->pair[0] || !s->pair[1])
    return nullptr;
  return s.release();
}

// With keep_header the slice object, hdr and hdr_block stay alive, so the header can still be
// written after the body has gone; cram_write_container_body relies on this. The pointers freed
// before that point are also cleared, which lets a later full free run over the same slice.
void cram_free_slice(cram_slice* s, bool keep_header) {
  if (!s) return;
  for (auto* b : s->block) cram_free_block(b);
  s->block.clear();
  // The table points to blocks owned by s->block, so its entries would dangle.
  std::fill(std::begin(s->block_by_id), std::end(s->block_by_id), nullptr);
  for (cram_block** w : {&s->seqs_blk, &s->qual_blk, &s->name_blk, &s->aux_blk, &s->base_blk, &s->soft_blk}) {
    if (*w) t_spares.keep(*w);
    cram_free_block(*w);
    *w = nullptr;
  }
  text_pool_free(s->pair_keys);
  s->pair_keys = nullptr;
  for (auto*& p : s->pair) {
    delete p;
    p = nullptr;
  }
  SliceSpares::keep(s->crecs, t_spares.crecs);
  SliceSpares::keep(s->cigar, t_spares.cigar);
  SliceSpares::keep(s->features, t_spares.features);
  if (keep_header) return;
  delete s->hdr;
  cram_free_block(s->hdr_block);
  delete s;
}

cram_container* cram_read_container(cram_file* fd) {
  fd->err = 0;
  fd->eof = 0;
  Crc32Stream crc;
  crc32_stream_init(&crc);
  int64_t start = iohc_tell(fd->fp);
  unsigned char lb[4];
  int64_t got = iohc_read(lb, 1, 4, fd->fp);
  // No bytes at a container boundary means the end of the stream, not an error, and err stays 0.
  // eof becomes 1 when the previous container was the end marker and 2 when the file stopped
  // without one.
  if (got <= 0) {
    fd->eof = fd->last_was_eof ? 1 : 2;
    return nullptr;
  }
  if (got != 4) {
    fd->err |= CRAM_ERR_IO;
    fd->eof = 2;
    return nullptr;
  }
  // The length was read directly from the stream, so it is fed to the CRC by hand; r32 and r64
  // feed the fields after it. The stored CRC itself is not fed.
  crc32_stream_update(&crc, lb, 4);
  std::unique_ptr<cram_container, void (*)(cram_container*)> c(new (std::nothrow) cram_container,
                                                              cram_free_container);
  if (!c) {
    fd->err |= CRAM_ERR_MEMORY;
    return nullptr;
  }
  c->offset = start;
  c->length = static_cast<int32_t>(uint32_t(lb[0]) | (uint32_t(lb[1]) << 8) | (uint32_t(lb[2]) << 16) |
                                   (uint32_t(lb[3]) << 24));
  int64_t used = 4;
  auto r32 = [&](int32_t* v) {
    int n = itf8_read(fd, v, &crc);
    used += n;
    return n > 0;
  };
  auto r64 = [&](int64_t* v) {
    int n = ltf8_read(fd, v, &crc);
    used += n;
    return n > 0;
  };
  bool ok = c->length >= 0 && r32(&c->ref_seq_id) && r32(&c->ref_seq_start) && r32(&c->ref_seq_span) &&
            r32(&c->num_records);
  if (ok) {
    // From 3.0 the record counter is a 64-bit LTF8 value, while older files hold a 32-bit ITF8
    // one. num_bases is LTF8 in both.
    if (fd->version >= 0x300) {
      ok = r64(&c->record_counter) && r64(&c->num_bases);
    } else {
      int32_t rc = 0;
      ok = r32(&rc) && r64(&c->num_bases);
      c->record_counter = rc;
    }
  }
  ok = ok && r32(&c->num_blocks) && r32(&c->num_landmarks);
  // Each landmark takes at least one byte of the container.
  if (ok && (c->num_landmarks < 0 || c->num_landmarks > c->length || c->num_blocks < 0)) ok = false;
  if (ok) {
    // Grown as the landmarks are read, so that a short file claiming many
    // holds no more than it carries.
    c->landmark.clear();
    c->landmark.reserve(static_cast<size_t>(std::min<int32_t>(c->num_landmarks, 64)));
    for (int32_t i = 0; ok && i < c->num_landmarks; ++i) {
      int32_t l = 0;
      if ((ok = r32(&l))) c->landmark.push_back(l);
    }
  }
  if (ok && has_crc(fd)) {
    unsigned char cb[4];
    ok = iohc_read(cb, 1, 4, fd->fp) == 4;
    used += 4;
    if (ok) {
      c->crc32 = uint32_t(cb[0]) | (uint32_t(cb[1]) << 8) | (uint32_t(cb[2]) << 16) | (uint32_t(cb[3]) << 24);
      uint32_t want;
      crc32_stream_final(&want, &crc);
      if (!fd->ignore_crc32 && want != c->crc32) {
        std::fprintf(stderr, "Container header CRC32 failure\n");
        fd->err |= CRAM_ERR_IO;
        return nullptr;
      }
    }
  }
  if (!ok) {
    fd->err |= CRAM_ERR_IO;
    fd->eof = 2;
    return nullptr;
  }
  // This counts the length field and, for 3.0+, the CRC, so offset + header_length is where the
  // container's body begins.
  c->header_length = used;
  c->max_slice = c->num_landmarks;
  c->curr_slice = 0;
  c->curr_rec = 0;
  if (c->ref_seq_id == -2) {
    c->multi_seq = 1;
    fd->multi_seq = 1;
  }
  // The three fields together identify the end marker. The next call uses last_was_eof to tell a
  // proper end from a file that was cut short.
  c->is_eof = c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == kEofStart;
  fd->last_was_eof = c->is_eof ? 1 : 0;
  fd->stat.containers++;
  return c.release();
}

namespace {
std::vector<unsigned char> encode_container_header(const cram_container* c) {
  std::vector<unsigned char> v;
  put_le32(v, static_cast<uint32_t>(c->length));
  // A multi-reference container is written as -2 with start and span 0, whatever the fields hold.
  if (c->multi_seq || c->ref_seq_id == -2) {
    put_itf8(v, -2);
    put_itf8(v, 0);
    put_itf8(v, 0);
  } else {
    put_itf8(v, c->ref_seq_id);
    put_itf8(v, c->ref_seq_start);
    put_itf8(v, c->ref_seq_span);
  }
  put_itf8(v, c->num_records);
  put_ltf8(v, c->record_counter);
  put_ltf8(v, c->num_bases);
  put_itf8(v, c->num_blocks);
  // The count comes from the field but the values from the vector, so num_landmarks must equal
  // landmark.size() or a reader would misplace what follows.
  put_itf8(v, c->num_landmarks);
  for (int32_t l : c->landmark) put_itf8(v, l);
  return v;
}
}  // namespace

int cram_write_container(cram_file* fd, cram_container* c) {
  std::vector<unsigned char> v = encode_container_header(c);
  // The CRC covers the header bytes before it, so it is computed before its own four bytes are
  // appended.
  c->crc32 = crc32_update(0, v.data(), v.size());
  put_le32(v, c->crc32);
  return write_all(fd, v.data(), v.size());
}

cram_slice_header* cram_decode_slice_header(cram_file* fd, cram_block* b) {
  if (b->method != RAW && cram_uncompress_block(b) < 0) {
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  }
  auto h = std::make_unique<cram_slice_header>();
  h->content_type = b->content_type;
  const unsigned char* p = b->data;
  const unsigned char* end = p ? p + b->uncomp_size : p;
  bool ok = true;
  auto r32 = [&](int32_t* v) {
    // Failure is sticky: later reads leave p and their targets alone, so a run of fields needs a
    // single test.
    int n = ok ? itf8_get(p, end, v) : -1;
    if (n < 0) ok = false;
    else p += n;
  };
  const bool mapped = h->content_type != UNMAPPED_SLICE;
  if (h->content_type != MAPPED_SLICE && mapped) ok = false;
  if (mapped) {
    r32(&h->ref_seq_id);
    r32(&h->ref_seq_start);
    r32(&h->ref_seq_span);
  } else {
    // Read as unmapped: no reference and no embedded reference.
    h->ref_seq_id = -1;
    h->ref_base_id = -1;
  }
  r32(&h->num_records);
  if (fd->version >= 0x300) {
    int64_t rc = 0;
    int n = ok ? ltf8_get(p, end, &rc) : -1;
    if (n < 0) ok = false;
    else p += n;
    h->record_counter = rc;
  } else {
    int32_t rc = 0;
    r32(&rc);
    h->record_counter = rc;
  }
  r32(&h->num_blocks);
  r32(&h->num_content_ids);
  // Each id takes at least one byte, so a count above the bytes left is impossible and is refused
  // before the resize.
  if (ok && (h->num_content_ids < 0 || h->num_content_ids > end - p || h->num_blocks < 0 ||
             h->num_records < 0))
    ok = false;
  if (ok) {
    h->block_content_ids.resize(static_cast<size_t>(h->num_content_ids));
    for (auto& id : h->block_content_ids) r32(&id);
  }
  if (mapped) r32(&h->ref_base_id);
  if (ok && end - p < 16) ok = false;
  if (ok) {
    std::memcpy(h->md5, p, 16);
    p += 16;
    // What follows the digest is kept as raw tag bytes, which cram_encode_slice_header writes back
    // unchanged.
    if (fd->version >= 0x300) h->tags.assign(p, end);
  }
  if (!ok) {
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  }
  return h.release();
}

cram_block* cram_encode_slice_header(cram_file* fd, const cram_slice_header* h) {
  cram_block* b = cram_new_block(h->content_type, 0);
  if (!b) return nullptr;
  std::vector<unsigned char> v;
  const bool mapped = h->content_type != UNMAPPED_SLICE;
  // The field order mirrors cram_decode_slice_header, and both leave out the reference fields for
  // an unmapped slice; change the two together.
  if (mapped) {
    put_itf8(v, h->ref_seq_id);
    put_itf8(v, h->ref_seq_start);
    put_itf8(v, h->ref_seq_span);
  }
  put_itf8(v, h->num_records);
  put_ltf8(v, h->record_counter);
  put_itf8(v, h->num_blocks);
  // The count is taken from the vector rather than num_content_ids, so count and list cannot
  // disagree.
  put_itf8(v, static_cast<int32_t>(h->block_content_ids.size()));
  for (int32_t id : h->block_content_ids) put_itf8(v, id);
  if (mapped) put_itf8(v, h->ref_base_id);
  v.insert(v.end(), h->md5, h->md5 + 16);
  v.insert(v.end(), h->tags.begin(), h->tags.end());
  if (cram_block_append(b, v.data(), v.size()) < 0) {
    cram_free_block(b);
    return nullptr;
  }
  b->uncomp_size = static_cast<int32_t>(b->byte);
  cram_block_finalise(fd, b);
  return b;
}

cram_slice* cram_read_slice(cram_file* fd) {
  cram_block* hb = read_raw_block(fd);
  if (!hb) {
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  }
  if (hb->content_type != MAPPED_SLICE && hb->content_type != UNMAPPED_SLICE) {
    std::fprintf(stderr, "Unexpected block of type %s\n", cram_content_type2str(hb->content_type));
    cram_free_block(hb);
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  }
  std::unique_ptr<cram_slice, void (*)(cram_slice*)> s(new (std::nothrow) cram_slice,
                                                      [](cram_slice* p) { cram_free_slice(p); });
  if (!s) {
    cram_free_block(hb);
    fd->err |= CRAM_ERR_MEMORY;
    return nullptr;
  }
  // From here the slice owns hb, so the early returns below free it too.
  s->hdr_block = hb;
  s->hdr = cram_decode_slice_header(fd, hb);
  if (!s->hdr) return nullptr;
  // Unlike the header block, these stay as read; a compressed one has to go through
  // cram_uncompress_block before its values are decoded.
  for (int i = 0; i < s->hdr->num_blocks; ++i) {
    cram_block* b = cram_read_block(fd);
    if (!b) {
      fd->err |= CRAM_ERR_IO;
      return nullptr;
    }
    s->block.push_back(b);
    if (b->content_type == EXTERNAL) {
      int id = b->content_id;
      // This is the slot rule of cram_slice_block, and the two must change together. A later block
      // in a shared slot replaces the earlier one, which stays reachable through s->block.
      int slot = id >= 0 && id < 256 ? id : 256 + static_cast<int>(static_cast<uint32_t>(id) % 251);
      s->block_by_id[slot] = b;
    }
  }
  if (!make_working_blocks(s.get())) {
    fd->err |= CRAM_ERR_MEMORY;
    return nullptr;
  }
  s->last_apos = s->hdr->ref_seq_start;
  return s.release();
}

namespace {
int write_slices(cram_file* fd, cram_container* c, bool headers, bool bodies) {
  for (int i = 0; i < c->curr_slice && i < static_cast<int>(c->slices.size()); ++i) {
    cram_slice* s = c->slices[i];
    if (headers && s->hdr_block && cram_write_block(fd, s->hdr_block) < 0) return -1;
    if (bodies) {
      // The body size is the distance the stream moved. A stream that cannot tell its position
      // leaves the recorded size as it was.
      int64_t before = iohc_tell(fd->fp);
      for (auto* b : s->block)
        if (b && cram_write_block(fd, b) < 0) return -1;
      if (before >= 0) s->body_size_on_disk = iohc_tell(fd->fp) - before;
    }
  }
  return 0;
}
}  // namespace

int cram_flush_container(cram_file* fd, cram_container* c) {
  // The container header goes out before the body, so length, landmarks and block counts must be
  // final before this call.
  if (cram_write_container(fd, c) < 0) return -1;
  if (c->comp_hdr_block && cram_write_block(fd, c->comp_hdr_block) < 0) return -1;
  if (write_slices(fd, c, true, true) < 0) return -1;
  if (iohc_flush(fd->fp) != 0) {
    fd->err |= CRAM_ERR_IO;
    return -1;
  }
  return 0;
}

int cram_write_container_body(cram_file* fd, cram_container* c) {
  if (c->comp_hdr_block) {
    c->comp_hdr_size_on_disk = cram_block_size_on_disk(fd, c->comp_hdr_block);
    if (cram_write_block(fd, c->comp_hdr_block) < 0) return -1;
    cram_free_block(c->comp_hdr_block);
    c->comp_hdr_block = nullptr;
  }
  for (int i = 0; i < c->curr_slice && i < static_cast<int>(c->slices.size()); ++i) {
    cram_slice* s = c->slices[i];
    int64_t size = 0;
    for (auto* b : s->block) {
      if (!b) continue;
      size += cram_block_size_on_disk(fd, b);
      if (cram_write_block(fd, b) < 0) return -1;
    }
    s->body_size_on_disk = size;
    // The data is released as soon as it is written, which keeps memory low; the header and the
    // size just recorded remain for cram_write_container_copied.
    cram_free_slice(s, true);
  }
  cram_free_compression_header(c->comp_hdr);
  // Cleared because cram_free_container still goes over this container later and would free the
  // header again.
  c->comp_hdr = nullptr;
  for (auto*& st : c->stats) {
    if (st) delete st->h;
    delete st;
    st = nullptr;
  }
  delete[] c->trials;
  c->trials = nullptr;
  for (auto& kv : c->tag_trials) delete kv.second;
  c->tag_trials.clear();
  if (iohc_flush(fd->fp) != 0) {
    fd->err |= CRAM_ERR_IO;
    return -1;
  }
  return 0;
}

int cram_write_container_copied(cram_file* fd, cram_container* c, const int64_t* old_header_sizes,
                                IOHandle* source) {
  if (cram_write_container(fd, c) < 0) return -1;
  auto copy = [&](int64_t n) {
    if (cram_copy_bytes(source, fd->fp, n) < 0) {
      fd->err |= CRAM_ERR_IO;
      return false;
    }
    return true;
  };
  // A compression header held in memory is written without skipping anything in source, which must
  // then stand at the first slice. Otherwise source must stand at the stored compression header,
  // whose size cram_write_container_body recorded.
  if (c->comp_hdr_block) {
    if (cram_write_block(fd, c->comp_hdr_block) < 0) return -1;
  } else if (!copy(c->comp_hdr_size_on_disk)) {
    return -1;
  }
  for (int i = 0; i < c->curr_slice && i < static_cast<int>(c->slices.size()); ++i) {
    cram_slice* s = c->slices[i];
    if (s->hdr_block && cram_write_block(fd, s->hdr_block) < 0) return -1;
    // Given sizes mean that source has an old slice header in front of each body, which is read
    // past with no destination. Without them the bodies lie back to back, as
    // cram_write_container_body leaves them.
    if (old_header_sizes) {
      if (cram_copy_bytes(source, nullptr, old_header_sizes[i]) < 0) {
        fd->err |= CRAM_ERR_IO;
        return -1;
      }
    }
    if (!copy(s->body_size_on_disk)) return -1;
  }
  if (iohc_flush(fd->fp) != 0) {
    fd->err |= CRAM_ERR_IO;
    return -1;
  }
  return 0;
}

cram_file_def* cram_read_file_def(cram_file* fd) {
  // The layout is 4 bytes of magic, major and minor version, and 20 bytes of file id.
  unsigned char b[26];
  if (iohc_read(b, 1, 26, fd->fp) != 26) {
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  }
  if (std::memcmp(b, "CRAM", 4) != 0) {
    fd->err |= CRAM_ERR_HEADER;
    return nullptr;
  }
  // Major 3 and minor 0 give 768, the 0x300 form that fd->version uses.
  if (cram_version_check(b[4] * 256 + b[5], false) < 0) {
    fd->err |= CRAM_ERR_HEADER;
    return nullptr;
  }
  auto* def = new (std::nothrow) cram_file_def;
  if (!def) {
    fd->err |= CRAM_ERR_MEMORY;
    return nullptr;
  }
  std::memcpy(def->magic, b, 4);
  def->major_version = b[4];
  def->minor_version = b[5];
  std::memcpy(def->file_id, b + 6, 20);
  fd->first_container = 26;
  return def;
}

int cram_write_file_def(cram_file* fd, cram_file_def* def) {
  unsigned char b[26];
  std::memcpy(b, def->magic, 4);
  b[4] = def->major_version;
  b[5] = def->minor_version;
  std::memcpy(b + 6, def->file_id, 20);
  return write_all(fd, b, 26);
}

sam_hdr_model* cram_read_SAM_hdr(cram_file* fd) {
  std::unique_ptr<cram_container, void (*)(cram_container*)> c(cram_read_container(fd), cram_free_container);
  // The end of the stream, which leaves err at 0 in cram_read_container, is an error here because
  // the header container is required.
  if (!c) {
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  }
  if (c->num_blocks < 1) {
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  }
  int64_t body_start = iohc_tell(fd->fp);
  std::unique_ptr<cram_block, void (*)(cram_block*)> b(read_raw_block(fd), cram_free_block);
  if (!b) return nullptr;
  b->byte = 0;
  int32_t len = 0;
  // The text follows a 4-byte length, so 4 + len must fit in the block: with 104 bytes a len of
  // 100 passes and 101 is refused.
  if (cram_block_get_int32(b.get(), &len) < 0 || len < 0 || len >= b->uncomp_size - 3) {
    fd->err |= CRAM_ERR_IO;
    return nullptr;
  }
  std::string text(reinterpret_cast<const char*>(b->data) + 4, static_cast<size_t>(len));
  // Further blocks, such as the padding that cram_write_SAM_hdr adds, are read just to move past
  // them.
  for (int i = 1; i < c->num_blocks; ++i) {
    cram_block* extra = cram_read_block(fd);
    if (!extra) return nullptr;
    cram_free_block(extra);
  }
  int64_t pos = iohc_tell(fd->fp);
  // The blocks need not fill the declared length; the rest is skipped so that the stream stands at
  // the next container. Without known positions nothing is skipped.
  if (body_start >= 0 && pos >= 0 && pos - body_start < c->length &&
      cram_skip_forward(fd, c->length - (pos - body_start)) < 0)
    return nullptr;
  sam_hdr_model* hdr = text.empty() ? hdrm_new() : hdrm_from_text(text.data(), text.size());
  if (!hdr) {
    fd->err |= CRAM_ERR_HEADER;
    return nullptr;
  }
  // The text as stored, which regeneration would reorder.
  hdr->text = text;
  // Replaces the value 26 set by cram_read_file_def, now that the end of the header container is
  // known.
  fd->first_container = iohc_tell(fd->fp);
  return hdr;
}

int cram_write_SAM_hdr(cram_file* fd, sam_hdr_model* hdr) {
  // A major version of 0 marks a definition that has not been written yet. It is filled from
  // fd->version, 0x300 giving 3 and 0, so a second call does not write it again.
  if (fd->file_def->major_version == 0) {
    fd->file_def->major_version = static_cast<unsigned char>(fd->version >> 8);
    fd->file_def->minor_version = static_cast<unsigned char>(fd->version & 0xff);
    if (cram_write_file_def(fd, fd->file_def) < 0) return -1;
  }
  // The @SQ lines get their reference digests and paths first.
  if (fd->refs && !fd->no_ref && ref_md5_populate(fd, hdr) < 0) return -1;
  // The rebuild has to follow the digest step, or the stored text would lack what that step added
  // to the model.
  if (hdrm_rebuild_text(hdr) < 0) return -1;
  std::unique_ptr<cram_block, void (*)(cram_block*)> b(cram_new_block(FILE_HEADER, 0), cram_free_block);
  if (!b || cram_block_append_int32(b.get(), static_cast<int32_t>(hdr->text.size())) < 0 ||
      cram_block_append(b.get(), hdr->text.data(), hdr->text.size()) < 0) {
    fd->err |= CRAM_ERR_MEMORY;
    return -1;
  }
  b->uncomp_size = static_cast<int32_t>(b->byte);
  b->comp_size = b->uncomp_size;
  if (fd->level > 0) {
    if (cram_compress_block(fd, nullptr, b.get(), nullptr, -1, -1) < 0) return -1;
  } else {
    cram_block_finalise(fd, b.get());
  }
  int64_t B = cram_block_size_on_disk(fd, b.get());
  std::unique_ptr<cram_block, void (*)(cram_block*)> pad(cram_new_block(FILE_HEADER, 0), cram_free_block);
  if (!pad) return -1;
  // The padding is half the size of the header block, capped at 10000 bytes: 3000 gives 1500, and
  // 50000 gives 10000 instead of 25000.
  int64_t P = std::min<int64_t>(static_cast<int64_t>(B * 0.5), 10000);
  std::vector<unsigned char> zeros(static_cast<size_t>(P), 0);
  if (cram_block_append(pad.get(), zeros.data(), zeros.size()) < 0) return -1;
  pad->uncomp_size = static_cast<int32_t>(P);
  cram_block_finalise(fd, pad.get());
  cram_container c;
  c.ref_seq_id = 0;
  c.num_blocks = 2;
  c.num_landmarks = 2;
  // Landmarks are offsets from the end of the container header: the text block is at 0 and the
  // padding at B. length likewise covers the two blocks but not the container header.
  c.landmark = {0, static_cast<int32_t>(B)};
  c.length = static_cast<int32_t>(B + cram_block_size_on_disk(fd, pad.get()));
  if (cram_write_container(fd, &c) < 0 || cram_write_block(fd, b.get()) < 0 ||
      cram_write_block(fd, pad.get()) < 0)
    return -1;
  if (iohc_flush(fd->fp) != 0) {
    fd->err |= CRAM_ERR_IO;
    return -1;
  }
  return 0;
}

namespace {
const unsigned char kEof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46,
                                 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00,
                                 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
const unsigned char kEof2[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe0,
                                 0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                 0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};
}  // namespace

int cram_write_eof_container(cram_file* fd) {
  if ((fd->version >> 8) == 3) return write_all(fd, kEof3, sizeof kEof3);
  return write_all(fd, kEof2, sizeof kEof2);
}

// Gives 1 when the marker ends the file, 0 when it does not, and -1 when the version has no known
// marker or the stream cannot seek or read.
int cram_has_eof_container(cram_file* fd) {
  const int major = fd->version >> 8;
  if (major != 2 && major != 3) return -1;
  const size_t n = major == 3 ? sizeof kEof3 : sizeof kEof2;
  int64_t here = iohc_tell(fd->fp);
  unsigned char tail[sizeof kEof3];
  if (iohc_seek(fd->fp, -static_cast<int64_t>(n), SEEK_END) != 0) return -1;
  int64_t got = iohc_read(tail, 1, n, fd->fp);
  // The position is restored before the result is judged, so a caller can go on reading after a
  // short or failed read too.
  iohc_seek(fd->fp, here, SEEK_SET);
  if (got < 0) return -1;
  if (got != static_cast<int64_t>(n)) return 0;
  if (major == 3) return std::memcmp(tail, kEof3, n) == 0 ? 1 : 0;
  // The reference id -1 ends in a byte of which only the low four bits
  // count: writers put 0x0f or 0xff there.
  return std::memcmp(tail, kEof2, 8) == 0 && (tail[8] & 0x0f) == 0x0f && std::memcmp(tail + 9, kEof2 + 9, n - 9) == 0
             ? 1
             : 0;
}
