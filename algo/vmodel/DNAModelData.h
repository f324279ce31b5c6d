// DNAModelData: the feature side of a germline model.
//
// Every call of a single-sample VCF becomes one feature record (Record):
// INFO and FORMAT values, the chosen allele pair, values derived from them,
// features of the record's neighbours and the codes of its categorical
// values. The 82 features a record supplies form a fixed table; a model
// reads a selection of them (FeatureSpec), one for the SNP model and one for
// the indel model, possibly followed by expression features ("=EXPR") that
// are computed by VariantExpression.
//
// A missing INFO or FORMAT value is the number -999, which takes part in
// later arithmetic as a plain number. The model version (a date number)
// selects between computation variants at 20220112, 20240330, 20250629 and
// 20250630.
//
// Per batch (the records of one window, in position order): fillRecord for
// each event, with mirrorRecord's copy stored right after its record; then
// setDbPresent, addNeighborFeatures; then per record encodeRecord and
// featureVector. After configure() every operation is const and may run on
// many threads at once on different records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class VCFHeader;
class VariantExpression;
class VariantGetter;
class VariantContext;
#include "readdata/vcf/vcfcache.h"

class DNAModelData {
 public:
  static constexpr int kMissing = -999;
  static constexpr int kFeatureCount = 82;

  // Version switches.
  static constexpr uint64_t kMirrorDefaultVersion = 20220112;  // default mirror 2 from here
  static constexpr uint64_t kNewSelectionAfter = 20240330;     // new selection / expressions above
  static constexpr uint64_t kAtExpressionsAfter = 20250629;    // "=@" categorical expressions above
  static constexpr uint64_t kExactSumsFrom = 20250630;         // 64-bit window sums, signed bounds

  // A numeric INFO or FORMAT text that does not parse; the owner adds its
  // name and the record's locus.
  class InvalidValue : public std::runtime_error {
   public:
    explicit InvalidValue(const std::string& key) : std::runtime_error(key), key(key) {}
    std::string key;
  };

  template <typename T>
  class Encoder {
   public:
    explicit Encoder(const std::vector<T>& list) : categories(list) {
      for (size_t i = 0; i < categories.size(); ++i) index.emplace(categories[i], static_cast<int>(i));
    }
    virtual ~Encoder() = default;
    Encoder(const Encoder&) = default;
    Encoder& operator=(const Encoder&) = default;
    // The category's position, or one past the last code when unseen.
    int encode(const T& v) const {
      auto it = index.find(v);
      return it == index.end() ? static_cast<int>(index.size()) : it->second;
    }
    std::vector<T> categories;
    std::map<T, int> index;
  };

  struct SnpEncoders {
    SnpEncoders();
    Encoder<std::string> ac, ref, alt, refAlt, acMleaf;
    Encoder<bool> db;
  };
  struct IndelEncoders {
    IndelEncoders();
    Encoder<std::string> ac, ref, alt, ru;
    Encoder<bool> db;
  };

  struct FeatureRef {
    const char* name;
    int index;
    bool categorical;
  };
  struct FeatureSpec {
    std::vector<FeatureRef> selected;
    std::vector<std::string> expressions;
    std::vector<int> atPositions;
    // Column numbers of the categorical columns of a model row.
    std::vector<int> categoricalColumns() const;
  };

  // Positions of the categorical codes in Record::codes.
  enum Code { kCodeAC = 0, kCodeDB, kCodeREF, kCodeALT, kCodeAcMleaf, kCodeRefAlt, kCodeRU };

