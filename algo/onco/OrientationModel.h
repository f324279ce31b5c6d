// Read-orientation artifact model: the reference-context tables, the depth
// histograms of the orientation counts, the beta-binomial components and the
// twelve-state prior model (learning by expectation-maximisation, the prior
// table writer and reader, per-site posteriors).
//
// States in index order: f1r2_a..f1r2_t (0-3), f2r1_a..f2r1_t (4-7),
// hom_ref (8), germline_het (9), somatic_het (10), hom_var (11). For a
// context whose middle base has index r the states r and r + 4 are
// impossible.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// ---- reference-context tables ------------------------------------------

class thread_coop;

struct OrientationTables {
  uint8_t baseIndex[256];                 // "ACGTND" either case -> 0..5, else 78
  std::vector<std::string> referenceContexts;   // 64, lexicographic
  std::vector<std::string> canonicalContexts;   // 32: not greater than their reverse complement
  std::map<std::string, std::string> canonicalContextOf;
  std::vector<std::string> contextStateNames;   // 384
  std::vector<std::string> canonicalStateNames; // 192
  OrientationTables();
};
// Built once at start-up; read-only afterwards.
const OrientationTables& orientationTables();
// Reversed, each base complemented through "TGCANN" (anything else to N).
std::string reverseComplement(const std::string& s);
// Complement of one base: A<->T, C<->G, anything else N.
char contextComplement(char b);

constexpr int kOrientationStates = 12;
constexpr int kHomRef = 8;
using StateValues = std::vector<double>;  // kOrientationStates entries

// ---- depth histograms ----------------------------------------------------

class DepthBinning {
 public:
  DepthBinning() = default;
  DepthBinning(int lo, int hi, int count);
  // Bin of a depth: 0 below lo, the last bin at or above hi.
  int bin(int64_t v) const;
  int lo = 1, hi = 2, count = 1;
  int logScale = 0;
  std::vector<int32_t> starts;  // bin start values; a value's bin is found among them, so no depth wraps
};

// In a namespace of its own: the coverage metrics have another global
// `DepthHistogram` of a different layout in the same library, and two classes
// of one mangled name would share their inline members (destructor, copies).
namespace orientation {
struct DepthHistogram {
  std::vector<int32_t> counts;
  int32_t total = 0;
  void add(const DepthHistogram& o);
  void add(const DepthBinning& b, const std::map<int, int>& depthCounts);
};
}  // namespace orientation
using orientation::DepthHistogram;

class HistogramSet {
 public:
  HistogramSet() = default;
  HistogramSet(const std::vector<std::string>& keys, const DepthBinning* binning);
  DepthHistogram* find(const std::string& key);
  const DepthHistogram* find(const std::string& key) const;
  // The key's bins as int32 little-endian, in key-list order.
  bool writeBinary(FILE* f) const;
  bool readBinary(FILE* f);
  std::vector<std::string> keys;
  const DepthBinning* binning = nullptr;
  std::map<std::string, DepthHistogram> hists;
};

// ---- learning inputs -------------------------------------------------------

// One alt-site record as read back from the alt table.
struct AltSite {
  std::string context;
  int32_t refCount = 0, altCount = 0, refF1R2 = 0, altF1R2 = 0, depth = 0;
  char alt = 'N';
};
using AltSiteMap = std::map<std::string, std::vector<AltSite>>;

// ---- beta-binomial ---------------------------------------------------------

struct BetaDist {
  double alpha = 1, beta = 1, logBeta = 0;
  void set(double a, double b);
  // Natural log of the beta-binomial probability of k successes in n trials.
  double logBetaBinomial(int n, int k) const;
  double logBetaBinomialZero(int n) const { return logBetaBinomial(n, 0); }
};

// ---- the model ---------------------------------------------------------------

class OrientationPriorModel {
 public:
  int32_t maxIterations = 20;
  double tolerance = 0.0001;
  double artifactAfAlpha = 1.0, artifactAfBeta = 9.0;
  double homRefAfAlpha = 3.0, homRefAfBeta = 10000.0;
  double germlineHetAf = 5.0;
  double balancedF1r2 = 10.0;
  double somaticHetAfAlpha = 2.0, somaticHetAfBeta = 5.0;
  double artifactF1r2Strong = 100.0, artifactF1r2Weak = 1.0;

  std::vector<std::string> contexts;
  std::map<std::string, StateValues> pseudoCounts, priors, logPriors;
  std::map<std::string, int32_t> refExamples, altExamples, totalExamples;
  std::vector<BetaDist> afDists, f1r2Dists;
  // Contexts still active after the last iteration of learn().
  std::vector<std::string> unconverged;

  void init();
  void initPriors();
  void buildDistributions();
  // The contexts are learned side by side on pool when one is given (the
  // result does not depend on it).
  void learn(const HistogramSet& ref, const HistogramSet& alt, const AltSiteMap& sites, thread_coop* pool = nullptr);
  // Throws RuntimeError "Failed to close file %s: %s\n" when the table
  // cannot be completed; nothing is left under path then.
  void writeTable(const std::string& path, const std::string& sample, const std::string& algo) const;
  void readTable(const std::string& path, const std::string& sample);
  StateValues posterior(const std::string& context, char alt, int altCount, int altF1R2, int depth,
                        bool excludeHomRef) const;
  static int f1r2StateIndex(char base);
  static int f2r1StateIndex(char base);

 private:
  // Log10-scaled probabilities of the twelve states for one observation.
  void stateProbabilities(const StateValues& logPrior, int refIdx, int altIdx, int n, int k, int f, double* out) const;
};
