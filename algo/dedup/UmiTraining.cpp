/*
 * Gathers the per-position statistics from which the UMI error models are trained, one window of
 * reads at a time. collectUmiTrainingData filters the reads, has collectChunkStatistics find the
 * runs of positions deep enough and allot empty allele counts over them, then groups the reads
 * into UMI clusters, which collectModelData turns into data and counts. The counts go through
 * UmiContext's alleleCount and repeatCount: the window's objects are swapped in for the counting,
 * swapped out again and then merged by addStatistics. Parallel tasks count into private copies and
 * take a mutex to copy or merge the shared ones.
 */
#include "algo/dedup/UmiTraining.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include "algo/algo/Algo.h"
#include "algo/dedup/DupRecords.h"
#include "algo/dedup/MarkDup.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/BarcodeECCModel.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiLocusStat.h"
#include "algo/umi/UmiUtil.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"
#include "readdata/read.h"

using UMI_MODEL::AlleleCount;
using UMI_MODEL::DepthCount;
using UMI_MODEL::LocusAlleleCount;
using UMI_MODEL::LocusDepthCount;
using UMI_MODEL::LocusRepeatCount;
using UMI_MODEL::TidInterval;
using UMI_MODEL::UMIBaseErrorModelByBigData;
using UMI_MODEL::UMIIndelErrorModelByBigData;
using Datum = UMI_MODEL::UMIErrorModel::DatumWithReads;

namespace {

constexpr size_t kDepthBatch = 20000;
// Read total above which allele counting is split into tasks, and the size at which a task is
// closed.
constexpr int64_t kAlleleTaskReads = 2000;

// Depth is the sum of the base slots in use, at most four of them; indels do not add to it.
int32_t depthOf(const DepthCount& d) {
  int32_t n = 0;
  for (int i = 0; i < d.nBases && i < 4; ++i) n += d.bases[i];
  return n;
}

// The index of the first largest of the n slots in use; 0 with fewer than
// two.
int32_t firstLargestSlot(const int32_t* v, int32_t n) {
  if (n < 2) return 0;
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

void addHistogram(int64_t* to, const int64_t* from) {
  for (int q = 0; q < 256; ++q) to[q] += from[q];
}

// The qualities of one read into four interleaved histograms (base i
// into h[i & 3], the last n % 4 into h[0]), so that runs of one quality
// do not wait on the previous increment of the same slot; the caller adds
// them up.
void countQualities(const Read& r, int64_t (*h)[256]) {
  const uint8_t* q = r.getQuals();
  if (!q) return;
  const int n = r.len;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    h[0][q[i]]++;
    h[1][q[i + 1]]++;
    h[2][q[i + 2]]++;
    h[3][q[i + 3]]++;
  }
  for (; i < n; ++i) h[0][q[i]]++;
}

// The duplex totals of the allele statistics added one by one.
void addDuplexTotals(UMI_MODEL::DuplexCount& to, const UMI_MODEL::DuplexCount& from) {
  to.nCompared += from.nCompared;
  to.nDisagree += from.nDisagree;
  to.nIndelAgree += from.nIndelAgree;
  to.nIns1Agree += from.nIns1Agree;
  to.nDel1Agree += from.nDel1Agree;
  for (int k = 0; k < 16; ++k) to.sizeHist[k] += from.sizeHist[k];
}

// A datum of some of d's reads over d's layout.
std::unique_ptr<Datum> strandDatum(const Datum& d, const std::vector<size_t>& members) {
  std::vector<Read*> reads;
  reads.reserve(members.size());
  for (size_t i : members) reads.push_back(d.reads[i]);
  auto s = std::make_unique<Datum>(d.param, reads);
  // clips runs parallel to reads, so both are filled in the order of members.
  for (size_t i : members) s->clips.push_back(d.clips[i]);
  // The layout is copied from d and not worked out anew from the subset, so both strands keep the
  // columns of the whole group; d must have been prepared before.
  s->start = d.start;
  s->end = d.end;
  s->kinds = d.kinds;
  s->insertions = d.insertions;
  s->cigar = d.cigar;
  s->repMask = d.repMask;
  s->length = d.length;
  return s;
}

// parallel_sort of records by cmp with each record moved once: the order
// is found on pointers to them, and the same comparisons in the same sort
// give the same permutation.
template <class T, class Cmp>
void sortRecords(thread_coop* pool, std::vector<T>& records, Cmp cmp) {
  if (records.size() < 2) return;
  std::vector<T*> order(records.size());
  for (size_t i = 0; i < records.size(); ++i) order[i] = &records[i];
  parallel_sort(pool, order.begin(), order.end(), [&cmp](const T* a, const T* b) { return cmp(*a, *b); });
  std::vector<T> sorted;
  sorted.reserve(records.size());
  // The pointers lead into records, which therefore keeps its size until the last element has been
  // moved out.
  for (T* r : order) sorted.push_back(std::move(*r));
  records.swap(sorted);
}

}  // namespace

