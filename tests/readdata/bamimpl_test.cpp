// BAM reader and record writer: round trips judged by samtools, header and
// record decoding of damaged files, and the write-side checks.

#include "readdata/bamimpl.h"

#include <glob.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam_test_util.h"
#include "readdata/bgzfhandle.h"
#include "support/test_util.h"

using bamtest::RawRecord;
using bamtest::Ref;
using testutil::TempDir;

namespace {

// The result is sorted, since glob sorts by default, and it is empty when nothing matches, so
// callers need their own floor on how many files they found.
std::vector<std::string> glob_paths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

// Reads every record; returns the last bam_read1 result and the count.
int read_all(BAMImpl& h, long* count) {
  // b starts null: the first bam_read1 allocates the record through the reference, later calls
  // refill it, and the one bam1_free after the loop releases it.
  bam1_t* b = nullptr;
  int r;
  *count = 0;
  while ((r = h.bam_read1(b)) > 0) ++*count;
  bam1_free(b);
  // 0 means the data ended cleanly and a negative value means a read failed; count holds the good
  // records before that point in both cases.
  return r;
}

// Two references make 0 and 1 the valid tids and 2 the first value out of bounds. The text has no
// @SQ lines, so names and lengths can come just from the binary list.
std::string good_header() { return bamtest::raw_header("@HD\tVN:1.6\tSO:coordinate\n", {{"chr1", 1000}, {"chr2", 500}}); }

// The record stays consistent because 5M matches the five bases of RawRecord's default seq; a test
// that changes one of them for a valid record must change the other.
RawRecord good_record(const char* name, int pos) {
  RawRecord r;
  r.name = name;
  r.pos = pos;
  r.cigar = {5u << 4};  // 5M
  // Tag NM, type C (one unsigned byte), value 2. The explicit length 4 makes the string the exact
  // bytes of the field.
  r.aux = std::string("NMC\x02", 4);
  return r;
}

}  // namespace

// Our reader and writer reproduce every record of real files exactly, as
// samtools sees them.
TEST(BamImpl, RoundTripMatchesSamtools) {
  TempDir tmp;
  const std::string hts = testutil::htslib_test_dir();
  const std::string sat = std::string(testutil::samtools_test_dir()) + "/dat";
  std::vector<std::string> inputs = {hts + "/range.bam", hts + "/colons.bam"};
  for (const std::string& p : glob_paths(hts + "/mpileup/*.bam")) inputs.push_back(p);
  for (const char* s : {"a", "b", "c"}) inputs.push_back(sat + "/test_input_1_" + s + ".bam");
  std::vector<std::string> sams;
  for (const char* pat : {"/ce#*.sam", "/c1#pad*.sam", "/auxf#values.sam", "/ce#unmap*.sam"})
    for (const std::string& p : glob_paths(hts + pat)) sams.push_back(p);
  int converted = 0;
  for (size_t i = 0; i < sams.size(); ++i) {
    std::string bam = tmp.file("sam" + std::to_string(i) + ".bam");
    // A SAM file that samtools itself cannot convert is left out instead of failing the test; the
    // floor on converted below keeps this from hiding a broken setup.
    if (testutil::run("samtools view --no-PG -b -o '" + bam + "' '" + sams[i] + "' 2>/dev/null") == 0) {
      inputs.push_back(bam);
      ++converted;
    }
  }
  EXPECT_GE(converted, 10);
  int checked = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Absent inputs are skipped, which is why checked is counted and compared with a minimum at
    // the end.
    if (!testutil::file_exists(inputs[i])) continue;
    SCOPED_TRACE(inputs[i]);
    std::string out = tmp.file("out" + std::to_string(i) + ".bam");
    std::string why;
    long n = bamtest::copy_bam(inputs[i], out, &why);
    ASSERT_GE(n, 0) << why;
    std::string want = bamtest::samtools_text(inputs[i]);
    // samtools_text reports failure as text, so without this check two failed runs could give
    // equal strings and pass as a match.
    ASSERT_EQ(want.rfind("samtools failed", 0), std::string::npos);
    EXPECT_EQ(bamtest::samtools_text(out), want);
    ++checked;
  }
  // Ten converted files plus the five named BAM files already reach 15, whatever the mpileup
  // pattern finds.
  EXPECT_GE(checked, 15);
}

