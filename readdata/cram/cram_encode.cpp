/*
 * Collects what one read adds to a container being written: its features and its auxiliary tags.
 * The feature functions count values in the container's statistics, put qualities in the slice's
 * quality block and append to a vector shared by the slice's reads, so the features of one read
 * must be added together and in order. cram_encode_aux sends each tag value it keeps to a block
 * chosen by tag and type, and joins the three-byte tag names into a dictionary line. The read
 * itself then keeps only the number of that line.
 */
#include "readdata/cram/cram_encode.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "readdata/bam.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_encoders.h"
#include "readdata/cram/cram_stats.h"

namespace {

cram_stats* series(cram_container* c, int ds) { return c->stats[ds - CRAM_STATS_FIRST]; }

int append_quality_byte(cram_slice* s, int32_t qual) {
  if (!s->qual_blk && !(s->qual_blk = cram_new_block(EXTERNAL, DS_QS))) return -1;
  unsigned char q = static_cast<unsigned char>(qual);
  return cram_block_append(s->qual_blk, &q, 1);
}

// A byte-array-with-length codec whose length is the one value len (a
// zero-bit Huffman code) and whose bytes go to the tag's block.
cram_codec* fixed_length_codec(int32_t len, int32_t key, int version) {
  cram_stats st;
  cram_stats_count(&st, len);
  cram_stats_encoding(nullptr, &st);
  cram_encoder_params val;
  val.content_id = key;
  cram_encoder_params p;
  p.len_kind = E_HUFFMAN;
  p.val_kind = E_EXTERNAL;
  p.val = &val;
  return cram_new_encoder(E_BYTE_ARRAY_LEN, &st, E_BYTE_ARRAY, &p, version);
}

cram_codec* tag_codec(char type, int32_t key, int version) {
  switch (type) {
    case 'A': case 'C': case 'c': return fixed_length_codec(1, key, version);
    case 'S': case 's': return fixed_length_codec(2, key, version);
    case 'I': case 'i': case 'f': return fixed_length_codec(4, key, version);
    case 'B': {
      cram_encoder_params ext;
      ext.content_id = key;
      cram_encoder_params p;
      p.len_kind = E_EXTERNAL;
      // Lengths and values share one content id, so both end up in the tag's single block.
      p.len = &ext;
      p.val_kind = E_EXTERNAL;
      p.val = &ext;
      return cram_new_encoder(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &p, version);
    }
    case 'Z': case 'H': {
      cram_encoder_params p;
      // The NUL is part of the value, so the end marker has to be another byte; a SAM text field
      // cannot contain a tab.
      p.stop = '\t';
      p.content_id = key;
      return cram_new_encoder(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &p, version);
    }
    default:
      std::fprintf(stderr, "Unsupported SAM aux type '%c'\n", type);
      return nullptr;
  }
}

int fixed_size(char t) {
  switch (t) {
    case 'A': case 'C': case 'c': return 1;
    case 'S': case 's': return 2;
    case 'I': case 'i': case 'f': return 4;
    // The size of 'd' is known so that the tag walk can step over it, though tag_codec has no
    // codec for it.
    case 'd': return 8;
    default: return -1;
  }
}

// Cuts the dictionary block back to dict_fill, so the half-built line of the failed read does not
// run into the line of the next one. Returns -1 for the caller to pass on.
int fail_read(cram_file* fd, const bam1_t* b, size_t dict_fill, cram_compression_header* h) {
  std::fprintf(stderr, "Failed to encode the tags of read %s\n", bam1_qname(b));
  fd->err |= CRAM_ERR_CRAM;
  if (h->TD_blk) h->TD_blk->byte = dict_fill;
  return -1;
}

}  // namespace

