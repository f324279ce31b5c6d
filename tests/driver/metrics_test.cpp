// The read-metric algorithms run by driver: one pass equals separate runs,
// thread counts and interval cuts change nothing, Picard judges the tables,
// and bad options, inputs and outputs fail cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.h"
#include "driver/driver_test_util.h"

namespace {

using drivertest::Outcome;
using drivertest::runDriver;

const std::string kDriverPath = drivertest::kDriver;

const std::string kSource = PELMORIX_SOURCE_DIR "/tests/driver";

// Made once per build tree under a lock: ref.fa, sim.bam (two read groups in
// two libraries, duplicates marked, QC-failed subset, adapter dimers,
// chimeric pairs, unmapped pairs), single.bam (one read group, no pairs).
std::string metricSet() {
  for (const char* tool : {"dwgsim", "bwa", "samtools", "picard-tools", "flock", "Rscript"})
    if (!testutil::have_tool(tool)) {
      ADD_FAILURE() << tool << " is missing (packages dwgsim, bwa, samtools, picard-tools, util-linux, r-base-core)";
      return "";
    }
  const std::string data = PELMORIX_BINARY_DIR "/testdata/metrics_1";
  const std::string sh = "mkdir -p '" + data + "' && cd '" + data + "' && flock lock sh -c '"
                         "cat " + kSource + "/metrics_sim.py " + kSource + "/metrics_set.sh > stamp.new; "
                         "test -f done && cmp -s stamp stamp.new && exit 0; rm -f done; "
                         "sh " + kSource + "/metrics_set.sh " + kSource + " && mv stamp.new stamp && touch done'";
  if (testutil::run(sh) != 0) {
    ADD_FAILURE() << "the metric test set could not be made in " << data;
    return "";
  }
  return data;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    data = metricSet();
    ASSERT_FALSE(data.empty());
    for (const char* f : {"ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai", "single.bam", "single.bam.bai"})
      ASSERT_EQ(testutil::run("ln -sf '" + data + "/" + f + "' '" + dir.file(f) + "'"), 0);
  }
  Outcome driver(const std::string& args) { return runDriver(dir.path(), args); }
  std::string read(const std::string& f) { return testutil::read_file(dir.file(f)); }
  // The file without its first (command-line) line.
  std::string body(const std::string& f) {
    const std::string s = read(f);
    return s.substr(s.find('\n') + 1);
  }
  // Our table judged by Picard's: metrics_picard.py's differences.
  std::string judge(const std::string& kind, const std::string& ours, const std::string& picard) {
    int status = 0;
    std::string out = testutil::run_output("cd '" + dir.path() + "' && python3 " + kSource + "/metrics_picard.py " +
                                               kind + " " + ours + " " + picard + " 2>&1",
                                           &status);
    return status == 0 ? std::string() : out + "(status " + std::to_string(status) + ")";
  }
  void picard(const std::string& args) {
    ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && picard-tools " + args +
                            " VALIDATION_STRINGENCY=SILENT >picard.log 2>&1"),
              0)
        << read("picard.log");
  }
  std::string data;
  testutil::TempDir dir;
};

const char* const kSeven[][2] = {
    {"AlignmentStat", "as.txt"},   {"InsertSizeMetricAlgo", "is.txt"}, {"GCBias", "gc.txt"},
    {"MeanQualityByCycle", "mq.txt"}, {"QualDistribution", "qd.txt"}, {"QualityYield", "qy.txt"},
    {"BaseDistributionByCycle", "bd.txt"},
};

// The group of metric m writing prefix + its file (and GCBias's summary).
std::string group(const char* const* m, const std::string& prefix) {
  std::string g = std::string(" --algo ") + m[0];
  if (std::string(m[0]) == "GCBias") g += " --summary " + prefix + "gcs.txt";
  return g + " " + prefix + m[1];
}

