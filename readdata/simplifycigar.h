// Rewriting of valid but awkward CIGARs into plain equivalent ones, and the
// transform SimplifyCigarTransform that applies it to reads in place.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/ReadFilter.h"

// BAM-encoded CIGAR operations: length << 4 | code ("MIDNSHP=XB").
using Cigar = std::vector<uint32_t>;

// Every run of insertions and deletions between two other operations
// becomes M(min(ins, del)) followed by I or D of the difference; zero-length
// operations go. Query and reference lengths are kept.
Cigar mergeIndelRuns(int count, const uint32_t* ops);
// Drops zero-length operations, turns = and X into M, joins neighbours of
// one kind, moves indels next to a soft clip at either end into or against
// the clip and drops a deletion that ends the alignment.
Cigar normalizeCigar(int count, const uint32_t* ops);
// normalizeCigar(mergeIndelRuns(...)).
Cigar simplifyCigar(int count, const uint32_t* ops);
// True for a CIGAR that simplifyCigar returns unchanged, told without
// building its result (and false for some that it also keeps): no
// zero-length operation, no = or X, no two neighbours of one kind, no
// insertion beside a deletion, soft clips (outside hard clips) only at the
// ends, and M first and last among the other operations.
bool isSimplifiedCigar(int count, const uint32_t* ops);

// Rewrites the CIGAR of a BAMRead's record in place: normalizeCigar, with
// mergeIndelRuns first for a CIGAR that fails the consistency check. Never
// drops a read; other kinds of read pass unchanged. No options.
class SimplifyCigarTransform : public ReadFilter {
 public:
  explicit SimplifyCigarTransform(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override;
  ReadTransform* clone(FAHandle* reference) const override { return new SimplifyCigarTransform(name); }
  static void printHelp(const char* name);
};
