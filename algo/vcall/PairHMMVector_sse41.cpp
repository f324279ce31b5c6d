// The vector pair-HMM kernels on SSE4.1: 4 float or 2 double lanes. The set
// has no fused multiply-add; each kernel is built once more with the
// instruction for processors that have it without AVX2 (std::fma, which the
// other build calls, is exact as well, so both give the same bits).
#include "base/simd_sse41.h"

#include "algo/vcall/PairHMMVector.h"

namespace pairhmm {
namespace {

using F = simd::sse41::F32x4;
using D = simd::sse41::F64x2;

PAIRHMM_FMA_CLONES void rhFloat(const View<float>& s, int R, const char* b, int H, int a, int c, int n, int B) {
  rhPass<F, true>(s, R, b, H, a, c, n, B);
}
PAIRHMM_FMA_CLONES void hrFloat(const View<float>& s, int R, const char* b, int H, int a, int c, int n, int B) {
  hrPass<F, true>(s, R, b, H, a, c, n, B);
}
PAIRHMM_FMA_CLONES void rhDouble(const View<double>& s, int R, const char* b, int H, int a, int c, int n, int B) {
  rhPass<D, true>(s, R, b, H, a, c, n, B);
}
PAIRHMM_FMA_CLONES void hrDouble(const View<double>& s, int R, const char* b, int H, int a, int c, int n, int B) {
  hrPass<D, true>(s, R, b, H, a, c, n, B);
}

}  // namespace

VectorKernels<float> vectorKernelsFloatSse41() { return {rhFloat, hrFloat}; }
VectorKernels<double> vectorKernelsDoubleSse41() { return {rhDouble, hrDouble}; }

}  // namespace pairhmm
