/*
 * Holds a matrix of targets (rows) by samples (columns) and carries read counts through to a panel
 * of normals and to tangent-normalised log2 ratios. For a panel, normalizeByTargetFactors scales
 * the rows, filterAndLogNormalize drops, fills and clips values and takes logs, and svd factors
 * the result. A case is loaded by readTargetWeights, put into the panel's row order and projected
 * by tangentNormalize, whose result writes itself out and can flag odd samples. Row and column
 * medians are cached behind rowValid and colValid, so code that changes values must clear the
 * flags it affects. Targets are raw pointers, and keepAlive holds shared owners of the entries
 * behind them.
 */
#include "algo/cnv/TargetWeightMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "algo/cnv/cnvdebug.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/exception.h"
#include "readdata/interval.h"

namespace cnv {

namespace {

// A value is taken as zero below this magnitude.
constexpr double kZero = 1e-10;
// log2(1e-9): the floor of a log2 ratio, and the floor plus 1, at or below
// which a value takes no part in the projection.
constexpr double kLog2Floor = -29.897352853986263;
constexpr double kLog2FloorPlusOne = -28.897352853986263;

// NaN compares false here, so it counts as a value and not as a zero.
bool isZero(double v) { return std::fabs(v) < kZero; }

}  // namespace

// The medians of an all-zero matrix are zero, so both caches can start out valid.
TargetWeightMatrix::TargetWeightMatrix(int32_t rows, int32_t cols)
    : Matrix(rows, cols),
      rows_(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(cols), 0.0)),
      rowMedians(static_cast<size_t>(rows), 0.0),
      colMedians(static_cast<size_t>(cols), 0.0),
      rowValid(true),
      colValid(true) {}

// Takes over the row arrays without comparing them with rows and cols, so the caller must pass
// matching sizes. The zeroed medians are placeholders for computeMedians to fill.
TargetWeightMatrix::TargetWeightMatrix(int32_t rows, int32_t cols, std::vector<std::vector<double>> rowArrays)
    : Matrix(rows, cols),
      rows_(std::move(rowArrays)),
      rowMedians(static_cast<size_t>(rows), 0.0),
      colMedians(static_cast<size_t>(cols), 0.0) {}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& m)
    : Matrix(m.nRows, m.nCols), rowMedians(static_cast<size_t>(m.nRows), 0.0), colMedians(static_cast<size_t>(m.nCols), 0.0) {
  const size_t c = static_cast<size_t>(m.nCols);
  rows_.resize(static_cast<size_t>(m.nRows));
  // Row i occupies elements i*c up to i*c+c of the flat array: with 3 columns, row 2 is elements 6
  // to 8.
  for (size_t i = 0; i < rows_.size(); ++i) rows_[i].assign(m.data.begin() + static_cast<ptrdiff_t>(i * c), m.data.begin() + static_cast<ptrdiff_t>(i * c + c));
  computeMedians("all");
}

// Values are copied but target entries are shared through their pointers, so keepAlive is copied
// too and the entries live as long as either matrix. Cached medians are carried over only when
// they are valid.
std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const {
  auto c = std::make_unique<TargetWeightMatrix>(nRows, nCols, rows_);
  c->sampleNames = sampleNames;
  c->targets = targets;
  c->keepAlive = keepAlive;
  if (rowValid) c->rowMedians = rowMedians, c->rowValid = true;
  if (colValid) c->colMedians = colMedians, c->colValid = true;
  return c;
}

std::vector<double> TargetWeightMatrix::getColumn(int32_t j) const {
  std::vector<double> out(static_cast<size_t>(nRows));
  for (int32_t i = 0; i < nRows; ++i) out[static_cast<size_t>(i)] = get(i, j);
  return out;
}

// Rows are joined by index, so both matrices must list the same targets in the same order;
// sameTargets with ordered set tests this and alignToTargets brings it about.
void TargetWeightMatrix::appendColumns(const TargetWeightMatrix& other) {
  sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
  for (size_t i = 0; i < rows_.size(); ++i) rows_[i].insert(rows_[i].end(), other.rows_[i].begin(), other.rows_[i].end());
  nCols += other.nCols;
  // The new slots only keep the size in step with nCols; the cleared flag makes computeMedians
  // fill them before use.
  colMedians.resize(static_cast<size_t>(nCols), 0.0);
  rowValid = colValid = false;
}

