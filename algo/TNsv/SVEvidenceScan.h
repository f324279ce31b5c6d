// The evidence scan of one TNsv step: mate evidence lines (one per read of
// either sample whose mate is unmapped, on the same strand, on another
// contig or at an abnormal distance) and data evidence lines (one per
// soft-clip breakpoint that tumor reads agree on, that the normal reads do
// not explain and that passes the intrusion filter).
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "algo/TNsv/TNsvAlgo.h"

class FAHandle;
class Read;
class thread_coop;

namespace tnsv {

// Key names of the evidence lines, shared with their readers.
extern const char* const kKeyEnd;
extern const char* const kKeyRct;
extern const char* const kKeyType;
extern const char* const kKeyRef;
extern const char* const kKeyAlt;
extern const char* const kKeyTmapq;
extern const char* const kKeyRd;
extern const char* const kKeyAprRname;
extern const char* const kKeyAprPos;
extern const char* const kKeyAprMapq;
extern const char* const kKeyAprEnd;

// One shard file the scan appends to. write() throws RuntimeError
// "%s: Failed to write to file %s: %s\n" (owner, path, system error) when
// the bytes cannot all be written.
struct EvidenceFile {
  FILE* file = nullptr;
  std::string path;
  std::string owner;
  void write(const std::string& text) const;
};

// Mate distances of properly paired reads, one count per pair (its forward
// read), distance d in bin min(d, kMateDistanceBins - 1).
constexpr size_t kMateDistanceBins = 8192;

// The line that says the mate-distance window of `p` hides events that the
// library's mate distances (histogram as above) would show: empty when
// fewer than 1000 pairs were seen, when the window hides nothing of at
// least `p.MinSVSize` bases, or when no tighter window would help.
std::string mateWindowNote(const std::vector<uint64_t>& distances, const TNsv::OncoSVAlgoParam& p,
                           const std::string& owner);

}  // namespace tnsv

// Scans the reads fetched for one step: scan window [s, t), fetch window
// [f, g). Writes the mate lines, then the data lines; returns whether any
// data line was written. ref and pool may be null; so may mateDistances,
// which otherwise counts the mate distances of the window's pairs
// (kMateDistanceBins entries).
bool scanEvidence(const std::list<Read*>& reads, Locus s, Locus t, Locus f, Locus g, const char* contig,
                  const TNsv::OncoSVAlgoParam& param, int32_t tumorId, FAHandle* ref,
                  const tnsv::EvidenceFile& data, const tnsv::EvidenceFile& mate, thread_coop* pool,
                  std::vector<uint64_t>* mateDistances = nullptr);