// Decoding fills the core, the lengths and the cached end of every record.
TEST(BamImpl, DecodedRecordFields) {
  TempDir tmp;
  RawRecord r = good_record("read1", 100);
  // The end is 100 + 10 + 3 = 113, because the insertion consumes no reference. All three
  // operations consume bases, hence 15 in seq.
  r.cigar = {10u << 4, 2u << 4 | 1, 3u << 4};  // 10M2I3M: end 113
  r.seq = std::string(15, 'A');
  r.mtid = 1;
  r.mpos = 7;
  r.isize = -42;
  r.flag = 0x63;
  RawRecord u = good_record("unmapped", 20);
  // With no CIGAR there is nothing to add up, so this record covers the fallback for the cached
  // end: 20 + 1 = 21.
  u.cigar.clear();
  u.flag = 4;
  bamtest::bgzip_to(good_header() + bamtest::raw_record(r) + bamtest::raw_record(u), tmp.file("a.bam"));
  BAMImpl h(tmp.file("a.bam").c_str());
  ASSERT_EQ(h.open("r"), 0);
  ASSERT_EQ(h.readHeader(), 0);
  ASSERT_EQ(h.header->n_targets, 2);
  EXPECT_STREQ(h.header->target_name[1], "chr2");
  EXPECT_EQ(h.header->target_len[0], 1000u);
  EXPECT_STREQ(h.header->text, "@HD\tVN:1.6\tSO:coordinate\n");
  bam1_t* b = nullptr;
  int n = h.bam_read1(b);
  ASSERT_GT(n, 0);
  // The result counts the whole record as stored: the 4-byte length word, the 32-byte core and the
  // data. Here the data is 6 name, 12 CIGAR, 8 packed base, 15 quality and 4 aux bytes, 45 in all,
  // so n is 81.
  EXPECT_EQ(n, 4 + 32 + b->data_len);
  EXPECT_EQ(b->core.pos, 100);
  EXPECT_EQ(b->core.flag, 0x63);
  EXPECT_EQ(b->core.mtid, 1);
  EXPECT_EQ(b->core.mpos, 7);
  EXPECT_EQ(b->core.isize, -42);
  EXPECT_EQ(b->core.n_cigar, 3);
  EXPECT_EQ(b->core.l_qseq, 15);
  EXPECT_EQ(b->l_aux, 4);
  EXPECT_EQ(b->cached_end, 113);
  EXPECT_STREQ(bam1_qname(b), "read1");
  EXPECT_EQ(bam1_aux_int(bam1_aux_find(b, "NM")), 2);
  // Taken before the second read to compare the buffer address. The second record carries 21 data
  // bytes against 45 here, so it fits without the buffer having to grow.
  uint8_t* first = b->data;
  ASSERT_GT(h.bam_read1(b), 0);
  EXPECT_EQ(b->data, first);  // the block is reused
  EXPECT_EQ(b->cached_end, 21);  // no CIGAR: pos + 1
  EXPECT_EQ(h.bam_read1(b), 0);
  bam1_free(b);
}

