// VCF writer: pieces through clones against one writer (BGZF with TBI,
// plain with .idx, standard output), pool threads, tabix queries over our
// index, whole-file merges, failures and stale indexes.
#include "readdata/vcf/vcfwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/vcfcache.h"
#include "support/test_pool.h"
#include "support/test_util.h"
#include "readdata/vcf/vcfwriter_test_util.h"

using testutil::TempDir;
using vcftest::Genome;

namespace {

// Writes one synthetic genome through VCFWriter in several ways and requires the same records, and
// often the same bytes, from each. write_output is the common path: open, header, optional pool,
// records either contig by contig or as pieces from clones, then close. The indexes are judged by
// region queries, against tabix for compressed files and against a full scan for plain ones.
// Further tests cover the merge steps one at a time, whole-file merges, and what stays on disk
// after a failure.
Genome make_genome() { return Genome(11, {{"chr1", 30000}, {"chr2", 20000}, {"chrM", 3000}}, 3, 25); }

// Everything written by one writer, contig by contig, without pieces.
void write_single(VCFWriter& w, const Genome& g) {
  // Contigs are written in genome order, with finishContig closing one contig's index before the
  // next begins. This output is the reference for the piecewise runs.
  for (size_t c = 0; c < g.contigs.size(); c++) {
    w.beginContig(g.contigs[c].name.c_str());
    for (uint32_t p = 0; p < g.contigs[c].length; p++)
      if (g.sites[c][p].variant) vcftest::write_variant(&w, g, c, p, false);
    w.finishContig();
  }
}

std::string write_output(const Genome& g, const std::string& path, int pieces, thread_coop* pool,
                         const std::string& tmp) {
  VCFWriter w("Test");
  w.open(path.c_str());
  VCFHeader h = g.header(false);
  w.writeHeader(h);
  // The pool is attached after the header and before the first record, and the writer has to
  // report that it uses at least one thread.
  if (pool) {
    EXPECT_GT(w.setThreadCoop(pool), 0);
  }
  // Zero pieces selects the single writer; any other number is passed on as the piece count.
  if (pieces == 0)
    write_single(w, g);
  else
    vcftest::write_pieces(&w, g, pieces, 99, false, tmp);
  w.close();
  // Read only after close(), since a writer that is never closed leaves nothing under the output's
  // name.
  return testutil::read_file(path);
}

// Random regions over the genome, as tabix region strings.
std::vector<std::string> regions(const Genome& g, int n) {
  std::mt19937 rng(3);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    size_t c = rng() % g.contigs.size();
    // Starts are 1-based, from 1 to the contig's length. The end may pass the end of the contig,
    // as in 30000 plus 2000.
    uint32_t a = 1 + rng() % g.contigs[c].length, len = 1 + rng() % 2000;
    out.push_back(g.contigs[c].name + ":" + std::to_string(a) + "-" + std::to_string(a + len));
  }
  return out;
}

TEST(VCFWriter, BgzfPiecesEqualOneWriterAndIndexAgreesWithTabix) {
  if (!testutil::have_tool("tabix")) PELMORIX_TOOL_MISSING() << "tabix not installed";
  TempDir tmp;
  Genome g = make_genome();
  write_output(g, tmp.file("one.vcf.gz"), 0, nullptr, tmp.path());
  write_output(g, tmp.file("pieces.vcf.gz"), 9, nullptr, tmp.path());
  std::string one = vcftest::gunzip(tmp.file("one.vcf.gz"));
  // Guards the comparison below against two outputs that are equal because both are nearly empty.
  ASSERT_GT(one.size(), 10000u);
  EXPECT_EQ(vcftest::gunzip(tmp.file("pieces.vcf.gz")), one);
  EXPECT_EQ(testutil::run("bgzip -t " + tmp.file("pieces.vcf.gz")), 0);
  ASSERT_TRUE(testutil::file_exists(tmp.file("pieces.vcf.gz.tbi")));

  // The same data indexed by htslib.
  testutil::run("cp " + tmp.file("pieces.vcf.gz") + " " + tmp.file("ref.vcf.gz"));
  ASSERT_EQ(testutil::run("tabix -p vcf " + tmp.file("ref.vcf.gz")), 0);
  std::string ours, theirs;
  for (const std::string& r : regions(g, 60)) {
    ours += testutil::run_output("tabix " + tmp.file("pieces.vcf.gz") + " " + r);
    theirs += testutil::run_output("tabix " + tmp.file("ref.vcf.gz") + " " + r);
  }
  EXPECT_GT(ours.size(), 1000u);
  EXPECT_EQ(ours, theirs);
}

