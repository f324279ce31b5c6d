// CIGAR simplification and its in-place transform.
#include "readdata/simplifycigar.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilterRegistry.h"
#include "base/strutil.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "read_test_util.h"
#include "support/test_util.h"

using readtest::parse_cigar;

namespace {

// Splitting text that ends in a newline leaves an empty last element. Dropping it makes the size
// equal the number of records, which the transform test compares with its case count.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out = split_by_char(s, '\n');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string text(const Cigar& c) { return cigarToString(static_cast<int>(c.size()), c.data()); }

// The three helpers parse the text, run one stage and print the result, so a failing table row
// shows CIGAR text. This one covers clips, end deletions and zero lengths; merged() covers the
// pairing of insertions with deletions; simplified() runs both.
std::string normalized(const std::string& s) {
  Cigar in = parse_cigar(s);
  return text(normalizeCigar(static_cast<int>(in.size()), in.data()));
}
std::string merged(const std::string& s) {
  Cigar in = parse_cigar(s);
  return text(mergeIndelRuns(static_cast<int>(in.size()), in.data()));
}
std::string simplified(const std::string& s) {
  Cigar in = parse_cigar(s);
  return text(simplifyCigar(static_cast<int>(in.size()), in.data()));
}

}  // namespace

TEST(SimplifyCigar, Functions) {
  // Clipped bases fill a deletion next to them: in 5S3D10M three of the five become M, giving 2S
  // and 3+10=13M, and the reference span stays 13. With 7D the clip runs out and 2D remain. An
  // insertion beside a clip joins it (3I+4S=7S), but without a clip it stays.
  const std::pair<const char*, const char*> normalize[] = {
      {"5S3D10M", "2S13M"},   {"5S7D10M", "5M2D10M"}, {"5S5D10M", "15M"},     {"10M2D5S", "12M3S"},
      {"10M7D5S", "10M2D5M"}, {"10M5D5S", "15M"},     {"4S3I10M", "7S10M"},   {"10M3I4S", "10M7S"},
      {"10M2D", "10M"},       {"10M5=2X", "17M"},     {"3I10M", "3I10M"},     {"10M3I", "10M3I"},
      {"10M0I5M", "15M"},     {"10M2I2D10M", "10M2I2D10M"}, {"3H5S3D10M2H", "3H2S13M2H"},
      {"10M2D5H", "10M5H"},   {"5M3N5M", "5M3N5M"},   {"", ""},
  };
  for (const auto& [in, out] : normalize) EXPECT_EQ(normalized(in), out) << in;

  // In a run of insertions and deletions the shorter total becomes M and the rest keeps its kind:
  // 2I3D gives 2M1D. Lengths are summed over the whole run, so 1D2I1D is 2 against 2 and leaves
  // 2M. Neighbouring M operations are not joined here, hence 5M3M5M.
  const std::pair<const char*, const char*> merge[] = {
      {"5M2I3D5M", "5M2M1D5M"}, {"5M3I3D5M", "5M3M5M"}, {"5M1D2I1D5M", "5M2M5M"},
      {"5M0D5M", "5M5M"},       {"2I5M", "2I5M"},      {"5M3D", "5M3D"},
  };
  for (const auto& [in, out] : merge) EXPECT_EQ(merged(in), out) << in;

  EXPECT_EQ(simplified("10M2D3I5S"), "12M6S");
  // Pairing gives 10M2M10M, and normalisation then joins the three M operations into one.
  EXPECT_EQ(simplified("10M2I2D10M"), "22M");
  // This row fixes the order of the stages. Pairing first turns 2I3D into 2M1D, which parts the
  // clip from the deletion. Normalising first would add 2I to the clip and fill the deletion,
  // giving 4S13M.
  EXPECT_EQ(simplified("5S2I3D10M"), "5S2M1D10M");
  // A trailing deletion followed by anything but a clip ends the alignment.
  EXPECT_EQ(normalized("10M7D2I5S"), "10M2I5S");
}

