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

}  // namespace tnsv
