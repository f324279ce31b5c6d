// The vector pair-HMM engines: the dispatch point over the instruction sets
// and the generic back end (the simd layer's scalar lanes, every fused
// multiply-add through std::fma).
#include "algo/vcall/PairHMMVector.h"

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

template <typename T>
EngineRHNEON<T>::EngineRHNEON(simd::Isa isa) : pass_(kernelsOrBest<T>(isa).rh) {}

template <typename T>
PassFn<T> EngineRHNEON<T>::kernel(simd::Isa isa) {
  return kernelsFor<T>(isa).rh;
}

template <typename T>
double EngineRHNEON<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) {
  return this->run(pass_, readLen, readBases, hapLen, hapBases, debug);
}

template <typename T>
EngineHRNEON<T>::EngineHRNEON(simd::Isa isa) : pass_(kernelsOrBest<T>(isa).hr) {}

template <typename T>
PassFn<T> EngineHRNEON<T>::kernel(simd::Isa isa) {
  return kernelsFor<T>(isa).hr;
}

template <typename T>
double EngineHRNEON<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) {
  return this->run(pass_, readLen, readBases, hapLen, hapBases, debug);
}

template class EngineRHNEON<float>;
template class EngineRHNEON<double>;
template class EngineHRNEON<float>;
template class EngineHRNEON<double>;
