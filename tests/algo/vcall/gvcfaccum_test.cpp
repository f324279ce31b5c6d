// GVCFaccum's pieces: reading records of gVCFs and aggregations into
// events (kinds, depths, genotype counts from PL or GQ, mapping-quality
// sums, strand bias, malformed lists), the allele union, and the final
// annotations (SOR and FS judged by scipy on a grid of tables, MQ, QD,
// InbreedingCoeff).
#include "algo/vcall/GVCFaccum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "support/test_util.h"

namespace {

// One data line parsed in place, kept alive with its event.
struct Line {
  explicit Line(const std::string& t) : text(t) {
    text.push_back('\0');
    EXPECT_EQ(ev.parse(text.data()), 0) << t;
  }
  std::string text;
  VCFCache::Event ev;
};

// Lines stay alive for the whole program: events point into them.
std::vector<std::unique_ptr<Line>> lines;

GVCFaccum::Event read(const std::string& t) {
  lines.push_back(std::make_unique<Line>(t));
  Line& l = *lines.back();
  GVCFaccum::Event e;
  std::vector<long> iv;
  std::vector<double> fv;
  GVCFaccum::Source src{"GVCFaccum", "in.g.vcf.gz"};
  e.set(&l.ev, iv, fv, src);
  return e;
}

std::string errorOf(const std::string& t) {
  try {
    read(t);
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "";
}

const double kNan = std::nan("");

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) < 1e-9; }

