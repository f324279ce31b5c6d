// The computations behind two annotators of Tolvane2: the tumor/normal
// allele-depth independence score (ADFQ) and the strand artifact posterior
// with its Gauss-Legendre rules (cached per thread).
#pragma once

#include <cstddef>
#include <vector>

namespace tolvane2 {

// The phred-scaled two-tail exact test of the table (tumor alt, other alt,
// tumor ref, other ref): the observed table's probability plus the tail
// away from the most probable table (the smaller tail when the observed
// table is the most probable one).
double independencePhred(int tumorAlt, int otherAlt, int tumorRef, int otherRef);

// The largest Gauss-Legendre order.
constexpr size_t kMaxOrder = 100;
// The abscissas and weights on [-1, 1] of the n-point rule, n in 1..100,
// from the calling thread's cache.
const std::vector<double>& gaussLegendreAbscissas(size_t n);
const std::vector<double>& gaussLegendreWeights(size_t n);

// log10 of the binomial probability of k in n at p, with the terms read
// literally at p = 0 and p = 1 (a zero count there gives NaN).
double gridLog10Binomial(int n, int k, double p);

struct StrandArtifact {
  size_t outerOrder = 0, innerOrder = 0;
  bool hasPosterior = false;
  double posterior[3] = {0, 0, 0};  // forward artifact, reverse artifact, none
  double estimate[3] = {0, 0, 0};   // allele fraction under each
};
// The strand artifact model of nF forward reads (aF alternate) and nR
// reverse reads (aR alternate).
StrandArtifact strandArtifact(int nF, int aF, int nR, int aR);

}  // namespace tolvane2
