// VariantGetter: the columns of a cached line into a VariantContext.
#include "readdata/vcf/variantgetter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>
#include <cstring>
#include <string>

#include "base/saturate.h"
#include "readdata/vcf/vcfheader.h"

namespace {

// One allele from its text: a symbolic text with a code becomes that code.
Allele allele_of(const char* text, int length) {
  // A bare "<>" is too short to be symbolic. For text such as "<DEL>", a non-empty code from
  // encodeSymbolic replaces it with a one-character allele.
  if (length > 2 && text[0] == '<' && text[length - 1] == '>') {
    const char* code = Allele::encodeSymbolic(text, length);
    if (code[0] != '\0') return Allele(code, 1, 0);
  }
  // Plain bases, and symbolic texts without a code, keep pointing at the caller's bytes, so the
  // line must outlive the allele.
  return Allele(text, length, 0);
}

// The pieces of [p, p + n) between separators, empty ones kept.
void split_into(const char* p, size_t n, char sep, VariantContext::ValueList& out) {
  // The list is emptied first, so splitting into a map entry that already has values replaces
  // them.
  out.clear();
  const char* end = p + n;
  for (;;) {
    const char* q = static_cast<const char*>(memchr(p, sep, static_cast<size_t>(end - p)));
    if (!q) {
      // The rest after the last separator is stored even when empty: "a,,b" gives three values,
      // "a," gives two, and an empty text gives one empty value.
      out.emplace_back(p, end);
      return;
    }
    out.emplace_back(p, q);
    p = q + 1;
  }
}

// A list that counts as missing: empty, or holding a "." value.
bool missing_values(const VariantContext::ValueList& list) {
  if (list.empty()) return true;
  for (const std::string& v : list)
    if (v == ".") return true;
  return false;
}

std::vector<double> to_doubles(const VariantContext::ValueList& list, const std::vector<double>& fallback) {
  // One "." discards the whole list: "1,.,3" returns the fallback, not two numbers.
  if (missing_values(list)) return fallback;
  std::vector<double> out;
  out.reserve(list.size());
  for (const std::string& v : list) out.push_back(std::stod(v));
  return out;
}

std::vector<int> to_ints(const VariantContext::ValueList& list, const std::vector<int>& fallback) {
  if (missing_values(list)) return fallback;
  std::vector<int> out;
  out.reserve(list.size());
  for (const std::string& v : list) out.push_back(static_cast<int>(std::stol(v)));
  return out;
}

// The same conversions of pieces of the line: each piece is read as the
// std::string of its bytes would be.
template <class Piece>
bool missing_pieces(const std::vector<Piece>& list) {
  // An empty piece does not count as missing. It goes on to piece_number, which throws
  // invalid_argument for it, as std::stod does for an empty string.
  if (list.empty()) return true;
  for (const Piece& p : list)
    if (p.length == 1 && p.text[0] == '.') return true;
  return false;
}

// A plain decimal text ([+-]digits[.digits]) of at most 15 significant
// digits and 22 after the point: the digits and the power of ten are exact
// doubles, so one division rounds once, to what strtod gives.
bool plain_decimal(const char* p, size_t n, double* out) {
  // Index k holds 10^k. 10^22 is the largest power of ten a double holds exactly, hence the limit
  // of 22 in the digit loop, which also keeps the index inside the table.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  bool negative = false;
  if (i < n && (p[i] == '-' || p[i] == '+')) negative = p[i++] == '-';
  uint64_t m = 0;
  int significant = 0, after = 0;
  bool point = false, digit = false;
  for (; i < n; ++i) {
    const char c = p[i];
    if (c >= '0' && c <= '9') {
      digit = true;
      // Leading zeros are not significant but do count after the point: "0.00012" has two
      // significant digits and five after the point, giving 12 / 1e5.
      if (m != 0 || c != '0') ++significant;
      if (significant > 15) return false;
      m = m * 10 + static_cast<uint64_t>(c - '0');
      if (point && ++after > 22) return false;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      // Exponents, "nan", "inf" and stray characters are refused here, which sends the caller on
      // to strtod.
      return false;
    }
  }
  // A sign or a point alone has no digit and is not a number.
  if (!digit) return false;
  // Fifteen digits stay below 2^53, so this conversion is exact. For "-0.25", m is 25 and after is
  // 2, so 25 / 100 gives 0.25 and the sign is applied last; negating the double also keeps "-0" as
  // minus zero.
  double v = static_cast<double>(m);
  if (after) v /= kPow10[after];
  *out = negative ? -v : v;
  return true;
}

// A plain integer text ([+-]digits, at most 18 digits).
bool plain_integer(const char* p, size_t n, long* out) {
  size_t i = 0;
  bool negative = false;
  if (i < n && (p[i] == '-' || p[i] == '+')) negative = p[i++] == '-';
  // Leading zeros count towards the 18 digits. With a 64-bit long, 18 digits cannot overflow the
  // sum below; longer texts go to strtol, which reports overflow through errno.
  if (i == n || n - i > 18) return false;
  long v = 0;
  for (; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = negative ? -v : v;
  return true;
}

// Tries the quick parser for the type first and falls back to the C library for whatever it
// refuses. The result and the exceptions are meant to match std::stod or std::stol, so that
// reading from the line and from the maps agree.
template <class T, class Piece>
T piece_number(const Piece& p) {
  if constexpr (std::is_same_v<T, double>) {
    double v;
    if (plain_decimal(p.text, p.length, &v)) return v;
  } else {
    long v;
    if (plain_integer(p.text, p.length, &v)) return static_cast<int>(v);
  }
  char buf[64];
  // The buffer needs one byte for the terminator, so 63 characters is the longest piece it takes.
  if (p.length >= sizeof buf) {
    const std::string text(p.text, p.length);
    if constexpr (std::is_same_v<T, double>)
      return std::stod(text);
    else
      return static_cast<int>(std::stol(text));
  }
  // A piece is a pointer and a length with no terminator of its own, so it is copied before strtod
  // or strtol sees it.
  memcpy(buf, p.text, p.length);
  buf[p.length] = '\0';
  char* end = nullptr;
  const int saved = errno;
  // strtod and strtol set errno on a range error but never reset it, so it must be zero beforehand
  // for the ERANGE test to mean this call. The caller's value is put back below when the call set
  // nothing.
  errno = 0;
  T v;
  const char* name;
  if constexpr (std::is_same_v<T, double>) {
    v = strtod(buf, &end);
    name = "stod";
  } else {
    const long l = strtol(buf, &end, 10);
    v = static_cast<int>(l);
    name = "stol";
  }
  // Only a text with no leading number fails. Trailing characters are ignored, so "3.7" read as an
  // integer gives 3.
  if (end == buf) throw std::invalid_argument(name);
  if (errno == ERANGE) throw std::out_of_range(name);
  if (errno == 0) errno = saved;
  return v;
}

// Turns pieces into numbers under the same fallback rule as to_doubles and to_ints. An absent key
// arrives here as an empty list.
template <class T, class Piece>
std::vector<T> pieces_to(const std::vector<Piece>& list, const std::vector<T>& fallback) {
  if (missing_pieces(list)) return fallback;
  std::vector<T> out;
  out.reserve(list.size());
  for (const Piece& p : list) out.push_back(piece_number<T>(p));
  return out;
}

// Same splitting as split_into, but each piece points into the line instead of owning a copy, so
// it is valid only as long as the line.
template <class Piece>
void split_pieces(const char* p, size_t n, std::vector<Piece>& out) {
  out.clear();
  const char* end = p + n;
  for (;;) {
    const char* q = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
    if (!q) {
      out.push_back({p, static_cast<size_t>(end - p)});
      return;
    }
    out.push_back({p, static_cast<size_t>(q - p)});
    p = q + 1;
  }
}

template <class Piece>
VariantContext::ValueList pieces_text(const std::vector<Piece>& list) {
  VariantContext::ValueList out;
  for (const Piece& p : list) out.emplace_back(p.text, p.length);
  return out;
}

}  // namespace

// Returns whether the key is present; a flag gives true with out left empty.
bool VariantGetter::infoPieces(const std::string& key, std::vector<Piece>& out) const {
  out.clear();
  if (fieldCount >= 0) {
    // Walking backwards meets the last occurrence first, so the search can stop at the first
    // match.
    for (int i = fieldCount - 1; i >= 0; --i) {
      const Field& f = fields[i];
      if (static_cast<size_t>(f.keyLength) != key.size() || memcmp(f.key, key.data(), key.size()) != 0) continue;
      if (f.value) split_pieces(f.value, static_cast<size_t>(f.valueLength), out);
      return true;
    }
    return false;
  }
  // Without an index the line is read forwards, so each later match has to overwrite the earlier
  // one; a later flag empties the list again.
  bool found = false;
  VCFFieldIterator it;
  for (it.init(event, -1); it.index >= 0; it.next()) {
    if (static_cast<size_t>(it.keyLength) != key.size() || memcmp(it.key, key.data(), key.size()) != 0) continue;
    found = true;
    if (it.value)
      split_pieces(it.value, static_cast<size_t>(it.valueLength), out);
    else
      out.clear();
  }
  return found;
}

bool VariantGetter::formatPieces(const std::string& sample, const std::string& key, std::vector<Piece>& out) const {
  out.clear();
  bool found = false;
  const auto& samples = header->samples;
  // The search goes on after a match: columns with the same sample name share one map entry, so a
  // later column's value must win here too.
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != sample) continue;
    VCFFieldIterator it;
    for (it.init(event, static_cast<int>(i)); it.index >= 0; it.next()) {
      if (static_cast<size_t>(it.keyLength) != key.size() || memcmp(it.key, key.data(), key.size()) != 0) continue;
      // A lone "." is no value (GT keeps it), as in the maps.
      if (it.valueLength == 1 && it.value[0] == '.' && key != "GT") continue;
      found = true;
      split_pieces(it.value, static_cast<size_t>(it.valueLength), out);
    }
  }
  return found;
}

