// The repeat-aware UMI error model: packed repeat keys, the stutter
// simulator that predicts by pair-HMM how often a repeat is read with each
// copy number under given gap-quality caps, and the model that turns the
// repeat counts of LocusRepeatCount (UmiLocusStat.h, counting operations in
// UmiRepeatModel.cpp) into per-repeat caps and observed frequencies.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/umi/UmiLocusStat.h"
#include "algo/vcall/PairHMM.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"

struct UMIModelParam;

namespace UMI_MODEL {

// Repeat key fields: copies in bits 0-7, unit length in bits 8-11, unit
// base k (A 0, C 1, G 2, T 3) in bits 12 + 2k, at most ten bases.
inline int repeatCopies(RepeatCount key) { return static_cast<int>(key & 0xFF); }
inline int repeatUnitLength(RepeatCount key) { return static_cast<int>((key >> 8) & 0xF); }
// The key of `copies` copies of unit[0, length); 0 when a base is not one
// of upper-case A, C, G, T, or when the unit is longer than ten bases or
// copies is outside 1..255 (such keys would not be faithful).
RepeatCount encodeRepeat(const char* unit, int length, int copies);
// The unit text of a key (bases past the tenth as 'A').
std::string repeatUnit(RepeatCount key);

// A simulated read: bases and qualities not owned.
class SimRead : public Read {
 public:
  SimRead() = default;
  SimRead(const SimRead&) = default;
  SimRead& operator=(const SimRead&) = default;
  ~SimRead() override;
};

// Predicted copy-number frequencies of one repeat (unit, true copies) over
// the observed copies minCopies..maxCopies: each copy number is a read
// "012345" + unit x c + "543210" of quality 40 scored by pair-HMM against
// the true haplotype.
class RepeatStutterSimulator {
 public:
  // Requires minCopies <= refCopies <= maxCopies.
  RepeatStutterSimulator(const std::string& unit, int refCopies, int minCopies, int maxCopies);
  RepeatStutterSimulator(const RepeatStutterSimulator&) = delete;
  RepeatStutterSimulator& operator=(const RepeatStutterSimulator&) = delete;

  // out[k]: the probability of reading minCopies + k copies with gaps capped
  // at the two qualities. False (nothing computed) when a cap is outside
  // [10, 254].
  bool predict(int insQualCap, int delQualCap, std::vector<double>& out);
  // Moves the caps one unit at a time to the best neighbour while it
  // improves the score by more than a relative 1e-5; observed holds
  // maxCopies - minCopies + 1 frequencies.
  void fitCaps(int& insQualCap, int& delQualCap, const double* observed);
  // Squared differences of predicted and observed frequencies, the
  // reference copy number left out.
  double score(const std::vector<double>& predicted, const double* observed) const;

  PairHMM hmm;
  std::string unit;
  std::string quals;
  int32_t refCopies, minCopies, maxCopies;
  int32_t debug = 0;
  std::vector<std::string> haplotypes;  // copies minCopies..maxCopies
  std::vector<Allele> alleles;          // the true haplotype
  std::vector<SimRead> reads;
  std::vector<ReadClip> clips;

 private:
  std::vector<double> trial;
};

// Per repeat key with enough one-unit stutter on both sides: pair-HMM gap
// caps and the observed log10 frequencies of each copy number.
class UMIRepeatErrorModel {
 public:
  struct Entry {
    int32_t insQualCap = 0;
    int32_t delQualCap = 0;
    std::vector<double> freqs;  // 3 x copies values; 0 where nothing is stored
  };

  explicit UMIRepeatErrorModel(const UMIModelParam* settings) : settings(settings) {}

  // Filters, pools equivalent units (rotations and reverse complements) and
  // fits the table; writes the filtered histograms to repeat_detail +
  // ".filter" when repeat_detail is set (RuntimeError on failure).
  void build(const std::map<uint32_t, RepeatHistogram>& histograms);
  // The table as text, one line per key in ascending order.
  bool writeCounts(FILE* out) const;
  // Writes the table to path, put in place when complete (RuntimeError
  // "Failed to open ..." / "Failed to write to ...").
  void save(const std::string& path) const;

  // The histograms whose mode lies at the key's copy number with a
  // runner-up at most one copy away and at most 1/minDecay of the mode.
  static std::map<uint32_t, RepeatHistogram> filterHistograms(const std::map<uint32_t, RepeatHistogram>& histograms,
                                                              double minDecay);
  // Closed-form start caps of unit length U, copies S and window total X
  // from the counts at S - 1 and S + 1; false (caps 45 and 45) when the
  // iteration does not settle in 100 rounds.
  static bool startCaps(const std::vector<uint32_t>& h, int U, int S, double X, int& insQualCap, int& delQualCap);
  // The smallest of a unit's rotations and of its reverse complement's
  // rotations, and all of those strings.
  static std::string canonicalUnit(const std::string& unit, std::vector<std::string>* variants);

  const UMIModelParam* settings;
  std::map<uint32_t, Entry> table;
};

}  // namespace UMI_MODEL
