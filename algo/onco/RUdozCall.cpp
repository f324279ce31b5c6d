// RUdoz site calling: overlap resolution, site counts, per-allele
// statistics and filters, the choice of the written allele, and the
// call-statistics line and VCF record of a written allele.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "algo/onco/RUdozEngine.h"
#include "base/exception.h"
#include "readdata/iohandle.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"

namespace {

// A base passes when overlap resolution kept it and it is a real base rather than a deletion. The
// next three masks each add one demand to the one before, so a count under a later mask can't
// exceed a count under an earlier one.
constexpr uint32_t kNoOverlap = PILEUP_KEPT | PILEUP_BASE;
// PILEUP_GOOD_QUAL is set in buildPileups for a base quality of at least minBaseQual. Mapping
// quality isn't tested yet, so bases of reads with mapq 0 still pass.
constexpr uint32_t kQualFiltered = PILEUP_KEPT | PILEUP_GOOD_QUAL | PILEUP_BASE;
constexpr uint32_t kFinal = kQualFiltered | PILEUP_MAPPED;
// Adds the read-level test of isNoisyRead. The tumor figures that are finally written rest on this
// mask, the first estimates on kFinal.
constexpr uint32_t kT2 = kFinal | PILEUP_CLEAN_READ;
// The two strand masks leave out PILEUP_KEPT. A base that overlap resolution dropped in favor of
// its mate therefore still counts for its own strand.
constexpr uint32_t kPositive = PILEUP_FORWARD | PILEUP_GOOD_QUAL | PILEUP_MAPPED | PILEUP_CLEAN_READ | PILEUP_BASE;
constexpr uint32_t kNegative = PILEUP_REVERSE | PILEUP_GOOD_QUAL | PILEUP_MAPPED | PILEUP_CLEAN_READ | PILEUP_BASE;

const char kLetters[] = "ACGT";
// Entry b is the text for reason bit 1 << b. The order must match the enum below, and the loops
// that print reasons run over exactly 12 entries.
const char* const kReasonNames[] = {"fstar_tumor_lod",
                                    "nearby_gap_events",
                                    "possible_contamination",
                                    "germline_risk",
                                    "normal_lod",
                                    "alt_allele_in_normal",
                                    "clustered_read_position",
                                    "strand_artifact",
                                    "poor_mapping_region_mapq0",
                                    "poor_mapping_region_alternate_allele_mapq",
                                    "seen_in_panel_of_normals",
                                    "triallelic_site"};
enum : uint32_t {
  kFstar = 0x1, kGap = 0x2, kContam = 0x4, kGermline = 0x8, kNormalLod = 0x10, kAltInNormal = 0x20,
  kClustered = 0x40, kStrand = 0x80, kMapq0 = 0x100, kAltMapq = 0x200, kPon = 0x400, kTriallelic = 0x800,
};

// Requires every bit of the mask, not just one. A mask of 0 accepts all elements, which callSites
// uses to dump the unfiltered pileup.
inline bool has(uint32_t flags, uint32_t mask) { return (flags & mask) == mask; }

// Adds two probabilities given as log10 values. Taking the larger one out of the sum leaves a
// power of at most 1, so very negative inputs don't underflow to zero together. Example: -2 and -2
// give -2 + log10(2) = -1.699.
double log10Sum(double x, double y) {
  double hi = std::max(x, y), lo = std::min(x, y);
  return hi + std::log10(1 + std::pow(10.0, lo - hi));
}

int genotypeOf(int x, int y) {
  // The table is searched with the smaller allele index first, so (3, 1) and (1, 3) find the same
  // genotype.
  if (x > y) std::swap(x, y);
  for (int g = 0; g < onco::kGenotypes; ++g)
    if (onco::kGenotypeAlleles[g][0] == x && onco::kGenotypeAlleles[g][1] == y) return g;
  // A pair that isn't in the table falls back to genotype 0 instead of signaling an error.
  return 0;
}

// The AC count of a panel-of-normals record: the integer after the key AC
// (at the start of INFO or after ';') plus every further comma-separated
// integer before the next ';'.
int observedInNormals(const VCFCache::Event* ev) {
  if (!ev) return 0;
  const char* info = ev->column(VCFCache::Event::kInfo);
  const char* p = info;
  for (;;) {
    const char* hit = strstr(p, "AC=");
    if (!hit) return 0;
    // The key must start a field. Without this test a longer key that ends in AC, such as MAC=,
    // would be taken for it.
    if (hit == info || hit[-1] == ';') {
      p = hit + 3;
      break;
    }
    // Stepping one character past a rejected hit lets the search move on; restarting at the hit
    // would loop forever.
    p = hit + 1;
  }
  int total = 0;
  for (;;) {
    char* end;
    long v = strtol(p, &end, 10);
    // For "AC=3,2;AN=10" the first round adds 3 and stops at the comma, the second adds 2 and
    // stops at ';', giving 5.
    total += static_cast<int>(v);
    if (*end != ',') break;
    p = end + 1;
  }
  return total;
}

}  // namespace

