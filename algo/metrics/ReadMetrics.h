// The read-metrics family: algorithms that hand every read of a run once to
// a list of accumulators and write their tables into one metric file.
//
// A ReadMetricsAlgo owns an ordered list of factories. Each worker engine
// asks every factory for a fresh accumulator per shard, feeds it every read
// of the shard (each read once, by the step in which it starts) with the
// step's reference bases, and hands the accumulators to the merge thread,
// which adds them in genome order into the algorithm's own. done() finalises
// those and writes every table, factory after factory, each followed by one
// empty line.
#pragma once

#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/outputfile.h"

class OptionSet;
class Read;

// The aux field of the read's BAM record (its type byte), null when the
// read has no record or no such tag.
const uint8_t* readAux(const Read& read, const char tag[2]);

// An integer option as strtol reads it in base 10 (0 for text without a
// number, trailing text ignored), kept to 32 bits.
inline int32_t lenientInt(const char* v) { return v ? static_cast<int32_t>(strtol(v, nullptr, 10)) : 0; }

// A computed NaN prints as "nan", never "-nan".
inline double unsignedNan(double v) { return std::isnan(v) ? std::fabs(v) : v; }

// One accumulator of counters that can turn itself into tables.
class ReadMetrics {
 public:
  virtual ~ReadMetrics() = default;
  // Accounts one read. ref holds the reference bases of the step window,
  // ref[0] being the base at windowStart (zero bytes where none are known).
  virtual void handleRead(const Read& read, const std::string& ref, Locus windowStart) = 0;
  // The same with the read's mate when it lies in the same step window.
  virtual void handleReadWithMate(const Read& read, const Read* /*mate*/, const std::string& ref, Locus windowStart) {
    handleRead(read, ref, windowStart);
  }
  // True for accumulators that override handleReadWithMate; only then does
  // the engine look for mates.
  virtual bool wantsMate() const { return false; }
  // Adds another accumulator made by the same factory.
  virtual void merge(const ReadMetrics& other) = 0;
  virtual void reset() = 0;
  // Derives the ratio columns; called once before output.
  virtual void finalize() = 0;
  virtual int32_t getNumTypes() const = 0;
  virtual void getTitles(std::vector<std::string>& titles) const = 0;
  virtual void getTextOutputs(std::vector<std::vector<std::string>>& lines) const = 0;
  virtual int64_t getReadCount() const = 0;
};

// Median of a value histogram: the mean of the values at the two middle
// ranks; 0 when empty.
template <class Key>
double histogramMedian(const std::map<Key, int64_t>& hist) {
  int64_t n = 0;
  for (const auto& [k, c] : hist) n += c;
  if (n == 0) return 0;
  if (n == 1) return static_cast<double>(hist.begin()->first);
  const int64_t lowRank = (n + 1) / 2, highRank = n / 2 + 1;
  int64_t run = 0;
  bool haveLow = false;
  Key low{}, high{};
  for (const auto& [k, c] : hist) {
    run += c;
    if (!haveLow && run >= lowRank) {
      low = k;
      haveLow = true;
    }
    if (run >= highRank) {
      high = k;
      break;
    }
  }
  return static_cast<double>(low + high) * 0.5;
}

class ReadMetricsFactory {
 public:
  virtual ~ReadMetricsFactory() = default;
  // A new empty accumulator; called from several threads at once.
  virtual ReadMetrics* create() const = 0;
};

// The first line of a metric file: "#PelmorixCommandLine: ", the driver's
// command line, " --algo", then a blank and each argument of the group (its
// name first), with secrets of object URLs masked. An empty argument is
// written as '' when quoteEmpty is set, as nothing otherwise.
std::string metricCommandLine(const std::string& driverLine, int argc, char** argv, bool quoteEmpty);

// A text output under a temporary name, put in place by close() when every
// write succeeded.
class MetricFile {
 public:
  MetricFile() = default;
  ~MetricFile();
  MetricFile(const MetricFile&) = delete;
  MetricFile& operator=(const MetricFile&) = delete;

