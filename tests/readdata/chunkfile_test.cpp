// Chunk files: chunk readers, merged chunk streams, chunk lists and the merge
// of many chunk files into one BAM, judged by samtools.

#include "support/test_pool.h"
#include "readdata/BamChunkImpl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>

#include "base/coop.h"
#include "base/exception.h"
#include "readstream_test_util.h"
#include "support/cram_output_set.h"

using namespace streamtest;
using testutil::TempDir;

namespace {

using Pool = testutil::Pool;

// The records and header of a BAM file, in file order.
struct Records {
  explicit Records(const std::string& path) : reader(path.c_str()) {
    if (reader.open("r") < 0 || reader.readHeader() < 0) throw std::runtime_error("cannot read " + path);
    bam1_t* b = nullptr;
    while (reader.bam_read1(b) > 0) list.push_back(bam1_clone(b));
    bam1_free(b);
  }
  ~Records() {
    for (bam1_t* b : list) bam1_free(b);
  }
  BAMImpl reader;
  std::vector<bam1_t*> list;
};

// Writes the chunks (each already in merge order) into one BAM file behind
// header; the offsets of the chunk boundaries, as a writer sees them.
std::vector<unsigned long> write_chunk_file(const std::string& path, bam_header_t* header,
                                            const std::vector<std::vector<bam1_t*>>& chunks) {
  BAMImpl w(path.c_str());
  if (w.open("w") < 0) throw std::runtime_error("open " + path);
  w.setHeader(header);
  if (w.writeHeader() < 0) throw std::runtime_error("header " + path);
  std::vector<unsigned long> offsets;
  for (const auto& c : chunks) {
    offsets.push_back(static_cast<unsigned long>(w.tell()));
    for (bam1_t* b : c)
      if (w.write(b) < 0) throw std::runtime_error("write " + path);
  }
  offsets.push_back(static_cast<unsigned long>(w.tell()));
  w.setHeader(nullptr);
  if (w.close() < 0) throw std::runtime_error("close " + path);
  return offsets;
}

template <class Less>
void sort_chunk(std::vector<bam1_t*>& c) {
  // Less(a, b) means a comes after b.
  std::stable_sort(c.begin(), c.end(), [](const bam1_t* a, const bam1_t* b) { return Less()(b, a); });
}

// Splits recs (shuffled with seed) into files x chunks, each chunk sorted
// by Less; chunk sizes per file from `layout` (0 makes an empty chunk).
template <class Less>
std::vector<MultiChunkFileInfo> make_chunk_files(const TempDir& dir, const std::string& stem, Records& recs,
                                                 const std::vector<std::vector<int>>& layout, unsigned seed) {
  std::vector<bam1_t*> pool = recs.list;
  std::shuffle(pool.begin(), pool.end(), std::mt19937(seed));
  size_t next = 0;
  std::vector<MultiChunkFileInfo> out;
  for (size_t f = 0; f < layout.size(); ++f) {
    std::vector<std::vector<bam1_t*>> chunks;
    for (int n : layout[f]) {
      std::vector<bam1_t*> c;
      for (int i = 0; i < n && next < pool.size(); ++i) c.push_back(pool[next++]);
      sort_chunk<Less>(c);
      chunks.push_back(c);
    }
    // The last chunk of the last file takes what is left.
    if (f + 1 == layout.size()) {
      while (next < pool.size()) chunks.back().push_back(pool[next++]);
      sort_chunk<Less>(chunks.back());
    }
    std::string path = dir.file(stem + std::to_string(f) + ".chunk.bam");
    out.emplace_back(path, write_chunk_file(path, recs.reader.header, chunks));
  }
  return out;
}

std::string sorted_source(const TempDir& dir, int n, int unplaced, unsigned seed) {
  auto data = coord_inputs(1, n, unplaced, seed);
  for (auto& r : data[0]) {
    // PG fields do not survive a merge; keep the comparison to what does.
    if (r.aux.rfind("PG:", 0) == 0) r.aux = r.aux.find('\t') == std::string::npos ? "" : r.aux.substr(r.aux.find('\t') + 1);
  }
  std::string src = dir.file("source.bam");
  sam_to_bam(sam_text(data[0], seed), src, "");
  return src;
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

}  // namespace

TEST(ChunkMerge, ChunkFilesMergeIntoOneSortedIndexedBam) {
  TempDir dir;
  std::string src = sorted_source(dir, 2500, 25, 41);
  Records recs(src);
  ASSERT_EQ(recs.list.size(), 2525u);
  // Three files with 1, 4 (one of them empty) and 3 chunks.
  auto chunks = make_chunk_files<BamCoordLess>(dir, "c", recs, {{600}, {300, 0, 500, 200}, {400, 250, 1}}, 3);
  ASSERT_EQ(chunks[1].second[1], chunks[1].second[2]);  // the empty chunk
  std::string want = testutil::run_output("samtools view --no-PG '" + src + "'");
  for (int threads : {1, 10}) {
    SCOPED_TRACE(threads);
    std::string out = dir.file("merged" + std::to_string(threads) + ".bam");
    int64_t n = merge_chunkfiles("", chunks, out, recs.reader.header, {}, "bam", threads, false);
    EXPECT_EQ(n, 2525);
    // Written with its index; samtools accepts the order and indexes it.
    EXPECT_TRUE(exists(out + ".bai"));
    EXPECT_EQ(testutil::run("samtools index '" + out + "' '" + out + ".check.bai'"), 0);
    EXPECT_EQ(testutil::run_output("samtools view --no-PG '" + out + "'"), want);
    // The header is the one given.
    std::string hdr = testutil::run_output("samtools view --no-PG -H '" + out + "'");
    EXPECT_NE(hdr.find("@SQ\tSN:c2\tLN:150000"), std::string::npos) << hdr;
    // The index we wrote answers region queries as samtools' own does.
    EXPECT_EQ(testutil::run_output("samtools view -c '" + out + "' c2:20000-60000"),
              testutil::run_output("samtools view -c -X '" + out + "' '" + out + ".check.bai' c2:20000-60000"));
  }
  // Nothing was removed.
  for (const auto& e : chunks) EXPECT_TRUE(exists(e.first));
}

// Every file the merge was given goes: chunk files, an entry with a single
// offset (skipped by the merge) and an entry named as a whole file.
TEST(ChunkMerge, RemoveDeletesEveryFileItWasGiven) {
  TempDir dir;
  std::string src = sorted_source(dir, 400, 0, 9);
  Records recs(src);
  auto chunks = make_chunk_files<BamCoordLess>(dir, "r", recs, {{100, 100}, {100}, {50}, {50}}, 5);
  chunks[2].second.resize(1);
  chunks[3].second = {chunks[3].second[0], kChunkToEnd};
  std::string out = dir.file("merged.bam");
  int64_t n = merge_chunkfiles("", chunks, out, recs.reader.header, {}, "BAM", 2, true);
  EXPECT_EQ(n, 100 + 100 + 100 + 50);
  for (const auto& e : chunks) EXPECT_FALSE(exists(e.first)) << e.first;
  EXPECT_EQ(testutil::run("samtools quickcheck '" + out + "'"), 0);
  EXPECT_TRUE(exists(out + ".bai"));
}

TEST(ChunkMerge, DebugSwitchKeepsFilesAndWritesTheList) {
  TempDir dir;
  std::string src = sorted_source(dir, 300, 3, 13);
  Records recs(src);
  auto chunks = make_chunk_files<BamCoordLess>(dir, "d", recs, {{100, 100}, {103}}, 2);
  std::string out = dir.file("merged.bam");
  setenv("debug_multichunk", "1", 1);
  int64_t n = merge_chunkfiles("", chunks, out, recs.reader.header, {{"async_pool_mem", "1048576"}}, "bam", 1, true);
  unsetenv("debug_multichunk");
  EXPECT_EQ(n, 303);
  for (const auto& e : chunks) EXPECT_TRUE(exists(e.first));
  std::vector<MultiChunkFileInfo> back;
  ASSERT_TRUE(readChunkList(back, (out + ".chunks.idx").c_str()));
  EXPECT_EQ(back, chunks);
}

TEST(ChunkMerge, FailuresSurface) {
  TempDir dir;
  std::string src = sorted_source(dir, 3000, 0, 21);
  Records recs(src);
  auto chunks = make_chunk_files<BamCoordLess>(dir, "f", recs, {{100}, {2900}}, 4);
  // An output that cannot be created.
  EXPECT_THROW(merge_chunkfiles("", chunks, dir.file("no/such/dir/out.bam"), recs.reader.header, {}, "bam", 2, false),
               Exception);
  // A missing chunk file.
  {
    auto broken = chunks;
    broken[0].first = dir.file("missing.bam");
    EXPECT_THROW(merge_chunkfiles("", broken, dir.file("out2.bam"), recs.reader.header, {}, "bam", 2, false),
                 Exception);
  }
  // Damaged chunk files: whether the first record cannot be read or the
  // read-ahead meets the damage later, the caller gets the reader's error.
  std::string data = testutil::read_file(chunks[1].first);
  auto damaged = chunks;
  damaged[1].second.back() = BAMHandle::FetchState::kNoBound;
  testutil::write_file(chunks[1].first, data.substr(0, 40));
  try {
    merge_chunkfiles("", damaged, dir.file("out3.bam"), recs.reader.header, {}, "bam", 2, false);
    ADD_FAILURE() << "damaged chunk file not reported";
  } catch (const Exception& e) {
    EXPECT_NE(strstr(e.what(), "f1.chunk.bam"), nullptr) << e.what();
  }
  // Cut short: the read-ahead that meets the damage hands it to the merge.
  testutil::write_file(chunks[1].first, data.substr(0, data.size() * 2 / 3));
  try {
    merge_chunkfiles("", damaged, dir.file("out.bam"), recs.reader.header, {}, "bam", 2, false);
    ADD_FAILURE() << "truncated chunk file not reported";
  } catch (const Exception& e) {
    EXPECT_NE(strstr(e.what(), "Failed to read "), nullptr) << e.what();
    EXPECT_NE(strstr(e.what(), "f1.chunk.bam"), nullptr) << e.what();
  }
}

TEST(ChunkReader, ChunkBoundsAndReopen) {
  TempDir dir;
  std::string src = sorted_source(dir, 300, 0, 17);
  Records recs(src);
  auto chunks = make_chunk_files<BamCoordLess>(dir, "b", recs, {{120, 0, 80, 100}}, 8);
  const auto& off = chunks[0].second;
  ASSERT_EQ(off.size(), 5u);
  auto count = [](BAMHandle* h) {
    bam1_t* b = nullptr;
    int n = 0;
    while (h->bam_read1(b) > 0) ++n;
    bam1_free(b);
    return n;
  };
  std::unique_ptr<BamChunkImpl> h(openChunkFile(chunks[0].first));
  EXPECT_EQ(h->chunk_end, ~uint64_t(0));
  EXPECT_EQ(count(h.get()), 300);  // never positioned: to the end of the file
  h->seekChunk(off[2], off[3]);
  EXPECT_EQ(count(h.get()), 80);
  h->seekChunk(off[1], off[2]);
  EXPECT_EQ(count(h.get()), 0);
  {
    std::unique_ptr<BamChunkImpl> r(h->reopen(off[3], off[4]));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header, h->header);
    EXPECT_EQ(count(r.get()), 100);
    h->seekChunk(off[0], off[1]);
    EXPECT_EQ(count(h.get()), 120);  // independent streams
  }
  EXPECT_THROW(openChunkFile(dir.file("missing.bam")), RuntimeError);
  testutil::write_file(dir.file("junk.bam"), "not a bam file at all");
  EXPECT_THROW(openChunkFile(dir.file("junk.bam")), RuntimeError);
}