// Damaged headers fail with the reader's codes and never allocate what the
// stream cannot hold.
TEST(BamImpl, DamagedHeaders) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::string raw;
    int code;
  };
  std::string ok = good_header();
  std::string neg_text = "BAM\1";
  // Read as a signed 32-bit length this is -1.
  bamtest::put32(neg_text, 0xffffffffu);
  std::string huge_text = "BAM\1";
  // Claims 2147483647 bytes of text while three follow, so a reader that allocated by the claim
  // would ask for 2 GB.
  bamtest::put32(huge_text, 0x7fffffffu);
  huge_text += "@HD";
  std::string neg_ref = "BAM\1";
  bamtest::put32(neg_ref, 0);
  // As a signed count this is -16.
  bamtest::put32(neg_ref, 0xfffffff0u);
  std::string many_refs = "BAM\1";
  bamtest::put32(many_refs, 0);
  // The count claims 2147483647 references and the data holds one complete entry, so the failure
  // has to come from running out of data, not from a malformed entry.
  bamtest::put32(many_refs, 0x7fffffffu);
  bamtest::put32(many_refs, 2);
  // The explicit length 2 keeps the NUL, which a plain literal conversion would drop.
  many_refs += std::string("a\0", 2);
  bamtest::put32(many_refs, 10);
  std::string zero_name = "BAM\1";
  bamtest::put32(zero_name, 0);
  bamtest::put32(zero_name, 1);
  // A valid l_name is at least 1, since it counts the terminating NUL.
  bamtest::put32(zero_name, 0);
  bamtest::put32(zero_name, 10);
  std::string no_nul = "BAM\1";
  bamtest::put32(no_nul, 0);
  bamtest::put32(no_nul, 1);
  // l_name 3 covers exactly "chr", so the last byte of the name is 'r' where the NUL must be.
  bamtest::put32(no_nul, 3);
  no_nul += "chr";
  bamtest::put32(no_nul, 10);
  // Code 32 stands for a bad or missing magic and 64 for damage after it. For example, substr(0,
  // 12) keeps the magic, the text length and 4 of the 25 text bytes, so it expects 64.
  std::vector<Case> cases = {
      {"empty data", "", 32},
      {"wrong magic", "BAM\2" + ok.substr(4), 32},
      {"short magic", "BA", 32},
      {"cut in the text", ok.substr(0, 12), 64},
      {"cut in a name", ok.substr(0, ok.size() - 12), 64},
      {"cut in a length", ok.substr(0, ok.size() - 2), 64},
      {"negative l_text", neg_text, 64},
      {"huge l_text", huge_text, 64},
      {"negative n_ref", neg_ref, 64},
      {"n_ref beyond the data", many_refs, 64},
      {"l_name 0", zero_name, 64},
      {"name without NUL", no_nul, 64},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string path = tmp.file("h" + std::to_string(i) + ".bam");
    bamtest::bgzip_to(cases[i].raw, path);
    BAMImpl h(path.c_str());
    // Opening succeeds even for damaged data; the fault shows up when readHeader decodes the
    // stream.
    ASSERT_EQ(h.open("r"), 0);
    EXPECT_EQ(h.readHeader(), -1);
    EXPECT_EQ(h.error(), cases[i].code);
    EXPECT_STREQ(h.errorText(), cases[i].code == 32 ? "Invalid BAM header" : "corrupted or truncated");
    // A failed read must leave no half-built header behind, through the field or the getter.
    EXPECT_EQ(h.header, nullptr);
    EXPECT_EQ(h.getHeader(), nullptr);
  }
  // A 0-byte file is not BGZF at all but is still an invalid BAM header.
  testutil::write_file(tmp.file("zero.bam"), "");
  BAMImpl z(tmp.file("zero.bam").c_str());
  ASSERT_EQ(z.open("r"), 0);
  EXPECT_EQ(z.readHeader(), -1);
  EXPECT_EQ(z.error(), 32);
  // Plain text is a BGZF stream error.
  testutil::write_file(tmp.file("text.bam"), "this is not a BAM file\n");
  BAMImpl t(tmp.file("text.bam").c_str());
  ASSERT_EQ(t.open("r"), 0);
  EXPECT_EQ(t.readHeader(), -1);
  // The exact code is left open here; the test asks for some error with a non-empty text.
  EXPECT_NE(t.error(), 0);
  EXPECT_STRNE(t.errorText(), "");
}