std::vector<double> VariantGetter::infoDoubles(const std::string& key, const std::vector<double>& fallback) const {
  // A null event means the constructor filled the maps, so the record answers instead of the line.
  if (!event) return to_doubles(vc->infoValues(key), fallback);
  // The list keeps its capacity from call to call, and each thread has its own, so concurrent
  // readers do not share it.
  thread_local std::vector<Piece> pieces;
  // The result can be ignored, since an absent key leaves pieces empty and pieces_to then returns
  // the fallback.
  infoPieces(key, pieces);
  return pieces_to<double>(pieces, fallback);
}

std::vector<double> VariantGetter::formatDoubles(const std::string& sample, const std::string& key,
                                                 const std::vector<double>& fallback) const {
  if (!event) return to_doubles(vc->formatValues(sample, key), fallback);
  thread_local std::vector<Piece> pieces;
  formatPieces(sample, key, pieces);
  return pieces_to<double>(pieces, fallback);
}

std::vector<int> VariantGetter::formatInts(const std::string& sample, const std::string& key,
                                           const std::vector<int>& fallback) const {
  if (!event) return to_ints(vc->formatValues(sample, key), fallback);
  thread_local std::vector<Piece> pieces;
  formatPieces(sample, key, pieces);
  return pieces_to<int>(pieces, fallback);
}

