/*
 * Merges breakpoint pairs whose texts overlap, so that both can later be taken or refused as one.
 * mergeBreakpoints reads the two texts, lets mergeOverlap look for a placement and, when the
 * direct one fails, tries again with the reverse complement. splitUnion then cuts the joined text
 * at each junction, and joinGroup packs the pieces back into the breakpoints and records
 * membership. groupSupport reads that membership afterwards, so it relies on member indexes that
 * still fit the points map.
 */
#include "algo/TNsv/TNsv/BreakpointGroups.h"

#include <algorithm>
#include <cstdint>

namespace tnsv {

// Example: X = ACGT and Y = GTCC with o = 2 give U = ACGTCC, and junctions a = 2 and b = 1 become
// ja = 2 and jb = 3.
void splitUnion(std::string& leftA, std::string& rightA, std::string& leftB, std::string& rightB, long o,
                const std::string& X, const std::string& Y, size_t a, size_t b) {
  const long nx = static_cast<long>(X.size()), ny = static_cast<long>(Y.size());
  std::string U;
  if (o >= 0)
    U = o + ny > nx ? X + Y.substr(static_cast<size_t>(nx - o)) : X;
  else
    U = ny + o > nx ? Y : Y.substr(0, static_cast<size_t>(-o)) + X;
  // A negative o puts -o bases of Y before X, which moves X's junction right; a positive o moves
  // Y's junction instead.
  const size_t ja = a + static_cast<size_t>(std::max(-o, 0L)), jb = b + static_cast<size_t>(std::max(o, 0L));
  leftA = U.substr(0, std::min(ja, U.size()));
  rightA = ja < U.size() ? U.substr(ja) : std::string();
  leftB = U.substr(0, std::min(jb, U.size()));
  rightB = jb < U.size() ? U.substr(jb) : std::string();
}

// Leaves the four output strings untouched when it returns true.
bool mergeOverlap(const std::string& X, const std::string& Y, std::string& leftA, std::string& rightA,
                  std::string& leftB, std::string& rightB, size_t a, size_t b) {
  const uint64_t nx = X.size(), ny = Y.size();
  // minima and maximum on unsigned values, as the bounds are defined
  const long d = static_cast<long>(a) - static_cast<long>(b);
  const long eHigh = static_cast<long>(std::min<uint64_t>(a, nx - b - 1));
  const long fLow = -static_cast<long>(std::min<uint64_t>(b, ny - a - 1));
  const uint64_t limit = std::max(std::min<uint64_t>(a, ny - b - 1), std::min<uint64_t>(b, nx - a - 1));
  auto agrees = [&](long o) {
    // For o >= 0, Y must start before X's junction and Y's junction, at b + o, must lie before X's
    // last base; the negative case mirrors this.
    if (o >= 0 ? !(o < eHigh) : !(fLow < o)) return false;
    const long px = std::max(o, 0L), py = std::max(-o, 0L);
    const long n = std::min(static_cast<long>(nx) - px, static_cast<long>(ny) - py);
    if (n < 0) return false;
    return X.compare(static_cast<size_t>(px), static_cast<size_t>(n), Y, static_cast<size_t>(py),
                     static_cast<size_t>(n)) == 0;
  };
  // Offsets are tried outward from d as d, d + 1, d - 1, d + 2 and so on, so the first agreement
  // is the nearest, with the larger offset winning a tie.
  for (uint64_t i = 0; i < limit; ++i) {
    const long k = static_cast<long>(i);
    long o = d + k;
    if (!agrees(o)) {
      o = d - k;
      if (i == 0 || !agrees(o)) continue;
    }
    splitUnion(leftA, rightA, leftB, rightB, o, X, Y, a, b);
    return false;
  }
  return true;
}

void joinGroup(PointMtStruct& p, GroupList& groups, const std::string& left, const std::string& right, int g,
               const PMUGroup::Member& member, PackingStore& store) {
  if (p.side == 'L')
    packBreakpoint(p, left, right, store);
  else
    packBreakpoint(p, right, left, store);
  // A member that is already in g only gets its new text; adding it again would count its support
  // twice in groupSupport.
  if (p.group == g) return;
  groups[static_cast<size_t>(g)].members.push_back(member);
  p.group = static_cast<int16_t>(g);
}

bool mergeBreakpoints(PointMtStruct& A, PointMtStruct& B, GroupList& groups, const PMUGroup::Member& memberA,
                      const PMUGroup::Member& memberB, PackingStore& store) {
  if (A.group >= 0 && B.group >= 0) return false;
  int a = 0, b = 0;
  const std::string X = breakpointText(A, &a), Y = breakpointText(B, &b);
  std::string lA, rA, lB, rB;
  if (mergeOverlap(X, Y, lA, rA, lB, rB, static_cast<size_t>(a), static_cast<size_t>(b))) {
    const std::string Yr = revCompBases(Y);
    std::string fl, fr;
    // Junction b of Y lies at Y.size() - b in the reverse complement, for example at 70 for b = 30
    // in 100 bases.
    if (mergeOverlap(X, Yr, lA, rA, fl, fr, static_cast<size_t>(a), Y.size() - static_cast<size_t>(b))) return false;
    // The pieces are in the flipped orientation, so turning them back also swaps left and right.
    lB = revCompBases(fr);
    rB = revCompBases(fl);
  }
  int g;
  if (A.group >= 0) {
    g = A.group;
  } else if (B.group >= 0) {
    g = B.group;
  } else {
    groups.emplace_back();
    g = static_cast<int>(groups.size()) - 1;
  }
  joinGroup(A, groups, lA, rA, g, memberA, store);
  joinGroup(B, groups, lB, rB, g, memberB, store);
  return true;
}

uint32_t groupSupport(const GroupList& groups, const std::map<std::string, std::vector<PointMtStruct>>& points,
                      const PointMtStruct& p) {
  if (p.group < 0) return p.support;
  uint32_t sum = 0;
  for (const PMUGroup::Member& m : groups[static_cast<size_t>(p.group)].members) {
    auto it = points.find(m.contig);
    if (it != points.end() && m.index < it->second.size()) sum += it->second[m.index].support;
  }
  return sum;
}

}  // namespace tnsv
