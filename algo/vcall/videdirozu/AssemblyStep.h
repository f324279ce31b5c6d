// The assembly step of one queued region piece, shared by the haplotype
// callers (Videdirozu, Ferrovar).
//
// AssemblyStep::run moves a RegionTask from state 0 to state 1: it builds the
// reference haplotype of the window W and the given-allele haplotypes,
// chooses the assemblers by the assemble mode and the region depth, runs the
// read-threading or multi-k-mer assembler and/or the feature-graph
// assembler, records the statistics and trims the haplotypes to the call
// region K and the clip region E. Where the callers differ the step reads
// its Settings; the multi-k-mer path calls the caller's Hook between the
// down-sampling and the assembler run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"

class Logger;

struct AssemblyStep {
  // What the step reads of the caller's options. The defaults are the
  // Videdirozu caller's.
  struct Settings {
    const Logger* logger = nullptr;  // verbose lines (information level)
    int32_t assembleMode = 1;        // bit 3 (8): multi-k-mer assembler
    int32_t modeBits = 8;            // bits of assembleMode that are not the mode of the table
    int32_t resampleDepth = 10000;
    const std::vector<int32_t>* kmerSizes = nullptr;  // not empty
    int32_t minBaseQual = 10;        // both assemblers
    int32_t anchorLength = 0;        // both assemblers (their pad length)
    int32_t pruneFactor = 2;
    int32_t multiKmerPruneFactor = -1;  // >= 0: the multi-k-mer assembler's prune factor (else pruneFactor)
    int32_t pruneMinDepth = 0;       // a region depth below it assembles with prune factor 1
    int32_t regionExtension = 100;
    uint8_t coalignHap = 0;
    bool collectStats = false;       // fill the two histograms below
    const MultiKmerAssembler::PruneParam* assemblerParams = nullptr;
    const FeatureGraphAssembler::Param* featureGraph = nullptr;
    // The multi-k-mer assembler.
    int32_t expectDcov = 1000;       // down-sampling target; the init depth is min(depth, this)
    int32_t maxIndelLen = 100;
    int32_t maxHapCnt = 16;
    int32_t estimateMode = 0;
    int32_t softClipCheck = 0;       // length of the soft-clip support check of dangling ends
    int32_t maxInitHapCnt = -1;
    bool pairMates = false;          // down-sampling keeps the mates of kept clips
    bool trace = false;              // the trace assembly first
    // Trimming: widen E by the deletions of a haplotype inside it.
    bool padByDeletions = false;
    // Debug output: peak memory on the window line, long-indel warning.
    bool memoryLine = false;
    bool longIndelWarning = false;
    // A caller's trimmer: the haplotypes are trimmed to their events with it
    // (Trimmer::trimToEvents) instead of the step's own trim.
    const Trimmer* eventTrimmer = nullptr;
    // The read-threading assembler's pruning and k-mer iteration (defaults:
    // the assembler's own).
    int32_t minDanglingLength = 4;
    bool cycleCheckAfterPruning = false;
    bool adaptivePruning = false;
    double pruneInitErr = 0.001;
    double pruneMinLod = 1.0;
    double pruneMinSeedLod = 4.0;
    int32_t pruneMaxVars = 100;
    int32_t kmerIterStep = 10;
    uint32_t kmerIterMaxCnt = 6;
    int32_t kmerIterMaxSize = -1;
    bool allowNonUnique = true;
    // Above 0: the multi-k-mer path's minimum k-mer size (else the smallest
    // of kmerSizes).
    int32_t multiKmerMin = 0;
    // Given alleles go into the read sequence list as haplotypes and make
    // the region a local assembly only (else the caller's hook injects them).
    bool givenAsSequences = true;
    // Debug bit 2 after the local assembly: the read clips matching the
    // haplotypes and their cover table (false: only the logger line "after
    // hc assembler, got N haplotypes on W").
    bool readMatchDump = true;
    // Debug bit 2: the final haplotype listing sorted (the reference first,
    // then by descending score in whole millionths, ascending length,
    // ascending bases) instead of in result order.
    bool sortedHaplotypeDump = false;
    int32_t givenMaxExtension = 300;  // the step's trim: how far past a region with given alleles
  };

