// The annotators of Tolvane's small-variant detector on hand-made sites:
// strand bias, orientation counts and FOXOG, read positions, per-sample
// rank sums (against scipy), QSS, allele depths with ReadHash (against a
// Python model) and tandem repeats.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/onco/TNnovo/TNAnnotation.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/vcf/vcfheader.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

using tnnovo::AnnotationContextTNnovo;

// This unit's builder of a key: the one that serves no algorithm but its
// own (matchAlgo 0 without one), whose table starts with first and which
// has this unit's rank (from kLaterRank + 40 on). The first-generation
// caller registers tables with the same first keys (ranked from
// kLaterRank + 30), so the rank, not the order in which the two layers'
// files happened to register, tells them apart.
AnnotatorBuilder* unitBuilder(const char* first) {
  const int lo = AnnotatorBuilder::kLaterRank + 40, hi = AnnotatorBuilder::kLaterRank + 50;
  for (auto* reg : {&AnnotatorBuilder::infoRegistry(), &AnnotatorBuilder::formatRegistry()})
    for (auto& [key, b] : *reg)
      if (b->matchAlgo(nullptr) == 0 && b->rank >= lo && b->rank < hi && std::string(b->keys[0].key) == first) {
        // Allele depths: DIdororediru2's table starts with AD too.
        if (std::string(first) == "AD" && (!b->keys[1].key || std::string(b->keys[1].key) != "ReadHash")) continue;
        return b;
      }
  return nullptr;
}

// An annotator of this unit with every key of its table requested (or the
// given ones).
std::unique_ptr<Annotator> make(const char* first, int gvcf = 0, std::vector<std::string> only = {}) {
  AnnotatorBuilder* b = unitBuilder(first);
  EXPECT_TRUE(b) << first;
  if (!b) return nullptr;
  std::unique_ptr<Annotator> a(b->create(gvcf));
  for (const AnnotationKey* k = b->keys; k->key; ++k) {
    if (!only.empty() && std::find(only.begin(), only.end(), k->key) == only.end()) continue;
    (k->kind == 1 ? a->infoKeys : a->formatKeys).insert(k->key);
  }
  return a;
}

// A site at 1000 with tumor (sample 0, "T") and normal (sample 1, "N") reads.
struct Site {
  ReadGroup tg, ng;
  std::vector<std::unique_ptr<testutil::TestRead>> owned;
  std::vector<ReadClip> clips;
  std::vector<double> L;
  std::vector<uint32_t> status;
  std::vector<Allele> alts;
  std::vector<std::string> names = {"T", "N"};
  std::vector<int> ids = {0, 1};
  std::string window;
  std::string refText = "A", altText = "G";
  Allele ref;
  VariantContext record;
  AnnotationContextTNnovo c;
  explicit Site(int nAlt = 1) {
    tg.sampleIndex = 0;
    ng.sampleIndex = 1;
    static const char* kAltBases[] = {"G", "T", "C"};
    for (int k = 0; k < nAlt; ++k) alts.emplace_back(kAltBases[k], 1);
    window = testutil::repeatFreeBases(2000, 3);
    owned.reserve(128);
  }
  testutil::TestRead& add(bool tumor, std::vector<double> row, uint16_t flag = 0, uint8_t mapq = 60,
                          const char* name = "r", const char* cigar = "100M", Locus pos = 950, uint32_t bits = 0x80) {
    owned.push_back(std::make_unique<testutil::TestRead>(pos, cigar, 100, mapq, flag, 30, tumor ? &tg : &ng));
    owned.back()->read.name = name;
    ReadClip cl;
    cl.read = &owned.back()->read;
    cl.soff = 0;
    cl.eoff = 100;
    cl.sloc = pos;
    cl.eloc = owned.back()->read.end;
    clips.push_back(cl);
    L.insert(L.end(), row.begin(), row.end());
    status.push_back(bits);
    return *owned.back();
  }
  void annotate(const Annotator& a) {
    ref = Allele(refText.data(), int32_t(refText.size()));
    record.ref = ref;
    record.alts.assign(1, Allele(altText.data(), int32_t(altText.size())));
    record.pos = 1000;
    record.end = 1000 + uint32_t(refText.size());
    c.pos = 1000;
    c.ref = &ref;
    c.alts = &alts;
    c.readClips = &clips;
    c.readAlleleLL = L.data();
    c.samples = &names;
    c.columnToSample = &ids;
    c.clipstatus = &status;
    c.refBases = &window;
    c.refStart = 0;
    c.refEnd = unsigned(window.size());
    c.tumorSample = 0;
    c.normalSample = 1;
    a.annotate(record, c);
  }
  std::string fmt(const char* sample, const char* key) const {
    std::string out;
    for (const std::string& v : record.formatValues(sample, key)) out += (out.empty() ? "" : ",") + v;
    return out;
  }
  std::string info(const char* key) const {
    std::string out;
    for (const std::string& v : record.infoValues(key)) out += (out.empty() ? "" : ",") + v;
    return out;
  }
};

