// The merged read-file header: contigs and their per-input translations,
// read groups, @PG/@CO lines, the input checks with their one-per-line
// reports, contig reordering against a reference, and the reference
// dictionary of a CRAM input.

#include "readdata/ReadFileHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bam_test_util.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/bamimpl.h"
#include "readdata/cram/cram.h"
#include "readdata/fahandle.h"
#include "readdata/replacerg.h"
#include "readdata/samhandle.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

std::string fixture_sam(const std::string& name) {
  return std::string(testutil::samtools_test_dir()) + "/dat/" + name + ".sam";
}

// The samtools merge fixture as BAM. With fix, the @HD line says
// SO:coordinate and every @RG line gets SM set to its ID, so that the
// header passes the input checks.
std::string fixture_bam(const TempDir& dir, const std::string& name, bool fix) {
  std::string text = testutil::read_file(fixture_sam(name));
  if (fix) text = bamtest::with_sort_order_and_samples(text);
  std::string bam = dir.file(name + (fix ? ".fixed.bam" : ".bam"));
  bamtest::sam_text_to_bam(text, dir.file(name + (fix ? ".fixed.sam" : ".sam")), bam);
  return bam;
}

// A BAM file with only a header (text and binary reference list as given).
std::string header_bam(const TempDir& dir, const std::string& name, const std::string& text,
                       const std::vector<bamtest::Ref>& refs) {
  // The text and the binary list go in as given and may disagree: the third input of the read
  // group conflict row has chr1 in the list and no @SQ line in its text.
  std::string path = dir.file(name + ".bam");
  bamtest::bgzip_to(bamtest::raw_header(text, refs), path);
  return path;
}

// Handles in input order; the index in handles is the input number that inputTids, remapTids and
// getReadGroup go by. owned keeps what add opened. A test may also push a handle it owns itself,
// which then must outlive the header built on it.
struct Inputs {
  std::vector<std::unique_ptr<BAMHandle>> owned;
  std::vector<BAMHandle*> handles;
  void add(const std::string& path) {
    owned.emplace_back(openReadFile(path.c_str(), nullptr, false));
    handles.push_back(owned.back().get());
  }
};

std::vector<std::string> contig_names(const ReadFileHeader& h) {
  std::vector<std::string> out;
  for (const Contig& c : h.contigs) out.push_back(c.name);
  return out;
}

// @SQ names of a SAM header text, in order.
std::vector<std::string> sq_names(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("@SQ\t", 0) != 0) continue;
    // The tab is part of the search so that SN: inside another field's value is not taken. For
    // SN:chr1 followed by LN:100 the tabs are at 3 and 11, so the name starts at 7 and is 11 - 3 -
    // 4 = 4 long. end is npos when SN is the last field.
    size_t sn = line.find("\tSN:");
    size_t end = line.find('\t', sn + 1);
    out.push_back(line.substr(sn + 4, end == std::string::npos ? std::string::npos : end - sn - 4));
  }
  return out;
}

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  std::string x;
  while (std::getline(in, x, '\t')) f.push_back(x);
  return f;
}

// A header text that passes the checks with shared read groups. It ends in a newline so that the
// rows of InputChecks can append lines to it.
const std::string kGood = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100\n@RG\tID:rg1\tSM:s1\n";

std::string two_contig_header(const char* a, const char* b) {
  return std::string("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:") + a + "\tLN:100\n@SQ\tSN:" + b +
         "\tLN:100\n@RG\tID:rg1\tSM:s1\n";
}

}  // namespace

