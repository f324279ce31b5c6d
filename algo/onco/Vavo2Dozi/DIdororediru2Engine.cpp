// DIdororediru2::Engine: the shard flow on the shared region engine and the
// tumor/normal locus evidence that decides activity and callable loci.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "algo/algo/AlgoReadCache.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "algo/vcall/videdirozu/AssemblyStep.h"
#include "base/logger.h"
#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/vcf/vcfcache.h"

namespace {

Logger& dzLogger() {
  static Logger logger("DIdororediru2");
  return logger;
}

// The caller's part of the assembly: the given alleles spliced into the
// first haplotypes after a graph assembly.
class GivenHook : public AssemblyStep::Hook {
 public:
  // Both splice settings are fixed here, so each injection of one assembly run uses the same CIGAR
  // splitter and the same check flag.
  GivenHook(int mnpGap, bool check) : mnpGap(mnpGap) {
    how.cigar = AssemblyStep::splitCigarAtOffset;
    how.check = check;
  }
  // A task without given alleles leaves results as the graph assembly made them. Otherwise the
  // alleles are spliced in relative to the reference haplotype passed as ref.
  void localAssembled(RegionTask& task, const Haplotype& ref, AssemblyResultSet& results, int) override {
    if (!task.given.empty()) AssemblyStep::injectGivenAlleles(ref, task.given, mnpGap, results, how);
  }

 private:
  int mnpGap;
  AssemblyStep::GivenSplice how;
};

// The haplotypes of the piece being scored on this thread (debug lines).
thread_local const std::vector<const Haplotype*>* scoredHaps = nullptr;

// A read without a read group counts as sample -1, so it is marked N only when normalIndex is -1
// as well, and T otherwise.
char sampleMark(const Read& r, int32_t normalIndex) {
  return (r.rg ? r.rg->sampleIndex : -1) == normalIndex ? 'N' : 'T';
}

// "R<n>\t<mark>\t<name>\t<sloc + 1>\t<mapq>\t<flag>\t<bases>[\t<quals + 33>]".
void printReadClip(int number, const ReadClip& c, int32_t normalIndex, const uint8_t* quals) {
  const Read& r = *c.read;
  fprintf(stderr, "R%d\t%c\t%s\t%u\t%d\t%d\t", number, sampleMark(r, normalIndex), r.name, c.sloc + 1, int(r.mapq),
          int(r.flag));
  const uint8_t* b = r.getBases();
  for (int32_t k = c.soff; k < c.eoff; ++k) fputc(b[k], stderr);
  if (quals) {
    fputc('\t', stderr);
    // The qualities are indexed from 0 while the bases are indexed from soff, so the caller must
    // pass a pointer that already starts at the first base of the clip.
    for (int32_t k = 0; k < c.eoff - c.soff; ++k) fputc(quals[k] + 33, stderr);
  }
  fputc('\n', stderr);
}

// The mate-capped qualities of a clip (the read's own without a mate).
const uint8_t* clipQuals(const ReadClip& c, std::vector<uint8_t>& buf) {
  if (!c.read->getQuals()) return nullptr;
  // Room for the clip window and its padding on both sides. The returned pointer may lead into
  // buf, so it has to be used before buf is filled for the next clip.
  buf.resize(size_t(c.eoff - c.soff) + c.lpad + c.rpad + 1);
  return Read::clipGetQuals(buf.data(), c);
}

void haplotypeLines(const std::vector<const Haplotype*>& haps) {
  for (const Haplotype* h : haps)
    fprintf(stderr, "%s\t%d\t%lu\t%s\t%.*s\n", h->isRef ? "REF" : "HAP", h->loc.start + 1,
            static_cast<unsigned long>(h->length), h->cigar.toString().c_str(), int(h->length), h->bases);
}

}  // namespace

