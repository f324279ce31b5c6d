// ContaminationModel's pieces on hand fixtures: the INFO frequency key, the
// depth filter, the segment selection threshold, the kernel and the
// heterozygous bounds, the segmentation of one and two contigs, the
// genotype likelihoods and the homozygous-site estimate against the
// formulas written out here, and the partial pileup file read back.
#include "algo/onco/ContaminationModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/exception.h"
#include "support/test_util.h"

namespace {

using CM = ContaminationModel;
using Rec = CM::PileupRecord;

Rec rec(const std::string& contig, uint32_t pos, int ref, int alt, int other = 0, double af = 0.1) {
  Rec r;
  r.contig = contig;
  r.position = pos;
  r.ref_count = ref;
  r.alt_count = alt;
  r.other_alt_count = other;
  r.depth = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t{ref} + alt + other));
  r.allele_frequency = af;
  return r;
}

}  // namespace

TEST(ContaminationModelParts, InfoFrequencyKey) {
  struct {
    const char* info;
    bool found;
    double value;
  } cases[] = {
      {"AF=0.05", true, 0.05},          {"MAX_AF=0.3;AF=0.05", true, 0.05}, {"AF=0.05,0.1", true, 0.05},
      {"DP=3;AF=0.2;X=1", true, 0.2},   {"MAX_AF=0.3", false, 0},           {"XAF=0.1;DP=3", false, 0},
      {"DP=3;AF=.", false, 0},          {".", false, 0},                    {"AF", false, 0},
  };
  for (auto& c : cases) {
    double v = -1;
    EXPECT_EQ(CM::infoAlleleFrequency(c.info, &v), c.found) << c.info;
    if (c.found) { EXPECT_EQ(v, c.value) << c.info; }
  }
}

TEST(ContaminationModelParts, DepthFilter) {
  CM::RecordList l;
  for (int d : {5, 12, 20, 30, 200}) l.push_back(rec("c", static_cast<uint32_t>(d), d, 0));
  for (Rec& r : l) r.depth = 0;
  CM::depthFilter(l, 10);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].depth, 20);
  EXPECT_EQ(l[1].depth, 30);
  CM::RecordList shallow{rec("c", 1, 5, 5), rec("c", 2, 10, 0)};
  CM::depthFilter(shallow, 10);
  EXPECT_TRUE(shallow.empty());
}

TEST(ContaminationModelParts, SelectionThreshold) {
  EXPECT_EQ(CM::SampleModel::selectionThreshold({0.45, 0.44, 0.43, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2}), 0.4);
  // Lowered by repeated subtraction until two of four lie above.
  double a = 0.4;
  for (int i = 0; i < 3; ++i) a -= 0.04;
  EXPECT_EQ(CM::SampleModel::selectionThreshold({0.3, 0.3, 0.1, 0.1}), a);
  EXPECT_LT(CM::SampleModel::selectionThreshold({}), 0);
}

TEST(ContaminationModelParts, KernelAndHeterozygousBounds) {
  CM::ContaminationSegmentation s;
  EXPECT_EQ(s.kernel(rec("c", 0, 7, 3), rec("c", 1, 3, 7)), 1.0);
  EXPECT_NEAR(s.kernel(rec("c", 0, 9, 1), rec("c", 1, 5, 5)), std::exp(-0.16 / 0.05), 1e-15);
  EXPECT_TRUE(CM::ContaminationSegmentation::heterozygous(rec("c", 0, 9, 1)));
  EXPECT_TRUE(CM::ContaminationSegmentation::heterozygous(rec("c", 0, 1, 9)));
  EXPECT_FALSE(CM::ContaminationSegmentation::heterozygous(rec("c", 0, 91, 9)));
  EXPECT_FALSE(CM::ContaminationSegmentation::heterozygous(rec("c", 0, 9, 91)));
}

