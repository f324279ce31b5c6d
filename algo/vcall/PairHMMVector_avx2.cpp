// The vector pair-HMM kernels on avx2: 4 float or 2 double lanes.
#include "base/simd_avx2.h"

#include "algo/vcall/PairHMMVector.h"

namespace pairhmm {

VectorKernels<float> vectorKernelsFloatAvx2() {
  using V = simd::avx2::F32x4;
  return {rhPass<V, true, float>, hrPass<V, true, float>};
}
VectorKernels<double> vectorKernelsDoubleAvx2() {
  using V = simd::avx2::F64x2;
  return {rhPass<V, true, double>, hrPass<V, true, double>};
}

}  // namespace pairhmm