std::vector<int> VariantGetter::infoInts(const std::string& key, const std::vector<int>& fallback) const {
  if (!event) return to_ints(vc->infoValues(key), fallback);
  thread_local std::vector<Piece> pieces;
  infoPieces(key, pieces);
  return pieces_to<int>(pieces, fallback);
}

// A flag and an absent key both give an empty list; hasInfo tells them apart.
VariantContext::ValueList VariantGetter::infoList(const std::string& key) const {
  if (!event) return vc->infoValues(key);
  std::vector<Piece> pieces;
  infoPieces(key, pieces);
  return pieces_text(pieces);
}

VariantContext::ValueList VariantGetter::formatList(const std::string& sample, const std::string& key) const {
  if (!event) return vc->formatValues(sample, key);
  std::vector<Piece> pieces;
  formatPieces(sample, key, pieces);
  return pieces_text(pieces);
}

bool VariantGetter::hasInfo(const std::string& key) const {
  if (!event) return vc->info.count(key) != 0;
  std::vector<Piece> pieces;
  return infoPieces(key, pieces);
}

// Fills the maps and leaves event null, which makes the readers use them.
VariantGetter::VariantGetter(const VCFCache::Event* e, const VCFHeader* header, VariantContext* record)
    : VariantGetter(e, header, record, true) {}

