// Routines over bam1_t and bam_header_t.
#include "readdata/bam.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"
#include "readdata/bamseq.h"

namespace {

// The index of a letter is its 4-bit base code: A is 1, C is 2, G is 4, T is 8 and N is 15. An
// ambiguity code is the OR of its bases, so M (A or C) is 3.
constexpr const char* kBaseLetters = "=ACMGRSVTWYHKDBN";
// Indexed by the same codes as kBaseLetters, so code 1 (A) gives T and code 2 (C) gives G.
constexpr const char* kComplementLetters = "=TGKCYWBASRDMHVN";

// Lookup tables indexed by a raw byte: two turn letters into 4-bit base codes for bam1_encode_seq,
// the third groups aux type bytes for bam1_aux_value_compare.
struct CodeTables {
  uint8_t forward[256];
  uint8_t reverse[256];
  uint8_t aux_class[256];
  CodeTables() {
    // Bytes that are not a known letter keep code 15, so unexpected input encodes as N.
    for (int i = 0; i < 256; ++i) forward[i] = reverse[i] = 15;
    for (int i = 0; i < 16; ++i) {
      unsigned char c = kBaseLetters[i];
      forward[c] = forward[tolower(c)] = i;
    }
    // Complement codes: A<->T, C<->G, M<->K, R<->Y, S, W, V<->B, H<->D.
    static const struct {
      char letter;
      uint8_t code;
    } rc[] = {{'A', 8}, {'C', 4}, {'G', 2}, {'T', 1}, {'M', 12}, {'R', 10}, {'S', 9}, {'V', 14},
              {'W', 6}, {'Y', 5}, {'H', 13}, {'K', 3}, {'D', 11}, {'B', 7}, {'=', 0}, {'N', 15}};
    for (const auto& e : rc) {
      reverse[static_cast<unsigned char>(e.letter)] = e.code;
      reverse[tolower(static_cast<unsigned char>(e.letter))] = e.code;
    }
    // Types of one class are compared by value, and types of different classes by class number.
    // The six integer types share class 1, so a 5 stored as C equals a 5 stored as i.
    for (int i = 0; i < 256; ++i) aux_class[i] = 0;
    for (const char* p = "cCsSiI"; *p; ++p) aux_class[static_cast<unsigned char>(*p)] = 1;
    aux_class[uint8_t('f')] = 2;
    aux_class[uint8_t('d')] = 3;
    aux_class[uint8_t('A')] = 4;
    aux_class[uint8_t('Z')] = 5;
    aux_class[uint8_t('H')] = 5;
  }
};
const CodeTables kTables;

// Narrows a 64-bit difference without changing its sign. 2147483647 minus -1 is 2147483648, which
// a plain cast would turn negative and so reverse a comparison.
int clamp_int(int64_t d) {
  if (d > INT_MAX) return INT_MAX;
  if (d < INT_MIN) return INT_MIN;
  return static_cast<int>(d);
}

uint32_t cigar_word(const bam_cigar_t* c, int i) { return c[i]; }

// Aux values can start at any address, so they are loaded with memcpy instead of through a cast
// pointer that may be misaligned.
inline uint16_t rd_u16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline uint32_t rd_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// ASCII upper case without the locale lookup of toupper (hot in record checks).
inline uint8_t ascii_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// Bytes of the array elements of subtype t, 0 for an unknown subtype.
int array_elem_size(uint8_t t) {
  switch (ascii_upper(t)) {
    case 'A':
    case 'C':
      return 1;
    case 'S':
      return 2;
    case 'I':
    case 'F':
      return 4;
    default:
      return 0;
  }
}

// Value sizes by aux type byte (either case): 1, 2, 4 or 8 for the fixed
// types, kString for Z and H, kArray for B, 0 for any other byte.
constexpr int8_t kString = -1, kArray = -2;
// Built at compile time, so unlike kTables it does not depend on the order of static
// initialisation.
struct AuxValueSizes {
  int8_t v[256] = {};
  constexpr AuxValueSizes() {
    const struct {
      char type;
      int8_t size;
    } sizes[] = {{'A', 1}, {'C', 1}, {'S', 2}, {'I', 4}, {'F', 4}, {'D', 8}, {'Z', kString}, {'H', kString}, {'B', kArray}};
    for (const auto& e : sizes) {
      // The second store covers the lower-case twin, 32 places on in ASCII, so a lookup needs no
      // case folding.
      v[static_cast<uint8_t>(e.type)] = e.size;
      v[static_cast<uint8_t>(e.type) + ('a' - 'A')] = e.size;
    }
  }
};
constexpr AuxValueSizes kAuxValueSizes{};

// Size of the aux field whose tag starts at p (tag, type and value), or -1
// when it does not fit before end.
int64_t aux_field_size(const uint8_t* p, const uint8_t* end) {
  // Two tag bytes and the type byte must be there before p[2] is read.
  if (end - p < 3) return -1;
  const uint8_t* v = p + 3;
  int64_t left = end - v;
  int64_t n = kAuxValueSizes.v[p[2]];
  if (n == kString) {
    // Short strings (most tags) end within a few bytes: look there first.
    const uint8_t* z = v;
    // The window ends at the block's end when fewer than 16 bytes are left, so the scan cannot run
    // past it.
    const uint8_t* near = v + std::min<int64_t>(left, 16);
    while (z < near && *z) ++z;
    // Reaching near means no NUL in the window. With 16 bytes or fewer left, the whole block has
    // then been searched and the string is unterminated.
    if (z == near) {
      if (left <= 16) return -1;
      z = static_cast<const uint8_t*>(memchr(near, 0, static_cast<size_t>(left - 16)));
      if (!z) return -1;
    }
    // The NUL counts as part of the value: the text "ab" gives 3 here and 6 as the whole field.
    n = z - v + 1;
  } else if (n == kArray) {
    // An array value opens with one subtype byte and a 32-bit element count.
    if (left < 5) return -1;
    int32_t count;
    memcpy(&count, v + 1, 4);
    // A negative count would give a negative size and send callers backwards through the block.
    if (count < 0) return -1;
    // Computed in 64 bits, because a damaged count times four can exceed 32 bits. Subtype S with
    // count 3 gives 5 + 6 = 11, so the field takes 14 bytes.
    n = 5 + static_cast<int64_t>(count) * array_elem_size(v[0]);
  }
  if (n > left) return -1;
  // The result is at least 3, so a loop that adds it to its pointer always moves forward.
  return n + 3;
}

inline const uint8_t* aux_end(const bam1_t* b) { return b->data + b->data_len; }

// Start of the aux block, clamped into the block.
inline uint8_t* aux_begin(const bam1_t* b) {
  // The block holds name, CIGAR, packed bases, qualities and aux fields, in that order. A 5-byte
  // name with 2 CIGAR ops and 7 bases puts the aux start at 5 + 8 + 4 + 7 = 24.
  int64_t off = static_cast<int64_t>(b->core.l_qname) + 4 * static_cast<int64_t>(b->core.n_cigar) +
                ((static_cast<int64_t>(b->core.l_qseq) + 1) >> 1) + b->core.l_qseq;
  // Lengths that do not fit the block yield an empty aux range, so walkers stop at once instead of
  // reading outside the data.
  if (off > b->data_len || off < 0) off = b->data_len;
  return b->data + off;
}

// Rounds a capacity up, so 100 becomes 128. Zero gives 1.
uint32_t next_pow2(uint64_t n) {
  uint64_t c = 1;
  while (c < n) c <<= 1;
  // Above 2^30 the next power of two does not fit the signed m_data field, so the capacity stops
  // at INT32_MAX.
  return c > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<uint32_t>(c);
}

// Bounded appends into a caller's buffer, keeping the full length.
struct TextOut {
  // len counts the text asked for, not the text stored, and can exceed size. As with snprintf, a
  // caller detects truncation by comparing the two.
  char* buf;
  size_t size;
  size_t len = 0;
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    // Once the buffer is full, vsnprintf gets a null pointer and size 0, which only measures the
    // text.
    char* at = len < size ? buf + len : nullptr;
    size_t room = len < size ? size - len : 0;
    int n = vsnprintf(at, room, fmt, ap);
    va_end(ap);
    if (n > 0) len += n;
  }
  void put(char c) {
    // Room is needed for the character and its NUL, so the buffer stays terminated. With size 4,
    // characters go to places 0 to 2 at most.
    if (len + 1 < size) {
      buf[len] = c;
      buf[len + 1] = 0;
    }
    // Counted even when the character was dropped, to keep len the full length.
    ++len;
  }
};

