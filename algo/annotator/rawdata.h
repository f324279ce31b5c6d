// Raw annotation data: accumulators that combine the value texts of one
// annotation key over several inputs (samples, files) and give back the
// combined text.
//
//   SumRawData           one number per input, summed
//   MedianRawData        one number per input, the upper median
//   RMSRawData<long>     "sum,count" per input, the root mean square
//   ASSumRawData<T>      per allele dim numbers ("a,b|c,d"), summed allele by
//                        allele after mapping input alleles to output ones
//   ASKVRawData<K, V>    per allele value,count pairs, counts summed
//
// An allele map has one entry per output allele (REF first): the index of
// the input text's '|' field holding that allele, negative for none. Texts
// are given as (pointer, length) and need not be terminated. Formatted
// values are never cut.
#pragma once

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "base/saturate.h"

class Annotator::RawData {
 public:
  explicit RawData(std::string k) : key(std::move(k)) {}
  RawData(const RawData&) = delete;
  RawData& operator=(const RawData&) = delete;
  virtual ~RawData() = default;

  // Back to the empty state; the key stays.
  virtual void reset() = 0;
  // Adds one input's value text; false when it is malformed (what was added
  // before the fault stays).
  virtual bool accumulate(const std::vector<int>& amap, const char* text, size_t len) = 0;
  // The key and the combined text; false (both untouched) when empty.
  virtual bool get(std::string& outKey, std::string& value) = 0;

  std::string key;
};

namespace rawdata {

// A terminated copy of a text piece, on the stack when short.
class Piece {
 public:
  Piece(const char* text, size_t len) {
    if (len < sizeof small) {
      memcpy(small, text, len);
      small[len] = 0;
      p = small;
    } else {
      big.assign(text, len);
      p = big.c_str();
    }
    n = len;
  }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  const char* c_str() const { return p; }
  size_t size() const { return n; }

 private:
  char small[64];
  std::string big;
  const char* p;
  size_t n;
};

// A floating-point number filling the whole text (strtod syntax).
inline bool parseDouble(const char* text, size_t len, double& v) {
  if (len == 0) return false;
  Piece s(text, len);
  char* end = nullptr;
  v = strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && end != s.c_str();
}

// An integer with automatic base (0x hexadecimal, 0 octal) at the start of
// the text; stop is where the parse ended (the text's own bytes).
inline bool parseLongPrefix(const char* text, size_t len, long& v, size_t& stop) {
  Piece s(text, len);
  char* end = nullptr;
  errno = 0;
  v = strtol(s.c_str(), &end, 0);
  stop = static_cast<size_t>(end - s.c_str());
  return end != s.c_str();
}

inline bool parseLong(const char* text, size_t len, long& v) {
  size_t stop = 0;
  return len > 0 && parseLongPrefix(text, len, v, stop) && stop == len;
}

// 1 when the text ends in a run of digits back to its start, 0 at the
// first byte from the end that is not a digit.
inline int integralScan(const char* text, size_t len) {
  int r = -1;
  for (size_t i = len; i > 0; --i) {
    if (isdigit(static_cast<unsigned char>(text[i - 1]))) {
      r = 1;
    } else {
      r = 0;
      break;
    }
  }
  return r;
}

inline void appendf(std::string& out, const char* fmt, double v) {
  char buf[64];
  int n = snprintf(buf, sizeof buf, fmt, unsigned_nan(v));
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
  } else if (n > 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(big.data(), big.size(), fmt, unsigned_nan(v));
    out.append(big.data(), static_cast<size_t>(n));
  }
}

inline void appendLong(std::string& out, long v) {
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%ld", v);
  out.append(buf, static_cast<size_t>(n));
}

// The '|' fields of a text: none for an empty text, a final empty field
// after a trailing '|'.
inline void splitFields(const char* text, size_t len, char sep, std::vector<std::pair<const char*, size_t>>& out) {
  out.clear();
  if (len == 0) return;
  size_t from = 0;
  for (size_t i = 0; i <= len; ++i)
    if (i == len || text[i] == sep) {
      out.emplace_back(text + from, i - from);
      from = i + 1;
    }
}

}  // namespace rawdata

class SumRawData : public Annotator::RawData {
 public:
  explicit SumRawData(std::string k) : RawData(std::move(k)) {}
  void reset() override {
    integral = -1;
    total = 0;
  }
  bool accumulate(const std::vector<int>&, const char* text, size_t len) override {
    double v;
    if (!rawdata::parseDouble(text, len, v)) return false;
    total += v;
    if (integral != 0) integral = rawdata::integralScan(text, len);
    return true;
  }
  bool get(std::string& outKey, std::string& value) override {
    if (integral == -1) return false;
    outKey = key;
    value.clear();
    if (integral == 1) rawdata::appendLong(value, sat_cast<int>(total));
    else rawdata::appendf(value, "%.3f", total);
    return true;
  }

  int integral = -1;
  double total = 0;
};

class MedianRawData : public Annotator::RawData {
 public:
  explicit MedianRawData(std::string k) : RawData(std::move(k)) {}
  // A fresh object for the key.
  static MedianRawData* create(const char* k) { return new MedianRawData(k); }
  void reset() override {
    integral = -1;
    values.clear();
  }
  bool accumulate(const std::vector<int>&, const char* text, size_t len) override {
    double v;
    if (!rawdata::parseDouble(text, len, v)) return false;
    values.push_back(v);
    if (integral != 0) integral = rawdata::integralScan(text, len);
    return true;
  }
  bool get(std::string& outKey, std::string& value) override {
    if (values.empty()) return false;
    std::sort(values.begin(), values.end());
    const double m = values[values.size() / 2];
    outKey = key;
    value.clear();
    if (integral != 0) rawdata::appendLong(value, sat_cast<int>(m));
    else rawdata::appendf(value, "%.3f", m);
    return true;
  }

