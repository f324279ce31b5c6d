// The pair-HMM engines.
//
// An engine computes log10 P(read | haplotype) with a three-state pair HMM
// (match, insertion in the read, deletion from the read) summed over every
// alignment of the whole read that starts at any haplotype position with
// weight 1 / H and ends in the read's last row. It keeps its matrices from
// one haplotype to the next and recomputes only the columns in which the
// new haplotype differs from the previous one: a forward pass from the left
// over the columns after the shared prefix, a backward pass from the right
// over those before the shared suffix, joined at a split column.
//
// Eight engines, two loop orders in two precisions, each scalar and vector:
//
//   "drh"  EngineRH<double>   "drhneon"  EngineRHNEON<double>  (2 lanes)
//   "frh"  EngineRH<float>    "frhneon"  EngineRHNEON<float>   (4 lanes)
//   "dhr"  EngineHR<double>   "dhrneon"  EngineHRNEON<double>  (2 lanes)
//   "fhr"  EngineHR<float>    "fhrneon"  EngineHRNEON<float>   (4 lanes)
//
// RH runs the read in the outer loop, HR the haplotype. The vector engines
// ("neon" names the vector family on every architecture) run on the
// project's SIMD layer, picking SSE4.1 or AVX2 at run time on x86-64 and
// NEON on AArch64; each gives the same bits on every back end. They differ
// from their scalar twins only in how the chains along the inner loop are
// fused (see PairHMMKernels.h), so the two agree to rounding.
//
// Float engines keep the matrices in single precision and sum the result in
// double; all values carry the start scale S = 2^120, which keeps reads of
// ordinary length well inside the float range.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMKernels.h"

namespace pairhmm {

// Start scale S = 2^120 and log10(S).
constexpr double kStartScale = 1.329227995784916e36;
double log10StartScale();

template <class T>
using PassFn = void (*)(const View<T>&, int R, const char* bases, int H, int a, int c, int n, int B);

}  // namespace pairhmm

// State and steps shared by both loop orders.
template <typename T>
class EngineBase : public PairHMM::Engine {
 public:
  using Value = T;
  void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                       uint8_t gapContQual) override;

 protected:
  // Lays out the matrices (six of `cells` elements) and the per-row
  // tables in the storage.
  void layout(int maxRead, int maxHap, long cells, int stageLen);
  // The reuse and split steps; false for an empty haplotype.
  bool plan(int hapLen, const char* hapBases, int& a, int& c, int& n, int& B);
  // Per-compute row tables from the read bases.
  void prepareRows(int readLen, const char* readBases);

  int fwdValid_ = 0;    // forward columns valid for the cached haplotype
  int bwdValid_ = 0;    // backward columns valid for it
  int cachedLen_ = 0;
  const char* cached_ = nullptr;
  // Running sums of the final sum's first and last parts, by column; valid
  // as far as the cached columns are.
  std::vector<double> fwdSum_, bwdSum_;
  pairhmm::View<T> v_{};
  T* rc_ = nullptr;
  T* pxN_ = nullptr;
  T* tab_[8] = {};  // mm, gm, mx, xx, my, yy, pm, px by row
  T* hc_ = nullptr;
  T* hr_ = nullptr;
};

template <typename T>
class EngineRH : public EngineBase<T> {
 public:
  void initialize(int maxRead, int maxHap, int scratchBytes) override;
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;

 protected:
  double run(pairhmm::PassFn<T> pass, int readLen, const char* readBases, int hapLen, const char* hapBases,
             bool debug);
};

template <typename T>
class EngineHR : public EngineBase<T> {
 public:
  void initialize(int maxRead, int maxHap, int scratchBytes) override;
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;

 protected:
  double run(pairhmm::PassFn<T> pass, int readLen, const char* readBases, int hapLen, const char* hapBases,
             bool debug);
};

