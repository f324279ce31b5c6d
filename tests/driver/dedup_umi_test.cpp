// LocusCollector + Dedup in UMI-tag mode on seeded UMI families
// (tests/algo/umi/umi_group_sim.py: read pairs of one orientation per
// position, 10-base UMIs in RX with 1% substitutions), judged by umi_tools
// group (the partition of the pairs), samtools (validity, order, index,
// counts) and the input itself (pass-through of each group's best pair);
// thread counts and shards give the same result.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

using drivertest::runDriver;
using testutil::run;
using testutil::run_output;

namespace {

// Callers paste the result into shell command lines. A single quote inside the string is not
// escaped, so paths passed here must not contain one.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Splits at tabs only, so spaces inside a column survive. An empty column in the middle is kept
// but one at the end is lost: "a\t\tb" gives three fields, "a\t" gives one, and an empty line
// gives none.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
  return f;
}

// A SAM line has eleven fixed columns, so the optional tags start at index 11. The five characters
// compared are a two-letter tag plus its type, as in "MI:Z:"; string and integer types are both
// accepted, so one lookup serves the tags of both tools. An absent tag and an empty value both
// come back as an empty string.
std::string tagOf(const std::vector<std::string>& f, const std::string& tag) {
  for (size_t i = 11; i < f.size(); ++i)
    if (f[i].compare(0, 5, tag + ":Z:") == 0 || f[i].compare(0, 5, tag + ":i:") == 0) return f[i].substr(5);
  return "";
}

// First-of-pair read names by the value of tag (MI or umi_tools' UG).
std::set<std::set<std::string>> partition(const std::string& bam, const std::string& tag) {
  std::map<std::string, std::set<std::string>> groups;
  // Flag 0x40 keeps the first read of a pair and 0x900 drops secondary and supplementary records,
  // so a pair is represented by one record.
  std::istringstream in(run_output("samtools view -f 0x40 -F 0x900 " + quote(bam)));
  for (std::string line; std::getline(in, line);) {
    auto f = fields(line);
    // A read without the tag lands in the group with the empty key. Missing tags therefore show up
    // as an extra group in a comparison instead of vanishing.
    groups[tagOf(f, tag)].insert(f[0]);
  }
  // The labels are dropped and only the sets of names are kept, because two tools number the same
  // groups differently: label 7 holding {a, b} in one file equals label 0 holding {a, b} in the
  // other.
  std::set<std::set<std::string>> out;
  for (auto& [k, g] : groups) out.insert(g);
  return out;
}

// The "#UMI metrics" section of a metrics file.
std::string umiSection(const std::string& path) {
  const std::string s = testutil::read_file(path);
  const size_t at = s.find("#UMI metrics");
  // The section runs to the end of the file. A missing section gives an empty string, which the
  // shard test relies on to tell that a partial file carries one.
  return at == std::string::npos ? "" : s.substr(at);
}

// "label: value" of the UMI section.
long umiValue(const std::string& section, const std::string& label) {
  // A missing label gives -1, so a test that expects 0 fails when the line is absent instead of
  // passing by accident. The 2 added to the label's length skips the colon and the space.
  const size_t at = section.find(label + ": ");
  return at == std::string::npos ? -1 : std::stol(section.substr(at + label.size() + 2));
}

// size -> groups of the section's group-size histogram.
std::map<int, long> sizeHistogram(const std::string& section) {
  std::map<int, long> h;
  const size_t at = section.find("#group size histogram:\nsize\tcounts\n");
  if (at == std::string::npos) return h;
  // 35 is the length of the two heading lines searched for above, 23 characters for the title and
  // 12 for the column names, each with its newline. It has to change together with that text.
  std::istringstream in(section.substr(at + 35));
  // The table ends at the first blank line or at the end of the file, so whatever follows in the
  // section is not parsed as sizes.
  for (std::string line; std::getline(in, line) && !line.empty();) {
    auto f = fields(line);
    h[std::stoi(f[0])] = std::stol(f[1]);
  }
  return h;
}

