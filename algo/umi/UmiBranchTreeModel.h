// UMI error models that see a family's reads as the leaves of a PCR
// branching tree: an amplification error on a branch is shared by every
// read below it, so one wrong value can appear in 1, 2, ... or all reads.
// Clade rates mu(c) give the probability of an error shared by exactly c
// reads (mu(c) beyond the vector is its last entry, mu(0) = 0).
//
// PCRAsBranchTreeBaseErrorModel scores the (base, quality) observations of
// a family at one column for the four candidate true bases;
// PCRAsBranchTreeIndelErrorModel scores indel length differences for the
// length classes. Both are built by setMu (directly or through load) and
// are read-only afterwards; their scratch is per thread.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/umi/UmiModel.h"

class thread_coop;

namespace UMI_MODEL {

// n! / (a! b! c! d!): exact from the factorial table for n <= 20, from
// log10 factorials above.
double multinomial(int n, int a, int b, int c, int d);
// b^n: repeated multiplication for 0 <= n <= 16, the library power above.
double ipow(int n, double b);

class PCRAsBranchTreeBaseErrorModel : public BaseErrorModel {
 public:
  PCRAsBranchTreeBaseErrorModel() { dim = 4; }
  ~PCRAsBranchTreeBaseErrorModel() override;

  // The rows of the lookup-table model at rate mu(1).
  const double* lookupOne(int base, int qual) const override { return pcrLookup->lookupOne(base, qual); }
  const double* lookupPair(int b1, int q1, int b2, int q2) const override {
    return pcrLookup->lookupPair(b1, q1, b2, q2);
  }
  // The family likelihood of the observations (lists of fewer than two:
  // each observation's row).
  void applyObsOne(const std::vector<ObsOne>& obs, double* lik) const override;
  // Column by column as applyObsOne; a unanimous column with the qualities
  // of the last unanimous one takes its factors again.
  void applyObsOneColumns(const ObsOne* obs, size_t stride, const uint32_t* counts, int n, double* lik,
                          size_t likStride, std::vector<ObsOne>& list) const override;
  // Pairs merged into one observation each (fewer than two pairs: their
  // pair rows), then the family likelihood.
  void applyObsPair(const std::vector<ObsPair>& obs, double* lik) const override;
  void applyObs(const std::vector<ObsOne>* one, const std::vector<ObsPair>* pair, double* lik) const override;
  // int32 n, then n doubles of clade rates; load rebuilds through setMu.
  bool save(FILE* f) const override;
  bool load(FILE* f) override;
  // Builds the two lookup models: at pcrRate, with its pair table when
  // withPairs, and at 0 (single rows only).
  void init(int mode, bool withPairs, double pcrRate) override;
  // Installs the clade rates and rebuilds every derived table.
  virtual void setMu(int mode, const double* values, int n);

  double muAt(int c) const;
  // One merged observation of an overlapping pair.
  ObsOne mergePair(const ObsPair& p) const;

  // A number no other set of tables had, renewed by setMu (the family
  // likelihoods remember results per thread under it).
  static uint64_t nextTableStamp();
  uint64_t tableStamp = nextTableStamp();
  double pcrRate = 1e-10;
  SimpleBaseErrorModelWithLookupTable* pcrLookup = nullptr;    // owned
  SimpleBaseErrorModelWithLookupTable* noPcrLookup = nullptr;  // owned
  uint8_t pairAgreeQual[256][256] = {};
  uint8_t pairDisagreeQual[256][256] = {};
  std::vector<double> mu;
  std::vector<double> logMu;
  std::vector<double> phredToProb;
  std::vector<double> keepPow;  // (1 - mu(1))^n for n below its size, built by setMu
  // Built by setMu, by quality byte (Q99 above 99; below 2 the entries 1,
  // 0, 1 that change nothing): 1 - e, e / 3 for sums, e / 3 for products;
  // mu(c) / 3 for c up to 256; keep(m) * (K + m - 1)! / m! for K = 1..4.
  static constexpr int kCladeTableSize = 192;
  struct QualTerms {
    double keep = 0, sum = 0, prod = 0;
  };
  QualTerms qualTerms[256];
  std::vector<double> muThird;
  double keptCladeTable[4][kCladeTableSize] = {};
  // Per family size n of a unanimous family: keep(n), mu(n) / 3 and
  // (1 - mu(1)) * 2 mu(n - 1) / 3.
  struct FamilyTerms {
    double kept = 0, third = 0, shared = 0;
  };
  static constexpr int kFamilyTableSize = 257;
  FamilyTerms familyTerms[kFamilyTableSize];

 private:
  double keep(int n) const;
  double keptCladeSlow(int K, int m) const;
  void applyMixedFamily(const std::vector<ObsOne>& obs, double* lik) const;
  // The two factors of the family obs[0, N) (first usable observation at
  // i0 < N) when it is unanimous: the family's base takes kept, any other
  // base rest; false for a mixed family.
  bool unanimousFactors(const ObsOne* obs, size_t N, size_t i0, double& kept, double& rest) const;
  void freeLookups();
};

class PCRAsBranchTreeIndelErrorModel : public IndelErrorModel {
 public:
  PCRAsBranchTreeIndelErrorModel() = default;

