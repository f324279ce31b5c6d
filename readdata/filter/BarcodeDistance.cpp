/*
 * Measures how far apart two short sequences are, trying cheap tests before the quadratic edit
 * distance. distance first settles what lengths, mismatches and base counts can decide, and only
 * then runs plainEdit or danglingEdit, which fill a table row by row in Rows. duplexDistance
 * applies it to both halves of a two-part string. The functions keep no state between calls;
 * limits come in through the parameter struct.
 */
#include "readdata/filter/BarcodeDistance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Upper-case letters only: lower-case bases fall into class 4 together with N.
struct BaseCodeTable {
  uint8_t v[256];
  constexpr BaseCodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = 4;
    v[uint8_t('A')] = 0;
    v[uint8_t('C')] = 1;
    v[uint8_t('G')] = 2;
    v[uint8_t('T')] = 3;
  }
};
constexpr BaseCodeTable kBaseCodes;

// Cells of one DP row on the stack for barcode-sized strings, on the heap
// beyond.
constexpr int kStackCells = 128;

// Holds the table rows without a heap allocation up to 384 cells, which is three rows for strings
// of up to 127 bases. cells may point into the object itself, so a Rows must not be copied. Stack
// cells start uninitialised; callers fill a row before reading it.
class Rows {
 public:
  explicit Rows(int n, int count) {
    if (n * count <= kStackCells * 3) {
      cells = local;
    } else {
      heap.resize(static_cast<size_t>(n) * count);
      cells = heap.data();
    }
    width = n;
  }
  int32_t* row(int i) { return cells + static_cast<size_t>(i) * width; }

 private:
  int32_t local[kStackCells * 3];
  std::vector<int32_t> heap;
  int32_t* cells;
  int width;
};

// Next row of the unit-cost recurrence over a[r - 1] against b.
inline int32_t nextRow(const int32_t* prev, int32_t* cur, int r, char ar, const char* b, int lb) {
  // The returned row minimum never falls from one row to the next, since each cell builds on
  // earlier ones at no negative cost. That is what lets callers stop early.
  cur[0] = r;
  int32_t least = r;
  for (int j = 1; j <= lb; ++j) {
    int32_t v = prev[j - 1] + (ar != b[j - 1]);
    v = std::min(v, prev[j] + 1);
    v = std::min(v, cur[j - 1] + 1);
    cur[j] = v;
    least = std::min(least, v);
  }
  return least;
}

int32_t plainEdit(const BarcodeDistance& p, const char* a, int la, const char* b, int lb) {
  Rows rows(lb + 1, 2);
  int32_t* prev = rows.row(0);
  int32_t* cur = rows.row(1);
  for (int j = 0; j <= lb; ++j) prev[j] = j;
  for (int r = 1; r <= la; ++r) {
    int32_t least = nextRow(prev, cur, r, a[r - 1], b, lb);
    if (p.max_dist > 0 && least > p.max_dist) return p.max_dist + 1;
    std::swap(prev, cur);
  }
  // The last swap left the final row in prev. For "AC" against "AGC" it is 2 1 1 1, so the
  // distance is 1; an empty a gives lb.
  return prev[lb];
}

int32_t danglingEdit(const BarcodeDistance& p, const char* a, int la, const char* b, int lb) {
  // For two strings of 16 and max_dist 2 this is min(7, 4) = 4. Very short strings give K <= 0 and
  // so no dangling tail.
  const int K = std::min(std::min(la, lb) / 2 - 1, p.max_dist + 2);
  Rows rows(std::max(la, lb) + 1, 3);
  int32_t* prev = rows.row(0);
  int32_t* cur = rows.row(1);
  int32_t* col = rows.row(2);
  for (int j = 0; j <= lb; ++j) prev[j] = j;
  for (int r = 0; r < la; ++r) {
    // Keeps the last column: col[r] is the distance of the first r bases of a to all of b, needed
    // below for dropping the tail of a.
    col[r] = prev[lb];
    int32_t least = nextRow(prev, cur, r + 1, a[r], b, lb);
    if (p.max_dist > 0 && r <= lb - K && least > p.max_dist) return p.max_dist + 1;
    std::swap(prev, cur);
  }
  const int32_t D = prev[lb];
  if (K <= 0) return D;
  // Drops bases from the end of b, then separately of a, as long as each one lowers the distance.
  // "ACGTACGTT" against "ACGTACGT" has D = 1, and dropping the last T of a gives 0. Only one
  // string may lose its tail, hence the smaller result and no sum.
  int32_t x = D;
  for (int i = 1; i <= K && prev[lb - i] < x; ++i) x = prev[lb - i];
  int32_t y = D;
  for (int i = 1; i <= K && col[la - i] < y; ++i) y = col[la - i];
  return std::min(x, y);
}

}  // namespace

