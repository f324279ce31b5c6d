// The trainable UMI error-model groups: training data, the likelihood of
// one datum, cost evaluation on the pool, the Brent fit, the training loop,
// model files and training intervals (see UmiModel.h).
#include <sys/stat.h>

#include <boost/math/tools/minima.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <typeinfo>

#include "algo/assembler/AsmCheck.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiModel.h"
#include "algo/umi/UmiUtil.h"
#include "base/coop.h"
#include "base/exception.h"
#include "readdata/interval.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"

namespace UMI_MODEL {

// Expands to a void expression, so it can stand as a statement. A false condition passes its own
// text, the line and the function name to asm_check_failed, together with a constant file label.
#define UMI_MODEL_CHECK(cond) ((cond) ? (void)0 : asm_check_failed(#cond, "algo/umi/UmiModel", __LINE__, __func__))

namespace {

// These strings are stored at the head of each model file, and loadModelFile picks the class to
// build by comparing against them. Changing one makes files saved under the old name unreadable.
// kIndelBigName also sets the longest name loadModelFile accepts, so a longer name added here
// needs that bound raised.
const char* const kBaseName = "UMIBaseErrorModel";
const char* const kIndelName = "UMIIndelErrorModel";
const char* const kBaseBigName = "UMIBaseErrorModelByBigData";
const char* const kIndelBigName = "UMIIndelErrorModelByBigData";

// Maps the flag bits to the numbers used as row indexes in the trained model table: 1 for the
// first read, 2 for the second, 0 for neither. The first-read bit wins if both are set.
int readFlagOf(const Read& r) { return (r.flag & BAM_FREAD1) ? 1 : (r.flag & BAM_FREAD2) ? 2 : 0; }

// Scratch of one accumDatum call, kept per thread.
struct AccumScratch {
  // Both are flat tables with one row per position: 4 columns for bases, or the model's dim for
  // indels.
  std::vector<double> rows;
  std::vector<int32_t> counts;
};
// Pool threads run accumDatum at the same time, so each thread has its own buffers. Both
// accumDatum methods assign every element before use, and nothing carries over from one datum to
// the next except the capacity.
thread_local AccumScratch t_scratch;

// Writes the low byte first whatever the host's byte order, so 258 becomes the bytes 2, 1, 0, 0.
// The cast to unsigned keeps the shifts well defined for negative values.
bool writeInt(FILE* f, int32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  return fwrite(b, 1, 4, f) == 4;
}
// Inverse of writeInt. On a short read it returns false and leaves v as it was.
bool readInt(FILE* f, int32_t& v) {
  uint8_t b[4];
  if (fread(b, 1, 4, f) != 4) return false;
  uint32_t x = 0;
  for (int i = 0; i < 4; ++i) x |= static_cast<uint32_t>(b[i]) << (8 * i);
  v = static_cast<int32_t>(x);
  return true;
}

// Searches the error rate between 1e-7 and 0.1 for the lowest cost and returns the rate, not the
// cost. The upper bound is repeated in UMIBaseErrorModel::fitModel as its test for failure, so the
// two must change together.
template <class T>
double brentFit(T& func, int32_t maxIter) {
  std::uintmax_t iters = static_cast<std::uintmax_t>(maxIter < 0 ? 0 : maxIter);
  // Boost takes the function by value. The lambda holds a reference, so state in func, such as its
  // evaluation counter, is updated in the caller's object and not in a copy.
  auto f = [&func](double x) { return func(x); };
  return boost::math::tools::brent_find_minima(f, 1e-7, 0.1, 32, iters).first;
}

}  // namespace

// ---------------------------------------------------------------- data

UMIErrorModel::DatumWithReads::DatumWithReads(const UMIModelParam* p, const std::vector<Read*>& r)
    : param(p), reads(r) {
  // The first read's flag stands for the whole family. An empty family keeps the default.
  if (!reads.empty()) readflag = readFlagOf(*reads[0]);
}

// Derives everything the likelihood code needs from the reads: the reference span, the common
// cigar, the consensus length and the repeat mask. A positive length marks the work as done, so a
// second call returns at once. If no read is mapped, it returns early and length does not become
// positive, which accumDatum takes as nothing to score.
void UMIErrorModel::DatumWithReads::prepare() {
  if (length > 0) return;
  clips.clear();
  kinds.clear();
  insertions.clear();
  cigar.clear();
  repMask.clear();
  // Start above any expected coordinate and end at zero, so the first mapped read replaces both.
  // If no read is mapped, start stays above end and the test after the loop ends the work.
  start = 4294967295LL;
  end = 0;
  for (const Read* r : reads) {
    int lead = 0, trail = 0;
    r->getSoftClipLengths(lead, trail);
    // Stored before unmapped reads are skipped, so that clips[i] belongs to reads[i] for every i.
    clips.emplace_back(lead, trail);
    if (r->flag & BAM_FUNMAP) continue;
    // The span covers soft-clipped bases too: with an alignment start of 100, an alignment end of
    // 150, 5 bases clipped in front and 3 behind, the read contributes 95 to 153.
    const int64_t s = static_cast<int64_t>(r->getAlignmentStart()) - lead;
    const int64_t e = static_cast<int64_t>(r->getAlignmentEnd()) + trail;
    if (s < start) start = s;
    if (e > end) end = e;
  }
  if (start >= end) return;
  // The thread's scratch, kept between data.
  thread_local std::vector<EventCounts> counts;
  // The table outlives the call, so it has to be emptied here or the insertions of the thread's
  // previous datum would be counted again.
  thread_local InsertionTable ins;
  ins.clear();
  count_read_events(reads, clips, start, end, counts, ins);
  make_raw_cigar(reads, counts, ins, start, end, kinds, insertions, 1);
  raw_cigar_to_cigar(kinds, insertions, start, end, cigar);
  // Adds up the operations that consume read bases, which is what bit 1 of the cigar type says.
  // For 50M2I10D48M the length is 50 + 2 + 48 = 100; the deletion adds nothing.
  int32_t len = 0;
  for (uint32_t w : cigar)
    if (bam_cigar_type(bam_cigar_op(w)) & 1) len += static_cast<int32_t>(bam_cigar_oplen(w));
  length = len;
  // Without parameters, or with a repeat unit limit of 0, repMask stays empty and the datum counts
  // as having no repeats.
  if (param && param->max_rep_unit_len > 0)
    mark_reads_common_repeating(reads, clips, start, end, length, kinds, cigar, repMask, param->rep_len_thresh,
                                param->max_rep_unit_len);
}

// The datum enters data before it is prepared, so the group's destructor frees it even if prepare
// throws. The datum refers to the reads, which must remain valid through training.
bool UMIBaseErrorModel::addDatum(const std::vector<Read*>& reads) {
  auto* d = new DatumWithReads(&param, reads);
  data.push_back(d);
  d->prepare();
  return true;
}

// Families whose reads all align alike hold no indel disagreement, so they are reduced to a
// DatumDummy with a few totals. The result is true when a datum with reads was stored and false
// for the reduced form. The family must not be empty, since reads[0] is used at once. The
// skipDatumDummy switch forces the full form.
bool UMIIndelErrorModel::addDatum(const std::vector<Read*>& reads) {
  bool same = !modelSwitches().skipDatumDummy;
  const Read& first = *reads[0];
  for (size_t i = 1; same && i < reads.size(); ++i) {
    const Read& r = *reads[i];
    // The cigar operation counts are compared before memcmp, so both arrays hold at least the
    // number of operations compared.
    same = unclipped_position(r, true) == unclipped_position(first, true) && r.ncigar == first.ncigar &&
           memcmp(r.cigar, first.cigar, sizeof(bam_cigar_t) * static_cast<size_t>(r.ncigar)) == 0;
  }
  if (!same) {
    auto* d = new DatumWithReads(&param, reads);
    data.push_back(d);
    d->prepare();
    return true;
  }
  auto* d = new DatumDummy();
  d->count = static_cast<int32_t>(reads.size());
  d->readflag = readFlagOf(first);
  if (!(first.flag & BAM_FUNMAP) && param.max_rep_unit_len > 0) {
    std::vector<uint8_t> mask;
    for (const Read* r : reads) {
      const int len = r->getLength();
      d->bases += len;
      mask.assign(static_cast<size_t>(len), 0);
      mark_repeats(reinterpret_cast<const char*>(r->getBases()), len, mask.data(), param.rep_len_thresh,
                   param.max_rep_unit_len);
      // The family mask grows to the longest read, and categories are merged position by position,
      // so a repeat seen in one read is kept even where the others have none.
      if (d->repMask.size() < mask.size()) d->repMask.resize(mask.size(), 0);
      for (size_t k = 0; k < mask.size(); ++k) d->repMask[k] = merge_repeat_category(d->repMask[k], mask[k]);
    }
    // An all-zero mask is dropped so that accumDatum can recognise a family without repeats by an
    // empty mask.
    if (maskCount(d->repMask) == 0) d->repMask.clear();
    // One read per family serves as the reference for the others, so n reads give n - 1
    // observations per position: 3 reads of 100 bases give 300 * 2 / 3 = 200. Multiplying first
    // keeps the integer division from losing precision early.
    d->obs = d->bases * (d->count - 1) / d->count;
  }
  data.push_back(d);
  return false;
}

// ---------------------------------------------------------------- groups

UMIErrorModel::UMIErrorModel(const UMIModelParam& p, const char* n) : param(p), name(n) {}

UMIErrorModel::~UMIErrorModel() {
  for (Datum* d : data) delete d;
  for (auto& [key, set] : repModels) delete set;
}

// models owns the objects, while modelTable only points at them. Both are emptied together so that
// no table entry is left pointing at a deleted model.
void UMIErrorModel::ModelSet::clear() {
  for (ErrorModel* m : models) delete m;
  models.clear();
  modelTable.clear();
}

// Counts positions of every repeat category, not just those in the category range being trained.
int64_t UMIErrorModel::maskCount(const std::vector<uint8_t>& mask) {
  int64_t n = 0;
  for (uint8_t v : mask) n += v != 0;
  return n;
}

// Takes ownership of model. It must not be one that main already holds, because clear deletes
// those first. The 1 by 1 table has the same shape as that of a pooled training.
void UMIErrorModel::setSingleModel(ErrorModel* model) {
  main.clear();
  main.models.push_back(model);
  main.modelTable.assign(1, std::vector<const ErrorModel*>{model});
}

// Any count other than 1 ignores params and uses the default rate of 1e-10.
void UMIBaseErrorModel::setFixedModel(const double* params, int n) {
  double p[1] = {1e-10};
  if (n == 1) p[0] = params[0];
  setSingleModel(createErrorModel(p, 1));
}

// The four values are two pairs of rate and extension. Unless exactly four are given, the defaults
// are used as a whole; a partial list is not merged in.
void UMIIndelErrorModel::setFixedModel(const double* params, int n) {
  double p[4] = {1e-10, 0.25, 1e-10, 0.25};
  if (n == 4)
    for (int i = 0; i < 4; ++i) p[i] = params[i];
  setSingleModel(createErrorModel(p, 4));
}

// Used for fixed models and for the temporary model of each cost evaluation. It passes false as
// the second init argument, where fitModel passes true for the model it keeps. The caller owns the
// result.
ErrorModel* UMIBaseErrorModel::createErrorModel(const double* params, int n) const {
  auto* m = new SimpleBaseErrorModelWithLookupTable();
  m->init(0, false, params[0]);
  return m;
}

ErrorModel* UMIIndelErrorModel::createErrorModel(const double* params, int n) const {
  auto* m = new IndelErrorModel();
  m->init(params, params + 2, param.indel_err_cutoff, nullptr);
  return m;
}

// Only the preliminary pass of fitModel runs with a negative iter. It needs the indel length
// histograms; the later evaluations need only the likelihood and go without them.
UMIErrorModel::AccumItem* UMIIndelErrorModel::createAccumItem(int iter) const {
  auto* item = new AccumItem();
  if (iter < 0) item->makeHistograms(repTraining != 0);
  return item;
}

// Outside repeat training only slots 0 and 1 get a histogram, so readers of hist must test each
// slot for null. histPtrs holds plain pointers to the same objects for collectIndelErrors, and
// hist keeps the ownership.
void UMIIndelErrorModel::AccumItem::makeHistograms(bool withRepeats) {
  for (int k = 0; k < (withRepeats ? 4 : 2); ++k) {
    hist[k] = std::make_unique<IndelHistogram>();
    histPtrs[k] = hist[k].get();
  }
}

void UMIBaseErrorModel::AccumItem::merge(const UMIErrorModel::AccumItem& other) {
  const AccumItem& o = dynamic_cast<const AccumItem&>(other);
  logLik += o.logLik;
  obs += o.obs;
  sub += o.sub;
}

void UMIIndelErrorModel::AccumItem::merge(const UMIErrorModel::AccumItem& other) {
  const AccumItem& o = dynamic_cast<const AccumItem&>(other);
  logLik += o.logLik;
  obs += o.obs;
  sub += o.sub;
  for (int k = 0; k < 4; ++k) {
    // A slot is merged only if both sides have it. Items made with the same iter and training mode
    // have the same slots.
    if (!hist[k] || !o.hist[k]) continue;
    for (const auto& [len, count] : *o.hist[k]) (*hist[k])[len] += count;
  }
}

// Wraps em for scoring one datum. In repeat training the model is registered only under the
// current category range, with the datum's mask as context; otherwise it serves as the general
// model and no mask is given. Null means the datum has nothing to score: it is a reduced datum, or
// it has no repeats in repeat training. The caller owns the wrapper but em stays with its owner.
RepAwareErrorModel* UMIErrorModel::createRepAwareModel(const ErrorModel* em, const Datum* d) const {
  const auto* dw = dynamic_cast<const DatumWithReads*>(d);
  if (!dw) return nullptr;
  auto rem = std::make_unique<RepAwareErrorModel>();
  rem->numStates = numStates();
  if (repTraining) {
    if (maskCount(dw->repMask) == 0) return nullptr;
    rem->rep_em[{repCategory[0], repCategory[1]}] = em;
    rem->category[0] = repCategory[0];
    rem->category[1] = repCategory[1];
    rem->initContext(0, dw->length, &dw->repMask);
  } else {
    rem->em = em;
    rem->initContext(0, dw->length, nullptr);
  }
  return rem.release();
}

// Builds the wrapper used with the trained models. A repeat category without a model for this
// family size and read flag gets no entry. The caller owns the result, but the models inside
// belong to this group, which must outlive it.
RepAwareErrorModel* UMIErrorModel::getRepAwareModel(int familySize, int readflag) const {
  auto* rem = new RepAwareErrorModel();
  rem->em = getErrorModel(familySize, readflag);
  for (const auto& [key, set] : repModels)
    if (const ErrorModel* m = ErrorModelGroup::getErrorModel(set->modelTable, familySize, readflag)) rem->rep_em[key] = m;
  rem->category[0] = repCategory[0];
  rem->category[1] = repCategory[1];
  rem->numStates = numStates();
  return rem;
}

// ---------------------------------------------------------------- likelihood of one datum

void UMIBaseErrorModel::accumDatum(const ErrorModel* em, const Datum* d, UMIErrorModel::AccumItem* item) const {
  const auto& shared = dynamic_cast<const DatumWithReads&>(*d);
  // A datum that was not prepared is prepared on a private copy.
  std::unique_ptr<DatumWithReads> copy;
  const DatumWithReads* dw = &shared;
  if (shared.length == 0) {
    // The datum may be visible to other pool threads, so it is not prepared in place. A datum
    // without any mapped read also has length 0: it is copied on each call and then leaves at the
    // length test below.
    copy = std::make_unique<DatumWithReads>(shared);
    copy->prepare();
    dw = copy.get();
  }
  const int L = dw->length;
  const int64_t n = static_cast<int64_t>(dw->reads.size());
  int64_t m = L;
  if (repTraining) {
    m = maskCount(dw->repMask);
    if (m == 0) return;
  }
  if (L <= 0 || n == 0) return;
  std::unique_ptr<RepAwareErrorModel> rem(createRepAwareModel(em, dw));
  if (!rem) return;
  AccumScratch& s = t_scratch;
  // Position j uses the elements from 4 * j to 4 * j + 3, one for each candidate base. The
  // likelihoods start at 1 and the counts at 0.
  s.rows.assign(static_cast<size_t>(L) * 4, 1.0);
  s.counts.assign(static_cast<size_t>(L) * 4, 0);
  collectBaseErrors(*rem, param.err_model_train_min_base_qual, dw->reads, nullptr, dw->clips, dw->start, dw->end, L,
                    dw->kinds, dw->cigar, s.rows.data(), s.counts.data(), nullptr, true);
  for (int j = 0; j < L; ++j) {
    const int32_t* c = &s.counts[static_cast<size_t>(j) * 4];
    const double* row = &s.rows[static_cast<size_t>(j) * 4];
    const int64_t total = static_cast<int64_t>(c[0]) + c[1] + c[2] + c[3];
    // Fewer than two observed bases cannot disagree, so the position says nothing about the error
    // rate.
    if (total < 2) continue;
    int best = 0;
    for (int b = 1; b < 4; ++b)
      if (row[b] > row[best]) best = b;
    // The consensus is the base with the highest likelihood, not the highest count, and on a tie
    // the lowest index. With counts 3, 0, 1, 0 and base 0 as consensus, 4 - 3 = 1 substitution is
    // added.
    item->sub += total - c[best];
    double sum = 0;
    for (int b = 0; b < 4; ++b) sum += row[b];
    // The true base is unknown, so the likelihoods of all four candidates are added before taking
    // the logarithm.
    item->logLik += std::log10(sum);
  }
  // The division is exact and the result equals (n - 1) * m: 3 reads over 100 positions give 2 *
  // 300 / 3 = 200. In repeat training m is the number of masked positions.
  item->obs += (n - 1) * (m * n) / n;
}

// A reduced datum is scored in closed form, since each of its positions has the same probability
// of showing no indel. A datum with reads is scored position by position, as for bases but with
// the model's dim as row width.
void UMIIndelErrorModel::accumDatum(const ErrorModel* em, const Datum* d, UMIErrorModel::AccumItem* itemBase) const {
  auto* item = dynamic_cast<AccumItem*>(itemBase);
  if (const auto* dummy = dynamic_cast<const DatumDummy*>(d)) {
    const double p0 = dynamic_cast<const IndelErrorModel&>(*em).getIndelLogProb(0, 0);
    const int64_t n = dummy->count;
    if (repTraining) {
      if (dummy->repMask.empty()) return;
      int64_t k = 0;
      // The category range is half open: for [1, 5) the values 1 to 4 count, and 5 belongs to the
      // next range. With 10 such positions and 3 reads, obs grows by 10 * 2 = 20 and the
      // likelihood by 30 times p0.
      for (uint8_t v : dummy->repMask) k += v >= repCategory[0] && v < repCategory[1];
      item->obs += k * (n - 1);
      item->logLik += static_cast<double>(k * n) * p0;
    } else {
      item->obs += dummy->obs;
      item->logLik += static_cast<double>(dummy->bases) * p0;
    }
    return;
  }
  const auto& dw = dynamic_cast<const DatumWithReads&>(*d);
  const int L = dw.length;
  if (L <= 0) return;
  const int64_t n = static_cast<int64_t>(dw.reads.size());
  int64_t m = L;
  if (repTraining) {
    m = maskCount(dw.repMask);
    if (m == 0) return;
  }
  std::unique_ptr<RepAwareErrorModel> rem(createRepAwareModel(em, &dw));
  if (!rem) return;
  const int dim = em->dim;
  AccumScratch& s = t_scratch;
  // There is one row more than there are bases, because L bases have L + 1 places for an indel,
  // counting those before the first and after the last. The loop below therefore runs up to and
  // including L.
  s.rows.assign(static_cast<size_t>(L + 1) * static_cast<size_t>(dim), 1.0);
  s.counts.assign(static_cast<size_t>(L + 1) * static_cast<size_t>(dim), 0);
  collectIndelErrors(*rem, dw.reads, nullptr, dw.clips, dw.start, dw.end, L, dw.kinds, dw.cigar, s.rows.data(),
                     s.counts.data(), nullptr, item->histPtrs, true);
  for (int j = 0; j <= L; ++j) {
    const int32_t* c = &s.counts[static_cast<size_t>(j) * static_cast<size_t>(dim)];
    int64_t total = 0;
    for (int k = 0; k < dim; ++k) total += c[k];
    if (total < 2) continue;
    const double* row = &s.rows[static_cast<size_t>(j) * static_cast<size_t>(dim)];
    double sum = 0;
    for (int k = 0; k < dim; ++k) sum += row[k];
    item->logLik += std::log10(sum);
  }
  item->obs += (n - 1) * (m * n) / n;
}

// ---------------------------------------------------------------- cost evaluation

void UMIErrorModel::ErrorOptimizeFunc::accumRange(const ErrorModel* em, int begin, int end, AccumItem* item) const {
  for (int i = begin; i < end; ++i) model->accumDatum(em, (*data)[static_cast<size_t>(i)], item);
}

// Scores all data under one set of parameters. A temporary model is shared read-only by the tasks,
// and the caller owns the returned totals. With no data the totals come back untouched and no
// model is built.
UMIErrorModel::AccumItem* UMIErrorModel::ErrorOptimizeFunc::cost(const double* params, int n) {
  std::unique_ptr<AccumItem> ret(model->createAccumItem(iter));
  const size_t N = data->size();
  if (N == 0) return ret.release();
  std::unique_ptr<ErrorModel> em(model->createErrorModel(params, n));
  const int r = (*data)[0]->readCount();
  // Aims at about 1000 reads per task, judged by the first datum: families of 2 give 999 / 2 + 1 =
  // 500 data per task, so 1200 data make 3 tasks, the last with 200. The boundaries depend on the
  // data and not on the number of threads, which keeps the floating-point sums the same for any
  // pool size.
  const size_t chunk = r > 0 ? static_cast<size_t>(999 / r + 1) : 1;
  const size_t tasks = (N + chunk - 1) / chunk;
  std::vector<std::unique_ptr<AccumItem>> items(tasks);
  for (auto& it : items) it.reset(model->createAccumItem(iter));
  // Each task fills its own item; they merge in task order.
  const ErrorModel* shared = em.get();
  run_each(pool, tasks, [&](size_t t) {
    accumRange(shared, static_cast<int>(t * chunk), static_cast<int>(std::min(N, (t + 1) * chunk)), items[t].get());
  });
  for (auto& it : items) ret->merge(*it);
  return ret.release();
}

double UMIBaseErrorModel::ErrorOptimizeFunc::operator()(double x) {
  std::unique_ptr<UMIErrorModel::AccumItem> item(cost(&x, 1));
  // Brent's method looks for a minimum, so the log likelihood is negated.
  const double v = -item->logLik;
  if (model->getParam().debug)
    fprintf(stderr, "%s: evaluation %d err_rate %g log_lik %f obs %ld sub %ld sub/obs %g\n", model->name.c_str(), iter,
            x, item->logLik, static_cast<long>(item->obs), static_cast<long>(item->sub),
            item->obs ? static_cast<double>(item->sub) / static_cast<double>(item->obs) : 0.0);
  ++iter;
  return v;
}

UMIErrorModel::AccumItem* UMIIndelErrorModel::ErrorOptimizeFunc::cost(const double* params, int n) {
  UMI_MODEL_CHECK(n == 1);
  const double x = params[0];
  const double v[4] = {x, ext, ratio * x, ext};
  return costAll(v, 4);
}

UMIErrorModel::AccumItem* UMIIndelErrorModel::ErrorOptimizeFunc::costAll(const double* params, int n) {
  // The base class's cost is named explicitly. An unqualified call would reach the one-parameter
  // cost above, which rejects n = 4.
  UMIErrorModel::AccumItem* base = UMIErrorModel::ErrorOptimizeFunc::cost(params, n);
  if (model->getParam().debug) {
    const auto* item = dynamic_cast<const AccumItem*>(base);
    fprintf(stderr, "obs %ld\n", static_cast<long>(base->obs));
    static const char* const labels[4] = {"INS", "DEL", "rep_INS", "rep_DEL"};
    if (iter < 0 && item)
      for (int k = 0; k < 4; ++k)
        if (item->hist[k])
          for (const auto& [len, count] : *item->hist[k]) fprintf(stderr, "%s %d %ld\n", labels[k], len, static_cast<long>(count));
    fprintf(stderr, "%s: evaluation %d err_rate %g log_lik %f\n", model->name.c_str(), iter, params[0], base->logLik);
  }
  return base;
}

// With extension ext, a rate x adds up over all lengths to x / (1 - ext). For ext = 0.5, ratio = 1
// and x = 0.1, 1 - 0.2 - 0.2 = 0.6 is left and the rate is scored; for ext = 0.99 and x = 0.01 the
// remainder is -1 and the cost is infinite, which drives the search to lower rates. iter is not
// advanced here, so no histograms are made during the search.
double UMIIndelErrorModel::ErrorOptimizeFunc::operator()(double x) {
  // Rates that leave no probability for "no indel" have no likelihood.
  if (1 - x / (1 - ext) - ratio * x / (1 - ext) <= 0) return std::numeric_limits<double>::infinity();
  std::unique_ptr<UMIErrorModel::AccumItem> item(cost(&x, 1));
  return -item->logLik;
}

// ---------------------------------------------------------------- fitting and training

ErrorModel* UMIBaseErrorModel::fitModel(const std::deque<Datum*>& d, thread_coop* pool, double* errRate) {
  ErrorOptimizeFunc func(this, d, 0, pool);
  const double x = brentFit(func, modelSwitches().errorModelIter);
  *errRate = x;
  // Ending exactly on the upper bound means that the search found no better rate below it, which
  // counts as a failed fit. The caller still receives the rate through errRate.
  if (x == 0.1) return nullptr;
  auto* m = new SimpleBaseErrorModelWithLookupTable();
  m->init(0, true, x);
  return m;
}

// Estimates by what factor the count falls for each added base of indel length. A least-squares
// line is put through the logarithms of the first three positive counts, and the factor is the
// exponential of its slope: counts 100, 20, 4 at lengths 1, 2, 3 give 0.2. With at most one length
// in the histogram, value keeps what the caller put there.
void estimateExtension(const IndelHistogram& hist, double& value) {
  if (hist.size() <= 1) return;
  double xs[3], ys[3];
  int k = 0;
  for (const auto& [len, count] : hist) {
    if (count <= 0) continue;
    xs[k] = len;
    ys[k] = std::log(static_cast<double>(count));
    if (++k == 3) break;
  }
  if (k == 0) {
    value = 0.99;
    return;
  }
  double mx = 0, my = 0;
  for (int i = 0; i < k; ++i) mx += xs[i], my += ys[i];
  mx /= k;
  my /= k;
  double num = 0, den = 0;
  for (int i = 0; i < k; ++i) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) * (xs[i] - mx);
  }
  // A single usable count gives no spread in length and thus a zero denominator. Slope 0 then
  // leads to a factor of 1, which the cap below lowers to 0.99.
  const double slope = den == 0 ? 0 : num / den;
  value = std::exp(slope);
  // A histogram that does not fall with length would give an extension of
  // 1 or more, and with it a negative probability of no indel.
  if (!(value <= 0.99)) value = 0.99;
  if (!(value > 0)) value = std::numeric_limits<double>::min();
}

