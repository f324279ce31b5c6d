// The simple keep/drop filters and the flag filters, judged against
// samtools view on a generated BAM, plus their option faults.
#include "filter_test_util.h"
#include "readdata/simplefilters.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamHandle.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "driver/readfilter_sim.h"
#include "read_test_util.h"
#include "support/test_util.h"

using filtersim::downsamplePy;
using filtersim::generateSam;
using filtersim::overclipAwk;
using readtest::bam_read;
using readtest::sam_line;
using testutil::TempDir;

using filtertest::capture;
using filtertest::make;

namespace {

// The records of a BAM as BAMReads with their read groups.
struct Reads {
  // The reads are built with pointers to these groups. A std::map does not move its elements, and
  // members are destroyed in reverse order, so the groups outlive the reads as long as this member
  // is declared first.
  std::map<std::string, ReadGroup> groups;
  std::vector<std::unique_ptr<BAMRead>> reads;

  explicit Reads(const std::string& path) {
    for (const char* id : {"grp1", "grp2"}) groups[id].id = id;
    std::unique_ptr<BAMHandle> h(openReadFile(path.c_str(), nullptr, false));
    EXPECT_EQ(h->readHeader(), 0);
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) {
      // Reset for each record, so a read without an RG tag, or with an id other than the two
      // above, gets a null group and not that of the read before it.
      const ReadGroup* rg = nullptr;
      if (const uint8_t* p = bam1_aux_find(b, "RG")) {
        auto it = groups.find(bam1_aux_string(p));
        if (it != groups.end()) rg = &it->second;
      }
      reads.push_back(std::make_unique<BAMRead>(b, rg, 0));
    }
    // One record buffer served the whole loop and is freed here, while the BAMReads built from it
    // live on in the vector.
    bam1_free(b);
  }
};

std::string key(const Read& r) {
  // Name, flag and one-based position, separated by tabs, match columns 1, 2 and 4 of SAM text, so
  // these lines can be compared directly with the output of cut.
  return std::string(r.name) + "\t" + std::to_string(r.flag) + "\t" + std::to_string(static_cast<int>(r.pos) + 1);
}

// Keys of the reads a filter (and, separately, its clone) keeps.
std::string kept(ReadFilter* f, const Reads& in) {
  // Lines are added in file order, which samtools view keeps too, so comparing the two strings
  // checks the order and the number of reads as well as which ones were kept.
  std::string out;
  for (const auto& r : in.reads) {
    Read* res = f->apply(r.get());
    if (res) {
      EXPECT_EQ(res, r.get());  // filters here never replace a read
      out += key(*r) + "\n";
    }
  }
  return out;
}

// The files and the loaded reads are made once and shared by the tests of this suite through
// static members. The tests hand these reads to filters one after another, so a filter that
// changed them would affect later cases.
class FiltersVsSamtools : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new TempDir;
    sam = tmp->file("in.sam");
    bam = tmp->file("in.bam");
    testutil::write_file(sam, generateSam(20261216, 260));
    // samtools converts the text to BAM, so the expected selections come from the very file that
    // the filters' reads are loaded from.
    ASSERT_EQ(testutil::run("samtools view -b -o '" + bam + "' '" + sam + "'"), 0);
    reads = new Reads(bam);
  }
  static void TearDownTestSuite() {
    delete reads;
    delete tmp;
  }
  // samtools' selection, as name, flag and position lines.
  static std::string judged(const std::string& args, const std::string& post = "") {
    std::string cmd = "samtools view " + args + " '" + bam + "' | ";
    // Without a post command the three columns used by key() are cut out. Otherwise post receives
    // the whole SAM lines and has to print the same three columns itself, which serves filters
    // that samtools has no expression for.
    cmd += post.empty() ? std::string("cut -f1,2,4") : post;
    int status = 0;
    std::string out = testutil::run_output(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
  }

  static TempDir* tmp;
  static std::string sam, bam;
  static Reads* reads;
};
TempDir* FiltersVsSamtools::tmp = nullptr;
std::string FiltersVsSamtools::sam;
std::string FiltersVsSamtools::bam;
Reads* FiltersVsSamtools::reads = nullptr;

}  // namespace

