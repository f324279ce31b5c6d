// The UMI error models: what the reads of one UMI family show at a position
// (a base with its quality, or an indel length) turned into likelihoods over
// the candidate true values there. ErrorModel is the interface every user
// calls; SimpleBaseErrorModelWithLookupTable is the substitution model with
// every likelihood precomputed; ErrorModelGroup::getErrorModel picks the
// model of a family from a table by read flag and family size.
//
// Above the models: the observations of a family at its consensus
// positions (collectBaseErrors, collectIndelErrors,
// collectAlignedBaseErrors) with the position-wise choice between the
// ordinary and the repeat-category models (RepAwareErrorModel); the
// trainable model groups (UMIBaseErrorModel, UMIIndelErrorModel) with their
// training data, cost evaluation and Brent fit; their model files
// (save / load / loadModelFile) and the training intervals
// (makeTidIntervals).
//
// Models are built by init (directly or through load) and only read after
// that: every operation but init, load and destruction is safe on several
// threads at once. Tables live in 16-byte aligned blocks owned by the model
// and released by its virtual destructor.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiFamilyLayout.h"
#include "readdata/locus.h"

class Read;
class thread_coop;

namespace UMI_MODEL {

// One observation: substitutions a = base code 0..3, b = quality 0..255;
// indels a = signed length against the consensus, b unused.
#pragma pack(push, 1)
struct ObsOne {
  int8_t a;
  uint8_t b;
};
// The two reads of an overlapping pair at one position.
struct ObsPair {
  int8_t a1;
  uint8_t b1;
  int8_t a2;
  uint8_t b2;
};
#pragma pack(pop)
static_assert(sizeof(ObsOne) == 2 && sizeof(ObsPair) == 4);

// Base codes by byte: 0..3 for the upper-case letters A, C, G, T, -1 for
// any other byte.
inline constexpr std::array<int8_t, 256> kAcgtCodes = [] {
  std::array<int8_t, 256> t{};
  for (size_t c = 0; c < t.size(); ++c) t[c] = -1;
  t['A'] = 0;
  t['C'] = 1;
  t['G'] = 2;
  t['T'] = 3;
  return t;
}();

// Base code of an upper-case letter A, C, G, T (0..3); -1 for any other.
inline int acgtCode(uint8_t c) { return kAcgtCodes[c]; }

// Multiplies the first n values of v by row; nothing for a null row.
inline void multiplyRow(double* v, const double* row, int n) {
  if (!row) return;
  for (int i = 0; i < n; ++i) v[i] *= row[i];
}

class ErrorModel {
 public:
  ErrorModel() = default;
  ErrorModel(const ErrorModel&) = delete;
  ErrorModel& operator=(const ErrorModel&) = delete;
  virtual ~ErrorModel();

  // The likelihood row (dim values) of one observation, or of an
  // overlapping pair; null when the model has none.
  virtual const double* lookupOne(int a, int b) const = 0;
  virtual const double* lookupPair(int a1, int b1, int a2, int b2) const = 0;
  // Multiply v element-wise by the row of each observation in order.
  virtual void applyObsOne(const std::vector<ObsOne>& obs, double* v) const;
  // applyObsOne of each of n columns: column c's observations are the
  // counts[c] entries from obs + c * stride, its values v + c * vStride; a
  // column of no entry is left as it is. list is the caller's scratch.
  virtual void applyObsOneColumns(const ObsOne* obs, size_t stride, const uint32_t* counts, int n, double* v,
                                  size_t vStride, std::vector<ObsOne>& list) const;
  virtual void applyObsPair(const std::vector<ObsPair>& obs, double* v) const;
  // applyObsOne of one (when given), then applyObsPair of pair (when given).
  virtual void applyObs(const std::vector<ObsOne>* one, const std::vector<ObsPair>* pair, double* v) const;
  // The parameters to and from an open file; false on a short write or
  // read. load rebuilds the model (init).
  virtual bool save(FILE* f) const = 0;
  virtual bool load(FILE* f) = 0;
  // out[j] = sum over i of trans_matrix[j][i] * in[i].
  virtual void applyModelOne(const double* in, double* out) const;
  // applyModelOne in place on each of the n / dim consecutive vectors; the
  // remaining values stay.
  virtual void applyModel(double* v, int n) const;

