/*
 * Turns the reads of one UMI family into consensus BAM records appended to the caller's deque. The
 * pair entry decides whether first and second mates are called together or apart; the dispatcher
 * then chooses between a lone read with remapped qualities, column-wise calling of reads sharing
 * one alignment, and a pileup with a voted CIGAR. The latter two fill likelihoods and counts per
 * column in a workspace of the calling thread, from which the base and indel steps derive sequence
 * and qualities. Base results must leave that workspace before the indel step reuses its buffers.
 * Quality tables are built in the constructor and read afterwards.
 */
#include "algo/umi/UmiCaller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/umi/UmiFamilyLayout.h"
#include "algo/umi/UmiModel.h"
#include "algo/umi/UmiPairProjection.h"
#include "algo/umi/UmiUtil.h"
#include "base/exception.h"
#include "base/saturate.h"
#include "readdata/bam.h"
#include "readdata/read.h"

using namespace UMI_MODEL;

namespace {

// The variable's mere presence counts, whatever its value, and it is read once: changing the
// environment after the first call has no effect.
bool skipOverlapConsensus() {
  static const bool on = getenv("skip_overlap_consensus") != nullptr;  // thread-safe one-time initialisation
  return on;
}

}  // namespace

// The calling thread's scratch, grown and never shrunk; freed at thread exit.
struct ConsensusWorkspace {
  // Holds four base likelihoods per column first and K indel likelihoods per column later in the
  // same call, so whatever needs the base values must copy them before the indel step.
  std::vector<double> lik;
  std::vector<int32_t> counts;
  std::vector<char> bases;
  std::vector<uint8_t> quals;
  std::string bi, bd;
  ClipList clips;
  std::vector<EventCounts> coverage;
  InsertionTable insertions;
  std::vector<uint8_t> layout;
  ChosenInsertions chosen;
  std::vector<uint32_t> cigar;
  std::vector<uint8_t> repMask;
  std::vector<const double*> perRead;
  std::vector<double> classLik;
  std::vector<Read*> used;
  // Entries past the current family's size are left over from larger families, so loops must run
  // to the read count and not to the size of this vector.
  std::vector<std::pair<int64_t, std::vector<uint32_t>>> keys;
  std::vector<int> order;
  std::vector<Read*> majority;
  std::vector<Read*> ends[2];  // the pair consensus' read lists
};

namespace {
// Functions here take references to this one object rather than separate copies, so a nested call
// on the same thread overwrites whatever its caller still keeps in the same members.
thread_local ConsensusWorkspace t_ws;

// The first read flagged as read 1 supplies flag, mate fields and aux data of the record; without
// one the first read does. The list must not be empty.
const Read& templateOf(const std::vector<Read*>& reads) {
  for (const Read* r : reads)
    if (r->flag & BAM_FREAD1) return *r;
  return *reads[0];
}


// The aux bytes of a read's raw record (none for a read without one).
void auxOf(const Read& r, const uint8_t*& aux, int32_t& len) {
  aux = nullptr;
  len = 0;
  if (const BAMRead* b = r.asBAMRead()) {
    aux = bam1_aux(&b->bam);
    // Aux data run to the end of the record's variable-length block, so their length is the
    // distance from their start to that end.
    len = static_cast<int32_t>(b->bam.data + b->bam.data_len - aux);
  }
}

// A consensus record from the template's fields; aux data are the
// template's, with BI and BD replaced when given (and, with dropIndelQuals,
// removed when not).
bam1_t* makeRecord(const std::string& name, const Read& t, int32_t pos, int32_t end, uint8_t mapq,
                   const bam_cigar_t* cigar, int ncigar, int L, const char* bases, const uint8_t* quals, const char* bi,
                   const char* bd, bool dropIndelQuals) {
  const uint8_t* aux;
  int32_t auxLen;
  auxOf(t, aux, auxLen);
  // A spare record of the thread: bam1_setup writes every field but the
  // cached end, which a new record has unknown.
  bam1_t* b = take_spare_record();
  if (!b) throw std::bad_alloc();
  b->cached_end = 0;
  auto setup = [&](bam1_t* r) {
    return bam1_setup(r, name.c_str(), static_cast<int>(name.size()), t.flag, t.tid, pos, end, mapq, ncigar, cigar,
                      t.mtid, static_cast<int32_t>(t.mpos), t.isize, L, bases, quals, auxLen, aux);
  };
  if (setup(b) < 0) {
    // Refused (it writes nothing then): what a new record would be.
    bam1_free(b);
    b = bam1_init();
    if (!b) throw std::bad_alloc();
    setup(b);
  }
  // A pileup consensus can differ in length from the template, whose copied BI and BD strings
  // would then no longer fit the bases. The other routes keep the template's length and leave the
  // tags in place when there are no new ones.
  if (dropIndelQuals && !bi) {
    if (uint8_t* p = bam1_aux_find(b, "BI")) bam1_aux_remove(b, p);
    if (uint8_t* p = bam1_aux_find(b, "BD")) bam1_aux_remove(b, p);
  }
  // The length L + 1 includes the terminating NUL that a Z tag carries, so both strings must hold
  // L characters and the terminator.
  if (bi) bam1_aux_replace(b, "BI", 'Z', L + 1, reinterpret_cast<const uint8_t*>(bi));
  if (bd) bam1_aux_replace(b, "BD", 'Z', L + 1, reinterpret_cast<const uint8_t*>(bd));
  return b;
}

uint8_t maxMapq(const std::vector<Read*>& reads) {
  uint8_t m = 0;
  for (const Read* r : reads) m = std::max(m, r->mapq);
  return m;
}

}  // namespace

// The result selects the error model's row: 1 for first mates, 2 for second mates, 0 for reads
// flagged as neither. The first-mate flag wins if both are set.
int umi_group_row(const Read& first) {
  if (first.flag & BAM_FREAD1) return 1;
  if (first.flag & BAM_FREAD2) return 2;
  return 0;
}