// Bit 8 of level switches this on. s.M holds one row of H likelihoods per read of scored, in the
// same order, and a NaN in the first column marks a read that the filter dropped.
void DIdororediru2::Engine::scoringDebug(const Interval& K, const std::vector<ReadClip>& scored, const RegionScores& s,
                                         size_t H, size_t chunks, int level) const {
  if (!(level & 8)) return;
  const size_t n = scored.size();
  std::vector<uint8_t> buf;
  fprintf(stderr, "c reads before phmm\n");
  for (size_t r = 0; r < n; ++r)
    if (scored[r].eoff - scored[r].soff > 9) {
      // A clip without a mate shows the read's own qualities, moved on by soff because
      // printReadClip counts them from the start of the clip. A read without qualities gets no
      // such column.
      const uint8_t* own = scored[r].read->getQuals();
      printReadClip(int(r), scored[r], normalIndex,
                    scored[r].mate ? clipQuals(scored[r], buf) : own ? own + scored[r].soff : nullptr);
    }
  // assembleTask sets this pointer only while scoreRegion runs on the same thread, so it can be
  // null here.
  if (scoredHaps) haplotypeLines(*scoredHaps);
  fprintf(stderr, "c reads after filtering:\n");
  // The second list is numbered by k, not by r. If read 0 was dropped, the read shown as R1 in the
  // first list appears as R0 here.
  int k = 0;
  for (size_t r = 0; r < n; ++r)
    if (!std::isnan(s.M[r * H])) printReadClip(k++, scored[r], normalIndex, clipQuals(scored[r], buf));
  fprintf(stderr, "+%s:%u-%u R%dxH%zu\n", K.contig, K.start + 1, K.end, k, H);
  if (chunks)
    fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", K.contig, K.start, K.end, n, H, chunks);
}

// Bit 16 of level switches this on. Only the reads that have a score and fit the model of
// SomaticSiteCaller are printed, each followed by its row of scores.
void DIdororediru2::Engine::modelDebug(const std::vector<const Haplotype*>& haps, const RegionScores& s,
                                       int level) const {
  if (!(level & 16)) return;
  // With bit 8 set, scoringDebug is the one that prints the haplotypes, so they are not repeated.
  if (!(level & 8)) haplotypeLines(haps);
  const size_t H = haps.size();
  // Pass 0 prints the tumor reads and pass 1 all others, so the two groups come out apart while
  // each read keeps its index r.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t r = 0; r < s.clips.size(); ++r) {
      const double* row = &s.M[r * H];
      if (std::isnan(row[0]) || !SomaticSiteCaller::modelFits(row, H, s.clips[r].eoff - s.clips[r].soff,
                                                              maxErrorPerRead))
        continue;
      const Read& read = *s.realigned[r].read;
      const bool tumor = (read.rg ? read.rg->sampleIndex : -1) == tumorIndex;
      if (tumor != (pass == 0)) continue;
      fprintf(stderr, "R%zu %s\t%u\t%d\t%s\t%c\n", r, read.name, s.clips[r].sloc + 1,
              s.clips[r].eoff - s.clips[r].soff, read.getCigarString().c_str(), sampleMark(read, normalIndex));
      // The factor is ln 10 and turns the log10 values into natural logarithms: -2.00 is printed
      // as -4.61.
      for (size_t h = 0; h < H; ++h) fprintf(stderr, "\t%.2f", row[h] * 2.302585092994046);
      fputc('\n', stderr);
    }
}

// Called while the base class is being initialised, when no member of the engine exists yet, so it
// has to work from p alone. The same holds for callParams.
RegionCaller::RegionParams DIdororediru2::Engine::regionParams(const DIdororediru2::Param& p) {
  RegionParams r;
  r.regionExtension = 100;
  r.maxRegionSize = 300;
  r.assembleQlen = 0;
  r.resampleReadLen = p.resampleReadLen;
  r.minMapQual = p.minMapQual;
  r.minBaseQual = p.minBaseQual;
  r.ploidy = 2;
  r.readFlagMask = p.readFlagMask;
  // Bit 4 is set whatever the user's clip flags are.
  r.readClipFlags = p.readClipFlags | 4;
  r.linkClipMates = false;
  r.givenSpan = true;
  r.givenIncludeAll = p.givenIncludeAll;
  // The pieces' given alleles: any FILTER with given_include_all, each ALT
  // trimmed against REF once more; a piece without any is called all the
  // same.
  r.givenRegionIncludeAll = p.givenIncludeAll;
  r.givenAltTrim = true;
  r.givenRequired = false;
  return r;
}

