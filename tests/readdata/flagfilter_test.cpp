// Flag masks, the mask:values filters and the drop/pass rules.
#include "filter_test_util.h"
#include "readdata/flagfilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/exception.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilterRegistry.h"
#include "read_test_util.h"

using readtest::bam_read;
using readtest::sam_line;

using filtertest::capture;

namespace {

// Calls the builder directly instead of parsing "Name,options", so a test can pass null options,
// which differ from an empty string. The name must be registered, since the lookup result is used
// unchecked. The caller owns the filter.
std::unique_ptr<ReadFilter> make(const char* name, const char* options, std::string* err = nullptr) {
  ReadFilter* f = nullptr;
  std::string e = capture([&] { f = findReadFilterBuilder(name)->create(name, options); });
  if (err) *err = e;
  return std::unique_ptr<ReadFilter>(f);
}

// A reference, not a copy: binding it does not depend on the order in which static strings are
// constructed.
const std::string& kTable = filtertest::kFlagBitTable;

// Returned by value; a caller that passes its address to bam_read keeps it in a local variable
// that outlives the reads.
ReadGroup group(const char* id) {
  ReadGroup g;
  g.id = id;
  return g;
}

}  // namespace

TEST(FlagHelp, Texts) {
  EXPECT_EQ(capture([] { printReadFlagBits(); }), kTable);
  // Shared by both drop/pass help texts, which differ only in the option name and the heading.
  const std::string syntax =
      "  read_flag_mask option supports any combinations of drop and pass,\n"
      "  separated by ',', while drop/pass value could be 'all' or \n"
      "  combination of bam flags separated by '+'.\n"
      "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n";
  EXPECT_EQ(capture([] { printReadFlagMaskHelp(); }), "  --read_flag_mask drop=xxx,pass=yyy\n\n" + syntax + kTable);

  ReadFilterBuilder* algo = findReadFilterBuilder("AlgoFlagFilterModifier");
  std::string s = syntax;
  // Position 2 skips the indent, and 14 is the length of "read_flag_mask", so only the name is
  // exchanged.
  s.replace(2, 14, "AlgoFlagFilterModifier");
  EXPECT_EQ(capture([&] { algo->help("AlgoFlagFilterModifier"); }),
            "AlgoFlagFilterModifier option:\n\n  --read_filter AlgoFlagFilterModifier,drop=xxx,pass=yyy\n\n" + s +
                kTable);

  const std::string flagHelp =
      "X option:\n\n  --read_filter X,mask:v1[,v2,v3...]\n\n"
      "  X option supports one flag mask against one or multiple values\n"
      "  that reads will pass through if (mask & flag) is one of the listed values.\n"
      "  Multiple X will be applied one by one in order.\n"
      "  Examples:\n"
      "  1. Proper paired reads only\n"
      "\t--read_filter X,0x2:0x2\n"
      "  2. No unmapped or mate unmapped\n"
      "\t--read_filter X,12:0\n"
      "\n  BAM flag description:\n" +
      kTable;
  // The five builders share one help text. Passing "X" shows that the text uses the name given to
  // help() and not the registered one.
  for (const char* name :
       {"ReadFlagFilter", "MalformedReadFilter", "WellformedReadFilter", "BadCigarReadFilter", "GoodCigarReadFilter"})
    EXPECT_EQ(capture([&] { findReadFilterBuilder(name)->help("X"); }), flagHelp) << name;
}

TEST(ParseFlagBits, Pieces) {
  struct Case {
    const char* text;
    int rc;
    unsigned bits;
  };
  // Pieces are ORed together: Dup+0x100+supplementary is 0x400 + 0x100 + 0x800 = 0xD00. Numbers
  // may be decimal or hexadecimal but must fit in 31 bits, so 0x80000000 fails. An empty text is
  // valid and gives 0.
  const Case cases[] = {
      {"", 0, 0},
      {"0x2", 0, 2},
      {"12", 0, 12},
      {"PAIRED+proper_pair", 0, 3},
      {"Dup+0x100+supplementary", 0, 0xD00},
      {"0x7fffffff", 0, 0x7fffffff},
      {"0x80000000", -1, 0},
      {"FOO", -1, 0},
      {"DUP++1", -1, 0},  // an empty piece is neither a number nor a name
      {"-1", -1, 0},
  };
  for (const Case& c : cases) {
    // Starts at 99 so that the empty text passes only if the parser really stores 0. After a
    // failure the value is not examined.
    unsigned bits = 99;
    EXPECT_EQ(parseFlagBits(c.text, &bits), c.rc) << c.text;
    if (c.rc == 0) { EXPECT_EQ(bits, c.bits) << c.text; }
  }
}

