// Split writer: a sites-only main file and one file per sample group,
// linked by RECID, judged against bcftools' own sample selection.
#include <gtest/gtest.h>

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

// Writes one generated call set twice, whole and split by sample group, and has bcftools select
// the same samples from the whole file for comparison. Both outputs use this header, which
// declares the RECID field that the split writer fills. The Split fixture goes below that level:
// it writes raw lines and their spans into a piece through a cloned writer, then has the split
// writer merge the piece, so exact output columns and damaged input can be tested. Writers must be
// closed before their files are read.
VCFHeader split_header(const Genome& g) {
  VCFHeader h = g.header(false);
  h.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
  return h;
}

TEST(VCFSplitWriter, GroupsMatchBcftoolsSampleSelection) {
  if (!testutil::have_tool("bcftools")) PELMORIX_TOOL_MISSING() << "bcftools not installed";
  TempDir tmp;
  Genome g(31, {{"chr1", 20000}, {"chr2", 6000}}, 5, 30);
  {
    VCFWriter w("Test");
    w.open(tmp.file("whole.vcf.gz").c_str());
    VCFHeader h = split_header(g);
    w.writeHeader(h);
    vcftest::write_pieces(&w, g, 1, 1, false, tmp.path());
    w.close();
  }
  {
    VCFSplitWriter s("Test");
    // The numbers are sample columns from 0; together the two groups take each of the five samples
    // once.
    s.open(tmp.file("main.vcf.gz").c_str(),
           {{tmp.file("g1.vcf.gz"), {0, 2}}, {tmp.file("g2.vcf.gz"), {1, 3, 4}}});
    VCFHeader h = split_header(g);
    s.writeHeader(h);
    vcftest::write_pieces(&s, g, 7, 2, false, tmp.path());
    s.close();
  }
  int st = 0;
  std::string recids = testutil::run_output("bcftools query -f '%INFO/RECID\\n' " + tmp.file("main.vcf.gz"), &st);
  ASSERT_EQ(st, 0);
  size_t n = 0, p = 0;
  // Line n of the main file must have RECID n, so the numbers start at 0 and run on without a gap
  // where one piece ends and the next begins.
  while (p < recids.size()) {
    size_t e = recids.find('\n', p);
    ASSERT_EQ(recids.substr(p, e - p), std::to_string(n)) << "record " << n;
    p = e + 1;
    n++;
  }
  // Without this an empty output would pass the loop above.
  EXPECT_GT(n, 500u);
  // The column line ends at INFO: with no samples there is no FORMAT column either.
  EXPECT_EQ(testutil::run_output("bcftools view -h " + tmp.file("main.vcf.gz") + " | tail -1"),
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  // Sites of the main file are those of the whole call set.
  EXPECT_EQ(testutil::run_output("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%QUAL\\t%INFO/DP\\n' " +
                                 tmp.file("main.vcf.gz")),
            testutil::run_output("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%QUAL\\t%INFO/DP\\n' " +
                                 tmp.file("whole.vcf.gz")));
  const struct {
    const char* file;
    const char* samples;
  } groups[] = {{"g1.vcf.gz", "S0,S2"}, {"g2.vcf.gz", "S1,S3,S4"}};
  for (const auto& gr : groups) {
    std::string fmt = "'%CHROM\\t%POS\\t%INFO/RECID[\\t%SAMPLE=%GT:%AD:%DP]\\n' ";
    std::string ours = testutil::run_output("bcftools query -f " + fmt + tmp.file(gr.file), &st);
    ASSERT_EQ(st, 0);
    std::string theirs = testutil::run_output(
        "bcftools query -f '%CHROM\\t%POS[\\t%SAMPLE=%GT:%AD:%DP]\\n' -s " + std::string(gr.samples) + " " +
        tmp.file("whole.vcf.gz"));
    // RECID k is the k-th record: drop it to compare with the whole file.
    std::string stripped;
    size_t q = 0, k = 0;
    while (q < ours.size()) {
      size_t e = ours.find('\n', q);
      std::string l = ours.substr(q, e - q);
      // The line is CHROM, POS, RECID and the samples, so the third field lies between the second
      // and third tabs.
      size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1), t3 = l.find('\t', t2 + 1);
      ASSERT_EQ(l.substr(t2 + 1, t3 - t2 - 1), std::to_string(k++)) << gr.file;
      // Keeping the third tab leaves one separator: "chr1, 10, 0, S0=..." becomes "chr1, 10,
      // S0=...".
      stripped += l.substr(0, t2) + l.substr(t3) + "\n";
      q = e + 1;
    }
    EXPECT_EQ(stripped, theirs) << gr.file;
  }
  if (testutil::have_tool("tabix")) {
    for (const char* f : {"main.vcf.gz", "g2.vcf.gz"}) {
      // The copy gets an index made by tabix, while the file itself keeps ours. The same copy is
      // reused for the next file, hence -f.
      testutil::run("cp " + tmp.file(f) + " " + tmp.file("ref.vcf.gz") + " && tabix -f -p vcf " + tmp.file("ref.vcf.gz"));
      for (const char* r : {"chr1:1000-3000", "chr2:1-6000", "chr1:19000-20000"})
        EXPECT_EQ(testutil::run_output("tabix " + tmp.file(f) + " " + r),
                  testutil::run_output("tabix " + tmp.file("ref.vcf.gz") + " " + r))
            << f << " " << r;
    }
  }
}

