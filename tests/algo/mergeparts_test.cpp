// The part-list checks of merge runs: shard regions read back from a
// recorded command line, repeated files, overlapping parts and the genome
// order of the parts.
#include "algo/algo/MergeParts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "support/test_util.h"

namespace {

using mergeparts::Region;

// Joins the regions in the order they were returned, separated by one space, so a comparison
// checks their order as well; no regions give an empty text.
std::string texts(const std::vector<Region>& regions) {
  std::string out;
  for (const Region& r : regions) out += (out.empty() ? "" : " ") + mergeparts::regionText(r);
  return out;
}

TEST(MergeParts, ShardRegionsOfACommandLine) {
  // Only --shard options before the first --algo count, so chr9 is ignored. One option may hold a
  // comma-separated list, and "=" works like a space. Positions are 1-based: 0-5 yields no region,
  // and the single position 7 becomes 7-7.
  const struct {
    const char* line;
    const char* regions;
  } cases[] = {
      {"driver -r ref.fa -i a.bam --shard chr1:1-15000 --algo X --shard chr9 out.vcf.gz", "chr1:1-15000"},
      {"driver -t 2 --shard chr1:15001-30000 --shard chr2 -i a.bam --algo X o", "chr1:15001-30000 chr2"},
      {"driver --shard=chr1:101-,chr2:1-5 --algo X o", "chr1:101- chr2:1-5"},
      {"driver -r ref.fa -i a.bam --algo X o", ""},
      {"driver --shard chr1:0-5 --shard chr3:7 --algo X o", "chr3:7-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(mergeparts::shardRegions(c.line)), c.regions) << c.line;

  // Read against the part's contigs, a whole name holding ':' is that contig.
  const ContigNames names = {{"chr1", 0}, {"HLA-A*01:01:01:01", 1}, {"chr2:100-200", 2}};
  EXPECT_EQ(texts(mergeparts::shardRegions("driver --shard HLA-A*01:01:01:01 --shard chr2:100-200:5- --algo X o",
                                           &names)),
            "HLA-A*01:01:01:01 chr2:100-200:5-");
  // Without the contig names the last ':' separates name and position, so the final "01" is read
  // as position 1.
  EXPECT_EQ(texts(mergeparts::shardRegions("driver --shard HLA-A*01:01:01:01 --algo X o")), "HLA-A*01:01:01:1-1");
}

TEST(MergeParts, RepeatedFilesAreRefusedUnderAnyName) {
  testutil::TempDir dir;
  testutil::write_file(dir.file("a"), "x");
  // Both files hold the same byte and are still accepted together below: what counts is being the
  // same file, not having equal contents.
  testutil::write_file(dir.file("b"), "x");
  ASSERT_EQ(link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("b").c_str(), dir.file("soft").c_str()), 0);
  const std::string a = dir.file("a"), b = dir.file("b");
  EXPECT_NO_THROW(mergeparts::refuseRepeated("X", {a, b}));
  // The later path is the one refused, and an earlier different name for it is added. "missing"
  // does not exist on disk, so equal paths must be enough to detect a repeat.
  const struct {
    std::vector<std::string> paths;
    std::string message;
  } cases[] = {
      {{a, b, a}, "X: part " + a + " is given twice"},
      {{a, dir.file("hard")}, "X: part " + dir.file("hard") + " is given twice (also as " + a + ")"},
      {{dir.file("soft"), a, b}, "X: part " + b + " is given twice (also as " + dir.file("soft") + ")"},
      {{"missing", "missing"}, "X: part missing is given twice"},
  };
  for (const auto& c : cases) {
    try {
      mergeparts::refuseRepeated("X", c.paths);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(MergeParts, PartsInGenomeOrderOrRefusedWhenTheyOverlap) {
  // This list defines genome order. chr10 follows chr2 here, although sorting by name would put it
  // first.
  const std::vector<std::string> contigs = {"chr1", "chr2", "chr10"};
  // Regions are 0-based with an exclusive end, so p1 and p2 meet at 15000 without overlapping, and
  // p1 prints as chr1:1-15000.
  const Region p1{"chr1", 0, 15000}, p2{"chr1", 15000, 30000}, p3a{"chr1", 30000, kLocusMax}, p3b{"chr2", 0, 700};
  const Region p4{"chr10", 0, kLocusMax};
  // order lists indexes into the given parts: for p2, p1, p4, p3 it is 1, 0, 3, 2. Overlaps are
  // reported as the shared stretch only: 10000-20000 against 15000-30000 gives chr1:15001-20000.
  const struct {
    std::vector<std::vector<Region>> regions;
    std::vector<size_t> order;
    const char* message;
  } cases[] = {
      {{{p1}, {p2}, {p3a, p3b}, {p4}}, {0, 1, 2, 3}, nullptr},
      {{{p2}, {p1}, {p4}, {p3a, p3b}}, {1, 0, 3, 2}, nullptr},
      {{{p4}, {p3a, p3b}, {p2}, {p1}}, {3, 2, 1, 0}, nullptr},
      {{{p1}, {p2}, {p1}}, {}, "X: parts a and c both cover chr1:1-15000"},
      {{{Region{"chr1", 10000, 20000}}, {p2}}, {}, "X: parts a and b both cover chr1:15001-20000"},
      {{{p1}, {Region{"chrZ", 0, 10}}}, {}, "X: part b covers chrZ:1-10, a contig the headers of the parts do not list"},
  };
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  for (const auto& c : cases) {
    const std::vector<std::string> paths(names.begin(), names.begin() + static_cast<long>(c.regions.size()));
    try {
      EXPECT_EQ(mergeparts::genomeOrder("X", paths, c.regions, contigs), c.order);
      // A null message means the call should succeed, so returning normally when a message is
      // expected fails here.
      EXPECT_EQ(c.message, nullptr);
    } catch (const InvalidArgument& e) {
      // Must stop the test before the next comparison, which would otherwise read a null pointer
      // as text.
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(MergeParts, PartsJoinedAsGivenMustBeInGenomeOrder) {
  using mergeparts::Sites;
  // The fields are first contig, last contig, first position and last position, 0-based: b runs
  // from chr1:1001 to chr2:51 as printed.
  const Sites a{"chr1", "chr1", 10, 900}, b{"chr1", "chr2", 1000, 50}, c{"chr2", "chr2", 60, 400}, none{};
  const struct {
    // Each part must start after the previous one ends. A part marked empty takes no part in this,
    // so a and c pass with an unset entry between them.
    std::vector<Sites> sites;
    std::vector<bool> empty;
    const char* message;
  } cases[] = {
      {{a, b, c}, {false, false, false}, nullptr},
      {{a, none, c}, {false, true, false}, nullptr},
      {{b, a, c}, {false, false, false}, "X: part p1 is out of order: it starts at chr1:11, not after chr2:51 where p0 ends"},
      {{a, c, b}, {false, false, false}, "X: part p2 is out of order: it starts at chr1:1001, not after chr2:401 where p1 ends"},
      {{a, a}, {false, false}, "X: part p1 is out of order: it starts at chr1:11, not after chr1:901 where p0 ends"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.sites.size(); ++i) paths.push_back("p" + std::to_string(i));
    try {
      mergeparts::refuseOutOfOrder("X", paths, c.sites, c.empty);
      EXPECT_EQ(c.message, nullptr);
    } catch (const InvalidArgument& e) {
      ASSERT_NE(c.message, nullptr) << e.what();
      // The advice at the end is the same for each refusal, so the table leaves it out and it is
      // appended here.
      EXPECT_EQ(std::string(e.what()), std::string(c.message) + " (give the parts in genome order)");
    }
  }
}

}  // namespace
