// The working block of one phasing region: reads assigned to two
// haplotypes by weighted mismatches, the high-confidence event range grown
// outward, the events' alleles re-called from the phased reads, and the
// phase block with its per-locus regions made from it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "algo/phaser/PhaserEvents.h"
#include "algo/phaser/VariantPhaser.h"

class FAHandle;
class Read;

namespace PHASER {

constexpr uint8_t EVT_POOR = 8;
constexpr uint8_t EVT_BIAS = 16;
constexpr uint8_t EVT_NODEPTH = 128;
constexpr uint8_t EVT_MASK = EVT_POOR | EVT_BIAS | EVT_NODEPTH;
constexpr uint8_t READ_POOR = 1;
constexpr uint8_t READ_DONE = 2;

// The allele that a read carries at a variant, by realignment: each
// allele's haplotype over a window of the reference that holds the stretch
// where the alleles differ (with a repeat they slide along, all of it) and
// 12 bases on each side, against the read's bases over the window; the read
// carries the allele at the smallest edit distance when no other is as
// near. At long reads' error rates the bases that an alignment lays over an
// indel's REF span seldom spell the allele exactly (an error inside an
// inserted sequence, an indel laid elsewhere in its repeat), and a deletion
// in a homopolymer beside an SNV can be laid so that the SNV shows the
// other allele.
class AlleleWindow {
 public:
  // False when the variant cannot be realigned (a symbolic or long allele,
  // REF not the reference there).
  bool make(FAHandle* reference, const char* contig, Locus pos, const std::string& ref,
            const std::vector<std::string>& alts);
  // The allele index (0 REF, k alts[k - 1]) a read carries, or -1 (not over
  // the whole window, or two alleles as near).
  int nearest(const Read& rd);

 private:
  static constexpr size_t kMaxAllele = 1000;
  static constexpr Locus kReach = 300;  // reference fetched on each side
  static constexpr size_t kFlank = 12;
  static bool plain(const std::string& s);

  Locus from = 0, begin = 0, end = 0;
  std::string ref;
  std::vector<std::string> haps;
  std::vector<size_t> work;
};

// Reads with an insertion or deletion within this many loci of an SNV get
// their base there from realignment (N when no allele is nearest).
constexpr Locus kSnvIndelReach = 12;
void realignSnvsNearIndels(FAHandle* reference, const char* contig, const std::deque<SNPEvent>& evts,
                           std::vector<ReadEvtThread>& threads);

// Alleles called for one event from the phased reads' base weights.
struct Evidence {
  uint8_t flags = 0;
  int a0 = 0, a1 = 0;
  double w0 = 0, w1 = 0;  // weights of the two called bases
};
// depth: the phased reads with a base at the event per haplotype (0: not
// known, the plain share and bias tests; known, a few dissenting reads are
// tolerated and a weak haplotype whose reads all show an allele of their own
// is no bias).
Evidence callEvidence(const SNPEvent& ev, const std::array<std::array<double, 5>, 2>& baseWt,
                      const std::pair<double, double>& totWt, const std::pair<int, int>& depth = {0, 0});

// A biased call of an input SNV whose reads (two or more, update checks
// that every read with a base there is phased) all lie on one haplotype and
// all show one allele of the heterozygous call (the other haplotype's reads
// cut short at an SV or a contig's end) gives the other haplotype the
// call's other allele.
void oneSided(const SNPEvent& ev, const std::array<std::array<double, 5>, 2>& baseWt,
              const std::pair<double, double>& totWt, const std::pair<int, int>& depth, Evidence& r);

// Phase of one read from its two mismatch sums: the strict rules (final
// false) or the final rules. *poor is set for a poor read.
// The strict phase margin is one Q30 base's weight (1000); a read whose
// bases that tell the haplotypes apart are all of low quality (below Q27,
// as every base of many ONT and CLR files is Q20) needs a margin of
// kLowQualSites of its best such base instead (top: that base's weight), so
// that its alleles, read clearly at a few sites, phase it.
constexpr double kLowQualSites = 2;
int strictPhase(double m0, double m1, bool* poor, double top = qualInvError[40]);
int finalPhase(double m0, double m1, int length, int64_t events, bool* poor);

class EvtPhaseBlock {
 public:
  int s = 0, e = 0, ext_s = 0, ext_e = 0, hc_s = 0, hc_e = 0;
  std::vector<std::vector<int>> haps{2};
  std::vector<uint8_t> evt_flags;
  std::vector<int> read_phase;
  std::vector<uint8_t> read_flags;
  std::vector<double> read_weight;
  std::vector<std::pair<int, int>> evt_depth;
  std::vector<std::pair<double, double>> evt_wt;
  std::vector<std::array<std::array<double, 5>, 2>> evt_base_wt;

