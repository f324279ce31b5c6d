// Tolvane2 end to end on the simulated tumor/normal set: the call set
// against the truth, its own annotations (ADFQ against a scipy hypergeom
// walk of the allele depths, SOR), the callable statistics against samtools
// depth, determinism across threads and the debug switch, tumor-only runs,
// contamination downsampling, overlapping mates counted once or twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver_test_util.h"
#include "rudoz_contam_set.h"
#include "somatic_callset.h"
#include "support/test_util.h"
#include "tn_fixture.h"

namespace {

using drivertest::runDriver;
using namespace somaticset;

const std::string kInputs = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet + "/normal.bam' ";
const std::string kAlgo = "--algo Tolvane2 --tumor_sample TUMOR --normal_sample NORMAL ";

// ADFQ of every record (its text in the file) against the two-tail walk
// over hypergeometric probabilities (scipy, tests/support/adfq_walk.py) of
// the tumor and normal allele depths; prints the records checked, the
// largest difference, the smallest ADFQ, and the records whose INFO DP is
// below the FORMAT DP sum.
const std::string kAdfqOracle = std::string("import gzip, sys\nsys.path.insert(0, \"") + PELMORIX_SOURCE_DIR +
                                 "/tests/support\")\nfrom adfq_walk import phred\n" + R"(rows = []
for line in gzip.open(sys.argv[1], "rt"):
    if line.startswith("#"): continue
    f = line.rstrip("\n").split("\t")
    info = dict(x.split("=", 1) for x in f[7].split(";") if "=" in x)
    keys = f[8].split(":")
    cols = [dict(zip(keys, c.split(":"))) for c in f[9:]]
    rows.append([info["ADFQ"], info["DP"]] + [v for c in cols for v in (c["AD"], c["DP"])])
n, worst, low, dp = 0, 0.0, 1e300, 0
for f in rows:
    adfq = [float(x) for x in f[0].split(",")]
    normal = [int(x) for x in f[2].split(",")]  # columns NORMAL, TUMOR
    tumor = [int(x) for x in f[4].split(",")]
    if int(f[1]) < int(f[3]) + int(f[5]): dp += 1
    for k in range(1, len(tumor)):
        worst = max(worst, abs(adfq[k - 1] - phred(tumor[k], normal[k], tumor[0], normal[0])))
        low = min(low, adfq[k - 1])
    n += 1
print(n, worst, low, dp)
)";

TEST(Tolvane2Calling, TumorNormalCallSetMeetsTheTruth) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string py = callSetOracle(d);
  drivertest::Outcome o = runDriver(
      d, "-t 4 " + kInputs + kAlgo + "--germline_vcf germ.vcf.gz --pon '" + kSet + "/pon.vcf.gz' out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  int st = 0;
  EXPECT_EQ(sh("bcftools view '" + d + "/out.vcf.gz' 2>&1 >/dev/null", &st), "");
  EXPECT_EQ(st, 0);
  checkCallSet(d, py, {"ADFQ", "SOR"});
  EXPECT_EQ(sh("bcftools query -l '" + d + "/out.vcf.gz'"), "NORMAL\nTUMOR\n");
  testutil::write_file(d + "/adfq.py", kAdfqOracle);
  const std::string report =
      sh(std::string("'") + testutil::test_python() + "' '" + d + "/adfq.py' '" + d + "/out.vcf.gz'", &st);
  ASSERT_EQ(st, 0) << report;
  std::istringstream is(report);
  int n = 0, dpBelow = -1;
  double worst = 1, low = -1;
  is >> n >> worst >> low >> dpBelow;
  EXPECT_GT(n, 100) << report;
  EXPECT_LE(worst, 1e-6) << report;
  EXPECT_GE(low, 0) << report;
  EXPECT_EQ(dpBelow, 0) << report;
}

