// SAM header text and alignment lines.
#include "readdata/samhandle.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "base/exception.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"

// ---------------------------------------------------------------- header info

SamHeaderInfo::SamHeaderInfo(const std::string& whole) : header(nullptr) {
  // Header text ends at its first NUL byte, as a BAM header's does: a name
  // never holds one.
  const std::string text = whole.substr(0, whole.find('\0'));
  // References in order of first appearance; a name's index here becomes its target id, so the
  // duplicate test below must run before anything is appended.
  std::vector<std::pair<std::string, int64_t>> refs;
  std::unordered_map<std::string, int32_t> seen;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t stop = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(at, stop - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.compare(0, 3, "@SQ") != 0) continue;
    if (line.size() < 4 || line[3] != '\t') {
      std::string cut = line.substr(0, 4);
      throw RuntimeError(err_msg("SAM header incorrect @SQ line: \"%s\"\n", cut.c_str()));
    }
    bool haveName = false, haveLen = false;
    std::string name;
    int64_t len = -1;
    // Scanning starts after "@SQ" and its tab. The loop condition admits f == line.size(), so a
    // trailing tab gives one last empty field and not a read past the end.
    size_t f = 4;
    while (f <= line.size()) {
      size_t tab = line.find('\t', f);
      size_t fe = tab == std::string::npos ? line.size() : tab;
      std::string field = line.substr(f, fe - f);
      if (field.compare(0, 3, "SN:") == 0) {
        name = field.substr(3);
        haveName = true;
      } else if (field.compare(0, 3, "LN:") == 0) {
        const char* s = field.c_str() + 3;
        char* e = nullptr;
        errno = 0;
        long long v = strtoll(s, &e, 10);
        // The length must have digits and fit a signed 32-bit value: "LN:2147483647" is taken,
        // "LN:2147483648" is not. A rejected LN also cancels an earlier good one on the same line,
        // so the line ends up reported as incomplete.
        if (e != s && errno == 0 && v >= 0 && v <= INT32_MAX) {
          len = v;
          haveLen = true;
        } else {
          haveLen = false;
        }
      }
      if (tab == std::string::npos) break;
      f = tab + 1;
    }
    if (!haveName || !haveLen || len < 0)
      throw RuntimeError(err_msg("SAM header incomplete @SQ line: \"%s\"\n", line.c_str()));
    // The first of two equal names wins. The later line stays in the header text but gets no
    // target entry, so ids stay dense.
    if (seen.count(name)) {
      fprintf(stderr, "SAM header: duplicated sequence '%s'\n", name.c_str());
      continue;
    }
    seen.emplace(name, static_cast<int32_t>(refs.size()));
    refs.emplace_back(name, len);
  }
  header = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
  header->text = static_cast<char*>(malloc(text.size() + 1));
  memcpy(header->text, text.data(), text.size());
  header->text[text.size()] = 0;
  // l_text counts the text without its terminating NUL, which the allocation above made room for.
  header->l_text = static_cast<uint32_t>(text.size());
  header->n_targets = static_cast<int32_t>(refs.size());
  if (!refs.empty()) {
    header->target_name = static_cast<char**>(calloc(refs.size(), sizeof(char*)));
    header->target_len = static_cast<uint32_t*>(calloc(refs.size(), sizeof(uint32_t)));
  }
  names.reserve(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    header->target_name[i] = strdup(refs[i].first.c_str());
    header->target_len[i] = static_cast<uint32_t>(refs[i].second);
    // The map's keys are views into the target_name strings and not copies of them, so those
    // strings must outlive the map and must not be replaced while it is in use.
    names.emplace(std::string_view(header->target_name[i], refs[i].first.size()),
                  Ref{static_cast<int32_t>(refs[i].second), static_cast<int32_t>(i)});
  }
}

SamHeaderInfo::~SamHeaderInfo() {
  // The keys point into strings owned by the header, so the map is emptied before the header goes.
  names.clear();
  if (header) {
    bam_header_free(header);
    free(header);
  }
}

// ---------------------------------------------------------------- line parser

