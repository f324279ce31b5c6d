// Tolvane2 end to end on the simulated tumor/normal set: the call set
// against the truth, its own annotations (ADFQ against a scipy hypergeom
// walk of the allele depths, SOR), the callable statistics against samtools
// depth, determinism across threads and the debug switch, tumor-only runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "somatic_callset.h"
#include "support/test_util.h"
#include "tn_fixture.h"

namespace {

using drivertest::runDriver;
using namespace somaticset;

const std::string kInputs = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet + "/normal.bam' ";
const std::string kAlgo = "--algo Tolvane2 --tumor_sample TUMOR --normal_sample NORMAL ";

// ADFQ of every record (its text in the file) against the two-tail walk
// over hypergeometric probabilities (scipy) of the tumor and normal allele
// depths; prints the
// records checked and the largest difference, the smallest ADFQ, and the
// records whose INFO DP is below the FORMAT DP sum.
const char* kAdfqOracle = R"(import gzip, sys, math
from scipy.stats import hypergeom
rows = []
for line in gzip.open(sys.argv[1], "rt"):
    if line.startswith("#"): continue
    f = line.rstrip("\n").split("\t")
    info = dict(x.split("=", 1) for x in f[7].split(";") if "=" in x)
    keys = f[8].split(":")
    cols = [dict(zip(keys, c.split(":"))) for c in f[9:]]
    rows.append("\t".join([info["ADFQ"], info["DP"]] + [v for c in cols for v in (c["AD"], c["DP"])]))
out = "\n".join(rows)
def prob(a, b, c, d):
    return 1.0 if a + b + c + d == 0 else hypergeom.pmf(a, a + b + c + d, a + b, a + c)
def phred(a, b, c, d):
    p0 = prob(a, b, c, d); lim = p0 * (1 + 1e-10)
    def walk(s):
        t, big = 0.0, False
        A, B, C, D = a - s, b + s, c + s, d - s
        while min(A, B, C, D) >= 0:
            p = prob(A, B, C, D)
            if p <= lim: t += p
            else: big = True
            A, B, C, D = A - s, B + s, C + s, D - s
        return t, big
    s1, b1 = walk(1); s2, b2 = walk(-1)
    p = p0 + s2 if b1 else (p0 + s1 if b2 else p0 + min(s1, s2))
    return -10 * math.log10(min(p, 1.0))
n, worst, low, dp = 0, 0.0, 1e300, 0
for line in out.splitlines():
    f = line.split("\t")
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
  // Default runs: at least that count; the same files for 1 thread and for
  // 8 threads with every diagnostic switched on.
  ASSERT_EQ(runDriver(d, "-t 1 " + region + kInputs + kAlgo + "t1.vcf.gz").status, 0);
  o = runDriver(d, "-t 8 " + region + kInputs + kAlgo + "dbg.vcf.gz", "dbgloc='*#511'");
  ASSERT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("is active\n"), std::string::npos);
  const std::string body = sh("bcftools view -H '" + d + "/t1.vcf.gz'");
  EXPECT_GT(std::count(body.begin(), body.end(), '\n'), 10);
  EXPECT_EQ(sh("bcftools view -H '" + d + "/dbg.vcf.gz'"), body);
  EXPECT_EQ(testutil::read_file(d + "/dbg.vcf.gz.stats"), testutil::read_file(d + "/t1.vcf.gz.stats"));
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
  // At most 2% (and, on this small set, at most 2 sites).
  EXPECT_LE(called("resource.vcf.gz"), std::max<size_t>(2, germ.size() * 2 / 100));
}

}  // namespace
