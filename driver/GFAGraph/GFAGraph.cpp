#include "driver/GFAGraph/GFAGraph.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "base/exception.h"
#include "base/strutil.h"
#include "driver/GFAGraph/GFAMap.h"
#include "driver/GFAGraph/GFAScan.h"

namespace GFA {

namespace {

constexpr const char kCigarOps[] = "MIDNSHP=XB";

using Field = std::string_view;

[[noreturn]] void bad_segment_id(Field text) {
  throw InvalidArgument(err_msg("Failed to parse segment id %s\n", std::string(text).c_str()));
}

// The leading decimal digits at p, at most 8 of them and at most max:
// their count, and their value in *value. Reads the 8 bytes at p whatever
// max is, so p + 8 must be readable (the loader's text is followed by at
// least 64 readable bytes). The eight bytes are read as one word: a byte is
// a digit when it xor '0' is below 10, and the digits, moved to the top of
// the word (zeros before them), are combined in pairs, quads and eights.
inline __attribute__((always_inline)) unsigned lead_digits8(const char* p, size_t max, uint32_t* value) {
  uint64_t x;
  memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  const uint64_t d = x ^ 0x3030303030303030ULL;
  // The top bit of a byte set when it is no digit; a digit byte (0..9 here)
  // adds no carry into the next, so the lowest set byte is the first non-digit.
  const uint64_t bad = ((d + 0x7676767676767676ULL) | d) & 0x8080808080808080ULL;
  unsigned n = bad ? static_cast<unsigned>(__builtin_ctzll(bad)) >> 3 : 8;
  if (n > max) n = static_cast<unsigned>(max);
  if (n == 0) {
    *value = 0;
    return 0;
  }
  uint64_t v = d << (8 * (8 - n));
  v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
  v = ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
  *value = static_cast<uint32_t>(v);
  return n;
}

// A segment id of 1 to 10 digits at p (8 bytes from p readable, and the
// two after them when the first eight are digits): its digit count, 0 when
// there are none or the value is not below 2^31; the value in *value.
inline __attribute__((always_inline)) unsigned lead_id(const char* p, uint32_t* value) {
  unsigned k = lead_digits8(p, 8, value);
  if (k < 8) return k;
  uint64_t v = *value;
  for (; k < 10 && static_cast<unsigned char>(p[k] - '0') < 10; ++k) v = v * 10 + static_cast<unsigned>(p[k] - '0');
  if (v > INT32_MAX) return 0;
  *value = static_cast<uint32_t>(v);
  return k;
}

// atoi's value, with plain short digit runs (the usual offsets) read here;
// padded: 8 bytes from the text's start are readable.
int decimal_int(Field text, bool padded) {
  if (padded && !text.empty() && text.size() <= 8) {
    uint32_t v;
    if (lead_digits8(text.data(), text.size(), &v) == text.size()) return static_cast<int>(v);
  }
  int v = 0;
  size_t i = 0;
  for (; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  return i > 0 && i == text.size() ? v : atoi(std::string(text).c_str());
}

// A positive decimal below 2^31, the whole text; padded: 8 bytes from the
// text's start are readable.
uint32_t parse_segment_id_slow(Field text);

inline __attribute__((always_inline)) uint32_t parse_segment_id(Field text, bool padded = false) {
  if (padded && !text.empty() && text.size() <= 8) {
    uint32_t v;
    if (lead_digits8(text.data(), text.size(), &v) == text.size() && v != 0) return v;
  }
  return parse_segment_id_slow(text);
}

__attribute__((noinline)) uint32_t parse_segment_id_slow(Field text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') bad_segment_id(text);
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') bad_segment_id(text);
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > INT32_MAX) bad_segment_id(text);
  }
  if (v == 0) bad_segment_id(text);
  return static_cast<uint32_t>(v);
}

long decimal_long(Field text) { return atol(std::string(text).c_str()); }

// A tag "NN:T:value" as name, type and value (value may hold ':'); false
// when the field has fewer than three parts.
bool split_tag(Field field, Field* name, Field* type, Field* value) {
  size_t c1, c2;
  // The usual form, a two-letter name and a one-letter type, without a search.
  if (field.size() >= 5 && field[2] == ':' && field[4] == ':' && field[0] != ':' && field[1] != ':' &&
      field[3] != ':') {
    c1 = 2;
    c2 = 4;
  } else {
    c1 = field.find(':');
    if (c1 == Field::npos) return false;
    c2 = field.find(':', c1 + 1);
    if (c2 == Field::npos) return false;
  }
  *name = field.substr(0, c1);
  *type = field.substr(c1 + 1, c2 - c1 - 1);
  *value = field.substr(c2 + 1);
  return true;
}

// The fields of a line as splitInPlace leaves them (C strings), as spans.
std::vector<Field> field_spans(const std::vector<char*>& fields) {
  std::vector<Field> spans;
  spans.reserve(fields.size());
  for (const char* f : fields) spans.emplace_back(f);
  return spans;
}

// Appends (op, n), lengthening the last operation when it is op.
void cigar_add(Cigar& cigar, uint32_t op, uint32_t n) {
  if (!cigar.empty() && (cigar.back() & 0xf) == op) {
    cigar.back() += n << 4;
    return;
  }
  cigar.push_back(n << 4 | op);
}

// A line's text for a message: TABs (and NULs) as blanks, cut at 200 bytes.
std::string line_text(Field text) {
  std::string t(text.substr(0, 200));
  for (char& c : t)
    if (c == '\t' || c == 0) c = ' ';
  if (text.size() > 200) t += "...";
  return t;
}

// A link's segment id: positive decimal below 2^31, the whole field.
bool link_id(Field f, uint32_t* id) {
  if (f.empty() || f.size() > 10) return false;
  uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > INT32_MAX) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

bool orientation(Field f) { return f.size() == 1 && (f[0] == '+' || f[0] == '-'); }

// A link's overlap: "*" or a CIGAR whose operations all have length 0.
// Another CIGAR is refused (the lift does not apply overlaps); anything
// else is malformed.
void check_overlap(Field overlap, Field line) {
  // The last field of a line keeps a carriage return before the newline.
  if (!overlap.empty() && overlap.back() == '\r') overlap.remove_suffix(1);
  if (overlap == "*") return;
  bool zero = true;
  size_t i = 0;
  while (i < overlap.size()) {
    const size_t digits = i;
    uint64_t len = 0;
    for (; i < overlap.size() && overlap[i] >= '0' && overlap[i] <= '9'; ++i)
      len = std::min<uint64_t>(len * 10 + static_cast<uint64_t>(overlap[i] - '0'), UINT32_MAX);
    if (i == digits || i == overlap.size() || !strchr("MIDNSHPX=", overlap[i]) || overlap[i] == 0) {
      i = 0;
      break;
    }
    ++i;
    if (len) zero = false;
  }
  if (i == 0)
    throw InvalidArgument(err_msg("Malformed overlap %s in L line %s\n", line_text(overlap).c_str(),
                                  line_text(line).c_str()));
  if (!zero)
    throw InvalidArgument(err_msg("Unsupported overlap %s in L line %s: only links without overlap (0M or *) "
                                  "can be lifted through\n",
                                  line_text(overlap).c_str(), line_text(line).c_str()));
}

struct RefMatch {
  int32_t tid;
  int32_t pos;
  int32_t r_off;
  int32_t len;
  bool rev;
};

}  // namespace

void splitInPlace(char* text, std::vector<char*>& fields, char delim) {
  fields.clear();
  fields.push_back(text);
  if (!delim) return;
  // strchr stops at the terminator, so it scans each byte once.
  for (char* p = text; (p = strchr(p, delim)) != nullptr;) {
    *p++ = 0;
    if (*p) fields.push_back(p);
  }
}

// ---- GFAGraph ----

void GFAGraph::setRef(const std::vector<Contig>& contigs, const std::string& prefix) {
  for (size_t i = 0; i < contigs.size(); ++i) {
    auto it = ref_index.emplace(prefix + contigs[i].name, static_cast<int>(i)).first;
    ref_contigs.push_back(Contig{it->first.c_str(), 0, contigs[i].length});
  }
}