// Works in two stages. One pass at the starting rate collects indel length histograms, which give
// the extension and the ratio of the two rates; Brent's method then varies only the first rate
// with both held constant. errRate is an input as well, the starting rate, and is changed only if
// the second stage runs.
ErrorModel* UMIIndelErrorModel::fitModel(const std::deque<Datum*>& d, thread_coop* pool, double* errRate) {
  const double ext0 = param.indel_err_ext > 0 ? param.indel_err_ext : 0.25;
  ErrorOptimizeFunc func(this, d, -1, pool);
  const double x0 = *errRate;
  const double start[4] = {x0, 0.25, x0, 0.25};
  std::unique_ptr<UMIErrorModel::AccumItem> base(func.costAll(start, 4));
  const auto& item = dynamic_cast<const AccumItem&>(*base);
  int64_t totals[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k)
    if (item.hist[k])
      for (const auto& [len, count] : *item.hist[k]) totals[k] += count;
  if (param.debug)
    fprintf(stderr, "training data size %ld obs %ld ins %ld del %ld rep_ins %ld rep_del %ld\n",
            static_cast<long>(d.size()), static_cast<long>(item.obs), static_cast<long>(totals[0]),
            static_cast<long>(totals[1]), static_cast<long>(totals[2]), static_cast<long>(totals[3]));
  const int64_t nIns = totals[0], nDel = totals[1];
  // 30 insertions and 60 deletions give 0.5. Without any deletion the ratio is taken as 1 to avoid
  // dividing by zero.
  const double ratio = nDel >= 1 ? static_cast<double>(nIns) / static_cast<double>(nDel) : 1.0;
  double muIns = ext0, muDel = ext0;
  static const IndelHistogram kNone;
  estimateExtension(item.hist[0] ? *item.hist[0] : kNone, muIns);
  estimateExtension(item.hist[1] ? *item.hist[1] : kNone, muDel);
  // A configured extension overrides the estimates. Otherwise the two are joined by their
  // geometric mean: 0.2 and 0.05 give 0.1.
  const double ext = param.indel_err_ext > 0 ? param.indel_err_ext : std::sqrt(muIns * muDel);
  fprintf(stderr, "mu_c ins = %f mu_c dl %f mu_c mean %f\n", muIns, muDel, ext);
  if (item.obs == 0 || nIns == 0) return nullptr;
  // Frees the histograms before the search. item refers to this object, so it must not be used
  // from here on.
  base.reset();
  // Leaving the negative value switches off the histograms for the evaluations that follow.
  func.iter = 0;
  func.ext = ext;
  func.ratio = ratio;
  const double B = brentFit(func, modelSwitches().errorModelIter);
  *errRate = B;
  // Same layout as in ErrorOptimizeFunc::cost, so the model kept is the one that was scored at B.
  const double first[2] = {B, ext}, second[2] = {B * ratio, ext};
  auto* m = new IndelErrorModel();
  m->init(first, second, param.indel_err_cutoff, nullptr);
  return m;
}

