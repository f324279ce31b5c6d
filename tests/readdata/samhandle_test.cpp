// SAM input: header text into references, alignment lines into records,
// checked against samtools' reading of the same files.
#include "readdata/samhandle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/exception.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// SAM text of a record in samtools' form (floats as %g, arrays spelled out).
std::string sam_text(const bam1_t* b, const bam_header_t* h) {
  // Columns are built in SAM order from the packed record. Positions are stored zero-based, so one
  // is added for the text: pos 4 prints as 5, and the stored -1 of an unplaced read prints as 0.
  const bam1_core_t& c = b->core;
  auto name = [&](int tid) -> std::string { return tid < 0 ? "*" : h->target_name[tid]; };
  char buf[64];
  std::string s = bam1_qname(b);
  s += "\t" + std::to_string(c.flag) + "\t" + name(c.tid) + "\t" + std::to_string(c.pos + 1) + "\t" +
       std::to_string(c.qual) + "\t";
  if (!c.n_cigar) s += "*";
  for (int i = 0; i < c.n_cigar; ++i) {
    // A CIGAR word packs the length above a four-bit operator, so 3M is stored as 3 * 16 + 0 = 48,
    // and the two macros split it again.
    uint32_t w = bam1_cigar(b)[i];
    s += std::to_string(bam_cigar_oplen(w)) + bam_cigar_opchr(bam_cigar_op(w));
  }
  s += "\t";
  // The negative test has to come first. For a read with neither end placed, both ids are -1 and
  // the equality test alone would print "=" where samtools prints "*".
  s += c.mtid < 0 ? "*" : (c.mtid == c.tid ? "=" : name(c.mtid));
  s += "\t" + std::to_string(c.mpos + 1) + "\t" + std::to_string(c.isize) + "\t";
  if (!c.l_qseq) s += "*";
  // The decoder writes straight into this string, so it is given its full length beforehand. With
  // l_qseq 0 it stays empty and the "*" added above stands alone in the column.
  std::string seq(c.l_qseq, 0);
  bam1_decode_seq(c.l_qseq, bam1_seq(b), seq.data(), false);
  s += seq + "\t";
  const uint8_t* q = bam1_qual(b);
  // A first quality byte of 0xFF marks missing qualities. The length is tested first so that q[0]
  // is not read for a record without bases. Otherwise the scores become characters by adding 33,
  // so 40 prints as 'I'.
  if (!c.l_qseq || q[0] == 0xFF)
    s += "*";
  else
    for (int i = 0; i < c.l_qseq; ++i) s.push_back(static_cast<char>(q[i] + 33));
  std::vector<uint8_t*> fields;
  bam1_aux_fields(b, fields);
  // Each pointer starts at the two-letter tag, with the type letter at offset 2 and the value
  // after it. The tag is copied here, so the branches below append from the first colon on.
  for (const uint8_t* f : fields) {
    s += "\t";
    s.append(reinterpret_cast<const char*>(f), 2);
    const uint8_t* p = f + 2;
    // Floats, arrays and unsigned 32-bit integers are spelled out here to match samtools' text,
    // while the remaining types go through bam1_aux_to_text in the default branch.
    switch (*p) {
      case 'f':
        snprintf(buf, sizeof buf, ":f:%g", bam1_aux_float(p));
        s += buf;
        break;
      case 'B': {
        char sub = p[1];
        // An array value is laid out as 'B', the element type, a four-byte count and then the
        // elements, which therefore begin at p + 6. The numbers are fetched with memcpy because
        // they may lie at unaligned addresses.
        int32_t n;
        memcpy(&n, p + 2, 4);
        s += ":B:";
        s.push_back(sub);
        const uint8_t* e = p + 6;
        for (int32_t i = 0; i < n; ++i) {
          // Sixty-four bits hold the full range of both int32_t and uint32_t elements, so one
          // print format serves all the integer subtypes. Floats go through fv instead.
          int64_t v = 0;
          float fv;
          switch (sub) {
            case 'c': v = static_cast<int8_t>(e[i]); break;
            case 'C': v = e[i]; break;
            case 's': { int16_t x; memcpy(&x, e + 2 * i, 2); v = x; break; }
            case 'S': { uint16_t x; memcpy(&x, e + 2 * i, 2); v = x; break; }
            case 'i': { int32_t x; memcpy(&x, e + 4 * i, 4); v = x; break; }
            case 'I': { uint32_t x; memcpy(&x, e + 4 * i, 4); v = x; break; }
            case 'f': memcpy(&fv, e + 4 * i, 4); break;
          }
          if (sub == 'f')
            snprintf(buf, sizeof buf, ",%g", fv);
          else
            snprintf(buf, sizeof buf, ",%lld", static_cast<long long>(v));
          s += buf;
        }
        break;
      }
      case 'I': {
        // SAM text has a single integer type, so an unsigned 32-bit value also prints with the
        // letter i: a stored 70000 becomes ":i:70000".
        uint32_t x;
        memcpy(&x, p + 1, 4);
        s += ":i:" + std::to_string(x);
        break;
      }
      default: {
        std::string t(4096, 0);
        int n = bam1_aux_to_text(t.data(), t.size(), f);
        // A result that reaches the buffer size means the text was cut, as with snprintf. The
        // buffer then grows to n + 1, leaving room for the closing NUL, and the field is printed
        // again.
        if (n >= static_cast<int>(t.size())) {
          t.resize(n + 1);
          bam1_aux_to_text(t.data(), t.size(), f);
        }
        // The converted text begins with the tag, which is already in s, so its first two
        // characters are skipped. Going through c_str() also stops at the NUL and leaves out the
        // unused rest of the buffer.
        s += t.c_str() + 2;
      }
    }
  }
  return s;
}

