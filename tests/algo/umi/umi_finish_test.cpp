// Consensus record finishing on hand-made records: mate fields and mate tags
// of a pair, and soft-clip polishing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiRecordFinish.h"
#include "algo/umi/UmiUtil.h"
#include "readdata/simplifycigar.h"
#include "support/test_read.h"
#include "tests/algo/umi/umi_records.h"

using umitest::Aux;
using umitest::Record;
using umitest::textTag;

namespace {

// The record is sound: CIGAR and bases agree, bin and cached end follow the
// alignment, every field lies inside the block.
void expectValid(const bam1_t* b) {
  EXPECT_EQ(bam1_validate(b), 0);
  EXPECT_EQ(cigar_query_length(bam1_cigar(b), b->core.n_cigar), b->core.l_qseq) << bam_cigar_string(b);
  const int32_t end = std::max(bam1_end(b), b->core.pos + 1);
  EXPECT_EQ(b->cached_end, end);
  EXPECT_EQ(b->core.bin, bam1_compute_bin(b->core.tid, b->core.pos, end));
}

std::string textOf(const bam1_t* b, const char* tag) {
  const char* s = bam1_aux_string(bam1_aux_find(b, tag));
  return s ? s : "<none>";
}

// A reference window [1000, 1300) and reads cut from it.
struct Polish {
  const int refStart = 1000;
  const std::string ref = testutil::repeatFreeBases(300, 120);
  std::string at(int pos, int n) const { return ref.substr(static_cast<size_t>(pos - refStart), static_cast<size_t>(n)); }
  static std::string other(const std::string& s) {
    // Every base changed.
    std::string o = s;
    for (char& c : o) c = c == 'A' ? 'C' : 'A';
    return o;
  }
  bool run(Record& r, int minClip) const {
    return polish_softclips(r.b, ref.c_str(), refStart, refStart + static_cast<int>(ref.size()), minClip);
  }
};

TEST(UmiPolishSoftclips, ClipBoundariesMove) {
  const Polish p;
  const int P = 1050;
  struct Case {
    const char* what;
    std::string cigar, bases;
    int minClip;
    bool changed;
    std::string expected;
    int pos;
  };
  const std::vector<Case> cases = {
      {"matching clip joins", "5S20M", p.at(P - 5, 25), 1, true, "25M", P - 5},
      {"two leading mismatches join the clip", "3S20M", p.other(p.at(P - 3, 5)) + p.at(P + 2, 18), 1, true, "5S18M",
       P + 2},
      {"a clip that stays short goes", "2S20M", p.other(p.at(P - 2, 2)) + p.at(P, 20), 4, true, "22M", P - 2},
      {"a clip already at its place", "2S20M", p.other(p.at(P - 2, 2)) + p.at(P, 20), 1, false, "2S20M", P},
      {"trailing mismatch joins the clip", "20M4S", p.at(P, 19) + p.other(p.at(P + 19, 5)), 1, true, "19M5S", P},
      {"trailing clip extends", "20M4S", p.at(P, 22) + p.other(p.at(P + 22, 2)), 1, true, "22M2S", P},
      {"simplifiable without clips", "10M0I10M", p.at(P, 20), 1, true, "20M", P},
      {"nothing to do", "20M", p.at(P, 20), 1, false, "20M", P},
      {"no aligned base matches", "2S3M15M", p.other(p.at(P - 2, 5)) + p.at(P + 3, 15), 1, true, "5S15M", P + 3},
      // The first aligned base mismatches, so the left clip grows even though
      // the clipped bases match; the right clip joins the alignment.
      {"both sides", "3S10M3S", p.at(P - 3, 3) + p.other(p.at(P, 1)) + p.at(P + 1, 9) + p.at(P + 10, 3), 1, true,
       "4S12M", P + 1},
      {"hard clips stay", "4H2S10M", p.at(P - 2, 12), 1, true, "4H12M", P - 2},
      // A short clip beside an insertion joins the insertion; beside a
      // skip it stays (folding it there would break the record).
      {"short clip into an insertion", "2S3I20M", p.at(P - 5, 5) + p.at(P, 20), 4, true, "5I20M", P},
      {"short clip beside a skip", "2S3N20M", p.at(P - 2, 2) + p.at(P + 3, 20), 4, false, "2S3N20M", P},
      {"trailing short clip into an insertion", "20M2I1S", p.at(P, 23), 4, true, "20M3I", P},
  };
  for (const Case& c : cases) {
    Record r("read", 0, 0, P, c.cigar, c.bases, 30, {textTag("XR", "ACGT"), {"XZ", 'i', std::string("\7\0\0\0", 4)}});
    r.b->cached_end = bam1_end(r.b);
    EXPECT_EQ(p.run(r, c.minClip), c.changed) << c.what;
    EXPECT_EQ(bam_cigar_string(r.b), c.expected) << c.what;
    EXPECT_EQ(r.b->core.pos, c.pos) << c.what;
    expectValid(r.b);
    EXPECT_EQ(textOf(r.b, "XR"), "ACGT") << c.what;  // the data after the CIGAR moved with it
    EXPECT_EQ(bam1_aux_int(bam1_aux_find(r.b, "XZ")), 7) << c.what;
  }
}

TEST(UmiPolishSoftclips, WindowEdgesAndDeletions) {
  const Polish p;
  {
    // The extension stops at the window's start.
    Record r("read", 0, 0, 1002, "5S10M", p.ref.substr(0, 12).insert(0, "GGG"));
    EXPECT_TRUE(p.run(r, 1));
    EXPECT_EQ(bam_cigar_string(r.b), "3S12M");
    EXPECT_EQ(r.b->core.pos, 1000);
  }
  {
    // No extension past the window's end.
    Record r("read", 0, 0, 1290, "10M3S", p.at(1290, 10) + "TTT");
    EXPECT_FALSE(p.run(r, 1));
  }
  {
    // A leading deletion beside a short clip: the clip does not fold into
    // it; the simplifier's own rewrite keeps the record whole.
    Record r("read", 0, 0, 1050, "2S3D20M", p.at(1048, 2) + p.at(1053, 20));
    p.run(r, 4);
    EXPECT_EQ(r.b->core.pos, 1050);
    expectValid(r.b);
    EXPECT_EQ(cigar_ref_length(bam1_cigar(r.b), r.b->core.n_cigar), 23);
  }
  {
    // All aligned bases of the first operation mismatch: it joins the
    // clip, and a deletion that then leads the alignment moves the position.
    Record r("read", 0, 0, 1050, "2S3M2D15M", p.other(p.at(1048, 5)) + p.at(1055, 15));
    EXPECT_TRUE(p.run(r, 1));
    expectValid(r.b);
    EXPECT_EQ(bam1_end(r.b), 1070);
    EXPECT_EQ(cigar_query_length(bam1_cigar(r.b), r.b->core.n_cigar), 20);
  }
}

TEST(UmiFixmate, UnmappedMateIsPlaced) {
  Record r1("p", BAM_FPAIRED | BAM_FREAD1 | BAM_FMREVERSE, 0, 1000, "50M", std::string(50, 'A'));
  Record r2("p", BAM_FPAIRED | BAM_FREAD2 | BAM_FUNMAP, 0, 0, "", std::string(50, 'C'));
  r2.b->core.isize = 77;
  bam1_t* recs[] = {r1.b, r2.b};
  fixmate_consensus_pair(recs, 2);
  EXPECT_EQ(r2.b->core.tid, 0);
  EXPECT_EQ(r2.b->core.pos, 1000);
  EXPECT_EQ(r2.b->core.bin, bam1_compute_bin(0, 1000, 1001));
  EXPECT_TRUE(r1.b->core.flag & BAM_FMUNMAP);
  EXPECT_FALSE(r2.b->core.flag & BAM_FMUNMAP);
  EXPECT_FALSE(r1.b->core.flag & BAM_FMREVERSE);
  EXPECT_EQ(r1.b->core.mpos, 1000);
  EXPECT_EQ(r2.b->core.mpos, 1000);
  EXPECT_EQ(r1.b->core.mtid, 0);
  EXPECT_EQ(r1.b->core.isize, 0);
  EXPECT_EQ(r2.b->core.isize, 0);
}

TEST(UmiFixmate, MateFieldsAndTemplateLength) {
  Record r1("p", BAM_FPAIRED | BAM_FREAD1, 0, 1000, "50M", std::string(50, 'A'));
  Record r2("p", BAM_FPAIRED | BAM_FREAD2 | BAM_FREVERSE, 0, 1200, "30M20S", std::string(50, 'C'));
  Record sec("p", BAM_FPAIRED | BAM_FREAD2 | BAM_FSECONDARY, 1, 5, "50M", std::string(50, 'G'));
  bam1_t* recs[] = {r1.b, r2.b, sec.b};
  fixmate_consensus_pair(recs, 3);
  EXPECT_EQ(r1.b->core.mpos, 1200);
  EXPECT_EQ(r2.b->core.mpos, 1000);
  EXPECT_TRUE(r1.b->core.flag & BAM_FMREVERSE);
  EXPECT_FALSE(r2.b->core.flag & BAM_FMREVERSE);
  EXPECT_EQ(r1.b->core.isize, 1229 - 1000 + 1);
  EXPECT_EQ(r2.b->core.isize, -230);
  EXPECT_EQ(sec.b->core.mpos, -1);  // secondary records are left alone
  // One record, or no second-of-pair record: nothing happens.
  Record lone("q", BAM_FPAIRED | BAM_FREAD1, 0, 10, "5M", "ACGTA");
  bam1_t* one[] = {lone.b, sec.b};
  fixmate_consensus_pair(one, 2);
  fixmate_consensus_pair(one, 1);
  EXPECT_EQ(lone.b->core.mpos, -1);
}

TEST(UmiFixmate, MateTags) {
  const std::string i32("\x2a\0\0\0", 4), i16("\x2a\0", 2), i8("\x2a", 1);
  for (char type : {'c', 's', 'i', 'C'}) {
    const std::string v = type == 's' ? i16 : type == 'i' ? i32 : i8;
    Record r1("p", BAM_FPAIRED | BAM_FREAD1, 0, 1000, "10M", "ACGTACGTAC", 30,
              {{"MQ", type, v}, textTag("Q2", "##########"), textTag("R2", "ACG"), textTag("MC", "10M")}, 60);
    Record r2("p", BAM_FPAIRED | BAM_FREAD2, 0, 1100, "4S6M", "TTGGCCAATT", 20, {textTag("XR", "AA")}, 17);
    const int32_t len2 = r2.b->data_len;
    const uint8_t* q2At = bam1_aux_find(r1.b, "Q2");
    const int32_t q2Offset = static_cast<int32_t>(q2At - r1.b->data);
    bam1_t* recs[] = {r2.b, r1.b};
    fixmate_consensus_pair(recs, 2);
    const uint8_t* mq = bam1_aux_find(r1.b, "MQ");
    ASSERT_TRUE(mq);
    EXPECT_EQ(static_cast<char>(*mq), type);  // rewritten in its own width
    EXPECT_EQ(bam1_aux_int(mq), 17);
    EXPECT_EQ(textOf(r1.b, "MC"), "4S6M");
    // Equal length: in place; another length: removed and appended.
    EXPECT_EQ(textOf(r1.b, "Q2"), "5555555555");
    EXPECT_EQ(bam1_aux_find(r1.b, "Q2") - r1.b->data, q2Offset);
    EXPECT_EQ(textOf(r1.b, "R2"), "TTGGCCAATT");
    std::vector<uint8_t*> fields;
    bam1_aux_fields(r1.b, fields);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fields.back()), 2), "R2");
    EXPECT_EQ(bam1_validate(r1.b), 0);
    // Tags the mate lacks are not added.
    EXPECT_EQ(r2.b->data_len, len2);
    EXPECT_EQ(bam1_aux_find(r2.b, "MC"), nullptr);
    EXPECT_EQ(textOf(r2.b, "XR"), "AA");
  }
}

}  // namespace

