// VCF header model: reading, writing order, lookups, edits, contigs, merging
// and unique sample names; htslib's test headers round-tripped and judged by
// bcftools.
#include "readdata/vcf/vcfheader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/filehandle.h"
#include "readdata/iohandle.h"
#include "support/test_util.h"

namespace {

// Reads a header from text; rest gets what the stream holds afterwards.
bool read_text(VCFHeader& h, const std::string& text, std::string* rest = nullptr) {
  MemoryIOHandle in(text.data(), text.size());
  bool ok = h.read(&in);
  // Draining the stream shows where read stopped: it must take the header and leave the first
  // record untouched.
  if (rest) {
    rest->clear();
    char buf[4096];
    ssize_t n;
    while ((n = in.read(buf, sizeof(buf))) > 0) rest->append(buf, static_cast<size_t>(n));
  }
  return ok;
}

std::string written(VCFHeader& h) {
  MallocIOHandle out;
  EXPECT_TRUE(h.write(&out));
  return std::string(out.data, static_cast<size_t>(out.length));
}

// A newline ends a line instead of separating two, so a final newline adds no empty entry, while a
// blank line in the middle is kept.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// The eight fixed columns, without FORMAT. Tests append "\tFORMAT\tA" and the like to get a header
// with samples.
const std::string kChromLine = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

// One header object is read into again and again, so each read must replace the samples and lines
// of the one before instead of adding to them.
TEST(VCFHeaderRead, SamplesFileformatAndDataLine) {
  VCFHeader h;
  std::string rest;
  EXPECT_TRUE(read_text(h, "##fileformat=VCFv4.1\n##source=x\n" + kChromLine + "\tFORMAT\tA\tB\n1\t5\n", &rest));
  EXPECT_EQ(h.samples, (std::vector<std::string>{"A", "B"}));
  // Plain lines are stored without their "##", and the fileformat line is not stored among them.
  EXPECT_EQ(h.lines, (std::vector<std::string>{"source=x"}));
  EXPECT_EQ(rest, "1\t5\n");

  // No fileformat line: false, samples still filled.
  EXPECT_FALSE(read_text(h, kChromLine + "\tFORMAT\tA\tB\n"));
  EXPECT_EQ(h.samples.size(), 2u);

  // Sites only: the #CHROM line is ignored and the stream stays at the record.
  EXPECT_FALSE(read_text(h, "##fileformat=VCFv4.2\n##x=1\n" + kChromLine + "\n1\t5\t.\n", &rest));
  EXPECT_TRUE(h.samples.empty());
  EXPECT_EQ(h.lines, (std::vector<std::string>{"x=1"}));
  EXPECT_EQ(rest, "1\t5\t.\n");

  // A sample line ending at the end of the stream keeps its last name; a
  // line ended by CR LF reads as one ended by LF (as bcftools reads it).
  EXPECT_TRUE(read_text(h, "##fileformat=VCFv4.2\n" + kChromLine + "\tFORMAT\tA\tlast"));
  EXPECT_EQ(h.samples, (std::vector<std::string>{"A", "last"}));
  EXPECT_TRUE(read_text(h, "##fileformat=VCFv4.2\n" + kChromLine + "\tFORMAT\tA\tB\r\n"));
  EXPECT_EQ(h.samples, (std::vector<std::string>{"A", "B"}));

  // End of stream before any sample line.
  EXPECT_FALSE(read_text(h, "##fileformat=VCFv4.2\n##a=b\n"));
  // A false result does not mean nothing was read: the meta lines seen before the end are kept.
  EXPECT_EQ(h.lines.size(), 1u);

  // Trailing tabs and carriage returns are cut from meta lines.
  read_text(h, "##fileformat=VCFv4.2\n##a=b\t\r\n" + kChromLine + "\tFORMAT\tA\n");
  EXPECT_EQ(h.lines, (std::vector<std::string>{"a=b"}));
}

// The same long text is used as a plain line, a quoted attribute and a sample name, so a
// fixed-size buffer in the reading of any of them would show as a shortened string. The sample B
// after the long name shows that reading goes on at the right place.
TEST(VCFHeaderRead, LongLinesAndNamesKeptWhole) {
  for (size_t n : {size_t{4094}, size_t{4095}, size_t{5000}, size_t{100000}}) {
    std::string value(n, 'v');
    std::string name(n, 's');
    VCFHeader h;
    ASSERT_TRUE(read_text(h, "##fileformat=VCFv4.2\n##long=" + value + "\n##INFO=<ID=X,Description=\"" + value +
                                 "\">\n" + kChromLine + "\tFORMAT\t" + name + "\tB\n"));
    ASSERT_EQ(h.lines.size(), 1u);
    EXPECT_EQ(h.lines[0], "long=" + value);
    EXPECT_EQ(h.entries["INFO"].at(0).attrs.at(0), "Description=\"" + value + "\"");
    EXPECT_EQ(h.samples, (std::vector<std::string>{name, "B"}));
  }
}

TEST(VCFHeaderRead, StructuredLines) {
  VCFHeader h;
  read_text(h,
            "##fileformat=VCFv4.2\n"
            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
            "##INFO=<ID=DP,Number=2,Type=Float,Description=\"Again\">\n"
            "##FILTER=<Description=\"first\",ID=q10>\n"
            "##PEDIGREE=<Child=C,Mother=M>\n"
            "##notstructured=<a\n" +
                kChromLine + "\tFORMAT\tA\n");
  ASSERT_EQ(h.entries["INFO"].size(), 2u);
  const VCFHeader::Entry& dp = h.entries["INFO"][0];
  EXPECT_EQ(dp.id, "DP");
  // Attributes are split at each comma, also inside quotes, so "Depth, total" is held as two
  // pieces. Writing joins the pieces with commas and gives the line back unchanged, but a lookup
  // sees only the first piece, hence the description "\"Depth" below.
  EXPECT_EQ(dp.attrs, (std::vector<std::string>{"Number=1", "Type=Integer", "Description=\"Depth", " total\""}));
  const char *num, *type, *desc;
  // With two DP entries the lookup answers from the first. It returns 1 when the ID is found and 0
  // when not.
  ASSERT_EQ(h.getInfo("DP", &num, &type, &desc), 1);
  EXPECT_STREQ(num, "1");
  EXPECT_STREQ(type, "Integer");
  EXPECT_STREQ(desc, "\"Depth");
  EXPECT_EQ(h.getInfo("XX", &num, &type, &desc), 0);
  // INFO and FORMAT are looked up apart, so the INFO entry DP does not answer for FORMAT.
  EXPECT_EQ(h.getFormat("DP", &num, &type, &desc), 0);
  // The ID is found wherever it stands among the attributes and is held apart from them, so the
  // written line has it first.
  EXPECT_EQ(h.entries["FILTER"][0].id, "q10");
  // Without a closing ">" the line counts as plain. PEDIGREE has no ID but is closed, so it stays
  // structured and is written back without one.
  EXPECT_EQ(h.lines, (std::vector<std::string>{"notstructured=<a"}));

  std::vector<std::string> out = split_lines(written(h));
  EXPECT_EQ(out, (std::vector<std::string>{
                     "##fileformat=VCFv4.2",
                     "##FILTER=<ID=q10,Description=\"first\">",
                     "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">",
                     "##INFO=<ID=DP,Number=2,Type=Float,Description=\"Again\">",
                     "##PEDIGREE=<Child=C,Mother=M>",
                     "##notstructured=<a",
                     kChromLine + "\tFORMAT\tA",
                 }));

  // addInfo on an existing ID refills that entry in place.
  h.addInfo("DP", "1", "Integer", "\"New\"");
  EXPECT_EQ(h.entries["INFO"].size(), 2u);
  EXPECT_EQ(h.entries["INFO"][0].attrs.back(), "Description=\"New\"");
  // The two entries share an ID, and the edit must not reach past the first.
  EXPECT_EQ(h.entries["INFO"][1].attrs.back(), "Description=\"Again\"");
}

// Structured lines come out by key in byte order, so lowercase contig follows INFO, and by ID
// within a key: AA before ZZ although added later. Plain lines follow in the order they were
// added, then the #CHROM line.
TEST(VCFHeaderWrite, OrderAndSorting) {
  VCFHeader h;
  h.addLine("source", "me");
  h.addInfo("ZZ", "1", "Integer", "\"z\"");
  h.addInfo("AA", "1", "Integer", "\"a\"");
  h.addStandardFormat("PL");
  h.addStandardFormat("GT");
  // XX has no standard definition, so this adds nothing and no XX line is expected below.
  h.addStandardFormat("XX");
  h.addEntry("FILTER", "LowQual", "Description", "\"Low\"", nullptr);
  // 3000000000 does not fit in a signed 32-bit integer, so the length must stay unsigned all the
  // way to the text. The null second argument leaves out the assembly attribute.
  h.setContigs({{"chr1", 0, 1000}, {"chr2", 0, 3000000000u}}, nullptr);
  h.addLine("reference", "ref.fa");
  EXPECT_EQ(split_lines(written(h)),
            (std::vector<std::string>{
                "##fileformat=VCFv4.2",
                "##FILTER=<ID=LowQual,Description=\"Low\">",
                "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
                "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled genotype likelihoods "
                "rounded to the closest integer\">",
                "##INFO=<ID=AA,Number=1,Type=Integer,Description=\"a\">",
                "##INFO=<ID=ZZ,Number=1,Type=Integer,Description=\"z\">",
                "##contig=<ID=chr1,length=1000>",
                "##contig=<ID=chr2,length=3000000000>",
                "##source=me",
                "##reference=ref.fa",
                kChromLine,
            }));
  // FORMAT appears in the #CHROM line only once there is a sample; before this the line ended at
  // INFO.
  h.addSample("S1");
  h.addSample("S2");
  EXPECT_EQ(split_lines(written(h)).back(), kChromLine + "\tFORMAT\tS1\tS2");

  // Equal IDs keep their order when sorted.
  VCFHeader d;
  // Read in the order B1, A2, B3, A4, these must come out as A2, A4, B1, B3, which an unstable
  // sort would not guarantee.
  read_text(d, "##fileformat=VCFv4.2\n##INFO=<ID=B,n=1>\n##INFO=<ID=A,n=2>\n##INFO=<ID=B,n=3>\n##INFO=<ID=A,n=4>\n" +
                   kChromLine + "\n");
  std::vector<std::string> l = split_lines(written(d));
  EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.begin() + 5),
            (std::vector<std::string>{"##INFO=<ID=A,n=2>", "##INFO=<ID=A,n=4>", "##INFO=<ID=B,n=1>",
                                      "##INFO=<ID=B,n=3>"}));
}