// Removing a row leaves the values of the other rows alone, so their medians stay usable once the
// matching one is erased. Each column has lost a value, so only the column medians become stale.
void TargetWeightMatrix::removeRow(int32_t i) {
  const auto at = static_cast<ptrdiff_t>(i);
  rows_.erase(rows_.begin() + at);
  rowMedians.erase(rowMedians.begin() + at);
  if (!targets.empty()) targets.erase(targets.begin() + at);
  --nRows;
  colValid = false;
}

// The mirror image of removeRow: column medians survive and row medians become stale.
// filterAndLogNormalize relies on this when it reads colMedians while removing columns.
void TargetWeightMatrix::removeColumn(int32_t j) {
  const auto at = static_cast<ptrdiff_t>(j);
  for (auto& r : rows_) r.erase(r.begin() + at);
  colMedians.erase(colMedians.begin() + at);
  if (!sampleNames.empty()) sampleNames.erase(sampleNames.begin() + at);
  --nCols;
  rowValid = false;
}

// Removes the first column of that name and stops; an unknown name changes nothing.
void TargetWeightMatrix::removeSample(const std::string& name) {
  for (size_t j = 0; j < sampleNames.size(); ++j)
    if (sampleNames[j] == name) {
      removeColumn(static_cast<int32_t>(j));
      return;
    }
}

// Indices must be ascending and distinct, because one cursor walks them alongside the rows. Given
// {4, 1}, row 4 would go but row 1 would stay, as it has been passed by the time the cursor
// reaches it. Kept rows are moved in a single pass, and their medians and targets stay in step.
void TargetWeightMatrix::removeRows(const std::vector<int32_t>& indices) {
  if (indices.empty()) return;
  std::vector<std::vector<double>> keptRows;
  std::vector<double> keptMedians;
  std::vector<const IntervalListEntry*> keptTargets;
  size_t next = 0;
  for (int32_t i = 0; i < nRows; ++i) {
    if (next < indices.size() && indices[next] == i) {
      ++next;
      continue;
    }
    keptRows.push_back(std::move(rows_[static_cast<size_t>(i)]));
    keptMedians.push_back(rowMedians[static_cast<size_t>(i)]);
    if (!targets.empty()) keptTargets.push_back(targets[static_cast<size_t>(i)]);
  }
  rows_ = std::move(keptRows);
  rowMedians = std::move(keptMedians);
  if (!targets.empty()) targets = std::move(keptTargets);
  nRows = static_cast<int32_t>(rows_.size());
  colValid = false;
}

// Rebuilds the rows in the order of list, matching by name alone. Rows whose name is not in list
// are dropped and names without a row get zeros: rows A, B aligned to B, C become B followed by a
// zero row. When two present targets share a name, the first one's row is used.
void TargetWeightMatrix::alignToTargets(const std::vector<const IntervalListEntry*>& list,
                                        std::shared_ptr<const void> keep) {
  std::map<std::string, size_t> rowOf;
  for (size_t i = 0; i < targets.size(); ++i) rowOf.emplace(targets[i]->name, i);
  std::vector<std::vector<double>> newRows;
  newRows.reserve(list.size());
  for (const IntervalListEntry* t : list) {
    auto it = rowOf.find(t->name);
    if (it != rowOf.end()) {
      newRows.push_back(std::move(rows_[it->second]));
      // The row has just been moved out, so its name must go as well; a repeat of the name in list
      // then gets a zero row of full width instead of an emptied vector.
      rowOf.erase(it);
    } else {
      newRows.emplace_back(static_cast<size_t>(nCols), 0.0);
    }
  }
  rows_ = std::move(newRows);
  targets = list;
  // The new pointers belong to the caller's list, so its owner is kept here. Earlier owners are
  // left in place.
  if (keep) keepAlive.push_back(std::move(keep));
  nRows = static_cast<int32_t>(rows_.size());
  rowMedians.assign(static_cast<size_t>(nRows), 0.0);
  colMedians.assign(static_cast<size_t>(nCols), 0.0);
  rowValid = colValid = false;
}