// Fills set in one of two ways. From mode 2 up, all data are pooled into one model in a 1 by 1
// table; below that, each pair of read flag and family size gets its own model. Too little data or
// a failed fit is no error: the pooled set stays empty, or the table entry stays null.
void UMIErrorModel::trainModelSet(thread_coop* pool, ModelSet* set) {
  const int mode = getTrainMode();
  const int64_t minData = getMinTrainDataSize();
  if (mode >= 2) {
    minGroupSize = 0;
    maxGroupSize = 1;
    if (static_cast<int64_t>(data.size()) < minData) return;
    double errRate = 1e-4;
    ErrorModel* model = fitModel(data, pool, &errRate);
    if (param.debug)
      fprintf(stderr, "%s: training data size %ld err_rate %g%s\n", name.c_str(), static_cast<long>(data.size()),
              errRate, model ? "" : ", failed");
    if (!model) return;
    set->models.push_back(model);
    set->modelTable.resize(1);
    set->modelTable[0].push_back(model);
    return;
  }
  minGroupSize = 2;
  maxGroupSize = 10;
  // Rows are read flags 0 to 2 and columns are family sizes 2 to 9, so read 2 with a family of 5
  // is entry [2][3]. Data of other sizes are not used in this mode.
  set->modelTable.resize(3);
  for (auto& row : set->modelTable) row.resize(8, nullptr);
  std::deque<Datum*> selection;
  for (int s = 2; s <= 9; ++s)
    for (int f = 0; f <= 2; ++f) {
      selection.clear();
      for (Datum* d : data)
        if (d->readCount() == s && d->getReadFlag() == f) selection.push_back(d);
      if (static_cast<int64_t>(selection.size()) < minData) continue;
      double errRate = 1e-4;
      ErrorModel* model = fitModel(selection, pool, &errRate);
      if (param.debug)
        fprintf(stderr, "%s: read%d group size %d training data size %ld err_rate %g%s\n", name.c_str(), f, s,
                static_cast<long>(selection.size()), errRate, model ? "" : ", failed");
      if (!model) continue;
      set->models.push_back(model);
      set->modelTable[static_cast<size_t>(f)][static_cast<size_t>(s - 2)] = model;
    }
}

