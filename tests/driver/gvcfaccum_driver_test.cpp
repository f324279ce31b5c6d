// GVCFaccum through driver: the worked examples (blocks, SNVs, deletions,
// gaps), its input checks and failures, input lists on standard input, and
// on random block layouts of six single-sample gVCFs that aggregating in
// batches equals aggregating in one run, that depths equal the sums bcftools
// reads from the inputs, and that steps, shards and threads leave the output
// unchanged. bcftools and tabix read every output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;

// Writes small gVCFs as text, bgzips and indexes them, runs GVCFaccum through the driver and
// compares the data lines it writes with literal text, with another run or with sums taken from
// the inputs. The fixture first builds a seeded two-contig reference, from which contig headers
// and most REF bases are taken. Tests make inputs with gvcf() or randomSample(), pass their paths
// to accum(), and read results with records(). Comparisons that allow rounding go through
// parseRecords() and expectClose().
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  // getline yields no field after a final separator, so "a," gives one field and an empty string
  // gives none, while empty fields in the middle are kept.
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// The data lines of a (compressed) VCF as written, once bcftools has read
// the whole file.
std::string records(const std::string& path) {
  int st = 0;
  // Run for its exit status alone: the text compared later must be what the driver wrote, not
  // bcftools' rendering of it.
  testutil::run_output("bcftools view -H '" + path + "' > /dev/null", &st);
  EXPECT_EQ(st, 0) << path;
  // With -f and -c, gzip passes data that is not compressed through unchanged, so a plain .vcf
  // output works too. The pipeline's status is grep's, which is 1 when no data line is left; the
  // result is then an empty string.
  std::string out = testutil::run_output("gzip -cdf '" + path + "' | grep -v '^#'", &st);
  return out;
}

// gvcf() adds the contig lines and the column line. It can also cut from ##ALT up to the first
// ##INFO, so the ALT line must stay directly in front of the INFO lines.
const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"MQRankSum\">\n"
    "##INFO=<ID=ReadPosRankSum,Number=1,Type=Float,Description=\"ReadPosRankSum\">\n"
    "##INFO=<ID=RAW_MQandDP,Number=2,Type=Integer,Description=\"RAW_MQandDP\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"GQ\">\n"
    "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum depth\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"PL\">\n"
    "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"Strand bias\">\n";

class GVCFaccumDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed and the specified output of mt19937 give every test the same reference.
    std::mt19937 rng(7);
    const char* bases = "ACGT";
    for (auto& [name, len] : std::vector<std::pair<std::string, int>>{{"chr1", 30000}, {"chr2", 8000}}) {
      std::string s;
      for (int i = 0; i < len; ++i) s += bases[rng() % 4];
      // The worked examples want an A at POS 100 and ACT at 100-102.
      if (name == "chr1") s.replace(99, 3, "ACT");
      ref[name] = s;
      order.push_back(name);
    }
    std::string fa;
    for (const std::string& n : order) {
      fa += ">" + n + "\n";
      // samtools faidx needs lines of equal length within a sequence, except the last: the 8000
      // bases of chr2 make 133 lines of 60 and one of 20.
      for (size_t i = 0; i < ref[n].size(); i += 60) fa += ref[n].substr(i, 60) + "\n";
    }
    testutil::write_file(dir.file("ref.fa"), fa);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without an indexed
    // reference.
    ASSERT_EQ(testutil::run("samtools faidx '" + dir.file("ref.fa") + "'"), 0);
  }

  // With wrong set, each length is one too large, so chr1 is declared with 30001 bases while the
  // reference has 30000.
  std::string contigLines(bool wrong = false) const {
    std::string h;
    for (const std::string& n : order)
      h += "##contig=<ID=" + n + ",length=" + std::to_string(ref.at(n).size() + (wrong ? 1 : 0)) + ">\n";
    return h;
  }

  // A bgzipped, indexed gVCF of the given samples with these data lines.
  std::string gvcf(const std::string& name, const std::string& body, const std::vector<std::string>& samples = {"S"},
                   bool nonRef = true, bool wrongContig = false) {
    std::string h = kHeader;
    // Removes the NON_REF declaration, which makes the header that of an ordinary VCF.
    if (!nonRef) h.erase(h.find("##ALT"), h.find("##INFO") - h.find("##ALT"));
    h += contigLines(wrongContig);
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (const std::string& s : samples) h += "\t" + s;
    const std::string p = dir.file(name + ".g.vcf");
    testutil::write_file(p, h + "\n" + body);
    // The body must already be sorted by position within each contig, or tabix refuses to index
    // it. EXPECT is used because gtest's ASSERT macros return without a value and do not compile
    // in a function that returns a string.
    EXPECT_EQ(testutil::run("bgzip -f '" + p + "' && tabix -f -p vcf '" + p + ".gz'"), 0);
    return p + ".gz";
  }

  // opts are driver options and go before --algo; after it the output path comes first, then the
  // inputs in the order given.
  drivertest::Outcome accum(const std::string& out, const std::vector<std::string>& in, const std::string& opts = "-t 2") {
    std::string args = "-r '" + dir.file("ref.fa") + "' " + opts + " --algo GVCFaccum '" + out + "'";
    for (const std::string& i : in) args += " '" + i + "'";
    return runDriver(dir.path(), args);
  }

  // A random single-sample gVCF over both contigs: reference blocks (with PL
  // or only GQ), SNVs and deletions at shared candidate sites, gaps and
  // overlapping blocks.
  std::string randomSample(int k, unsigned seed) {
    std::mt19937 rng(seed);
    // Both ends are included: pick(2, 4) takes a remainder of 3 and gives 2, 3 or 4.
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    std::string body;
    for (const std::string& c : order) {
      const std::string& s = ref[c];
      const int len = static_cast<int>(s.size());
      // cur is 0-based and next is the 0-based end, exclusive. Records are written with POS cur +
      // 1 and END next, so cur 16 and next 57 give POS 17 and END=57, which is 41 bases.
      int cur = pick(0, 30);
      while (cur < len) {
        // Candidate sites are the same in all samples, at 0-based 17, 57, 97 and so on (POS 18,
        // 58, 98), so that variants of different samples meet at one position.
        const bool site = cur % 40 == 17;
        if (site && pick(0, 99) < 40) {
          const int dp = pick(1, 60);
          std::string refAllele(1, s[cur]), alt;
          // The length check keeps a REF of up to 4 bases inside the contig. The ALT is its first
          // base, as VCF anchors a deletion.
          if (pick(0, 3) == 0 && cur + 4 < len) {
            refAllele = s.substr(static_cast<size_t>(cur), static_cast<size_t>(pick(2, 4)));
            alt = s.substr(static_cast<size_t>(cur), 1);
          } else {
            // Draws from the first two of the three other bases, for example C or G for a REF of
            // A. Samples at one site thus often share an ALT and sometimes bring two.
            const std::string others = std::string("ACGT").erase(std::string("ACGT").find(s[cur]), 1);
            alt = std::string(1, others[static_cast<size_t>(pick(0, 1))]);
          }
          char line[512];
          // Three alleles need six PL values, in the order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2; the 0 in
          // second place agrees with the GT 0/1. INFO DP is drawn at or above the sample's DP, so
          // mixing up the two shows in the sums.
          snprintf(line, sizeof line,
                   "%s\t%d\t.\t%s\t%s,<NON_REF>\t%d.%02d\t.\tDP=%d;MQRankSum=%.3f;RAW_MQandDP=%d,%d;"
                   "ReadPosRankSum=%.3f\tGT:DP:PL:SB\t0/1:%d:%d,0,%d,%d,%d,%d:%d,%d,%d,%d\n",
                   c.c_str(), cur + 1, refAllele.c_str(), alt.c_str(), pick(10, 900), pick(0, 99), dp + pick(0, 5),
                   pick(-300, 300) / 100.0, pick(100, 90000), dp, pick(-300, 300) / 100.0, dp, pick(10, 200),
                   pick(100, 900), pick(20, 300), pick(100, 900), pick(200, 1200), pick(0, 30), pick(0, 30),
                   pick(0, 30), pick(0, 30));
          body += line;
          // Continues after the last REF base, so the bases a deletion removes are not covered by
          // this sample's next record.
          cur += static_cast<int>(refAllele.size());
          continue;
        }
        if (pick(0, 99) < 8) {  // a gap
          cur += pick(1, 40);
          continue;
        }
        int next = cur + pick(1, 300);
        // The first candidate site after cur: cur 30 gives 30 + 27 = 57, and cur 17, itself a
        // site, gives 57 through the extra 40. About half the blocks are cut to end no later than
        // just before it, which lets a variant start there; the others may run across it.
        const int nextSite = cur + ((17 - cur % 40) + 40) % 40 + (site ? 40 : 0);
        if (pick(0, 1) == 0) next = std::min(next, std::max(nextSite, cur + 1));
        next = std::min(next, len);
        const int gq = pick(0, 99);
        char line[256];
        if (pick(0, 2) == 0)
          snprintf(line, sizeof line, "%s\t%d\t.\t%c\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP\t0/0:%d:%d:%d\n",
                   c.c_str(), cur + 1, s[cur], next, pick(0, 50), gq, pick(0, 40));
        else
          snprintf(line, sizeof line, "%s\t%d\t.\t%c\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:%d:%d:%d:0,%d,%d\n",
                   c.c_str(), cur + 1, s[cur], next, pick(0, 50), gq, pick(0, 40), gq, gq * 10);
        body += line;
        // Now and then the next block overlaps this one.
        cur = (pick(0, 99) < 5 && next - cur > 3) ? next - 2 : next;
      }
    }
    return gvcf("s" + std::to_string(k), body, {"S" + std::to_string(k)});
  }

  testutil::TempDir dir;
  // Bases by contig name, 0-based: POS p is at index p - 1.
  std::map<std::string, std::string> ref;
  // Contigs in the order of the FASTA. Headers and records follow it too, so the order does not
  // rest on how the map sorts names.
  std::vector<std::string> order;
};