VariantGetter::VariantGetter(const VCFCache::Event* e, const VCFHeader* h, VariantContext* record, bool fillMaps)
    : vc(record) {
  using Event = VCFCache::Event;
  vc->clear();
  vc->chrom = e->line;
  // A start of -1 (POS 0) becomes 0xFFFFFFFF here, the value VariantStreamSet::write tests for.
  vc->pos = static_cast<uint32_t>(e->start);
  vc->end = static_cast<uint32_t>(e->end);

  // A column the line lacks reads as "" (ID, REF) or "." (the others).
  auto text = [e](int k, const char* missing) { return e->columnCount > static_cast<uint32_t>(k) ? e->column(k) : missing; };
  const char* id = text(Event::kId, ".");
  if (strcmp(id, ".") != 0) vc->id = id;

  const char* ref = text(Event::kRef, "");
  // The offsets of REF and ALT differ by the length of REF plus one separator byte: offsets 10 and
  // 14 mean three bases. Without an ALT column, or with a gap of 1, strlen decides.
  const uint32_t gap = e->columnCount > Event::kAlt ? e->columns[Event::kAlt] - e->columns[Event::kRef] : 0;
  const int refLength = gap > 1 ? static_cast<int>(gap - 1) : static_cast<int>(strlen(ref));
  vc->ref = allele_of(ref, refLength);

  const char* alt = text(Event::kAlt, ".");
  // An ALT of "." leaves alts empty rather than adding an allele.
  if (strcmp(alt, ".") != 0) {
    const char* p = alt;
    for (;;) {
      const char* comma = strchr(p, ',');
      const int n = comma ? static_cast<int>(comma - p) : static_cast<int>(strlen(p));
      vc->alts.push_back(allele_of(p, n));
      if (!comma) break;
      p = comma + 1;
    }
  }

  const char* qual = text(Event::kQual, ".");
  vc->qual = strcmp(qual, ".") == 0 ? positive_nan<double>() : strtod(qual, nullptr);

  const char* filter = text(Event::kFilter, ".");
  // Only "." means no filters; PASS is stored as a name like the others.
  if (strcmp(filter, ".") != 0) {
    VariantContext::ValueList names;
    split_into(filter, strlen(filter), ';', names);
    vc->filters.insert(names.begin(), names.end());
  }

  // Setting event is what switches the readers to the line, so the event must stay cached while
  // this getter is used.
  if (!fillMaps) {
    event = e;
    header = h;
    VCFFieldIterator it;
    int n = 0;
    for (it.init(e, -1); it.index >= 0; it.next()) {
      // Reached only when a 49th item exists; exactly 48 are still indexed. The partial index is
      // then dropped, and with -1 infoPieces scans the line instead.
      if (n == kMaxFields) {
        n = -1;
        break;
      }
      fields[n++] = {it.key, it.value, it.keyLength, it.valueLength};
    }
    fieldCount = n;
    return;
  }
  VCFFieldIterator it;
  for (it.init(e, -1); it.index >= 0; it.next()) {
    std::string key(it.key, static_cast<size_t>(it.keyLength));
    if (key == ".") continue;
    if (!it.value) {
      vc->setInfoFlag(key, true);
      continue;
    }
    split_into(it.value, static_cast<size_t>(it.valueLength), ',', vc->info[key]);
  }

  const auto& samples = h->samples;
  for (size_t i = 0; i < samples.size(); ++i) {
    // The sample's entry is created at its first kept value, so a sample whose values are all "."
    // gets none.
    VariantContext::SampleMap* sample = nullptr;
    for (it.init(e, static_cast<int>(i)); it.index >= 0; it.next()) {
      std::string key(it.key, static_cast<size_t>(it.keyLength));
      if (it.valueLength == 1 && it.value[0] == '.' && key != "GT") continue;
      if (!sample) sample = &vc->format[samples[i]];
      split_into(it.value, static_cast<size_t>(it.valueLength), ',', (*sample)[key]);
    }
  }
}
