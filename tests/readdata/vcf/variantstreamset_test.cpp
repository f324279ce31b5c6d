// VariantStreamSet: the widened window, writing each record once in the step
// where it starts, and the same output at 1 and 8 threads.
#include "readdata/vcf/variantstreamset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "readdata/vcf/Tabix.h"
#include "readdata/vcf/index_test_util.h"
#include "readdata/vcf/variantgetter.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"
#include "support/test_util.h"

using testutil::TempDir;
using namespace idxtest;

namespace {

// The index is filled while the text is written and has to be saved before a cache opens the path.
// EXPECT is used because a gtest ASSERT only compiles in a function returning void.
std::string indexed_input(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.file(name);
  Tabix idx{GenomeIndex::Param()};
  write_indexed(path, text, &idx);
  EXPECT_TRUE(idx.save(path.c_str()));
  return path;
}

TEST(VariantStreamSet, MarginsAndWindows) {
  TempDir dir;
  std::string body;
  // POS is 1-based while starts in the cache are 0-based, so POS 1001 starts at 1000. The
  // positions lie on or near the edges of the step [1000, 2000) and of the window [900, 2100) that
  // a margin of 100 makes of it.
  for (int p : {100, 901, 951, 1001, 1500, 2000, 2001, 2100, 2101, 5000})
    body += "c1\t" + std::to_string(p) + "\t.\tA\tC\t50\tPASS\t.\n";
  std::string in = indexed_input(dir, "in.vcf.gz",
                                 "##fileformat=VCFv4.2\n##contig=<ID=c1,length=10000>\n"
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + body);
  VCFCache cache(in.c_str(), GenomeIndex::Param());
  VCFHeader h;
  cache.readHeader(h);
  VCFWriter w("Test");
  std::string out = dir.file("out.vcf");
  w.open(out.c_str());
  w.writeHeader(h);
  w.beginContig("c1");
  VariantStreamSet s;
  s.entries.push_back({&h, &cache, nullptr, &w, 0});
  cache.setContig("c1");

  // Before the first step nothing is written.
  VariantContext vc;
  // This variant would print as c1 1001, like a record written later, so if this early write
  // reached the file the final list would hold that entry twice.
  vc.chrom = "c1";
  vc.pos = 1000;
  vc.end = 1001;
  vc.ref = Allele("A", 1);
  EXPECT_TRUE(s.write(0, vc));

  s.margin = 100;
  s.advance(1000, 2000);
  EXPECT_EQ(cache.windowBegin, 900u);
  std::vector<const VCFCache::Event*> events{nullptr};
  ASSERT_TRUE(s.fetch(0, events));
  // The seven starts are 900, 950, 1000, 1499, 1999, 2000 and 2099; 2100 is at the open end and
  // stays out. The null put in before keeps slot 0, so the loop below begins at 1.
  ASSERT_EQ(events.size(), 1u + 7);  // appended after what was there: 900 .. 2099
  EXPECT_EQ(events[1]->start, 900);
  EXPECT_EQ(events.back()->start, 2099);
  for (size_t i = 1; i < events.size(); ++i) {
    VariantGetter g(events[i], &h, &vc);
    // write also returns true for a record outside the step, so true doesn't mean that a line was
    // written; only the file read at the end shows that.
    EXPECT_TRUE(s.write(0, vc));
  }
  std::vector<const VCFCache::Event*> none;
  EXPECT_FALSE(s.fetch(0, none, true));  // no second cache
  EXPECT_TRUE(none.empty());

  // 50 less the margin of 100 would wrap round in unsigned arithmetic, so the start has to stop at
  // 0.
  s.advance(50, 1000);  // the widened window starts at 0
  EXPECT_EQ(cache.windowBegin, 0u);
  VCFWriter::Result r;
  w.endContig(&r);
  w.close();
  std::vector<std::string> written;
  for (const auto& l : split_lines(testutil::read_file(out)))
    if (l[0] != '#') written.push_back(l.substr(0, l.find('\t', 3)));
  // 1000 and 1999 (0-based) are written; 950 and 2000 belong to other steps.
  EXPECT_EQ(written, (std::vector<std::string>{"c1\t1001", "c1\t1500", "c1\t2000"}));
}

// One run over the input: shards of 20 kb cut in steps of 1 kb with a
// margin of 500, spread over `threads` workers with their own cache copies
// and writer clones; pieces merged in genome order.
std::string run_shards(const TempDir& dir, const std::string& in, int threads, const std::string& outName) {
  VCFCache parent(in.c_str(), GenomeIndex::Param());
  VCFHeader h;
  parent.readHeader(h);
  const std::vector<Contig> contigs = *parent.getContigs();
  struct Shard {
    std::string contig;
    uint32_t begin, end;
    std::string piece;
    std::unique_ptr<VCFWriter::Result> result;
  };
  std::vector<Shard> shards;
  for (const Contig& c : contigs)
    for (uint32_t b = 0; b < c.length; b += 20000)
      shards.push_back({c.name, b, std::min(c.length, b + 20000), "", nullptr});
  VCFWriter main("Test");
  std::string out = dir.file(outName);
  main.open(out.c_str());
  main.writeHeader(h);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      VCFCache cache(parent);
      std::unique_ptr<VCFWriter> w(main.clone());
      VariantStreamSet s;
      s.entries.push_back({&h, &cache, nullptr, w.get(), 0});
      // A record near the edge of a step is fetched by two steps: start 2100 lies in the window
      // [500, 2500) of step 1000 and in the window of step 2000. Only step 2000, where it starts,
      // writes it.
      s.margin = 500;
      VariantContext vc;
      std::vector<const VCFCache::Event*> events;
      // Worker t takes shards t, t + threads and so on: with 8 threads and 13 shards, worker 4
      // gets 4 and 12. No shard has two workers and the vector no longer changes size, so no lock
      // is needed.
      for (size_t i = static_cast<size_t>(t); i < shards.size(); i += static_cast<size_t>(threads)) {
        Shard& sh = shards[i];
        sh.piece = dir.file(outName + ".piece" + std::to_string(i) + ".gz");
        w->open(sh.piece.c_str());
        w->beginContig(sh.contig.c_str());
        cache.setContig(sh.contig.c_str());
        for (uint32_t b = sh.begin; b < sh.end; b += 1000) {
          s.advance(b, std::min(sh.end, b + 1000));
          events.clear();
          s.fetch(0, events);
          for (const auto* e : events) {
            VariantGetter g(e, &h, &vc);
            // An exception that leaves a thread function ends the process, so a failed write can't
            // pass as a shorter output.
            if (!s.write(0, vc)) throw std::runtime_error("write failed");
          }
        }
        sh.result = std::make_unique<VCFWriter::Result>();
        w->endContig(sh.result.get());
        w->close();
      }
    });
  for (auto& th : pool) th.join();
  // Merging follows the order of the shards, not the order in which the workers finished, and has
  // to wait for the joins because it needs each piece closed and its result filled by endContig.
  for (Shard& sh : shards) {
    main.mergeFile(sh.result.get(), sh.piece.c_str());
    unlink(sh.piece.c_str());
  }
  main.close();
  return out;
}

