// The genotype summary, mapping-quality-zero, GC and tandem-repeat
// annotators on hand-made sites, and the raw data their builders make.
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/StandardAnnotators.h"
#include "algo/annotator/rawdata.h"
#include "readdata/read.h"

namespace {

using Values = VariantContext::ValueList;

// An annotator of class X made by its registered builder with every key
// of its table selected.
template <class X>
std::unique_ptr<Annotator> make(const char* key) {
  // The key only locates a builder in the INFO registry; the cast below confirms that this builder
  // makes an X.
  AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), key, nullptr);
  EXPECT_NE(b, nullptr) << key;
  std::unique_ptr<Annotator> a(b->create(0));
  EXPECT_NE(dynamic_cast<X*>(a.get()), nullptr);
  // The key table ends at an entry whose kind is 0. Kind 1 goes to the INFO set and every other
  // kind to the FORMAT set, so a test can look at any output without selecting it first.
  for (const AnnotationKey* k = a->keys; k->kind; ++k) (k->kind == 1 ? a->infoKeys : a->formatKeys).insert(k->key);
  return a;
}

// Owns what the context points to. Since ctx holds addresses of this object's own members, a Site
// must stay where it was built: a copy's context would still point into the source object.
struct Site {
  std::string refText, windowText;
  std::vector<std::string> altText;
  Allele ref;
  std::vector<Allele> alts;
  std::vector<GenotypeLikelihoods> gls;
  std::vector<std::string> samples;
  std::vector<int> identity;
  AlleleCountResult ac;
  AnnotationContext ctx;
  VariantContext record;

  Site(const std::string& r, std::vector<std::string> a, size_t nSamples = 0) : refText(r), altText(std::move(a)) {
    ref = Allele(refText.data(), static_cast<int32_t>(refText.size()));
    for (const std::string& s : altText) alts.emplace_back(s.data(), static_cast<int32_t>(s.size()));
    for (size_t i = 0; i < nSamples; ++i) {
      samples.push_back("S" + std::to_string(i));
      identity.push_back(static_cast<int>(i));
    }
    gls.resize(nSamples);
    ctx.pos = 100;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.sampleGLs = &gls;
    ctx.samples = &samples;
    // Column i is sample i here, so one identity table serves both directions of the mapping.
    ctx.columnToSample = ctx.sampleToColumn = &identity;
    ctx.acResult = &ac;
    ctx.variantKinds = Allele::variantType(ref, alts);
    // An empty genotype stands for a no-call; samples that never go through call() stay that way.
    ctx.genotypes.assign(nSamples, {});
    // NaN marks a statistic that has no value, and a test overwrites just the one it needs.
    ctx.gqMean = ctx.gqStdDev = std::nan("");
  }
  // A diploid bi-allelic call with certain likelihoods.
  void call(size_t c, int alt) {
    // Entries are log likelihoods indexed by the number of alternate copies: 0 hom-ref, 1 het, 2
    // hom-alt. Zero for the chosen one and minus infinity for the rest leaves no doubt in the
    // call.
    gls[c].gl = {-INFINITY, -INFINITY, -INFINITY};
    gls[c].gl[static_cast<size_t>(alt)] = 0;
    // Genotypes are stored as copies per allele, reference first: alt = 1 gives {1, 1} and alt = 2
    // gives {0, 2}.
    ctx.genotypes[c] = {2 - alt, alt};
  }
  // Sets the reference window to the half-open range [start, start + length). The bases are copied
  // into the Site first because the context keeps a pointer to them.
  void window(unsigned start, const std::string& bases) {
    windowText = bases;
    ctx.refStart = start;
    ctx.refEnd = start + static_cast<unsigned>(bases.size());
    ctx.refBases = &windowText;
  }
  const Values& info(const char* k) { return record.infoValues(k); }
};

