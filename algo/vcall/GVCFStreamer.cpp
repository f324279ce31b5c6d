/*
 * Turns the shards of a run into windows that are loaded, called and written as a pipeline. A
 * StreamEngine only collects step boundaries; merge hands them to Streamer::submit, which loads a
 * window on the I/O pool, where scan marks its positions, and submitLoading passes it to a handler
 * thread for callWindow. Handlers keep finished records as text in the task, and flushFront writes
 * tasks in queue order, so output stays sorted whichever window finishes first. StreamAdmission
 * limits the shards between done and submit. The Streamer's window positions and queue have no
 * lock, so calls of submit and finish must not overlap.
 */
#include "algo/vcall/GVCFStreamer.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>

#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/fahandle.h"
#include "readdata/interval.h"
#include "readdata/vcf/vcfwriter.h"

namespace {

bool isNoCoor(const char* contig) { return contig && strcmp(contig, "NO_COOR") == 0; }

void atomicMin(std::atomic<uint32_t>& a, uint32_t v) {
  uint32_t cur = a.load();
  // A failed exchange reloads cur, so the loop also ends when another thread has already stored a
  // value as small as v.
  while (v < cur && !a.compare_exchange_weak(cur, v)) {
  }
}

void atomicMax(std::atomic<uint32_t>& a, uint32_t v) {
  uint32_t cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}

// Waits for every future in order and rethrows the first stored exception.
void waitAll(std::vector<std::future<void>>& futures) {
  // All futures are waited for before anything is thrown, so no job still uses the task when the
  // exception leaves.
  std::exception_ptr first;
  for (std::future<void>& f : futures) {
    if (!f.valid()) continue;
    f.wait();
    try {
      f.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  futures.clear();
  if (first) std::rethrow_exception(first);
}

// A record that began before the window counts as reference here whatever its ALT, so it never
// marks a variant start at the window's first position.
bool isRefRecord(const VCFCache::Event* e, uint32_t windowStart) {
  if (e->first() < windowStart) return true;
  return strcmp(e->column(VCFCache::Event::kAlt), "<NON_REF>") == 0;
}

}  // namespace

// ---------------------------------------------------------------- admission

int64_t StreamAdmission::admit(int32_t serial) {
  std::unique_lock<std::mutex> lk(mutex_);
  // A shard whose turn has come also waits for a free place; serials below next_ pass at once,
  // even when the limit is reached.
  cond_.wait(lk, [&] { return serial < next_ || (serial == next_ && pending_ < kMaxPending); });
  if (serial == next_) {
    ++next_;
    // Moving next_ may be what the following serial waits for, so every waiter has to check again.
    cond_.notify_all();
  }
  ++pending_;
  return admitted_++;
}

void StreamAdmission::release() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (pending_ > 0) --pending_;
  // Waiters are held back by the limit only while pending_ is at or above it, so the step to one
  // below is the only one that must wake them.
  if (pending_ == kMaxPending - 1) cond_.notify_all();
}

int32_t StreamAdmission::pending() {
  std::lock_guard<std::mutex> lk(mutex_);
  return pending_;
}

// ---------------------------------------------------------------- task

void GVCFtyper::StreamTask::release() {
  // A null contig marks the task as holding no window. The vectors are cleared rather than freed,
  // so a recycled task keeps their capacity.
  contig = nullptr;
  dbsnp.clear();
  for (auto& v : inputs) v.clear();
  lines.clear();
  futures.clear();
  busy.store(0);
}

// ---------------------------------------------------------------- stream engine

GVCFtyper::StreamEngine::StreamEngine(const AlgoContext& ctx, GVCFtyper& algo, Streamer& streamer)
    : Algo::Engine(ctx, &algo), streamer_(streamer) {}

void GVCFtyper::StreamEngine::exec(Locus start, Locus end) {
  if (steps_.empty()) {
    // Reserves one entry per boundary: a region of 1000 in steps of 100 gives 1099 / 100 + 1 = 11,
    // the start and ten ends.
    if (end > start) steps_.reserve((regionEnd - regionStart + (end - start) - 1) / (end - start) + 1);
    steps_.push_back(start);
  }
  steps_.push_back(end);
  regionStart = end;
}

// Blocks the calling thread in admit until the shard's turn; submit gives the place back. NO_COOR
// shards take no place and are not submitted. The swap leaves steps_ empty, which is how exec
// recognizes the first step of a shard.
Algo::Result* GVCFtyper::StreamEngine::done() {
  auto* r = new StreamResult;
  if (isNoCoor(ctx->shard.contig))
    r->noCoor = true;
  else
    streamer_.admission.admit(ctx->shard.serial);
  r->steps.swap(steps_);
  steps_.clear();
  return r;
}

// ---------------------------------------------------------------- handler

GVCFtyper::StreamHandler::StreamHandler(Streamer& streamer, std::unique_ptr<AlgoContext> ctx)
    : GVCFtyper::Engine(*ctx, streamer.algo_), streamer_(streamer), ownCtx_(std::move(ctx)) {
  if (ownCtx_->reference) {
    // Each handler reads the reference through a handle of its own, because handlers run at the
    // same time.
    reference_ = std::make_unique<FAHandle>(*ownCtx_->reference);
    ownCtx_->reference = reference_.get();
  }
  const size_t n = streamer.algo_.inputs.size();
  records_.resize(n);
  active_.resize(n);
  cursor_.resize(n);
  replayCaches_.resize(n);
  replayEvents_.resize(n);
}

// Processes the sites of variant records that begin before the window and reach into it, ahead of
// the window's own positions. callWindow asks for this only at the start of a stretch, where no
// preceding window has handled them.
void GVCFtyper::StreamHandler::replayStart(StreamTask& task) {
  const Locus s0 = task.start;
  if (s0 == 0) return;
  std::vector<Locus> starts;
  InputRecord probe;
  for (const auto& ev : task.inputs)
    for (const VCFCache::Event* e : ev) {
      // Ends are exclusive: for a window starting at 1000, a record over [990, 1005) is kept and
      // one over [990, 1000) is not.
      if (e->start < 0 || e->first() >= s0 || e->last() <= s0) continue;
      probe.set(e);
      if (!probe.isRefBlock()) starts.push_back(e->first());
    }
  probe.set(nullptr);
  if (starts.empty()) return;
  std::sort(starts.begin(), starts.end());
  // Several inputs may have a record at the same position, but the site is processed once for all
  // of them.
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  const Locus first = starts.front();
  Locus s = first, e = s0;
  fetchReferenceWindow(ownCtx_->reference, task.contig, s, e, refBases, refStart, refEnd);
  if (!refBases.empty()) {
    const size_t n = records_.size();
    for (size_t i = 0; i < n; ++i) {
      // Replay uses its own copies of the caches, since I/O jobs for later windows may be
      // advancing the shared ones meanwhile.
      if (!replayCaches_[i]) replayCaches_[i] = std::make_unique<VCFCache>(*streamer_.algo_.caches[i]);
      VCFCache& c = *replayCaches_[i];
      c.setContig(task.contig);
      c.advance(first, s0);
      replayEvents_[i].clear();
      c.fetch(first, s0, replayEvents_[i]);
    }
    for (Locus q : starts) {
      for (size_t i = 0; i < n; ++i) {
        const VCFCache::Event* e = replayEvent(replayEvents_[i], q);
        records_[i].set(joinSplitRecords(i, replayEvents_[i], e));
      }
      processSite(task.contig, static_cast<int>(q), records_, true);
    }
    for (InputRecord& r : records_) r.set(nullptr);
  }
  // The fetch above replaced the reference window; the positions that follow need the task's own
  // again.
  refStart = task.refStart;
  refEnd = task.refEnd;
  refBases = task.refBases;
}

GVCFtyper::StreamHandler::~StreamHandler() = default;

void GVCFtyper::StreamHandler::exec(Locus, Locus) {
  // Handlers are driven through callWindow, so the inherited step entry point must not be reached.
  fprintf(stderr, "GVCFtyper: internal assertion failed: 0\n");
  abort();
}

void GVCFtyper::StreamHandler::writeRecord(VariantContext& r) {
  // Records are formatted here on the handler's thread and written later by flush; outside
  // callWindow lines_ is null and a record is dropped.
  if (!lines_) return;
  r.write(&buffer_, *samples);
  lines_->push_back({r.pos, r.end, std::string(buffer_.data, static_cast<size_t>(buffer_.length))});
  buffer_.resize(0);
  buffer_.seek(0, SEEK_SET);
}

void GVCFtyper::StreamHandler::callWindow(StreamTask& task) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("call");
  ResourceProfiler::Timer timer(counter);
  const Streamer& s = streamer_;
  const Locus lo = task.lo.load(), hi = task.hi.load();
  if (s.hasIntervals_) {
    auto it = s.intervals_.find(task.contig);
    if (it == s.intervals_.end()) return;
    // Positions outside every interval take no part.
    Locus p = lo;
    // Relies on the intervals being sorted and disjoint, as the constructor leaves them. With lo
    // 100, hi 200 and one interval [120, 150), the flags of 100 to 119 and 150 to 199 become 0.
    for (const auto& [b, e] : it->second) {
      if (e <= p) continue;
      if (b >= hi) break;
      for (Locus q = p; q < std::min(b, hi); ++q) task.flags[q - task.start] = 0;
      p = std::max(p, e);
      if (p >= hi) break;
    }
    for (Locus q = p; q < hi; ++q) task.flags[q - task.start] = 0;
  }
  ownCtx_->shard.contig = task.contig;
  ownCtx_->shard.start = task.start;
  ownCtx_->shard.end = task.end;
  refStart = task.refStart;
  refEnd = task.refEnd;
  refBases = task.refBases;
  knownVariants = task.dbsnp;
  lines_ = &task.lines;
  const size_t n = records_.size();
  for (size_t i = 0; i < n; ++i) {
    records_[i].set(nullptr);
    active_[i].clear();
    cursor_[i] = 0;
  }
  const bool variantOnly = s.variantOnly_;
  // Runs on exceptions too: the handler serves further windows, and must not keep pointers into a
  // task that is recycled or its events.
  struct Reset {
    StreamHandler& h;
    ~Reset() {
      h.lines_ = nullptr;
      h.clearDeletions();
      for (InputRecord& r : h.records_) r.set(nullptr);
    }
  } reset{*this};
  if (task.replay) replayStart(task);
  for (Locus k = lo; k < hi; ++k) {
    const uint8_t f = task.flags[k - task.start];
    // Variant-only output visits just the flagged variant starts; otherwise any flagged position
    // is visited, and positions without flags cost no event lookup.
    if (!(f & StreamTask::kVariantStart) && (f == 0 || variantOnly)) continue;
    bool anyStart = false, anyCover = false;
    for (size_t i = 0; i < n; ++i) {
      bool starts;
      const VCFCache::Event* chosen = advanceEvent(active_[i], task.inputs[i], cursor_[i], k, starts);
      anyStart |= starts;
      if (chosen) anyCover = true;
      records_[i].set(joinSplitRecords(i, active_[i], chosen));
    }
    if (!anyCover || (!anyStart && variantOnly)) continue;
    processSite(task.contig, static_cast<int>(k), records_);
  }
}

