// ContaminationModel end to end on a simulated population set: the estimate
// at known mixtures, pileup tables against samtools mpileup, the planted
// loss in the segmentation table, sharded runs merged back, thread
// independence, partial-file faults and construction errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;

// The simulated set lives in the build tree and not in a test's temporary directory, so the tests
// share it. They must treat its files as read-only and write their own output elsewhere.
const std::string kSet = PELMORIX_BINARY_DIR "/tests/contam_set";
const std::string kSim = PELMORIX_SOURCE_DIR "/tests/driver/contam_sim.py";

std::string py() { return testutil::test_python(); }

// Checks the tools and runs the simulation script under a file lock, so test processes started
// side by side take turns at the shared set. The mkdir comes first because flock creates its lock
// file in that directory. The lock lies beside the set and not inside it. An ASSERT here leaves
// just this helper, not the test that called it.
void needSet() {
  for (const char* t : {"samtools", "bgzip", "tabix"}) ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed";
  int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kSet + ".lock' " + py() + " '" + kSim +
                         "' '" + kSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed";
}

// The name is formed with %g, which drops trailing zeros: 0 gives tumor_0.bam and 0.05 gives
// tumor_0.05.bam. std::to_string would give 0.050000 and miss the file. A fraction passed here has
// to be one for which the simulation made a file.
std::string tumor(double c) {
  char b[32];
  snprintf(b, sizeof b, "%g", c);
  return kSet + "/tumor_" + b + ".bam";
}

// The command pieces defined here end with a blank, so they can be joined in any order that the
// driver accepts without gluing two words together.
const std::string kAlgo = "--algo ContaminationModel --tumor_sample TUMOR ";
// The first -i is the mixture and the second the matched normal. Which one is the tumor is decided
// by the sample names in the options and not by this order.
std::string pairIn(double c) {
  return "-r " + kSet + "/ref.fa -i " + tumor(c) + " -i " + kSet + "/normal.bam ";
}
std::string pop() { return "-v " + kSet + "/pop.vcf.gz "; }

// The values start as NaN. If the table has no data row, the reads fail and leave them so, and
// since a comparison with NaN is false, the expectations on the estimate fail too instead of
// passing on a zero.
struct Estimate {
  double c = NAN, err = NAN;
};

// Reads the one data row of the result table. The header is compared in full, so a renamed or
// added column is noticed here before numbers are taken from the wrong place.
Estimate readEstimate(const std::string& path) {
  std::istringstream is(testutil::read_file(path));
  std::string head, name;
  std::getline(is, head);
  EXPECT_EQ(head, "sample\tcontamination\terror");
  Estimate e;
  is >> name >> e.c >> e.err;
  EXPECT_EQ(name, "TUMOR");
  return e;
}

// One row of the segmentation table. The end belongs to the segment, so two neighbours on a contig
// must satisfy end < start of the next.
struct SegRow {
  std::string contig;
  long start, end;
  double maf;
};

// Both header lines are compared first, and then rows are read until one does not parse. A
// malformed row ends the list early, so the callers have to check how many rows they got.
std::vector<SegRow> readSegments(const std::string& path) {
  std::istringstream is(testutil::read_file(path));
  std::string line;
  std::getline(is, line);
  EXPECT_EQ(line, "#<METADATA>SAMPLE=TUMOR");
  std::getline(is, line);
  EXPECT_EQ(line, "contig\tstart\tend\tminor_allele_fraction");
  std::vector<SegRow> rows;
  SegRow r;
  while (is >> r.contig >> r.start >> r.end >> r.maf) rows.push_back(r);
  return rows;
}

// The 1-based positions of the sites where the sample is heterozygous
// (fraction in [0.1, 0.9]) in a pileup table.
std::vector<long> hetSites(const std::string& table, const std::string& contig) {
  // The two header lines are skipped unread. Depth is the sum of all three counts and has to
  // exceed 10. With 12 reference and 8 alternate reads the depth is 20 and 8 lies within 2 to 18,
  // so the site is taken; with 19 and 1 it is not. Positions come out in table order.
  std::istringstream is(testutil::read_file(table));
  std::string line;
  std::getline(is, line);
  std::getline(is, line);
  std::vector<long> out;
  std::string c;
  long p;
  int r, a, o;
  double af;
  while (is >> c >> p >> r >> a >> o >> af) {
    const int d = r + a + o;
    if (c == contig && d > 10 && a >= 0.1 * d && a <= 0.9 * d) out.push_back(p);
  }
  return out;
}

}  // namespace

// Makes the shared set as a test of its own, so it can be run ahead of the others. They call
// needSet() themselves as well and do not depend on this one.
TEST(TestSets, ContaminationSet) { needSet(); }

TEST(ContaminationModelSim, MixturesAreEstimated) {
  needSet();
  testutil::TempDir t;
  const double cs[] = {0, 0.01, 0.02, 0.05, 0.1};
  // Starts below any possible estimate, so the first mixture passes the comparison even when it is
  // estimated as exactly 0. The loop requires strictly rising estimates, so the fractions in cs
  // must stay in ascending order.
  double last = -1;
  for (double c : cs) {
    auto o = runDriver(t.path(), pairIn(c) + "-t 8 " + kAlgo + "--normal_sample NORMAL " + pop() + "cont.tsv");
    ASSERT_EQ(o.status, 0) << o.err;
    const Estimate e = readEstimate(t.file("cont.tsv"));
    // The tolerance is three times the reported error, but at least 0.005. For c = 0.05 and an
    // error of 0.001 the floor applies and 0.045 to 0.055 passes; with an error of 0.004 the range
    // widens to 0.038 to 0.062.
    EXPECT_LE(std::fabs(e.c - c), std::max(3 * e.err, 0.005)) << "c " << c << " got " << e.c << " error " << e.err;
    EXPECT_GT(e.c, last) << c;
    // A fixed bound for the unmixed sample. The tolerance above grows with the reported error, so
    // a large error alone could otherwise hide a false contamination.
    if (c == 0) { EXPECT_LT(e.c, 0.005); }
    last = e.c;
  }
  // The same estimate without a matched normal: neither the second BAM nor --normal_sample is
  // given. The floor of the tolerance is doubled to 0.01, and no rising order is asked for.
  for (double c : {0.0, 0.05}) {
    auto o = runDriver(t.path(), "-r " + kSet + "/ref.fa -i " + tumor(c) + " -t 8 " + kAlgo + pop() + "only.tsv");
    ASSERT_EQ(o.status, 0) << o.err;
    const Estimate e = readEstimate(t.file("only.tsv"));
    EXPECT_LE(std::fabs(e.c - c), std::max(3 * e.err, 0.01)) << "tumor only, c " << c << " got " << e.c;
  }
}