  int32_t dim = 0;
  double* trans_matrix = nullptr;  // dim x dim, row-major; 16-byte aligned block

 protected:
  // A fresh 16-byte aligned block of n doubles (n rounded up to an even
  // count); released with freeBlock.
  static double* allocBlock(size_t n);
  static void freeBlock(double* p);
};

// Base of the substitution models.
class BaseErrorModel : public ErrorModel {
 public:
  // Builds trans_matrix and the tables for a minimum base quality, with or
  // without the pair table, at the amplification error rate.
  virtual void init(int minBaseQual, bool paired, double errorRate) = 0;
};

// While one lives, the lookup tables built on its thread fill their pair
// rows in shares on the pool (the same rows as without). Only for threads
// that may wait on the pool's workers.
class TableBuildPool {
 public:
  explicit TableBuildPool(thread_coop* pool);
  ~TableBuildPool();
  TableBuildPool(const TableBuildPool&) = delete;
  TableBuildPool& operator=(const TableBuildPool&) = delete;
  static thread_coop* current();

 private:
  thread_coop* saved;
};

// The table budget of the models loaded from one model file: what their
// tables may hold (doubles) and what building the indel pair tables may
// cost (multiply-adds), summed over the file. While one lives, every model
// load on its thread charges it; a load outside any is charged against a
// budget of its own. A load that would exceed the budget is refused before
// anything is allocated (a trained file of 24 substitution models takes
// about 100 M doubles; an indel model of length L about (2L+2)^3 doubles
// and (2L+2)^4 work, so the bound admits L up to 31; trained models have
// L = 10).
class LoadBudget {
 public:
  static constexpr int64_t kMaxDoubles = int64_t{1} << 27;  // 1 GiB
  static constexpr int64_t kMaxWork = int64_t{1} << 24;
  LoadBudget();
  ~LoadBudget();
  LoadBudget(const LoadBudget&) = delete;
  LoadBudget& operator=(const LoadBudget&) = delete;
  // Takes doubles and work from the thread's budget; false (nothing taken)
  // when either would go past its bound.
  static bool charge(int64_t doubles, int64_t work);

 private:
  LoadBudget* saved;
  int64_t doubles = 0, work = 0;
};

// The substitution model: amplification error rate e, then sequencing
// errors of the base qualities; single rows [quality][base] and, when
// paired, pair rows [quality1][quality2][base1][base2], 4 doubles each (one
// per candidate true base).
class SimpleBaseErrorModelWithLookupTable : public BaseErrorModel {
 public:
  SimpleBaseErrorModelWithLookupTable();
  ~SimpleBaseErrorModelWithLookupTable() override;

  const double* lookupOne(int base, int qual) const override {
    return table + (static_cast<size_t>(qual) * 4 + static_cast<size_t>(base)) * 4;
  }
  const double* lookupPair(int base1, int qual1, int base2, int qual2) const override {
    if (!paired || !table) return nullptr;
    return table + kSingleDoubles +
           (((static_cast<size_t>(qual1) * 256 + static_cast<size_t>(qual2)) * 4 + static_cast<size_t>(base1)) * 4 +
            static_cast<size_t>(base2)) *
               4;
  }
  // As for every model, without a virtual lookup per record.
  void applyObsOne(const std::vector<ObsOne>& obs, double* v) const override;
  void applyObsPair(const std::vector<ObsPair>& obs, double* v) const override;
  // The error rate: one little-endian IEEE double. load rebuilds the model
  // with minimum base quality 0 and the pair table.
  bool save(FILE* f) const override;
  bool load(FILE* f) override;
  void init(int minBaseQual, bool paired, double errorRate) override;

  // The factors of the pair rows at error rate e, and the pair row of
  // bases b1, b2 with qualities q1, q2 from them (what lookupPair gives of
  // a table built at e).
  struct PairTerms {
    double same[256], other[256];
    double aSame, aOther;
  };
  static PairTerms pairTerms(double e);
  static void pairRow(const PairTerms& t, int b1, int q1, int b2, int q2, double* row);

  static constexpr size_t kSingleDoubles = 256 * 4 * 4;
  static constexpr size_t kPairDoubles = 256 * 256 * 4 * 4 * 4;

