// Site calling of the haplotype-based somatic callers (DIdororediru2,
// Tolvane2) on a scored region piece of the shared region core: fragments,
// per-allele likelihoods, contamination downsampling, TLOD / NLOD / NALOD,
// the allele filter, trimming, the record (GT, AF, PON, POPAF), the read
// attribution and the annotators, phasing and ECNT. The callers differ only
// in the settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/ContaminationDownsample.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "algo/vcall/videdirozu/RegionCaller.h"

class VCFCache;

class SomaticSiteCaller {
 public:
  struct Settings {
    int32_t tumorIndex = -1, normalIndex = -1;
    std::string tumorName, normalName;  // as the header names them; no normal name: tumor-only
    bool independentMates = false;
    bool phasing = true;
    bool callGermlineSites = false;
    float minNormalLod = 2.2f;
    double minTumorLod = 3.0;
    double defaultAfTumorNormal = 1e-6;
    double defaultAfTumorOnly = 5e-8;
    // A germline record whose AF and ALT lists differ in length: pair them
    // up to the shorter one (else fail naming germlineVcf).
    bool unevenAfListPairs = false;
    std::string germlineVcf;
    // The annotation context lists every output column (for the standard
    // annotators the caller selects, such as SOR).
    bool sampleColumns = false;
    onco::DownsampleSettings downsample;
    // The model filter: a scored read fits when some haplotype's cell is at
    // least -4 x min(ceil(0.02 x its length), maxErrorPerRead); below 0
    // every scored read fits.
    double maxErrorPerRead = -1.0;
  };

  // The caches are cloned (the clones move along the called regions).
  SomaticSiteCaller(RegionCaller& engine, const Settings& settings, const VCFCache* germline,
                    const std::vector<std::unique_ptr<VCFCache>>& pons);
  ~SomaticSiteCaller();
  void setContig(const char* contig);

  // Every candidate position of the call region K: the records go through
  // the engine's writeSite. given: the given alleles of the region.
  void callSites(const Interval& K, const VarMap& given, RegionScores& scores, VarMap& map);
  // The given alleles of the call region K with a non-empty ALT added to the
  // candidates.
  static void addGiven(const Interval& K, const VarMap& given, VarMap& map);
  // The read attribution and offsets of a site, then every annotator.
  // Whether a scored row of H cells of a read window of len bases fits.
  static bool modelFits(const double* row, size_t H, int len, double maxErrorPerRead);
  void annotateSite(int32_t pos, const Allele& ref, const std::vector<ReadClip>& clips,
                    const std::vector<Allele>& alts, VariantContext& record);

  RegionCaller& engine;
  Settings s;
  std::unique_ptr<VCFCache> germlineSites;
  std::vector<std::unique_ptr<VCFCache>> ponSites;

  // Per-site state, reused.
  AlleleLikelihoods al;
  std::vector<uint32_t> status;
  std::vector<char> marks;
  // The fragments of the scored reads of a region.
  struct Fragments {
    std::vector<const double*> rows;               // per read: the fragment's row (at its first read), or null
    std::vector<std::pair<int, int>> windows;      // per first read: the fragment's span, widened by 2
    std::vector<int> of;                           // per read: the fragment's first read, -1: none
    std::vector<double> store;
    // Rows summed per read name (a read whose first cell is NaN takes part
    // in none), kept at the first read; a name with three or more windows
    // spans its first two primary, non-duplicate alignments. With
    // independent mates every read is its own fragment and has no row.
    void form(const std::vector<ReadClip>& clips, const std::vector<double>& M, size_t H, bool independentMates);
  };
  Fragments fragments;
  std::vector<VariantContext> regionRecords;
  std::vector<int32_t> readAllele, readOffset, alleleCount;
};
