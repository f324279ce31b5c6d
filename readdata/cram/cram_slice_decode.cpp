#include "readdata/cram/cram_slice_decode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/bam.h"
#include "readdata/longcigar.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_record.h"

namespace {

int fail(cram_file* fd) {
  fd->err |= CRAM_ERR_IO;
  return -1;
}

// The external block of a codec when its id is a direct slot, else null (the
// general decoder then looks it up).
inline cram_block* direct_block(cram_slice* s, const cram_codec* c) {
  return c->codec == E_EXTERNAL && c->content_id >= 0 && c->content_id < 256 ? s->block_by_id[c->content_id]
                                                                             : nullptr;
}

// One integer of a series through its codec; -1 when the codec is missing or
// fails.
[[gnu::noinline]] int get_int_codec(cram_slice* s, cram_codec* c, cram_block* core, int32_t* v) {
  if (!c) return -1;
  int n = 1;
  return cram_decode(s, c, core, v, &n);
}

// One integer through codec c. An external integer of one byte, the common
// case, and a one-symbol Huffman code are read in place; all else goes
// through the codec, which reads the same bytes.
inline int codec_int(cram_slice* s, cram_codec* c, cram_block* core, int32_t* v) {
  if (c && (c->option == E_INT || c->option == E_LONG)) {
    if (cram_block* b = direct_block(s, c)) {
      if (b->idx < b->uncomp_size && b->data[b->idx] < 0x80) {
        *v = b->data[b->idx++];
        return 0;
      }
    } else if (c->codec == E_HUFFMAN && c->huff.size() == 1 && c->huff[0].len == 0) {
      *v = c->huff[0].symbol;
      return 0;
    }
  }
  return get_int_codec(s, c, core, v);
}

// One integer of a series.
inline int get_int(cram_slice* s, cram_compression_header* h, cram_block* core, int ds, int32_t* v) {
  return codec_int(s, h->codecs[ds], core, v);
}

// A tag value appended to out through codec c, its length in *len. A length
// and bytes in external blocks (the usual layout) are read in place, with the
// codec's own checks; all else goes through the codec.
inline int tag_value(cram_slice* s, cram_codec* c, cram_block* core, cram_block* out, int* len) {
  if (c->codec == E_BYTE_ARRAY_LEN && c->len_codec && c->val_codec && c->val_codec->codec == E_EXTERNAL &&
      c->val_codec->option == E_BYTE_ARRAY_BLOCK) {
    if (cram_block* b = cram_slice_block(s, c->val_codec->content_id)) {
      int32_t n = 0;
      if (codec_int(s, c->len_codec, core, &n) < 0 || n < 0 || b->uncomp_size - b->idx < n) return -1;
      const size_t k = static_cast<size_t>(n);
      if (out->byte + k < out->alloc) {
        std::memcpy(out->data + out->byte, b->data + b->idx, k);
        out->byte += k;
      } else if (cram_block_append(out, b->data + b->idx, k) < 0) {
        return -1;
      }
      out->uncomp_size = static_cast<int32_t>(out->byte);
      b->idx += n;
      *len = n;
      return 0;
    }
  }
  *len = 0;
  return cram_decode(s, c, core, out, len);
}

[[gnu::noinline]] int get_bytes_codec(cram_slice* s, cram_codec* c, cram_block* core, void* out, int n) {
  if (!c) return -1;
  return cram_decode(s, c, core, out, &n);
}

inline int get_bytes(cram_slice* s, cram_compression_header* h, cram_block* core, int ds, void* out, int n) {
  cram_codec* c = h->codecs[ds];
  if (c && (c->option == E_BYTE || c->option == E_BYTE_ARRAY)) {
    if (cram_block* b = direct_block(s, c)) {
      if (n < 0 || b->uncomp_size - b->idx < n) return -1;
      if (n == 1) static_cast<unsigned char*>(out)[0] = b->data[b->idx];
      else std::memcpy(out, b->data + b->idx, static_cast<size_t>(n));
      b->idx += n;
      return 0;
    }
  }
  return get_bytes_codec(s, c, core, out, n);
}

// Reserves n bytes at the end of a working block, filled with fill unless it
// is negative (the caller writes them all); their offset, or -1.
int64_t reserve(cram_block* b, size_t n, int fill) {
  size_t at = b->byte;
  unsigned char* p = cram_block_extend(b, n);
  if (!p) return -1;
  if (n && fill >= 0) std::memset(p, fill, n);
  b->uncomp_size = static_cast<int32_t>(b->byte);
  return static_cast<int64_t>(at);
}

void append(cram_block* b, const void* p, size_t n) {
  if (b->byte + n < b->alloc) {
    std::memcpy(b->data + b->byte, p, n);
    b->byte += n;
  } else {
    cram_block_append(b, p, n);
  }
  b->uncomp_size = static_cast<int32_t>(b->byte);
}

struct SeqState {
  cram_file* fd;
  cram_compression_header* h;
  cram_slice* s;
  cram_block* core;
  cram_record* r;
  char* seq;
  char* qual;
  int64_t ref_len;
  bool md, nm;
  int nm_count = 0;
  int md_dist = 0;
  std::string md_text{};
  bool own_window = false;
  int64_t seq_pos = 1, ref_pos = 0;
  int cig_op = BAM_CMATCH;
  int64_t cig_len = 0;
  // Room for the byte runs of features (bases, clips, insertions,
  // qualities), shared by the slice's records: a run may be as long as the
  // read.
  std::vector<char>* runs = nullptr;
  bool outside = false;  // a position outside the window was asked for

