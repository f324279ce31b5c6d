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
#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "algo/vcall/videdirozu/AssemblyStep.h"
#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/vcf/vcfcache.h"

namespace {

constexpr int kClasses = 6;
constexpr int kIndelClass = 5;

// A, C, G, T of either case 0..3, 'Z' 5, anything else 4.
struct BaseIndex {
  uint8_t v[256];
  BaseIndex() {
    for (int i = 0; i < 256; ++i) v[i] = 4;
    v['A'] = v['a'] = 0;
    v['C'] = v['c'] = 1;
    v['G'] = v['g'] = 2;
    v['T'] = v['t'] = 3;
    v['Z'] = kIndelClass;
  }
};
const BaseIndex kBaseIndex;

RegionCaller::RegionParams regionParams(const DIdororediru2::Param& p) {
  RegionCaller::RegionParams r;
  r.regionExtension = 100;
  r.maxRegionSize = 300;
  r.assembleQlen = 0;
  r.resampleReadLen = p.resampleReadLen;
  r.minMapQual = p.minMapQual;
  r.minBaseQual = p.minBaseQual;
  r.ploidy = 2;
  r.readFlagMask = p.readFlagMask;
  r.readClipFlags = p.readClipFlags | 4;
  r.linkClipMates = false;
  r.givenSpan = true;
  r.givenIncludeAll = p.givenIncludeAll;
  return r;
}

RegionCaller::CallParams callParams(const DIdororediru2::Param& p) {
  RegionCaller::CallParams c;
  c.phmmChunkSize = p.phmmChunkSize;
  c.minMapQual = p.minMapQual;
  c.phasing = p.phasing ? 1 : 0;
  c.flushMargin = 100;
  return c;
}

}  // namespace

DIdororediru2::Engine::Engine(const AlgoContext& c, DIdororediru2* a)
    : RegionCaller(c, a, regionParams(a->param), callParams(a->param), &a->table, a->hmm.get(), a->hapBam.get(),
                   a->bamOutput),
      DIdororediru2::Param(a->param),
      tumorIndex(a->tumorIndex),
      normalIndex(a->normalIndex) {
  if (a->readCache) reads.reset(a->readCache->clone(c));
  if (a->germlineCache) {
    germline = std::make_unique<VCFCache>(*a->germlineCache);
    germlineSites = std::make_unique<VCFCache>(*a->germlineCache);
  }
  for (const auto& p : a->ponCaches) {
    pons.push_back(std::make_unique<VCFCache>(*p));
    ponSites.push_back(std::make_unique<VCFCache>(*p));
  }
  downsample.tumorFraction = tumorContaminationFrac;
  downsample.normalFraction = normalContaminationFrac;
  downsample.mode = contaminationDownsampleMode;
  downsample.tolerance = 0.0001;
  downsample.tumorSample = tumorIndex;
  downsample.normalSample = normalIndex;
  downsample.tumorName = a->tumorSample;
  downsample.normalName = a->normalSample;
}

DIdororediru2::Engine::~Engine() = default;

void DIdororediru2::Engine::init() {
  RegionCaller::init();
  if (germline) germline->setContig(ctx->shard.contig);
  for (auto& p : pons) p->setContig(ctx->shard.contig);
  if (germlineSites) germlineSites->setContig(ctx->shard.contig);
  for (auto& p : ponSites) p->setContig(ctx->shard.contig);
  callable = 0;
}

void DIdororediru2::Engine::exec(Locus a, Locus b) {
  if (reads) reads->advance(regionStart);
  RegionCaller::exec(a, b);
}

Algo::Result* DIdororediru2::Engine::done() {
  Result* r = new Result;
  finish(r);
  if (reads) reads->advance(0xFFFFFFFFu);
  r->callable = callable;
  return r;
}

void DIdororediru2::Engine::fetchReads(Locus start, Locus end, std::list<Read*>& out) {
  if (reads) reads->fetch(start, end, out);
}

void DIdororediru2::Engine::readWindow(const Read& r, Locus& ws, Locus& we) {
  ws = r.pos;
  we = r.end;
  const int32_t t = r.isize;
  const bool paired = (r.flag & 1) && !(r.flag & 4) && !(r.flag & 8);
  const bool reverse = r.flag & 16, mateReverse = r.flag & 32;
  if (t == 0 || t > 100 || !paired || reverse == mateReverse) return;
  const int64_t mpos = int64_t(int32_t(r.mpos));
  if (!reverse) {
    if (mpos + t >= int64_t(r.pos)) we = Locus(std::min<int64_t>(we, int64_t(r.pos) + std::abs(int64_t(t))));
  } else {
    if (mpos + 1 < int64_t(r.end)) ws = Locus(std::max<int64_t>(ws, mpos));
  }
}

