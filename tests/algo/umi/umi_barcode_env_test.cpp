// UMI grouping with the subgroup task sizes lowered and debug_tag_match set
// before anything reads them: the same clusters and merge records without a
// pool and on pools of 1 and 8 threads, for every search and rule, and the
// debug text of a merge record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "algo/umi/BarcodeECCModel.h"
#include "base/coop.h"
#include "base/startupswitches.h"
#include "tests/algo/umi/umi_records.h"

namespace {

const bool kSet = setenv("subgroup_coop_grpsize", "40", 1) == 0 && setenv("subgroup_coop_stepsize", "2000", 1) == 0 &&
                  setenv("subgroup_by_seg_stepsize", "50", 1) == 0 && setenv("debug_tag_match", "", 1) == 0;

// A pool of n workers (the calling thread only waits).
struct Pool {
  thread_coop pool;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) pool.start([] {});
  }
  ~Pool() { pool.join(); }
};

// One cluster of distinct tags: families with errors at distance 1 and 2,
// and unrelated singletons.
struct BigCluster {
  std::vector<std::unique_ptr<BAMRead>> owned;
  SingleReadCluster cluster;
  PairedReadCluster pairs;  // with paired: the same tags on read pairs
  int distinct = 0;

  BigCluster(int wanted, int len, unsigned seed, bool paired = false) {
    std::mt19937 rng(seed);
    std::set<std::string> seen;
    auto randomTag = [&] {
      std::string t(static_cast<size_t>(len), 'A');
      for (char& c : t) c = "ACGT"[rng() % 4];
      return t;
    };
    auto add = [&](const std::string& t, int n) {
      seen.insert(t);
      for (int i = 0; i < n; ++i) {
        const std::string name = "r" + std::to_string(owned.size());
        owned.push_back(umitest::makeRead(name, paired ? 0x41 : 0, 0, 100, "4M", "ACGT", {umitest::textTag("RX", t)}));
        cluster.reads.push_back(owned.back().get());
        if (!paired) continue;
        owned.push_back(umitest::makeRead(name, 0x81, 0, 300, "4M", "ACGT", {umitest::textTag("RX", t)}));
        pairs.reads.emplace_back(cluster.reads.back(), owned.back().get());
      }
    };
    while (static_cast<int>(seen.size()) < wanted) {
      const std::string parent = randomTag();
      if (seen.count(parent)) continue;
      add(parent, 1 + static_cast<int>(rng() % 6));
      const int children = static_cast<int>(rng() % 4);
      for (int c = 0; c < children; ++c) {
        std::string t = parent;
        const int edits = 1 + static_cast<int>(rng() % 2);
        for (int e = 0; e < edits; ++e) t[rng() % static_cast<unsigned>(len)] = "ACGT"[rng() % 4];
        if (!seen.count(t)) add(t, 1 + static_cast<int>(rng() % 3));
      }
    }
    distinct = static_cast<int>(seen.size());
  }
};

// Clusters and records as text, for comparison.
template <class Array>
std::string render(const Array& out, const ReadAndEdLog& log) {
  std::string s;
  for (const auto& c : out) {
    s += c.text + ":";
    for (const auto& m : c.reads) {
      if constexpr (std::is_same_v<Array, PairedReadClusterArray>)
        s += std::string(m.first->name) + "/" + std::to_string(m.second->flag) + ",";
      else
        s += std::string(m->name) + ",";
    }
    s += "\n";
  }
  for (const auto& e : log)
    s += std::string(e.read->name) + " " + std::to_string(e.ed) + " " + std::to_string(e.fromCount) + " " +
         std::to_string(e.toCount) + " " + std::to_string(e.fromMinEd) + " " + std::to_string(e.fromNumAtMinEd) + " " +
         static_cast<const char*>(e.text);
  return s;
}

}  // namespace

