/*
 * Turns binary alignment records into SAM text and finds single optional fields in them. Both
 * print_sam and find_aux step through a record's optional fields by the size that aux_field_size
 * returns, and stop when it is 0. print_sam writes the whole line and hands the types that aren't
 * integers to print_aux, which can also be called alone for one field. Integer arrays go through
 * print_values, the template behind the print_array_values overloads. Nothing here keeps state
 * between calls.
 */
#include "driver/braxil/samtext.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "readdata/bam.h"
#include "readdata/iohandle.h"

namespace braxil {

namespace {

template <typename T>
size_t print_values(IOHandle* out, const T* v, int32_t n) {
  char buf[1024];
  size_t used = 0;
  for (int32_t i = 0; i < n; ++i) {
    T x;
    // Elements can start at any byte offset of a record, so each one is copied out; reading
    // through a pointer to T could be misaligned.
    memcpy(&x, reinterpret_cast<const char*>(v) + sizeof(T) * static_cast<size_t>(i), sizeof(T));
    buf[used++] = ',';
    // Digits from the end; a negative value as its magnitude after '-'.
    char digits[24];
    int k = 0;
    bool neg = false;
    uint64_t m;
    if constexpr (std::is_signed_v<T>) {
      neg = x < 0;
      // Widening to 64 bits comes before the negation: INT32_MIN has no positive int32_t, but
      // becomes 2147483648 here.
      m = neg ? static_cast<uint64_t>(-static_cast<int64_t>(x)) : static_cast<uint64_t>(x);
    } else {
      m = static_cast<uint64_t>(x);
    }
    do {
      digits[k++] = static_cast<char>('0' + m % 10);
      m /= 10;
    } while (m);
    if (neg) buf[used++] = '-';
    while (k) buf[used++] = digits[--k];
    // The longest element takes 12 bytes, as in ,-2147483648, so the next one still fits the 1024
    // bytes whenever at most 1012 are used.
    if (used > 1012) {
      out->write(buf, used);
      used = 0;
    }
  }
  if (used) out->write(buf, used);
  return sizeof(T) * static_cast<size_t>(n);
}

size_t elem_size(char sub) {
  switch (sub) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}

}  // namespace

size_t print_array_values(IOHandle* o, const int8_t* v, int32_t n) { return print_values(o, v, n); }
size_t print_array_values(IOHandle* o, const uint8_t* v, int32_t n) { return print_values(o, v, n); }
size_t print_array_values(IOHandle* o, const int16_t* v, int32_t n) { return print_values(o, v, n); }
size_t print_array_values(IOHandle* o, const uint16_t* v, int32_t n) { return print_values(o, v, n); }
size_t print_array_values(IOHandle* o, const int32_t* v, int32_t n) { return print_values(o, v, n); }
size_t print_array_values(IOHandle* o, const uint32_t* v, int32_t n) { return print_values(o, v, n); }

size_t aux_field_size(const char* p, const char* end) {
  if (end - p < 4) return 0;
  char type = p[2];
  size_t s;
  switch (type) {
    case 'A': case 'c': case 'C': s = 4; break;
    case 's': case 'S': s = 5; break;
    case 'i': case 'I': case 'f': s = 7; break;
    case 'Z': case 'H': {
      // The search stops at end, so text without a terminator inside the record gives 0 instead of
      // running on.
      const void* z = memchr(p + 3, 0, static_cast<size_t>(end - p - 3));
      if (!z) return 0;
      s = static_cast<size_t>(static_cast<const char*>(z) - p) + 1;
      break;
    }
    case 'B': {
      if (end - p < 8) return 0;
      size_t es = elem_size(p[3]);
      if (!es) return 0;
      uint32_t n = rd_u32(p + 4);
      // Eight bytes of tag, type, element type and count come before the elements: three 's'
      // values give 8 + 3 * 2 = 14. The sum is in 64 bits because a large count could wrap a
      // 32-bit product and pass the check below.
      uint64_t total = 8 + uint64_t(n) * es;
      if (total > static_cast<uint64_t>(end - p)) return 0;
      s = static_cast<size_t>(total);
      break;
    }
    default:
      return 0;
  }
  return s <= static_cast<size_t>(end - p) ? s : 0;
}

// The six stored integer widths all print as i. len isn't needed, as the type, the terminator or
// the count gives the extent; the caller must have made sure that the field is whole, as print_sam
// does through aux_field_size.
int print_aux(IOHandle* out, const char* tag, const char* v, size_t len) {
  const char t0 = tag[0], t1 = tag[1];
  switch (v[0]) {
    case 'A': out->printf("\t%c%c:A:%c", t0, t1, v[1]); return 0;
    case 'c': out->printf("\t%c%c:i:%d", t0, t1, static_cast<int>(static_cast<int8_t>(v[1]))); return 0;
    case 'C': out->printf("\t%c%c:i:%u", t0, t1, static_cast<unsigned>(static_cast<uint8_t>(v[1]))); return 0;
    case 's': out->printf("\t%c%c:i:%d", t0, t1, static_cast<int>(static_cast<int16_t>(rd_u16(v + 1)))); return 0;
    case 'S': out->printf("\t%c%c:i:%u", t0, t1, static_cast<unsigned>(rd_u16(v + 1))); return 0;
    case 'i': out->printf("\t%c%c:i:%d", t0, t1, rd_i32(v + 1)); return 0;
    case 'I': out->printf("\t%c%c:i:%u", t0, t1, rd_u32(v + 1)); return 0;
    case 'f': {
      float f;
      memcpy(&f, v + 1, 4);
      out->printf("\t%c%c:f:%f", t0, t1, static_cast<double>(f));
      return 0;
    }
    case 'Z':
    case 'H': out->printf("\t%c%c:%c:%s", t0, t1, v[0], v + 1); return 0;
    case 'B': {
      char sub = v[1];
      int32_t n = rd_i32(v + 2);
      out->printf("\t%c%c:B:%c", t0, t1, sub);
      const char* e = v + 6;
      switch (sub) {
        case 'c': print_array_values(out, reinterpret_cast<const int8_t*>(e), n); break;
        case 'C': print_array_values(out, reinterpret_cast<const uint8_t*>(e), n); break;
        case 's': print_array_values(out, reinterpret_cast<const int16_t*>(e), n); break;
        case 'S': print_array_values(out, reinterpret_cast<const uint16_t*>(e), n); break;
        case 'i': print_array_values(out, reinterpret_cast<const int32_t*>(e), n); break;
        case 'I': print_array_values(out, reinterpret_cast<const uint32_t*>(e), n); break;
        case 'f':
          for (int32_t i = 0; i < n; ++i) {
            float f;
            memcpy(&f, e + 4 * static_cast<size_t>(i), 4);
            out->printf(",%f", static_cast<double>(f));
          }
          break;
        default: return -1;
      }
      return 0;
    }
    default:
      return -1;
  }
}

void print_sam(IOHandle* out, const char* body, const Header& header) {
  const Core c = load_core(body);
  const char* end = body + rec_size(body);
  auto ref_name = [&](int32_t id) -> const char* {
    if (id < 0) return "*";
    // An id past the header's contig list prints as * like a missing one, without indexing the
    // list.
    if (static_cast<size_t>(id) >= header.contigs.size()) return "*";
    return header.contigs[static_cast<size_t>(id)].name;
  };
  // Positions in 64 bits: a stored INT32_MAX prints as 2147483648.
  out->printf("%s\t%d\t%s\t%lld\t%d\t", rec_name(body), c.flag, ref_name(c.refID), static_cast<long long>(c.pos) + 1,
              c.mapq);
  const char* cig = body + 32 + c.l_read_name;
  if (c.n_cigar_op == 0) out->write("*", 1);
  for (int i = 0; i < c.n_cigar_op; ++i) {
    uint32_t op = rd_u32(cig + 4 * i);
    // The low four bits are the operation, the rest its length: 1604 is 100 * 16 + 4 and prints as
    // 100S.
    out->printf("%d%c", static_cast<int>(op >> 4), (op & 0xf) < 10 ? "MIDNSHP=XB"[op & 0xf] : '?');
  }
  // The negative test comes first, so two missing references give * and not =.
  const char* rnext = c.next_refID < 0 ? "*" : c.next_refID == c.refID ? "=" : ref_name(c.next_refID);
  out->printf("\t%s\t%lld\t%d\t", rnext, static_cast<long long>(c.next_pos) + 1, c.tlen);
  const uint8_t* seq = reinterpret_cast<const uint8_t*>(cig + 4 * c.n_cigar_op);
  // Two bases share a byte, and an odd last one takes a byte of its own: 5 bases fill 3 bytes.
  const char* qual = reinterpret_cast<const char*>(seq) + (c.l_seq + 1) / 2;
  std::string text;
  if (c.l_seq == 0) {
    out->write("*", 1);
  } else {
    text.resize(static_cast<size_t>(c.l_seq));
    bam1_decode_seq(c.l_seq, seq, text.data(), false);
    out->write(text.data(), text.size());
  }
  out->write("\t", 1);
  // A first quality byte of 0xFF means that the record has no qualities. The test on l_seq comes
  // first because without bases there is no quality byte to look at.
  if (c.l_seq == 0 || static_cast<uint8_t>(qual[0]) == 0xFF) {
    out->write("*", 1);
  } else {
    // text already has l_seq characters from the bases and is reused; a quality of 30 becomes
    // character 63, a question mark.
    for (int i = 0; i < c.l_seq; ++i) text[static_cast<size_t>(i)] = static_cast<char>(qual[i] + 33);
    out->write(text.data(), text.size());
  }
  const char* p = qual + c.l_seq;
  while (p < end) {
    size_t s = aux_field_size(p, end);
    if (!s) break;
    switch (p[2]) {
      case 'c': out->printf("\t%c%c:c:%d", p[0], p[1], static_cast<int>(static_cast<int8_t>(p[3]))); break;
      case 'C': out->printf("\t%c%c:C:%u", p[0], p[1], static_cast<unsigned>(static_cast<uint8_t>(p[3]))); break;
      case 's': out->printf("\t%c%c:s:%d", p[0], p[1], static_cast<int>(static_cast<int16_t>(rd_u16(p + 3)))); break;
      case 'S': out->printf("\t%c%c:S:%u", p[0], p[1], static_cast<unsigned>(rd_u16(p + 3))); break;
      case 'i': out->printf("\t%c%c:i:%d", p[0], p[1], rd_i32(p + 3)); break;
      case 'I': out->printf("\t%c%c:I:%u", p[0], p[1], rd_u32(p + 3)); break;
      default: print_aux(out, p, p + 2, s - 2); break;
    }
    p += s;
  }
}

AuxHit find_aux(const char* body, const char* name) {
  const Core c = load_core(body);
  const char* p = body + rec_aux_offset(c);
  const char* end = body + rec_size(body);
  size_t nl = strlen(name);
  while (p < end) {
    size_t s = aux_field_size(p, end);
    // Without a size there is no way to find the next field, so the search ends even if the tag
    // might follow.
    if (!s) return {-1, nullptr};
    // With a third character in name, a field of the same tag but another type is passed over; a
    // name of one character matches nothing.
    if (nl >= 2 && p[0] == name[0] && p[1] == name[1] && (nl < 3 || p[2] == name[2]))
      return {static_cast<long>(s - 2), p + 2};
    p += s;
  }
  return {0, nullptr};
}

}  // namespace braxil
