// Contamination downsampling of one site (see the header).
#include "algo/onco/ContaminationDownsample.h"

#include <algorithm>
#include <cstdio>

#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/AsmCheck.h"
#include "base/saturate.h"
#include "readdata/read.h"

namespace onco {

namespace {

// A read is eligible when these three bits are set together, so the tests compare the masked
// status with kEligible; a nonzero check would also let in reads that hold just one or two of
// them.
constexpr uint32_t kEligible = 7;
constexpr uint32_t kKept = 8;

void printRead(const ReadClip& c, size_t r) {
  fprintf(stderr, "R%d %s\t%u\t%d\t%s", int(r), c.read->name, c.sloc + 1, c.eoff - c.soff,
          c.read->getCigarString().c_str());
}

// Every eligible read of the sample gets the kept bit.
void keepAll(const DownsampleSettings& s, const std::vector<ReadClip>& reads, std::vector<uint32_t>& status,
             bool tumor) {
  // The inner comparison says whether the read is of the tumor sample, and matching it with tumor
  // picks the side. With tumor false, every other sample's reads are marked, not just those of
  // normalSample.
  for (size_t r = 0; r < reads.size(); ++r)
    if ((status[r] & kEligible) == kEligible &&
        (AnnotationContext::sampleOf(*reads[r].read) == s.tumorSample) == tumor)
      status[r] |= kKept;
}

}  // namespace

// counts is taken by value because it gets sorted, and it must hold at least one entry. One allele
// explains c1 reads, an even pair 2 * c2, and the larger of the two is used: {10, 4} with D = 14
// leaves 14 - 10 = 4, {10, 8} with D = 18 leaves 18 - 16 = 2.
int unexplainedReadCount(std::vector<int32_t> counts, int32_t D) {
  std::sort(counts.begin(), counts.end());
  const int32_t c1 = counts[counts.size() - 1], c2 = counts.size() > 1 ? counts[counts.size() - 2] : 0;
  return c1 >= 2 * c2 ? D - c1 : D - 2 * c2;
}

void contaminationDownsample(const DownsampleSettings& s, const std::vector<ReadClip>& reads,
                             std::vector<uint32_t>& status, uint32_t mask, bool tumor, double fraction, bool debug,
                             const std::vector<std::pair<std::string, int>>& alleleOrder,
                             const std::vector<double>& likelihoods, int nAllele) {
  const int nRead = int(status.size());
  if (int(likelihoods.size()) != nRead * nAllele)
    asm_check_failed("(int)readLikelihoods.size() == nRead * nAllele", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  std::vector<int32_t> best(size_t(nRead), -1), counts(size_t(nAllele), 0);
  std::vector<char> member(size_t(nRead), 0);
  int32_t total = 0;
  for (int r = 0; r < nRead; ++r) {
    if ((status[size_t(r)] & mask) != mask) continue;
    if ((AnnotationContext::sampleOf(*reads[size_t(r)].read) == s.tumorSample) != tumor) continue;
    member[size_t(r)] = 1;
    const double* row = &likelihoods[size_t(r) * size_t(nAllele)];
    // A later allele has to beat the current one by more than the tolerance, so near ties stay
    // with the lower index. For the row {-5, -3, -3.1}, allele 1 takes the lead from 0, then
    // allele 2 replaces 0 as second.
    int b = 0, second = -1;
    for (int k = 1; k < nAllele; ++k) {
      if (row[k] > row[b] + s.tolerance) {
        second = b;
        b = k;
      } else if (second < 0 || row[k] > row[second] + s.tolerance) {
        second = k;
      }
    }
    // The lead must exceed 0.2 in log10, a likelihood ratio of about 1.6. Other reads keep best =
    // -1: they are left out of counts and total and are never removed. With a single allele second
    // stays -1, so no read is attributed.
    if (second >= 0 && row[b] - row[second] > 0.2) {
      best[size_t(r)] = b;
      counts[size_t(b)] += 1;
      ++total;
    }
  }
  // The fraction applies to the attributed reads, not to all reads of the sample.
  const int32_t n = sat_cast<int32_t>(fraction * total);
  if (debug) {
    fprintf(stderr, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n",
            (tumor ? s.tumorName : s.normalName).c_str(), fraction, nAllele);
    for (const auto& [text, index] : alleleOrder) {
      fprintf(stderr, "reads for allele %s%s", text.c_str(), index == 0 ? "*\n" : "\n");
      for (int r = 0; r < nRead; ++r)
        if (best[size_t(r)] == index) {
          printRead(reads[size_t(r)], size_t(r));
          fputc('\n', stderr);
        }
    }
    fprintf(stderr, "totalValidRead %d numReadsToRemove %d\n", total, n);
  }
  // Removing nothing is the starting candidate; target moves away from counts only for a strictly
  // lower score.
  std::vector<int32_t> target = counts;
  if (n > 0) {
    int bestScore = unexplainedReadCount(counts, total);
    std::vector<int32_t> tmp;
    for (const auto& oi : alleleOrder)
      for (const auto& oj : alleleOrder) {
        const size_t a = size_t(oi.second), b = size_t(oj.second);
        tmp = counts;
        if (a == b) {
          tmp[a] = std::max(tmp[a] - n, 0);
        } else {
          // Integer halves: n = 5 takes 2 reads from each allele, 4 in all, and n = 1 takes none
          // from a pair.
          tmp[a] = std::max(tmp[a] - n / 2, 0);
          tmp[b] = std::max(tmp[b] - n / 2, 0);
        }
        int32_t D = total;
        // Clamping at 0 can remove fewer than n reads, so D is reduced by what was really taken
        // off.
        for (size_t k = 0; k < tmp.size(); ++k) D -= counts[k] - tmp[k];
        const int score = unexplainedReadCount(tmp, D);
        // On equal scores the earlier pair stays, which makes the result depend on the order of
        // alleleOrder.
        if (score < bestScore) {
          target = tmp;
          bestScore = score;
        }
      }
    if (debug) {
      fprintf(stderr, "Allele:");
      for (const auto& o : alleleOrder) fprintf(stderr, "\t%s%s", o.first.c_str(), o.second == 0 ? "*" : "");
      fprintf(stderr, "\ncounts:");
      for (const auto& o : alleleOrder) fprintf(stderr, "\t%d", counts[size_t(o.second)]);
      fprintf(stderr, "\ntarget:");
      for (const auto& o : alleleOrder) fprintf(stderr, "\t%d", target[size_t(o.second)]);
      fputc('\n', stderr);
    }
  }
  std::vector<int32_t> remove(static_cast<size_t>(nAllele), 0);
  for (size_t k = 0; k < remove.size(); ++k) remove[k] = counts[k] - target[k];
  if (s.mode == 0) {
    std::vector<int32_t> removed(size_t(nAllele), 0);
    for (int r = 0; r < nRead; ++r) {
      if (!member[size_t(r)]) continue;
      const int32_t k = best[size_t(r)];
      // The first remove[k] reads of allele k, in read order, go without the kept bit.
      if (k >= 0 && removed[size_t(k)] < remove[size_t(k)]) {
        ++removed[size_t(k)];
        continue;
      }
      status[size_t(r)] |= kKept;
    }
    return;
  }
  // The generator: 32-bit arithmetic with wrap-around, truncating mod.
  auto wrap = [](uint32_t v) { return int32_t(v); };
  std::vector<int32_t> state(static_cast<size_t>(nAllele), 0), remaining(static_cast<size_t>(nAllele), 0);
  for (size_t k = 0; k < state.size(); ++k) {
    state[k] = wrap(uint32_t(counts[k]) * 32719u + uint32_t(remove[k]));
    remaining[k] = counts[k];
  }
  for (int r = 0; r < nRead; ++r) {
    if (!member[size_t(r)]) continue;
    const int32_t k = best[size_t(r)];
    if (k < 0) {
      status[size_t(r)] |= kKept;
      continue;
    }
    const int32_t w = remove[size_t(k)], d = remaining[size_t(k)];
    bool removedRead = false;
    if (w > 0) {
      // Of the d reads of allele k still to come, this one included, w must go. x lies strictly
      // between -d and d and the read goes when x < w; once w equals d every remaining read goes,
      // so exactly the planned number is removed.
      int32_t x = wrap(uint32_t(state[size_t(k)]) * 32719u + 32722u);
      x = x % 32749;
      x = x % d;
      state[size_t(k)] = x;
      if (x < w) {
        removedRead = true;
        remove[size_t(k)] = w - 1;
      }
    }
    if (!removedRead) status[size_t(r)] |= kKept;
    remaining[size_t(k)] = d - 1;
  }
}

void applyContaminationDownsample(const DownsampleSettings& s, const std::vector<ReadClip>& reads,
                                  const std::vector<std::pair<std::string, int>>& alleleOrder, int debugFlags,
                                  std::vector<uint32_t>& status, const std::vector<double>& likelihoods, int nAllele) {
  const bool debug = debugFlags & 0x100;
  // The kept bit is set here but not cleared, so status must arrive without it for a dropped read
  // to be recognisable.
  if (s.normalFraction > 0)
    contaminationDownsample(s, reads, status, kEligible, false, s.normalFraction, debug, alleleOrder, likelihoods,
                            nAllele);
  else
    keepAll(s, reads, status, false);
  if (s.tumorFraction > 0)
    contaminationDownsample(s, reads, status, kEligible, true, s.tumorFraction, debug, alleleOrder, likelihoods,
                            nAllele);
  else
    keepAll(s, reads, status, true);
  if (debug) {
    fprintf(stderr, "read filtered by contamination downsample\n");
    for (size_t r = 0; r < reads.size(); ++r)
      if ((status[r] & kEligible) == kEligible && !(status[r] & kKept)) {
        printRead(reads[r], r);
        fprintf(stderr, "\t%c\n", AnnotationContext::sampleOf(*reads[r].read) == s.normalSample ? 'N' : 'T');
      }
  }
}

}  // namespace onco
