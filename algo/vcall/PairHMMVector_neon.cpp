// The vector pair-HMM kernels on neon: 4 float or 2 double lanes.
#include "base/simd_neon.h"

#include "algo/vcall/PairHMMVector.h"

namespace pairhmm {

VectorKernels<float> vectorKernelsFloatNeon() {
  using V = simd::neon::F32x4;
  return {rhPass<V, true, float>, hrPass<V, true, float>};
}
VectorKernels<double> vectorKernelsDoubleNeon() {
  using V = simd::neon::F64x2;
  return {rhPass<V, true, double>, hrPass<V, true, double>};
}

}  // namespace pairhmm
