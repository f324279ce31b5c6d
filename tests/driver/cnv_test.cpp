// CNV read counting end to end: the prepared targets against bedtools, the
// per-target counts against samtools and bedtools multicov, thread
// independence, the order-keeping overlap cut, and the option, mode and
// target-file errors with their exit status and no output left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cnv_test_util.h"
#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

using namespace cnvtest;

// The shared copy-number set, made before the tests that read it (CTest
// fixtures, tests/test_sets.cmake).
TEST(TestSets, CnvSet) { needSet(); }

// One debug run feeds three checks in turn: processed.bed against the Python script, the whole
// table against bedtools, and 24 drawn cells against samtools. The bedtools step counts over the
// driver's own processed.bed, so it means something only because the targets were compared first.
TEST(CNVCount, TargetsAndCountsMatchBedtoolsAndSamtools) {
  needSet();
  testutil::TempDir t;
  // Debug level 1 is what leaves processed.bed in the run folder. At level 0 the file is absent,
  // as OneThreadEqualsEight checks, and the reads of it below would have nothing to work on.
  auto o = runDriver(t.path(), ref() + normals() + "-t 8 --algo CNV --target " + kSet +
                                   "/targets.bed --debug 1 --create_coverage counts.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  // normals() passes N12 first and N01 last, so N01 at the head of the list shows that samples are
  // ordered by name and not by their place on the command line.
  EXPECT_NE(o.err.find("Sample list (total 12):\n1. N01\n"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("createPON = False.\n"), std::string::npos);

  // The prepared targets equal slop + merge + the split rule.
  int st = 0;
  // The driver run sets neither --target_padding nor --target_min_split, so a match with the
  // script's 250 and 500 also pins the driver's default behaviour. Changing a default means
  // changing these arguments too.
  const std::string expected =
      sh(py() + " '" + kTargetsPy + "' " + kSet + "/targets.bed " + kSet + "/ref.fa.fai 250 500", &st);
  ASSERT_EQ(st, 0);
  const std::string processed = testutil::read_file(t.file("processed.bed"));
  // The texts are compared whole, so target order, names and line ends count as well as the
  // coordinates.
  EXPECT_EQ(processed, expected);
  // 1200 bases: 600 + 600; 1999 bases: 666 + 666 + 667.
  std::vector<long> pieces;
  std::vector<std::string> pieceNames;
  for (const std::string& l : lines(processed)) {
    const auto f = fields(l);
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    if (f[3].rfind("PAD", 0) != 0) continue;
    // BED intervals are 0-based and half-open, so end minus start is the length with no extra one.
    pieces.push_back(std::stol(f[2]) - std::stol(f[1]));
    pieceNames.push_back(f[3]);
  }
  // Pieces are numbered from 0 after the target's name. The base left by an uneven division goes
  // to the last piece: 3 * 666 = 1998, and the remaining one makes the last 667.
  EXPECT_EQ(pieceNames, (std::vector<std::string>{"PAD1200_0", "PAD1200_1", "PAD1999_0", "PAD1999_1", "PAD1999_2"}));
  EXPECT_EQ(pieces, (std::vector<long>{600, 600, 666, 666, 667}));

  const auto table = lines(testutil::read_file(t.file("counts.tsv")));
  const auto targets = lines(processed);
  // Two ## lines and the column header come before the data, so target i is on table line i + 3.
  // The loops below rely on that offset, hence the fatal check.
  ASSERT_EQ(table.size(), targets.size() + 3);
  EXPECT_EQ(table[0], "##fileFormat  = tsv");
  EXPECT_EQ(table[1], "##title= Read counts per target and sample");
  std::string header = "contig\tstart\tstop\tname";
  // Single digits get a leading zero, giving N01 to N12, so that name order and number order
  // agree.
  for (int k = 1; k <= 12; ++k) header += (k < 10 ? "\tN0" : "\tN") + std::to_string(k);
  EXPECT_EQ(table[2], header);

  // All counts against bedtools multicov (duplicates and QC-fail reads are
  // left out by both), the BAMs in column order.
  std::string bams;
  // multicov prints its counts in the order of the -bams list, so the files must run from N01 to
  // N12 to line up with the table's columns.
  for (int k = 1; k <= 12; ++k) bams += kSet + (k < 10 ? "/N0" : "/N") + std::to_string(k) + ".bam ";
  const auto multicov = lines(sh("bedtools multicov -q 0 -bams " + bams + "-bed " + t.file("processed.bed"), &st));
  ASSERT_EQ(st, 0);
  ASSERT_EQ(multicov.size(), targets.size());
  size_t nonzero = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto f = fields(table[i + 3]);
    const auto m = fields(multicov[i]);
    // Four target columns and twelve samples make 16. Both size checks are fatal because the loops
    // below index up to field 15.
    ASSERT_EQ(f.size(), 16u) << table[i + 3];
    ASSERT_EQ(m.size(), 16u);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(f[c], m[c]) << i;
    for (int c = 4; c < 16; ++c) {
      EXPECT_EQ(f[c], m[c]) << "target " << f[3] << " column " << c;
      if (f[c] != "0") ++nonzero;
    }
  }
  // Two tables full of zeros would agree just as well, so more than nine tenths of the cells must
  // hold reads. With 100 targets that is more than 1080 of 1200 cells.
  EXPECT_GT(nonzero, targets.size() * 12 * 9 / 10);

  // A sample of targets against samtools view -c -F 0x604 (1-based region).
  std::mt19937 rng(5);
  // The generator has a fixed seed, so the same target set gives the same 24 draws on each run and
  // a failure can be repeated. A pair may be drawn twice, which does no harm.
  for (int n = 0; n < 24; ++n) {
    const size_t i = rng() % targets.size();
    const int k = 1 + static_cast<int>(rng() % 12);
    const auto tf = fields(targets[i]);
    // A samtools region is 1-based and includes its end, so only the start moves: the BED interval
    // 20000 to 20200 becomes 20001-20200.
    const std::string region = tf[0] + ":" + std::to_string(std::stoul(tf[1]) + 1) + "-" + tf[2];
    const std::string bam = kSet + (k < 10 ? "/N0" : "/N") + std::to_string(k) + ".bam";
    // 0x604 is 0x4 (unmapped) + 0x200 (QC fail) + 0x400 (duplicate), so secondary and
    // supplementary alignments stay in the count. The output ends in a newline, which must go
    // before the comparison as text.
    std::string c = sh("samtools view -c -F 0x604 " + bam + " " + region, &st);
    ASSERT_EQ(st, 0);
    while (!c.empty() && c.back() == '\n') c.pop_back();
    // Sample k is in field 3 + k: N01 follows the four target columns at index 4 and N12 is at
    // index 15.
    EXPECT_EQ(fields(table[i + 3])[static_cast<size_t>(3 + k)], c) << region << " N" << k;
  }
}

TEST(CNVCount, CoverageTableInputAndAppendedSamples) {
  needSet();
  testutil::TempDir t;
  auto a = runDriver(t.path(), ref() + normals() + "-t 4 --algo CNV --target " + kSet +
                                   "/targets.bed --create_coverage c.tsv");
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string table = testutil::read_file(t.file("c.tsv"));

  // The table alone, written again.
  auto b = runDriver(t.path(), ref() + "--algo CNV --coverage c.tsv --create_coverage c2.tsv");
  ASSERT_EQ(b.status, 0) << b.err;
  // With no reads and no --target, the table supplies both targets and counts. Equality of the
  // whole text means that reading and writing lose nothing, the two ## lines included.
  EXPECT_EQ(testutil::read_file(t.file("c2.tsv")), table);

  // Counting over the table's targets: the counted sample first, then the
  // table's columns.
  auto c = runDriver(t.path(), ref() + "-i " + kSet + "/N03.bam -t 4 --algo CNV --coverage c.tsv --create_coverage c3.tsv");
  ASSERT_EQ(c.status, 0) << c.err;
  const auto in = lines(table), out = lines(testutil::read_file(t.file("c3.tsv")));
  ASSERT_EQ(out.size(), in.size());
  // N03 is already a column of the input table. It is neither merged nor refused: the new column
  // goes in front and the old one stays, so the name appears twice in the header.
  EXPECT_EQ(out[2], "contig\tstart\tstop\tname\tN03" + in[2].substr(std::string("contig\tstart\tstop\tname").size()));
  for (size_t i = 3; i < in.size(); ++i) {
    const auto f = fields(in[i]), g = fields(out[i]);
    ASSERT_EQ(g.size(), f.size() + 1) << out[i];
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(g[k], f[k]);
    // In the input table N01 is field 4, so N03 is field 6.
    EXPECT_EQ(g[4], f[6]) << in[i];  // N03 counted again over the same targets
    // The new column pushes each old count one place to the right: N01 from field 4 to 5, N12 from
    // 15 to 16.
    for (size_t k = 4; k < f.size(); ++k) EXPECT_EQ(g[k + 1], f[k]);
  }

  // Table errors end the run with status 255 and no output.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"contig\tstart\tstop\tname\n", "Incomplete header in the input file."},
      {"chr1\t1\t2\tT\t3\n", "Ill-constructed input data file."},
      {"contig\tstart\tstop\tname\tx\n", "Incorrect input target weights file."},
  };
  // The three texts fail at different points: a header without a sample column, a data row where
  // the header should be, and a complete header with no target rows under it.
  for (const auto& [text, message] : bad) {
    testutil::write_file(t.file("bad.tsv"), text);
    auto o = runDriver(t.path(), ref() + "--algo CNV --coverage bad.tsv --create_coverage o.tsv");
    EXPECT_EQ(o.status, 255) << text;
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(t.file("o.tsv")));
  }
}