// A split writer fed hand-made pieces of raw lines.
struct Split {
  // Members are destroyed in reverse order: the clone goes before the writer it came from, and the
  // directory last, after both.
  TempDir tmp;
  VCFSplitWriter s{"Test"};
  std::unique_ptr<VCFWriter> clone;
  int serial = 0;
  Split() {
    s.open(tmp.file("main.vcf").c_str(), {{tmp.file("a.vcf"), {0, 2}}, {tmp.file("b.vcf"), {1}}});
    VCFHeader h;
    h.setContigs({{"chr1", 0, 100000}}, nullptr);
    h.samples = {"X", "Y", "Z"};
    s.writeHeader(h);
    clone.reset(s.clone());
  }
  // Writes one piece and merges it. Spans are 0-based and half-open, so POS 10 is {9, 10} and a
  // record at POS 30 with END=500 is {29, 500}. A line needs both the text in fp and the span in
  // cache, since writing to fp directly tells the index nothing.
  void piece(const std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>>& lines) {
    std::string path = tmp.file("p" + std::to_string(serial++));
    clone->open(path.c_str());
    clone->beginContig("chr1");
    for (const auto& [l, span] : lines) {
      clone->fp->write(l.data(), l.size());
      clone->fp->write("\n", 1);
      clone->cache.add(span.first, span.second);
    }
    GVCFWriter::Result r;
    // endContig fills r, and close completes the file, so both must come before mergeFile.
    clone->endContig(&r);
    clone->close();
    s.mergeFile(&r, path.c_str());
  }
  std::string body(const char* name) {
    std::string t = testutil::read_file(tmp.file(name));
    // The + 1 steps over the line break in front of #CHROM; otherwise the inner search would find
    // that one and return the column line too.
    return t.substr(t.find('\n', t.find("\n#CHROM") + 1) + 1);
  }
};

TEST(VCFSplitWriter, Columns) {
  Split t;
  t.piece({{"chr1\t10\trs1\tA\tC\t30.00\tPASS\tDP=5\tGT:DP\t0/1:5\t1/1:6\t0/0:7", {9, 10}},
           {"chr1\t20\t.\tACGT\tA\t.\t.\t.\tGT\t0/1\t./.\t1/1", {19, 23}}});
  // A second piece, so that RECID has to go on at 2.
  t.piece({{"chr1\t30\t.\tA\t<DEL>\t.\t.\tSVTYPE=DEL;END=500\tGT\t0/1\t0/0\t0/0", {29, 500}}});
  t.s.close();
  // RECID is put in front of existing INFO and replaces a lone ".".
  EXPECT_EQ(t.body("main.vcf"),
            "chr1\t10\trs1\tA\tC\t30.00\tPASS\tRECID=0;DP=5\n"
            "chr1\t20\t.\tACGT\tA\t.\t.\tRECID=1\n"
            "chr1\t30\t.\tA\t<DEL>\t.\t.\tRECID=2;SVTYPE=DEL;END=500\n");
  // Group files keep CHROM and POS, blank the other site columns, and take samples 0 and 2 in that
  // order.
  EXPECT_EQ(t.body("a.vcf"),
            "chr1\t10\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t0/1:5\t0/0:7\n"
            "chr1\t20\t.\t.\t.\t.\t.\tRECID=1\tGT\t0/1\t1/1\n"
            "chr1\t30\t.\t.\t.\t.\t.\tRECID=2\tGT\t0/1\t0/0\n");
  EXPECT_EQ(t.body("b.vcf"),
            "chr1\t10\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t1/1:6\n"
            "chr1\t20\t.\t.\t.\t.\t.\tRECID=1\tGT\t./.\n"
            "chr1\t30\t.\t.\t.\t.\t.\tRECID=2\tGT\t0/0\n");
  std::string head = testutil::read_file(t.tmp.file("a.vcf"));
  EXPECT_NE(head.find("\tFORMAT\tX\tZ\n"), std::string::npos);
  // The record with END is indexed up to it in every output.
  for (const char* f : {"main.vcf", "a.vcf", "b.vcf"}) {
    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(t.tmp.file(f).c_str(), GenomeIndex::Param()));
    ASSERT_TRUE(idx->load(t.tmp.file(f).c_str())) << f;
    GenomeIndex::ContigIndex* ci = idx->getContigIndex("chr1");
    ASSERT_NE(ci, nullptr);
    GenomeIndex::ChunkList chunks;
    EXPECT_TRUE(ci->query(400, 450, chunks)) << f;
    // Gives back what getContigIndex handed out while the index still exists.
    idx->releaseContigIndex(ci);
  }
}

TEST(VCFSplitWriter, CorruptPiecesAndBlocks) {
  // A line without tabs, a position of 0, and a position with a letter in it.
  for (const char* bad : {"chr1", "chr1\t0\t.\tA", "chr1\t12x\t.\tA"}) {
    Split t;
    testing::internal::CaptureStderr();
    try {
      // The good line comes first, so the bad one is record 1, counting from 0. Its span is valid,
      // so the error has to come from the text.
      t.piece({{"chr1\t5\t.\tA\tC\t.\t.\t.\tGT\t0\t0\t0", {4, 5}}, {bad, {5, 6}}});
      ADD_FAILURE() << bad;
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Test: Error splitting output"), std::string::npos) << e.what();
    }
    // Reached with or without an exception, which ends the capture before the next round starts
    // another.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corrupted temp file"), std::string::npos) << err;
    EXPECT_NE(err.find("at record 1"), std::string::npos) << err;
  }
  Split t;
  std::string path = t.tmp.file("blk");
  t.clone->open(path.c_str());
  t.clone->beginContig("chr1");
  GVCFWriter::Result r;
  r.tail.start = 10;
  r.tail.end = 20;
  // Ten values for the span 10 to 20.
  r.tail.DPs.assign(10, 5);
  t.clone->endContig(&r);
  t.clone->close();
  // A result with an open block in its tail cannot be merged by the split writer, which throws.
  EXPECT_THROW(t.s.mergeFile(&r, path.c_str()), RuntimeError);
}

}  // namespace