  double errorRate = 1e-10;
  int32_t minBaseQual = 0;
  bool paired = true;
  double* table = nullptr;  // single rows, then pair rows when paired
};

// The indel model: states s = 0 .. 2L+1 stand for the length offsets s - L
// (-L .. L+1; state L is no indel). Offsets follow two geometric
// distributions, one per sign: Pd(d) = rate ext^(|d|-1), Pd(0) the rest.
// Single rows M1[i][j] = Pd(j - i) prior[j]; pair rows M2[a][b][j] =
// sum over i of Pd(i - j) Ps(i - a) Ps(i - b), with Ps the sequencing
// offsets (rate 10^-4.5, extension 0.1 for both signs).
class IndelErrorModel : public ErrorModel {
 public:
  IndelErrorModel() = default;
  ~IndelErrorModel() override;

  // The row of the clamped state L + sign * length (and of two states).
  const double* lookupOne(int sign, int length) const override { return m1 + state(sign, length) * dim; }
  const double* lookupPair(int sign1, int length1, int sign2, int length2) const override {
    return m1 + static_cast<size_t>(dim) * dim +
           (state(sign1, length1) * static_cast<size_t>(dim) + state(sign2, length2)) * dim;
  }
  // The records' signed lengths select the states.
  void applyObsOne(const std::vector<ObsOne>& obs, double* v) const override;
  void applyObsPair(const std::vector<ObsPair>& obs, double* v) const override;
  // As for every model, but a vector equal to the one before it takes the
  // previous result.
  void applyModel(double* v, int n) const override;
  // L (int32), posRate, posExt, negRate, negExt (doubles), n (int32: dim
  // with a prior, else 0), n doubles of prior; little-endian. load refuses
  // L outside 0..1000, a prior count other than 0 and 2L+2, and tables
  // beyond the load budget.
  bool save(FILE* f) const override;
  bool load(FILE* f) override;

  // Builds every table from (posRate, posExt), (negRate, negExt), L and an
  // optional prior of 2L+2 weights.
  virtual void init(const double* first, const double* second, int L, const double* prior);
  virtual double getIndelProb(int sign, int length) const { return P[state(sign, length)]; }
  virtual const double* getIndelProbs() const { return P; }
  virtual double getIndelLogProb(int sign, int length) const { return logP[state(sign, length)]; }
  virtual const double* getIndelLogProbs() const { return logP; }
  // out[s] = P[s]^k.
  virtual void powIndelProbs(int k, double* out) const;

  // The offset probability of the trained distributions and of the
  // sequencing one.
  double offsetProb(int d) const;
  double sequencingProb(int d) const;

  static constexpr double kSeqRate = 3.1622776601683795e-05;  // 10^-4.5
  static constexpr double kSeqExt = 0.1;
  static constexpr int kMaxLoadedLen = 1000;
  // The doubles of the tables of length L, and the multiply-adds of
  // building them.
  static int64_t tableDoubles(int L);
  static int64_t tableWork(int L);

  int32_t maxLen = 0;
  double posRate = 0, posExt = 0, negRate = 0, negExt = 0;
  double logPosRate = 0, logPosExt = 0, logNegRate = 0, logNegExt = 0;
  double seqPosRate = 0, seqPosExt = 0, seqNegRate = 0, seqNegExt = 0;
  double* m1 = nullptr;  // M1 (dim x dim), then M2 (dim^2 rows of dim)
  double* P = nullptr;
  double* logP = nullptr;
  double* prior = nullptr;

 private:
  size_t state(int sign, int length) const {
    const int64_t s = static_cast<int64_t>(maxLen) + static_cast<int64_t>(sign) * length;
    return static_cast<size_t>(s < 0 ? 0 : s >= dim ? dim - 1 : s);
  }
  void release();
};

// The selection of a family's model from a model table: one row of one
// model, or three rows by read flag (0 neither, 1 first, 2 second of pair)
// of models by family size (entry i for families of i + 2 reads; entries
// may be null).
struct ErrorModelGroup {
  static const ErrorModel* getErrorModel(const std::vector<std::vector<const ErrorModel*>>& modelTable, int size,
                                         int readflag);
};


class LocusAlleleCount;

// ---------------------------------------------------------------- observations

// The choice of a model position by position: the ordinary model, or the
// repeat-category model of the categories [lo, hi) that the repeat mask
// shows at or beside the position. Models are not owned.
class RepAwareErrorModel {
 public:
  const ErrorModel* em = nullptr;
  std::map<std::pair<int32_t, int32_t>, const ErrorModel*> rep_em;
  int64_t ctxStart = 0, ctxEnd = 0;  // models apply to [ctxStart, ctxEnd)
  int32_t numStates = 0;             // row size when em is null
  const std::vector<unsigned char>* rep_mask = nullptr;
  int32_t category[2] = {0, 0};  // lo, hi

