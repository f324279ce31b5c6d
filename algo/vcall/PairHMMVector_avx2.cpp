// The vector pair-HMM kernels on avx2: 8 float or 4 double lanes (every
// cell gives the same bits whatever the group size).
#include "base/simd_avx2.h"

#include "algo/vcall/PairHMMVector.h"

namespace pairhmm {

VectorKernels<float> vectorKernelsFloatAvx2() {
  using V = simd::avx2::F32x8;
  return {rhPass<V, true, float>, hrPass<V, true, float>};
}
VectorKernels<double> vectorKernelsDoubleAvx2() {
  using V = simd::avx2::F64x4;
  return {rhPass<V, true, double>, hrPass<V, true, double>};
}

}  // namespace pairhmm
