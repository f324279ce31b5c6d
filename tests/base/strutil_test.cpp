/*
 * Checks string helpers against exact expected results: splitting, joining, key/value lists,
 * booleans, bounded numbers, option values and base64, and at the end the ASCII upper-case
 * function. Table-driven tests loop over rows of input and expected result, and usually stream the
 * input into the failure message so that a failing row names itself. Number tests preset the
 * output to a value that no good parse in the table yields, which shows whether anything was
 * stored. Base64 is checked three ways: fixed strings, a round trip on seeded random bytes, and
 * the output of the base64 tool. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "support/test_util.h"

namespace {

using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Map = std::map<std::string, std::string>;

// Only the first separator splits, so "key=val=ue" leaves "val=ue" whole. The two strings are
// reused between calls; without a separator the full text goes to before, and after must end up
// empty.
TEST(StrUtil, SplitOnce) {
  std::string before, after;
  EXPECT_EQ(split_once("key=val=ue", "=", before, after), "val=ue");
  EXPECT_EQ(before, "key");
  EXPECT_EQ(split_once("a::b::c", "::", before, after), "b::c");
  EXPECT_EQ(before, "a");
  EXPECT_EQ(split_once("nosep", "=", before, after), "");
  EXPECT_EQ(before, "nosep");
  EXPECT_EQ(after, "");
}

// One table drives both splitters, so they must agree. A trailing separator adds no last piece
// ("a;;b;" gives three pieces, not four) and empty text gives none.
TEST(StrUtil, SplitByStringAndInPlace) {
  struct Case {
    const char* text;
    const char* sep;
    Strings want;
  } cases[] = {
      {"a;;b;", ";", {"a", "", "b"}},
      {"", ";", {}},
      {";a", ";", {"", "a"}},
      {"a", ";", {"a"}},
      {"a<>b<><>c", "<>", {"a", "b", "", "c"}},
      {"a<b>c", "<>", {"a<b>c"}},
      {"abc", "", {"abc"}},  // an empty separator never matches
  };
  for (const Case& c : cases) {
    Strings got;
    split_by_string(c.text, c.sep, got);
    EXPECT_EQ(got, c.want) << c.text;

    // The in-place splitter needs writable text, so each row gets its own copy. The pointers it
    // returns are good only while buf lives.
    std::string buf(c.text);
    std::vector<char*> ptrs;
    split_in_place(buf.data(), c.sep, ptrs);
    // This has to stop the test, because the loop below indexes c.want with positions taken from
    // ptrs.
    ASSERT_EQ(ptrs.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < ptrs.size(); ++i) {
      EXPECT_EQ(std::string(ptrs[i]), c.want[i]);
      // Pieces live in the caller's buffer.
      EXPECT_TRUE(ptrs[i] >= buf.data() && ptrs[i] <= buf.data() + buf.size());
    }
  }
}

// Each item is cut at its first inner separator, so "b=x=y" becomes b and "x=y". An item without
// one gets an empty value, and the empty item between ";;" stays as an empty pair.
TEST(StrUtil, SplitPairsAndMap) {
  Pairs pairs;
  split_pairs("a=1;flag;;b=x=y", ";", "=", pairs);
  EXPECT_EQ(pairs, (Pairs{{"a", "1"}, {"flag", ""}, {"", ""}, {"b", "x=y"}}));

  // In the map form a later duplicate replaces the earlier one: k ends as "2". parse_key_values
  // below does the opposite.
  Map m;
  split_map("k=1;k=2;flag", ";", "=", m);
  EXPECT_EQ(m, (Map{{"k", "2"}, {"flag", ""}}));
}

// Here n separators always give n + 1 pieces, unlike split_by_string: "a," yields a trailing empty
// piece and "" yields one empty piece.
TEST(StrUtil, SplitByChar) {
  EXPECT_EQ(split_by_char("a,,b", ','), (Strings{"a", "", "b"}));
  EXPECT_EQ(split_by_char("a,", ','), (Strings{"a", ""}));
  EXPECT_EQ(split_by_char("", ','), (Strings{""}));
  EXPECT_EQ(split_by_char(",", ','), (Strings{"", ""}));
}

// The first value of a repeated key stays. A trailing separator adds nothing, but an empty item in
// the middle is stored under the empty key.
TEST(StrUtil, ParseKeyValues) {
  struct Case {
    const char* text;
    Map want;
  } cases[] = {
      {"k=1,k=2", {{"k", "1"}}},
      {"flag,x=a=b", {{"flag", ""}, {"x", "a=b"}}},
      {"", {}},
      {"a=1,", {{"a", "1"}}},
      {"a=1,,b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
  };
  for (const Case& c : cases) {
    Map got;
    parse_key_values(c.text, got, ',', '=');
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// An empty string at the front gets no separator after it, while later ones do. A leading empty
// element therefore cannot be recovered from the joined text.
TEST(StrUtil, Join) {
  EXPECT_EQ(join({"", "a", "b"}, ','), "a,b");
  EXPECT_EQ(join({"a", "", "b"}, ','), "a,,b");
  EXPECT_EQ(join({"a", ""}, ','), "a,");
  EXPECT_EQ(join({"only"}, ','), "only");
  EXPECT_EQ(join({}, ','), "");
}

TEST(StrUtil, ParseBool) {
  bool b = false;
  EXPECT_EQ(parse_bool("TRUE", &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(parse_bool("fAlse", &b), 0);
  EXPECT_FALSE(b);
  // Starting from true makes a stray store of false visible: a refused text must leave the output
  // as it was.
  b = true;
  for (const char* bad : {"yes", "1", "", "true "}) {
    EXPECT_EQ(parse_bool(bad, &b), EINVAL) << bad;
    EXPECT_TRUE(b);
  }
}

TEST(StrUtil, ParseDoubleInRange) {
  const double lo = 0, hi = 1;
  struct Case {
    const char* text;
    int rc;
    double out;
  } cases[] = {
      {"0.5", 0, 0.5}, {"5", ERANGE, 1},    {"-2", ERANGE, 0},      {"1e999", ERANGE, 1},
      {"-1e999", ERANGE, 0}, {"1e-999", ERANGE, 0}, {"1", 0, 1}, {"0", 0, 0},
  };
  for (const Case& c : cases) {
    // -7 lies outside 0 to 1, so a row passes only if the result or the nearest bound was really
    // stored. For example "5" reports ERANGE and stores 1.
    double out = -7;
    EXPECT_EQ(parse_double_in_range(c.text, &lo, &hi, &out), c.rc) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
  double out = -7;
  EXPECT_EQ(parse_double_in_range("abc", &lo, &hi, &out), EINVAL);
  // NaN passes with status 0 despite the bounds, so a caller that cannot use it has to test for
  // it.
  EXPECT_EQ(parse_double_in_range("nan", &lo, &hi, &out), 0);
  EXPECT_TRUE(std::isnan(out));
  // Underflow below a positive low bound is clamped to it.
  const double lo2 = 1e-10;
  EXPECT_EQ(parse_double_in_range("1e-999", &lo2, &hi, &out), ERANGE);
  EXPECT_EQ(out, lo2);
}

// The prefix picks the base ("0x10" is 16, "010" is 8) and text after the number is ignored
// ("12abc" is 12). Values out of range are clamped with ERANGE, both those that merely exceed int
// and those too long for 64 bits.
TEST(StrUtil, ParseIntInRange) {
  const int kMax = 2147483647;
  struct Case {
    const char* text;
    int lo, hi;
    int rc;
    int out;  // -7: nothing stored
  } cases[] = {
      {"0x10", 1, kMax, 0, 16},         {"0", 1, kMax, ERANGE, 1},
      {"12abc", 1, kMax, 0, 12},        {"abc", 1, kMax, EINVAL, -7},
      {"99999999999", 1, kMax, ERANGE, kMax},
      {"010", 1, kMax, 0, 8},           {"-5", -10, 10, 0, -5},
      {"-99999999999999999999", 1, kMax, ERANGE, 1},
      {"99999999999999999999", INT_MIN, kMax, ERANGE, kMax},
      {"", 1, kMax, EINVAL, -7},
  };
  for (const Case& c : cases) {
    int out = -7;
    EXPECT_EQ(parseIntInRange(c.text, c.lo, c.hi, &out), c.rc) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
}

// Option values are the whole text: the number parseIntInRange or strtod
// reads and nothing around it, finite and within the bounds.
TEST(StrUtil, OptionValuesAreReadWhole) {
  EXPECT_EQ(optionInt("A", "n", "0x10", 0, 100), 16);
  EXPECT_EQ(optionInt("A", "n", "-5", -10, 10), -5);
  EXPECT_EQ(optionInt("A", "n", "2147483647"), INT_MAX);
  EXPECT_EQ(optionDouble("A", "x", "2.5e-1", 0, 1), 0.25);
  // Negative zero compares equal to 0, so it is within the low bound.
  EXPECT_EQ(optionDouble("A", "x", "-0", 0, 1), 0.0);
  // Leftover text is refused here, although parseIntInRange would take the leading number. -1 and
  // 101 are well formed but one step outside the bounds, and they are refused rather than clamped.
  for (const char* bad : {"", " 5", "5 ", "5x", "1e3", "abc", "-1", "101", "99999999999", "0x"}) {
    try {
      optionInt("A", "n", bad, 0, 100);
      ADD_FAILURE() << "taken: '" << bad << "'";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("A: invalid n ") + bad);
    }
  }
  // "1e-999" is refused even though 0 is in range, because the underflow itself counts as an
  // error. "nan" is refused too, unlike in parse_double_in_range.
  for (const char* bad : {"", " 0.5", "0.5x", "nan", "inf", "-inf", "1e999", "1e-999", "-0.1", "1.5"}) {
    try {
      optionDouble("A", "x", bad, 0, 1);
      ADD_FAILURE() << "taken: '" << bad << "'";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("A: invalid x ") + bad);
    }
  }
  EXPECT_THROW(optionInt("A", "n", nullptr), InvalidArgument);
  // Without an owner the message is the option's alone.
  try {
    optionInt("", "n", "q");
    ADD_FAILURE();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "invalid n q");
  }
  const char* text = "12";
  // The second argument is where the parse stopped. Stopping at text + 1 leaves the "2" unread,
  // and an empty text is no number even with nothing left over.
  EXPECT_TRUE(wholeNumber(text, text + 2));
  EXPECT_FALSE(wholeNumber(text, text + 1));
  EXPECT_FALSE(wholeNumber("", ""));
}

// Without caller bounds the limits are plus and minus DBL_MAX, so even a written "inf" comes back
// finite, with ERANGE.
TEST(StrUtil, ParseDouble) {
  struct Case {
    const char* text;
    int rc;
    double out;
  } cases[] = {
      {"2.5", 0, 2.5},           {"-3e5", 0, -3e5},          {"1e999", ERANGE, DBL_MAX},
      {"inf", ERANGE, DBL_MAX},  {"-inf", ERANGE, -DBL_MAX}, {"-1e999", ERANGE, -DBL_MAX},
      {"1e-999", ERANGE, 0},
  };
  for (const Case& c : cases) {
    double out = -7;
    EXPECT_EQ(parse_double(c.text, &out), c.rc) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
  double out;
  EXPECT_EQ(parse_double("x1", &out), EINVAL);
  EXPECT_EQ(parse_double("", &out), EINVAL);
}

TEST(StrUtil, Base64KnownValues) {
  struct Case {
    const char* plain;
    const char* line;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.plain, strlen(c.plain), true), c.line);
    std::vector<char> out;
    // The return value is the decoded length. The vector may be longer, so the text must be built
    // from n and not from out.size().
    int n = base64_decode(c.line, out);
    EXPECT_EQ(std::string(out.data(), n), c.plain);
  }
  EXPECT_EQ(base64_encode("foo", 3, false), "Zm9v\n");
}

TEST(StrUtil, Base64LinesAndLongSingleLine) {
  std::string data = testutil::random_bytes(1000, 5);
  std::string lines = base64_encode(data.data(), data.size(), false);
  // 1000 bytes -> 1336 characters in lines of 64, each ended by a newline.
  std::vector<std::string> rows = split_by_char(lines, '\n');
  // The final newline leaves one empty piece in split_by_char, which is removed before the rows
  // are counted.
  ASSERT_EQ(rows.back(), "");
  rows.pop_back();
  ASSERT_EQ(rows.size(), 21u);
  for (size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i].size(), 64u);
  // 1000 bytes make 334 groups of up to three, so 1336 characters; twenty full rows take 1280 and
  // leave 56.
  EXPECT_EQ(rows.back().size(), 1336u - 20 * 64);

  std::string one = base64_encode(data.data(), data.size(), true);
  EXPECT_EQ(one.find('\n'), std::string::npos);
  std::string glued;
  for (const auto& r : rows) glued += r;
  EXPECT_EQ(one, glued);

  for (const std::string& text : {lines, one}) {
    std::vector<char> out;
    int n = base64_decode(text, out);
    ASSERT_EQ(n, 1000);
    EXPECT_EQ(std::string(out.data(), n), data);
  }
  // Lines without the final newline decode too.
  std::vector<char> out;
  int n = base64_decode(lines.substr(0, lines.size() - 1), out);
  EXPECT_EQ(std::string(out.data(), n), data);
}

TEST(StrUtil, Base64LargeRoundTrip) {
  std::string data = testutil::random_bytes(100000, 9);
  for (bool single : {false, true}) {
    std::string text = base64_encode(data.data(), data.size(), single);
    std::vector<char> out;
    int n = base64_decode(text, out);
    ASSERT_EQ(n, 100000) << single;
    // The buffer is left at the size of the encoded text, about a third more than the data, and is
    // not cut down to n.
    EXPECT_EQ(out.size(), text.size());
    EXPECT_EQ(std::string(out.data(), n), data);
  }
}

TEST(StrUtil, Base64MatchesCoreutils) {
  if (!testutil::have_tool("base64")) PELMORIX_TOOL_MISSING() << "base64 not installed";
  testutil::TempDir dir;
  std::string data = testutil::random_bytes(5000, 13);
  testutil::write_file(dir.file("in.bin"), data);
  int st = -1;
  // The comparison covers line breaks too: the wrapped form ends in a newline, and -w 0 writes
  // none.
  EXPECT_EQ(base64_encode(data.data(), data.size(), false),
            testutil::run_output("base64 -w 64 " + dir.file("in.bin"), &st));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(base64_encode(data.data(), data.size(), true),
            testutil::run_output("base64 -w 0 " + dir.file("in.bin"), &st));
  EXPECT_EQ(st, 0);
}

TEST(StrUtil, Base64DecodeGarbage) {
  std::vector<char> out;
  // Characters outside the alphabet yield no bytes and no error, so the result looks the same as
  // for empty input.
  EXPECT_EQ(base64_decode("", out), 0);
  EXPECT_EQ(base64_decode("!!!!****", out), 0);
}

}  // namespace

TEST(AsciiUpper, EqualsTheCLocaleToupper) {
  for (int c = 0; c < 256; ++c) EXPECT_EQ(int(ascii_upper(uint8_t(c))), std::toupper(c)) << c;
  // Evaluated at compile time, so the function must stay constexpr. The backquote and the brace
  // are the direct neighbours of a and z, where an off-by-one range would show.
  static_assert(ascii_upper('a') == 'A' && ascii_upper('z') == 'Z' && ascii_upper('`') == '`' && ascii_upper('{') == '{');
}
