// The candidate scan with the processor's bit count instruction (every
// processor of the SSE4.1 set of the SIMD layer has it).
#include "algo/umi/BarcodeMatchScan.h"
#include "algo/umi/BarcodeMatchScanKernel.h"

namespace barcode_scan {

namespace {
struct HardwareBitCount {
  int operator()(uint64_t v) const { return __builtin_popcountll(v); }
};
}  // namespace

uint64_t scanSse41(const Query& q, State& s) { return scanWith(q, s, HardwareBitCount{}); }

}  // namespace barcode_scan
