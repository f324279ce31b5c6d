// The shortcuts of the UMI modes' sorting and record writing against the
// plain forms they stand for: name keys after a common prefix against
// strcmp, the keyed output-queue order against the full record order, tag
// rewriting in one pass against bam1_aux_replace in turn, the eight-byte
// quality runs against a base-by-base count, and the address set against
// std::set.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/dedup/Dedup.h"
#include "algo/dedup/DupRecords.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/UmiUtil.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "support/test_pool.h"

namespace {

int sign(int x) { return (x > 0) - (x < 0); }

// Names with long shared prefixes, prefixes of one another, bytes above
// 127 and the empty name.
std::vector<std::string> testNames(std::mt19937& rng, size_t n) {
  const std::string stems[] = {"A00123:8:H7ABCDSXY:1:1101:", "m12", "m123", "r", ""};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s = stems[rng() % 5];
    const int tail = static_cast<int>(rng() % 12);
    for (int k = 0; k < tail; ++k) {
      const int c = static_cast<int>(rng() % 6);
      s.push_back(c == 5 ? static_cast<char>(0xC3) : static_cast<char>('0' + c));
    }
    out.push_back(s);
  }
  out.push_back("");
  out.push_back(out.front());
  return out;
}

TEST(UmiOrder, NameKeysAfterTheCommonPrefixOrderAsStrcmp) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> names = testNames(rng, 60);
    // Rounds with one shared prefix exercise keys past it.
    if (round % 2) {
      for (std::string& s : names) s = "A00123:8:H7ABCDSXY:1:" + s;
    }
    std::vector<const char*> ptrs;
    for (const std::string& s : names) ptrs.push_back(s.c_str());
    const size_t prefix = commonNamePrefix(ptrs.data(), ptrs.size());
    for (const char* p : ptrs) ASSERT_EQ(strncmp(p, ptrs[0], prefix), 0);
    if (round % 2) {
      EXPECT_GE(prefix, 21u);
    }
    for (const char* a : ptrs)
      for (const char* b : ptrs) {
        const uint64_t ka = namePrefixKey(a, prefix), kb = namePrefixKey(b, prefix);
        if (ka != kb) {
          EXPECT_EQ(ka < kb ? -1 : 1, sign(strcmp(a, b))) << a << " " << b;
        }
      }
  }
}

// One read per name, at one of three positions with its mate at one of three.
std::vector<std::unique_ptr<Read>> testReads(std::mt19937& rng, const std::vector<std::string>& names) {
  std::vector<std::unique_ptr<Read>> reads;
  for (const std::string& n : names) {
    reads.push_back(std::make_unique<Read>());
    reads.back()->name = n.c_str();
    reads.back()->pos = static_cast<Locus>(rng() % 3);
    reads.back()->mpos = static_cast<Locus>(rng() % 3);
  }
  return reads;
}

// Pair and single records sorted with and without keys come out in the
// same order (the same comparisons, so the same permutation).
TEST(UmiOrder, KeyedRecordSortsEqualTheUnkeyedOnes) {
  std::mt19937 rng(11);
  const std::vector<std::string> names = testNames(rng, 400);
  const std::vector<std::unique_ptr<Read>> reads = testReads(rng, names);
  std::vector<PairInfo> pairs;
  std::vector<SingleInfo> singles;
  for (size_t i = 0; i < reads.size(); ++i) {
    PairInfo p;
    p.pos1 = static_cast<int32_t>(rng() % 2);
    p.pos2 = static_cast<int32_t>(rng() % 2);
    p.ordinal = static_cast<int32_t>(rng() % 4);
    (rng() % 4 ? p.read1 : p.read2) = reads[i].get();
    pairs.push_back(p);
    SingleInfo s;
    s.pos = static_cast<int32_t>(rng() % 2);
    s.ordinal = static_cast<int32_t>(rng() % 4);
    s.read = reads[i].get();
    singles.push_back(s);
  }
  std::vector<PairInfo> keyedPairs = pairs;
  std::vector<SingleInfo> keyedSingles = singles;
  setNameKeys(keyedPairs);
  setNameKeys(keyedSingles);
  std::sort(pairs.begin(), pairs.end(), PairInfoCmp{true, true});
  std::sort(keyedPairs.begin(), keyedPairs.end(), PairInfoCmp{true, true, true});
  std::sort(singles.begin(), singles.end(), SingleInfoCmp{true, true});
  std::sort(keyedSingles.begin(), keyedSingles.end(), SingleInfoCmp{true, true, true});
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].read1, keyedPairs[i].read1) << i;
    EXPECT_EQ(pairs[i].read2, keyedPairs[i].read2) << i;
    EXPECT_EQ(singles[i].read, keyedSingles[i].read) << i;
  }
}