const std::vector<double> kRef = {-0.1, -3}, kAlt = {-3, -0.1}, kNone = {-1, -1.1};

TEST(TolvaneAnnotators, StrandBias) {
  auto sb = make("FS");
  ASSERT_TRUE(sb);
  // Nothing assigned: zeros, FS from an empty table and SOR ln 2.
  {
    Site s;
    s.add(true, kNone);
    s.add(false, kNone, 0x10);
    s.annotate(*sb);
    EXPECT_EQ(s.fmt("T", "SB"), "0,0,0,0");
    EXPECT_EQ(s.fmt("N", "SAC"), "0,0,0,0");
    EXPECT_EQ(s.info("FS"), "0.000");
    EXPECT_EQ(s.info("SOR"), "0.693");
  }
  // Two confident reads reach SOR but not FS.
  {
    Site s;
    s.add(true, kRef);
    s.add(true, kAlt, 0x10);
    s.annotate(*sb);
    EXPECT_EQ(s.fmt("T", "SB"), "1,0,0,1");
    EXPECT_EQ(s.info("FS"), "0.000");
    EXPECT_EQ(s.info("SOR"), "1.447");  // ln(4.25)
    EXPECT_EQ(s.info("AS_FS"), "0.000");
  }
  // The normal genotype holds the called ALT: the reference slot of SAC,
  // the alternate side of SB; an uncalled ALT's read counts in neither.
  {
    Site s(2);
    s.alts[1].length = 0;
    s.c.besti = 0;
    s.c.bestj = 1;
    s.add(true, {-3, -0.1, -3});
    s.add(true, {-3, -3, -0.1});
    s.annotate(*sb);
    EXPECT_EQ(s.fmt("T", "SAC"), "1,0,0,0");
    EXPECT_EQ(s.fmt("T", "SB"), "0,0,1,0");
  }
  // Header rewrites by the gVCF flag.
  {
    VCFHeader h;
    auto g = make("FS", 1, {"FS", "AS_FS"});
    g->addHeader(h);
    EXPECT_EQ(g->infoKeys, (std::set<std::string>{"AS_SB_TABLE"}));
    EXPECT_EQ(g->formatKeys, (std::set<std::string>{"SB"}));
    auto v = make("FS", 0, {"SB", "AS_SB_TABLE"});
    v->addHeader(h);
    EXPECT_EQ(v->infoKeys, (std::set<std::string>{"AS_FS", "AS_SOR", "FS", "SOR"}));
    EXPECT_TRUE(v->formatKeys.empty());
  }
}

