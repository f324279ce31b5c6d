// The branded germline caller "Ferrovar": the assembly-based design of the
// Videdirozu caller with read cleaning before assembly and genotyping,
// breakend calls, long-read marks, its own activity metric and in-process
// scoring of its output with a germline model bundle.
//
// This header holds the algorithm object (options, parameter block, owned
// pair-HMM, likelihood tables, haplotype BAM writer, model hand-off), the
// records region calling shares (SiteEvent, VarMap, Run) and the read
// pre-processing operations on read clips.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/HaplotypeOptionBlocks.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "algo/vcall/videdirozu/LocusLikelihoods.h"
#include "readdata/interval.h"
#include "readdata/read.h"

class HapBamWriter;
class PairHMM;
class thread_coop;

class Ferrovar : public VariantCallAlgo {
 public:
  class ModelApply;
  class Result;
  class Engine;
  struct AssemblyTask;

  // What every engine copies; defaults are the option defaults.
  struct Param : hapopts::GermlineCallSettings, hapopts::GermlineAssemblySettings {
    Param() { assembleMode = 8; }

    std::string pcrIndelModelFile;
    std::string phmmParam;
    uint32_t readExclusionMask = 0;  // 0x10000 with chimeric-read filtering
    uint32_t readClipFlags = 0;      // 1 trim_soft_clip, 2 trim_adaptor, 4 keep shape
    int32_t trimStrErrors = 0;
    int32_t trimLargeIndel = 0;
    int32_t anchorThresh = 0;
    int32_t anchorLength = 5;
    uint32_t readFlagMask = 0x360704;
    uint32_t readFlagMaskFixed = 0x360204;
    int32_t assembleQlen = -1;
    int32_t refconfMargin = 20;
    std::vector<int32_t> lrReadGroups;  // by read-group index; empty when no LR group
    std::vector<int32_t> repeatSpans;   // [0] shortest of any unit, [i] unit i
    int32_t activeMetric = 0;
    double activeThresh = 0.0;
    uint8_t outputAssembleMetric = 0;
    uint8_t coalignHap = 0;
    int32_t mkExpectDcov = 1000;
    int32_t minBaseQualAsm = 6;
    int32_t pruneMinDepth = 0;
    int32_t checkSoftclipLen = 0;
    int32_t corrKmerSize = -1;
    int32_t corrMaxPaths = 4;
    int32_t corrPruneFactor = 2;
    int32_t mkEstimateParam = 0;
    int32_t mkMaxHapcnt = 16;
    int32_t mkAvgBq = 30;
    int32_t mkMaxInitHapcnt = -1;
    int32_t mkMaxIndelLen = 100;
    // Feature-graph assembler settings.
    int32_t fgReserved0 = 10;
    int32_t fgReserved1 = 20;
    int32_t fgMinBaseQual = 15;
    int32_t fgMinDepth = 0;
    int32_t fgMinIndelSupport = 2;
    double fgMinIndelRatio = 0.01;
    int32_t fgMinSnpSupport = 2;
    double fgMinSnpRatio = 0.01;
    int32_t fgMinScaffoldSupport = 0;
    int32_t fgMaxHaplotype = 128;
    uint8_t fgReserved2 = 1;
    uint8_t fgExtendSoftclip = 0;
    int32_t fgExtendSoftclipThresh = -10;
    MultiKmerAssembler::PruneParam assemblerParams;
  };

  // Per-shard assembly statistics (those of the Videdirozu caller).
  using AssembleMetric = ::AssembleMetric;

  // One event of a haplotype at a position (or a given allele): the entry
  // of the region calling core. `hap` is the haplotype index (negative for a
  // given allele), `word` the event kind: 0 an SNP or MNP, an indel
  // (VarEntry::kIndel | 1), an end clip at the haplotype's start (2) or
  // elsewhere (3).
  enum EventKind : uint32_t { kSnpOrMnp = 0, kIndelEvent = 1, kLeftBreakend = 2, kRightBreakend = 3 };
  using SiteEvent = VarEntry;
  using VarMap = ::VarMap;

  // A repeat stretch of a read (see splitLongStr).
  struct Run {
    int32_t id;    // clip index, -1 below the unit's threshold
    int32_t unit;  // repeat unit length
    int32_t off;   // read offset of the stretch
    int32_t run;   // stretch length in read bases
    int32_t sloc;  // reference loci, -1 until mapped
    int32_t eloc;
  };

  Ferrovar(const AlgoContext& ctx, int argc, char** argv);
  ~Ferrovar() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // ---- option helpers ----
  // "12,0,9" into the repeat spans {9, 12, 0, 9}; false for a malformed list.
  static bool parseRepeatSpans(const char* text, std::vector<int32_t>& spans);
  // A k-mer size list: a leading '+' appends, else replaces; false when an
  // element does not end at ',' or the end.
  static bool parseKmerSizes(const char* text, std::vector<int32_t>& sizes);
  // The bound handed to the haplotype BAM writer at a shard end.
  static int hapBamMergeBound(Locus shardEnd, int regionExtension, int trimLargeIndel);
  // The flush position of region calling for a piece starting at start.
  static int hapBamFlushPosition(Locus start, int regionExtension, int trimLargeIndel);
  // The activity value of a locus with evidence whose alternate passed
  // (QUAL, its log10LikelihoodAC0 and its read count), by metric.
  static double activityValue(int metric, double qual, double log10LikelihoodAC0, uint32_t reads);
  // The activity value of a given-allele site, by metric.
  static double givenActivityValue(int metric);

