// Target lists of the read-depth copy-number algorithms: a target file's
// list padded, cut and checked per contig, or fixed-size bins over the
// reference.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/interval.h"
#include "readdata/locus.h"

namespace cnv {

using TargetMap = std::map<std::string, std::vector<IntervalListEntry>>;

// The most pieces a target list may be cut into, and the most bytes the
// pieces may take with their names (each piece carries its target's name,
// which merging may have made long).
constexpr uint64_t kMaxTargetPieces = uint64_t{1} << 23;
constexpr uint64_t kMaxTargetBytes = uint64_t{1} << 29;

// With a reference, targets of contigs it lacks are dropped first and a
// target that ends beyond its contig is refused (InvalidArgument). Repeated
// lines (same contig, start, end and name) are dropped, with one warning
// line naming who and their number. Then
// every target is padded by padding; a negative minSplit sorts each
// contig's targets by position (one line on standard error, naming who,
// when the file had them out of order) and cuts overlapping neighbours at
// their midpoint, otherwise the list is normalised and targets are cut into
// pieces of minSplit, refused when that would make more than
// kMaxTargetPieces or kMaxTargetBytes. The per-contig lists go to out and are checked in
// order: InvalidArgument for an empty or inverted target and for a target
// starting before the end of the one before it. False when the list was
// loaded neither from BED nor Picard text (out is then untouched).
bool prepareTargetList(IntervalList& list, int32_t padding, int32_t minSplit, TargetMap& out,
                       const std::vector<Contig>* reference = nullptr, const char* who = "CNV");

// Bins of binLength over each contig, the last one running to the contig
// end; none for a contig shorter than binLength or for binLength <= 0.
// Every contig gets an entry (possibly empty); bins are unnamed and point
// to the contig's own name.
TargetMap fixedBins(const std::vector<Contig>& contigs, int32_t binLength);

}  // namespace cnv
