// VAzuvuvivozaNovo's engine on the shared region core: detection, the region
// step's settings, assembly, call region, the haplotype BAM and the
// area-info rows.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/algo/AlgoReadCache.h"
#include "algo/annotator/AnnotationStats.h"
#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"
#include "algo/onco/VAzuvuvivoza/RegionCalc.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "base/exception.h"
#include "base/logger.h"
#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/vcf/vcfcache.h"

namespace {

// The logger is a function static, built once on first use and alive until the program ends, so
// the pointer stored in every assembly settings object stays valid.
Logger& novoLogger() {
  static Logger logger("Vavo2Dozi");
  return logger;
}

}  // namespace

// ------------------------------------------------------------------ settings

RegionCaller::RegionParams VAzuvuvivozaNovoBase::Engine::regionParams(const Common& c) {
  RegionParams r;
  r.regionExtension = 100;
  r.maxRegionSize = 300;
  // Regions go to the pool only while a pool thread is idle, so the read
  // window follows the region step (see the Tolvane2 engine).
  r.assembleQlen = -1;
  r.assembleWhenIdle = true;
  r.resampleReadLen = c.resample_read_len;
  r.minMapQual = 0;  // low-quality reads stay for the calling clips; the region clips drop them
  r.clipMinMapQual = c.min_map_qual;
  r.minBaseQual = c.min_base_qual;
  r.ploidy = 2;
  r.readFlagMask = c.read_flag_mask;
  r.readClipFlags = uint32_t(c.trim_flags & 3);
  // Mates are not linked by the core: prepareClips links them itself, and only when keep_overlap
  // is nonzero.
  r.linkClipMates = false;
  return r;
}

RegionCaller::CallParams VAzuvuvivozaNovoBase::Engine::callParams(const Common& c) {
  CallParams p;
  p.phmmChunkSize = c.phmm_chunk_size;
  p.minMapQual = c.min_map_qual;
  p.phasing = c.phasing ? 1 : 0;
  p.flushMargin = 100;
  p.hapBamFitOnly = true;
  vazu::callSettings(p);
  // Set after vazu::callSettings, so these two zeros hold whatever that call writes into the same
  // fields.
  p.plusLineBase = 0;
  p.chunkLineBase = 0;
  return p;
}

// The result points into c (kmer_sizes, assembler, fg) and copies none of them, so c must outlive
// it. assembleTask passes the engine's own common block for this reason.
AssemblyStep::Settings VAzuvuvivozaNovoBase::Engine::assemblySettings(const Common& c) {
  AssemblyStep::Settings s;
  s.logger = &novoLogger();
  s.assembleMode = c.assemble_mode;
  s.modeBits = 8;
  s.resampleDepth = c.resample_depth;
  s.kmerSizes = &c.kmer_sizes;
  s.minBaseQual = c.min_base_qual_asm;
  s.pruneFactor = c.prune_factor;
  s.regionExtension = 100;  // the trim's maximum padding
  s.givenMaxExtension = 25;
  s.assemblerParams = &c.assembler;
  s.featureGraph = &c.fg;
  // A prune factor of 0 selects adaptive pruning rather than no pruning; the default of 2 leaves
  // it off.
  s.adaptivePruning = c.prune_factor == 0;
  s.pruneInitErr = c.prune_init_err;
  s.pruneMinLod = c.prune_min_lod;
  s.pruneMinSeedLod = c.prune_min_seed_lod;
  s.pruneMaxVars = c.prune_max_vars;
  s.kmerIterStep = c.kmer_iter_step;
  // Negative counts become 0 before the cast; -1 would otherwise turn into 4294967295 iterations.
  s.kmerIterMaxCnt = uint32_t(std::max(c.kmer_iter_max_cnt, 0));
  s.kmerIterMaxSize = c.kmer_iter_max_size;
  s.allowNonUnique = c.use_non_uniq_kmer;
  s.maxHapCnt = 128;
  s.maxIndelLen = 100;
  return s;
}

vazu::LocusEvidence::Settings VAzuvuvivozaNovoBase::Engine::evidenceSettings(const Common& c, int32_t tumor,
                                                                            bool hasNormal) {
  vazu::LocusEvidence::Settings s;
  s.minBaseQual = c.min_base_qual;
  s.minMapQual = c.active_min_map_qual;
  s.minTumorAlleleFrac = c.min_tumor_allele_frac;
  s.minInitTumorLod = c.min_init_tumor_lod;
  s.minNormalLodActive = c.min_normalLOD_active;
  s.maxNormalAltActive = c.max_normalAlt_active;
  s.ignoreNormalLod = (c.filter_bits & 2) != 0;
  s.tumorIndex = tumor;
  s.hasNormal = hasNormal;
  return s;
}

