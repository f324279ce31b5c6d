// Tolvane2::Engine: the shard flow and the region pipeline on the shared
// region core, with this caller's settings and its multi-k-mer path.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "algo/algo/AlgoReadCache.h"
#include "algo/onco/TNnovo2/Tolvane2.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "base/MathUtil.h"
#include "base/logger.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "readdata/vcf/vcfcache.h"

namespace {

// The logger is built on first use, and its address stays valid for the settings that point to it.
Logger& tolvane2Logger() {
  static Logger logger("Tolvane2");
  return logger;
}

// The caller's part of the multi-k-mer path: depth-driven down-sampling
// and the prune factor of the depth actually assembled.
class MultiKmerHook : public AssemblyStep::Hook {
 public:
  MultiKmerHook(const Tolvane2::Param& p) : p(p) {}

  // Besides choosing the reads, this records k, q, L and the two medians that listReady needs
  // later, so it has to run first for the same task. Use one hook per task, as assembleTask does,
  // because these fields carry over between calls.
  bool sampleClips(RegionTask& task, std::vector<ReadClip>& sampled, int level) override {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("assemble_region_downsample");
    const std::vector<ReadClip>& clips = task.clips;
    k = p.assembler.reserved;
    // The mask keeps the mean quality within 0..127, the index range used on the error table.
    q = task.meanQual & 127;
    originalMedian = median = task.medianDepth;
    int64_t sum = 0;
    for (const ReadClip& c : clips) sum += c.eoff - c.soff;
    // An empty clip list gives length 0, for which downsampleTarget returns 0 and no sampling
    // takes place.
    L = clips.empty() ? 0 : int(sum / int64_t(clips.size()));
    const int target = Tolvane2::Engine::downsampleTarget(q, L, k);
    sampled.clear();
    if (target > 0 && target < median) {
      ResourceProfiler::Timer timer(counter);
      const Interval& W = task.W;
      const Interval& R = task.R;
      // A copy of the median goes to the sampler, so the recorded depth changes only if sampling
      // really produced reads. The prune factor would otherwise be computed for a depth that was
      // not assembled.
      int m = median;
      AssemblerBase::downSampleByStart(clips, sampled, GenomeLoc(int32_t(W.start), int32_t(W.end), W.contig),
                                       Tolvane2::Engine::downsampleFactor(median, target), m,
                                       GenomeLoc(int32_t(R.start), int32_t(R.end), R.contig),
                                       (p.assemble_mode & 16) != 0);
      if (!sampled.empty()) median = m;
    }
    // Covers both the case where no sampling was wanted and the case where it left nothing: all
    // clips are then assembled and median keeps its original value.
    if (sampled.empty()) sampled = clips;
    (void)level;
    return true;
  }

  void localAssembled(RegionTask& task, const Haplotype& ref, AssemblyResultSet& results, int) override {
    if (!task.given.empty()) Tolvane2::Engine::injectGivenAlleles(ref, task.given, p.max_mnp_distance, results);
  }

  // The prune factor can be set only here, once the sequences exist, because it depends on their
  // mean length L2 and not on the clip length L. The median is the one left by sampleClips, so it
  // reflects the sampling.
  void listReady(RegionTask& task, const std::vector<ReadClip>& kept, MultiKmerAssembler& assembler,
                 std::unique_ptr<GRAPH::ReadSequenceList>& list, int level) override {
    int64_t sum = 0;
    for (const GRAPH::ReadSequence& s : list->sequences) sum += s.stop - s.start;
    const int L2 = list->sequences.empty() ? 0 : int(sum / int64_t(list->sequences.size()));
    const int pf = Tolvane2::Engine::computedPruneFactor(L2, k, median, q);
    assembler.pruneFactor = pf;
    if (level & 4)
      fprintf(stderr,
              "Assembler inputs: original reads %u, downsampled reads %u, original median dp %d, downsampled "
              "median dp %d, read_length %d, minKmerSize %d, prune_factor %d\n",
              unsigned(task.clips.size()), unsigned(kept.size()), originalMedian, median, L, k, pf);
  }

 private:
  const Tolvane2::Param& p;
  int k = 0, q = 0, L = 0, median = 0, originalMedian = 0;
};

}  // namespace