  int integral = -1;
  std::vector<double> values;
};

template <typename T>
class RMSRawData : public Annotator::RawData {
 public:
  explicit RMSRawData(std::string k) : RawData(std::move(k)) {}
  void reset() override { sum = count = 0; }
  bool accumulate(const std::vector<int>&, const char* text, size_t len) override {
    long a = 0, b = 0;
    size_t stop = 0;
    if (!rawdata::parseLongPrefix(text, len, a, stop) || stop >= len || text[stop] != ',') return false;
    sum += a;
    if (!rawdata::parseLong(text + stop + 1, len - stop - 1, b)) return false;
    count += b;
    return true;
  }
  bool get(std::string& outKey, std::string& value) override {
    if (count == 0) return false;
    outKey = key;
    value.clear();
    rawdata::appendf(value, "%.2f", std::sqrt(static_cast<double>(sum) / static_cast<double>(count)));
    return true;
  }

  T sum = 0;
  T count = 0;
};

template <typename T>
class ASSumRawData : public Annotator::RawData {
 public:
  ASSumRawData(std::string k, int d) : RawData(std::move(k)), dim(d) {}
  void reset() override { values.clear(); }
  bool accumulate(const std::vector<int>& amap, const char* text, size_t len) override {
    rawdata::splitFields(text, len, '|', fields);
    const size_t d = static_cast<size_t>(dim);
    for (size_t i = 0; i < amap.size(); ++i) {
      const int j = amap[i];
      if (j < 0) continue;
      if (static_cast<size_t>(j) >= fields.size()) return false;
      if (values.empty()) values.assign(d * amap.size(), T(0));
      else if (values.size() != d * amap.size()) return false;
      rawdata::splitFields(fields[static_cast<size_t>(j)].first, fields[static_cast<size_t>(j)].second, ',', pieces);
      size_t k = 0;
      for (const auto& [p, n] : pieces) {
        if (k >= d) return false;
        T v = T(0);
        if (n > 0 && !parse(p, n, v)) return false;
        values[d * i + k] += v;
        ++k;
      }
      if (k < d) return false;
    }
    return true;
  }
  bool get(std::string& outKey, std::string& value) override {
    if (values.empty()) return false;
    outKey = key;
    value.clear();
    for (size_t k = 0; k < values.size(); ++k) {
      if (k) value += k % static_cast<size_t>(dim) ? ',' : '|';
      format(value, values[k]);
    }
    return true;
  }

  int dim;
  std::vector<T> values;

 private:
  static bool parse(const char* p, size_t n, T& v) {
    if constexpr (std::is_integral_v<T>) {
      long l;
      if (!rawdata::parseLong(p, n, l)) return false;
      v = static_cast<T>(l);
      return true;
    } else {
      double d;
      if (!rawdata::parseDouble(p, n, d)) return false;
      v = static_cast<T>(d);
      return true;
    }
  }
  static void format(std::string& out, T v) {
    if constexpr (std::is_integral_v<T>) rawdata::appendLong(out, static_cast<long>(v));
    else rawdata::appendf(out, "%.3f", static_cast<double>(v));
  }
  std::vector<std::pair<const char*, size_t>> fields, pieces;
};

template <typename K, typename V>
class ASKVRawData : public Annotator::RawData {
 public:
  explicit ASKVRawData(std::string k) : RawData(std::move(k)) {}
  void reset() override { counts.clear(); }
  bool accumulate(const std::vector<int>& amap, const char* text, size_t len) override {
    rawdata::splitFields(text, len, '|', fields);
    for (size_t i = 0; i < amap.size(); ++i) {
      const int j = amap[i];
      if (j < 0) continue;
      if (static_cast<size_t>(j) >= fields.size()) return false;
      if (counts.size() < amap.size()) counts.resize(amap.size());
      rawdata::splitFields(fields[static_cast<size_t>(j)].first, fields[static_cast<size_t>(j)].second, ',', pieces);
      long value = 0;
      for (size_t k = 0; k < pieces.size(); ++k) {
        long v;
        if (!rawdata::parseLong(pieces[k].first, pieces[k].second, v)) return false;
        if (k % 2 == 0) {
          value = v;
        } else {
          counts[i][static_cast<K>(value)] += static_cast<V>(v);
        }
      }
      if (pieces.size() % 2) return false;
    }
    return true;
  }
  bool get(std::string& outKey, std::string& value) override {
    if (counts.empty()) return false;
    outKey = key;
    value.clear();
    for (size_t i = 0; i < counts.size(); ++i) {
      if (i) value += '|';
      bool first = true;
      for (const auto& [v, c] : counts[i]) {
        if (c == 0) continue;
        if (!first) value += ',';
        first = false;
        rawdata::appendLong(value, static_cast<long>(v));
        value += ',';
        rawdata::appendLong(value, static_cast<long>(c));
      }
    }
    return true;
  }

  std::vector<std::map<K, V>> counts;

 private:
  std::vector<std::pair<const char*, size_t>> fields, pieces;
};
