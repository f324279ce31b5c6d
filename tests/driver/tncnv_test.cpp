// TNcnv end to end on the tumor/normal variant of the shared copy-number
// set: a panel from the normals, a CNV call of the tumor, then the allelic
// run of the tumor and its matched normal.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cnv_test_util.h"
#include "support/built_once.h"

using namespace cnvtest;

namespace {

const std::string kTnSet = PELMORIX_BINARY_DIR "/tests/tncnv_set_68";

// The tumor/normal variant of the shared set (made once per build tree).
void needTnSet() {
  for (auto& t : kTools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
  const int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kTnSet + ".lock' " + py() + " '" +
                               std::string(PELMORIX_SOURCE_DIR) + "/tests/support/cnv_sim.py' '" + kTnSet + "' 68 tn");
  ASSERT_EQ(st, 0) << "simulation failed (python3-pysam is needed)";
}

// The panel, the CNV call and the allelic run with reads of one seeded set,
// made once per build tree and driver build (so every test program of this
// file and the accuracy test share one run): pon.h5, case.seg*, the run's
// out* files and its standard error in run.err. The folder, or "".
std::string sharedRun(const std::string& set) {
  const std::string key = testutil::driver_stamp() + testutil::files_stamp({set + "/done", set + "/T.bam"}) + set;
  return testutil::built_once("tncnv_run", key, [&](const std::string& d) {
    std::string normals;
    for (int k = 1; k <= 12; ++k) {
      char b[16];
      snprintf(b, sizeof b, "N%02d", k);
      normals += "-i " + set + "/" + b + ".bam ";
    }
    const std::string ref = "-r " + set + "/ref.fa ";
    auto pon = runDriver(d, ref + normals + "-t 8 --algo CNV --target " + set + "/targets.bed --create_pon pon.h5");
    EXPECT_EQ(pon.status, 0) << pon.err;
    if (pon.status != 0) return false;
    auto call = runDriver(d, ref + "-i " + set + "/T.bam -t 8 --algo CNV --pon pon.h5 case.seg");
    EXPECT_EQ(call.status, 0) << call.err;
    if (call.status != 0) return false;
    auto run = runDriver(d, ref + "-i " + set + "/T.bam -i " + set + "/N.bam --interval " + set +
                                "/targets.bed -t 8 --algo TNcnv --tumor_sample T --normal_sample N "
                                "--tan_normal case.seg.tn.tsv --cnv case.seg --debug 1 out");
    EXPECT_EQ(run.status, 0) << run.err;
    testutil::write_file(d + "/run.err", run.err);
    return run.status == 0 && testutil::run("rm -f '" + d + "/stderr.txt'") == 0;
  });
}

// The shared run copied into a folder of this test program's own.
struct TNSet {
  testutil::TempDir dir;
  std::string ref, bams, base;
  drivertest::Outcome run;
  bool ok = false;

  TNSet() {
    ref = "-r " + kTnSet + "/ref.fa ";
    bams = "-i " + kTnSet + "/T.bam -i " + kTnSet + "/N.bam ";
    base = "--interval " + kTnSet + "/targets.bed --algo TNcnv --tumor_sample T --normal_sample N "
           "--tan_normal case.seg.tn.tsv --cnv case.seg ";
    const std::string shared = sharedRun(kTnSet);
    ok = !shared.empty() && testutil::run("cp -r '" + shared + "/.' '" + dir.path() + "'") == 0;
    if (!ok) return;
    run.status = 0;
    run.err = testutil::read_file(dir.file("run.err"));
  }
};

// Made on first use; its folder goes when the test program ends.
TNSet& tnSet() {
  static TNSet set;
  return set;
}

size_t columns(const std::string& line) { return fields(line).size(); }

}  // namespace

// The set and its shared run, made before the tests that read them (their
// CTest fixture), so that none of them holds a slot while another makes it.
TEST(TestSets, TncnvRun) {
  needTnSet();
  EXPECT_FALSE(sharedRun(kTnSet).empty());
}

