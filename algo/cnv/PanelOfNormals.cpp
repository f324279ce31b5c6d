/*
 * Implements the dense matrix arithmetic, order statistics, singular value decomposition and
 * plain-text output behind a panel of normals. Matrix works through the virtual get and set, so
 * operands and results may mix storage orders, while each subclass owns its index formula. In
 * svdMatrix, decompose has to run first, because calcInverse and calcLowRank read the s, u and vt
 * arrays it leaves in the object. The text writers open a TextFile, print and close it explicitly,
 * and dumpText sends the parts of a panel through them. Dimension errors abort the process,
 * whereas failures to open an output throw RuntimeError.
 */
#include "algo/cnv/PanelOfNormals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/cnv/TargetWeightMatrix.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/exception.h"
#include "base/lapack.h"

namespace cnv {

namespace {

[[noreturn]] void assertionFailed(const char* condition, const char* function) {
  fprintf(stderr, "Assertion `%s' failed in %s.\n", condition, function);
  abort();
}

}  // namespace

// Unlike the standard assert, this check does not depend on NDEBUG. The condition text and
// signature are passed in as literals, so editing a condition means editing its text too. The
// do/while wrapper lets the macro be used as one statement, also under an if.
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

// Element (i, j) lands at j * nRows + i. In a 2 x 3 matrix, (0, 1) goes to index 2 here but to
// index 1 in toRowMajorArray.
std::vector<double> Matrix::toColumnMajorArray() const {
  std::vector<double> out(static_cast<size_t>(nRows) * static_cast<size_t>(nCols));
  for (int32_t j = 0; j < nCols; ++j)
    for (int32_t i = 0; i < nRows; ++i) out[static_cast<size_t>(j) * static_cast<size_t>(nRows) + static_cast<size_t>(i)] = get(i, j);
  return out;
}

// r must be a different matrix from both operands: cells are stored while later cells still read
// this and y, so sharing storage would feed results back into the sums.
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

// Each cell is read from both operands before it is stored, so r may also be this matrix itself.
// The same holds for add.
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
  // Forces the buffer to exactly rows * cols values: an omitted or short vector is padded with
  // zeros and a longer one is cut off.
  data.resize(static_cast<size_t>(rows) * static_cast<size_t>(cols), 0.0);
}

