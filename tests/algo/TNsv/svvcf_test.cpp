// The structural-variant VCF text: both header variants as bcftools reads
// them, imprecise, insertion and breakend lines with their identifiers,
// counters, QUAL/FILTER rounding and the normal-sample column.
#include "algo/TNsv/TNsv/SVVcfOutput.h"

#include "algo/TNsv/TNsv/InversionCheck.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace {

using namespace tnsv;

// Member order matters: path is built from dir, so dir has to be declared before it, and the
// destructor body closes the file while dir still exists.
struct Out {
  testutil::TempDir dir;
  SvOutput out;
  std::string path = dir.file("sv.vcf");
  Out() { out.file = fopen(path.c_str(), "w"); }
  // Closing flushes what stdio still buffers, so the read sees the whole text. The null pointer
  // then keeps the destructor from closing the file a second time. Call this once, after the last
  // write.
  std::string text() {
    fclose(out.file);
    out.file = nullptr;
    return testutil::read_file(path);
  }
  ~Out() {
    if (out.file) fclose(out.file);
  }
};

// Returns the records alone, that is, what follows the column line. The search text starts with a
// newline, so at least one header line has to come before the column line.
std::string body(const std::string& vcf) {
  std::string b;
  size_t p = vcf.find("\n#CHROM");
  p = vcf.find('\n', p + 1);
  return vcf.substr(p + 1);
}

TEST(SvVcf, HeaderVariantsAndImpreciseLines) {
  for (int normal = 0; normal < 2; ++normal) {
    Out o;
    // An empty normal name means a tumour-only file: normalColumn stays false, and the last column
    // is absent from the header and from the records.
    writeSvHeader(o.out, true, "TUMOR", normal ? "NORMAL" : "");
    EXPECT_EQ(o.out.normalColumn, normal == 1);
    // The positions come in descending order, and the record has to start at the smaller one: POS
    // 1000, SVLEN 1500 - 1000 + 1 = 501, END 1000 + 501 = 1501.
    int c = writeImpreciseRecord(o.out, "DEL", "chr1", 1500, 1000, 0, 'A', false, "=");
    c = writeImpreciseRecord(o.out, "INV", "chr1", 10, 20, c, 'C', false, "chr2");  // other contig: not written
    // With the flag set, a record whose mate is on another contig goes to stderr instead of the
    // file, so the capture has to begin before the call.
    testing::internal::CaptureStderr();
    c = writeImpreciseRecord(o.out, "INV", "chr1", 10, 20, c, 'C', true, "chr2");
    const std::string err = testing::internal::GetCapturedStderr();
    // Three calls starting from 0 give 3, so the counter also advances for the record that was not
    // written.
    EXPECT_EQ(c, 3);
    const std::string n = normal ? "\t./." : "";
    EXPECT_EQ(err, "chr1\tchr2\t10\t.\tC\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=11;SOMATIC;"
                   "CIEND=-100,100;END=21\tGT\t./." + n + "\n");
    const std::string vcf = o.text();
    // rfind with position 0 can match nowhere but at the start, which makes this a prefix test.
    EXPECT_EQ(vcf.rfind("##fileformat=VCFv4.1\n##INFO=<ID=CIPOS,", 0), 0u);
    EXPECT_NE(vcf.find("##ALT=<ID=INV,Description=\"Inversion\">\n##ALT=<ID=DUP,"), std::string::npos);
    EXPECT_EQ(vcf.find("ID=BND"), std::string::npos);
    EXPECT_NE(vcf.find(normal ? "FORMAT\tTUMOR\tNORMAL\n" : "FORMAT\tTUMOR\n"), std::string::npos);
    EXPECT_EQ(body(vcf), "chr1\t1000\t.\tA\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=501;SOMATIC;"
                         "CIEND=-100,100;END=1501\tGT\t./." + n + "\n");
    // bcftools reads it (contig lines are not part of this header)
    const std::string got = testutil::run_output("bcftools query -f '%POS %INFO/SVLEN %INFO/END\\n' '" + o.path +
                                                 "' 2>/dev/null");
    EXPECT_EQ(got, "1000 501 1501\n");
  }
}