  // The reference base at 1-based position p, or 0 beyond the window.
  char ref_at(int64_t p) {
    if (!s->ref || p < s->ref_start || p > s->ref_end) return 0;
    return s->ref[p - s->ref_start];
  }
  bool grow(int64_t need) {
    if (!own_window) return false;
    int64_t end = std::min(ref_len, need + r->len);
    if (end <= s->ref_end) return false;
    ref_table_release(fd, nullptr, s->ref);
    s->ref = const_cast<char*>(ref_table_get(fd, nullptr, r->ref_id, s->ref_start, end, false));
    s->ref_end = s->ref ? end : 0;
    return s->ref != nullptr;
  }
  // Whether the window holds the reference positions first..last that the
  // reference has (those past its end read as N), growing a window this
  // record owns first. The records of a slice read only bases of the
  // stretch loaded for them: a position outside it (as a crafted slice
  // gives) makes the slice corrupt.
  bool holds(int64_t first, int64_t last) {
    if (!s->ref) return true;
    last = std::min(last, ref_len);
    if (last < first) return true;
    if (last > s->ref_end) grow(last);
    if (s->ref && first >= s->ref_start && last <= s->ref_end) return true;
    if (!outside) {
      const auto& refs = fd->refs->refs;
      const std::string contig = r->ref_id >= 0 && r->ref_id < static_cast<int>(refs.size())
                                     ? refs[static_cast<size_t>(r->ref_id)].name
                                     : "#" + std::to_string(r->ref_id);
      std::fprintf(stderr, "Read %.*s at %s:%d needs reference bases at %lld..%lld, outside those of its slice\n",
                   r->name_len, reinterpret_cast<const char*>(s->name_blk->data) + r->name, contig.c_str(), r->apos,
                   static_cast<long long>(first), static_cast<long long>(last));
    }
    outside = true;
    return false;
  }
  // The reference base at p, 0 past the reference's end (or outside the
  // window, which holds() then reports).
  char base(int64_t p) {
    if (!holds(p, p)) return 0;
    return ref_at(p);
  }
  void close_unless(int op) {
    if (cig_len && cig_op != op) {
      s->cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(cig_len), static_cast<uint32_t>(cig_op)));
      r->ncigar++;
      cig_len = 0;
    }
  }
  void md_num() {
    if (md_dist < 0) return;
    if (md_dist < 10) {
      md_text += static_cast<char>('0' + md_dist);
      return;
    }
    if (md_dist < 100) {
      const char two[2] = {static_cast<char>('0' + md_dist / 10), static_cast<char>('0' + md_dist % 10)};
      md_text.append(two, 2);
      return;
    }
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, md_dist);
    md_text.append(buf, end);
  }
  // Copies reference bases for read positions seq_pos .. seq_pos + n - 1.
  int copy_gap(int64_t n) {
    if (n <= 0) return 0;
    if (!s->ref && !fd->no_ref && !(r->cram_flags & 8)) {
      std::fprintf(stderr, "ref not loaded\n");
      return fail(fd);
    }
    if (!s->ref) return 0;  // no reference: bases stay '='
    int64_t last = ref_pos + n;
    if (last > ref_len) {
      static bool warned = false;
      if (!warned) {
        std::fprintf(stderr, "Ref pos outside of ref sequence boundary\n");
        warned = true;
      }
    }
    if (!holds(ref_pos + 1, last)) return fail(fd);
    if (ref_pos + 1 >= s->ref_start && last <= s->ref_end && last <= ref_len && seq_pos >= 1 &&
        seq_pos - 1 + n <= r->len) {
      // The whole gap inside the window and the read: one copy, then the
      // reference Ns (and any byte 0, read as N) for MD and NM.
      const char* src = s->ref + (ref_pos + 1 - s->ref_start);
      char* dst = seq + (seq_pos - 1);
      std::memcpy(dst, src, static_cast<size_t>(n));
      const bool count = md || nm;
      char* at = dst;
      char* const end = dst + n;
      // Reads of a sorted slice walk its window forwards, so one scan ahead
      // of the window's next N serves the gaps of every read up to it.
      const int64_t a = ref_pos + 1;
      if (s->ref_n_window != s->ref || s->ref_n_id != r->ref_id || s->ref_n_start != s->ref_start ||
          a < s->ref_n_from || a > s->ref_n_stop) {
        const int64_t limit = std::min<int64_t>(s->ref_end + 1, own_window ? a + n : a + n + 4096);
        const char* from = s->ref + (a - s->ref_start);
        s->ref_n_window = s->ref;
        s->ref_n_id = r->ref_id;
        s->ref_n_start = s->ref_start;
        s->ref_n_from = a;
        s->ref_n_stop = a + (cram_find_ref_n(from, s->ref + (limit - s->ref_start)) - from);
      }
      const int64_t clean = std::min<int64_t>(n, s->ref_n_stop - a);
      if (count && md_dist >= 0) md_dist += static_cast<int>(clean);
      at += clean;
      while (at < end) {
        // The next N, n or 0 (rare).
        char* hit = at + (cram_find_ref_n(at, end) - at);
        if (count && md_dist >= 0) md_dist += static_cast<int>(hit - at);
        if (hit == end) break;
        if (!*hit) *hit = 'N';
        if (count) {
          nm_count++;
          md_num();
          md_text += 'N';
          md_dist = 0;
        }
        at = hit + 1;
      }
      return 0;
    }
    for (int64_t k = 0; k < n; ++k) {
      int64_t rp = ref_pos + 1 + k, sp = seq_pos + k;
      char c = ref_at(rp);
      if (!c) c = 'N';
      if (sp <= r->len) seq[sp - 1] = c;
      if (rp > ref_len) {
        if (md_dist >= 0 && (md || nm)) md_dist++;
        continue;
      }
      if (md || nm) {
        if (c == 'N' || c == 'n') {
          nm_count++;
          md_num();
          md_text += 'N';
          md_dist = 0;
        } else if (md_dist >= 0) {
          md_dist++;
        }
      }
    }
    return 0;
  }
  void mismatch() {
    md_num();
    char c = base(ref_pos + 1);
    if (c) {
      md_text += c;
      md_dist = 0;
      nm_count++;
    } else {
      md_dist = -1;
    }
  }
};

