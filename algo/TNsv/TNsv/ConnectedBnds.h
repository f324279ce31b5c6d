// Settling of paired-breakpoint candidates: breakend pairs of the partner
// map and insertion candidates of adjacent opposite breakpoints. Without
// read pairs each available candidate is consumed, scored, remembered as a
// called position when it scores 30 or more, and written; with read pairs
// each becomes search ranges around its breakpoints for the clustering.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/PartnerSearch.h"
#include "algo/TNsv/TNsv/QualScore.h"
#include "algo/TNsv/TNsv/SVVcfOutput.h"
#include "readdata/locus.h"

class FAHandle;

namespace tnsv {

// A read-pair search range around one breakpoint of a candidate; its own
// lower bound is the key it is stored under.
struct RPRangeStruct {
  uint32_t upper = 0;
  uint32_t otherLower = 0, otherUpper = 0;
  const BNDIndex* bnd = nullptr;
};
// [row][side index] -> contig index -> lower bound -> ranges.
using RangeMap = std::map<uint32_t, std::map<uint32_t, std::vector<RPRangeStruct>>>;
struct Ranges {
  RangeMap rows[3][2];
};
// [side index] contig name -> position -> count.
struct CalledPositions {
  std::map<std::string, std::map<uint32_t, uint32_t>> side[2];
};

// Windows around a breakpoint position: [lower, upper].
struct Window {
  uint32_t lower = 0, upper = 0;
};
Window breakendWindow(char side, uint32_t p);
Window insertionWindow(char side, uint32_t p);

// A breakpoint's first anchored base in reference orientation.
char ownBase(const PointMtStruct& p);

// Breakend form: the ranges (read-pair mode) or the written pairs.
Ranges settleBreakendPairs(const PartnerMap& partners, GroupList& groups, int32_t pairendMode, const QualScore& score,
                           CalledPositions& called, const SvOutput& out, FAHandle* ref, uint32_t& widest,
                           const std::vector<const Contig*>& contigs, uint32_t& bndCounter);
// Insertion form: row 2 of the ranges, or the written insertion lines.
void settleInsertions(const InsertionMap& insertions, int32_t pairendMode, const SvOutput& out, GroupList& groups,
                      CalledPositions& called, Ranges& ranges, const QualScore& score, int& insCounter,
                      FAHandle* ref, uint32_t& widest, const std::vector<const Contig*>& contigs);

// The resolution passes of the read-pair clustering: what they share.
struct ResolveContext {
  GroupList& groups;
  const QualScore& score;
  CalledPositions& called;
  const SvOutput& out;
  FAHandle* ref;
  const std::vector<const Contig*>& contigs;
  uint32_t& bndCounter;
  int& insCounter;
  int32_t minGap = 0, maxGap = 0, isizeMargin = 0;
  bool fullShiftWeight = false;
  double minScore = 30, passScore = 30;
  uint32_t recheckDistance = 300;
  uint32_t minPairSupport = 0;
};
// Distance from a breakend at pos to the nearest called position of the
// opposite side: forward from side 'L', backward otherwise (2147483647
// without one).
int64_t calledDistance(const CalledPositions& called, char side, const std::string& contig, uint32_t pos);
// Pass 1: short same-contig events (recorded nothing) and pairs with tumor
// read pairs (recorded when the score reaches the minimum).
void resolveBreakends(ResolveContext& c, const PartnerMap& partners);
// Pass 3: pairs without tumor read pairs with one end near a called
// breakend of the opposite side.
void recheckBreakends(ResolveContext& c, const PartnerMap& partners);
// Pass 5: every pair-BND candidate whose breakpoints are free.
void resolveBreakendsPass2(ResolveContext& c, const PartnerMap& pairBnd);
// Pass 2: insertions with enough tumor reads on both sides and at most one
// normal read.
void resolveInsertions(ResolveContext& c, const InsertionMap& insertions);
// Pass 4: a weak side needs a called breakend of its side within the
// recheck distance.
void recheckInsertions(ResolveContext& c, const InsertionMap& insertions);
// Pass 6: every pair-INS candidate whose breakpoints are free.
void resolveInsertionsPass2(ResolveContext& c, const InsertionMap& pairIns);

}  // namespace tnsv
