// Site-calling pieces of the tumor/normal haplotype caller on small
// fixtures: per-allele likelihoods of a position, contamination
// downsampling, germline allele matching, read attribution, the median, and
// the caller's own annotators.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/onco/ContaminationDownsample.h"
#include "algo/onco/SomaticSites.h"
#include "algo/onco/Vavo2Dozi/DIdororediru2.h"
#include "algo/onco/Vavo2Dozi/SomaticAnnotation.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "readdata/ReadFileHeader.h"
#include "somatic_merge_run.h"
#include "support/site_fixture.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using sitefixture::Reads;
using sitefixture::entry;

// The inputs of position 1000.
AlleleLikelihoods::Input input(const Reads& rd, size_t H, std::vector<VarEntry>& entries, const char* ref,
                               const std::vector<double>& M, const std::vector<const double*>& rows,
                               const std::vector<std::pair<int, int>>& windows) {
  AlleleLikelihoods::Input in;
  in.position = 1000;
  in.clips = &rd.clips;
  in.H = H;
  in.entries = &entries;
  in.ref = ref;
  in.M = M.data();
  in.fragmentRows = &rows;
  in.fragmentWindows = &windows;
  return in;
}

TEST(DIdororediru2Sites, AllelesOfOnePosition) {
  // Reference from position 1000: ACGTT...
  const char* ref = "ACGTTGCA";
  Reads rd;
  rd.add(950);  // covers the site
  rd.add(1005); // starts at p + L + 2: outside
  rd.add(1004); // starts at p + L + 1: inside
  rd.add(898);  // ends at p - 2: outside
  rd.add(899);  // ends at p - 1: inside
  rd.add(960);  // no likelihood row
  const size_t H = 3;
  std::vector<double> M = {-1, -5, -9, -1, -2, -3, -1, -2, -3, -1, -2, -3, -1, -2, -3, kNaN, 0, 0};
  std::vector<const double*> rows(rd.clips.size(), nullptr);
  std::vector<std::pair<int, int>> windows(rd.clips.size());
  std::vector<uint32_t> status(rd.clips.size(), 3);
  std::vector<char> marks(H, 0);
  // A deletion on haplotype 1 and an SNP on haplotype 2.
  std::vector<VarEntry> entries = {entry(1, ref, 3, "A", 1, VarEntry::kIndel | 1), entry(2, ref, 1, "T", 1)};
  AlleleLikelihoods al;
  al.resetBuffer(16);
  AlleleLikelihoods::Input in = input(rd, H, entries, ref, M, rows, windows);
  ASSERT_TRUE(al.compute(in, status, marks));
  EXPECT_EQ(al.refLen, 3);
  ASSERT_EQ(al.siteAlleles.size(), 2u);
  EXPECT_EQ(std::string(al.siteAlleles[0].bases, size_t(al.siteAlleles[0].length)), "A");
  EXPECT_EQ(al.siteAlleles[0].flags, 0u);
  EXPECT_EQ(std::string(al.siteAlleles[1].bases, size_t(al.siteAlleles[1].length)), "TCG");
  EXPECT_EQ(al.siteAlleles[1].flags, 2u);
  EXPECT_EQ(al.alleleHaplotypes, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
  EXPECT_EQ(al.alleleOrder, (AlleleLikelihoods::Order{{"ACG", 0}, {"A", 1}, {"TCG", 2}}));
  EXPECT_EQ(marks, std::vector<char>(H, 0));
  // The 2-base widening and the read without a row.
  const bool inside[] = {true, false, true, false, true, false};
  for (size_t r = 0; r < rd.clips.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(!std::isnan(al.readLikelihoods[r * 3]), inside[r]);
    EXPECT_EQ((status[r] & CLIP_OVERLAP_SITE) != 0, inside[r]);
  }
  EXPECT_EQ(al.readLikelihoods[0], -1);
  EXPECT_EQ(al.readLikelihoods[1], -5);
  EXPECT_EQ(al.readLikelihoods[2], -9);

  // An insertion with R = L takes the reference's first base; two
  // haplotypes with one allele share it; a given-only allele is -inf.
  entries = {entry(0, ref, 1, "GTT", 3, VarEntry::kIndel | 1), entry(2, ref, 1, "GTT", 3, VarEntry::kIndel | 1),
             entry(-1, nullptr, 1, "C", 1)};
  std::vector<VarEntry> given = {entries[2]};
  in.entries = &entries;
  in.given = &given;
  ASSERT_TRUE(al.compute(in, status, marks));
  EXPECT_EQ(std::string(al.siteAlleles[0].bases, 3), "ATT");
  EXPECT_EQ(al.alleleHaplotypes, (std::vector<std::vector<int>>{{1}, {0, 2}, {}}));
  EXPECT_EQ(al.givenAlleleFlags, (std::vector<int>{0, 1}));
  EXPECT_EQ(al.readLikelihoods[0], -5);  // haplotype 1
  EXPECT_EQ(al.readLikelihoods[1], -1);  // the better of haplotypes 0 and 2
  EXPECT_EQ(al.readLikelihoods[2], -kInf);

  // Only spanning entries: not called.
  entries = {entry(1, ref, 1, "", 0)};
  in.given = nullptr;
  EXPECT_FALSE(al.compute(in, status, marks));
  EXPECT_EQ(marks, std::vector<char>(H, 0));
}

// The site-allele rules as Tolvane2 states them (the routine is shared):
// an empty-ALT haplotype is listed under an empty ALT entry, a given allele
// written without the padding forces the padded one, and the coverage rules
// of the two mate modes and of soft-clipped bases.
TEST(DIdororediru2Sites, EmptyAltsGivenPaddingAndCoverage) {
  const char* ref = "ACGTTGCA";
  Reads rd;
  rd.add(950);
  rd.add(950);   // covers, but no haplotype explains it (status bit 2 clear)
  rd.add(1012);  // starts past the site; 10 soft-clipped bases reach it
  rd.clips[2].soff = 10;
  const size_t H = 3;
  std::vector<double> M = {-1, -5, -9, -1, -5, -9, -1, -5, -9};
  std::vector<const double*> rows(rd.clips.size(), nullptr);
  std::vector<std::pair<int, int>> windows(rd.clips.size());
  std::vector<uint32_t> status = {3, 1, 3};
  std::vector<char> marks(H, 0);
  AlleleLikelihoods al;
  al.resetBuffer(16);
  // An SNP of haplotype 1 and a spanning entry of haplotype 2.
  std::vector<VarEntry> entries = {entry(1, ref, 1, "T", 1), entry(2, ref, 1, "", 0)};
  AlleleLikelihoods::Input in = input(rd, H, entries, ref, M, rows, windows);
  in.independentMates = true;
  ASSERT_TRUE(al.compute(in, status, marks));
  ASSERT_EQ(al.siteAlleles.size(), 2u);
  EXPECT_EQ(al.siteAlleles[1].length, 0);
  EXPECT_EQ(al.alleleHaplotypes, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
  EXPECT_EQ(al.alleleOrder, (AlleleLikelihoods::Order{{"A", 0}, {"", 2}, {"T", 1}}));
  // Independent mates: the window without bit 2 covers the site but gets no
  // row; the soft-clipped window covers it.
  EXPECT_FALSE(std::isnan(al.readLikelihoods[0]));
  EXPECT_TRUE(std::isnan(al.readLikelihoods[3]));
  EXPECT_NE(status[1] & CLIP_OVERLAP_SITE, 0u);
  EXPECT_NE(status[2] & CLIP_OVERLAP_SITE, 0u);
  EXPECT_FALSE(std::isnan(al.readLikelihoods[6]));
  // Fragments: the same window gets its per-read row.
  status = {3, 1, 3};
  in.independentMates = false;
  entries = {entry(1, ref, 1, "T", 1), entry(2, ref, 1, "", 0)};
  ASSERT_TRUE(al.compute(in, status, marks));
  EXPECT_EQ(al.readLikelihoods[3], -1);
  // Without the soft clip the window starting at 1012 misses the site.
  rd.clips[2].soff = 0;
  status = {3, 1, 3};
  entries = {entry(1, ref, 1, "T", 1)};
  ASSERT_TRUE(al.compute(in, status, marks));
  EXPECT_TRUE(std::isnan(al.readLikelihoods[2 * 2]));

  // A given AC -> A at a site padded to span 3 by another deletion: the
  // haplotype's AC -> A becomes ACG -> AG and is forced.
  entries = {entry(1, ref, 3, "A", 1, VarEntry::kIndel | 1), entry(2, ref, 2, "A", 1, VarEntry::kIndel | 1)};
  const std::vector<VarEntry> given = {entry(-1, "AC", 2, "A", 1)};
  in.given = &given;
  status = {3, 1, 3};
  ASSERT_TRUE(al.compute(in, status, marks));
  ASSERT_EQ(al.siteAlleles.size(), 2u);
  EXPECT_EQ(std::string(al.siteAlleles[1].bases, size_t(al.siteAlleles[1].length)), "AG");
  EXPECT_EQ(al.givenAlleleFlags, (std::vector<int>{0, 1}));
}

// Fragments of a region: mates summed at the first window with the union
// of their spans; a primary, a supplementary and a secondary alignment
// summed with the primary's span alone; an excluded window in none.
TEST(DIdororediru2Sites, FragmentsOfMatesAndSplitAlignments) {
  Reads rd;
  rd.add(900, nullptr, 60, "pair");
  rd.add(1100, nullptr, 60, "pair");
  rd.add(1000, nullptr, 60, "split");
  rd.add(5000, nullptr, 60, "split");
  rd.add(7000, nullptr, 60, "split");
  rd.add(3000, nullptr, 60, "excluded");
  rd.owned[3]->read.flag = 0x800;
  rd.owned[4]->read.flag = 0x100;
  const size_t H = 2;
  const std::vector<double> M = {-1, -2, -3, -4, -1, -1, -2, -2, -4, -4, kNaN, 0};
  SomaticSiteCaller::Fragments f;
  f.form(rd.clips, M, H, false);
  ASSERT_TRUE(f.rows[0] && f.rows[2]);
  EXPECT_EQ(std::vector<double>(f.rows[0], f.rows[0] + 2), (std::vector<double>{-4, -6}));
  EXPECT_EQ(std::vector<double>(f.rows[2], f.rows[2] + 2), (std::vector<double>{-7, -7}));
  for (size_t r : {1, 3, 4, 5}) EXPECT_EQ(f.rows[r], nullptr) << r;
  EXPECT_EQ(f.windows[0], (std::pair<int, int>{898, 1202}));
  EXPECT_EQ(f.windows[2], (std::pair<int, int>{998, 1102}));
  EXPECT_EQ(f.of, (std::vector<int>{0, 0, 2, 2, 2, -1}));
  // Independent mates: every read its own fragment, no rows.
  f.form(rd.clips, M, H, true);
  EXPECT_EQ(f.of, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (const double* row : f.rows) EXPECT_EQ(row, nullptr);
}

TEST(DIdororediru2Sites, FragmentRowsNeedTheFragmentWindow) {
  const char* ref = "ACGT";
  Reads rd;
  rd.add(500);   // does not reach the site, its fragment does
  rd.add(2000);  // fragment window misses
  std::vector<double> M = {-1, -4, -1, -4};
  std::vector<double> frag = {-2, -8};
  std::vector<const double*> rows = {frag.data(), frag.data()};
  std::vector<std::pair<int, int>> windows = {{498, 1003}, {1001, 2102}};
  std::vector<uint32_t> status(2, 3);
  std::vector<char> marks(2, 0);
  std::vector<VarEntry> entries = {entry(1, ref, 1, "T", 1)};
  AlleleLikelihoods al;
  al.resetBuffer(4);
  AlleleLikelihoods::Input in = input(rd, 2, entries, ref, M, rows, windows);
  ASSERT_TRUE(al.compute(in, status, marks));
  EXPECT_TRUE(std::isnan(al.readLikelihoods[0]));
  EXPECT_EQ(al.fragmentLikelihoods[0], -2);
  EXPECT_EQ(al.fragmentLikelihoods[1], -8);
  EXPECT_TRUE(std::isnan(al.fragmentLikelihoods[2]));
  in.independentMates = true;
  ASSERT_TRUE(al.compute(in, status, marks));
  EXPECT_TRUE(al.fragmentLikelihoods.empty());
}

// Reads of one sample with rows favouring allele a (margin 2).
struct Site {
  Reads rd;
  std::vector<double> L;
  std::vector<uint32_t> status;
  int A;
  explicit Site(int alleles) : A(alleles) {}
  void add(int allele, const ReadGroup* rg, int n, uint32_t bits = 7) {
    for (int i = 0; i < n; ++i) {
      rd.add(1000, rg);
      for (int k = 0; k < A; ++k) L.push_back(k == allele ? -1.0 : -3.0);
      status.push_back(bits);
    }
  }
};

TEST(DIdororediru2Sites, ContaminationDownsampling) {
  ReadGroup tumor, normal;
  tumor.sampleIndex = 0;
  normal.sampleIndex = 1;
  onco::DownsampleSettings s;
  s.tumorSample = 0;
  s.normalSample = 1;
  const AlleleLikelihoods::Order order3 = {{"A", 0}, {"C", 1}, {"G", 2}};
  const AlleleLikelihoods::Order order2 = {{"A", 0}, {"C", 1}};
  auto kept = [](const Site& site) {
    int k = 0;
    for (uint32_t w : site.status) k += (w & 8) != 0;
    return k;
  };
  // One allele only: nothing removed.
  {
    Site site(2);
    site.add(1, &tumor, 40);
    s.tumorFraction = 0.1;
    onco::applyContaminationDownsample(s, site.rd.clips, order2, 0, site.status, site.L, 2);
    EXPECT_EQ(kept(site), 40);
  }
  // (50, 45, 5) at 0.05: n = 5, the first candidate (the reference) wins.
  EXPECT_EQ(onco::unexplainedReadCount({50, 45, 5}, 100), 10);
  EXPECT_EQ(onco::unexplainedReadCount({45, 45, 5}, 95), 5);
  EXPECT_EQ(onco::unexplainedReadCount({50, 45, 0}, 95), 5);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Site site(3);
    site.add(0, &tumor, 50);
    site.add(1, &tumor, 45);
    site.add(2, &tumor, 5);
    s.mode = mode;
    s.tumorFraction = 0.05;
    onco::applyContaminationDownsample(s, site.rd.clips, order3, 0, site.status, site.L, 3);
    int removedRef = 0;
    for (size_t r = 0; r < 50; ++r) removedRef += !(site.status[r] & 8);
    EXPECT_EQ(removedRef, 5);
    EXPECT_EQ(kept(site), 95);
    if (mode == 0) {
      for (size_t r = 0; r < 5; ++r) EXPECT_FALSE(site.status[r] & 8) << r; }
  }
  // 0.05 x 99 removes 4; ineligible reads are neither counted nor marked;
  // the normal is kept before the tumor is downsampled.
  {
    Site site(2);
    site.add(0, &tumor, 60);
    site.add(1, &tumor, 39);
    site.add(1, &tumor, 3, 3);
    site.add(1, &normal, 10);
    s.mode = 1;
    s.tumorFraction = 0.05;
    s.normalFraction = 0;
    std::vector<uint32_t> before = site.status;
    onco::applyContaminationDownsample(s, site.rd.clips, order2, 0, site.status, site.L, 2);
    EXPECT_EQ(kept(site), 99 - 4 + 10);
    for (size_t r = 99; r < 102; ++r) EXPECT_EQ(site.status[r], before[r]);
    for (size_t r = 102; r < 112; ++r) EXPECT_TRUE(site.status[r] & 8);
    // The same reads on a second run.
    std::vector<uint32_t> again = before;
    onco::applyContaminationDownsample(s, site.rd.clips, order2, 0, again, site.L, 2);
    EXPECT_EQ(again, site.status);
  }
}

TEST(DIdororediru2Sites, GermlineAlleleMatching) {
  const struct {
    const char *r1, *a1, *r2, *a2;
    bool match;
  } cases[] = {
      {"A", "G", "AT", "GT", true},   {"AT", "A", "ATT", "AT", true}, {"A", "G", "AT", "GC", false},
      {"AT", "GT", "A", "G", true},   {"A", "G", "A", "G", true},     {"A", "G", "A", "T", false},
      {"AC", "A", "A", "G", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DIdororediru2::germlineAlleleMatch(c.r1, c.a1, c.r2, c.a2), c.match)
        << c.r1 << ">" << c.a1 << " " << c.r2 << ">" << c.a2;
}

TEST(DIdororediru2Sites, AttributionAndMedian) {
  const char* t = "T";
  const std::vector<Allele> one = {Allele(t, 1)}, dropped = {Allele(t, 1), Allele(t, 0)};
  const struct {
    std::vector<double> row;
    const std::vector<Allele>* alts;
    int picked, attributed;
  } cases[] = {
      {{-1, -1.2}, &one, 0, -1},           // the reference by 0.2 (not more)
      {{-1.5, -1.0}, &one, 1, 1},          // margin 0.5
      {{-1.0, -1.25}, &one, 0, 0},         // the reference by 0.25
      {{-1.0, -1.0}, &one, 0, -1},         // tie
      {{kNaN, 0}, &one, -1, -1},           // absent row
      {{-3, -2, 0}, &dropped, 1, 1},       // the dropped allele does not compete
  };
  for (const auto& c : cases) {
    double margin;
    EXPECT_EQ(somatic::pickReadAllele(c.row.data(), *c.alts, margin), c.picked);
    EXPECT_EQ(somatic::attributedAllele(c.row.data(), *c.alts), c.attributed);
  }
  // An alternate above the reference by exactly 0.2 supports nothing; by
  // 0.25 it is supported.
  const double edge[] = {0.0, 0.2}, above[] = {-1.0, -0.75};
  double margin;
  EXPECT_EQ(somatic::pickReadAllele(edge, one, margin), 0);
  EXPECT_LT(margin, 0);
  EXPECT_EQ(somatic::attributedAllele(edge, one), -1);
  EXPECT_EQ(somatic::attributedAllele(above, one), 1);
  std::vector<int32_t> v = {10, 13};
  EXPECT_EQ(somatic::median(v), 12);
  v = {4, 3, 2, 1};
  EXPECT_EQ(somatic::median(v), 3);
  v = {5, 1, 4, 2, 3};
  EXPECT_EQ(somatic::median(v), 3);
  v.clear();
  EXPECT_EQ(somatic::median(v), 0);
  // 1002 values: by histogram and by sorting.
  std::mt19937 rng(3);
  for (int round = 0; round < 3; ++round) {
    std::vector<int32_t> big(1002);
    for (int32_t& x : big) x = int32_t(rng() % 700);
    std::vector<int32_t> sorted = big;
    std::sort(sorted.begin(), sorted.end());
    const int32_t want = (sorted[500] + sorted[501] + 1) / 2;
    EXPECT_EQ(somatic::median(big), want);
  }
}

// The normal's heterozygous term against numpy's log10(0.5 10^a + 0.5 10^b).
TEST(DIdororediru2Sites, HeterozygousTermAgainstNumpy) {
  const std::vector<std::pair<double, double>> pairs = {
      {-1.0, -3.0}, {-2.5, -2.5}, {-10.0, -1.0}, {-0.1, -40.0}, {-5.3, -5.0}, {-20.25, -19.5}};
  std::ostringstream code;
  code << "import numpy as np\nfor a, b in [";
  for (const auto& [a, b] : pairs) code << "(" << a << "," << b << "),";
  code << "]: print(repr(float(np.log10(0.5 * 10.0 ** a + 0.5 * 10.0 ** b))))\n";
  testutil::TempDir dir;
  testutil::write_file(dir.file("het.py"), code.str());
  int st = 0;
  std::istringstream out(testutil::run_output(std::string("'") + testutil::test_python() + "' '" + dir.file("het.py") + "'", &st));
  ASSERT_EQ(st, 0) << "python3-numpy is needed in the test venv";
  for (const auto& [a, b] : pairs) {
    double want = 0;
    ASSERT_TRUE(out >> want);
    EXPECT_NEAR(somatic::heterozygousLog10(a, b), want, 1e-4) << a << " " << b;
  }
}

// The caller's annotators on a two-sample site of hand-made reads.
struct AnnotatorRun {
  std::unique_ptr<DIdororediru2> algo;
  std::vector<std::unique_ptr<Annotator>> annotators;
};

TEST(DIdororediru2Sites, OwnAnnotators) {
  SomaticMergeRun<DIdororediru2> run("DIdororediru2");
  DIdororediru2& algo = *run.algo;
  // Every requested key resolves to this caller's builders, others keep theirs.
  std::vector<std::unique_ptr<Annotator>> annots;
  std::vector<AnnotatorBuilder*> builders;
  for (const char* key : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS"}) {
    AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::infoRegistry(), key, &algo);
    ASSERT_TRUE(b) << key;
    EXPECT_EQ(b->matchAlgo(&algo), 10) << key;
    EXPECT_EQ(b->matchAlgo(nullptr), 0) << key;
    if (std::find(builders.begin(), builders.end(), b) == builders.end()) builders.push_back(b);
  }
  for (const char* key : {"AD", "DP", "F1R2", "F2R1", "SB"}) {
    AnnotatorBuilder* b = AnnotatorBuilder::find(AnnotatorBuilder::formatRegistry(), key, &algo);
    ASSERT_TRUE(b) << key;
    EXPECT_EQ(b->matchAlgo(&algo), 10) << key;
    if (std::find(builders.begin(), builders.end(), b) == builders.end()) builders.push_back(b);
  }
  ASSERT_EQ(builders.size(), 5u);
  for (AnnotatorBuilder* b : builders) {
    annots.emplace_back(b->create(0));
    for (const AnnotationKey* k = b->keys; k->key; ++k)
      (k->kind == 1 ? annots.back()->infoKeys : annots.back()->formatKeys).insert(k->key);
  }
  // Site at 1000: REF A, ALT C kept, ALT G dropped. Tumor (sample 0): 3
  // reads for C (2 forward), 2 for the reference, one deleting the site, one
  // with mapping quality 0; normal (sample 1): 2 reference reads.
  ReadGroup tg, ng;
  tg.sampleIndex = 0;
  ng.sampleIndex = 1;
  struct R {
    const char* cigar;
    Locus pos;
    const ReadGroup* rg;
    int allele;  // row favours it
    uint16_t flag;
    uint8_t mapq;
    int isize;
  } spec[] = {
      {"100M", 950, &tg, 1, 0x40 | 0x1, 60, 300},   {"100M", 960, &tg, 1, 0x80 | 0x1, 50, 310},
      {"100M", 970, &tg, 1, 0x10 | 0x40 | 0x1, 40, -320}, {"100M", 940, &tg, 0, 0x1, 60, 280},
      {"100M", 945, &tg, 0, 0x1, 60, 290},          {"40M2D60M", 960, &tg, 1, 0x1, 60, 350},
      {"100M", 950, &tg, 1, 0x1, 0, 300},           {"100M", 930, &ng, 0, 0x1, 60, 300},
      {"100M", 935, &ng, 0, 0x1, 60, 300},
  };
  std::vector<std::unique_ptr<testutil::TestRead>> reads;
  std::vector<ReadClip> clips;
  std::vector<double> L;
  std::vector<int32_t> readAllele, offset, count(3, 0);
  const std::vector<Allele> alts = {Allele("C", 1), Allele("G", 0)};
  for (const R& r : spec) {
    reads.push_back(std::make_unique<testutil::TestRead>(r.pos, r.cigar, 100, r.mapq, r.flag, 30, r.rg));
    Read& rr = reads.back()->read;
    rr.isize = r.isize;
    rr.name = "r";
    ReadClip c;
    c.read = &rr;
    c.soff = 0;
    c.eoff = 100;
    c.sloc = r.pos;
    c.eloc = rr.end;
    clips.push_back(c);
    const double row[3] = {r.allele == 0 ? -1.0 : -4.0, r.allele == 1 ? -1.0 : -4.0, 0.0};
    L.insert(L.end(), row, row + 3);
    const int a = r.mapq == 0 ? -1 : somatic::attributedAllele(row, alts);
    readAllele.push_back(a);
    if (a >= 0) ++count[size_t(a)];
    const bool deleting = std::string(r.cigar) == "40M2D60M";
    offset.push_back(a < 0 ? somatic::kNoOffset : deleting ? -40 : int32_t(1000 - r.pos));
  }
  SomaticAnnotationContext c(readAllele, count, offset);
  const Allele ref("A", 1);
  const std::vector<std::string> samples = {"NORMAL", "TUMOR"};
  const std::vector<int> columnToSample = {1, 0}, sampleToColumn = {1, 0};
  c.pos = 1000;
  c.ref = &ref;
  c.alts = &alts;
  c.readClips = &clips;
  c.readAlleleLL = L.data();
  c.samples = &samples;
  c.columnToSample = &columnToSample;
  c.sampleToColumn = &sampleToColumn;
  c.tumorSample = 0;
  c.normalSample = 1;
  VariantContext rec;
  for (auto& a : annots) a->annotate(rec, c);
  auto info = [&](const char* k) {
    std::string s;
    for (const std::string& v : rec.infoValues(k)) s += (s.empty() ? "" : ",") + v;
    return s;
  };
  auto fmt = [&](const char* sample, const char* k) {
    std::string s;
    for (const std::string& v : rec.formatValues(sample, k)) s += (s.empty() ? "" : ",") + v;
    return s;
  };
  EXPECT_EQ(info("DP"), "9");  // every read with a row, mapping quality 0 included
  EXPECT_EQ(fmt("TUMOR", "DP"), "6");
  EXPECT_EQ(fmt("NORMAL", "DP"), "2");
  EXPECT_EQ(fmt("TUMOR", "AD"), "2,4");
  EXPECT_EQ(fmt("NORMAL", "AD"), "2,0");
  // F1R2: reverse differs from first-of-pair. The deleting read counts nowhere.
  EXPECT_EQ(fmt("TUMOR", "F1R2"), "0,1");
  EXPECT_EQ(fmt("TUMOR", "F2R1"), "2,2");
  EXPECT_EQ(fmt("TUMOR", "SB"), "2,0,3,1");
  EXPECT_EQ(fmt("NORMAL", "SB"), "2,0,0,0");
  // The normal's 2 reads stay out of the site table.
  EXPECT_EQ(info("AS_SB_TABLE"), "2,0|3,1");
  EXPECT_EQ(info("MMQ"), "60,55");
  EXPECT_EQ(info("MFRL"), "295,315");
  EXPECT_EQ(info("MBQ"), "30,30");
  // Distances from the read end: 49, 40, 30 and the deleting read's 40.
  EXPECT_EQ(info("MPOS"), "40");

  // No attributed alternate reads: the defaults; no sample adds to the table.
  for (int32_t& a : readAllele) a = a == 1 ? -1 : a;
  count = {4, 0, 0};
  rec = VariantContext();
  for (auto& a : annots) a->annotate(rec, c);
  EXPECT_EQ(info("MMQ"), "60,60");
  EXPECT_EQ(info("MPOS"), "50");
  EXPECT_EQ(info("MFRL").substr(info("MFRL").find(',')), ",0");
  EXPECT_EQ(info("MBQ").substr(info("MBQ").find(',')), ",0");
  for (size_t r = 0; r < L.size() / 3; ++r) L[r * 3] = L[r * 3 + 1] = -1;  // ties: nothing attributed
  rec = VariantContext();
  for (auto& a : annots) a->annotate(rec, c);
  EXPECT_EQ(info("AS_SB_TABLE"), "0,0|0,0");
}

}  // namespace
