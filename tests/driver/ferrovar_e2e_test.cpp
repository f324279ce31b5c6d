// Ferrovar end to end on the simulated short-read set of
// support/germline_sim.h: accuracy over the whole reference against the
// truth, gVCF tiling, the same calls for any thread count, the haplotype BAM
// and its tags.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/germline_sim.h"
#include "support/test_util.h"

using drivertest::Outcome;

namespace {

// Runs the driver on a simulated read set and checks what it wrote against the truth, a second
// run, or samtools and awk. The directory is static and shared by the suite, so driver() lets the
// tests name inputs and outputs without a path. The tests give their outputs different names, so
// none overwrites another's. A calling run's exit status is asserted before its output is read, so
// a failed run shows its error text.
class FerrovarE2E : public germlinesim::SimSetTest<FerrovarE2E> {
 protected:
  static Outcome driver(const std::string& args) { return drivertest::runDriver(dir->path(), args); }
  static constexpr const char* kStretch = "chr1:20001-30000";
};

TEST_F(FerrovarE2E, AccuracyAgainstTheTruth) {
  Outcome o = driver("-r ref.fa -i sim.bam -t 8 --algo Ferrovar out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  expectAccurate("out.vcf.gz");
}

TEST_F(FerrovarE2E, ListedAsAnAlgorithm) {
  Outcome o = driver("--help algo");
  const std::string text = o.out + o.err;
  EXPECT_NE(text.find("Available algos:"), std::string::npos) << text;
  // The two spaces and the newlines demand a line of its own, so a longer name that merely
  // contains Ferrovar does not match.
  EXPECT_NE(text.find("\n  Ferrovar\n"), std::string::npos) << text;
}

TEST_F(FerrovarE2E, GvcfTilesTheIntervalsOnce) {
  Outcome o = driver("-r ref.fa -i sim.bam -t 8 --interval chr1:1-20000 --algo Ferrovar --emit_mode gvcf g.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  expectTiled("g.vcf.gz", 20000, 100);
  // The calls of the variant run are among the gVCF's records.
  Outcome v = driver("-r ref.fa -i sim.bam -t 8 --interval chr1:1-20000 --algo Ferrovar v.vcf.gz");
  ASSERT_EQ(v.status, 0) << v.err;
  // Keys a record by CHROM and POS, the text before its second tab. Lines whose whole ALT is
  // <NON_REF> are left out, while an ALT such as "T,<NON_REF>" stays, because a comma and not a
  // tab stands before the symbol.
  auto positions = [](const std::vector<std::string>& lines) {
    std::set<std::string> out;
    for (const std::string& l : lines)
      if (l.find("\t<NON_REF>\t") == std::string::npos) out.insert(l.substr(0, l.find('\t', l.find('\t') + 1)));
    return out;
  };
  const std::set<std::string> gsites = positions(body("g.vcf.gz")), vsites = positions(body("v.vcf.gz"));
  // Without a floor an empty variant run would pass the comparison below, 0 found of 0.
  ASSERT_GT(vsites.size(), 5u);
  size_t found = 0;
  // A set's count is 0 or 1, so the sum reaches vsites.size() only when no variant position is
  // missing from the gVCF. Extra gVCF sites are accepted, and alleles are not compared.
  for (const std::string& p : vsites) found += gsites.count(p);
  EXPECT_EQ(found, vsites.size());
}

TEST_F(FerrovarE2E, AnyThreadCountGivesTheSameCalls) {
  const std::string base = std::string("-r ref.fa -i sim.bam --interval ") + kStretch + " ";
  Outcome o8 = driver(base + "-t 8 --algo Ferrovar t8.vcf");
  ASSERT_EQ(o8.status, 0) << o8.err;
  const std::vector<std::string> ref = body("t8.vcf");
  ASSERT_GT(ref.size(), 10u);
  // The second run changes --assemble_qlen as well as the thread count, so a difference there can
  // come from either.
  for (const std::string& args : {base + "-t 1 --algo Ferrovar t1.vcf", base + "-t 4 --algo Ferrovar --assemble_qlen 0 q0.vcf"}) {
    // Takes the last word of the arguments, such as t1.vcf, so the output name must stay at the
    // end.
    const std::string out = args.substr(args.rfind(' ') + 1);
    Outcome o = driver(args);
    ASSERT_EQ(o.status, 0) << args << "\n" << o.err;
    EXPECT_EQ(body(out), ref) << args;
  }
}

TEST_F(FerrovarE2E, HaplotypeBamWithAssemblyRecords) {
  Outcome o = driver(std::string("-r ref.fa -i sim.bam -t 4 --traverse_param 5000/1000 --interval ") + kStretch +
                     " --algo Ferrovar --bam_output hap.bam --corr_kmer_size 1 h.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const long count = expectReadableBam("hap.bam");
  EXPECT_GT(count, 1000);
  const std::string pg = sh("samtools view -H hap.bam | grep '^@PG'");
  EXPECT_NE(pg.find("ID:pelmorix-Ferrovar"), std::string::npos) << pg;
  // grep -vc counts the records lacking such a tag, so 0 means that all carry one. grep exits with
  // 1 when it selects no line, which the || true hides.
  EXPECT_EQ(sh("samtools view hap.bam | grep -vc 'ZH:Z:A' || true"), "0\n");
  // Haplotypes, reads, and the assembly reads, read sequences and corrected
  // sequences of the assembly step.
  std::istringstream kinds(sh("samtools view hap.bam | grep -o 'ZH:Z:A[0-9]*_[0-9]*_H-\\?[0-9]*' | "
                              "sed 's/.*_H//' | awk '{print ($1 >= 0 ? \"hap\" : $1)}' | sort | uniq -c"));
  // Each pipeline row is a count and a kind: ZH:Z:A3_1_H-4 is cut to -4, and H0 or above becomes
  // hap, so the number is read before the key.
  std::map<std::string, long> seen;
  for (std::string line; std::getline(kinds, line);) {
    std::istringstream ls(line);
    long n = 0;
    std::string k;
    ls >> n >> k;
    seen[k] = n;
  }
  for (const char* k : {"hap", "-1", "-3", "-4", "-5"}) EXPECT_GT(seen[k], 0) << k;
  int st = 0;
  // The exit code tells whether POS ever drops from one record to the next. The contig is not
  // looked at, which is enough for a run limited to one stretch of chr1.
  sh("samtools view hap.bam | awk 'p > $4 {bad = 1} {p = $4} END {exit bad}'", &st);
  EXPECT_EQ(st, 0);
}

TEST_F(FerrovarE2E, SitesThatFailStillGetReferenceConfidence) {
  // One alternate allowed: <NON_REF> takes the slot, every real alternate
  // is dropped, and the pieces are still tiled by reference confidence.
  Outcome o = driver("-r ref.fa -i sim.bam -t 4 --interval chr1:1-20000 --algo Ferrovar --emit_mode gvcf "
                     "--max_alt_alleles 1 g1.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  expectTiled("g1.vcf.gz", 20000, 100);
  for (const std::string& r : body("g1.vcf.gz")) {
    std::vector<std::string> f;
    std::istringstream ls(r);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f[4], "<NON_REF>") << r;
  }
}

TEST_F(FerrovarE2E, EmitAllWritesAGivenSiteWithoutAlternates) {
  // A given record with only a symbolic alternate: in emit mode all its
  // site is written with a one-base REF, no ALT and no QUAL.
  const std::string base = sh("samtools faidx ref.fa chr1:20500-20500 | tail -1");
  // One base and the newline that sh() keeps; the substr(0, 1) calls below drop the newline, which
  // would break the VCF line.
  ASSERT_EQ(base.size(), 2u);
  testutil::write_file(dir->file("sym.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=120000>\n"
                                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                             "chr1\t20500\t.\t" + base.substr(0, 1) + "\t<DEL>\t.\tPASS\t.\n");
  int st = 0;
  sh("bgzip -fc sym.vcf > sym.vcf.gz && tabix -f -p vcf sym.vcf.gz", &st);
  ASSERT_EQ(st, 0);
  Outcome o = driver("-r ref.fa -i sim.bam -t 2 --interval chr1:20001-21000 --algo Ferrovar --given sym.vcf.gz "
                     "--emit_mode all sym_out.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> recs = body("sym_out.vcf");
  ASSERT_EQ(recs.size(), 1u);
  std::vector<std::string> f;
  std::istringstream ls(recs[0]);
  for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
  ASSERT_GE(f.size(), 6u);
  EXPECT_EQ(f[1], "20500");
  EXPECT_EQ(f[3], base.substr(0, 1));
  EXPECT_EQ(f[4], ".");
  EXPECT_EQ(f[5], ".");
}

}  // namespace