// The simulated case holds what its truth says: against the normals' median
// share, the gain region is well above 1, the loss well below, and the LOH
// region and the rest near 1; each region holds at least 30 targets.
TEST(CNVCount, SimulatedCaseHoldsItsTruth) {
  needSet();
  testutil::TempDir t;
  auto o = runDriver(t.path(), ref() + normals() + "-i " + kSet + "/C01.bam -t 4 --algo CNV --target " + kSet +
                                   "/targets.bed --create_coverage c.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  const auto table = lines(testutil::read_file(t.file("c.tsv")));
  ASSERT_GT(table.size(), 3u);
  const auto head = fields(table[2]);
  // C01 sorts before the N names although it is given last. The code below takes column 0 as the
  // case and columns 1 to 12 as the normals, so this check is fatal.
  ASSERT_EQ(head[4], "C01");
  const size_t n = head.size() - 4;
  std::vector<double> total(n, 0);
  std::vector<std::vector<double>> rows;
  for (size_t i = 3; i < table.size(); ++i) {
    const auto f = fields(table[i]);
    std::vector<double> v;
    // The totals must be complete before a share can be formed, which is why the rows are stored
    // here and the ratios wait for a second pass.
    for (size_t k = 0; k < n; ++k) v.push_back(std::stod(f[4 + k])), total[k] += v.back();
    rows.push_back(v);
  }
  const std::vector<TruthRegion> truth = truthRegions();
  ASSERT_EQ(truth.size(), 3u);
  std::map<std::string, std::vector<double>> ratios;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto f = fields(table[i + 3]);
    std::vector<double> share;
    // Dividing by the sample's total takes out differences in sequencing depth. Starting at 1
    // keeps the case out of its own reference.
    for (size_t k = 1; k < n; ++k) share.push_back(rows[i][k] / total[k]);
    std::sort(share.begin(), share.end());
    // With twelve sorted shares the median is the mean of the sixth and seventh. The indexes are
    // fixed, so another number of normals needs other ones.
    const double med = (share[5] + share[6]) / 2;
    // A target where the normals' median is zero gives no ratio and would divide by zero. It is
    // left out and does not count towards the 30 per region.
    if (med <= 0) continue;
    // A target must lie wholly inside a region to take its kind, so one that crosses a region's
    // edge falls under "rest".
    std::string kind = "rest";
    for (const TruthRegion& r : truth)
      if (f[0] == r.contig && std::stol(f[1]) >= r.start && std::stol(f[2]) <= r.end) kind = r.kind;
    // A case share of 0.0015 against a normal median of 0.0010 gives 1.5, and equal shares give 1.
    ratios[kind].push_back(rows[i][0] / total[0] / med);
  }
  // The list is taken by value, so sorting it leaves the stored ratios in target order. For an
  // even size this picks the upper middle value: the third of four.
  auto medianOf = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (const char* k : {"gain", "loss", "loh"}) EXPECT_GE(ratios[k].size(), 30u) << k;
  EXPECT_GT(medianOf(ratios["gain"]), 1.3);
  EXPECT_LT(medianOf(ratios["loss"]), 0.75);
  // The loss of heterozygosity simulated here does not show in read depth, so its ratio is
  // expected to look like that of an unchanged region.
  EXPECT_NEAR(medianOf(ratios["loh"]), 1.0, 0.15);
  EXPECT_NEAR(medianOf(ratios["rest"]), 1.0, 0.1);
}