TEST(ChunkReader, MultiChunkStreamMergesByTag) {
  TempDir dir;
  std::mt19937 rng(23);
  static const char* values[] = {"AAC", "AC", "CG", "CGT", "T"};
  std::vector<SamRec> recs;
  for (int i = 0; i < 600; ++i) {
    char name[32];
    snprintf(name, sizeof name, "m%06d", static_cast<int>(rng() % 1000000));
    SamRec r;
    r.name = std::string(name) + "_" + std::to_string(i);
    r.contig = "c1";
    r.pos = 1 + static_cast<int>(rng() % 5000);
    r.aux = std::string("XT:Z:") + values[rng() % 5];
    recs.push_back(r);
  }
  std::string src = dir.file("tags.bam");
  sam_to_bam(sam_text(recs, 23), src, "");  // coordinate header, as chunk files have
  std::string bytag = dir.file("bytag.bam");
  sam_to_bam(sam_text(recs, 23), bytag, "-n -t XT");
  std::vector<std::string> want = file_keys(bytag);

  BamTagLess::setTag("XT");
  Records all(src);
  auto chunks = make_chunk_files<BamTagLess>(dir, "t", all, {{150, 200, 100, 150}}, 6);
  Pool pool(2);
  MultiChunkStream<BamTagLess> s(chunks[0], &pool.pool);
  EXPECT_EQ(s.handles.size(), 4u);
  EXPECT_EQ(s.header(), s.handles[0]->header);
  EXPECT_EQ(s.readHeader(), 0);
  std::vector<int> sources;
  EXPECT_EQ(stream_keys(s, nullptr, &sources), want);
  EXPECT_TRUE(std::all_of(sources.begin(), sources.end(), [](int v) { return v == 0; }));

  // Two offsets: one handle and no reopen.
  MultiChunkFileInfo one(chunks[0].first, {chunks[0].second[1], chunks[0].second[2]});
  MultiChunkStream<BamTagLess> s1(one, &pool.pool);
  EXPECT_EQ(s1.handles.size(), 1u);
  EXPECT_EQ(stream_keys(s1).size(), 200u);
}

