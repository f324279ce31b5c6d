// The in-memory alignment record (bam1_t), the BAM header (bam_header_t) and
// the plain routines over both.
//
// A record is a fixed core plus one malloc'd data block holding, back to back:
// the NUL-terminated read name (l_qname bytes), n_cigar CIGAR words, the packed
// bases ((l_qseq + 1) / 2 bytes), l_qseq qualities and the aux block (l_aux
// bytes). The block is exactly the data part of a BAM record. Blocks grow to
// the smallest power of two that holds the new length and are never shrunk.
//
// The name is not padded, so the CIGAR is generally not 4-byte aligned; CIGAR
// words are accessed through bam_cigar_t (a uint32_t with alignment 1) or
// bam1_cigar_get().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct bam1_core_t {
  int32_t tid;       // contig index, -1 for none
  int32_t pos;       // 0-based leftmost position, -1 for none
  uint16_t bin;      // BAI bin
  uint8_t qual;      // mapping quality (255 = not available)
  uint8_t l_qname;   // name length including its NUL
  uint16_t flag;     // SAM flag
  uint16_t n_cigar;  // number of CIGAR operations
  int32_t l_qseq;    // sequence length
  int32_t mtid;      // mate contig index
  int32_t mpos;      // mate 0-based position
  int32_t isize;     // template length
};

struct bam1_t {
  bam1_core_t core;
  int32_t l_aux;       // bytes of the aux block
  int32_t data_len;    // bytes of data in use
  int32_t m_data;      // capacity of data
  int32_t cached_end;  // 0-based exclusive alignment end, 0 when unknown
  uint8_t* data;       // malloc'd block owned by the record
};

struct bam_header_t {
  int32_t n_targets;
  char** target_name;
  uint32_t* target_len;
  uint32_t l_text;
  char* text;
};

// A CIGAR word that may sit at any address.
typedef uint32_t bam_cigar_t __attribute__((aligned(1)));

// CIGAR op codes, in the order of "MIDNSHP=XB".
enum : uint32_t {
  BAM_CMATCH = 0,
  BAM_CINS = 1,
  BAM_CDEL = 2,
  BAM_CREF_SKIP = 3,
  BAM_CSOFT_CLIP = 4,
  BAM_CHARD_CLIP = 5,
  BAM_CPAD = 6,
  BAM_CEQUAL = 7,
  BAM_CDIFF = 8,
  BAM_CBACK = 9,
};
constexpr int BAM_CIGAR_SHIFT = 4;
constexpr uint32_t BAM_CIGAR_MASK = 0xF;
constexpr const char* BAM_CIGAR_STR = "MIDNSHP=XB";
// Two bits per op code: bit 0 consumes query, bit 1 consumes reference.
constexpr uint32_t BAM_CIGAR_TYPE = 0x3C1A7;

inline uint32_t bam_cigar_op(uint32_t c) { return c & BAM_CIGAR_MASK; }
inline uint32_t bam_cigar_oplen(uint32_t c) { return c >> BAM_CIGAR_SHIFT; }
inline uint32_t bam_cigar_gen(uint32_t len, uint32_t op) { return len << BAM_CIGAR_SHIFT | op; }
// 1 = consumes query, 2 = consumes reference, 3 = both, 0 = neither.
inline int bam_cigar_type(uint32_t op) { return op > 15 ? 0 : (BAM_CIGAR_TYPE >> (op << 1)) & 3; }
inline char bam_cigar_opchr(uint32_t op) { return op < 10 ? BAM_CIGAR_STR[op] : '?'; }

// SAM flag bits.
enum : uint16_t {
  BAM_FPAIRED = 0x1,
  BAM_FPROPER_PAIR = 0x2,
  BAM_FUNMAP = 0x4,
  BAM_FMUNMAP = 0x8,
  BAM_FREVERSE = 0x10,
  BAM_FMREVERSE = 0x20,
  BAM_FREAD1 = 0x40,
  BAM_FREAD2 = 0x80,
  BAM_FSECONDARY = 0x100,
  BAM_FQCFAIL = 0x200,
  BAM_FDUP = 0x400,
  BAM_FSUPPLEMENTARY = 0x800,
};

