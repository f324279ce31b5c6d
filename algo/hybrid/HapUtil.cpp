// HapUtil: parameters, alleles and haplotypes, likelihoods and haplotype
// selection, haplotypes by assembly, and the object form.
#include "algo/hybrid/HapUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/ClipCut.h"
#include "algo/assembler/ReadSequence.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/vcall/PairHMM.h"
#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/procguard.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/vcf/variantcontext.h"

namespace {

constexpr double kLog10Two = 0.3010299956639812;
constexpr size_t kMaxClips = 50;

// "%f", or "nan" for a NaN of either sign.
void printCell(double v) {
  if (std::isnan(v))
    fprintf(stderr, "\tnan");
  else
    fprintf(stderr, "\t%f", v);
}

void printMatrix(const std::vector<ReadClip>& clips, size_t nHaps, const std::vector<double>& lik) {
  for (size_t r = 0; r < clips.size(); ++r) {
    fprintf(stderr, "R%d %s ", int(r), clips[r].read->name);
    for (size_t h = 0; h < nHaps; ++h) printCell(lik[r * nHaps + h]);
    fprintf(stderr, "\n");
  }
}

// The bases and qualities of read offsets, with the BI/BD quality (Phred)
// at an offset or the base quality when the read has none.
struct ReadView {
  const uint8_t* bases;
  const uint8_t* quals;
  const char* bi;
  const char* bd;
  int qual(int off) const { return quals ? quals[off] : 0; }
  int gapQual(const char* tag, int off) const { return tag ? int(uint8_t(tag[off])) - 33 : qual(off); }
};

}  // namespace

// ---------------------------------------------------------------- parameters

FeatureGraphAssembler::Param HapUtil::defaultFeatureGraphParam(int minBaseQual) {
  FeatureGraphAssembler::Param p;
  p.minClipLength = 10;
  p.minMapQual = 20;
  p.minBaseQual = uint32_t(std::max(0, minBaseQual));
  p.minDepth = 0;
  p.minIndelSupport = 2;
  p.minIndelRatio = 0.01;
  p.minSnpSupport = 2;
  p.minSnpRatio = 0.01;
  p.minScaffoldSupport = 0;
  p.maxHaplotypes = 128;
  p.realign = 1;
  p.extendSoftClip = 0;
  p.extendSoftClipThresh = -10;
  return p;
}

void HapUtil::setupMultiKmer(MultiKmerAssembler& mk, const Param& p, int dp, int initHapLimit) {
  mk.dumpGraphs = false;
  mk.debugFlags = p.debug > 3 ? 4 : 0;
  mk.minBaseQuality = uint32_t(std::max(0, p.min_base_qual));
  mk.pruneFactor = p.prune_factor;
  mk.maxPruneFactor = 15;
  mk.padLength = p.pad_min_dist >= 1 ? std::max(p.pad_max, 0) : 0;
  mk.minKmerSize = p.min_kmer_size;
  mk.maxIndelLen = 100;
  mk.maxHapCnt = p.mk_max_hapcnt;
  mk.maxNonPathVertexNum = 500;
  mk.init(p.asm_params, dp, initHapLimit);
  mk.recoverMiddleSc = false;
  mk.maxDangling = 0;
  mk.coalignHap = false;
  mk.keepIsolatedPaths = false;
  mk.maxRefRepeat = 20;
  mk.adaptivePruning = false;
  mk.pruneInitErr = 0.001;
  mk.pruneMinLod = 1.0;
  mk.pruneMinSeedLod = 4.0;
  mk.pruneMaxVars = 100;
  // Truncated: 0 for every rate below 1.
  mk.estimateMode = int32_t(p.kmer_missing_rate);
}

// ---------------------------------------------------------------- alleles

