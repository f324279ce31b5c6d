// The core of duplicate marking on hand-made records and reads: sort orders
// and keys, clusters, the parallel sort, junction spans and components, the
// score-info parser and lookup, optical duplicates, coordinate tolerance,
// mate fixing, the library-size estimate and partial metrics.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/dedup/DupMetrics.h"
#include "algo/dedup/DupRecords.h"
#include "algo/dedup/LargeSpanFilter.h"
#include "algo/dedup/MarkDup.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/ScoreInfo.h"
#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiUtil.h"
#include "base/exception.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "support/test_pool.h"
#include "support/test_util.h"

namespace {

// A read with its own storage for name, CIGAR and qualities.
struct TestRead {
  Read r;
  std::string name;
  std::vector<uint32_t> cigar;
  std::vector<uint8_t> quals;

  TestRead(const std::string& n, int flag, int tid, int pos, const std::string& cig, int mtid = -1, int mpos = -1,
           int qual = 30) {
    name = n;
    int len = 0, num = 0, ref = 0;
    for (char c : cig) {
      if (isdigit(static_cast<unsigned char>(c))) {
        num = num * 10 + (c - '0');
        continue;
      }
      const char* ops = "MIDNSHP=XB";
      uint32_t op = static_cast<uint32_t>(strchr(ops, c) - ops);
      cigar.push_back(bam_cigar_gen(num, op));
      if (bam_cigar_type(op) & 1) len += num;
      if (bam_cigar_type(op) & 2) ref += num;
      num = 0;
    }
    quals.assign(len, static_cast<uint8_t>(qual));
    r.name = name.c_str();
    r.flag = static_cast<uint16_t>(flag);
    r.tid = tid;
    r.pos = static_cast<Locus>(pos);
    r.end = static_cast<Locus>(pos + (ref ? ref : 1));
    r.mtid = mtid;
    r.mpos = static_cast<uint32_t>(mpos);
    r.cigar = reinterpret_cast<const bam_cigar_t*>(cigar.data());
    r.ncigar = static_cast<int>(cigar.size());
    r.len = len;
    r.quals = quals.data();
  }
};

PairInfo pairRecord(int lib, int pos1, int pos2, int score, int ordinal, uint8_t orient = 2) {
  PairInfo p;
  p.library = lib;
  p.pos1 = pos1;
  p.pos2 = pos2;
  p.score = score;
  p.ordinal = ordinal;
  p.orient = orient;
  return p;
}

TEST(DupRecords, ReadMeasures) {
  TestRead fwd("a", 1 | 32, 0, 100, "5S90M5S");
  TestRead rev("b", 1 | 16, 0, 100, "3H5S90M7S2H");
  EXPECT_EQ(getUnclipped5Prime(fwd.r, true), 95);
  EXPECT_EQ(getUnclipped5Prime(fwd.r, false), 100);
  EXPECT_EQ(getUnclipped5Prime(rev.r, true), 190 + 7 - 1);
  EXPECT_EQ(getUnclipped5Prime(rev.r, false), 189);
  TestRead neg("c", 1, 0, 2, "5S20M");
  EXPECT_EQ(getUnclipped5Prime(neg.r, true), -3);
  TestRead q("q", 0, 0, 0, "4M");
  q.quals = {14, 15, 40, 0};
  q.r.quals = q.quals.data();
  EXPECT_EQ(readScore(q.r), 55);
}

TEST(DupRecords, PairOrderAndKeys) {
  PairInfoCmp cmp{false, false};
  // Equal keys: the higher score sorts last (is kept).
  PairInfo lo = pairRecord(0, 100, 400, 10, 5), hi = pairRecord(0, 100, 400, 20, 9);
  EXPECT_TRUE(cmp(lo, hi));
  EXPECT_FALSE(cmp(hi, lo));
  EXPECT_TRUE(samePairKey(lo, hi));
  // Equal scores: the smaller ordinal sorts last.
  PairInfo o1 = pairRecord(0, 100, 400, 10, 1), o2 = pairRecord(0, 100, 400, 10, 2);
  EXPECT_TRUE(cmp(o2, o1));
  // noMatch never joins a neighbour.
  PairInfo nm = lo;
  nm.noMatch = 1;
  EXPECT_FALSE(samePairKey(nm, hi));
  // By name (UMI-free name mode): the smaller name sorts last.
  TestRead ra("aaa", 1, 0, 100, "10M"), rb("bbb", 1, 0, 100, "10M");
  PairInfo na = o1, nb = o1;
  na.read1 = &ra.r;
  nb.read1 = &rb.r;
  EXPECT_TRUE((PairInfoCmp{true, true})(nb, na));
  // The key does not depend on score, ordinal or mate contig.
  PairInfo k1 = pairRecord(3, 100, 400, 1, 1), k2 = pairRecord(3, 100, 400, 99, 7);
  k2.mateContig = 5;
  EXPECT_EQ(pairKey(k1), pairKey(k2));
  EXPECT_NE(pairKey(k1), pairKey(pairRecord(3, 101, 400, 1, 1)));
  // 8 lower-case digits, lowest nibble first: crc32 of the key bytes.
  const std::string key = pairKey(k1);
  ASSERT_EQ(key.size(), 8u);
  for (char c : key) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
  SingleInfo s;
  s.library = 1;
  s.strand = 1;
  const std::string sk = singleKey(s);
  s.pos = 12345;
  EXPECT_EQ(singleKey(s), sk);  // positions take no part
  s.pos2 = -2;
  EXPECT_NE(singleKey(s), sk);  // -2 leaves the library out
  // Junction lists: a proper prefix first, then unsigned order.
  JunctionList j1{{10, 20}}, j2{{10, 20}, {30, 40}}, j3{{-1, 5}};
  EXPECT_LT(compareJunctions(j1, j2), 0);
  EXPECT_GT(compareJunctions(j3, j2), 0);
}

TEST(DupRecords, KeyTextIsCrcLowNibbleFirst) {
  // The key of an all-zero record: library 0, positions 0, bytes 0, 0 ->
  // crc32 of 14 zero bytes.
  PairInfo p = pairRecord(0, 0, 0, 0, 0, 0);
  uint32_t crc = 0;
  {
    // Reference CRC-32 (bitwise, reflected, polynomial 0xEDB88320).
    uint32_t c = 0xFFFFFFFFu;
    for (int i = 0; i < 14; ++i) {
      c ^= 0;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    crc = ~c;
  }
  std::string expect(8, '0');
  for (int i = 0; i < 8; ++i) expect[i] = "0123456789abcdef"[(crc >> (4 * i)) & 0xF];
  EXPECT_EQ(pairKey(p), expect);
}

TEST(DupRecords, ClassifyRunsIntoClusters) {
  TestRead a1("a", 0x41, 0, 100, "50M"), a2("a", 0x91, 0, 350, "50M");
  TestRead b1("b", 0x41, 0, 100, "50M"), b2("b", 0x91, 0, 350, "50M");
  TestRead c1("c", 0x41, 0, 500, "50M");
  std::vector<PairInfo> pairs;
  PairInfo pa = pairRecord(0, 100, 399, 5, 1), pb = pairRecord(0, 100, 399, 7, 2);
  pa.read1 = &a1.r;
  pa.read2 = &a2.r;
  pb.read1 = &b1.r;
  pb.read2 = &b2.r;
  PairInfo pc = pairRecord(0, 500, 900, 1, 3);
  pc.read1 = &c1.r;  // second end known only from the score info
  pairs = {pa, pb, pc};
  std::vector<SingleInfo> singles(2);
  singles[0].pos = singles[1].pos = 700;
  singles[0].read = &c1.r;
  singles[1].read = &a1.r;
  PairedReadClusterArray paired;
  SingleReadClusterArray single;
  classify(pairs, singles, paired, single);
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].id, 0);
  EXPECT_EQ(paired[0].reads.size(), 2u);
  EXPECT_EQ(paired[0].lowBound, 100);
  EXPECT_EQ(paired[0].highBound, 400);
  EXPECT_EQ(paired[0].key, pairKey(pb));
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[0].id, 1);
  EXPECT_EQ(single[0].anchor, 500);
  EXPECT_EQ(single[0].key, pairKey(pc));
  EXPECT_EQ(single[1].id, 2);
  EXPECT_EQ(single[1].reads.size(), 2u);
  EXPECT_EQ(single[1].anchor, 700);
  // Empty input: nothing, no counter used.
  PairedReadClusterArray p2;
  SingleReadClusterArray s2;
  classify({}, {}, p2, s2);
  EXPECT_TRUE(p2.empty() && s2.empty());
}