// The tests share one temporary directory and one simulated in.bam, built once for the suite.
// Files written by one test stay there for the next, so a name that a test expects to be absent
// must not be written by another.
class DedupUmiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir();
    const std::string sim = std::string("/usr/bin/python3 ") + PELMORIX_SOURCE_DIR +
                            "/tests/algo/umi/umi_group_sim.py " + quote(path("raw.bam")) + " 8411 60 paired 10";
    // A failed setup is only remembered here. Each test asserts ok first, so a missing simulator
    // or samtools step is reported there instead of as a confusing driver error.
    ok = run(sim) == 0;
    ok = ok && run("cd " + quote(dir->path()) +
                   " && samtools addreplacerg -r 'ID:rg1\\tSM:s1\\tLB:lib1\\tPL:ILLUMINA' -o in.bam raw.bam"
                   " && samtools index in.bam") == 0;
    std::string tool = testutil::test_python();
    // umi_tools is looked for next to the test Python: "/x/bin/python3" gives "/x/bin/umi_tools".
    // When the Python name has no slash, rfind returns npos, adding 1 wraps to 0, and the bare
    // name is left to the shell's PATH.
    umiTools = tool.substr(0, tool.rfind('/') + 1) + "umi_tools";
  }
  static void TearDownTestSuite() { delete dir; }
  // Dereferences dir, so it works only between the suite's setup and teardown.
  static std::string path(const std::string& f) { return dir->file(f); }
  static drivertest::Outcome driver(const std::string& args) { return runDriver(dir->path(), args); }
  // Both passes; the collector's UMI options come first in args.
  static void bothPasses(const std::string& umiArgs, const std::string& score, const std::string& dedupArgs) {
    // A failed assertion in here ends this helper, not the test that called it.
    auto c = driver("-i in.bam --algo LocusCollector --umi_tag RX " + umiArgs + " " + score);
    ASSERT_EQ(c.status, 0) << c.err;
    // dedupArgs must contain a bare "--algo" marking where the algorithm name and score file go
    // in; what stands before it are driver options. "-t 3 --algo --metrics m.txt x.bam" becomes
    // "-i in.bam -t 3 --algo Dedup --score_info <score> --metrics m.txt x.bam".
    auto d = driver("-i in.bam " + dedupArgs.substr(0, dedupArgs.find("--algo")) + "--algo Dedup --score_info " +
                    score + " " + dedupArgs.substr(dedupArgs.find("--algo") + 6));
    ASSERT_EQ(d.status, 0) << d.err;
    // The second pass is given no UMI option on its command line, so this message shows that it
    // picked up the mode from its inputs.
    EXPECT_NE(d.err.find("Dedup is in non-consensus mode with umi_tag\n"), std::string::npos) << d.err;
  }
  static std::string umiToolsGroup(const std::string& method, const std::string& out) {
    const std::string cmd = umiTools + " group -I " + quote(path("in.bam")) + " --paired --method " + method +
                            " --extract-umi-method tag --umi-tag RX --output-bam -S " + quote(path(out)) + " -L " +
                            quote(path(out + ".log")) + " -E " + quote(path(out + ".err"));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_EQ(run(cmd), 0) << cmd << "\n" << testutil::read_file(path(out + ".err"));
    return path(out);
  }

  // Owned by the suite: created in SetUpTestSuite, deleted with its files in TearDownTestSuite.
  static testutil::TempDir* dir;
  static bool ok;
  static std::string umiTools;
};

testutil::TempDir* DedupUmiTest::dir = nullptr;
bool DedupUmiTest::ok = false;
std::string DedupUmiTest::umiTools;

TEST_F(DedupUmiTest, ExactGroupsEqualUmiToolsUnique) {
  ASSERT_TRUE(ok) << "umi_group_sim.py needs Debian's python3-pysam";
  // With a distance of 0 no UMI is corrected to another, so a group is one position and one exact
  // UMI. That is also what the unique method of umi_tools builds, which is why the partitions must
  // be equal and not just close.
  bothPasses("--umi_ecc_dist 0", "exact.txt.gz", "--algo --metrics exact_m.txt exact.bam");
  // The options used are recorded in the score file's header, here in a different order from the
  // command line, where the tag comes first.
  EXPECT_NE(run_output("zcat " + quote(path("exact.txt.gz"))).find("##umi_options=umi_ecc_dist=0,umi_tag=RX\n"),
            std::string::npos);
  const auto ours = partition(path("exact.bam"), "MI");
  const auto theirs = partition(umiToolsGroup("unique", "unique.bam"), "UG");
  // Guards the equality below: two empty or tiny partitions would also compare equal.
  EXPECT_GT(ours.size(), 1000u);
  EXPECT_EQ(ours, theirs);
  // The group-size histogram counts the same groups.
  std::map<int, long> sizes;
  // Sizes are counted in pairs, since partition() holds one name per pair: a group of three pairs
  // adds one to sizes[3].
  for (const auto& g : theirs) sizes[static_cast<int>(g.size())]++;
  const std::string umi = umiSection(path("exact_m.txt"));
  EXPECT_EQ(sizeHistogram(umi), sizes) << umi;
}