TEST(VCFHeaderWrite, FailedWriteIsReported) {
  // Linux's /dev/full opens normally but fails writes as if the disk were full.
  std::unique_ptr<IOHandle> full(IOHandle::open("/dev/full", "w"));
  ASSERT_NE(full, nullptr);
  VCFHeader h;
  h.addLine("x", std::string(100000, 'y').c_str());
  bool ok = h.write(full.get());
  // Buffered output may fail only when flushed, so both results count. flush stands on the left of
  // && so that it runs even when write has already failed.
  ok = full->flush() == 0 && ok;
  EXPECT_FALSE(ok);
}

TEST(VCFHeaderEdit, LinesEntriesAndLookups) {
  VCFHeader h;
  h.addLine("source", "a");
  h.addLine("sourceX", "b");
  h.addLine("source", "c");
  h.addLine("other", "d");
  int i = 0;
  // The index is both input and output: the search starts there and leaves it one past the match.
  // The hits at 0 and 2 leave 1 and 3. The whole key must match, so sourceX is passed over.
  EXPECT_STREQ(h.findLine("source", i), "a");
  EXPECT_EQ(i, 1);
  EXPECT_STREQ(h.findLine("source", i), "c");
  EXPECT_EQ(i, 3);
  EXPECT_EQ(h.findLine("source", i), nullptr);
  i = 1;
  // A null key matches whatever line comes next, and the text returned then includes the key.
  EXPECT_STREQ(h.findLine(nullptr, i), "sourceX=b");
  EXPECT_EQ(i, 2);
  h.removeLine("source");
  EXPECT_EQ(h.lines, (std::vector<std::string>{"sourceX=b", "other=d"}));

  h.addInfo("A", "1", "Integer", "\"a\"");
  h.addInfo("B", "1", "Integer", "\"b\"");
  h.addFormat("A", "1", "Integer", "\"fa\"");
  i = 0;
  // A null ID steps through all entries of the key with the same moving index, and the end is
  // reported as null.
  const VCFHeader::Entry* e = h.findEntry("INFO", nullptr, i);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "A");
  e = h.findEntry("INFO", nullptr, i);
  EXPECT_EQ(e->id, "B");
  EXPECT_EQ(h.findEntry("INFO", nullptr, i), nullptr);
  i = 0;
  EXPECT_EQ(h.findEntry("INFO", "B", i)->id, "B");
  // The assignment yields i itself, so it resets the index and still passes it by reference. The
  // lookup must not create the missing key, or the check for empty entries further down would
  // fail.
  EXPECT_EQ(h.findEntry("NOPE", nullptr, i = 0), nullptr);
  const char *num, *type, *desc;
  EXPECT_EQ(h.getFormat("A", &num, &type, &desc), 1);
  EXPECT_STREQ(desc, "\"fa\"");

  h.removeInfo("A");
  EXPECT_EQ(h.entries["INFO"].size(), 1u);
  h.removeInfo("B");
  // Removing the last entry drops the key too. count is used because entries["INFO"] would put an
  // empty list back.
  EXPECT_EQ(h.entries.count("INFO"), 0u);
  // A null ID removes all entries under the key.
  h.removeEntry("FORMAT", nullptr);
  EXPECT_TRUE(h.entries.empty());

  // A null key, ID or sample name is refused with an exception instead of being stored as an empty
  // string.
  EXPECT_THROW(h.addLine(nullptr, "x"), std::logic_error);
  EXPECT_THROW(h.addInfo(nullptr, "1", "Integer", "x"), std::logic_error);
  EXPECT_THROW(h.addSample(nullptr), std::logic_error);
}

