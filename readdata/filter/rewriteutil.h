// Pieces shared by the reference-aware read transforms: the window of
// reference bases that follows the reads of one thread, the signed option
// parser of their option texts, and the building of a replacement read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/bam.h"
#include "readdata/locus.h"

class BAMRead;
class FAHandle;

// Reference bases of one window of one contig, refilled as reads move on.
// The contig is recognised by the identity of the name pointer the reads
// carry (Read::getContigName), which is the same for every read of a contig.
class RefWindowCache {
 public:
  // The bases of [start, end) of contig, upper case, or null when start >=
  // end, the contig is not in the reference, end lies beyond the contig or
  // the reference cannot be read. With readAhead a refill reaches 4096
  // bases past start (unless the request is longer, or the contig ends).
  const char* fetch(FAHandle* reference, const char* contig, Locus start, Locus end, bool readAhead);

 private:
  const char* contig = nullptr;
  bool known = false;  // contig is in the reference index
  uint32_t length = 0;
  Locus winStart = 0;
  Locus winEnd = 0;  // winStart == winEnd: empty
  std::vector<char> bases;
};

// A signed option value read like strtol with base 0: "%s: Invalid %s
// value %s\n" when no digit was read; a value below min or above max (or an
// overflow) is stored clamped to the bound and reported as "%s: %s val %s is
// %s\n" with rangeText(min, max). True when the value was accepted.
bool parseIntOption(const std::string& filter, const std::string& key, const std::string& value, int32_t min,
                    int32_t max, int32_t* out);

// "%s: Unknown option %s\n"; always false, for the parsers' last branch.
bool unknownOption(const std::string& filter, const std::string& key);
// Binds the reference of a transform that needs one; without it prints
// "%s: requires reference\n" and fails.
bool requireReference(const std::string& filter, FAHandle* reference, FAHandle** slot);

// Fills scratch with the read's record under a new CIGAR, keeping the query
// bases and qualities [qs, qe) and the given aux block (l_aux bytes); name,
// flag, contigs, position, mapping quality, mate fields and insert size are
// the read's. The alignment end follows the new CIGAR. False when the
// record cannot be built (counts a record cannot hold).
bool rebuildRecord(const BAMRead& read, const uint32_t* cigar, int ncigar, int qs, int qe, const uint8_t* aux,
                   int l_aux, bam1_t* scratch);

// The spare bytes of a read's block beyond its record and decoded bases.
int spareRoom(const BAMRead& read);

// The complement letter of a base through its 4-bit code; unknown letters
// count as N.
char complementBase(char base);