TEST_F(DedupUmiTest, CorrectedGroupsNearUmiToolsDirectional) {
  ASSERT_TRUE(ok);
  bothPasses("", "dir.txt.gz", "--algo --metrics dir_m.txt dir.bam");
  const auto ours = partition(path("dir.bam"), "MI");
  const auto theirs = partition(umiToolsGroup("directional", "directional.bam"), "UG");
  const double diff = std::abs(static_cast<double>(ours.size()) - static_cast<double>(theirs.size()));
  // Clustering with corrections may settle some families differently in the two tools, so the
  // counts get a tolerance of 1.5%: against 2000 groups, 30 more or fewer pass.
  EXPECT_LE(diff, 0.015 * static_cast<double>(theirs.size())) << ours.size() << " groups, umi_tools " << theirs.size();
  size_t reads = 0, same = 0;
  for (const auto& g : theirs) {
    reads += g.size();
    // A group scores only when the identical set exists on our side. If one pair out of five sits
    // elsewhere, all five count as not matching, so the 98% below is a strict measure.
    if (ours.count(g)) same += g.size();
  }
  EXPECT_GE(static_cast<double>(same), 0.98 * static_cast<double>(reads)) << same << " of " << reads;
  // Corrections were made and counted.
  const std::string umi = umiSection(path("dir_m.txt"));
  // Matches the start of the first table row, so at least one group with exactly one correction
  // must have been reported.
  EXPECT_NE(umi.find("\n#group corrections\nnecc\tgroups\treads\n1\t"), std::string::npos) << umi;
}