// ---------------------------------------------------------------- construction

void UMIConsensusCaller::BQLookupMap::add(const ErrorModel* model, int cap) {
  // Tabulates the quality a single observation has under the model, for each quality byte. Only
  // base 0 is asked, so one table serves all four bases. A model already present keeps its table,
  // which lets the constructor offer the same model for several rows.
  if (!model || data.count(model)) return;
  std::array<uint8_t, 256> t{};
  for (int q = 0; q < 256; ++q) {
    const double P = model->lookupOne(0, q)[0];
    // P = 0.999 gives 30. P = 1 makes the logarithm minus infinity, so the minimum returns the
    // cap; values below zero are raised to 0 on the next line.
    const double v = std::min(static_cast<double>(cap), std::rint(-10 * std::log10(1 - P)));
    t[static_cast<size_t>(q)] = static_cast<uint8_t>(std::max(0, sat_cast<int>(v)));
  }
  data.emplace(model, t);
}

// The model must have been added before, otherwise the check fails. The constructor adds the
// models for family size 1, rows 0 to 2, and the built-in one.
void UMIConsensusCaller::BQLookupMap::lookup(const ErrorModel* model, const uint8_t* in, uint8_t* out, int n) const {
  auto it = data.find(model);
  ASM_CHECK(it != data.end());
  for (int i = 0; i < n; ++i) out[i] = it->second[in[i]];
}

UMIConsensusCaller::UMIConsensusCaller(const UMIParam& p, const UMIBaseErrorModel* b, const UMIIndelErrorModel* i)
    : param(&p), baseModel(b), indelModel(i) {
  if (p.model.max_rep_unit_len > 0)
    throw InvalidArgument("UMIConsensusCaller: max_rep_unit_len above 0 is not supported");
  builtinModel = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
  builtinModel->init(p.min_base_qual, true, p.post_umi_error_prob);
  // 93 is the highest quality that stays printable after adding 33 (character 126); without that
  // limit 255 is the most a quality byte can hold. The caps below also keep a consensus from
  // claiming more than the configured pre-UMI rates.
  const int cap = p.cap_base_qual ? 93 : 255;
  baseQualCap = std::min(cap, p.pre_umi_error_rate);
  insQualCap = std::min(cap, p.pre_umi_ins_rate);
  delQualCap = std::min(cap, p.pre_umi_del_rate);
  if (baseModel)
    for (int row = 0; row < 3; ++row)
      bqLookup.add(dynamic_cast<const BaseErrorModel*>(baseModel->getErrorModel(1, row)), baseQualCap);
  bqLookup.add(builtinModel.get(), baseQualCap);
  errorQualities.build(baseQualCap);
}

UMIConsensusCaller::~UMIConsensusCaller() = default;

int UMIConsensusCaller::ErrorQualities::direct(double err, int32_t c) {
  const int q = sat_cast<int>(std::min(static_cast<double>(c), std::rint(-10 * std::log10(err))));
  return q < 0 ? 0 : q;
}

void UMIConsensusCaller::ErrorQualities::build(int32_t c) {
  cap = c;
  // upper[k - 1] becomes the largest error whose quality is still at least k. For k = 30 that is
  // about 0.00112, where -10 log10 reaches 29.5 and rounds up.
  upper.assign(static_cast<size_t>(c > 0 ? c : 0), 0.0);
  // Positive doubles are ordered as their bit patterns: bisection on the
  // patterns between 0 (quality cap) and 2 (quality 0).
  auto bitsOf = [](double x) {
    uint64_t b;
    memcpy(&b, &x, 8);
    return b;
  };
  auto valueOf = [](uint64_t b) {
    double x;
    memcpy(&x, &b, 8);
    return x;
  };
  for (int32_t k = 1; k <= c; ++k) {
    // Error 0 has the cap as quality and 2.0 has quality 0, so the invariant holds at the start
    // for every k from 1 to c. The range is 2^62 patterns wide and closes after 62 halvings on the
    // last double that qualifies.
    uint64_t lo = 0, hi = bitsOf(2.0);  // direct(lo) >= k > direct(hi)
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (direct(valueOf(mid), c) >= k)
        lo = mid;
      else
        hi = mid;
    }
    upper[static_cast<size_t>(k - 1)] = valueOf(lo);
  }
  // Each span of the top bits from 2^-100 up to 2: the quality at its
  // largest error and the one threshold inside it, if any.
  spans.clear();
  // The top 16 bits hold sign, exponent and four mantissa bits, which makes 16 spans per factor of
  // two. One span covers at most a ratio of 17/16, about 0.26 quality units, so two thresholds one
  // unit apart do not normally share a span.
  const uint64_t lastKey = bitsOf(2.0) >> 48;
  for (uint64_t key = kFirstSpan; key <= lastKey; ++key) {
    const double first = valueOf(key << 48), last = valueOf(((key + 1) << 48) - 1);
    const int qFirst = counted(first), qLast = counted(last);
    // A threshold of -1 means the whole span has one quality: no positive error is at or below it,
    // so the final comparison in quality() adds nothing. A quality of -1 sends the span to the
    // logarithm.
    Span s{-1.0, qLast};
    if (qFirst == qLast + 1)
      s.threshold = upper[static_cast<size_t>(qLast)];
    else if (qFirst != qLast)
      s.quality = -1;
    spans.push_back(s);
  }
}

// With a cap of at least 31, error 0.001 lies at or below upper[0] to upper[29] but above
// upper[30], about 0.00089, so the count and the quality are 30. Depends on upper falling with its
// index.
int UMIConsensusCaller::ErrorQualities::counted(double err) const {
  // Number of thresholds at or above err (they fall with the quality).
  size_t lo = 0, hi = upper.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (err <= upper[mid])
      lo = mid + 1;
    else
      hi = mid;
  }
  return static_cast<int>(lo);
}

