// Kernel change-point search over one contig of allele fractions (one per
// line of the input file): runs the three steps on one thread and prints
// the seconds, the nanoseconds per record and the chosen change points.
//
//   kernel_segmentation_tool AF_FILE
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "algo/onco/KernelSegmentation.h"

namespace {

struct Site {
  double af = 0;
};

class AfSegmentation : public KernelSegmentation<Site> {
 public:
  double kernel(const Site& a, const Site& b) override {
    const double fa = a.af > 0.5 ? 1 - a.af : a.af, fb = b.af > 0.5 ? 1 - b.af : b.af;
    return std::exp(-(fa - fb) * (fa - fb) / (2 * 0.025));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: kernel_segmentation_tool AF_FILE\n");
    return 1;
  }
  std::ifstream in(argv[1]);
  std::vector<Site> sites;
  for (double af; in >> af;) sites.push_back({af});
  AfSegmentation ks;
  ks.prepareContig(sites);
  const auto t0 = std::chrono::steady_clock::now();
  ks.computeFeatures();
  const auto t1 = std::chrono::steady_clock::now();
  ks.findCandidates();
  const auto t2 = std::chrono::steady_clock::now();
  ks.selectChangePoints();
  const auto t3 = std::chrono::steady_clock::now();
  auto sec = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  const double total = sec(t0, t3);
  printf("features %.3f s, candidates %.3f s, selection %.3f s\n", sec(t0, t1), sec(t1, t2), sec(t2, t3));
  printf("total %.6f\nns_per_record %.1f\nchosen", total, total * 1e9 / static_cast<double>(sites.size()));
  for (int c : ks.changePoints) printf(" %d", c);
  printf("\n");
  return 0;
}
