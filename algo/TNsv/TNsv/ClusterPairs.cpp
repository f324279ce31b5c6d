/*
 * Gathers read-pair evidence over the genome in parallel and then turns it into written variant
 * calls. ClusterPairs builds the seed index, runs one chunkTask per genome chunk, and merges the
 * chunk results in chunk order. Inside a task, classifyPairRead filters and labels a read,
 * countRangeSupport credits known candidates, and ChunkCandidates collects new ones. The tasks
 * share the inputs, the seeds, the candidates' counters and the progress state. The resolution
 * passes start after all tasks have ended, and their order matters because earlier ones use up
 * breakpoints and record the called positions that later ones look up.
 */
#include "algo/TNsv/TNsv/ClusterPairs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>

#include "algo/TNsv/TNsv/ClusterSeeds.h"
#include "algo/TNsv/TNsv/PairCandidates.h"
#include "base/coop.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/vcf/vcfcache.h"

namespace tnsv {

namespace {

// Chunk tasks run at the same time and may reach the same candidates, hence the atomic step.
// Relaxed order is enough because the counts are read only after the tasks have been waited for.
void addOne(uint32_t& counter) { std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed); }

// The value's digits end at the item's separator.
int64_t numberOf(const VCFFieldIterator& it, int64_t missing) { return it.value ? strtoll(it.value, nullptr, 10) : missing; }



// What the chunk tasks share.
struct Shared {
  Shared(ClusterInputs& i, const SeedIndex& s) : in(i), seeds(s) {}
  ClusterInputs& in;
  const SeedIndex& seeds;
  uint32_t k = 20;
  // How far past a window a seed's upper bound may lie and still be in reach of its reads, by side
  // ('L', 'R'). ClusterPairs sets these again from the inputs.
  int64_t margins[2] = {520, 620};
  int64_t margin1 = 620;
  uint64_t total = 0;
  double startTime = 0;
  // Guards progress, the one plain field here that tasks change.
  std::mutex progressLock{};
  uint64_t progress = 0;
};

// What one chunk hands over, appended in chunk order after the traversal.
struct ChunkResult {
  std::string contig;
  std::vector<BNDIndex*> pairBnd;
  std::map<uint32_t, std::vector<BNDIndex>> pairIns;
  // Owns the pairs until they are handed over. ClusterPairs clears the vector after moving the
  // pointers, so this deletes only what was left behind, for example when an exception ends the
  // run early.
  ~ChunkResult() {
    for (BNDIndex* b : pairBnd) delete b;
  }
};

}  // namespace

