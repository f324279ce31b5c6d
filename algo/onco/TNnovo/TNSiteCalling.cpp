// Region calling of Tolvane's small-variant detector (see the header).
#include "algo/onco/TNnovo/TNSiteCalling.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "algo/annotator/Annotator.h"
#include "algo/onco/ContaminationDownsample.h"
#include "algo/onco/TNnovo/TNAnnotation.h"
#include "readdata/read.h"

namespace tnnovo {

namespace {

// Calls the small variants of one region. callRegion selects haplotypes, then hands each locus in
// order to callSite, which computes read-allele likelihoods, sorts reads into two classes, tests
// each ALT and appends one record and one SiteCall per passing ALT. Likelihoods, statistics and
// both lists are members that are refilled as the work goes on. Phasing runs after the last locus
// and before completeRegion, because the phaser refers to records by their position in the list
// and completion drops records and empties it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool passes(const SiteCallingSetup& s, const TNInfo& info, int k) {
  // Given alleles are reported whatever their scores.
  if (s.hasGiven) return true;
  const auto& P = *s.param;
  // normalLODs has the reference in slot 0, so ALT k is at k + 1, while tumorLODs starts with the
  // first ALT. These are the entry limits; the final ones only add filters later.
  return info.tumorLODs[size_t(k)] >= double(P.min_init_tumor_lod) &&
         (!s.hasNormal() || info.normalLODs[size_t(k) + 1] >= P.min_init_normal_lod);
}

}  // namespace

void TNSiteCaller::callRegion(const SiteCallingSetup& setup, RegionInput& in,
                              const std::function<void(VariantContext&)>& write) {
  const std::vector<ReadClip>& clips = *in.clips;
  const size_t n = clips.size();
  tumor.assign(n, 0);
  for (size_t r = 0; r < n; ++r) tumor[r] = AnnotationContext::sampleOf(*clips[r].read) == setup.tumorSample;
  // 1. Scratch for the rebuilt alleles of the region.
  static const VarMap kNoGiven;
  al.resetBuffer(AlleleLikelihoods::bufferSize(*in.events, kNoGiven, int32_t(in.start), int32_t(in.end)));
  // 2, 3. Haplotype selection, the phaser, the marks.
  selected.assign(in.haplotypes, 0);
  selectHaplotypes(n, in.haplotypes, in.M, selected, setup.param->prune_factor);
  std::unique_ptr<BuggyTNPhaser> phaser;
  // The phaser keeps the addresses of records and selected. Both are members, so they outlive it
  // and may grow while it is in use.
  if (setup.param->phasing) phaser = std::make_unique<BuggyTNPhaser>(in.haplotypes, &records, &selected);
  marks.assign(in.haplotypes, 0);
  // The phaser takes the list size as a record's number, so the region has to start from an empty
  // list.
  records.clear();
  calls.clear();
  // 4. The loci.
  for (auto it = in.events->lower_bound(int32_t(in.start)); it != in.events->end() && it->first < int32_t(in.end);
       ++it)
    callSite(setup, in, Locus(it->first), it->second, phaser.get());
  // 5. Phasing.
  if (phaser) {
    if (!records.empty()) {
      // The groups are worked out again for each sample from the same stored calls, and phaseSpan
      // adds up over both passes.
      phaser->phase(setup.tumorName);
      if (setup.hasNormal()) phaser->phase(setup.normalName);
    }
    in.phaseSpan = phaser->phaseSpan;
  }
  // 6. Completion.
  FilterSetup fs;
  fs.param = setup.param;
  fs.syn = setup.syn;
  fs.hasNormal = setup.hasNormal();
  fs.hasGiven = setup.hasGiven;
  completeRegion(fs, records, calls, write);
}

