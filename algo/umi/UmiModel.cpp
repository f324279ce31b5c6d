#include "algo/umi/UmiModel.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/assembler/AsmCheck.h"
#include "base/MathUtil.h"
#include "base/profiler.h"

namespace UMI_MODEL {

#define UMI_MODEL_CHECK(cond) ((cond) ? (void)0 : asm_check_failed(#cond, "algo/umi/UmiModel", __LINE__, __func__))

// ---------------------------------------------------------------- ErrorModel

ErrorModel::~ErrorModel() { freeBlock(trans_matrix); }

double* ErrorModel::allocBlock(size_t n) {
  const size_t bytes = ((n * sizeof(double) + 15) / 16) * 16;
  void* p = std::aligned_alloc(16, bytes ? bytes : 16);
  if (!p) throw std::bad_alloc();
  return static_cast<double*>(p);
}

void ErrorModel::freeBlock(double* p) { std::free(p); }

void ErrorModel::applyObsOne(const std::vector<ObsOne>& obs, double* v) const {
  for (const ObsOne& o : obs) {
    const double* row = lookupOne(o.a, o.b);
    if (row)
      for (int i = 0; i < dim; ++i) v[i] *= row[i];
  }
}

void ErrorModel::applyObsPair(const std::vector<ObsPair>& obs, double* v) const {
  for (const ObsPair& o : obs) {
    const double* row = lookupPair(o.a1, o.b1, o.a2, o.b2);
    if (row)
      for (int i = 0; i < dim; ++i) v[i] *= row[i];
  }
}

void ErrorModel::applyObs(const std::vector<ObsOne>* one, const std::vector<ObsPair>* pair, double* v) const {
  if (one) applyObsOne(*one, v);
  if (pair) applyObsPair(*pair, v);
}

void ErrorModel::applyModelOne(const double* in, double* out) const {
  UMI_MODEL_CHECK(trans_matrix && dim);
  for (int j = 0; j < dim; ++j) {
    out[j] = 0;
    for (int i = 0; i < dim; ++i) out[j] += trans_matrix[j * dim + i] * in[i];
  }
}

void ErrorModel::applyModel(double* v, int n) const {
  if (dim <= 0) return;
  std::vector<double> out(static_cast<size_t>(dim));
  for (int k = 0; k + dim <= n; k += dim) {
    applyModelOne(v + k, out.data());
    memcpy(v + k, out.data(), sizeof(double) * static_cast<size_t>(dim));
  }
}

// ---------------------------------------------------------------- substitution model

SimpleBaseErrorModelWithLookupTable::SimpleBaseErrorModelWithLookupTable() { dim = 4; }

SimpleBaseErrorModelWithLookupTable::~SimpleBaseErrorModelWithLookupTable() { freeBlock(table); }

void SimpleBaseErrorModelWithLookupTable::init(int minQual, bool withPairs, double e) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("LookupTable::init");
  ResourceProfiler::Timer timer(ctr);
  minBaseQual = minQual;
  paired = withPairs;
  errorRate = e;
  freeBlock(trans_matrix);
  trans_matrix = nullptr;
  freeBlock(table);
  table = nullptr;

  trans_matrix = allocBlock(16);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) trans_matrix[j * 4 + i] = i == j ? 1 - e : e / 3;
  table = allocBlock(kSingleDoubles + (paired ? kPairDoubles : 0));

  // Base-10 logarithms of the factors; a factor of 0 is -infinity, which
  // 10^x turns back into 0.
  const double log3 = MathUtil::log10_int(3);
  const double ampSame = std::log10(1 - e), ampOther = std::log10(e / 3);
  double seqSame[256], seqOther[256];
  for (int q = 0; q < 256; ++q) {
    seqSame[q] = std::log10(1 - std::pow(10.0, -q / 10.0));
    seqOther[q] = -q / 10.0 - log3;
  }
  for (int q = 0; q < 256; ++q)
    for (int j = 0; j < 4; ++j) {
      double* row = table + (static_cast<size_t>(q) * 4 + static_cast<size_t>(j)) * 4;
      for (int k = 0; k < 4; ++k) {
        double sum = 0;
        for (int l = 0; l < 4; ++l) sum += std::pow(10.0, (l == k ? ampSame : ampOther) + (j == l ? seqSame[q] : seqOther[q]));
        row[k] = sum;
      }
    }
  if (!paired) return;
  // In a pair a quality-0 read carries no information (factor 1). The
  // factors are multiplied (10^(a + b + c) = 10^a 10^b 10^c up to rounding),
  // which keeps the 2^20 rows cheap to build.
  double same[256], other[256];
  for (int q = 0; q < 256; ++q) {
    same[q] = q == 0 ? 1.0 : std::pow(10.0, seqSame[q]);
    other[q] = q == 0 ? 1.0 : std::pow(10.0, seqOther[q]);
  }
  const double aSame = std::pow(10.0, ampSame), aOther = std::pow(10.0, ampOther);
  double* rows = table + kSingleDoubles;
  for (int q1 = 0; q1 < 256; ++q1)
    for (int q2 = 0; q2 < 256; ++q2)
      for (int b1 = 0; b1 < 4; ++b1)
        for (int b2 = 0; b2 < 4; ++b2) {
          double* row = rows + (((static_cast<size_t>(q1) * 256 + static_cast<size_t>(q2)) * 4 +
                                 static_cast<size_t>(b1)) * 4 + static_cast<size_t>(b2)) * 4;
          double s[4];
          for (int l = 0; l < 4; ++l) s[l] = (b1 == l ? same[q1] : other[q1]) * (b2 == l ? same[q2] : other[q2]);
          for (int k = 0; k < 4; ++k) {
            double sum = 0;
            for (int l = 0; l < 4; ++l) sum += (l == k ? aSame : aOther) * s[l];
            row[k] = sum;
          }
        }
}

bool SimpleBaseErrorModelWithLookupTable::save(FILE* f) const {
  uint8_t bytes[8];
  uint64_t bits;
  memcpy(&bits, &errorRate, 8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  return fwrite(bytes, 1, 8, f) == 8;
}

bool SimpleBaseErrorModelWithLookupTable::load(FILE* f) {
  uint8_t bytes[8];
  if (fread(bytes, 1, 8, f) != 8) return false;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  double e;
  memcpy(&e, &bits, 8);
  init(0, true, e);
  return true;
}

// ---------------------------------------------------------------- model selection

const ErrorModel* ErrorModelGroup::getErrorModel(const std::vector<std::vector<const ErrorModel*>>& modelTable,
                                                 int size, int readflag) {
  if (modelTable.empty()) return nullptr;
  if (modelTable.size() == 1) {
    UMI_MODEL_CHECK(modelTable[0].size() == 1u);
    return modelTable[0][0];
  }
  UMI_MODEL_CHECK(readflag >= 0 && readflag <= 2);
  UMI_MODEL_CHECK(modelTable.size() == 3);
  const std::vector<const ErrorModel*>& row = modelTable[static_cast<size_t>(readflag)];
  if (row.empty()) return nullptr;
  int64_t i = static_cast<int64_t>(size) - 2;
  if (i < 0) i = 0;
  if (i >= static_cast<int64_t>(row.size())) i = static_cast<int64_t>(row.size()) - 1;
  for (; i >= 0; --i)
    if (row[static_cast<size_t>(i)]) return row[static_cast<size_t>(i)];
  return nullptr;
}

}  // namespace UMI_MODEL