namespace {
// Close to a threshold or a span's edge, rounding inside the logarithm may decide the result.
// Errors within these margins are computed directly, so the table agrees with direct() there too.
constexpr double kNearThreshold = 1e-12;       // relative
constexpr uint64_t kLowBits = (uint64_t{1} << 48) - 1;
constexpr uint64_t kNearEdge = 8192;            // about 2e-12 of the value
}  // namespace

// Gives the same result as direct(err, cap) but takes the logarithm just for errors outside the
// spans or near a boundary. Working on the bit pattern means negative values and not-a-number fall
// out through the range test, as their patterns are above that of 2.0 or below the first span.
int UMIConsensusCaller::ErrorQualities::quality(double err) const {
  uint64_t bits;
  memcpy(&bits, &err, 8);
  const uint64_t key = bits >> 48;
  // Negative, not a number, above 2 (key of 2.0 is the last span) or
  // below 2^-100: the logarithm.
  if (key < kFirstSpan || key - kFirstSpan >= spans.size() || bits > 0x4000000000000000ull) return direct(err, cap);
  const Span& s = spans[key - kFirstSpan];
  const uint64_t low = bits & kLowBits;
  if (s.quality < 0 || low < kNearEdge || low > kLowBits - kNearEdge) return direct(err, cap);
  if (s.threshold >= 0 && std::fabs(err - s.threshold) <= s.threshold * kNearThreshold) return direct(err, cap);
  // The span stores the quality at its largest error, the lower of the two; an error at or below
  // the threshold earns one more. In a span crossing from 30 to 29 the stored quality is 29.
  return s.quality + (err <= s.threshold ? 1 : 0);
}

// Returns a usable model in every case: a missing model for this size and row, or one of another
// type, is replaced by the built-in table model.
const BaseErrorModel* UMIConsensusCaller::getBaseErrorModel(int size, int row) const {
  if (baseModel)
    if (const auto* m = dynamic_cast<const BaseErrorModel*>(baseModel->getErrorModel(size, row))) return m;
  return builtinModel.get();
}

// Unlike the base model there is no substitute: null tells the callers to compute no BI and BD
// strings and no indel training data.
const IndelErrorModel* UMIConsensusCaller::getIndelErrorModel(int size, int row) const {
  if (!indelModel) return nullptr;
  return dynamic_cast<const IndelErrorModel*>(indelModel->getErrorModel(size, row));
}

// ---------------------------------------------------------------- bases and indel qualities

void UMIConsensusCaller::callBases(const double* lik, const int32_t* counts, int L, double factor, char* bases,
                                   uint8_t* quals, ConsensusStat& stat) const {
  // Everything the loop reads besides the columns is held in locals and the
  // statistics are summed in locals: the stores of bases and qualities
  // (character types) could otherwise alias any of them, and each column
  // would load them again.
  const double pre = param->pre_umi_error_prob;
  // The error before UMI tagging is a floor that more reads cannot lower. With pre = 0.0001 and P
  // = 0.9999 the error is about 0.0002, quality 37 rather than 40; with P = 1 it is exactly pre.
  const double keepPre = 1 - 0.75 * pre;
  const int32_t cap = baseQualCap;
  // The table holds for the cap it was built with; if the caps ever differ, the direct formula
  // takes over.
  const bool byTable = errorQualities.cap == cap;
  const ErrorQualities& eq = errorQualities;
  int64_t total = 0, nsub = 0;
  // The quality of the last column computed for each best base, by its two
  // inputs: columns of equal support repeat it without another logarithm.
  // (The sum's rounding depends on where the best value stands, so the
  // columns of one family with other bases keep a memo each.)
  double memoBest[4], memoSum[4];
  int memoQ[4] = {0, 0, 0, 0};
  // Not-a-number compares unequal to everything, itself included, so the first column of each best
  // base misses the memo and is computed.
  for (int b = 0; b < 4; ++b) memoBest[b] = memoSum[b] = std::numeric_limits<double>::quiet_NaN();
  for (int j = 0; j < L; ++j) {
    const double* l = lik + static_cast<size_t>(j) * 4;
    const int32_t* c = counts + static_cast<size_t>(j) * 4;
    const double l0 = l[0], l1 = l[1], l2 = l[2], l3 = l[3];
    int best = 0;
    double top = l0;
    // Strict comparisons keep the earlier base on a tie, in the order A, C, G, T.
    if (l1 > top) best = 1, top = l1;
    if (l2 > top) best = 2, top = l2;
    if (l3 > top) best = 3, top = l3;
    const int64_t obs = static_cast<int64_t>(c[0]) + c[1] + c[2] + c[3];
    total += obs;
    nsub += obs - c[best];
    const double sum = l0 + l1 + l2 + l3;
    int q = 0;
    // Four values of exactly 1.0 mean that no observation changed the column. Such a column, and
    // one whose sum is zero, infinite or not a number, keeps quality 0 and so becomes N.
    if (!(l0 == 1.0 && l1 == 1.0 && l2 == 1.0 && l3 == 1.0) && sum > 0 && std::isfinite(sum)) {
      if (top == memoBest[best] && sum == memoSum[best]) {
        q = memoQ[best];
      } else {
        const double P = top / sum;
        const double err = keepPre * (1 - P) + pre;
        q = byTable ? eq.quality(err) : ErrorQualities::direct(err, cap);
        memoBest[best] = top;
        memoSum[best] = sum;
        memoQ[best] = q;
      }
    }
    // A computed quality that rounds to 0 also turns the base into N, so N and quality 0 go
    // together in these records.
    bases[j] = q == 0 ? 'N' : "ACGT"[best];
    quals[j] = static_cast<uint8_t>(q);
  }
  bases[L] = '\0';
  stat.nsub += nsub;
  // Only the observation total is scaled, with (n - 1) / n passed as factor: 300 observations in a
  // family of 3 add 200. The substitution count above goes in unscaled.
  stat.nobs += sat_cast<int64_t>(std::rint(factor * static_cast<double>(total)));
}

