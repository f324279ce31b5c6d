/*
 * Finds the active stretches of one shard, cuts them into regions and calls the regions in the
 * order they were queued. exec feeds each step through computeActivity into a profile and a depth
 * profile; processRegions then pops settled regions, splits them by target and queues them as
 * tasks. A task's assembly may run on a pool thread, but tasks are consumed from the front of the
 * queue by the engine's own thread, in calcRegion. refBases, with refStart and refEnd, and the
 * locus tables are scratch that steps, region fetches and calls overwrite in turn, so each user
 * fills them first. init comes before exec, and done flushes what is still queued.
 */
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/AsmCheck.h"
#include "algo/vcall/DebugLocusList.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"

// ------------------------------------------------------------ debug regions

namespace vdzdebug {
namespace {

// A half-open range on a contig. The contig "*" matches every query, and its coordinates are then
// not looked at.
struct Entry {
  std::string contig;
  Locus start, end;
};

std::vector<Entry>& list() {
  static std::vector<Entry> l;
  return l;
}
int& level() {
  static int v = 0;
  return v;
}

}  // namespace

// Replaces the whole list; a null value leaves the earlier list in place. An item that does not
// parse as an interval adds no entry.
void load(const char* value) {
  if (!value) return;
  list().clear();
  for (const std::string& item : splitDebugLocusList(value, level())) {
    if (item == "*") {
      list().push_back({"*", 0, 0});
      continue;
    }
    // parse gets a writable, NUL-terminated copy of the item.
    std::vector<char> buf(item.begin(), item.end());
    buf.push_back(0);
    Interval iv;
    if (iv.parse(buf.data())) list().push_back({iv.contig, iv.start, iv.end});
  }
}

int rawLevel() { return level(); }

bool noRegions() { return list().empty(); }

// Gives 0 when the list is empty or the level is below 1. Ranges are half-open, so an entry [100,
// 200) does not match a query [200, 300). With a null contig, only a "*" entry can match.
int levelFor(const char* contig, Locus start, Locus end) {
  if (list().empty() || level() < 1) return 0;
  for (const Entry& e : list()) {
    if (e.contig == "*") return level();
    if (contig && e.contig == contig && e.start < end && start < e.end) return level();
  }
  return 0;
}

// Recursive, so code running under a thread's hold can take the lock again on that same thread.
std::recursive_mutex& mutex() {
  static std::recursive_mutex m;
  return m;
}

// Polls instead of blocking: the holder may itself depend on pool work, so between tries this
// thread lends the pool a hand. With a null pool it merely yields.
std::unique_lock<std::recursive_mutex> lock(thread_coop* pool) {
  std::unique_lock<std::recursive_mutex> held(mutex(), std::try_to_lock);
  while (!held.owns_lock()) {
    if (pool) pool->help(0);
    std::this_thread::yield();
    held.try_lock();
  }
  return held;
}

std::mutex& statsMutex() {
  static std::mutex m;
  return m;
}

}  // namespace vdzdebug

// -------------------------------------------------------------- statistics

void AssembleMetric::add(const AssembleMetric& o) {
  // Bins are added up to the shorter of the two vectors; a size mismatch ignores the surplus bins
  // and does not grow a.
  auto sum = [](std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
  };
  sum(hist_org_hcnt, o.hist_org_hcnt);
  sum(hist_unmatched_read_ratio, o.hist_unmatched_read_ratio);
  sum(hist_hcnt, o.hist_hcnt);
  sum(hist_poor_read_ratio, o.hist_poor_read_ratio);
}

// Assigning a fresh object gives the histograms the sizes a new metric has, which add relies on,
// since it never grows them.
void AssembleMetric::clear() { *this = AssembleMetric(); }

void AssembleMetric::print(FILE* out) const {
  // Prints the bins, each followed by a tab, and returns their sum, which the caller prints on the
  // next line.
  auto row = [out](const std::vector<int64_t>& v) {
    long total = 0;
    for (int64_t c : v) {
      fprintf(out, "%ld\t", long(c));
      total += long(c);
    }
    return total;
  };
  fprintf(out, "hist_org_hcnt : \n");
  long t = row(hist_org_hcnt);
  fprintf(out, "\ntot_cnt=%ld\nhist_unmatched_read_ratio : \n", t);
  t = row(hist_unmatched_read_ratio);
  fprintf(out, "\ntot_cnt=%ld\n", t);
  fprintf(out, "hist_hcnt : \n");
  t = row(hist_hcnt);
  fprintf(out, "\ntot_cnt=%ld\nhist_poor_read_ratio : \n", t);
  t = row(hist_poor_read_ratio);
  fprintf(out, "\ntot_cnt=%ld\n", t);
}

RegionCallResult::~RegionCallResult() = default;

// ------------------------------------------------------------------- tasks

RegionTask::~RegionTask() {
  // haps holds owning pointers, so a haplotype that is to outlive the task has to be taken out of
  // haps first.
  for (Haplotype* h : haps) delete h;
}

// ------------------------------------------------------------------ engine

ActiveRegionEngine::ActiveRegionEngine(const AlgoContext& c, VariantCallAlgo* a, const RegionParams& p,
                                       const PloidyLikelihoodTable* t)
    : VariantCallAlgo::Engine(c, a),
      rp(p),
      profile(50, 17, 1e-5),
      table(t),
      locus(t, int(a->samples.size()), &a->sampleToColumn, p.minMapQual, p.minBaseQual) {}