TEST(DupRecords, MixedMissingEndsSplitIntoTwoSingleClusters) {
  TestRead x("x", 0x41, 0, 100, "50M"), y("y", 0x81, 0, 300, "50M");
  PairInfo first = pairRecord(0, 100, 349, 5, 1), second = pairRecord(0, 100, 349, 6, 2);
  first.read1 = &x.r;
  second.read2 = &y.r;
  PairedReadClusterArray paired;
  SingleReadClusterArray single;
  classify({first, second}, {}, paired, single);
  EXPECT_TRUE(paired.empty());
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[0].reads, std::vector<Read*>{&x.r});
  EXPECT_EQ(single[0].anchor, 100);
  EXPECT_EQ(single[1].reads, std::vector<Read*>{&y.r});
  EXPECT_EQ(single[1].anchor, 349);
  EXPECT_NE(single[0].id, single[1].id);
}

TEST(DupRecords, ReclassifyUnsafeRnaRun) {
  TestRead s("s", 0x91, 0, 349, "50M");
  PairedReadCluster pc;
  pc.reads.emplace_back(nullptr, &s.r);
  pc.scores.push_back(1);
  SingleReadCluster sc;
  PairInfo last = pairRecord(0, 100, 349, 1, 1, 2);
  last.junctions = {{200, 250}};
  EXPECT_EQ(reclassify_pc(pc, sc, last), -1);
  last.junctions.clear();
  EXPECT_EQ(reclassify_pc(pc, sc, last), 1);
  // A complete pair whose first end starts at the end of the second: no window.
  TestRead f("f", 0x41, 0, 400, "50M"), r("f", 0x91, 0, 300, "50M");
  PairedReadCluster whole;
  whole.reads.emplace_back(&f.r, &r.r);
  whole.scores.push_back(1);
  EXPECT_EQ(reclassify_pc(whole, sc, last), 0);
  EXPECT_EQ(whole.lowBound, INT64_MIN);
  EXPECT_EQ(whole.highBound, INT64_MAX);
}

