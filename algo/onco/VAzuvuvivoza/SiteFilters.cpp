// Site filters of VAzuvuvivoza (see SiteFilters.h).
#include "algo/onco/VAzuvuvivoza/SiteFilters.h"

#include <algorithm>
#include <cstdio>

#include "algo/onco/VAzuvuvivoza/RegionCalc.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

namespace vazu {

// Decides which clips count at a site and which filter names the site collects. removeOverlap sets
// the counted bit that the score code reads, so it has to run before a site is scored. siteFilters
// and regionFilters add names to the set in each SiteSide, and regionFilters looks up
// alt_allele_in_normal there, so siteFilters must come first. filterText turns the finished set
// into the output text.
constexpr uint32_t kCounted = 0x40;

void removeOverlap(int32_t p, const std::vector<ReadClip>& clips, std::vector<int>& mate, std::vector<uint32_t>& st,
                   const std::vector<double>& L, size_t A, int32_t tumorIndex, int32_t normalIndex, int debug) {
  auto sampleOf = [](const Read& r) { return r.rg ? r.rg->sampleIndex : -1; };
  const size_t n = clips.size();
  mate.resize(n, -1);
  // Only links to an earlier clip survive, so a pair is settled once, at its later clip: for clips
  // 3 and 7, mate[3] is cleared and mate[7] = 3 stays. Self links from a previous site go too.
  for (size_t j = 0; j < n; ++j)
    if (mate[j] >= 0 && int(j) <= mate[j]) mate[j] = -1;
  auto bestOf = [&](size_t r) {
    const double* row = &L[r * A];
    size_t b = 0;
    // Near ties stay with the lower index, which favours the reference.
    for (size_t a = 1; a < A; ++a)
      if (row[a] > row[b] + 0.000002) b = a;
    return b;
  };
  for (size_t j = 0; j < n; ++j) {
    st[j] &= ~kCounted;
    if (!(st[j] & CLIP_KEPT)) continue;
    st[j] |= kCounted;
    const int m = mate[j];
    if (m < 0) {
      // A self link marks a kept clip as seen. A later mate that finds a negative entry here knows
      // this clip was not kept, and stays counted unopposed.
      mate[j] = int(j);
      continue;
    }
    if (mate[size_t(m)] < 0) {
      mate[size_t(m)] = int(j);
      continue;
    }
    const ReadClip& a = clips[j];
    const ReadClip& b = clips[size_t(m)];
    if (!(Locus(p) >= a.sloc && Locus(p) < a.eloc && Locus(p) >= b.sloc && Locus(p) < b.eloc)) continue;
    const size_t bj = bestOf(j), bm = bestOf(size_t(m));
    const double* rj = &L[j * A];
    const double* rm = &L[size_t(m) * A];
    size_t loser;
    if (A < 2) {
      loser = rm[0] > rj[0] ? j : size_t(m);
    } else if (bj == bm) {
      loser = rm[bm] > rj[bj] ? j : size_t(m);
    } else if (sampleOf(*a.read) == tumorIndex) {
      st[j] &= ~kCounted;
      st[size_t(m)] &= ~kCounted;
      continue;
    } else {
      // Outside the tumor the alternate evidence is preserved: if m fits the reference best, m
      // loses, otherwise j does.
      loser = bm != 0 ? j : size_t(m);
    }
    st[loser] &= ~kCounted;
  }
  // Makes the links mutual: mate[7] = 3 sets mate[3] = 7 over its self link. Unpaired kept clips
  // keep pointing at themselves.
  for (size_t i = 0; i < n; ++i)
    if (mate[i] >= 0) mate[size_t(mate[i])] = int(i);
  if (debug & 0x100) {
    for (int tumor = 1; tumor >= 0; --tumor) {
      fprintf(stderr,
              tumor ? "tumor read filtered by overlapping reads\n" : "normal read filtered by overlapping reads\n");
      for (size_t r = 0; r < n; ++r) {
        const Read& rd = *clips[r].read;
        if ((sampleOf(rd) == tumorIndex) != bool(tumor) || !(st[r] & CLIP_KEPT) || (st[r] & kCounted)) continue;
        clipLine(stderr, "", int(r), clips[r], normalIndex);
      }
    }
  }
}

bool strandArtifact(const FilterSettings& s, double powerFwd, double tlodFwd, double powerRev, double tlodRev) {
  // A low LOD counts only on a strand with enough power to show the allele. With the defaults,
  // power 0.95 and LOD 1.5 fire, while power 0.5 and LOD 1.5 do not.
  return (powerFwd > s.minStrandBiasPower && tlodFwd < s.minStrandBiasLod) ||
         (powerRev > s.minStrandBiasPower && tlodRev < s.minStrandBiasLod);
}

void siteFilters(const FilterSettings& s, double tlod, bool inPanel, SiteSide& site) {
  if (tlod < s.minTumorLod) site.filters.insert("t_lod_fstar");
  if (site.tumorAf < s.filterTAltFrac) site.filters.insert("low_t_alt_frac");
  if (s.detectPon) return;
  if (inPanel) site.filters.insert("panel_of_normals");
  // Count or fraction may exceed its limit, but the quality sum must too: by default two alternate
  // reads summing to 21 are filtered, to 20 not.
  if ((site.normalAltCount > s.maxNormalAltCnt || site.normalAf > s.maxNormalAltFrac) &&
      site.normalAltQsum > s.maxNormalAltQsum)
    site.filters.insert("alt_allele_in_normal");
  if (s.filterStrContraction && site.unit.size() > 1 && site.refCount - site.altCount == 1)
    site.filters.insert("str_contraction");
  if (s.filterClusteredReadPosition) {
    // The lower bound keeps a missing value (-1) from passing as a small offset.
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
      // Distances run from the first site, not between neighbours: 100, 103 and 110 give 3 and 10.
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

bool foxog(char refBase, int altF1R2, int altF2R1, bool snv, double& value) {
  if (!(altF1R2 || altF2R1) || !snv) return false;
  // At reference C with 1 F1R2 and 3 F2R1 reads the value is 3 / 4 = 0.75.
  const int num = refBase == 'A' || refBase == 'C' ? altF2R1 : altF1R2;
  value = double(num) / double(altF1R2 + altF2R1);
  return true;
}

std::string filterText(const std::set<std::string>& names) {
  if (names.empty()) return "PASS";
  std::string t;
  // The set is ordered, so names come out alphabetically and without repeats.
  for (const std::string& n : names) {
    if (!t.empty()) t += ';';
    t += n;
  }
  return t;
}

}  // namespace vazu
