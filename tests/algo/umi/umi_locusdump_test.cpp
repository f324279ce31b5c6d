// Locus statistics built from an interval list, and the allele-count dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiLocusStat.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadFileHeader.h"
#include "support/test_util.h"

using namespace UMI_MODEL;

namespace {

// The list out of key order, with a repeat, two empty intervals (one
// inside a real one) and two pairs of touching intervals.
const std::vector<TidInterval> kList = {{0, 200, 300}, {1, 10, 20}, {0, 100, 200}, {0, 250, 240}, {0, 100, 200},
                                        {0, 300, 301}, {1, 5, 5},   {-1, 0, 3}};

template <class Stat>
void checkLayout(Stat& s) {
  using Records = typename Stat::Records;
  ASSERT_EQ(s.intervals.size(), 7u);  // the repeat kept once
  EXPECT_TRUE(s.intervals.at(IntervalKey{0, 250, 240}).empty());
  EXPECT_TRUE(s.intervals.at(IntervalKey{1, 5, 5}).empty());
  struct Span {
    int32_t tid;
    uint32_t start, end;
  };
  for (const Span& sp : {Span{0, 100, 200}, Span{0, 200, 300}, Span{0, 300, 301}, Span{1, 10, 20}, Span{-1, 0, 3}}) {
    Records& r = s.intervals.at(IntervalKey{sp.tid, sp.start, static_cast<int32_t>(sp.end)});
    ASSERT_EQ(r.size(), sp.end - sp.start);
    for (uint32_t p = sp.start; p < sp.end; ++p) EXPECT_EQ(s.locate(sp.tid, p), &r[p - sp.start]) << sp.tid << ":" << p;
  }
  for (auto [tid, pos] : {std::pair{0, 99u}, {0, 301u}, {1, 9u}, {1, 20u}, {1, 5u}, {-1, 3u}, {2, 150u}})
    EXPECT_EQ(s.locate(tid, pos), nullptr) << tid << ":" << pos;
}

TEST(UmiLocusStatFromList, EveryPositionOfEveryIntervalIsFound) {
  LocusDepthCount depth;
  depth.addIntervals(kList);
  checkLayout(depth);
  const DepthCount& d = depth.intervals.begin()->second[0];
  EXPECT_EQ(d.nBases, 4);
  EXPECT_EQ(d.nIndels, 5);
  LocusAlleleCount alleles;
  alleles.addIntervals(kList);
  checkLayout(alleles);
  LocusRepeatCount repeats;
  repeats.addIntervals(kList);
  checkLayout(repeats);
  // Built again from the list, the existing records stay.
  depth.locate(0, 150)->bases[2] = 7;
  depth.addIntervals(kList);
  checkLayout(depth);
  EXPECT_EQ(depth.locate(0, 150)->bases[2], 7);
}

TEST(UmiLocusStatFromList, ReuseGivesWhatAFreshInstanceGets) {
  // A scratch instance re-keyed from window to window: the earlier
  // window's counts, intervals and locator entries are gone.
  LocusDepthCount depth;
  depth.reuseFor(std::vector<TidInterval>{{0, 1000, 1100}, {0, 1100, 1200}, {3, 7, 9}});
  depth.locate(0, 1050)->bases[1] = 5;
  depth.locate(0, 1199)->indels[4] = 2;
  depth.locate(3, 8)->bases[0] = 1;
  depth.reuseFor(kList);
  checkLayout(depth);
  for (const auto& [key, records] : depth.intervals)
    for (const DepthCount& d : records) {
      EXPECT_EQ(d.nBases, 4);
      EXPECT_EQ(d.nIndels, 5);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(d.bases[i], 0);
      for (int i = 0; i < 5; ++i) EXPECT_EQ(d.indels[i], 0);
    }
  for (auto [tid, pos] : {std::pair{0, 1050u}, {0, 1199u}, {3, 8u}}) EXPECT_EQ(depth.locate(tid, pos), nullptr);
  // A window of one interval, shorter and then longer than the storage
  // held, with the runs a fresh instance gives.
  for (uint32_t width : {40u, 400u}) {
    const std::vector<TidInterval> one{{2, 500, 500 + width}};
    depth.reuseFor(one);
    LocusDepthCount fresh;
    fresh.addIntervals(one);
    ASSERT_EQ(depth.intervals.size(), 1u);
    EXPECT_EQ(depth.intervals.begin()->first, fresh.intervals.begin()->first);
    EXPECT_EQ(depth.intervals.begin()->second.size(), width);
    EXPECT_EQ(depth.locator.size(), fresh.locator.size());
    uint64_t run = 0;
    DepthCount* rec = nullptr;
    run = depth.locateRun(2, 500, rec);
    EXPECT_EQ(rec, &depth.intervals.begin()->second[0]);
    EXPECT_EQ(run, width);
    EXPECT_EQ(depth.locate(2, 500 + width), nullptr);
  }
}

std::string dump(const LocusAlleleCount& counts, const ReadFileHeader* header) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  dumpAlleleCounts(counts, out, header);
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

std::string emptySizes(int from) {
  std::string s;
  for (int k = from; k <= 8; ++k) {
    s += " N" + std::to_string(k) + " 0";
    for (int l = 0; l <= k; ++l) s += " A" + std::to_string(k - l) + "B" + std::to_string(l) + " - -";
  }
  return s;
}

// Three positions of contig 1 from 10: zero depth; a substitution half with
// families of size 2 and an indel half without histogram; the reverse, with
// indel families of size 3.
void fill(LocusAlleleCount& counts) {
  counts.addIntervals(std::vector<TidInterval>{{1, 10, 13}});
  auto& r = counts.intervals.begin()->second;
  r[1].base.bases = 10;
  r[1].base.quals = 400;  // twice the summed qualities: mean 20
  r[1].base.counts[1] = 4;
  r[1].base.counts[2] = 5;  // no histogram cells for size 3
  r[1].base.hist.assign(3, {0, 0});
  r[1].base.hist[1] = {3, 60};
  r[1].base.hist[2] = {1, 10};
  r[1].indel.obsCount = 9;
  r[1].indel.familyCount[1] = 2;
  r[2].indel.obsCount = 6;
  r[2].indel.familyCount[2] = 2;
  r[2].indel.hist.assign(43, 0);
  r[2].indel.hist[4] = 1;
  r[2].indel.hist[7] = 1;
  r[2].base.counts[1] = 3;  // depth 0 all the same
}

TEST(UmiAlleleCountDump, LinesWithContigIdsWithoutAHeader) {
  LocusAlleleCount counts;
  fill(counts);
  const std::string size3Empty = " N3 5 A3B0 0.000000 1.000000 A2B1 0.000000 1.000000 A1B2 0.000000 1.000000 "
                                 "A0B3 0.000000 1.000000";
  const std::string expected =
      "1:11\t--\n"
      "1:12\t depth 10 seq_error 0.010000 N2 4 A2B0 0.750000 0.316228 A1B1 0.250000 0.562341 A0B2 0.000000 "
      "1.000000" +
      size3Empty + emptySizes(4) + " depth 9 " + emptySizes(2) +
      "\n"
      "1:13\t-" +
      " depth 6 " + emptySizes(2).substr(0, emptySizes(2).size() - emptySizes(3).size()) +
      " N3 2 A3B0 0.500000 A2B1 0.000000 A1B2 0.000000 A0B3 0.500000" + emptySizes(4) + "\n";
  EXPECT_EQ(dump(counts, nullptr), expected);
}

TEST(UmiAlleleCountDump, ContigNamesFromTheHeader) {
  testutil::TempDir dir;
  const std::string sam = dir.file("h.sam"), bam = dir.file("h.bam");
  testutil::write_file(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:100\n@SQ\tSN:chrB\tLN:100\n@RG\tID:r\tSM:s\n");
  ASSERT_EQ(testutil::run("samtools view --no-PG -b -o '" + bam + "' '" + sam + "'"), 0);
  std::unique_ptr<BAMHandle> handle(openReadFile(bam.c_str(), nullptr, false));
  ReadFileHeader header(std::vector<BAMHandle*>{handle.get()}, nullptr, 1);
  LocusAlleleCount counts;
  counts.addIntervals(std::vector<TidInterval>{{1, 0, 1}, {0, 99, 100}, {5, 7, 8}});
  EXPECT_EQ(dump(counts, &header), "chrA:100\t--\nchrB:1\t--\n5:8\t--\n");
}

}  // namespace
