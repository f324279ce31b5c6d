// The prefix-stripping and alternate-path alignments, and the padded
// haplotype CIGARs built on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/smithwaterman.h"
#include "tests/algo/assembler/sw_engines.h"

using namespace SMITHWATERMAN;

namespace {

const Parameters kHap(200, -150, -260, -11);
const std::string kPad(10, 'N');

std::string randomBases(std::mt19937& rng, int len) {
  std::string s(size_t(len), 'A');
  for (auto& c : s) c = "ACGT"[rng() % 4];
  return s;
}

struct Aligned {
  Cigar cigar;
  int score, offset;
  bool gap_mark, alt_path, shiftable;
};

Aligned collect(const std::function<void(SWPairwiseAlignmentResult&)>& f) {
  Aligned a;
  SWPairwiseAlignmentResult r(&a.cigar);
  f(r);
  a.score = r.score;
  a.offset = r.offset;
  a.gap_mark = r.gap_mark_flag;
  a.alt_path = r.alt_path_flag;
  a.shiftable = r.shiftable_flag;
  return a;
}

Aligned prefixAlign(SWPairwiseAlignmentPrefix& pre, const std::string& ref, const std::string& alt) {
  return collect([&](SWPairwiseAlignmentResult& r) {
    pre.align(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), kHap);
  });
}

Aligned alterPath(OVERHANG_STRATEGY st, const std::string& ref, const std::string& alt) {
  return collect([&](SWPairwiseAlignmentResult& r) {
    SWPairwiseAlignmentWithAlterPath(st).align(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), kHap);
  });
}

}  // namespace

TEST(SmithWatermanPrefix, StrippedEnds) {
  SWPairwiseAlignmentPrefix pre(CLIP_OVERHANGS);
  const std::string core = "ACGTACGGTTACGATCGATCGGGATTACA";
  const std::string ref = kPad + core + kPad;
  // Equal sequences: one M, nothing aligned (the score stays as it was).
  Aligned eq = prefixAlign(pre, ref, ref);
  EXPECT_EQ(std::to_string(ref.size()) + "M", eq.cigar.toString());
  EXPECT_EQ(0, eq.score);
  EXPECT_EQ(0, eq.offset);
  // The reference with two more bases at its end: M then I 2.
  Aligned ins = prefixAlign(pre, ref, ref + "GA");
  EXPECT_EQ(std::to_string(ref.size()) + "M2I", ins.cigar.toString());
  EXPECT_EQ(0, ins.offset);

  // A one-base deletion right after a long shared prefix: with the margin
  // the stripped prefix is one base shorter, so the deletion is aligned in
  // the middle (and scored); without, it is placed directly.
  const std::string left = "ACGTAC", right = "TTCAGG";
  const std::string r2 = kPad + left + "G" + right + kPad, a2 = kPad + left + right + kPad;
  Aligned margin = prefixAlign(pre, r2, a2);
  EXPECT_EQ("16M1D16M", margin.cigar.toString());
  EXPECT_EQ(200 - 260 + 31 * 200, margin.score);
  SWPairwiseAlignmentPrefix plain(CLIP_OVERHANGS);
  plain.indel_margin = 0;
  Aligned direct = prefixAlign(plain, r2, a2);
  EXPECT_EQ("16M1D16M", direct.cigar.toString());
  EXPECT_EQ(0, direct.score);
}

TEST(SmithWatermanPrefix, EndToEndPrefixSpansTheReference) {
  SWPairwiseAlignmentPrefix e2e(END_TO_END), clip(CLIP_OVERHANGS);
  const std::string ref = kPad + "ACGTTGCAAC" + kPad, alt = kPad + "ACGTT";
  Aligned a = prefixAlign(e2e, ref, alt);
  EXPECT_EQ("15M15D", a.cigar.toString());
  EXPECT_EQ(int(ref.size()), a.cigar.getReferenceLength());
  Aligned b = prefixAlign(clip, ref, alt);  // the reference end is free here
  EXPECT_EQ("15M", b.cigar.toString());
}

TEST(SmithWatermanPrefix, RetryReplacesFlaggedResultsByAFullAlignment) {
  SWPairwiseAlignmentPrefix pre(CLIP_OVERHANGS);
  pre.retry = 1;
  std::mt19937 rng(3);
  const std::string core = randomBases(rng, 60);
  std::string alt_core = core;
  alt_core.insert(30, "TTT");
  const std::string ref = kPad + core + kPad, alt = kPad + alt_core + kPad;
  Aligned a = prefixAlign(pre, ref, alt);
  // The middle took insertion steps, so the full alignment ran instead.
  Cigar want;
  SWPairwiseAlignmentResult r(&want);
  SWPairwiseAlignment(CLIP_OVERHANGS).align(r, ref.data(), int(ref.size()), alt.data(), int(alt.size()), kHap);
  EXPECT_EQ(want.toString(), a.cigar.toString());
  EXPECT_EQ(r.score, a.score);
  EXPECT_FALSE(a.alt_path);
}