TEST(UmiBarcodeEnv, SettingsRead) {
  ASSERT_TRUE(kSet);
  EXPECT_EQ(barcodeMatchSettings().subgroupCoopGrpsize, 40);
  EXPECT_EQ(barcodeMatchSettings().subgroupCoopStepsize, 2000);
  EXPECT_EQ(barcodeMatchSettings().subgroupBySegStepsize, 50);
  EXPECT_EQ(barcodeMatchSettings().mmKlen, 15);
  EXPECT_EQ(barcodeMatchSettings().mmW, 5);
  EXPECT_TRUE(startupSwitches().debugTagMatch);
}

TEST(UmiBarcodeEnv, DebugText) {
  ASSERT_TRUE(kSet);
  auto m = createBarcodeModel("RX", 1, 0, 0, false);
  m->suffixState = 0;
  std::vector<std::unique_ptr<BAMRead>> owned;
  SingleReadCluster c;
  for (int i = 0; i < 6; ++i) {
    owned.push_back(umitest::makeRead("q" + std::to_string(i), 0, 0, 100, "4M", "ACGT",
                                      {umitest::textTag("RX", i < 5 ? "AAAAAAAA" : "AAAAAAAT")}));
    c.reads.push_back(owned.back().get());
  }
  SingleReadClusterArray out;
  ReadAndEdLog log;
  m->correctSingleCluster(c, out, &log, nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].text, "q5 tag match AAAAAAAT (size 1) --> AAAAAAAA (size 5) ed 1 out of 2\n");
  // A long read name is cut to the record's 240 characters.
  const std::string longName(250, 'n');
  owned.push_back(umitest::makeRead(longName, 0, 0, 100, "4M", "ACGT", {umitest::textTag("RX", "AAAAAAAG")}));
  c.reads.push_back(owned.back().get());
  out.clear();
  log.clear();
  m->correctSingleCluster(c, out, &log, nullptr);
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) EXPECT_LT(strlen(e.text), 240u);
}

TEST(UmiBarcodeEnv, SameResultsForAnyPool) {
  ASSERT_TRUE(kSet);
  // 20,000 distinct tags for the default segment search; the
  // other rules on fewer (the sanitizer build's time).
  const BigCluster big(20000, 24, 20), mid(4000, 24, 21), small(1500, 24, 22);
  // All pairs on tags packed in one word (12 bases) and in two (48 bases).
  const BigCluster short12(1500, 12, 24), long48(1500, 48, 25);
  ASSERT_GE(big.distinct, 20000);
  Pool one(1), eight(8);
  for (int mode : {0, 1, -2, 10, 11, 90, 91}) {
    std::vector<const BigCluster*> clusters{std::abs(mode) < 10 ? &small : mode == 10 ? &big : &mid};
    if (std::abs(mode) < 10) clusters.insert(clusters.end(), {&short12, &long48});
    for (const BigCluster* cl : clusters) {
      auto model = createBarcodeModel("RX", 1, 0, mode, false);
      model->suffixState = 0;
      std::string first;
      int run = 0;
      for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), &one.pool, &eight.pool}) {
        SingleReadClusterArray out;
        ReadAndEdLog log;
        model->correctSingleCluster(cl->cluster, out, &log, pool);
        const std::string text = render(out, log);
        if (run++ == 0) {
          first = text;
          EXPECT_FALSE(log.empty()) << "mode " << mode;
          EXPECT_LT(out.size(), static_cast<size_t>(cl->distinct)) << "mode " << mode;
        } else {
          EXPECT_TRUE(text == first) << "mode " << mode << " pool run " << run;
        }
      }
    }
  }
  // Read pairs merge at once inside the segment subgroups, which the tasks
  // share out; their records still come in one order.
  const BigCluster paired(4000, 24, 23, true);
  auto model = createBarcodeModel("RX", 1, 0, 10, false);
  model->suffixState = 0;
  std::string first;
  int run = 0;
  for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), &one.pool, &eight.pool}) {
    PairedReadClusterArray out;
    ReadAndEdLog log;
    model->correctPairedCluster(paired.pairs, out, &log, pool);
    const std::string text = render(out, log);
    if (run++ == 0) {
      first = text;
      EXPECT_FALSE(log.empty());
    } else {
      EXPECT_TRUE(text == first) << "pairs, pool run " << run;
    }
  }
}

