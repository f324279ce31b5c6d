// VAzuvuvivoza::Engine: the shard flow on the shared region engine, the
// three-pass locus evidence as its activity rule, the assembly step and the
// region calculation with its area-information rows.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/onco/VAzuvuvivoza/RegionCalc.h"
#include "algo/onco/VAzuvuvivoza/VAzuvuvivoza.h"
#include "algo/vcall/videdirozu/AssemblyStep.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/vcf/vcfcache.h"

namespace {

// The 100 bases of regionExtension return as flushMargin in callParams and as the extension in
// assembleTask, so weigh a change to one against the other two.
RegionCaller::RegionParams regionParams(const VAzuvuvivoza::Param& p) {
  RegionCaller::RegionParams r;
  r.regionExtension = 100;
  r.maxRegionSize = 300;
  r.assembleQlen = 0;
  r.resampleReadLen = p.resample_read_len;
  r.minMapQual = p.min_map_qual;
  r.minBaseQual = p.min_base_qual_asm;
  r.ploidy = 2;
  r.readFlagMask = p.read_flag_mask;
  r.readClipFlags = uint32_t(p.trim_flags);
  r.linkClipMates = false;
  return r;
}

RegionCaller::CallParams callParams(const VAzuvuvivoza::Param& p) {
  RegionCaller::CallParams c;
  c.phmmChunkSize = p.phmm_chunk_size;
  c.minMapQual = p.min_map_qual;
  c.phasing = p.phasing ? 1 : 0;
  c.flushMargin = 100;
  // Called last, so a field that callSettings sets wins over the assignments above.
  vazu::callSettings(c);
  return c;
}

vazu::FilterSettings filterSettings(const VAzuvuvivoza::Param& p) {
  vazu::FilterSettings f;
  f.detectPon = p.detect_pon;
  f.minTumorLod = double(p.min_tumor_lod);
  f.filterTAltFrac = p.filter_t_alt_frac;
  f.maxNormalAltCnt = p.max_normal_alt_cnt;
  f.maxNormalAltFrac = p.max_normal_alt_frac;
  f.maxNormalAltQsum = p.max_normal_alt_qsum;
  f.filterStrContraction = p.filter_bits & VAzuvuvivoza::kFilterStrContraction;
  f.filterClusteredReadPosition = p.filter_bits & VAzuvuvivoza::kFilterClusteredReadPosition;
  f.minPirMedian = p.min_pir_median;
  f.minPirMad = p.min_pir_mad;
  f.filterStrandBias = p.filter_bits & VAzuvuvivoza::kFilterStrandBias;
  f.minStrandBiasLod = double(p.min_strand_bias_lod);
  f.minStrandBiasPower = double(p.min_strand_bias_power);
  return f;
}

}  // namespace

// The base class is built before P and filters, which is why its arguments read a->param directly.
// The body spreads the parameters over the activity evidence and the contamination settings that
// callSites applies at each site.
VAzuvuvivoza::Engine::Engine(const AlgoContext& c, VAzuvuvivoza* a)
    : RegionCaller(c, a, regionParams(a->param), callParams(a->param), &a->table, a->hmm.get(), a->hapBam.get(),
                   a->bamOutput),
      P(a->param),
      filters(filterSettings(a->param)),
      tumorIndex(a->tumorIndex),
      normalIndex(a->normalIndex) {
  vazu::LocusEvidence::Settings& s = ev.settings;
  s.minBaseQual = P.min_base_qual;
  s.minMapQual = P.active_min_map_qual;
  s.minTumorAlleleFrac = P.min_tumor_allele_frac;
  s.minInitTumorLod = P.min_init_tumor_lod;
  s.minNormalLodActive = P.min_normalLOD_active;
  s.maxNormalAltActive = P.max_normalAlt_active;
  s.ignoreNormalLod = P.filter_bits & kIgnoreNormalLodLoc;
  s.tumorIndex = tumorIndex;
  s.hasNormal = !a->normalSample.empty();
  // The engine holds cache objects of its own because init and callRegion move them to the contig
  // and window this engine is working on.
  if (a->dbsnpCache) dbsnp = std::make_unique<VCFCache>(*a->dbsnpCache);
  for (const auto& p : a->cosmicCaches) cosmic.push_back(std::make_unique<VCFCache>(*p));
  for (const auto& p : a->ponCaches) pon.push_back(std::make_unique<VCFCache>(*p));
  downsample.tumorFraction = P.tumor_contamination_frac;
  downsample.normalFraction = P.normal_contamination_frac;
  downsample.mode = P.contamination_downsample_mode;
  downsample.tolerance = 0.000001;
  downsample.tumorSample = tumorIndex;
  downsample.normalSample = normalIndex;
  downsample.tumorName = a->tumorSample;
  downsample.normalName = a->normalSample;
}

VAzuvuvivoza::Engine::~Engine() {
  // Reached with an open stream only when done did not get to close it; done clears the pointer
  // first.
  if (areaInfo) fclose(areaInfo);
}

