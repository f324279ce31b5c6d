// CNV panel of normals end to end: the panel built from the simulated
// normals against an independent numpy/scipy recomputation, its HDF5 layout
// (h5ls, h5dump), thread and input independence (h5diff), the text dump,
// the sample QC on a synthetic table, and the panel-run errors with their
// status and no output left behind.
#include <gtest/gtest.h>

#include <set>

#include "cnv_test_util.h"

namespace {

using namespace cnvtest;

// PELMORIX_SOURCE_DIR has to expand to a string literal, because it is joined to the path by
// literal concatenation. The tests run this script with three subcommands: synth writes a count
// table, check compares a panel with a recomputation, and dump compares a panel with its text
// dump.
const std::string kCheck = PELMORIX_SOURCE_DIR "/tests/driver/cnv_pon_check.py";

// Returns void because gtest's ASSERT macros compile only in functions without a return value. It
// stops at the first tool that is not found and names it.
void needH5() {
  for (const char* t : {"h5ls", "h5dump", "h5diff"}) ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed (Debian package hdf5-tools)";
}

// The command changes into dir first, so file names in args are relative to the test's temporary
// directory. args is left unquoted on purpose: the shell must split it into a subcommand and its
// operands. Standard error is merged into the returned text, so a Python traceback shows up in the
// assertion message.
std::string check(const std::string& dir, const std::string& args, int* st) {
  return sh("cd '" + dir + "' && " + py() + " '" + kCheck + "' " + args + " 2>&1", st);
}

// Returns the tool's exit status: 0 means no differences, 1 means differences were found, and
// higher values mean the comparison itself failed. Callers therefore expect exactly 0 and print
// out, which holds both the reported differences and any error text.
int h5diff(const std::string& a, const std::string& b, std::string* out) {
  int st = 0;
  *out = sh("h5diff '" + a + "' '" + b + "' 2>&1", &st);
  return st;
}

// The first run's pon.h5 and its count table are the baseline for all later steps: the
// recomputation, the one-thread run, the run from the table and the count over the panel's targets
// are each compared with them. Later steps read these files, so the first run must stay ahead of
// them.
TEST(CNVPanel, FromNormalsMatchesNumpy) {
  needSet();
  needH5();
  testutil::TempDir t;
  const std::string run = ref() + normals();
  auto o = runDriver(t.path(), run + "-t 8 --algo CNV --target " + kSet + "/targets.bed --create_pon pon.h5");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("Starting QC with 12 eigen-samples.\n"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Saving panel of normals to pon.h5.\n"), std::string::npos);
  // Fatal rather than EXPECT, since this table is the input of the recomputation and of the
  // --coverage run below.
  ASSERT_TRUE(testutil::file_exists(t.file("pon.h5.targetWeights")));

  // Exactly the 18 datasets; doubles and variable-length strings.
  int st = 0;
  std::set<std::string> datasets;
  // h5ls -r prints one object per line, path first and type after it. Lines for groups lack the
  // word Dataset and are skipped; from a line such as "/version/values   Dataset {1}" the text
  // before the first space, "/version/values", is kept.
  for (const std::string& l : lines(sh("h5ls -r " + t.file("pon.h5"), &st)))
    if (l.find(" Dataset ") != std::string::npos) datasets.insert(l.substr(0, l.find(' ')));
  // Comparing whole sets makes an extra dataset fail as well as an absent one, so a change to the
  // panel layout has to be repeated here.
  EXPECT_EQ(datasets,
            (std::set<std::string>{"/version/values", "/num_target_cols/values", "/targets/block0_values",
                                   "/raw_targets/block0_values", "/log_normals_targets/block0_values",
                                   "/target_factors/values", "/target_variances/block0_values",
                                   "/fnt_control_matrix/block0_values", "/log_normals/block0_values",
                                   "/log_normals_pinv/block0_values", "/reduced_pon/block0_values",
                                   "/reduced_pon_pinv/block0_values", "/target_factors/index", "/raw_targets/index",
                                   "/reduced_pon/axis1", "/fnt_control_matrix/axis0", "/log_normals/block0_items",
                                   "/log_normals_singular_values/block0_values"}));
  // -H prints types and dataspaces without the data. The strings searched for below follow
  // h5dump's own spacing, including the two blanks after DATASPACE.
  const std::string header = sh("h5dump -H " + t.file("pon.h5"), &st);
  EXPECT_NE(header.find("H5T_IEEE_F64LE"), std::string::npos);
  EXPECT_NE(header.find("STRSIZE H5T_VARIABLE;"), std::string::npos);
  EXPECT_NE(header.find("STRPAD H5T_STR_NULLTERM;"), std::string::npos);
  EXPECT_NE(header.find("DATASPACE  SIMPLE { ( 12, "), std::string::npos) << header;

  // The independent recomputation from the written table.
  const std::string out = check(t.path(), "check pon.h5.targetWeights pon.h5", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;

  // One thread, and the table as input, give the same panel.
  std::string diff;
  auto one = runDriver(t.path(), run + "-t 1 --algo CNV --target " + kSet + "/targets.bed --create_pon pon1.h5");
  ASSERT_EQ(one.status, 0) << one.err;
  // h5diff compares the objects and values in the two files, not their raw bytes.
  EXPECT_EQ(h5diff(t.file("pon.h5"), t.file("pon1.h5"), &diff), 0) << diff;
  // No reads and no --target here: the targets and counts both come from the table. --create_pon
  // takes no value, so the last argument names the panel.
  auto table = runDriver(t.path(), ref() + "--algo CNV --coverage pon.h5.targetWeights --create_pon --create_coverage both.h5");
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(h5diff(t.file("pon.h5"), t.file("both.h5"), &diff), 0) << diff;
  // With both creation options the table goes beside the panel.
  EXPECT_EQ(testutil::read_file(t.file("both.h5.targetWeights")), testutil::read_file(t.file("pon.h5.targetWeights")));

  // Counting over the panel's targets writes only the table, and the dump.
  auto cov = runDriver(t.path(), run + "-t 4 --algo CNV --pon pon.h5 --dump_pon --create_coverage c2.tsv");
  ASSERT_EQ(cov.status, 0) << cov.err;
  EXPECT_EQ(testutil::read_file(t.file("c2.tsv")), testutil::read_file(t.file("pon.h5.targetWeights")));
  // With --create_coverage alone the output name is the table itself, so no file with the added
  // suffix may appear. The dump takes the output name plus .pon.
  EXPECT_FALSE(testutil::file_exists(t.file("c2.tsv.targetWeights")));
  const std::string dump = check(t.path(), "dump pon.h5 c2.tsv.pon", &st);
  EXPECT_EQ(st, 0) << dump;
}

TEST(CNVPanel, QcRemovesTheDeviatingSample) {
  needSet();
  needH5();
  testutil::TempDir t;
  int st = 0;
  std::string out = check(t.path(), "synth s.tsv 68", &st);
  ASSERT_EQ(st, 0) << out;
  auto o = runDriver(t.path(), ref() + "--algo CNV --coverage s.tsv --create_pon q.h5");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("Starting QC with 20 eigen-samples.\n"), std::string::npos) << o.err;
  // The number in the message counts from 0, so S07 is reported as #6.
  EXPECT_NE(o.err.find("Sample #6 S07 is suspicious at contig chr2 with partial median "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("1 sample columns are removed.\n"), std::string::npos);
  // The recomputation names the same samples; they are absent from both
  // sample lists of the panel (checked there).
  out = check(t.path(), "check q.h5.targetWeights q.h5", &st);
  EXPECT_EQ(st, 0) << out;
  // The newline is part of the match: it fails if another name follows S07 in the list.
  EXPECT_NE(out.find("suspicious: S07\n"), std::string::npos) << out;

  auto keep = runDriver(t.path(), ref() + "--algo CNV --coverage s.tsv --no_qc --create_pon k.h5");
  ASSERT_EQ(keep.status, 0) << keep.err;
  EXPECT_EQ(keep.err.find("suspicious"), std::string::npos);
  EXPECT_EQ(keep.err.find("Starting QC"), std::string::npos);
  // The script gets --no_qc as well, so that its recomputation keeps the same samples as the
  // panel.
  out = check(t.path(), "check k.h5.targetWeights k.h5 --no_qc", &st);
  EXPECT_EQ(st, 0) << out;

  // The debug level adds the QC files and the panel's text forms.
  auto dbg = runDriver(t.path(), ref() + "--algo CNV --coverage s.tsv --debug 1 --create_pon d.h5");
  ASSERT_EQ(dbg.status, 0) << dbg.err;
  EXPECT_NE(dbg.err.find("Saving QC results into d.h5.QC.*.\n"), std::string::npos) << dbg.err;
  for (const char* f : {"d.h5.QC.logNorm.txt", "d.h5.QC.norm.txt", "d.h5.QC.tn.tsv", "d.h5.QC.betaHats.txt",
                        "d.h5.QC.preTangent.txt", "d.h5.QC_inverse.txt", "d.h5.QC_targetList.txt", "d.h5_inverse.txt",
                        "d.h5_singular.txt", "d.h5.tn.tsv", "d.h5.preTangent.txt", "d.h5"})
    EXPECT_TRUE(testutil::file_exists(t.file(f))) << f;
  std::string diff;
  // Writing the debug files must not alter the panel, so it is compared with the one made without
  // --debug.
  EXPECT_EQ(h5diff(t.file("q.h5"), t.file("d.h5"), &diff), 0) << diff;
}

TEST(CNVPanel, ErrorsLeaveNoOutput) {
  needSet();
  testutil::TempDir t;
  int st = 0;
  std::string out = check(t.path(), "synth s.tsv 5", &st);
  ASSERT_EQ(st, 0) << out;
  auto made = runDriver(t.path(), ref() + "--algo CNV --coverage s.tsv --no_qc --create_pon p.h5");
  ASSERT_EQ(made.status, 0) << made.err;
  // Tables derived from the synthetic one: its first column alone, a target
  // moved, three samples of which one is mostly zeros.
  const auto in = lines(testutil::read_file(t.file("s.tsv")));
  // The loop builds all three tables in one pass, copying the first two lines unchanged and
  // rewriting the target rows from index 2 on.
  std::string one, moved, three;
  for (size_t i = 0; i < in.size(); ++i) {
    const auto f = fields(in[i]);
    if (i < 2) {
      one += in[i] + "\n", moved += in[i] + "\n", three += in[i] + "\n";
      continue;
    }
    const std::string lead = f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3];
    one += lead + "\t" + f[4] + "\n";
    // Only the row at index 10, the ninth target, changes: its start grows by one base, so 1000
    // would become 1001. A single differing coordinate must be enough for the target lists not to
    // match.
    moved += (i == 10 ? f[0] + "\t" + f[1] + "\t" + std::to_string(std::stol(f[2]) + 1) + "\t" + f[3] : lead) + "\t" +
             f[4] + "\n";
    // The third sample keeps its count only where i is divisible by 3, so row 2 gets 0 and row 3
    // keeps f[6]. Filtering then drops that sample, which gives the "Only 2 samples left" message
    // expected below.
    three += lead + "\t" + f[4] + "\t" + f[5] + "\t" + (i % 3 ? "0" : f[6]) + "\n";
  }
  testutil::write_file(t.file("one.tsv"), one);
  testutil::write_file(t.file("moved.tsv"), moved);
  testutil::write_file(t.file("three.tsv"), three);
  // This file exists but is not HDF5, while absent.h5 is never created; the two cases expect
  // different reasons in the message.
  testutil::write_file(t.file("garbage.h5"), "not a panel\n");
  // A panel made on a reference whose contigs are named ctg..., not chr...
  ASSERT_EQ(testutil::run("cd '" + t.path() + "' && sed 's/^>chr/>ctg/' " + kSet +
                          "/ref.fa > ctg.fa && samtools faidx ctg.fa && sed 's/^chr/ctg/' s.tsv > s_ctg.tsv"),
            0);
  made = runDriver(t.path(), "-r ctg.fa --algo CNV --coverage s_ctg.tsv --no_qc --create_pon ctg.h5");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bam = "-i " + kSet + "/N01.bam ";
  // Built on bam, so it carries two -i options. The trailing blank lets further arguments be
  // appended directly.
  const std::string two = bam + "-i " + kSet + "/N02.bam ";
  struct Case {
    std::string args, message;
    int status;
  };
  // Each case writes to o, the name the loop looks for afterwards. A BAM plus one.tsv counts as
  // two samples and is refused for a call; with moved.tsv the sample count is the same, yet the
  // target mismatch is what must be reported.
  const std::vector<Case> cases = {
      {two + "--algo CNV --pon p.h5 o", "ERROR: Only a single-sample BAM file is supported for CNV call.", 255},
      {bam + "--algo CNV --pon p.h5 --coverage one.tsv o",
       "ERROR: Only a single-sample BAM file is supported for CNV call.", 255},
      {bam + "--algo CNV --pon p.h5 --coverage moved.tsv o",
       "ERROR: Target list in Coverage file does not match that in the Panel of Normals.", 255},
      {two + "--algo CNV --target " + kSet + "/targets.bed --create_pon o",
       "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples.", 255},
      {"--algo CNV --coverage three.tsv --create_pon o",
       "Only 2 samples left after filtering.\nNot enough samples left to create Panel of Normals. Exiting...", 255},
      {bam + "--algo CNV --pon garbage.h5 --create_coverage o",
       "Error: CNV: cannot open panel of normals garbage.h5: not an HDF5 file\n", 255},
      {bam + "--algo CNV --pon absent.h5 --create_coverage o",
       "Error: CNV: cannot open panel of normals absent.h5: No such file or directory\n", 255},
      {"--algo CNV --coverage s.tsv --pon p.h5 --create_pon o",
       "CNV: You should not define input Panel of Normals(PoN) file to create PoN.", 1},
      // Counting against it would give every target 0 reads.
      {bam + "--algo CNV --pon ctg.h5 o", "CNV: Panel of Normals file ctg.h5 has targets on contig ctg1, which the "
                                          "reference lacks.\n", 255},
      {"--algo CNV --coverage s_ctg.tsv --create_coverage o",
       "CNV: Coverage file s_ctg.tsv has targets on contig ctg1, which the reference lacks.\n", 255},
  };
  for (const Case& c : cases) {
    auto o = runDriver(t.path(), ref() + c.args);
    // Non-fatal checks, so one failing case does not hide the results of the others; c.args in the
    // message tells which case it was.
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    // One line of ours: no library error stack, no doubled prefix.
    for (const char* raw : {"HDF5-DIAG", "major:", "minor:", "Error: Error:"})
      EXPECT_EQ(o.err.find(raw), std::string::npos) << c.args << "\n" << o.err;
    for (const char* f : {"o", "o.targetWeights", "o.tn.tsv"}) EXPECT_FALSE(testutil::file_exists(t.file(f))) << c.args << " " << f;
  }
  // Three samples pass the sample-count check.
  auto three3 = runDriver(t.path(), ref() + two + "-i " + kSet + "/N03.bam --algo CNV --target " + kSet +
                                       "/targets.bed --create_pon o3.h5");
  EXPECT_EQ(three3.status, 0) << three3.err;
  EXPECT_TRUE(testutil::file_exists(t.file("o3.h5")));
}

}  // namespace