// Leaves at most one element per read name with PILEUP_KEPT, so a fragment whose two mates cover
// the locus is counted once. Elements are flagged, not removed, because the strand masks still use
// the dropped ones. It works in pile order and stores indices, so the pile must not be reordered
// while it runs.
void RUdoz::Engine::resolveOverlaps(std::vector<PileupElement>& pile, int refIndex, bool preferNonRef) {
  // Maps a read name to the index of its currently kept element. The keys are views into the
  // reads' own names, so nothing is copied and the reads must outlive the map.
  std::unordered_map<std::string_view, size_t> holder;
  holder.reserve(pile.size());
  // A deletion gets the value 4, outside the base range 0 to 3. Two deleted mates thus agree, and
  // a deletion disagrees with any base.
  auto value = [](const PileupElement& e) { return (e.flags & PILEUP_BASE) ? static_cast<int>(e.base) : 4; };
  for (size_t i = 0; i < pile.size(); ++i) {
    PileupElement& e = pile[i];
    e.flags |= PILEUP_KEPT;
    auto [it, fresh] = holder.try_emplace(std::string_view(e.read->name), i);
    if (fresh) continue;
    PileupElement& h = pile[it->second];
    if (value(e) == value(h)) {
      // When the mates agree, the higher quality wins. On a tie the earlier element stays, so the
      // result depends on pile order.
      if (e.qual > h.qual) {
        h.flags &= ~PILEUP_KEPT;
        it->second = i;
      } else {
        e.flags &= ~PILEUP_KEPT;
      }
    } else if (!preferNonRef) {
      // Without a preference, a disagreement discards both mates. Erasing the name means a further
      // element of the same name would start afresh instead of being compared with a dropped one.
      e.flags &= ~PILEUP_KEPT;
      h.flags &= ~PILEUP_KEPT;
      holder.erase(it);
    } else if (value(e) == refIndex) {
      // With the preference, a reference base loses to whatever the other mate shows. If neither
      // is the reference, the later element replaces the earlier: for reference A, mates C then G
      // leave G.
      e.flags &= ~PILEUP_KEPT;
    } else {
      h.flags &= ~PILEUP_KEPT;
      it->second = i;
    }
  }
}

// Sums, over the bases passing the mask, the log10 likelihood of the base at alternate fraction f
// minus the refModel value for the same base. Bases that are neither r nor alt add nothing. With f
// = 0.1 and error 0.001, an alternate base has likelihood 0.1 * 0.999 + 0.9 * 0.001 / 3 = 0.1002,
// so its first term is -0.999.
double RUdoz::Engine::tumorLod(const std::vector<PileupElement>& pile, uint32_t mask, int r, int alt, double f) const {
  double lod = 0;
  for (const PileupElement& e : pile) {
    if (!has(e.flags, mask)) continue;
    const double eps = e.errorProb;
    if (e.base == r)
      lod += std::log10((1 - f) * (1 - eps) + f * eps / 3) - a->refModel(r, alt, e.base, e.qual);
    else if (e.base == alt)
      lod += std::log10(f * (1 - eps) + (1 - f) * eps / 3) - a->refModel(r, alt, e.base, e.qual);
  }
  return lod;
}

