// Precomputed genotype log10 likelihoods of one observed base (and, for
// diploids, of the two bases that the mates of an overlapping read pair show
// at one position) for the pileup caller.
//
// Genotypes are copy-count vectors over the four bases A, C, G, T of one
// ploidy P in GenotypeIndex order (G = C(P + 3, 3) of them; for P = 2 the
// genotype of bases j <= k has index k(k+1)/2 + j). single(q, b) gives the G
// values of base code b (0..3) at base quality q (0..255); pair(q1, q2, b1,
// b2) the G values of two mates, filled only for P = 2 (null otherwise).
// The table is built once and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BaseLikelihoodTable {
 public:
  // Base code of every byte: A 0, C 1, G 2, T 3, everything else 4.
  static const uint8_t* codes();
  // "ACGT": a one-base allele points at its letter.
  static const char* letters();

  BaseLikelihoodTable() = default;
  ~BaseLikelihoodTable();
  BaseLikelihoodTable(const BaseLikelihoodTable&) = delete;
  BaseLikelihoodTable& operator=(const BaseLikelihoodTable&) = delete;

  // Fills the table for the ploidy (at least 1), minimum base quality and
  // cap flag. Throws std::bad_alloc when the table cannot be held (the
  // genotype count grows as P^3).
  void build(int ploidy, int minBaseQual, int capBaseQual);

  int ploidy = 0;
  int genotypes = 0;
  int minBaseQual = 0;
  int capBaseQual = 0;
  // Copies of A, C, G, T of each genotype (4 per genotype, genotype order).
  std::vector<int> genotypeCounts;

  const double* single(unsigned q, unsigned b) const { return values + (q * 4 + b) * static_cast<size_t>(genotypes); }
  const double* pair(unsigned q1, unsigned q2, unsigned b1, unsigned b2) const {
    if (ploidy != 2) return nullptr;
    return values + (kSingleEntries + ((q1 * 256 + q2) * 4 + b1) * 4 + b2) * static_cast<size_t>(genotypes);
  }

  static constexpr size_t kSingleEntries = 256 * 4;
  static constexpr size_t kPairEntries = 256 * 256 * 4 * 4;

 private:
  double* values = nullptr;  // owned, 16-byte aligned
};
