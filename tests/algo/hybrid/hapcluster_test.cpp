// Haplotypes of a window by read-feature clustering, on hand-made reads.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/hybrid/HapUtil.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/read_test_util.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

using readtest::bam_read;
using readtest::sam_line;

constexpr int kStart = 200, kEnd = 300;

class HapCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ref = testutil::repeatFreeBases(1000, 29);
    itv.contig = "chr1";
    itv.start = kStart;
    itv.end = kEnd;
    bases.assign(ref.begin() + kStart, ref.begin() + kEnd);
  }
  static char other(char c) { return c == 'A' ? 'C' : 'A'; }
  // A 100-base read over the window with SNVs at the given positions.
  void add(const std::vector<int>& snvs, int q = 30, int flag = 0, int mapq = 60, const std::string& cigar = "") {
    std::string seq = ref.substr(kStart, 100);
    for (int p : snvs) seq[size_t(p - kStart)] = other(seq[size_t(p - kStart)]);
    std::string c = cigar.empty() ? "100M" : cigar;
    std::string s = seq;
    if (c == "50M1D50M") s = ref.substr(kStart, 50) + ref.substr(kStart + 51, 49) + "A";
    lines.push_back(
        sam_line("r" + std::to_string(owned.size()), flag, kStart + 1, c, s, std::string(s.size(), char(33 + q)), "", mapq));
    owned.push_back(bam_read(lines.back()));
    reads.push_back(owned.back().get());
  }
  std::vector<HapUtil::Hap> run(const HapUtil::Param& p, std::string* err = nullptr) {
    std::vector<HapUtil::Hap> haps;
    if (err) testing::internal::CaptureStderr();
    HapUtil::calc_hap(itv, bases, reads, haps, p);
    if (err) *err = testing::internal::GetCapturedStderr();
    return haps;
  }
  std::string window() const { return ref.substr(kStart, kEnd - kStart); }

  std::string ref;
  Interval itv;
  std::vector<unsigned char> bases;
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::vector<std::string> lines;  // the reads as SAM lines
  std::list<Read*> reads;
};

// The object form's region operations read the region's reads (every flag:
// duplicates too) and reference bases through the read cache and give what
// the static builders give on the same reads.
TEST_F(HapCluster, RegionFormsReadTheirReadsFromTheCache) {
  for (int i = 0; i < 10; ++i) add({230});
  for (int i = 0; i < 10; ++i) add({270}, 30, i < 5 ? 0x400 : 0);
  testutil::TempDir dir;
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(ref.size()) + "\n@RG\tID:g\tSM:s\n";
  for (const std::string& l : lines) sam += l + "\tRG:Z:g\n";
  testutil::write_file(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
  testutil::write_file(dir.file("in.sam"), sam);
  ASSERT_EQ(testutil::run("cd '" + dir.path() +
                          "' && samtools faidx ref.fa && samtools sort --no-PG -o in.bam in.sam 2>/dev/null && "
                          "samtools index in.bam"),
            0);
  FAHandle fa(dir.file("ref.fa").c_str());
  std::unique_ptr<BAMHandle> input(openReadFile(dir.file("in.bam").c_str(), nullptr, true));
  ReadCache cache(std::vector<BAMHandle*>{input.get()});
  HapUtil util(&fa, &cache, HapUtil::Param());
  std::vector<HapUtil::Hap> got;
  util.calc_hap_region(itv, got);
  std::vector<HapUtil::Hap> want = run(HapUtil::Param());
  ASSERT_EQ(want.size(), 2u);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].seq, want[i].seq);
    EXPECT_EQ(got[i].cigar.toString(), want[i].cigar.toString());
    EXPECT_EQ(got[i].quals, want[i].quals);
  }
  std::vector<std::pair<std::string, Cigar>> seqs;
  util.calc_hap_seqs_region(itv, seqs);
  ASSERT_EQ(seqs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(seqs[i].first, want[i].seq);
  // A region without bases (past the contig end) leaves the lists empty.
  Interval past = itv;
  past.start = Locus(ref.size()) + 10;
  past.end = past.start + 50;
  std::vector<HapUtil::Hap> none;
  util.calc_hap_region(past, none);
  EXPECT_TRUE(none.empty());
}