TEST_F(Metrics, OnePassEqualsSeparateRunsThreadsAndSteps) {
  std::string all;
  for (const auto& m : kSeven) all += group(m, "");
  Outcome o = driver("-r ref.fa -i sim.bam -t 3" + all + " --algo ReadWriter out.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const auto& m : kSeven) {
    const std::string alone = std::string("alone_") + m[1];
    Outcome a = driver("-r ref.fa -i sim.bam -t 3" + group(m, "alone_"));
    ASSERT_EQ(a.status, 0) << a.err;
    // Same global options: the same file, command-line line included.
    std::string one = read(m[1]);
    // The line holds the driver's options and this group only.
    const std::string head = "#PelmorixCommandLine: " + kDriverPath + " -r ref.fa -i sim.bam -t 3";
    EXPECT_EQ(one.substr(0, one.find('\n')), head + group(m, ""));
    const std::string two = read(alone);
    EXPECT_EQ(two.substr(0, two.find('\n')), head + group(m, "alone_"));
    EXPECT_EQ(one.substr(one.find('\n')), two.substr(two.find('\n'))) << m[0];
  }
  EXPECT_EQ(body("gcs.txt"), body("alone_gcs.txt"));
  EXPECT_NE(body("gcs.txt").find("\nAll Reads\tALL\t100\t"), std::string::npos) << body("gcs.txt");
  Outcome rw = driver("-r ref.fa -i sim.bam -t 3 --algo ReadWriter alone.bam");
  ASSERT_EQ(rw.status, 0) << rw.err;
  EXPECT_EQ(testutil::run_output("samtools view " + dir.file("out.bam") + " | md5sum"),
            testutil::run_output("samtools view " + dir.file("alone.bam") + " | md5sum"));

  // One thread and other steps: the same tables.
  for (const char* opts : {"-t 1", "-t 3 --traverse_param 20000/200", "-t 2 --traverse_param 1000000/5000"}) {
    std::string renamed;
    for (const auto& m : kSeven) renamed += group(m, "t_");
    Outcome t = driver(std::string("-r ref.fa -i sim.bam ") + opts + renamed);
    ASSERT_EQ(t.status, 0) << t.err;
    for (const auto& m : kSeven) EXPECT_EQ(body(std::string("t_") + m[1]), body(m[1])) << m[0] << " " << opts;
    EXPECT_EQ(body("t_gcs.txt"), body("gcs.txt")) << opts;
  }
}

TEST_F(Metrics, AdjacentIntervalsCutThroughReadsEqualTheirUnion) {
  testutil::write_file(dir.file("cut.bed"), "chr1\t0\t50007\nchr1\t50007\t120011\nchr1\t120011\t150000\n");
  testutil::write_file(dir.file("union.bed"), "chr1\t0\t150000\n");
  std::string a, b;
  for (const auto& m : kSeven) {
    a += group(m, "cut_");
    b += group(m, "union_");
  }
  // Intervals of the list that touch are not joined by the list itself.
  Outcome c = driver("-r ref.fa -i sim.bam -t 3 --interval cut.bed" + a);
  ASSERT_EQ(c.status, 0) << c.err;
  Outcome u = driver("-r ref.fa -i sim.bam -t 3 --interval union.bed" + b);
  ASSERT_EQ(u.status, 0) << u.err;
  for (const auto& m : kSeven)
    EXPECT_EQ(body(std::string("cut_") + m[1]), body(std::string("union_") + m[1])) << m[0];
  EXPECT_EQ(body("cut_gcs.txt"), body("union_gcs.txt"));
  // The intervals hold reads: the runs are not trivially equal.
  const std::string qy = body("union_qy.txt");
  EXPECT_GT(std::stol(qy.substr(qy.find('\n') + 1)), 1000);
}

TEST_F(Metrics, ReadsAreCountedOnceAcrossStepsAndIntervals) {
  // Two intervals of one contig with a gap shorter than a read, small steps:
  // every read overlapping either is counted once.
  testutil::write_file(dir.file("gap.bed"), "chr1\t10000\t20000\nchr1\t20100\t30000\nchr1\t30001\t30002\n");
  for (const char* step : {"--traverse_param 1000/100", "--traverse_param 333/50"}) {
    Outcome o = driver(std::string("-r ref.fa -i sim.bam --skip_no_coor -t 2 --interval gap.bed ") + step +
                       " --algo QualityYield qy.txt");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string qy = body("qy.txt");
    const std::string want = testutil::run_output("samtools view -c -F 0x900 -L " + dir.file("gap.bed") + " " +
                                                  dir.file("sim.bam"));
    EXPECT_EQ(qy.substr(qy.find('\n') + 1, qy.find('\t', qy.find('\n')) - qy.find('\n') - 1) + "\n", want) << step;
  }
}