// A table of thousands of entries is walked once and its items and clusters
// filled on the pool: reads without the tag, an empty value (its own group,
// in no match) and clusters already in out keep their places, at any pool.
TEST(UmiBarcodeEnv, LargeTablesOnThePoolKeepEveryPlace) {
  ASSERT_TRUE(kSet);
  BigCluster cl(9000, 12, 26);
  ASSERT_GE(cl.distinct, 8192);
  // Reads without RX and with an empty RX, spread through the cluster.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "u" + std::to_string(i);
    cl.owned.push_back(umitest::makeRead(name, 0, 0, 100, "4M", "ACGT",
                                         i % 2 ? std::vector<umitest::Aux>{} : std::vector<umitest::Aux>{umitest::textTag("RX", "")}));
    auto& reads = cl.cluster.reads;
    reads.insert(reads.begin() + static_cast<long>((reads.size() * static_cast<size_t>(i)) / 40), cl.owned.back().get());
  }
  cl.cluster.key = "k7";
  Pool one(1), eight(8);
  for (int mode : {0, 1, 10}) {
    auto model = createBarcodeModel("RX", 1, 0, mode, false);
    model->suffixState = 0;
    std::string first;
    int run = 0;
    for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), &one.pool, &eight.pool}) {
      SingleReadClusterArray out(1);
      out[0].text = "before";
      ReadAndEdLog log;
      model->correctSingleCluster(cl.cluster, out, &log, pool);
      std::string text = render(out, log);
      for (const auto& c : out) text += c.key + ";";
      if (run++ == 0) {
        first = text;
        ASSERT_GE(out.size(), 3u);
        EXPECT_EQ(out[0].text, "before");
        // The untagged reads come first, then the groups, one with the
        // empty value's 20 reads and key "-k7".
        EXPECT_EQ(out[1].text, "");
        EXPECT_EQ(out[1].reads.size(), 20u);
        EXPECT_EQ(out[1].key, "k7");
        size_t emptyGroups = 0;
        for (size_t i = 2; i < out.size(); ++i)
          if (out[i].text.empty()) {
            ++emptyGroups;
            EXPECT_EQ(out[i].reads.size(), 20u);
            EXPECT_EQ(out[i].key, "-k7");
          }
        EXPECT_EQ(emptyGroups, 1u) << "mode " << mode;
        EXPECT_FALSE(log.empty()) << "mode " << mode;
      } else {
        EXPECT_TRUE(text == first) << "mode " << mode << " pool run " << run;
      }
    }
  }
}

