// The read-family consensus layout: event counts, consensus kinds and
// trimming, insertion votes, the consensus CIGAR and its repeat mask, on
// hand-made families and on simulated families with a known alignment.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiFamilyLayout.h"
#include "readdata/filter/BarcodeDistance.h"
#include "tests/algo/umi/umi_records.h"

using umitest::Aux;
using umitest::makeRead;
using umitest::textTag;

namespace {

std::string cigarText(const std::vector<uint32_t>& c) {
  std::string s;
  for (uint32_t w : c) s += std::to_string(bam_cigar_oplen(w)) + "MIDNSHP=XB"[bam_cigar_op(w)];
  return s;
}

struct Family {
  std::vector<std::unique_ptr<BAMRead>> owned;
  ReadArray reads;
  void add(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& bases,
           const std::vector<Aux>& aux = {}) {
    owned.push_back(makeRead(name, flag, 0, pos, cigar, bases, aux));
    reads.push_back(owned.back().get());
  }
  void add(const std::string& name, int flag, int pos, const std::string& cigar) {
    int len = 0;
    for (uint32_t w : umitest::parseCigar(cigar))
      if (bam_cigar_type(bam_cigar_op(w)) & 1) len += static_cast<int>(bam_cigar_oplen(w));
    add(name, flag, pos, cigar, std::string(static_cast<size_t>(len), 'C'));
  }
  ClipList clips() const {
    ClipList c;
    for (const Read* r : reads) {
      int a, b;
      r->getSoftClipLengths(a, b);
      c.emplace_back(a, b);
    }
    return c;
  }
};

// The layout steps in their order; the window is left where trimming put it.
struct Layout {
  int64_t wstart, wend;
  std::vector<EventCounts> counts;
  InsertionTable ins;
  std::vector<uint8_t> raw;
  ChosenInsertions chosen;
  std::vector<uint32_t> cigar;
  Layout(const Family& f, int64_t s, int64_t e, int trimEnds = 1) : wstart(s), wend(e) {
    count_read_events(f.reads, f.clips(), wstart, wend, counts, ins);
    make_raw_cigar(f.reads, counts, ins, wstart, wend, raw, chosen, trimEnds);
    raw_cigar_to_cigar(raw, chosen, wstart, wend, cigar);
  }
  std::string text() const { return cigarText(cigar); }
};

TEST(UmiLayout, ConsensusKindsAndInsertions) {
  {
    Family f;
    for (int i = 0; i < 3; ++i) f.add("r" + std::to_string(i), 0, 100, "10M");
    Layout l(f, 100, 110);
    EXPECT_EQ(l.text(), "10M");
    EXPECT_TRUE(l.ins.empty());
    EXPECT_EQ(l.counts[0].aligned, 3u);
  }
  for (int withInsertion : {2, 1}) {
    Family f;
    for (int i = 0; i < 3; ++i) f.add("r" + std::to_string(i), 0, 100, i < withInsertion ? "5M2I5M" : "10M");
    Layout l(f, 100, 110);
    ASSERT_EQ(l.ins.count({105, 2}), 1u);
    EXPECT_EQ(l.ins.at({105, 2}).other, static_cast<uint32_t>(withInsertion));
    EXPECT_EQ(l.text(), withInsertion == 2 ? "5M2I5M" : "10M") << withInsertion;
  }
  {
    // Two pairs; only the first-of-pair reads show the insertion.
    Family f;
    for (const char* name : {"p", "q"}) {
      f.add(name, BAM_FPAIRED | BAM_FREAD1, 100, "5M2I5M");
      f.add(name, BAM_FPAIRED | BAM_FREAD2, 100, "10M");
    }
    Layout l(f, 100, 110);
    EXPECT_EQ(l.ins.at({105, 2}).firstOfPair, 2u);
    EXPECT_EQ(l.ins.at({105, 2}).other, 0u);
    EXPECT_EQ(l.text(), "5M2I5M");
  }
  for (bool paired : {true, false}) {
    // Six reads, the insertion only in two first-of-pair reads: accepted
    // for pairs by the one-sided rule, not for single reads.
    Family f;
    for (int i = 0; i < 3; ++i) {
      const std::string a = paired ? "p" + std::to_string(i) : "a" + std::to_string(i);
      const std::string b = paired ? a : "b" + std::to_string(i);
      f.add(a, BAM_FPAIRED | BAM_FREAD1, 100, i < 2 ? "5M2I5M" : "10M");
      f.add(b, BAM_FPAIRED | BAM_FREAD2, 100, "10M");
    }
    Layout l(f, 100, 110);
    EXPECT_EQ(l.text(), paired ? "5M2I5M" : "10M") << paired;
  }
  {
    // A rejected longer insertion hands its weight to the shorter one.
    Family f;
    f.add("a", 0, 100, "5M3I5M");
    f.add("b", 0, 100, "5M2I5M");
    f.add("c", 0, 100, "10M");
    Layout l(f, 100, 110);
    EXPECT_EQ(l.ins.at({105, 3}).other, 0u);
    EXPECT_EQ(l.ins.at({105, 2}).other, 2u);
    EXPECT_EQ(l.chosen, (ChosenInsertions{{105, 2}}));
    EXPECT_EQ(l.text(), "5M2I5M");
  }
  {
    // Insertions before the window's first, second and last position are
    // never taken.
    Family f;
    for (int i = 0; i < 3; ++i) f.add("r" + std::to_string(i), 0, 100, "1M2I8M2I1M");
    Layout l(f, 100, 110);
    EXPECT_EQ(l.text(), "1M2I9M");
    Layout edge(f, 101, 109);
    EXPECT_EQ(edge.text(), "8M");
  }
}

TEST(UmiLayout, TrimmingAndClips) {
  Family f;
  f.add("a", 0, 100, "6M");
  f.add("b", 0, 100, "6M2D");
  f.add("c", 0, 100, "6M2D");
  {
    // Uncovered ends go, then the deletion that became the end.
    Layout l(f, 95, 115);
    EXPECT_EQ(l.wstart, 100);
    EXPECT_EQ(l.wend, 106);
    EXPECT_EQ(l.raw.size(), 6u);
    EXPECT_EQ(l.text(), "6M");
  }
  {
    // Without trimming every position keeps a kind.
    Layout l(f, 95, 115, 0);
    EXPECT_EQ(l.wstart, 95);
    EXPECT_EQ(l.wend, 115);
    EXPECT_EQ(l.text(), "11M2D7M");
  }
  {
    // A 3-base clip where the others align: the aligned kind wins.
    Family g;
    g.add("a", 0, 103, "3S7M");
    g.add("b", 0, 100, "10M");
    g.add("c", 0, 100, "10M");
    Layout l(g, 100, 110);
    EXPECT_EQ(l.counts[0].clipped, 1u);
    EXPECT_EQ(l.counts[0].aligned, 2u);
    EXPECT_EQ(l.text(), "10M");
  }
  {
    // Clips of every read at the ends stay clips.
    Family g;
    for (int i = 0; i < 3; ++i) g.add("r" + std::to_string(i), 0, 103, "3S7M2S");
    Layout l(g, 100, 112);
    EXPECT_EQ(l.text(), "3S7M2S");
  }
  {
    // An interior run of clip columns becomes bases (or a deletion where
    // deletions outweigh the aligned reads).
    Family g;
    g.add("a", 0, 100, "4M3S");       // clip columns 104-106
    g.add("b", 0, 100, "4M3S");
    g.add("c", 0, 100, "10M");
    g.add("d", 0, 107, "3M");
    g.add("e", 0, 107, "3M");
    Layout l(g, 100, 110);
    EXPECT_EQ(l.counts[5].clipped, 2u);
    EXPECT_EQ(l.text(), "10M");
  }
  {
    // A family whose window trims away entirely.
    Family g;
    g.add("a", 0, 100, "5M");
    g.add("b", 0, 200, "5M");
    g.add("c", 0, 300, "5M");
    Layout l(g, 100, 305);
    EXPECT_EQ(l.wstart, l.wend);
    EXPECT_TRUE(l.raw.empty());
    EXPECT_TRUE(l.cigar.empty());
  }
  std::vector<uint8_t> raw{255, 255, 0, 2, 255};
  int64_t s = 10, e = 15;
  trim_raw_cigar(s, e, raw, 255);
  EXPECT_EQ(raw, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(s, 12);
  EXPECT_EQ(e, 14);
  trim_raw_cigar(s, e, raw, 7);
  EXPECT_EQ(raw.size(), 2u);
}

TEST(UmiLayout, ReadWeightsFromTheGroupSizeTag) {
  Family f;
  f.add("a", 0, 100, "5M2I5M", std::string(12, 'C'), {textTag("XZ", "3")});
  f.add("b", 0, 100, "10M", std::string(10, 'C'), {textTag("YZ", "9")});
  f.add("c", 0, 100, "10M", std::string(10, 'C'), {textTag("XZ", "0")});  // at least 1
  f.add("d", 0, 100, "10M", std::string(10, 'C'), {{"XZ", 'C', std::string(1, '\2')}});
  EXPECT_EQ(read_family_weight(*f.owned[0]), 3);
  EXPECT_EQ(read_family_weight(*f.owned[1]), 1);
  EXPECT_EQ(read_family_weight(*f.owned[1], "YZ"), 9);
  EXPECT_EQ(read_family_weight(*f.owned[2]), 1);
  EXPECT_EQ(read_family_weight(*f.owned[3]), 2);
  Layout l(f, 100, 110);
  EXPECT_EQ(l.counts[0].aligned, 3u + 1 + 1 + 2);
  EXPECT_EQ(l.ins.at({105, 2}).other, 3u);
  // 3 of 7 is not more than half but equals its floor.
  EXPECT_EQ(l.text(), "5M2I5M");
}

TEST(UmiLayout, ConsensusRepeatMask) {
  const std::string left = "CTGCATGCTG", right = "CTGACTCAGTCG";
  {
    Family f;
    for (int i = 0; i < 3; ++i) f.add("r" + std::to_string(i), 0, 100, "28M", left + "AAAAAA" + right);
    Layout l(f, 100, 128);
    std::vector<uint8_t> mask;
    EXPECT_EQ(mark_reads_common_repeating(f.reads, f.clips(), l.wstart, l.wend, 28, l.raw, l.cigar, mask, 6, 2), 6);
    std::vector<uint8_t> expected(28, 0);
    for (int i = 10; i < 16; ++i) expected[i] = 1;
    EXPECT_EQ(mask, expected);
    // Five A's are below the length threshold.
    Family g;
    for (int i = 0; i < 3; ++i) g.add("r" + std::to_string(i), 0, 100, "27M", left + "AAAAA" + right);
    Layout m(g, 100, 127);
    EXPECT_EQ(mark_reads_common_repeating(g.reads, g.clips(), m.wstart, m.wend, 27, m.raw, m.cigar, mask, 6, 2), 0);
  }
  {
    // The run lies partly in a chosen insertion and partly in a clip.
    Family f;
    f.add("a", 0, 100, "12M2I16M", left + "AAAAAAAA" + right);
    f.add("b", 0, 100, "12M2I16M", left + "AAAAAAAA" + right);
    f.add("c", 0, 100, "28M", left + "AAAAAA" + right);
    f.add("d", 0, 104, "4S8M2I16M", left + "AAAAAAAA" + right);
    Layout l(f, 100, 128);
    ASSERT_EQ(l.text(), "12M2I16M");
    std::vector<uint8_t> mask;
    EXPECT_EQ(mark_reads_common_repeating(f.reads, f.clips(), l.wstart, l.wend, 30, l.raw, l.cigar, mask, 6, 2), 8);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(mask[i], i >= 10 && i < 18 ? 1 : 0) << i;
    // Units of two: the CA run of a read joins, the A run keeps 1.
    EXPECT_EQ(mark_reads_common_repeating(f.reads, f.clips(), l.wstart, l.wend, 30, l.raw, l.cigar, mask, 6, 0), 0);
  }
  {
    // A clip column that is a consensus clip carries the read's category.
    Family f;
    for (int i = 0; i < 3; ++i) f.add("r" + std::to_string(i), 0, 106, "6S22M", "GGGGGG" + left + right);
    Layout l(f, 100, 128);
    ASSERT_EQ(l.text(), "6S22M");
    std::vector<uint8_t> mask;
    EXPECT_EQ(mark_reads_common_repeating(f.reads, f.clips(), l.wstart, l.wend, 28, l.raw, l.cigar, mask, 6, 1), 6);
    EXPECT_EQ(mask[0], 3);
    EXPECT_EQ(mask[5], 3);
    EXPECT_EQ(mask[6], 0);
  }
  {
    Family f;
    f.add("a", 0, 100, "10M");
    std::vector<uint8_t> mask(5, 1);
    EXPECT_EQ(mark_reads_common_repeating(f.reads, f.clips(), 110, 100, 10, {}, {}, mask, 6, 2), 0);
    EXPECT_TRUE(mask.empty());
  }
}

// ---- simulated families with a known alignment ----

struct Column {
  char kind;     // 'M', 'I' or 'D'
  int64_t ref;   // reference position (M, D); the next position for I
  char base;
};

std::string projected(const std::vector<Column>& cols, int64_t cs, int64_t ce) {
  // The alignment over [cs, ce): M and D of the positions inside, I strictly
  // inside.
  std::string out;
  char kind = 0;
  int n = 0;
  auto put = [&](char k) {
    if (k == kind) {
      ++n;
      return;
    }
    if (n) out += std::to_string(n) + kind;
    kind = k;
    n = 1;
  };
  for (const Column& c : cols) {
    if (c.kind == 'I' ? (c.ref > cs && c.ref < ce) : (c.ref >= cs && c.ref < ce)) put(c.kind);
  }
  put(0);
  return out;
}

std::string projectedCigar(const std::vector<uint32_t>& cigar, int64_t start, int64_t cs, int64_t ce) {
  std::vector<Column> cols;
  int64_t ref = start;
  for (uint32_t w : cigar) {
    const uint32_t op = bam_cigar_op(w), len = bam_cigar_oplen(w);
    for (uint32_t k = 0; k < len; ++k) {
      if (op == BAM_CINS) cols.push_back({'I', ref, 'N'});
      else cols.push_back({op == BAM_CDEL ? 'D' : 'M', ref++, 'N'});
    }
  }
  return projected(cols, cs, ce);
}

TEST(UmiLayout, SimulatedFamiliesMatchTheirMolecule) {
  std::mt19937 rng(121);
  const char* acgt = "ACGT";
  std::string ref(3000, 'A');
  for (char& c : ref) c = acgt[rng() % 4];
  auto uni = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  const int families = 400;
  int agree = 0, withIndels = 0;
  std::string firstMismatch;
  for (int fam = 0; fam < families; ++fam) {
    // The molecule: a stretch of the reference with planted indels.
    std::vector<Column> mol;
    int64_t p = 200 + rng() % 2000;
    const int64_t molEnd = p + 250;
    while (p < molEnd) {
      if (uni(0.01) && !mol.empty() && mol.back().kind == 'M') {
        const int n = 1 + rng() % 3;
        for (int k = 0; k < n; ++k) mol.push_back({'I', p, acgt[rng() % 4]});
      } else if (uni(0.01) && !mol.empty() && mol.back().kind == 'M') {
        const int n = 1 + rng() % 4;
        for (int k = 0; k < n; ++k) mol.push_back({'D', p++, 0});
      } else {
        mol.push_back({'M', p, ref[static_cast<size_t>(p)]});
        ++p;
      }
    }
    const int nReads = 3 + rng() % 8;
    Family f;
    int64_t wstart = INT64_MAX, wend = INT64_MIN, cs = INT64_MIN, ce = INT64_MAX;
    for (int j = 0; j < nReads; ++j) {
      // The read's part of the molecule, with errors.
      size_t from = rng() % 20, to = mol.size() - rng() % 20;
      std::vector<Column> cols;
      for (size_t k = from; k < to; ++k) {
        Column c = mol[k];
        if (c.kind != 'D' && uni(0.01)) c.base = acgt[(base_code[static_cast<uint8_t>(c.base)] + 1 + rng() % 3) % 4];
        if (c.kind == 'M' && uni(0.0005)) c.kind = 'D';
        else if (c.kind == 'I' && uni(0.0005)) continue;
        cols.push_back(c);
        if (c.kind != 'D' && uni(0.0005)) cols.push_back({'I', c.ref + 1, acgt[rng() % 4]});
      }
      // Alignments start and end with an aligned base.
      while (!cols.empty() && cols.front().kind != 'M') cols.erase(cols.begin());
      while (!cols.empty() && cols.back().kind != 'M') cols.pop_back();
      // Soft-clipped ends on some reads.
      int lclip = uni(0.3) ? 1 + rng() % 6 : 0, rclip = uni(0.3) ? 1 + rng() % 6 : 0;
      std::string bases, cigar;
      std::vector<char> ops;
      for (const Column& c : cols) {
        if (c.kind != 'D') bases += c.base;
        ops.push_back(c.kind);
      }
      // Clip the first lclip and last rclip bases, moving to the next M.
      auto clipSide = [&](bool front, int want) -> int {
        int clipped = 0;
        while (!cols.empty() && (clipped < want || (front ? cols.front().kind : cols.back().kind) != 'M')) {
          const Column c = front ? cols.front() : cols.back();
          if (front) cols.erase(cols.begin()); else cols.pop_back();
          if (c.kind != 'D') ++clipped;
        }
        return clipped;
      };
      lclip = clipSide(true, lclip);
      rclip = clipSide(false, rclip);
      ASSERT_FALSE(cols.empty());
      std::string c = lclip ? std::to_string(lclip) + "S" : "";
      char kind = 0;
      int n = 0;
      for (const Column& col : cols) {
        if (col.kind == kind) {
          ++n;
          continue;
        }
        if (n) c += std::to_string(n) + kind;
        kind = col.kind;
        n = 1;
      }
      c += std::to_string(n) + kind;
      if (rclip) c += std::to_string(rclip) + "S";
      const int64_t pos = cols.front().ref, end = cols.back().ref + 1;
      f.add("r" + std::to_string(j), 0, static_cast<int>(pos), c, bases);
      ASSERT_EQ(f.owned.back()->getAlignmentEnd(), end) << c;
      wstart = std::min(wstart, pos - lclip);
      wend = std::max(wend, end + rclip);
      cs = std::max(cs, pos);
      ce = std::min(ce, end);
    }
    Layout l(f, wstart, wend);
    const std::string truth = projected(mol, cs, ce);
    const std::string got = projectedCigar(l.cigar, l.wstart, cs, ce);
    withIndels += truth.find_first_of("ID") != std::string::npos;
    if (truth == got)
      ++agree;
    else if (firstMismatch.empty())
      firstMismatch = "family " + std::to_string(fam) + ": " + got + " vs " + truth;
  }
  EXPECT_GE(agree, families * 99 / 100) << firstMismatch;
  EXPECT_GT(withIndels, families / 2);
}

}  // namespace
