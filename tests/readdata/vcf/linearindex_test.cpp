// ".idx" indexes: linear and interval-tree contig indexes, bin-width
// optimisation, saving and loading, malformed files, and htsjdk as judge.
#include "readdata/vcf/LinearIndex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>

#include "readdata/vcf/index_test_util.h"
#include "support/test_util.h"

using testutil::TempDir;
using namespace idxtest;

namespace {

// Checks the index from three sides. Some tests build one in memory with index_of and fill, save
// it, and take the written bytes apart with IdxFile, a second reader that shares nothing with
// LinearIndex::load. Others glue raw bytes together with the le32, le64 and cstr helpers and give
// them to load, expecting either a usable index or one exact message on stderr. The remaining
// tests write a generated VCF, run random region queries through the loaded index and compare the
// lines with a plain scan of the records. Index files sit beside their data file under its name
// plus ".idx".
const std::vector<ContigSpec> kContigs = {{"chr1", 400000}, {"chr2", 250000}, {"chrM", 16569}};

// A parsed ".idx" file.
struct IdxFile {
  int32_t magic = 0, type = 0, version = 0, flags = 0;
  std::string path, checksum;
  int64_t size = 0, time = 0;
  std::vector<std::pair<std::string, std::string>> props;
  struct Contig {
    std::string name;
    int32_t width = 0, nBins = 0, longest = 0, count = 0;
    // Holds nBins + 1 values: the start offset of each bin, then the end of the contig's data.
    std::vector<int64_t> offsets;                  // linear
    std::vector<std::array<int64_t, 4>> intervals;  // tree: start, end, offset, size
  };
  std::vector<Contig> contigs;

