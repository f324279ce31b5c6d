// Per-locus genotype likelihoods built from the read bases before assembly:
// the activity that drives active-region detection and, in gVCF mode, the
// reference model behind the reference blocks.
//
// PloidyLikelihoodTable: per base quality, the log10 probability of seeing
// the reference base at a locus whose genotype carries j non-reference
// copies (entry j of the row); read backwards, of seeing another base.
// Rows 0-255 by quality, row 256 a fixed quality-45 indel row, rows 257-512
// the activity rows (the rows 0-255 again, or diploid rows for ploidy 1).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "algo/vcalgo/VariantCallAlgo.h"
#include "readdata/locus.h"

class Read;

class PloidyLikelihoodTable {
 public:
  static constexpr int kIndelRow = 256;
  static constexpr int kActivityRow = 257;

  // (Re)builds the rows for ploidy P >= 1.
  void buildPloidyTable(int P);
  const double* row(int i) const { return rows[size_t(i)]; }

  int ploidy = 0;
  std::vector<double> values;  // (P + 1) x 257, then 256 x 3 for P = 1
  std::array<const double*, 513> rows{};
};

// The locus buffers of one engine and the two accumulations over them.
class LocusLikelihoods {
 public:
  static constexpr uint32_t kEvidence = 0x80000000u;  // coverage word: non-reference evidence
  static constexpr uint32_t kCountMask = 0x7FFFFFFFu;

  // nSamples output samples; sampleToColumn maps a read's sample index to
  // its output slot (-1 none).
  LocusLikelihoods(const PloidyLikelihoodTable* table, int nSamples, const std::vector<int>* sampleToColumn,
                   int minMapQual, int minBaseQual);

  // Sizes the buffers for n loci with G genotype columns (G + 1 values per
  // locus and sample) and zeroes them. Capacity only grows.
  void prepareLoci(size_t n, int G);
  // Activity likelihoods of [first, end) (G = max(P, 2)); reference holds
  // the bases of [first, end).
  void accumulateActivity(Locus first, Locus end, const char* reference, const std::vector<Read*>& reads);
  // Reference-model likelihoods (G = P) of [start, end) from read clips;
  // loci indexed from origin; reference holds the bases of [origin,
  // windowEnd). Reads with a flag word bit (extended flags << 16 | SAM flag)
  // in readMask are left out. Each locus is then capped by the confidence
  // of m quality-45 reference reads, m = min(informative reads of its
  // sample, 40): reads that a shift of up to maxShift bases does not
  // explain as well.
  void accumulateReference(Locus start, Locus end, Locus origin, Locus windowEnd, const char* reference,
                           const std::vector<ReadClip>& clips, int minQual, int maxShift, uint32_t readMask);
  // Per locus of [first, end) (inside the accumulated loci; outputs indexed
  // from first): the probability that it holds a variant
  // (-QUAL or -0.0 when it does not pass) and the soft-clip extension.
  void activityProbabilities(VariantCallAlgo::Engine& engine, Locus first, Locus end, const char* reference,
                             double* probability, int* extension);

  double* likelihoods(size_t sample, size_t locus) { return area + (sample * loci + locus) * size_t(G + 1); }
  uint32_t* coverage = nullptr;  // per locus
  uint32_t* counter = nullptr;   // per sample and locus: soft-clip count (sample 0) / informative reads
  double* mean = nullptr;        // per locus: soft-clip mean

  // Settings of the Ferrovar caller; the defaults keep the behaviour above.
  // activeMetric: the value of a passing locus, 0 1 - 10^(-QUAL/10), 2 the
  // phred-scaled likelihood of no alternate per read, any other QUAL.
  // largeIndel > 0: a deletion longer than it adds activity only on its
  // first and last (largeIndel + 1) / 2 loci, and a clip cut by large-indel
  // clipping adds reference evidence only inside [s0, e0).
  int activeMetric = 0;
  int largeIndel = 0;

  const PloidyLikelihoodTable* table;
  int nSamples;
  const std::vector<int>* sampleToColumn;
  int minMapQual, minBaseQual;
  size_t loci = 0;
  int G = 0;
  Locus origin = 0;  // locus of buffer entry 0 (the accumulation's first)

 private:
  int slotOf(const Read& r) const;
  // Adds a row forwards (reference evidence) or backwards.
  void addRow(double* lik, const double* row, bool reversed) const;

  std::vector<double> store;
  double* area = nullptr;
  void referenceStretch(int slot, const ReadClip& c, const uint8_t* bases, Locus ls, Locus le, int32_t o0,
                        bool indelBefore, bool indelAfter, Locus windowEnd, const char* reference, int minQual,
                        int maxShift);

  std::vector<GenotypeLikelihoods> gls;  // reused per locus
  std::vector<int> sums;                 // shifted suffix sums, reused
};