// Pair records sorted on their compact keys come out as std::sort with the
// comparator leaves them, ties of every leading field included: few values
// per field (negative ones too), junctions and UMI texts on some records,
// repeated names, every comparator form; the large case sorts in chunks on
// the pool. Each record is told apart by fields the order never reads.
TEST(UmiOrder, PairRecordsSortedOnKeysAsByTheComparator) {
  std::mt19937 rng(17);
  const std::vector<std::string> names = testNames(rng, 300);
  const char* umis[] = {"ACGT", "ACGA", "T"};
  const std::vector<std::unique_ptr<Read>> reads = testReads(rng, names);
  auto makeRecords = [&](size_t n, bool extras) {
    std::vector<PairInfo> out(n);
    for (size_t i = 0; i < n; ++i) {
      PairInfo& p = out[i];
      p.library = static_cast<int32_t>(rng() % 2);
      p.pos1 = static_cast<int32_t>(rng() % 4) - 2;
      p.pos2 = static_cast<int32_t>(rng() % 3) - 1;
      p.mateContig = static_cast<int32_t>(rng() % 3) - 1;
      p.orient = static_cast<uint8_t>(rng() % 2);
      p.umiStrand = static_cast<uint8_t>(rng() % 2 ? 0x40 : 0);
      p.score = static_cast<int32_t>(rng() % 3) - 1;
      p.ordinal = static_cast<int32_t>(rng() % 3);
      (rng() % 4 ? p.read1 : p.read2) = reads[rng() % reads.size()].get();
      if (extras && rng() % 5 == 0) p.junctions.push_back(Junction{static_cast<int32_t>(rng() % 2), 5});
      if (extras && rng() % 5 == 0) p.umiText = umis[rng() % 3];
      p.isDup = static_cast<uint8_t>(i & 0xFF);
      p.noMatch = static_cast<uint8_t>(i >> 8);
    }
    return out;
  };
  auto id = [](const PairInfo& p) { return p.isDup | p.noMatch << 8; };
  testutil::Pool pool(3);
  struct Case {
    size_t n;
    bool extras;
    PairInfoCmp cmp;
    bool onPool;
  };
  const Case cases[] = {
      {2000, true, {true, true, true}, false},   {2000, true, {true, true, false}, false},
      {2000, true, {false, false, false}, false}, {2000, false, {true, false, true}, false},
      {2000, false, {false, true, false}, false}, {1, true, {true, true, true}, false},
      {0, true, {true, true, true}, false},       {kParallelSortChunk + 1000, false, {true, true, true}, true},
  };
  for (const Case& c : cases) {
    std::vector<PairInfo> want = makeRecords(c.n, c.extras);
    // The large case repeats ids past 65535; its records differ in their
    // read pointers and fields often enough for the order to tell.
    if (c.cmp.keyed) setNameKeys(want);
    std::vector<PairInfo> got = want;
    thread_coop* p = c.onPool ? &pool.pool : nullptr;
    parallel_sort(p, want.begin(), want.end(), c.cmp);
    sortPairRecords(p, got, c.cmp);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(id(got[i]), id(want[i])) << "n " << c.n << " at " << i;
      ASSERT_EQ(got[i].read1, want[i].read1);
      ASSERT_EQ(got[i].read2, want[i].read2);
      ASSERT_EQ(got[i].junctions.size(), want[i].junctions.size());
    }
  }
}