// Merges three inputs, checks the resulting tables, then runs the records of the last input
// through the translation and compares them with samtools. Capture starts before the constructor
// because that is where messages would be written.
TEST(ReadFileHeaderTest, MergesSamtoolsFixtures) {
  TempDir dir;
  std::string a = fixture_bam(dir, "test_input_1_a", true);
  std::string b = fixture_bam(dir, "test_input_1_b", true);
  std::string c = fixture_bam(dir, "test_input_1_c", true);
  Inputs in;
  for (const std::string& p : {a, b, c}) in.add(p);

  testing::internal::CaptureStderr();
  ReadFileHeader h(in.handles, nullptr, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ASSERT_EQ(contig_names(h), (std::vector<std::string>{"insert", "ref1", "ref2", "ref3"}));
  EXPECT_EQ(h.contigs[0].length, 599u);
  EXPECT_EQ(h.contigs[3].length, 4u);
  // Indexed by merged contig, giving the input's own number or -1 when it lacks the contig: c has
  // ref1 as 0 and ref2 as 1, and neither insert nor ref3. inputNames goes by the input's own
  // numbering instead.
  EXPECT_EQ(h.inputTids[2], (std::vector<int32_t>{-1, 0, 1, -1}));
  ASSERT_EQ(h.inputNames[2].size(), 2u);
  EXPECT_STREQ(h.inputNames[2][0], "ref1");
  EXPECT_EQ(h.inputNames[2][0], h.contigs[1].name);  // shared storage

  // The same three read groups everywhere once PG is dropped: one entry each.
  ASSERT_EQ(h.readGroups.size(), 3u);
  EXPECT_EQ(h.rgLines, (std::vector<std::string>{"@RG\tID:fish\tSM:fish", "@RG\tID:cow\tPU:13_&^&&*(:332\tSM:cow",
                                                  "@RG\tPU:*9u8jkjjkjd:\tID:colt\tSM:colt"}));
  const ReadGroup& cow = h.readGroups[1];
  EXPECT_STREQ(cow.id, "cow");
  EXPECT_STREQ(cow.sample, "cow");
  EXPECT_STREQ(cow.unit, "13_&^&&*(:332");
  // A tag the @RG line does not have is a null pointer, not an empty string.
  EXPECT_EQ(cow.platform, nullptr);
  EXPECT_EQ(cow.index, 1);
  EXPECT_EQ(cow.sampleIndex, 1);
  EXPECT_EQ(cow.header, &h);
  EXPECT_EQ(h.readGroups[0].attrs.count("PG"), 0u);
  EXPECT_EQ(h.samples.size(), 3u);
  EXPECT_EQ(h.readGroupIndex.at("colt"), 2);

  EXPECT_EQ(h.pgLines, (std::vector<std::string>{"@PG\tID:bull\tPP:donkey", "@PG\tID:donkey", "@PG\tID:moose",
                                                  "@PG\tPP:moose\tID:cow", "@PG\tID:llama"}));
  // pgLines holds a repeated line once, five in all here, while pgRecords has nine entries that
  // name their input: four from a, three from b and two from c.
  ASSERT_EQ(h.pgRecords.size(), 9u);
  std::vector<int32_t> from;
  for (const PgSource& p : h.pgRecords) from.push_back(p.input);
  EXPECT_EQ(from, (std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1, 2, 2}));
  EXPECT_EQ(h.coLines, (std::vector<std::string>{"@CO\t", "@CO\tDo you know?",
                                                  "@CO\tAnother comment from test_input_1_c"}));
  EXPECT_TRUE(h.otherLines.empty());
  EXPECT_EQ(h.sqEntries.at("insert").line, "@SQ\tSN:insert\tLN:599");
  EXPECT_EQ(h.sqEntries.at("ref1").attrs.at("LN"), "45");

  // Every record of input c, translated and looked up, against samtools.
  std::vector<std::string> lines;
  {
    std::istringstream out(testutil::run_output("samtools view '" + c + "'"));
    std::string l;
    while (std::getline(out, l)) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 13u);
  bam1_t* rec = nullptr;
  // The deleter gets the address of rec, not its value, so it frees whatever record rec points to
  // when the scope ends, also after an ASSERT has returned early. rec starts as null and is filled
  // by bam_read1.
  std::unique_ptr<bam1_t*, void (*)(bam1_t**)> release(&rec, [](bam1_t** p) { bam1_free(*p); });
  size_t n = 0, withoutGroup = 0;
  while (in.handles[2]->bam_read1(rec) > 0) {
    ASSERT_LT(n, lines.size());
    std::vector<std::string> f = split_fields(lines[n++]);
    // Has to come before the lookups: it rewrites the record's tids from c's numbering to the
    // merged one, ref1 from 0 to 1, and h.contigs is indexed by the merged one.
    h.remapTids(rec, 2);
    EXPECT_EQ(rec->core.tid < 0 ? "*" : h.contigs[rec->core.tid].name, f[2]) << f[0];
    // SAM writes = for a mate on the same contig, so the expected name then comes from field 2.
    std::string mate = f[6] == "=" ? f[2] : f[6];
    EXPECT_EQ(rec->core.mtid < 0 ? "*" : h.contigs[rec->core.mtid].name, mate) << f[0];
    std::string rgField;
    for (size_t i = 11; i < f.size(); ++i)
      if (f[i].rfind("RG:Z:", 0) == 0) rgField = f[i];
    if (rgField.empty()) {
      // A record with no RG tag is an error for getReadGroup, not a null result. The count after
      // the loop requires exactly one such record.
      EXPECT_THROW(h.getReadGroup(rec, 2), RuntimeError) << f[0];
      ++withoutGroup;
    } else {
      EXPECT_EQ("RG:Z:" + std::string(h.getReadGroup(rec, 2)->id), rgField) << f[0];
    }
  }
  EXPECT_EQ(n, lines.size());
  EXPECT_EQ(withoutGroup, 1u);
}