void HapUtil::getAlleleSeq(const Read* r, Locus start, Locus end, std::vector<std::string>& alleles,
                           std::vector<signed char>& quals) {
  const size_t n = end > start ? size_t(end - start) : 0;
  alleles.resize(n);
  quals.resize(n, 0);
  if (n == 0) return;
  const uint8_t* b = r->getBases();
  const uint8_t* q = r->getQuals();
  auto qualAt = [&](int off) { return static_cast<signed char>(q && off >= 0 && off < r->len ? q[off] : 0); };
  Read::Alignment a;
  r->beginAlignment(a, start, end, Read::SNP | Read::INS | Read::DEL);
  while (r->nextAlignment(a)) {
    if (a.type == Read::SNP) {
      ASM_CHECK(int(a.eoff - a.soff) == int(a.eloc - a.sloc));
      for (Locus l = a.sloc; l < a.eloc; ++l) {
        const int off = a.soff + int(l - a.sloc);
        alleles[l - start].assign(1, char(b[off]));
        quals[l - start] = qualAt(off);
      }
    } else if (a.type == Read::DEL) {
      for (Locus l = a.sloc; l < a.eloc; ++l) {
        alleles[l - start].clear();
        quals[l - start] = qualAt(a.soff);
      }
    } else if (a.type == Read::INS) {
      if (a.sloc > start && a.sloc - 1 - start < n)
        alleles[a.sloc - 1 - start].append(reinterpret_cast<const char*>(b) + a.soff, size_t(a.eoff - a.soff));
    }
  }
}

void HapUtil::getHapFromAllele(const std::vector<std::string>& alleles, const std::vector<unsigned char>& aq,
                               std::string& hapseq, Cigar& cigar, std::vector<unsigned char>& quals) {
  ASM_CHECK(alleles.size() == aq.size());
  for (size_t i = 0; i < alleles.size(); ++i) {
    const std::string& a = alleles[i];
    hapseq += a;
    if (a.empty()) {
      cigar.add(BAM_CDEL, 1);
      if (!quals.empty() && aq[i] < quals.back()) quals.back() = aq[i];
      continue;
    }
    cigar.add(BAM_CMATCH, 1);
    if (a.size() > 1) cigar.add(BAM_CINS, uint32_t(a.size() - 1));
    quals.insert(quals.end(), a.size(), aq[i]);
  }
  ASM_CHECK(hapseq.size() == quals.size());
}

void HapUtil::getHapFromAllele(const std::vector<std::string>& alleles, std::string& hapseq, Cigar& cigar) {
  for (const std::string& a : alleles) {
    hapseq += a;
    if (a.empty()) {
      cigar.add(BAM_CDEL, 1);
      continue;
    }
    cigar.add(BAM_CMATCH, 1);
    if (a.size() > 1) cigar.add(BAM_CINS, uint32_t(a.size() - 1));
  }
}

// ---------------------------------------------------------------- likelihoods

