// Tolvane2's active-locus detection on small fixtures: the shared
// tumor/normal locus evidence with Tolvane2's settings (observation codes and
// qualities, the adapter cut, the log odds against scipy, the vetoes by the
// normal, a germline AF and a panel) and the callable count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/EqualPrefix.h"
#include "algo/onco/TumorNormalEvidence.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/vcf/vcfcache.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

using onco::TumorNormalEvidence;

constexpr Locus kStart = 900;  // window [900, 1100)
constexpr Locus kEnd = 1100;
constexpr Locus kSite = 1000;

// Tolvane2's settings: codes other than A/C/G/T keep their own quality.
TumorNormalEvidence::Settings tolvane2Settings(bool withNormal) {
  TumorNormalEvidence::Settings s;
  s.tumorIndex = 0;
  s.normalIndex = withNormal ? 1 : -1;
  s.otherBaseOwnQuality = true;
  return s;
}

struct Fixture {
  std::string ref = testutil::repeatFreeBases(kEnd, 11);
  ReadGroup tg, ng;
  std::vector<std::unique_ptr<testutil::TestRead>> owned;
  std::vector<Read*> reads;
  Fixture() {
    tg.sampleIndex = 0;
    ng.sampleIndex = 1;
  }
  // A read of the reference at pos with the given CIGAR; bases of the
  // read's query positions may be replaced afterwards.
  testutil::TestRead& add(Locus pos, const std::string& cigar, bool tumor = true, uint8_t qual = 30) {
    std::string bases;
    Locus l = pos;
    for (size_t i = 0; i < cigar.size();) {
      size_t j = i;
      while (isdigit(static_cast<unsigned char>(cigar[j]))) ++j;
      const int n = std::stoi(cigar.substr(i, j - i));
      const char op = cigar[j];
      if (op == 'M') {
        bases += ref.substr(l, size_t(n));
        l += Locus(n);
      } else if (op == 'D') {
        l += Locus(n);
      } else if (op == 'I' || op == 'S') {
        bases += std::string(size_t(n), 'T');
      }
      i = j + 1;
    }
    owned.push_back(std::make_unique<testutil::TestRead>(pos, cigar, bases, qual, tumor ? &tg : &ng));
    reads.push_back(&owned.back()->read);
    return *owned.back();
  }
  // A base and its quality at a locus of an all-M read starting at pos.
  static void setBase(testutil::TestRead& r, Locus pos, Locus at, char b, uint8_t q) {
    r.bases[at - pos] = b;
    r.quals[at - pos] = q;
  }
  TumorNormalEvidence run(const TumorNormalEvidence::Settings& s) {
    TumorNormalEvidence ev;
    ev.settings = s;
    ev.reset(kEnd - kStart);
    ev.collect(kStart, kEnd, ref.data() + kStart, reads);
    return ev;
  }
};

// The observations of one locus as (code, quality) pairs in order.
std::vector<std::pair<int, int>> observed(const TumorNormalEvidence& ev, Locus l) {
  std::vector<std::pair<int, int>> v;
  for (uint32_t it : ev.items[l - kStart]) v.push_back({int(it >> 16), int(it & 0xFFFF)});
  return v;
}
using Obs = std::vector<std::pair<int, int>>;

TEST(Tolvane2Detection, IndelAndClipObservations) {
  Fixture f;
  f.add(950, "50M3D50M");   // anchor 999, deleted 1000..1002: quality 50
  f.add(940, "60M11D40M");  // anchor 999, deleted 1000..1010: 10 x 11 + 20 capped at 127
  f.add(951, "49M2I50M");   // anchor 999 only: 40
  const TumorNormalEvidence ev = f.run(tolvane2Settings(false));
  EXPECT_EQ(observed(ev, 999), (Obs{{5, 50}, {5, 127}, {5, 40}}));
  EXPECT_EQ(observed(ev, 1000), (Obs{{5, 50}, {5, 127}}));
  EXPECT_EQ(observed(ev, 1002), (Obs{{5, 50}, {5, 127}}));
  EXPECT_EQ(observed(ev, 1003), (Obs{{5, 127}}));
  EXPECT_EQ(observed(ev, 1011), Obs{});
  // Deleted loci count in depth and quality sum; the insertion adds no depth.
  EXPECT_EQ(ev.tumor[999 - kStart].depth, 3);
  EXPECT_EQ(ev.tumor[999 - kStart].qualSum, 90);
  EXPECT_EQ(ev.tumor[1000 - kStart].depth, 3);
  EXPECT_EQ(ev.tumor[1000 - kStart].qualSum, 50 + 127 + 30);
  EXPECT_EQ(ev.tumor[1001 - kStart].altClass, 5);

  // Soft-clip edges: code 5 of quality 30 at the block's first and last base.
  Fixture g;
  g.add(1000, "10S50M");
  g.add(950, "50M10S");
  const TumorNormalEvidence clip = g.run(tolvane2Settings(false));
  EXPECT_EQ(observed(clip, 1000), (Obs{{5, 30}}));
  EXPECT_EQ(observed(clip, 999), (Obs{{5, 30}}));
}