// Writes the insertion and deletion quality strings. State z is no length difference, z + d an
// insertion of d and z - d a deletion of d. Without blocks all columns get the model's single-read
// probabilities for length 1 and the statistics stay untouched. Both outputs need room for L + 1
// characters.
void UMIConsensusCaller::callIndelQuals(const IndelErrorModel& model, const double* blocks, const int32_t* counts,
                                        int L, char* bi, char* bd, ConsensusStat& stat) const {
  const int K = model.dim;
  const int z = model.maxLen;
  const double pIns = model.getIndelProb(1, 1), pDel = model.getIndelProb(-1, 1);
  const double a = -model.logPosExt, b = -model.logNegExt;
  // A probability of 0.0001 at length 1, with nothing added and a cap of at least 40, gives 40 and
  // the character 'I' (40 + 33). Each base beyond the first shifts the logarithm by the model's
  // extension term. A rate of 255 leaves out the pre-UMI probability. The result is at least 1, so
  // '"' is the lowest character written.
  auto quality = [](double p, int len, double dec, double prob, int phred, int cap) {
    if (phred != 255) p += prob;
    double v = std::log10(p);
    if (len > 1) v -= dec * (len - 1);
    if (v > 0) v = 0;
    int q = sat_cast<int>(std::min(static_cast<double>(cap), std::rint(-10 * v)));
    if (q <= 0) q = 1;
    return static_cast<char>(q + 33);
  };
  const UMIParam& P = *param;
  for (int j = 0; j < L; ++j) {
    if (!blocks && j > 0) {
      bi[j] = bi[0];
      bd[j] = bd[0];
      continue;
    }
    double t = pIns, u = pDel;
    int ti = 1, ui = 1;
    if (blocks) {
      const double* l = blocks + static_cast<size_t>(j) * K;
      const int32_t* c = counts + static_cast<size_t>(j) * K;
      int64_t any = 0, del = 0, ins = 0;
      for (int s = 0; s < K; ++s) {
        any += c[s];
        if (s < z) del += c[s];
        if (s > z) ins += c[s];
      }
      if (any) {
        stat.ndel += del;
        stat.nins += ins;
      }
      // Equal neighbouring blocks repeat the previous characters without new logarithms. The
      // statistics are added before this test, so repeated columns still count. Families of one
      // alignment take this way from the second column on.
      if (j > 0 && memcmp(l, l - K, sizeof(double) * static_cast<size_t>(K)) == 0) {
        bi[j] = bi[j - 1];
        bd[j] = bd[j - 1];
        continue;
      }
      double T = 0;
      for (int s = 0; s < K; ++s) T += l[s];
      if (any && T != 0) {
        // The searches start at length 1 and replace it on strictly greater likelihood, so ties go
        // to the shorter indel. The bounds tests below cover a model that has no insertion or no
        // deletion states. Columns without observations or with a zero sum keep the single-read
        // values set above.
        int bestI = z + 1, bestD = z - 1;
        for (int s = z + 2; s < K; ++s)
          if (l[s] > l[bestI]) bestI = s;
        for (int s = z - 2; s >= 0; --s)
          if (l[s] > l[bestD]) bestD = s;
        if (bestI < K) {
          t = l[bestI] / T;
          ti = bestI - z;
        }
        if (bestD >= 0) {
          u = l[bestD] / T;
          ui = z - bestD;
        }
      }
    }
    bi[j] = quality(t, ti, a, P.pre_umi_ins_prob, P.pre_umi_ins_rate, insQualCap);
    bd[j] = quality(u, ui, b, P.pre_umi_del_prob, P.pre_umi_del_rate, delQualCap);
  }
  bi[L] = bd[L] = '\0';
}

// ---------------------------------------------------------------- the three consensus kinds

void UMIConsensusCaller::basesFromWorkspace(ConsensusWorkspace& ws, int L, int n, ConsensusStat& stat,
                                            ConsensusTraining* training) const {
  ws.bases.resize(static_cast<size_t>(L) + 1);
  ws.quals.resize(static_cast<size_t>(L) + 1);
  // n must be at least 1, since it divides the factor.
  callBases(ws.lik.data(), ws.counts.data(), L, static_cast<double>(n - 1) / n, ws.bases.data(), ws.quals.data(),
            stat);
  // Copied here because the callers reuse ws.lik for indel likelihoods right after this method
  // returns.
  if (training) training->base.assign(ws.lik.begin(), ws.lik.end());
}

// Passes one read's bases and alignment through and, if it is mapped, remaps its qualities. It
// takes no statistics, so lone reads do not enter the counts. An unmapped template stands for its
// whole family here, and its qualities stay as they are.
int UMIConsensusCaller::callSingleRead(const std::string& name, const Read& t, int size, int row,
                                       std::deque<bam1_t*>& out, ConsensusTraining* training) const {
  ConsensusWorkspace& ws = t_ws;
  const int L = t.len;
  ws.quals.resize(static_cast<size_t>(L) + 1);
  const uint8_t* bases = t.getBases();
  const bool mapped = !(t.flag & BAM_FUNMAP);
  const char* bi = nullptr;
  const char* bd = nullptr;
  if (mapped) {
    const BaseErrorModel* bm = getBaseErrorModel(size, row);
    // A mapped read comes here only from a family of size 1, which is the size whose models the
    // constructor put into the table. Calling with a larger size could fail the lookup's check.
    bqLookup.lookup(bm, t.quals, ws.quals.data(), L);
    for (int i = 0; i < L; ++i)
      if (acgtCode(bases[i]) < 0) ws.quals[static_cast<size_t>(i)] = t.quals[i];
    if (training) {
      // Positions whose base is not A, C, G or T keep four zeros in the training record.
      training->base.assign(static_cast<size_t>(L) * 4, 0.0);
      for (int i = 0; i < L; ++i) {
        const int c = acgtCode(bases[i]);
        if (c < 0) continue;
        const double* row4 = bm->lookupOne(c, t.quals[i]);
        std::copy(row4, row4 + 4, training->base.begin() + static_cast<long>(i) * 4);
      }
    }
    if (const IndelErrorModel* im = getIndelErrorModel(size, row)) {
      ConsensusStat unused;
      ws.bi.resize(static_cast<size_t>(L) + 1);
      ws.bd.resize(static_cast<size_t>(L) + 1);
      // Null blocks make this fill both strings with the model's constant values, and the
      // statistics argument is not touched.
      callIndelQuals(*im, nullptr, nullptr, L, ws.bi.data(), ws.bd.data(), unused);
      bi = ws.bi.data();
      bd = ws.bd.data();
      if (training) {
        training->indel.resize(static_cast<size_t>(L) * im->dim);
        const double* pr = im->getIndelProbs();
        for (int i = 0; i < L; ++i)
          std::copy(pr, pr + im->dim, training->indel.begin() + static_cast<long>(i) * im->dim);
      }
    }
  } else {
    std::copy(t.quals, t.quals + L, ws.quals.begin());
  }
  out.push_back(makeRecord(name, t, static_cast<int32_t>(t.pos), static_cast<int32_t>(t.end), t.mapq, t.cigar,
                           t.ncigar, L, reinterpret_cast<const char*>(bases), ws.quals.data(), bi, bd, false));
  return 1;
}

