// Alternate-alignment records: their order and text, and the part writer's
// chunks and files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/HapCutAltMap/AltAlign.h"
#include "base/exception.h"
#include "algo/vcall/altalign_test_util.h"
#include "support/test_util.h"

namespace {

using altalign_test::rec;

// Copies the bytes from begin up to end straight into records, so a part file must hold AltAlign
// in its in-memory layout. The range must lie inside the file and span whole records, for neither
// is checked: 0 to 308 gives 308 / 28 = 11 records.
std::vector<AltAlign> readPart(const std::string& path, int64_t begin, int64_t end) {
  const std::string data = testutil::read_file(path);
  std::vector<AltAlign> out(size_t(end - begin) / sizeof(AltAlign));
  memcpy(out.data(), data.data() + begin, size_t(end - begin));
  return out;
}

TEST(AltAlign, OrderAndText) {
  // reverse is compared before hid although it is stored last.
  EXPECT_TRUE(rec(0, 10, 20, 0, 5) < rec(0, 10, 20, 1, 1));
  EXPECT_GT(AltAlign::compare(rec(0, 10, 20, 1, 1), rec(0, 10, 20, 0, 5)), 0);
  // The result is the difference of the first unequal field, not just a sign: tid ties at 1, then
  // rs gives 5 - 7 = -2.
  EXPECT_EQ(AltAlign::compare(rec(1, 5, 9, 0, 2), rec(1, 7, 9, 0, 2)), -2);
  // tid is compared as a signed number and outranks the rest, so -1 sorts before 0 whatever the
  // other fields hold.
  EXPECT_TRUE(rec(-1, 99, 99, 1, 9) < rec(0, 0, 0, 0, 0));
  EXPECT_EQ(AltAlign::compare(rec(2, 3, 4, 1, 5, 6, 7), rec(2, 3, 4, 1, 5, 6, 7)), 0);
  EXPECT_EQ(rec(3, 1200, 1350, 1, 0, 40, 190).toString(), "3:1200-1350<->0:40-190");
  EXPECT_EQ(rec(3, 1200, 1350, 0, 0, 40, 190).toString(), "3:1200-1350<+>0:40-190");
  AltAlign a = rec(1, 2, 3, 1, 4, 5, 6);
  // Six 4-byte fields fill bytes 0 to 23, reverse is byte 24 and three padding bytes follow. rec()
  // never sets the padding, so its zeros must come from the type.
  unsigned char bytes[28];
  memcpy(bytes, &a, 28);
  EXPECT_EQ(bytes[24], 1);
  EXPECT_EQ(bytes[25] | bytes[26] | bytes[27], 0);
}

TEST(AltAlign, PartWriterChunks) {
  testutil::TempDir dir;
  std::mt19937 rng(3);
  // Small ranges make equal fields likely, so sorting also reaches the later ones; he stays 0.
  auto random = [&] { return rec(int(rng() % 3), rng() % 100, rng() % 100, int(rng() % 2), int(rng() % 4), rng() % 9); };
  // Nothing added: no file, no index.
  {
    RecordPartWriter w("HybridStage2", "alt.bam.aa", dir.path(), 280);
    w.finish();
    EXPECT_TRUE(w.chunks().empty());
    EXPECT_TRUE(testutil::list_dir(dir.path()).empty());
  }
  // The threshold is strict: the 11th record (308 bytes) spills a chunk of 11.
  {
    RecordPartWriter w("HybridStage2", "alt.bam.aa", dir.path(), 280);
    // Ten records are exactly 280 bytes, which equals the threshold and so must not spill.
    for (int i = 0; i < 10; ++i) w.add(random());
    EXPECT_TRUE(w.chunks().empty());
    w.add(random());
    ASSERT_EQ(w.chunks().size(), 1u);
    // Both names refer into the writer's map, and path is still read after finish().
    const auto& [path, list] = *w.chunks().begin();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (std::pair<int64_t, int64_t>{0, 308}));
    EXPECT_EQ(path.rfind(dir.path() + "/alt.bam.aa_", 0), 0u) << path;
    w.finish();
    const std::vector<AltAlign> got = readPart(path, 0, 308);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    unlink(path.c_str());
  }
  // One file per writer: three spills are three entries of one file;
  // one file per spill: three files of one entry each.
  for (bool one : {true, false}) {
    SCOPED_TRACE(one);
    // With a threshold of 0 a single record (28 bytes) is already over it, so each add spills.
    RecordPartWriter w("HybridStage2", "alt.bam.aa", dir.path(), 0);
    // Must be set before the first add, which already writes a file.
    w.oneFilePerWorker = one;
    std::vector<AltAlign> added;
    for (int i = 0; i < 3; ++i) {
      added.push_back(random());
      w.add(added.back());
    }
    w.finish();
    if (one) {
      ASSERT_EQ(w.chunks().size(), 1u);
      const auto& list = w.chunks().begin()->second;
      // Entries are half-open byte ranges, each starting where the one before ended.
      EXPECT_EQ(list, (std::vector<std::pair<int64_t, int64_t>>{{0, 28}, {28, 56}, {56, 84}}));
      EXPECT_EQ(testutil::read_file(w.chunks().begin()->first).size(), 84u);
    } else {
      ASSERT_EQ(w.chunks().size(), 3u);
      for (const auto& [path, list] : w.chunks())
        EXPECT_EQ(list, (std::vector<std::pair<int64_t, int64_t>>{{0, 28}})) << path;
    }
    std::vector<AltAlign> back;
    for (const auto& [path, list] : w.chunks())
      for (const auto& [b, e] : list)
        for (const AltAlign& a : readPart(path, b, e)) back.push_back(a);
    ASSERT_EQ(back.size(), 3u);
    // Chunks are visited in the map's order, not the order of adding, so both lists are sorted
    // before they are compared.
    std::sort(back.begin(), back.end());
    std::sort(added.begin(), added.end());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(AltAlign::compare(back[i], added[i]), 0);
    for (const auto& [path, list] : w.chunks()) unlink(path.c_str());
  }
  // A part that cannot be created.
  RecordPartWriter bad("HybridStage2", "alt.bam.aa", dir.file("missing"), 0);
  try {
    // The constructor ran outside the try block, so the error has to come from this first spill.
    bad.add(random());
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    // Only the start of the path is matched, since the file name after the directory is not fixed.
    EXPECT_NE(std::string(e.what()).find("HybridStage2: Cannot not open file " + dir.file("missing")),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
