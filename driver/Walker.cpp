#include "driver/Walker.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "base/allocator.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/exitcleanup.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "driver/DriverOptions.h"
#include "driver/Sharder.h"
#include "readdata/ReadCache.h"
#include "readdata/cram/cram.h"
#include "readdata/fahandle.h"

namespace {

bool isNoCoor(const char* contig) { return contig && strcmp(contig, "NO_COOR") == 0; }

// Reads a streaming step aims to leave in the read window: enough to make
// the per-step costs of the window and the passes vanish, few enough to keep
// the window's memory small at any depth.
constexpr size_t kStreamReads = 4096;
constexpr uint32_t kStreamStepMax = 1u << 22;

// The length of the next step of a streaming walk: doubled while the window
// holds few reads, halved when it holds many, never below the run's step.
uint32_t streamStep(uint32_t step, size_t held, uint32_t least) {
  if (held < kStreamReads / 2 && step < kStreamStepMax) return step * 2;
  if (held > kStreamReads * 4 && step / 2 >= least) return step / 2;
  return step;
}

}  // namespace

std::string shardTimestamp(double seconds) {
  time_t whole = static_cast<time_t>(seconds);
  int ms = static_cast<int>((seconds - static_cast<double>(whole)) * 1000.0);
  if (ms < 0) ms = 0;
  if (ms > 999) ms = 999;
  struct tm tmv;
  localtime_r(&whole, &tmv);
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
  snprintf(buf + n, sizeof(buf) - n, ".%03d", ms);
  return buf;
}

// ---------------------------------------------------------------- walker

void Walker::operator()() const {
  try {
    walk();
    if (walking && walking->fetch_sub(1) > 1) release_thread_memory();
  } catch (...) {
    ExitCleanup::fail(exceptionText(std::current_exception()), -1);
  }
}