TEST(SmithWatermanAlterPath, SameAlignmentAsTheReferenceEngineWithTiesMarked) {
  std::mt19937 rng(8);
  SWEngineOrig orig;
  int ties = 0;
  for (int k = 0; k < 40; ++k) {
    const std::string ref = randomBases(rng, 20 + int(rng() % 40));
    std::string alt = ref.substr(rng() % 5);
    alt.insert(alt.size() / 2, std::string(1 + rng() % 3, "ACGT"[rng() % 4]));
    for (int st = 0; st <= 3; ++st) {
      const Aligned a = alterPath(OVERHANG_STRATEGY(st), ref, alt);
      const swtest::Outcome want = swtest::run(orig, ref, alt, kHap, OVERHANG_STRATEGY(st));
      EXPECT_EQ(want.cigar, a.cigar.toString());
      EXPECT_EQ(want.score, a.score);
      EXPECT_EQ(want.offset, a.offset);
      bool has_ins = false;
      for (size_t i = 0; i < a.cigar.size(); ++i) has_ins |= a.cigar.op(i) == BAM_CINS && i > 0 && i + 1 < a.cigar.size();
      if (has_ins) {
        EXPECT_TRUE(a.alt_path) << a.cigar.toString();  // horizontal steps are always marked
      }
      ties += a.alt_path;
    }
  }
  EXPECT_GT(ties, 0);
  // A diagonal that ties with a gap: "AC" against "AAC" end to end.
  const Aligned tie = alterPath(END_TO_END, "AAC", "AC");
  EXPECT_EQ(swtest::run(orig, "AAC", "AC", kHap, END_TO_END).cigar, tie.cigar.toString());
}

TEST(SmithWatermanAlterPath, LongGapsDecodeWhole) {
  std::mt19937 rng(12);
  std::string x = randomBases(rng, 100), z = randomBases(rng, 100);
  x.back() = 'A';
  z.front() = 'G';
  const std::string y(1200, 'C');
  for (OVERHANG_STRATEGY st : {END_TO_END, OPEN_REF_END}) {
    const Aligned del = alterPath(st, x + y + z, x + z);
    EXPECT_EQ("100M1200D100M", del.cigar.toString());
    EXPECT_TRUE(del.gap_mark);
    SWEngineOrig orig;
    EXPECT_EQ(swtest::run(orig, x + y + z, x + z, kHap, st).score, del.score);
  }
  const Aligned ins = alterPath(END_TO_END, x + z, x + y + z);
  EXPECT_EQ("100M1200I100M", ins.cigar.toString());
  EXPECT_TRUE(ins.gap_mark);
  const Aligned shortgap = alterPath(END_TO_END, x + y.substr(0, 999) + z, x + z);
  EXPECT_EQ("100M999D100M", shortgap.cigar.toString());
  EXPECT_FALSE(shortgap.gap_mark);
}

TEST(PaddedCigar, SingleHaplotypes) {
  std::mt19937 rng(21);
  const std::string ref = randomBases(rng, 80);
  Cigar c;
  ASSERT_TRUE(CigarUtils::computePaddedCigar(ref.data(), int(ref.size()), ref.data(), int(ref.size()), c));
  EXPECT_EQ("80M", c.toString());
  ASSERT_TRUE(CigarUtils::computePaddedCigar(ref.data(), int(ref.size()), "", 0, c));
  EXPECT_EQ("80D", c.toString());
  std::string del = ref;
  del.erase(40, 3);
  ASSERT_TRUE(CigarUtils::computePaddedCigar(ref.data(), int(ref.size()), del.data(), int(del.size()), c));
  EXPECT_EQ(80, c.getReferenceLength());
  EXPECT_EQ(77, c.getReadLength());
  std::string ins = ref;
  ins.insert(20, "GATTACA");
  ASSERT_TRUE(CigarUtils::computePaddedCigar(ref.data(), int(ref.size()), ins.data(), int(ins.size()), c));
  EXPECT_EQ(80, c.getReferenceLength());
  EXPECT_EQ(87, c.getReadLength());
  // Long sequences are padded on the heap.
  const std::string big = randomBases(rng, 300000);
  ASSERT_TRUE(CigarUtils::computePaddedCigar(big.data(), int(big.size()), big.data(), int(big.size()), c));
  EXPECT_EQ("300000M", c.toString());
}