UmiChunkSettings umiChunkSettings(bool barcode) {
  // The variable overrides either default and is read at the first call only.
  static const int32_t minDepth = [barcode] {
    if (const char* v = getenv("model_locus_min_depth")) return static_cast<int32_t>(strtol(v, nullptr, 10));
    return barcode ? 1000 : 600;
  }();
  UmiChunkSettings s;
  s.minDepth = minDepth;
  // The margin is one less than minRun, so a run of minRun positions that holds at least one
  // position of the chunk lies wholly in the widened window: 9 positions before start and start
  // itself make 10.
  s.margin = barcode ? 49 : 9;
  s.minRun = barcode ? 50 : 10;
  return s;
}

std::vector<TidInterval> umiTrainingRuns(const LocusDepthCount& depth, int32_t minDepth, int32_t minRun) {
  std::vector<TidInterval> runs;
  bool open = false;
  TidInterval cur{0, 0, 0};
  auto close = [&] {
    // Ends are exclusive: with minRun 10, a run [100, 109) has 9 positions and is dropped.
    if (open && static_cast<int64_t>(cur.end) - cur.start >= minRun) runs.push_back(cur);
    open = false;
  };
  for (const auto& [key, records] : depth.intervals) {
    for (size_t k = 0; k < records.size(); ++k) {
      const uint32_t pos = key.start + static_cast<uint32_t>(k);
      if (depthOf(records[k]) < minDepth) {
        close();
        continue;
      }
      // A run may cross from one interval to the next when they touch: [100, 110) followed by
      // [110, 120) on the same tid, all deep enough, gives one run [100, 120). A gap fails the
      // test and starts a new run.
      if (open && cur.tid == key.tid && cur.end == pos) {
        cur.end = pos + 1;
        continue;
      }
      close();
      cur = TidInterval{key.tid, pos, pos + 1};
      open = true;
    }
  }
  close();
  return runs;
}

int32_t umiQualityCutoff(const int64_t* histogram, int64_t& total) {
  total = 0;
  for (int q = 0; q < 256; ++q) total += histogram[q];
  // x is the number of bases still to be passed, and the cutoff is the quality at which more than
  // nine tenths have been seen. Ten bases, 6 of quality 40, 3 of 30 and 1 of 10, start with x = 9,
  // which falls to 3, 0 and -1, so the result is 10.
  int64_t x = static_cast<int64_t>(std::nearbyint(static_cast<double>(total) * 0.9));
  int32_t lowest = -1;
  for (int q = 255; q >= 0; --q) {
    if (histogram[q] == 0) continue;
    lowest = q;
    x -= histogram[q];
    if (x < 0) return q;
  }
  // Reached when x never goes below 0: for 3 bases 2.7 rounds to 3, and the lowest quality present
  // is returned. An empty histogram gives -1.
  return lowest;
}

std::unique_ptr<LocusDepthCount> makeDepthCount(const std::vector<TidInterval>& list, int32_t mode) {
  auto depth = std::make_unique<LocusDepthCount>();
  depth->mode = mode;
  depth->addIntervals(list);
  return depth;
}