TEST(ContaminationModelSim, PileupTablesAndSegments) {
  needSet();
  testutil::TempDir t;
  auto o = runDriver(t.path(), pairIn(0.05) + "-t 8 " + kAlgo + "--normal_sample NORMAL " + pop() +
                                   "--tumor_segments seg.tsv --tumor_pileup tp.tsv --normal_pileup np.tsv cont.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  // The options make samtools count plainly: no base quality recalculation (-B), both mates of an
  // overlapping pair (-x), reads whose mate is missing or oddly placed (-A) and bases of any
  // quality (-Q 0). Reads below mapping quality 50 are left out, and --ff replaces the default
  // filter with one that also drops supplementary alignments.
  const std::string pu =
      "samtools mpileup -B -x -A -Q 0 -q 50 --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -l " + kSet + "/sites.bed -f " +
      kSet + "/ref.fa ";
  for (auto [table, bam] : {std::pair<std::string, std::string>{"tp.tsv", tumor(0.05)},
                            std::pair<std::string, std::string>{"np.tsv", kSet + "/normal.bam"}}) {
    ASSERT_EQ(testutil::run(pu + bam + " > " + t.file(table + ".pu") + " 2>/dev/null"), 0);
    int st = 0;
    // The script's exit status is the verdict, and its output is kept only to be shown with a
    // failure. The site list is passed along with the two pileups.
    const std::string out = testutil::run_output(py() + " " + kSim + " judge-pileup " + t.file(table) + " " +
                                                     t.file(table + ".pu") + " " + kSet + "/sites.tsv",
                                                 &st);
    EXPECT_EQ(st, 0) << table << "\n" << out;
  }
  // 31 characters cover the metadata line with its newline (25) and the first column name (6). The
  // check shows that this table carries the normal sample's name and not the tumor's.
  EXPECT_EQ(testutil::read_file(t.file("np.tsv")).substr(0, 31), "#<METADATA>SAMPLE=NORMAL\ncontig");
  // The planted loss: one segment boundary near each of its edges, the
  // loss's fraction near 0.3 / 1.3, the others near 0.5.
  std::istringstream loss(testutil::read_file(kSet + "/loss.txt"));
  std::string lc;
  long l0, l1;
  loss >> lc >> l0 >> l1;
  // Heterozygous sites are taken from the normal sample's table. Distances from the edges of the
  // loss are counted in such sites and not in bases, because a site where the sample is homozygous
  // tells nothing about allele balance and cannot place a boundary.
  const std::vector<long> het = hetSites(t.file("np.tsv"), lc);
  // Counts the sites in the half-open range from the smaller to the larger position. The arguments
  // may come in either order, since a boundary can fall on either side of the true edge. With
  // sites at 100, 200 and 300, the range between 100 and 300 holds two.
  auto hetBetween = [&](long a, long b) {
    int n = 0;
    for (long p : het)
      if (p > std::min(a, b) && p <= std::max(a, b)) ++n;
    return n;
  };
  const std::vector<SegRow> rows = readSegments(t.file("seg.tsv"));
  // A loss with a boundary at each edge needs at least the loss itself and a segment on either
  // side of it.
  ASSERT_GE(rows.size(), 3u);
  bool inLoss = false, startSeen = false, endSeen = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const SegRow& r = rows[i];
    // Rows of one contig must come in order and must not share a base. A change of contig starts
    // the comparison afresh.
    if (i > 0) { EXPECT_TRUE(rows[i - 1].contig != r.contig || rows[i - 1].end < r.start); }
    // The limits in loss.txt are a start that is not itself included and an end that is, so a
    // segment ending at l0 or starting after l1 lies outside. Such segments have to be balanced,
    // with a fraction of at least 0.45.
    if (r.contig != lc || r.end <= l0 || r.start > l1) {
      EXPECT_GE(r.maf, 0.45) << r.contig << ":" << r.start;
      continue;
    }
    // A segment touching the loss counts as the loss's own if it sticks out by less than 20000
    // bases on either side. One that reaches further is not taken, and if there is no other,
    // inLoss stays false and the test fails.
    if (r.start > l0 - 20000 && r.end < l1 + 20000) {
      inLoss = true;
      // 0.3 / 1.3 is 0.231, so fractions from 0.181 to 0.281 pass. That range stays well apart
      // from the 0.45 asked of the balanced segments.
      EXPECT_NEAR(r.maf, 0.3 / 1.3, 0.05) << r.start << "-" << r.end;
      // l0 + 1 is the first lost base. Both flags are set anew by each matching row, so the last
      // one decides: a single segment has to reach both edges to within five heterozygous sites.
      startSeen = hetBetween(r.start, l0 + 1) <= 5;
      endSeen = hetBetween(r.end, l1) <= 5;
    }
  }
  EXPECT_TRUE(inLoss && startSeen && endSeen) << testutil::read_file(t.file("seg.tsv"));
}