namespace {

// Thrown by the parsing helpers and caught in parseSamLine, which adds the start of the line and
// rethrows it as a RuntimeError. It holds only a pointer, so messages must be string literals.
struct SamParseError {
  const char* message;
};

[[noreturn]] void fail(const char* message) { throw SamParseError{message}; }

constexpr const char* kGeneric = "SAM parsing error";

// Unsigned decimal digits with saturation; s is moved past them.
uint64_t read_digits(char*& s, bool* any = nullptr) {
  uint64_t v = 0;
  bool got = false;
  while (*s >= '0' && *s <= '9') {
    // Digits are still consumed once v reaches 2^60 but no longer added. The largest step, just
    // under 2^60 times ten plus nine, stays below 2^64, so the sum cannot wrap.
    if (v < (uint64_t(1) << 60)) v = v * 10 + (*s - '0');
    ++s;
    got = true;
  }
  if (any) *any = got;
  return v;
}

// Reads one optional sign, then digits. With any given, a lone sign or an empty string is told
// apart from a real zero.
int64_t read_signed(char*& s, bool* any = nullptr) {
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  uint64_t v = read_digits(s, any);
  int64_t r = static_cast<int64_t>(v);
  return neg ? -r : r;
}

int32_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v); }

float to_float(double d) {
  if (std::isnan(d)) return static_cast<float>(d);
  // Converting a double outside float's range is undefined in C++, so such values become
  // infinities explicitly: 1e39 gives INFINITY.
  if (d > FLT_MAX) return INFINITY;
  if (d < -FLT_MAX) return -INFINITY;
  return static_cast<float>(d);
}

