// The read-pair clustering of the structural-variant core: seeds the
// breakpoints, walks every evidence contig in chunks on the pool (read
// pairs credit known candidates through their ranges and propose new
// breakend and insertion candidates), then runs the six resolution passes.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "readdata/vcf/vcfcache.h"

#include "algo/TNsv/TNsv/ConnectedBnds.h"
#include "algo/TNsv/TNsv/PackedBases.h"

class thread_coop;
class ReadCache;
class FAHandle;
class Read;

namespace tnsv {

struct ClusterInputs {
  thread_coop* pool = nullptr;
  VCFCache* mate = nullptr;
  ReadCache* reads = nullptr;
  FAHandle* reference = nullptr;
  const std::vector<const Contig*>* contigs = nullptr;
  std::map<std::string, std::vector<PointMtStruct>>* points = nullptr;
  GroupList* groups = nullptr;
  const std::map<std::string, int>* contigIndex = nullptr;
  PartnerMap* partners = nullptr;
  InsertionMap* insertions = nullptr;
  Ranges* ranges = nullptr;
  uint32_t rangeMargin = 0;
  CalledPositions* called = nullptr;
  const SvOutput* out = nullptr;
  const QualScore* score = nullptr;
  int* insCounter = nullptr;
  uint32_t* bndCounter = nullptr;
  bool bndOn = true, insOn = true, verbose = false;
  int32_t isizeMargin = 500, minGap = 0, maxGap = 1000;
  int64_t minSize = 0, maxSize = 0;
  uint32_t minMatch = 40, minSeedSupport = 2, minPairSupport = 10;
  int32_t tumorSample = 1;
  uint32_t readMask = 0;
  int32_t minMapq = 0;
  int64_t step = 1000, chunk = 1000000;
  int marginExtra = 100, flankExtra = 10, seedHalf = 10, taskInt = 60;
  uint32_t recheckDistance = 300;
};

void ClusterPairs(ClusterInputs& in);

// Exact key match of an evidence record's INFO item.
inline bool infoKeyIs(const VCFFieldIterator& it, const char* key) {
  return static_cast<size_t>(it.keyLength) == strlen(key) && !strncmp(it.key, key, static_cast<size_t>(it.keyLength));
}

// A window's mate evidence records by read name (views into the cached
// lines), sorted by name.
using NameIndex = std::vector<std::pair<std::string_view, const VCFCache::Event*>>;
// A read accepted for the read-pair work: row 0 mate on the opposite
// strand, 1 on the same, 2 mate unmapped.
struct PairRead {
  int row = 0;
  bool tumor = false, reverse = false;
  int64_t pos = 0, matePos = 0;
  std::string mateContig;
};
// Whether the read (on contig, starting in [a, b)) is used, and how: mapped,
// paired, primary, MAPQ neither 255 nor below minMapq; a mapped mate needs
// exactly one mate record at the read's position agreeing on row, sample and
// mate position, and the pair is taken from the read whose mate lies later.
bool classifyPairRead(const Read& r, int64_t a, int64_t b, const char* contig, const NameIndex& mates,
                      int32_t tumorSample, int32_t minMapq, PairRead& out);
// Credits the candidates whose ranges of (row, strand) on the contig start in
// [lo, hi) at or before the read and end after it: row 2 the side counters
// (tumor forward flankA, reverse flankB; normal readCounts[0] / [1]), rows 0
// and 1 readCounts[0] (tumor) or [1] when the mate lies in the mate range on
// the candidate's contigB. Increments are atomic.
void countRangeSupport(const Ranges& ranges, int row, int strand, uint32_t contig, int64_t lo, int64_t hi,
                       const PairRead& read, int mateContig);

}  // namespace tnsv