TEST(ContaminationModelParts, SegmentsOfContigs) {
  // 99 heterozygous sites between homozygous ones: one segment from the
  // first to the last heterozygous site, the homozygous sites inside it
  // included.
  CM::RecordList l;
  l.push_back(rec("a", 1, 40, 0));
  for (uint32_t i = 0; i < 99; ++i) {
    l.push_back(rec("a", 10 + 10 * i, 20, 20));
    if (i == 50) l.push_back(rec("a", 10 + 10 * i + 5, 40, 0));
  }
  l.push_back(rec("a", 5000, 40, 0));
  CM::ContaminationSegmentation s;
  s.segment(l);
  ASSERT_EQ(s.recordSegments.size(), 1u);
  EXPECT_EQ(s.recordSegments[0].size(), 100u);
  EXPECT_EQ(s.recordSegments[0].front().position, 10u);
  EXPECT_EQ(s.recordSegments[0].back().position, 10u + 980u);
  // Two contigs with the same fractions (a step at 150 of 300): the same
  // change points in each, since the generator restarts for every contig.
  CM::RecordList two;
  for (const char* c : {"a", "b"})
    for (uint32_t i = 0; i < 300; ++i) {
      const int alt = i < 150 ? 20 + static_cast<int>(i % 3) : 8 + static_cast<int>(i % 3);
      two.push_back(rec(c, 100 + 7 * i, 40 - alt, alt));
    }
  s.segment(two);
  ASSERT_GE(s.recordSegments.size(), 4u);
  ASSERT_EQ(s.recordSegments.size() % 2, 0u);
  const size_t half = s.recordSegments.size() / 2;
  for (size_t j = 0; j < half; ++j) {
    EXPECT_EQ(s.recordSegments[j].front().contig, "a");
    EXPECT_EQ(s.recordSegments[j + half].front().contig, "b");
    EXPECT_EQ(s.recordSegments[j].front().position, s.recordSegments[j + half].front().position);
    EXPECT_EQ(s.recordSegments[j].back().position, s.recordSegments[j + half].back().position);
  }
  // The step is a boundary.
  bool step = false;
  for (size_t j = 0; j + 1 < half; ++j) step |= s.recordSegments[j].back().position == 100 + 7 * 149;
  EXPECT_TRUE(step);
  // Without heterozygous sites there is no segment.
  s.segment({rec("a", 1, 40, 0), rec("a", 2, 0, 40)});
  EXPECT_TRUE(s.recordSegments.empty());
}

TEST(ContaminationModelParts, GenotypeLikelihoodsAreBinomials) {
  CM::SampleModel m({rec("c", 1, 30, 10, 3, 0.15), rec("c", 2, 20, 0, 0, 0.05)});
  EXPECT_DOUBLE_EQ(m.errorRate, 1.5 * 3 / 63);
  const double c = 0.03, maf = 0.4;
  for (const Rec& r : m.records) {
    const auto l = m.genotypeLikelihoods(r, c, maf);
    const double p = r.allele_frequency, e = m.errorRate;
    const int n = r.ref_count + r.alt_count, k = r.alt_count;
    const double prior[4] = {(1 - p) * (1 - p), p * (1 - p), p * (1 - p), p * p};
    const double q[4] = {(1 - c) * e / 3 + c * p, (1 - c) * maf + c * p, (1 - c) * (1 - maf) + c * p,
                         (1 - c) * (1 - e) + c * p};
    for (int g = 0; g < 4; ++g) {
      const double lb = std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
      const double want = prior[g] * std::exp(lb + k * std::log(q[g]) + (n - k) * std::log1p(-q[g]));
      EXPECT_NEAR(l[static_cast<size_t>(g)], want, 1e-9 * want + 1e-300) << g;
    }
  }
}

