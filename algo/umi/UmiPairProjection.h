// Mate indel projection support: the CIGAR utilities shared by duplicate
// marking and the UMI consensus (soft-clip lengths of a CIGAR or a raw
// record, aligned length), the per-locus event map of a read, projection
// records, and the copy of a read under a new CIGAR.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "readdata/bam.h"

class Read;
struct UMIParam;

namespace UMI_MODEL {

// Leading / trailing soft-clip sums (hard clips passed over, stopping at
// any other element); the index outputs, when given, receive the index of
// the last soft clip counted on their side. True when any base is clipped.
bool cigar_softclip_lengths(const bam_cigar_t* cigar, int n, int& lead, int& trail, int* leadIndex = nullptr,
                            int* trailIndex = nullptr);
bool bam_softclip_lengths(const bam1_t* record, int& lead, int& trail, int* leadIndex = nullptr,
                          int* trailIndex = nullptr);
// Sum of the M, = and X lengths.
int64_t cigar_aligned_length(const bam_cigar_t* cigar, int n);

// One insertion, deletion or soft clip of a read: CIGAR operation code
// (BAM_CINS, BAM_CDEL, BAM_CSOFT_CLIP), length and the read offset of its
// first base.
struct ReadEvent {
  int32_t type;
  int32_t length;
  int32_t offset;
};
using ReadEventMap = std::map<uint32_t, ReadEvent>;

// The insertions, deletions and soft clips of read by reference locus; a
// later element at the same locus replaces an earlier one.
void build_read_event_map(const Read& read, ReadEventMap& out);

// An indel to carry into a mate: side -1 takes the other mate's alignment
// left of the locus, +1 right of it; length 0 is the empty record.
struct ProjectionRecord {
  int32_t type = 0;
  int32_t length = 0;
  uint32_t locus = 0;
  int32_t side = 0;
  bool operator==(const ProjectionRecord& o) const {
    return type == o.type && length == o.length && locus == o.locus && side == o.side;
  }
};

// The read offset of read at locus x: the first event of the walk from x
// (matches, insertions, deletions) when it starts at x, else -1.
int readOffsetAt(const Read& read, uint32_t x);

// X rebuilt to carry the record's indel, taking O's alignment on the
// record's side of it (its own on the other); null when the new CIGAR
// would not cover exactly X's bases.
Read* project_indel(const Read& X, const Read& O, const ProjectionRecord& rec);

// A pair of mates.
struct ReadPair {
  Read* first;
  Read* second;
};

// The left record rebuilds the first read against the second, the right
// record the second against the first (both against the mates as they
// were); each new read goes to made and replaces its mate. True when a mate
// was replaced.
bool apply_pair_projection(ReadPair& pair, const ProjectionRecord& left, const ProjectionRecord& right,
                           std::vector<Read*>& made);

// Carries indels between the mates of a UMI group's pairs where one mate
// shows an indel that the other clipped or misaligned: first for the whole
// group when every pair agrees on the left (first read's leading clip)
// and right (second read's trailing clip) candidates, then pair by pair
// over the mates' overlap. Pairs are put forward mate first; the span
// [lo, hi] is reset after a group projection; every new read goes to made.
// True when the group changed.
bool project_pair_softclips(const UMIParam& param, int64_t& lo, int64_t& hi, std::vector<ReadPair>& pairs,
                            std::vector<Read*>& made);

// A new read (the caller owns it) equal to x with the given CIGAR, its
// start and end moved by the shifts, x's aux fields and read group.
Read* copyWithCigar(const Read& x, const uint32_t* cigar, int n, int startShift, int endShift);

}  // namespace UMI_MODEL
