// Pair-HMM engine throughput on read x haplotype batches like those of a
// haplotype caller: per batch, a 500-base stretch of a seeded reference,
// 4 to 8 haplotypes of 300 to 500 bases around it (SNPs and indels), 60
// reads of 150 bases drawn from them with sequencing errors, scored in the
// front end's haplotype order. Prints one line per engine and back end:
// name, back end, CPU seconds, cells (read length x haplotype length summed
// over all pairs) per second, and a checksum of the results.
//
//   pairhmm_tool [BATCHES] [SEED] [ENGINE/BACKEND]   (the last runs one only)
#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/PairHMMEngine.h"
#include "algo/vcall/PairHMMVector.h"
#include "base/simd.h"

namespace {

struct Batch {
  std::vector<std::string> haps;  // sorted as the front end sorts them
  std::vector<std::string> reads;
  std::vector<std::vector<uint8_t>> quals;
};

std::vector<Batch> makeBatches(int n, unsigned seed) {
  std::mt19937 rng(seed);
  auto base = [&] { return "ACGT"[rng() % 4]; };
  std::string ref(200000, 'A');
  for (char& c : ref) c = base();
  std::vector<Batch> out;
  for (int b = 0; b < n; ++b) {
    Batch batch;
    size_t at = rng() % (ref.size() - 600);
    int len = 300 + static_cast<int>(rng() % 201);
    std::string region = ref.substr(at, len);
    batch.haps.push_back(region);
    int nh = 4 + static_cast<int>(rng() % 5);
    while (static_cast<int>(batch.haps.size()) < nh) {
      std::string h = batch.haps[rng() % batch.haps.size()];
      size_t p = 50 + rng() % (h.size() - 100);
      switch (rng() % 3) {
        case 0: h[p] = base(); break;
        case 1: h.insert(p, std::string(1 + rng() % 6, base())); break;
        default: h.erase(p, 1 + rng() % 6); break;
      }
      batch.haps.push_back(h);
    }
    std::sort(batch.haps.begin(), batch.haps.end());
    for (int r = 0; r < 60; ++r) {
      const std::string& h = batch.haps[rng() % batch.haps.size()];
      std::string read = h.substr(rng() % (h.size() - 150), 150);
      std::vector<uint8_t> q(150);
      for (int i = 0; i < 150; ++i) {
        q[i] = static_cast<uint8_t>(20 + rng() % 21);
        if (rng() % 100 == 0) read[i] = base();
      }
      batch.reads.push_back(read);
      batch.quals.push_back(q);
    }
    out.push_back(std::move(batch));
  }
  return out;
}

// CPU time of this thread: steadier than the wall clock on a shared machine.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Result {
  double seconds, cells, checksum;
};

Result run(PairHMM::Engine& e, const std::vector<Batch>& batches) {
  double cells = 0, sum = 0;
  const double t0 = cpuSeconds();
  for (const Batch& b : batches) {
    int maxHap = 0;
    for (auto& h : b.haps) maxHap = std::max(maxHap, static_cast<int>(h.size()));
    e.initialize(150, maxHap, 0);
    for (size_t r = 0; r < b.reads.size(); ++r) {
      for (int p = 0; p < 150; ++p) e.setReadPosition(150, p, b.quals[r][p], 45, 45, 10);
      for (auto& h : b.haps) {
        double v = e.compute(150, b.reads[r].data(), static_cast<int>(h.size()), h.data(), false);
        if (std::isfinite(v)) sum += v;
        cells += 150.0 * h.size();
      }
    }
  }
  double s = cpuSeconds() - t0;
  return {s, cells, sum};
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 40;
  unsigned seed = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 7;
  std::vector<Batch> batches = makeBatches(n, seed);
  struct Entry {
    const char* name;
    const char* isa;
    std::unique_ptr<PairHMM::Engine> engine;
  };
  std::vector<Entry> engines;
  for (const char* name : {"drh", "frh", "dhr", "fhr"}) engines.push_back({name, "scalar", std::unique_ptr<PairHMM::Engine>(PairHMM::Engine::create(name))});
  for (simd::Isa isa : simd::supported_isas()) {
    if (isa == simd::Isa::scalar) continue;
    const char* in = simd::isa_name(isa);
    engines.push_back({"drhneon", in, std::make_unique<EngineRHNEON<double>>(isa)});
    engines.push_back({"frhneon", in, std::make_unique<EngineRHNEON<float>>(isa)});
    engines.push_back({"dhrneon", in, std::make_unique<EngineHRNEON<double>>(isa)});
    engines.push_back({"fhrneon", in, std::make_unique<EngineHRNEON<float>>(isa)});
  }
  const std::string only = argc > 3 ? argv[3] : "";
  for (Entry& e : engines) {
    if (!only.empty() && only != std::string(e.name) + "/" + e.isa) continue;
    run(*e.engine, batches);  // warm up: storage sized, pages touched
    Result r = run(*e.engine, batches);
    printf("%s\t%s\t%.3f\t%.4g\t%.6f\n", e.name, e.isa, r.seconds, r.cells / r.seconds, r.checksum);
  }
  return 0;
}