  // A mask must be given exactly when repeat-category models are.
  void initContext(int64_t start, int64_t end, const std::vector<unsigned char>* mask);
  // Whether the mask shows a counting category at pos - 1, pos or pos + 1
  // (values in [lo, hi), or any non-zero value when lo >= hi); *out becomes
  // the smallest counting value (85 when none).
  bool getRepCategory(int64_t pos, int32_t* out = nullptr) const;
  const ErrorModel* modelAt(int64_t pos) const;
  bool inContext(int64_t pos) const { return pos >= ctxStart && pos < ctxEnd; }
  int32_t states() const { return em ? em->dim : numStates; }

  // The model operations of the model at pos; null or nothing outside the
  // context or without a model there.
  const double* lookupOne(int a, int b, int64_t pos) const;
  const double* lookupPair(int a1, int b1, int a2, int b2, int64_t pos) const;
  void applyObsOne(const std::vector<ObsOne>& obs, double* v, int64_t pos) const;
  void applyObsPair(const std::vector<ObsPair>& obs, double* v, int64_t pos) const;
  void applyObs(const std::vector<ObsOne>* one, const std::vector<ObsPair>* pair, double* v, int64_t pos) const;
};

// The observation lists of one collector call at each consensus position;
// one per thread and collector, kept between calls.
struct ObsCollector {
  int32_t contig = -1;
  int32_t length = 0;
  std::vector<std::vector<ObsOne>> ones;
  std::vector<std::vector<ObsPair>> pairs;
  bool haveOnes = false, havePairs = false;  // lists created in this call
  const std::vector<int32_t>* refPos = nullptr;

  // Starts a call: empties the lists of the earlier one.
  void reset(int32_t contigIndex, int32_t L, const std::vector<int32_t>* positions);
  // Inline, and always so (some callers are large): called once per
  // observed base.
  [[gnu::always_inline]] void add(int j, int a, int b) {
    if (!haveOnes) {
      if (ones.size() < static_cast<size_t>(length)) ones.resize(static_cast<size_t>(length));
      haveOnes = true;
    }
    std::vector<ObsOne>& list = ones[static_cast<size_t>(j)];
    if (list.capacity() == 0) list.reserve(16);
    list.push_back(ObsOne{static_cast<int8_t>(a), static_cast<uint8_t>(b)});
  }
  void addPair(int j, int a1, int b1, int a2, int b2) {
    if (!havePairs) {
      if (pairs.size() < static_cast<size_t>(length)) pairs.resize(static_cast<size_t>(length));
      havePairs = true;
    }
    std::vector<ObsPair>& list = pairs[static_cast<size_t>(j)];
    if (list.capacity() == 0) list.reserve(16);
    list.push_back(ObsPair{static_cast<int8_t>(a1), static_cast<uint8_t>(b1), static_cast<int8_t>(a2),
                           static_cast<uint8_t>(b2)});
  }
  // Multiplies row f (rows + f * d) by the lists of position f under the
  // model at f, for every position in the context. With an allele counter
  // the lists go to the counter's training sites and duplex tally instead.
  void apply(const RepAwareErrorModel& rem, double* rows, LocusAlleleCount* counter);
};

// The calling thread's collectors of collectBaseErrors (0),
// collectIndelErrors (1) and collectAlignedBaseErrors (2).
ObsCollector& threadCollector(int which);

// Indel-length histograms (length -> count).
using IndelHistogram = std::map<int32_t, int64_t>;

// Substitution observations of a family against its consensus (kinds,
// CIGAR over the span [start, end), L consensus positions). rows: L x 4
// likelihoods (or null), counts: L x 4 (or null); perRead: per read, 4
// likelihoods per read offset (or null). Overlapping mates (the first two
// reads share a name) are observed as pairs 0/1, 2/3, ...
void collectBaseErrors(const RepAwareErrorModel& rem, int minBaseQual, const std::vector<Read*>& reads,
                       const double* const* perRead, const ClipList& clips, int64_t start, int64_t end, int L,
                       const std::vector<uint8_t>& kinds, const std::vector<uint32_t>& cigar, double* rows,
                       int32_t* counts, LocusAlleleCount* counter, bool skipClips);
// Indel observations: rows and counts have L + 1 rows of the state count;
// row j + 1 belongs to consensus position j. hist: INS, DEL, rep_INS,
// rep_DEL (each may be null; the array may be null).
void collectIndelErrors(const RepAwareErrorModel& rem, const std::vector<Read*>& reads, const double* const* perRead,
                        const ClipList& clips, int64_t start, int64_t end, int L, const std::vector<uint8_t>& kinds,
                        const std::vector<uint32_t>& cigar, double* rows, int32_t* counts, LocusAlleleCount* counter,
                        IndelHistogram* const* hist, bool skipEnds);
// Substitution observations of reads that share one alignment: one row of
// 4 per read offset.
void collectAlignedBaseErrors(const RepAwareErrorModel& rem, int minBaseQual, const std::vector<Read*>& reads,
                              double* rows, int32_t* counts);
// The debug rendering of one read's indel entries (offset, length).
void printIndelObservations(FILE* out, const Read& read, const std::vector<std::pair<int32_t, int32_t>>& entries);

// ---------------------------------------------------------------- trainable groups

class UMIErrorModel {
 public:
  // One training datum: the reads of one family.
  class Datum {
   public:
    virtual ~Datum() = default;
    virtual int32_t readCount() const = 0;
    // Computes what the datum needs; a second call does nothing.
    virtual void prepare() = 0;
    virtual int32_t getReadFlag() const = 0;
  };