// A soft clip that filled a trailing deletion counts as a clip for what
// follows, but a further clip does not grow the M it became (that would
// change the reference span): it stays a clip.
TEST(SimplifyCigar, ClipAfterFilledDeletion) {
  EXPECT_EQ(normalized("10M7D5S3S"), "10M2D5M3S");
  EXPECT_EQ(normalized("10M2D2S3S"), "12M3S");
  // Two of the five clipped bases fill the deletion, and the three left over join the next clip:
  // 3+3=6S.
  EXPECT_EQ(normalized("10M2D5S3S"), "12M6S");
}

// Runs the transform on real BAM records: SAM text goes through samtools, each record is rewritten
// in memory, and the written file is compared with the input field by field.
TEST(SimplifyCigarTransform, RewritesRecordsInPlace) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools missing";
  testutil::TempDir tmp;
  struct Case {
    const char* cigar;
    const char* expected;
  };
  const Case cases[] = {
      {"10M", "10M"},         {"5S3D10M", "2S13M"},   {"10M2D5S", "12M3S"},   {"10M7D5S", "10M2D5M"},
      {"4S3I10M", "7S10M"},   {"10M2D", "10M"},       {"10M5=2X", "17M"},     {"10M2I2D10M", "22M"},
      {"10M0I5M", "15M"},     {"10M2D3I5S", "12M6S"}, {"3I10M", "3I10M"},     {"5M0I0D5M", "10M"},
  };
  std::string sam = "@SQ\tSN:chr1\tLN:10000\n@RG\tID:g\n";
  std::vector<std::string> seqs;
  int i = 0;
  for (const Case& c : cases) {
    Cigar ops = parse_cigar(c.cigar);
    // SEQ must be as long as the query bases the CIGAR uses. Clips and insertions count and
    // deletions do not, so 5S3D10M needs 15 bases.
    int qlen = cigar_query_length(ops.data(), static_cast<int>(ops.size()));
    std::string seq = testutil::random_text(qlen, 7 + i);
    // The cast keeps the index at 0 to 3; a negative char would give a negative remainder.
    for (char& ch : seq) ch = "ACGT"[static_cast<unsigned char>(ch) % 4];
    std::string qual;
    for (int k = 0; k < qlen; ++k) qual += static_cast<char>('#' + (k * 7 + i) % 40);
    // The tag ending in the record number lies at the end of the record's data, so a tail that was
    // moved wrongly or cut short shows up in the comparison.
    sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(100 + 50 * i) + "\t60\t" + c.cigar +
           "\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:g\tNM:i:1\tXS:Z:tail" + std::to_string(i) + "\n";
    seqs.push_back(seq);
    ++i;
  }
  testutil::write_file(tmp.file("in.sam"), sam);
  ASSERT_EQ(testutil::run("samtools view -b -o '" + tmp.file("in.bam") + "' '" + tmp.file("in.sam") + "'"), 0);

  std::unique_ptr<ReadFilter> f(createFilterFromString("SimplifyCigarTransform"));
  ASSERT_NE(f, nullptr);
  std::unique_ptr<ReadTransform> copy(f->clone(nullptr));
  EXPECT_EQ(copy->name, "SimplifyCigarTransform");
  ReadGroup g;
  g.id = "g";

  std::unique_ptr<BAMHandle> in(openReadFile(tmp.file("in.bam").c_str(), nullptr, false));
  ASSERT_EQ(in->readHeader(), 0);
  BamWriter w(tmp.file("out.bam"), {});
  w.open(nullptr, in->header, 1, 0);
  bam1_t* b = nullptr;
  i = 0;
  // The loop also stops on a read error, so the count check after it is what catches an input that
  // ended early.
  while (in->bam_read1(b) > 0) {
    auto read = std::make_unique<BAMRead>(b, &g, 0);
    const Case& c = cases[i];
    // Start and data length are taken before apply(), which changes the record itself.
    Locus start = read->getAlignmentStart();
    int32_t dataLen = read->bam.data_len;
    // Odd records go through the clone, so it has to work just like the original.
    ReadFilter* which = i % 2 ? copy.get() : f.get();
    ASSERT_EQ(which->apply(read.get()), read.get()) << c.cigar;
    EXPECT_EQ(read->getCigarString(), c.expected) << c.cigar;
    EXPECT_EQ(read->getAlignmentStart(), start);
    Cigar now = parse_cigar(c.expected);
    // The end is exclusive and follows the new CIGAR: for 10M2D it becomes start+10, since the
    // dropped deletion no longer covers reference.
    EXPECT_EQ(read->getAlignmentEnd(), start + cigar_ref_length(now.data(), static_cast<int>(now.size())));
    // A BAM CIGAR operation takes four bytes, so the data shrinks by four for each one removed:
    // 10M2D5S to 12M3S is one fewer.
    EXPECT_EQ(read->bam.data_len, dataLen - 4 * (static_cast<int>(parse_cigar(c.cigar).size()) -
                                                 static_cast<int>(now.size())));
    EXPECT_EQ(bam1_validate(&read->bam), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->getBases()), read->getLength()), seqs[i]);
    EXPECT_EQ(read->xflag & BAM_XF_BADCIGAR, 0) << c.cigar;
    ASSERT_EQ(w.write(&read->bam), 0) << w.errorText();
    ++i;
  }
  bam1_free(b);
  ASSERT_EQ(i, static_cast<int>(std::size(cases)));
  // The writer has to finish before samtools opens the file.
  ASSERT_EQ(w.done(), 0) << w.errorText();

  // samtools sees the same reads with the new CIGARs, bases, qualities and
  // tags intact.
  std::string before = testutil::run_output("samtools view '" + tmp.file("in.bam") + "'");
  std::string after = testutil::run_output("samtools view '" + tmp.file("out.bam") + "'");
  std::vector<std::string> lb = split_lines(before), la = split_lines(after);
  ASSERT_EQ(la.size(), std::size(cases));
  for (size_t k = 0; k < la.size(); ++k) {
    std::vector<std::string> fb = split_by_char(lb[k], '\t'), fa = split_by_char(la[k], '\t');
    ASSERT_EQ(fa.size(), fb.size());
    fb[5] = cases[k].expected;
    // Column 8 is the template length. It is copied from the output and so left out of the
    // comparison; column 5 gets the expected CIGAR, and the rest must match.
    fb[8] = fa[8];
    EXPECT_EQ(fa, fb) << cases[k].cigar;
  }
}

