// Site calling of Tolvane's small-variant detector on hand-written
// fixtures: site alleles and read-allele likelihoods, the per-class
// statistics, the overlap resolution, the high-confidence counts, the
// phaser, the per-site filters, quality and region completion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/TNnovo/TNPhaser.h"
#include "algo/onco/TNnovo/TNSiteCall.h"
#include "algo/onco/TNnovo/TNSiteStats.h"
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/vcf/vcfcache.h"
#include "support/site_fixture.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

using namespace tnnovo;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();


std::string text(const Allele& a) { return std::string(a.bases, size_t(a.length)); }

using sitefixture::Reads;
using sitefixture::entry;

AlleleLikelihoods::Input spanInput(const Reads& rd, size_t H, std::vector<VarEntry>& entries, const char* ref,
                                   const std::vector<double>& M) {
  AlleleLikelihoods::Input in;
  in.position = 1000;
  in.clips = &rd.clips;
  in.H = H;
  in.entries = &entries;
  in.ref = ref;
  in.M = M.data();
  in.independentMates = true;
  in.span = true;
  return in;
}

// ------------------------------------------------------------ site alleles

TEST(TolvaneSites, AllelesOverTheLongestReference) {
  const char* ref = "ACGTTGCA";
  Reads rd;
  rd.add(950);
  const size_t H = 4;
  std::vector<double> M = {-1, -5, -9, -2};
  std::vector<uint32_t> status = {3 | 8 | 64};
  std::vector<char> marks(H, 0);
  // Deletion ACG -> A on haplotype 1, SNP A -> T on 2, an empty ALT with
  // the longest REF on 3: the span is 4, the empty event's haplotype is REF.
  std::vector<VarEntry> entries = {entry(1, ref, 3, "A", 1, VarEntry::kIndel | 1), entry(2, ref, 1, "T", 1),
                                   entry(3, ref, 4, "", 0)};
  AlleleLikelihoods al;
  al.resetBuffer(16);
  AlleleLikelihoods::Input in = spanInput(rd, H, entries, ref, M);
  ASSERT_TRUE(al.compute(in, status, marks));
  EXPECT_EQ(al.refLen, 4);
  ASSERT_EQ(al.siteAlleles.size(), 2u);
  EXPECT_EQ(text(al.siteAlleles[0]), "AT");
  EXPECT_EQ(al.siteAlleles[0].flags, 1u);
  EXPECT_EQ(text(al.siteAlleles[1]), "TCGT");
  EXPECT_EQ(al.siteAlleles[1].flags, 3u);
  EXPECT_EQ(al.alleleHaplotypes, (std::vector<std::vector<int>>{{0, 3}, {1}, {2}}));
  EXPECT_EQ(al.alleleOrder, (AlleleLikelihoods::Order{{"ACGT", 0}, {"AT", 1}, {"TCGT", 2}}));
  // The status word keeps bits 1 and 2 and gains 4.
  EXPECT_EQ(status[0], 7u);
  EXPECT_EQ(al.readLikelihoods, (std::vector<double>{-1, -5, -9}));
  EXPECT_EQ(marks, std::vector<char>(H, 0));

  // The edge case of the issue: ACG/A and A/T give REF ACG and TCG.
  entries = {entry(1, ref, 3, "A", 1, VarEntry::kIndel | 1), entry(2, ref, 1, "T", 1)};
  al.resetBuffer(16);
  ASSERT_TRUE(al.compute(in, status, marks));
  EXPECT_EQ(al.refLen, 3);
  EXPECT_EQ(text(al.siteAlleles[0]), "A");
  EXPECT_EQ(text(al.siteAlleles[1]), "TCG");
  EXPECT_EQ(al.siteAlleles[1].flags, 2u);
  EXPECT_EQ(al.alleleHaplotypes, (std::vector<std::vector<int>>{{0, 3}, {1}, {2}}));

  // Two haplotypes with one padded ALT share it.
  entries = {entry(1, ref, 3, "A", 1, VarEntry::kIndel | 1), entry(2, ref, 1, "T", 1), entry(3, ref, 3, "TCG", 3)};
  al.resetBuffer(16);
  ASSERT_TRUE(al.compute(in, status, marks));
  ASSERT_EQ(al.siteAlleles.size(), 2u);
  EXPECT_EQ(al.alleleHaplotypes, (std::vector<std::vector<int>>{{0}, {1}, {2, 3}}));
  EXPECT_EQ(al.readLikelihoods[2], -2);  // the best of haplotypes 2 and 3
}

TEST(TolvaneSites, GivenAllelesOnly) {
  const char* ref = "ACGT";
  Reads rd;
  rd.add(950);
  std::vector<double> M = {-1, -2, -3};
  std::vector<uint32_t> status = {3};
  std::vector<char> marks(3, 0);
  // Haplotype 1 brings T, haplotype 2 brings C, a given record brings C.
  std::vector<VarEntry> entries = {entry(1, ref, 1, "T", 1), entry(2, ref, 1, "C", 1), entry(-1, nullptr, 1, "C", 1)};
  AlleleLikelihoods al;
  al.resetBuffer(8);
  AlleleLikelihoods::Input in = spanInput(rd, 3, entries, ref, M);
  in.givenOnly = true;
  // The given entry comes last: C is unknown when haplotype 2 brings it.
  ASSERT_TRUE(al.compute(in, status, marks));
  ASSERT_EQ(al.siteAlleles.size(), 1u);
  EXPECT_EQ(text(al.siteAlleles[0]), "C");
  EXPECT_EQ(al.alleleHaplotypes, (std::vector<std::vector<int>>{{0}, {}}));
  EXPECT_EQ(al.readLikelihoods[1], -kInf);
  // Given first: haplotype 2 joins it, haplotype 1's T is dropped and
  // haplotype 1 is listed under no allele.
  entries = {entry(-1, nullptr, 1, "C", 1), entry(1, ref, 1, "T", 1), entry(2, ref, 1, "C", 1)};
  ASSERT_TRUE(al.compute(in, status, marks));
  EXPECT_EQ(al.alleleHaplotypes, (std::vector<std::vector<int>>{{0}, {2}}));
  EXPECT_EQ(entries[0].ref, ref);
}