// Damaged records fail with code 64 (or the name and tid codes) instead of
// being decoded out of bounds.
TEST(BamImpl, DamagedRecords) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::string raw;
    int code;
    const char* text;
  };
  auto rec = [](RawRecord r) { return bamtest::raw_record(r); };
  // The name x1 matters: the tid cases look for it in the message on stderr.
  RawRecord base = good_record("x1", 10);
  std::vector<Case> cases;
  {
    // The intact record is 55 bytes: a 4-byte length word, 32 bytes of core and 19 of data. The
    // cuts at 20, at 3 from the end and at 2 therefore fall in the core, the data and the length
    // word.
    std::string s = rec(base);
    cases.push_back({"cut in the core", s.substr(0, 20), 64, "corrupted or truncated"});
    cases.push_back({"cut in the data", s.substr(0, s.size() - 3), 64, "corrupted or truncated"});
    cases.push_back({"cut in the length word", s.substr(0, 2), 64, "corrupted or truncated"});
  }
  {
    RawRecord r = base;
    r.block_size = 32;
    // Keeps the length word and the core, 36 bytes, so block_size is honest but the 3-byte name
    // has no data to come from.
    std::string s = rec(r).substr(0, 36);
    cases.push_back({"block_size 32", s, 64, "corrupted or truncated"});
    // Less than the 32-byte core, so subtracting the core size would give a negative data length.
    r.block_size = 8;
    cases.push_back({"block_size 8", rec(r), 64, "corrupted or truncated"});
    r.block_size = -5;
    cases.push_back({"negative block_size", rec(r), 64, "corrupted or truncated"});
  }
  {
    RawRecord r = base;
    r.name = "";
    // The name is then just its NUL, which is well formed but empty, so it gets its own code 256
    // instead of 64.
    r.l_qname = 1;
    cases.push_back({"l_qname 1", rec(r), 256, "empty query name"});
    r.l_qname = 0;
    cases.push_back({"l_qname 0", rec(r), 256, "empty query name"});
  }
  {
    RawRecord r = base;
    // 200 still fits the 8-bit field, while the block has 19 bytes of data.
    r.l_qname = 200;  // longer than the data
    cases.push_back({"l_qname beyond block_size", rec(r), 64, "corrupted or truncated"});
  }
  {
    RawRecord r = base;
    // l_qname becomes 6 and the last byte is a NUL, so checking the last byte alone would accept
    // this; the first NUL sits at index 2.
    r.name = std::string("ab\0cd", 5);
    cases.push_back({"NUL inside the name", rec(r), 64, "corrupted or truncated"});
    r.name = std::string("ab\0\0", 4);
    cases.push_back({"name padded with NULs", rec(r), 64, "corrupted or truncated"});
    r.name = "abcd";
    r.l_qname = 4;  // last byte 'd', no NUL
    cases.push_back({"name without NUL", rec(r), 64, "corrupted or truncated"});
  }
  {
    RawRecord r = base;
    // 1000 bases would need 500 packed bytes and 1000 quality bytes.
    r.l_qseq = 1000;
    cases.push_back({"sequence beyond the data", rec(r), 64, "corrupted or truncated"});
    r.l_qseq = -3;
    cases.push_back({"negative l_qseq", rec(r), 64, "corrupted or truncated"});
  }
  {
    // Claim 300 CIGAR words but keep only one in the block.
    RawRecord small = base;
    small.cigar = {1u << 4};
    std::string t = rec(small);
    // raw_record takes the CIGAR count from the vector, so the word is patched afterwards. It lies
    // at offset 16, after the length word, tid, pos and the bin word, and holds the flag in the
    // high half and the count in the low half. 300 operations would need 1200 bytes.
    uint32_t fnc = uint32_t(0) << 16 | 300;
    memcpy(&t[16], &fnc, 4);
    cases.push_back({"CIGAR beyond the data", t, 64, "corrupted or truncated"});
  }
  {
    RawRecord r = base;
    r.aux = std::string("XZZabc", 6);  // string without NUL up to the end
    cases.push_back({"unterminated aux string", rec(r), 64, "corrupted or truncated"});
    // The count bytes are little-endian 0x0fffffff, 268435455 elements of 4 bytes, with none
    // present.
    r.aux = std::string("XBBi\xff\xff\xff\x0f", 8);  // array count beyond the block
    cases.push_back({"aux array beyond the data", rec(r), 64, "corrupted or truncated"});
    // Type i needs four value bytes and one is there.
    r.aux = std::string("XIi\x01", 4);  // int32 value cut
    cases.push_back({"cut aux value", rec(r), 64, "corrupted or truncated"});
  }
  {
    // -1 is the only position that means none; CIGAR codes end at 8 (X).
    RawRecord r = base;
    r.pos = -2;
    cases.push_back({"position -2", rec(r), 64, "corrupted or truncated"});
    r.pos = INT32_MIN;
    cases.push_back({"position INT32_MIN", rec(r), 64, "corrupted or truncated"});
    // Back to a valid position, so the CIGAR code is the one thing wrong in the next cases.
    r.pos = 10;
    r.cigar = {2u << 4, 3u << 4 | 9};
    cases.push_back({"CIGAR code 9", rec(r), 64, "corrupted or truncated"});
    // 15 is the largest code four bits can hold. Here the bad operation comes first, in the case
    // before it came last, so both ends of the CIGAR are checked.
    r.cigar = {3u << 4 | 15, 2u << 4};
    cases.push_back({"CIGAR code 15", rec(r), 64, "corrupted or truncated"});
  }
  {
    RawRecord r = base;
    r.tid = 2;  // == n_targets
    cases.push_back({"tid = n_targets", rec(r), 128, "out of bound tid"});
    r.tid = -7;
    cases.push_back({"tid below -1", rec(r), 128, "out of bound tid"});
    r.tid = -2;  // the one value below -1 that was let through
    cases.push_back({"tid -2", rec(r), 128, "out of bound tid"});
    // tid must be valid again, or the mate cases would fail on tid and prove nothing about mtid.
    r.tid = 0;
    r.mtid = 5;
    cases.push_back({"mtid out of bound", rec(r), 128, "out of bound tid"});
    r.mtid = -2;
    cases.push_back({"mtid -2", rec(r), 128, "out of bound tid"});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string path = tmp.file("r" + std::to_string(i) + ".bam");
    // One good record first, so the damage is met mid-file.
    bamtest::bgzip_to(good_header() + rec(good_record("ok", 5)) + cases[i].raw, path);
    BAMImpl h(path.c_str());
    ASSERT_EQ(h.open("r"), 0);
    ASSERT_EQ(h.readHeader(), 0);
    // Out-of-bound tids are also reported on stderr, so the output is captured around the reads
    // and checked below for code 128.
    testing::internal::CaptureStderr();
    long n = 0;
    EXPECT_EQ(read_all(h, &n), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The good record in front was delivered, and the damaged one was not counted.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(h.error(), cases[i].code);
    EXPECT_STREQ(h.errorText(), cases[i].text);
    if (cases[i].code == 128) {
      EXPECT_NE(err.find("Corrupt bam: read x1 has out of bound tid"), std::string::npos) << err;
    }
  }
}

