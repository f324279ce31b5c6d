// The vector pair-HMM kernels on sse41: 4 float or 2 double lanes.
#include "base/simd_sse41.h"

#include "algo/vcall/PairHMMVector.h"

namespace pairhmm {

VectorKernels<float> vectorKernelsFloatSse41() {
  using V = simd::sse41::F32x4;
  return {rhPass<V, true, float>, hrPass<V, true, float>};
}
VectorKernels<double> vectorKernelsDoubleSse41() {
  using V = simd::sse41::F64x2;
  return {rhPass<V, true, double>, hrPass<V, true, double>};
}

}  // namespace pairhmm
