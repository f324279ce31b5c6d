// 2-bit packed bases of the structural-variant detection core: packing
// (A 0, C 1, G 2, T 3; 32 bases per 64-bit word, base 0 in the low bits),
// the breakpoint record with its packing store, text views, word-wise
// reverse complement, the word-parallel match-length primitives, the
// partial-overlap test and two text-overlap operations. All operations are
// pure functions of their arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tnsv {

using BASE_BIN_TYPE = uint64_t;
constexpr int BASE_PER_DATA = 32;

// Words for n bases.
inline size_t packedWords(size_t n) { return ((n + 3) / 4 + 7) / 8; }

// Base i of a packed sequence.
inline int baseAt(const BASE_BIN_TYPE* s, int64_t i) {
  return static_cast<int>((s[i / BASE_PER_DATA] >> (2 * (i % BASE_PER_DATA))) & 3);
}

// Packs text (A, C, G, T) into words (zeroed by the caller); another
// character prints "Invalid base <c>\n" and packs as 0 at its place.
void packText(const std::string& text, BASE_BIN_TYPE* out);
// n bases from base offset off as text.
std::string decodeBases(const BASE_BIN_TYPE* s, int64_t off, int64_t n);
// Word reverse complement (8 bases per table entry).
BASE_BIN_TYPE revCompWord(BASE_BIN_TYPE w);
// The reverse-complemented copy of n bases (ceil(n / 32) words into out);
// returns the copy's first base offset, 32 * words - n.
int revCompCopy(const BASE_BIN_TYPE* in, int64_t n, BASE_BIN_TYPE* out);

// The words of all breakpoints of one detection call.
class PackingStore {
 public:
  static constexpr size_t kBlockWords = 131072;
  // n zeroed words that live as long as the store.
  BASE_BIN_TYPE* take(size_t n);

 private:
  std::vector<std::unique_ptr<BASE_BIN_TYPE[]>> blocks;
  std::vector<size_t> sizes;
  size_t fill = 0;
};

// One breakpoint: the consensus of the clipped reads at one position.
struct PointMtStruct {
  BASE_BIN_TYPE* bases = nullptr;
  uint16_t anchorLen = 0;
  uint16_t clipLen = 0;
  uint64_t seedKmer = 0;
  uint64_t tailKmer = 0;
  uint64_t headKmer = 0;
  uint32_t pos = 0;
  uint32_t endPos = 0;
  char side = 'L';
  uint8_t active = 1;
  int16_t group = -1;
  int16_t seedOffset = -1;
  uint32_t support = 0;
  uint32_t mapqSum = 0;
  uint32_t depth = 0;
};

// A group of breakpoints judged to be one event: one availability byte for
// all members, and the members (contig name, index in that contig's
// breakpoint vector) in joining order.
struct PMUGroup {
  struct Member {
    std::string contig;
    uint32_t index = 0;
  };
  uint8_t active = 1;
  std::vector<Member> members;
};
using GroupList = std::vector<PMUGroup>;

inline bool available(const PointMtStruct& p, const GroupList& groups) {
  return p.group >= 0 ? groups[static_cast<size_t>(p.group)].active != 0 : p.active != 0;
}
// Marks a breakpoint consumed (its group's byte when it has a group).
inline void consume(PointMtStruct& p, GroupList& groups) {
  if (p.group >= 0)
    groups[static_cast<size_t>(p.group)].active = 0;
  else
    p.active = 0;
}

// Fills the lengths and packs the clipped part first: for side 'L' in text
// order, for any other side the reverse complement of anchored + clipped.
void packBreakpoint(PointMtStruct& p, const std::string& clipped, const std::string& anchored, PackingStore& store);
// Reference-orientation texts of a breakpoint.
std::string clippedText(const PointMtStruct& p);
std::string anchoredText(const PointMtStruct& p);
// All bases in reference orientation; junction index in *junction.
std::string breakpointText(const PointMtStruct& p, int* junction);

// Breakpoints i and i + 1 are both available, at most d apart and of
// different sides.
bool isJunctionPairWithin(const std::vector<PointMtStruct>& pts, size_t i, const GroupList& groups, uint32_t d);
inline bool isJunctionPair(const std::vector<PointMtStruct>& pts, size_t i, const GroupList& groups) {
  return isJunctionPairWithin(pts, i, groups, 10);
}

// Reverse complement of a text (N kept; other characters kept and reported
// as "unrecognized base <c>\n").
std::string revCompBases(const std::string& s);

// Equal bases of A (from offA + posA) and B (from posB), forward or
// backward (start positions included), stopping at the first difference.
int64_t forwardMatchLength(const BASE_BIN_TYPE* A, int64_t offA, int64_t posA, const BASE_BIN_TYPE* B, int64_t posB,
                           int64_t count);
int64_t backwardMatchLength(const BASE_BIN_TYPE* A, int64_t offA, int64_t posA, const BASE_BIN_TYPE* B, int64_t posB,
                            int64_t count);

// Whether seq2 placed at shift against seq1 is rejected (true) or accepted
// (false) around seq2's base anchor; see the detection core's notes.
bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, uint64_t len1, uint64_t off1, const BASE_BIN_TYPE* seq2,
                        uint64_t len2, int32_t shift, uint32_t& start1, uint32_t& start2, int32_t& len, uint32_t minLen,
                        uint32_t refPoint, uint32_t anchor, uint32_t minFlank, uint32_t& fwd, uint32_t& bwd);

// Y placed at offset a of X: true when they differ over the overlap (or it
// is negative).
bool overlapDiffers(const std::string& X, const std::string& Y, int a, int& p, int& q, int& n);
// The longest overlap of Y ending before position c of X, or -1.
int longestOverlap(const std::string& X, const std::string& Y, int c);

}  // namespace tnsv
