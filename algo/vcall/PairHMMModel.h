// Gap-penalty models of the pair-HMM.
//
// A model turns one read window into the per-position qualities of an
// engine (base quality, insertion and deletion gap-open qualities, gap
// continuation) and, once the read has been scored against every allele,
// post-processes the read's row of log10 likelihoods.
//
//   IndelModel        gap opening from homopolymer run lengths (or the
//                     read's BI/BD values); the pileup genotyper's model.
//   HaploModel        BI/BD gap opening with caps, optionally lowered in
//                     repeats by an IndelQualModel; floors each row below
//                     its best allele and marks poorly explained reads.
//   TumorNormalModel  one HaploModel for the normal sample's reads and one
//                     for everyone else's.
//
// Parameters arrive as a map from key to value ("phmm_param" of the
// callers); see setParams of each model for its keys.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/PairHMM.h"

class PairHMM::Model {
 public:
  // Takes the keys the model knows; false when any of them was refused.
  virtual bool setParams(const std::map<std::string, double>& params) = 0;
  // Whether setParams takes the key.
  virtual bool knows(const std::string& key) const = 0;
  virtual ~Model();
  // Engine scratch bytes needed for a padded read of that length.
  virtual int scratchBytes(int paddedReadLength) const = 0;
  // Sets every read position on the engine; returns the read length used.
  virtual int prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const = 0;
  // Post-processes the read's row (refIndex -1 when there is no reference).
  virtual void finishRow(const ReadClip& clip, double* row, int nAlleles, int refIndex) const = 0;
};

// Lowers the gap-open qualities of read positions inside tandem repeats.
class IndelQualModel {
 public:
  virtual ~IndelQualModel();
  // unit: the unitLength bases of the repeat unit; repeatCount copies.
  virtual void adjust(const char* unit, int unitLength, int repeatCount, uint8_t* insQual,
                      uint8_t* delQual) const = 0;
};

// PCR slippage by repeat count alone: one table of 21 qualities.
class OriginalIndelQualModel : public IndelQualModel {
 public:
  OriginalIndelQualModel() = default;
  explicit OriginalIndelQualModel(double pcrErrorRate) { init(pcrErrorRate); }
  // entry k = max(10, round(40 - exp(k / (rate * pi)) + 1)).
  void init(double pcrErrorRate);
  void adjust(const char* unit, int unitLength, int repeatCount, uint8_t* insQual, uint8_t* delQual) const override;
  const std::vector<uint8_t>& table() const { return table_; }

 private:
  std::vector<uint8_t> table_;
};

// Per repeat unit and length, read from a PCR indel model file: lines
// "unit length insQual delQual", lengths increasing per unit; a row covers
// the lengths after the unit's previous row up to its own.
class IndelQualCalTable : public IndelQualModel {
 public:
  // Throws RuntimeError when the file cannot be read; reports and skips
  // malformed rows.
  explicit IndelQualCalTable(const char* path);
  void adjust(const char* unit, int unitLength, int repeatCount, uint8_t* insQual, uint8_t* delQual) const override;
  // Entry k: (insertion, deletion) quality for repeat length k + 1.
  const std::map<std::string, std::vector<std::pair<uint8_t, uint8_t>>>& entries() const { return table_; }

 private:
  std::map<std::string, std::vector<std::pair<uint8_t, uint8_t>>> table_;
};

class IndelModel : public PairHMM::Model {
 public:
  IndelModel(uint8_t gapOpen, uint8_t gapCont);
  // Keys: indelGOP (0..255, rebuilds the gap-open table), indelGCP (0..255).
  bool setParams(const std::map<std::string, double>& params) override;
  bool knows(const std::string& key) const override;
  int scratchBytes(int paddedReadLength) const override { return paddedReadLength; }
  int prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
  void finishRow(const ReadClip&, double*, int, int) const override {}

  // Gap-open quality by homopolymer run length (entries 0..19).
  const std::vector<uint8_t>& gapOpenTable() const { return gapOpenTable_; }

 private:
  void buildTable();

  std::vector<uint8_t> gapOpenTable_;
  uint8_t gapOpen_;
  uint8_t gapCont_;
};

class HaploModel : public PairHMM::Model {
 public:
  explicit HaploModel(std::unique_ptr<IndelQualModel> indelModel = nullptr);
  // Keys: insQualCap, delQualCap, constantGCP, mapQualCap, baseQualThresh
  // (0..255); log10MismapRate, maxErrorRatePerBase, maxErrorsForRead,
  // log10QualPerBase (real); filterPoorlyModeledRead, useSymmetricalCap
  // (32-bit integers).
  bool setParams(const std::map<std::string, double>& params) override;
  bool knows(const std::string& key) const override;
  int scratchBytes(int paddedReadLength) const override { return 4 * paddedReadLength; }
  int prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
  void finishRow(const ReadClip& clip, double* row, int nAlleles, int refIndex) const override;

  const IndelQualModel* indelQualModel() const { return indelModel_.get(); }

  // The repeat around read position p of bases[0 .. len): the unit is the
  // u bases after p; count is the number of its copies through p.
  static void repeatContext(const char* bases, int len, int p, int& unitLength, int& count);

 private:
  std::unique_ptr<IndelQualModel> indelModel_;
  uint8_t insQualCap_ = 255;
  uint8_t delQualCap_ = 255;
  uint8_t constantGCP_ = 10;
  uint8_t mapQualCap_ = 0;
  uint8_t baseQualThresh_ = 18;
  double log10MismapRate_ = -4.5;
  double maxErrorRatePerBase_ = 0.02;
  double maxErrorsForRead_ = 2.0;
  double log10QualPerBase_ = -4.0;
  int32_t filterPoorlyModeledRead_ = 1;
  int32_t useSymmetricalCap_ = 0;
};

class TumorNormalModel : public PairHMM::Model {
 public:
  TumorNormalModel(int normalSampleIndex, std::unique_ptr<IndelQualModel> tumorIndel,
                   std::unique_ptr<IndelQualModel> normalIndel);
  // The HaploModel keys, as "tumor:KEY", "normal:KEY" or plain KEY (both).
  bool setParams(const std::map<std::string, double>& params) override;
  bool knows(const std::string& key) const override;
  int scratchBytes(int paddedReadLength) const override { return 4 * paddedReadLength; }
  int prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
  void finishRow(const ReadClip& clip, double* row, int nAlleles, int refIndex) const override;

  const HaploModel& side(const ReadClip& clip) const;

 private:
  int32_t normalSampleIndex_;
  HaploModel tumor_;
  HaploModel normal_;
};