void countDepthTask(const std::vector<Read*>& reads, size_t first, size_t end, LocusDepthCount& depth,
                    int64_t* histogram, std::mutex* mutex) {
  // Without a mutex the caller has depth and histogram to itself, and the reads are counted
  // straight into them.
  if (!mutex) {
    int64_t h[4][256] = {};
    for (size_t i = first; i < end; ++i) {
      depth.visitRead(reads[i]);
      countQualities(*reads[i], h);
    }
    for (int k = 0; k < 256; ++k) histogram[k] += h[0][k] + h[1][k] + h[2][k] + h[3][k];
    return;
  }
  // The batch counts into the thread's scratch statistics over the shared
  // ones' intervals (a fresh instance while the scratch one is in use).
  thread_local std::vector<TidInterval> list;
  thread_local LocusDepthCount scratch;
  thread_local bool busy = false;
  list.clear();
  for (const auto& kv : depth.intervals) list.push_back(TidInterval{kv.first.tid, kv.first.start,
                                                                    static_cast<uint32_t>(kv.first.end)});
  std::unique_ptr<LocusDepthCount> own;
  LocusDepthCount* mine = &scratch;
  // The flag tells that an unfinished call on this thread is using the scratch object, whose
  // counts reuseFor would disturb.
  if (busy) {
    own = makeDepthCount(list, depth.mode);
    mine = own.get();
  } else {
    scratch.reuseFor(list);
    scratch.mode = depth.mode;
  }
  // Puts the flag back to its former value on leaving, also by an exception; a nested call thus
  // leaves it true for the outer one.
  struct Hold {
    bool& flag;
    bool was;
    ~Hold() { flag = was; }
  } hold{busy, busy};
  busy = true;
  int64_t hist[256] = {};
  // The null mutex selects the direct branch above, so the lock is held for the merge alone and
  // not while reads are counted.
  countDepthTask(reads, first, end, *mine, hist, nullptr);
  std::lock_guard<std::mutex> lock(*mutex);
  depth += *mine;
  addHistogram(histogram, hist);
}

void countAllelesTask(const UMIModelParam& param, const UMIBaseErrorModelByBigData& base,
                      const UMIIndelErrorModelByBigData& indel, const BarcodeECCModelBase* barcode,
                      const std::string& umiTag, UmiTrainingData& data, size_t first, size_t end,
                      LocusAlleleCount& shared, std::mutex* mutex) {
  std::unique_ptr<LocusAlleleCount> mine;
  if (mutex) {
    // A zeroed copy with the shared object's intervals and site fields.
    mine = std::make_unique<LocusAlleleCount>();
    // Other tasks may be merging into shared at this moment. The lock ends with this block, before
    // the counting.
    std::lock_guard<std::mutex> lock(*mutex);
    for (const auto& [key, records] : shared.intervals) {
      auto& r = mine->addInterval(key.tid, key.start, key.end);
      r = records;
    }
    mine->reset();
  }
  LocusAlleleCount& counts = mine ? *mine : shared;
  const bool duplex = barcode && barcode->suffixState.load() > 0;
  for (size_t i = first; i < end; ++i) {
    Datum& d = *data[i];
    d.prepare();
    std::vector<size_t> strands[2];
    if (duplex) {
      for (size_t k = 0; k < d.reads.size(); ++k) {
        const BAMRead* b = d.reads[k] ? d.reads[k]->asBAMRead() : nullptr;
        const int digit = b ? get_tag_strand_digit(*b, umiTag.c_str()) : -1;
        if (digit == 0 || digit == 1) strands[digit].push_back(k);
      }
      // In duplex mode a datum in which no read gives a strand digit of 0 or 1 is dropped
      // uncounted.
      if (strands[0].empty() && strands[1].empty()) {
        data[i].reset();
        continue;
      }
    }
    // Only a datum with reads of both strands is split; with one strand it is counted whole, reads
    // without a digit included. Six reads with digits 0, 0, 0, 1, 1 and none are counted as a
    // datum of 3 and one of 2, and the last is left out.
    const bool split = duplex && !strands[0].empty() && !strands[1].empty();
    auto count = [&](const UMI_MODEL::UMIErrorModel& model) {
      // The repeat-aware model is made from the whole datum and serves both strands.
      std::unique_ptr<UMI_MODEL::RepAwareErrorModel> rem(model.createRepAwareModel(nullptr, &d));
      if (!split) {
        model.collectAlleleCounts(rem.get(), &d, &counts);
        return;
      }
      for (const auto& members : strands) {
        std::unique_ptr<Datum> s = strandDatum(d, members);
        // The flag is set just around a strand's call, so whole data counted into the same object
        // do not run with it.
        counts.duplex.enabled = 1;
        model.collectAlleleCounts(rem.get(), s.get(), &counts);
        counts.duplex.enabled = 0;
      }
    };
    if (param.err_model_mode & 1) count(base);
    if (param.err_model_mode & 2) count(indel);
    // Frees the datum as soon as it is counted; tasks cover disjoint index ranges, so data needs
    // no lock.
    data[i].reset();
  }
  if (!mutex) return;
  std::lock_guard<std::mutex> lock(*mutex);
  addDuplexTotals(shared.duplex, mine->duplex);
  shared += *mine;
}