// Works out all statistics of one alternate allele at a locus. A nonzero status ends the work
// early: 2 for a low tumor fraction, 4 for a low initial LOD, 16 for no counted alternate base, 8
// for no clean tumor base. With outAllLocus these exits are off. The tumor pile must already be
// overlap-resolved and sorted by callSites.
void RUdoz::Engine::evaluateAllele(CandidateSite& site, int r, int alt, Locus locus, std::vector<PileupElement>& tp,
                                   std::vector<PileupElement>& np) {
  CandidateAllele& al = site.allele[alt];
  al.altLetter = kLetters[alt];
  // Clears the verdicts of the two earlier passes on fraction and LOD, because both are judged
  // again here from the full pileup. The status 1 of the reference allele survives and ends the
  // evaluation on the next line.
  al.status &= ~(2u | 4u);
  if (al.status) return;
  const bool all = a->outAllLocus;
  const int dbg = site.st.debugLevel;
  uint64_t refC = 0, altC = 0;
  for (const PileupElement& e : tp) {
    if (!has(e.flags, kFinal)) continue;
    if (e.base == r) ++refC;
    else if (e.base == alt) ++altC;
  }
  // The fraction compares just the reference and this alternate, so a third base doesn't dilute
  // it. With 27 reference, 3 alternate and 5 other bases it is 3 / 30 = 0.1. The test for zero
  // avoids dividing by an empty sum.
  if (refC + altC == 0) {
    if (!all) {
      al.status = 2;
      return;
    }
    al.tumor_f = 0;
  } else {
    al.tumor_f = static_cast<double>(altC) / static_cast<double>(refC + altC);
    if (al.tumor_f < a->minTumorAlleleFrac && !all) {
      al.status = 2;
      return;
    }
  }
  al.init_t_lod = (refC + altC == 0) ? 0 : tumorLod(tp, kFinal, r, alt, al.tumor_f);
  if (dbg & 1) {
    fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", kLetters[r], kLetters[alt], al.tumor_f);
    fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", kLetters[r], kLetters[alt], al.tumor_f,
            al.init_t_lod);
  }
  if (al.init_t_lod < a->minInitTumorLod && !all) {
    al.status = 4;
    return;
  }
  // This count is stricter than altC above: callSites also demands a quality above
  // kTumorQualThreshold. An allele can therefore pass the fraction and LOD tests and still have no
  // counted base.
  if (site.tumor.count[alt] == 0 && !all) {
    al.status = 16;
    return;
  }
  // Contamination: the first readsToKeep alternate bases stay, later ones
  // count as the reference.
  const double c = a->contamination;
  // The cast rounds down: a depth of 60 and a contamination of 0.02 give 1.2, so one read is kept.
  const int readsToKeep = static_cast<int>(static_cast<double>(site.tumor.finalDepth) * c);
  std::unique_ptr<onco::VarAlleleDiploidModel> own;
  // When the assumed contamination exceeds the observed alternate fraction, a temporary model at
  // the observed fraction takes the place of the shared one. The unique_ptr frees it on return.
  if (c > al.tumor_f && refC + altC > 0) own.reset(new onco::VarAlleleDiploidModel(al.tumor_f, 0));
  double lk[onco::kGenotypes] = {};
  int kept = 0;
  if (dbg & 2) fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", locus, kLetters[alt], readsToKeep);
  for (const PileupElement& e : tp) {
    if (!has(e.flags, kFinal)) continue;
    int b = e.base;
    if (b == alt) {
      // The pile is sorted by falling base quality, so the alternate bases that stay are the ones
      // with the highest quality. The rest enter the model as r with their own quality.
      if (kept < readsToKeep) ++kept;
      else b = r;
    }
    if (own) own->addBase(r, b, e.qual, lk);
    else a->contaminationModel.addBase(r, b, e.qual, lk);
  }
  const int homRef = genotypeOf(r, r), het = genotypeOf(r, alt), homAlt = genotypeOf(alt, alt);
  // A positive value says that the few kept alternate bases alone already favor a heterozygote.
  // setReasons then raises the tumor LOD bar by this amount.
  al.contaminant_lod = lk[het] - lk[homRef];
  // Normal counts and genotype.
  al.n_alt_count = site.normal.count[alt];
  al.n_ref_count = site.normal.count[r];
  al.n_alt_sum = site.normal.qsum[alt];
  al.n_ref_sum = site.normal.qsum[r];
  al.normal_f = al.n_alt_count ? static_cast<double>(al.n_alt_count) / static_cast<double>(al.n_alt_count + al.n_ref_count) : 0.0;
  // Raises the fraction to a floor, so the value reported and filtered is at least
  // minNormalAlleleFrac, even with no alternate base in the normal.
  if (al.normal_f < a->minNormalAlleleFrac) al.normal_f = a->minNormalAlleleFrac;
  double nl[onco::kGenotypes] = {};
  if (dbg & 2) fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", locus, kLetters[alt]);
  // The normal uses kQualFiltered, so bases of reads with mapq 0 take part here, unlike in the
  // tumor likelihoods.
  for (const PileupElement& e : np)
    if (has(e.flags, kQualFiltered)) a->halfModel.addBase(r, e.base, e.qual, nl);
  double M = nl[0];
  uint64_t best = 0;
  for (int g = 0; g < onco::kGenotypes; ++g) {
    // Differences below 1e-8 count as ties, and a tie goes to the later genotype. With an empty
    // normal pile all values are 0, so the last genotype in the table is reported.
    if (nl[g] >= M - 0.00000001) best = static_cast<uint64_t>(g);
    if (nl[g] >= M) M = nl[g];
  }
  al.bestNormalGenotype = best;
  // Positive values favor the homozygous reference over the two genotypes that carry the
  // alternate. With no normal bases all terms are 0 and the result is -log10(2) = -0.301.
  al.init_n_lod = nl[homRef] - log10Sum(nl[het], nl[homAlt]);
  if (dbg & 2)
    fprintf(stderr, "c normal likelihood at locus %d alt %c\nrefHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", locus,
            kLetters[alt], nl[homRef], nl[het], nl[homAlt], al.init_n_lod);
  // t2 statistics.
  double tl[onco::kGenotypes] = {};
  uint64_t t2Count[4] = {}, t2Sum[4] = {}, posDepth = 0, negDepth = 0, posCount[4] = {}, negCount[4] = {};
  for (const PileupElement& e : tp) {
    if (has(e.flags, kT2)) {
      a->halfModel.addBase(r, e.base, e.qual, tl);
      ++al.t2Depth;
      ++t2Count[e.base];
      t2Sum[e.base] += e.qual;
    }
    // Strand counts are taken apart from the kT2 counts because these masks ignore PILEUP_KEPT.
    // The forward and reverse depths can therefore add up to more than t2Depth.
    if (has(e.flags, kPositive)) {
      ++posDepth;
      ++posCount[e.base];
    }
    if (has(e.flags, kNegative)) {
      ++negDepth;
      ++negCount[e.base];
    }
  }
  // Replaces the earlier initial LOD with a genotype-based one from clean reads. callSites ranks
  // the alleles by this value, so the one tested against minInitTumorLod above isn't the one that
  // is written.
  al.init_t_lod = log10Sum(tl[het], tl[homAlt]) - tl[homRef];
  if (al.t2Depth == 0 && !all) {
    al.status = 8;
    return;
  }
  al.t_alt_count = t2Count[alt];
  al.t_ref_count = t2Count[r];
  al.t_alt_sum = t2Sum[alt];
  al.t_ref_sum = t2Sum[r];
  // The fraction is taken again from clean reads, and it feeds the final LOD and the strand powers
  // below.
  al.tumor_f = al.t_alt_count ? static_cast<double>(al.t_alt_count) / static_cast<double>(al.t_alt_count + al.t_ref_count) : 0.0;
  al.fwdRef = posCount[r], al.fwdAlt = posCount[alt], al.revRef = negCount[r], al.revAlt = negCount[alt];
  al.fwdFrac = al.fwdAlt >= 1 ? static_cast<double>(al.fwdAlt) / static_cast<double>(al.fwdAlt + al.fwdRef) : 0.0;
  al.revFrac = al.revAlt >= 1 ? static_cast<double>(al.revAlt) / static_cast<double>(al.revAlt + al.revRef) : 0.0;
  al.t_lod_fstar = tumorLod(tp, kT2, r, alt, al.tumor_f);
  // Each strand is scored with its own alternate fraction, which is 0 when that strand shows no
  // alternate base.
  al.t_lod_fstar_forward = tumorLod(tp, kPositive, r, alt, al.fwdFrac);
  al.t_lod_fstar_reverse = tumorLod(tp, kNegative, r, alt, al.revFrac);
  if (dbg & 2) fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", locus, kLetters[alt], al.t_lod_fstar);
  // The names are crossed with the depths: powerPositive comes from the reverse depth and
  // powerNegative from the forward depth. setReasons pairs them the same way, powerPositive with
  // the reverse LOD, so both places must change together.
  al.powerPositive = a->strandPower.power(static_cast<int64_t>(negDepth), al.tumor_f);
  al.powerNegative = a->strandPower.power(static_cast<int64_t>(posDepth), al.tumor_f);
  // The two offset lists belong to the engine and are reused for each allele. They must be emptied
  // first, or the positions of the previous allele would be mixed in.
  offsets[0].clear();
  offsets[1].clear();
  for (const PileupElement& e : tp) {
    if (!has(e.flags, kT2)) continue;
    if (e.base == r) {
      al.t_ref_max_mapq = std::max(al.t_ref_max_mapq, e.read->mapq);
    } else if (e.base == alt) {
      al.t_alt_max_mapq = std::max(al.t_alt_max_mapq, e.read->mapq);
      // Distances of the locus from the two ends of the aligned span. The end is exclusive, hence
      // the -1: for a read spanning 100 to 150 and locus 149 the offsets are 49 and 0.
      offsets[0].push_back(locus - e.read->pos);
      offsets[1].push_back(e.read->end - locus - 1);
    }
  }
  onco::medianAndMad(offsets[0], al.fwdMedian, al.fwdMad);
  onco::medianAndMad(offsets[1], al.revMedian, al.revMad);
  if (dbg & 1) {
    fprintf(stderr, "c forwardOffset at locus %d alt %c \n", locus, kLetters[alt]);
    for (uint64_t v : offsets[0]) fprintf(stderr, "%lu ", static_cast<unsigned long>(v));
    fprintf(stderr, "\nc reverseOffset at locus %d alt %c \n", locus, kLetters[alt]);
    for (uint64_t v : offsets[1]) fprintf(stderr, "%lu ", static_cast<unsigned long>(v));
    fprintf(stderr, "\ncandidate score = %.6f\n", al.init_t_lod);
  }
  setReasons(site, al);
}

