// The region-calling core of the assembly-based germline callers.
//
// A RegionCaller is an ActiveRegionEngine that calls an assembled region:
// the haplotypes' events become candidate alleles per position
// (buildVariants), the reads are scored against the haplotypes by pair-HMM
// and realigned to their best haplotype (scoreRegion), each position is
// genotyped and written, gVCF reference blocks fill the rest of the piece,
// heterozygous calls may be phased and the haplotypes and reads go to the
// haplotype BAM (callHaplotypes). The Videdirozu and Ferrovar engines derive
// from it; what differs between them is a setting (CallParams) or one of
// the virtual hooks below:
//
//   eventWord(e)        which haplotype events are taken, and their kind
//   prepareClips(...)   the clips the pair-HMM scores and the clips that are
//                       genotyped (default: the clips over the clip region)
//   mergeRows(s)        turns the scored rows into one row per genotyped clip
//   siteExclusions(...) clips that take no part at one site
//   breakendHaplotype   the BNDHAP text of a breakend alternate
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"

class Phaser;
namespace SMITHWATERMAN {
struct Parameters;
}
class thread_coop;

// The reads of a region scored against its haplotypes. `clips` are the
// genotyped clips (one row of M each: a negative NaN first: left out; a
// positive NaN: not scored); `prepared` the clips the pair-HMM scored when
// they differ from `clips` (pieces of split reads, padded clips), empty
// otherwise; `realigned` the clips realigned to their best haplotypes with
// the reads they own. Made by the assembly step (on the pool when the task
// runs there) or at calling.
struct RegionScores {
  virtual ~RegionScores() = default;
  std::vector<ReadClip> clips;
  std::vector<ReadClip> prepared;
  std::vector<Allele> haps;
  std::vector<double> M;
  std::vector<ReadClip> realigned;
  std::vector<std::unique_ptr<RealignedRead>> owned;
  std::vector<double> summed;  // storage of the row merge
  std::vector<ReadClip> mateClips;  // the mates paired clips point to
  size_t usable = 0;
  bool ready = false;          // scored
  bool variantsBuilt = false;  // the haplotype events are in the map already
  bool split = false;          // rows were merged from split pieces

  // The clips behind the reference model of the call region.
  const std::vector<ReadClip>& scoredClips() const { return prepared.empty() ? clips : prepared; }

  // Frees the realigned reads and clears the marks when a region's calling
  // ends, on every way out.
  struct Release {
    RegionScores& s;
    ~Release() {
      s.owned.clear();
      s.ready = false;
      s.variantsBuilt = false;
    }
  };
};

class RegionCaller : public ActiveRegionEngine {
 public:
  // What region calling reads of the caller's options.
  struct CallParams {
    int32_t phmmChunkSize = 1000;
    int32_t minMapQual = 20;
    int32_t maxAltAlleles = 0;
    int32_t phasing = -1;
    uint32_t exclusionMask = 0x10000;  // tested against Read::flagWord()
    int32_t flushMargin = 100;         // haplotype BAM flushed up to R.start - flushMargin
    uint8_t outputAssembleMetric = 0;
    bool graphPhaser = false;       // GraphPhaser instead of BuggyPhaser
    bool callWithoutReads = false;  // given mode calls a region without usable reads
    // Realignment's best haplotype: below 0 the first one unless a later one
    // is larger; otherwise, from minus infinity, a haplotype must exceed the
    // best by more than this margin (a read whose likelihoods are all minus
    // infinity is not realigned).
    double realignMargin = -1.0;
    // >= 0: the call clips pair overlapping mates (quality caps 20, this
    // value where the mates disagree, 20 for indels) instead of linking.
    int32_t callMateCap = -1;
    int32_t mnpGap = 0;          // a haplotype's mismatches this close form one event
    bool spanEvents = false;     // entries (one REF base, empty ALT) at the loci a deletion or MNP spans
    int32_t realignRule = 0;     // RealignRule
    // Haplotype BAM: only realigned reads that fit a haplotype (status bit 2)
    // are written realigned with their quality; the others as they were,
    // with H -1 and quality 0.
    bool hapBamFitOnly = false;
    // Added to the calling-region start in the debug lines "+contig:s-e"
    // and "CHUNK contig:s-e" of the pair-HMM step (1: 1-based, 0: 0-based).
    int32_t plusLineBase = 1;
    int32_t chunkLineBase = 1;
  };
  // How reads are realigned to their best haplotype.
  enum RealignRule : int32_t {
    kRealignGermline = 0,  // 200/-150/-260/-11, first best, every CIGAR left-aligned, edge I as S
    kRealignSomatic = 1,   // 10/-15/-30/-5, simpler near-best haplotypes win, hard clips outside the clip
  };

