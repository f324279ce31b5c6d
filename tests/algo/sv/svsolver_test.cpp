// SVSolver's pieces: the complement table, the low-complexity test, the
// reference offset through a CIGAR, chunk matching with its acceptance rules,
// the selection, and the mate allele text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "algo/sv/SVSolver/SVSolver.h"
#include "support/test_pool.h"

namespace {

using Breakend = SVSolver::Breakend;
using Adjacency = SVSolver::Adjacency;

std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// A solver with the default settings (built in help mode, which parses
// nothing).
struct Solver {
  AlgoContext ctx;
  std::unique_ptr<SVSolver> s;
  Solver() {
    ctx.mode = Help;
    char name[] = "SVSolver";
    char* argv[] = {name, nullptr};
    testing::internal::CaptureStderr();
    s = std::make_unique<SVSolver>(ctx, 1, argv);
    testing::internal::GetCapturedStderr();
  }
  // Adds a breakend; ins inserted bases (from the haplotype's start) make up
  // the allele text.
  const Breakend& add(const std::string& chrom, uint32_t pos, int orientation, const std::string& hap, int ins,
                      const std::string& cigar = "") {
    Breakend b;
    b.chrom = chrom;
    b.pos = pos;
    b.end = pos + 1;
    b.orientation = orientation;
    b.hap = hap;
    b.cigar = cigar;
    const std::string mid = hap.substr(0, size_t(ins));
    b.alt = orientation == 1 ? "A" + SVSolver::reverseComplement(mid) + "." : "." + mid + "A";
    b.support = 5;
    return s->breakends.emplace(b, nullptr).first->first;
  }
  std::vector<Adjacency> match() const {
    std::vector<Adjacency> out;
    s->solveChunk(out, s->breakends.cbegin(), s->breakends.cend());
    return out;
  }
};

// Two haplotypes over one junction sequence J: b1's is the reverse
// complement of J[0, len1), b2's is J[len1 - c, len1 - c + len2), so that
// they share c bases.
void addPair(Solver& sv, int c, int ins1, int ins2, unsigned seed, const std::string& chrom2 = "chrB",
             uint32_t pos2 = 200, int len1 = 60, int len2 = 60) {
  const std::string j = randomBases(size_t(len1 + len2), seed);
  sv.add("chrA", 100, 1, SVSolver::reverseComplement(j.substr(0, size_t(len1))), ins1,
         std::to_string(len1 - ins1) + "M" + std::to_string(ins1) + "S");
  sv.add(chrom2, pos2, 0, j.substr(size_t(len1 - c), size_t(len2)), ins2,
         std::to_string(ins2) + "S" + std::to_string(len2 - ins2) + "M");
}

TEST(SVSolverBases, ComplementTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ACGT", "TGCA"}, {"MKRYSWBVDHN=", "KMYRWSVBHDN="}, {"acgtmkrysw", "TGCAKMYRWS"},
      {"bvdhn", "VBHDN"}, {"XUu.-*1 ", "NNNNNNNN"}};
  for (const auto& [in, comp] : cases) {
    std::string got;
    for (char c : in) got += SVSolver::complement(c);
    EXPECT_EQ(got, comp) << in;
  }
  EXPECT_EQ(SVSolver::reverseComplement("AACGTx"), "NACGTT");
  EXPECT_EQ(SVSolver::reverseComplement(""), "");
}