// Sets one reason bit for each filter that an allele fails, and stores the margins from which
// emitCall derives the record's quality. It reads the finished statistics, so it must run last in
// evaluateAllele. The triallelic bit isn't set here because it depends on the other alleles;
// callSites adds it.
void RUdoz::Engine::setReasons(CandidateSite& site, CandidateAllele& al) {
  al.tumorMargin = al.t_lod_fstar - a->minTumorLod;
  if (al.t_lod_fstar < a->minTumorLod) al.reasons |= kFstar;
  // With detectPon the tumor LOD is the one filter applied, and normalMargin keeps the zero from
  // the site reset.
  if (a->detectPon) return;
  const uint8_t sf = site.st.siteFlags;
  if (static_cast<int64_t>(site.t_del_count) >= a->maxIndel || static_cast<int64_t>(site.t_ins_count) >= a->maxIndel)
    al.reasons |= kGap;
  const double c = a->contamination;
  // A positive contaminant LOD is added to the threshold, a negative one is ignored. With a
  // threshold of 6 and a contaminant LOD of 1.5, an allele needs more than 7.5 to escape this
  // reason.
  if (c > 0 && al.t_lod_fstar <= a->minTumorLod + std::max(al.contaminant_lod, 0.0)) al.reasons |= kContam;
  if (a->haveNormal()) {
    // A dbSNP site is measured against its own threshold. The germline reason below additionally
    // needs the site to be absent from COSMIC.
    const double thr = (sf & kSiteDbsnp) ? static_cast<double>(a->minDbsnpNormalLod) : a->minNormalLod;
    al.normalMargin = al.init_n_lod - thr;
    if ((sf & kSiteDbsnp) && !(sf & kSiteCosmic) && al.init_n_lod < a->minDbsnpNormalLod) al.reasons |= kGermline;
    if (al.init_n_lod < a->minNormalLod) al.reasons |= kNormalLod;
  }
  // Count or fraction alone isn't enough: the summed quality of the alternate bases in the normal
  // must also exceed its limit, so a few low-quality bases don't reject the allele.
  if ((static_cast<int64_t>(al.n_alt_count) >= a->maxNormalAltCnt || al.normal_f >= a->maxNormalAltFrac) &&
      static_cast<int64_t>(al.n_alt_sum) > a->maxNormalAltQsum)
    al.reasons |= kAltInNormal;
  // Alternate bases are clustered when they lie close to a read end (small median) and at nearly
  // the same distance from it (small MAD). Either end suffices. A negative median stands for no
  // value and never matches.
  if ((al.fwdMedian >= 0 && al.fwdMedian <= a->minPirMedian && al.fwdMad <= a->minPirMad) ||
      (al.revMedian >= 0 && al.revMedian <= a->minPirMedian && al.revMad <= a->minPirMad))
    al.reasons |= kClustered;
  if (al.t_alt_max_mapq < a->maxAltMapq) al.reasons |= kAltMapq;
  // A weak LOD on one strand counts against the allele just where the depth gave enough power to
  // expect a signal there. With thin coverage the silence of a strand proves nothing.
  if ((al.powerNegative >= a->minStrandBiasPower && al.t_lod_fstar_forward < a->minStrandBiasLod) ||
      (al.powerPositive >= a->minStrandBiasPower && al.t_lod_fstar_reverse < a->minStrandBiasLod))
    al.reasons |= kStrand;
  // Both counters cover tumor and normal together, after overlap resolution and the base quality
  // test. The first condition avoids a division by zero.
  if (site.total_reads > 0 &&
      static_cast<float>(site.map_Q0_reads) / static_cast<float>(site.total_reads) >= a->maxMapq0Frac)
    al.reasons |= kMapq0;
  if ((sf & kSitePon) && !(sf & kSiteCosmic)) al.reasons |= kPon;
}

