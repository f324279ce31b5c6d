// Every Smith-Waterman engine and vector back end, for tests that compare
// them with the reference engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/smithwaterman_fast.h"
#include "base/simd.h"

namespace swtest {

// Ties an engine to the row kernel it is to run on, under a readable name. The engine sits in a
// unique_ptr, so a case can be moved but not copied; loop over the list by reference.
struct EngineCase {
  std::string name;
  std::unique_ptr<SMITHWATERMAN::SWEngine> engine;
  SMITHWATERMAN::SwRowFn kernel;  // the vector rows it runs on
};

// Builds new engine objects on each call: three on the scalar rows, then a neon-ra and neon-ar
// pair for each supported instruction set that has a kernel.
inline std::vector<EngineCase> allEngines() {
  using namespace SMITHWATERMAN;
  std::vector<EngineCase> out;
  const SwRowFn scalar_rows = swRowKernels().get(simd::Isa::scalar);
  out.push_back({"orig", std::make_unique<SWEngineOrig>(), scalar_rows});
  out.push_back({"base-ra", std::make_unique<SWEngineRA>(), scalar_rows});
  out.push_back({"base-ar", std::make_unique<SWEngineAR>(), scalar_rows});
  for (simd::Isa isa : simd::supported_isas()) {
    const SwRowFn k = swRowKernels().get(isa);
    // An instruction set may be supported and still have no kernel registered; it adds no cases
    // then.
    if (!k) continue;
    const std::string tag = std::string("/") + simd::isa_name(isa);
    out.push_back({"neon-ra" + tag, std::make_unique<SWEngineRANEON>(), k});
    out.push_back({"neon-ar" + tag, std::make_unique<SWEngineARNEON>(), k});
  }
  return out;
}

// Runs f with the vector rows of the case in place.
template <class F>
void withKernel(const EngineCase& c, F f) {
  SMITHWATERMAN::SwRowFn& active = SMITHWATERMAN::fast::activeRowKernel();
  // The reference reaches state shared with other callers, so the old kernel is saved before the
  // swap and put back once f returns. An exception out of f would skip that.
  const SMITHWATERMAN::SwRowFn saved = active;
  active = c.kernel;
  f();
  active = saved;
}

struct Outcome {
  std::string cigar;
  int score, offset, ref_end, alt_end;
  bool operator==(const Outcome& o) const {
    return cigar == o.cigar && score == o.score && offset == o.offset && ref_end == o.ref_end && alt_end == o.alt_end;
  }
};

inline std::string show(const Outcome& o) {
  return o.cigar + " score=" + std::to_string(o.score) + " offset=" + std::to_string(o.offset) +
         " ends=" + std::to_string(o.ref_end) + "," + std::to_string(o.alt_end);
}

inline Outcome outcome(const Cigar& c, const SMITHWATERMAN::SWPairwiseAlignmentResult& r) {
  return {c.toString(), r.score, r.offset, r.ref_end, r.alt_end};
}

// One alignment through the engine's one-shot (band 0) or banded form.
inline Outcome run(SMITHWATERMAN::SWEngine& e, const std::string& ref, const std::string& alt,
                   const SMITHWATERMAN::Parameters& p, SMITHWATERMAN::OVERHANG_STRATEGY st, int band = 0) {
  Cigar c;
  // The result keeps a pointer to c, so c is declared first and outlives it; outcome turns both
  // into plain values before they go.
  SMITHWATERMAN::SWPairwiseAlignmentResult r(&c);
  if (band > 0) e.align(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), band, p, st);
  else e.align(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), p, st);
  return outcome(c, r);
}

}  // namespace swtest