ActiveRegionEngine::~ActiveRegionEngine() {
  for (RegionTask* t : queue) {
    // A task no pool thread took is dropped; a running one is waited for.
    int queued = RegionTask::kQueued;
    // The pool's function holds raw pointers to this engine and to the task, so a started run must
    // end before either is freed. Winning the exchange makes a queued run return before it touches
    // them. A task that was not handed to the pool has no claim and is simply deleted.
    const bool dropped = t->claim && t->claim->compare_exchange_strong(queued, RegionTask::kClaimed);
    if (t->async && !dropped && t->future.valid()) t->future.wait();
    delete t;
  }
}

// Falls back to the shard end when the contig's length is not known, so windows are then clipped
// there.
Locus ActiveRegionEngine::contigLength() const {
  return ctx->contig && ctx->contig->length > 0 ? ctx->contig->length : ctx->shard.end;
}

// Negative when the read's sample index is missing or lies past the table; fetchRegion drops reads
// with a negative slot.
int ActiveRegionEngine::sampleSlot(const Read& r) const {
  const int s = AnnotationContext::sampleOf(r);
  if (s < 0 || size_t(s) >= sampleToColumn->size()) return -1;
  return (*sampleToColumn)[size_t(s)];
}

// With debugWithoutRegions set and no regions listed, the raw level applies everywhere instead of
// nowhere.
int ActiveRegionEngine::debugLevel(Locus start, Locus end) const {
  if (rp.debugWithoutRegions && vdzdebug::noRegions()) return vdzdebug::rawLevel();
  return vdzdebug::levelFor(ctx->shard.contig, start, end);
}

// Without an interval list the whole contig is one target. Otherwise the contig's entries are
// clipped to its length, empty ones are left out and the rest sorted. currentTarget becomes the
// first target that contains the shard start, or stays -1, in which case targetMask masks out
// every locus.
void ActiveRegionEngine::loadTargets() {
  const Shard& shard = ctx->shard;
  targets.clear();
  currentTarget = -1;
  targetContig = shard.contig;
  const Locus len = contigLength();
  if (!ctx->intervals) {
    targets.emplace_back(0, len);
  } else {
    auto it = ctx->intervals->contigIndex.find(shard.contig);
    if (it != ctx->intervals->contigIndex.end() && size_t(it->second) < ctx->intervals->lists.size())
      for (const IntervalListEntry& e : ctx->intervals->lists[size_t(it->second)]) {
        const Locus s = e.start, t = std::min(e.end, len);
        if (s < t) targets.emplace_back(s, t);
      }
    std::sort(targets.begin(), targets.end());
  }
  for (size_t k = 0; k < targets.size(); ++k)
    if (targets[k].first <= shard.start && shard.start < targets[k].second) {
      currentTarget = int(k);
      break;
    }
  // Fallback for a shard start that lies in no target: match the start of the source interval
  // instead. The loop runs on after a match, so among targets with equal starts the last in sorted
  // order, the longest, is taken.
  if (currentTarget < 0 && shard.source)
    for (size_t k = 0; k < targets.size(); ++k)
      if (targets[k].first == shard.source->start) currentTarget = int(k);
}

void ActiveRegionEngine::init() {
  VariantCallAlgo::Engine::init();
  loadTargets();
  const Shard& shard = ctx->shard;
  profile.reset(int(shard.start));
  // The margin must satisfy both the region extension and the profile's own reach. The window also
  // runs two maximum region sizes past the shard, so a region that crosses the shard end can still
  // be completed. With a shard [1000, 2000), maxRegionSize 300 and a margin of 100 the window is
  // [900, 2700), contig length permitting.
  const int64_t m = std::max<int64_t>(rp.regionExtension, profile.margin());
  regionStart = Locus(std::max<int64_t>(0, int64_t(shard.start) - m));
  regionEnd = Locus(std::min<int64_t>(contigLength(), int64_t(shard.end) + 2 * int64_t(rp.maxRegionSize) + m));
  lastStart = lastEnd = shard.start;
  depthProfile.reset(regionStart, rp.resampleReadLen);
}

// Activity trails the step by the region extension. With an extension of 100, a first step [1000,
// 1500) and regionStart 850, it computes [850, 900) and then [900, 1400). A last step [1500, 2000)
// computes [1400, 1900) and then the rest up to regionEnd. One step's f is the next step's e, so
// the ranges join without gap or overlap.
void ActiveRegionEngine::exec(Locus a, Locus b) {
  const int64_t x = rp.regionExtension;
  // Signed 64-bit values let a start below zero show up and be clamped before it is narrowed to
  // Locus.
  int64_t e = int64_t(a) - x, f = int64_t(b) - x;
  if (x > 0) {
    e = std::max<int64_t>(e, 0);
    f = std::max<int64_t>(f, 0);
  }
  const Shard& shard = ctx->shard;
  if (a == shard.start && int64_t(regionStart) < e) computeActivity(regionStart, Locus(e));
  computeActivity(Locus(e), Locus(f));
  if (b == shard.end && f < int64_t(regionEnd)) computeActivity(Locus(f), regionEnd);
  processRegions(false);
}