uint32_t GFAGraph::addNode(uint32_t id) {
  if (id >= id_dense.size() && id < 2 * nodes.size() + 65536) {
    // Still dense: widen the direct table and move the sparse ids it now covers.
    id_dense.resize(std::max<size_t>(2 * id_dense.size(), size_t(id) + 1), kNoNode);
    for (auto it = id_sparse.begin(); it != id_sparse.end();) {
      if (it->first < id_dense.size()) {
        id_dense[it->first] = it->second;
        it = id_sparse.erase(it);
      } else {
        ++it;
      }
    }
  }
  uint32_t* slot;
  if (id < id_dense.size()) {
    slot = &id_dense[id];
    if (*slot != kNoNode) return *slot;
  } else {
    auto [it, fresh] = id_sparse.emplace(id, kNoNode);
    if (!fresh) return it->second;
    slot = &it->second;
  }
  return makeNode(slot, id, -1, -1, -1);
}

int64_t GFAGraph::findIndex(uint32_t id) const {
  if (id < id_dense.size()) return id_dense[id] == kNoNode ? int64_t(-1) : int64_t(id_dense[id]);
  auto it = id_sparse.find(id);
  return it == id_sparse.end() ? int64_t(-1) : int64_t(it->second);
}

void GFAGraph::load(const std::string& path, int debug) {
  FILE* in = fopen(path.c_str(), "r");
  if (!in) throw InvalidArgument("Failed to open " + path);
  struct Closer {
    FILE* f;
    ~Closer() { fclose(f); }
  } closer{in};
  load(in, debug, path.c_str());
}

namespace {

using scan::kNoNul;

}  // namespace

namespace scan {

namespace {

uint64_t scalar_marks(const char* block) {
  uint64_t m = 0;
  for (int k = 0; k < 64; ++k)
    if (block[k] == '\t' || block[k] == '\n' || block[k] == 0) m |= uint64_t(1) << k;
  return m;
}

}  // namespace

char* scanLineScalar(char* from, char* data_end, char* line, size_t& nul, std::vector<size_t>& tabs) {
  return scanMarks(from, data_end, line, nul, tabs, scalar_marks);
}

const simd::Kernels<ScanLine>& scanLineKernels() {
  static const simd::Kernels<ScanLine> table{scanLineScalar, PELMORIX_SIMD_X86(scanLineSse41),
                                             PELMORIX_SIMD_X86(scanLineAvx2), PELMORIX_SIMD_NEON(scanLineNeon)};
  return table;
}

void scanTextScalar(const char* data, const char* data_end, std::vector<size_t>& tabs, LineSink& sink) {
  scanTextMarks(data, data_end, tabs, sink, scalar_marks);
}

// The vector kernels' candidate marks (every byte below 11 as a signed byte).
static uint64_t scalar_candidates(const char* block) {
  uint64_t m = 0;
  for (int k = 0; k < 64; ++k)
    if (static_cast<signed char>(block[k]) < 11) m |= uint64_t(1) << k;
  return m;
}

const char* nextMarkScalar(const char* from) { return nextMarkBlocks(from, scalar_candidates); }

const simd::Kernels<NextMark>& nextMarkKernels() {
  static const simd::Kernels<NextMark> table{nextMarkScalar, PELMORIX_SIMD_X86(nextMarkSse41),
                                             PELMORIX_SIMD_X86(nextMarkAvx2), PELMORIX_SIMD_NEON(nextMarkNeon)};
  return table;
}

const simd::Kernels<ScanText>& scanTextKernels() {
  static const simd::Kernels<ScanText> table{scanTextScalar, PELMORIX_SIMD_X86(scanTextSse41),
                                             PELMORIX_SIMD_X86(scanTextAvx2), PELMORIX_SIMD_NEON(scanTextNeon)};
  return table;
}

}  // namespace scan

// ---- loading ----
//
// Lines are parsed into a LoadBatch (no state of the graph is touched, so
// several batches can be parsed at once), then entered into the graph in
// file order by GFAGraph::enter, which does everything that depends on the
// lines before: node indices in order of first sight, walk keys and their
// counter, walks found, extended or replaced, the header version.

namespace {

// One S line: the segment id, its length and the placement tags it carries.
struct SegLine {
  uint32_t id;
  int32_t len;
  int32_t ref;
  int32_t off;
  bool has_ref;
  bool has_off;
};

// One W line: the fields of its name, its length and its steps.
struct WalkLine {
  Field sample, hap, seq;
  int32_t len;
  size_t from, to;  // LoadBatch::steps
};

// One P line: its name and its steps.
struct PathLine {
  Field name;
  size_t from, to;
};

enum LineKind : uint32_t { kHead = 0, kSeg = 1, kWalk = 2, kPath = 3 };

// The placement tags of a segment line, fields 3 to n - 1 (field(i) gives
// field i): SN through refs (last_sn and last_ref keep the last value
// resolved, as segments of one contig come in runs), SO as a number.
template <class FieldAt>
inline __attribute__((always_inline)) void seg_tags(FieldAt field, size_t n, bool padded,
                                                    const std::map<std::string, int>& refs, std::string& last_sn,
                                                    int& last_ref, SegLine& s) {
  for (size_t i = 3; i < n; ++i) {
    Field name, type, value;
    if (!split_tag(field(i), &name, &type, &value) || name.size() != 2 || name[0] != 'S') continue;
    if (name[1] == 'N') {
      if (last_ref < 0 || value.size() != last_sn.size() || memcmp(value.data(), last_sn.data(), value.size()) != 0) {
        auto it = refs.find(std::string(value));
        if (it == refs.end()) throw InvalidArgument("Failed to parse ref " + std::string(value) + " in S line ");
        last_sn = value;
        last_ref = it->second;
      }
      s.ref = last_ref;
      s.has_ref = true;
    } else if (name[1] == 'O') {
      uint32_t v;
      s.off = padded && !value.empty() && value.size() <= 8 &&
                      lead_digits8(value.data(), value.size(), &v) == value.size()
                  ? static_cast<int32_t>(v)
                  : decimal_int(value, padded);
      s.has_off = true;
    }
  }
}

}  // namespace

struct LoadBatch {
  // The lines in order: kind | index in its table << 2; for segment lines,
  // one event stands for a run of them and holds the end of the run in segs
  // (the run starts where the one before ended).
  std::vector<uint32_t> events;
  std::vector<Field> versions;
  std::vector<SegLine> segs;
  std::vector<WalkLine> walk_lines;
  std::vector<PathLine> paths;
  // Steps as segment id << 1 | reverse.
  std::vector<uint32_t> steps;
  // L lines: the segment ids they join and the line's text (checked once
  // the whole graph is in: S lines may follow the links that name them).
  struct Link {
    uint32_t from, to;
    Field text;
  };
  std::vector<Link> links;
  // The failure of the line after the last event (parsing stopped there).
  std::exception_ptr error;

  void clear() {
    events.clear();
    versions.clear();
    segs.clear();
    walk_lines.clear();
    paths.clear();
    steps.clear();
    links.clear();
    error = nullptr;
  }
};

namespace {

// Parses lines into a batch. Reads the target names only, so one parser
// per thread may run beside others.
class LineParser {
 public:
  // padded: the fields lie in a text readable for 64 bytes past any field
  // (the digit reads take 8 at once).
  LineParser(const std::map<std::string, int>& refs, bool padded) : ref_index_(refs), padded_(padded) {}

  // Dispatches the fields of one line.
  void line(const Field* f, size_t n, LoadBatch& b) {
    switch (f[0].empty() ? '\0' : f[0][0]) {
      case 'H': head(f, n, b); break;
      case 'S': seg(f, n, b); break;
      case 'W': walk(f, n, b); break;
      case 'P': path(f, n, b); break;
      case 'L': link(f, n, b); break;
      default: throw InvalidArgument("Not support line type " + std::string(f[0]));
    }
  }

  void head(const Field* f, size_t n, LoadBatch& b) {
    if (n < 2) return;
    for (size_t i = 1; i < n; ++i) {
      Field name, type, value;
      if (split_tag(f[i], &name, &type, &value) && name == "VN") {
        b.events.push_back(kHead | static_cast<uint32_t>(b.versions.size()) << 2);
        b.versions.push_back(value);
      }
    }
  }

