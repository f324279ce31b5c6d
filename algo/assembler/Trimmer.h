// Trimmer: narrows a region to what its assembled haplotypes vary over.
//
// It collects the haplotypes' events against the reference haplotype (and
// the caller's extra events), derives an active region, a padded extended
// region and a haplotype region from those that overlap the caller's region,
// cuts every haplotype to the haplotype region, drops cut haplotypes that
// would begin or end with an indel, removes duplicates and appends new,
// caller-owned haplotypes (shorter first, then by bases) to the output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembler/Haplotype.h"

struct Trimmer {
  int32_t indelPadding = 150;  // around an indel
  int32_t snpPadding = 20;     // around a substitution
  int32_t strPadding = 75;     // base padding of an indel in a tandem repeat (trimToEvents)
  int32_t maxExtension = 25;   // how far the extended region may reach past the region
  bool useEventSpan = false;   // trim: the active region is the events' span, not the padded span
  bool extendOverIndels = false;
  bool padByDeletions = false;

  // Pads every event by indelPadding or snpPadding; the extended region
  // reaches at most maxPad beyond the active region.
  void trim(const GenomeLoc& region, int maxPad, const Haplotype& ref, const std::vector<const Haplotype*>& haps,
            const std::vector<Event>& extraEvents, GenomeLoc& activeOut, GenomeLoc& extendedOut,
            std::vector<Haplotype*>& out, FILE* debug) const;
  // Pads an indel inside a tandem repeat by strPadding plus the repeat
  // tract's whole-unit length, other indels by indelPadding.
  void trimToEvents(const GenomeLoc& region, const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                    const std::vector<Event>& extraEvents, GenomeLoc& activeOut, GenomeLoc& extendedOut,
                    std::vector<Haplotype*>& out, FILE* debug) const;

  // The same over a result set's haplotype vector.
  void trim(const GenomeLoc& region, int maxPad, const Haplotype& ref, const std::vector<Haplotype*>& haps,
            const std::vector<Event>& extraEvents, GenomeLoc& activeOut, GenomeLoc& extendedOut,
            std::vector<Haplotype*>& out, FILE* debug) const {
    trim(region, maxPad, ref, std::vector<const Haplotype*>(haps.begin(), haps.end()), extraEvents, activeOut,
         extendedOut, out, debug);
  }
  void trimToEvents(const GenomeLoc& region, const Haplotype& ref, const std::vector<Haplotype*>& haps,
                    const std::vector<Event>& extraEvents, GenomeLoc& activeOut, GenomeLoc& extendedOut,
                    std::vector<Haplotype*>& out, FILE* debug) const {
    trimToEvents(region, ref, std::vector<const Haplotype*>(haps.begin(), haps.end()), extraEvents, activeOut,
                 extendedOut, out, debug);
  }

  // Padding trimToEvents gives one event.
  int32_t eventPadding(const Event& e, const Haplotype& ref) const;

 private:
  void finish(const GenomeLoc& region, const Haplotype& ref, const std::vector<const Haplotype*>& haps,
              const std::vector<Event>& events, const GenomeLoc& activeOut, GenomeLoc& extendedOut,
              std::vector<Haplotype*>& out, FILE* debug) const;
};