void ActiveRegionEngine::computeActivity(Locus first, Locus end) {
  static ResourceProfiler::Counter* refCounter = ResourceProfiler::counter("fetch_ref");
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* calcCounter = ResourceProfiler::counter("calc");
  static ResourceProfiler::Counter* activeCounter = ResourceProfiler::counter("active");
  static ResourceProfiler::Counter* trackerCounter = ResourceProfiler::counter("tracker");
  if (end <= first) return;
  const int P = rp.ploidy;
  const bool likelihoods = activityUsesLocusLikelihoods();
  if (likelihoods) locus.prepareLoci(end - first, std::max(P, 2));
  int c;
  {
    ResourceProfiler::Timer timer(refCounter);
    refBases.resize(end - first);
    c = ctx->reference->getSequence(ctx->shard.contig, first, end, refBases.data());
    if (c < 0)
      throw RuntimeError(algo->name + ": failed to read the reference at " + ctx->shard.contig + ":" +
                         std::to_string(first + 1));
    // No reference here means no activity: the step adds nothing to the profile.
    if (c == 0) return;
    refBases.resize(size_t(c));
    refStart = first;
    refEnd = first + Locus(c);
  }
  // The reference may end before the requested range does. Everything below therefore works up to
  // last, not end, matching the c bases that were read.
  const Locus last = first + Locus(c);
  {
    ResourceProfiler::Timer timer(fetchCounter);
    // The nodes of the last step's list go back to the read cache, which
    // fills them again.
    if (ctx->reads) ctx->reads->recycle(fetched);
    fetched.clear();
    fetchReads(first, last, fetched);
    activityReads.assign(fetched.begin(), fetched.end());
  }
  {
    ResourceProfiler::Timer timer(calcCounter);
    accumulateActivity(first, last, activityReads);
  }
  // Loci outside the shard's interval and the earlier ones carry no evidence.
  targetMask(first, last, masked);
  // Coverage belongs to this step only if prepareLoci ran above, hence the same condition here.
  if (likelihoods)
    for (Locus i = 0; i < last - first; ++i)
      if (!masked[i]) locus.coverage[i] = 0;
  probabilities.assign(size_t(c), 0.0);
  extensions.assign(size_t(c), 0);
  {
    ResourceProfiler::Timer timer(activeCounter);
    activityProbabilities(first, last, probabilities.data(), extensions.data());
  }
  // Runs after activityProbabilities so that a given variant overrides the computed value: its
  // loci get givenActivity even where no read supports them. Unless givenIncludeAll is set, only
  // events whose filter is "." or PASS count.
  if (givenCache) {
    givenCache->advance(regionStart, last);
    events.clear();
    givenCache->fetch(first, last, events);
    for (const VCFCache::Event* ev : events) {
      const char* filter = ev->column(VCFCache::Event::kFilter);
      if (!rp.givenIncludeAll && strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
      if (ev->start < 0) continue;
      int64_t s = ev->start, e = s + 1;
      if (rp.givenSpan) {
        const char* ref = ev->column(VCFCache::Event::kRef);
        const size_t n = strcspn(ref, "\t");
        // With givenSpan an event covers the length of its REF: start 100 with REF "ACG" marks
        // [100, 103). A symbolic REF beginning with '<' marks one locus. Raising s to first lets
        // an event that began in an earlier step mark the part that reaches into this one.
        if (!(n > 0 && ref[0] == '<')) e = s + int64_t(std::max<size_t>(n, 1));
        s = std::max<int64_t>(s, first);
      }
      for (int64_t l = s; l < std::min<int64_t>(e, last); ++l) {
        if (l < int64_t(first)) continue;
        probabilities[size_t(l - first)] = rp.givenActivity;
        extensions[size_t(l - first)] = 0;
      }
    }
  }
  {
    ResourceProfiler::Timer timer(trackerCounter);
    profile.addRangeExtended(int(first), last, probabilities.data(), extensions.data());
    locusDepths(first, last, depthWords);
    depthProfile.setFirst(first, last, depthWords.data());
  }
  activityAdded(first, last, probabilities.data());
}

// Without a read source out is left as it came, so callers clear it beforehand.
void ActiveRegionEngine::fetchReads(Locus start, Locus end, std::list<Read*>& out) {
  if (ctx->reads) ctx->reads->fetch(start, end, rp.readFlagMask, out);
}

void ActiveRegionEngine::locusDepths(Locus first, Locus end, std::vector<int>& out) {
  out.resize(end - first);
  // The coverage word carries more than the count, so the mask is needed to get a plain depth.
  for (size_t i = 0; i < out.size(); ++i) out[i] = int(locus.coverage[i] & LocusLikelihoods::kCountMask);
}

// Marks the loci of targets 0 to currentTarget with 1. With targets [100, 200) and [300, 400),
// currentTarget 0 and the range [150, 350), loci 150 to 199 get 1, while 300 to 349 stay 0 because
// their target comes later.
void ActiveRegionEngine::targetMask(Locus first, Locus last, std::vector<char>& mask) const {
  mask.assign(last - first, 0);
  if (currentTarget < 0) return;
  for (int k = 0; k <= currentTarget; ++k) {
    const auto& t = targets[size_t(k)];
    for (Locus l = std::max(t.first, first); l < std::min(t.second, last); ++l) mask[l - first] = 1;
  }
}

void ActiveRegionEngine::accumulateActivity(Locus first, Locus end, const std::vector<Read*>& reads) {
  // refBases starts at refStart, not at first, so the pointer is shifted. first must not lie
  // before refStart.
  locus.accumulateActivity(first, end, refBases.data() + (first - refStart), reads);
}

void ActiveRegionEngine::activityProbabilities(Locus first, Locus end, double* probability, int* extension) {
  locus.activityProbabilities(*this, first, end, refBases.data() + (first - refStart), probability, extension);
}

// Intersects [start, end) with each target and cuts the overlap into pieces of at most maxSize.
// Targets [100, 250) and [300, 400), the region [150, 350) and maxSize 60 give [150, 210), [210,
// 250) and [300, 350).
void ActiveRegionEngine::splitByTargets(const std::vector<std::pair<Locus, Locus>>& targets, Locus start, Locus end,
                                        Locus maxSize, std::vector<std::pair<Locus, Locus>>& out) {
  out.clear();
  // A size of 0 would leave p where it is and the inner loop would not end.
  if (maxSize == 0) maxSize = 1;
  for (const auto& t : targets) {
    const Locus o = std::max(start, t.first), h = std::min(end, t.second);
    if (o >= h) continue;
    for (Locus p = o; p < h;) {
      const Locus q = h - p > maxSize ? p + maxSize : h;
      out.emplace_back(p, q);
      p = q;
    }
  }
}

void ActiveRegionEngine::splitRegion(Locus start, Locus end, Locus maxSize,
                                     std::vector<std::pair<Locus, Locus>>& out) const {
  splitByTargets(targets, start, end, maxSize, out);
}

void ActiveRegionEngine::processRegions(bool flush) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("region");
  ResourceProfiler::Timer timer(counter);
  const Shard& shard = ctx->shard;
  unsigned s = 0, e = 0;
  std::vector<std::pair<Locus, Locus>> pieces;
  while (profile.popRegion(&s, &e, 50, unsigned(std::max(rp.maxRegionSize, 1)))) {
    splitRegion(s, e, Locus(std::max(rp.maxRegionSize, 1)), pieces);
    for (const auto& p : pieces) queueRegion(p.first, p.second);
  }
  // In gVCF mode the settled loci after the last region also need reference blocks. They travel as
  // a task with a gap and an empty R, which keeps them in order with the regions. With lastEnd
  // 1200, e 1500 and a shard end of 1400 the gap is [1200, 1400) and R is [1400, 1400).
  if (emitMode == VariantCallAlgo::kEmitGVCF) {
    const Locus t = e;
    if (lastEnd < t && lastEnd < shard.end) {
      RegionTask* task = newTask();
      const Locus to = std::min(shard.end, t);
      task->gap = Interval{shard.contig, lastEnd, to};
      task->R = task->W = task->K = task->E = Interval{shard.contig, to, to};
      task->gvcf = 1;
      task->baseFlags = variantKinds;
      lastStart = lastEnd = to;
      queue.push_back(task);
      ++queueLength;
    }
  }
  // Popping first means queuedReadsFrom sees just the tasks still waiting. The unique_ptr frees
  // the task even if calcRegion throws. regionStart only moves forward here, and not past reads
  // that a waiting task still needs.
  auto consume = [&](RegionTask* t) {
    queue.pop_front();
    --queueLength;
    std::unique_ptr<RegionTask> owned(t);
    calcRegion(t);
    const int64_t next = std::min(int64_t(t->R.end) - rp.regionExtension, queuedReadsFrom());
    regionStart = std::max(regionStart, Locus(std::max<int64_t>(0, next)));
  };
  // Takes what is ready without waiting. Tasks that are not async count as ready; the first
  // unfinished async task stops the loop, since later ones must not overtake it.
  while (!queue.empty()) {
    RegionTask* t = queue.front();
    if (t->async && t->claim->load() != RegionTask::kDone) break;
    waitTask(t);
    consume(t);
  }
  // The number of tasks that may stay queued. A flush allows none; a negative assembleQlen means
  // twice the worker count, so 4 workers allow 8, and no pool allows 0.
  size_t limit = 0;
  if (!flush) {
    if (rp.assembleQlen >= 0) limit = size_t(rp.assembleQlen);
    else limit = 2 * (ctx->pool ? ctx->pool->workers.size() : 0);
  }
  while (queueLength > limit) {
    RegionTask* t = queue.front();
    awaitFront(t);
    waitTask(t);
    consume(t);
  }
  // Nothing more to pop: no later region reaches before the profile's
  // settled end less the region extension, so the read window moves there
  // (never past the reads a queued piece still needs). Without this a
  // stretch with no active locus kept all its reads.
  if (e > 0) {
    const int64_t next = std::min(int64_t(e) - rp.regionExtension, queuedReadsFrom());
    if (next > int64_t(regionStart)) regionStart = Locus(next);
  }
}