TEST(Tolvane2Calling, CallableStatisticsAndDeterminism) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string region = "--interval c:1-30000 ";
  // Nothing active and no palindrome clipping: the loci of depth 10.
  drivertest::Outcome o = runDriver(
      d, "-t 4 " + region + kInputs + kAlgo + "--min_init_tumor_lod 1000 --trim_itr_errors 0 quiet.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const uint64_t depth = tnfixture::depthCallable("-r c:1-30000 '" + kSet + "/tumor.bam' '" + kSet + "/normal.bam'");
  EXPECT_GT(depth, 25000u);
  EXPECT_EQ(testutil::read_file(d + "/quiet.vcf.gz.stats"),
            "statistic\tvalue\ncallable\t" + std::to_string(depth) + "\n");
  EXPECT_EQ(sh("bcftools view -H '" + d + "/quiet.vcf.gz' | wc -l"), "0\n");
  // Default runs: at least that count; the same files for 1 thread, for 8
  // threads (one shard: the idle workers assemble its regions) and for 8
  // threads with every diagnostic switched on (every region inline).
  ASSERT_EQ(runDriver(d, "-t 1 " + region + kInputs + kAlgo + "t1.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, "-t 8 " + region + kInputs + kAlgo + "t8.vcf.gz").status, 0);
  o = runDriver(d, "-t 8 " + region + kInputs + kAlgo + "dbg.vcf.gz", "dbgloc='*#511'");
  ASSERT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("is active\n"), std::string::npos);
  const std::string body = sh("bcftools view -H '" + d + "/t1.vcf.gz'");
  EXPECT_GT(std::count(body.begin(), body.end(), '\n'), 10);
  for (const char* other : {"t8", "dbg"}) {
    EXPECT_EQ(sh("bcftools view -H '" + d + "/" + other + ".vcf.gz'"), body) << other;
    EXPECT_EQ(testutil::read_file(d + "/" + other + ".vcf.gz.stats"), testutil::read_file(d + "/t1.vcf.gz.stats"))
        << other;
  }
  const std::string stats = testutil::read_file(d + "/t1.vcf.gz.stats");
  const uint64_t n = std::stoull(stats.substr(stats.rfind('\t') + 1));
  EXPECT_GE(n, depth);
  EXPECT_LE(n, depth + 30000 / 10);
}

TEST(Tolvane2Calling, TumorOnly) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  callSetOracle(d);  // germ.vcf.gz: AF 0.3 at the germline sites
  const std::string in = "-r '" + kSet + "/ref.fa' --interval c:1-80000 -i '" + kSet + "/tumor.bam' ";
  const std::string algo = "--algo Tolvane2 --tumor_sample TUMOR ";
  ASSERT_EQ(runDriver(d, in + algo + "plain.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, in + algo + "--germline_vcf germ.vcf.gz resource.vcf.gz").status, 0);
  EXPECT_EQ(sh("bcftools query -l '" + d + "/plain.vcf.gz'"), "TUMOR\n");
  EXPECT_EQ(sh("bcftools view -H '" + d + "/plain.vcf.gz' | grep -c 'NLOD=\\|NALOD='"), "0\n");
  // POPAF: the tumor-only default 5e-8 everywhere without a resource.
  EXPECT_EQ(sh("bcftools query -f '%POPAF\n' '" + d + "/plain.vcf.gz' | sort -u"), "7.3\n");
  std::vector<int> germ;
  {
    std::istringstream g(testutil::read_file(kSet + "/germline.tsv"));
    int p;
    std::string r, a;
    while (g >> p >> r >> a)
      if (p <= 80000) germ.push_back(p);
  }
  auto called = [&](const std::string& vcf) {
    std::istringstream is(sh("bcftools query -f '%POS\n' '" + d + "/" + vcf + "'"));
    std::map<int, int> m;
    for (int p; is >> p;) m[p] = 1;
    size_t hits = 0;
    for (int p : germ) hits += m.count(p);
    return hits;
  };
  ASSERT_GT(germ.size(), 50u);
  EXPECT_GT(called("plain.vcf.gz"), germ.size() / 2);
  // detect_pon on the normal BAM alone: that sample is the tumor.
  ASSERT_EQ(runDriver(d, "-r '" + kSet + "/ref.fa' --interval c:1-80000 -i '" + kSet +
                             "/normal.bam' --algo Tolvane2 --detect_pon --phasing 0 pon.vcf.gz")
                .status,
            0);
  EXPECT_EQ(sh("bcftools query -l '" + d + "/pon.vcf.gz'"), "NORMAL\n");
  EXPECT_NE(sh("bcftools view -h '" + d + "/pon.vcf.gz'").find("##tumor_sample=NORMAL\n"), std::string::npos);
  EXPECT_GT(called("pon.vcf.gz"), germ.size() / 2);
  EXPECT_EQ(sh("bcftools view -H '" + d + "/pon.vcf.gz' | grep -c 'PGT\\|PID\\|:PS'"), "0\n");
  // At most 2% (and, on this small set, at most 2 sites).
  EXPECT_LE(called("resource.vcf.gz"), std::max<size_t>(2, germ.size() * 2 / 100));
}

// The planted somatic sites of [1, end] as (position, REF, ALT).
std::vector<std::tuple<int, std::string, std::string>> planted(int end) {
  std::vector<std::tuple<int, std::string, std::string>> v;
  std::istringstream t(testutil::read_file(kSet + "/somatic.tsv"));
  int p;
  std::string r, a, f;
  while (t >> p >> r >> a >> f)
    if (p <= end) v.emplace_back(p, r, a);
  return v;
}

// Position -> "ALT\tTLOD" of a call set.
std::map<int, std::string> callsOf(const std::string& vcf) {
  std::map<int, std::string> m;
  std::istringstream is(sh("bcftools query -f '%POS\t%ALT\t%TLOD\t%POPAF\n' '" + vcf + "'"));
  for (std::string line; std::getline(is, line);) m[std::stoi(line)] = line.substr(line.find('\t') + 1);
  return m;
}

void bgzipVcf(const std::string& d, const std::string& name, const std::string& body) {
  testutil::write_file(d + "/" + name, "##fileformat=VCFv4.2\n##contig=<ID=c,length=300000>\n"
                                       "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
                                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + body);
  ASSERT_EQ(testutil::run("cd '" + d + "' && bgzip -f " + name + " && tabix -f -p vcf " + name + ".gz"), 0);
}

// Given alleles at the planted sites are written whatever their scores; a
// "LowQual" given record only with given_include_all.
TEST(Tolvane2Calling, GivenAlleles) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string run = kInputs + "--interval c:1-30000 " + kAlgo;
  ASSERT_EQ(runDriver(d, run + "plain.vcf.gz").status, 0);
  const std::map<int, std::string> plain = callsOf(d + "/plain.vcf.gz");
  const auto sites = planted(30000);
  ASSERT_GT(sites.size(), 10u);
  int missed = -1;  // a planted site the plain run does not call
  for (const auto& [p, r, a] : sites)
    if (!plain.count(p)) missed = p;
  ASSERT_GE(missed, 0);
  std::ostringstream v;
  for (const auto& [p, r, a] : sites) v << "c\t" << p << "\t.\t" << r << "\t" << a << "\t.\t" << (p == missed ? "LowQual" : "PASS") << "\t.\n";
  bgzipVcf(d, "given.vcf", v.str());
  ASSERT_EQ(runDriver(d, run + "--given given.vcf.gz given.out.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, run + "--given given.vcf.gz --given_include_all 1 all.out.vcf.gz").status, 0);
  const std::map<int, std::string> given = callsOf(d + "/given.out.vcf.gz"), all = callsOf(d + "/all.out.vcf.gz");
  size_t low = 0;
  for (const auto& [p, r, a] : sites) {
    SCOPED_TRACE(p);
    if (p == missed) {
      EXPECT_FALSE(given.count(p));
      ASSERT_TRUE(all.count(p));
      EXPECT_EQ(all.at(p).rfind(a + "\t", 0), 0u);
      continue;
    }
    ASSERT_TRUE(given.count(p));
    EXPECT_EQ(given.at(p).rfind(a + "\t", 0), 0u);
    low += std::stod(given.at(p).substr(a.size() + 1)) < 3.0;
  }
  EXPECT_GE(low, 1u);  // forced alleles below min_tumor_lod
}

// Two shard runs merged give the traversal's records and callable count.
TEST(Tolvane2Calling, ShardRunsMergeToTheTraversal) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = "-t 4 " + kInputs;
  ASSERT_EQ(runDriver(d, in + kAlgo + "whole.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, in + "--shard c:1-150000 " + kAlgo + "p1.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, in + "--shard c:150001-300000 " + kAlgo + "p2.vcf.gz").status, 0);
  drivertest::Outcome o = runDriver(d, "--algo Tolvane2 --merge m.vcf.gz p1.vcf.gz p2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(d + "/m.vcf.gz.stats"), testutil::read_file(d + "/whole.vcf.gz.stats"));
  EXPECT_EQ(sh("bcftools view -H '" + d + "/m.vcf.gz'"), sh("bcftools view -H '" + d + "/whole.vcf.gz'"));
}

// POPAF at a resource record whose AF list is shorter than its ALT list:
// the walk stops at the last value (DIdororediru2 refuses such a record).
TEST(Tolvane2Calling, GermlineAfListShorterThanAltList) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = kInputs + "--interval c:1-30000 ";
  ASSERT_EQ(runDriver(d, in + kAlgo + "plain.vcf.gz").status, 0);
  const std::map<int, std::string> plain = callsOf(d + "/plain.vcf.gz");
  std::vector<std::tuple<int, std::string, std::string>> called;
  for (const auto& s : planted(30000))
    if (plain.count(std::get<0>(s)) && plain.at(std::get<0>(s)).rfind(std::get<2>(s) + "\t", 0) == 0) called.push_back(s);
  ASSERT_GE(called.size(), 2u);
  // First site: its allele second with one AF value (unpaired); second
  // site: its allele first with one AF value (paired, POPAF 3).
  const auto& [p1, r1, a1] = called[0];
  const auto& [p2, r2, a2] = called[1];
  auto other = [](const std::string& r, const std::string& a) {
    for (const char* b : {"A", "C", "G", "T"})
      if (r != b && a != b) return std::string(b);
    return std::string("N");
  };
  bgzipVcf(d, "germ.vcf",
           "c\t" + std::to_string(p1) + "\t.\t" + r1 + "\t" + other(r1, a1) + "," + a1 + "\t.\t.\tAF=0.3\n" + "c\t" +
               std::to_string(p2) + "\t.\t" + r2 + "\t" + a2 + "," + other(r2, a2) + "\t.\t.\tAF=0.001\n");
  drivertest::Outcome o = runDriver(d, in + kAlgo + "--germline_vcf germ.vcf.gz out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::map<int, std::string> out = callsOf(d + "/out.vcf.gz");
  ASSERT_TRUE(out.count(p1) && out.count(p2));
  EXPECT_EQ(out.at(p1).substr(out.at(p1).rfind('\t') + 1), "6");
  EXPECT_EQ(out.at(p2).substr(out.at(p2).rfind('\t') + 1), "3");
  o = runDriver(d, in + "--algo DIdororediru2 --tumor_sample TUMOR --normal_sample NORMAL --germline_vcf germ.vcf.gz "
                        "d.vcf.gz");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("the size of AF doesn't match that of ALT"), std::string::npos) << o.err;
}

// Cis pairs of somatic SNVs 8 to 30 bases apart (rudoz_sim.py "pairs"):
// every pair the phaser joins shares PID, PGT and PS in the tumor column
// with the same PGT (cis); --phasing 0 writes none of them.
TEST(Tolvane2Calling, CisPairsPhased) {
  const std::string set = PELMORIX_BINARY_DIR "/tests/rudoz_pairs_set";
  rudozset::needSimulatedSet(set, "60000 7 pairs");
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = "-t 4 -r '" + set + "/ref.fa' -i '" + set + "/tumor.bam' -i '" + set + "/normal.bam' ";
  ASSERT_EQ(runDriver(d, in + kAlgo + "ph.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, in + kAlgo + "--phasing 0 flat.vcf.gz").status, 0);
  const rudozset::CisPairs c = rudozset::cisPairs(set, d + "/ph.vcf.gz");
  const size_t pairs = c.pairs, called = c.called, joined = c.joined;
  ASSERT_GE(pairs, 50u);
  EXPECT_GE(called, pairs * 95 / 100);
  // The phaser joins only part of the pairs on this set with the default
  // k-mer sizes 10 and 25: two SNVs further apart than a k-mer make two
  // bubbles, whose paths give all four allele combinations, and a pair is
  // joined only when the same haplotypes carry both (see the caller's
  // README): 12 of 100 measured; at least 8% must be joined.
  std::printf("cis pairs at the default k-mer sizes: %zu planted, %zu called, %zu joined\n", pairs, called, joined);
  EXPECT_GE(joined * 100, pairs * 8) << joined << " of " << pairs;
  EXPECT_EQ(sh("bcftools view -H '" + d + "/flat.vcf.gz' | grep -c 'PGT\\|PID\\|:PS'"), "0\n");
  // With k-mers longer than every pair's distance no haplotype splits a
  // pair: at least 90% are joined, each one cis with its PS.
  ASSERT_EQ(runDriver(d, in + kAlgo + "--kmer_sizes 35 k35.vcf.gz").status, 0);
  const rudozset::CisPairs k = rudozset::cisPairs(set, d + "/k35.vcf.gz");
  EXPECT_GE(k.called * 100, k.pairs * 95);
  EXPECT_GE(k.joined * 100, k.pairs * 90) << k.joined << " of " << k.pairs;
}

// On the contaminated tumor (5% of reads of a second individual B): the calls
// at B's own sites fall by at least 80% with the contamination fraction
// given, and recall in the band 0.2-0.5 stays at least 0.95.
TEST(Tolvane2Calling, ContaminationDownsampling) {
  contamset::needContaminatedSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = "-t 8 -r '" + kSet + "/ref.fa' -i '" + contamset::kContam + "/tumor.bam' -i '" + kSet +
                         "/normal.bam' --interval c:1-150000 " + kAlgo;
  ASSERT_EQ(runDriver(d, in + "plain.vcf.gz").status, 0);
  drivertest::Outcome o = runDriver(d, in + "--tumor_contamination_frac 0.05 ds.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const contamset::Figures plain = contamset::figuresOf(d + "/plain.vcf.gz", 150000),
                           ds = contamset::figuresOf(d + "/ds.vcf.gz", 150000);
  std::printf("contaminant sites called %ld -> %ld of %ld; recall at fraction >= 0.2 %ld -> %ld of %ld\n", plain.atB,
              ds.atB, plain.bSites, plain.hit, ds.hit, ds.planted);
  ASSERT_GT(plain.bSites, 80);
  ASSERT_GE(plain.atB, 10) << "the contaminant's sites are called without downsampling";
  EXPECT_LE(ds.atB * 5, plain.atB);
  ASSERT_GT(ds.planted, 30);
  EXPECT_GE(ds.hit * 100, ds.planted * 95);
}

// Overlapping mates: the set's tumor has pairs of insert 150 (100-base mates
// overlapping) only over overlap.tsv's span. --independent_mates 1 counts
// both mates of such a pair over a site, where fragments count once: the
// tumor scores change there and nowhere else (the same records, the same
// TLOD). Elsewhere only values of a few sites may move a little: fragment
// rows also sum mates that do not overlap when both lie in one region.
TEST(Tolvane2Calling, IndependentMatesChangeOnlyOverlappingPairs) {
  const std::string set = PELMORIX_BINARY_DIR "/tests/rudoz_overlap_set";
  rudozset::needSimulatedSet(set, "60000 9 overlap");
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = "-t 4 -r '" + set + "/ref.fa' -i '" + set + "/tumor.bam' -i '" + set + "/normal.bam' " + kAlgo;
  ASSERT_EQ(runDriver(d, in + "fragments.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, in + "--independent_mates 1 mates.vcf.gz").status, 0);
  long from = 0, to = 0;
  std::istringstream(testutil::read_file(set + "/overlap.tsv")) >> from >> to;
  ASSERT_GT(to, from);
  // Position -> "ALT TLOD tumor-AD" (one record per position on this set).
  auto records = [&](const std::string& name) {
    std::map<long, std::string> m;
    std::istringstream is(sh("bcftools query -s TUMOR -f '%POS\t%ALT %TLOD[ %AD]\n' '" + d + "/" + name + "'"));
    for (std::string line; std::getline(is, line);) m[std::stol(line)] = line.substr(line.find('\t') + 1);
    return m;
  };
  const std::map<long, std::string> frag = records("fragments.vcf.gz"), mates = records("mates.vcf.gz");
  // Reads reach up to 100 bases past the pairs' span; regions a little more.
  const long margin = 400;
  int inside = 0, insideChanged = 0, outside = 0;
  for (const auto* m : {&frag, &mates})
    for (const auto& [p, value] : *m) {
      const auto& other = m == &frag ? mates : frag;
      const bool changed = !other.count(p) || other.at(p) != value;
      if (p >= from && p <= to) {
        if (m == &frag) ++inside, insideChanged += changed;
      } else if (p < from - margin || p > to + margin) {
        outside += m == &frag;
        EXPECT_FALSE(changed) << p << " " << value << " / " << (other.count(p) ? other.at(p) : "none");
      }
    }
  EXPECT_GT(outside, 50);
  ASSERT_GT(inside, 20);
  EXPECT_GE(insideChanged * 10, inside * 8) << insideChanged << " of " << inside;
}

}  // namespace
