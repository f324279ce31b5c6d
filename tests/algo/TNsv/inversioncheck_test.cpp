// Pieces of the inversion check: coverage files, combined support of
// grouped breakpoints, complementBase and the join of inversion junctions.
#include "algo/TNsv/TNsv/InversionCheck.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/exception.h"
#include "support/test_util.h"

namespace {

using namespace tnsv;

void writeCounts(const std::string& path, const std::vector<uint32_t>& v) {
  std::string bytes;
  for (uint32_t x : v)
    for (int k = 0; k < 4; ++k) bytes += static_cast<char>((x >> (8 * k)) & 0xFF);
  testutil::write_file(path, bytes);
}

TEST(InversionCheck, CoverageFiles) {
  testutil::TempDir dir;
  std::vector<uint32_t> normal(200), tumor(200);
  for (uint32_t i = 0; i < 200; ++i) {
    normal[i] = i;        // locus i + 1 holds i
    tumor[i] = 2 * i + 70000;
  }
  writeCounts(dir.file("n_chr1.bpu"), normal);
  writeCounts(dir.file("t_chr1.bpu"), tumor);
  std::vector<PileupFileSet> sets;
  const std::vector<std::string> tags{dir.file("n"), dir.file("t")};
  // loci [11, 21): entries 10..19, mean 14.5
  std::vector<float> m = pileupMeans(sets, tags, 21, 11, "chr1");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_FLOAT_EQ(m[0], 14.5f);
  EXPECT_FLOAT_EQ(m[1], 70029.0f);
  EXPECT_FLOAT_EQ(coverageRatio(m), 70029.0f / 14.5f);
  // past the last entry: only the available entries, divided by the window
  m = pileupMeans(sets, tags, 190, 290, "chr1");
  float sum = 0;
  for (uint32_t i = 189; i < 199; ++i) sum += static_cast<float>(i);
  EXPECT_FLOAT_EQ(m[0], sum / 100);
  // a start not below the entry count, or an empty window: 0
  EXPECT_EQ(pileupMeans(sets, tags, 200, 260, "chr1")[0], 0);
  EXPECT_EQ(pileupMeans(sets, tags, 30, 30, "chr1")[0], 0);
  // a window at the contig start
  EXPECT_FLOAT_EQ(pileupMeans(sets, tags, 0, 10, "chr1")[0], 36.0f / 10);
  // no file: 0, and the ratio of zero means is not a number
  m = pileupMeans(sets, tags, 11, 21, "chr2");
  EXPECT_EQ(m[0], 0);
  EXPECT_TRUE(std::isnan(coverageRatio(m)));
  // other tag counts: -1
  EXPECT_EQ(coverageRatio({1.0f}), -1);
  EXPECT_EQ(coverageRatio({}), -1);
  // a file of 10 bytes holds two entries
  testutil::write_file(dir.file("x_chr1.bpu"), std::string(10, '\0'));
  std::vector<PileupFileSet> other;
  EXPECT_EQ(pileupMeans(other, {dir.file("x")}, 1, 3, "chr1")[0], 0.0f);
}

// Coverage files are named only after the run's reference contigs, and a
// contig name that would leave the tag's folder has none.
TEST(InversionCheck, CoverageFileNames) {
  testutil::TempDir dir;
  testutil::run("mkdir -p '" + dir.file("sub/t_..") + "'");
  writeCounts(dir.file("sub/t_chr1.bpu"), std::vector<uint32_t>(100, 7));
  writeCounts(dir.file("sub/x.bpu"), std::vector<uint32_t>(100, 9));  // what "sub/t_../../x.bpu" names
  writeCounts(dir.file("sub/t_other.bpu"), std::vector<uint32_t>(100, 5));
  const std::string tag = dir.file("sub/t");
  std::vector<PileupFileSet> sets(1);
  sets[0].allowOnly({"chr1", "../../x"});
  EXPECT_FLOAT_EQ(pileupMeans(sets, {tag}, 1, 11, "chr1")[0], 7.0f);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pileupMeans(sets, {tag}, 1, 11, "../../x")[0], 0.0f);
  EXPECT_EQ(pileupMeans(sets, {tag}, 1, 11, "../../x")[0], 0.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: no coverage file for the contig name ../../x\n");
  // not a reference contig: no file, no message
  EXPECT_EQ(pileupMeans(sets, {tag}, 1, 11, "other")[0], 0.0f);
}

// A file that shrinks after it was opened reads short: the run ends with
// the file's message.
TEST(InversionCheck, TruncatedCoverageFile) {
  testutil::TempDir dir;
  writeCounts(dir.file("t_chr1.bpu"), std::vector<uint32_t>(10000, 3));
  PileupFileSet set;
  EXPECT_FLOAT_EQ(set.meanCoverage(dir.file("t"), 1, 11, "chr1"), 3.0f);
  ASSERT_EQ(truncate(dir.file("t_chr1.bpu").c_str(), 30), 0);
  try {
    set.meanCoverage(dir.file("t"), 5000, 5010, "chr1");
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to read coverage file " + dir.file("t_chr1.bpu") +
                                         ", corrupted/truncated file at offset 19996"),
              std::string::npos)
        << e.what();
  }
}