TEST(ReadFileHeaderTest, ContigOrderAgreesWithSamtoolsMerge) {
  TempDir dir;
  std::string a = fixture_bam(dir, "test_input_1_a", true);
  std::string c = fixture_bam(dir, "test_input_1_c", true);
  // The first input sets the start of the merged order and a later one adds what is new, so the
  // same two files are compared in both orders.
  for (const auto& order : {std::vector<std::string>{c, a}, std::vector<std::string>{a, c}}) {
    Inputs in;
    std::string args;
    for (const std::string& p : order) {
      in.add(p);
      args += " '" + p + "'";
    }
    ReadFileHeader h(in.handles, nullptr, 1);
    std::string merged = dir.file("merged.bam");
    ASSERT_EQ(testutil::run("samtools merge -f --no-PG -o '" + merged + "'" + args + " 2>/dev/null"), 0);
    EXPECT_EQ(contig_names(h), sq_names(testutil::run_output("samtools view -H '" + merged + "'")));
    // With c first, ref1 and ref2 lead the merged list. Input a numbers insert, ref1, ref2 and
    // ref3 as 0 to 3, so its map reads 1, 2, 0, 3.
    if (order[0] == c) { EXPECT_EQ(h.inputTids[1], (std::vector<int32_t>{1, 2, 0, 3})); }
  }
}

// The problems of both inputs are collected before the single throw. Missing SM tags are reported
// for a and not again for b, which repeats the same read groups.
TEST(ReadFileHeaderTest, RawFixturesAreRefusedWithOneLinePerProblem) {
  TempDir dir;
  std::string a = fixture_bam(dir, "test_input_1_a", false);
  std::string b = fixture_bam(dir, "test_input_1_b", false);
  Inputs in;
  in.add(a);
  in.add(b);
  testing::internal::CaptureStderr();
  try {
    ReadFileHeader h(in.handles, nullptr, 1);
    // ADD_FAILURE does not return, so the stderr capture is still ended below.
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Error: Invalid input BAM files");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: BAM file " + a + " is not sorted by coordinate\n" +
                "Error: Readgroup fish from BAM file " + a + " has no SM tag\n" +
                "Error: Readgroup cow from BAM file " + a + " has no SM tag\n" +
                "Error: Readgroup colt from BAM file " + a + " has no SM tag\n" +
                "Error: BAM file " + b + " is not sorted by coordinate\n");
}

