// The full-matrix alignment of the reference engine, shared with the
// alternate-path alignment (which marks ties in its move codes).
#pragma once

#include "algo/assembler/smithwaterman.h"

namespace SMITHWATERMAN {

// One alignment over full score and move matrices. With marks, a diagonal
// step that ties with the better gap and every horizontal step carry a tie
// mark, and the walk-back sets alt_path_flag when it takes a marked step
// and gap_mark_flag when it takes a gap of 1000 or more bases.
void fullAlign(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
               int band, const Parameters& param, OVERHANG_STRATEGY strategy, bool marks);

}  // namespace SMITHWATERMAN