TEST(ChunkList, WriteReadAndWholeFiles) {
  TempDir dir;
  std::string src = sorted_source(dir, 10, 0, 3);
  std::vector<MultiChunkFileInfo> chunks = {{"/tmp/a.bam", {1, 2, 3}}, {"/tmp/b.bam", {5, 9}}, {"/tmp/a.bam", {70, 80}}};
  std::string list = dir.file("x.chunks.idx");
  ASSERT_TRUE(writeChunkList(chunks, list));
  EXPECT_EQ(testutil::read_file(list),
            "/tmp/a.bam[0] 1 2\n/tmp/a.bam[1] 2 3\n/tmp/b.bam[0] 5 9\n/tmp/a.bam[0] 70 80\n");
  std::vector<MultiChunkFileInfo> back = {{"stale", {1, 2}}};
  ASSERT_TRUE(readChunkList(back, list.c_str()));
  EXPECT_EQ(back, chunks);

  // A whole-file line, a line of two fields (skipped) and blank lines.
  BAMImpl h(src.c_str());
  ASSERT_EQ(h.open("r"), 0);
  ASSERT_EQ(h.readHeader(), 0);
  unsigned long after_header = static_cast<unsigned long>(h.tell());
  testutil::write_file(list, "/tmp/c.bam[0] 10 20\n/tmp/c.bam[1] 20 30\n\n/tmp/d.bam 4\n" + src +
                                 "\n  \n/tmp/e.bam[0]\t1\t2");
  ASSERT_TRUE(readChunkList(back, list.c_str()));
  std::vector<MultiChunkFileInfo> want = {
      {"/tmp/c.bam", {10, 20, 30}}, {src, {after_header, kChunkToEnd}}, {"/tmp/e.bam", {1, 2}}};
  EXPECT_EQ(back, want);
  EXPECT_EQ(kChunkToEnd, 9223372036854775807UL);

  // Failures are reported and leave no half list.
  EXPECT_FALSE(readChunkList(back, dir.file("missing.idx").c_str()));
  testutil::write_file(list, "/tmp/f.bam[0] 1 2\n/" + std::string(1100, 'p') + "[0] 1 2\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(readChunkList(back, list.c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("path longer than 1023 characters at line 2"), std::string::npos) << err;
  EXPECT_TRUE(back.empty());
  testutil::write_file(list, dir.file("not-there.bam") + "\n");
  EXPECT_FALSE(readChunkList(back, list.c_str()));
  EXPECT_FALSE(writeChunkList(chunks, dir.file("no/such/dir/list")));
}

// Chunk files merged into CRAM (here without a reference): the same bytes
// whether the block stream pipelines (10 workers) or not (9), and the
// records of the source.
TEST(ChunkMerge, ChunkFilesMergeIntoCram) {
  TempDir dir;
  std::string src = sorted_source(dir, 1500, 20, 43);
  Records recs(src);
  auto chunks = make_chunk_files<BamCoordLess>(dir, "c", recs, {{500}, {300, 0, 400}, {200, 1}}, 5);
  // samtools' own reference-free CRAM of the source: RG comes last there.
  std::string want = testutil::run_output("samtools view --no-PG -C --output-fmt-option no_ref=1 '" + src +
                                          "' | REF_PATH=/nonexistent samtools view --no-PG -");
  ASSERT_GT(want.size(), 10000u);
  std::string first;
  for (int threads : {9, 10}) {
    SCOPED_TRACE(threads);
    std::string out = dir.file("m" + std::to_string(threads) + "/merged.cram");
    ASSERT_EQ(testutil::run("mkdir -p '" + dir.file("m" + std::to_string(threads)) + "'"), 0);
    int64_t n = merge_chunkfiles("", chunks, out, recs.reader.header, {{"no_ref", "1"}}, "cram", threads, false);
    EXPECT_EQ(n, 1520);
    EXPECT_EQ(testutil::run("samtools quickcheck -v '" + out + "'"), 0);
    EXPECT_TRUE(exists(out + ".crai"));
    EXPECT_TRUE(testutil::run_output("REF_PATH=/nonexistent samtools view --no-PG '" + out + "'") == want);
    std::string bytes = testutil::read_file(out);
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first);
  }
}