TEST(TolvaneAnnotators, OrientationCounts) {
  auto ox = make("ALT_F1R2", 0, {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG"});
  auto fad = make("ALT_F1R2", 0, {"F1R2", "F2R1", "FAD"});
  ASSERT_TRUE(ox && fad);
  VCFHeader h;
  fad->addHeader(h);
  for (const char* refBase : {"G", "C"}) {
    Site s;
    s.refText = refBase;
    s.altText = "T";
    s.add(true, kAlt, 0x61, 60, "p1");  // F1R2, first of pair
    s.add(true, kAlt, 0x91, 60, "p1");  // its mate, F1R2 as well
    s.add(true, kAlt, 0x51, 60, "p2");  // F2R1
    s.add(true, kRef, 0x61, 60, "p3");
    s.add(true, kAlt, 0x61, 0, "p4");   // mapping quality 0: skipped
    s.add(false, kAlt, 0x61, 0, "p5");  // the normal's is not
    s.annotate(*ox);
    EXPECT_EQ(s.fmt("T", "ALT_F1R2"), "2");
    EXPECT_EQ(s.fmt("T", "ALT_F2R1"), "1");
    EXPECT_EQ(s.fmt("T", "REF_F1R2"), "1");
    EXPECT_EQ(s.fmt("N", "ALT_F1R2"), "1");
    EXPECT_EQ(s.fmt("T", "FOXOG"), std::string(refBase) == "G" ? "0.667" : "0.333");
    EXPECT_EQ(s.fmt("T", "F1R2"), "");
    s.record = VariantContext();
    s.annotate(*fad);
    EXPECT_EQ(s.fmt("T", "F1R2"), "1,1");
    EXPECT_EQ(s.fmt("T", "F2R1"), "0,1");
    EXPECT_EQ(s.fmt("T", "FAD"), "1,2");
  }
  // An insertion gets no FOXOG.
  Site s;
  s.altText = "AT";
  s.add(true, kAlt, 0x61, 60, "p1");
  s.annotate(*ox);
  EXPECT_EQ(s.fmt("T", "ALT_F1R2"), "1");
  EXPECT_EQ(s.fmt("T", "FOXOG"), "");
  // Orientation rule table.
  struct {
    uint16_t flag;
    int32_t tid, mtid;
    int want;
  } cases[] = {{0x61, 0, 0, 1}, {0x91, 0, 0, 1}, {0x51, 0, 0, -1}, {0xA1, 0, 0, -1}, {0x69, 0, 0, 1},
               {0x71, 0, 0, 0},  {0x61, 0, 1, 1}, {0x71, 0, 1, -1}, {0x10, 0, 0, -1}, {0x00, 0, 0, 1}};
  for (const auto& k : cases) {
    testutil::TestRead r(100, "10M", 10, 60, k.flag);
    r.read.tid = k.tid;
    r.read.mtid = k.mtid;
    EXPECT_EQ(tnnovo::pairOrientation(r.read), k.want) << std::hex << k.flag << " " << k.mtid;
  }
}

TEST(TolvaneAnnotators, ReadPositions) {
  auto pos = make("MEDIAN_LEFT_OFFSET");
  ASSERT_TRUE(pos);
  {
    Site s;
    s.add(true, kRef);
    s.annotate(*pos);
    EXPECT_EQ(s.info("MEDIAN_LEFT_OFFSET"), "");
    EXPECT_EQ(s.c.medianLeft, -1);
    EXPECT_EQ(s.c.madRight, -1);
  }
  Site s;
  // Left offsets 50, 40, 30, 10 (reads at 950, 960, 970, 990); the normal's
  // read and a read of mapping quality 255 are left out.
  for (Locus p : {950u, 960u, 970u, 990u}) s.add(true, kAlt, 0, 60, "r", "100M", p);
  s.add(true, kAlt, 0, 255, "r", "100M", 900 + 20);
  s.add(false, kAlt, 0, 60, "r", "100M", 980);
  s.annotate(*pos);
  // numpy: median([50, 40, 30, 10]) = 35, MAD = median(|x - 35|) = 10;
  // right offsets 49, 59, 69, 89: median 64, MAD 10.
  EXPECT_EQ(s.info("MEDIAN_LEFT_OFFSET"), "35.00");
  EXPECT_EQ(s.info("MAD_LEFT_OFFSET"), "10.00");
  EXPECT_EQ(s.info("MEDIAN_RIGHT_OFFSET"), "64.00");
  EXPECT_EQ(s.info("MAD_RIGHT_OFFSET"), "10.00");
  EXPECT_EQ(s.c.medianLeft, 35);
}

TEST(TolvaneAnnotators, RankSumsAgainstScipy) {
  auto rs = make("BaseQRankSumPS");
  ASSERT_TRUE(rs);
  Site s;
  // Alternate reads of lower quality, with ties: the side where the fixed
  // continuity correction (direction -1) and scipy's agree.
  std::vector<int> refQ = {30, 32, 35, 35, 36, 38, 30, 40, 33, 35, 37, 39};
  std::vector<int> altQ = {20, 25, 30, 30, 32, 28, 22, 35, 30, 27, 26, 31, 29, 33, 30};
  for (int q : altQ) s.add(true, kAlt).quals[50] = uint8_t(q);
  for (int q : refQ) s.add(true, kRef).quals[50] = uint8_t(q);
  s.add(true, kAlt, 0, 0);  // mapping quality 0: skipped for the tumor
  for (int i = 0; i < 3; ++i) s.add(false, kRef);
  s.annotate(*rs);
  std::ostringstream py;
  py << "from scipy.stats import mannwhitneyu, norm\n"
     << "p = mannwhitneyu([";
  for (int q : altQ) py << q << ",";
  py << "], [";
  for (int q : refQ) py << q << ",";
  py << "], alternative='two-sided', use_continuity=True, method='asymptotic').pvalue\n"
     << "print('%.6f' % norm.isf(p / 2))\n";
  testutil::TempDir dir;
  testutil::write_file(dir.file("r.py"), py.str());
  int rc = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " " + dir.file("r.py"), &rc);
  ASSERT_EQ(rc, 0) << out;
  const double want = std::stod(out);
  const std::string got = s.fmt("T", "BaseQRankSumPS");
  ASSERT_FALSE(got.empty());
  EXPECT_LT(std::stod(got), 0);
  EXPECT_NEAR(std::fabs(std::stod(got)), want, 1e-3);
  EXPECT_EQ(s.fmt("T", "ReadPosEndDistPS"), "49.000");
  // Eleven qualities around the site per alternate read: ten of 30 and its own.
  int altSum = 0;
  for (int q : altQ) altSum += q;
  char nbq[32];
  snprintf(nbq, sizeof nbq, "%.3f", (10.0 * 30 * double(altQ.size()) + altSum) / (11.0 * double(altQ.size())));
  EXPECT_EQ(s.fmt("T", "NBQPS"), nbq);
  // The normal has no alternate reads: no rank sums, the end distance stays.
  EXPECT_EQ(s.fmt("N", "BaseQRankSumPS"), "");
  EXPECT_EQ(s.fmt("N", "ReadPosRankSumPS"), "");
  EXPECT_EQ(s.fmt("N", "ReadPosEndDistPS"), "49.000");
  // A site inside a deletion takes the base before it (offset 39): its
  // neighbourhood 34..44 holds the one low quality at 34.
  Site d;
  testutil::TestRead& r = d.add(false, kAlt, 0, 60, "d", "40M10D60M", 960);
  r.quals[34] = 0;
  d.add(false, kRef);
  d.annotate(*rs);
  EXPECT_EQ(d.fmt("N", "NBQPS"), "27.273");
}

// Groups below 10 each take the exact test: the z of the mid-p value over
// every arrangement of the pooled qualities, by a brute-force enumeration
// in Python (itertools.combinations over the positions, mid-ranks for
// ties), for a table of small groups.
TEST(TolvaneAnnotators, RankSumsOfSmallGroupsAgainstEnumeration) {
  struct Case {
    std::vector<int> alt, ref;
  };
  const Case cases[] = {
      {{20, 25, 30}, {30, 32, 35, 35}},                               // ties across the groups
      {{38, 39, 40, 40, 36}, {20, 22, 25, 30, 31, 30, 28, 27, 26}},   // alternates higher
      {{30}, {30, 31, 29, 30, 30, 32, 28, 30, 31}},                   // one alternate read
      {{22, 22, 24, 26, 28, 30, 30, 31, 33}, {25, 27, 29, 30, 34, 35, 36, 37, 38}},  // 9 against 9
      {{31, 31}, {31, 31, 31}},                                       // all tied
  };
  auto rs = make("BaseQRankSumPS");
  ASSERT_TRUE(rs);
  std::ostringstream py;
  py << "import itertools\nfrom scipy.stats import norm\n"
     << "def z(a, b):\n"
     << "    v = sorted(a + b)\n"
     << "    rank = {x: (2 * v.index(x) + v.count(x) + 1) / 2 for x in v}\n"
     << "    r = [rank[x] for x in v]\n"
     << "    obs = sum(rank[x] for x in a)\n"
     << "    below = equal = total = 0\n"
     << "    for c in itertools.combinations(range(len(v)), len(a)):\n"
     << "        s = sum(r[i] for i in c)\n"
     << "        total += 1\n"
     << "        below += s < obs\n"
     << "        equal += s == obs\n"
     << "    print('%.9f' % norm.ppf((below + equal / 2) / total))\n";
  for (const Case& c : cases) {
    py << "z([";
    for (int q : c.alt) py << q << ",";
    py << "], [";
    for (int q : c.ref) py << q << ",";
    py << "])\n";
  }
  testutil::TempDir dir;
  testutil::write_file(dir.file("r.py"), py.str());
  int rc = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " " + dir.file("r.py"), &rc);
  ASSERT_EQ(rc, 0) << out;
  std::istringstream want(out);
  for (const Case& c : cases) {
    double z = 0;
    ASSERT_TRUE(want >> z) << out;
    Site s;
    for (int q : c.alt) s.add(true, kAlt).quals[50] = uint8_t(q);
    for (int q : c.ref) s.add(true, kRef).quals[50] = uint8_t(q);
    s.annotate(*rs);
    const std::string got = s.fmt("T", "BaseQRankSumPS");
    ASSERT_FALSE(got.empty()) << c.alt.size() << " vs " << c.ref.size();
    char text[32];
    snprintf(text, sizeof text, "%.3f", z);
    // The written value is z to three places (-0.000 for a tiny negative).
    EXPECT_NEAR(std::stod(got), z, 0.0005 + 1e-9) << c.alt.size() << " vs " << c.ref.size() << ": " << text;
  }
}

