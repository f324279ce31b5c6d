// GenomeLoc: a reference interval of the assembler, 0-based with an exclusive
// stop; printed "contig:start+1-stop".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "algo/assembler/AsmCheck.h"

struct GenomeLoc {
  int32_t start = 0;
  int32_t stop = 0;
  const char* contigName = nullptr;  // not owned

  GenomeLoc() = default;
  GenomeLoc(int32_t s, int32_t e, const char* contig) : start(s), stop(e), contigName(contig) {}

  std::string toString() const {
    ASM_CHECK(contigName);
    char buf[1024];
    snprintf(buf, sizeof buf, "%s:%d-%d", contigName, start + 1, stop);
    return buf;
  }
};
