/*
 * Precomputes the genotype log10 likelihoods that the pileup caller looks up by base quality and
 * base code. build checks the size, replaces any earlier table, lists the copy counts of the
 * genotypes and then writes G values per entry through one advancing pointer. That writing order
 * is the layout which single() and pair() compute as offsets, so the loops and the accessors must
 * change together.
 */
#include "algo/vcall/BaseLikelihoodTable.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "base/profiler.h"

namespace {

struct CodeTable {
  uint8_t code[256];
  CodeTable() {
    for (int i = 0; i < 256; ++i) code[i] = 4;
    code[static_cast<unsigned char>('A')] = 0;
    code[static_cast<unsigned char>('C')] = 1;
    code[static_cast<unsigned char>('G')] = 2;
    code[static_cast<unsigned char>('T')] = 3;
  }
};

const CodeTable kCodes;
const char kLetters[] = "ACGT";

// Bytes of physical memory: a table larger than this cannot be used.
size_t physicalBytes() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return SIZE_MAX;
  return static_cast<size_t>(pages) * static_cast<size_t>(size);
}

}  // namespace

const uint8_t* BaseLikelihoodTable::codes() { return kCodes.code; }
const char* BaseLikelihoodTable::letters() { return kLetters; }

BaseLikelihoodTable::~BaseLikelihoodTable() { std::free(values); }

void BaseLikelihoodTable::build(int p, int minQual, int cap) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("init_lookup");
  ResourceProfiler::Timer timer(counter);
  if (p < 1) throw std::bad_alloc();
  ploidy = p;
  minBaseQual = minQual;
  capBaseQual = cap;
  // G = C(P + 3, 3) in exact integers; give up before it overflows.
  const unsigned __int128 P = static_cast<unsigned>(p);
  // One of three consecutive integers is a multiple of 3 and at least one is even, so the division
  // is exact: P = 2 gives 5 * 4 * 3 / 6 = 10 genotypes.
  const unsigned __int128 g = (P + 3) * (P + 2) * (P + 1) / 6;
  const unsigned __int128 entries = p == 2 ? kSingleEntries + kPairEntries : kSingleEntries;
  const unsigned __int128 bytes = g * entries * sizeof(double);
  if (g > INT32_MAX || bytes > physicalBytes()) throw std::bad_alloc();
  // The old table goes first, so the two never occupy memory together; a failed allocation leaves
  // values null and genotypes 0.
  std::free(values);
  values = nullptr;
  genotypes = 0;
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 16.
  const size_t nbytes = (static_cast<size_t>(bytes) + 15) / 16 * 16;
  values = static_cast<double*>(std::aligned_alloc(16, nbytes));
  if (!values) throw std::bad_alloc();
  genotypes = static_cast<int>(g);
  const int G = genotypes;

  // Template model: log10 P(molecule base X | haplotype base W).
  double tmpl[4][4];
  for (int w = 0; w < 4; ++w)
    for (int x = 0; x < 4; ++x)
      tmpl[w][x] = p == 2 ? (x == w ? std::log10(0.9999) : std::log10(0.0001 / 3))
                          : (x == w ? 0.0 : -INFINITY);
  // Genotype copy counts in GenotypeIndex order.
  std::vector<int>& counts = genotypeCounts;
  counts.assign(static_cast<size_t>(G) * 4, 0);
  GenotypeIndex gi;
  gi.counts.assign(4, 0);
  gi.reset(p);
  for (int k = 0; k < G; ++k) {
    for (int a = 0; a < 4; ++a) counts[static_cast<size_t>(k) * 4 + static_cast<size_t>(a)] = gi.counts[static_cast<size_t>(a)];
    gi.next();
  }
  const double logP = std::log10(static_cast<double>(p));

  // log10 P(observed b | molecule X) by quality.
  double right[256], wrong[256], err[256];
  // Phred scale: q = 30 gives err 0.001, right about -0.00043 and wrong about -3.477, because an
  // error is shared equally by the three other bases.
  for (int q = 0; q < 256; ++q) {
    err[q] = std::pow(10.0, -q / 10.0);
    right[q] = std::log10(1 - err[q]);
    wrong[q] = std::log10(err[q] / 3);
  }
  auto fill = [&](double* out, const double pw[4]) {
    for (int k = 0; k < G; ++k) {
      const int* c = &counts[static_cast<size_t>(k) * 4];
      // Each of the P copies is equally likely to be the one read, so the result is the
      // copy-weighted mean of pw: one A and one C give (pw[0] + pw[1]) / 2.
      double s = c[0] * pw[0] + c[1] * pw[1] + c[2] * pw[2] + c[3] * pw[3];
      out[k] = std::log10(s) - logP;
    }
  };

  double* out = values;
  for (int q = 0; q < 256; ++q)
    for (int b = 0; b < 4; ++b, out += G) {
      double pw[4];
      for (int w = 0; w < 4; ++w) {
        double s = 0;
        for (int x = 0; x < 4; ++x) s += std::pow(10.0, tmpl[w][x] + (x == b ? right[q] : wrong[q]));
        pw[w] = s;
      }
      fill(out, pw);
    }
  // Only the diploid table has room for pairs; out now stands at kSingleEntries * G, where pair()
  // begins.
  if (p != 2) return;
  // One mate's factor log10 f(X): 0 when its quality is 0 (it tells nothing).
  for (int q1 = 0; q1 < 256; ++q1)
    for (int q2 = 0; q2 < 256; ++q2)
      for (int b1 = 0; b1 < 4; ++b1)
        for (int b2 = 0; b2 < 4; ++b2, out += G) {
          double pw[4];
          for (int w = 0; w < 4; ++w) {
            double s = 0;
            for (int x = 0; x < 4; ++x) {
              double f1 = q1 == 0 ? 0.0 : (x == b1 ? right[q1] : wrong[q1]);
              double f2 = q2 == 0 ? 0.0 : (x == b2 ? right[q2] : wrong[q2]);
              // Both mates read the same molecule, so their factors multiply for each X before the
              // sum over X.
              s += std::pow(10.0, tmpl[w][x] + f1 + f2);
            }
            pw[w] = s;
          }
          fill(out, pw);
        }
}
