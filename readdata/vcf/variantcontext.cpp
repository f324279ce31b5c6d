/*
 * Assembles one VCF data record in memory and writes it as a tab-separated text line. The setters
 * format values into strings and append them to the INFO and FORMAT maps, so a reused record must
 * be cleared first or old values stay in the lists. Symbolic alleles travel as a pointer to a
 * one-byte code in static storage, and writing turns that code back into its text. Output is
 * collected in a stack buffer whose destructor flushes the rest, so the line is complete in the
 * handle only once write has returned.
 */
#include "readdata/vcf/variantcontext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/saturate.h"
#include "readdata/iohandle.h"

namespace {

// One byte per code: the storage symbolic alleles point at.
constexpr char kCodeBytes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Indexed by code, so the filled places must agree with kStarDel (4) and kNonRef (14) in the
// header. A null entry means that the byte is not a symbolic allele and is treated as an ordinary
// base.
constexpr const char* kSymbolicTexts[32] = {
    nullptr, nullptr, nullptr, nullptr, "<*:DEL>", nullptr,     nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr,     "<NON_REF>", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr,     nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr,     nullptr, nullptr};

// Gathers the line's bytes and hands them to the handle a few KiB at a time.
class LineOut {
 public:
  explicit LineOut(IOHandle* out) : out_(out), n_(0) {}
  // The final flush happens here, which lets write return early without draining by hand.
  ~LineOut() { drain(); }
  void put(char c) {
    if (n_ == sizeof(buf_)) drain();
    buf_[n_++] = c;
  }
  // Text that does not fit drains the buffer first, which keeps the bytes in order; text of 4096
  // bytes or more then skips the buffer. With 4000 bytes held, a 200-byte text exceeds the 96
  // left, so the 4000 are flushed and the 200 start a new buffer.
  void put(const char* s, size_t len) {
    if (len > sizeof(buf_) - n_) {
      drain();
      if (len >= sizeof(buf_)) {
        out_->write(s, len);
        return;
      }
    }
    memcpy(buf_ + n_, s, len);
    n_ += len;
  }
  void put(const std::string& s) { put(s.data(), s.size()); }
  void put_or_dot(const std::string& s) {
    if (s.empty())
      put('.');
    else
      put(s);
  }
  // Digits come out lowest first and are then emitted in reverse. The do-while makes 0 print as
  // "0", and 16 bytes are ample for the ten digits of a 32-bit value.
  void put_unsigned(uint32_t v) {
    char tmp[16];
    int k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (k) put(tmp[--k]);
  }
  void put_joined(const std::vector<std::string>& list, char sep) {
    for (size_t i = 0; i < list.size(); i++) {
      if (i) put(sep);
      put(list[i]);
    }
  }
  void drain() {
    if (n_) out_->write(buf_, n_);
    n_ = 0;
  }

 private:
  IOHandle* out_;
  size_t n_;
  char buf_[4096];
};

// REF is normalised on output to upper-case A, C, G, T or N, so any other letter becomes N.
// Alternate alleles do not pass through here and keep their bytes.
char ref_base(char c) {
  switch (c) {
    case 'A': case 'a': return 'A';
    case 'C': case 'c': return 'C';
    case 'G': case 'g': return 'G';
    case 'T': case 't': return 'T';
    default: return 'N';
  }
}

// Values shorter than this are formatted on the stack.
constexpr size_t kStackFormat = 64;

}  // namespace

const Allele Allele::NON_REF{&kCodeBytes[Allele::kNonRef], 1, 0};
const Allele Allele::SPAN_DEL{"*", 1, 0};
const Allele Allele::EMPTY{&kCodeBytes[0], 0, 0};

const char* Allele::symbolicText(unsigned code) { return code < 32 ? kSymbolicTexts[code] : nullptr; }

// The result points into static storage, so it stays valid for the whole run and must not be
// freed. Code 0 has no text, so an allele built on the no-match result is not symbolic.
const char* Allele::encodeSymbolic(const char* text, int length) {
  if (text && length > 0) {
    for (unsigned code = 0; code < 32; code++) {
      const char* t = kSymbolicTexts[code];
      if (t && strlen(t) == static_cast<size_t>(length) && memcmp(t, text, static_cast<size_t>(length)) == 0)
        return &kCodeBytes[code];
    }
  }
  return &kCodeBytes[0];
}

std::string Allele::str() const {
  if (isSymbolic()) return symbolicText(static_cast<unsigned char>(bases[0]));
  return std::string(bases, length > 0 ? static_cast<size_t>(length) : 0);
}