// The lowest position a queued task still needs reads from, or INT64_MAX for an empty queue, so
// that the callers' min picks their other term. In gVCF mode a task with W.start 900, gap [500,
// 1000) and extension 100 gives 400.
int64_t ActiveRegionEngine::queuedReadsFrom() const {
  // A piece keeps the reads of its window; in gVCF mode the reference blocks
  // of its gap are made from reads fetched when it is consumed, over the gap
  // widened by the region extension (as calcInactive does).
  int64_t from = INT64_MAX;
  const int64_t x = std::max<int64_t>(rp.regionExtension, 0);
  for (const RegionTask* t : queue) {
    from = std::min<int64_t>(from, t->W.start);
    if (emitMode == VariantCallAlgo::kEmitGVCF && t->gap.start < t->gap.end)
      from = std::min<int64_t>(from, int64_t(t->gap.start) - x);
  }
  return from;
}

void ActiveRegionEngine::awaitFront(RegionTask* t) {
  if (!t->async) return;
  int queued = RegionTask::kQueued;
  // If no thread has started the front task, this one takes it over. Its state is still 0, so
  // calcRegion will assemble it.
  if (t->claim->compare_exchange_strong(queued, RegionTask::kClaimed)) {
    // Assembled when consumed; the queued run finds it claimed.
    t->async = false;
    return;
  }
  // Pieces handed to the pool only while a thread is idle have takers: this
  // thread then helps only with their sub-tasks, as a later piece's whole
  // assembly would hold it past the moment the front task is ready.
  const std::atomic<int>& claim = *t->claim;
  ctx->pool->help_until([&claim] { return claim.load() == RegionTask::kDone; }, rp.assembleWhenIdle);
}

