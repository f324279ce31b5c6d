// LocusCollector + Dedup end to end on seeded read pairs with injected PCR
// and optical duplicates, judged by picard-tools MarkDuplicates (duplicate
// set, counts, metrics), samtools (validity, record counts, fixmate) and
// mdb_dump (LMDB name sets); thread counts, steps and shards give the same
// result; the constructor errors end with their message and a non-zero
// status.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dedup_sim.h"
#include "driver_test_util.h"
#include "support/beyond_contig_set.h"
#include "support/test_util.h"

using dedupsim::quote;
using drivertest::runDriver;
using testutil::run;
using testutil::run_output;

namespace {

std::set<std::string> dupRecords(const std::string& bam) {
  std::istringstream in(run_output("samtools view -f 0x400 -F 0x900 " + quote(bam) + " | cut -f1,2"));
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// The metrics row of the only library: column name -> value text.
std::map<std::string, std::string> metricsRow(const std::string& path) {
  std::istringstream in(testutil::read_file(path));
  std::vector<std::string> cols;
  std::map<std::string, std::string> row;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      if (!cols.empty()) break;
      continue;
    }
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    if (cols.empty()) {
      cols = f;
      continue;
    }
    for (size_t i = 0; i < f.size() && i < cols.size(); ++i) row[cols[i]] = f[i];
    break;
  }
  return row;
}

class DedupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir();
    data = new dedupsim::Data(dir->path());
    ASSERT_EQ(data->status, 0);
    auto o = runDriver(dir->path(), "-i in.bam --algo LocusCollector --fun score_info score.txt.gz");
    collectorOk = o.status == 0;
    if (!collectorOk) fprintf(stderr, "%s", o.err.c_str());
  }
  static void TearDownTestSuite() {
    delete data;
    delete dir;
  }
  static std::string path(const std::string& f) { return dir->file(f); }
  static drivertest::Outcome dedup(const std::string& args) { return runDriver(dir->path(), args); }

  static testutil::TempDir* dir;
  static dedupsim::Data* data;
  static bool collectorOk;
};

testutil::TempDir* DedupTest::dir = nullptr;
dedupsim::Data* DedupTest::data = nullptr;
bool DedupTest::collectorOk = false;

