// Positions and contigs shared by the read, reference and interval code.
#pragma once

#include <cstdint>

// 0-based position within one contig; spans are half-open [start, end).
using Locus = uint32_t;

// One entry of a contig list (reference, merged read header, interval list).
// The name is not owned: it points into whatever keeps the list's names.
struct Contig {
  const char* name;
  uint32_t start;   // always 0
  uint32_t length;
};
