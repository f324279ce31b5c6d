/*
 * Precomputes likelihood tables from a few error rates, so that weighing an observation is one row
 * lookup and an element-wise product into the caller's vector. init must run first: it frees old
 * tables, allocates new ones and fills them. Files hold only the parameters; load reads them,
 * charges the table cost to the thread's budget and goes through init again. Two thread-local
 * pointers carry scoped context into this work: the pool that shares out pair rows and the budget
 * that limits loads. At the end, a family's size and read flag select which finished model
 * applies.
 */
#include "algo/umi/UmiModel.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/assembler/AsmCheck.h"
#include "base/MathUtil.h"
#include "base/coop.h"
#include "base/profiler.h"

namespace UMI_MODEL {

#define UMI_MODEL_CHECK(cond) ((cond) ? (void)0 : asm_check_failed(#cond, "algo/umi/UmiModel", __LINE__, __func__))

namespace {
thread_local thread_coop* t_tablePool = nullptr;
}

// The earlier pool is kept and put back on destruction, so scopes may nest. They must end in
// reverse order on the thread that opened them, as the pointer is thread-local.
TableBuildPool::TableBuildPool(thread_coop* pool) : saved(t_tablePool) { t_tablePool = pool; }
TableBuildPool::~TableBuildPool() { t_tablePool = saved; }
thread_coop* TableBuildPool::current() { return t_tablePool; }

namespace {
thread_local LoadBudget* t_loadBudget = nullptr;
}  // namespace

// An inner budget starts from zero and hides the outer one; charges made while it lives are not
// added to the outer budget.
LoadBudget::LoadBudget() : saved(t_loadBudget) { t_loadBudget = this; }
LoadBudget::~LoadBudget() { t_loadBudget = saved; }

// With no budget in place, the local one installs itself in its constructor, so the recursive call
// finds it and goes no deeper. It vanishes on return, which gives each such load the full bounds.
bool LoadBudget::charge(int64_t d, int64_t w) {
  if (!t_loadBudget) {
    const LoadBudget own;
    return charge(d, w);
  }
  LoadBudget& b = *t_loadBudget;
  // Both bounds are tested before either sum changes, so a refusal takes nothing. Subtracting from
  // the bound keeps the test free of overflow for huge requests. Example: a substitution model
  // charges 4096 + 4194304 = 4198400 doubles, so 31 of them (130150400) fit under 2^27 = 134217728
  // and a 32nd is refused.
  if (d < 0 || w < 0 || d > kMaxDoubles - b.doubles || w > kMaxWork - b.work) return false;
  b.doubles += d;
  b.work += w;
  return true;
}

// ---------------------------------------------------------------- ErrorModel

ErrorModel::~ErrorModel() { freeBlock(trans_matrix); }

double* ErrorModel::allocBlock(size_t n) {
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: n = 3 gives 24 bytes, then
  // 32. A count of 0 still gets 16 bytes. The contents are uninitialised, so callers must fill the
  // block.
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

void ErrorModel::applyObsOneColumns(const ObsOne* obs, size_t stride, const uint32_t* counts, int n, double* v,
                                    size_t vStride, std::vector<ObsOne>& list) const {
  for (int c = 0; c < n; ++c) {
    if (counts[c] == 0) continue;
    const ObsOne* o = obs + static_cast<size_t>(c) * stride;
    // applyObsOne takes a vector, so the column is copied; assigning into the caller's scratch
    // reuses its capacity. The call is virtual and reaches the override of the actual model.
    list.assign(o, o + counts[c]);
    applyObsOne(list, v + static_cast<size_t>(c) * vStride);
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

// in and out must not overlap: out[j] is cleared and summed while in is still needed for later
// rows.
void ErrorModel::applyModelOne(const double* in, double* out) const {
  UMI_MODEL_CHECK(trans_matrix && dim);
  for (int j = 0; j < dim; ++j) {
    out[j] = 0;
    for (int i = 0; i < dim; ++i) out[j] += trans_matrix[j * dim + i] * in[i];
  }
}

void ErrorModel::applyModel(double* v, int n) const {
  // With dim 0 the loop below would never advance.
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
  // Pointers are cleared right after freeing, so if an allocation below throws, the destructor
  // does not free the same block twice.
  freeBlock(trans_matrix);
  trans_matrix = nullptr;
  freeBlock(table);
  table = nullptr;

  // Each row sums to 1: for e = 0.03 the diagonal is 0.97 and each of the other three entries is
  // 0.01.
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
    // Quality 20 gives 0.99 for a matching base and 0.01 / 3 for each other one. Quality 0 gives 0
    // and 1/3, so single rows do not treat it as neutral, unlike the pair rows.
    seqSame[q] = std::log10(1 - std::pow(10.0, -q / 10.0));
    seqOther[q] = -q / 10.0 - log3;
  }
  for (int q = 0; q < 256; ++q)
    for (int j = 0; j < 4; ++j) {
      // The index must stay in step with lookupOne: quality, then observed base, then candidate
      // base k. The sum runs over the base l that amplification may have left, weighing k becoming
      // l by l being read as j.
      double* row = table + (static_cast<size_t>(q) * 4 + static_cast<size_t>(j)) * 4;
      for (int k = 0; k < 4; ++k) {
        double sum = 0;
        for (int l = 0; l < 4; ++l) sum += std::pow(10.0, (l == k ? ampSame : ampOther) + (j == l ? seqSame[q] : seqOther[q]));
        row[k] = sum;
      }
    }
  if (!paired) return;
  const PairTerms terms = pairTerms(e);
  double* rows = table + kSingleDoubles;
  constexpr size_t kShares = 16;  // of the 256 first qualities
  // Share 3, for example, fills first qualities 48 to 63. Shares write disjoint rows and only read
  // terms, so they need no lock. The row index must match lookupPair.
  run_each(TableBuildPool::current(), kShares, [&](size_t share) {
    for (int q1 = static_cast<int>(share * 256 / kShares); q1 < static_cast<int>((share + 1) * 256 / kShares); ++q1)
      for (int q2 = 0; q2 < 256; ++q2)
        for (int b1 = 0; b1 < 4; ++b1)
          for (int b2 = 0; b2 < 4; ++b2) {
            double* row = rows + (((static_cast<size_t>(q1) * 256 + static_cast<size_t>(q2)) * 4 +
                                   static_cast<size_t>(b1)) * 4 + static_cast<size_t>(b2)) * 4;
            pairRow(terms, b1, q1, b2, q2, row);
          }
  });
}

SimpleBaseErrorModelWithLookupTable::PairTerms SimpleBaseErrorModelWithLookupTable::pairTerms(double e) {
  // In a pair a quality-0 read carries no information (factor 1). The
  // factors are multiplied (10^(a + b + c) = 10^a 10^b 10^c up to rounding),
  // which keeps the 2^20 rows cheap to build. The logarithms are those of
  // the single rows.
  const double log3 = MathUtil::log10_int(3);
  PairTerms t;
  for (int q = 0; q < 256; ++q) {
    const double seqSame = std::log10(1 - std::pow(10.0, -q / 10.0));
    const double seqOther = -q / 10.0 - log3;
    t.same[q] = q == 0 ? 1.0 : std::pow(10.0, seqSame);
    t.other[q] = q == 0 ? 1.0 : std::pow(10.0, seqOther);
  }
  t.aSame = std::pow(10.0, std::log10(1 - e));
  t.aOther = std::pow(10.0, std::log10(e / 3));
  return t;
}

// s[l] is the likelihood of both reads given the same amplified base l; the reads are independent
// only once l is fixed. Two reads agreeing on a wrong base thus cost one amplification error, not
// two. Example: two A reads of quality 20 give s[0] = 0.99 * 0.99 = 0.9801.
void SimpleBaseErrorModelWithLookupTable::pairRow(const PairTerms& t, int b1, int q1, int b2, int q2, double* row) {
  double s[4];
  for (int l = 0; l < 4; ++l) s[l] = (b1 == l ? t.same[q1] : t.other[q1]) * (b2 == l ? t.same[q2] : t.other[q2]);
  for (int k = 0; k < 4; ++k) {
    double sum = 0;
    for (int l = 0; l < 4; ++l) sum += (l == k ? t.aSame : t.aOther) * s[l];
    row[k] = sum;
  }
}

void SimpleBaseErrorModelWithLookupTable::applyObsOne(const std::vector<ObsOne>& obs, double* v) const {
  for (const ObsOne& o : obs) {
    // The qualified name bypasses virtual dispatch. Unlike the base version there is no null test,
    // so init must have built the table.
    const double* row = SimpleBaseErrorModelWithLookupTable::lookupOne(o.a, o.b);
    for (int i = 0; i < 4; ++i) v[i] *= row[i];
  }
}

void SimpleBaseErrorModelWithLookupTable::applyObsPair(const std::vector<ObsPair>& obs, double* v) const {
  // Without pair rows lookupPair would return null; leaving here keeps v unchanged, as the base
  // version does for a null row.
  if (!paired || !table) return;
  for (const ObsPair& o : obs) {
    const double* row = SimpleBaseErrorModelWithLookupTable::lookupPair(o.a1, o.b1, o.a2, o.b2);
    for (int i = 0; i < 4; ++i) v[i] *= row[i];
  }
}

bool SimpleBaseErrorModelWithLookupTable::save(FILE* f) const {
  uint8_t bytes[8];
  uint64_t bits;
  memcpy(&bits, &errorRate, 8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  return fwrite(bytes, 1, 8, f) == 8;
}

// The model is untouched until the read and the charge have both succeeded; only then does init
// replace its tables.
bool SimpleBaseErrorModelWithLookupTable::load(FILE* f) {
  uint8_t bytes[8];
  if (fread(bytes, 1, 8, f) != 8) return false;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  double e;
  memcpy(&e, &bits, 8);
  // Its tables are filled row by row: their size is their cost.
  if (!LoadBudget::charge(static_cast<int64_t>(kSingleDoubles + kPairDoubles), 0)) return false;
  init(0, true, e);
  return true;
}

// ---------------------------------------------------------------- indel model

namespace {
// n must be at most 8, the size of both buffers; the callers pass 4 and 8.
bool writeLE(FILE* f, const void* v, size_t n) {
  uint8_t b[8];
  uint64_t x = 0;
  memcpy(&x, v, n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(x >> (8 * i));
  return fwrite(b, 1, n, f) == n;
}
// On a short read v keeps its old value.
bool readLE(FILE* f, void* v, size_t n) {
  uint8_t b[8];
  if (fread(b, 1, n, f) != n) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x |= static_cast<uint64_t>(b[i]) << (8 * i);
  memcpy(v, &x, n);
  return true;
}
double geometric(int d, double posRate, double posExt, double negRate, double negExt) {
  if (d > 0) return posRate * std::pow(posExt, d - 1);
  if (d < 0) return negRate * std::pow(negExt, -d - 1);
  return 1 - posRate / (1 - posExt) - negRate / (1 - negExt);
}
}  // namespace

IndelErrorModel::~IndelErrorModel() { release(); }

int64_t IndelErrorModel::tableDoubles(int L) {
  const int64_t d = 2 * static_cast<int64_t>(L) + 2;
  return (d + 1) * d * d + 4 * d;
}
// One d by d product for each of the d * d state pairs. L = 31 gives d = 64 and 64^4 = 2^24,
// exactly kMaxWork, which charge still accepts. The 64-bit type matters: L = 1000 gives about
// 1.6e13.
int64_t IndelErrorModel::tableWork(int L) {
  const int64_t d = 2 * static_cast<int64_t>(L) + 2;
  return d * d * d * d;
}

// Clearing the pointers lets init call this again, and leaves the base destructor a null
// trans_matrix to free.
void IndelErrorModel::release() {
  freeBlock(m1);
  freeBlock(P);
  freeBlock(logP);
  freeBlock(prior);
  freeBlock(trans_matrix);
  m1 = P = logP = prior = trans_matrix = nullptr;
}

double IndelErrorModel::offsetProb(int d) const { return geometric(d, posRate, posExt, negRate, negExt); }
double IndelErrorModel::sequencingProb(int d) const {
  return geometric(d, seqPosRate, seqPosExt, seqNegRate, seqNegExt);
}

// The order of steps matters: dim and trans_matrix must be ready before the pair rows, which go
// through applyModelOne. priorIn is copied, but only after release, so it must not point to this
// model's own prior.
void IndelErrorModel::init(const double* first, const double* second, int L, const double* priorIn) {
  posRate = first[0];
  posExt = first[1];
  negRate = second[0];
  negExt = second[1];
  maxLen = L;
  logPosRate = std::log10(posRate);
  logPosExt = std::log10(posExt);
  logNegRate = std::log10(negRate);
  logNegExt = std::log10(negExt);
  release();
  dim = 2 * L + 2;
  const size_t d = static_cast<size_t>(dim);
  P = allocBlock(d);
  logP = allocBlock(d);
  // For L = 10 state 0 is offset -10, state 10 is no change and state 21 is offset +11.
  for (int s = 0; s < dim; ++s) {
    P[s] = offsetProb(s - L);
    logP[s] = std::log10(P[s]);
  }
  if (priorIn) {
    prior = allocBlock(d);
    memcpy(prior, priorIn, d * sizeof(double));
  }
  m1 = allocBlock((d + 1) * d * d);
  memset(m1, 0, (d + 1) * d * d * sizeof(double));
  trans_matrix = allocBlock(d * d);
  for (int i = 0; i < dim; ++i)
    for (int j = 0; j < dim; ++j) {
      // The prior weighs only the single rows; trans_matrix, and so the pair rows made from it,
      // stay free of it.
      const double pd = offsetProb(j - i);
      m1[i * d + j] = pd * (prior ? prior[j] : 1.0);
      trans_matrix[i * d + j] = pd;
    }
  // Must precede the loop below, where sequencingProb reads these fields.
  seqPosRate = seqNegRate = kSeqRate;
  seqPosExt = seqNegExt = kSeqExt;
  std::vector<double> c(d);
  double* m2 = m1 + d * d;
  for (int a = 0; a < dim; ++a)
    for (int b = 0; b < dim; ++b) {
      // c[i] is the likelihood of seeing both lengths a and b when the state before sequencing is
      // i; applyModelOne then sums over i for each candidate state.
      for (int i = 0; i < dim; ++i) c[static_cast<size_t>(i)] = sequencingProb(i - a) * sequencingProb(i - b);
      applyModelOne(c.data(), m2 + (static_cast<size_t>(a) * d + static_cast<size_t>(b)) * d);
    }
}

void IndelErrorModel::applyObsOne(const std::vector<ObsOne>& obs, double* v) const {
  for (const ObsOne& o : obs) {
    const int a = o.a;
    // Splits the signed length for state(), which clamps. With L = 10, a = -3 becomes (-1, 3) and
    // state 7, while a = -15 ends in state 0. Widening to int first keeps -128 negatable.
    const double* row = lookupOne((a > 0) - (a < 0), a < 0 ? -a : a);
    for (int i = 0; i < dim; ++i) v[i] *= row[i];
  }
}

void IndelErrorModel::applyObsPair(const std::vector<ObsPair>& obs, double* v) const {
  for (const ObsPair& o : obs) {
    const int a1 = o.a1, a2 = o.a2;
    const double* row = lookupPair((a1 > 0) - (a1 < 0), a1 < 0 ? -a1 : a1, (a2 > 0) - (a2 < 0), a2 < 0 ? -a2 : a2);
    for (int i = 0; i < dim; ++i) v[i] *= row[i];
  }
}

void IndelErrorModel::applyModel(double* v, int n) const {
  if (dim <= 0) return;
  const size_t d = static_cast<size_t>(dim);
  std::vector<double> previous(d), out(d);
  bool havePrevious = false;
  for (int k = 0; k + dim <= n; k += dim) {
    double* x = v + k;
    // Compared with its predecessor as it was before being overwritten.
    const bool same = havePrevious && memcmp(x, previous.data(), d * sizeof(double)) == 0;
    memcpy(previous.data(), x, d * sizeof(double));
    havePrevious = true;
    // When skipped, out still holds the result of the last differing vector, so a run of equal
    // vectors costs one product. The comparison is bytewise: 0.0 and -0.0 merely cause a
    // recomputation.
    if (!same) applyModelOne(x, out.data());
    memcpy(x, out.data(), d * sizeof(double));
  }
}

// out needs dim places; k = 0 yields 1 in each.
void IndelErrorModel::powIndelProbs(int k, double* out) const {
  for (int s = 0; s < dim; ++s) out[s] = std::pow(P[s], k);
}

bool IndelErrorModel::save(FILE* f) const {
  // The count doubles as the flag for a prior: load passes null to init when it reads 0.
  const int32_t n = prior ? dim : 0;
  bool ok = writeLE(f, &maxLen, 4) && writeLE(f, &posRate, 8) && writeLE(f, &posExt, 8) && writeLE(f, &negRate, 8) &&
            writeLE(f, &negExt, 8) && writeLE(f, &n, 4);
  for (int32_t i = 0; ok && i < n; ++i) ok = writeLE(f, &prior[i], 8);
  return ok;
}

// init runs only after the whole record has been read, so a failed load leaves the existing tables
// and parameters in place.
bool IndelErrorModel::load(FILE* f) {
  int32_t L = 0, n = 0;
  double first[2], second[2];
  if (!readLE(f, &L, 4) || !readLE(f, &first[0], 8) || !readLE(f, &first[1], 8) || !readLE(f, &second[0], 8) ||
      !readLE(f, &second[1], 8) || !readLE(f, &n, 4))
    return false;
  // A length or prior count the model cannot hold is refused before
  // anything is allocated from it.
  if (L < 0 || L > kMaxLoadedLen || (n != 0 && n != 2 * L + 2)) return false;
  // Comes after the range check, which keeps L small enough for this arithmetic. The charge is not
  // given back if reading the prior then fails.
  if (!LoadBudget::charge(tableDoubles(L), tableWork(L))) return false;
  std::vector<double> values(n > 0 ? static_cast<size_t>(n) : 0);
  for (double& x : values)
    if (!readLE(f, &x, 8)) return false;
  init(first, second, L, n > 0 ? values.data() : nullptr);
  return true;
}

// ---------------------------------------------------------------- model selection

const ErrorModel* ErrorModelGroup::getErrorModel(const std::vector<std::vector<const ErrorModel*>>& modelTable,
                                                 int size, int readflag) {
  if (modelTable.empty()) return nullptr;
  // A one-row table serves all families: size and readflag are neither used nor checked.
  if (modelTable.size() == 1) {
    UMI_MODEL_CHECK(modelTable[0].size() == 1u);
    return modelTable[0][0];
  }
  UMI_MODEL_CHECK(readflag >= 0 && readflag <= 2);
  UMI_MODEL_CHECK(modelTable.size() == 3);
  const std::vector<const ErrorModel*>& row = modelTable[static_cast<size_t>(readflag)];
  if (row.empty()) return nullptr;
  // Entry 0 is for families of 2, and sizes outside the row are clamped. With 3 entries, size 7
  // gives 5, then 2; size 1 gives -1, then 0.
  int64_t i = static_cast<int64_t>(size) - 2;
  if (i < 0) i = 0;
  if (i >= static_cast<int64_t>(row.size())) i = static_cast<int64_t>(row.size()) - 1;
  // A null entry falls back to the nearest smaller family size, never to a larger one, so the
  // result is null when no entry at or below i is set.
  for (; i >= 0; --i)
    if (row[static_cast<size_t>(i)]) return row[static_cast<size_t>(i)];
  return nullptr;
}

}  // namespace UMI_MODEL