  // A family with its consensus; the reads are the caller's, who keeps
  // them alive as long as the datum lives.
  class DatumWithReads : public Datum {
   public:
    DatumWithReads(const UMIModelParam* param, const std::vector<Read*>& reads);
    int32_t readCount() const override { return static_cast<int32_t>(reads.size()); }
    void prepare() override;
    int32_t getReadFlag() const override { return readflag; }

    const UMIModelParam* param;
    std::vector<Read*> reads;
    int32_t readflag = 0;
    int64_t start = 4294967295LL, end = 0;
    ClipList clips;
    std::vector<uint8_t> kinds;
    ChosenInsertions insertions;
    std::vector<uint32_t> cigar;
    std::vector<uint8_t> repMask;
    int32_t length = 0;
  };

  // A family whose reads share one alignment: no indel error to see.
  class DatumDummy : public Datum {
   public:
    int32_t readCount() const override { return count; }
    void prepare() override {}
    int32_t getReadFlag() const override { return readflag; }

    int32_t count = 0;
    int32_t readflag = 0;
    int64_t obs = 0;
    int64_t bases = 0;
    std::vector<uint8_t> repMask;
  };

  // What one evaluation accumulates.
  class AccumItem {
   public:
    virtual ~AccumItem() = default;
    // Adds other (of the same variant, else std::bad_cast) into this.
    virtual void merge(const AccumItem& other) = 0;
    double logLik = 0;
    int64_t obs = 0;
    int64_t sub = 0;
  };

  struct ModelSet {
    ModelSet() = default;
    ModelSet(const ModelSet&) = delete;
    ModelSet& operator=(const ModelSet&) = delete;
    ~ModelSet() { clear(); }
    void clear();
    std::string name;
    std::vector<ErrorModel*> models;                             // owned
    std::vector<std::vector<const ErrorModel*>> modelTable;  // not owning
  };

  // The cost of one parameter vector over a group's data.
  class ErrorOptimizeFunc {
   public:
    ErrorOptimizeFunc(const UMIErrorModel* m, const std::deque<Datum*>& d, int it, thread_coop* p)
        : model(m), data(&d), iter(it), pool(p) {}
    virtual ~ErrorOptimizeFunc() = default;
    virtual void accumRange(const ErrorModel* em, int begin, int end, AccumItem* item) const;
    // One evaluation over all data, split into tasks of about 1000 reads
    // whose items merge in task order; the item is the caller's.
    virtual AccumItem* cost(const double* params, int n);

