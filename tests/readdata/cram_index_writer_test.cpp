// The index builder of CRAM output: which files the environment value and
// the index name choose, the .crai lines, the .bai over virtual offsets
// (the same file crai_to_bai makes of the .crai), slice ordinals, the BAI
// dropped for positions it cannot hold, and the merge refusal.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/BamIndex.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cramwriter.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

std::string zcat(const std::string& path) { return testutil::run_output("zcat " + path); }

CraiEntry entry(int32_t ref, int64_t start, int64_t span, int64_t container, int64_t slice, int64_t size) {
  return CraiEntry{ref, start, span, container, slice, size};
}

}  // namespace

TEST(CramIndexWriter, OutputFormatValues) {
  struct Case {
    const char* value;
    bool crai, bai;
  };
  for (Case c : {Case{nullptr, true, true}, Case{"BOTH", true, true}, Case{"both", true, true},
                 Case{"crai", true, false}, Case{"Bai", false, true}, Case{"none", false, false}}) {
    CramIndexFormat f = cram_index_output_format(c.value);
    EXPECT_EQ(f.crai, c.crai) << (c.value ? c.value : "null");
    EXPECT_EQ(f.bai, c.bai) << (c.value ? c.value : "null");
  }
  try {
    cram_index_output_format("csi");
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Error: Unknown env CRAM_INDEX_OUTPUT_FORMAT val csi\n");
  }
}

TEST(CramIndexWriter, IndexNames) {
  TempDir dir;
  const std::string cram = dir.file("o.cram");
  {
    CramIndexHelper h(cram, 1, (cram + ".bai").c_str());
    EXPECT_EQ(h.baiPath, cram + ".bai");
    EXPECT_EQ(h.craiPath, "");
    h.finish();
  }
  {
    CramIndexHelper h(cram, 1, dir.file("x.crai").c_str());
    EXPECT_EQ(h.craiPath, dir.file("x.crai"));
    EXPECT_EQ(h.baiPath, "");
    h.finish();
  }
  EXPECT_EQ(zcat(dir.file("x.crai")), "");
  {
    CramIndexHelper h(cram, 1, "");
    EXPECT_EQ(h.craiPath + h.baiPath, "");
    h.finish();
  }
  try {
    CramIndexHelper h(cram, 1, dir.file("x.csi").c_str());
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Invalid cram index file name " + dir.file("x.csi") + "\n");
  }
  try {
    CramIndexHelper h(cram, 1, (dir.path() + "/missing/o.crai").c_str());
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).find("Error: Failed to open file " + dir.path() + "/missing/o.crai, "), 0u) << e.what();
  }
  if (std::getenv("CRAM_INDEX_OUTPUT_FORMAT")) GTEST_SKIP() << "the environment chooses the files";
  CramIndexHelper h(cram, 1, nullptr);
  EXPECT_EQ(h.craiPath, cram + ".crai");
  EXPECT_EQ(h.baiPath, cram + ".bai");
  h.finish();
  EXPECT_TRUE(testutil::file_exists(cram + ".crai"));
  EXPECT_TRUE(testutil::file_exists(cram + ".bai"));
}

TEST(CramIndexWriter, CraiLinesAndBaiOrdinals) {
  TempDir dir;
  const std::string cram = dir.file("o.cram");
  std::string expect;
  {
    CramIndexHelper crai(cram, 3, (cram + ".crai").c_str());
    CramIndexHelper bai(cram, 3, (cram + ".bai").c_str());
    std::vector<CraiEntry> es = {
        entry(0, 999, 50, 100, 100, 400),  // ordinal 0
        entry(0, 1500, 20, 100, 100, 400), // a second reference line of the same slice: still 0
        entry(1, 10, 30, 100, 250, 300),   // ordinal 1
        entry(1, 5000, 30, 700, 120, 300), // next container: 0
    };
    // Enough entries to flush more than once.
    for (int i = 0; i < 2500; ++i) es.push_back(entry(2, 100 + 10 * i, 60, 1000 + 500 * (i / 3), 90 + 200 * (i % 3), 150));
    es.push_back(entry(-1, -1, 0, 2000000, 80, 99));
    for (const CraiEntry& e : es) {
      crai.addEntry(e);
      bai.addEntry(e);
      expect += std::to_string(e.ref_id) + "\t" + std::to_string(e.start + 1) + "\t" + std::to_string(e.span) + "\t" +
                std::to_string(e.container_offset) + "\t" + std::to_string(e.slice_offset) + "\t" +
                std::to_string(e.slice_size) + "\n";
    }
    EXPECT_LT(crai.entries.size(), 1024u);
    crai.finish();
    bai.finish();
  }
  const std::string lines = zcat(cram + ".crai");
  EXPECT_EQ(lines, expect);
  EXPECT_EQ(lines.substr(0, 7), "0\t1000\t");
  // The same index crai_to_bai makes of the .crai.
  crai_to_bai((cram + ".crai").c_str(), dir.file("ref.bai").c_str(), 3);
  EXPECT_EQ(testutil::read_file(cram + ".bai"), testutil::read_file(dir.file("ref.bai")));
  BamIndex idx(cram.c_str(), "0");
  ASSERT_EQ(idx.load(cram.c_str()), 0);
  std::vector<BamChunk> chunks;
  idx.query(1, 0, 100, &chunks);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].beg, (uint64_t{100} << 16) + 1);
  chunks.clear();
  idx.query(1, 5000, 5010, &chunks);
  bool covered = false;
  for (const BamChunk& c : chunks) covered |= c.beg <= (uint64_t{700} << 16) && (uint64_t{700} << 16) < c.end;
  EXPECT_TRUE(covered);
  chunks.clear();
  idx.query(0, 990, 1000, &chunks);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].beg, uint64_t{100} << 16);
}