TEST(ParallelSort, ChunksMergeAndFailures) {
  testutil::Pool pool(3);
  std::mt19937 rng(3);
  for (int n : {0, 1, 499999, 500000, 1000001}) {
    std::vector<int> v(n);
    for (int& x : v) x = static_cast<int>(rng() % 1000);
    std::vector<int> want = v;
    std::sort(want.begin(), want.end());
    parallel_sort(&pool.pool, v.begin(), v.end(), [](int a, int b) { return a < b; });
    EXPECT_EQ(v, want) << n;
  }
  std::deque<int> d(600000);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<int>(d.size() - i);
  parallel_sort(&pool.pool, d.begin(), d.end(), [](int a, int b) { return a < b; });
  EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
  // A comparator failing in the second chunk reaches the caller.
  std::vector<int> v(1200000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i % 700000);
  v[600000] = -1;
  EXPECT_THROW(parallel_sort(&pool.pool, v.begin(), v.end(),
                             [](int a, int b) {
                               if (a < 0 || b < 0) throw std::runtime_error("bad element");
                               return a < b;
                             }),
               std::runtime_error);
}

TEST(UmiUtil, JunctionsAndComponents) {
  TestRead r("r", 0, 0, 100, "10M5N10M2D3M0N4M7N1M");
  JunctionList j;
  get_read_junctions(r.r, j);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0], (Junction{110, 115}));
  EXPECT_EQ(j[1], (Junction{134, 141}));
  EXPECT_TRUE(read_has_junction(r.r));
  TestRead plain("p", 0, 0, 100, "5S20M");
  EXPECT_FALSE(read_has_junction(plain.r));
  JunctionList keep{{1, 2}};
  cigar_junctions(plain.r.cigar, plain.r.ncigar, 100, keep);
  EXPECT_TRUE(keep.empty());
  TestRead other("o", 0, 0, 50, "20M60N10M5N10M");
  get_pair_junctions(r.r, other.r, j);
  EXPECT_EQ(j, (JunctionList{{70, 130}, {110, 115}, {134, 141}, {140, 145}}));
  JunctionList empty;
  merge_read_junctions(r.r, empty);
  EXPECT_EQ(empty.size(), 2u);
  merge_read_junctions(r.r, empty);  // no duplicates
  EXPECT_EQ(empty.size(), 2u);

}

TEST(UmiUtil, ConnectedComponents) {
  using Groups = std::vector<std::vector<int32_t>>;
  // Entries below the largest number that no link names are components of
  // their own; components come in the order of their smallest entry.
  Groups g;
  EXPECT_EQ(connected_components({{0, 2}, {3, 4}}, g), 3);
  EXPECT_EQ(g, (Groups{{0, 2}, {1}, {3, 4}}));
  g.clear();
  EXPECT_EQ(connected_components({{5, 1}, {3, 4}, {1, 2}, {7, 7}}, g), 5);
  EXPECT_EQ(g, (Groups{{0}, {1, 2, 5}, {3, 4}, {6}, {7}}));
  g.clear();
  EXPECT_EQ(connected_components({}, g), 0);
  EXPECT_TRUE(g.empty());
}

TEST(UmiParam, DefaultsCopiesAndInit) {
  UMIParam p;
  EXPECT_EQ(p.read_name_prefix, "UMI-");
  EXPECT_EQ(p.umi_tag, "XR");
  EXPECT_EQ(p.group_size_tag, "XZ");
  EXPECT_EQ(p.group_tag, "MI");
  EXPECT_EQ(p.copy_tags, (std::set<std::string>{"BD", "BI", "MI", "RX", "XR", "XZ"}));
  EXPECT_EQ(p.min_consensus_base_qual, 40);
  EXPECT_TRUE(p.cap_base_qual);
  EXPECT_EQ(p.pre_umi_error_rate, 255);
  EXPECT_EQ(p.model.err_model_mode, 3);
  EXPECT_EQ(p.duplex, -1);
  ASSERT_TRUE(p.softclip_consensus_sw_param);
  EXPECT_EQ(p.softclip_consensus_sw_param->w_match, 1);
  EXPECT_EQ(p.softclip_consensus_sw_param->w_mismatch, -4);
  EXPECT_EQ(p.softclip_consensus_sw_param->w_open, -6);
  EXPECT_EQ(p.softclip_consensus_sw_param->w_extend, -1);
  UMIParam q;
  q = p;
  q.umi_tag = "RX";
  q.copy_tags.insert("ZZ");
  EXPECT_EQ(p.umi_tag, "XR");
  EXPECT_EQ(p.copy_tags.count("ZZ"), 0u);
  EXPECT_EQ(q.softclip_consensus_sw_param.get(), p.softclip_consensus_sw_param.get());
  const auto& self = q;  // self-assignment, through an alias
  q = self;
  EXPECT_EQ(q.umi_tag, "RX");
  p.pre_umi_error_rate = 20;
  p.init();
  EXPECT_DOUBLE_EQ(p.pre_umi_error_prob, 0.01);
  EXPECT_DOUBLE_EQ(p.pre_umi_keep_prob, 1 - 0.75 * 0.01);
}