TEST(ParseReadFlagMask, Examples) {
  // When this variable is set the mask is also printed, which would break the check for empty
  // standard error below.
  unsetenv("PRINT_READ_FLAG_MASK");
  struct Case {
    const char* value;
    int expected;
  };
  // Every row starts from 0x704, with 0x204 as the bits that pass cannot clear. drop sets bits and
  // pass clears them: pass=DUP gives 0x704 - 0x400 = 0x304, while pass=all stops at 0x204.
  const Case cases[] = {
      {"pass=DUP", 0x304},
      {"drop=all", 0xFFF},
      {"pass=all", 0x204},
      {"", 0x704},
      {"drop=PAIRED", 0x705},
      {"drop=all,pass=DUP", 0xBFF},  // keep only duplicates: drop every other bit
      {"pass=SECONDARY+QCFAIL", 0x604},  // QCFAIL is fixed
      {"drop=0x800,pass=0x400", 0xB04},
  };
  for (const Case& c : cases) {
    std::string err = capture([&] { EXPECT_EQ(parseReadFlagMask(0x704, c.value, 0x204), c.expected) << c.value; });
    EXPECT_EQ(err, "") << c.value;
  }
  // A null value means the option was not given, and the starting mask comes back unchanged.
  EXPECT_EQ(parseReadFlagMask(0x704, nullptr, 0x204), 0x704);

  std::string what;
  // The exception is caught inside the captured function; if it escaped, the capture would never
  // be ended. The detail goes to standard error, while the exception quotes the whole value.
  std::string err = capture([&] {
    try {
      parseReadFlagMask(0x704, "drop=FOO", 0x204);
    } catch (const InvalidArgument& e) {
      what = e.what();
    }
  });
  EXPECT_EQ(err, "read_flag_mask: Unknown bam flag value FOO\n");
  EXPECT_EQ(what, "Error: read_flag_mask: Invalid value \"drop=FOO\"\n");

  // An empty value is enough to turn printing on. Letters run from the highest bit to the lowest,
  // so 0x704 shows d, q, s and u for bits 10, 9, 8 and 2. pass=PAIRED clears a bit that was not
  // set.
  setenv("PRINT_READ_FLAG_MASK", "", 1);
  err = capture([] { EXPECT_EQ(parseReadFlagMask(0x704, "pass=PAIRED", 0), 0x704); });
  EXPECT_EQ(err, "read_flag_mask: -dqs-----u--\n");
  // Bits above the twelve standard flags widen the text to 23 places; here bit 20 shows as C and
  // bit 17 as M.
  err = capture([] { parseReadFlagMask(0x120704, "pass=PAIRED", 0); });
  EXPECT_EQ(err, "read_flag_mask: --C--M------dqs-----u--\n");
  // Cleared again so that later tests in the same process do not get the extra output.
  unsetenv("PRINT_READ_FLAG_MASK");
}

// The result is a mode and a mask. In mode 1 the mask holds the bits to drop, built up from the
// starting mask. Dropping all bits switches to mode 0, where the mask holds the bits that pass.
TEST(FoldFlagRules, Modes) {
  EXPECT_EQ(foldFlagRules({}, 0x704), std::make_pair(uint8_t(1), 0x704u));
  EXPECT_EQ(foldFlagRules({{false, 0x400}, {false, 0x100}}, 0), std::make_pair(uint8_t(1), 0x500u));
  // Dropping everything discards 0x704 and starts an empty pass mask. Passing 0x1 and 0x2 makes it
  // 0x3, and dropping 0x1 leaves 0x2. In the next check, passing everything returns to mode 1 with
  // nothing to drop.
  EXPECT_EQ(foldFlagRules({{false, 0xFFF}, {true, 0x1}, {true, 0x2}, {false, 0x1}}, 0x704),
            std::make_pair(uint8_t(0), 0x2u));
  EXPECT_EQ(foldFlagRules({{false, 0xFFF}, {true, 0xFFF}}, 0x704), std::make_pair(uint8_t(1), 0u));
}

