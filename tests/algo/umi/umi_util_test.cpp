// Repeat categories and masks, read geometry, record text and order, and the
// debug rendering of a read against the reference.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiUtil.h"
#include "readdata/filter/BarcodeDistance.h"
#include "tests/algo/umi/umi_records.h"

using umitest::makeRead;
using umitest::parseCigar;
using umitest::Record;
using umitest::textTag;

namespace {

std::vector<int> maskOf(const std::string& seq, int minLen, int maxUnit, int* marked = nullptr) {
  std::vector<uint8_t> m(seq.size(), 0);
  const int n = mark_repeats(seq.data(), static_cast<int>(seq.size()), m.data(), minLen, maxUnit);
  if (marked) *marked = n;
  return std::vector<int>(m.begin(), m.end());
}

std::vector<int> filled(std::initializer_list<std::pair<int, int>> runs) {
  // runs: (count, value) in order.
  std::vector<int> out;
  for (auto [n, v] : runs) out.insert(out.end(), static_cast<size_t>(n), v);
  return out;
}

TEST(UmiRepeats, Categories) {
  struct Case {
    const char* unit;
    int expected;
  };
  for (const Case& c : {Case{"A", 1}, Case{"T", 4}, Case{"N", 0}, Case{"a", 0}, Case{"AC", 6}, Case{"CA", 6},
                        Case{"GG", 15}, Case{"TG", 16}, Case{"ACG", 27}, Case{"CGA", 27}, Case{"GAC", 27},
                        Case{"AAN", 0}, Case{"TTT", 84}, Case{"AAA", 21}})
    EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory(c.unit, static_cast<int>(strlen(c.unit))), c.expected)
        << c.unit;
  EXPECT_EQ(UMI_RepeatingPatternCategory::getCategory("ACG", 2), 6);  // only len bases count
  EXPECT_EQ(merge_repeat_category(0, 7), 7);
  EXPECT_EQ(merge_repeat_category(7, 0), 7);
  EXPECT_EQ(merge_repeat_category(9, 3), 3);
  EXPECT_EQ(merge_repeat_category(0, 0), 0);
  EXPECT_EQ(umi_factorial[0], 1);
  EXPECT_EQ(umi_factorial[5], 120);
  EXPECT_EQ(umi_factorial[20], 2432902008176640000LL);
}

TEST(UmiRepeatsDeathTest, UnitLengthOutsideOneToThree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(UMI_RepeatingPatternCategory::getCategory("ACGT", 4), "len <= 3 && len > 0");
  EXPECT_DEATH(UMI_RepeatingPatternCategory::getCategory("A", 0), "len <= 3 && len > 0");
}

TEST(UmiRepeats, MarkOneUnitLength) {
  struct Case {
    std::string seq;
    int minLen, unit, marked;
    std::vector<int> mask;
  };
  const std::vector<Case> cases = {
      // Three copies of AC and the partial copy A.
      {"ACACACAG", 6, 2, 7, filled({{7, 6}, {1, 0}})},
      {"ACACACAG", 7, 2, 0, filled({{8, 0}})},
      // The second copy ends at the sequence end: no run opens.
      {"GACAC", 3, 2, 0, filled({{5, 0}})},
      {"GACACG", 3, 2, 4, filled({{1, 0}, {4, 6}, {1, 0}})},
      // Units of equal bases belong to the homopolymer pass.
      {"AAAAAAAA", 4, 2, 0, filled({{8, 0}})},
      {"AAAAAAAA", 4, 3, 0, filled({{8, 0}})},
      // A unit holding N marks nothing.
      {"ANANANAN", 4, 2, 0, filled({{8, 0}})},
      // Three-base unit with a two-base partial copy.
      {"TACGACGACGAT", 6, 3, 10, filled({{1, 0}, {10, 27}, {1, 0}})},
      {"AAAAAC", 5, 1, 5, filled({{5, 1}, {1, 0}})},
      {"AAAAAC", 6, 1, 0, filled({{6, 0}})},
      {"AC", 2, 3, 0, filled({{2, 0}})},  // shorter than the unit
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> m(c.seq.size(), 0);
    EXPECT_EQ(mark_repeats_unit(c.seq.data(), static_cast<int>(c.seq.size()), m.data(), c.minLen, c.unit), c.marked)
        << c.seq << " " << c.unit;
    EXPECT_EQ(std::vector<int>(m.begin(), m.end()), c.mask) << c.seq << " " << c.unit;
  }
  EXPECT_EQ(mark_repeats_unit("ACACACAG", 8, nullptr, 6, 2), 0);
}

