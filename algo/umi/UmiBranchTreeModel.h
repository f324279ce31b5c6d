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
  // Pairs merged into one observation each (fewer than two pairs: their
  // pair rows), then the family likelihood.
  void applyObsPair(const std::vector<ObsPair>& obs, double* lik) const override;
  void applyObs(const std::vector<ObsOne>* one, const std::vector<ObsPair>* pair, double* lik) const override;
  // int32 n, then n doubles of clade rates; load rebuilds through setMu.
  bool save(FILE* f) const override;
  bool load(FILE* f) override;
  // Builds the two lookup models: at pcrRate and at 0, with pair tables
  // when withPairs.
  void init(int mode, bool withPairs, double pcrRate) override;
  // Installs the clade rates and rebuilds every derived table.
  virtual void setMu(int mode, const double* values, int n);

  double muAt(int c) const;
  // One merged observation of an overlapping pair.
  ObsOne mergePair(const ObsPair& p) const;

  double pcrRate = 1e-10;
  SimpleBaseErrorModelWithLookupTable* pcrLookup = nullptr;    // owned
  SimpleBaseErrorModelWithLookupTable* noPcrLookup = nullptr;  // owned
  uint8_t pairAgreeQual[256][256] = {};
  uint8_t pairDisagreeQual[256][256] = {};
  std::vector<double> mu;
  std::vector<double> logMu;
  std::vector<double> phredToProb;

 private:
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

}  // namespace UMI_MODEL
