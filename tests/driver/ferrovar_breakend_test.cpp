// Ferrovar's breakends: reads simulated from haplotypes that join distant
// segments (a 5 kb deletion on chrA, a balanced translocation between chrA
// and chrB) and called with --var_type snp,indel,bnd give single-breakend
// alternates ("<bases>." where the sequence continues elsewhere, ".<bases>"
// where it comes from elsewhere) at the junctions; bcftools reads them;
// BNDHAP has one value per alternate: the supporting haplotype's text and
// CIGAR for a breakend, empty for any other alternate.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/hybrid_suite.h"
#include "support/test_util.h"

using drivertest::Outcome;
using hybridsim::Layout;

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t p = 0;
  for (;;) {
    size_t q = text.find(sep, p);
    out.push_back(text.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) return out;
    p = q + 1;
  }
}

bool isBreakend(const std::string& alt) {
  return alt.size() > 1 && (alt.front() == '.' || alt.back() == '.');
}

// The query length of a CIGAR text (-1 when it is malformed).
int queryLength(const std::string& cigar) {
  int n = 0, len = 0;
  bool digits = false;
  for (char c : cigar) {
    if (c >= '0' && c <= '9') {
      len = len * 10 + (c - '0');
      digits = true;
      continue;
    }
    if (!digits || std::string("MIDNSHP=XB").find(c) == std::string::npos) return -1;
    if (std::string("MIS=X").find(c) != std::string::npos) n += len;
    len = 0;
    digits = false;
  }
  return digits || cigar.empty() ? -1 : n;
}

struct Record {
  std::string chrom;
  int pos = 0;
  std::string ref;
  std::vector<std::string> alts;
  std::string info;
  bool hasBndhap = false;
  std::vector<std::string> bndhap;
};

std::vector<Record> records(const std::string& text) {
  std::vector<Record> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = split(line, '\t');
    if (f.size() < 8) continue;
    Record r;
    r.chrom = f[0];
    r.pos = std::stoi(f[1]);
    r.ref = f[3];
    r.alts = split(f[4], ',');
    r.info = f[7];
    for (const std::string& kv : split(f[7], ';'))
      if (kv.rfind("BNDHAP=", 0) == 0) {
        r.hasBndhap = true;
        r.bndhap = split(kv.substr(7), ',');
      }
    out.push_back(r);
  }
  return out;
}

class FerrovarBreakends : public hybridsim::LinkedSuite<FerrovarBreakends> {
 protected:
  static void SetUpTestSuite() {
    if (!linkSet({"ref.fa", "ref.fa.fai", "short.bam", "short.bam.bai"})) return;
    // The stretches around the junctions.
    const int m = 1500;
    std::string bed;
    for (const auto& [c, s, e] : std::vector<std::tuple<std::string, int, int>>{
             {"chrA", Layout::kDelStart - m, Layout::kDelStart + m},
             {"chrA", Layout::kDelEnd - m, Layout::kDelEnd + m},
             {"chrA", Layout::kTraA - m, Layout::kTraA + m},
             {"chrB", Layout::kTraB - m, Layout::kTraB + m}})
      bed += c + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\n";
    testutil::write_file(dir->file("junctions.bed"), bed);
  }
};