// Splits at newlines without keeping them. An empty line counts, and a last line without a newline
// is still returned: "a\n\nb" gives "a", "" and "b", while empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    v.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

// Holds copies of everything a test compares, so the values stay usable after parse_file has
// closed its handle.
struct Parsed {
  std::string headerText;
  std::vector<std::string> names;
  std::vector<uint32_t> lens;
  std::vector<std::string> records;
};

Parsed parse_file(const std::string& path) {
  Parsed out;
  SAMHandle sam(path.c_str());
  sam.open("r");
  // EXPECT is used in this function because the ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_EQ(0, sam.readHeader());
  // This pointer is used just until the first record is read. A later header block can replace the
  // header, which is why the loop below asks for sam.header() anew for its reference names.
  bam_header_t* h = sam.header();
  out.headerText = h->text;
  for (int i = 0; i < h->n_targets; ++i) {
    out.names.push_back(h->target_name[i]);
    out.lens.push_back(h->target_len[i]);
  }
  // Starting from null lets readRecord supply the record. The same record is then reused by each
  // call and freed once after the loop. A return of 1 means a record was read, and any other
  // result ends the loop.
  bam1_t* b = nullptr;
  while (sam.readRecord(b) == 1) {
    EXPECT_EQ(0, bam1_validate(b));
    out.records.push_back(sam_text(b, sam.header()));
  }
  bam1_free(b);
  sam.close();
  return out;
}

// Single quotes make the shell take spaces and special characters literally. The path itself must
// not contain a single quote, since that would end the quoting.
std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

TEST(SamInput, FixturesMatchSamtools) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools missing";
  const char* fixtures[] = {"ce#1.sam", "ce#5.sam", "auxf#values.sam", "c1#pad1.sam", "c1#noseq.sam",
                            "ce#supp.sam", "xx#large_aux.sam", "xx#minimal.sam", "ce#unmap.sam", "xx#pair.sam"};
  size_t compared = 0;
  for (const char* name : fixtures) {
    std::string path = std::string(testutil::htslib_test_dir()) + "/" + name;
    // A fixture that is not installed is passed over. The count of compared records at the end
    // keeps the test from succeeding when nothing was there to compare.
    if (!testutil::file_exists(path)) continue;
    SCOPED_TRACE(name);
    Parsed p = parse_file(path);
    int st = 0;
    std::vector<std::string> want = lines_of(testutil::run_output("samtools view " + shell_quote(path), &st));
    ASSERT_EQ(0, st);
    // Equal counts are required before the loop, because it indexes both vectors with the same i.
    ASSERT_EQ(want.size(), p.records.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], p.records[i]) << "record " << i;
    compared += want.size();
    // Header text and references as samtools reads them.
    std::string hdr = testutil::run_output("samtools view -H --no-PG " + shell_quote(path) + " 2>/dev/null", &st);
    // The header text is compared just when samtools accepted the command, and then byte for byte,
    // which shows that readHeader keeps the lines as they stand in the file.
    if (st == 0) { EXPECT_EQ(hdr, p.headerText); }
    std::vector<std::string> sq;
    for (const std::string& l : lines_of(hdr))
      if (l.compare(0, 3, "@SQ") == 0) sq.push_back(l);
    EXPECT_EQ(sq.size(), p.names.size());
  }
  EXPECT_GT(compared, 40u);
}