  void seg(const Field* f, size_t n, LoadBatch& b) {
    if (n < 3) return;
    // Filled where it lies in the batch: a copy built beside it and moved
    // in whole stalls on the small stores it was made of. A line that fails
    // leaves its entry without an event.
    const uint32_t at = static_cast<uint32_t>(b.segs.size());
    SegLine& s = b.segs.emplace_back();
    s.id = parse_segment_id(f[1], padded_);
    s.len = static_cast<int32_t>(f[2].size());
    s.ref = -1;
    s.off = -1;
    s.has_ref = false;
    s.has_off = false;
    seg_tags([f](size_t i) { return f[i]; }, n, padded_, ref_index_, last_sn_, last_ref_, s);
    // A line after another segment line lengthens its run.
    if (!b.events.empty() && b.events.back() == (kSeg | at << 2))
      b.events.back() = kSeg | (at + 1) << 2;
    else
      b.events.push_back(kSeg | (at + 1) << 2);
  }

  void walk(const Field* f, size_t n, LoadBatch& b) {
    if (n < 7) return;
    WalkLine w{f[1], f[2], f[3], static_cast<int32_t>(decimal_long(f[5]) - decimal_long(f[4])), b.steps.size(), 0};
    const Field text = f[6];
    const char* const end = text.data() + text.size();
    bool reverse = false;
    uint64_t value = 0;
    bool have = false;
    std::vector<uint32_t>& out = b.steps;
    const char* p = text.data();
    if (padded_) {
      // The usual steps, a '>' or '<' and one to seven digits followed by
      // the next step or the end, are taken whole; anything else (and the
      // rest of the text) goes through the loop below, which starts at a
      // step's orientation as this one stops.
      while (p < end && (*p == '>' || *p == '<')) {
        uint32_t v;
        const unsigned k = lead_digits8(p + 1, static_cast<size_t>(end - p - 1), &v);
        const char* const next = p + 1 + k;
        if (k == 0 || k == 8 || v == 0 || (next < end && *next != '>' && *next != '<')) break;
        out.push_back(v << 1 | (*p == '<' ? 1u : 0u));
        p = next;
      }
    }
    auto step = [&](const char* at) {
      if (value == 0 || value > INT32_MAX) bad_segment_id(Field(text.data(), static_cast<size_t>(at - text.data())));
      out.push_back(static_cast<uint32_t>(value) << 1 | (reverse ? 1u : 0u));
    };
    for (; p < end;) {
      unsigned c = static_cast<unsigned char>(*p);
      if (c - '0' < 10) {
        const char* digits = p;
        uint32_t v8;
        unsigned k;
        if (padded_ && (k = lead_digits8(p, static_cast<size_t>(end - p), &v8)) < 8) {
          // The whole run at once (the usual ids, up to seven digits).
          value = v8;
          p += k;
        } else {
          // A run of digits; values past INT32_MAX (any run of more than ten
          // digits among them) are held just above it.
          do {
            value = value * 10 + (c - '0');
            ++p;
          } while (p < end && (c = static_cast<unsigned char>(*p)) - '0' < 10);
          if (p - digits > 10 || value > INT32_MAX) value = uint64_t(INT32_MAX) + 1;
        }
        have = true;
        if (p == end) break;
        c = static_cast<unsigned char>(*p);
      }
      if (c == '>' || c == '<') {
        if (have) step(p);
        reverse = c == '<';
        value = 0;
        have = false;
        ++p;
      } else {
        throw InvalidArgument(std::string("Failed to parse ") + static_cast<char>(c) + " in W line " +
                              std::string(text));
      }
    }
    if (have) step(end);
    w.to = out.size();
    b.events.push_back(kWalk | static_cast<uint32_t>(b.walk_lines.size()) << 2);
    b.walk_lines.push_back(w);
  }

  // An L line: from, its orientation, to, its orientation, the overlap.
  // Only links without overlap ("0M", "*") are read; the segments they
  // join are checked at the end of the load.
  void link(const Field* f, size_t n, LoadBatch& b) {
    const Field text(f[0].data(), static_cast<size_t>(f[n - 1].data() + f[n - 1].size() - f[0].data()));
    uint32_t from, to;
    if (n < 6 || !link_id(f[1], &from) || !link_id(f[3], &to) || !orientation(f[2]) || !orientation(f[4]))
      throw InvalidArgument(err_msg("Malformed L line %s\n", line_text(text).c_str()));
    check_overlap(f[5], text);
    b.links.push_back({from, to, text});
  }

  void path(const Field* f, size_t n, LoadBatch& b) {
    if (n < 3) return;
    PathLine p{f[1], b.steps.size(), 0};
    const Field items = f[2];
    // Items at ',' as splitInPlace gives them: consecutive commas give empty
    // items, a comma at the very end none.
    for (size_t at = 0; !items.empty();) {
      const size_t comma = items.find(',', at);
      const Field item = items.substr(at, comma == Field::npos ? Field::npos : comma - at);
      if (item.size() < 2) throw InvalidArgument("Failed to parse " + std::string(item) + " in P line ");
      const bool reverse = item.back() == '-';
      b.steps.push_back(parse_segment_id(item.substr(0, item.size() - 1)) << 1 | (reverse ? 1u : 0u));
      if (comma == Field::npos || comma + 1 == items.size()) break;
      at = comma + 1;
    }
    p.to = b.steps.size();
    b.events.push_back(kPath | static_cast<uint32_t>(b.paths.size()) << 2);
    b.paths.push_back(p);
  }

 private:
  const std::map<std::string, int>& ref_index_;
  const bool padded_;
  // The last SN value resolved and its target index (segments of one
  // contig come in runs).
  std::string last_sn_;
  int last_ref_ = -1;
};

// The debug progress: "%d " every 1000 lines, a newline every 100000.
void progress(long n) {
  if (n % 1000) return;
  fprintf(stderr, "%ld ", n);
  if (n % 100000 == 0) fputc('\n', stderr);
  fflush(stderr);
}

// The fields of one line: its bytes up to the first NUL (nul, or kNoNul),
// split at the TABs at the offsets in tabs; a TAB just before its end starts
// no field. They go to the front of fields (which only grows, so that lines
// of different widths do not resize it each time); returns their count.
size_t split_line(const char* line, size_t len, size_t nul, const std::vector<size_t>& tabs,
                  std::vector<Field>& fields) {
  const size_t stop = nul != kNoNul ? nul : len;
  const size_t n_tabs = tabs.size();
  if (fields.size() <= n_tabs) fields.resize(n_tabs + 1);
  Field* out = fields.data();
  const size_t* tab = tabs.data();
  size_t from = 0;
  for (size_t i = 0; i < n_tabs; ++i) {
    out[i] = Field(line + from, tab[i] - from);
    from = tab[i] + 1;
  }
  if (from < stop || n_tabs == 0) {
    out[n_tabs] = Field(line + from, stop - from);
    return n_tabs + 1;
  }
  return n_tabs;
}

// Parses the lines a scan gives it into a batch, stopping at the first that
// fails (its exception goes to the batch).
struct BatchSink final : scan::LineSink {
  LineParser parser;
  LoadBatch* batch = nullptr;
  std::vector<Field> fields;
  int debug;
  long n = 0;  // lines so far, for the debug progress
  BatchSink(const std::map<std::string, int>& refs, int level) : parser(refs, true), debug(level) {}
  void line(const char* begin, size_t len, size_t nul, const std::vector<size_t>& tabs) override {
    if (debug > 0) progress(n);
    ++n;
    // Split first: it may grow fields, which moves its data.
    const size_t n_fields = split_line(begin, len, nul, tabs, fields);
    parser.line(fields.data(), n_fields, *batch);
  }
  // The lines of [from, to), which end at a newline (or at the text's end).
  void parse(const char* from, const char* to, LoadBatch& b) {
    static const scan::ScanText scan_text = scan::scanTextKernels().best();
    b.clear();
    batch = &b;
    try {
      scan_text(from, to, tabs, *this);
    } catch (...) {
      b.error = std::current_exception();
    }
  }
  std::vector<size_t> tabs;
};

}  // namespace

