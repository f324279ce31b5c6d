// Site filters of VAzuvuvivoza (see SiteFilters.h).
#include "algo/onco/VAzuvuvivoza/SiteFilters.h"

#include <algorithm>

namespace vazu {

bool strandArtifact(const FilterSettings& s, double powerFwd, double tlodFwd, double powerRev, double tlodRev) {
  return (powerFwd > s.minStrandBiasPower && tlodFwd < s.minStrandBiasLod) ||
         (powerRev > s.minStrandBiasPower && tlodRev < s.minStrandBiasLod);
}

void siteFilters(const FilterSettings& s, double tlod, bool inPanel, SiteSide& site) {
  if (tlod < s.minTumorLod) site.filters.insert("t_lod_fstar");
  if (site.tumorAf < s.filterTAltFrac) site.filters.insert("low_t_alt_frac");
  if (s.detectPon) return;
  if (inPanel) site.filters.insert("panel_of_normals");
  if ((site.normalAltCount > s.maxNormalAltCnt || site.normalAf > s.maxNormalAltFrac) &&
      site.normalAltQsum > s.maxNormalAltQsum)
    site.filters.insert("alt_allele_in_normal");
  if (s.filterStrContraction && site.unit.size() > 1 && site.refCount - site.altCount == 1)
    site.filters.insert("str_contraction");
  if (s.filterClusteredReadPosition) {
    auto within = [](double v, double limit) { return v >= 0 && v <= limit; };
    const double* r = site.readPos;
    if ((within(r[0], s.minPirMedian) && within(r[2], s.minPirMad)) ||
        (within(r[1], s.minPirMedian) && within(r[3], s.minPirMad)))
      site.filters.insert("clustered_read_position");
  }
}

bool regionFilters(const FilterSettings& s, std::vector<SiteSide>& sites, int32_t& minEd, int32_t& maxEd) {
  const size_t N = sites.size();
  minEd = maxEd = 0;
  if (N > 1) {
    minEd = sites[1].pos - sites[0].pos;
    maxEd = minEd;
    for (size_t i = 2; i < N; ++i) {
      const int32_t d = sites[i].pos - sites[0].pos;
      minEd = std::min(minEd, d);
      maxEd = std::max(maxEd, d);
    }
  }
  if (!s.detectPon)
    for (SiteSide& site : sites) {
      const bool altInNormal = site.filters.count("alt_allele_in_normal") != 0;
      if (N >= 2 && !altInNormal && site.normalAltCount > 0) site.filters.insert("multi_event_alt_allele_in_normal");
      if (N >= 3 && !altInNormal && site.normalAltCount == 0) site.filters.insert("homologous_mapping_event");
      if (N >= 2 && maxEd > 2) site.filters.insert("clustered_events");
    }
  return N > 1;
}

std::string filterText(const std::set<std::string>& names) {
  if (names.empty()) return "PASS";
  std::string t;
  for (const std::string& n : names) {
    if (!t.empty()) t += ';';
    t += n;
  }
  return t;
}

}  // namespace vazu