// More than 15 chunks merged into CRAM against a reference preload the
// reference on the merge's own pool: the merge finishes at one worker and at
// four (a hang fails through the watchdog), with the same bytes, and the
// records read back as samtools' own CRAM of the source.
TEST(ChunkMerge, CramMergeOfManyChunksPreloadsTheReferenceOnItsPool) {
  TempDir dir;
  const std::string ref = dir.file("ref.fa");
  {
    std::mt19937 rng(11);
    std::string text;
    for (auto [name, n] : {std::pair<const char*, int>{"c1", 200000}, {"c2", 150000}}) {
      text += std::string(">") + name + "\n";
      for (int i = 0; i < n; ++i) {
        text += "ACGT"[rng() % 4];
        if (i % 60 == 59 || i + 1 == n) text += '\n';
      }
    }
    testutil::write_file(ref, text);
    ASSERT_EQ(testutil::run("samtools faidx '" + ref + "'"), 0);
  }
  // Several containers, so that encoding runs on the pool's workers.
  // Its @SQ lines carry M5 (so no checksum is computed at open): the first
  // request for bases comes from an encoding task on a worker.
  const std::string plain = sorted_source(dir, 30000, 10, 17), src = dir.file("m5.bam");
  ASSERT_EQ(testutil::run("(samtools view -H '" + plain + "' | grep -v '^@SQ'; samtools dict -H '" + ref +
                          "' | cut -f 1-4) > '" + dir.file("m5.sam") + "' && samtools reheader '" + dir.file("m5.sam") +
                          "' '" + plain + "' > '" + src + "'"),
            0);
  Records recs(src);
  const auto chunks = make_chunk_files<BamCoordLess>(
      dir, "m", recs, {{2000, 2000, 2000, 2000, 2000}, {2000, 2000, 2000, 2000}, {2000, 2000, 2000, 2000}, {500, 500, 500, 0}},
      9);
  const std::string want = testutil::run_output("samtools view --no-PG -C -T '" + ref + "' '" + src +
                                                "' | samtools view --no-PG -T '" + ref + "' -");
  ASSERT_GT(want.size(), 10000u);
  std::string first;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const std::string out = dir.file("out" + std::to_string(threads) + ".cram");
    auto merged = std::async(std::launch::async, [&] {
      return merge_chunkfiles(ref, chunks, out, recs.reader.header, {}, "cram", threads, false);
    });
    if (merged.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      printf("the merge at %d threads did not finish within 120 s\n", threads);
      fflush(stdout);
      std::_Exit(1);
    }
    EXPECT_EQ(merged.get(), 30010);
    EXPECT_EQ(testutil::run_output("samtools view --no-PG -T '" + ref + "' '" + out + "'"), want);
    const std::string bytes = testutil::read_file(out);
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first);
  }
}