TEST(PaddedCigar, Batches) {
  std::mt19937 rng(22);
  const std::string ref = randomBases(rng, 120);
  std::vector<std::string> haps;
  for (int k = 0; k < 24; ++k) {
    std::string h = ref;
    const size_t at = 10 + rng() % 100;
    switch (k % 3) {
      case 0: h[at] = h[at] == 'A' ? 'C' : 'A'; break;
      case 1: h.erase(at, 1 + rng() % 4); break;
      default: h.insert(at, std::string(1 + rng() % 4, "ACGT"[rng() % 4])); break;
    }
    haps.push_back(h);
  }
  haps.push_back(ref);
  auto view = [](const std::vector<std::string>& v, size_t n) {
    std::vector<std::pair<const char*, int>> out;
    for (size_t i = 0; i < n; ++i) out.push_back({v[i].data(), int(v[i].size())});
    return out;
  };
  // Fewer than 16: the single computation for each.
  const auto few = CigarUtils::computePaddedCigars(ref.data(), int(ref.size()), view(haps, 10));
  ASSERT_EQ(10u, few.size());
  for (size_t i = 0; i < 10; ++i) {
    Cigar c;
    ASSERT_TRUE(CigarUtils::computePaddedCigar(ref.data(), int(ref.size()), haps[i].data(), int(haps[i].size()), c));
    EXPECT_EQ(c.toString(), few[i].toString());
  }
  // 16 or more: one CIGAR per haplotype in input order, whatever the order.
  const auto many = CigarUtils::computePaddedCigars(ref.data(), int(ref.size()), view(haps, haps.size()));
  ASSERT_EQ(haps.size(), many.size());
  std::vector<std::string> shuffled = haps;
  std::vector<size_t> perm(haps.size());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  for (size_t i = 0; i < perm.size(); ++i) shuffled[i] = haps[perm[i]];
  const auto again = CigarUtils::computePaddedCigars(ref.data(), int(ref.size()), view(shuffled, shuffled.size()));
  for (size_t i = 0; i < haps.size(); ++i) {
    ASSERT_FALSE(many[i].empty()) << i;
    EXPECT_EQ(int(ref.size()), many[i].getReferenceLength()) << many[i].toString();
    EXPECT_EQ(int(haps[i].size()), many[i].getReadLength()) << many[i].toString();
    for (size_t k = 0; k < many[i].size(); ++k) EXPECT_NE(uint32_t(BAM_CSOFT_CLIP), many[i].op(k));
    EXPECT_EQ(many[perm[i]].toString(), again[i].toString());
  }
  EXPECT_EQ("120M", many.back().toString());
}

// The padded CIGARs of the default (vector) engine equal those of the
// reference engine on A, C, G, T and N, for haplotypes of one to many
// differences across a 3 kb reference: one SNV (the stripped middle's
// CIGAR is kept), SNVs and indels every few hundred bases (the CIGAR redone
// over the whole sequence), long indels near an end, runs of N on either
// side, an indel in a tandem repeat (equal-scoring places) and an unrelated
// stretch.
TEST(PaddedCigar, SameCigarsAsTheReferenceEngine) {
  std::mt19937 rng(23);
  std::string ref = randomBases(rng, 3000);
  const std::string unit = "ACGTTGCA";
  for (int i = 0; i < 12; ++i) ref.replace(size_t(1500 + 8 * i), 8, unit);
  std::vector<std::string> haps;
  auto snv = [](std::string h, size_t at) {
    h[at] = h[at] == 'A' ? 'C' : 'A';
    return h;
  };
  haps.push_back(snv(ref, 1200));
  {
    std::string h = ref;
    for (size_t at = 2900; at > 100; at -= 290) {
      switch ((at / 290) % 3) {
        case 0: h = snv(h, at); break;
        case 1: h.erase(at, 1 + at % 5); break;
        default: h.insert(at, std::string(1 + at % 4, 'G')); break;
      }
    }
    haps.push_back(h);
  }
  haps.push_back(snv(ref.substr(0, 60) + ref.substr(100), 2000));         // 40 bases gone near the start
  haps.push_back(snv(ref.substr(0, 2950) + randomBases(rng, 30) + ref.substr(2950), 700));  // 30 inserted near the end
  haps.push_back(snv(std::string(25, 'N') + ref.substr(25), 1600));
  {
    std::string h = snv(ref, 400);
    h.replace(2600, 50, std::string(50, 'N'));
    haps.push_back(h);
  }
  haps.push_back(snv(ref.substr(0, 1540) + ref.substr(1548), 300));       // one repeat unit fewer
  haps.push_back(snv(ref.substr(0, 1000) + randomBases(rng, 500) + ref.substr(1500), 2500));
  auto cigars = [&] {
    std::vector<std::pair<bool, std::string>> out;
    for (const std::string& h : haps) {
      Cigar c;
      const bool ok = CigarUtils::computePaddedCigar(ref.data(), int(ref.size()), h.data(), int(h.size()), c);
      out.push_back({ok, c.toString()});
    }
    return out;
  };
  const auto got = cigars();
  std::vector<std::pair<bool, std::string>> want;
  setenv("swimpl", "orig", 1);
  std::thread t([&] { want = cigars(); });
  t.join();
  unsetenv("swimpl");
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i], got[i]) << "haplotype " << i;
    // (the leading N run joins the pad: no CIGAR from both engines)
    EXPECT_EQ(i != 4, got[i].first) << "haplotype " << i;
  }
}
