// The primer alignment of amplicon primer trimming (read layer) runs on the
// calling thread's Smith-Waterman engine: registered here, at start-up, so
// that the read layer needs nothing of this one.
#include <vector>

#include "algo/assembler/smithwaterman.h"
#include "readdata/filter/TrimPrimer.h"

namespace {

bool alignPrimer(const char* ref, int refLen, const char* alt, int altLen, const PrimerAlignParams& p, int strategy,
                 std::vector<uint32_t>& cigar, int& offset) {
  if (refLen <= 0 || altLen <= 0) return false;
  const SMITHWATERMAN::Parameters params(p.match, p.mismatch, p.gapOpen, p.gapExtend);
  static thread_local Cigar path;
  path.clear();
  SMITHWATERMAN::SWPairwiseAlignmentResult result(&path);
  SMITHWATERMAN::SWPairwiseAlignment sw(static_cast<SMITHWATERMAN::OVERHANG_STRATEGY>(strategy));
  sw.align(result, ref, refLen, alt, altLen, params);
  if (path.empty()) return false;
  cigar.assign(path.begin(), path.end());
  offset = result.offset;
  return true;
}

const bool registered = [] {
  setPrimerAligner(alignPrimer);
  return true;
}();

}  // namespace