TEST(CNVCount, OneThreadEqualsEight) {
  needSet();
  testutil::TempDir t;
  // Both runs share one folder, so the thread count is part of the output name and the second
  // table does not replace the first.
  for (const char* n : {"1", "8"}) {
    auto o = runDriver(t.path(), ref() + normals() + "-t " + n + " --algo CNV --target " + kSet +
                                     "/targets.bed --create_coverage c" + n + ".tsv");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("processed.bed"), std::string::npos);
  }
  EXPECT_FALSE(testutil::file_exists(t.file("processed.bed")));  // debug level 0
  // Comparing the bytes covers row order and column order too, not only the counts.
  EXPECT_EQ(testutil::read_file(t.file("c1.tsv")), testutil::read_file(t.file("c8.tsv")));
}

// Runs one normal over a small BED; the outcome and whether the table exists.
struct Small {
  drivertest::Outcome o;
  // Noted before small() returns, because the run folder belongs to that call and the caller has
  // no path to look in.
  bool table = false;
};
// The output name is put after opts. With "--create_coverage" last it becomes that mode's output,
// with empty opts it is a plain output argument, and after a stray word such as "extra" it is one
// argument too many.
Small small(const std::string& bed, const std::string& opts, const std::string& bam = "N01.bam") {
  testutil::TempDir t;
  testutil::write_file(t.file("t.bed"), bed);
  Small s;
  s.o = runDriver(t.path(), ref() + "-i " + kSet + "/" + bam + " --algo CNV --target t.bed " + opts + " out.tsv");
  s.table = testutil::file_exists(t.file("out.tsv"));
  return s;
}