TEST(TolvaneSites, CoverageCellsAndMateMerge) {
  const char* ref = "ACGT";
  Reads rd;
  rd.add(900);   // eloc 1000 = locus: covers
  rd.add(898);   // eloc = locus - 2: outside
  rd.add(899);   // eloc = locus - 1: covers
  rd.add(898);   // eloc = locus - 2, one base after the window: covers
  rd.add(950);   // not scored
  rd.add(960);   // covers, lacks bit 2
  rd.add(970, nullptr, 30);  // mates 6 and 7, 6 weaker
  rd.add(980, nullptr, 60);
  rd.add(985, nullptr, 40);  // mates 8 and 9, equal mapping quality
  rd.add(990, nullptr, 40);
  rd.clips[3].eoff = 99;
  rd.clips[3].eloc = 998;
  std::vector<double> M;
  for (size_t r = 0; r < rd.clips.size(); ++r) {
    M.push_back(r == 4 ? kNaN : -1.0 - double(r));
    M.push_back(-2.0 - double(r));
  }
  std::vector<uint32_t> status(rd.clips.size(), 3);
  status[5] = 1;
  std::vector<char> marks(2, 0);
  std::vector<VarEntry> entries = {entry(1, ref, 1, "T", 1)};
  std::vector<int> mates = {-1, -1, -1, -1, -1, -1, 7, 6, 9, 8};
  AlleleLikelihoods al;
  al.resetBuffer(4);
  AlleleLikelihoods::Input in = spanInput(rd, 2, entries, ref, M);
  for (int keep : {0, 1}) {
    SCOPED_TRACE(keep);
    in.mates = keep ? &mates : nullptr;
    std::fill(status.begin(), status.end(), 3u | 0x100u);
    status[5] = 1;
    ASSERT_TRUE(al.compute(in, status, marks));
    const bool covers[] = {true, false, true, true, true, true, true, true, true, true};
    for (size_t r = 0; r < rd.clips.size(); ++r) {
      SCOPED_TRACE(r);
      EXPECT_EQ((status[r] & CLIP_COVERS_SITE) != 0, covers[r]);
      const bool cell = covers[r] && r != 4 && r != 5;
      EXPECT_EQ(!std::isnan(al.readLikelihoods[r * 2]), cell);
    }
    const double sum0 = keep ? (-7.0) + (-8.0) : -7.0;
    EXPECT_EQ(al.readLikelihoods[6 * 2], sum0);
    EXPECT_EQ(al.readLikelihoods[7 * 2], keep ? sum0 : -8.0);
    EXPECT_EQ((status[6] & CLIP_PAIR_MERGED) != 0, keep == 1);
    EXPECT_EQ(status[7] & CLIP_PAIR_MERGED, 0u);
    EXPECT_EQ(status[8] & CLIP_PAIR_MERGED, 0u);
    EXPECT_EQ((status[9] & CLIP_PAIR_MERGED) != 0, keep == 1);
  }
  // No windows: an empty matrix and no coverage.
  Reads none;
  std::vector<uint32_t> noStatus;
  AlleleLikelihoods::Input empty = spanInput(none, 2, entries, ref, M);
  EXPECT_FALSE(al.compute(empty, noStatus, marks));
  EXPECT_TRUE(al.readLikelihoods.empty());
}

// ------------------------------------------------------------- statistics

// A site of tumor (sample 0) and normal (sample 1) reads with given rows.
struct StatSite {
  ReadGroup tumorGroup, normalGroup;
  Reads rd;
  std::vector<double> L;
  std::vector<uint32_t> status;
  std::vector<char> tumor;
  int nAlt;
  explicit StatSite(int alts) : nAlt(alts) {
    tumorGroup.sampleIndex = 0;
    normalGroup.sampleIndex = 1;
  }
  void add(bool isTumor, std::vector<double> row, uint32_t bits = 0x7f, uint8_t mapq = 60, Locus start = 950) {
    rd.add(start, isTumor ? &tumorGroup : &normalGroup, mapq);
    L.insert(L.end(), row.begin(), row.end());
    status.push_back(bits);
    tumor.push_back(isTumor);
  }
  SiteReads view() const {
    SiteReads s;
    s.clips = &rd.clips;
    s.tumor = &tumor;
    s.L = L.data();
    s.nAlt = nAlt;
    return s;
  }
};

TEST(TolvaneStats, DirectAndInformativePaths) {
  StatSite s(1);
  for (int i = 0; i < 4; ++i) s.add(false, {-0.1, -3});
  s.add(true, {-0.1, -3});    // ref
  s.add(true, {-3, -0.1});    // alt
  s.add(true, {-3, -0.1});    // alt
  s.add(true, {-1.0, -1.05});  // margin 0.05: neither on the direct path
  s.add(true, {-1.0, -1.15});  // margin 0.15: ref on the direct path, none above 0.2
  TNInfo info;
  info.resize(1);
  computeTNInfo(s.view(), s.status, CLIP_ALLELE_PASS_OVERLAP, info, false, 0);
  EXPECT_EQ(info.besti, 0);
  EXPECT_EQ(info.bestj, 0);
  EXPECT_EQ(info.tumor_afdp, 0);
  EXPECT_EQ(info.refCounts[0], 2);
  EXPECT_EQ(info.altCounts[0], 2);
  EXPECT_DOUBLE_EQ(info.allelicFraction[0], 0.5);
  // The informative path (triallelic): margins above 0.2 only.
  info.resize(1);
  computeTNInfo(s.view(), s.status, CLIP_ALLELE_PASS_OVERLAP, info, true, 0);
  EXPECT_EQ(info.tumor_afdp, 3);
  EXPECT_EQ(info.refCounts[0], 0);
  EXPECT_EQ(info.altCounts[0], 2);
  EXPECT_DOUBLE_EQ(info.allelicFraction[0], 2.0 / 3);
  // A class the reads lack leaves everything at zero.
  info.resize(1);
  computeTNInfo(s.view(), s.status, 0x200, info, false, 0);
  EXPECT_EQ(info.altCounts[0], 0);
  EXPECT_EQ(info.tumorLODs[0], 0);
}