// Turns the pileups of the surviving loci into written calls. For each locus it resolves overlaps,
// counts, sorts the tumor pile, evaluates the four alleles and then writes either every evaluated
// allele or the single best one. buildPileups must have filled the piles for the same window.
void RUdoz::Engine::callSites() {
  const Locus n = wEnd - wStart;
  CandidateSite site;
  for (Locus i = 0; i < n; ++i) {
    if (skip[i]) continue;
    const Locus locus = wStart + i;
    const int r = a->baseIndex[static_cast<uint8_t>(loci[i].refBase)];
    // prefix2[i] is the number of candidates before i, and so the slot that buildPileups gave this
    // locus. For candidates at offsets 4, 9 and 12, offset 9 has slot 1.
    std::vector<PileupElement>& tp = tumorPile[prefix2[i]];
    std::vector<PileupElement>& np = normalPile[prefix2[i]];
    // One site object serves all loci. The counters, maxima and reason bits below are only added
    // to or raised, so they rely on this reset.
    memset(static_cast<void*>(&site), 0, sizeof site);
    site.st = loci[i];
    for (int b = 0; b < 4; ++b) site.allele[b].status = static_cast<uint32_t>(site.st.status[b]);
    const int dbg = site.st.debugLevel;
    if (dbg & 1) {
      fprintf(stderr, "c org tumor pileup at %d\n", locus);
      dumpPileup(stderr, tp, 0);
    }
    // The tumor drops both mates when they disagree, unless detectPon is set, while the normal
    // keeps the non-reference one. Doubtful evidence thus can't support a tumor call but can still
    // speak against it from the normal. countOverlappingPairs follows the same rule.
    resolveOverlaps(tp, r, a->detectPon);
    resolveOverlaps(np, r, true);
    for (const PileupElement& e : tp) {
      if (!(e.flags & PILEUP_KEPT)) continue;
      if (e.flags & PILEUP_NEAR_INSERTION) ++site.t_ins_count;
      // A deleted base and a base close to a deletion both count toward the gap filter. Dropped
      // mates were left out above, so one fragment counts once.
      if (!(e.flags & PILEUP_BASE) || (e.flags & PILEUP_NEAR_DELETION)) ++site.t_del_count;
    }
    for (int s = 0; s < 2; ++s) {
      const bool tumor = s == 0;
      SampleCounts& sc = tumor ? site.tumor : site.normal;
      for (const PileupElement& e : tumor ? tp : np) {
        if (has(e.flags, kNoOverlap)) ++sc.noOverlap;
        if (!has(e.flags, kQualFiltered)) continue;
        ++sc.qualFiltered;
        ++site.total_reads;
        const bool mq0 = e.read->mapq == 0;
        if (mq0) {
          ++sc.mapq0;
          ++site.map_Q0_reads;
        }
        // The tumor's base counts need a mapped read and a quality above kTumorQualThreshold. The
        // normal's take every quality-filtered base, including those of mapq 0 reads, so the sum
        // of its counts can exceed finalDepth.
        if (!tumor || (!mq0 && e.qual > kTumorQualThreshold)) {
          ++sc.count[e.base];
          sc.qsum[e.base] += e.qual;
        }
        if (!mq0) {
          ++sc.finalDepth;
          if (e.qual > 19) ++sc.q20;
          if (!(e.flags & PILEUP_CLEAN_READ)) ++sc.notClean;
        }
      }
    }
    if (dbg & 1) {
      fprintf(stderr, "c tumor ins reads at %d\n", locus);
      for (const PileupElement& e : tp)
        if ((e.flags & PILEUP_KEPT) && (e.flags & PILEUP_NEAR_INSERTION)) dumpRead(stderr, e.read, contig.c_str());
      fprintf(stderr, "c tumor del reads at %d\n", locus);
      for (const PileupElement& e : tp)
        if ((e.flags & PILEUP_KEPT) && (!(e.flags & PILEUP_BASE) || (e.flags & PILEUP_NEAR_DELETION)))
          dumpRead(stderr, e.read, contig.c_str());
      static const struct {
        const char* what;
        bool tumor;
        uint32_t mask;
      } dumps[] = {{"c noOverlapPileup tumor pileup at %d\n", true, PILEUP_KEPT},
                   {"c qualityScoreFilteredPileup tumor pileup at %d\n", true, kQualFiltered},
                   {"c qualityScoreFilteredPileup normal pileup at %d\n", false, kQualFiltered},
                   {"c final tumor pileup at %d\n", true, kFinal},
                   {"c final normal pileup at %d\n", false, kFinal},
                   {"c finalPileupPositiveStrand tumor pileup at %d\n", true, PILEUP_FORWARD | PILEUP_GOOD_QUAL | PILEUP_MAPPED | PILEUP_BASE},
                   {"c finalPileupNegativeStrand tumor pileup at %d\n", true, PILEUP_REVERSE | PILEUP_GOOD_QUAL | PILEUP_MAPPED | PILEUP_BASE},
                   {"c finalPileupPositiveStrand normal pileup at %d\n", false, PILEUP_FORWARD | PILEUP_GOOD_QUAL | PILEUP_MAPPED | PILEUP_BASE},
                   {"c finalPileupNegativeStrand normal pileup at %d\n", false, PILEUP_REVERSE | PILEUP_GOOD_QUAL | PILEUP_MAPPED | PILEUP_BASE}};
      for (const auto& d : dumps) {
        fprintf(stderr, d.what, locus);
        dumpPileup(stderr, d.tumor ? tp : np, d.mask);
      }
    }
    // Puts the highest qualities first, which evaluateAllele needs when it keeps the first
    // contaminating bases. Sorting must follow resolveOverlaps, whose tie rule depends on the
    // original read order. The stable sort leaves full ties in that order.
    if (!tp.empty())
      std::stable_sort(tp.begin(), tp.end(), [](const PileupElement& x, const PileupElement& y) {
        if (x.qual != y.qual) return x.qual > y.qual;
        if (x.base != y.base) return x.base < y.base;
        return x.read->mapq > y.read->mapq;
      });
    for (int alt = 0; alt < 4; ++alt) {
      evaluateAllele(site, r, alt, locus, tp, np);
      if ((dbg & 1) && site.allele[alt].status == 0) writeCallStats(stderr, locus, site, site.allele[alt]);
    }
    // Powers of the site.
    const uint8_t sf = site.st.siteFlags;
    const bool germ = (sf & kSiteDbsnp) && !(sf & kSiteCosmic);
    site.tumor_power = a->tumorPower.power(static_cast<int64_t>(site.tumor.finalDepth));
    site.normal_power_nsp = a->normalPower.power(static_cast<int64_t>(site.normal.finalDepth));
    site.normal_power_wsp = a->dbsnpNormalPower.power(static_cast<int64_t>(site.normal.finalDepth));
    // A site in dbSNP but not in COSMIC is judged by the dbSNP power. The combined power is the
    // product of both samples: 0.9 in the tumor and 0.8 in the normal give 0.72.
    site.normal_power = germ ? site.normal_power_wsp : site.normal_power_nsp;
    site.power = a->haveNormal() ? site.tumor_power * site.normal_power : site.tumor_power;
    // The same limits as in selectCoveredLoci: 14 tumor bases, and 8 normal bases or 19 at a
    // germline site. Here they apply to the pileup depths, and the outcome replaces the flag from
    // the first pass.
    const bool covered = site.tumor.finalDepth > 13 &&
                         (!a->haveNormal() || site.normal.finalDepth >= (germ ? 19u : 8u));
    auto setCovered = [&] {
      if (covered) site.st.siteFlags |= kSiteCovered;
      else site.st.siteFlags &= static_cast<uint8_t>(~kSiteCovered);
    };
    // In this mode every allele with status 0 gets a statistics line, none is chosen and no VCF
    // record is made.
    if (a->outAllAllele) {
      setCovered();
      for (int alt = 0; alt < 4; ++alt)
        if (site.allele[alt].status == 0 && files[kCallStats])
          writeCallStats(files[kCallStats], locus, site, site.allele[alt]);
      continue;
    }
    int chosen = -1, passing = 0;
    for (int alt = 0; alt < 4; ++alt) {
      const CandidateAllele& al = site.allele[alt];
      if (al.status != 0) continue;
      if (al.t_lod_fstar >= a->minTumorLod) ++passing;
      // The highest initial LOD wins, and >= hands a tie to the later letter. Alleles that passed
      // the tumor LOD are counted separately, whether or not other filters reject them.
      if (chosen < 0 || al.init_t_lod >= site.allele[chosen].init_t_lod) chosen = alt;
    }
    if (chosen < 0) continue;
    // Two alternates above the tumor LOD reject the site. This must come before the test of the
    // reasons below, or outOnlyPass would let such a site through.
    if (passing > 1)
      for (int alt = 0; alt < 4; ++alt) site.allele[alt].reasons |= kTriallelic;
    CandidateAllele& al = site.allele[chosen];
    if (al.reasons && a->outOnlyPass) continue;
    // The flag must be current before emitCall, which prints it as COVERED or UNCOVERED.
    setCovered();
    emitCall(locus, site, al);
    if (dbg & 1) writeCallStats(stderr, locus, site, al);
  }
}