TEST_F(Metrics, PicardJudgesQualityAndBaseTables) {
  ASSERT_EQ(driver("-r ref.fa -i sim.bam -t 2 --algo QualityYield qy.txt --algo QualityYield --include_secondary true "
                   "qys.txt --algo QualDistribution qd.txt --algo MeanQualityByCycle mq.txt")
                .status,
            0);
  picard("CollectQualityYieldMetrics I=sim.bam O=p_qy.txt");
  EXPECT_EQ(judge("QualityYield", "qy.txt", "p_qy.txt"), "");
  picard("CollectQualityYieldMetrics I=sim.bam O=p_qys.txt INCLUDE_SECONDARY_ALIGNMENTS=true");
  EXPECT_EQ(judge("QualityYield", "qys.txt", "p_qys.txt"), "");
  picard("QualityScoreDistribution I=sim.bam O=p_qd.txt CHART=p_qd.pdf PF_READS_ONLY=true");
  EXPECT_EQ(judge("QualDistribution", "qd.txt", "p_qd.txt"), "");
  picard("MeanQualityByCycle I=sim.bam O=p_mq.txt CHART=p_mq.pdf PF_READS_ONLY=true");
  EXPECT_EQ(judge("MeanQualityByCycle", "mq.txt", "p_mq.txt"), "");
  // Both quality files end with the empty original-quality table.
  for (const char* f : {"qd.txt", "mq.txt"}) {
    const std::string s = read(f);
    EXPECT_EQ(s.substr(s.size() - 4), "\n\n\n\n") << f;
  }
  // Reverse-strand letters are not complemented, by design: forward reads only.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools view -b -F 0x10 -o fwd.bam sim.bam && samtools index fwd.bam"), 0);
  ASSERT_EQ(driver("-r ref.fa -i fwd.bam --algo BaseDistributionByCycle bd.txt").status, 0);
  picard("CollectBaseDistributionByCycle I=fwd.bam O=p_bd.txt CHART=p_bd.pdf");
  EXPECT_EQ(judge("BaseDistributionByCycle", "bd.txt", "p_bd.txt"), "");
}

TEST_F(Metrics, PicardJudgesAlignmentAndInsertSize) {
  ASSERT_EQ(driver("-r ref.fa -i sim.bam -t 2 --algo AlignmentStat as.txt --algo InsertSizeMetricAlgo is.txt").status, 0);
  picard("CollectAlignmentSummaryMetrics I=sim.bam O=p_as.txt R=ref.fa");
  EXPECT_EQ(judge("AlignmentStat", "as.txt", "p_as.txt"), "");
  picard("CollectInsertSizeMetrics I=sim.bam O=p_is.txt H=p_is.pdf");
  EXPECT_EQ(judge("InsertSize", "is.txt", "p_is.txt"), "");
  // samtools stats as a second judge of the pair counts and read length.
  const std::string stats = testutil::run_output("samtools stats -F 0x900 " + dir.file("sim.bam") + " | grep ^SN");
  auto sn = [&](const std::string& key) {
    size_t p = stats.find(key + ":\t");
    return p == std::string::npos ? std::string("?") : stats.substr(p + key.size() + 2, stats.find('\t', p + key.size() + 2) - p - key.size() - 2);
  };
  const std::string as = read("as.txt");
  const size_t pairRow = as.find("\nPAIR\t");
  ASSERT_NE(pairRow, std::string::npos);
  EXPECT_EQ(as.substr(pairRow + 6, as.find('\t', pairRow + 6) - pairRow - 6), sn("raw total sequences"));
}