// Trains a model set for each repeat category first and the main set last. repTraining and
// repCategory are members that the likelihood code reads on every datum, so they must be set
// before trainModelSet and stay unchanged while it runs.
void UMIErrorModel::train(thread_coop* pool) {
  // An earlier training is replaced, not extended.
  main.clear();
  for (auto& [key, set] : repModels) delete set;
  repModels.clear();
  // Half-open ranges that adjoin, so a category value falls into at most one. Row k is trained
  // only if max_rep_unit_len is greater than k.
  static const int32_t kCategories[3][2] = {{1, 5}, {5, 21}, {21, 85}};
  if (param.max_rep_unit_len > 0) {
    const int32_t saved[2] = {repCategory[0], repCategory[1]};
    repTraining = 1;
    for (int k = 0; k < param.max_rep_unit_len && k < 3; ++k) {
      repCategory[0] = kCategories[k][0];
      repCategory[1] = kCategories[k][1];
      fprintf(stderr, "training rep model category [%d-%d)\n", repCategory[0], repCategory[1]);
      // The set is held by a unique_ptr until it has a model, so an empty one is freed on continue
      // and never reaches repModels.
      auto set = std::make_unique<ModelSet>();
      trainModelSet(pool, set.get());
      if (set->models.empty()) {
        fprintf(stderr, "Not enough data for rep model category [%d-%d)\n", repCategory[0], repCategory[1]);
        continue;
      }
      repModels[{repCategory[0], repCategory[1]}] = set.release();
    }
    // getRepAwareModel copies this range into its wrappers, so the value from before training is
    // put back.
    repCategory[0] = saved[0];
    repCategory[1] = saved[1];
  }
  repTraining = 0;
  trainModelSet(pool, &main);
}