void VAzuvuvivoza::Engine::init() {
  RegionCaller::init();
  if (dbsnp) dbsnp->setContig(ctx->shard.contig);
  for (auto& p : cosmic) p->setContig(ctx->shard.contig);
  for (auto& p : pon) p->setContig(ctx->shard.contig);
  // Emptied first so that a shard without area output does not keep the path of an earlier one.
  // done passes the path on only when the stream was opened.
  areaInfoPart.clear();
  if (!vz()->areaInfoPath.empty()) {
    areaInfoPart = tempfile(vz()->areaInfoPath, 0);
    areaInfo = fopen(areaInfoPart.c_str(), "w");
    if (!areaInfo) throw RuntimeError("Failed to open areainfo file");
  }
}

Algo::Result* VAzuvuvivoza::Engine::done() {
  // r stays in a unique_ptr until the return, so a failed close below frees it. The base result is
  // released into vcPart, which makes r its holder.
  auto r = std::make_unique<VAzuvuvivozaNovoBase::Result>();
  std::unique_ptr<Algo::Result> base(ActiveRegionEngine::done());
  if (hapBam && hapBam->writer) hapBam->close();
  r->vcPart = static_cast<VariantCallAlgo::Result*>(base.release());
  r->bamPart = hapBam ? bamPart : std::string();
  if (areaInfo) {
    FILE* f = areaInfo;
    // Cleared before the close so that the destructor cannot close the stream a second time after
    // a throw. ferror has to be read while the stream is open, and the result of fclose counts
    // too, because buffered rows may fail to reach the file only then.
    areaInfo = nullptr;
    const bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad)
      throw RuntimeError(
          err_msg("%s: Failed to close file %s: %s\n", algo->name.c_str(), areaInfoPart.c_str(), strerror(errno)));
    r->areaInfoPart = areaInfoPart;
  }
  return r.release();
}

void VAzuvuvivoza::Engine::accumulateActivity(Locus first, Locus end, const std::vector<Read*>& reads) {
  ev.compute(first, end - first, refBases.data() + (first - refStart), reads, ctx->shard.contig);
}

void VAzuvuvivoza::Engine::activityProbabilities(Locus first, Locus end, double* probability, int* extension) {
  // The mask must be filled first, since both the probabilities and the debug summary read it. The
  // evidence itself comes from the compute call in accumulateActivity. Extensions are all 0, so no
  // position asks for a wider region.
  targetMask(first, end, masked);
  ev.probabilities(masked, !activityReads.empty(), probability);
  std::fill(extension, extension + (end - first), 0);
  if (vdzdebug::levelFor(ctx->shard.contig, first, end) & 0x40) ev.printSummary(ctx->shard.contig, masked);
}

void VAzuvuvivoza::Engine::locusDepths(Locus, Locus, std::vector<int>& out) { ev.depths(!activityReads.empty(), out); }

void VAzuvuvivoza::Engine::prepareClips(const Interval& E, const std::vector<const Haplotype*>&,
                                        const std::list<Read*>& reads, const VarMap*, const char*, Locus, Locus,
                                        RegionScores& s) const {
  std::vector<int> unused;
  // The mate index is kept only when s is this engine's own Scores, where callSites later uses it
  // to resolve overlapping pairs; otherwise it goes to a throwaway vector.
  Scores* own = dynamic_cast<Scores*>(&s);
  vazu::regionClips(E.start, E.end, P.min_base_qual_asm, P.clip_by_minbq, reads, s.clips,
                    own ? own->mateIndex : unused);
  s.prepared.clear();
}

bool VAzuvuvivoza::Engine::clipUsable(const ReadClip& c) const {
  return vazu::clipUsable(c, normalIndex, P.min_map_qual);
}

void VAzuvuvivoza::Engine::prepareTask(RegionTask* task) {
  RegionCaller::prepareTask(task);
  vazu::dropLowMappingQuality(task->clips, P.min_map_qual);
}

void VAzuvuvivoza::Engine::scoringDebug(const Interval& K, const std::vector<ReadClip>& scored, const RegionScores& s,
                                        size_t H, size_t chunks, int level) const {
  const size_t n = scored.size();
  if (level & 32)
    for (size_t r = 0; r < n; ++r) vazu::printReadClip(stderr, int(r), scored[r], normalIndex, true);
  if (level & 16) {
    fprintf(stderr, "reads after filtering:\n");
    // A NaN with its sign bit set in the first haplotype column marks a read to leave out of this
    // list. A NaN without the sign is still printed, so the sign must survive whatever fills M.
    for (size_t r = 0; r < n; ++r)
      if (!(std::isnan(s.M[r * H]) && std::signbit(s.M[r * H])))
        vazu::printReadClip(stderr, int(r), scored[r], normalIndex, true);
  }
  if (level & 8) {
    fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", K.contig, K.start, K.end, n, H);
    if (chunks)
      fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", K.contig, K.start, K.end, n, H, chunks);
  }
}