TEST_F(DedupUmiTest, BestPairPassesOthersMarkedOrRemoved) {
  ASSERT_TRUE(ok);
  bothPasses("--umi_ecc_dist 0", "shape.txt.gz", "-t 3 --algo --metrics shape_m.txt shape.bam");
  const std::string bam = path("shape.bam");
  EXPECT_EQ(run("samtools quickcheck " + quote(bam)), 0);
  const std::string sorted = run_output("samtools view -H " + quote(bam) + " | grep -c 'SO:coordinate'");
  EXPECT_EQ(sorted, "1\n");
  ASSERT_EQ(run("samtools index " + quote(bam)), 0);
  const std::string count = run_output("samtools view -c " + quote(bam));
  // Adds the mapped and unmapped columns of idxstats over all its rows, including the one for
  // reads without a reference. The sum equals the record count only if the index accounts for the
  // whole file.
  EXPECT_EQ(run_output("samtools idxstats " + quote(bam) + " | awk '{s+=$3+$4} END {print s}'"), count);
  EXPECT_EQ(count, run_output("samtools view -c " + quote(path("in.bam"))));

  // Input records by name and flag (first/second bits).
  std::map<std::string, std::string> input;
  {
    std::istringstream in(run_output("samtools view " + quote(path("in.bam"))));
    for (std::string line; std::getline(in, line);) {
      auto f = fields(line);
      // 0xC0 keeps just the first-read and second-read bits, so the duplicate bit set by the
      // marking does not change the key: flag 99 and its marked form 1123 both give "/64", and
      // flag 147 gives "/128".
      input[f[0] + "/" + std::to_string(std::stoi(f[1]) & 0xC0)] = line;
    }
  }
  std::map<std::string, int> kept, members;
  int differing = 0, untagged = 0;
  std::istringstream in(run_output("samtools view " + quote(bam)));
  for (std::string line; std::getline(in, line);) {
    auto f = fields(line);
    const int flag = std::stoi(f[1]);
    const std::string mi = tagOf(f, "MI");
    if (mi.empty()) ++untagged;
    // Counted before marked reads are skipped, so a group whose reads are all marked still has an
    // entry and is caught by the check of kept reads below.
    members[mi]++;
    if (flag & 0x400) continue;
    kept[mi]++;
    // The pass-through record is the input record plus its group tags.
    const std::string& orig = input[f[0] + "/" + std::to_string(flag & 0xC0)];
    std::string stripped;
    for (size_t i = 0; i < f.size(); ++i) {
      // Only these two tags may be added. The other columns and tags must match in content and
      // order, and that includes the flag column.
      if (i >= 11 && (f[i].compare(0, 3, "MI:") == 0 || f[i].compare(0, 3, "XZ:") == 0)) continue;
      stripped += (stripped.empty() ? "" : "\t") + f[i];
    }
    if (stripped != orig) ++differing;
  }
  EXPECT_EQ(untagged, 0);
  EXPECT_EQ(differing, 0);
  // One pair per group passes unmarked.
  int notOnePair = 0;
  for (const auto& [mi, n] : members)
    if (kept[mi] != 2) ++notOnePair;
  EXPECT_EQ(notOnePair, 0);
  // No optical duplicates in UMI mode; the duplicate pairs are the marked.
  const std::string metrics = testutil::read_file(path("shape_m.txt"));
  const std::string dupReads = run_output("samtools view -c -f 0x400 " + quote(bam));
  {
    std::istringstream m(metrics);
    std::vector<std::string> cols, row;
    for (std::string line; std::getline(m, line);) {
      // The first line that is neither blank nor a comment holds the column names and the next one
      // the values; reading stops there, before the UMI section.
      if (line.empty() || line[0] == '#') continue;
      if (cols.empty())
        cols = fields(line);
      else {
        row = fields(line);
        break;
      }
    }
    ASSERT_EQ(cols.size(), row.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i] == "READ_PAIR_OPTICAL_DUPLICATES") { EXPECT_EQ(row[i], "0"); }
      // The metric counts pairs while samtools counts records, hence the doubling; the newline is
      // there because the command's output still carries one. A value of 7 must meet "14\n".
      if (cols[i] == "READ_PAIR_DUPLICATES") { EXPECT_EQ(std::to_string(std::stol(row[i]) * 2) + "\n", dupReads); }
    }
  }
  // The UMI section: every placed read in and out.
  const std::string umi = umiSection(path("shape_m.txt"));
  const long placed = std::stol(run_output("samtools view -c -F 0x200 " + quote(path("in.bam"))));
  EXPECT_EQ(umiValue(umi, "input reads"), placed) << umi;
  EXPECT_EQ(umiValue(umi, "output reads"), std::stol(count)) << umi;
  EXPECT_EQ(umiValue(umi, "pair overlapped groups"), 0);
  EXPECT_EQ(umiValue(umi, "pair non-overlapped groups"), static_cast<long>(members.size()));

  // One thread writes the same records; --rmdup leaves the kept pairs.
  auto one = driver("-t 1 -i in.bam --algo Dedup --score_info shape.txt.gz shape1.bam");
  ASSERT_EQ(one.status, 0) << one.err;
  // samtools view without -h prints records only, so header differences between the two runs do
  // not matter, while record order does.
  EXPECT_EQ(run_output("samtools view " + quote(path("shape1.bam"))), run_output("samtools view " + quote(bam)));
  auto rm = driver("-t 4 -i in.bam --algo Dedup --score_info shape.txt.gz --rmdup rm.bam");
  ASSERT_EQ(rm.status, 0) << rm.err;
  // Filtering the marked file must give the same records in the same order as removing duplicates
  // during the run.
  EXPECT_EQ(run_output("samtools view " + quote(path("rm.bam"))), run_output("samtools view -F 0x400 " + quote(bam)));
}