TEST(TolvaneStats, NormalGenotypeTiesAndMappingQualityZero) {
  // Equal normal rows: every pair sums alike, (0, 0) stays.
  StatSite s(2);
  s.add(false, {-1, -1, -1});
  TNInfo info;
  info.resize(2);
  computeTNInfo(s.view(), s.status, CLIP_ALLELE_PASS_OVERLAP, info, false, 0);
  EXPECT_EQ(info.besti, 0);
  EXPECT_EQ(info.bestj, 0);
  // A normal read of mapping quality 0 that supports ALT 1 moves the
  // genotype but not the normal LODs.
  StatSite z(1);
  z.add(false, {-5, -0.1}, 0x7f, 0);
  info.resize(1);
  computeTNInfo(z.view(), z.status, CLIP_ALLELE_PASS_OVERLAP, info, false, 0);
  EXPECT_EQ(info.besti, 1);
  EXPECT_EQ(info.bestj, 1);
  EXPECT_EQ(info.normalLODs[0], 0);
  EXPECT_EQ(info.normalLODs[1], 0);
  z.rd.owned[0]->read.mapq = 1;
  info.resize(1);
  computeTNInfo(z.view(), z.status, CLIP_ALLELE_PASS_OVERLAP, info, false, 0);
  EXPECT_LT(info.normalLODs[1], -4);
  EXPECT_GT(info.normalLODs[0], 0.2);
}

TEST(TolvaneStats, MergedTumorReadCountsButDoesNotScore) {
  StatSite s(1);
  s.add(false, {-0.1, -3});
  s.add(true, {-3, -0.1});
  TNInfo a, b;
  a.resize(1);
  computeTNInfo(s.view(), s.status, CLIP_ALLELE_PASS_OVERLAP, a, false, 0);
  s.status[1] |= CLIP_PAIR_MERGED;
  b.resize(1);
  computeTNInfo(s.view(), s.status, CLIP_ALLELE_PASS_OVERLAP, b, false, 0);
  EXPECT_EQ(a.altCounts[0], 1);
  EXPECT_EQ(b.altCounts[0], 1);
  EXPECT_GT(a.tumorLODs[0], 2);
  EXPECT_EQ(b.tumorLODs[0], 0);
}

// normalLODs and tumorLODs against a numpy model with exact log sums.
TEST(TolvaneStats, LodsAgainstNumpy) {
  StatSite s(2);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-6, 0);
  std::ostringstream rows;
  for (int r = 0; r < 40; ++r) {
    const bool t = r % 3 != 0;
    std::vector<double> row = {u(rng), u(rng), u(rng)};
    if (t && r % 2) row[1] = std::max(row[0], row[2]) + 1;  // some tumor reads for ALT 1
    if (!t) row[0] = std::max(row[1], row[2]) + 1;          // a reference normal
    const uint8_t mapq = r % 7 == 0 ? 0 : 60;
    s.add(t, row, 0x7f, mapq);
    rows << (t ? 1 : 0) << ' ' << int(mapq) << ' ' << row[0] << ' ' << row[1] << ' ' << row[2] << '\n';
  }
  // Reload the rows exactly as printed so both sides see the same numbers.
  {
    std::istringstream is(rows.str());
    for (size_t r = 0; r < 40; ++r) {
      int t, q;
      is >> t >> q >> s.L[r * 3] >> s.L[r * 3 + 1] >> s.L[r * 3 + 2];
    }
  }
  TNInfo info;
  info.resize(2);
  computeTNInfo(s.view(), s.status, CLIP_ALLELE_PASS_OVERLAP, info, false, 0);
  testutil::TempDir dir;
  testutil::write_file(dir.file("rows.txt"), rows.str());
  const std::string script = R"PY(
import sys, numpy as np
d = np.loadtxt(sys.argv[1])
tum, mq, L = d[:, 0] == 1, d[:, 1], d[:, 2:]
n = L.shape[1]
def half(x, y): return np.log10(0.5 * 10**x + 0.5 * 10**y)
N = {(i, j): sum(half(r[i], r[j]) for r in L[~tum]) for i in range(n) for j in range(i, n)}
M = {(i, j): sum(half(r[i], r[j]) for r, q in zip(L[~tum], mq[~tum]) if q > 0) for i in range(n) for j in range(i, n)}
bi, bj, best = 0, 0, N[(0, 0)]
for i in range(n):
    for j in range(i, n):
        if N[(i, j)] > best: bi, bj, best = i, j, N[(i, j)]
out = []
for x in range(n):
    inc = max(v for k, v in M.items() if x in k)
    exc = max(v for k, v in M.items() if x not in k)
    out.append(exc - inc)
ref = np.zeros(n - 1); alt = np.zeros(n - 1)
for r in L[tum]:
    for k in range(1, n):
        if abs(r[0] - r[k]) >= 0.1:
            if r[0] > r[k]: ref[k - 1] += 1
            else: alt[k - 1] += 1
assert (bi, bj) == (0, 0)
af = np.where(alt + ref > 0, alt / np.maximum(alt + ref, 1), 0)
tl = []
for a in range(1, n):
    f = max(0.0, af[a - 1])
    tl.append(sum(np.log10(f * 10**r[a] + (1 - f) * 10**r[0]) - r[0] for r in L[tum]))
print(' '.join('%.9f' % v for v in out + tl))
)PY";
  testutil::write_file(dir.file("m.py"), script);
  int rc = 0;
  const std::string got =
      testutil::run_output(std::string(testutil::test_python()) + " " + dir.file("m.py") + " " + dir.file("rows.txt"), &rc);
  ASSERT_EQ(rc, 0) << got;
  std::istringstream is(got);
  for (int x = 0; x < 3; ++x) {
    double want;
    ASSERT_TRUE(is >> want);
    EXPECT_NEAR(info.normalLODs[size_t(x)], want, 1e-3) << x;
  }
  for (int k = 0; k < 2; ++k) {
    double want;
    ASSERT_TRUE(is >> want);
    EXPECT_NEAR(info.tumorLODs[size_t(k)], want, 1e-3) << k;
  }
}