  // The family likelihood of length differences (fewer than two: each
  // observation's row).
  void applyObsOne(const std::vector<ObsOne>& obs, double* lik) const override;
  // Fewer than two pairs: their pair rows; else the pairs with equal
  // differences, as single observations.
  void applyObsPair(const std::vector<ObsPair>& obs, double* lik) const override;
  void applyObs(const std::vector<ObsOne>* one, const std::vector<ObsPair>* pair, double* lik) const override;
  // int32 maxLen, int32 n, n doubles; load refuses maxLen outside 0..127
  // and fewer than 2 values.
  bool save(FILE* f) const override;
  bool load(FILE* f) override;
  // out[s] = the clade-k probability that k reads show no indel at state s.
  void powIndelProbs(int k, double* out) const override;
  // Multiplies lik[s] by the clade-c probability of the difference
  // maxLen - s; nothing when dim <= 0 or c <= 0.
  virtual void applyReferenceClade(int c, double* lik) const;
  // Installs maxLen and the parameter vector: deletion rates by clade size
  // 1..h, then insertion rates; mu[h-1] doubles as the insertion extension
  // and mu[n-1] as the deletion extension.
  virtual void setMu(int L, const double* values, int n);

  std::vector<double> mu;
  double negTotal = 0, posTotal = 0, indelTotal = 0;
  const double* negRates = nullptr;
  const double* posRates = nullptr;
  int32_t cladeCount = 10;
  std::vector<std::vector<double>> cladeProbs;     // [c - 1][j + dim - 1]
  std::vector<std::vector<double>> logCladeProbs;

 private:
  void multiplyClass(int a, int count, double* lik) const;
};

// The trainable groups that carry one branching-tree model for every
// family size; trained in one step from training-site statistics (not by
// train), saved and loaded as the model's parameter record after the name.
// Their repeat-aware model holds the one model and no repeat models.
template <class Group, class Model>
class BigDataHolder : public Group {
 public:
  BigDataHolder(const UMIModelParam& p, const char* n) : Group(p, n) {}
  ~BigDataHolder() override { delete model; }
  bool empty() const override { return model == nullptr; }
  void train(thread_coop*) override {}
  // False (and no file) without a model.
  bool save(const char* path) const override;
  bool saveNow(const char* path) const override;
  // A failed load leaves the holder as it was.
  bool load(const char* path) override;
  const ErrorModel* getErrorModel(int, int) const override { return model; }
  ErrorModel* fitModel(const std::deque<UMIErrorModel::Datum*>&, thread_coop*, double*) override { return nullptr; }
  // Installs a model (owned from now on) with its rates.
  void setModel(Model* m) {
    delete model;
    model = m;
    mu = m ? m->mu : std::vector<double>();
  }

  Model* model = nullptr;  // owned
  std::vector<double> mu;
};

class UMIBaseErrorModelByBigData : public BigDataHolder<UMIBaseErrorModel, PCRAsBranchTreeBaseErrorModel> {
 public:
  explicit UMIBaseErrorModelByBigData(const UMIModelParam& p, const char* n = "UMIBaseErrorModelByBigData")
      : BigDataHolder(p, n) {}
  // A branching-tree model with setMu(0, params, n).
  ErrorModel* createErrorModel(const double* params, int n) const override;
  // The datum's substitution observations to the training-site counter.
  void collectAlleleCounts(const RepAwareErrorModel* rem, const Datum* d, LocusAlleleCount* counter) const override;
};

class UMIIndelErrorModelByBigData : public BigDataHolder<UMIIndelErrorModel, PCRAsBranchTreeIndelErrorModel> {
 public:
  explicit UMIIndelErrorModelByBigData(const UMIModelParam& p, const char* n = "UMIIndelErrorModelByBigData")
      : BigDataHolder(p, n) {}
  // A branching-tree model with setMu(indel_err_cutoff, params, n).
  ErrorModel* createErrorModel(const double* params, int n) const override;
  // The datum's indel observations to the training-site counter.
  void collectAlleleCounts(const RepAwareErrorModel* rem, const Datum* d, LocusAlleleCount* counter) const override;
};

// The per-column observations of one family added to the allele counts of
// the training sites at positions[c] on contig (columns of more than 8
// observations subsampled to 8): family sizes, quality sums and the
// histogram cell of the number of reads lacking the major allele.
// substitution: base codes; else signed indel differences. width: the
// state count (class counters).
void collectSingleObservations(LocusAlleleCount* counts, int contig, int columns, const int32_t* positions,
                               const std::vector<std::vector<ObsOne>>& obs, bool substitution, int width);
void collectPairObservations(LocusAlleleCount* counts, int contig, int columns, const int32_t* positions,
                             const std::vector<std::vector<ObsPair>>& obs, bool substitution, int width);

// The clade rates of the branching-tree models from the allele counts of
// training sites: per clade size k = 1..7 a regression over family sizes
// 2..8 under a search over site thresholds, extended by create_mu_model;
// the holder's model is replaced by one built from the rates. Always true.
// With a pool the sites are summed in shares on it (the same totals).
bool calc_mu_base(UMIBaseErrorModelByBigData* holder, const LocusAlleleCount* counts, thread_coop* pool = nullptr);
bool calc_mu_indel(UMIIndelErrorModelByBigData* holder, const LocusAlleleCount* counts, thread_coop* pool = nullptr);
// Fits ln(u_n) on n over the measured rates u[1..7] and writes up to 63
// rates to out (measured where they hold, the fitted decay elsewhere);
// false, out unchanged, with fewer than two positive measured rates from
// n = 2 on.
bool create_mu_model(const double u[8], std::vector<double>* out, int debug);

// At most eight elements of v, the same eight for the same input: from a
// table of shuffled index rows for up to 256 elements, by a shuffle of a
// copy above. The result is the calling thread's vector, valid until its
// next call.
const std::vector<uint32_t>& subsampleEight(const std::vector<uint32_t>& v);
const std::vector<uint16_t>& subsampleEight(const std::vector<uint16_t>& v);
// Row r: the first min(r + 1, 8) indexes of a shuffled 0..r (rest 0).
const uint32_t (&subsampleTable())[256][8];

}  // namespace UMI_MODEL
