/*
 * Checks the handling of SAM header lines and what builds on it: validity rules, parsing with its
 * messages, rendering, finding and opening a reference's dict file, and putting contigs in
 * reference order. Messages are compared exactly in most cases, so stderr is captured around the
 * calls that may print, and each capture is ended before the next begins. readLines gathers the
 * verdict, messages and parsed lines of one text. The same texts then go through
 * validateHeaderText, which has to agree with it.
 */
#include "readdata/headerline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/samhandle.h"
#include "support/test_util.h"

using testutil::TempDir;
using testutil::write_file;

namespace {

// A header holding only text.
struct TextHeader {
  // h.text points into body, so the two must live together. A copy of this object would have an h
  // that still points into the original's body.
  explicit TextHeader(const std::string& text) : body(text) {
    h.text = body.data();
    h.l_text = static_cast<uint32_t>(body.size());
  }
  std::string body;
  bam_header_t h{};
};

// Outcome of one parse: the returned verdict, what was printed to stderr, and the lines in the
// order the callback received them.
struct ReadResult {
  bool ok;
  std::string messages;
  std::vector<HeaderLine> lines;
};

ReadResult readLines(const std::string& text, const char* file = "in.bam") {
  ReadResult r;
  testing::internal::CaptureStderr();
  // The text goes in with its length, so NUL bytes inside it reach the reader. The callback copies
  // each line because the results are examined after the call has returned.
  r.ok = readHeaderLines(text.data(), text.size(), file, [&](const HeaderLine& l) { r.lines.push_back(l); });
  r.messages = testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace

TEST(HeaderLine, ValidityPredicates) {
  struct Case {
    const char* text;
    bool tag, name, value;
  };
  // The three rules differ. In these cases a tag passes with two printable characters of any kind,
  // a name also needs a letter followed by a letter or digit, and a value needs at least one
  // character. So "1S" is a valid tag but not a valid name, and "SQQ" is only a valid value.
  const Case cases[] = {
      {"SQ", true, true, true},   {"S1", true, true, true},  {"1S", true, false, true},
      {"S_", true, false, true},  {"S", false, false, true}, {"SQQ", false, false, true},
      {"", false, false, false},  {"a b", false, false, true}, {"~ ", true, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidTagName(c.text), c.tag) << c.text;
    EXPECT_EQ(isValidAttrName(c.text), c.name) << c.text;
    EXPECT_EQ(isValidAttrValue(c.text), c.value) << c.text;
  }
  // Only printable ASCII: no TAB, newline, DEL or bytes above 0x7E.
  for (const char* bad : {"a\tb", "a\nb", "a\x7f", "caf\xc3\xa9", "\x1f"}) EXPECT_FALSE(isValidAttrValue(bad)) << bad;
  // Space and tilde are the two ends of the accepted range, 0x20 and 0x7E.
  EXPECT_TRUE(isValidAttrValue(" !~:"));
  // Bytes above 0x7F are not letters even though plain char is unsigned.
  EXPECT_FALSE(isValidAttrName("\xc3\xa9"));
}

TEST(HeaderLine, ReadingRulesAndMessages) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string messages;
  };
  // In this table a repeated name or a field without a colon makes the verdict false. Bad tags,
  // names and values are printed but still pass. In the CRLF case the carriage return stays in the
  // LN value, which makes that value invalid; the second line, without a newline, is read
  // normally.
  const Case cases[] = {
      {"clean", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100\tUR:file:/a:b\n", true, ""},
      {"duplicate name keeps the first value", "@SQ\tSN:chr1\tLN:100\tSN:chr1b\n", false,
       "dup attr \"SN\" in \"@SQ\tSN:chr1\tLN:100\tSN:chr1b\", in file in.bam\n"},
      {"field without colon", "@SQ\tSN:chr1\tXY\n", false,
       "Invalid attr \"XY\" in \"@SQ\tSN:chr1\tXY\", in file in.bam\n"},
      {"three-letter tag still parsed", "@S1Q\tSN:c\tLN:5\tbad:x\n", true,
       "Invalid tag name \"S1Q\" in \"@S1Q\tSN:c\tLN:5\tbad:x\", in file in.bam\n"
       "Invalid attr \"bad\" in \"@S1Q\tSN:c\tLN:5\tbad:x\", in file in.bam\n"},
      {"comment with colons", "@CO\ta:b\tc:d:e\n", true, ""},
      {"no TAB: skipped silently", "@HD\n@SQ\n", true, ""},
      {"not starting with @", "SQ\tSN:x\n\n  @SQ\tSN:x\n", true, ""},
      {"empty and high values", "@RG\tID:\tSM:caf\xc3\xa9\n", true,
       "Invalid attr \"ID\" in \"@RG\tID:\tSM:caf\xc3\xa9\", in file in.bam\n"
       "Invalid attr \"SM\" in \"@RG\tID:\tSM:caf\xc3\xa9\", in file in.bam\n"},
      {"double TAB and trailing TAB", "@RG\tID:a\t\tSM:s\t\n", false,
       "Invalid attr \"\" in \"@RG\tID:a\t\tSM:s\t\", in file in.bam\n"},
      {"last line without newline, CRLF value", "@SQ\tSN:c\tLN:5\r\n@SQ\tSN:d\tLN:6", true,
       "Invalid attr \"LN\" in \"@SQ\tSN:c\tLN:5\r\", in file in.bam\n"},
  };
  for (const Case& c : cases) {
    ReadResult r = readLines(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.messages, c.messages) << c.name;
    TextHeader th(c.text);
    testing::internal::CaptureStderr();
    // The verdict and the messages must match those of readHeaderLines exactly, including the file
    // name.
    EXPECT_EQ(validateHeaderText(&th.h, "BAM", "in.bam"), c.ok) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.name;
  }
}

TEST(HeaderLine, ParsedAttributes) {
  ReadResult r = readLines(
      "@SQ\tSN:chr1\tLN:100\tSN:chr1b\n@SQ\tSN:chr2\tXY\tLN:7\n@S1Q\tAB:c:d\n@CO\tfree: text\there\n"
      "@HD\n@RG\tID:a\tX\tX:1\n");
  // Six lines go in and five come out, because "@HD" has no TAB and never reaches the callback.
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0].tag, "SQ");
  EXPECT_EQ(r.lines[0].attrs, (HeaderAttrs{{"SN", "chr1"}, {"LN", "100"}}));
  EXPECT_TRUE(r.lines[0].duplicateName);
  EXPECT_FALSE(r.lines[0].missingColon);
  // The field without a colon is kept with an empty value and does not stop the parse, so the LN
  // after it is still read.
  EXPECT_EQ(r.lines[1].attrs, (HeaderAttrs{{"SN", "chr2"}, {"XY", ""}, {"LN", "7"}}));
  EXPECT_TRUE(r.lines[1].missingColon);
  EXPECT_EQ(r.lines[2].tag, "S1Q");
  // Only the first colon separates name from value; later ones belong to the value.
  EXPECT_EQ(r.lines[2].attrs, (HeaderAttrs{{"AB", "c:d"}}));
  EXPECT_TRUE(r.lines[3].comment);
  // A comment line is not split into attributes, even where it contains colons and TABs; its
  // content is available through text.
  EXPECT_TRUE(r.lines[3].attrs.empty());
  EXPECT_EQ(r.lines[3].text, "@CO\tfree: text\there");
  // A field without ':' sets an empty value; a later X:1 is then a repeat.
  EXPECT_EQ(r.lines[4].attrs, (HeaderAttrs{{"ID", "a"}, {"X", ""}}));
  EXPECT_TRUE(r.lines[4].duplicateName);
}