// Appends the raw bytes of v in host order, without padding. Callers name T explicitly because it
// fixes the width of the stored field.
template <typename T>
void put(std::string& blk, T v) {
  blk.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Cuts a line into columns in place. p == end still yields one empty column, as after a trailing
// tab; p == end + 1 means exhausted. For "a\tb", the first column leaves p at index 2 and the
// second at 4, one past end.
struct LineCursor {
  char* p;
  char* end;  // one past the last character of the line (newlines removed)

  // The next column, NUL-terminated in place. A column that must be followed
  // by a tab and is not is the generic parse error.
  char* column(bool mayEnd) {
    if (p > end) fail(kGeneric);
    char* start = p;
    char* tab = static_cast<char*>(memchr(p, '\t', end - p));
    if (!tab) {
      // With no further tab, this column runs to the end of the line. The NUL then lands on the
      // first stripped newline, which is why parseSamLine insists on one.
      if (!mayEnd) fail(kGeneric);
      *end = 0;
      p = end + 1;
      return start;
    }
    *tab = 0;
    p = tab + 1;
    return start;
  }
  bool done() const { return p > end; }
};

// Appends one optional field to blk as tag, type byte and value. It relies on the flag, the
// sequence length and the hard clip lengths, so FLAG, CIGAR and SEQ must be parsed first.
void parse_aux(char* col, std::string& blk, const bam1_core_t& c, int options, uint32_t leadH, uint32_t trailH) {
  size_t n = strlen(col);
  // "TG:T:" is complete for Z and H (an empty string); shorter never is.
  if (n < 5) fail("SAM parsing error: Incomplete aux field");
  if (col[2] != ':' || col[4] != ':') fail("SAM parsing error: Incorrect aux field");
  char type = col[3];
  char* v = col + 5;
  if (type != 'Z' && type != 'H' && *v == 0) fail("SAM parsing error: Incomplete aux field");
  blk.push_back(col[0]);
  blk.push_back(col[1]);
  switch (type) {
    // These four types are all stored as 'A' with a single character: "XT:c:5" keeps the character
    // '5', not the number 5.
    case 'A':
    case 'a':
    case 'C':
    case 'c':
      blk.push_back('A');
      blk.push_back(*v);
      break;
    case 'i':
    case 'I': {
      char* s = v;
      int64_t x = read_signed(s);
      if (*s) fail(kGeneric);
      // The narrowest type that holds the value is chosen, signed only for negative numbers: -200
      // is stored as 's', 200 as 'C', 300 as 'S'. Values beyond 32 bits are clamped, so 5000000000
      // becomes 4294967295.
      if (x < -32768) {
        blk.push_back('i');
        put<int32_t>(blk, clamp32(x));
      } else if (x < -128) {
        blk.push_back('s');
        put<int16_t>(blk, static_cast<int16_t>(x));
      } else if (x < 0) {
        blk.push_back('c');
        put<int8_t>(blk, static_cast<int8_t>(x));
      } else if (x <= 255) {
        blk.push_back('C');
        put<uint8_t>(blk, static_cast<uint8_t>(x));
      } else if (x <= 65535) {
        blk.push_back('S');
        put<uint16_t>(blk, static_cast<uint16_t>(x));
      } else {
        blk.push_back('I');
        put<uint32_t>(blk, x > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(x));
      }
      break;
    }
    case 'f':
      blk.push_back('f');
      put<float>(blk, to_float(strtod(v, nullptr)));
      break;
    case 'd':
      blk.push_back('d');
      put<double>(blk, strtod(v, nullptr));
      break;
    case 'Z':
    case 'H': {
      bool bibd = (options & SAM_OPT_ADJUST_BIBD) && col[0] == 'B' && (col[1] == 'I' || col[1] == 'D');
      if (!bibd) {
        blk.push_back(type);
        // n - 5 characters of value plus the NUL that ends the string in the record.
        blk.append(v, n - 5 + 1);
        break;
      }
      // BI and BD strings cover the read with its hard-clipped ends, which SEQ lacks. With CIGAR
      // 5H90M5H and a 100-character value, keep is 90 and characters 5 to 94 are stored, matching
      // a SEQ of 90 bases.
      int64_t len = static_cast<int64_t>(n) - 5;
      int64_t keep = len - leadH - trailH;
      if (keep < 0) keep = 0;
      if (keep != c.l_qseq) fail("SAM parsing error: SEQ and BI/BD are of different length");
      blk.push_back('Z');
      // The min keeps the start inside the value when the clip is longer than the string; keep is
      // then 0 and the result is empty.
      std::string s(v + std::min<int64_t>(leadH, len), keep);
      // For a reverse-strand record the string is turned around after clipping, since leadH and
      // trailH refer to the order in the line.
      if (c.flag & BAM_FREVERSE) std::reverse(s.begin(), s.end());
      blk.append(s);
      blk.push_back(0);
      break;
    }
    case 'B': {
      if (n - 5 <= 1) fail("SAM parsing error: Incomplete B-typed aux field");
      char sub = v[0];
      // strchr also matches the terminator, so a zero subtype needs its own test.
      if (!strchr("cCsSiIf", sub) || sub == 0) fail("SAM parsing error: Unrecognized type");
      int32_t count = 0;
      // The element count precedes the elements in the record, so commas are counted first:
      // "c,1,2,3" gives 3.
      for (char* s = v; *s; ++s) count += *s == ',';
      blk.push_back('B');
      blk.push_back(sub);
      put<int32_t>(blk, count);
      char* s = v + 1;
      for (int32_t k = 0; k < count; ++k) {
        if (*s != ',') fail(kGeneric);
        ++s;
        char* e = s;
        switch (sub) {
          case 'c':
            put<int8_t>(blk, static_cast<int8_t>(strtol(s, &e, 10)));
            break;
          case 'C':
            put<uint8_t>(blk, static_cast<uint8_t>(strtoul(s, &e, 10)));
            break;
          case 's':
            put<int16_t>(blk, static_cast<int16_t>(strtol(s, &e, 10)));
            break;
          case 'S':
            put<uint16_t>(blk, static_cast<uint16_t>(strtoul(s, &e, 10)));
            break;
          case 'i':
            put<int32_t>(blk, clamp32(strtoll(s, &e, 10)));
            break;
          case 'I':
            put<uint32_t>(blk, static_cast<uint32_t>(strtoul(s, &e, 10)));
            break;
          case 'f':
            put<float>(blk, to_float(strtod(s, &e)));
            break;
        }
        // A number must stop at the next comma or at the end, so "1x" is an error. s then rests on
        // that comma for the next round.
        if (*e != ',' && *e != 0) fail(kGeneric);
        s = e;
      }
      // Catches text not introduced by a comma: "c1" counts zero elements and leaves s on the '1'.
      if (*s) fail(kGeneric);
      break;
    }
    default:
      fail("SAM parsing error: Unrecognized type");
  }
}

// Makes a record holding a partly assembled block self-consistent.
void store_partial(bam1_t* b, const std::string& blk) {
  bam1_reserve(b, static_cast<int32_t>(blk.size()));
  if (!blk.empty()) memcpy(b->data, blk.data(), blk.size());
  b->data_len = static_cast<int32_t>(blk.size());
  bam1_core_t& c = b->core;
  // Counts in core can be set before their bytes reach the block; a CIGAR and SEQ mismatch, for
  // instance, fails after l_qseq is set but before the bases are appended.
  if (c.l_qname > b->data_len) c.l_qname = 0;
  // Bytes before the optional fields: name, four per CIGAR operation, two bases per byte rounded
  // up, and one quality per base. The sum is 64-bit so large counts cannot overflow it.
  int64_t fixed = int64_t(c.l_qname) + 4 * int64_t(c.n_cigar) + ((int64_t(c.l_qseq) + 1) >> 1) + c.l_qseq;
  // If the block is too short for what core claims, CIGAR and sequence are dropped and everything
  // after the name is counted as aux bytes.
  if (c.l_qseq < 0 || fixed > b->data_len) {
    c.n_cigar = 0;
    c.l_qseq = 0;
    fixed = c.l_qname;
  }
  b->l_aux = static_cast<int32_t>(b->data_len - fixed);
  b->cached_end = 0;
}

}  // namespace

