// The tumor/normal locus evidence that decides where the haplotype-based
// somatic callers (DIdororediru2, Tolvane2) assemble: one pass over the reads
// of a window collects non-reference observations per locus (packed
// code << 16 | quality for the tumor, per-code counts and quality sums for the
// normal), the tumor log odds of the strongest code from the variational
// allele-fraction model, and the vetoes by the normal, a germline AF
// (tumor-only runs) and a panel of normals. The callers differ only in the
// settings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readdata/read.h"

class VCFCache;

namespace onco {

// Evidence of one sample at one locus.
struct LocusEvidence {
  int32_t depth = 0;
  int32_t altCount = 0;
  int32_t altQualSum = 0;
  int32_t qualSum = 0;  // base qualities of the aligned bases plus deletion qualities
  int32_t altClass = -1;
  double entropySum = 0, betaEntropy = 0, readSum = 0;
  // The tumor log odds in natural-log units.
  double logOdds() const { return entropySum + betaEntropy + readSum; }
};

class TumorNormalEvidence {
 public:
  // Inactivity reasons (only the low eight bits decide activity).
  enum : uint32_t {
    LOW_TUMOR_LOD = 0x04,
    NO_TUMOR_COVERAGE = 0x08,
    NORMAL_ARTIFACT = 0x10,
    GERMLINE_AF = 0x20,
    PON_SITE = 0x40,
  };
  static constexpr int kClasses = 6;
  static constexpr int kIndelClass = 5;

  struct Settings {
    int32_t tumorIndex = -1, normalIndex = -1;
    float minInitTumorLod = 2.0f;
    double maxGermlineAf = 0.01;
    bool callGermlineSites = false;
    bool callPonSites = false;
    // Mismatches of codes 0..3 get + 5.
    bool boostQuals = true;
    // A read base other than A, C, G, T keeps its own quality (else it is
    // capped at 20).
    bool otherBaseOwnQuality = false;
    // Whether collect adds up LocusEvidence::qualSum (a caller that never
    // asks depths for qualities may switch it off; it then stays 0).
    bool qualitySums = true;
  };

  Settings settings;
  std::vector<LocusEvidence> tumor, normal;
  std::vector<uint32_t> reasons;
  std::vector<std::vector<uint32_t>> items;      // tumor observations per locus: code << 16 | quality
  std::vector<int32_t> normalCount, normalQual;  // per locus and code

  // n fresh loci (storage reused).
  void reset(size_t n);
  // One step of a caller: reset, the panel and germline caches advanced over
  // [spanStart, end), then (with reads) collect and classify. ref holds the
  // reference bases from first on.
  void step(Locus first, Locus end, Locus spanStart, const char* ref, const std::vector<Read*>& reads,
            VCFCache* germline, const std::vector<std::unique_ptr<VCFCache>>& pons, bool print);
  // The observations of reads over [start, end); ref holds the reference
  // bases from start on.
  void collect(Locus start, Locus end, const char* ref, const std::vector<Read*>& reads);
  // The inactivity reasons of the loci from start on (after collect); with
  // print the per-locus lines go to standard error.
  void classify(Locus start, VCFCache* germline, const std::vector<std::unique_ptr<VCFCache>>& pons, bool print);
  // The activity of the n loci of a step: 1 where mask is set, the step had
  // reads and no low reason bit is set, else 0; extensions 0.
  void activity(size_t n, const std::vector<char>& mask, bool anyReads, double* probability, int* extension) const;
  // Tumor plus normal depth (or quality sum) of the n loci, 0 without reads.
  void depths(size_t n, bool anyReads, bool qualities, std::vector<int>& out) const;
  // The callable loci of [first, end) inside [shardStart, shardEnd): activity
  // not 0 or depth at least callableDepth.
  static uint64_t callableLoci(Locus first, Locus end, Locus shardStart, Locus shardEnd, const double* probability,
                               const int* depth, int32_t callableDepth);
  // The callable loci of a step's [first, end) inside [shardStart,
  // shardEnd) (after step): those of callableLoci, except that with a normal
  // sample a locus the tumor covers and the normal does not is never
  // callable; callable and normalUncovered (the loci the tumor covers
  // without a normal read) grow by their counts. Without a normal sample
  // the count is that of callableLoci.
  void countCallable(Locus first, Locus end, Locus shardStart, Locus shardEnd, const double* probability,
                     const int* depth, int32_t callableDepth, uint64_t& callable, uint64_t& normalUncovered) const;
  // The one line of a run whose normal left `bases` tumor-covered loci
  // without a read (nothing when bases is 0), on out.
  static void warnNormalUncovered(FILE* out, const std::string& algo, uint64_t bases);
  // Diagnostics: the pileup line of one read at locus ("name mapq base
  // quality R|N", a deletion as base D of quality 16), and the lines of the
  // tumor reads then the others under their titles. ref: the bases of
  // [start, end) from start on.
  void dumpPileupForRead(FILE* out, const char* ref, Locus start, Locus end, const Read& r, Locus locus) const;
  void dumpPileup(FILE* out, const char* ref, Locus start, Locus end, const std::vector<Read*>& reads,
                  Locus locus) const;
  // The walk window of a read: its aligned span without the adapter bases of
  // an insert below 101.
  static void readWindow(const Read& r, Locus& ws, Locus& we);

 private:
  // The loci [lo, hi) of collect's window of n loci from start: touches
  // only their entries (and reads only the shared arrays' sizes).
  void collectRange(Locus start, size_t n, Locus lo, Locus hi, const std::vector<Read*>& reads);

  std::vector<uint8_t> refUpper;  // collect's upper-case reference (storage reused)
  std::vector<int32_t> depthAcc, qualAcc;  // collect's tumor then other depths and quality sums (storage reused)
  std::vector<int32_t> runAcc;  // collect's depth differences of whole runs: tumor then other (storage reused)
};

}  // namespace onco