// Events parsed from record lines, kept alive with their text.
struct Events {
  std::vector<std::string> text;
  std::vector<VCFCache::Event> events;
  std::vector<const VCFCache::Event*> ptrs;
  explicit Events(const std::vector<std::string>& lines) : text(lines) {
    events.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      EXPECT_EQ(events[i].parse(text[i].data()), 0);
      ptrs.push_back(&events[i]);
    }
  }
};

TEST(ScoreInfo, LoadAndLookup) {
  Events e({"c1\t1001\t*\t*\t*\t*\t*\t-3;400;65;7;5S95M;pairA",
            "c1\t1001\t*\t*\t*\t*\t*\t9;1;65;8;10M;pairA",  // same key: the first wins
            "c1\t2001\t*\t*\t*\t*\t*\t12;300;129;2;*;pairB"});
  MateInfoByVcf infos;
  infos.load(e.ptrs, nullptr);
  EXPECT_EQ(infos.size(), 2u);
  DedupParams params;
  // The record of pairA's first end lies at its mate's start (1000); the
  // mate, second of pair, looks it up there.
  TestRead r("pairA", 0x91, 0, 1000, "100M", 0, 3000);
  auto [info, looked] = lookupMateInfo(params, infos, r.r);
  EXPECT_TRUE(looked);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->pos5, -3);
  EXPECT_EQ(info->score, 400);
  EXPECT_EQ(info->ordinal, 7);
  EXPECT_EQ(info->mateEnd, 3000 + 95);
  // Both flagged first of pair: they do not find each other.
  TestRead same("pairA", 0x51, 0, 1000, "100M", 0, 3000);
  EXPECT_EQ(infos.find(same.r), nullptr);
  // "*" CIGAR: reference length 0, the end is the start plus 1.
  TestRead b("pairB", 0x41, 0, 2000, "100M", 0, 5000);
  auto [ib, lb] = lookupMateInfo(params, infos, b.r);
  ASSERT_NE(ib, nullptr);
  EXPECT_EQ(ib->cigar, std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_EQ(ib->mateEnd, 5001);
  // Near mates are not looked up: 599 apart no, 600 apart yes.
  TestRead near("x", 0x41, 0, 1599, "100M", 0, 1000);
  EXPECT_FALSE(lookupMateInfo(params, infos, near.r).second);
  TestRead far("x", 0x41, 0, 1600, "100M", 0, 1000);
  EXPECT_TRUE(lookupMateInfo(params, infos, far.r).second);
  // The ends of the 32-bit range are kept.
  Events edge({"c1\t11\t*\t*\t*\t*\t*\t-2147483648;2147483647;65;0;10M;edge"});
  infos.load(edge.ptrs, nullptr);
  TestRead er("edge", 0x81, 0, 10, "10M", 0, 9000);
  ASSERT_NE(infos.find(er.r), nullptr);
  EXPECT_EQ(infos.find(er.r)->pos5, INT32_MIN);
  EXPECT_EQ(infos.find(er.r)->score, INT32_MAX);
  // A window without events.
  infos.load({}, nullptr);
  EXPECT_EQ(infos.find(r.r), nullptr);
  // Malformed records.
  // Numbers past 32 bits, non-digits and empty numbers are refused too.
  for (const char* bad : {"c1\t10\t*\t*\t*\t*\t*\t1;2;3", "c1\t10\t*\t*\t*\t*\t*\t1;2;3;4;10M",
                          "c1\t10\t*\t*\t*\t*\t*\t12345678901234567890;2;65;4;10M;n",
                          "c1\t10\t*\t*\t*\t*\t*\t2147483648;2;65;4;10M;n",
                          "c1\t10\t*\t*\t*\t*\t*\t1;x2;65;4;10M;n", "c1\t10\t*\t*\t*\t*\t*\t1;2;6 5;4;10M;n",
                          "c1\t10\t*\t*\t*\t*\t*\t1;;65;4;10M;n", "c1\t10\t*\t*\t*\t*\t*\t-;2;65;4;10M;n"}) {
    Events x({bad});
    EXPECT_THROW(infos.load(x.ptrs, nullptr), RuntimeError) << bad;
  }
  // Many records parse on the pool in chunks of 20000; of two records of
  // one key the one met first wins, also across chunks (19999 and 20000).
  std::vector<std::string> many;
  for (int i = 0; i < 45000; ++i) {
    const int k = (i + 1) / 2;
    many.push_back("c1\t" + std::to_string(k + 1) + "\t*\t*\t*\t*\t*\t" + std::to_string(i) + ";1;65;1;10M;n" +
                   std::to_string(k));
  }
  Events m(many);
  testutil::Pool pool(2);
  infos.load(m.ptrs, &pool.pool);
  EXPECT_EQ(infos.size(), 22501u);
  TestRead probe("n10000", 0x81, 0, 10000, "10M", 0, 90000);
  MateInfo* mi = infos.find(probe.r);
  ASSERT_NE(mi, nullptr);
  EXPECT_EQ(mi->pos5, 19999);
}

