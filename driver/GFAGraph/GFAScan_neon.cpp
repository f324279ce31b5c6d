// The GFA line scan on NEON lanes.
#include "base/simd_neon.h"
#include "driver/GFAGraph/GFAScan.h"

namespace GFA::scan {

// Runs the shared scan templates over 16-byte NEON lanes: four aligned loads make a block's 64-bit
// mask, and the block size, reading limits and results stay those of the templates.
char* scanLineNeon(char* from, char* data_end, char* line, size_t& nul, std::vector<size_t>& tabs) {
  return scanMarks(from, data_end, line, nul, tabs, blockMarks<simd::neon::W128::I8>);
}

void scanTextNeon(const char* data, const char* data_end, std::vector<size_t>& tabs, LineSink& sink) {
  scanTextMarks(data, data_end, tabs, sink, blockMarks<simd::neon::W128::I8>);
}

const char* nextMarkNeon(const char* from) { return nextMarkBlocks(from, blockMarks<simd::neon::W128::I8>); }

}  // namespace GFA::scan
