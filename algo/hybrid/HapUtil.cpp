// HapUtil: parameters, alleles and haplotypes, likelihoods and haplotype
// selection, haplotypes by assembly, and the object form.
#include "algo/hybrid/HapUtil.h"

#include <algorithm>
#include <array>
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

// log10(2), subtracted per read in the diploid choice to turn the sum of two haplotype likelihoods
// into their mean.
constexpr double kLog10Two = 0.3010299956639812;
// Upper limit of clips per window that calc_hap_by_assemble keeps, which bounds both the assembly
// and the clip-by-haplotype scoring.
constexpr size_t kMaxClips = 50;

// "%f", or "nan" for a NaN of either sign.
void printCell(double v) {
  if (std::isnan(v))
    fprintf(stderr, "\tnan");
  else
    fprintf(stderr, "\t%f", v);
}

void printMatrix(const std::vector<ReadClip>& clips, size_t nHaps, const std::vector<double>& lik) {
  // The matrix is stored by clip: haplotype h of clip r is at r * nHaps + h. The scoring and
  // selection methods use the same layout.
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
  // Tag text is Phred plus 33, so 'I' (73) reads as 40. It is indexed by read offset like the
  // bases.
  int gapQual(const char* tag, int off) const { return tag ? int(uint8_t(tag[off])) - 33 : qual(off); }
};

}  // namespace

namespace hybridutil {

const SMITHWATERMAN::Parameters& swWeights() {
  // Built once at the first call and then shared. Initialisation of a local static is thread-safe,
  // so scoring threads need no lock.
  static const SMITHWATERMAN::Parameters w(200, -150, -260, -11);
  return w;
}

const char* tagText(const Read* r, const char tag[2]) {
  // A read that is not a BAMRead has no record to search and yields null. Otherwise the text
  // returned lies inside the record and lasts as long as the record is unchanged.
  const BAMRead* b = dynamic_cast<const BAMRead*>(r);
  if (!b) return nullptr;
  const uint8_t* p = bam1_aux_find(&b->bam, tag);
  return p && *p == 'Z' ? bam1_aux_string(p) : nullptr;
}

int peakMiB() { return int(peak_rss() >> 20); }

}  // namespace hybridutil

// ---------------------------------------------------------------- parameters

FeatureGraphAssembler::Param HapUtil::defaultFeatureGraphParam(int minBaseQual) {
  FeatureGraphAssembler::Param p;
  p.minClipLength = 10;
  p.minMapQual = 20;
  // Clamped before the cast, since a negative value would wrap to a huge unsigned threshold and
  // reject the bases.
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
  // Padding needs both settings: without a minimum distance of at least 1 the length is 0, and a
  // negative pad_max counts as 0.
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
  // Gives the read's text for each reference position it covers in [start, end): one base, an
  // empty string for a deleted position, or a base followed by the bases inserted after it. With
  // TT inserted after the C of ACG, the result is "A", "CTT", "G". Positions outside the read's
  // alignment are not written, so callers look at the covered span, as calc_hap does through
  // countedSpan.
  const size_t n = end > start ? size_t(end - start) : 0;
  alleles.resize(n);
  quals.resize(n, 0);
  if (n == 0) return;
  const uint8_t* b = r->getBases();
  const uint8_t* q = r->getQuals();
  // Offsets outside the read, and reads without qualities, count as quality 0 instead of reading
  // past the array.
  auto qualAt = [&](int off) { return static_cast<signed char>(q && off >= 0 && off < r->len ? q[off] : 0); };
  Read::Alignment a;
  r->beginAlignment(a, start, end, Read::SNP | Read::INS | Read::DEL);
  while (r->nextAlignment(a)) {
    if (a.type == Read::SNP) {
      // An aligned run has as many read bases as reference positions, which lets one index step
      // through both.
      ASM_CHECK(int(a.eoff - a.soff) == int(a.eloc - a.sloc));
      for (Locus l = a.sloc; l < a.eloc; ++l) {
        const int off = a.soff + int(l - a.sloc);
        alleles[l - start].assign(1, char(b[off]));
        quals[l - start] = qualAt(off);
      }
    } else if (a.type == Read::DEL) {
      for (Locus l = a.sloc; l < a.eloc; ++l) {
        alleles[l - start].clear();
        // A deleted position has no base of its own, so it borrows the quality at the read offset
        // where the gap lies.
        quals[l - start] = qualAt(a.soff);
      }
    } else if (a.type == Read::INS) {
      // Inserted bases join the allele of the position before them, which has to be set first
      // because the aligned run assigns and this appends. An insertion at start has no such
      // position in the window and is dropped; one at end is kept on the last position.
      if (a.sloc > start && a.sloc - 1 - start < n)
        alleles[a.sloc - 1 - start].append(reinterpret_cast<const char*>(b) + a.soff, size_t(a.eoff - a.soff));
    }
  }
}

