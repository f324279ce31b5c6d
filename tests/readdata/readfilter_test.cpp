/*
 * Checks a range-limited unsigned parser against a table of texts, then the behaviour that the two
 * filter base classes give to their subclasses. The small filters below override only part of the
 * interface, so the remaining calls in the second test land in the bases. Copies are made through
 * base pointers, which shows that name and state survive cloning.
 */
#include "readdata/ReadFilter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>

#include "readdata/bam.h"

TEST(ParseUIntInRange, Outcomes) {
  struct Case {
    const char* text;
    unsigned min, max;
    int rc;
    unsigned out;  // 7 means untouched
  };
  // The prefix picks the base, so 017 is 1*8+7 = 15. An out-of-range value is clamped to a bound
  // with ERANGE: 3 with minimum 5 gives 5. -4294967295 would become 1 if cut to 32 bits, yet it
  // must count as too large.
  const Case cases[] = {
      {"0x1F", 0, 255, 0, 31},
      {"017", 0, 255, 0, 15},
      {"12abc", 0, 255, 0, 12},
      {"  +42", 0, 255, 0, 42},
      {"abc", 0, 255, EINVAL, 7},
      {"", 0, 255, EINVAL, 7},
      {"-", 0, 255, EINVAL, 7},
      {"0x", 0, 255, 0, 0},  // strtoul reads the 0 and stops at the x
      {"-1", 0, 255, ERANGE, 255},
      {"300", 0, 255, ERANGE, 255},
      {"3", 5, 255, ERANGE, 5},
      {"4294967295", 0, UINT_MAX, 0, UINT_MAX},
      {"4294967296", 0, UINT_MAX, ERANGE, UINT_MAX},
      {"99999999999999999999999", 0, UINT_MAX, ERANGE, UINT_MAX},
      {"-4294967295", 0, UINT_MAX, ERANGE, UINT_MAX},
      {"0", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    unsigned out = 7;
    // strtoul leaves errno alone on success, so an ERANGE from an earlier case could pass for a
    // failure of this one.
    errno = 0;
    EXPECT_EQ(parseUIntInRange(c.text, &c.min, &c.max, &out), c.rc) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
}

namespace {

// Drops records without coordinates, counts what it saw.
class DropUnplaced : public RawReadFilter {
 public:
  DropUnplaced() : RawReadFilter("DropUnplaced") {}
  bam1_t* apply(bam1_t* record, int inputIndex) override {
    ++seen;
    lastInput = inputIndex;
    return record->core.tid < 0 ? nullptr : record;
  }
  RawReadFilter* clone(FAHandle*) override { return new DropUnplaced(*this); }
  int seen = 0;
  int lastInput = -1;
};

// Keeps every read; asks for room for one tag.
class KeepAll : public ReadFilter {
 public:
  explicit KeepAll(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override { return read; }
  int extraBytes(const ReadGroup*, const bam1_t*) override { return 8; }
  ReadTransform* clone(FAHandle*) const override { return new KeepAll(*this); }
};

class Plain : public ReadFilter {
 public:
  Plain() : ReadFilter("Plain") {}
  Read* apply(Read* read) override { return nullptr; }
  ReadTransform* clone(FAHandle*) const override { return new Plain(*this); }
};

}  // namespace

TEST(ReadFilter, BaseDefaults) {
  std::unique_ptr<ReadFilter> f(new Plain);
  EXPECT_TRUE(f->parseOptions(nullptr));
  EXPECT_TRUE(f->parseOptions(""));
  // The ReadFilter default rejects any real option text, whereas the RawReadFilter default below
  // accepts it.
  EXPECT_FALSE(f->parseOptions("min_map_qual=3"));
  EXPECT_TRUE(f->setup(nullptr, nullptr, nullptr));
  EXPECT_EQ(f->extraBytes(nullptr, nullptr), 0);

  std::unique_ptr<ReadFilter> k(new KeepAll("Algo:KeepAll"));
  std::unique_ptr<ReadTransform> copy(k->clone(nullptr));
  EXPECT_EQ(copy->name, "Algo:KeepAll");
  EXPECT_EQ(copy->extraBytes(nullptr, nullptr), 8);

  std::unique_ptr<RawReadFilter> raw(new DropUnplaced);
  EXPECT_TRUE(raw->parseOptions("anything"));
  EXPECT_TRUE(raw->setup(nullptr, nullptr, nullptr));
  bam1_t* b = bam1_init();
  b->core.tid = -1;
  EXPECT_EQ(raw->apply(b, 3), nullptr);
  b->core.tid = 0;
  EXPECT_EQ(raw->apply(b, 1), b);
  // Cloned after the apply with index 1, so the copy must hold 1, not the initial -1.
  std::unique_ptr<RawReadFilter> rawCopy(raw->clone(nullptr));
  EXPECT_EQ(rawCopy->name, "DropUnplaced");
  EXPECT_EQ(static_cast<DropUnplaced*>(rawCopy.get())->lastInput, 1);
  // DropUnplaced does not free a record it drops, so the test still owns it.
  bam1_free(b);
}