  void extend(const std::deque<SNPEvent>& evts, const std::vector<ReadEvtThread>& reads,
              const std::vector<std::vector<int>>& haps);
  void update(const std::deque<SNPEvent>& evts, const std::vector<ReadEvtThread>& reads);
  void generatePhaseBlock(const VariantPhaser::Param& param, const char* contig, const std::list<Read*>& reads,
                          const std::deque<SNPEvent>& evts, const std::deque<INDELEvent>& indels,
                          const std::vector<ReadEvtThread>& threads, const ReadVariantTracker& tracker,
                          VariantPhaser::PhaseBlock& pb, VariantPhaser::RegionList& regions,
                          FAHandle* reference = nullptr) const;
  // A block of a region that holds some of the region's ranges only (the
  // others unlinked to them): its extended event range [ext_s, ext_e) is
  // its part of the region.
  bool part = false;
  void trimToHc();
  // Whether a read's events reach the block's part of a region of n events
  // (every read does for a block of the whole region); only such reads give
  // the phase block its read span and read scores.
  bool reaches(const ReadEvtThread& t, int n) const;
  void dump(FILE* out) const;
  // The trace of the debug switch: one line per input SNV of the region that
  // the block leaves unphased, with the rule that lost it (rule, or from the
  // event's flags) and the strict outcome of the reads over it.
  void traceUnphased(const char* contig, const std::deque<SNPEvent>& evts, const std::vector<ReadEvtThread>& reads,
                     const char* rule = nullptr, int from = 0, int to = -1) const;
  // Per read, the strict outcome of update's first pass (kept with the
  // trace only).
  enum : uint8_t { STRICT_NONE, STRICT_PHASED, STRICT_MARGIN, STRICT_CAP, STRICT_MIXED };
  std::vector<uint8_t> strict_outcome;

  // Mismatch sums of one read over events [a, b) (skipping unusable events
  // when skipMasked).
  void mismatches(const std::deque<SNPEvent>& evts, const ReadEvtThread& t, int64_t a, int64_t b, bool skipMasked,
                  double& m0, double& m1, double* top = nullptr) const;

 private:
  void scoreRead(const std::deque<SNPEvent>& evts, const ReadEvtThread& t, size_t r, int64_t a, int64_t b,
                 bool final);
  void tally(const std::vector<ReadEvtThread>& reads);
  // The biased or uncovered events of update's strict calls called again
  // with the reads that only the strict mismatch cap left out (read index,
  // weight: positive for haplotype 0, negative for haplotype 1).
  void recallWithCappedReads(const std::deque<SNPEvent>& evts, const std::vector<ReadEvtThread>& reads,
                             const std::vector<std::pair<size_t, double>>& capped);
};

// The link between the combined block of a region and its next range's
// block: the phased reads both share, weighed by the smaller weight, vote
// to keep or to flip the combined block's haplotypes; a minority of 5% or
// more (or no shared read) makes the link poor and cuts both blocks back
// to their cores. The next block's haplotypes and read phases are then
// merged in, and the combined block takes over its end.
struct BlockLink {
  double k_wt = 0, f_wt = 0;
  bool flip = false, poor = false;
};
BlockLink chainBlock(EvtPhaseBlock& combined, EvtPhaseBlock& next);
// The two sums of chainBlock alone, nothing changed: both 0 when no phased
// read links the two blocks.
BlockLink linkWeights(const EvtPhaseBlock& combined, const EvtPhaseBlock& next);

}  // namespace PHASER