TEST(SamInput, HeaderReferences) {
  TempDir dir;
  std::string f = dir.file("h.sam");
  // The second @SQ line has LN before SN and a further tag, so field order must not matter. The
  // third repeats chr1 with another length: it is dropped with a warning and the first length,
  // 100, stays.
  testutil::write_file(f, "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n@SQ\tLN:50\tSN:chr2\tM5:x\n@SQ\tSN:chr1\tLN:7\n@CO\tx\n");
  testing::internal::CaptureStderr();
  Parsed p = parse_file(f);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ((std::vector<std::string>{"chr1", "chr2"}), p.names);
  EXPECT_EQ((std::vector<uint32_t>{100, 50}), p.lens);
  EXPECT_NE(std::string::npos, err.find("SAM header: duplicated sequence 'chr1'"));
  EXPECT_TRUE(p.records.empty());
  // Dropping the duplicate affects the reference list but not the text, which still holds all five
  // lines.
  EXPECT_EQ(testutil::read_file(f), p.headerText);

  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"@SQX\tSN:a\tLN:1\n", "SAM header incorrect @SQ line: \"@SQX\"\n"},
      {"@SQ\tSN:a\n", "SAM header incomplete @SQ line: \"@SQ\tSN:a\"\n"},
      {"@SQ\tLN:5\n", "SAM header incomplete @SQ line: \"@SQ\tLN:5\"\n"},
      {"@SQ\tSN:a\tLN:-3\n", "SAM header incomplete @SQ line: \"@SQ\tSN:a\tLN:-3\"\n"},
  };
  // The same path is rewritten for each case and opened by a new handle. Reaching ADD_FAILURE
  // means the malformed line was accepted.
  for (const Bad& b : bad) {
    testutil::write_file(f, b.text);
    SAMHandle sam(f.c_str());
    sam.open("r");
    try {
      sam.readHeader();
      ADD_FAILURE() << b.text;
    } catch (const RuntimeError& e) {
      // The message quotes the line it rejects. For the wrong record type the quote ends at the
      // first tab, giving "@SQX", while an incomplete line is quoted whole with its tabs.
      EXPECT_EQ(std::string("Error: ") + b.message, e.what());
    }
  }
}

TEST(SamInput, SecondHeaderStopsAndConcatenatedStreams) {
  TempDir dir;
  std::string f = dir.file("c.sam");
  // The header and the record are kept apart so that files with several header blocks can be put
  // together below. The record's POS 5 is the zero-based 4 checked later.
  const std::string h1 = "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:100\n";
  const std::string rec = "r\t0\tc1\t5\t9\t3M\t*\t0\t0\tACG\tIII\n";
  // A second header with the same references but another text replaces the first.
  testutil::write_file(f, h1 + rec + "@HD\tVN:1.5\n@SQ\tSN:c1\tLN:100\n" + rec);
  {
    SAMHandle sam(f.c_str());
    sam.open("r");
    ASSERT_EQ(0, sam.readHeader());
    EXPECT_EQ(h1, sam.header()->text);
    bam1_t* b = nullptr;
    ASSERT_EQ(1, sam.readRecord(b));
    // This call meets the second header block, takes it in and goes on to the record behind it, so
    // the caller sees no gap between the two records. A header pointer taken before the call must
    // not be relied on afterwards.
    ASSERT_EQ(1, sam.readRecord(b));
    EXPECT_STREQ("@HD\tVN:1.5\n@SQ\tSN:c1\tLN:100\n", sam.header()->text);
    EXPECT_EQ(4, b->core.pos);
    EXPECT_EQ(0, sam.readRecord(b));
    bam1_free(b);
  }
  // Header lines only: read to the end; a second @HD stops the first header.
  testutil::write_file(f, h1 + "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:100\n");
  {
    SAMHandle sam(f.c_str());
    sam.open("r");
    // Without an alignment line in the file, the first header ends where the second @HD line
    // begins, so the text equals h1 and not both blocks joined.
    ASSERT_EQ(0, sam.readHeader());
    EXPECT_EQ(h1, sam.header()->text);
    int len = 0;
    EXPECT_EQ(nullptr, sam.nextLine(&len));  // the identical second header is absorbed
  }
  // Different references in the second header.
  testutil::write_file(f, h1 + rec + "@HD\tVN:1.6\n@SQ\tSN:c2\tLN:100\n" + rec);
  {
    SAMHandle sam(f.c_str());
    sam.open("r");
    ASSERT_EQ(0, sam.readHeader());
    bam1_t* b = nullptr;
    ASSERT_EQ(1, sam.readRecord(b));
    // The record behind the second header is on c2, while the first header knew c1. Changing
    // references in midstream would give the same tid two meanings, so the read throws. The record
    // b remains the caller's to free.
    EXPECT_THROW(sam.readRecord(b), RuntimeError);
    bam1_free(b);
  }
  // A file that cannot be found raises InvalidArgument, unlike the RuntimeError used for faulty
  // content, so callers can tell the two apart.
  EXPECT_THROW(SAMHandle(dir.file("missing.sam").c_str()).open("r"), InvalidArgument);
}