RegionCaller::CallParams DIdororediru2::Engine::callParams(const DIdororediru2::Param& p) {
  CallParams c;
  c.phmmChunkSize = p.phmmChunkSize;
  c.minMapQual = 0;  // the read prefilter tests only the window length
  c.exclusionMask = 0;
  c.phasing = p.phasing ? 1 : 0;
  c.flushMargin = 100;
  c.callMateCap = 255;  // the call clips pair overlapping mates (caps 20, 255, 20)
  c.mnpGap = p.maxMnpDistance;
  c.spanEvents = true;
  c.realignRule = kRealignSomatic;
  return c;
}

// The result points into a for the k-mer sizes, the feature graph, the event trimmer and the
// assembler parameters, so a must outlive each use of it.
AssemblyStep::Settings DIdororediru2::Engine::assemblySettings(const DIdororediru2& a) {
  const DIdororediru2::Param& p = a.param;
  AssemblyStep::Settings s;
  s.assembleMode = p.assembleMode;
  s.modeBits = 8;
  s.resampleDepth = p.resampleDepth;
  s.kmerSizes = &p.kmerSizes;
  s.minBaseQual = p.asmMinBaseQual;
  s.regionExtension = 100;
  s.featureGraph = &p.fg;
  s.eventTrimmer = &a.trimmer;
  s.givenAsSequences = false;
  s.logger = &dzLogger();
  s.readMatchDump = false;
  s.sortedHaplotypeDump = true;
  // The read-threading assembler: prune_factor, adaptive pruning when it
  // is 0, the cycle test after pruning, dangling ends of 4 bases, k-mer
  // sizes grown by 10 at most 6 times without a limit.
  s.pruneFactor = p.pruneFactor;
  s.adaptivePruning = p.adaptivePruning;
  s.pruneInitErr = p.pruneInitErr;
  s.pruneMinLod = p.pruneMinLod;
  s.pruneMinSeedLod = p.pruneMinSeedLod;
  s.pruneMaxVars = p.pruneMaxVars;
  s.cycleCheckAfterPruning = true;
  s.minDanglingLength = 4;
  s.kmerIterStep = 10;
  s.kmerIterMaxCnt = 6;
  s.kmerIterMaxSize = -1;
  s.allowNonUnique = true;
  // The multi-k-mer assembler: prune factor 2 when prune_factor is 0, its
  // block at the defaults (thresholds estimated for the smallest k-mer).
  s.multiKmerPruneFactor = p.pruneFactor == 0 ? 2 : p.pruneFactor;
  s.assemblerParams = &a.asmParams;
  return s;
}

namespace {

SomaticSiteCaller::Settings siteSettings(const DIdororediru2* a) {
  const DIdororediru2::Param& p = a->param;
  SomaticSiteCaller::Settings s;
  s.tumorIndex = a->tumorIndex;
  s.normalIndex = a->normalIndex;
  s.tumorName = a->tumorSample;
  s.normalName = a->normalSample;
  s.independentMates = p.independentMates;
  s.phasing = p.phasing;
  s.callGermlineSites = p.callGermlineSites;
  s.minNormalLod = p.minNormalLod;
  s.minTumorLod = p.minTumorLod;
  s.defaultAfTumorNormal = p.defaultAfTumorNormal;
  s.defaultAfTumorOnly = p.defaultAfTumorOnly;
  s.germlineVcf = a->germlineVcf;
  s.downsample.tumorFraction = p.tumorContaminationFrac;
  s.downsample.normalFraction = p.normalContaminationFrac;
  s.downsample.mode = p.contaminationDownsampleMode;
  s.downsample.tolerance = 0.0001;
  // The sample indices and names are given a second time for the downsampling. They come from the
  // same fields as those above and must stay equal to them, or the fractions would apply to other
  // samples than the calling does.
  s.downsample.tumorSample = a->tumorIndex;
  s.downsample.normalSample = a->normalIndex;
  s.downsample.tumorName = a->tumorSample;
  s.downsample.normalName = a->normalSample;
  s.maxErrorPerRead = p.maxErrorPerRead;
  return s;
}

}  // namespace

