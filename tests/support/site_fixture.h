// Hand-made sites of the haplotype callers' site steps: candidate events
// (VarEntry) and read windows of 100 aligned bases.
#pragma once

#include <memory>
#include <vector>

#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "readdata/read.h"
#include "support/test_read.h"

namespace sitefixture {

inline VarEntry entry(int hap, const char* ref, int refLen, const char* alt, int altLen, uint32_t word = 0) {
  VarEntry v;
  v.hap = hap;
  v.ref = ref;
  v.refLen = refLen;
  v.alt = alt;
  v.altLen = altLen;
  v.word = word;
  return v;
}

// Reads of 100 aligned bases ("100M") and their whole-read windows.
struct Reads {
  std::vector<std::unique_ptr<testutil::TestRead>> owned;
  std::vector<ReadClip> clips;
  void add(Locus start, const ReadGroup* rg = nullptr, uint8_t mapq = 60, const char* name = "r") {
    owned.push_back(std::make_unique<testutil::TestRead>(start, "100M", 100, mapq, 0, 30, rg));
    owned.back()->read.name = name;
    ReadClip c;
    c.read = &owned.back()->read;
    c.soff = 0;
    c.eoff = 100;
    c.sloc = start;
    c.eloc = start + 100;
    clips.push_back(c);
  }
};

}  // namespace sitefixture