namespace {

// The quick test polishing uses to skip the simplifier: every CIGAR it
// calls simplified comes back unchanged, and plain alignments are called so.
TEST(UmiPolishSoftclips, QuickSimplifiedTestAgreesWithTheSimplifier) {
  std::mt19937 rng(1202);
  int simplified = 0;
  for (int t = 0; t < 200000; ++t) {
    const int n = 1 + static_cast<int>(rng() % 7);
    std::vector<uint32_t> c;
    for (int i = 0; i < n; ++i) {
      const uint32_t op = rng() % 3 ? (rng() % 2 ? uint32_t(BAM_CMATCH) : rng() % 6) : static_cast<uint32_t>(rng() % 10);
      c.push_back(bam_cigar_gen(static_cast<uint32_t>(rng() % 8 == 0 ? 0 : 1 + rng() % 5), op));
    }
    if (!isSimplifiedCigar(n, c.data())) continue;
    ++simplified;
    ASSERT_EQ(simplifyCigar(n, c.data()), c) << t;
  }
  EXPECT_GT(simplified, 2000);
  for (const char* plain : {"100M", "5S95M", "3H2S40M2I55M1S", "20M1D70M10S", "30M500N70M", "4H96M2H"}) {
    const std::vector<uint32_t> c = umitest::parseCigar(plain);
    EXPECT_TRUE(isSimplifiedCigar(static_cast<int>(c.size()), c.data())) << plain;
  }
  for (const char* notPlain : {"10M0I10M", "2S3I20M", "10=", "5M2I3D5M", "5M5M", "20M2D", "3D10M"}) {
    const std::vector<uint32_t> c = umitest::parseCigar(notPlain);
    EXPECT_FALSE(isSimplifiedCigar(static_cast<int>(c.size()), c.data())) << notPlain;
  }
}

}  // namespace