// The end of the data ends reading, with or without the end-of-file block;
// a stream cut inside a compressed block is a stream error.
TEST(BamImpl, FileEnds) {
  TempDir tmp;
  std::string raw = good_header();
  for (int i = 0; i < 50; ++i) raw += bamtest::raw_record(good_record(("n" + std::to_string(i)).c_str(), i));
  bamtest::bgzip_to(raw, tmp.file("full.bam"));
  std::string full = testutil::read_file(tmp.file("full.bam"));
  // Confirms that the last 28 bytes are the end-of-file block, because both truncated files are
  // cut by counting from the end.
  ASSERT_EQ(full.compare(full.size() - 28, 28, std::string(reinterpret_cast<const char*>(BGZFHandle::kEofBlock), 28)),
            0);
  testutil::write_file(tmp.file("noeof.bam"), full.substr(0, full.size() - 28));
  // 40 bytes are the 28 of the end-of-file block plus the last 12 of the data block before it.
  testutil::write_file(tmp.file("cut.bam"), full.substr(0, full.size() - 40));
  for (const char* name : {"full.bam", "noeof.bam"}) {
    SCOPED_TRACE(name);
    BAMImpl h(tmp.file(name).c_str());
    ASSERT_EQ(h.open("r"), 0);
    ASSERT_EQ(h.readHeader(), 0);
    long n = 0;
    EXPECT_EQ(read_all(h, &n), 0);
    EXPECT_EQ(n, 50);
  }
  BAMImpl h(tmp.file("cut.bam").c_str());
  ASSERT_EQ(h.open("r"), 0);
  long n = 0;
  // Header and records are small enough to share one compressed block, so the cut may already fail
  // readHeader. Either place is accepted, as long as an error is set at the end.
  if (h.readHeader() == 0) {
    EXPECT_EQ(read_all(h, &n), -1);
  }
  EXPECT_NE(h.error(), 0);
}

// The header is written as the format says and ends a BGZF block; names of
// 0 or 1 byte are refused on output.
TEST(BamImpl, WriteHeaderAndRecordChecks) {
  TempDir tmp;
  // Zero-initialised, so there are no targets, and the text pointer below borrows the local
  // string.
  bam_header_t h{};
  std::string text = "@CO\tonly a comment\n";
  h.text = text.data();
  h.l_text = static_cast<uint32_t>(text.size());
  {
    BAMImpl w(tmp.file("empty.bam").c_str());
    ASSERT_EQ(w.open("w"), 0);
    w.setHeader(&h);
    ASSERT_EQ(w.writeHeader(), 0);
    // A BGZF offset keeps the position inside the block in the low 16 bits and the block's file
    // offset above them. Zero below and non-zero above mean the header was flushed and records
    // start in a fresh block.
    EXPECT_EQ(w.tell() & 0xffff, 0);
    EXPECT_GT(w.tell() >> 16, 0);
    bam1_t* b = bam1_init();
    // The empty name is stored as its NUL alone, giving the l_qname of 1 asserted next.
    bam1_setup(b, "", 0, 4, -1, -1, 0, 0, 0, nullptr, -1, -1, 0, 0, nullptr, nullptr, 0, nullptr);
    ASSERT_EQ(b->core.l_qname, 1);
    EXPECT_EQ(w.write(b), -1);
    EXPECT_EQ(w.error(), 256);
    EXPECT_STREQ(w.errorText(), "output empty query name");
    bam1_setup(b, "ok", 2, 4, -1, -1, 0, 0, 0, nullptr, -1, -1, 0, 3, "ACG", nullptr, 0, nullptr);
    // The refused record must not stop the writer: the next valid one goes through, and the count
    // is 4 + 32 + data as on the read side.
    EXPECT_EQ(w.write(b), 36 + b->data_len);
    bam1_free(b);
    // h is a local variable, so the writer is detached from it before closing.
    w.setHeader(nullptr);
    ASSERT_EQ(w.close(), 0);
  }
  std::string want = "BAM\1";
  bamtest::put32(want, static_cast<uint32_t>(text.size()));
  want += text;
  bamtest::put32(want, 0);
  std::string got = testutil::run_output("bgzip -dc '" + tmp.file("empty.bam") + "'");
  // The stream also holds the record, so just the leading bytes are compared, once they are known
  // to be enough.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(got.substr(0, want.size()), want);
  // One record in the output shows that the refused write left nothing in the file. The position
  // -1 prints as 0 and the missing qualities as *.
  EXPECT_EQ(bamtest::samtools_text(tmp.file("empty.bam")),
            "@CO\tonly a comment\nok\t4\t*\t0\t0\t*\t*\t0\t0\tACG\t*\n");
}

