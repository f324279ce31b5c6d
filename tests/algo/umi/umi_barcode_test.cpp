// UMI grouping with barcode error correction: the link-graph groups, the
// arena store, exact grouping and the strand-suffix check, the tag
// distance, the singleton and directional rules under each search, the
// minimizer seeds (judged by an independent Python implementation) and the
// packed Hamming distance (judged by a plain mismatch count).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/umi/BarcodeECCModel.h"
#include "algo/umi/BarcodeMatchScan.h"
#include "algo/umi/UmiUtil.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/simd.h"
#include "tests/algo/umi/umi_records.h"

using umitest::makeRead;
using umitest::textTag;

namespace {

// Reads of one cluster, each "tag value x count" (an empty value: no tag).
struct Cluster {
  std::vector<std::unique_ptr<BAMRead>> owned;
  SingleReadCluster single;
  PairedReadCluster paired;
  int serial = 0;

  void add(const std::string& value, int count, int flag = 0) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "r" + std::to_string(serial++);
      std::vector<umitest::Aux> aux;
      if (!value.empty()) aux.push_back(textTag("RX", value));
      owned.push_back(makeRead(name, flag, 0, 100, "4M", "ACGT", aux));
      single.reads.push_back(owned.back().get());
    }
  }
  void addPairs(const std::string& value, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "p" + std::to_string(serial++);
      std::vector<umitest::Aux> aux{textTag("RX", value)};
      owned.push_back(makeRead(name, 0x41, 0, 100, "4M", "ACGT", aux));
      Read* a = owned.back().get();
      owned.push_back(makeRead(name, 0x81, 0, 300, "4M", "ACGT", aux));
      paired.reads.emplace_back(a, owned.back().get());
    }
  }
  std::vector<Read*> all() const {
    std::vector<Read*> v;
    for (const auto& r : owned) v.push_back(r.get());
    return v;
  }
};

// UMI text -> members, over the appended clusters.
template <class Array>
std::map<std::string, size_t> groups(const Array& out) {
  std::map<std::string, size_t> m;
  for (const auto& c : out) m[c.text] += c.reads.size();
  return m;
}

std::map<std::string, size_t> correct(const BarcodeECCModelBase& model, Cluster& c, ReadAndEdLog* log = nullptr) {
  SingleReadClusterArray out;
  model.correctSingleCluster(c.single, out, log, nullptr);
  return groups(out);
}

std::unique_ptr<BarcodeECCModelByMatch> byMatch(int maxDist, int editDist, int mode) {
  auto m = std::make_unique<BarcodeECCModelByMatch>("RX", maxDist, editDist, mode);
  m->prepare();
  m->suffixState = 0;
  return m;
}

}  // namespace

TEST(UmiLinkGraph, RootedComponents) {
  struct Case {
    LinkList links;
    bool drop;
    int result;
    std::vector<std::vector<int32_t>> groups;
  };
  const std::vector<Case> cases = {
      {{{0, 2}, {1, 2}, {3, 4}}, true, 2, {{4, 3}, {2, 0, 1}}},
      {{{0, 1}, {1, 0}}, true, -1, {}},
      {{{0, 1}, {1, 2}}, true, 1, {{2, 1, 0}}},
      // vertex 1 lies below the largest number and has no link
      {{{0, 2}}, false, 2, {{2, 0}, {1}}},
      {{{0, 2}}, true, 1, {{2, 0}}},
      {{}, true, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<int32_t>> g;
    EXPECT_EQ(rooted_components(c.links, g, c.drop), c.result);
    EXPECT_EQ(g, c.groups);
  }
  // Groups are appended to what the caller holds.
  std::vector<std::vector<int32_t>> g{{9}};
  EXPECT_EQ(rooted_components({{0, 1}}, g, true), 2);
}

TEST(UmiBarcodeStore, AddGiveBackAbsorb) {
  SmallStringStore s(8);
  char* a = s.add("abcd", 4);
  char* b = s.add("ef", 2);
  EXPECT_EQ(b, a + 4);
  s.giveBack(2);
  EXPECT_EQ(s.add("gh", 2), b);  // the bytes given back are reused
  char* c = s.add("ijkl", 4);     // 2 bytes left: a new block
  EXPECT_EQ(s.blockCount(), 2u);
  EXPECT_EQ(std::string(c, 4), "ijkl");
  EXPECT_EQ(std::string(a, 6), "abcdgh");
  char* big = s.add("0123456789", 10);  // longer than a block
  EXPECT_EQ(std::string(big, 10), "0123456789");
  SmallStringStore other(16);
  const char* o = other.add("xyz", 3);
  s.absorb(other);
  EXPECT_EQ(other.blockCount(), 0u);
  EXPECT_EQ(s.blockCount(), 4u);
  EXPECT_EQ(std::string(o, 3), "xyz");  // still alive, owned by s now
}

TEST(UmiBarcodeBase, ExactGroupsAndUntaggedFirst) {
  BarcodeECCModelBase model("RX");
  model.suffixState = 0;
  // All reads untagged: one copy of the source.
  Cluster none;
  none.add("", 3);
  none.single.key = "k";
  none.single.id = 7;
  none.single.anchor = 1234;
  none.single.unsafe = 2;
  SingleReadClusterArray out;
  model.correctSingleCluster(none.single, out, nullptr, nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "");
  EXPECT_EQ(out[0].key, "k");
  EXPECT_EQ(out[0].id, 7);
  EXPECT_EQ(out[0].anchor, 1234);
  EXPECT_EQ(out[0].unsafe, 2);
  EXPECT_EQ(out[0].reads, none.single.reads);

  Cluster c;
  c.add("AAAA", 3);
  c.add("", 1);
  c.add("AAAT", 1);
  c.single.key = "k";
  c.single.id = 3;
  out.clear();
  model.correctSingleCluster(c.single, out, nullptr, nullptr);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "");  // the untagged cluster comes first
  EXPECT_EQ(out[0].reads.size(), 1u);
  std::map<std::string, std::pair<std::string, size_t>> got;
  for (size_t i = 1; i < out.size(); ++i) {
    got[out[i].text] = {out[i].key, out[i].reads.size()};
    EXPECT_EQ(out[i].id, 3);
  }
  const std::map<std::string, std::pair<std::string, size_t>> want = {{"AAAA", {"AAAA-k", 3}},
                                                                       {"AAAT", {"AAAT-k", 1}}};
  EXPECT_EQ(got, want);

  // Pairs group by the first read's tag and keep the bounds; an empty key
  // text gives the UMI text alone.
  Cluster p;
  p.addPairs("ACGT", 2);
  p.paired.lowBound = 5;
  p.paired.highBound = 9;
  PairedReadClusterArray pout;
  model.correctPairedCluster(p.paired, pout, nullptr, nullptr);
  ASSERT_EQ(pout.size(), 1u);
  EXPECT_EQ(pout[0].key, "ACGT");
  EXPECT_EQ(pout[0].lowBound, 5);
  EXPECT_EQ(pout[0].highBound, 9);
  EXPECT_EQ(pout[0].reads, p.paired.reads);
}