void TNSiteCaller::callSite(const SiteCallingSetup& setup, RegionInput& in, Locus L, std::vector<VarEntry>& events,
                            BuggyTNPhaser* phaser) {
  const VAzuvuvivozaNovoBase::Param& P = *setup.param;
  const std::vector<ReadClip>& clips = *in.clips;
  std::vector<uint32_t>& status = *in.status;
  const bool dbg = in.debug & 0x100;
  const int syn = P.syn_mode_word;
  // L must not lie before refStart, as the difference is used as an offset into refBases.
  const char* ref = in.refBases->data() + (L - in.refStart);
  // 1. Alleles and read-allele likelihoods.
  AlleleLikelihoods::Input ai;
  ai.position = int32_t(L);
  ai.clips = &clips;
  ai.H = in.haplotypes;
  ai.entries = &events;
  ai.ref = ref;
  ai.M = in.M;
  ai.independentMates = true;
  ai.debug = in.debug;
  ai.tumorSample = setup.tumorSample;
  ai.span = true;
  ai.givenOnly = setup.hasGiven;
  ai.mates = P.keep_overlap ? in.mates : nullptr;
  // With given alleles the site goes on even when compute returns false, as they are reported
  // regardless; only a site without ALTs ends here.
  if (!al.compute(ai, status, marks) && !setup.hasGiven) return;
  const int nAlt = int(al.siteAlleles.size());
  if (nAlt == 0) return;
  if (dbg) {
    fprintf(stderr, "Events at loc %d\n[%.*s*", int(L) + 1, int(al.refLen), ref);
    for (const Allele& a : al.siteAlleles) fprintf(stderr, ", %.*s", int(a.length), a.bases);
    fprintf(stderr, "]\n");
  }
  // 2. Contamination downsampling.
  onco::DownsampleSettings ds;
  ds.tumorFraction = P.tumor_contamination_frac;
  ds.normalFraction = P.normal_contamination_frac;
  ds.mode = P.contamination_downsample_mode;
  ds.tumorSample = setup.tumorSample;
  ds.normalSample = setup.normalSample;
  ds.tumorName = setup.tumorName;
  ds.normalName = setup.normalName;
  // A row has nAlt + 1 cells, one for the reference. This must come before the read classes, which
  // are built from the CLIP_PASS_DOWNSAMPLE flag.
  onco::applyContaminationDownsample(ds, clips, al.alleleOrder, in.debug, status, al.readLikelihoods, nAlt + 1);
  // 3. Read classes.
  SiteReads site;
  site.clips = &clips;
  site.tumor = &tumor;
  site.L = al.readLikelihoods.data();
  site.nAlt = nAlt;
  site.hasNormal = setup.hasNormal();
  site.tlodMinAf = P.tlod_min_af;
  site.nlodMinAf = P.nlod_min_af;
  const size_t n = clips.size();
  // In syn modes the LOWMQ class takes in every read that passed downsampling and the main class
  // just those with enough mapping quality. Otherwise a read's class depends on how overlapping
  // mates are handled.
  if (syn >= 1) {
    for (size_t r = 0; r < n; ++r)
      if (status[r] & CLIP_PASS_DOWNSAMPLE) {
        status[r] |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
        if (clips[r].read->mapq >= P.min_map_qual) status[r] |= CLIP_ALLELE_PASS_OVERLAP;
      }
  } else if (P.keep_overlap) {
    for (size_t r = 0; r < n; ++r)
      if (status[r] & CLIP_PASS_DOWNSAMPLE) status[r] |= CLIP_ALLELE_PASS_OVERLAP;
  } else {
    removeOverlap(site, L, *in.mates, status, in.debug);
  }
  // 4. Statistics of both classes.
  info64.resize(nAlt);
  info16.resize(nAlt);
  if (dbg) fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n");
  computeTNInfo(site, status, CLIP_ALLELE_PASS_OVERLAP, info64, false, in.debug);
  if (dbg) fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
  // info16 is filled in all modes but read only when syn is at least 1.
  computeTNInfo(site, status, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, info16, false, in.debug);
  // 5. The normal threshold.
  bool germlineRisk = false;
  // Without a normal T keeps this value and nlodMargin becomes a huge negative number; neither the
  // germline_risk test nor callQuality looks at it then.
  double T = std::numeric_limits<double>::max();
  if (setup.hasNormal()) {
    germlineRisk = isGermlineAtRisk(setup.dbsnp, setup.cosmic, L, in.debug);
    // A site that isGermlineAtRisk reports has its own limit for the normal. The same flag later
    // picks the column in classThresholds.
    T = germlineRisk ? double(P.min_dbsnp_normal_lod) : P.min_normal_lod;
    if (dbg) fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", T);
  }
  // 6. Passing alleles.
  int numPass = 0, callIdx = -1;
  for (int k = 0; k < nAlt; ++k) {
    if (passes(setup, info64, k)) {
      ++numPass;
      callIdx = k;
    } else {
      // Length 0 marks an ALT as dropped without moving the others, so k still indexes the
      // statistics and the haplotype lists.
      al.siteAlleles[size_t(k)].length = 0;
    }
  }
  if (dbg) fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, callIdx);
  if (numPass == 0) return;
  // 7. Triallelic recomputation.
  if (numPass > 1) {
    info64.resize(nAlt);
    info16.resize(nAlt);
    if (dbg) fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP at triallelic sites:\n");
    computeTNInfo(site, status, CLIP_ALLELE_PASS_OVERLAP, info64, true, in.debug);
    if (dbg) fprintf(stderr, "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ at triallelic sites:\n");
    computeTNInfo(site, status, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, info16, true, in.debug);
    // If two ALTs passed at first and one is left, multi is false below and the record gets no
    // triallelic_site. If none is left, all lengths are 0 and the record loop adds nothing.
    numPass = 0;
    callIdx = -1;
    for (int k = 0; k < nAlt; ++k) {
      if (al.siteAlleles[size_t(k)].length == 0) continue;
      if (passes(setup, info64, k)) {
        ++numPass;
        callIdx = k;
      } else {
        al.siteAlleles[size_t(k)].length = 0;
      }
    }
    if (dbg) fprintf(stderr, "Recalc at triallelic sites, numPass %d call_alt_idx %d\n", numPass, callIdx);
  }
  // 8. Diagnostics.
  if (dbg) {
    fprintf(stderr, "recover filtered reads\n");
    for (size_t r = 0; r < n; ++r)
      if ((status[r] & CLIP_COVERS_SITE) && !(status[r] & CLIP_PASS_BASE_FILTER)) printWindow(clips[r], tumor[r]);
  }
  // 9. One record per passing allele.
  lengths.resize(size_t(nAlt));
  // The lengths are saved because the annotation step overwrites them for each record; later
  // rounds tell passing from dropped ALTs by this copy.
  for (int k = 0; k < nAlt; ++k) lengths[size_t(k)] = al.siteAlleles[size_t(k)].length;
  const bool multi = numPass > 1;
  const std::string siteRef(ref, size_t(al.refLen));
  for (int k = 0; k < nAlt; ++k) {
    if (lengths[size_t(k)] == 0 || !passes(setup, info64, k)) continue;
    // An ALT with neither reference nor ALT reads in the main class gives no record unless it was
    // given.
    if (info64.refCounts[size_t(k)] + info64.altCounts[size_t(k)] == 0 && !setup.hasGiven) continue;
    // For arrays that hold the reference at index 0, such as normalLODs and alleleHaplotypes; the
    // others take k.
    const int a = k + 1;
    // Slots used below: 0 and 6 are the tumor's ALTHC and DPHC, 4 and 8 the same for the normal,
    // and 2 over 7 the normal's ALT fraction.
    HcCounts K{}, K2{};
    if (dbg) fprintf(stderr, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n");
    calcAltRefCnt(site, status, CLIP_ALLELE_PASS_OVERLAP, info64.besti, info64.bestj, k, K, in.debug, multi,
                  P.hc_sig_factor);
    if (syn >= 1) {
      if (dbg) fprintf(stderr, "calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n");
      // besti and bestj come from info64 here too, so both classes are counted on the same choice.
      calcAltRefCnt(site, status, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, info64.besti, info64.bestj, k, K2, in.debug, multi,
                    P.hc_sig_factor);
    }
    // Both lists grow together to keep their indexes paired. The references are taken after the
    // growth, which may move earlier entries, and hold for this round only.
    records.emplace_back();
    calls.emplace_back();
    VariantContext& rec = records.back();
    SiteCall& call = calls.back();
    rec.chrom = in.contig;
    rec.pos = uint32_t(L);
    const Allele& alt = al.siteAlleles[size_t(k)];
    // The number of trailing bases to cut from both alleles. At a site with refLen 3, an ALT of
    // length 3 with pad 2 becomes a change of one base to one base.
    const int pad = int(alt.flags);
    rec.ref = Allele(ref, al.refLen - pad);
    rec.alts.assign(1, Allele(alt.bases, lengths[size_t(k)] - pad));
    // One past the last reference base of the trimmed REF.
    rec.end = uint32_t(L) + uint32_t(rec.ref.length);
    if (P.ann_entropy) {
      rec.setFormat(setup.tumorName, "HENTROPY", "%0.3f", in.tumorEntropy);
      if (setup.hasNormal()) rec.setFormat(setup.normalName, "HENTROPY", "%0.3f", in.normalEntropy);
    }
    call.tlod = info64.tumorLODs[size_t(k)];
    call.nlod = info64.normalLODs[size_t(a)];
    call.nlodMargin = call.nlod - T;
    // This entry also tells the phaser below which calls are germline, so it has to be set before
    // the record is handed over.
    if (setup.hasNormal() && call.nlod < T) call.filters.insert("germline_risk");
    if (multi) {
      // Stored twice because completeRegion clears the call's own filters in modes 2 and up, while
      // the record's survive.
      call.filters.insert("triallelic_site");
      rec.filters.insert("triallelic_site");
    }
    rec.setFormat(setup.tumorName, "GT", "%s", "0/1");
    rec.setInfoInt("HCNT", int(al.alleleHaplotypes[size_t(a)].size()));
    rec.setInfoFloat("NLOD", call.nlod);
    call.nlodf = info64.normalLODFs[size_t(k)];
    rec.setInfoFloat("NLODF", call.nlodf);
    rec.setInfoFloat("TLOD", call.tlod);
    if (syn >= 1) {
      call.tlodLowmq = info16.tumorLODs[size_t(k)];
      call.nlodLowmq = info16.normalLODs[size_t(a)];
      call.nlodfLowmq = info16.normalLODFs[size_t(k)];
      rec.setInfoFloat("TLODLOWMQ", call.tlodLowmq);
      rec.setInfoFloat("NLODLOWMQ", call.nlodLowmq);
      rec.setInfoFloat("NLODFLOWMQ", call.nlodfLowmq);
    }
    call.af = info64.allelicFraction[size_t(k)];
    // Where tumor_afdp is 0 the depth falls back to the reference and ALT reads of this ALT.
    call.tumorDepth = info64.tumor_afdp ? info64.tumor_afdp
                                        : info64.refCounts[size_t(k)] + info64.altCounts[size_t(k)];
    call.tumorAltHc = K[0];
    rec.setFormat(setup.tumorName, "ALTHC", "%d", K[0]);
    rec.setFormat(setup.tumorName, "DPHC", "%d", K[6]);
    if (syn >= 1) {
      call.afLowmq = info16.allelicFraction[size_t(k)];
      call.tumorDepthLowmq = info16.tumor_afdp ? info16.tumor_afdp
                                               : info16.refCounts[size_t(k)] + info16.altCounts[size_t(k)];
      call.tumorAltHcLowmq = K2[0];
      rec.setFormat(setup.tumorName, "AFLOWMQ", "%0.3f", call.afLowmq);
      rec.setFormat(setup.tumorName, "AFDPLOWMQ", "%d", call.tumorDepthLowmq);
      rec.setFormat(setup.tumorName, "ALTHCLOWMQ", "%d", K2[0]);
      rec.setFormat(setup.tumorName, "DPHCLOWMQ", "%d", K2[6]);
    }
    // 12. The annotation reads.
    const Locus span = Locus(al.refLen);
    for (size_t r = 0; r < n; ++r) {
      // The flag may be left from the previous ALT or locus and would let a read through that the
      // tests below reject.
      status[r] &= ~uint32_t(CLIP_ANNOTATE);
      const uint32_t s = status[r];
      if (!(s & CLIP_COVERS_SITE)) continue;
      // Not fitting the haplotype rules out only reads that passed the base filter; those that
      // failed it are still annotated.
      if ((s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_FITS_HAPLOTYPE)) continue;
      const Read& read = *clips[r].read;
      // The unclipped read must overlap the REF span. With L = 100 and refLen 1, an unclipped end
      // of 100 is too short and 101 is enough.
      if (read.getUnclippedEnd() > L && read.getUnclippedStart() < L + span) status[r] |= CLIP_ANNOTATE;
    }
    // 13. Normal values.
    call.normalAf = K[7] < 1 ? 0.0 : double(K[2]) / K[7];
    if (setup.hasNormal()) {
      call.germlineAtRisk = germlineRisk;
      rec.setFormat(setup.normalName, "GT", "%s", "0/0");
      rec.setFormat(setup.normalName, "ALTHC", "%d", K[4]);
      rec.setFormat(setup.normalName, "DPHC", "%d", K[8]);
      call.normalDepth = K[7];
      call.normalAltHc = K[4];
      if (syn >= 1) {
        call.normalAfLowmq = K2[7] < 1 ? 0.0 : double(K2[2]) / K2[7];
        call.normalDepthLowmq = K2[7];
        call.normalAltHcLowmq = K2[4];
        rec.setFormat(setup.normalName, "AFLOWMQ", "%0.3f", call.normalAfLowmq);
        rec.setFormat(setup.normalName, "AFDPLOWMQ", "%d", K2[7]);
        rec.setFormat(setup.normalName, "ALTHCLOWMQ", "%d", K2[4]);
        rec.setFormat(setup.normalName, "DPHCLOWMQ", "%d", K2[8]);
      }
      call.normalAltCount = K[2];
    }
    // 14. Annotation: the rows of the other reads are marked missing and
    // only this record's ALT is visible.
    const size_t A = size_t(nAlt) + 1;
    // NaN in the first cell stands for the whole row, the same mark selectHaplotypes skips in M.
    for (size_t r = 0; r < n; ++r)
      if (!(status[r] & CLIP_ANNOTATE)) al.readLikelihoods[r * A] = kNaN;
    // The lengths stay like this until the phaser has taken the call, so add finds exactly one ALT
    // and accepts germline calls as well.
    for (int j = 0; j < nAlt; ++j) al.siteAlleles[size_t(j)].length = j == k ? lengths[size_t(j)] : 0;
    if (setup.annotators && !setup.annotators->empty()) {
      AnnotationContextTNnovo ctx;
      ctx.contig = in.contig.c_str();
      ctx.pos = int(L);
      ctx.ref = &rec.ref;
      ctx.alts = &al.siteAlleles;
      // The quality is not known yet; siteFilters sets it after the annotators have run.
      ctx.qual = kNaN;
      ctx.readClips = &clips;
      ctx.readAlleleLL = al.readLikelihoods.data();
      ctx.refStart = unsigned(in.refStart);
      ctx.refEnd = unsigned(in.refEnd);
      ctx.refBases = in.refBases;
      ctx.samples = setup.samples;
      ctx.columnToSample = setup.columnToSample;
      ctx.sampleToColumn = setup.sampleToColumn;
      ctx.header = setup.header;
      ctx.clipstatus = &status;
      ctx.mask = CLIP_ANNOTATE;
      ctx.besti = info64.besti;
      ctx.bestj = info64.bestj;
      ctx.called = k;
      ctx.tumorSample = setup.tumorSample;
      ctx.normalSample = setup.normalSample;
      ctx.debugPositions = ctx.debugQss = ctx.debugDepth = dbg;
      for (const Annotator* an : *setup.annotators) an->annotate(rec, ctx);
      // The annotators leave these values in the context, and siteFilters needs them for the
      // normal and repeat filters. Without annotators the repeat unit stays empty and
      // str_contraction cannot fire.
      call.normalAltQss = ctx.normalAltQss;
      call.repeatUnit = ctx.repeatUnit;
      call.refRepeats = ctx.refRepeats;
      call.altRepeats = ctx.altRepeats;
    }
    // 15. Filters, dbSNP identifier, quality.
    FilterSetup fs;
    fs.param = setup.param;
    fs.syn = setup.syn;
    fs.hasNormal = setup.hasNormal();
    fs.hasGiven = setup.hasGiven;
    // siteRef and this ALT are untrimmed, both over the site's full REF span, as the dbSNP
    // comparison needs; the panel of normals is compared with the trimmed alleles in rec.
    siteFilters(fs, rec, call, L, siteRef, std::string(alt.bases, size_t(lengths[size_t(k)])), setup.dbsnp,
                setup.pon);
    // 16. Phasing.
    if (phaser) phaser->add(al.siteAlleles, al.alleleHaplotypes, call.filters.count("germline_risk") != 0);
  }
}

}  // namespace tnnovo