    const UMIErrorModel* model;
    const std::deque<Datum*>* data;
    int32_t iter;
    thread_coop* pool;
  };

  UMIErrorModel(const UMIModelParam& p, const char* n);
  virtual ~UMIErrorModel();
  UMIErrorModel(const UMIErrorModel&) = delete;
  UMIErrorModel& operator=(const UMIErrorModel&) = delete;

  virtual bool empty() const { return main.models.empty(); }
  virtual int32_t numStates() const = 0;
  virtual bool addDatum(const std::vector<Read*>& reads) = 0;
  virtual void train(thread_coop* pool);
  virtual bool save(const char* path) const;
  // As save, but the file is in place at once even while the run defers
  // its outputs: for files the run itself reads back.
  virtual bool saveNow(const char* path) const;
  virtual bool load(const char* path);
  virtual RepAwareErrorModel* getRepAwareModel(int familySize, int readflag) const;
  virtual const ErrorModel* getErrorModel(int familySize, int readflag) const {
    return ErrorModelGroup::getErrorModel(main.modelTable, familySize, readflag);
  }
  virtual const UMIModelParam& getParam() const { return param; }
  virtual ErrorModel* createErrorModel(const double* params, int n) const = 0;
  virtual AccumItem* createAccumItem(int iter) const = 0;
  virtual void accumDatum(const ErrorModel* em, const Datum* d, AccumItem* item) const = 0;
  virtual void collectAlleleCounts(const RepAwareErrorModel* rem, const Datum* d, LocusAlleleCount* counter) const {}
  virtual RepAwareErrorModel* createRepAwareModel(const ErrorModel* em, const Datum* d) const;
  virtual void setFixedModel(const double* params, int n) = 0;
  virtual void trainModelSet(thread_coop* pool, ModelSet* set);
  virtual ErrorModel* fitModel(const std::deque<Datum*>& data, thread_coop* pool, double* errRate) = 0;
  virtual int32_t getTrainMode() const = 0;
  virtual int64_t getMinTrainDataSize() const = 0;

  // Builds the group named in the file and loads it; the caller owns it.
  static UMIErrorModel* loadModelFile(const UMIModelParam& param, const char* path);

  UMIModelParam param;
  std::string name;
  std::deque<Datum*> data;  // owned
  int32_t minGroupSize = 0, maxGroupSize = 0;
  ModelSet main;
  int32_t repTraining = 0;
  int32_t repCategory[2] = {1, 85};
  std::map<std::pair<int32_t, int32_t>, ModelSet*> repModels;  // owned

 protected:
  // Replaces the main set by one model.
  void setSingleModel(ErrorModel* model);
  // The number of non-zero entries of a mask.
  static int64_t maskCount(const std::vector<uint8_t>& mask);
};

class UMIBaseErrorModel : public UMIErrorModel {
 public:
  class AccumItem : public UMIErrorModel::AccumItem {
   public:
    void merge(const UMIErrorModel::AccumItem& other) override;
  };
  class ErrorOptimizeFunc : public UMIErrorModel::ErrorOptimizeFunc {
   public:
    using UMIErrorModel::ErrorOptimizeFunc::ErrorOptimizeFunc;
    // Minus the log-likelihood of the rate x; with debug on one line per
    // evaluation, numbered by iter.
    virtual double operator()(double x);
  };