TEST(Optical, CountsAndHistogram) {
  TestRead a("M1:7:FC:1:1101:1000:2000", 0x41, 0, 100, "50M"), b("M1:7:FC:1:1101:1050:2090", 0x41, 0, 100, "50M");
  TestRead c("M1:7:FC:1:1101:1050:2101", 0x41, 0, 100, "50M");
  auto run2 = [](Read* x, Read* y) {
    PairInfo p[2];
    p[0].read1 = x;
    p[1].read1 = y;
    return countOpticalDuplicates(p, 2, 0, 0, 1000, 100);
  };
  EXPECT_EQ(run2(&a.r, &b.r), 1);
  EXPECT_EQ(run2(&a.r, &c.r), 0);
  TestRead few("r1:5:6:7", 0x41, 0, 100, "50M");
  EXPECT_EQ(run2(&few.r, &few.r), 0);
  TestRead tile2("M1:7:FC:1:1102:1000:2000", 0x41, 0, 100, "50M");
  EXPECT_EQ(run2(&a.r, &tile2.r), 0);
  TestRead big1("M1:7:FC:1:40000:1000:2000", 0x41, 0, 100, "50M"), big2("M1:7:FC:1:40000:1001:2001", 0x41, 0, 100, "50M");
  EXPECT_EQ(run2(&big1.r, &big2.r), 0);  // negative 16-bit tile: skipped
  // A chain: ends farther apart than d, one component.
  TestRead p1("M1:7:FC:1:1101:0:0", 0x41, 0, 100, "50M"), p2("M1:7:FC:1:1101:90:0", 0x41, 0, 100, "50M"),
      p3("M1:7:FC:1:1101:180:0", 0x41, 0, 100, "50M");
  PairInfo chain[3];
  chain[0].read1 = &p1.r;
  chain[1].read1 = &p2.r;
  chain[2].read1 = &p3.r;
  EXPECT_EQ(countOpticalDuplicates(chain, 3, 0, 0, 1000, 100), 2);
  // The first record lacks read1: 0.
  chain[0].read1 = nullptr;
  chain[0].read2 = &p1.r;
  EXPECT_EQ(countOpticalDuplicates(chain, 3, 0, 0, 1000, 100), 0);
  OpticalHistogram h;
  EXPECT_EQ(h.add(3), 1);
  ASSERT_EQ(h.counts.size(), 3u);
  EXPECT_EQ(h.counts[2], 1);
  h.add(1);
  EXPECT_EQ(h.counts[0], 1);
  OpticalHistogram g;
  g.add(5);
  h += g;
  EXPECT_EQ(h.counts.size(), 5u);
  EXPECT_EQ(h.largest, 5);
}

SingleInfo fragment(int pos, int score, uint8_t strand = 0, int lib = 0) {
  SingleInfo s;
  s.library = lib;
  s.pos = pos;
  s.score = score;
  s.strand = strand;
  s.ordinal = score;
  return s;
}

int kept(const std::vector<SingleInfo>& v) {
  int n = 0;
  for (const SingleInfo& s : v) n += s.isDup ? 0 : 1;
  return n;
}

TEST(LargeSpan, FilterKeepsOnlyFarMatesOnTheSameContig) {
  struct Case {
    const char* what;
    int flag, tid, mtid, pos, mpos, isize;
    bool kept;
  } cases[] = {
      {"forward, insert size 25000", 0x1 | 0x20 | 0x40, 0, 0, 1000, 26000, 25000, true},
      {"its reverse mate, -25000", 0x1 | 0x10 | 0x80, 0, 0, 26000, 1000, -25000, true},
      {"insert size exactly the threshold", 0x1, 0, 0, 1000, 20900, 20000, true},
      {"insert size 15000, far positions", 0x1, 0, 0, 1000, 40000, 15000, false},
      {"reverse with a positive insert size", 0x1 | 0x10, 0, 0, 1000, 40000, 25000, false},
      {"insert size 0, mate 20000 away", 0x1, 0, 0, 50000, 30000, 0, true},
      {"insert size 0, mate 19999 away", 0x1, 0, 0, 1000, 20999, 0, false},
      {"mate on another contig", 0x1, 0, 1, 1000, 1000, 25000, false},
      {"not paired", 0, 0, 0, 1000, 26000, 25000, false},
      {"unmapped", 0x1 | 0x4, 0, 0, 1000, 26000, 25000, false},
      {"mate unmapped", 0x1 | 0x8, 0, 0, 1000, 26000, 25000, false},
      {"secondary", 0x1 | 0x100, 0, 0, 1000, 26000, 25000, false},
      {"supplementary", 0x1 | 0x800, 0, 0, 1000, 26000, 25000, false},
  };
  LargeSpanRawReadFilter filter(20000);
  EXPECT_EQ(filter.name, "LargeSpanRawReadFilter");
  std::unique_ptr<RawReadFilter> copy(filter.clone(nullptr));
  EXPECT_EQ(static_cast<LargeSpanRawReadFilter*>(copy.get())->threshold, 20000);
  std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_free);
  for (const Case& c : cases) {
    b->core.flag = static_cast<uint16_t>(c.flag);
    b->core.tid = c.tid;
    b->core.mtid = c.mtid;
    b->core.pos = c.pos;
    b->core.mpos = c.mpos;
    b->core.isize = c.isize;
    for (RawReadFilter* f : {static_cast<RawReadFilter*>(&filter), copy.get()})
      EXPECT_EQ(f->apply(b.get(), 0), c.kept ? b.get() : nullptr) << c.what;
  }
  // Another threshold applies to the insert size, not to the position test.
  LargeSpanRawReadFilter low(1000);
  b->core.flag = 0x1;
  b->core.mtid = b->core.tid = 0;
  b->core.pos = 1000;
  b->core.mpos = 3000;
  b->core.isize = 2000;
  EXPECT_EQ(low.apply(b.get(), 0), b.get());
  b->core.isize = 0;
  EXPECT_EQ(low.apply(b.get(), 0), nullptr);
}

