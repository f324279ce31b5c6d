// Area information of a region (see AreaInfo.h).
#include "algo/onco/VAzuvuvivoza/AreaInfo.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>

#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

namespace vazu {

// Sums up how a region's reads divide among its haplotypes and prints the result as a table row.
// calcAreaInfo walks the haplotypes in an order such as haplotypeOrder builds, gives a
// well-modelled read to its best haplotype, and derives the entropy and the two-haplotype count
// from those tallies. writeAreaRow divides by total, so it expects an info for which calcAreaInfo
// returned true.
void haplotypeOrder(const std::vector<double>& scores, std::vector<int>& order) {
  order.resize(scores.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[size_t(a)] > scores[size_t(b)]; });
}

bool calcAreaInfo(const std::vector<int>& order, const std::vector<double>& M, const std::vector<ReadClip>& clips,
                  const std::vector<int>& status, int32_t tumorIndex, AreaInfo& info, bool tumor, bool normal) {
  const size_t H = order.size();
  std::vector<int> counts(H, 0);
  int total = 0, good = 0;
  for (size_t j = 0; j < clips.size(); ++j) {
    const Read* r = clips[j].read;
    const bool isTumor = r && r->rg && r->rg->sampleIndex == tumorIndex;
    if (!(isTumor ? tumor : normal)) continue;
    if (H == 0 || (j + 1) * H > M.size()) continue;
    const double* row = M.data() + j * H;
    if (std::isnan(row[0])) continue;
    ++total;
    if (!(status[j] & CLIP_PASS_MODEL_FILTER)) continue;
    ++good;
    int best = -1;
    double bestValue = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < H; ++k) {
      const int h = order[k];
      // Haplotypes are tried in the given order and a later one must win by more than 0.000001, so
      // a near tie stays with the earlier, higher-scored one.
      if (row[h] > bestValue + 0.000001) {
        bestValue = row[h];
        best = int(k);
      }
    }
    assert(best >= 0 && "ih >=0");
    if (best < 0) continue;
    counts[size_t(best)] += 1;
  }
  if (total == 0) return false;
  const int bad = total - good;
  info.total = total;
  info.poor = bad;
  info.haplotypes = int32_t(H);
  double entropy = 0;
  for (int c : counts)
    if (c > 0) {
      const double f = double(c) / total;
      entropy -= f * std::log(f);
    }
  // Each poor read counts as a group of its own. With total 4, counts 2 and 1 and one poor read:
  // 0.5 ln 2 + 0.25 ln 4 + 0.25 ln 4 = 1.04.
  if (bad > 0) entropy += bad * (1.0 / total) * std::log(double(total));
  info.entropy = entropy;
  if (H >= 3) {
    std::vector<int> sorted(counts);
    std::sort(sorted.begin(), sorted.end(), std::greater<int>());
    info.diploid = sorted[0] + sorted[1];
  } else {
    // With fewer than three haplotypes there is nothing to rank, so the well-modelled reads are
    // taken whole.
    info.diploid = total - bad;
  }
  return true;
}

bool writeAreaRow(FILE* out, const char* contig, Locus start, Locus end, const AreaInfo& a) {
  const double t = a.total;
  // The half-open region [99, 200) prints as 100 and 200, 1-based and inclusive.
  return fprintf(out, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", contig, int(start + 1), int(end), a.total,
                 a.diploid, a.poor, a.diploid / t, a.poor / t, a.entropy, a.haplotypes, a.phaseSpan) > 0;
}

}  // namespace vazu