TEST(SimplifyCigarTransform, UnchangedReads) {
  ReadGroup g;
  g.id = "g";
  std::unique_ptr<ReadFilter> f(createFilterFromString("SimplifyCigarTransform"));
  // Without the bad-CIGAR mark only normalisation runs: nothing to join.
  auto r = readtest::bam_read(readtest::sam_line("a", 0, 10, "10M2I2D10M", std::string(22, 'A')), &g);
  // With the mark cleared, this CIGAR stays as it is, although the test above turns the same text
  // into 22M.
  r->xflag &= static_cast<uint8_t>(~BAM_XF_BADCIGAR);
  // The record's whole variable part is copied, so that any changed byte shows, not just a changed
  // CIGAR.
  std::vector<uint8_t> data(r->bam.data, r->bam.data + r->bam.data_len);
  EXPECT_EQ(f->apply(r.get()), r.get());
  EXPECT_EQ(r->getCigarString(), "10M2I2D10M");
  EXPECT_EQ(std::vector<uint8_t>(r->bam.data, r->bam.data + r->bam.data_len), data);
  // Reads that are not BAMReads pass as they are.
  readtest::OwnRead own(10, "10M2D", 10);
  EXPECT_EQ(f->apply(&own), &own);
  EXPECT_EQ(own.getCigarString(), "10M2D");
  EXPECT_EQ(f->apply(nullptr), nullptr);
}