bool ignore_cigar_hardclip() {
  // The environment is read once, on the first call, so later changes have no effect. Any value
  // counts, even an empty one.
  static const bool set = getenv("ignore_cigar_hardclip") != nullptr;
  return set;
}

// Rewrites a CIGAR so that equivalent alignments compare equal: M, = and X all become M, and
// neighbours are merged. For example 10=1X5= becomes 16M. Other ops are copied as they are.
void normalise_cigar(int n, const bam_cigar_t* c, std::vector<uint32_t>& out) {
  out.clear();
  for (int i = 0; i < n; ++i) {
    uint32_t w = c[i];
    uint32_t op = bam_cigar_op(w);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
      uint32_t len = bam_cigar_oplen(w);
      // out receives M ops only from this branch, so an M at its end is the run being built.
      if (!out.empty() && bam_cigar_op(out.back()) == BAM_CMATCH) {
        out.back() = bam_cigar_gen(bam_cigar_oplen(out.back()) + len, BAM_CMATCH);
      } else {
        out.push_back(bam_cigar_gen(len, BAM_CMATCH));
      }
    } else {
      out.push_back(w);
    }
  }
  // Strips at most one hard clip from each end, so 5H10M compares equal to 10M. The second
  // emptiness test is needed because the first erase may have removed the only op.
  if (ignore_cigar_hardclip()) {
    if (!out.empty() && bam_cigar_op(out.front()) == BAM_CHARD_CLIP) out.erase(out.begin());
    if (!out.empty() && bam_cigar_op(out.back()) == BAM_CHARD_CLIP) out.pop_back();
  }
}

}  // namespace

// ---------------------------------------------------------------- life cycle

bam1_t* bam1_init() { return static_cast<bam1_t*>(calloc(1, sizeof(bam1_t))); }

// Releases both the record and its data block, so both must come from the malloc family, as
// bam1_init, bam1_reserve and bam1_clone arrange. Null is accepted.
void bam1_free(bam1_t* b) {
  if (!b) return;
  free(b->data);
  free(b);
}

// Makes room for n bytes in total, not n more, and leaves data_len alone. It may move the block,
// so pointers into it, such as those from bam1_aux_find, must be taken again afterwards.
int bam1_reserve(bam1_t* b, int32_t n) {
  if (n <= b->m_data && (b->data || n == 0)) return 0;
  if (n < 0) return -1;
  // Growing to a power of two keeps a series of small appends from reallocating each time.
  uint32_t cap = next_pow2(static_cast<uint64_t>(n ? n : 1));
  void* p = realloc(b->data, cap);
  // When realloc fails the old block is still valid and still owned by b, which is why b->data is
  // assigned only after this test.
  if (!p) return -1;
  b->data = static_cast<uint8_t*>(p);
  b->m_data = static_cast<int32_t>(cap);
  return 0;
}

// Checks that the lengths in the record agree with its data block, then walks the aux fields.
// Returns 0 when they do and -1 otherwise. field is optional and receives the place of tag, or
// null.
int bam1_validate(const bam1_t* b, const char tag[2], const uint8_t** field) {
  if (field) *field = nullptr;
  const bam1_core_t& c = b->core;
  // l_qname counts the closing NUL, so even an empty name has length 1.
  if (b->data_len < 0 || c.l_qname < 1 || c.l_qseq < 0 || b->l_aux < 0) return -1;
  if (b->data_len > 0 && !b->data) return -1;
  // Summed in 64 bits so that damaged lengths cannot wrap round to a plausible total.
  int64_t fixed = static_cast<int64_t>(c.l_qname) + 4 * static_cast<int64_t>(c.n_cigar) +
                  ((static_cast<int64_t>(c.l_qseq) + 1) >> 1) + c.l_qseq;
  // The parts must fill the block exactly. bam1_validate_aux depends on this, because it finds its
  // start by going back l_aux bytes from the end.
  if (fixed > b->data_len || fixed + b->l_aux != b->data_len) return -1;
  // The name ends in NUL; anything after its first NUL must be padding.
  if (b->data[c.l_qname - 1] != 0) return -1;
  // The search cannot fail, since the last byte of the name was just seen to be NUL.
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(b->data, 0, c.l_qname));
  for (const uint8_t* q = nul; q < b->data + c.l_qname; ++q)
    if (*q) return -1;
  return bam1_validate_aux(b, tag, field);
}

// Walks the aux block and fails on the first field that does not fit. It relies on data_len and
// l_aux being consistent, which bam1_validate checks first.
int bam1_validate_aux(const bam1_t* b, const char tag[2], const uint8_t** field) {
  if (field) *field = nullptr;
  const uint8_t* end = b->data + b->data_len;
  const uint8_t* p = end - b->l_aux;
  const uint8_t* found = nullptr;
  while (p < end) {
    int64_t n = aux_field_size(p, end);
    if (n < 0) return -1;
    // The first of several equal tags wins. The result points at the type byte, the form that
    // bam1_aux_int and its siblings take. tag is read only when field is given.
    if (field && !found && p[0] == static_cast<uint8_t>(tag[0]) && p[1] == static_cast<uint8_t>(tag[1])) found = p + 2;
    p += n;
  }
  // Stored only after the whole block has passed, so a failed check leaves the caller with null.
  if (field) *field = found;
  return 0;
}

// ---------------------------------------------------------------- geometry

int32_t bam1_end_pos(const bam1_t* b, const bam_cigar_t* cigar) {
  // end is exclusive and grows in 64 bits, so long CIGARs cannot overflow before the cap at the
  // return.
  int64_t pos = b->core.pos, end = pos;
  int n = b->core.n_cigar;
  for (int k = 0; k < n; ++k) {
    uint32_t w = cigar_word(cigar, k);
    uint32_t op = bam_cigar_op(w);
    int64_t len = bam_cigar_oplen(w);
    // A back op moves the end back over the reference covered by the last len query bases. In
    // 10M2D5M8B4M at position 0, the end is 17 before the 8B. Going back takes 5M, 2D and 3 of the
    // 10M, which is 10 reference bases, so the end becomes 7, and 4M makes it 11.
    if (op == BAM_CBACK) {
      // A back op in last place has nothing after it to reposition, so it leaves the end alone.
      if (k == n - 1) break;
      // u counts the query bases passed on the way back, v the reference bases.
      int64_t u = 0, v = 0;
      int j = k - 1;
      for (; j >= 0; --j) {
        uint32_t wj = cigar_word(cigar, j);
        int t = bam_cigar_type(bam_cigar_op(wj));
        int64_t lj = bam_cigar_oplen(wj);
        // Bit 1 of the op type means the op consumes query, bit 2 that it consumes reference.
        if (t & 1) {
          if (u + lj >= len) {
            // Only the part of this op that is still needed counts, here len - u bases.
            if (t & 2) v += len - u;
            break;
          }
          u += lj;
        }
        if (t & 2) v += lj;
      }
      // When the ops run out before len query bases are found, the end falls back to the start of
      // the record.
      end = j < 0 ? pos : end - v;
    } else if (bam_cigar_type(op) & 2) {
      end += len;
    }
  }
  return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
}