TEST(SvVcf, InsertionAndBreakendLines) {
  Out o;
  writeSvHeader(o.out, false, "T", "N");
  // A score of 29.5 is written as 30 and passes, while 29.4 below becomes 29 and gets q30. The
  // negative reference depth of -3 has to appear as 0 in AD.
  int ins = writeInsertionRecord(o.out, "chr1", 500, 'G', 29.5, 30, -3, 7, 0);
  ins = writeInsertionRecord(o.out, "chr1", 600, 'T', 29.4, 30, 12, 4, ins);
  EXPECT_EQ(ins, 2);
  // AD is derived from an alternate count and a total for each end: 12 - 5 = 7 gives 7,5 at the
  // first, while 3 - 6 would be negative and gives 0,6 at the second.
  uint32_t bnd = writeBreakendPair(o.out, true, true, "", "", "chr1", "chr2", 100, 45, 30, 200, 'A', 'C', 5, 12, 6, 3, 0);
  bnd = writeBreakendPair(o.out, false, false, "", "", "chr1", "chr2", 100, 10, 30, 200, 'A', 'C', 5, 12, 6, 20, bnd);
  // Inserted bases stand between the bracket and the reference base. The first end shows GT before
  // A, the second shows AC, the reverse complement of GT, before C.
  bnd = writeBreakendPair(o.out, true, false, "GT", "AC", "chr1", "chr1", 300, 31, 30, 900, 'A', 'C', 1, 1, 1, 1, bnd);
  // Each pair takes two consecutive identifiers that name each other in MATEID, so three pairs
  // move the counter from 0 to 6.
  EXPECT_EQ(bnd, 6u);
  const std::string vcf = o.text();
  EXPECT_NE(vcf.find("##ALT=<ID=BND,Description=\"Breakend\">\n##ALT=<ID=INS,Description=\"Insertion\">\n"
                     "##ALT=<ID=INV,Description=\"Inversion\">\n##ALT=<ID=DUP,Description=\"Duplication\">\n"
                     "##ALT=<ID=DEL,Description=\"Deletion\">\n#CHROM"),
            std::string::npos);
  EXPECT_EQ(body(vcf),
            "chr1\t500\tins_0\tG\t<INS>\t30\tPASS\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:0,7\t./.:.\n"
            "chr1\t600\tins_1\tT\t<INS>\t29\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:12,4\t./.:.\n"
            "chr1\t100\tbnd_0\tA\t]chr2:200]A\t45\tPASS\tSVTYPE=BND;MATEID=bnd_1;SOMATIC\tGT:AD\t./.:7,5\t./.:.\n"
            "chr2\t200\tbnd_1\tC\tC[chr1:100[\t45\tPASS\tSVTYPE=BND;MATEID=bnd_0;SOMATIC\tGT:AD\t./.:0,6\t./.:.\n"
            "chr1\t100\tbnd_2\tA\tA[chr2:200[\t10\tq30\tSVTYPE=BND;MATEID=bnd_3;SOMATIC\tGT:AD\t./.:7,5\t./.:.\n"
            "chr2\t200\tbnd_3\tC\t]chr1:100]C\t10\tq30\tSVTYPE=BND;MATEID=bnd_2;SOMATIC\tGT:AD\t./.:14,6\t./.:.\n"
            "chr1\t300\tbnd_4\tA\t[chr1:900[GTA\t31\tPASS\tSVTYPE=BND;MATEID=bnd_5;SOMATIC\tGT:AD\t./.:0,1\t./.:.\n"
            "chr1\t900\tbnd_5\tC\t[chr1:300[ACC\t31\tPASS\tSVTYPE=BND;MATEID=bnd_4;SOMATIC\tGT:AD\t./.:0,1\t./.:.\n");
  // bcftools reads the breakend alleles and the mate identifiers
  const std::string got = testutil::run_output("bcftools query -i 'INFO/SVTYPE=\"BND\"' -f '%ID %ALT %INFO/MATEID\\n' '" +
                                               o.path + "' 2>/dev/null | head -2");
  EXPECT_EQ(got, "bnd_0 ]chr2:200]A bnd_1\nbnd_1 C[chr1:100[ bnd_0\n");
  // The filter works on the rounded score: 29.5 is below 30 as it stands, yet it passes.
  EXPECT_EQ(svFilter(29.5, 30), "PASS");
  EXPECT_EQ(svFilter(29.4, 30), "q30");
  EXPECT_EQ(svQual(29.4), 29);
}

