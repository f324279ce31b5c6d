// Cached VCF records: in-place parsing, start and end (checked against
// bcftools on htslib's test files and a generated gVCF), and the INFO and
// FORMAT item walk.
#include "readdata/vcf/vcfcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "readdata/filehandle.h"
#include "readdata/vcf/gqblock.h"
#include "readdata/vcf/variantcontext.h"
#include "support/test_util.h"

namespace {

// Keeps a writable, NUL-terminated copy of one line, since parse splits the text in place and the
// event then refers to that buffer. Use ev only while its Parsed is alive; a copied Parsed would
// still carry an event tied to the first one's buffer.
struct Parsed {
  std::vector<char> text;
  VCFCache::Event ev;
  int status;
  explicit Parsed(const std::string& line) : text(line.begin(), line.end()) {
    // The terminator goes in before data() is taken, because push_back may move the buffer. It
    // also makes text.size() one past the NUL, the value the column tests expect as the end
    // offset.
    text.push_back(0);
    status = ev.parse(text.data());
  }
};

std::vector<std::pair<std::string, std::string>> walk(const VCFCache::Event& ev, int sample) {
  std::vector<std::pair<std::string, std::string>> out;
  VCFFieldIterator it;
  // A negative index marks the end, also straight after init when there is nothing to walk. Keys
  // and values are copied by pointer and length, so no terminator is needed after them.
  for (it.init(&ev, sample); it.index >= 0; it.next())
    out.emplace_back(std::string(it.key, static_cast<size_t>(it.keyLength)),
                     it.value ? std::string(it.value, static_cast<size_t>(it.valueLength)) : "<none>");
  return out;
}

// Spans are 0-based and half open: POS 10 with REF ACG gives 9 to 12. END replaces the computed
// end only if it is a number, fits in 32 signed bits and is not below POS, so END=10 gives 10
// while END=5 falls back to 12. The first END wins, SVEND is not taken for it, and an empty or
// absent REF counts as one base. An empty POS reads as 0, which starts at -1; a line with fewer
// than three columns is refused.
TEST(VCFEvent, StartAndEnd) {
  const struct {
    const char* line;
    int status;
    int32_t start, end;
  } cases[] = {
      {"chr1\t100\t.\tA\tC\t.\t.\tDP=5;END=150", 0, 99, 150},
      {"chr1\t10\t.\tACG\tA\t.\t.\tSVEND=9", 0, 9, 12},
      {"chr1\t10\t.\tACG\tA\t.\t.\tEND=.", 0, 9, 12},
      {"chr1\t10\t.\tACG\tA\t.\t.\tEND=abc", 0, 9, 12},
      {"chr1\t10\t.\tACG\tA\t.\t.\tEND=5", 0, 9, 12},
      {"chr1\t10\t.\tACG\tA\t.\t.\tEND=10", 0, 9, 10},
      {"chr1\t10\t.\tACG\tA\t.\t.\tEND=3000000000", 0, 9, 12},
      {"chr1\t10\t.\tACG\tA\t.\t.\tEND=2147483647", 0, 9, 2147483647},
      {"chr1\t10\t.\tACG\tA\t.\t.\tX=1;END=20;END=30", 0, 9, 20},
      {"chr1\t10\t.\t\tA\t.\t.\t.", 0, 9, 10},
      {"chr1\t10\t.", 0, 9, 10},
      {"chr1\t0\t.\tA\tC\t.\t.\t.", 0, -1, 0},
      {"chr1\t\t.\tA", 0, -1, 0},
      {"chr1\t2147483647\t.\tA\tC\t.\t.\t.", 0, 2147483646, 2147483647},
      {"chr1\t2147483648\t.\tA\tC\t.\t.\t.", -1, 0, 0},
      {"chr1\t3000000000\t.\tA\tC\t.\t.\t.", -1, 0, 0},
      {"chr1\t12a\t.\tA", -1, 0, 0},
      {"chr1\t+12\t.\tA", -1, 0, 0},
      {"chr1 12 . A", -1, 0, 0},
      {"chr1\t12", -1, 0, 0},
  };
  for (const auto& c : cases) {
    Parsed p(c.line);
    EXPECT_EQ(p.status, c.status) << c.line;
    // Start and end mean something only for an accepted line; the zeros in the refused rows are
    // fillers.
    if (c.status == 0) {
      EXPECT_EQ(p.ev.start, c.start) << c.line;
      EXPECT_EQ(p.ev.end, c.end) << c.line;
    }
  }
}

TEST(VCFEvent, ColumnsSplitInPlace) {
  Parsed sites("chr1\t5\trs1\tA\tC,G\t30\tPASS\tAC=1;DB;AF=0.5");
  ASSERT_EQ(sites.status, 0);
  EXPECT_STREQ(sites.ev.line, "chr1");
  // The count leaves out CHROM and POS, so ID to INFO make 6. FORMAT adds one, and all samples
  // together add one more, with the tabs between them kept.
  EXPECT_EQ(sites.ev.columnCount, 6u);
  EXPECT_STREQ(sites.ev.column(VCFCache::Event::kId), "rs1");
  EXPECT_STREQ(sites.ev.column(VCFCache::Event::kAlt), "C,G");
  EXPECT_STREQ(sites.ev.column(VCFCache::Event::kInfo), "AC=1;DB;AF=0.5");
  // Entries of columns are offsets into the line. Absent columns, like the closing entry
  // columns[8], hold the offset one past the NUL, so an end can be read without checking how many
  // columns there are.
  const uint32_t eol = static_cast<uint32_t>(sites.text.size());
  EXPECT_EQ(sites.ev.columns[6], eol);
  EXPECT_EQ(sites.ev.columns[7], eol);
  EXPECT_EQ(sites.ev.columns[8], eol);
  EXPECT_TRUE(walk(sites.ev, 0).empty());
  EXPECT_EQ(walk(sites.ev, -1), (std::vector<std::pair<std::string, std::string>>{
                                    {"AC", "1"}, {"DB", "<none>"}, {"AF", "0.5"}}));

  Parsed full("chr1\t5\t.\tA\tC\t.\t.\t.\tGT:AD:DP\t0/1:3,4\t1/1:0,9:9");
  ASSERT_EQ(full.status, 0);
  EXPECT_EQ(full.ev.columnCount, 8u);
  EXPECT_STREQ(full.ev.column(VCFCache::Event::kFormat), "GT:AD:DP");
  EXPECT_STREQ(full.ev.column(VCFCache::Event::kSamples), "0/1:3,4\t1/1:0,9:9");
  EXPECT_EQ(full.ev.columns[8], static_cast<uint32_t>(full.text.size()));
  EXPECT_EQ(walk(full.ev, 0), (std::vector<std::pair<std::string, std::string>>{
                                  {"GT", "0/1"}, {"AD", "3,4"}, {"DP", ""}}));
  EXPECT_EQ(walk(full.ev, 1), (std::vector<std::pair<std::string, std::string>>{
                                  {"GT", "1/1"}, {"AD", "0,9"}, {"DP", "9"}}));
  // Only samples 0 and 1 exist, so index 2 yields no items. An INFO of "." is not treated as
  // empty: it walks as one key without a value.
  EXPECT_TRUE(walk(full.ev, 2).empty());
  EXPECT_EQ(walk(full.ev, -1), (std::vector<std::pair<std::string, std::string>>{{".", "<none>"}}));

  Parsed noSample("chr1\t5\t.\tA\tC\t.\t.\tDP=1\tGT");
  ASSERT_EQ(noSample.status, 0);
  EXPECT_EQ(noSample.ev.columnCount, 7u);
  EXPECT_TRUE(walk(noSample.ev, 0).empty());

  // An empty first value stays the first key's.
  Parsed emptyFirst("c\t5\t.\tA\tC\t.\t.\t.\tGT:DP\t:7");
  EXPECT_EQ(walk(emptyFirst.ev, 0), (std::vector<std::pair<std::string, std::string>>{{"GT", ""}, {"DP", "7"}}));
}

// Lines as other tools write them read as the clean line: lowercase bases in
// upper case (symbolic alleles, breakends and "*" left alone), CR LF as LF.
TEST(VCFEvent, PipelineShapesReadAsTheCleanLine) {
  // Case is decided allele by allele, not for the whole ALT column: in "<del>,*,t]chr2:9],.g"
  // nothing changes, while "a,cTg" becomes "A,CTG". The CR rows end in INFO, in FORMAT and in a
  // sample, because whichever column comes last has to lose it.
  const struct {
    const char* line;
    const char* clean;
  } cases[] = {
      {"chr1\t5\trs1\tacg\ta,cTg\t30\tPASS\tAC=1", "chr1\t5\trs1\tACG\tA,CTG\t30\tPASS\tAC=1"},
      {"chr1\t5\t.\tt\tc,<DEL>,<*>\t.\t.\tAF=.", "chr1\t5\t.\tT\tC,<DEL>,<*>\t.\t.\tAF=."},
      {"chr1\t5\t.\tt\t<del>,*,t]chr2:9],.g\t.\t.\t.", "chr1\t5\t.\tT\t<del>,*,t]chr2:9],.g\t.\t.\t."},
      {"chr1\t5\t.\tn\tc\t.\t.\t.", "chr1\t5\t.\tN\tC\t.\t.\t."},
      {"chr1\t5\trs1\tA\tC\t30\tPASS\tAC=1\r", "chr1\t5\trs1\tA\tC\t30\tPASS\tAC=1"},
      {"chr1\t5\t.\ta\tc\t.\t.\t.\tGT\r", "chr1\t5\t.\tA\tC\t.\t.\t.\tGT"},
      {"chr1\t5\t.\tA\tC\t.\t.\t.\tGT:DP\t0/1:3\t./.:.\r", "chr1\t5\t.\tA\tC\t.\t.\t.\tGT:DP\t0/1:3\t./.:."},
      {"chr1\t5\t.\tA\tC\t.\t.\tEND=9\r", "chr1\t5\t.\tA\tC\t.\t.\tEND=9"},
  };
  auto columns = [](const Parsed& p) {
    std::vector<std::string> out{p.ev.line};
    for (uint32_t k = 0; k < p.ev.columnCount; k++) out.emplace_back(p.ev.column(static_cast<int>(k)));
    out.push_back(std::to_string(p.ev.start) + "-" + std::to_string(p.ev.end));
    // Extent of the last column, NUL included: 5 for "AC=1". If a CR were cut without moving
    // columns[8] as well, this would be 6, though the strings compare equal.
    out.push_back(std::to_string(p.ev.columns[8] - p.ev.columns[p.ev.columnCount - 1]));
    return out;
  };
  for (const auto& c : cases) {
    Parsed got(c.line), want(c.clean);
    ASSERT_EQ(got.status, 0) << c.line;
    EXPECT_EQ(columns(got), columns(want)) << c.line;
    EXPECT_EQ(walk(got.ev, -1), walk(want.ev, -1)) << c.line;
    // Rows without samples must give empty walks for both indexes, so these rows check that no
    // stray item appears.
    for (int s = 0; s < 2; s++) EXPECT_EQ(walk(got.ev, s), walk(want.ev, s)) << c.line;
  }
}

// Our (start, end) of every data line of a file, as bcftools' POS0 and END.
std::string our_spans(const std::string& path) {
  std::string out;
  std::string text = testutil::read_file(path);
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(p, e - p);
    p = e + 1;
    if (line.empty() || line[0] == '#') continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Parsed ev(line);
    // This text cannot equal bcftools output, so a refused line fails the comparison and names
    // itself there.
    if (ev.status != 0) return "parse failed: " + line;
    out += std::to_string(ev.ev.start) + "\t" + std::to_string(ev.ev.end) + "\n";
  }
  return out;
}