double HapUtil::calc_likelihood_by_sw(const Hap& hap, const ReadClip& clip, const Param& param) {
  static const SMITHWATERMAN::Parameters kWeights(200, -150, -260, -11);
  const int hs = hap.pos, he = hap.pos + hap.cigar.getReferenceLength();
  const int size = int(hap.seq.size());
  int hoff = 0, hlen = size, roff = clip.soff, rlen = clip.eoff - clip.soff;
  if (!(hs == int(clip.sloc) && he == int(clip.eloc))) {
    const int n = std::min(size, clip.eoff - clip.soff);
    if (std::abs(he - int(clip.eloc)) < std::abs(hs - int(clip.sloc))) {
      hoff = size - n;
      roff = clip.eoff - n;
    } else {
      hoff = 0;
      roff = clip.soff;
    }
    hlen = rlen = n;
  }
  const Read& r = *clip.read;
  const ReadView v{r.getBases(), r.getQuals(), r.getBI(), r.getBD()};
  Cigar cigar;
  SMITHWATERMAN::SWPairwiseAlignmentResult res(&cigar);
  const int band = int(std::abs(rlen - hlen) * 1.5 + 10);
  if (rlen > 0 && hlen > 0) {
    SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::END_TO_END);
    sw.align(res, hap.seq.data() + hoff, hlen, reinterpret_cast<const char*>(v.bases) + roff, rlen, band, kWeights);
  }
  const bool debug = param.debug > 1;
  if (debug)
    fprintf(stderr, "H(%d-%d) R(%d-%d/%d-%d) hap_off(%d-%d) read_off(%d-%d)  %d:%s", hs, he, int(clip.sloc),
            int(clip.eloc), clip.soff, clip.eoff, hoff, hoff + hlen, roff, roff + rlen, res.offset,
            cigar.toString().c_str());
  int qm = 0;
  int h = std::max(res.offset, 0), p = 0;
  for (size_t i = 0; i < cigar.size(); ++i) {
    const uint32_t op = cigar.op(i);
    const int w = int(cigar.len(i));
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        for (int k = 0; k < w; ++k) {
          const char hb = hap.seq[size_t(hoff + h + k)];
          const int off = roff + p + k;
          const char rb = char(v.bases[off]);
          if (rb != hb) {
            qm += v.qual(off);
            if (debug) fprintf(stderr, " M%d/%d:%c/%c:%d", h + k, p + k, hb, rb, v.qual(off));
          }
        }
        break;
      case BAM_CINS:
      case BAM_CSOFT_CLIP: {
        const int q = std::min(param.insQualCap, v.gapQual(v.bi, roff + std::min(p, rlen - 1)));
        qm += w * q;
        if (debug) fprintf(stderr, " I%d/%d:%d:%d", h, p, w, q);
        break;
      }
      case BAM_CDEL:
      case BAM_CREF_SKIP: {
        const int q = std::min(param.delQualCap, v.gapQual(v.bd, roff + std::min(p, rlen - 1)));
        qm += w * q;
        if (debug) fprintf(stderr, " D%d/%d:%d:%d", h, p, w, q);
        break;
      }
      default:
        ASM_CHECK(Cigar::consumesRef(op));
    }
    if (Cigar::consumesRef(op)) h += w;
    if (Cigar::consumesRead(op)) p += w;
  }
  const double lik = -(qm / 10.0);
  if (debug) fprintf(stderr, " qm=%d likelihood=%f\n", qm, lik);
  return lik;
}

void HapUtil::calc_likelihoods_by_sw(const Interval&, const std::vector<Hap>& haps, const std::vector<ReadClip>& clips,
                                     const Param& param, std::vector<double>& lik) {
  const size_t nh = haps.size();
  lik.assign(clips.size() * nh, 0.0);
  const bool debug = param.debug > 1;
  for (size_t r = 0; r < clips.size(); ++r) {
    if (debug) fprintf(stderr, "R%zu %s:\n", r, clips[r].read->name);
    for (size_t h = 0; h < nh; ++h) {
      if (debug) fprintf(stderr, "H%zu ", h);
      lik[r * nh + h] = calc_likelihood_by_sw(haps[h], clips[r], param);
    }
  }
  for (size_t r = 0; r < clips.size() && nh > 0; ++r) {
    double* row = &lik[r * nh];
    const int rslen = clips[r].eoff - clips[r].soff;
    const double maxErr = std::min(std::ceil(rslen * param.maxErrorRatePerBase), param.maxErrorsForRead);
    const double expected = maxErr * param.log10QualPerBase;
    double best = -std::numeric_limits<double>::infinity();
    for (size_t h = 0; h < nh; ++h)
      if (!std::isnan(row[h]) && row[h] > best) best = row[h];
    const double floor = best + param.log10MismapRate;
    for (size_t h = 0; h < nh; ++h)
      if (row[h] < floor) row[h] = floor;
    if (expected > best) row[0] = kUnscoredRow;
    if (debug)
      fprintf(stderr, "R%d %s rslen %d maxErr %f expectedLikelihood %f bestGL %f\n", int(r), clips[r].read->name,
              rslen, maxErr, expected, best);
  }
  if (debug) printMatrix(clips, nh, lik);
}