// Keep rules: mapping-quality and length ranges are inclusive at both ends
// (min <= x <= max); flag filters keep (flag & mask) in the value list;
// AlgoFlagFilterModifier's drop rules drop any read with one of the bits,
// drop=all,pass=X keeps reads with any bit of X; OverclippingFilter keeps a
// read whose aligned bases are >= min_align_len; DownSampleFilter keeps
// residues L-1 <= r < M (half-open) and every read of other read groups.
TEST_F(FiltersVsSamtools, SameSelection) {
  if (!testutil::have_tool("samtools") || !testutil::have_tool("python3")) PELMORIX_TOOL_MISSING() << "samtools/python3 missing";
  // Guards against an empty or tiny input, with which many of the cases below would agree without
  // testing anything.
  ASSERT_GT(reads->reads.size(), 300u);
  struct Case {
    const char* filter;
    std::string args;
    std::string post;
  };
  // Some cases need working out. With "0x900:0,0x100", flags having neither bit or just 0x100 are
  // kept, and 0x800 or both are dropped. In "drop=UNMAP,pass=all,drop=0x800" the pass=all cancels
  // the earlier drop, so 0x800 alone counts. Ratio 3-5/7 keeps residues 2, 3 and 4.
  const Case cases[] = {
      {"MapQualFilter", "", ""},
      {"MapQualFilter,min_map_qual=20", "-q 20", ""},
      {"MapQualFilter,min_map_qual=10,max_map_qual=40", "-e 'mapq >= 10 && mapq <= 40'", ""},
      {"MapQualFilter,max_map_qual=0", "-e 'mapq == 0'", ""},
      {"MapQualFilter,min_map_qual=255", "-e 'mapq == 255'", ""},
      {"ReadFlagFilter,0x2:0x2", "-f 0x2", ""},
      {"ReadFlagFilter,12:0", "-F 12", ""},
      {"ReadFlagFilter,PAIRED+proper_pair:paired+PROPER_PAIR", "-f 3", ""},
      {"ReadFlagFilter,0x900:0,0x100", "-e '(flag & 0x900) == 0 || (flag & 0x900) == 0x100'", ""},
      {"ReadFlagFilter,DUP+QCFAIL:0x400", "-e '(flag & 0x600) == 0x400'", ""},
      {"ReadFlagFilter", "-e '0'", ""},
      {"AlgoFlagFilterModifier,drop=DUP+SECONDARY", "-F 0x500", ""},
      {"AlgoFlagFilterModifier,drop=all,pass=PAIRED", "-f 1", ""},
      {"AlgoFlagFilterModifier,drop=all,pass=READ1+READ2", "-e '(flag & 0xC0) != 0'", ""},
      {"AlgoFlagFilterModifier,drop=UNMAP,pass=all,drop=0x800", "-F 0x800", ""},
      {"ReadTagFilter,RG:Z:", "-e 'exists([RG])'", ""},
      {"ReadTagFilter,RG:Z:grp1", "-e '[RG] == \"grp1\"'", ""},
      {"ReadTagFilter,-RG:Z:grp1", "-e '!([RG] == \"grp1\")'", ""},
      {"ReadTagFilter,NM:i:2", "-e '[NM] == 2'", ""},
      {"ReadTagFilter,NM:c:0", "-e '0'", ""},  // integers print with type i
      {"ReadTagFilter,XS:Z:ab", "-e '[XS] == \"ab\"'", ""},
      {"ReadTagFilter,-XS:Z:", "-e '!exists([XS])'", ""},
      {"ReadLengthFilter,min_read_len=50,max_read_len=100", "-e 'length(seq) >= 50 && length(seq) <= 100'", ""},
      {"ReadLengthFilter,max_read_len=0", "-e '0'", ""},
      {"OverclippingFilter", "", overclipAwk(30, true)},
      {"OverclippingFilter,count_both_ends=false", "", overclipAwk(30, false)},
      {"OverclippingFilter,min_align_len=60,count_both_ends=TRUE", "", overclipAwk(60, true)},
      {"DownSampleFilter,ratio=1/3,seed=7", "", downsamplePy(7, 0, 1, 3, "")},
      {"DownSampleFilter,ratio=2-2/4", "", downsamplePy(0, 1, 2, 4, "")},
      {"DownSampleFilter,ratio=3-5/7,seed=123456,rgid=grp1", "", downsamplePy(123456, 2, 5, 7, "grp1")},
      {"DownSampleFilter,ratio=1/1", "", ""},
  };
  for (const Case& c : cases) {
    std::string err;
    auto f = make(c.filter, &err);
    ASSERT_NE(f, nullptr) << c.filter << ": " << err;
    // The clone is made before the original has seen a read, yet it runs after it. Equal results
    // show that it carries over all the options and does not depend on what the original has
    // processed.
    std::unique_ptr<ReadTransform> copy(f->clone(nullptr));
    std::string expected = judged(c.args, c.post);
    EXPECT_EQ(kept(f.get(), *reads), expected) << c.filter;
    EXPECT_EQ(kept(copy.get(), *reads), expected) << c.filter << " (clone)";
  }
}

