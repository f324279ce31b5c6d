// Smith-Waterman speed: cells per second of our engines (scalar rows and the
// vector rows of each instruction set) and of parasail's 16-bit traceback
// alignments (striped and scan, 128-bit SSE4.1 and 256-bit AVX2) on the same
// seeded pairs, in one run. Semi-global alignment (clipped overhangs) with
// the scores 10/-15/-26/-1 (the haplotype scores 200/-150/-260/-11 scaled
// down so that parasail's 16-bit scores do not saturate on these lengths).
//
//   sw_bench_tool [SECONDS_PER_ENGINE]
#include <parasail.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/smithwaterman.h"
#include "algo/assembler/smithwaterman_fast.h"
#include "base/simd.h"

using namespace SMITHWATERMAN;

namespace {

// In the hap-vs-ref set ref is a reference window and alt a mutated haplotype; in the read-vs-hap
// set ref is the haplotype and alt a read cut from it. Both our engines and parasail consume the
// same pairs.
struct Pair {
  std::string ref, alt;
};

// Draws from the caller's generator, so the sequences depend on the order of the calls as well as
// on the seed.
std::string bases(std::mt19937& rng, int n) {
  std::string s(size_t(n), 'A');
  for (auto& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Applies the edits one after another to the already edited string: a quarter insert 1-6 bases, a
// quarter erase up to 6, and half substitute. A substitution may draw the base already there, so
// edits is an upper bound on the differences. The string must never become empty, because its size
// is the divisor; with 150 bases and 3 edits at least 132 remain.
std::string mutate(std::mt19937& rng, std::string s, int edits) {
  for (int e = 0; e < edits; ++e) {
    const size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s.insert(at, bases(rng, 1 + int(rng() % 6))); break;
      case 1: s.erase(at, 1 + rng() % 6); break;
      default: s[at] = "ACGT"[rng() % 4]; break;
    }
  }
  return s;
}

// Haplotypes against their reference window, and reads against haplotypes.
std::vector<Pair> pairs(const char* kind) {
  // A fresh generator with a fixed seed for each call gives the same pairs in every run, whatever
  // was generated before.
  std::mt19937 rng(20261217);
  std::vector<Pair> out;
  const bool hap = std::string(kind) == "hap-vs-ref";
  for (int k = 0; k < 64; ++k) {
    if (hap) {
      const std::string ref = bases(rng, 300 + int(rng() % 300));
      out.push_back({ref, mutate(rng, ref, 1 + int(rng() % 5))});
    } else {
      const std::string h = bases(rng, 350 + int(rng() % 150));
      // The haplotype has 350 to 499 bases, so the divisor is 200 to 349 and the 150-base read
      // always fits whole.
      const size_t at = rng() % (h.size() - 150);
      out.push_back({h, mutate(rng, h.substr(at, 150), int(rng() % 4))});
    }
  }
  return out;
}

// Counts the full matrix, without its border: a 400-base ref and a 150-base alt give 60,000 cells.
double cellsOf(const std::vector<Pair>& ps) {
  double c = 0;
  for (const auto& p : ps) c += double(p.ref.size()) * double(p.alt.size());
  return c;
}

// Cells per second of f over all pairs, repeated for about `seconds`.
double rate(const std::vector<Pair>& ps, double seconds, const std::function<void(const Pair&)>& f) {
  for (const auto& p : ps) f(p);  // warm-up
  const auto t0 = std::chrono::steady_clock::now();
  double elapsed = 0;
  long rounds = 0;
  // Only whole rounds are counted and the clock is read after each, so at least one round runs and
  // the time may overshoot. With 64 pairs of 60,000 cells, 100 rounds in 1 s give 384 Mcells/s.
  do {
    for (const auto& p : ps) f(p);
    ++rounds;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (elapsed < seconds);
  return cellsOf(ps) * double(rounds) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? atof(argv[1]) : 1.0;
  const Parameters p(10, -15, -26, -1);
  parasail_matrix_t* mat = parasail_matrix_create("ACGTN", 10, -15);
  using PF = parasail_result_t* (*)(const char*, int, const char*, int, int, int, const parasail_matrix_t*);
  struct Peer {
    const char* name;
    PF fn;
    // Decides whether the CPU can run this function, and also indexes best_ours to find our rate
    // on the same instruction set.
    simd::Isa isa;
  } peers[] = {
      {"parasail striped sse41 128-bit", parasail_sg_trace_striped_sse41_128_16, simd::Isa::sse41},
      {"parasail scan sse41 128-bit", parasail_sg_trace_scan_sse41_128_16, simd::Isa::sse41},
      {"parasail striped avx2 256-bit", parasail_sg_trace_striped_avx2_256_16, simd::Isa::avx2},
      {"parasail scan avx2 256-bit", parasail_sg_trace_scan_avx2_256_16, simd::Isa::avx2},
  };
  for (const char* kind : {"hap-vs-ref", "read-vs-hap"}) {
    const auto ps = pairs(kind);
    printf("== %s: %zu pairs, %.1f Mcells per round\n", kind, ps.size(), cellsOf(ps) / 1e6);
    // Measures one of our engines with row kernel k. The kernel is chosen through a shared slot
    // reached by reference, so the previous one is put back afterwards; otherwise later
    // measurements would inherit k.
    auto ours = [&](SWEngine& e, SwRowFn k) {
      SwRowFn& active = fast::activeRowKernel();
      const SwRowFn saved = active;
      active = k;
      Cigar c;
      const double r = rate(ps, secs, [&](const Pair& pr) {
        // One Cigar serves all pairs, so it is emptied before each alignment.
        c.clear();
        SWPairwiseAlignmentResult res(&c);
        e.align(res, pr.ref.data(), int(pr.ref.size()), pr.alt.data(), int(pr.alt.size()), p, CLIP_OVERHANGS);
      });
      active = saved;
      return r;
    };
    SWEngineAR scalar;
    SWEngineARNEON vec;
    SWEngineRANEON vec_ra;
    const double r_scalar = ours(scalar, nullptr);
    printf("%-34s %8.1f Mcells/s\n", "ours base-ar (scalar)", r_scalar / 1e6);
    // Indexed by the numeric value of the instruction set, so the values used here must stay below
    // 4. An entry without a kernel stays 0 and prints as a ratio of 0.00x.
    double best_ours[4] = {0, 0, 0, 0};
    for (simd::Isa isa : {simd::Isa::sse41, simd::Isa::avx2, simd::Isa::neon}) {
      const SwRowFn k = swRowKernels().get(isa);
      if (!k) continue;
      const double ar = ours(vec, k), ra = ours(vec_ra, k);
      // Only the neon-ar rate is kept for the comparison with parasail; the neon-ra rate is just
      // printed.
      best_ours[int(isa)] = ar;
      printf("%-34s %8.1f Mcells/s  %.2fx scalar\n", (std::string("ours neon-ar on ") + simd::isa_name(isa)).c_str(),
             ar / 1e6, ar / r_scalar);
      printf("%-34s %8.1f Mcells/s  %.2fx scalar\n", (std::string("ours neon-ra on ") + simd::isa_name(isa)).c_str(),
             ra / 1e6, ra / r_scalar);
    }
    for (const Peer& peer : peers) {
      // Calling a function built for an instruction set the CPU lacks would end the program with
      // an illegal instruction.
      if (!simd::isa_supported(peer.isa)) continue;
      // Parasail takes the query first, hence alt before ref, and gap penalties as positive
      // numbers, hence 26 and 1 for -26 and -1. Freeing the result is part of the measured time.
      const double trace = rate(ps, secs, [&](const Pair& pr) {
        parasail_result_free(
            peer.fn(pr.alt.data(), int(pr.alt.size()), pr.ref.data(), int(pr.ref.size()), 26, 1, mat));
      });
      const double with_cigar = rate(ps, secs, [&](const Pair& pr) {
        parasail_result_t* r =
            peer.fn(pr.alt.data(), int(pr.alt.size()), pr.ref.data(), int(pr.ref.size()), 26, 1, mat);
        parasail_cigar_t* c = parasail_result_get_cigar(r, pr.alt.data(), int(pr.alt.size()), pr.ref.data(),
                                                        int(pr.ref.size()), mat);
        // A saturated 16-bit score would make the alignment, and so its rate, meaningless. At 10
        // per match a 599-base reference reaches at most 5,990, well under 32,767.
        if (!c || parasail_result_is_saturated(r)) {
          fprintf(stderr, "parasail gave no CIGAR\n");
          exit(1);
        }
        parasail_cigar_free(c);
        parasail_result_free(r);
      });
      // Ratios above 1 mean that our engine is faster; the one in parentheses compares against
      // parasail with its CIGAR extraction included.
      const double mine = best_ours[int(peer.isa)];
      printf("%-34s %8.1f Mcells/s (with CIGAR %.1f)  ours neon-ar/%s: %.2fx (%.2fx)\n", peer.name, trace / 1e6,
             with_cigar / 1e6, simd::isa_name(peer.isa), mine / trace, mine / with_cigar);
    }
  }
  parasail_matrix_free(mat);
  return 0;
}