TEST(Tolerance, ClustersWithinTolerance) {
  std::vector<SingleInfo> v{fragment(100, 1), fragment(103, 2), fragment(110, 3)};
  clusterSinglesByTolerance(v, false, false, 5, false, nullptr);
  EXPECT_EQ(kept(v), 2);
  for (const SingleInfo& s : v) {
    if (s.pos == 110) {
      EXPECT_FALSE(s.isDup);
    }
  }
  // A chain is one cluster.
  std::vector<SingleInfo> chain{fragment(100, 1), fragment(104, 2), fragment(108, 3)};
  clusterSinglesByTolerance(chain, false, false, 5, false, nullptr);
  EXPECT_EQ(kept(chain), 1);
  // Strands and libraries never link.
  std::vector<SingleInfo> apart{fragment(100, 1, 0), fragment(101, 2, 1), fragment(102, 3, 0, 1)};
  clusterSinglesByTolerance(apart, false, false, 5, false, nullptr);
  EXPECT_EQ(kept(apart), 3);
  // Tolerance 0: only exact duplicates.
  std::vector<SingleInfo> exact{fragment(100, 1), fragment(100, 2), fragment(101, 3)};
  clusterSinglesByTolerance(exact, false, false, 0, false, nullptr);
  EXPECT_EQ(kept(exact), 2);
  // Exact duplicates of a representative take its cluster: one record per
  // cluster stays (the last in cluster order: largest position, then score).
  std::vector<SingleInfo> runs{fragment(100, 5), fragment(100, 9), fragment(100, 1), fragment(103, 4),
                               fragment(103, 3), fragment(120, 8), fragment(120, 2)};
  clusterSinglesByTolerance(runs, false, false, 5, false, nullptr);
  EXPECT_EQ(kept(runs), 2);
  for (const SingleInfo& s : runs) {
    if (!s.isDup) {
      EXPECT_TRUE(s.score == 4 || s.score == 8) << s.score;
    }
  }
}

TEST(MateFix, PairsAndInfo) {
  MateFixMap fixes;
  // One read unmapped: the mapped one gets 0x8, the unmapped one the mapped
  // read's reverse bit as 0x20; both template lengths 0.
  TestRead m("p", 0x41 | 0x10, 0, 100, "50M", 0, 100), u("p", 0x81 | 0x4, 0, 100, "50M", 0, 100);
  m.r.isize = 55;
  mateFixPair(fixes, m.r, u.r, 0, 0, 1000);
  ASSERT_TRUE(fixes.count(&m.r));
  EXPECT_EQ(fixes[&m.r].flags, 0x41 | 0x10 | 0x8);
  EXPECT_EQ(fixes[&m.r].tlen, 0);
  ASSERT_TRUE(fixes.count(&u.r));
  EXPECT_EQ(fixes[&u.r].flags, 0x81 | 0x4 | 0x20);
  EXPECT_EQ(fixes[&u.r].tlen, 0);
  // FR pair: 100..150 forward, mate reverse ending at 400.
  fixes.clear();
  TestRead f("q", 0x41 | 0x20, 0, 100, "50M", 0, 350), r("q", 0x81 | 0x10, 0, 350, "50M", 0, 100);
  mateFixPair(fixes, f.r, r.r, 0, 0, 1000);
  EXPECT_EQ(fixes[&f.r].tlen, 300);
  EXPECT_EQ(fixes[&r.r].tlen, -300);
  // Already right: no entry.
  fixes.clear();
  f.r.isize = 300;
  r.r.isize = -300;
  mateFixPair(fixes, f.r, r.r, 0, 0, 1000);
  EXPECT_TRUE(fixes.empty());
  // Equal 5' ends: 0 and 0.
  fixes.clear();
  TestRead e1("e", 0x41 | 0x20, 0, 100, "50M", 0, 51), e2("e", 0x81 | 0x10, 0, 51, "50M", 0, 100);
  e1.r.isize = 5;
  mateFixPair(fixes, e1.r, e2.r, 0, 0, 1000);
  EXPECT_EQ(fixes[&e1.r].tlen, 0);
  // Outside the step: no entry even when its mate is fixed.
  fixes.clear();
  f.r.isize = 1;
  r.r.isize = 1;
  mateFixPair(fixes, f.r, r.r, 200, 200, 1000);
  EXPECT_FALSE(fixes.count(&f.r));
  EXPECT_TRUE(fixes.count(&r.r));
  // From the mate's score info.
  fixes.clear();
  TestRead far("z", 0x41, 0, 100, "50M", 0, 5000);
  mateFixFromInfo(fixes, far.r, 0x81 | 0x10, 5100, 0, 0, 1000);
  EXPECT_EQ(fixes[&far.r].flags, 0x41 | 0x20);
  EXPECT_EQ(fixes[&far.r].tlen, 5100 - 1 - 100 + 1);
}

