/*
 * Cuts option texts into pieces, turns them into checked numbers, and converts base64 and DNA
 * letters. The C-string splitters build on one another, from the separator search up to the map,
 * so a change in how the lowest one treats empty pieces reaches those above. The range parsers
 * report through return codes and may accept trailing text; the option readers wrap them, insist
 * on the whole text and throw instead.
 */
#include "base/strutil.h"

#include "base/exception.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The next occurrence of sep in p, or null. An empty separator never occurs.
char* find_sep(char* p, const char* sep, size_t seplen) {
  // strstr finds an empty needle at p itself, which would keep the splitting loop from ever
  // advancing.
  if (seplen == 0) return nullptr;
  if (seplen == 1) return strchr(p, sep[0]);
  return strstr(p, sep);
}

// Frees the whole chain, so a BIO pushed behind the owned one must not be freed separately.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

}  // namespace

// Later separators stay in the second part: "a=b=c" split at "=" gives "a" and "b=c".
std::string split_once(const char* text, const char* sep, std::string& before, std::string& after) {
  size_t seplen = strlen(sep);
  const char* hit = find_sep(const_cast<char*>(text), sep, seplen);
  if (hit) {
    before.assign(text, hit - text);
    after.assign(hit + seplen);
  } else {
    before.assign(text);
    after.clear();
  }
  return after;
}

// The pointers refer into text, which must outlive them. ",a,,b," at "," gives "", "a", "", "b";
// the empty rest after the last comma is dropped.
void split_in_place(char* text, const char* sep, std::vector<char*>& out) {
  size_t seplen = strlen(sep);
  char* p = text;
  while (char* q = find_sep(p, sep, seplen)) {
    *q = '\0';
    out.push_back(p);
    p = q + seplen;
  }
  if (*p) out.push_back(p);
}

void split_by_string(const char* text, const char* sep, std::vector<std::string>& out) {
  // The split writes into its input, so it works on a private copy that lives until the pieces are
  // copied out.
  std::string copy(text);
  std::vector<char*> pieces;
  split_in_place(copy.data(), sep, pieces);
  for (char* p : pieces) out.emplace_back(p);
}

void split_pairs(const char* text, const char* item_sep, const char* kv_sep,
                 std::vector<std::pair<std::string, std::string>>& out) {
  std::vector<std::string> items;
  split_by_string(text, item_sep, items);
  for (const std::string& item : items) {
    std::string key, value;
    split_once(item.c_str(), kv_sep, key, value);
    out.emplace_back(std::move(key), std::move(value));
  }
}

void split_map(const char* text, const char* item_sep, const char* kv_sep,
               std::map<std::string, std::string>& out) {
  std::vector<std::pair<std::string, std::string>> pairs;
  split_pairs(text, item_sep, kv_sep, pairs);
  // Assignment lets a later duplicate overwrite an earlier one, whereas the emplace in
  // parse_key_values keeps the first.
  for (auto& [key, value] : pairs) out[key] = std::move(value);
}

// Empty text still appends one empty piece, since the push comes before the test for a further
// separator.
void append_split(const char* text, char sep, std::vector<std::string>& out) {
  for (const char* p = text;;) {
    const char* c = strchr(p, sep);
    out.emplace_back(p, c ? static_cast<size_t>(c - p) : strlen(p));
    if (!c) return;
    p = c + 1;
  }
}