// Calls reads that start at the same unclipped position with the same CIGAR, so a read offset is a
// consensus column and no layout has to be voted. The family size n is the number of reads passed
// in: with a majority of 3 out of 5, the models see 3.
int UMIConsensusCaller::callSameAlignment(const std::string& name, const std::vector<Read*>& reads,
                                          std::deque<bam1_t*>& out, ConsensusStat& stat,
                                          ConsensusTraining* training) const {
  ConsensusWorkspace& ws = t_ws;
  const Read& t = templateOf(reads);
  const int n = static_cast<int>(reads.size());
  const int row = umi_group_row(*reads[0]);
  const int L = t.len;
  const BaseErrorModel* bm = getBaseErrorModel(n, row);
  RepAwareErrorModel rem;
  rem.em = bm;
  rem.initContext(0, L, nullptr);
  ws.lik.assign(static_cast<size_t>(L) * 4, 1.0);
  ws.counts.assign(static_cast<size_t>(L) * 4, 0);
  // The template's offsets are the columns: the collector takes its first
  // read's length.
  ws.used.assign(reads.begin(), reads.end());
  // Puts the template at the front, and the read that stood there into its place, so the order of
  // the remaining reads is unchanged.
  for (size_t i = 0; i < ws.used.size(); ++i)
    if (ws.used[i] == &t) std::swap(ws.used[0], ws.used[i]);
  collectAlignedBaseErrors(rem, param->min_base_qual, ws.used, ws.lik.data(), ws.counts.data());
  basesFromWorkspace(ws, L, n, stat, training);
  const char* bi = nullptr;
  const char* bd = nullptr;
  if (const IndelErrorModel* im = getIndelErrorModel(n, row)) {
    const int K = im->dim;
    ws.classLik.resize(static_cast<size_t>(K));
    // Reads with identical alignments show no length difference anywhere, so one block, the
    // probability that n reads show no indel, serves all columns, with all n observations counted
    // at state maxLen.
    im->powIndelProbs(n, ws.classLik.data());
    ws.lik.resize(static_cast<size_t>(L) * K);
    ws.counts.assign(static_cast<size_t>(L) * K, 0);
    for (int j = 0; j < L; ++j) {
      std::copy(ws.classLik.begin(), ws.classLik.end(), ws.lik.begin() + static_cast<long>(j) * K);
      ws.counts[static_cast<size_t>(j) * K + static_cast<size_t>(im->maxLen)] = n;
    }
    ws.bi.resize(static_cast<size_t>(L) + 1);
    ws.bd.resize(static_cast<size_t>(L) + 1);
    callIndelQuals(*im, ws.lik.data(), ws.counts.data(), L, ws.bi.data(), ws.bd.data(), stat);
    bi = ws.bi.data();
    bd = ws.bd.data();
    if (training) training->indel.assign(ws.lik.begin(), ws.lik.end());
  }
  out.push_back(makeRecord(name, t, static_cast<int32_t>(t.pos), static_cast<int32_t>(t.end), maxMapq(reads),
                           t.cigar, t.ncigar, L, ws.bases.data(), ws.quals.data(), bi, bd, false));
  return 1;
}

