// The structural-variant detection core: from the data and mate evidence
// files of the TNsv algorithm to one sorted structural-variant VCF. Runs once
// on the caller's thread; the partner search fans out to the pool.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/TNsvAlgo.h"
#include "algo/TNsv/TNsv/PackedBases.h"
#include "algo/TNsv/TNsv/PartnerSearch.h"
#include "readdata/locus.h"

class thread_coop;
class VCFCache;
class FAHandle;
class ReadCache;

namespace tnsv {

// Contig indexes (0, 1, ...) for the breakpoint map's names that are also
// reference contigs, in name order; their Contig pointers appended to out.
std::map<std::string, int> indexEvidenceContigs(const std::vector<Contig>& contigs, std::vector<const Contig*>& out,
                                                const std::map<std::string, std::vector<PointMtStruct>>& points);

// Every breakpoint record of the data evidence file, contig by contig in
// 1000-base windows (each record once, in the window of its start), kept
// when the mapping-quality filter (if on) passes; returns the records read.
uint64_t loadBreakpoints(VCFCache& cache, const std::vector<Contig>& contigs, bool mapqFilter, float threshold,
                         std::map<std::string, std::vector<PointMtStruct>>& points, PackingStore& store);

// Insertion candidates: adjacent available breakpoints of opposite sides at
// most 10 apart, both with support above minSupport and clips of 20 or more.
void insertionCandidates(std::map<std::string, std::vector<PointMtStruct>>& points,
                         const std::map<std::string, int>& contigIndex, const GroupList& groups, int32_t minSupport,
                         InsertionMap& insertions);

// names: [0] normal sample ("" without one), [1] tumor sample. mapperCommand
// null: no realignment. Returns 0; failures are exceptions, and then no
// file of the call is left. intermediate: the output is one the run reads
// back, put in place as soon as it is written.
int RunTNsv(const std::string& algoName, thread_coop* pool, const char* dataPath, const char* matePath,
            const char* outputPath, const TNsv::OncoSVAlgoParam& param, const std::string names[2],
            const char* mapperCommand, const char* referencePath, const char* realignBase,
            const std::vector<std::string>& pileupTags, const std::vector<Contig>& contigs, bool verbose,
            FAHandle* reference, const ReadCache& reads, int tumorSample, const TNsv::OncoSVAlgoParam& engineParam,
            const std::string& tempDir, bool intermediate = false);

}  // namespace tnsv