TEST(SvVcf, CandidateLists) {
  Out o;
  writeSvHeader(o.out, true, "T", "");
  std::vector<SplitReadCandidate> inv(2), dd(3);
  inv[0].contig = "chr1", inv[0].pos1 = 5000, inv[0].pos2 = 3000, inv[0].refBase = 'G';  // size 2001
  inv[1].contig = "chr1", inv[1].pos1 = 100, inv[1].pos2 = 120, inv[1].refBase = 'A';    // too small
  // The second candidate spans 21 bases, less than the minimum of 150. Here a rejected candidate
  // leaves the counter alone, so the result is 1.
  int c = writeInversionCandidates(inv, o.out, "INV", 0, 150, 1000000, false);
  EXPECT_EQ(c, 1);
  // deletion: x = 1000 < y = 1600, f = 1600 - 100 + 1 = 1501 -> ends 1000 and 1500, END 1501
  dd[0].contig = "chr2", dd[0].pos1 = 1000, dd[0].pos2 = 1600, dd[0].offset = 100, dd[0].orient = 1;
  // duplication: orient 0 swaps: x = 3000 >= y = 2000, f = 2000 - 50 + 1 = 1951
  dd[1].contig = "chr2", dd[1].pos1 = 2000, dd[1].pos2 = 3000, dd[1].offset = 50, dd[1].orient = 0;
  dd[2].contig = "chr2", dd[2].pos1 = 10, dd[2].pos2 = 60, dd[2].offset = 0, dd[2].orient = 1;  // size 51
  for (auto& d : dd) d.refBase = 'C';
  // The counter carries on from the inversions, and two of the three candidates are written. The
  // duplication covers 1951 to 2999, hence SVLEN 1049 and END 1951 + 1049 = 3000.
  c = writeDelDupCandidates(dd, o.out, c, 150, 1000000);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(body(o.text()),
            "chr1\t3000\t.\tG\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=2001;SOMATIC;"
            "CIEND=-100,100;END=5001\tGT\t./.\n"
            "chr2\t1000\t.\tC\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=501;SOMATIC;"
            "CIEND=-100,100;END=1501\tGT\t./.\n"
            "chr2\t1951\t.\tC\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=1049;SOMATIC;"
            "CIEND=-100,100;END=3000\tGT\t./.\n");
}

}  // namespace

// The declarations every line relies on: AD, the q30 filter and the contigs;
// bcftools reads such a file without a warning.
TEST(SvVcf, HeaderDeclaresWhatTheLinesUse) {
  for (bool syn : {true, false}) {
    Out o;
    const std::vector<Contig> contigs = {{"chr1", 0, 5000}, {"chr2", 0, 3000}};
    writeSvHeader(o.out, syn, "T", "N", contigs);
    writeImpreciseRecord(o.out, "DEL", "chr1", 1000, 1500, 0, 'A', false, "=");
    writeInsertionRecord(o.out, "chr1", 600, 'T', 29.4, 30, 12, 4, 0);
    // The score of 10 is below 30, so these lines use the q30 filter too.
    writeBreakendPair(o.out, true, true, "", "", "chr1", "chr2", 100, 10, 30, 200, 'A', 'C', 5, 12, 6, 3, 0);
    const std::string vcf = o.text();
    EXPECT_NE(vcf.find("##FORMAT=<ID=AD,Number=R,Type=Integer,"), std::string::npos);
    EXPECT_NE(vcf.find("##FILTER=<ID=q30,"), std::string::npos);
    EXPECT_NE(vcf.find("##contig=<ID=chr1,length=5000>\n##contig=<ID=chr2,length=3000>\n"), std::string::npos);
    EXPECT_NE(vcf.find("##ALT=<ID=DEL,"), std::string::npos);
    int st = 0;
    // The order of the redirections matters: stderr is first sent to the captured pipe, then
    // stdout is discarded. What is captured is therefore the warnings without the records.
    const std::string out = testutil::run_output("bcftools view '" + o.path + "' 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "") << "syn " << syn;
  }
}
