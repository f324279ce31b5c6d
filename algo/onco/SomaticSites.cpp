// Site calling of the haplotype-based somatic callers (DIdororediru2,
// Tolvane2): per region the fragments and the phaser, per site the
// per-allele likelihoods, contamination downsampling, the tumor, normal and
// normal-artifact log odds, the somatic alleles, trimming, the record with
// its allele fractions, panel-of-normals flag and population allele
// frequencies, the annotators; at the end phasing and the records with one
// ECNT.
#include "algo/onco/SomaticSites.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "algo/annotator/phaser/Phaser.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "algo/onco/Vavo2Dozi/SomaticAnnotation.h"
#include "base/exception.h"
#include "readdata/vcf/vcfcache.h"

namespace {

// The odds are kept in log10; this factor turns them into natural logs for the debug lines, so a
// value of 3.0 prints as 6.91.
const double kLn10 = 2.302585092994046;

bool isNonRef(const Allele& a) {
  return a.length == Allele::NON_REF.length && memcmp(a.bases, Allele::NON_REF.bases, size_t(a.length)) == 0;
}

}  // namespace

// Advancing a cache changes its state, so this object works on its own copies. The settings are
// copied too, while the engine is held by reference and must outlive this object.
SomaticSiteCaller::SomaticSiteCaller(RegionCaller& engine, const Settings& settings, const VCFCache* germline,
                                     const std::vector<std::unique_ptr<VCFCache>>& pons)
    : engine(engine), s(settings) {
  if (germline) germlineSites = std::make_unique<VCFCache>(*germline);
  for (const auto& p : pons) ponSites.push_back(std::make_unique<VCFCache>(*p));
}

// Defined here because the header only forward-declares VCFCache, and the unique_ptr members need
// the complete type to destroy it.
SomaticSiteCaller::~SomaticSiteCaller() = default;

// callSites moves the caches by position alone, so this has to run before the first region of a
// contig.
void SomaticSiteCaller::setContig(const char* contig) {
  if (germlineSites) germlineSites->setContig(contig);
  for (auto& p : ponSites) p->setContig(contig);
}

// The range of K is half-open, so a position on the border of two adjoining regions is added once.
// Entries are appended to what the map already holds, with no check for duplicates.
void SomaticSiteCaller::addGiven(const Interval& K, const VarMap& given, VarMap& map) {
  for (const auto& [pos, entries] : given) {
    if (pos < int32_t(K.start) || pos >= int32_t(K.end)) continue;
    for (const VarEntry& v : entries)
      if (v.altLen > 0) map[pos].push_back(v);
  }
}

// Mates come from one molecule, so their rows are merged to keep a pair from counting as two
// independent observations. The row pointers lead into store and last until the next call replaces
// them.
void SomaticSiteCaller::Fragments::form(const std::vector<ReadClip>& clips, const std::vector<double>& M, size_t H,
                                         bool independentMates) {
  const size_t n = clips.size();
  rows.assign(n, nullptr);
  windows.assign(n, {0, 0});
  of.assign(n, -1);
  if (independentMates) {
    // A removal at a site is carried over to the fragment through this index; mapping a read to
    // itself confines the removal to that read.
    for (size_t r = 0; r < n; ++r) of[r] = int(r);
    return;
  }
  // Sized in full before any row pointer is taken, since growing it later would move the rows.
  store.assign(n * H, 0.0);
  std::unordered_map<std::string_view, std::vector<size_t>> byName;
  std::vector<std::string_view> order;
  for (size_t r = 0; r < n; ++r) {
    if (std::isnan(M[r * H])) continue;
    std::string_view name(clips[r].read->name);
    auto& list = byName[name];
    if (list.empty()) order.push_back(name);
    list.push_back(r);
  }
  // Both ends are extrapolated without gaps from the clip to the ends of the read: sloc 100 with
  // soff 5 gives a start of 95, and eloc 200 with eoff 105 and length 110 gives an end of 205.
  auto readStart = [&](size_t r) { return int64_t(clips[r].sloc) - clips[r].soff; };
  auto readEnd = [&](size_t r) { return int64_t(clips[r].eloc) - clips[r].eoff + clips[r].read->len; };
  for (const std::string_view& name : order) {
    const std::vector<size_t>& list = byName[name];
    const size_t first = list[0];
    double* row = &store[first * H];
    for (size_t r : list) {
      for (size_t h = 0; h < H; ++h) row[h] += M[r * H + h];
      of[r] = int(first);
    }
    rows[first] = row;
    int64_t s = readStart(first), e = readEnd(first);
    if (list.size() == 2) {
      s = std::min(s, readStart(list[1]));
      e = std::max(e, readEnd(list[1]));
    } else if (list.size() > 2) {
      std::vector<size_t> primary;
      // 0xD00 joins the SAM bits for secondary (0x100), duplicate (0x400) and supplementary
      // (0x800) alignments. If no window is left, the span of the first read stands.
      for (size_t r : list)
        if (!(clips[r].read->flag & 0xD00)) primary.push_back(r);
      if (!primary.empty()) {
        s = readStart(primary[0]);
        e = readEnd(primary[0]);
        if (primary.size() > 1) {
          s = std::min(s, readStart(primary[1]));
          e = std::max(e, readEnd(primary[1]));
        }
      }
    }
    windows[first] = {int(s - 2), int(e + 2)};
  }
}

