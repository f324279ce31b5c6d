// The consensus of spliced UMI groups section by section, joined at the
// junctions, with the built-in substitution model.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/UmiNSections.h"
#include "algo/umi/ConsensusStat.h"
#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiUtil.h"
#include "base/exception.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "tests/algo/umi/umi_records.h"

using umitest::makeRead;

namespace {

std::string bases(int n, unsigned seed) {
  std::string s(static_cast<size_t>(n), 'A');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = "ACGT"[(seed * 2654435761u + i * 40503u) >> 7 & 3];
  return s;
}

std::string seqOf(const bam1_t* b) {
  std::string s(static_cast<size_t>(b->core.l_qseq), 'N');
  bam1_decode_seq(b->core.l_qseq, bam1_seq(b), s.data(), false);
  return s;
}

struct Group {
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::vector<Read*> reads;
  void add(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& seq) {
    owned.push_back(makeRead(name, flag, 0, pos, cigar, seq));
    reads.push_back(owned.back().get());
  }
};

struct Out {
  std::deque<bam1_t*> recs;
  ~Out() {
    for (bam1_t* b : recs) bam1_free(b);
  }
};

struct Caller {
  UMIParam p;
  std::unique_ptr<UMIConsensusCaller> c;
  Caller() {
    p.column_vote = 0;
    p.init();
    c = std::make_unique<UMIConsensusCaller>(p, nullptr, nullptr);
  }
};

constexpr std::pair<int64_t, int64_t> kUnset{INT64_MIN, INT64_MAX};

TEST(UmiNSections, UnsplicedGroupsAndTheRnaModeError) {
  Caller k;
  Group g;
  const std::string s = bases(100, 3);
  for (int i = 0; i < 3; ++i) g.add("r" + std::to_string(i), 0, 1000, "100M", s);
  Out out;
  ConsensusStat stat;
  EXPECT_FALSE(consensus_with_Nsections(k.c.get(), "G", kUnset, g.reads, out.recs, stat));
  EXPECT_FALSE(consensus_with_Nsections(k.c.get(), "G", kUnset, {}, out.recs, stat));
  EXPECT_TRUE(out.recs.empty());

  Group sp;
  for (int i = 0; i < 3; ++i) sp.add("s" + std::to_string(i), 0, 1000, "40M200N60M", s);
  try {
    consensus_with_Nsections(nullptr, "G", kUnset, sp.reads, out.recs, stat);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Reads contains N cigars. Need run in rna mode\n");
  }
  EXPECT_TRUE(out.recs.empty());
}

TEST(UmiNSections, SectionsJoinAtTheJunctions) {
  Caller k;
  const std::string s = bases(100, 5);
  // The sections on either side of the junction are called apart and
  // joined with an N operation.
  Group g;
  for (int i = 0; i < 3; ++i) g.add("a" + std::to_string(i), 0, 1000, "40M200N60M", s);
  Out out;
  ConsensusStat stat;
  ASSERT_TRUE(consensus_with_Nsections(k.c.get(), "G", kUnset, g.reads, out.recs, stat));
  ASSERT_EQ(out.recs.size(), 1u);
  const bam1_t* r = out.recs[0];
  EXPECT_STREQ(bam1_qname(r), "G");
  EXPECT_EQ(r->core.pos, 1000);
  EXPECT_EQ(bam_cigar_string(r), "40M200N60M");
  EXPECT_EQ(seqOf(r), s);
  EXPECT_EQ(bam1_end(r), 1300);
  EXPECT_EQ(bam1_cigar_check(r, bam1_cigar(r)) & BAM_CIGAR_CHECK_LENGTH, 0);
  EXPECT_GT(stat.nobs, 0);

  // A junction at or beyond the window's edge is not cut at.
  Out edge;
  ASSERT_TRUE(consensus_with_Nsections(k.c.get(), "G", {1040, 1300}, g.reads, edge.recs, stat));
  ASSERT_EQ(edge.recs.size(), 1u);
  EXPECT_EQ(bam_cigar_string(edge.recs[0]).find('N'), std::string::npos) << bam_cigar_string(edge.recs[0]);
}

TEST(UmiNSections, InnerClipsBecomeMatchesAndIndelQualitiesFollow) {
  Caller k;
  const std::string s = bases(100, 7);
  // The reads of the second section start with a soft clip right after
  // the junction: inside the joined record it is an M.
  Group g;
  for (int i = 0; i < 3; ++i) g.add("c" + std::to_string(i), 0, 1000, "40M200N5S55M", s);
  Out out;
  ConsensusStat stat;
  ASSERT_TRUE(consensus_with_Nsections(k.c.get(), "G", kUnset, g.reads, out.recs, stat));
  ASSERT_EQ(out.recs.size(), 1u);
  const bam1_t* r = out.recs[0];
  const std::string cigar = bam_cigar_string(r);
  EXPECT_EQ(cigar.find('S'), std::string::npos) << cigar;
  EXPECT_EQ(r->core.pos, 1000);
  EXPECT_EQ(cigar_query_length(bam1_cigar(r), r->core.n_cigar), r->core.l_qseq) << cigar;
  // Qualities and bases of one length; BI/BD, when present, too.
  for (const char* tag : {"BI", "BD"})
    if (const uint8_t* p = bam1_aux_find(r, tag)) { EXPECT_EQ(strlen(bam1_aux_string(p)), static_cast<size_t>(r->core.l_qseq)); }
}

TEST(UmiNSections, PooledMatesWithAMateOutsideASection) {
  Caller k;
  const std::string s = bases(100, 9), t = bases(50, 11);
  // Overlapping mates, the second one only in the second section: every
  // mate gives a section read to every section (empty where it is absent).
  Group g;
  for (int i = 0; i < 3; ++i) {
    g.add("p" + std::to_string(i), 0x1 | 0x40, 1000, "40M200N60M", s);
    g.add("p" + std::to_string(i), 0x1 | 0x10 | 0x80, 1250, "50M", t);
  }
  Out out;
  ConsensusStat stat;
  ASSERT_TRUE(consensus_with_Nsections(k.c.get(), "G", {1000, 1300}, g.reads, out.recs, stat));
  ASSERT_EQ(out.recs.size(), 1u);
  const bam1_t* r = out.recs[0];
  EXPECT_EQ(r->core.pos, 1000);
  const std::string cigar = bam_cigar_string(r);
  EXPECT_NE(cigar.find("200N"), std::string::npos) << cigar;
  EXPECT_EQ(cigar_query_length(bam1_cigar(r), r->core.n_cigar), r->core.l_qseq) << cigar;
  EXPECT_EQ(bam1_end(r), 1300) << cigar;
}

}  // namespace
