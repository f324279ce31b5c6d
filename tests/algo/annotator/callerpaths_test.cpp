// The standard annotators' edge cases through the test caller: each site
// goes through the caller's engine with its pileup, its read clips, both or
// neither (the record path, from values a merge put in the record), and the
// values are read from the VCF line the caller wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/StandardAnnotators.h"
#include "algo/annotator/rawdata.h"
#include "support/caller_sites.h"

namespace {

using vcalgotest::CallerSite;
using vcalgotest::Reads;

// Three decimals, as the INFO values are written, so that expected and written text can be
// compared as strings. A NaN comes out as nan.
std::string f3(double v) {
  char b[64];
  snprintf(b, sizeof b, "%.3f", v);
  return b;
}
std::string f2(double v) {
  char b[64];
  snprintf(b, sizeof b, "%.2f", v);
  return b;
}
// FS as the strand-bias annotator writes it for one pooled table.
std::string fs(MathUtil::Table2x2 t) {
  // t is a by-value copy because fisherExactTest scales its table in place, and callers use the
  // same counts again for sor().
  const double v = -10 * std::log10(StrandBiasAnnotator::fisherExactTest(200, t, false));
  // For p = 1 the product is -0.0, which would print as -0.000; this turns it, and a tiny negative
  // from rounding, into 0.
  return f3(v > 0 ? v : 0);
}
std::string sor(const MathUtil::Table2x2& t) { return f3(StrandBiasAnnotator::symmetricOddsRatio(t)); }
std::string z(const std::vector<int>& alt, const std::vector<int>& ref) {
  return f3(RankSumAnnotator::rankSumTest(-1, alt, ref));
}

// One row of a table: the caller's options, the site, how it is filled,
// which reads go on, and the INFO and FORMAT values wanted ("-" absent,
// "" a flag).
struct Case {
  const char* what;
  std::string options;
  std::vector<std::string> alts;
  size_t samples;
  // Runs after the site is built and before the caller does; it may be null when the defaults are
  // enough.
  std::function<void(CallerSite&)> setup;
  Reads reads;
  std::vector<std::pair<std::string, std::string>> info;
  // Sample index, FORMAT key and the value wanted.
  std::vector<std::tuple<size_t, std::string, std::string>> format = {};
  std::string ref = "A";
  double qual = 60;
  // Text that has to appear in the header, and text that must not.
  std::vector<std::string> headerHas = {}, headerLacks = {};
};

// Builds a fresh CallerSite for each row, so nothing carries over between cases. The checks read
// the written line, not the engine's state.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallerSite s(c.options, c.alts, c.samples, c.ref);
    if (c.setup) c.setup(s);
    // An empty line ends the whole table, not just this row, because ASSERT returns from runCases.
    ASSERT_FALSE(s.run(c.reads, c.qual).empty());
    for (const auto& [key, want] : c.info) EXPECT_EQ(s.info(key), want) << key << "\n" << s.line;
    for (const auto& [sample, key, want] : c.format)
      EXPECT_EQ(s.format(sample, key), want) << "S" << sample << " " << key << "\n" << s.line;
    for (const std::string& h : c.headerHas) EXPECT_TRUE(s.headerHas(h)) << h;
    for (const std::string& h : c.headerLacks) EXPECT_FALSE(s.headerHas(h)) << h;
  }
}

// n reads of allele with flag (and mapping quality, base quality).
void reads(CallerSite& s, size_t sample, int n, int allele, uint16_t flag = 0, uint8_t mapq = 60,
           uint8_t qual = 30) {
  // Calls append, so several calls build up a mixed set of reads in call order, and that order is
  // also the row order of the likelihoods.
  for (int i = 0; i < n; ++i) s.add(sample, allele, flag, mapq, qual);
}

// A diploid call of sample with certain likelihoods: 0 REF/REF, 1 REF/ALT,
// 2 ALT/ALT (bi-allelic); an empty vector is a no-call.
void call(CallerSite& s, size_t sample, int g) {
  // -1000 against 0 leaves no real doubt about the genotype. The three entries fit one diploid
  // sample with a single ALT, so g has to be 0, 1 or 2.
  s.gls[sample].gl.assign(3, -1000.0);
  s.gls[sample].gl[static_cast<size_t>(g)] = 0;
}