// The exclusive end of the record. Without a CIGAR it is taken to cover one base, so position 100
// ends at 101.
int32_t bam1_end(const bam1_t* b) {
  if (b->core.n_cigar) return bam1_end_pos(b, bam1_cigar(b));
  int64_t end = int64_t(b->core.pos) + 1;
  return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
}

// Adds up the ops that consume query: 5S10M2D3I gives 5 + 10 + 3 = 18.
int32_t cigar_query_length(const bam_cigar_t* cigar, int n_cigar) {
  int64_t s = 0;
  for (int i = 0; i < n_cigar; ++i) {
    uint32_t w = cigar_word(cigar, i);
    if (bam_cigar_type(bam_cigar_op(w)) & 1) s += bam_cigar_oplen(w);
  }
  return static_cast<int32_t>(s);
}

int32_t bam1_query_length(const bam1_t* b, const bam_cigar_t* cigar) {
  return cigar_query_length(cigar, b->core.n_cigar);
}

// Adds up the ops that consume reference: 5S10M2D3I gives 10 + 2 = 12.
int32_t cigar_ref_length(const bam_cigar_t* cigar, int n_cigar) {
  int64_t s = 0;
  for (int i = 0; i < n_cigar; ++i) {
    uint32_t w = cigar_word(cigar, i);
    if (bam_cigar_type(bam_cigar_op(w)) & 2) s += bam_cigar_oplen(w);
  }
  return static_cast<int32_t>(s);
}

int32_t bam1_ref_length(const bam1_t* b, const bam_cigar_t* cigar) {
  return cigar_ref_length(cigar, b->core.n_cigar);
}

// Returns a set of BAM_CIGAR_CHECK bits, 0 for a sound CIGAR. An empty CIGAR is answered at once
// with a fixed value, so callers that test single bits must look at n_cigar too.
int bam1_cigar_check(const bam1_t* b, const bam_cigar_t* cigar) {
  int n = b->core.n_cigar;
  if (n == 0) return b->core.l_qseq > 0 ? 11 : 10;
  if (n == 1) {
    // One aligned block (most short reads): sound, its length the query's
    // or not, as the walk below finds.
    const uint32_t w = cigar_word(cigar, 0), op = bam_cigar_op(w), len = bam_cigar_oplen(w);
    // A zero length does not take this short cut, so that the walk can mark it as bad.
    if ((op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) && len > 0)
      return static_cast<int64_t>(len) != b->core.l_qseq ? BAM_CIGAR_CHECK_LENGTH : 0;
  }
  auto is_body = [](uint32_t op) {
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL ||
           op == BAM_CDIFF;
  };
  auto is_clip = [](uint32_t op) { return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP; };
  int bits = 0;
  bool bad = false, any_body = false;
  int clips = 0;
  for (int k = 0; k < n; ++k) {
    uint32_t w = cigar_word(cigar, k);
    uint32_t op = bam_cigar_op(w);
    bool first = k == 0, last = k == n - 1;
    // 0xFF stands for a missing neighbour. It is neither a body op nor a clip, so the neighbour
    // tests below need no extra bounds checks.
    uint32_t prev = first ? 0xFF : bam_cigar_op(cigar_word(cigar, k - 1));
    uint32_t next = last ? 0xFF : bam_cigar_op(cigar_word(cigar, k + 1));
    if (bam_cigar_oplen(w) == 0) bad = true;
    if (is_body(op)) any_body = true;
    switch (op) {
      case BAM_CSOFT_CLIP:
        ++clips;
        // A soft clip away from the ends is accepted only beside a hard clip: 5H3S10M passes,
        // 10M3S10M does not.
        if (!first && !last && prev != BAM_CHARD_CLIP && next != BAM_CHARD_CLIP) bad = true;
        break;
      case BAM_CHARD_CLIP:
        ++clips;
        // A hard clip may only be the first or the last op.
        if (!first && !last) bad = true;
        break;
      case BAM_CREF_SKIP:
        bits |= BAM_CIGAR_CHECK_NSKIP;
        break;
      case BAM_CPAD:
        // Padding needs a body op after it, and before it either a body op or the start of the
        // CIGAR.
        if (last || !(first || is_body(prev)) || !is_body(next)) bad = true;
        break;
      case BAM_CDEL:
        // A deletion must lie inside the alignment, not at an end or against a clip. Looking only
        // at the previous op is enough for neighbouring indels, because the later one of the pair
        // always reports them.
        if (first || last || is_clip(prev) || is_clip(next) || prev == BAM_CINS || prev == BAM_CDEL) bad = true;
        break;
      case BAM_CINS:
        // Unlike a deletion, an insertion may open or close the CIGAR or touch a clip.
        if (!first && (prev == BAM_CINS || prev == BAM_CDEL)) bad = true;
        break;
      default:
        if (op > 9) bits |= BAM_CIGAR_CHECK_LENGTH;
        break;
    }
  }
  // Needs at least one body op, so clips and padding alone do not count as an alignment.
  if (!any_body || clips == n) bad = true;
  if (bad) bits |= BAM_CIGAR_CHECK_BAD;
  if (cigar_query_length(cigar, n) != b->core.l_qseq) bits |= BAM_CIGAR_CHECK_LENGTH;
  // Ops such as 10S20I leave no base on the reference.
  if (cigar_ref_length(cigar, n) == 0) bits |= BAM_CIGAR_CHECK_NOREF;
  return bits;
}

// Condenses the record's oddities into the BAM_XF bits. The CIGAR is checked only for mapped
// records, so an unmapped one gets none of the bits that come from that check.
uint8_t bam1_ext_flags(const bam1_t* b) {
  const bam1_core_t& c = b->core;
  uint8_t x = 0;
  bool mapped = !(c.flag & BAM_FUNMAP);
  int check = mapped ? bam1_cigar_check(b, bam1_cigar(b)) : 0;
  if ((c.flag & BAM_FPAIRED) && !(c.flag & BAM_FMUNMAP) && c.mtid != c.tid) x |= BAM_XF_BADMATE;
  // The n_cigar test keeps the fixed value returned for an empty CIGAR from being read as a length
  // mismatch.
  if ((mapped && c.pos < 0) || c.l_qseq == 0 || (c.n_cigar > 0 && (check & BAM_CIGAR_CHECK_LENGTH)))
    x |= BAM_XF_MALFORMED;
  if (c.qual == 255) x |= BAM_XF_NOMAPQUAL;
  if (c.qual == 0) x |= BAM_XF_ZEROMAPQUAL;
  if (check & BAM_CIGAR_CHECK_BAD) x |= BAM_XF_BADCIGAR;
  if (check & BAM_CIGAR_CHECK_NSKIP) x |= BAM_XF_NCIGAR;
  if (check & BAM_CIGAR_CHECK_NOREF) x |= BAM_XF_ZEROREFLEN;
  return x;
}

// Writes one character per bit, highest bit first, with '-' for a clear bit. out must hold 24
// bytes, since a flag of 0x10000 or more takes 23 characters and the NUL.
void read_flags_to_text(uint32_t flag, char* out) {
  int n = flag < 0x10000 ? 12 : 23;
  for (int i = 0; i < n; ++i) {
    int bit = n - 1 - i;
    out[i] = (flag >> bit) & 1 ? READ_FLAG_LETTERS[bit] : '-';
  }
  out[n] = 0;
}