// Re-reading the header (skipHeader) keeps the current one and leaves the
// stream at the first record; clones read independently.
TEST(BamImpl, SkipHeaderAndClone) {
  TempDir tmp;
  std::string raw = good_header();
  for (int i = 0; i < 3; ++i) raw += bamtest::raw_record(good_record(("s" + std::to_string(i)).c_str(), i));
  bamtest::bgzip_to(raw, tmp.file("a.bam"));
  BAMImpl h(tmp.file("a.bam").c_str());
  ASSERT_EQ(h.open("r"), 0);
  ASSERT_EQ(h.readHeader(), 0);
  bam_header_t* kept = h.header;
  bam1_t* b = nullptr;
  ASSERT_GT(h.bam_read1(b), 0);
  ASSERT_GT(h.bam_read1(b), 0);
  // After two reads the stream stands at the third record, s2, which the clone seeks to below.
  int64_t third = h.tell();
  ASSERT_EQ(h.skipHeader(), 0);
  EXPECT_EQ(h.header, kept);
  ASSERT_GT(h.bam_read1(b), 0);
  EXPECT_STREQ(bam1_qname(b), "s0");

  // The clone starts without a header and points at h's stats, so h must outlive it; declared
  // later, c is destroyed first.
  std::unique_ptr<BAMHandle> c(h.clone());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->header, nullptr);
  EXPECT_EQ(c->parentStats, &h.stats);
  EXPECT_EQ(c->seek(third), 0);
  ASSERT_GT(c->bam_read1(b), 0);
  EXPECT_STREQ(bam1_qname(b), "s2");
  // h had read s0 after skipHeader, so getting s1 here shows that the clone's seek and read did
  // not move h.
  ASSERT_GT(h.bam_read1(b), 0);
  EXPECT_STREQ(bam1_qname(b), "s1");
  bam1_free(b);
}

// A SAM header next to the file (path + ".hdr") replaces the stored header.
TEST(BamImpl, SideHeaderFileReplacesHeader) {
  TempDir tmp;
  std::string path = tmp.file("a.bam");
  bamtest::bgzip_to(good_header() + bamtest::raw_record(good_record("h1", 3)), path);
  // Same count and lengths as the stored references but other names, so the names tell which
  // header was used and the record's tid stays valid.
  std::string side = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:one\tLN:1000\n@SQ\tSN:two\tLN:500\n@RG\tID:x\tSM:y\n";
  testutil::write_file(path + ".hdr", side);
  BAMImpl h(path.c_str());
  ASSERT_EQ(h.open("r"), 0);
  ASSERT_EQ(h.readHeader(), 0);
  ASSERT_NE(h.header, nullptr);
  EXPECT_STREQ(h.header->text, side.c_str());
  ASSERT_EQ(h.header->n_targets, 2);
  EXPECT_STREQ(h.header->target_name[0], "one");
  EXPECT_EQ(h.header->target_len[1], 500u);
  // The stored header is still in the stream though its contents were replaced, so it has to be
  // passed over for the next read to land on h1.
  ASSERT_EQ(h.skipHeader(), 0);
  bam1_t* b = nullptr;
  ASSERT_GT(h.bam_read1(b), 0);
  EXPECT_STREQ(bam1_qname(b), "h1");
  bam1_free(b);
}