// ---------------------------------------------------------------- the context's first-pass steps

LocusAlleleCount* UmiContext::collectChunkStatistics(const AlgoContext& ctx, Locus start, Locus end,
                                                     const std::vector<Read*>& reads,
                                                     std::unique_ptr<LocusRepeatCount>& repeat, thread_coop* pool) {
  static ResourceProfiler::Counter* accumCounter = ResourceProfiler::counter("LocusDepthCount::accum");
  const UmiChunkSettings cs = umiChunkSettings(barcodeModel != nullptr);
  const int64_t w = std::max<int64_t>(0, static_cast<int64_t>(start) - cs.margin);
  const int64_t wend = static_cast<int64_t>(end) + cs.margin;
  std::vector<Read*> selected;
  selected.reserve(reads.size());
  for (Read* r : reads)
    if (static_cast<int64_t>(r->pos) < wend && static_cast<int64_t>(r->end) > w) selected.push_back(r);
  // Fewer reads than minDepth cannot pile up to that depth anywhere, so nothing is counted; the
  // empty test guards front() below when minDepth is 0 or less.
  if (static_cast<int64_t>(selected.size()) < cs.minDepth || selected.empty()) return nullptr;
  const int32_t tid = selected.front()->tid;
  const std::vector<TidInterval> window{TidInterval{tid, static_cast<uint32_t>(w), static_cast<uint32_t>(wend)}};
  const int32_t mode = param.model.err_model_mode & 3;
  // The window's depth statistics reuse the storage of the previous
  // window's.
  if (!windowDepth) windowDepth = std::make_unique<LocusDepthCount>();
  LocusDepthCount* depth = windowDepth.get();
  depth->reuseFor(window);
  depth->mode = mode;
  int64_t hist[256] = {};
  {
    ResourceProfiler::Timer t(accumCounter);
    if (!pool || selected.size() <= kDepthBatch) {
      countDepthTask(selected, 0, selected.size(), *depth, hist, nullptr);
    } else {
      std::mutex m;
      run_each(pool, (selected.size() + kDepthBatch - 1) / kDepthBatch, [&](size_t k) {
        const size_t b = k * kDepthBatch, e = std::min(selected.size(), b + kDepthBatch);
        countDepthTask(selected, b, e, *depth, hist, &m);
      });
    }
  }
  const std::vector<TidInterval> runs = umiTrainingRuns(*depth, cs.minDepth, cs.minRun);
  if (runs.empty()) return nullptr;
  auto counts = std::make_unique<LocusAlleleCount>();
  if (!histArena) histArena = std::make_shared<UMI_MODEL::HistArena>();
  // The histograms below lie in the arena, so counts keeps a share of it and the memory lives as
  // long as they do.
  counts->holdArena(histArena);
  std::pmr::memory_resource* cells = histArena.get();
  for (const TidInterval& iv : runs) {
    auto& records = counts->addInterval(iv.tid, iv.start, static_cast<int32_t>(iv.end));
    for (size_t k = 0; k < records.size(); ++k) {
      const DepthCount* d = depth->locate(iv.tid, iv.start + static_cast<uint32_t>(k));
      AlleleCount& a = records[k];
      // refBase is the slot counted most often among the reads at this position, not a base looked
      // up in the reference.
      a.base.refBase = d ? firstLargestSlot(d->bases, d->nBases) : 0;
      UMI_MODEL::assignInArena(a.base.hist, 43, {0, 0}, cells);
      if (mode & 2) {
        a.indel.majorIndelClass = d ? firstLargestSlot(d->indels, d->nIndels) : 0;
        UMI_MODEL::assignInArena(a.indel.hist, 43, 0, cells);
      }
    }
  }
  if (param.use_repeat_model) {
    repeat = std::make_unique<LocusRepeatCount>(runs, &param.model);
    repeat->loadReference(ctx.reference, pool);
  }
  int64_t total = 0;
  const int32_t cutoff = umiQualityCutoff(hist, total);
  if (param.model.debug > 2) {
    const char* contig = tid >= 0 && header && static_cast<size_t>(tid) < header->contigs.size()
                             ? header->contigs[static_cast<size_t>(tid)].name
                             : "";
    fprintf(stderr, "%s:%d-%d total bq %ld cutoff bq at %f is %d\n", contig, static_cast<int>(start) + 1,
            static_cast<int>(end), static_cast<long>(total), 0.9, cutoff);
  }
  // A configured minimum wins; otherwise the cutoff is used but never below 25, so 20 becomes 25
  // and 37 stays. It has to be set before collectModelData builds its models from param.model.
  param.model.err_model_train_min_base_qual = modelMinBaseQual >= 1 ? modelMinBaseQual : std::max(cutoff, 25);
  return counts.release();
}