TEST(TNcnv, PileupsEqualMpileupAndOutputsHaveTheirColumns) {
  needTnSet();
  TNSet& s = tnSet();
  ASSERT_TRUE(s.ok) << s.run.err;
  const std::string normal = testutil::read_file(s.dir.file("out_normal.het"));
  const std::string tumor = testutil::read_file(s.dir.file("out_tumor.het"));
  EXPECT_EQ(lines(normal)[0], "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT");
  EXPECT_NE(lines(tumor)[0].substr(0, 6), "CONTIG");
  int st = 0;
  const std::string out = sh(py() + " '" PELMORIX_SOURCE_DIR "/tests/driver/tncnv_pileup.py' " + kTnSet + "/ref.fa " +
                                 kTnSet + "/targets.bed " + kTnSet + "/N.bam " + kTnSet + "/T.bam " + s.dir.file("exp_n.het") +
                                 " " + s.dir.file("exp_t.het") + " 2>&1",
                             &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(normal, testutil::read_file(s.dir.file("exp_n.het")));
  EXPECT_EQ(tumor, testutil::read_file(s.dir.file("exp_t.het")));
  EXPECT_GE(lines(normal).size(), 400u);

  const auto seg = lines(testutil::read_file(s.dir.file("out.seg")));
  ASSERT_GE(seg.size(), 4u);
  for (const std::string& l : seg) EXPECT_EQ(columns(l), 30u) << l;
  EXPECT_EQ(fields(seg[0])[6], "Segment_Mean_Post_Mode");
  EXPECT_EQ(fields(seg[0])[18], "MAF_Post_Mode");
  const auto af = lines(testutil::read_file(s.dir.file("out.af.param")));
  const auto cr = lines(testutil::read_file(s.dir.file("out.cr.param")));
  ASSERT_EQ(af.size(), 4u);
  ASSERT_EQ(cr.size(), 3u);
  for (const auto& l : af) EXPECT_EQ(columns(l), 13u);
  for (const auto& l : cr) EXPECT_EQ(columns(l), 13u);
  EXPECT_EQ(fields(af[1])[0], "MEAN_BIAS");
  EXPECT_EQ(fields(af[2])[0], "BIAS_VARIANCE");
  EXPECT_EQ(fields(af[3])[0], "OUTLIER_PROBABILITY");
  EXPECT_EQ(fields(cr[1])[0], "VARIANCE");
  EXPECT_EQ(fields(cr[2])[0], "OUTLIER_PROBABILITY");

  // The debug lines in their order.
  const std::string& e = s.run.err;
  size_t at = 0;
  for (const char* l : {"cmdline = ", "tumor_sample = T.", "normal_sample = N.", "Performing SNP segmentation.",
                        "SNP segmentation result:", "Number of SNP segments: ", "Merging SNP and CNV segments.",
                        "Merged segments:", "Number of segments after initial merging: ",
                        "Starts merging neighboring similar segments.", "Iteration 1: before merging: ",
                        "Performing final model fitting."}) {
    const size_t k = e.find(l, at);
    ASSERT_NE(k, std::string::npos) << l;
    at = k;
  }
}

TEST(TNcnv, ThreadCountsAndPileupReplayGiveTheSameBytes) {
  needTnSet();
  TNSet& s = tnSet();
  ASSERT_TRUE(s.ok) << s.run.err;
  auto one = runDriver(s.dir.path(), s.ref + s.bams + "-t 1 " + s.base + "one");
  ASSERT_EQ(one.status, 0) << one.err;
  for (const char* suffix : {"_normal.het", "_tumor.het", ".seg", ".af.param", ".cr.param"})
    EXPECT_EQ(testutil::read_file(s.dir.file(std::string("one") + suffix)),
              testutil::read_file(s.dir.file(std::string("out") + suffix)))
        << suffix;
  auto replay = runDriver(s.dir.path(), s.ref + s.base + "--tumor_het out_tumor.het replay");
  ASSERT_EQ(replay.status, 0) << replay.err;
  for (const char* suffix : {".seg", ".af.param", ".cr.param"})
    EXPECT_EQ(testutil::read_file(s.dir.file(std::string("replay") + suffix)),
              testutil::read_file(s.dir.file(std::string("out") + suffix)))
        << suffix;
  EXPECT_FALSE(testutil::file_exists(s.dir.file("replay_normal.het")));
  EXPECT_FALSE(testutil::file_exists(s.dir.file("replay_tumor.het")));

  // The tangent-normal table with its contigs in another order, a contig
  // the reference lacks and a second run of chr2: re-sorted into reference
  // order without the latter two, the same results.
  const auto rows = lines(testutil::read_file(s.dir.file("case.seg.tn.tsv")));
  std::string shuffled = rows[0] + "\n", chr2;
  for (const char* contig : {"chr10", "chr2", "chrZ", "chr1"})
    for (size_t i = 1; i < rows.size(); ++i) {
      const auto f = fields(rows[i]);
      if (f[0] == "chr2" && std::string(contig) == "chrZ") {
        chr2 = f[1] + "\t" + f[2];  // the last chr2 target's bounds
      } else if (f[0] == contig) {
        shuffled += rows[i] + "\n";
      }
    }
  std::string z = "chrZ\t100\t200\tz1\t0.5\nchrZ\t300\t400\tz2\t0.5\n";
  shuffled.insert(shuffled.find("\nchr1\t") + 1, z);
  shuffled += "chr2\t" + chr2 + "\tagain\t3.0\n";
  testutil::write_file(s.dir.file("shuffled.tn.tsv"), shuffled);
  std::string other = s.base;
  other.replace(other.find("case.seg.tn.tsv"), 15, "shuffled.tn.tsv");
  auto resorted = runDriver(s.dir.path(), s.ref + other + "--tumor_het out_tumor.het resorted");
  ASSERT_EQ(resorted.status, 0) << resorted.err;
  for (const char* suffix : {".seg", ".af.param", ".cr.param"})
    EXPECT_EQ(testutil::read_file(s.dir.file(std::string("resorted") + suffix)),
              testutil::read_file(s.dir.file(std::string("replay") + suffix)))
        << suffix;
}

TEST(TNcnv, OptionsAndZeroCountSites) {
  needTnSet();
  TNSet& s = tnSet();
  ASSERT_TRUE(s.ok) << s.run.err;
  // No merging: one fit, no merging line.
  auto none = runDriver(s.dir.path(), s.ref + s.base + "--tumor_het out_tumor.het --debug 1 --segment_merging_iter 0 m0");
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err.find("Iteration 1"), std::string::npos);
  // No resampling between merging iterations (no division by the period
  // 0): the same bytes as a period that no iteration number reaches, the
  // model fitted once more at convergence or after the last iteration.
  {
    const std::string merging = "--tumor_het out_tumor.het --debug 1 --segment_merging_iter 3 ";
    auto zero = runDriver(s.dir.path(), s.ref + s.base + merging + "--resample_after_iterations 0 r0");
    ASSERT_EQ(zero.status, 0) << zero.err;
    auto never = runDriver(s.dir.path(), s.ref + s.base + merging + "--resample_after_iterations 7 r7");
    ASSERT_EQ(never.status, 0) << never.err;
    EXPECT_NE(zero.err.find("Iteration 1: before merging: "), std::string::npos);
    EXPECT_NE(zero.err.find("Performing final model fitting."), std::string::npos);
    for (const char* suffix : {".seg", ".af.param", ".cr.param"})
      EXPECT_EQ(testutil::read_file(s.dir.file(std::string("r0") + suffix)),
                testutil::read_file(s.dir.file(std::string("r7") + suffix)))
          << suffix;
  }
  // The neutral chr10 segment cut in two neutral halves: merged again by
  // default, kept apart with no_merge_neutral (one joint segment more).
  {
    std::vector<std::vector<std::string>> chr10;
    for (const std::string& l : lines(testutil::read_file(s.dir.file("case.seg.tn.tsv"))))
      if (fields(l)[0] == "chr10") chr10.push_back(fields(l));
    std::string seg;
    for (const std::string& l : lines(testutil::read_file(s.dir.file("case.seg")))) {
      const auto f = fields(l);
      if (f[1] != "chr10") {
        seg += l + "\n";
        continue;
      }
      ASSERT_EQ(std::stoul(f[4]), chr10.size());
      const size_t h = chr10.size() / 2;
      seg += "T\tchr10\t" + chr10[0][1] + "\t" + chr10[h - 1][2] + "\t" + std::to_string(h) + "\t1.0\t0\n";
      seg += "T\tchr10\t" + chr10[h][1] + "\t" + chr10.back()[2] + "\t" + std::to_string(chr10.size() - h) +
             "\t1.0\t0\n";
    }
    testutil::write_file(s.dir.file("split.seg"), seg);
    std::string splitBase = s.base;
    splitBase.replace(splitBase.find("--cnv case.seg"), 14, "--cnv split.seg");
    auto count10 = [&](const std::string& out) {
      size_t n = 0;
      for (const std::string& l : lines(testutil::read_file(s.dir.file(out + ".seg")))) n += fields(l)[1] == "chr10";
      return n;
    };
    const std::string common = "--tumor_het out_tumor.het --segment_merging_iter 0 ";
    auto merged = runDriver(s.dir.path(), s.ref + splitBase + common + "merged");
    ASSERT_EQ(merged.status, 0) << merged.err;
    auto apart = runDriver(s.dir.path(), s.ref + splitBase + common + "--no_merge_neutral apart");
    ASSERT_EQ(apart.status, 0) << apart.err;
    EXPECT_EQ(count10("apart"), count10("merged") + 1);
  }
  // The LOH region with its sites turned into sites without alternate reads
  // or without any reads runs to the end with finite values, the region an
  // SNP segment of its own.
  std::string het;
  long first = -1, last = -1;  // 0-based start and 1-based end of the changed sites
  for (const std::string& l : lines(testutil::read_file(s.dir.file("out_tumor.het")))) {
    auto f = fields(l);
    if (f[0] == "chr10" && std::stol(f[1]) > 20300 && std::stol(f[1]) <= 50000) {
      if (first < 0) first = std::stol(f[1]) - 1;
      last = std::stol(f[1]);
      het += f[0] + "\t" + f[1] + "\t" + f[2] + "\t0\n";
      het += f[0] + "\t" + std::to_string(std::stol(f[1]) + 1) + "\t0\t0\n";
    } else {
      het += l + "\n";
    }
  }
  testutil::write_file(s.dir.file("loh.het"), het);
  auto loh = runDriver(s.dir.path(), s.ref + s.base + "--tumor_het loh.het --debug 1 loh");
  ASSERT_EQ(loh.status, 0) << loh.err;
  bool own = false;
  std::istringstream is(loh.err.substr(loh.err.find("SNP segmentation result:")));
  for (std::string l; std::getline(is, l);) {
    char contig[64];
    unsigned a = 0, b = 0;
    if (sscanf(l.c_str(), "%*u: %63s %u -> %u", contig, &a, &b) == 3 && std::string(contig) == "chr10")
      own = own || (a == first && b == last);  // sites without reads are left out
  }
  EXPECT_TRUE(own) << loh.err.substr(loh.err.find("SNP segmentation result:"), 600);
  for (const std::string& l : lines(testutil::read_file(s.dir.file("loh.seg"))))
    EXPECT_EQ(l.find("nan"), std::string::npos) << l;
  // The targets as interval texts give the same pileups as the BED list.
  std::string texts;
  for (const std::string& l : lines(testutil::read_file(kTnSet + "/targets.bed"))) {
    const auto f = fields(l);
    texts += f[0] + ":" + std::to_string(std::stol(f[1]) + 1) + "-" + f[2] + "\n";
  }
  testutil::write_file(s.dir.file("targets.intervals"), texts);
  std::string textBase = s.base;
  textBase.replace(textBase.find(kTnSet + "/targets.bed"), (kTnSet + "/targets.bed").size(), "targets.intervals");
  auto text = runDriver(s.dir.path(), s.ref + s.bams + "-t 8 " + textBase + "text");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(testutil::read_file(s.dir.file("text_normal.het")), testutil::read_file(s.dir.file("out_normal.het")));
  EXPECT_EQ(testutil::read_file(s.dir.file("text.seg")), testutil::read_file(s.dir.file("out.seg")));
  // Too few kept samples.
  auto few = runDriver(s.dir.path(), s.ref + s.base + "--tumor_het out_tumor.het --num_copyratio_samples 1 few");
  EXPECT_NE(few.status, 0);
  EXPECT_NE(few.err.find("Cannot get posterior for zero-length dataset."), std::string::npos) << few.err;
  for (const char* suffix : {".seg", ".af.param", ".cr.param"}) EXPECT_FALSE(testutil::file_exists(s.dir.file(std::string("few") + suffix)));
}