  // The settings of a caller's parameter block (the fields both callers'
  // blocks share by name); mask is its read exclusion mask.
  template <class P>
  static RegionParams regionSettings(const P& p, uint32_t mask) {
    RegionParams r;
    r.regionExtension = p.regionExtension;
    r.maxRegionSize = p.maxRegionSize;
    r.assembleQlen = p.assembleQlen;
    r.resampleReadLen = p.resampleReadLen;
    r.minMapQual = p.minMapQual;
    r.minBaseQual = p.minBaseQual;
    r.ploidy = p.ploidy;
    r.readFlagMask = p.readFlagMask;
    r.readClipFlags = p.readClipFlags;
    r.refModelMask = mask;
    return r;
  }
  template <class P>
  static CallParams callSettings(const P& p, uint32_t mask) {
    CallParams c;
    c.phmmChunkSize = p.phmmChunkSize;
    c.minMapQual = p.minMapQual;
    c.maxAltAlleles = p.maxAltAlleles;
    c.phasing = p.phasing;
    c.exclusionMask = mask;
    c.flushMargin = p.regionExtension;
    c.outputAssembleMetric = p.outputAssembleMetric;
    return c;
  }
  // The reference haplotype among haps (assertion "ref != 0").
  static const Haplotype* referenceOf(const std::vector<const Haplotype*>& haps);

  RegionCaller(const AlgoContext& ctx, VariantCallAlgo* algo, const RegionParams& rp, const CallParams& cp,
               const PloidyLikelihoodTable* table, const PairHMM* hmm, const HapBamWriter* writer,
               const std::string& bamPath);
  ~RegionCaller() override;

  // Opens the engine's haplotype BAM part.
  void init() override;
  // Decodes the reads' bases and BI/BD values on the engine's thread.
  void prepareTask(RegionTask* task) override;
  // The base's done, the haplotype BAM part closed, both and the statistics
  // into r (which is returned).
  Algo::Result* finish(RegionCallResult* r);

  // Region calling of one assembled piece with haplotypes; scored is the
  // task's scores (scored in the assembly step when ready) or null.
  void callHaplotypes(const Interval& R, const Interval& K, const Interval& E,
                      const std::vector<const Haplotype*>& haps, std::vector<ReadClip>& taskClips,
                      const std::list<Read*>& reads, VarMap& map, RegionScores& scored);
  // The events of the haplotypes into map (ref: the bases of [refStart,
  // refEnd)). In given mode only at the positions already in the map,
  // unless allEvents. Thread-safe.
  void buildVariants(const std::vector<const Haplotype*>& haps, VarMap& map, const char* ref, Locus refStart,
                     Locus refEnd, bool allEvents = false) const;
  // Fills s for the haplotypes over K and E (thread-safe: touches only s and
  // read-only engine state). ref holds the bases of [refStart, refEnd), map
  // the region's candidate alleles (null when not known yet).
  void scoreRegion(const Interval& K, const Interval& E, const std::vector<const Haplotype*>& haps,
                   const std::list<Read*>& reads, const VarMap* map, const char* ref, Locus refStart,
                   Locus refEnd, RegionScores& s) const;
  void scoreRegion(const Interval& K, const Interval& E, const std::vector<const Haplotype*>& haps,
                   const std::list<Read*>& reads, RegionScores& s) const {
    scoreRegion(K, E, haps, reads, nullptr, nullptr, 0, 0, s);
  }

