// Dense matrices of the copy-number code and its shared statistics: median,
// the (n+1) percentile estimate, the sample standard deviation, column
// means and row variances. Products, sums of squares and the percentile
// interpolation use a fused multiply-add, terms in ascending index order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cnv {

// Abstract dense matrix of doubles. Dimension and index violations are
// programming errors: they end the process with the condition's text.
class Matrix {
 public:
  Matrix(int32_t rows, int32_t cols) : nRows(rows), nCols(cols) {}
  virtual ~Matrix() = default;
  virtual double get(int32_t i, int32_t j) const = 0;
  virtual void set(int32_t i, int32_t j, double value) = 0;
  std::vector<std::vector<double>> toRowArrays() const;
  std::vector<double> toRowMajorArray() const;
  std::vector<double> toColumnMajorArray() const;

  // r = this * y.
  void multiply(const Matrix* y, Matrix* r) const;
  // r = this - y and r = this + y; r may be y.
  void subtract(const Matrix* y, Matrix* r) const;
  void add(const Matrix* y, Matrix* r) const;

  int32_t nRows;
  int32_t nCols;
};

class RowMajorMatrix : public Matrix {
 public:
  // Zero-filled, or adopting data of rows * cols values, row after row.
  RowMajorMatrix(int32_t rows, int32_t cols, std::vector<double> data = {});
  double get(int32_t i, int32_t j) const override;
  void set(int32_t i, int32_t j, double value) override;
  std::vector<double> data;
};

class ColumnMajorMatrix : public Matrix {
 public:
  ColumnMajorMatrix(int32_t rows, int32_t cols, std::vector<double> data = {});
  explicit ColumnMajorMatrix(const Matrix& source);
  double get(int32_t i, int32_t j) const override;
  void set(int32_t i, int32_t j, double value) override;
  std::vector<double> data;
};

// The transpose as a new row-major matrix.
RowMajorMatrix transposedCopy(const Matrix& m);
// Mean of each column.
std::vector<double> columnMeans(const Matrix& m);
// Per row: squared deviations from the row mean over nCols - 1; asStdDev
// gives its square root, otherwise that root times itself.
std::vector<double> rowVariance(const RowMajorMatrix& m, bool asStdDev);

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