TEST(VariantStreamSetTool, EveryRecordOnceAndTheSameAtAnyThreadCount) {
  if (!testutil::have_tool("tabix")) PELMORIX_TOOL_MISSING() << "tabix missing";
  TempDir dir;
  const std::vector<ContigSpec> contigs = {{"chr1", 150000}, {"chr2", 90000}};
  std::string vcf = make_vcf(contigs, 1500, 61);
  std::string in = indexed_input(dir, "in.vcf.gz", vcf);
  std::string one = run_shards(dir, in, 1, "one.vcf.gz");
  std::string eight = run_shards(dir, in, 8, "eight.vcf.gz");
  std::string a = testutil::run_output("bgzip -dc '" + one + "'");
  std::string b = testutil::run_output("bgzip -dc '" + eight + "'");
  EXPECT_TRUE(a == b);
  // Every input record once, in order.
  std::vector<std::string> got;
  for (const auto& l : split_lines(a))
    if (l[0] != '#') got.push_back(parse_line(l).chrom + ":" + std::to_string(parse_line(l).s));
  // The expected list comes from the input text without passing through the cache or the writer,
  // so a lost, doubled or misplaced record shows up even if both runs agree on it.
  std::vector<std::string> want;
  for (const Rec& r : records_of(vcf)) want.push_back(r.chrom + ":" + std::to_string(r.s));
  EXPECT_EQ(got, want);
  // The index of the output answers as tabix's does.
  std::string ref = dir.file("ref.vcf");
  testutil::write_file(ref, a);
  ASSERT_EQ(testutil::run("bgzip -f '" + ref + "' && tabix -p vcf '" + ref + ".gz'"), 0);
  // No index is built here for the merged file: tabix has to find the one the writer left beside
  // it.
  std::string cmdA = "tabix '" + eight + "'", cmdB = "tabix '" + ref + ".gz'";
  for (const Region& r : random_regions(contigs, 200, 4)) {
    cmdA += " " + r.text();
    cmdB += " " + r.text();
  }
  EXPECT_TRUE(testutil::run_output(cmdA + " 2>/dev/null") == testutil::run_output(cmdB + " 2>/dev/null"));
}

}  // namespace

// The model-file forwarders give the callee's answer and output.
TEST(VariantModelFile, ForwardsToTheModelDataFileOperations) {
  TempDir dir;
  const std::string text = dir.file("plain.txt"), missing = dir.file("none.txt");
  // The length is given because the text holds a NUL: 9 + 5 + 4 = 18 bytes. Built from the pointer
  // alone, the string would end after 13.
  testutil::write_file(text, std::string("line one\nline\0two\n", 18));
  std::string got, want;
  EXPECT_EQ(VariantModelFile::readWholeFile(text.c_str(), got), read_whole_file(text.c_str(), want));
  EXPECT_EQ(got, std::string("line one\nline\0two\n", 18));
  EXPECT_EQ(got, want);
  EXPECT_FALSE(VariantModelFile::readWholeFile(missing.c_str(), got));
  std::string h1, b1, h2, b2;
  EXPECT_EQ(VariantModelFile::loadModelData(text.c_str(), h1, b1), load_model_data(text.c_str(), h2, b2));
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(b1, b2);
  EXPECT_FALSE(VariantModelFile::loadModelData(missing.c_str(), h1, b1));
  const std::string a = dir.file("a.model"), b = dir.file("b.model");
  EXPECT_EQ(VariantModelFile::saveModelData(a.c_str(), "header", "body"), save_model_data(b.c_str(), "header", "body"));
  EXPECT_EQ(testutil::file_exists(a), testutil::file_exists(b));
}