// Tells whether list describes the rows of this matrix. The ordered form compares position and
// name row by row; the other form looks targets up by name and compares positions, so order does
// not matter. Both need equal counts.
bool TargetWeightMatrix::sameTargets(const std::vector<const IntervalListEntry*>& list, bool ordered) const {
  if (list.size() != static_cast<size_t>(nRows) || targets.size() != list.size()) {
    if (debugLevel != 0) fprintf(stderr, "Number of rows do not match: %zu vs. %zu.\n", list.size(), static_cast<size_t>(nRows));
    return false;
  }
  auto same = [](const IntervalListEntry& a, const IntervalListEntry& b) {
    // Contig names are compared as text because equal names from two lists can sit at different
    // addresses.
    return strcmp(a.contig, b.contig) == 0 && a.start == b.start && a.end == b.end;
  };
  if (ordered) {
    for (size_t i = 0; i < list.size(); ++i) {
      const IntervalListEntry& a = *list[i];
      const IntervalListEntry& b = *targets[i];
      if (!same(a, b) || a.name != b.name) {
        if (debugLevel != 0)
          fprintf(stderr, "mismatch row: %s:%u-%u vs. %s:%u-%u", a.contig, a.start, a.end, b.contig, b.start, b.end);
        return false;
      }
    }
    return true;
  }
  std::map<std::string, const IntervalListEntry*> byName;
  for (const IntervalListEntry* t : targets) byName.emplace(t->name, t);
  for (const IntervalListEntry* t : list) {
    auto it = byName.find(t->name);
    if (it == byName.end() || !same(*t, *it->second)) return false;
  }
  return true;
}

// Recomputes only what is stale, so repeated calls are cheap, but a change of values without a
// cleared flag would leave old medians in use. The argument is "row", "column" or "all"; other
// text computes nothing.
void TargetWeightMatrix::computeMedians(const std::string& which) {
  const bool all = which == "all";
  if (!rowValid && (all || which == "row")) {
    rowMedians.resize(static_cast<size_t>(nRows));
    for (size_t i = 0; i < rows_.size(); ++i) rowMedians[i] = median(rows_[i]);
    rowValid = true;
  }
  if (!colValid && (all || which == "column")) {
    colMedians.resize(static_cast<size_t>(nCols));
    for (int32_t j = 0; j < nCols; ++j) colMedians[static_cast<size_t>(j)] = median(getColumn(j));
    colValid = true;
  }
}

std::vector<double> TargetWeightMatrix::getRowMedians() {
  computeMedians("row");
  return rowMedians;
}

std::vector<double> TargetWeightMatrix::getColumnMedians() {
  computeMedians("column");
  return colMedians;
}

// Rounds the values, drops rows whose median lies below the p-th percentile of the row medians,
// and divides each remaining row by its median. The returned factors belong to the kept rows, in
// their new order.
std::vector<double> TargetWeightMatrix::normalizeByTargetFactors(double p) {
  for (auto& r : rows_)
    for (double& x : r) {
      // Values below 1 are scaled up by tens before rounding, so they keep four significant
      // digits: 0.00123456 becomes 1.23456 with scale 1000, rounds to 1.235 and returns as
      // 0.001235. Larger values keep three decimals. The test against kZero also ends the scaling
      // loop, since zero or a negative number would never reach 1.
      if (x > kZero) {
        double v = x, scale = 1;
        while (v < 1) {
          v *= 10;
          scale *= 10;
        }
        x = std::round(v * 1000) / 1000 / scale;
      } else {
        x = std::round(x * 1000) / 1000;
      }
    }
  rowValid = colValid = false;
  computeMedians("all");
  const double threshold = percentile(rowMedians, p);
  if (debugLevel >= 1) {
    fputs("Column medians: ", stderr);
    for (double m : colMedians) fprintf(stderr, "%g, ", m);
    fprintf(stderr, "\nRemoving targets with low medians (threshold = %g).\n", threshold);
  }
  std::vector<int32_t> low;
  for (int32_t i = 0; i < nRows; ++i) {
    const double m = rowMedians[static_cast<size_t>(i)];
    // The relative tolerance keeps rows that miss the threshold only by rounding: at threshold 0.5
    // a median of 0.499996 gives -8e-6 and stays, while 0.4999 gives -2e-4 and goes. When
    // threshold and median are both 0 the quotient is NaN, which compares false, so the row stays.
    if ((m - threshold) / threshold < -1e-5) {
      if (debugLevel >= 2) fprintf(stderr, "Remove target #%d with median = %g.\n", i, m);
      low.push_back(i);
    }
  }
  removeRows(low);
  fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
          static_cast<unsigned long>(low.size()), static_cast<unsigned long>(low.size() + rows_.size()), threshold);
  if (nRows == 0) throw RuntimeError("All target probes are removed. Cannot perform CNV PoN creation. Exiting.");
  // Copied after the removal, so factor i matches row i as it now stands, and before the division
  // makes the cached medians stale.
  std::vector<double> factors = rowMedians;
  for (size_t i = 0; i < rows_.size(); ++i)
    for (double& x : rows_[i]) x = factors[i] == 0 ? 0 : x / factors[i];
  rowValid = colValid = false;
  return factors;
}