// markDup over one window of hand-made reads (listed in position order),
// with no score-info record; the names of the marked reads, "/1" or "/2"
// after the name of a paired read's first or second end.
std::set<std::string> markedReads(const std::vector<TestRead*>& reads, bool fixMates,
                                  const DedupParams& params = DedupParams()) {
  std::list<Read*> list;
  for (TestRead* t : reads) list.push_back(&t->r);
  MateInfoByVcf info;
  info.load({}, nullptr);
  std::vector<int32_t> rgLibrary;
  std::vector<DupCounterSet> counters(1);
  std::vector<OpticalHistogram> histograms(1);
  DupTables tables;
  tables.rgLibrary = &rgLibrary;
  tables.counters = &counters;
  tables.histograms = &histograms;
  DupSet dups;
  MateFixMap fixes;
  testutil::Pool pool(2);
  markDup(params, &pool.pool, info, 0, 0, 100000, list, fixMates ? 0x20900 : 0x20B04, dups, tables, 100,
          fixMates ? &fixes : nullptr);
  std::set<std::string> out;
  for (TestRead* t : reads)
    if (dups.count(&t->r))
      out.insert(t->name + (t->r.flag & 0x40 ? "/1" : t->r.flag & 0x80 ? "/2" : ""));
  return out;
}

// The cases of one window: pairs with equal keys, fragments beside pair
// ends, fragments with a mapped mate elsewhere, far mates without a score
// info record, and an unmapped read whose mate needed no look-up.
TEST(MarkDup, WindowCases) {
  const int F1 = 0x1 | 0x2 | 0x20 | 0x40, R2 = 0x1 | 0x2 | 0x10 | 0x80;
  auto pair = [&](const std::string& n, int qual) {
    return std::vector<TestRead>{TestRead(n, F1, 0, 1000, "50M", 0, 1200, qual),
                                 TestRead(n, R2, 0, 1200, "50M", 0, 1000, qual)};
  };
  struct Case {
    const char* what;
    std::vector<TestRead> reads;
    bool fixMates;
    std::set<std::string> marked;
  };
  std::vector<Case> cases;
  {
    auto a = pair("a", 30), b = pair("b", 20);
    cases.push_back({"the pair that scores lower is marked, both ends", {a[0], b[0], a[1], b[1]}, false,
                     {"b/1", "b/2"}});
  }
  {
    auto a = pair("a", 30), b = pair("b", 30);
    cases.push_back({"equal scores: the later pair in input order", {a[0], b[0], a[1], b[1]}, false, {"b/1", "b/2"}});
  }
  {
    auto a = pair("a", 20);
    cases.push_back({"a fragment on a surviving pair's end, scoring higher",
                     {a[0], TestRead("f", 0, 0, 1000, "50M", -1, -1, 40), a[1]}, false, {"f"}});
  }
  {
    auto a = pair("a", 20);
    // Mates mapped 300 bases on, not in this window and near enough to need
    // no look-up: neither compared with the pair ends nor with each other.
    cases.push_back({"fragments whose mate is mapped elsewhere",
                     {a[0], TestRead("m", 0x1 | 0x40, 0, 1000, "50M", 0, 1300, 40),
                      TestRead("n", 0x1 | 0x40, 0, 1000, "50M", 0, 1300, 10), a[1]},
                     false,
                     {}});
  }
  {
    auto a = pair("a", 20);
    // Far mates (5000 bases on) without a score-info record: records that
    // never match, so neither read is marked.
    cases.push_back({"far mates without score info",
                     {a[0], TestRead("x", 0x1 | 0x40, 0, 1000, "50M", 0, 6000, 40),
                      TestRead("y", 0x1 | 0x40, 0, 1000, "50M", 0, 6000, 10), a[1]},
                     false,
                     {}});
  }
  for (bool fix : {false, true}) {
    auto a = pair("a", 20);
    // Unmapped, its unmapped mate placed with it (needs no look-up): with
    // mate fixing it is a fragment like any other and meets a's first end.
    cases.push_back({"an unmapped read whose mate needed no look-up",
                     {a[0], TestRead("u", 0x1 | 0x4 | 0x8 | 0x40, 0, 1000, "50M", 0, 1000, 40), a[1]},
                     fix,
                     fix ? std::set<std::string>{"u/1"} : std::set<std::string>{}});
  }
  for (Case& c : cases) {
    std::vector<TestRead*> ptrs;
    for (TestRead& t : c.reads) ptrs.push_back(&t);
    // The reads' storage moved with the vector: point them at it again.
    for (TestRead& t : c.reads) {
      t.r.name = t.name.c_str();
      t.r.cigar = reinterpret_cast<const bam_cigar_t*>(t.cigar.data());
      t.r.quals = t.quals.data();
    }
    EXPECT_EQ(markedReads(ptrs, c.fixMates), c.marked) << c.what << (c.fixMates ? " (mate fixing)" : "");
  }
}