// These are four targets, one short of the five a run accepts, so each caller adds its own. The
// gaps of 9800 bases keep them apart under default padding, and the chr1 positions leave room for
// added targets in front.
const char* kFiveFar = "chr1\t20000\t20200\tA\nchr1\t30000\t30200\tB\nchr1\t40000\t40200\tC\nchr2\t20000\t20200\tD\n";

TEST(CNVCount, OverlapCutKeepsFileOrder) {
  needSet();
  // An out-of-order target is sorted before the midpoint cut, with one
  // line that says so; the table is that of the sorted file.
  const std::string unsorted = std::string("chr1\t5000\t5200\tX\nchr1\t3000\t3100\tY\n") + kFiveFar;
  const std::string sorted = std::string("chr1\t3000\t3100\tY\nchr1\t5000\t5200\tX\n") + kFiveFar;
  // Zero padding keeps the coordinates as written in the BED text, so the positions expected in
  // this test can be read straight from it.
  auto moved = small(unsorted, "--target_padding 0 --target_min_split -1 --create_coverage");
  EXPECT_EQ(moved.o.status, 0) << moved.o.err;
  // The message gives a 1-based position: Y starts at 3000 in the BED text and is reported as
  // chr1:3001.
  EXPECT_NE(moved.o.err.find("CNV: targets out of order in the target file (first: Y at chr1:3001) are sorted by "
                             "position\n"),
            std::string::npos)
      << moved.o.err;
  EXPECT_TRUE(moved.table);
  auto inOrder = small(sorted, "--target_padding 0 --target_min_split -1 --create_coverage");
  EXPECT_EQ(inOrder.o.status, 0) << inOrder.o.err;
  EXPECT_EQ(inOrder.o.err.find("out of order"), std::string::npos) << inOrder.o.err;
  // The same unsorted file must also pass with the split option left at its default.
  auto good = small(unsorted, "--target_padding 0 --create_coverage");
  EXPECT_EQ(good.o.status, 0) << good.o.err;
  EXPECT_TRUE(good.table);
  // A target beyond its contig: refused before any padding or split.
  auto beyond = small("chr1\t0\t4000000000\tALL\n" + std::string(kFiveFar), "--create_coverage");
  EXPECT_EQ(beyond.o.status, 255);
  // 4000000000 is above the signed 32-bit limit of 2147483647, so finding it unchanged in the
  // message shows that the end was not wrapped on the way.
  EXPECT_NE(beyond.o.err.find("Error: Invalid input bed file with target ALL (start: 0, end: 4000000000) beyond the "
                              "end of contig chr1"),
            std::string::npos)
      << beyond.o.err;
  EXPECT_FALSE(beyond.table);

  // A target inside the one before it.
  auto inside = small(std::string("chr1\t3000\t4000\tP\nchr1\t3200\t3300\tQ\n") + kFiveFar,
                      "--target_padding 0 --target_min_split -1 --create_coverage");
  EXPECT_EQ(inside.o.status, 255);
  // The midpoint cut explains the odd start: P ends at 4000 and Q starts at 3200, so the cut is
  // (4000 + 3200) / 2 = 3600. That lies past Q's end at 3300 and leaves nothing of Q.
  EXPECT_NE(inside.o.err.find("at target Q (start: 3600, end: 3300)"), std::string::npos) << inside.o.err;

  // Overlapping neighbours are cut at the midpoint, touching ones kept.
  testutil::TempDir t;
  testutil::write_file(t.file("t.bed"), std::string("chr1\t3000\t3400\tP\nchr1\t3300\t3700\tQ\nchr1\t3700\t3800\tR\n") +
                                            kFiveFar);
  auto o = runDriver(t.path(), ref() + "-i " + kSet +
                                   "/N01.bam --algo CNV --target t.bed --target_padding 0 --target_min_split -1 "
                                   "--debug 1 --create_coverage out.tsv");
  ASSERT_EQ(o.status, 0) << o.err;
  // P and Q share 3300 to 3400, so both now meet at (3400 + 3300) / 2 = 3350. Q ends where R
  // starts, which is no overlap in half-open intervals, so 3700 stays.
  EXPECT_EQ(testutil::read_file(t.file("processed.bed")),
            "chr1\t3000\t3350\tP\nchr1\t3350\t3700\tQ\nchr1\t3700\t3800\tR\nchr1\t20000\t20200\tA\n"
            "chr1\t30000\t30200\tB\nchr1\t40000\t40200\tC\nchr2\t20000\t20200\tD\n");
}