// Fields of out may already be changed when this returns false, so a caller may read them only
// after true.
bool classifyPairRead(const Read& r, int64_t a, int64_t b, const char* contig, const NameIndex& mates,
                      int32_t tumorSample, int32_t minMapq, PairRead& out) {
  if (r.mapq == 255 || r.mapq < minMapq) return false;
  // Flag bits: 0x1 paired, 0x4 read unmapped, 0x900 secondary or supplementary alignment.
  if (!(r.flag & 0x1) || (r.flag & 0x4) || (r.flag & 0x900)) return false;
  if (r.pos < a || r.pos >= b) return false;
  out.reverse = r.flag & 0x10;
  out.tumor = r.rg && r.rg->sampleIndex == tumorSample;
  out.pos = r.pos;
  // With an unmapped mate (0x8) there is no mate position to check, so the read is accepted here
  // without a lookup; matePos and mateContig keep their previous values.
  if (r.flag & 0x8) {
    out.row = 2;
    return true;
  }
  const VCFCache::Event* rec = nullptr;
  int found = 0;
  const std::string_view name(r.name ? r.name : "");
  // The binary search needs mates sorted by name. All records of that name are then walked, since
  // several may share it, and those starting at the read's position are counted.
  for (auto it = std::lower_bound(mates.begin(), mates.end(), name,
                                  [](const NameIndex::value_type& e, std::string_view n) { return e.first < n; });
       it != mates.end() && it->first == name; ++it)
    if (it->second->start == r.pos) rec = it->second, ++found;
  if (found != 1) return false;
  // The mate's flags are read from the record's QUAL column; bit 0x10 is the reverse strand.
  const long mateFlag = strtol(rec->column(VCFCache::Event::kQual), nullptr, 10);
  out.row = ((mateFlag & 0x10) != 0) == out.reverse ? 1 : 0;
  // The defaults stand for a missing item and make the check below fail: 4 is no row that can
  // occur here, and -1 and 2147483647 are rejected.
  int64_t ar = 4, tn = -1, aprpos = 2147483647, aprend = 2147483647, aprmapq = -1;
  std::string_view rname;
  VCFFieldIterator it;
  for (it.init(rec, -1); it.index >= 0; it.next()) {
    if (infoKeyIs(it, "AR"))
      ar = numberOf(it, 4);
    else if (infoKeyIs(it, "TN"))
      tn = numberOf(it, -1);
    else if (infoKeyIs(it, "aprpos"))
      aprpos = numberOf(it, 2147483647);
    else if (infoKeyIs(it, "aprend"))
      aprend = numberOf(it, 2147483647);
    else if (infoKeyIs(it, "aprmapq"))
      aprmapq = numberOf(it, -1);
    else if (infoKeyIs(it, "aprrname") && it.value)
      rname = std::string_view(it.value, static_cast<size_t>(it.valueLength));
  }
  if (ar != out.row || tn != (out.tumor ? 1 : 0) || aprmapq < 0 || aprend == 2147483647 || aprpos == 2147483647 ||
      aprpos != static_cast<int64_t>(r.mpos))
    return false;
  // Both reads of a pair come through here, and this test keeps at most one so the pair is not
  // counted twice. Contigs compare as text: for chr2 and chr10 the read on chr10 is kept, because
  // "chr2" sorts after "chr10". On one contig the read with the smaller position is kept.
  const int cmp = rname.compare(contig);
  if (!(cmp > 0 || (cmp == 0 && r.pos < aprpos))) return false;
  // Copied, because rname is only a view into the cached record.
  out.mateContig.assign(rname.data(), rname.size());
  out.matePos = aprpos;
  return true;
}

void countRangeSupport(const Ranges& ranges, int row, int strand, uint32_t contig, int64_t lo, int64_t hi,
                       const PairRead& pr, int mateContig) {
  const RangeMap& m = ranges.rows[row][strand];
  auto c = m.find(contig);
  if (c == m.end()) return;
  // Ranges are keyed by their first position, so the walk can stop at the first one that starts
  // after the read. The upper end is not ordered and is tested for each range.
  for (auto it = c->second.lower_bound(static_cast<uint32_t>(std::max<int64_t>(lo, 0)));
       it != c->second.end() && static_cast<int64_t>(it->first) < hi && it->first <= pr.pos; ++it)
    for (const RPRangeStruct& r : it->second) {
      if (pr.pos >= r.upper) continue;
      BNDIndex& b = const_cast<BNDIndex&>(*r.bnd);  // counters only, atomically
      // The counters change meaning with the row: here readCounts separates forward and reverse
      // normal reads, while for rows 0 and 1 it separates tumor from normal.
      if (row == 2) {
        if (pr.tumor)
          addOne(pr.reverse ? b.flankB : b.flankA);
        else
          addOne(b.readCounts[pr.reverse ? 1 : 0]);
      } else if (mateContig == static_cast<int>(b.contigB) && pr.matePos >= r.otherLower &&
                 pr.matePos < r.otherUpper) {
        addOne(b.readCounts[pr.tumor ? 0 : 1]);
      }
    }
}

