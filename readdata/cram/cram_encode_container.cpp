/*
 * Collects alignment records into containers and turns a full container into compressed blocks.
 * cram_put_record checks reference ids, then cram_take_record copies the record, opens and closes
 * slices and passes on a container that is full or whose reference changes. cram_encode_container
 * works in two passes: process_one_read turns records into cram_record entries and features while
 * counting values per series, then encode_slice writes them through codecs chosen from those
 * counts. A series that was never counted has no codec, so counting and writing must agree, and
 * codecs are chosen only once all slices are converted.
 */
#include "readdata/cram/cram_encode_container.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/bam.h"
#include "readdata/longcigar.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_encoders.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cramref.h"

namespace {

// The array starts at CRAM_STATS_FIRST, so a series number below that has no statistics and must
// not be passed.
cram_stats* stats_of(cram_container* c, int ds) { return c->stats[ds - CRAM_STATS_FIRST]; }

// Frees the copies of the records a container took.
void free_record_copies(cram_container* c) {
  // The bam1_t copies in c->bams lie inside these blocks, together with their data, so freeing the
  // blocks releases them and none is freed by itself.
  for (unsigned char* a : c->arena) std::free(a);
  c->arena.clear();
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity until the
  // container is freed.
  std::vector<bam1_t*>().swap(c->bams);
  // Null marks the arena as empty, which makes arena_copy take a new block for the next record.
  c->arena_fill = c->arena_end = nullptr;
}
// Adds one value to a series. What is counted here decides the codec, so it has to match what
// encode_slice will write.
void count(cram_container* c, int ds, int32_t v) { cram_stats_count(stats_of(c, ds), v); }

// The longest int64_t takes 20 characters with its sign, so the 24-byte buffer cannot overflow.
void append_decimal(std::string& s, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

// Base letters of the packed 4-bit codes, one and two at a time.
constexpr char kBases[] = "=ACMGRSVTWYHKDBN";
// Maps a packed byte to its two letters, high half first as BAM stores them: 0x12 gives 'A' (code
// 1) and then 'C' (code 2).
struct BasePairs {
  char p[256][2];
  constexpr BasePairs() : p() {
    for (int v = 0; v < 256; ++v) {
      p[v][0] = kBases[v >> 4];
      p[v][1] = kBases[v & 15];
    }
  }
};
constexpr BasePairs kBasePairs;

// From j, skips the bases (8 at a time) that equal the reference and are
// not N, the ones that need no feature and no MD or NM work; returns the
// first position left to look at one by one (at most k).
int64_t skip_plain_matches(const char* ref, const char* seq, int64_t j, int64_t k) {
  // The three constants serve the usual test for a zero byte in a word: (n - ones) & ~n & highs is
  // non-zero exactly when some byte of n is zero. ns holds 'N' in all eight bytes.
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL, ns = 0x4E4E4E4E4E4E4E4EULL;
  while (j + 8 <= k) {
    uint64_t r, q;
    // memcpy because neither pointer needs to be aligned to 8 bytes.
    std::memcpy(&r, ref + j, 8);
    std::memcpy(&q, seq + j, 8);
    const uint64_t n = q ^ ns;  // a zero byte where the read has N
    // Stops at the start of the group, not at the differing base itself, so the caller still has
    // to compare each base it gets. Fewer than 8 remaining bases are left to it as well.
    if (r != q || ((n - ones) & ~n & highs)) break;
    j += 8;
  }
  return j;
}

// A CIGAR whose query length differs from the bases: CRAM keeps the read
// length and derives the CIGAR's query operations from it, so such a record
// cannot come back as it is and is refused.
int length_mismatch(cram_file* fd) {
  std::fprintf(stderr, "CIGAR and query sequence are of different length\n");
  fd->err |= CRAM_ERR_IO;
  return -1;
}

// Returns -1 so that callers can pass the result straight on. Used for a position, a query length
// or an alignment end that 32 bits cannot hold.
int out_of_range(cram_file* fd, const bam1_t* b) {
  std::fprintf(stderr, "Position of read %s out of range\n", bam1_qname(b));
  fd->err |= CRAM_ERR_CRAM;
  return -1;
}

// Whether n more query bases from spos run past a read of len bases.
bool past_read(int32_t spos, int32_t n, int32_t len) { return int64_t{spos} + n > len; }

// Appends n bases of the read from position from (N when it has none) and
// a terminating zero byte.
int append_bases(cram_block* b, const char* seq, int32_t len, int32_t from, int32_t n) {
  // With len 10, from 8 and n 4, two bases are copied and two N are filled in. A read without
  // bases gives n times N.
  const int32_t have = std::max<int32_t>(0, std::min<int32_t>(n, len - from));
  // One call makes room for the bases and the zero byte. That byte is the stop value choose_codecs
  // sets for DS_IN and DS_SC, so a reader finds the end of the stretch by it.
  unsigned char* at = cram_block_extend(b, static_cast<size_t>(n) + 1);
  if (!at) return -1;
  if (have > 0) std::memcpy(at, seq + from, static_cast<size_t>(have));
  std::memset(at + have, 'N', static_cast<size_t>(n - have));
  at[n] = 0;
  return 0;
}

}  // namespace

// Converts record b, number rnum in slice s, into cr. Names, bases and qualities go to the slice's
// blocks, with cr keeping offsets; the CIGAR becomes features. NM and MD are computed along the
// way, so the tags can only be encoded after the CIGAR walk. Statistics and blocks are changed as
// it goes and not rolled back, so after -1 the container cannot be used further. md is a scratch
// buffer reused between calls.
int process_one_read(cram_file* fd, cram_container* c, cram_slice* s, cram_record* cr, const bam1_t* b, int rnum,
                     std::string& md) {
  const bam1_core_t& core = b->core;
  // A 1-based position must fit the format's 32-bit fields.
  if (core.pos == INT32_MAX || core.mpos == INT32_MAX) return out_of_range(fd, b);
  // These ask for the tags to be kept as they are. Besides the file's options, they are raised
  // below for reads without bases, N against N, bases past the reference range and an oversized
  // NM.
  bool verbatim_nm = fd->store_nm != 0, verbatim_md = fd->store_md != 0;
  const int32_t len = core.l_qseq;
  count(c, DS_RL, len);
  // MD text is built only for a record that carries the tag, as it serves only to be compared with
  // it.
  const bool gen_md = bam1_aux_find(b, "MD") != nullptr;
  md.clear();
  cr->ref_id = core.tid;
  count(c, DS_RI, cr->ref_id);
  // The flag table covers the twelve defined SAM flag bits; readers refuse
  // a larger value, so higher bits are not stored (samtools does the same).
  int32_t flags = core.flag & 0xFFF;
  // No CIGAR, or a placement without a reference the decoder could use,
  // is stored unmapped.
  if (!core.n_cigar || (core.tid < 0 && !fd->no_ref)) flags |= BAM_FUNMAP;
  // From here on this value decides, not core.flag: a record made unmapped above gets no features
  // and its CIGAR is not stored.
  cr->flags = flags;
  count(c, DS_BF, flags);
  // Bit 1 says the qualities are stored as an array and 8 that the bases are unknown. Bits 2 (mate
  // fields stored) and 4 (mate further on in the slice) follow from the mate lookup near the end.
  cr->cram_flags = 1;
  if (len == 0) cr->cram_flags |= 8;
  c->num_bases += len;
  cr->apos = core.pos + 1;
  // Positions are written as differences while they never step back. Positions 100, 105, 103 give
  // 0 and 5, then clear the flag, and the whole container is written with absolute positions
  // instead.
  if (c->pos_sorted) {
    if (cr->apos < s->last_apos) {
      c->pos_sorted = 0;
    } else {
      count(c, DS_AP, cr->apos - s->last_apos);
      s->last_apos = cr->apos;
    }
  }
  // Upper limit of the fixed-width codec that choose_codecs sets up for absolute positions.
  c->max_apos = std::max(c->max_apos, cr->apos);

  // Name with its zero byte.
  const char* name = bam1_qname(b);
  const size_t nlen = strnlen(name, core.l_qname);
  // An offset instead of a pointer, because the block may move when it grows.
  cr->name = static_cast<int32_t>(s->name_blk->byte);
  // Counts the zero byte, which is the stop value of the DS_RN codec.
  cr->name_len = static_cast<int32_t>(nlen + 1);
  if (cram_block_append(s->name_blk, name, nlen + 1) < 0) return -1;

  // Bases as text in the sequence block.
  cr->seq = static_cast<int32_t>(s->seqs_blk->byte);
  cr->qual = static_cast<int32_t>(s->qual_blk->byte);
  {
    // Two bases per packed byte; chunks hold an even count, so every chunk
    // but the last starts on a byte boundary.
    const uint8_t* packed = bam1_seq(b);
    char chunk[256];
    for (int32_t i = 0; i < len;) {
      int32_t k = 0;
      // A pair is taken only while two bases remain: with len 5, bytes 0 and 1 give four bases and
      // the last comes from the high half of byte 2 below.
      for (; k < 256 && i + 1 < len; k += 2, i += 2) std::memcpy(chunk + k, kBasePairs.p[packed[i >> 1]], 2);
      // A full chunk leaves the odd base to the next round: len 257 gives one chunk of 256 and one
      // of 1.
      if (k < 256 && i < len) {
        chunk[k++] = kBases[packed[i >> 1] >> 4];
        ++i;
      }
      if (cram_block_append(s->seqs_blk, chunk, static_cast<size_t>(k)) < 0) return -1;
    }
  }
  const uint8_t* qual = bam1_qual(b);
  // The loaded range must belong to this record's reference. Otherwise the bases are stored as
  // they are and neither mismatches nor MD are worked out.
  const bool use_ref = !fd->no_ref && c->ref && c->ref_id == core.tid;
  const int64_t ref_start = c->ref_start, ref_end = c->ref_end;
  // c->ref begins at the 1-based ref_start: with ref_start 101, the 0-based position 100 is
  // element 0.
  auto ref_at = [&](int64_t r0) { return c->ref[r0 + 1 - ref_start]; };  // 0-based position
  int32_t spos = 0;
  int64_t nm = 0;  // insertions and deletions may add up past 32 bits
  // 64 bits, so that long operations cannot overflow it and the check after the loop still sees an
  // end that is too large.
  int64_t rpos = cr->apos - 1;
  // Where the current MD run of matches began; the distance from here to the next difference is
  // the number written.
  int64_t md_last = rpos;
  // The read's features form one unbroken run from this index, nfeature long, which is how
  // encode_slice finds them.
  cr->feature = static_cast<int32_t>(s->features.size());
  cr->nfeature = 0;
  cr->cigar = static_cast<int32_t>(s->cigar.size());
  const uint8_t* long_cigar_tag = nullptr;  // the CG tag a placeholder stands for

  // An unmapped read has no features: encode_slice writes its bases through the DS_BA codec, hence
  // each one is counted here.
  if (flags & BAM_FUNMAP) {
    cr->ncigar = 0;
    cr->aend = cr->apos;
    const char* seq = reinterpret_cast<const char*>(s->seqs_blk->data) + cr->seq;
    for (int32_t i = 0; i < len; ++i) count(c, DS_BA, static_cast<unsigned char>(seq[i]));
  } else {
    // A BAM placeholder stands for the CIGAR of its CG tag, which CRAM
    // stores whole.
    uint32_t n_cigar = core.n_cigar;
    const uint8_t* words = reinterpret_cast<const uint8_t*>(bam1_cigar(b));
    if (const uint8_t* real = bam1_long_cigar(b, &n_cigar, &long_cigar_tag)) words = real;
    // The words may come from a tag, which can start at any byte, so they are copied out instead
    // of read through a uint32_t pointer.
    auto cigar_word = [words](uint32_t i) {
      uint32_t w;
      std::memcpy(&w, words + 4 * static_cast<size_t>(i), 4);
      return w;
    };
    try {
      // Grows at least twofold. Reserving just what each record needs would copy the whole vector
      // again for nearly each record.
      if (s->cigar.capacity() < s->cigar.size() + n_cigar)
        s->cigar.reserve(std::max<size_t>(std::max<size_t>(1024, s->cigar.capacity() * 2), s->cigar.size() + n_cigar));
      for (uint32_t i = 0; i < n_cigar; ++i) s->cigar.push_back(cigar_word(i));
    } catch (const std::bad_alloc&) {
      return -1;
    }
    cr->ncigar = static_cast<int32_t>(n_cigar);
    for (uint32_t i = 0; i < n_cigar; ++i) {
      const uint32_t w = cigar_word(i);
      const int32_t n = static_cast<int32_t>(bam_cigar_oplen(w));
      // The sequence block may move while it grows; take the read afresh.
      const char* seq = reinterpret_cast<const char*>(s->seqs_blk->data) + cr->seq;
      cram_feature f;
      // Each operation that takes bases must find them all in the read,
      // also where it runs past the end of the reference; without bases
      // the query length must still fit the format's 32-bit fields.
      const uint32_t op = bam_cigar_op(w);
      // With 100 bases, spos 90 and 20M the record is refused. Past this check, seq[spos + j] and
      // qual[spos + j] stay inside a read that has bases.
      if ((op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) &&
          past_read(spos, n, len > 0 ? len : INT32_MAX))
        return len > 0 ? length_mismatch(fd) : out_of_range(fd, b);
      switch (op) {
        case BAM_CINS: {
          // A single inserted base travels in the feature itself and is written through DS_BA, so
          // it is counted there. Longer insertions go to base_blk and the feature keeps only
          // length and offset.
          if (n == 1) {
            f.code = 'i';
            f.pos = spos + 1;
            f.a = len > 0 ? static_cast<unsigned char>(seq[spos]) : 'N';
            count(c, DS_BA, f.a);
            if (cram_feature_append(c, s, cr, f) < 0) return -1;
          } else {
            f.code = 'I';
            f.pos = spos + 1;
            f.a = n;
            f.b = static_cast<int32_t>(s->base_blk->byte);
            if (append_bases(s->base_blk, seq, len, spos, n) < 0) return -1;
            if (cram_feature_append(c, s, cr, f) < 0) return -1;
          }
          nm += n;
          if (fd->no_ref && len > 0)
            for (int32_t j = 0; j < n; ++j)
              if (cram_feature_append_quality(c, s, cr, spos + j, qual[spos + j]) < 0) return -1;
          spos += n;
          break;
        }
        case BAM_CDEL:
          // Ten matches and a deletion of AC give "10^AC". Bases past the loaded range are left
          // out, and with none left only the number is written.
          if (gen_md && use_ref) {
            append_decimal(md, rpos - md_last);
            if (rpos < ref_end) {
              md += '^';
              md.append(&c->ref[rpos + 1 - ref_start], static_cast<size_t>(std::min<int64_t>(n, ref_end - rpos)));
            }
          }
          nm += n;
          count(c, DS_DL, n);
          f.code = 'D';
          f.pos = spos + 1;
          f.a = n;
          if (cram_feature_append(c, s, cr, f) < 0) return -1;
          rpos += n;
          // The next MD run starts behind the deleted bases.
          md_last = rpos;
          break;
        case BAM_CREF_SKIP:
          count(c, DS_RS, n);
          f.code = 'N';
          f.pos = spos + 1;
          f.a = n;
          if (cram_feature_append(c, s, cr, f) < 0) return -1;
          rpos += n;
          break;
        case BAM_CSOFT_CLIP:
          f.code = 'S';
          f.pos = spos + 1;
          f.a = n;
          // The offset has to be read before append_bases moves the end of the block.
          f.b = static_cast<int32_t>(s->soft_blk->byte);
          if (append_bases(s->soft_blk, seq, len, spos, n) < 0) return -1;
          if (cram_feature_append(c, s, cr, f) < 0) return -1;
          spos += n;
          break;
        case BAM_CHARD_CLIP:
        case BAM_CPAD:
          // Neither operation takes read or reference bases, so spos and rpos stay; only the
          // length is kept.
          count(c, bam_cigar_op(w) == BAM_CPAD ? DS_PD : DS_HC, n);
          f.code = bam_cigar_op(w) == BAM_CPAD ? 'P' : 'H';
          f.pos = spos + 1;
          f.a = n;
          if (cram_feature_append(c, s, cr, f) < 0) return -1;
          break;
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF: {
          // Without bases there is nothing to compare, but spos still has to advance: it becomes
          // the stored read length below.
          if (len == 0) {
            rpos += n;
            spos += n;
            verbatim_nm = verbatim_md = true;
            break;
          }
          if (!use_ref) {
            // The whole stretch becomes one feature that points into the sequence block: f.a is
            // the offset within the block, not within the read, and f.b the length.
            f.code = 'b';
            f.pos = spos + 1;
            f.a = cr->seq + spos;
            f.b = n;
            if (cram_feature_append(c, s, cr, f) < 0) return -1;
            spos += n;
            rpos += n;
            break;
          }
          // The part of the operation the loaded range covers, 0 if it starts beyond it. With rpos
          // 95, ref_end 100 and n 10, five bases are compared and five are stored as they are.
          const int64_t k = std::max<int64_t>(0, std::min<int64_t>(n, ref_end - rpos));
          for (int64_t j = 0; j < k; ++j) {
            j = skip_plain_matches(&c->ref[rpos + 1 - ref_start], seq + spos, j, k);
            // Must be tested before the next line, as position k may lie past the reference range
            // or the read.
            if (j >= k) break;
            const char rb = ref_at(rpos + j), qb = seq[spos + j];
            if (rb == qb) {
              // A reader copies this N from the reference, so no feature is needed. It is not
              // counted as a difference here, which other programs may do, so the tags are kept
              // unchanged.
              if (qb == 'N') verbatim_nm = verbatim_md = true;
              continue;
            }
            // Writes the run of matches and the reference base: ten matches, then read bases
            // differing from A and C, give "10A0C".
            if (gen_md) {
              append_decimal(md, rpos + j - md_last);
              md += rb;
              md_last = rpos + j + 1;
            }
            ++nm;
            const int qc = fd->L2[static_cast<unsigned char>(qb)], rc = fd->L2[static_cast<unsigned char>(rb)];
            // A substitution code exists for a reference base of ACGTN and
            // a read base of ACGT, or N against ACGT.
            if (rc <= 4 && (qc < 4 || (qc == 4 && rc < 4))) {
              // The feature holds the substitution code of the reference and read base, from which
              // a reader with the same matrix and reference gets the base back.
              f.code = 'X';
              f.pos = spos + static_cast<int32_t>(j) + 1;
              f.a = fd->cram_sub_matrix[rc][qc];
              count(c, DS_BS, f.a);
              if (cram_feature_append(c, s, cr, f) < 0) return -1;
            } else {
              // Other pairs, such as those with an ambiguity letter, have no code and store the
              // read base itself along with its quality.
              const int32_t at = spos + static_cast<int32_t>(j);
              if (cram_feature_append_base(c, s, cr, at, static_cast<unsigned char>(qb), qual[at]) < 0) return -1;
            }
            seq = reinterpret_cast<const char*>(s->seqs_blk->data) + cr->seq;
          }
          spos += static_cast<int32_t>(k);
          rpos += k;
          if (k < n) {
            // Past the end of the reference range: the bases as they are.
            const int32_t rest = static_cast<int32_t>(n - k);
            // There is no reference to rebuild these bases from, so each becomes a feature of its
            // own, and NM and MD cannot be derived for them.
            for (int32_t j = 0; j < rest; ++j) {
              const char qb = reinterpret_cast<const char*>(s->seqs_blk->data)[cr->seq + spos + j];
              if (cram_feature_append_base(c, s, cr, spos + j, static_cast<unsigned char>(qb), qual[spos + j]) < 0)
                return -1;
            }
            spos += rest;
            verbatim_nm = verbatim_md = true;
            rpos += n - k;
          }
          break;
        }
        default:
          break;
      }
    }
    // The check inside the loop catches too many bases; too few, as with 100 bases and a CIGAR of
    // 90M, show only in the sum.
    if (len > 0 && spos != len) return length_mismatch(fd);
    if (rpos > INT32_MAX) return out_of_range(fd, b);
    // The 0-based position behind the alignment equals its 1-based last base: apos 100 and 10M
    // give rpos 109 and aend 109. A CIGAR without reference bases ends where it starts.
    cr->aend = static_cast<int32_t>(std::max<int64_t>(cr->apos, rpos));
    count(c, DS_FN, cr->nfeature);
    // MD closes with a number even when it is 0, as after a mismatch in the last base.
    if (gen_md && use_ref) append_decimal(md, rpos - md_last);
  }

  const char* rg = nullptr;
  // An NM no tag could equal is never dropped.
  if (nm > INT32_MAX) verbatim_nm = true;
  // Null in place of MD text says that none was worked out. The CG field is skipped because its
  // CIGAR has already been stored as features.
  if (cram_encode_aux(fd, b, c, s, cr, verbatim_nm, verbatim_md, static_cast<int32_t>(std::min<int64_t>(nm, INT32_MAX)),
                      gen_md && use_ref ? md.c_str() : nullptr, &rg, long_cigar_tag) < 0)
    return -1;
  // Stays -1 for a record without a read group or with one the header does not know.
  cr->rg = -1;
  if (rg && fd->header) {
    int32_t* p = fd->header->rg_index.find(rg, std::strlen(rg));
    if (p) cr->rg = *p;
  }
  count(c, DS_RG, cr->rg);

  if (len > 0) {
    cr->len = len;
    if (cram_block_append(s->qual_blk, qual, static_cast<size_t>(len)) < 0) return -1;
  } else {
    // The CIGAR's query length stands in for the missing bases. Each position gets 0xFF, BAM's
    // mark for a missing quality, so the quality block stays in step with the read lengths.
    cr->len = spos;
    for (int32_t i = 0; i < spos; ++i) {
      const unsigned char ff = 0xFF;
      if (cram_block_append(s->qual_blk, &ff, 1) < 0) return -1;
    }
  }
  count(c, DS_RL, cr->len);

  // Mates within the slice.
  bool detached = true;
  if (flags & BAM_FPAIRED) {
    // Secondary records have a map of their own, so that they are not paired with primary ones of
    // the same name.
    cram_str_map<int32_t>* map = s->pair[(flags & BAM_FSECONDARY) ? 1 : 0];
    int32_t* slot = nullptr;
    // 0 means the name is new and the slot has to be filled; a positive result means that the slot
    // holds an earlier record's number.
    const int found = map->insert(name, nlen, &slot);
    if (found < 0) return -1;
    if (found == 0) {
      *slot = rnum;
    } else {
      const int32_t pi = *slot;
      cram_record* p = &s->crecs[static_cast<size_t>(pi)];
      // Reads at 100-149 and 200-249 span 150 bases: the left one must have template length 150
      // and the right one -150. With equal starts, the first read of the pair takes the positive
      // sign.
      const int64_t aleft = std::min(cr->apos, p->apos), aright = std::max(cr->aend, p->aend);
      const int64_t span = aright - aleft + 1;
      const int64_t sign = (cr->apos < p->apos || (cr->apos == p->apos && (flags & BAM_FREAD1))) ? 1 : -1;
      // The mate fields may be dropped only if a reader can compute them from the two records
      // alone. So length, positions, references and flags must all agree, neither record may be
      // supplementary, and the earlier one must still store its own mate fields (bit 2) and have
      // no link yet (bit 4). Otherwise this record stores its mate fields in full.
      const bool ok = core.isize == sign * span && p->tlen == -sign * span &&
                      p->apos == std::max(core.mpos + 1, 0) && p->mate_pos == cr->apos &&
                      ((flags & BAM_FMUNMAP) != 0) == ((p->flags & BAM_FUNMAP) != 0) &&
                      ((flags & BAM_FMREVERSE) != 0) == ((p->flags & BAM_FREVERSE) != 0) &&
                      ((p->flags & BAM_FMUNMAP) != 0) == ((p->mate_flags & 2) != 0) &&
                      ((p->flags & BAM_FMREVERSE) != 0) == ((p->mate_flags & 1) != 0) &&
                      !(flags & BAM_FSUPPLEMENTARY) && !(p->flags & BAM_FSUPPLEMENTARY) &&
                      core.mtid == p->ref_id && p->mate_ref_id == cr->ref_id && (p->cram_flags & 2) &&
                      !(p->cram_flags & 4);
      if (ok) {
        detached = false;
        cr->mate_pos = p->apos;
        cr->tlen = core.isize;
        cr->mate_flags = ((p->flags & BAM_FMUNMAP) ? 2 : 0) | ((p->flags & BAM_FMREVERSE) ? 1 : 0);
        // The earlier record was counted as storing its mate fields. encode_slice will no longer
        // write them for it, so their counts are taken back; left in, they would distort the
        // choice of codec.
        cram_stats_del(stats_of(c, DS_NP), p->mate_pos);
        cram_stats_del(stats_of(c, DS_MF), p->mate_flags);
        cram_stats_del(stats_of(c, DS_TS), p->tlen);
        cram_stats_del(stats_of(c, DS_NS), p->mate_ref_id);
        count(c, DS_CF, cr->cram_flags);
        // The old flags are uncounted before they change and the new ones counted afterwards; the
        // other way round would remove a value that was never added.
        cram_stats_del(stats_of(c, DS_CF), p->cram_flags);
        p->cram_flags = (p->cram_flags & ~2) | 4;
        count(c, DS_CF, p->cram_flags);
        // The number of records between the two: for records 3 and 7 it is 3. The slot then moves
        // to this record, which lacks bit 2, so a third record of that name is not linked.
        p->mate_line = rnum - pi - 1;
        count(c, DS_NF, p->mate_line);
        *slot = rnum;
      }
    }
  }
  if (detached) {
    cr->mate_flags = ((flags & BAM_FMUNMAP) ? 2 : 0) | ((flags & BAM_FMREVERSE) ? 1 : 0);
    count(c, DS_MF, cr->mate_flags);
    // A mate without a position (-1) is stored as 0.
    cr->mate_pos = std::max(core.mpos + 1, 0);
    count(c, DS_NP, cr->mate_pos);
    cr->tlen = core.isize;
    count(c, DS_TS, cr->tlen);
    // Must be set before the flags are counted. The bit is also what makes encode_slice write the
    // four mate fields.
    cr->cram_flags |= 2;
    count(c, DS_CF, cr->cram_flags);
    count(c, DS_NS, core.mtid);
  }
  cr->mqual = core.qual;
  count(c, DS_MQ, cr->mqual);
  cr->mate_ref_id = core.mtid;
  // Only mapped records widen the container's range.
  if (!(flags & BAM_FUNMAP)) {
    c->first_base = std::min<int64_t>(c->first_base, cr->apos);
    c->last_base = std::max<int64_t>(c->last_base, cr->aend);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Container encoding

namespace {

constexpr int bit(int m) { return 1 << m; }

// The compression methods a block may try, one bit per method: Q for qualities, R for names, M for
// inserted bases, tags and other series compressed at full effort, and F for the series left over.
struct Masks {
  int M = 0, F = 0, Q = 0, R = 0;
};

// Turns the file's options, level and version into the sets of methods. The other sets are derived
// from M near the end, so a method added to M after that point would be missing from them.
Masks method_masks(const cram_file* fd) {
  const int L = fd->level;
  const bool v31 = fd->version >= 0x301;
  Masks m;
  int M = bit(GZIP) | bit(GZIP_RLE);
  if (fd->use_bz2) M |= bit(BZIP2);
  const int rans_all = bit(RANS_PR0) | bit(RANS_PR1) | bit(RANS_PR64) | bit(RANS_PR9) | bit(RANS_PR128) |
                       bit(RANS_PR129) | bit(RANS_PR192) | bit(RANS_PR193);
  if (fd->use_rans) {
    // The RANS_PR methods exist only from version 3.1 on; older files get the two plain rANS
    // orders. Levels 2 to 5 leave out two of the eight variants, which saves trial time.
    if (!v31) M |= bit(RANS0) | bit(RANS1);
    else if (L <= 1) M |= bit(RANS_PR0) | bit(RANS_PR1);
    else if (L <= 5) M |= bit(RANS_PR0) | bit(RANS_PR1) | bit(RANS_PR64) | bit(RANS_PR9) | bit(RANS_PR128) | bit(RANS_PR193);
    else M |= rans_all;
  }
  if (v31 && fd->use_arith) {
    if (L <= 1) M |= bit(ARITH_PR0) | bit(ARITH_PR1);
    else
      M |= bit(ARITH_PR0) | bit(ARITH_PR1) | bit(ARITH_PR64) | bit(ARITH_PR9) | bit(ARITH_PR128) | bit(ARITH_PR129) |
           bit(ARITH_PR192) | bit(ARITH_PR193);
  }
  if (fd->use_lzma) M |= bit(LZMA);
  // Level 1 swaps GZIP for its fast variant before the other sets are derived, so they get the
  // swap too.
  if (L == 1) M = (M & ~bit(GZIP)) | bit(GZIP_1);
  m.M = M;
  // At level 0 and levels 2 to 4 the leftover series do without the slower general methods; at the
  // other levels they may try whatever M holds.
  m.F = (L == 1 || L >= 5) ? M : M & ~(bit(GZIP) | bit(BZIP2) | bit(LZMA));
  m.Q = M;
  if (v31 && fd->use_fqz) {
    m.Q |= bit(FQZ);
    if (L == 5 || L == 6) m.Q |= bit(FQZ_b);
    if (L >= 7) m.Q |= bit(FQZ_b) | bit(FQZ_c) | bit(FQZ_d);
  }
  // Names give up the rANS methods and GZIP_RLE; where allowed, the name tokeniser joins in, in
  // its arithmetic or its rANS form but not both.
  m.R = M & ~(rans_all | bit(RANS0) | bit(RANS1) | bit(GZIP_RLE));
  if (v31 && fd->use_tok) m.R |= fd->use_arith ? bit(TOK3_A) : bit(TOK3_R);
  return m;
}

// A missing codec is an error here: it means that a value is to be written for a series that had
// none when the codecs were chosen.
int enc_int(cram_slice* s, cram_codec* c, int32_t v) { return c ? cram_encode(s, c, &v, 1) : -1; }
// A codec of integers reads int32_t values, whatever the series holds.
int enc_byte(cram_slice* s, cram_codec* c, int32_t v) {
  if (!c) return -1;
  if (c->option == E_INT || c->option == E_LONG) return cram_encode(s, c, &v, 1);
  unsigned char b = static_cast<unsigned char>(v);
  return cram_encode(s, c, &b, 1);
}

void md5_of(const char* d, size_t n, unsigned char out[16]) {
  unsigned int len = 16;
  EVP_Digest(d, n, out, &len, EVP_md5(), nullptr);
}

// Sets up one series' codec: from statistics (kind by the counts), or none
// when the series has no value.
bool stats_codec(cram_file* fd, cram_container* c, int ds, int data_kind) {
  cram_stats* st = stats_of(c, ds);
  const int kind = cram_stats_encoding(fd, st);
  // A series without values keeps a null codec and is no failure. encode_slice skips it when it
  // hands out blocks.
  if (!st->nvals) return true;
  cram_encoder_params p;
  p.content_id = ds;
  c->comp_hdr->codecs[ds] = cram_new_encoder(kind, st, data_kind, &p, fd->version);
  return c->comp_hdr->codecs[ds] != nullptr;
}

// Runs once per container, after all records are counted, because its slices share the codecs and
// the one compression header.
bool choose_codecs(cram_file* fd, cram_container* c) {
  cram_compression_header* h = c->comp_hdr;
  static const int int_series[] = {DS_BF, DS_CF, DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP, DS_NF,
                                   DS_RL, DS_FN, DS_FP, DS_DL, DS_TL, DS_RI, DS_RS, DS_PD, DS_HC};
  for (int ds : int_series)
    if (!stats_codec(fd, c, ds, E_INT)) return false;
  for (int ds : {DS_FC, DS_BA, DS_BS})
    if (!stats_codec(fd, c, ds, E_BYTE)) return false;
  if (c->pos_sorted) {
    if (!stats_codec(fd, c, DS_AP, E_INT)) return false;
  } else {
    // Absolute positions get a fixed number of bits, wide enough for 0 to max_apos. encode_slice
    // tests the same pos_sorted flag, so it must not change between here and there.
    cram_encoder_params p;
    p.range = true;
    p.min = 0;
    p.max = c->max_apos;
    if (!(h->codecs[DS_AP] = cram_new_encoder(E_BETA, nullptr, E_INT, &p, fd->version))) return false;
  }
  {
    // Stretches of bases are stored as lengths in one block and letters in another. len and val
    // are only pointed to by p, so they have to live until the encoder is made.
    cram_encoder_params len, val, p;
    len.content_id = DS_BB_len;
    val.content_id = DS_BB;
    p.len_kind = E_EXTERNAL;
    p.len = &len;
    p.val_kind = E_EXTERNAL;
    p.val = &val;
    if (!(h->codecs[DS_BB] = cram_new_encoder(E_BYTE_ARRAY_LEN, nullptr, E_BYTE_ARRAY, &p, fd->version)))
      return false;
  }
  for (int ds : {DS_SC, DS_IN, DS_RN}) {
    cram_encoder_params p;
    // Zero matches the byte that append_bases and the name code put behind each entry.
    p.stop = 0;
    p.content_id = ds;
    if (!(h->codecs[ds] = cram_new_encoder(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &p, fd->version))) return false;
  }
  cram_encoder_params q;
  q.content_id = DS_QS;
  return (h->codecs[DS_QS] = cram_new_encoder(E_EXTERNAL, nullptr, E_BYTE, &q, fd->version)) != nullptr;
}

// One tag's data for one slice. The block belongs to whoever holds this entry until encode_slice
// takes it over; the trial record is the container's and is shared by its slices.
struct TagBlock {
  cram_block* block;
  cram_method_trials* trials;
};

// Writes the records of slice s through the codecs into its blocks,
// compresses them and builds its header block.
int encode_slice(cram_file* fd, cram_container* c, cram_slice* s, std::vector<TagBlock>& tags, const Masks& m) {
  // A first part gives each series a block, a second writes the records, a third compresses, and
  // the last keeps the blocks that hold data. The codecs belong to the container, so their outputs
  // are set afresh for each slice.
  cram_compression_header* h = c->comp_hdr;
  cram_slice_header* sh = s->hdr;
  // Slot 0 is the core block, the slots below DS_END are numbered by series, and the tags follow
  // from DS_END on.
  const int nslots = DS_END + static_cast<int>(tags.size());
  std::vector<cram_block*> blk(static_cast<size_t>(nslots), nullptr);
  std::vector<bool> done(static_cast<size_t>(nslots), false);
  cram_block* core = cram_new_block(CORE, 0);
  if (!core) return -1;
  blk[0] = core;
  // From here every block in blk is owned here until it moves to s->block.
  auto release = [&]() {
    // Many slots may point to the core block; it is freed through slot 0 only, or it would be
    // freed more than once.
    for (int i = 0; i < nslots; ++i)
      if (blk[static_cast<size_t>(i)] && (i == 0 || blk[static_cast<size_t>(i)] != core))
        cram_free_block(blk[static_cast<size_t>(i)]);
    return -1;
  };
  // Embedded reference.
  sh->ref_base_id = -1;
  if (fd->embed_ref && sh->ref_seq_id >= 0 && c->ref) {
    cram_block* e = cram_new_block(EXTERNAL, DS_REF);
    if (!e) return release();
    blk[DS_REF] = e;
    // Bases past the reference's end are N.
    const int64_t have = std::clamp<int64_t>(c->ref_end - sh->ref_seq_start + 1, 0, std::max(sh->ref_seq_span, 0));
    // With ref_end 1000, a slice start of 991 and a span of 15, ten bases are copied and five N
    // follow.
    if (have > 0 &&
        cram_block_append(e, c->ref + (sh->ref_seq_start - c->ref_start), static_cast<size_t>(have)) < 0)
      return release();
    for (int64_t k = have; k < sh->ref_seq_span; ++k)
      if (cram_block_append(e, "N", 1) < 0) return release();
    sh->ref_base_id = DS_REF;
  }
  for (int ds = DS_BF; ds <= DS_QQ; ++ds) {
    cram_codec* cd = h->codecs[ds];
    if (!cd) continue;
    // These codecs write whole bytes to a block of their own, whose content id is the series
    // number.
    if (cd->codec == E_EXTERNAL || cd->codec == E_BYTE_ARRAY_STOP) {
      if (!(blk[static_cast<size_t>(ds)] = cram_new_block(EXTERNAL, ds))) return release();
      cd->content_id = ds;
      cd->out = blk[static_cast<size_t>(ds)];
    } else if (cd->codec == E_BYTE_ARRAY_LEN) {
      for (cram_codec* inner : {cd->len_codec, cd->val_codec}) {
        // Lengths and values each choose their output. Two codecs with the same content id share a
        // block, so an existing one is reused.
        if (inner->codec != E_EXTERNAL) {
          inner->out = core;
          continue;
        }
        cram_block*& b = blk[static_cast<size_t>(inner->content_id)];
        if (!b && !(b = cram_new_block(EXTERNAL, inner->content_id))) return release();
        inner->out = b;
      }
    } else {
      // The remaining codecs write bits to the shared core block. Putting it in the slot also
      // marks the series as having no block of its own to compress.
      cd->out = core;
      blk[static_cast<size_t>(ds)] = core;
    }
  }
  // Names, qualities, inserted and clipped bases are written as collected.
  blk[DS_RN] = s->name_blk;
  blk[DS_QS] = s->qual_blk;
  blk[DS_IN] = s->base_blk;
  blk[DS_SC] = s->soft_blk;
  // The blocks now belong to blk. Pointers left in the slice would lead to a second free.
  s->name_blk = s->qual_blk = s->base_blk = s->soft_blk = nullptr;
  for (size_t k = 0; k < tags.size(); ++k) blk[DS_END + k] = tags[k].block;

  cram_codec** cd = h->codecs;
  // Starts from the header's value, as a reader does and as the counts in cram_encode_container
  // did. Positions 100, 105, 105 with start 100 are written as 0, 5, 0.
  int32_t last_ap = sh->ref_seq_start;
  const char* seqs = reinterpret_cast<const char*>(s->seqs_blk->data);
  // The order of the writes is part of the format: several series share the core bit stream, and a
  // reader takes values out of it in just this order.
  for (const cram_record& r : s->crecs) {
    bool ok = enc_int(s, cd[DS_BF], r.flags) == 0 && enc_int(s, cd[DS_CF], r.cram_flags) == 0;
    // Only a slice with mixed references names the reference per record; otherwise the slice
    // header gives it.
    if (ok && sh->ref_seq_id == -2) ok = enc_int(s, cd[DS_RI], r.ref_id) == 0;
    ok = ok && enc_int(s, cd[DS_RL], r.len) == 0;
    if (ok && c->pos_sorted) {
      ok = enc_int(s, cd[DS_AP], r.apos - last_ap) == 0;
      last_ap = r.apos;
    } else if (ok) {
      ok = enc_int(s, cd[DS_AP], r.apos) == 0;
    }
    ok = ok && enc_int(s, cd[DS_RG], r.rg) == 0;
    // With neither bit set, the record is the later one of a linked pair and its mate fields are
    // worked out by the reader, so nothing is written.
    if (ok && (r.cram_flags & 2)) {
      ok = enc_int(s, cd[DS_MF], r.mate_flags) == 0 && enc_int(s, cd[DS_NS], r.mate_ref_id) == 0 &&
           enc_int(s, cd[DS_NP], r.mate_pos) == 0 && enc_int(s, cd[DS_TS], r.tlen) == 0;
    } else if (ok && (r.cram_flags & 4)) {
      ok = enc_int(s, cd[DS_NF], r.mate_line) == 0;
    }
    ok = ok && enc_int(s, cd[DS_TL], r.TL) == 0;
    if (!ok) return release();
    // Unmapped reads end here: their bases go out in one piece, and no feature count or mapping
    // quality follows.
    if (r.flags & BAM_FUNMAP) {
      if (r.len > 0 && (!cd[DS_BA] || cram_encode(s, cd[DS_BA], seqs + r.seq, r.len) < 0)) return release();
      continue;
    }
    if (enc_int(s, cd[DS_FN], r.nfeature) < 0) return release();
    int32_t prev = 0;
    for (int32_t k = 0; k < r.nfeature; ++k) {
      const cram_feature& f = s->features[static_cast<size_t>(r.feature + k)];
      // Feature positions are differences within the read, starting from 0: positions 5, 9, 9 are
      // written as 5, 4, 0.
      if (enc_byte(s, cd[DS_FC], f.code) < 0 || enc_int(s, cd[DS_FP], f.pos - prev) < 0) return release();
      prev = f.pos;
      int rc = 0;
      switch (f.code) {
        case 'B': case 'i': rc = enc_byte(s, cd[DS_BA], f.a); break;
        case 'X': rc = enc_byte(s, cd[DS_BS], f.a); break;
        case 'D': rc = enc_int(s, cd[DS_DL], f.a); break;
        case 'H': rc = enc_int(s, cd[DS_HC], f.a); break;
        case 'P': rc = enc_int(s, cd[DS_PD], f.a); break;
        case 'N': rc = enc_int(s, cd[DS_RS], f.a); break;
        case 'b': rc = cd[DS_BB] ? cram_encode(s, cd[DS_BB], seqs + f.a, f.b) : -1; break;
        case 'I': case 'S': case 'Q': break;
        default:
          std::fprintf(stderr, "unhandled feature code %c\n", f.code);
          rc = -1;
      }
      if (rc < 0) return release();
    }
    if (enc_int(s, cd[DS_MQ], r.mqual) < 0) return release();
  }
  // Sizes: the core counts a pending partial byte.
  core->uncomp_size = static_cast<int32_t>(core->byte + (core->alloc && core->bit != 7 ? 1 : 0));
  // Rounded up so that the last, partly filled byte is compressed and written too: 10 full bytes
  // and a few bits make 11.
  core->byte = static_cast<size_t>(core->uncomp_size);
  for (int i = 1; i < nslots; ++i) {
    cram_block* b = blk[static_cast<size_t>(i)];
    if (b && b != core) b->uncomp_size = b->comp_size = static_cast<int32_t>(b->byte);
  }
  // Compression.
  const int L = fd->level;
  auto own = [&](int ds) { return blk[static_cast<size_t>(ds)] && blk[static_cast<size_t>(ds)] != core; };
  // The calls in series order; a slot is compressed once. Calls that share
  // a block or a trial record run one after another in this order, the
  // others at once on the pool: each block's bytes and each record's state
  // are then what the sequential order gives.
  std::vector<cram_compress_call> calls;
  calls.reserve(static_cast<size_t>(nslots) + 1);
  auto compress = [&](int slot, cram_method_trials* t, int mask, int level) {
    // Whichever call names a slot first sets its methods and level; later ones do nothing. So the
    // series with special treatment must come before the loop over all of them.
    if (!own(slot) || done[static_cast<size_t>(slot)]) return true;
    done[static_cast<size_t>(slot)] = true;
    calls.push_back({blk[static_cast<size_t>(slot)], t, mask, level});
    return true;
  };
  // The core block is packed bits and rarely shrinks, so it is tried only at levels above 5 and
  // beyond 500 bytes, and only with fast gzip.
  if (L > 5 && core->uncomp_size > 500) calls.push_back({core, nullptr, bit(GZIP), 1});
  compress(DS_IN, &c->trials[DS_IN], m.M, L);
  if (L == 1) {
    compress(DS_QS, &c->trials[DS_QS], m.Q, 1);
  } else if (L == 2) {
    // Level 2 still uses effort 1 for qualities and bases, but it gives bases the wider set M,
    // where level 1 leaves them to the final loop.
    compress(DS_QS, &c->trials[DS_QS], m.Q, 1);
    compress(DS_BA, &c->trials[DS_BA], m.M, 1);
    compress(DS_BB, &c->trials[DS_BB], m.M, 1);
  } else if (L >= 3) {
    compress(DS_QS, &c->trials[DS_QS], m.Q, L);
    compress(DS_BA, &c->trials[DS_BA], m.M, L);
    compress(DS_BB, &c->trials[DS_BB], m.M, L);
  }
  compress(DS_RN, &c->trials[DS_RN], m.R, L);
  compress(DS_NS, &c->trials[DS_NS], m.M, L);
  for (size_t k = 0; k < tags.size(); ++k) compress(DS_END + static_cast<int>(k), tags[k].trials, m.M, L);
  // Picks up the series not queued above, with the narrower set of methods.
  for (int ds = 1; ds < DS_END; ++ds) compress(ds, &c->trials[ds], m.F, L);
  // Nothing has been compressed before this call; the lines above only fill the list.
  const bool ok = cram_compress_calls(fd, s, calls) == 0;
  if (!ok) return release();
  // Blocks that hold data stay.
  cram_block_finalise(fd, core);
  for (auto* b : s->block) cram_free_block(b);
  // From here the blocks pass to the slice, so release() must not be used any more. The core block
  // comes first and stays even when it is empty.
  s->block.assign(1, core);
  sh->block_content_ids.clear();
  for (int i = 1; i < nslots; ++i) {
    cram_block* b = blk[static_cast<size_t>(i)];
    if (!b || b == core) continue;
    // An empty block is dropped and its content id is not listed, so that the slice header names
    // just the blocks that are written.
    if (b->uncomp_size > 0) {
      if (b->method == RAW) cram_block_finalise(fd, b);
      s->block.push_back(b);
      sh->block_content_ids.push_back(b->content_id);
    } else {
      cram_free_block(b);
    }
  }
  // Counts the core block but not the slice header's own block; the content ids leave out the
  // core.
  sh->num_blocks = static_cast<int32_t>(s->block.size());
  sh->num_content_ids = static_cast<int32_t>(sh->block_content_ids.size());
  sh->content_type = MAPPED_SLICE;
  cram_free_block(s->hdr_block);
  // Built last because it holds the block counts and ids from above, and also the record counter
  // and digest that the caller sets before this call.
  s->hdr_block = cram_encode_slice_header(fd, sh);
  return s->hdr_block ? 0 : -1;
}

}  // namespace

// Encodes the container's closed slices and leaves blocks, landmarks and sizes ready to be
// written. c->bams holds the records of all slices one after another, and each slice's num_records
// says how many are its own. Reference ranges and statistics must be final before the codecs are
// chosen.
int cram_encode_container(cram_file* fd, cram_container* c) {
  const int nrec = static_cast<int>(c->bams.size());
  if (nrec && cram_container_load_ref(fd, c, 0, false) < 0) return -1;
  // A multi-reference container holding one run of one reference is
  // written single-reference and position-sorted; each slice then counts
  // its positions from its own first record.
  if (c->multi_seq) {
    bool one = true;
    for (int i = 1; i < nrec && one; ++i) one = c->bams[static_cast<size_t>(i)]->core.tid == c->bams[0]->core.tid;
    if (one) {
      c->multi_seq = 0;
      // Only an assumption at this point: process_one_read clears it again at the first position
      // that steps back.
      c->pos_sorted = 1;
    }
  }
  c->first_base = INT64_MAX;
  c->last_base = 0;
  std::string md;
  int rec = 0;
  std::vector<std::vector<TagBlock>> slice_tags(c->slices.size());
  size_t consumed = 0;  // slices whose tag blocks encode_slice took over
  auto fail = [&]() {
    // Frees the tag blocks of slices not yet handed to encode_slice, which looks after those it
    // was given.
    for (size_t k = consumed; k < slice_tags.size(); ++k)
      for (auto& t : slice_tags[k]) cram_free_block(t.block);
    slice_tags.clear();
    return -1;
  };
  std::vector<std::pair<int64_t, int64_t>> range(c->slices.size());
  for (size_t si = 0; si < c->slices.size(); ++si) {
    cram_slice* s = c->slices[si];
    const int n = s->hdr->num_records;
    try {
      s->crecs.assign(static_cast<size_t>(n), cram_record{});
    } catch (const std::bad_alloc&) {
      return fail();
    }
    // The first record's own position makes its first difference 0 instead of a step back. Mixed
    // slices start from 1.
    if (n > 0 && rec < nrec) s->last_apos = c->multi_seq ? 1 : c->bams[static_cast<size_t>(rec)]->core.pos + 1;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int j = 0; j < n && rec < nrec; ++j, ++rec) {
      const bam1_t* b = c->bams[static_cast<size_t>(rec)];
      // process_one_read uses the reference only if its id matches the record's, so each new run
      // of a mixed container loads its own range, starting at this record.
      if (c->multi_seq && b->core.tid >= 0 && b->core.tid != c->ref_id &&
          cram_container_load_ref(fd, c, rec, true) < 0)
        return fail();
      cram_record& cr = s->crecs[static_cast<size_t>(j)];
      if (process_one_read(fd, c, s, &cr, b, j, md) < 0) return fail();
      lo = std::min<int64_t>(lo, cr.apos);
      hi = std::max<int64_t>(hi, cr.aend);
    }
    // A slice that starts on its reference ends there for its span (as
    // readers take the digest); one wholly past the end keeps its own span.
    if (c->ref && !c->multi_seq && lo <= c->ref_end) hi = std::min<int64_t>(hi, c->ref_end);
    // First and last 1-based position of the slice; its header start and span are taken from this
    // further down.
    range[si] = {lo, hi};
    for (auto& [key, t] : c->tag_out)
      if (t.block) {
        // The tag codecs write into blocks held by the container. Taking them after each slice
        // keeps its tags apart from those of the next one.
        slice_tags[si].push_back({t.block, t.trials});
        t.block = nullptr;
      }
  }
  // Which references the records use.
  cram_stats_encoding(fd, stats_of(c, DS_RI));
  // The counts have the last word: more than one reference id makes the container mixed, and its
  // positions are then written as absolute values.
  if (stats_of(c, DS_RI)->nvals > 1) {
    if (fd->verbose > 0) std::fprintf(stderr, "Multi-ref container\n");
    c->multi_seq = 1;
    c->pos_sorted = 0;
  }
  // Has to be read before the record copies are freed below.
  const int32_t cref = nrec ? c->bams[0]->core.tid : -1;
  // The records are converted: their copies go now, not after the blocks
  // are compressed (the reference range stays for the digests).
  free_record_copies(c);
  for (size_t si = 0; si < c->slices.size(); ++si) {
    cram_slice_header* h = c->slices[si]->hdr;
    if (c->multi_seq) {
      h->ref_seq_id = -2;
      h->ref_seq_start = h->ref_seq_span = 0;
    } else if (fd->version >= 0x301 && cref == -1) {
      // From 3.1 on, unplaced slices have no range; older versions keep the range of the records'
      // positions.
      h->ref_seq_id = -1;
      h->ref_seq_start = h->ref_seq_span = 0;
    } else {
      h->ref_seq_id = cref;
      h->ref_seq_start = static_cast<int32_t>(range[si].first);
      // Both ends belong to the slice: 100 to 149 is a span of 50.
      h->ref_seq_span = static_cast<int32_t>(range[si].second - range[si].first + 1);
    }
    h->num_records = static_cast<int32_t>(c->slices[si]->crecs.size());
  }
  // Position deltas are counted as they are written: from each slice's
  // header start.
  if (c->pos_sorted) {
    cram_stats* ap = stats_of(c, DS_AP);
    // The counts made during conversion started from the first record, not from the header: a 3.1
    // slice of unplaced reads starts at 0, so its first difference is the position itself. The old
    // table is freed before the struct is overwritten, which would lose the pointer.
    delete ap->h;
    *ap = cram_stats{};
    for (cram_slice* s : c->slices) {
      int32_t last = s->hdr->ref_seq_start;
      for (const cram_record& r : s->crecs) {
        cram_stats_count(ap, r.apos - last);
        last = r.apos;
      }
    }
  }
  // Slice digests.
  for (size_t si = 0; si < c->slices.size(); ++si) {
    cram_slice_header* h = c->slices[si]->hdr;
    // The digest stays all zero for slices that are mixed, unplaced, without a reference or wholly
    // past its end.
    std::memset(h->md5, 0, 16);
    if (h->ref_seq_id < 0 || c->multi_seq || fd->no_ref || !c->ref || h->ref_seq_span <= 0) continue;
    // Past the reference's end there are no bases to digest.
    if (h->ref_seq_start > c->ref_end) continue;
    // Only the bases from ref_start to ref_end are in memory; a digest over a wider range would
    // read outside them.
    if (h->ref_seq_start < c->ref_start || h->ref_seq_start + h->ref_seq_span > c->ref_end + 1) {
      std::fprintf(stderr, "Slice range outside the reference range of its container\n");
      fd->err |= CRAM_ERR_CRAM;
      return fail();
    }
    md5_of(c->ref + (h->ref_seq_start - c->ref_start), static_cast<size_t>(h->ref_seq_span), h->md5);
  }
  c->num_records = 0;
  // Starts with the compression header's block; each slice then adds its blocks and one for its
  // header.
  c->num_blocks = 1;
  if (!choose_codecs(fd, c)) return fail();
  const Masks masks = method_masks(fd);
  int64_t counter = c->record_counter;
  for (size_t si = 0; si < c->slices.size(); ++si) {
    cram_slice* s = c->slices[si];
    if (fd->verbose > 0) std::fprintf(stderr, "Encode slice %d\n", static_cast<int>(si));
    // Must be set before encode_slice, which writes it into the slice header.
    s->hdr->record_counter = counter;
    counter += s->hdr->num_records;
    // Raised before the call: even when encode_slice fails, fail() must not free blocks that it
    // may already have freed.
    consumed = si + 1;
    if (encode_slice(fd, c, s, slice_tags[si], masks) < 0) return fail();
  }
  cram_free_block(c->comp_hdr_block);
  c->comp_hdr_block = cram_encode_compression_header(fd, c, c->comp_hdr);
  if (!c->comp_hdr_block) return -1;
  // Landmarks and totals.
  int64_t pos = cram_block_size_on_disk(fd, c->comp_hdr_block);
  // Landmarks are offsets of the slice headers, measured from the start of this block. With 300
  // bytes here and a first slice of 40 + 5000, they are 300 and 5340.
  c->comp_hdr_size_on_disk = pos;
  c->landmark.clear();
  for (cram_slice* s : c->slices) {
    c->landmark.push_back(static_cast<int32_t>(pos));
    s->hdr_size_on_disk = cram_block_size_on_disk(fd, s->hdr_block);
    int64_t body = 0;
    for (cram_block* b : s->block) body += cram_block_size_on_disk(fd, b);
    s->body_size_on_disk = body;
    pos += s->hdr_size_on_disk + body;
    c->num_blocks += s->hdr->num_blocks + 1;
    c->num_records += s->hdr->num_records;
  }
  c->num_landmarks = static_cast<int32_t>(c->landmark.size());
  c->length = static_cast<int32_t>(pos);
  c->curr_slice = static_cast<int32_t>(c->slices.size());
  if (c->multi_seq) {
    c->ref_seq_id = -2;
    c->ref_seq_start = c->ref_seq_span = 0;
  } else if (!c->slices.empty()) {
    const cram_slice_header* f = c->slices[0]->hdr;
    c->ref_seq_id = f->ref_seq_id;
    if (fd->version >= 0x301 && f->ref_seq_id == -1) {
      c->ref_seq_start = c->ref_seq_span = 0;
    } else {
      int64_t end = f->ref_seq_start + f->ref_seq_span;
      // A later slice may end before an earlier one, so the furthest end counts: slices 100 + 50
      // and 120 + 20 end at 150.
      for (cram_slice* s : c->slices) end = std::max<int64_t>(end, s->hdr->ref_seq_start + s->hdr->ref_seq_span);
      c->ref_seq_start = f->ref_seq_start;
      c->ref_seq_span = static_cast<int32_t>(end - f->ref_seq_start);
    }
  }
  cram_container_free_records(c);
  return 0;
}

// ---------------------------------------------------------------------------
// Assembly

void cram_container_free_records(cram_container* c) {
  // May run on a container whose copies are already gone; the pointers are reset each time, so
  // nothing is freed twice.
  free_record_copies(c);
  if (c->ref && c->ref_source) cram_ref_unref(c->ref_source, c->ref);
  c->ref = nullptr;
}

// Loads the bases covering the run of records that share a reference, from record first on. A
// result of 0 may still leave c->ref null (unplaced records, no_ref, or a run wholly past the
// contig's end), and the bases are then stored as they are.
int cram_container_load_ref(cram_file* fd, cram_container* c, int first, bool reload) {
  if (c->ref) {
    if (!reload) return 0;
    if (c->ref_source) cram_ref_unref(c->ref_source, c->ref);
    c->ref = nullptr;
  }
  if (first < 0 || static_cast<size_t>(first) >= c->bams.size()) return 0;
  const int32_t id = c->bams[static_cast<size_t>(first)]->core.tid;
  c->ref_id = id;
  c->ref_seq_id = id;
  int64_t start = INT64_MAX, end = 0;
  // Stops at the first record of another reference, so only this run's range is held and the next
  // run calls again with reload.
  for (size_t i = static_cast<size_t>(first); i < c->bams.size() && c->bams[i]->core.tid == id; ++i) {
    if (id < 0) continue;
    const bam1_t* b = c->bams[i];
    start = std::min<int64_t>(start, b->core.pos + 1);
    end = std::max<int64_t>(end, b->core.pos + 1);
    if (b->core.n_cigar) end = std::max<int64_t>(end, bam1_end_pos(b, bam1_cigar(b)));
  }
  if (id < 0 || start == INT64_MAX) {
    c->ref_start = c->ref_end = 0;
    return 0;
  }
  // A record on a reference but without a position counts as 0, which lies before the first base.
  if (start < 1) start = 1;
  // With a contig of 1000 and a run starting at 1200, end drops below start and nothing is loaded.
  if (id < static_cast<int32_t>(fd->refs->refs.size()))
    end = std::min<int64_t>(end, fd->refs->refs[static_cast<size_t>(id)].length);
  c->ref_start = start;
  c->ref_end = end;
  if (fd->no_ref || end < start) return 0;
  // Kept so that the range is later given back to the source it came from.
  c->ref_source = fd->refs->source;
  c->ref = ref_table_get(fd, nullptr, id, start, end, false);
  if (!c->ref) {
    fd->err |= CRAM_ERR_NOREF;
    return -1;
  }
  return 0;
}

// Gives an encoded container its final record numbers from the file's running counter. The number
// has a variable length in the slice header, so a header may change its size and what follows it
// moves.
int cram_container_renumber(cram_file* fd, cram_container* c) {
  c->record_counter = fd->record_counter;
  int64_t total = 0;
  for (size_t i = 0; i < c->slices.size() && static_cast<int>(i) < c->curr_slice; ++i) {
    cram_slice* s = c->slices[i];
    // total holds the growth of the headers before this one: if the first header grows by a byte,
    // its own landmark stays, the second moves by 1 and so does the length.
    if (i < c->landmark.size()) c->landmark[i] += static_cast<int32_t>(total);
    s->hdr->record_counter = fd->record_counter;
    fd->record_counter += s->hdr->num_records;
    const int64_t old = s->hdr_block ? cram_block_size_on_disk(fd, s->hdr_block) : 0;
    cram_block* nb = cram_encode_slice_header(fd, s->hdr);
    if (!nb) return -1;
    // The old header is freed only once the new one exists, so a failure leaves the slice with a
    // header.
    cram_free_block(s->hdr_block);
    s->hdr_block = nb;
    const int64_t now = cram_block_size_on_disk(fd, nb);
    s->hdr_size_on_disk = now;
    total += now - old;
  }
  c->length += static_cast<int32_t>(total);
  return 0;
}

// Fills in the open slice's header and detaches it. The range is provisional, as
// cram_encode_container sets it again from the records; the record count is what later divides
// c->bams among the slices.
void cram_close_open_slice(cram_file* fd, cram_container* c) {
  cram_slice* s = c->slice;
  if (!s) return;
  if (c->multi_seq) {
    s->hdr->ref_seq_id = -2;
    s->hdr->ref_seq_start = s->hdr->ref_seq_span = 0;
  } else {
    s->hdr->ref_seq_id = c->curr_ref;
    s->hdr->ref_seq_start = static_cast<int32_t>(c->first_base);
    s->hdr->ref_seq_span = static_cast<int32_t>(c->last_base - c->first_base + 1);
  }
  s->hdr->num_records = c->curr_rec;
  if (c->curr_slice == 0) {
    c->ref_seq_id = c->curr_ref;
    c->ref_seq_start = static_cast<int32_t>(c->first_base);
  }
  c->curr_slice++;
  c->slice = nullptr;
  (void)fd;
}

int cram_flush_current(cram_file* fd) {
  cram_container* c = fd->ctr;
  if (!c) return 0;
  // Detached first, so that fd cannot keep a pointer to the container, which is freed below
  // whether writing works or not.
  fd->ctr = nullptr;
  cram_close_open_slice(fd, c);
  int r = 0;
  // A container without records is freed and leaves nothing in the file.
  if (c->curr_c_rec > 0) {
    r = cram_encode_container(fd, c);
    if (r == 0) r = cram_flush_container(fd, c);
  }
  cram_free_container(c);
  return r < 0 ? -1 : 0;
}

namespace {

// A copy of b in the container's arena, keeping the 16-byte phase of the
// record and of its data.
bam1_t* arena_copy(cram_container* c, const bam1_t* b) {
  // The two times 16 bytes cover the padding that place() may put before the record and before its
  // data.
  const size_t need = sizeof(bam1_t) + 16 + static_cast<size_t>(b->data_len) + 16;
  if (static_cast<size_t>(c->arena_end - c->arena_fill) < need || !c->arena_fill) {
    size_t size = std::max<size_t>(2097152, need);
    // aligned_alloc needs a size that is a multiple of the alignment.
    size = (size + 31) & ~static_cast<size_t>(31);
    auto* blk = static_cast<unsigned char*>(std::aligned_alloc(32, size));
    if (!blk) return nullptr;
    try {
      c->arena.push_back(blk);
    } catch (const std::bad_alloc&) {
      std::free(blk);
      return nullptr;
    }
    c->arena_fill = blk;
    c->arena_end = blk + size;
  }
  auto place = [&](const void* src) {
    // Moves the fill pointer on to the source's remainder modulo 16. A source ending in 8 and a
    // pointer ending in 3 move by 5; a pointer ending in 12 moves by (8 - 12) & 15 = 12.
    const uintptr_t phase = reinterpret_cast<uintptr_t>(src) & 15;
    uintptr_t p = reinterpret_cast<uintptr_t>(c->arena_fill);
    p += (phase - (p & 15)) & 15;
    return reinterpret_cast<unsigned char*>(p);
  };
  unsigned char* rec = place(b);
  auto* copy = reinterpret_cast<bam1_t*>(rec);
  std::memcpy(copy, b, sizeof(bam1_t));
  c->arena_fill = rec + sizeof(bam1_t);
  unsigned char* data = place(b->data);
  if (b->data_len > 0) std::memcpy(data, b->data, static_cast<size_t>(b->data_len));
  // Replaces the source's pointer that memcpy brought along. The data belongs to the arena, so the
  // copy must not be grown or freed like a record of its own.
  copy->data = data;
  copy->m_data = b->data_len;
  c->arena_fill = data + b->data_len;
  return copy;
}

}  // namespace

int cram_take_record(cram_file* fd, const bam1_t* b) {
  if (!fd->ctr) {
    fd->ctr = cram_new_container(fd->seqs_per_slice, fd->slices_per_container);
    if (!fd->ctr) return -1;
    fd->ctr->record_counter = fd->record_counter;
  }
  cram_container* c = fd->ctr;
  const int32_t tid = b->core.tid;
  // A new slice is considered when none is open, when the open one is full, or when the reference
  // changes. A curr_ref of -2 means that no record has set it yet.
  if (!c->slice || c->curr_rec == c->max_rec || (tid != c->curr_ref && c->curr_ref >= -1)) {
    const int32_t small = c->max_rec / 4 + 9;
    bool made_multi = false;
    // With the setting on automatic, two short slices in a row switch to mixed references, as many
    // small references would otherwise each need a slice. With max_rec 10000, short means at most
    // 2509 records.
    if (fd->multi_ref_per_slice == -1 && c->slice && c->curr_rec <= small && fd->last_slice &&
        fd->last_slice <= small && !fd->embed_ref) {
      if (fd->verbose > 0 && !c->multi_seq) std::fprintf(stderr, "Multi-ref enabled for this container\n");
      made_multi = true;
    }
    if (fd->multi_ref_per_slice == 1) made_multi = true;
    // Once mixed slices are on, a new reference simply joins the open slice until that is full.
    // When the switch happens in this very call, the setting is still -1 here, so the current
    // slice is closed first.
    const bool join = fd->multi_ref_per_slice == 1 && c->slice && c->curr_rec < c->max_rec;
    if (!join) {
      // The first record sets the reference, so that the test below does not take it for a change
      // and pass on an empty container.
      if (c->curr_ref == -2) c->curr_ref = tid;
      const int32_t held = c->slice ? c->curr_rec : 0;
      cram_close_open_slice(fd, c);
      // The container ends when its slices are used up or, unless it is mixed, when the reference
      // changes.
      if (c->curr_slice == c->max_slice || (tid != c->curr_ref && !c->multi_seq)) {
        c->ref_seq_span = static_cast<int32_t>(c->last_base - c->ref_seq_start + 1);
        if (fd->verbose > 0)
          std::fprintf(stderr, "Flush container %d/%d..%d\n", c->ref_seq_id, c->ref_seq_start,
                       static_cast<int>(c->last_base));
        if (fd->container_hook) {
          // The hook takes the container over, so fd lets go of it before the call and does not
          // touch it afterwards, also on failure.
          fd->ctr = nullptr;
          if (fd->container_hook(fd->container_hook_arg, c) < 0) return -1;
        } else if (cram_flush_current(fd) < 0) {
          return -1;
        }
        fd->ctr = cram_new_container(fd->seqs_per_slice, fd->slices_per_container);
        if (!fd->ctr) return -1;
        c = fd->ctr;
        c->record_counter = fd->record_counter;
        c->curr_ref = tid;
      }
      c->last_pos = b->core.pos + 1;
      c->first_base = c->last_base = b->core.pos + 1;
      cram_slice* s = cram_new_slice(MAPPED_SLICE, c->max_rec);
      if (!s) return -1;
      try {
        c->slices.push_back(s);
      } catch (const std::bad_alloc&) {
        // The container did not take the slice, so it is freed here.
        cram_free_slice(s);
        return -1;
      }
      c->slice = s;
      if (c->multi_seq) {
        s->hdr->ref_seq_id = -2;
        s->hdr->ref_seq_start = 0;
        s->last_apos = 1;
      } else {
        s->hdr->ref_seq_id = tid;
        s->hdr->ref_seq_start = b->core.pos + 1;
        s->last_apos = b->core.pos + 1;
      }
      c->curr_rec = 0;
      c->slice_rec = 0;
      fd->last_slice = held;
    } else {
      // Remembers where in the open slice the new reference begins.
      c->slice_rec = c->curr_rec;
    }
    if (made_multi) {
      // Applied last: if the container was passed on above, c is the new one by now and the old
      // one stays single-reference. The setting then holds for the rest of the file.
      fd->multi_ref_per_slice = 1;
      c->pos_sorted = 0;
      c->multi_seq = 1;
    }
    c->curr_ref = tid;
  }
  if (c->bams.empty()) {
    try {
      // Room for the whole container at once, which spares copying the pointers as records arrive.
      c->bams.reserve(static_cast<size_t>(std::max(1, c->max_c_rec)));
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  // Copied before anything is counted, so that a failed allocation leaves the counters as they
  // were.
  bam1_t* copy = arena_copy(c, b);
  if (!copy) return -1;
  fd->record_counter++;
  c->bams.push_back(copy);
  c->curr_rec++;
  c->curr_c_rec++;
  return 0;
}

int cram_put_record(cram_file* fd, const bam1_t* b) {
  // -1 stands for no reference and is accepted. The mate's id is tested as well, since it is
  // stored just like the record's own.
  const int32_t tid = b->core.tid, nrefs = static_cast<int32_t>(fd->refs->refs.size());
  // A reference the header does not have cannot be stored or read back.
  for (const int32_t id : {tid, b->core.mtid})
    if (id < -1 || id >= nrefs) {
      std::fprintf(stderr, "Reference id %d of read %s out of range\n", id, bam1_qname(b));
      fd->err |= CRAM_ERR_CRAM;
      return -1;
    }
  // A record placed past its contig's end is kept, as in BAM: its bases
  // are stored as they are, there being no reference to match.
  return cram_take_record(fd, b);
}

// Gives callers elsewhere the same method sets that cram_encode_container uses, so the rules are
// kept in one place.
void cram_series_method_masks(const cram_file* fd, int* most, int* fixed, int* qual, int* names) {
  const Masks m = method_masks(fd);
  *most = m.M;
  *fixed = m.F;
  *qual = m.Q;
  *names = m.R;
}