int decode_seq(SeqState& st) {
  cram_file* fd = st.fd;
  cram_compression_header* h = st.h;
  cram_slice* s = st.s;
  cram_record* r = st.r;
  cram_block* core = st.core;
  st.ref_pos = r->apos - 1;
  if (!s->ref && !fd->no_ref) {
    if (r->ref_id < 0) return fail(fd);
    s->ref_start = r->apos;
    s->ref_end = std::min<int64_t>(r->apos + 2 * static_cast<int64_t>(r->len), st.ref_len);
    s->ref = const_cast<char*>(ref_table_get(fd, nullptr, r->ref_id, s->ref_start, s->ref_end, false));
    if (!s->ref) s->ref_start = s->ref_end = 0;
    st.own_window = s->ref != nullptr;
  }
  bool unknown = r->cram_flags & 8;
  st.md = st.md && fd->decode_md && s->ref && !unknown;
  st.nm = st.nm && fd->decode_md && s->ref && !unknown;
  if (!(r->cram_flags & 1)) std::memset(st.qual, 0xFF, static_cast<size_t>(r->len));
  int32_t nf = 0;
  if (h->codecs[DS_FN] && get_int(s, h, core, DS_FN, &nf) < 0) return fail(fd);
  if (nf < 0) return fail(fd);
  r->cigar = static_cast<int32_t>(s->cigar.size());
  r->ncigar = 0;
  int64_t prev = 0;
  for (int32_t f = 0; f < nf; ++f) {
    unsigned char code = 0;
    int32_t delta = 0;
    if (get_bytes(s, h, core, DS_FC, &code, 1) < 0 || get_int(s, h, core, DS_FP, &delta) < 0) return fail(fd);
    int64_t pos = prev + delta;
    prev = pos;
    if ((r->len > 0 && pos > static_cast<int64_t>(r->len) + 1) || pos < 0) return fail(fd);
    if (pos > st.seq_pos) {
      int64_t gap = pos - st.seq_pos;
      if (st.copy_gap(gap) < 0) return -1;
      st.close_unless(BAM_CMATCH);
      st.cig_op = BAM_CMATCH;
      st.cig_len += gap;
      st.ref_pos += gap;
      st.seq_pos = pos;
    }
    auto in_read = [&](int64_t p) { return p >= 1 && p <= r->len; };
    // A byte run of series ds into buf, copied to dst at the read positions
    // it covers; its length in n, or -1.
    auto run = [&](int ds, char* dst) -> int {
      const size_t room = std::max<size_t>(65536, static_cast<size_t>(r->len));
      if (st.runs->size() < room) st.runs->resize(room);
      char* buf = st.runs->data();
      int n = static_cast<int>(room);
      if (!h->codecs[ds] || cram_decode(s, h->codecs[ds], core, buf, &n) < 0) return -1;
      if (dst)
        for (int k = 0; k < n; ++k)
          if (in_read(pos + k)) dst[pos - 1 + k] = buf[k];
      return n;
    };
    switch (code) {
      case 'B': {
        st.close_unless(BAM_CMATCH);
        char b = 0, q = 0;
        if (get_bytes(s, h, core, DS_BA, &b, 1) < 0 || get_bytes(s, h, core, DS_QS, &q, 1) < 0) return fail(fd);
        if (in_read(pos)) {
          st.seq[pos - 1] = b;
          st.qual[pos - 1] = q;
        }
        if (st.md || st.nm) st.mismatch();
        st.cig_op = BAM_CMATCH;
        st.cig_len++;
        st.seq_pos++;
        st.ref_pos++;
        break;
      }
      case 'X': {
        st.close_unless(BAM_CMATCH);
        unsigned char sub = 0;
        if (get_bytes(s, h, core, DS_BS, &sub, 1) < 0 || sub > 3) return fail(fd);
        char rb = st.base(st.ref_pos + 1);
        int row = fd->L2[static_cast<unsigned char>(rb ? rb : 'N')];
        if (row > 4) row = 4;
        if (in_read(pos)) st.seq[pos - 1] = h->substitution_matrix[row][sub];
        st.mismatch();
        st.cig_op = BAM_CMATCH;
        st.cig_len++;
        st.seq_pos++;
        st.ref_pos++;
        break;
      }
      case 'b': {
        st.close_unless(BAM_CMATCH);
        int n = run(DS_BB, st.seq);
        if (n < 0) return fail(fd);
        if (st.md || st.nm) {
          st.md_num();
          for (int k = 0; k < n; ++k) {
            char c = st.base(st.ref_pos + 1 + k);
            if (!c) {
              st.md_dist = -1;
              break;
            }
            if (k) st.md_text += "0";
            st.md_text += c;
            st.nm_count++;
            st.md_dist = 0;
          }
        }
        st.cig_op = BAM_CMATCH;
        st.cig_len += n;
        st.seq_pos += n;
        st.ref_pos += n;
        break;
      }
      case 'I': {
        st.close_unless(BAM_CINS);
        int n = run(DS_IN, st.seq);
        if (n < 0) return fail(fd);
        st.cig_op = BAM_CINS;
        st.cig_len += n;
        st.seq_pos += n;
        st.nm_count += n;
        break;
      }
      case 'i': {
        st.close_unless(BAM_CINS);
        char b = 0;
        if (get_bytes(s, h, core, DS_BA, &b, 1) < 0) return fail(fd);
        if (in_read(pos)) st.seq[pos - 1] = b;
        st.cig_op = BAM_CINS;
        st.cig_len++;
        st.seq_pos++;
        st.nm_count++;
        break;
      }
      case 'S': {
        st.close_unless(-1);
        int n = run(DS_SC, st.seq);
        if (n < 0) return fail(fd);
        s->cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(n), BAM_CSOFT_CLIP));
        r->ncigar++;
        st.seq_pos += n;
        st.cig_len = 0;
        st.cig_op = BAM_CSOFT_CLIP;
        break;
      }
      case 'D': {
        st.close_unless(BAM_CDEL);
        int32_t len = 0;
        if (get_int(s, h, core, DS_DL, &len) < 0 || len < 0) return fail(fd);
        if (st.md || st.nm) {
          st.md_num();
          if (st.ref_pos + 1 <= st.ref_len) {
            st.md_text += '^';
            int got = 0;
            for (int k = 0; k < len; ++k) {
              char c = st.base(st.ref_pos + 1 + k);
              if (!c) break;
              st.md_text += c;
              ++got;
            }
            st.nm_count += got;
            if (got == len) {
              st.md_dist = 0;
            } else {
              st.md_text += "0";
              st.md_dist = -1;
            }
          } else {
            st.md_dist = -1;
          }
        }
        st.cig_op = BAM_CDEL;
        st.cig_len += len;
        st.ref_pos += len;
        break;
      }
      case 'N': case 'H': case 'P': {
        int op = code == 'N' ? BAM_CREF_SKIP : code == 'H' ? BAM_CHARD_CLIP : BAM_CPAD;
        int ds = code == 'N' ? DS_RS : code == 'H' ? DS_HC : DS_PD;
        st.close_unless(op);
        int32_t len = 0;
        if (get_int(s, h, core, ds, &len) < 0 || len < 0) return fail(fd);
        st.cig_op = op;
        st.cig_len += len;
        if (code == 'N') st.ref_pos += len;
        break;
      }
      case 'Q': {
        char q = 0;
        if (get_bytes(s, h, core, DS_QS, &q, 1) < 0) return fail(fd);
        if (in_read(pos)) st.qual[pos - 1] = q;
        break;
      }
      case 'q': {
        st.close_unless(BAM_CMATCH);
        int n = run(DS_QQ, st.qual);
        if (n < 0) return fail(fd);
        st.cig_op = BAM_CMATCH;
        break;
      }
      default:
        return fail(fd);
    }
    if (st.outside) return fail(fd);
  }
  if (st.seq_pos <= r->len) {
    int64_t rest = r->len - st.seq_pos + 1;
    if (st.copy_gap(rest) < 0) return -1;
    st.close_unless(BAM_CMATCH);
    st.cig_op = BAM_CMATCH;
    st.cig_len += rest;
    st.ref_pos += rest;
    st.seq_pos += rest;
  }
  if (st.md && st.md_dist >= 0) st.md_num();
  if (st.cig_len) {
    s->cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(st.cig_len), static_cast<uint32_t>(st.cig_op)));
    r->ncigar++;
  }
  r->aend = static_cast<int32_t>(std::max<int64_t>(r->apos, st.ref_pos));
  int32_t mq = 40;
  if (h->codecs[DS_MQ] && get_int(s, h, core, DS_MQ, &mq) < 0) return fail(fd);
  r->mqual = mq;
  if ((r->cram_flags & 1) && r->len > 0 && get_bytes(s, h, core, DS_QS, st.qual, r->len) < 0) return fail(fd);
  if (unknown) r->len = 0;
  if (st.md) {
    append(s->aux_blk, "MDZ", 3);
    append(s->aux_blk, st.md_text.c_str(), st.md_text.size() + 1);
    r->aux_size += static_cast<int32_t>(3 + st.md_text.size() + 1);
  }
  if (st.nm) {
    uint32_t v = static_cast<uint32_t>(st.nm_count);
    unsigned char t[7] = {'N', 'M', 0, 0, 0, 0, 0};
    int n;
    if (v < 256) {
      t[2] = 'C';
      t[3] = static_cast<unsigned char>(v);
      n = 4;
    } else if (v <= 65535) {
      t[2] = 'S';
      t[3] = static_cast<unsigned char>(v);
      t[4] = static_cast<unsigned char>(v >> 8);
      n = 5;
    } else {
      t[2] = 'I';
      for (int k = 0; k < 4; ++k) t[3 + k] = static_cast<unsigned char>(v >> (8 * k));
      n = 7;
    }
    append(s->aux_blk, t, static_cast<size_t>(n));
    r->aux_size += n;
  }
  if (st.own_window) {
    ref_table_release(fd, nullptr, s->ref);
    s->ref = nullptr;
    s->ref_start = s->ref_end = 0;
  }
  return 0;
}