namespace {

// A cheap test whether some seeded breakpoint of the side has its upper bound in [lo, hi). An
// unknown contig index or an empty interval gives false.
bool seedInReach(const SeedIndex& seeds, int side, uint32_t contig, int64_t lo, int64_t hi) {
  const auto& runs = seeds.runs[static_cast<size_t>(side)];
  if (contig >= runs.size() || lo >= hi) return false;
  auto it = runs[contig].lower_bound(static_cast<uint32_t>(std::max<int64_t>(lo, 0)));
  return it != runs[contig].end() && static_cast<int64_t>(it->first) < hi;
}

// Walks one chunk in windows of in.step and fills result. The task works on its own copies of the
// mate cache, read cache and reference handle, because their position moves with the windows.
void chunkTask(Shared& sh, uint32_t ci, int64_t c, int64_t d, ChunkResult& result) {
  ClusterInputs& in = sh.in;
  const Contig& contig = *(*in.contigs)[ci];
  result.contig = contig.name;
  VCFCache mate(*in.mate);
  mate.setContig(contig.name);
  // Declared before reads, which is given this pointer, so that it is destroyed after it.
  std::unique_ptr<FAHandle> ref(in.reference ? new FAHandle(*in.reference) : nullptr);
  std::unique_ptr<ReadCache> reads(in.reads->clone(ref.get()));
  reads->setContig(contig.name);
  // An end position, not a length: the contig's start is included.
  const int64_t len = static_cast<int64_t>(contig.start) + contig.length;
  const int64_t flank = in.flankExtra + 480;
  // Starts margin1 before the chunk without going below 0, so that reads lying before c can
  // support candidates inside it. With a margin of 620, c = 1000000 gives 999380 and c = 0 gives
  // 0.
  const int64_t s0 = std::max(c, sh.margin1) - sh.margin1;
  // Reads are followed past the chunk end as well, by 490 positions with the default flankExtra of
  // 10, but not past the contig.
  const int64_t stop = std::min(len, d + flank);
  const int64_t endBound = std::min<int64_t>(d, std::max(sh.margins[0], sh.margins[1]) + len + 1);
  ChunkCandidates::Settings cs;
  cs.check.minSize = in.minSize, cs.check.maxSize = in.maxSize, cs.check.minMatch = in.minMatch;
  cs.check.seedHalf = static_cast<uint32_t>(in.seedHalf), cs.check.k = sh.k, cs.check.taskInt = in.taskInt;
  cs.contig = ci, cs.chunkStart = c, cs.endBound = endBound, cs.flank = flank;
  cs.margins[0] = sh.margins[0], cs.margins[1] = sh.margins[1];
  ChunkCandidates cand(sh.seeds, *in.groups, cs);
  static ResourceProfiler::Counter* advanceT = ResourceProfiler::counter("advance2nd");
  static ResourceProfiler::Counter* fetchT = ResourceProfiler::counter("fetch2nd");
  static ResourceProfiler::Counter* processT = ResourceProfiler::counter("RPProcess");
  std::list<Read*> fetched;
  std::vector<const VCFCache::Event*> events;
  NameIndex byName;
  for (int64_t a = s0; a < stop; a += in.step) {
    const int64_t b = a + in.step;
    {
      ResourceProfiler::Timer t(advanceT);
      reads->advance(static_cast<Locus>(a), static_cast<Locus>(b));
    }
    fetched.clear();
    {
      ResourceProfiler::Timer t(fetchT);
      reads->fetch(static_cast<Locus>(a), static_cast<Locus>(b), in.readMask, fetched);
    }
    mate.advance(static_cast<Locus>(a), static_cast<Locus>(b));
    events.clear();
    mate.fetch(static_cast<Locus>(a), static_cast<Locus>(b), events);
    if (!events.empty()) {
      ResourceProfiler::Timer t(processT);
      byName.clear();
      // The names are views into cached lines, so the index is rebuilt for each window before use.
      // Records that begin before the window are left out, since an accepted read starts at or
      // after a.
      for (const VCFCache::Event* e : events)
        if (static_cast<int64_t>(e->first()) >= a)
          byName.emplace_back(std::string_view(e->column(VCFCache::Event::kId),
                                               strcspn(e->column(VCFCache::Event::kId), "\t")),
                              e);
      std::sort(byName.begin(), byName.end(),
                [](const NameIndex::value_type& x, const NameIndex::value_type& y) { return x.first < y.first; });
      // A range covering a read may start up to rangeMargin before the window: a = 5000 and a
      // margin of 620 give 4380. Bounding by c and endBound leaves ranges that start outside the
      // chunk to the chunk they start in, so overlapping walks do not credit them twice.
      const int64_t lo = std::max<int64_t>(static_cast<int64_t>(in.rangeMargin) > a ? 0 : a - in.rangeMargin, c);
      const int64_t hi = std::min(b, endBound);
      bool bits[3][2];
      bool any = false;
      for (int r = 0; r < 3; ++r)
        for (int t = 0; t < 2; ++t) {
          // bits tells for each row and strand whether a seed is in reach, and any also covers
          // known ranges. Together they let a window with nothing nearby skip its reads.
          bits[r][t] = seedInReach(sh.seeds, t, ci, std::max(a + 1, c),
                                   std::min(endBound + (r == 2 ? flank : 0), b + sh.margins[t]));
          const RangeMap& m = in.ranges->rows[r][t];
          auto it = m.find(ci);
          any = any || bits[r][t] ||
                (it != m.end() && it->second.lower_bound(static_cast<uint32_t>(lo)) != it->second.end() &&
                 static_cast<int64_t>(it->second.lower_bound(static_cast<uint32_t>(lo))->first) < hi);
        }
      if (any) {
        PairRead pr;
        for (Read* r : fetched) {
          if (!classifyPairRead(*r, a, b, contig.name, byName, in.tumorSample, in.minMapq, pr)) continue;
          // Reverse reads belong to index 0, side 'L', whose windows extend mostly to the right of
          // the breakpoint; forward reads belong to side 'R'.
          const int strand = pr.reverse ? 0 : 1;
          int mateIndex = -1;
          if (pr.row != 2) {
            auto m = in.contigIndex->find(pr.mateContig);
            // A mate on a contig without an index cannot belong to a candidate, so the read is
            // dropped.
            if (m == in.contigIndex->end()) continue;
            mateIndex = m->second;
          }
          // Done before the bits test, because known candidates can be in range where no seed is.
          countRangeSupport(*in.ranges, pr.row, strand, ci, lo, hi, pr, mateIndex);
          if (!bits[pr.row][strand]) continue;
          if (pr.row == 2) {
            if (in.insOn) cand.addInsertionEvidence(pr.pos, pr.reverse, pr.tumor);
          } else if (in.bndOn) {
            cand.addPairEvidence(pr.pos, pr.reverse, pr.row, pr.tumor, static_cast<uint32_t>(mateIndex), pr.matePos);
          }
        }
      }
    }
    cand.age(b);
  }
  if (in.bndOn) result.pairBnd = cand.takeAccepted();
  if (in.insOn) cand.pairInsertions(in.flankExtra, in.minPairSupport, result.pairIns);
  std::lock_guard<std::mutex> g(sh.progressLock);
  const uint64_t before = sh.progress;
  // Counts only the part of the chunk inside the contig, so the sum over all chunks matches total,
  // which is built from contig lengths.
  sh.progress += static_cast<uint64_t>(std::min(d, len) - c);
  if (sh.total) {
    const uint64_t pct = sh.progress * 100 / sh.total;
    // Prints when a multiple of 5 percent is crossed: from 9 to 11 the quotient goes from 1 to 2
    // and a line appears, from 11 to 14 it stays 2.
    if (pct / 5 > (before * 100 / sh.total) / 5) {
      const double elapsed = wall_time() - sh.startTime;
      fprintf(stderr,
              "TNsv 3rd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
              static_cast<int>(pct), elapsed, pct ? elapsed / static_cast<double>(pct) * static_cast<double>(100 - pct) : 0.0,
              static_cast<int>(current_rss() >> 20), static_cast<int>(peak_rss() >> 20));
    }
  }
}

}  // namespace