TEST(UmiBarcodeBase, StrandSuffix) {
  struct Case {
    std::vector<std::string> values;  // tag values of the reads in order ("" no tag)
    int state;                        // suffixState afterwards, or 9 for the error
  };
  const std::vector<Case> cases = {
      {{"", "ACGT-1", "ACGT-3"}, 1},  // the first tagged read decides
      {{"ACGT-2"}, 1},
      {{"ACGT-3"}, 9},
      {{"-1"}, 9},  // too short for a suffix form
      {{"ACGT-x"}, 0},
      {{"ACGT"}, 0},
      {{"A"}, 0},  // one character: no byte before the value is read
      {{""}, -1},  // no tagged read: undecided
  };
  for (const Case& c : cases) {
    BarcodeECCModelBase model("RX");
    Cluster cl;
    for (const auto& v : c.values) cl.add(v, 1);
    if (c.state == 9) {
      try {
        model.checkTagSuffix(cl.all(), "Dedup");
        ADD_FAILURE() << c.values.back();
      } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Dedup: Invalid RX tag value " + c.values.back() + " in read r0\n");
      }
      continue;
    }
    model.checkTagSuffix(cl.all(), "Dedup");
    EXPECT_EQ(model.suffixState.load(), c.state) << c.values.back();
  }
  // Both strands share one group named without the suffix.
  BarcodeECCModelBase model("RX");
  Cluster cl;
  cl.add("ACGT-1", 2);
  cl.add("ACGT-2", 1);
  cl.add("ACGA-2", 1);
  model.checkTagSuffix(cl.all(), "Dedup");
  ASSERT_EQ(model.suffixState.load(), 1);
  const std::map<std::string, size_t> want = {{"ACGT", 3}, {"ACGA", 1}};
  EXPECT_EQ(correct(model, cl), want);
  // A value too short for the suffix form while the state is 1.
  cl.add("A1", 1);
  try {
    correct(model, cl);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Dedup: Invalid RX tag value A1 in read r4\n");
  }
}

TEST(UmiBarcodeModel, CreationRules) {
  struct Case {
    std::string tag;
    int dist, lev, mode;
    bool rna;
    int kind;  // 0 none, 1 exact, 2 by match
    int maxDist, editDist, wantMode;
  };
  const std::vector<Case> cases = {
      {"", 1, 0, 0, false, 0, 0, 0, 0},      {"RX", 0, 0, 0, false, 1, 0, 0, 0},
      {"RX", 1, 0, 0, false, 2, 1, 0, 0},    {"RX", 1, 0, 0, true, 2, 1, 0, 10},
      {"RX", 2, 0, 0, true, 2, 2, 0, 90},    {"RX", 1, -2, 0, true, 2, 2, 2, 90},
      {"RX", 1, 3, 1, true, 2, 3, 3, 1},     {"RX", 3, 0, -1, false, 2, 3, 0, -1},
  };
  for (const Case& c : cases) {
    auto m = createBarcodeModel(c.tag, c.dist, c.lev, c.mode, c.rna);
    if (c.kind == 0) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    auto* bm = dynamic_cast<BarcodeECCModelByMatch*>(m.get());
    EXPECT_EQ(bm != nullptr, c.kind == 2);
    EXPECT_EQ(m->tagName, c.tag);
    if (!bm) continue;
    EXPECT_EQ(bm->maxDist, c.maxDist);
    EXPECT_EQ(bm->editDist, c.editDist);
    EXPECT_EQ(bm->mode, c.wantMode);
    EXPECT_EQ(bm->dist.count_limit, c.maxDist);
    EXPECT_EQ(bm->dist.max_dist, c.editDist);
    EXPECT_EQ(bm->dist.dangling, 1);
    EXPECT_EQ(bm->dist.count_filter, 0);
  }
}