TEST(SVSolverBases, LowComplexityPrefix) {
  Solver sv;
  const std::string tail = "GATTCAGGCTAACGTCCAGT";
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(20, 'A') + tail, true},
      {std::string(19, 'A') + "C" + tail, false},
      {[] { std::string s; for (int i = 0; i < 10; ++i) s += "AC"; return s; }() + tail, true},
      {[] { std::string s; for (int i = 0; i < 9; ++i) s += "AC"; return s; }() + "GG" + tail, false},
      // A last copy cut short by the end of the text counts when it agrees.
      {"ACACACACACACACACACA", true},
      {"ACGACGACGACGACGACGACG" + tail, true},   // 3-base unit 7 times
      {"ACGACGACGACGACGACGTTT" + tail, false},  // 6 copies
      {"ACGTACGTACGTACGTACGT" + tail, true},    // 4-base unit 5 times
      {"ACGTTACGTTACGTTACGTT" + tail, true},    // 5-base unit 4 times
      {"ACGTTAACGTTAACGTTAACGTTA" + tail, true},  // 6-base unit 4 times
      {"ACGTTAACGTTAACGTTAGG" + tail, false},     // 6-base unit 3 times
      {"AA", false},
      {tail, false},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(sv.s->isRepeatPrefix(text.data(), int64_t(text.size())), want) << text;
}

TEST(SVSolverBases, ReferenceOffsetThroughCigar) {
  // {cigar, orientation, n, offset}
  const std::vector<std::tuple<std::string, int, int, int>> cases = {
      {"5S10M", 0, 3, 3},
      {"10M5S", 1, 3, -3},
      {"5S2M3I10M", 0, 4, 2},     // stops inside the insertion
      {"5S2M3I10M", 0, 6, 3},
      {"5S2M4D10M", 0, 3, 7},     // a deletion adds its length
      {"10M4D2M5S", 1, 3, -7},
      {"5S3M2S10M", 0, 4, 3},     // a soft clip consumes no reference
      {"5S3M", 0, 10, 3},         // the walk runs out
      {"2S3S4M", 0, 2, 2},        // equal neighbours merge: the first op is 5S
      {"5S3M1D1M", 0, 3, 4},      // n equal to an op's length moves past it
      {"5S10M", 0, 0, 0},
      {"", 0, 3, 0},
      {"5Q3M", 0, 2, 0},          // malformed
  };
  for (const auto& [cigar, o, n, want] : cases) {
    Breakend b;
    b.cigar = cigar;
    b.orientation = o;
    EXPECT_EQ(b.refOffset(n), want) << cigar << " orientation " << o << " n " << n;
  }
}

TEST(SVSolverMatch, OverlapLengthAndHomology) {
  // {shared length, ins1, ins2, adjacencies expected, homology}
  const std::vector<std::tuple<int, int, int, size_t, int>> cases = {
      {19, 10, 10, 0, 0},  // too short to hold the seed
      {20, 10, 10, 1, 0},
      {25, 10, 10, 1, 5},
      {24, 13, 13, 1, -2},
      {40, 25, 12, 1, 3},  // a seed from inside the inserted bases
  };
  unsigned seed = 1;
  for (const auto& [c, ins1, ins2, count, homology] : cases) {
    Solver sv;
    addPair(sv, c, ins1, ins2, seed++);
    const std::vector<Adjacency> adj = sv.match();
    ASSERT_EQ(adj.size(), count) << "shared " << c;
    if (!count) continue;
    EXPECT_EQ(adj[0].overlap, c);
    EXPECT_EQ(adj[0].homology, homology);
    EXPECT_EQ(adj[0].b1->chrom, "chrA");
    EXPECT_EQ(adj[0].b2->chrom, "chrB");
    // The homology maps onto the reference only when positive.
    EXPECT_EQ(adj[0].offset1, homology > 0 ? -homology : 0);
    EXPECT_EQ(adj[0].offset2, homology > 0 ? homology : 0);
  }
  // The overlap test itself, with a seed shorter than min_match.
  for (const auto& [c, count] : std::vector<std::pair<int, size_t>>{{24, 0}, {25, 1}}) {
    Solver sv;
    sv.s->min_match = 25;
    addPair(sv, c, 10, 10, 77);
    EXPECT_EQ(sv.match().size(), count) << "shared " << c;
  }
  // A difference anywhere in the shared stretch rejects the match.
  Solver sv;
  addPair(sv, 40, 10, 10, 5);
  auto it = std::next(sv.s->breakends.begin());
  Breakend b2 = it->first;
  sv.s->breakends.erase(it);
  b2.hap[1] = SVSolver::complement(b2.hap[1]);
  sv.s->breakends.emplace(b2, nullptr);
  EXPECT_TRUE(sv.match().empty());
}