double VAzuvuvivozaNovoBase::Engine::fitAllowance(int len, double maxErrorPerRead) {
  // The allowance grows by one error per started 50 bases until the cap. With the default cap of
  // 2.0, 30 bases give ceil(0.6) = 1, while 150 bases reach the cap and give 2.
  return std::min(std::ceil(0.02 * len), maxErrorPerRead);
}

// -------------------------------------------------------------------- engine

VAzuvuvivozaNovoBase::Engine::Engine(const AlgoContext& c, VAzuvuvivozaNovoBase* a)
    : RegionCaller(c, a, regionParams(a->common), callParams(a->common), &a->table, a->hmm.get(), a->hapBam.get(),
                   a->bamOutput),
      common(a->common),
      tumorIndex(a->tumorIndex),
      normalIndex(a->normalIndex),
      evidence(evidenceSettings(a->common, a->tumorIndex, !a->normalSample.empty())) {
  // Each engine works on its own clone of the read cache and its own copies of the VCF caches,
  // because it moves them along its own shard.
  if (a->readCache) reads.reset(a->readCache->clone(c));
  for (const auto& p : a->cosmicCaches) cosmics.push_back(std::make_unique<VCFCache>(*p));
  for (const auto& p : a->ponCaches) pons.push_back(std::make_unique<VCFCache>(*p));
  profile.weightedExtension = false;
}

VAzuvuvivozaNovoBase::Engine::~Engine() {
  // Still open only when done did not run to the point of closing it, since done clears the
  // pointer first.
  if (areaInfo) fclose(areaInfo);
}

void VAzuvuvivozaNovoBase::Engine::init() {
  RegionCaller::init();
  for (auto& p : cosmics) p->setContig(ctx->shard.contig);
  for (auto& p : pons) p->setContig(ctx->shard.contig);
  areaInfoPart.clear();
  // Without an area-info path areaInfo stays null, and callRegion then neither computes the
  // combined area information nor writes rows.
  if (!base()->areaInfoPath.empty()) {
    areaInfoPart = tempfile(base()->areaInfoPath, 0);
    areaInfo = fopen(areaInfoPart.c_str(), "w");
    if (!areaInfo)
      throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", algo->name.c_str(), areaInfoPart.c_str(),
                                 strerror(errno)));
  }
}

void VAzuvuvivozaNovoBase::Engine::exec(Locus a, Locus b) {
  // The cache moves to the core's regionStart as it stands before this step, not to the step's
  // start a. This must come before the core runs, as its reads are fetched through fetchReads.
  if (reads) reads->advance(regionStart);
  RegionCaller::exec(a, b);
}

Algo::Result* VAzuvuvivozaNovoBase::Engine::done() {
  auto r = std::make_unique<Result>();
  // The profile's last regions, the base result and the haplotype BAM part.
  std::unique_ptr<Algo::Result> finished(finish(new RegionCallResult));
  RegionCallResult* rc = static_cast<RegionCallResult*>(finished.get());
  // Ownership passes from the core's result to the raw pointer in r, which hands it on in merge.
  r->vcPart = static_cast<VariantCallAlgo::Result*>(rc->vcResult.release());
  r->bamPart = rc->bamPart;
  if (reads) reads->advance(0xFFFFFFFFu);
  if (areaInfo) {
    FILE* f = areaInfo;
    // Cleared before fclose, so that the destructor does not close the file a second time when the
    // throw below is taken.
    areaInfo = nullptr;
    // The error flag must be read while the stream is open. fclose stands first in the next
    // condition so that it runs even when an earlier write failed.
    const bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad)
      throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", algo->name.c_str(), areaInfoPart.c_str(),
                                 strerror(errno)));
    // The part name is handed over only once the file has closed without error; otherwise it stays
    // empty in the result.
    r->areaInfoPart = areaInfoPart;
  }
  return r.release();
}

void VAzuvuvivozaNovoBase::Engine::fetchReads(Locus start, Locus end, std::list<Read*>& out) {
  if (reads) reads->fetch(start, end, out);
}

// ----------------------------------------------------------------- detection

double VAzuvuvivozaNovoBase::Engine::normalPValue(const vazu::LocusLod& l, const Common& c) {
  // The 0 returned here has two effects in normalRejects. With a limit of 0, p >= limit holds and
  // the alternate count alone decides; with a limit of 1 or more it fails, so only the LOD can
  // reject.
  if (!(c.max_fisher_pv_active > 0 && c.max_fisher_pv_active < 1)) return 0;
  MathUtil::Table2x2 t;
  t.a = l.tumorRef;
  t.b = l.normalRef;
  t.c = l.tumorAlt;
  t.d = l.normalAlt;
  return StrandBiasTests::fisherExactTest(2000, t, false);
}