void HapUtil::calc_likelihoods_by_phmm(const Interval& region, const std::vector<Hap>& haps,
                                       const std::vector<ReadClip>& clips, const Param& param,
                                       std::vector<double>& lik) {
  PairHMM hmm(param.pcr_indel_model);
  if (!param.phmm_param.empty()) {
    std::map<std::string, double> kv;
    if (!PairHMM::parseParams(param.phmm_param, kv))
      throw InvalidArgument("HapUtil::calc_hap_by_assemble: invalid phmm_param format " + param.phmm_param);
    if (!hmm.setParams(kv))
      throw InvalidArgument("HapUtil::calc_hap_by_assemble: invalid phmm_param settings " + param.phmm_param);
  }
  std::vector<Allele> alleles;
  for (const Hap& h : haps) {
    const char* b = h.seq.c_str();
    int32_t n = int32_t(h.seq.size());
    if (n > 2 && h.seq.front() == '<' && h.seq.back() == '>') {
      b = Allele::encodeSymbolic(h.seq.data(), n);
      n = 1;
    }
    uint32_t flags = 0;
    if (int64_t(region.start) >= h.pos) flags |= 2;
    if (int64_t(h.pos) + h.cigar.getReferenceLength() >= int64_t(region.end)) flags |= 4;
    alleles.emplace_back(b, n, flags);
  }
  lik.assign(clips.size() * haps.size(), 0.0);
  if (!clips.empty() && !haps.empty())
    PairHMM::computeLikelihoods(&hmm, clips, alleles, lik.data(), 0, unsigned(clips.size()), 0);
  if (param.debug > 1) printMatrix(clips, haps.size(), lik);
}

// ---------------------------------------------------------------- selection

void HapUtil::selectHapsByGL(size_t nReads, const std::vector<double>& lik, const Param& param,
                             std::vector<Hap>& haps) {
  const size_t nh = haps.size();
  if (nh < 2) return;
  const bool debug = param.debug > 1;
  auto shown = [](double gl, double best) { return std::round((gl - best) * -10) * -0.1; };
  if (param.ploidy == 2) {
    std::vector<double> gls;
    int besti = 0, bestj = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < nh; ++i)
      for (size_t j = 0; j <= i; ++j) {
        double gl = 0;
        for (size_t r = 0; r < nReads; ++r) {
          const double* row = &lik[r * nh];
          if (std::isnan(row[0])) continue;
          gl += MathUtil::approx_log10_sum_pow10(row[i], row[j]) - kLog10Two;
        }
        gls.push_back(gl);
        if (gl > best) {
          best = gl;
          besti = int(i);
          bestj = int(j);
        }
      }
    if (debug) {
      fprintf(stderr, "GLs(nHap=%zu, besti=%d, bestj=%d) :\n", nh, besti, bestj);
      size_t k = 0;
      for (size_t i = 0; i < nh; ++i) {
        for (size_t j = 0; j <= i; ++j) fprintf(stderr, "%f\t", shown(gls[k++], best));
        fprintf(stderr, "\n");
      }
    }
    std::vector<Hap> kept;
    kept.push_back(std::move(haps[size_t(besti)]));
    if (bestj != besti) kept.push_back(std::move(haps[size_t(bestj)]));
    haps.swap(kept);
    return;
  }
  const int P = param.ploidy;
  ASM_CHECK(P >= 1);
  const double log10P = MathUtil::log10_int(P);
  std::vector<int> ac(nh, 0), bestAc;
  ac[0] = P;
  std::vector<std::pair<std::vector<int>, double>> all;
  double best = -std::numeric_limits<double>::infinity();
  for (;;) {
    double gl = 0;
    for (size_t r = 0; r < nReads; ++r) {
      const double* row = &lik[r * nh];
      if (std::isnan(row[0])) continue;
      double s = -std::numeric_limits<double>::infinity();
      for (size_t h = 0; h < nh; ++h)
        if (ac[h] > 0) s = MathUtil::approx_log10_sum_pow10(s, MathUtil::log10_int(ac[h]) + row[h]);
      gl += s - log10P;
    }
    if (debug) all.emplace_back(ac, gl);
    if (gl > best) {
      best = gl;
      bestAc = ac;
    }
    // The next vector in VCF genotype order.
    if (ac[0] > 0) {
      --ac[0];
      ++ac[1];
      continue;
    }
    size_t k = 1;
    while (k < nh && ac[k] == 0) ++k;
    if (k + 1 >= nh) break;
    ac[0] = ac[k] - 1;
    ac[k] = 0;
    ++ac[k + 1];
  }
  auto joined = [](const std::vector<int>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "/" : "") + std::to_string(v[i]);
    return s;
  };
  if (debug) {
    fprintf(stderr, "GLs(nHap=%zu, best_ac=%s:\n", nh, joined(bestAc).c_str());
    for (const auto& [v, gl] : all) fprintf(stderr, "%s:%f ", joined(v).c_str(), shown(gl, best));
    fprintf(stderr, "\n");
  }
  std::vector<Hap> kept;
  for (size_t h = 0; h < nh; ++h)
    if (bestAc[h] > 0) kept.push_back(std::move(haps[h]));
  haps.swap(kept);
}