TEST(SamInput, RecordCorrectionsAndIntegerTypes) {
  TempDir dir;
  std::string f = dir.file("r.sam");
  testutil::write_file(f,
                       "@SQ\tSN:chr1\tLN:1000\n"
                       "a\t0\tchr1\t0\t9\t3M\t*\t0\t0\tACG\tIII\tX1:i:300\tX2:i:-200\tX3:i:70000\tX4:i:-70000\tX5:i:-5\tX6:i:200\n"
                       "b\t0\tchrX\t5\t9\t3M\tchr1\t0\t0\tACG\t*\n"
                       "c\t0\tchr1\t5\t9\t*\t=\t7\t-12\tACG\t*\tBI:Z:abcde\n");
  SAMHandle sam(f.c_str());
  sam.open("r");
  ASSERT_EQ(0, sam.readHeader());
  bam1_t* b = nullptr;
  // Capturing starts before the first read and ends after the third, so the warnings of all three
  // records are gathered in one string and checked together below.
  testing::internal::CaptureStderr();
  ASSERT_EQ(1, sam.readRecord(b));
  // Read a has POS 0, which becomes -1 after the shift to zero-based. The reference is cleared
  // along with it although chr1 is known, and the bin is the one for unmapped reads.
  EXPECT_EQ(-1, b->core.tid);
  EXPECT_EQ(-1, b->core.pos);
  EXPECT_TRUE(b->core.flag & BAM_FUNMAP);
  EXPECT_EQ(BAM_UNMAPPED_BIN, b->core.bin);
  const char* tags[] = {"X1", "X2", "X3", "X4", "X5", "X6"};
  // The parser picks the narrowest type that holds the value, unsigned for non-negative values and
  // signed for negative ones. So 300 is too big for 8 bits and becomes 'S', -200 becomes 's', 200
  // still fits 'C' and -5 fits 'c'.
  const char types[] = {'S', 's', 'I', 'i', 'c', 'C'};
  const int32_t values[] = {300, -200, 70000, -70000, -5, 200};
  for (int i = 0; i < 6; ++i) {
    const uint8_t* p = bam1_aux_find(b, tags[i]);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(types[i], static_cast<char>(*p)) << tags[i];
    EXPECT_EQ(values[i], bam1_aux_int(p));
  }
  ASSERT_EQ(1, sam.readRecord(b));
  EXPECT_EQ(-1, b->core.tid);    // unknown reference
  EXPECT_EQ(-1, b->core.mtid);   // mate at coordinate 0
  EXPECT_TRUE(b->core.flag & BAM_FUNMAP);
  ASSERT_EQ(1, sam.readRecord(b));  // CIGAR "*" on a mapped read
  EXPECT_TRUE(b->core.flag & BAM_FUNMAP);
  // Unlike the two reads before it, this one keeps its reference although it is flagged unmapped.
  // Its mate's "=" resolves to the same id, and the mate position 7 is stored as 6.
  EXPECT_EQ(0, b->core.tid);
  EXPECT_EQ(0, b->core.mtid);
  EXPECT_EQ(6, b->core.mpos);
  EXPECT_EQ(-12, b->core.isize);
  // POS 5 is stored as 4, and a read without a CIGAR counts as covering one base, so its end is 4
  // + 1 = 5.
  EXPECT_EQ(5, b->cached_end);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("SAM parsing warning: Mapped query cannot have zero coordinate; treated as unmapped\n"));
  EXPECT_NE(std::string::npos, err.find("SAM parsing warning: Unrecognized reference name; treated as unmapped\n"));
  EXPECT_NE(std::string::npos, err.find("SAM parsing warning: Mapped mate cannot have zero coordinate; treated as unmapped\n"));
  EXPECT_NE(std::string::npos, err.find("SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n"));
  EXPECT_EQ(0, sam.readRecord(b));
  bam1_free(b);
}

