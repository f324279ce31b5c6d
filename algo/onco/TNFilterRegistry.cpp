/*
 * Holds the table of TNfilter's filter keys and parameters, the registry that maps a key to its
 * current builder, and parsing and naming helpers. A builder finds its table row when constructed,
 * turns the row's parameters into option entries and enters itself in the registry. Later
 * convert() walks the same row to turn option texts into typed values, so one row drives both
 * steps. The TNFilter rules near the end turn per-allele probabilities and a threshold into filter
 * names.
 */
#include "algo/onco/TNFilterRegistry.h"

#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include <cerrno>

#include "algo/algo/Algo.h"
#include "base/errfmt.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/saturate.h"
#include "readdata/vcf/vcfheader.h"

// An hi of INT_MAX, or a lo of -INT_MAX in the Bounded form, counts as no bound and is left out of
// the text where possible. For example, 1 to INT_MAX gives "not an integer >= 1", while a Bounded
// range open at both ends falls through to the bracketed form.
std::string describe_range(int lo, int hi, IntRangeForm form) {
  char b[96];
  if (hi == INT_MAX && (form == IntRangeForm::LowerOnly || lo != -INT_MAX))
    snprintf(b, sizeof b, "not an integer >= %d", lo);
  else if (form == IntRangeForm::Bounded && lo == -INT_MAX && hi != INT_MAX)
    snprintf(b, sizeof b, "not an integer <= %d", hi);
  else
    snprintf(b, sizeof b, "out of range [%d, %d]", lo, hi);
  return b;
}

std::string describe_range(double lo, double hi) {
  // %f writes a value near DBL_MAX with over 300 digits, so two such bounds need this much room; a
  // smaller buffer would cut the text short.
  char b[700];
  snprintf(b, sizeof b, "out of range [%f, %f]", lo, hi);
  return b;
}

std::string rangeMessage(const std::string& algo, const char* option, const char* text, const std::string& range) {
  return err_msg("%s: %s value %s is %s.\n", algo.c_str(), option, text, range.c_str());
}