TEST(AlleleCountAnnotator, Counts) {
  auto a = make<AlleleCountAnnotator>("AN");
  {
    // One het and one hom-alt call: 4 called alleles, of which 1 + 2 = 3 are alternate, so AF is
    // 3/4. The third sample is a no-call and adds nothing to AN. The MLE count of 5 would give
    // 5/4, hence the cap.
    Site s("A", {"C"}, 3);
    s.call(0, 1);
    s.call(1, 2);
    s.ac.mleAlleleCounts = {5};
    a->annotate(s.record, s.ctx);
    EXPECT_EQ(s.info("AN"), Values{"4"});
    EXPECT_EQ(s.info("AC"), Values{"3"});
    EXPECT_EQ(s.info("AF"), Values{"0.75"});
    EXPECT_EQ(s.info("MLEAC"), Values{"5"});
    EXPECT_EQ(s.info("MLEAF"), Values{"1"});  // above AN: 1
  }
  {
    Site s("A", {"C"}, 2);  // every sample a no-call
    a->annotate(s.record, s.ctx);
    EXPECT_TRUE(s.record.info.empty());
  }
  {
    Site s("A", {"", "T"}, 1);  // a dropped allele gets no value
    // Three alleles make six diploid genotypes, so six likelihoods are needed even though one
    // allele is dropped. The genotype holds one reference copy and one T, giving AC 1 and AF 1/2
    // for T alone.
    s.gls[0].gl = {0, 0, 0, 0, 0, 0};
    s.ctx.genotypes[0] = {1, 0, 1};
    a->annotate(s.record, s.ctx);
    EXPECT_EQ(s.info("AC"), Values{"1"});
    EXPECT_EQ(s.info("AF"), Values{"0.5"});
    EXPECT_TRUE(s.info("MLEAC").empty());
  }
}

TEST(GQStatAnnotator, NoCallsAndMoments) {
  auto a = make<GQStatAnnotator>("NCC");
  Site s("A", {"C"}, 3);
  s.call(0, 1);
  // The standard deviation stays NaN, so its key must be absent, while the mean is written with
  // two decimals.
  s.ctx.gqMean = 75;
  a->annotate(s.record, s.ctx);
  EXPECT_EQ(s.info("NCC"), Values{"2"});
  EXPECT_EQ(s.info("GQ_MEAN"), Values{"75.00"});
  EXPECT_TRUE(s.info("GQ_STDDEV").empty());
  EXPECT_TRUE(s.info("CCC").empty());
}

TEST(InbreedingAnnotator, CoefficientAndExcessHet) {
  auto a = make<InbreedingAnnotator>("ExcessHet");
  struct Case {
    const char* what;
    int n;
    int alt;  // genotype of every sample
    std::string coeff, excess;
  };
  // With ten hets half the alleles are alternate, 5 hets are expected and 10 seen, so the
  // coefficient is 1 - 10/5 = -1. ExcessHet is a phred-scaled mid-p value: ten hets out of 10
  // alternate alleles have probability 1024/184756, and half of that gives 25.5733. For hom-ref
  // samples the probability is 1, and half of it gives 3.0103.
  const Case cases[] = {
      {"ten hets", 10, 1, "-1.0000", "25.5733"},
      {"nine hets: no coefficient", 9, 1, "", "22.7857"},
      {"ten hom-ref", 10, 0, "0.0000", "3.0103"},
  };
  for (const Case& c : cases) {
    Site s("A", {"C"}, static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; ++i) s.call(static_cast<size_t>(i), c.alt);
    a->annotate(s.record, s.ctx);
    // Nine samples are too few for a coefficient but still get an ExcessHet value, so the two
    // outputs are checked separately.
    EXPECT_EQ(s.info("InbreedingCoeff"), c.coeff.empty() ? Values{} : Values{c.coeff}) << c.what;
    EXPECT_EQ(s.info("AS_InbreedingCoeff").size(), c.coeff.empty() ? 0u : 1u) << c.what;
    EXPECT_EQ(s.info("ExcessHet"), Values{c.excess}) << c.what;
  }
  // Haploid samples count for nothing.
  Site h("A", {"C"}, 3);
  for (size_t i = 0; i < 3; ++i) {
    h.gls[i].ploidy = 1;
    h.gls[i].gl = {0, -10};
    h.ctx.genotypes[i] = {1, 0};
  }
  a->annotate(h.record, h.ctx);
  EXPECT_TRUE(h.record.info.empty());
}