// The four limits are percentages. The order of the steps matters: each works on what the earlier
// ones left, zeros must be filled before the logarithm, and the clipping bounds are taken after
// the filling.
void TargetWeightMatrix::filterAndLogNormalize(double maxZeroSample, double maxZeroTarget, double outlierMedian,
                                               double truncate) {
  static const char* kNoSample = "All samples are removed. Cannot perform CNV PoN creation. Exiting.";
  static const char* kNoTarget = "All target probes are removed. Cannot perform CNV PoN creation. Exiting.";
  // 1. Samples with too many zeros.
  {
    // Rounding up favours keeping samples: 1001 targets at 5 percent give 50.05, so the limit is
    // 51 and a sample with exactly 51 zeros stays.
    const int limit = static_cast<int>(std::ceil(nRows * maxZeroSample / 100));
    if (debugLevel >= 1) fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", limit);
    const int examined = nCols;
    int removed = 0;
    // j0 counts the original samples for the log, while j is the position in the shrinking matrix.
    // After a removal the next column slides into j, so j must not advance.
    for (int j0 = 0, j = 0; j0 < examined; ++j0) {
      int zeros = 0;
      for (const auto& r : rows_) zeros += isZero(r[static_cast<size_t>(j)]);
      if (zeros > limit) {
        if (debugLevel >= 2) fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", j0, zeros);
        removeColumn(j);
        ++removed;
      } else {
        ++j;
      }
    }
    fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", removed, examined, limit);
    if (nCols == 0) throw RuntimeError(kNoSample);
  }
  // 2. Targets with too many zeros; a row of nothing but zeros has no value
  // to impute and is removed too.
  {
    // nCols is the number of samples left by step 1, so removed samples do not loosen this limit.
    const int limit = static_cast<int>(std::ceil(nCols * maxZeroTarget / 100));
    if (debugLevel >= 1) fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", limit);
    const int examined = nRows;
    int removed = 0;
    for (int i0 = 0, i = 0; i0 < examined; ++i0) {
      int zeros = 0;
      for (double v : rows_[static_cast<size_t>(i)]) zeros += isZero(v);
      if (zeros > limit || zeros == nCols) {
        if (debugLevel >= 2) fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", i0, zeros);
        removeRow(i);
        ++removed;
      } else {
        ++i;
      }
    }
    fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", removed, examined, limit);
    if (nRows == 0) throw RuntimeError(kNoTarget);
  }
  // 3. Samples with extreme medians.
  {
    computeMedians("column");
    // Both bounds are fixed before a column goes, so removals do not shift them. With
    // outlierMedian 2.5 they are the 2.5th and 97.5th percentiles, and a median equal to a bound
    // is kept.
    const double upper = percentile(colMedians, 100 - outlierMedian);
    const double lower = percentile(colMedians, outlierMedian);
    if (debugLevel >= 1) fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", lower, upper);
    const int examined = nCols;
    int removed = 0;
    for (int j0 = 0, j = 0; j0 < examined; ++j0) {
      // removeColumn erases the median together with the column, so index j still refers to the
      // column under test.
      const double m = colMedians[static_cast<size_t>(j)];
      if (m < lower || m > upper) {
        if (debugLevel >= 2)
          fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", j0,
                  j < static_cast<int>(sampleNames.size()) ? sampleNames[static_cast<size_t>(j)].c_str() : "", m);
        removeColumn(j);
        ++removed;
      } else {
        ++j;
      }
    }
    fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n", removed, examined, upper,
            lower);
    if (nCols == 0) throw RuntimeError(kNoSample);
  }
  // 4. Zeros take the median of their row's other values.
  {
    if (debugLevel >= 1) fputs("Impute the elements of zero values with non-zero sample median.\n", stderr);
    int imputed = 0;
    std::vector<double> nonZero;
    for (size_t i = 0; i < rows_.size(); ++i) {
      auto& r = rows_[i];
      nonZero.clear();
      for (double v : r)
        if (!isZero(v)) nonZero.push_back(v);
      // Equal sizes mean that the row had no zeros and needs no median.
      if (nonZero.size() == r.size()) continue;
      // Taken before the row is changed, so filled-in values do not influence the median.
      const double m = median(nonZero);
      for (size_t j = 0; j < r.size(); ++j)
        if (isZero(r[j])) {
          if (debugLevel >= 2) fprintf(stderr, "Set element (%zu, %zu) %g -> %g.\n", i, j, r[j], m);
          r[j] = m;
          ++imputed;
        }
    }
    rowValid = colValid = false;
    fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);
  }
  // 5. Truncation of the extreme values.
  {
    // The bounds come from the whole matrix, not from one row or column, and one sorted copy
    // serves both percentiles.
    std::vector<double> all = toRowMajorArray();
    std::sort(all.begin(), all.end());
    const double lower = percentile(all.data(), all.size(), true, truncate);
    const double upper = percentile(all.data(), all.size(), true, 100 - truncate);
    if (debugLevel >= 1) fprintf(stderr, "Truncate outlier elements (%g - %g).\n", lower, upper);
    int count = 0;
    for (size_t i = 0; i < rows_.size(); ++i)
      for (size_t j = 0; j < rows_[i].size(); ++j) {
        double& v = rows_[i][j];
        // Values are clipped, not removed: with bounds 0.2 and 3, a 5 becomes 3 and a 0.1 becomes
        // 0.2.
        const double nv = v > upper ? upper : v < lower ? lower : v;
        if (nv != v) {
          if (debugLevel >= 2) fprintf(stderr, "Truncate element (%zu, %zu) %g -> %g\n", i, j, v, nv);
          v = nv;
          ++count;
        }
      }
    rowValid = colValid = false;
    fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", count, lower, upper);
  }
  // 6. log2 of the ratio to the column median.
  {
    computeMedians("column");
    if (debugLevel >= 1) fputs("Normalize by column median and apply log_2.\n", stderr);
    const std::vector<double> med = colMedians;
    for (auto& r : rows_)
      for (size_t j = 0; j < r.size(); ++j) r[j] = std::log2(r[j] / med[j]);
    rowValid = colValid = false;
  }
  // 7. Centring on the median of the column medians.
  {
    computeMedians("column");
    // One shift for the whole matrix keeps the differences between samples: column medians 0.1,
    // 0.3 and 0.4 become -0.2, 0 and 0.1.
    const double m = median(colMedians);
    if (debugLevel >= 1) fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", m);
    for (auto& r : rows_)
      for (double& v : r) v -= m;
    rowValid = colValid = false;
  }
}