// ---------------------------------------------------------------- streamer

GVCFtyper::Streamer::Streamer(const AlgoContext& ctx, GVCFtyper& algo) : ctx_(ctx), algo_(algo) {
  thread_coop* shared = ctx.pool;
  const int32_t workers = shared ? static_cast<int32_t>(shared->workers.size()) : 1;
  if (algo.io_qdepth < 1) algo.io_qdepth = std::max(workers, 1);
  if (algo.io_winsize < 1) algo.io_winsize = 1000000;
  if (algo.io_minskip < 1) algo.io_minskip = 2000;
  qdepth_ = algo.io_qdepth;
  winsize_ = algo.io_winsize;
  minskip_ = algo.io_minskip;
  variantOnly_ = algo.emitMode == VariantCallAlgo::kEmitVariant;
  if (ctx.intervals) {
    IntervalMap m;
    ctx.intervals->getIntervals(m);
    for (auto& [name, list] : m) {
      auto& out = intervals_[name];
      for (const Interval& iv : list) out.emplace_back(iv.start, iv.end);
      std::sort(out.begin(), out.end());
      // Overlapping or touching intervals as one.
      std::vector<std::pair<Locus, Locus>> merged;
      for (const auto& iv : out) {
        // Sorted order makes comparing with the last merged interval enough: [10, 20), [20, 30),
        // [25, 40) become [10, 40).
        if (!merged.empty() && iv.first <= merged.back().second)
          merged.back().second = std::max(merged.back().second, iv.second);
        else
          merged.push_back(iv);
      }
      out.swap(merged);
    }
    hasIntervals_ = true;
  }
  // The writer and the caches are taken over for the Streamer's lifetime; the destructor puts them
  // back.
  writer_ = algo.writer;
  algo.writer = nullptr;
  dbsnp_ = algo.dbsnpCache;
  algo.dbsnpCache = nullptr;
  given_ = algo.givenCache;
  algo.givenCache = nullptr;

  const int32_t handlerCount = std::max(workers, 1);
  // callWindow's handler is picked by the index of the pool thread, so this pool needs exactly one
  // thread per handler.
  handlerPool_ = std::make_unique<thread_coop>();
  for (int32_t k = 0; k < handlerCount; ++k) {
    auto hctx = std::make_unique<AlgoContext>(ctx);
    handlers_.push_back(std::make_unique<StreamHandler>(*this, std::move(hctx)));
    handlerPool_->start([] {});
  }
  // More I/O threads than inputs would be idle: 8 threads for 3 inputs become 3, and there is
  // always at least one.
  ioThreads_ = std::max<int32_t>(1, std::min<int32_t>(algo.io_threads, static_cast<int32_t>(algo.inputs.size())));
  ioPool_ = std::make_unique<thread_coop>();
  for (int32_t k = 0; k < ioThreads_; ++k) ioPool_->start([] {});
  if (writer_) writer_->setThreadCoop(ioPool_.get());
}