TEST(TolvaneStats, OverlapResolution) {
  // Pairs (0, 1) tumor disagreeing, (2, 3) normal: earlier REF, later ALT,
  // (4, 5) normal: earlier ALT, later REF, (6, 7) tumor agreeing (later
  // better), (8, 9) normal agreeing with equal likelihoods, 10 alone.
  StatSite s(1);
  const uint32_t bits = 0xf;
  s.add(true, {-0.1, -3}, bits);
  s.add(true, {-3, -0.1}, bits);
  s.add(false, {-0.1, -3}, bits);
  s.add(false, {-3, -0.1}, bits);
  s.add(false, {-3, -0.1}, bits);
  s.add(false, {-0.1, -3}, bits);
  s.add(true, {-3, -0.5}, bits);
  s.add(true, {-3, -0.1}, bits);
  s.add(false, {-0.2, -3}, bits);
  s.add(false, {-0.2, -3}, bits);
  s.add(true, {-0.2, -3}, bits);
  std::vector<int> mates = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, -1};
  removeOverlap(s.view(), 1000, mates, s.status, 0);
  const bool kept[] = {false, false, false, true, true, false, false, true, false, true, true};
  for (size_t r = 0; r < 11; ++r) EXPECT_EQ((s.status[r] & CLIP_ALLELE_PASS_OVERLAP) != 0, kept[r]) << r;
  // A pair whose later mate does not contain the site keeps both.
  StatSite t(1);
  t.add(true, {-0.1, -3}, bits, 60, 950);
  t.add(true, {-3, -0.1}, bits, 60, 1001);
  removeOverlap(t.view(), 1000, {1, 0}, t.status, 0);
  EXPECT_TRUE(t.status[0] & CLIP_ALLELE_PASS_OVERLAP);
  EXPECT_TRUE(t.status[1] & CLIP_ALLELE_PASS_OVERLAP);
}

TEST(TolvaneStats, GermlineRiskFromDbsnpAndCosmic) {
  testutil::TempDir dir;
  auto vcf = [&](const std::string& name, const std::string& body) {
    const std::string plain = dir.file(name);
    testutil::write_file(plain, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5000>\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                    body);
    EXPECT_EQ(testutil::run("bgzip -f '" + plain + "' && tabix -f -p vcf '" + plain + ".gz'"), 0);
    return plain + ".gz";
  };
  VCFCache dbsnp(vcf("d.vcf", "c1\t1001\trs1\tA\tG\t.\t.\t.\nc1\t2001\trs2\tC\tT\t.\t.\t.\n").c_str(),
                 GenomeIndex::Param{});
  VCFCache cosmic(vcf("c.vcf", "c1\t2001\tCOSM1\tC\tA\t.\t.\t.\n").c_str(), GenomeIndex::Param{});
  for (VCFCache* c : {&dbsnp, &cosmic}) {
    c->setContig("c1");
    c->advance(0, 5000);
  }
  EXPECT_FALSE(isGermlineAtRisk(nullptr, {&cosmic}, 1000, 0));
  EXPECT_TRUE(isGermlineAtRisk(&dbsnp, {}, 1000, 0));
  EXPECT_TRUE(isGermlineAtRisk(&dbsnp, {&cosmic}, 1000, 0));
  EXPECT_FALSE(isGermlineAtRisk(&dbsnp, {&cosmic}, 1001, 0));
  EXPECT_TRUE(isGermlineAtRisk(&dbsnp, {}, 2000, 0));
  EXPECT_FALSE(isGermlineAtRisk(&dbsnp, {&cosmic}, 2000, 0));
}

// ---------------------------------------------------- high-confidence counts

TEST(TolvaneCounts, ThresholdCompetitorsAndModes) {
  // No supporting tumor read: threshold 0.1; a tumor read with margin -0.15
  // counts for the competitor.
  StatSite s(1);
  s.add(true, {-1.0, -1.15});
  HcCounts K;
  calcAltRefCnt(s.view(), s.status, CLIP_ALLELE_PASS_OVERLAP, 0, 0, 0, K, 0, false);
  EXPECT_EQ(K, (HcCounts{0, 1, 0, 0, 0, 0, 1, 0, 0}));
  // Both genotype alleles the called ALT, or both at -inf: REF competes.
  StatSite g(2);
  g.add(true, {-3, -1, -9});
  calcAltRefCnt(g.view(), g.status, CLIP_ALLELE_PASS_OVERLAP, 1, 1, 0, K, 0, false);
  EXPECT_EQ(K[0], 1);
  StatSite h(2);
  h.add(true, {-3, -1, -kInf});
  calcAltRefCnt(h.view(), h.status, CLIP_ALLELE_PASS_OVERLAP, 2, 2, 0, K, 0, false);
  EXPECT_EQ(K[0], 1);
  // Multi mode: a read best at a third allele counts in slot 6 only.
  StatSite m(2);
  m.add(true, {-3, -1, -3});   // ALT 1
  m.add(true, {-3, -3, -0.5});  // third allele
  calcAltRefCnt(m.view(), m.status, CLIP_ALLELE_PASS_OVERLAP, 0, 0, 0, K, 0, true);
  EXPECT_EQ(K[0], 1);
  EXPECT_EQ(K[1], 0);
  EXPECT_EQ(K[6], 2);
  // Masks 64 and 16 give the same tumor slots; the normal ones differ.
  StatSite c(1);
  c.add(true, {-3, -1});
  c.add(true, {-3, -1.5});
  c.add(true, {-1, -3});
  c.add(false, {-3, -1}, 0x10 | 7);
  c.add(false, {-1, -3}, 0x7f);
  HcCounts K64, K16;
  calcAltRefCnt(c.view(), c.status, 0x40, 0, 0, 0, K64, 0, false);
  calcAltRefCnt(c.view(), c.status, 0x10, 0, 0, 0, K16, 0, false);
  // Threshold 0.5 x mean(2, 1.5) = 0.875.
  EXPECT_EQ(K64[0], 2);
  EXPECT_EQ(K64[1], 1);
  EXPECT_EQ(K64[6], 3);
  for (int slot : {0, 1, 6}) EXPECT_EQ(K64[size_t(slot)], K16[size_t(slot)]);
  EXPECT_EQ(K64[3], 1);
  EXPECT_EQ(K64[2], 0);
  EXPECT_EQ(K16[2], 1);
  EXPECT_EQ(K16[4], 1);
  EXPECT_EQ(K16[8], 2);
  // Without a normal sample the normal slots stay 0.
  SiteReads v = c.view();
  v.hasNormal = false;
  calcAltRefCnt(v, c.status, 0x10, 0, 0, 0, K16, 0, false);
  for (int slot : {2, 3, 4, 5, 7, 8}) EXPECT_EQ(K16[size_t(slot)], 0);
}

// ------------------------------------------------------------------ phaser

