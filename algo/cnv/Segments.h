// One sample's probe series cut into segments of constant level, and the
// segment table that holds the result as text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/SegmentRandom.h"
#include "readdata/interval.h"

namespace cnv {

class Segments;

// A stretch [start, end) of the owner's probes, with its working values and
// the parameters copied from the owner.
struct Segment {
  Segment(Segments* owner, const std::string& contig, int32_t start, int32_t end);

  // Centres the working values (tss = their sum of squares) and sets the
  // hybrid flag and delta.
  void center();
  // The arc of largest between-group sum of squares by the block search,
  // as a new Segment holding its centred values and its t^2.
  std::unique_ptr<Segment> maxArc() const;
  // t^2 of a between-group sum of squares.
  double tSquare(double bss) const;
  // Permutation p-value of the difference between the first a and the
  // next c of z (draws from Segments::rng; nperm permutations).
  double flankPValue(int32_t a, int32_t c, const double* z) const;

  std::string contig;
  Segments* owner;
  int32_t start, end, n;
  double statistic = -1;
  double tss = 0;
  std::vector<double> values;  // copy of the owner's values of the range
  double mean = 0;             // 2^(mean log2 value)
  double sum = 0;
  double median = 0;
  int32_t min_width;
  double alpha;
  int32_t nperm;
  std::string p_method;
  int32_t kmax, nmin;
  double eta, trim, undo_prune;
  int32_t undo_SD;
  bool hybrid = false;
  double delta = 0;
  int32_t ngrid = 100;
  double tol = 1e-6;
  int32_t call = 0;  // -1 loss, 0 neutral, +1 gain
};

// The tail probability of the maximal statistic b for a segment of n
// probes (the hybrid test), on ngrid grid points with the given tolerance of
// the nu series.
double tailProbability(double b, int32_t n, double delta, int32_t ngrid, double tol);
double tailNu(double x, double tol);

class Segments {
 public:
  // The process-wide generator of the permutation tests, seeded with 25.
  static MTRandom rng;

  struct ContigRun {
    std::string name;
    int32_t count;
  };

  // A series over targets (copied list, records not owned) with values
  // (n = the number of targets; copied unless null).
  Segments(const std::vector<const Interval*>& targets, const double* values);
  virtual ~Segments();

  // undoSD is taken as its integer part.
  void setParams(int32_t minWidth, int32_t nperm, int32_t kmax, int32_t nmin, const std::string& undoSplits,
                 double alpha, double eta, double trim, double undoPrune, double undoSD);
  // Optional log2 conversion (non-positive and NaN probes dropped with
  // their targets), the contig runs, optional outlier smoothing, the
  // trimmed SD.
  void prepare(bool smooth, bool log2);
  void toLog2();
  void buildContigRuns();
  // SD from the trimmed absolute first differences, with the normal
  // inflation factor; a negative trim means the object's.
  double trimmedSD(double trimFraction) const;
  void smoothOutliers();

  // The segment table: the header, then per contig of contigOrder its
  // segments; contigs not in the list are left out. Written under a
  // temporary name and put in place when the run succeeds.
  void write(const std::string& path, const std::string& sample, const std::vector<std::string>& contigOrder) const;
  // Reads a table of sample over targets and values: each row must cover
  // the next Num_Probes targets exactly.
  static std::unique_ptr<Segments> read(const std::string& sample, const std::string& path,
                                        const std::vector<const Interval*>& targets, const double* values);

  int32_t probeCount = 0;
  std::vector<const Interval*> targets;
  const double* source = nullptr;
  std::vector<double> values;
  std::string name = "CNV";
  int32_t min_width = 2;
  double alpha = 0.01;
  int32_t nperm = 10000;
  std::string p_method = "hybrid";
  int32_t kmax = 25;
  int32_t nmin = 200;
  double eta = 0.05;
  double trim = 0.025;
  double undo_prune = 0.05;
  int32_t undo_SD = 3;
  int32_t outlierSDScale = 4;
  int32_t smoothSDScale = 2;
  int32_t smoothRegion = 10;
  double trimmedSDValue = 0;  // set by prepare
  std::string undo_splits;
  std::vector<std::unique_ptr<Segment>> segments;
  std::vector<ContigRun> contigs;
};

}  // namespace cnv
