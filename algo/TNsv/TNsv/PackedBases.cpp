/*
 * Stores breakpoint consensus texts as 2-bit bases and compares them a word at a time.
 * packBreakpoint takes zeroed words from a PackingStore and lays the clipped bases first whatever
 * the side, so the text views can undo the layout from clipLen, anchorLen and side alone.
 * checkPartialMatch2 extends a match forward and then backward from an anchor, up to 32 bases per
 * step through gather. The last two functions test overlaps of plain strings.
 */
#include "algo/TNsv/TNsv/PackedBases.h"

#include <algorithm>
#include <cstdio>

namespace tnsv {

namespace {

const char kLetters[] = "ACGT";

int code(char c) {
  switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
  }
}

// ORs the code in, so the bits of base i must still be zero.
void put(BASE_BIN_TYPE* out, size_t i, int c) {
  out[i / BASE_PER_DATA] |= static_cast<BASE_BIN_TYPE>(c) << (2 * (i % BASE_PER_DATA));
}

// The 16-bit reverse complements of every 8-base value.
const std::vector<uint16_t>& revCompTable() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(65536);
    for (uint32_t v = 0; v < 65536; ++v) {
      uint32_t r = 0;
      for (int j = 0; j < 8; ++j) r |= (3u - ((v >> (2 * (7 - j))) & 3u)) << (2 * j);
      t[v] = static_cast<uint16_t>(r);
    }
    return t;
  }();
  return table;
}

// n (1..32) bases from base i, base i in the low bits, the rest zero. Reads
// only the words those bases lie in.
BASE_BIN_TYPE gather(const BASE_BIN_TYPE* s, int64_t i, int n) {
  const int64_t w = i / BASE_PER_DATA;
  const int e = static_cast<int>(i % BASE_PER_DATA);
  BASE_BIN_TYPE v = s[w] >> (2 * e);
  // Only a run that crosses the word end reads the next word: i = 30, n = 5 takes two bases from
  // word 0 and three from word 1. With e = 0 the shift would be 64 bits, which is undefined.
  if (e > 0 && e + n > BASE_PER_DATA) v |= s[w + 1] << (2 * (BASE_PER_DATA - e));
  return n == BASE_PER_DATA ? v : v & ((BASE_BIN_TYPE(1) << (2 * n)) - 1);
}

}  // namespace

void packText(const std::string& text, BASE_BIN_TYPE* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    int c = code(text[i]);
    if (c < 0) {
      fprintf(stderr, "Invalid base %c\n", text[i]);
      c = 0;
    }
    put(out, i, c);
  }
}

std::string decodeBases(const BASE_BIN_TYPE* s, int64_t off, int64_t n) {
  std::string t(static_cast<size_t>(std::max<int64_t>(n, 0)), 'A');
  for (int64_t i = 0; i < n; ++i) t[static_cast<size_t>(i)] = kLetters[baseAt(s, off + i)];
  return t;
}

BASE_BIN_TYPE revCompWord(BASE_BIN_TYPE w) {
  const std::vector<uint16_t>& t = revCompTable();
  return static_cast<BASE_BIN_TYPE>(t[(w >> 48) & 0xFFFF]) | static_cast<BASE_BIN_TYPE>(t[(w >> 32) & 0xFFFF]) << 16 |
         static_cast<BASE_BIN_TYPE>(t[(w >> 16) & 0xFFFF]) << 32 | static_cast<BASE_BIN_TYPE>(t[w & 0xFFFF]) << 48;
}

// Whole words are reversed, so the unused high bases of the last input word land at the front of
// the copy and the returned offset skips them: n = 40 takes 2 words and gives offset 24. in and
// out must not overlap, or input would be overwritten before it is read.
int revCompCopy(const BASE_BIN_TYPE* in, int64_t n, BASE_BIN_TYPE* out) {
  const int64_t w = (n + BASE_PER_DATA - 1) / BASE_PER_DATA;
  for (int64_t j = 0; j < w; ++j) out[w - 1 - j] = revCompWord(in[j]);
  return static_cast<int>(BASE_PER_DATA * w - n);
}

BASE_BIN_TYPE* PackingStore::take(size_t n) {
  // The rest of the old block stays unused, and a request above kBlockWords gets a block of its
  // own size. Growing the vector moves only the owning pointers, so words handed out earlier keep
  // their addresses.
  if (blocks.empty() || fill + n >= kBlockWords) {
    const size_t size = std::max(kBlockWords, n);
    blocks.emplace_back(new BASE_BIN_TYPE[size]());
    sizes.push_back(size);
    fill = 0;
  }
  BASE_BIN_TYPE* p = blocks.back().get() + fill;
  fill += n;
  return p;
}

