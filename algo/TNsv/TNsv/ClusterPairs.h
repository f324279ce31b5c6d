// The read-pair clustering of the structural-variant core: seeds the
// breakpoints, walks every evidence contig in chunks on the pool (read
// pairs credit known candidates through their ranges and propose new
// breakend and insertion candidates), then runs the six resolution passes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/ConnectedBnds.h"
#include "algo/TNsv/TNsv/PackedBases.h"

class thread_coop;
class VCFCache;
class ReadCache;
class FAHandle;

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

}  // namespace tnsv
