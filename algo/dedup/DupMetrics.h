// The duplication metrics file of the second pass: the final table with a
// library-size estimate per library (and a histogram section for a single
// library), the partial file of a sharded run, the merge of partial files
// and the end report on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/dedup/MarkDup.h"
#include "algo/umi/ConsensusStat.h"

// The library-size estimate: 0 when not estimated, -1 when the bracket
// fails (with a message on standard error).
int64_t estimateLibrarySize(const DupCounterSet& c);

// Writes the final table (partial false) or the partial file. Throws
// RuntimeError when the file cannot be written.
// umiReport, when not empty, follows the table after one empty line.
void writeDupMetrics(const std::string& path, const std::string& commandLine, const std::vector<std::string>& names,
                     const std::vector<DupCounterSet>& totals, bool partial, const std::string& umiReport = "");

// Adds one partial file into totals (growing it): each library of its
// "#LIBRARY" lines keeps its own row, found by name in names (a new name is
// appended), so parts of several samples or libraries merge into one row per
// library with its counts summed. InvalidArgument on a file that
// cannot be read or merged. A "#UMI metrics" section (the end of the file)
// is read into a zeroed record and added into umi (umiSeen set).
void mergePartialMetrics(const std::string& path, std::vector<std::string>& names,
                         std::vector<DupCounterSet>& totals, ConsensusStat* umi = nullptr, bool* umiSeen = nullptr);

// The "#UMI metrics" report of stat as text (its consensus lines go to
// standard error).
std::string umiMetricsText(const ConsensusStat& stat);
// Halves what each pair was counted for twice (once per mate): both
// histograms, the group counts of both correction tables and the four
// overlap counters.
void halvePairMetrics(ConsensusStat& stat);

// The end report: per library its non-zero counters and, with histograms,
// the optical line (and the histogram itself when asked).
void printDupReport(const std::vector<std::string>& names, const std::vector<DupCounterSet>& totals,
                    const std::vector<OpticalHistogram>* histograms, bool printHistogram);