// Writes one tab-separated line whose column order is fixed by the sequence of fprintf calls, so a
// new value shifts every column after it. A null file is accepted and ignored, which lets callers
// pass an unopened slot.
void RUdoz::Engine::writeCallStats(FILE* f, Locus locus, const CandidateSite& site, const CandidateAllele& al) {
  if (!f) return;
  char context[8];
  for (int k = -3; k <= 3; ++k) {
    char ch;
    if (k == 0) ch = 'x';
    else if (static_cast<int64_t>(locus) + k < 0) ch = '-';
    else ch = refAt(static_cast<Locus>(static_cast<int64_t>(locus) + k));
    context[k + 3] = ch;
  }
  context[7] = 0;
  const uint8_t sf = site.st.siteFlags;
  const char* db = (sf & kSiteDbsnp) && (sf & kSiteCosmic) ? "DBSNP+COSMIC"
                   : (sf & kSiteCosmic)                    ? "COSMIC"
                   : (sf & kSiteDbsnp)                     ? "DBSNP"
                                                           : "NOVEL";
  using UL = unsigned long;
  // Loci are counted from 0 inside the engine and from 1 in the output.
  fprintf(f, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t", contig.c_str(), static_cast<int>(locus + 1), context,
          site.st.refBase, al.altLetter, a->tumorSample.c_str(), a->haveNormal() ? a->normalSample.c_str() : "none", 0,
          db);
  fprintf(f, "%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t", (sf & kSiteCovered) ? "COVERED" : "UNCOVERED", site.power,
          site.tumor_power, site.normal_power, site.normal_power_nsp, site.normal_power_wsp, UL(site.total_reads));
  fprintf(f, "%lu\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", UL(site.map_Q0_reads), al.init_t_lod, al.t_lod_fstar,
          al.t_lod_fstar_forward, al.t_lod_fstar_reverse, al.tumor_f, static_cast<double>(a->contaminationFrac),
          al.contaminant_lod);
  fprintf(f, "%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t", UL(site.tumor.q20), UL(al.t_ref_count), UL(al.t_alt_count),
          UL(al.t_ref_sum), UL(al.t_alt_sum), al.t_ref_max_mapq, al.t_alt_max_mapq, static_cast<int>(site.t_ins_count),
          static_cast<int>(site.t_del_count));
  const char* gt = onco::kGenotypeLetters[al.bestNormalGenotype];
  fprintf(f, "%c%c\t%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t%.6f\t", gt[0], gt[1], al.init_n_lod, al.normal_f,
          UL(site.normal.q20), UL(al.n_ref_count), UL(al.n_alt_count), UL(al.n_ref_sum), UL(al.n_alt_sum),
          al.powerPositive);
  fprintf(f, "%.6f\t(%lu,%lu,%lu,%lu)\t", al.powerNegative, UL(al.fwdRef), UL(al.revRef), UL(al.fwdAlt), UL(al.revAlt));
  // A negative median marks missing offsets, and both columns then read n/a so that the column
  // count stays the same.
  if (al.fwdMedian < 0) fputs("n/a\tn/a\t", f);
  else fprintf(f, "%.6f\t%.6f\t", al.fwdMedian, al.fwdMad);
  if (al.revMedian < 0) fputs("n/a\tn/a\t", f);
  else fprintf(f, "%.6f\t%.6f\t", al.revMedian, al.revMad);
  fprintf(f, "%d\t", observedInNormals(site.st.ponRecord));
  bool first = true;
  for (int b = 0; b < 12; ++b)
    if (al.reasons & (1u << b)) {
      // The separator goes before every name but the first, so an allele without reasons leaves
      // the column empty.
      if (!first) fputc(',', f);
      fputs(kReasonNames[b], f);
      first = false;
    }
  fprintf(f, "\t%s\n", al.reasons ? "REJECT" : "KEEP");
}