TEST_F(Metrics, PicardJudgesGCBias) {
  // Picard leaves out secondary, supplementary and QC-failed records; the
  // Part counts every read it is handed, so both read the same records.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools view -b -F 0xB00 -o pf.bam sim.bam && samtools index pf.bam"), 0);
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && ln -sf " + data + "/ref.dict ref.dict"), 0);
  struct Case {
    std::string ours, peer;
  };
  const Case cases[] = {
      {"", ""},
      {"--accum_level SAMPLE,LIBRARY,READ_GROUP --also_ignore_duplicates",
       "LEVEL=ALL_READS LEVEL=SAMPLE LEVEL=LIBRARY LEVEL=READ_GROUP ALSO_IGNORE_DUPLICATES=true"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(driver("-r ref.fa -i pf.bam -t 2 --algo GCBias --summary gcs.txt " + c.ours + " gc.txt").status, 0);
    picard("CollectGcBiasMetrics I=pf.bam O=p_gc.txt S=p_gcs.txt CHART=p_gc.pdf R=ref.fa MINIMUM_GENOME_FRACTION=0 " +
           c.peer);
    EXPECT_EQ(judge("GCBias", "gc.txt", "p_gc.txt gcs.txt p_gcs.txt"), "") << c.ours;
  }
}

TEST_F(Metrics, GCBiasNamesAreWritten) {
  // A 3000-character sample name prints whole in both files.
  const std::string sm(3000, 'S');
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools view -h single.bam | sed 's/SM:s2/SM:" + sm +
                          "/' | samtools view -b -o long.bam - && samtools index long.bam"),
            0);
  ASSERT_EQ(driver("-r ref.fa -i long.bam --algo GCBias --accum_level SAMPLE --summary gcs.txt gc.txt").status, 0);
  EXPECT_NE(read("gc.txt").find("\nSample\tALL\t50\t"), std::string::npos);
  EXPECT_NE(read("gc.txt").find("\t" + sm + "\t\t\n"), std::string::npos);
  EXPECT_NE(read("gcs.txt").find("\t" + sm + "\t\t\n"), std::string::npos);
  // Missing --summary, bad options.
  Outcome o = driver("-r ref.fa -i long.bam --algo GCBias gc2.txt");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("GCBias: missing option --summary"), std::string::npos) << o.err;
  o = driver("-r ref.fa -i long.bam --algo GCBias --summary s.txt --bad gc2.txt");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("GCBias: invalid option ?"), std::string::npos) << o.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("gc2.txt")));
  EXPECT_FALSE(testutil::file_exists(dir.file("s.txt")));
}

TEST_F(Metrics, SingleEndRunHasOneUnpairedRow) {
  ASSERT_EQ(driver("-r ref.fa -i single.bam --algo AlignmentStat as.txt --algo BaseDistributionByCycle bd.txt").status, 0);
  const std::string as = body("as.txt");
  EXPECT_EQ(as.find("CATEGORY\tTOTAL_READS\t"), 0u);
  EXPECT_NE(as.find("\nUNPAIRED\t"), std::string::npos);
  EXPECT_EQ(as.find("PAIR\t"), std::string::npos);
  EXPECT_EQ(body("bd.txt").find("\n2\t"), std::string::npos);
}

TEST_F(Metrics, ConstructionErrors) {
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"-r ref.fa -i sim.bam --algo AlignmentStat --bogus x o.txt", "AlignmentStat: invalid option ?"},
      {"-r ref.fa -i sim.bam --algo MeanQualityByCycle --bogus o.txt", "MeanQualityByCycle: unknown option"},
      {"-r ref.fa -i sim.bam --algo QualityYield", "QualityYield: missing output file"},
      {"-r ref.fa -i sim.bam --algo QualDistribution o.txt p.txt", "QualDistribution: extra argument after output"},
      {"-i sim.bam --algo QualityYield o.txt", "Error: QualityYield: Missing reference"},
      {"-r ref.fa --algo QualityYield o.txt", "Error: QualityYield: Missing bam input"},
      {"-r ref.fa -i sim.bam --algo QualityYield --include_secondary True o.txt",
       "QualityYield: set true or false for argument include_secondary"},
      {"-r ref.fa -i sim.bam --algo BaseDistributionByCycle --pf_reads_only yes o.txt",
       "BaseDistributionByCycle: set true or false for argument pf_reads_only"},
      {"-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --min_read_ratio 0.6 o.txt",
       "Error: InsertSizeMetricAlgo: min_read_ratio value 0.6 is out of range [0.000000, 0.500000]."},
      {"-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --hist_width -1 o.txt",
       "Error: InsertSizeMetricAlgo: hist_width value -1 is not an integer >= 0."},
      {"-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --hist_width 3000000000 o.txt",
       "Error: InsertSizeMetricAlgo: hist_width value 3000000000 is not an integer >= 0."},
      {"-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --deviation x o.txt",
       "Error: InsertSizeMetricAlgo: Invalid deviation value x."},
      {"-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --deviation -1 o.txt",
       "Error: InsertSizeMetricAlgo: deviation value -1 is not a double >= 0.000000."},
      {"-r ref.fa -i sim.bam --algo QualityYield missing/o.txt", "cannot open file missing/o.txt, No such file or directory"},
  };
  for (const Case& c : cases) {
    Outcome o = driver(c.args + " --algo QualityYield other.txt");
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("o.txt")));
    EXPECT_FALSE(testutil::file_exists(dir.file("other.txt")));
  }
  Outcome none = driver("--algo QualityYield o.txt");
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("Error: QualityYield: Missing reference and bam input"), std::string::npos) << none.err;
  // hist_width 0x20 is 32: the histogram ends at 32.
  ASSERT_EQ(driver("-r ref.fa -i sim.bam --algo InsertSizeMetricAlgo --hist_width 0x20 --se_tag '' o.txt").status, 0);
  EXPECT_EQ(body("o.txt").find("\n33\t"), std::string::npos);
  for (const std::string& f : testutil::list_dir(dir.path())) EXPECT_NE(f[0], '.') << "left behind: " << f;
}

