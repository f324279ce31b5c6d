// Per-site statistics of the small-variant detector of Tolvane: the normal's
// most likely genotype, the tumor's allele counts and fractions, the tumor
// and normal log-odds per read class (TNInfo, computeTNInfo), the removal of
// the weaker mate where both reads of a pair cover the site
// (removeOverlap), the germline-risk lookup (isGermlineAtRisk) and the
// high-confidence allele counts (calcAltRefCnt).
//
// Every routine reads one site's read-by-allele matrix: one row per read
// window, nAlt + 1 log10 likelihoods (column 0 REF); a row whose first value
// is NaN is not part of the site.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "readdata/locus.h"

class VCFCache;
struct ReadClip;

namespace tnnovo {

// The status bits of the site steps (see AlleleLikelihoods.h for 1, 2, 4, 8,
// 0x80 and 0x100).
enum : uint32_t {
  CLIP_FITS_HAPLOTYPE = CLIP_PASS_MODEL_FILTER,
  CLIP_COVERS_SITE = CLIP_OVERLAP_SITE,
  CLIP_PASS_DOWNSAMPLE = CLIP_KEPT,
  CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10,
  CLIP_ALLELE_PASS_OVERLAP = 0x40,
  CLIP_ANNOTATE = CLIP_ANNOTATED,
};

// log10 2, the half weight of the genotype sums.
constexpr double kLog10Two = 0.3010299956639812;
// log10(0.5 * 10^x + 0.5 * 10^y).
double halfSum(double x, double y);

// The reads of one site.
struct SiteReads {
  const std::vector<ReadClip>* clips = nullptr;
  const std::vector<char>* tumor = nullptr;  // per window: the read is the tumor sample's
  const double* L = nullptr;                 // rows of nAlt + 1
  int nAlt = 0;
  bool hasNormal = true;
  // The fraction floors of the tumor and the normal scores.
  double tlodMinAf = 0.0;
  double nlodMinAf = 0.2;

  size_t size() const;
  const double* row(size_t r) const { return L + r * size_t(nAlt + 1); }
  bool isTumor(size_t r) const { return (*tumor)[r] != 0; }
};

struct TNInfo {
  int besti = -1, bestj = -1;
  int tumor_afdp = 0;
  std::vector<double> allelicFraction;
  std::vector<int> refCounts, altCounts;
  std::vector<double> tumorLODs;
  std::vector<double> normalLODs;  // nAlt + 1
  std::vector<double> normalLODFs;
  // Sizes (and so resets) the record for nAlt alternate alleles.
  void resize(int nAlt);
};

// Fills info for the reads of the class mask (every bit of mask set).
void computeTNInfo(const SiteReads& site, const std::vector<uint32_t>& status, uint32_t mask, TNInfo& info,
                   bool triallelic, int debug);

// Assigns CLIP_ALLELE_PASS_OVERLAP to the eligible reads of the site,
// leaving one read of each overlapping pair. mates: per window its mate's
// window or -1 (a copy: made one-directional and restored here).
void removeOverlap(const SiteReads& site, Locus locus, std::vector<int> mates, std::vector<uint32_t>& status,
                   int debug);

// Known in dbSNP at the site and not in any COSMIC file.
bool isGermlineAtRisk(VCFCache* dbsnp, const std::vector<VCFCache*>& cosmic, Locus locus, int debug);

// The nine high-confidence counts of the called ALT k (0-based).
using HcCounts = std::array<int, 9>;
void calcAltRefCnt(const SiteReads& site, const std::vector<uint32_t>& status, uint32_t mask, int besti, int bestj,
                   int k, HcCounts& out, int debug, bool multi, double sigFactor = 0.5);

// "%s\t%u\t%d\t%s\t%c\n": name, 1-based window start, window length, CIGAR,
// 'T' or 'N'.
void printWindow(const ReadClip& c, bool tumor);

}  // namespace tnnovo