namespace {
// Indexed by bit number, in step with READ_FLAG_LETTERS. Bits 12 to 15 have no name, and
// print_read_flag_table skips them.
const char* const kReadFlagNames[23] = {"paired",
                                        "Proper pair",
                                        "unmap",
                                        "mate Unmap",
                                        "reverse",
                                        "mate Reverse",
                                        "read1",
                                        "read2",
                                        "secondary",
                                        "QC failure",
                                        "dup",
                                        "Supplementary",
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        "badmate",
                                        "Malformed-Ncigar",
                                        "nomapqual",
                                        "zeromapqual",
                                        "badCigar",
                                        "Ncigar",
                                        "zeroreflen"};
}  // namespace

// Null comes back for the unnamed bits 12 to 15 as well as for numbers out of range.
const char* read_flag_name(int bit) { return bit >= 0 && bit < 23 ? kReadFlagNames[bit] : nullptr; }

void print_read_flag_table(bool extended) {
  const char* const* names = kReadFlagNames;
  fprintf(stderr, "-------------------------\n");
  fprintf(stderr, "abbr\tflag\tdescr\n");
  int n = extended ? 23 : 12;
  for (int i = 0; i < n; ++i) {
    if (!names[i]) continue;
    fprintf(stderr, "%c\t0x%x\t%s\n", READ_FLAG_LETTERS[i], 1u << i, names[i]);
  }
}

// Does not allocate: the result is either an entry of names or a literal, so the caller must not
// free it. names is not read when n_names is 0.
const char* bam_tid_name(const char* const* names, int n_names, int tid) {
  if (tid < 0) return "*";
  if (tid < n_names) return names[tid];
  return "INVALID_TID";
}

// Signed distance between the 5' ends of two reads, counting both end bases, from the view of read
// 1. A forward read at 100 and a reverse read ending at 300 give 299 - 100 + 1 = 200, and swapping
// the reads gives -200.
int32_t insert_size(int32_t tid1, uint32_t flag1, int32_t start1, int32_t end1, int32_t tid2, uint32_t flag2,
                    int32_t start2, int32_t end2) {
  if (tid1 != tid2 || (flag1 & BAM_FUNMAP) || (flag2 & BAM_FUNMAP)) return 0;
  // The 5' end of a reverse read is its last base, which is end - 1 because the end is exclusive.
  int64_t p1 = (flag1 & BAM_FREVERSE) ? static_cast<int64_t>(end1) - 1 : start1;
  int64_t p2 = (flag2 & BAM_FREVERSE) ? static_cast<int64_t>(end2) - 1 : start2;
  if (p2 > p1) return static_cast<int32_t>(p2 - p1 + 1);
  if (p2 < p1) return static_cast<int32_t>(p2 - p1 - 1);
  // Equal 5' ends give 0, not 1.
  return 0;
}

int32_t bam1_insert_size(const bam1_t* b1, const bam1_t* b2) {
  int32_t e1 = bam1_end(b1);
  int32_t e2 = bam1_end(b2);
  return insert_size(b1->core.tid, b1->core.flag, b1->core.pos, e1, b2->core.tid, b2->core.flag, b2->core.pos, e2);
}

// Makes the mate bits of each flag repeat the other read's own unmapped and reverse bits, setting
// or clearing as needed. The bits read are never among those written, so the order of the four
// calls does not matter.
void bam1_sync_mate_flags(uint32_t& flag1, uint32_t& flag2) {
  auto sync = [](uint32_t& dst, uint32_t dst_bit, uint32_t src, uint32_t src_bit) {
    bool want = (src & src_bit) != 0;
    if (((dst & dst_bit) != 0) != want) dst ^= dst_bit;
  };
  sync(flag2, BAM_FMUNMAP, flag1, BAM_FUNMAP);
  sync(flag1, BAM_FMUNMAP, flag2, BAM_FUNMAP);
  sync(flag2, BAM_FMREVERSE, flag1, BAM_FREVERSE);
  sync(flag1, BAM_FMREVERSE, flag2, BAM_FREVERSE);
}

// Finds the smallest bin of the BAM index scheme that holds the whole range [beg, end). 100000 to
// 100100 lies in one 16 kb window, number 6, and gets 4681 + 6 = 4687. 16000 to 17000 crosses a 16
// kb border and moves up to 585.
uint16_t bam1_compute_bin(int32_t tid, int32_t beg, int32_t end) {
  if (tid < 0) return BAM_UNMAPPED_BIN;
  // The last base covered is end - 1. Using end itself would push a read that stops exactly at a
  // window border into a larger bin.
  int64_t b = beg, e = static_cast<int64_t>(end) - 1;
  if ((b >> 14) == (e >> 14)) return static_cast<uint16_t>(4681 + (b >> 14));
  if ((b >> 17) == (e >> 17)) return static_cast<uint16_t>(585 + (b >> 17));
  if ((b >> 20) == (e >> 20)) return static_cast<uint16_t>(73 + (b >> 20));
  if ((b >> 23) == (e >> 23)) return static_cast<uint16_t>(9 + (b >> 23));
  if ((b >> 26) == (e >> 26)) return static_cast<uint16_t>(1 + (b >> 26));
  // Bin 0 spans everything, for ranges that cross a border at each finer level.
  return 0;
}

// ---------------------------------------------------------------- sequence

namespace {

// The two letters of each packed byte (high nibble first).
struct PairLetters {
  // Byte 0x18 gives "AT", so decoding costs one lookup for two bases.
  char v[256][2];
  PairLetters() {
    for (int b = 0; b < 256; ++b) {
      v[b][0] = kBaseLetters[b >> 4];
      v[b][1] = kBaseLetters[b & 0xF];
    }
  }
};
const PairLetters kPairLetters;

}  // namespace

namespace bamseq {

void decodeScalar(int len, const uint8_t* packed, char* out) {
  // Two bases per packed byte.
  const int pairs = len / 2;
  for (int i = 0; i < pairs; ++i) memcpy(out + 2 * i, kPairLetters.v[packed[i]], 2);
  // An odd last base sits alone in the high half of its byte, and the low half is ignored.
  if (len & 1) out[len - 1] = kBaseLetters[packed[pairs] >> 4];
}

const simd::Kernels<DecodeFn>& decodeKernels() {
  static const simd::Kernels<DecodeFn> table{decodeScalar, PELMORIX_SIMD_X86(decodeSse41), nullptr, PELMORIX_SIMD_NEON(decodeNeon)};
  return table;
}

}  // namespace bamseq

// Writes exactly len letters and no NUL, so a caller that wants a C string must add one.
void bam1_decode_seq(int len, const uint8_t* packed, char* out, bool reverse) {
  if (!reverse) {
    // The kernel is picked once, on the first forward decode, and kept for the life of the
    // process.
    static const bamseq::DecodeFn decode = bamseq::decodeKernels().best();
    if (len > 0) decode(len, packed, out);
  } else {
    // Filled from the back, because the first packed base becomes the last letter of the reverse
    // strand.
    for (int i = 0; i < len; ++i) out[len - 1 - i] = kComplementLetters[bam1_seqi(packed, i)];
  }
}