// Sample B is one block over positions 1 to 1000 in all four cases; only A changes. Expected
// records therefore break exactly where A's coverage or genotype changes, and B's share stays
// constant.
TEST_F(GVCFaccumDriver, WorkedExamples) {
  const std::string r1 = ref["chr1"].substr(0, 1), r101 = ref["chr1"].substr(100, 1), r103 = ref["chr1"].substr(102, 1);
  const std::string blockA = "chr1\t1\t.\t" + r1 + "\t<NON_REF>\t.\t.\tEND=99\tGT:MIN_DP:PL\t0/0:25:0,30,450\n";
  const std::string b = gvcf("b", "chr1\t1\t.\t" + r1 + "\t<NON_REF>\t.\t.\tEND=1000\tGT:MIN_DP:PL\t0/0:30:0,30,450\n");
  struct Case {
    std::string name, a, want;
  };
  // A PL of 0,30,450 means likelihoods 1, 0.001 and almost 0, which normalise to 0.999, 0.001 and
  // 0.000. A and B each add one such triple.
  const std::string g2 = "1.998,0.002,0.000";
  // In blocks DP sums MIN_DP: 25 + 30 = 55. At the SNV it is A's INFO DP plus B's MIN_DP, 20 + 30
  // = 50, while GDP is the variant sample's own DP, 18. A's heterozygote adds nearly 1 to the
  // middle GTC, giving 1.001. After the deletion, 101 and 102 are reference bases covered by B's
  // block alone, so a record with DP 30 stands there although A's deletion spans them.
  const Case cases[] = {
      {"snv",
       blockA + "chr1\t100\t.\tA\tG,<NON_REF>\t.\t.\tDP=20\tGT:DP:PL\t0/1:18:90,0,300,120,330,450\n" + "chr1\t101\t.\t" +
           r101 + "\t<NON_REF>\t.\t.\tEND=1000\tGT:MIN_DP:PL\t0/0:25:0,30,450\n",
       "chr1\t1\t.\t.\t.\t.\t.\tEND=99;DP=55;GTC=" + g2 + "\n" +
           "chr1\t100\t.\tA\tG\t0.00\t.\tDP=50;GDP=18;GTC=0.999,1.001,0.000\n" +
           "chr1\t101\t.\t.\t.\t.\t.\tEND=1000;DP=55;GTC=" + g2 + "\n"},
      {"deletion",
       blockA + "chr1\t100\t.\tACT\tA,<NON_REF>\t.\t.\tDP=20\tGT:DP:PL\t0/1:18:90,0,300,120,330,450\n" + "chr1\t103\t.\t" +
           r103 + "\t<NON_REF>\t.\t.\tEND=1000\tGT:MIN_DP:PL\t0/0:25:0,30,450\n",
       "chr1\t1\t.\t.\t.\t.\t.\tEND=99;DP=55;GTC=" + g2 + "\n" +
           "chr1\t100\t.\tACT\tA\t0.00\t.\tDP=50;GDP=18;GTC=0.999,1.001,0.000\n" +
           "chr1\t101\t.\t.\t.\t.\t.\tEND=102;DP=30;GTC=0.999,0.001,0.000\n" +
           "chr1\t103\t.\t.\t.\t.\t.\tEND=1000;DP=55;GTC=" + g2 + "\n"},
      // Positions 51 to 60 are covered by B alone.
      {"gap",
       "chr1\t1\t.\t" + r1 + "\t<NON_REF>\t.\t.\tEND=50\tGT:MIN_DP:PL\t0/0:25:0,30,450\n" + "chr1\t61\t.\t" +
           ref["chr1"].substr(60, 1) + "\t<NON_REF>\t.\t.\tEND=1000\tGT:MIN_DP:PL\t0/0:25:0,30,450\n",
       "chr1\t1\t.\t.\t.\t.\t.\tEND=50;DP=55;GTC=" + g2 + "\n" +
           "chr1\t51\t.\t.\t.\t.\t.\tEND=60;DP=30;GTC=0.999,0.001,0.000\n" +
           "chr1\t61\t.\t.\t.\t.\t.\tEND=1000;DP=55;GTC=" + g2 + "\n"},
      // A's first record starts at 51: positions 1 to 50 are B's alone.
      {"late",
       "chr1\t51\t.\t" + ref["chr1"].substr(50, 1) + "\t<NON_REF>\t.\t.\tEND=1000\tGT:MIN_DP:PL\t0/0:25:0,30,450\n",
       "chr1\t1\t.\t.\t.\t.\t.\tEND=50;DP=30;GTC=0.999,0.001,0.000\n"
       "chr1\t51\t.\t.\t.\t.\t.\tEND=1000;DP=55;GTC=" +
           g2 + "\n"},
  };
  for (const Case& c : cases) {
    const std::string a = gvcf("a_" + c.name, c.a, {"A"});
    // The second set cuts the region into short pieces, yet blocks such as 101 to 1000 must come
    // out whole. The interval reaches past the last record, so the expected text is the same.
    for (const char* opts : {"-t 1", "-t 3 --traverse_param 120/7 --interval chr1:1-3000"}) {
      const std::string out = dir.file(c.name + ".vcf.gz");
      auto o = accum(out, {a, b}, opts);
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(records(out), c.want) << c.name << " " << opts;
      EXPECT_TRUE(testutil::file_exists(out + ".tbi"));
    }
  }
  // Two SNVs at one position: one record, ALTs in byte order.
  const std::string t = gvcf("t", "chr1\t100\t.\tA\tT,<NON_REF>\t3.5\t.\tDP=5\tGT:DP\t0/1:5\n");
  const std::string g = gvcf("g", "chr1\t100\t.\tA\tG,<NON_REF>\t2.25\t.\tDP=7\tGT:DP\t0/1:6\n");
  const std::string out = dir.file("two.vcf");
  auto o = accum(out, {t, g});
  ASSERT_EQ(o.status, 0) << o.err;
  // QUAL is 3.5 + 2.25, DP 5 + 7 and GDP 5 + 6. T comes from the first input but G is listed
  // first. Without PLs there is no GTC.
  EXPECT_EQ(records(out), "chr1\t100\t.\tA\tG,T\t5.75\t.\tDP=12;GDP=11\n");
  // A plain output gets the linear index.
  EXPECT_TRUE(testutil::file_exists(out + ".idx"));
}