// Works in two rounds: the full targets-by-samples matrix is decomposed for its inverse and a
// low-rank form, then that form is decomposed for its own inverse. tangentNormalize uses the
// reduced pair. The matrix itself is not changed.
std::unique_ptr<PanelOfNormals> TargetWeightMatrix::svd(int32_t numEigen) const {
  const int32_t T = nRows, S = nCols;
  std::vector<double> a = toColumnMajorArray();
  svdMatrix full;
  const bool ok = full.decompose(a.data(), T, S, 'S', 'S', false);
  // Written as a negated comparison so that a NaN singular value is refused along with one that is
  // practically zero.
  if (!ok || !(std::fabs(full.s[0]) > 1e-9))
    throw RuntimeError("CNV: singular value decomposition of the log-normal matrix failed");
  full.calcInverse();
  full.vt.clear();
  full.calcLowRank(numEigen);
  // From here on the rank that calcLowRank left in r is used instead of the requested numEigen; a
  // rank of 0 fails the next test before decompose is called.
  const int32_t r = full.r;
  svdMatrix reduced;
  const bool ok2 = r > 0 && reduced.decompose(full.lowRank.data(), T, r, 'S', 'S', true);
  if (!ok2 || !(std::fabs(reduced.s[0]) > 1e-9))
    throw RuntimeError("CNV: singular value decomposition of the reduced panel failed");
  reduced.calcInverse();
  auto pon = std::make_unique<PanelOfNormals>();
  pon->numTargets = T;
  pon->numSamples = S;
  pon->numSingular = full.k;
  pon->numEigen = r;
  // The inverses have swapped dimensions, S by T here and r by T below, which lets them multiply a
  // matrix with one row per target. The moves come last because full and reduced are no longer
  // needed.
  pon->logNormalsPinv = std::make_unique<ColumnMajorMatrix>(S, T, std::move(full.inverse));
  pon->singularValues = std::move(full.s);
  pon->reducedPon = std::make_unique<ColumnMajorMatrix>(T, r, std::move(full.lowRank));
  pon->reducedPonPinv = std::make_unique<ColumnMajorMatrix>(r, T, std::move(reduced.inverse));
  // The target pointers are handed over without keepAlive, so whoever owns the entries must
  // outlive their use through the panel.
  pon->rawTargets = targets;
  pon->version = 6.0;
  pon->loaded = false;
  return pon;
}