GVCFtyper::Streamer::~Streamer() {
  // Windows still queued after a failure are not written.
  if (loading_) waitAllQuietly(loading_->futures);
  for (auto& t : queue_) waitAllQuietly(t->futures);
  handlerPool_->join();
  handlers_.clear();
  if (writer_) {
    try {
      writer_->setThreadCoop(nullptr);
    } catch (const std::exception&) {
    }
  }
  ioPool_->join();
  algo_.writer = writer_;
  algo_.dbsnpCache = dbsnp_;
  algo_.givenCache = given_;
  queue_.clear();
  loading_.reset();
  free_.clear();
  handlerPool_.reset();
  ioPool_.reset();
}

// Unlike waitAll this never calls get, so stored exceptions are dropped and none can escape from
// the destructor.
void GVCFtyper::Streamer::waitAllQuietly(std::vector<std::future<void>>& futures) {
  for (std::future<void>& f : futures)
    if (f.valid()) f.wait();
  futures.clear();
}

std::unique_ptr<GVCFtyper::StreamTask> GVCFtyper::Streamer::takeTask() {
  if (free_.empty()) return std::make_unique<StreamTask>();
  std::unique_ptr<StreamTask> t = std::move(free_.back());
  free_.pop_back();
  return t;
}

void GVCFtyper::Streamer::flush(StreamTask& task) {
  // Waits for the window's calling job and rethrows its exception before any of its lines is
  // written.
  waitAll(task.futures);
  for (const StreamTask::Line& l : task.lines) {
    if (!writer_->appendRecord(l.text.data(), l.text.size(), l.start, l.end))
      throw RuntimeError(algo_.name + ": failed to write to output file " + algo_.output + ", " +
                         writer_->fp->error_text());
  }
}