void DIdororediru2::Engine::lociCalcSingleRead1(Locus start, Locus end, const std::vector<Read*>& rs) {
  const size_t n = end - start;
  const char* ref = refBases.data() + (start - refStart);
  for (const Read* rp : rs) {
    const Read& r = *rp;
    const bool tumor = AnnotationContext::sampleOf(r) == tumorIndex;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    auto add = [&](Locus l, int cls, int q) {
      const size_t i = l - start;
      if (tumor) {
        items[i].push_back(uint32_t(cls) << 16 | uint32_t(q));
      } else {
        normalCount[i * kClasses + size_t(cls)] += 1;
        normalQual[i * kClasses + size_t(cls)] += q;
      }
    };
    LocusEvidence* ev = tumor ? tumorEv.data() : normalEv.data();
    Locus ws, we;
    readWindow(r, ws, we);
    if (ws >= we) continue;
    const bool mateMapped = (r.flag & 1) && !(r.flag & 8);
    Read::Alignment a;
    r.beginAlignment(a, ws, we, Read::SNP | Read::INS | Read::DEL);
    while (r.nextAlignment(a)) {
      if (a.sloc > end) break;
      if (a.eloc <= start && !(a.type == Read::INS && a.sloc > start)) continue;
      if (a.type == Read::SNP) {
        const Locus s = a.sloc, e = a.eloc;
        for (Locus l = std::max(s, start); l < std::min(end, e); ++l) {
          const size_t i = l - start;
          ev[i].depth += 1;
          const int p = a.soff + int(l - s);
          const int q = quals[p];
          if (l == e - 1) {
            if (a.ntype == Read::INS || a.ntype == Read::DEL) continue;
            if (a.ntype == Read::SCL && q > 6 && p + 1 < r.len && quals[p + 1] > 6) {
              add(l, kIndelClass, 30);
              continue;
            }
          }
          if (l == s && a.ptype == Read::SCL) {
            if (q <= 6) continue;
            if (p > 0 && quals[p - 1] > 6) {
              add(l, kIndelClass, 30);
              continue;
            }
          }
          const uint8_t b = bases[p];
          if (toupper(b) == toupper(uint8_t(ref[i])) || q <= 6) continue;
          const int cls = kBaseIndex.v[b];
          int qq = q;
          if (cls == 4) {
            qq = std::min(q, 20);
          } else {
            if (mateMapped && int64_t(r.mpos) <= int64_t(l) && int64_t(l) < int64_t(r.mpos) + r.len)
              qq = std::min(q, 20);
            if (!dontBoostQuals) qq += 5;
          }
          add(l, cls, qq);
        }
      } else {
        const Locus s = a.sloc;
        const int len = a.type == Read::INS ? a.eoff - a.soff : int(a.eloc - a.sloc);
        const int q = std::min(10 * len + 20, 127);
        if (s > start && a.ptype == Read::SNP && s - 1 < end) add(s - 1, kIndelClass, q);
        if (a.type == Read::DEL)
          for (Locus l = std::max(s, start); l < std::min(end, a.eloc); ++l) {
            ev[l - start].depth += 1;
            add(l, kIndelClass, q);
          }
      }
    }
  }
  // Summaries.
  for (size_t i = 0; i < n; ++i) {
    LocusEvidence& t = tumorEv[i];
    int count[kClasses] = {}, sum[kClasses] = {};
    for (uint32_t it : items[i]) {
      count[it >> 16] += 1;
      sum[it >> 16] += int(it & 0xFFFF);
    }
    int best = 0;
    for (int k = 1; k < kClasses; ++k)
      if (sum[k] > sum[best]) best = k;
    t.altClass = best;
    t.altCount = count[best];
    if (t.altCount <= 0 || t.depth <= 0) continue;
    const double nAlt = t.altCount, nRef = std::max(t.depth - t.altCount, 0);
    const double ratio =
        std::exp(SomaticLikelihoodModel::digamma(nRef + 1) - SomaticLikelihoodModel::digamma(nAlt + 1));
    t.betaEntropy = std::lgamma(nAlt + 1) + std::lgamma(nRef + 1) - std::lgamma(nAlt + nRef + 2);
    for (uint32_t it : items[i]) {
      if (int(it >> 16) != best) continue;
      const int v = int(it & 0xFFFF);
      const double e = std::pow(10.0, -v / 10.0);
      const double z = (1 - e) / (1 - e * (1 - ratio));
      const double w = z * (1 - z);
      t.entropySum += w * (11 + 33 * w) / (2 + 20 * w);
      t.readSum += z * (std::log(1 - e) - std::log(e));
      t.altQualSum += v;
    }
    LocusEvidence& nv = normalEv[i];
    int nb = 0;
    for (int k = 1; k < kClasses; ++k)
      if (normalQual[i * kClasses + size_t(k)] > normalQual[i * kClasses + size_t(nb)]) nb = k;
    nv.altClass = nb;
    nv.altCount = normalCount[i * kClasses + size_t(nb)];
    nv.altQualSum = normalQual[i * kClasses + size_t(nb)];
  }
}