void Walker::walk() const {
  static ResourceProfiler::Counter* advanceCounter = ResourceProfiler::counter("advance");
  static ResourceProfiler::Counter* noCoorCounter = ResourceProfiler::counter("exec_no_coor");

  // Per-worker copies of the reference and the read cache.
  std::unique_ptr<FAHandle> reference;
  std::unique_ptr<ReadCache> reads;
  if (opts->reference) {
    reference.reset(new FAHandle(*opts->reference));
    if (opts->readCache) {
      reads.reset(opts->readCache->clone(reference.get()));
      // Going on without the reads would write outputs that look complete.
      if (!reads) throw RuntimeError(err_msg("Failed to open the read inputs for worker %d\n", index));
      reads->setReadAhead(pool);
    }
  } else {
    if (opts->readCache) reads.reset(opts->readCache->clone(nullptr));
    if (!reads) throw InvalidArgument("No read input or reference file set");
  }
  AlgoContext ctx;
  ctx.mode = opts->mode;
  ctx.reference = reference.get();
  ctx.reads = reads.get();
  ctx.intervals = opts->intervals;
  ctx.commandLine = opts->commandLine;
  ctx.tempDir = opts->tempDir;
  ctx.pool = pool;
  ctx.step = opts->step;

  const size_t n = algos.size();
  std::vector<Algo::Engine*> engines(n, nullptr);
  struct EngineGuard {
    const std::vector<Algo*>& algos;
    std::vector<Algo::Engine*>& engines;
    ~EngineGuard() {
      for (size_t j = 0; j < engines.size(); ++j)
        if (engines[j]) algos[j]->deleteEngine(engines[j]);
    }
  } guard{algos, engines};
  // A failure ends the process from here, while the engines, the clones
  // and the context are still alive: pool tasks that this walker queued
  // (and other walkers) may still be using them, so nothing of them may be
  // destroyed on the way out.
  try {
    for (size_t j = 0; j < n; ++j) engines[j] = algos[j]->newEngine(ctx);

    // Steps sized to the read density only when no pass needs a read window.
    bool streaming = n > 0;
    for (size_t j = 0; j < n; ++j) streaming = streaming && algos[j]->readAccess() == Algo::ReadAccess::Streaming;
    std::vector<bool> wantsNoCoor(n);
    for (size_t j = 0; j < n; ++j) wantsNoCoor[j] = !algos[j]->ignoreNoCoor();
    const bool skipNoCoor = opts->skipNoCoor != 0;
    const int progress = progressLevel;
    int64_t readsBefore = reads ? reads->recordCount() : 0;

    while (sharder->getShard(ctx.shard, index)) {
      const Shard& shard = ctx.shard;
      ResourceProfiler::Counter shardCounter;
      ResourceProfiler::Timer shardTimer(&shardCounter);
      const double received = wall_time();
      const std::string timestamp = progress >= 2 ? shardTimestamp(received) : std::string();

      if (reads) reads->setContig(shard.contig);
      auto found = contigIndex->find(shard.contig);
      if (found == contigIndex->end())
        throw RuntimeError(err_msg("Shard %s:%u-%u lies on a contig the run does not know\n", shard.contig,
                                   shard.start, shard.end));
      ctx.contig = &(*contigs)[found->second];
      const bool noCoor = isNoCoor(shard.contig);

      // Engine set-up and the engines' widest region.
      Locus low = shard.end, high = shard.end;
      if (!noCoor) {
        for (size_t j = 0; j < n; ++j) {
          engines[j]->init();
          low = std::min(low, engines[j]->regionStart);
          high = std::max(high, engines[j]->regionEnd);
        }
      } else if (!skipNoCoor) {
        for (size_t j = 0; j < n; ++j)
          if (wantsNoCoor[j]) engines[j]->init();
      }

      if (!noCoor && shard.start < shard.end) {
        uint32_t step = opts->step;
        // Without read inputs a streaming walk has no density to follow: the
        // longest steps from the start.
        if (streaming && (!reads || !reads->getHeader()))
          while (step <= kStreamStepMax / 2) step *= 2;
        low = std::max(low, ctx.contig->start);
        if (ctx.contig->length > 0) high = std::min(high, ctx.contig->length);
        // The engines' right margin beyond the shard end, carried along.
        const uint64_t margin = high > shard.end ? high - shard.end : 0;
        uint64_t position = shard.start;
        do {
          const Locus stepStart = static_cast<Locus>(position);
          // Steps end on multiples of the step length counted from the
          // contig's start, not from the shard's: a shard that starts off
          // that grid gets a short first step, so that the engines see the
          // same steps wherever the genome was split.
          position = (position / step + 1) * step;
          const Locus stepEnd = static_cast<Locus>(std::min<uint64_t>(position, shard.end));
          {
            ResourceProfiler::Timer timer(advanceCounter, ResourceProfiler::kSampled);
            const uint64_t readTo = std::min<uint64_t>(stepEnd + margin, 0xFFFFFFFFu);
            if (low < readTo && reads) reads->advance(low, static_cast<Locus>(readTo));
          }
          for (size_t j = 0; j < n; ++j) engines[j]->exec(stepStart, stepEnd);
          low = high;
          for (size_t j = 0; j < n; ++j) low = std::min(low, engines[j]->regionStart);
          if (streaming && reads) step = streamStep(step, reads->size(), opts->step);
        } while (position < shard.end);
      } else if (noCoor && !skipNoCoor && reads) {
        ResourceProfiler::Timer timer(noCoorCounter);
        while (reads->fetchNoCoor(kNoCoorBatch) > 0)
          for (size_t j = 0; j < n; ++j)
            if (wantsNoCoor[j]) engines[j]->exec_no_coor();
      }

      std::vector<Algo::Result*> results(n, nullptr);
      for (size_t j = 0; j < n; ++j) {
        if (noCoor && (skipNoCoor || !wantsNoCoor[j]))
          results[j] = &sharder->noResult;
        else
          results[j] = engines[j]->done();
      }

      shardTimer.stop();
      ShardStats stats;
      stats.userUs = shardCounter.user_us.load();
      stats.sysUs = shardCounter.sys_us.load();
      stats.wallUs = shardCounter.real_us.load();
      stats.timedCalls = static_cast<int32_t>(shardCounter.timed_calls.load());
      const int64_t readsNow = reads ? reads->recordCount() : 0;
      const int64_t shardReads = readsNow - readsBefore;
      readsBefore = readsNow;
      stats.reads = static_cast<uint64_t>(shardReads);

      if (progress >= 2) {
        const double now = wall_time();
        const int mem = static_cast<int>(peak_rss() >> 20);
        if (opts->readCountsKnown)
          fprintf(stderr, "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, %ld reads, mem = %dM, timestamp %s\n",
                  shard.serial, shard.contig, shard.start, shard.end, received - sharder->startTime(), now - received,
                  static_cast<long>(shardReads), mem, timestamp.c_str());
        else
          fprintf(stderr, "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, mem = %dM, timestamp %s\n",
                  shard.serial, shard.contig, shard.start, shard.end, received - sharder->startTime(), now - received,
                  mem, timestamp.c_str());
      }
      sharder->finish(shard, std::move(results), stats);
      pool->help(0);
    }
  } catch (...) {
    ExitCleanup::fail(exceptionText(std::current_exception()), -1);
  }
}

// ---------------------------------------------------------------- merger

void Merger::run() {
  std::vector<Shard> shards;
  std::vector<std::vector<Algo::Result*>> results;
  while (sharder->takeFinished(shards, results)) {
    for (size_t k = 0; k < shards.size(); ++k) {
      std::vector<Algo::Result*>& r = results[k];
      // Sizes first: merge takes the results over.
      const int64_t bytes = sharder->estimatedBytes(r);
      for (size_t j = 0; j < algos.size() && j < r.size(); ++j) {
        if (r[j] == &sharder->noResult) continue;
        Algo::Result* result = r[j];
        r[j] = nullptr;
        algos[j]->merge(shards[k], result);
      }
      sharder->release(bytes);
    }
  }
}

