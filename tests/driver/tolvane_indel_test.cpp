// The region pipeline on a small tumor/normal set with planted somatic
// indels (tests/driver/rudoz_indel_sim.py, made once per build tree): the
// calling regions and haplotype records of the small-variant detector at the
// indels, realigned reads holding the indels left-aligned, haplotype BAMs
// of the somatic and the germline callers that Picard's validator passes,
// and the somatic caller's indel calls against the truth.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "rudoz_indel_set.h"
#include "rudoz_set.h"
#include "support/test_util.h"

namespace {

using indelset::kIndelOracle;

std::string sh(const std::string& cmd) { return testutil::run_output(cmd); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream is(text);
  for (std::string l; std::getline(is, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}
using indelset::kIndelSet;
using indelset::needIndelSet;

TEST(TolvaneIndels, CallingRegionsHaplotypesAndLeftAlignedReads) {
  needIndelSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = kIndelSet;
  drivertest::Outcome o = drivertest::runDriver(
      d, "-t 4 -r '" + s + "/ref.fa' -i '" + s + "/tumor.bam' -i '" + s +
             "/normal.bam' --algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv "
             "--area_info area.txt --bam_output hap.bam out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(rudozset::picardErrors(d + "/hap.bam"), "");

  std::string report;
  const indelset::Totals t = indelset::checkHaplotypeBam(d, d + "/hap.bam", d + "/area.txt", report);
  const long planted = t.planted, inRegion = t.inRegion, carried = t.carried, holding = t.holding,
             leftAligned = t.leftAligned;
  ASSERT_GE(planted, 90) << report;
  EXPECT_GE(inRegion * 100, planted * 95) << report;
  EXPECT_GE(carried * 100, planted * 90) << report;
  ASSERT_GT(holding, 1000) << report;
  EXPECT_GE(leftAligned * 100, holding * 90) << report;

  // The calls against the planted indels, both sides through bcftools norm
  // -m-, allele by allele: PASS recall per tumor-fraction band (0.4 and 0.2
  // in the 0.2-0.5 band, 0.1 in the 0.1-0.2 band), the precision of PASS
  // indels, and the germline SNVs (none PASS; those called are flagged).
  const std::string norm = "bcftools norm -m- -f '" + s + "/ref.fa' ";
  std::map<std::string, double> truth;  // "pos ref alt" -> fraction
  for (const std::string& l : lines(sh(norm + "'" + s + "/indels.vcf.gz' 2>/dev/null | bcftools query -f "
                                       "'%POS %REF %ALT\t%AF\n'"))) {
    const size_t tab = l.find('\t');
    truth[l.substr(0, tab)] = std::stod(l.substr(tab + 1));
  }
  std::map<std::string, std::string> called;  // "pos ref alt" -> FILTER
  for (const std::string& l : lines(sh(norm + "'" + d + "/out.vcf.gz' 2>/dev/null | bcftools query -f "
                                       "'%POS %REF %ALT\t%FILTER\n'"))) {
    const size_t tab = l.find('\t');
    called[l.substr(0, tab)] = l.substr(tab + 1);
  }
  std::map<double, std::pair<int, int>> band;  // fraction -> planted, PASS
  for (const auto& [key, fraction] : truth) {
    ++band[fraction].first;
    band[fraction].second += called.count(key) && called[key] == "PASS";
  }
  std::ostringstream bands;
  for (const auto& [f, n] : band) bands << f << ": " << n.second << "/" << n.first << "\n";
  int passIndels = 0, truePass = 0;
  for (const auto& [key, filter] : called) {
    std::istringstream ks(key);
    std::string pos, ref, alt;
    ks >> pos >> ref >> alt;
    if (filter != "PASS" || ref.size() == alt.size()) continue;
    ++passIndels;
    truePass += truth.count(key) != 0;
  }
  std::cout << "indel PASS recall by fraction:\n" << bands.str() << "indel PASS precision: " << truePass << "/"
            << passIndels << "\n";
  const int hi = band[0.4].second + band[0.2].second, hiN = band[0.4].first + band[0.2].first;
  ASSERT_GE(hiN, 50) << bands.str();
  EXPECT_GE(hi, 0.90 * hiN) << bands.str();
  EXPECT_GE(band[0.1].second, 0.70 * band[0.1].first) << bands.str();
  EXPECT_GE(truePass, 0.90 * passIndels) << truePass << "/" << passIndels;
  int germ = 0, germPass = 0, germCalled = 0, germFlagged = 0;
  for (const std::string& l : lines(testutil::read_file(s + "/germline.tsv"))) {
    std::istringstream ls(l);
    std::string pos, ref, alt;
    ls >> pos >> ref >> alt;
    ++germ;
    const auto it = called.find(pos + " " + ref + " " + alt);
    if (it == called.end()) continue;
    ++germCalled;
    germPass += it->second == "PASS";
    germFlagged += (";" + it->second + ";").find(";germline_risk;") != std::string::npos ||
                   (";" + it->second + ";").find(";alt_allele_in_normal;") != std::string::npos;
  }
  ASSERT_GT(germ, 50);
  EXPECT_LE(germPass, 0.01 * germ);
  EXPECT_GE(germFlagged, 0.95 * germCalled) << germFlagged << "/" << germCalled;
}

// The germline caller's haplotype BAM, from the same realigned-read records.
TEST(TolvaneIndels, GermlineHaplotypeBamPassesPicard) {
  needIndelSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = kIndelSet;
  drivertest::Outcome o = drivertest::runDriver(
      d, "-t 4 -r '" + s + "/ref.fa' -i '" + s + "/tumor.bam' --algo Videdirozu --bam_output hap.bam out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_GT(std::stol(testutil::run_output("samtools view -c '" + d + "/hap.bam'")), 1000);
  EXPECT_EQ(rudozset::picardErrors(d + "/hap.bam"), "");
}

}  // namespace