TEST(VCFHeaderContigs, SetAndGet) {
  VCFHeader h;
  read_text(h, "##fileformat=VCFv4.2\n##contig=<ID=a,length=1>\n##contig=<ID=b,length=2>\n##contig=<ID=c>\n"
               "##contig=<ID=d,length=4,assembly=hg1>\n##contig=<ID=e,length=5>\n" +
                   kChromLine + "\n");
  auto groups = h.getContigs();
  // Contigs are grouped by assembly, and one without the attribute takes that of the contig before
  // it, starting from the empty name. So a, b and c fall under "", d and e under hg1.
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups[""].size(), 3u);
  EXPECT_STREQ(groups[""][2].name, "c");
  // A contig without a length gets the largest unsigned 32-bit value, not 0, so callers must not
  // take it for a real size.
  EXPECT_EQ(groups[""][2].length, 0xFFFFFFFFu);
  ASSERT_EQ(groups["hg1"].size(), 2u);  // e keeps the assembly of d
  EXPECT_EQ(groups["hg1"][1].length, 5u);

  // Setting contigs replaces the whole list: the five read above give way to three, and hg1 goes
  // with them.
  h.setContigs({{"x", 0, 10}, {"y", 0, 20}, {"z", 0, 30}}, nullptr);
  ASSERT_EQ(h.entries["contig"].size(), 3u);
  EXPECT_EQ(h.entries["contig"][2].id, "z");
  EXPECT_EQ(h.entries["contig"][2].attrs, (std::vector<std::string>{"length=30"}));
  groups = h.getContigs();
  EXPECT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[""].size(), 3u);

  h.setContigs({{"x", 0, 10}}, std::string(400, 'g').c_str());
  ASSERT_EQ(h.entries["contig"].size(), 1u);
  // The second attribute is the assembly. A 400-character name is cut, not refused, and the limit
  // of 255 covers the whole attribute text.
  EXPECT_EQ(h.entries["contig"][0].attrs.at(1).size(), 255u);
  EXPECT_EQ(VCFHeader().getContigs().size(), 0u);
}

