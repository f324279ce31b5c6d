// UMI grouping on simulated families with truth (tests/algo/umi/
// umi_group_sim.py): group counts and purity against the true molecules,
// the directional rule against umi_tools group, and the searches against
// each other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "tests/algo/umi/umi_group_harness.h"

using umigroup::Grouping;

namespace {

std::string simulate(const testutil::TempDir& dir, const std::string& name, int seed, int positions,
                     const std::string& kind, int umiLen, bool duplex = false) {
  const std::string bam = dir.file(name);
  const std::string cmd = std::string("/usr/bin/python3 ") + PELMORIX_SOURCE_DIR + "/tests/algo/umi/umi_group_sim.py " +
                          bam + " " + std::to_string(seed) + " " + std::to_string(positions) + " " + kind + " " +
                          std::to_string(umiLen) + (duplex ? " duplex" : "");
  EXPECT_EQ(testutil::run(cmd), 0) << cmd << " (Debian python3-pysam)";
  return bam;
}

Grouping run(const std::vector<std::unique_ptr<BAMRead>>& reads, int dist, int lev, int mode, bool paired) {
  auto model = createBarcodeModel("RX", dist, lev, mode, false);
  return umigroup::groupReads(reads, *model, paired, nullptr);
}

// Groups against the truth: the count within 1% of the molecules beyond the
// reads that lie at distance 2 or more from their molecule's tag, and the
// reads in a group of their own majority molecule.
void expectNearTruth(const std::vector<std::unique_ptr<BAMRead>>& reads, const Grouping& g, const char* what) {
  const int truth = umigroup::molecules(g);
  const int groups = static_cast<int>(g.positionOf.size());
  const int far = umigroup::unreachable(reads);
  EXPECT_GE(groups, truth) << what;
  EXPECT_LE(groups - truth, truth / 100 + far) << what << ": " << groups << " groups, " << truth << " molecules, "
                                               << far << " reads at distance 2 or more";
  EXPECT_GE(umigroup::purity(g), 0.995) << what;
  // At 1% errors per base, reads with two errors lie at distance 2 from
  // their molecule's tag, beyond maxDist 1: each stays a group of its own.
  printf("%s: %d groups for %d molecules (%+.2f%%); %d reads at distance 2 or more (%.2f%% of the molecules)\n", what,
         groups, truth, 100.0 * (groups - truth) / truth, far, 100.0 * far / truth);
}

double choose2(double n) { return n * (n - 1) / 2; }

// umi_tools group, directional at distance 1, on bam: read name -> its
// unique group id. False when the tool fails.
bool umiTools(const testutil::TempDir& dir, const std::string& bam, std::unordered_map<std::string, int>& theirs) {
  const std::string tsv = dir.file("groups.tsv");
  // The umi_tools script beside the test tools' interpreter.
  std::string tool = testutil::test_python();
  tool = tool.substr(0, tool.rfind('/') + 1) + "umi_tools";
  const std::string cmd = tool + " group -I " + bam + " --group-out=" + tsv +
                          " --method directional --edit-distance-threshold 1 --extract-umi-method tag --umi-tag RX"
                          " -L " + dir.file("log.txt") + " -E " + dir.file("err.txt");
  if (testutil::run(cmd) != 0) return false;
  std::ifstream in(tsv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, contig, pos, gene, umi, count, fumi, fcount, unique;
    f >> id >> contig >> pos >> gene >> umi >> count >> fumi >> fcount >> unique;
    theirs[id] = std::stoi(unique);
  }
  return true;
}

}  // namespace

