// The registry of the somatic filters of TNfilter and the range texts of
// the somatic option parsers.
//
// Each filter has a key, a display name and a parameter table (option
// entries that TNfilter merges into its own options). The table data of
// every key lives here (`tnFilterInfo`); a filter class is bound to its key
// by one static TemplateTNFilterBuilder<F>, whose create() converts and
// checks the parameter values and constructs the filter:
//
//   static TemplateTNFilterBuilder<BaseQualityTNFilter> bqBuilder("base_qual");
//
// F needs a constructor F(const TNFilterParams&, const TNFilterContext&)
// and derives from TNFilter.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/algo/OptionSet.h"
#include "readdata/locus.h"

class SomaticClustering;
class VariantContext;
class VariantGetter;
class VCFHeader;

// ---- range texts ------------------------------------------------------

// How an integer range is described.
enum class IntRangeForm {
  Bounded,   // ">= lo" when hi is INT_MAX and lo is not -INT_MAX, "<= hi" in
             // the mirror case, else "out of range [lo, hi]"
  LowerOnly  // ">= lo" when hi is INT_MAX, else "out of range [lo, hi]"
};
// "not an integer >= 1", "not an integer <= 5" or "out of range [0, 255]".
std::string describe_range(int lo, int hi, IntRangeForm form = IntRangeForm::Bounded);
// "out of range [0.000000, 1.000000]".
std::string describe_range(double lo, double hi);
// "<algo>: <option> value <text> is <range>.\n".
std::string rangeMessage(const std::string& algo, const char* option, const char* text, const std::string& range);
// A base-detected integer option in [lo, hi] (parseIntInRange): text
// without a number gives "<algo>: Invalid <option> value <text>.\n", a value
// outside the range the range message; both InvalidArgument.
void parseIntOption(const std::string& algo, const char* option, const char* text, int lo, int hi, int& out);
// The reference and the read input a counting algorithm needs: "%s: Missing
// reference and bam input", "%s: Missing reference" or "%s: Missing bam
// input" (InvalidArgument).
struct AlgoContext;
void requireReferenceAndReads(const std::string& algo, const AlgoContext& ctx);

// ---- filter parameter tables ------------------------------------------

struct TNFilterParam {
  enum Kind { Int, Real, Path };
  const char* name;
  Kind kind;
  double defaultValue;  // Int and Real only
  double lo, hi;        // Int: lo only; Real: [lo, hi]
  const char* help;
};

struct TNFilterInfo {
  const char* key;
  const char* displayName;
  std::vector<TNFilterParam> params;
};

// The nineteen filters in registration order.
const std::vector<TNFilterInfo>& tnFilterInfos();
// The entry of a key, null when there is none.
const TNFilterInfo* tnFilterInfo(const std::string& key);

// ---- filters and builders ---------------------------------------------

// What TNfilter shares with every filter it creates.
struct TNFilterContext {
  std::string tumorSample;
  std::string normalSample;
  SomaticClustering* clustering = nullptr;  // not owned
};

// Converted parameter values of one filter (defaults filled in).
struct TNFilterParams {
  std::map<std::string, int> ints;
  std::map<std::string, double> reals;
  std::map<std::string, std::string> paths;  // "" when not given
  int getInt(const std::string& n) const { return ints.at(n); }
  double getReal(const std::string& n) const { return reals.at(n); }
  const std::string& getPath(const std::string& n) const { return paths.at(n); }
};

// Why a filter judges an allele not somatic; per kind the largest value
// wins, and the kinds combine as independent causes.
enum TNFilterKind : int { Artifact = 0, NonSomatic = 1, WeakEvidence = 2 };

// One somatic filter. predict gives, per ALT allele in ALT order, the
// probability that the allele is not a true somatic variant for the
// filter's reason (hard filters: 0 or 1); an empty vector is no opinion.
// In the output pass one filter object serves every worker at once, so the
// const operations and annotate (which changes only the record) must not
// change the filter; learning happens on per-worker clones.
class TNFilter {
 public:
  using ProbMap = std::map<const TNFilter*, std::vector<double>>;