// Large subgroups are sorted on the pool by the top bits of their keys:
// tags that all share their first bases (the singletons' keys in one run
// of top bits, so one task sorts them all) and counts spread over
// hundreds (the counts fill the top bits) give the serial results, for all
// pairs and the directional rule.
TEST(UmiBarcodeEnv, LargeSubgroupsSortedOnThePool) {
  ASSERT_TRUE(kSet);
  struct Shape {
    const char* name;
    std::string prefix;
    size_t len;
    int maxCount;
  };
  const std::vector<Shape> shapes{{"shared prefix", "ACGTAC", 16, 3}, {"wide counts", "", 12, 300}};
  Pool eight(8);
  for (const Shape& sh : shapes) {
    std::mt19937 rng(77);
    std::vector<std::unique_ptr<BAMRead>> owned;
    SingleReadCluster cl;
    std::set<std::string> seen;
    auto add = [&](const std::string& v, int count) {
      for (int i = 0; i < count; ++i) {
        owned.push_back(umitest::makeRead("s" + std::to_string(owned.size()), 0, 0, 100, "4M", "ACGT",
                                          {umitest::textTag("RX", v)}));
        cl.reads.push_back(owned.back().get());
      }
    };
    while (seen.size() < 9000) {
      std::string t = sh.prefix;
      while (t.size() < sh.len) t += "ACGT"[rng() % 4];
      if (!seen.insert(t).second) continue;
      // Mostly singletons (the all-pairs rule's sources), a few larger counts.
      const int n = rng() % 30 ? 1 : 1 + static_cast<int>(rng() % static_cast<unsigned>(sh.maxCount));
      add(t, n);
      // Every fifth tag has a one-error child read once.
      if (rng() % 5) continue;
      std::string e = t;
      e[sh.prefix.size() + rng() % (sh.len - sh.prefix.size())] = "ACGT"[rng() % 4];
      if (seen.insert(e).second) add(e, 1);
    }
    if (sh.prefix.empty()) {
      // Singletons at distance 1 of two families (2 apart) of neighbouring
      // counts at the top of the order: each goes to the larger.
      for (int i = 0; i < 40; ++i) {
        std::string p1(sh.len, 'A');
        for (char& c : p1) c = "ACGT"[rng() % 4];
        std::string p2 = p1, single = p1;
        p2[2] = single[2] = p1[2] == 'A' ? 'C' : 'A';
        p2[9] = p1[9] == 'G' ? 'T' : 'G';
        if (seen.count(p1) || seen.count(p2) || seen.count(single)) continue;
        seen.insert(p1);
        seen.insert(p2);
        seen.insert(single);
        add(p1, sh.maxCount + 1 + 2 * i);
        add(p2, sh.maxCount + 2 + 2 * i);
        add(single, 1);
      }
    }
    for (int mode : {0, 1}) {
      auto model = createBarcodeModel("RX", 1, 0, mode, false);
      model->suffixState = 0;
      std::string text[2];
      for (int run = 0; run < 2; ++run) {
        SingleReadClusterArray out;
        ReadAndEdLog log;
        model->correctSingleCluster(cl, out, &log, run ? &eight.pool : nullptr);
        text[run] = render(out, log);
        if (run == 0) {
          EXPECT_FALSE(log.empty()) << sh.name << ", mode " << mode;
          EXPECT_LT(out.size(), seen.size()) << sh.name << ", mode " << mode;
        }
      }
      EXPECT_TRUE(text[0] == text[1]) << sh.name << ", mode " << mode;
    }
  }
}

// Reads of one value scattered through a large cluster (as at a real
// position) keep their read order inside each group, for every search,
// alone and on the pool, single reads and pairs.
TEST(UmiBarcodeEnv, ScatteredValuesKeepTheirReadOrder) {
  ASSERT_TRUE(kSet);
  Pool eight(8);
  for (int len : {12, 24}) {
    BigCluster cl(6000, len, 28 + static_cast<unsigned>(len), true);
    std::mt19937 rng(99);
    std::shuffle(cl.cluster.reads.begin(), cl.cluster.reads.end(), rng);
    std::shuffle(cl.pairs.reads.begin(), cl.pairs.reads.end(), rng);
    ASSERT_GE(cl.cluster.reads.size(), 8192u);
    for (int mode : len == 12 ? std::vector<int>{0, 1, 10} : std::vector<int>{-2, 11, 90}) {
      auto model = createBarcodeModel("RX", 1, 0, mode, false);
      model->suffixState = 0;
      std::string single[2], paired[2];
      for (int run = 0; run < 2; ++run) {
        thread_coop* pool = run ? &eight.pool : nullptr;
        SingleReadClusterArray out;
        ReadAndEdLog log;
        model->correctSingleCluster(cl.cluster, out, &log, pool);
        single[run] = render(out, log);
        PairedReadClusterArray outPairs;
        ReadAndEdLog logPairs;
        model->correctPairedCluster(cl.pairs, outPairs, &logPairs, pool);
        paired[run] = render(outPairs, logPairs);
        if (run) continue;
        EXPECT_FALSE(log.empty()) << "mode " << mode;
        // Merges happen and groups form (their reads must equal the serial run's).
        size_t bigger = 0;
        for (const auto& c : out) bigger += c.reads.size() > 1;
        EXPECT_GT(bigger, 100u) << "mode " << mode;
      }
      EXPECT_TRUE(single[0] == single[1]) << "single reads, mode " << mode << ", len " << len;
      EXPECT_TRUE(paired[0] == paired[1]) << "pairs, mode " << mode << ", len " << len;
    }
  }
}