// ---------------------------------------------------------------- model files

ModelFileIn::ModelFileIn(const char* p, int32_t maxNameLength) : path(p) {
  f = fopen(p, "r");
  if (!f) throw InvalidArgument(err_msg("Cannot open file %s: %s\n", p, strerror(errno)));
  struct stat st;
  size = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : std::numeric_limits<int64_t>::max();
  int32_t n = 0;
  std::string buf;
  // The stored length includes the terminating zero, so it is at least 1. It is checked against
  // the limit before the buffer is sized from it.
  bool ok = readInt(f, n) && n >= 1 && n <= maxNameLength;
  if (ok) {
    buf.assign(static_cast<size_t>(n), '\0');
    ok = fread(&buf[0], 1, static_cast<size_t>(n), f) == static_cast<size_t>(n) && buf.back() == '\0';
  }
  if (!ok) {
    fclose(f);  // the destructor does not run for a failed construction
    f = nullptr;
    fail();
  }
  buf.pop_back();
  name = buf;
}

ModelFileIn::~ModelFileIn() {
  if (f) fclose(f);
}

// Never returns. The callers rely on this and go on to use the values they tried to read.
void ModelFileIn::fail() const { throw InvalidArgument(err_msg("Failed to load model file %s\n", path.c_str())); }

