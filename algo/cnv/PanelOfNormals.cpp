#include "algo/cnv/PanelOfNormals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cnv {

namespace {

[[noreturn]] void assertionFailed(const char* condition, const char* function) {
  fprintf(stderr, "Assertion `%s' failed in %s.\n", condition, function);
  abort();
}

}  // namespace

#define CNV_REQUIRE(cond, text, function) \
  do {                                    \
    if (!(cond)) assertionFailed(text, function); \
  } while (0)

std::vector<std::vector<double>> Matrix::toRowArrays() const {
  std::vector<std::vector<double>> out(static_cast<size_t>(nRows), std::vector<double>(static_cast<size_t>(nCols)));
  for (int32_t i = 0; i < nRows; ++i)
    for (int32_t j = 0; j < nCols; ++j) out[static_cast<size_t>(i)][static_cast<size_t>(j)] = get(i, j);
  return out;
}

std::vector<double> Matrix::toRowMajorArray() const {
  std::vector<double> out(static_cast<size_t>(nRows) * static_cast<size_t>(nCols));
  for (int32_t i = 0; i < nRows; ++i)
    for (int32_t j = 0; j < nCols; ++j) out[static_cast<size_t>(i) * static_cast<size_t>(nCols) + static_cast<size_t>(j)] = get(i, j);
  return out;
}

std::vector<double> Matrix::toColumnMajorArray() const {
  std::vector<double> out(static_cast<size_t>(nRows) * static_cast<size_t>(nCols));
  for (int32_t j = 0; j < nCols; ++j)
    for (int32_t i = 0; i < nRows; ++i) out[static_cast<size_t>(j) * static_cast<size_t>(nRows) + static_cast<size_t>(i)] = get(i, j);
  return out;
}

void Matrix::multiply(const Matrix* y, Matrix* r) const {
  CNV_REQUIRE(nRows == r->nRows && nCols == y->nRows && y->nCols == r->nCols,
              "nRows == r->nRows && nCols == y->nRows && y->nCols == r->nCols",
              "void cnv::Matrix::multiply(cnv::Matrix*, cnv::Matrix*)");
  for (int32_t i = 0; i < nRows; ++i)
    for (int32_t j = 0; j < y->nCols; ++j) {
      double acc = 0;
      for (int32_t k = 0; k < nCols; ++k) acc = std::fma(get(i, k), y->get(k, j), acc);
      r->set(i, j, acc);
    }
}

void Matrix::subtract(const Matrix* y, Matrix* r) const {
  CNV_REQUIRE(nRows == y->nRows && y->nRows == r->nRows && nCols == y->nCols && y->nCols == r->nCols,
              "nRows == y->nRows && y->nRows == r->nRows && nCols == y->nCols && y->nCols == r->nCols",
              "void cnv::Matrix::subtract(cnv::Matrix*, cnv::Matrix*)");
  for (int32_t i = 0; i < nRows; ++i)
    for (int32_t j = 0; j < nCols; ++j) r->set(i, j, get(i, j) - y->get(i, j));
}

void Matrix::add(const Matrix* y, Matrix* r) const {
  CNV_REQUIRE(nRows == y->nRows && y->nRows == r->nRows && nCols == y->nCols && y->nCols == r->nCols,
              "nRows == y->nRows && y->nRows == r->nRows && nCols == y->nCols && y->nCols == r->nCols",
              "void cnv::Matrix::add(cnv::Matrix*, cnv::Matrix*)");
  for (int32_t i = 0; i < nRows; ++i)
    for (int32_t j = 0; j < nCols; ++j) r->set(i, j, get(i, j) + y->get(i, j));
}

RowMajorMatrix::RowMajorMatrix(int32_t rows, int32_t cols, std::vector<double> d) : Matrix(rows, cols), data(std::move(d)) {
  data.resize(static_cast<size_t>(rows) * static_cast<size_t>(cols), 0.0);
}

double RowMajorMatrix::get(int32_t i, int32_t j) const {
  CNV_REQUIRE(i < nRows && j < nCols, "i< nRows && j < nCols", "virtual double cnv::RowMajorMatrix::get(int, int)");
  return data[static_cast<size_t>(i) * static_cast<size_t>(nCols) + static_cast<size_t>(j)];
}

void RowMajorMatrix::set(int32_t i, int32_t j, double value) {
  CNV_REQUIRE(i < nRows && j < nCols, "i< nRows && j < nCols", "virtual void cnv::RowMajorMatrix::set(int, int, double)");
  data[static_cast<size_t>(i) * static_cast<size_t>(nCols) + static_cast<size_t>(j)] = value;
}

ColumnMajorMatrix::ColumnMajorMatrix(int32_t rows, int32_t cols, std::vector<double> d)
    : Matrix(rows, cols), data(std::move(d)) {
  data.resize(static_cast<size_t>(rows) * static_cast<size_t>(cols), 0.0);
}

ColumnMajorMatrix::ColumnMajorMatrix(const Matrix& source)
    : Matrix(source.nRows, source.nCols), data(source.toColumnMajorArray()) {}

double ColumnMajorMatrix::get(int32_t i, int32_t j) const {
  CNV_REQUIRE(i < nRows && j < nCols, "i< nRows && j < nCols", "virtual double cnv::ColumnMajorMatrix::get(int, int)");
  return data[static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(nRows)];
}

void ColumnMajorMatrix::set(int32_t i, int32_t j, double value) {
  CNV_REQUIRE(i < nRows && j < nCols, "i< nRows && j < nCols",
              "virtual void cnv::ColumnMajorMatrix::set(int, int, double)");
  data[static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(nRows)] = value;
}

RowMajorMatrix transposedCopy(const Matrix& m) { return RowMajorMatrix(m.nCols, m.nRows, m.toColumnMajorArray()); }

std::vector<double> columnMeans(const Matrix& m) {
  std::vector<double> out(static_cast<size_t>(m.nCols));
  for (int32_t j = 0; j < m.nCols; ++j) {
    double sum = 0;
    for (int32_t i = 0; i < m.nRows; ++i) sum += m.get(i, j);
    out[static_cast<size_t>(j)] = sum / m.nRows;
  }
  return out;
}

std::vector<double> rowVariance(const RowMajorMatrix& m, bool asStdDev) {
  std::vector<double> out(static_cast<size_t>(m.nRows));
  for (int32_t i = 0; i < m.nRows; ++i) {
    const double* row = m.data.data() + static_cast<size_t>(i) * static_cast<size_t>(m.nCols);
    double sum = 0;
    for (int32_t j = 0; j < m.nCols; ++j) sum += row[j];
    const double mean = sum / m.nCols;
    double sq = 0;
    for (int32_t j = 0; j < m.nCols; ++j) {
      const double d = row[j] - mean;
      sq = std::fma(d, d, sq);
    }
    const double root = std::sqrt(sq / (m.nCols - 1));
    out[static_cast<size_t>(i)] = asStdDev ? root : root * root;
  }
  return out;
}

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
