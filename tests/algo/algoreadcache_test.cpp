// The algorithm read cache over a small BAM: outcomes remembered per read,
// transformed copies owned and freed, advance keeping reads that reach on.

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "algo/algo/AlgoReadCache.h"

#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/read.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Copies made by the transform below that are still alive.
int liveCopies = 0;
// Calls of the dropping filter's apply.
int dropCalls = 0;

// The destructor is virtual, so a copy deleted through a Read pointer is counted too.
struct CopiedRead : Read {
  explicit CopiedRead(const Read& r) : Read(r) { ++liveCopies; }
  ~CopiedRead() override { --liveCopies; }
};

// Drops reads whose name ends in an odd digit.
struct DropOdd : ReadFilter {
  using ReadFilter::ReadFilter;
  // Null drops the read, the same pointer keeps it, and a new pointer replaces it. x12 ends in 2
  // and so is kept.
  Read* apply(Read* r) override {
    ++dropCalls;
    std::string n = r->name;
    return (n.back() - '0') % 2 ? nullptr : r;
  }
  ReadFilter* clone(FAHandle*) const override { return new DropOdd(*this); }
};

// Replaces every read by a copy.
struct CopyAll : ReadFilter {
  using ReadFilter::ReadFilter;
  // The copy is a new object that the caller must free; the original still belongs to the cache it
  // came from.
  Read* apply(Read* r) override { return new CopiedRead(*r); }
  ReadFilter* clone(FAHandle*) const override { return new CopyAll(*this); }
};

// Drops copies made by CopyAll whose name ends in 0.
struct DropCopiedZero : ReadFilter {
  using ReadFilter::ReadFilter;
  // The cast fails for source reads, so this drops nothing unless CopyAll ran before it. On null
  // the caller has to free the rejected copy itself.
  Read* apply(Read* r) override {
    std::string n = r->name;
    return dynamic_cast<CopiedRead*>(r) && n.back() == '0' ? nullptr : r;
  }
  ReadFilter* clone(FAHandle*) const override { return new DropCopiedZero(*this); }
};

std::set<std::string> createdNames;

template <class F>
struct Builder : ReadFilterBuilder {
  // Stores the pointer, not the text, so the name must outlive the builder, as the literals below
  // do.
  explicit Builder(const char* name) : name(name) { registerReadFilterBuilder(name, this); }
  ~Builder() override { unregisterReadFilterBuilder(name, this); }
  ReadFilter* create(const char* instance, const char* options) override {
    // Plays a filter that cannot be made, and returns before the instance name is recorded.
    if (options && std::string(options) == "bad") return nullptr;
    createdNames.insert(instance);
    return new F(instance);
  }
  void help(const char*) override {}
  bool isPublic() const override { return false; }
  const char* name;
};

Builder<DropOdd> dropOddBuilder("TestDropOdd");
Builder<CopyAll> copyAllBuilder("TestCopyAll");
Builder<DropCopiedZero> dropZeroBuilder("TestDropCopiedZero");

// Reads r0..r9 at 1-based positions 101, 201, ... each 50 bases long, and
// x12 spanning 100..1400.
class AlgoReadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:5000\n@RG\tID:g1\tSM:s1\n";
    std::string seq(50, 'A'), qual(50, 'I');
    for (int i = 0; i < 10; ++i) {
      // x12 goes in before r1 to keep the file sorted by position, which samtools index needs. Its
      // CIGAR covers 50 + 1250 + 50 = 1350 reference bases, 0-based 149 to 1499, while the
      // sequence holds just the 100 matched bases.
      if (i == 1)
        sam += "x12\t0\tc1\t150\t60\t50M1250N50M\t*\t0\t0\t" + seq + seq + "\t" + qual + qual + "\tRG:Z:g1\n";
      sam += "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(101 + 100 * i) + "\t60\t50M\t*\t0\t0\t" + seq +
             "\t" + qual + "\tRG:Z:g1\n";
    }
    testutil::write_file(dir.file("in.sam"), sam);
    ASSERT_EQ(testutil::run("samtools view -b -o '" + dir.file("in.bam") + "' '" + dir.file("in.sam") +
                            "' && samtools index '" + dir.file("in.bam") + "'"),
              0);
    input = openReadFile(dir.file("in.bam").c_str(), nullptr, true);
    inputs.push_back(input);
    cache.reset(new ReadCache(inputs));
    runCtx.reads = cache.get();
    worker.reset(cache->clone(nullptr));
    workerCtx.reads = worker.get();
    worker->setContig("c1");
    // Spans the whole contig, so a test can fetch any window of the 11 reads through the worker.
    worker->advance(0, 5000);
    // The counters are globals that outlive a test, so they start again from zero here.
    liveCopies = 0;
    dropCalls = 0;
  }
  // Goes from user to used: worker is a clone of cache, and cache was built on input. If SetUp
  // stopped early, the pointers are still null and this does no harm.
  void TearDown() override {
    worker.reset();
    cache.reset();
    delete input;
  }
  static std::vector<std::string> names(const std::list<Read*>& reads) {
    std::vector<std::string> v;
    for (Read* r : reads) v.push_back(r->name);
    return v;
  }

  TempDir dir;
  BAMHandle* input = nullptr;
  std::vector<BAMHandle*> inputs;
  std::unique_ptr<ReadCache> cache;
  std::unique_ptr<ReadCache> worker;
  AlgoContext runCtx, workerCtx;
  std::string algoName = "Probe";
};

