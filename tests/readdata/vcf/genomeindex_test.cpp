// Index base: kind selection, removal of index files, chunk normalisation,
// contig registration, the VCF_INDEX_TYPE choice and the piece offset map.
#include "readdata/vcf/GenomeIndex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "base/exception.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/Tabix.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

const char* kind(GenomeIndex* idx) {
  if (dynamic_cast<Tabix*>(idx)) return "tabix";
  if (dynamic_cast<LinearIndex*>(idx)) return "linear";
  return "?";
}

// An index file that exists beside the data decides the kind; the name counts when there is none.
// The index files here are empty, so their presence is enough.
TEST(GenomeIndexCreate, KindFollowsIndexFilesThenName) {
  TempDir dir;
  // A directory ending in .gz must not make the plain file inside it look compressed.
  testutil::run("mkdir -p '" + dir.file("a.gz") + "'");
  // With both files present .idx wins, even though the .gz name alone would give tabix.
  testutil::write_file(dir.file("both.vcf.gz.idx"), "");
  testutil::write_file(dir.file("both.vcf.gz.tbi"), "");
  testutil::write_file(dir.file("plain.vcf.tbi"), "");
  testutil::write_file(dir.file("plain2.vcf.csi"), "");
  struct Case {
    std::string path;
    const char* expected;
  } cases[] = {
      {dir.file("calls.vcf.gz"), "tabix"},      {dir.file("calls.vcf"), "linear"},
      {dir.file("both.vcf.gz"), "linear"},      {dir.file("plain.vcf"), "tabix"},
      {dir.file("plain2.vcf"), "tabix"},        {dir.file("a.gz/calls.vcf"), "linear"},
      {dir.file("calls.VCF.GZ"), "linear"},     {dir.file("calls.vcf.gzip"), "linear"},
      {"https://example.invalid/x.vcf.gz", "tabix"}, {"calls.gz", "tabix"},
  };
  // The name test looks for an exact, lower-case .gz at the end: .VCF.GZ and .gzip both give a
  // linear index.
  for (const Case& c : cases) {
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(c.path.c_str(), GenomeIndex::Param()));
    EXPECT_STREQ(kind(idx.get()), c.expected) << c.path;
  }
}