// An unknown position counts as nothing left, so size checks built on this refuse the file.
int64_t ModelFileIn::remaining() const {
  const long pos = ftell(f);
  return pos < 0 ? 0 : size - pos;
}

// Writes the name with its terminating zero, then whatever body adds. The output is finished only
// after every write and the close have succeeded; any failure leaves by InvalidArgument before
// that.
void writeModelFile(const char* path, const std::string& name, bool (*body)(FILE*, const void*), const void* arg,
                    bool now) {
  OutputFile out;
  try {
    out.open(path);
  } catch (const RuntimeError&) {
    throw InvalidArgument(err_msg("Cannot open file %s: %s\n", path, strerror(errno)));
  }
  FILE* f = fopen(out.path().c_str(), "w");
  if (!f) throw InvalidArgument(err_msg("Cannot open file %s: %s\n", path, strerror(errno)));
  const int32_t n = static_cast<int32_t>(name.size()) + 1;
  const bool ok = writeInt(f, n) && fwrite(name.c_str(), 1, static_cast<size_t>(n), f) == static_cast<size_t>(n) &&
                  body(f, arg);
  const bool streamError = ferror(f) != 0;
  // Saved before fclose, which may change errno. Buffered data can also fail to reach the disk
  // only at the close, so its error takes precedence, and EIO stands in if no cause was recorded.
  int err = errno;
  const bool closeFailed = fclose(f) != 0;
  if (closeFailed) err = errno;
  if (!ok || streamError || closeFailed)
    throw InvalidArgument(err_msg("Cannot write file %s: %s\n", path, strerror(err ? err : EIO)));
  if (now)
    out.finishNow();
  else
    out.finish();
}