TEST(ReadFileHeaderTest, InputChecks) {
  // A row is a set of header-only inputs, the read group mode and the exact stderr text. With
  // shared 1 a repeated identical read group is fine and an input without any is refused; with 0
  // it is the other way round. A length conflict such as 100 against 120 is reported twice, once
  // for the contigs and once for the LN tags of the @SQ lines.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<bamtest::Ref>>> inputs;
    int shared;
    std::string expected;  // {0}, {1}: paths of the inputs
  };
  const std::vector<bamtest::Ref> chr1{{"chr1", 100}};
  const std::vector<Case> cases = {
      {"identical inputs", {{kGood, chr1}, {kGood, chr1}}, 1, ""},
      {"identical read group repeated in one input",
       {{kGood + "@RG\tID:rg1\tSM:s1\n", chr1}}, 1, ""},
      {"contig length",
       {{kGood, chr1}, {"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:120\n@RG\tID:rg1\tSM:s1\n", {{"chr1", 120}}}},
       1,
       "Error: Incompatible contig length (chr1) among input BAM files\n"
       "Error: Inconsistent LN tag in @SQ lines for SN:chr1 in the input headers/dict\n"},
      {"no @HD", {{"@SQ\tSN:chr1\tLN:100\n@RG\tID:rg1\tSM:s1\n", chr1}}, 1,
       "Error: The header line (@HD) is missing in BAM file {0}\n"},
      {"unsorted", {{"@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:100\n@RG\tID:rg1\tSM:s1\n", chr1}}, 1,
       "Error: BAM file {0} is not sorted by coordinate\n"},
      {"no @RG, shared", {{"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100\n", chr1}}, 1,
       "Error: There is no readgroup (@RG) in BAM file {0}\n"},
      {"no @RG, per input", {{"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100\n", chr1}}, 0, ""},
      {"read group without ID", {{kGood + "@RG\tSM:s2\n", chr1}}, 1,
       "Error: Readgroup from {0} does not have ID\n"},
      {"read group without SM", {{kGood + "@RG\tID:rg2\tLB:x\n", chr1}}, 1,
       "Error: Readgroup rg2 from BAM file {0} has no SM tag\n"},
      {"read group conflict",
       {{kGood, chr1}, {kGood, chr1}, {"@HD\tVN:1.6\tSO:coordinate\n@RG\tID:rg1\tSM:s2\n", chr1}}, 1,
       "Readgroup rg1 with different attributes is present in multiple bam files: {0}, {1}, {2}.\n"},
      {"read group twice in one input, per input", {{kGood + "@RG\tID:rg1\tSM:s1\n", chr1}}, 0,
       "Error: Readgroup rg1 occurred more than once in BAM file {0}\n"},
      {"M5 mismatch",
       {{"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100\tM5:aaa\n@RG\tID:rg1\tSM:s1\n", chr1},
        {"@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100\tM5:bbb\n@RG\tID:rg1\tSM:s1\n", chr1}},
       1,
       "Error: BAM file {1} @SQ SN:chr1 M5:bbb does not match M5:aaa from {0}\n"
       "Error: Inconsistent M5 tag in @SQ lines for SN:chr1 in the input headers/dict\n"},
      {"@SQ with M5 and no SN", {{kGood + "@SQ\tLN:100\tM5:aaa\n", chr1}}, 1,
       "Error: BAM file {0} does not have SN at one @SQ line\n"
       "Error: BAM file {0} does not have SN at one @SQ line\n"},
      {"malformed lines are reported but accepted", {{kGood + "@SQ\tSN:chr1\tLN:100\tXY\n", chr1}}, 1,
       "Invalid attr \"XY\" in \"@SQ\tSN:chr1\tLN:100\tXY\", in file {0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Inputs in;
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      paths.push_back(header_bam(dir, "in" + std::to_string(i), c.inputs[i].first, c.inputs[i].second));
      in.add(paths.back());
    }
    std::string expected = c.expected;
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string key = "{" + std::to_string(i) + "}";
      for (size_t at; (at = expected.find(key)) != std::string::npos;) expected.replace(at, key.size(), paths[i]);
    }
    // Whether the constructor throws is read off the expected text. The conflict message has no
    // Error: prefix but is fatal, whereas the invalid attribute message is a mere report and the
    // header is still built.
    bool failsExpected = expected.find("Error: ") != std::string::npos ||
                         expected.find("different attributes") != std::string::npos;
    testing::internal::CaptureStderr();
    bool threw = false;
    try {
      ReadFileHeader h(in.handles, nullptr, c.shared);
    } catch (const RuntimeError& e) {
      threw = true;
      EXPECT_STREQ(e.what(), "Error: Invalid input BAM files");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(threw, failsExpected);
  }
}