int parseSamLine(SamHeaderInfo* info, char* line, int length, bam1_t* b, std::string* output, std::string* scratch,
                 int options) {
  // Fallback work buffer, one per thread, so parallel callers do not share it and its capacity is
  // reused from line to line.
  thread_local std::string local;
  std::string& blk = output ? *output : (scratch ? *scratch : local);
  blk.clear();
  // Start from zeros so that a line failing early does not keep values of the record's previous
  // use.
  memset(&b->core, 0, sizeof b->core);
  // What to show of the line in a message: its first column.
  auto head = [&]() {
    // Stops at NUL as well as tab, because by the time of an error the first tab may already have
    // been overwritten by the cursor.
    size_t n = 0;
    while (n < static_cast<size_t>(length) && line[n] && line[n] != '\t' && line[n] != '\n') ++n;
    return std::string(line, n);
  };
  try {
    if (length <= 0 || line[length - 1] != '\n') fail("SAM parsing error: Incomplete line (without EOL)");
    char* end = line + length;
    while (end > line && end[-1] == '\n') --end;
    LineCursor cur{line, end};
    bam1_core_t& c = b->core;

    // QNAME
    char* qname = cur.column(false);
    size_t qlen = strlen(qname);
    if (qlen == 0) fail("SAM parsing error: empty query name");
    // l_qname is 8 bits wide and includes the NUL: the longest accepted name, 254 characters,
    // gives 255.
    if (qlen >= 255) fail("SAM parsing error: query name too long");
    blk.append(qname, qlen + 1);
    c.l_qname = static_cast<uint8_t>(qlen + 1);

    // FLAG
    char* s = cur.column(false);
    c.flag = static_cast<uint16_t>(read_digits(s));
    if (*s) fail(kGeneric);

    // RNAME
    char* rname = cur.column(false);
    // "*" needs no header; any other name does. A name the header lacks is only a warning, and the
    // record is flagged unmapped below.
    if (strcmp(rname, "*") == 0) {
      c.tid = -1;
    } else {
      if (!info || !info->header || info->header->n_targets <= 0) fail("SAM parsing error: Missing SAM header");
      c.tid = info->find(rname);
      if (c.tid < 0) fprintf(stderr, "SAM parsing warning: Unrecognized reference name; treated as unmapped\n");
    }

    // POS
    s = cur.column(false);
    bool any;
    int64_t pos = static_cast<int64_t>(read_digits(s, &any));
    if (*s) fail(kGeneric);
    if (pos > INT32_MAX) fail("SAM parsing error: POS out of range");
    // POS is one-based in text and zero-based in the record: "1" becomes 0, while "0" or an empty
    // column becomes -1, meaning no position.
    c.pos = any ? clamp32(pos - 1) : -1;
    if (c.pos < 0 && c.tid >= 0) {
      fprintf(stderr, "SAM parsing warning: Mapped query cannot have zero coordinate; treated as unmapped\n");
      c.tid = -1;
    }
    // Runs after both adjustments above, so a record lacking either a reference or a position
    // carries the unmapped flag whatever FLAG said.
    if (c.pos < 0 || c.tid < 0) c.flag |= BAM_FUNMAP;

    // MAPQ
    s = cur.column(false);
    c.qual = static_cast<uint8_t>(read_digits(s));
    if (*s) fail(kGeneric);

    // CIGAR
    char* cig = cur.column(false);
    uint32_t leadH = 0, trailH = 0;
    int32_t reflen = 0, qlenCigar = 0;
    if (strcmp(cig, "*") == 0) {
      if (!(c.flag & BAM_FUNMAP))
        fprintf(stderr, "SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n");
      c.flag |= BAM_FUNMAP;
    } else {
      size_t ops = 0;
      // Each non-digit counts as one operation, so "5H90M5H" has 3. The limit is what the 16-bit
      // n_cigar can hold.
      for (const char* q = cig; *q; ++q) ops += !(*q >= '0' && *q <= '9');
      if (ops > 65535) fail("SAM parsing error: Too many CIGAR operations");
      // An offset and not a pointer, because the appends below may move the block's storage.
      size_t cigarAt = blk.size();
      char* q = cig;
      for (size_t k = 0; k < ops; ++k) {
        uint64_t len = read_digits(q);
        const char* opc = *q ? strchr(BAM_CIGAR_STR, *q) : nullptr;
        if (!opc) fail("SAM parsing error: Unrecognized CIGAR operator");
        uint32_t op = static_cast<uint32_t>(opc - BAM_CIGAR_STR);
        ++q;
        // A record holds 28 bits of operation length: never cut a longer one.
        if (len > 0x0FFFFFFF) fail("SAM parsing error: CIGAR operation too long");
        uint32_t l32 = static_cast<uint32_t>(len);
        // Hard clips at either end are remembered for trimming BI and BD in parse_aux.
        if (op == BAM_CHARD_CLIP) {
          if (k == 0) leadH = l32;
          if (k == ops - 1) trailH = l32;
        }
        put<uint32_t>(blk, bam_cigar_gen(l32, op));
      }
      c.n_cigar = static_cast<uint16_t>(ops);
      // Taken only now that every operation word is in the block; an earlier pointer could dangle.
      const bam_cigar_t* words = reinterpret_cast<const bam_cigar_t*>(blk.data() + cigarAt);
      reflen = cigar_ref_length(words, c.n_cigar);
      qlenCigar = cigar_query_length(words, c.n_cigar);
    }
    // The end is added in 64 bits and then clamped, so a position near INT32_MAX cannot overflow.
    // Without a CIGAR, reflen is 0.
    c.bin = bam1_compute_bin(c.tid, c.pos, clamp32(int64_t(c.pos) + reflen));

    // RNEXT, PNEXT
    char* rnext = cur.column(false);
    // "=" copies the reference id as adjusted above, so a read treated as unmapped gives its mate
    // no reference either.
    if (strcmp(rnext, "=") == 0)
      c.mtid = c.tid;
    else if (strcmp(rnext, "*") == 0)
      c.mtid = -1;
    else
      c.mtid = info ? info->find(rnext) : -1;
    s = cur.column(false);
    int64_t mpos = static_cast<int64_t>(read_digits(s, &any));
    if (*s) fail(kGeneric);
    // Same shift to zero-based as POS, but an oversized value is clamped where POS would fail the
    // line: 3000000000 becomes 2147483647.
    c.mpos = any ? clamp32(mpos - 1) : -1;
    if (c.mpos < 0 && c.mtid >= 0) {
      fprintf(stderr, "SAM parsing warning: Mapped mate cannot have zero coordinate; treated as unmapped\n");
      c.mtid = -1;
    }

    // TLEN
    s = cur.column(false);
    c.isize = clamp32(read_signed(s));
    if (*s) fail(kGeneric);

    // SEQ
    char* seq = cur.column(false);
    if (strcmp(seq, "*") == 0) {
      c.l_qseq = 0;
    } else {
      size_t n = strlen(seq);
      // Packed bases and qualities take about 1.5 bytes per base; at this limit that is some 1.6
      // billion bytes, still within a signed 32-bit length.
      if (n > INT32_MAX / 2) fail(kGeneric);
      c.l_qseq = static_cast<int32_t>(n);
      // Lengths are compared only when a CIGAR is present; with "*" any sequence length is
      // accepted.
      if (c.n_cigar && c.l_qseq != qlenCigar)
        fail("SAM parsing error: CIGAR and query sequence are of different length");
      size_t at = blk.size();
      // Grown before the address is taken, so the encoder writes into settled storage. Five bases
      // take three bytes.
      blk.resize(at + ((n + 1) >> 1));
      bam1_encode_seq(c.l_qseq, reinterpret_cast<uint8_t*>(&blk[at]), seq, false);
    }

    // QUAL
    char* qual = cur.column(true);
    if (strcmp(qual, "*") == 0) {
      // Missing qualities still occupy one 0xFF byte per base, which keeps the offset of the aux
      // fields computable from l_qseq.
      blk.append(static_cast<size_t>(c.l_qseq), static_cast<char>(0xFF));
    } else {
      size_t n = strlen(qual);
      if (n != static_cast<size_t>(c.l_qseq)) fail("SAM parsing error: SEQ and QUAL are of different length");
      // Text qualities are offset by 33: 'I' (73) is stored as 40.
      for (size_t i = 0; i < n; ++i) blk.push_back(static_cast<char>(static_cast<unsigned char>(qual[i]) - 33));
    }

    // aux fields
    while (!cur.done()) parse_aux(cur.column(true), blk, c, options, leadH, trailH);

    if (blk.size() > INT32_MAX) fail(kGeneric);
    // On success the record's data is written once, from the finished block, even when the caller
    // also receives the block through output.
    if (bam1_reserve(b, static_cast<int32_t>(blk.size())) < 0) fail(kGeneric);
    memcpy(b->data, blk.data(), blk.size());
    b->data_len = static_cast<int32_t>(blk.size());
    int64_t fixed = int64_t(c.l_qname) + 4 * int64_t(c.n_cigar) + ((int64_t(c.l_qseq) + 1) >> 1) + c.l_qseq;
    b->l_aux = static_cast<int32_t>(b->data_len - fixed);
    b->cached_end = bam1_end(b);
    return 1;
  } catch (const SamParseError& e) {
    // Without output, what was assembled before the error is kept in the record. With output, the
    // partial block stays there and the record's data is left alone.
    if (!output) store_partial(b, blk);
    std::string shown = head();
    throw RuntimeError(err_msg("%s, at line starting as \"%s\"\n", e.message, shown.c_str()));
  }
}