// Writes the chosen allele to the call statistics and, if a VCF was asked for, as a record. The
// statistics line comes first because it's wanted even when no VCF is open.
void RUdoz::Engine::emitCall(Locus locus, CandidateSite& site, CandidateAllele& al) {
  writeCallStats(files[kCallStats], locus, site, al);
  if (!writer || temps[kVcf].empty()) return;
  VariantContext vc;
  vc.clear();
  vc.chrom = contig;
  vc.pos = locus;
  vc.end = locus + 1;
  const int r = a->baseIndex[static_cast<uint8_t>(site.st.refBase)];
  // altLetter was set from kLetters in evaluateAllele, so the search finds it and the pointer
  // difference is the allele index.
  const int alt = static_cast<int>(strchr(kLetters, al.altLetter) - kLetters);
  vc.ref = Allele(kLetters + r, 1, 1);
  vc.alts.push_back(Allele(kLetters + alt, 1));
  if ((site.st.siteFlags & kSiteDbsnp) && site.st.dbsnpId) {
    vc.id = site.st.dbsnpId;
    vc.setInfoFlag("DB", true);
  }
  // A passing call gets PASS. A rejected one gets its reason names joined by ';' when moreInfo is
  // set, otherwise the single word REJECT.
  if (!al.reasons) {
    vc.filters.insert("PASS");
    vc.setInfo("VT", "%s", "SNP");
    vc.setInfoFlag("SOMATIC", true);
  } else if (a->moreInfo) {
    char buf[1024];
    size_t n = 0;
    buf[0] = 0;
    // n is the length so far and also decides whether a separator is needed. It must stay below
    // the buffer size, because the room left is an unsigned difference. All twelve names together
    // take about 250 characters.
    for (int b = 0; b < 12; ++b)
      if (al.reasons & (1u << b)) n += snprintf(buf + n, sizeof buf - n, "%s%s", n ? ";" : "", kReasonNames[b]);
    vc.filters.insert(buf);
  } else {
    vc.filters.insert("REJECT");
  }
  const std::string& ts = a->tumorSample;
  // The genotypes are fixed texts, 0/1 for the tumor and 0/0 for the normal. They aren't taken
  // from the likelihoods computed in evaluateAllele.
  vc.setFormat(ts, "GT", "%s", "0/1");
  vc.setFormat(ts, "AD", "%d,%d", static_cast<int>(al.t_ref_count), static_cast<int>(al.t_alt_count));
  vc.setFormat(ts, "FA", "%0.3f", al.tumor_f);
  vc.setFormatSize(ts, "DP", al.t2Depth);
  // The mean quality is an integer division, so 95 over 3 bases gives 31. Without alternate bases
  // the field is left out, which also avoids dividing by zero.
  if (al.t_alt_count > 0) vc.setFormatSize(ts, "BQ", al.t_alt_sum / al.t_alt_count);
  if (!al.reasons) vc.setFormatInt(ts, "SS", 2);
  // An empty denominator gives 0 instead of a NaN in the record.
  auto ratio = [](uint64_t num, uint64_t den) {
    return den ? static_cast<double>(static_cast<float>(num) / static_cast<float>(den)) : 0.0;
  };
  if (a->moreInfo) {
    // The subtraction can't wrap: each quality-filtered base was also counted in noOverlap, since
    // its mask contains the other one.
    vc.setFormat(ts, "RLOWBQ", "%0.3f", ratio(site.tumor.noOverlap - site.tumor.qualFiltered, site.tumor.noOverlap));
    vc.setFormat(ts, "RMAPQ0", "%0.3f", ratio(site.tumor.mapq0, site.tumor.qualFiltered));
    vc.setFormat(ts, "RSC", "%0.3f", ratio(site.tumor.notClean, site.tumor.finalDepth));
  }
  if (a->haveNormal()) {
    const std::string& ns = a->normalSample;
    vc.setFormat(ns, "GT", "%s", "0/0");
    vc.setFormat(ns, "AD", "%d,%d", static_cast<int>(al.n_ref_count), static_cast<int>(al.n_alt_count));
    vc.setFormat(ns, "FA", "%0.3f", al.normal_f);
    vc.setFormatSize(ns, "DP", site.normal.finalDepth);
    vc.setFormat(ns, "BQ", "%s", ".");
    if (!al.reasons) vc.setFormatInt(ns, "SS", 0);
    if (a->moreInfo) {
      vc.setFormat(ns, "RLOWBQ", "%0.3f", ratio(site.normal.noOverlap - site.normal.qualFiltered, site.normal.noOverlap));
      vc.setFormat(ns, "RMAPQ0", "%0.3f", ratio(site.normal.mapq0, site.normal.qualFiltered));
      vc.setFormat(ns, "RSC", "%0.3f", ratio(site.normal.notClean, site.normal.finalDepth));
    }
  }
  if (a->moreInfo) {
    vc.setInfoFloat("NLOD", al.init_n_lod);
    vc.setInfoFloat("TLOD", al.t_lod_fstar);
    // Turns the margins over the LOD thresholds into a Phred-scaled quality. Without a normal, a
    // tumor margin of 2 gives w = 0.01 / 1.01 and a quality of 20.04. With a normal margin of 2 as
    // well, w = 0.02 / 1.02 and the quality falls to 17.08. A larger margin in either sample
    // raises it.
    double w = std::pow(10.0, -al.tumorMargin);
    if (a->haveNormal()) {
      const double nn = std::pow(10.0, -al.normalMargin);
      w = (nn + w) / (w + 1 + nn);
    } else {
      w = w / (w + 1);
    }
    vc.qual = -10 * std::log10(w);
  }
  vc.write(writer->fp, a->header.samples);
  // Checked after each record, so a full disk stops the run here instead of leaving a shortened
  // file.
  if (writer->fp->error()) {
    fprintf(stderr, "%s: %s\n", temps[kVcf].c_str(), writer->fp->error_text());
    throw RuntimeError(a->name + ": failed to write to temp file");
  }
  // The interval is registered after the write has been checked, so a failed record never enters
  // the cache.
  writer->cache.add(locus, locus + 1);
}

