// Breakpoint detection of the read-depth copy-number caller: the Welch
// t-test score, the per-contig breakpoint search on a feature column (a
// boundary-test signal, peak selection, pruning by test thresholds, position
// refinement) and the union of several annotations' breakpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class thread_coop;

namespace crestvol {

struct BreakpointSettings {
  int64_t pvRange = 10;       // half-width of the boundary-signal windows
  int32_t minPeakHeight = 20;  // 0: no height test
  int32_t minPeakDistance = 10;  // 0: no distance test
  double minProminence = 5.0;  // 0: no prominence test
  double maxPv[2] = {20.0, 40.0};  // pruning thresholds, in this order
  double segmentOutlierNsigma = 3.0;
  // Scores of the pruning and of the refinement from the logarithm of the
  // p-value, not capped at 10000 (false: `welchPhred` itself).
  bool logTailScore = true;
  // Refinement puts each edge between the last bin nearer the left level
  // and the first bin nearer the right level (false: the best test score,
  // the first on ties).
  bool levelEdges = true;
};

// Breakpoints closer than this are merged; one process-wide value (5).
extern int32_t mergeBreakRange;

// Phred-scaled two-sided p-value of Welch's t-test of x against y: 1 for a
// zero standard error, 0 for equal means or fewer than two values on a side,
// 10000 when the p-value is 0.
double welchPhred(const double* x, size_t nx, const double* y, size_t ny);
double welchPhred(const std::vector<double>& x, const std::vector<double>& y);
// The same score without the cap: from the logarithm of the p-value when it
// is too small for a double (so far past 10000); equal to welchPhred below.
double welchPhredLog(const double* x, size_t nx, const double* y, size_t ny);
double welchPhredLog(const std::vector<double>& x, const std::vector<double>& y);

// The values within f sample standard deviations of the mean, in order;
// none for fewer than two values.
std::vector<double> valuesWithinSigma(const double* v, size_t n, double f);

// Breakpoints (record indices starting a new segment, increasing) of one
// contig's signal, and of every contig's.
std::vector<int32_t> findBreakpoints(const std::vector<double>& signal, const BreakpointSettings& settings);
// With a pool of two or more workers the boundary signals are computed on
// it; the result is the same.
std::vector<std::vector<int32_t>> findBreakpoints(const std::vector<std::vector<double>>& signals,
                                                  const BreakpointSettings& settings, thread_coop* pool = nullptr);

// The union of several annotations' per-contig lists: sorted, chains of
// values each less than mergeBreakRange from the next joined at their middle.
std::vector<std::vector<int32_t>> mergeBreakpoints(const std::vector<std::vector<std::vector<int32_t>>>& perAnnotation);

// Drops merged breakpoints whose two flanking segments (trimmed as in the
// pruning) reach the score threshold in no signal, or whose means differ
// by less than minChange of the larger one in every signal; the lowest
// score first, re-testing the neighbours of each dropped one.
void pruneMergedBreakpoints(std::vector<std::vector<int32_t>>& merged,
                            const std::vector<const std::vector<std::vector<double>>*>& signals, double threshold,
                            double minChange, const BreakpointSettings& settings, thread_coop* pool = nullptr);

}  // namespace crestvol