bam1_t* makeRecord(const std::string& name, int32_t tid, int32_t pos, uint16_t flag, uint8_t mapq) {
  bam1_t* b = bam1_init();
  const uint32_t cigar = bam_cigar_gen(4, BAM_CMATCH);
  const uint8_t quals[4] = {30, 30, 30, 30};
  bam1_setup(b, name.c_str(), static_cast<int>(name.size()), flag, tid, pos, pos + 4, mapq, 1, &cigar, -1, -1, 0, 4,
             "ACGT", quals, 0, nullptr);
  return b;
}

// The keyed queue order equals the full record order, records with equal
// leading fields (name, strand, position) included: records over several
// contigs, many records at each of a few positions of one contig, and
// records spread thinly over one contig.
TEST(UmiOrder, RecordQueueInTheFullRecordOrder) {
  struct Case {
    int tids, positions, firstPos;
  };
  for (const Case& c : {Case{3, 4, -1}, Case{1, 40, 1000}, Case{1, 2, -1}, Case{1, 5000, 0}, Case{1, 1201, 0}}) {
    std::mt19937 rng(5);
    const std::vector<std::string> names = testNames(rng, 300);
    UmiRecordQueue queue;
    for (const std::string& n : names) {
      const int32_t tid = c.tids == 1 ? 0 : static_cast<int32_t>(rng() % 3) - 1;
      const int32_t pos = static_cast<int32_t>(rng() % static_cast<unsigned>(c.positions)) + c.firstPos;
      const uint16_t flag = static_cast<uint16_t>((rng() % 2 ? BAM_FREVERSE : 0) | (rng() % 2 ? BAM_FDUP : 0));
      queue.emplace_back(makeRecord(n, tid, pos, flag, static_cast<uint8_t>(rng() % 2)), nullptr);
    }
    std::vector<RecordOrderKey> order;
    sortRecordQueue(nullptr, queue, order);
    std::vector<bam1_t*> expected;
    for (const auto& e : queue) expected.push_back(e.first);
    std::stable_sort(expected.begin(), expected.end(), bam1_full_less);
    ASSERT_EQ(order.size(), expected.size());
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_FALSE(bam1_full_less(order[i].record, expected[i]) || bam1_full_less(expected[i], order[i].record))
          << c.positions << " " << i << " " << bam1_qname(order[i].record) << " " << bam1_qname(expected[i]);
    }
    for (auto& e : queue) bam1_free(e.first);
  }
}

// Records with the given aux block (raw bytes).
bam1_t* withAux(const std::vector<uint8_t>& aux) {
  bam1_t* b = bam1_init();
  const uint32_t cigar = bam_cigar_gen(4, BAM_CMATCH);
  const uint8_t quals[4] = {30, 30, 30, 30};
  bam1_setup(b, "r1", 2, 0, 0, 10, 14, 60, 1, &cigar, -1, -1, 0, 4, "ACGT", quals, static_cast<int>(aux.size()),
             aux.data());
  return b;
}

std::vector<uint8_t> textField(const char* tag, char type, const std::string& v) {
  std::vector<uint8_t> f;
  f.reserve(v.size() + 4);
  f.push_back(static_cast<uint8_t>(tag[0]));
  f.push_back(static_cast<uint8_t>(tag[1]));
  f.push_back(static_cast<uint8_t>(type));
  for (char c : v) f.push_back(static_cast<uint8_t>(c));
  f.push_back(0);
  return f;
}