// Both mates and every alignment of one name share the decision; the seed
// changes the selection, which keeps about M of N names.
TEST_F(FiltersVsSamtools, DownSampleByName) {
  // The two filters differ in the seed alone, so any difference between their selections comes
  // from it.
  auto a = make("DownSampleFilter,ratio=1/4,seed=1");
  auto b = make("DownSampleFilter,ratio=1/4,seed=2");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::map<std::string, int> decision;
  int keptA = 0, differ = 0;
  for (const auto& r : reads->reads) {
    bool ka = a->apply(r.get()) != nullptr;
    bool kb = b->apply(r.get()) != nullptr;
    // The first alignment of a name stores the decision. For later ones emplace leaves the stored
    // value alone and returns fresh as false, so the new decision is checked against the first.
    auto [it, fresh] = decision.emplace(r->name, ka);
    if (!fresh) { EXPECT_EQ(it->second, ka) << r->name; }
    // Names are counted once, on first sight, so that names with many alignments do not weigh more
    // in the fractions below.
    if (fresh) {
      keptA += ka;
      differ += ka != kb;
    }
  }
  int names = static_cast<int>(decision.size());
  // A quarter of the names is expected, and the bounds allow from half to one and a half times
  // that. With 240 names, about 60 should be kept and anything from 31 to 89 passes.
  EXPECT_GT(keptA, names / 8);
  EXPECT_LT(keptA, names * 3 / 8);
  EXPECT_GT(differ, 0);
}