  struct Record {
    int dbPresent = 0;
    int label = 0;
    int kind = -1;  // -1 not scored, 0 SNP, 1 indel
    int ploidy = 0;
    int position = 0;
    int altCount = 0;
    int allele1 = 0, allele2 = 0;
    double qual = 0;
    double mqRankSum = 0, fs = 0, mq = 0, sor = 0;
    int dp = 0, mq0 = 0;
    double qd = 0, nbq = 0;
    int gq = 0, formatDp = 0;
    int udp = 0;
    bool db = false;
    bool nonRef = false;
    double readPosEndDist = 0, entropy = 0;
    std::string acText, mleafText, refText, altText, ruText, refAltText, acMleafText;
    int ad0 = 0, adA = 0, adB = 0;
    int pl[6] = {};
    double plRatio[5] = {};
    double plMedian = 0;
    double plDiffOverDp = 0, dpDiffRatio = 0, ad1Ratio = 0, ad2Ratio = 0, adDiffDp = 0, pl12DiffRatio = 0,
           pl12DiffDp = 0, pl23DiffDp = 0, pl13DiffDp = 0;
    int adDiff = 0;
    double mqByNbq = 0, mqrsByDp = 0, udpRatio = 0, gqByDp = 0, pl34DiffRatio = 0, pl35DiffRatio = 0;
    int pl01Diff = 0, pl02Diff = 0, udpDiff = 0;
    double nbDiff[6] = {};   // mq_prev_diff_r .. qual_after_diff_r
    int nbCount[4] = {};     // NB_20, NB_100, NB_200, NB_1000
    double nbMean[18] = {};  // quantity * 3 + window (100, 200, 1000)
    size_t ruLength = 0;
    double ruFraction[4] = {};
    int rpa0 = 0, rpaA = 0, rpaB = 0;
    int rpaDiffA = 0, rpaDiffB = 0;
    int codes[7] = {};
    double gc = 0;
    std::vector<double> exprValues;
  };

  DNAModelData();
  ~DNAModelData();
  DNAModelData(const DNAModelData&) = delete;
  DNAModelData& operator=(const DNAModelData&) = delete;

  static const std::vector<std::string> baseFeatures;
  static const std::vector<std::string> snpFeatures;
  static const std::vector<std::string> indelFeatures;
  static const std::set<std::string> categoricalFeatures;
  // The FILTER value of records the model rejects.
  static const std::string rejectedFilter;

  void initFeatureNames();
  // InvalidArgument for a name that is not in the table.
  void configure(uint64_t version, const std::map<std::string, std::string>& params,
                 const std::vector<std::string>& snpNames, const std::vector<std::string>& indelNames);
  FeatureSpec parseFeatures(const std::vector<std::string>& names) const;
  bool newSelection() const { return version > kNewSelectionAfter; }
  const FeatureSpec& spec(int kind) const { return kind == 0 ? snp : indel; }

  // Compiles the expression features of both specs against header (nothing
  // for a spec without any); RuntimeError from the compiler.
  void registerExpressions(const VCFHeader* header);
  const VariantExpression* getEval(const VCFHeader* header, const std::vector<std::string>* list) const;

  // The record of one variant; the header's first sample is read. Throws
  // InvalidValue for a numeric text that does not parse.
  void fillRecord(VariantGetter& getter, const VCFHeader& header, Record& r) const;
  // Turns r (a copy of which the owner keeps) into its mirrored form; false,
  // r unchanged, when the record is not mirrored.
  bool mirrorRecord(VariantGetter& getter, const VCFHeader& header, Record& r) const;
  void setDbPresent(std::vector<Record>& records, bool flag) const;
  void addNeighborFeatures(std::vector<Record>& records) const;
  void encodeRecord(Record& r) const;
  // The 82 values in table order (into out, resized).
  void featureVector(const Record& r, std::vector<double>& out) const;
  std::vector<double> featureVector(const Record& r) const {
    std::vector<double> v;
    featureVector(r, v);
    return v;
  }
  // Appends the model row of a record of kind 0 or 1 to row.
  void appendModelRow(const Record& r, std::vector<double>& row) const;
  std::string recordText(const Record& r) const;

  uint64_t version = 0;
  unsigned mirror = 0;
  std::vector<std::string> names;
  std::map<std::string, int> nameIndex;
  FeatureSpec snp;
  FeatureSpec indel;
  SnpEncoders snpEncoders;
  IndelEncoders indelEncoders;
  std::map<std::pair<const VCFHeader*, const std::vector<std::string>*>, std::unique_ptr<VariantExpression>> evals;

 private:
  void derive(Record& r) const;
  void evalExpressions(const VariantContext& vc, const VCFHeader& header, Record& r) const;
};

// Order of (input, event) pairs: by start, then end, then input, then (same
// input) by ALT text.
bool eventOrderLess(int a, const VCFCache::Event* ea, int b, const VCFCache::Event* eb);
