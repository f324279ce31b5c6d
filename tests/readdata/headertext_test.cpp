/*
 * Checks how output BAM headers are built. ReadFileHeader merges the input headers, a
 * BamHeaderSpec combines that merge with optional replacements, addProgramLine adds the @PG chain
 * to the spec, and makeBamHeader turns it into text and a target table. Inputs provides handles
 * whose headers come from strings and have to be set before the merge. Expected texts fix order
 * and format exactly, and where samtools is installed it serves as a second judge.
 */
#include "readdata/headertext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bamimpl.h"
#include "readdata/cram/cram.h"
#include "readdata/fahandle.h"
#include "readdata/samhandle.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// The expected VN values are built from this, so it has to equal the version that addProgramLine
// writes.
const char kVersion[] = "pelmorix-vuridera-202503.02";

// Input handles whose headers come from SAM header text (nothing is read
// from the paths, which need not exist).
class Inputs {
 public:
  // The handles are destroyed first, so none is left holding a pointer to a freed header. Each
  // header takes two steps: bam_header_free for its contents, then free for the struct itself.
  ~Inputs() {
    handles.clear();
    for (bam_header_t* h : headers) {
      bam_header_free(h);
      free(h);
    }
  }
  // Takes ownership of the handle; the returned pointer is borrowed and valid as long as this
  // object lives.
  BAMHandle* add(BAMHandle* handle, const std::string& text) {
    SamHeaderInfo info(text);
    // info is local and goes away on return, so the handle is given a duplicate of its header,
    // which the destructor frees.
    bam_header_t* h = bam_header_dup(info.header);
    headers.push_back(h);
    handle->setHeader(h);
    handles.emplace_back(handle);
    return handle;
  }
  BAMHandle* add(const std::string& path, const std::string& text) {
    return add(new BAMImpl(path.c_str()), text);
  }
  // Borrowed pointers in the order of adding. They end with this object, so it has to outlive
  // whatever uses the list.
  std::vector<BAMHandle*> list() const {
    std::vector<BAMHandle*> v;
    for (const auto& h : handles) v.push_back(h.get());
    return v;
  }

 private:
  std::vector<std::unique_ptr<BAMHandle>> handles;
  std::vector<bam_header_t*> headers;
};

// A minimal valid input header with the given extra lines.
std::string inputText(const std::string& rg, const std::string& lines) {
  // The rg argument serves as both ID and sample, so inputs with different values have distinct
  // read groups, while chr1 is common to them. Each line in the second argument has to bring its
  // own newline.
  return "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:" + rg + "\tSM:" + rg + "\n" + lines;
}

// Takes the length from l_text instead of looking for the terminator, so a wrong l_text shows up
// in comparisons.
std::string headerText(const bam_header_t* h) { return std::string(h->text, h->l_text); }

struct HeaderDeleter {
  void operator()(bam_header_t* h) const {
    bam_header_free(h);
    free(h);
  }
};
using HeaderPtr = std::unique_ptr<bam_header_t, HeaderDeleter>;