void md5_hex(const unsigned char* d, size_t n, unsigned char out[16]) {
  unsigned int len = 16;
  EVP_Digest(d, n, out, &len, EVP_md5(), nullptr);
}

// Record a's mate fields and flags from its mate b.
void take_mate(cram_record& a, const cram_record& b) {
  a.mate_ref_id = b.ref_id;
  a.mate_pos = b.apos;
  a.flags |= BAM_FPAIRED;
  if (b.flags & BAM_FUNMAP) {
    a.flags |= BAM_FMUNMAP;
    a.tlen = 0;
  }
  if (a.flags & BAM_FUNMAP) a.tlen = 0;
  if (b.flags & BAM_FREVERSE) a.flags |= BAM_FMREVERSE;
}

// Names for unnamed records: the file's base name, a colon and the slice's
// record counter + index + 1, where the index is that of the first record of
// the record's mate chain in the slice, so mates share the name.
void name_unnamed(cram_file* fd, cram_slice* s) {
  const int n = static_cast<int>(s->crecs.size());
  std::vector<int> first(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) first[static_cast<size_t>(i)] = i;
  for (int i = 0; i < n; ++i) {
    int m = s->crecs[static_cast<size_t>(i)].mate_line;
    if (m > i && m < n) first[static_cast<size_t>(m)] = first[static_cast<size_t>(i)];
  }
  for (int i = 0; i < n; ++i) {
    cram_record& r = s->crecs[static_cast<size_t>(i)];
    if (r.name_len) continue;
    const cram_record& f = s->crecs[static_cast<size_t>(first[static_cast<size_t>(i)])];
    if (&f != &r && f.name_len) {
      r.name = f.name;
      r.name_len = f.name_len;
      continue;
    }
    std::string name = fd->prefix + ":" + std::to_string(s->hdr->record_counter + first[static_cast<size_t>(i)] + 1);
    r.name = static_cast<int32_t>(s->name_blk->byte);
    r.name_len = static_cast<int32_t>(name.size());
    append(s->name_blk, name.data(), name.size());
  }
}

