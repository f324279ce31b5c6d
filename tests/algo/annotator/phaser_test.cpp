// The signature phaser and the graph phaser on hand-made regions, and the
// phasing annotator's registration.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/phaser/Phaser.h"
#include "algo/annotator/rawdata.h"
#include "readdata/vcf/vcfheader.h"

namespace {

using Values = VariantContext::ValueList;
using Haps = std::vector<std::vector<int>>;

// Records of one region; allele texts live in the fixture.
struct Region {
  std::vector<VariantContext> records;
  std::vector<std::unique_ptr<std::string>> texts;

  Allele allele(const std::string& s) {
    texts.push_back(std::make_unique<std::string>(s));
    return Allele(texts.back()->data(), int32_t(s.size()));
  }
  // Appends a record at the 0-based position and feeds it to the phaser.
  void site(Phaser& p, uint32_t pos, const std::string& ref, const std::vector<Allele>& alts, const Haps& haps,
            const char* gt = nullptr) {
    VariantContext r;
    r.pos = pos;
    r.ref = allele(ref);
    r.alts = alts;
    if (gt) r.setFormat("S", "GT", "%s", gt);
    records.push_back(std::move(r));
    p.add(records.back().alts, haps);
  }
  const Values& fmt(size_t i, const char* key) { return records[i].formatValues("S", key); }
};

TEST(BuggyPhaser, OppositePhaseWorkedExample) {
  // Haplotypes 0 (reference), 1, 2, 3: an SNV on {1, 2}, then one on {3}.
  Region g;
  BuggyPhaser p(4, 0, &g.records, 2, false);
  g.site(p, 99, "A", {g.allele("C")}, {{0, 3}, {1, 2}});
  g.site(p, 119, "G", {g.allele("T")}, {{0, 1, 2}, {3}});
  EXPECT_EQ(p.signatures[0], (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(p.signatures[1], p.signatures[0]);
  EXPECT_EQ(p.sites, (std::vector<int>{1, -2}));
  p.phase("S");
  EXPECT_EQ(g.fmt(0, "PID"), Values{"100_A_C"});
  EXPECT_EQ(g.fmt(1, "PID"), Values{"100_A_C"});
  EXPECT_EQ(g.fmt(0, "PGT"), Values{"0|1"});
  EXPECT_EQ(g.fmt(1, "PGT"), Values{"1|0"});
  EXPECT_TRUE(g.fmt(0, "PS").empty());
  EXPECT_EQ(p.phaseSpan, 20);
}

TEST(BuggyPhaser, PairRulesAndPS) {
  // Site 1 is on every non-reference haplotype (empty signature) and joins
  // in phase; site 2 is multi-allelic and site 3 carries <NON_REF> besides
  // its ALT (still bi-allelic); site 4 is on other haplotypes and stays out.
  Region g;
  BuggyPhaser p(4, 0, &g.records, 2, true);
  g.site(p, 9, "A", {g.allele("C")}, {{0, 3}, {1, 2}});
  g.site(p, 14, "A", {g.allele("G")}, {{0}, {1, 2, 3}});
  g.site(p, 19, "A", {g.allele("C"), g.allele("T")}, {{0}, {1, 2}, {3}});
  g.site(p, 29, "C", {g.allele("T"), Allele::NON_REF}, {{0, 3}, {1, 2}, {}});
  g.site(p, 39, "G", {g.allele("A")}, {{0, 1, 3}, {2}});
  p.phase("S");
  for (size_t i : {0, 1, 3}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g.fmt(i, "PID"), Values{"10_A_C"});
    EXPECT_EQ(g.fmt(i, "PGT"), Values{"0|1"});
    EXPECT_EQ(g.fmt(i, "PS"), Values{"10"});  // the group's first position + 1
  }
  EXPECT_TRUE(g.records[2].format.empty());
  // Site 4 does link to site 1 (empty signature), so it joins the group.
  EXPECT_EQ(g.fmt(4, "PGT"), Values{"0|1"});
  EXPECT_EQ(p.phaseSpan, 30);
}

TEST(BuggyPhaser, UngroupedSiteJoiningAGroupAbandonsTheRegion) {
  // Sites 0 and 1 differ; site 2 has the empty signature and links to both:
  // (0, 2) opens a group, then (1, 2) would pull the ungrouped site 1 in.
  Region g;
  BuggyPhaser p(4, 0, &g.records, 2, true);
  g.site(p, 9, "A", {g.allele("C")}, {{0, 3}, {1, 2}});   // {3}, +
  g.site(p, 19, "A", {g.allele("C")}, {{0, 1, 3}, {2}});  // {2}, -
  g.site(p, 29, "A", {g.allele("C")}, {{0}, {1, 2, 3}});  // empty
  EXPECT_TRUE(p.signatures[2] == std::vector<bool>(4, false));
  p.phase("S");
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(g.records[i].format.empty()) << i;
  EXPECT_EQ(p.phaseSpan, 0);
}

TEST(BuggyPhaser, GroupsModeGivesHomAltToTheEmptySignature) {
  Region g;
  BuggyPhaser p(4, 0, &g.records, 1, false);
  g.site(p, 9, "A", {g.allele("C")}, {{0, 3}, {1, 2}});
  g.site(p, 14, "A", {g.allele("G")}, {{0}, {1, 2, 3}});
  g.site(p, 19, "G", {g.allele("T")}, {{0, 1, 2}, {3}});
  p.phase("S");
  EXPECT_EQ(g.fmt(0, "PGT"), Values{"0|1"});
  EXPECT_EQ(g.fmt(1, "PGT"), Values{"1|1"});
  EXPECT_EQ(g.fmt(2, "PGT"), Values{"1|0"});
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(g.fmt(i, "PID"), Values{"10_A_C"});
  EXPECT_EQ(p.phaseSpan, 0);
}

TEST(GraphPhaser, WorkedExample) {
  // R = ref everywhere, H1 ALT at sites 0 and 2, H2 ALT at site 1.
  Region g;
  GraphPhaser p(3, 0, &g.records, 2);
  g.site(p, 99, "A", {g.allele("C")}, {{0, 2}, {1}}, "0/1");
  g.site(p, 109, "C", {g.allele("G")}, {{0, 1}, {2}}, "0/1");
  g.site(p, 119, "G", {g.allele("T")}, {{0, 2}, {1}}, "0/1");
  std::vector<int> x;
  const std::vector<std::vector<int>> paths = {{0, 1, 1, 0, 0, 1}, {1, 0, 0, 1, 1, 0}, {1, 0, 1, 0, 1, 0}};
  EXPECT_EQ(GraphPhaser::solve(paths, {1, 1, 1, 1, 1, 1}, x), 1);
  EXPECT_EQ(x, (std::vector<int>{1, 1, 0}));
  p.phase("S");
  EXPECT_EQ(g.fmt(0, "PGT"), Values{"0|1"});
  EXPECT_EQ(g.fmt(1, "PGT"), Values{"1|0"});
  EXPECT_EQ(g.fmt(2, "PGT"), Values{"0|1"});
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(g.fmt(i, "PID"), Values{"100_120"});
  EXPECT_TRUE(g.fmt(0, "PS").empty());
  EXPECT_EQ(p.phaseSpan, 20);
}

TEST(GraphPhaser, MultiAllelicMissingAndUnexplained) {
  {
    // REF A, ALTs G and T carried by haplotypes 1 and 2; <NON_REF> takes no
    // index and haplotype 0 listed only under it is missing there.
    Region g;
    GraphPhaser p(3, 0, &g.records, 2);
    g.site(p, 9, "A", {g.allele("G"), g.allele("T"), Allele::NON_REF}, {{}, {1}, {2}, {0}}, "1/2");
    g.site(p, 19, "C", {g.allele("A")}, {{0, 2}, {1}}, "0/1");
    EXPECT_EQ(p.hap_var_allele[0], (std::vector<int>{4, 0}));
    EXPECT_EQ(p.alleleCounts, (std::vector<int>{3, 2}));
    p.phase("S");
    EXPECT_EQ(g.fmt(0, "PGT"), Values{"1|2"});
    EXPECT_EQ(g.fmt(1, "PGT"), Values{"1|0"});
  }
  {
    Region g;  // one site: nothing
    GraphPhaser p(2, 0, &g.records, 2);
    g.site(p, 9, "A", {g.allele("G")}, {{0}, {1}}, "0/1");
    p.phase("S");
    EXPECT_TRUE(g.fmt(0, "PGT").empty());
  }
  {
    Region g;  // a 0/1 site whose ALT is on no candidate
    GraphPhaser p(2, 0, &g.records, 2);
    g.site(p, 9, "A", {g.allele("G")}, {{0, 1}, {}}, "0/1");
    g.site(p, 19, "A", {g.allele("G")}, {{0}, {1}}, "0/1");
    p.phase("S");
    EXPECT_TRUE(g.records[0].formatValues("S", "PID").empty());
    EXPECT_TRUE(g.records[1].formatValues("S", "PID").empty());
    EXPECT_EQ(p.phaseSpan, 0);
  }
  std::vector<int> x;
  EXPECT_EQ(GraphPhaser::solve({{1, 0}, {1, 0}}, {1, 0}, x), 0);  // singular
  EXPECT_EQ(GraphPhaser::solve({{1, 1}}, {1, 2}, x), 2);           // no exact solution
  EXPECT_EQ(GraphPhaser::solve({}, {}, x), 1);
}

TEST(GraphPhaser, WindowModes) {
  // Four sites; haplotype 1 ALT at 0, 1; haplotype 2 ALT at 2, 3.
  auto build = [](Region& g, GraphPhaser& p) {
    g.site(p, 9, "A", {g.allele("C")}, {{0, 2}, {1}}, "0/1");
    g.site(p, 19, "A", {g.allele("C")}, {{0, 2}, {1}}, "0/1");
    g.site(p, 29, "A", {g.allele("C")}, {{0, 1}, {2}}, "0/1");
    g.site(p, 39, "A", {g.allele("C")}, {{0, 1}, {2}}, "0/1");
  };
  Region a;
  GraphPhaser p0(3, 0, &a.records, 0);
  build(a, p0);
  p0.phase("S");
  // Patterns over [0, 4): (1,1,0,0) and (0,0,1,1).
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(a.fmt(i, "PID"), Values{"10_A_C"}) << i;
  EXPECT_EQ(a.fmt(0, "PGT"), Values{"0|1"});
  EXPECT_EQ(a.fmt(3, "PGT"), Values{"1|0"});
  EXPECT_EQ(p0.phaseSpan, 30);

  Region b;
  GraphPhaser p1(3, 0, &b.records, 1);
  build(b, p1);
  p1.phase("S");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(b.fmt(i, "PID"), Values{"10_40"}) << i;
  EXPECT_EQ(b.fmt(0, "PGT"), b.fmt(1, "PGT"));
  EXPECT_NE(b.fmt(0, "PGT"), b.fmt(2, "PGT"));
}

TEST(PhaserAnnotator, Registration) {
  for (const char* key : {"PGT", "PID"}) {
    AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), key, nullptr);
    ASSERT_NE(b, nullptr) << key;
    EXPECT_EQ(b->matchAlgo(nullptr), 1);
    std::unique_ptr<Annotator::RawData> raw(b->newRawData(key));
    EXPECT_NE(dynamic_cast<MedianRawData*>(raw.get()), nullptr);
    std::unique_ptr<Annotator> a(b->create(0));
    a->formatKeys.insert("PGT");
    VCFHeader h;
    a->addHeader(h);
    const char *number = nullptr, *type = nullptr, *description = nullptr;
    ASSERT_EQ(h.getFormat("PGT", &number, &type, &description), 1);
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "String");
    EXPECT_EQ(h.getFormat("PID", &number, &type, &description), 0);  // not requested
  }
}

}  // namespace