TEST(CNVCount, ErrorsLeaveNoOutput) {
  needSet();
  // Five targets is the smallest accepted number, so a case using this text fails for its options
  // and not for too few targets.
  const std::string five = std::string("chr1\t3000\t3200\tE\n") + kFiveFar;
  struct Case {
    std::string bed, opts, message;
    // In the table below, refused options and a BED file that does not load end with 1, while a
    // loaded file with unusable targets ends with 255.
    int status;
  };
  const std::string cc = " --create_coverage";
  // Some cases pass one check to reach a later one. A kmax of 50 is valid alone, but 4 * 50 = 200
  // is too much for the default nmin. Neither p.h5 nor c.tsv exists in the run folder, so those
  // messages show that the clash with --target is found before the file is missed. The repeated
  // name A sits on two different intervals, unlike the identical lines that are merely dropped in
  // RepeatedTargetLinesAndInputs.
  const std::vector<Case> cases = {
      {five, "--target_padding -1" + cc, "CNV: target_padding value -1 is not an integer >= 0.", 1},
      {five, "--target_padding x" + cc, "CNV: Invalid target_padding value x.", 1},
      {five, "--min_target_per_segment 6" + cc, "CNV: min_target_per_segment value 6 is out of range [2, 5].", 1},
      {five, "--truncate_percentile 50" + cc,
       "CNV: truncate_percentile value 50 is out of range [0.000000, 49.000000].", 1},
      {five, "--nperm 99" + cc, "CNV: nperm value 99 is not an integer >= 100.", 1},
      {five, "--kmax 0" + cc, "CNV: kmax value 0 is not an integer >= 1.", 1},
      {five, "--alpha -0.5" + cc, "CNV: alpha value -0.5 is not a double >= 0.000000.", 1},
      {five, "--trim 0.5" + cc, "CNV: trim value 0.5 is out of range [0.000000, 0.490000].", 1},
      {five, "--nmin 99999999999" + cc, "CNV: nmin value 99999999999 is out of range.", 1},
      {five, "--kmax 50" + cc, "CNV: nmin should be larger than 4 * kmax.", 1},
      {five, "--target_min_split 9" + cc, "CNV: Split size is too small to be feasible for CNV.", 1},
      {five, "--undo_splits none" + cc, "CNV: undoSplits option can only be 'prune' or 'sdundo'.", 1},
      {five, "--bogus" + cc, "CNV: invalid option", 1},
      {five, "--pon p.h5" + cc, "CNV: No need to specify --target when Panel of Normal (PoN) file is specified.", 1},
      {five, "--coverage c.tsv" + cc, "CNV: No need to specify --target when coverage file is specified.", 1},
      {five, "", "CNV: You need to define the file of Panel of Normals to run CNV, or use --create_pon", 1},
      {five, cc + " extra", "CNV: extra argument after output", 1},
      {"chr1\t3000\t3200\n" + std::string(kFiveFar), cc, "Target name cannot be empty in the input bed file. Exiting.",
       255},
      {"chr1\t3000\t3200\tA\n" + std::string(kFiveFar), cc, "Target name A is not unique.", 255},
      {kFiveFar, cc, "Need more target probes for CNV calling.", 255},
      {"chr1\t3000\t2000\tZ\n" + std::string(kFiveFar), cc, "Failed to load BED file t.bed", 1},
      {"chr1:3001-3200\nchr1:5001-5200\nchr1:7001-7200\nchr1:9001-9200\nchr1:11001-11200\n", cc,
       "Invalid target file format", 255},
  };
  for (const Case& c : cases) {
    auto s = small(c.bed, c.opts);
    EXPECT_EQ(s.o.status, c.status) << c.opts << "\n" << s.o.err;
    EXPECT_NE(s.o.err.find(c.message), std::string::npos) << c.opts << "\n" << s.o.err;
    EXPECT_FALSE(s.table) << c.opts;
  }

  // Missing output, reference, target and read input; the sharded mode.
  testutil::TempDir t;
  testutil::write_file(t.file("t.bed"), five);
  const std::string in = "-i " + kSet + "/N01.bam ";
  // Each of the first four runs leaves out one required piece and keeps the rest valid, so the
  // message can only be about that piece. The last is complete and fails for --shard alone.
  const std::vector<std::pair<std::string, std::string>> runs = {
      {ref() + in + "--algo CNV --target t.bed --create_coverage", "CNV: missing output file"},
      {in + "--algo CNV --target t.bed --create_coverage o.tsv", "CNV: missing reference"},
      {ref() + in + "--algo CNV --create_coverage o.tsv", "CNV: missing target file."},
      {ref() + "--algo CNV --target t.bed --create_coverage o.tsv",
       "CNV: You need to specify either the input BAM file(s) or input target weight file"},
      {ref() + in + "--shard chr1 --algo CNV --target t.bed --create_coverage o.tsv", "does not support"},
  };
  for (const auto& [args, message] : runs) {
    auto o = runDriver(t.path(), args);
    EXPECT_NE(o.status, 0) << args;
    EXPECT_NE(o.err.find(message), std::string::npos) << args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(t.file("o.tsv"))) << args;
  }
}