// A slice's tag lines, each looked up once: the number of tags, whether MD
// and NM are among them, and the codec of each tag from the compression
// header (null when it has none, which fails the record that uses it).
struct TagLine {
  int32_t first = -1;  // into codecs; -1 until looked up
  int32_t ntags = 0;
  bool has_md = false, has_nm = false;
  // Index of an integer cF entry (-1 none): the CRAM flags of a record that
  // samtools' writer keeps as a tag, which no reader hands on.
  int32_t cf = -1;
};
struct TagLines {
  std::vector<TagLine> lines;
  std::vector<cram_codec*> codecs;
  // Line tl (0 <= tl < h->nTL) of h.
  const TagLine& get(const cram_compression_header* h, int32_t tl) {
    if (lines.size() != static_cast<size_t>(h->nTL)) lines.assign(static_cast<size_t>(h->nTL), TagLine{});
    TagLine& t = lines[static_cast<size_t>(tl)];
    if (t.first >= 0) return t;
    const int32_t at = h->TL[static_cast<size_t>(tl)];
    // Lines end at the zero before the next line's start, the last one at
    // the block's last byte (a zero).
    const int32_t stop = (tl + 1 < h->nTL ? h->TL[static_cast<size_t>(tl) + 1] : h->TD_blk->uncomp_size) - 1;
    const char* line = reinterpret_cast<const char*>(h->TD_blk->data) + at;
    const size_t line_len = static_cast<size_t>(std::max(stop - at, 0));
    t.first = static_cast<int32_t>(codecs.size());
    t.ntags = static_cast<int32_t>(line_len / 3);
    for (size_t k = 0; k + 3 <= line_len; k += 3) {
      int32_t key = (static_cast<unsigned char>(line[k]) << 16) | (static_cast<unsigned char>(line[k + 1]) << 8) |
                    static_cast<unsigned char>(line[k + 2]);
      cram_map_entry* e = h->tag_encoding_map[((static_cast<unsigned char>(line[k]) * 3) +
                                               static_cast<unsigned char>(line[k + 1])) & 31];
      while (e && e->key != key) e = e->next;
      codecs.push_back(e ? e->codec : nullptr);
      if (line[k] == 'M' && line[k + 1] == 'D') t.has_md = true;
      if (line[k] == 'N' && line[k + 1] == 'M') t.has_nm = true;
      if (line[k] == 'c' && line[k + 1] == 'F' && line[k + 2] && std::strchr("cCsSiI", line[k + 2]))
        t.cf = static_cast<int32_t>(k / 3);
    }
    return t;
  }
};

}  // namespace

const char* cram_find_ref_n(const char* at, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: a byte is flagged when it is zero, or when it
    // is 'n' after setting the case bit (only 'N' and 'n' are). The lowest
    // flag of either test is exact: a false flag only appears above a true
    // one.
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    while (end - at >= 8) {
      uint64_t w;
      std::memcpy(&w, at, 8);
      const uint64_t n = (w | kOnes * 0x20) ^ (kOnes * 'n');
      const uint64_t flags = (((n - kOnes) & ~n) | ((w - kOnes) & ~w)) & kHigh;
      if (flags) return at + (std::countr_zero(flags) >> 3);
      at += 8;
    }
  }
  for (; at < end; ++at)
    if (*at == 'N' || *at == 'n' || *at == 0) return at;
  return end;
}

