// Observations of UMI families at their consensus positions: the pairing
// of mates, quality limits, consensus kinds and soft clips, the indel
// entries against consensus insertions and deletions, the read-end entry,
// and the position-wise model choice of RepAwareErrorModel.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "algo/umi/UmiModel.h"
#include "tests/algo/umi/umi_family.h"

using namespace UMI_MODEL;
using umitest::Family;
using umitest::RecordingModel;

namespace {

std::string cigarText(const std::vector<uint32_t>& c) {
  std::string s;
  for (uint32_t w : c) s += std::to_string(bam_cigar_oplen(w)) + "MIDNSHP=XB"[bam_cigar_op(w)];
  return s;
}

// collectBaseErrors of a prepared family under a recording model.
struct BaseRun {
  UMIModelParam param;
  std::unique_ptr<UMIErrorModel::DatumWithReads> d;
  RecordingModel model{4};
  RepAwareErrorModel rem;
  std::vector<double> rows;
  std::vector<int32_t> counts;
  BaseRun(const Family& f, bool skipClips = true, int minQual = 10) {
    d = f.datum(&param);
    rows.assign(static_cast<size_t>(d->length) * 4, 1.0);
    counts.assign(static_cast<size_t>(d->length) * 4, 0);
    model.base = rows.data();
    rem.em = &model;
    rem.initContext(0, d->length, nullptr);
    collectBaseErrors(rem, minQual, d->reads, nullptr, d->clips, d->start, d->end, d->length, d->kinds, d->cigar,
                      rows.data(), counts.data(), nullptr, skipClips);
  }
  size_t singles(long j) { return model.single.count(j) ? model.single[j].size() : 0; }
  int countSum(int j) { return counts[j * 4] + counts[j * 4 + 1] + counts[j * 4 + 2] + counts[j * 4 + 3]; }
};

// collectIndelErrors of a prepared family: the signed lengths recorded at
// each position, in read order.
struct IndelRun {
  UMIModelParam param;
  std::unique_ptr<UMIErrorModel::DatumWithReads> d;
  RecordingModel model{22};
  RepAwareErrorModel rem;
  std::vector<double> rows;
  std::vector<int32_t> counts;
  IndelHistogram ins, del, repIns, repDel;
  IndelRun(const Family& f, bool skipEnds = true) {
    d = f.datum(&param);
    const size_t n = static_cast<size_t>(d->length + 1) * 22;
    rows.assign(n, 1.0);
    counts.assign(n, 0);
    model.base = rows.data() + 22;
    rem.em = &model;
    rem.initContext(0, d->length, nullptr);
    IndelHistogram* h[4] = {&ins, &del, &repIns, &repDel};
    collectIndelErrors(rem, d->reads, nullptr, d->clips, d->start, d->end, d->length, d->kinds, d->cigar, rows.data(),
                       counts.data(), nullptr, h, skipEnds);
  }
  std::vector<int> lengths(long j) {
    std::vector<int> v;
    for (const auto& o : model.single[j]) v.push_back(o[0]);
    return v;
  }
};

TEST(UmiObservations, MatesArePairedAndAnOddLastReadIsLeftOut) {
  Family f;
  f.add("m", 0x41, 100, "10M", "ACGTACGTAC");
  f.add("m", 0x81, 104, "6M", "ACGTAC");
  f.add("m", 0x41, 100, "10M", "ACGTACGTAC");  // third read: no partner
  BaseRun run(f);
  ASSERT_EQ(run.d->length, 10);
  for (long j = 0; j < 10; ++j) {
    const int code = j % 4;
    if (j < 4) {
      // Only the first read covers these: applied alone.
      ASSERT_EQ(run.singles(j), 1u) << j;
      EXPECT_EQ(run.model.single[j][0], (std::vector<int>{code, 30}));
      EXPECT_EQ(run.model.paired.count(j), 0u);
      EXPECT_EQ(run.countSum(static_cast<int>(j)), 1);
    } else {
      ASSERT_EQ(run.model.paired[j].size(), 1u) << j;
      EXPECT_EQ(run.model.paired[j][0], (std::vector<int>{code, 30, code, 30}));
      EXPECT_EQ(run.singles(j), 0u);
      EXPECT_EQ(run.counts[j * 4 + code], 2);
    }
  }
}

TEST(UmiObservations, SingleReadsWithTheQualityLimitAndTheRealModel) {
  Family f;
  f.add("a", 0, 100, "8M", "ACGTACGT", {30, 30, 5, 30, 30, 30, 30, 30});
  f.add("b", 0, 100, "8M", "ACGTACTT", 35);
  f.add("c", 0, 100, "8M", "ACGTACGN", 35);  // N is never observed
  BaseRun run(f);
  ASSERT_EQ(run.d->length, 8);
  EXPECT_EQ(run.singles(2), 2u);  // quality 5 below the limit 10
  EXPECT_EQ(run.countSum(2), 2);
  EXPECT_EQ(run.singles(6), 3u);
  EXPECT_EQ(run.counts[6 * 4 + 3], 1);
  EXPECT_EQ(run.counts[6 * 4 + 2], 2);
  EXPECT_EQ(run.singles(7), 2u);

  // Under a real model each row is the product of the observations' rows.
  SimpleBaseErrorModelWithLookupTable m;
  m.init(0, false, 1e-3);
  RepAwareErrorModel rem;
  rem.em = &m;
  rem.initContext(0, 8, nullptr);
  std::vector<double> rows(32, 1.0);
  collectBaseErrors(rem, 10, run.d->reads, nullptr, run.d->clips, run.d->start, run.d->end, 8, run.d->kinds,
                    run.d->cigar, rows.data(), nullptr, nullptr, true);
  std::vector<double> want(4, 1.0);
  for (const auto& [base, qual] : std::vector<std::pair<int, int>>{{2, 30}, {3, 35}, {2, 35}})
    for (int k = 0; k < 4; ++k) want[k] *= m.lookupOne(base, qual)[k];
  for (int k = 0; k < 4; ++k) EXPECT_EQ(rows[6 * 4 + k], want[k]);

  // A context that ends before position 6 leaves its row alone.
  std::fill(rows.begin(), rows.end(), 1.0);
  rem.initContext(0, 6, nullptr);
  collectBaseErrors(rem, 10, run.d->reads, nullptr, run.d->clips, run.d->start, run.d->end, 8, run.d->kinds,
                    run.d->cigar, rows.data(), nullptr, nullptr, true);
  EXPECT_EQ(rows[6 * 4 + 2], 1.0);
  EXPECT_NE(rows[5 * 4 + 1], 1.0);
}

TEST(UmiObservations, DeletedPositionsInsertionsAndSoftClips) {
  {
    // A consensus deletion: the read without it has no observation there.
    Family f;
    for (const char* n : {"a", "b"}) f.add(n, 0, 100, "5M2D5M", "ACGTACGTAC");
    f.add("c", 0, 100, "12M", "ACGTAGGACGTA");
    BaseRun run(f);
    ASSERT_EQ(cigarText(run.d->cigar), "5M2D5M");
    size_t total = 0;
    for (long j = 0; j < 10; ++j) total += run.singles(j);
    EXPECT_EQ(total, 30u);
  }
  {
    // The consensus insertion is observed only from reads with exactly it.
    Family f;
    for (const char* n : {"a", "b", "e"}) f.add(n, 0, 100, "5M2I5M", "ACGTAGGCGTAC");
    f.add("c", 0, 100, "10M", "ACGTACGTAC");
    f.add("d", 0, 100, "5M3I5M", "ACGTAGGGCGTAC");
    BaseRun run(f);
    ASSERT_EQ(cigarText(run.d->cigar), "5M2I5M");
    EXPECT_EQ(run.singles(5), 3u);
    EXPECT_EQ(run.singles(6), 3u);
    EXPECT_EQ(run.counts[5 * 4 + 2], 3);
    EXPECT_EQ(run.singles(7), 5u);
  }
  {
    // Soft-clipped bases count where the consensus is soft-clipped and the
    // skip flag is clear; the aligned read counts there either way.
    Family f;
    for (const char* n : {"a", "b"}) f.add(n, 0, 103, "3S7M", "ACGTACGTAC");
    f.add("c", 0, 100, "10M", "ACGTACGTAC");
    BaseRun skip(f, true), keep(f, false);
    ASSERT_EQ(cigarText(keep.d->cigar), "3S7M");
    for (long j = 0; j < 3; ++j) {
      EXPECT_EQ(skip.singles(j), 1u) << j;
      EXPECT_EQ(keep.singles(j), 3u) << j;
    }
    EXPECT_EQ(keep.singles(5), 3u);
  }
}

TEST(UmiObservations, IndelEntriesAgainstAConsensusInsertion) {
  Family f;
  for (const char* n : {"r0", "r1", "r2"}) f.add(n, 0, 100, "5M2I5M", "ACGTAGGCGTAC");
  f.add("r3", 0, 100, "10M", "ACGTACGTAC");          // lacks the insertion
  f.add("r4", 0, 100, "5M3I5M", "ACGTAGGGCGTAC");    // one base more
  f.add("r5", 0, 100, "5M1I5M", "ACGTAGCGTAC");      // one base less
  IndelRun run(f);
  ASSERT_EQ(cigarText(run.d->cigar), "5M2I5M");
  EXPECT_EQ(run.lengths(4), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(run.lengths(5), (std::vector<int>{0, 0, 0, -2, 0, 0}));
  EXPECT_EQ(run.lengths(6), (std::vector<int>{0, 0, 0, 0, -1}));
  EXPECT_EQ(run.lengths(7), (std::vector<int>{0, 0, 0, 1, 0}));
  EXPECT_EQ(run.ins, (IndelHistogram{{1, 1}}));
  EXPECT_EQ(run.del, (IndelHistogram{{1, 1}, {2, 1}}));
  EXPECT_TRUE(run.repIns.empty());
  // Row j + 1 counts the states of position j (L = 10 is state 10).
  EXPECT_EQ(run.counts[6 * 22 + 10], 5);
  EXPECT_EQ(run.counts[6 * 22 + 8], 1);
  EXPECT_EQ(run.counts[8 * 22 + 11], 1);
}

TEST(UmiObservations, IndelEntriesAgainstAConsensusDeletionAndReadEnds) {
  {
    Family f;
    for (const char* n : {"r0", "r1", "r2"}) f.add(n, 0, 100, "5M2D5M", "ACGTAGTACG");
    f.add("r3", 0, 100, "12M", "ACGTACCGTACG");  // lacks the deletion
    f.add("r4", 0, 100, "5M2D5M", "ACGTAGTACG");  // the same deletion
    IndelRun run(f);
    ASSERT_EQ(cigarText(run.d->cigar), "5M2D5M");
    EXPECT_EQ(run.lengths(5), (std::vector<int>{0, 0, 0, 2, 0}));
    for (long j : {4L, 6L, 9L}) EXPECT_EQ(run.lengths(j), (std::vector<int>{0, 0, 0, 0, 0})) << j;
    EXPECT_EQ(run.ins.size() + run.del.size(), 1u);
    EXPECT_EQ(run.ins, (IndelHistogram{{2, 1}}));
  }
  {
    // A reverse-strand family: a read ending 2 bases early records -2 at
    // position L - 3, unless read ends are skipped.
    Family f;
    for (const char* n : {"r0", "r1"}) f.add(n, 16, 100, "10M", "ACGTACGTAC");
    f.add("r2", 16, 100, "8M", "ACGTACGT");
    IndelRun ends(f, false), noEnds(f, true);
    ASSERT_EQ(ends.d->length, 10);
    EXPECT_EQ(ends.lengths(7), (std::vector<int>{0, 0, -2}));
    EXPECT_EQ(noEnds.lengths(7), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(ends.del, (IndelHistogram{{2, 1}}));
    // Forward families have no read-end entry.
    Family g;
    for (const char* n : {"r0", "r1"}) g.add(n, 0, 100, "10M", "ACGTACGTAC");
    g.add("r2", 0, 100, "8M", "ACGTACGT");
    IndelRun fwd(g, false);
    EXPECT_EQ(fwd.lengths(7), (std::vector<int>{0, 0, 0}));
  }
}

TEST(UmiObservations, IndelPairsOfMates) {
  // Mates both lacking the consensus insertion observe one pair.
  Family f;
  f.add("m", 0x41, 100, "10M", "ACGTACGTAC");
  f.add("m", 0x81, 100, "10M", "ACGTACGTAC");
  for (const char* n : {"x0", "x1"}) f.add(n, 0x41, 100, "5M2I5M", "ACGTAGGCGTAC");
  IndelRun run(f);
  ASSERT_EQ(cigarText(run.d->cigar), "5M2I5M");
  ASSERT_EQ(run.model.paired[5].size(), 2u);
  EXPECT_EQ(run.model.paired[5][0], (std::vector<int>{-2, 0, -2, 0}));
  EXPECT_EQ(run.model.paired[5][1], (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(run.del, (IndelHistogram{{2, 2}}));
  EXPECT_EQ(run.counts[6 * 22 + 8], 2);
}

TEST(UmiObservations, RepeatCategoriesAndModelChoice) {
  RecordingModel plain(4), homopolymer(4), dinucleotide(4);
  RepAwareErrorModel rem;
  rem.em = &plain;
  rem.rep_em[{1, 5}] = &homopolymer;
  rem.rep_em[{5, 21}] = &dinucleotide;
  const std::vector<unsigned char> mask = {0, 0, 3, 0, 0, 0, 0, 9, 0, 0, 0, 2};
  rem.initContext(0, 12, &mask);
  struct Case {
    int64_t pos;
    bool rep;
    int32_t cat;
    const ErrorModel* model;
  };
  for (const Case& c : std::vector<Case>{{0, false, 85, &plain},
                                         {1, true, 3, &homopolymer},  // neighbour
                                         {2, true, 3, &homopolymer},
                                         {3, true, 3, &homopolymer},
                                         {4, false, 85, &plain},
                                         {6, true, 9, &dinucleotide},
                                         {8, true, 9, &dinucleotide},
                                         {10, true, 2, &homopolymer},
                                         {11, true, 2, &homopolymer},  // last: only pos - 1 and pos
                                         {12, false, 85, nullptr}}) {
    int32_t cat = -1;
    EXPECT_EQ(rem.getRepCategory(c.pos, &cat), c.rep) << c.pos;
    EXPECT_EQ(cat, c.cat) << c.pos;
    if (c.pos < 12) { EXPECT_EQ(rem.modelAt(c.pos), c.model) << c.pos; }
  }
  // Outside the context there is no model, and no row.
  EXPECT_EQ(rem.lookupOne(0, 30, 12), nullptr);
  EXPECT_EQ(rem.lookupOne(0, 30, -1), nullptr);
  EXPECT_NE(rem.lookupOne(0, 30, 11), nullptr);
  // A category range counts only its own values.
  rem.category[0] = 5;
  rem.category[1] = 21;
  EXPECT_FALSE(rem.getRepCategory(2));
  EXPECT_TRUE(rem.getRepCategory(8));
  // No repeat-category model for a category: no model there.
  rem.rep_em.erase({5, 21});
  rem.category[0] = rem.category[1] = 0;
  EXPECT_EQ(rem.modelAt(7), nullptr);
  // The first position looks only at itself and pos + 1.
  const std::vector<unsigned char> first = {0, 4};
  rem.initContext(0, 2, &first);
  EXPECT_TRUE(rem.getRepCategory(0));
  rem.initContext(5, 7, &first);  // mask indexed from the context start
  EXPECT_FALSE(rem.getRepCategory(4));
  EXPECT_TRUE(rem.getRepCategory(5));
}

TEST(UmiObservationsDeathTest, MaskMustMatchTheRepeatModels) {
  RepAwareErrorModel rem;
  const std::vector<unsigned char> mask = {0};
  EXPECT_DEATH(rem.initContext(0, 1, &mask), "rep_mask");
  RecordingModel m(4);
  rem.rep_em[{1, 5}] = &m;
  EXPECT_DEATH(rem.initContext(0, 1, nullptr), "rep_mask");
}

TEST(UmiObservations, ReadsSharingOneAlignment) {
  Family f;
  f.add("a", 0, 100, "4M", "ACGT", {30, 5, 30, 30});
  f.add("b", 0, 100, "4M", "ACGA", 30);
  RecordingModel model(4);
  std::vector<double> rows(16, 1.0);
  std::vector<int32_t> counts(16, 0);
  model.base = rows.data();
  RepAwareErrorModel rem;
  rem.em = &model;
  rem.initContext(0, 3, nullptr);
  collectAlignedBaseErrors(rem, 10, f.reads, rows.data(), counts.data());
  EXPECT_EQ(model.single[0], (std::vector<std::vector<int>>{{0, 30}, {0, 30}}));
  EXPECT_EQ(model.single[1], (std::vector<std::vector<int>>{{1, 30}}));
  EXPECT_EQ(model.single.count(3), 0u);  // outside the context
  EXPECT_EQ(counts[3 * 4 + 3], 1);
  EXPECT_EQ(counts[3 * 4 + 0], 1);
  EXPECT_EQ(counts[1 * 4 + 1], 1);
}

}  // namespace

namespace {

// Reads of unequal lengths under one alignment: every column lists the
// reads that reach it, in read order, with only usable bases; the rows
// equal a model applied to those lists column by column.
TEST(UmiObservations, AlignedColumnsKeepReadOrderAcrossLengths) {
  Family f;
  f.add("t", 0, 100, "6M", "ACGTAC", {30, 30, 30, 30, 30, 30});
  f.add("s", 0, 100, "3M", "AGN", {31, 32, 33});
  f.add("l", 0, 100, "8M", "TCGTACGG", {9, 34, 35, 36, 37, 38, 39, 40});
  f.add("u", 0, 100, "6M", "ACGTAA", {2, 30, 30, 30, 30, 41});
  RecordingModel model(4);
  std::vector<double> rows(6 * 4, 1.0);
  std::vector<int32_t> counts(6 * 4, 0);
  model.base = rows.data();
  RepAwareErrorModel rem;
  rem.em = &model;
  rem.initContext(0, 6, nullptr);
  collectAlignedBaseErrors(rem, 10, f.reads, rows.data(), counts.data());
  using L = std::vector<std::vector<int>>;
  EXPECT_EQ(model.single[0], (L{{0, 30}, {0, 31}}));  // quality 9 and 2 left out
  EXPECT_EQ(model.single[1], (L{{1, 30}, {2, 32}, {1, 34}, {1, 30}}));
  EXPECT_EQ(model.single[2], (L{{2, 30}, {2, 35}, {2, 30}}));  // N left out
  EXPECT_EQ(model.single[5], (L{{1, 30}, {1, 38}, {0, 41}}));  // the template's length bounds the columns
  EXPECT_EQ(model.single.count(6), 0u);
  EXPECT_EQ(counts[1 * 4 + 1], 3);
  EXPECT_EQ(counts[1 * 4 + 2], 1);
  EXPECT_EQ(counts[0 * 4 + 3], 0);
  EXPECT_EQ(counts[5 * 4 + 0], 1);
  EXPECT_EQ(counts[5 * 4 + 1], 2);
  // Outside the context the counts still grow, but no list is applied.
  RecordingModel narrow(4);
  std::vector<double> rows2(6 * 4, 1.0);
  std::vector<int32_t> counts2(6 * 4, 0);
  narrow.base = rows2.data();
  rem.em = &narrow;
  rem.initContext(2, 4, nullptr);
  collectAlignedBaseErrors(rem, 10, f.reads, rows2.data(), counts2.data());
  EXPECT_EQ(narrow.single.size(), 2u);
  EXPECT_EQ(narrow.single.count(2) + narrow.single.count(3), 2u);
  EXPECT_EQ(counts2, counts);
}

}  // namespace

namespace {

// Reads of different spans one after another: each position lists exactly
// the reads over it (no entry of an earlier read is taken again), and a
// following call on the same thread starts clean.
TEST(UmiObservations, EachReadAddsOnlyThePositionsItCovers) {
  Family f;
  f.add("a", 0, 100, "10M", "ACGTACGTAC", 30);
  f.add("d", 0, 100, "10M", "ACGTACGTAC", 31);
  f.add("b", 0, 104, "4M", "ACGT", 32);
  f.add("c", 0, 100, "3M", "ACG", 33);
  BaseRun run(f);
  ASSERT_EQ(run.d->length, 10);
  const std::vector<size_t> want = {3, 3, 3, 2, 3, 3, 3, 3, 2, 2};
  for (long j = 0; j < 10; ++j) EXPECT_EQ(run.singles(j), want[static_cast<size_t>(j)]) << j;
  EXPECT_EQ(run.model.single[5], (std::vector<std::vector<int>>{{1, 30}, {1, 31}, {1, 32}}));
  EXPECT_EQ(run.model.single[2], (std::vector<std::vector<int>>{{2, 30}, {2, 31}, {2, 33}}));
  Family g;
  g.add("x", 0, 300, "2M", "GG", 34);
  g.add("y", 0, 300, "2M", "GT", 35);
  BaseRun next(g);
  ASSERT_EQ(next.d->length, 2);
  EXPECT_EQ(next.model.single[0], (std::vector<std::vector<int>>{{2, 34}, {2, 35}}));
  EXPECT_EQ(next.model.single[1], (std::vector<std::vector<int>>{{2, 34}, {3, 35}}));
  EXPECT_EQ(next.model.single.size(), 2u);
}

}  // namespace

namespace {

// Families of plain matches take a shorter road to the same lists: with
// and without the clip step (which sends them down the general walk) every
// position lists the same observations in read order, with the same counts
// and rows, for reads of other starts and lengths, N bases and qualities
// below the limit; a following family of another span starts clean.
TEST(UmiObservations, PlainMatchFamiliesListAsTheGeneralWalk) {
  std::vector<Family> families(3);
  families[0].add("a", 0, 100, "10M", "ACGTACGTAC", {30, 5, 30, 30, 30, 30, 30, 9, 30, 30});
  families[0].add("b", 0, 103, "5M", "TNGTA", {31, 32, 33, 34, 35});
  families[0].add("c", 0, 100, "10M", "ACGAACGTAA", 36);
  families[0].add("d", 0, 106, "4M", "GTAC", {10, 11, 12, 13});
  families[1].add("e", 0, 200, "3M", "GGT", 40);
  families[2].add("f", 0, 300, "6M", "ACGTAC", 20);
  families[2].add("g", 0, 300, "6M", "ACCTAC", {20, 21, 9, 22, 23, 24});
  for (size_t i = 0; i < families.size(); ++i) {
    for (int q : {0, 10, 30}) {
      BaseRun plain(families[i], true, q);
      BaseRun walk(families[i], false, q);
      ASSERT_EQ(plain.d->length, walk.d->length);
      EXPECT_EQ(plain.model.single, walk.model.single) << i << " " << q;
      EXPECT_EQ(plain.counts, walk.counts) << i << " " << q;
      EXPECT_EQ(plain.rows, walk.rows) << i << " " << q;
    }
  }
  BaseRun first(families[0]);
  EXPECT_EQ(first.model.single[3], (std::vector<std::vector<int>>{{3, 30}, {3, 31}, {0, 36}}));
  EXPECT_EQ(first.model.single[4], (std::vector<std::vector<int>>{{0, 30}, {0, 36}}));  // N left out
  EXPECT_EQ(first.model.single[7], (std::vector<std::vector<int>>{{0, 35}, {3, 36}, {3, 11}}));  // quality 9 left out
  EXPECT_EQ(first.countSum(9), 3);
}

}  // namespace