TEST(VCFHeaderMerge, SamplesLinesAndEntries) {
  VCFHeader a, b;
  a.addSample("A");
  a.addLine("source", "x");
  a.addInfo("DP", "1", "Integer", "\"mine\"");
  a.setContigs({{"chr1", 0, 10}}, nullptr);
  b.addSample("A");
  b.addSample("B");
  b.addLine("source", "x");
  b.addLine("source", "y");
  b.addInfo("DP", "1", "Integer", "\"theirs\"");
  b.addInfo("MQ", "1", "Integer", "\"mq\"");
  b.setContigs({{"chr1", 0, 10}}, nullptr);
  std::vector<int> index;
  EXPECT_TRUE(a.merge(b, index));
  // Samples are appended even when the name is already there; making names unique is the separate
  // step below. index maps each sample of b to its place in a: 0 to 1 and 1 to 2.
  EXPECT_EQ(a.samples, (std::vector<std::string>{"A", "A", "B"}));
  EXPECT_EQ(index, (std::vector<int>{1, 2}));
  // A plain line is skipped only if its whole text is already present, so source=y joins source=x.
  EXPECT_EQ(a.lines, (std::vector<std::string>{"source=x", "source=y"}));
  ASSERT_EQ(a.entries["INFO"].size(), 2u);
  // On an ID both headers define, the receiving header's entry stays; only the new ID, MQ, is
  // taken over.
  EXPECT_EQ(a.entries["INFO"][0].attrs.back(), "Description=\"mine\"");
  EXPECT_TRUE(a.uniquifySamples());
  EXPECT_EQ(a.samples, (std::vector<std::string>{"A", "A:1", "B"}));

  VCFHeader c;
  // chr9 does not match the chr1 list held by a, so the merge must report failure.
  c.setContigs({{"chr9", 0, 10}}, nullptr);
  EXPECT_FALSE(a.merge(c, index));
}

