// Calls from breakpoint pairs of one contig: the inversion check
// (checkInversionPair), deletions and duplications from a right- and a
// left-clipped breakpoint whose texts agree around both junctions
// (pairRLBreakpoints), and the two halves of the realignment round trip
// (dumpRealignReads, resolveRealignHits). Each call consumes what it uses
// and appends the joined junction texts to the used-junction list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/InversionCheck.h"
#include "algo/TNsv/TNsv/PackedBases.h"
#include "algo/TNsv/TNsv/SVVcfOutput.h"

namespace tnsv {

using PointMap = std::map<std::string, std::vector<PointMtStruct>>;

struct UsedJunction {
  std::string text;
  uint32_t split = 0;
};

// What the pairing calls share: the output and its SV counter, the
// used-junction list, the groups and breakpoints, the coverage files and the
// size bounds.
struct PairingContext {
  SvOutput& out;
  int& svCounter;
  std::vector<UsedJunction>& used;
  GroupList& groups;
  PointMap& points;
  std::vector<PileupFileSet>& pileups;
  const std::vector<std::string>& tags;
  int64_t minSize = 0;
  int64_t maxSize = 0;
  bool report = false;
};

// Inversion check of breakpoints i and j of the contig's vector B: flag1
// takes B[i] alone as the first junction, flag2 B[j] alone as the second.
// True when it made a call (a line, a candidate, or a call outside the size
// bounds); the breakpoints used are then consumed.
bool checkInversionPair(PairingContext& ctx, std::vector<PointMtStruct>& B, size_t i, size_t j,
                        const std::string& contig, const char* type, bool flag1, bool flag2,
                        std::vector<SplitReadCandidate>& single, std::vector<SplitReadCandidate>& dbl, int64_t bound);

// A (side 'R') and B (side 'L') whose texts agree with B's junction 0 to 10
// bases before A's: a DEL or DUP line when both mean mapping qualities are
// at least 5, else a candidate for realignment. True when paired.
bool pairRLBreakpoints(PairingContext& ctx, PointMtStruct& A, PointMtStruct& B, const std::string& contig,
                       const std::string& partner, std::vector<SplitReadCandidate>& single,
                       std::vector<SplitReadCandidate>& dbl);

// Where one breakpoint's clipped part mapped (pos kNoHit: nowhere).
struct HitRecord {
  static constexpr uint32_t kNoHit = 2147483647;
  std::string contig;
  uint32_t pos = kNoHit;
  int32_t groupReadCount = 0;
  int32_t hitMapq = 0;  // of the alignment that set pos
  double meanMapq = 0;
};

// FASTQ reads "RS_<contig>_<i>" of the clipped parts of the strong available
// breakpoints; hits reset to no hit for every breakpoint.
void dumpRealignReads(const std::vector<PointMtStruct*>& pts, const std::string& contig, const GroupList& groups,
                      const PointMap& points, std::vector<HitRecord>& hits, FILE* fastq, int minClip1,
                      int minSupport1, int minClip2, int minSupport2);

// Lines of the breakpoints whose clip mapped on their own contig within the
// size bounds; every breakpoint with a hit is consumed and its junction
// appended. A clip mapped on another contig writes nothing.
void resolveRealignHits(PairingContext& ctx, const std::map<std::string, std::vector<PointMtStruct*>>& selection,
                        const std::map<std::string, std::vector<HitRecord>>& hits);

}  // namespace tnsv
