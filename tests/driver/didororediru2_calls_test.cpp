// The tumor/normal haplotype caller on a contaminated tumor (the shared set's
// tumor with 5% of reads of a second individual, rudoz_contam_sim.py):
// contamination downsampling removes the calls at the second individual's
// own sites and keeps the high-fraction somatic calls; both downsampling
// modes give one output for any thread count. Cis pairs of somatic SNVs
// (rudoz_sim.py "pairs") phased in the tumor column. The tumor-only
// threshold on TLOD. Given alleles in the haplotype BAM.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver_test_util.h"
#include "rudoz_contam_set.h"
#include "rudoz_set.h"
#include "tn_fixture.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;
using tnfixture::sh;

using contamset::callsOf;
using contamset::kContam;
using contamset::Site;
using contamset::sitesOf;

TEST(DIdororediru2Contamination, DownsamplingRemovesTheSecondIndividual) {
  contamset::needContaminatedSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = rudozset::kSet;
  const std::string in = "-r '" + s + "/ref.fa' -i '" + kContam + "/tumor.bam' -i '" + s + "/normal.bam' ";
  const std::string algo = "--algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL ";
  const std::string whole = "--interval c:1-150000 ", part = "--interval c:1-50000 ";
  ASSERT_EQ(runDriver(d, "-t 8 " + in + whole + algo + "plain.vcf.gz").status, 0);
  // Each mode on the whole interval, and on a part with 1 and 8 threads.
  for (const char* mode : {"0", "1"}) {
    const std::string ds = algo + "--tumor_contamination_frac 0.05 --contamination_downsample_mode " + mode + " ";
    ASSERT_EQ(runDriver(d, "-t 8 " + in + whole + ds + "m" + mode + ".vcf.gz").status, 0);
    for (const char* t : {"8", "1"}) {
      drivertest::Outcome o =
          runDriver(d, std::string("-t ") + t + " " + in + part + ds + "p" + mode + "t" + t + ".vcf.gz");
      ASSERT_EQ(o.status, 0) << o.err;
    }
  }
  // One output per mode for any thread count.
  auto body = [&](const std::string& name) { return sh("bcftools view -H '" + d + "/" + name + "'"); };
  EXPECT_EQ(body("p0t1.vcf.gz"), body("p0t8.vcf.gz"));
  EXPECT_EQ(body("p1t1.vcf.gz"), body("p1t8.vcf.gz"));
  EXPECT_FALSE(body("p1t8.vcf.gz").empty());

  // The sites inside the whole interval.
  const contamset::Figures plain = contamset::figuresOf(d + "/plain.vcf.gz", 150000);
  ASSERT_GT(plain.bSites, 80);
  const long before = plain.atB;
  ASSERT_GE(before, 10) << "the contaminant's sites are called without downsampling";
  for (const char* name : {"m0.vcf.gz", "m1.vcf.gz"}) {
    SCOPED_TRACE(name);
    const contamset::Figures f = contamset::figuresOf(d + "/" + name, 150000);
    EXPECT_LE(f.atB * 5, before) << before << " -> " << f.atB;  // a fall of at least 80%
    ASSERT_GT(f.planted, 30);
    EXPECT_GE(f.hit * 100, f.planted * 95) << f.hit << " of " << f.planted;
    std::printf("%s: contaminant sites called %ld -> %ld; recall at fraction >= 0.2 %ld of %ld\n", name, before,
                f.atB, f.hit, f.planted);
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

// Tumor-only: a site is written when its TLOD reaches min_tumor_lod (3.0 by
// default): the default run holds exactly the records of a run at 2.9 whose
// TLOD is at least 3.0, and some records lie between the two.
TEST(DIdororediru2TumorOnly, TumorLodThreshold) {
  rudozset::needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = rudozset::kSet;
  const std::string in = "-t 4 -r '" + s + "/ref.fa' -i '" + s + "/tumor.bam' "
                         "--algo DIdororediru2 --tumor_sample TUMOR ";
  ASSERT_EQ(runDriver(d, in + "default.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, in + "--min_tumor_lod 2.9 low.vcf.gz").status, 0);
  // The records with their TLOD (one alternate each on this set).
  auto records = [&](const std::string& name) {
    std::map<std::string, double> out;
    std::istringstream is(sh("bcftools query -f '%POS %REF %ALT\t%TLOD\n' '" + d + "/" + name + "'"));
    for (std::string line; std::getline(is, line);) {
      const size_t tab = line.find('\t');
      out[line.substr(0, tab)] = std::stod(line.substr(tab + 1));
    }
    return out;
  };
  const std::map<std::string, double> high = records("default.vcf.gz"), low = records("low.vcf.gz");
  int between = 0;
  for (const auto& [site, tlod] : low) {
    SCOPED_TRACE(site);
    EXPECT_GE(tlod, 2.9);
    if (tlod >= 3.005) { EXPECT_EQ(high.count(site), 1u); }
    if (tlod < 2.995) {
      EXPECT_EQ(high.count(site), 0u);
      ++between;
    }
  }
  for (const auto& [site, tlod] : high) {
    EXPECT_EQ(low.count(site), 1u) << site;
    EXPECT_GE(tlod, 2.995) << site;
  }
  EXPECT_GT(between, 0) << "no record with a TLOD in [2.9, 3.0)";
}

// Per given record "<pos> <filter> <carried> <in a region>": carried when a
// haplotype record (no ZR) holds the alternate base at the position, in a
// region when a ZH call region covers it. Arguments: BAM, given.tsv (pos
// ref alt filter).
const char* kGivenOracle = R"(
import sys, pysam
bam, given = sys.argv[1:3]
haps = [r for r in pysam.AlignmentFile(bam) if not r.has_tag('ZR')]
regions = {tuple(int(x) for x in h.get_tag('ZH')[1:].split('_')[:2]) for h in haps}
def base_at(h, q):
    for qp, rp in h.get_aligned_pairs(matches_only=True):
        if rp == q:
            return h.query_sequence[qp]
    return None
for l in open(given):
    p, r, a, f = l.split()
    q = int(p) - 1
    carried = any(base_at(h, q) == a for h in haps if h.reference_start <= q < h.reference_end)
    print(p, f, int(carried), int(any(s <= q < e for s, e in regions)))
)";

// Given alleles: the planted somatic SNVs (PASS), alleles no read supports
// with FILTER "." and with LowQual, each far from every planted site. The
// PASS and "." ones are carried by a haplotype record inside a call region;
// the unsupported LowQual ones only with --given_include_all 1.
TEST(DIdororediru2Given, CarriedByHaplotypeRecords) {
  rudozset::needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path(), s = rudozset::kSet;
  const std::string fa = sh("samtools faidx '" + s + "/ref.fa' c:1-40000 | grep -v '>' | tr -d '\\n'");
  ASSERT_EQ(fa.size(), 40000u);
  std::vector<long> used;
  for (const char* f : {"/somatic.tsv", "/germline.tsv"})
    for (const auto& [site, x] : sitesOf(s + f)) used.push_back(std::get<0>(site));
  auto far = [&](long p) {
    for (long q : used)
      if (std::labs(q - p) < 150) return false;
    return true;
  };
  std::ostringstream vcf, tsv;
  vcf << "##fileformat=VCFv4.2\n##contig=<ID=c,length=300000>\n##FILTER=<ID=LowQual,Description=\"low\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::map<long, std::string> rows;  // pos -> "ref alt filter"
  for (const auto& [site, x] : sitesOf(s + "/somatic.tsv"))
    if (std::get<0>(site) <= 35000) rows[std::get<0>(site)] = std::get<1>(site) + " " + std::get<2>(site) + " PASS";
  int made = 0;
  for (long p = 2000; p < 38000 && made < 16; p += 1100)
    if (far(p)) {
      const char r = fa[size_t(p - 1)], a = r == 'A' ? 'C' : 'A';
      rows[p] = std::string(1, r) + " " + a + (made++ % 2 ? " LowQual" : " .");
      used.push_back(p);
    }
  for (const auto& [p, row] : rows) {
    std::istringstream ls(row);
    std::string r, a, f;
    ls >> r >> a >> f;
    vcf << "c\t" << p << "\t.\t" << r << "\t" << a << "\t.\t" << f << "\t.\n";
    tsv << p << " " << row << "\n";
  }
  testutil::write_file(d + "/given.vcf", vcf.str());
  testutil::write_file(d + "/given.tsv", tsv.str());
  ASSERT_EQ(testutil::run("cd '" + d + "' && bgzip given.vcf && tabix -p vcf given.vcf.gz"), 0);
  testutil::write_file(d + "/oracle.py", kGivenOracle);
  const std::string in = "-t 4 -r '" + s + "/ref.fa' -i '" + s + "/tumor.bam' -i '" + s +
                         "/normal.bam' --interval c:1-40000 --algo DIdororediru2 --tumor_sample TUMOR "
                         "--normal_sample NORMAL --given given.vcf.gz ";
  for (const char* all : {"0", "1"}) {
    SCOPED_TRACE(std::string("given_include_all ") + all);
    const std::string bam = std::string("h") + all + ".bam";
    drivertest::Outcome o = runDriver(d, in + "--given_include_all " + all + " --bam_output " + bam + " o" + all +
                                             ".vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    int st = 0;
    const std::string report = sh(std::string("'") + testutil::test_python() + "' '" + d + "/oracle.py' '" + d + "/" +
                                      bam + "' '" + d + "/given.tsv'",
                                  &st);
    ASSERT_EQ(st, 0) << report;
    std::istringstream is(report);
    int pass = 0, dot = 0, lowQual = 0;
    for (std::string line; std::getline(is, line);) {
      std::istringstream ls(line);
      long p;
      std::string f;
      int carried = 0, inRegion = 0;
      ls >> p >> f >> carried >> inRegion;
      if (f == "LowQual") {
        ++lowQual;
        EXPECT_EQ(carried, all[0] == '1' ? 1 : 0) << line;
        if (all[0] == '1') { EXPECT_EQ(inRegion, 1) << line; }
      } else {
        ++(f == "PASS" ? pass : dot);
        EXPECT_EQ(carried, 1) << line;
        EXPECT_EQ(inRegion, 1) << line;
      }
    }
    EXPECT_GE(pass, 10) << report;
    EXPECT_GE(dot, 5) << report;
    EXPECT_GE(lowQual, 5) << report;
  }
  // Regions without a given allele are called as without --given: every
  // planted somatic site the run without it calls is called with it.
  ASSERT_EQ(runDriver(d, "-t 4 -r '" + s + "/ref.fa' -i '" + s + "/tumor.bam' -i '" + s +
                             "/normal.bam' --interval c:1-40000 --algo DIdororediru2 --tumor_sample TUMOR "
                             "--normal_sample NORMAL plain.vcf.gz")
                .status,
            0);
  const std::set<Site> plain = callsOf(d + "/plain.vcf.gz"), with = callsOf(d + "/o0.vcf.gz");
  int outside = 0;
  for (const auto& [site, fraction] : sitesOf(s + "/somatic.tsv"))
    if (plain.count(site)) {
      EXPECT_EQ(with.count(site), 1u) << std::get<0>(site);
      outside += std::get<0>(site) > 35000;
    }
  EXPECT_GT(outside, 0) << "no planted site called outside the given records";
}

}  // namespace