// The first use of a name is kept and later ones get ":n". Numbers whose result is already a
// sample name are skipped, even if that name comes later: for A, A, A, A:1, A:2 the repeats become
// A:3 and A:4.
TEST(VCFHeaderMerge, UniqueSampleNames) {
  const struct {
    std::vector<std::string> in, out;
    // The expected return value: true when a name occurred more than once and had to be changed.
    bool repeated;
  } cases[] = {
      {{"A", "A:1", "A"}, {"A", "A:1", "A:2"}, true},
      {{"A", "A", "A:1"}, {"A", "A:2", "A:1"}, true},
      {{"A", "A", "A", "A:1", "A:2"}, {"A", "A:3", "A:4", "A:1", "A:2"}, true},
      {{"A", "A"}, {"A", "A:1"}, true},
      {{"A", "B"}, {"A", "B"}, false},
      {{"A:1", "A", "A"}, {"A:1", "A", "A:2"}, true},
  };
  for (const auto& c : cases) {
    VCFHeader h;
    h.samples = c.in;
    EXPECT_EQ(h.uniquifySamples(), c.repeated);
    EXPECT_EQ(h.samples, c.out);
    std::set<std::string> distinct(h.samples.begin(), h.samples.end());
    EXPECT_EQ(distinct.size(), h.samples.size());
  }
}

