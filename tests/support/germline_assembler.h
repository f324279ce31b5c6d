// The multi-k-mer assembler set up as the germline callers set it up (k-mer
// list from 10, prune factor 2, missing rate 1e-9, read length 80), for the
// tests and benches that run it.
#pragma once

#include <memory>

#include "algo/assembler/LocalAssembler.h"

namespace testutil {

inline std::unique_ptr<MultiKmerAssembler> germlineMultiKmerAssembler(int depth) {
  auto a = std::make_unique<MultiKmerAssembler>();
  MultiKmerAssembler::PruneParam P;
  MultiKmerAssembler::estimateThresholds(10, 2, P, 30, 0.25, 1e-9, 80);
  a->init(P, depth, -1);
  a->minKmerSize = 10;
  a->pruneFactor = 2;
  a->maxIndelLen = 100;
  a->maxHapCnt = 16;
  a->maxNonPathVertexNum = 100000;
  a->maxDangling = 0;
  a->maxRefRepeat = 20;
  a->estimateMode = 0;
  a->hapLimit = -1;
  a->maxKmerSize = -1;
  a->pruneInitErr = 0.001;
  a->pruneMinLod = 1.0;
  a->pruneMinSeedLod = 4.0;
  a->pruneMaxVars = 100;
  return a;
}

}  // namespace testutil
