// The values of one Tolvane small-variant record (SiteCall), the per-site
// filters, dbSNP identifier and quality, and the region completion: p-values,
// the syn-mode selection, event counts and distances, the class-threshold
// filters of SynThresholds and the FILTER column.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfcache.h"

namespace tnnovo {

struct SiteCall {
  double tlod = 0, tlodMargin = 0, tlodLowmq = 0;
  double af = 0, afLowmq = 0;
  double nlod = 0, nlodMargin = 0, nlodLowmq = 0;
  double nlodf = 0, nlodfLowmq = 0;
  int tumorDepth = 0, tumorDepthLowmq = 0;
  int tumorAltHc = 0, tumorAltHcLowmq = 0;
  double normalAf = 0, normalAfLowmq = 0;
  int normalDepth = 0, normalDepthLowmq = 0;
  int normalAltHc = 0, normalAltHcLowmq = 0;
  int normalAltCount = 0;
  int normalAltQss = 0;
  std::string repeatUnit;
  int refRepeats = 0, altRepeats = 0;
  bool germlineAtRisk = false;
  int ecnt = 0, minEd = 0, maxEd = 0;
  double pv = 0, pv2 = 0, pvLowmq = 0, pvLowmq2 = 0;
  std::set<std::string> filters;
};

// What the filters read besides the parameter record.
struct FilterSetup {
  const VAzuvuvivozaNovoBase::Param* param = nullptr;
  const SynThresholds* syn = nullptr;  // syn mode 4
  bool hasNormal = true;
  bool hasGiven = false;
};

// The quality of a call: Q = 10^-tlodMargin, N = 10^-nlodMargin (with a
// normal), X = (Q + N) / (Q + 1 + N) or Q / (Q + 1), QUAL = -10 log10 X, or
// 10 tlodMargin when X is 0; 0 where Q or N overflows (X tends to 1).
double callQuality(double tlodMargin, double nlodMargin, bool hasNormal);

// Whether a panel-of-normals record (of those overlapping L, in file order)
// matches the call ref/alt at L.
bool ponMatches(const std::vector<const VCFCache::Event*>& events, Locus L, const Allele& ref, const Allele& alt);

// The dbSNP record at L whose REF equals siteRef (the site's longest REF)
// and one of whose ALTs equals siteAlt (the ALT over that span): its ID.
bool dbsnpMatch(const std::vector<const VCFCache::Event*>& events, Locus L, const std::string& siteRef,
                const std::string& siteAlt, std::string& id);

// The per-site step for the record of a call at L: filters, panel of
// normals, evidence in the normal, repeat contraction, dbSNP ID and QUAL.
// siteRef/siteAlt as for dbsnpMatch; caches may be null or empty.
void siteFilters(const FilterSetup& setup, VariantContext& rec, SiteCall& call, Locus L, const std::string& siteRef,
                 const std::string& siteAlt, VCFCache* dbsnp, const std::vector<VCFCache*>& pons);

// The capped two-sided Fisher test of {d1, d2; a1, a2}.
double fisherPValue(int d1, int d2, int a1, int a2);

// Region completion: records and calls in locus order (same length);
// write gets each kept record in order. The lists are emptied.
void completeRegion(const FilterSetup& setup, std::vector<VariantContext>& records, std::vector<SiteCall>& calls,
                    const std::function<void(VariantContext&)>& write);

}  // namespace tnnovo