TEST_F(DedupUmiTest, ShardedRunsMergeToTheWholeUmiMetrics) {
  ASSERT_TRUE(ok);
  bothPasses("", "sh.txt.gz", "--algo --metrics whole.txt whole.bam");
  // The shards cover c1 without gap or overlap, and the last also takes the reads without a
  // coordinate. A gap would lose reads from the merged sums and an overlap would count them twice.
  const char* shards[] = {"--shard c1:1-12000", "--shard c1:12001-30000", "--shard c1:30001-300000 --shard NO_COOR"};
  std::string parts;
  for (int i = 0; i < 3; ++i) {
    const std::string p = "upart" + std::to_string(i) + ".txt";
    auto o = driver("-i in.bam " + std::string(shards[i]) + " --algo Dedup --score_info sh.txt.gz --metrics " + p +
                    " upart" + std::to_string(i) + ".bam");
    ASSERT_EQ(o.status, 0) << o.err;
    parts += " " + p;
    EXPECT_NE(umiSection(path(p)), "") << p;
  }
  auto merged = driver("--algo Dedup --merge umerged.txt" + parts);
  ASSERT_EQ(merged.status, 0) << merged.err;
  // The first line is left out of the comparison; the rest must match to the byte.
  auto tail = [&](const std::string& f) {
    std::string s = testutil::read_file(path(f));
    return s.substr(s.find('\n') + 1);
  };
  EXPECT_EQ(tail("umerged.txt"), tail("whole.txt"));
  // Mate fixing while marking is refused in UMI mode, leaving nothing.
  auto fix = driver("-i in.bam --algo Dedup --fixmate --score_info sh.txt.gz fix.bam");
  EXPECT_NE(fix.status, 0);
  EXPECT_NE(fix.err.find("Dedup: --fixmate is not supported in UMI mode yet"), std::string::npos) << fix.err;
  EXPECT_NE(run("test -e " + quote(path("fix.bam"))), 0);
  // A strand suffix above 2 on the first tagged read fails the marking.
  ASSERT_EQ(run("cd " + quote(dir->path()) +
                " && samtools view -h in.bam | awk 'BEGIN{OFS=\"\\t\"} !/^@/ && !done {sub(/RX:Z:[ACGT]*/, \"RX:Z:ACGT-9\"); done=1} {print}'"
                " | samtools view -b -o badtag.bam - && samtools index badtag.bam"),
            0);
  // The score file was made from the unaltered in.bam, so the error must come from Dedup reading
  // the tags itself in the second pass.
  auto badTag = driver("-i badtag.bam --algo Dedup --score_info sh.txt.gz badtag_out.bam");
  EXPECT_NE(badTag.status, 0);
  EXPECT_NE(badTag.err.find("Dedup: Invalid RX tag value ACGT-9 in read "), std::string::npos) << badTag.err;
  EXPECT_NE(run("test -e " + quote(path("badtag_out.bam"))), 0);
  // A partial file whose UMI section does not read fails the merge.
  testutil::write_file(path("bad.txt"), testutil::read_file(path("upart0.txt")) + "\ninput reads: x\n");
  auto bad = driver("--algo Dedup --merge bad_merged.txt " + path("bad.txt"));
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("Dedup: cannot read file " + path("bad.txt")), std::string::npos) << bad.err;
  EXPECT_NE(run("test -e " + quote(path("bad_merged.txt"))), 0);
}

