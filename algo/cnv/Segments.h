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
  // t^2 of the largest between-group sum of squares over the arcs of x (n
  // values, centred like the working values) whose shorter side has
  // min_width to k values.
  double maxShortArcStatistic(const double* x, int32_t k) const;
  // A permutation of src (n values) into the scratch array perm.
  void shuffle(const double* src);
  // New bounds: a prefix of the same start keeps its working values,
  // anything else takes a fresh copy of the owner's values.
  void rebind(int32_t newStart, int32_t newEnd);
  // Recursive segmentation of seg: its pieces in position order.
  static std::vector<std::unique_ptr<Segment>> split(std::unique_ptr<Segment> seg);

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
  std::vector<double> perm;  // the current permutation of the working values

 private:
  // The block search over x (n values): the best between-group sum of
  // squares and its arc (i, j) of partial-sum indices.
  double arcSearch(const double* x, int32_t* bi, int32_t* bj) const;
  // The permutation test of the arc statistic (already scaled) for the
  // observed b: true when the split is accepted.
  bool significant(double scaled, double b);
  struct Block {
    int32_t first, last;
    double mn, mx;
    int32_t imn, imx;
  };
  struct Pair {
    double key, bound;
    int32_t l, o, alenlo, alenhi, alen;
  };
  // Scratch of the arc searches, kept between permutations.
  mutable std::vector<double> partial;
  mutable std::vector<Block> blocks;
  mutable std::vector<Pair> pairs;
};

// A stretch of a contig joining a range of copy-ratio probes and a range of
// allele-fraction probes (each half-open, -1/-1 for none).
struct JointSegment {
  // The probes of cr that overlap [start, end) and those of af that start
  // inside it; either segment may be null.
  JointSegment(const std::string& contig, uint32_t start, uint32_t end, const Segment* cr, const Segment* af);
  // x followed by y; RuntimeError for two contigs.
  static JointSegment merge(const JointSegment& x, const JointSegment& y);
  // Fits start and end to the probes held.
  void fitBounds();

  std::string contig;
  uint32_t start = 0, end = 0;
  int32_t length = 0;
  Segments* crSeries = nullptr;
  Segments* afSeries = nullptr;
  int32_t crCount = 0, afCount = 0;
  int32_t crFirst = -1, crEnd = -1;
  int32_t afFirst = -1, afEnd = -1;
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
  // Segments every contig run (contigs visited in byte order of their
  // names, the generator reseeded first) and sets each segment's mean.
  void segment();
  // Undoing splits of one contig's pieces.
  void prune(std::vector<std::unique_ptr<Segment>>& pieces);
  void undoBySD(std::vector<std::unique_ptr<Segment>>& pieces);
  // -1/0/+1 calls against the spread of the neutral segments' source values.
  void callSegments(double outlierCutoff, double neutralThreshold);
  // Joins adjacent neutral segments of one contig.
  void mergeNeutral();
  // Replaces the segments by the allele-fraction ranges of the records.
  void setSegments(const std::vector<JointSegment>& records);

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
