// Gene assignment: the GTF reader's rules and faults, the bins, the overlap
// choice on spliced and unspliced reads, and tag writes that outgrow the
// room a read was made with.
#include "readdata/filter/AssignGene.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam.h"
#include "readdata/fahandle.h"
#include "readdata/filter_test_util.h"
#include "readdata/read_test_util.h"
#include "support/test_util.h"

using filtertest::capture;
using filtertest::make;
using testutil::TempDir;

namespace {

// A reference of chr1 (1000 bases) and chr2 (500), as the test records use.
struct Ref {
  TempDir tmp;
  std::unique_ptr<FAHandle> fa;
  Ref() {
    std::string text = ">chr1\n" + std::string(1000, 'A') + "\n>chr2\n" + std::string(500, 'C') + "\n";
    testutil::write_file(tmp.file("ref.fa"), text);
    testutil::write_file(tmp.file("ref.fa.fai"), "chr1\t1000\t6\t1000\t1001\nchr2\t500\t1013\t500\t501\n");
    fa = std::make_unique<FAHandle>(tmp.file("ref.fa").c_str());
  }
  std::string gtf(const std::string& body, const std::string& file = "g.gtf") {
    testutil::write_file(tmp.file(file), body);
    return tmp.file(file);
  }
};

std::string gene(const std::string& contig, int s, int e, const std::string& id, const std::string& name,
                 const std::string& type = "gene") {
  std::string attrs = "gene_id \"" + id + "\"; gene_type \"protein_coding\";";
  if (!name.empty()) attrs += " gene_name \"" + name + "\";";
  return contig + "\tsrc\t" + type + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\t.\t+\t.\t" + attrs + "\n";
}

std::unique_ptr<ReadFilter> made(Ref& ref, const std::string& gtfPath, const std::string& opts = "",
                                 std::string* err = nullptr) {
  auto f = make(("AssignGeneReadTransform,gtf=" + gtfPath + opts).c_str(), err);
  if (!f) return f;
  std::string e = capture([&] {
    if (!f->setup(nullptr, ref.fa.get(), nullptr)) f.reset();
  });
  if (err) *err += e;
  return f;
}

std::string gnOf(const Read* r) {
  const BAMRead* b = dynamic_cast<const BAMRead*>(r);
  const char* v = b ? bam1_aux_string(bam1_aux_find(&b->bam, "GN")) : nullptr;
  return v ? v : "-";
}

// GN of a read at 1-based pos1 with this CIGAR and mapping quality.
std::string gnFor(ReadFilter* f, int pos1, const std::string& cigar, int mapq = 60, int flag = 0,
                  const std::string& contig = "chr1") {
  int n = 0;
  for (const auto w : readtest::parse_cigar(cigar)) {
    int op = static_cast<int>(bam_cigar_op(w));
    if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP) n += static_cast<int>(bam_cigar_oplen(w));
  }
  std::string line = readtest::sam_line("r", flag, pos1, cigar, std::string(n, 'A'), "*", "", mapq);
  if (contig != "chr1") line.replace(line.find("chr1"), 4, contig);
  auto r = readtest::bam_read(line, nullptr, 64);
  Read* out = f->apply(r.get());
  EXPECT_EQ(out, r.get());
  return gnOf(out);
}

}  // namespace