// Fills (len + 1) / 2 bytes of packed and leaves it untouched when len is not positive.
void bam1_encode_seq(int len, uint8_t* packed, const char* letters, bool reverse) {
  if (len <= 0) return;
  // Two letters a byte, each byte written once; base i of the reverse
  // complement is the complement of letter len - 1 - i.
  const unsigned char* l = reinterpret_cast<const unsigned char*>(letters);
  const int pairs = len >> 1;
  if (!reverse) {
    const uint8_t* t = kTables.forward;
    // The first letter of a pair goes into the high half: "ACG" becomes 0x12 and then 0x40.
    for (int k = 0; k < pairs; ++k) packed[k] = static_cast<uint8_t>(t[l[2 * k]] << 4 | t[l[2 * k + 1]]);
    // The unused low half of the last byte is set to 0, so equal sequences also have equal bytes,
    // as the memcmp in bam1_compare_full needs.
    if (len & 1) packed[pairs] = static_cast<uint8_t>(t[l[len - 1]] << 4);
  } else {
    const uint8_t* t = kTables.reverse;
    // Pairs are taken from the end of the letters: "ACG" becomes 0x24 and then 0x80, which reads
    // CGT.
    for (int k = 0; k < pairs; ++k)
      packed[k] = static_cast<uint8_t>(t[l[len - 1 - 2 * k]] << 4 | t[l[len - 2 - 2 * k]]);
    if (len & 1) packed[pairs] = static_cast<uint8_t>(t[l[0]] << 4);
  }
}

// ---------------------------------------------------------------- set-up and copies

int bam1_setup(bam1_t* b, const char* name, int name_len, uint16_t flag, int32_t tid, int32_t pos, int32_t end,
               uint8_t mapq, int n_cigar, const bam_cigar_t* cigar, int32_t mtid, int32_t mpos, int32_t isize,
               int32_t l_qseq, const char* bases, const uint8_t* quals, int32_t l_aux, const uint8_t* aux) {
  // Counts that the record's fields cannot carry would leave it inconsistent.
  if (name_len < 0 || name_len > 254 || n_cigar < 0 || n_cigar > 65535 || l_qseq < 0 || l_aux < 0) return -1;
  // Added in 64 bits, since the parts together can pass INT32_MAX even when each one fits.
  int64_t len = static_cast<int64_t>(name_len) + 1 + 4 * static_cast<int64_t>(n_cigar) +
                ((static_cast<int64_t>(l_qseq) + 1) >> 1) + l_qseq + l_aux;
  if (len > INT32_MAX) return -1;
  // Reserved before any field is written, so a failure leaves the record's contents as they were.
  if (bam1_reserve(b, static_cast<int32_t>(len)) < 0) return -1;
  bam1_core_t& c = b->core;
  c.tid = tid;
  c.pos = pos;
  b->l_aux = l_aux;
  b->data_len = static_cast<int32_t>(len);
  // end serves only to compute the bin and is not stored.
  c.bin = bam1_compute_bin(tid, pos, end);
  // Fits a byte, as name_len is at most 254.
  c.l_qname = static_cast<uint8_t>(name_len + 1);
  c.l_qseq = l_qseq;
  c.mtid = mtid;
  c.mpos = mpos;
  c.qual = mapq;
  c.flag = flag;
  c.n_cigar = static_cast<uint16_t>(n_cigar);
  c.isize = isize;
  uint8_t* p = b->data;
  // The name may be shorter than name_len. "r1" with name_len 4 is stored as two letters and three
  // NULs, the padding that bam1_validate accepts.
  size_t nl = name ? strnlen(name, name_len) : 0;
  memcpy(p, name, nl);
  memset(p + nl, 0, name_len + 1 - nl);
  p += name_len + 1;
  if (n_cigar) memcpy(p, cigar, 4 * static_cast<size_t>(n_cigar));
  p += 4 * static_cast<size_t>(n_cigar);
  size_t packed = (static_cast<size_t>(l_qseq) + 1) >> 1;
  // Missing bases still take up their space, filled with code 0, so the offsets of the later parts
  // hold.
  if (bases)
    bam1_encode_seq(l_qseq, p, bases, false);
  else
    memset(p, 0, packed);
  p += packed;
  // Missing qualities are filled with 0xFF, the BAM mark for absent qualities.
  if (quals)
    memcpy(p, quals, l_qseq);
  else
    memset(p, 0xFF, l_qseq);
  p += l_qseq;
  if (l_aux) memcpy(p, aux, l_aux);
  return 0;
}

// Returns an independent record that the caller releases with bam1_free, or null when memory runs
// out.
bam1_t* bam1_clone(const bam1_t* b) {
  bam1_t* r = bam1_init();
  if (!r) return nullptr;
  r->core = b->core;
  r->l_aux = b->l_aux;
  r->data_len = b->data_len;
  // The copy has no spare capacity, so a first append to it reallocates.
  r->m_data = b->data_len;
  // The cached end is dropped here, whereas bam1_copy carries it over.
  r->cached_end = 0;
  if (b->data_len > 0) {
    r->data = static_cast<uint8_t*>(malloc(b->data_len));
    if (!r->data) {
      free(r);
      return nullptr;
    }
    memcpy(r->data, b->data, b->data_len);
  }
  return r;
}

void bam1_copy(bam1_t* dst, const bam1_t* src) {
  // A self copy would hand memcpy overlapping ranges.
  if (dst == src) return;
  // The buffer of dst is reused when large enough, which spares an allocation when one record is
  // refilled many times.
  if (dst->m_data < src->data_len) bam1_reserve(dst, src->data_len);
  if (src->data_len > 0) memcpy(dst->data, src->data, src->data_len);
  dst->core = src->core;
  dst->l_aux = src->l_aux;
  dst->data_len = src->data_len;
  dst->cached_end = src->cached_end;
}

// ---------------------------------------------------------------- aux fields

uint8_t* bam1_aux_find(const bam1_t* b, const char tag[2]) {
  // Returns a pointer to the type byte of the first field with this tag, or null. It points into
  // the record and goes stale when the block moves or an earlier field changes size.
  if (!b->data) return nullptr;
  uint8_t* p = aux_begin(b);
  const uint8_t* end = aux_end(b);
  while (p < end) {
    int64_t n = aux_field_size(p, end);
    // The size is checked before the tag, so a field that is returned lies wholly inside the
    // block. Damage hides the fields behind it.
    if (n < 0) return nullptr;
    if (p[0] == static_cast<uint8_t>(tag[0]) && p[1] == static_cast<uint8_t>(tag[1])) return p + 2;
    p += n;
  }
  return nullptr;
}

// Takes the type byte's address, as bam1_aux_find returns it. Null and non-integer types give 0,
// so test the pointer itself to tell a missing tag from a stored zero.
int32_t bam1_aux_int(const uint8_t* p) {
  if (!p) return 0;
  switch (*p) {
    case 'c':
      return static_cast<int8_t>(p[1]);
    case 'C':
      return p[1];
    case 's':
      return static_cast<int16_t>(rd_u16(p + 1));
    case 'S':
      return rd_u16(p + 1);
    case 'i':
    case 'I':
      return static_cast<int32_t>(rd_u32(p + 1));
    default:
      return 0;
  }
}

// Accepts type f alone. A value stored as d or as an integer gives 0 and is not converted.
float bam1_aux_float(const uint8_t* p) {
  if (!p || *p != 'f') return 0;
  float f;
  memcpy(&f, p + 1, 4);
  return f;
}

double bam1_aux_double(const uint8_t* p) {
  if (!p || *p != 'd') return 0;
  double d;
  memcpy(&d, p + 1, 8);
  return d;
}

char bam1_aux_char(const uint8_t* p) {
  if (!p || *p != 'A') return 0;
  return static_cast<char>(p[1]);
}

// The text is not copied: it lives in the record and stays valid only as long as the field does.
const char* bam1_aux_string(const uint8_t* p) {
  if (!p || (*p != 'Z' && *p != 'H')) return nullptr;
  return reinterpret_cast<const char*>(p + 1);
}