TEST_F(DedupUmiTest, SingleReadsGroupAsUmiToolsUnique) {
  ASSERT_TRUE(ok);
  const std::string sim = std::string("/usr/bin/python3 ") + PELMORIX_SOURCE_DIR +
                          "/tests/algo/umi/umi_group_sim.py " + quote(path("sraw.bam")) + " 977 40 single 10";
  ASSERT_EQ(run(sim), 0);
  ASSERT_EQ(run("cd " + quote(dir->path()) +
                " && samtools addreplacerg -r 'ID:rg1\\tSM:s1\\tLB:lib1' -o single.bam sraw.bam && samtools index single.bam"),
            0);
  auto c = driver("-i single.bam --algo LocusCollector --umi_tag RX --umi_ecc_dist 0 ss.txt.gz");
  ASSERT_EQ(c.status, 0) << c.err;
  auto d = driver("-t 4 -i single.bam --algo Dedup --score_info ss.txt.gz --metrics ss_m.txt ss.bam");
  ASSERT_EQ(d.status, 0) << d.err;
  const std::string cmd = umiTools + " group -I " + quote(path("single.bam")) +
                          " --method unique --extract-umi-method tag --umi-tag RX --output-bam -S " +
                          quote(path("sunique.bam")) + " -L " + quote(path("sunique.log"));
  ASSERT_EQ(run(cmd), 0) << cmd;
  // Unpaired reads: every read by name. The key of a single-read cluster
  // leaves the position out, so one MI value can stand at two positions:
  // a group is its MI at one position and strand.
  auto groups = [&](const std::string& bam, const std::string& tag) {
    std::map<std::string, std::set<std::string>> g;
    std::istringstream in(run_output("samtools view -F 0x900 " + quote(bam)));
    for (std::string line; std::getline(in, line);) {
      auto f = fields(line);
      // The key joins tag, POS column and reverse-strand bit, so "5@1200/0" and "5@1200/16" are
      // separate groups. The same key is built for both tools, which keeps the comparison fair.
      g[tagOf(f, tag) + "@" + f[3] + "/" + std::to_string(std::stoi(f[1]) & 0x10)].insert(f[0]);
    }
    std::set<std::set<std::string>> out;
    for (auto& [k, v] : g) out.insert(v);
    return out;
  };
  const auto ours = groups(path("ss.bam"), "MI");
  EXPECT_GT(ours.size(), 500u);
  EXPECT_EQ(ours, groups(path("sunique.bam"), "UG"));
  // In an unpaired file one read per group stays unmarked, so the unmarked reads number the same
  // as the groups.
  EXPECT_EQ(std::stoi(run_output("samtools view -c -F 0x400 " + quote(path("ss.bam")))), static_cast<int>(ours.size()));
  // Unpaired reads count into the unpaired metrics, which the report leaves
  // out: its read counts stay 0.
  const std::string umi = umiSection(path("ss_m.txt"));
  EXPECT_EQ(umiValue(umi, "input reads"), 0) << umi;
}

TEST_F(DedupUmiTest, DedupScoreInfoFunctionWritesTheCollectorsLines) {
  ASSERT_TRUE(ok);
  auto a = driver("-i in.bam --algo LocusCollector --umi_tag RX --umi_min_reads 2 lc.txt.gz");
  ASSERT_EQ(a.status, 0) << a.err;
  auto b = driver("-i in.bam --algo Dedup --fun score_info --umi_tag RX --umi_min_reads 2 dd.txt.gz");
  ASSERT_EQ(b.status, 0) << b.err;
  // The header line starting with "##Pel" is filtered out before comparing; the other header lines
  // and the data must agree between the two ways of running the first pass.
  auto body = [&](const std::string& f) { return run_output("zcat " + quote(path(f)) + " | grep -v '^##Pel'"); };
  EXPECT_EQ(body("lc.txt.gz"), body("dd.txt.gz"));
  EXPECT_NE(body("dd.txt.gz").find("##umi_options=umi_min_reads=2,umi_tag=RX\n"), std::string::npos);
  // Groups of one pair get no pass-through: all their reads are duplicates.
  auto d = driver("-i in.bam --algo Dedup --score_info dd.txt.gz min2.bam");
  ASSERT_EQ(d.status, 0) << d.err;
  const auto groups = partition(path("min2.bam"), "MI");
  int singles = 0;
  for (const auto& g : groups) singles += g.size() == 1 ? 1 : 0;
  // samtools requires all bits given to -f, so 0x440 selects first reads that are also marked.
  // Both counts are therefore in pairs, the same unit as the groups.
  const int marked = std::stoi(run_output("samtools view -c -f 0x440 " + quote(path("min2.bam"))));
  const int kept = std::stoi(run_output("samtools view -c -F 0x400 -f 0x40 " + quote(path("min2.bam"))));
  EXPECT_GT(singles, 0);
  // With a minimum of two reads, a group of one pair keeps nothing and the others keep one pair
  // each: ten groups of which four are single leave six.
  EXPECT_EQ(kept, static_cast<int>(groups.size()) - singles);
  EXPECT_EQ(marked + kept, std::stoi(run_output("samtools view -c -f 0x40 " + quote(path("in.bam")))));
}

}  // namespace