TEST(TolvaneAnnotators, QualitySumsAndDepths) {
  auto qss = make("QSS");
  auto ad = make("AD");
  ASSERT_TRUE(qss && ad);
  Site s;
  s.add(true, kAlt).quals[50] = 31;
  s.add(true, kAlt, 0, 0).quals[50] = 40;   // tumor, mapping quality 0
  s.add(true, kRef).quals[50] = 20;
  s.add(false, kAlt, 0, 0).quals[50] = 25;  // normal, mapping quality 0
  s.add(true, kAlt, 0, 60, "r", "100M", 1005);  // starts after the site: its first base
  s.annotate(*qss);
  EXPECT_EQ(s.fmt("T", "QSS"), "20,61");
  EXPECT_EQ(s.fmt("N", "QSS"), "0,25");
  EXPECT_EQ(s.c.normalAltQss, 25);
  // AD counts both mapping-quality-0 reads.
  s.annotate(*ad);
  EXPECT_EQ(s.fmt("T", "AD"), "1,3");
  EXPECT_EQ(s.fmt("T", "DP"), "4");
  EXPECT_EQ(s.fmt("T", "AF"), "0.75");
  EXPECT_EQ(s.c.normalAltCount, 1);

  // Simple against general mode: a read best at an uncalled ALT.
  for (bool triallelic : {false, true}) {
    Site t(2);
    t.alts[1].length = 0;
    t.add(true, {-1, -3, -0.5});
    if (triallelic) t.record.filters.insert("triallelic_site");
    t.annotate(*ad);
    EXPECT_EQ(t.fmt("T", "AD"), triallelic ? "0,0" : "1,0");
    EXPECT_EQ(t.fmt("T", "DP"), "1");
  }
}