  // Which alleles of a site stay when it has more than maxAlt alternates:
  // sums[0] is the reference's (0), sums[a] the summed read likelihoods of
  // alternate a; keep[a] 0 drops it. Alleles above the value at rank
  // maxAlt + 1 stay, then the first of those equal to it while slots last.
  static void selectAlternates(const std::vector<double>& sums, int maxAlt, std::vector<char>& keep);
  // Where the overhang-clipping aligner with these weights must place the
  // read bases: the offset of their last exact occurrence in the haplotype,
  // or -1 when that cannot be told without aligning.
  static int exactPlacement(const char* hap, int hapLen, const char* bases, int len,
                            const SMITHWATERMAN::Parameters& params);
  // Realigns clips [first, last) to their best haplotypes (rows of M).
  static void realignReadChunk(const std::vector<const Haplotype*>& haps, const std::vector<double>& M,
                               const Haplotype* ref, std::vector<ReadClip>& clips, unsigned first, unsigned last,
                               int debug, std::vector<std::unique_ptr<RealignedRead>>& owned,
                               double margin = -1.0, int rule = kRealignGermline);
  // The pair-HMM tasks of R clips by H haplotypes: split only when
  // 0 < chunk < R x H (as a 32-bit value) and there is a pool, into runs of
  // ceil(chunk / H) clips; empty: one call.
  static void chunkPlan(size_t R, size_t H, int32_t chunk, bool pool, std::vector<std::pair<unsigned, unsigned>>& out);
  // Runs the jobs on the pool (inline without one), helping it before each
  // wait; after all have finished, the first failure in submission order
  // is rethrown.
  static void runTasks(thread_coop* pool, std::vector<std::function<void()>>& jobs);
  // The best haplotype of a likelihood row of H values by the rule of
  // margin (CallParams::realignMargin); -1 when none.
  static int bestHaplotype(const double* row, size_t H, double margin);
  // The haplotype a row of H cells realigns to under kRealignSomatic:
  // the best (later cells win only by more than 0.0001); when the second
  // best lies within 0.2 of it, any haplotype within 0.2 whose simplicity is
  // strictly larger replaces the choice (in index order).
  static size_t somaticChoice(const double* row, size_t H, const std::vector<int>& simplicity);
  // A haplotype's simplicity: 1 for the reference, plus 1 minus its CIGAR
  // element count (the reference flag alone without a CIGAR).
  static int simplicity(const Haplotype& h);
  // The somatic CIGAR finish: a leading D removed (its length returned: the
  // start moves by it), hard clips for the read bases before soff and from
  // eoff to readLength.
  static int finishSomaticCigar(Cigar& cigar, int soff, int eoff, int readLength);
  // The phaser of a region (null: no phasing).
  std::unique_ptr<Phaser> newPhaser(int numHaps, int refHap);

  CallParams cp;
  const PairHMM* hmm;
  std::unique_ptr<HapBamWriter> hapBam;  // the engine's copy, or null
  std::string bamPath, bamPart;
  AssembleMetric metric;

 protected:
  // Whether the pair-HMM scores a clip (default: more than 9 bases, mapping
  // quality at least minMapQual, no bit of the exclusion mask).
  virtual bool clipUsable(const ReadClip& c) const;
  // The map word of a haplotype event (VarEntry::kind*), -1 to skip it.
  virtual int64_t eventWord(const Event& e) const;
  // The clips of the clip region E into s.clips (and s.prepared when the
  // pair-HMM scores other clips); may set flags of s.haps.
  virtual void prepareClips(const Interval& E, const std::vector<const Haplotype*>& haps,
                            const std::list<Read*>& reads, const VarMap* map, const char* ref, Locus refStart,
                            Locus refEnd, RegionScores& s) const;
  // After the pair-HMM: rows of s.prepared into rows of s.clips (K: the
  // call region, for debug output).
  virtual void mergeRows(const Interval&, const std::vector<const Haplotype*>&, RegionScores&) const {}
  // Debug lines before the pair-HMM of K's n scored clips (level: K's
  // debug level; chunks: the pool tasks, 0 when not chunked). Default: with
  // bit 3 the "+" line and, when chunked, the CHUNK line.
  virtual void scoringDebug(const Interval& K, const std::vector<ReadClip>& scored, const RegionScores& s, size_t H,
                            size_t chunks, int level) const;
  // Clips (rows of s.clips) that take no part in the site [p, p + u): true
  // when drop (sized to the clips) marks some. lengthChange: some
  // alternate's length differs from u.
  virtual bool siteExclusions(const RegionScores&, Locus, int, bool, std::vector<char>&) const { return false; }
  // The BNDHAP value of breakend alternate a (allele index, REF 0; the
  // site's A alleles are in alts, alleleHaps and alleleLL).
  virtual void breakendHapValue(const RegionScores&, const std::vector<const Haplotype*>&, size_t, size_t,
                                std::string& out) const {
    out = ".";
  }
  // The engine's record hook: adds the pending BNDHAP values to a site.
  void writeRecord(VariantContext& r) override;

  // Per-call storage, reused.
  RegionScores inlineScores;
  std::vector<Allele> alts;
  std::vector<std::vector<int>> alleleHaps;
  std::vector<double> alleleLL;
  std::vector<double> sums;
  std::vector<GenotypeLikelihoods> gls;
  std::string alleleBuf;
  std::vector<ReadClip> sideClips;
  GenotypeIndex gi;
  std::vector<std::string> bndHaps;
  std::vector<char> dropClip;
  bool pendingBndHap = false;

 public:
  // The haplotype and read records of a scored region (flushed first up to
  // R.start - flushMargin).
  void writeHapBam(const Interval& R, const Interval& K, const std::vector<const Haplotype*>& haps,
                   const RegionScores& s, size_t H, const std::vector<int>* status = nullptr);
};