TEST(UmiRepeats, HomopolymersKeepTheirCategory) {
  int marked = 0;
  EXPECT_EQ(maskOf("AAAAAACACACACA", 6, 2, &marked), filled({{6, 1}, {8, 6}}));
  EXPECT_EQ(marked, 14);
  // The AC run's partial copy reaches position 6, which keeps 1.
  EXPECT_EQ(maskOf("ACACACAAAAAA", 6, 2, &marked), filled({{6, 6}, {6, 1}}));
  EXPECT_EQ(marked, 12);
  EXPECT_EQ(maskOf("ACACACAAAAAA", 6, 0, &marked), filled({{12, 0}}));
  EXPECT_EQ(marked, 0);
}

// Repeat marking against a direct check of the repeats it reports.
TEST(UmiRepeats, RandomSequencesAgainstBruteForce) {
  std::mt19937 rng(79);
  const char* acgt = "ACGTN";
  int planted = 0;
  for (int t = 0; t < 10000; ++t) {
    const int len = 20 + static_cast<int>(rng() % 60);
    std::string s(static_cast<size_t>(len), 'A');
    for (char& c : s) c = acgt[rng() % (rng() % 50 == 0 ? 5 : 4)];
    // Plant a run of a random unit.
    const int unit = 1 + static_cast<int>(rng() % 3);
    const int runLen = 4 + static_cast<int>(rng() % 12);
    const int at = static_cast<int>(rng() % static_cast<unsigned>(len - std::min(runLen, len - 1)));
    std::string u;
    for (int k = 0; k < unit; ++k) u += acgt[rng() % 4];
    for (int k = 0; k < runLen && at + k < len; ++k) s[static_cast<size_t>(at + k)] = u[static_cast<size_t>(k % unit)];
    ++planted;
    const int minLen = 5 + static_cast<int>(rng() % 4);
    const int maxUnit = 1 + static_cast<int>(rng() % 3);
    std::vector<uint8_t> m(s.size(), 0);
    mark_repeats(s.data(), len, m.data(), minLen, maxUnit);
    // Every position in a run of >= minLen equal called bases is a homopolymer.
    for (int i = 0; i < len;) {
      int j = i;
      while (j < len && s[j] == s[i]) ++j;
      if (j - i >= minLen && base_code[static_cast<uint8_t>(s[i])] < 4) {
        for (int k = i; k < j; ++k) ASSERT_EQ(m[k], base_code[static_cast<uint8_t>(s[i])] + 1) << s << " " << k; }
      i = j;
    }
    // Every other marked position lies in a stretch of its unit's period of
    // at least minLen positions.
    for (int k = 0; k < len; ++k) {
      if (m[k] == 0) continue;
      const int period = m[k] <= 4 ? 1 : m[k] <= 20 ? 2 : 3;
      ASSERT_LE(period, maxUnit) << s;
      // Some periodic stretch [a, b) (s[i] == s[i - period] inside it)
      // holds k and is at least minLen long.
      int a = k, b = k + 1;
      for (int from = k; from >= 0 && b - a < minLen; --from) {
        int to = std::min(len, from + period);
        while (to < len && s[to] == s[to - period]) ++to;
        if (to > k && to - from > b - a) a = from, b = to;
      }
      ASSERT_GE(b - a, minLen) << s << " position " << k << " category " << int(m[k]);
      if (period == 1) { ASSERT_EQ(m[k], base_code[static_cast<uint8_t>(s[k])] + 1); }
    }
  }
  EXPECT_EQ(planted, 10000);
}

