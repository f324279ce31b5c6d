// Shared statistics of the copy-number code: median, the (n+1) percentile
// estimate and the sample standard deviation. Sums of squares and the
// percentile interpolation use a fused multiply-add.
#pragma once

#include <cstddef>
#include <vector>

namespace cnv {

// Sorts the values themselves when inPlace, else a copy. Odd n: the middle
// value; even n: the mean of the two middle values.
double median(double* values, size_t n, bool inPlace);
double median(const double* values, size_t n);
double median(const std::vector<double>& values);

// Position (n+1)p/100 (p <= 0: 0, p >= 100: n) with linear interpolation;
// below the first position the smallest value, at or beyond n the largest.
double percentile(double* values, size_t n, bool inPlace, double p);
double percentile(const std::vector<double>& values, double p);

// Square root of the squared deviations from the mean over n - 1.
double sampleStdDev(const double* values, size_t n);

}  // namespace cnv