double RowMajorMatrix::get(int32_t i, int32_t j) const {
  // Without this check, j == nCols would quietly address the first value of the next row instead
  // of failing.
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

// Reorders any matrix, whatever its storage, into column-major form; dimensions and element
// positions (i, j) stay the same.
ColumnMajorMatrix::ColumnMajorMatrix(const Matrix& source)
    : Matrix(source.nRows, source.nCols), data(source.toColumnMajorArray()) {}

double ColumnMajorMatrix::get(int32_t i, int32_t j) const {
  // Here a row index equal to nRows is the one that would slip into the next column.
  CNV_REQUIRE(i < nRows && j < nCols, "i< nRows && j < nCols", "virtual double cnv::ColumnMajorMatrix::get(int, int)");
  return data[static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(nRows)];
}

void ColumnMajorMatrix::set(int32_t i, int32_t j, double value) {
  CNV_REQUIRE(i < nRows && j < nCols, "i< nRows && j < nCols",
              "virtual void cnv::ColumnMajorMatrix::set(int, int, double)");
  data[static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(nRows)] = value;
}

// The column-major sequence of m is exactly the row-major sequence of its transpose, so the array
// is adopted with swapped dimensions and needs no second pass.
RowMajorMatrix transposedCopy(const Matrix& m) { return RowMajorMatrix(m.nCols, m.nRows, m.toColumnMajorArray()); }

std::vector<double> columnMeans(const Matrix& m) {
  std::vector<double> out(static_cast<size_t>(m.nCols));
  for (int32_t j = 0; j < m.nCols; ++j) {
    double sum = 0;
    for (int32_t i = 0; i < m.nRows; ++i) sum += m.get(i, j);
    // A matrix with columns but no rows gives 0 / 0, so its means are NaN.
    out[static_cast<size_t>(j)] = sum / m.nRows;
  }
  return out;
}

// Walks the row storage directly instead of calling get, which is why it needs a RowMajorMatrix.
// For the row {1, 3} the mean is 2 and the squared deviations add up to 2, giving variance 2 or
// standard deviation 1.414. A single column divides 0 by 0 and yields NaN, unlike sampleStdDev,
// which returns 0.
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
  // An empty input gives 0, which the caller cannot tell from a true median of 0.
  if (n == 0) return 0;
  if (inPlace) {
    // The caller's array ends up sorted.
    std::sort(values, values + n);
    return n % 2 ? values[(n - 1) / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  // On a copy only the middle values matter: the same values as a full sort.
  std::vector<double> v(values, values + n);
  // For {5, 1, 4, 2}, mid is index 2 and nth_element puts 4 there with 1 and 2 before it in some
  // order. The largest of that lower part is 2, so the result is (2 + 4) / 2 = 3.
  auto mid = v.begin() + static_cast<ptrdiff_t>(n / 2);
  std::nth_element(v.begin(), mid, v.end());
  if (n % 2) return *mid;
  const double below = *std::max_element(v.begin(), mid);
  return (below + *mid) / 2;
}

// The cast only reaches the shared implementation; with inPlace false the values are copied and
// never written.
double median(const double* values, size_t n) { return median(const_cast<double*>(values), n, false); }

double median(const std::vector<double>& values) { return median(values.data(), values.size()); }

double percentile(double* values, size_t n, bool inPlace, double p) {
  if (n == 0) return 0;
  // Positions count from 1. With n = 4, p = 50 gives 2.5, halfway between the second and third
  // sorted values; p = 10 gives 0.5 and returns the smallest, p = 90 gives 4.5 and returns the
  // largest.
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
  // c is between 1 and n - 1 here, thanks to the two returns above, so both k - 1 and k are valid
  // indexes.
  return std::fma(d, v[k] - v[k - 1], v[k - 1]);
}

double percentile(const std::vector<double>& values, double p) {
  return percentile(const_cast<double*>(values.data()), values.size(), false, p);
}

double sampleStdDev(const double* values, size_t n) {
  // One value has no spread to estimate, and n - 1 would be zero or wrap around for an empty
  // input.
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

// ---------------------------------------------------------------- decomposition

bool svdMatrix::decompose(double* data, int32_t rows, int32_t cols, char jobU, char jobVT, bool copyInput) {
  m = rows;
  n = cols;
  k = std::min(rows, cols);
  const size_t kk = static_cast<size_t>(std::max(k, 0));
  // Outputs are sized before the call because LAPACK writes into buffers supplied by the caller.
  // Arrays of an earlier decomposition are replaced, but inverse and lowRank keep their old
  // contents until recalculated.
  s.assign(kk, 0.0);
  if (jobU == 'S')
    u.assign(kk * static_cast<size_t>(m), 0.0);
  else if (jobU == 'N')
    u.clear();
  else
    return false;
  if (jobVT == 'S')
    vt.assign(kk * static_cast<size_t>(n), 0.0);
  else if (jobVT == 'N')
    vt.clear();
  else
    return false;
  std::vector<double> scratch;
  double* a = data;
  if (copyInput) {
    scratch.assign(data, data + static_cast<size_t>(m) * static_cast<size_t>(n));
    a = scratch.data();
  }
  // LAPACK demands leading dimensions of at least 1, even for an empty matrix. vt is stored with k
  // rows, hence ldvt follows k and not n.
  const int lda = std::max(m, 1), ldu = std::max(m, 1), ldvt = std::max(k, 1);
  double dummy = 0;
  double* up = u.empty() ? &dummy : u.data();
  double* vtp = vt.empty() ? &dummy : vt.data();
  // An lwork of -1 makes the first dgesvd call a pure size query: it stores the best workspace
  // length in query and leaves the matrix alone. The second call does the decomposition. The
  // trailing 1, 1 are the hidden lengths of the two Fortran character arguments.
  int info = 0, lwork = -1;
  double query = 0;
  dgesvd_(&jobU, &jobVT, &m, &n, a, &lda, s.data(), up, &ldu, vtp, &ldvt, &query, &lwork, &info, 1, 1);
  if (info != 0) return false;
  lwork = static_cast<int>(query);
  std::vector<double> work(static_cast<size_t>(std::max(lwork, 1)));
  dgesvd_(&jobU, &jobVT, &m, &n, a, &lda, s.data(), up, &ldu, vtp, &ldvt, work.data(), &lwork, &info, 1, 1);
  return info == 0;
}

void svdMatrix::calcInverse() {
  // Both sets of vectors are needed, so decompose must have been run with 'S' for jobU and jobVT.
  CNV_REQUIRE(!u.empty() && !vt.empty(), "u && vt", "void cnv::svdMatrix::calcInverse()");
  inverse.assign(static_cast<size_t>(m) * static_cast<size_t>(n), 0.0);
  const size_t M = static_cast<size_t>(m), N = static_cast<size_t>(n), K = static_cast<size_t>(k);
  for (size_t j = 0; j < M; ++j)
    for (size_t c = 0; c < N; ++c) {
      double acc = 0;
      // vt is k x n and u is m x k, both column-major, so vt[i + c * K] is component c of right
      // vector i. No cutoff is applied, so a zero singular value gives non-finite entries.
      for (size_t i = 0; i < K; ++i) acc = std::fma(vt[i + c * K] / s[i], u[j + i * M], acc);
      inverse[j * N + c] = acc;
    }
}

void svdMatrix::calcLowRank(int32_t rank) {
  if (rank > 0) {
    r = std::min(rank, k);
  } else if (k > 0) {
    double sum = 0;
    for (int32_t i = 0; i < k; ++i) sum += s[static_cast<size_t>(i)];
    // LAPACK returns singular values in descending order, so counting a prefix finds all that
    // qualify. For {10, 4, 1} the mean is 5 and the threshold 3.5, so r becomes 2. If all values
    // are zero, none exceeds the threshold and r is 0.
    const double threshold = 0.7 * (sum / k);
    r = 0;
    while (r < k && s[static_cast<size_t>(r)] > threshold) ++r;
  } else {
    r = 0;
  }
  CNV_REQUIRE(!u.empty() && !s.empty(), "u && s", "void cnv::svdMatrix::calcLowRank(int)");
  const size_t M = static_cast<size_t>(m);
  lowRank.assign(M * static_cast<size_t>(r), 0.0);
  for (size_t c = 0; c < static_cast<size_t>(r); ++c)
    for (size_t j = 0; j < M; ++j) lowRank[c * M + j] = u[c * M + j] * s[c];
}

// Empties the arrays but leaves m, n, k and r at their last values; calcInverse then stops at its
// check until decompose runs again.
void svdMatrix::release() {
  s.clear();
  u.clear();
  vt.clear();
  inverse.clear();
  lowRank.clear();
}

// ---------------------------------------------------------------- text forms

namespace {

// A text output under a temporary name, with the CNV wording of its errors.
struct TextFile {
  MetricFile file;
  explicit TextFile(const std::string& path) {
    // A nonzero result of tryOpen is treated as an error number and worded by strerror.
    if (const int err = file.tryOpen(path))
      throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), strerror(err)));
  }
  FILE* fp() const { return file.stream(); }
  void close() { file.close("CNV"); }
};

}  // namespace