  UMIBaseErrorModel(const UMIModelParam& p, const char* n = "UMIBaseErrorModel") : UMIErrorModel(p, n) {}
  int32_t numStates() const override { return 4; }
  bool addDatum(const std::vector<Read*>& reads) override;
  ErrorModel* createErrorModel(const double* params, int n) const override;
  UMIErrorModel::AccumItem* createAccumItem(int iter) const override { return new AccumItem(); }
  void accumDatum(const ErrorModel* em, const Datum* d, UMIErrorModel::AccumItem* item) const override;
  void setFixedModel(const double* params, int n) override;
  ErrorModel* fitModel(const std::deque<Datum*>& data, thread_coop* pool, double* errRate) override;
  int32_t getTrainMode() const override { return param.err_model_train_mode; }
  int64_t getMinTrainDataSize() const override { return param.err_model_min_train_data_size; }
};

class UMIIndelErrorModel : public UMIErrorModel {
 public:
  class AccumItem : public UMIErrorModel::AccumItem {
   public:
    void merge(const UMIErrorModel::AccumItem& other) override;
    // INS, DEL, rep_INS, rep_DEL; absent when null.
    std::unique_ptr<IndelHistogram> hist[4];
    IndelHistogram* histPtrs[4] = {nullptr, nullptr, nullptr, nullptr};
    void makeHistograms(bool withRepeats);
  };
  class ErrorOptimizeFunc : public UMIErrorModel::ErrorOptimizeFunc {
   public:
    using UMIErrorModel::ErrorOptimizeFunc::ErrorOptimizeFunc;
    // The rate x as (x, ext, ratio x, ext) through costAll.
    UMIErrorModel::AccumItem* cost(const double* params, int n) override;
    // The generic cost of the full vector, with the debug lines.
    virtual UMIErrorModel::AccumItem* costAll(const double* params, int n);
    // Minus the log-likelihood of the rate x; +infinity when the rates
    // leave no probability for "no indel".
    virtual double operator()(double x);
    double ext = 0.25;
    double ratio = 1;
  };

  UMIIndelErrorModel(const UMIModelParam& p, const char* n = "UMIIndelErrorModel") : UMIErrorModel(p, n) {}
  int32_t numStates() const override { return (param.indel_err_cutoff + 1) * 2; }
  bool addDatum(const std::vector<Read*>& reads) override;
  ErrorModel* createErrorModel(const double* params, int n) const override;
  UMIErrorModel::AccumItem* createAccumItem(int iter) const override;
  void accumDatum(const ErrorModel* em, const Datum* d, UMIErrorModel::AccumItem* item) const override;
  void setFixedModel(const double* params, int n) override;
  ErrorModel* fitModel(const std::deque<Datum*>& data, thread_coop* pool, double* errRate) override;
  int32_t getTrainMode() const override { return param.indel_err_model_train_mode; }
  int64_t getMinTrainDataSize() const override { return param.indel_err_model_min_train_data_size; }
};

// A model file opened for reading with its name field read. Throws
// InvalidArgument "Cannot open file %s: %s\n" when it cannot be opened and
// "Failed to load model file %s\n" (fail()) for a nameLength outside
// 1..maxNameLength or a name without its NUL. Closed by the destructor.
class ModelFileIn {
 public:
  ModelFileIn(const char* path, int32_t maxNameLength);
  ~ModelFileIn();
  ModelFileIn(const ModelFileIn&) = delete;
  ModelFileIn& operator=(const ModelFileIn&) = delete;
  [[noreturn]] void fail() const;
  // Bytes left after the current position.
  int64_t remaining() const;
  FILE* f = nullptr;
  std::string path;
  std::string name;
  int64_t size = 0;
};

// Writes a model file under a temporary name beside path: nameLength, the
// name with its NUL, then what body writes; put in place when complete.
// Throws InvalidArgument "Cannot open file %s: %s\n" or "Cannot write file
// %s: %s\n" (also when body returns false). With now the file is in place
// at once even while the run defers its outputs.
void writeModelFile(const char* path, const std::string& name, bool (*body)(FILE*, const void*), const void* arg,
                    bool now = false);

// The extension probability of a falling length histogram: e^slope of the
// least-squares line of ln(count) over the first three lengths with a
// positive count, kept inside (0, 0.99]; value stays with at most one
// length.
void estimateExtension(const IndelHistogram& hist, double& value);

// The training intervals of an interval list as contig indexes of the
// header's contigs (the later index for a repeated name).
std::shared_ptr<std::vector<TidInterval>> makeTidIntervals(const char* label, const IntervalList& list,
                                                           const std::vector<Contig>& contigs);

// The environment switches of the error models, read once.
struct ModelSwitches {
  int32_t errorModelIter = 50;  // error_model_iter
  bool skipDatumDummy = false;  // skip_datum_dummy
  bool calcOverlap = true;      // calc_overlap
  bool skipCoordEnd = false;    // skip_coord_end
  bool debugBibd = false;       // debug_bibd
};
const ModelSwitches& modelSwitches();

}  // namespace UMI_MODEL
