// VAzuvuvivoza site calling: per position the per-allele likelihoods,
// contamination downsampling, overlapping-pair resolution, tumor allele
// fractions, TLOD and NLOD, the called allele, the record with its strand
// bias values and sample columns, the annotators and the site filters; per
// region phasing, ECNT, MIN_ED/MAX_ED, the region filters and FILTER.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "algo/annotator/phaser/Phaser.h"
#include "algo/onco/VAzuvuvivoza/AnnotationContextTNnovo.h"
#include "algo/onco/VAzuvuvivoza/RegionCalc.h"
#include "algo/onco/VAzuvuvivoza/SiteScores.h"
#include "algo/onco/VAzuvuvivoza/VAzuvuvivoza.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/vcf/vcfcache.h"

namespace {

constexpr uint32_t kCounted = 0x40;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

int sampleOf(const Read& r) { return r.rg ? r.rg->sampleIndex : -1; }

}  // namespace

namespace vazu {

// Finds the best and second-best column, where a later allele must win by more than margin, so
// near ties go to the lower index. The row -1, -1, -3 gives best 0 and second 1. With a single
// column second stays -1.
void bestTwo(const double* row, size_t A, double margin, int& best, int& second) {
  best = 0;
  second = -1;
  for (size_t a = 1; a < A; ++a) {
    if (row[a] > row[best] + margin) {
      second = best;
      best = int(a);
    } else if (second < 0 || row[a] > row[second] + margin) {
      second = int(a);
    }
  }
}

// Names the allele a read supports, or -1 when its best two values lie within 0.2. The row -4, -1,
// -1.5 gives 1, while -4, -1, -1.1 gives -1. A NaN reference value also ends in -1, as the
// comparison with NaN is false.
int informativeAllele(const double* row, size_t A) {
  if (A < 2) return -1;
  int best, second;
  bestTwo(row, A, 0.000001, best, second);
  return second >= 0 && row[best] - row[second] > 0.2 ? best : -1;
}

}  // namespace vazu

void VAzuvuvivoza::Engine::call_region_removeOverlap(int32_t p, const std::vector<ReadClip>& clips, int debug,
                                                     std::vector<int>& mate, std::vector<uint32_t>& st,
                                                     const std::vector<double>& L, size_t A) const {
  vazu::removeOverlap(p, clips, mate, st, L, A, tumorIndex, normalIndex, debug);
}

// True when a dbSNP event starts at p and no COSMIC event does; callSites then uses the dbSNP
// threshold for the normal LOD. Alleles are not compared. The test on start drops fetched events
// that begin elsewhere, and found is a shared scratch list, so it is cleared before each fetch.
bool VAzuvuvivoza::Engine::germlineAtRisk(int32_t p, int debug) {
  auto at = [&](VCFCache& c) {
    found.clear();
    c.fetch(Locus(p), Locus(p) + 1, found);
    for (const VCFCache::Event* e : found)
      if (e->start == p) return true;
    return false;
  };
  const bool inDbsnp = dbsnp && at(*dbsnp);
  bool inCosmic = false;
  for (auto& c : cosmic)
    if (at(*c)) inCosmic = true;
  const bool risk = inDbsnp && !inCosmic;
  if (debug & 0x100)
    fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
            risk ? 't' : 'f');
  return risk;
}

bool VAzuvuvivoza::Engine::inPanel(int32_t p) {
  for (auto& c : pon) {
    found.clear();
    c->fetch(Locus(p), Locus(p) + 1, found);
    for (const VCFCache::Event* e : found)
      if (e->start == p) return true;
  }
  return false;
}

// Takes ID and the DB flag from the first dbSNP event at p whose REF equals ref and whose ALT list
// contains alt; later matches are ignored. Leaving the loop at the first start beyond p relies on
// the events coming in order of start.
void VAzuvuvivoza::Engine::annotateDbsnp(int32_t p, VariantContext& rec, const std::string& ref,
                                         const std::string& alt) {
  if (!dbsnp) return;
  found.clear();
  dbsnp->fetch(Locus(p), Locus(p) + 1, found);
  for (const VCFCache::Event* e : found) {
    if (e->start > p) break;
    if (e->start < p) continue;
    const char* r = e->column(VCFCache::Event::kRef);
    // Columns run on to the next tab instead of ending in a null, so the length is compared first;
    // otherwise ref A would also match a column that reads AT.
    if (strcspn(r, "\t") != ref.size() || strncmp(r, ref.data(), ref.size()) != 0) continue;
    const char* a = e->column(VCFCache::Event::kAlt);
    const size_t n = strcspn(a, "\t");
    std::string alts(a, n);
    size_t from = 0;
    bool match = false;
    for (;;) {
      const size_t c = alts.find(',', from);
      std::string one = alts.substr(from, c == std::string::npos ? std::string::npos : c - from);
      // A symbolic allele in angle brackets is encoded first, so that it is compared in the form
      // Allele uses.
      if (one.size() > 2 && one.front() == '<' && one.back() == '>') {
        one = Allele::encodeSymbolic(one.c_str(), int(one.size()));
      }
      if (one == alt) match = true;
      if (match || c == std::string::npos) break;
      from = c + 1;
    }
    if (!match) continue;
    const char* id = e->column(VCFCache::Event::kId);
    rec.id.assign(id, strcspn(id, "\t"));
    rec.setInfoFlag("DB", true);
    return;
  }
}