TEST(Tolvane2Detection, MismatchQualities) {
  const struct {
    const char* name;
    char base;
    uint8_t qual;
    bool mateOver;
    bool ownQuality;  // Tolvane2 (true) or DIdororediru2 (false)
    Obs want;
  } cases[] = {
      {"quality 6 ignored", 'x', 6, false, true, {}},
      {"quality 7 boosted", 'x', 7, false, true, {{-1, 12}}},
      {"inside the mate", 'x', 35, true, true, {{-1, 25}}},
      {"N keeps its quality", 'N', 33, false, true, {{4, 33}}},
      {"N inside the mate", 'N', 33, true, true, {{4, 33}}},
      {"N capped for DIdororediru2", 'N', 33, false, false, {{4, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testutil::TestRead& r = f.add(950, "100M");
    const char refBase = f.ref[kSite];
    const char alt = c.base == 'x' ? (refBase == 'A' ? 'C' : 'A') : c.base;
    Fixture::setBase(r, 950, kSite, alt, c.qual);
    if (c.mateOver) {
      r.read.flag = 0x1 | 0x20;
      r.read.mpos = 980;
      r.read.isize = 300;
    }
    TumorNormalEvidence::Settings s = tolvane2Settings(false);
    s.otherBaseOwnQuality = c.ownQuality;
    const TumorNormalEvidence ev = f.run(s);
    Obs want = c.want;
    const int code = alt == 'A' ? 0 : alt == 'C' ? 1 : alt == 'G' ? 2 : alt == 'T' ? 3 : 4;
    for (auto& w : want)
      if (w.first < 0) w.first = code;
    EXPECT_EQ(observed(ev, kSite), want);
    EXPECT_EQ(ev.tumor[kSite - kStart].depth, 1);
    EXPECT_EQ(ev.tumor[kSite - kStart].qualSum, c.qual);
  }
}

// One mismatch at every read offset, over an upper- and a lower-case
// reference and with lower-case read bases: an observation at that locus
// only, depth 1 at every aligned locus; a read past the window end counted
// up to the window end.
TEST(Tolvane2Detection, MismatchAtEveryOffset) {
  auto lower = [](std::string t) {
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (int variant = 0; variant < 3; ++variant) {
    for (int k = 0; k < 100; ++k) {
      SCOPED_TRACE("variant " + std::to_string(variant) + " offset " + std::to_string(k));
      Fixture f;
      testutil::TestRead& r = f.add(950, "100M");
      if (variant == 1) f.ref = lower(f.ref);  // soft-masked reference
      if (variant == 2)  // in place: the read points into this buffer
        for (char& c : r.bases) c = char(std::tolower(static_cast<unsigned char>(c)));
      const Locus at = 950 + Locus(k);
      const char refBase = char(std::toupper(static_cast<unsigned char>(f.ref[at])));
      const char alt = refBase == 'G' ? 'T' : 'G';
      Fixture::setBase(r, 950, at, variant == 2 ? char(std::tolower(alt)) : alt, 30);
      const TumorNormalEvidence ev = f.run(tolvane2Settings(false));
      for (Locus l = kStart; l < kEnd; ++l) {
        const bool covered = l >= 950 && l < 1050;
        ASSERT_EQ(ev.tumor[l - kStart].depth, covered ? 1 : 0) << l;
        ASSERT_EQ(observed(ev, l), l == at ? (Obs{{alt == 'G' ? 2 : 3, 35}}) : Obs{}) << l;
      }
    }
  }
  // A window [950, 1050) ending inside a read of [1000, 1100).
  Fixture f;
  testutil::TestRead& r = f.add(1000, "100M");
  const char refBase = f.ref[1049];
  Fixture::setBase(r, 1000, 1049, refBase == 'G' ? 'T' : 'G', 30);
  TumorNormalEvidence ev;
  ev.settings = tolvane2Settings(false);
  ev.reset(100);
  ev.collect(950, 1050, f.ref.data() + 950, f.reads);
  EXPECT_EQ(ev.tumor[99].depth, 1);
  EXPECT_EQ(ev.tumor[50].depth, 1);
  EXPECT_EQ(ev.tumor[49].depth, 0);
  EXPECT_EQ(ev.items[99].size(), 1u);
  EXPECT_TRUE(ev.items[98].empty());
}

TEST(Tolvane2Detection, AdapterCutBelowInsert101) {
  for (int isize : {50, 100, 101}) {
    SCOPED_TRACE(isize);
    Fixture f;
    testutil::TestRead& r = f.add(950, "100M");
    r.read.flag = 0x1 | 0x20;  // forward, mate reverse
    r.read.mpos = 950;
    r.read.isize = isize;
    const TumorNormalEvidence ev = f.run(tolvane2Settings(false));
    const int covered = isize <= 100 ? isize : 100;
    EXPECT_EQ(ev.tumor[950 + covered - 1 - kStart].depth, 1);
    if (covered < 100) { EXPECT_EQ(ev.tumor[950 + covered - kStart].depth, 0); }
  }
}

// The log odds of hand-made observation lists against scipy.
TEST(Tolvane2Detection, LogOddsAgainstScipy) {
  const struct {
    int depth;
    std::vector<int> quals;  // of the tumor's mismatches at the site (before the + 5)
  } cases[] = {{20, {30, 30, 30, 30}}, {10, {7, 40}}, {3, {30, 30, 30}}, {60, {20, 25, 30, 35, 12, 9}}, {1, {30}}};
  std::string script =
      "from scipy.special import digamma, gammaln\nimport math\ncases=[";
  for (const auto& c : cases) {
    script += "(" + std::to_string(c.depth) + ",[";
    for (int q : c.quals) script += std::to_string(q + 5) + ",";
    script += "]),";
  }
  script += R"PY(]
for depth, qs in cases:
    a = len(qs) + 1; r = max(1, depth - len(qs) + 1)
    X = math.exp(digamma(r) - digamma(a))
    t = gammaln(a) + gammaln(r) - gammaln(r + a)
    for q in qs:
        e = math.exp(-q * math.log(10) * 0.1); v = (1 - e) / (1 - e * (1 - X)); m = v * (1 - v)
        t += m * (33 * m + 11) / (20 * m + 2) + v * (math.log1p(-e) - math.log(e))
    print(repr(t / math.log(10)))
)PY";
  testutil::TempDir dir;
  testutil::write_file(dir.file("lod.py"), script);
  int st = 0;
  const std::string out =
      testutil::run_output(std::string("'") + testutil::test_python() + "' '" + dir.file("lod.py") + "'", &st);
  ASSERT_EQ(st, 0) << out;
  std::istringstream is(out);
  for (const auto& c : cases) {
    double want = 0;
    ASSERT_TRUE(is >> want);
    Fixture f;
    for (int i = 0; i < c.depth; ++i) {
      testutil::TestRead& r = f.add(950 + Locus(i % 5), "100M");
      if (size_t(i) < c.quals.size()) {
        const char alt = f.ref[kSite] == 'G' ? 'T' : 'G';
        Fixture::setBase(r, 950 + Locus(i % 5), kSite, alt, uint8_t(c.quals[size_t(i)]));
      }
    }
    const TumorNormalEvidence ev = f.run(tolvane2Settings(false));
    const onco::LocusEvidence& t = ev.tumor[kSite - kStart];
    EXPECT_EQ(t.altCount, int(c.quals.size()));
    EXPECT_NEAR(t.logOdds() / std::log(10.0), want, 1e-9) << c.depth;
  }
}

// A bgzipped one-record VCF at the site, as a cache on contig c1.
std::unique_ptr<VCFCache> siteVcf(const testutil::TempDir& dir, const std::string& name, const std::string& info,
                                  Locus pos1 = kSite + 1) {
  testutil::write_file(dir.file(name + ".txt"),
                       "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000>\n"
                       "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t" +
                           std::to_string(pos1) + "\t.\tAC\tA\t.\tPASS\t" + info + "\n");
  EXPECT_EQ(testutil::run("cd '" + dir.path() + "' && bgzip -c " + name + ".txt > " + name + ".vcf.gz && tabix -p vcf " +
                          name + ".vcf.gz"),
            0)
      << "bgzip and tabix are needed (Debian package tabix)";
  auto c = std::make_unique<VCFCache>(dir.file(name + ".vcf.gz").c_str(), GenomeIndex::Param());
  c->setContig("c1");
  c->advance(kStart, kEnd);
  return c;
}

TEST(Tolvane2Detection, Vetoes) {
  testutil::TempDir dir;
  std::unique_ptr<VCFCache> germ = siteVcf(dir, "germ", "AF=0.02");
  std::unique_ptr<VCFCache> before = siteVcf(dir, "before", "AF=0.5", kSite);  // REF AC over the site
  std::vector<std::unique_ptr<VCFCache>> none, pon;
  pon.push_back(siteVcf(dir, "pon", "."));
  // Tumor: 20 reads, 8 with G at the site (strongly active); normal: 10
  // reads, 4 with G of quality q.
  auto fixture = [&](int normalQual, int normalAlt, Fixture& f) {
    const char alt = f.ref[kSite] == 'G' ? 'T' : 'G';
    for (int i = 0; i < 20; ++i) {
      testutil::TestRead& r = f.add(950, "100M");
      if (i < 8) Fixture::setBase(r, 950, kSite, alt, 30);
    }
    for (int i = 0; i < 10; ++i) {
      testutil::TestRead& r = f.add(950, "100M", false);
      if (i < normalAlt) Fixture::setBase(r, 950, kSite, alt, uint8_t(normalQual));
    }
  };
  const struct {
    const char* name;
    bool withNormal;
    int normalQual, normalAlt;
    VCFCache* germline;
    bool usePon, callPon;
    uint32_t want;
  } cases[] = {
      {"normal 4/10, quality sum 120", true, 25, 4, nullptr, false, false, TumorNormalEvidence::NORMAL_ARTIFACT},
      {"normal 4/10, quality sum 100", true, 20, 4, nullptr, false, false, 0},
      {"normal 3/10", true, 35, 3, nullptr, false, false, 0},
      {"germline AF 0.02, tumor only", false, 0, 0, germ.get(), false, false, TumorNormalEvidence::GERMLINE_AF},
      {"germline AF 0.02 with a normal", true, 30, 0, germ.get(), false, false, 0},
      {"germline record covering the site", false, 0, 0, before.get(), false, false, TumorNormalEvidence::GERMLINE_AF},
      {"panel", true, 30, 0, nullptr, true, false, TumorNormalEvidence::PON_SITE},
      {"panel with call_pon_sites", true, 30, 0, nullptr, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fixture(c.normalQual, c.normalAlt, f);
    TumorNormalEvidence::Settings s = tolvane2Settings(c.withNormal);
    s.callPonSites = c.callPon;
    TumorNormalEvidence ev = f.run(s);
    ev.classify(kStart, c.germline, c.usePon ? pon : none, false);
    EXPECT_EQ(ev.reasons[kSite - kStart], c.want);
    if (c.withNormal) { EXPECT_EQ(ev.normal[kSite - kStart].altCount, c.normalAlt); }
  }
}

TEST(Tolvane2Detection, ActivityDepthsAndCallableLoci) {
  Fixture f;
  for (int i = 0; i < 12; ++i) f.add(950, "100M");  // reference only
  TumorNormalEvidence ev = f.run(tolvane2Settings(false));
  const std::vector<std::unique_ptr<VCFCache>> none;
  ev.classify(kStart, nullptr, none, false);
  const size_t n = kEnd - kStart;
  EXPECT_EQ(ev.reasons[kSite - kStart], TumorNormalEvidence::LOW_TUMOR_LOD);
  EXPECT_EQ(ev.tumor[kSite - kStart].logOdds(), 0.0);
  EXPECT_EQ(ev.reasons[0], TumorNormalEvidence::NO_TUMOR_COVERAGE);
  // With min_init_tumor_lod 0 the reference-only locus is active.
  TumorNormalEvidence::Settings zero = tolvane2Settings(false);
  zero.minInitTumorLod = 0;
  TumorNormalEvidence ev0 = f.run(zero);
  ev0.classify(kStart, nullptr, none, false);
  EXPECT_EQ(ev0.reasons[kSite - kStart], 0u);
  // Activity only inside the interval mask; depths and quality sums at
  // every locus.
  std::vector<char> mask(n, 0);
  for (size_t i = 100; i < 120; ++i) mask[i] = 1;
  std::vector<double> p(n);
  std::vector<int> ext(n), depth, quals;
  ev0.activity(n, mask, true, p.data(), ext.data());
  ev0.depths(n, true, false, depth);
  ev0.depths(n, true, true, quals);
  EXPECT_EQ(p[kSite - kStart], 1.0);
  EXPECT_EQ(p[kSite - kStart + 30], 0.0);  // outside the interval
  EXPECT_EQ(depth[kSite - kStart + 30], 12);
  EXPECT_EQ(quals[kSite - kStart + 30], 12 * 30);
  // Callable: an out-of-interval locus with depth >= 10 inside the shard
  // counts; loci outside the shard do not; depth 12 against 13 does not.
  EXPECT_EQ(TumorNormalEvidence::callableLoci(kStart, kEnd, 1000, 1100, p.data(), depth.data(), 10), 50u);
  EXPECT_EQ(TumorNormalEvidence::callableLoci(kStart, kEnd, 1000, 1100, p.data(), depth.data(), 13), 20u);
  // No reads: nothing active, zero depths.
  ev0.activity(n, mask, false, p.data(), ext.data());
  ev0.depths(n, false, false, depth);
  EXPECT_EQ(p[kSite - kStart], 0.0);
  EXPECT_EQ(depth[kSite - kStart], 0);
}

// With a normal sample, a locus the tumor covers without a normal read is
// never callable (active or deep) and counts as uncovered; a locus without
// any read keeps the rule (a given allele makes it callable); without a
// normal sample the count is that of callableLoci.
TEST(Tolvane2Detection, LociWithoutNormalReadsAreNotCallable) {
  Fixture f;
  for (int i = 0; i < 12; ++i) f.add(950, "100M");  // tumor over [950, 1050)
  for (int i = 0; i < 3; ++i) f.add(1000, "80M", false);  // normal over [1000, 1080)
  const size_t n = kEnd - kStart;
  std::vector<double> p(n, 0.0);
  for (Locus l = 1040; l < 1060; ++l) p[l - kStart] = 1.0;  // active: 10 tumor-only, 10 with both
  p[1090 - kStart] = 1.0;  // forced, no read at all
  struct Case {
    bool withNormal;
    int32_t depth;
    uint64_t callable, uncovered;
  };
  const Case cases[] = {
      // Normal: [1000, 1050) deep with both, 1050..1059 active normal-only,
      // 1090 forced; [950, 1000) tumor only.
      {true, 10, 50 + 10 + 1, 50},
      {true, 16, 10 + 10 + 1, 50},  // depth 15: only the active loci with a normal read and 1090
      // Tumor only: [950, 1050) deep plus the active normal-only loci and
      // 1090 (the normal reads are just other reads).
      {false, 10, 100 + 10 + 1, 0},
      {false, 16, 10 + 10 + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.withNormal) + " " + std::to_string(c.depth));
    TumorNormalEvidence ev = f.run(tolvane2Settings(c.withNormal));
    std::vector<int> depth;
    ev.depths(n, true, false, depth);
    uint64_t callable = 7, uncovered = 3;  // counts grow
    ev.countCallable(kStart, kEnd, 900, 1100, p.data(), depth.data(), c.depth, callable, uncovered);
    EXPECT_EQ(callable, 7 + c.callable);
    EXPECT_EQ(uncovered, 3 + c.uncovered);
    if (!c.withNormal) {
      EXPECT_EQ(TumorNormalEvidence::callableLoci(kStart, kEnd, 900, 1100, p.data(), depth.data(), c.depth),
                c.callable);
    }
    // Only loci inside the shard count.
    callable = uncovered = 0;
    ev.countCallable(kStart, kEnd, 990, 1010, p.data(), depth.data(), c.depth, callable, uncovered);
    EXPECT_EQ(uncovered, c.withNormal ? 10u : 0u);
  }
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  TumorNormalEvidence::warnNormalUncovered(out, "Tolvane2", 0);
  TumorNormalEvidence::warnNormalUncovered(out, "Tolvane2", 29807);
  fclose(out);
  const std::string got(text, size);
  free(text);
  EXPECT_EQ(got, "Warning: Tolvane2: the normal has no reads over 29807 bases covered by the tumor; they are not "
                 "counted as callable\n");
}

// The diagnostic pileup of one locus: the tumor reads, then the others.
TEST(Tolvane2Detection, PileupDump) {
  Fixture f;
  const char alt = f.ref[kSite] == 'G' ? 'T' : 'G';
  f.add(950, "100M").read.name = "ref";
  testutil::TestRead& m = f.add(950, "100M");
  m.read.name = "mismatch";
  Fixture::setBase(m, 950, kSite, alt, 35);
  f.add(950, "40M20D60M").read.name = "deletion";  // deletes 990..1009
  f.add(951, "50M2I50M").read.name = "anchor";     // inserts after 1000
  f.add(950, "100M", false).read.name = "normal";
  TumorNormalEvidence ev = f.run(tolvane2Settings(true));
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ev.dumpPileup(out, f.ref.data() + kStart, kStart, kEnd, f.reads, kSite);
  fclose(out);
  const std::string got(text, size);
  free(text);
  EXPECT_EQ(got, std::string("S Tumor pileup :\nref 60 ") + f.ref[kSite] + " 30 R\nmismatch 60 " + alt +
                     " 35 N\ndeletion 60 D 16 N\nanchor 60 " + f.ref[kSite] + " 30 N\nS Normal pileup :\nnormal 60 " +
                     f.ref[kSite] + " 30 R\n");
}

// Depths and quality sums on seeded reads (mismatches of every quality,
// indels, clips at both ends, both samples) over a window whose borders cut
// reads and indels: against a plain count of the aligned and deleted loci
// of each read, and the same evidence with the quality sums switched off
// (those then stay 0).
TEST(Tolvane2Detection, DepthsAndQualitySumsOfSeededReads) {
  constexpr Locus kFrom = 100, kTo = 1300;
  const std::string ref = testutil::repeatFreeBases(1600, 5);
  ReadGroup tg, ng;
  tg.sampleIndex = 0;
  ng.sampleIndex = 1;
  std::mt19937 rng(17);
  const char* cigars[] = {"150M", "60M5I85M", "70M12D80M", "20S130M", "130M20S", "75M1D75M", "3S140M2I5M", "100M"};
  struct Made {
    Locus pos;
    std::string cigar;
    std::unique_ptr<testutil::TestRead> read;
  };
  std::vector<Made> made;
  for (int k = 0; k < 400; ++k) {
    const std::string cig = cigars[rng() % 8];
    const Locus pos = Locus(rng() % 1400);
    std::string bases;
    Locus l = pos;
    for (size_t i = 0; i < cig.size();) {
      size_t j = i;
      while (isdigit(static_cast<unsigned char>(cig[j]))) ++j;
      const int n = std::stoi(cig.substr(i, j - i));
      if (cig[j] == 'M') {
        bases += ref.substr(l, size_t(n));
        l += Locus(n);
      } else if (cig[j] == 'D') {
        l += Locus(n);
      } else {
        for (int m = 0; m < n; ++m) bases += "ACGTN"[rng() % 5];
      }
      i = j + 1;
    }
    auto r = std::make_unique<testutil::TestRead>(pos, cig, bases, uint8_t(30), rng() % 3 ? &tg : &ng);
    for (size_t i = 0; i < r->bases.size(); ++i) {
      if (rng() % 40 == 0) r->bases[i] = "ACGTNa"[rng() % 6];
      r->quals[i] = uint8_t(rng() % 42);
    }
    made.push_back({pos, cig, std::move(r)});
  }
  std::stable_sort(made.begin(), made.end(), [](const Made& a, const Made& b) { return a.pos < b.pos; });
  std::vector<Read*> reads;
  for (auto& m : made) reads.push_back(&m.read->read);

  // The plain count: every aligned base adds 1 and its quality, every
  // deleted locus 1 and min(10 x length + 20, 127).
  const size_t n = kTo - kFrom;
  std::vector<int> depth[2], quals[2];
  for (int k = 0; k < 2; ++k) depth[k].assign(n, 0), quals[k].assign(n, 0);
  for (const Made& m : made) {
    const int k = m.read->read.rg == &tg ? 0 : 1;
    Locus l = m.pos;
    size_t p = 0;
    for (size_t i = 0; i < m.cigar.size();) {
      size_t j = i;
      while (isdigit(static_cast<unsigned char>(m.cigar[j]))) ++j;
      const int len = std::stoi(m.cigar.substr(i, j - i));
      for (int e = 0; e < len; ++e) {
        const bool inside = l >= kFrom && l < kTo;
        if (m.cigar[j] == 'M') {
          if (inside) depth[k][l - kFrom] += 1, quals[k][l - kFrom] += m.read->quals[p];
          ++l, ++p;
        } else if (m.cigar[j] == 'D') {
          if (inside) depth[k][l - kFrom] += 1, quals[k][l - kFrom] += std::min(10 * len + 20, 127);
          ++l;
        } else {
          ++p;
        }
      }
      i = j + 1;
    }
  }

  auto run = [&](bool qualitySums) {
    TumorNormalEvidence ev;
    ev.settings = tolvane2Settings(true);
    ev.settings.qualitySums = qualitySums;
    ev.reset(n);
    ev.collect(kFrom, kTo, ref.data() + kFrom, reads);
    return ev;
  };
  const TumorNormalEvidence on = run(true), off = run(false);
  int observations = 0, wrong = 0;
  for (size_t i = 0; i < n; ++i) {
    observations += int(on.items[i].size());
    if (on.tumor[i].depth != depth[0][i] || on.normal[i].depth != depth[1][i] ||
        on.tumor[i].qualSum != quals[0][i] || on.normal[i].qualSum != quals[1][i])
      ++wrong;
  }
  EXPECT_GT(observations, 500);
  EXPECT_GT(depth[1][n / 2], 5);
  EXPECT_EQ(wrong, 0);
  auto same = [](const onco::LocusEvidence& a, const onco::LocusEvidence& b) {
    return a.depth == b.depth && a.altCount == b.altCount && a.altQualSum == b.altQualSum && b.qualSum == 0 &&
           a.altClass == b.altClass && !std::memcmp(&a.entropySum, &b.entropySum, sizeof(double)) &&
           !std::memcmp(&a.betaEntropy, &b.betaEntropy, sizeof(double)) &&
           !std::memcmp(&a.readSum, &b.readSum, sizeof(double));
  };
  int differing = 0;
  for (size_t i = 0; i < n; ++i)
    if (!same(on.tumor[i], off.tumor[i]) || !same(on.normal[i], off.normal[i]) || on.items[i] != off.items[i])
      ++differing;
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(on.normalCount, off.normalCount);
  EXPECT_EQ(on.normalQual, off.normalQual);
}

// Every back end of the equal-prefix count against a byte-by-byte count:
// every length up to past three 32-byte blocks, the first difference at
// every offset (or none), high and low bytes, unaligned starts, buffers
// that end exactly at n (a read past them is a sanitizer fault).
TEST(Tolvane2Detection, EqualPrefixBackEnds) {
  std::mt19937 rng(3);
  for (simd::Isa isa : simd::supported_isas()) {
    const onco::EqualPrefixFn f = onco::equalPrefixKernels().get(isa);
    if (!f) continue;
    int wrong = 0, cases = 0;
    for (int from : {0, 1, 7}) {
      for (int n = 0; n <= 100; ++n) {
        for (int d = 0; d <= n; ++d) {
          std::vector<uint8_t> a(size_t(from + n)), b(size_t(from + n));
          for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = uint8_t(rng());
          if (d < n) b[size_t(from + d)] ^= uint8_t(1u << (rng() % 8));
          // Later differences must not matter.
          if (d + 1 < n) b[size_t(from + n - 1)] ^= 0x80;
          ++cases;
          if (f(a.data() + from, b.data() + from, n) != d) ++wrong;
        }
      }
    }
    EXPECT_EQ(wrong, 0) << simd::isa_name(isa);
    EXPECT_GT(cases, 15000);
  }
}

}  // namespace