namespace {
// Writes the group size bounds, the row count, then for each row its length and for each entry a
// presence flag followed by the model's record. load reads the same order, so the two must change
// together. Only the main set is written, not the repeat models.
bool writeTable(FILE* f, const void* arg) {
  const UMIErrorModel& g = *static_cast<const UMIErrorModel*>(arg);
  bool ok = writeInt(f, g.minGroupSize) && writeInt(f, g.maxGroupSize) &&
            writeInt(f, static_cast<int32_t>(g.main.modelTable.size()));
  for (size_t r = 0; ok && r < g.main.modelTable.size(); ++r) {
    const auto& row = g.main.modelTable[r];
    ok = writeInt(f, static_cast<int32_t>(row.size()));
    // A model whose record fails ends the table there.
    for (size_t c = 0; ok && c < row.size(); ++c) {
      ok = writeInt(f, row[c] ? 1 : 0);
      if (ok && row[c]) ok = row[c]->save(f);
    }
  }
  return ok;
}
}  // namespace

// Failures are thrown by writeModelFile, so the result is true whenever the call returns.
bool UMIErrorModel::save(const char* path) const {
  writeModelFile(path, name, writeTable, this);
  return true;
}

bool UMIErrorModel::saveNow(const char* path) const {
  writeModelFile(path, name, writeTable, this, true);
  return true;
}