void Merger::operator()() {
  thread_coop::prioritize();
  try {
    run();
  } catch (...) {
    ExitCleanup::fail(exceptionText(std::current_exception()), -1);
  }
}

// ---------------------------------------------------------------- traversal

namespace {

// The slice starts (0-based) of the CRAM inputs' .crai tables, per contig of
// the run, for the Sharder's cells: interval shards that share a slice then
// go to one walker, which decodes the slice once instead of every walker
// that draws one of its intervals decoding it again.
std::unordered_map<const char*, std::vector<Locus>> cramCells(const DriverOptions& opts, const RunContigs& contigs) {
  std::unordered_map<const char*, std::vector<Locus>> cells;
  for (BAMHandle* h : opts.inputHandles) {
    const auto* index = dynamic_cast<const CramIndex*>(h ? h->getIndex() : nullptr);
    const bam_header_t* header = index ? h->header : nullptr;
    for (int32_t tid = 0; header && tid < header->n_targets; ++tid) {
      auto it = contigs.byName.find(header->target_name[tid]);
      if (it != contigs.byName.end())
        index->sliceStarts(tid, cells[contigs.contigs[static_cast<size_t>(it->second)].name]);
    }
  }
  for (auto& [contig, v] : cells) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }
  return cells;
}

// Cells of kStreamCellShards shards per contig for a run without reads
// whose passes all stream (the call-set metrics over indexed VCFs): a walker
// then reads its files on through consecutive shards instead of seeking and
// inflating a block again at the start of every shard.
constexpr uint64_t kStreamCellShards = 16;

std::unordered_map<const char*, std::vector<Locus>> streamCells(const DriverOptions& opts, const RunContigs& contigs) {
  std::unordered_map<const char*, std::vector<Locus>> cells;
  const uint64_t step = uint64_t{opts.shardLength} * kStreamCellShards;
  for (const Contig& c : contigs.contigs) {
    if (isNoCoor(c.name)) continue;
    std::vector<Locus>& v = cells[c.name];
    for (uint64_t p = 0; p < c.length; p += step) v.push_back(static_cast<Locus>(p));
  }
  return cells;
}

}  // namespace

int traverse(DriverOptions& opts, AlgoContext& ctx, std::vector<Algo*>& algos, RunContigs& contigs,
             TraversalSummary& summary) {
  bool anyWantsNoCoor = false;
  for (Algo* a : algos)
    if (!a->ignoreNoCoor()) anyWantsNoCoor = true;
  if (!anyWantsNoCoor) opts.skipNoCoor = 1;

  ShardPieces pieces;
  const IntervalMap* regions = opts.mode == ShardedTraversal ? &opts.shardRegions : nullptr;
  if (!buildShardPieces(contigs.contigs, opts.intervals, regions, pieces)) return 1;
  summary.intervals = pieces.flat.size();
  summary.bases = pieces.totalBases;

  static ResourceProfiler::Counter* executeCounter = ResourceProfiler::counter("execute");
  ResourceProfiler::Timer timer(executeCounter);
  thread_coop* pool = ctx.pool;
  Sharder sharder(pieces.pieces, opts);
  // Only under the default grouping: traverse_group_ref_len and _gap, when
  // given, keep their meaning.
  if (opts.groupLength <= 1 && opts.groupGap <= 1) {
    bool streaming = !algos.empty();
    for (const Algo* a : algos) streaming = streaming && a->readAccess() == Algo::ReadAccess::Streaming;
    if (opts.inputHandles.empty() && streaming) sharder.setCells(streamCells(opts, contigs));
    else if (opts.intervals) sharder.setCells(cramCells(opts, contigs));
  }
  Merger merger(&sharder, algos);
  std::thread mergeThread([&merger] { merger(); });

  std::vector<std::unique_ptr<Walker>> walkers;
  std::vector<std::future<void>> done;
  const int count = std::max(opts.threadCount, 1);
  std::atomic<int> walking{count};
  try {
    for (int i = 0; i < count; ++i) {
      walkers.emplace_back(new Walker(&sharder, &contigs.contigs, &contigs.byName, &opts, algos, pool, i));
      walkers.back()->walking = &walking;
      const Walker* w = walkers.back().get();
      done.push_back(pool->submit([w] { (*w)(); }));
    }
    for (auto& f : done) f.get();
  } catch (...) {
    // A walker could not be queued: end the process here, before the
    // walkers already running, the merge thread, the merger and the Sharder
    // that they use go out of scope.
    ExitCleanup::fail(exceptionText(std::current_exception()), 1);
  }
  walkers.clear();
  mergeThread.join();
  return 0;
}