// The inputs' groups stay apart, giving four readGroups, but output lines are shared by content:
// s1 keeps rg1, both s2 inputs become rg1-dup-1 and s3 becomes rg1-dup-2. An ID alone no longer
// identifies a group, and readGroupIndex stays empty.
TEST(ReadFileHeaderTest, PerInputReadGroupsGetDupIds) {
  TempDir dir;
  Inputs in;
  const std::vector<bamtest::Ref> chr1{{"chr1", 100}};
  const char* hd = "@HD\tVN:1.6\tSO:coordinate\n";
  for (const char* sm : {"s1", "s2", "s2", "s3"})
    in.add(header_bam(dir, std::string("in_") + std::to_string(in.handles.size()),
                      std::string(hd) + "@RG\tID:rg1\tSM:" + sm + "\n", chr1));
  ReadFileHeader h(in.handles, nullptr, 0);
  EXPECT_EQ(h.readGroups.size(), 4u);
  EXPECT_TRUE(h.readGroupIndex.empty());
  EXPECT_EQ(h.rgLines, (std::vector<std::string>{"@RG\tID:rg1\tSM:s1", "@RG\tID:rg1-dup-1\tSM:s2",
                                                  "@RG\tID:rg1-dup-2\tSM:s3"}));
  ASSERT_EQ(h.rgRenames.size(), 4u);
  EXPECT_TRUE(h.rgRenames[0].empty());
  EXPECT_EQ(h.rgRenames[1].at("rg1"), "rg1-dup-1");
  EXPECT_EQ(h.rgRenames[2].at("rg1"), "rg1-dup-1");
  EXPECT_EQ(h.rgRenames[3].at("rg1"), "rg1-dup-2");
  EXPECT_EQ(h.samples.size(), 3u);
}

TEST(ReadFileHeaderTest, RemapTidsAndReadGroups) {
  TempDir dir;
  Inputs in;
  in.add(header_bam(dir, "a", two_contig_header("chr1", "chr2"), {{"chr1", 100}, {"chr2", 100}}));
  in.add(header_bam(dir, "b", two_contig_header("chr2", "chr3"), {{"chr2", 100}, {"chr3", 100}}));
  ReadFileHeader h(in.handles, nullptr, 1);
  ASSERT_EQ(contig_names(h), (std::vector<std::string>{"chr1", "chr2", "chr3"}));
  EXPECT_EQ(h.inputTids[1], (std::vector<int32_t>{-1, 0, 1}));
  ASSERT_EQ(h.inputNames[1].size(), 2u);
  EXPECT_STREQ(h.inputNames[1][1], "chr3");

  bam1_t* b = bam1_init();
  // Input 1 numbers chr2 and chr3 as 0 and 1, the merged header as 1 and 2. In the row with tid 7
  // the mate tid 0 would translate to 1 but stays 0: a record on an unknown contig is left alone
  // as a whole.
  struct Case {
    int input;
    int32_t tid, mtid;
    int32_t wantTid, wantMtid;
  } cases[] = {
      {1, 0, 0, 1, 1},    // same contig on both sides
      {1, 0, -1, 1, -1},  // no mate contig
      {1, 1, 0, 2, 1},
      {0, 1, 0, 1, 0},    // first input: numbering unchanged
      {1, 7, 0, 7, 0},    // unknown contig: untouched
      {1, -1, -1, -1, -1},
      {5, 0, 0, 0, 0},    // no such input
  };
  for (const Case& c : cases) {
    ASSERT_EQ(bam1_setup(b, "r1", 2, 0, c.tid, 10, 11, 60, 0, nullptr, c.mtid, 5, 0, 0, nullptr, nullptr, 0,
                         nullptr),
              0);
    h.remapTids(b, c.input);
    EXPECT_EQ(b->core.tid, c.wantTid) << c.input << " " << c.tid << " " << c.mtid;
    EXPECT_EQ(b->core.mtid, c.wantMtid) << c.input << " " << c.tid << " " << c.mtid;
  }
  // A bad mate tid is treated more strictly than a bad tid: with the valid tid 0 and mate tid 5
  // the call throws. The message counts positions from 1, so 10 prints as 11.
  bam1_setup(b, "r1", 2, 0, 0, 10, 11, 60, 0, nullptr, 5, 5, 0, 0, nullptr, nullptr, 0, nullptr);
  try {
    h.remapTids(b, 1);
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error: Corrupt bam: read r1 at chr2:11 has out of bound mate tid 5 in bam file " + in.handles[1]->path +
                  "\n");
  }

  // Read groups by the RG tag.
  try {
    // The record was set up with no tags, so the lookup fails for want of the RG tag itself.
    h.getReadGroup(b, 1);
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Read r1 from " + in.handles[1]->path + " has no readgroup\n");
  }
  // Length 4 counts the terminating zero, which belongs to the data of a Z tag.
  bam1_aux_append(b, "RG", 'Z', 4, reinterpret_cast<const uint8_t*>("rg1"));
  EXPECT_EQ(h.getReadGroup(b, 1), &h.readGroups[0]);
  // The old tag goes first; with two RG tags on the record the lookup could still find rg1.
  bam1_aux_remove(b, bam1_aux_find(b, "RG"));
  bam1_aux_append(b, "RG", 'Z', 4, reinterpret_cast<const uint8_t*>("rg9"));
  try {
    h.getReadGroup(b, 0);
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error: Read r1 from " + in.handles[0]->path + " has a readgroup rg9 not present in the BAM header\n");
  }
  bam1_free(b);
}