void GFAGraph::load(FILE* in, int debug, const char* name) {
  if (debug > 0) fputs("Load line : ", stderr);
  std::string prev_name;
  int count = 0;
  // A regular file read from its start is mapped and parsed where it lies
  // (no copy); pipes and other streams are read in chunks.
  MappedText map;
  // Pages are faulted in by the threads that parse them when there are several.
  const bool populate = debug > 0 || load_threads <= 1;
  if (ftello(in) == 0 && map.map(fileno(in), populate)) {
    // Room for the direct id table of a graph whose lines average 64 bytes
    // or more (address space only: pages are touched as ids fill them), so
    // that it does not move while it grows.
    if (id_dense.empty()) {
      id_dense.reserve(std::min(map.size() / 64, size_t(1) << 24));
      // Fewer first-touch faults as it fills.
      adviseHuge(id_dense.data(), id_dense.capacity() * sizeof(uint32_t));
    }
    try {
      loadText(map.data(), map.size(), debug, prev_name, count);
    } catch (const Exception&) {
      // Zero pages in place of lost ones end lines early: the change is the fault.
      if (!map.changed()) throw;
    }
    if (map.changed()) throw InvalidArgument(err_msg("The GFA file shrank while it was read\n"));
  } else {
    loadStream(in, name, debug, prev_name, count);
  }
  if (debug > 0) fputc('\n', stderr);
  checkLinks();
  // Every step must name a segment that an S line defined.
  if (defined == nodes.size()) return;
  for (const auto& [key, walk] : walks)
    for (uint32_t step : walk.nodes)
      if (nodes[step >> 1].len < 0)
        throw InvalidArgument(
            err_msg("Undefined segment %u in walk %s\n", static_cast<unsigned>(ids[step >> 1]), key.c_str()));
}

inline __attribute__((always_inline)) void GFAGraph::enterSegment(uint32_t id, int32_t ref, int32_t off, int32_t len,
                                                                  bool has_ref, bool has_off) {
  if (id < id_dense.size() && id_dense[id] == kNoNode) {
    // A segment first seen here (the usual case) is made at once.
    makeNode(&id_dense[id], id, has_ref ? ref : -1, has_off ? off : -1, len);
    ++defined;
    return;
  }
  const size_t count_before = nodes.size();
  const uint32_t idx = nodeIndex(id);
  // A new segment is the last node: no deque index.
  Node& to = nodes.size() > count_before ? nodes.back() : nodes[idx];
  if (to.len < 0) ++defined;
  to.len = len;
  if (has_ref) to.ref = ref;
  if (has_off) to.off = off;
}

Walk& GFAGraph::enterWalk(std::string_view sample, std::string_view hap, std::string_view seq, int32_t len,
                          std::string& prev_name, int& count) {
  std::string name;
  name.reserve(sample.size() + hap.size() + seq.size() + 2);
  name.append(sample).append(1, '#').append(hap).append(1, '#').append(seq);
  if (name == prev_name) {
    ++count;
  } else {
    prev_name = name;
    count = 0;
  }
  Walk& walk = walkOf(name + "#" + std::to_string(count));
  walk.len = len;
  return walk;
}

void GFAGraph::noteLink(uint32_t from, uint32_t to, std::string_view text) {
  for (uint32_t id : {from, to}) {
    if (id < id_dense.size() && id_dense[id] != kNoNode && nodes[id_dense[id]].len >= 0) continue;
    const int64_t idx = findIndex(id);
    if (idx >= 0 && nodes[static_cast<size_t>(idx)].len >= 0) continue;
    // Not (yet) defined: checked at the end of the load. Only the first
    // few lines are kept for the message.
    link_ids.push_back(id);
    if (link_text.size() < 4096) link_text.emplace(id, line_text(text));
  }
}

void GFAGraph::checkLinks() const {
  for (uint32_t id : link_ids) {
    const int64_t idx = findIndex(id);
    if (idx >= 0 && nodes[static_cast<size_t>(idx)].len >= 0) continue;
    auto it = link_text.find(id);
    if (it != link_text.end())
      throw InvalidArgument(
          err_msg("L line %s links segment %u, which no S line defines\n", it->second.c_str(), id));
    throw InvalidArgument(err_msg("An L line links segment %u, which no S line defines\n", id));
  }
}

void GFAGraph::enter(const LoadBatch& b, std::string& prev_name, int& count) {
  for (const LoadBatch::Link& l : b.links) noteLink(l.from, l.to, l.text);
  // The steps [from, to) as node indices (nodes made on first sight, in
  // order) at the end of walk.
  auto add_steps = [&](Walk& walk, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) walk.nodes.push_back(nodeIndex(b.steps[i] >> 1) << 1 | (b.steps[i] & 1));
  };
  // The batch was written on another core: its segment lines are fetched
  // ahead of use.
  const size_t n_segs = b.segs.size();
  size_t seg_at = 0;  // the start of the next run of segment lines
  for (uint32_t e : b.events) {
    const size_t i = e >> 2;
    switch (e & 3) {
      case kHead: version = b.versions[i]; break;
      case kSeg:
        for (; seg_at < i; ++seg_at) {
          if (seg_at + 24 < n_segs) __builtin_prefetch(b.segs.data() + seg_at + 24);
          const SegLine& s = b.segs[seg_at];
          if (s.id < id_dense.size() && id_dense[s.id] == kNoNode) {
            // A segment first seen here (the usual case) is made at once.
            makeNode(&id_dense[s.id], s.id, Node{s.has_ref ? s.ref : -1, s.has_off ? s.off : -1, s.len});
            ++defined;
            continue;
          }
          const size_t count_before = nodes.size();
          const uint32_t idx = nodeIndex(s.id);
          // A new segment is the last node: no deque index.
          Node& node = nodes.size() > count_before ? nodes.back() : nodes[idx];
          if (node.len < 0) ++defined;
          node.len = s.len;
          if (s.has_ref) node.ref = s.ref;
          if (s.has_off) node.off = s.off;
        }
        break;
      case kWalk: {
        const WalkLine& w = b.walk_lines[i];
        add_steps(enterWalk(w.sample, w.hap, w.seq, w.len, prev_name, count), w.from, w.to);
        break;
      }
      case kPath: {
        const PathLine& p = b.paths[i];
        Walk& walk = walkOf(std::string(p.name));
        walk.len = -1;
        walk.nodes.clear();
        add_steps(walk, p.from, p.to);
        break;
      }
    }
  }
}

namespace {

// The first TAB, newline or NUL at or after p, eight bytes at a time (the
// text is followed by a page of zeros, so the word holding the NUL after
// the data is readable). A byte equal to c gives a zero byte in x ^ c; the
// lowest byte flagged by (v - 1s) & ~v & 80s is the first zero byte (a
// borrow only runs up from one), so the lowest flag of the three is exact.
inline __attribute__((always_inline)) const char* field_end(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kTops = 0x8080808080808080ULL;
  for (;; p += 8) {
    uint64_t x;
    memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    const uint64_t t = x ^ (kOnes * '\t'), n = x ^ (kOnes * '\n');
    const uint64_t hit = ((x - kOnes) & ~x) | ((t - kOnes) & ~t) | ((n - kOnes) & ~n);
    if (hit & kTops) return p + (__builtin_ctzll(hit & kTops) >> 3);
  }
}

// The first newline at or after p before end, or a place at or past end
// when there is none there (the text is followed by a NUL and a page of
// zeros), eight bytes at a time.
inline __attribute__((always_inline)) const char* line_end(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kTops = 0x8080808080808080ULL;
  for (;;) {
    uint64_t x;
    memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    const uint64_t n = x ^ (kOnes * '\n');
    const uint64_t hit = (((x - kOnes) & ~x) | ((n - kOnes) & ~n)) & kTops;
    if (!hit) {
      p += 8;
      continue;
    }
    const char* q = p + (__builtin_ctzll(hit) >> 3);
    // A NUL inside the text does not end the line.
    if (*q == '\n' || q >= end) return q;
    p = q + 1;
  }
}

}  // namespace