TEST(VCFWriter, PoolThreadsGiveIdenticalBytes) {
  TempDir tmp;
  Genome g = make_genome();
  // The number of pieces is the same in all runs, which leaves the thread count as the only
  // difference.
  std::string base = write_output(g, tmp.file("sync.vcf.gz"), 5, nullptr, tmp.path());
  for (int n : {1, 2, 8}) {
    testutil::Pool pool(n);
    std::string got = write_output(g, tmp.file("t" + std::to_string(n) + ".vcf.gz"), 5, &pool.pool, tmp.path());
    EXPECT_EQ(got, base) << n << " threads";
    // An index stores offsets into the compressed file, so it must not depend on which thread
    // finished a block first.
    EXPECT_EQ(testutil::read_file(tmp.file("t" + std::to_string(n) + ".vcf.gz.tbi")),
              testutil::read_file(tmp.file("sync.vcf.gz.tbi")))
        << n << " threads";
  }
}

// Records overlapping a region, found through our index on a plain file.
std::string query_plain(const std::string& path, const std::string& contig, uint32_t a, uint32_t b) {
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(path.c_str(), GenomeIndex::Param()));
  EXPECT_TRUE(idx->load(path.c_str()));
  std::string text = testutil::read_file(path), out;
  GenomeIndex::ContigIndex* ci = idx->getContigIndex(contig.c_str());
  // A contig without an index entry has no records to find and gives an empty result.
  if (!ci) return out;
  GenomeIndex::ChunkList chunks;
  ci->query(a, b, chunks);
  idx->releaseContigIndex(ci);
  // In a plain file the chunk limits are byte offsets. Chunks may also cover neighbours outside
  // the region, so the lines are parsed and filtered again.
  for (auto& [from, to] : chunks) {
    std::string part = text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    size_t p = 0;
    while (p < part.size()) {
      size_t e = part.find('\n', p);
      std::string line = part.substr(p, e - p);
      p = e + 1;
      // parse needs a writable, zero-terminated buffer. It leaves ev.line holding just the contig
      // name, so the untouched copy in line is what gets returned.
      std::vector<char> buf(line.begin(), line.end());
      buf.push_back(0);
      VCFCache::Event ev;
      // Half-open overlap: a record [99, 103) is found by the query [102, 103), since 99 < 103 and
      // 103 > 102, but not by [103, 200).
      if (ev.parse(buf.data()) == 0 && contig == ev.line && ev.start < static_cast<int32_t>(b) &&
          ev.end > static_cast<int32_t>(a))
        out += line + "\n";
    }
  }
  return out;
}

// Reads the whole file and applies the same overlap test as query_plain. Any difference between
// the two is therefore a record that the index missed or returned twice.
std::string scan_plain(const std::string& path, const std::string& contig, uint32_t a, uint32_t b) {
  std::string text = testutil::read_file(path), out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    std::string line = text.substr(p, e - p);
    p = e + 1;
    if (line[0] == '#') continue;
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    VCFCache::Event ev;
    if (ev.parse(buf.data()) == 0 && contig == ev.line && ev.start < static_cast<int32_t>(b) &&
        ev.end > static_cast<int32_t>(a))
      out += line + "\n";
  }
  return out;
}

TEST(VCFWriter, PlainPiecesWithLinearIndex) {
  TempDir tmp;
  Genome g = make_genome();
  std::string one = write_output(g, tmp.file("one.vcf"), 0, nullptr, tmp.path());
  std::string pieces = write_output(g, tmp.file("pieces.vcf"), 8, nullptr, tmp.path());
  EXPECT_EQ(pieces, one);
  ASSERT_TRUE(testutil::file_exists(tmp.file("pieces.vcf.idx")));
  std::mt19937 rng(8);
  for (int i = 0; i < 30; i++) {
    size_t c = rng() % g.contigs.size();
    // a is 0-based and b lies 1 to 3000 past it, so the interval is never empty.
    uint32_t a = rng() % g.contigs[c].length, b = a + 1 + rng() % 3000;
    EXPECT_EQ(query_plain(tmp.file("pieces.vcf"), g.contigs[c].name, a, b),
              scan_plain(tmp.file("pieces.vcf"), g.contigs[c].name, a, b));
  }
  if (testutil::have_tool("bcftools")) {
    int st = 0;
    // Only the exit status matters here: bcftools has to accept the file.
    testutil::run_output("bcftools view -H " + tmp.file("pieces.vcf") + " > /dev/null 2>&1", &st);
    EXPECT_EQ(st, 0);
  }
}