void GVCFtyper::Streamer::flushFront() {
  std::unique_ptr<StreamTask> t = std::move(queue_.front());
  queue_.pop_front();
  flush(*t);
  t->release();
  free_.push_back(std::move(t));
}

void GVCFtyper::Streamer::scan(StreamTask& task, size_t input) const {
  // Starts from an empty range. Record ends are not clipped, so hi may pass the window's end,
  // which tells submitLoading that a record continues.
  uint32_t m = task.end, M = task.start;
  uint8_t* flags = task.flags.data();
  for (const VCFCache::Event* e : task.inputs[input]) {
    if (e->last() <= task.start) continue;
    // Ending the loop here relies on the events being ordered by their first position.
    if (e->first() >= task.end) break;
    const uint32_t b = std::max(e->first(), task.start), f = std::min(e->last(), task.end);
    if (isRefRecord(e, task.start)) {
      if (variantOnly_) continue;
      for (uint32_t p = b; p < f; ++p) __atomic_fetch_or(&flags[p - task.start], StreamTask::kReference, __ATOMIC_RELAXED);
    } else {
      // Inputs are scanned in parallel and share the flag bytes, hence the atomic OR; relaxed
      // order is enough because submitLoading waits for these jobs before the flags are read. A
      // variant over [150, 153) marks 150 as start and 151 and 152 as inside.
      __atomic_fetch_or(&flags[b - task.start], StreamTask::kVariantStart, __ATOMIC_RELAXED);
      for (uint32_t p = b + 1; p < f; ++p)
        __atomic_fetch_or(&flags[p - task.start], StreamTask::kInVariant, __ATOMIC_RELAXED);
    }
    m = std::min(m, e->first());
    M = std::max(M, e->last());
  }
  atomicMin(task.lo, m);
  atomicMax(task.hi, M);
}

