// Dense matrices of the copy-number code and its shared statistics: median,
// the (n+1) percentile estimate, the sample standard deviation, column
// means and row variances. Products, sums of squares and the percentile
// interpolation use a fused multiply-add, terms in ascending index order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "readdata/interval.h"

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

// Singular value decomposition of a column-major m x n matrix with LAPACK
// dgesvd, its pseudo-inverse and the low-rank reduction of its left
// singular vectors. Arrays are empty until made; a caller that takes one
// over moves it out.
class svdMatrix {
 public:
  virtual ~svdMatrix() = default;
  // jobU and jobVT are 'S' (the k leading vectors) or 'N' (none). With
  // copyInput the input survives, otherwise LAPACK overwrites it. False on
  // an unknown job letter or when LAPACK reports a failure.
  bool decompose(double* data, int32_t rows, int32_t cols, char jobU, char jobVT, bool copyInput);
  // inverse (n x m column-major) = V * S^-1 * U^T, every singular value
  // inverted.
  void calcInverse();
  // rank > 0: min(rank, k); otherwise the leading singular values above
  // 0.7 x their mean. lowRank = the first r columns of u scaled by s.
  void calcLowRank(int32_t rank);
  void release();

  int32_t m = 0, n = 0, k = 0, r = 0;
  std::vector<double> s, u, vt, inverse, lowRank;
};

// Text forms of matrices and lists. Each file is written under a temporary
// name and put in place when complete; RuntimeError
// "CNV: Failed to open file <path>: <error>" or "... Failed to close file ...".
void writeText(const Matrix& m, const std::string& path, const std::string& header,
               const std::vector<std::string>& rowLabels);
void dumpMatrix(const Matrix& m, const std::string& path, const std::string& header = "");
// "contig\tstart+1\tend\tname" per target.
void writeTargetListText(const std::string& path, const std::vector<const IntervalListEntry*>& targets);
// One "%g" value per line.
void writeValuesText(const std::string& path, const double* values, size_t count);

class TargetWeightMatrix;

// A panel of normals: the reduced panel and the pseudo-inverses that tangent
// normalisation projects with, the target factors and variances, the
// normalised counts and log-normal matrices and the full target list. Saved
// as and loaded from an HDF5 file.
class PanelOfNormals {
 public:
  PanelOfNormals();
  // Loads a panel file; RuntimeError naming the file and the dataset on any
  // missing or inconsistent dataset.
  explicit PanelOfNormals(const std::string& path);
  virtual ~PanelOfNormals();

  // Writes the panel under a temporary name beside path, put in place when
  // the run succeeds.
  void save(const std::string& path) const;
  // The nine text files of the panel, each named prefix + a suffix.
  void dumpText(const std::string& prefix) const;

  int32_t numTargets = 0;
  int32_t numSamples = 0;
  int32_t numSingular = 0;
  int32_t numEigen = 0;
  std::unique_ptr<ColumnMajorMatrix> logNormalsPinv;  // S x T
  std::vector<double> singularValues;                 // k
  std::unique_ptr<ColumnMajorMatrix> reducedPon;      // T x r
  std::unique_ptr<ColumnMajorMatrix> reducedPonPinv;  // r x T
  std::vector<double> targetVariances;                // T
  std::vector<const IntervalListEntry*> rawTargets;   // T0
  std::vector<double> targetFactors;                  // T1
  // Borrowed from the creation run, or owned by a loaded panel.
  TargetWeightMatrix* normalizedCounts = nullptr;     // T1 x S1
  TargetWeightMatrix* logNormals = nullptr;           // T x S
  double version = 6.0;
  bool loaded = false;

 private:
  void load(const std::string& path);
  std::unique_ptr<TargetWeightMatrix> ownedCounts, ownedLogNormals;
  std::shared_ptr<std::deque<IntervalListEntry>> ownedTargets;
  std::shared_ptr<std::deque<std::string>> ownedNames;
};

}  // namespace cnv