TEST(InversionCheck, SupportAndComplement) {
  std::map<std::string, std::vector<PointMtStruct>> pts;
  std::vector<PointMtStruct>& v = pts["c"];
  v.resize(4);
  const uint32_t sup[] = {3, 5, 7, 11};
  for (int i = 0; i < 4; ++i) v[static_cast<size_t>(i)].support = sup[i];
  GroupList groups(1);
  groups[0].members = {{"c", 1}, {"c", 2}};
  v[1].group = v[2].group = 0;
  // a group counts once, with all its members
  EXPECT_EQ(combinedSupport(groups, pts, {&v[0], &v[1], &v[2], nullptr}), 3u + 5 + 7);
  EXPECT_EQ(combinedSupport(groups, pts, {&v[1], &v[3]}), 5u + 7 + 11);
  EXPECT_EQ(complementBase('A'), 'T');
  EXPECT_EQ(complementBase('G'), 'C');
  EXPECT_EQ(complementBase('N'), 'N');
  testing::internal::CaptureStderr();
  EXPECT_EQ(complementBase('x'), 'N');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unrecognized base x\n");
}

// The readings of an inversion of [s, e) on a random reference: at s the
// 'R' breakpoint reads the first junction (left flank, then the inverted
// end) and the 'L' breakpoint the second; at e the other way round.
struct InversionReadings {
  std::string G;
  int s = 1000, e = 3000, n = 50;
  InversionReadings() {
    uint32_t x = 12345;
    for (int i = 0; i < 4000; ++i) G += "ACGT"[(x = x * 1103515245u + 12345u) >> 30];
  }
  std::string g(int b, int f) const { return G.substr(static_cast<size_t>(b), static_cast<size_t>(f - b)); }
  // full texts: 'R' anchored + clipped, 'L' clipped + anchored
  std::string RA() const { return g(s - n, s) + revCompBases(g(e - n, e)); }
  std::string LA() const { return revCompBases(g(e, e + n)) + g(s, s + n); }
  std::string RB() const { return g(e - n, e) + revCompBases(g(s - n, s)); }
  std::string LB() const { return revCompBases(g(s, s + n)) + g(e, e + n); }
  std::string firstJunction() const { return g(s - n, s) + revCompBases(g(e - n, e)); }
  std::string secondJunction() const { return revCompBases(g(s, s + n)) + g(e, e + n); }
};

TEST(InversionCheck, JoinJunctions) {
  const InversionReadings v;
  const size_t n = static_cast<size_t>(v.n);
  // Four readings, or any three: each junction comes from the readings of
  // that junction, so the texts are the same whichever one is missing.
  for (int missing = -1; missing < 4; ++missing) {
    JunctionSet a{missing == 0 ? "" : v.RA(), missing == 1 ? "" : v.LA(), missing == 0 ? 0 : n, missing == 1 ? 0 : n};
    JunctionSet b{missing == 2 ? "" : v.RB(), missing == 3 ? "" : v.LB(), missing == 2 ? 0 : n, missing == 3 ? 0 : n};
    std::string Q, R;
    int q = -1, r = -1;
    ASSERT_TRUE(joinInversionJunctions(a, b, Q, q, R, r)) << missing;
    EXPECT_EQ(Q, v.firstJunction()) << missing;
    EXPECT_EQ(q, v.n) << missing;
    EXPECT_EQ(R, v.secondJunction()) << missing;
    EXPECT_EQ(r, v.n) << missing;
  }
  // Readings that reach further into the other side join into the longer
  // text; one placed a few bases off its split (homology) still joins.
  {
    const std::string longRB = v.g(v.e - 80, v.e) + revCompBases(v.g(v.s - 30, v.s));
    JunctionSet a{v.RA(), v.LA(), n, n}, b{longRB, v.LB(), 80, n};
    std::string Q, R;
    int q, r;
    ASSERT_TRUE(joinInversionJunctions(a, b, Q, q, R, r));
    EXPECT_EQ(Q, v.g(v.s - 50, v.s) + revCompBases(v.g(v.e - 80, v.e)));
    EXPECT_EQ(q, 50);
    JunctionSet shifted{v.RB(), v.LB(), n + 3, n};  // its clip claimed 3 bases later
    ASSERT_TRUE(joinInversionJunctions(a, shifted, Q, q, R, r));
    EXPECT_EQ(Q, v.firstJunction());
  }
  // Readings of one junction that disagree, or no reading of a junction:
  // no join.
  {
    std::string other = v.RB();
    other[10] = other[10] == 'A' ? 'C' : 'A';
    other[60] = other[60] == 'A' ? 'C' : 'A';
    JunctionSet a{v.RA(), v.LA(), n, n}, b{other, v.LB(), n, n};
    std::string Q, R;
    int q, r;
    EXPECT_FALSE(joinInversionJunctions(a, b, Q, q, R, r));
    JunctionSet onlyL{"", v.LA(), 0, n}, onlyLB{"", v.LB(), 0, n};
    EXPECT_FALSE(joinInversionJunctions(onlyL, onlyLB, Q, q, R, r));
  }
}

}  // namespace