TEST(UmiOrder, TagsInOnePassEqualReplacementsInTurn) {
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<uint8_t> rx = textField("RX", 'Z', "ACGTACGTAA"), rg = textField("RG", 'Z', "rg1");
  const std::vector<uint8_t> mi = textField("MI", 'Z', "OLD"), rxH = textField("RX", 'H', "ACGTACGTAA");
  const std::vector<uint8_t> ints{'N', 'M', 'i', 1, 0, 0, 0, 'X', 'a', 'c', 5, 'Y', 's', 's', 1, 0};
  std::vector<uint8_t> unterminated = cat({rg, {'R', 'X', 'Z', 'A', 'C'}});
  const std::vector<std::vector<uint8_t>> blocks = {
      {},                                     // no aux
      cat({rx, rg}),                          // the usual: text of the same length, MI absent
      cat({rg, rx, mi}),                      // MI present
      cat({textField("RX", 'Z', "ACG"), rg}), // another length
      cat({rxH, rg}),                         // another type
      cat({rx, rx, rg}),                      // the tag twice
      cat({ints, rx}),                        // integer fields first
      cat({rg, {'B', 'B', 'B', 'c', 1, 0, 0, 0, 7}, rx}),  // an array field
      unterminated,                           // a text without its terminator
      cat({rx, {'N', 'M', 'i', 1, 0}}),       // an integer cut short
      cat({rx, {'X', 'Y'}}),                  // a field cut before its type
  };
  const std::string key = "ACGTACGTAC-17ee7269", text = "ACGTACGTAC";
  for (size_t c = 0; c < blocks.size(); ++c)
    for (int n = 1; n <= 2; ++n) {
      bam1_t* a = withAux(blocks[c]);
      bam1_t* b = withAux(blocks[c]);
      const TextTag tags[2] = {{"MI", &key}, {"RX", &text}};
      setTextTags(a, tags, n);
      bam1_aux_replace(b, "MI", 'Z', static_cast<int>(key.size()) + 1, reinterpret_cast<const uint8_t*>(key.c_str()));
      if (n == 2)
        bam1_aux_replace(b, "RX", 'Z', static_cast<int>(text.size()) + 1,
                         reinterpret_cast<const uint8_t*>(text.c_str()));
      ASSERT_EQ(a->data_len, b->data_len) << "case " << c << " tags " << n;
      EXPECT_EQ(a->l_aux, b->l_aux) << "case " << c;
      EXPECT_EQ(memcmp(a->data, b->data, static_cast<size_t>(a->data_len)), 0) << "case " << c << " tags " << n;
      bam1_free(a);
      bam1_free(b);
    }
}

TEST(UmiOrder, QualityRunsCountAsBaseByBase) {
  std::mt19937 rng(3);
  int64_t got[128] = {}, want[128] = {};
  for (int round = 0; round < 300; ++round) {
    // Several reads a flush, as a step counts them; runs of one quality and
    // qualities that vary base by base.
    QualityCounter counter(got);
    for (int read = 0; read < 1 + round % 4; ++read) {
      const int n = static_cast<int>(rng() % 160);
      const bool varied = rng() % 2 == 0;
      std::vector<uint8_t> q;
      while (static_cast<int>(q.size()) < n) {
        const uint8_t v =
            rng() % 5 == 0 ? static_cast<uint8_t>(128 + rng() % 128) : static_cast<uint8_t>(rng() % 4 * 10);
        const int run = varied ? 1 : 1 + static_cast<int>(rng() % 20);
        for (int k = 0; k < run && static_cast<int>(q.size()) < n; ++k) q.push_back(v);
      }
      counter.add(q.data(), n);
      for (uint8_t v : q)
        if (v < 128) want[v]++;
    }
    counter.flush();
    for (int k = 0; k < 128; ++k) ASSERT_EQ(got[k], want[k]) << "round " << round << " quality " << k;
  }
}

TEST(UmiOrder, ReadSetAgreesWithStdSet) {
  std::vector<Read> reads(5000);
  std::mt19937 rng(9);
  ReadSet mine;
  mine.reserve(100);
  std::set<Read*> theirs;
  for (int i = 0; i < 20000; ++i) {
    Read* r = rng() % 50 == 0 ? nullptr : &reads[rng() % reads.size()];
    ASSERT_EQ(mine.insert(r), theirs.insert(r).second);
    const Read* probe = &reads[rng() % reads.size()];
    ASSERT_EQ(mine.contains(probe), theirs.count(const_cast<Read*>(probe)) == 1);
  }
  EXPECT_EQ(mine.size(), theirs.size());
  std::set<Read*> listed;
  mine.forEach([&](Read* r) { EXPECT_TRUE(listed.insert(r).second); });
  EXPECT_EQ(listed, theirs);
}

}  // namespace