// One thread's large corrections in a row on the pool, of growing and
// shrinking sizes and different searches: each reuses the thread's block of
// items as the one before left it (segment keys and minimizer seeds
// included), and each result must still be the serial one (taken after all
// of them).
TEST(UmiBarcodeEnv, CorrectionsInARowReuseTheirItems) {
  ASSERT_TRUE(kSet);
  Pool eight(8);
  struct Step {
    int values, len, mode;
  };
  const std::vector<Step> steps{{6500, 24, 90}, {9000, 12, 10}, {6500, 12, 0}, {9500, 24, -2}, {6000, 12, 1}};
  std::vector<std::unique_ptr<BigCluster>> clusters;
  for (const Step& st : steps) {
    clusters.push_back(std::make_unique<BigCluster>(st.values, st.len, 40 + static_cast<unsigned>(st.values), true));
    ASSERT_GE(clusters.back()->cluster.reads.size(), 8192u);
  }
  std::vector<std::string> single[2], paired[2];
  for (int run = 1; run >= 0; --run) {  // the pool's runs first, back to back
    thread_coop* pool = run ? &eight.pool : nullptr;
    for (size_t k = 0; k < steps.size(); ++k) {
      auto model = createBarcodeModel("RX", 1, 0, steps[k].mode, false);
      model->suffixState = 0;
      SingleReadClusterArray out;
      ReadAndEdLog log;
      model->correctSingleCluster(clusters[k]->cluster, out, &log, pool);
      single[run].push_back(render(out, log));
      if (run == 0) { EXPECT_FALSE(log.empty()) << "mode " << steps[k].mode; }
    }
    for (size_t k = 0; k < steps.size(); ++k) {
      auto model = createBarcodeModel("RX", 1, 0, steps[k].mode, false);
      model->suffixState = 0;
      PairedReadClusterArray out;
      ReadAndEdLog log;
      model->correctPairedCluster(clusters[k]->pairs, out, &log, pool);
      paired[run].push_back(render(out, log));
    }
  }
  for (size_t k = 0; k < steps.size(); ++k) {
    EXPECT_TRUE(single[0][k] == single[1][k]) << "single reads, mode " << steps[k].mode;
    EXPECT_TRUE(paired[0][k] == paired[1][k]) << "pairs, mode " << steps[k].mode;
  }
}

// The same for read pairs, whose singleton merges run at once on the
// calling thread (nothing is set aside for the appending).
TEST(UmiBarcodeEnv, LargePairedTablesOnThePool) {
  ASSERT_TRUE(kSet);
  const BigCluster cl(9000, 12, 27, true);
  ASSERT_GE(cl.distinct, 8192);
  Pool eight(8);
  for (int mode : {0, 10}) {
    auto model = createBarcodeModel("RX", 1, 0, mode, false);
    model->suffixState = 0;
    std::string first;
    int run = 0;
    for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), &eight.pool}) {
      PairedReadClusterArray out(1);
      ReadAndEdLog log;
      model->correctPairedCluster(cl.pairs, out, &log, pool);
      std::string text = render(out, log);
      for (const auto& c : out) text += c.key + ";";
      if (run++ == 0) {
        first = text;
        EXPECT_FALSE(log.empty()) << "mode " << mode;
        EXPECT_LT(out.size(), static_cast<size_t>(cl.distinct)) << "mode " << mode;
      } else {
        EXPECT_TRUE(text == first) << "mode " << mode;
      }
    }
  }
}