namespace {

// A shape mismatch is treated as a programming error: the process ends and no exception reaches
// the caller.
[[noreturn]] void productMismatch() {
  fprintf(stderr, "Assertion `%s' failed in %s.\n", "nRows == r->nRows && nCols == y->nRows && y->nCols == r->nCols",
          "void cnv::Matrix::multiply(cnv::Matrix*, cnv::Matrix*)");
  abort();
}

// r = a * b, b given by its rows and each of its values passed through f.
// Every element sums its products over k in ascending order with a fused
// multiply-add, as Matrix::multiply does, so the result is the same bit for
// bit; the loop runs across a row of independent elements at a time.
template <class RowOf, class F>
std::unique_ptr<RowMajorMatrix> product(const Matrix& a, int32_t bRows, int32_t bCols, RowOf rowOf, F f) {
  if (a.nCols != bRows) productMismatch();
  auto r = std::make_unique<RowMajorMatrix>(a.nRows, bCols);
  const size_t n = static_cast<size_t>(bCols);
  for (int32_t i = 0; i < a.nRows; ++i) {
    // Sums build up in place over k, so the new matrix has to start out as zeros.
    double* acc = r->data.data() + static_cast<size_t>(i) * n;
    for (int32_t k = 0; k < a.nCols; ++k) {
      const double aik = a.get(i, k);
      const double* y = rowOf(k);
      for (size_t j = 0; j < n; ++j) acc[j] = std::fma(aik, f(y[j]), acc[j]);
    }
  }
  return r;
}

}  // namespace

// Rows must be in the panel's target order. Only their number is checked, in product, which aborts
// on a mismatch. With T targets, S samples and rank r, the r by T inverse times the T by S log
// ratios gives r by S coefficients, and the T by r panel times those gives the T by S projection
// that is subtracted. This matrix stays as it was.
std::unique_ptr<TangentResult> TargetWeightMatrix::tangentNormalize(const PanelOfNormals& pon) const {
  auto x = clone();
  const std::vector<double> means = columnMeans(*x);
  for (auto& r : x->rows_)
    for (size_t j = 0; j < r.size(); ++j) {
      // The lower bound on the mean prevents division by zero, so an empty column ends up at the
      // floor. A count of 30 in a column with mean 120 gives 0.25 and thus -2.
      const double ratio = r[j] / (means[j] <= 1e-9 ? 1e-9 : means[j]);
      r[j] = ratio < 1e-9 ? kLog2Floor : std::log2(ratio);
    }
  x->rowValid = x->colValid = false;
  // Floored values take part in this median; they are left out only when the coefficients are
  // computed.
  x->computeMedians("column");
  const std::vector<double> med = x->colMedians;
  for (auto& r : x->rows_)
    for (size_t j = 0; j < r.size(); ++j) r[j] -= med[j];
  x->rowValid = x->colValid = false;
  // The coefficients take values at or below the floor plus 1 as 0.
  auto res = std::make_unique<TangentResult>();
  // The median has been subtracted by now, so a floored value no longer sits exactly at the floor.
  // The margin of 1 still catches it while the median is at least -1: with a median of -0.5 it is
  // about -29.4, below the cut of about -28.9. Only the coefficients ignore such values; x keeps
  // them, so they remain in the result.
  res->betaHats = product(
      *pon.reducedPonPinv, x->nRows, x->nCols, [&](int32_t k) { return x->rows_[static_cast<size_t>(k)].data(); },
      [](double v) { return v <= kLog2FloorPlusOne ? 0.0 : v; });
  const RowMajorMatrix& beta = *res->betaHats;
  auto projection = product(
      *pon.reducedPon, beta.nRows, beta.nCols,
      [&](int32_t k) { return beta.data.data() + static_cast<size_t>(k) * static_cast<size_t>(beta.nCols); },
      [](double v) { return v; });
  // The difference is written into the projection's own storage, which leaves x intact to be
  // returned as preTangent.
  x->subtract(projection.get(), projection.get());
  res->tangentNormalized = std::move(projection);
  // A second copy of the unchanged input, which also supplies the sample names and targets that
  // write and suspiciousSamples need.
  res->caseCounts = clone();
  res->preTangent = std::move(x);
  return res;
}

