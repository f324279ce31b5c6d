// Raw annotation data: the text forms each accumulator takes and gives, and
// what a malformed text leaves behind.
#include "algo/annotator/rawdata.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Feeds the texts in order; returns the get() text, or "<none>" when get
// gives nothing. oks receives each accumulate result.
std::string feed(Annotator::RawData& r, const std::vector<int>& amap, const std::vector<std::string>& texts,
                 std::vector<bool>* oks = nullptr) {
  for (const std::string& t : texts) {
    // Pass the text inside a longer line: only len bytes may be read.
    std::string line = t + ";MORE=1";
    bool ok = r.accumulate(amap, line.data(), t.size());
    if (oks) oks->push_back(ok);
  }
  std::string key = "untouched", value = "untouched";
  if (!r.get(key, value)) {
    EXPECT_EQ(key, "untouched");
    EXPECT_EQ(value, "untouched");
    return "<none>";
  }
  EXPECT_EQ(key, r.key);
  return value;
}

TEST(RawData, Scalars) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::string sum, median;
  };
  const Case cases[] = {
      {"integers", {"3", "4"}, "7", "4"},
      {"a fraction", {"3", "4.5"}, "7.500", "4.500"},
      {"a minus sign is no digit", {"-2"}, "-2.000", "-2.000"},
      {"exponent", {"1e3"}, "1000.000", "1000.000"},
      {"hexadecimal: not all digits", {"0x10"}, "16.000", "16.000"},
      {"trailing blank", {"5 "}, "<none>", "<none>"},
      {"empty", {""}, "<none>", "<none>"},
      {"nothing", {}, "<none>", "<none>"},
      {"upper median", {"10", "30", "20", "40"}, "100", "30"},
      {"fraction median", {"1.5", "2.5"}, "4.000", "2.500"},
  };
  for (const Case& c : cases) {
    SumRawData s("DP");
    MedianRawData m("FS");
    EXPECT_EQ(feed(s, {}, c.texts), c.sum) << c.what;
    EXPECT_EQ(feed(m, {}, c.texts), c.median) << c.what;
  }
  SumRawData s("DP");
  std::vector<bool> oks;
  EXPECT_EQ(feed(s, {}, {"3", "x", "4"}, &oks), "7");
  EXPECT_EQ(oks, (std::vector<bool>{true, false, true}));
  s.reset();
  EXPECT_EQ(feed(s, {}, {}), "<none>");
  EXPECT_EQ(s.key, "DP");
  std::unique_ptr<MedianRawData> fresh(MedianRawData::create("MBQ"));
  EXPECT_EQ(fresh->key, "MBQ");
  EXPECT_EQ(fresh->integral, -1);
}

TEST(RawData, RootMeanSquare) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
    std::vector<bool> oks;
  };
  const Case cases[] = {
      {{"3600,1", "0,1"}, "42.43", {true, true}},
      {{"010,1"}, "2.83", {true}},  // octal 10 = 8
      {{"129600,36"}, "60.00", {true}},
      {{"100"}, "<none>", {false}},
      {{"100,"}, "<none>", {false}},      // the sum is added, the count missing
      {{"100,", "44,1"}, "12.00", {false, true}},
      {{"1,1x"}, "<none>", {false}},
  };
  for (const Case& c : cases) {
    RMSRawData<long> r("RAW_MQandDP");
    std::vector<bool> oks;
    EXPECT_EQ(feed(r, {}, c.texts, &oks), c.want) << c.texts[0];
    EXPECT_EQ(oks, c.oks) << c.texts[0];
  }
}

TEST(RawData, AlleleSpecificSums) {
  {
    ASSumRawData<int> r("AS_SB_TABLE", 2);
    std::vector<bool> oks;
    EXPECT_EQ(feed(r, {0, -1, 1}, {"1,2|3,4"}, &oks), "1,2|0,0|3,4");
    EXPECT_EQ(oks, std::vector<bool>{true});
    // More values than dim: the first two of the first allele stay.
    oks.clear();
    EXPECT_EQ(feed(r, {0, -1, 1}, {"1,2,5|3,4"}, &oks), "2,4|0,0|3,4");
    EXPECT_EQ(oks, std::vector<bool>{false});
    // Fewer values than dim, a field the map needs is missing, a map of
    // another length: false.
    oks.clear();
    feed(r, {0, -1, 1}, {"1|3,4", "1,1", "1,1|1,1"}, &oks);
    EXPECT_EQ(oks, (std::vector<bool>{false, false, true}));
    oks.clear();
    feed(r, {0, 1}, {"1,1|1,1"}, &oks);
    EXPECT_EQ(oks, std::vector<bool>{false});
  }
  {
    ASSumRawData<double> r("AS_RAW_MQ", 1);
    EXPECT_EQ(feed(r, {1, 0}, {"64800.000|54000.000", "|1.5"}), "54001.500|64800.000");
  }
  {
    ASSumRawData<int> r("AS_SB_TABLE", 2);
    EXPECT_EQ(feed(r, {0, 1}, {"0x10,,|1,2"}), "16,0|0,0");  // three pieces for dim 2: what was added stays
    EXPECT_EQ(r.values, (std::vector<int>{16, 0, 0, 0}));
    r.reset();
    EXPECT_EQ(feed(r, {0, 1}, {"5,|,7"}), "5,0|0,7");  // empty pieces are 0
  }
}

TEST(RawData, AlleleSpecificValueCounts) {
  {
    ASKVRawData<int, int> r("AS_RAW_BaseQRankSum");
    std::vector<bool> oks;
    EXPECT_EQ(feed(r, {0, 1}, {"30,2,35,1|20,1", "30,1|"}, &oks), "30,3,35,1|20,1");
    EXPECT_EQ(oks, (std::vector<bool>{true, true}));
  }
  {
    ASKVRawData<int, int> r("AS_RAW_MQRankSum");
    std::vector<bool> oks;
    EXPECT_EQ(feed(r, {0}, {"30,2,35"}, &oks), "30,2");
    EXPECT_EQ(oks, std::vector<bool>{false});
  }
  {
    // An allele without entries leaves an empty segment; zero counts are
    // left out; a negative map entry gets nothing.
    ASKVRawData<int, int> r("AS_RAW_ReadPosRankSum");
    EXPECT_EQ(feed(r, {-1, 0, 1}, {"7,1|8,0", "x"}), "|7,1|");
    ASKVRawData<int, int> s("AS_RAW_ReadPosRankSum");
    EXPECT_EQ(feed(s, {0, 1}, {"1,1|2"}), "1,1|");
  }
}

}  // namespace