struct PhaseFixture {
  std::vector<VariantContext> records;
  std::vector<int> selected;
  std::vector<std::string> bases;  // alleles' storage
  std::vector<Allele> alts;
  std::unique_ptr<BuggyTNPhaser> phaser;
  explicit PhaseFixture(std::vector<int> sel) : selected(std::move(sel)) {
    bases.reserve(64);
    phaser = std::make_unique<BuggyTNPhaser>(selected.size(), &records, &selected);
  }
  // A record at pos with the ALT carried by haps.
  void call(uint32_t pos, const char* ref, const char* alt, std::vector<int> haps, bool germline = false,
            int passing = 1) {
    records.emplace_back();
    VariantContext& r = records.back();
    bases.push_back(ref);
    r.ref = Allele(bases.back().data(), int32_t(bases.back().size()));
    bases.push_back(alt);
    r.alts.assign(1, Allele(bases.back().data(), int32_t(bases.back().size())));
    r.pos = pos;
    std::vector<Allele> site(size_t(passing), r.alts[0]);
    std::vector<std::vector<int>> lists(size_t(passing) + 1);
    for (int p = 1; p <= passing; ++p) lists[size_t(p)] = haps;
    phaser->add(site, lists, germline);
  }
  std::string pid(size_t i, const char* s = "T") const {
    const auto& v = records[i].formatValues(s, "PID");
    std::string out;
    for (const std::string& x : v) out += (out.empty() ? "" : ";") + x;
    return out;
  }
  std::string pgt(size_t i, const char* s = "T") const {
    const auto& v = records[i].formatValues(s, "PGT");
    std::string out;
    for (const std::string& x : v) out += (out.empty() ? "" : ";") + x;
    return out;
  }
};

TEST(TolvanePhaser, HaplotypeSelection) {
  // Reads: 3 uniquely on 0, 2 uniquely on 1, 2 shared by 1 and 2, 1 on 3.
  std::vector<double> M;
  auto row = [&](std::vector<double> r) { M.insert(M.end(), r.begin(), r.end()); };
  for (int i = 0; i < 3; ++i) row({-1, -5, -5, -5});
  for (int i = 0; i < 2; ++i) row({-5, -1, -5, -5});
  for (int i = 0; i < 2; ++i) row({-5, -1, -1, -5});
  row({-5, -5, -5, -1});
  row({kNaN, 0, 0, 0});
  std::vector<int> sel(4, 0);
  selectHaplotypes(9, 4, M.data(), sel, 2);
  EXPECT_EQ(sel, (std::vector<int>{1, 1, 0, 0}));
  std::fill(sel.begin(), sel.end(), 0);
  selectHaplotypes(9, 4, M.data(), sel, 1);
  EXPECT_EQ(sel, (std::vector<int>{1, 1, 0, 1}));
}

TEST(TolvanePhaser, GroupsAndKeys) {
  // Every selected haplotype carries the ALT like the anchor (1): no key.
  {
    PhaseFixture f({1, 1, 1});
    f.call(100, "A", "G", {0, 1, 2});
    f.call(110, "C", "T", {0, 1, 2});
    f.phaser->phase("T");
    EXPECT_EQ(f.pid(0), "");
    EXPECT_EQ(f.phaser->phaseSpan, 0);
  }
  // Cis and trans: haplotypes 0..3 selected, anchor 1.
  {
    PhaseFixture f({1, 1, 1, 1});
    f.call(1000, "A", "G", {2, 3});   // anchor lacks it: negative order
    f.call(1010, "C", "T", {2, 3});   // same haplotypes: cis
    f.call(1020, "G", "A", {0, 1});   // the complement: trans
    f.call(1030, "T", "C", {3});      // its own group of one
    f.phaser->phase("T");
    EXPECT_EQ(f.pid(0), "1001_A_G");
    EXPECT_EQ(f.pid(1), "1001_A_G");
    EXPECT_EQ(f.pgt(0), "0|1");
    EXPECT_EQ(f.pgt(1), "0|1");
    EXPECT_EQ(f.pid(2), "1001_A_G");
    EXPECT_EQ(f.pgt(2), "1|0");
    EXPECT_EQ(f.pid(3), "");
    EXPECT_EQ(f.phaser->phaseSpan, 20);
    // The normal sample: the same groups, the span counted twice.
    f.phaser->phase("N");
    EXPECT_EQ(f.pid(1, "N"), "1001_A_G");
    EXPECT_EQ(f.phaser->phaseSpan, 40);
  }
  // An unselected haplotype's bit never enters a key.
  {
    PhaseFixture f({1, 1, 0});
    f.call(100, "A", "G", {0, 2});
    f.call(110, "C", "T", {0});
    f.phaser->phase("T");
    EXPECT_EQ(f.pid(0), "101_A_G");
    EXPECT_EQ(f.pid(1), "101_A_G");
  }
  // A germline site with two passing ALTs is not added; a somatic call on
  // the other haplotype of a germline het joins its group with PGT 1|0.
  {
    PhaseFixture f({1, 1, 1, 1});
    f.call(200, "A", "G", {2, 3}, true, 2);
    f.call(205, "A", "C", {2, 3}, true);
    f.call(230, "C", "T", {0, 1});
    f.phaser->phase("T");
    EXPECT_EQ(f.pid(0), "");
    EXPECT_EQ(f.pid(1), "206_A_C");
    EXPECT_EQ(f.pid(2), "206_A_C");
    EXPECT_EQ(f.pgt(1), "0|1");
    EXPECT_EQ(f.pgt(2), "1|0");
  }
  // One somatic group nesting with two germline groups joins both; its
  // record keeps one value per field, the last group's.
  {
    PhaseFixture f({1, 1, 1, 1, 1});
    f.call(300, "A", "G", {2, 3}, true);
    f.call(310, "A", "C", {2, 3, 4}, true);
    f.call(320, "C", "T", {2, 3});
    f.phaser->phase("T");
    EXPECT_EQ(f.pid(0), "301_A_G");
    EXPECT_EQ(f.pid(1), "311_A_C");
    EXPECT_EQ(f.pid(2), "311_A_C");
    EXPECT_EQ(f.records[2].formatValues("T", "PID").size(), 1u);
  }
}

// ------------------------------------------------------- filters, quality

VAzuvuvivozaNovoBase::Param defaults() {
  VAzuvuvivozaNovoBase::Param p;
  p.min_tumor_allele_frac = 0.03f;
  p.filter_t_alt_frac = double(p.min_tumor_allele_frac);
  p.filter_bits = 0;
  return p;
}

