// One row of the fast engines' dynamic programme on 16-bit lanes: the
// columns in blocks of 8, each block's lanes relative to its own 32-bit
// base (the previous row's score in the block's first column). Versions
// for each instruction set behind one dispatch table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/simd.h"

namespace SMITHWATERMAN {

// Direction code of a cell: bits 0-1 the winner (0 diagonal, 1 horizontal
// candidate, 2 vertical candidate), bit 2 the vertical candidate handed to
// the next row was opened here, bit 3 the same for the horizontal candidate
// handed to the next column, bit 4 the floor of a local alignment applied.
enum : uint8_t { kWinHoriz = 1, kWinVert = 2, kWinMask = 3, kOpenV = 4, kOpenH = 8, kFloor = 16 };

struct SwRow16 {
  const int16_t* prof;  // this row's profile: nb * 8 scores
  const int16_t* Hin;   // previous row: scores and vertical candidates,
  const int16_t* Ein;   // relative to Bin
  const int32_t* Bin;
  int16_t* Hout;        // this row (may be the same arrays as the inputs)
  int16_t* Eout;
  int32_t* Bout;
  uint8_t* codes;       // nb * 8 direction codes
  int32_t diag0;        // previous row's left border score
  int32_t f0;           // horizontal candidate entering column 0
  int nb;
  int16_t open, ext;
  bool local;           // floor at 0
  bool vert_first;      // ties: vertical before horizontal (AR)
  // Local alignments: blocks holding a score >= best_abs are listed.
  int32_t best_abs;
  int* hits;
  int nhits;            // out
};

using SwRowFn = void (*)(SwRow16& row);

const simd::Kernels<SwRowFn>& swRowKernels();

}  // namespace SMITHWATERMAN