// Returns once the pool's function has ended, then rethrows its failure on the consuming thread.
// The task is still in the queue at that moment, so the engine's destructor deletes it after a
// throw.
void ActiveRegionEngine::waitTask(RegionTask* t) {
  if (!t->async) return;
  if (t->future.valid()) t->future.wait();
  t->async = false;
  if (t->error) {
    std::exception_ptr e = t->error;
    t->error = nullptr;
    std::rethrow_exception(e);
  }
}

// Loads the bases and reads of [start, end), replacing refBases, refStart and refEnd. Reads are
// fetched up to refEnd only, and those without a sample column or below minMapQual are removed
// before regionReads sees the list.
void ActiveRegionEngine::fetchRegion(Locus start, Locus end, std::list<Read*>& reads) {
  static ResourceProfiler::Counter* refCounter = ResourceProfiler::counter("fetch_ref");
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch_region");
  int c = 0;
  {
    ResourceProfiler::Timer timer(refCounter);
    refBases.resize(end > start ? end - start : 0);
    if (end > start) {
      c = ctx->reference->getSequence(ctx->shard.contig, start, end, refBases.data());
      if (c < 0)
        throw RuntimeError(algo->name + ": failed to read the reference at " + ctx->shard.contig + ":" +
                           std::to_string(start + 1));
    }
    refBases.resize(size_t(c));
    // Anything but upper-case A, C, G or T becomes N, lower case included, so later stages meet
    // five letters only.
    for (char& b : refBases)
      if (b != 'A' && b != 'C' && b != 'G' && b != 'T') b = 'N';
    refStart = start;
    refEnd = start + Locus(c);
  }
  ResourceProfiler::Timer timer(fetchCounter);
  reads.clear();
  if (c <= 0 || !ctx->reads) return;
  fetchReads(start, refEnd, reads);
  for (auto it = reads.begin(); it != reads.end();) {
    if (sampleSlot(**it) < 0 || (*it)->mapq < rp.minMapQual) it = reads.erase(it);
    else ++it;
  }
  regionReads(reads);
}

void ActiveRegionEngine::buildClips(Locus start, Locus end, const std::list<Read*>& reads,
                                    std::vector<ReadClip>& out, int pairCap, std::vector<ReadClip>* mates) const {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("clip_region");
  ResourceProfiler::Timer timer(counter);
  out.clear();
  // Clamped before narrowing: unclamped, -1 would turn into 255 and 300 into 44.
  getReadClips(start, end, uint8_t(std::clamp(rp.minBaseQual, 0, 255)), reads, out, int(rp.readClipFlags));
  // Overlapping mates are handled in one of two ways: paired into mates when the caller passes a
  // cap of 0 or more and a list, otherwise linked within out if linkClipMates asks for it.
  if (pairCap >= 0 && mates) {
    mates->clear();
    pairOverlappingMates(out, reads, *mates, 20, pairCap, 20);
  } else if (rp.linkClipMates) {
    linkOverlappingMates(out, 20, 0, 255);
  }
  // Comes after the mate handling, so a clip dropped here has already taken part in it.
  if (rp.clipMinMapQual > 0)
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const ReadClip& c) { return int(c.read->mapq) < rp.clipMinMapQual; }),
              out.end());
}

// Strips what REF and all usable alternates share, moving pos along with the prefix. "GCACA" to
// "GCA" at 100 becomes "GCA" to "G", still at 100; "ACT" to "ACG" at 100 becomes "T" to "G" at
// 102. Returns false when the result is no variant. With no usable alternate left it returns true
// with alts empty and REF cut to one base.
bool ActiveRegionEngine::normalizeGivenAlleles(int64_t& pos, std::string& ref, std::vector<std::string>& alts) {
  auto unusable = [](const std::string& a) {
    if (a.empty() || a == "*" || a == ".") return true;
    for (char ch : a)
      if (!strchr("ACGTNacgtn", ch)) return true;  // symbolic codes and "<...>" too
    return false;
  };
  alts.erase(std::remove_if(alts.begin(), alts.end(), unusable), alts.end());
  if (alts.empty()) {
    if (ref.size() > 1) ref.resize(1);
    return true;
  }
  // Common suffix, then common prefix; every allele keeps a base.
  for (;;) {
    if (ref.size() <= 1) break;
    bool same = true;
    for (const std::string& a : alts)
      if (a.size() <= 1 || a.back() != ref.back()) same = false;
    if (!same) break;
    ref.pop_back();
    for (std::string& a : alts) a.pop_back();
  }
  for (;;) {
    if (ref.size() <= 1) break;
    bool same = true;
    for (const std::string& a : alts)
      if (a.size() <= 1 || a[0] != ref[0]) same = false;
    if (!same) break;
    ref.erase(0, 1);
    ++pos;
    for (std::string& a : alts) a.erase(0, 1);
  }
  std::vector<Allele> as;
  for (const std::string& a : alts) as.emplace_back(a.data(), int32_t(a.size()));
  return Allele::variantType(Allele(ref.data(), int32_t(ref.size())), as) != 0;
}

