// AssemblyResult: the outcome of one k-mer size attempt of the read-threading
// assembler, with the sequence graph it produced (not owned).
#pragma once

#include <cstdint>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/SeqBaseGraph.h"

struct AssemblyResult {
  enum AssemblyStatus : int32_t { FAILED = 0, NO_REFERENCE_PATH = 1, ASSEMBLED = 2 };

  AssemblyResult(AssemblyStatus s, const GRAPH::SeqStringGraph* g) : status(s), pGraph_(g) {
    if (!(status == FAILED || pGraph_ != nullptr))
      asm_check_failed("status == FAILED || pGraph_ != __null", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  }

  AssemblyStatus status;
  const GRAPH::SeqStringGraph* pGraph_;
};