TEST(SVSolverMatch, SameLocusPairRestatesTheReference) {
  const std::string ref = randomBases(200, 9);
  // Orientation 1 at 0-based 99 sees ref[100..); orientation 0 at 100 sees
  // ref[..99]: together they only restate the reference.
  auto hapRight = SVSolver::reverseComplement(ref.substr(40, 60) + ref.substr(100, 12));  // ends at 99
  auto hapLeft = ref.substr(88, 12) + ref.substr(100, 60);
  for (const auto& [chrom2, pos2, count] :
       std::vector<std::tuple<std::string, uint32_t, size_t>>{{"chrA", 100, 0}, {"chrA", 300, 1}, {"chrB", 100, 1}}) {
    Solver sv;
    sv.add("chrA", 99, 1, hapRight, 12, "60M12S");
    sv.add(chrom2, pos2, 0, hapLeft, 12, "12S60M");
    const auto adj = sv.match();
    EXPECT_EQ(adj.size(), count) << chrom2 << ":" << pos2;
    if (!adj.empty()) { EXPECT_EQ(adj[0].homology, 0); }
  }
}

TEST(SVSolverSelect, LongestFirstThenKeyOrder) {
  Solver sv;
  // chrA:100 matches chrB:200 and chrB:300 over 30 bases, and chrC:50 over 26.
  const std::string j = randomBases(120, 21);
  const std::string h1 = SVSolver::reverseComplement(j.substr(0, 60));
  sv.add("chrA", 100, 1, h1, 10, "50M10S");
  const Breakend& b2a = sv.add("chrB", 300, 0, j.substr(30, 60), 10, "10S50M");
  const Breakend& b2b = sv.add("chrB", 200, 0, j.substr(30, 60), 10, "10S50M");
  const Breakend& b3 = sv.add("chrC", 50, 0, j.substr(34, 60), 10, "10S50M");
  testing::internal::CaptureStderr();
  sv.s->dump_matches = true;
  sv.s->solve();
  const std::string dump = testing::internal::GetCapturedStderr();
  ASSERT_EQ(sv.s->adjacencies.size(), 3u);
  const Breakend& b1 = sv.s->breakends.begin()->first;
  const Adjacency* a = sv.s->breakends.at(b1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->b2, &b2b);  // equal overlaps: the mate first in key order
  EXPECT_EQ(sv.s->breakends.at(b2b), a);
  EXPECT_EQ(sv.s->breakends.at(b2a), nullptr);
  EXPECT_EQ(sv.s->breakends.at(b3), nullptr);  // its only partner is taken
  // One line per adjacency, taken or not, in sorted order.
  EXPECT_EQ(dump,
            "30\t10\tchrA:101:R\t5\tchrB:201:L\t5\n"
            "30\t10\tchrA:101:R\t5\tchrB:301:L\t5\n"
            "26\t6\tchrA:101:R\t5\tchrC:51:L\t5\n");
}

TEST(SVSolverSelect, FoldBackPairsWithItself) {
  Solver sv;
  const std::string y = randomBases(12, 3);
  const std::string hap = y + SVSolver::reverseComplement(y) + randomBases(40, 4);
  const Breakend& b = sv.add("chrA", 500, 0, hap, 12, "12S52M");
  sv.s->solve();
  ASSERT_EQ(sv.s->adjacencies.size(), 1u);
  const Adjacency& a = sv.s->adjacencies[0];
  EXPECT_EQ(a.b1, &b);
  EXPECT_EQ(a.b2, &b);
  EXPECT_EQ(a.overlap, 24);
  EXPECT_EQ(sv.s->breakends.at(b), &a);
  EXPECT_EQ(SVSolver::mateAlt(b, a), "[chrA:501[" + hap.substr(12, 1));
}