// Several alternates are normalized together, so a single one can still share a tail with REF. For
// an indel the shorter allele is cut to one base, provided the removed tails agree: "ATTG" and
// "ATG" become "AT" and "A". "ATTG" and "ACG" differ in the last two bases, so it returns false
// and changes neither. Equal lengths or a one-base allele pass unchanged.
bool ActiveRegionEngine::trimGivenAlt(std::string& ref, std::string& alt) {
  if (ref.size() <= 1 || alt.size() <= 1 || ref.size() == alt.size()) return true;
  const size_t k = std::min(ref.size(), alt.size()) - 1;
  if (ref.compare(ref.size() - k, k, alt, alt.size() - k, k) != 0) return false;
  ref.resize(ref.size() - k);
  alt.resize(alt.size() - k);
  return true;
}

void ActiveRegionEngine::loadGiven(RegionTask* t) {
  events.clear();
  givenCache->fetch(t->R.start, t->R.end, events);
  const Locus wEnd = t->W.end;
  std::vector<std::string> alts;
  for (const VCFCache::Event* ev : events) {
    if (ev->start < 0 || Locus(ev->start) < t->R.start || Locus(ev->start) >= t->R.end) continue;
    const char* filter = ev->column(VCFCache::Event::kFilter);
    if (!rp.givenRegionIncludeAll && strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
    std::string ref = ev->column(VCFCache::Event::kRef);
    // The comparison with the reference is made while ref still begins at ev->start; normalization
    // below may move pos. A symbolic REF is not compared.
    if (Locus(ev->start) >= t->W.start) {
      const size_t at = size_t(Locus(ev->start) - t->W.start);
      if (at < t->ref.size() && !ref.empty() && ref[0] != '<' &&
          !givenRefMatches(ev, t->ref.data() + at, t->ref.size() - at))
        continue;
    }
    alts.clear();
    const char* altText = ev->column(VCFCache::Event::kAlt);
    for (const char* a = altText;;) {
      const char* comma = strchr(a, ',');
      alts.emplace_back(a, comma ? size_t(comma - a) : strlen(a));
      if (!comma) break;
      a = comma + 1;
    }
    int64_t pos = ev->start;
    if (!normalizeGivenAlleles(pos, ref, alts)) continue;
    // No usable alternate: the site is still recorded, as an entry of one reference base without
    // an alternate.
    if (alts.empty()) {
      VarEntry v;
      v.refLen = 1;
      t->given[int32_t(pos)].push_back(v);
      continue;
    }
    // An allele whose REF runs past the window has no bases to be applied to: with W.end 500, a
    // 3-base REF at 498 would end at 501 and is skipped.
    if (Locus(pos) + ref.size() > wEnd) continue;
    for (const std::string& a : alts) {
      if (a == ref) continue;  // a copy of REF is no alternate
      std::string r = ref, alt = a;
      if (rp.givenAltTrim && !trimGivenAlt(r, alt)) continue;
      // v.alt below points into this string, so givenBases has to live as long as given and keep
      // its elements in place while it grows.
      t->givenBases.push_back(alt);
      for (char& ch : t->givenBases.back()) ch = char(toupper(static_cast<unsigned char>(ch)));
      VarEntry v;
      v.refLen = int32_t(r.size());
      v.alt = t->givenBases.back().data();
      v.altLen = int32_t(alt.size());
      t->given[int32_t(pos)].push_back(v);
    }
  }
}

void ActiveRegionEngine::queueRegion(Locus start, Locus end) {
  const Shard& shard = ctx->shard;
  if (end <= shard.start) return;
  // A region past the shard end is kept only as the direct continuation of one that began inside.
  // With a shard end of 2000 and a last region [1900, 2050), [2050, 2100) is queued but [2060,
  // 2100) is not. After [2050, 2100) nothing further is, as lastStart is now past the shard.
  if (start >= shard.end && !(lastStart < shard.end && lastStart < lastEnd && lastEnd >= start)) return;
  std::unique_ptr<RegionTask> t(newTask());
  const int64_t x = rp.regionExtension;
  // The loci between the previous region and this one, empty when the two touch. calcRegion turns
  // them into reference blocks in gVCF mode.
  t->gap = Interval{shard.contig, std::min(lastEnd, start), start};
  t->R = Interval{shard.contig, start, end};
  int64_t ws = std::max<int64_t>(0, int64_t(start) - x), we = std::min<int64_t>(contigLength(), int64_t(end) + x);
  if (we < ws) we = ws;
  t->W = Interval{shard.contig, Locus(ws), Locus(we)};
  t->K = t->E = t->R;
  t->gvcf = emitMode == VariantCallAlgo::kEmitGVCF;
  t->baseFlags = variantKinds;
  // Set before the early returns below, so a region dropped there still counts as the last one and
  // the next gap starts at its end.
  lastStart = start;
  lastEnd = end;
  // The three depth figures are read before advance moves the depth profile on past this region.
  t->depth = depthProfile.minWindowMean(start, end);
  t->medianDepth = depthProfile.median(start, end);
  t->meanQual = int(std::min<uint64_t>(depthProfile.ratio(start, end), INT32_MAX));
  depthProfile.advance(end);
  fetchRegion(t->W.start, t->W.end, t->reads);
  // The task takes over the bases that fetchRegion just read, leaving refBases without them;
  // calcRegion swaps them back in when the task is called.
  t->ref.swap(refBases);
  buildClips(t->W.start, t->W.end, t->reads, t->clips, rp.regionMateCap, &t->mateClips);
  if (rp.needClips && t->clips.empty()) return;
  if (givenCache) {
    loadGiven(t.get());
    if (rp.givenRequired && t->given.empty()) return;
  }
  prepareTask(t.get());
  // The pool runs the work of earlier pieces first.
  static std::atomic<uint64_t> nextOrder{0};
  // The counter is shared by all engines, so order numbers do not repeat between them. Relaxed
  // ordering suffices because the number publishes no other data.
  t->order = nextOrder.fetch_add(1, std::memory_order_relaxed);
  RegionTask* task = t.release();
  // A debug region is assembled where it is called, under one hold of the
  // debug mutex.
  if (rp.assembleQlen != 0 && ctx->pool && ctx->pool->workers.size() >= 2 &&
      debugLevel(task->W.start, task->W.end) <= 0 && (!rp.assembleWhenIdle || ctx->pool->idle_takers() > 0)) {
    // From here on a pool thread may work on the task while this thread refills the engine's
    // scratch for the next region, so assembleTask has to take its input from the task.
    task->async = true;
    // Shared ownership lets the queued function still test the claim after the task itself has
    // been taken over, consumed and deleted.
    task->claim = std::make_shared<std::atomic<int>>(RegionTask::kQueued);
    thread_coop* pool = ctx->pool;
    thread_coop::OrderScope scope(task->order);
    task->future = pool->submit([this, task, pool, claim = task->claim] {
      int queued = RegionTask::kQueued;
      if (!claim->compare_exchange_strong(queued, RegionTask::kClaimed)) return;
      // A failure is kept in the task for waitTask to rethrow. kDone is stored in that case too,
      // or awaitFront would wait for ever.
      try {
        assembleTask(task);
      } catch (...) {
        task->error = std::current_exception();
      }
      // The store precedes the wake, so a thread woken in awaitFront finds its condition already
      // true.
      claim->store(RegionTask::kDone);
      pool->wake();
    });
  }
  queue.push_back(task);
  ++queueLength;
}

void ActiveRegionEngine::referenceModel(Locus from, Locus to, Locus origin, Locus windowEnd,
                                        const std::vector<ReadClip>& clips) {
  if (to <= from) return;
  // The bases pointer is formed from origin, which must therefore lie inside the fetched window.
  // prepareLoci must have run for loci counted from origin.
  ASM_CHECK(origin >= refStart);
  windowEnd = std::min(windowEnd, refEnd);
  locus.accumulateReference(from, to, origin, windowEnd, refBases.data() + (origin - refStart), clips, 6, 10,
                            rp.refModelMask);
}

void ActiveRegionEngine::addReferenceConfidence(Locus from, Locus to, Locus origin) {
  if (to <= from) return;
  // Two offsets are in play: bases count from refStart, locus tables from origin. With refStart
  // 900, origin 1000 and from 1010 they are 110 and 10. origin has to be the one given to
  // referenceModel just before.
  ASM_CHECK(from >= origin && from >= refStart && to <= refEnd);
  addRefConfidence(from, to, refBases.data() + (from - refStart),
                   reinterpret_cast<const int*>(locus.coverage + (from - origin)), locus.likelihoods(0, from - origin),
                   rp.ploidy);
}

// Makes the reference evidence for [a, b) directly from freshly fetched reads, without assembly.
// It overwrites refBases, so a caller must not expect its own bases there afterwards.
void ActiveRegionEngine::calcInactive(Locus a, Locus b) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("calc_inactive");
  if (b <= a) return;
  const int64_t x = rp.regionExtension;
  int64_t ws = std::max<int64_t>(0, int64_t(a) - x), we = std::min<int64_t>(contigLength(), int64_t(b) + x);
  if (x <= 0) {
    ws = std::min<int64_t>(int64_t(a) - x, b);
    we = std::max<int64_t>(int64_t(b) + x, ws);
  }
  std::list<Read*> reads;
  fetchRegion(Locus(ws), Locus(we), reads);
  std::vector<ReadClip> clips;
  buildClips(Locus(ws), Locus(we), reads, clips);
  const int level = debugLevel(Locus(ws), Locus(we));
  std::unique_lock<std::recursive_mutex> lock;
  // The lock is held until the function returns, so the lines of this stretch are not mixed with
  // those of other holders.
  if (level >= 1) {
    lock = vdzdebug::lock(ctx->pool);
    fprintf(stderr, "@%s:%u-%u ", ctx->shard.contig, a + 1, b);
    fprintf(stderr, "%s:%u-%u\n", ctx->shard.contig, unsigned(ws) + 1, unsigned(we));
    if (level & 2) {
      std::vector<char> buf;
      for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        buf.resize(size_t(c.eoff - c.soff + c.lpad + c.rpad) + 1);
        const char* bases = Read::clipGetBases(buf.data(), c);
        fprintf(stderr, "R%d\t%s\t%u\t%.*s", int(i), c.read->name, c.sloc + 1, c.eoff - c.soff + c.lpad + c.rpad,
                bases);
        if (c.read->quals) {
          std::vector<uint8_t> q(size_t(c.eoff - c.soff + c.lpad + c.rpad) + 1);
          const uint8_t* qs = Read::clipGetQuals(q.data(), c);
          fputc('\t', stderr);
          // Adding 33 gives the printable FASTQ character: quality 30 prints as '?'.
          for (int k = 0; k < c.eoff - c.soff + c.lpad + c.rpad; ++k) fputc(qs[k] + 33, stderr);
        }
        fputc('\n', stderr);
      }
    }
  }
  ResourceProfiler::Timer timer(counter);
  // The reference ended before a, so there is nothing to model; a shorter shortfall is handled by
  // stopping at refEnd.
  if (refEnd <= a) return;
  locus.prepareLoci(b - a, rp.ploidy);
  referenceModel(a, std::min(b, refEnd), a, Locus(we), clips);
  addReferenceConfidence(a, std::min(b, refEnd), a);
}