// The depth to sample down to: 4 / e, raised by L / (L - k) because a read of L bases has fewer
// k-mers than bases. With e = 0.01, L = 100 and k = 20 this is 400 * 100 / 80 = 500. Zero tells
// sampleClips to keep all reads.
int Tolvane2::Engine::downsampleTarget(int q, int L, int k) {
  // Keeps the divisor L - k positive; reads no longer than a k-mer get no target.
  if (L <= k) return 0;
  const double e = MathUtil::error_prob_table[size_t(q & 127)];
  const double t = std::round(4.0 / e * double(L) / double(L - k));
  // Written as a negated comparison so that NaN is rejected as well; an error rate of zero would
  // give infinity, which the second test catches.
  if (!(t > 0) || !std::isfinite(t)) return 0;
  return sat_cast<int>(t);
}

// The expected number of errors at a locus, lambda = depth * e, plus three times its square root,
// scaled by the share (L2 - k) / L2. For depth 400, e = 0.01, L2 = 100 and k = 20, lambda is 4 and
// the result (4 + 6) * 80 / 100 = 8.
int Tolvane2::Engine::computedPruneFactor(int L2, int k, int depth, int q) {
  if (L2 <= k || L2 <= 0) return 0;
  const double e = MathUtil::error_prob_table[size_t(q & 127)];
  const double lambda = double(depth) * e;
  return sat_cast<int>(double(L2 - k) * (lambda + 3 * std::sqrt(lambda)) / double(L2));
}

// Rewrites the alignment of a haplotype after an allele of r bases at read offset off was replaced
// by one of a bases. From 10M with off = 3, r = 3 and a = 1 gives 4M2D4M, while r = 1 and a = 3
// gives 4M2I6M. Equal lengths leave the cigar unchanged.
Cigar Tolvane2::Engine::splicedCigar(const Cigar& source, int off, int r, int a) {
  if (r == a) return source;
  const int cut = off + 1;                   // read bases kept before the indel
  const int skip = r > a ? r - a : 0;        // source read bases the deletion removes
  Cigar out;
  int pos = 0;  // read position of the source operation's start
  bool placed = false;
  auto place = [&] {
    if (a > r) out.add(BAM_CINS, uint32_t(a - r));
    else out.add(BAM_CDEL, uint32_t(r - a));
    placed = true;
  };
  for (size_t i = 0; i < source.size(); ++i) {
    const uint32_t op = source.op(i);
    const int len = int(source.len(i));
    if (!Cigar::consumesRead(op)) {
      // An operation without read bases, such as an existing deletion, is dropped if it falls
      // between the placed indel and the end of the removed bases. Behind an insertion skip is 0,
      // so nothing is dropped there.
      if (!placed || pos >= cut + skip) out.add(op, uint32_t(len));
      continue;
    }
    const int from = pos, to = pos + len;
    pos = to;
    // Bases of [from, to) before the cut, then those after cut + skip.
    if (from < cut) out.add(op, uint32_t(std::min(to, cut) - from));
    // Placing the indel between the two pieces keeps the order prefix, indel, remainder. The test
    // uses >=, so an operation that ends exactly at the cut is followed by the indel at once.
    if (!placed && to >= cut) place();
    // Not positive when the operation ends within the removed bases or before them, in which case
    // it has no remainder to add.
    const int rest = to - std::max(from, cut + skip);
    if (rest > 0) out.add(op, uint32_t(rest));
  }
  // Reached when the source has fewer than cut read bases; the indel then goes to the end.
  if (!placed) place();
  return out;
}

void Tolvane2::Engine::injectGivenAlleles(const Haplotype& ref, const VarMap& given, int mnpGap,
                                          AssemblyResultSet& results) {
  AssemblyStep::GivenSplice how;
  // Returning true accepts each splice, since splicedCigar yields a cigar for any offset.
  how.cigar = [](const Cigar& source, int off, int r, int a, Cigar& out) {
    out = splicedCigar(source, off, r, a);
    return true;
  };
  how.preferReference = true;
  AssemblyStep::injectGivenAlleles(ref, given, mnpGap, results, how);
}