TEST(TNcnv, ErrorTable) {
  needTnSet();
  TNSet& s = tnSet();
  ASSERT_TRUE(s.ok) << s.run.err;
  testutil::write_file(s.dir.file("three.het"), "chr1\t100\t7\n");
  testutil::write_file(s.dir.file("empty.seg"), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n");
  const std::string iv = "--interval " + kTnSet + "/targets.bed ";
  const std::string tn = "--tan_normal case.seg.tn.tsv ";
  const std::string both = "--tumor_sample T --normal_sample N ";
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {s.ref + s.base + "--bogus 1 e", "TNcnv: invalid option"},
      {s.ref + s.base, "TNcnv: missing output file"},
      {s.ref + s.base + "e e2", "TNcnv: extra argument after output"},
      {s.bams + s.base + "e", "TNcnv: missing reference"},
      {s.ref + "--algo TNcnv " + both + tn + "--cnv case.seg e", "TNcnv: missing interval list or bed file."},
      {s.ref + iv + "--algo TNcnv --tumor_sample T " + tn + "--cnv case.seg e",
       "TNcnv: required to specify tumor and normal sample name."},
      {s.ref + iv + "--algo TNcnv --tumor_sample T --normal_sample T " + tn + "--cnv case.seg e",
       "TNcnv: tumor and normal sample names must differ."},
      {s.ref + iv + "--algo TNcnv " + both + "--cnv case.seg e", "TNcnv: missing tangent normal input file"},
      {s.ref + iv + "--algo TNcnv " + both + tn + "e", "TNcnv: missing CNV variant call input file"},
      {s.ref + s.base + "--pThresh 1.5 e", "pThresh should be between 0 and 1."},
      {s.ref + s.base + "--max_snp_iter 0 e", "Maximum SNP segmentation iteration has to be positive."},
      {s.ref + s.base + "--min_snp_width 6 e", "Minimum SNP segmentation width has to be between 2 and 5."},
      {s.ref + iv + "--algo TNcnv --tumor_sample X --normal_sample N " + tn + "--cnv case.seg --tumor_het out_tumor.het e",
       "TNcnv: Tumor sample is not found in the tangent norm input file."},
      {s.ref + iv + "--algo TNcnv " + both + tn + "--cnv empty.seg --tumor_het out_tumor.het e",
       "Failed to load CNV variant call input file."},
      {s.ref + s.base + "e", "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."},
      {s.ref + "-i " + kTnSet + "/N.bam " + s.base + "e", "Tumor sample not found in the input BAM file."},
      {s.ref + "-i " + kTnSet + "/T.bam " + s.base + "e", "Normal sample not found in the input BAM file."},
      {s.ref + s.base + "--tumor_het none.het e", "Failed to open tumor pileup file."},
      {s.ref + s.base + "--tumor_het three.het e", "Ill-formed tumor pileup file."},
      {s.ref + s.base + "--tumor_het out_tumor.het nodir/e", "nodir/e.seg"},
  };
  for (const Case& c : cases) {
    auto r = runDriver(s.dir.path(), c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    for (const char* suffix : {".seg", ".af.param", ".cr.param", "_normal.het", "_tumor.het"})
      EXPECT_FALSE(testutil::file_exists(s.dir.file(std::string("e") + suffix))) << c.args << suffix;
  }
}

// The help names the driver's --interval and the files the run writes
// (each the prefix with a suffix; none under the prefix itself).
TEST(TNcnv, HelpNamesTheIntervalAndTheOutputs) {
  testutil::TempDir t;
  auto h = runDriver(t.path(), "--help algo TNcnv");
  for (const char* text : {"Usage for TNcnv:", "--interval targets.bed", "--tumor_sample", "--tan_normal", "--cnv ",
                           "output_prefix", "prefix_normal.het, prefix_tumor.het", "prefix.seg", "prefix.af.param",
                           "prefix.cr.param", "no file of the prefix itself"})
    EXPECT_NE(h.err.find(text), std::string::npos) << text << "\n" << h.err;
  EXPECT_EQ(h.err.find("output.tsv"), std::string::npos) << h.err;
}

// Accuracy over five seeded tumor/normal sets (purity 0.7, het SNPs about
// 1/100): for each truth region the joint segment covering most of it.
TEST(TNcnvAccuracy, FiveSeededSets) {
  for (auto& t : kTools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0];
  const int seeds[] = {68, 69, 70, 71, 72};
  auto setDir = [](int seed) { return std::string(PELMORIX_BINARY_DIR) + "/tests/tncnv_set_" + std::to_string(seed); };
  std::string make = "mkdir -p '" PELMORIX_BINARY_DIR "/tests' && (";
  for (int seed : seeds)
    make += "flock '" + setDir(seed) + ".lock' " + py() + " '" PELMORIX_SOURCE_DIR "/tests/support/cnv_sim.py' '" +
            setDir(seed) + "' " + std::to_string(seed) + " tn & ";
  make += "wait)";
  ASSERT_EQ(testutil::run(make), 0);
  const double p = 0.7;
  struct Region {
    std::string contig;
    long start, end;
    double maf, cr;
  };
  const Region regions[] = {
      {"chr1", 30000, 60000, 1 / (2 + p), std::log2((2 + p) / 2)},
      {"chr2", 20000, 50000, (1 - p) / (2 - p), std::log2((2 - p) / 2)},
      {"chr10", 20000, 50000, (1 - p) / 2, 0},
      {"chr1", 62000, 115000, 0.5, 0},
      {"chr2", 52000, 95000, 0.5, 0},
      {"chr10", 52000, 75000, 0.5, 0},
  };
  int pairs = 0, mafCovered = 0, crCovered = 0, balanced = 0, balancedCovered = 0;
  for (int seed : seeds) {
    const std::string set = setDir(seed);
    ASSERT_TRUE(testutil::file_exists(set + "/done")) << set;
    const std::string shared = sharedRun(set);
    ASSERT_FALSE(shared.empty()) << set;
    const auto seg = lines(testutil::read_file(shared + "/out.seg"));
    for (const Region& g : regions) {
      long best = 0;
      std::vector<std::string> row;
      for (size_t i = 1; i < seg.size(); ++i) {
        const auto f = fields(seg[i]);
        if (f[1] != g.contig) continue;
        const long over = std::min(std::stol(f[3]), g.end) - std::max(std::stol(f[2]), g.start);
        if (over > best) best = over, row = f;
      }
      ASSERT_FALSE(row.empty()) << seed << " " << g.contig << ":" << g.start;
      const double crMode = std::stod(row[6]), crLo = std::stod(row[7]), crHi = std::stod(row[8]);
      const double maf = std::stod(row[18]), mafLo = std::stod(row[19]), mafHi = std::stod(row[20]);
      EXPECT_NEAR(maf, g.maf, 0.05) << "seed " << seed << " " << g.contig << ":" << g.start;
      EXPECT_NEAR(crMode, g.cr, 0.15) << "seed " << seed << " " << g.contig << ":" << g.start;
      ++pairs;
      const bool mafIn = mafLo <= g.maf && g.maf <= mafHi;
      mafCovered += mafIn;
      crCovered += crLo <= g.cr && g.cr <= crHi;
      if (g.maf == 0.5) balanced += 1, balancedCovered += mafIn;
    }
    // The LOH edges of the SNP segmentation: no more than two het sites
    // between an edge and the truth boundary, not counting the sites within
    // one fragment length (300 bases) after a boundary, where the
    // simulation (which takes a fragment's state from its leftmost read)
    // mixes both states.
    std::vector<long> sites;
    for (const std::string& l : lines(testutil::read_file(shared + "/out_tumor.het"))) {
      const auto f = fields(l);
      if (f[0] == "chr10") sites.push_back(std::stol(f[1]) - 1);
    }
    std::vector<long> edges;
    const std::string err = testutil::read_file(shared + "/run.err");
    const size_t from = err.find("SNP segmentation result:\n");
    ASSERT_NE(from, std::string::npos);
    std::istringstream is(err.substr(from));
    std::string l;
    std::getline(is, l);
    while (std::getline(is, l) && l.find(": ") != std::string::npos && l.find(" -> ") != std::string::npos) {
      char contig[64];
      unsigned a = 0, b = 0;
      if (sscanf(l.c_str(), "%*u: %63s %u -> %u", contig, &a, &b) == 3 && std::string(contig) == "chr10")
        edges.push_back(a), edges.push_back(b);
    }
    for (long boundary : {20000L, 50000L}) {
      long fewest = 1 << 30;
      for (long e : edges) {
        const long lo = std::min(e, boundary), hi = std::max(e, boundary);
        long n = 0;
        for (long s : sites) {
          const bool blurred = s >= boundary && s < boundary + 300;
          n += s >= lo && s < hi && !blurred;
        }
        fewest = std::min(fewest, n);
      }
      EXPECT_LE(fewest, 2) << "seed " << seed << " LOH edge " << boundary;
    }
  }
  // The 95% intervals and the expected values.
  RecordProperty("maf_interval_coverage", std::to_string(mafCovered) + "/" + std::to_string(pairs));
  RecordProperty("cr_interval_coverage", std::to_string(crCovered) + "/" + std::to_string(pairs));
  std::cerr << "MAF intervals cover " << mafCovered << " of " << pairs << " (" << balancedCovered << " of the "
            << balanced << " balanced), copy-ratio intervals " << crCovered << "\n";
  // The folded minor allele fraction stays below 0.5, so the MAF intervals
  // of balanced regions cannot cover it (see the README); of the others 12
  // of 15 are covered, and 15 of 30 copy-ratio intervals cover the truth
  // (measured on these five sets; the bounds leave a margin of a few).
  ASSERT_EQ(pairs, 30);
  EXPECT_EQ(balanced, 15);
  EXPECT_EQ(balancedCovered, 0);
  EXPECT_GE(mafCovered - balancedCovered, 10) << "of " << pairs - balanced;
  EXPECT_GE(crCovered, 12) << "of " << pairs;
}