// The base class is built first, from a alone. Copying the Param base then makes the options
// readable as plain members, which the body relies on. sites receives *this before the body has
// filled reads, germline and pons.
DIdororediru2::Engine::Engine(const AlgoContext& c, DIdororediru2* a)
    : RegionCaller(c, a, regionParams(a->param), callParams(a->param), &a->table, a->hmm.get(), a->hapBam.get(),
                   a->bamOutput),
      DIdororediru2::Param(a->param),
      tumorIndex(a->tumorIndex),
      normalIndex(a->normalIndex),
      sites(*this, siteSettings(a), a->germlineCache.get(), a->ponCaches) {
  // The engine works on its own clone of the read cache and its own copies of the VCF caches,
  // since init() and exec() move them along the shard of this engine.
  if (a->readCache) reads.reset(a->readCache->clone(c));
  if (a->germlineCache) germline = std::make_unique<VCFCache>(*a->germlineCache);
  for (const auto& p : a->ponCaches) pons.push_back(std::make_unique<VCFCache>(*p));
  evidence.settings.tumorIndex = tumorIndex;
  evidence.settings.normalIndex = normalIndex;
  evidence.settings.minInitTumorLod = minInitTumorLod;
  evidence.settings.maxGermlineAf = maxGermlineAf;
  evidence.settings.callGermlineSites = callGermlineSites;
  evidence.settings.callPonSites = callPonSites;
  evidence.settings.boostQuals = !dontBoostQuals;
  // Depths are asked by count only.
  evidence.settings.qualitySums = false;
}

DIdororediru2::Engine::~Engine() = default;

// The base class comes first, then every cache is set to the contig of the shard. The two counters
// restart at zero, so they hold the loci of one shard when done() reads them.
void DIdororediru2::Engine::init() {
  RegionCaller::init();
  if (germline) germline->setContig(ctx->shard.contig);
  for (auto& p : pons) p->setContig(ctx->shard.contig);
  sites.setContig(ctx->shard.contig);
  callable = 0;
  normalUncovered = 0;
}

void DIdororediru2::Engine::exec(Locus a, Locus b) {
  // The read cache is moved to regionStart before the base step runs, as the step gets its reads
  // through fetchReads.
  if (reads) reads->advance(regionStart);
  RegionCaller::exec(a, b);
}

Algo::Result* DIdororediru2::Engine::done() {
  Result* r = new Result;
  // finish comes before the cache is moved to the highest 32-bit position, because the remaining
  // work may still fetch reads. The counters are copied after it too, so that loci counted while
  // finishing are included.
  finish(r);
  if (reads) reads->advance(0xFFFFFFFFu);
  r->callable = callable;
  r->normalUncovered = normalUncovered;
  return r;
}

void DIdororediru2::Engine::fetchReads(Locus start, Locus end, std::list<Read*>& out) {
  if (reads) reads->fetch(start, end, out);
}

// refBases begins at refStart, so first must not lie before it: with refStart 1000 and first 1200
// the step reads from offset 200. activityProbabilities and locusDepths pass on only a length, so
// they speak of the loci of the last step.
void DIdororediru2::Engine::accumulateActivity(Locus first, Locus end, const std::vector<Read*>& rs) {
  evidence.step(first, end, regionStart, refBases.data() + (first - refStart), rs, germline.get(), pons,
                vdzdebug::rawLevel() & 1);
}

void DIdororediru2::Engine::activityProbabilities(Locus first, Locus end, double* probability, int* extension) {
  // The mask must be filled for this very span before activity() reads it, as masked is reused
  // from call to call.
  targetMask(first, end, masked);
  evidence.activity(end - first, masked, !activityReads.empty(), probability, extension);
}

void DIdororediru2::Engine::locusDepths(Locus first, Locus end, std::vector<int>& out) {
  evidence.depths(end - first, !activityReads.empty(), false, out);
}

void DIdororediru2::Engine::activityAdded(Locus first, Locus end, const double* probability) {
  // callable and normalUncovered grow with each call until done() reports them.
  evidence.countCallable(first, end, ctx->shard.start, ctx->shard.end, probability, depthWords.data(), callableDepth,
                         callable, normalUncovered);
}

