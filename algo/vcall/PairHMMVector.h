// The vector pair-HMM engines on the project's SIMD layer (see
// PairHMMEngine.h for the family). The kernels of each instruction set live
// in PairHMMVector_<set>.cpp; PairHMMVector.cpp holds the dispatch point.
#pragma once

#include "algo/vcall/PairHMMEngine.h"
#include "base/simd.h"

// A vector engine over a scalar one (EngineRH<T> or EngineHR<T>): the same
// steps with the kernel of one back end. isa picks it (tests and benchmarks
// pin one; simd::Isa::scalar runs the generic lanes with std::fma).
template <class Scalar>
class VectorEngine : public Scalar {
 public:
  using T = typename Scalar::Value;
  explicit VectorEngine(simd::Isa isa = simd::best_isa());
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;
  // The kernel of one back end, null when it is not available here.
  static pairhmm::PassFn<T> kernel(simd::Isa isa);

 private:
  pairhmm::PassFn<T> pass_;
};

template <typename T>
using EngineRHNEON = VectorEngine<EngineRH<T>>;
template <typename T>
using EngineHRNEON = VectorEngine<EngineHR<T>>;

// The kernels of each back end (PairHMMVector_*.cpp).
namespace pairhmm {
template <class T>
struct VectorKernels {
  PassFn<T> rh, hr;
};
VectorKernels<float> vectorKernelsFloatGeneric();
VectorKernels<double> vectorKernelsDoubleGeneric();
#if defined(__x86_64__)
VectorKernels<float> vectorKernelsFloatSse41();
VectorKernels<double> vectorKernelsDoubleSse41();
VectorKernels<float> vectorKernelsFloatAvx2();
VectorKernels<double> vectorKernelsDoubleAvx2();
#elif defined(__aarch64__)
VectorKernels<float> vectorKernelsFloatNeon();
VectorKernels<double> vectorKernelsDoubleNeon();
#endif
}  // namespace pairhmm