// Extended flag byte (bam1_ext_flags); shifted left 16 in a combined flag.
enum : uint8_t {
  BAM_XF_BADMATE = 0x01,       // b: paired, mate mapped, on another contig
  BAM_XF_MALFORMED = 0x02,     // M: mapped without position, no bases, or CIGAR/length mismatch
  BAM_XF_NOMAPQUAL = 0x04,     // n: mapping quality 255
  BAM_XF_ZEROMAPQUAL = 0x08,   // 0: mapping quality 0
  BAM_XF_BADCIGAR = 0x10,      // C: bad CIGAR
  BAM_XF_NCIGAR = 0x20,        // N: CIGAR holds an N
  BAM_XF_ZEROREFLEN = 0x40,    // z: no reference length
};
constexpr int BAM_XF_SHIFT = 16;
// Letters of the 23 bits of a combined flag, bit 0 first.
constexpr const char* READ_FLAG_LETTERS = "pPuUrR12sqdS----bMn0CNz";

// Bits of bam1_cigar_check.
enum : int {
  BAM_CIGAR_CHECK_LENGTH = 1,   // op code above 9 or query length != l_qseq
  BAM_CIGAR_CHECK_BAD = 2,      // malformed CIGAR
  BAM_CIGAR_CHECK_NSKIP = 4,    // an N operation
  BAM_CIGAR_CHECK_NOREF = 8,    // reference length 0
};

// Bin of an unplaced record.
constexpr uint16_t BAM_UNMAPPED_BIN = 4680;

// ---- data block access ----
inline char* bam1_qname(const bam1_t* b) { return reinterpret_cast<char*>(b->data); }
inline bam_cigar_t* bam1_cigar(const bam1_t* b) {
  return reinterpret_cast<bam_cigar_t*>(b->data + b->core.l_qname);
}
inline uint32_t bam1_cigar_get(const bam1_t* b, int i) {
  uint32_t w;
  memcpy(&w, b->data + b->core.l_qname + 4 * i, 4);
  return w;
}
// Appends n CIGAR words read through an unaligned pointer to out (a copy by
// way of uint32_t* iterators would read them as aligned words).
inline void bam_cigar_append(std::vector<uint32_t>& out, const bam_cigar_t* cigar, int n) {
  if (n <= 0) return;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n));
  memcpy(out.data() + at, cigar, 4 * static_cast<size_t>(n));
}
inline uint8_t* bam1_seq(const bam1_t* b) { return b->data + b->core.l_qname + 4 * b->core.n_cigar; }
inline uint8_t* bam1_qual(const bam1_t* b) { return bam1_seq(b) + ((b->core.l_qseq + 1) >> 1); }
inline uint8_t* bam1_aux(const bam1_t* b) { return bam1_qual(b) + b->core.l_qseq; }
// Base code (0-15) of base i of a packed sequence.
inline int bam1_seqi(const uint8_t* s, int i) { return (s[i >> 1] >> ((~i & 1) << 2)) & 0xF; }

// ---- record life cycle ----
// A zeroed record without data block (calloc); free with bam1_free.
bam1_t* bam1_init();
// Frees the data block and the record itself; null is ignored.
void bam1_free(bam1_t* b);
// Grows the data block so that it holds at least n bytes (power-of-two
// rule); the contents are kept. 0, or -1 when allocation fails.
int bam1_reserve(bam1_t* b, int32_t n);
// Checks that a decoded record's counts agree with its block: l_qname >= 1
// with the name's first NUL as its last byte, l_qseq >= 0, CIGAR, bases and
// qualities within data_len, l_aux consistent, every aux field (and every
// string and array value) inside the block. 0 when sound, -1 otherwise.
// With field, a sound record also gives the first aux field tagged `tag`
// (its type byte, as bam1_aux_find), or null without one.
int bam1_validate(const bam1_t* b, const char tag[2] = nullptr, const uint8_t** field = nullptr);
// The aux part of bam1_validate alone, for a record whose counts, name and
// l_aux are known to be sound: the l_aux bytes at the end of the block.
int bam1_validate_aux(const bam1_t* b, const char tag[2] = nullptr, const uint8_t** field = nullptr);