// ---------------------------------------------------------------- handle

SAMHandle::SAMHandle(const char* p) : path(p ? p : "") {}

SAMHandle::~SAMHandle() {
  close();
  // close has already freed and nulled the buffer, so this free does nothing.
  free(lineBuffer);
  lineBuffer = nullptr;
}

void SAMHandle::open(const char* mode) {
  assert(strcmp(mode, "r") == 0);
  (void)mode;
  // Opening an open handle is a no-op, so the current read position is kept.
  if (stream) return;
  if (path == "-")
    stream = new POSIXIOHandle(0, 0);
  else
    stream = IOHandle::open(path.c_str(), "r");
  if (!stream) throw InvalidArgument(err_msg("Failed to open file %s, %s", path.c_str(), strerror(errno)));
}

// Sets lineLength, which steers the reader: positive means a line is pending in lineBuffer, 0 that
// the next must be read, -1 that input has ended or failed. Returns the length, 0 at the end, or
// -1 on error.
int SAMHandle::readLine() {
  if (!stream) {
    lineLength = -1;
    return 0;
  }
  int n = stream->getline(&lineBuffer, &lineCapacity, '\n');
  if (n <= 0) {
    lineLength = -1;
    if (stream->error() || n < 0) {
      // A negative result with no stream error recorded is reported as out of memory.
      errorCode = stream->error() ? stream->error() : ENOMEM;
      errorString = stream->error() ? stream->error_text() : strerror(ENOMEM);
      return -1;
    }
    return 0;
  }
  lineLength = n;
  return n;
}