// Spells out the 256 entries of kBaseCodes, because an array cannot be initialised from another
// array.
const uint8_t base_code[256] = {
#define B4(i) kBaseCodes.v[i], kBaseCodes.v[i + 1], kBaseCodes.v[i + 2], kBaseCodes.v[i + 3]
#define B16(i) B4(i), B4(i + 4), B4(i + 8), B4(i + 12)
#define B64(i) B16(i), B16(i + 16), B16(i + 32), B16(i + 48)
    B64(0), B64(64), B64(128), B64(192)
#undef B64
#undef B16
#undef B4
};

int32_t hammingDistance(const char* a, const char* b, int len) {
  int32_t h = 0;
  for (int i = 0; i < len; ++i) h += a[i] != b[i];
  return h;
}

void countBases(const char* seq, int len, int32_t counts[5]) {
  for (int i = 0; i < len; ++i) ++counts[base_code[static_cast<uint8_t>(seq[i])]];
}

int32_t baseCountDistance(const int32_t a[5], const int32_t b[5]) {
  int32_t d = 0;
  // A substitution moves the sum by at most 2 and an insertion or deletion by 1, so a sum above 2
  // * n proves more than n edits.
  for (int i = 0; i < 5; ++i) d += std::abs(a[i] - b[i]);
  return d;
}

int32_t BarcodeDistance::distance(const BarcodeDistance& p, const char* a, int la, const char* b, int lb) {
  // Once the distance must exceed a positive max_dist it is max_dist + 1,
  // whichever test finds it.
  auto bounded = [&](int32_t d) { return p.max_dist > 0 && d > p.max_dist + 1 ? p.max_dist + 1 : d; };
  const bool dangle = p.dangling != 0;
  if (la != lb) {
    if (p.max_dist == 0) return kIncomparable;
    // Each base of length difference costs one edit; a dangling tail could absorb it, so the
    // shortcut is off then.
    if (p.max_dist > 0 && !dangle && std::abs(la - lb) > p.max_dist) return p.max_dist + 1;
    return bounded(dangle ? danglingEdit(p, a, la, b, lb) : plainEdit(p, a, la, b, lb));
  }
  const int32_t h = hammingDistance(a, b, la);
  if (p.max_dist == 0) return h;
  // At equal length, up to two mismatches are already the edit distance; more can be cheaper as a
  // shift: "ACGT" and "CGTA" have 4 mismatches but 2 edits. With dangling ends even 2 can drop:
  // "GGAC" against "GGCA" gives 1 once the last A is left out.
  if (h <= (dangle ? 1 : 2)) return h;
  if (p.count_filter) {
    int32_t ca[5] = {0, 0, 0, 0, 0}, cb[5] = {0, 0, 0, 0, 0};
    countBases(a, la, ca);
    countBases(b, lb, cb);
    if (baseCountDistance(ca, cb) > 2 * p.count_limit) return p.count_limit + 1;
  }
  return bounded(dangle ? danglingEdit(p, a, la, b, lb) : plainEdit(p, a, la, b, lb));
}

int32_t BarcodeDistance::duplexDistance(const BarcodeDistance& p, const char* a, int la, const char* b, int lb,
                                        bool duplex) {
  if (!duplex) return distance(p, a, la, b, lb);
  const char* da = strchr(a, '-');
  const char* db = strchr(b, '-');
  if (!da || !db) return kIncomparable;
  const int a1 = static_cast<int>(da - a), b1 = static_cast<int>(db - b);
  const int32_t first = distance(p, a, a1, b, b1);
  // Skips the '-' itself: in "ACGT-TTGA", a1 is 4 and the second half has 9 - 4 - 1 = 4 bases.
  const int32_t second = distance(p, da + 1, la - a1 - 1, db + 1, lb - b1 - 1);
  return std::max(first, second);
}