void GFAGraph::loadDirect(const char* data, size_t size, std::string& prev_name, int& count) {
  // The whole text, line after line. Segment lines of the usual form (nearly
  // all of a graph) are read field by field where they lie and entered at
  // once; other lines are split at their TABs by the line scan. Other
  // segment lines are parsed from the TAB offsets; the rest take the batch
  // path one line at a time, so a failing line leaves the graph as the
  // batch path does (entered up to the line before).
  struct DirectSink final : scan::LineSink {
    GFAGraph& g;
    std::string& prev_name;
    int& count;
    LineParser parser;
    LoadBatch batch;
    std::vector<Field> fields;
    std::vector<size_t> tabs;
    // The last SN value resolved (last_ref: its target): up to 16 bytes in
    // sn_pad, zeros after it, else in last_sn.
    std::string last_sn;
    size_t sn_len = 0;
    unsigned char sn_pad[16] = {};
    int last_ref = -1;
    void set_sn(Field value) {
      sn_len = value.size();
      memset(sn_pad, 0, sizeof sn_pad);
      if (sn_len <= sizeof sn_pad)
        memcpy(sn_pad, value.data(), sn_len);
      else
        last_sn = value;
    }
    // value (in the padded text: 16 bytes from its start are readable)
    // equals the last SN value.
    __attribute__((always_inline)) bool same_sn(Field value) const {
      if (value.size() != sn_len) return false;
      if (sn_len > sizeof sn_pad) return value == Field(last_sn);
      // The bytes of value past its length are masked off (kKeep + 16 - n
      // starts n bytes of 0xff) and compared with the zeros of sn_pad.
      static constexpr unsigned char kKeep[32] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                                  255, 255, 255, 255, 255};
      uint64_t a[2], m[2], b[2];
      memcpy(a, value.data(), 16);
      memcpy(m, kKeep + 16 - sn_len, 16);
      memcpy(b, sn_pad, 16);
      return (((a[0] & m[0]) ^ b[0]) | ((a[1] & m[1]) ^ b[1])) == 0;
    }
    // One tag field of a segment line (field 3 on): SN and SO as the line
    // parsers read them, other fields passed over.
    __attribute__((always_inline)) void tag(Field f, int32_t& ref, int32_t& off, bool& has_ref, bool& has_off) {
      // Only "SN" and "SO" names matter: split_tag's name is then the
      // two bytes before the first ':', its value what follows the next.
      if (f.size() < 3 || f[0] != 'S' || f[2] != ':' || (f[1] != 'N' && f[1] != 'O')) return;
      size_t c2;
      if (f.size() >= 5 && f[3] != ':' && f[4] == ':')
        c2 = 4;
      else if ((c2 = f.find(':', 3)) == Field::npos)
        return;
      const Field value = f.substr(c2 + 1);
      if (f[1] == 'N') {
        if (last_ref < 0 || !same_sn(value)) {
          auto it = g.ref_index.find(std::string(value));
          if (it == g.ref_index.end())
            throw InvalidArgument("Failed to parse ref " + std::string(value) + " in S line ");
          set_sn(value);
          last_ref = it->second;
        }
        ref = last_ref;
        has_ref = true;
      } else {
        uint32_t v;
        off = !value.empty() && value.size() <= 8 && lead_digits8(value.data(), value.size(), &v) == value.size()
                  ? static_cast<int32_t>(v)
                  : decimal_int(value, true);
        has_off = true;
      }
    }
    // A segment line of the usual form at p: "S", TAB, an id of 1 to 10
    // digits (not 0, below 2^31), TAB, a sequence that is not empty and holds no byte
    // below 11, then fields that each end in a TAB or, the last, in the
    // line's newline before end, with no NUL before it. Enters it as line()
    // would and sets *next to the next line; false, with nothing entered,
    // for any other line (a tag the line parsers reject throws as there).
    __attribute__((always_inline)) bool segment(const char* p, const char* end, scan::NextMark next_mark,
                                                const char** next) {
      if (p[0] != 'S' || p[1] != '\t') return false;
      uint32_t id;
      const unsigned k = lead_id(p + 2, &id);
      if (k == 0 || id == 0 || p[2 + k] != '\t') return false;
      const char* s = p + 3 + k;
      const char* e = next_mark(s);
      if (e == s || e >= end || (*e != '\t' && *e != '\n')) return false;
      const int32_t seq_len = static_cast<int32_t>(e - s);
      int32_t ref = -1, off = -1;
      bool has_ref = false, has_off = false;
      while (*e == '\t') {
        const char* f = e + 1;
        // "SO:x:" with 1 to 8 digits, or "SN:x:" with the last SN value,
        // each followed by a TAB or the newline, is read without a search
        // for its end (x: a byte that is no ':' and ends no field).
        if (f[0] == 'S' && f[2] == ':' && f[4] == ':' && static_cast<unsigned char>(f[3]) > '\n' && f[3] != ':') {
          const char* v = f + 5;
          if (f[1] == 'O') {
            uint32_t x;
            const unsigned k = lead_digits8(v, 8, &x);
            if (k > 0 && (v[k] == '\t' || v[k] == '\n')) {
              e = v + k;
              if (e >= end) return false;
              off = static_cast<int32_t>(x);
              has_off = true;
              continue;
            }
          } else if (f[1] == 'N' && last_ref >= 0 && sn_len <= sizeof sn_pad &&
                     (v[sn_len] == '\t' || v[sn_len] == '\n') && same_sn(Field(v, sn_len))) {
            e = v + sn_len;
            if (e >= end) return false;
            ref = last_ref;
            has_ref = true;
            continue;
          }
        }
        e = field_end(f);
        if (e >= end || *e == 0) return false;
        tag(Field(f, static_cast<size_t>(e - f)), ref, off, has_ref, has_off);
      }
      g.enterSegment(id, ref, off, seq_len, has_ref, has_off);
      *next = e + 1;
      return true;
    }
    // An L line of the usual form at p: "L", TAB, an id, TAB, '+' or '-',
    // TAB, the same for the other end, TAB, "0M" or "*", then a TAB or the
    // line's newline before end. Notes it as the batch path would and sets
    // *next to the next line; false for any other line.
    __attribute__((always_inline)) bool link(const char* p, const char* end, const char** next) {
      if (p[1] != '\t') return false;
      const char* q = p + 2;
      uint32_t ids[2];
      for (uint32_t& id : ids) {
        const unsigned k = lead_id(q, &id);
        if (k == 0 || id == 0 || q[k] != '\t' || (q[k + 1] != '+' && q[k + 1] != '-') || q[k + 2] != '\t')
          return false;
        q += k + 3;
      }
      if (q[0] == '0' && q[1] == 'M')
        q += 2;
      else if (q[0] == '*')
        ++q;
      else
        return false;
      if (q >= end || (*q != '\t' && *q != '\n')) return false;
      const char* e = *q == '\n' ? q : line_end(q, end);
      if (e > end) e = end;
      // The line as the field split sees it: up to its first NUL.
      const void* nul = memchr(p, 0, static_cast<size_t>(e - p));
      const char* text_end = nul ? static_cast<const char*>(nul) : e;
      while (text_end > p && text_end[-1] == '\t') --text_end;
      g.noteLink(ids[0], ids[1], Field(p, static_cast<size_t>(text_end - p)));
      *next = e + 1;
      return true;
    }
    DirectSink(GFAGraph& graph, std::string& name, int& n)
        : g(graph), prev_name(name), count(n), parser(graph.ref_index, true) {}
    void line(const char* begin, size_t len, size_t nul, const std::vector<size_t>& tab) override {
      // A first byte 'S' lies before any NUL: field 0 is not empty.
      if (len > 0 && begin[0] == 'S') {
        // The fields as split_line gives them, read from the TAB offsets.
        const size_t stop = nul != kNoNul ? nul : len;
        const size_t* t = tab.data();
        const size_t nt = tab.size();
        const size_t n = nt == 0 || t[nt - 1] + 1 < stop ? nt + 1 : nt;
        if (n < 3) return;
        auto field = [begin, t, nt, stop](size_t i) {
          const size_t from = i ? t[i - 1] + 1 : 0;
          return Field(begin + from, (i < nt ? t[i] : stop) - from);
        };
        // Scalars, not a struct: a struct filled field by field and then
        // read whole stalls on the small stores it was made of.
        const uint32_t id = parse_segment_id(field(1), true);
        const int32_t seq_len = static_cast<int32_t>(field(2).size());
        int32_t ref = -1, off = -1;
        bool has_ref = false, has_off = false;
        for (size_t i = 3; i < n; ++i) tag(field(i), ref, off, has_ref, has_off);
        g.enterSegment(id, ref, off, seq_len, has_ref, has_off);
        return;
      }
      const size_t n = split_line(begin, len, nul, tab, fields);
      if (begin[0] == 'W' && n >= 7 && walk(fields.data())) return;
      batch.clear();
      parser.line(fields.data(), n, batch);
      g.enter(batch, prev_name, count);
    }
    // A W line (fields f) whose steps all have the usual form ('>' or '<'
    // and an id of one to ten digits, not 0) naming segments already known,
    // entered with the node indices read straight from the id table; false,
    // with nothing entered, for any other (the batch path then reads it).
    bool walk(const Field* f) {
      const Field text = f[6];
      const char* p = text.data();
      const char* const end = p + text.size();
      const uint32_t* const table = g.id_dense.data();
      const size_t known = g.id_dense.size();
      if (p < end && *p != '>' && *p != '<') return false;
      // The steps go straight to their walk, which is put back as it was
      // (or removed, when it is new) if a step is not of the usual form.
      std::string name;
      name.reserve(f[1].size() + f[2].size() + f[3].size() + 2);
      name.append(f[1]).append(1, '#').append(f[2]).append(1, '#').append(f[3]);
      const bool again = name == prev_name;
      const int walk_count = again ? count + 1 : 0;
      auto [it, fresh] = g.walks.try_emplace(name + "#" + std::to_string(walk_count), g.step_arena.alloc);
      auto& out = it->second.nodes;
      const size_t before = out.size();
      while (p < end) {
        uint32_t v;
        const unsigned k = lead_id(p + 1, &v);
        const char* const next = p + 1 + k;
        if (k == 0 || next > end || v == 0 || (next < end && *next != '>' && *next != '<') || v >= known ||
            table[v] == kNoNode) {
          if (fresh)
            g.walks.erase(it);
          else
            out.resize(before);
          return false;
        }
        out.push_back(table[v] << 1 | (*p == '<' ? 1u : 0u));
        p = next;
      }
      it->second.len = static_cast<int32_t>(decimal_long(f[5]) - decimal_long(f[4]));
      if (again) {
        ++count;
      } else {
        prev_name = std::move(name);
        count = 0;
      }
      return true;
    }
  } sink(*this, prev_name, count);
  static const scan::ScanLine scan_line = scan::scanLineKernels().best();
  static const scan::NextMark next_mark = scan::nextMarkKernels().best();
  const char* end = data + size;
  // The line scan does not write; it takes the text as char*.
  char* const text_end = const_cast<char*>(end);
  for (const char* p = data; p < end;) {
    const char* next;
    if (sink.segment(p, end, next_mark, &next)) {
      p = next;
      continue;
    }
    // An L line of the usual form is only noted; any other goes the
    // general way (which reads or refuses it as the batch path does).
    if (*p == 'L' && sink.link(p, end, &next)) {
      p = next;
      continue;
    }
    // A last line without a newline ends at the text's end.
    size_t nul = kNoNul;
    sink.tabs.clear();
    char* const line = const_cast<char*>(p);
    const char* q = scan_line(line, text_end, line, nul, sink.tabs);
    sink.line(p, static_cast<size_t>(q - p), nul, sink.tabs);
    p = q + 1;
  }
}