TEST_F(FerrovarBreakends, JunctionsGiveSingleBreakends) {
  Outcome o = drivertest::runDriver(dir->path(), "-r ref.fa -i short.bam -t 4 --interval junctions.bed --algo Ferrovar "
                                                 "--var_type snp,indel,bnd bnd.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  int st = 0;
  const std::string text = sh("bcftools view bnd.vcf.gz", &st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(text.find("##INFO=<ID=BNDHAP,"), std::string::npos);
  // REF bases agree with the reference: bcftools judges the records
  // without breakends (it refuses breakend alleles), the rest are compared
  // here.
  const std::string norm = sh("bcftools view -e 'ALT~\"\\.\"' bnd.vcf.gz | bcftools norm -f ref.fa -c e -Ov -o /dev/null 2>&1", &st);
  EXPECT_EQ(st, 0) << norm;
  const hybridsim::Set set = hybridsim::makeSet(37);

  const std::vector<Record> recs = records(text);
  int breakends = 0, bndAlts = 0, supported = 0;
  for (const Record& r : recs) {
    SCOPED_TRACE(r.chrom + ":" + std::to_string(r.pos));
    bool any = false;
    for (const std::string& a : r.alts) any = any || isBreakend(a);
    if (!any) {
      EXPECT_FALSE(r.hasBndhap) << r.info;
      continue;
    }
    ++breakends;
    // Breakends lie at junctions only.
    bool near = false;
    for (const hybridsim::Junction& j : set.junctions)
      near = near || (r.chrom == j.contig && std::abs(r.pos - j.pos) <= 50);
    EXPECT_TRUE(near);
    ASSERT_TRUE(r.hasBndhap) << r.info;
    ASSERT_EQ(r.bndhap.size(), r.alts.size()) << r.info;
    for (size_t k = 0; k < r.alts.size(); ++k) {
      const std::string& a = r.alts[k];
      const std::string& v = r.bndhap[k];
      if (!isBreakend(a)) {
        EXPECT_EQ(v, "") << a;
        continue;
      }
      // The anchor base is the reference base at POS.
      EXPECT_EQ(a.front() == '.' ? a.back() : a.front(), r.ref[0]) << a;
      const std::string& contig = r.chrom == "chrA" ? set.A : set.B;
      EXPECT_EQ(r.ref, contig.substr(size_t(r.pos - 1), r.ref.size()));
      ++bndAlts;
      if (v == ".") continue;  // no supporting haplotype
      ++supported;
      const size_t bar = v.find('|');
      ASSERT_NE(bar, std::string::npos) << v;
      const std::string hap = v.substr(0, bar);
      EXPECT_EQ(hap.find_first_not_of("ACGT"), std::string::npos) << v;
      // The text is the haplotype without the allele's inserted bases.
      EXPECT_EQ(int(hap.size()), queryLength(v.substr(bar + 1)) + 2 - int(a.size())) << a << " " << v;
    }
  }
  // Every junction side has a breakend of its form close by.
  for (const hybridsim::Junction& j : set.junctions) {
    SCOPED_TRACE(j.contig + ":" + std::to_string(j.pos) + (j.right ? " G." : " .G"));
    bool found = false;
    for (const Record& r : recs)
      if (r.chrom == j.contig && std::abs(r.pos - j.pos) <= 10)
        for (const std::string& a : r.alts)
          found = found || (isBreakend(a) && (j.right ? a.back() == '.' : a.front() == '.'));
    EXPECT_TRUE(found);
  }
  EXPECT_GE(breakends, 6);
  // Reads cross every junction, so most breakends have a supporting
  // haplotype.
  EXPECT_GE(2 * supported, bndAlts) << supported << " of " << bndAlts << " breakend alternates";

  // One thread gives the same records.
  Outcome one = drivertest::runDriver(dir->path(), "-r ref.fa -i short.bam -t 1 --interval junctions.bed --algo Ferrovar "
                                                   "--var_type snp,indel,bnd one.vcf.gz");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(sh("bcftools view -H one.vcf.gz"), sh("bcftools view -H bnd.vcf.gz"));

  // Without bnd the same reads give no breakend.
  Outcome plain = drivertest::runDriver(dir->path(), "-r ref.fa -i short.bam -t 4 --interval junctions.bed "
                                                     "--algo Ferrovar plain.vcf");
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const Record& r : records(testutil::read_file(dir->file("plain.vcf")))) {
    EXPECT_FALSE(r.hasBndhap);
    for (const std::string& a : r.alts) EXPECT_FALSE(isBreakend(a)) << r.chrom << ":" << r.pos << " " << a;
  }
}

}  // namespace