void UmiContext::collectModelData(const PairedReadClusterArray& paired, const SingleReadClusterArray& singles,
                                  thread_coop* pool) {
  static const int32_t combineOverlap = [] {
    const char* v = getenv("model_combine_overlap");
    return v ? static_cast<int32_t>(strtol(v, nullptr, 10)) : 0;
  }();
  // 1. Local clusters.
  PairedReadClusterArray pairs;
  SingleReadClusterArray reads;
  // Clusters of one read are passed over, as they have nothing to be compared with. With a barcode
  // model its correction is handed the target array, otherwise the cluster is copied.
  auto local = [this](const auto& from, auto& to, auto correct) {
    for (const auto& c : from) {
      if (c.reads.size() < 2) continue;
      if (barcodeModel)
        (barcodeModel->*correct)(c, to, nullptr, nullptr);
      else
        to.push_back(c);
    }
  };
  local(paired, pairs, &BarcodeECCModelBase::correctPairedCluster);
  local(singles, reads, &BarcodeECCModelBase::correctSingleCluster);
  // 2, 3. Data.
  UmiTrainingData data;
  std::vector<int64_t> readsOf;  // per datum
  const UMIModelParam* mp = &param.model;
  auto add = [&](std::vector<Read*>&& group) {
    readsOf.push_back(static_cast<int64_t>(group.size()));
    data.push_back(std::make_unique<Datum>(mp, group));
  };
  for (const PairedReadCluster& g : pairs) {
    bool overlap = false;
    for (const auto& [a, b] : g.reads)
      if (a && b && reads_overlap(*a, *b, true)) {
        overlap = true;
        break;
      }
    if (overlap && combineOverlap) {
      if (g.reads.size() < 2) continue;
      std::vector<Read*> all;
      for (const auto& [a, b] : g.reads) {
        all.push_back(a);
        all.push_back(b);
      }
      add(std::move(all));
      continue;
    }
    // Without combining, each side of the pairs forms its own datum: 3 pairs, one lacking its
    // second read, give sides of 3 and 2. A side of one read, or whose first read is unmapped, is
    // left out.
    std::vector<Read*> side[2];
    for (const auto& [a, b] : g.reads) {
      if (a) side[0].push_back(a);
      if (b) side[1].push_back(b);
    }
    for (auto& s : side)
      if (s.size() >= 2 && !(s.front()->flag & BAM_FUNMAP)) add(std::move(s));
  }
  // The reads are copied, since the repeat counts below still need the cluster.
  for (const SingleReadCluster& g : reads)
    if (g.reads.size() >= 2 && !(g.reads.front()->flag & BAM_FUNMAP)) add(std::vector<Read*>(g.reads));
  int64_t total = 0;
  for (int64_t n : readsOf) total += n;
  // 4, 5. Counting.
  if (alleleCount && !data.empty()) {
    UMIBaseErrorModelByBigData base(param.model, "UMIBaseErrorModelByBigData");
    UMIIndelErrorModelByBigData indel(param.model, "UMIIndelErrorModelByBigData");
    if (pool && total > kAlleleTaskReads) {
      std::mutex m;
      // Task k counts the data in [ends[k - 1], ends[k]) (from 0 for k = 0).
      std::vector<size_t> ends;
      int64_t running = 0;
      // A task closes once it holds 2000 reads or more: data of 1500, 700 and 300 reads give ends
      // 2 and 3, so the tasks are [0, 2) and [2, 3).
      for (size_t i = 0; i < data.size(); ++i) {
        running += readsOf[i];
        if (running > kAlleleTaskReads - 1 || i + 1 == data.size()) {
          ends.push_back(i + 1);
          running = 0;
        }
      }
      run_each(pool, ends.size(), [&](size_t k) {
        countAllelesTask(param.model, base, indel, barcodeModel, param.umi_tag, data, k ? ends[k - 1] : 0, ends[k],
                         *alleleCount, &m);
      });
    } else {
      countAllelesTask(param.model, base, indel, barcodeModel, param.umi_tag, data, 0, data.size(), *alleleCount,
                       nullptr);
    }
  }
  // 7. Repeat counts.
  if (repeatCount) {
    // Taken from the clusters, as the data have been released by the counting; both mates go in
    // together.
    for (const PairedReadCluster& g : pairs) {
      std::vector<Read*> all;
      for (const auto& [a, b] : g.reads) {
        if (a) all.push_back(a);
        if (b) all.push_back(b);
      }
      repeatCount->addRead(all);
    }
    for (const SingleReadCluster& g : reads) repeatCount->addRead(g.reads);
  }
}