namespace {
// Two items made ready for distance() as a correction would.
struct Pair {
  GroupItemSingle a, b;
  uint8_t pa[16], pb[16];
  Pair(const std::string& x, const std::string& y) : tx(x), ty(y) {
    set(a, tx, pa);
    set(b, ty, pb);
  }
  std::string tx, ty;
  void set(GroupItemSingle& it, const std::string& t, uint8_t* buf) {
    it.tag = t.data();
    it.tagLen = static_cast<int64_t>(t.size());
    countBases(t.data(), static_cast<int>(t.size()), it.baseCounts);
    it.hasN = t.find('N') != std::string::npos;
    it.packedLen = static_cast<int64_t>(packTag(t.data(), t.size(), segmentBases(static_cast<int64_t>(t.size())), buf));
    it.packed = buf;
  }
};
}  // namespace

TEST(UmiBarcodeModel, TagDistance) {
  struct Case {
    std::string a, b;
    int editDist;
    int want;
  };
  const std::vector<Case> cases = {
      {"ACGT", "ACGA", 0, 1},
      {"ACGT", "TGCA", 0, 4},
      {"ACGT", "ACGTA", 0, INT_MAX},  // lengths differ: the barcode distance cannot compare them
      {"ACNT", "ACGT", 0, 1},         // an N: compared as text
      {"AAAA", "CCCC", 1, 2},         // base counts differ by 8 > 2: no alignment
      {"ACGTACGT", "ACGTACG", 1, 0},  // different lengths: the banded edit distance (a dangling end)
  };
  for (const Case& c : cases) {
    auto m = byMatch(c.editDist ? c.editDist : 1, c.editDist, 0);
    Pair p(c.a, c.b);
    EXPECT_EQ(m->distance(p.a, p.b), c.want) << c.a << " " << c.b;
  }
}

TEST(UmiBarcodeModel, PackedHammingEqualsPlainCount) {
  std::mt19937 rng(81);
  const char* bases = "ACGT";
  int checked = 0;
  for (int len : {1, 7, 8, 12, 33, 40, 41, 48, 49, 63, 64}) {
    const int S = segmentBases(len);
    for (int n = 0; n < 2000; ++n) {
      std::string a(static_cast<size_t>(len), 'A'), b;
      for (char& ch : a) ch = bases[rng() % 4];
      b = a;
      const int flips = static_cast<int>(rng() % static_cast<unsigned>(len + 1));
      for (int f = 0; f < flips; ++f) b[rng() % static_cast<unsigned>(len)] = bases[rng() % 4];
      uint8_t pa[16], pb[16];
      const size_t P = packTag(a.data(), a.size(), S, pa);
      ASSERT_EQ(packTag(b.data(), b.size(), S, pb), P);
      ASSERT_EQ(P, static_cast<size_t>(((len - 1) / S + 1) * S / 4));
      int plain = 0;
      for (int i = 0; i < len; ++i) plain += a[static_cast<size_t>(i)] != b[static_cast<size_t>(i)];
      ASSERT_EQ(packedMismatches(pa, pb, P), plain) << a << " " << b;
      ++checked;
    }
  }
  for (int n = 0; n < 78000; ++n) {  // lengths 1-64 at random
    const int len = 1 + static_cast<int>(rng() % 64);
    std::string a(static_cast<size_t>(len), 'A'), b(static_cast<size_t>(len), 'A');
    for (char& ch : a) ch = bases[rng() % 4];
    for (char& ch : b) ch = bases[rng() % 4];
    uint8_t pa[16], pb[16];
    const size_t P = packTag(a.data(), a.size(), segmentBases(len), pa);
    packTag(b.data(), b.size(), segmentBases(len), pb);
    int plain = 0;
    for (int i = 0; i < len; ++i) plain += a[static_cast<size_t>(i)] != b[static_cast<size_t>(i)];
    ASSERT_EQ(packedMismatches(pa, pb, P), plain);
    ++checked;
  }
  EXPECT_GE(checked, 100000);
}