bool VAzuvuvivozaNovoBase::Engine::normalRejects(const vazu::LocusLod& l, const Common& c, bool hasNormal) {
  if (!hasNormal || !(l.marks & 1)) return false;
  const double p = normalPValue(l, c);
  // Example with limits LOD 1.0, count 4 and p 0.05: a normal LOD of 3.0 with 5 alternate reads is
  // rejected at p = 0.2, where tumor and normal do not differ clearly, and kept at p = 0.01. A LOD
  // of 1.0 or less rejects whatever p is.
  return l.normalLod <= c.min_normalLOD_active ||
         (l.normalAlt >= c.max_normalAlt_active && p >= c.max_fisher_pv_active);
}

void VAzuvuvivozaNovoBase::Engine::clipMeans(Locus first, Locus end, const std::vector<Read*>& rs) {
  const size_t n = end - first;
  clipFirst = first;
  clipCount.assign(n, 0);
  clipMean.assign(n, 0.0);
  auto add = [&](Locus l, int count) {
    const size_t i = l - first;
    clipCount[i] += 1;
    // Running mean without a stored sum: counts 4 and then 10 give 4, then 4 + (10 - 4) / 2 = 7,
    // which clipExtension turns into an extension of 7.
    clipMean[i] += (count - clipMean[i]) / clipCount[i];
  };
  for (const Read* rp : rs) {
    const Read& r = *rp;
    // A clip and its aligned neighbour need two operations; the check also keeps cig[k - 2] below
    // within the array.
    if (!evidence.isTumor(r) || r.ncigar < 2) continue;
    const bam_cigar_t* cig = r.cigar;
    const uint32_t n0 = bam_cigar_op(cig[0]), n1 = bam_cigar_op(cig[1]);
    const uint32_t k = uint32_t(r.ncigar);
    const uint32_t z0 = bam_cigar_op(cig[k - 1]), z1 = bam_cigar_op(cig[k - 2]);
    // The soft clip must be the outermost operation and touch an aligned block. A read of 5H10S85M
    // starts with a hard clip, so it has no leading clip here.
    const bool lead = n0 == BAM_CSOFT_CLIP && (n1 == BAM_CMATCH || n1 == BAM_CEQUAL || n1 == BAM_CDIFF);
    const bool trail = z0 == BAM_CSOFT_CLIP && (z1 == BAM_CMATCH || z1 == BAM_CEQUAL || z1 == BAM_CDIFF);
    if (!lead && !trail) continue;
    Locus ws, we;
    DIdororediru2::Engine::readWindow(r, ws, we);
    // Cutting the window to the step keeps the index l - first in add within the arrays.
    ws = std::max(ws, first);
    we = std::min(we, end);
    if (ws >= we) continue;
    int left = 0, right = 0;
    // Clamped before narrowing to a byte, where 300 would wrap to 44.
    r.countClippedHighQual(left, right, uint8_t(std::clamp(common.min_base_qual, 0, 255)));
    const uint8_t* quals = r.getQuals();
    if (lead) {
      const Locus l = r.pos;
      // The first aligned base lies just behind the clip: for 10S90M it is read offset 10, at
      // reference position r.pos. Its quality must exceed the minimum; an equal one does not
      // count.
      const int off = int(bam_cigar_oplen(cig[0]));
      if (l >= ws && l < we && off < r.len && quals[off] > common.min_base_qual) add(l, left);
    }
    // When the alignment spans a single reference base, as in 5S1M5S, both clips touch the same
    // locus. The leading side then speaks for the read, so one read adds at most one count per
    // locus.
    if (trail && !(lead && r.end == r.pos + 1)) {
      const Locus l = r.end - 1;
      // The last aligned base: for 90M10S the offset is 100 - 10 - 1 = 89, at reference position
      // r.end - 1.
      const int off = r.len - int(bam_cigar_oplen(cig[k - 1])) - 1;
      if (l >= ws && l < we && off >= 0 && quals[off] > common.min_base_qual) add(l, right);
    }
  }
}