void GFAGraph::loadText(const char* data, size_t size, int debug, std::string& prev_name, int& count) {
  // The text in pieces that end at a newline, a few per thread, each of at
  // most a few MiB (unless one line is longer): pieces are parsed one by one
  // on this thread, or by helpers while this thread enters them in order.
  // The debug progress follows the lines in order: one thread.
  const size_t threads = debug > 0 ? 1 : static_cast<size_t>(std::clamp(load_threads, 1, 64));
  if (threads == 1 && debug <= 0) {
    loadDirect(data, size, prev_name, count);
    return;
  }
  // One thread takes small pieces, whose batch stays in its caches.
  const size_t piece =
      threads == 1 ? size_t(64) << 10 : std::clamp<size_t>(size / (4 * threads), size_t(256) << 10, size_t(4) << 20);
  std::vector<size_t> cuts{0};
  while (cuts.back() < size) {
    const size_t at = cuts.back() + piece;
    const void* nl = at < size ? memchr(data + at, '\n', size - at) : nullptr;
    cuts.push_back(nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : size);
  }
  const size_t pieces = cuts.size() - 1;

  // Helpers claim pieces in order and parse each into a slot once the
  // piece that used the slot before was entered, so at most slots.size()
  // batches are held. The hand-over is by atomics alone (no lock that a
  // thread could hold while it waits for a core).
  struct Slot {
    LoadBatch batch;
    std::atomic<uint32_t> ready{0};
  };
  struct Shared {
    std::atomic<size_t> next{0};     // the next piece to claim
    std::atomic<size_t> entered{0};  // pieces entered into the graph (kStop: stop)
    std::vector<Slot> slots;
  } sh;
  constexpr size_t kStop = SIZE_MAX / 2;
  std::vector<std::thread> helpers;
  struct Joiner {
    Shared& sh;
    std::vector<std::thread>& helpers;
    ~Joiner() {
      if (helpers.empty()) return;
      sh.next.store(kStop);
      sh.entered.store(kStop, std::memory_order_release);
      sh.entered.notify_all();
      for (std::thread& t : helpers) t.join();
    }
  } joiner{sh, helpers};
  if (threads > 1 && pieces > 1) {
    const size_t n_helpers = std::min(threads - 1, pieces);
    sh.slots = std::vector<Slot>(2 * n_helpers);
    auto helper = [&sh, &cuts, data, pieces, this] {
      BatchSink sink(ref_index, 0);
      const size_t n_slots = sh.slots.size();
      for (;;) {
        const size_t k = sh.next.fetch_add(1);
        if (k >= pieces) return;
        for (size_t e; (e = sh.entered.load(std::memory_order_acquire)) + n_slots <= k;) sh.entered.wait(e);
        if (sh.entered.load(std::memory_order_relaxed) >= kStop) return;
        Slot& slot = sh.slots[k % n_slots];
        sink.parse(data + cuts[k], data + cuts[k + 1], slot.batch);
        slot.ready.store(1, std::memory_order_release);
        slot.ready.notify_one();
      }
    };
    try {
      for (size_t i = 0; i < n_helpers; ++i) helpers.emplace_back(helper);
    } catch (const std::system_error&) {
      // Fewer threads than asked: the ones that started do the work.
    }
  }
  if (helpers.empty()) {
    BatchSink sink(ref_index, debug);
    LoadBatch batch;
    for (size_t k = 0; k < pieces; ++k) {
      sink.parse(data + cuts[k], data + cuts[k + 1], batch);
      enter(batch, prev_name, count);
      if (batch.error) std::rethrow_exception(batch.error);
    }
    return;
  }
  BatchSink own_sink(ref_index, 0);
  for (size_t k = 0; k < pieces; ++k) {
    Slot& slot = sh.slots[k % sh.slots.size()];
    // A piece no helper has claimed yet is parsed here, so a busy machine
    // whose helpers get no core still loads at the speed of one thread.
    size_t unclaimed = k;
    if (slot.ready.load(std::memory_order_acquire) == 0 && sh.next.compare_exchange_strong(unclaimed, k + 1)) {
      own_sink.parse(data + cuts[k], data + cuts[k + 1], slot.batch);
      slot.ready.store(1, std::memory_order_relaxed);
    }
    while (slot.ready.load(std::memory_order_acquire) == 0) slot.ready.wait(0);
    enter(slot.batch, prev_name, count);
    if (slot.batch.error) std::rethrow_exception(slot.batch.error);
    slot.ready.store(0, std::memory_order_relaxed);
    sh.entered.store(k + 1, std::memory_order_release);
    sh.entered.notify_all();
  }
}