// samtools' parse of a header text: its re-printed header, and what it
// complained about.
// With addPg samtools links the @PG chain (warning about PP values that name
// no record) and appends its own record to every chain end.
std::string samtoolsHeader(const std::string& text, std::string* complaints, bool addPg = false) {
  TempDir dir;
  testutil::write_file(dir.file("h.sam"), text);
  // Without --no-PG samtools would add its own record and the output could not equal the input.
  // Complaints go to a file so that they stay apart from the header, and they are read before the
  // directory is removed on return.
  std::string out = testutil::run_output(std::string("samtools view -H ") + (addPg ? "" : "--no-PG ") + "'" +
                                         dir.file("h.sam") + "' 2>'" + dir.file("err") + "'");
  *complaints = testutil::read_file(dir.file("err"));
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace

TEST(HeaderText, SpecWithOnlyHeaderSet) {
  Inputs in;
  const std::string m5 = "0123456789abcdef0123456789abcdef";
  in.add("in1.bam",
         "@HD\tVN:1.6\tSO:coordinate\n"
         "@SQ\tSN:chr1\tLN:1000\tM5:" + m5 + "\tAS:hg\n"
         "@SQ\tSN:chr2\tLN:500\tUR:file:/r.fa\n"
         "@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\tPG:bwa\n"
         "@PG\tID:bwa\tPN:bwa\tCL:bwa mem r.fa a.fq\tVN:1\n"
         "@CO\thello: world\n"
         "@XX\tfo:bar\n");
  // chr2 has UR in one input and M5 in the other, and the merged line carries both. The @PG and
  // @CO lines repeat those of the first input exactly and appear once in the result.
  in.add("in2.bam",
         "@HD\tVN:1.6\tSO:coordinate\n"
         "@SQ\tSN:chr2\tLN:500\tM5:fedcba9876543210fedcba9876543210\n"
         "@SQ\tSN:chr3\tLN:10\n"
         "@RG\tID:rg2\tSM:s2\n"
         "@PG\tID:bwa\tPN:bwa\tCL:bwa mem r.fa a.fq\tVN:1\n"
         "@CO\thello: world\n");
  // Declared after the inputs, and so destroyed before the handles it was built from.
  ReadFileHeader merged(in.list(), nullptr, 1);
  BamHeaderSpec spec;
  spec.header = &merged;
  // The empty last argument makes PN fall back to the ID.
  addProgramLine(spec, "pelmorix-Dedup", "driver -t 2 --algo Dedup out.bam", "");
  HeaderPtr h(makeBamHeader(spec));
  // The merged @HD says VN:1.5 although both inputs say 1.6, and the PG attribute of rg1 is not
  // carried over. Attributes are in name order, except that ID leads in @PG lines. The new record
  // points to bwa, the one chain end.
  const std::string expected =
      "@HD\tVN:1.5\tSO:coordinate\n"
      "@SQ\tSN:chr1\tLN:1000\tAS:hg\tM5:" + m5 + "\n"
      "@SQ\tSN:chr2\tLN:500\tM5:fedcba9876543210fedcba9876543210\tUR:file:/r.fa\n"
      "@SQ\tSN:chr3\tLN:10\n"
      "@RG\tID:rg1\tPL:ILLUMINA\tSM:s1\n"
      "@RG\tID:rg2\tSM:s2\n"
      "@PG\tID:bwa\tCL:bwa mem r.fa a.fq\tPN:bwa\tVN:1\n"
      "@PG\tID:pelmorix-Dedup\tCL:driver -t 2 --algo Dedup out.bam\tPN:pelmorix-Dedup\tPP:bwa\tVN:" +
      std::string(kVersion) + "\n"
      "@CO\thello: world\n"
      "@XX\tfo:bar\n";
  EXPECT_EQ(headerText(h.get()), expected);
  // The text is also terminated, with the NUL outside the counted length.
  EXPECT_EQ(h->text[h->l_text], '\0');
  ASSERT_EQ(h->n_targets, 3);
  EXPECT_STREQ(h->target_name[0], "chr1");
  EXPECT_STREQ(h->target_name[2], "chr3");
  EXPECT_EQ(h->target_len[0], 1000u);
  EXPECT_EQ(h->target_len[1], 500u);
  EXPECT_EQ(h->target_len[2], 10u);
  // pgIds holds all IDs in use, including the new one, so that later records can avoid them.
  // pgLeafIds keeps just the chain ends of the inputs.
  EXPECT_EQ(spec.pgIds, (std::set<std::string>{"bwa", "pelmorix-Dedup"}));
  EXPECT_EQ(spec.pgLeafIds, (std::set<std::string>{"bwa"}));

  if (testutil::have_tool("samtools")) {
    // This samtools refuses tags other than HD, SQ, RG, PG and CO.
    const std::string judged = expected.substr(0, expected.find("@XX"));
    std::string complaints;
    EXPECT_EQ(samtoolsHeader(judged, &complaints), judged);
    EXPECT_EQ(complaints, "");
  }
}

TEST(HeaderText, OverridesReplaceTheMergedParts) {
  Inputs in;
  // The input has @CO and @XX lines of its own, so their absence from the output proves
  // replacement rather than addition.
  in.add("in1.bam", inputText("rg1", "@CO\tinput comment\n@XX\tfo:bar\n"));
  ReadFileHeader merged(in.list(), nullptr, 1);
  BamHeaderSpec spec;
  spec.header = &merged;
  spec.hd = "@HD\tVN:1.6\tSO:unsorted";
  // These contigs determine both the @SQ lines and the target table. chrM is not in the input and
  // still comes first, as given.
  spec.contigs = {{"chrM", 0, 16569}, {"chr1", 0, 1000}};
  spec.rgLines = {"@RG\tID:new\tSM:x"};
  spec.pgLines = {"@PG\tID:only"};
  spec.coLines = {"@CO\tmine"};
  spec.otherLines = {"@YY\ta:b"};
  HeaderPtr h(makeBamHeader(spec));
  EXPECT_EQ(headerText(h.get()),
            "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrM\tLN:16569\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:new\tSM:x\n"
            "@PG\tID:only\n@CO\tmine\n@YY\ta:b\n");
  ASSERT_EQ(h->n_targets, 2);
  EXPECT_STREQ(h->target_name[0], "chrM");
  EXPECT_EQ(h->target_len[0], 16569u);
}

// The merged @PG chain of several inputs, then the writing program's
// records, as golden texts; or the error that refuses the inputs.
TEST(HeaderText, ProgramChains) {
  struct Case {
    const char* name;
    std::vector<std::string> pg;  // @PG lines per input
    std::string lines;            // pgLines after addProgramLine
    // The chain ends in set order, each followed by a space.
    std::string leaves;
    // If set, the exact text of the exception; lines and leaves are then not compared.
    std::string error;
  };
  const std::string v = std::string("\tVN:") + kVersion + "\n";
  // Merged records are ordered by content, so IDs do not depend on input order. A clashing record
  // is renamed to its PN plus a counter, or its ID plus a counter when it has no PN, passing over
  // IDs in use: with p and p_1 taken, the record with CL:2 becomes p_2. One new record is added
  // per chain end, in the order of the leaf set, which is why samtools_1 comes before st.
  const Case cases[] = {
      {"identical records collapse",
       {"@PG\tID:bwa\tPN:bwa\tCL:x\tVN:1\n", "@PG\tID:bwa\tPN:bwa\tCL:x\tVN:1\n"},
       "@PG\tID:bwa\tCL:x\tPN:bwa\tVN:1\n"
       "@PG\tID:pelmorix-Dedup\tCL:cmd\tPN:pelmorix-Dedup\tPP:bwa" + v,
       "bwa ", ""},
      {"same ID, other CL: bwa and bwa_1, ordered by CL not by input",
       {"@PG\tID:bwa\tPN:bwa\tCL:y\tVN:1\n", "@PG\tID:bwa\tPN:bwa\tCL:x\tVN:1\n"},
       "@PG\tID:bwa\tCL:x\tPN:bwa\tVN:1\n"
       "@PG\tID:bwa_1\tCL:y\tPN:bwa\tVN:1\n"
       "@PG\tID:pelmorix-Dedup\tCL:cmd\tPN:pelmorix-Dedup\tPP:bwa" + v +
       "@PG\tID:pelmorix-Dedup_1\tCL:cmd\tPN:pelmorix-Dedup\tPP:bwa_1" + v,
       "bwa bwa_1 ", ""},
      {"same program under different parents stays apart, PP re-pointed",
       {"@PG\tID:bwa\tPN:bwa\tCL:a\n@PG\tID:st\tPN:samtools\tCL:sort\tPP:bwa\n",
        "@PG\tID:bwa\tPN:bwa\tCL:b\n@PG\tID:st\tPN:samtools\tCL:sort\tPP:bwa\n"},
       "@PG\tID:bwa\tCL:a\tPN:bwa\n"
       "@PG\tID:bwa_1\tCL:b\tPN:bwa\n"
       "@PG\tID:st\tCL:sort\tPN:samtools\tPP:bwa\n"
       "@PG\tID:samtools_1\tCL:sort\tPN:samtools\tPP:bwa_1\n"
       "@PG\tID:pelmorix-Dedup\tCL:cmd\tPN:pelmorix-Dedup\tPP:samtools_1" + v +
       "@PG\tID:pelmorix-Dedup_1\tCL:cmd\tPN:pelmorix-Dedup\tPP:st" + v,
       "samtools_1 st ", ""},
      {"identical chains under other IDs take the smallest ID",
       {"@PG\tID:x2\tPN:bwa\tCL:a\n@PG\tID:s\tPN:samtools\tPP:x2\n",
        "@PG\tID:x1\tPN:bwa\tCL:a\n@PG\tID:t\tPN:samtools\tPP:x1\n"},
       "@PG\tID:x1\tCL:a\tPN:bwa\n"
       "@PG\tID:s\tPN:samtools\tPP:x1\n"
       "@PG\tID:pelmorix-Dedup\tCL:cmd\tPN:pelmorix-Dedup\tPP:s" + v,
       "s ", ""},
      {"clash without PN builds on the ID",
       {"@PG\tID:p\tCL:2\n", "@PG\tID:p\tCL:1\n@PG\tID:p_1\tCL:0\n"},
       "@PG\tID:p_1\tCL:0\n"
       "@PG\tID:p\tCL:1\n"
       "@PG\tID:p_2\tCL:2\n"
       "@PG\tID:pelmorix-Dedup\tCL:cmd\tPN:pelmorix-Dedup\tPP:p" + v +
       "@PG\tID:pelmorix-Dedup_1\tCL:cmd\tPN:pelmorix-Dedup\tPP:p_1" + v +
       "@PG\tID:pelmorix-Dedup_2\tCL:cmd\tPN:pelmorix-Dedup\tPP:p_2" + v,
       "p p_1 p_2 ", ""},
      {"no @PG anywhere: nothing added", {"", ""}, "", "", ""},
      {"PP cycle", {"@PG\tID:A\tPP:B\n@PG\tID:B\tPP:A\n"}, "", "",
       "Error: BAM file in0.bam has \"@PG\" lines that contain 'PP' attributes that create a cycle\n"},
      {"PP naming itself", {"@PG\tID:x\tPN:x\n", "@PG\tID:A\tPP:A\n"}, "", "",
       "Error: BAM file in1.bam has \"@PG\" lines that contain 'PP' attributes that create a cycle\n"},
      {"PP naming an ID of another input", {"@PG\tID:a\n", "@PG\tID:b\tPP:a\n"}, "", "",
       "Error: BAM file in1.bam has \"@PG\" line that has invalid 'PP' a\n"},
      {"record without ID", {"@PG\tPN:x\n"}, "", "",
       "Error: BAM file in0.bam has \"@PG\" line that doesn't contain 'ID'\n"},
      {"ID twice in one input", {"@PG\tID:a\tCL:1\n@PG\tID:a\tCL:2\n"}, "", "",
       "Error: BAM file in0.bam has duplicated \"@PG\" lines for 'ID' a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    // Numbered names let the error texts tell which input is at fault, and numbered read groups
    // keep the inputs from clashing there.
    for (size_t i = 0; i < c.pg.size(); ++i)
      in.add("in" + std::to_string(i) + ".bam", inputText("rg" + std::to_string(i), c.pg[i]));
    // This stands outside the try block on purpose: inputs with a broken @PG chain still merge,
    // and the error appears only when addProgramLine builds the chain.
    ReadFileHeader merged(in.list(), nullptr, 1);
    BamHeaderSpec spec;
    spec.header = &merged;
    if (!c.error.empty()) {
      try {
        addProgramLine(spec, "pelmorix-Dedup", "cmd", "");
        // Reached only when nothing was thrown, so a chain accepted by mistake fails the test.
        ADD_FAILURE() << "no error";
      } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    addProgramLine(spec, "pelmorix-Dedup", "cmd", "");
    EXPECT_EQ(joinLines(spec.pgLines), c.lines);
    std::string leaves;
    for (const std::string& id : spec.pgLeafIds) leaves += id + " ";
    EXPECT_EQ(leaves, c.leaves);
    HeaderPtr h(makeBamHeader(spec));
    std::string text = headerText(h.get());
    EXPECT_NE(text.find(c.lines), std::string::npos);
    // An empty expected text is found in any string, so the check above proves nothing for that
    // case. This one demands that no @PG line is present at all.
    EXPECT_EQ(text.find("@PG") == std::string::npos, c.lines.empty());
    if (testutil::have_tool("samtools")) {
      // samtools finds the chain ends at exactly the records we added.
      std::string complaints;
      std::string out = samtoolsHeader(text, &complaints, true);
      EXPECT_EQ(complaints, "");
      // samtools has to keep our text unchanged at the front; what follows it is then exactly what
      // samtools appended.
      ASSERT_EQ(out.compare(0, text.size(), text), 0) << out;
      std::set<std::string> ends, added;
      std::istringstream extra(out.substr(text.size()));
      for (std::string line; std::getline(extra, line);) {
        size_t pp = line.find("\tPP:");
        // Skips the four characters of "\tPP:" and reads up to the next TAB. With no further TAB
        // the length becomes very large and substr stops at the end of the line. A record without
        // PP is entered as an empty string.
        ends.insert(pp == std::string::npos ? "" : line.substr(pp + 4, line.find('\t', pp + 1) - pp - 4));
      }
      // The ID starts at offset 7, after "@PG", a TAB and "ID:". Nothing follows the records we
      // added, so these IDs should be all the chain ends that samtools finds.
      std::istringstream ours(c.lines);
      for (std::string line; std::getline(ours, line);)
        if (line.find("\tPN:pelmorix-Dedup\t") != std::string::npos) added.insert(line.substr(7, line.find('\t', 7) - 7));
      // With no @PG line in our text samtools adds a single record without PP, which the loop
      // above entered as an empty string.
      if (added.empty()) added.insert("");
      EXPECT_EQ(ends, added);
    }
  }
}

TEST(HeaderText, AddProgramLineTwiceAndNamed) {
  Inputs in;
  in.add("in0.bam", inputText("rg0", "@PG\tID:bwa\tPN:bwa\n@PG\tID:st\tPN:samtools\tPP:bwa\n"));
  ReadFileHeader merged(in.list(), nullptr, 1);
  BamHeaderSpec spec;
  spec.header = &merged;
  addProgramLine(spec, "pelmorix-Dedup", "", "Dedup");
  // The second record becomes a sibling of the first, not its child: both point to st, because the
  // leaf set stays at the ends of the input chains. Its ID is taken by then, hence the _1. In the
  // first call the empty command leaves CL out, and the last argument sets PN.
  addProgramLine(spec, "pelmorix-Dedup", "c2", "");
  EXPECT_EQ(joinLines(spec.pgLines),
            "@PG\tID:bwa\tPN:bwa\n"
            "@PG\tID:st\tPN:samtools\tPP:bwa\n"
            "@PG\tID:pelmorix-Dedup\tPN:Dedup\tPP:st\tVN:" + std::string(kVersion) + "\n"
            "@PG\tID:pelmorix-Dedup_1\tCL:c2\tPN:pelmorix-Dedup\tPP:st\tVN:" + std::string(kVersion) + "\n");
  EXPECT_EQ(spec.pgLeafIds, (std::set<std::string>{"st"}));
}

TEST(HeaderText, CleanUpOfGivenProgramLines) {
  Inputs in;
  in.add("in0.bam", inputText("rg0", ""));
  ReadFileHeader merged(in.list(), nullptr, 1);
  struct Case {
    std::vector<std::string> lines;
    std::string expected;
  };
  // Repeated IDs are gathered behind their first record and numbered -1, -2. In the second case
  // x-1 is already given, so the record with PN:b becomes x-1-1, while PN:d still gets x-2. A
  // record without ID is dropped there, and of two PN values in one line the last is kept.
  const Case cases[] = {
      {{"@PG\tID:x\tPN:a", "@PG\tID:x\tPN:b"}, "@PG\tID:x\tPN:a\n@PG\tID:x-1\tPN:b\n"},
      {{"@PG\tPN:a\tID:x\tPP:q", "@PG\tID:x\tPN:b", "@PG\tPN:noid", "@PG\tID:y\tPN:c", "@PG\tID:x\tPN:d",
        "@PG\tID:x-1\tPN:e\tPN:f"},
       "@PG\tID:x\tPN:a\tPP:q\n@PG\tID:x-1-1\tPN:b\n@PG\tID:x-2\tPN:d\n@PG\tID:y\tPN:c\n@PG\tID:x-1\tPN:f\n"},
      // A single line is written as given.
      {{"@PG\tPN:noid\tXY"}, "@PG\tPN:noid\tXY\n"},
  };
  for (const Case& c : cases) {
    BamHeaderSpec spec;
    spec.header = &merged;
    spec.pgLines = c.lines;
    HeaderPtr h(makeBamHeader(spec));
    EXPECT_EQ(headerText(h.get()),
              "@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:rg0\tSM:rg0\n" + c.expected);
  }
  // With a built chain the lines are taken as they are.
  BamHeaderSpec spec;
  spec.header = &merged;
  spec.pgLines = {"@PG\tID:x\tPN:a", "@PG\tID:x\tPN:b"};
  // Having IDs here marks the chain as built. Without them the same two lines would come out as x
  // and x-1, as in the first case.
  spec.pgIds = {"x"};
  HeaderPtr h(makeBamHeader(spec));
  EXPECT_NE(headerText(h.get()).find("@PG\tID:x\tPN:a\n@PG\tID:x\tPN:b\n"), std::string::npos);
}

TEST(HeaderText, RecordOrderAndChainLength) {
  PgRecord none, parentA, parentB;
  parentA.attrs = {{"PN", "bwa"}, {"CL", "a"}};
  parentB.attrs = {{"PN", "bwa"}, {"CL", "b"}};
  // Records keep only a pointer to their parent, so parentA and parentB have to outlive the table
  // below.
  auto rec = [](HeaderAttrs attrs, const PgRecord* parent) {
    PgRecord r;
    r.attrs = std::move(attrs);
    r.parent = parent;
    return r;
  };
  struct Case {
    PgRecord a, b;
    bool less, greater;
  };
  // PN, CL, VN and DS take part in the order, while ID, PP and XX do not, so records that differ
  // only in those are equivalent. With equal attributes the parent decides: none comes first, then
  // parentA with CL:a, then parentB with CL:b.
  const Case cases[] = {
      {rec({{"CL", "x"}}, nullptr), rec({{"PN", "a"}}, nullptr), true, false},  // absent PN first
      {rec({{"PN", "a"}, {"CL", "ab"}}, nullptr), rec({{"PN", "a"}, {"CL", "abc"}}, nullptr), true, false},
      {rec({{"PN", "B"}}, nullptr), rec({{"PN", "a"}}, nullptr), true, false},  // byte-wise
      {rec({{"ID", "z"}, {"PP", "q"}, {"XX", "1"}}, nullptr), rec({{"ID", "a"}}, nullptr), false, false},
      {rec({{"DS", "d"}}, nullptr), rec({{"VN", "1"}}, nullptr), true, false},  // VN decides before DS
      {rec({{"PN", "s"}}, nullptr), rec({{"PN", "s"}}, &parentA), true, false},
      {rec({{"PN", "s"}}, &parentA), rec({{"PN", "s"}}, &parentB), true, false},
      {rec({{"PN", "s"}}, &parentA), rec({{"PN", "s"}, {"ID", "other"}}, &parentA), false, false},
  };
  PgRecordLess less;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(less(cases[i].a, cases[i].b), cases[i].less) << i;
    // Tested in both directions, since false both ways is what tells equivalent records from
    // ordered ones.
    EXPECT_EQ(less(cases[i].b, cases[i].a), cases[i].greater) << i;
  }

  // c leads to b and a, a chain of three records, so it exceeds 2 but not 3. x and y name each
  // other; the call has to return even so, and reports the limit as exceeded.
  const std::map<std::string, HeaderAttrs> chain = {
      {"a", {{"ID", "a"}}}, {"b", {{"ID", "b"}, {"PP", "a"}}}, {"c", {{"ID", "c"}, {"PP", "b"}}},
      {"x", {{"ID", "x"}, {"PP", "y"}}}, {"y", {{"ID", "y"}, {"PP", "x"}}}};
  EXPECT_FALSE(pgChainExceeds(chain, "c", 3));
  EXPECT_TRUE(pgChainExceeds(chain, "c", 2));
  EXPECT_FALSE(pgChainExceeds(chain, "unknown", 1));
  EXPECT_TRUE(pgChainExceeds(chain, "a", 0));
  EXPECT_TRUE(pgChainExceeds(chain, "x", 1000));
}

TEST(HeaderText, WriteLinesFlushesEachLine) {
  std::ostringstream out;
  // An empty string still produces a line of its own.
  writeLines(out, {"@CO\ta", "", "@CO\tb"});
  EXPECT_EQ(out.str(), "@CO\ta\n\n@CO\tb\n");
}

// A dictionary made by samtools dict sits beside the reference of a CRAM
// input; its @SQ lines are checked against the input's.
TEST(HeaderText, ReferenceDictionaryOfCramInput) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools not installed";
  TempDir dir;
  const std::string src = std::string(testutil::htslib_test_dir()) + "/ce.fa";
  // The .fai index is copied along with the FASTA, so the index sits beside the copy that is
  // opened below.
  ASSERT_EQ(testutil::run("cp '" + src + "' '" + src + ".fai' '" + dir.path() + "/'"), 0);
  const std::string fa = dir.file("ce.fa");
  const std::string dict = dir.file("ce.dict");
  ASSERT_EQ(testutil::run("samtools dict -o '" + dict + "' '" + fa + "'"), 0);
  EXPECT_EQ(referenceDictPath(fa.c_str()), dict);

  // The input's @SQ lines are those of the dictionary.
  std::string sq = testutil::run_output("grep '^@SQ' '" + dict + "'");
  ASSERT_FALSE(sq.empty());
  const std::string inputHeader = "@HD\tVN:1.6\tSO:coordinate\n" + sq + "@RG\tID:r\tSM:s\n";
  const std::string first = sq.substr(0, sq.find('\n'));
  const size_t m5At = first.find("\tM5:") + 4;
  // "SN:" is at offset 4, so the name starts at 7, and searching from 4 skips the TAB before it.
  // For a name of 12 characters the next TAB is at 19, and 19 - 4 - 3 = 12.
  const std::string sn = first.substr(first.find("SN:") + 3, first.find('\t', 4) - first.find("SN:") - 3);
  const std::string m5 = first.substr(m5At, 32);

  // Both CRAM handles below borrow this reference, so it is declared outside their scopes and
  // outlives them.
  FAHandle ref(fa.c_str());
  {
    Inputs in;
    BAMHandle* cram = in.add(new CRAMImpl(dir.file("in.cram").c_str()), inputHeader);
    // Has to come before the merge, because the dictionary is located through the reference's
    // path.
    cram->setReference(&ref);
    testing::internal::CaptureStderr();
    ReadFileHeader merged(in.list(), nullptr, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(merged.sqEntries.count(sn), 1u);
    EXPECT_EQ(merged.sqEntries.at(sn).attrs.at("M5"), m5);
  }

  // An edited M5 in the dictionary is refused.
  std::string edited = testutil::read_file(dict);
  const std::string bad(32, 'f');
  // Replaces the first match, which belongs to the first contig, the one held in sn. The new value
  // has the same length and is still hexadecimal, so only the comparison with the input can refuse
  // it.
  edited.replace(edited.find(m5), 32, bad);
  testutil::write_file(dict, edited);
  Inputs in;
  BAMHandle* cram = in.add(new CRAMImpl(dir.file("in.cram").c_str()), inputHeader);
  cram->setReference(&ref);
  testing::internal::CaptureStderr();
  try {
    ReadFileHeader merged(in.list(), nullptr, 1);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    // The exception carries only a general text; which contig and which values disagree is told on
    // stderr.
    EXPECT_EQ(std::string(e.what()), "Error: Invalid input BAM files");
  }
  // Taken after the catch, so it includes what was printed before the throw.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: dict file " + dict + " @SQ SN:" + sn + " M5:" + bad + " does not match M5:" + m5 +
                     " from " + dir.file("in.cram") + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: Inconsistent M5 tag in @SQ lines for SN:" + sn + " in the input headers/dict\n"),
            std::string::npos)
      << err;
}