namespace {
// The "org reads" listing of debug bit 1: the reads, then the clips.
struct ReadListing : AssemblyStep::Hook {
  int32_t normalIndex;
  explicit ReadListing(int32_t n) : normalIndex(n) {}
  bool listReads(const RegionTask& task) override {
    fprintf(stderr, "org reads\n");
    vazu::dumpReads(stderr, task.reads, normalIndex);
    for (size_t i = 0; i < task.clips.size(); ++i)
      vazu::printReadClip(stderr, int(i), task.clips[i], normalIndex, true);
    return true;
  }
};
}  // namespace

// Fills the task's haplotypes through AssemblyStep::run and then scores the reads against them.
// The scores stay in the task, where callRegion picks them up, so the task must be this engine's
// own Task type for the static_cast to hold.
void VAzuvuvivoza::Engine::assembleTask(RegionTask* task) {
  AssemblyStep::Settings s;
  s.assembleMode = P.assemble_mode;
  s.modeBits = 8;
  s.resampleDepth = P.resample_depth;
  s.kmerSizes = &P.kmer_sizes;
  s.minBaseQual = P.min_base_qual_asm;
  s.pruneFactor = P.prune_factor;
  vazu::readThreading(s);
  // Assigned after readThreading, so these last three settings stand whatever it writes to s.
  s.regionExtension = 100;
  s.assemblerParams = &vz()->asmParams;
  s.featureGraph = &P.fg;
  // Trimmer::trim with the margin 100 (the step's own trim), not trimToEvents.
  AssemblyStep::Stats stats;
  ReadListing listing(normalIndex);
  AssemblyStep::run(s, *task, debugLevel(task->W.start, task->W.end), stats, &listing);
  // A piece without a haplotype ends here; one haplotype goes on.
  if (task->haps.empty()) return;
  const std::vector<const Haplotype*> haps(task->haps.begin(), task->haps.end());
  scoreRegion(task->K, task->E, haps, task->reads, static_cast<Task*>(task)->scores);
}

// Turns a scored task into records: builds the variant map from the haplotypes, writes the
// optional haplotype BAM, calls the sites and adds the area row. A task without haplotypes,
// without finished scores or without a usable clip yields nothing.
void VAzuvuvivoza::Engine::callRegion(RegionTask* t) {
  static ResourceProfiler::Counter* callCounter = ResourceProfiler::counter("call_region");
  Scores& sc = static_cast<Task*>(t)->scores;
  // Drops the owned scoring data and the ready mark on each way out, the early return and a throw
  // included, so the task cannot be called again on old scores.
  struct Release {
    RegionScores& s;
    ~Release() {
      s.owned.clear();
      s.ready = false;
    }
  } release{sc};
  if (t->haps.empty() || !sc.ready || sc.usable == 0) return;
  const std::vector<const Haplotype*> haps(t->haps.begin(), t->haps.end());
  const size_t H = haps.size();
  // callSites looks up single positions with fetch, so the caches are moved to the task's window
  // beforehand.
  if (dbsnp) dbsnp->advance(t->W.start, t->W.end);
  for (auto& p : cosmic) p->advance(t->W.start, t->W.end);
  for (auto& p : pon) p->advance(t->W.start, t->W.end);
  VarMap map;
  buildVariants(haps, map, refBases.data(), refStart, refEnd, true);
  // The haplotype order by score (stable: equal scores keep their order).
  std::vector<double> scores(H);
  for (size_t h = 0; h < H; ++h) scores[h] = haps[h]->score;
  std::vector<int> order;
  vazu::haplotypeOrder(scores, order);
  vazu::AreaInfo info;
  bool counted = false;
  if (areaInfo) {
    // Uses a status list of its own, because callSites fills the member status afresh and then
    // changes it from site to site.
    std::vector<uint32_t> words;
    vazu::clipStatus(sc.clips, sc.M, H, P.max_error_per_read, words);
    const std::vector<int> st(words.begin(), words.end());
    counted = vazu::calcAreaInfo(order, sc.M, sc.clips, st, tumorIndex, info, true, true);
  }
  if (hapBam) writeHapBam(t->R, t->K, haps, sc, H);
  int32_t phaseSpan = 0;
  {
    // The inner block ends the timer right after callSites, which keeps the area row out of the
    // measured time.
    ResourceProfiler::Timer timer(callCounter);
    callSites(t, sc, map, phaseSpan);
  }
  if (counted) {
    // The row waits for callSites because the phase span is known only then. It stays 0 when
    // phasing is off or no site gave a record.
    info.phaseSpan = phaseSpan;
    if (!vazu::writeAreaRow(areaInfo, ctx->shard.contig, t->K.start, t->K.end, info))
      throw RuntimeError(
          err_msg("%s: Failed to write to file %s: %s\n", algo->name.c_str(), areaInfoPart.c_str(), strerror(errno)));
  }
}
