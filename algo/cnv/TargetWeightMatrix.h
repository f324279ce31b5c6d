// Targets x samples matrix of read counts or values derived from them: one
// row per capture target, one column per sample, with the target records of
// its rows, the sample names of its columns and cached row and column
// medians. The panel-of-normals steps (target factors, filters and log2
// normalisation, decomposition, tangent normalisation) work on it.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"

namespace cnv {

struct TangentResult;

class TargetWeightMatrix : public Matrix {
 public:
  // Zeros; the medians of zeros are valid.
  TargetWeightMatrix(int32_t rows, int32_t cols);
  // Adopts row arrays of cols values each; both median caches stale.
  TargetWeightMatrix(int32_t rows, int32_t cols, std::vector<std::vector<double>> rowArrays);
  // A copy of a row-major matrix, its medians computed.
  explicit TargetWeightMatrix(const RowMajorMatrix& m);

  double get(int32_t i, int32_t j) const override { return rows_[static_cast<size_t>(i)][static_cast<size_t>(j)]; }
  void set(int32_t i, int32_t j, double v) override {
    rows_[static_cast<size_t>(i)][static_cast<size_t>(j)] = v;
    rowValid = colValid = false;
  }
  const std::vector<double>& row(int32_t i) const { return rows_[static_cast<size_t>(i)]; }

  // Deep copy of the values; names and targets shared.
  std::unique_ptr<TargetWeightMatrix> clone() const;
  std::vector<double> getRow(int32_t i) const { return rows_[static_cast<size_t>(i)]; }
  std::vector<double> getColumn(int32_t j) const;

  // Appends other's columns and sample names after this matrix's; other has
  // at least nRows rows in the same target order.
  void appendColumns(const TargetWeightMatrix& other);
  void removeRow(int32_t i);
  void removeColumn(int32_t j);
  // The first column of that name; no match changes nothing.
  void removeSample(const std::string& name);
  // Indices ascending and distinct.
  void removeRows(const std::vector<int32_t>& indices);
  // Rows reordered to follow list by target name: a name found takes its
  // row (once), any other entry a zero row; rows not named are dropped.
  // keep holds the list's records alive as long as this matrix.
  void alignToTargets(const std::vector<const IntervalListEntry*>& list,
                      std::shared_ptr<const void> keep = nullptr);
  bool sameTargets(const std::vector<const IntervalListEntry*>& list, bool ordered) const;

  // "row", "column" or "all"; a valid cache is kept.
  void computeMedians(const std::string& which);
  std::vector<double> getRowMedians();
  std::vector<double> getColumnMedians();
  bool rowMediansValid() const { return rowValid; }
  bool columnMediansValid() const { return colValid; }

  // Quantises the values, removes the targets whose median falls short of
  // the p-th percentile of the row medians, divides each kept row by its
  // median and returns those medians.
  std::vector<double> normalizeByTargetFactors(double p);
  // The zero, extreme-median and truncation filters, imputation, log2 of
  // the ratio to the column median and centring.
  void filterAndLogNormalize(double maxZeroSample, double maxZeroTarget, double outlierMedian, double truncate);
  // Decomposition of this log-normal matrix into a panel of numEigen
  // eigen-samples (<= 0: chosen from the singular values).
  std::unique_ptr<PanelOfNormals> svd(int32_t numEigen) const;
  // This matrix (aligned to the panel's targets) against the panel.
  std::unique_ptr<TangentResult> tangentNormalize(const PanelOfNormals& pon) const;

  // The read-count table: two "##" lines, the header with the sample names
  // and one line per target with its stored (0-based) start.
  void writeReadCountTable(const std::string& path) const;

  std::vector<std::string> sampleNames;             // one per column, or empty
  std::vector<const IntervalListEntry*> targets;    // one per row (not owned), or empty
  // Owners of the target records that the matrix points to (a table
  // reader's or a panel's), shared by clones.
  std::vector<std::shared_ptr<const void>> keepAlive;

 private:
  std::vector<std::vector<double>> rows_;
  std::vector<double> rowMedians, colMedians;
  bool rowValid = false, colValid = false;
};

// Result of tangent normalisation of S samples against a panel of T targets
// and r eigen-samples.
struct TangentResult {
  std::unique_ptr<RowMajorMatrix> tangentNormalized;  // T x S
  std::unique_ptr<RowMajorMatrix> betaHats;           // r x S
  std::unique_ptr<TargetWeightMatrix> caseCounts;     // the input
  std::unique_ptr<TargetWeightMatrix> preTangent;     // T x S

  // prefix + ".tn.tsv"; at debug level >= 1 also ".betaHats.txt" and
  // ".preTangent.txt".
  void write(const std::string& prefix) const;
  // Samples whose partial median over a quarter of a contig's targets
  // deviates from the contig's median by 0.12 or more, each named once.
  std::vector<std::string> suspiciousSamples() const;
};

// Reads a read-count table (oneBasedStart false: starts as written) or a
// tangent-normalised table (true: 1 is taken from every start). '#' lines
// are skipped anywhere; a "contig" line is a header whose fields from the
// fifth on are sample names; a data line with fewer fields than the samples
// need is dropped, further fields are ignored, values that are not numbers
// read as 0. RuntimeError "Incomplete header in the input file.",
// "Ill-constructed input data file." (data before any header) or
// "Incorrect input target weights file." (no data row, or no file).
std::unique_ptr<TargetWeightMatrix> readTargetWeights(const std::string& path, bool oneBasedStart);

}  // namespace cnv