namespace {

// UMI options that would make the run plain duplicate marking under a UMI
// name are refused, each with one line and no score-info file; reads
// without the tag are counted.
TEST_F(DedupUmiTest, UmiOptionsAndTaglessReads) {
  ASSERT_TRUE(ok);
  struct Case {
    std::string args, message;
    int status;
  };
  const char* name = "LocusCollector: --umi_tag %s is not a read tag name (two characters: a letter, then a letter "
                     "or digit)\n";
  auto tagMessage = [&](const char* tag) {
    char b[256];
    snprintf(b, sizeof b, name, tag);
    return std::string(b);
  };
  // The last two cases give no UMI tag, so they show that coord_tol is checked in plain and RNA
  // runs as well.
  const std::vector<Case> cases = {
      {"--umi_tag RXX", tagMessage("RXX"), 1},
      {"--umi_tag R", tagMessage("R"), 1},
      {"--umi_tag 1X", tagMessage("1X"), 1},
      {"--umi_tag RX --umi_ecc_dist -1", "LocusCollector: umi_ecc_dist value -1 is not an int >= 0.\n", 1},
      {"--umi_tag RX --umi_ecc_dist x", "LocusCollector: Invalid umi_ecc_dist value x.\n", 1},
      {"--coord_tol -2", "LocusCollector: coord_tol value -2 is not an int >= 0.\n", 1},
      {"--rna --coord_tol -1", "LocusCollector: coord_tol value -1 is not an int >= 0.\n", 1},
  };
  for (const Case& c : cases) {
    auto o = driver("-i in.bam --algo LocusCollector " + c.args + " bad.score.gz");
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(testutil::file_exists(path("bad.score.gz"))) << c.args;
  }
  // Dedup's first pass takes the same options.
  auto d = driver("-i in.bam --algo Dedup --fun score_info --umi_tag RXX bad.score.gz");
  EXPECT_NE(d.status, 0);
  // 14 is the length of "LocusCollector", so the expected text is the same message with Dedup's
  // name in front.
  EXPECT_NE(d.err.find("Dedup" + tagMessage("RXX").substr(14)), std::string::npos) << d.err;
  EXPECT_FALSE(testutil::file_exists(path("bad.score.gz")));

  // A tag no read carries: refused at the end of the pass, nothing written.
  auto none = driver("-i in.bam --algo LocusCollector --umi_tag XR none.score.gz");
  EXPECT_NE(none.status, 0);
  // 0xB04 leaves out unmapped, secondary, QC-failed and supplementary records, the ones the
  // collector's count in the message is expected to omit. The substr calls below cut the newline
  // from the command's output.
  const std::string counted = run_output("samtools view -c -F 0xB04 " + quote(path("in.bam")));
  EXPECT_NE(none.err.find("LocusCollector: none of the " + counted.substr(0, counted.size() - 1) +
                          " reads carries the UMI tag XR (--umi_tag)\n"),
            std::string::npos)
      << none.err;
  EXPECT_FALSE(testutil::file_exists(path("none.score.gz")));

  // Every seventh record without its RX: one warning line with their number.
  ASSERT_EQ(run("cd " + quote(dir->path()) +
                " && samtools view -h in.bam | awk 'BEGIN { OFS = \"\\t\" } /^@/ { print; next } NR % 7 == 0 { s = $1; "
                "for (i = 2; i <= NF; i++) if ($i !~ /^RX:Z:/) s = s \"\\t\" $i; print s; next } { print }' | "
                "samtools view -b -o some.bam - && samtools index some.bam"),
            0);
  const std::string lacking =
      run_output("samtools view -F 0xB04 " + quote(path("some.bam")) + " | grep -vc 'RX:Z:'");
  auto some = driver("-i some.bam --algo LocusCollector --umi_tag RX some.score.gz");
  ASSERT_EQ(some.status, 0) << some.err;
  // The total from in.bam still holds for some.bam, because only a tag was taken away and no
  // record was dropped.
  EXPECT_NE(some.err.find("LocusCollector: warning: " + lacking.substr(0, lacking.size() - 1) + " of " +
                          counted.substr(0, counted.size() - 1) +
                          " reads lack the UMI tag RX and are grouped by position only\n"),
            std::string::npos)
      << some.err;
  EXPECT_TRUE(testutil::file_exists(path("some.score.gz")));
  // The counterpart: on input where the warning has no cause, the line must be absent.
  auto all = driver("-i in.bam --algo LocusCollector --umi_tag RX all.score.gz");
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err.find("lack the UMI tag"), std::string::npos) << all.err;
}

}  // namespace