TEST_F(Metrics, HelpShardAndFailingOutputs) {
  Outcome list = driver("--help algo");
  for (const auto& m : kSeven) EXPECT_NE(list.err.find(m[0]), std::string::npos) << m[0];
  Outcome h = driver("--help algo InsertSizeMetricAlgo MeanQualityByCycle AlignmentStat");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.err.find("Usage for InsertSizeMetricAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] "
                       "\\\n\t\t  --algo InsertSizeMetricAlgo is_metrics\n\n"),
            std::string::npos)
      << h.err;
  EXPECT_NE(h.err.find("Usage for MeanQualityByCycle:\n  driver -i input.bam -r reference.fasta [driver_options] "
                       "\\\n         --algo MeanQualityByCycle mq_metrics.txt\n\nOptions for MeanQualityByCycle:\n"),
            std::string::npos)
      << h.err;
  EXPECT_NE(h.err.find("--algo AlignmentStat [algo_options] aln_metrics.txt\n\nOptions for AlignmentStat:\n"
                       "      --adapter_seq"),
            std::string::npos)
      << h.err;

  Outcome s = driver("-r ref.fa -i sim.bam --shard chr1:1-1000 --algo QualityYield o.txt");
  EXPECT_NE(s.status, 0);
  EXPECT_NE(s.err.find("Algo QualityYield does not support sharded traversal mode"), std::string::npos) << s.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("o.txt")));

  Outcome full = driver("-r ref.fa -i sim.bam --algo QualityYield /dev/full");
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.err.find("Error: QualityYield: Failed to close file /dev/full: No space left on device"),
            std::string::npos)
      << full.err;

  // A reference cut short after its index was made.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && head -c 150000 ref.fa > short.fa && cp ref.fa.fai short.fa.fai && "
                          "cp " + data + "/ref.dict short.dict 2>/dev/null; true"),
            0);
  Outcome cut = driver("-r short.fa -i sim.bam --algo AlignmentStat o.txt");
  EXPECT_NE(cut.status, 0);
  EXPECT_NE(cut.err.find("cannot fetch ref in contig chr1"), std::string::npos) << cut.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("o.txt")));
}

TEST_F(Metrics, ReadsWithoutQualities) {
  // QUAL '*' on every record.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools view -h single.bam | head -400 | "
                          "awk 'BEGIN{OFS=\"\\t\"} /^@/{print;next} {$11=\"*\"; print}' | samtools view -b -o noq.bam - && "
                          "samtools index noq.bam"),
            0);
  ASSERT_EQ(driver("-r ref.fa -i noq.bam --algo QualDistribution qd.txt --algo QualityYield qy.txt "
                   "--algo MeanQualityByCycle mq.txt --algo AlignmentStat as.txt")
                .status,
            0);
  EXPECT_EQ(body("qd.txt"), "QUALITY\tCOUNT_OF_Q\n\n\n\n");
  // Every base counts as Q20 and Q30 with 255 in the yield.
  const std::string row = body("qy.txt").substr(body("qy.txt").find('\n') + 1);
  std::vector<long> v;
  for (size_t p = 0; p < row.size() && row[p] != '\n';) {
    v.push_back(std::stol(row.substr(p)));
    p = row.find_first_of("\t\n", p);
    if (row[p] == '\t') ++p;
  }
  ASSERT_EQ(v.size(), 11u);
  EXPECT_EQ(v[5], v[3]);
  EXPECT_EQ(v[7], v[3]);
  EXPECT_EQ(v[9], v[3] * 255 / 20);
}

}  // namespace