  // Where the statistics go (updated under the statistics mutex); 129 and
  // 101 bins.
  struct Stats {
    std::vector<int64_t>* orgHcnt = nullptr;
    std::vector<int64_t>* unmatchedReadRatio = nullptr;
  };

  // The caller's part of the multi-k-mer path.
  class Hook {
   public:
    virtual ~Hook() = default;
    // The multi-k-mer path's down-sampling of task.clips into sampled; false
    // (the default) leaves it to the step's own depth cap.
    virtual bool sampleClips(RegionTask& task, std::vector<ReadClip>& sampled, int level);
    // After the down-sampling, before the read sequence list is made.
    virtual void downSampled(RegionTask& task, const std::vector<ReadClip>& kept, int level);
    // After the local assembly, before the feature-graph assembler.
    virtual void localAssembled(RegionTask& task, const Haplotype& ref, AssemblyResultSet& results, int level);
    // The read sequence list, before the assembler runs; may replace it.
    virtual void listReady(RegionTask& task, const std::vector<ReadClip>& kept, MultiKmerAssembler& assembler,
                           std::unique_ptr<GRAPH::ReadSequenceList>& list, int level);
    // The read listing of debug bit 1 (under the debug mutex); false: the
    // step's own clip listing.
    virtual bool listReads(const RegionTask& task);
  };

  // Runs the step for task at debug level level (0: no debug output).
  // Exceptions of the assemblers and the trimmer propagate with the task in
  // state 1; the debug mutex is released on every path.
  static void run(const Settings& s, RegionTask& task, int level, const Stats& stats, Hook* hook = nullptr);

  // How given alleles are spliced into assembled haplotypes.
  struct GivenSplice {
    // The CIGAR of a haplotype whose r bases at haplotype offset off are
    // replaced by a bases; false drops the new haplotype.
    std::function<bool(const Cigar& source, int off, int r, int a, Cigar& out)> cigar;
    // A copy made from the reference haplotype replaces an equal copy made
    // before it (else the first copy stays).
    bool preferReference = false;
    // Each new haplotype is compared with the composition of the reference
    // and its events ("given hap" lines on standard error).
    bool check = false;
  };
  // Given-allele injection after the local assembly: every given ALT that
  // no assembled haplotype carries already (an event at its position with
  // its bases, a deletion of its length, or an end clip there) is spliced
  // into each of the first five haplotypes that can take it (covering its
  // span, no event overlapping it, an event ending at its position only
  // when REF and ALT have one length); the new haplotypes are added to
  // results. mnpGap joins mismatches of the haplotypes' events.
  static void injectGivenAlleles(const Haplotype& ref, const VarMap& given, int mnpGap, AssemblyResultSet& results,
                                 const GivenSplice& how);
  // The splice of a haplotype CIGAR that keeps its operations: the first
  // aligned operation holding offset off is split after off with an
  // insertion of a - r or a deletion of r - a; false when no aligned
  // operation holds off or the indel would reach that operation's end.
  static bool splitCigarAtOffset(const Cigar& source, int off, int r, int a, Cigar& out);
  // The bases of a haplotype built from the reference: the reference
  // bases over [from, to) between the events (in start order), each
  // event's alternative bases in its place.
  struct ComposeEvent {
    int32_t start, end;
    const char* alt;
    int32_t altLen;
  };
  static std::string compose(const Haplotype& ref, int32_t from, int32_t to, std::vector<ComposeEvent> events);

  // The longest insertion or deletion among the haplotypes' CIGARs.
  static uint32_t longestIndel(const std::vector<Haplotype*>& haps);
};
