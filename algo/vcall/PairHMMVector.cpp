// The vector pair-HMM engines: the dispatch point over the instruction sets
// and the generic back end (the simd layer's scalar lanes, every fused
// multiply-add through std::fma).
#include "algo/vcall/PairHMMVector.h"

#include <type_traits>

#include "base/simd_scalar.h"

namespace pairhmm {

VectorKernels<float> vectorKernelsFloatGeneric() {
  using V = simd::scalar::Vec<float, 4>;
  return {rhPass<V, true, float>, hrPass<V, true, float>};
}
VectorKernels<double> vectorKernelsDoubleGeneric() {
  using V = simd::scalar::Vec<double, 2>;
  return {rhPass<V, true, double>, hrPass<V, true, double>};
}

namespace {

template <class T>
struct Table;
template <>
struct Table<float> {
  static simd::Kernels<VectorKernels<float> (*)()> get() {
    return {vectorKernelsFloatGeneric, PELMORIX_SIMD_X86(vectorKernelsFloatSse41),
            PELMORIX_SIMD_X86(vectorKernelsFloatAvx2), PELMORIX_SIMD_NEON(vectorKernelsFloatNeon)};
  }
};
template <>
struct Table<double> {
  static simd::Kernels<VectorKernels<double> (*)()> get() {
    return {vectorKernelsDoubleGeneric, PELMORIX_SIMD_X86(vectorKernelsDoubleSse41),
            PELMORIX_SIMD_X86(vectorKernelsDoubleAvx2), PELMORIX_SIMD_NEON(vectorKernelsDoubleNeon)};
  }
};

// The kernels of one set, or of the best the processor has when that one
// is not available here.
template <class T>
VectorKernels<T> kernelsFor(simd::Isa isa) {
  auto table = Table<T>::get();
  auto fn = table.get(isa);
  return fn ? fn() : VectorKernels<T>{nullptr, nullptr};
}

template <class T>
VectorKernels<T> kernelsOrBest(simd::Isa isa) {
  VectorKernels<T> k = kernelsFor<T>(isa);
  if (!k.rh) k = Table<T>::get().best()();
  return k;
}

}  // namespace
}  // namespace pairhmm

using namespace pairhmm;

// Which of the two kernels an engine runs.
template <class Scalar>
PassFn<typename Scalar::Value> pick(const VectorKernels<typename Scalar::Value>& k) {
  if constexpr (std::is_same_v<Scalar, EngineRH<typename Scalar::Value>>)
    return k.rh;
  else
    return k.hr;
}

template <class Scalar>
VectorEngine<Scalar>::VectorEngine(simd::Isa isa) : pass_(pick<Scalar>(kernelsOrBest<T>(isa))) {}

template <class Scalar>
PassFn<typename VectorEngine<Scalar>::T> VectorEngine<Scalar>::kernel(simd::Isa isa) {
  return pick<Scalar>(kernelsFor<T>(isa));
}

template <class Scalar>
double VectorEngine<Scalar>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                                     bool debug) {
  return this->run(pass_, readLen, readBases, hapLen, hapBases, debug);
}

template class VectorEngine<EngineRH<float>>;
template class VectorEngine<EngineRH<double>>;
template class VectorEngine<EngineHR<float>>;
template class VectorEngine<EngineHR<double>>;
