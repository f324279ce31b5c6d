// The GFA line scan on AVX2 lanes.
#include "base/simd_avx2.h"
#include "driver/GFAGraph/GFAScan.h"

namespace GFA::scan {

// Feeds 32-byte AVX2 lanes to the shared scan templates, so each 64-byte block takes two aligned
// loads to mark; the templates then tell newlines, NULs and TABs from stray marks.
char* scanLineAvx2(char* from, char* data_end, char* line, size_t& nul, std::vector<size_t>& tabs) {
  return scanMarks(from, data_end, line, nul, tabs, blockMarks<simd::avx2::W256::I8>);
}

void scanTextAvx2(const char* data, const char* data_end, std::vector<size_t>& tabs, LineSink& sink) {
  scanTextMarks(data, data_end, tabs, sink, blockMarks<simd::avx2::W256::I8>);
}

const char* nextMarkAvx2(const char* from) { return nextMarkBlocks(from, blockMarks<simd::avx2::W256::I8>); }

}  // namespace GFA::scan