unsigned Allele::variantType(const Allele& ref, const std::vector<Allele>& alts) {
  unsigned kinds = 0;
  for (const Allele& a : alts) {
    if (a.length <= 0) continue;
    // The lengths are compared first, so memcmp never reads past the end of either allele.
    if (a.length == ref.length && memcmp(a.bases, ref.bases, static_cast<size_t>(a.length)) == 0) continue;
    // The breakend test comes before the length tests, since such an allele usually differs in
    // length too and would count as an indel. With ref "AC", alternate "A" adds 2, "GT" adds 4 and
    // "AC." adds 8.
    if (a.bases[0] == '.' || a.bases[a.length - 1] == '.') kinds |= 8;
    else if (a.length != ref.length) kinds |= 2;
    else if (a.length == 1) kinds |= 1;
    else kinds |= 4;
  }
  return kinds;
}

VariantContext::VariantContext() : qual(positive_nan<double>()) {}

void VariantContext::clear() {
  ref.length = 0;
  alts.clear();
  chrom.clear();
  id.clear();
  pos = end = 0;
  filters.clear();
  info.clear();
  format.clear();
  qual = positive_nan<double>();
}

void VariantContext::write(IOHandle* out, const std::vector<std::string>& samples) const {
  LineOut o(out);
  o.put_or_dot(chrom);
  o.put('\t');
  // The stored position is 0-based and the VCF column is 1-based: pos 99 is written as 100.
  o.put_unsigned(pos + 1);
  o.put('\t');
  o.put_or_dot(id);
  o.put('\t');
  if (ref.length <= 0) {
    o.put('.');
  } else {
    for (int32_t i = 0; i < ref.length; i++) o.put(ref_base(ref.bases[i]));
  }
  o.put('\t');
  if (alts.empty()) {
    o.put('.');
  } else {
    for (size_t i = 0; i < alts.size(); i++) {
      if (i) o.put(',');
      const Allele& a = alts[i];
      // This test must precede the length test: a symbolic allele has length 1, and the other
      // branch would write its raw code byte.
      if (a.isSymbolic()) {
        o.put(Allele::symbolicText(static_cast<unsigned char>(a.bases[0])));
      } else if (a.length > 0) {
        o.put(a.bases, static_cast<size_t>(a.length));
      }
    }
  }
  o.put('\t');
  if (std::isnan(qual)) {
    o.put('.');
  } else {
    char q[64];
    int n = snprintf(q, sizeof(q), "%4.2f", qual);
    // snprintf returns the length the full text would have had, so the count is capped at the 63
    // characters that the buffer can really hold.
    if (n > 0) o.put(q, std::min(static_cast<size_t>(n), sizeof(q) - 1));
  }
  o.put('\t');
  if (filters.empty()) {
    o.put('.');
  } else {
    bool first = true;
    for (const std::string& f : filters) {
      if (!first) o.put(';');
      first = false;
      o.put(f);
    }
  }
  o.put('\t');
  if (info.empty()) {
    o.put('.');
  } else {
    bool first = true;
    for (const auto& [key, values] : info) {
      if (!first) o.put(';');
      first = false;
      o.put(key);
      if (!values.empty()) {
        o.put('=');
        o.put_joined(values, ',');
      }
    }
  }
  if (samples.empty()) {
    o.put('\n');
    return;
  }

  // The FORMAT keys: the union over every sample present, in byte order
  // (samples mostly share one key set, so the union is a cheap merge), then
  // GT moved first.
  thread_local std::vector<const std::string*> keys, merged;
  // The vectors keep their capacity between calls on a thread, but they still hold pointers into
  // the maps of the record written before, so they must be emptied before anything reads them.
  keys.clear();
  for (const auto& entry : format) {
    const SampleMap& m = entry.second;
    if (m.size() == keys.size()) {
      size_t i = 0;
      auto it = m.begin();
      while (it != m.end() && it->first == *keys[i]) ++it, ++i;
      if (it == m.end()) continue;  // the same keys
    }
    // Merges two sorted key lists, and a key found in both is kept once. Keys AD, GT merged with a
    // sample's DP, GT give AD, DP, GT. The stored pointers refer to the map's own keys, which stay
    // put while the record is const.
    merged.clear();
    size_t i = 0;
    for (auto it = m.begin(); it != m.end(); ++it) {
      while (i < keys.size() && *keys[i] < it->first) merged.push_back(keys[i++]);
      if (i < keys.size() && *keys[i] == it->first) i++;
      merged.push_back(&it->first);
    }
    while (i < keys.size()) merged.push_back(keys[i++]);
    keys.swap(merged);
  }
  static const std::string kGT = "GT";
  // With sample columns but no FORMAT values, the column becomes "GT" and each sample is written
  // as "./.".
  if (keys.empty()) keys.push_back(&kGT);
  bool gt_first = false;
  for (size_t i = 0; i < keys.size(); i++) {
    if (*keys[i] == kGT) {
      // The rotation moves only GT and shifts the keys before it by one, so AD, DP, GT, PL becomes
      // GT, AD, DP, PL. The others stay sorted, which the forward-only scan of each sample's map
      // below relies on.
      std::rotate(keys.begin(), keys.begin() + static_cast<long>(i), keys.begin() + static_cast<long>(i) + 1);
      gt_first = true;
      break;
    }
  }

  o.put('\t');
  for (size_t i = 0; i < keys.size(); i++) {
    if (i) o.put(':');
    o.put(*keys[i]);
  }
  auto hint = format.begin();
  for (const std::string& name : samples) {
    o.put('\t');
    // Samples usually come in the map's own order: try the next entry first.
    auto it = hint != format.end() && hint->first == name ? hint : format.find(name);
    if (it == format.end() || it->second.empty()) {
      // A whole absent sample: "./." only when the first slot is GT.
      if (gt_first)
        o.put("./.", 3);
      else
        o.put('.');
      continue;
    }
    hint = std::next(it);
    const SampleMap& values = it->second;
    // This iterator only moves forward. GT is looked up separately, because it is out of byte
    // order and scanning to it would pass the keys before it.
    auto v = values.begin();
    for (size_t i = 0; i < keys.size(); i++) {
      if (i) o.put(':');
      const std::string& key = *keys[i];
      const std::vector<std::string>* list = nullptr;
      if (i == 0 && gt_first) {
        auto g = values.find(kGT);
        if (g != values.end()) list = &g->second;
      } else {
        // The remaining keys are in byte order, as the sample's map is.
        while (v != values.end() && v->first < key) ++v;
        if (v != values.end() && v->first == key) list = &v->second;
      }
      if (!list || list->empty()) {
        if (key == kGT)
          o.put("./.", 3);
        else
          o.put('.');
      } else {
        o.put_joined(*list, ',');
      }
    }
  }
  o.put('\n');
}

