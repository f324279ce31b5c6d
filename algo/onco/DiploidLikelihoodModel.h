// Statistics toolkit of the tumor/normal callers: diploid genotype
// likelihood models that fold one observed base at a time into ten genotype
// log10 likelihoods (plain and cached), detection-power tables for tumor,
// normal and strand-bias tests, and medianAndMad.
//
// Base indices are A 0, C 1, G 2, T 3. Genotypes come in the order
// AA, AC, CC, AG, CG, GG, AT, CT, GT, TT. Tables are built once and then
// only read, so any number of threads may use them at once.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace onco {

constexpr int kGenotypes = 10;
constexpr int kCacheQuals = 257;  // qualities 0 .. 256

// The two allele indices of genotype g (table order above).
extern const uint8_t kGenotypeAlleles[kGenotypes][2];
// "AA", "AC", ... in table order.
extern const char kGenotypeLetters[kGenotypes][3];

// out[t] = log10 P(observed base b with quality q | true base t), with a
// PCR error rate x between the true and the fragment base.
void baseLikelihoods(int b, int q, double out[4], double x);

class DiploidLikelihoodModel {
 public:
  // Adds the log10 likelihood of observing base b (quality q) at a locus
  // with reference base r to each of the ten genotype values in lk.
  virtual void addBase(int r, int b, int q, double* lk) const = 0;
  virtual ~DiploidLikelihoodModel() = default;
};

// A reference/alternate heterozygote draws an alternate read with
// probability f; every other genotype is an even mixture of its alleles.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
 public:
  VarAlleleDiploidModel(double f, double pcrError);
  void addBase(int r, int b, int q, double* lk) const override;

  double w1[4][kGenotypes];  // first-allele weights, log10
  double w2[4][kGenotypes];  // second-allele weights, log10
  double pcrError;
};

// The same terms precomputed for every reference base, observed base and
// quality 0..256; addBase is ten additions.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
 public:
  VarAlleleDiploidModelWithCache();
  void fill(double f, double pcrError);
  void addBase(int r, int b, int q, double* lk) const override {
    const double* t = &table[((r * 4 + b) * kCacheQuals + q) * kGenotypes];
    for (int g = 0; g < kGenotypes; ++g) lk[g] += t[g];
  }
  const double* terms(int r, int b, int q) const { return &table[((r * 4 + b) * kCacheQuals + q) * kGenotypes]; }

 private:
  std::vector<double> table;  // 4 x 4 x 257 x 10
};

// The smallest alternate count k of n reads whose LOD (observed fraction
// against min(c, observed fraction)) reaches T, or -1; *frac gets the
// interpolation fraction when a count is found.
int minAltForLod(int n, double e, double c, double T, double* frac);
// Power of the reference-only test of a normal at depth n.
double normalPower(int n, double e, double T);
// Power at depth n for a true alternate fraction a given the count k and the
// fraction of minAltForLod; s scales the error term of the alternate-read
// probability.
double detectionPower(int n, double a, double e, double s, int k, double frac);

class TumorPowerTable {
 public:
  void init(int maxDepth, double e, double c, double T, double a, int flag);
  double power(int64_t depth) const;

  double e = 0, c = 0, T = 0, a = 0, s = 0;
  std::vector<double> powers;
};

class StrandBiasPowerTable {
 public:
  void init(int maxDepth, double e, double c, double T, double flag);
  double power(int64_t depth, double a) const;

  double e = 0, c = 0, T = 0, s = 0;
  std::vector<int32_t> minAlt;
  std::vector<double> fracs;
};

class NormalPowerTable {
 public:
  void init(int maxDepth, double e, double T);
  double power(int64_t depth) const;

  std::vector<double> values;
  double e = 0, T = 0;
};

// Sorts v; median and median absolute deviation, -1 and -1 when v is empty.
void medianAndMad(std::vector<uint64_t>& v, double& median, double& mad);

}  // namespace onco
