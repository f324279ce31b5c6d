// gVCF writer: reference blocks joined across pieces and intermediate
// files, the leading-record scan, and corrupt intermediate inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/vcfwriter.h"
#include "readdata/vcf/vcfwriter_test_util.h"
#include "support/test_util.h"

using testutil::TempDir;
using vcftest::Genome;

namespace {

// The lengths matter to later tests: the merge test cuts chr1 at 12345, which has to lie inside
// its 20000 bases.
Genome make_genome() { return Genome(7, {{"chr1", 20000}, {"chr2", 8000}, {"chr3", 3000}}, 1, 60); }

// Output written with noOptimize set is what the tests feed to merge(): it holds reference blocks
// as "#FGQB" lines, where the default setting gives finished <NON_REF> records.
GenomeIndex::Param intermediate() {
  GenomeIndex::Param p = VCFWriter::defaultParam();
  p.noOptimize = true;
  return p;
}

// Returns the uncompressed text for either kind of path, so a ".gz" output and a plain one can be
// compared directly. headerOf lets a file that covers only part of a genome still declare the
// contigs of the whole one.
std::string write_gvcf(const Genome& g, const std::string& path, int pieces, unsigned seed, const std::string& tmp,
                       const GenomeIndex::Param& param = VCFWriter::defaultParam(), const Genome* headerOf = nullptr) {
  GVCFWriter w("Test", param);
  w.open(path.c_str());
  VCFHeader h = (headerOf ? *headerOf : g).header(true);
  w.writeHeader(h);
  vcftest::write_pieces(&w, g, pieces, seed, true, tmp);
  w.close();
  // The length test has to come first: size() is unsigned, so for a shorter path size() - 3 would
  // wrap around and substr would throw.
  return path.size() > 3 && path.substr(path.size() - 3) == ".gz" ? vcftest::gunzip(path) : testutil::read_file(path);
}

// The search starts from the newline before "#CHROM", so p + 1 is the start of that line and the
// second find stops at its end. What remains is records only, or an empty string when there are
// none.
std::string body(const std::string& vcf) {
  size_t p = vcf.find("\n#CHROM");
  p = vcf.find('\n', p + 1);
  return vcf.substr(p + 1);
}

TEST(GVCFWriter, PiecesEqualOnePieceAndTileEachContig) {
  TempDir tmp;
  Genome g = make_genome();
  std::string one = write_gvcf(g, tmp.file("one.g.vcf.gz"), 1, 1, tmp.path());
  // Each seed overwrites many.g.vcf.gz; the file of the last one stays on disk for the bcftools
  // query below.
  for (unsigned seed : {2u, 3u}) {
    std::string many = write_gvcf(g, tmp.file("many.g.vcf.gz"), 15, seed, tmp.path());
    EXPECT_EQ(many, one) << "seed " << seed;
  }
  EXPECT_EQ(write_gvcf(g, tmp.file("many.g.vcf"), 11, 4, tmp.path()), one);

  // The byte comparisons above run everywhere. Only the tiling check depends on the tool, and
  // without it the test ends here as passed.
  if (!testutil::have_tool("bcftools")) return;
  int st = 0;
  std::string spans =
      testutil::run_output("bcftools query -f '%CHROM\\t%POS\\t%END\\n' " + tmp.file("many.g.vcf.gz"), &st);
  ASSERT_EQ(st, 0);
  // Blocks and records tile every contig: no gap, no overlap.
  std::map<std::string, uint32_t> next;
  size_t p = 0, lines = 0;
  while (p < spans.size()) {
    size_t e = spans.find('\n', p);
    std::string l = spans.substr(p, e - p);
    p = e + 1;
    char chrom[64];
    unsigned pos, end;
    ASSERT_EQ(sscanf(l.c_str(), "%63s %u %u", chrom, &pos, &end), 3) << l;
    // emplace leaves an existing entry alone, so the first line of a contig is expected at
    // position 1 and later ones right after the previous end. A line spanning 1 to 100, for
    // example, requires the next POS to be 101.
    uint32_t& n = next.emplace(chrom, 1).first->second;
    ASSERT_EQ(pos, n) << l;
    ASSERT_GE(end, pos) << l;
    n = end + 1;
    lines++;
  }
  // Keeps the loop from passing on an output with hardly any lines.
  EXPECT_GT(lines, 100u);
  // A contig that never appeared gets a fresh 0 from operator[] and fails here too. For chr3 the
  // expected value is 3001, one past its last base.
  for (const auto& c : g.contigs) EXPECT_EQ(next[c.name], c.length + 1) << c.name;
}

TEST(GVCFWriter, IntermediateFilesMergeLikeOneOutput) {
  TempDir tmp;
  Genome g = make_genome();
  std::string direct = write_gvcf(g, tmp.file("direct.g.vcf.gz"), 6, 9, tmp.path());
  // Two intermediate files, the first ending inside chr1, the second taking
  // up from there.
  Genome first = g, second = g;
  // The first file covers the 0-based range [0, 12345) of chr1. Sites are indexed by position, so
  // the copy ends before the site at cut, which the second file starts with.
  first.contigs = {g.contigs[0]};
  const uint32_t cut = 12345;
  first.contigs[0].length = cut;
  first.sites = {std::vector<vcftest::Site>(g.sites[0].begin(), g.sites[0].begin() + cut)};
  first.bases = {g.bases[0]};
  // A variant crossing the cut would belong to the first file.
  ASSERT_NE(g.sites[0][cut].refLen, 0u) << "choose another cut";
  // The header comes from g, so this file declares chr1 with its full 20000 bases and all three
  // contigs, just as the second file does.
  write_gvcf(first, tmp.file("a.g.vcf.gz"), 4, 5, tmp.path(), intermediate(), &g);
  {
    GVCFWriter w("Test", intermediate());
    w.open(tmp.file("b.g.vcf.gz").c_str());
    VCFHeader h = g.header(true);
    w.writeHeader(h);
    std::unique_ptr<VCFWriter> c(w.clone());
    for (size_t k = 0; k < g.contigs.size(); k++) {
      // Only chr1 resumes at the cut; the other contigs are written from their start.
      uint32_t a = k == 0 ? cut : 0;
      c->open(tmp.file("p").c_str());
      c->beginContig(g.contigs[k].name.c_str());
      // r carries the border blocks of one piece from the writing through endContig to mergeFile.
      // The piece is closed before it is merged by path, and merged before the next round reuses
      // that path.
      GVCFWriter::Result r;
      vcftest::write_gvcf_piece(static_cast<GVCFWriter*>(c.get()), g, k, a, g.contigs[k].length, r);
      c->endContig(&r);
      c->close();
      w.mergeFile(&r, tmp.file("p").c_str());
    }
    w.close();
  }
  // The intermediate layout: each contig opens with a block line, the last
  // contig's open block ends the file as one.
  std::string a = vcftest::gunzip(tmp.file("a.g.vcf.gz"));
  std::string b = vcftest::gunzip(tmp.file("b.g.vcf.gz"));
  EXPECT_EQ(body(a).compare(0, 6, "#FGQB\t"), 0);
  EXPECT_NE(a.rfind("\n#FGQB\t"), std::string::npos);
  EXPECT_EQ(body(b).compare(0, 6, "#FGQB\t"), 0);

  GVCFWriter m("Merge");
  m.open(tmp.file("merged.g.vcf.gz").c_str());
  // Inputs go in genome order. Starting again on a contig that is already finished is an error, as
  // the last case of CorruptIntermediateInputs shows.
  m.merge(tmp.file("a.g.vcf.gz").c_str());
  m.merge(tmp.file("b.g.vcf.gz").c_str());
  m.close();
  std::string merged = vcftest::gunzip(tmp.file("merged.g.vcf.gz"));
  EXPECT_EQ(body(merged), body(direct));
  if (testutil::have_tool("tabix")) {
    // The region spans the cut at 12345, so this also checks the merged file's index across the
    // join.
    EXPECT_EQ(testutil::run_output("tabix " + tmp.file("merged.g.vcf.gz") + " chr1:12000-12500"),
              testutil::run_output("tabix " + tmp.file("direct.g.vcf.gz") + " chr1:12000-12500"));
  }
}

// A writer with one contig open, for hand-made pieces.
struct Bench {
  // Declared first and therefore destroyed last, after the writers whose files live in the
  // directory.
  TempDir tmp;
  std::unique_ptr<GVCFWriter> w;
  std::unique_ptr<VCFWriter> clone;
  int serial = 0;
  explicit Bench(const GenomeIndex::Param& p = VCFWriter::defaultParam(), const std::string& out = "out.g.vcf") {
    w.reset(new GVCFWriter("Test", p));
    w->open(tmp.file(out).c_str());
    VCFHeader h;
    h.setContigs({{"chr1", 0, 100000}, {"chr2", 0, 100000}}, nullptr);
    h.samples = {"samples"};
    w->writeHeader(h);
    clone.reset(w->clone());
  }
  // A piece of raw lines (each "chrom pos ref info"), with border blocks.
  void piece(const char* contig, const std::vector<std::string>& lines, GQBlock head, GQBlock tail) {
    // head is the block before the piece's first record and tail the one after its last. Neither
    // is written to the piece file; they reach the writer through the Result.
    std::string path = tmp.file("piece" + std::to_string(serial++));
    clone->open(path.c_str());
    clone->beginContig(contig);
    for (const std::string& l : lines) {
      // The raw bytes bypass the writer's own record formatting, so the span of each line has to
      // be added to the cache separately.
      clone->fp->write(l.data(), l.size());
      clone->fp->write("\n", 1);
      VCFCache_like(l);
    }
    GVCFWriter::Result r;
    r.head = std::move(head);
    r.tail = std::move(tail);
    clone->endContig(&r);
    clone->close();
    w->mergeFile(&r, path.c_str());
  }
  void VCFCache_like(const std::string& l) {
    // begin = POS - 1; end from INFO END or REF.
    std::vector<std::string> cols;
    size_t p = 0;
    while (true) {
      size_t t = l.find('\t', p);
      cols.push_back(l.substr(p, t == std::string::npos ? std::string::npos : t - p));
      if (t == std::string::npos) break;
      p = t + 1;
    }
    // POS is 1-based and the span 0-based half-open: POS 50 with REF "A" gives [49, 50). END is
    // 1-based inclusive, which equals the exclusive end, so it is taken unchanged: POS 90 with
    // END=150 gives [89, 150). END is recognised only at the start of INFO.
    uint32_t begin = static_cast<uint32_t>(std::stoul(cols[1]) - 1);
    uint32_t end = begin + static_cast<uint32_t>(cols[3].size());
    if (cols.size() > 7 && cols[7].compare(0, 4, "END=") == 0) end = static_cast<uint32_t>(std::stoul(cols[7].substr(4)));
    clone->cache.add(begin, end);
  }
  std::string finish() {
    // Closing comes first because a block still pending is written by then at the latest. The file
    // is read as plain text, so a test with ".gz" output has to close and gunzip it itself.
    w->close();
    return body(testutil::read_file(w->path));
  }
};

// Coordinates are 0-based half-open: block(100, 110, 20) appears in the output as POS 101,
// END=110. The per-position vectors get one entry for each covered position, so end must not be
// less than start.
GQBlock block(uint32_t start, uint32_t end, int band, std::vector<int32_t> pl = {0, 30, 300}, int dp = 10) {
  GQBlock b;
  b.start = start;
  b.end = end;
  b.gqLow = band;
  b.gqHigh = band + 10;
  b.minPL = std::move(pl);
  b.DPs.assign(end - start, dp);
  b.GQs.assign(end - start, band + 1);
  b.bases.assign(end - start, 'A');
  return b;
}

// An empty block: it marks a position but covers nothing, for a piece that begins or ends with a
// record.
GQBlock none(uint32_t at) {
  GQBlock b;
  b.start = b.end = at;
  return b;
}

// Starts with the tab after POS, since var() puts the contig and position in front. REF is one
// base and INFO has no END, so var(50) spans [49, 50).
const char* kVar = "\t.\tA\tC\t50.00\t.\tDP=5\tGT:DP\t0/1:5";

std::string var(uint32_t pos1, const char* contig = "chr1") { return std::string(contig) + "\t" + std::to_string(pos1) + kVar; }

TEST(GVCFWriter, BorderBlocks) {
  {  // Touching, same band: one record with both blocks' positions.
    Bench t;
    t.piece("chr1", {var(50)}, none(0), block(100, 110, 20, {0, 30, 300}, 10));
    t.piece("chr1", {var(200)}, block(110, 120, 20, {0, 25, 400}, 20), none(200));
    std::string out = t.finish();
    // The values combine both blocks: PL is the smaller of each pair (0, 25, 300) and MIN_DP is
    // 10. DP 20 is the upper of the two middle depths among ten 10s and ten 20s. GQ is 25, like
    // the second smallest PL, although the blocks' GQs hold 21.
    EXPECT_NE(out.find("chr1\t101\t.\tA\t<NON_REF>\t.\t.\tEND=120\tGT:DP:GQ:MIN_DP:PL\t0/0:20:25:10:0,25,300\n"),
              std::string::npos)
        << out;
  }
  {  // Touching, different bands: two records.
    Bench t;
    t.piece("chr1", {var(50)}, none(0), block(100, 110, 20));
    t.piece("chr1", {var(200)}, block(110, 120, 40), none(200));
    std::string out = t.finish();
    EXPECT_NE(out.find("chr1\t101\t.\tA\t<NON_REF>\t.\t.\tEND=110\t"), std::string::npos) << out;
    EXPECT_NE(out.find("chr1\t111\t.\tA\t<NON_REF>\t.\t.\tEND=120\t"), std::string::npos) << out;
  }
  {  // A piece whose first record starts inside the pending block cuts it.
    Bench t;
    t.piece("chr1", {var(50)}, none(0), block(100, 120, 20));
    // POS 115 is 114 in 0-based terms, so the pending [100, 120) shrinks to [100, 114) and is
    // written with END=114.
    t.piece("chr1", {var(115), var(130)}, none(0), none(130));
    std::string out = t.finish();
    EXPECT_NE(out.find("chr1\t101\t.\tA\t<NON_REF>\t.\t.\tEND=114\t"), std::string::npos) << out;
    EXPECT_NE(out.find("\nchr1\t115\t"), std::string::npos) << out;
  }
  {  // Leading records on ground already written are dropped, from the
     // piece and from its index.
    Bench t(VCFWriter::defaultParam(), "drop.g.vcf.gz");
    t.piece("chr1", {var(50), var(60)}, none(0), block(100, 120, 20));
    // The output already reaches 120. POS 60 and 70 start at 59 and 69, before that end, and go;
    // POS 150 starts at 149 and stays.
    t.piece("chr1", {var(60), var(70), var(150)}, none(0), none(150));
    t.w->close();
    std::string out = body(vcftest::gunzip(t.tmp.file("drop.g.vcf.gz")));
    // 50, 60, the block [100, 120) and 150; the repeated 60 and 70 are gone.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
    EXPECT_EQ(out.find("chr1\t70\t"), std::string::npos) << out;
    if (testutil::have_tool("tabix")) {
      // The query covers the whole contig, so it returns the full body only if the index still
      // matches the file after the leading records were cut off.
      EXPECT_EQ(testutil::run_output("tabix " + t.tmp.file("drop.g.vcf.gz") + " chr1:1-100000"), out);
    }
  }
  {  // A contig change writes the old contig's pending block first.
    Bench t;
    t.piece("chr1", {var(50)}, none(0), block(100, 120, 20));
    t.piece("chr2", {var(10)}, none(0), block(10, 30, 20));
    std::string out = t.finish();
    size_t old = out.find("chr1\t101\t.\tA\t<NON_REF>");
    size_t next = out.find("chr2\t10\t");
    ASSERT_NE(old, std::string::npos) << out;
    EXPECT_LT(old, next);
    EXPECT_NE(out.find("chr2\t11\t.\tA\t<NON_REF>\t.\t.\tEND=30"), std::string::npos) << out;
  }
  {  // A variant ending at the piece border, then a piece opening with a
     // block: the output stays sorted.
    Bench t;
    t.piece("chr1", {var(50), var(99)}, block(40, 49, 20), none(99));
    t.piece("chr1", {var(130)}, block(99, 120, 20), none(130));
    std::string out = t.finish();
    std::vector<uint32_t> pos;
    size_t p = 0;
    while (p < out.size()) {
      size_t tab = out.find('\t', p);
      pos.push_back(static_cast<uint32_t>(std::stoul(out.substr(tab + 1))));
      p = out.find('\n', p) + 1;
    }
    EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end())) << out;
    // The five records are at 41, 50, 99, 100 and 130: the head block [40, 49), two variants, the
    // second head block [99, 120) and the last variant.
    EXPECT_EQ(pos.size(), 5u) << out;
  }
}