// rowLabels is either empty or has at least nRows entries. An empty label drops its tab as well,
// so that line starts directly with the first value. %g keeps six significant digits, so the text
// does not restore the exact doubles.
void writeText(const Matrix& m, const std::string& path, const std::string& header,
               const std::vector<std::string>& rowLabels) {
  TextFile out(path);
  FILE* fp = out.fp();
  if (!header.empty()) fprintf(fp, "%s\n", header.c_str());
  for (int32_t i = 0; i < m.nRows; ++i) {
    if (!rowLabels.empty() && !rowLabels[static_cast<size_t>(i)].empty())
      fprintf(fp, "%s\t", rowLabels[static_cast<size_t>(i)].c_str());
    for (int32_t j = 0; j < m.nCols; ++j) fprintf(fp, j ? "\t%g" : "%g", m.get(i, j));
    fputc('\n', fp);
  }
  out.close();
}

void dumpMatrix(const Matrix& m, const std::string& path, const std::string& header) {
  writeText(m, path, header, {});
}

void writeTargetListText(const std::string& path, const std::vector<const IntervalListEntry*>& targets) {
  TextFile out(path);
  // Converts the zero-based start to a one-based one while end stays as it is: start 99 and end
  // 200 are printed as 100 and 200.
  for (const IntervalListEntry* t : targets)
    fprintf(out.fp(), "%s\t%u\t%u\t%s\n", t->contig, t->start + 1, t->end, t->name.c_str());
  out.close();
}

void writeValuesText(const std::string& path, const double* values, size_t count) {
  TextFile out(path);
  for (size_t i = 0; i < count; ++i) fprintf(out.fp(), "%g\n", values[i]);
  out.close();
}

// ---------------------------------------------------------------- panel

PanelOfNormals::PanelOfNormals() = default;

PanelOfNormals::PanelOfNormals(const std::string& path) { load(path); }

// Defined here because the header only forward-declares TargetWeightMatrix, and destroying the
// unique_ptr members needs the complete type.
PanelOfNormals::~PanelOfNormals() = default;

// A missing matrix skips its file, while the value and target lists are written regardless and may
// be empty. The numSingular of -1 that load sets for a panel without singular values gives an
// empty _singular.txt.
void PanelOfNormals::dumpText(const std::string& prefix) const {
  if (logNormalsPinv) dumpMatrix(*logNormalsPinv, prefix + "_inverse.txt");
  if (reducedPon) dumpMatrix(*reducedPon, prefix + "_reduced_counts.txt");
  if (reducedPonPinv) dumpMatrix(*reducedPonPinv, prefix + "_reduced_counts_inverse.txt");
  writeValuesText(prefix + "_singular.txt", singularValues.data(),
                  numSingular > 0 ? std::min(static_cast<size_t>(numSingular), singularValues.size()) : 0);
  writeValuesText(prefix + "_targetVar.txt", targetVariances.data(),
                  std::min(static_cast<size_t>(std::max(numTargets, 0)), targetVariances.size()));
  writeValuesText(prefix + "_targetFactor.txt", targetFactors.data(), targetFactors.size());
  writeTargetListText(prefix + "_logNormTargetList.txt", logNormals ? logNormals->targets : std::vector<const IntervalListEntry*>{});
  writeTargetListText(prefix + "_rawTargetList.txt", rawTargets);
  writeTargetListText(prefix + "_targetList.txt", normalizedCounts ? normalizedCounts->targets : std::vector<const IntervalListEntry*>{});
}

}  // namespace cnv