// Every version of the candidate scan against a plain scan written from the
// rule: bases compared two bits at a time, candidates walked top down.
TEST(UmiBarcodeScan, EveryVersionMatchesAPlainScan) {
  using barcode_scan::Query;
  using barcode_scan::State;
  std::mt19937_64 rng(8117);
  auto plainDistance = [](uint64_t a, uint64_t b) {
    int d = 0;
    for (int k = 0; k < 32; ++k) d += ((a >> (2 * k)) & 3) != ((b >> (2 * k)) & 3);
    return d;
  };
  auto plainScan = [&](const Query& q, State& s) {
    int64_t c = q.top;
    for (; c > q.u; --c) {
      if (q.hasMore && q.counts[c] < q.moreMin) break;
      const int d = plainDistance(q.x, q.w0[c]) + (q.w1 ? plainDistance(q.y, q.w1[c]) : 0);
      if (d <= q.maxDist) {
        if (d < s.minEd) {
          s.minEd = d;
          s.num = 1;
        } else if (d == s.minEd) {
          ++s.num;
        }
      }
      if (d < s.best && (!q.byCount || q.counts[c] > 0)) {
        s.best = d;
        s.found = c;
        if (d <= 1 && s.num > 1) {
          --c;
          break;
        }
      }
    }
    return static_cast<uint64_t>(q.top - c);
  };
  std::vector<barcode_scan::ScanFn> versions;
  for (simd::Isa isa : simd::supported_isas())
    if (barcode_scan::ScanFn f = barcode_scan::scanKernels().get(isa)) versions.push_back(f);
  ASSERT_FALSE(versions.empty());
  ASSERT_EQ(versions.front(), barcode_scan::scanKernels().scalar);
  int stops = 0, founds = 0, cases = 0;
  for (int round = 0; round < 3000; ++round) {
    const int len = 1 + static_cast<int>(rng() % 64);  // bases; above 32 two words
    const bool wide = len > 32;
    const uint64_t m0 = len >= 32 ? ~0ull : (1ull << (2 * len)) - 1;
    const uint64_t m1 = !wide ? 0 : len == 64 ? ~0ull : (1ull << (2 * (len - 32))) - 1;
    const size_t n = 2 + rng() % 300;
    std::vector<uint64_t> w0(n), w1(n);
    std::vector<int32_t> counts(n);
    // Tags near one another (a few changed bases) so that small distances,
    // ties and stops occur, and counts ascending as in a sorted subgroup.
    const uint64_t base0 = rng() & m0, base1 = rng() & m1;
    int32_t cnt = 0;
    for (size_t c = 0; c < n; ++c) {
      uint64_t a = base0, b = base1;
      const int flips = static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        const int k = static_cast<int>(rng() % static_cast<unsigned>(len));
        const uint64_t v = (rng() % 3 + 1);
        if (k < 32) a ^= v << (2 * k); else b ^= v << (2 * (k - 32));
      }
      if (rng() % 8 == 0) a = rng() & m0;
      w0[c] = a & m0;
      w1[c] = b & m1;
      if (rng() % 5 == 0) ++cnt;
      counts[c] = rng() % 10 == 0 ? 0 : cnt;
    }
    Query q;
    q.w0 = w0.data();
    q.w1 = wide ? w1.data() : nullptr;
    q.counts = counts.data();
    const size_t a = rng() % n;
    q.x = w0[a];
    q.y = w1[a];
    q.top = static_cast<int64_t>(n) - 1;
    q.u = static_cast<int64_t>(rng() % n) - 1;
    q.maxDist = static_cast<int>(rng() % 3);
    q.hasMore = rng() % 2;
    q.moreMin = static_cast<int64_t>(rng() % static_cast<unsigned>(cnt + 2));
    q.byCount = rng() % 2;
    State start{static_cast<int>(rng() % 3) == 0 ? INT_MAX : static_cast<int>(rng() % 4),
                static_cast<int>(rng() % 3), rng() % 2 ? INT_MAX : static_cast<int>(rng() % 5), -1};
    State want = start;
    const uint64_t compared = plainScan(q, want);
    stops += compared < static_cast<uint64_t>(q.top - std::max<int64_t>(q.u, -1));
    founds += want.found >= 0;
    for (barcode_scan::ScanFn f : versions) {
      State got = start;
      ASSERT_EQ(f(q, got), compared) << "round " << round;
      ASSERT_EQ(got.minEd, want.minEd) << "round " << round;
      ASSERT_EQ(got.num, want.num) << "round " << round;
      ASSERT_EQ(got.best, want.best) << "round " << round;
      ASSERT_EQ(got.found, want.found) << "round " << round;
    }
    ++cases;
  }
  // The cases reach the early ends (a tie at distance 1, or a count below
  // the bound) and the found targets, not only full scans.
  EXPECT_GT(stops, 300);
  EXPECT_GT(founds, 1000);
  EXPECT_EQ(cases, 3000);
}

TEST(UmiBarcodeMatch, DefaultSingletonRule) {
  auto m = byMatch(1, 0, 0);
  // AAAAAAAA x5 + AAAAAAAT x1: one group of six; one record per moved read.
  Cluster c;
  c.add("AAAAAAAA", 5);
  c.add("AAAAAAAT", 1);
  ReadAndEdLog log;
  SingleReadClusterArray out;
  m->correctSingleCluster(c.single, out, &log, nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "AAAAAAAA");
  EXPECT_EQ(out[0].reads.size(), 6u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].read, c.single.reads[5]);
  EXPECT_EQ(log[0].ed, 1);
  EXPECT_EQ(log[0].fromCount, 1);
  EXPECT_EQ(log[0].toCount, 5);
  EXPECT_EQ(log[0].fromMinEd, 1);
  EXPECT_EQ(log[0].fromNumAtMinEd, 1);
  EXPECT_STREQ(log[0].text, "");  // debug_tag_match unset
  // The same for pairs: two records, one per read of the moved pair.
  Cluster p;
  p.addPairs("AAAAAAAA", 5);
  p.addPairs("AAAAAAAT", 1);
  PairedReadClusterArray pout;
  ReadAndEdLog plog;
  m->correctPairedCluster(p.paired, pout, &plog, nullptr);
  ASSERT_EQ(pout.size(), 1u);
  EXPECT_EQ(pout[0].reads.size(), 6u);
  ASSERT_EQ(plog.size(), 2u);
  EXPECT_EQ(plog[0].read, p.paired.reads[5].first);
  EXPECT_EQ(plog[1].read, p.paired.reads[5].second);
  for (const auto& r : plog) {
    EXPECT_EQ(r.ed, 1);
    EXPECT_EQ(r.fromCount, 1);
    EXPECT_EQ(r.toCount, 5);
  }
}

