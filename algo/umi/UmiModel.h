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
  // L outside 0..1000 and a prior count other than 0 and 2L+2.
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

}  // namespace UMI_MODEL