void GFAGraph::loadStream(FILE* in, const char* name, int debug, std::string& prev_name, int& count) {
  // Lines are cut out of large reads: the bytes of a line are [begin, end)
  // of buf, searched for TABs and the newline in one pass from scanned on;
  // buf[filled] is a NUL that ends the search. nul is the offset of the
  // line's first NUL byte (kNoNul: none); tabs holds the offsets from begin
  // of the line's TABs found so far.
  constexpr size_t kAlign = 64, kSlack = 64, kChunk = size_t(128) << 10;
  static const scan::ScanLine scan_line = scan::scanLineKernels().best();
  LineParser parser(ref_index, true);  // kSlack bytes follow the data
  LoadBatch batch;
  std::vector<Field> fields;
  size_t cap = size_t(1) << 20;
  std::vector<char> store(cap + kAlign + kSlack);
  auto aligned = [](std::vector<char>& v) {
    return v.data() + (kAlign - reinterpret_cast<uintptr_t>(v.data()) % kAlign) % kAlign;
  };
  char* buf = aligned(store);
  size_t begin = 0, scanned = 0, filled = 0, nul = kNoNul;
  buf[0] = 0;
  bool at_eof = false;
  std::vector<size_t> tabs;
  for (long n = 0;; ++n) {
    char* nl = nullptr;
    for (;;) {
      char* const data_end = buf + filled;
      char* q = scan_line(buf + scanned, data_end, buf + begin, nul, tabs);
      if (q < data_end) {
        nl = q;
        break;
      }
      scanned = filled;
      if (at_eof) break;
      if (begin > 0) {
        // Keep the started line at the front (nul and tabs are offsets in it).
        memmove(buf, buf + begin, filled - begin);
        filled -= begin;
        scanned -= begin;
        begin = 0;
      }
      if (cap - filled < cap / 4) {
        std::vector<char> wider(2 * cap + kAlign + kSlack);
        char* wbuf = aligned(wider);
        memcpy(wbuf, buf, filled);
        store.swap(wider);
        buf = wbuf;
        cap *= 2;
      }
      // One byte stays free for the NUL after the data. Reads of at most
      // kChunk bytes go to the front of the buffer again and again, so the
      // lines are parsed while the read has left them in the cache.
      size_t got = fread(buf + filled, 1, std::min(cap - 1 - filled, kChunk), in);
      if (got == 0) {
        // A read error is no end of the graph: what was read may be a part.
        if (ferror(in)) {
          const int err = errno ? errno : EIO;
          throw InvalidArgument(err_msg("Failed to read %s: %s\n", name ? name : "the GFA stream", strerror(err)));
        }
        at_eof = true;
      }
      filled += got;
      buf[filled] = 0;
    }
    size_t end;
    if (nl) {
      end = static_cast<size_t>(nl - buf);
    } else {
      if (begin == filled) break;
      end = filled;
    }
    if (debug > 0) progress(n);
    const size_t n_fields = split_line(buf + begin, end - begin, nul, tabs, fields);
    tabs.clear();
    nul = kNoNul;
    // Each line is entered before the buffer moves (the batch points into it).
    batch.clear();
    parser.line(fields.data(), n_fields, batch);
    enter(batch, prev_name, count);
    begin = scanned = end + 1;
    if (!nl) break;
  }
}

// The line parsers on C strings: the line is parsed and entered at once.

namespace {
using LineKindParser = void (LineParser::*)(const Field*, size_t, LoadBatch&);

LoadBatch parse_one_line(const std::map<std::string, int>& refs, const std::vector<char*>& fields,
                         LineKindParser kind) {
  const std::vector<Field> f = field_spans(fields);
  LoadBatch b;
  LineParser parser(refs, false);
  (parser.*kind)(f.data(), f.size(), b);
  return b;
}
}  // namespace

void GFAGraph::parseHLine(const std::vector<char*>& fields) {
  std::string prev_name;
  int count = 0;
  enter(parse_one_line(ref_index, fields, &LineParser::head), prev_name, count);
}

void GFAGraph::parseSLine(const std::vector<char*>& fields) {
  std::string prev_name;
  int count = 0;
  enter(parse_one_line(ref_index, fields, &LineParser::seg), prev_name, count);
}

void GFAGraph::parseWLine(const std::vector<char*>& fields, std::string& prev_name, int& count) {
  enter(parse_one_line(ref_index, fields, &LineParser::walk), prev_name, count);
}

void GFAGraph::parsePLine(const std::vector<char*>& fields) {
  std::string prev_name;
  int count = 0;
  enter(parse_one_line(ref_index, fields, &LineParser::path), prev_name, count);
}

// ---- PartialAlign ----

std::string PartialAlign::toString(const std::vector<Contig>& contigs, bool with_cigar) const {
  char head[1024];
  snprintf(head, sizeof head, "%d-%d\t%s:%d-%d%c\t", off_s, off_e, tid < 0 ? "INVALID" : contigs[tid].name, sloc,
           eloc, rev ? '-' : '+');
  std::string text = head;
  if (with_cigar)
    for (uint32_t op : cigar) text += std::to_string(op >> 4) + kCigarOps[op & 0xf];
  return text;
}

// ---- ReadLiftByGraph ----

ReadLiftByGraph::ReadLiftByGraph(const std::vector<Contig>& targets) : status(REF_SET), ref_contigs(targets) {}

bool ReadLiftByGraph::conf(const char* text) {
  if (!text) return false;
  std::map<std::string, std::string> items;
  split_map(text, ",", "=", items);
  std::string path, prefix = "GRCh38#0#";
  for (const auto& [key, value] : items) {
    if (key == "gfa")
      path = value;
    else if (key == "ref_prefix")
      prefix = value;
    else if (key == "debug")
      debug = optionInt("ReadLiftByGraph", key, value.c_str(), 0);
    else
      throw InvalidArgument("ReadLiftByGraph unknown parameter " + key);
  }
  gfa.setRef(ref_contigs, prefix);
  if (debug > 1) {
    fputs("Set REF in gfa:\n", stderr);
    for (const Contig& c : gfa.ref_contigs) fprintf(stderr, "%s\t%d\t%d\n", c.name, 0, static_cast<int>(c.length));
  }
  gfa.load(path, debug);
  status = GRAPH_LOADED;
  buildIndex();
  checkPlacements(path, prefix);
  status = INDEX_BUILT;
  if (debug > 0) {
    fprintf(stderr, "Total %lld nodes, %d walks.\n", static_cast<long long>(gfa.idSpan()),
            static_cast<int>(gfa.walks.size()));
    if (debug > 1)
      for (const auto& [key, walk] : gfa.walks)
        fprintf(stderr, "%s %d %zu\n", key.c_str(), walk.len, walk.nodes.size());
  }
  return true;
}

void ReadLiftByGraph::checkPlacements(const std::string& path, const std::string& prefix) const {
  // Without a target placement no base lifts: such a graph would drop every
  // read. A placement without its offset would lift to made-up positions.
  bool placed = false;
  for (size_t i = 0; i < gfa.nodes.size(); ++i) {
    const Node& n = gfa.nodes[i];
    if (n.ref < 0 || n.len < 0) continue;
    if (n.off < 0)
      throw InvalidArgument(err_msg("%s: segment %u has an SN tag but no SO tag (or a negative one): its offset on "
                                    "the reference is not known\n",
                                    path.c_str(), static_cast<unsigned>(gfa.ids[i])));
    placed = true;
  }
  if (!placed)
    throw InvalidArgument(err_msg("%s: graph has no reference coordinates: the reference segments need SN/SO tags "
                                  "(SN:Z:%s<contig> SO:i:<0-based offset>)\n",
                                  path.c_str(), prefix.c_str()));
}