namespace {

// The all-pairs singleton rule and the application of its moves, written
// out plainly over tag texts (Hamming by character, unequal lengths never
// match), for single reads: the final groups (tag -> read names), the
// records as text and the number of distances taken.
struct PlainRun {
  std::map<std::string, std::vector<std::string>> groups;
  std::vector<std::string> records;
  uint64_t compared = 0;
};
PlainRun plainSingletonRule(const std::vector<std::pair<std::string, std::vector<std::string>>>& tags, int maxDist,
                            int mode) {
  struct It {
    std::string tag;
    std::vector<std::string> reads;
    int count, minEd = INT_MAX, num = 0;
  };
  std::vector<It> v;
  for (const auto& [t, r] : tags) v.push_back({t, r, static_cast<int>(r.size())});
  std::sort(v.begin(), v.end(), [](const It& a, const It& b) { return a.count != b.count ? a.count < b.count : a.tag < b.tag; });
  PlainRun out;
  const int64_t n = static_cast<int64_t>(v.size());
  std::vector<std::pair<int64_t, std::pair<int64_t, int>>> moves;  // source -> (target, ed)
  if (n >= 2 && v[0].count == 1) {
    int64_t j = 0;
    while (j + 1 < n && v[static_cast<size_t>(j + 1)].count == 1) ++j;
    for (int64_t i = j; i >= 0; --i) {
      It& x = v[static_cast<size_t>(i)];
      const int64_t u = mode < 0 ? j : i;
      int best = INT_MAX;
      int64_t target = -1;
      for (int64_t c = n - 1; c > u; --c) {
        const std::string& y = v[static_cast<size_t>(c)].tag;
        int d = INT_MAX;
        if (y.size() == x.tag.size()) {
          d = 0;
          for (size_t k = 0; k < y.size(); ++k) d += y[k] != x.tag[k];
        }
        ++out.compared;
        if (d <= maxDist) {
          if (d < x.minEd) {
            x.minEd = d;
            x.num = 1;
          } else if (d == x.minEd) {
            ++x.num;
          }
        }
        if (d < best) {
          best = d;
          target = c;
          if (d <= 1 && x.num > 1) break;
        }
      }
      if (target >= 0 && best <= maxDist) moves.push_back({i, {target, best}});
    }
  }
  // Lowest-ranked sources first (the rank of the unmerged items).
  std::sort(moves.begin(), moves.end());
  for (const auto& [s, te] : moves) {
    It& a = v[static_cast<size_t>(s)];
    It& b = v[static_cast<size_t>(te.first)];
    if (a.reads.empty() || b.reads.empty()) continue;
    out.records.push_back(a.reads[0] + " " + std::to_string(te.second) + " " + std::to_string(a.count) + " " +
                          std::to_string(b.count) + " " + std::to_string(a.minEd) + " " + std::to_string(a.num));
    b.reads.insert(b.reads.end(), a.reads.begin(), a.reads.end());
    a.reads.clear();
    a.count = 0;
    b.count = static_cast<int>(b.reads.size());
  }
  for (const It& x : v)
    if (!x.reads.empty()) out.groups[x.tag] = x.reads;
  return out;
}

}  // namespace