// Prints the elements that pass the mask, followed by their number. The lines are sorted as text,
// so dumps taken before and after the quality sort can be compared directly.
void RUdoz::Engine::dumpPileup(FILE* f, const std::vector<PileupElement>& pile, uint32_t mask) {
  std::vector<std::string> lines;
  char buf[512];
  for (const PileupElement& e : pile) {
    if (!has(e.flags, mask)) continue;
    snprintf(buf, sizeof buf, "%s %c %d %c\n", e.read->name, kLetters[e.base], e.qual,
             (e.read->flag & 0x10) ? 'N' : 'P');
    lines.push_back(buf);
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) fputs(l.c_str(), f);
  fprintf(f, "Total cnt = %lu\n", static_cast<unsigned long>(lines.size()));
}

// Prints a read in the manner of a SAM line for debugging. Positions are shifted to start at 1 and
// qualities get the usual offset of 33, so a quality of 30 prints as '?'.
void RUdoz::Engine::dumpRead(FILE* f, const Read* r, const char* ctg) {
  fprintf(f, "%s\t%d\t%s\t%d\t", r->name, r->flag, ctg, static_cast<int>(r->pos + 1));
  fprintf(f, "%d\t%s\t", r->mapq, r->getCigarString().c_str());
  fprintf(f, "%s\t%d\t%d\t", ctg, static_cast<int>(r->mpos + 1), r->isize);
  const uint8_t* b = r->getBases();
  const uint8_t* q = r->getQuals();
  for (int i = 0; i < r->len; ++i) fputc(b[i], f);
  fputc('\t', f);
  for (int i = 0; i < r->len; ++i) fputc(q[i] + 33, f);
  fputc('\n', f);
}
