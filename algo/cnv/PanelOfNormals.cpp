#include "algo/cnv/PanelOfNormals.h"

#include <algorithm>
#include <cmath>

namespace cnv {

double median(double* values, size_t n, bool inPlace) {
  if (n == 0) return 0;
  std::vector<double> copy;
  double* v = values;
  if (!inPlace) {
    copy.assign(values, values + n);
    v = copy.data();
  }
  std::sort(v, v + n);
  return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double median(const double* values, size_t n) { return median(const_cast<double*>(values), n, false); }

double median(const std::vector<double>& values) { return median(values.data(), values.size()); }

double percentile(double* values, size_t n, bool inPlace, double p) {
  if (n == 0) return 0;
  const double position = p <= 0 ? 0 : p >= 100 ? static_cast<double>(n) : (static_cast<double>(n) + 1) * p / 100;
  const double c = std::floor(position);
  const double d = position - c;
  std::vector<double> copy;
  double* v = values;
  if (!inPlace) {
    copy.assign(values, values + n);
    v = copy.data();
  }
  std::sort(v, v + n);
  if (c < 1) return v[0];
  if (c >= static_cast<double>(n)) return v[n - 1];
  const size_t k = static_cast<size_t>(c);
  return std::fma(d, v[k] - v[k - 1], v[k - 1]);
}

double percentile(const std::vector<double>& values, double p) {
  return percentile(const_cast<double*>(values.data()), values.size(), false, p);
}

double sampleStdDev(const double* values, size_t n) {
  if (n < 2) return 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += values[i];
  const double mean = sum / static_cast<double>(n);
  double sq = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dev = values[i] - mean;
    sq = std::fma(dev, dev, sq);
  }
  return std::sqrt(sq / static_cast<double>(n - 1));
}

}  // namespace cnv