int cram_decode_slice(cram_file* fd, cram_container* c, cram_slice* s, sam_hdr_model* hdr) {
  cram_compression_header* h = c->comp_hdr;
  if (!h) return fail(fd);
  for (cram_block* b : s->block)
    if (cram_uncompress_block(b) < 0) return fail(fd);
  if (s->block.empty() || s->block[0]->content_type != CORE) {
    if (s->hdr->num_records == 0) {
      fd->stat.slices++;
      return 0;
    }
    return fail(fd);
  }
  cram_block* core = s->block[0];
  core->byte = 0;
  core->bit = 7;
  for (cram_block* b : s->block) b->idx = 0;
  const int R = s->hdr->ref_seq_id, E = s->hdr->ref_base_id;
  const bool skip_check = std::getenv("cram_skip_embed_ref_check") != nullptr;
  int unknown_rg = -1;
  TagLines tag_lines;
  if (!hdr->rg.empty() && hdr->rg.back().id == "UNKNOWN") unknown_rg = static_cast<int>(hdr->rg.size()) - 1;
  bool fetched = false, past_end = false;
  s->ref = nullptr;
  s->ref_start = s->ref_end = 0;
  if (R == -2 && E >= 0) {
    if (!skip_check) {
      std::fprintf(stderr, "embed_ref and multi ref slice cannot coexist!\n");
      return fail(fd);
    }
  } else if (R >= 0 && E >= 0) {
    cram_block* eb = cram_slice_block(s, E);
    if (!eb) return fail(fd);
    // The embedded reference holds the slice's span: a span beyond its bases
    // would read past them.
    if (s->hdr->ref_seq_span < 0 || s->hdr->ref_seq_span > eb->uncomp_size ||
        static_cast<int64_t>(s->hdr->ref_seq_start) + s->hdr->ref_seq_span - 1 > INT32_MAX) {
      std::fprintf(stderr, "Embedded reference of %d bases does not hold the slice's span of %d\n",
                   eb->uncomp_size, s->hdr->ref_seq_span);
      return fail(fd);
    }
    s->ref = reinterpret_cast<char*>(eb->data);
    s->ref_start = s->hdr->ref_seq_start;
    s->ref_end = s->hdr->ref_seq_start + s->hdr->ref_seq_span - 1;
  } else if (R >= 0 && !fd->no_ref) {
    int64_t start = s->hdr->ref_seq_start, end = start + s->hdr->ref_seq_span - 1;
    if (start < 1) {
      std::fprintf(stderr, "Slice starts before base 1.\n");
      start = 1;
    }
    if (R < static_cast<int>(fd->refs->refs.size())) {
      past_end = start > fd->refs->refs[R].length;
      end = std::min(end, fd->refs->refs[R].length);
    }
    s->ref = past_end ? nullptr : const_cast<char*>(ref_table_get(fd, nullptr, R, start, end, false));
    if (s->ref) {
      s->ref_start = static_cast<int32_t>(start);
      s->ref_end = static_cast<int32_t>(end);
      fetched = true;
    }
  }
  // A slice wholly past its reference's end (its records placed there, as
  // BAM allows) has no reference bases: their digest is that of no bases.
  if (R >= 0 && !s->ref && !fd->no_ref && !past_end) {
    std::fprintf(stderr, "Unable to fetch reference #%d %d..%lld\n", R, s->hdr->ref_seq_start,
                 static_cast<long long>(s->hdr->ref_seq_start) + s->hdr->ref_seq_span - 1);
    return fail(fd);
  }
  static const unsigned char zero[16] = {};
  if (R >= 0 && !fd->ignore_md5 && std::memcmp(s->hdr->md5, zero, 16) != 0 && (fd->version >> 8) <= 3) {
    unsigned char digest[16] = {};
    bool have = false;
    if (past_end) {
      md5_hex(reinterpret_cast<const unsigned char*>(""), 0, digest);
      have = true;
    } else if (s->ref) {
      int64_t off = s->hdr->ref_seq_start - s->ref_start;
      if (off < 0) off = 0;
      int64_t len = std::min<int64_t>(s->hdr->ref_seq_span, s->ref_end - s->ref_start + 1 - off);
      md5_hex(reinterpret_cast<unsigned char*>(s->ref) + off, static_cast<size_t>(std::max<int64_t>(len, 0)), digest);
      have = true;
    }
    if (!have || std::memcmp(digest, s->hdr->md5, 16) != 0) {
      std::fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %d..%d\n", R, s->ref_start, s->ref_end);
      auto hex = [](const unsigned char* d) {
        char b[33];
        for (int i = 0; i < 16; ++i) std::snprintf(b + 2 * i, 3, "%02x", d[i]);
        return std::string(b);
      };
      std::fprintf(stderr, "CRAM: %s\n", hex(s->hdr->md5).c_str());
      std::fprintf(stderr, "Ref : %s\n", hex(digest).c_str());
      if (fetched) ref_table_release(fd, nullptr, s->ref);
      s->ref = nullptr;
      return fail(fd);
    }
  }
  const int n = s->hdr->num_records;
  // The records grow as they are decoded: the count is the slice header's
  // claim, which a short slice can overstate.
  s->crecs.clear();
  s->crecs.reserve(static_cast<size_t>(std::min(n, 1 << 16)));
  s->cigar.clear();
  cram_presize_slice(fd, s);
  s->last_apos = s->hdr->ref_seq_start;
  int status = 0;
  std::vector<char> runs;
  for (int i = 0; i < n && status == 0; ++i) {
    cram_record& r = s->crecs.emplace_back();
    int32_t v = 0;
    if (get_int(s, h, core, DS_BF, &v) < 0 || v < 0 || v > 4095) {
      status = fail(fd);
      break;
    }
    r.flags = v;
    if (get_int(s, h, core, DS_CF, &r.cram_flags) < 0) {
      status = fail(fd);
      break;
    }
    if (R == -2) {
      if (get_int(s, h, core, DS_RI, &r.ref_id) < 0) {
        status = fail(fd);
        break;
      }
    } else {
      r.ref_id = R;
    }
    if (get_int(s, h, core, DS_RL, &r.len) < 0 || r.len < 0) {
      status = fail(fd);
      break;
    }
    if (get_int(s, h, core, DS_AP, &v) < 0) {
      status = fail(fd);
      break;
    }
    r.apos = h->AP_delta ? s->last_apos + v : v;
    s->last_apos = r.apos;
    if (get_int(s, h, core, DS_RG, &r.rg) < 0) {
      status = fail(fd);
      break;
    }
    if (r.rg == unknown_rg) r.rg = -1;
    auto read_name = [&]() {
      r.name = static_cast<int32_t>(s->name_blk->byte);
      int len = 0;
      if (!h->codecs[DS_RN] || cram_decode(s, h->codecs[DS_RN], core, s->name_blk, &len) < 0) return false;
      r.name_len = len;
      return true;
    };
    r.name_len = 0;
    if (h->read_names_included && !read_name()) {
      status = fail(fd);
      break;
    }
    r.mate_line = -1;
    r.mate_ref_id = -1;
    r.mate_pos = 0;
    r.tlen = INT32_MIN;
    r.mate_flags = 0;
    if (r.cram_flags & 2) {
      if (h->codecs[DS_MF] && get_int(s, h, core, DS_MF, &r.mate_flags) < 0) status = fail(fd);
      if (!status && !h->read_names_included && !read_name()) status = fail(fd);
      if (!status && (get_int(s, h, core, DS_NS, &r.mate_ref_id) < 0 || get_int(s, h, core, DS_NP, &r.mate_pos) < 0))
        status = fail(fd);
      if (!status && h->codecs[DS_TS] && get_int(s, h, core, DS_TS, &r.tlen) < 0) status = fail(fd);
      if (!h->codecs[DS_TS]) r.tlen = 0;
    } else if (r.cram_flags & 4) {
      int32_t nf = 0;
      if (get_int(s, h, core, DS_NF, &nf) < 0) status = fail(fd);
      r.mate_line = nf + i + 1;
    }
    if (status) break;
    // Tags.
    bool has_md = false, has_nm = false;
    int cf = 0;
    int32_t tl = 0;
    if (get_int(s, h, core, DS_TL, &tl) < 0 || tl < 0 || tl >= h->nTL) {
      status = fail(fd);
      break;
    }
    const TagLine& tag_line = tag_lines.get(h, tl);
    const char* line = reinterpret_cast<const char*>(h->TD_blk->data) + h->TL[static_cast<size_t>(tl)];
    r.ntags = tag_line.ntags;
    r.aux = static_cast<int32_t>(s->aux_blk->byte);
    r.aux_size = 0;
    for (int k = 0; k < tag_line.ntags; ++k) {
      cram_codec* codec = tag_lines.codecs[static_cast<size_t>(tag_line.first + k)];
      if (!codec) {
        status = fail(fd);
        break;
      }
      append(s->aux_blk, line + 3 * k, 3);
      int len = 0;
      if (tag_value(s, codec, core, s->aux_blk, &len) < 0) {
        status = fail(fd);
        break;
      }
      if (k == tag_line.cf) {
        // cF bit 1: the record had no MD, bit 2: no NM; neither is then
        // generated (against an embedded consensus they would not be the
        // original's). The entry itself goes.
        const unsigned char* v = s->aux_blk->data + s->aux_blk->byte - len;
        cf = len >= 1 ? v[0] : 0;
        s->aux_blk->byte -= static_cast<size_t>(3 + len);
        s->aux_blk->uncomp_size = static_cast<int32_t>(s->aux_blk->byte);
        --r.ntags;
        continue;
      }
      r.aux_size += 3 + len;
    }
    has_md = tag_line.has_md || (cf & 1);
    has_nm = tag_line.has_nm || (cf & 2);
    if (status) break;
    int64_t so = reserve(s->seqs_blk, static_cast<size_t>(r.len), '=');
    // Every quality is written below: read from QS or filled with 0xFF.
    int64_t qo = reserve(s->qual_blk, static_cast<size_t>(r.len), -1);
    if (so < 0 || qo < 0) {
      fd->err |= CRAM_ERR_MEMORY;
      status = -1;
      break;
    }
    r.seq = static_cast<int32_t>(so);
    r.qual = static_cast<int32_t>(qo);
    char* seq = reinterpret_cast<char*>(s->seqs_blk->data) + so;
    char* qual = reinterpret_cast<char*>(s->qual_blk->data) + qo;
    if (r.flags & BAM_FUNMAP) {
      r.ncigar = 0;
      r.cigar = static_cast<int32_t>(s->cigar.size());
      r.aend = r.apos;
      r.mqual = 0;
      if (r.len > 0 && get_bytes(s, h, core, DS_BA, seq, r.len) < 0) status = fail(fd);
      if (!status) {
        if (r.cram_flags & 1) {
          if (r.len > 0 && get_bytes(s, h, core, DS_QS, qual, r.len) < 0) status = fail(fd);
        } else {
          std::memset(qual, 0xFF, static_cast<size_t>(r.len));
        }
      }
    } else {
      SeqState st{fd, h, s, core, &r, seq, qual, 0, !has_md, !has_nm};
      st.runs = &runs;
      st.ref_len = r.ref_id >= 0 && r.ref_id < static_cast<int>(fd->refs->refs.size())
                       ? fd->refs->refs[static_cast<size_t>(r.ref_id)].length
                       : 0;
      if (!s->ref && !fd->no_ref && r.ref_id < 0) status = fail(fd);
      else status = decode_seq(st);
      if (st.own_window && s->ref) {
        // A record that failed gives its window back too.
        ref_table_release(fd, nullptr, s->ref);
        s->ref = nullptr;
        s->ref_start = s->ref_end = 0;
      }
      // The blocks may have moved while growing.
    }
  }
  // Mates within the slice.
  std::vector<int> chain;
  for (int i = 0; status == 0 && i < n; ++i) {
    cram_record& r = s->crecs[static_cast<size_t>(i)];
    if (r.mate_line < 0) {
      if (r.mate_flags & 1) r.flags |= BAM_FPAIRED | BAM_FMREVERSE;
      if (r.mate_flags & 2) r.flags |= BAM_FMUNMAP;
      if (!(r.flags & BAM_FPAIRED)) r.mate_ref_id = -1;
      continue;
    }
    if (r.mate_line >= n) {
      std::fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", r.mate_line, n - 1);
      continue;
    }
    if (r.tlen == INT32_MIN) {
      int64_t left = r.apos, right = r.aend;
      int at_left = 0;
      bool same = true;
      int j = i;
      chain.clear();
      for (int guard = 0; guard <= n; ++guard) {
        chain.push_back(j);
        const cram_record& q = s->crecs[static_cast<size_t>(j)];
        if (q.ref_id != r.ref_id) same = false;
        if (q.apos < left) left = q.apos;
        right = std::max<int64_t>(right, q.aend);
        if (q.mate_line <= j || q.mate_line >= n) break;
        j = q.mate_line;
      }
      for (int k : chain)
        if (s->crecs[static_cast<size_t>(k)].apos == left) ++at_left;
      int64_t tlen = right - left + 1;
      for (int k : chain) {
        cram_record& q = s->crecs[static_cast<size_t>(k)];
        if (!same) q.tlen = 0;
        else if (q.apos == left && (at_left == 1 || (q.flags & BAM_FREAD1))) q.tlen = static_cast<int32_t>(tlen);
        else q.tlen = static_cast<int32_t>(-tlen);
      }
    }
    cram_record& m = s->crecs[static_cast<size_t>(r.mate_line)];
    take_mate(r, m);
    // The mate's link back: the last of a chain points at the first.
    if (m.mate_line < 0 && m.tlen != INT32_MIN) {
      take_mate(m, r);
      m.mate_line = -2;  // resolved
    }
  }
  for (auto& r : s->crecs)
    if (r.tlen == INT32_MIN) r.tlen = 0;
  if (fetched && s->ref) ref_table_release(fd, nullptr, s->ref);
  s->ref = nullptr;
  if (status == 0) {
    cram_add_decoding_totals(fd, s);
    fd->stat.slices++;
    fd->stat.reads += n;
    name_unnamed(fd, s);
  }
  return status;
}