void DIdororediru2::Engine::checkActiveLoci(Locus start) {
  const int dbg = vdzdebug::rawLevel();
  const bool print = dbg & 1;
  const double ln10 = std::log(10.0);
  std::vector<const VCFCache::Event*> found;
  for (size_t i = 0; i < reasons.size(); ++i) {
    const LocusEvidence& t = tumorEv[i];
    const LocusEvidence& nv = normalEv[i];
    const Locus locus = start + Locus(i);
    const int shown = int(locus) + 1;
    const double lod = t.logOdds();
    if (t.depth == 0) {
      reasons[i] |= NO_TUMOR_COVERAGE;
      continue;
    }
    if (print)
      fprintf(stderr, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", shown,
              t.altCount, t.depth - t.altCount, t.altQualSum, lod);
    if (lod / ln10 < double(minInitTumorLod)) {
      reasons[i] |= LOW_TUMOR_LOD;
      if (print)
        fprintf(stderr, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", shown, lod,
                double(minInitTumorLod) * ln10);
      continue;
    }
    if (!callGermlineSites) {
      if (normalIndex >= 0) {
        if (print) fprintf(stderr, "At locus %d normalAltCount=%d normalQualSum=%d\n", shown, nv.altCount, nv.altQualSum);
        if (nv.altClass == t.altClass && nv.altCount > 0.3 * nv.depth && nv.altQualSum > 100) {
          reasons[i] |= NORMAL_ARTIFACT;
          if (print)
            fprintf(stderr, "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                    shown, nv.altCount, 0.3 * nv.depth, nv.altQualSum, 100);
          continue;
        }
      } else if (germline) {
        found.clear();
        germline->fetch(locus, locus + 1, found);
        bool vetoed = false;
        for (const VCFCache::Event* ev : found) {
          if (!(ev->first() <= locus && locus < ev->last())) continue;
          double af = 0;
          VCFFieldIterator fi;
          for (fi.init(ev, -1); fi.index >= 0; fi.next())
            if (fi.keyLength == 2 && !strncmp(fi.key, "AF", 2)) {
              af = fi.value ? strtod(fi.value, nullptr) : 0;
              break;
            }
          if (af > maxGermlineAf) {
            reasons[i] |= GERMLINE_AF;
            if (print) fprintf(stderr, "Locus %d is not active due to germline af %.6f > %.6f \n", shown, af, maxGermlineAf);
            vetoed = true;
            break;
          }
        }
        if (vetoed) continue;
      }
    }
    if (!callPonSites) {
      bool vetoed = false;
      for (auto& p : pons) {
        found.clear();
        p->fetch(locus, locus + 1, found);
        if (!found.empty()) {
          vetoed = true;
          break;
        }
      }
      if (vetoed) {
        reasons[i] |= PON_SITE;
        if (print) fprintf(stderr, "Locus %d is not active due to pon\n", shown);
        continue;
      }
    }
    if (print) fprintf(stderr, "Locus %d is active\n", shown);
  }
}

void DIdororediru2::Engine::accumulateActivity(Locus first, Locus end, const std::vector<Read*>& rs) {
  const size_t n = end - first;
  tumorEv.assign(n, LocusEvidence());
  normalEv.assign(n, LocusEvidence());
  reasons.assign(n, 0);
  if (items.size() < n) items.resize(n);
  for (size_t i = 0; i < n; ++i) items[i].clear();
  normalCount.assign(n * kClasses, 0);
  normalQual.assign(n * kClasses, 0);
  if (germline) germline->advance(regionStart, end);
  for (auto& p : pons) p->advance(regionStart, end);
  if (rs.empty()) return;
  lociCalcSingleRead1(first, end, rs);
  checkActiveLoci(first);
}

void DIdororediru2::Engine::activityProbabilities(Locus first, Locus end, double* probability, int* extension) {
  const size_t n = end - first;
  targetMask(first, end, masked);
  const bool any = !activityReads.empty();
  for (size_t i = 0; i < n; ++i) {
    probability[i] = any && masked[i] && (reasons[i] & 0xFF) == 0 ? 1.0 : 0.0;
    extension[i] = 0;
  }
}

void DIdororediru2::Engine::locusDepths(Locus first, Locus end, std::vector<int>& out) {
  const size_t n = end - first;
  out.assign(n, 0);
  if (activityReads.empty()) return;
  for (size_t i = 0; i < n && i < tumorEv.size(); ++i) out[i] = tumorEv[i].depth + normalEv[i].depth;
}

void DIdororediru2::Engine::activityAdded(Locus first, Locus end, const double* probability) {
  const Shard& s = ctx->shard;
  for (Locus l = std::max(first, s.start); l < std::min(end, s.end); ++l) {
    const size_t i = l - first;
    if (probability[i] != 0 || depthWords[i] >= callableDepth) ++callable;
  }
}

void DIdororediru2::Engine::thinDiscordantPairs(std::list<Read*>& reads) {
  struct Item {
    std::list<Read*>::iterator it;
    std::string mateContig;
  };
  // Key: sample index and signed start; items in list order.
  std::map<std::pair<int32_t, int64_t>, std::vector<Item>> byKey;
  for (auto it = reads.begin(); it != reads.end(); ++it) {
    const Read& r = **it;
    if (!(r.flag & 1) || (r.flag & 8)) continue;
    const char* mate = r.getMateContigName();
    if (!mate) continue;
    const bool otherContig = r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid;
    if (!otherContig && !(std::abs(int64_t(r.isize)) > 999999)) continue;
    const int32_t sample = r.rg ? r.rg->sampleIndex : -1;
    const int64_t u = int64_t(r.getUnclippedStart());
    const int64_t s = (r.flag & 64) ? u + 1 : ~u;
    byKey[{sample, s}].push_back({it, mate});
  }
  for (auto& [key, items] : byKey) {
    const size_t c = items.size();
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < c; ++i) groups[items[i].mateContig].push_back(i);
    for (auto& [mate, members] : groups) {
      const size_t keep = members.size() > c / 2 ? 1 : 0;
      for (size_t k = keep; k < members.size(); ++k) reads.erase(items[members[k]].it);
    }
  }
}