void ReadLiftByGraph::buildIndex() {
  // The segment lengths in a flat table: walks look them up step by step.
  // In an arena of its own: huge pages once it takes 2 MiB or more.
  std::vector<int32_t, ArenaAlloc<int32_t>> lens;
  lens.reserve(gfa.nodes.size());
  for (const Node& node : gfa.nodes) lens.push_back(node.len);
  // The offsets of every walk; walks are independent, so the load's threads
  // share them out (longest first), and the failure of the first walk in
  // key order is reported.
  struct Job {
    const std::string* key;
    Walk* walk;
    Offsets* pos;
    std::exception_ptr error;
  };
  std::vector<Job> jobs;
  // The offsets are given their room here: the arena serves one thread.
  for (auto& [key, walk] : gfa.walks) {
    Offsets& pos = walk_pos.try_emplace(key, offset_memory).first->second;
    pos.reserve(walk.nodes.size() + 1);
    jobs.push_back({&key, &walk, &pos, nullptr});
  }
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return jobs[a].walk->nodes.size() > jobs[b].walk->nodes.size(); });
  auto index = [&lens](Job& job) {
    const std::string& key = *job.key;
    Walk& walk = *job.walk;
    Offsets& w_p = *job.pos;
    w_p.resize(walk.nodes.size() + 1);
    // Every step names a defined segment (the load refuses others), so the
    // lengths are not negative and the sum only grows: one check at the end.
    int64_t at = 0;
    int32_t* out = w_p.data();
    *out++ = 0;
    for (uint32_t step : walk.nodes) {
      at += lens[step >> 1];
      *out++ = static_cast<int32_t>(at);
    }
    if (at > INT32_MAX) throw InvalidArgument(err_msg("Walk %s is longer than %d bases\n", key.c_str(), INT32_MAX));
    if (walk.len == -1)
      walk.len = w_p.back();
    else if (walk.len != w_p.back())
      throw InvalidArgument(
          err_msg("Walk %s has length %d but its segments sum to %d\n", key.c_str(), walk.len, w_p.back()));
  };
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < order.size();) {
      Job& job = jobs[order[i]];
      try {
        index(job);
      } catch (...) {
        job.error = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  const size_t threads = std::min<size_t>(static_cast<size_t>(std::max(gfa.load_threads, 1)), jobs.size());
  try {
    for (size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked.
  }
  work();
  for (std::thread& t : helpers) t.join();
  for (const Job& job : jobs)
    if (job.error) std::rethrow_exception(job.error);
}

void ReadLiftByGraph::setHaps(const std::vector<Contig>& haps) {
  bool missing = false;
  for (const Contig& c : haps) {
    hap_contigs.push_back(c);
    auto pos = walk_pos.find(c.name);
    if (pos == walk_pos.end()) {
      fprintf(stderr, "%s\n", c.name);
      missing = true;
      hap_walk.push_back(nullptr);
      hap_pos.push_back(nullptr);
      continue;
    }
    hap_walk.push_back(&gfa.walks.find(c.name)->second);
    hap_pos.push_back(&pos->second);
  }
  status = HAP_SET;
  if (missing) throw InvalidArgument("Error: some contigs in input bam are not in graph");
}

bool ReadLiftByGraph::lift(const PartialAlign& on_hap, PartialAlign& on_ref, bool* outside) const {
  if (outside) *outside = false;
  if (on_hap.tid < 0 || static_cast<size_t>(on_hap.tid) >= hap_walk.size() || !hap_walk[on_hap.tid]) return false;
  const Walk& walk = *hap_walk[on_hap.tid];
  const Offsets& w_p = *hap_pos[on_hap.tid];
  if (debug > 0) fprintf(stderr, "lift read_on_hap : %s\n", on_hap.toString(hap_contigs, true).c_str());
  int32_t hap_off = on_hap.sloc, r_off = on_hap.off_s;
  // Scratch of the calling thread, reused: no allocation per read.
  thread_local std::vector<RefMatch> matches;
  thread_local Cigar cigar;
  matches.clear();
  cigar.clear();
  auto left_walk = [outside] {
    if (outside) *outside = true;
    return false;
  };
  for (uint32_t op : on_hap.cigar) {
    int32_t c_len = static_cast<int32_t>(op >> 4);
    if (debug > 0) fprintf(stderr, "r_off %d hap_off %d c_len %d ", r_off, hap_off, c_len);
    switch (op & 0xf) {
      case 5: case 6: break;                     // H, P
      case 2: case 3: hap_off += c_len; break;   // D, N
      case 1: case 4: r_off += c_len; break;     // I, S
      case 0: case 7: case 8: {                  // M, =, X
        if (c_len == 0) break;
        if (hap_off < 0 || hap_off >= w_p.back()) return left_walk();
        size_t idx = static_cast<size_t>(std::upper_bound(w_p.begin(), w_p.end(), hap_off) - w_p.begin()) - 1;
        for (;;) {
          if (idx + 1 >= w_p.size()) return left_walk();
          int32_t node_s = w_p[idx], node_e = w_p[idx + 1];
          int32_t h = hap_off + c_len, prev = hap_off - node_s, l, post;
          if (h >= node_e) {
            l = node_e - hap_off;
            post = 0;
          } else {
            l = c_len;
            post = node_e - h;
          }
          if (debug > 0)
            fprintf(stderr, "\tread %d,hap (%d,%d),(%d,%d),match %d,prev %d,post %d", r_off, hap_off, h, node_s,
                    node_e, l, prev, post);
          uint32_t step = walk.nodes[idx];
          const Node& node = gfa.nodes[step >> 1];
          bool rev = step & 1;
          if (node.ref >= 0) {
            RefMatch m{node.ref, node.off + (rev ? post : prev), r_off, l, rev};
            matches.push_back(m);
            if (debug > 0) fprintf(stderr, ",ref(%d,%d%c)", m.tid, m.pos, rev ? '-' : '+');
          }
          r_off += l;
          hap_off += l;
          c_len -= l;
          if (c_len == 0) break;
          ++idx;
        }
        break;
      }
      default: break;
    }
  }
  if (debug > 0) {
    fprintf(stderr, "\nmatches %zu : ", matches.size());
    for (const RefMatch& m : matches) fprintf(stderr, "%d:%d,%d,%d%c", m.tid, m.pos, m.r_off, m.len, m.rev ? '-' : '+');
  }
  if (matches.empty()) return false;
  const RefMatch& m0 = matches[0];
  int32_t sloc = m0.pos, eloc = m0.pos + m0.len, eoff = m0.r_off + m0.len;
  if (m0.r_off > on_hap.off_s) cigar_add(cigar, 4, static_cast<uint32_t>(m0.r_off - on_hap.off_s));
  cigar_add(cigar, 0, static_cast<uint32_t>(m0.len));
  for (size_t i = 1; i < matches.size(); ++i) {
    const RefMatch& m = matches[i];
    if (m.tid != m0.tid || m.rev != m0.rev) return false;
    int32_t off_delta = m.r_off - eoff;
    int32_t gap = m0.rev ? sloc - (m.pos + m.len) : m.pos - eloc;
    if (gap < 0 || gap > off_delta + max_ref_gap) return false;
    if (gap < off_delta) {
      cigar_add(cigar, 1, static_cast<uint32_t>(off_delta - gap));
      cigar_add(cigar, 0, static_cast<uint32_t>(gap));
    } else if (gap > off_delta) {
      cigar_add(cigar, 2, static_cast<uint32_t>(gap - off_delta));
      cigar_add(cigar, 0, static_cast<uint32_t>(off_delta));
    } else {
      cigar_add(cigar, 0, static_cast<uint32_t>(off_delta));
    }
    cigar_add(cigar, 0, static_cast<uint32_t>(m.len));
    eoff = m.r_off + m.len;
    if (m0.rev)
      sloc = m.pos;
    else
      eloc = m.pos + m.len;
  }
  if (eoff < on_hap.off_e) cigar_add(cigar, 4, static_cast<uint32_t>(on_hap.off_e - eoff));
  on_ref.tid = m0.tid;
  on_ref.rev = on_hap.rev;
  on_ref.sloc = sloc;
  on_ref.eloc = eloc;
  on_ref.off_s = on_hap.off_s;
  on_ref.off_e = on_hap.off_e;
  if (m0.rev) {
    on_ref.rev = !on_ref.rev;
    std::reverse(cigar.begin(), cigar.end());
  }
  on_ref.cigar.assign(cigar.begin(), cigar.end());
  if (debug > 0) fprintf(stderr, "\nRead_on_ref %s\n", on_ref.toString(ref_contigs, true).c_str());
  return true;
}

}  // namespace GFA