TEST_F(HapCluster, AlleleFilterStartsAboveFourteenReads) {
  // One read in n shows an SNV: kept as a feature with 14 reads (the lone
  // read's cluster is too small, the rest give a clustered consensus, quality
  // 40); dropped with 15 (1 < 0.07 x 15), leaving the reference (quality 60).
  for (int n : {14, 15}) {
    SCOPED_TRACE(n);
    owned.clear();
    reads.clear();
    add({250});
    for (int i = 1; i < n; ++i) add({});
    std::vector<HapUtil::Hap> haps = run(HapUtil::Param());
    ASSERT_EQ(haps.size(), 1u);
    EXPECT_EQ(haps[0].seq, window());
    EXPECT_EQ(haps[0].quals, std::vector<uint8_t>(100, n == 14 ? 40 : 60));
  }
}

TEST_F(HapCluster, MapqZeroAndSupplementaryReads) {
  for (int i = 0; i < 10; ++i) add({});
  for (int i = 0; i < 5; ++i) add({250});
  add({250}, 30, 0x800, 30);  // a row, no count
  add({250}, 30, 0, 0);       // neither
  HapUtil::Param p;
  p.debug = 2;
  std::string err;
  run(p, &err);
  EXPECT_NE(err.find("250:" + std::string(1, other(ref[250])) + ":(5/15,0)"), std::string::npos) << err;
  EXPECT_NE(err.find("Read_feature matrix 16x1:"), std::string::npos) << err;

  // Without any counting read there is no feature: the reference.
  owned.clear();
  reads.clear();
  add({});
  add({250}, 30, 0, 0);
  std::vector<HapUtil::Hap> haps = run(HapUtil::Param());
  ASSERT_EQ(haps.size(), 1u);
  EXPECT_EQ(haps[0].seq, window());
}

TEST(HapClusterSpan, ClipMarginMovesSoftClippedEnds) {
  const std::string seq(110, 'A');
  struct Case {
    const char* cigar;
    int margin;
    Locus s, e;
  } cases[] = {{"5S100M5S", 10, 1010, 1090}, {"100M", 10, 1000, 1100}, {"5S100M", 10, 1010, 1100},
               {"5S100M5S", 0, 1000, 1100}, {"5S100M5S", 10, 1010, 1050}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    const std::string s = std::string(c.cigar) == "100M" ? seq.substr(0, 100) : std::string(c.cigar) == "5S100M" ? seq.substr(0, 105) : seq;
    auto r = bam_read(sam_line("r", 0, 1001, c.cigar, s, std::string(s.size(), '?')));
    const Locus we = c.e == 1050 ? 1050 : 5000;
    Locus a, b;
    HapUtil::countedSpan(r.get(), c.margin, 0, we, a, b);
    EXPECT_EQ(a, c.s);
    EXPECT_EQ(b, c.e);
  }
}

TEST_F(HapCluster, AllReferenceWindowGivesTheReference) {
  for (int i = 0; i < 20; ++i) add({});
  std::vector<HapUtil::Hap> haps = run(HapUtil::Param());
  ASSERT_EQ(haps.size(), 1u);
  EXPECT_EQ(haps[0].seq, window());
  EXPECT_EQ(haps[0].cigar.toString(), "100M");
  EXPECT_EQ(haps[0].quals, std::vector<uint8_t>(100, 60));
  std::vector<std::pair<std::string, Cigar>> seqs;
  HapUtil::calc_hap_seqs(itv, bases, reads, seqs, HapUtil::Param());
  ASSERT_EQ(seqs.size(), 1u);
  EXPECT_EQ(seqs[0].first, window());
  EXPECT_EQ(seqs[0].second.toString(), "100M");
}

TEST_F(HapCluster, TwoGroupsGiveTwoHaplotypesUnlessOneIsTooSmall) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    owned.clear();
    reads.clear();
    for (int i = 0; i < 10; ++i) add({230});
    for (int i = 0; i < 10; ++i) add({270});
    HapUtil::Param p;
    p.hap_mode = mode;
    std::vector<HapUtil::Hap> haps = run(p);
    ASSERT_EQ(haps.size(), 2u);
    std::string a = window(), b = window();
    a[30] = other(a[30]);
    b[70] = other(b[70]);
    // The first group seeds the second center in every mode.
    EXPECT_EQ(haps[0].seq, b);
    EXPECT_EQ(haps[1].seq, a);
    EXPECT_EQ(haps[0].quals, std::vector<uint8_t>(100, 40));
  }
  // 2 of 22 rows (above the 7% filter, below the 13% share): one haplotype.
  owned.clear();
  reads.clear();
  for (int i = 0; i < 20; ++i) add({230});
  for (int i = 0; i < 2; ++i) add({270});
  std::vector<HapUtil::Hap> haps = run(HapUtil::Param());
  ASSERT_EQ(haps.size(), 1u);
  std::string a = window();
  a[30] = other(a[30]);
  EXPECT_EQ(haps[0].seq, a);
}