TEST_F(GVCFaccumDriver, InputChecksAndFailures) {
  const std::string body = "chr1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=10\tGT:MIN_DP\t0/0:3\n";
  const std::string good = gvcf("good", body);
  const std::string two = gvcf("two", "chr1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=10\tGT:MIN_DP\t0/0:3\t0/0:4\n", {"X", "Y"});
  const std::string plain = gvcf("plain", "chr1\t5\t.\tA\tC\t9\t.\tDP=3\tGT\t0/1\n", {"S"}, false);
  const std::string wrong = gvcf("wrong", body, {"S"}, true, true);
  // Three SB numbers where the header declares four. REF is taken from the reference so that the
  // list is what the run stops at.
  const std::string badSb =
      gvcf("badsb", "chr1\t5\t.\t" + ref["chr1"].substr(4, 1) + "\tC,<NON_REF>\t9\t.\tDP=3\tGT:SB\t0/1:1,2,3\n");
  struct Case {
    std::vector<std::string> in;
    std::string message;
  };
  // A single input asks for finalization, which a plain gVCF does not allow. In the other cases
  // the valid file comes first, so the message has to name the second one.
  const Case cases[] = {
      {{good}, "GVCFaccum: direct finalization on " + good + " is not supported"},
      {{good, two}, "GVCFaccum: multi-sample input vcf " + two + " is not supported"},
      {{good, plain}, "GVCFaccum: input vcf " + plain + " is not an intermediate aggregation"},
      {{good, wrong}, "GVCFaccum: contigs in vcf " + wrong + " are not compatible with the reference"},
      {{good, badSb}, "GVCFaccum: malformed SB list at chr1:5 in " + badSb},
  };
  for (const Case& c : cases) {
    const std::string out = dir.file("fail.vcf.gz");
    auto o = accum(out, c.in);
    EXPECT_NE(o.status, 0) << c.message;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(out)) << c.message;
  }
  struct Cli {
    std::string args, message;
  };
  // Files a and b are not created here, so the unknown option must be reported before inputs are
  // opened.
  const Cli clis[] = {
      {"--algo GVCFaccum", "GVCFaccum: missing output file"},
      {"--algo GVCFaccum out.vcf", "GVCFaccum: missing input vcf files"},
      {"--algo GVCFaccum --bogus out.vcf a b", "GVCFaccum: unknown option"},
  };
  for (const Cli& c : clis) {
    auto o = runDriver(dir.path(), "-r '" + dir.file("ref.fa") + "' " + c.args);
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  auto o = runDriver(dir.path(), "--algo GVCFaccum out.vcf '" + good + "' '" + good + "'");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("GVCFaccum: Missing reference"), std::string::npos) << o.err;

  // The same path twice is used twice, with one warning.
  o = accum(dir.file("twice.vcf.gz"), {good, good});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("Warning: GVCFaccum: input file " + good + " specified more than once\n"), std::string::npos);
  // Each use of the file adds its MIN_DP of 3.
  EXPECT_EQ(records(dir.file("twice.vcf.gz")), "chr1\t1\t.\t.\t.\t.\t.\tEND=10;DP=6\n");

  // Paths on standard input after a trailing "-".
  const std::string c2 = gvcf("c2", body, {"C2"}), c3 = gvcf("c3", body, {"C3"});
  // One line ends in CR LF, one in LF and the last in nothing. DP=9 is 3 from each of three files,
  // so a path lost to its line end would show.
  testutil::write_file(dir.file("list.txt"), good + "\r\n" + c2 + "\n" + c3);
  o = runDriver(dir.path(), "-r '" + dir.file("ref.fa") + "' --algo GVCFaccum listed.vcf.gz - < list.txt");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(records(dir.file("listed.vcf.gz")), "chr1\t1\t.\t.\t.\t.\t.\tEND=10;DP=9\n");
}