TEST(ContaminationModelParts, HomozygousSiteEstimate) {
  // No heterozygous site: no segment, so the estimate comes from the
  // fallback stage over the sites with fractions below 0.15.
  CM::RecordList l;
  for (uint32_t i = 0; i < 40; ++i) l.push_back(rec("c", i, 60 - static_cast<int>(i % 5), static_cast<int>(i % 5), i % 7 == 0 ? 1 : 0, 0.05 + 0.003 * i));
  CM::SampleModel t(l);
  t.fit();
  EXPECT_TRUE(t.segmentation.recordSegments.empty());
  t.estimateFromHomozygousSites(t);
  std::vector<double> fr;
  for (const Rec& r : l)
    if (static_cast<double>(r.alt_count) / r.depth < 0.15) fr.push_back(static_cast<double>(r.alt_count) / r.depth);
  std::sort(fr.begin(), fr.end());
  const double limit = std::max(fr[std::min<size_t>(static_cast<size_t>(0.9 * fr.size()), fr.size() - 1)], 0.1);
  double w = 0;
  int64_t alt = 0, depth = 0;
  for (const Rec& r : l) {
    const double f = static_cast<double>(r.alt_count) / r.depth;
    if (f < 0.15 && f <= limit) {
      w += r.allele_frequency * r.depth;
      alt += r.alt_count;
      depth += r.depth;
    }
  }
  const double c = std::max<int64_t>(0, alt - static_cast<int64_t>(std::round(depth * t.errorRate / 3))) / w;
  double v = 0;
  for (const Rec& r : l) {
    const double f = static_cast<double>(r.alt_count) / r.depth;
    if (f < 0.15 && f <= limit) v += r.allele_frequency * r.depth * c * ((1 - r.allele_frequency) * r.depth * c + 1 - c);
  }
  EXPECT_DOUBLE_EQ(t.contamination, c);
  EXPECT_DOUBLE_EQ(t.error, std::sqrt(v) / w);
  // An empty genotype source (tumor/normal mode without normal sites)
  // reports 0 and 1.
  CM::SampleModel empty({});
  empty.estimateFromHomozygousSites(t);
  EXPECT_EQ(empty.contamination, 0);
  EXPECT_EQ(empty.error, 1.0);
}