TEST_F(AlgoReadCacheTest, AddNamesFiltersAndRefusesUnknownOrBadOnes) {
  AlgoReadCache master(&algoName, &runCtx, 0);
  EXPECT_TRUE(master.add("TestDropOdd", nullptr));
  EXPECT_TRUE(createdNames.count("Probe:TestDropOdd"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(master.add("NoSuchFilter", nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown ReadFilter NoSuchFilter\n");
  // This filter is known but its builder returns null. add reports false and, as with the unknown
  // name, leaves the filter list unchanged.
  EXPECT_FALSE(master.add("TestCopyAll", "bad"));
  EXPECT_EQ(master.getFilters().size(), 1u);
  std::unique_ptr<AlgoReadCache> clone(master.clone(workerCtx));
  EXPECT_TRUE(clone->is_clone);
  EXPECT_EQ(clone->getFilters().size(), 1u);
  // The clone holds filter objects of its own, made by ReadFilter::clone, under the same instance
  // names.
  EXPECT_NE(clone->getFilters()[0], master.getFilters()[0]);
  EXPECT_EQ(clone->getFilters()[0]->name, "Probe:TestDropOdd");
}

// The master and its clones keep their roles in every build.
TEST_F(AlgoReadCacheTest, RolesAreChecked) {
  AlgoReadCache master(&algoName, &runCtx, 0);
  std::unique_ptr<AlgoReadCache> clone(master.clone(workerCtx));
  std::list<Read*> reads;
  const std::vector<std::pair<std::function<void()>, std::string>> misuses = {
      {[&] { clone->add("TestDropOdd", nullptr); }, "AlgoReadCache::add called on a clone"},
      {[&] { delete clone->clone(workerCtx); }, "AlgoReadCache::clone called on a clone"},
      {[&] { master.fetch(100, 300, reads); }, "AlgoReadCache::fetch called on the master"},
      {[&] { master.advance(100); }, "AlgoReadCache::advance called on the master"},
  };
  for (const auto& [call, text] : misuses) {
    try {
      call();
      ADD_FAILURE() << text << ": accepted";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "Error: " + text + "\n");
    }
  }
  // The master's fetch has to throw before it adds anything to the list.
  EXPECT_TRUE(reads.empty());
}

TEST_F(AlgoReadCacheTest, WithoutFiltersTheCacheReadsPassThrough) {
  AlgoReadCache master(&algoName, &runCtx, 0);
  std::unique_ptr<AlgoReadCache> rc(master.clone(workerCtx));
  std::list<Read*> reads;
  EXPECT_EQ(rc->fetch(4000, 4500, reads), 0);
  EXPECT_TRUE(reads.empty());
  // Windows are 0-based and half-open: r0 covers 100 to 150, r1 200 to 250, and r2 starts at 300,
  // just outside.
  EXPECT_EQ(rc->fetch(100, 300, reads), 3);
  EXPECT_EQ(names(reads), (std::vector<std::string>{"r0", "x12", "r1"}));
  EXPECT_EQ(rc->outcomeCount(), 0u);
}

TEST_F(AlgoReadCacheTest, DroppedReadsStayDroppedWithoutRunningTheFiltersAgain) {
  AlgoReadCache master(&algoName, &runCtx, 0);
  ASSERT_TRUE(master.add("TestDropOdd", nullptr));
  std::unique_ptr<AlgoReadCache> rc(master.clone(workerCtx));
  std::list<Read*> reads;
  EXPECT_EQ(rc->fetch(100, 400, reads), 3);
  EXPECT_EQ(names(reads), (std::vector<std::string>{"r0", "x12", "r2"}));
  EXPECT_EQ(dropCalls, 4);
  reads.clear();
  // The window meets x12, r1, r2, r3 and r4. The first three have remembered outcomes, r1 as
  // dropped.
  EXPECT_EQ(rc->fetch(200, 550, reads), 3);
  EXPECT_EQ(names(reads), (std::vector<std::string>{"x12", "r2", "r4"}));
  EXPECT_EQ(dropCalls, 6);  // only r3 and r4 were new
}

// Windows asked out of order: every read runs through the filters once, and
// advance forgets only the outcomes that end by its locus.
TEST_F(AlgoReadCacheTest, WindowsInAnyOrderRunEachReadOnce) {
  AlgoReadCache master(&algoName, &runCtx, 0);
  ASSERT_TRUE(master.add("TestDropOdd", nullptr));
  std::unique_ptr<AlgoReadCache> rc(master.clone(workerCtx));
  using Names = std::vector<std::string>;
  std::list<Read*> reads;
  rc->fetch(600, 800, reads);
  EXPECT_EQ(names(reads), (Names{"x12", "r6"}));
  // r5, r6 and x12 overlap the window; r5 is dropped, so three calls give two reads.
  EXPECT_EQ(dropCalls, 3);
  reads.clear();
  rc->fetch(100, 400, reads);
  EXPECT_EQ(names(reads), (Names{"r0", "x12", "r2"}));
  // x12 is already known, so r0, r1 and r2 bring the count from 3 to 6.
  EXPECT_EQ(dropCalls, 6);
  reads.clear();
  rc->fetch(0, 5000, reads);
  EXPECT_EQ(names(reads), (Names{"r0", "x12", "r2", "r4", "r6", "r8"}));
  // r3, r4, r7, r8 and r9 are new: 6 + 5 = 11. Dropped reads are remembered too, so there are 11
  // outcomes although six reads come back.
  EXPECT_EQ(dropCalls, 11);
  EXPECT_EQ(rc->outcomeCount(), 11u);
  rc->advance(700);  // r0..r5 end by 700
  // r5 ends at 650, so 11 - 6 leaves x12 and r6 to r9.
  EXPECT_EQ(rc->outcomeCount(), 5u);
  reads.clear();
  rc->fetch(700, 5000, reads);
  EXPECT_EQ(names(reads), (Names{"x12", "r6", "r8"}));
  EXPECT_EQ(dropCalls, 11);
  reads.clear();
  rc->fetch(100, 200, reads);  // r0 forgotten: filtered again
  EXPECT_EQ(names(reads), (Names{"r0", "x12"}));
  EXPECT_EQ(dropCalls, 12);
}

TEST_F(AlgoReadCacheTest, TransformedCopiesAreSharedOwnedAndFreed) {
  AlgoReadCache master(&algoName, &runCtx, 0);
  ASSERT_TRUE(master.add("TestCopyAll", nullptr));
  // Filters run in the order they were added. The other way round, this one would see source reads
  // and let r0 through.
  ASSERT_TRUE(master.add("TestDropCopiedZero", nullptr));
  std::unique_ptr<AlgoReadCache> rc(master.clone(workerCtx));
  std::list<Read*> first, second;
  EXPECT_EQ(rc->fetch(100, 300, first), 2);  // r0's copy dropped at once
  EXPECT_EQ(names(first), (std::vector<std::string>{"x12", "r1"}));
  // Three copies were made, and the rejected one of r0 has already been freed.
  EXPECT_EQ(liveCopies, 2);
  EXPECT_NE(dynamic_cast<CopiedRead*>(first.front()), nullptr);
  EXPECT_EQ(rc->fetch(200, 300, second), 2);
  EXPECT_EQ(second.front(), first.front());  // the same copy of x12
  EXPECT_EQ(liveCopies, 2);

  // r0 (dropped) and r1 end by 300; x12 reaches on to 1400.
  rc->advance(300);
  EXPECT_EQ(rc->outcomeCount(), 1u);
  EXPECT_EQ(liveCopies, 1);
  // The largest 32-bit position lies past the end of x12, so nothing stays remembered. The
  // pointers in first and second are dangling from here on.
  rc->advance(0xFFFFFFFFu);
  EXPECT_EQ(rc->outcomeCount(), 0u);
  EXPECT_EQ(liveCopies, 0);

  std::list<Read*> third;
  EXPECT_EQ(rc->fetch(600, 800, third), 3);
  EXPECT_EQ(liveCopies, 3);
  // Destroying the clone must free the copies it still remembers, so third may not be read
  // afterwards.
  rc.reset();
  EXPECT_EQ(liveCopies, 0);
}

TEST_F(AlgoReadCacheTest, DestroyingACloneLeavesKeptSourceReadsAlone) {
  AlgoReadCache master(&algoName, &runCtx, 0);
  ASSERT_TRUE(master.add("TestDropOdd", nullptr));
  std::unique_ptr<AlgoReadCache> rc(master.clone(workerCtx));
  std::list<Read*> reads;
  // DropOdd hands back the source reads themselves, so the kept outcomes point at reads the worker
  // owns. Freeing them with the clone would leave the worker with dead pointers.
  ASSERT_EQ(rc->fetch(100, 300, reads), 2);
  rc.reset();
  // The cache's reads are still valid (ASan would object otherwise).
  std::list<Read*> again;
  EXPECT_EQ(worker->fetch(100, 300, 0, again), 3);
  EXPECT_EQ(std::string(again.front()->name), "r0");
}

}  // namespace