TEST(UmiGroupSim, SingleReadsAgainstTruthAndUmiTools) {
  testutil::TempDir dir;
  const std::string bam = simulate(dir, "single.bam", 1481, 160, "single", 12);
  const auto reads = umigroup::loadReads(bam);
  ASSERT_GT(reads.size(), 10000u);
  const Grouping def = run(reads, 1, 0, 0, false);
  const Grouping dir1 = run(reads, 1, 0, 1, false);
  expectNearTruth(reads, def, "singleton rule");
  expectNearTruth(reads, dir1, "directional rule");
  EXPECT_FALSE(def.log.empty());
  // The segment method matches all pairs but where a singleton has targets
  // at equal distance in two segments.
  const Grouping seg = run(reads, 1, 0, 10, false);
  EXPECT_GE(umigroup::sameGroups(seg, def), 0.999);
  const Grouping seg11 = run(reads, 1, 0, 11, false);
  EXPECT_GE(umigroup::sameGroups(seg11, dir1), 0.995);

  // umi_tools group, directional at distance 1, on the same BAM.
  std::unordered_map<std::string, int> theirs;
  if (!umiTools(dir, bam, theirs)) PELMORIX_TOOL_MISSING() << "umi_tools (deps/pypi-test-source-packages.txt)";
  ASSERT_EQ(theirs.size(), reads.size());

  // Per cluster: contingency of our groups and theirs, and the tag counts.
  struct Position {
    std::map<std::pair<int, int>, int> both;
    std::map<int, int> ours, them;
    std::map<std::string, int> tags;
    std::map<std::string, std::pair<int, int>> groupsOf;  // tag -> (ours, theirs)
  };
  std::map<int, Position> at;
  for (const auto& r : reads) {
    const int g = dir1.groupOf.at(r->name);
    Position& p = at[dir1.positionOf[static_cast<size_t>(g)]];
    const int t = theirs.at(r->name);
    ++p.both[{g, t}];
    ++p.ours[g];
    ++p.them[t];
    ++p.tags[umigroup::rxOf(*r)];
    p.groupsOf[umigroup::rxOf(*r)] = {g, t};
  }
  double index = 0, a = 0, b = 0, total = 0;
  int equalCounts = 0, simple = 0, simpleEqual = 0, singletonLinked = 0;
  auto d1 = [](const std::string& x, const std::string& y) {
    int d = 0;
    for (size_t i = 0; i < x.size(); ++i) d += x[i] != y[i];
    return d == 1;
  };
  for (const auto& [pos, p] : at) {
    int n = 0;
    for (const auto& [k, v] : p.both) index += choose2(v);
    for (const auto& [k, v] : p.ours) a += choose2(v), n += v;
    for (const auto& [k, v] : p.them) b += choose2(v);
    total += choose2(n);
    equalCounts += p.ours.size() == p.them.size();
    // The directional rule links a tag only to a higher-ranked one (larger
    // count, then larger tag), one target per tag; umi_tools follows a link
    // between two singletons both ways. Where counts differ, some two
    // singletons at distance 1 sit in one group of theirs and in two of ours.
    if (p.ours.size() != p.them.size()) {
      bool found = false;
      for (const auto& [t, c] : p.tags)
        for (const auto& [u, e] : p.tags)
          found |= c == 1 && e == 1 && t < u && d1(t, u) && p.groupsOf.at(t).first != p.groupsOf.at(u).first &&
                   p.groupsOf.at(t).second == p.groupsOf.at(u).second;
      singletonLinked += found;
    }
    // Simple chains: no tag with two possible parents, no linked tags of
    // equal count.
    bool isSimple = true;
    for (const auto& [t, c] : p.tags) {
      int parents = 0;
      for (const auto& [u, e] : p.tags) {
        if (!d1(t, u)) continue;
        if (e == c) isSimple = false;
        if (e >= 2 * c - 1) ++parents;
      }
      if (parents > 1) isSimple = false;
    }
    if (isSimple) {
      ++simple;
      simpleEqual += p.ours.size() == p.them.size();
      EXPECT_EQ(p.ours.size(), p.them.size()) << "cluster " << pos;
    }
  }
  const double expected = a * b / total;
  const double ari = (index - expected) / (0.5 * (a + b) - expected);
  EXPECT_GE(ari, 0.995);
  // Where counts differ, umi_tools merged through links between tags of
  // equal count (its search follows every link both ways), while each tag
  // here has one target: every group of ours lies inside one of theirs.
  EXPECT_GE(equalCounts, static_cast<int>(std::ceil(0.9 * static_cast<double>(at.size()))));
  Grouping them;
  for (const auto& [name, id] : theirs) them.groupOf[name] = id;
  EXPECT_GE(umigroup::refinedShare(dir1, them), 0.999);
  printf("umi_tools: adjusted Rand index %.5f, equal group counts at %d of %zu clusters; of the %d others, %d "
         "hold two singletons at distance 1 that umi_tools joins and the directional rule keeps apart\n",
         ari, equalCounts, at.size(), static_cast<int>(at.size()) - equalCounts, singletonLinked);
  EXPECT_EQ(singletonLinked, static_cast<int>(at.size()) - equalCounts);
  EXPECT_GE(simple, static_cast<int>(at.size()) / 4);
  RecordProperty("adjusted_rand_index", std::to_string(ari));
  RecordProperty("equal_group_counts", std::to_string(equalCounts) + "/" + std::to_string(at.size()));
  EXPECT_EQ(simpleEqual, simple);
}