TEST(UmiBarcodeMatch, AllPairsScansAgainstThePlainRule) {
  // Clusters big enough for the packed scans and for pool tasks: tags of
  // 12 bases (one word each), 40 and 48 bases (two words), and mixed
  // lengths with some N (the per-pair distance); maxDist 1 and 2, scans
  // bounded below by each singleton (mode 0) or by the last one (mode -2).
  // The large clusters (thousands of tags) take the long-vector rank sorts
  // (one packed word of 2-bit codes for one-length ACGT tags, byte ranks
  // for mixed lengths and N, the wide keys for 40 bases) and, with the
  // pool, the values found by pool tasks and the clusters filled during
  // the scans.
  struct Case {
    std::vector<int> lengths;
    bool withN;
    int maxDist, mode;
    size_t distinct = 700;
  };
  const std::vector<Case> cases = {
      {{12}, false, 1, 0},       {{12}, false, 2, 0},         {{12}, false, 1, -2},
      {{40}, false, 1, 0},       {{48}, false, 2, -2},        {{8, 9, 12}, true, 1, 0},
      {{8, 9, 12}, true, 2, -2}, {{12}, false, 1, 0, 9000},   {{8, 9, 12}, true, 1, 0, 5000},
      {{40}, false, 1, -2, 5000},
  };
  thread_coop pool;
  for (int i = 0; i < 4; ++i) pool.start([] {});
  std::mt19937 rng(8181);
  for (const Case& k : cases) {
    Cluster c;
    std::map<std::string, std::vector<std::string>> byTag;
    auto add = [&](const std::string& t, int count) {
      const int first = c.serial;
      c.add(t, count);
      for (int r = first; r < c.serial; ++r) byTag[t].push_back("r" + std::to_string(r));
    };
    while (byTag.size() < k.distinct) {
      std::string t(static_cast<size_t>(k.lengths[rng() % k.lengths.size()]), 'A');
      for (char& ch : t) ch = "ACGT"[rng() % 4];
      if (k.withN && rng() % 8 == 0) t[rng() % t.size()] = 'N';
      if (byTag.count(t)) continue;
      add(t, rng() % 3 == 0 ? 2 + static_cast<int>(rng() % 5) : 1);
      // Near copies: singletons at distance 1 and 2 (some of them ties).
      for (int e = static_cast<int>(rng() % 3); e > 0; --e) {
        std::string u = t;
        for (int f = 1 + static_cast<int>(rng() % 2); f > 0; --f) u[rng() % u.size()] = "ACGT"[rng() % 4];
        if (!byTag.count(u)) add(u, 1);
      }
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> tags(byTag.begin(), byTag.end());
    const PlainRun want = plainSingletonRule(tags, k.maxDist, k.mode);
    ASSERT_FALSE(want.records.empty());
    auto m = byMatch(k.maxDist, 0, k.mode);
    for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool}) {
      SingleReadClusterArray out;
      ReadAndEdLog log;
      const uint64_t before = barcodeComparisonCount();
      m->correctSingleCluster(c.single, out, &log, p);
      const std::string what = "lengths " + std::to_string(k.lengths[0]) + " maxDist " + std::to_string(k.maxDist) +
                               " mode " + std::to_string(k.mode) + " tags " + std::to_string(k.distinct) +
                               (p ? " pool" : "");
      EXPECT_EQ(barcodeComparisonCount() - before, want.compared) << what;
      std::map<std::string, std::vector<std::string>> got;
      for (const auto& g : out)
        for (const Read* r : g.reads) got[g.text].push_back(r->name);
      EXPECT_EQ(got, want.groups) << what;
      std::vector<std::string> records;
      for (const auto& e : log)
        records.push_back(std::string(e.read->name) + " " + std::to_string(e.ed) + " " + std::to_string(e.fromCount) +
                          " " + std::to_string(e.toCount) + " " + std::to_string(e.fromMinEd) + " " +
                          std::to_string(e.fromNumAtMinEd));
      EXPECT_EQ(records, want.records) << what;
    }
  }
  pool.join();
}

TEST(UmiBarcodeMatch, RulesUnderEachSearch) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> tags;
    int mode;
    std::map<std::string, size_t> want;
  };
  const std::vector<Case> cases = {
      {"no singleton: nothing corrected", {{"AAAA", 2}, {"AAAT", 5}}, 0, {{"AAAA", 2}, {"AAAT", 5}}},
      {"equal targets: the larger tag", {{"AAAC", 1}, {"AAAA", 3}, {"AAAG", 3}}, 0, {{"AAAA", 3}, {"AAAG", 4}}},
      {"singleton to a singleton", {{"AAAC", 1}, {"AAAA", 1}}, 0, {{"AAAC", 2}}},
      {"directional tree to its root",
       {{"AATT", 1}, {"AAAT", 4}, {"AAAA", 10}},
       1,
       {{"AAAA", 15}}},
      {"directional: 6 < 2*4-1", {{"AAAT", 4}, {"AAAA", 6}}, 1, {{"AAAT", 4}, {"AAAA", 6}}},
      {"directional: 7 >= 2*4-1", {{"AAAT", 4}, {"AAAA", 7}}, 1, {{"AAAA", 11}}},
      {"directional: distance 2 never links", {{"AATT", 1}, {"AAAA", 10}}, 1, {{"AATT", 1}, {"AAAA", 10}}},
      // RNA defaults on 12-base tags: two segment passes; a difference in
      // base 3 meets in pass 0, one in base 10 in pass 1.
      {"segments, base 3",
       {{"ACGTACGTACGT", 4}, {"ACGAACGTACGT", 1}, {"ACGTACGTACAT", 1}, {"TTTTTTTTTTTT", 1}},
       10,
       {{"ACGTACGTACGT", 6}, {"TTTTTTTTTTTT", 1}}},
      {"segments, mode 11 directional",
       {{"ACGTACGTACGT", 9}, {"ACGAACGTACGT", 2}, {"ACGTACGTACAT", 3}},
       11,
       {{"ACGTACGTACGT", 14}}},
  };
  for (const Case& c : cases) {
    auto m = byMatch(1, 0, c.mode);
    Cluster cl;
    for (const auto& [t, n] : c.tags) cl.add(t, n);
    EXPECT_EQ(correct(*m, cl), c.want) << c.what;
  }
}