int cram_record_to_bam(cram_file* fd, cram_slice* s, int idx, bam1_t* b) {
  cram_record& r = s->crecs[static_cast<size_t>(idx)];
  const char* name = reinterpret_cast<const char*>(s->name_blk->data) + r.name;
  sam_hdr_model* hdr = fd->header;
  if (r.rg < -1 || r.rg >= static_cast<int>(hdr->rg.size())) return fail(fd);
  int rg_space = r.rg >= 0 ? hdr->rg[static_cast<size_t>(r.rg)].id_len + 4 : 0;
  const char* seq = reinterpret_cast<const char*>(s->seqs_blk->data) + r.seq;
  const char* qual = reinterpret_cast<const char*>(s->qual_blk->data) + r.qual;
  // A CIGAR longer than BAM holds goes out as the placeholder and CG tag,
  // as BAM files store it.
  const uint32_t* cigar = s->cigar.data() + r.cigar;
  const bool long_cigar = r.ncigar > kBamMaxCigarOps;
  const int64_t cg_space = long_cigar ? 8 + 4 * int64_t{r.ncigar} : 0;
  if (int64_t{r.aux_size} + rg_space + cg_space > INT32_MAX) return fail(fd);
  if (cram_build_record(b, name, r.name_len, r.flags, r.ref_id, r.apos, r.aend, r.mqual, r.ncigar, cigar,
                        r.mate_ref_id, r.mate_pos, r.tlen, r.len, r.len ? seq : "", r.len ? qual : nullptr,
                        static_cast<int>(r.aux_size + rg_space + cg_space)) < 0) {
    if (long_cigar)
      std::fprintf(stderr, "Read %.*s: %d CIGAR operations over more reference bases than a BAM record holds\n",
                   r.name_len, name, r.ncigar);
    return fail(fd);
  }
  uint8_t* aux = b->data + b->data_len;
  if (r.aux_size) std::memcpy(aux, s->aux_blk->data + r.aux, static_cast<size_t>(r.aux_size));
  int added = r.aux_size;
  if (r.rg >= 0) {
    const std::string& id = hdr->rg[static_cast<size_t>(r.rg)].id;
    aux[added++] = 'R';
    aux[added++] = 'G';
    aux[added++] = 'Z';
    std::memcpy(aux + added, id.c_str(), id.size() + 1);
    added += static_cast<int>(id.size()) + 1;
  }
  b->data_len += added;
  b->l_aux = added;
  if (long_cigar) {
    cram_append_long_cigar(b, r.ncigar, cigar);
    added = b->l_aux;
  }
  return added;
}