TEST(GVCFaccumEvent, Records) {
  struct Case {
    std::string line;
    int kind;
    int alts;
    long dp, gdp;
    double gtc0, gtc1, gtc2;  // within 1e-6
    double mqSq, mqDepth;
    double qual;
  };
  const std::string blk = "chr1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=99\tGT:DP:GQ:MIN_DP:PL\t";
  const double g0 = 1 / (1 + 1e-3 + 1e-30), g1 = 1e-3 / (1 + 1e-3 + 1e-30);
  const Case cases[] = {
      // A block: MIN_DP wins over DP, GTC from PL.
      {blk + "0/0:12:30:10:0,30,450", 1, 1, 0, 10, g0, g1, 0, kNan, kNan, kNan},
      // Without PL: from GQ 30, the same; with GQ 0 nothing.
      {blk + "0/0:12:30:10:.", 1, 1, 0, 10, g0, g1, 0, kNan, kNan, kNan},
      {blk + "0/0:12:0:10:.", 1, 1, 0, 10, 0, 0, 0, kNan, kNan, kNan},
      // PL 0,0,0 adds nothing; the GQ rule applies.
      {blk + "0/0:12:30:.:0,0,0", 1, 1, 0, 12, g0, g1, 0, kNan, kNan, kNan},
      // A PL of the wrong length adds nothing.
      {blk + "0/0:12:.:.:0,30,450,5", 1, 1, 0, 12, 0, 0, 0, kNan, kNan, kNan},
      // Two ALTs: six PL values, the second ALT is the <NON_REF> code.
      {"chr1\t100\t.\tA\tG,<NON_REF>\t50\t.\tDP=20\tGT:DP:PL\t0/1:18:10,0,10,10,10,10", 0, 2, 20, 18, 0.1 / 1.5,
       1.1 / 1.5, 0.3 / 1.5, kNan, kNan, 50},
      // A PL that sums to 0 adds nothing.
      {"chr1\t100\t.\tA\tG,<NON_REF>\t50\t.\tDP=20\tGT:DP:PL\t0/1:18:0,0,0,0,0,0", 0, 2, 20, 18, 0, 0, 0, kNan,
       kNan, 50},
      // An aggregated block.
      {"chr1\t10\t.\t.\t.\t.\t.\tDP=40;END=1200;GTC=9.5,0.4,0.1", 2, 0, 0, 40, 9.5, 0.4, 0.1, kNan, kNan, kNan},
      // Mapping-quality sums.
      {"chr1\t5\t.\tA\tC\t.\t.\tDP=10;MQ=60", 0, 1, 10, 10, 0, 0, 0, 36000, 10, kNan},
      {"chr1\t5\t.\tA\tC\t.\t.\tDP=0;RAW_MQ=3600", 0, 1, 0, 0, 0, 0, 0, 0, 0, kNan},
      {"chr1\t5\t.\tA\tC\t.\t.\tDP=7;RAW_MQ=3600", 0, 1, 7, 7, 0, 0, 0, 3600, 7, kNan},
      {"chr1\t5\t.\tA\tC\t1.5\t.\tDP=0;MQSQ=500.0,20", 0, 1, 0, 0, 0, 0, 0, 500, 20, 1.5},
      {"chr1\t5\t.\tA\tC\t.\t.\tRAW_MQandDP=900,3;DP=8", 0, 1, 8, 8, 0, 0, 0, 900, 3, kNan},
      {"chr1\t5\t.\tA\tC\t.\t.\tDP=8", 0, 1, 8, 8, 0, 0, 0, kNan, kNan, kNan},
      // An INFO MQ on a block is ignored.
      {"chr1\t5\t.\tA\t<NON_REF>\t.\t.\tEND=9;MQ=60\tGT:MIN_DP\t0/0:4", 1, 1, 0, 4, 0, 0, 0, kNan, kNan, kNan},
  };
  for (const Case& c : cases) {
    GVCFaccum::Event e = read(c.line);
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(static_cast<int>(e.alts.size()), c.alts) << c.line;
    EXPECT_EQ(e.dp, c.dp) << c.line;
    EXPECT_EQ(e.gdp, c.gdp) << c.line;
    EXPECT_NEAR(e.gtc[0], c.gtc0, 1e-6) << c.line;
    EXPECT_NEAR(e.gtc[1], c.gtc1, 1e-6) << c.line;
    EXPECT_NEAR(e.gtc[2], c.gtc2, 1e-6) << c.line;
    EXPECT_TRUE(same(e.mqSquareSum, c.mqSq)) << c.line << " " << e.mqSquareSum;
    EXPECT_TRUE(same(e.mqDepth, c.mqDepth)) << c.line << " " << e.mqDepth;
    EXPECT_TRUE(same(e.qual, c.qual)) << c.line;
  }
  // Rank sums under either name; SB from the sample and INFO add up.
  GVCFaccum::Event a = read("chr1\t5\t.\tA\tC\t.\t.\tMQRS=-1.5;RPRS=0.25;SB=1,2,3,4\tGT:SB\t0/1:10,20,30,40");
  GVCFaccum::Event b = read("chr1\t5\t.\tA\tC\t.\t.\tMQRankSum=-1.5;ReadPosRankSum=0.25");
  EXPECT_EQ(a.mqRankSum, -1.5);
  EXPECT_EQ(b.mqRankSum, -1.5);
  EXPECT_EQ(a.readPosRankSum, 0.25);
  EXPECT_EQ(b.readPosRankSum, 0.25);
  EXPECT_EQ(std::vector<int64_t>(a.sb, a.sb + 4), (std::vector<int64_t>{11, 22, 33, 44}));
  // SB of a block is not read.
  GVCFaccum::Event c = read("chr1\t5\t.\tA\t<NON_REF>\t.\t.\tEND=9;SB=1,2,3,4\tGT:SB\t0/0:1,1,1,1");
  EXPECT_EQ(c.sb[0] + c.sb[1] + c.sb[2] + c.sb[3], 0);
}

TEST(GVCFaccumEvent, Alleles) {
  GVCFaccum::Event e = read("chr1\t5\t.\tACT\tA,<*:DEL>,<INS:ME>,*\t.\t.\t.");
  ASSERT_EQ(e.alts.size(), 4u);
  EXPECT_EQ(e.ref.length, 3);
  EXPECT_EQ(e.alts[0].str(), "A");
  EXPECT_TRUE(e.alts[1].isSymbolic());
  EXPECT_EQ(e.alts[1].str(), "<*:DEL>");
  // A symbolic allele without a code keeps its text.
  EXPECT_EQ(std::string(e.alts[2].bases, e.alts[2].length), "<INS:ME>");
  EXPECT_EQ(e.alts[3].str(), "*");
  EXPECT_EQ(e.kind, 0);
}

