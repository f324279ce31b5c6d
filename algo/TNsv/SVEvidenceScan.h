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

}  // namespace tnsv

// Scans the reads fetched for one step: scan window [s, t), fetch window
// [f, g). Writes the mate lines, then the data lines; returns whether any
// data line was written. ref and pool may be null.
bool scanEvidence(const std::list<Read*>& reads, Locus s, Locus t, Locus f, Locus g, const char* contig,
                  const TNsv::OncoSVAlgoParam& param, int32_t tumorId, FAHandle* ref,
                  const tnsv::EvidenceFile& data, const tnsv::EvidenceFile& mate, thread_coop* pool);