TEST(ContaminationModelSim, ShardsMergeAndThreadsAgree) {
  needSet();
  testutil::TempDir t;
  const std::string common = kAlgo + "--normal_sample NORMAL " + pop();
  // This run with eight threads is the reference for the rest of the test: the single-thread run
  // and the merged shards are compared with its four tables.
  auto o = runDriver(t.path(), pairIn(0.02) + "-t 8 " + common +
                                   "--tumor_segments seg.tsv --tumor_pileup tp.tsv --normal_pileup np.tsv cont.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  o = runDriver(t.path(), pairIn(0.02) + "-t 1 " + common +
                              "--tumor_segments seg1.tsv --tumor_pileup tp1.tsv --normal_pileup np1.tsv cont1.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  for (auto [a, b] : {std::pair<const char*, const char*>{"cont.tsv", "cont1.tsv"}, {"seg.tsv", "seg1.tsv"},
                      {"tp.tsv", "tp1.tsv"}, {"np.tsv", "np1.tsv"}})
    EXPECT_EQ(testutil::read_file(t.file(a)), testutil::read_file(t.file(b))) << a;
  // Both pileups hold sites with reads.
  for (const char* f : {"tp.tsv", "np.tsv"}) {
    const std::string text = testutil::read_file(t.file(f));
    // Equality alone would also hold for two empty tables, so both pileups must have more than 100
    // lines.
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 100) << f;
  }
  // The first two ranges meet at 100000 and 100001 without a gap or an overlap. A base covered
  // twice or not at all would change the counts and with them the merged result.
  const char* shards[] = {"chr1:1-100000", "chr1:100001-300000", "chr2"};
  std::string parts;
  for (int k = 0; k < 3; ++k) {
    const std::string p = "p" + std::to_string(k) + ".bin";
    // With --shard the output argument receives a partial file and not the result table. The
    // options for segment and pileup tables are left to the merge run, which gets no reference or
    // BAM and has to work from the partial files alone.
    auto s = runDriver(t.path(), pairIn(0.02) + "-t 3 --shard " + shards[k] + " " + common + p);
    ASSERT_EQ(s.status, 0) << s.err;
    parts += " " + p;
  }
  auto m = runDriver(t.path(), "--algo ContaminationModel --merge cont2.tsv" + parts +
                                   " --tumor_segments seg2.tsv --tumor_pileup tp2.tsv --normal_pileup np2.tsv");
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(testutil::read_file(t.file("cont2.tsv")), testutil::read_file(t.file("cont.tsv")));
  drivertest::expectMergeTable([&](const std::string& a) { return runDriver(t.path(), a); }, t.path(),
                               "--algo ContaminationModel --merge", {"p0.bin", "p1.bin", "p2.bin"}, {"cont.tsv"},
                               [&](const std::string& f) { return testutil::read_file(t.file(f)); },
                               testutil::read_file(t.file("cont.tsv")), drivertest::MergeKind::GivenOrder);
  EXPECT_EQ(testutil::read_file(t.file("seg2.tsv")), testutil::read_file(t.file("seg.tsv")));
  // A merge-mode table lists every record read back; the traversal table
  // leaves out the sites without any read. Without the rows of no read
  // (counts 0, 0, 0) the two are the same rows, and so are the normal
  // pileups.
  auto counted = [&](const char* f) {
    std::string kept;
    std::istringstream in(testutil::read_file(t.file(f)));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> cols;
      std::istringstream fields(line);
      for (std::string c; std::getline(fields, c, '\t');) cols.push_back(c);
      if (cols.size() == 6 && cols[2] == "0" && cols[3] == "0" && cols[4] == "0") continue;
      kept += line + "\n";
    }
    return kept;
  };
  // The merged table may hold extra rows but not fewer, so its text can be no shorter than that of
  // the traversal.
  EXPECT_GE(testutil::read_file(t.file("tp2.tsv")).size(), testutil::read_file(t.file("tp.tsv")).size());
  EXPECT_EQ(counted("tp2.tsv"), counted("tp.tsv"));
  EXPECT_EQ(counted("np2.tsv"), counted("np.tsv"));
  // Faulty partial files.
  const std::string good = testutil::read_file(t.file("p0.bin"));
  // Seven bytes are missing at the end, so the beginning of the file reads normally and the
  // failure comes while its data are being read.
  testutil::write_file(t.file("cut.bin"), good.substr(0, good.size() - 7));
  std::string big = good;
  // The index is 31, the fourth byte after the name NORMAL, which ends at index 27. The 5 and the
  // 6 in the sum are the lengths of TUMOR and NORMAL, so other sample names would move it. As the
  // high byte of a four-byte count, 0x7f asks for more than two thousand million records, which
  // the file cannot hold; the reader has to fail and not try to provide for them.
  big[8 + 5 + 1 + 8 + 6 + 3] = '\x7f';  // the tumor block's count, high byte
  testutil::write_file(t.file("big.bin"), big);
  // Two partial files that are valid in themselves but do not fit p0.bin: other.bin was made with
  // NORMAL in the role of the tumor, and only.bin without any normal sample. Their shard runs must
  // succeed, or the merge cases would fail for the wrong reason.
  auto other = runDriver(t.path(), pairIn(0.02) + "--shard chr2 --algo ContaminationModel --tumor_sample NORMAL " +
                                       pop() + "other.bin");
  ASSERT_EQ(other.status, 0) << other.err;
  auto only = runDriver(t.path(), pairIn(0.02) + "--shard chr2 " + kAlgo + pop() + "only.bin");
  ASSERT_EQ(only.status, 0) << only.err;
  // Reads of a sample that no option names are left out, and the run says
  // which, naming the read group and its file.
  EXPECT_NE(only.err.find("ContaminationModel: the reads of \"NORMAL\" (read group NORMAL of " + kSet +
                          "/normal.bam) are not used (only --tumor_sample and --normal_sample are read)\n"),
            std::string::npos)
      << only.err;
  EXPECT_NE(other.err.find("the reads of \"TUMOR\" (read group TUMOR of "), std::string::npos) << other.err;
  std::string renamed = good;
  // The index is 27, the last letter of NORMAL. The length of the name stays the same, so the file
  // still reads well and just the comparison of names can refuse it.
  renamed[8 + 5 + 1 + 8 + 5] = 'X';  // NORMAX
  testutil::write_file(t.file("nx.bin"), renamed);
  // The first file sets what the others must match, and the message names the later file. That is
  // why the pair of p0.bin and only.bin occurs in both orders, with a different file blamed each
  // time.
  struct {
    std::string files, message;
  } cases[] = {
      {"p0.bin cut.bin", "Failed to read file cut.bin: "},
      {"p0.bin big.bin", "Failed to read file big.bin: "},
      {"p0.bin other.bin", "ContaminationModel: other.bin has inconsistent tumor sample name."},
      {"p0.bin only.bin", "ContaminationModel: only.bin has inconsistent normal sample."},
      {"p0.bin nx.bin", "ContaminationModel: nx.bin has inconsistent normal sample name."},
      {"only.bin p0.bin", "ContaminationModel: p0.bin has inconsistent normal sample."},
      {"p0.bin nothere.bin", "ContaminationModel: cannot open file nothere.bin, "},
  };
  for (auto& c : cases) {
    auto r = runDriver(t.path(), "--algo ContaminationModel --merge bad.tsv " + c.files);
    EXPECT_EQ(r.status, 1) << c.files;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.files << "\n" << r.err;
    // The merge must leave no result table behind, even though the first file of the pair was read
    // without trouble.
    EXPECT_FALSE(testutil::file_exists(t.file("bad.tsv"))) << c.files;
  }
}

