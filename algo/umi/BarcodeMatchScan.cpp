// The dispatch point of the candidate scan and its scalar twin (a bit count
// by shifts and masks).
#include "algo/umi/BarcodeMatchScan.h"

#include "algo/umi/BarcodeMatchScanKernel.h"

namespace barcode_scan {

namespace {
// Set bits of a word whose odd bit places are clear.
struct EvenBitCount {
  int operator()(uint64_t v) const {
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<int>((v * 0x0101010101010101ull) >> 56);
  }
};
}  // namespace

uint64_t scanScalar(const Query& q, State& s) { return scanWith(q, s, EvenBitCount{}); }

const simd::Kernels<ScanFn>& scanKernels() {
  static const simd::Kernels<ScanFn> table{scanScalar, PELMORIX_SIMD_X86(scanSse41), nullptr, nullptr};
  return table;
}

}  // namespace barcode_scan
