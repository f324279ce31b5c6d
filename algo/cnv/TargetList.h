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

// Pads every target by padding; a negative minSplit cuts overlapping
// neighbours at their midpoint (file order), otherwise the list is
// normalised and targets are cut into pieces of minSplit. The per-contig
// lists go to out and are checked in order: InvalidArgument for an empty
// or inverted target and for a target starting before the end of the one
// before it. False when the list was loaded neither from BED nor Picard
// text (out is then untouched).
bool prepareTargetList(IntervalList& list, int32_t padding, int32_t minSplit, TargetMap& out);

// Bins of binLength over each contig, the last one running to the contig
// end; none for a contig shorter than binLength or for binLength <= 0.
// Every contig gets an entry (possibly empty); bins are unnamed and point
// to the contig's own name.
TargetMap fixedBins(const std::vector<Contig>& contigs, int32_t binLength);

}  // namespace cnv