// Builds a consensus for reads with differing alignments: collects events, votes a layout, derives
// the CIGAR from it, then scores bases and indels in its columns. Returns 0 and appends nothing
// when no mapped read meets the window or the voted layout has no bases. Bounds include soft
// clips.
int UMIConsensusCaller::callByPileup(const std::string& name, Window window, const std::vector<Read*>& reads,
                                     const std::vector<const PerReadData*>* perReadData, std::deque<bam1_t*>& out,
                                     ConsensusStat& stat, ConsensusTraining* training) const {
  ConsensusWorkspace& ws = t_ws;
  const int n = static_cast<int>(reads.size());
  const int row = umi_group_row(*reads[0]);
  ws.clips.clear();
  int64_t s = INT64_MAX, e = INT64_MIN;
  for (const Read* r : reads) {
    int lead = 0, trail = 0;
    r->getSoftClipLengths(lead, trail);
    // Unmapped reads get an entry too, before they are skipped for the range, so that clips stays
    // parallel to reads.
    ws.clips.emplace_back(lead, trail);
    if (r->flag & BAM_FUNMAP) continue;
    s = std::min(s, static_cast<int64_t>(r->pos) - lead);
    e = std::max(e, static_cast<int64_t>(r->end) + trail);
  }
  // If all reads are unmapped, s and e keep their extreme starting values, the range is empty and
  // the next line returns.
  int64_t ws0 = std::max(window.first, s), we0 = std::min(window.second, e);
  if (ws0 >= we0) return 0;
  ws.insertions.clear();
  ws.chosen.clear();
  ws.cigar.clear();
  count_read_events(reads, ws.clips, ws0, we0, ws.coverage, ws.insertions);
  make_raw_cigar(reads, ws.coverage, ws.insertions, ws0, we0, ws.layout, ws.chosen, param->column_vote);
  if (ws0 >= we0) return 0;
  raw_cigar_to_cigar(ws.layout, ws.chosen, ws0, we0, ws.cigar);
  // The number of consensus bases is known only once the CIGAR exists, so the buffers below must
  // be sized after this line.
  const int L = cigar_query_length(ws.cigar.data(), static_cast<int>(ws.cigar.size()));
  if (L <= 0) return 0;

  const BaseErrorModel* bm = getBaseErrorModel(n, row);
  RepAwareErrorModel rem;
  rem.em = bm;
  rem.initContext(0, L, nullptr);
  const double* const* perRead = nullptr;
  // Reads without stored data get a null pointer to keep the list parallel to reads. The same list
  // is refilled for the indel step, and its address is taken again because the vector may have
  // moved.
  if (perReadData) {
    ws.perRead.clear();
    for (const PerReadData* d : *perReadData) ws.perRead.push_back(d ? d->base.data() : nullptr);
    perRead = ws.perRead.data();
  }
  ws.lik.assign(static_cast<size_t>(L) * 4, 1.0);
  ws.counts.assign(static_cast<size_t>(L) * 4, 0);
  collectBaseErrors(rem, param->min_base_qual, reads, perRead, ws.clips, ws0, we0, L, ws.layout, ws.cigar,
                    ws.lik.data(), ws.counts.data(), nullptr, false);
  basesFromWorkspace(ws, L, n, stat, training);

  const char* bi = nullptr;
  const char* bd = nullptr;
  if (const IndelErrorModel* im = getIndelErrorModel(n, row)) {
    const int K = im->dim;
    // One block more than there are columns: block 0 lies ahead of the first column and is skipped
    // for the qualities and the training record, which therefore holds L blocks as on the other
    // routes. The value 1.0 is neutral for the products.
    ws.lik.assign(static_cast<size_t>(L + 1) * K, 1.0);
    ws.counts.assign(static_cast<size_t>(L + 1) * K, 0);
    RepAwareErrorModel irem;
    irem.em = im;
    irem.initContext(0, L, nullptr);
    if (perReadData) {
      ws.perRead.clear();
      for (const PerReadData* d : *perReadData) ws.perRead.push_back(d ? d->indel.data() : nullptr);
      perRead = ws.perRead.data();
    }
    collectIndelErrors(irem, reads, perRead, ws.clips, ws0, we0, L, ws.layout, ws.cigar, ws.lik.data(),
                       ws.counts.data(), nullptr, nullptr, false);
    ws.bi.resize(static_cast<size_t>(L) + 1);
    ws.bd.resize(static_cast<size_t>(L) + 1);
    // Block j + 1 belongs to column j.
    callIndelQuals(*im, ws.lik.data() + K, ws.counts.data() + K, L, ws.bi.data(), ws.bd.data(), stat);
    bi = ws.bi.data();
    bd = ws.bd.data();
    if (training) training->indel.assign(ws.lik.begin() + K, ws.lik.end());
    if (modelSwitches().debugBibd) {
      std::string text = "output " + name + " " +
                         cigar_text(ws.cigar.data(), static_cast<int>(ws.cigar.size())) + "\n";
      for (int j = 0; j < L; ++j) text += static_cast<char>('0' + j % 10);
      text += "\n" + ws.bi.substr(0, static_cast<size_t>(L)) + "\n" + ws.bd.substr(0, static_cast<size_t>(L)) + "\n";
      fputs(text.c_str(), stderr);
    }
  }
  // The layout range includes soft clips but a BAM position does not: with ws0 = 100 and 5 leading
  // clipped bases the record starts at 105.
  int lead = 0, trail = 0;
  cigar_softclip_lengths(ws.cigar.data(), static_cast<int>(ws.cigar.size()), lead, trail);
  const Read& t = templateOf(reads);
  out.push_back(makeRecord(name, t, static_cast<int32_t>(ws0 + lead), static_cast<int32_t>(we0 - trail),
                           maxMapq(reads), ws.cigar.data(), static_cast<int>(ws.cigar.size()), L, ws.bases.data(),
                           ws.quals.data(), bi, bd, true));
  return 1;
}

// ---------------------------------------------------------------- soft-clip consensus