void GVCFtyper::Streamer::load(Locus end) {
  if (!loading_) loading_ = takeTask();
  StreamTask& t = *loading_;
  t.contig = contig_;
  Locus start = loaded_;
  GVCFtyper::Engine::fetchReferenceWindow(ctx_.reference, contig_, start, end, t.refBases, t.refStart, t.refEnd);
  // Nothing to load: the task goes back to the free list and loading_ becomes null, which callers
  // test before submitting.
  if (t.refBases.empty() || start >= end) {
    t.release();
    free_.push_back(std::move(loading_));
    return;
  }
  t.start = start;
  t.end = end;
  t.lo.store(end);
  t.hi.store(start);
  t.busy.store(0);
  t.replay = start == stretch_;
  limit_ = covered_;
  // Windows that are done or far behind are written first.
  while (!queue_.empty()) {
    StreamTask& front = *queue_.front();
    // The sum is made in 64 bits so that it cannot wrap. With a window size of 1000000, a busy
    // front at 500000 is waited for once end passes 1500000.
    if (front.busy.load() && uint64_t{front.start} + static_cast<uint64_t>(winsize_) >= end) break;
    flushFront();
  }
  // Queued windows still hold event pointers, so the caches are advanced only to the start of the
  // oldest one.
  const Locus oldest = queue_.empty() ? start : queue_.front()->start;
  t.flags.assign(end - start, 0);
  t.dbsnp.clear();
  t.inputs.resize(algo_.caches.size());
  for (auto& v : t.inputs) v.clear();
  if (dbsnp_) {
    t.futures.push_back(ioPool_->submit([this, &t, oldest, end] {
      static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_db");
      ResourceProfiler::Timer timer(counter);
      dbsnp_->advance(oldest, end);
      dbsnp_->fetch(t.start, end, t.dbsnp);
    }));
  }
  const size_t n = algo_.caches.size();
  // Rounded up: 10 inputs on 4 threads give batches of 3, 3, 3 and 1. Each cache belongs to one
  // batch, so no two jobs of a window touch the same one.
  const size_t batch = (n + static_cast<size_t>(ioThreads_) - 1) / static_cast<size_t>(ioThreads_);
  for (size_t from = 0; from < n; from += batch) {
    const size_t to = std::min(n, from + batch);
    t.futures.push_back(ioPool_->submit([this, &t, oldest, end, from, to] {
      static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_vc");
      ResourceProfiler::Timer timer(counter);
      for (size_t i = from; i < to; ++i) {
        VCFCache& c = *algo_.caches[i];
        c.advance(oldest, end);
        c.fetch(t.start, end, t.inputs[i]);
        scan(t, i);
      }
    }));
  }
  while (!queue_.empty()) {
    // Finished windows are written at once; a busy one is waited for only when more than qdepth_
    // are queued.
    if (queue_.front()->busy.load() && queue_.size() <= static_cast<size_t>(qdepth_)) break;
    flushFront();
  }
}

void GVCFtyper::Streamer::submitLoading() {
  StreamTask& t = *loading_;
  waitAll(t.futures);
  loaded_ = target_ = t.end;
  if (t.lo.load() < t.start) t.lo.store(t.start);
  if (t.end == t.refEnd && t.hi.load() > t.end) t.hi.store(t.end);
  if (t.hi.load() > t.end) {
    // A record passes the end, so the window is cut before the last position not inside a variant
    // and the rest is left to the next one. For [100, 200) with a deletion over [195, 210),
    // loaded_ and hi become 195 and target_ 210. If every position is inside a variant, the window
    // keeps its full length.
    target_ = t.hi.load();
    Locus p = t.end;
    for (Locus q = t.end; q > t.start; --q)
      if (!(t.flags[q - 1 - t.start] & StreamTask::kInVariant)) {
        p = q - 1;
        break;
      }
    loaded_ = p;
    t.hi.store(p);
  }
  // Positions past the last step handed in belong to no shard.
  if (t.hi.load() > limit_) t.hi.store(std::max(limit_, t.lo.load()));
  if (t.lo.load() < t.hi.load()) {
    // Set before the job is queued; otherwise the window could look finished before its call has
    // begun.
    t.busy.store(1);
    StreamTask* raw = &t;
    queue_.push_back(std::move(loading_));
    raw->futures.push_back(handlerPool_->submit([this, raw] {
      struct Done {
        StreamTask* t;
        // Cleared even when the call throws; the exception stays in the future until flush.
        ~Done() { t->busy.store(0, std::memory_order_seq_cst); }
      } done{raw};
      const int k = thread_coop::thread_index();
      handlers_[static_cast<size_t>(k)]->callWindow(*raw);
    }));
  } else {
    t.release();
    free_.push_back(std::move(loading_));
  }
}

