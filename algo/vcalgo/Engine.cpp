// The engine base of the variant callers: per-shard parts, reference
// blocks, record assembly around a called site, priors and site quality.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "algo/vcalgo/VariantCallAlgo.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "readdata/iohandle.h"

namespace {

// An empty GQ band of [-1, -1) holds no value, so the next position handed to addRefConfidence has
// to open a band of its own. start and end are stored as passed, even with end below start, which
// writeSite uses to mark ground under a variant.
void resetBlock(GQBlock& b, uint32_t start, uint32_t end) {
  b.gqLow = b.gqHigh = -1;
  b.start = start;
  b.end = end;
  b.minPL.clear();
  b.GQs.clear();
  b.DPs.clear();
  b.bases.clear();
}

bool endsWith(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// Header, annotators, sample tables and GQ bands are only pointed to, so the algorithm must
// outlive the engine. The writer and the two caches are the engine's own copies, deleted in the
// destructor.
VariantCallAlgo::Engine::Engine(const AlgoContext& c, VariantCallAlgo* a)
    : Algo::Engine(c, a),
      header(&a->header),
      annotators(&a->annotators),
      samples(&a->samples),
      columnToSample(&a->columnToSample),
      sampleToColumn(&a->sampleToColumn),
      output(a->output),
      callConf(a->callConf),
      emitConf(a->emitConf),
      emitMode(a->emitMode),
      genotypeModel(a->genotypeModel),
      variantKinds(a->variantKinds),
      gqBands(&a->gqBands),
      snpHeterozygosity(a->snpHeterozygosity),
      indelHeterozygosity(a->indelHeterozygosity),
      heterozygosityStdDev(a->heterozygosityStdDev),
      refPseudocount(a->refPseudocount),
      snpPseudocount(a->snpPseudocount),
      indelPseudocount(a->indelPseudocount),
      snpPriorCache(a->snpPriorCache),
      indelPriorCache(a->indelPriorCache) {
  resetBlock(current, 0, 0);
  resetBlock(first, 0, 0);
  record.clear();
  if (a->writer) {
    writer = a->writer->clone();
    if (c.pool && c.pool->workers.size() >= 2) writer->setThreadCoop(c.pool);
  }
  if (a->dbsnpCache) dbsnpCache = new VCFCache(*a->dbsnpCache);
  if (a->givenCache) givenCache = new VCFCache(*a->givenCache);
}

VariantCallAlgo::Engine::~Engine() {
  delete writer;
  delete dbsnpCache;
  delete givenCache;
}

// Compares the event's REF with the reference at its position, ignoring case and taking any letter
// but A, C, G and T as N, so "acR" matches "ACN". A REF longer than avail cannot be compared in
// full and counts as a match.
bool VariantCallAlgo::Engine::givenRefMatches(const VCFCache::Event* ev, const char* refAt, size_t avail) {
  auto norm = [](char c) {
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return c == 'A' || c == 'C' || c == 'G' || c == 'T' ? c : 'N';
  };
  const char* ref = ev->column(VCFCache::Event::kRef);
  const size_t n = strlen(ref);
  if (n > avail) return true;
  for (size_t k = 0; k < n; ++k)
    if (norm(ref[k]) != norm(refAt[k])) {
      vc()->noteGivenRefMismatch(ctx->shard.contig, ev);
      return false;
    }
  return true;
}

// The shard's last block is final when nothing can follow it on the contig:
// the shard ends the contig, or the block reaches the contig's end. The
// engine's read window (regionEnd), which the region callers widen past the
// shard end, does not count: a shard ending a few hundred bases before the
// contig's end keeps its block open for the next part to continue, as the
// unsplit run does.
bool VariantCallAlgo::Engine::shardEndsContig() const {
  return ctx->contig && (ctx->shard.end >= ctx->contig->length || current.end >= ctx->contig->length);
}

void VariantCallAlgo::Engine::init() {
  Algo::Engine::init();
  if (writer) {
    if (output == "-") {
      tempPath = tempfile("stdout" + std::to_string(static_cast<long>(getpid())), 0);
    } else {
      const int keep = endsWith(output, ".vcf.gz") ? 7 : endsWith(output, ".vcf") ? 4 : 0;
      tempPath = tempfile(output, keep);
    }
    writer->open(tempPath.c_str());
    writer->beginContig(ctx->shard.contig ? ctx->shard.contig : "");
  }
  // kNotSet means that no leading block has been set aside yet. The first flush or variant
  // replaces it, and done() puts an empty block there if neither happened.
  resetBlock(first, kNotSet, kNotSet);
  resetBlock(current, 0, 0);
  if (dbsnpCache) dbsnpCache->setContig(ctx->shard.contig);
  if (givenCache) givenCache->setContig(ctx->shard.contig);
}

// Does nothing without a writer. The stream is checked after each record, so a failed write throws
// at once, and a span enters the writer's cache only after its record went through.
void VariantCallAlgo::Engine::writeRecord(VariantContext& r) {
  if (!writer) return;
  r.write(writer->fp, *samples);
  if (writer->fp->error()) {
    fprintf(stderr, "%s: %s\n", tempPath.c_str(), writer->fp->error_text());
    throw RuntimeError(algo->name + ": failed to write to temp file");
  }
  writer->cache.add(r.pos, r.end);
}

// Extends the reference blocks over [from, to); neighbouring positions share a block while their
// GQ stays in one band. bases, depths and the rows of n + 1 log10 likelihoods are indexed from
// "from", even when the head of the range is skipped as already covered.
void VariantCallAlgo::Engine::addRefConfidence(Locus from, Locus to, const char* bases, const int* depths,
                                               const double* logLikelihoods, int n) {
  Locus at;
  // An end below start is writeSite's mark for a variant. After one at [100, 103) current has
  // start 103 and end 100: a call for [95, 101) adds nothing, and one for [100, 110) begins at
  // 103.
  if (current.end < current.start) {
    if (current.start >= to) return;
    // writeSite left one base here; it has to go because the loop below appends one base per
    // position.
    current.bases.clear();
    current.end = current.start;
    at = std::max(from, current.start);
  } else {
    if (current.end >= to) return;
    // Ranges may overlap or leave a gap. With current at [100, 150), a call for [140, 200) resumes
    // at 150, while one for [160, 200) closes the block and starts another at 160.
    if (current.end >= from) {
      at = current.end;
    } else {
      if (current.start < current.end) flushBlock();
      current.start = from;
      at = from;
    }
  }
  static const std::vector<int> kOneBand = {INT_MAX};
  const std::vector<int>& bands = gqBands && !gqBands->empty() ? *gqBands : kOneBand;
  const size_t width = static_cast<size_t>(n) + 1;
  for (Locus p = at; p < to; ++p) {
    const double* ll = logLikelihoods + static_cast<size_t>(p - from) * width;
    // GQ is ten times the distance between the two best log10 likelihoods, capped at 99: -0.5,
    // -3.5 and -20 give 30. Two equal best values give 0.
    double best = -std::numeric_limits<double>::infinity(), second = best;
    for (size_t j = 0; j < width; ++j) {
      if (ll[j] > best) {
        second = best;
        best = ll[j];
      } else if (ll[j] > second || (j > 0 && ll[j] == best)) {
        second = ll[j];
      }
    }
    const int gq = std::min(99, sat_cast<int>(10 * (best - second)));
    if (gq < current.gqLow || gq >= current.gqHigh) {
      // current.end lags behind during the loop, so it must be set to p before the flush, which
      // then closes the block just before the position that left the band.
      current.end = p;
      if (current.start < p) flushBlock();
      // Picks the band [bands[i - 1], bands[i]) around gq: with bounds 20, 60 and 100, a GQ of 35
      // gives [20, 60). The bounds must ascend and the last must exceed 99, or each position with
      // a GQ at or above it gets a block of its own.
      size_t i = 0;
      while (i + 1 < bands.size() && bands[i] <= gq) ++i;
      current.gqHigh = bands[i];
      current.gqLow = i ? bands[i - 1] : 0;
      current.start = p;
    }
    current.GQs.push_back(gq);
    current.DPs.push_back(depths[p - from]);
    if (current.minPL.empty()) current.minPL.assign(width, INT_MAX);
    // Keeps, for each genotype, the smallest PL seen in the block. Positions with PLs 0, 30, 195
    // and 0, 25, 210 leave 0, 25, 195.
    for (size_t j = 0; j < width; ++j) {
      const int pl = sat_cast<int>(std::round(10 * (best - ll[j])));
      current.minPL[j] = std::min(current.minPL[j], pl);
    }
    current.bases.push_back(bases[p - from]);
  }
  current.end = to;
}

// The first block of a shard is not written but held in first, since it may continue the last
// block of the part before; done() hands it over as the result's head. Later blocks go straight to
// the file, or are dropped when there are no samples. current is left empty at the old end.
void VariantCallAlgo::Engine::flushBlock() {
  const uint32_t end = current.end;
  if (!firstSet()) {
    first = std::move(current);
  } else if (!samples->empty()) {
    blockRecord.setGQBlock(current, ctx->shard.contig ? ctx->shard.contig : "", (*samples)[0]);
    writeRecord(blockRecord);
    blockRecord.clear();
  }
  resetBlock(current, end, end);
}

void VariantCallAlgo::Engine::outputVariant(int pos, const Allele& ref, const std::vector<Allele>& alts,
                                            const std::vector<GenotypeLikelihoods>& sampleGLs,
                                            const std::list<Read*>* pileup, const std::vector<ReadClip>* readClips,
                                            const double* readAlleleLL, double qual) {
  // This local hides the engine's member ctx inside this method; annotateAndWrite sees the member
  // again.
  AnnotationContext ctx;
  annotateAndWrite(ctx, pos, ref, alts, sampleGLs, pileup, readClips, readAlleleLL, qual);
}

void VariantCallAlgo::Engine::annotateAndWrite(AnnotationContext& c, int pos, const Allele& ref,
                                               const std::vector<Allele>& alts,
                                               const std::vector<GenotypeLikelihoods>& sampleGLs,
                                               const std::list<Read*>* pileup,
                                               const std::vector<ReadClip>* readClips, const double* readAlleleLL,
                                               double qual) {
  prepareContext(c, pos, ref, alts, &sampleGLs, pileup, readClips, readAlleleLL, qual);
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("annotate");
    ResourceProfiler::Timer timer(counter);
    // The annotators come last because they work on a record whose site and genotype fields are
    // already filled.
    c.fillSite(record);
    c.fillGenotypes(record);
    c.annotateDbsnp(record, knownVariants);
    for (const Annotator* a : *annotators) a->annotate(record, c);
  }
  if (callConf > qual) record.filters.insert("LowQual");
  // Must precede the clear: both the record and its end are still needed here. The cleared record
  // is then reused for the next site.
  writeSite(record, c.refBase(record.end));
  record.clear();
}

void VariantCallAlgo::Engine::writeSite(VariantContext& r, char nextBase) {
  // The pending block lies before the variant and has to be closed first to keep the output in
  // order. With no block at all, first becomes an empty block at the variant, so that a later
  // block is written after this record instead of being taken for the shard's head.
  if (current.start < current.end) flushBlock();
  else if (!firstSet()) first.start = first.end = r.pos;
  writeRecord(r);
  // start goes to the variant's end and end to its position, on purpose the wrong way round:
  // addRefConfidence and done() recognize covered ground by it.
  resetBlock(current, r.end, r.pos);
  current.bases.push_back(nextBase ? nextBase : '.');
}

// Stores addresses, not copies, of the alleles, likelihoods, pileup and reference window, so c may
// be used only while the arguments and the engine's buffers stay alive and unchanged.
void VariantCallAlgo::Engine::prepareContext(AnnotationContext& c, int pos, const Allele& ref,
                                             const std::vector<Allele>& alts,
                                             const std::vector<GenotypeLikelihoods>* sampleGLs,
                                             const std::list<Read*>* pileup, const std::vector<ReadClip>* readClips,
                                             const double* readAlleleLL, double qual) {
  c.contig = ctx->shard.contig;
  c.pos = pos;
  c.ref = &ref;
  c.alts = &alts;
  c.qual = qual;
  c.sampleGLs = sampleGLs;
  c.pileup = pileup;
  c.readClips = readClips;
  c.readAlleleLL = readAlleleLL;
  c.acResult = &acResult;
  c.refStart = refStart;
  c.refEnd = refEnd;
  c.refBases = &refBases;
  c.samples = samples;
  c.columnToSample = columnToSample;
  c.sampleToColumn = sampleToColumn;
  c.variantKinds = Allele::variantType(ref, alts);
  c.genotypes.clear();
  c.header = header;
}

// Settles the blocks at both ends of the shard and closes the temp file. The result carries the
// head and tail blocks, which are not in the file, and belongs to the caller; without a writer it
// is null.
Algo::Result* VariantCallAlgo::Engine::done() {
  if (current.start < current.end) {
    // A block that may go on in the next part stays open as the tail. If it is also the only one,
    // the head becomes an empty block at its start, so the same ground is not reported twice.
    if (shardEndsContig()) flushBlock();
    else if (!firstSet()) first.start = first.end = current.start;
  } else if (current.end < current.start) {
    // Ground covered by the last variant: an empty block at its end, so that
    // nothing before the variant stays pending past its line.
    resetBlock(current, current.start, current.start);
  }
  // A shard without records or blocks covered its own ground and no more:
  // its empty blocks stand at the shard end, not at the end of the engine's
  // read window (which the region callers widen past the shard, into the
  // next target), or the merge would drop the next part's records there.
  if (current.end <= current.start && !firstSet()) {
    const Locus end = ctx->shard.end;
    resetBlock(current, end, end);
    resetBlock(first, end, end);
  }
  if (!writer) return nullptr;
  auto r = std::make_unique<VariantCallAlgo::Result>();
  r->head = std::move(first);
  r->tail = std::move(current);
  // The moved-from blocks have unspecified contents, so they are reset before any further use.
  resetBlock(first, 0, 0);
  resetBlock(current, 0, 0);
  r->tempPath = tempPath;
  writer->endContig(r.get());
  writer->close();
  return r.release();
}

// log10 priors for 0 to n alternate alleles: h / i for i >= 1 and the remainder for 0. With h =
// 0.001 and n = 2 the entries are about -0.00065, -3 and -3.3. Each n is computed once, and the
// returned reference stays valid as the map grows.
const std::vector<double>& VariantCallAlgo::Engine::priors(int n, bool snp) {
  const double h = snp ? snpHeterozygosity : indelHeterozygosity;
  std::map<int, std::vector<double>>& cache = snp ? snpPriorCache : indelPriorCache;
  auto it = cache.find(n);
  if (it != cache.end() && !it->second.empty()) return it->second;
  std::vector<double> v(static_cast<size_t>(n) + 1);
  double s = 0;
  for (int i = 1; i <= n; ++i) {
    v[static_cast<size_t>(i)] = std::log10(h / i);
    s += h / i;
  }
  // The remainder would be negative and have no logarithm. h / s is the largest h that still fits:
  // for n = 2 the sum is 1.5 h, so the message names 0.666667.
  if (s > 1) {
    fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / s);
    throw RuntimeError("Invalid sum of priors");
  }
  v[0] = n == 0 ? 0 : std::log10(1 - s);
  return cache[n] = std::move(v);
}