void VAzuvuvivozaNovoBase::Engine::accumulateActivity(Locus first, Locus end, const std::vector<Read*>& rs) {
  // The reference pointer is moved to first, as refBases begins at refStart. The call fills the
  // reasons and LODs that the second check below rewrites and activityProbabilities later reads.
  evidence.compute(first, end - first, refBases.data() + (first - refStart), rs, ctx->shard.contig);
  clipMeans(first, end, rs);
  // The normal check again with the Fisher test where it is switched on.
  if (common.max_fisher_pv_active > 0 && !(common.filter_bits & 2) && !rs.empty()) {
    for (Locus l : evidence.list2) {
      // Stopping at the first locus beyond the computed span relies on list2 being in ascending
      // order.
      if (l >= first + evidence.n) break;
      uint32_t& why = evidence.reasons[l - first];
      // A locus with any other reason stays rejected whatever the normal shows, so the Fisher test
      // is spared.
      if (why & ~uint32_t(vazu::NORMAL_ARTIFACT)) continue;
      // The mark is both set and cleared: a locus marked earlier for its normal alternate count
      // becomes active again when p falls below the limit.
      if (normalRejects(evidence.lod[l - first], common, evidence.settings.hasNormal)) why |= vazu::NORMAL_ARTIFACT;
      else why &= ~uint32_t(vazu::NORMAL_ARTIFACT);
    }
  }
}

void VAzuvuvivozaNovoBase::Engine::activityProbabilities(Locus first, Locus end, double* p, int* ext) {
  // The mask has to be filled first, because the probabilities are computed from it.
  targetMask(first, end, masked);
  evidence.probabilities(masked, !activityReads.empty(), p);
  // Index i counts from first while clipMean counts from clipFirst, so both calls must cover the
  // same step. Loci without activity get no extension, however high their clip mean.
  for (Locus i = 0; i < end - first; ++i)
    ext[i] = p[i] > 0 && i < clipMean.size() ? clipExtension(clipMean[i]) : 0;
}

void VAzuvuvivozaNovoBase::Engine::locusDepths(Locus, Locus, std::vector<int>& out) {
  evidence.depths(!activityReads.empty(), out);
}

// -------------------------------------------------------------------- region

bool VAzuvuvivozaNovoBase::Engine::clipUsable(const ReadClip& c) const {
  if (c.eoff - c.soff < common.min_clip_len) return false;
  const Read& r = *c.read;
  // Reads of the normal sample need only the length: their mapping quality and flag word are not
  // tested. A read without a read group has sample index -1.
  if ((r.rg ? r.rg->sampleIndex : -1) == normalIndex) return true;
  return int(r.mapq) >= common.min_map_qual && !(r.flagWord() & 0x10000u);
}

bool VAzuvuvivozaNovo::Engine::clipUsable(const ReadClip& c) const {
  // These modes use a fixed 30 bases in place of min_clip_len and also drop the mapping quality
  // and flag tests for the tumor. Any other mode value falls through to the base rule.
  if (param.syn_mode_word >= 1 && param.syn_mode_word <= 4) return c.eoff - c.soff >= 30;
  return VAzuvuvivozaNovoBase::Engine::clipUsable(c);
}

void VAzuvuvivozaNovoBase::Engine::prepareClips(const Interval& E, const std::vector<const Haplotype*>&,
                                               const std::list<Read*>& rs, const VarMap*, const char*, Locus, Locus,
                                               RegionScores& s) const {
  // The cast is valid because newTask creates a Task, whose scores are of the derived type; an
  // override of newTask must keep to that.
  Scores& sc = static_cast<Scores&>(s);
  // Giving a trim primer switches on clipping by base quality even when clip_by_minbq is off.
  vazu::regionClips(E.start, E.end, common.min_base_qual, common.clip_by_minbq || !common.trim_primer.empty(), rs,
                    sc.clips, sc.mates, common.trim_flags & 3);
  if (common.keep_overlap != 0) linkOverlappingMates(sc.clips, 20, uint8_t(-1), 20);
  sc.prepared.clear();
}

