// Quality masking inside short tandem repeats.
#include "filter_test_util.h"
#include "readdata/trimrepeat.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "read_test_util.h"

using filtertest::capture;
using filtertest::make;

namespace {

// The positions whose quality became 3 ('.' elsewhere), after one apply.
std::string masked(ReadFilter* f, const std::string& seq, const ReadGroup* rg = nullptr) {
  // Quality character '?' is 63-33=30, so untouched bases read 30 and masked ones 3. Besides
  // building the mask, the helper checks that bases, tags and CIGAR come through unchanged.
  std::string line = readtest::sam_line("r", 0, 10, std::to_string(seq.size()) + "M", seq, std::string(seq.size(), '?'),
                                        "RG:Z:x\tNM:i:0");
  auto read = readtest::bam_read(line, rg);
  std::vector<uint8_t> tags(bam1_aux(&read->bam), read->bam.data + read->bam.data_len);
  EXPECT_EQ(f->apply(read.get()), read.get());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->getBases()), read->getLength()), seq);
  EXPECT_EQ(std::vector<uint8_t>(bam1_aux(&read->bam), read->bam.data + read->bam.data_len), tags);
  EXPECT_EQ(read->getCigarString(), std::to_string(seq.size()) + "M");
  const uint8_t* q = bam1_qual(&read->bam);  // the record's own bytes
  std::string out;
  for (int i = 0; i < read->getLength(); ++i) {
    // A third value would mean that the quality was altered in some way other than masking.
    EXPECT_TRUE(q[i] == 3 || q[i] == 30) << seq << " " << i;
    out += q[i] == 3 ? 'x' : '.';
  }
  return out;
}

}  // namespace

TEST(TrimRepeat, Masking) {
  struct Case {
    const char* options;
    const char* seq;
    const char* mask;
  };
  // Half the minimum span is left unmasked at both ends of a repeat. In the first row T fills
  // positions 2 to 8; with the default span 6, three are kept on each side and position 5 is
  // masked. With span 8 and the three-base unit, the repeat covers 1 to 10, four are kept on each
  // side and 5 and 6 are masked. A repeat that starts at the first base, or is broken by the last
  // one, is left alone.
  const Case cases[] = {
      {"", "GATTTTTTTCAG", ".....x......"},
      {"", "GCACACACAGT", "....xx....."},
      {"", "ACGTA", "....."},                 // shorter than the span
      {"", "AAAAAAAAAAAA", "............"},   // runs to the end for every unit
      {"", "GAAAAAACT", "........."},         // span 6: h = 3 leaves nothing
      {"", "GAAAAAAACT", "....x....."},       // span 7
      {"", "GAAAAAAAACT", "....xx....."},     // span 8
      {"", "AAAAAAAGCT", ".........."},       // starts at the first base
      {"", "GAAAAAAAC", "........."},         // broken by the last base
      {"", "GAAAAAAACTTTTTTTTGA", "....x.......xx....."},
      {"max_repeat_unit=0", "GATTTTTTTCAG", "............"},
      {"min_repeat_span=1", "ACGTAC", ".xxx.."},
      {"min_repeat_span=0", "ACGTAC", ".xxx.."},
      {"max_repeat_unit=3,min_repeat_span=8", "TGACGACGACGTT", ".....xx......"},
      {"max_repeat_unit=3,min_repeat_span=8", "GACGACGACGTT", "............"},  // from the first base
      {"max_repeat_unit=1,min_repeat_span=8", "TGACGACGACGTT", "............."},
      {"max_repeat_unit=", "GATTTTTTTCAG", "............"},  // an empty value reads as 0
      {"max_repeat_unit=2000000000", "GATTTTTTTCAG", ".....x......"},
  };
  for (const Case& c : cases) {
    std::string text = std::string("TrimRepeat,") + c.options;
    auto f = make(text.c_str());
    ASSERT_NE(f, nullptr) << text;
    EXPECT_EQ(masked(f.get(), c.seq), c.mask) << text << " " << c.seq;
    std::unique_ptr<ReadTransform> copy(f->clone(nullptr));
    // The clone must carry the options over. The original then runs once more to show that neither
    // cloning nor an earlier read changed its result.
    EXPECT_EQ(masked(copy.get(), c.seq), c.mask) << text << " " << c.seq << " (clone)";
    EXPECT_EQ(masked(f.get(), c.seq), c.mask) << text << " " << c.seq << " (again)";
  }
}

// The group is matched by the id of the ReadGroup object, not by the record's tag: the helper
// writes RG:Z:x for all reads, yet group A is masked. With rgid set, a read without a group is
// left alone; without rgid, group B is masked too.
TEST(TrimRepeat, ReadGroup) {
  ReadGroup a, b;
  a.id = "A";
  b.id = "B";
  auto f = make("TrimRepeat,rgid=A");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(masked(f.get(), "GATTTTTTTCAG", &a), ".....x......");
  EXPECT_EQ(masked(f.get(), "GATTTTTTTCAG", &b), "............");
  EXPECT_EQ(masked(f.get(), "GATTTTTTTCAG", nullptr), "............");
  auto all = make("TrimRepeat");
  EXPECT_EQ(masked(all.get(), "GATTTTTTTCAG", &b), ".....x......");
}

TEST(TrimRepeat, OptionFaults) {
  struct Case {
    const char* text;
    const char* messages;
  };
  // A number must fill the whole value and fit an int, so 5x and 2147483648, one above the largest
  // int, are refused. The last row shows that checking goes on after a fault: both messages arrive
  // from one call.
  const Case cases[] = {
      {"TrimRepeat,max_repeat_unit=-1", "TrimRepeat: option max_repeat_unit invalid value -1\n"},
      {"TrimRepeat,min_repeat_span=5x", "TrimRepeat: option min_repeat_span invalid value 5x\n"},
      {"TrimRepeat,min_repeat_span=2147483648", "TrimRepeat: option min_repeat_span invalid value 2147483648\n"},
      {"TrimRepeat,foo=1,max_repeat_unit=a",
       "TrimRepeat: unknown option foo\nTrimRepeat: option max_repeat_unit invalid value a\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(make(c.text, &err), nullptr) << c.text;
    EXPECT_EQ(err, c.messages) << c.text;
  }
  // The first value of a repeated key wins.
  std::string err;
  // The second max_repeat_unit would be refused if it were parsed, so the empty error text shows
  // that it is skipped.
  auto f = make("TrimRepeat,max_repeat_unit=1,max_repeat_unit=x,rgid=G", &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(err, "");
  // The cast relies on the name in the option text having created a TrimRepeat. The span was not
  // given and keeps its default of 6.
  auto* t = static_cast<TrimRepeat*>(f.get());
  EXPECT_EQ(t->max_repeat_unit, 1);
  EXPECT_EQ(t->min_repeat_span, 6);
  EXPECT_EQ(t->rgid, "G");
  EXPECT_NE(make("TrimRepeat"), nullptr);
}