TEST(UmiBarcodeMatch, ImmediateAgainstMappedMerges) {
  // CCAA -> CCCA -> CCCC: read pairs merge at once from the highest-ranked
  // singleton down, so CCCA is empty when CCAA looks for it; single reads
  // record both and apply them lowest first, so the chain ends in CCCC.
  auto m = byMatch(1, 0, 0);
  Cluster p;
  p.addPairs("CCCC", 3);
  p.addPairs("CCCA", 1);
  p.addPairs("CCAA", 1);
  PairedReadClusterArray pout;
  m->correctPairedCluster(p.paired, pout, nullptr, nullptr);
  const std::map<std::string, size_t> wantPaired = {{"CCCC", 4}, {"CCAA", 1}};
  EXPECT_EQ(groups(pout), wantPaired);

  Cluster s;
  s.add("CCCC", 3);
  s.add("CCCA", 1);
  s.add("CCAA", 1);
  ReadAndEdLog log;
  const std::map<std::string, size_t> wantSingle = {{"CCCC", 5}};
  EXPECT_EQ(correct(*m, s, &log), wantSingle);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].fromCount, 1);  // CCAA into CCCA
  EXPECT_EQ(log[0].toCount, 1);
  EXPECT_EQ(log[1].fromCount, 2);  // then CCCA, holding both, into CCCC
  EXPECT_EQ(log[1].toCount, 3);
}

TEST(UmiBarcodeMatch, LongTags) {
  // Tags of 40, 41, 48, 49 and 64 bases correct across every segment.
  std::mt19937 rng(7);
  for (int len : {40, 41, 48, 49, 64}) {
    std::string t(static_cast<size_t>(len), 'A');
    for (char& ch : t) ch = "ACGT"[rng() % 4];
    for (int mode : {0, 10}) {
      auto m = byMatch(1, 0, mode);
      Cluster c;
      c.add(t, 3);
      std::map<std::string, size_t> want = {{t, 3}};
      for (int pos : {0, len / 2, len - 1}) {
        std::string v = t;
        v[static_cast<size_t>(pos)] = v[static_cast<size_t>(pos)] == 'A' ? 'C' : 'A';
        c.add(v, 1);
        ++want[t];
      }
      std::string far = t;
      for (int i = 0; i < len; i += 4) far[static_cast<size_t>(i)] = far[static_cast<size_t>(i)] == 'G' ? 'T' : 'G';
      c.add(far, 1);
      want[far] = 1;
      EXPECT_EQ(correct(*m, c), want) << len << " mode " << mode;
    }
  }
}

TEST(UmiBarcodeMatch, EmptyValueTakesNoPart) {
  auto m = byMatch(2, 0, 0);
  Cluster c;
  c.add("AA", 3);
  c.add("A", 1);
  c.add(std::string(), 0);
  // An empty value (present but of length 0) is its own group.
  c.owned.push_back(makeRead("e", 0, 0, 100, "4M", "ACGT", {textTag("RX", "")}));
  c.single.reads.push_back(c.owned.back().get());
  const std::map<std::string, size_t> want = {{"", 1}, {"AA", 3}, {"A", 1}};
  EXPECT_EQ(correct(*m, c), want);
}

TEST(UmiBarcodeMatch, TooLongTagIsAnError) {
  auto m = byMatch(1, 0, 0);
  Cluster c;
  c.add(std::string(65, 'A'), 2);
  c.add("ACGT", 1);
  try {
    correct(*m, c);
    ADD_FAILURE() << "a 65-base tag was taken";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Error: Cannot support barcode length more than 64bp\n");
  }
}

TEST(UmiBarcodeMinimizer, Seeds) {
  std::vector<MinimizerSeed> s;
  computeTagMinimizers(std::string(20, 'A').c_str(), 20, 15, 5, s);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].pos, 4u);  // equal hashes: the later k-mer wins
  EXPECT_EQ(s[0].hash, minimizerHash(0));
  s.clear();
  computeTagMinimizers(std::string(19, 'A').c_str(), 19, 15, 5, s);
  EXPECT_TRUE(s.empty());
  // A tag shifted by one base carries its seeds one position later.
  const std::string t = "GATTACAGGCATCGATCGGATCCATGACTG";
  std::vector<MinimizerSeed> a, b;
  computeTagMinimizers(t.c_str(), 30, 15, 5, a);
  const std::string shifted = "C" + t.substr(0, 29);
  computeTagMinimizers(shifted.c_str(), 30, 15, 5, b);
  bool shiftedSeed = false;
  for (const auto& x : a)
    for (const auto& y : b) shiftedSeed |= x.hash == y.hash && y.pos == x.pos + 1;
  EXPECT_TRUE(shiftedSeed);
}

