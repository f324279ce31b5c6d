// The site filters of the first-generation tumor/normal caller: plain rules
// over a called site's values, so other callers can share them.
//
// The rules run in the caller's phases: germline_risk and triallelic_site
// when the record is made, strand_artifact after the strand-bias values,
// t_lod_fstar and low_t_alt_frac after the annotators, then (not in
// panel-of-normals mode) panel_of_normals, alt_allele_in_normal,
// str_contraction and clustered_read_position, and the three region rules
// when the region is finished.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct ReadClip;

namespace vazu {

struct FilterSettings {
  bool detectPon = false;
  double minTumorLod = double(6.3f);
  double filterTAltFrac = 0;
  int32_t maxNormalAltCnt = 1;
  double maxNormalAltFrac = 0.03;
  int32_t maxNormalAltQsum = 20;
  bool filterStrContraction = true;
  bool filterClusteredReadPosition = false;
  double minPirMedian = 10.0;
  double minPirMad = 3.0;
  bool filterStrandBias = false;
  double minStrandBiasLod = 2.0;
  double minStrandBiasPower = 0.9;
};

// The side values of one called site.
struct SiteSide {
  int32_t pos = 0;
  double tumorAf = 0;
  int32_t normalAltCount = 0;
  double normalAf = 0;
  int32_t normalAltQsum = 0;
  bool tandemRepeat = false;
  std::string unit;
  int32_t refCount = 0, altCount = 0;
  // median left, median right, MAD left, MAD right offsets; -1 missing.
  double readPos[4] = {-1, -1, -1, -1};
  std::set<std::string> filters;
};

// strand_artifact of one site (only with filterStrandBias and one passing
// allele).
bool strandArtifact(const FilterSettings& s, double powerFwd, double tlodFwd, double powerRev, double tlodRev);

// The rules after the annotators: t_lod_fstar, low_t_alt_frac, then unless
// detectPon: panel_of_normals (inPanel), alt_allele_in_normal,
// str_contraction, clustered_read_position.
void siteFilters(const FilterSettings& s, double tlod, bool inPanel, SiteSide& site);

// The region's end: MIN_ED and MAX_ED (false when the region has one
// record, then both are "."), and the three multi-event rules on every site.
bool regionFilters(const FilterSettings& s, std::vector<SiteSide>& sites, int32_t& minEd, int32_t& maxEd);

// The overlapping-pair resolution of the site p: every clip with the kept
// bit (8) gets the counted bit (0x40) unless its mate of the pair also
// covers p and wins (tumor pairs on different alleles both lose); mate is
// the read-to-mate index (rewritten), L the allele likelihoods (A per clip).
void removeOverlap(int32_t p, const std::vector<ReadClip>& clips, std::vector<int>& mate, std::vector<uint32_t>& status,
                   const std::vector<double>& L, size_t A, int32_t tumorIndex, int32_t normalIndex, int debug);

// FOXOG of a sample: false ("." ) unless an alternate read was counted and
// the site is a one-base substitution; else the fraction of alternate reads
// in the orientation oxidative damage gives (F2R1 at reference A or C).
bool foxog(char refBase, int altF1R2, int altF2R1, bool snv, double& value);

// The FILTER text of a site's name set: "PASS" when it is empty.
std::string filterText(const std::set<std::string>& names);

}  // namespace vazu