void DIdororediru2::Engine::assembleTask(RegionTask* task) {
  AssemblyStep::Settings s;
  s.assembleMode = assembleMode;
  s.modeBits = 8;
  s.resampleDepth = resampleDepth;
  s.kmerSizes = &kmerSizes;
  s.minBaseQual = asmMinBaseQual;
  s.pruneFactor = pruneFactor == 0 ? 2 : pruneFactor;
  s.regionExtension = 100;
  s.assemblerParams = &dz()->asmParams;
  s.featureGraph = &fg;
  s.eventTrimmer = &dz()->trimmer;
  AssemblyStep::Stats stats;
  AssemblyStep::run(s, *task, debugLevel(task->W.start, task->W.end), stats);
  // A piece with fewer than two haplotypes ends here.
  if (task->haps.size() < 2) return;
  const std::vector<const Haplotype*> haps(task->haps.begin(), task->haps.end());
  scoreRegion(task->K, task->E, haps, task->reads, static_cast<Task*>(task)->scores);
}

void DIdororediru2::Engine::callRegion(RegionTask* t) {
  RegionScores& sc = static_cast<Task*>(t)->scores;
  RegionScores::Release release{sc};
  if (t->haps.size() < 2 || !sc.ready) return;
  const std::vector<const Haplotype*> haps(t->haps.begin(), t->haps.end());
  if (hapBam) writeHapBam(t->R, t->K, haps, sc, haps.size());
  // The candidate alleles: the haplotypes' events and the given alleles.
  VarMap map;
  buildVariants(haps, map, refBases.data(), refStart, refEnd, true);
  for (const auto& [pos, entries] : t->given) {
    if (pos < int32_t(t->K.start) || pos >= int32_t(t->K.end)) continue;
    for (const VarEntry& v : entries)
      if (v.altLen > 0) map[pos].push_back(v);
  }
  callSites(t, sc, map);
}
