// The cost of the clustering's beta-binomial gradient steps against a floor.
// On N simulated data (ALT count and depth of somatic calls at allele
// fraction 0.3 and of low-fraction background calls) it runs EM iterations
// of a fresh SomaticClustering and reads the wall time of their gradient
// steps (profile counter "clustering_gradient"; one step per datum and epoch,
// each cluster's steps one after the other). The floor is the same number of
// steps with only their six digamma evaluations, independent of each other
// (no step waits for the one before, as the real ones do), so the real steps
// can cost no less.
//
//   tnfilter_learn_tool [N] [ITERATIONS]     defaults 680029 and 3
// Prints: data, seconds per EM iteration in the gradient steps, ns per real
// step, ns per floor step, floor / real.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "algo/onco/SomaticClustering.h"
#include "base/profiler.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t N = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 680029;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 3;
  if (N == 0 || iterations <= 0) {
    std::fprintf(stderr, "usage: tnfilter_learn_tool [N] [ITERATIONS]\n");
    return 2;
  }
  std::mt19937_64 rng(58);
  std::uniform_int_distribution<int> depth(40, 140);
  std::uniform_real_distribution<double> unit(0, 1);
  SomaticClustering model(2e7);
  auto& list = model.data["chr1"];
  std::vector<std::pair<int, int>> pairs;
  for (size_t i = 0; i < N; ++i) {
    const int n = depth(rng);
    const double af = unit(rng) < 0.6 ? 0.3 : 0.01 + 0.09 * unit(rng);
    const int k = std::max(1, static_cast<int>(std::binomial_distribution<int>(n, af)(rng)));
    SomaticClustering::Datum d;
    d.alt_count = k;
    d.depth = n;
    const double f = static_cast<double>(k) / n;
    d.tlod = k * std::log(f / 1e-3) + (n - k) * std::log((1 - f) / (1 - 1e-3));
    list[static_cast<uint32_t>(i + 1)].push_back(d);
    pairs.emplace_back(k, n);
  }
  model.contigOrder = {"chr1"};
  ResourceProfiler::Counter* ctr = ResourceProfiler::counter("clustering_gradient");
  const uint64_t before = ctr->real_us.load();
  for (int i = 0; i < iterations; ++i) model.em_iteration(false);
  const double gradient = (ctr->real_us.load() - before) * 1e-6 / iterations;
  const double epochs = model.clusters[0].epochs;
  const double realNs = gradient / (epochs * N) * 1e9;

  // The floor: six digamma evaluations a step at arguments like the real
  // ones, best of three rounds.
  double best = 1e30, sink = 0;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int e = 0; e < static_cast<int>(epochs); ++e) {
      const double a = 3.2 + 1e-7 * e, b = 14.1 - 1e-7 * e;
      for (const auto& [k, n] : pairs) {
        sink += SomaticClustering::digamma(k + a) + SomaticClustering::digamma(n - k + b) +
                SomaticClustering::digamma(n + a + b) + SomaticClustering::digamma(a + 1e-12 * k) +
                SomaticClustering::digamma(b + 1e-12 * n) + SomaticClustering::digamma(a + b + 1e-12 * k);
      }
    }
    best = std::min(best, seconds(t0));
  }
  const double floorNs = best / (epochs * N) * 1e9;
  std::printf("data %zu\ngradient_s_per_iteration %.4f\nreal_ns_per_step %.2f\nfloor_ns_per_step %.2f\n", N, gradient,
              realNs, floorNs);
  std::printf("floor_over_real %.4f\n", floorNs / realNs);
  if (sink == 12345) std::printf("#\n");
  return 0;
}
