// Tolvane2's site scores and records on a hand-made scored region: the
// two-stage allele filter (an ALT failing only NLOD is kept beside one that
// passes), trimming of the shared padding, the record values, and reads of
// mapping quality 255 scored but not assigned, and an empty reference window.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/onco/TNnovo2/Tolvane2.h"
#include "readdata/ReadFileHeader.h"
#include "support/test_read.h"
#include "support/tn_engine_fixture.h"

namespace {

const std::string& kRef = testutil::kTnRef;

// The engine with its records kept instead of written.
class CapturingEngine : public Tolvane2::Engine {
 public:
  using Tolvane2::Engine::Engine;
  void writeRecord(VariantContext& r) override { records.push_back(r); }
  std::vector<VariantContext> records;
};

class Tolvane2SitesTest : public testutil::TnEngineFixture {
 protected:
  std::unique_ptr<Tolvane2> build() {
    ctx.shard.contig = "c1";
    ctx.shard.start = 0;
    ctx.shard.end = 60;
    std::vector<std::string> words{"Tolvane2", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                                   dir->file("out.vcf")};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return std::make_unique<Tolvane2>(ctx, int(words.size()), argv.data());
  }
  // n reads of a sample over the whole reference whose rows favour
  // haplotype h (log10 -1 against -6).
  void reads(const ReadGroup* rg, int h, int n, uint8_t mapq = 60) {
    for (int i = 0; i < n; ++i) {
      owned.push_back(std::make_unique<testutil::TestRead>(0, "60M", 60, mapq, 0, 30, rg));
      owned.back()->read.name = names.emplace_back("r" + std::to_string(owned.size())).c_str();
      ReadClip c;
      c.read = &owned.back()->read;
      c.soff = 0;
      c.eoff = 60;
      c.sloc = 0;
      c.eloc = 60;
      scores.clips.push_back(c);
      for (int k = 0; k < int(scores.haps.size()); ++k) scores.M.push_back(k == h ? -1.0 : -6.0);
    }
  }
  // The algorithm and its engine over the shard c1:0-60 with the reference
  // kRef (the tumor and normal read groups take the algorithm's samples).
  CapturingEngine& start() {
    algo = build();
    tumor.sampleIndex = algo->tumorIndex;
    normal.sampleIndex = algo->normalIndex;
    engine = std::make_unique<CapturingEngine>(ctx, algo.get());
    engine->refBases = kRef;
    engine->refStart = 0;
    engine->refEnd = 60;
    return *engine;
  }
  // A fresh region: no reads, no records.
  void clear() {
    engine->records.clear();
    scores.clips.clear();
    scores.M.clear();
    owned.clear();
  }
  static std::string joined(const VariantContext::ValueList& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  }
  std::vector<std::unique_ptr<testutil::TestRead>> owned;
  std::deque<std::string> names;
  RegionScores scores;
  ReadGroup tumor, normal;
  std::unique_ptr<Tolvane2> algo;
  std::unique_ptr<CapturingEngine> engine;  // destroyed before algo
};

TEST_F(Tolvane2SitesTest, AlleleFilterTrimmingAndRecord) {
  CapturingEngine& engine = start();
  const Locus site = 20;
  const std::string alt1(1, kRef[site] == 'A' ? 'C' : 'A'), alt2(1, kRef[site] == 'G' ? 'T' : 'G');
  // Haplotypes: reference, ALT 1, ALT 2 (only their count matters here).
  scores.haps.assign(3, Allele());
  scores.haps[0].flags = 1;
  // Tumor: 10 reference, 10 ALT 1, 10 ALT 2 reads; normal: 12 reference
  // and 6 ALT 2 reads (ALT 2 fails NLOD, ALT 1 passes it).
  reads(&tumor, 0, 10);
  reads(&tumor, 1, 10);
  reads(&tumor, 2, 10);
  reads(&normal, 0, 12);
  reads(&normal, 2, 6);
  VarMap map;
  VarEntry e1, e2;
  e1.hap = 1, e1.ref = kRef.data() + site, e1.refLen = 1, e1.alt = alt1.data(), e1.altLen = 1;
  e2.hap = 2, e2.ref = kRef.data() + site, e2.refLen = 1, e2.alt = alt2.data(), e2.altLen = 1;
  map[int32_t(site)] = {e1, e2};
  const Interval K{"c1", 0, 60};
  engine.sites.callSites(K, VarMap(), scores, map);
  ASSERT_EQ(engine.records.size(), 1u);
  const VariantContext& r = engine.records[0];
  EXPECT_EQ(r.pos, site);
  ASSERT_EQ(r.alts.size(), 2u);  // the ALT failing only NLOD is kept
  const std::vector<std::string> tlod = r.infoValues("TLOD"), nlod = r.infoValues("NLOD");
  ASSERT_EQ(tlod.size(), 2u);
  ASSERT_EQ(nlod.size(), 2u);
  EXPECT_GE(std::stod(tlod[1]), 3.0);
  EXPECT_GE(std::stod(nlod[0]), 2.2);
  EXPECT_LT(std::stod(nlod[1]), 2.2);
  EXPECT_EQ(joined(r.formatValues("TUMOR", "GT")), "0/1/2");
  EXPECT_EQ(joined(r.formatValues("NORMAL", "GT")), "0/0");
  EXPECT_EQ(joined(r.infoValues("POPAF")), "6,6");
  EXPECT_EQ(joined(r.infoValues("ECNT")), "1");
  EXPECT_EQ(r.infoValues("NALOD").size(), 2u);
  EXPECT_EQ(r.formatValues("TUMOR", "AF").size(), 2u);

  // A 2-base deletion and an SNV at one site, only the SNV supported: the
  // record is trimmed back to one REF base.
  clear();
  reads(&tumor, 0, 10);
  reads(&tumor, 2, 10);
  reads(&normal, 0, 12);
  VarEntry del;
  del.hap = 1, del.ref = kRef.data() + site, del.refLen = 3, del.alt = kRef.data() + site, del.altLen = 1;
  del.word = VarEntry::kIndel | VarEntry::kKindIndel;
  map.clear();
  map[int32_t(site)] = {del, e2};
  engine.sites.callSites(K, VarMap(), scores, map);
  ASSERT_EQ(engine.records.size(), 1u);
  const VariantContext& t = engine.records[0];
  EXPECT_EQ(std::string(t.ref.bases, size_t(t.ref.length)), kRef.substr(site, 1));
  ASSERT_EQ(t.alts.size(), 1u);
  EXPECT_EQ(std::string(t.alts[0].bases, size_t(t.alts[0].length)), alt2);
  EXPECT_EQ(t.end, site + 1);
}

// Reads of mapping quality 255 count in the scores (TLOD) but are assigned
// to no allele (AD, the annotators); so are reads of quality 0.
TEST_F(Tolvane2SitesTest, UnassignedMappingQualitiesStillScore) {
  CapturingEngine& engine = start();
  const Locus site = 30;
  const std::string alt(1, kRef[site] == 'A' ? 'C' : 'A');
  scores.haps.assign(2, Allele());
  scores.haps[0].flags = 1;
  VarEntry e;
  e.hap = 1, e.ref = kRef.data() + site, e.refLen = 1, e.alt = alt.data(), e.altLen = 1;
  const Interval K{"c1", 0, 60};
  // The allele depths of this caller's AD annotator.
  AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), "AD", algo.get());
  ASSERT_TRUE(b);
  std::unique_ptr<Annotator> adAnnotator(b->create(0));
  adAnnotator->formatKeys.insert("AD");
  const std::vector<Annotator*> annotators{adAnnotator.get()};
  engine.annotators = &annotators;
  // The same region with 6 more ALT reads of quality 60, 255 or 0.
  std::vector<std::string> tlod, ad;
  for (const int mq : {-1, 60, 255, 0}) {
    SCOPED_TRACE(mq);
    clear();
    reads(&tumor, 0, 10);
    reads(&tumor, 1, 6);
    if (mq >= 0) reads(&tumor, 1, 6, uint8_t(mq));
    reads(&normal, 0, 12);
    VarMap map;
    map[int32_t(site)] = {e};
    engine.sites.callSites(K, VarMap(), scores, map);
    ASSERT_EQ(engine.records.size(), 1u);
    tlod.push_back(joined(engine.records[0].infoValues("TLOD")));
    ad.push_back(joined(engine.records[0].formatValues("TUMOR", "AD")));
  }
  EXPECT_EQ(ad[0], "10,6");
  EXPECT_EQ(ad[1], "10,12");
  EXPECT_EQ(ad[2], "10,6");
  EXPECT_EQ(ad[3], "10,6");
  // Quality 255 and 0 score like 60.
  EXPECT_GT(std::stod(tlod[1]), std::stod(tlod[0]));
  EXPECT_EQ(tlod[2], tlod[1]);
  EXPECT_EQ(tlod[3], tlod[1]);
}

// A detection window whose reference fetch returns no base (past the end of
// the contig) changes nothing: the evidence, the reference window and the
// callable count stay those of the window before.
TEST_F(Tolvane2SitesTest, EmptyReferenceWindowChangesNothing) {
  CapturingEngine& engine = start();
  engine.refStart = engine.refEnd = 0;
  engine.computeActivity(0, 60);
  ASSERT_EQ(engine.evidence.tumor.size(), 60u);
  EXPECT_EQ(engine.refEnd, 60u);
  const uint64_t callable = engine.callable;
  engine.computeActivity(60, 160);
  EXPECT_EQ(engine.callable, callable);
  EXPECT_EQ(engine.evidence.tumor.size(), 60u);  // no step over an empty window
  EXPECT_EQ(engine.refStart, 0u);
  EXPECT_EQ(engine.refEnd, 60u);
}

}  // namespace