// Leaves at most one read for each sample and start among the pairs that map far apart. Reads of
// ordinary pairs are not touched, and the order of the list is kept.
void DIdororediru2::Engine::thinDiscordantPairs(std::list<Read*>& reads) {
  struct Item {
    std::list<Read*>::iterator it;
    std::string mateContig;
  };
  // Key: sample index and signed start; items in list order.
  std::map<std::pair<int32_t, int64_t>, std::vector<Item>> byKey;
  for (auto it = reads.begin(); it != reads.end(); ++it) {
    const Read& r = **it;
    // Unpaired reads and reads with an unmapped mate have no mate position to judge.
    if (!(r.flag & 1) || (r.flag & 8)) continue;
    const char* mate = r.getMateContigName();
    if (!mate) continue;
    const bool otherContig = r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid;
    // On the same contig only pairs with a template length of at least 1000000 either way go on.
    if (!otherContig && !(std::abs(int64_t(r.isize)) > 999999)) continue;
    const int32_t sample = r.rg ? r.rg->sampleIndex : -1;
    const int64_t u = int64_t(r.getUnclippedStart());
    // The sign keeps first-of-pair reads (flag 64) apart from the others at the same start: u = 99
    // gives 100 for the first kind and ~99 = -100 for the second.
    const int64_t s = (r.flag & 64) ? u + 1 : ~u;
    byKey[{sample, s}].push_back({it, mate});
  }
  for (auto& [key, items] : byKey) {
    const size_t c = items.size();
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < c; ++i) groups[items[i].mateContig].push_back(i);
    for (auto& [mate, members] : groups) {
      // Only a mate contig with more than half of the reads keeps one, its first in list order. Of
      // 5 reads split 3 and 2, c / 2 is 2, so the group of 3 keeps one and the group of 2 none. A
      // split of 2 and 2 loses all four, while a single read stays, as 1 > 0.
      const size_t keep = members.size() > c / 2 ? 1 : 0;
      // Erasing from a std::list leaves the other stored iterators valid, so the groups can be
      // worked off one after another.
      for (size_t k = keep; k < members.size(); ++k) reads.erase(items[members[k]].it);
    }
  }
}

// Assembles the haplotypes of a piece into the task and scores its reads against them. The scores
// stay in the task until callRegion takes them up.
void DIdororediru2::Engine::assembleTask(RegionTask* task) {
  const AssemblyStep::Settings s = assemblySettings(*dz());
  GivenHook hook(maxMnpDistance, dzCheckHap() != 0);
  AssemblyStep::Stats stats;
  AssemblyStep::run(s, *task, debugLevel(task->W.start, task->W.end), stats, &hook);
  // A piece with fewer than two haplotypes ends here.
  if (task->haps.size() < 2) return;
  const std::vector<const Haplotype*> haps(task->haps.begin(), task->haps.end());
  scoredHaps = &haps;
  // Clears the pointer on every way out, exceptions included. reset is declared after haps and so
  // destroyed before it, which means scoredHaps never outlives the vector it points to.
  struct Reset {
    ~Reset() { scoredHaps = nullptr; }
  } reset;
  scoreRegion(task->K, task->E, haps, task->reads, static_cast<Task*>(task)->scores);
}

void DIdororediru2::Engine::callRegion(RegionTask* t) {
  RegionScores& sc = static_cast<Task*>(t)->scores;
  // Declared ahead of the early return, so the guard also covers pieces that are not called.
  RegionScores::Release release{sc};
  if (t->haps.size() < 2 || !sc.ready) return;
  // The haplotypes must stand in the order used by assembleTask, as the columns of the score rows
  // are addressed by haplotype index.
  const std::vector<const Haplotype*> haps(t->haps.begin(), t->haps.end());
  if (hapBam) writeHapBam(t->R, t->K, haps, sc, haps.size());
  modelDebug(haps, sc, debugLevel(t->K.start, t->K.end));
  // The candidate alleles: the haplotypes' events and the given alleles.
  VarMap map;
  buildVariants(haps, map, refBases.data(), refStart, refEnd, true);
  SomaticSiteCaller::addGiven(t->K, t->given, map);
  // The counter is looked up once and then shared by all calls.
  static ResourceProfiler::Counter* callCounter = ResourceProfiler::counter("call_region");
  ResourceProfiler::Timer timer(callCounter);
  sites.callSites(t->K, t->given, sc, map);
}