std::vector<VCFCache::Event> parseEvents(std::vector<std::string>& lines) {
  std::vector<VCFCache::Event> out(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(out[i].parse(lines[i].data()), 0) << lines[i];
  return out;
}

TEST(TolvaneFilters, QualityAndTumorThresholds) {
  // 6.3 lies below the float 6.3; at the float it passes with QUAL 3.01.
  const VAzuvuvivozaNovoBase::Param P = defaults();
  FilterSetup s;
  s.param = &P;
  s.hasNormal = false;
  for (double tlod : {6.3, double(6.3f)}) {
    VariantContext rec;
    SiteCall c;
    c.tlod = tlod;
    c.af = 0.5;
    siteFilters(s, rec, c, 1000, "A", "G", nullptr, {});
    EXPECT_EQ(c.filters.count("t_lod_fstar"), tlod < double(6.3f) ? 1u : 0u);
    if (tlod == double(6.3f)) {
      EXPECT_NEAR(rec.qual, 3.0103, 1e-4);
    }
  }
  // The overflow mend: a margin of -400 gives QUAL 0, not NaN or -0.
  for (bool normal : {false, true}) {
    const double q = callQuality(-400, normal ? 10 : 0, normal);
    EXPECT_EQ(q, 0.0);
    EXPECT_FALSE(std::signbit(q));
    const double q2 = callQuality(5, -400, true);
    EXPECT_EQ(q2, 0.0);
  }
  // Finite cases keep the formula, including the underflow to 10 x margin.
  EXPECT_NEAR(callQuality(2, 1, true), -10 * std::log10((0.01 + 0.1) / 1.11), 1e-12);
  EXPECT_EQ(callQuality(400, 400, true), 4000);
  // low_t_alt_frac below 0.03.
  for (double af : {0.029, 0.03}) {
    VariantContext rec;
    SiteCall c;
    c.tlod = 10;
    c.af = af;
    siteFilters(s, rec, c, 1000, "A", "G", nullptr, {});
    EXPECT_EQ(c.filters.count("low_t_alt_frac"), af < 0.03 ? 1u : 0u);
  }
}

TEST(TolvaneFilters, PanelOfNormalsAndDbsnpMatching) {
  std::vector<std::string> lines = {
      "c1\t1000\t.\tTACG\tTTCA\t.\tPASS\t.",  // normalised: ACG -> TCA at 1000
      "c1\t1001\t.\tA\tG\t.\tLowQual\t.",     // filtered panel record
      "c1\t1001\t.\tAT\tA\t.\t.\t.",           // deletion at 1000
      "c1\t1003\t.\tC\tT\t.\t.\t.",            // at 1002
  };
  std::vector<VCFCache::Event> ev = parseEvents(lines);
  std::vector<const VCFCache::Event*> events;
  for (const auto& e : ev) events.push_back(&e);
  const char* bases = "ACGTAT";
  // The SNV A -> T at 1000 lies in the MNP with the same bases.
  EXPECT_TRUE(ponMatches(events, 1000, Allele(bases, 1), Allele(bases + 3, 1)));
  // Inside the MNP: G -> A at offset 2 matches, C -> A at offset 1 does not.
  EXPECT_TRUE(ponMatches(events, 1002, Allele(bases + 2, 1), Allele(bases, 1)));
  EXPECT_FALSE(ponMatches(events, 1001, Allele(bases + 1, 1), Allele(bases, 1)));
  // A -> G at 1000 only in the LowQual record: no match.
  EXPECT_FALSE(ponMatches({events[1]}, 1000, Allele(bases, 1), Allele(bases + 2, 1)));
  // The deletion AT -> A at 1000 matches exactly.
  EXPECT_TRUE(ponMatches(events, 1000, Allele(bases + 4, 2), Allele(bases + 4, 1)));
  EXPECT_FALSE(ponMatches(events, 1000, Allele(bases + 4, 2), Allele(bases + 5, 1)));

  std::vector<std::string> db = {"c1\t1000\trs0\tA\tC\t.\t.\t.", "c1\t1001\trs1\tA\tC,G\t.\t.\t.",
                                 "c1\t1001\trs2\tACG\tTCG\t.\t.\t."};
  std::vector<VCFCache::Event> dev = parseEvents(db);
  std::vector<const VCFCache::Event*> devents;
  for (const auto& e : dev) devents.push_back(&e);
  std::string id;
  EXPECT_TRUE(dbsnpMatch(devents, 1000, "A", "G", id));
  EXPECT_EQ(id, "rs1");
  EXPECT_FALSE(dbsnpMatch(devents, 1000, "A", "T", id));
  EXPECT_TRUE(dbsnpMatch(devents, 1000, "ACG", "TCG", id));
  EXPECT_EQ(id, "rs2");
}

TEST(TolvaneFilters, FisherAgainstScipy) {
  struct T {
    int d1, d2, a1, a2;
  } tables[] = {{50, 40, 10, 0}, {30, 30, 3, 2}, {100, 80, 25, 1}, {12, 9, 0, 0}, {60, 70, 30, 12}};
  std::ostringstream py;
  py << "from scipy.stats import fisher_exact\n";
  for (const T& t : tables)
    py << "print('%.12f' % fisher_exact([[" << t.d1 << "," << t.d2 << "],[" << t.a1 << "," << t.a2
       << "]], alternative='two-sided')[1])\n";
  testutil::TempDir dir;
  testutil::write_file(dir.file("f.py"), py.str());
  int rc = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " " + dir.file("f.py"), &rc);
  ASSERT_EQ(rc, 0) << out;
  std::istringstream is(out);
  for (const T& t : tables) {
    double want;
    ASSERT_TRUE(is >> want);
    EXPECT_NEAR(fisherPValue(t.d1, t.d2, t.a1, t.a2), want, 1e-6 * std::max(1.0, want));
  }
}

struct Region {
  std::vector<VariantContext> records;
  std::vector<SiteCall> calls;
  std::vector<std::string> bases;
  Region() { bases.reserve(32); }
  SiteCall& add(const char* chrom, uint32_t pos, const char* ref, const char* alt) {
    records.emplace_back();
    VariantContext& r = records.back();
    r.chrom = chrom;
    r.pos = pos;
    bases.push_back(ref);
    r.ref = Allele(bases.back().data(), int32_t(bases.back().size()));
    bases.push_back(alt);
    r.alts.assign(1, Allele(bases.back().data(), int32_t(bases.back().size())));
    calls.emplace_back();
    SiteCall& c = calls.back();
    c.tlod = c.tlodLowmq = 30;
    c.af = c.afLowmq = 0.3;
    c.nlodf = c.nlodfLowmq = 5;
    c.tumorDepth = c.tumorDepthLowmq = 40;
    c.normalDepth = c.normalDepthLowmq = 30;
    c.tumorAltHc = c.tumorAltHcLowmq = 12;
    return c;
  }
  std::vector<std::string> run(const FilterSetup& s) {
    std::vector<std::string> out;
    completeRegion(s, records, calls, [&](VariantContext& r) {
      std::string line = std::to_string(r.pos) + " " + r.chrom;
      for (const std::string& f : r.filters) line += " " + f;
      for (const char* k : {"ECNT", "MIN_ED", "MAX_ED", "PV", "PV2"}) {
        const auto& v = r.infoValues(k);
        if (!v.empty()) line += std::string(" ") + k + "=" + v[0];
      }
      out.push_back(line);
    });
    return out;
  }
};