TEST(UmiBarcodeMinimizer, MatchesIndependentImplementation) {
  testutil::TempDir dir;
  std::mt19937 rng(1481);
  std::ostringstream tags, ours;
  for (int n = 0; n < 10000; ++n) {
    const int len = 1 + static_cast<int>(rng() % 64);
    const int k = 1 + static_cast<int>(rng() % 31);
    const int w = 1 + static_cast<int>(rng() % 8);
    std::string t(static_cast<size_t>(len), 'A');
    for (char& ch : t) ch = "ACGTN"[rng() % 5];
    tags << t << ' ' << k << ' ' << w << '\n';
    std::vector<MinimizerSeed> s;
    computeTagMinimizers(t.c_str(), len, k, w, s);
    for (const auto& x : s) ours << x.hash << ':' << x.pos << ' ';
    ours << '\n';
  }
  testutil::write_file(dir.file("tags.txt"), tags.str());
  int status = 0;
  const std::string ref = testutil::run_output(std::string("/usr/bin/python3 ") + PELMORIX_SOURCE_DIR +
                                                   "/tests/algo/umi/umi_minimizer_ref.py " + dir.file("tags.txt"),
                                               &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ref, ours.str());
}

TEST(UmiBarcodeMinimizer, Search) {
  const std::string base = "GATTACAGGCATCGATCGGATCCATGACTG";
  auto variant = [&](int pos) {
    std::string v = base;
    v[static_cast<size_t>(pos)] = v[static_cast<size_t>(pos)] == 'A' ? 'C' : 'A';
    return v;
  };
  {  // too short a first tag
    auto m = byMatch(1, 0, 90);
    Cluster c;
    c.add(std::string(19, 'A'), 1);
    c.add(std::string(19, 'C'), 1);
    try {
      correct(*m, c);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Error: tag len 19 is too short for lsh method\n");
    }
  }
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> tags;
    int mode, editDist;
    std::map<std::string, size_t> want;
  };
  const std::vector<Case> cases = {
      {"mode 90: singleton merged", {{base, 5}, {variant(29), 1}}, 90, 0, {{base, 6}}},
      {"mode 90: count 3 never corrected", {{base, 5}, {variant(29), 3}}, 90, 0, {{base, 5}, {variant(29), 3}}},
      {"mode 91: count 3 into count 5", {{base, 5}, {variant(29), 3}}, 91, 0, {{base, 8}}},
      {"mode 91: count 3 not into count 4", {{base, 4}, {variant(29), 3}}, 91, 0, {{base, 4}, {variant(29), 3}}},
      // one base in front: every seed moves one position on
      {"editDist 1: shifted seeds", {{base, 5}, {"C" + base.substr(0, 29), 1}}, 90, 1, {{base, 6}}},
  };
  for (const Case& c : cases) {
    auto m = byMatch(1, c.editDist, c.mode);
    Cluster cl;
    for (const auto& [t, n] : c.tags) cl.add(t, n);
    EXPECT_EQ(correct(*m, cl), c.want) << c.what;
  }
  // Two tags that share no minimizer are never compared, however close.
  std::vector<MinimizerSeed> a, b;
  const std::string x = std::string(10, 'A') + "C" + std::string(9, 'A');
  const std::string y = std::string(10, 'A') + "G" + std::string(9, 'A');
  computeTagMinimizers(x.c_str(), 20, 15, 5, a);
  computeTagMinimizers(y.c_str(), 20, 15, 5, b);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  if (a[0].hash != b[0].hash) {
    auto m = byMatch(1, 0, 90);
    Cluster cl;
    cl.add(x, 5);
    cl.add(y, 1);
    const std::map<std::string, size_t> want = {{x, 5}, {y, 1}};
    EXPECT_EQ(correct(*m, cl), want);
  }
}

// The seed search compares only tags that share a seed: a singleton whose
// highest-ranked neighbour at distance 1 differs in the middle base (no
// shared seed) merges into a lower-ranked neighbour at the same distance,
// where all pairs takes the highest-ranked one. So the seed search's merges
// are not always a subset of all pairs'.
TEST(UmiBarcodeMinimizer, EqualDistanceTargetsUnderSeedsAndAllPairs) {
  auto shares = [](const std::string& a, const std::string& b) {
    std::vector<MinimizerSeed> sa, sb;
    computeTagMinimizers(a.c_str(), 30, 15, 5, sa);
    computeTagMinimizers(b.c_str(), 30, 15, 5, sb);
    for (const auto& x : sa)
      for (const auto& y : sb)
        if (x == y) return true;
    return false;
  };
  std::mt19937 rng(30);
  std::string x, mid, last;
  for (int tries = 0; tries < 1000 && x.empty(); ++tries) {
    std::string t(30, 'A');
    for (char& ch : t) ch = "ACGT"[rng() % 4];
    std::string m = t, l = t;
    m[15] = m[15] == 'A' ? 'C' : 'A';
    l[29] = l[29] == 'A' ? 'C' : 'A';
    if (!shares(t, m) && shares(t, l)) x = t, mid = m, last = l;
  }
  ASSERT_FALSE(x.empty());
  std::map<std::string, size_t> got[2];
  for (int k = 0; k < 2; ++k) {
    auto m = byMatch(1, 0, k == 0 ? 0 : 90);
    Cluster cl;
    cl.add(mid, 5);
    cl.add(last, 3);
    cl.add(x, 1);
    got[k] = correct(*m, cl);
  }
  const std::map<std::string, size_t> allPairs = {{mid, 6}, {last, 3}};
  const std::map<std::string, size_t> seeds = {{mid, 5}, {last, 4}};
  EXPECT_EQ(got[0], allPairs);
  EXPECT_EQ(got[1], seeds);
}