void HapUtil::getHapFromAllele(const std::vector<std::string>& alleles, const std::vector<unsigned char>& aq,
                               std::string& hapseq, Cigar& cigar, std::vector<unsigned char>& quals) {
  // Joins per-position alleles into a sequence, a CIGAR and per-base qualities. Alleles "AC", "",
  // "G" with qualities 40, 20, 30 give ACG, 1M1I1D1M and 40, 20, 30. Output is appended, so hapseq
  // and quals must start out equally long, normally empty, or the closing check fails.
  ASM_CHECK(alleles.size() == aq.size());
  for (size_t i = 0; i < alleles.size(); ++i) {
    const std::string& a = alleles[i];
    hapseq += a;
    if (a.empty()) {
      cigar.add(BAM_CDEL, 1);
      // A deletion has no base to carry its quality, so a lower value is passed to the base before
      // it. A deletion at the very start has no base before it and leaves no trace in quals.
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
  // Builds the same sequence and CIGAR as the form above for callers that need no qualities.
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

namespace {

// The haplotype and read ranges that calc_likelihood_by_sw aligns: the
// whole of both when the clip spans the haplotype's reference range, else
// as many bases as both have from the end nearer to the clip's.
struct SwSegment {
  int hoff, hlen, roff, rlen;
};

// The haplotype offset of reference locus loc (the offset after the bases
// of loc's reference bases before it; insertions at loc stay after it).
int hapOffsetOf(const HapUtil::Hap& hap, int loc) {
  // Walks the CIGAR until the reference position reaches loc. For a haplotype at 100 with 5M2I5M,
  // locus 105 gives offset 5, before the insertion, and locus 106 gives 8, after it. A locus
  // inside a deletion gives the offset of the first base behind the gap.
  int ref = hap.pos, off = 0;
  for (size_t i = 0; i < hap.cigar.size() && ref < loc; ++i) {
    const uint32_t op = hap.cigar.op(i);
    const int w = int(hap.cigar.len(i));
    const bool r = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF || op == BAM_CDEL || op == BAM_CREF_SKIP;
    const bool q = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF || op == BAM_CINS || op == BAM_CSOFT_CLIP;
    if (r) {
      const int take = std::min(w, loc - ref);
      ref += take;
      if (q) off += take;
    } else if (q) {
      off += w;
    }
  }
  return off;
}

SwSegment swSegment(const HapUtil::Hap& hap, const ReadClip& clip, bool byReference) {
  const int hs = hap.pos, he = hap.pos + hap.cigar.getReferenceLength();
  const int size = int(hap.seq.size());
  SwSegment g{0, size, clip.soff, clip.eoff - clip.soff};
  // With equal reference spans both sequences are aligned in full, so a length difference shows up
  // as a gap and is charged.
  if (hs == int(clip.sloc) && he == int(clip.eloc)) return g;
  if (byReference) {
    // The haplotype bases over the clip's reference span.
    const int a = std::clamp(int(clip.sloc), hs, he), b = std::clamp(int(clip.eloc), hs, he);
    // Both ends are clamped to the haplotype, so a clip reaching beyond it is compared over the
    // shared reference span while its whole read range stays in.
    g.hoff = a == hs ? 0 : hapOffsetOf(hap, a);
    // At the haplotype's end the full size is used, because hapOffsetOf stops before an insertion
    // there: 10M2I ends at offset 10 by the walk but holds 12 bases.
    g.hlen = (b == he ? size : hapOffsetOf(hap, b)) - g.hoff;
    return g;
  }
  // Both ranges get the same length, anchored at the end where clip and haplotype lie closer. A
  // haplotype over 100-200 and a clip over 150-198 differ by 2 at the end and 50 at the start, so
  // the last n bases of both are taken. A tie takes the start.
  const int n = std::min(size, clip.eoff - clip.soff);
  if (std::abs(he - int(clip.eloc)) < std::abs(hs - int(clip.sloc))) {
    g.hoff = size - n;
    g.roff = clip.eoff - n;
  } else {
    g.hoff = 0;
    g.roff = clip.soff;
  }
  g.hlen = g.rlen = n;
  return g;
}

}  // namespace

// Aligns the two ranges end to end and adds up Phred penalties along the CIGAR; matching bases
// cost nothing. One mismatch of quality 30 and a two-base insertion charged at 40 a base give qm =
// 110 and a log10 likelihood of -11.
double HapUtil::calc_likelihood_by_sw(const Hap& hap, const ReadClip& clip, const Param& param) {
  const SMITHWATERMAN::Parameters& kWeights = hybridutil::swWeights();
  const int hs = hap.pos, he = hap.pos + hap.cigar.getReferenceLength();
  const SwSegment g = swSegment(hap, clip, param.segments_by_reference);
  const int hoff = g.hoff, hlen = g.hlen, roff = g.roff, rlen = g.rlen;
  const Read& r = *clip.read;
  const ReadView v{r.getBases(), r.getQuals(), r.getBI(), r.getBD()};
  // One CIGAR a thread, reused by every clip and haplotype.
  static thread_local Cigar cigar;
  // The CIGAR still holds the result of this thread's previous call, and stays empty when no
  // alignment runs.
  cigar.clear();
  SMITHWATERMAN::SWPairwiseAlignmentResult res(&cigar);
  // An end-to-end alignment needs at least as many gap bases as the lengths differ, so the band
  // grows with that difference: 100 against 90 bases gives 25.
  const int band = int(std::abs(rlen - hlen) * 1.5 + 10);
  // With an empty range on either side no alignment runs, the CIGAR stays empty and the likelihood
  // comes out as 0.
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
  // h and p count from the start of the aligned ranges; hoff and roff are added wherever a
  // sequence is indexed.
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
          // The comparison is exact: case matters, and an N costs its quality unless the other
          // side is also N.
          if (rb != hb) {
            qm += v.qual(off);
            if (debug) fprintf(stderr, " M%d/%d:%c/%c:%d", h + k, p + k, hb, rb, v.qual(off));
          }
        }
        break;
      case BAM_CINS:
      case BAM_CSOFT_CLIP: {
        // Each inserted base costs the same, taken from the quality at the first of them and
        // capped. There is no separate charge for opening a gap.
        const int q = std::min(param.insQualCap, v.gapQual(v.bi, roff + std::min(p, rlen - 1)));
        qm += w * q;
        if (debug) fprintf(stderr, " I%d/%d:%d:%d", h, p, w, q);
        break;
      }
      case BAM_CDEL:
      case BAM_CREF_SKIP: {
        // A deletion after the last read base has p == rlen, one past the range, so the last
        // base's quality is used instead.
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
                                     const Param& param, std::vector<double>& lik, double errorRate) {
  // Works in two passes: the first fills the clip-by-haplotype matrix, the second limits each row
  // from below and marks clips that fit no haplotype well enough.
  const size_t nh = haps.size();
  lik.assign(clips.size() * nh, 0.0);
  const bool debug = param.debug > 1;
  for (size_t r = 0; r < clips.size(); ++r) {
    if (debug) fprintf(stderr, "R%zu %s:\n", r, clips[r].read->name);
    for (size_t h = 0; h < nh; ++h) {
      if (debug) fprintf(stderr, "H%zu ", h);
      // The score depends only on the aligned bases: a haplotype whose
      // range holds the same bases as an earlier one's scores the same.
      size_t same = h;
      // Sharing is off while debugging so that each pair prints its own alignment trace.
      if (!debug) {
        const SwSegment g = swSegment(haps[h], clips[r], param.segments_by_reference);
        for (size_t k = 0; k < h && same == h; ++k) {
          const SwSegment o = swSegment(haps[k], clips[r], param.segments_by_reference);
          // Read range and haplotype length must match as well as the bases, since they set the
          // band and which read bases are scored.
          if (o.roff == g.roff && o.rlen == g.rlen && o.hlen == g.hlen &&
              haps[k].seq.compare(size_t(o.hoff), size_t(o.hlen), haps[h].seq, size_t(g.hoff), size_t(g.hlen)) == 0)
            same = k;
        }
      }
      lik[r * nh + h] = same < h ? lik[r * nh + same] : calc_likelihood_by_sw(haps[h], clips[r], param);
    }
  }
  for (size_t r = 0; r < clips.size() && nh > 0; ++r) {
    double* row = &lik[r * nh];
    const int rslen = clips[r].eoff - clips[r].soff;
    // A fixed cap on errors would reject long reads. With scaling it rises to the expected count
    // plus four standard deviations: 10000 bases at an error rate of 0.01 expect 100 errors, so
    // the cap becomes at least 140. Scaling does not lower it.
    double cap = param.maxErrorsForRead;
    if (param.scale_error_cap && errorRate > 0) {
      const double m = rslen * errorRate;
      cap = std::max(cap, std::ceil(m + 4 * std::sqrt(m)));
    }
    const double maxErr = std::min(std::ceil(rslen * param.maxErrorRatePerBase), cap);
    // The likelihood a clip would have with the largest tolerated number of errors; it is compared
    // with the clip's best haplotype below.
    const double expected = maxErr * param.log10QualPerBase;
    double best = -std::numeric_limits<double>::infinity();
    for (size_t h = 0; h < nh; ++h)
      if (!std::isnan(row[h]) && row[h] > best) best = row[h];
    // Limits how strongly a single clip can speak against a haplotype. With a best value of -2 and
    // log10MismapRate of -4, a haplotype at -30 is raised to -6.
    const double floor = best + param.log10MismapRate;
    for (size_t h = 0; h < nh; ++h)
      if (row[h] < floor) row[h] = floor;
    // Marks the first cell of the row alone, and comes last so that the raising above cannot
    // overwrite it. selectHapsByGL tests just row[0] to decide whether a clip takes part.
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
    // Text that does not parse and settings the model refuses are reported by separate errors,
    // both before any likelihood is computed.
    if (!PairHMM::parseParams(param.phmm_param, kv))
      throw InvalidArgument("HapUtil::calc_hap_by_assemble: invalid phmm_param format " + param.phmm_param);
    if (!hmm.setParams(kv))
      throw InvalidArgument("HapUtil::calc_hap_by_assemble: invalid phmm_param settings " + param.phmm_param);
  }
  std::vector<Allele> alleles;
  for (const Hap& h : haps) {
    const char* b = h.seq.c_str();
    int32_t n = int32_t(h.seq.size());
    // A name in angle brackets is a symbolic allele and is passed in encoded form with length 1.
    // The length test keeps a bare "<>" out of this branch.
    if (n > 2 && h.seq.front() == '<' && h.seq.back() == '>') {
      b = Allele::encodeSymbolic(h.seq.data(), n);
      n = 1;
    }
    uint32_t flags = 0;
    // Bit 2 tells that the haplotype reaches the region's start and bit 4 that it reaches the
    // region's end. One that covers the whole region gets both.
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
  // Keeps the haplotypes of the most likely genotype and drops the rest. haps must be in the
  // column order of lik, since both are indexed by the same number. Fewer than two haplotypes
  // leave no choice and are returned unchanged.
  const size_t nh = haps.size();
  if (nh < 2) return;
  const bool debug = param.debug > 1;
  // Debug values are shown relative to the best genotype and rounded to tenths: -12.34 against a
  // best of -10 prints as -2.3.
  auto shown = [](double gl, double best) { return std::round((gl - best) * -10) * -0.1; };
  if (param.ploidy == 2) {
    std::vector<double> gls;
    int besti = 0, bestj = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < nh; ++i)
      for (size_t j = 0; j <= i; ++j) {
        // Each read is taken to come from either haplotype with equal chance, so it adds log10 of
        // the mean of the two likelihoods. Values -1 and -11 add about -1.3, while a homozygous
        // pair adds the plain value.
        double gl = 0;
        for (size_t r = 0; r < nReads; ++r) {
          const double* row = &lik[r * nh];
          if (std::isnan(row[0])) continue;
          gl += MathUtil::approx_log10_sum_pow10(row[i], row[j]) - kLog10Two;
        }
        gls.push_back(gl);
        // The strict comparison keeps the earliest pair on a tie. When no clip takes part, each
        // pair scores 0 and haplotype 0 is kept alone.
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
    // The haplotypes are moved out, so a homozygous pair must be taken once; a second move would
    // add an emptied one. In a heterozygous result the higher index comes first.
    kept.push_back(std::move(haps[size_t(besti)]));
    if (bestj != besti) kept.push_back(std::move(haps[size_t(bestj)]));
    haps.swap(kept);
    return;
  }
  const int P = param.ploidy;
  ASM_CHECK(P >= 1);
  const double log10P = MathUtil::log10_int(P);
  // ac[h] is the number of copies of haplotype h. The entries sum to the ploidy throughout, and
  // the search starts with all copies on haplotype 0.
  std::vector<int> ac(nh, 0), bestAc;
  ac[0] = P;
  std::vector<std::pair<std::vector<int>, double>> all;
  double best = -std::numeric_limits<double>::infinity();
  for (;;) {
    double gl = 0;
    for (size_t r = 0; r < nReads; ++r) {
      const double* row = &lik[r * nh];
      if (std::isnan(row[0])) continue;
      // Minus infinity is the log of zero, the neutral start for a sum. Each haplotype adds its
      // likelihood times its copy number, and the division by the ploidy follows as a subtraction.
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
    // Haplotype 0 has run out of copies: one copy of the first haplotype in use moves up by one
    // and its others return to haplotype 0. For ploidy 2 and three haplotypes the order is 2/0/0,
    // 1/1/0, 0/2/0, 1/0/1, 0/1/1, 0/0/2.
    size_t k = 1;
    while (k < nh && ac[k] == 0) ++k;
    // With the copies all on the last haplotype there is nowhere left to move one, so the
    // enumeration is complete.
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
  // Unlike the diploid branch, this one keeps the haplotypes in their original order, one entry
  // each whatever the copy number.
  std::vector<Hap> kept;
  for (size_t h = 0; h < nh; ++h)
    if (bestAc[h] > 0) kept.push_back(std::move(haps[h]));
  haps.swap(kept);
}

// ---------------------------------------------------------------- assembly

void HapUtil::capClips(std::vector<ReadClip>& clips, const Interval& itv, size_t maxClips) {
  if (clips.size() <= maxClips) return;
  std::vector<ReadClip> spanning, others;
  // Clips that cover the whole window say most about a haplotype, so they take precedence. With
  // room for 50, 30 spanning clips are kept and the other 20 places are filled from the partial
  // ones. Partial clips are dropped when the spanning ones fill the limit.
  for (const ReadClip& c : clips) (c.sloc <= itv.start && c.eloc >= itv.end ? spanning : others).push_back(c);
  const GenomeLoc loc(int32_t(itv.start), int32_t(itv.end), itv.contig);
  std::vector<ReadClip> out;
  if (spanning.size() >= maxClips) {
    AssemblerBase::downSample(spanning, out, loc, int(maxClips), false);
  } else {
    AssemblerBase::downSample(others, out, loc, int(maxClips - spanning.size()), false);
    // The spanning clips are placed after the sampled ones, so the sorted order the caller set up
    // need not survive.
    out.insert(out.end(), spanning.begin(), spanning.end());
  }
  clips.swap(out);
}

double HapUtil::windowErrorRate(const std::vector<ReadClip>& clips, const std::vector<unsigned char>& ref,
                                Locus start) {
  // Error probability by Phred value, 20 giving 0.01, computed once because it is looked up for
  // each base.
  static const std::array<double, 256> kQualError = [] {
    std::array<double, 256> t{};
    for (size_t q = 0; q < t.size(); ++q) t[q] = std::pow(10.0, -double(q) / 10);
    return t;
  }();
  const Locus end = start + Locus(ref.size());
  // Collects two estimates, the error stated by the base qualities and the differences seen
  // against the reference, and returns the larger. True variants count as differences too, so the
  // observed rate can exceed the sequencing error.
  double stated = 0;
  int64_t bases = 0, aligned = 0, diffs = 0;
  for (const ReadClip& c : clips) {
    const Read& r = *c.read;
    const uint8_t* q = r.getQuals();
    if (q)
      for (int i = std::max(c.soff, 0); i < std::min(c.eoff, r.len); ++i) stated += kQualError[q[i]];
    bases += std::max(std::min(c.eoff, r.len) - std::max(c.soff, 0), 0);
    const Locus from = std::max(c.sloc, start), to = std::min(c.eloc, end);
    if (from >= to) continue;
    const uint8_t* b = r.getBases();
    Read::Alignment a;
    r.beginAlignment(a, from, to, Read::SNP | Read::INS | Read::DEL);
    while (r.nextAlignment(a)) {
      // An indel counts as one difference whatever its length, while inserted bases also enlarge
      // the total: 97 aligned bases and one 3-base insertion make 1 in 100.
      if (a.type != Read::SNP) {
        ++diffs;
        if (a.type == Read::INS) aligned += a.eoff - a.soff;
        continue;
      }
      aligned += a.eloc - a.sloc;
      // Aligned runs contain matching bases as well, so each is compared. The mask folds
      // lower-case letters, as in soft-masked reference, to upper case.
      for (Locus l = a.sloc; l < a.eloc; ++l)
        diffs += (b[a.soff + int(l - a.sloc)] & 0xDF) != (ref[size_t(l - start)] & 0xDF);
    }
  }
  // Both quotients fall back to 0 when nothing was counted, as with an empty clip list.
  const double fromQuals = bases > 0 ? stated / double(bases) : 0;
  const double observed = aligned > 0 ? double(diffs) / double(aligned) : 0;
  return std::max(fromQuals, observed);
}

bool HapUtil::cutHap(const Hap& h, Locus from, Locus to, Hap& out) {
  // Cuts a haplotype down to [from, to) by walking its CIGAR, with r as the reference locus and q
  // as the sequence offset. A false result means that no clean cut exists, and out may then be
  // partly filled.
  out.seq.clear();
  out.cigar.clear();
  out.pos = int32_t(from);
  Locus r = Locus(h.pos);
  size_t q = 0;
  for (size_t i = 0; i < h.cigar.size(); ++i) {
    const uint32_t op = h.cigar.op(i), len = h.cigar.len(i);
    if (op == BAM_CINS) {
      // An insertion belongs to the base before it, as in getAlleleSeq. One exactly at from hangs
      // on a base outside the window and goes, while one exactly at to hangs on the last base
      // inside and stays.
      if (r > from && r <= to) {
        out.cigar.add(op, len);
        out.seq.append(h.seq, q, len);
      }
      q += len;
      continue;
    }
    if (op == BAM_CDEL) {
      // A deletion across either edge would leave a haplotype that begins or ends in a gap, so the
      // cut is refused.
      if ((r < from && r + len > from) || (r < to && r + len > to)) return false;
      if (r >= from && r + len <= to) {
        // A deletion that starts right at from would likewise leave the result without a leading
        // base.
        if (out.cigar.empty()) return false;
        out.cigar.add(op, len);
      }
      r += len;
      continue;
    }
    if (op != BAM_CMATCH && op != BAM_CEQUAL && op != BAM_CDIFF) return false;
    // Keeps the overlap of the run with the window. For 50M at 100 and a window of 110-130, 20
    // bases are copied starting 10 into the run.
    const Locus s = std::max(r, from), e = std::min(r + Locus(len), to);
    if (s < e) {
      out.cigar.add(op, uint32_t(e - s));
      out.seq.append(h.seq, q + size_t(s - r), size_t(e - s));
    }
    r += len;
    q += len;
  }
  out.quals.assign(out.seq.size(), h.quals.empty() ? 40 : h.quals.front());
  // A haplotype that does not cover the window completely comes out too short and is refused here.
  return out.cigar.getReferenceLength() == int(to - from);
}

void HapUtil::calc_hap_by_assemble(const Interval& itv, const std::vector<unsigned char>& refBases,
                                   std::list<Read*>& reads, std::vector<Hap>& haps, const Param& param,
                                   const std::vector<unsigned char>* flankRef, Locus flankStart) {
  // Turns the reads into clips, assembles candidate haplotypes from them, then scores the clips
  // against the candidates and keeps the best genotype. The quality threshold is clamped first
  // because the clip code takes it as one byte.
  const uint8_t minQual = uint8_t(std::clamp(param.min_base_qual, 0, 255));
  std::vector<ReadClip> clips;
  getReadClips(itv.start, itv.end, minQual, reads, clips, 1);
  // The stable sort leaves equal clips in read order, so the same reads give the same input to
  // sampling and assembly.
  std::stable_sort(clips.begin(), clips.end(), compareReadClip);
  capClips(clips, itv, kMaxClips);
  // The clips' error rate as they come from the reads (before any cutting).
  const double errorRate =
      param.error_free_kmer_share > 0 || param.scale_error_cap ? windowErrorRate(clips, refBases, itv.start) : 0;
  // The multi-k-mer assembler's interval: the window widened by the
  // error-free bound of k (at most assembly_flank), so that the k-mers before
  // a variant near either end stand on reference bases its reads hold.
  Interval asmItv = itv;
  std::vector<unsigned char> asmRefBases;
  if (param.assemble_mode == 0 && flankRef && param.assembly_flank > 0) {
    int flank = param.assembly_flank;
    // The flank follows the k-mer bound but is at least min_kmer_size and at most assembly_flank.
    // With an assembly_flank of 100 and a smallest k of 10, a bound of 35 gives 35 and a bound of
    // 5 gives 10.
    if (param.error_free_kmer_share > 0)
      flank = std::min(flank, std::max(param.min_kmer_size,
                                       MultiKmerAssembler::errorFreeKmerBound(errorRate, param.error_free_kmer_share)));
    const Locus have = flankStart + Locus(flankRef->size());
    // The flanking reference must contain the whole window, or the offsets below would run outside
    // it. If it does not, assembly uses the plain window.
    if (flankStart <= itv.start && have >= itv.end) {
      // Subtracting at most itv.start keeps the locus from dropping below 0: a start of 30 with a
      // flank of 100 gives 0.
      asmItv.start = std::max(flankStart, itv.start - std::min(itv.start, Locus(flank)));
      asmItv.end = std::min(have, itv.end + Locus(flank));
      asmRefBases.assign(flankRef->begin() + (asmItv.start - flankStart), flankRef->begin() + (asmItv.end - flankStart));
    }
  }
  // The limits may leave the interval as it was. The plain reference is then used and no cutting
  // is needed afterwards.
  const bool widened = asmItv.start != itv.start || asmItv.end != itv.end;
  const std::vector<unsigned char>& asmRef = widened ? asmRefBases : refBases;
  Haplotype ref = Haplotype::reference(reinterpret_cast<const char*>(asmRef.data()),
                                       GenomeLoc(int32_t(asmItv.start), int32_t(asmItv.end), itv.contig));

  static ResourceProfiler::Counter* asmCounter = ResourceProfiler::counter("hap_assemble");
  static ResourceProfiler::Counter* scoreCounter = ResourceProfiler::counter("hap_score");
  AssemblyResultSet results;
  ResourceProfiler::Timer asmTimer(asmCounter);
  // Widening requires mode 0, so this assembler works on the window itself and on uncut, unpadded
  // clips.
  if (param.assemble_mode == 1) {
    FeatureGraphAssembler fg(&param.fg_params, param.debug > 1 ? param.debug : 0);
    fg.assemble(ref, clips, results);
  } else {
    ASM_CHECK(param.assemble_mode == 0);
    auto mk = std::make_unique<MultiKmerAssembler>();
    setupMultiKmer(*mk, param, int(clips.size()), param.mk_max_init_hapcnt);
    mk->readErrorRate = errorRate;
    mk->minErrorFreeShare = param.error_free_kmer_share;
    mk->boundKmerGrowth = param.bound_kmer_growth;
    mk->phaseOverflow = param.phase_kmer_paths;
    mk->rejoinWalks = param.rejoin_kmer_walks;
    mk->phaseAlternatives = param.phase_walk_alternatives;
    // Half the size, rounded up: 101 gives 51.
    const int half = (param.large_indel_size + 1) / 2;
    // The widened interval's clips for the assembly; the window's own for
    // the genotype choice, cut the same way.
    std::vector<ReadClip> wideClips;
    if (widened) {
      getReadClips(asmItv.start, asmItv.end, minQual, reads, wideClips, 1);
      std::stable_sort(wideClips.begin(), wideClips.end(), compareReadClip);
      capClips(wideClips, asmItv, kMaxClips);
    }
    for (auto [cs, i] : {std::pair<std::vector<ReadClip>*, const Interval*>{&clips, &itv}, {&wideClips, &asmItv}}) {
      // wideClips is filled just for a widened interval, so its turn is skipped otherwise.
      if (cs->empty()) continue;
      // Cutting at large indels comes before padding, so the padding is worked out from the clips
      // that remain after the cut.
      if (param.large_indel_size != 0) clipLargeIndel(*cs, i->start, i->end, half);
      if (param.pad_min_dist > 0 && param.pad_max > 0)
        extendReadClips(i->start, i->end, *cs, param.pad_min_dist, param.pad_max);
    }
    const std::vector<ReadClip>& asmClips = widened ? wideClips : clips;
    if (param.debug > 1) {
      std::vector<char> buf;
      for (size_t i = 0; i < asmClips.size(); ++i) {
        const ReadClip& c = asmClips[i];
        int s, e;
        c.getPaddedOffsets(s, e);
        buf.resize(size_t(std::max(e - s, 0)) + 1);
        const char* b = Read::clipGetBases(buf.data(), c);
        fprintf(stderr, "Read%d %s %d(%d-%d) %.*s\n", int(i), c.read->name, c.read->len, c.soff, c.eoff, e - s, b);
      }
    }
    std::unique_ptr<GRAPH::ReadSequenceList> list(
        mk->getReadSequenceList(asmClips, ref, std::vector<const Haplotype*>(), nullptr, param.min_kmer_size));
    mk->runLocalAssembly_(*list, ref, results);
  }

  // Stopped here so that converting and scoring the haplotypes does not count as assembly time.
  asmTimer.stop();
  // The first result is treated as the reference haplotype, both for printing events and in the
  // cut below.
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
    // The CIGAR must span the haplotype's interval and use up its bases, because cutting and
    // scoring index the sequence through it.
    ASM_CHECK(hap.cigar.getReferenceLength() == (h->loc.stop - h->loc.start));
    ASM_CHECK(hap.cigar.getReadLength() == (int)hap.seq.size());
    if (widened) {
      // Back to the window; haplotypes that differ only in the flanks are one.
      Hap cut;
      const bool isRef = h == first;
      if (!cutHap(hap, itv.start, itv.end, cut)) {
        // A candidate that cannot be cut is dropped, but the reference must survive so that it
        // stays among the choices.
        ASM_CHECK(!isRef);
        continue;
      }
      bool seen = false;
      // Sequence alone decides, and the earlier haplotype stays. As the reference comes first, a
      // candidate equal to it within the window disappears.
      for (const Hap& o : haps) seen |= o.seq == cut.seq;
      if (seen) continue;
      hap = std::move(cut);
    }
    // Results are appended, so haps should be empty on entry: older entries would take part in the
    // duplicate test and in the selection.
    haps.push_back(std::move(hap));
  }
  if (haps.size() >= 2) {
    ResourceProfiler::Timer timer(scoreCounter);
    std::vector<double> lik;
    // Scoring uses the window's own clips even after a widened assembly, to match the haplotypes
    // cut back to the window.
    calc_likelihoods_by_sw(itv, haps, clips, param, lik, errorRate);
    selectHapsByGL(clips.size(), lik, param, haps);
  }
  if (param.debug != 0)
    fprintf(stderr, "Region %s reads %zu real clips %zu haps %zu mem=%zu\n", itv.toString().c_str(), reads.size(),
            clips.size(), haps.size(), size_t(peak_rss() >> 20));
}

// ---------------------------------------------------------------- object form

HapUtil::HapUtil(FAHandle* r, ReadCache* c, const Param& p) : ref(r), cache(c), param(p) {
  // Without a reference the contig tables stay empty and loadRegion refuses each request.
  if (ref) ref->getContigs(contigs, contigMap);
  MultiKmerAssembler::estimateThresholds(param.min_kmer_size, param.prune_factor, param.asm_params, param.mk_avg_bq,
                                         0.5, param.kmer_missing_rate, 200);
}

HapUtil::~HapUtil() = default;

bool HapUtil::loadRegion(const Interval& region, uint32_t mask, std::list<Read*>& reads,
                         std::vector<unsigned char>& bases, Interval& itv) {
  // Gathers the reads and reference bases of a region for the *_region methods. False means
  // nothing can be computed, and those methods then leave their output as it was.
  if (!cache || !ref || region.end <= region.start) return false;
  // The cache is set to the contig and moved to the region before reads are fetched from it.
  cache->setContig(region.contig);
  cache->advance(region.start, region.end);
  cache->fetch(region.start, region.end, mask, reads);
  bases.resize(region.end - region.start);
  const int got = ref->getSequence(region.contig, region.start, region.end, reinterpret_cast<char*>(bases.data()));
  if (got < 1) return false;
  // Near a contig's end fewer bases come back than asked for, and the interval shrinks with them.
  // Region 900-1100 on a contig of 1000 bases becomes 900-1000, so bases and itv agree in length
  // as calc_hap expects.
  bases.resize(size_t(got));
  itv = region;
  itv.end = itv.start + Locus(bases.size());
  return true;
}

void HapUtil::calc_hap_region(const Interval& region, std::vector<Hap>& haps) {
  std::list<Read*> reads;
  std::vector<unsigned char> bases;
  Interval itv;
  // The mask is 0 because calc_hap does its own filtering by mapping quality and flag.
  if (loadRegion(region, 0, reads, bases, itv)) calc_hap(itv, bases, reads, haps, param);
}

void HapUtil::calc_hap_seqs_region(const Interval& region, std::vector<std::pair<std::string, Cigar>>& seqs) {
  std::list<Read*> reads;
  std::vector<unsigned char> bases;
  Interval itv;
  if (loadRegion(region, 0, reads, bases, itv)) calc_hap_seqs(itv, bases, reads, seqs, param);
}

void HapUtil::calc_hap_by_assemble_region(const Interval& region, std::vector<Hap>& haps) {
  std::list<Read*> reads;
  std::vector<unsigned char> bases;
  Interval itv;
  // No flanking reference is passed, so assembly through this method stays on the plain interval.
  if (loadRegion(region, 0x360704, reads, bases, itv)) calc_hap_by_assemble(itv, bases, reads, haps, param);
}

// ---------------------------------------------------------------- read-feature clustering

namespace {

void printVec(const std::vector<double>& v) {
  for (size_t i = 0; i < v.size(); ++i) fprintf(stderr, "%d:%f\t", int(i), v[i]);
  fprintf(stderr, "\n");
}
void printVec(const std::vector<int>& v) {
  for (size_t i = 0; i < v.size(); ++i) fprintf(stderr, "%d:%d\t", int(i), v[i]);
  fprintf(stderr, "\n");
}
void printRows(const FeatureCluster::Rows& rows) {
  for (const std::vector<double>& r : rows) printVec(r);
}
void printState(const FeatureCluster::Rows& centers, const std::vector<int>& ics, const std::vector<double>& dists,
                bool labels) {
  if (labels) fprintf(stderr, "Center : \n");
  printRows(centers);
  if (labels) fprintf(stderr, "Ics : \n");
  printVec(ics);
  if (labels) fprintf(stderr, "Dist : \n");
  printVec(dists);
}
void printCenter0(const FeatureCluster::Rows& centers) {
  double e = 0;
  int f = 0;
  if (!centers.empty()) FeatureCluster::maxError(centers[0], e, f);
  fprintf(stderr, "maxErr %f iF %d\n", e, f);
}
double sumOf(const std::vector<double>& v) {
  double s = 0;
  for (double d : v) s += d;
  return s;
}
double maxOf(const std::vector<double>& v) {
  double m = 0;
  for (double d : v) m = std::max(m, d);
  return m;
}

// One alternative allele of a window position: its reads, its feature.
struct AltAllele {
  std::string allele;
  uint64_t count = 0;
  // Stays -1 until calc_hap numbers the alleles that are left after filtering.
  int32_t feature = -1;
};
// Alleles of one position in first-seen order (a handful at most).
using AlleleTable = std::vector<AltAllele>;

AltAllele& entryOf(AlleleTable& t, const std::string& a) {
  for (AltAllele& e : t)
    if (e.allele == a) return e;
  // Adding an entry may move the table, so a reference returned earlier must not be used after
  // this call.
  t.push_back(AltAllele{a, 0, -1});
  return t.back();
}
const AltAllele* findEntry(const AlleleTable& t, const std::string& a) {
  for (const AltAllele& e : t)
    if (e.allele == a) return &e;
  // Null tells the caller that the allele was filtered out; calc_hap then leaves the read's value
  // at 0, as for the reference allele.
  return nullptr;
}

}  // namespace

double FeatureCluster::distance(const std::vector<double>& wt, const std::vector<double>& x,
                                const std::vector<double>& c) {
  // A weighted sum of absolute differences over features known on both sides; a negative value
  // marks an unknown one. Weights 1, 1, 0.5 with values 1, -1, 0 and center 0.2, 0.9, 0.4 give 0.8
  // + 0.2 = 1. The sum is not scaled by the number of known features.
  double d = 0;
  const size_t n = std::min({wt.size(), x.size(), c.size()});
  for (size_t k = 0; k < n; ++k)
    if (x[k] >= 0 && c[k] >= 0) d += wt[k] * std::fabs(x[k] - c[k]);
  return d;
}

void FeatureCluster::updateCenters(const Rows& rows, Rows& centers, const std::vector<int>& ids) {
  const size_t nR = rows.size();
  ASM_CHECK(nR == ids.size());
  int top = -1;
  for (int i : ids) top = std::max(top, i);
  const size_t width = rows.empty() ? (centers.empty() ? 0 : centers[0].size()) : rows[0].size();
  // The highest label sets the number of centers, so trailing clusters without rows vanish. One
  // without rows in the middle stays as zeros, which keeps the labels valid as indexes.
  centers.assign(size_t(top + 1), std::vector<double>(width, 0.0));
  std::vector<std::vector<int>> counts(centers.size(), std::vector<int>(width, 0));
  for (size_t r = 0; r < nR; ++r) {
    if (ids[r] < 0) continue;
    std::vector<double>& c = centers[size_t(ids[r])];
    std::vector<int>& n = counts[size_t(ids[r])];
    for (size_t k = 0; k < width && k < rows[r].size(); ++k)
      if (rows[r][k] >= 0) {
        // Unknown values are left out of both sum and count, so the mean covers just the rows that
        // know the feature. A feature known to none of them stays 0.
        c[k] += rows[r][k];
        ++n[k];
      }
  }
  for (size_t i = 0; i < centers.size(); ++i)
    for (size_t k = 0; k < width; ++k)
      if (counts[i][k] > 0) centers[i][k] /= counts[i][k];
}

void FeatureCluster::assign(const std::vector<double>& wt, const Rows& rows, const Rows& centers,
                            std::vector<int>& ics, std::vector<double>& dists) {
  ics.assign(rows.size(), -1);
  dists.assign(rows.size(), 0.0);
  if (centers.empty()) return;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t i = 0; i < centers.size(); ++i) {
      const double d = distance(wt, rows[r], centers[i]);
      // The label -1 makes the first center win at once. After that a strictly smaller distance is
      // needed, so ties stay with the lower index.
      if (ics[r] < 0 || d < dists[r]) {
        ics[r] = int(i);
        dists[r] = d;
      }
    }
  }
}

void FeatureCluster::maxError(const std::vector<double>& c, double& maxErr, int& iF) {
  maxErr = 0;
  iF = 0;
  for (size_t k = 0; k < c.size(); ++k) {
    // Measures how undecided a center is on a feature: 1 at a mean of 0.5, 0 at 0 or 1, and 0.6 at
    // 0.3. A center with no undecided feature reports 0 and index 0.
    const double e = 1 - 2 * std::fabs(c[k] - 0.5);
    if (e > maxErr) {
      maxErr = e;
      iF = int(k);
    }
  }
}

void FeatureCluster::cluster(const std::vector<double>& wt, const Rows& rows, Rows& centers, std::vector<int>& ics,
                             std::vector<double>& dists) const {
  // Starts with one cluster and splits centers at their most mixed feature, refining the
  // assignment after each round of splits.
  ics.assign(rows.size(), 0);
  updateCenters(rows, centers, ics);
  assign(wt, rows, centers, ics, dists);
  if (debug) {
    fprintf(stderr, "Initial as one group :\n");
    printState(centers, ics, dists, true);
    printCenter0(centers);
  }
  // The limit is tested between rounds, and one round can split each center: with a limit of 3,
  // two centers may become four.
  while (int(centers.size()) < maxClusters) {
    Rows copies;
    for (size_t i = 0; i < centers.size(); ++i) {
      if (centers[i].empty()) continue;
      double e;
      int f;
      maxError(centers[i], e, f);
      // Over 0.2 means that the mean lies between 0.1 and 0.9, so the cluster's rows disagree on
      // that feature.
      const bool split = e > 0.2;
      if (debug) fprintf(stderr, "Center %d maxErr %f iF %d %s\n", int(i), e, f, split ? "Split" : "Skip");
      if (!split) continue;
      // The center is copied before it changes, so the halves differ in the split feature alone, 0
      // in one and 1 in the other.
      copies.push_back(centers[i]);
      centers[i][size_t(f)] = 0;
      copies.back()[size_t(f)] = 1;
    }
    if (copies.empty()) break;
    // Appended after the loop, so the new halves are not examined in the same round and existing
    // labels keep their meaning.
    for (std::vector<double>& c : copies) centers.push_back(std::move(c));
    assign(wt, rows, centers, ics, dists);
    if (debug) {
      fprintf(stderr, "After split : \n");
      printState(centers, ics, dists, false);
      printCenter0(centers);
    }
    double s = sumOf(dists);
    for (int it = 0; s != 0 && it < maxIter; ++it) {
      updateCenters(rows, centers, ics);
      assign(wt, rows, centers, ics, dists);
      if (debug) {
        fprintf(stderr, "After update, maxDist=%f :\n", maxOf(dists));
        printState(centers, ics, dists, false);
        printCenter0(centers);
      }
      const double t = sumOf(dists);
      // Stops once the total distance no longer falls. The last update stays in place even when it
      // brought no gain.
      if (!(t < s)) break;
      s = t;
    }
  }
}

void HapUtil::countedSpan(const Read* r, int m, Locus ws, Locus we, Locus& s, Locus& e) {
  // Gives the part of the window in which a read is counted. A soft-clipped end loses m positions,
  // since alignments are least certain beside a clip. A read over 100-200 with a leading clip, m =
  // 5 and window 90-180 counts over 105-180.
  int lead = 0, trail = 0;
  r->getSoftClipLengths(lead, trail);
  // Signed 64-bit values let the margin push an end below 0, which is caught below; an unsigned
  // locus would wrap.
  int64_t a = int64_t(r->pos), b = int64_t(r->end);
  if (lead > 0) a += m;
  if (trail > 0) b -= m;
  if (a < 0) a = int64_t(ws);
  if (b < 0) b = a;
  a = std::max<int64_t>(a, int64_t(ws));
  b = std::min<int64_t>(b, int64_t(we));
  s = Locus(a);
  // The end is not allowed before the start, so a read outside the window gives an empty span,
  // which callers test as s >= e.
  e = Locus(std::max(a, b));
}

void HapUtil::calc_hap(const Interval& itv, const std::vector<unsigned char>& ref, std::list<Read*>& reads,
                       std::vector<Hap>& haps, const Param& param) {
  // Finds haplotypes without assembly. Alternative alleles at each position become features, each
  // read becomes a row of feature values, the rows are grouped into clusters, and a
  // quality-weighted vote within each large enough cluster gives one haplotype.
  const bool dbg = param.debug > 1;
  const Locus ws = itv.start;
  const size_t n = itv.end > itv.start ? size_t(itv.end - itv.start) : 0;
  auto refOnly = [&]() {
    Hap hap_;
    hap_.seq.assign(ref.begin(), ref.begin() + std::min(n, ref.size()));
    const std::string& ext_ref = hap_.seq;
    hap_.pos = int32_t(ws);
    if (!ext_ref.empty()) hap_.cigar.add(BAM_CMATCH, uint32_t(ext_ref.size()));
    hap_.quals.assign(ext_ref.size(), 60);
    ASM_CHECK(hap_.cigar.getReferenceLength() == (int)ext_ref.size());
    ASM_CHECK(hap_.cigar.getReadLength() == (int)ext_ref.size());
    haps.push_back(std::move(hap_));
  };
  // With an empty window or too few reference bases, the result is a haplotype of the bases that
  // exist, because the tables below are indexed over the full window.
  if (n == 0 || ref.size() < n) {
    refOnly();
    return;
  }
  std::vector<std::string> refAllele(n);
  for (size_t i = 0; i < n; ++i) refAllele[i].assign(1, char(ref[i]));
  std::vector<uint64_t> depth(n, 0);
  std::vector<AlleleTable> locus_alt_depthidx(n);
  std::vector<std::string> alleles;
  std::vector<signed char> quals;
  // The counted span of r and, when it is not empty, r's alleles over the
  // window.
  auto spanAlleles = [&](const Read* r, Locus& s, Locus& e) {
    countedSpan(r, param.clip_margin, ws, itv.end, s, e);
    if (s >= e) return false;
    getAlleleSeq(r, ws, itv.end, alleles, quals);
    return true;
  };

  // Counting.
  for (const Read* r : reads) {
    // Supplementary alignments (0x800) and reads of mapping quality 0 do not count toward depth.
    // The rows below leave out just the latter, so a supplementary read can still join a cluster.
    if (r->mapq == 0 || (r->flag & 0x800)) continue;
    Locus s, e;
    if (!spanAlleles(r, s, e)) continue;
    for (Locus l = s; l < e; ++l) {
      const size_t i = size_t(l - ws);
      ++depth[i];
      if (alleles[i] != refAllele[i]) ++entryOf(locus_alt_depthidx[i], alleles[i]).count;
    }
  }
  // Filtering.
  if (reads.size() > 14)
    for (size_t i = 0; i < n; ++i) {
      // Drops alleles seen in under 7% of the depth; at depth 50 the limit is 3.5, so four reads
      // are needed. With up to 14 reads the limit is at most 0.98 and could not remove an allele
      // seen once, so the step is skipped.
      AlleleTable& t = locus_alt_depthidx[i];
      t.erase(std::remove_if(t.begin(), t.end(),
                             [&](const AltAllele& a) { return double(a.count) < 0.07 * double(depth[i]); }),
              t.end());
    }
  // Features.
  int nF = 0;
  std::vector<size_t> featPos;
  for (size_t i = 0; i < n; ++i) {
    int longIdx = -1;
    for (AltAllele& a : locus_alt_depthidx[i]) {
      // A short allele is a feature of its own. Longer ones at the same position share one, so
      // long insertions that differ in a few bases still group their reads together.
      if (a.allele.size() <= 14) {
        a.feature = nF++;
        featPos.push_back(i);
      } else {
        if (longIdx < 0) {
          longIdx = nF++;
          featPos.push_back(i);
        }
        a.feature = longIdx;
      }
    }
  }
  if (dbg) {
    fprintf(stderr, "%s:%d-%d alleles %d\n", itv.contig ? itv.contig : "", int(itv.start), int(itv.end), nF);
    for (size_t i = 0; i < n; ++i)
      for (const AltAllele& a : locus_alt_depthidx[i])
        fprintf(stderr, "%d:%s:(%d/%d,%d)\t", int(ws + Locus(i)), a.allele.c_str(), int(a.count), int(depth[i]),
                a.feature);
    fprintf(stderr, "\n");
  }
  // No alternative allele is left, so there is nothing to cluster.
  if (nF == 0) {
    refOnly();
    return;
  }
  // Weights.
  std::vector<double> wt(size_t(nF), 1.0);
  for (size_t i = 0; i < n; ++i)
    for (const AltAllele& a : locus_alt_depthidx[i]) {
      // The added 0.1 keeps the divisor above zero.
      const double share = double(a.count) / (double(depth[i]) + 0.1);
      if (param.hap_mode == 0) {
        // Substitutions keep weight 1 here, while insertions and deletions count far less: 10 of
        // 20 reads give 0.2 * 10 / 20.1, about 0.1.
        if (a.allele.size() != 1) wt[size_t(a.feature)] = 0.2 * share;
      } else if (param.hap_mode == 1) {
        // Alleles carried by about half the reads separate two haplotypes best: a share of 0.5
        // gives weight 1, 0.25 gives 0.5, and shares near 0 or 1 give almost none.
        wt[size_t(a.feature)] = 1 - 2 * std::fabs(share - 0.5);
      }
    }
  if (dbg) {
    fprintf(stderr, "wt : \n");
    printVec(wt);
  }
  // Rows.
  FeatureCluster::Rows rows;
  std::vector<const Read*> selectReads;
  for (const Read* r : reads) {
    if (r->mapq == 0) continue;
    Locus s, e;
    countedSpan(r, param.clip_margin, ws, itv.end, s, e);
    std::vector<double> row(size_t(nF), 0.0);
    for (int k = 0; k < nF; ++k) {
      const Locus l = ws + Locus(featPos[size_t(k)]);
      // -1 says that the read does not tell about this position, while 0 says that it covers the
      // position without showing the allele.
      if (l < s || l >= e) row[size_t(k)] = -1;
    }
    if (s < e) {
      getAlleleSeq(r, ws, itv.end, alleles, quals);
      for (Locus l = s; l < e; ++l) {
        const size_t i = size_t(l - ws);
        if (alleles[i] == refAllele[i]) continue;
        const AltAllele* a = findEntry(locus_alt_depthidx[i], alleles[i]);
        if (!a) continue;
        // A single base is as sure as its quality, 0.99 at Phred 20; insertions and deletions get
        // a fixed 0.9.
        row[size_t(a->feature)] = alleles[i].size() == 1 ? 1 - std::pow(10.0, -double(quals[i]) / 10) : 0.9;
      }
    }
    rows.push_back(std::move(row));
    // Row r belongs to selectReads[r]. The read list itself cannot be indexed this way because
    // skipped reads have no row.
    selectReads.push_back(r);
  }
  if (dbg) {
    fprintf(stderr, "Read_feature matrix %dx%d:\n", int(rows.size()), nF);
    printRows(rows);
  }
  // Clustering.
  const FeatureCluster fc(2, 10, dbg);
  FeatureCluster::Rows centers;
  std::vector<int> ics;
  std::vector<double> dists;
  // Mode 2 splits clusters at their most mixed feature. The other modes start from one cluster and
  // seed a second one with the read farthest from its center.
  if (param.hap_mode == 2) {
    fc.cluster(wt, rows, centers, ics, dists);
  } else {
    ics.assign(rows.size(), 0);
    FeatureCluster::updateCenters(rows, centers, ics);
    FeatureCluster::assign(wt, rows, centers, ics, dists);
    double maxDist = 0;
    size_t far = 0;
    for (size_t r = 0; r < dists.size(); ++r)
      if (dists[r] > maxDist) {
        maxDist = dists[r];
        far = r;
      }
    if (dbg) {
      fprintf(stderr, "Initial as one group :\n");
      printState(centers, ics, dists, false);
    }
    // When no read differs from the common center, a second cluster would have nothing to hold and
    // one haplotype is enough.
    if (maxDist != 0) {
      // The row serves as a center as it stands; its unknown values are ignored by distance until
      // updateCenters replaces them with means.
      centers.push_back(rows[far]);
      FeatureCluster::assign(wt, rows, centers, ics, dists);
      if (dbg) {
        fprintf(stderr, "Add new center maxDist=%f :\n", maxDist);
        printState(centers, ics, dists, false);
      }
      double s = sumOf(dists);
      for (int it = 0; s != 0 && it < 10; ++it) {
        FeatureCluster::updateCenters(rows, centers, ics);
        FeatureCluster::assign(wt, rows, centers, ics, dists);
        if (dbg) {
          fprintf(stderr, "After update, maxDist=%f :\n", maxOf(dists));
          printState(centers, ics, dists, false);
        }
        const double t = sumOf(dists);
        // Ends when the total distance stops falling or reaches 0, where no further gain is
        // possible.
        if (!(t < s) || t == 0) break;
        s = t;
      }
    }
  }
  // Consensus per cluster.
  std::vector<int> cnt(centers.size(), 0);
  for (int i : ics)
    if (i >= 0 && size_t(i) < cnt.size()) ++cnt[size_t(i)];
  const int totcnt = int(rows.size());
  haps.clear();
  std::vector<std::vector<std::pair<std::string, int>>> qtab(n);
  std::vector<int> qsum(n);
  std::vector<std::string> consAllele(n);
  std::vector<unsigned char> consQual(n);
  for (size_t l = 0; l < centers.size(); ++l) {
    if (dbg) fprintf(stderr, "Get consensus for cluster %d\n", int(l));
    // A cluster must hold at least min_af of the rows to yield a haplotype: with 0.2 and 30 rows,
    // six reads are needed.
    if (double(cnt[l]) < param.min_af * totcnt) {
      if (dbg) fprintf(stderr, "cnt(%d) < min_af (%f) * totcnt(%d), skip\n", int(l), param.min_af, totcnt);
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      // The tables are shared by the clusters and must be reset for each. The defaults, reference
      // allele and quality 40, stand wherever no vote takes place.
      qtab[i].clear();
      qsum[i] = 0;
      consAllele[i] = refAllele[i];
      consQual[i] = 40;
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      if (ics[r] != int(l)) continue;
      const Read* rd = selectReads[r];
      Locus s, e;
      // The alleles are worked out again because the buffers hold just the most recent read's.
      if (!spanAlleles(rd, s, e)) continue;
      for (Locus p = s; p < e; ++p) {
        const size_t i = size_t(p - ws);
        auto& t = qtab[i];
        auto it = std::find_if(t.begin(), t.end(), [&](const auto& x) { return x.first == alleles[i]; });
        if (it == t.end()) {
          t.emplace_back(alleles[i], 0);
          it = t.end() - 1;
        }
        // Votes are weighted by base quality, so one base of quality 40 outweighs three of quality
        // 10.
        it->second += quals[i];
        qsum[i] += quals[i];
      }
    }
    for (size_t i = 0; i < n; ++i) {
      // Positions without a surviving alternative keep the reference, so alleles removed by the
      // filter cannot return through the vote.
      if (locus_alt_depthidx[i].empty()) continue;
      const auto& t = qtab[i];
      // The table size stands for "no vote yet". The first allele seen wins a tie, and without
      // votes the reference allele remains.
      size_t best = t.size();
      for (size_t k = 0; k < t.size(); ++k)
        if (best == t.size() || t[k].second > t[best].second) best = k;
      if (best < t.size()) consAllele[i] = t[best].first;
      // A winner with less than 85% of the quality sum is kept but marked as uncertain with
      // quality 0: 80 of 100 is marked, 90 is not.
      const bool zero = best == t.size() || double(t[best].second) < 0.85 * qsum[i];
      if (zero) consQual[i] = 0;
      if (dbg) {
        fprintf(stderr, "Loc %d totQsum %d ", int(ws + Locus(i)), qsum[i]);
        for (size_t k = 0; k < t.size(); ++k)
          fprintf(stderr, "%s:%d%c ", t[k].first.c_str(), t[k].second, k == best ? '*' : ' ');
        if (zero) fprintf(stderr, " set qual to 0");
        fprintf(stderr, "\n");
      }
    }
    Hap hap;
    getHapFromAllele(consAllele, consQual, hap.seq, hap.cigar, hap.quals);
    hap.pos = int32_t(ws);
    ASM_CHECK(hap.cigar.getReferenceLength() ==(int)(itv.end - itv.start));
    ASM_CHECK(hap.cigar.getReadLength() == (int)hap.seq.size());
    // A cluster whose consensus deletes the whole window has no bases, and no haplotype is
    // returned for it.
    if (!hap.seq.empty()) haps.push_back(std::move(hap));
  }
}

void HapUtil::calc_hap_seqs(const Interval& itv, const std::vector<unsigned char>& ref, std::list<Read*>& reads,
                            std::vector<std::pair<std::string, Cigar>>& seqs, const Param& param) {
  std::vector<Hap> haps;
  calc_hap(itv, ref, reads, haps, param);
  // Resizing to the number of haplotypes and overwriting each entry leaves nothing from an earlier
  // call in seqs.
  seqs.resize(haps.size());
  for (size_t i = 0; i < haps.size(); ++i) {
    seqs[i].first = haps[i].seq;
    seqs[i].second = haps[i].cigar;
  }
}