TEST(TolvaneFilters, RegionCompletion) {
  VAzuvuvivozaNovoBase::Param P = defaults();
  FilterSetup s;
  s.param = &P;
  s.hasNormal = false;
  // One record: MIN_ED and MAX_ED ".".
  {
    Region g;
    g.add("c1", 100, "A", "G");
    EXPECT_EQ(g.run(s), (std::vector<std::string>{"100 c1 PASS ECNT=1 MIN_ED=. MAX_ED=."}));
  }
  // Two records at one locus and one 12 further: MIN_ED 0, 0, 12.
  {
    Region g;
    g.add("c1", 100, "A", "G").filters.insert("triallelic_site");
    g.add("c1", 100, "A", "T").filters.insert("triallelic_site");
    g.add("c1", 112, "C", "T");
    EXPECT_EQ(g.run(s), (std::vector<std::string>{"100 c1 triallelic_site ECNT=3 MIN_ED=0 MAX_ED=12",
                                                  "100 c1 triallelic_site ECNT=3 MIN_ED=0 MAX_ED=12",
                                                  "112 c1 PASS ECNT=3 MIN_ED=12 MAX_ED=12"}));
  }
  // With a normal, syn word 0: PV and PV2 with four decimals.
  {
    s.hasNormal = true;
    Region g;
    SiteCall& c = g.add("c1", 100, "A", "G");
    c.normalAf = 0;
    c.normalAltHc = 0;
    const auto out = g.run(s);
    const double pv = fisherPValue(40, 30, 12, 0);
    char want[64];
    snprintf(want, sizeof want, "PV=%.4f PV2=%.4f", pv, pv);
    EXPECT_NE(out[0].find(want), std::string::npos) << out[0];
  }
  // Syn word 2: a triallelic survivor carries "triallelic_site" only; the
  // weak record and the one with normal evidence are dropped.
  {
    P.syn_mode_word = 2;
    Region g;
    SiteCall& a = g.add("c1", 100, "A", "G");
    a.filters = {"triallelic_site", "t_lod_fstar"};
    g.records[0].filters.insert("triallelic_site");
    SiteCall& weak = g.add("c1", 110, "A", "G");
    weak.tlod = weak.tlodLowmq = 3;
    SiteCall& ne = g.add("c1", 120, "A", "G");
    ne.normalAltHc = 3;
    EXPECT_EQ(g.run(s), (std::vector<std::string>{"100 c1 triallelic_site ECNT=1 MIN_ED=. MAX_ED=."}));
  }
  // Syn word 4 on chrX: an insertion uses the indel:chrx row.
  {
    P.syn_mode_word = 4;
    SynThresholds syn;
    for (int r = 0; r < SynThresholds::kRows; ++r)
      for (int c = 0; c < SynThresholds::kColumns; ++c) syn.cell[r][c] = 0;
    for (int r = 0; r < SynThresholds::kRows; ++r) {
      syn.cell[r][4] = syn.cell[r][5] = 1;  // p-values never fail
      syn.cell[r][6] = 1e9;
      syn.cell[r][9] = syn.cell[r][11] = syn.cell[r][12] = 1e9;
    }
    syn.cell[3][0] = 31;  // indel:chrx: min_tlod_lowmq above the record's 30
    s.syn = &syn;
    s.hasGiven = true;
    for (const char* chrom : {"chrX", "X", "chrx", "x", "chr1"}) {
      for (bool insertion : {true, false}) {
        Region g;
        g.add(chrom, 100, "A", insertion ? "ACA" : "G");
        const bool chrx = std::string(chrom) != "chr1";
        const auto out = g.run(s);
        EXPECT_EQ(out[0].find("t_lod_fstar") != std::string::npos, chrx && insertion) << chrom << out[0];
      }
    }
  }
}

}  // namespace

// ----------------------------------------------------------- region calling

#include "algo/annotator/Annotator.h"
#include "algo/onco/TNnovo/TNSiteCalling.h"

