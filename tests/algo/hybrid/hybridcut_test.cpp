// The first hybrid stage's per-window steps on hand-made input: windows of
// a shard, read pieces, insertion ranges and the haplotype variant records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/hybrid/HybridHapCut.h"
#include "readdata/read_test_util.h"

namespace {

using readtest::bam_read;
using readtest::sam_line;

std::vector<Locus> starts(const std::vector<hybridcut::Window>& w) {
  std::vector<Locus> s;
  for (const hybridcut::Window& x : w) s.push_back(x.start);
  return s;
}

TEST(HybridCut, WindowsOfShards) {
  std::vector<hybridcut::Window> w;
  hybridcut::windowsOf(4000, 5000, 200, 0, 4000, true, w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].end, 4000u);
  hybridcut::windowsOf(12000, 5000, 200, 0, 12000, true, w);
  EXPECT_EQ(starts(w), (std::vector<Locus>{0, 4800, 9600}));
  EXPECT_EQ(w.back().end, 12000u);
  EXPECT_FALSE(w[0].hasPrevious);
  EXPECT_TRUE(w[1].hasPrevious);
  // The shard [5000, 10000) keeps the window starting at 9600 only.
  hybridcut::windowsOf(12000, 5000, 200, 5000, 10000, false, w);
  EXPECT_EQ(starts(w), (std::vector<Locus>{9600}));
  EXPECT_EQ(w[0].end, 12000u);
  // A whole-contig window belongs to the contig's first shard only.
  hybridcut::windowsOf(4000, 5000, 200, 1000, 2000, false, w);
  EXPECT_TRUE(w.empty());
}

TEST(HybridCut, SequencePieces) {
  std::vector<std::pair<int, int>> p;
  hybridcut::sequencePieces(175, 150, 10, p);
  EXPECT_EQ(p, (std::vector<std::pair<int, int>>{{0, 150}, {10, 160}, {20, 170}, {30, 175}}));
  hybridcut::sequencePieces(149, 150, 10, p);
  EXPECT_TRUE(p.empty());
}

TEST(HybridCut, HaplotypePieces) {
  struct Case {
    const char* what;
    std::string cigar;
    int len;
    std::vector<std::vector<int>> want;  // soff, eoff, sloc, eloc of some pieces; the count last
    size_t count;
  } cases[] = {
      {"400 aligned bases", "400M", 400, {{0, 150, 100, 250}, {240, 390, 340, 490}, {250, 400, 350, 500}}, 26},
      {"soft-clipped ends are left out", "20S350M30S", 400, {{20, 170, 100, 250}, {220, 370, 300, 450}}, 21},
      {"short haplotype: one piece over its alignment", "10S140M", 150, {{10, 150, 100, 240}}, 1},
      {"pieces inside an insertion map to one place", "100M200I100M", 400, {{110, 260, 200, 200}}, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = bam_read(sam_line("h", 0, 101, c.cigar, std::string(size_t(c.len), 'A'), std::string(size_t(c.len), 'I')));
    std::vector<ReadClip> pieces;
    hybridcut::cutRead(*r, pieces, 150, 10);
    ASSERT_EQ(pieces.size(), c.count);
    for (const std::vector<int>& w : c.want) {
      bool found = false;
      for (const ReadClip& p : pieces)
        if (p.soff == w[0] && p.eoff == w[1]) {
          found = true;
          EXPECT_EQ(int(p.sloc), w[2]) << w[0];
          EXPECT_EQ(int(p.eloc), w[3]) << w[0];
        }
      EXPECT_TRUE(found) << w[0] << "-" << w[1];
    }
    if (c.cigar == "400M") {
      EXPECT_EQ(pieces.front().soff, 0);
      EXPECT_EQ(pieces[24].soff, 240);
      EXPECT_EQ(pieces.back().soff, 250);
    }
  }
  // A piece within a long insertion spans fewer than 30 reference bases.
  auto r = bam_read(sam_line("h", 0, 101, "100M400I100M", std::string(600, 'A'), std::string(600, 'I')));
  std::vector<ReadClip> pieces;
  hybridcut::cutRead(*r, pieces, 150, 10);
  int inside = 0;
  for (const ReadClip& p : pieces) inside += p.eloc - p.sloc < 30;
  EXPECT_GT(inside, 10);
}

TEST(HybridCut, InsertionRanges) {
  std::vector<std::pair<int, int>> ranges;
  // 120 and 80 inserted bases at offsets 200 and 400: the first only.
  auto a = bam_read(sam_line("a", 0, 101, "200M120I80M80I100M", std::string(580, 'A'), std::string(580, 'I')));
  hybridcut::insertionRanges(*a, ranges);
  EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{150, 370}}));
  // Two long insertions closer than 100 bases join; the start clamps to 0.
  auto b = bam_read(sam_line("b", 0, 101, "30M150I60M150I100M", std::string(490, 'A'), std::string(490, 'I')));
  hybridcut::insertionRanges(*b, ranges);
  EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 440}}));
}