RegionCaller::RegionParams Tolvane2::Engine::regionParams(const Param& p) {
  RegionParams r;
  r.regionExtension = p.region_extension;
  r.maxRegionSize = p.max_region_size;
  // Regions go to the pool only while a pool thread is idle (the last
  // shards of a run), else they are assembled on the engine's thread. Handed
  // to the pool all along, up to twice its workers would wait per engine and
  // the read window could not pass the earliest of them: every worker would
  // hold the reads of a long stretch behind it (most of the peak memory, and
  // the cache misses that went with it) while the others are busy with shards
  // of their own.
  r.assembleQlen = -1;
  r.assembleWhenIdle = true;
  r.resampleReadLen = p.resample_read_len;
  r.minMapQual = p.min_map_qual;
  r.minBaseQual = p.min_base_qual;
  r.ploidy = 2;
  r.readFlagMask = p.read_flag_mask;
  // Flag 4 is set whatever trim_flags holds.
  r.readClipFlags = uint32_t(p.trim_flags) | 4;
  r.linkClipMates = false;
  r.regionMateCap = (p.assemble_mode & 8) ? 0 : 255;
  r.needClips = true;
  r.givenRequired = false;
  r.givenSpan = true;
  r.givenIncludeAll = p.given_include_all;
  r.givenRegionIncludeAll = p.given_include_all;
  r.givenAltTrim = true;
  r.debugWithoutRegions = true;
  return r;
}

RegionCaller::CallParams Tolvane2::Engine::callParams(const Param& p) {
  CallParams c;
  c.phmmChunkSize = p.phmm_chunk_size;
  c.minMapQual = 0;     // the pre-filter tests only the clip length
  c.exclusionMask = 0;
  c.phasing = p.phasing ? 1 : 0;
  c.flushMargin = p.region_extension;
  c.callMateCap = 255;
  c.mnpGap = p.max_mnp_distance;
  c.spanEvents = true;
  c.realignRule = kRealignSomatic;
  c.chunkLineBase = 0;
  return c;
}

// The result points into p and at the trimmer instead of copying them, so both must outlive the
// assembly run that uses it.
AssemblyStep::Settings Tolvane2::Engine::assemblySettings(const Param& p, const Trimmer* trimmer) {
  AssemblyStep::Settings s;
  s.logger = &tolvane2Logger();
  s.assembleMode = p.assemble_mode;
  s.modeBits = 8 | 16;
  s.resampleDepth = p.resample_depth;
  s.kmerSizes = &p.kmer_sizes;
  s.minBaseQual = p.min_base_qual;
  s.pruneFactor = p.prune_factor;
  s.regionExtension = p.region_extension;
  s.assemblerParams = &p.assembler;
  s.featureGraph = &p.fg;
  // The read-threading assembler.
  s.adaptivePruning = p.prune_factor == 0;
  s.pruneInitErr = p.prune_init_err;
  s.pruneMinLod = p.prune_min_lod;
  s.pruneMinSeedLod = p.prune_min_seed_lod;
  s.pruneMaxVars = p.prune_max_vars;
  s.kmerIterStep = 10;
  s.kmerIterMaxCnt = 6;
  s.kmerIterMaxSize = -1;
  s.allowNonUnique = true;
  // The multi-k-mer assembler: its block with depth 0 and no retry limit,
  // the caller's minimum k-mer size, down-sampling by the hook.
  s.expectDcov = 0;
  s.maxInitHapCnt = -1;
  s.maxHapCnt = 128;
  s.maxIndelLen = 100;
  // The same field that MultiKmerHook uses as k. The two must agree, or the sampling target and
  // the prune factor would be computed for another k-mer size than the assembler's minimum.
  s.multiKmerMin = p.assembler.reserved;
  s.pairMates = (p.assemble_mode & 16) != 0;
  s.trace = (p.assemble_mode & 16) != 0;
  s.eventTrimmer = trimmer;
  s.givenAsSequences = false;
  return s;
}

