/*
 * Converts CIGAR text to BAM-encoded operations and back, sums lengths along the read or the
 * reference, and clips an alignment to a query range. Parsing and add() both merge neighbours with
 * the same operator, so clipped results keep that form.
 */
#include "algo/assembler/Cigar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

Cigar::Cigar(const char* text) {
  const char* p = text ? text : "";
  while (*p) {
    uint64_t n = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') {
      n = n * 10 + uint64_t(*p - '0');
      ++p;
      if (n > kMaxLength) break;  // too long for 28 bits, or about to overflow
    }
    const char* letter = *p ? strchr(BAM_CIGAR_STR, *p) : nullptr;
    // A fault also discards the operations already parsed: "10M5" has no letter after the 5 and
    // ends empty.
    if (p == digits || n < 1 || n > kMaxLength || letter == nullptr) {
      clear();
      return;
    }
    uint32_t op = uint32_t(letter - BAM_CIGAR_STR);
    if (!empty() && opOf(back()) == op) {
      uint64_t merged = uint64_t(lenOf(back())) + n;
      // Unlike add(), which starts a new operation here, parsing gives up on the whole text.
      if (merged > kMaxLength) {
        clear();
        return;
      }
      back() = encode(uint32_t(merged), op);
    } else {
      push_back(encode(uint32_t(n), op));
    }
    ++p;
  }
}

void Cigar::add(uint32_t op, uint32_t len) {
  if (!empty() && opOf(back()) == op) {
    uint64_t merged = uint64_t(lenOf(back())) + len;
    if (merged <= kMaxLength) {
      back() = encode(uint32_t(merged), op);
      return;
    }
  }
  push_back(encode(len, op));
}

int Cigar::getReferenceLength() const {
  int n = 0;
  for (uint32_t c : *this)
    if (consumesRef(opOf(c))) n += int(lenOf(c));
  return n;
}

int Cigar::getReadLength() const {
  int n = 0;
  for (uint32_t c : *this)
    if (consumesRead(opOf(c))) n += int(lenOf(c));
  return n;
}

bool Cigar::hasN() const {
  for (uint32_t c : *this)
    if (opOf(c) == BAM_CREF_SKIP) return true;
  return false;
}

std::string Cigar::toString() const {
  std::string s;
  char buf[16];
  for (uint32_t c : *this) {
    snprintf(buf, sizeof buf, "%u%c", lenOf(c), bam_cigar_opchr(opOf(c)));
    s += buf;
  }
  return s;
}

// For 5M2D5M, [3, 8) keeps 2M2D3M and returns 3. With [5, 8) the deletion ends at the start, so it
// is skipped and counted: 3M is kept and 7 returned.
int Cigar::clipQuery(int start, int end) {
  Cigar kept;
  int c = 0, r = 0;
  for (size_t i = 0; i < size() && c < end; ++i) {
    const uint32_t o = op(i);
    const int l = static_cast<int>(len(i));
    const bool q = consumesRead(o), rf = consumesRef(o);
    const int f = c + (q ? l : 0);
    if (f <= start) {
      if (rf) r += l;
      c = f;
      continue;
    }
    int n = l;
    if (rf && start >= c) r += start - c;
    if (q) n = std::min(f, end) - std::max(start, c);
    if (n > 0) kept.add(o, static_cast<uint32_t>(n));
    c = f;
  }
  swap(kept);
  return r;
}