void ActiveRegionEngine::calcRegion(RegionTask* task) {
  static ResourceProfiler::Counter* inactiveCounter = ResourceProfiler::counter("calc_inactive");
  static ResourceProfiler::Counter* dbCounter = ResourceProfiler::counter("fetch_db");
  static ResourceProfiler::Counter* regionCounter = ResourceProfiler::counter("calc_region");
  // Pool work of this piece goes before that of the pieces queued after it.
  thread_coop::OrderScope scope(task->order);
  // The gap lies before R, so its records are made first to keep the output in position order.
  if (emitMode == VariantCallAlgo::kEmitGVCF && task->gap.start < task->gap.end) {
    std::vector<std::pair<Locus, Locus>> pieces;
    splitRegion(task->gap.start, task->gap.end, Locus(std::max(rp.maxRegionSize, 1)), pieces);
    for (const auto& p : pieces) calcInactive(p.first, p.second);
  }
  std::unique_lock<std::recursive_mutex> debugLock;
  if (task->R.start < task->R.end && debugLevel(task->W.start, task->W.end) > 0) debugLock = vdzdebug::lock(ctx->pool);
  // A task assembled on the pool arrives with state 1. Any other, including one taken over in
  // awaitFront, is assembled here.
  if (task->state == 0) assembleTask(task);
  ASM_CHECK(task->state == 1);
  task->state = 2;
  taskAssembled(task);
  // A gap-only task ends here; its blocks were made above.
  if (task->R.start >= task->R.end) return;
  // Must follow the gap work, because calcInactive overwrites refBases with its own window.
  refBases.swap(task->ref);
  refStart = task->W.start;
  refEnd = task->W.start + Locus(refBases.size());
  // Assembly gave no haplotypes, so there is nothing to call: R gets reference confidence from the
  // task's clips in gVCF mode and no output otherwise.
  if (task->haps.empty()) {
    if (emitMode == VariantCallAlgo::kEmitGVCF) {
      ResourceProfiler::Timer timer(inactiveCounter);
      locus.prepareLoci(task->R.end - task->R.start, rp.ploidy);
      referenceModel(task->R.start, task->R.end, task->R.start, task->W.end, task->clips);
      addReferenceConfidence(task->R.start, task->R.end, task->R.start);
    }
    return;
  }
  if (dbsnpCache) {
    ResourceProfiler::Timer timer(dbCounter);
    dbsnpCache->advance(task->K.start, task->K.end);
    knownVariants.clear();
    dbsnpCache->fetch(task->K.start, task->K.end, knownVariants);
  }
  ResourceProfiler::Timer timer(regionCounter);
  callRegion(task);
}