TEST(VCFWriter, StandardOutput) {
  TempDir tmp;
  Genome g = make_genome();
  std::string want = write_output(g, tmp.file("one.vcf"), 0, nullptr, tmp.path());
  // Empties the stdio buffer first, so earlier test messages do not end up in the redirected file.
  fflush(stdout);
  // Keeps a second descriptor for the real standard output, which is put back below.
  int saved = dup(1);
  int fd = ::open(tmp.file("stdout.vcf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  ::close(fd);
  {
    // The writer is closed inside the block, while descriptor 1 still points to the file.
    VCFWriter w("Test");
    w.open("-");
    VCFHeader h = g.header(false);
    w.writeHeader(h);
    // A null pool is accepted and reports zero threads.
    EXPECT_EQ(w.setThreadCoop(nullptr), 0);
    vcftest::write_pieces(&w, g, 6, 5, false, tmp.path());
    w.close();
  }
  dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(testutil::read_file(tmp.file("stdout.vcf")), want);
  // Standard output gets no index, so no file may be named after the dash.
  EXPECT_FALSE(testutil::file_exists("-.idx"));
}

TEST(VCFWriter, PieceProtocolEdges) {
  TempDir tmp;
  Genome g(4, {{"chr1", 2000}, {"chr2", 2000}}, 1, 30);
  // A piece without records opens its contig but copies nothing; its
  // contig index is dropped unless noOptimize is set.
  for (bool noOpt : {false, true}) {
    GenomeIndex::Param p = VCFWriter::defaultParam();
    p.noOptimize = noOpt;
    VCFWriter w("Test", p);
    std::string out = tmp.file(noOpt ? "keep.vcf.gz" : "drop.vcf.gz");
    w.open(out.c_str());
    VCFHeader h = g.header(false);
    w.writeHeader(h);
    // The clone writes its piece to a file of its own, p0, which the parent then merges.
    std::unique_ptr<VCFWriter> c(w.clone());
    EXPECT_TRUE(c->is_clone);
    c->open(tmp.file("p0").c_str());
    c->beginContig("chr1");
    VCFWriter::Result empty;
    // endContig hands the contig's index over in the result, so that the parent can merge it. Here
    // it exists but counts no records.
    c->endContig(&empty);
    c->close();
    ASSERT_NE(empty.ci, nullptr);
    EXPECT_EQ(empty.ci->count, 0);
    w.mergeFile(&empty, tmp.file("p0").c_str());
    // The cast selects the overload that takes a result. Null arguments mean that no piece
    // follows, so the current contig is finished.
    w.merge(static_cast<VCFWriter::Result*>(nullptr), nullptr);  // finishes chr1
    EXPECT_EQ(w.index->hasContigIndex("chr1"), noOpt);
    // A record written with no current contig index is written, not indexed.
    w.fp->printf("chr2\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\n");
    w.cache.add(4, 5);
    w.close();
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(out.c_str(), GenomeIndex::Param()));
    ASSERT_TRUE(idx->load(out.c_str()));
    // Neither the empty piece nor the direct line counts as an indexed record, although the line
    // itself is in the file.
    EXPECT_EQ(idx->recordCount, 0u);
    EXPECT_NE(vcftest::gunzip(out).find("chr2\t5\t"), std::string::npos);
  }

  // Pieces of two contigs in a row: the second finishes the first's index.
  VCFWriter w("Test");
  w.open(tmp.file("two.vcf.gz").c_str());
  VCFHeader h = g.header(false);
  w.writeHeader(h);
  vcftest::write_pieces(&w, g, 3, 1, false, tmp.path());
  // The first chr2 piece finished chr1. Nothing has followed chr2 yet, so its index is still open
  // until close().
  EXPECT_TRUE(w.index->hasContigIndex("chr1"));
  EXPECT_FALSE(w.index->hasContigIndex("chr2"));  // still current
  w.close();

  // Opening a clone on a missing directory fails with the owner's name.
  std::unique_ptr<VCFWriter> c;
  {
    VCFWriter m("Owner");
    m.open(tmp.file("m.vcf").c_str());
    // c is declared outside the block, so the clone is destroyed after the writer it came from.
    c.reset(m.clone());
    const std::string missing = tmp.path() + "/no/such/dir/p";
    EXPECT_EQ(vcftest::error_of([&] { c->open(missing.c_str()); }),
              "Error: Owner: Failed to open output file " + missing + ": No such file or directory\n");
    m.close();
  }
  // So does the writer's own output, with the reason too.
  {
    VCFWriter w("Owner");
    const std::string missing = tmp.path() + "/no/such/dir/o.vcf.gz";
    EXPECT_EQ(vcftest::error_of([&] { w.open(missing.c_str()); }),
              "Error: Owner: Failed to open output file " + missing + ": No such file or directory\n");
  }
}

TEST(VCFWriter, WholeFileMergeAndHeaders) {
  TempDir tmp;
  Genome g = make_genome();
  write_output(g, tmp.file("one.vcf.gz"), 0, nullptr, tmp.path());
  std::string one = vcftest::gunzip(tmp.file("one.vcf.gz"));
  // Split the genome into three indexed files, one per contig, with
  // different command-line lines in their headers.
  std::vector<std::string> parts;
  for (size_t c = 0; c < g.contigs.size(); c++) {
    VCFWriter w("Part");
    std::string path = tmp.file("part" + std::to_string(c) + ".vcf.gz");
    w.open(path.c_str());
    VCFHeader h = g.header(false);
    // Command-line header lines differ in each part, and the merge has to accept that.
    h.addLine(("PelmorixCommandLine.Part" + std::to_string(c)).c_str(), "<ID=x,CommandLine=\"run\">");
    w.writeHeader(h);
    w.beginContig(g.contigs[c].name.c_str());
    for (uint32_t p = 0; p < g.contigs[c].length; p++)
      if (g.sites[c][p].variant) vcftest::write_variant(&w, g, c, p, false);
    w.finishContig();
    w.close();
    parts.push_back(path);
  }
  VCFWriter m("Merge");
  m.open(tmp.file("merged.vcf.gz").c_str());
  // Parts are merged in contig order, and no header is set by hand, so the first part has to
  // provide it.
  for (const std::string& p : parts) m.merge(p.c_str());
  m.close();
  std::string merged = vcftest::gunzip(tmp.file("merged.vcf.gz"));
  // The first input's header, then every record.
  std::string first = vcftest::gunzip(parts[0]);
  size_t hdr = first.find("\nchr1\t");
  ASSERT_NE(hdr, std::string::npos);
  // hdr is the newline before the first record, so this compares the header alone.
  EXPECT_EQ(merged.substr(0, hdr), first.substr(0, hdr));
  size_t body = one.find("\nchr1\t");
  // The headers differ by the added command line, so both texts are compared from their own first
  // record on.
  EXPECT_EQ(merged.substr(hdr), one.substr(body));
  if (testutil::have_tool("tabix")) {
    // chr2 came from the second part, so its index offsets had to be moved to its place in the
    // merged file.
    EXPECT_EQ(testutil::run_output("tabix " + tmp.file("merged.vcf.gz") + " chr2:100-5000"),
              testutil::run_output("tabix " + tmp.file("one.vcf.gz") + " chr2:100-5000"));
  }

  // Another difference in the header is refused.
  VCFWriter odd("Part");
  odd.open(tmp.file("odd.vcf.gz").c_str());
  VCFHeader h = g.header(false);
  h.addLine("source", "other");
  odd.writeHeader(h);
  odd.beginContig("chrM");
  vcftest::write_variant(&odd, g, 2, 100, false);
  odd.finishContig();
  odd.close();
  VCFWriter m2("Merge");
  m2.open(tmp.file("merged2.vcf.gz").c_str());
  // The first merge succeeds and sets the header that later inputs are compared with.
  m2.merge(parts[0].c_str());
  EXPECT_NE(vcftest::error_of([&] { m2.merge(tmp.file("odd.vcf.gz").c_str()); }).find("Merge: Inconsistent header in file"),
            std::string::npos);
  // For an absent input the index is the first thing that fails to load, which is why the message
  // names it.
  EXPECT_NE(vcftest::error_of([&] { m2.merge(tmp.file("missing.vcf.gz").c_str()); })
                .find("Merge: Failed to load index for file"),
            std::string::npos);
  m2.close();
}

TEST(VCFWriter, FailuresAreErrors) {
  TempDir tmp;
  Genome g = make_genome();
  // A full device: the failure surfaces at the latest when closing.
  EXPECT_NE(vcftest::error_of([&] {
              VCFWriter w("Test");
              w.open("/dev/full");
              VCFHeader h = g.header(false);
              w.writeHeader(h);
              write_single(w, g);
              w.close();
            }).find("Test: Failed to"),
            std::string::npos);
  EXPECT_FALSE(testutil::file_exists("/dev/full.idx"));

  // A stale index of another kind is gone after a run that writes the file.
  std::string out = tmp.file("out.vcf.gz");
  // The writer makes a .tbi for this output, so an .idx or .csi left beside it would describe the
  // old data.
  testutil::write_file(out + ".idx", "stale");
  testutil::write_file(out + ".csi", "stale");
  write_output(g, out, 2, nullptr, tmp.path());
  EXPECT_FALSE(testutil::file_exists(out + ".idx"));
  EXPECT_FALSE(testutil::file_exists(out + ".csi"));
  EXPECT_TRUE(testutil::file_exists(out + ".tbi"));

  // A run that fails leaves an older output and its index as they were, and
  // nothing of its own; a run that succeeds leaves no temporary file.
  std::string old = tmp.file("old.vcf.gz");
  testutil::write_file(old, "old data");
  testutil::write_file(old + ".tbi", "old index");
  {
    VCFWriter w("Test");
    w.open(old.c_str());
    VCFHeader h = g.header(false);
    w.writeHeader(h);
    write_single(w, g);
  }  // destroyed without close, as after an error
  // Everything the writer produced before its destruction must have stayed out of the old file.
  EXPECT_EQ(testutil::read_file(old), "old data");
  EXPECT_EQ(testutil::read_file(old + ".tbi"), "old index");
  // Counts hidden files in the folder; wc prints a zero even when grep finds nothing.
  EXPECT_EQ(testutil::run_output("ls -A " + tmp.path() + " | grep '^\\.' | wc -l"), "0\n");
  // The same path again, this time closed properly, so both the data and the index are replaced.
  write_output(g, old, 2, nullptr, tmp.path());
  EXPECT_NE(testutil::read_file(old), "old data");
  EXPECT_NE(testutil::read_file(old + ".tbi"), "old index");
  EXPECT_EQ(testutil::run_output("ls -A " + tmp.path() + " | grep '^\\.' | wc -l"), "0\n");

  // A piece of the wrong stream kind.
  VCFWriter w("Test");
  w.open(tmp.file("kind.vcf.gz").c_str());
  VCFHeader h = g.header(false);
  w.writeHeader(h);
  // An uncompressed piece, which a compressed output cannot take over as it is.
  VCFWriter plain("Plain");
  plain.open(tmp.file("plain.vcf").c_str());
  plain.beginContig("chr1");
  // The lambda finds the first variant site of chr1; it needs at least one such site to stop.
  vcftest::write_variant(&plain, g, 0, 0 + [&] {
    uint32_t p = 0;
    while (!g.sites[0][p].variant) p++;
    return p;
  }(), false);
  VCFWriter::Result r;
  // endContig, not finishContig, so that the index moves into r and the merge receives a complete
  // result. Only the stream kind is wrong.
  plain.endContig(&r);
  plain.close();
  std::unique_ptr<IOHandle> piece(IOHandle::open(tmp.file("plain.vcf").c_str(), "r"));
  EXPECT_NE(vcftest::error_of([&] { w.merge(&r, piece.get()); }).find("Test: Incompatible temp file format"),
            std::string::npos);
  EXPECT_NE(vcftest::error_of([&] { w.mergeFile(&r, tmp.file("gone").c_str()); }).find("Test: Failed to open temp file"),
            std::string::npos);
  // A refused piece does not end the writer: it can still be closed normally.
  w.close();
}

}  // namespace