// The header part of a VCF file as lines, fileformat line and trailing
// spaces-or-not kept as they are.
std::vector<std::string> header_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : split_lines(text)) {
    if (l.empty() || l[0] != '#') break;
    out.push_back(l);
  }
  return out;
}

TEST(VCFHeaderRoundTrip, HtslibTestHeaders) {
  std::string dir = testutil::htslib_test_dir();
  std::vector<std::string> files = {"formatcols.vcf", "formatmissing.vcf", "index.vcf", "noroundtrip.vcf",
                                    "test-vcf-hdr-in.vcf", "vcf_meta_meta.vcf", "tabix/large_chr.vcf",
                                    "tabix/vcf_file.vcf"};
  testutil::TempDir tmp;
  int checked = 0;
  for (const std::string& f : files) {
    std::string path = dir + "/" + f;
    if (!testutil::file_exists(path)) continue;
    std::unique_ptr<IOHandle> in(IOHandle::open(path.c_str(), "r"));
    ASSERT_NE(in, nullptr) << path;
    VCFHeader h;
    // The result is not checked, because read also returns false for a header without samples,
    // whose lines are still filled in.
    h.read(in.get());
    std::string out = written(h);

    std::vector<std::string> before = header_lines(testutil::read_file(path));
    std::vector<std::string> after = split_lines(out);
    ASSERT_FALSE(after.empty());
    // Writing puts VCFv4.2 whatever version was read, so the first line is checked apart and left
    // out of the comparison below.
    EXPECT_EQ(after[0], "##fileformat=VCFv4.2") << f;
    EXPECT_EQ(before[0].compare(0, 13, "##fileformat="), 0);
    // Writing may reorder lines but must not lose or double one, so multisets are compared: a
    // plain set would hide a dropped duplicate.
    std::multiset<std::string> want(before.begin() + 1, before.end()), got(after.begin() + 1, after.end());
    EXPECT_EQ(got, want) << f;

    // Order: structured lines key by key, plain lines, the #CHROM line.
    size_t k = 1;
    std::string last_key;
    while (k < after.size() && after[k].find("=<") != std::string::npos && after[k].back() == '>') {
      // The key lies between "##" and the first "=", such as INFO in "##INFO=<ID=DP>". Equal
      // neighbours are normal, hence the less-or-equal check.
      std::string key = after[k].substr(2, after[k].find('=') - 2);
      EXPECT_LE(last_key, key) << f;
      last_key = key;
      k++;
    }
    EXPECT_EQ(after.back().compare(0, kChromLine.size(), kChromLine), 0);

    // The data lines still follow the header we stopped at.
    std::string rest;
    char buf[65536];
    ssize_t n;
    while ((n = in->read(buf, sizeof(buf))) > 0) rest.append(buf, static_cast<size_t>(n));
    // The copy joins our header to the unread rest of the input, so bcftools judges a whole file,
    // and bytes lost or repeated at the seam would damage it.
    std::string copy = tmp.file("copy.vcf");
    testutil::write_file(copy, out + rest);
    int status = 0;
    // The order of redirections matters: stderr is sent to the captured output first, then stdout
    // is discarded, so err holds only the messages.
    std::string err = testutil::run_output("bcftools view -h " + copy + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0) << f << ": " << err;
    // htslib marks its error messages with this prefix, so they are looked for in addition to the
    // exit status.
    EXPECT_EQ(err.find("[E::"), std::string::npos) << f << ": " << err;
    checked++;
  }
  if (checked == 0) PELMORIX_TOOL_MISSING() << "htslib-test not installed";
}

}  // namespace
