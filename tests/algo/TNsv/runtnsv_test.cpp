// The detection core on small hand-made evidence files: the load with its
// mapping-quality filter, the type switches and size bounds, the output as
// bcftools reads it, and the failures that leave no output.
#include "algo/TNsv/TNsv/RunTNsv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/ReadCache.h"
#include "support/test_util.h"

namespace {

struct Evidence {
  testutil::TempDir dir;
  std::string G;
  std::vector<Contig> contigs{{"chr1", 0, 6000}, {"chr2", 0, 3000}};
  std::string data = dir.file("data.vcf.gz"), mate = dir.file("mate.vcf.gz"), out = dir.file("sv.vcf.gz");
  std::vector<std::string> lines;
  ReadCache reads;

  Evidence() {
    std::mt19937 rng(3);
    for (int i = 0; i < 6000; ++i) G += "ACGT"[rng() % 4];
  }
  std::string g(int b, int e) { return G.substr(b, e - b); }
  void add(int pos, char side, const std::string& ref, const std::string& alt, int rct = 10, int tmapq = 600,
           const char* contig = "chr1") {
    lines.push_back(std::string(contig) + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\tend=" +
                    std::to_string(pos + 1) + ";rct=" + std::to_string(rct) + ";type=" + side + ";ref=" + ref +
                    ";alt=" + alt + ";tmapq=" + std::to_string(tmapq) + ";rd=30");
  }
  // A deletion of [s, e) seen from both sides.
  void deletion(int s, int e, int tmapq = 600) {
    add(s + 1, 'R', g(s - 60, s), g(e, e + 40), 10, tmapq);
    add(e + 1, 'L', g(e, e + 60), g(s - 40, s), 10, tmapq);
  }
  void write(const std::string& path, const std::vector<std::string>& body) {
    std::string text = "##fileformat=VCFv4.1\n##contig=<ID=chr1,length=6000>\n##contig=<ID=chr2,length=3000>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const std::string& l : body) text += l + "\n";
    const std::string plain = path.substr(0, path.size() - 3);
    testutil::write_file(plain, text);
    ASSERT_EQ(testutil::run("bgzip -f '" + plain + "' && tabix -f -p vcf '" + path + "'"), 0);
  }
  int run(TNsv::OncoSVAlgoParam p, const char* mapper = nullptr, const std::string& normal = "NORMAL") {
    write(data, lines);
    write(mate, {});
    const std::string names[2] = {normal, "TUMOR"};
    testing::internal::CaptureStderr();
    try {
      tnsv::RunTNsv("TNsvCore", nullptr, data.c_str(), mate.c_str(), out.c_str(), p, names, mapper, "ref.fa",
                    dir.file("x_map_tmp").c_str(), {}, contigs, false, nullptr, reads, 0, p, dir.path());
    } catch (...) {
      err = testing::internal::GetCapturedStderr();
      throw;
    }
    err = testing::internal::GetCapturedStderr();
    return 0;
  }
  std::string body() { return testutil::run_output("bcftools view -H '" + out + "' 2>&1"); }
  std::string err;
};

TNsv::OncoSVAlgoParam synMode() {
  TNsv::OncoSVAlgoParam p;
  p.syn_mode = 1;
  return p;
}

TNsv::OncoSVAlgoParam fusMode() {
  TNsv::OncoSVAlgoParam p;
  p.syn_mode = 0;
  p.pairend_mode = 0;
  return p;
}

TEST(RunTNsv, ImpreciseDeletionAndTypeSwitches) {
  Evidence e;
  e.deletion(1000, 2000);
  e.run(synMode());
  EXPECT_NE(e.err.find("SV detections with DEL INV DUP \n"), std::string::npos) << e.err;
  std::string b = e.body();
  EXPECT_EQ(b.rfind("chr1\t1001\t.\t", 0), 0u) << b;
  EXPECT_NE(b.find("<DEL>"), std::string::npos) << b;
  EXPECT_NE(b.find("\tGT\t./.\t./.\n"), std::string::npos) << b;  // the normal column
  EXPECT_TRUE(testutil::file_exists(e.out + ".tbi"));
  EXPECT_FALSE(testutil::file_exists(e.out + ".unsorted"));
  // bcftools reads the whole file without a word
  EXPECT_EQ(testutil::run_output("bcftools view '" + e.out + "' 2>&1 >/dev/null"), "");
  // only inversions asked for: no line; a minimum size above the event: none
  TNsv::OncoSVAlgoParam p = synMode();
  p.sv_type = "INV";
  e.run(p);
  EXPECT_EQ(e.body(), "");
  EXPECT_NE(e.err.find("SV detections with INV \n"), std::string::npos) << e.err;
  p = synMode();
  p.MinSVSize = 1500;
  e.run(p);
  EXPECT_EQ(e.body(), "");
  p.MinSVSize = 150, p.MaxSVSize = 900, p.MaxSVSize_given = 1;
  e.run(p);
  EXPECT_EQ(e.body(), "");
  // without a normal sample: one sample column
  e.run(synMode(), nullptr, "");
  EXPECT_NE(e.body().find("\tGT\t./.\n"), std::string::npos);
}

TEST(RunTNsv, BreakendPairsAndTheMappingQualityFilter) {
  Evidence e;
  e.deletion(1000, 2000);
  e.run(fusMode());
  EXPECT_NE(e.err.find("SV detections with FUS \n"), std::string::npos) << e.err;
  const std::string b = e.body();
  // t[p[ on the left end, ]p]t on the right one, naming each other
  EXPECT_NE(b.find("chr1\t1000\tbnd_0\t"), std::string::npos) << b;
  EXPECT_NE(b.find("[chr1:2001[\t"), std::string::npos) << b;
  EXPECT_NE(b.find("chr1\t2001\tbnd_1\t"), std::string::npos) << b;
  EXPECT_NE(b.find("\t]chr1:1000]"), std::string::npos) << b;
  EXPECT_NE(b.find("MATEID=bnd_1"), std::string::npos) << b;
  // a mean mapping quality of 6.0 is dropped in this mode
  Evidence low;
  low.deletion(1000, 2000, 60);
  low.run(fusMode());
  EXPECT_EQ(low.body(), "");
  TNsv::OncoSVAlgoParam p = fusMode();
  p.min_maq_sv = 5, p.min_map_qual_given = 1;
  low.run(p);
  EXPECT_NE(low.body(), "");
  // the breakends closer than MinSVSize are not paired
  p = fusMode();
  p.MinSVSize = 1001;
  e.run(p);
  EXPECT_EQ(e.body(), "");
}

// Both ends of a junction must have more supporting reads than the minimum
// read support (3 with few strong breakpoints): an end with 3 is no partner
// candidate whichever end comes first, so the pair goes unreported even when
// the other end is strong.
TEST(RunTNsv, BreakendPairNeedsSupportAboveTheMinimumAtBothEnds) {
  struct Case {
    int left, right;  // support of the 'R' end at 1000 and of the 'L' end at 2000
    bool paired;
  };
  for (const Case& c : {Case{10, 3, false}, Case{3, 10, false}, Case{3, 3, false}, Case{4, 4, true},
                        Case{5, 4, true}, Case{4, 10, true}}) {
    Evidence e;
    e.add(1001, 'R', e.g(940, 1000), e.g(2000, 2040), c.left, 60 * c.left);
    e.add(2001, 'L', e.g(2000, 2060), e.g(960, 1000), c.right, 60 * c.right);
    e.run(fusMode());
    const std::string b = e.body();
    EXPECT_EQ(b.find("chr1\t1000\tbnd_0\t") != std::string::npos, c.paired) << c.left << " " << c.right << "\n" << b;
    if (!c.paired) { EXPECT_EQ(b, "") << c.left << " " << c.right; }
  }
}

TEST(RunTNsv, EmptyEvidenceGivesAHeaderOnlyFile) {
  Evidence e;
  e.run(fusMode());
  EXPECT_EQ(e.body(), "");
  const std::string h = testutil::run_output("bcftools view -h '" + e.out + "'");
  EXPECT_NE(h.find("##contig=<ID=chr2,length=3000>"), std::string::npos) << h;
  EXPECT_NE(h.find("FORMAT\tTUMOR\tNORMAL"), std::string::npos) << h;
}

TEST(RunTNsv, FailuresLeaveNoOutput) {
  // the output's directory is missing
  {
    Evidence e;
    e.deletion(1000, 2000);
    e.out = e.dir.file("missing/sv.vcf.gz");
    try {
      e.run(synMode());
      ADD_FAILURE();
    } catch (const RuntimeError& x) {
      EXPECT_EQ(std::string(x.what()), "Error: Failed to open file " + e.out + ".unsorted: No such file or directory");
    }
  }
  // evidence that is not a VCF: the region cache's message, nothing written
  {
    Evidence e;
    e.write(e.mate, {});
    testutil::write_file(e.data, "not a vcf\n");
    const std::string names[2] = {"", "TUMOR"};
    TNsv::OncoSVAlgoParam p = synMode();
    testing::internal::CaptureStderr();
    try {
      tnsv::RunTNsv("TNsvCore", nullptr, e.data.c_str(), e.mate.c_str(), e.out.c_str(), p, names, nullptr, "ref.fa",
                    "x", {}, e.contigs, false, nullptr, e.reads, 0, p, e.dir.path());
      ADD_FAILURE();
    } catch (const RuntimeError& x) {
      EXPECT_EQ(std::string(x.what()), "Error: Failed to read vcf file " + e.data + ": corrupted or invalid header\n");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(testutil::file_exists(e.out));
    EXPECT_FALSE(testutil::file_exists(e.out + ".unsorted"));
  }
}

}  // namespace

namespace {

// Adjacent opposite breakpoints 10 bases apart form an insertion candidate,
// 11 apart they do not, nor does a clip of 19.
TEST(RunTNsv, InsertionCandidates) {
  struct Case {
    uint32_t gap;
    uint16_t clip;
    uint32_t support;
    bool formed;
  } cases[] = {{10, 30, 5, true}, {11, 30, 5, false}, {0, 19, 5, false}, {0, 20, 5, true}, {3, 30, 3, false}};
  for (const Case& c : cases) {
    tnsv::PackingStore store;
    std::map<std::string, std::vector<tnsv::PointMtStruct>> points;
    std::vector<tnsv::PointMtStruct>& v = points["chr1"];
    v.resize(2);
    v[0].side = 'R', v[1].side = 'L';
    tnsv::packBreakpoint(v[0], std::string(c.clip, 'A'), std::string(50, 'C'), store);
    tnsv::packBreakpoint(v[1], std::string(c.clip, 'G'), std::string(50, 'T'), store);
    v[0].pos = 1000, v[1].pos = 1000 + c.gap;
    v[0].support = v[1].support = c.support;
    tnsv::GroupList groups;
    tnsv::InsertionMap ins;
    tnsv::insertionCandidates(points, {{"chr1", 0}}, groups, 3, ins);
    EXPECT_EQ(!ins.empty(), c.formed) << c.gap << " " << c.clip;
    if (c.formed) {
      const tnsv::BNDIndex& b = ins["chr1"][0][0];
      EXPECT_EQ(b.bpA, &v[1]);  // the 'L' breakpoint first
      EXPECT_EQ(b.bpB, &v[0]);
      EXPECT_EQ(b.posA, std::min(v[1].pos - 1, v[0].pos));
    }
    // a contig without an index has none
    tnsv::InsertionMap none;
    tnsv::insertionCandidates(points, {}, groups, 3, none);
    EXPECT_TRUE(none.empty());
  }
}

}  // namespace
