// SVSolver through the driver: a seeded synthetic breakend set
// (svsolver_sim.py) whose planted junctions must come back as mated
// breakends while the decoys keep their lines, judged line by line and by
// bcftools; thread counts and inputs without contig lines; errors and help;
// and breakends called by Ferrovar on the simulated hybrid set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/hybrid_suite.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;

namespace {

const std::string kSim = PELMORIX_SOURCE_DIR "/tests/driver/svsolver_sim.py";

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t p = 0;
  for (;;) {
    const size_t q = text.find(sep, p);
    out.push_back(text.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) return out;
    p = q + 1;
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class SVSolverRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [tool, pkg] : std::vector<std::pair<std::string, std::string>>{
             {"bcftools", "bcftools"}, {"bgzip", "tabix"}, {"tabix", "tabix"}, {"samtools", "samtools"}})
      if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool << " (" << pkg << ")";
    ASSERT_EQ(sh("python3 '" + kSim + "' 7 . && samtools faidx ref.fa && bgzip -k bnd.vcf && tabix -p vcf bnd.vcf.gz"),
              "");
  }
  std::string sh(const std::string& cmd, int* st = nullptr) {
    return testutil::run_output("cd '" + dir.path() + "' && " + cmd, st);
  }
  std::string body(const std::string& vcf) { return sh("bgzip -dc " + vcf + " | grep -v '^#'"); }
  Outcome run(const std::string& args) { return runDriver(dir.path(), args); }
  testutil::TempDir dir;
};

TEST_F(SVSolverRun, PlantedAdjacenciesBecomeMates) {
  Outcome o = run("-r ref.fa -t 4 --algo SVSolver -v bnd.vcf.gz out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string expected = testutil::read_file(dir.file("expected.txt"));
  // Every record, in input order: planted sides rewritten, decoys as read.
  EXPECT_EQ(body("out.vcf.gz"), expected);
  int mated = 0;
  for (const std::string& l : lines(expected)) mated += l.find("BNDOVL=") != std::string::npos;
  EXPECT_EQ(mated, 123);

  // bcftools reads the output and its index; the join forms, BNDOVL and
  // CIPOS it sees are those of the expected records.
  int st = 0;
  sh("bcftools view -h bnd.vcf.gz | grep -v '^#CHROM' > exp.vcf && "
     "echo '##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"ci\">' >> exp.vcf && "
     "echo '##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description=\"ovl\">' >> exp.vcf && "
     "bcftools view -h bnd.vcf.gz | grep '^#CHROM' >> exp.vcf && cat expected.txt >> exp.vcf");
  const std::string fmt = "'%CHROM\\t%POS\\t%ALT\\t%INFO/BNDOVL\\t%INFO/CIPOS\\n'";
  const std::string got = sh("bcftools query -f " + fmt + " out.vcf.gz", &st);
  ASSERT_EQ(st, 0) << got;
  EXPECT_EQ(got, sh("bcftools query -f " + fmt + " exp.vcf"));
  EXPECT_NE(got.find("]\t"), std::string::npos);
  EXPECT_EQ(sh("bcftools view -H out.vcf.gz | wc -l"), sh("grep -vc '^#' bnd.vcf") );
  const std::string region = sh("bcftools view -H -r chr2:20000-60000 out.vcf.gz", &st);
  ASSERT_EQ(st, 0);
  std::string want;
  for (const std::string& l : lines(expected)) {
    const std::vector<std::string> f = split(l, '\t');
    if (f[0] == "chr2" && std::stoi(f[1]) >= 20000 && std::stoi(f[1]) <= 60000) want += l + "\n";
  }
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(region, want);
  // The header gains the two INFO lines.
  const std::string header = sh("bcftools view -h out.vcf.gz");
  EXPECT_NE(header.find("##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for "
                        "imprecise variants\">"),
            std::string::npos);
  EXPECT_NE(header.find("##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description=\"Overlapped bases between breakend "
                        "mates\">"),
            std::string::npos);
  EXPECT_NE(o.err.find("svsolver_solve:"), std::string::npos);
}

TEST_F(SVSolverRun, ThreadCountsAndInputsWithoutContigLines) {
  ASSERT_EQ(run("-r ref.fa -t 1 --algo SVSolver -v bnd.vcf.gz one.vcf.gz").status, 0);
  ASSERT_EQ(run("-r ref.fa -t 8 --algo SVSolver -v bnd.vcf.gz eight.vcf").status, 0);
  EXPECT_EQ(sh("bgzip -dc one.vcf.gz"), testutil::read_file(dir.file("eight.vcf")));
  EXPECT_EQ(body("one.vcf.gz"), testutil::read_file(dir.file("expected.txt")));

  // Without contig lines the contigs are walked over the reference's
  // lengths; a contig the reference lacks, up to its last record.
  const std::string extra =
      "chr3\t100\t.\tA\tG\t30\tPASS\t.\tGT:AD\t0/1:5,5\t0/0:5,0\n"
      "chr3\t150000\t.\tC\tCACGTTGACCATGGACTTACA.\t30\tPASS\tBNDHAP=GATTACAGATTACCAGGATTTACA|24M20S\tGT:AD\t0/1:5,5\t"
      "0/0:5,0\n"
      "chr3\t900000\t.\tC\tT\t30\tPASS\tDP=3\tGT:AD\t0/1:5,5\t0/0:5,0\n";
  testutil::write_file(dir.file("extra.txt"), extra);
  ASSERT_EQ(sh("grep -v '^##contig' bnd.vcf > plain.vcf && cat extra.txt >> plain.vcf && bgzip plain.vcf && "
               "tabix -p vcf plain.vcf.gz"),
            "");
  Outcome o = run("-r ref.fa -t 4 --algo SVSolver -v plain.vcf.gz plain_out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(body("plain_out.vcf.gz"), testutil::read_file(dir.file("expected.txt")) + extra);
}

TEST_F(SVSolverRun, ErrorsLeaveNoOutput) {
  // {arguments, status, message}
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"-r ref.fa --algo SVSolver -v bnd.vcf.gz --bogus 3 out.vcf.gz", 1, "SVSolver: unknown option"},
      {"-r ref.fa --algo SVSolver -v bnd.vcf.gz", 1, "SVSolver: missing output file"},
      {"--algo SVSolver -v bnd.vcf.gz out.vcf.gz", 1, "SVSolver: Missing reference"},
      {"-r ref.fa --algo SVSolver -v bnd.vcf.gz --min_match -1 out.vcf.gz", 1,
       "SVSolver: min_match must not be negative"},
      {"-r ref.fa --algo SVSolver out.vcf.gz", 255, ""},
      {"-r ref.fa --algo SVSolver -v missing.vcf.gz out.vcf.gz", 255, "missing.vcf.gz"},
  };
  const std::vector<std::string> before = testutil::list_dir(dir.path());
  for (const auto& [args, status, message] : cases) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, status) << args << "\n" << o.err;
    EXPECT_NE(o.err.find(message), std::string::npos) << args << "\n" << o.err;
    std::vector<std::string> after = testutil::list_dir(dir.path());
    after.erase(std::remove(after.begin(), after.end(), "stderr.txt"), after.end());
    EXPECT_EQ(after, before) << args;
  }
  // Arguments after the output path are ignored.
  Outcome o = run("-r ref.fa --algo SVSolver -v bnd.vcf.gz out.vcf.gz more.vcf.gz other");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(testutil::file_exists(dir.file("out.vcf.gz")));
  EXPECT_FALSE(testutil::file_exists(dir.file("more.vcf.gz")));
}