// Adds the field without looking for an equal tag; bam1_aux_replace does that. For Z and H, len
// must include the NUL. value must not point into b, whose block may move. When the field does not
// fit, b stays unchanged.
void bam1_aux_append(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value) {
  int64_t need = static_cast<int64_t>(b->data_len) + len + 3;
  if (len < 0 || need > INT32_MAX) return;
  if (bam1_reserve(b, static_cast<int32_t>(need)) < 0) return;
  // Taken after the reserve, which may have moved the block.
  uint8_t* p = b->data + b->data_len;
  p[0] = tag[0];
  p[1] = tag[1];
  p[2] = type;
  if (len) memcpy(p + 3, value, len);
  b->l_aux += len + 3;
  b->data_len += len + 3;
}

// Overwrites the first field with this tag in place, or appends one when there is none, so the
// order of the fields is kept.
void bam1_aux_replace(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value) {
  uint8_t* p = bam1_aux_find(b, tag);
  if (!p) {
    bam1_aux_append(b, tag, type, len, value);
    return;
  }
  if (len < 0) return;
  // Kept as an offset because bam1_reserve may move the block and leave p dangling.
  int64_t field = p - 2 - b->data;
  int64_t old_size = aux_field_size(p - 2, aux_end(b));
  // Change in the record's size. Replacing the text "abc" (7 bytes in all) by a 2-byte value (5 in
  // all) gives -2.
  int64_t diff = static_cast<int64_t>(len) + 3 - old_size;
  if (static_cast<int64_t>(b->data_len) + diff > INT32_MAX) return;
  int32_t new_len = static_cast<int32_t>(b->data_len + diff);
  if (diff > 0 && bam1_reserve(b, new_len) < 0) return;
  uint8_t* f = b->data + field;
  int64_t tail = b->data_len - (field + old_size);
  // The later fields are moved before the new value is written, since a longer value would
  // overwrite them. The ranges can overlap, hence memmove. The two tag bytes stay as they are.
  memmove(f + len + 3, f + old_size, tail);
  f[2] = type;
  if (len) memcpy(f + 3, value, len);
  b->l_aux += static_cast<int32_t>(diff);
  b->data_len = new_len;
}

// p is a type byte pointer from bam1_aux_find. Pointers to later fields are wrong after this,
// because those fields move down.
void bam1_aux_remove(bam1_t* b, uint8_t* p) {
  if (!p) return;
  uint8_t* f = p - 2;
  const uint8_t* end = aux_end(b);
  // A pointer outside the aux block is ignored, so the name, bases and qualities cannot be cut.
  if (f < aux_begin(b) || f >= end) return;
  int64_t size = aux_field_size(f, end);
  // When the field cannot be measured, everything from it to the end of the block goes.
  if (size < 0) size = end - f;
  memmove(f, f + size, end - (f + size));
  b->l_aux -= static_cast<int32_t>(size);
  b->data_len -= static_cast<int32_t>(size);
}

// Removes the first PG field and returns the new data length, or 0 when there was none.
int32_t bam1_remove_pg(bam1_t* b) {
  uint8_t* p = bam1_aux_find(b, "PG");
  if (!p) return 0;
  bam1_aux_remove(b, p);
  return b->data_len;
}

// Collects pointers to the tags, not to the type bytes, so add 2 before calling the value
// functions. Fields ahead of a damaged one are kept.
void bam1_aux_fields(const bam1_t* b, std::vector<uint8_t*>& fields) {
  fields.clear();
  if (!b->data) return;
  uint8_t* p = aux_begin(b);
  const uint8_t* end = aux_end(b);
  while (p < end) {
    int64_t n = aux_field_size(p, end);
    if (n < 0) break;
    fields.push_back(p);
    p += n;
  }
}

// Cuts head and tail characters from the BI and BD strings. The result is either aux itself, when
// there is nothing to cut or no memory, or a new block that the caller must free. new_len is set
// only with a new block, so compare the pointers first.
uint8_t* bam1_aux_trim_bibd(uint8_t* aux, int len, int* new_len, int head, int tail) {
  const uint8_t* end = aux + (len > 0 ? len : 0);
  auto is_bibd = [](const uint8_t* f) {
    return f[0] == 'B' && (f[1] == 'I' || f[1] == 'D') && (f[2] == 'Z' || f[2] == 'H');
  };
  bool any = false;
  // A first pass looks for such a field, so the usual block without one costs no allocation.
  for (const uint8_t* p = aux; p < end;) {
    int64_t n = aux_field_size(p, end);
    if (n < 0) break;
    if (is_bibd(p)) {
      any = true;
      break;
    }
    p += n;
  }
  if (!any) return aux;
  if (head < 0) head = 0;
  if (tail < 0) tail = 0;
  // len bytes are enough, because no field gets longer.
  uint8_t* out = static_cast<uint8_t*>(malloc(len));
  if (!out) return aux;
  uint8_t* o = out;
  const uint8_t* p = aux;
  while (p < end) {
    int64_t n = aux_field_size(p, end);
    if (n < 0) {
      // A damaged tail is kept as it is.
      memcpy(o, p, end - p);
      o += end - p;
      break;
    }
    if (is_bibd(p)) {
      // n also counts the three header bytes and the NUL. A 10-character string has n = 14, and
      // with head 2 and tail 3 it keeps 5 characters.
      int64_t slen = n - 4;  // characters before the NUL
      int64_t keep = slen - head - tail;
      memcpy(o, p, 3);
      o += 3;
      // When the cuts use up the whole string, the field stays with an empty value.
      if (keep > 0) {
        memcpy(o, p + 3 + head, keep);
        o += keep;
      }
      *o++ = 0;
    } else {
      memcpy(o, p, n);
      o += n;
    }
    p += n;
  }
  *new_len = static_cast<int>(o - out);
  return out;
}

namespace {
// Takes the address of the tag, not of the type byte. The return value is the full length as from
// snprintf, so it can exceed size. An unknown type returns 0 and leaves buf unwritten.
int aux_text(char* buf, size_t size, const uint8_t* t) {
  char a = static_cast<char>(t[0]), b = static_cast<char>(t[1]);
  const uint8_t* p = t + 2;
  switch (*p) {
    case 'A':
      return snprintf(buf, size, "%c%c:%c:%c", a, b, 'A', static_cast<char>(p[1]));
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'i':
    case 'I':
      // Integers of each width print as type i.
      return snprintf(buf, size, "%c%c:i:%d", a, b, bam1_aux_int(p));
    case 'f':
      return snprintf(buf, size, "%c%c:%c:%f", a, b, 'f', static_cast<double>(bam1_aux_float(p)));
    case 'd':
      return snprintf(buf, size, "%c%c:%c:%lf", a, b, 'd', bam1_aux_double(p));
    case 'Z':
    case 'H':
      return snprintf(buf, size, "%c%c:%c:%s", a, b, static_cast<char>(*p), reinterpret_cast<const char*>(p + 1));
    case 'B':
      return snprintf(buf, size, "%c%c:%c:-", a, b, 'B');
    default:
      return 0;
  }
}
}  // namespace

int bam1_aux_to_text(char* buf, size_t size, const uint8_t* tag_ptr) { return aux_text(buf, size, tag_ptr); }

int bam1_aux_sprint(char* buf, const uint8_t* tag_ptr) { return aux_text(buf, INT_MAX, tag_ptr); }

// ---------------------------------------------------------------- comparison