// Our writer's slices of several references can bring a reference back
// after another: both indexes take it, and the .bai finds the late slice.
TEST(CramIndexWriter, ReferenceComingBack) {
  TempDir dir;
  const std::string cram = dir.file("o.cram");
  {
    CramIndexHelper crai(cram, 2, (cram + ".crai").c_str());
    CramIndexHelper bai(cram, 2, (cram + ".bai").c_str());
    for (CramIndexHelper* x : {&crai, &bai}) {
      x->addEntry(entry(0, 10, 90, 100, 50, 400));
      x->addEntry(entry(1, 10, 90, 100, 450, 300));
      x->addEntry(entry(0, 50000, 90, 100, 450, 300));
      x->addEntry(entry(0, 70000, 90, 900, 50, 300));
      x->finish();
    }
  }
  crai_to_bai((cram + ".crai").c_str(), dir.file("ref.bai").c_str(), 2);
  EXPECT_EQ(testutil::read_file(cram + ".bai"), testutil::read_file(dir.file("ref.bai")));
  BamIndex idx(cram.c_str(), "0");
  ASSERT_EQ(idx.load(cram.c_str()), 0);
  std::vector<BamChunk> chunks;
  idx.query(0, 49990, 50010, &chunks);
  bool late = false;
  for (const BamChunk& c : chunks) late |= c.beg <= (uint64_t{100} << 16) + 1 && (uint64_t{100} << 16) + 1 < c.end;
  EXPECT_TRUE(late);
}

TEST(CramIndexWriter, PositionsBeyondTheBaiDropIt) {
  TempDir dir;
  const std::string cram = dir.file("o.cram");
  testing::internal::CaptureStderr();
  {
    CramIndexHelper crai(cram, 1, (cram + ".crai").c_str());
    CramIndexHelper bai(cram, 1, (cram + ".bai").c_str());
    for (CramIndexHelper* h : {&crai, &bai}) {
      h->addEntry(entry(0, 10, 20, 100, 50, 10));
      h->addEntry(entry(0, int64_t{1} << 29, 20, 200, 50, 10));
      h->addEntry(entry(0, (int64_t{1} << 29) + 100, 20, 300, 50, 10));
      h->finish();
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string msg = "Read alignments are out of range for bam index. Skip generating " + cram + ".bai\n";
  EXPECT_NE(err.find(msg), std::string::npos) << err;
  EXPECT_EQ(err.find(msg), err.rfind(msg)) << err;  // once
  EXPECT_FALSE(testutil::file_exists(cram + ".bai"));
  EXPECT_EQ(zcat(cram + ".crai"),
            "0\t11\t20\t100\t50\t10\n0\t536870913\t20\t200\t50\t10\n0\t536871013\t20\t300\t50\t10\n");
}

TEST(CramIndexWriter, MergeIsRefused) {
  TempDir dir;
  CramIndexHelper h(dir.file("o.cram"), 1, "");
  CramIndexHelper other(dir.file("p.cram"), 1, "");
  try {
    h.merge(other, 0, 0, 0);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "CramIndexHelper::merge_one not implemented");
  }
  try {
    h.mergeAll(other, 0);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "CramIndexHelper::merge not implemented");
  }
}