// Writes a gVCF of 3000 records, about three in five of them reference blocks and the rest
// variants. The fixed seed repeats the same choices on each run, and pos moves to the end of each
// record, so records are sorted and do not overlap.
void write_gvcf(const std::string& path) {
  std::mt19937 rng(5);
  MallocIOHandle out;
  const char* head =
      "##fileformat=VCFv4.2\n"
      "##ALT=<ID=NON_REF,Description=\"Any\">\n"
      "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
      "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"g\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"t\">\n"
      "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"m\">\n"
      "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"p\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"e\">\n"
      "##contig=<ID=chr1,length=10000000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
  out.write(head, strlen(head));
  uint32_t pos = 0;
  std::string bases(2000, 'A');
  for (int i = 0; i < 3000; i++) {
    int kind = static_cast<int>(rng() % 5);
    if (kind < 3) {
      GQBlock b;
      b.start = pos;
      // Blocks span 1 to 2000 bases. 3000 records thus reach at most 6,000,000, inside the contig
      // length of 10,000,000 declared above.
      b.end = pos + 1 + rng() % 2000;
      b.minPL = {0, static_cast<int32_t>(rng() % 100), 500};
      // DPs, GQs and bases hold one entry for each position of the block, so all three are sized
      // from end - start.
      b.DPs.assign(b.end - b.start, static_cast<int32_t>(rng() % 50));
      b.GQs.assign(b.end - b.start, 30);
      b.bases.assign(b.end - b.start, 'C');
      VariantContext vc(b, "chr1", "S");
      vc.write(&out, {"S"});
      pos = b.end;
    } else {
      VariantContext vc;
      vc.chrom = "chr1";
      vc.pos = pos;
      int rl = 1 + static_cast<int>(rng() % 20);
      vc.ref = Allele(bases.data(), rl);
      vc.alts = {Allele("G", 1), Allele::NON_REF};
      vc.qual = 50;
      // pos is 0-based, so its plain digits are one less than the POS column. The temporary string
      // lives until setInfo returns, which keeps its c_str() usable.
      if (kind == 3) vc.setInfo("END", "%s", rng() % 2 ? "." : std::to_string(pos).c_str());  // "." or below POS
      vc.setFormat("S", "GT", "0/1");
      vc.write(&out, {"S"});
      pos += static_cast<uint32_t>(rl);
    }
  }
  testutil::write_file(path, std::string(out.data, static_cast<size_t>(out.length)));
}

