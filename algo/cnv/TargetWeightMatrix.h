// Targets x samples matrix of read counts or values derived from them: one
// row per capture target, one column per sample, with the target records of
// its rows and the sample names of its columns.
#pragma once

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

  size_t nRows;
  size_t nCols;
  std::vector<std::string> sampleNames;             // one per column, or empty
  std::vector<const IntervalListEntry*> targets;    // one per row (not owned), or empty

 private:
  std::vector<std::vector<double>> rows_;
};

}  // namespace cnv