TEST(CNVCount, ReadsWithoutSampleAndHelp) {
  needSet();
  testutil::TempDir t;
  // A copy of a normal without SM: the read input refuses it before counting.
  int st = testutil::run("samtools view -h " + kSet + "/N01.bam chr1:1-40000 | sed 's/\\tSM:N01//' | samtools view -b -o " +
                         t.file("nosm.bam") + " - && samtools index " + t.file("nosm.bam"));
  // The copy needs an index of its own, so that the missing SM tag is the only thing the run can
  // refuse.
  ASSERT_EQ(st, 0);
  testutil::write_file(t.file("t.bed"), std::string("chr1\t3000\t3200\tE\n") + kFiveFar);
  auto o = runDriver(t.path(), ref() + "-i nosm.bam --algo CNV --target t.bed --create_coverage o.tsv");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("no SM tag"), std::string::npos) << o.err;
  EXPECT_FALSE(testutil::file_exists(t.file("o.tsv")));

  auto h = runDriver(t.path(), "--help algo CNV");
  EXPECT_NE(h.err.find("Usage for CNV: Two algo modes: \n  1. Create Panel of Normal:\n"), std::string::npos) << h.err;
  // The space after "--target " matters: without it the longer --target_padding would satisfy the
  // search.
  for (const char* opt : {"--target ", "--target_padding", "--target_min_split", "--create_pon", "--coverage",
                          "--pon "})
    EXPECT_NE(h.err.find(opt), std::string::npos) << opt;
  // The option list holds the six with a help text; the mode notes after
  // it say which options go with which mode, and the calling usage shows
  // no --target (refused with a panel).
  const size_t list = h.err.find("Options for CNV:"), modes = h.err.find("Options by mode:");
  ASSERT_NE(list, std::string::npos) << h.err;
  ASSERT_NE(modes, std::string::npos) << h.err;
  // Only the stretch between the two headings is searched, because the mode notes may still name
  // the option. Both positions must have been found for the length to make sense.
  EXPECT_EQ(h.err.substr(list, modes - list).find("--create_coverage"), std::string::npos);
  EXPECT_NE(h.err.find("--algo CNV [algo_options] --pon input_pon.h5 output_vcall\n"), std::string::npos) << h.err;
  EXPECT_NE(h.err.find("--target is refused\n      with --pon"), std::string::npos) << h.err;
}