Read readAt(Locus pos, Locus end, uint8_t mapq) {
  Read r;
  r.pos = pos;
  r.end = end;
  r.mapq = mapq;
  return r;
}

TEST(MQZeroAnnotator, PileupAndClips) {
  auto a = make<MQZeroAnnotator>("MQ0");
  // Around position 100, the first two reads cover the site with quality 0 and count. The third
  // covers it with quality 60, the fourth ends at 90 and the fifth starts at 101.
  std::vector<Read> reads = {readAt(50, 150, 0), readAt(60, 160, 0), readAt(70, 170, 60), readAt(10, 90, 0),
                             readAt(101, 200, 0)};
  std::list<Read*> pile;
  for (Read& r : reads) pile.push_back(&r);
  Site s("A", {"C"}, 1);
  s.ctx.pileup = &pile;
  a->annotate(s.record, s.ctx);
  EXPECT_EQ(s.info("MQ0"), Values{"2"});
  Site none("A", {"C"}, 1);
  // With no read over the site the key is left out, not written as 0.
  std::list<Read*> far = {&reads[3]};
  none.ctx.pileup = &far;
  a->annotate(none.record, none.ctx);
  EXPECT_TRUE(none.info("MQ0").empty());
  // Clips: a clear-sign NaN does not count, a set-sign one does.
  Site c("A", {"C"}, 1);
  std::vector<ReadClip> clips(3);
  clips[0].read = &reads[0];
  clips[1].read = &reads[1];
  clips[2].read = &reads[2];
  // Two values per read, reference then alternate. The first read is dropped for its NaN, the
  // second counts, and the third is kept but has quality 60, so the result is 1. The entropy tests
  // expect the opposite treatment of the NaN sign, so the two filters can't be merged.
  const double ll[] = {std::nan(""), 0, -std::nan(""), 0, -1, -2};
  c.ctx.readClips = &clips;
  c.ctx.readAlleleLL = ll;
  a->annotate(c.record, c.ctx);
  EXPECT_EQ(c.info("MQ0"), Values{"1"});
}

TEST(GCContentAnnotator, Window) {
  auto a = make<GCContentAnnotator>("GC");
  std::vector<ReadClip> clips;
  struct Case {
    const char* bases;
    const char* want;
  };
  // Only upper-case A, C, G and T enter the ratio. ACGTNN gives 2/4, not 2/6, and acgGGC gives
  // 3/3, because its lower-case bases are left out of both counts.
  for (const Case& c : {Case{"ACGTNN", "50.00"}, Case{"AATT", "0.00"}, Case{"acgGGC", "100.00"}}) {
    Site s("A", {"C"}, 1);
    s.window(90, c.bases);
    s.ctx.readClips = &clips;
    a->annotate(s.record, s.ctx);
    EXPECT_EQ(s.info("GC"), Values{c.want}) << c.bases;
  }
  Site p("A", {"C"}, 1);  // a pileup caller: nothing
  std::list<Read*> pile;
  p.window(90, "ACGT");
  p.ctx.readClips = &clips;
  // A pileup that is set, even an empty one, suppresses GC although clips are present too.
  p.ctx.pileup = &pile;
  a->annotate(p.record, p.ctx);
  EXPECT_TRUE(p.record.info.empty());
}