void UmiContext::addStatistics(std::unique_ptr<LocusAlleleCount> allele, std::unique_ptr<LocusRepeatCount> repeat) {
  if (allele) {
    if (!alleleCount) {
      alleleCount = std::move(allele);
    } else {
      addDuplexTotals(alleleCount->duplex, allele->duplex);
      // Moved histograms may still lie in the arenas of allele, which must therefore be held
      // before allele is destroyed.
      alleleCount->holdArenasOf(*allele);
      alleleCount->addMoving(std::move(*allele));
    }
  }
  if (repeat) {
    if (!repeatCount) {
      repeatCount = std::move(repeat);
      // The counts may come from another context, so they are pointed at the settings of the one
      // that now keeps them.
      repeatCount->settings = &param.model;
    } else
      *repeatCount += *repeat;
  }
}

// ---------------------------------------------------------------- the window of the score-info collection

void collectUmiTrainingData(UmiContext& umi, const AlgoContext& ctx, thread_coop* pool, Locus start, Locus end,
                            const std::list<Read*>& reads, uint32_t flagMask, const DedupParams& params,
                            const std::vector<int32_t>& rgLibrary, int32_t noGroupLibrary) {
  static ResourceProfiler::Counter* pairCounter = ResourceProfiler::counter("find_pairEnds");
  static ResourceProfiler::Counter* dataCounter = ResourceProfiler::counter("umi_model_collect_data");
  const bool rna = params.rna != 0;
  // 1. The read list.
  std::vector<Read*> list;
  list.reserve(reads.size());
  for (Read* r : reads) {
    // Tested before the flag mask, so outside rna mode even a read the mask would skip raises the
    // error.
    if (read_has_junction(*r)) {
      if (rna) continue;
      throw RuntimeError("Reads contains N cigars. Need run in rna mode\n");
    }
    if (r->flagWord() & flagMask) continue;
    list.push_back(r);
  }
  // 2. Chunk statistics.
  std::unique_ptr<UMI_MODEL::LocusRepeatCount> repeat;
  std::unique_ptr<LocusAlleleCount> chunk(umi.collectChunkStatistics(ctx, start, end, list, repeat, pool));
  if (!chunk || list.empty()) return;
  // 3. Tag check.
  if (umi.barcodeModel && umi.barcodeModel->suffixState.load() < 0)
    umi.barcodeModel->checkTagSuffix(list, "LocusCollector");
  // 4. Insert sizes.
  std::list<Read*> kept;
  // This follows the chunk statistics, so reads with a large insert size still count towards
  // depth.
  for (Read* r : list)
    if (umi.modelMinBaseQual <= 0 || std::abs(static_cast<int64_t>(r->isize)) <= 599) kept.push_back(r);
  // 5. Pairs.
  std::list<Read*> pairs;
  if (!params.singleEnded) {
    ResourceProfiler::Timer t(pairCounter);
    collectPairs(kept, pairs, 0x900);
  }
  const bool clips = params.useUnclipped != 0;
  const bool nearOnly = rna || umi.modelMinBaseQual > 0;
  auto lib = [&](const Read& r) { return libraryOf(r, rgLibrary, noGroupLibrary); };
  // 6. Pair records.
  std::vector<PairInfo> pinfo;
  // The list is flat, with mates next to each other, and is taken two at a time.
  for (auto it = pairs.begin(); it != pairs.end();) {
    Read* a = *it++;
    Read* b = *it++;
    if ((a->flag & BAM_FREAD1) == (b->flag & BAM_FREAD1))
      throw RuntimeError(err_msg("%s: reads %s are not pairend reads\n", "Dedup", a->name));
    int32_t p = getUnclipped5Prime(*a, clips), q = getUnclipped5Prime(*b, clips);
    // The read with the smaller unclipped 5' end comes first, so positions 500 and 300 are
    // swapped; an unmapped a goes to second place whatever the positions.
    if (q < p || (a->flag & BAM_FUNMAP)) {
      std::swap(a, b);
      std::swap(p, q);
    }
    PairInfo rec;
    rec.library = lib(*a);
    rec.pos1 = p;
    rec.pos2 = q;
    rec.orient = static_cast<uint8_t>(((a->flag & BAM_FREVERSE) ? 1 : 0) | ((b->flag & BAM_FREVERSE) ? 2 : 0));
    rec.read1 = a;
    rec.read2 = b;
    rec.umiMapped = static_cast<uint8_t>(((a->flag & BAM_FUNMAP) ? 0 : 1) | ((b->flag & BAM_FUNMAP) ? 0 : 2));
    rec.umiStrand = static_cast<uint8_t>(a->flag & BAM_FREAD1);
    duplexStrandBit(rec, umi);
    // Only a first read on the forward strand with a second on the reverse strand gives 2; the
    // other orientations are not trained on.
    if (rec.orient != 2) continue;
    if (nearOnly && std::abs(static_cast<int64_t>(p) - q) > 599) continue;
    pinfo.push_back(std::move(rec));
  }
  // 7. Single records.
  std::vector<SingleInfo> sinfo;
  for (Read* r : kept) {
    if (r->flag & BAM_FPAIRED) continue;
    SingleInfo s;
    s.library = lib(*r);
    fragmentKey(*r, params, s);
    s.score = readScore(*r);
    s.mapped = (r->flag & BAM_FUNMAP) ? 0 : 1;
    s.flagBits = static_cast<uint8_t>(r->flag & BAM_FREAD1);
    s.read = r;
    if (!nearOnly && (s.pos < static_cast<int64_t>(start) || s.pos >= static_cast<int64_t>(end))) continue;
    sinfo.push_back(std::move(s));
  }
  // 8. Clusters and their training data.
  setNameKeys(pinfo);
  setNameKeys(sinfo);
  sortPairRecords(pool, pinfo, PairInfoCmp{true, true, true});
  sortRecords(pool, sinfo, SingleInfoCmp{true, true, true});
  // collectModelData counts into the context's members, so the window's counts go in and the
  // running totals wait in chunk and repeat.
  std::swap(umi.alleleCount, chunk);
  std::swap(umi.repeatCount, repeat);
  struct Restore {
    UmiContext& u;
    std::unique_ptr<LocusAlleleCount>& a;
    std::unique_ptr<UMI_MODEL::LocusRepeatCount>& r;
    ~Restore() {
      std::swap(u.alleleCount, a);
      std::swap(u.repeatCount, r);
    }
  };
  {
    // Swaps back when the block is left, also by an exception, so that the totals are in place
    // again before addStatistics adds the window's counts to them.
    Restore restore{umi, chunk, repeat};
    ResourceProfiler::Timer t(dataCounter);
    PairedReadClusterArray paired;
    SingleReadClusterArray single;
    classify(pinfo, sinfo, paired, single);
    umi.collectModelData(paired, single, pool);
  }
  umi.addStatistics(std::move(chunk), std::move(repeat));
}