int cram_feature_append(cram_container* c, cram_slice* s, cram_record* r, const cram_feature& f) {
  try {
    // Growing before anything is counted means that a failed reservation leaves the statistics
    // untouched, and push_back below does not have to reallocate.
    if (s->features.size() == s->features.capacity())
      s->features.reserve(s->features.empty() ? 1024 : s->features.size() * 2);
    if (r->nfeature == 0) {
      r->feature = static_cast<int32_t>(s->features.size());
      cram_stats_count(series(c, DS_FP), f.pos);
    } else {
      // Positions are counted as steps from the read's previous feature: features at 5 and 9 count
      // 5, then 4. back() is that previous feature only while no other read has added one in
      // between.
      cram_stats_count(series(c, DS_FP), f.pos - s->features.back().pos);
    }
    cram_stats_count(series(c, DS_FC), f.code);
    s->features.push_back(f);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  r->nfeature++;
  return 0;
}

namespace {
// A feature carrying a quality: the quality counted and kept in the slice's
// quality block first.
int append_with_quality(cram_container* c, cram_slice* s, cram_record* r, cram_feature& f, int32_t pos,
                        int32_t qual) {
  cram_stats_count(series(c, DS_QS), qual);
  if (append_quality_byte(s, qual) < 0) return -1;
  // The pos argument is 0-based and the stored position 1-based: pos 4 is kept as 5.
  f.pos = pos + 1;
  return cram_feature_append(c, s, r, f);
}
}  // namespace

int cram_feature_append_quality(cram_container* c, cram_slice* s, cram_record* r, int32_t pos, int32_t qual) {
  cram_feature f;
  f.code = 'Q';
  f.a = qual;
  return append_with_quality(c, s, r, f, pos, qual);
}

int cram_feature_append_base(cram_container* c, cram_slice* s, cram_record* r, int32_t pos, int32_t base,
                             int32_t qual) {
  cram_stats_count(series(c, DS_BA), base);
  cram_feature f;
  f.code = 'B';
  f.a = base;
  f.b = qual;
  return append_with_quality(c, s, r, f, pos, qual);
}

int cram_encode_aux(cram_file* fd, const bam1_t* b, cram_container* c, cram_slice* s, cram_record* r,
                    bool verbatim_nm, bool verbatim_md, int32_t nm, const char* md, const char** rg,
                    const uint8_t* skip) {
  *rg = nullptr;
  cram_compression_header* h = c->comp_hdr;
  if (!h->TD_blk && !(h->TD_blk = cram_new_block(CORE, 0))) return fail_read(fd, b, 0, h);
  if (!h->TD_hash && !(h->TD_hash = new (std::nothrow) cram_str_map<int32_t>)) return fail_read(fd, b, 0, h);
  cram_block* td = h->TD_blk;
  const size_t start = td->byte;
  const bool mapped = !(b->core.flag & BAM_FUNMAP);
  // NM and MD can be worked out again from the reference and the aligned bases, so they may be
  // left out only for a mapped read with bases in a file that uses a reference.
  const bool can_drop = b->core.l_qseq > 0 && !fd->no_ref && mapped;
  const uint8_t* p = bam1_aux(b);
  const uint8_t* end = b->data + b->data_len;
  while (p + 3 <= end && p[0]) {
    const char t0 = static_cast<char>(p[0]), t1 = static_cast<char>(p[1]), type = static_cast<char>(p[2]);
    const uint8_t* v = p + 3;
    // The size of this tag's value.
    size_t vsize;
    int fixed = fixed_size(type);
    if (fixed > 0) {
      vsize = static_cast<size_t>(fixed);
    } else if (type == 'Z' || type == 'H') {
      const void* nul = std::memchr(v, 0, static_cast<size_t>(end - v));
      if (!nul) return fail_read(fd, b, start, h);
      vsize = static_cast<size_t>(static_cast<const uint8_t*>(nul) - v) + 1;
    } else if (type == 'B') {
      if (end - v < 5) return fail_read(fd, b, start, h);
      int es = fixed_size(static_cast<char>(v[0]));
      // Array elements are 1, 2 or 4 bytes wide; this turns away 'd' (8), text types (-1) and 'A',
      // which has a size but is no array type.
      if (es < 1 || es > 4 || v[0] == 'A') {
        std::fprintf(stderr, "Unknown sub-type '%c' for aux type 'B'\n", v[0]);
        return fail_read(fd, b, start, h);
      }
      uint32_t n;
      std::memcpy(&n, v + 1, 4);
      // One subtype byte and a four-byte count precede the elements: three 's' values take 5 + 3 *
      // 2 = 11 bytes.
      vsize = 5 + static_cast<size_t>(n) * static_cast<size_t>(es);
    } else {
      std::fprintf(stderr, "Unknown aux type '%c'\n", type);
      return fail_read(fd, b, start, h);
    }
    if (vsize > static_cast<size_t>(end - v)) return fail_read(fd, b, start, h);
    const uint8_t* next = v + vsize;
    // Matched by address, so skip must point at the first letter of a tag inside this record; null
    // skips nothing.
    if (p == skip) {
      p = next;
      continue;
    }
    if (t0 == 'R' && t1 == 'G' && type == 'Z') {
      *rg = reinterpret_cast<const char*>(v);
      // The read group goes back to the caller as a pointer into b's data, valid only as long as
      // that data, and enters neither the dictionary nor a tag block.
      p = next;
      continue;
    }
    if (t0 == 'M' && t1 == 'D' && type == 'Z' && can_drop && !verbatim_md && md &&
        strcasecmp(md, reinterpret_cast<const char*>(v)) == 0) {
      p = next;
      continue;
    }
    if (t0 == 'N' && t1 == 'M' && can_drop && !verbatim_nm) {
      if (fixed <= 0 || fixed == 8) {
        std::fprintf(stderr, "Unhandled type code for NM tag\n");
        return fail_read(fd, b, start, h);
      }
      // NM is dropped only when it equals the computed nm; a differing value is stored like an
      // ordinary tag, so it survives.
      if (bam1_aux_int(p + 2) == nm) {
        p = next;
        continue;
      }
    }
    if (cram_block_append(td, p, 3) < 0) return fail_read(fd, b, start, h);
    // Tag letters and type fill three bytes: N, M, C gives 0x4E4D43. The number serves as map key
    // and as content id of the block.
    const int32_t key = (t0 << 16) | (t1 << 8) | type;
    auto it = c->tag_out.find(key);
    if (it == c->tag_out.end()) {
      cram_tag_output out;
      cram_method_trials*& tr = c->tag_trials[key];
      if (!tr) tr = new (std::nothrow) cram_method_trials;
      out.trials = tr;
      out.codec = tag_codec(type, key, fd->version);
      // The entry is stored even when its codec is null, so later reads with this key fail without
      // asking tag_codec again.
      it = c->tag_out.emplace(key, out).first;
    }
    cram_tag_output& out = it->second;
    // A tag that no codec can write ('d' among them) fails the read.
    if (!out.codec) return fail_read(fd, b, start, h);
    if (!out.block) {
      if (!(out.block = cram_new_block(EXTERNAL, key))) return fail_read(fd, b, start, h);
      // For the array-with-length codec the bytes are written by its inner value codec, so that
      // one needs the block. Only 'B' also writes its lengths; the fixed types have a zero-bit
      // length.
      cram_codec* vc = out.codec->codec == E_BYTE_ARRAY_LEN ? out.codec->val_codec : out.codec;
      vc->out = out.block;
      if (type == 'B') out.codec->len_codec->out = out.block;
    }
    int ok;
    if (fixed > 0) {
      ok = cram_block_append(out.block, v, vsize);
    } else {
      // Z/H through the stop codec (the NUL kept); B through its codec.
      ok = cram_encode(s, out.codec, v, static_cast<int>(vsize));
    }
    if (ok < 0) return fail_read(fd, b, start, h);
    p = next;
  }
  // Ends the line even when no tag was kept, so reads without tags share a line holding just the
  // NUL.
  const unsigned char nul = 0;
  if (cram_block_append(td, &nul, 1) < 0) return fail_read(fd, b, start, h);
  // Taken after the last append, as a growing block may move its data.
  const char* line = reinterpret_cast<const char*>(td->data + start);
  const size_t len = td->byte - start;
  int32_t* slot;
  int found = h->TD_hash->insert(line, len, &slot);
  if (found < 0) return fail_read(fd, b, start, h);
  if (found == 0) {
    *slot = h->nTL++;
  } else {
    // The same line is already in the dictionary, so this copy is cut off. Two reads carrying only
    // NM of type C both get the first one's number.
    td->byte = start;
  }
  r->TL = *slot;
  cram_stats_count(series(c, DS_TL), r->TL);
  return 0;
}