TEST(SamInput, ParseErrors) {
  // The header is built from text alone, so parseSamLine can be tested line by line without a file
  // or a SAMHandle.
  SamHeaderInfo info("@SQ\tSN:chr1\tLN:1000\n");
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII", "SAM parsing error: Incomplete line (without EOL)"},
      {"\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\n", "SAM parsing error: empty query name"},
      {"r\t0\tchr1\t1\t0\t3Q\t*\t0\t0\tACG\tIII\n", "SAM parsing error: Unrecognized CIGAR operator"},
      {"r\t0\tchr1\t1\t0\t3m\t*\t0\t0\tACG\tIII\n", "SAM parsing error: Unrecognized CIGAR operator"},
      {"r\t0\tchr1\t1\t0\t4M\t*\t0\t0\tACG\tIII\n", "SAM parsing error: CIGAR and query sequence are of different length"},
      {"r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tII\n", "SAM parsing error: SEQ and QUAL are of different length"},
      {"r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\tXY:i\n", "SAM parsing error: Incomplete aux field"},
      {"r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\tXY:i:\n", "SAM parsing error: Incomplete aux field"},
      {"r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\tXYZi:1\n", "SAM parsing error: Incorrect aux field"},
      {"r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\tXY:Q:1\n", "SAM parsing error: Unrecognized type"},
      {"r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\tXY:B:c\n", "SAM parsing error: Incomplete B-typed aux field"},
      {"r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\tXY:B:q,1\n", "SAM parsing error: Unrecognized type"},
      {"r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\n", "SAM parsing error"},
      {"r\tx\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\n", "SAM parsing error"},
      {"r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\tXY:B:c,1,x\n", "SAM parsing error"},
      // Never cut to 28 bits (268435457M would become 1M), never past 32.
      {"r\t0\tchr1\t1\t0\t268435457M\t*\t0\t0\tACG\tIII\n", "SAM parsing error: CIGAR operation too long"},
      {"r\t0\tchr1\t1\t0\t268435456S\t*\t0\t0\tACG\tIII\n", "SAM parsing error: CIGAR operation too long"},
      {"r\t0\tchr1\t2147483648\t0\t3M\t*\t0\t0\tACG\tIII\n", "SAM parsing error: POS out of range"},
      {"r\t4\t*\t99999999999\t0\t*\t*\t0\t0\tACG\tIII\n", "SAM parsing error: POS out of range"},
  };
  // One record is reused for all the failing lines, so a failed parse must also leave it fit for
  // the next one.
  bam1_t* b = bam1_init();
  for (const Case& c : cases) {
    // The parser is handed a writable copy, which keeps c.line intact for building the expected
    // message in the handler.
    std::string line = c.line;
    std::string scratch;
    try {
      parseSamLine(&info, line.data(), line.size(), b, nullptr, &scratch, 0);
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const RuntimeError& e) {
      // Errors name the line by its text up to the first tab, which is "r" for most cases and an
      // empty string for the line without a query name.
      std::string first = std::string(c.line).substr(0, std::string(c.line).find('\t'));
      EXPECT_EQ(std::string("Error: ") + c.message + ", at line starting as \"" + first + "\"\n", e.what()) << c.line;
    }
    // Whatever was assembled, the record stays walkable.
    std::vector<uint8_t*> f;
    bam1_aux_fields(b, f);
  }
  // The largest POS, without a CIGAR: its end is pos + 1, no overflow.
  {
    // POS 2147483647 is stored as 2147483646, so its end is exactly the largest int32_t. With pos
    // itself at that maximum, bam1_end has to stay there, because adding one would overflow.
    std::string edge = "r\t4\tchr1\t2147483647\t0\t*\t*\t0\t0\tACG\tIII\n";
    ASSERT_EQ(1, parseSamLine(&info, edge.data(), edge.size(), b, nullptr, nullptr, 0));
    EXPECT_EQ(b->core.pos, 2147483646);
    EXPECT_EQ(b->cached_end, 2147483647);
    EXPECT_EQ(bam1_end(b), 2147483647);
    b->core.pos = 2147483647;  // as a BAM record may carry it
    EXPECT_EQ(bam1_end(b), 2147483647);
  }
  // The name length is stored in eight bits and includes the closing NUL. A name of 255 characters
  // would need 256, so it must be refused.
  std::string longname(255, 'q');
  std::string line = longname + "\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\n";
  EXPECT_THROW(parseSamLine(&info, line.data(), line.size(), b, nullptr, nullptr, 0), RuntimeError);
  // With no references at all, a read placed on chr1 is an error. This differs from a header that
  // merely lacks the name, where the read is kept as unmapped with a warning.
  SamHeaderInfo none("");
  line = "r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\n";
  try {
    parseSamLine(&none, line.data(), line.size(), b, nullptr, nullptr, 0);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_NE(nullptr, strstr(e.what(), "SAM parsing error: Missing SAM header"));
  }
  // The block is assembled in a caller's output string when given.
  std::string out;
  line = "r\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\tIII\tXB:B:s,-2,300\tXF:f:2.5\tXD:d:0.25\n";
  ASSERT_EQ(1, parseSamLine(&info, line.data(), line.size(), b, &out, nullptr, 0));
  // The comparison is made by length, since the block is binary and contains NUL bytes that would
  // end a C string early.
  EXPECT_EQ(out, std::string(reinterpret_cast<char*>(b->data), b->data_len));
  EXPECT_EQ(0, bam1_validate(b));
  EXPECT_FLOAT_EQ(2.5f, bam1_aux_float(bam1_aux_find(b, "XF")));
  EXPECT_DOUBLE_EQ(0.25, bam1_aux_double(bam1_aux_find(b, "XD")));
  const uint8_t* arr = bam1_aux_find(b, "XB");
  ASSERT_NE(nullptr, arr);
  int16_t second;
  // The pointer stands on the type letter 'B'. One byte for it, one for the element type and four
  // for the count make 6, and the first two-byte element makes 8, where the 300 starts.
  memcpy(&second, arr + 8, 2);
  EXPECT_EQ(300, second);
  bam1_free(b);
}

