// The alternate hits of a stage-1 piece in its "XA" tag, as AltAlign records,
// and the origin that an alternate record's "ZT" tag names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/vcall/HapCutAltMap/AltAlign.h"

namespace xatag {

// The origin of a piece: its contig name and 0-based [start, end).
struct Origin {
  std::string contig;
  uint32_t start = 0;
  uint32_t end = 0;
};

// Reads the entries "contig,[+-]pos,CIGAR,NM;" of xa one after the other.
// Reading stops at the first contig that is not in contigs. Each hit covers
// [|pos| - 1, |pos| - 1 + reference length of CIGAR), reverse when pos is
// negative, and becomes {contig index, start, end, hid, hs, he, reverse}
// unless it is the origin itself. A missing ',' or ';', a position that is
// not a number, an empty CIGAR, an operation of length 0 or an unknown
// operation raise RuntimeError name + ": invalid XA tag " + xa + " for read "
// + readName. debug > 1 prints each hit.
std::vector<AltAlign> parseXaHits(const std::string& name, const std::string& readName, const std::string& xa,
                                  const std::map<std::string, int>& contigs, const Origin& origin, int32_t hid,
                                  uint32_t hs, uint32_t he, int debug);

// The origin of an alternate record (mode 5): "ZT" = contig,pos,CIGAR with a
// 0-based base-10 position. Not exactly three fields, a contig that is not in
// contigs, a bad position or CIGAR raise RuntimeError name + ": invalid ZT tag "
// + text + " for read " + readName.
struct ZtPlacement {
  int tid = -1;
  uint32_t pos = 0;
  uint32_t end = 0;  // pos + reference length of the CIGAR
  Cigar cigar;
};
ZtPlacement parseZtPlacement(const std::string& name, const std::string& readName, const std::string& zt,
                             const std::map<std::string, int>& contigs);

}  // namespace xatag