TEST(UmiRepeats, FamilyMaskOverFirstReadLength) {
  auto a = makeRead("a", 0, 0, 100, "12M", "GTAAAAAAGTCG");
  auto b = makeRead("b", 0, 0, 100, "12M", "GTCGCACACACA");
  auto shortRead = makeRead("c", 0, 0, 100, "4M", "CCCC");  // shorter: marks within its own bases
  std::vector<uint8_t> mask(3, 9);
  ReadArray reads{a.get(), b.get(), shortRead.get()};
  // Shared mask: the second read's CA run keeps the first read's 1s, the
  // short read's CCCC keeps them too.
  EXPECT_EQ(mark_reads_repeating(reads, mask, 4, 2), 12);
  EXPECT_EQ(std::vector<int>(mask.begin(), mask.end()),
            (std::vector<int>{2, 2, 1, 1, 1, 1, 1, 1, 6, 6, 6, 6}));
  reads = {shortRead.get(), a.get()};
  EXPECT_EQ(mark_reads_repeating(reads, mask, 4, 1), 4);
  EXPECT_EQ(mask.size(), 4u);
}

TEST(UmiReadGeometry, OverlapAndUnclippedPosition) {
  auto fwd = makeRead("f", 0, 0, 100, "3S10M2S", std::string(15, 'A'));  // [100, 110)
  auto rev = makeRead("r", BAM_FREVERSE, 0, 110, "2S10M4S", std::string(16, 'A'));  // [110, 120)
  auto rev2 = makeRead("s", BAM_FREVERSE, 0, 105, "10M", std::string(10, 'A'));
  auto fwd2 = makeRead("g", 0, 0, 109, "5M", std::string(5, 'A'));
  auto other = makeRead("o", 0, 1, 100, "10M", std::string(10, 'A'));
  auto unmapped = makeRead("u", BAM_FUNMAP, 0, 100, "10M", std::string(10, 'A'));
  struct Case {
    const BAMRead *a, *b;
    bool opposite, expected;
  };
  for (const Case& c : {Case{fwd.get(), rev.get(), false, false},  // touching
                        Case{fwd.get(), rev2.get(), false, true}, Case{fwd.get(), rev2.get(), true, true},
                        Case{fwd.get(), fwd2.get(), false, true}, Case{fwd.get(), fwd2.get(), true, false},
                        Case{rev2.get(), fwd.get(), true, true}, Case{fwd.get(), other.get(), false, false},
                        Case{fwd.get(), unmapped.get(), false, false}, Case{unmapped.get(), fwd.get(), false, false}})
    EXPECT_EQ(reads_overlap(*c.a, *c.b, c.opposite), c.expected) << c.a->name << " " << c.b->name << c.opposite;
  EXPECT_EQ(unclipped_position(*fwd, true), 97);
  EXPECT_EQ(unclipped_position(*fwd, false), 100);
  EXPECT_EQ(unclipped_position(*rev, true), 123);
  EXPECT_EQ(unclipped_position(*rev, false), 119);
  auto far = makeRead("x", BAM_FREVERSE, 0, 2147483000, "600M", std::string(600, 'A'));
  EXPECT_EQ(unclipped_position(*far, true), 2147483599LL);
}

TEST(UmiReadGeometry, TagStrandDigit) {
  auto none = makeRead("a", 0, 0, 1, "4M", "ACGT");
  auto two = makeRead("b", 0, 0, 1, "4M", "ACGT", {textTag("XR", "ACGT-TTGA-2")});
  auto one = makeRead("c", 0, 0, 1, "4M", "ACGT", {textTag("XR", "1")});
  auto empty = makeRead("d", 0, 0, 1, "4M", "ACGT", {textTag("XR", "")});
  auto letter = makeRead("e", 0, 0, 1, "4M", "ACGT", {textTag("XR", "AC")});
  auto number = makeRead("f", 0, 0, 1, "4M", "ACGT", {{"XR", 'C', std::string(1, '\2')}});
  EXPECT_EQ(get_tag_strand_digit(*none, "XR"), -1);
  EXPECT_EQ(get_tag_strand_digit(*two, "XR"), 2);
  EXPECT_EQ(get_tag_strand_digit(*two, "RX"), -1);
  EXPECT_EQ(get_tag_strand_digit(*one, "XR"), 1);
  EXPECT_EQ(get_tag_strand_digit(*empty, "XR"), -1);
  EXPECT_EQ(get_tag_strand_digit(*letter, "XR"), 'C' - '0');
  EXPECT_EQ(get_tag_strand_digit(*number, "XR"), -1);
}