void GVCFtyper::Streamer::drainContig() {
  if (!contig_) return;
  if (loading_ && loading_->contig) submitLoading();
  // Loads what a record reaching past the last window still needs, and stops when the reference
  // yields nothing more.
  while (loaded_ < target_) {
    load(target_);
    if (loading_ && loading_->contig) submitLoading();
    else break;
  }
  while (!queue_.empty()) flushFront();
  if (writer_->fp->flush() != 0 || writer_->fp->error())
    throw RuntimeError(algo_.name + ": failed to write to output file " + algo_.output + ", " +
                       writer_->fp->error_text());
  writer_->finishContig();
  contig_ = nullptr;
}

void GVCFtyper::Streamer::submit(const Shard& shard, const std::vector<unsigned int>& steps) {
  if (isNoCoor(shard.contig)) return;
  admission.release();
  if (loading_ && loading_->contig) submitLoading();
  if (!contig_ || strcmp(contig_, shard.contig) != 0) {
    drainContig();
    contig_ = shard.contig;
    loaded_ = target_ = covered_ = stretch_ = shard.start;
    // The old contig is drained by now, so no job or queued window depends on the caches when they
    // switch.
    for (auto& c : algo_.caches) c->setContig(contig_);
    if (dbsnp_) dbsnp_->setContig(contig_);
    writer_->beginContig(contig_);
  }
  if (steps.empty()) return;
  // The shard starts beyond everything reached so far: the remainder is loaded first, then a new
  // stretch begins. If the gap is larger than minskip_, the queue is written out so that the
  // caches need not span it.
  if (target_ < steps[0]) {
    assert(steps[0] == shard.start && "steps[0] == shard.start");
    if (loaded_ < target_) {
      load(target_);
      if (loading_ && loading_->contig) submitLoading();
    }
    if (uint64_t{target_} + static_cast<uint64_t>(minskip_) < shard.start)
      while (!queue_.empty()) flushFront();
    loaded_ = target_ = stretch_ = shard.start;
  }
  covered_ = std::max(covered_, steps.back());
  for (size_t k = 1; k < steps.size(); ++k) {
    const Locus b = steps[k];
    if (loading_ && loading_->contig) submitLoading();
    // This boundary lies within the reach of a record from the last window, so it is skipped. With
    // loaded_ 195 and target_ 210, a step at 200 is passed over and one at 300 loads [195, 300).
    if (b < target_) continue;
    load(b);
  }
}

void GVCFtyper::Streamer::finish() { drainContig(); }

// ---------------------------------------------------------------- algorithm hooks

void GVCFtyper::StreamerDeleter::operator()(Streamer* s) const { delete s; }

void GVCFtyper::startStreamer() { streamer.reset(new Streamer(*ctx, *this)); }

Algo::Engine* GVCFtyper::newStreamEngine(const AlgoContext& c) { return new StreamEngine(c, *this, *streamer); }

void GVCFtyper::merge(const Shard& shard, Algo::Result* result) {
  if (!streamer) {
    VariantCallAlgo::merge(shard, result);
    return;
  }
  if (!result) return;
  // Takes ownership, so the result is deleted on every path, including when submit throws.
  std::unique_ptr<Algo::Result> owned(result);
  if (auto* r = dynamic_cast<StreamResult*>(result)) {
    if (!r->noCoor) streamer->submit(shard, r->steps);
  }
}

void GVCFtyper::done() {
  if (streamer) {
    // Remaining windows are written first; destroying the streamer then returns the writer and
    // caches before the base class finishes.
    streamer->finish();
    streamer.reset();
  }
  VariantCallAlgo::done();
}