TEST(AssignGene, AssignsTheLargestOverlapOrABin) {
  Ref ref;
  const std::string g = ref.gtf("#comment\n" + gene("chr1", 101, 200, "A1", "A") + gene("chr1", 201, 300, "B1", "B") +
                                gene("chr1", 161, 260, "C1", "C", "transcript") + gene("chr2", 1, 100, "D1", "") +
                                gene("chr1", 401, 450, "E1", "E") + gene("chr1", 401, 450, "F1", "F") +
                                gene("chr1", 600, 500, "R1", "R") + gene("chr1", 0, 700, "Z1", "Z"));
  auto f = made(ref, g, ",min_mapq=60,ref_interval=1000");
  ASSERT_TRUE(f);
  struct Case {
    int pos1;
    const char* cigar;
    int mapq;
    const char* gn;
  };
  const Case cases[] = {
      {111, "50M", 60, "A"},             // inside A
      {141, "100M", 60, "A"},            // A 60, B 40
      {151, "100M", 60, "chr1_0_1000"},  // 50 each: the bin of [150, 250)
      {1501, "100M", 20, "chr1_1000_2000"},  // mapping quality below 60: bin
      {1000, "3M", 20, "chr1_1000_1000"},    // middle base 1000
      {111, "10M5I10D10M", 60, "A"},
      {411, "10M", 60, "F"},                 // same interval twice: the later line
      {520, "10M", 60, "chr1_0_1000"},       // start after end overlaps nothing
      {1, "20M", 60, "chr1_0_1000"},         // start 0 overlaps nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    EXPECT_EQ(gnFor(f.get(), c.pos1, c.cigar, c.mapq), c.gn);
  }
  EXPECT_EQ(gnFor(f.get(), 11, "20M", 60, 0, "chr2"), "");  // a gene without a name
  EXPECT_EQ(gnFor(f.get(), 111, "50M", 60, 4), "-");         // unmapped: no tag
  // min_mapq 0 sends mapping quality 0 through the search.
  auto zero = made(ref, g, ",min_mapq=0");
  EXPECT_EQ(gnFor(zero.get(), 111, "50M", 0), "A");
  auto na = made(ref, g, ",ref_interval=0");
  EXPECT_EQ(gnFor(na.get(), 111, "50M", 10), "NA");
  // debug prints the two best of a tie.
  auto dbg = made(ref, g, ",debug=1");
  std::string err = capture([&] { EXPECT_EQ(gnFor(dbg.get(), 151, "100M"), "chr1_0_1000"); });
  EXPECT_TRUE(err == "overlap: r A 50 B 50\n" || err == "overlap: r B 50 A 50\n") << err;
}

TEST(AssignGene, SplicedReadsOverExons) {
  Ref ref;
  // Two exons of G and, inside the intron, an exon of H.
  const std::string g = ref.gtf(gene("chr1", 101, 150, "G1", "G", "exon") + gene("chr1", 601, 650, "G1", "G2", "exon") +
                                gene("chr1", 301, 400, "H1", "H", "exon"));
  auto split = made(ref, g, ",type=exon,split_on_N=1");
  auto whole = made(ref, g, ",type=exon,split_on_N=0");
  ASSERT_TRUE(split && whole);
  // 50M450N50M: the exons of G (100 bases) against H's 100 bases in the
  // intron, which count only without splitting.
  EXPECT_EQ(gnFor(split.get(), 101, "50M450N50M"), "G");
  EXPECT_EQ(gnFor(whole.get(), 101, "50M450N50M"), "chr1_0_1000");
  EXPECT_EQ(gnFor(split.get(), 101, "40M450N50M"), "G");
  EXPECT_EQ(gnFor(whole.get(), 101, "40M450N50M"), "H");
  // No overlap: the bin of the last block, or of the whole span.
  EXPECT_EQ(gnFor(split.get(), 701, "10M1500N10M"), "chr1_2000_3000");
  EXPECT_EQ(gnFor(whole.get(), 701, "10M1500N10M"), "chr1_1000_2000");
}

