// The first pass of UMI consensus mode: each chunk of reads is counted into
// depth statistics, its well-covered positions become training sites, and
// the UMI groups of its read clusters are counted into the allele
// statistics of those sites (UmiContext::collectChunkStatistics and
// collectModelData). The statistics of all chunks train the error models
// at the end of the pass (UmiModels.cpp).
#pragma once

#include <cstdint>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiModel.h"
#include "readdata/locus.h"

class BarcodeECCModelBase;
class Read;
class UmiContext;
class thread_coop;
struct AlgoContext;
struct DedupParams;

namespace UMI_MODEL {
class LocusAlleleCount;
class LocusDepthCount;
class UMIBaseErrorModelByBigData;
class UMIIndelErrorModelByBigData;
}  // namespace UMI_MODEL

// The constants of a chunk: minimum depth of a training site, window margin
// and minimum run of covered positions.
struct UmiChunkSettings {
  int32_t minDepth = 1000;
  int32_t margin = 49;
  int32_t minRun = 50;
};
// With a barcode model 1000, 49, 50; without 600, 9, 10. The minimum depth
// is that of the first call in the process, or the base-10 value of the
// environment's model_locus_min_depth when it is set.
UmiChunkSettings umiChunkSettings(bool barcode);

// The runs of at least minRun consecutive positions of depth >= minDepth,
// intervals in key order.
std::vector<UMI_MODEL::TidInterval> umiTrainingRuns(const UMI_MODEL::LocusDepthCount& depth, int32_t minDepth,
                                                    int32_t minRun);

// The quality at which 90% of the bases (from the highest quality down)
// are reached; the lowest quality seen when the walk ends first, -1 for an
// empty histogram. total becomes the number of bases.
int32_t umiQualityCutoff(const int64_t* histogram256, int64_t& total);

// Depth statistics over the intervals of list with the mode bits.
std::unique_ptr<UMI_MODEL::LocusDepthCount> makeDepthCount(const std::vector<UMI_MODEL::TidInterval>& list,
                                                           int32_t mode);

// Counts reads [first, end) into depth and the 256-slot quality histogram;
// with a mutex into private statistics, added under it.
void countDepthTask(const std::vector<Read*>& reads, size_t first, size_t end, UMI_MODEL::LocusDepthCount& depth,
                    int64_t* histogram, std::mutex* mutex);

using UmiTrainingData = std::vector<std::unique_ptr<UMI_MODEL::UMIErrorModel::DatumWithReads>>;

// Counts the errors of data [first, end) into counts and releases those
// data; with a duplex barcode model the two strands of a datum are counted
// as the halves of a duplex group. With a mutex into a private copy, added
// under it.
void countAllelesTask(const UMIModelParam& param, const UMI_MODEL::UMIBaseErrorModelByBigData& base,
                      const UMI_MODEL::UMIIndelErrorModelByBigData& indel, const BarcodeECCModelBase* barcode,
                      const std::string& umiTag, UmiTrainingData& data, size_t first, size_t end,
                      UMI_MODEL::LocusAlleleCount& counts, std::mutex* mutex);

// The UMI part of the score-info collection of one window: the window's
// reads checked and filtered, paired, classified into clusters and counted
// as training data into the context's statistics. RuntimeError "Reads
// contains N cigars. Need run in rna mode\n" for a spliced read outside RNA
// mode.
void collectUmiTrainingData(UmiContext& umi, const AlgoContext& ctx, thread_coop* pool, Locus start, Locus end,
                            const std::list<Read*>& reads, uint32_t flagMask, const DedupParams& params,
                            const std::vector<int32_t>& rgLibrary, int32_t noGroupLibrary);