TEST(Metrics, LibrarySizeEstimate) {
  DupCounterSet none;
  none.v[kPaired] = 2000;
  EXPECT_EQ(estimateLibrarySize(none), 0);
  DupCounterSet c;
  c.v[kPaired] = 2 * 10000;
  c.v[kDupedPaired] = 2 * 2000;
  // Reference: the root of 8000/X = 1 - exp(-10000/X).
  double lo = 8000, hi = 1e9;
  for (int i = 0; i < 200; ++i) {
    double mid = (lo + hi) / 2;
    if (8000.0 / mid > 1 - std::exp(-10000.0 / mid))
      lo = mid;
    else
      hi = mid;
  }
  EXPECT_EQ(estimateLibrarySize(c), std::llround((lo + hi) / 2));
  // Single-end data with an optical duplicate: 0.
  DupCounterSet se;
  se.v[kUnpaired] = 1000;
  se.v[kDupedUnpaired] = 100;
  EXPECT_GT(estimateLibrarySize(se), 1000);
  se.v[kOpticalDup] = 1;
  EXPECT_EQ(estimateLibrarySize(se), 0);
}

TEST(Metrics, PartialFilesMerge) {
  testutil::TempDir dir;
  const std::string a = dir.file("a.txt"), b = dir.file("b.txt");
  testutil::write_file(a, "#PelmorixCommandLine: x\n#LIBRARY lib one\n#LIBRARY \n0 duped 12\n1 reads 3\n");
  testutil::write_file(b, "#PelmorixCommandLine: y\n#LIBRARY other\n0 duped 3\n2 unmapped 4\n");
  std::vector<std::string> names;
  std::vector<DupCounterSet> totals;
  mergePartialMetrics(a, names, totals);
  mergePartialMetrics(b, names, totals);
  // Each library keeps its own row, found by name: the rows of b are
  // numbered within b. A row without a "#LIBRARY" line counts under the
  // empty name.
  EXPECT_EQ(names, (std::vector<std::string>{"lib one", "", "other"}));
  ASSERT_EQ(totals.size(), 3u);
  EXPECT_EQ(totals[0].v[kDuped], 12);
  EXPECT_EQ(totals[1].v[kReads], 3);
  EXPECT_EQ(totals[1].v[kUnmapped], 4);
  EXPECT_EQ(totals[2].v[kDuped], 3);
  {
    // The parts of a run over two samples, one part per library, in either
    // order: one row per library, summed over its parts.
    const std::string p1 = dir.file("p1.txt"), p2 = dir.file("p2.txt"), p3 = dir.file("p3.txt");
    testutil::write_file(p1, "#PelmorixCommandLine: x\n#LIBRARY lib1\n0 paired 40\n0 duped_paired 4\n");
    testutil::write_file(p2, "#PelmorixCommandLine: x\n#LIBRARY lib2\n0 paired 20\n0 duped_paired 10\n");
    testutil::write_file(p3, "#PelmorixCommandLine: x\n#LIBRARY lib1\n0 paired 60\n0 duped_paired 6\n");
    for (const auto& order : {std::vector<std::string>{p1, p2, p3}, std::vector<std::string>{p2, p3, p1}}) {
      std::vector<std::string> n;
      std::vector<DupCounterSet> t;
      for (const std::string& p : order) mergePartialMetrics(p, n, t);
      ASSERT_EQ(n.size(), 2u);
      const size_t one = n[0] == "lib1" ? 0 : 1, two = 1 - one;
      EXPECT_EQ(n[two], "lib2");
      EXPECT_EQ(t[one].v[kPaired], 100);
      EXPECT_EQ(t[one].v[kDupedPaired], 10);
      EXPECT_EQ(t[two].v[kPaired], 20);
      EXPECT_EQ(t[two].v[kDupedPaired], 10);
      writeDupMetrics(dir.file("two.txt"), "cmd", n, t, false);
      const std::string table = testutil::read_file(dir.file("two.txt"));
      EXPECT_NE(table.find("\nlib1\t0\t50\t"), std::string::npos) << table;
      EXPECT_NE(table.find("\nlib2\t0\t10\t"), std::string::npos) << table;
    }
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  for (const Bad& bad : {Bad{"0 dupped 1\n", "Dedup: cannot merge file "}, Bad{"0 duped\n", "Dedup: cannot read file "},
                         Bad{"-1 duped 3\n", "Dedup: cannot read file "},
                         Bad{"99999999999 duped 3\n", "Dedup: cannot read file "}}) {
    testutil::write_file(a, bad.text);
    try {
      mergePartialMetrics(a, names, totals);
      ADD_FAILURE() << bad.text;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), bad.message + a);
    }
  }
  EXPECT_THROW(mergePartialMetrics(dir.file("missing.txt"), names, totals), InvalidArgument);
  // Counter lines for a library without a "#LIBRARY" line count under the
  // empty name ("Unknown Library") in the final table.
  std::vector<DupCounterSet> t(1);
  t[0].v[kPaired] = 10;
  writeDupMetrics(dir.file("final.txt"), "cmd", {}, t, false);
  EXPECT_NE(testutil::read_file(dir.file("final.txt")).find("\nUnknown Library\t0\t5\t"), std::string::npos);
  // A folder that does not exist: the metrics' own message.
  const std::string missing = dir.file("none/m.txt");
  try {
    writeDupMetrics(missing, "cmd", {}, t, false);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to open file " + missing + " for write, No such file or directory\n"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