TEST_F(HapCluster, WeakConsensusPositionGetsQualityZero) {
  // Y: 10 reference reads; X: 10 reads with an SNV at 230, 8 of them also
  // at 260. The 2 X reads without 260 join Y's cluster, where the reference
  // base at 230 holds 300 of 360 (83% < 85%) of the quality sum.
  for (int i = 0; i < 10; ++i) add({});
  for (int i = 0; i < 8; ++i) add({230, 260});
  for (int i = 0; i < 2; ++i) add({230});
  HapUtil::Param p;
  p.debug = 2;
  std::string err;
  std::vector<HapUtil::Hap> haps = run(p, &err);
  ASSERT_EQ(haps.size(), 2u) << err;
  EXPECT_EQ(haps[0].seq, window());
  EXPECT_EQ(haps[0].quals[30], 0);
  EXPECT_EQ(haps[0].quals[60], 40);
  EXPECT_EQ(haps[1].quals[30], 40);
  EXPECT_NE(err.find(" set qual to 0"), std::string::npos);
}

TEST_F(HapCluster, IndelWeightAndRowValues) {
  // 10 of 20 reads carry a deletion at 250, two an SNV of quality 20.
  for (int i = 0; i < 10; ++i) add({}, 30, 0, 60, "50M1D50M");
  for (int i = 0; i < 8; ++i) add({});
  for (int i = 0; i < 2; ++i) add({280}, 20);
  HapUtil::Param p;
  p.debug = 2;
  std::string err;
  run(p, &err);
  char w[64];
  snprintf(w, sizeof w, "0:%f\t", 0.2 * 10 / 20.1);
  const size_t wt = err.find("wt : \n");
  ASSERT_NE(wt, std::string::npos) << err;
  EXPECT_EQ(err.compare(wt + 6, strlen(w), w), 0) << err.substr(wt, 80);
  EXPECT_NE(err.find("0:0.900000\t1:0.000000\t\n"), std::string::npos) << err;
  EXPECT_NE(err.find("0:0.000000\t1:0.990000\t\n"), std::string::npos) << err;
}

TEST(FeatureClusterTest, UpdateCentersFollowsTheIndices) {
  FeatureCluster::Rows rows = {{1, -1}, {0, 1}, {1, 0}};
  FeatureCluster::Rows centers = {{9, 9}, {9, 9}};
  FeatureCluster::updateCenters(rows, centers, {0, 0, 0});
  ASSERT_EQ(centers.size(), 1u);
  EXPECT_DOUBLE_EQ(centers[0][0], 2.0 / 3);
  EXPECT_DOUBLE_EQ(centers[0][1], 0.5);
  FeatureCluster::updateCenters(rows, centers, {2, -1, 2});
  ASSERT_EQ(centers.size(), 3u);
  EXPECT_EQ(centers[0], (std::vector<double>{0, 0}));
  EXPECT_EQ(centers[2], (std::vector<double>{1, 0}));
}

TEST(FeatureClusterTest, DivisiveSplitAboveErrorPointTwo) {
  const FeatureCluster fc(2, 10, false);
  std::vector<int> ics;
  std::vector<double> dists;
  FeatureCluster::Rows centers;
  // Center 0.5: error 1, split into two pure clusters.
  fc.cluster({1.0}, {{1}, {1}, {0}, {0}}, centers, ics, dists);
  EXPECT_EQ(centers.size(), 2u);
  EXPECT_EQ(ics, (std::vector<int>{1, 1, 0, 0}));
  // Center 0.9: error 0.2, not above: one cluster.
  FeatureCluster::Rows nine(9, std::vector<double>{1});
  nine.push_back({0});
  fc.cluster({1.0}, nine, centers, ics, dists);
  EXPECT_EQ(centers.size(), 1u);
  // Ties go to the lower center.
  FeatureCluster::assign({1.0}, {{0.5}}, {{0}, {1}}, ics, dists);
  EXPECT_EQ(ics[0], 0);
}

}  // namespace
