// The GFA line scan on SSE4.1 lanes.
#include "base/simd_sse41.h"
#include "driver/GFAGraph/GFAScan.h"

namespace GFA::scan {

// Binds the shared scan templates to 16-byte SSE lanes, four aligned loads per 64-byte block;
// lines, marks and whole texts all go through the same blockMarks, so they share its candidates.
char* scanLineSse41(char* from, char* data_end, char* line, size_t& nul, std::vector<size_t>& tabs) {
  return scanMarks(from, data_end, line, nul, tabs, blockMarks<simd::sse41::W128::I8>);
}

void scanTextSse41(const char* data, const char* data_end, std::vector<size_t>& tabs, LineSink& sink) {
  scanTextMarks(data, data_end, tabs, sink, blockMarks<simd::sse41::W128::I8>);
}

const char* nextMarkSse41(const char* from) { return nextMarkBlocks(from, blockMarks<simd::sse41::W128::I8>); }

}  // namespace GFA::scan