TEST_F(DedupTest, MatchesPicardMarkDuplicates) {
  // Every test runs in a process of its own: only this one pays for Picard.
  ASSERT_EQ(run("cd " + quote(dir->path()) +
                " && PicardCommandLine MarkDuplicates I=in.bam O=picard.bam M=picard.txt "
                "VALIDATION_STRINGENCY=SILENT >picard.log 2>&1"),
            0)
      << testutil::read_file(path("picard.log"));
  ASSERT_TRUE(collectorOk);
  auto o = dedup("-t 1 -r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz --metrics m1.txt out1.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(run("samtools quickcheck " + quote(path("out1.bam"))), 0);
  EXPECT_TRUE(testutil::file_exists(path("out1.bam.bai")));
  EXPECT_EQ(run_output("samtools view -c " + quote(path("out1.bam"))),
            run_output("samtools view -c " + quote(path("in.bam"))));
  const std::set<std::string> ours = dupRecords(path("out1.bam")), theirs = dupRecords(path("picard.bam"));
  EXPECT_GT(theirs.size(), 500u);
  EXPECT_EQ(ours, theirs);

  auto mine = metricsRow(path("m1.txt")), pic = metricsRow(path("picard.txt"));
  ASSERT_FALSE(pic.empty());
  for (const char* col : {"LIBRARY", "UNPAIRED_READS_EXAMINED", "READ_PAIRS_EXAMINED", "SECONDARY_OR_SUPPLEMENTARY_RDS",
                          "UNMAPPED_READS", "UNPAIRED_READ_DUPLICATES", "READ_PAIR_DUPLICATES",
                          "READ_PAIR_OPTICAL_DUPLICATES"})
    EXPECT_EQ(mine[col], pic[col]) << col;
  EXPECT_NEAR(std::stod(mine["PERCENT_DUPLICATION"]), std::stod(pic["PERCENT_DUPLICATION"]), 1e-6);
  // Picard truncates the estimate, we round it to the nearest integer.
  EXPECT_NEAR(std::stod(mine["ESTIMATED_LIBRARY_SIZE"]), std::stod(pic["ESTIMATED_LIBRARY_SIZE"]), 1.0);
  EXPECT_GT(std::stol(mine["READ_PAIR_OPTICAL_DUPLICATES"]), 50);
  const std::string m = testutil::read_file(path("m1.txt"));
  EXPECT_NE(m.find("\n#HISTOGRAM\nBIN\tVALUE\n1.0\t"), std::string::npos);
}

// Optical groups shaped as chains or stars, whose members are not all within
// the pixel distance of each other: three seeded samples, one library each,
// in one BAM (so that Picard, slow to start, runs once).
TEST(DedupOpticalShapes, AgreesWithPicardOverSeededSamples) {
  testutil::TempDir dir;
  const unsigned seeds[] = {101, 202, 303};
  std::string inputs;
  for (unsigned seed : seeds) {
    dedupsim::Options o;
    o.seed = seed;
    o.fragments = 1000;
    o.pcrRate = 0.05;
    o.opticalRate = 0;
    o.opticalShapeRate = 0.3;
    o.library = "lib" + std::to_string(seed);
    o.readGroup = "rg" + std::to_string(seed);
    o.namePrefix = "M1:7:FC" + std::to_string(seed) + ":1:";
    const std::string sub = dir.file("s" + std::to_string(seed));
    ASSERT_EQ(run("mkdir " + quote(sub)), 0);
    dedupsim::Data d(sub, o);
    ASSERT_EQ(d.status, 0);
    inputs += " " + quote(sub + "/in.bam");
  }
  // The reads' bases are random: any of the samples' references serves.
  ASSERT_EQ(run("cd " + quote(dir.path()) + " && cp s101/ref.fa s101/ref.fa.fai . && samtools merge -o in.bam" + inputs +
                " && samtools index in.bam && PicardCommandLine MarkDuplicates I=in.bam O=picard.bam M=picard.txt "
                "VALIDATION_STRINGENCY=SILENT >picard.log 2>&1"),
            0)
      << testutil::read_file(dir.file("picard.log"));
  auto c = runDriver(dir.path(), "-i in.bam --algo LocusCollector --fun score_info score.txt.gz");
  ASSERT_EQ(c.status, 0) << c.err;
  auto o = runDriver(dir.path(), "-t 4 -r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz --metrics m.txt out.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  // LIBRARY -> (READ_PAIR_DUPLICATES, READ_PAIR_OPTICAL_DUPLICATES).
  auto table = [&](const std::string& f) {
    std::istringstream in(run_output("grep -A3 '^LIBRARY' " + quote(dir.file(f)) + " | cut -f1,7,8 | tail -n +2"));
    std::map<std::string, std::pair<long, long>> t;
    std::string lib;
    long dup, optical;
    while (in >> lib >> dup >> optical) t[lib] = {dup, optical};
    return t;
  };
  const auto ours = table("m.txt"), theirs = table("picard.txt");
  ASSERT_EQ(ours.size(), 3u);
  ASSERT_EQ(theirs.size(), 3u);
  long sumOurs = 0, sumTheirs = 0;
  for (const auto& [lib, v] : theirs) {
    ASSERT_TRUE(ours.count(lib)) << lib;
    // The same duplicate sets: the optical counts are compared on equal ground.
    EXPECT_EQ(ours.at(lib).first, v.first) << lib;
    EXPECT_GT(v.second, 300) << lib;
    sumOurs += ours.at(lib).second;
    sumTheirs += v.second;
  }
  // Tolerance: 1% of the summed count (about 2700 here). The installed Picard
  // also counts the points of a duplicate set minus their linked components,
  // so the sums agree exactly on these seeds; room is left for cases on the
  // pixel-distance boundary. A count that depends on the order of the
  // comparisons (marking a read only when it is close to an earlier one)
  // comes out about 4% lower on these shapes in x order and about 10% lower
  // in arbitrary order, and a labelling that never merges linked labels about
  // 4% lower (model runs of this simulation's geometry), so each of those
  // faults falls outside the tolerance.
  EXPECT_LE(std::abs(sumOurs - sumTheirs), sumTheirs / 100) << "ours " << sumOurs << ", Picard " << sumTheirs;
}

TEST_F(DedupTest, ThreadsStepsAndRemoval) {
  ASSERT_TRUE(collectorOk);
  auto a = dedup("-t 1 -r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz --metrics t1.txt t1.bam");
  auto b = dedup("-t 8 -r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz --metrics t8.txt t8.bam");
  auto c = dedup("-t 3 -r ref.fa -i in.bam --traverse_param 5000/700 --algo Dedup --score_info score.txt.gz "
                 "--metrics ts.txt ts.bam");
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string ra = run_output("samtools view " + quote(path("t1.bam")));
  EXPECT_EQ(ra, run_output("samtools view " + quote(path("t8.bam"))));
  EXPECT_EQ(ra, run_output("samtools view " + quote(path("ts.bam"))));
  EXPECT_EQ(metricsRow(path("t1.txt")), metricsRow(path("t8.txt")));
  EXPECT_EQ(metricsRow(path("t1.txt")), metricsRow(path("ts.txt")));

  // The collector's output does not depend on the thread count either.
  auto s8 = dedup("-t 8 -i in.bam --algo LocusCollector --fun score_info s8.txt.gz");
  ASSERT_EQ(s8.status, 0) << s8.err;
  auto body = [&](const std::string& f) { return run_output("zcat " + quote(path(f)) + " | grep -v '^##Pel'"); };
  EXPECT_EQ(body("score.txt.gz"), body("s8.txt.gz"));

  auto r = dedup("-t 4 -r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz --rmdup rm.bam");
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly the marked records are gone.
  EXPECT_EQ(run_output("samtools view -F 0x400 " + quote(path("t1.bam"))),
            run_output("samtools view " + quote(path("rm.bam"))));
}

TEST_F(DedupTest, ShardedRunsMergeToTheWholeTable) {
  ASSERT_TRUE(collectorOk);
  const char* shards[] = {"--shard c1:1-70000", "--shard c1:70001-150000 --shard c2:1-20000",
                          "--shard c2:20001-50000", "--shard NO_COOR"};
  std::string parts;
  for (int i = 0; i < 4; ++i) {
    const std::string p = "part" + std::to_string(i) + ".txt";
    auto o = dedup("-r ref.fa -i in.bam " + std::string(shards[i]) +
                   " --algo Dedup --score_info score.txt.gz --metrics " + p + " part" + std::to_string(i) + ".bam");
    ASSERT_EQ(o.status, 0) << o.err;
    parts += " " + p;
  }
  EXPECT_NE(testutil::read_file(path("part0.txt")).find("#LIBRARY lib1\n"), std::string::npos);
  auto whole = dedup("-r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz --metrics whole.txt whole.bam");
  ASSERT_EQ(whole.status, 0) << whole.err;
  auto merged = dedup("--algo Dedup --merge merged.txt" + parts);
  ASSERT_EQ(merged.status, 0) << merged.err;
  auto tail = [&](const std::string& f) {
    std::string s = testutil::read_file(path(f));
    return s.substr(s.find('\n') + 1);
  };
  EXPECT_EQ(tail("merged.txt"), tail("whole.txt"));
  // Any order gives the same sums; a part twice (by name or through a
  // link) and the finished metrics file are refused.
  drivertest::expectMergeTable(dedup, dir->path(), "--algo Dedup --merge",
                               {"part0.txt", "part1.txt", "part2.txt", "part3.txt"}, {"whole.txt"}, tail,
                               tail("whole.txt"), drivertest::MergeKind::Sums);
  // The shards' duplicates are the whole run's.
  std::set<std::string> all;
  for (int i = 0; i < 3; ++i) {
    auto d = dupRecords(path("part" + std::to_string(i) + ".bam"));
    all.insert(d.begin(), d.end());
  }
  EXPECT_EQ(all, dupRecords(path("whole.bam")));
}

TEST_F(DedupTest, DuplicateNamesOutAndIn) {
  ASSERT_TRUE(collectorOk);
  auto marked = dedup("-t 2 -r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz marked.bam");
  ASSERT_EQ(marked.status, 0) << marked.err;
  auto names = dedup("-t 2 -r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz --output_dup_read_name names.txt");
  ASSERT_EQ(names.status, 0) << names.err;
  // A database of an earlier run is replaced, not added to.
  // (mdb_load leaves a lock file of its own.)
  ASSERT_EQ(run("printf 'stale_name\\nx\\n' | mdb_load -n -T " + quote(path("names.db")) + " && rm " +
                quote(path("names.db-lock"))),
            0);
  auto db = dedup("-t 2 -r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz --output_dup_read_name names.db");
  ASSERT_EQ(db.status, 0) << db.err;
  EXPECT_FALSE(testutil::file_exists(path("names.db-lock")));
  const std::string fromText = run_output("sort -u " + quote(path("names.txt")));
  const std::string fromDb = run_output("mdb_dump -n -p " + quote(path("names.db")) +
                                        " | sed -n '/^HEADER=END/,/^DATA=END/p' | grep '^ .' | cut -c2- | sort -u");
  EXPECT_FALSE(fromText.empty());
  EXPECT_EQ(fromText, fromDb);
  const std::string expected =
      run_output("samtools view -f 0x400 " + quote(path("marked.bam")) + " | cut -f1 | sort -u");
  EXPECT_EQ(fromText, expected);

  auto back = dedup("-t 2 -r ref.fa -i in.bam --algo Dedup --dup_read_name names.txt byname.bam");
  ASSERT_EQ(back.status, 0) << back.err;
  // Marking by name also flags the unmapped mate of a duplicate pair, which
  // marking itself never flags; every mapped record agrees.
  EXPECT_EQ(run_output("samtools view -F 0x4 " + quote(path("marked.bam")) + " | cut -f1-4"),
            run_output("samtools view -F 0x4 " + quote(path("byname.bam")) + " | cut -f1-4"));
  EXPECT_EQ(run_output("samtools view -c " + quote(path("marked.bam"))),
            run_output("samtools view -c " + quote(path("byname.bam"))));
}

// The name list is one file at any thread count and step size: each name
// once, at its first duplicate record in genome order (the marked BAM's
// order).
TEST_F(DedupTest, DuplicateNameListOncePerNameAtAnyThreadCount) {
  ASSERT_TRUE(collectorOk);
  auto marked = dedup("-t 2 -r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz order.bam");
  ASSERT_EQ(marked.status, 0) << marked.err;
  const std::string expected =
      run_output("samtools view -f 0x400 " + quote(path("order.bam")) + " | cut -f1 | awk '!seen[$1]++'");
  ASSERT_FALSE(expected.empty());
  const char* runs[] = {"-t 1", "-t 3", "-t 8", "-t 3 --traverse_param 5000/700"};
  for (const char* t : runs) {
    auto o = dedup(std::string(t) + " -r ref.fa -i in.bam --algo Dedup --score_info score.txt.gz "
                                    "--output_dup_read_name names_t.txt");
    ASSERT_EQ(o.status, 0) << t << "\n" << o.err;
    EXPECT_EQ(testutil::read_file(path("names_t.txt")), expected) << t;
  }
}

// Dedup beside other algorithms of one run: one line says that they see the
// reads unmarked; Dedup alone, or pass 1 beside others, says nothing.
TEST_F(DedupTest, OtherAlgorithmsOfTheRunSeeUnmarkedReads) {
  ASSERT_TRUE(collectorOk);
  const std::string warning =
      "Warning: Dedup marks duplicates only in its own output; WgsMetricsAlgo, MeanQualityByCycle in the same "
      "run see the reads unmarked (run them on its output in a later run)\n";
  const struct {
    const char* args;
    bool warned;
  } cases[] = {
      {"--algo Dedup --score_info score.txt.gz w1.bam --algo WgsMetricsAlgo w1.txt --algo MeanQualityByCycle q1.txt",
       true},
      {"--algo Dedup --score_info score.txt.gz --rmdup w2.bam --algo WgsMetricsAlgo w2.txt --algo "
       "MeanQualityByCycle q2.txt",
       true},
      {"--algo Dedup --score_info score.txt.gz w3.bam", false},
      {"--algo Dedup --fun score_info w4.txt.gz --algo WgsMetricsAlgo w4.txt", false},
  };
  for (const auto& c : cases) {
    auto o = dedup(std::string("-t 2 -r ref.fa -i in.bam ") + c.args);
    ASSERT_EQ(o.status, 0) << c.args << "\n" << o.err;
    const size_t at = o.err.find("Warning: Dedup");
    if (!c.warned) {
      EXPECT_EQ(at, std::string::npos) << c.args << "\n" << o.err;
      continue;
    }
    EXPECT_NE(o.err.find(warning), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_EQ(o.err.find("Warning: Dedup", at + 1), std::string::npos) << c.args;
  }
}

// A run that fails after the name database was filled leaves neither it nor
// a lock or temporary file, and an older database of that name untouched.
TEST_F(DedupTest, FailedRunLeavesNoNameDatabase) {
  ASSERT_TRUE(collectorOk);
  // Score info cut short: the run fails while it reads the records.
  const std::string whole = testutil::read_file(path("score.txt.gz"));
  testutil::write_file(path("cut.txt.gz"), whole.substr(0, whole.size() / 2));
  ASSERT_EQ(run("printf 'old_name\\nx\\n' | mdb_load -n -T " + quote(path("old.db")) + " && rm " +
                quote(path("old.db-lock"))),
            0);
  const std::string before = testutil::read_file(path("old.db"));
  const struct {
    const char* args;
    const char* db;
  } cases[] = {
      // The metrics file cannot be created: the run fails at its very end.
      {"--score_info score.txt.gz --metrics no/such/dir/m.txt --output_dup_read_name", "fail.db"},
      {"--score_info cut.txt.gz --output_dup_read_name", "fail2.db"},
      {"--score_info score.txt.gz --metrics no/such/dir/m.txt --output_dup_read_name", "old.db"},
  };
  for (const auto& c : cases) {
    auto o = dedup(std::string("-t 2 -r ref.fa -i in.bam --algo Dedup ") + c.args + " " + c.db);
    EXPECT_NE(o.status, 0) << c.args;
    for (const std::string& f : testutil::list_dir(dir->path())) {
      if (f == "old.db") continue;
      EXPECT_EQ(f.find(c.db), std::string::npos) << f << " after " << c.args;
    }
  }
  EXPECT_FALSE(testutil::file_exists(path("fail.db")));
  EXPECT_FALSE(testutil::file_exists(path("fail2.db")));
  EXPECT_EQ(testutil::read_file(path("old.db")), before);
}

TEST_F(DedupTest, ScoreInfoThroughDedup) {
  ASSERT_TRUE(collectorOk);
  auto o = dedup("-i in.bam --algo Dedup --fun score_info viadedup.txt.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  auto body = [&](const std::string& f) {
    return run_output("zcat " + quote(path(f)) + " | grep -v '^##PelmorixCommandLine'");
  };
  EXPECT_EQ(body("score.txt.gz"), body("viadedup.txt.gz"));
  EXPECT_NE(run_output("zcat " + quote(path("viadedup.txt.gz")) + " | head -3").find("##PelmorixCommandLine.Dedup=<ID=Dedup,Version=\"pelmorix-vuridera-202503.02\",CommandLine="),
            std::string::npos);
}

TEST_F(DedupTest, MateFixingMatchesSamtoolsFixmate) {
  // Break mate-reverse bits, mate-unmapped bits of pairs with an unmapped
  // mate, and template lengths.
  ASSERT_EQ(run("cd " + quote(dir->path()) +
                " && samtools view -h in.bam | awk 'BEGIN{OFS=\"\\t\";srand(11)} /^@/{print;next} "
                "{f=$2; if(rand()<0.1){ if(int(f/32)%2) f-=32; else f+=32 } "
                "if(int(f/8)%2 && !(int(f/4)%2) && rand()<0.5) f-=8; "
                "if(rand()<0.3) $9=int(rand()*1000)-500; $2=f; print}' | samtools view -b -o broken.bam - "
                "&& samtools index broken.bam"),
            0);
  auto c = dedup("-i broken.bam --algo LocusCollector --fun fixmate fm.txt.gz");
  ASSERT_EQ(c.status, 0) << c.err;
  auto o = dedup("-r ref.fa -i broken.bam --algo Dedup --fun fixmate --fixisize --score_info fm.txt.gz fixed.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(run("cd " + quote(dir->path()) +
                " && samtools sort -n -o - broken.bam | samtools fixmate - - | samtools sort -o sfix.bam -"),
            0);
  auto fields = [&](const std::string& f) {
    std::map<std::string, std::string> m;  // name + flag -> tlen
    std::istringstream in(run_output("samtools view " + quote(path(f)) + " | cut -f1,2,4,6,8,9"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      std::string name, flag, pos, cig, mpos, tlen;
      ls >> name >> flag >> pos >> cig >> mpos >> tlen;
      m[name + " " + std::to_string(std::stoi(flag) & 0xC0)] = flag + " " + pos + " " + mpos + " " + tlen;
    }
    return m;
  };
  auto ours = fields("fixed.bam"), theirs = fields("sfix.bam"), before = fields("broken.bam");
  ASSERT_EQ(ours.size(), theirs.size());
  int compared = 0, flagChanges = 0, tlenChanges = 0;
  for (const auto& [key, v] : theirs) {
    std::istringstream a(ours[key]), b(v), w(before[key]);
    int fa, fb, fw;
    long pa, pb, ma, mb, ta, tb, tw, x;
    a >> fa >> pa >> ma >> ta;
    b >> fb >> pb >> mb >> tb;
    w >> fw >> x >> x >> tw;
    EXPECT_EQ(fa & 0x28, fb & 0x28) << key;
    flagChanges += ((fa ^ fw) & 0x8 ? 1 : 0) + ((fa ^ fw) & 0x20 ? 1 : 0);
    if (ta != tw) ++tlenChanges;
    // TLEN of non-dovetailed FR pairs: forward read starting first.
    const bool fr = !(fa & 0x4) && !(fa & 0x8) && ((fa & 0x10) != 0) != ((fa & 0x20) != 0);
    if (fr) {
      const bool forwardFirst = (fa & 0x10) ? ma < pa : pa < ma;
      if (forwardFirst) {
        EXPECT_EQ(ta, tb) << key;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1000);
  // The end report counts every changed field.
  auto count = [&](const char* what) {
    size_t at = o.err.find(std::string("\n") + what + " ");
    return at == std::string::npos ? 0L : std::stol(o.err.substr(at + strlen(what) + 2));
  };
  EXPECT_EQ(count("u_errors") + count("r_errors"), flagChanges);
  EXPECT_EQ(count("isize_errors"), tlenChanges);
  EXPECT_GT(count("r_errors"), 0);
  EXPECT_GT(count("u_errors"), 0);

  // Fixing while marking gives the same mate fields.
  auto c2 = dedup("-i broken.bam --algo LocusCollector --fixmate fm2.txt.gz");
  ASSERT_EQ(c2.status, 0) << c2.err;
  auto o2 = dedup("-r ref.fa -i broken.bam --algo Dedup --fixmate --fixisize --score_info fm2.txt.gz fixed2.bam");
  ASSERT_EQ(o2.status, 0) << o2.err;
  EXPECT_EQ(run_output("samtools view " + quote(path("fixed.bam")) + " | cut -f1,2,9 | sed 's/\\t1[0-9][0-9][0-9]\\t/\\t/'"),
            run_output("samtools view " + quote(path("fixed2.bam")) + " | awk 'BEGIN{OFS=\"\\t\"}{if(int($2/1024)%2)$2-=1024; print $1,$2,$9}'"));
}

TEST_F(DedupTest, ConstructorErrors) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"-i in.bam --algo Dedup --score_info score.txt.gz", "Dedup: missing output file"},
      {"-i in.bam --algo Dedup --score_info score.txt.gz a.bam b.bam", "Dedup: extra argument after output"},
      {"-i in.bam --algo Dedup out.bam", "Dedup: missing score_info file"},
      {"-i in.bam --algo Dedup --fun other --score_info score.txt.gz out.bam", "Dedup: unknown function other"},
      {"-i in.bam --algo Dedup --score_info score.txt.gz --rna --step_size 5 out.bam",
       "Dedup: invalid pass1 only options: --rna --step_size"},
      {"-i in.bam --algo Dedup --score_info score.txt.gz --umi_tag RX out.bam", "Dedup: unknown option umi_tag"},
      {"-i in.bam --algo Dedup --merge --score_info score.txt.gz out.txt p.txt",
       "Dedup: --merge must not have input reference or bam files"},
      {"--algo Dedup --merge out.txt", "Dedup: no partial files for merge"},
      {"-i in.bam --algo Dedup --fun fixmate --output_dup_read_name --score_info score.txt.gz n.txt",
       "Dedup: --output_dup_read_name requires --fun dedup"},
      {"-i in.bam --algo Dedup --dup_read_name x.txt --output_dup_read_name n.txt",
       "Dedup: --output_dup_read_name requires --fun dedup"},
      {"-i in.bam --interval c1:1-100 --algo Dedup --score_info score.txt.gz out.bam", "Dedup: interval not supported."},
      {"-i in.bam --algo LocusCollector", "LocusCollector: missing output file"},
      {"-i in.bam --algo LocusCollector --fun x s.txt", "LocusCollector: unknown function x"},
      {"-i in.bam --algo LocusCollector --umi_ecc_mode 1 s.txt",
       "LocusCollector: any --umi_xxx option needs to be accompanied by --umi_tag"},
      {"-i in.bam --algo LocusCollector --umi_err_model_mode 3 s.txt",
       "LocusCollector: any --umi_xxx option needs to be accompanied by --umi_tag"},
      {"-i in.bam --shard c1:1-1000 --algo LocusCollector --consensus --umi_tag RX s.txt",
       "LocusCollector: consensus mode is not supported in sharded mode yet"},
      {"-i in.bam --algo LocusCollector --consensus --umi_tag RX --umi_repeat_model rep.txt s.txt",
       "LocusCollector: Missing reference for repeat model"},
  };
  for (const Case& c : cases) {
    auto o = dedup(c.args);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
  }
  // A score-info header with consensus models: a reference is required;
  // nothing is left under the output name.
  struct HeaderCase {
    const char* line;
    const char* args;
    std::vector<const char*> messages;
  };
  const HeaderCase headerCases[] = {
      {"##consensus_mod_1=abc", "-i in.bam", {"Dedup is in consensus mode (reference required)\n", "Dedup: Missing reference"}},
      {"##consensus_mod_1=abc", "-r ref.fa -i in.bam --algo Dedup --output_dup_read_name",
       {"Dedup: dup by read name and consensus mode are exclusive\n"}},
      // A model that does not load.
      {"##consensus_mod_1=abc", "-r ref.fa -i in.bam", {"Failed to load model file "}},
  };
  for (const HeaderCase& c : headerCases) {
    testutil::write_file(path("umi.txt"), std::string("##fileformat=VCFv4.2\n") + c.line +
                                              "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    ASSERT_EQ(run("cd " + quote(dir->path()) + " && rm -f umi.txt.gz* umi_out.bam && bgzip -f umi.txt && tabix -f -p vcf umi.txt.gz"), 0);
    std::string args = c.args;
    if (args.find("--algo") == std::string::npos) args += " --algo Dedup";
    auto o = dedup(args + " --score_info umi.txt.gz umi_out.bam");
    EXPECT_NE(o.status, 0) << c.args;
    for (const char* m : c.messages) EXPECT_NE(o.err.find(m), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_NE(run("test -e " + quote(path("umi_out.bam"))), 0) << c.args;
    EXPECT_EQ(run_output("ls " + quote(dir->path()) + " | grep -c pelmorix_dedup || true"), "0\n") << c.args;
  }
}

// Records placed at or past their contig's end (pairs wholly past it, pairs
// straddling it with near or far mates, a mate on another contig, single
// reads, each with a copy). A read that runs past its contig's end is never a
// candidate, in either pass: every record is written once, those past the
// end as they came, and every other record is marked (or removed) as in a
// run without them, at any thread count and shard size.
TEST(DedupBeyondContigEnd, EveryRecordWrittenTheRestMarkedAsWithoutThem) {
  testutil::TempDir dir;
  ASSERT_TRUE(beyondset::make(dir.path()));
  const std::map<std::string, int> all = beyondset::records(quote(dir.file("in.bam")));
  const std::set<std::string> past = beyondset::listed(dir.file("past.txt"));
  ASSERT_EQ(all.size(), 64u);
  ASSERT_EQ(past.size(), 15u);
  struct Mode {
    const char* name;
    std::string first, second;
    bool fixing;  // mate fixing pairs the reads past the end too: only each record once is checked
  };
  const std::vector<Mode> modes = {
      {"plain", "--algo LocusCollector --fun score_info", "--algo Dedup", false},
      {"first pass by Dedup", "--algo Dedup --fun score_info", "--algo Dedup", false},
      {"rmdup", "--algo LocusCollector", "--algo Dedup --rmdup", false},
      {"rna", "--algo LocusCollector --rna", "--algo Dedup", false},
      {"umi", "--algo LocusCollector --umi_tag RX", "--algo Dedup", false},
      {"umi rmdup", "--algo LocusCollector --umi_tag RX", "--algo Dedup --rmdup", false},
      {"marking with mate fixing", "--algo LocusCollector --fixmate", "--algo Dedup --fixmate", true},
      {"mate fixing", "--algo LocusCollector --fun fixmate", "--algo Dedup --fun fixmate", true},
  };
  for (const Mode& m : modes) {
    for (const char* threads : {"-t 1", "-t 3 --traverse_param 300/20"}) {
      SCOPED_TRACE(std::string(m.name) + " " + threads);
      std::map<std::string, int> got[2];
      for (int k = 0; k < 2; ++k) {
        const std::string in = k == 0 ? "in.bam" : "inside.bam", out = k == 0 ? "out.bam" : "ref.bam";
        auto c = runDriver(dir.path(), std::string(threads) + " -i " + in + " " + m.first + " s.txt.gz");
        ASSERT_EQ(c.status, 0) << c.err;
        auto o = runDriver(dir.path(), std::string(threads) + " -r ref.fa -i " + in + " " + m.second +
                                           " --score_info s.txt.gz --metrics m.txt " + out);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(run("samtools quickcheck " + quote(dir.file(out))), 0);
        got[k] = beyondset::records(quote(dir.file(out)));
      }
      std::map<std::string, int> want = got[1];
      for (const std::string& k : past) want[k] = all.at(k);
      if (m.fixing) {
        std::set<std::string> keys, allKeys;
        for (const auto& [k, flag] : got[0]) {
          EXPECT_NE(flag, -1) << k;
          keys.insert(k);
        }
        for (const auto& [k, flag] : all) allKeys.insert(k);
        EXPECT_EQ(keys, allKeys);
        continue;
      }
      EXPECT_EQ(got[0], want);
      // The run without them marks the copy of the ordinary pair.
      const bool removed = m.second.find("--rmdup") != std::string::npos;
      EXPECT_EQ(got[1].count("in1_00_dup first"), removed ? 0u : 1u);
      if (!removed) { EXPECT_EQ(got[1]["in1_00_dup first"] & 0x400, 0x400); }
    }
  }
}

}  // namespace