// Works in two passes. The first goes through the map positions inside K and builds one record and
// one SiteSide for each site with a passing allele. The second adds the values that need the whole
// region, such as ECNT and the region filters, and writes the records. Clip status, likelihoods
// and marks are members reused from site to site.
void VAzuvuvivoza::Engine::callSites(RegionTask* t, Scores& sc, VarMap& map, int32_t& phaseSpan) {
  const std::vector<ReadClip>& clips = sc.clips;
  const size_t n = clips.size(), H = sc.haps.size();
  const std::vector<double>& M = sc.M;
  const Interval& K = t->K;
  const int debug = debugLevel(K.start, K.end);
  const bool hasNormal = !vz()->normalSample.empty();
  const std::string& tumorName = vz()->tumorSample;
  const std::string& normalName = vz()->normalSample;
  const onco::StrandBiasPowerTable& sbTable = vz()->strandBias;

  al.resetBuffer(AlleleLikelihoods::bufferSize(map, t->given, int32_t(K.start), int32_t(K.end)));
  int refHap = -1;
  for (size_t h = 0; h < H; ++h)
    if (sc.haps[h].flags != 0) {
      refHap = int(h);
      break;
    }
  std::vector<VariantContext> records;
  std::vector<vazu::SiteSide> sides;
  std::vector<std::string> refTexts;
  // A map position gives at most one record, so this reserve covers the whole loop. records and
  // sides grow together and share one index, which the second pass relies on.
  records.reserve(map.size());
  std::unique_ptr<BuggyPhaser> phaser;
  if (P.phasing) phaser = std::make_unique<BuggyPhaser>(int(H), refHap, &records, 2, false);
  vazu::clipStatus(clips, M, H, P.max_error_per_read, status);
  marks.assign(H, 0);
  std::vector<int>& mate = sc.mateIndex;
  // Adds -1 for clips that have no entry yet; entries set in prepareClips are kept.
  mate.resize(n, -1);
  vazu::SiteScores scores;

  for (auto it = map.lower_bound(int32_t(K.start)); it != map.end() && it->first < int32_t(K.end); ++it) {
    const int32_t p = it->first;
    if (p < int32_t(refStart) || p >= int32_t(refEnd)) continue;
    const char* ref = refBases.data() + (Locus(p) - refStart);
    AlleleLikelihoods::Input in;
    in.position = p;
    in.clips = &clips;
    in.H = H;
    in.entries = &it->second;
    in.ref = ref;
    in.M = M.data();
    in.independentMates = true;
    in.debug = debug;
    in.tumorSample = tumorIndex;
    in.normalSample = normalIndex;
    in.dumpByClip = true;
    // These bits belong to a single site and would otherwise carry over from the previous one; the
    // rest of the status holds for the region.
    for (uint32_t& s : status) s &= ~uint32_t(CLIP_KEPT | CLIP_ANNOTATED | kCounted);
    if (!al.compute(in, status, marks)) continue;
    std::vector<Allele>& alts = al.siteAlleles;
    const size_t nAlt = alts.size(), A = nAlt + 1;
    std::vector<double>& L = al.readLikelihoods;
    // Downsampling and overlap resolution come before the scores, because both are given the
    // status words to change and scores.compute reads them.
    onco::applyContaminationDownsample(downsample, clips, al.alleleOrder, debug, status, L, int(A));
    call_region_removeOverlap(p, clips, debug, mate, status, L, A);
    auto counts = [&](size_t r) { return (status[r] & kCounted) != 0 && !std::isnan(L[r * A]); };
    auto isTumor = [&](size_t r) { return sampleOf(*clips[r].read) == tumorIndex; };
    scores.compute(L, A, clips, status, mate, tumorIndex, hasNormal, double(P.min_init_tumor_lod),
                   P.min_init_normal_lod, alts);
    const std::vector<double>& f = scores.f;
    const std::vector<double>& Gt = scores.Gt;
    const std::vector<double>& Gn = scores.Gn;
    if (debug & 0x100) {
      fprintf(stderr, "Calculated allelic fraction :");
      for (size_t a = 1; a < A; ++a) fprintf(stderr, "\t%.6f", f[a]);
      fprintf(stderr, "\nCalculated tumorGLs :");
      for (double v : Gt) fprintf(stderr, "\t%.6f", v);
      fprintf(stderr, "\nCalculated normalGLs :");
      for (double v : Gn) fprintf(stderr, "\t%.6f", v);
      fputc('\n', stderr);
    }
    double T = -std::numeric_limits<double>::max();
    if (hasNormal) {
      T = germlineAtRisk(p, debug) ? double(P.min_dbsnp_normal_lod) : P.min_normal_lod;
      if (debug & 0x100) fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", T);
    }
    const int k = scores.passing, c = scores.called;
    if (debug & 0x100) fprintf(stderr, "numPass %d call_alt_idx %d\n", k, c - 1);
    if (k == 0) continue;
    // The two differences run in opposite directions: TLOD favours the called allele in the tumor,
    // NLOD the reference in the normal. Normal values of -2 for the reference and -10 for the
    // allele give NLOD 8.
    const double TLOD = Gt[size_t(c)] - Gt[0], NLOD = Gn[0] - Gn[size_t(c)];
    records.emplace_back();
    sides.emplace_back();
    VariantContext& rec = records.back();
    vazu::SiteSide& side = sides.back();
    side.pos = p;
    const Allele& called = alts[size_t(c) - 1];
    // The called allele's flags hold the number of trailing bases to cut from both alleles. With a
    // site reference of 3 bases, a called allele of 3 and a pad of 2, the record shows one base
    // against one, a plain substitution.
    const int32_t pad = int32_t(called.flags);
    const int32_t refLen = std::max(1, al.refLen - pad);
    rec.chrom = ctx->shard.contig;
    rec.pos = uint32_t(p);
    rec.end = uint32_t(p + refLen);
    rec.ref = Allele(ref, refLen);
    rec.alts.push_back(Allele(called.bases, std::max(0, called.length - pad)));
    rec.qual = kNaN;
    if (hasNormal && NLOD < T) side.filters.insert("germline_risk");
    if (k != 1) side.filters.insert("triallelic_site");
    rec.setInfo("HCNT", "%zu", al.alleleHaplotypes[size_t(c)].size());
    if (hasNormal) rec.setInfo("NLOD", "%.2f", NLOD);
    rec.setInfo("TLOD", "%.2f", TLOD);
    if (k == 1 && filters.filterStrandBias) {
      const vazu::StrandBias sb = vazu::strandBias(L, A, clips, status, tumorIndex, c, f[size_t(c)], sbTable);
      const double* lod = sb.lod;
      const double* power = sb.power;
      if (debug) {
        for (int d = 0; d < 2; ++d)
          fprintf(stderr, "%s depth=%d\nref_cnt=%d alt_cnt=%d af=%f\n", d ? "tumorLOD_REV" : "tumorLOD_FWD",
                  sb.depth[d], sb.refCount[d], sb.altCount[d], sb.af[d]);
        fprintf(stderr, "AF=%.6f tumorSBpower_fwd=%.6f tumorSBpower_rev=%.6f\n", f[size_t(c)], power[0], power[1]);
      }
      rec.setInfo("TLOD_FWD", "%.2f", lod[0]);
      rec.setInfo("TLOD_REV", "%.2f", lod[1]);
      rec.setInfo("TUMOR_SB_POWER_FWD", "%.3f", power[0]);
      rec.setInfo("TUMOR_SB_POWER_REV", "%.3f", power[1]);
      if (vazu::strandArtifact(filters, power[0], lod[0], power[1], lod[1])) side.filters.insert("strand_artifact");
    }
    // The reads the annotators see.
    for (size_t r = 0; r < n; ++r) {
      // A clip that passed the base filter must also have passed the model filter, while one that
      // failed the base filter is still shown to the annotators. In either case it has to overlap
      // the site, and its read has to touch the record's reference span, half-open at both ends.
      const uint32_t s = status[r];
      const ReadClip& cl = clips[r];
      if ((s & CLIP_OVERLAP_SITE) && (!(s & CLIP_PASS_BASE_FILTER) || (s & CLIP_PASS_MODEL_FILTER)) &&
          cl.read->pos < Locus(p + refLen) && cl.read->end > Locus(p))
        status[r] |= CLIP_ANNOTATED;
    }
    auto readValues = [&](const char* prefix, size_t r) {
      vazu::clipLine(stderr, prefix, int(r), clips[r], normalIndex);
      for (size_t a = 0; a < A; ++a) fprintf(stderr, "\t%f", L[r * A + a]);
      fputc('\n', stderr);
    };
    if (debug & 0x100) {
      fprintf(stderr, "annotation read likelihoods per allele\n");
      for (int pass = 0; pass < 2; ++pass)
        for (size_t r = 0; r < n; ++r)
          if ((status[r] & CLIP_ANNOTATED) && isTumor(r) == (pass == 0)) readValues("ANN ", r);
    }
    // The genotypes are fixed texts, 0/1 for the tumor and 0/0 for the normal, and are not derived
    // from the reads.
    rec.setFormat(tumorName, "GT", "%s", "0/1");
    rec.setFormat(tumorName, "AF", "%0.3f", f[size_t(c)]);
    side.tumorAf = f[size_t(c)];
    if (hasNormal) {
      int nref = 0, nalt = 0;
      for (size_t r = 0; r < n; ++r) {
        // Whatever is not tumor counts as normal here. Reads that favour another alternate allele
        // enter neither count, so 18 reference and 2 called reads give 0.100; with no informative
        // read AF is not written.
        if (!counts(r) || isTumor(r)) continue;
        const int a = vazu::informativeAllele(&L[r * A], A);
        if (a == 0) {
          ++nref;
        } else if (a == c) {
          ++nalt;
          if (debug & 0x100) readValues("normalAlt ", r);
        }
      }
      rec.setFormat(normalName, "GT", "%s", "0/0");
      if (nref + nalt > 0) {
        side.normalAf = double(nalt) / (nref + nalt);
        rec.setFormat(normalName, "AF", "%0.3f", side.normalAf);
      }
      if (debug & 0x100) fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", nref, nalt, side.normalAf);
    }
    // The annotators: only the reported allele, only the annotated reads.
    for (size_t r = 0; r < n; ++r)
      if (!(status[r] & CLIP_ANNOTATED)) L[r * A] = kNaN;
    // The other alleles are blanked and not erased, because the annotators take alts->size() + 1
    // as the row width of L. This has to follow the last use of the full values above.
    for (size_t a = 0; a < nAlt; ++a)
      if (int(a) + 1 != c) alts[a].length = 0;
    {
      AnnotationContextTNnovo ac(status);
      prepareContext(ac, p, rec.ref, alts, nullptr, nullptr, &clips, L.data(), rec.qual);
      ac.tumorSample = tumorIndex;
      ac.normalSample = normalIndex;
      ac.siteRefAllele = Allele(ref, al.refLen);
      ac.eventAlt = called;
      ac.chosenAlt = c - 1;
      for (const Annotator* an : *annotators) an->annotate(rec, ac);
      side.normalAltQsum = ac.normalAltQualSum;
      side.normalAltCount = ac.normalAltDepth;
      std::copy(ac.readPositionStats, ac.readPositionStats + 4, side.readPos);
      side.unit = ac.repeatUnit;
      side.refCount = ac.repeatCounts[0];
      side.altCount = ac.repeatCounts[1];
      side.tandemRepeat = !ac.repeatUnit.empty();
    }
    // The panel is searched only when detectPon is off, since the && stops before inPanel
    // otherwise.
    vazu::siteFilters(filters, TLOD, !filters.detectPon && inPanel(p), side);
    annotateDbsnp(p, rec, std::string(rec.ref.bases, size_t(rec.ref.length)),
                  std::string(rec.alts[0].bases, size_t(rec.alts[0].length)));
    // Reached once per record, as the sites skipped above have already left the loop body, so the
    // phaser's entries stay in step with records.
    if (phaser) phaser->add(alts, al.alleleHaplotypes);
  }
  if (records.empty()) return;
  if (phaser) {
    if (tumorIndex >= 0) phaser->phase(tumorName.c_str());
    if (normalIndex >= 0) phaser->phase(normalName.c_str());
    phaseSpan += phaser->phaseSpan;
  }
  int32_t minEd = 0, maxEd = 0;
  // Needs the sides of all records, which is why nothing is written during the first pass.
  const bool distances = vazu::regionFilters(filters, sides, minEd, maxEd);
  for (size_t i = 0; i < records.size(); ++i) {
    VariantContext& rec = records[i];
    rec.setInfo("ECNT", "%zu", records.size());
    if (distances) {
      rec.setInfo("MIN_ED", "%d", minEd);
      rec.setInfo("MAX_ED", "%d", maxEd);
    } else {
      rec.setInfo("MIN_ED", "%s", ".");
      rec.setInfo("MAX_ED", "%s", ".");
    }
    rec.filters = sides[i].filters;
    if (rec.filters.empty()) rec.filters.insert("PASS");
    // rec.end is exclusive, so this is the reference base right after the record: a one-base
    // record at 500 has end 501 and gets the base at 501. Outside the loaded reference it is 0.
    const char base = rec.end >= refStart && rec.end < refEnd ? refBases[rec.end - refStart] : 0;
    writeSite(rec, base);
  }
}