void packBreakpoint(PointMtStruct& p, const std::string& clipped, const std::string& anchored, PackingStore& store) {
  p.anchorLen = static_cast<uint16_t>(anchored.size());
  p.clipLen = static_cast<uint16_t>(clipped.size());
  p.bases = store.take(packedWords(static_cast<size_t>(p.clipLen) + p.anchorLen));
  if (p.side == 'L') {
    packText(clipped + anchored, p.bases);
    return;
  }
  // Backwards with complemented bases: the reverse complement of
  // anchored + clipped.
  const std::string text = anchored + clipped;
  std::string rc(text.rbegin(), text.rend());
  for (char& c : rc) {
    const int k = code(c);
    if (k >= 0) c = kLetters[3 - k];
  }
  packText(rc, p.bases);
}

std::string clippedText(const PointMtStruct& p) {
  std::string t = decodeBases(p.bases, 0, p.clipLen);
  return p.side == 'L' ? t : revCompBases(t);
}

std::string anchoredText(const PointMtStruct& p) {
  std::string t = decodeBases(p.bases, p.clipLen, p.anchorLen);
  return p.side == 'L' ? t : revCompBases(t);
}

std::string breakpointText(const PointMtStruct& p, int* junction) {
  std::string t = decodeBases(p.bases, 0, static_cast<int64_t>(p.clipLen) + p.anchorLen);
  // The index of the first base after the junction: anchored for 'L', clipped otherwise.
  if (junction) *junction = p.side == 'L' ? p.clipLen : p.anchorLen;
  return p.side == 'L' ? t : revCompBases(t);
}

bool isJunctionPairWithin(const std::vector<PointMtStruct>& pts, size_t i, const GroupList& groups, uint32_t d) {
  if (i + 1 >= pts.size()) return false;
  const PointMtStruct &a = pts[i], &b = pts[i + 1];
  // The difference is unsigned: if b lies before a it wraps to a huge distance and fails, so pts
  // must be in ascending position.
  return available(a, groups) && available(b, groups) && static_cast<uint32_t>(b.pos - a.pos) <= d &&
         a.side != b.side;
}

std::string revCompBases(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) {
    switch (c) {
      case 'A': c = 'T'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      case 'T': c = 'A'; break;
      case 'N': break;
      default: fprintf(stderr, "unrecognized base %c\n", c);
    }
  }
  return r;
}

int64_t forwardMatchLength(const BASE_BIN_TYPE* A, int64_t offA, int64_t posA, const BASE_BIN_TYPE* B, int64_t posB,
                           int64_t count) {
  if (count <= 0) return 0;
  int64_t done = 0;
  while (done < count) {
    const int n = static_cast<int>(std::min<int64_t>(BASE_PER_DATA, count - done));
    const BASE_BIN_TYPE x = gather(A, offA + posA + done, n) ^ gather(B, posB + done, n);
    // The lowest set bit marks the first difference: x = 0x30 has 4 trailing zeros, so 2 more
    // bases are equal.
    if (x) return done + __builtin_ctzll(x) / 2;
    done += n;
  }
  return count;
}

int64_t backwardMatchLength(const BASE_BIN_TYPE* A, int64_t offA, int64_t posA, const BASE_BIN_TYPE* B, int64_t posB,
                            int64_t count) {
  if (count <= 0) return 0;
  int64_t done = 0;
  while (done < count) {
    const int n = static_cast<int>(std::min<int64_t>(BASE_PER_DATA, count - done));
    const BASE_BIN_TYPE x =
        gather(A, offA + posA - done - (n - 1), n) ^ gather(B, posB - done - (n - 1), n);
    // the start base of the chunk in the top bits
    if (x) return done + __builtin_clzll(x << (2 * (BASE_PER_DATA - n))) / 2;
    done += n;
  }
  return count;
}