// Uses the text stored by readLine, so it is meant only for after a read that returned -1.
[[noreturn]] void SAMHandle::throwReadError() {
  const char* shown = path == "-" ? "stdin" : path.c_str();
  throw RuntimeError(err_msg("Failed to read sam %s: %s\n", shown, errorString.c_str()));
}

// Collects one block of '@' lines into a new info. It returns at once if info is set, so nextLine
// clears info to make it read another block. -1 means a read error, and info then stays null.
int SAMHandle::readHeader() {
  if (info) return 0;
  std::string text;
  std::set<std::string> sqLines;
  bool first = true;
  // A line already pending, put there by nextLine, opens the block.
  if (lineLength > 0) {
    text.append(lineBuffer, lineLength);
    if (strncmp(lineBuffer, "@SQ", 3) == 0) sqLines.emplace(lineBuffer, lineLength);
    first = false;
    lineLength = 0;
  }
  while (true) {
    int n = readLine();
    if (n < 0) return -1;
    if (n == 0) break;
    // This and the breaks below leave lineLength positive, so the line that ended the block is
    // still pending for nextLine.
    if (lineBuffer[0] != '@') break;
    // A second @HD, or an @SQ line already seen, marks the start of another header, as in
    // concatenated SAM files. It is left for a separate block and not merged into this one.
    if (!first && strncmp(lineBuffer, "@HD", 3) == 0) break;
    if (strncmp(lineBuffer, "@SQ", 3) == 0) {
      std::string l(lineBuffer, n);
      if (sqLines.count(l)) break;
      sqLines.insert(std::move(l));
    }
    text.append(lineBuffer, n);
    lineLength = 0;
    first = false;
  }
  // Built before info or the cache is touched: if a bad @SQ line makes the constructor throw,
  // neither has changed.
  SamHeaderInfo* fresh = new SamHeaderInfo(text);
  std::lock_guard<std::mutex> lock(headerMutex);
  info = fresh;
  // The cache is keyed by the raw header pointer and starts with one reference, the handle's own.
  headerCache[fresh->header] = {fresh, 1};
  return 0;
}