TEST(GVCFWriter, IntermediateLeadingBlockWithoutTail) {
  TempDir tmp;
  // chr1 holds only a leading block (no records); chr2 follows.
  GVCFWriter w("Test", intermediate());
  w.open(tmp.file("i.g.vcf.gz").c_str());
  VCFHeader h;
  h.setContigs({{"chr1", 0, 100000}, {"chr2", 0, 100000}}, nullptr);
  h.samples = {"samples"};
  w.writeHeader(h);
  std::unique_ptr<VCFWriter> c(w.clone());
  auto piece = [&](const char* contig, GQBlock head, GQBlock tail, const std::vector<std::string>& lines) {
    c->open(tmp.file("p").c_str());
    c->beginContig(contig);
    for (const std::string& l : lines) {
      c->fp->write(l.data(), l.size());
      c->fp->write("\n", 1);
      uint32_t pos = static_cast<uint32_t>(std::stoul(l.substr(l.find('\t') + 1)));
      // A span of one base is enough here, because the lines passed in have a single-base REF and
      // no END.
      c->cache.add(pos - 1, pos);
    }
    GVCFWriter::Result r;
    r.head = std::move(head);
    r.tail = std::move(tail);
    c->endContig(&r);
    c->close();
    w.mergeFile(&r, tmp.file("p").c_str());
  };
  // With no lines the piece file holds no records, so the block reaches the output only through
  // r.head. It must be written out when chr2 begins, or the merged file would lack the record
  // ending at 500.
  piece("chr1", block(0, 500, 20), none(500), {});
  piece("chr2", none(0), block(20, 40, 30), {var(5, "chr2")});
  w.close();

  GVCFWriter m("Merge");
  m.open(tmp.file("m.g.vcf.gz").c_str());
  m.merge(tmp.file("i.g.vcf.gz").c_str());
  m.close();
  std::string out = body(vcftest::gunzip(tmp.file("m.g.vcf.gz")));
  EXPECT_NE(out.find("chr1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=500\t"), std::string::npos) << out;
  EXPECT_NE(out.find("chr2\t21\t.\tA\t<NON_REF>\t.\t.\tEND=40\t"), std::string::npos) << out;
}

