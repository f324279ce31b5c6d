// The UMI error models: what the reads of one UMI family show at a position
// (a base with its quality, or an indel length) turned into likelihoods over
// the candidate true values there. ErrorModel is the interface every user
// calls; SimpleBaseErrorModelWithLookupTable is the substitution model with
// every likelihood precomputed; ErrorModelGroup::getErrorModel picks the
// model of a family from a table by read flag and family size.
//
// Models are built by init (directly or through load) and only read after
// that: every operation but init, load and destruction is safe on several
// threads at once. Tables live in 16-byte aligned blocks owned by the model
// and released by its virtual destructor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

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
  // The error rate: one little-endian IEEE double. load rebuilds the model
  // with minimum base quality 0 and the pair table.
  bool save(FILE* f) const override;
  bool load(FILE* f) override;
  void init(int minBaseQual, bool paired, double errorRate) override;

  static constexpr size_t kSingleDoubles = 256 * 4 * 4;
  static constexpr size_t kPairDoubles = 256 * 256 * 4 * 4 * 4;

  double errorRate = 1e-10;
  int32_t minBaseQual = 0;
  bool paired = true;
  double* table = nullptr;  // single rows, then pair rows when paired
};

// The selection of a family's model from a model table: one row of one
// model, or three rows by read flag (0 neither, 1 first, 2 second of pair)
// of models by family size (entry i for families of i + 2 reads; entries
// may be null).
struct ErrorModelGroup {
  static const ErrorModel* getErrorModel(const std::vector<std::vector<const ErrorModel*>>& modelTable, int size,
                                         int readflag);
};

}  // namespace UMI_MODEL