// Drops one reference and deletes the info with the last one. An info not in the cache is deleted
// at once. h must still be alive, since its header pointer is the key.
void SAMHandle::releaseInfo(SamHeaderInfo* h) {
  if (!h) return;
  std::lock_guard<std::mutex> lock(headerMutex);
  auto it = headerCache.find(h->header);
  if (it == headerCache.end()) {
    delete h;
    return;
  }
  if (--it->second.second <= 0) {
    headerCache.erase(it);
    delete h;
  }
}

// Returns the next alignment line, or null at the end. The pointer is into lineBuffer and holds
// only until the next read or close.
const char* SAMHandle::nextLine(int* length) {
  // The end is sticky: after a read error has been thrown once, later calls also return null here.
  if (lineLength < 0) return nullptr;
  if (lineLength == 0) {
    int n = readLine();
    if (n < 0) throwReadError();
    if (n == 0) return nullptr;
  }
  // Header lines may appear between alignments. It is a loop because one block can be followed
  // directly by another, whose first line readHeader leaves pending.
  while (lineLength > 0 && lineBuffer[0] == '@') {
    SamHeaderInfo* old = info;
    info = nullptr;
    int r;
    try {
      r = readHeader();
    } catch (...) {
      // A malformed header block: the one in use stays.
      info = old;
      throw;
    }
    if (r < 0) {
      info = old;
      throwReadError();
    }
    SamHeaderInfo* fresh = info;
    if (bam_header_compare(old ? old->header : nullptr, fresh->header) != 0) {
      info = old;
      releaseInfo(fresh);
      throw RuntimeError(err_fmt("References used to generate SAM should be the same"));
    }
    const char* ot = old && old->header->text ? old->header->text : "";
    // If the text differs, the new info takes over. If it is identical, the old one is kept so
    // that its header pointer stays the same across the repeated block.
    if (strcmp(ot, fresh->header->text) != 0) {
      releaseInfo(old);
      info = fresh;
    } else {
      releaseInfo(fresh);
      info = old;
    }
  }
  if (lineLength <= 0) return nullptr;
  *length = lineLength;
  // Marks the line as consumed while leaving its text in the buffer for the caller.
  lineLength = 0;
  return lineBuffer;
}

int SAMHandle::readRecord(bam1_t*& record) {
  int len = 0;
  const char* line = nextLine(&len);
  if (!line) return 0;
  // Allocated only when the caller passes null, and assigned through the reference before parsing,
  // so the caller still holds the record if parsing throws.
  if (!record) record = bam1_init();
  // info is read after nextLine, which may have replaced it. The parser writes NULs into the line,
  // so it gets the mutable lineBuffer.
  parseSamLine(info, lineBuffer, len, record, nullptr, &scratch, recordOptions);
  return 1;
}

// May be called repeatedly. Afterwards the handle has no info, stream or buffer, and lineLength is
// 0, so a reopened handle starts with a fresh read.
void SAMHandle::close() {
  SamHeaderInfo* h = info;
  info = nullptr;
  releaseInfo(h);
  {
    std::lock_guard<std::mutex> lock(headerMutex);
    // The handle's own reference is gone by now; one still held elsewhere trips this assert in
    // builds that keep asserts.
    assert(headerCache.empty());
  }
  if (stream) {
    stream->close();
    delete stream;
    stream = nullptr;
  }
  free(lineBuffer);
  lineBuffer = nullptr;
  lineCapacity = 0;
  lineLength = 0;
}