TEST(CNVCount, RepeatedTargetLinesAndInputs) {
  needSet();
  testutil::TempDir t;
  // A target line given twice is dropped with one warning line; before, it
  // joined with itself into one target named "E|E".
  testutil::write_file(t.file("t.bed"),
                       std::string("chr1\t3000\t3200\tE\n") + kFiveFar + "chr1\t3000\t3200\tE\n");
  auto o = runDriver(t.path(), ref() + "-i " + kSet + "/N01.bam --algo CNV --target t.bed --create_coverage o.tsv");
  // The file has six lines, and dropping the repeat leaves five targets, just enough for the run
  // to go on.
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("CNV: warning: 1 repeated line of the target file dropped (same contig, start, end and name)\n"),
            std::string::npos)
      << o.err;
  const std::string table = testutil::read_file(t.file("o.tsv"));
  EXPECT_EQ(table.find("E|E"), std::string::npos) << table;
  // The tabs on both sides make this match a whole name field, so E must stand alone as a target.
  EXPECT_NE(table.find("\tE\t"), std::string::npos) << table;
  // The same BAM twice (by the same name, or by another path to the same
  // file) is refused: its reads would count twice.
  ASSERT_EQ(testutil::run("ln -s '" + kSet + "/N01.bam' '" + t.file("alias.bam") + "' && ln -s '" + kSet +
                          "/N01.bam.bai' '" + t.file("alias.bam.bai") + "'"),
            0);
  // The alias has its index linked as well, so it is a complete input and can be refused only for
  // being the same file. The message must repeat the second path as it was given, not the file it
  // leads to.
  for (const std::string& second : {kSet + "/N01.bam", std::string("alias.bam")}) {
    o = runDriver(t.path(), ref() + "-i " + kSet + "/N01.bam -i " + second +
                                " --algo CNV --target t.bed --create_coverage twice.tsv");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("CNV: input " + second + " is given twice"), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(t.file("twice.tsv")));
  }
}

}  // namespace