namespace {

// "contig\tstart+1\tend\tname" of each target.
std::vector<std::string> targetLabels(const std::vector<const IntervalListEntry*>& targets) {
  std::vector<std::string> out;
  out.reserve(targets.size());
  char buf[64];
  for (const IntervalListEntry* t : targets) {
    // Starts are stored from 0 and printed from 1, while ends are unchanged: 99 to 200 prints as
    // 100 and 200. Reading such a table back needs oneBasedStart.
    snprintf(buf, sizeof buf, "\t%u\t%u\t", t->start + 1, t->end);
    out.push_back(std::string(t->contig) + buf + t->name);
  }
  return out;
}

}  // namespace

// The header takes just the first sample name. The coefficients and the ratios before projection
// are written only at debug level 1 or above.
void TangentResult::write(const std::string& prefix) const {
  const std::vector<std::string> labels = targetLabels(caseCounts->targets);
  std::string header = "contig\tstart\tstop\tname\t";
  if (!caseCounts->sampleNames.empty()) header += caseCounts->sampleNames[0];
  writeText(*tangentNormalized, prefix + ".tn.tsv", header, labels);
  if (debugLevel >= 1) {
    dumpMatrix(*betaHats, prefix + ".betaHats.txt");
    writeText(*preTangent, prefix + ".preTangent.txt", header, labels);
  }
}

// Within each run of targets on one contig, compares the median of each quarter of a sample with
// the median over all samples, on the linear ratio scale. A difference of 0.12 or more in either
// direction reports the sample, so a gain or loss covering part of a contig is enough.
std::vector<std::string> TangentResult::suspiciousSamples() const {
  const Matrix& tn = *tangentNormalized;
  if (caseCounts->sampleNames.size() != static_cast<size_t>(tn.nCols))
    throw InvalidArgument(
        "The number of targets in the input tangent normalization result does not match the number of samples");
  std::vector<int32_t> candidates;
  for (int32_t j = 0; j < tn.nCols; ++j) candidates.push_back(j);
  std::vector<std::string> found;
  const auto& t = caseCounts->targets;
  std::vector<double> all, w;
  for (size_t f = 0; f < t.size();) {
    size_t e = f + 1;
    while (e < t.size() && strcmp(t[e]->contig, t[f]->contig) == 0) ++e;
    const size_t L = e - f;
    // With fewer than 4 targets a quarter would hold none.
    if (L >= 4) {
      all.clear();
      // The pool takes in every column, including samples already reported, so the reference does
      // not depend on earlier findings.
      for (size_t i = f; i < e; ++i)
        for (int32_t j = 0; j < tn.nCols; ++j) all.push_back(std::pow(2.0, tn.get(static_cast<int32_t>(i), j)));
      const double m = median(all);
      for (auto it = candidates.begin(); it != candidates.end();) {
        const int32_t j = *it;
        w.clear();
        for (size_t i = f; i < e; ++i) w.push_back(std::pow(2.0, tn.get(static_cast<int32_t>(i), j)));
        bool hit = false;
        for (size_t q = 0; q < 4 && !hit; ++q) {
          // Quarters start at q*L/4 and hold L/4 targets, both rounded down. For L = 10 they start
          // at 0, 2, 5 and 7 with 2 targets each, so targets 4 and 9 are in none.
          const double part = median(w.data() + (q * L) / 4, L / 4);
          if (std::fabs(part - m) >= 0.12) {
            fprintf(stderr, "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n", j,
                    caseCounts->sampleNames[static_cast<size_t>(j)].c_str(), t[f]->contig, part - m, 0.12);
            found.push_back(caseCounts->sampleNames[static_cast<size_t>(j)]);
            hit = true;
          }
        }
        // A reported sample leaves the candidates, so its name is returned once, for the first
        // contig that shows it.
        it = hit ? candidates.erase(it) : std::next(it);
      }
    }
    f = e;
  }
  return found;
}

// Writes a layout that readTargetWeights can parse: the lines starting with # are skipped and the
// line starting with contig is its header. Starts are written as stored, unlike in targetLabels,
// so reading back needs oneBasedStart false. The %g format keeps six significant digits, so
// 1234567 comes back as 1234570.
void TargetWeightMatrix::writeReadCountTable(const std::string& path) const {
  MetricFile file;
  if (const int err = file.tryOpen(path))
    throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), strerror(err)));
  FILE* fp = file.stream();
  fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", fp);
  for (const std::string& s : sampleNames) fprintf(fp, "\t%s", s.c_str());
  fputc('\n', fp);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const IntervalListEntry* t = i < targets.size() ? targets[i] : nullptr;
    if (t)
      fprintf(fp, "%s\t%d\t%d\t%s\t", t->contig, static_cast<int>(t->start), static_cast<int>(t->end), t->name.c_str());
    for (size_t j = 0; j < rows_[i].size(); ++j) fprintf(fp, j ? "\t%g" : "%g", rows_[i][j]);
    fputc('\n', fp);
  }
  file.close("CNV");
}