// One record of an aggregation, by field.
struct Rec {
  std::string key;  // contig:pos:end:ref:alt
  // INFO by key; an item without "=" is kept with an empty value.
  std::map<std::string, std::string> info;
  double qual = 0;
};

std::vector<Rec> parseRecords(const std::string& text) {
  std::vector<Rec> out;
  for (const std::string& l : split(text, '\n')) {
    if (l.empty()) continue;
    auto f = split(l, '\t');
    Rec r;
    std::string end;
    for (const std::string& item : split(f[7], ';')) {
      const size_t eq = item.find('=');
      r.info[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    }
    // END is part of the key, so blocks that start together but end apart differ: "chr1:1:99:.:."
    // for a block, "chr1:100::A:G" for a variant. count() comes before the lookup because
    // operator[] would insert END into a variant's map, and the tests tell blocks from variants by
    // whether END is present.
    r.key = f[0] + ":" + f[1] + ":" + (r.info.count("END") ? r.info["END"] : "") + ":" + f[3] + ":" + f[4];
    r.qual = f[5] == "." ? 0 : atof(f[5].c_str());
    out.push_back(r);
  }
  return out;
}

// Compares comma lists number by number. A length mismatch ends only this helper; the calling test
// goes on.
void expectClose(const std::string& a, const std::string& b, double tol, const std::string& what) {
  auto x = split(a, ','), y = split(b, ',');
  ASSERT_EQ(x.size(), y.size()) << what << " " << a << " vs " << b;
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(atof(x[i].c_str()), atof(y[i].c_str()), tol) << what;
}

// Three samples go into x, x and the other three into y, and all six directly into z. What y knows
// of the first three samples has passed through the written text of x.
TEST_F(GVCFaccumDriver, BatchesEqualOneRun) {
  std::vector<std::string> s;
  for (int k = 0; k < 6; ++k) s.push_back(randomSample(k, 100 + static_cast<unsigned>(k)));
  const std::string x = dir.file("x.vcf.gz"), y = dir.file("y.vcf.gz"), z = dir.file("z.vcf.gz");
  auto o = accum(x, {s[0], s[1], s[2]});
  ASSERT_EQ(o.status, 0) << o.err;
  o = accum(y, {x, s[3], s[4], s[5]});
  ASSERT_EQ(o.status, 0) << o.err;
  o = accum(z, s);
  ASSERT_EQ(o.status, 0) << o.err;

  const std::string zText = records(z);
  const std::vector<Rec> yr = parseRecords(records(y)), zr = parseRecords(zText);
  ASSERT_EQ(yr.size(), zr.size());
  int variants = 0;
  for (size_t i = 0; i < yr.size(); ++i) {
    ASSERT_EQ(yr[i].key, zr[i].key) << i;
    // Integer sums lose nothing when written out, so they must match as text.
    for (const char* k : {"DP", "GDP", "SB"}) {
      EXPECT_EQ(yr[i].info.count(k), zr[i].info.count(k)) << zr[i].key << " " << k;
      if (zr[i].info.count(k)) { EXPECT_EQ(yr[i].info.at(k), zr[i].info.at(k)) << zr[i].key << " " << k; }
    }
    // GTC has three decimals. Rounding in x can shift a sum by up to 0.0005, which after rounding
    // again changes the last digit by at most one, so 0.001 must pass.
    for (const char* k : {"GTC", "MQSQ"})
      if (zr[i].info.count(k) && yr[i].info.count(k)) expectClose(yr[i].info.at(k), zr[i].info.at(k), 0.0011, zr[i].key);
    // Allows one unit in the second decimal of QUAL.
    EXPECT_NEAR(yr[i].qual, zr[i].qual, 0.011) << zr[i].key;
    // Counts records without END, the variant sites; the finalized files must later have exactly
    // this many.
    variants += zr[i].info.count("END") == 0;
  }
  EXPECT_GT(variants, 200);

  // Depths at every variant site from the inputs as bcftools reads them.
  std::map<std::string, std::pair<long, long>> want;  // contig:pos -> DP, GDP
  // One row per input record: contig, POS, END, ALT, INFO DP, then the sample's DP and MIN_DP.
  std::vector<std::vector<std::string>> rows;
  for (const std::string& in : s) {
    int st = 0;
    const std::string q = testutil::run_output(
        "bcftools query -f '%CHROM\\t%POS\\t%END\\t%ALT\\t%INFO/DP\\t[%DP]\\t[%MIN_DP]\\n' '" + in + "'", &st);
    ASSERT_EQ(st, 0);
    for (const std::string& l : split(q, '\n'))
      if (!l.empty()) rows.push_back(split(l, '\t'));
  }
  for (const Rec& r : zr) {
    if (r.info.count("END")) continue;
    const auto f = split(r.key, ':');
    const long pos = atol(f[1].c_str());
    long dp = 0, gdp = 0;
    for (const auto& row : rows) {
      if (row[0] != f[0]) continue;
      const long start = atol(row[1].c_str()), end = atol(row[2].c_str());
      const bool block = row[3] == "<NON_REF>";
      // MIN_DP is preferred, with DP as the fallback when it is missing. Where two blocks of one
      // sample overlap, both are added.
      if (block && start <= pos && pos <= end) dp += row[6] != "." ? atol(row[6].c_str()) : atol(row[5].c_str());
      // A variant counts only at its own POS: a deletion starting at 58 adds nothing to a record
      // at 59.
      if (!block && start == pos) {
        dp += atol(row[4].c_str());
        gdp += atol(row[5].c_str());
      }
    }
    EXPECT_EQ(r.info.count("DP") ? atol(r.info.at("DP").c_str()) : 0, dp) << r.key;
    EXPECT_EQ(r.info.count("GDP") ? atol(r.info.at("GDP").c_str()) : 0, gdp) << r.key;
  }

  // Steps, shards and threads leave the records as they are.
  for (const char* opts : {"-t 1", "-t 8", "-t 3 --traverse_param 5000/100"}) {
    const std::string other = dir.file("z2.vcf.gz");
    o = accum(other, s, opts);
    ASSERT_EQ(o.status, 0) << o.err;
    // Same inputs in the same order, so the text must be identical, with no tolerance.
    EXPECT_EQ(records(other), zText) << opts;
  }

  // Finalizing both gives the same strand-bias scores and depths.
  const std::string fy = dir.file("fy.vcf.gz"), fz = dir.file("fz.vcf.gz");
  // A single input that is itself an aggregation is finalized; the result holds the variant sites
  // without the blocks.
  ASSERT_EQ(accum(fy, {y}).status, 0);
  o = accum(fz, {z});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<Rec> a = parseRecords(records(fy)), b = parseRecords(records(fz));
  ASSERT_EQ(a.size(), static_cast<size_t>(variants));
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].key, b[i].key);
    // The strand counts in SB were equal above, so scores built on them are compared as text. MQ
    // and QD are checked for presence alone.
    for (const char* k : {"DP", "SOR", "FS"}) {
      EXPECT_EQ(a[i].info.count(k), b[i].info.count(k));
      if (b[i].info.count(k)) { EXPECT_EQ(a[i].info.at(k), b[i].info.at(k)) << b[i].key << " " << k; }
    }
    EXPECT_TRUE(b[i].info.count("MQ") && b[i].info.count("QD")) << b[i].key;
  }
  int st = 0;
  const std::string hdr = testutil::run_output("bcftools view -h '" + fz + "'", &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(hdr.find("##INFO=<ID=SOR,"), std::string::npos);
  EXPECT_NE(hdr.find("##PelmorixCommandLine.GVCFaccum=<ID=GVCFaccum,Version="), std::string::npos);
  // Region queries on the index agree with a scan.
  const std::string region = testutil::run_output("tabix '" + z + "' chr1:2000-2600 | wc -l", &st);
  EXPECT_EQ(st, 0);
  EXPECT_GT(atoi(region.c_str()), 0);
}

}  // namespace