// A record placed past its contig's end, merged into CRAM on the pool: it
// is written with every other record, without a word.
TEST(ChunkMerge, RecordBeyondItsContigIsKept) {
  TempDir dir;
  const std::string set = testutil::cram_output_set_dir();
  const std::string in = set + "/beyond.bam";
  std::string name = testutil::read_file(set + "/beyond.txt");
  name = name.substr(0, name.find('\n'));
  ASSERT_FALSE(name.empty());
  Records recs(in);
  BAMImpl h(in.c_str());
  ASSERT_EQ(h.open("r"), 0);
  ASSERT_EQ(h.readHeader(), 0);
  const std::vector<MultiChunkFileInfo> chunks = {{in, {static_cast<unsigned long>(h.tell()), kChunkToEnd}}};
  const std::string out = dir.file("merged.cram");
  testing::internal::CaptureStderr();
  merge_chunkfiles(set + "/ref.fa", chunks, out, recs.reader.header, {}, "cram", 3, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("is beyond contig"), std::string::npos) << err;
  const std::string env = testutil::cram_samtools_env();
  std::string want;
  bool seen = false;
  for (const bam1_t* b : recs.list) {
    want += std::string(bam1_qname(b)) + "\n";
    seen |= name == bam1_qname(b);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(testutil::run_output(env + "samtools view -T '" + set + "/ref.fa' '" + out + "' | cut -f 1"), want);
}
