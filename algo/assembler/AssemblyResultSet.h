// AssemblyResultSet: the distinct haplotypes found for one active region, as
// owned copies, in the order they were added and in size order.
#pragma once

#include <cstring>
#include <set>
#include <vector>

#include "algo/assembler/Haplotype.h"

// Shorter haplotypes first; equal lengths by their bases (bytes, stopping at
// a NUL). Location, CIGAR, score and flags play no part.
struct HaplotypeLess {
  bool operator()(const Haplotype* a, const Haplotype* b) const {
    if (a->length != b->length) return a->length < b->length;
    if (a == b || a->bases == b->bases) return false;
    return strncmp(a->bases, b->bases, a->length) < 0;
  }
};

class AssemblyResultSet {
 public:
  AssemblyResultSet() = default;
  ~AssemblyResultSet();
  AssemblyResultSet(const AssemblyResultSet&) = delete;
  AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;

  // Adds an owned copy of h unless an equal haplotype is present (then
  // returns false and changes nothing; h stays the caller's).
  bool add(const Haplotype* h);

  std::set<const Haplotype*, HaplotypeLess> ordered;  // size order
  std::vector<Haplotype*> haplotypes;                 // insertion order; owns them
  Haplotype* refHaplotype = nullptr;                  // first added with isRef
};
