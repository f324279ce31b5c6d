// The contaminated tumor of the shared tumor/normal set (the set's tumor
// with 5% of reads of a second individual B, rudoz_contam_sim.py), made once
// per build tree under a lock, and the figures of a call set on it: calls at
// B's own sites and recall of the somatic sites of fraction 0.2 and above.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "rudoz_set.h"
#include "support/test_util.h"
#include "tn_fixture.h"

namespace contamset {

inline const std::string kContam = PELMORIX_BINARY_DIR "/tests/rudoz_contam_set";

inline void needContaminatedSet() {
  rudozset::needSet();
  int st = testutil::run("flock '" + kContam + ".lock' python3 '" + std::string(PELMORIX_SOURCE_DIR) +
                         "/tests/driver/rudoz_contam_sim.py' '" + kContam + "' '" + rudozset::kSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed";
}

using Site = std::tuple<long, std::string, std::string>;

// The records of a call set split to one ALT each.
inline std::set<Site> callsOf(const std::string& vcf) {
  std::set<Site> out;
  std::istringstream is(
      tnfixture::sh("bcftools norm -m- '" + vcf + "' 2>/dev/null | bcftools query -f '%POS\\t%REF\\t%ALT\\n'"));
  long p;
  std::string r, a;
  while (is >> p >> r >> a) out.insert({p, r, a});
  return out;
}

// pos ref alt and a fourth column (the fraction of somatic.tsv).
inline std::map<Site, std::string> sitesOf(const std::string& tsv) {
  std::map<Site, std::string> out;
  std::istringstream is(testutil::read_file(tsv));
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    long p;
    std::string r, a, x;
    if (ls >> p >> r >> a) {
      ls >> x;
      out[{p, r, a}] = x;
    }
  }
  return out;
}

// A call set's figures over the sites at or before end: B's sites (all and
// called), the planted somatic sites of fraction at least 0.2 (all and
// called).
struct Figures {
  long bSites = 0, atB = 0, planted = 0, hit = 0;
};
inline Figures figuresOf(const std::string& vcf, long end) {
  const std::set<Site> calls = callsOf(vcf);
  Figures f;
  for (const auto& [site, zygosity] : sitesOf(kContam + "/b_sites.tsv"))
    if (std::get<0>(site) <= end) {
      ++f.bSites;
      f.atB += calls.count(site);
    }
  for (const auto& [site, fraction] : sitesOf(rudozset::kSet + "/somatic.tsv"))
    if (std::get<0>(site) <= end && std::stod(fraction) >= 0.2) {
      ++f.planted;
      f.hit += calls.count(site);
    }
  return f;
}

}  // namespace contamset