std::vector<std::string> split_by_char(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

void parse_key_values(const std::string& text, std::map<std::string, std::string>& out,
                      char item_sep, char kv_sep) {
  size_t start = 0;
  // After a trailing separator start equals the size, so no last empty item is made.
  while (start < text.size()) {
    size_t end = text.find(item_sep, start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    size_t kv = item.find(kv_sep);
    if (kv == std::string::npos)
      out.emplace(std::move(item), std::string());
    else
      out.emplace(item.substr(0, kv), item.substr(kv + 1));
    start = end + 1;
  }
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string r;
  for (const std::string& p : parts) {
    // Tests the result, not the position, so "", "a", "", "b" joined with ',' give "a,,b".
    if (!r.empty()) r += sep;
    r += p;
  }
  return r;
}

int parse_bool(const char* text, bool* out) {
  if (!text) return EINVAL;
  if (strcasecmp(text, "true") == 0) {
    *out = true;
    return 0;
  }
  if (strcasecmp(text, "false") == 0) {
    *out = false;
    return 0;
  }
  return EINVAL;
}

// A null bound is not checked. The parsed value is stored before any check, so out changes even on
// EINVAL, where it holds 0.
int parse_double_in_range(const char* text, const double* low, const double* high, double* out,
                          const char** endOut) {
  errno = 0;
  char* end = nullptr;
  double v = strtod(text, &end);
  if (endOut) *endOut = end;
  *out = v;
  // Only overflow or a result of zero counts here; strtod may also set ERANGE for tiny non-zero
  // values, which go on to the normal checks. "1e-999" within [0, 1] stores 0 yet returns ERANGE.
  if (errno == ERANGE && (v == HUGE_VAL || v == 0.0)) {
    if (low && v < *low)
      *out = *low;
    else if (high && v > *high)
      *out = *high;
    return ERANGE;
  }
  if (end == text) return EINVAL;
  if (low && v < *low) {
    *out = *low;
    return ERANGE;
  }
  if (high && v > *high) {
    *out = *high;
    return ERANGE;
  }
  return 0;
}

int parseIntInRange(const char* text, int lo, int hi, int* out, const char** endOut) {
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 0);
  if (endOut) *endOut = end;
  bool overflow = (errno == ERANGE && (v == LONG_MAX || v == LONG_MIN)) || (errno != 0 && v == 0);
  if (!overflow && end == text) return EINVAL;
  // Compared as long before the cast, so a value too wide for int is clamped, not wrapped.
  if (v < lo) {
    *out = lo;
    return ERANGE;
  }
  if (v > hi) {
    *out = hi;
    return ERANGE;
  }
  *out = static_cast<int>(v);
  // Where long is as narrow as int, an overflow clamped by strtol can equal hi and pass both
  // tests; the flag still reports it.
  return overflow ? ERANGE : 0;
}

namespace {

[[noreturn]] void refuseOption(const std::string& who, const std::string& opt, const char* text) {
  std::string msg = who.empty() ? std::string() : who + ": ";
  throw InvalidArgument(msg + "invalid " + opt + " " + (text ? text : ""));
}

}  // namespace

// strtol and strtod skip leading blanks silently, so the first character is tested here. The cast
// is needed because isspace is undefined for negative char values.
bool wholeNumber(const char* text, const char* end) {
  return text && end && *text && !isspace(static_cast<unsigned char>(*text)) && *end == '\0';
}

int optionInt(const std::string& who, const std::string& opt, const char* text, int lo, int hi) {
  if (!text) refuseOption(who, opt, text);
  int v = 0;
  const char* end = nullptr;
  // "5x" parses as 5 with end at "x", so the return code alone would let it through.
  if (parseIntInRange(text, lo, hi, &v, &end) != 0 || !wholeNumber(text, end)) refuseOption(who, opt, text);
  return v;
}

double optionDouble(const std::string& who, const std::string& opt, const char* text, double lo, double hi) {
  if (!text) refuseOption(who, opt, text);
  double v = 0;
  const char* end = nullptr;
  // A nan compares false with both bounds and returns 0 from the parser; isfinite is what refuses
  // it.
  if (parse_double_in_range(text, &lo, &hi, &v, &end) != 0 || !wholeNumber(text, end) || !std::isfinite(v))
    refuseOption(who, opt, text);
  return v;
}

int parse_double(const char* text, double* out, const char** endOut) {
  errno = 0;
  char* end = nullptr;
  double v = strtod(text, &end);
  if (endOut) *endOut = end;
  *out = v;
  if (errno == ERANGE && v == HUGE_VAL) {
    *out = DBL_MAX;
    return ERANGE;
  }
  if (errno == ERANGE && v == 0.0) return ERANGE;
  if (end == text) return EINVAL;
  // Catches a literal "inf", which strtod reads without setting errno. The next test does the same
  // for "-inf" and also handles negative overflow.
  if (v > DBL_MAX) {
    *out = DBL_MAX;
    return ERANGE;
  }
  if (v < -DBL_MAX) {
    *out = -DBL_MAX;
    return ERANGE;
  }
  return 0;
}

std::string base64_encode(const void* data, unsigned len, bool single_line) {
  BioPtr b64(BIO_new(BIO_f_base64()));
  BIO* mem = BIO_new(BIO_s_mem());
  if (!b64 || !mem) {
    BIO_free(mem);
    return std::string();
  }
  // From here b64 owns mem; bytes written to b64 are encoded and passed on to mem.
  BIO_push(b64.get(), mem);
  if (single_line) BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    // BIO_write takes an int length, so larger inputs go in several chunks.
    int chunk = len > (unsigned)INT_MAX ? INT_MAX : (int)len;
    int n = BIO_write(b64.get(), p, chunk);
    if (n <= 0) return std::string();
    p += n;
    len -= n;
  }
  (void)BIO_flush(b64.get());
  // The flush has pushed out the last incomplete group with its padding. The buffer still belongs
  // to mem, hence the copy before the chain is freed.
  BUF_MEM* bm = nullptr;
  BIO_get_mem_ptr(mem, &bm);
  return bm ? std::string(bm->data, bm->length) : std::string();
}