void VAzuvuvivozaNovoBase::Engine::assembleTask(RegionTask* task) {
  const AssemblyStep::Settings s = assemblySettings(common);
  AssemblyStep::run(s, *task, debugLevel(task->W.start, task->W.end), AssemblyStep::Stats());
  if (task->haps.empty()) return;
  const std::vector<const Haplotype*> haps(task->haps.begin(), task->haps.end());
  Scores& sc = static_cast<Task*>(task)->scores;
  // The haplotype events go into the given-allele map first (given mode
  // keeps only the given loci).
  buildVariants(haps, task->given, task->ref.data(), task->W.start, Locus(task->W.start + task->ref.size()));
  sc.variantsBuilt = true;
  // Fills sc.clips and the score matrix sc.M that the loop below reads.
  scoreRegion(task->K, task->E, haps, task->reads, sc);
  // The reads some haplotype explains within the allowance.
  const size_t H = haps.size();
  // One status word per clip, by clip index. callRegion reads it beside sc.realigned, so the two
  // lists must keep the same order.
  sc.status.assign(sc.clips.size(), 0);
  for (size_t j = 0; j < sc.clips.size(); ++j) {
    // M holds one row per clip and one column per haplotype: with 3 haplotypes, clip 2 starts at
    // entry 6.
    const double* row = sc.M.data() + j * H;
    // A NaN in the first column marks a row without scores; its status stays 0, with neither
    // filter passed.
    if (std::isnan(row[0])) continue;
    sc.status[j] |= CLIP_PASS_BASE_FILTER;
    // Example: a 150-base clip has allowance 2.0 and threshold -8, so scores of -9 and -5 pass
    // through the second haplotype. A 30-base clip has threshold -4 and fails with the same
    // scores.
    const double threshold = -4 * fitAllowance(sc.clips[j].eoff - sc.clips[j].soff, common.max_error_per_read);
    for (size_t h = 0; h < H; ++h)
      if (row[h] >= threshold) {
        sc.status[j] |= CLIP_PASS_MODEL_FILTER;
        break;
      }
  }
  // Realigned mates point at each other's realigned copies.
  for (ReadClip& c : sc.realigned)
    if (c.mate && c.mate >= sc.clips.data() && c.mate < sc.clips.data() + sc.clips.size())
      c.mate = &sc.realigned[size_t(c.mate - sc.clips.data())];
}

void VAzuvuvivozaNovoBase::Engine::callRegion(RegionTask* t) {
  Scores& sc = static_cast<Task*>(t)->scores;
  // Declared ahead of the early return so that this path is covered too, and in scope until the
  // area row is written, as everything below reads sc.
  RegionScores::Release release{sc};
  if (t->haps.empty() || !sc.ready) return;
  const std::vector<const Haplotype*> haps(t->haps.begin(), t->haps.end());
  // The caches are moved over the extended region before callSites runs.
  for (auto& c : cosmics) c->advance(t->E.start, t->E.end);
  for (auto& p : pons) p->advance(t->E.start, t->E.end);
  // Area information: haplotypes by descending score.
  std::vector<double> scores;
  for (const Haplotype* h : haps) scores.push_back(h->score);
  std::vector<int> order;
  // Order holds indexes into haps rather than a sorted copy, because the columns of sc.M follow
  // the order of haps.
  vazu::haplotypeOrder(scores, order);
  vazu::AreaInfo all, tumorInfo, normalInfo;
  const bool haveAll =
      areaInfo && vazu::calcAreaInfo(order, sc.M, sc.realigned, sc.status, tumorIndex, all, true, true);
  // With ann_entropy off, callSites receives both objects as they were constructed. The last two
  // arguments choose the samples: tumor only, then normal only.
  if (common.ann_entropy) {
    vazu::calcAreaInfo(order, sc.M, sc.realigned, sc.status, tumorIndex, tumorInfo, true, false);
    vazu::calcAreaInfo(order, sc.M, sc.realigned, sc.status, tumorIndex, normalInfo, false, true);
  }
  if (hapBam) writeHapBam(t->R, t->K, haps, sc, haps.size(), &sc.status);
  int phaseSpan = 0;
  {
    // One counter is shared by all engines; the enclosing block limits the timer to site calling.
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("call_region");
    ResourceProfiler::Timer timer(counter);
    callSites(*t, sc, t->given, tumorInfo, normalInfo, phaseSpan);
  }
  // The row has to wait for callSites, which reports phaseSpan; it stays 0 if the hook leaves it
  // alone. The row names the piece K, not the extended region E.
  if (haveAll) {
    all.phaseSpan = phaseSpan;
    if (!vazu::writeAreaRow(areaInfo, t->K.contig, t->K.start, t->K.end, all))
      throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", algo->name.c_str(), areaInfoPart.c_str(),
                                 strerror(errno)));
  }
}

void VAzuvuvivozaNovoBase::Engine::callSites(RegionTask&, Scores&, VarMap&, const vazu::AreaInfo&,
                                             const vazu::AreaInfo&, int&) {}

VAzuvuvivozaNovo::Engine::Engine(const AlgoContext& c, VAzuvuvivozaNovo* a)
    : VAzuvuvivozaNovoBase::Engine(c, a), param(a->param) {}

void VAzuvuvivozaNovo::Engine::init() {
  VAzuvuvivozaNovoBase::Engine::init();
  // Set again after the base init, so the value holds whatever that init does to the profile.
  profile.weightedExtension = false;
}