TEST(ContaminationModelCli, ErrorsLeaveNoOutputs) {
  needSet();
  testutil::TempDir t;
  const std::string i = pairIn(0);
  const std::string a = "--algo ContaminationModel ";
  const std::string v = pop();
  // Each case changes one thing in a command that would otherwise run. With --min_af 0.3 the value
  // is within range and the conflict is with the default max_af of 0.2, whereas 1.5 breaks the
  // range itself. The two blanks before the file name in the AF message are part of the expected
  // text.
  struct {
    std::string args, message;
  } cases[] = {
      {i + kAlgo + v, "ContaminationModel: missing output file"},
      {i + kAlgo + v + "o.tsv extra.tsv", "ContaminationModel: extra argument after output"},
      {i + kAlgo + v + "--bogus 1 o.tsv", "ContaminationModel: unknown option"},
      {i + a + v + "o.tsv", "ContaminationModel: Missing tumor sample name"},
      {i + kAlgo + "o.tsv", "ContaminationModel: Germline population vcf (--vcf or -v) is required."},
      {i + kAlgo + v + "--min_af 0.3 o.tsv", "ContaminationModel: max_af 0.2 has to be larger than min_af 0.3"},
      {i + kAlgo + v + "--merge o.tsv p.bin", "ContaminationModel: --merge must not have input reference or bam files"},
      {i + a + "--tumor_sample X " + v + "o.tsv", "ContaminationModel: Tumor sample name not found: X."},
      {i + kAlgo + "--normal_sample Y " + v + "o.tsv", "ContaminationModel: Normal sample name not found: Y."},
      {i + kAlgo + "--normal_sample TUMOR " + v + "o.tsv",
       "ContaminationModel: the tumor and the normal sample are the same, \"TUMOR\""},
      {"-i " + tumor(0) + " " + kAlgo + v + "o.tsv", "ContaminationModel: Missing reference"},
      {"-r " + kSet + "/ref.fa " + kAlgo + v + "o.tsv", "ContaminationModel: Missing bam input"},
      {i + kAlgo + "-v " + kSet + "/other.vcf.gz o.tsv",
       "ContaminationModel: contigs in vcf " + kSet + "/other.vcf.gz are not compatible with the reference"},
      {i + kAlgo + "-v " + kSet + "/genoA.vcf.gz o.tsv",
       "ContaminationModel: Population VCF file  " + kSet + "/genoA.vcf.gz does not contain AF INFO field."},
      {a + "o.tsv", "ContaminationModel: --merge is missing"},
      {a + "--merge o.tsv", "ContaminationModel: No partial files to merge"},
      {i + kAlgo + v + "--min_depth abc o.tsv", "ContaminationModel: Invalid min_depth value abc."},
      {i + kAlgo + v + "--min_depth -1 o.tsv", "ContaminationModel: min_depth value -1 is not an integer >= 0."},
      {i + kAlgo + v + "--min_map_qual 256 o.tsv", "ContaminationModel: min_map_qual value 256 is out of range [0, 255]."},
      {i + kAlgo + v + "--min_af 1.5 o.tsv", "ContaminationModel: min_af value 1.5 is out of range [0.000000, 1.000000]."},
      {i + kAlgo + v + "--min_af x o.tsv", "ContaminationModel: Invalid min_af value x."},
      {i + kAlgo + v + "--tumor_segments no/such/dir/s.tsv o.tsv", "ContaminationModel: cannot open file no/such/dir/s.tsv, "},
  };
  for (auto& c : cases) {
    auto o = runDriver(t.path(), c.args);
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    // The directory is shared by all cases, and stderr.txt, from the helper that runs the driver,
    // is the one file allowed in it. An output left behind by one case would therefore be reported
    // there and in the cases after it.
    for (const std::string& f : testutil::list_dir(t.path())) EXPECT_EQ(f, "stderr.txt") << c.args;
  }
  // A pileup table is opened at the end of the run: the run fails there and
  // leaves no output either.
  auto late = runDriver(t.path(), i + kAlgo + v + "--tumor_pileup no/such/dir/p.tsv o.tsv");
  // Any failure status is accepted here, unlike in the table above, where it has to be 1.
  EXPECT_NE(late.status, 0);
  EXPECT_NE(late.err.find("ContaminationModel: cannot open file no/such/dir/p.tsv, "), std::string::npos) << late.err;
  for (const std::string& f : testutil::list_dir(t.path())) EXPECT_EQ(f, "stderr.txt");
  // Base-detected integers: 0x14 sets 20 (the run agrees with --min_depth
  // 20); "20abc" is no number and is refused.
  auto x = runDriver(t.path(), i + "-t 4 " + kAlgo + v + "--min_depth 0x14 --tumor_pileup a.tsv a.txt");
  ASSERT_EQ(x.status, 0) << x.err;
  // A parser that stops at the first letter would take this as 20 and run. Neither the result nor
  // the pileup table may appear.
  auto y = runDriver(t.path(), i + "-t 4 " + kAlgo + v + "--min_depth 20abc --tumor_pileup b.tsv b.txt");
  EXPECT_EQ(y.status, 1) << y.err;
  EXPECT_NE(y.err.find("ContaminationModel: Invalid min_depth value 20abc."), std::string::npos) << y.err;
  EXPECT_FALSE(testutil::file_exists(t.file("b.txt")));
  EXPECT_FALSE(testutil::file_exists(t.file("b.tsv")));
  auto z = runDriver(t.path(), i + "-t 4 " + kAlgo + v + "--min_depth 20 c.txt");
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(testutil::read_file(t.file("a.txt")), testutil::read_file(t.file("c.txt")));
  // No site within the allele-frequency limits, or none deep enough: no
  // estimate, which one line says; the table holds the values of no
  // evidence.
  const struct {
    std::string opts, warn;
  } empty[] = {
      {"--min_af 0.9 --max_af 0.95 ", "ContaminationModel: warning: no site of sample TUMOR has a population allele "
                                      "frequency within the limits (min_af 0.9, max_af 0.95); the contamination is not "
                                      "estimated (reported as 0 with error 1)\n"},
      {"--min_depth 100000 ", "sites of sample TUMOR passes the depth filter (min_depth 100000); the contamination is "
                              "not estimated (reported as 0 with error 1)\n"},
  };
  for (const auto& e : empty) {
    auto o = runDriver(t.path(), i + kAlgo + v + e.opts + "none.txt");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(e.warn), std::string::npos) << e.opts << "\n" << o.err;
    // A contamination is a fraction, so an error of 1 covers its whole range and marks the 0 as no
    // finding. The status is still 0, because having no evidence is not a failed run.
    EXPECT_EQ(testutil::read_file(t.file("none.txt")), "sample\tcontamination\terror\nTUMOR\t0\t1\n");
  }
  // The counterpart: an ordinary run, here the one with a minimum depth of 20, must not print the
  // warning.
  EXPECT_EQ(z.err.find("not estimated"), std::string::npos) << z.err;
  auto h = runDriver(t.path(), "--help algo");
  EXPECT_NE(h.err.find("  ContaminationModel\n"), std::string::npos) << h.err;
  h = runDriver(t.path(), "--help algo ContaminationModel");
  EXPECT_NE(h.err.find("Usage for ContaminationModel:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo ContaminationModel [algo_options] output_contamination.tsv\n"),
            std::string::npos)
      << h.err;
  EXPECT_NE(h.err.find("--tumor_segments"), std::string::npos);
  // --min_depth is accepted, as the runs above show, but it is not part of the help text.
  EXPECT_EQ(h.err.find("--min_depth"), std::string::npos);
}