// Four characters yield at most three bytes, so text.size() is ample room. The vector is not
// trimmed: callers must use the returned count, which is 0 for empty input and for failure alike.
int base64_decode(const std::string& text, std::vector<char>& out) {
  out.resize(text.size());
  if (text.empty() || text.size() > (size_t)INT_MAX) return 0;
  BioPtr b64(BIO_new(BIO_f_base64()));
  BIO* mem = BIO_new_mem_buf(text.data(), (int)text.size());
  if (!b64 || !mem) {
    BIO_free(mem);
    return 0;
  }
  BIO_push(b64.get(), mem);
  // Without this flag the filter expects newline-terminated lines and would not decode a single
  // unbroken one.
  if (text.find('\n') == std::string::npos) BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
  int total = 0;
  const int cap = (int)out.size();
  while (total < cap) {
    int n = BIO_read(b64.get(), out.data() + total, cap - total);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

namespace {

// Index of each byte among "ACGTND" (either case), 6 for any other byte.
struct ComplementTable {
  unsigned char index[256];
  ComplementTable() {
    for (unsigned char& v : index) v = 6;
    const char* letters = "ACGTND";
    for (unsigned char i = 0; i < 6; ++i) {
      index[static_cast<unsigned char>(letters[i])] = i;
      index[static_cast<unsigned char>(letters[i] - 'A' + 'a')] = i;
    }
  }
};
const ComplementTable kComplementTable;

}  // namespace

// 'g' has index 2 and gives 'C'; index 6, for unknown bytes, lands on the last 'N'.
char complement_base(unsigned char c) { return "TGCANNN"[kComplementTable.index[c]]; }

void reverse_complement(char* bases, size_t n) {
  for (size_t i = 0, j = n; i < j;) {
    --j;
    // Both ends are read before either is written. With an odd length i and j meet on the middle
    // base, which is still complemented: "ACG" becomes "CGT".
    const char a = complement_base(static_cast<unsigned char>(bases[i]));
    const char b = complement_base(static_cast<unsigned char>(bases[j]));
    bases[i] = b;
    bases[j] = a;
    ++i;
  }
}

std::string reverse_complement(const std::string& bases) {
  std::string out(bases);
  reverse_complement(out.data(), out.size());
  return out;
}