TEST(GenomeIndexCreate, RemoveFilesDeletesEveryKindAndIgnoresMissing) {
  TempDir dir;
  std::string data = dir.file("x.vcf.gz");
  for (const char* s : {".idx", ".tbi", ".csi"}) testutil::write_file(data + s, "x");
  testutil::write_file(data, "data");
  GenomeIndex::removeFiles(data.c_str());
  for (const char* s : {".idx", ".tbi", ".csi"}) EXPECT_FALSE(testutil::file_exists(data + s)) << s;
  EXPECT_TRUE(testutil::file_exists(data));
  // A missing index file is no error, and nothing may be printed about it.
  testing::internal::CaptureStderr();
  GenomeIndex::removeFiles(dir.file("none.vcf").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Chunks are sorted, empty ones dropped, and those that overlap or touch joined. Offsets are
// compared after a right shift; in a BGZF virtual offset the upper bits name the block, so shift
// 16 joins chunks that meet in one block. 0x10010 and 0x10020 both give 1 and join, while 0x10010
// and 0x20000 give 1 and 2 and stay apart.
TEST(MergeChunks, Table) {
  using L = GenomeIndex::ChunkList;
  struct Case {
    L in;
    int shift;
    L out;
  } cases[] = {
      {{{30, 40}, {10, 20}, {20, 25}}, 0, {{10, 25}, {30, 40}}},
      {{{5, 5}}, 0, {}},
      {{{5, 5}, {7, 9}}, 0, {{7, 9}}},
      {{{10, 10}, {10, 20}}, 0, {{10, 20}}},
      {{}, 0, {}},
      {{{1, 4}, {2, 3}, {8, 9}, {9, 12}}, 0, {{1, 4}, {8, 12}}},
      {{{0x10000, 0x10010}, {0x10020, 0x20005}}, 16, {{0x10000, 0x20005}}},
      {{{0x10000, 0x10010}, {0x20000, 0x20010}}, 16, {{0x10000, 0x10010}, {0x20000, 0x20010}}},
  };
  for (Case& c : cases) {
    L v = c.in;
    mergeChunks(v, c.shift);
    EXPECT_EQ(v, c.out);
  }
}

TEST(GenomeIndexContigs, SetContigsThenRegister) {
  LinearIndex idx{GenomeIndex::Param()};
  std::string n1 = "chr1", n2 = "chr2";
  // The names are passed as pointers into local strings, one of which is overwritten later to show
  // that the index keeps its own copy.
  idx.setContigs({{n1.c_str(), 0, 1000}, {n2.c_str(), 0, 2000}});
  auto* c2 = idx.newContigIndex("chr2");
  c2->setStart(0);
  c2->add(10, 20, 100);
  c2->add(30, 40, 200);
  c2->done();
  auto* c3 = idx.newContigIndex("chr3");
  // chr3 starts at 200, the last offset given for chr2, so the two contigs follow on from each
  // other.
  c3->setStart(200);
  c3->add(5, 6, 300);
  c3->done();
  // chr2 is already listed and keeps its place and length; chr3 is unknown and is appended with
  // length 0.
  idx.addContigIndex(c2);
  idx.addContigIndex(c3);
  const auto& list = idx.contigs();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[0].name, "chr1");
  EXPECT_STREQ(list[1].name, "chr2");
  EXPECT_EQ(list[1].length, 2000u);
  EXPECT_STREQ(list[2].name, "chr3");
  EXPECT_EQ(list[2].length, 0u);
  // A contig that is listed but has no index registered gives null, just like an unknown name.
  EXPECT_EQ(idx.getContigIndex("chr1"), nullptr);
  EXPECT_EQ(idx.getContigIndex("chrX"), nullptr);
  EXPECT_EQ(idx.getContigIndex("chr2"), c2);
  EXPECT_EQ(idx.recordCount, 3u);
  // The list owns no names: they point into the index.
  n1 = "zzzz";
  EXPECT_STREQ(idx.contigs()[0].name, "chr1");

  // A new list replaces the old one but leaves registered indexes alone: chr3 is no longer listed
  // and can still be looked up.
  idx.setContigs({{"chr2", 0, 5}});
  ASSERT_EQ(idx.contigs().size(), 1u);
  EXPECT_STREQ(idx.contigs()[0].name, "chr2");
  EXPECT_EQ(idx.getContigIndex("chr3"), c3);

  auto* again = idx.newContigIndex("chr2");
  // A second index for the same contig is refused before anything changes, so the first one and
  // the record count stay as they were.
  EXPECT_THROW(idx.addContigIndex(again), RuntimeError);
  EXPECT_EQ(idx.getContigIndex("chr2"), c2);
  EXPECT_EQ(idx.recordCount, 3u);
}

TEST(GenomeIndexContigs, NameListedTwiceSharesOneEntry) {
  Tabix idx{GenomeIndex::Param()};
  idx.setContigs({{"a", 0, 10}, {"a", 0, 10}});
  ASSERT_EQ(idx.contigs().size(), 2u);
  // This compares pointers, not text: both entries must point at the same stored name.
  EXPECT_EQ(idx.contigs()[0].name, idx.contigs()[1].name);
  EXPECT_EQ(idx.contigMap.size(), 1u);
}

// With no block entries an offset moves by a fixed distance: 499 becomes 499-100+1000=1399. With
// entries, the last one at or before the offset sets the distance: 0x60010 lies 0x10010 past
// 0x50000 and maps to 0xB0010. The end of the piece itself can be mapped, and offsets need not
// come in rising order.
TEST(PieceOffsetMap, PlainShiftAndBlockEntries) {
  BlockMap empty;
  PieceOffsetMap shift(empty, 100, 500, 1000);
  EXPECT_EQ(shift(100), 1000);
  EXPECT_EQ(shift(499), 1399);
  BlockMap blocks{{0x10005, 0x90020}, {0x50000, 0xA0000}};
  PieceOffsetMap T(blocks, 0x10005, 0x60010, 0);
  EXPECT_EQ(T(0x10005), 0x90020);
  EXPECT_EQ(T(0x10100), 0x90020 + 0xFB);
  EXPECT_EQ(T(0x50000), 0xA0000);
  EXPECT_EQ(T(0x60010), 0xB0010);
  EXPECT_EQ(T(0x10006), 0x90021);  // back into the first range
}

// VCF_INDEX_TYPE is read once per process, so each setting runs in a fresh
// process.
class IndexTypeEnv : public testing::Test {
 protected:
  // The threadsafe style starts the test program anew for each death test. A plain fork would
  // inherit a setting that the parent had already read.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the child process and reports on stderr, because that is the text EXPECT_EXIT matches.
// It exits with 0 in both outcomes, so the printed line alone tells accepted from refused.
void report_kinds(const char* value) {
  if (value)
    setenv("VCF_INDEX_TYPE", value, 1);
  else
    unsetenv("VCF_INDEX_TYPE");
  try {
    Tabix t{GenomeIndex::Param()};
    LinearIndex l{GenomeIndex::Param()};
    setenv("VCF_INDEX_TYPE", "2:12:6", 1);  // read once: no effect any more
    Tabix t2{GenomeIndex::Param()};
    LinearIndex l2{GenomeIndex::Param()};
    // The second pair was built after the variable changed, so equal headers show that the first
    // reading was kept.
    bool same = t.header.magic == t2.header.magic && t.header.min_shift == t2.header.min_shift &&
                t.header.depth == t2.header.depth && l.header.indexType == l2.header.indexType;
    fprintf(stderr, "%s %d %d linear=%d same=%d\n", t.header.magic == Tabix::kMagicCSI ? "CSI" : "TBI",
            t.header.min_shift, t.header.depth, l.header.indexType, same);
  } catch (const std::exception& e) {
    // A refused text is refused again by every later index.
    bool again = false;
    try {
      LinearIndex l{GenomeIndex::Param()};
    } catch (const std::exception&) {
      again = true;
    }
    fprintf(stderr, "refused again=%d: %s\n", again, e.what());
  }
  exit(0);
}

// An empty value acts like an unset one. A part left out keeps its default, so 2:12 gives shift 12
// and depth 5. The rows 2:4:1 and 2:31:9 are the ends of the accepted ranges.
TEST_F(IndexTypeEnv, Table) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {nullptr, "TBI 14 5 linear=1 same=1"},   {"", "TBI 14 5 linear=1 same=1"},
      {"1", "TBI 14 5 linear=1 same=1"},       {"3", "TBI 14 5 linear=1 same=1"},
      {"0", "TBI 14 5 linear=1 same=1"},       {"2", "CSI 14 5 linear=2 same=1"},
      {"2:12:6", "CSI 12 6 linear=2 same=1"},  {"2:12", "CSI 12 5 linear=2 same=1"},
      {"2:4:1", "CSI 4 1 linear=2 same=1"},    {"2:31:9", "CSI 31 9 linear=2 same=1"},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(report_kinds(c.value), testing::ExitedWithCode(0), c.expected) << (c.value ? c.value : "unset");
  // Out of range or not of the accepted forms: refused, naming the setting
  // and the forms, never a silent tabix index.
  const char* refused[] = {"7", "2:3", "2:40", "csi", "2:-1", "2:32", "2:14:0", "2:14:10", "2:14:6x",
                           "2:99999999999", "x", "1:14", "2:", "-2"};
  for (const char* v : refused)
    EXPECT_EXIT(report_kinds(v), testing::ExitedWithCode(0),
                std::string("refused again=1: VCF_INDEX_TYPE \"") + v +
                    "\" is not accepted: use 2\\[:min_shift\\[:depth\\]\\] for a CSI index \\(min_shift 4-31, "
                    "depth 1-9\\), or 0, 1 or 3 for a tabix index")
        << v;
}

}  // namespace