TEST(UmiGroupSim, ReadPairsAndDuplexSuffixes) {
  testutil::TempDir dir;
  const auto pairs = umigroup::loadReads(simulate(dir, "pairs.bam", 83, 100, "paired", 12));
  const Grouping pdef = run(pairs, 1, 0, 0, true);
  const Grouping pdir = run(pairs, 1, 0, 1, true);
  expectNearTruth(pairs, pdef, "pairs, singleton rule");
  expectNearTruth(pairs, pdir, "pairs, directional rule");
  // Every merged pair logs both reads.
  EXPECT_EQ(pdef.log.size() % 2, 0u);
  EXPECT_FALSE(pdef.log.empty());

  const auto duplex = umigroup::loadReads(simulate(dir, "duplex.bam", 84, 100, "single", 12, true));
  auto model = createBarcodeModel("RX", 1, 0, 0, false);
  const Grouping ddef = umigroup::groupReads(duplex, *model, false, nullptr);
  EXPECT_EQ(model->suffixState.load(), 1);
  expectNearTruth(duplex, ddef, "strand suffixes");
  for (const auto& u : ddef.umiOf) EXPECT_EQ(u.find('-'), std::string::npos) << u;
}

TEST(UmiGroupSim, MinimizersAgainstAllPairs) {
  testutil::TempDir dir;
  // 48-base tags: every pair at distance 1 shares a window minimizer at the
  // same position, so the seed search finds exactly what all pairs find.
  const auto long48 = umigroup::loadReads(simulate(dir, "u48.bam", 48, 70, "single", 48));
  const Grouping all48 = run(long48, 1, 0, 0, false);
  const Grouping mm48 = run(long48, 1, 0, 90, false);
  expectNearTruth(long48, all48, "48-base tags");
  EXPECT_EQ(umigroup::sameGroups(mm48, all48), 1.0);
  EXPECT_EQ(mm48.positionOf.size(), all48.positionOf.size());
  // 30-base tags: a subset of the merges.
  const auto long30 = umigroup::loadReads(simulate(dir, "u30.bam", 30, 70, "single", 30));
  const Grouping all30 = run(long30, 1, 0, 0, false);
  const Grouping mm30 = run(long30, 1, 0, 90, false);
  const double inside = umigroup::refinedShare(mm30, all30);
  EXPECT_GE(inside, 0.995);
  std::set<std::pair<int, std::string>> tags;
  for (const auto& r : long30) tags.insert({all30.positionOf[static_cast<size_t>(all30.groupOf.at(r->name))], umigroup::rxOf(*r)});
  const double mergesAll = static_cast<double>(tags.size()) - static_cast<double>(all30.positionOf.size());
  const double mergesMm = static_cast<double>(tags.size()) - static_cast<double>(mm30.positionOf.size());
  ASSERT_GT(mergesAll, 0);
  RecordProperty("minimizer_share_30", std::to_string(mergesMm / mergesAll));
  printf("minimizer method on 30-base tags: %.4f of the all-pairs merges; %.5f of reads in groups inside "
         "all-pairs groups\n", mergesMm / mergesAll, inside);
  EXPECT_GT(mergesMm / mergesAll, 0.5);
}

// The directional rule links a tag only to higher-ranked tags (larger
// count, then larger tag) and gives it one target; umi_tools follows a link
// between two singletons both ways. Three singletons AAAA, AACA, TAAA at one
// position (AAAA at distance 1 from both others, which are 2 apart): AAAA
// goes to TAAA, and AACA, whose one neighbour AAAA ranks below it, stays
// alone; umi_tools reaches all three from AACA through AAAA.
TEST(UmiGroupSim, DirectionalRuleAgainstUmiToolsOnThreeSingletons) {
  testutil::TempDir dir;
  std::ofstream sam(dir.file("three.sam"));
  sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n";
  int serial = 0;
  for (const char* tag : {"AAAA", "AACA", "TAAA"})
    sam << "r" << serial++ << "\t0\tc1\t101\t60\t4M\t*\t0\t0\tACGT\tIIII\tRX:Z:" << tag << "\n";
  sam.close();
  const std::string bam = dir.file("three.bam");
  ASSERT_EQ(testutil::run("samtools view -b -o " + bam + " " + dir.file("three.sam") + " && samtools index " + bam), 0);
  const auto reads = umigroup::loadReads(bam);
  const Grouping ours = run(reads, 1, 0, 1, false);
  std::map<std::string, std::string> umiOf;
  for (const auto& [name, g] : ours.groupOf) umiOf[name] = ours.umiOf[static_cast<size_t>(g)];
  const std::map<std::string, std::string> want = {{"r0", "TAAA"}, {"r1", "AACA"}, {"r2", "TAAA"}};
  EXPECT_EQ(umiOf, want);
  std::unordered_map<std::string, int> theirs;
  if (!umiTools(dir, bam, theirs)) PELMORIX_TOOL_MISSING() << "umi_tools (deps/pypi-test-source-packages.txt)";
  ASSERT_EQ(theirs.size(), 3u);
  EXPECT_EQ(theirs.at("r0"), theirs.at("r1"));
  EXPECT_EQ(theirs.at("r0"), theirs.at("r2"));
}