  // Reads a complete file front to back. The three lambdas share the cursor p, so the statements
  // below must keep the order of the fields in the file; swapping two of them shifts everything
  // after. Integers are copied in host byte order.
  explicit IdxFile(const std::string& file) {
    std::string b = testutil::read_file(file);
    size_t p = 0;
    auto i32 = [&] {
      int32_t v;
      memcpy(&v, b.data() + p, 4);
      p += 4;
      return v;
    };
    auto i64 = [&] {
      int64_t v;
      memcpy(&v, b.data() + p, 8);
      p += 8;
      return v;
    };
    auto str = [&] {
      // Building from c_str() stops at the first NUL, and the extra 1 in the next step jumps over
      // that NUL. An empty string therefore still takes one byte.
      std::string s(b.c_str() + p);
      p += s.size() + 1;
      return s;
    };
    magic = i32();
    type = i32();
    version = i32();
    path = str();
    size = i64();
    time = i64();
    checksum = str();
    flags = i32();
    for (int n = i32(); n > 0; --n) {
      // The key needs a statement of its own. With both str() calls as arguments of one call, the
      // compiler could read the value before the key.
      std::string k = str();
      props.emplace_back(k, str());
    }
    for (int n = i32(); n > 0; --n) {
      Contig c;
      c.name = str();
      if (type == 1) {
        c.width = i32();
        c.nBins = i32();
        c.longest = i32();
        // Moves the cursor over a field that IdxFile does not keep.
        i32();
        c.count = i32();
        // The <= is deliberate: a contig of 5 bins is followed by 6 offsets, the last being the
        // contig end.
        for (int k = 0; k <= c.nBins; ++k) c.offsets.push_back(i64());
      } else {
        for (int k = i32(); k > 0; --k) {
          // Declarators separated by commas are initialised from left to right, so this reads
          // start, end, offset and size in file order, 4 + 4 + 8 + 4 = 20 bytes per interval.
          int64_t s = i32(), e = i32(), o = i64(), z = i32();
          c.intervals.push_back({s, e, o, z});
        }
      }
      contigs.push_back(c);
    }
    // Leftover bytes mean that the layout read here and the one written disagree. It has to be an
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(p, b.size()) << file;
  }
};

// Returns an index the caller owns; the tests put it in a unique_ptr. The type is set before any
// contig index is requested from it.
LinearIndex* index_of(int32_t type, GenomeIndex::Param p = GenomeIndex::Param()) {
  auto* idx = new LinearIndex(p);
  idx->header.indexType = type;
  return idx;
}

// One contig "c" of records (start, end, offset after the line).
void fill(LinearIndex* idx, const std::vector<std::array<uint32_t, 3>>& recs, off_t start = 0) {
  // The order is start offset, records, done, then handing over to the index. A record's bytes run
  // from the previous offset to its own, so with start 100 and a first offset of 150 the first
  // record occupies 100 to 150. The contig index is not deleted here.
  auto* ci = idx->newContigIndex("c");
  ci->setStart(start);
  for (auto& r : recs) ci->add(r[0], r[1], r[2]);
  ci->done();
  idx->addContigIndex(ci);
}

TEST(LinearIndexLinear, FirstBinRepeatsItsOffsetAndEndsWithTheContigEnd) {
  TempDir dir;
  std::string data = dir.file("a.vcf");
  // The one byte comes back as f.size == 1 below.
  testutil::write_file(data, "x");
  GenomeIndex::Param p;
  // Keeps the 8000 width, so the bins can be worked out by hand.
  p.noOptimize = true;
  std::unique_ptr<LinearIndex> idx(index_of(LinearIndex::kLinear, p));
  // With 8000-wide bins, starts 20000 and 20010 fall into bin 2 and 33000 into bin 4. Bins 0, 1
  // and 3 stay empty.
  fill(idx.get(), {{20000, 20001, 150}, {20010, 20011, 200}, {33000, 33001, 260}}, 100);
  ASSERT_TRUE(idx->save(data.c_str()));
  IdxFile f(data + ".idx");
  ASSERT_EQ(f.contigs.size(), 1u);
  const auto& c = f.contigs[0];
  EXPECT_EQ(c.width, 8000);
  EXPECT_EQ(c.nBins, 5);  // bins 0..4
  EXPECT_EQ(c.count, 3);
  // Bins 0 and 1 repeat 100, where the first record of bin 2 begins. The two records of bin 2 end
  // at 200, so empty bin 3 and bin 4 both start there, and 260 closes the contig.
  EXPECT_EQ(c.offsets, (std::vector<int64_t>{100, 100, 100, 200, 200, 260}));
  EXPECT_EQ(f.size, 1);
  EXPECT_EQ(f.path, data);
}

TEST(LinearIndexLinear, QueriesReachBackByTheLongestFeature) {
  std::unique_ptr<LinearIndex> idx(index_of(LinearIndex::kLinear));
  // The longest record spans 21000 - 1000 = 20000 bases, and this is the distance by which a query
  // start is moved back. The three records lie in bins 0, 1 and 2, starting at offsets 0, 50 and
  // 80.
  fill(idx.get(), {{1000, 21000, 50}, {9000, 9001, 80}, {17000, 17001, 120}});
  auto* ci = idx->getContigIndex("c");
  GenomeIndex::ChunkList c1, c2, c3;
  // 20500 - 20000 = 500 is in bin 0, so the chunk starts at 0. It runs on to 120 although the
  // second and third records do not overlap the region: the index answers in bins, and the reader
  // has to filter.
  ASSERT_TRUE(ci->query(20500, 20600, c1));  // 20000 after the long record's bin
  EXPECT_EQ(c1, (GenomeIndex::ChunkList{{0, 120}}));
  ASSERT_TRUE(ci->query(23900, 24000, c2));  // bin 0 still (23900 - 20000)
  EXPECT_EQ(c2, (GenomeIndex::ChunkList{{0, 120}}));
  // 36000 - 20000 = 16000 is the first base of bin 2, whose offset is 80.
  ASSERT_TRUE(ci->query(36000, 37000, c3));  // bin 2, the last bin: up to the end
  EXPECT_EQ(c3, (GenomeIndex::ChunkList{{80, 120}}));
  GenomeIndex::ChunkList c4;
  // 44000 - 20000 = 24000 would be bin 3, and the contig has bins 0 to 2.
  EXPECT_FALSE(ci->query(44000, 45000, c4));  // past the last bin
}

TEST(LinearIndexLinear, WidthOptimisation) {
  TempDir dir;
  std::string data = dir.file("o.vcf");
  // The densest case needs 40 bins * 60 records * 10 bytes = 24000. Loading compares offsets with
  // the data size, so a shorter file would be rejected.
  testutil::write_file(data, std::string(24000, 'x'));  // as long as the offsets reach
  // Evenly filled bins of n records, 10 bytes per record.
  auto even = [](LinearIndex* idx, int perBin) {
    std::vector<std::array<uint32_t, 3>> recs;
    // Raised inside the braced triple below, so a record is stored with the offset after it: the
    // first one gets 10, not 0.
    uint32_t off = 0;
    for (uint32_t bin = 0; bin < 40; ++bin)
      for (int k = 0; k < perBin; ++k) recs.push_back({bin * 8000 + k * 10, bin * 8000 + k * 10 + 1, off += 10});
    fill(idx, recs);
  };
  struct Case {
    int perBin;
    bool coarse, noOptimize;
    int32_t width;
  } cases[] = {{10, false, false, 80000}, {60, false, false, 8000}, {10, false, true, 8000}, {10, true, false, 128000}};
  // With 10 records per 8000 bases, width 80000 joins 10 bins into one of 100 records, and the
  // coarse setting's 128000 joins 16 bins into one of 160. With 60 records per bin, or with
  // noOptimize, the width stays at 8000.
  for (const Case& c : cases) {
    GenomeIndex::Param p;
    p.coarse = c.coarse;
    p.noOptimize = c.noOptimize;
    std::unique_ptr<LinearIndex> idx(index_of(LinearIndex::kLinear, p));
    even(idx.get(), c.perBin);
    // The cases share one data file, so each save replaces the index of the case before.
    ASSERT_TRUE(idx->save(data.c_str()));
    IdxFile f(data + ".idx");
    EXPECT_EQ(f.contigs[0].width, c.width) << c.perBin << " " << c.coarse << c.noOptimize;
    // Queries still find every record.
    std::unique_ptr<LinearIndex> back(new LinearIndex(GenomeIndex::Param()));
    ASSERT_TRUE(back->load(data.c_str()));
    GenomeIndex::ChunkList ch;
    // Position 136005 lies in original bin 17, before which there are 17 * perBin records of 10
    // bytes. The chunk may start earlier than that but not later, or records would be lost. For
    // perBin 10 and width 80000 the position is in bin 1, which starts at 1000, below the limit of
    // 1700.
    ASSERT_TRUE(back->getContigIndex("c")->query(8000 * 17 + 5, 8000 * 17 + 6, ch));
    EXPECT_LE(ch[0].first, static_cast<off_t>(17 * c.perBin * 10));
  }
}

TEST(LinearIndexTree, GroupsOf600WithTheLargestEnd) {
  TempDir dir;
  std::string data = dir.file("t.vcf");
  testutil::write_file(data, std::string(6010, 'x'));  // as long as the offsets reach
  std::unique_ptr<LinearIndex> idx(index_of(LinearIndex::kIntervalTree));
  std::vector<std::array<uint32_t, 3>> recs;
  // The fourth record (i == 3) reaches 90000 while its neighbours are one base long. Offsets run
  // from 10 to 6010, so the first 600 records fill 0 to 6000 and the last one makes a second group
  // of 10 bytes.
  for (uint32_t i = 0; i < 601; ++i) recs.push_back({1000 + i, i == 3 ? 90000 : 1001 + i, 10 * (i + 1)});
  fill(idx.get(), recs, 0);
  ASSERT_TRUE(idx->save(data.c_str()));
  IdxFile f(data + ".idx");
  ASSERT_EQ(f.type, 2);
  ASSERT_EQ(f.contigs[0].intervals.size(), 2u);
  auto a = f.contigs[0].intervals[0], b = f.contigs[0].intervals[1];
  // The saved start is 1-based: the record added at 1000 is written as 1001, while the end stays
  // as added.
  EXPECT_EQ(a, (std::array<int64_t, 4>{1001, 90000, 0, 6000}));  // the long record's end, not the last one's
  EXPECT_EQ(b, (std::array<int64_t, 4>{1601, 1601, 6000, 10}));
  // A query past the group's last record still finds the long one.
  std::unique_ptr<LinearIndex> back(new LinearIndex(GenomeIndex::Param()));
  ASSERT_TRUE(back->load(data.c_str()));
  GenomeIndex::ChunkList ch;
  // Position 50000 is beyond the start of both groups. It is found because the first group carries
  // the largest end, 90000; with the end of its last record, 1600, the query would come back
  // empty.
  ASSERT_TRUE(back->getContigIndex("c")->query(50000, 50001, ch));
  EXPECT_EQ(ch, (GenomeIndex::ChunkList{{0, 6000}}));
  // A contig without intervals answers nothing.
  std::unique_ptr<LinearIndex> empty(index_of(LinearIndex::kIntervalTree));
  // No records at all, so done() has to cope with an empty contig, and the query below must return
  // false even for a wide region.
  fill(empty.get(), {});
  GenomeIndex::ChunkList none;
  EXPECT_FALSE(empty->getContigIndex("c")->query(0, 1000000, none));
}

TEST(LinearIndexSave, DictionaryPropertiesAndHeaderFields) {
  TempDir dir;
  std::string data = dir.file("d.vcf");
  testutil::write_file(data, "12345");
  std::unique_ptr<LinearIndex> idx(index_of(LinearIndex::kLinear));
  // One stale dictionary entry and one foreign property. Saving drops "DICT:old" and builds the
  // DICT entries again from the contig list, but keeps the other property in front.
  idx->header.properties = {{"DICT:old", "5"}, {"keep", "me"}};
  idx->header.checksum = "abc";
  // Set on purpose to show that save clears it. In the version 2 file further down, this flag goes
  // with a dictionary embedded in the header.
  idx->header.flags = 0x8000;
  // 4000000000 does not fit a signed 32-bit integer, which shows that lengths are written as
  // unsigned text.
  idx->setContigs({{"chr1", 0, 1000}, {"chr2", 0, 4000000000u}});
  // Adds contig "c", which setContigs did not list. It goes to the end of the list, and its
  // dictionary entry has length 0.
  fill(idx.get(), {{1, 2, 3}});
  ASSERT_TRUE(idx->save(data.c_str()));
  IdxFile f(data + ".idx");
  EXPECT_EQ(f.flags, 0);
  EXPECT_EQ(f.checksum, "abc");
  EXPECT_EQ(f.size, 5);
  EXPECT_EQ(f.props, (std::vector<std::pair<std::string, std::string>>{
                         {"keep", "me"}, {"DICT:chr1", "1000"}, {"DICT:chr2", "4000000000"}, {"DICT:c", "0"}}));
  // Contig records in list order, only those with an index.
  ASSERT_EQ(f.contigs.size(), 1u);
  EXPECT_EQ(f.contigs[0].name, "c");
  // Loading registers the dictionary's contigs.
  std::unique_ptr<LinearIndex> back(new LinearIndex(GenomeIndex::Param()));
  ASSERT_TRUE(back->load(data.c_str()));
  ASSERT_EQ(back->contigs().size(), 3u);
  EXPECT_STREQ(back->contigs()[1].name, "chr2");
  // A contig known from the dictionary alone has a place in the list but no index, so looking it
  // up gives null.
  EXPECT_EQ(back->getContigIndex("chr1"), nullptr);
  EXPECT_NE(back->getContigIndex("c"), nullptr);
  EXPECT_EQ(back->recordCount, 1u);
}

TEST(LinearIndexLoad, DataFileChecks) {
  TempDir dir;
  std::string data = dir.file("g.vcf");
  testutil::write_file(data, "abc");
  std::unique_ptr<LinearIndex> idx(index_of(LinearIndex::kLinear));
  fill(idx.get(), {{1, 2, 3}});
  ASSERT_TRUE(idx->save(data.c_str()));
  // The header still says 3 bytes while the file now has 6, and load must refuse.
  testutil::write_file(data, "abcdef");  // grew
  LinearIndex a{GenomeIndex::Param()};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(a.load(data.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "File size mismatch in index header " + data + ".idx\n");

  // Unknown size skips the check; an index newer than... older than the data warns.
  std::string raw = testutil::read_file(data + ".idx");
  // The size field follows magic, type and version (12 bytes) and the path with its NUL. The time
  // field comes 8 bytes later.
  size_t at = 12 + data.size() + 1;
  int64_t unknown = LinearIndex::kUnknown, future = int64_t{4102444800} * 1000;
  // Eight bytes replace eight, so the rest of the file keeps its place.
  raw.replace(at, 8, reinterpret_cast<const char*>(&unknown), 8);
  testutil::write_file(data + ".idx", raw);
  LinearIndex b{GenomeIndex::Param()};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(b.load(data.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // raw still has the unknown size from the step before, so the time is what load can complain
  // about. A time mismatch is a warning: load returns true.
  raw.replace(at + 8, 8, reinterpret_cast<const char*>(&future), 8);
  testutil::write_file(data + ".idx", raw);
  LinearIndex c{GenomeIndex::Param()};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(c.load(data.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: outdated index file " + data + ".idx\n");
}

// Copies the host's bytes, as IdxFile does when reading them back.
std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// The NUL is added as a one-character string, because s + "\0" would append an empty C string and
// change nothing.
std::string cstr(const std::string& s) { return s + std::string(1, '\0'); }

// With size and time unknown, load has nothing to compare with a data file, and the tests can do
// without one. props is raw bytes: a property count with its pairs or, in version 2 with flag
// 0x8000, a dictionary.
std::string idx_head(int32_t type, int32_t version, int32_t flags, const std::string& props) {
  return le32(LinearIndex::kMagic) + le32(type) + le32(version) + cstr("p") + le64(LinearIndex::kUnknown) +
         le64(LinearIndex::kUnknown) + cstr("") + le32(flags) + props;
}
std::string linear_contig(const std::string& name, int32_t nBins) {
  std::string s = cstr(name) + le32(8000) + le32(nBins) + le32(1) + le32(0) + le32(1);
  // Writes at most four offsets whatever nBins claims. For 2 they are 0, 10 and 20, a complete
  // contig; for 0x7fffffff the file ends after four, and for -3 there are none.
  for (int i = 0; i <= nBins && i < 4; ++i) s += le64(10 * i);
  return s;
}

// A version-3 head without properties whose data file has 100 bytes.
std::string sized_head(int32_t type) {
  // Unlike idx_head this states a size, so offsets above 100 can be rejected without a data file
  // on disk.
  return le32(LinearIndex::kMagic) + le32(type) + le32(3) + cstr("p") + le64(100) + le64(LinearIndex::kUnknown) +
         cstr("") + le32(0) + le32(0);
}
// Linear contig "c" of this bin width and offsets (the last the contig end).
std::string linear_bins(int32_t width, const std::vector<int64_t>& offsets) {
  // The bin count is one less than the number of offsets, so offsets must not be empty. {0, 10,
  // 20, 30} gives 3 bins.
  std::string s = cstr("c") + le32(width) + le32(static_cast<int32_t>(offsets.size()) - 1) + le32(1) + le32(0) + le32(1);
  for (int64_t o : offsets) s += le64(o);
  return s;
}

// A loaded index of wide sparse bins saved again (as whole-file merges do)
// keeps a bin width that fits and loads back.
TEST(LinearIndexLoad, WideBinsSurviveSavingAgain) {
  TempDir dir;
  const std::string data = dir.file("w.vcf");
  // Saving records the real size of this file, and loading again checks the last offset, 30,
  // against it.
  testutil::write_file(data, std::string(30, 'x'));
  // These widths leave little room for joining bins: twice 1 << 30 is 2147483648, one more than
  // INT32_MAX. The test for a width of at least the old one also catches a value that has wrapped
  // to negative.
  for (int32_t width : {1 << 30, INT32_MAX, 300000000}) {
    testutil::write_file(data + ".idx", idx_head(1, 3, 0, le32(0)) + le32(1) + linear_bins(width, {0, 10, 20, 30}));
    LinearIndex first{GenomeIndex::Param()};
    ASSERT_TRUE(first.load(data.c_str())) << width;
    ASSERT_TRUE(first.save(data.c_str())) << width;
    IdxFile f(data + ".idx");
    ASSERT_EQ(f.contigs.size(), 1u);
    EXPECT_GE(f.contigs[0].width, width) << width;
    // However the bins are joined, the end of the contig must survive.
    EXPECT_EQ(f.contigs[0].offsets.back(), 30) << width;
    LinearIndex again{GenomeIndex::Param()};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(again.load(data.c_str())) << width;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << width;
    GenomeIndex::ChunkList ch;
    // Position 0 is in the first bin for any width, so this holds whatever width save has chosen.
    EXPECT_TRUE(again.getContigIndex("c")->query(0, 1, ch)) << width;
  }
}

TEST(LinearIndexLoad, OldVersionWithEmbeddedDictionary) {
  TempDir dir;
  std::string data = dir.file("old.vcf");
  // An embedded dictionary is a count followed by name and 32-bit length pairs. The negative
  // length of chrB is carried over as the text "-1".
  std::string dict = le32(2) + cstr("chrA") + le32(100) + cstr("chrB") + le32(-1);
  testutil::write_file(data + ".idx", idx_head(1, 2, 0x8000, dict) + le32(1) + linear_contig("chrB", 2));
  LinearIndex idx{GenomeIndex::Param()};
  ASSERT_TRUE(idx.load(data.c_str()));
  // Loading brings the header to the version 3 form: the dictionary moves into the properties and
  // its flag is cleared.
  EXPECT_EQ(idx.header.version, 3);
  EXPECT_EQ(idx.header.flags, 0);
  EXPECT_EQ(idx.header.properties,
            (std::vector<std::pair<std::string, std::string>>{{"DICT:chrA", "100"}, {"DICT:chrB", "-1"}}));
  // chrB is both in the dictionary and in the contig records, yet is listed once.
  ASSERT_EQ(idx.contigs().size(), 2u);
  EXPECT_NE(idx.getContigIndex("chrB"), nullptr);
}

TEST(LinearIndexLoad, MalformedFilesFailWithTheirMessages) {
  TempDir dir;
  const std::string noProps = le32(0);
  // A complete file with one contig, which the first cases cut short or overwrite in place.
  const std::string good = idx_head(1, 3, 0, noProps) + le32(1) + linear_contig("c", 2);
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // after "Failed to load " or whole when it starts with "File"
  } cases[] = {
      {"truncated header", good.substr(0, 20), "header from index file %s: file truncated"},
      {"truncated contig", good.substr(0, good.size() - 5), "indices from index file %s: file truncated"},
      {"bad magic", "XXXX" + good.substr(4), "File %s is not an index file"},
      {"bad type", good.substr(0, 4) + le32(7) + good.substr(8), "File %s is not an index file"},
      {"negative properties", idx_head(1, 3, 0, le32(-1)), "header from index file %s: negative property count"},
      {"huge properties", idx_head(1, 3, 0, le32(0x7fffffff)), "header from index file %s: file truncated"},
      {"negative dictionary", idx_head(1, 2, 0x8000, le32(-4)), "header from index file %s: negative dictionary count"},
      {"negative contigs", idx_head(1, 3, 0, noProps) + le32(-1), "indices from index file %s: negative contig count"},
      {"huge contigs", idx_head(1, 3, 0, noProps) + le32(0x7fffffff) + linear_contig("c", 2),
       "indices from index file %s: file truncated"},
      {"contig twice", idx_head(1, 3, 0, noProps) + le32(2) + linear_contig("c", 2) + linear_contig("c", 2),
       "indices from index file %s: contig c listed twice"},
      {"negative bins", idx_head(1, 3, 0, noProps) + le32(1) + linear_contig("c", -3),
       "indices from index file %s: negative bin count for contig c"},
      {"huge bins", idx_head(1, 3, 0, noProps) + le32(1) + linear_contig("c", 0x7fffffff),
       "indices from index file %s: file truncated"},
      {"negative intervals", idx_head(2, 3, 0, noProps) + le32(1) + cstr("c") + le32(-2),
       "indices from index file %s: negative interval count for contig c"},
      {"huge intervals", idx_head(2, 3, 0, noProps) + le32(1) + cstr("c") + le32(0x7fffffff) + le32(1) + le32(2),
       "indices from index file %s: file truncated"},
      {"tree contig twice",
       idx_head(2, 3, 0, noProps) + le32(2) + cstr("c") + le32(0) + cstr("c") + le32(0),
       "indices from index file %s: contig c listed twice"},
      // Offsets are checked against the data file's size (here the
      // header's 100) and, for a linear contig, for order.
      {"linear offsets out of order", sized_head(1) + le32(1) + linear_bins(8000, {0, 20, 10}),
       "indices from index file %s: bin offsets out of order for contig c"},
      {"negative linear offset", sized_head(1) + le32(1) + linear_bins(8000, {-5, 10}),
       "indices from index file %s: bin offset out of range for contig c"},
      {"linear offset past the data", sized_head(1) + le32(1) + linear_bins(8000, {0, 10, 101}),
       "indices from index file %s: bin offset out of range for contig c"},
      {"interval offset near the largest value",
       sized_head(2) + le32(1) + cstr("c") + le32(1) + le32(1) + le32(10) + le64(INT64_MAX - 5) + le32(100),
       "indices from index file %s: interval out of range for contig c"},
      {"negative interval offset",
       sized_head(2) + le32(1) + cstr("c") + le32(1) + le32(1) + le32(10) + le64(-50) + le32(60),
       "indices from index file %s: interval out of range for contig c"},
      {"interval past the data", sized_head(2) + le32(1) + cstr("c") + le32(1) + le32(1) + le32(10) + le64(50) + le32(51),
       "indices from index file %s: interval out of range for contig c"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new name per case keeps one case's index from being read by the next.
    std::string data = dir.file("m" + std::to_string(i++) + ".vcf");
    testutil::write_file(data + ".idx", c.bytes);
    std::string expected = c.message;
    // Each message must contain "%s" once; without it, find would return npos and replace would
    // throw.
    expected.replace(expected.find("%s"), 2, data + ".idx");
    // rfind with position 0 tests for a prefix without searching the rest of the text.
    if (expected.rfind("File", 0) != 0) expected = "Failed to load " + expected;
    LinearIndex idx{GenomeIndex::Param()};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(idx.load(data.c_str())) << c.what;
    // Comparing the whole output also shows that a failure prints a single line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected + "\n") << c.what;
  }
  LinearIndex none{GenomeIndex::Param()};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(none.load(dir.file("none.vcf").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open index file " + dir.file("none.vcf") + ".idx: No such file or directory\n");
}

// Sorting comes first because std::unique removes neighbours only. Identical lines collapse into
// one, so both sides of a comparison have to pass through here.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Our queries through a loaded ".idx" against a brute-force scan.
// want: the scan of each region (scan_regions).
void expect_queries_match_scan(const std::string& data, const std::vector<std::vector<std::string>>& want,
                               const std::vector<Region>& regions) {
  LinearIndex idx{GenomeIndex::Param()};
  ASSERT_TRUE(idx.load(data.c_str()));
  std::unique_ptr<IOHandle> in(IOHandle::open(data.c_str(), "r"));
  int bad = 0;
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    // bad++ runs on a mismatch only, thanks to the &&, so at most three regions are reported per
    // file.
    if (query_lines(&idx, in.get(), r.contig, r.beg, r.end) != want[i] && bad++ < 3)
      ADD_FAILURE() << data << " " << r.text();
  }
}

TEST(LinearIndexQuery, OnePassAndMergedPiecesMatchAScan) {
  TempDir dir;
  std::string vcf = make_vcf(kContigs, 2500, 31);
  std::vector<Rec> recs = records_of(vcf);
  auto regions = random_regions(kContigs, 1000, 8);
  // Scanned once, since both index types and both ways of writing are held to the same answer.
  const auto want = scan_regions(recs, regions);
  for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
    std::string data = dir.file("one" + std::to_string(type) + ".vcf");
    std::unique_ptr<LinearIndex> idx(index_of(type));
    write_indexed(data, vcf, idx.get());
    ASSERT_TRUE(idx->save(data.c_str()));
    expect_queries_match_scan(data, want, regions);

    // Pieces of up to 500 records in their own files, appended by copy.
    std::string out = dir.file("merged" + std::to_string(type) + ".vcf");
    std::unique_ptr<LinearIndex> midx(index_of(type));
    // The lambda makes the index for a piece with the same type as the merged one.
    write_merged(out, vcf, midx.get(), [&] { return index_of(type); }, type, 500, dir.path());
    ASSERT_TRUE(midx->save(out.c_str()));
    // The joined file must be the original text byte for byte; otherwise the scan of vcf would say
    // nothing about it.
    EXPECT_EQ(testutil::read_file(out), vcf);
    expect_queries_match_scan(out, want, regions);
  }
}

TEST(LinearIndexHtsjdk, BothWaysAgainstAScan) {
  if (!testutil::have_tool("javac") || !testutil::file_exists("/usr/share/java/htsjdk.jar"))
    PELMORIX_TOOL_MISSING() << "javac or htsjdk missing";
  TempDir dir;
  // The compiled class goes into the temporary directory, so that is on the class path beside the
  // library.
  std::string cp = dir.path() + ":/usr/share/java/htsjdk.jar";
  ASSERT_EQ(testutil::run("javac -nowarn -d '" + dir.path() + "' -cp '" + cp + "' '" PELMORIX_SOURCE_DIR
                          "/tests/readdata/vcf/IdxCheck.java' 2>&1"),
            0);
  std::string vcf = make_vcf(kContigs, 2000, 41);
  std::vector<Rec> recs = records_of(vcf);
  auto regions = random_regions(kContigs, 300, 12);
  const auto want = scan_regions(recs, regions);
  {
    // The block closes the stream, which puts the regions on disk before Java reads them.
    std::ofstream r(dir.file("regions.txt"));
    for (const Region& g : regions) r << g.contig << " " << g.beg << " " << g.end << "\n";
  }
  // Indexed by the type value, 1 for linear and 2 for tree; slot 0 is a filler.
  const char* kinds[] = {"", "linear", "tree"};
  for (int32_t type : {LinearIndex::kLinear, LinearIndex::kIntervalTree}) {
    // Ours, read by htsjdk: every record of each region lies in its blocks.
    std::string ours = dir.file(std::string("ours_") + kinds[type] + ".vcf");
    std::unique_ptr<LinearIndex> idx(index_of(type));
    write_indexed(ours, vcf, idx.get());
    ASSERT_TRUE(idx->save(ours.c_str()));
    int st = 0;
    std::string got = testutil::run_output("java -cp '" + cp + "' IdxCheck query '" + ours + "' '" +
                                               dir.file("regions.txt") + "' 2>&1",
                                           &st);
    ASSERT_EQ(st, 0) << got.substr(0, 500);
    std::vector<std::string> lines = split_lines(got);
    // Runs through the output for all regions together. The lines of a region end with "//", and
    // the step after the inner loop passes over it.
    size_t k = 0;
    int bad = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
      std::vector<std::string> found;
      while (k < lines.size() && lines[k] != "//") found.push_back(lines[k++]);
      ++k;
      if (sorted_unique(found) != sorted_unique(want[i]) && bad++ < 3)
        ADD_FAILURE() << kinds[type] << " " << regions[i].text();
    }
    // Equal only if there was one separator per region and nothing after the last one. With a
    // separator missing, k runs beyond the end.
    EXPECT_EQ(k, lines.size());

    // htsjdk's, read by us.
    std::string theirs = dir.file(std::string("theirs_") + kinds[type] + ".vcf");
    testutil::write_file(theirs, vcf);
    std::string made = testutil::run_output(
        "java -cp '" + cp + "' IdxCheck make " + kinds[type] + " '" + theirs + "' 2>&1", &st);
    ASSERT_EQ(st, 0) << made.substr(0, 500);
    // The index that "make" left beside the data file is loaded by our own code and must give the
    // same lines as the scan.
    expect_queries_match_scan(theirs, want, regions);
  }
}

}  // namespace