int bam1_core_compare(const bam1_t* a, const bam1_t* b, bool ignore_tid, uint32_t mask) {
  const bam1_core_t& x = a->core;
  const bam1_core_t& y = b->core;
  // Compared as unsigned, so tid -1 becomes the largest value and records without a reference sort
  // last.
  if (!ignore_tid && x.tid != y.tid)
    return static_cast<uint32_t>(x.tid) < static_cast<uint32_t>(y.tid) ? -1 : 1;
  if (x.pos != y.pos) return clamp_int(static_cast<int64_t>(x.pos) - y.pos);
  // At one position, forward reads come before reverse ones.
  if ((x.flag ^ y.flag) & BAM_FREVERSE) return (x.flag & BAM_FREVERSE) ? 1 : -1;
  int r = strcmp(bam1_qname(a), bam1_qname(b));
  if (r) return r;
  // Bits set in mask are left out of the comparison. Flags have 16 bits, which leaves the top bits
  // of mask free as switches.
  r = static_cast<int>(x.flag & ~mask) - static_cast<int>(y.flag & ~mask);
  if (r) return r;
  r = static_cast<int>(x.qual) - static_cast<int>(y.qual);
  if (r) return r;
  if (x.mtid != y.mtid) return static_cast<uint32_t>(x.mtid) < static_cast<uint32_t>(y.mtid) ? -1 : 1;
  // This bit of mask leaves out the mate position and the insert size.
  if (!(mask & 0x10000000u)) {
    if (x.mpos != y.mpos) return clamp_int(static_cast<int64_t>(x.mpos) - y.mpos);
    if (x.isize != y.isize) return clamp_int(static_cast<int64_t>(x.isize) - y.isize);
  }
  // This bit of mask leaves out the bin.
  if (mask & 0x20000000u) return 0;
  return static_cast<int>(x.bin) - static_cast<int>(y.bin);
}

namespace {
// Integer value of an aux field by its own type (I unsigned).
int64_t aux_int64(const uint8_t* p) {
  // bam1_aux_int would turn a large unsigned value negative: 3000000000 would become -1294967296.
  if (*p == 'I') return rd_u32(p + 1);
  return bam1_aux_int(p);
}
}  // namespace

int bam1_aux_value_compare(const uint8_t* a, const uint8_t* b) {
  // A missing field sorts before a present one, and two missing fields are equal.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  int ca = kTables.aux_class[*a], cb = kTables.aux_class[*b];
  if (ca != cb) return ca - cb;
  switch (ca) {
    case 1: {
      int64_t d = aux_int64(a) - aux_int64(b);
      return clamp_int(d);
    }
    case 4:
      return static_cast<int>(a[1]) - static_cast<int>(b[1]);
    case 5:
      // Z and H share a class, so two strings with the same text are equal whichever type they
      // have.
      return strcmp(reinterpret_cast<const char*>(a + 1), reinterpret_cast<const char*>(b + 1));
    default:
      return 0;
  }
}

bool bam1_aux_tag_less(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, 2) < 0; }

int normalized_cigar_compare(int n_a, const bam_cigar_t* cigar_a, int n_b, const bam_cigar_t* cigar_b) {
  // Kept per thread so that repeated comparisons reuse the allocated space.
  thread_local std::vector<uint32_t> na, nb;
  normalise_cigar(n_a, cigar_a, na);
  normalise_cigar(n_b, cigar_b, nb);
  // The op count decides first. The byte comparison after it gives a consistent order, which need
  // not follow the op lengths.
  if (na.size() != nb.size()) return static_cast<int>(na.size()) - static_cast<int>(nb.size());
  if (na.empty()) return 0;
  return memcmp(na.data(), nb.data(), na.size() * 4);
}

int bam1_cigar_compare(const bam1_t* a, const bam1_t* b, bool normalise) {
  if (normalise) return normalized_cigar_compare(a->core.n_cigar, bam1_cigar(a), b->core.n_cigar, bam1_cigar(b));
  if (a->core.n_cigar != b->core.n_cigar) return static_cast<int>(a->core.n_cigar) - b->core.n_cigar;
  if (!a->core.n_cigar) return 0;
  return memcmp(bam1_cigar(a), bam1_cigar(b), 4 * static_cast<size_t>(a->core.n_cigar));
}

int bam1_compare_full(const bam1_t* a, const bam1_t* b, int level, const std::vector<std::string>* tags,
                      int* core_result, bool ignore_tid, uint32_t mask) {
  // Each level adds to the one before: the core fields, then from 1 the CIGAR, bases and
  // qualities, then from 2 the aux fields. The first difference decides.
  int r = bam1_core_compare(a, b, ignore_tid, mask);
  // Stored apart so that the caller can tell a core difference from a later one.
  if (core_result) *core_result = r;
  if (r || level < 1) return r;

  bool no_qual = (mask & 0x80000000u) != 0;
  if (!(mask & 0x40000000u)) {
    // CIGAR, bases and qualities lie next to each other, so one memcmp covers all three.
    int64_t la = 4 * static_cast<int64_t>(a->core.n_cigar) + ((a->core.l_qseq + 1) >> 1) + a->core.l_qseq;
    int64_t lb = 4 * static_cast<int64_t>(b->core.n_cigar) + ((b->core.l_qseq + 1) >> 1) + b->core.l_qseq;
    if (la != lb) return clamp_int(la - lb);
    // Qualities come last, so shortening the range by l_qseq leaves them out.
    int64_t n = no_qual ? la - a->core.l_qseq : la;
    if (n > 0) r = memcmp(bam1_cigar(a), bam1_cigar(b), n);
  } else {
    // With this bit of mask the CIGARs are compared in normalised form, which takes them out of
    // the single memcmp.
    r = normalized_cigar_compare(a->core.n_cigar, bam1_cigar(a), b->core.n_cigar, bam1_cigar(b));
    if (r) return r;
    int64_t la = ((a->core.l_qseq + 1) >> 1) + a->core.l_qseq;
    int64_t lb = ((b->core.l_qseq + 1) >> 1) + b->core.l_qseq;
    if (la != lb) return clamp_int(la - lb);
    int64_t n = no_qual ? la - a->core.l_qseq : la;
    if (n > 0) r = memcmp(bam1_seq(a), bam1_seq(b), n);
  }
  if (r || level < 2) return r;

  // Levels 2 and 3 compare the listed tags alone, in the order of the list.
  if ((level == 2 || level == 3) && tags) {
    for (const std::string& tag : *tags) {
      if (tag.size() < 2) continue;
      const uint8_t* pa = bam1_aux_find(a, tag.c_str());
      const uint8_t* pb = bam1_aux_find(b, tag.c_str());
      if (tag == "BI" || tag == "BD") {
        // A BI or BD value must have room for l_qseq characters after its type byte. A record too
        // short for that raises an exception instead of a result.
        if (pa && pa + a->core.l_qseq + 1 > a->data + a->data_len)
          throw RuntimeError(err_msg("Corrupted aux data for tag %s in the first bam file, read name %s\n",
                                     tag.c_str(), bam1_qname(a)));
        if (pb && pb + b->core.l_qseq + 1 > b->data + b->data_len)
          throw RuntimeError(err_msg("Corrupted aux data for tag %s in the second bam file, read name %s\n",
                                     tag.c_str(), bam1_qname(a)));
      }
      r = bam1_aux_value_compare(pa, pb);
      if (r) return r;
    }
    return 0;
  }
  if (level == 4) {
    thread_local std::vector<uint8_t*> fa, fb;
    bam1_aux_fields(a, fa);
    bam1_aux_fields(b, fb);
    if (tags) {
      // At level 4 the list works the other way round: it names the tags to leave out.
      for (const std::string& tag : *tags) {
        if (tag.size() < 2) continue;
        for (auto* v : {&fa, &fb}) {
          auto it = std::find_if(v->begin(), v->end(), [&](const uint8_t* f) { return memcmp(f, tag.data(), 2) == 0; });
          if (it != v->end()) v->erase(it);
        }
      }
    }
    if (fa.size() != fb.size()) return static_cast<int>(fa.size()) - static_cast<int>(fb.size());
    // Sorting by tag makes the order of fields within a record irrelevant. The sort is stable, so
    // repeated tags are paired in the order they were stored.
    std::stable_sort(fa.begin(), fa.end(), bam1_aux_tag_less);
    std::stable_sort(fb.begin(), fb.end(), bam1_aux_tag_less);
    for (size_t i = 0; i < fa.size(); ++i) {
      r = memcmp(fa[i], fb[i], 2);
      if (r) return r;
      // Skips the tag to reach the type byte.
      r = bam1_aux_value_compare(fa[i] + 2, fb[i] + 2);
      if (r) return r;
    }
    return 0;
  }
  // The raw bytes are compared here, so the same fields in another order count as different.
  if (a->l_aux != b->l_aux) return a->l_aux - b->l_aux;
  if (a->l_aux <= 0) return 0;
  return memcmp(aux_begin(a), aux_begin(b), a->l_aux);
}