// A header value holding a NUL byte: the text ends there (as a BAM header's
// does), so a name never reaches past what was copied of it.
TEST(SamInput, HeaderTextEndsAtItsFirstNul) {
  std::string text = "@SQ\tSN:chr1\tLN:1000\n@CO\tab\n@SQ\tSN:chr2\tLN:500\n";
  // The NUL goes between 'a' and 'b', built with an explicit count because "\0" as a C string
  // would convert to an empty string. All that follows it, the chr2 line included, must be
  // ignored.
  text.insert(text.find("ab") + 1, std::string(1, '\0'));
  SamHeaderInfo info(text);
  EXPECT_EQ(info.header->n_targets, 1);
  EXPECT_EQ(info.find("chr1"), 0);
  EXPECT_EQ(info.find("chr2"), -1);
  EXPECT_EQ(std::string(info.header->text), "@SQ\tSN:chr1\tLN:1000\n@CO\ta");
  // Here the NUL falls inside the name, before the LN field. What remains is "@SQ\tSN:chr1", which
  // has no length and must be rejected.
  std::string inName = "@SQ\tSN:chr1";
  inName += '\0';
  inName += "tail\tLN:1000\n";
  try {
    SamHeaderInfo bad(inName);
    ADD_FAILURE() << "a name cut by NUL without its length was accepted";
  } catch (const RuntimeError& e) {
    EXPECT_NE(strstr(e.what(), "SAM header incomplete @SQ line"), nullptr) << e.what();
  }
}