// Base i of seq2 lies on base i + shift of seq1: for lengths 100 and 80, shift 30 gives start1 30,
// start2 0 and len 70, while shift -10 gives 0, 10 and 70. When the overlap is too short, fwd and
// bwd keep the caller's values.
bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, uint64_t len1, uint64_t off1, const BASE_BIN_TYPE* seq2,
                        uint64_t len2, int32_t shift, uint32_t& start1, uint32_t& start2, int32_t& len, uint32_t minLen,
                        uint32_t refPoint, uint32_t anchor, uint32_t minFlank, uint32_t& fwd, uint32_t& bwd) {
  const int64_t L1 = static_cast<int64_t>(len1), L2 = static_cast<int64_t>(len2);
  start1 = static_cast<uint32_t>(std::max(shift, 0));
  start2 = static_cast<uint32_t>(std::max(-static_cast<int64_t>(shift), int64_t(0)));
  len = static_cast<int32_t>(std::min(L1 - start1, L2 - start2));
  if (len < static_cast<int64_t>(minLen) || start1 >= len1 || start2 >= len2) return true;
  fwd = 0;
  bwd = 0;
  const int64_t a = anchor;
  int64_t s1, s2, cnt;
  if (a + shift > 0) {
    s1 = a + shift;
    s2 = a;
    cnt = std::min(L1 - s1, L2 - a);
  } else {
    // The anchor falls at or before seq1's first base, so matching starts there and the backward
    // count below is zero or less.
    s1 = 0;
    s2 = -static_cast<int64_t>(shift);
    cnt = std::min(L2 + shift, L1);
  }
  const int64_t f = forwardMatchLength(seq1, static_cast<int64_t>(off1), s1, seq2, s2, cnt);
  fwd = static_cast<uint32_t>(f);
  const int64_t st2 = start2;
  // A mismatch after the anchor is tolerated only beyond minFlank equal bases, with the anchor at
  // least minFlank inside both overlap ends.
  if (cnt > 0 && f < cnt &&
      !(f >= minFlank && st2 + minFlank <= a && a + minFlank <= st2 + len))
    return true;
  const int64_t p1 = s1 - 1, p2 = s2 - 1;
  int64_t b;
  // With the anchor past seq1's end, the backward run starts at seq1's last base instead, steps
  // back equally in seq2 and covers the whole overlap.
  if (p1 < L1)
    b = backwardMatchLength(seq1, static_cast<int64_t>(off1), p1, seq2, p2, a - st2);
  else
    b = backwardMatchLength(seq1, static_cast<int64_t>(off1), L1 - 1, seq2, p2 - p1 + L1 - 1, p2 - p1 + L1 - st2);
  bwd = static_cast<uint32_t>(b + 1);
  // The whole overlap agrees, so no flank test applies and both lengths are measured again from
  // refPoint on seq1: start1 30, len 70 and refPoint 60 give fwd 40 and bwd 30.
  if (f + b == len) {
    fwd = static_cast<uint32_t>(std::max<int64_t>(static_cast<int64_t>(start1) + len, refPoint) - refPoint);
    bwd = start1 <= refPoint ? refPoint - start1 : 0;
    return false;
  }
  // bwd is b + 1, so the strict comparison asks for minFlank equal bases before the anchor.
  const bool ok = st2 + minFlank <= a && a + minFlank <= st2 + len && fwd >= minFlank && bwd > minFlank &&
                  static_cast<int64_t>(fwd) + bwd >= minLen;
  return !ok;
}

bool overlapDiffers(const std::string& X, const std::string& Y, int a, int& p, int& q, int& n) {
  p = std::max(a, 0);
  q = std::max(-a, 0);
  n = static_cast<int>(std::min(static_cast<int64_t>(Y.size()) - q, static_cast<int64_t>(X.size()) - p));
  // A start past either end would make compare throw; n = 0, texts that just touch, counts as
  // agreeing.
  if (n < 0) return true;
  return X.compare(static_cast<size_t>(p), static_cast<size_t>(n), Y, static_cast<size_t>(q), static_cast<size_t>(n)) != 0;
}

// Offsets i of Y in X are tried in ascending order, so the first agreement has the largest c - i,
// at most Y's length minus 1. Parts of Y outside X are not compared. X = AACGT, Y = CGT, c = 3
// fails at i = 1 and returns 1 at i = 2.
int longestOverlap(const std::string& X, const std::string& Y, int c) {
  const int64_t nx = static_cast<int64_t>(X.size()), ny = static_cast<int64_t>(Y.size());
  if (ny <= 1) return -1;
  for (int64_t i = c - ny + 1; i <= c - 1; ++i) {
    if (i >= 0) {
      const int64_t n = std::min(ny, nx - i);
      if (n < 0) continue;
      if (X.compare(static_cast<size_t>(i), static_cast<size_t>(n), Y, 0, static_cast<size_t>(n)) == 0)
        return static_cast<int>(c - i);
    } else {
      const int64_t n = std::min(ny + i, nx);
      if (n < 0) continue;
      if (X.compare(0, static_cast<size_t>(n), Y, static_cast<size_t>(-i), static_cast<size_t>(n)) == 0)
        return static_cast<int>(c - i);
    }
  }
  return -1;
}

}  // namespace tnsv