void ClusterPairs(ClusterInputs& in) {
  // Seeding.
  const uint32_t k = clusterKmerSize(in.minMatch, static_cast<uint32_t>(in.seedHalf));
  const double t0 = wall_time();
  // The index keeps pointers into in.points, so those vectors must not grow or move while the
  // tasks run.
  const SeedIndex seeds = buildSeedIndex(*in.points, *in.contigIndex, in.minSeedSupport, k);
  if (in.verbose) {
    fprintf(stderr, "Set seed 32 takes %g\n", wall_time() - t0);
    fprintf(stderr, "Before ClusterPairs2: Current mem: %ld; peak mem: %lu\n", static_cast<long>(current_rss() >> 20),
            static_cast<unsigned long>(peak_rss() >> 20));
  }
  Shared sh{in, seeds};
  sh.k = k;
  sh.margins[0] = 520, sh.margins[1] = 520 + in.marginExtra;
  // The walk must start early enough for both the seed margin and the widest known range, so the
  // larger one is used.
  sh.margin1 = std::max<int64_t>(520 + in.marginExtra, in.rangeMargin);
  for (const Contig* c : *in.contigs) sh.total += static_cast<uint64_t>(c->length);
  sh.startTime = wall_time();

  // Traversal: one task per chunk, results kept in submission order.
  std::vector<std::unique_ptr<ChunkResult>> results;
  {
    static ResourceProfiler::Counter* trav = ResourceProfiler::counter("BAMTrav");
    ResourceProfiler::Timer t(trav);
    std::vector<std::future<void>> futures;
    std::vector<std::tuple<uint32_t, int64_t, int64_t>> chunks;
    for (uint32_t i = 0; i < in.contigs->size(); ++i) {
      const Contig& c = *(*in.contigs)[i];
      for (auto [a, b] : contigChunks(c.start, static_cast<int64_t>(c.start) + c.length, in.chunk))
        chunks.emplace_back(i, a, b);
    }
    // Sized before any task is submitted, and each result is a separate allocation, so the
    // pointers given to the tasks stay valid.
    results.resize(chunks.size());
    for (size_t j = 0; j < chunks.size(); ++j) {
      results[j] = std::make_unique<ChunkResult>();
      auto [i, a, b] = chunks[j];
      // Without a pool the chunks run one after another on this thread, with the same merging
      // afterwards.
      if (!in.pool) {
        chunkTask(sh, i, a, b, *results[j]);
        continue;
      }
      ChunkResult* r = results[j].get();
      futures.push_back(in.pool->submit([&sh, i = i, a = a, b = b, r] { chunkTask(sh, i, a, b, *r); }));
    }
    // The tasks hold references to sh and to the results, so they must have finished before either
    // is read or destroyed.
    if (in.pool) wait_each(in.pool, futures);
  }
  PartnerMap pairBnd;
  InsertionMap pairIns;
  // Merging in chunk order keeps the order within each list independent of which task ended first.
  // That order decides which candidate gets a shared breakpoint.
  for (std::unique_ptr<ChunkResult>& r : results) {
    for (BNDIndex* b : r->pairBnd) pairBnd[r->contig][b->bpA->pos].push_back(b);
    r->pairBnd.clear();
    for (auto& [p, v] : r->pairIns)
      for (BNDIndex& b : v) pairIns[r->contig][p].push_back(b);
  }
  results.clear();

  // Resolution.
  ResolveContext rc{*in.groups, *in.score, *in.called, *in.out, in.reference, *in.contigs, *in.bndCounter,
                    *in.insCounter};
  rc.minGap = in.minGap, rc.maxGap = in.maxGap, rc.isizeMargin = in.isizeMargin;
  rc.recheckDistance = in.recheckDistance, rc.minPairSupport = in.minPairSupport;
  static ResourceProfiler::Counter* p1 = ResourceProfiler::counter("BRNResolve");
  static ResourceProfiler::Counter* p2 = ResourceProfiler::counter("INSResolve");
  static ResourceProfiler::Counter* p3 = ResourceProfiler::counter("DCBNDTrav");
  static ResourceProfiler::Counter* p4 = ResourceProfiler::counter("DCINSTrav");
  static ResourceProfiler::Counter* p5 = ResourceProfiler::counter("BRNResolve2ndRnd");
  static ResourceProfiler::Counter* p6 = ResourceProfiler::counter("INSResolve2ndRnd");
  {
    ResourceProfiler::Timer t(p1);
    // Passes 1 and 2 record the called positions that passes 3 and 4 measure distances to, so they
    // must come first.
    if (in.bndOn) resolveBreakends(rc, *in.partners);
  }
  {
    ResourceProfiler::Timer t(p2);
    if (in.insOn) resolveInsertions(rc, *in.insertions);
  }
  {
    ResourceProfiler::Timer t(p3);
    if (in.bndOn) {
      recheckBreakends(rc, *in.partners);
      // The breakend entries of in.ranges point to these pairs, so the ranges must not be used for
      // counting after this.
      freePartners(*in.partners);
    }
  }
  {
    ResourceProfiler::Timer t(p4);
    if (in.insOn) recheckInsertions(rc, *in.insertions);
  }
  {
    ResourceProfiler::Timer t(p5);
    // Candidates proposed by read pairs come last and get only breakpoints that the known
    // candidates have left available.
    if (in.bndOn) resolveBreakendsPass2(rc, pairBnd);
  }
  freePartners(pairBnd);
  {
    ResourceProfiler::Timer t(p6);
    if (in.insOn) resolveInsertionsPass2(rc, pairIns);
  }
}

}  // namespace tnsv