int UMIConsensusCaller::callSoftClipConsensus(const std::vector<Read*>& reads, std::deque<bam1_t*>& out) const {
  // Improves the clipped ends of the record last appended to out, in place, so it may be called
  // only after a pileup has made one. Each end is realigned and called as a small pileup of its
  // own. Bases and qualities change but the length does not, which keeps CIGAR, BI and BD fitting.
  bam1_t* R = out.back();
  const int L = R->core.l_qseq;
  std::string seq(static_cast<size_t>(L), 'N');
  bam1_decode_seq(L, bam1_seq(R), seq.data(), false);
  uint8_t* rq = bam1_qual(R);
  int rlead = 0, rtrail = 0;
  bam_softclip_lengths(R, rlead, rtrail);
  std::vector<std::pair<int, int>> clips;
  for (const Read* r : reads) {
    int a = 0, b = 0;
    r->getSoftClipLengths(a, b);
    clips.emplace_back(a, b);
  }
  const SMITHWATERMAN::Parameters& sw = *param->softclip_consensus_sw_param;
  bool changed = false;
  for (int side = 0; side < 2; ++side) {
    const int rc = side == 0 ? rlead : rtrail;
    if (rc <= 0) continue;
    int withClip = 0, same = 0;
    for (const auto& c : clips) {
      const int v = side == 0 ? c.first : c.second;
      if (v > 0) ++withClip;
      if (v == rc) ++same;
    }
    // An end is redone when at least two reads are clipped there and fewer than half of them,
    // rounded up, have the record's clip length. With 5 clipped reads, 2 of matching length go on
    // and 3 leave the end as it is.
    if (withClip < 2 || !(same < (withClip + 1) / 2)) continue;
    const int rstart = side == 0 ? 0 : L - rc;
    const char* refClip = seq.data() + rstart;
    std::vector<std::unique_ptr<BAMRead>> pseudo;
    Cigar result;
    SMITHWATERMAN::SWPairwiseAlignmentResult res(&result);
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::CLIP_OVERHANGS);
    for (size_t i = 0; i < reads.size(); ++i) {
      const Read& r = *reads[i];
      const int c = side == 0 ? clips[i].first : clips[i].second;
      if (c <= 0) continue;
      const int off = side == 0 ? 0 : r.len - c;
      const char* q = reinterpret_cast<const char*>(r.getBases()) + off;
      res.reset();
      aligner.align(res, refClip, rc, q, c, sw);
      const int refLen = cigar_ref_length(result.data(), static_cast<int>(result.size()));
      // A clip that aligns to no base of the record's clip, or without a valid offset, contributes
      // nothing.
      if (refLen == 0 || res.offset < 0) continue;
      const uint8_t* aux;
      int32_t auxLen;
      auxOf(r, aux, auxLen);
      bam1_t* b = bam1_init();
      // The clip's first base is placed at the record's own position on either side. These
      // coordinates serve the small pileup alone; the offset computed from C below takes them
      // back.
      const int32_t pos = R->core.pos + res.offset;
      bam1_setup(b, r.name, static_cast<int>(strlen(r.name)), r.flag, r.tid, pos, pos + refLen, r.mapq,
                 static_cast<int>(result.size()), result.data(), r.mtid, static_cast<int32_t>(r.mpos), r.isize, c, q,
                 r.quals + off, auxLen, aux);
      pseudo.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
      bam1_free(b);
    }
    if (pseudo.size() < 2) continue;
    std::vector<Read*> preads;
    for (auto& p : pseudo) preads.push_back(p.get());
    std::deque<bam1_t*> tmp;
    ConsensusStat unused;
    // The thread's workspace is reused here, which is possible because the outer record has
    // already been built from it. The window is unlimited and the name empty, as the resulting
    // record is freed after its bases are read.
    callByPileup("", Window(INT64_MIN, INT64_MAX), preads, nullptr, tmp, unused, nullptr);
    if (!tmp.empty()) {
      bam1_t* C = tmp.back();
      const int cl = C->core.l_qseq;
      std::string cseq(static_cast<size_t>(cl), 'N');
      bam1_decode_seq(cl, bam1_seq(C), cseq.data(), false);
      const uint8_t* cq = bam1_qual(C);
      // One undecided base rejects the new clip as a whole, and the end keeps its earlier
      // sequence.
      if (cseq.find('N') == std::string::npos) {
        if (cl == rc) {
          memcpy(seq.data() + rstart, cseq.data(), static_cast<size_t>(cl));
          memcpy(rq + rstart, cq, static_cast<size_t>(cl));
        } else {
          int clead = 0, ctrail = 0;
          bam_softclip_lengths(C, clead, ctrail);
          // Index within the clip of C's first base, counting its own leading soft clip. Bases
          // that fall outside 0 to rc - 1 are dropped, and clip positions not covered keep their
          // old base and quality.
          const int at = C->core.pos - clead - R->core.pos;
          for (int k = 0; k < cl; ++k) {
            const int x = at + k;
            if (x < 0 || x >= rc) continue;
            seq[static_cast<size_t>(rstart + x)] = cseq[static_cast<size_t>(k)];
            rq[rstart + x] = cq[k];
          }
        }
        changed = true;
      }
    }
    for (bam1_t* b : tmp) bam1_free(b);
  }
  // Qualities were written straight into the record, whereas bases were edited in a decoded copy
  // that has to be packed back.
  if (changed) bam1_encode_seq(L, bam1_seq(R), seq.data(), false);
  return 1;
}

// ---------------------------------------------------------------- dispatch

