// The tumor/normal haplotype caller on a contaminated tumor (the shared set's
// tumor with 5% of reads of a second individual, rudoz_contam_sim.py):
// contamination downsampling removes the calls at the second individual's
// own sites and keeps the high-fraction somatic calls; both downsampling
// modes give one output for any thread count. Cis pairs of somatic SNVs
// (rudoz_sim.py "pairs") phased in the tumor column.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver_test_util.h"
#include "rudoz_set.h"
#include "tn_fixture.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;
using tnfixture::sh;

const std::string kContam = PELMORIX_BINARY_DIR "/tests/rudoz_contam_set";

void needContaminatedSet() {
  rudozset::needSet();
  int st = testutil::run("flock '" + kContam + ".lock' python3 '" + std::string(PELMORIX_SOURCE_DIR) +
                         "/tests/driver/rudoz_contam_sim.py' '" + kContam + "' '" + rudozset::kSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed";
}

using Site = std::tuple<long, std::string, std::string>;

std::set<Site> callsOf(const std::string& vcf) {
  std::set<Site> out;
  std::istringstream is(sh("bcftools norm -m- '" + vcf + "' 2>/dev/null | bcftools query -f '%POS\\t%REF\\t%ALT\\n'"));
  long p;
  std::string r, a;
  while (is >> p >> r >> a) out.insert({p, r, a});
  return out;
}

// pos ref alt and a fourth column (the fraction of somatic.tsv).
std::map<Site, std::string> sitesOf(const std::string& tsv) {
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

TEST(DIdororediru2Contamination, DownsamplingRemovesTheSecondIndividual) {
  needContaminatedSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = rudozset::kSet;
  const std::string in =
      "-r '" + s + "/ref.fa' -i '" + kContam + "/tumor.bam' -i '" + s + "/normal.bam' --interval c:1-200000 ";
  const std::string algo = "--algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL ";
  ASSERT_EQ(runDriver(d, "-t 8 " + in + algo + "plain.vcf.gz").status, 0);
  for (const char* mode : {"0", "1"}) {
    const std::string ds = algo + "--tumor_contamination_frac 0.05 --contamination_downsample_mode " + mode + " ";
    for (const char* t : {"8", "1"}) {
      drivertest::Outcome o = runDriver(d, std::string("-t ") + t + " " + in + ds + "m" + mode + "t" + t + ".vcf.gz");
      ASSERT_EQ(o.status, 0) << o.err;
    }
  }
  ASSERT_EQ(runDriver(d, "-t 8 " + in + algo +
                             "--tumor_contamination_frac 0.05 --contamination_downsample_mode 1 again.vcf.gz")
                .status,
            0);
  // One output per mode, for any thread count and on every run.
  auto body = [&](const std::string& name) { return sh("bcftools view -H '" + d + "/" + name + "'"); };
  EXPECT_EQ(body("m0t1.vcf.gz"), body("m0t8.vcf.gz"));
  EXPECT_EQ(body("m1t1.vcf.gz"), body("m1t8.vcf.gz"));
  EXPECT_EQ(body("again.vcf.gz"), body("m1t8.vcf.gz"));

  // The sites inside the interval.
  auto within = [](std::map<Site, std::string> m) {
    for (auto it = m.begin(); it != m.end();) it = std::get<0>(it->first) <= 200000 ? std::next(it) : m.erase(it);
    return m;
  };
  const std::map<Site, std::string> b = within(sitesOf(kContam + "/b_sites.tsv"));
  const std::map<Site, std::string> somatic = within(sitesOf(s + "/somatic.tsv"));
  ASSERT_GT(b.size(), 100u);
  auto atB = [&](const std::set<Site>& calls) {
    long n = 0;
    for (const auto& [site, zygosity] : b) n += calls.count(site);
    return n;
  };
  auto highRecall = [&](const std::set<Site>& calls, long& planted) {
    long hit = 0;
    planted = 0;
    for (const auto& [site, fraction] : somatic)
      if (std::stod(fraction) >= 0.2) {
        ++planted;
        hit += calls.count(site);
      }
    return hit;
  };
  const std::set<Site> plain = callsOf(d + "/plain.vcf.gz");
  const long before = atB(plain);
  ASSERT_GE(before, 10) << "the contaminant's sites are called without downsampling";
  for (const char* name : {"m0t8.vcf.gz", "m1t8.vcf.gz"}) {
    SCOPED_TRACE(name);
    const std::set<Site> calls = callsOf(d + "/" + name);
    const long after = atB(calls);
    EXPECT_LE(after * 5, before) << before << " -> " << after;  // a fall of at least 80%
    long planted = 0;
    const long hit = highRecall(calls, planted);
    ASSERT_GT(planted, 40);
    EXPECT_GE(hit * 100, planted * 95) << hit << " of " << planted;
    std::printf("%s: contaminant sites called %ld -> %ld; recall at fraction >= 0.2 %ld of %ld\n", name, before,
                after, hit, planted);
  }
}

// Cis pairs of somatic SNVs 8 to 30 bases apart: the pairs both of whose
// sites are called, and how many the phaser joins (same PID and PS in the
// tumor column, with the same phased PGT: cis); --phasing 0 writes none.
// The phaser joins two sites only when the same haplotypes carry both; the
// assembled haplotypes of most pairs hold all four combinations of the two
// alleles (the 10-mer graph has one bubble per SNV), so most pairs stay
// unphased (see the caller's README).
TEST(DIdororediru2Phasing, CisPairs) {
  const std::string set = PELMORIX_BINARY_DIR "/tests/rudoz_pairs_set";
  rudozset::needSimulatedSet(set, "60000 7 pairs");
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = "-t 4 -r '" + set + "/ref.fa' -i '" + set + "/tumor.bam' -i '" + set + "/normal.bam' ";
  const std::string algo = "--algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL ";
  ASSERT_EQ(runDriver(d, in + algo + "ph.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, in + algo + "--phasing 0 flat.vcf.gz").status, 0);
  const rudozset::CisPairs c = rudozset::cisPairs(set, d + "/ph.vcf.gz");
  const size_t pairs = c.pairs, called = c.called, joined = c.joined;
  ASSERT_GE(pairs, 50u);
  EXPECT_GE(called * 100, pairs * 95);
  RecordProperty("joined", int(joined));
  std::printf("cis pairs: %zu planted, %zu called, %zu joined\n", pairs, called, joined);
  EXPECT_GT(joined, 0u);
  EXPECT_EQ(sh("bcftools view -H '" + d + "/flat.vcf.gz' | grep -c 'PGT\\|PID\\|:PS' || true"), "0\n");
}

}  // namespace
