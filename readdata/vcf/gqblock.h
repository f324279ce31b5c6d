// gVCF reference blocks.
//
// A GQBlock is one sample's run of reference positions whose genotype
// quality stays in one band: per-position depths, qualities and bases with
// the band and the per-genotype minimum likelihoods. Blocks are joined across
// worker pieces (mergeGQBlock), turned into reference-block records (the
// block constructor of VariantContext) and carried between pieces and
// intermediate files as one "#FGQB" text line:
//
//   #FGQB <length> <band low> <band high> <contig> <1-based start>
//         <base runs> <depth runs> <quality runs> <minPL,...>
//
// Base runs are the base byte followed by (run length - 1) when the run is
// longer than one; integer runs are "value" or "valuexcount" joined by "+".
//
// A block whose end is not after its start is empty; one whose end lies
// below its start is how an engine marks ground covered by a variant record,
// and counts everywhere as an empty block at its start.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class IOHandle;

struct GQBlock {
  int32_t gqLow = -1;   // band, inclusive; -1 when reset
  int32_t gqHigh = -1;  // band, exclusive; -1 when reset
  uint32_t start = 0;   // 0-based first position
  uint32_t end = 0;     // 0-based exclusive end
  std::vector<int32_t> minPL;
  std::vector<int32_t> GQs;
  std::vector<int32_t> DPs;
  std::vector<char> bases;  // '.' where unknown

  bool empty() const { return end <= start; }
  // Positions covered (0 for an empty block or a covered-by-variant mark).
  uint32_t length() const { return end > start ? end - start : 0; }
  // Band -1, vectors emptied, start moved to end (an empty block there).
  void reset();
};

// Fills a block from the FORMAT keys and the sample values of a
// reference-block record; the caller has set start and end.
void parseGQBlock(GQBlock& block, const char* keys, const char* values);
// The same for data read from a file: false instead of stopping the process
// when the record cannot be a reference block.
bool parseGQBlockChecked(GQBlock& block, const char* keys, const char* values);

// Joins two consecutive blocks: afterwards first holds what is complete and
// may be written (nothing when empty), second what continues.
void mergeGQBlock(GQBlock& first, GQBlock& second);
// True when the two blocks may be merged (equal likelihood counts wherever a
// join can happen).
bool canMergeGQBlock(const GQBlock& first, const GQBlock& second);

// Writes one "#FGQB" line; true when the handle reports no error.
bool writeGQBlock(GQBlock& block, IOHandle* out, const char* contig);
// Reads one "#FGQB" line into the block and the contig name into contig
// (capacity bytes). 1 when a line was read or none is next (the stream is
// then put back, the block reset and contig emptied), 0 when it is malformed.
// With contigLength, a block that would run past its contig's length is
// malformed, refused before its per-base arrays are sized.
int readGQBlock(GQBlock& block, IOHandle* in, char* contig, int capacity,
                const std::function<uint32_t(const char*)>& contigLength = {});

// Block-line pieces. readInt: lookahead holds the first character to use
// (0: read it), and afterwards the first one after the number (-1 at the end
// of the stream).
int readInt(IOHandle* in, int& lookahead);
// Reads integer runs up to a tab into a vector already sized; true only when
// exactly that many values were read.
bool readRunLengthInts(IOHandle* in, std::vector<int32_t>& values);
void writeRunLengthInts(IOHandle* out, const std::vector<int32_t>& values);