void parseIntOption(const std::string& algo, const char* option, const char* text, int lo, int hi, int& out) {
  const char* end = nullptr;
  int rc = parseIntInRange(text, lo, hi, &out, &end);
  // A successful parse still fails when wholeNumber() rejects the place where it stopped. Setting
  // EINVAL before the tests below makes that an invalid value, not a range error.
  if (rc == 0 && !wholeNumber(text, end)) rc = EINVAL;
  if (rc == EINVAL) throw InvalidArgument(err_msg("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
  if (rc != 0) throw InvalidArgument(rangeMessage(algo, option, text, describe_range(lo, hi)));
}

void requireReferenceAndReads(const std::string& algo, const AlgoContext& ctx) {
  // The reference is tested first so that a single message can name both inputs when both are
  // missing.
  if (!ctx.reference) {
    if (ctx.reads) throw InvalidArgument(err_msg("%s: Missing reference", algo.c_str()));
    throw InvalidArgument(err_msg("%s: Missing reference and bam input", algo.c_str()));
  }
  if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", algo.c_str()));
}

namespace {

using P = TNFilterParam;
// Fills the upper-bound column of Int rows. convert() does not read that column for Int and passes
// INT_MAX, so the 0 does not mean a maximum of 0.
constexpr double kNoLimit = 0;

// Built on first use, so that builders of other units may register during
// static initialisation.
const std::vector<TNFilterInfo>& infos() {
  // A parameter row gives name, kind, default, low bound, high bound and help. Builders keep
  // pointers to these entries, so the vector must not change once built.
  static const std::vector<TNFilterInfo> kInfos = {
    {"base_qual", "Median Base Quality Filter",
     {{"min_median_base_qual", P::Real, 20, 0, 255, "Minimum median base quality (default: 20)"}}},
    {"fragment", "Median Fragment Length Difference Filter",
     {{"max_mfrl_diff", P::Int, 10000, 0, kNoLimit, "Maximum median fragment length difference (default: 10000)"}}},
    {"map_qual", "Median Mapping Quality Filter",
     {{"min_median_map_qual", P::Real, 30, 0, 255, "Minimum median mapping quality (default: 30)"},
      {"long_indel_length", P::Int, 5, 0, kNoLimit,
       "Indels longer than this value will use reference \nmapping quality (default: 5)"}}},
    {"low_allele_frac", "Low Allele Fraction Filter",
     {{"min_tumor_af", P::Real, 0, 0, 1, "Minimum tumor allele fraction (default: 0)"}}},
    {"position", "Median Read Position Filter",
     {{"min_median_pos", P::Int, 1, 0, kNoLimit, "Minimum median distance to the end of the read (default: 1)"}}},
    {"multiallelic", "Multi-Allelic Filter",
     {{"max_alt_count", P::Int, 1, 1, kNoLimit, "Maximum number of ALT alleles at a given site (default: 1)"}}},
    {"clustered_events", "Clustered Events Filter",
     {{"max_event_count", P::Int, 2, 1, kNoLimit, "Maximum number of events in active region (default: 2)"}}},
    {"contamination", "Contamination Filter",
     {{"contamination", P::Path, 0, 0, 0, "Path to the contamination table from ContaminationModel"}}},
    {"weak_evidence", "Tumor Evidence Filter", {}},
    {"haplotype", "Haplotype Filter",
     {{"max_haplotype_distance", P::Int, 100, 0, kNoLimit,
       "Maximum distance within a haplotype to determine \nartifact probablity (default: 100)"}}},
    {"duplicate", "Duplicate Read Filter",
     {{"unique_alt_reads", P::Int, 0, 0, kNoLimit, "Minimum number of unique alt reads (default: 0)"}}},
    {"strict_strand", "Hard Strand Bias Filter",
     {{"min_alt_reads_per_strand", P::Int, 0, 0, kNoLimit, "Minimum number of ALT reads on each strand (default: 0)"}}},
    {"slippage", "Polymerase Slippage Filter",
     {{"min_slippage_length", P::Int, 8, 0, kNoLimit,
       "Minimum length in STR likely to have polymerase \nslippage (Default: 8)"},
      {"slippage_rate", P::Real, 0.1, 0, 1, "Slippage rate in likely area (Default: 0.1)"}}},
    {"n_ratio", "N-base Ratio Filter",
     {{"max_n_ratio", P::Real, 2.0, 0, 1, "Maximum ratio of N-bases to Alt (default: 1)"}}},
    {"normal_artifact", "Normal Artifact Filter",
     {{"normal_p_value", P::Real, 0.001, 0, 1, "P-value threshold for normal artifact (default: 0.001)"}}},
    {"germline", "Germline Risk Artifact Filter",
     {{"tumor_segments", P::Path, 0, 0, 0, "Tumor segmentation table from ContaminationModel"}}},
    {"panel_of_normals", "Panel of Normal Filter", {}},
    {"orientation", "Orientation Bias Filter",
     {{"orientation_priors", P::Path, 0, 0, 0, "Orientation bias prior table from OrientationBias"}}},
    {"strand_bias", "Model-based strad bias artifact Filter", {}},
  };
  return kInfos;
}

}  // namespace

const std::vector<TNFilterInfo>& tnFilterInfos() { return infos(); }

const TNFilterInfo* tnFilterInfo(const std::string& key) {
  for (const TNFilterInfo& i : infos())
    if (key == i.key) return &i;
  return nullptr;
}

TNFilterRegistry& tnFilterRegistry() {
  // A static builder's constructor calls this before it finishes, so the registry is destroyed
  // after that builder, whose destructor still needs it.
  static TNFilterRegistry reg;
  return reg;
}

TNFilterBuilder* findTNFilterBuilder(const std::string& key) {
  TNFilterRegistry& reg = tnFilterRegistry();
  // find() rather than operator[] keeps a lookup of an unknown key from inserting a null entry.
  auto it = reg.find(key);
  return it == reg.end() ? nullptr : it->second;
}

TNFilterBuilder::TNFilterBuilder(const char* key) : info(tnFilterInfo(key)), regKey(key) {
  // Throwing before the registry is touched means a key without a table row leaves no entry
  // behind.
  if (!info) throw RuntimeError(std::string("TNfilter: no parameter table for filter ") + key);
  displayName = info->displayName;
  for (const TNFilterParam& p : info->params) params.push_back({p.name, 1, 0, p.help});
  params.push_back({nullptr, 0, 0, nullptr});
  TNFilterBuilder*& slot = tnFilterRegistry()[regKey];
  // The slot is null for a new key; otherwise the earlier builder is remembered so that the
  // destructor can restore it.
  previous = slot;
  slot = this;
}

TNFilterBuilder::~TNFilterBuilder() {
  // A builder registered over another one (a test's) hands the key back.
  TNFilterRegistry& reg = tnFilterRegistry();
  auto it = reg.find(regKey);
  // A builder that is no longer the current one leaves the slot alone. The pointers are not
  // owning, so builders sharing a key must be destroyed in reverse order of construction.
  if (it == reg.end() || it->second != this) return;
  if (previous)
    it->second = previous;
  else
    reg.erase(it);
}

// Every parameter of the row gets an entry, given or not. Range checks apply to given values; a
// default goes through as written in the table. Names in values that the row lacks are ignored.
TNFilterParams TNFilterBuilder::convert(const std::map<std::string, std::string>& values) const {
  TNFilterParams out;
  for (const TNFilterParam& p : info->params) {
    auto it = values.find(p.name);
    const bool given = it != values.end();
    switch (p.kind) {
      case TNFilterParam::Int: {
        const int lo = static_cast<int>(p.lo);
        int v = static_cast<int>(p.defaultValue);
        if (given) {
          v = optionInt("TNfilter", p.name, it->second.c_str());
          checkIntParam(lo, INT_MAX, v, p.name);
        }
        out.ints[p.name] = v;
        break;
      }
      case TNFilterParam::Real: {
        double v = p.defaultValue;
        if (given) {
          v = optionDouble("TNfilter", p.name, it->second.c_str());
          checkDoubleParam(p.lo, p.hi, v, p.name);
        }
        out.reals[p.name] = v;
        break;
      }
      case TNFilterParam::Path:
        out.paths[p.name] = given ? it->second : std::string();
        break;
    }
  }
  return out;
}

void checkIntParam(const int& low, const int& high, const int& value, const char* name) {
  if (value < low) throw InvalidArgument(err_msg("TNfilter: %s %d is not an int >= %d.", name, value, low));
}

void checkDoubleParam(const double& low, const double& high, const double& value, const char* name) {
  // NaN compares false with any bound, so it needs its own test. A value equal to high is
  // accepted.
  if (value < 0 || value > high || std::isnan(value)) {
    if (high == DBL_MAX) throw InvalidArgument(err_msg("TNfilter: %s %g is not a double >= %g.", name, value, low));
    throw InvalidArgument(err_msg("TNfilter: %s %g is out of range [%g, %g].", name, value, low, high));
  }
}

// Splits at '|' into groups and at ',' into numbers, ignoring brackets: "[10, 5|3, 0]" gives {{10,
// 5}, {3, 0}}.
std::vector<std::vector<int>> parseStrandTable(const std::string& text) {
  std::vector<std::vector<int>> groups;
  std::vector<int> group;
  std::string number;
  auto endNumber = [&] {
    // stoi skips the blank left after a comma, but throws on a piece that has no number or does
    // not fit an int.
    if (!number.empty()) group.push_back(std::stoi(number));
    number.clear();
  };
  for (char c : text) {
    if (c == '[' || c == ']') continue;
    if (c == ',') {
      endNumber();
    } else if (c == '|') {
      endNumber();
      // Empty groups are dropped, so "1,2||3" yields two groups and a group's index may differ
      // from its place in the text.
      if (!group.empty()) groups.push_back(group);
      group.clear();
    } else {
      number += c;
    }
  }
  // No separator follows the last number, so it and its group are closed here.
  endNumber();
  if (!group.empty()) groups.push_back(group);
  return groups;
}

// The result keeps allele order. The comparison is strict: with threshold 0.1, {0.3, 0.1} gives
// the filter's name, then "SITE".
std::vector<std::string> TNFilter::perAlleleNames(const std::vector<double>& probs, double threshold) const {
  std::vector<std::string> out;
  out.reserve(probs.size());
  for (double v : probs) out.push_back(v > threshold ? name : std::string("SITE"));
  return out;
}

std::map<std::string, double> TNFilter::allAllelesRule(const std::vector<double>& probs, double threshold) const {
  // Without this test an empty list would pass the loop and count as filtered.
  if (probs.empty()) return {};
  for (double v : probs)
    if (!(v > threshold)) return {};
  return {{name, 1.0}};
}

// Later alleles have no say here, and the entry carries the first allele's probability where
// allAllelesRule() gives 1.0.
std::map<std::string, double> TNFilter::firstAlleleRule(const std::vector<double>& probs, double threshold) const {
  if (probs.empty() || !(probs[0] > threshold)) return {};
  return {{name, probs[0]}};
}

void TNFilter::addFilterLine(VCFHeader& header, const char* description) const {
  header.addEntry("FILTER", name.c_str(), "Description", description, nullptr);
}

int phredQuality(double p) {
  const double q = -10 * std::log10(p);
  // Capping before the cast also handles p = 0, where q is infinite. For p = 0.001 the result is
  // 30; for p = 1 it is raised from 0 to 1.
  if (q > 93) return 93;
  const double r = std::round(q);
  return r > 0 ? sat_cast<int>(r) : 1;  // NaN fails the test too
}