bool UMIErrorModel::load(const char* path) {
  const LoadBudget budget;
  ModelFileIn in(path, 64);
  FILE* f = in.f;
  auto fail = [&]() { in.fail(); };
  const std::string& buf = in.name;
  // The group must have been created with the name the file carries, as loadModelFile does.
  UMI_MODEL_CHECK(name == buf);
  int32_t minG = 0, maxG = 0, rows = 0;
  if (!readInt(f, minG) || !readInt(f, maxG)) fail();
  minGroupSize = minG;
  maxGroupSize = maxG;
  main.name = name;
  // The table is one row of one model, or three rows by read flag: the
  // only shapes the model selection takes.
  if (!readInt(f, rows) || rows < 0 || rows == 2 || rows > 3) fail();
  main.modelTable.resize(static_cast<size_t>(rows));
  const bool substitution = main.name == kBaseName;
  for (int32_t r = 0; r < rows; ++r) {
    int32_t cols = 0;
    // Every entry needs at least its 4-byte flag: a count the rest of the
    // file cannot hold is refused before anything is sized from it.
    if (!readInt(f, cols) || cols < 0 || cols > 64 || static_cast<int64_t>(cols) * 4 > in.remaining()) fail();
    if (rows == 1 && cols != 1) fail();
    auto& row = main.modelTable[static_cast<size_t>(r)];
    row.resize(static_cast<size_t>(cols), nullptr);
    for (int32_t c = 0; c < cols; ++c) {
      int32_t present = 0;
      if (!readInt(f, present)) fail();
      // The entry stays null, as it was for a group without a trained model.
      if (present == 0) continue;
      std::unique_ptr<ErrorModel> m;
      if (substitution)
        m = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
      else
        m = std::make_unique<IndelErrorModel>();
      if (!m->load(f)) fail();
      // The table gets a plain pointer and models takes the ownership. Until then the unique_ptr
      // frees the model if its record cannot be read.
      row[static_cast<size_t>(c)] = m.get();
      main.models.push_back(m.release());
    }
  }
  return true;
}

UMIErrorModel* UMIErrorModel::loadModelFile(const UMIModelParam& param, const char* path) {
  std::string fileName;
  {
    // Opens the file just to learn the name and closes it at the end of the block; load then reads
    // it again from the start. The limit is the longest of the four names plus its terminating
    // zero.
    ModelFileIn in(path, static_cast<int32_t>(strlen(kIndelBigName)) + 1);
    fileName = in.name;
  }
  std::unique_ptr<UMIErrorModel> group;
  if (fileName == kBaseName)
    group = std::make_unique<UMIBaseErrorModel>(param, kBaseName);
  else if (fileName == kIndelName)
    group = std::make_unique<UMIIndelErrorModel>(param, kIndelName);
  else if (fileName == kBaseBigName)
    group = std::make_unique<UMIBaseErrorModelByBigData>(param, kBaseBigName);
  else if (fileName == kIndelBigName)
    group = std::make_unique<UMIIndelErrorModelByBigData>(param, kIndelBigName);
  else
    throw InvalidArgument(err_msg("Failed to load model file %s\n", path));
  group->load(path);
  return group.release();
}

// ---------------------------------------------------------------- training intervals

std::shared_ptr<std::vector<TidInterval>> makeTidIntervals(const char* label, const IntervalList& list,
                                                           const std::vector<Contig>& contigs) {
  // Maps each contig name to its position in the header, which becomes the tid of the intervals.
  // If a name occurs twice, the later position wins.
  std::map<std::string, int32_t> index;
  for (size_t i = 0; i < contigs.size(); ++i) index[contigs[i].name] = static_cast<int32_t>(i);
  if (list.contigIndex.empty()) throw InvalidArgument(err_msg("Empty interval %s\n", label));
  auto out = std::make_shared<std::vector<TidInterval>>();
  // Intervals come out grouped by contig in the order of contigIndex, which need not be header
  // order, and start and end are copied unchanged. A contig missing from the header rejects the
  // whole list instead of being skipped.
  for (const auto& [contig, li] : list.contigIndex) {
    auto it = index.find(contig);
    if (it == index.end())
      throw InvalidArgument(err_msg("Invalid interval %s: %s not found in input header\n", label, contig.c_str()));
    for (const IntervalListEntry& e : list.lists[static_cast<size_t>(li)])
      out->push_back(TidInterval{it->second, e.start, e.end});
  }
  return out;
}

}  // namespace UMI_MODEL