TEST_F(SVSolverRun, HelpAndMatchDump) {
  Outcome h = run("--help algo SVSolver");
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_NE(h.err.find("Usage for SVSolver:\n  driver -r reference.fasta [driver_options] \\\n         --algo SVSolver "
                       "[algo_options] output.vcf[.gz]\n\nOptions for SVSolver:\n"),
            std::string::npos)
      << h.err;
  EXPECT_NE(h.err.find("--vcf"), std::string::npos);
  EXPECT_EQ(h.err.find("min_support"), std::string::npos);  // hidden

  Outcome o = run("-r ref.fa -t 2 --algo SVSolver -v bnd.vcf.gz --dump_matches out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  std::map<std::string, int> mentioned;
  int dumpLines = 0;
  for (const std::string& l : lines(o.err)) {
    const std::vector<std::string> f = split(l, '\t');
    if (f.size() != 6 || f[2].rfind("chr", 0) != 0) continue;
    ++dumpLines;
    EXPECT_GE(std::stoi(f[0]), 20) << l;
    for (const std::string& side : {f[2], f[4]}) {
      const std::vector<std::string> s = split(side, ':');
      ASSERT_EQ(s.size(), 3u) << l;
      EXPECT_TRUE(s[2] == "L" || s[2] == "R") << l;
      ++mentioned[s[0] + ":" + s[1]];
    }
  }
  // Every mated record of the output is named by a match line.
  int mates = 0;
  for (const std::string& l : lines(body("out.vcf.gz"))) {
    if (l.find("BNDOVL=") == std::string::npos) continue;
    ++mates;
    const std::vector<std::string> f = split(l, '\t');
    EXPECT_GT(mentioned[f[0] + ":" + f[1]], 0) << l;
  }
  EXPECT_EQ(mates, 123);
  EXPECT_GE(dumpLines, 61);
}

// Breakends called by Ferrovar at the junctions of the simulated hybrid set
// (a 5 kb deletion and a balanced translocation).
class SVSolverFerrovar : public hybridsim::LinkedSuite<SVSolverFerrovar> {
 protected:
  static void SetUpTestSuite() {
    if (!linkSet({"ref.fa", "ref.fa.fai", "short.bam", "short.bam.bai"})) return;
    const int m = 1500;
    std::string bed;
    for (const auto& [c, s, e] : std::vector<std::tuple<std::string, int, int>>{
             {"chrA", hybridsim::Layout::kDelStart - m, hybridsim::Layout::kDelStart + m},
             {"chrA", hybridsim::Layout::kDelEnd - m, hybridsim::Layout::kDelEnd + m},
             {"chrA", hybridsim::Layout::kTraA - m, hybridsim::Layout::kTraA + m},
             {"chrB", hybridsim::Layout::kTraB - m, hybridsim::Layout::kTraB + m}})
      bed += c + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\n";
    testutil::write_file(dir->file("junctions.bed"), bed);
  }
};

TEST_F(SVSolverFerrovar, JunctionBreakendsPairIntoMates) {
  Outcome f = runDriver(dir->path(), "-r ref.fa -i short.bam -t 4 --interval junctions.bed --algo Ferrovar "
                                     "--var_type snp,indel,bnd bnd.vcf.gz");
  ASSERT_EQ(f.status, 0) << f.err;
  Outcome o = runDriver(dir->path(), "-r ref.fa -t 4 --algo SVSolver -v bnd.vcf.gz mates.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  int st = 0;
  const std::string text = sh("bcftools query -f '%CHROM\\t%POS\\t%ALT\\t%INFO/CIPOS\\n' -i 'INFO/BNDOVL>0' mates.vcf.gz",
                              &st);
  ASSERT_EQ(st, 0) << text;
  const hybridsim::Set set = hybridsim::makeSet(37);
  // The junction sides on the reference: the deletion was cut from the
  // first haplotype after its small variants, which move it by their net
  // length; the translocation's split points are reference positions.
  std::vector<hybridsim::Junction> j = set.junctions;
  const int shift = int(hybridsim::applySmall(set, "chrA", set.A, 1).size()) - int(set.A.size());
  j[0].pos -= shift;
  j[1].pos -= shift;
  // The partner of each side: the deletion's two sides, and the
  // translocation's sides crosswise.
  const std::vector<std::pair<size_t, size_t>> partners = {{0, 1}, {2, 3}, {4, 5}};
  std::vector<int> pairedSides(j.size(), 0);
  for (const std::string& l : lines(text)) {
    const std::vector<std::string> c = split(l, '\t');
    ASSERT_EQ(c.size(), 4u) << l;
    SCOPED_TRACE(l);
    const int pos = std::stoi(c[1]);
    int lo = 0, hi = 0;
    if (c[3] != ".") {
      const std::vector<std::string> ci = split(c[3], ',');
      lo = std::stoi(ci[0]);
      hi = std::stoi(ci[1]);
    }
    // The mate named in the join.
    const std::string& alt = c[2];
    const size_t open = alt.find_first_of("[]"), colon = alt.find(':', open);
    ASSERT_NE(colon, std::string::npos);
    const std::string mateChrom = alt.substr(open + 1, colon - open - 1);
    const int matePos = std::atoi(alt.c_str() + colon + 1);
    bool matched = false;
    for (const auto& [a, b] : partners)
      for (const auto& [own, mate] : {std::pair{a, b}, std::pair{b, a}}) {
        if (j[own].contig != c[0] || j[own].pos < pos + lo || j[own].pos > pos + hi) continue;
        // The mate's position is its junction side, moved past the shared
        // bases as its own CIPOS allows: within the same span.
        const int span = hi - lo;
        if (j[mate].contig == mateChrom && std::abs(j[mate].pos - matePos) <= span) {
          matched = true;
          ++pairedSides[own];
        }
      }
    EXPECT_TRUE(matched) << "mate " << mateChrom << ":" << matePos;
  }
  for (size_t k = 0; k < j.size(); ++k) EXPECT_GE(pairedSides[k], 1) << j[k].contig << ":" << j[k].pos;
}

}  // namespace