// Replaces the first occurrence of what in the file, keeping its length.
void patch(const std::string& path, const std::string& what, const std::string& with) {
  // Equal lengths keep all later bytes in place, so an index copied from the unpatched file still
  // fits. A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(what.size(), with.size());
  std::string s = testutil::read_file(path);
  size_t p = s.find(what);
  ASSERT_NE(p, std::string::npos) << what;
  s.replace(p, what.size(), with);
  testutil::write_file(path, s);
}

// Opening, merging and closing are all inside the try, so an error from any of them is returned.
// An empty string means that no RuntimeError was thrown; other exceptions pass through to the
// test.
std::string merge_error(const std::vector<std::string>& inputs, const std::string& out) {
  try {
    GVCFWriter m("Merge");
    m.open(out.c_str());
    for (const std::string& in : inputs) m.merge(in.c_str());
    m.close();
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "";
}

TEST(GVCFWriter, CorruptIntermediateInputs) {
  TempDir tmp;
  Genome g = make_genome();
  const std::string good = tmp.file("good.g.vcf");
  write_gvcf(g, good, 3, 8, tmp.path(), intermediate());
  std::string text = testutil::read_file(good);
  size_t fg = text.find("#FGQB\t");
  ASSERT_NE(fg, std::string::npos);
  std::string line = text.substr(fg, text.find('\n', fg) - fg);

  struct Case {
    const char* what;
    std::string from, to;
    const char* message;
  };
  std::string truncated = line;
  truncated[line.rfind('\t')] = 'x';  // the minPL field runs into the tab before it
  std::string negative = line;
  // "#FGQB\t" is six characters long, so index 6 is the first digit of the length: 120 would
  // become -20.
  negative.replace(6, 1, "-");  // "#FGQB\t-..." a length of its negation
  std::vector<Case> cases = {
      {"truncated block line", line, truncated, "Invalid FGQB line format in file"},
      {"negative length", line, negative, "Invalid FGQB line format in file"},
  };
  for (const Case& c : cases) {
    std::string bad = tmp.file("bad.g.vcf");
    // Writes the intact text again for each case, so the patches don't add up. The index is copied
    // under the new name.
    testutil::write_file(bad, text);
    testutil::run("cp " + good + ".idx " + bad + ".idx");
    patch(bad, c.from, c.to);
    std::string err = merge_error({bad}, tmp.file("o.g.vcf"));
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }

  // A short block record among the leading records of the next file.
  {
    Bench a(intermediate(), "a.g.vcf");
    a.piece("chr1", {var(50)}, none(0), block(100, 120, 20));
    a.w->close();
    Bench b(intermediate(), "b.g.vcf");
    // Nothing precedes this record in its own file, so it is accepted here. Only in the merge
    // after the first file does it start (89) before the end already covered (120) and need
    // cutting, which its nine columns, without a sample, don't allow.
    b.piece("chr1", {"chr1\t90\t.\tA\t<NON_REF>\t.\t.\tEND=150\tGT:DP:GQ:MIN_DP:PL", var(200)}, none(0), none(200));
    b.w->close();
    std::string err = merge_error({a.tmp.file("a.g.vcf"), b.tmp.file("b.g.vcf")}, tmp.file("o2.g.vcf"));
    EXPECT_NE(err.find("Merge: Corrupted gVCF file"), std::string::npos) << err;
  }
  // The same short block record in a piece of this run: a clean error
  // instead of reading the missing FORMAT and sample columns.
  {
    Bench c;
    c.piece("chr1", {var(50)}, none(0), block(100, 120, 20));
    try {
      // The line stops after INFO, its eighth column; FORMAT and one sample would make ten. The
      // error is expected from the merge inside piece(), so ADD_FAILURE is reached only if the
      // record was accepted.
      c.piece("chr1", {"chr1\t90\t.\tA\t<NON_REF>\t.\t.\tEND=150", var(200)}, none(0), none(200));
      ADD_FAILURE() << "a block record without sample columns was taken";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Error: Test: Reference block at chr1:90 has 8 columns, expected at least 10\n");
    }
  }
  // A contig the output has already finished.
  {
    // The first pass ends in the last contig, so the second one returns to chr1, which is already
    // complete.
    std::string err = merge_error({good, good}, tmp.file("o3.g.vcf"));
    EXPECT_NE(err.find("out of order"), std::string::npos) << err;
  }
}

}  // namespace