TEST(SimpleFilters, OptionFaults) {
  struct Case {
    const char* text;
    const char* messages;  // null: created
  };
  // Faults are collected, not stopped at the first: "max_map_qual=x,min_map_qual=-1" gives two
  // lines in the order of the options. For "ratio=0/5" the L that was left out counts as 1, which
  // is larger than M 0, hence the message about L.
  const Case cases[] = {
      {"MapQualFilter,min_map_qual=256", "MapQualFilter: min_map_qual val 256 is out of range [0, 255]\n"},
      {"MapQualFilter,min_map_qual=30,max_map_qual=20", "MapQualFilter: min_map_qual 30 is larger than max_map_qual 20\n"},
      {"MapQualFilter,max_map_qual=x,min_map_qual=-1",
       "MapQualFilter: Invalid max_map_qual value x\nMapQualFilter: min_map_qual val -1 is out of range [0, 255]\n"},
      {"MapQualFilter,min_map_qual=0x10", nullptr},
      {"ReadLengthFilter,min_read_len=5,max_read_len=4",
       "ReadLengthFilter: min_read_len 5 is larger than max_read_len 4\n"},
      {"ReadLengthFilter,max_read_len=4294967296",
       "ReadLengthFilter: max_read_len val 4294967296 is out of range [0, 4294967295]\n"},
      {"ReadLengthFilter,len=3", "ReadLengthFilter: Unknown option len\n"},
      {"OverclippingFilter,min_align_len=-1", "OverclippingFilter: min_align_len need be non-negative\n"},
      {"OverclippingFilter,count_both_ends=yes", "OverclippingFilter: Unknown count_both_ends val yes\n"},
      {"OverclippingFilter,min_align_len=abc", nullptr},
      {"ReadTagFilter", "ReadTagFilter: tag missing\n"},
      {"ReadTagFilter,-RG:Z", "ReadTagFilter: invalid tag RG:Z\n"},
      {"ReadTagFilter,RGZ:abc", "ReadTagFilter: invalid tag RGZ:abc\n"},
      {"ReadTagFilter,+XS:Z:a,b", nullptr},
      {"DownSampleFilter", "DownSampleFilter: Missing option ratio\n"},
      {"DownSampleFilter,", "DownSampleFilter: Missing option ratio\n"},
      {"DownSampleFilter,seed=1", "DownSampleFilter: Missing option ratio\n"},
      {"DownSampleFilter,ratio=3/2", "DownSampleFilter: M 3 is larger than N 2 for ratio 3/2\n"},
      {"DownSampleFilter,ratio=0-1/4",
       "DownSampleFilter: L must be a positive integer for ratio 0-1/4 with format L-M/N\n"},
      {"DownSampleFilter,ratio=0/5",
       "DownSampleFilter: L 1 is not less than or euqal to M 0 for ratio 0/5 with format L-M/N\n"},
      {"DownSampleFilter,ratio=3-2/4",
       "DownSampleFilter: L 3 is not less than or euqal to M 2 for ratio 3-2/4 with format L-M/N\n"},
      {"DownSampleFilter,ratio=half,x=1", "DownSampleFilter: Unknown option value half\nDownSampleFilter: Unknown option x\n"},
      {"DownSampleFilter,ratio=1-2", "DownSampleFilter: Unknown option value 1-2\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    auto f = make(c.text, &err);
    if (c.messages) {
      EXPECT_EQ(f, nullptr) << c.text;
      // The whole text is compared, so the wording, the order of the messages and the newline
      // after each are all fixed by this test.
      EXPECT_EQ(err, c.messages) << c.text;
    } else {
      EXPECT_NE(f, nullptr) << c.text;
      EXPECT_EQ(err, "") << c.text;
    }
  }
}

TEST(SimpleFilters, KeepRules) {
  // The reads below are given the address of this group, so it is declared before them and
  // destroyed after them.
  ReadGroup g1;
  g1.id = "grp1";
  auto q255 = bam_read(sam_line("a", 0, 10, "10M", "ACGTACGTAC", "*", "", 255), &g1);
  auto mq = make("MapQualFilter");
  // 255 is the top of the allowed range, and the default limits include it.
  EXPECT_NE(mq->apply(q255.get()), nullptr);

  auto len = make("ReadLengthFilter,max_read_len=0");
  EXPECT_EQ(len->apply(q255.get()), nullptr);

  // 50 bases, 15 clipped at each end: 20 aligned.
  auto both = bam_read(sam_line("b", 0, 10, "15S20M15S", std::string(50, 'A')), &g1);
  // 40 bases, one 15-base clip: 25 aligned.
  auto one = bam_read(sam_line("c", 0, 10, "15S25M", std::string(40, 'A')), &g1);
  // Hard clips do not count as clipped.
  auto hard = bam_read(sam_line("d", 0, 10, "15H10M15H", std::string(10, 'A')), &g1);
  // The default minimum is 30 aligned bases, and a shorter read is dropped when it is soft-clipped
  // at both ends. The read with 20 aligned bases therefore goes, while the one with 25 stays
  // because just one of its ends is clipped.
  auto oc = make("OverclippingFilter");
  auto ocOne = make("OverclippingFilter,count_both_ends=false");
  EXPECT_EQ(oc->apply(both.get()), nullptr);
  EXPECT_NE(oc->apply(one.get()), nullptr);
  // With count_both_ends=false a clip at one end is enough, and 25 is below 30. The hard-clipped
  // read still passes with just 10 aligned bases, since it has no soft clip.
  EXPECT_EQ(ocOne->apply(one.get()), nullptr);
  EXPECT_NE(ocOne->apply(hard.get()), nullptr);
  // The limit is inclusive: exactly 20 aligned bases satisfy a minimum of 20, even with both ends
  // clipped.
  EXPECT_NE(make("OverclippingFilter,min_align_len=20")->apply(both.get()), nullptr);

  // Only BAMReads carry tags.
  readtest::OwnRead own(10, "10M", 10);
  // A read without tags cannot match, so the plain form drops it and the negated form, with its
  // leading minus, keeps it.
  EXPECT_EQ(make("ReadTagFilter,RG:Z:")->apply(&own), nullptr);
  EXPECT_NE(make("ReadTagFilter,-RG:Z:")->apply(&own), nullptr);
  auto tagged = bam_read(sam_line("e", 0, 10, "10M", "ACGTACGTAC", "*", "RG:Z:grp1\tXF:f:1.5\tBA:B:c,1"), &g1);
  // The filter compares text, and a float is printed with six decimals, so 1.5 has to be given as
  // 1.500000.
  EXPECT_NE(make("ReadTagFilter,XF:f:1.500000")->apply(tagged.get()), nullptr);
  EXPECT_EQ(make("ReadTagFilter,XF:f:1.5")->apply(tagged.get()), nullptr);  // the whole text must match
  // For matching, an array field has "-" as its value text in place of its elements, so the filter
  // can ask for the tag and type but not for the contents.
  EXPECT_NE(make("ReadTagFilter,BA:B:-")->apply(tagged.get()), nullptr);
  // A value has to match in full, so "grp" does not select "grp1". An empty value, as in "RG:Z:",
  // is the exception and accepts whatever the tag holds.
  EXPECT_EQ(make("ReadTagFilter,RG:Z:grp")->apply(tagged.get()), nullptr);
  EXPECT_NE(make("ReadTagFilter,RG:Z:grp1")->apply(tagged.get()), nullptr);
}