TEST(AlgoFlagFilterModifier, Faults) {
  struct Case {
    const char* options;
    const char* messages;
  };
  // Parsing goes on after a fault, so the last row reports three messages in option order, and one
  // fault is enough to refuse the filter.
  const Case cases[] = {
      {"drop=all+DUP", "F: \"all\" cannot be combined with other flags with \"+\"\n"},
      {"pass=", "F: Empty pass\n"},
      {"drop", "F: Empty drop\n"},
      {"drop=FOO+DUP,keep=1,pass=0x80000000",
       "F: Unknown bam flag value FOO\nF: Unknown option keep\nF: Unknown bam flag value 0x80000000\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(make("AlgoFlagFilterModifier", c.options, &err).get() == nullptr, true) << c.options;
    std::unique_ptr<ReadFilter> none;
    // Created again under the name "F" to show that messages begin with the name passed in, not
    // the registered one.
    err = capture([&] { none.reset(findReadFilterBuilder("AlgoFlagFilterModifier")->create("F", c.options)); });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(err, c.messages) << c.options;
  }
  // Empty options are valid and give mode 1 with mask 0, a rule that drops nothing.
  auto f = make("AlgoFlagFilterModifier", "");
  ASSERT_NE(f, nullptr);
  auto* a = static_cast<AlgoFlagFilterModifier*>(f.get());
  EXPECT_EQ(a->mode, 1);
  EXPECT_EQ(a->mask, 0u);
}

TEST(ReadFlagFilter, Faults) {
  std::string err;
  // Value 6 contains bit 4, which mask 2 lacks, so mask & flag could never equal it.
  EXPECT_EQ(make("ReadFlagFilter", "0x2:0x6", &err), nullptr);
  EXPECT_EQ(err, "ReadFlagFilter: Invalid value 6, having bits not included mask\n");
  EXPECT_EQ(make("ReadFlagFilter", "0x2", &err), nullptr);
  EXPECT_EQ(err, "ReadFlagFilter: Invalid value 0x2. Should be \"mask:v1[,v2,v3]\"\n");
  EXPECT_EQ(make("ReadFlagFilter", "0x2:0x2:0", &err), nullptr);
  EXPECT_EQ(err, "ReadFlagFilter: Invalid value 0x2:0x2:0. Should be \"mask:v1[,v2,v3]\"\n");
  EXPECT_EQ(make("ReadFlagFilter", "FOO:0", &err), nullptr);
  EXPECT_EQ(make("ReadFlagFilter", "3:1,BAR", &err), nullptr);
  EXPECT_EQ(err, "ReadFlagFilter: Invalid value 3:1,BAR. Should be \"mask:v1[,v2,v3]\"\n");

  // Names match in any letter case, in the mask and in the values alike. Values are kept as a set,
  // so the order 3, 1 in the text does not matter.
  auto f = make("ReadFlagFilter", "PAIRED+PROPER_pair:paired+proper_PAIR,1");
  ASSERT_NE(f, nullptr);
  auto* r = static_cast<ReadFlagFilter*>(f.get());
  EXPECT_EQ(r->mask, 3u);
  EXPECT_EQ(r->values, (std::set<uint32_t>{1, 3}));
}

// The presets select by the extended flags (malformed 0x20000, bad CIGAR
// 0x100000, N operation 0x200000), the plain filter without options by none.
TEST(ReadFlagFilter, Presets) {
  ReadGroup g = group("g");
  auto plain = bam_read(sam_line("a", 0, 10, "10M", "ACGTACGTAC"), &g);
  auto spliced = bam_read(sam_line("b", 0, 10, "5M20N5M", "ACGTACGTAC"), &g);
  auto badCigar = bam_read(sam_line("c", 0, 10, "5M0I5M", "ACGTACGTAC"), &g);
  auto noGroup = bam_read(sam_line("d", 0, 10, "10M", "ACGTACGTAC"));
  // Confirms that each read has the property it stands for before the table relies on it. These
  // xflag bits sit 16 places lower than in filter masks: 0x02, 0x10 and 0x20 correspond to
  // 0x20000, 0x100000 and 0x200000.
  ASSERT_EQ(plain->xflag & 0x32, 0);
  ASSERT_NE(spliced->xflag & 0x20, 0);
  ASSERT_NE(badCigar->xflag & 0x10, 0);
  ASSERT_NE(noGroup->xflag & 0x02, 0);

  struct Case {
    const char* name;
    bool plain, spliced, badCigar, noGroup;
  };
  // Over these reads the malformed and wellformed presets are exact opposites, as are the two
  // CIGAR presets. The spliced read and the one without a group count as malformed; the bad CIGAR
  // does not.
  const Case cases[] = {
      {"ReadFlagFilter", false, false, false, false},
      {"MalformedReadFilter", false, true, false, true},
      {"WellformedReadFilter", true, false, true, false},
      {"BadCigarReadFilter", false, false, true, false},
      {"GoodCigarReadFilter", true, true, false, true},
  };
  for (const Case& c : cases) {
    auto f = make(c.name, nullptr);
    ASSERT_NE(f, nullptr) << c.name;
    std::unique_ptr<ReadTransform> copy(f->clone(nullptr));
    // The clone must decide like its source, so a mask or value set lost in copying would show.
    // clone() returns the base type, hence the cast.
    for (ReadFilter* x : {f.get(), static_cast<ReadFilter*>(copy.get())}) {
      EXPECT_EQ(x->apply(plain.get()) != nullptr, c.plain) << c.name;
      EXPECT_EQ(x->apply(spliced.get()) != nullptr, c.spliced) << c.name;
      EXPECT_EQ(x->apply(badCigar.get()) != nullptr, c.badCigar) << c.name;
      EXPECT_EQ(x->apply(noGroup.get()) != nullptr, c.noGroup) << c.name;
    }
    EXPECT_EQ(copy->name, c.name);
  }
  // Options given to a preset replace its mask and add values.
  auto f = make("WellformedReadFilter", "0x200000:0x200000");
  ASSERT_NE(f, nullptr);
  // Under the new mask this read gives 0x200000, the added value. The read without a group gives 0
  // and passes because the preset's own value 0 is still listed.
  EXPECT_NE(f->apply(spliced.get()), nullptr);
  EXPECT_NE(f->apply(noGroup.get()), nullptr);  // malformed bit no longer in the mask
}
