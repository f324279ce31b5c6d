/*
 * Splits a VCF data line by writing NULs over its tabs and noting column offsets, then upper-cases
 * the alleles and works out the record's end. The iterator later walks the INFO or FORMAT text of
 * that same line through those offsets. Keys and values are pointers into the line with separate
 * lengths, not NUL-ended strings, and are valid only as long as the line's buffer. init() must
 * come before next(), and a negative index means that no item is left.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "readdata/vcf/vcfcache.h"

namespace {

// The INFO END value, when it is a number from POS to 2^31 - 1.
bool info_end(const char* info, int64_t pos1, int32_t& out) {
  for (const char* p = info; (p = strstr(p, "END=")) != nullptr; p += 4) {
    // The match must start an item, so the tail of "CIEND=" is passed over.
    if (p != info && p[-1] != ';') continue;
    const char* digits = p + 4;
    char* stop;
    errno = 0;
    long long v = strtoll(digits, &stop, 10);
    // The first END item decides. With POS 100, "END=99" is refused and the caller falls back to
    // the length of REF.
    if (stop == digits || errno == ERANGE || v < pos1 || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  return false;
}

// Upper-cases in place each allele of a comma-separated list that is made of
// letters only; symbolic alleles, breakends and "*" stay as they are.
void upcase_alleles(char* p) {
  while (*p) {
    char* q = p;
    bool letters = true, lower = false;
    for (; *q && *q != ','; q++) {
      const char c = *q;
      if (c >= 'a' && c <= 'z')
        lower = true;
      else if (c < 'A' || c > 'Z')
        letters = false;
    }
    if (letters && lower)
      for (char* c = p; c < q; c++)
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    if (!*q) break;
    p = q + 1;
  }
}

}  // namespace

int VCFCache::Event::parse(char* text) {
  line = text;
  char* tab = strchr(text, '\t');
  if (!tab) return -1;
  *tab = 0;
  char* p = tab + 1;
  int64_t pos = 0;
  while (*p >= '0' && *p <= '9') {
    pos = pos * 10 + (*p - '0');
    // Testing after each digit keeps a long run of digits from overflowing.
    if (pos > INT32_MAX) return -1;
    p++;
  }
  if (*p != '\t') return -1;
  *p = 0;
  start = static_cast<int32_t>(pos - 1);
  p++;
  columns[0] = static_cast<uint32_t>(p - text);
  columnCount = 1;
  for (;;) {
    char* t = p;
    while (*t && *t != '\t') t++;
    if (!*t) {
      // A line ended by CR LF reads as one ended by LF.
      if (t > p && t[-1] == '\r') *--t = 0;
      uint32_t eol = static_cast<uint32_t>(t - text) + 1;
      // Absent columns point just past the final NUL, so columns[8] - 1 is that NUL, which the
      // iterator uses as an empty list.
      for (uint32_t k = columnCount; k < 9; k++) columns[k] = eol;
      break;
    }
    *t = 0;
    p = t + 1;
    columns[columnCount++] = static_cast<uint32_t>(p - text);
    // Splitting stops at the samples; their tabs stay, and the iterator counts them to find a
    // sample.
    if (columnCount == 8) {
      char* e = p + strlen(p);
      if (e > p && e[-1] == '\r') *--e = 0;
      columns[8] = static_cast<uint32_t>(e - text) + 1;
      break;
    }
  }
  // Bases are read case-insensitively: the alleles are kept in upper case.
  if (columnCount > kRef) upcase_alleles(text + columns[kRef]);
  if (columnCount > kAlt) upcase_alleles(text + columns[kAlt]);
  int32_t e;
  if (columnCount >= 6 && info_end(text + columns[kInfo], pos, e)) {
    // END is 1-based and inclusive, which equals a 0-based exclusive end. With POS 100 and REF
    // "ACG", start is 99 and end 102; "END=150" makes it 150.
    end = e;
  } else {
    int64_t ref = columnCount >= 2 ? static_cast<int64_t>(strlen(text + columns[kRef])) : 0;
    end = static_cast<int32_t>(std::min<int64_t>(start + ref, INT32_MAX));
  }
  if (end < start + 1) end = start + 1;
  return 0;
}

void VCFFieldIterator::init(const VCFCache::Event* e, int sampleNumber) {
  event = e;
  sample = sampleNumber;
  index = 0;
  keyLength = valueLength = 0;
  columnEnd = nullptr;
  if (sample < 0) {
    key = value = e->columnCount >= 6 ? e->column(VCFCache::Event::kInfo) : e->line + e->columns[8] - 1;
  } else {
    key = e->columnCount >= 7 ? e->column(VCFCache::Event::kFormat) : e->line + e->columns[8] - 1;
    value = nullptr;
    if (e->columnCount < 8) {
      index = -1;
      return;
    }
    const char* p = e->column(VCFCache::Event::kSamples);
    for (int s = 0;; s++) {
      const char* t = p;
      while (*t && *t != '\t') t++;
      if (s == sample) {
        value = p;
        columnEnd = t;
        break;
      }
      if (!*t) {
        index = -1;
        return;
      }
      p = t + 1;
    }
  }
  next();
}

void VCFFieldIterator::next() {
  if (index < 0) return;
  if (sample < 0) {
    // After a flag there is no value, so the walk goes on from the key's end. "DB;AF=0.5" gives DB
    // with a null value, then AF with 0.5.
    const char* p = value ? value + valueLength : key + keyLength;
    if (*p == 0 || *p == '\t') {
      index = -1;
      return;
    }
    if (*p == ';') p++;
    const char* itemEnd = p;
    while (*itemEnd && *itemEnd != ';' && *itemEnd != '\t') itemEnd++;
    key = p;
    const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(itemEnd - p)));
    if (eq) {
      keyLength = static_cast<int>(eq - p);
      value = eq + 1;
      valueLength = static_cast<int>(itemEnd - value);
    } else {
      keyLength = static_cast<int>(itemEnd - p);
      value = nullptr;
      valueLength = 0;
    }
  } else {
    const char* p = key + keyLength;
    if (*p == 0 || *p == '\t') {
      index = -1;
      return;
    }
    if (*p == ':') p++;
    const char* k = p;
    while (*k && *k != ':' && *k != '\t') k++;
    key = p;
    keyLength = static_cast<int>(k - p);
    // Keys and values advance together. Values left off at the end read as empty: FORMAT "GT:DP"
    // with sample "0/1" gives DP a length of 0.
    const char* q = value + valueLength;
    // The first value starts the column, even when it is empty.
    if (index > 0 && q < columnEnd && *q == ':') q++;
    const char* v = q;
    while (v < columnEnd && *v != ':') v++;
    value = q;
    valueLength = static_cast<int>(v - q);
  }
  index++;
}