TEST(HeaderLine, TextEndsAtLengthOrNul) {
  // BAM header text may be padded with NULs; l_text may also cut a line.
  std::string padded("@SQ\tSN:a\tLN:1\n\0\0@SQ\tSN:b\tLN:2\n", 30);
  // The length 30 is 14 bytes for the first line, two NULs and 14 for the second. Without it the
  // string itself would end at the first NUL and the test would prove nothing about the reader,
  // which has to stop there.
  ReadResult r = readLines(padded);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].attrs.at("SN"), "a");
  std::string text = "@SQ\tSN:a\tLN:12345";
  std::vector<HeaderLine> seen;
  testing::internal::CaptureStderr();
  // Twelve bytes end right after "LN:", so the value is empty and gets reported, although the
  // digits follow in memory.
  readHeaderLines(text.data(), 12, "f", [&](const HeaderLine& l) { seen.push_back(l); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid attr \"LN\" in \"@SQ\tSN:a\tLN:\", in file f\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "@SQ\tSN:a\tLN:");
  // A missing header counts as valid.
  EXPECT_TRUE(validateHeaderText(nullptr, "BAM", "f"));
}

TEST(HeaderLine, Rendering) {
  EXPECT_EQ(headerLineText("RG", {{"SM", "s1"}, {"ID", "rg1"}, {"PL", "ILLUMINA"}}),
            "@RG\tID:rg1\tPL:ILLUMINA\tSM:s1");
  EXPECT_EQ(headerLineText("CO", {}), "@CO");
  // Attributes come out in name order, so AS precedes SN although SN was given first. An empty
  // value keeps its colon.
  EXPECT_EQ(headerLineText("SQ", {{"SN", "c"}, {"AS", "x"}, {"XY", ""}}), "@SQ\tAS:x\tSN:c\tXY:");
  // pgLineText puts ID first and the rest in name order; plain name order would start with CL.
  EXPECT_EQ(pgLineText({{"PP", "a"}, {"ID", "b"}, {"CL", "x y:z"}}), "@PG\tID:b\tCL:x y:z\tPP:a");
  // Pairs keep the given order and may repeat a name, which a map of attributes could not hold.
  EXPECT_EQ(headerLineFromPairs("PG", {{"ID", "z"}, {"ID", "y"}, {"AB", ""}}), "@PG\tID:z\tID:y\tAB:");
}

TEST(ReferenceDict, PathFromFastaPath) {
  TempDir dir;
  const std::string base = dir.path();
  ASSERT_EQ(mkdir((base + "/build.2").c_str(), 0755), 0);
  struct Case {
    std::string fasta, dictPresent, expected;
  };
  // An existing file with the extension replaced by .dict wins; otherwise .dict is added to the
  // full name. A dot in a directory name is no extension, so build.2/ref does not lead to
  // build.dict even when that file exists. A backslash ends the directory part too. Only the last
  // extension is replaced, which turns a.b.fasta into a.b.dict.
  const Case cases[] = {
      {base + "/ref.fa", "", base + "/ref.fa.dict"},
      {base + "/ref.fa", base + "/ref.dict", base + "/ref.dict"},
      {base + "/ref.fa", base + "/ref.fa.dict", base + "/ref.fa.dict"},
      {base + "/build.2/ref", "", base + "/build.2/ref.dict"},
      {base + "/build.2/ref", base + "/build.dict", base + "/build.2/ref.dict"},
      {"ref", "", "ref.dict"},
      {base + "\\x.y\\ref", "", base + "\\x.y\\ref.dict"},
      {base + "/a.b.fasta", base + "/a.b.dict", base + "/a.b.dict"},
  };
  for (const Case& c : cases) {
    if (!c.dictPresent.empty()) write_file(c.dictPresent, "@HD\tVN:1.0\n");
    EXPECT_EQ(referenceDictPath(c.fasta.c_str()), c.expected) << c.fasta;
    // Cases share paths, so each has to clean up. A ref.dict left from the second case would be
    // found in the third, which expects ref.fa.dict.
    if (!c.dictPresent.empty()) unlink(c.dictPresent.c_str());
  }
}

// Run in a child with debug_ref_dict set (it is read before main).
TEST(ReferenceDict, DebugSwitchChild) {
  const char* dir = getenv("HDRLINE_DEBUG_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of DebugSwitch";
  std::string fa = std::string(dir) + "/ref.fa";
  // The results are ignored here; the parent judges the lines printed to stderr. It has made a
  // dict for ref.fa but none for other.fa, so both outcomes appear.
  referenceDictPath(fa.c_str());
  fa = std::string(dir) + "/other.fa";
  referenceDictPath(fa.c_str());
}

TEST(ReferenceDict, DebugSwitch) {
  TempDir dir;
  write_file(dir.file("ref.dict"), "@HD\tVN:1.0\n");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  // readlink does not terminate what it writes. The size passed above leaves one byte free for
  // this NUL.
  self[n] = 0;
  int status = 0;
  // The order of the redirections matters: stderr is first sent to the pipe, then stdout is
  // dropped. The child's test report therefore never reaches grep, which keeps only the lookup
  // lines.
  std::string out = testutil::run_output("HDRLINE_DEBUG_DIR='" + dir.path() + "' debug_ref_dict= '" + self +
                                             "' --gtest_filter=ReferenceDict.DebugSwitchChild 2>&1 >/dev/null"
                                             " | grep ' dict '",
                                         &status);
  EXPECT_EQ(out, dir.file("ref.fa") + " dict " + dir.file("ref.dict") + " (y)\n" + dir.file("other.fa") +
                     " dict " + dir.file("other.fa.dict") + " (n)\n");
}

TEST(ReferenceDict, SamtoolsDictParses) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools not installed";
  TempDir dir;
  const std::string fa = std::string(testutil::htslib_test_dir()) + "/ce.fa";
  const std::string dict = dir.file("ce.dict");
  ASSERT_EQ(testutil::run("samtools dict -o '" + dict + "' '" + fa + "'"), 0);
  std::unique_ptr<SAMHandle> reader(openReferenceDict(dict.c_str()));
  ASSERT_TRUE(reader);
  const bam_header_t* h = reader->header();
  ASSERT_TRUE(h);
  // Every @SQ line has SN, LN and M5, and the text passes the checks quietly.
  std::string faiNames = testutil::run_output("cut -f1,2 '" + fa + ".fai'");
  std::string seen;
  int sq = 0;
  testing::internal::CaptureStderr();
  bool ok = readHeaderLines(h->text, h->l_text, dict, [&](const HeaderLine& l) {
    // This return only skips the current line; reading goes on with the next.
    if (l.tag != "SQ") return;
    ++sq;
    EXPECT_EQ(l.attrs.count("M5"), 1u);
    EXPECT_EQ(l.attrs.at("M5").size(), 32u);
    // Builds name, TAB, length and newline per contig, the form that cut takes from the .fai
    // index, so one comparison covers names, lengths and order.
    seen += l.attrs.at("SN") + "\t" + l.attrs.at("LN") + "\n";
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, faiNames);
  EXPECT_EQ(h->n_targets, sq);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(validateHeaderText(h, "dict", dict));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  reader->close();
}

TEST(ReferenceDict, UnreadableDict) {
  TempDir dir;
  write_file(dir.file("bad.dict"), "@HD\tVN:1.0\n@SQ\tSN:chr1\n");  // no LN
  // Three ways to fail: a file that opens but has an @SQ line without LN, a path that does not
  // exist, and a directory.
  const std::string paths[] = {dir.file("bad.dict"), dir.file("missing.dict"), dir.path()};
  for (const std::string& p : paths) {
    testing::internal::CaptureStderr();
    SAMHandle* reader = openReferenceDict(p.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reader, nullptr) << p;
    // Does nothing for the expected null, but releases a reader that was returned against
    // expectation.
    delete reader;
    // Searched for rather than compared whole, since other messages may be printed beside it.
    EXPECT_NE(err.find("Error: Cannot read reference dict file " + p + "\n"), std::string::npos) << err;
  }
}

TEST(ContigAlignment, ReordersOrRefuses) {
  const std::vector<Contig> reference = {{"chr1", 0, 100}, {"chr2", 0, 200}, {"chr3", 0, 300}};
  // Renders name and length in list order. The middle number is left out, so a difference there
  // shows only through the return code and message.
  auto names = [](const std::vector<Contig>& v) {
    std::string s;
    for (const Contig& c : v) s += std::string(c.name) + ":" + std::to_string(c.length) + " ";
    return s;
  };
  struct Case {
    std::vector<Contig> list;
    int rc;
    std::string after, messages;
  };
  // The list may be a subset of the reference: chr2, chr1 becomes chr1, chr2. If a contig does not
  // fit, the list keeps its given order, and each misfit is reported, not just the first. In the
  // last case the length 300 matches, but the middle number is 7 instead of 0, and that alone is
  // enough to refuse it.
  const Case cases[] = {
      {{{"chr2", 0, 200}, {"chr1", 0, 100}}, 0, "chr1:100 chr2:200 ", ""},
      {{}, 0, "", ""},
      {{{"chr2", 0, 201}, {"chr1", 0, 100}},
       -1,
       "chr2:201 chr1:100 ",
       "Error: Contig chr2 has different size in the bam files than in the reference\n"},
      {{{"chrX", 0, 5}, {"chr3", 0, 1}, {"chr1", 0, 100}},
       -1,
       "chrX:5 chr3:1 chr1:100 ",
       "Error: Contig chrX from the bam files is not present in the reference\n"
       "Error: Contig chr3 has different size in the bam files than in the reference\n"},
      {{{"chr3", 7, 300}}, -1, "chr3:300 ", "Error: Contig chr3 has different size in the bam files than in the reference\n"},
  };
  for (const Case& c : cases) {
    // A working copy, because the call reorders the list in place and the table is const.
    std::vector<Contig> list = c.list;
    testing::internal::CaptureStderr();
    EXPECT_EQ(alignContigsToReference(list, reference), c.rc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
    EXPECT_EQ(names(list), c.after);
  }
  // A name repeated in the reference: the later position wins; a name
  // repeated in the list is kept once.
  const std::vector<Contig> repeated = {{"a", 0, 1}, {"b", 0, 2}, {"a", 0, 1}};
  std::vector<Contig> list = {{"a", 0, 1}, {"b", 0, 2}, {"a", 0, 1}};
  EXPECT_EQ(alignContigsToReference(list, repeated), 0);
  // In the reference b is at index 1 and the last a at index 2, so b comes first.
  EXPECT_EQ(names(list), "b:2 a:1 ");
}
