// The per-locus activity evidence of the first-generation tumor/normal
// caller (VAzuvuvivoza) and of the small-variant detector that shares it.
//
// A step [start, start + n) of the walk is scored in three passes over the
// reads, each later pass visiting only the loci that survived the earlier
// tests:
//   1. tumor reference / non-reference counts and depth (every locus);
//   2. tumor log-likelihoods at allele fraction 0 and at the observed
//      fraction, at the loci of candidate list 1;
//   3. normal homozygous-reference and heterozygous log-likelihoods at the
//      loci of candidate list 2 (skipped with ignoreNormalLod).
// Every counted base and deletion uses the base quality 30 terms of the
// process-wide quality table (tnnovo::qualityTable, filled by
// tnnovo::fillTables() before any engine starts).
//
// An engine on the shared region core (ActiveRegionEngine) uses it as its
// activity hook: accumulateActivity -> compute(), activityProbabilities ->
// probabilities(), locusDepths -> depths().
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/locus.h"

class Read;

namespace vazu {

// One locus of the step.
struct LocusLod {
  int32_t tumorRef = 0, tumorAlt = 0;
  double tumorFrac = 0;
  double tumorNullLik = 0, tumorAltLik = 0, tumorLod = 0;
  double normalHomLik = 0, normalHetLik = 0, normalLod = 0;
  int32_t normalRef = 0, normalAlt = 0;
  int32_t depth = 0;
  // bit 0: a normal read covers the locus (pass 3); bits 1-16: the debug
  // level << 1 at loci inside a debug location.
  uint32_t marks = 0;
};

// Inactivity reasons; a locus is active when its word is 0.
enum : uint32_t {
  NON_ACGT_REF = 0x01,
  LOW_TUMOR_FRACTION = 0x02,
  LOW_TUMOR_LOD = 0x04,
  NO_TUMOR_COUNTS = 0x08,
  NORMAL_ARTIFACT = 0x10,
};

class LocusEvidence {
 public:
  struct Settings {
    int32_t minBaseQual = 10;
    int32_t minMapQual = 20;
    float minTumorAlleleFrac = 0.00001f;
    float minInitTumorLod = 4.0f;
    double minNormalLodActive = 1.0;
    int32_t maxNormalAltActive = 4;
    bool ignoreNormalLod = false;
    int32_t tumorIndex = -1;
    bool hasNormal = false;  // a normal sample name is set
  };

  LocusEvidence() = default;
  explicit LocusEvidence(const Settings& s) : settings(s) {}

  // All passes of one step: ref holds the n reference bases of [start,
  // start + n); reads are those of the step (already without the dropped
  // ones). contig names the step's contig for the debug locations
  // (vdzdebug, the dbgloc variable); their lines go to standard error.
  void compute(Locus start, Locus n, const char* ref, const std::vector<Read*>& reads, const char* contig = "");

  // The passes one by one (compute() runs them in order).
  void reset(Locus start, Locus n);
  void lociCalcSingleRead1(const char* ref, const std::vector<Read*>& reads);
  void selectCandidateLoci(const char* ref);
  void lociCalcSingleRead2(const char* ref, const std::vector<Read*>& reads);
  void applyTumorLod();
  void lociCalcSingleRead3(const char* ref, const std::vector<Read*>& reads);
  void checkNormal();

  // p[i] = 1.0 for a locus inside the mask whose reason word is 0, else 0;
  // all 0 when the step had no reads.
  void probabilities(const std::vector<char>& mask, bool anyReads, double* p) const;
  // The depth value of every locus (0 without reads).
  void depths(bool anyReads, std::vector<int>& out) const;
  // The debug summary lines of the step (level bit 6) for the masked loci.
  void printSummary(const char* contig, const std::vector<char>& mask) const;

  // Whether a read is a tumor read of the passes (tumor sample and mapping
  // quality at least minMapQual); any other sample is a normal read.
  bool isTumor(const Read& r) const;
  bool isNormal(const Read& r) const;

  Settings settings;
  Locus start = 0, n = 0;
  std::vector<LocusLod> lod;
  std::vector<uint32_t> reasons;
  // Candidate lists (locus order, closed by start + n) and their prefix
  // vectors (n + 1 counts of zero reason words below start + i).
  std::vector<Locus> list1, list2;
  std::vector<int32_t> prefix1, prefix2;

 private:
  // Pass 1 with the debug lines of the loci under locus debugging.
  void lociCalcSingleRead1Debug(const char* ref, const std::vector<Read*>& reads);
  // Work areas of a step, kept between steps: pass 1's counts, the upper-case
  // reference, pass 2's log terms per candidate locus.
  std::vector<int32_t> depthCount, refCount, altCount;
  std::vector<uint8_t> refUpper;
  std::vector<double> refTerm, altTerm;
  const char* contig = "";
  // Pass 1's walk: block(read, bases, quals, alignment, lo, hi) for each aligned or
  // deleted block of each tumor read, cut to the read's window [lo, hi)
  // within the step (lo >= hi when the block lies outside it).
  template <class F>
  void forTumorBlocks(const std::vector<Read*>& reads, F&& block) const;
  // A read's pass over the candidate loci of list (prefix: its counts).
  template <class F>
  void walkCandidates(const Read& r, const std::vector<Locus>& list, const std::vector<int32_t>& prefix,
                      const char* ref, F&& visit) const;
  void closeList(std::vector<Locus>& list, std::vector<int32_t>& prefix) const;
};

}  // namespace vazu
