// Read likelihoods by pair hidden Markov model.
//
// A PairHMM scores read windows (ReadClip) against alleles or candidate
// haplotypes (Allele): log10 P(read | allele), summed over every alignment
// of the whole read that starts anywhere on the allele. It owns one
// gap-penalty model (PairHMMModel.h), which turns each read into per-position
// probabilities and post-processes each read's row of results, and it runs
// the kernels (PairHMMEngine.h) on engines that belong to the calling
// thread: a main engine, by default the vectorised single-precision one,
// and a double-precision twin that rescoring results too small for single
// precision.
//
// The environment variable `phmm` names the main engine ("drh", "frh",
// "dhr", "fhr", "drhneon", "frhneon", "dhrneon", "fhrneon"; "fhrneon" when
// unset). The first PairHMM built checks the name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/saturate.h"

struct Allele;
struct ReadClip;

// Marks in the first entry of a row of read likelihoods: a read the caller
// left out of genotyping (the negative NaN, bit pattern 0xfff8000000000000)
// and a read left unscored or judged poorly modelled (the positive NaN).
// Tell them apart with std::signbit.
inline constexpr double kExcludedRow = negative_nan<double>();
inline constexpr double kUnscoredRow = positive_nan<double>();

class PairHMM {
 public:
  class Engine;
  class Model;

  // IndelModel with these two qualities. Note the uint8_t arguments: two
  // int arguments select the tumor/normal constructor.
  PairHMM(uint8_t gapOpenQual, uint8_t gapContQual);
  // HaploModel; PCR indel model code 0 none, 1 hostile, 2 aggressive,
  // 3 conservative.
  explicit PairHMM(int pcrIndelModel);
  // HaploModel with the calibration table of a PCR indel model file.
  explicit PairHMM(const char* pcrIndelModelFile);
  // TumorNormalModel: reads of sample normalSampleIndex go to the normal
  // side (base qualities capped at 60), all others to the tumor side.
  PairHMM(int pcrIndelModel, int normalSampleIndex);
  PairHMM(const char* pcrIndelModelFile, int normalSampleIndex);
  virtual ~PairHMM();
  PairHMM(const PairHMM&) = delete;
  PairHMM& operator=(const PairHMM&) = delete;

  // Applies the keys the model knows; false when any value was refused
  // (each refusal is printed to standard error).
  bool setParams(const std::map<std::string, double>& params);
  // The same, refusing (with a message) keys the model does not know.
  bool setKnownParams(const std::map<std::string, double>& params);

  // "key=value,..." into a map, for setParams: false on an item without
  // '=' and a value, or a value that is not entirely a decimal number; a
  // later key replaces an earlier one, and a comma after the last item is
  // accepted.
  static bool parseParams(const std::string& text, std::map<std::string, double>& out);
  // The phmm_param option of a caller: nothing when text is empty, else
  // parseParams and setParams, with InvalidArgument "<who>: invalid
  // phmm_param format TEXT" or "<who>: invalid phmm_param settings TEXT".
  void applyParamOption(const std::string& text, const std::string& who);

  const Model& model() const { return *model_; }

  // Scores reads[first .. last) against every allele into
  // out[r * alleles.size() + a]. A row whose first value is NaN on entry is
  // skipped and left as it is; a row whose first value is NaN on return
  // belongs to a read the model judged poorly explained. debug < 0 prints
  // everything, k > 0 the cell k - 1 (row-major), 0 nothing. Calls for
  // disjoint read ranges may run at once on different threads.
  static void computeLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                 const std::vector<Allele>& alleles, double* out, unsigned first, unsigned last,
                                 int debug);

 private:
  explicit PairHMM(std::unique_ptr<Model> model);
  std::unique_ptr<Model> model_;
};

// One pair-HMM kernel with its matrices, kept between calls so that the
// columns a haplotype shares with the previous one are not recomputed.
class PairHMM::Engine {
 public:
  Engine() = default;
  // Sizes the engine for a batch: reads of at most maxRead bases against
  // haplotypes of at most maxHap bases, scratchBytes of model scratch.
  virtual void initialize(int maxRead, int maxHap, int scratchBytes);
  // Per-read-position probabilities from the Phred qualities; position 0
  // starts a new read (the haplotype cache is forgotten).
  virtual void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                               uint8_t gapContQual) = 0;
  virtual ~Engine();
  // log10 P(read | haplotype); readLen <= maxRead, hapLen <= maxHap, and
  // the previous call's haplotype bases must still be readable.
  virtual double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) = 0;

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The model's scratch (scratchBytes as given to initialize).
  uint8_t* scratch() { return scratch_.data(); }
  int maxRead() const { return maxRead_; }
  int maxHap() const { return maxHap_; }

  // A new engine of that name, or null for an unknown name.
  static Engine* create(const char* name);
  // The eight names, comma separated, for messages.
  static const char* engineNames();
  // Creates the calling thread's engines from `phmm` unless it has them.
  static void initThreadEngines();
  // The calling thread's engines (null until initThreadEngines; the twin
  // is null for a double main engine).
  static Engine* threadEngine();
  static Engine* threadTwin();

 protected:
  std::vector<uint8_t> storage_;  // matrices and tables; grows, never shrinks
  std::vector<uint8_t> scratch_;
  int maxRead_ = 0;
  int maxHap_ = 0;
};