// ---------------------------------------------------------------- assembly

void HapUtil::capClips(std::vector<ReadClip>& clips, const Interval& itv, size_t maxClips) {
  if (clips.size() <= maxClips) return;
  std::vector<ReadClip> spanning, others;
  for (const ReadClip& c : clips) (c.sloc <= itv.start && c.eloc >= itv.end ? spanning : others).push_back(c);
  const GenomeLoc loc(int32_t(itv.start), int32_t(itv.end), itv.contig);
  std::vector<ReadClip> out;
  if (spanning.size() >= maxClips) {
    AssemblerBase::downSample(spanning, out, loc, int(maxClips), false);
  } else {
    AssemblerBase::downSample(others, out, loc, int(maxClips - spanning.size()), false);
    out.insert(out.end(), spanning.begin(), spanning.end());
  }
  clips.swap(out);
}

void HapUtil::calc_hap_by_assemble(const Interval& itv, const std::vector<unsigned char>& refBases,
                                   std::list<Read*>& reads, std::vector<Hap>& haps, const Param& param) {
  const GenomeLoc loc(int32_t(itv.start), int32_t(itv.end), itv.contig);
  Haplotype ref = Haplotype::reference(reinterpret_cast<const char*>(refBases.data()), loc);
  std::vector<ReadClip> clips;
  getReadClips(itv.start, itv.end, uint8_t(std::clamp(param.min_base_qual, 0, 255)), reads, clips, 1);
  std::stable_sort(clips.begin(), clips.end(), compareReadClip);
  capClips(clips, itv, kMaxClips);

  static ResourceProfiler::Counter* asmCounter = ResourceProfiler::counter("hap_assemble");
  static ResourceProfiler::Counter* scoreCounter = ResourceProfiler::counter("hap_score");
  AssemblyResultSet results;
  ResourceProfiler::Timer asmTimer(asmCounter);
  if (param.assemble_mode == 1) {
    FeatureGraphAssembler fg(&param.fg_params, param.debug > 1 ? param.debug : 0);
    fg.assemble(ref, clips, results);
  } else {
    ASM_CHECK(param.assemble_mode == 0);
    auto mk = std::make_unique<MultiKmerAssembler>();
    setupMultiKmer(*mk, param, int(clips.size()), param.mk_max_init_hapcnt);
    const int half = (param.large_indel_size + 1) / 2;
    if (param.large_indel_size != 0) clipLargeIndel(clips, itv.start, itv.end, half);
    if (param.pad_min_dist > 0 && param.pad_max > 0)
      extendReadClips(itv.start, itv.end, clips, param.pad_min_dist, param.pad_max);
    if (param.debug > 1) {
      std::vector<char> buf;
      for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        int s, e;
        c.getPaddedOffsets(s, e);
        buf.resize(size_t(std::max(e - s, 0)) + 1);
        const char* b = Read::clipGetBases(buf.data(), c);
        fprintf(stderr, "Read%d %s %d(%d-%d) %.*s\n", int(i), c.read->name, c.read->len, c.soff, c.eoff, e - s, b);
      }
    }
    std::unique_ptr<GRAPH::ReadSequenceList> list(
        mk->getReadSequenceList(clips, ref, std::vector<const Haplotype*>(), nullptr, param.min_kmer_size));
    mk->runLocalAssembly_(*list, ref, results);
  }

  asmTimer.stop();
  const Haplotype* first = results.haplotypes.empty() ? nullptr : results.haplotypes.front();
  for (size_t i = 0; i < results.haplotypes.size(); ++i) {
    const Haplotype* h = results.haplotypes[i];
    if (param.debug > 1) {
      fprintf(stderr, "H%d ", int(i));
      h->printEvents(stderr, *first, false);
      fprintf(stderr, "\n");
    }
    Hap hap;
    hap.seq.assign(h->bases, h->length);
    hap.pos = h->loc.start;
    hap.cigar = h->cigar;
    hap.quals.assign(hap.seq.size(), 40);
    ASM_CHECK(hap.cigar.getReferenceLength() == (h->loc.stop - h->loc.start));
    ASM_CHECK(hap.cigar.getReadLength() == (int)hap.seq.size());
    haps.push_back(std::move(hap));
  }
  if (haps.size() >= 2) {
    ResourceProfiler::Timer timer(scoreCounter);
    std::vector<double> lik;
    calc_likelihoods_by_sw(itv, haps, clips, param, lik);
    selectHapsByGL(clips.size(), lik, param, haps);
  }
  if (param.debug != 0)
    fprintf(stderr, "Region %s reads %zu real clips %zu haps %zu mem=%zu\n", itv.toString().c_str(), reads.size(),
            clips.size(), haps.size(), size_t(peak_rss() >> 20));
}