namespace {

// Fields of a line split at every tab (empty fields kept) after white space
// is stripped from both ends.
void splitTabs(std::string& line, std::vector<std::string>& out) {
  out.clear();
  size_t b = 0, e = line.size();
  while (b < e && isspace(static_cast<unsigned char>(line[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(line[e - 1]))) --e;
  size_t s = b;
  // Running up to and including e closes the last field, and gives a blank line one empty field,
  // so fields[0] exists for the caller. Inner empty fields survive but tabs at the ends are
  // stripped: a, tab, tab, b gives three fields, while a, tab, b, tab gives two.
  for (size_t i = b; i <= e; ++i) {
    if (i == e || line[i] == '\t') {
      out.emplace_back(line, s, i - s);
      s = i + 1;
    }
  }
}

}  // namespace

std::unique_ptr<TargetWeightMatrix> readTargetWeights(const std::string& path, bool oneBasedStart) {
  // Deques, because push_back leaves existing elements where they are: entries point into the
  // contig strings and the matrix points to the entries. A vector could move both while growing.
  auto entries = std::make_shared<std::deque<IntervalListEntry>>();
  auto contigs = std::make_shared<std::deque<std::string>>();
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
  bool header = false;
  FILE* f = fopen(path.c_str(), "r");
  if (f) {
    std::string line;
    std::vector<std::string> fields;
    char buf[65536];
    bool eof = false;
    while (!eof) {
      line.clear();
      // One whole line, however long.
      for (;;) {
        // A line longer than the buffer arrives in pieces and is joined until its newline. A last
        // line without a newline ends at the failed read and is still processed, since eof is
        // tested only at the next round.
        if (!fgets(buf, sizeof buf, f)) {
          eof = true;
          break;
        }
        line += buf;
        if (!line.empty() && line.back() == '\n') break;
      }
      if (line.empty()) continue;
      if (line[0] == '#') continue;
      splitTabs(line, fields);
      if (fields[0] == "contig") {
        if (fields.size() < 5) {
          fclose(f);
          throw RuntimeError("Incomplete header in the input file.");
        }
        // A later header adds its samples to those already known. After headers for A, B and then
        // C, rows need three values, and the earlier rows get 0 for C at the end.
        names.insert(names.end(), fields.begin() + 4, fields.end());
        header = true;
        continue;
      }
      if (!header) {
        fclose(f);
        throw RuntimeError("Ill-constructed input data file.");
      }
      // Rows with too few values are skipped without a message; surplus fields are ignored.
      if (fields.size() < names.size() + 4) continue;
      // A name is stored once per run of rows on the same contig, and those entries share its
      // text.
      if (contigs->empty() || contigs->back() != fields[0]) contigs->push_back(fields[0]);
      IntervalListEntry e;
      e.contig = contigs->back().c_str();
      e.start = static_cast<Locus>(strtoul(fields[1].c_str(), nullptr, 0));
      if (oneBasedStart) e.start -= 1;
      e.end = static_cast<Locus>(strtoul(fields[2].c_str(), nullptr, 0));
      e.name = fields[3];
      entries->push_back(std::move(e));
      std::vector<double> v(names.size());
      for (size_t j = 0; j < names.size(); ++j) v[j] = strtod(fields[4 + j].c_str(), nullptr);
      rows.push_back(std::move(v));
    }
    fclose(f);
  }
  // A file that could not be opened also ends up here, with no rows, and gets the same error as
  // one without data.
  if (rows.empty()) throw RuntimeError("Incorrect input target weights file.");
  // Rows read before a later header are short: their missing values are 0.
  for (auto& r : rows) r.resize(names.size(), 0.0);
  // The sizes must be read before rows and names are moved from.
  const auto nr = static_cast<int32_t>(rows.size()), nc = static_cast<int32_t>(names.size());
  auto m = std::make_unique<TargetWeightMatrix>(nr, nc, std::move(rows));
  m->sampleNames = std::move(names);
  for (const IntervalListEntry& e : *entries) m->targets.push_back(&e);
  // Moving the shared pointers hands over ownership without moving the deques, so the target
  // pointers just taken stay valid.
  m->keepAlive.push_back(std::move(entries));
  m->keepAlive.push_back(std::move(contigs));
  return m;
}

}  // namespace cnv