TEST(GVCFaccumEvent, MalformedLists) {
  const std::string pre = "chr1\t7\t.\tA\tC\t.\t.\t";
  struct Case {
    std::string line, key;
  };
  const Case cases[] = {
      {pre + "SB=1,2,3", "SB"},
      {pre + "DP=3\tGT:SB\t0/1:1,2,3,4,5", "SB"},
      {pre + "GTC=1,2", "GTC"},
      {"chr1\t7\t.\t.\t.\t.\t.\tGTC=1,2,3,4", "GTC"},
      {pre + "MQSQ=1", "MQSQ"},
      {pre + "RAW_MQandDP=1,2,3", "RAW_MQandDP"},
      {pre + "SB=1;2,3,4", "SB"},
      {pre + "SB=1,2x,3,4", "SB"},
      {pre + "DP=3\tGT:PL\t0/1:0,3 0,9", "PL"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(c.line), "Error: GVCFaccum: malformed " + c.key + " list at chr1:7 in in.g.vcf.gz\n") << c.line;
  EXPECT_EQ(errorOf(pre + "SB=1,2,3,4;GTC=.;MQSQ=."), "");
}

TEST(GVCFaccumParse, Lists) {
  std::vector<long> iv;
  std::vector<double> fv;
  const std::string t = "10,-3,,7";
  EXPECT_TRUE(GVCFaccum::parse(t.data(), static_cast<int>(t.size()), iv, ','));
  EXPECT_EQ(iv, (std::vector<long>{10, -3, 0, 7}));
  EXPECT_TRUE(GVCFaccum::parse(".", 1, iv, ','));
  EXPECT_TRUE(iv.empty());
  // Only the m characters count.
  EXPECT_TRUE(GVCFaccum::parse("1.5,2e1;DP=9", 7, fv, ','));
  EXPECT_EQ(fv, (std::vector<double>{1.5, 20}));
  EXPECT_FALSE(GVCFaccum::parse("1.5:2", 5, fv, ','));
}

TEST(GVCFaccumUnion, Alleles) {
  auto run = [](const std::vector<std::pair<std::string, std::vector<std::string>>>& recs) {
    GVCFaccum::AlleleUnion u;
    for (const auto& [r, alts] : recs) {
      std::vector<Allele> a;
      for (const std::string& s : alts)
        a.push_back(s == "<NON_REF>" ? Allele::NON_REF : Allele(s.data(), static_cast<int32_t>(s.size())));
      u.add(Allele(r.data(), static_cast<int32_t>(r.size())), a);
    }
    std::string all = u.ref + ":";
    for (const std::string& s : u.alts) all += s + ",";
    return all;
  };
  EXPECT_EQ(run({{"A", {"G"}}, {"AT", {"A"}}}), "AT:A,GT,");
  EXPECT_EQ(run({{"AT", {"A"}}, {"A", {"G"}}}), "AT:A,GT,");
  EXPECT_EQ(run({{"A", {"<NON_REF>"}}}), "A:");
  EXPECT_EQ(run({{"A", {"G", "<NON_REF>"}}, {"A", {"T", "G"}}}), "A:G,T,");
  EXPECT_EQ(run({{"A", {"*"}}, {"ACG", {"A"}}}), "ACG:*CG,A,");
}

TEST(GVCFaccumFinal, Examples) {
  struct SbCase {
    int64_t sb[4];
    const char* sor;
    const char* fs;
  };
  const SbCase sbs[] = {
      {{10, 0, 0, 10}, "4.796", "49.656"},
      {{20, 10, 5, 15}, "2.000", "20.666"},
      {{300, 300, 300, 300}, "0.693", "0.000"},
  };
  for (const SbCase& c : sbs) {
    double sor = 0, fs = 0;
    ASSERT_TRUE(GVCFaccum::strandBias(c.sb, sor, fs));
    char t[64];
    snprintf(t, sizeof t, "%.3f", sor);
    EXPECT_STREQ(t, c.sor);
    snprintf(t, sizeof t, "%.3f", fs);
    EXPECT_STREQ(t, c.fs);
  }
  double sor, fs;
  const int64_t zero[4] = {0, 0, 0, 0};
  EXPECT_FALSE(GVCFaccum::strandBias(zero, sor, fs));

  struct IcCase {
    double gtc[3];
    bool present;
    double f;
  };
  const IcCase ics[] = {{{9.99, 0, 0}, false, 0}, {{5, 0, 5}, true, 1}, {{10, 0, 0}, true, 0}, {{4, 4, 2}, true, 1.0 / 6}};
  for (const IcCase& c : ics) {
    double f = -9;
    EXPECT_EQ(GVCFaccum::inbreedingCoeff(c.gtc, f), c.present);
    if (c.present) { EXPECT_NEAR(f, c.f, 1e-9); }
  }

  // Whole INFO texts.
  struct InfoCase {
    std::string line, info;
  };
  const InfoCase infos[] = {
      {"chr1\t5\t.\tA\tC\t90\t.\tDP=40;GDP=30;MQSQ=720000,200;SB=10,0,0,10;GTC=5,0,5",
       "DP=40;FS=49.656;InbreedingCoeff=1.0000;MQ=60.000;QD=3.000;SOR=4.796"},
      {"chr1\t5\t.\tA\tC\t.\t.\tDP=40;GDP=30;MQSQ=720000,0;MQRS=-1.25;RPRS=0.5", "DP=40;MQRankSum=-1.250;ReadPosRankSum=0.500"},
      {"chr1\t5\t.\tA\tC\t.\t.\t.", "DP=0"},
  };
  for (const InfoCase& c : infos) {
    GVCFaccum::Event e = read(c.line);
    std::string out;
    GVCFaccum::finalInfo(e, out);
    EXPECT_EQ(out, c.info) << c.line;
  }
}

// SOR and FS on random tables below and above 400 against scipy's
// two-sided Fisher test on the table as scaled, and an odds ratio computed
// in the test itself, at the printed precision.
TEST(GVCFaccumFinal, StrandBiasAgainstScipy) {
  if (!testutil::have_tool("/usr/bin/python3")) PELMORIX_TOOL_MISSING() << "no /usr/bin/python3";
  std::mt19937 rng(2024);
  std::ostringstream tables, ours;
  for (int n = 0; n < 300; ++n) {
    const int top = n % 3 == 0 ? 40 : (n % 3 == 1 ? 120 : 900);
    std::uniform_int_distribution<int> cell(0, top);
    int64_t sb[4];
    for (int64_t& s : sb) s = cell(rng);
    if (sb[0] + sb[1] + sb[2] + sb[3] == 0) sb[0] = 1;
    double sor = 0, fs = 0;
    ASSERT_TRUE(GVCFaccum::strandBias(sb, sor, fs));
    char t[96];
    snprintf(t, sizeof t, "%.3f %.3f\n", sor, fs);
    ours << t;
    tables << sb[0] << ' ' << sb[1] << ' ' << sb[2] << ' ' << sb[3] << '\n';
  }
  testutil::TempDir dir;
  testutil::write_file(dir.file("tables.txt"), tables.str());
  testutil::write_file(dir.file("check.py"),
                       "import math, sys\n"
                       "from scipy.stats import fisher_exact\n"
                       "for line in open(sys.argv[1]):\n"
                       "    c = [int(x) for x in line.split()]\n"
                       "    s = sum(c)\n"
                       "    if s > 400:\n"
                       "        c = [int(math.floor(x * 200.0 / s + 0.5)) for x in c]\n"
                       "    a, b, cc, d = [x + 1.0 for x in c]\n"
                       "    r = a * d / (b * cc) + b * cc / (a * d)\n"
                       "    sor = math.log(r * min(a, b) / max(a, b) / (min(cc, d) / max(cc, d)))\n"
                       "    p = fisher_exact([[c[0], c[1]], [c[2], c[3]]], alternative='two-sided')[1]\n"
                       "    fs = max(0.0, -10 * math.log10(min(p, 1.0)))\n"
                       "    print('%.3f %.3f' % (sor, fs + 0.0))\n");
  int status = 0;
  const std::string want =
      testutil::run_output("/usr/bin/python3 '" + dir.file("check.py") + "' '" + dir.file("tables.txt") + "'", &status);
  ASSERT_EQ(status, 0);
  // Compare line by line so that a difference names its table.
  std::istringstream w(want), o(ours.str()), tb(tables.str());
  std::string lw, lo, lt;
  int lines = 0;
  while (std::getline(w, lw) && std::getline(o, lo) && std::getline(tb, lt)) {
    EXPECT_EQ(lo, lw) << "table " << lt;
    ++lines;
  }
  EXPECT_EQ(lines, 300);
}

}  // namespace