TEST(ContaminationModelParts, PartialFileWithLongNames) {
  testutil::TempDir t;
  const std::string tumor(200, 'T'), contig(100, 'c');
  CM::RecordList list{rec(contig, 7, 3, 4, 1, 0.125), rec(contig, 9, 0, 0, 0, 0.5), rec("x", 1u << 31, 1, 0, 0, 0.25)};
  list[1].filtered_count = 2;  // zero counts but filtered reads: written
  FILE* f = fopen(t.file("p.bin").c_str(), "wb");
  ASSERT_TRUE(f);
  const uint64_t n = tumor.size();
  for (int i = 0; i < 8; ++i) fputc(static_cast<int>((n >> (8 * i)) & 0xff), f);
  fwrite(tumor.data(), 1, tumor.size(), f);
  fputc(0, f);
  ASSERT_TRUE(CM::writeRecordBlock(f, list));
  fclose(f);
  // A second part of the same sample, after the first in genome order.
  const std::string head = testutil::read_file(t.file("p.bin")).substr(0, 8 + tumor.size() + 1);
  f = fopen(t.file("p2.bin").c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(head.data(), 1, head.size(), f);
  ASSERT_TRUE(CM::writeRecordBlock(f, {rec("y", 1, 1, 1, 0, 0.5), rec("y", 5, 2, 1, 0, 0.5), rec("z", 3, 4, 0, 0, 0.5)}));
  fclose(f);
  AlgoContext ctx;
  ctx.mode = NonTraversal;
  std::string out = t.file("o.tsv"), in = t.file("p.bin"), in2 = t.file("p2.bin");
  std::vector<char*> argv{const_cast<char*>("ContaminationModel"), const_cast<char*>("--merge"), out.data(), in.data(),
                          in2.data()};
  CM m(ctx, static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(m.tumorSample, tumor);
  EXPECT_TRUE(m.normalSample.empty());
  ASSERT_EQ(m.tumorList.size(), 6u);
  EXPECT_EQ(m.tumorList[0].contig, contig);
  EXPECT_EQ(m.tumorList[0].other_alt_count, 1);
  EXPECT_EQ(m.tumorList[1].filtered_count, 0);
  EXPECT_EQ(m.tumorList[2].position, 1u << 31);
  EXPECT_EQ(m.tumorList[2].allele_frequency, 0.25);
  EXPECT_EQ(m.tumorList[3].contig, "y");
  EXPECT_EQ(m.tumorList[5].contig, "z");
  // A name length beyond the file fails before anything is allocated.
  std::string bytes = testutil::read_file(in);
  bytes[7] = '\x7f';
  testutil::write_file(t.file("q.bin"), bytes);
  std::string bad = t.file("q.bin");
  argv[3] = bad.data();
  argv.pop_back();
  try {
    CM q(ctx, static_cast<int>(argv.size()), argv.data());
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to read file " + bad + ": "), std::string::npos) << e.what();
  }
}

// Counts whose sum (the site's depth) passes 32 bits, or a negative count,
// are refused with the file and the site; the largest depth that fits
// loads.
TEST(ContaminationModelParts, PartialFileCountsMustFitADepth) {
  testutil::TempDir t;
  AlgoContext ctx;
  ctx.mode = NonTraversal;
  const std::string out = t.file("o.tsv"), in = t.file("p.bin");
  auto load = [&](int32_t ref, int32_t alt, int32_t other) {
    FILE* f = fopen(in.c_str(), "wb");
    for (int i = 0; i < 8; ++i) fputc(i == 0 ? 1 : 0, f);
    fputc('T', f);
    fputc(0, f);
    EXPECT_TRUE(CM::writeRecordBlock(f, {rec("chr1", 99, ref, alt, other, 0.5)}));
    fclose(f);
    std::vector<char*> argv{const_cast<char*>("ContaminationModel"), const_cast<char*>("--merge"),
                            const_cast<char*>(out.c_str()), const_cast<char*>(in.c_str())};
    try {
      CM m(ctx, static_cast<int>(argv.size()), argv.data());
      return std::string("loaded ") + std::to_string(m.tumorList.at(0).ref_count);
    } catch (const InvalidArgument& e) {
      return std::string(e.what());
    }
  };
  const std::string bad = "Error: ContaminationModel: " + in + " has invalid read counts ";
  EXPECT_EQ(load(INT32_MAX - 2, 1, 1), "loaded " + std::to_string(INT32_MAX - 2));
  EXPECT_EQ(load(INT32_MAX - 2, 2, 1), bad + std::to_string(INT32_MAX - 2) + ", 2, 1 at chr1:100\n");
  EXPECT_EQ(load(1 << 30, 1 << 30, 1 << 30), bad + "1073741824, 1073741824, 1073741824 at chr1:100\n");
  EXPECT_EQ(load(5, -1, 0), bad + "5, -1, 0 at chr1:100\n");
}

// The fits take the likelihoods as products (one logarithm per chunk); the
// sums must agree with the Part's route through log10 and pow to within the
// rounding of either: a few units in the last place per record.
void expectSameSum(double fast, double plain, size_t records, const std::string& what) {
  if (std::isnan(plain) || std::isinf(plain)) {
    EXPECT_TRUE(std::isnan(plain) ? std::isnan(fast) : fast == plain) << what << ": " << fast << " " << plain;
    return;
  }
  // Measured: at most 9.1e-15 per record on these fixtures.
  const double bound = 1e-13 * static_cast<double>(records + 1);
  EXPECT_LE(std::fabs(fast - plain), bound) << what << ": " << fast << " " << plain;
}

TEST(ContaminationModelParts, CachedTermsGiveTheSameLikelihoods) {
  CM::RecordList l;
  uint32_t x = 3;
  for (uint32_t i = 0; i < 300; ++i) {
    x = x * 1103515245u + 12345u;
    const int d = 20 + static_cast<int>((x >> 16) % 60);
    const int alt = i % 3 == 0 ? 0 : static_cast<int>((x >> 8) % static_cast<uint32_t>(d / 2 + 1)) + d / 4;
    l.push_back(rec(i < 150 ? "a" : "b", 10 * i, d - alt, alt, i % 11 == 0, 0.02 + 0.001 * (i % 150)));
  }
  CM::SampleModel m(l);
  m.fit();
  ASSERT_FALSE(m.segmentation.recordSegments.empty());
  for (size_t j = 0; j < m.segmentation.recordSegments.size(); ++j)
    for (double c : {0.0, 0.013, 0.2, 0.5})
      for (double f : {0.1, 0.27, 0.5})
        expectSameSum(m.segmentLogLikelihood(j, c, f), m.segmentLogLikelihood(m.segmentation.recordSegments[j], c, f),
                      m.segmentation.recordSegments[j].size(),
                      std::to_string(j) + " " + std::to_string(c) + " " + std::to_string(f));
}

// The likelihood sums take products; the records they cannot take (very
// deep ones) take the plain formula, leaving out genotype terms too small to
// change it. The sums must equal the plain formula's up to rounding. Deep
// sites (all REF, all ALT, balanced, a few odd reads), very deep and shallow
// ones, an error rate of 0 (probabilities of exactly 0 and 1), and every
// path: the four-term sum of the contamination search at any c, the kept
// hom-ref and hom-alt terms of the fraction search at the round's c.
TEST(ContaminationModelParts, BoundingLogarithm) {
  // The bounds allow 2.2e-7 per read; the error must stay below it
  // everywhere, at the steps of the table and between them.
  double worst = 0;
  uint64_t x = 99;
  for (int i = 0; i < 400000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const double v = i < 2048 ? std::ldexp(1 + (i / 2) / 1024.0, i % 7 - 3) * (i % 2 ? 1 - 1e-16 : 1)
                              : std::pow(10.0, -250.0 * static_cast<double>(x >> 11) / 9007199254740992.0);
    worst = std::max(worst, std::fabs(CM::SampleModel::approxLog10(v) - std::log10(v)));
  }
  EXPECT_LT(worst, 2.2e-7);
  EXPECT_GT(worst, 1e-8);  // the bound is not loose by orders of magnitude
}

TEST(ContaminationModelParts, NegligibleTermsLeaveTheSumsUnchanged) {
  uint32_t x = 7;
  auto next = [&x](uint32_t m) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % m;
  };
  for (int withErrors = 0; withErrors < 2; ++withErrors) {
    CM::RecordList l;
    for (uint32_t i = 0; i < 1200; ++i) {
      // Very deep sites too, whose products fall below the range of doubles
      // (they take the plain formula).
      const int d = i % 7 == 0    ? 1 + static_cast<int>(next(15))
                    : i % 53 == 0 ? 1500 + static_cast<int>(next(20000))
                                  : 20 + static_cast<int>(next(i % 5 == 0 ? 400 : 120));
      int alt;
      switch (i % 6) {
        case 0: alt = 0; break;
        case 1: alt = d; break;
        case 2: alt = static_cast<int>(next(static_cast<uint32_t>(d / 2 + 1))) + d / 4; break;
        case 3: alt = static_cast<int>(next(3)) % (d + 1); break;
        case 4: alt = d - static_cast<int>(next(3)) % (d + 1); break;
        default: alt = static_cast<int>(next(static_cast<uint32_t>(d + 1)));
      }
      const double af = i % 13 == 0 ? 0.5 : 0.0101 + 0.19 * next(10000) / 10000.0;
      l.push_back(rec(i < 700 ? "a" : "b", 10 * i, d - alt, alt, withErrors && i % 9 == 0, af));
    }
    for (double start : {0.0, 0.031}) {
      CM::SampleModel m(l);
      m.rounds = 1;
      m.contamination = start;  // the round's c: the kept terms are those of start
      m.fit();
      ASSERT_FALSE(m.segmentation.recordSegments.empty());
      for (size_t j = 0; j < m.segmentation.recordSegments.size(); ++j)
        for (double c : {start, 0.0, 1e-9, 0.004, 0.05, 0.2, 0.5})
          for (double f : {0.1, 0.2, 0.3333, 0.45, 0.4999, 0.5})
            expectSameSum(m.segmentLogLikelihood(j, c, f),
                          m.segmentLogLikelihood(m.segmentation.recordSegments[j], c, f),
                          m.segmentation.recordSegments[j].size(),
                          std::to_string(withErrors) + " " + std::to_string(start) + " " + std::to_string(j) + " " +
                              std::to_string(c) + " " + std::to_string(f));
    }
  }
}