// An input with several contigs out of place gets the order message once.
TEST(ReadFileHeaderTest, CheckContigsReportsAnInputOutOfOrderOnce) {
  TempDir dir;
  Inputs in;
  in.add(header_bam(dir, "rev",
                    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr3\tLN:100\n@SQ\tSN:chr2\tLN:100\n"
                    "@SQ\tSN:chr1\tLN:100\n@RG\tID:rg1\tSM:s1\n",
                    {{"chr3", 100}, {"chr2", 100}, {"chr1", 100}}));
  const std::vector<Contig> reference{{"chr1", 0, 100}, {"chr2", 0, 100}, {"chr3", 0, 100}};
  ReadFileHeader h(in.handles, nullptr, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(h.checkContigs(reference, 0), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Contigs in bam file " + in.handles[0]->path +
                     " are not in the same order as the reference contigs. The input bam file need be sorted in the "
                     "reference order.\n");
  // The result -1 does not mean that nothing changed: the merged contigs were put in reference
  // order, and the input's map now runs 2, 1, 0 because it lists chr3 first.
  EXPECT_EQ(h.inputTids[0], (std::vector<int32_t>{2, 1, 0}));
}

// Input a lists chr2 before chr1, while b agrees with the reference. checkContigs changes the
// header in place, so each block builds its own from the same handles.
TEST(ReadFileHeaderTest, CheckContigsReordersAndChecksOrder) {
  TempDir dir;
  Inputs in;
  in.add(header_bam(dir, "a", two_contig_header("chr2", "chr1"), {{"chr2", 100}, {"chr1", 100}}));
  in.add(header_bam(dir, "b", two_contig_header("chr1", "chr3"), {{"chr1", 100}, {"chr3", 100}}));
  const std::vector<Contig> reference{{"chr1", 0, 100}, {"chr2", 0, 100}, {"chr3", 0, 100}, {"chrX", 0, 50}};
  {
    ReadFileHeader h(in.handles, nullptr, 1);
    ASSERT_EQ(contig_names(h), (std::vector<std::string>{"chr2", "chr1", "chr3"}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.checkContigs(reference, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contigs in bam file " + in.handles[0]->path +
                  " are not in the same order as the reference contigs. The input bam file need be sorted in the "
                  "reference order.\n");
    EXPECT_EQ(contig_names(h), (std::vector<std::string>{"chr1", "chr2", "chr3"}));
    EXPECT_EQ(h.contigIndex.at("chr2"), 1);
    EXPECT_EQ(h.inputTids[0], (std::vector<int32_t>{1, 0, -1}));
    EXPECT_EQ(h.inputTids[1], (std::vector<int32_t>{0, -1, 1}));
    bam1_t* b = bam1_init();
    bam1_setup(b, "r1", 2, 0, 0, 10, 11, 60, 0, nullptr, 1, 5, 0, 0, nullptr, nullptr, 0, nullptr);
    // After the reorder the first input's numbering is no longer the merged one, so its records
    // need translation too: chr2 goes from 0 to 1 and chr1 from 1 to 0.
    h.remapTids(b, 0);  // chr2 / chr1 of input a
    EXPECT_EQ(b->core.tid, 1);
    EXPECT_EQ(b->core.mtid, 0);
    bam1_free(b);
  }
  {
    ReadFileHeader h(in.handles, nullptr, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.checkContigs(reference, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  {
    ReadFileHeader h(in.handles, nullptr, 1);
    // chr3 is missing from this reference. The call fails and, unlike with the wrong order above,
    // leaves the contigs as they were.
    const std::vector<Contig> shortRef{{"chr1", 0, 100}, {"chr2", 0, 100}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.checkContigs(shortRef, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("chr3"), std::string::npos);
    EXPECT_EQ(contig_names(h), (std::vector<std::string>{"chr2", "chr1", "chr3"}));
  }
}

// Derives one order from the partial ones of the inputs. In the first row the merge gives chr2,
// chr3, chr1, and the two partial orders combine to chr1, chr2, chr3. Inputs that contradict each
// other give -1 and keep the merged order.
TEST(ReadFileHeaderTest, DeriveContigOrder) {
  struct Case {
    std::vector<std::vector<const char*>> inputs;
    int result;
    std::vector<std::string> order;
  } cases[] = {
      {{{"chr2", "chr3"}, {"chr1", "chr2"}}, 0, {"chr1", "chr2", "chr3"}},
      {{{"chr1", "chr2"}, {"chr2", "chr1"}}, -1, {"chr1", "chr2"}},
      // chr3 meets no other contig: it still takes part.
      {{{"chr1", "chr2"}, {"chr3"}}, 0, {"chr3", "chr1", "chr2"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Inputs in;
    for (const auto& names : c.inputs) {
      std::string text = "@HD\tVN:1.6\tSO:coordinate\n";
      std::vector<bamtest::Ref> refs;
      for (const char* n : names) {
        text += std::string("@SQ\tSN:") + n + "\tLN:100\n";
        refs.push_back({n, 100});
      }
      text += "@RG\tID:rg1\tSM:s1\n";
      in.add(header_bam(dir, "in" + std::to_string(in.handles.size()), text, refs));
    }
    ReadFileHeader h(in.handles, nullptr, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.deriveContigOrder(), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(contig_names(h), c.order);
    // The maps must agree with the contigs after the call, failed or not: contig t of an input,
    // looked up by name in the merged list, has to lead back to t.
    for (size_t i = 0; i < h.inputs.size(); ++i) {
      for (size_t t = 0; t < h.inputNames[i].size(); ++t)
        EXPECT_EQ(h.inputTids[i][h.contigIndex.at(h.inputNames[i][t])], static_cast<int32_t>(t));
    }
  }
}

// The reference's .dict against the inputs' @SQ lines: every tag for CRAM,
// only the M5 digests (where both give one) for BAM.
TEST(ReadFileHeaderTest, InputIsCheckedAgainstReferenceDict) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools missing";
  TempDir dir;
  std::string fasta = dir.file("hg.fa");
  testutil::write_file(fasta, ">chr1\n" + std::string(100, 'A') + "\n");
  ASSERT_EQ(testutil::run("samtools faidx '" + fasta + "'"), 0);
  // The dictionary sits beside the FASTA under the same base name. No call is given its path, so
  // it has to be found from the reference. It is rewritten for each row while ref stays open, so
  // its content has to be read at the time of the check.
  std::string dict = dir.file("hg.dict");
  FAHandle ref(fasta.c_str());

  const std::string withM5 = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100\tM5:aaa\n@RG\tID:rg1\tSM:s1\n";
  const std::string withoutM5 = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100\n@RG\tID:rg1\tSM:s1\n";
  const std::string mismatch = "Error: dict file {dict} @SQ SN:chr1 M5:bbb does not match M5:aaa from {in}\n";
  // A row gives the expected text for both formats. LN 90 against 100 is an error for CRAM and
  // passes for BAM; differing M5 values are errors for both, and CRAM adds the message on the
  // inconsistent tag.
  struct Case {
    const char* dictText;
    const std::string* header;
    std::string cram;  // expected messages; {dict}, {in}: the paths
    std::string bam;
  } cases[] = {
      {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\tM5:aaa\tUR:file:hg.fa\n", &withM5, "", ""},
      {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\tM5:bbb\n", &withM5,
       mismatch + "Error: Inconsistent M5 tag in @SQ lines for SN:chr1 in the input headers/dict\n", mismatch},
      {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:90\n", &withM5,
       "Error: Inconsistent LN tag in @SQ lines for SN:chr1 in the input headers/dict\n", ""},
      // Either side without M5: nothing to compare.
      {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\tM5:bbb\n", &withoutM5, "", ""},
      {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n", &withM5, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dictText);
    testutil::write_file(dict, c.dictText);
    SamHeaderInfo info(*c.header);
    for (bool isCram : {true, false}) {
      // The test writes no file at this path: header and reference are set by hand, and the name
      // turns up in the messages.
      const std::string in = dir.file(isCram ? "in.cram" : "in.bam");
      std::string expected = isCram ? c.cram : c.bam;
      for (const char* key : {"{dict}", "{in}"})
        while (expected.find(key) != std::string::npos)
          expected.replace(expected.find(key), strlen(key), std::string(key) == "{dict}" ? dict : in);
      // Mode 1 goes through the constructor with shared read groups, mode 0 through
      // validateCramHeaders alone; for CRAM both have to print the same text.
      for (int mode : {1, 0}) {
        if (!isCram && mode == 0) continue;  // validateCramHeaders looks at CRAM inputs only
        std::unique_ptr<BAMHandle> input(isCram ? static_cast<BAMHandle*>(new CRAMImpl(in.c_str()))
                                                : static_cast<BAMHandle*>(new BAMImpl(in.c_str())));
        input->setHeader(info.header);
        input->setReference(&ref);
        std::vector<BAMHandle*> inputs{input.get()};
        testing::internal::CaptureStderr();
        bool threw = false;
        try {
          if (mode) {
            ReadFileHeader h(inputs, nullptr, mode);
            EXPECT_EQ(h.sqEntries.at("chr1").attrs.count("UR"), 0u);  // the dictionary adds nothing
            EXPECT_EQ(h.sqEntries.at("chr1").attrs.count("M5"), c.header == &withM5 ? 1u : 0u);
          } else {
            validateCramHeaders(inputs);
          }
        } catch (const RuntimeError& e) {
          threw = true;
          EXPECT_STREQ(e.what(), "Error: Invalid input BAM files");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected) << (isCram ? "CRAM" : "BAM");
        EXPECT_EQ(threw, !expected.empty());
        // info.header serves three handles per row, so it is taken away from this one before the
        // handle is destroyed.
        input->setHeader(nullptr);
      }
    }
  }
}

TEST(ReadFileHeaderTest, UnreadableHeaderThrowsAtOnce) {
  TempDir dir;
  std::string good = header_bam(dir, "good", kGood, {{"chr1", 100}});
  Inputs in;
  in.add(good);
  CRAMImpl cram(dir.file("x.cram").c_str());  // this build reads no CRAM header
  // Pushed directly and not through add, as cram lives on the stack and Inputs must not own it.
  in.handles.push_back(&cram);
  try {
    ReadFileHeader h(in.handles, nullptr, 1);
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    // The input's own error text is thrown, not the general message that ends a run of collected
    // problems.
    EXPECT_EQ(std::string(e.what()), "Error: Failed to read " + cram.path + ": " + cram.errorText() + "\n");
  }
}

// A read group added by a modifier to a header text without a final
// newline stays a line of its own.
TEST(ReadFileHeaderTest, AddedReadGroupAfterTextWithoutNewline) {
  TempDir dir;
  Inputs in;
  in.add(header_bam(dir, "a", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100", {{"chr1", 100}}));
  // The modifier text holds a backslash and a t, and the resulting line a real tab. The input has
  // no @RG line, which shared mode refuses, so the group has to be added before that check.
  ReadGroupModifier add("=ID:g\\tSM:s", 0);
  std::vector<ReadHeaderModifier*> mods{&add};
  testing::internal::CaptureStderr();
  ReadFileHeader h(in.handles, &mods, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(h.rgLines, (std::vector<std::string>{"@RG\tID:g\tSM:s"}));
  EXPECT_EQ(h.sqEntries.at("chr1").line, "@SQ\tSN:chr1\tLN:100");
  // These are SN and LN. If the new line were glued to the text, LN would read 100@RG and more
  // fields would follow.
  EXPECT_EQ(h.sqEntries.at("chr1").attrs.size(), 2u);
}

// The first occurrence of a line stays in its place and later ones go, adjacent or not. An empty
// string counts as a line like the others.
TEST(ReadFileHeaderTest, RemoveDuplicateLines) {
  std::vector<std::string> v{"a", "b", "a", "c", "b", "", ""};
  removeDuplicateLines(v);
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b", "c", ""}));
}