// Feeds the texts in order into one RawData, as a merge of several inputs would, and returns the
// merged text, or an empty string when there is nothing to write. amap gives for each output
// allele its index in the input, with -1 for an allele the input lacks. allOk tells whether all
// texts were well formed.
std::string combine(const char* key, const std::vector<int>& amap, const std::vector<std::string>& texts,
                    bool* allOk = nullptr) {
  AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), key, nullptr);
  std::unique_ptr<Annotator::RawData> raw(b->newRawData(key));
  bool ok = true;
  // accumulate stands on the left of && so that it still runs for the texts after a malformed one.
  for (const std::string& t : texts) ok = raw->accumulate(amap, t.data(), t.size()) && ok;
  if (allOk) *allOk = ok;
  std::string k, v;
  return raw->get(k, v) ? v : "";
}

// Merged raw texts put in the record, then the record path: the values the
// annotators make of them (or keep).
TEST(CallerPaths, RawDataThroughTheRecordPath) {
  bool ok = true;
  // Scalars: the merge's value stays in the record the annotators pass on.
  EXPECT_EQ(combine("DP", {}, {"3", "4"}), "7");
  // A whole, non-negative sum prints as an integer; a fraction or a negative value gets three
  // decimals.
  EXPECT_EQ(combine("DP", {}, {"3", "4.5"}), "7.500");
  EXPECT_EQ(combine("DP", {}, {"-2"}), "-2.000");
  // The trailing space makes the text malformed, and nothing is added from it.
  EXPECT_EQ(combine("DP", {}, {"3 "}, &ok), "");
  EXPECT_FALSE(ok);
  // The median of an even count is the upper middle value: 10, 20, 30, 40 gives 30, not 25.
  EXPECT_EQ(combine("FS", {}, {"10", "30", "20", "40"}), "30");
  EXPECT_EQ(combine("FS", {}, {"1.5", "2.5"}), "2.500");
  // The second output allele is missing from the input, so it gets 0,0 and 3,4 moves to the third
  // place.
  const std::string tbl = combine("AS_SB_TABLE", {0, -1, 1}, {"1,2|3,4"});
  EXPECT_EQ(tbl, "1,2|0,0|3,4");
  // A third number in the first entry is an error. The 1,2 before it has already been added and
  // stays; the entries after it are not read.
  const std::string bad = combine("AS_SB_TABLE", {0, -1, 1}, {"1,2,5|3,4"}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(bad, "1,2|0,0|0,0");
  // Value and count pairs: 30 is seen twice and then once more, so its count becomes 3. The second
  // input has no ALT values, which is allowed.
  const std::string kv = combine("AS_RAW_BaseQRankSum", {0, 1}, {"30,2,35,1|20,1", "30,1|"});
  EXPECT_EQ(kv, "30,3,35,1|20,1");
  // 35 has no count, so the text is rejected there, but the complete pair 30,2 is kept.
  const std::string odd = combine("AS_RAW_BaseQRankSum", {0, 1}, {"30,2,35"}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(odd, "30,2|");
  auto preset = [](std::vector<std::pair<std::string, std::string>> kvs) {
    // kvs is captured by value because the returned function runs later, from the case table. The
    // text goes through %s, so a percent sign in it would not be taken as a format.
    return [kvs](CallerSite& s) {
      for (const auto& [k, v] : kvs) s.engine->record.setInfo(k, "%s", v.c_str());
    };
  };
  const std::string sum = "--annotation none,DP,FS,MQ0";
  // With no reads on the site, the annotators work from the record alone, and raw keys are removed
  // once their final values are made. MQ is sqrt((3600 + 0) / 2) = 42.43. The 010 is read as octal
  // 8, so MQ is sqrt(8) = 2.83. The last row has REF values but none for the ALT, hence nan.
  runCases({
      {"summed depth kept", sum, {"C"}, 1, preset({{"DP", "7"}, {"MQ0", "-2.000"}}), Reads::kNone,
       {{"DP", "7"}, {"MQ0", "-2.000"}}},
      {"median FS kept without SB values", sum, {"C"}, 1, preset({{"FS", "2.500"}}), Reads::kNone, {{"FS", "2.500"}}},
      {"RMS of 3600,1 and 0,1", "--annotation none,MQ", {"C"}, 1,
       preset({{"RAW_MQandDP", combine("RAW_MQandDP", {}, {"3600,1", "0,1"})}}), Reads::kNone,
       {{"MQ", "42.43"}, {"RAW_MQandDP", "-"}}},
      {"octal sum", "--annotation none,MQ", {"C"}, 1, preset({{"RAW_MQandDP", combine("RAW_MQandDP", {}, {"010,1"})}}),
       Reads::kNone, {{"MQ", "2.83"}}},
      {"allele map with a missing allele", "--annotation none,AS_FS,AS_SOR", {"C", "T"}, 1,
       preset({{"AS_SB_TABLE", tbl}}), Reads::kNone,
       {{"AS_FS", fs({1, 2, 0, 0}) + "," + fs({1, 2, 3, 4})},
        {"AS_SOR", sor({1, 2, 0, 0}) + "," + sor({1, 2, 3, 4})},
        {"AS_SB_TABLE", "-"}}},
      {"a malformed table keeps what was added", "--annotation none,AS_FS", {"C", "T"}, 1,
       preset({{"AS_SB_TABLE", bad}}), Reads::kNone, {{"AS_FS", fs({1, 2, 0, 0}) + "," + fs({1, 2, 0, 0})}}},
      {"value counts of two inputs", "--annotation none,AS_BaseQRankSum", {"C"}, 1,
       preset({{"AS_RAW_BaseQRankSum", kv}}), Reads::kNone,
       {{"AS_BaseQRankSum", z({20}, {30, 30, 30, 35})}, {"AS_RAW_BaseQRankSum", "-"}}},
      {"a value without its count", "--annotation none,AS_BaseQRankSum", {"C"}, 1,
       preset({{"AS_RAW_BaseQRankSum", odd}}), Reads::kNone, {{"AS_BaseQRankSum", "nan"}}},
  });
}

TEST(CallerPaths, StrandBias) {
  const std::string opts = "--annotation none,FS,SOR";
  // Five reverse ALT reads whose likelihood beats REF by best. Support needs a lead above 0.2, so
  // 0.2 leaves the table empty and 0.25 fills the last cell with 5.
  auto rowsOf = [](double best) {
    return [best](CallerSite& s) {
      for (size_t r = 0; r < 5; ++r) {
        s.add(0, 1, 16);
        s.row(r)[0] = 0.0;
        s.row(r)[1] = best;
      }
    };
  };
  // The tables are REF forward, REF reverse, ALT forward, ALT reverse. An empty table still has an
  // odds ratio, ln 2 = 0.693, so SOR shows 0.693 where no read counted.
  runCases({
      {"SB 2,0,0,0 only in the odds ratio (record)", opts, {"C"}, 1,
       [](CallerSite& s) { s.engine->record.setFormat("S0", "SB", "%s", "2,0,0,0"); }, Reads::kNone,
       {{"FS", "0.000"}, {"SOR", sor({2, 0, 0, 0})}}, {{0, "SB", "-"}}},
      {"SB 2,0,0,0 only in the odds ratio (clips)", opts, {"C"}, 1, [](CallerSite& s) { reads(s, 0, 2, 0); },
       Reads::kClips, {{"FS", "0.000"}, {"SOR", sor({2, 0, 0, 0})}}},
      {"a win by exactly 0.2 is uninformative", opts, {"C"}, 1, rowsOf(0.2), Reads::kClips,
       {{"FS", "0.000"}, {"SOR", "0.693"}}, {{0, "AD", "0,0"}}},
      {"a win by 0.25 counts", opts, {"C"}, 1, rowsOf(0.25), Reads::kClips,
       {{"FS", "0.000"}, {"SOR", sor({0, 0, 0, 5})}}, {{0, "AD", "0,5"}}},
      {"pileup: mapping quality 16 in T1 only", opts, {"C"}, 1,
       [](CallerSite& s) {
         // At mapping quality 16 the reads count for SOR but not for FS, which stays 0 in spite of
         // the full strand split.
         reads(s, 0, 3, 0, 0, 16, 40);
         reads(s, 0, 3, 1, 16, 16, 40);
       },
       Reads::kPileup, {{"FS", "0.000"}, {"SOR", sor({3, 0, 0, 3})}}},
      {"pileup: mapping quality 17 in both", opts, {"C"}, 1,
       [](CallerSite& s) {
         // The same reads one step higher, at 17, enter both tables.
         reads(s, 0, 3, 0, 0, 17, 40);
         reads(s, 0, 3, 1, 16, 17, 40);
       },
       Reads::kPileup, {{"FS", fs({3, 0, 0, 3})}, {"SOR", sor({3, 0, 0, 3})}}},
      {"gVCF with FS selected writes SB", "--annotation none,FS --emit_mode gvcf", {"C"}, 1,
       [](CallerSite& s) {
         // In gVCF mode the counts are written per sample as SB for a later merge, and neither the
         // final FS and SOR values nor their header lines appear.
         reads(s, 0, 10, 0);
         reads(s, 0, 10, 1, 16);
       },
       Reads::kClips, {{"FS", "-"}, {"SOR", "-"}}, {{0, "SB", "10,0,0,10"}}, "A", 60,
       {"##FORMAT=<ID=SB,Number=4,Type=Integer"}, {"##INFO=<ID=FS,", "##INFO=<ID=SOR,"}},
      {"a no-call's SB is ignored and removed", opts, {"C"}, 2,
       [](CallerSite& s) {
         // Without likelihoods the second sample is a no-call. Its 5,5,5,5 must not be pooled, yet
         // the field is removed from both samples.
         s.gls[1].gl.clear();
         s.engine->record.setFormat("S0", "SB", "%s", "12,10,3,4");
         s.engine->record.setFormat("S1", "SB", "%s", "5,5,5,5");
       },
       Reads::kNone, {{"FS", fs({12, 10, 3, 4})}, {"SOR", sor({12, 10, 3, 4})}},
       {{0, "SB", "-"}, {1, "SB", "-"}, {1, "GT", "./."}}},
      {"a dropped allele has no allele-specific entry", "--annotation none,AS_FS,AS_SOR,SAC", {"C", ""}, 1,
       [](CallerSite& s) {
         // The empty ALT is a dropped allele. It gets no entry of its own, not even an empty one,
         // so each allele-specific value has just the entry for C.
         reads(s, 0, 12, 0);
         reads(s, 0, 4, 1, 16);
       },
       Reads::kClips, {{"AS_FS", fs({12, 0, 0, 4})}, {"AS_SOR", sor({12, 0, 0, 4})}},
       {{0, "SAC", "12,0,0,4"}}},
      {"a dropped allele in the gVCF table", "--annotation none,AS_FS --emit_mode gvcf", {"C", ""}, 1,
       [](CallerSite& s) {
         // All four cells differ, so a swapped strand or allele would show in 12,10|3,4.
         reads(s, 0, 12, 0);
         reads(s, 0, 10, 0, 16);
         reads(s, 0, 3, 1);
         reads(s, 0, 4, 1, 16);
       },
       Reads::kClips, {{"AS_SB_TABLE", "12,10|3,4"}, {"AS_FS", "-"}}},
  });
}

TEST(CallerPaths, RankSums) {
  const std::string opts =
      "--annotation none,BaseQRankSum,MQRankSum,ReadPosRankSum,ClippingRankSum,ReadPosEndDist,AS_MQRankSum";
  // One 100M read from a chosen start. The site is at 100, so start 51 puts it at read offset 49
  // and start 1 at offset 99, the last base.
  auto at = [](Locus start) { return [start](CallerSite& s) { s.add(0, 0, 0, 60, 30, "100M", start); }; };
  // ReadPosEndDist is the distance to the nearer end of the read, min(offset, 99 - offset):
  // offsets 49 and 50 both give 49, and offset 99 gives 0. A rank sum without any ALT value is
  // left out of the record.
  runCases({
      {"only REF informative", opts, {"C"}, 1, [](CallerSite& s) { reads(s, 0, 3, 0); }, Reads::kClips,
       {{"BaseQRankSum", "-"},
        {"MQRankSum", "-"},
        {"ReadPosRankSum", "-"},
        {"ClippingRankSum", "-"},
        {"ReadPosEndDist", "49.000"}}},
      {"exact distribution of small groups", opts, {"C"}, 1,
       [](CallerSite& s) {
         // One ALT against three equal REF reads takes the exact path, and both the base and the
         // mapping qualities differ between the groups.
         s.add(0, 1, 0, 60, 30);
         reads(s, 0, 3, 0, 0, 50, 20);
       },
       Reads::kClips, {{"BaseQRankSum", z({30}, {20, 20, 20})}, {"MQRankSum", z({60}, {50, 50, 50})}}},
      {"read position at offset 99", opts, {"C"}, 1, at(1), Reads::kClips, {{"ReadPosEndDist", "0.000"}}},
      {"read position at offset 49", opts, {"C"}, 1, at(51), Reads::kClips, {{"ReadPosEndDist", "49.000"}}},
      {"read position at offset 50", opts, {"C"}, 1, at(50), Reads::kClips, {{"ReadPosEndDist", "49.000"}}},
      {"pileup: an insertion never matches", opts, {"AT"}, 1,
       [](CallerSite& s) {
         // From a pileup alone, an inserted allele cannot be matched by a base. No read counts as
         // ALT, so the rank sum is absent while the read position is still reported.
         s.add(0, 0);
         s.add(0, 1);
       },
       Reads::kPileup, {{"BaseQRankSum", "-"}, {"ReadPosEndDist", "49.000"}}},
      {"an allele seen by no read is nan", opts, {"C", "T"}, 1,
       [](CallerSite& s) {
         // T has no read. Its place in the list is filled with nan so that the values stay lined
         // up with the ALTs.
         s.add(0, 0, 0, 30);
         s.add(0, 1, 0, 40);
       },
       Reads::kClips, {{"AS_MQRankSum", z({40}, {30}) + ",nan"}}},
      {"record: tied values", opts, {"C"}, 1,
       [](CallerSite& s) { s.engine->record.setInfo("AS_RAW_MQRankSum", "%s", "60,10|60,2"); }, Reads::kNone,
       {{"AS_MQRankSum", "0.000"}, {"AS_RAW_MQRankSum", "-"}}},
  });
}

TEST(CallerPaths, Coverage) {
  const std::string opts = "--annotation none,DP,UDP,MQ,AS_MQ,QD";
  // QD is QUAL over the depth of the variant samples. For a deletion of 10 bases the depth is also
  // multiplied by 10 / 3, so QUAL 100 over two reads gives 100 / (2 * 3.33) = 15.00.
  runCases({
      {"pileup with mapping quality 255", opts, {"C"}, 1,
       [](CallerSite& s) {
         // Mapping quality 255 means not available in SAM. That read counts in both depths but is
         // left out of the root mean square of 60 and 40.
         s.add(0, 0, 0, 60);
         s.add(0, 1, 0, 40);
         s.add(0, 1, 0, 255);
       },
       Reads::kPileup, {{"DP", "3"}, {"UDP", "3"}, {"MQ", f2(std::sqrt((3600.0 + 1600) / 2))}}},
      {"an overlapping mate ends the span", opts, {"C"}, 1,
       [](CallerSite& s) {
         reads(s, 0, 2, 1);
         // Spans 30 to 130, but the insert of 60 ends it at 90, before the site at 100. DP drops
         // the read, while UDP, which does not trim, keeps it.
         Read& r = s.add(0, 1, 1 | 32, 60, 30, "100M", 30);
         r.isize = 60;
         r.mpos = 60;
       },
       Reads::kPileup, {{"DP", "2"}, {"UDP", "3"}}},
      {"clips: the two NaN kinds", opts, {"C"}, 1,
       [](CallerSite& s) {
         // The NaN's sign decides. With a negative NaN the read of quality 20 supports no allele
         // but still counts in DP and MQ. With a positive one the read of quality 10 is left out
         // of both and only UDP sees it. AD sums to 3, so QD is 60 / 3 = 20.
         s.add(0, 0, 0, 60);
         s.add(0, 1, 0, 30);
         s.add(0, 1, 0, 50);
         s.add(0, 1, 0, 20);
         s.row(3)[0] = std::copysign(std::nan(""), -1.0);
         s.add(0, 0, 0, 10);
         s.row(4)[0] = std::nan("");
       },
       Reads::kClips,
       {{"DP", "4"},
        {"UDP", "5"},
        {"MQ", f2(std::sqrt((3600.0 + 900 + 2500 + 400) / 4))},
        {"AS_MQ", f2(std::sqrt((900.0 + 2500) / 2))},
        {"QD", "20.00"}},
       {{0, "AD", "1,2"}}},
      {"QD of a 10-base deletion", opts, {"A"}, 1, [](CallerSite& s) { reads(s, 0, 2, 1); }, Reads::kBoth,
       {{"QD", f2(100 / (2 * (10.0 / 3)))}}, {}, "AAAAAAAAAAA", 100},
      {"QD from variant samples only", opts, {"C"}, 2,
       [](CallerSite& s) {
         // The six reads of the REF/REF sample count in DP, 9 in all, but not in QD, which is 60 /
         // 3 = 20.
         call(s, 0, 0);
         reads(s, 0, 6, 0);
         reads(s, 1, 3, 1);
       },
       Reads::kPileup, {{"DP", "9"}, {"QD", "20.00"}}},
      {"no QD when every call is REF", opts, {"C"}, 1,
       [](CallerSite& s) {
         // With no variant sample there is no depth to divide by, so QD is left out rather than
         // written as 0.
         call(s, 0, 0);
         reads(s, 0, 3, 0);
       },
       Reads::kPileup, {{"DP", "3"}, {"QD", "-"}}},
      {"gVCF: raw mapping quality", "--annotation none,MQ --emit_mode gvcf", {"C"}, 1,
       [](CallerSite& s) {
         // The raw value is the sum of squared mapping qualities and the read count: 36 * 60 * 60
         // = 129600, and 36.
         reads(s, 0, 20, 0);
         reads(s, 0, 16, 1);
       },
       Reads::kClips, {{"RAW_MQandDP", "129600,36"}, {"MQ", "-"}}, {}, "A", 60, {"##INFO=<ID=RAW_MQandDP,"},
       {"##INFO=<ID=MQ,"}},
      {"gVCF record path without reads: no raw mapping quality", "--annotation none,MQ,DP --emit_mode gvcf",
       {"C"}, 1, nullptr, Reads::kNone, {{"RAW_MQandDP", "-"}, {"DP", "-"}}},
      {"record path: merged raw values become MQ and AS_MQ", opts, {"C"}, 1,
       [](CallerSite& s) {
         // A lone number without a count is expected to become MQ as it stands.
         s.engine->record.setInfo("RAW_MQandDP", "%s", "60.00");
         // Sums of squares for REF and ALT, divided by the AD of each allele: 57600 / 16 = 3600,
         // whose root is the AS_MQ of 60.
         s.engine->record.setInfo("AS_RAW_MQ", "%s", "72000.000|57600.000");
         // Each setFormat call with the same key adds a value, so AD becomes 20,16. Its total of
         // 36 is the depth for QD: 60 / 36 = 1.67.
         s.engine->record.setFormat("S0", "AD", "%s", "20");
         s.engine->record.setFormat("S0", "AD", "%s", "16");
         s.engine->record.setFormat("S0", "MIN_DP", "%s", "30");
       },
       Reads::kNone, {{"MQ", "60.00"}, {"AS_MQ", "60.00"}, {"RAW_MQandDP", "-"}, {"AS_RAW_MQ", "-"}, {"QD", "1.67"}},
       {{0, "MIN_DP", "-"}}},
  });
}

TEST(CallerPaths, MedianMetrics) {
  const std::string opts = "--annotation none,MBQ,MPOS,MFRL,MMQ";
  // Two REF reads whose insert sizes have opposite signs, so the expected median shows that the
  // sign is ignored.
  auto fragments = [](int a, int b) {
    return [a, b](CallerSite& s) {
      s.add(0, 0).isize = a;
      s.add(0, 0).isize = -b;
    };
  };
  // The site at 100, less the start and the 10 deleted bases, gives the offset in the read: 51 for
  // start 39 and 50 for start 40, the first base after the deletion.
  auto deletion = [](Locus start) {
    return [start](CallerSite& s) { s.add(0, 1, 0, 60, 30, "50M10D40M", start); };
  };
  // MFRL lists REF and then ALT, while the other three have one value per ALT; a group without
  // reads gives 0. An even count takes the mean of the middle two, rounded up at a half: 300 and
  // 201 give 250.5 and so 251. MPOS leaves out soft-clipped bases, so offset 50 in 10S90M is 40.
  runCases({
      {"a sample without reads", opts, {"C"}, 2, [](CallerSite& s) { s.add(0, 1).isize = 200; }, Reads::kClips, {},
       {{0, "MFRL", "0,200"}, {1, "MFRL", "0,0"}, {1, "MBQ", "0"}, {1, "MPOS", "0"}, {1, "MMQ", "0"}}},
      {"fragments 300 and 200", opts, {"C"}, 1, fragments(300, 200), Reads::kClips, {}, {{0, "MFRL", "250,0"}}},
      {"fragments 300 and 201", opts, {"C"}, 1, fragments(300, 201), Reads::kClips, {}, {{0, "MFRL", "251,0"}}},
      {"site offset 51 of 50M10D40M", opts, {"C"}, 1, deletion(39), Reads::kClips, {},
       {{0, "MBQ", "0"}, {0, "MMQ", "60"}, {0, "MPOS", "0"}}},
      {"site offset 50 of 50M10D40M", opts, {"C"}, 1, deletion(40), Reads::kClips, {},
       {{0, "MBQ", "30"}, {0, "MMQ", "60"}}},
      {"10S90M at offset 50", opts, {"C"}, 1, [](CallerSite& s) { s.add(0, 1, 0, 40, 33, "10S90M", 60); },
       Reads::kClips, {}, {{0, "MBQ", "33"}, {0, "MPOS", "40"}, {0, "MMQ", "40"}}},
      {"pileup only: nothing", opts, {"C"}, 1, [](CallerSite& s) { s.add(0, 1); }, Reads::kPileup, {},
       {{0, "MFRL", "-"}, {0, "MBQ", "-"}}},
  });
}

TEST(CallerPaths, GenotypeSummaries) {
  const std::string opts = "--annotation none,AN,AC,AF,MLEAC,MLEAF,NCC,InbreedingCoeff,AS_InbreedingCoeff,ExcessHet";
  // Sets the diploid samples first and then the haploid ones, which all carry the ALT. The case
  // has to ask for g.size() + haploids samples, or the indices run past the end.
  auto calls = [](std::vector<int> g, int haploids = 0) {
    return [g, haploids](CallerSite& s) {
      for (size_t i = 0; i < g.size(); ++i) call(s, i, g[i]);
      for (int h = 0; h < haploids; ++h) {
        // A haploid has one likelihood per allele, so call(), which writes three, does not fit.
        GenotypeLikelihoods& l = s.gls[g.size() + static_cast<size_t>(h)];
        l.ploidy = 1;
        l.gl = {-1000, 0};
      }
    };
  };
  const std::vector<int> nine(9, 1), ten(10, 1), tenRef(10, 0);
  // The inbreeding coefficients need ten diploid calls, and haploids do not help: nine hets with
  // two haploids still give none, though AN rises to 18 + 2 = 20. Ten hets where five are expected
  // give 1 - 10 / 5 = -1. With REF calls only, no heterozygote is expected and the value is 0
  // instead of a division by zero.
  runCases({
      {"0/1 and 1/1", opts, {"C"}, 2, calls({1, 2}), Reads::kNone, {{"AN", "4"}, {"AC", "3"}, {"AF", "0.75"}}},
      {"all no-calls", opts, {"C"}, 3, [](CallerSite& s) { for (auto& g : s.gls) g.gl.clear(); }, Reads::kNone,
       {{"AN", "-"}, {"AC", "-"}, {"AF", "-"}, {"NCC", "3"}}},
      {"nine samples: ExcessHet only", opts, {"C"}, 9, calls(nine), Reads::kNone,
       {{"InbreedingCoeff", "-"}, {"AS_InbreedingCoeff", "-"}, {"ExcessHet", "22.7857"}}},
      {"ten certain hets", opts, {"C"}, 10, calls(ten), Reads::kNone,
       {{"InbreedingCoeff", "-1.0000"}, {"AS_InbreedingCoeff", "-1.0000"}, {"ExcessHet", "25.5733"}}},
      {"haploids do not count", opts, {"C"}, 11, calls(nine, 2), Reads::kNone,
       {{"AN", "20"}, {"InbreedingCoeff", "-"}, {"ExcessHet", "22.7857"}}},
      {"haploids beside ten hets", opts, {"C"}, 12, calls(ten, 2), Reads::kNone,
       {{"InbreedingCoeff", "-1.0000"}, {"ExcessHet", "25.5733"}}},
      {"MLE count above AN", opts, {"C"}, 1,
       [](CallerSite& s) {
         call(s, 0, 1);
         // A count above AN is written as it is, but the frequency is capped at 1, where 5 / 2
         // would give 2.5.
         s.engine->acResult.mleAlleleCounts = {5};
       },
       Reads::kNone, {{"AN", "2"}, {"MLEAC", "5"}, {"MLEAF", "1"}}},
      {"ten certain REF calls", opts, {"C"}, 10, calls(tenRef), Reads::kNone,
       {{"InbreedingCoeff", "0.0000"}, {"AC", "0"}, {"AN", "20"}}},
  });
}

TEST(CallerPaths, ReadAndReferenceAnnotators) {
  const std::string str = "--annotation none,STR,RU,RPA";
  // Builds a reference of 1000 T with the given bases from 101 on, right behind the site at 100,
  // so the anchor base there is the REF T.
  auto after = [](const std::string& bases) {
    return [bases](CallerSite& s) {
      std::string w(1000, 'T');
      w.replace(101, bases.size(), bases);
      s.window(0, w);
    };
  };
  // The same with G as filler, for sites whose REF starts with G.
  auto afterG = [](const std::string& bases) {
    return [bases](CallerSite& s) {
      std::string w(1000, 'G');
      w.replace(101, bases.size(), bases);
      s.window(0, w);
    };
  };
  // RPA counts the repeat units that follow the anchor, for REF and then ALT: CACAG holds CA
  // twice, so inserting one gives 2,3 and deleting one gives 2,1. STR is a flag, hence the empty
  // value. One ALT that is not an indel is enough to drop all three fields.
  runCases({
      {"T>TCA on CACAG", str, {"TCA"}, 1, after("CACAG"), Reads::kNone, {{"RU", "CA"}, {"STR", ""}, {"RPA", "2,3"}},
       {}, "T"},
      {"TCA>T on CACAG", str, {"T"}, 1, after("CACAG"), Reads::kNone, {{"RU", "CA"}, {"RPA", "2,1"}}, {}, "TCA"},
      {"CA inserted before GGG", str, {"TCA"}, 1, after("GGG"), Reads::kNone, {{"STR", "-"}, {"RPA", "-"}}, {}, "T"},
      {"an SNP beside an indel", str, {"C", "TCA"}, 1, after("CACAG"), Reads::kNone,
       {{"STR", "-"}, {"RU", "-"}, {"RPA", "-"}}, {}, "T"},
      {"G>GA on AAAAC", str, {"GA"}, 1, afterG("AAAAC"), Reads::kNone, {{"RU", "A"}, {"RPA", "4,5"}}, {}, "G"},
      {"MQ0 of three pileup reads", "--annotation none,MQ0", {"C"}, 1,
       [](CallerSite& s) {
         // Two reads with mapping quality 0 and one with 60, which must not be counted.
         s.add(0, 0, 0, 0);
         s.add(0, 1, 0, 0);
         s.add(0, 1, 0, 60);
       },
       Reads::kPileup, {{"MQ0", "2"}}},
      {"MQ0 without a covering read", "--annotation none,MQ0", {"C"}, 1,
       [](CallerSite& s) { s.add(0, 0, 0, 0, 30, "100M", 200); }, Reads::kPileup, {{"MQ0", "-"}}},
      {"GC of ACGTNN", "--annotation none,GC", {"C"}, 1,
       [](CallerSite& s) {
         // The window holds reference positions 98 to 103. The two N are left out of the total, so
         // G and C are 2 of 4 known bases, or 50 percent.
         s.window(98, "ACGTNN");
         s.add(0, 1);
       },
       Reads::kClips, {{"GC", "50.00"}}},
      {"no GC with a pileup", "--annotation none,GC", {"C"}, 1,
       [](CallerSite& s) {
         // The same site with a pileup added: GC is then not written, even though the read clips
         // are there too.
         s.window(98, "ACGTNN");
         s.add(0, 1);
       },
       Reads::kBoth, {{"GC", "-"}}},
  });
}

}  // namespace