// A second header block with a malformed @SQ line is an error that leaves
// the header in use in place (and nothing behind when the handle closes).
TEST(SamInput, MalformedSecondHeaderKeepsTheFirst) {
  TempDir dir;
  const std::string path = dir.file("two.sam");
  testutil::write_file(path,
                       "@SQ\tSN:chr1\tLN:1000\nr1\t0\tchr1\t5\t0\t3M\t*\t0\t0\tACG\tIII\n"
                       "@SQ\tSN\nr2\t0\tchr1\t9\t0\t3M\t*\t0\t0\tACG\tIII\n");
  SAMHandle sam(path.c_str());
  sam.open("r");
  ASSERT_EQ(sam.readHeader(), 0);
  bam1_t* b = nullptr;
  ASSERT_EQ(sam.readRecord(b), 1);
  // The second read runs into "@SQ\tSN", which has no name value, and throws before r2 is
  // delivered. The checks after it show that the old header was not released or replaced on the
  // way.
  EXPECT_THROW(sam.readRecord(b), RuntimeError);
  ASSERT_NE(sam.header(), nullptr);
  EXPECT_EQ(sam.header()->n_targets, 1);
  sam.close();
  bam1_free(b);
}

TEST(SamInput, HardClipAdjustmentOfBiBd) {
  SamHeaderInfo info("@SQ\tSN:chr1\tLN:1000\n");
  bam1_t* b = bam1_init();
  // BI has 2 + 3 + 1 = 6 characters, one per base including the hard-clipped ones. Cutting two in
  // front and one behind leaves "cde", and as flag 16 marks a reverse-strand read the result is
  // turned round to "edc".
  std::string line = "r\t16\tchr1\t1\t0\t2H3M1H\t*\t0\t0\tACG\tIII\tBI:Z:abcdef\n";
  ASSERT_EQ(1, parseSamLine(&info, line.data(), line.size(), b, nullptr, nullptr, SAM_OPT_ADJUST_BIBD));
  EXPECT_STREQ("edc", bam1_aux_string(bam1_aux_find(b, "BI")));
  // Four characters do not match the six bases of the CIGAR, so the clips cannot be cut off and
  // the adjustment throws. Without the option, the same line is accepted below with BI unchanged.
  line = "r\t0\tchr1\t1\t0\t2H3M1H\t*\t0\t0\tACG\tIII\tBI:Z:abcd\n";
  EXPECT_THROW(parseSamLine(&info, line.data(), line.size(), b, nullptr, nullptr, SAM_OPT_ADJUST_BIBD), RuntimeError);
  line = "r\t0\tchr1\t1\t0\t2H3M1H\t*\t0\t0\tACG\tIII\tBI:Z:abcd\n";
  ASSERT_EQ(1, parseSamLine(&info, line.data(), line.size(), b, nullptr, nullptr, 0));
  EXPECT_STREQ("abcd", bam1_aux_string(bam1_aux_find(b, "BI")));
  bam1_free(b);
}

}  // namespace

namespace {

TEST(SamInput, StreamErrorsAndStandardInput) {
  TempDir dir;
  {
    SAMHandle sam(dir.path().c_str());  // a directory opens but cannot be read
    sam.open("r");
    // A read error must not look like an empty file: readHeader returns -1, and the handle keeps
    // the errno value for error() and errorText().
    EXPECT_EQ(-1, sam.readHeader());
    EXPECT_EQ(EISDIR, sam.error());
    EXPECT_STREQ(strerror(EISDIR), sam.errorText());
  }
  {
    SAMHandle sam(dir.path().c_str());
    sam.open("r");
    bam1_t* b = nullptr;
    try {
      // On a handle whose header was not read first, readRecord reports the same failure by
      // throwing, with the path and the system's error text in the message.
      sam.readRecord(b);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_EQ("Error: Failed to read sam " + dir.path() + ": " + strerror(EISDIR) + "\n", std::string(e.what()));
    }
    bam1_free(b);
  }
  std::string f = dir.file("in.sam");
  testutil::write_file(f, "@SQ\tSN:c1\tLN:50\nr1\t0\tc1\t5\t9\t3M\t*\t0\t0\tACG\tIII\nr2\t4\t*\t0\t0\t*\t*\t0\t0\tA\t*\n");
  // Standard input belongs to the whole process, so it is redirected in the child that EXPECT_EXIT
  // starts. The exit code tells which step failed: 3 for the redirection, 4 for the header, 5 for
  // a record count other than two.
  EXPECT_EXIT(
      {
        FILE* in = fopen(f.c_str(), "r");
        if (!in || dup2(fileno(in), 0) < 0) _exit(3);
        SAMHandle sam("-");
        sam.open("r");
        if (sam.readHeader() != 0 || sam.header()->n_targets != 1) _exit(4);
        bam1_t* b = nullptr;
        int n = 0;
        while (sam.readRecord(b) == 1) ++n;
        bam1_free(b);
        sam.close();
        _exit(n == 2 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