// ---- geometry and CIGAR ----
int32_t bam1_end_pos(const bam1_t* b, const bam_cigar_t* cigar);
// The record's 0-based exclusive end: from its CIGAR, pos + 1 without one.
// Computed in 64 bits and capped at INT32_MAX, so no position overflows.
int32_t bam1_end(const bam1_t* b);
int32_t cigar_query_length(const bam_cigar_t* cigar, int n_cigar);
int32_t bam1_query_length(const bam1_t* b, const bam_cigar_t* cigar);
int32_t cigar_ref_length(const bam_cigar_t* cigar, int n_cigar);
int32_t bam1_ref_length(const bam1_t* b, const bam_cigar_t* cigar);
int bam1_cigar_check(const bam1_t* b, const bam_cigar_t* cigar);
uint8_t bam1_ext_flags(const bam1_t* b);
// Writes 12 (flag < 0x10000) or 23 characters and a NUL; out holds >= 24.
void read_flags_to_text(uint32_t flag, char* out);
void print_read_flag_table(bool extended);
// The name of flag-word bit `bit` in that table, null for bits without one.
const char* read_flag_name(int bit);
const char* bam_tid_name(const char* const* names, int n_names, int tid);
int32_t insert_size(int32_t tid1, uint32_t flag1, int32_t start1, int32_t end1, int32_t tid2, uint32_t flag2,
                    int32_t start2, int32_t end2);
int32_t bam1_insert_size(const bam1_t* b1, const bam1_t* b2);
void bam1_sync_mate_flags(uint32_t& flag1, uint32_t& flag2);
// BAI bin of [beg, end) (end exclusive); 4680 for tid < 0.
uint16_t bam1_compute_bin(int32_t tid, int32_t beg, int32_t end);

// ---- sequence ----
void bam1_decode_seq(int len, const uint8_t* packed, char* out, bool reverse);
void bam1_encode_seq(int len, uint8_t* packed, const char* letters, bool reverse);

// ---- set-up and copies ----
int bam1_setup(bam1_t* b, const char* name, int name_len, uint16_t flag, int32_t tid, int32_t pos, int32_t end,
               uint8_t mapq, int n_cigar, const bam_cigar_t* cigar, int32_t mtid, int32_t mpos, int32_t isize,
               int32_t l_qseq, const char* bases, const uint8_t* quals, int32_t l_aux, const uint8_t* aux);
bam1_t* bam1_clone(const bam1_t* b);
void bam1_copy(bam1_t* dst, const bam1_t* src);

// ---- aux fields ----
// Field pointers point at the type character (two bytes after the tag)
// unless noted. Walks never leave data + data_len.
uint8_t* bam1_aux_find(const bam1_t* b, const char tag[2]);
int32_t bam1_aux_int(const uint8_t* p);
float bam1_aux_float(const uint8_t* p);
double bam1_aux_double(const uint8_t* p);
char bam1_aux_char(const uint8_t* p);
const char* bam1_aux_string(const uint8_t* p);
void bam1_aux_append(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value);
void bam1_aux_replace(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value);
void bam1_aux_remove(bam1_t* b, uint8_t* p);
int32_t bam1_remove_pg(bam1_t* b);
// Pointers to the tag (not the type) of every field, in block order.
void bam1_aux_fields(const bam1_t* b, std::vector<uint8_t*>& fields);
uint8_t* bam1_aux_trim_bibd(uint8_t* aux, int len, int* new_len, int head, int tail);
// Text of the field whose tag tag_ptr points at; snprintf-like result.
int bam1_aux_to_text(char* buf, size_t size, const uint8_t* tag_ptr);
int bam1_aux_sprint(char* buf, const uint8_t* tag_ptr);

// ---- comparison ----
int bam1_core_compare(const bam1_t* a, const bam1_t* b, bool ignore_tid, uint32_t mask);
int bam1_aux_value_compare(const uint8_t* a, const uint8_t* b);
// Tag pointers (as from bam1_aux_fields).
bool bam1_aux_tag_less(const uint8_t* a, const uint8_t* b);
int bam1_cigar_compare(const bam1_t* a, const bam1_t* b, bool normalise);
int normalized_cigar_compare(int n_a, const bam_cigar_t* cigar_a, int n_b, const bam_cigar_t* cigar_b);
int bam1_compare_full(const bam1_t* a, const bam1_t* b, int level, const std::vector<std::string>* tags,
                      int* core_result, bool ignore_tid, uint32_t mask);

// ---- header ----
bam_header_t* bam_header_dup(const bam_header_t* h);
// Frees the parts, not the structure.
void bam_header_free(bam_header_t* h);
int bam_header_compare(const bam_header_t* a, const bam_header_t* b);

// ---- diagnostics ----
const char* bam1_debug_header(bool full);
int bam1_debug_text(const bam1_t* b, char* buf, size_t size, int mode, const char* const* names, int n_names);