// Finished records wait in regionRecords until the site loop ends, because phasing and ECNT need
// the whole region. M must hold one row of H cells per clip, with NaN in the first cell of an
// unscored read.
void SomaticSiteCaller::callSites(const Interval& K, const VarMap& given, RegionScores& sc, VarMap& map) {
  const std::vector<ReadClip>& clips = sc.clips;
  const size_t n = clips.size(), H = sc.haps.size();
  const std::vector<double>& M = sc.M;
  const int debug = engine.debugLevel(K.start, K.end);
  const int32_t tumorIndex = s.tumorIndex, normalIndex = s.normalIndex;
  const bool tumorNormal = !s.normalName.empty();
  const std::string& tumorName = s.tumorName;
  const std::string normalName = s.normalName.empty() ? std::string("NORMAL") : s.normalName;
  const Locus refStart = engine.refStart, refEnd = engine.refEnd;
  const std::string& refBases = engine.refBases;

  // Region set-up.
  al.resetBuffer(AlleleLikelihoods::bufferSize(map, given, int32_t(K.start), int32_t(K.end)));
  int refHap = -1;
  for (size_t h = 0; h < H; ++h)
    if (sc.haps[h].flags != 0) {
      refHap = int(h);
      break;
    }
  regionRecords.clear();
  std::unique_ptr<BuggyPhaser> phaser;
  // The phaser gets the address of the vector, not of its elements, so the vector may grow. Once a
  // record is appended no branch skips the add() at the end of the loop body, which keeps the two
  // in step.
  if (s.phasing) phaser = std::make_unique<BuggyPhaser>(int(H), refHap, &regionRecords, 2, true);
  status.assign(n, 0);
  // An unscored read keeps status 0 and so fails the later tests of the filter bits.
  for (size_t r = 0; r < n; ++r)
    if (!std::isnan(M[r * H]))
      status[r] = CLIP_PASS_BASE_FILTER |
                  (modelFits(&M[r * H], H, clips[r].eoff - clips[r].soff, s.maxErrorPerRead) ? uint32_t(CLIP_PASS_MODEL_FILTER)
                                                                                              : 0u);
  if (debug & 0x100) {
    int tumor = 0, normal = 0;
    for (size_t r = 0; r < n; ++r)
      if ((status[r] & 3) == 3) ++(AnnotationContext::sampleOf(*clips[r].read) == tumorIndex ? tumor : normal);
    fprintf(stderr, "Total tumor reads: %d, normal reads: %d\n", tumor, normal);
  }
  fragments.form(clips, M, H, s.independentMates);
  marks.assign(H, 0);
  if (germlineSites) germlineSites->advance(K.start, K.end);
  for (auto& p : ponSites) p->advance(K.start, K.end);

  std::vector<double> tumorRows, normalRows, odds, nlod, nalod, lin, posterior;
  std::vector<char> removed(n);
  std::vector<const VCFCache::Event*> found;
  for (auto it = map.lower_bound(int32_t(K.start)); it != map.end() && it->first < int32_t(K.end); ++it) {
    const int32_t p = it->first;
    // The position must lie inside the loaded reference, because ref points straight into
    // refBases.
    if (p < int32_t(refStart) || p >= int32_t(refEnd)) continue;
    const char* ref = refBases.data() + (Locus(p) - refStart);
    const auto g = given.find(p);
    AlleleLikelihoods::Input in;
    in.position = p;
    in.clips = &clips;
    in.H = H;
    in.entries = &it->second;
    in.given = g != given.end() ? &g->second : nullptr;
    in.ref = ref;
    in.M = M.data();
    in.fragmentRows = &fragments.rows;
    in.fragmentWindows = &fragments.windows;
    in.independentMates = s.independentMates;
    in.debug = debug;
    in.tumorSample = tumorIndex;
    // These two bits belong to a single site, while the filter bits set before the loop stay for
    // the whole region. Inside this loop s is a status word, not the settings.
    for (uint32_t& s : status) s &= ~uint32_t(CLIP_KEPT | CLIP_ANNOTATED);
    if (!al.compute(in, status, marks)) continue;
    // Column 0 of a likelihood row is the reference and column k + 1 is allele k, so A is the
    // stride of the rows below.
    const size_t nAlt = al.siteAlleles.size(), A = nAlt + 1;
    std::vector<Allele>& alts = al.siteAlleles;
    // The removed flags are derived from status and the odds from those flags, so the downsampling
    // has to come before both.
    onco::applyContaminationDownsample(s.downsample, clips, al.alleleOrder, debug, status, al.readLikelihoods, int(A));
    // Rows of removed reads (and of the fragments they belong to) do not count.
    std::fill(removed.begin(), removed.end(), 0);
    for (size_t r = 0; r < n; ++r)
      if ((status[r] & 7) == 7 && !(status[r] & CLIP_KEPT)) {
        removed[r] = 1;
        // A fragment's row sits at its first read, so that index is flagged as well; losing one
        // mate drops the whole fragment.
        if (fragments.of[r] >= 0) removed[size_t(fragments.of[r])] = 1;
      }
    const std::vector<double>& L = al.fragmentLikelihoods.empty() ? al.readLikelihoods : al.fragmentLikelihoods;
    tumorRows.clear();
    normalRows.clear();
    size_t nTumor = 0, nNormal = 0;
    double R = 0;
    std::vector<double> Hk(nAlt, 0.0);
    for (size_t r = 0; r < n; ++r) {
      const double* row = &L[r * A];
      if (std::isnan(row[0]) || removed[r]) continue;
      // Any read that is not from the tumor sample is collected as normal, even if no normal
      // sample is named.
      if (AnnotationContext::sampleOf(*clips[r].read) == tumorIndex) {
        tumorRows.insert(tumorRows.end(), row, row + A);
        ++nTumor;
      } else {
        normalRows.insert(normalRows.end(), row, row + A);
        ++nNormal;
        R += row[0];
        // R adds up the reads as homozygous reference and Hk as heterozygous for allele k. Their
        // difference is the normal log odds: R = -1 and Hk = -4 give 3, in favour of the allele
        // being absent from the normal.
        for (size_t k = 1; k < A; ++k) Hk[k - 1] += somatic::heterozygousLog10(row[k], row[0]);
      }
    }
    SomaticLikelihoodModel::log10OddsPerAllele(nTumor, A, tumorRows, odds);
    nlod.assign(nAlt, 0.0);
    nalod.assign(nAlt, 0.0);
    if (tumorNormal) {
      for (size_t k = 0; k < nAlt; ++k) nlod[k] = R - Hk[k];
      SomaticLikelihoodModel::log10OddsPerAllele(nNormal, A, normalRows, nalod);
    }
    if (debug & 0x100) {
      auto line = [&](const char* title, const std::vector<double>& v) {
        fprintf(stderr, "%s", title);
        for (size_t k = 0; k < nAlt; ++k)
          if (alts[k].length > 0) fprintf(stderr, "\t%.2f", v[k] * kLn10);
        fputc('\n', stderr);
      };
      line("Calculated tumor LOD :", odds);
      line("Calculated normal LOD :", nlod);
      line("Calculated normal artifact LOD :", nalod);
    }
    // The somatic test and the kept alleles.
    if (tumorNormal && !s.callGermlineSites) {
      // One allele that is given, or that passes both limits, carries the whole site. The filter
      // after this one looks at the tumor odds alone, so another allele with a low normal odds can
      // stay in the record.
      bool somatic = false;
      for (size_t k = 0; k < nAlt; ++k)
        if (alts[k].length > 0 &&
            (al.givenAlleleFlags[k] || (nlod[k] >= double(s.minNormalLod) && odds[k] >= s.minTumorLod)))
          somatic = true;
      if (!somatic) continue;
    }
    // A dropped allele gets length 0 and is not erased, so index k still fits the odds, the given
    // flags and the likelihood columns. Later loops must test the length.
    size_t kept = 0;
    for (size_t k = 0; k < nAlt; ++k) {
      if (alts[k].length > 0 && (al.givenAlleleFlags[k] || odds[k] >= s.minTumorLod)) ++kept;
      else alts[k].length = 0;
    }
    if (kept == 0) continue;
    // Trimming of the shared padding.
    int32_t trim = al.refLen - 1;
    for (const Allele& a : alts)
      if (a.length > 0 && !isNonRef(a)) trim = std::min(trim, int32_t(a.flags));
    trim = std::max(trim, 0);
    for (Allele& a : alts)
      if (a.length > 0 && !isNonRef(a)) {
        a.length -= trim;
        a.flags = 0;
      }
    const Allele siteRef(ref, al.refLen - trim);
    // The record.
    regionRecords.emplace_back();
    // This reference holds until the next emplace_back, which comes with the next site.
    VariantContext& rec = regionRecords.back();
    rec.chrom = engine.ctx->shard.contig;
    rec.pos = uint32_t(p);
    rec.end = uint32_t(p + siteRef.length);
    rec.ref = siteRef;
    for (const Allele& a : alts)
      if (a.length > 0) rec.alts.push_back(a);
    rec.qual = std::numeric_limits<double>::quiet_NaN();
    for (size_t k = 0; k < nAlt; ++k)
      if (alts[k].length > 0) rec.setInfo("TLOD", "%.3g", odds[k]);
    if (tumorNormal) {
      for (size_t k = 0; k < nAlt; ++k)
        if (alts[k].length > 0) rec.setInfo("NLOD", "%.3g", nlod[k]);
      // The sign is turned for the output: an internal value of 1.5 is written as -1.5.
      for (size_t k = 0; k < nAlt; ++k)
        if (alts[k].length > 0) rec.setInfo("NALOD", "%.3g", -nalod[k]);
    }
    // Two kept alleles give 0/1/2.
    std::string gt = "0";
    for (size_t k = 1; k <= kept; ++k) gt += "/" + std::to_string(k);
    rec.setFormat(tumorName, "GT", "%s", gt.c_str());
    if (tumorNormal) rec.setFormat(normalName, "GT", "%s", "0/0");
    // Allele fractions of each sample over the kept alleles.
    auto fractions = [&](const std::vector<double>& rows, size_t count, const std::string& sample) {
      lin.clear();
      for (size_t r = 0; r < count; ++r) {
        lin.push_back(std::pow(10.0, rows[r * A]));
        for (size_t k = 0; k < nAlt; ++k)
          if (alts[k].length > 0) lin.push_back(std::pow(10.0, rows[r * A + k + 1]));
      }
      SomaticLikelihoodModel::getAlleleFractionsPosterior(count, kept + 1, lin, std::vector<double>(kept + 1, 1.0),
                                                          posterior);
      double sum = 0;
      for (double v : posterior) sum += v;
      if (!(sum > 0)) return;
      for (size_t k = 1; k <= kept; ++k) rec.setFormat(sample, "AF", "%.3g", posterior[k] / sum);
    };
    fractions(tumorRows, nTumor, tumorName);
    if (tumorNormal) fractions(normalRows, nNormal, normalName);
    // Panel of normals: a record starting at the site.
    for (auto& pc : ponSites) {
      found.clear();
      pc->fetch(Locus(p), Locus(p) + 1, found);
      bool at = false;
      // Only an event that starts exactly at p counts; one that merely spans the position does
      // not. A hit in one panel is enough.
      for (const VCFCache::Event* ev : found)
        if (ev->start == p) at = true;
      if (at) {
        rec.setInfoFlag("PON", true);
        break;
      }
    }
    // Population allele frequencies.
    std::vector<double> popaf(nAlt, tumorNormal ? s.defaultAfTumorNormal : s.defaultAfTumorOnly);
    if (germlineSites) {
      found.clear();
      germlineSites->fetch(Locus(p), Locus(p) + 1, found);
      for (const VCFCache::Event* ev : found) {
        if (!(ev->first() <= uint32_t(p) && uint32_t(p) < ev->last())) continue;
        std::string afText;
        bool hasAf = false;
        VCFFieldIterator fi;
        // Testing the key length first keeps longer keys that begin with AF from matching. A
        // record without AF is skipped before the list lengths are compared, so it cannot raise
        // the error below.
        for (fi.init(ev, -1); fi.index >= 0; fi.next())
          if (fi.keyLength == 2 && !strncmp(fi.key, "AF", 2)) {
            hasAf = true;
            if (fi.value) afText.assign(fi.value, size_t(fi.valueLength));
            break;
          }
        if (!hasAf) continue;
        std::vector<std::string> altList, afList;
        auto split = [](const std::string& s, std::vector<std::string>& out) {
          size_t from = 0;
          for (;;) {
            const size_t c = s.find(',', from);
            out.push_back(s.substr(from, c == std::string::npos ? std::string::npos : c - from));
            if (c == std::string::npos) break;
            from = c + 1;
          }
        };
        split(ev->column(VCFCache::Event::kAlt), altList);
        split(afText, afList);
        size_t pairs = altList.size();
        if (altList.size() != afList.size()) {
          if (!s.unevenAfListPairs) {
            char msg[1024];
            snprintf(msg, sizeof msg,
                     "%s: for variant at %s@%d in germline vcf %s, the size of AF doesn't match that of ALT\n",
                     engine.algo->name.c_str(), engine.ctx->shard.contig, ev->start + 1, s.germlineVcf.c_str());
            throw RuntimeError(msg);
          }
          pairs = std::min(altList.size(), afList.size());  // the walk stops at the last pair
        }
        const std::string_view gref(ev->column(VCFCache::Event::kRef));
        // ALT and AF are paired by index, so a symbolic allele is stepped over without shifting
        // the pairs after it. If several entries match an allele, the last one read sets its
        // frequency.
        for (size_t i = 0; i < pairs; ++i) {
          if (!altList[i].empty() && altList[i][0] == '<') continue;
          // A missing value (".") is no frequency: the site keeps the default.
          char* stop = nullptr;
          const double af = strtod(afList[i].c_str(), &stop);
          if (stop == afList[i].c_str()) continue;
          for (size_t k = 0; k < nAlt; ++k) {
            if (alts[k].length <= 0) continue;
            if (DIdororediru2::germlineAlleleMatch(gref, altList[i], std::string_view(siteRef.bases, size_t(siteRef.length)),
                                    std::string_view(alts[k].bases, size_t(alts[k].length))))
              popaf[k] = af;
          }
        }
      }
    }
    // The default frequencies appear as 6 (1e-6, tumor with normal) and 7.3 (5e-8, tumor only).
    for (size_t k = 0; k < nAlt; ++k)
      if (alts[k].length > 0) rec.setInfo("POPAF", "%.3g", -std::log10(popaf[k]));
    // The reads used at the site.
    for (size_t r = 0; r < n; ++r) {
      if ((status[r] & (CLIP_OVERLAP_SITE | CLIP_KEPT)) == (CLIP_OVERLAP_SITE | CLIP_KEPT))
        status[r] |= CLIP_ANNOTATED;
      else
        al.readLikelihoods[r * A] = std::numeric_limits<double>::quiet_NaN();
    }
    annotateSite(p, siteRef, clips, alts, rec);
    if (phaser) phaser->add(alts, al.alleleHaplotypes);
  }
  if (regionRecords.empty()) return;
  if (phaser) {
    if (tumorIndex >= 0) phaser->phase(tumorName.c_str());
    if (normalIndex >= 0) phaser->phase(normalName.c_str());
  }
  for (VariantContext& rec : regionRecords) {
    rec.setInfo("ECNT", "%zu", regionRecords.size());
    // rec.end is exclusive, so this is the reference base right after the record, or 0 when it
    // falls outside the loaded window.
    const char base = rec.end >= refStart && rec.end < refEnd ? refBases[rec.end - refStart] : 0;
    engine.writeSite(rec, base);
  }
  regionRecords.clear();
}