// Counting rules on a hand fixture: the short-fragment window, low mapping
// quality counted as filtered only, an N counted nowhere, and a site seen
// only by filtered reads kept through a partial file with zero counts.
TEST(ContaminationModelCli, CountingRulesOnAFixture) {
  testutil::TempDir t;
  std::string ref;
  uint32_t x = 7;
  for (int i = 0; i < 2000; ++i) {
    // A linear congruential generator with a fixed start, so the reference is the same on every
    // run and platform. Unsigned arithmetic wraps by definition. The base is taken from bits 16
    // and 17, because the low bits of such a generator repeat after a few steps.
    x = x * 1103515245u + 12345u;
    ref += "ACGT"[(x >> 16) & 3];
  }
  std::string fa = ">c\n";
  // samtools faidx needs lines of equal length, apart from the last of a sequence. The 2000 bases
  // give 33 lines of 60 and one of 20.
  for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
  testutil::write_file(t.file("ref.fa"), fa);
  std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c,length=2000>\n"
                    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::vector<int> sites;
  // Positions are 0-based in this test and get 1 added when they are written to VCF, SAM or the
  // expected table. There are nine sites from 110 to 190, one at 300 that a filtered read covers,
  // and one at 500 without any read.
  for (int p = 110; p <= 190; p += 10) sites.push_back(p);
  sites.push_back(300);
  sites.push_back(500);
  for (int p : sites) {
    const char r = ref[static_cast<size_t>(p)];
    // The alternate allele is A, or C where the reference is A, so it differs from the reference
    // at each site. The frequency 0.1 returns as the last column of the pileup table.
    vcf += "c\t" + std::to_string(p + 1) + "\t.\t" + r + "\t" + (r == 'A' ? "C" : "A") + "\t.\t.\tAF=0.1\n";
  }
  testutil::write_file(t.file("pop.vcf"), vcf);
  // Reads are copied from the reference, so a counted base falls into ref_count and both alternate
  // columns stay 0.
  auto seq = [&](int pos) { return ref.substr(static_cast<size_t>(pos), 100); };
  std::string withN = seq(105);
  // The read starts at 105, so its base with index 5 lies on the site at 110.
  withN[5] = 'N';
  const std::string q(100, 'I');
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:2000\n@RG\tID:T\tSM:TUMOR\n";
  // Appends one SAM record. The positions are given 0-based and written 1-based, and a negative
  // mate position stands for a read without a mate. The calls must come in order of position,
  // because the file is indexed without being sorted.
  auto line = [&](const std::string& n, int flag, int pos, int mapq, int mpos, int tlen, const std::string& s) {
    sam += n + "\t" + std::to_string(flag) + "\tc\t" + std::to_string(pos + 1) + "\t" + std::to_string(mapq) +
           "\t100M\t" + (mpos < 0 ? "*\t0" : "=\t" + std::to_string(mpos + 1)) + "\t" + std::to_string(tlen) + "\t" +
           s + "\t" + q + "\tRG:Z:T\n";
  };
  // The fragment covers 100 to 179, while the read runs on to 199. Its bases past the fragment's
  // end must not count, so this read is missing at the sites 180 and 190.
  line("short", 99, 100, 60, 120, 80, seq(100));     // forward: counts up to 100 + 80
  line("lowmq", 0, 100, 49, -1, 0, seq(100));        // filtered only
  line("nbase", 0, 105, 60, -1, 0, withN);           // N at site 110
  line("short", 147, 120, 60, 100, -80, seq(120));   // reverse mate: not cut
  line("lowmq2", 0, 250, 49, -1, 0, seq(250));       // the only read at 300
  testutil::write_file(t.file("r.sam"), sam);
  ASSERT_EQ(testutil::run("cd '" + t.path() + "' && samtools faidx ref.fa && bgzip -f pop.vcf && tabix -p vcf pop.vcf.gz"
                          " && samtools view -b -o r.bam r.sam && samtools index r.bam"),
            0);
  const std::string base = "-r ref.fa -i r.bam " + kAlgo + "-v pop.vcf.gz ";
  auto o = runDriver(t.path(), base + "--tumor_pileup tp.tsv out.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string want = "#<METADATA>SAMPLE=TUMOR\ncontig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n";
  for (int p : sites) {
    if (p == 500) continue;  // no read: left out
    // Counts by site: at 110 just the forward read counts, as the other read has its N there and
    // the reverse mate starts at 120. From 120 to 170 the forward read, the read with the N and
    // the reverse mate give 3. At 180 and 190 the forward read is cut, which leaves 2. At 300 the
    // filtered read keeps the row with zeros.
    const int n = p == 300 ? 0 : p == 110 ? 1 : p <= 170 ? 3 : 2;
    want += "c\t" + std::to_string(p + 1) + "\t" + std::to_string(n) + "\t0\t0\t0.1\n";
  }
  EXPECT_EQ(testutil::read_file(t.file("tp.tsv")), want);
  // The shard is the whole contig, so the one partial file holds everything, and the merged pileup
  // can be compared with the same expected text.
  o = runDriver(t.path(), "--shard c " + base + "p.bin");
  ASSERT_EQ(o.status, 0) << o.err;
  o = runDriver(t.path(), "--algo ContaminationModel --merge m.tsv p.bin --tumor_pileup mp.tsv --tumor_segments ms.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::read_file(t.file("mp.tsv")), want);
  // Too shallow for the depth filter: contamination 0, error 1, no segment.
  EXPECT_EQ(testutil::read_file(t.file("m.tsv")), "sample\tcontamination\terror\nTUMOR\t0\t1\n");
  // With no segment to report the file is still written, with its two header lines.
  EXPECT_EQ(testutil::read_file(t.file("ms.tsv")), "#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tminor_allele_fraction\n");
}

// ---- ContaminationAssessment -------------------------------------------------

namespace {

const std::string kCa = "--algo ContaminationAssessment ";
// The population frequencies and the genotypes of the individual come from separate files, and
// both options are required.
std::string caVcfs() {
  return "--pop_vcf " + kSet + "/popceu.vcf.gz --genotype_vcf " + kSet + "/genoA.vcf.gz ";
}
// Kept with its newline, since that is how the line stands in the file. caLines() has to add one
// back to what getline returns before it compares.
const char kCaHeader[] =
    "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\t"
    "confidence_interval_95_high\tsites\n";

// Contamination and interval limits are percentages here, so the tests compare them with 100 times
// the simulated fraction. The ContaminationModel table above holds fractions.
struct CaLine {
  std::string name;
  double c, width, low, high;
  int sites;
};

// The fields are split at white space, which works because none of the eight is empty or contains
// a blank. A reordered column would be caught by the header comparison before the numbers are
// used.
std::vector<CaLine> caLines(const std::string& path) {
  std::istringstream is(testutil::read_file(path));
  std::string line;
  std::getline(is, line);
  EXPECT_EQ(line + "\n", kCaHeader);
  std::vector<CaLine> out;
  while (std::getline(is, line)) {
    std::istringstream f(line);
    CaLine l;
    std::string pop, fit;
    f >> l.name >> pop >> fit >> l.c >> l.width >> l.low >> l.high >> l.sites;
    EXPECT_EQ(pop, "CEU");
    EXPECT_EQ(fit, "n/a");
    out.push_back(l);
  }
  return out;
}

// normal.bam with a fraction c of its reads from a new individual (seeded).
std::string mixture(const testutil::TempDir& t, double c, int seed) {
  const std::string bam = t.file("mix_" + std::to_string(seed) + "_" + std::to_string(c) + ".bam");
  EXPECT_EQ(testutil::run(py() + " " + kSim + " mix " + kSet + " " + std::to_string(c) + " " + std::to_string(seed) +
                          " " + bam),
            0);
  return bam;
}

}  // namespace

TEST(ContaminationAssessmentSim, IntervalCoversTheMixture) {
  needSet();
  testutil::TempDir t;
  for (double c : {0.02, 0.05}) {
    // Counts how many of the ten intervals contain the true value. A 95% interval should miss
    // about once in twenty, so ten out of ten cannot be demanded; eight or more are expected in
    // about 99 of 100 such series. The seeds are fixed, so the result does not change from run to
    // run.
    int covered = 0;
    double err = 0;
    for (int seed = 1; seed <= 10; ++seed) {
      const std::string bam = mixture(t, c, seed);
      auto o = runDriver(t.path(), "-r " + kSet + "/ref.fa -i " + bam + " -t 4 " + kCa + caVcfs() + "ca.tsv");
      ASSERT_EQ(o.status, 0) << o.err;
      const std::vector<CaLine> l = caLines(t.file("ca.tsv"));
      ASSERT_EQ(l.size(), 1u);
      // Without --type all reads are taken together as one category, which gives a single row.
      EXPECT_EQ(l[0].name, "META");
      covered += l[0].low <= 100 * c && 100 * c <= l[0].high;
      // Sums the distance from the truth in percentage points. Divided by ten below, it may be 1.0
      // on average, which also catches intervals that cover the value merely because they are very
      // wide.
      err += std::fabs(l[0].c - 100 * c);
      // The mixture and its index are removed in each round, so twenty BAM files do not pile up in
      // the temporary directory.
      unlink(bam.c_str());
      unlink((bam + ".bai").c_str());
    }
    EXPECT_GE(covered, 8) << "c " << c;
    EXPECT_LE(err / 10, 1.0) << "c " << c;
  }
}

TEST(ContaminationAssessmentSim, CategoriesAndBaseReport) {
  needSet();
  testutil::TempDir t;
  const std::string bam = mixture(t, 0.05, 3);
  const std::string in = "-r " + kSet + "/ref.fa -i " + bam + " -t 4 ";
  auto o = runDriver(t.path(), in + kCa + caVcfs() + "--type READGROUP --base_report br.tsv rg.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<CaLine> l = caLines(t.file("rg.tsv"));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, "NORMAL");
  EXPECT_EQ(l[1].name, "B");
  // The two read groups are estimated apart from each other. If reads were put into the wrong
  // category, both rows would move towards the mixture's 5% and miss these limits.
  EXPECT_LT(l[0].c, 1.0);   // the individual's own reads
  EXPECT_GT(l[1].c, 50.0);  // another individual's reads
  o = runDriver(t.path(), in + kCa + caVcfs() + "--type SAMPLE --trim_interval 7 s.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  l = caLines(t.file("s.tsv"));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, "NORMAL");
  EXPECT_EQ(l[1].name, "TUMOR");
  // The base report: header, then lines in genome order (per category).
  std::istringstream is(testutil::read_file(t.file("br.tsv")));
  std::string line;
  std::getline(is, line);
  EXPECT_EQ(line, "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
                  "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts");
  std::string lastContig;
  long last = -1;
  int rows = 0;
  while (std::getline(is, line)) {
    std::vector<std::string> f;
    std::istringstream fs(line);
    // Split with getline and not with >>, because the fourth column is empty and >> would skip it
    // and shift the rest.
    for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
    ASSERT_EQ(f.size(), 15u) << line;
    EXPECT_EQ(f[3], "");
    // The genotype is the minor allele written twice, so a minor allele G must show GG: the report
    // uses sites where the individual is homozygous for it.
    EXPECT_EQ(f[7], f[6] + f[6]);
    const long pos = std::stol(f[2]);
    // Equal positions are allowed, since each category writes its own line for a site. Contig
    // names are compared as text, which agrees with the genome order of chr1 and chr2 but would
    // not for names like chr10.
    if (f[1] == lastContig) EXPECT_GE(pos, last) << line;
    else EXPECT_TRUE(lastContig.empty() || f[1] > lastContig) << line;
    lastContig = f[1];
    last = pos;
    ++rows;
  }
  EXPECT_GT(rows, 200);
}

TEST(ContaminationAssessmentCli, ErrorsStatusesAndModes) {
  needSet();
  testutil::TempDir t;
  const std::string in = "-r " + kSet + "/ref.fa -i " + tumor(0.05) + " ";
  // The files g.vcf.gz and p.vcf.gz do not exist. The missing option has to be reported before the
  // other file is opened. Type names are case-sensitive, so "sample" is refused, and the precision
  // has to be refused at 0 as well as at a positive value that is too small.
  struct {
    std::string args, message;
  } cases[] = {
      {in + kCa + caVcfs() + "--type sample o.tsv",
       "ContaminationAssessment: invalid type (must be SAMPLE, READGROUP or META) sample"},
      {in + kCa + "--genotype_vcf g.vcf.gz o.tsv", "ContaminationAssessment: must provide population vcf name"},
      {in + kCa + "--pop_vcf p.vcf.gz o.tsv", "ContaminationAssessment: must provide genotype vcf name"},
      {in + kCa + caVcfs(), "ContaminationAssessment: missing output file"},
      {in + kCa + caVcfs() + "o.tsv x.tsv", "ContaminationAssessment: extra argument after output"},
      {in + kCa + caVcfs() + "--bogus 1 o.tsv", "ContaminationAssessment: unknown option"},
      {in + kCa + caVcfs() + "--precision 0 o.tsv", "ContaminationAssessment: invalid precision 0"},
      {in + kCa + caVcfs() + "--precision 1e-9 o.tsv", "ContaminationAssessment: invalid precision 1e-9"},
      {"-i " + tumor(0.05) + " " + kCa + caVcfs() + "o.tsv", "ContaminationAssessment: Missing reference"},
      {"-r " + kSet + "/ref.fa " + kCa + caVcfs() + "o.tsv", "ContaminationAssessment: Missing bam input"},
      {kCa + caVcfs() + "o.tsv", "ContaminationAssessment: Missing reference and bam input"},
      {"--shard chr2 " + in + kCa + caVcfs() + "o.tsv",
       "Algo ContaminationAssessment does not support sharded traversal mode"},
      {in + kCa + caVcfs() + "--base_report no/such/dir/br.tsv o.tsv",
       "ContaminationAssessment: cannot open file no/such/dir/br.tsv, "},
  };
  for (auto& c : cases) {
    auto o = runDriver(t.path(), c.args);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    for (const std::string& f : testutil::list_dir(t.path())) EXPECT_EQ(f, "stderr.txt") << c.args;
  }
  // Runs that find nothing to estimate end with their status after every
  // other algorithm of the run has written its output; no table is left
  // (it held its header alone, as if complete), nor a temporary folder.
  const std::string other = "--algo OrientationBias --tumor_sample TUMOR prior.tsv";
  // Each status stands for one thing that is missing: 1 for variants of the population, 2 for
  // homozygous variant genotypes, 3 for depth and 4 for usable bases. In the second case the
  // population file is given as the genotype file.
  struct {
    std::string opts;
    int status;
    std::string warn;
  } statuses[] = {
      {"--population YRI " + caVcfs(), 1, "no valid site having variant for population YRI"},
      {"--pop_vcf " + kSet + "/popceu.vcf.gz --genotype_vcf " + kSet + "/pop.vcf.gz ", 2,
       "no valid hom variant site from genotype vcf"},
      {caVcfs() + "--min_depth 100000 ", 3, "no valid site with enough read coverage"},
      {caVcfs() + "--min_basecount 100000000 ", 4, "cnt of total valid bases"},
  };
  for (auto& s : statuses) {
    // A new directory for each case, so a ca.tsv or prior.tsv from an earlier case cannot
    // influence the checks.
    testutil::TempDir r;
    ASSERT_EQ(testutil::run("mkdir '" + r.file("tmp") + "'"), 0);
    auto o = runDriver(r.path(), "--temp_dir " + r.file("tmp") + " " + in + "-t 4 " + kCa + s.opts + "ca.tsv " + other);
    EXPECT_EQ(o.status, s.status) << s.opts << "\n" << o.err;
    EXPECT_NE(o.err.find(s.warn), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(r.file("ca.tsv"))) << s.opts;
    const std::string prior = testutil::read_file(r.file("prior.tsv"));
    // The line count shows that the other algorithm's table was written in full and not cut off by
    // the failure status.
    EXPECT_EQ(std::count(prior.begin(), prior.end(), '\n'), 66) << s.opts;
    EXPECT_TRUE(testutil::list_dir(r.file("tmp")).empty()) << s.opts;
  }
}

// The debug switch on a hand fixture: with bit 0 every event prints its
// observations, then per category the ones counted for it (lines sorted as
// text, then their number), beside the base report line and the curve of a
// scored site; bit 1 adds the estimate's trace. The tables and the base
// report stay the same with the switch on and at any thread count.
TEST(ContaminationAssessmentCli, DebugPileupsOnAFixture) {
  testutil::TempDir t;
  std::string ref;
  // The same generator as in the counting fixture with another start value, so this reference is
  // fixed too.
  uint32_t x = 11;
  for (int i = 0; i < 1000; ++i) {
    x = x * 1103515245u + 12345u;
    ref += "ACGT"[(x >> 16) & 3];
  }
  std::string fa = ">c\n";
  for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
  testutil::write_file(t.file("ref.fa"), fa);
  // Steps k letters on through ACGT and wraps around: T with k = 1 gives A. With k = 1 it yields
  // the minor allele and with k = 2 a third base, both different from b.
  auto next = [](char b, int k) { return "ACGT"[(std::string("ACGT").find(b) + static_cast<size_t>(k)) % 4]; };
  // Site 201 is scored; at 401 the genotype's ALT is not the minor allele
  // (covered, not scored); 601 has no read.
  const int sites[] = {200, 400, 600};
  std::string pop = "##fileformat=VCFv4.2\n##contig=<ID=c,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::string geno = "##fileformat=VCFv4.2\n##contig=<ID=c,length=1000>\n"
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n";
  for (int p : sites) {
    const char r = ref[static_cast<size_t>(p)], m = next(r, 1);
    const std::string pos = std::to_string(p + 1);
    pop += "c\t" + pos + "\t.\t" + r + "\t" + m + "\t.\t.\tCEU={" + m + "=0.2," + r + "}\n";
    // All genotypes are 1/1. At 401 the alternate allele is the third base while the population
    // file names the base after the reference, so the two do not agree and the site is not scored.
    geno += "c\t" + pos + "\t.\t" + r + "\t" + (p == 400 ? next(r, 2) : m) + "\t.\t.\t.\tGT\t1/1\n";
  }
  testutil::write_file(t.file("pop.vcf"), pop);
  testutil::write_file(t.file("geno.vcf"), geno);
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:1000\n@RG\tID:R1\tSM:S1\n@RG\tID:R2\tSM:S2\n";
  struct Obs {
    std::string name, rg;
    int mapq, kind;  // kind: 0 major, 1 minor, 2 the third base, 3 N
    char qual;
  };
  std::vector<std::string> lines;
  // One 50-base read with its site base 20 bases in; returns the pileup line.
  auto read = [&](int site, const Obs& o) {
    const char r = ref[static_cast<size_t>(site)];
    // The read starts 20 bases before the site, so index 20 is the base on it. For site 200 the
    // SAM position is 181, and 181 + 20 is the 1-based site 201.
    std::string s = ref.substr(static_cast<size_t>(site - 20), 50), q(50, 'I');
    s[20] = o.kind == 0 ? r : o.kind == 1 ? next(r, 1) : o.kind == 2 ? next(r, 2) : 'N';
    q[20] = o.qual;
    lines.push_back(o.name + "\t0\tc\t" + std::to_string(site - 19) + "\t" + std::to_string(o.mapq) + "\t50M\t*\t0\t0\t" +
                    s + "\t" + q + "\tRG:Z:" + o.rg + "\n");
    return o.name + " " + std::to_string(o.mapq) + " " + std::to_string(static_cast<int>(s[20])) + " " +
           std::to_string(o.qual - 33);
  };
  const Obs at201[] = {
      {"rb", "R1", 60, 1, 'I'},    {"ra", "R1", 60, 0, 'I'}, {"r10", "R1", 60, 1, '5'},  // quality 20: counted
      {"r9", "R1", 60, 1, '4'},                                                       // quality 19: not counted
      {"lowmq", "R1", 19, 1, 'I'}, {"rn", "R2", 60, 3, 'I'}, {"rc", "R2", 60, 2, 'I'}, {"rd", "R2", 60, 0, 'I'},
  };
  std::vector<std::string> all201, r1, r2;
  // All observations belong to the unfiltered list, also those with low quality or an N. The
  // filtered lists keep rb, ra and r10 for R1 and rc and rd for R2: r9 falls to its base quality
  // of 19, lowmq to its mapping quality of 19, and rn to its N.
  for (const Obs& o : at201) {
    const std::string l = read(200, o);
    all201.push_back(l);
    if (o.name == "rb" || o.name == "ra" || o.name == "r10") r1.push_back(l);
    if (o.name == "rc" || o.name == "rd") r2.push_back(l);
  }
  // A deletion over the site is no observation.
  lines.push_back("del\t0\tc\t181\t60\t20M1D29M\t*\t0\t0\t" + ref.substr(180, 20) + ref.substr(201, 29) + "\t" +
                  std::string(49, 'I') + "\tRG:Z:R1\n");
  const std::string s1 = read(400, {"s1", "R1", 60, 1, 'I'}), s2 = read(400, {"s2", "R2", 60, 0, 'I'});
  // samtools index needs the records in order of position. The comparison reads the number after
  // the contig column. Reads at the same position may come out in any order, which does no harm
  // because the expected and the printed blocks are sorted as text.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(a.find("\tc\t") + 3)) < std::stoi(b.substr(b.find("\tc\t") + 3));
  });
  for (const std::string& l : lines) sam += l;
  testutil::write_file(t.file("r.sam"), sam);
  ASSERT_EQ(testutil::run("cd '" + t.path() + "' && samtools faidx ref.fa && bgzip -f pop.vcf && tabix -p vcf pop.vcf.gz"
                          " && bgzip -f geno.vcf && tabix -p vcf geno.vcf.gz"
                          " && samtools view -b -o r.bam r.sam && samtools index r.bam"),
            0);
  // Takes the lines by value, so sorting does not disturb the caller's list. Sorted as text, r10
  // comes before ra and ra before rb.
  auto block = [](std::vector<std::string> l) {
    std::sort(l.begin(), l.end());
    std::string s;
    for (const std::string& x : l) s += x + "\n";
    return s + "Total cnt = " + std::to_string(l.size()) + "\n";
  };
  const char r = ref[200], m = next(r, 1);
  // Builds one base report line with 15 columns, hence 14 tabs. The identifier column is empty,
  // and the minor allele is written once alone and twice as the genotype.
  auto report = [&](const std::string& cat, int major, int minor, const int acgt[4]) {
    char b[256];
    snprintf(b, sizeof b, "%s\tc\t201\t\t%c\t%c\t%c\t%c%c\t0.2000\t%d\t%d\t%d\t%d\t%d\t%d\n", cat.c_str(), r, r, m, m,
             m, major, minor, acgt[0], acgt[1], acgt[2], acgt[3]);
    return std::string(b);
  };
  int c1[4] = {0, 0, 0, 0}, c2[4] = {0, 0, 0, 0};
  const std::string acgt = "ACGT";
  // Finds the count's place for a base. A letter outside ACGT is reported as a failure and mapped
  // to 0, so the array is not indexed with npos.
  auto at = [&](char b) {
    const size_t i = acgt.find(b);
    EXPECT_LT(i, 4u) << b;
    return i < 4 ? i : 0;
  };
  // R1 has one read with the major and two with the minor allele. R2 has one with the major allele
  // and one with the third base, which shows up in the base columns but in neither allele count,
  // so its report line says 1 and 0.
  c1[at(r)] = 1;
  c1[at(m)] = 2;
  c2[at(r)] = 1;
  c2[at(next(r, 2))] = 1;
  // Site 201 has a report line, a fit and a curve for each category. Site 401 has its pileups and
  // no more, because it is covered but not scored, and site 601 does not appear at all.
  const std::string want = "Locus: 201\norg pileup:\n" + block(all201) + "Category: R1\nfiltered pileup:\n" + block(r1) +
                           report("R1", 1, 2, c1) + "pop fit: 0.2000\n<curve>\n" + "Category: R2\nfiltered pileup:\n" +
                           block(r2) + report("R2", 1, 0, c2) + "pop fit: 0.2000\n<curve>\n" +
                           "Locus: 401\norg pileup:\n" + block({s1, s2}) + "Category: R1\nfiltered pileup:\n" +
                           block({s1}) + "Category: R2\nfiltered pileup:\n" + block({s2});
  // The debug lines of a run's standard error (a curve stands as "<curve>"
  // after its 1001 values are checked).
  auto debugText = [](const std::string& err) {
    std::istringstream is(err);
    std::string out;
    for (std::string l; std::getline(is, l);) {
      static const char* const starts[] = {"Locus: ", "org pileup:", "Category: ", "filtered pileup:", "Total cnt = ",
                                           "pop fit: "};
      bool keep = std::any_of(std::begin(starts), std::end(starts), [&](const char* s) { return l.rfind(s, 0) == 0; });
      if (std::count(l.begin(), l.end(), '\t') == 14) keep = true;  // a base report line
      const std::vector<std::string> f = testutil::split_blanks(l);
      // An observation has four fields without a tab, and all but the name consist of digits, as
      // in "rb 60 67 40".
      if (!keep && f.size() == 4 && l.find('\t') == std::string::npos &&
          std::all_of(f.begin() + 1, f.end(), [](const std::string& v) { return v.find_first_not_of("0123456789") == std::string::npos; }))
        keep = true;
      // A curve is one long line without blanks that ends in a comma. Its 1001 commas are counted
      // and the numbers themselves are not compared; a placeholder takes its place in the text.
      if (!keep && !l.empty() && l.back() == ',' && l.find(' ') == std::string::npos) {
        EXPECT_EQ(std::count(l.begin(), l.end(), ','), 1001) << l.substr(0, 80);
        l = "<curve>";
        keep = true;
      }
      if (keep) out += l + "\n";
    }
    return out;
  };
  // --min_basecount is lowered to 1 because the fixture holds just a handful of counted bases, and
  // with too few of them the run would end without a table.
  const std::string base = "-r ref.fa -i r.bam --algo ContaminationAssessment --pop_vcf pop.vcf.gz --genotype_vcf "
                           "geno.vcf.gz --type READGROUP --min_basecount 1 ";
  auto o = runDriver(t.path(), "-t 1 " + base + "--base_report br0.tsv ca0.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  // Without the switch none of these lines may appear. The tables of this run are the reference
  // for the two runs with debugging on.
  EXPECT_EQ(debugText(o.err), "");
  const std::string ca0 = testutil::read_file(t.file("ca0.tsv")), br0 = testutil::read_file(t.file("br0.tsv"));
  EXPECT_EQ(caLines(t.file("ca0.tsv")).size(), 2u) << ca0;
  EXPECT_NE(br0.find(report("R1", 1, 2, c1)), std::string::npos) << br0;
  // The switch is passed as an environment setting in the third argument. The value 1 sets bit 0
  // alone, so the trace of the estimate must be absent, which is checked below.
  o = runDriver(t.path(), "-t 1 " + base + "--base_report br1.tsv ca1.tsv", "dbglevel=1");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(debugText(o.err), want);
  EXPECT_EQ(o.err.find("site_results:"), std::string::npos);
  EXPECT_EQ(testutil::read_file(t.file("ca1.tsv")), ca0);
  EXPECT_EQ(testutil::read_file(t.file("br1.tsv")), br0);
  // The value 3 sets bits 0 and 1. The run uses four threads and must still print the pileup lines
  // in the same order as the run with one.
  o = runDriver(t.path(), "-t 4 " + base + "--base_report br3.tsv ca3.tsv", "dbglevel=3");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(debugText(o.err), want);
  // Matching means agreeing with the individual's genotype, which is homozygous for the minor
  // allele. The two minor reads of R1 are therefore the matching ones and the single major read is
  // the mismatch, the reverse of what the report's major and minor columns may suggest.
  EXPECT_NE(o.err.find("site_results:\n{site=c:201, basesMatching=2, basesMismatching=1, p="), std::string::npos)
      << o.err;
  {  // the table lines go to standard error too
    std::istringstream is(ca0);
    std::string l;
    // The header is read and passed over, so just the result rows are looked for in the error
    // text.
    std::getline(is, l);
    while (std::getline(is, l)) EXPECT_NE(o.err.find(l + "\n"), std::string::npos) << l;
  }
  EXPECT_EQ(testutil::read_file(t.file("ca3.tsv")), ca0);
  EXPECT_EQ(testutil::read_file(t.file("br3.tsv")), br0);
}