TEST(TolvaneAnnotators, ReadHashAgainstPython) {
  auto ad = make("AD");
  ASSERT_TRUE(ad);
  const char* names[] = {"read_1", "SRR000001.4711/1", "\xc3\xa9t\xc3\xa9\x7f"};
  Site s;
  for (const char* n : names) s.add(true, kAlt, 0, 60, n);
  s.add(true, kAlt, 0, 60, "merged", "100M", 950, 0x80 | 0x100);  // counted, not hashed
  s.add(true, kRef, 0, 60, "refread");
  s.annotate(*ad);
  std::ostringstream py;
  py << "import base64\nL='ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'\nout='3'\n";
  for (const char* n : names) {
    py << "h=0\nfor b in bytes([";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(n); *p; ++p) py << int(*p) << ",";
    py << "]): h=(h*131+b)%(1<<64)\nout+='|'+''.join(L[(h>>(6*i))&63] for i in range(5))\n";
  }
  py << "print(out)\n";
  testutil::TempDir dir;
  testutil::write_file(dir.file("h.py"), py.str());
  int rc = 0;
  std::string want = testutil::run_output(std::string(testutil::test_python()) + " " + dir.file("h.py"), &rc);
  ASSERT_EQ(rc, 0) << want;
  while (!want.empty() && want.back() == '\n') want.pop_back();
  // Four reads are hash-eligible (the reference read too); three are alternate.
  EXPECT_EQ(s.fmt("T", "ReadHash"), "4" + want.substr(1));
  char code[6];
  tnnovo::readHashCode("", code);
  EXPECT_STREQ(code, "AAAAA");
}