int UMIConsensusCaller::callConsensus(const std::string& name, Window window, const std::vector<Read*>& reads,
                                      const std::vector<const PerReadData*>* perReadData, std::deque<bam1_t*>& out,
                                      ConsensusStat& stat, ConsensusTraining* training) const {
  if (reads.empty()) return 0;
  // A training record reused from another group keeps nothing of it.
  if (training) {
    training->base.clear();
    training->indel.clear();
  }
  const bool windowSet = window.first != INT64_MIN || window.second != INT64_MAX;
  // Stored per-read likelihoods are understood by the pileup alone, so their presence overrides
  // the other routes and the mode.
  if (perReadData) return callByPileup(name, window, reads, perReadData, out, stat, training);
  if (windowSet) {
    int64_t s = INT64_MAX, e = INT64_MIN;
    for (const Read* r : reads) {
      if (r->flag & BAM_FUNMAP) continue;
      int lead = 0, trail = 0;
      r->getSoftClipLengths(lead, trail);
      s = std::min(s, static_cast<int64_t>(r->pos) - lead);
      e = std::max(e, static_cast<int64_t>(r->end) + trail);
    }
    // The shorter routes keep whole alignments and cannot trim, so reads reaching beyond the
    // window, soft clips included, need the pileup.
    if (s < window.first || e > window.second) return callByPileup(name, window, reads, nullptr, out, stat, training);
  }
  // Equal names at the front show that both mates of a fragment are in the list. Their alignments
  // cover different stretches, so they are joined by pileup. Only the first two reads are
  // compared.
  if (reads.size() >= 2 && strcmp(reads[0]->name, reads[1]->name) == 0)
    return callByPileup(name, window, reads, nullptr, out, stat, training);
  const Read& t = templateOf(reads);
  const int n = static_cast<int>(reads.size());
  // An unmapped template yields a record of that read alone, even when the family has other
  // members.
  if (((t.flag & BAM_FUNMAP) || n == 1) && param->mode > 0)
    return callSingleRead(name, t, n, umi_group_row(*reads[0]), out, training);

  // Reads keyed by unclipped 5' position and CIGAR without hard clips; the
  // keys in order (position, then the operation words as unsigned numbers,
  // a prefix first), the majority the first of the largest count.
  ConsensusWorkspace& ws = t_ws;
  // Grown but not shrunk, so the operation vectors inside keep their memory for later families.
  if (ws.keys.size() < reads.size()) ws.keys.resize(reads.size());
  ws.order.clear();
  for (size_t i = 0; i < reads.size(); ++i) {
    const Read* r = reads[i];
    auto& k = ws.keys[i];
    k.first = unclipped_position(*r, true);
    k.second.clear();
    for (int j = 0; j < r->ncigar; ++j) {
      const uint32_t w = r->cigar[j];
      if (bam_cigar_op(w) != BAM_CHARD_CLIP) k.second.push_back(w);
    }
    ws.order.push_back(static_cast<int>(i));
  }
  // Reads that all share the first one's key (the usual family) need no
  // sort: the stable order is theirs and the first read leads them all.
  bool allSame = true;
  for (size_t i = 1; i < reads.size() && allSame; ++i) allSame = ws.keys[i] == ws.keys[0];
  int major = 0, majorCount = n;
  if (!allSame) {
    // Stability leaves reads of equal key in input order, so the first of each run is the earliest
    // read with that key.
    std::stable_sort(ws.order.begin(), ws.order.end(), [&](int a, int b) { return ws.keys[a] < ws.keys[b]; });
    major = ws.order[0];
    majorCount = 0;
    for (size_t i = 0; i < ws.order.size();) {
      size_t j = i;
      while (j < ws.order.size() && ws.keys[ws.order[j]] == ws.keys[ws.order[i]]) ++j;
      // Strictly greater: with two reads on each of two alignments, the smaller key wins
      // regardless of the order of the reads.
      if (static_cast<int>(j - i) > majorCount) {
        majorCount = static_cast<int>(j - i);
        major = ws.order[i];
      }
      i = j;
    }
  }
  const bool agree = majorCount == n;
  // A unanimous family takes the column-wise route in modes below 10. A divided one does so in
  // mode 1 alone, where reads outside the majority are dropped; otherwise all reads go to the
  // pileup. In mode 1, three of five reads sharing a key give a consensus of those three.
  if ((agree && param->mode < 10) || (!agree && param->mode == 1)) {
    if (allSame) {
      ws.majority.assign(reads.begin(), reads.end());
    } else {
      ws.majority.clear();
      for (size_t i = 0; i < reads.size(); ++i)
        if (ws.keys[i] == ws.keys[major]) ws.majority.push_back(reads[i]);
    }
    return callSameAlignment(name, ws.majority, out, stat, training);
  }
  const int made = callByPileup(name, window, reads, nullptr, out, stat, training);
  if (made && param->softclip_consensus_mode > 0) callSoftClipConsensus(reads, out);
  return made;
}

// A positive overlapMode merges the mates into one consensus, 0 calls them apart, and a negative
// value merges if at least one pair overlaps. The environment switch forces 0. Returns the number
// of records appended, which can be 0; out may hold earlier records, hence the size taken
// beforehand.
int UMIConsensusCaller::callPairConsensus(const std::string& name, Window window, const ReadPairs& pairs,
                                          int overlapMode, std::deque<bam1_t*>& out, ConsensusStat& stat,
                                          std::vector<ConsensusTraining>* training) const {
  if (skipOverlapConsensus()) overlapMode = 0;
  bool merge = overlapMode > 0;
  if (overlapMode < 0)
    for (const auto& p : pairs)
      if (p.first && p.second && reads_overlap(*p.first, *p.second, true)) {
        merge = true;
        break;
      }
  const size_t before = out.size();
  ConsensusWorkspace& ws = t_ws;
  if (merge) {
    // The list lives in the same workspace that callConsensus uses, which works because the routes
    // below it leave ends alone. Mates are added next to each other, so a complete first pair is
    // recognised there by its equal names.
    std::vector<Read*>& all = ws.ends[0];
    all.clear();
    for (const auto& p : pairs) {
      if (p.first) all.push_back(p.first);
      if (p.second) all.push_back(p.second);
    }
    if (training) training->resize(1);
    callConsensus(name, window, all, nullptr, out, stat, training ? &(*training)[0] : nullptr);
    return static_cast<int>(out.size() - before);
  }
  std::vector<Read*>& firsts = ws.ends[0];
  std::vector<Read*>& seconds = ws.ends[1];
  firsts.clear();
  seconds.clear();
  for (const auto& p : pairs) {
    if (p.first) firsts.push_back(p.first);
    if (p.second) seconds.push_back(p.second);
  }
  if (training) training->resize(2);
  const int a = callConsensus(name, window, firsts, nullptr, out, stat, training ? &(*training)[0] : nullptr);
  const int b = callConsensus(name, window, seconds, nullptr, out, stat, training ? &(*training)[1] : nullptr);
  if (param->debug > 99 && param->debug % 10 == 1) {
    // The second consensus follows the first if one was made and otherwise stands in its place, so
    // its index depends on a.
    const bam1_t* r1 = a ? out[before] : nullptr;
    const bam1_t* r2 = b ? out[before + (a ? 1 : 0)] : nullptr;
    if (!r1 && !r2) {
      fputs("+\n", stderr);
    } else {
      auto cig = [](const bam1_t* r) {
        if (!r) return std::string("*");
        const std::string t = bam_cigar_string(r);
        return t.empty() ? std::string("*") : t;
      };
      fprintf(stderr, "+%s\t%d\t%s\t%d\t%s\n", bam1_qname(r1 ? r1 : r2), r1 ? r1->core.pos : 0, cig(r1).c_str(),
              r2 ? r2->core.pos : 0, cig(r2).c_str());
    }
  }
  return static_cast<int>(out.size() - before);
}