  // ---- assembly step ----
  // Assembles one queued region piece (state 0 -> 1: haplotypes, K and E)
  // with this caller's assembler settings; on the multi-k-mer path the read
  // sequences may be error-corrected first, and with a haplotype BAM the
  // assembly reads (-3), read sequences (-4) and corrected sequences (-5)
  // are appended to task->bamRecords in that order. Exceptions propagate
  // with the task in state 1.
  static void assembleStep(const Param& p, AssemblyTask* task, int debugLevel, AssembleMetric& metric);

  // ---- read pre-processing (clips of one window) ----
  // Cuts paired clips at the first of minErrors high-quality mismatches
  // after a long homopolymer in the direction of sequencing; ref holds the
  // bases from refStart. Positions in known leave a clip alone.
  static void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, std::vector<unsigned char> ref,
                            Locus refStart, Locus, const VarMap* known);
  // The same over the n bases at ref (no copy).
  static void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, const unsigned char* ref,
                            size_t n, Locus refStart, const VarMap* known);
  // Splits the clips of LR read groups around long repeat stretches.
  static bool splitLongStr(std::vector<ReadClip>& clips, Locus, Locus, std::vector<Run>& runs,
                           const std::vector<int32_t>& spans, const std::vector<int32_t>& lrReadGroups);
  // The repeat stretches of one clip (runs below their threshold get id -1).
  static void findRuns(const ReadClip& clip, int id, const std::vector<int32_t>& spans, std::vector<Run>& runs);

  // ---- region clips ----
  // The clips of one call region E: P (pre-processed for the pair-HMM: STR
  // error cuts, mate links, large-indel cuts, repeat pieces of LR reads,
  // anchor pads) and G (the genotyping set, P as it was before the repeat
  // split, with mate links into G). Unlinked clips of P carry the index of
  // their G clip in moff; unlinked clips of G carry their first run index and
  // run count in moff / mlen. With a non-empty LR table G's clips get their
  // marks (bit 0 LR read group, bit 1 chimeric by XR). ref holds the bases
  // of [refStart, refEnd). Returns whether any repeat split happened.
  static bool prepareRegionClips(const Param& p, const Interval& E, const std::list<Read*>& reads, const char* ref,
                                 Locus refStart, Locus refEnd, const VarMap& map, std::vector<ReadClip>& P,
                                 std::vector<ReadClip>& G, std::vector<Run>& runs);
  // Whether a read's XR tag ("contig,position,strand,...") places its other
  // part away from it: another contig, the other strand, or a position more
  // than 300 bases beyond either end. False without a tag or second comma,
  // and for reads that are not BAMReads.
  static bool xrChimeric(const Read& r);
  // Folds the likelihood rows of P (P.size() x H in M on entry) into one row
  // per clip of G (G.size() x H on return): the usable pieces of a clip
  // summed; without usable pieces the excluded mark when one was excluded,
  // else the unscored mark. summed is reused storage.
  static void mergeSplitRows(const std::vector<ReadClip>& P, const std::vector<ReadClip>& G, size_t H,
                             std::vector<double>& M, std::vector<double>& summed);
  // Whether the LR-marked clips of G reaching the site [p, p + u) leave it:
  // some reach it and at most twice as many as a repeat run covers.
  static bool repeatCoveredSite(const std::vector<ReadClip>& G, const std::vector<Run>& runs, Locus p, int u);
  // The haplotype (from haps) that the clips favouring allele a (by at least
  // 0.2 over every other allele; alleleLL is nClips x A) explain best, by
  // the sum of their rows of M (nClips x H); the first on ties; -1 when haps
  // is empty.
  static int breakendHaplotype(const double* alleleLL, size_t A, size_t a, const double* M, size_t H, size_t nClips,
                               const std::vector<int>& haps);
  // The BNDHAP text of a breakend allele of altLength characters carried by
  // h: its bases without the inserted part, "|", its CIGAR.
  static void breakendHapText(const Haplotype& h, int altLength, bool leadingDot, std::string& out);

  Param param;
  std::unique_ptr<PairHMM> hmm;
  PloidyLikelihoodTable likelihoodTable;
  std::string bamOutput;
  std::unique_ptr<HapBamWriter> hapBamWriter;
  AssembleMetric metric;
  std::unique_ptr<ModelApply> modelApply;
  bool merging = false;
};

// One shard's output: the VCF part, the haplotype BAM part and the
// assembly statistics.
class Ferrovar::Result : public RegionCallResult {};

// Scores the caller's own VCF while it is being written: a relay thread
// follows the growing output file into one end of a socket pair; the
// germline model's streaming scorer reads the other end.
class Ferrovar::ModelApply {
 public:
  // Throws RuntimeError when the socket pair cannot be made.
  ModelApply(const AlgoContext& ctx, const std::string& name, const std::string& vcf, const std::string& output,
             const std::string& model);
  ~ModelApply();
  ModelApply(const ModelApply&) = delete;
  ModelApply& operator=(const ModelApply&) = delete;

  // Starts the scoring thread.
  void start(thread_coop* pool);
  // Scoring thread: starts the relay, scores the socket's stream.
  void apply(thread_coop* pool);
  // Relay thread: copies the VCF file into socket end 0 until the finish
  // byte has come and the file is drained.
  void relay();
  // Sends the finish byte and waits for the scoring thread.
  void finish();
  // The scorer's input name for a descriptor of socket end 1: "&N", with
  // ".gz" when the VCF path ends so (BGZF stream).
  std::string inputName(int fd) const;

  const AlgoContext* ctx;
  std::string name;
  std::string vcf;
  std::string output;
  std::string model;
  std::string source;  // the file the relay follows (where the VCF is written), vcf when empty
  std::thread thread;
  int sockets[2] = {-1, -1};
};
