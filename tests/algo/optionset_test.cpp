// Option tables: getopt tables built from the entries, parsing of every
// argument kind, and the usage layout with help texts at column 24.
#include "algo/algo/OptionSet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Argument vector with writable strings (getopt_long permutes it).
class Argv {
 public:
  // Two passes are needed: a short std::string may keep its characters inside the object, so a
  // pointer taken while store is still growing could dangle when the vector reallocates. The
  // trailing null gives the argv[argc] terminator that C code expects.
  Argv(std::initializer_list<const char*> args) {
    for (const char* a : args) store.emplace_back(a);
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  // The terminating null in ptrs is not an argument, hence the minus one.
  int argc() const { return static_cast<int>(ptrs.size()) - 1; }
  char** argv() { return ptrs.data(); }

 private:
  // Owns the characters that ptrs points into. A permuting scan reorders only ptrs, so store keeps
  // the original order.
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

// Returns what usage() prints as a string. The stream must be closed before buf and len are read,
// since open_memstream sets them only on flush or close; the buffer then belongs to the caller and
// is freed here.
std::string usageText(OptionSet& set, const char* header) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (header) set.usage(f, "%s", header);
  else set.usage(f, nullptr);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// One parse result: return value, entry name for long-only options, optarg.
struct Got {
  int ret;
  std::string what;
  bool operator==(const Got&) const = default;
};

// Runs parse() to its end value -1. Entries without a letter return 0, so only then is idx used to
// find the name: "--delta d1" gives {0, "delta=d1"}, while "-a x" gives {'a', "=x"}. A null optarg
// is written as "(null)", which keeps it distinct from an empty value.
std::vector<Got> parseAll(OptionSet& set, Argv& args) {
  std::vector<Got> out;
  int c, idx = -1;
  while ((c = set.parse(args.argc(), args.argv(), &idx)) != -1) {
    std::string what = c == 0 ? set.getEntries()[idx].name : std::string();
    what += "=";
    what += optarg ? optarg : "(null)";
    out.push_back({c, what});
  }
  return out;
}

// The second field follows getopt's has_arg: 0 none, 1 required, 2 optional. A letter of 0 makes
// the entry long-only, a null help text keeps it out of the usage listing, and a null name ends
// the table.
const OptionSet::Entry kTable[] = {
    {"alpha", 1, 'a', "Alpha value"},
    {"beta", 2, 'b', "Optional beta"},
    {"gamma", 0, 'c', "Gamma switch"},
    {"delta", 1, 0, "Long-only with a value"},
    {"hidden", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

TEST(OptionSet, BuildsShortStringAndLongArray) {
  OptionSet set;
  set.addTable(kTable);
  // Adding entries builds nothing; both getopt tables appear with the first parse, even one
  // without arguments.
  EXPECT_EQ(set.getShortOptions(), "");
  EXPECT_EQ(set.getLongOptions(), nullptr);

  Argv args{"prog"};
  int idx;
  EXPECT_EQ(set.parse(args.argc(), args.argv(), &idx), -1);
  // One colon marks a required argument, two an optional one; the long-only entries add nothing
  // here.
  EXPECT_EQ(set.getShortOptions(), "a:b::c");
  const struct option* lo = set.getLongOptions();
  ASSERT_NE(lo, nullptr);
  const struct {
    const char* name;
    int has_arg;
    int val;
  } want[] = {{"alpha", 1, 'a'}, {"beta", 2, 'b'}, {"gamma", 0, 'c'}, {"delta", 1, 0}, {"hidden", 0, 0}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(lo[i].name, want[i].name);
    EXPECT_EQ(lo[i].has_arg, want[i].has_arg);
    EXPECT_EQ(lo[i].flag, nullptr);
    EXPECT_EQ(lo[i].val, want[i].val);
  }
  // getopt_long finds the end of the array by this null name.
  EXPECT_EQ(lo[5].name, nullptr);

  // reset() drops the derived tables but keeps the entries they are built from.
  set.reset();
  EXPECT_EQ(set.getShortOptions(), "");
  EXPECT_EQ(set.getLongOptions(), nullptr);
  EXPECT_EQ(set.getEntries().size(), 5u);
}

TEST(OptionSet, ParsesEveryArgumentKind) {
  OptionSet set;
  set.addTable(kTable);
  // An optional argument counts only when attached: "-bv" and "--beta=w" carry one, while the bare
  // "-b" and "--beta" must leave the next word alone. "-cax2" is a group: c, then a with "x2".
  Argv args{"prog", "-a", "x", "--alpha=y", "in1", "--alpha", "z", "-bv", "-b", "--beta=w", "--beta",
            "-c", "--gamma", "in2", "--delta", "d1", "--delta=d2", "--hidden", "-cax2"};
  std::vector<Got> got = parseAll(set, args);
  std::vector<Got> want = {
      {'a', "=x"},       {'a', "=y"},       {'a', "=z"},        {'b', "=v"},      {'b', "=(null)"},
      {'b', "=w"},       {'b', "=(null)"},  {'c', "=(null)"},   {'c', "=(null)"}, {0, "delta=d1"},
      {0, "delta=d2"},   {0, "hidden=(null)"}, {'c', "=(null)"}, {'a', "=x2"},
  };
  EXPECT_EQ(got, want);
  // Non-option arguments were moved behind the options.
  ASSERT_EQ(args.argc() - optind, 2);
  EXPECT_STREQ(args.argv()[optind], "in1");
  EXPECT_STREQ(args.argv()[optind + 1], "in2");
}

TEST(OptionSet, BadOptionsGiveQuestionMark) {
  struct Case {
    std::vector<const char*> args;
    const char* diag;  // part of getopt_long's message
  } cases[] = {
      {{"prog", "--nope"}, "nope"},
      {{"prog", "-x"}, "x"},
      {{"prog", "--alpha"}, "alpha"},
      {{"prog", "-a"}, "a"},
      {{"prog", "--gamma=1"}, "gamma"},
      {{"prog", "--del", "v"}, nullptr},  // unique prefix of delta: accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    OptionSet set;
    set.addTable(kTable);
    // Copied because getopt_long takes char* elements, not const ones.
    std::vector<std::string> store(c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    int idx = -1;
    // getopt_long writes its diagnostic to stderr itself, so it is captured there; only the
    // option's name is looked for, as the wording belongs to the C library.
    testing::internal::CaptureStderr();
    int r = set.parse(static_cast<int>(store.size()), argv.data(), &idx);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.diag) {
      EXPECT_EQ(r, '?');
      EXPECT_NE(err.find(c.diag), std::string::npos) << err;
    } else {
      EXPECT_EQ(r, 0);
      // An abbreviated name still has to set idx to the full entry.
      EXPECT_STREQ(set.getEntries()[idx].name, "delta");
      EXPECT_STREQ(optarg, "v");
    }
  }
}

TEST(OptionSet, AddAfterParseRebuildsAndRestarts) {
  OptionSet set;
  set.addTable(kTable);
  // "--zeta" is unknown to kTable, so it can only parse once the tables include the added entry.
  Argv args{"prog", "-c", "--zeta"};
  int idx;
  EXPECT_EQ(set.parse(args.argc(), args.argv(), &idx), 'c');
  EXPECT_EQ(optind, 2);
  set.add({"zeta", 0, 'z', "Zeta"});
  // add() discards the built tables, as the short string being empty again shows.
  EXPECT_EQ(set.getShortOptions(), "");
  // The next parse starts again at argv[1] with the rebuilt tables.
  EXPECT_EQ(set.parse(args.argc(), args.argv(), &idx), 'c');
  EXPECT_EQ(set.getShortOptions(), "a:b::cz");
  EXPECT_EQ(set.parse(args.argc(), args.argv(), &idx), 'z');
  EXPECT_EQ(set.parse(args.argc(), args.argv(), &idx), -1);
}

TEST(OptionSet, NewScanForgetsHalfReadShortGroup) {
  // A scan that stopped inside "-qc" must not leak its remaining letters
  // into the next scan of another argument vector.
  {
    // This scope ends before the second scan, so any position getopt still held inside "-qc" would
    // point into freed strings.
    OptionSet first;
    first.addTable(kTable);
    Argv a{"prog", "-qc"};
    int idx;
    testing::internal::CaptureStderr();
    EXPECT_EQ(first.parse(a.argc(), a.argv(), &idx), '?');
    testing::internal::GetCapturedStderr();
  }
  OptionSet second;
  second.addTable(kTable);
  Argv b{"prog", "out"};
  int idx;
  EXPECT_EQ(second.parse(b.argc(), b.argv(), &idx), -1);
  // "out" is no option, so the scan ends with optind on it.
  EXPECT_EQ(optind, 1);
}

TEST(OptionSet, FromGetoptArrayParsesButListsNothing) {
  // With a flag pointer getopt_long would store val here and return 0; the zero checked at the end
  // shows the set returns the letter instead.
  static int flag = 0;
  const struct option lo[] = {
      {"count", required_argument, nullptr, 'n'},
      {"quiet", no_argument, &flag, 0x171},  // flag pointer ignored, low byte 'q'
      {"level", optional_argument, nullptr, 0},
      {nullptr, 0, nullptr, 0},
  };
  OptionSet set(lo);
  ASSERT_EQ(set.getEntries().size(), 3u);
  EXPECT_EQ(set.getEntries()[1].letter, 'q');
  Argv args{"prog", "-n", "5", "--quiet", "--level=3"};
  std::vector<Got> want = {{'n', "=5"}, {'q', "=(null)"}, {0, "level=3"}};
  EXPECT_EQ(parseAll(set, args), want);
  EXPECT_EQ(set.getShortOptions(), "n:q");
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(usageText(set, "Options:\n"), "Options:\n");
}

// The prefix "  -t, " or six blanks takes 6 columns and "--" 2 more, so a 15-letter name ends at
// 23 and leaves one space before column 24. The 16 letters of interval_padding reach 24, which
// moves the help to its own line. Each newline in a help text is followed by 24 blanks, even at
// its end.
TEST(OptionSet, UsageStartsHelpAtColumn24) {
  const OptionSet::Entry table[] = {
      {"thread_count", 1, 't', "Number of threads"},
      {"interval", 1, 0, "Interval string or file (BED/Picard)"},
      {"abcdefghijklmno", 0, 0, "Name of 15 letters"},
      {"interval_padding", 1, 0, "Amount to pad all intervals"},
      {"passthru", 0, 0, nullptr},
      {"x_long_name_ab", 0, 'x', "Two lines\nof help"},
      {"version", 0, 0, "Ends in a newline\n"},
      {nullptr, 0, 0, nullptr},
  };
  OptionSet set;
  set.addTable(table);
  const char* want =
      "\nOptions:\n"
      "  -t, --thread_count    Number of threads\n"
      "      --interval        Interval string or file (BED/Picard)\n"
      "      --abcdefghijklmno Name of 15 letters\n"
      "      --interval_padding\n"
      "                        Amount to pad all intervals\n"
      "  -x, --x_long_name_ab  Two lines\n"
      "                        of help\n"
      "      --version         Ends in a newline\n"
      "                        \n";
  EXPECT_EQ(usageText(set, "\nOptions:\n"), want);
  // Without a header only the entries are printed.
  EXPECT_EQ(usageText(set, nullptr), std::string(want).substr(10));
}

// A set with no entries prints nothing, not even the header; one whose entries all lack help still
// prints the header.
TEST(OptionSet, UsageOfSetsWithoutListedEntries) {
  OptionSet empty;
  EXPECT_EQ(usageText(empty, "Options for X:\n"), "");
  OptionSet hidden;
  hidden.add({"secret", 0, 's', nullptr});
  hidden.add({"other", 1, 0, nullptr});
  EXPECT_EQ(usageText(hidden, "Options for X:\n"), "Options for X:\n");
}