TEST(AssignGene, GtfAndOptionFaults) {
  Ref ref;
  struct Case {
    std::string gtf;
    std::string err;
  };
  const std::string ok = gene("chr1", 1, 100, "A1", "A");
  const Case cases[] = {
      {ok + "chr1\tsrc\tgene\t1\t100\t.\t+\t.\tgene_id \"X\";\r\n", "Unknown line in %G: chr1\tsrc\tgene\t1\t100\t.\t+\t.\tgene_id \"X\";\r\n"},
      {ok + "chr1\tsrc\tgene\t1\t100\t.\t+\t.\tgene_id \"X\"; \n", "Unknown line in %G: chr1\tsrc\tgene\t1\t100\t.\t+\t.\tgene_id \"X\"; \n"},
      {ok + "chr1\tsrc\tgene\t1\t100\n", "Unknown line in %G: chr1\tsrc\tgene\t1\t100\n"},
      {ok + "\n", "Unknown line in %G: \n"},
      {ok + "chr1\tsrc\tgene\t1\t100\t.\t+\t.\tgene_name \"Y\";\n", "Incorrect line in %G: chr1\tsrc\tgene\t1\t100\t.\t+\t.\tgene_name \"Y\";\n"},
      {ok + gene("chrX", 1, 100, "X1", "X"), "gtf %G is not consistent with reference %R\n"},
  };
  const char* const badPositions[][2] = {
      {"-99999999999999999999", "100"}, {"1", "4294967296"}, {"-5", "100"}, {"1", "1e3"}, {"", "100"},
      {"0x10", "100"}, {"1", "100 "},
  };
  std::vector<Case> positionCases;
  for (const auto& p : badPositions) {
    const std::string line = std::string("chr1\tsrc\tgene\t") + p[0] + "\t" + p[1] + "\t.\t+\t.\tgene_id \"X\";";
    positionCases.push_back({ok + line + "\n", "Invalid start or end in %G: " + line + "\n"});
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), positionCases.begin(), positionCases.end());
  for (const Case& c : all) {
    SCOPED_TRACE(c.gtf);
    const std::string path = ref.gtf(c.gtf);
    std::string expect = c.err;
    // The messages end the line at the newline; \r stays in the text.
    for (auto [from, to] : {std::pair<std::string, std::string>{"%G", path}, {"%R", ref.tmp.file("ref.fa")}}) {
      size_t at = expect.find(from);
      if (at != std::string::npos) expect.replace(at, 2, to);
    }
    std::string err;
    EXPECT_FALSE(made(ref, path, "", &err));
    EXPECT_EQ(err, expect);
  }
  // Lines of other types are skipped even on contigs the reference lacks.
  std::string err;
  EXPECT_TRUE(made(ref, ref.gtf(ok + gene("chrX", 1, 100, "X1", "X", "exon")), "", &err)) << err;
  EXPECT_FALSE(make("AssignGeneReadTransform,type=exon", &err));
  EXPECT_EQ(err, "AssignGeneReadTransform: requires gtf\n");
  auto bare = make("AssignGeneReadTransform", &err);
  ASSERT_TRUE(bare);
  err = capture([&] { EXPECT_FALSE(bare->setup(nullptr, ref.fa.get(), nullptr)); });
  EXPECT_EQ(err, "Failed to open file : No such file or directory\n");
  auto noRef = make(("AssignGeneReadTransform,gtf=" + ref.gtf(ok)).c_str());
  err = capture([&] { EXPECT_FALSE(noRef->setup(nullptr, nullptr, nullptr)); });
  EXPECT_EQ(err, "AssignGeneReadTransform: requires reference\n");
  err = capture([] { findReadFilterBuilder("AssignGeneReadTransform")->help("AssignGeneReadTransform"); });
  EXPECT_EQ(err, "AssignGeneReadTransform option:\n\n  --read_filter AssignGeneReadTransform,gtf=STRING\n\n");
}

TEST(AssignGene, LongTagsGrowTheRecordAndKeepTheBases) {
  Ref ref;
  const std::string longName(300, 'N');
  const std::string g = ref.gtf(gene("chr1", 1, 500, "L1", longName + "x"));
  auto f = made(ref, g);
  ASSERT_TRUE(f);
  const std::string seq = "ACGTTGCAACGTTGCAACGT";
  for (int extra : {0, 64}) {
    SCOPED_TRACE(extra);
    // Made with little or no room, bases decoded by an earlier transform,
    // and an old GN that is replaced, not repeated.
    auto r = readtest::bam_read(readtest::sam_line("r", 0, 11, "20M", seq, std::string(20, 'I'), "GN:Z:old\tNM:i:0"),
                                nullptr, extra);
    const uint8_t* before = r->getBases();
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(before), 20), seq);
    // Fields the chain set on the read itself (as the read cache sets the
    // merged header's contig numbers) survive the move of the block.
    r->mtid = 1;
    r->xflag |= BAM_XF_NCIGAR;
    ASSERT_EQ(f->apply(r.get()), r.get());
    EXPECT_EQ(r->mtid, 1);
    EXPECT_TRUE(r->xflag & BAM_XF_NCIGAR);
    EXPECT_EQ(gnOf(r.get()), longName + "x");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->getBases()), 20), seq);
    EXPECT_STREQ(r->name, "r");
    EXPECT_EQ(r->getCigarString(), "20M");
    EXPECT_EQ(r->quals[0], 40);
    std::vector<uint8_t*> fields;
    bam1_aux_fields(&r->bam, fields);
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(bam1_validate(&r->bam), 0);
    EXPECT_LE(r->bam.data_len + r->len, r->bam.m_data);
    // A second, short write fits in place.
    auto g2 = made(ref, ref.gtf(gene("chr1", 1, 500, "S1", "S"), "s.gtf"));
    ASSERT_EQ(g2->apply(r.get()), r.get());
    EXPECT_EQ(gnOf(r.get()), "S");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->getBases()), 20), seq);
  }
  // A read that owns no record is replaced by one that carries the tag.
  auto owned = readtest::bam_read(readtest::sam_line("p", 0, 11, "20M", seq, std::string(20, 'I')));
  owned->getBases();
  Read plain(*owned);
  Read* out = f->apply(&plain);
  ASSERT_NE(out, &plain);
  std::unique_ptr<Read> hold(out);
  EXPECT_EQ(gnOf(out), longName + "x");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->getBases()), 20), seq);
}
