// TrimRepeat: lowers to 3 the base qualities inside short tandem repeats of
// a read's bases (units of 1 .. max_repeat_unit bases spanning at least
// min_repeat_span bases), leaving h = min_repeat_span / 2 bases at each end
// of a repeat untouched. Repeats that start at the read's first base, that
// run to its end or whose breaking base is its last base are left alone.
// Bases, CIGAR and tags stay; no read is dropped. With rgid only reads of
// that read group are changed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/ReadFilter.h"

class TrimRepeat : public ReadFilter {
 public:
  explicit TrimRepeat(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  ReadTransform* clone(FAHandle* reference) const override { return new TrimRepeat(*this); }
  static void printHelp(const char* name);

  int32_t max_repeat_unit = 2;
  int32_t min_repeat_span = 6;
  std::string rgid;

 private:
  // Scratch of one read: (start, span) of the repeats to mask.
  std::vector<std::pair<uint32_t, uint32_t>> repeats;
};