  // Throws InvalidArgument prefix + "cannot open file " + path + ", " + the
  // system's error text when the file cannot be made.
  void open(const std::string& path, const std::string& prefix = "");
  // The same without throwing: 0, or the system's error number.
  int tryOpen(const std::string& path);
  FILE* stream() const { return fp; }
  bool isOpen() const { return fp != nullptr; }
  const std::string& path() const { return target; }
  // Flushes and closes; a failed write or close throws RuntimeError with
  // err_msg("%s: Failed to close file %s: %s\n", algoName, path, error)
  // (without the name part when algoName is empty). On success the file is
  // put in place (at the end of the run).
  void close(const std::string& algoName);
  // The same, naming shownPath instead of the file's own path in the error.
  void close(const std::string& algoName, const std::string& shownPath);
  // Removes the temporary file without putting anything in place.
  void discard();

 private:
  OutputFile out;
  FILE* fp = nullptr;
  std::string target;
};

// Writes the tables of an accumulator as a metric file holds them: per table
// the title line, the rows and one empty line. Throws RuntimeError when the
// accumulator's table counts disagree.
void writeMetricTables(FILE* fp, const ReadMetrics& m);

class ReadMetricsAlgo : public Algo {
 public:
  class Engine;
  class Result;

  ReadMetricsAlgo(const AlgoContext& ctx, const std::string& name);
  ~ReadMetricsAlgo() override;

  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  ReadAccess readAccess() const override { return ReadAccess::Streaming; }
  bool ignoreNoCoor() const override { return false; }
  virtual void mergeMetrics(Result* result);

  // The shared construction checks after the options: exactly one
  // positional argument at argv[first] (the output path), both inputs
  // present, then the file opened and the command-line line written.
  void openOutput(int argc, char** argv, int first, const std::string& commandLine);
  // The checks of openOutput alone (outputPath is set).
  void checkOutputArgs(int argc, char** argv, int first);
  // Creates the accumulated metrics from the factories.
  void createMetrics();
  // The usage text "Usage for <name>:" with the common driver line and the
  // given tail after "--algo <name> ".
  std::string metricUsage(const char* tail) const;
  // For algorithms without options: name + ": unknown option" for any.
  void rejectOptions(OptionSet& opts, int argc, char** argv);
  // "true" or "false" exactly; else name + ": set true or false for
  // argument " + option.
  bool trueFalse(const char* option, const char* value) const;
  // Options that all take "true" or "false": values[i] is entry i's.
  void parseTrueFalseOptions(OptionSet& opts, int argc, char** argv, bool* values);
  // In help mode prints the usage and the option listing and answers true.
  bool metricHelp(OptionSet& opts, const std::string& usage);

  std::string outputPath;
  MetricFile output;
  std::vector<std::unique_ptr<ReadMetrics>> metrics;
  std::vector<std::unique_ptr<ReadMetricsFactory>> factories;
  uint32_t readFlagMask = 0x20000;
};

class ReadMetricsAlgo::Result : public Algo::Result {
 public:
  std::vector<std::unique_ptr<ReadMetrics>> metrics;
};

class ReadMetricsAlgo::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, ReadMetricsAlgo* algo);
  void init() override;
  void exec(Locus start, Locus end) override;
  void exec_no_coor() override;
  Algo::Result* done() override;
  virtual void processReads(std::list<Read*>& reads, Locus lower, Locus stepEnd, Locus windowEnd);

 protected:
  // The reference over [lower, windowEnd) of the current contig into ref;
  // zero bytes where the contig has ended. RuntimeError when it cannot be
  // read.
  void fetchReference(Locus lower, Locus windowEnd);

  std::vector<std::unique_ptr<ReadMetrics>> shardMetrics;
  std::map<const Read*, const Read*> mates;
  std::list<Read*> reads;
  std::string ref;
  bool needMates = false;
};