HapUtil::Hap hapOf(const std::string& seq, int pos, const std::string& cigar) {
  HapUtil::Hap h;
  h.seq = seq;
  h.pos = pos;
  h.cigar = Cigar(cigar);
  h.quals.assign(seq.size(), 40);
  return h;
}

TEST(HybridCut, WindowVariantRecords) {
  const std::string ref = "ACTGACCTGATTACAGGCATNACGTTGCA";
  const std::vector<unsigned char> bases(ref.begin(), ref.end());
  const Locus ws = 1000;
  auto records = [&](const std::vector<HapUtil::Hap>& haps, Locus lowest, Locus& next) {
    std::vector<hybridcut::VariantLine> out;
    hybridcut::windowVariants("c1", ws, bases, haps, lowest, next, 0, out);
    std::vector<std::string> t;
    for (const auto& l : out) t.push_back(l.text);
    return t;
  };
  const std::string n = std::to_string(ref.size()) + "M";
  std::string snv = ref;
  snv[5] = 'G';  // C -> G at 1005
  Locus next = 0;
  // Haplotype 0 carries the SNV, haplotype 1 does not: 1/0; both: 1/1.
  EXPECT_EQ(records({hapOf(snv, 1000, n), hapOf(ref, 1000, n)}, 0, next),
            (std::vector<std::string>{"c1\t1006\t.\tC\tG\t.\tPASS\t.\tGT\t1/0\n"}));
  EXPECT_EQ(next, 1006u);
  next = 0;
  EXPECT_EQ(records({hapOf(snv, 1000, n), hapOf(snv, 1000, n)}, 0, next),
            (std::vector<std::string>{"c1\t1006\t.\tC\tG\t.\tPASS\t.\tGT\t1/1\n"}));
  // A deletion of two bases (ACT -> A) on 0 and an SNV A -> G on 1 at P.
  std::string del = ref;
  del.erase(1, 2);
  std::string a2g = ref;
  a2g[0] = 'G';
  next = 0;
  EXPECT_EQ(records({hapOf(del, 1000, "1M2D" + std::to_string(ref.size() - 3) + "M"), hapOf(a2g, 1000, n)}, 0, next),
            (std::vector<std::string>{"c1\t1001\t.\tACT\tA,GCT\t.\tPASS\t.\tGT\t1/2\n"}));
  // One haplotype with an insertion: 1/1.
  std::string ins = ref;
  ins.insert(10, "GG");
  next = 0;
  EXPECT_EQ(records({hapOf(ins, 1000, "10M2I" + std::to_string(ref.size() - 10) + "M")}, 0, next),
            (std::vector<std::string>{"c1\t1010\t.\tA\tAGG\t.\tPASS\t.\tGT\t1/1\n"}));
  // An event touching the reference N is not written.
  std::string nearN = ref;
  nearN[20] = 'A';  // the N itself
  nearN[25] = 'A';  // T -> A at 1025
  next = 0;
  EXPECT_EQ(records({hapOf(nearN, 1000, n)}, 0, next),
            (std::vector<std::string>{"c1\t1026\t.\tT\tA\t.\tPASS\t.\tGT\t1/1\n"}));
  // Below the lowest position (the previous window's overlap, or what an
  // earlier window wrote) nothing is written.
  next = 0;
  EXPECT_TRUE(records({hapOf(snv, 1000, n)}, 1010, next).empty());
  next = 1006;
  EXPECT_TRUE(records({hapOf(snv, 1000, n)}, 0, next).empty());
}

}  // namespace