TEST(VCFEvent, SpansAgreeWithBcftools) {
  if (!testutil::have_tool("bcftools")) PELMORIX_TOOL_MISSING() << "bcftools not installed";
  testutil::TempDir tmp;
  std::string dir = testutil::htslib_test_dir();
  std::vector<std::string> files;
  for (const char* f : {"formatcols.vcf", "formatmissing.vcf", "index.vcf", "noroundtrip.vcf", "test-vcf-hdr-in.vcf",
                        "vcf_meta_meta.vcf", "tabix/large_chr.vcf", "tabix/vcf_file.vcf"})
    if (testutil::file_exists(dir + "/" + f)) files.push_back(dir + "/" + f);
  std::string gvcf = tmp.file("blocks.g.vcf");
  write_gvcf(gvcf);
  files.push_back(gvcf);
  size_t checked = 0;
  for (const std::string& f : files) {
    int status = 0;
    // The doubled backslashes leave \t and \n for bcftools to expand, giving the same layout as
    // our_spans.
    std::string want = testutil::run_output("bcftools query -f '%POS0\\t%END\\n' " + f + " 2>/dev/null", &status);
    if (status != 0) continue;  // files htslib itself refuses
    EXPECT_EQ(our_spans(f), want) << f;
    checked++;
  }
  // Guards against an empty pass: absent or refused files are skipped above, so too few real
  // comparisons must fail here.
  EXPECT_GE(checked, 5u);
  // The generated file has records with END=. and END below POS.
  std::string g = testutil::read_file(gvcf);
  EXPECT_NE(g.find("END=.\t"), std::string::npos);
}

}  // namespace