TEST(SVSolverSelect, ChunksOnThePoolMatchOneChunk) {
  Solver sv;
  // 130 pairs (260 breakends) over three contigs, with repeats that give
  // extra, competing matches.
  for (unsigned k = 0; k < 130; ++k) {
    const std::string j = randomBases(120, 100 + k % 97);
    const int c = 20 + int(k % 15);
    sv.add("chr" + std::to_string(k % 3), 1000 + 10 * k, 1, SVSolver::reverseComplement(j.substr(0, 60)), 10,
           "50M10S");
    sv.add("chr" + std::to_string((k + 1) % 3), 5000 + 10 * k, int(k % 2), j.substr(size_t(60 - c), 60), 10,
           "10S50M");
  }
  auto snapshot = [&] {
    std::vector<std::string> out;
    for (const Adjacency& a : sv.s->adjacencies)
      out.push_back(std::to_string(a.overlap) + " " + std::to_string(a.homology) + " " + std::to_string(a.offset1) +
                    " " + std::to_string(a.offset2) + " " + a.b1->chrom + ":" + std::to_string(a.b1->pos) + " " +
                    a.b2->chrom + ":" + std::to_string(a.b2->pos));
    for (const auto& [b, a] : sv.s->breakends)
      out.push_back(b.chrom + ":" + std::to_string(b.pos) + " -> " +
                    (a ? a->b1->chrom + ":" + std::to_string(a->b1->pos) + "/" + a->b2->chrom + ":" +
                             std::to_string(a->b2->pos)
                       : std::string("none")));
    return out;
  };
  sv.s->solve();
  const std::vector<std::string> single = snapshot();
  EXPECT_GT(sv.s->adjacencies.size(), 130u);
  for (auto& [b, a] : sv.s->breakends) a = nullptr;
  testutil::Pool pool(4);
  sv.ctx.pool = &pool.pool;
  sv.s->solve();
  EXPECT_EQ(snapshot(), single);
}

TEST(SVSolverAlt, MateAlleleText) {
  Solver sv;
  Breakend e, m;
  e.chrom = "chr1";
  e.pos = 499;
  e.orientation = 1;
  e.alt = "G.";
  e.hap = "CTTGACCA";
  m.chrom = "chr2";
  m.pos = 999;
  m.orientation = 0;
  m.alt = ".TA";
  m.hap = "TAGGCATT";
  Adjacency a{30, 0, 0, 0, &e, &m};
  EXPECT_EQ(SVSolver::mateAlt(e, a), "G[chr2:1000[");
  // The mate's offset moves its position; the other join forms.
  a.homology = 2;
  a.offset1 = -2;
  a.offset2 = 2;
  EXPECT_EQ(SVSolver::mateAlt(e, a), "G[chr2:1002[");
  EXPECT_EQ(SVSolver::mateAlt(m, a), "]chr1:498]A");
  m.orientation = 1;
  EXPECT_EQ(SVSolver::mateAlt(e, a), "G]chr2:1002]");
  e.orientation = 0;
  EXPECT_EQ(SVSolver::mateAlt(e, a), "]chr2:1002]C");
  m.orientation = 0;
  EXPECT_EQ(SVSolver::mateAlt(e, a), "[chr2:1002[C");
  // Inserted bases: taken from the haplotype, and from the mate's when the
  // breakend's own run out.
  e.orientation = 1;
  e.alt = "GTC.";
  e.hap = "GACTTGACCA";
  a.homology = -2;
  a.offset1 = a.offset2 = 0;
  EXPECT_EQ(SVSolver::mateAlt(e, a), "GTC[chr2:1000[");
  a.homology = -3;
  // n = 1 base of the mate before its index 1 ("T"), reverse complemented,
  // then the first 3 bases of e's.
  EXPECT_EQ(SVSolver::mateAlt(e, a), SVSolver::reverseComplement("A" + std::string("GAC")) + "[chr2:1000[");
}

}  // namespace