// Returns the number of alternate alleles that pass emit, -1 for a site to be written though none
// passes, or 0 for no output. *qual stays untouched when no sample has likelihoods. The posteriors
// remain in acResult, which prepareContext passes on to the annotators.
int VariantCallAlgo::Engine::computeQual(const Allele& ref, std::vector<Allele>& alts,
                                         const std::vector<GenotypeLikelihoods>& gls, double* qual, int mode,
                                         bool multinomial, bool snp, double call, double emit) {
  int n = 0, common = -1;
  bool mixed = false;
  for (const GenotypeLikelihoods& g : gls) {
    if (g.gl.empty()) continue;
    n += g.ploidy;
    if (common < 0) common = g.ploidy;
    else if (g.ploidy != common) mixed = true;
  }
  if (n == 0) return 0;
  const int nAlts = static_cast<int>(alts.size());
  if (multinomial) {
    std::vector<double> pseudo(static_cast<size_t>(nAlts) + 1);
    pseudo[0] = refPseudocount;
    for (int j = 0; j < nAlts; ++j)
      pseudo[static_cast<size_t>(j) + 1] = alts[static_cast<size_t>(j)].length == ref.length ? snpPseudocount
                                                                                              : indelPseudocount;
    MultinomialACModel::compute(nAlts, gls, pseudo, acResult);
  } else {
    const std::vector<double>& pr = priors(n, snp);
    // The diploid model applies only when all samples with likelihoods have ploidy 2; mixed or
    // other ploidies take the general one.
    if (!mixed && common == 2) MultiAllelicDiploidACModel::compute(nAlts, gls, pr, acResult);
    else MultiAllelicACModel::compute(nAlts, gls, pr, acResult);
  }
  int passing = 0;
  for (int j = 0; j < nAlts; ++j) {
    const std::vector<double>& absent = acResult.log10PosteriorAbsent;
    const double l = static_cast<size_t>(j) < absent.size() ? absent[static_cast<size_t>(j)] : acResult.log10PosteriorAC0;
    // l is the log10 posterior that the allele is absent, so -10 * l is the confidence that it is
    // present. With emit = 10, an l of -3 gives 30 and passes, while -0.5 gives 5 and fails.
    if (emit < -10 * l) {
      ++passing;
    } else if (mode != kEmitGVCF && !givenCache) {
      // Length 0 marks the allele as rejected; the vector keeps its size, so indices still agree
      // with the likelihoods. GVCF mode and given alleles keep them all.
      alts[static_cast<size_t>(j)].length = 0;
    }
  }
  if (passing > 0) {
    *qual = -10 * acResult.log10PosteriorAC0;
    // A site is dropped only when its quality is below both thresholds, that is below the smaller
    // one. With call 30 and emit 10, a quality of 20 is kept, and annotateAndWrite then adds
    // LowQual if it gets the same call threshold.
    if (mode != kEmitAll && *qual < call && *qual < emit) return 0;
    return passing;
  }
  *qual = -10 * (givenCache ? acResult.log10PosteriorAC0 : acResult.log10PosteriorACgt0);
  if (mode != kEmitAll && *qual < call && *qual < emit) return 0;
  return mode == kEmitConfident || mode == kEmitAll ? -1 : 0;
}