// ---------------------------------------------------------------- object form

HapUtil::HapUtil(FAHandle* r, ReadCache* c, const Param& p) : ref(r), cache(c), param(p) {
  if (ref) ref->getContigs(contigs, contigMap);
  MultiKmerAssembler::estimateThresholds(param.min_kmer_size, param.prune_factor, param.asm_params, param.mk_avg_bq,
                                         0.5, param.kmer_missing_rate, 200);
}

HapUtil::~HapUtil() = default;

bool HapUtil::loadRegion(const Interval& region, uint32_t mask, std::list<Read*>& reads,
                         std::vector<unsigned char>& bases) {
  if (!cache || !ref || region.end <= region.start) return false;
  cache->setContig(region.contig);
  cache->advance(region.start, region.end);
  cache->fetch(region.start, region.end, mask, reads);
  bases.resize(region.end - region.start);
  const int got = ref->getSequence(region.contig, region.start, region.end, reinterpret_cast<char*>(bases.data()));
  if (got < 1) return false;
  bases.resize(size_t(got));
  return true;
}

void HapUtil::calc_hap_by_assemble_region(const Interval& region, std::vector<Hap>& haps) {
  std::list<Read*> reads;
  std::vector<unsigned char> bases;
  if (!loadRegion(region, 0x360704, reads, bases)) return;
  Interval itv = region;
  itv.end = itv.start + Locus(bases.size());
  calc_hap_by_assemble(itv, bases, reads, haps, param);
}