// Expects the likelihoods of the current site in al, and alts with the dropped alleles still in
// place, since the row stride is taken from its size.
void SomaticSiteCaller::annotateSite(int32_t p, const Allele& ref, const std::vector<ReadClip>& clips,
                                     const std::vector<Allele>& alts, VariantContext& rec) {
  const size_t n = clips.size(), A = alts.size() + 1;
  readAllele.assign(n, -1);
  readOffset.assign(n, somatic::kNoOffset);
  alleleCount.assign(A, 0);
  for (size_t r = 0; r < n; ++r) {
    const double* row = &al.readLikelihoods[r * A];
    const Read& read = *clips[r].read;
    // Reads without a usable mapping quality (0, or 255 for unknown) get no allele and no offset.
    if (std::isnan(row[0]) || read.mapq == 0 || read.mapq == 255) continue;
    const int a = somatic::attributedAllele(row, alts);
    if (a < 0) continue;
    readAllele[r] = a;
    ++alleleCount[size_t(a)];
    Read::Alignment w;
    read.beginAlignment(w, Locus(p), Locus(p) + 1, Read::SNP | Read::DEL);
    while (read.nextAlignment(w)) {
      if (w.sloc > Locus(p)) break;
      if (w.eloc <= Locus(p)) continue;
      // In an aligned block the offset is the read index of the base at p: sloc 100, soff 10 and p
      // = 105 give 15. Over a deletion the block's read offset is negated, so 20 becomes -20.
      readOffset[r] = w.type == Read::DEL ? -w.soff : w.soff + int32_t(Locus(p) - w.sloc);
      break;
    }
  }
  SomaticAnnotationContext c(readAllele, alleleCount, readOffset);
  engine.prepareContext(c, p, ref, alts, nullptr, nullptr, &clips, al.readLikelihoods.data(), rec.qual);
  c.tumorSample = s.tumorIndex;
  c.normalSample = s.normalIndex;
  // One (uncalled) genotype per output column: the standard annotators that
  // walk the samples (SOR) see every column.
  if (s.sampleColumns && engine.samples) c.genotypes.assign(engine.samples->size(), {});
  for (const Annotator* a : *engine.annotators) a->annotate(rec, c);
}

// A window of 120 bases allows ceil(2.4) = 3 errors, a limit of -12; with maxErrorPerRead at 2 the
// limit is -8. One haplotype reaching it suffices, and with H = 0 nothing fits unless the filter
// is off.
bool SomaticSiteCaller::modelFits(const double* row, size_t H, int len, double maxErrorPerRead) {
  if (maxErrorPerRead < 0) return true;
  const double limit = std::min(std::ceil(double(len) * 0.02), maxErrorPerRead) * -4.0;
  for (size_t h = 0; h < H; ++h)
    if (row[h] >= limit) return true;
  return false;
}