void vcf_append_formatted(std::vector<std::string>& list, const char* fmt, va_list ap) {
  va_list again;
  // The first vsnprintf consumes ap, so a second pass over the arguments needs its own copy, taken
  // beforehand.
  va_copy(again, ap);
  char small[kStackFormat];
  int n = vsnprintf(small, sizeof(small), fmt, ap);
  // A formatting error still appends an empty string, so the list grows by one on each call.
  if (n < 0) {
    va_end(again);
    list.emplace_back();
    return;
  }
  size_t len = static_cast<size_t>(n);
  // The returned length excludes the terminator: 63 characters fit the stack buffer, while 64 need
  // the second pass.
  if (len < sizeof(small)) {
    list.emplace_back(small, len);
  } else {
    // Long texts go straight into the stored string's own (heap) storage;
    // the terminator vsnprintf adds lands on the string's own one.
    std::string& s = list.emplace_back(len, '\0');
    vsnprintf(s.data(), len + 1, fmt, again);
  }
  va_end(again);
}

void VariantContext::setInfo(const std::string& key, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsetInfo(key, fmt, ap);
  va_end(ap);
}

void VariantContext::vsetInfo(const std::string& key, const char* fmt, va_list ap) {
  vcf_append_formatted(info[key], fmt, ap);
}

void VariantContext::setInfoInt(const std::string& key, int v) { setInfo(key, "%d", v); }
void VariantContext::setInfoLong(const std::string& key, long v) { setInfo(key, "%ld", v); }
void VariantContext::setInfoFloat(const std::string& key, double v) { setInfo(key, "%.2f", unsigned_nan(v)); }

// Turning a flag on also drops values set earlier, so write prints the bare key without '='.
void VariantContext::setInfoFlag(const std::string& key, bool on) {
  if (on)
    info[key].clear();
  else
    info.erase(key);
}

void VariantContext::setFormat(const std::string& sample, const std::string& key, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsetFormat(sample, key, fmt, ap);
  va_end(ap);
}

void VariantContext::vsetFormat(const std::string& sample, const std::string& key, const char* fmt, va_list ap) {
  // Both index operations insert what is absent, so setting a value creates the sample and the
  // key.
  vcf_append_formatted(format[sample][key], fmt, ap);
}

void VariantContext::setFormatInt(const std::string& sample, const std::string& key, int v) {
  setFormat(sample, key, "%d", v);
}
namespace {
const VariantContext::ValueList kNoValues;
}  // namespace

const VariantContext::ValueList& VariantContext::infoValues(const std::string& key) const {
  auto it = info.find(key);
  return it == info.end() ? kNoValues : it->second;
}

const VariantContext::ValueList& VariantContext::formatValues(const std::string& sample,
                                                              const std::string& key) const {
  auto s = format.find(sample);
  if (s == format.end()) return kNoValues;
  auto k = s->second.find(key);
  return k == s->second.end() ? kNoValues : k->second;
}

void VariantContext::eraseInfo(const std::string& key) { info.erase(key); }

void VariantContext::eraseFormat(const std::string& sample, const std::string& key) {
  auto s = format.find(sample);
  if (s == format.end()) return;
  s->second.erase(key);
  if (s->second.empty()) format.erase(s);
}

void VariantContext::setFormatSize(const std::string& sample, const std::string& key, size_t v) {
  setFormat(sample, key, "%zu", v);
}
