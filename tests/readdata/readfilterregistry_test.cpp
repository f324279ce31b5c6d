// The read-filter registry: option strings, creation, listing and help.
#include "filter_test_util.h"
#include "readdata/ReadFilterRegistry.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/simplefilters.h"
#include "readdata/simplifycigar.h"

using filtertest::capture;
using filtertest::make;

namespace {

// Presents the words as an argc/argv pair. The vector is taken by value because the callee gets
// writable char pointers. No null pointer ends the array, so the count is its only limit.
void listWords(std::vector<std::string> words) {
  std::vector<char*> argv;
  // The reference matters: pointers into a per-iteration copy would dangle once the loop moved on.
  for (std::string& w : words) argv.push_back(w.data());
  listReadFilters(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

TEST(ReadFilterRegistry, OptionStringCutting) {
  std::string err;
  // No comma: absent options; a lone comma: an empty text; both accepted.
  EXPECT_NE(make("SimplifyCigarTransform", &err), nullptr);
  EXPECT_EQ(err, "");
  EXPECT_NE(make("SimplifyCigarTransform,", &err), nullptr);
  EXPECT_EQ(make("SimplifyCigarTransform,x", &err), nullptr);
  // Refusing the stray x is silent for this filter, unlike the unknown keys at the end of this
  // test.
  EXPECT_EQ(err, "");

  // Names are exact and case-sensitive.
  EXPECT_EQ(make("mapqualfilter,min_map_qual=3", &err), nullptr);
  EXPECT_EQ(err, "Unknown ReadFilter mapqualfilter\n");
  EXPECT_EQ(make("", &err), nullptr);
  // The empty name adds nothing to the message, so the blank before it stays.
  EXPECT_EQ(err, "Unknown ReadFilter \n");

  // The last value of a repeated key wins; the filter carries the name.
  auto f = make("MapQualFilter,min_map_qual=20,min_map_qual=30", &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "MapQualFilter");
  // The cast is unchecked and relies on the registry having built a MapQualFilter for this name.
  EXPECT_EQ(static_cast<MapQualFilter*>(f.get())->minMapQual, 30u);

  // Every fault of one text is reported before creation fails.
  EXPECT_EQ(make("MapQualFilter,foo=1,bar=2", &err), nullptr);
  // The text gives foo first, but bar is reported first: the faults come out in key order, not in
  // text order.
  EXPECT_EQ(err, "MapQualFilter: Unknown option bar\nMapQualFilter: Unknown option foo\n");
}

TEST(ReadFilterRegistry, BuilderCreatesUnderGivenName) {
  ReadFilterBuilder* b = findReadFilterBuilder("MapQualFilter");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->isPublic());
  EXPECT_TRUE(findReadFilterBuilder("OverclippingFilter")->isPublic());
  EXPECT_TRUE(findReadFilterBuilder("SimplifyCigarTransform")->isPublic());
  EXPECT_EQ(findReadFilterBuilder("Nonexistent"), nullptr);

  // The message must begin with the name passed to create, not with the key the builder was found
  // under. 300 exceeds the upper bound of 255, so create returns null.
  std::string err = capture([&] {
    std::unique_ptr<ReadFilter> f(b->create("Algo:MapQualFilter", "min_map_qual=300"));
    EXPECT_EQ(f, nullptr);
  });
  EXPECT_EQ(err, "Algo:MapQualFilter: min_map_qual val 300 is out of range [0, 255]\n");
  // Null options are accepted, and the given name has to reach both the filter and its clone.
  std::unique_ptr<ReadFilter> f(b->create("Algo:MapQualFilter", nullptr));
  ASSERT_NE(f, nullptr);
  std::unique_ptr<ReadTransform> c(f->clone(nullptr));
  EXPECT_EQ(c->name, "Algo:MapQualFilter");
}

namespace {
// Minimal type to instantiate TemplateReadFilterBuilder with. Its static printHelp writes a line
// that no other filter prints, so the captured text proves that a listing request reached this
// class.
class Probe : public ReadFilter {
 public:
  explicit Probe(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* r) override { return r; }
  ReadTransform* clone(FAHandle*) const override { return new Probe(name); }
  static void printHelp(const char* name) { fprintf(stderr, "probe %s\n", name); }
};
}  // namespace

// A later registration replaces the earlier one; the builder leaves the
// registry when destroyed, and only when it is still the one registered.
TEST(ReadFilterRegistry, TemplateBuilderRegistration) {
  {
    TemplateReadFilterBuilder<Probe> first("ZzProbe", "ZzProbe");
    EXPECT_EQ(findReadFilterBuilder("ZzProbe"), &first);
    EXPECT_TRUE(first.isPublic());
    {
      // Takes over the name while first is still alive. The category _hidden makes this builder
      // non-public, while ZzProbe above and a missing category below both count as public.
      TemplateReadFilterBuilder<Probe> second("ZzProbe", "_hidden");
      EXPECT_EQ(findReadFilterBuilder("ZzProbe"), &second);
      EXPECT_FALSE(second.isPublic());
    }
    // Destroying second empties the entry; first is still alive but is not put back.
    EXPECT_EQ(findReadFilterBuilder("ZzProbe"), nullptr);
    TemplateReadFilterBuilder<Probe> third("ZzProbe");
    EXPECT_TRUE(third.isPublic());  // no category
    EXPECT_EQ(capture([] { listWords({"read_filter", "ZzProbe"}); }), "probe ZzProbe\n");
  }
  // The builders die in reverse order: third removes itself, then first finds that it is no longer
  // the registered one and has nothing to remove.
  EXPECT_EQ(findReadFilterBuilder("ZzProbe"), nullptr);
}

TEST(ReadFilterRegistry, Listing) {
  std::string out = capture([] { listWords({"read_filter"}); });
  const std::string head = "\nAvailable read filters:\n";
  const std::string tail = "\nFor specific read filter help information, type\n  driver --help read_filter read_filter_name\n";
  ASSERT_EQ(out.substr(0, head.size()), head);
  // Keeps head and tail from overlapping. Without it, the unsigned subtraction that cuts out the
  // names could wrap round to a huge length.
  ASSERT_GE(out.size(), head.size() + tail.size());
  ASSERT_EQ(out.substr(out.size() - tail.size()), tail);
  // Only the public filters, in name order (the recalibration and phasing
  // filters appear once their units are linked in).
  std::string names = out.substr(head.size(), out.size() - head.size() - tail.size());
  std::string expected;
  // The array must stay in name order, since the result is compared as one string. Filters that
  // are not registered are skipped here.
  for (const char* n : {"OverclippingFilter", "PhasedReadFilter", "QualCalFilter", "SimplifyCigarTransform"})
    if (findReadFilterBuilder(n)) expected += std::string("  ") + n + "\n";
  EXPECT_EQ(names, expected);
  // The loop above would also skip these two if they were missing, and the comparison would still
  // pass, so their presence is checked separately.
  EXPECT_NE(names.find("OverclippingFilter"), std::string::npos);
  EXPECT_NE(names.find("SimplifyCigarTransform"), std::string::npos);

  // Words after the topic: help of each registered one, hidden ones too.
  EXPECT_EQ(capture([] { listWords({"read_filter", "ReadTagFilter", "Nonexistent"}); }),
            "ReadTagFilter option:\n\n  --read_filter ReadTagFilter,[-]TAG:TYPE:VALUE\n\n");
}

// Calls help on the builders directly, so filters left out of the public listing, such as
// MapQualFilter, are covered too. Each text is the name, " option:", a blank line, the usage line
// and another blank line.
TEST(ReadFilterRegistry, HelpTexts) {
  struct Case {
    const char* name;
    const char* usage;
  };
  const Case cases[] = {
      {"MapQualFilter", "\n  --read_filter MapQualFilter,min_map_qual=INT,max_map_qual=INT\n"},
      {"ReadLengthFilter", "\n  --read_filter ReadLengthFilter,min_read_len=INT,max_read_len=INT\n"},
      {"OverclippingFilter", "\n  --read_filter OverclippingFilter,min_align_len=INT,count_both_ends=true/false\n"},
      {"ReadTagFilter", "\n  --read_filter ReadTagFilter,[-]TAG:TYPE:VALUE\n"},
      {"DownSampleFilter", "\n  --read_filter DownSampleFilter,ratio=M/N,seed=K,rgid=RG\n"},
      {"SimplifyCigarTransform", "\n  --read_filter SimplifyCigarTransform\n"},
      {"TrimRepeat", "\n  --read_filter TrimRepeat,max_repeat_unit=INT,min_repeat_span=INT,rgid=RG\n"},
  };
  for (const Case& c : cases) {
    ReadFilterBuilder* b = findReadFilterBuilder(c.name);
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(capture([&] { b->help(c.name); }), std::string(c.name) + " option:\n" + c.usage + "\n") << c.name;
  }
}

TEST(ReadFilterRegistry, RangeText) {
  EXPECT_EQ(rangeText(0, 255), "out of range [0, 255]");
  // Both bounds must print as unsigned. INT_MIN converts to 2^31 = 2147483648; signed formatting
  // would show -2147483648 and -1 instead.
  EXPECT_EQ(rangeText(static_cast<unsigned>(INT_MIN), UINT_MAX), "out of range [2147483648, 4294967295]");
}