// Finishing the profile first lets the last open region be popped; the flush then empties the
// queue before the base class completes the result.
Algo::Result* ActiveRegionEngine::done() {
  profile.finish(ctx->shard.end);
  processRegions(true);
  return VariantCallAlgo::Engine::done();
}

void ActiveRegionEngine::writeRecord(VariantContext& r) {
  if (!buffering) {
    VariantCallAlgo::Engine::writeRecord(r);
    return;
  }
  // A reference block is a record whose sole alternate is NON_REF, compared by its bases.
  const bool block = !r.alts.empty() && r.alts[0].length == Allele::NON_REF.length &&
                     memcmp(r.alts[0].bases, Allele::NON_REF.bases, size_t(Allele::NON_REF.length)) == 0 &&
                     r.alts.size() == 1;
  // With nothing buffered ahead of it a block can go straight out. Once a record is waiting,
  // blocks queue behind it so that the order holds.
  if (block && recordBuffer.empty()) {
    VariantCallAlgo::Engine::writeRecord(r);
    return;
  }
  recordBuffer.push_back(r);
  // The copy keeps its own allele bases: the caller's buffers move on.
  VariantContext& copy = recordBuffer.back();
  // The record points into bufferedBases, which must keep its strings in place until the buffered
  // records are written.
  auto keep = [&](Allele& a) {
    if (a.length <= 0) return;
    bufferedBases.emplace_back(a.bases, size_t(a.length));
    a.bases = bufferedBases.back().data();
  };
  keep(copy.ref);
  // Alternates that point at the shared NON_REF bases keep that pointer, as those do not belong to
  // the caller's buffers.
  if (!block)
    for (Allele& a : copy.alts)
      if (!(a.length == Allele::NON_REF.length && a.bases == Allele::NON_REF.bases)) keep(a);
}
