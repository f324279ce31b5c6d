// VariantEvaluator: compares evaluated call sets (eval tracks) with
// comparison call sets (comp tracks) and writes an eight-table evaluation
// report in the GATK report text format 1.1. Records of each step are grouped
// by start position; eval records are paired with comp records of the same
// position and type, and every pair is counted by eight evaluators into the
// cells of a grid stratified by comp track, eval track, a constant expression
// state and novelty. Cells are made on first use and merged by addition, so
// the report does not depend on the thread count or the shard layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/locus.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfcache.h"

class VariantEvaluator : public Algo {
 public:
  enum TypeBits : unsigned { SNP = 1, INDEL = 2, MNP = 4, SYMBOLIC = 8 };
  enum GenotypeClass : int { NO_CALL = 0, HOM_REF = 1, HOM_VAR = 2, HET = 3, UNKNOWN = -1 };

  // One track's record as the evaluation sees it (views into the cached
  // line, valid while the record stays in its cache).
  struct RecordView {
    const VCFCache::Event* record = nullptr;  // null: no record on this side
    int track = -1;
    unsigned type = 0;     // OR of TypeBits of the alternates
    int alleleCount = 0;   // ALT entries other than "."
    Allele ref;
    Allele alt;            // the first ALT entry

    static RecordView parse(const VCFCache::Event* record, int track);
    // ref, then every ALT entry (symbolic ones as their one-byte code).
    std::vector<Allele> alleleList() const;
    void alleleList(std::vector<Allele>& out) const;
    // Every allele of this (eval) record is among the comp record's.
    bool concordant(const RecordView& comp) const;
    // 0 no pairing, 1 pairing, 2 pairing with equal REF and first ALT.
    static int matchGrade(const RecordView& eval, const RecordView& comp);
    bool isFiltered() const;
    std::vector<GenotypeClass> genotypeClasses() const;
    void genotypeClasses(std::vector<GenotypeClass>& out) const;
    // The first sample column is empty (a sites-only line).
    bool sitesOnly() const;
  };

  struct RecordPair {
    RecordView eval;
    RecordView comp;
  };

  // Base of every counters record.
  class Evaluation {
   public:
    virtual ~Evaluation() = default;
  };

  struct Column {
    const char* name;
    const char* format;  // written into the table's definition line
    const void* reserved;
  };

  class Evaluator {
   public:
    virtual ~Evaluator() = default;
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    // Counts the pair; creates the cell's counters on the first qualifying pair.
    virtual void update(Evaluation*& cell, const RecordPair& pair) const = 0;
    // Adds source into target (both non-null); the caller deletes source.
    virtual void merge(Evaluation*& target, Evaluation*& source) const = 0;
    virtual const std::vector<Column>& columns() const = 0;
    virtual int rows() const { return 1; }
    // The values of one row, each after a tab.
    virtual void printRow(FILE* out, const Evaluation* cell, int row) const = 0;
  };

  class Stratifier {
   public:
    virtual ~Stratifier() = default;
    virtual const char* name() const = 0;
    virtual const std::vector<std::string>& states() const = 0;
    // Sizes bits to the state count and sets the states of the pair.
    virtual void stratify(const RecordPair& pair, std::vector<bool>& bits) const = 0;
  };

  class Result : public Algo::Result {
   public:
    ~Result() override;
    uint64_t processedLoci = 0;
    std::vector<Evaluation*> cells;
  };

  class Engine;

  VariantEvaluator(const AlgoContext& ctx, int argc, char** argv);
  ~VariantEvaluator() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Calls visit(const int* states, int cell) for every combination of set states, in
  // increasing cell number (the first stratifier most significant).
  template <class Visit>
  static void forEachCell(const std::vector<std::vector<bool>>& bits, Visit&& visit);

  // Evaluates one pair into a cell vector (cells[k * 8 + e]); bits is scratch.
  void evaluate(const RecordPair& pair, std::vector<Evaluation*>& cells,
                std::vector<std::vector<bool>>& bits) const;
  // The report text.
  void writeReport(FILE* out) const;

  static constexpr int kEvaluators = 8;

  std::vector<std::string> evalNames, evalPaths, compNames, compPaths;
  std::set<int> knownComps;
  std::string outputPath;
  std::vector<std::unique_ptr<Evaluator>> evaluators;
  std::vector<std::unique_ptr<Stratifier>> stratifiers;
  std::vector<std::vector<std::string>> stateNames;
  int cellCount = 0;
  Result accumulated;
  std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;
};

// The stratifiers and evaluators, by name.
namespace vareval {

std::vector<std::string> makeStringList(const char* const* list);

std::unique_ptr<VariantEvaluator::Stratifier> makeCompRod(const std::vector<std::string>* names);
std::unique_ptr<VariantEvaluator::Stratifier> makeEvalRod(const std::vector<std::string>* names);
std::unique_ptr<VariantEvaluator::Stratifier> makeJexlExpression();
std::unique_ptr<VariantEvaluator::Stratifier> makeNovelty(const std::set<int>* known);

// While one is alive on a thread, the evaluators of that thread parse the
// genotype classes of each record of the pair being evaluated once (the
// records stay in place for the scope's life).
class PairScope {
 public:
  PairScope();
  ~PairScope();
  PairScope(const PairScope&) = delete;
  PairScope& operator=(const PairScope&) = delete;
};

// The eight evaluators in report order; P is the processed-loci count.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeEvaluators(const uint64_t* processedLoci);

}  // namespace vareval

template <class Visit>
void VariantEvaluator::forEachCell(const std::vector<std::vector<bool>>& bits, Visit&& visit) {
  const size_t n = bits.size();
  int local[16];
  std::vector<int> heap;
  int* states = local;
  if (n > 16) {
    heap.resize(n);
    states = heap.data();
  }
  // Start at the first set state of each stratifier.
  for (size_t k = 0; k < n; ++k) {
    int s = 0;
    while (s < static_cast<int>(bits[k].size()) && !bits[k][s]) ++s;
    if (s == static_cast<int>(bits[k].size())) return;
    states[k] = s;
  }
  for (;;) {
    int cell = 0;
    for (size_t k = 0; k < n; ++k) cell = cell * static_cast<int>(bits[k].size()) + states[k];
    visit(static_cast<const int*>(states), cell);
    // Next combination, the last stratifier fastest.
    size_t k = n;
    for (;;) {
      if (k == 0) return;
      --k;
      int s = states[k] + 1;
      while (s < static_cast<int>(bits[k].size()) && !bits[k][s]) ++s;
      if (s < static_cast<int>(bits[k].size())) {
        states[k] = s;
        break;
      }
      int first = 0;
      while (!bits[k][first]) ++first;
      states[k] = first;
    }
  }
}