TEST(UmiRecordText, CigarStringAndOrders) {
  Record a("q1", BAM_FPAIRED | BAM_FREAD2, 0, 10, "10M2I5S", std::string(17, 'A'));
  Record b("q1", BAM_FPAIRED | BAM_FREAD1, 0, 20, "17M", std::string(17, 'A'));
  Record c("q0", BAM_FPAIRED | BAM_FREAD2, 0, 5, "17M", std::string(17, 'A'));
  Record none("q2", BAM_FUNMAP, -1, -1, "", "ACGT");
  EXPECT_EQ(bam_cigar_string(a.b), "10M2I5S");
  EXPECT_EQ(bam_cigar_string(none.b), "");
  EXPECT_TRUE(bam1_qname_less(b.b, a.b));
  EXPECT_FALSE(bam1_qname_less(a.b, b.b));
  EXPECT_FALSE(bam1_qname_less(b.b, b.b));
  EXPECT_TRUE(bam1_qname_less(c.b, b.b));
  EXPECT_FALSE(bam1_qname_less(none.b, c.b));
  // The full order is position first, then the rest of the record.
  EXPECT_TRUE(bam1_full_less(c.b, a.b));
  EXPECT_FALSE(bam1_full_less(a.b, c.b));
  EXPECT_FALSE(bam1_full_less(a.b, a.b));
}

TEST(UmiDebugText, ReadAgainstReference) {
  // 2S 3M 1D 2M 1S at 10: the bases GG ACG - TA C, laid from position 8.
  const std::vector<uint32_t> cigar = parseCigar("2S3M1D2M1I1S");
  const char* seq = "GGACGTAxC";
  const std::string ref = "0123456789abcdefghijklmnopqrstuvwxyz";  // positions 5.. of the window
  char buf[256];
  int n = render_aligned_read(buf, sizeof buf, cigar.data(), static_cast<unsigned>(cigar.size()), seq, true);
  EXPECT_EQ(std::string(buf, n), "~~***-**~");
  n = render_aligned_read(buf, sizeof buf, cigar.data(), static_cast<unsigned>(cigar.size()), seq, false);
  EXPECT_EQ(std::string(buf, n), "GGACG-TAC");
  n = format_read_vs_ref(buf, sizeof buf, cigar.data(), static_cast<unsigned>(cigar.size()), seq, 8, 17, ref.c_str(),
                         5, 5 + static_cast<int>(ref.size()));
  EXPECT_EQ(std::string(buf), std::string(buf, n));
  EXPECT_EQ(std::string(buf, n), "    ~~***-**~\nSEQ GGACG-TAC\nREF 3456789ab\n");
  // The window starts one position after the read: one blank.
  n = format_read_vs_ref(buf, sizeof buf, cigar.data(), static_cast<unsigned>(cigar.size()), seq, 8, 17,
                         ref.c_str() + 4, 9, 5 + static_cast<int>(ref.size()));
  EXPECT_EQ(std::string(buf, n), "    ~~***-**~\nSEQ GGACG-TAC\nREF  456789ab\n");
  // Cut at the buffer's size, still terminated.
  n = format_read_vs_ref(buf, 10, cigar.data(), static_cast<unsigned>(cigar.size()), seq, 8, 17, ref.c_str(), 5,
                         5 + static_cast<int>(ref.size()));
  EXPECT_EQ(n, 9);
  EXPECT_EQ(std::string(buf), "    ~~***");
}

}  // namespace
