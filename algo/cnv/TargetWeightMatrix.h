// Targets x samples matrix of read counts or values derived from them: one
// row per capture target, one column per sample, with the target records of
// its rows and the sample names of its columns.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

struct IntervalListEntry;

namespace cnv {

class TargetWeightMatrix {
 public:
  TargetWeightMatrix(size_t rows, size_t cols) : nRows(rows), nCols(cols), rows_(rows, std::vector<double>(cols, 0.0)) {}

  double get(size_t i, size_t j) const { return rows_[i][j]; }
  void set(size_t i, size_t j, double v) { rows_[i][j] = v; }

  // The read-count table: two "##" lines, the header with the sample names
  // and one line per target with its stored (0-based) start. Written under
  // a temporary name and put in place when complete.
  void writeReadCountTable(const std::string& path) const;

  // Appends other's columns and sample names after this matrix's; other has
  // at least nRows rows in the same target order.
  void appendColumns(const TargetWeightMatrix& other);

  size_t nRows;
  size_t nCols;
  std::vector<std::string> sampleNames;             // one per column, or empty
  std::vector<const IntervalListEntry*> targets;    // one per row (not owned), or empty
  // Target records and contig names made by a table reader, shared by the
  // matrices that point to them.
  std::shared_ptr<std::deque<IntervalListEntry>> ownedTargets;
  std::shared_ptr<std::deque<std::string>> ownedContigs;

 private:
  std::vector<std::vector<double>> rows_;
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