TEST(TolvaneAnnotators, TandemRepeats) {
  struct Case {
    const char* ref;
    const char* alt;
    const char* context;  // after the first REF base
    bool reported;
    const char* unit;
    int refCount, altCount;
  } cases[] = {
      {"TCA", "T", "CACACAG", true, "CA", 3, 2},
      {"T", "TCA", "CACAG", true, "CA", 2, 3},
      {"A", "G", "CACAG", false, "", 0, 0},
      {"A", "", "CACAG", false, "", 0, 0},
      {"T", "TCA", "CA", true, "CA", 1, 2},     // a unit at the window end
      {"T", "TCA", "", false, "", 0, 0},        // no context: no reference unit
      {"TAA", "T", "AAAAG", true, "A", 4, 2},
      {"TCAG", "T", "CAGCAGT", true, "CAG", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + ">" + c.alt + " " + c.context);
    std::string unit;
    int rc = 0, ac = 0;
    const bool got = tnnovo::tandemRepeat(c.ref, int(strlen(c.ref)), c.alt, int(strlen(c.alt)), c.context,
                                          int(strlen(c.context)), unit, rc, ac);
    EXPECT_EQ(got, c.reported);
    if (!got) continue;
    EXPECT_EQ(unit, c.unit);
    EXPECT_EQ(rc, c.refCount);
    EXPECT_EQ(ac, c.altCount);
  }
  // Through the annotator, with the reference window ending right after
  // the repeat; STR only when requested.
  auto tr = make("RPA");
  auto noStr = make("RPA", 0, {"RPA", "RU"});
  ASSERT_TRUE(tr && noStr);
  for (bool str : {true, false}) {
    Site s;
    s.window = std::string(1000, 'G') + "TCACACAG";
    s.refText = "TCA";
    s.altText = "T";
    s.annotate(str ? *tr : *noStr);
    EXPECT_EQ(s.info("RU"), "CA");
    EXPECT_EQ(s.info("RPA"), "3,2");
    EXPECT_EQ(s.record.info.count("STR"), str ? 1u : 0u);
    EXPECT_EQ(s.c.repeatUnit, "CA");
    EXPECT_EQ(s.c.refRepeats - s.c.altRepeats, 1);
  }
}

}  // namespace