// The evidence pass gets its own clones of the read, germline and panel caches, because each
// engine advances them along its own shard. The site caller is given the annotator-level caches
// separately. Any of these may be absent, so their uses test for null.
Tolvane2::Engine::Engine(const AlgoContext& c, Tolvane2* a)
    : RegionCaller(c, a, regionParams(a->param), callParams(a->param), &a->table, a->hmm.get(), a->hapBam.get(),
                   a->bamOutput),
      param(a->param),
      sites(*this, siteSettings(*a), a->germlineCache.get(), a->ponCaches) {
  evidence.settings = evidenceSettings(*a);
  if (a->readCache) reads.reset(a->readCache->clone(c));
  if (a->germlineCache) germline = std::make_unique<VCFCache>(*a->germlineCache);
  for (const auto& p : a->ponCaches) pons.push_back(std::make_unique<VCFCache>(*p));
}

Tolvane2::Engine::~Engine() = default;

// Runs per shard: the contig must be set on each of the caches before the evidence pass fetches
// from them, and the counters start from zero.
void Tolvane2::Engine::init() {
  RegionCaller::init();
  if (germline) germline->setContig(ctx->shard.contig);
  for (auto& p : pons) p->setContig(ctx->shard.contig);
  sites.setContig(ctx->shard.contig);
  callable = 0;
  normalUncovered = 0;
}

void Tolvane2::Engine::exec(Locus a, Locus b) {
  // Moves the read cache up to the start of the current region before the base class works on the
  // new loci, so reads from regionStart on remain available.
  if (reads) reads->advance(regionStart);
  RegionCaller::exec(a, b);
}

Algo::Result* Tolvane2::Engine::done() {
  Result* r = new Result;
  // The counters are copied after finish, so that whatever it still adds to them is in the result,
  // and are then cleared.
  finish(r);
  // The largest 32-bit position lies beyond any locus, so this moves the cache past everything,
  // which is possible only once finish no longer needs reads.
  if (reads) reads->advance(0xFFFFFFFFu);
  r->callable = callable;
  r->normalUncovered = normalUncovered;
  callable = 0;
  normalUncovered = 0;
  return r;
}

// Without a read cache the output list is left as it came.
void Tolvane2::Engine::fetchReads(Locus start, Locus end, std::list<Read*>& out) {
  if (reads) reads->fetch(start, end, out);
}

void Tolvane2::Engine::regionReads(std::list<Read*>& rs) { DIdororediru2::Engine::thinDiscordantPairs(rs); }

// Writes one line per region under debug bit 1, with the lock held only for the print, before the
// shared preparation.
void Tolvane2::Engine::prepareTask(RegionTask* task) {
  const Interval& R = task->R;
  if (debugLevel(task->W.start, task->W.end) & 1) {
    std::unique_lock<std::recursive_mutex> lock = vdzdebug::lock(ctx->pool);
    fprintf(stderr, "%s\t%d\t%d\tsize=%d\t1.00000\n", R.contig, int(R.start), int(R.end), int(R.end - R.start));
  }
  RegionCaller::prepareTask(task);
}

void Tolvane2::Engine::assembleTask(RegionTask* task) {
  // The settings and the hook live on the stack and are used only during the run below, so nothing
  // may keep a pointer to them.
  const AssemblyStep::Settings s = assemblySettings(param, &t2()->trimmer);
  MultiKmerHook hook(param);
  AssemblyStep::run(s, *task, debugLevel(task->W.start, task->W.end), AssemblyStep::Stats(), &hook);
  // Called only with two or more trimmed haplotypes.
  if (task->haps.size() < 2) return;
  const std::vector<const Haplotype*> haps(task->haps.begin(), task->haps.end());
  scoreRegion(task->K, task->E, haps, task->reads, static_cast<Task*>(task)->scores);
}

void Tolvane2::Engine::callRegion(RegionTask* t) {
  RegionScores& sc = static_cast<Task*>(t)->scores;
  // Declared ahead of the early return, so its scope covers each way out of the function.
  RegionScores::Release release{sc};
  if (t->haps.size() < 2 || !sc.ready) return;
  const std::vector<const Haplotype*> haps(t->haps.begin(), t->haps.end());
  if (hapBam) writeHapBam(t->R, t->K, haps, sc, haps.size());
  VarMap candidates;
  // Variants come from the haplotypes first; callSites then adds the given alleles of the task to
  // the same map.
  buildVariants(haps, candidates, refBases.data(), refStart, refEnd, true);
  callSites(*t, sc, candidates, t->given);
}