  virtual ~TNFilter() = default;
  // A copy with the same name, parameters and learned state (owned by the
  // caller); null leaves the filter out of a learning engine.
  virtual TNFilter* clone() const { return nullptr; }
  // Folds a clone's learned state into this filter.
  virtual void merge(TNFilter& other) {}
  // kindMax: per kind, per ALT allele, the largest value of that kind.
  virtual void learn(const VariantGetter& record, const std::vector<double>& combined,
                     const std::vector<std::vector<double>>& kindMax, const ProbMap& probs) {}
  virtual void finishLearning() {}
  // ref: upper-case bases of the window round the record, starting at refStart.
  virtual std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>& ref,
                                      Locus refStart) const = 0;
  virtual void addHeaderLines(VCFHeader& header) {}
  virtual void annotate(VariantContext& record, const std::vector<double>& probs, double threshold) const {}
  // One name per value: the filter's name when it fails the allele, else "SITE".
  virtual std::vector<std::string> alleleFilters(const std::vector<double>& probs, double threshold) const {
    return {};
  }
  // FILTER IDs with their weights.
  virtual std::map<std::string, double> siteFilters(const std::vector<double>& probs, double threshold) const {
    return {};
  }
  virtual TNFilterKind kind() const = 0;

  std::string name;  // the filter's key, used as its FILTER ID

 protected:
  // The shared rules: the name for each value above the threshold, else
  // "SITE"; {name: 1} when every value is above it; {name: first value}
  // when the first is.
  std::vector<std::string> perAlleleNames(const std::vector<double>& probs, double threshold) const;
  std::map<std::string, double> allAllelesRule(const std::vector<double>& probs, double threshold) const;
  std::map<std::string, double> firstAlleleRule(const std::vector<double>& probs, double threshold) const;
  // One FILTER line with the filter's name as ID.
  void addFilterLine(VCFHeader& header, const char* description) const;
};

// The parameter checks: "TNfilter: %s %d is not an int >= %d." and
// "TNfilter: %s %g is out of range [%g, %g]." (or "is not a double >= %g."
// when high is the largest double), as InvalidArgument.
void checkIntParam(const int& low, const int& high, const int& value, const char* name);
void checkDoubleParam(const double& low, const double& high, const double& value, const char* name);

// The Phred-scaled annotation of a probability: -10 log10 p, 93 above 93,
// otherwise rounded half away from zero and at least 1 (NaN gives 1).
int phredQuality(double p);

// "refFwd,refRev|alt1Fwd,alt1Rev|..." into groups of integers (brackets
// removed, empty groups dropped; std::stoi errors pass through).
std::vector<std::vector<int>> parseStrandTable(const std::string& text);

class TNFilterBuilder {
 public:
  explicit TNFilterBuilder(const char* key);
  virtual ~TNFilterBuilder();
  TNFilterBuilder(const TNFilterBuilder&) = delete;
  TNFilterBuilder& operator=(const TNFilterBuilder&) = delete;

  // A new filter of the builder's class (owned by the caller), named key.
  virtual TNFilter* create(const std::map<std::string, std::string>& values, const TNFilterContext& ctx,
                           const std::string& key) = 0;

  // Converts every parameter of the table: absent ones take their default
  // (unchecked); integers through std::stoi, reals through std::stod (their
  // own std::invalid_argument / std::out_of_range pass through); a given
  // value outside its limits throws InvalidArgument.
  TNFilterParams convert(const std::map<std::string, std::string>& values) const;

  const TNFilterInfo* info;
  std::string displayName;
  std::vector<OptionSet::Entry> params;  // ends with a null name

 private:
  std::string regKey;
  TNFilterBuilder* previous = nullptr;  // the key's builder before this one
};

template <class F>
class TemplateTNFilterBuilder : public TNFilterBuilder {
 public:
  explicit TemplateTNFilterBuilder(const char* key) : TNFilterBuilder(key) {}
  TNFilter* create(const std::map<std::string, std::string>& values, const TNFilterContext& ctx,
                   const std::string& key) override {
    TNFilter* f = new F(convert(values), ctx);
    f->name = key;
    return f;
  }
};

// Filter key -> builder (not owned), in byte-wise key order.
using TNFilterRegistry = std::map<std::string, TNFilterBuilder*>;
TNFilterRegistry& tnFilterRegistry();
// Exact-key lookup; null when the key is not registered.
TNFilterBuilder* findTNFilterBuilder(const std::string& key);
