/*
 * Turns SAM text into blocks of BAM records, keeping neighbouring records of one read name in one
 * output unit. The constructor reads the header and holds back the first alignment line; run cuts
 * the rest into text blocks at line ends and submits them to the parser's pipes. A pipe parses a
 * block in parallel ranges, passes on groups lying wholly inside it, and hands the first and last,
 * which may continue in a neighbouring block, to a keyed map shared under a mutex. Whichever pipe
 * delivers the missing piece sends the joined group. What is left goes out after all pipes have
 * finished.
 */
#include "driver/braxil/samreader.h"

#include <unistd.h>

#include <algorithm>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/bam.h"
#include "readdata/longcigar.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"

namespace braxil {

namespace {

// A letter's position here is the operation code stored in the low four bits of a CIGAR word, so
// the order must not change.
const char kCigarOps[] = "MIDNSHP=XB";

int cigar_index(char c) {
  // strchr also finds the terminating zero, so without this test a zero byte would pass as
  // operation 10.
  if (c == 0) return -1;
  const char* p = strchr(kCigarOps, c);
  return p ? static_cast<int>(p - kCigarOps) : -1;
}

// Copies [p, e) into buf zero-terminated; false when it does not fit.
bool number_text(const char* p, const char* e, char* buf, size_t cap) {
  // The fields end in a tab or comma, not a zero, so the strto* functions need a bounded copy; a
  // text of cap - 1 characters is the longest that fits.
  size_t n = static_cast<size_t>(e - p);
  if (n == 0 || n >= cap) return false;
  memcpy(buf, p, n);
  buf[n] = 0;
  return true;
}

// True only if the number takes up the whole text: "12" passes, "12x" and an empty text do not.
bool whole_ll(const char* p, const char* e, long long* v) {
  char buf[64];
  if (!number_text(p, e, buf, sizeof buf)) return false;
  char* end;
  errno = 0;
  *v = strtoll(buf, &end, 10);
  return *end == 0 && end != buf;
}

bool whole_ull(const char* p, const char* e, unsigned long long* v) {
  char buf[64];
  if (!number_text(p, e, buf, sizeof buf)) return false;
  char* end;
  *v = strtoull(buf, &end, 10);
  return *end == 0 && end != buf;
}

bool whole_double(const char* p, const char* e, double* v) {
  char buf[128];
  if (!number_text(p, e, buf, sizeof buf)) return false;
  char* end;
  *v = strtod(buf, &end);
  return *end == 0 && end != buf;
}

void put_tag(char* out, const char* text, char type) {
  out[0] = text[0];
  out[1] = text[1];
  out[2] = type;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The line prints as a string because parse_range has put a zero over its newline.
[[noreturn]] void record_error(const char* line) {
  throw RuntimeError(err_msg("Error parsing record '%s'\n", line));
}

// A CIGAR of more than 65,535 operations as BAM stores it: at cigar lie the
// operation words, then the rest of the record (tail bytes in all, words
// included); they become the placeholder <l_seq>S<span>N, the rest, and a
// CG:B:I tag of the words, 16 bytes more. -8 when the span does not fit one
// operation's length.
int long_cigar_to_tag(char* cigar, size_t ops, size_t tail, int32_t l_seq) {
  // Sums the operations that consume the reference (bit 2 of the type), which is the length the N
  // operation of the placeholder must cover.
  int64_t span = 0;
  for (size_t i = 0; i < ops; ++i) {
    uint32_t v;
    memcpy(&v, cigar + 4 * i, 4);
    if (bam_cigar_type(bam_cigar_op(v)) & 2) span += bam_cigar_oplen(v);
  }
  uint32_t placeholder[2];
  if (!bam_cigar_placeholder(l_seq, span, placeholder)) return -8;
  const size_t words = 4 * ops, rest = tail - words;
  // With words W and rest R, the rotation turns W R into R W. W then moves up 16 bytes and R up 8,
  // W first because R's new place overlaps its start. This leaves 8 bytes in front for the
  // placeholder and 8 between the two for the tag's head. With 70,000 operations and 300 other
  // bytes, W is 280,000 bytes long and lands at offset 316, and the total grows from 280,300 to
  // 280,316. The caller must have checked that the 16 bytes are there.
  std::rotate(cigar, cigar + words, cigar + tail);
  memmove(cigar + 8 + rest + 8, cigar + rest, words);
  memmove(cigar + 8, cigar, rest);
  memcpy(cigar, placeholder, 8);
  char* tag = cigar + 8 + rest;
  memcpy(tag, "CGBI", 4);
  const uint32_t n = static_cast<uint32_t>(ops);
  memcpy(tag + 4, &n, 4);
  return 0;
}

}  // namespace

// Writes one little word of length << 4 | code per operation and returns the bytes written:
// "10M5I" gives 160 and 81, so 8. A result of 0 means room ran out, a negative one a malformed
// text. An empty text also gives 0, so callers must rule it out first.
int parse_cigar(const char* text, size_t len, char* out, size_t room) {
  const char* p = text;
  const char* e = text + len;
  size_t w = 0;
  while (p < e) {
    // Each operation needs its length, and BAM keeps 28 bits of it.
    const char* digits = p;
    uint64_t num = 0;
    // The bound on num ends the loop as soon as 28 bits are exceeded, so a long run of digits
    // cannot overflow the 64-bit value.
    while (p < e && *p >= '0' && *p <= '9' && num < (uint64_t{1} << 28))
      num = num * 10 + static_cast<uint64_t>(*p++ - '0');
    if (p == digits || p >= e || num >= (uint64_t{1} << 28)) return -9;
    int op = cigar_index(*p);
    if (op < 0) return -9;
    if (w + 4 > room) return 0;
    uint32_t v = static_cast<uint32_t>(num << 4 | static_cast<uint64_t>(op));
    memcpy(out + w, &v, 4);
    w += 4;
    ++p;
  }
  return static_cast<int>(w);
}

// Converts one TAG:TYPE:VALUE field to its binary form. Returns the bytes written, 0 when room is
// too small (the caller retries with more), or a negative code for a bad field.
int parse_aux_field(const char* text, size_t len, char* out, size_t room) {
  if (len < 5 || text[2] != ':' || text[4] != ':') return -16;
  const char type = text[3];
  const char* val = text + 5;
  const char* end = text + len;
  switch (type) {
    case 'A':
      if (len != 6) return -16;
      if (room < 4) return 0;
      put_tag(out, text, 'A');
      out[3] = val[0];
      return 4;
    case 'Z':
    case 'H': {
      // The five characters of "RG:Z:" shrink to three and a zero is added, so "RG:Z:ab" of 7
      // characters takes 6 bytes.
      size_t need = len - 1;
      if (room < need) return 0;
      put_tag(out, text, type);
      memcpy(out + 3, val, len - 5);
      out[need - 1] = 0;
      return static_cast<int>(need);
    }
    case 'f': {
      if (val == end) return -16;
      if (room < 7) return 0;
      double d;
      if (!whole_double(val, end, &d)) return -18;
      float f = static_cast<float>(d);
      put_tag(out, text, 'f');
      memcpy(out + 3, &f, 4);
      return 7;
    }
    case 'i': {
      if (val == end) return -16;
      // Asks for the widest form, 7 bytes, before the value is known, even if 4 turn out to be
      // enough.
      if (room < 7) return 0;
      long long v;
      if (!whole_ll(val, end, &v)) return -18;
      // Picks the narrowest type that holds the value, signed for negatives and unsigned
      // otherwise: -5 becomes c, -200 s, 200 C, 300 S and 70000 I. The tests run in this order
      // because each one relies on the ranges excluded before it.
      if (v < -32768) {
        put_tag(out, text, 'i');
        int32_t x = static_cast<int32_t>(v);
        memcpy(out + 3, &x, 4);
        return 7;
      }
      if (v < -128) {
        put_tag(out, text, 's');
        int16_t x = static_cast<int16_t>(v);
        memcpy(out + 3, &x, 2);
        return 5;
      }
      if (v < 0) {
        put_tag(out, text, 'c');
        out[3] = static_cast<char>(static_cast<int8_t>(v));
        return 4;
      }
      if (v <= 255) {
        put_tag(out, text, 'C');
        out[3] = static_cast<char>(static_cast<uint8_t>(v));
        return 4;
      }
      if (v <= 65535) {
        put_tag(out, text, 'S');
        uint16_t x = static_cast<uint16_t>(v);
        memcpy(out + 3, &x, 2);
        return 5;
      }
      put_tag(out, text, 'I');
      uint32_t x = static_cast<uint32_t>(v);
      memcpy(out + 3, &x, 4);
      return 7;
    }
    case 'B': {
      if (val == end) return -16;
      const char sub = val[0];
      size_t width;
      bool is_signed = false, is_float = false;
      switch (sub) {
        case 'c': width = 1; is_signed = true; break;
        case 'C': width = 1; break;
        case 's': width = 2; is_signed = true; break;
        case 'S': width = 2; break;
        case 'i': width = 4; is_signed = true; break;
        case 'I': width = 4; break;
        case 'f': width = 4; is_float = true; break;
        default: return room < 8 ? 0 : -18;
      }
      if (room < 8) return 0;
      put_tag(out, text, 'B');
      out[3] = sub;
      // The elements start after an 8-byte head of tag, B, subtype and count. The count is stored
      // last, once the elements have been counted: "XB:B:c,1,-2" takes 10 bytes, and "XB:B:c"
      // gives a valid empty array of 8.
      size_t w = 8;
      int32_t count = 0;
      const char* p = val + 1;
      while (p < end) {
        if (*p != ',') return -18;
        ++p;
        const char* q = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
        // p is just past a comma and q at the next one or at the end. An empty element, as in
        // "1,,2" or after a trailing comma, fails in the number parser with -18.
        if (!q) q = end;
        if (w + width > room) return 0;
        if (is_float) {
          double d;
          if (!whole_double(p, q, &d)) return -18;
          float f = static_cast<float>(d);
          memcpy(out + w, &f, 4);
        } else if (is_signed) {
          long long v;
          if (!whole_ll(p, q, &v)) return -18;
          if (width == 1) {
            int8_t x = static_cast<int8_t>(v);
            memcpy(out + w, &x, 1);
          } else if (width == 2) {
            int16_t x = static_cast<int16_t>(v);
            memcpy(out + w, &x, 2);
          } else {
            int32_t x = static_cast<int32_t>(v);
            memcpy(out + w, &x, 4);
          }
        } else {
          unsigned long long v;
          if (!whole_ull(p, q, &v)) return -18;
          if (width == 1) {
            uint8_t x = static_cast<uint8_t>(v);
            memcpy(out + w, &x, 1);
          } else if (width == 2) {
            uint16_t x = static_cast<uint16_t>(v);
            memcpy(out + w, &x, 2);
          } else {
            uint32_t x = static_cast<uint32_t>(v);
            memcpy(out + w, &x, 4);
          }
        }
        w += width;
        ++count;
        p = q;
      }
      memcpy(out + 4, &count, 4);
      return static_cast<int>(w);
    }
    default:
      return -17;
  }
}

// Writes one line as a BAM record: a length word, the 32-byte core, then name, CIGAR, sequence,
// qualities and aux data. Returns the record's bytes, 0 when room is too small, or a negative code
// that tells which field failed. len counts the terminating zero. The line itself is not changed,
// so after a 0 the caller can grow its buffer and parse it again from the start.
int SamReader::parse_record(const char* line, size_t len, char* out, size_t room) const {
  const char* end = line + len - 1;  // the terminating zero
  if (room < 36) return 0;
  Core c;
  // The core is filled field by field and stored at the end, as later fields still change it;
  // fields that no step sets, such as bin, stay zero.
  memset(&c, 0, sizeof c);
  const char* p = line;
  auto field_end = [&](const char* from) {
    return static_cast<const char*>(memchr(from, '\t', static_cast<size_t>(end - from)));
  };
  // A number of the field, within [lo, hi]: a value out of range would wrap
  // when stored in the record's field.
  auto number = [&](long* v, long lo, long hi) -> bool {
    char* e;
    *v = strtol(p, &e, 10);
    // The number must run right up to a tab, so "12x" fails, and so does a line that ends here.
    if (*e != '\t' || *v < lo || *v > hi) return false;
    p = e + 1;
    return true;
  };
  auto lookup = [&](const char* from, const char* to, int32_t* id) -> bool {
    auto it = hdr.index.find(std::string(from, to));
    if (it == hdr.index.end()) return false;
    *id = it->second;
    return true;
  };
  // QNAME
  const char* tab = field_end(p);
  if (!tab) return -1;
  size_t nl = static_cast<size_t>(tab - p);
  // l_read_name is 8 bits wide and counts the zero, so 254 characters are the most it can
  // describe.
  if (nl > 254) return -1;
  size_t w = 36;
  if (w + nl + 1 > room) return 0;
  memcpy(out + w, p, nl);
  out[w + nl] = 0;
  w += nl + 1;
  c.l_read_name = static_cast<uint8_t>(nl + 1);
  p = tab + 1;
  long v;
  if (!number(&v, 0, UINT16_MAX)) return -2;
  c.flag = static_cast<uint16_t>(v);
  // RNAME
  tab = field_end(p);
  if (!tab) return -3;
  if (tab - p == 1 && *p == '*')
    c.refID = -1;
  else if (!lookup(p, tab, &c.refID))
    return -4;
  p = tab + 1;
  if (!number(&v, 0, INT32_MAX)) return -5;
  // SAM positions start at 1 and BAM's at 0, so SAM's 0 for no position becomes -1; next_pos is
  // treated alike.
  c.pos = static_cast<int32_t>(v - 1);
  if (!number(&v, 0, UINT8_MAX)) return -6;
  c.mapq = static_cast<uint8_t>(v);
  // CIGAR
  tab = field_end(p);
  // An empty CIGAR must be refused here: parse_cigar would return 0 for it, which callers read as
  // lack of room, and they would grow the buffer without end.
  if (!tab || tab == p) return -7;
  // More operations than n_cigar_op holds: the words stay here while the
  // rest is parsed, then move into a CG tag behind a placeholder.
  size_t long_at = 0, long_ops = 0;
  if (*p != '*') {
    int r = parse_cigar(p, static_cast<size_t>(tab - p), out + w, room - w);
    if (r <= 0) return r;
    size_t ops = static_cast<size_t>(r) / 4;
    if (ops > static_cast<size_t>(kBamMaxCigarOps)) {
      long_at = w;
      long_ops = ops;
    } else {
      c.n_cigar_op = static_cast<uint16_t>(ops);
    }
    w += static_cast<size_t>(r);
  }
  p = tab + 1;
  // RNEXT
  tab = field_end(p);
  if (!tab) return -10;
  if (tab - p == 1 && *p == '*')
    c.next_refID = -1;
  else if (tab - p == 1 && *p == '=')
    c.next_refID = c.refID;
  else if (!lookup(p, tab, &c.next_refID))
    return -11;
  p = tab + 1;
  if (!number(&v, 0, INT32_MAX)) return -12;
  c.next_pos = static_cast<int32_t>(v - 1);
  if (!number(&v, -INT32_MAX, INT32_MAX)) return -13;
  c.tlen = static_cast<int32_t>(v);
  // SEQ
  tab = field_end(p);
  if (!tab) return -14;
  if (tab - p == 1 && *p == '*') {
    c.l_seq = 0;
  } else {
    c.l_seq = static_cast<int32_t>(tab - p);
    // Two bases share a byte, so 5 bases take 3.
    size_t nb = (static_cast<size_t>(c.l_seq) + 1) / 2;
    if (w + nb > room) return 0;
    bam1_encode_seq(c.l_seq, reinterpret_cast<uint8_t*>(out + w), p, false);
    w += nb;
  }
  p = tab + 1;
  // QUAL
  const char* q = field_end(p);
  // QUAL may be the last field, so the end of the line closes it as well as a tab.
  if (!q) q = end;
  size_t ls = static_cast<size_t>(c.l_seq);
  // A lone "*" means no qualities, stored as 0xFF for each base. That holds for a read of one base
  // too, where "*" is not taken as quality 9. Any other text must be as long as the sequence.
  if (q - p == 1 && *p == '*') {
    if (w + ls > room) return 0;
    memset(out + w, 0xFF, ls);
  } else {
    if (static_cast<size_t>(q - p) != ls) return -15;
    if (w + ls > room) return 0;
    for (size_t i = 0; i < ls; ++i) out[w + i] = static_cast<char>(p[i] - 33);
  }
  w += ls;
  // optional fields
  while (q < end && *q == '\t') {
    p = q + 1;
    q = field_end(p);
    if (!q) q = end;
    int r = parse_aux_field(p, static_cast<size_t>(q - p), out + w, room - w);
    if (r <= 0) return r;
    w += static_cast<size_t>(r);
  }
  // Done last because the tag goes behind all other aux data and the placeholder needs l_seq. The
  // core then counts the placeholder's two operations, not the real ones.
  if (long_ops) {
    if (w + 16 > room) return 0;
    int ok = long_cigar_to_tag(out + long_at, long_ops, w - long_at, c.l_seq);
    if (ok < 0) return ok;
    c.n_cigar_op = 2;
    w += 16;
  }
  memcpy(out + 4, &c, sizeof c);
  // The length word does not count its own 4 bytes.
  wr_i32(out, static_cast<int32_t>(w - 4));
  return static_cast<int>(w);
}

// Reads the header, so header() is complete before run is called. The reader takes ownership of h;
// without one it opens the path, with "-" for standard input.
SamReader::SamReader(const std::string& p, size_t n, IOHandle* h, size_t block_size)
    : path(p), handle(h), pipes(n ? n : 1), text_block_size(block_size) {
  if (!handle) {
    handle.reset(path == "-" ? new POSIXIOHandle(0, 0) : IOHandle::open(path.c_str(), "r"));
    if (!handle) throw RuntimeError(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
  }
  char* buf = nullptr;
  size_t cap = 0;
  // getline may move the buffer, so the guard holds a reference to the pointer and frees the
  // current one, also when a header line throws.
  struct Free {
    char*& b;
    ~Free() { ::free(b); }
  } release{buf};
  for (;;) {
    int n = handle->getline(&buf, &cap, '\n');
    if (n <= 0) {
      if (n < 0 || handle->error()) read_error();
      break;
    }
    input_bytes += static_cast<uint64_t>(n);
    std::string line(buf, static_cast<size_t>(n));
    // This line is already consumed from the handle, so it is kept for run to put at the head of
    // the first text block.
    if (line[0] != '@') {
      first_line = line;
      break;
    }
    // A header that ends the file without a newline still gets one in hdr.text; parse_header_line
    // is given the line without it.
    if (line.back() != '\n') line += '\n';
    parse_header_line(line.substr(0, line.size() - 1));
    hdr.text += line;
  }
}

SamReader::~SamReader() = default;

void SamReader::read_error() {
  throw RuntimeError(err_msg("Error reading from file %s: %s\n", path.c_str(), handle->error_text()));
}

// Splits a line into its type and KEY:VALUE fields, cutting at the first colon so that values may
// contain more of them. A repeated key keeps its last value. Only @SQ lines have a further effect:
// they add a reference, whose position in the file becomes its refID.
void SamReader::parse_header_line(const std::string& line) {
  size_t tab = line.find('\t');
  if (tab == std::string::npos)
    throw RuntimeError(err_msg("Error parsing header line '%s' in file %s\n", line.c_str(), path.c_str()));
  std::string type = line.substr(0, tab);
  std::map<std::string, std::string> fields;
  size_t pos = tab + 1;
  for (;;) {
    size_t next = line.find('\t', pos);
    std::string field = line.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    size_t colon = field.find(':');
    if (colon == std::string::npos)
      throw RuntimeError(err_msg("Error parsing header line '%s' in file %s\n", line.c_str(), path.c_str()));
    fields[field.substr(0, colon)] = field.substr(colon + 1);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  if (type == "@SQ") {
    auto sn = fields.find("SN"), ln = fields.find("LN");
    if (sn == fields.end() || ln == fields.end())
      throw RuntimeError(
          err_msg("Incomplete %s line '%s' in file %s\n", type.c_str(), line.c_str(), path.c_str()));
    if (hdr.index.count(sn->second))
      throw RuntimeError(
          err_msg("Duplicate %s line '%s' in file %s\n", type.c_str(), line.c_str(), path.c_str()));
    hdr.add_contig(sn->second, static_cast<uint32_t>(strtoul(ln->second.c_str(), nullptr, 10)));
  }
}

void SamReader::stats(StatsMap& st) {
  stats_add(st, "reads", "%lu", static_cast<unsigned long>(reads.load()));
  stats_add(st, "bases", "%lu", static_cast<unsigned long>(bases.load()));
  stats_add(st, "input file size", "%lu", static_cast<unsigned long>(input_bytes.load()));
}

// The stage that parses text blocks. The vectors have one entry per pipe and, as a pipe runs its
// tasks one at a time, need no lock; only the reader's pieces and counters are shared between
// pipes.
class SamReader::Parser : public PipeStage {
 public:
  // Two text blocks per pipe, so at least two in all: run holds one while it asks for the next and
  // would otherwise wait for itself.
  Parser(SamReader& o, thread_coop& pool, BlockStage& n)
      : PipeStage(pool, o.text_block_size, 2 * o.pipes, o.pipes),
        owner(o),
        next(n),
        open(o.pipes, nullptr),
        buffers(o.pipes),
        chains(o.pipes),
        ranges(o.pipes) {
    parse_counter = ResourceProfiler::counter("parse");
    // A block's lines are parsed in ranges on the pool's idle workers, so
    // that the few pipes do not bound the parse; the records, their groups
    // and the output are those of a parse line by line.
    size_t workers = pool.workers.size();
    // Workers are divided among the pipes, with 1 to 8 ranges each: 16 workers and 4 pipes give 4
    // ranges per pipe.
    size_t per_pipe = std::max<size_t>(1, workers / o.pipes);
    per_pipe = std::min<size_t>(per_pipe, 8);
    for (auto& r : ranges) r.resize(per_pipe);
  }

  void operator()(Block* text, size_t pipe) override {
    ResourceProfiler::Timer timer(parse_counter);
    std::vector<char>& buf = buffers[pipe];
    if (buf.size() < 1048576) buf.resize(1048576);
    char* data = text->data();
    char* stop = data + text->used;
    assert(data[0] == '@' && "line[0] == '@'");
    char* e;
    // run starts each text block with a line "@<number>", numbered from 0 without gaps; the keys
    // of the border groups are built from it.
    long j = strtol(data + 1, &e, 10);
    assert(*e == '\n' && "end[0] == '\\n'");
    char* p = e + 1;
    std::vector<Range>& rs = ranges[pipe];
    size_t n = split(rs, p, stop);
    run_claimed(*coop, n, [this, &rs](size_t k) { parse_range(rs[k]); });
    // The first line that failed, in input order (its text is in the block).
    for (size_t k = 0; k < n; ++k)
      if (rs[k].bad) record_error(rs[k].bad);
    // Must come after the check for bad lines, whose text lies in this block. The records are
    // copies in the ranges' buffers, so the block can go back to the reader before they are sent
    // on.
    free(text);
    // Block 0 has nothing before it, so its first group can only be open at its end.
    bool leading = j > 0;
    // The current group: a span of one range's records, or, once it runs
    // on into the next range, a copy in buf.
    const char* span = nullptr;
    size_t glen = 0;
    bool copied = false;
    // Ends the current group. The first group of a later block may have begun in the block before,
    // so it goes to the map with kind 1; the others are complete and go straight out.
    auto group_done = [&] {
      const char* bytes = copied ? buf.data() : span;
      if (leading) {
        emit_piece(pipe, bytes, glen, static_cast<int>(j * 4 + 1));
      } else {
        output(pipe, bytes, glen);
      }
      glen = 0;
      copied = false;
      leading = false;
    };
    for (size_t k = 0; k < n; ++k) {
      const char* q = rs[k].out.data();
      const char* qe = q + rs[k].len;
      while (q < qe) {
        size_t rn = size_t(rd_u32(q)) + 4;
        // The name starts 36 bytes into a record, after the length word and the core, and ends in
        // a zero, so strcmp compares the names alone.
        if (glen > 0 && strcmp((copied ? buf.data() : span) + 36, q + 36) != 0) group_done();
        if (glen == 0) {
          span = q;
          glen = rn;
        } else if (copied) {
          append(buf, glen, q, rn);
          glen += rn;
        } else {
          // Records of one range lie back to back, so the span just grows and nothing is copied.
          glen += rn;
        }
        q += rn;
      }
      // The next range's records are in another buffer, so a group still open here moves to buf,
      // where they can be appended. After the last range the span itself will do.
      if (glen > 0 && !copied && k + 1 < n) {
        append(buf, 0, span, glen);
        copied = true;
      }
    }
    // The last group may go on in the next block, so it gets kind 2, or kind 3 if it is also the
    // block's first and so open at both ends. A block without records sends an empty piece, which
    // keeps the chain of block numbers unbroken.
    emit_piece(pipe, copied ? buf.data() : span, glen, static_cast<int>(j * 4 + 2 + (leading ? 1 : 0)));
  }

  // A reader that throws (a truncated last line, a line longer than a
  // block) leaves blocks submitted: they are parsed to the end before the
  // buffers and blocks they use go.
  ~Parser() override {
    quiesce();
    for (Block*& b : open)
      if (b) {
        next.free(b);
        b = nullptr;
      }
  }

  // Waits for each pipe before touching its open block, as its tasks still write there.
  // next.finish is not called here, since flush has the leftover pieces to submit first.
  int finish() override {
    for (size_t i = 0; i < pipes.size(); ++i) {
      pipes[i]->wait();
      if (open[i]) {
        if (open[i]->used > 0)
          next.submit(open[i]);
        else
          next.free(open[i]);
        open[i] = nullptr;
      }
    }
    return 0;
  }

 private:
  void emit_piece(size_t pipe, const char* bytes, size_t n, int key) {
    // Stays empty when group could not complete a chain; output then does nothing.
    std::vector<char>& out = chains[pipe];
    out.clear();
    owner.group(out, bytes, n, key);
    output(pipe, out.data(), out.size());
  }

  // Appends n bytes as one unit to the pipe's open block, so a group is not split between blocks.
  // When the unit does not fit an empty block, the block stays in open and the destructor returns
  // it.
  void output(size_t pipe, const char* bytes, size_t n) {
    if (n == 0) return;
    Block*& b = open[pipe];
    if (b && b->used + n > b->capacity) {
      next.submit(b);
      b = nullptr;
    }
    if (!b) {
      b = next.alloc();
      if (n > b->capacity) throw_record_too_large(n, b->capacity);
    }
    memcpy(b->data() + b->used, bytes, n);
    b->used += static_cast<uint32_t>(n);
  }

  // Lines [from, to) of a text block parsed into records, back to back.
  struct Range {
    char* from = nullptr;
    char* to = nullptr;
    std::vector<char> out;
    size_t len = 0;
    const char* bad = nullptr;  // the first line that failed
  };

  static void append(std::vector<char>& buf, size_t at, const char* bytes, size_t n) {
    if (buf.size() < at + n) buf.resize(std::max(buf.size() * 2, at + n));
    memcpy(buf.data() + at, bytes, n);
  }

  // Cuts [p, stop) at line ends into at most rs.size() ranges of at least
  // 64 KiB; the number of ranges.
  static size_t split(std::vector<Range>& rs, char* p, char* stop) {
    size_t total = static_cast<size_t>(stop - p);
    // 200,000 bytes give at most 3 ranges, cut at the first line end at or after 66,666 and
    // 133,332.
    size_t n = std::max<size_t>(1, std::min(rs.size(), total / 65536));
    char* at = p;
    for (size_t k = 0; k < n; ++k) {
      rs[k].from = at;
      char* to = stop;
      if (k + 1 < n) {
        // A long line can carry the previous range beyond this cut point; starting from at keeps
        // the ranges in order and free of overlap, and some may be empty.
        char* x = std::max(at, p + total / n * (k + 1));
        char* nl = x < stop ? static_cast<char*>(memchr(x, '\n', static_cast<size_t>(stop - x))) : nullptr;
        to = nl ? nl + 1 : stop;
      }
      rs[k].to = to;
      at = to;
    }
    return n;
  }

  // Parses one range's lines (each ends with a newline, replaced by a zero).
  void parse_range(Range& r) {
    r.len = 0;
    r.bad = nullptr;
    if (r.out.size() < 1048576) r.out.resize(1048576);
    uint64_t nreads = 0, nbases = 0;
    char* p = r.from;
    while (p < r.to) {
      char* nl = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(r.to - p)));
      assert(nl && "end != nullptr");
      *nl = 0;
      int res;
      for (;;) {
        size_t room = r.out.size() - r.len;
        // A result of 0 means the record did not fit: the buffer doubles, which keeps the records
        // already in it, and the line is parsed anew.
        res = room <= 35 ? 0 : owner.parse_record(p, static_cast<size_t>(nl - p) + 1, r.out.data() + r.len, room);
        if (res != 0) break;
        r.out.resize(r.out.size() * 2);
      }
      if (res < 0) {
        r.bad = p;
        break;
      }
      ++nreads;
      // l_seq, 16 bytes into the core that follows the length word.
      nbases += static_cast<uint64_t>(rd_i32(r.out.data() + r.len + 4 + 16));
      r.len += static_cast<size_t>(res);
      p = nl + 1;
    }
    // Added once per range instead of per read, to keep the pipes from contending for the
    // counters. They are plain totals that order nothing else, so relaxed is enough.
    owner.reads.fetch_add(nreads, std::memory_order_relaxed);
    owner.bases.fetch_add(nbases, std::memory_order_relaxed);
  }

  SamReader& owner;
  BlockStage& next;
  std::vector<Block*> open;
  std::vector<std::vector<char>> buffers;
  std::vector<std::vector<char>> chains;
  std::vector<std::vector<Range>> ranges;  // per pipe
  ResourceProfiler::Counter* parse_counter;
};

// Stores a piece and, if it completes a chain, appends the whole chain to out. A key is block
// number * 4 + kind: 2 opens a chain, 3 continues it, 1 closes it. A group from block 4 through
// all of 5 into 6 has keys 18, 23 and 25, and the last to arrive, in any order, releases all
// three. Names are not compared, so two different groups meeting at a block border leave as one
// unit.
void SamReader::group(std::vector<char>& out, const char* bytes, size_t n, int key) {
  std::lock_guard<std::mutex> lock(pieces_mutex);
  auto [it, fresh] = pieces.emplace(key, std::vector<char>(bytes, bytes + n));
  assert(fresh && "pib.second");
  (void)fresh;
  auto kind = [](int k) { return k & 3; };
  auto head = it;
  // Walks back to the opening piece; a gap in the block numbers means that a neighbour has not
  // arrived yet, and its own call will finish the job.
  while (kind(head->first) == 1 || kind(head->first) == 3) {
    if (head == pieces.begin()) return;
    auto prev = std::prev(head);
    if ((prev->first >> 2) != (head->first >> 2) - 1 || (kind(prev->first) != 2 && kind(prev->first) != 3)) return;
    head = prev;
    if (kind(head->first) == 2) break;
  }
  auto tail = it;
  // The same walk forward to the closing piece.
  while (kind(tail->first) == 2 || kind(tail->first) == 3) {
    auto nx = std::next(tail);
    if (nx == pieces.end()) return;
    if ((nx->first >> 2) != (tail->first >> 2) + 1 || (kind(nx->first) != 1 && kind(nx->first) != 3)) return;
    tail = nx;
    if (kind(tail->first) == 1) break;
  }
  auto stop = std::next(tail);
  for (auto i = head; i != stop; ++i) out.insert(out.end(), i->second.begin(), i->second.end());
  pieces.erase(head, stop);
}

// Sends what no later block closed: one chain from a kind 2 piece through kind 3 pieces up to the
// last block. It takes no lock, so the pipes must be idle, which run ensures by calling
// parser.finish first. Input without records leaves a single empty piece and so submits a block of
// zero bytes.
void SamReader::flush(BlockStage& next) {
  if (!pieces.empty()) {
    std::vector<char> bytes;
    auto nit = pieces.begin();
    assert((nit->first & 3) == 2 && "(nit->first&3) == 2");
    for (auto it = pieces.begin(); it != pieces.end(); ++it) {
      if (it != nit) {
        assert((it->first >> 2) == (std::prev(it)->first >> 2) + 1 && "(it->first>>2) == (nit->first>>2)+1");
        assert((it->first & 3) == 3 && "(it->first&3) == 3");
      }
      bytes.insert(bytes.end(), it->second.begin(), it->second.end());
    }
    pieces.clear();
    Block* b = next.alloc();
    if (bytes.size() > b->capacity) {
      next.free(b);
      throw_record_too_large(bytes.size(), b->capacity);
    }
    if (!bytes.empty()) memcpy(b->data(), bytes.data(), bytes.size());
    b->used = static_cast<uint32_t>(bytes.size());
    next.submit(b);
  }
  next.finish();
}

// Fills text blocks, each a number line, the unfinished line carried over from the block before,
// and new input. If it throws, the parser's destructor waits for the blocks already submitted.
void SamReader::run(thread_coop& pool, BlockStage& next) {
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  Parser parser(*this, pool, next);
  Block* cur = parser.alloc();
  int n = snprintf(cur->data(), cur->capacity, "@%d\n", 0);
  if (first_line.size() > cur->capacity - static_cast<size_t>(n)) {
    parser.free(cur);
    throw RuntimeError(err_msg("Error reading from file %s: line longer than %zu bytes\n", path.c_str(),
                               static_cast<size_t>(cur->capacity)));
  }
  memcpy(cur->data() + n, first_line.data(), first_line.size());
  cur->used = static_cast<uint32_t>(n + first_line.size());
  first_line.clear();
  clock::time_point last = clock::now();
  uint64_t reported = 0;
  auto progress = [&](uint64_t count) {
    fprintf(stderr, "Parsed %lu reads in %.1fs, elapsed %.1fs\n", static_cast<unsigned long>(count),
            seconds_since(last), seconds_since(start));
  };
  for (int j = 1;; ++j) {
    size_t room = cur->capacity - cur->used;
    ssize_t got = read_full(handle.get(), cur->data() + cur->used, room);
    if (got < 0) {
      parser.free(cur);
      read_error();
    }
    if (got == 0) break;
    input_bytes += static_cast<uint64_t>(got);
    char* from = cur->data() + cur->used;
    // Only the new bytes are searched, as the carried part has no newline.
    char* nl = static_cast<char*>(memrchr(from, '\n', static_cast<size_t>(got)));
    if (!nl) {
      // Without a newline, a full block means the line is too long for it; a short read means the
      // input ended in the middle of a line.
      bool full = static_cast<size_t>(got) == room;
      parser.free(cur);
      if (full)
        throw RuntimeError(err_msg("Error reading from file %s: line longer than %zu bytes\n", path.c_str(),
                                   static_cast<size_t>(cur->capacity)));
      throw RuntimeError(err_msg("Error reading from file %s: truncated\n", path.c_str()));
    }
    // If the block holds "@0\nr1\nr2", the last newline is at offset 5, so keep is 6 and carry 2,
    // and the next block starts as "@1\nr2". This fits: keep covers the old number line and at
    // least one newline more, while the new number is at most one digit longer.
    size_t keep = static_cast<size_t>(nl + 1 - cur->data());
    size_t carry = cur->used + static_cast<size_t>(got) - keep;
    cur->used = static_cast<uint32_t>(keep);
    Block* nb = parser.alloc();
    int m = snprintf(nb->data(), nb->capacity, "@%d\n", j);
    memcpy(nb->data() + m, cur->data() + keep, carry);
    nb->used = static_cast<uint32_t>(m + carry);
    // The carried bytes must be copied out before this, since the parser overwrites newlines in
    // the block and frees it.
    parser.submit(cur);
    uint64_t now_reads = reads.load();
    // Blocks are parsed in the background, so the count lags behind the input read.
    if (now_reads - reported > 9999999) {
      progress(now_reads - reported);
      reported = now_reads;
      last = clock::now();
    }
    cur = nb;
  }
  // The last block: its prefix line and whatever followed the last newline.
  if (cur->used > 0 && cur->data()[cur->used - 1] != '\n') {
    parser.free(cur);
    throw RuntimeError(err_msg("Error reading from file %s: truncated\n", path.c_str()));
  }
  parser.submit(cur);
  // The order matters: the pipes may still add pieces until finish returns, and flush also
  // finishes the next stage.
  parser.finish();
  flush(next);
  progress(reads.load() - reported);
}

}  // namespace braxil