namespace {

// Records which alternates each annotate call sees.
class VisibleAlts : public Annotator {
 public:
  VisibleAlts() : Annotator(nullptr, 0) {}
  void annotate(VariantContext&, const AnnotationContext& c) const override {
    std::string seen;
    for (const Allele& a : *c.alts) seen += a.length > 0 ? '1' : '0';
    calls.push_back(seen);
  }
  mutable std::vector<std::string> calls;
};

// A region at [990, 1010) with haplotype 0 the reference, 1 carrying G and
// 2 carrying T at 1000; reads lie on one haplotype each.
struct RegionFixture {
  ReadGroup tg, ng;
  Reads rd;
  std::vector<double> M;
  std::vector<uint32_t> status;
  std::vector<int> mates;
  std::string window;
  VarMap events;
  size_t H = 3;
  VAzuvuvivozaNovoBase::Param P = defaults();
  SiteCallingSetup setup;
  std::vector<std::string> names = {"TUMOR", "NORMAL"};
  std::vector<int> ids = {0, 1};
  VisibleAlts visible;
  std::vector<Annotator*> annotators = {&visible};
  RegionFixture() {
    tg.sampleIndex = 0;
    ng.sampleIndex = 1;
    window = testutil::repeatFreeBases(2000, 11);
    window[1000] = 'A';
    if (window[999] == 'A') window[999] = 'C';
    if (window[1001] == 'A') window[1001] = 'C';
    setup.param = &P;
    setup.tumorSample = 0;
    setup.normalSample = 1;
    setup.tumorName = "TUMOR";
    setup.normalName = "NORMAL";
    setup.annotators = &annotators;
    setup.samples = &names;
    setup.columnToSample = &ids;
  }
  void reads(bool tumor, int hap, int n, uint8_t mapq = 60) {
    for (int i = 0; i < n; ++i) {
      rd.add(950 + Locus(i), tumor ? &tg : &ng, mapq);
      for (size_t h = 0; h < H; ++h) M.push_back(int(h) == hap ? -0.1 : -5.0);
      status.push_back(3);
      mates.push_back(-1);
    }
  }
  void snvs(bool t = true) {
    events[1000].push_back(entry(1, window.data() + 1000, 1, "G", 1));
    if (t) events[1000].push_back(entry(2, window.data() + 1000, 1, "T", 1));
  }
  std::vector<std::string> run() {
    RegionInput in;
    in.contig = "c1";
    in.start = 990;
    in.end = 1010;
    in.clips = &rd.clips;
    in.haplotypes = H;
    in.M = M.data();
    in.events = &events;
    in.status = &status;
    in.mates = &mates;
    in.refBases = &window;
    in.refStart = 0;
    in.refEnd = Locus(window.size());
    std::vector<std::string> out;
    TNSiteCaller caller;
    caller.callRegion(setup, in, [&](VariantContext& r) {
      std::ostringstream line;
      line << r.chrom << ' ' << r.pos << ' ' << text(r.ref) << ' ' << text(r.alts[0]);
      for (const std::string& f : r.filters) line << ' ' << f;
      for (const auto& [key, values] : r.info) {
        line << ' ' << key;
        if (!values.empty()) line << '=' << values[0];
      }
      for (const auto& [sample, keys] : r.format)
        for (const auto& [key, values] : keys) line << ' ' << sample << ':' << key << '=' << values[0];
      out.push_back(line.str());
    });
    return out;
  }
};

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

TEST(TolvaneRegion, RecordsOfOneSite) {
  // One passing ALT (G, 8 reads); T has one read and fails
  // min_init_tumor_lod.
  RegionFixture f;
  f.reads(true, 0, 10);
  f.reads(true, 1, 8);
  f.reads(true, 2, 1);
  f.reads(false, 0, 12);
  f.snvs();
  const auto out = f.run();
  ASSERT_EQ(out.size(), 1u);
  const std::string& r = out[0];
  EXPECT_TRUE(has(r, "c1 1000 " + f.window.substr(1000, 1) + " G PASS")) << r;
  for (const char* part : {" HCNT=1", " ECNT=1", " MIN_ED=.", " TUMOR:GT=0/1", " NORMAL:GT=0/0", " TUMOR:ALTHC=8",
                           " NORMAL:ALTHC=0", " TUMOR:DPHC=18", " PV=", " TLOD=", " NLOD=", " NLODF="})
    EXPECT_TRUE(has(r, part)) << part << " in " << r;
  EXPECT_FALSE(has(r, "LOWMQ")) << r;
  EXPECT_EQ(f.visible.calls, (std::vector<std::string>{"10"}));

  // Both ALTs passing: two records with "triallelic_site", each annotated
  // with its own ALT only.
  RegionFixture g;
  g.reads(true, 0, 10);
  g.reads(true, 1, 8);
  g.reads(true, 2, 7);
  g.reads(false, 0, 12);
  g.snvs();
  const auto two = g.run();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(has(two[0], " G triallelic_site ")) << two[0];
  EXPECT_TRUE(has(two[1], " T triallelic_site ")) << two[1];
  EXPECT_TRUE(has(two[0], " MIN_ED=0")) << two[0];
  EXPECT_TRUE(has(two[0], " TUMOR:ALTHC=8")) << two[0];
  EXPECT_TRUE(has(two[1], " TUMOR:ALTHC=7")) << two[1];
  EXPECT_EQ(g.visible.calls, (std::vector<std::string>{"10", "01"}));

  // The only ALT failing gives nothing.
  RegionFixture n;
  n.reads(true, 0, 10);
  n.reads(true, 1, 1);
  n.reads(false, 0, 12);
  n.snvs(false);
  EXPECT_TRUE(n.run().empty());
}

TEST(TolvaneRegion, TumorOnlyGivenAllelesAndLowMappingQuality) {
  // Tumor only: one column, no normal values, no germline_risk, no PV.
  RegionFixture t;
  t.setup.normalSample = -1;
  t.setup.normalName.clear();
  t.names = {"TUMOR"};
  t.ids = {0};
  t.reads(true, 0, 10);
  t.reads(true, 1, 8);
  t.snvs(false);
  auto out = t.run();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(has(out[0], "NORMAL")) << out[0];
  EXPECT_FALSE(has(out[0], "germline_risk")) << out[0];
  EXPECT_FALSE(has(out[0], " PV")) << out[0];

  // A given allele without tumor reads is written, failing t_lod_fstar;
  // a haplotype ALT no given record brought is not.
  RegionFixture g;
  g.setup.hasGiven = true;
  g.reads(true, 0, 10);
  g.reads(true, 1, 8);
  g.reads(false, 0, 12);
  g.snvs(false);
  g.events[1000].push_back(entry(-1, nullptr, 1, "C", 1));
  out = g.run();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(has(out[0], " C low_t_alt_frac t_lod_fstar ")) << out[0];
  EXPECT_TRUE(has(out[0], " TLOD=0.00")) << out[0];

  // Syn word 1: a read below min_map_qual counts in class 16 only.
  RegionFixture s;
  s.P.syn_mode_word = 1;
  s.reads(true, 0, 10);
  s.reads(true, 1, 5);
  s.reads(true, 1, 1, 10);
  s.reads(false, 0, 12);
  s.snvs(false);
  out = s.run();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(has(out[0], " TUMOR:AFLOWMQ=0.375")) << out[0];
  EXPECT_TRUE(has(out[0], " TUMOR:AFDPLOWMQ=16")) << out[0];
  // The high-confidence tumor counts do not look at the class.
  EXPECT_TRUE(has(out[0], " TUMOR:ALTHCLOWMQ=6")) << out[0];
  EXPECT_TRUE(has(out[0], " TUMOR:ALTHC=6")) << out[0];
  auto value = [&](const std::string& key) {
    const size_t p = out[0].find(" " + key + "=");
    return p == std::string::npos ? -1.0 : std::stod(out[0].substr(p + key.size() + 2));
  };
  EXPECT_GT(value("TLOD"), 10);
  EXPECT_GT(value("TLODLOWMQ"), value("TLOD") + 2);
}

}  // namespace