// ---------------------------------------------------------------- header

bam_header_t* bam_header_dup(const bam_header_t* h) {
  // Makes a deep copy whose names, lengths and text are its own.
  if (!h) return nullptr;
  bam_header_t* r = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
  r->n_targets = h->n_targets;
  if (h->n_targets > 0) {
    r->target_name = static_cast<char**>(calloc(h->n_targets, sizeof(char*)));
    r->target_len = static_cast<uint32_t*>(calloc(h->n_targets, sizeof(uint32_t)));
    for (int i = 0; i < h->n_targets; ++i) {
      // A missing name becomes an empty string, so bam_header_compare can pass entries of the copy
      // to strcmp.
      r->target_name[i] = strdup(h->target_name && h->target_name[i] ? h->target_name[i] : "");
      r->target_len[i] = h->target_len ? h->target_len[i] : 0;
    }
  }
  r->l_text = h->l_text;
  if (h->text) r->text = strdup(h->text);
  return r;
}

// Frees what the header holds but not h itself. The fields are reset, so a second call does
// nothing and the struct can be filled again.
void bam_header_free(bam_header_t* h) {
  if (!h) return;
  if (h->target_name)
    for (int i = 0; i < h->n_targets; ++i) free(h->target_name[i]);
  free(h->target_name);
  free(h->target_len);
  free(h->text);
  h->target_name = nullptr;
  h->target_len = nullptr;
  h->text = nullptr;
  h->n_targets = 0;
  h->l_text = 0;
}

// Compares the target lists alone, not the header text. The order of targets matters, and a header
// without targets sorts first.
int bam_header_compare(const bam_header_t* a, const bam_header_t* b) {
  bool a_names = a && a->target_name && a->n_targets > 0;
  bool b_names = b && b->target_name && b->n_targets > 0;
  if (!a_names) return b_names ? -1 : 0;
  if (!b_names) return 1;
  if (a->n_targets != b->n_targets) return a->n_targets - b->n_targets;
  for (int i = 0; i < a->n_targets; ++i) {
    // For each target the length is compared before the name.
    if (a->target_len[i] != b->target_len[i])
      return clamp_int(static_cast<int64_t>(a->target_len[i]) - b->target_len[i]);
    int r = strcmp(a->target_name[i], b->target_name[i]);
    if (r) return r;
  }
  return 0;
}

// ---------------------------------------------------------------- diagnostics

const char* bam1_debug_header(bool full) {
  // The columns must stay in step with bam1_debug_text: the long line belongs to mode 1 and up,
  // the short one to mode 0.
  return full ? "#qname flag tid pos qual cigar mtid mpos isize bases quals"
              : "#tid pos end flag qname qual mtid mpos isize";
}

// Returns the length of the full text, so a result of size or more means that buf holds a cut
// version.
int bam1_debug_text(const bam1_t* b, char* buf, size_t size, int mode, const char* const* names, int n_names) {
  const bam1_core_t& c = b->core;
  const bam_cigar_t* cigar = bam1_cigar(b);
  int32_t end = bam1_end(b);
  if (size) buf[0] = 0;
  TextOut out{buf, size};
  if (mode <= 0) {
    // Positions are printed from 1. Adding in unsigned arithmetic turns -1 into 0 and cannot
    // overflow.
    out.printf("%s %u %u %d %s %d %s %d %d", bam_tid_name(names, n_names, c.tid), static_cast<unsigned>(c.pos) + 1u,
               static_cast<unsigned>(end) + 1u, c.flag, bam1_qname(b), c.qual, bam_tid_name(names, n_names, c.mtid),
               static_cast<int>(static_cast<unsigned>(c.mpos) + 1u), c.isize);
    return static_cast<int>(out.len);
  }
  out.printf("%s\t%d\t%s\t%ld\t%d\t", bam1_qname(b), c.flag, bam_tid_name(names, n_names, c.tid), long(c.pos) + 1, c.qual);
  // For reads above 2048 bases the CIGAR, bases and qualities print as dots, and the aux fields
  // are left out in each mode.
  if (c.l_qseq > 2048) {
    out.printf("...");
    out.put('\t');
    out.printf("%s", c.mtid == c.tid ? "=" : bam_tid_name(names, n_names, c.mtid));
    out.printf("\t%ld\t%d\t", long(c.mpos) + 1, c.isize);
    out.printf("...\t...");
    return static_cast<int>(out.len);
  }
  if (!c.n_cigar) out.put('*');
  for (int i = 0; i < c.n_cigar; ++i) {
    uint32_t w = cigar[i];
    out.printf("%d%c", static_cast<int>(bam_cigar_oplen(w)), bam_cigar_opchr(bam_cigar_op(w)));
  }
  out.put('\t');
  out.printf("%s", c.mtid == c.tid ? "=" : bam_tid_name(names, n_names, c.mtid));
  out.printf("\t%ld\t%d\t", long(c.mpos) + 1, c.isize);
  const uint8_t* seq = bam1_seq(b);
  for (int i = 0; i < c.l_qseq; ++i) out.put(kBaseLetters[bam1_seqi(seq, i)]);
  out.put('\t');
  const uint8_t* qual = bam1_qual(b);
  // Adding 33 gives the printable form used in SAM text: quality 30 prints as '?'.
  for (int i = 0; i < c.l_qseq; ++i) out.put(static_cast<char>(qual[i] + 33));
  if (mode >= 2) {
    std::vector<uint8_t*> fields;
    bam1_aux_fields(b, fields);
    char tmp[64];
    for (const uint8_t* f : fields) {
      out.put('\t');
      int n = bam1_aux_to_text(tmp, sizeof tmp, f);
      // n is the full length, so 64 or more means tmp holds a cut text. It is then printed again
      // into a string with room for the NUL.
      if (n >= static_cast<int>(sizeof tmp)) {
        std::string big(n + 1, 0);
        bam1_aux_to_text(big.data(), big.size(), f);
        out.printf("%s", big.c_str());
      } else if (n > 0) {
        out.printf("%s", tmp);
      }
    }
    uint16_t bin = bam1_compute_bin(c.tid, c.pos, end);
    // The stored bin is shown only when it differs from the one computed from the position and
    // end.
    if (bin != c.bin) out.printf("\tbin=%u(!)", static_cast<unsigned>(c.bin));
  }
  return static_cast<int>(out.len);
}