TEST(TandemRepeatAnnotator, Repeats) {
  auto a = make<TandemRepeatAnnotator>("RPA");
  struct Case {
    const char* ref;
    std::vector<std::string> alts;
    const char* after;  // reference from pos + 1
    std::string ru, rpa;
  };
  // RPA lists the unit's copies in the reference, then in each alternate. After the anchor T,
  // CACAG holds CA twice, so inserting CA gives 2,3 and deleting it gives 2,1. Before GGG there is
  // no copy to extend, so nothing is written.
  const Case cases[] = {
      {"T", {"TCA"}, "CACAG", "CA", "2,3"},
      {"TCA", {"T"}, "CACAG", "CA", "2,1"},
      {"G", {"GA"}, "AAAAC", "A", "4,5"},
      {"T", {"TCA"}, "GGG", "", ""},
      {"T", {"C", "TCA"}, "CACAG", "", ""},  // an SNP allele: nothing
      {"G", {"GA", "GAA"}, "AAAAC", "A", "4,5,6"},
  };
  for (const Case& c : cases) {
    Site s(c.ref, c.alts, 1);
    // The window begins at the site itself with the anchor base, which puts the repeat at position
    // 101.
    s.window(100, std::string(1, c.ref[0]) + c.after);
    a->annotate(s.record, s.ctx);
    if (c.ru.empty()) {
      EXPECT_TRUE(s.record.info.empty()) << c.ref << " " << c.alts[0];
      continue;
    }
    EXPECT_EQ(s.info("RU"), Values{c.ru}) << c.ref;
    EXPECT_EQ(s.record.info.count("STR"), 1u);
    std::string rpa;
    for (const std::string& v : s.info("RPA")) rpa += (rpa.empty() ? "" : ",") + v;
    EXPECT_EQ(rpa, c.rpa) << c.ref << " " << c.alts[0];
  }
}

TEST(Builders, RawDataPerKey) {
  struct Case {
    bool info;
    const char* key;
    const char* kind;  // "" none
  };
  const Case cases[] = {
      {true, "AC", ""},          {true, "MQ0", "sum"},         {true, "DP", "sum"},
      {true, "MQ", ""},          {true, "QD", ""},             {true, "RAW_MQandDP", "rms"},
      {true, "AS_RAW_MQ", "assum1"}, {true, "AS_MQ", "median"}, {false, "MIN_DP", "median"},
      {true, "AS_SB_TABLE", "assum2"}, {true, "FS", "median"}, {false, "SB", "median"},
      {true, "AS_RAW_MQRankSum", "askv"}, {true, "MQRankSum", "median"}, {false, "MBQ", "median"},
      {true, "RPA", ""},         {true, "GC", ""},             {true, "ExcessHet", ""},
  };
  for (const Case& c : cases) {
    // INFO and FORMAT keys live in separate registries, so the flag must match the key's kind.
    AnnotatorBuilder* b = AnnotatorBuilder::find(c.info ? AnnotatorBuilder::infoRegistry()
                                                        : AnnotatorBuilder::formatRegistry(),
                                                 c.key, nullptr);
    ASSERT_NE(b, nullptr) << c.key;
    std::unique_ptr<Annotator::RawData> r(b->newRawData(c.key));
    const std::string kind = c.kind;
    if (kind.empty()) {
      EXPECT_EQ(r, nullptr) << c.key;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.key;
    EXPECT_EQ(r->key, c.key);
    if (kind == "sum") { EXPECT_NE(dynamic_cast<SumRawData*>(r.get()), nullptr) << c.key; }
    if (kind == "median") { EXPECT_NE(dynamic_cast<MedianRawData*>(r.get()), nullptr) << c.key; }
    if (kind == "rms") { EXPECT_NE(dynamic_cast<RMSRawData<long>*>(r.get()), nullptr) << c.key; }
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // template parameters.
    if (kind == "askv") { EXPECT_NE((dynamic_cast<ASKVRawData<int, int>*>(r.get())), nullptr) << c.key; }
    // The element type must match exactly, as different instantiations are unrelated classes; dim
    // is the number of values held per allele.
    if (kind == "assum1") { EXPECT_EQ(dynamic_cast<ASSumRawData<double>*>(r.get())->dim, 1) << c.key; }
    if (kind == "assum2") { EXPECT_EQ(dynamic_cast<ASSumRawData<int>*>(r.get())->dim, 2) << c.key; }
  }
}

}  // namespace
