// The breakend partner search on planted junctions, and the settling of
// breakend pairs and insertion candidates (lines, scores, ranges).
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/ConnectedBnds.h"
#include "algo/TNsv/TNsv/SvSettings.h"
#include "support/test_util.h"

namespace {

using namespace tnsv;

struct Pool {
  PackingStore store;
  std::vector<std::unique_ptr<PointMtStruct>> owned;
  std::mt19937 rng{99};
  std::string text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
  }
  PointMtStruct* bp(char side, const std::string& clipped, const std::string& anchored, uint32_t pos,
                    uint32_t support = 20) {
    owned.push_back(std::make_unique<PointMtStruct>());
    PointMtStruct* p = owned.back().get();
    p->side = side;
    packBreakpoint(*p, clipped, anchored, store);
    p->pos = pos;
    p->endPos = pos + 1;
    p->support = support;
    p->mapqSum = 60 * support;
    p->depth = 2 * support;
    seedBreakpoint(*p, 20, 40, 3);
    return p;
  }
};

struct Search {
  CandidateMap cands;
  GroupList groups;
  std::map<std::string, int> ids{{"chr1", 0}, {"chr2", 1}, {"chr3", 2}};
  PartnerMap partners;
  std::unique_ptr<PartnerSearch> s;
  Search() { reset(); }
  ~Search() { freePartners(partners); }
  void reset() {
    freePartners(partners);
    s = std::make_unique<PartnerSearch>(cands, groups, ids, partners);
    s->minDistance = 150;
    s->bufWords = 8;
  }
  void run(const std::string& c, size_t i) {
    testing::internal::CaptureStderr();
    FindBNDPartner(*s, c, i);
    testing::internal::GetCapturedStderr();
  }
  const BNDIndex* found(const std::string& c, uint32_t i) {
    auto a = partners.find(c);
    if (a == partners.end()) return nullptr;
    auto b = a->second.find(i);
    return b == a->second.end() || b->second.empty() ? nullptr : b->second[0];
  }
};

// A junction X | G | Y: the 'R' breakpoint anchored on X, the 'L' one on Y.
TEST(PartnerSearch, PlantedPartnerWithGap) {
  Pool pool;
  const std::string X = pool.text(60), G = "GATTC", Y = pool.text(60);
  Search t;
  PointMtStruct* q = pool.bp('R', G + Y.substr(0, 35), X, 5001);
  PointMtStruct* c = pool.bp('L', X.substr(25) + G, Y, 9001);
  ASSERT_EQ(c->seedOffset, 30);
  t.cands["chr1"] = {q};
  t.cands["chr2"] = {c};
  t.s->totalPairs = 1;
  t.run("chr1", 0);
  const BNDIndex* b = t.found("chr1", 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bpA, q);
  EXPECT_EQ(b->bpB, c);
  EXPECT_EQ(b->shift, 5);
  EXPECT_EQ(b->gapSeqA, G);
  EXPECT_EQ(b->gapSeqB, G);
  EXPECT_EQ(b->flankA, 10u + 30u);        // seed half and the 30 bases before it
  EXPECT_EQ(b->flankB, 35u);              // from the seed's middle to the copy's end
  EXPECT_EQ(b->posA, 5000u);              // side 'R': pos - 1
  EXPECT_EQ(b->posB, 9001);
  EXPECT_EQ(b->contigA, 0u);
  EXPECT_EQ(b->contigB, 1u);
  EXPECT_EQ(t.s->processed, 1u);
  // without the gap: shift 0, no gap texts
  Search u;
  PointMtStruct* q0 = pool.bp('R', Y.substr(0, 40), X, 5001);
  PointMtStruct* c0 = pool.bp('L', X.substr(20), Y, 9001);
  u.cands["chr1"] = {q0};
  u.cands["chr2"] = {c0};
  u.run("chr1", 0);
  ASSERT_NE(u.found("chr1", 0), nullptr);
  EXPECT_EQ(u.found("chr1", 0)->shift, 0);
  EXPECT_EQ(u.found("chr1", 0)->gapSeqA, "");
  // the partner's own search never finds the earlier query
  u.run("chr2", 0);
  EXPECT_EQ(u.found("chr2", 0), nullptr);
}

TEST(PartnerSearch, OrderDistanceAndShortQueries) {
  Pool pool;
  const std::string X = pool.text(60), Y = pool.text(60);
  // several acceptable partners: only the first in map order
  {
    Search t;
    PointMtStruct* q = pool.bp('R', Y.substr(0, 40), X, 1000);
    PointMtStruct* c1 = pool.bp('L', X.substr(20), Y, 500);
    PointMtStruct* c2 = pool.bp('L', X.substr(20), Y, 700);
    PointMtStruct* c3 = pool.bp('L', X.substr(20), Y, 800);
    t.cands["chr1"] = {q};
    t.cands["chr2"] = {pool.bp('L', pool.text(40), pool.text(60), 100), c1};
    t.cands["chr3"] = {c2, c3};
    t.s->totalPairs = 10;
    t.run("chr1", 0);
    ASSERT_NE(t.found("chr1", 0), nullptr);
    EXPECT_EQ(t.found("chr1", 0)->bpB, c1);
    EXPECT_EQ(t.s->processed, 4u);  // every candidate after the query
  }
  // same contig: distance minDistance is not compared, minDistance + 1 is
  for (uint32_t d : {150u, 151u}) {
    Search t;
    PointMtStruct* q = pool.bp('R', Y.substr(0, 40), X, 1000);
    PointMtStruct* c = pool.bp('L', X.substr(20), Y, 1000 + d);
    t.cands["chr1"] = {q, c};
    t.run("chr1", 0);
    EXPECT_EQ(t.found("chr1", 0) != nullptr, d == 151u) << d;
    EXPECT_EQ(t.s->processed, 1u);
  }
  // a contig without an id is counted, not compared
  {
    Search t;
    t.ids.erase("chr2");
    PointMtStruct* q = pool.bp('R', Y.substr(0, 40), X, 1000);
    t.cands["chr1"] = {q};
    t.cands["chr2"] = {pool.bp('L', X.substr(20), Y, 500), pool.bp('L', X.substr(20), Y, 600)};
    t.run("chr1", 0);
    EXPECT_EQ(t.found("chr1", 0), nullptr);
    EXPECT_EQ(t.s->processed, 2u);
  }
  // a query shorter than minLength counts nothing; so does a weak one
  {
    Search t;
    PointMtStruct* q = pool.bp('R', Y.substr(0, 15), X.substr(40), 1000);  // 35 bases
    t.cands["chr1"] = {q};
    t.cands["chr2"] = {pool.bp('L', X.substr(20), Y, 500)};
    t.run("chr1", 0);
    EXPECT_EQ(t.s->processed, 0u);
    EXPECT_TRUE(t.partners.empty());
    PointMtStruct* weak = pool.bp('R', Y.substr(0, 40), X, 1000, 3);
    t.cands["chr1"] = {weak};
    t.run("chr1", 0);
    EXPECT_EQ(t.s->processed, 0u);
  }
}

// The k-mer index lists positions of the reverse-complemented copy in
// decreasing order; every k-mer of the copy is found where it lies.
TEST(PartnerSearch, KmerIndexOfTheCopy) {
  Pool pool;
  for (char side : {'L', 'R'}) {
    PointMtStruct* p = pool.bp(side, pool.text(37), std::string("ACGTACGTACGTACGTACGTACGT") + pool.text(20), 10);
    std::vector<BASE_BIN_TYPE> buf(8);
    uint32_t L = 0;
    KmerIndex idx;
    buildKmerIndex(*p, 20, buf.data(), L, idx);
    ASSERT_EQ(L, 81u);
    int dummy;
    const std::string full = breakpointText(*p, &dummy);
    const std::string copy = side == 'L' ? revCompBases(full) : full;  // the bases, reverse-complemented
    size_t entries = 0;
    idx.forEach([&](uint64_t v, const uint32_t* list, uint32_t count) {
      entries += count;
      EXPECT_TRUE(std::is_sorted(list, list + count, std::greater<uint32_t>()));
      for (uint32_t k = 0; k < count; ++k) {
        uint64_t w = 0;
        for (int i = 0; i < 20; ++i) w |= uint64_t(std::string("ACGT").find(copy[list[k] + i])) << (2 * i);
        EXPECT_EQ(w, v);
        EXPECT_TRUE(idx.mayContain(v));
        uint32_t n = 0;
        EXPECT_EQ(idx.find(v, n), list);
        EXPECT_EQ(n, count);
      }
    });
    EXPECT_EQ(entries, 81u - 20 + 1);
    uint32_t none = 7;
    EXPECT_EQ(idx.find(~uint64_t(0), none), nullptr);  // no 20-mer has all 64 bits set
    EXPECT_EQ(none, 0u);
    // the filter rejects most absent keys (none of the copy's keys above)
    std::mt19937_64 r(5);
    int passed = 0;
    for (int i = 0; i < 1000; ++i) passed += idx.mayContain(r() & ((uint64_t(1) << 40) - 1));
    EXPECT_LT(passed, 50);
  }
}

struct Settle {
  Pool pool;
  GroupList groups;
  CalledPositions called;
  QualScore score = QualScore::core();
  testutil::TempDir dir;
  std::string path = dir.file("o.vcf");
  SvOutput out;
  std::vector<Contig> contigs{{"chr1", 0, 100000}, {"chr2", 0, 100000}};
  std::vector<const Contig*> cp{&contigs[0], &contigs[1]};
  Settle() { out.file = fopen(path.c_str(), "w"); }
  ~Settle() { fclose(out.file); }
  std::string text() {
    fflush(out.file);
    return testutil::read_file(path);
  }
};

TEST(ConnectedBnds, BreakendPairsWithoutReadPairs) {
  for (int cross = 0; cross < 2; ++cross) {
    Settle s;
    PointMtStruct* A = s.pool.bp('R', s.pool.text(40), s.pool.text(50), 1001);
    PointMtStruct* B = s.pool.bp('L', s.pool.text(40), s.pool.text(50), 1400);
    PartnerMap pm;
    BNDIndex* f = new BNDIndex;
    f->bpA = A, f->bpB = B, f->contigA = 0, f->contigB = cross ? 1 : 0, f->posA = 1000, f->posB = 1400;
    f->flankA = f->flankB = 30;
    pm["chr1"][0].push_back(f);
    // a second candidate on the same first breakpoint is skipped
    BNDIndex* g = new BNDIndex(*f);
    pm["chr1"][1].push_back(g);
    uint32_t widest = 7, bnd = 0;
    Ranges r = settleBreakendPairs(pm, s.groups, 0, s.score, s.called, s.out, nullptr, widest, s.cp, bnd);
    EXPECT_EQ(widest, 0u);
    EXPECT_EQ(bnd, 2u);
    EXPECT_FALSE(available(*A, s.groups));
    const std::string vcf = s.text();
    const std::string q = cross ? "\t60\tPASS\t" : "\t70\tPASS\t";
    EXPECT_NE(vcf.find(q), std::string::npos) << vcf;
    EXPECT_EQ(std::count(vcf.begin(), vcf.end(), '\n'), 2) << vcf;
    // no reference: REF columns are the breakpoints' own bases
    EXPECT_EQ(ownBase(*A), anchoredText(*A).back());
    EXPECT_EQ(ownBase(*B), anchoredText(*B).front());
    EXPECT_EQ(vcf.substr(0, vcf.find('\n')).find(std::string("\tbnd_0\t") + ownBase(*A) + "\t"), 9u) << vcf;
    EXPECT_EQ(s.called.side[1]["chr1"][1000], 1u);
    EXPECT_EQ(s.called.side[0][cross ? "chr2" : "chr1"][1400], 1u);
    freePartners(pm);
  }
}

TEST(ConnectedBnds, ReadPairRangesAndInsertionWindows) {
  Settle s;
  PartnerMap pm;
  BNDIndex* f = new BNDIndex;
  f->bpA = s.pool.bp('L', s.pool.text(40), s.pool.text(50), 15);
  f->bpB = s.pool.bp('R', s.pool.text(40), s.pool.text(50), 5000);
  pm["chr1"][0].push_back(f);
  BNDIndex* g = new BNDIndex;
  g->bpA = s.pool.bp('R', s.pool.text(40), s.pool.text(50), 1000);
  g->bpB = s.pool.bp('R', s.pool.text(40), s.pool.text(50), 3000);
  g->contigA = 1;
  pm["chr2"][0].push_back(g);
  uint32_t widest = 0, bnd = 0;
  Ranges r = settleBreakendPairs(pm, s.groups, 1, s.score, s.called, s.out, nullptr, widest, s.cp, bnd);
  ASSERT_EQ(r.rows[0][0][0][0].size(), 1u);
  const RPRangeStruct& x = r.rows[0][0][0][0][0];
  EXPECT_EQ(x.upper, 514u);
  EXPECT_EQ(x.otherLower, 4399u);
  EXPECT_EQ(x.otherUpper, 5019u);
  ASSERT_EQ(r.rows[1][1][1][399].size(), 1u);
  EXPECT_EQ(r.rows[1][1][1][399][0].upper, 1019u);
  EXPECT_EQ(widest, 620u);
  EXPECT_EQ(bnd, 0u);
  EXPECT_EQ(s.text(), "");
  EXPECT_TRUE(available(*f->bpA, s.groups));
  freePartners(pm);

  struct W {
    char side;
    uint32_t p, lo, hi;
  } wins[] = {{'L', 20, 0, 519}, {'R', 599, 0, 619}, {'L', 1000, 979, 1499}, {'R', 1000, 400, 1020}, {'R', 600, 0, 620}};
  for (const W& w : wins) {
    const Window got = insertionWindow(w.side, w.p);
    EXPECT_EQ(got.lower, w.lo) << w.side << w.p;
    EXPECT_EQ(got.upper, w.hi) << w.side << w.p;
  }
  // insertion candidates in read-pair mode: one range per side in row 2
  InsertionMap im;
  BNDIndex c;
  c.bpA = s.pool.bp('L', s.pool.text(30), s.pool.text(50), 1000);
  c.bpB = s.pool.bp('R', s.pool.text(30), s.pool.text(50), 995);
  c.posA = 1000;
  im["chr1"][0].push_back(c);
  int ins = 0;
  settleInsertions(im, 1, s.out, s.groups, s.called, r, s.score, ins, nullptr, widest, s.cp);
  ASSERT_EQ(r.rows[2][0][0][979].size(), 1u);
  EXPECT_EQ(r.rows[2][0][0][979][0].otherLower, 400u);
  ASSERT_EQ(r.rows[2][1][0][400].size(), 1u);
  EXPECT_EQ(r.rows[2][1][0][400][0].upper, 1020u);
  EXPECT_EQ(ins, 0);
}

TEST(ConnectedBnds, InsertionLinesWithoutReadPairs) {
  Settle s;
  InsertionMap im;
  struct C {
    uint32_t depthA, depthB, supA, supB;
    const char* ad;
  } cases[] = {{30, 25, 12, 8, "./.:35,20"}, {5, 5, 12, 8, "./.:0,20"}};
  uint32_t pos = 1000;
  for (const C& k : cases) {
    BNDIndex c;
    c.bpA = s.pool.bp('L', s.pool.text(30), s.pool.text(50), pos + 10, k.supA);
    c.bpB = s.pool.bp('R', s.pool.text(30), s.pool.text(50), pos, k.supB);
    c.bpA->depth = k.depthA, c.bpB->depth = k.depthB;
    c.posA = pos;
    im["chr1"][pos].push_back(c);
    pos += 1000;
  }
  Ranges r;
  uint32_t widest = 0;
  int ins = 0;
  settleInsertions(im, 0, s.out, s.groups, s.called, r, s.score, ins, nullptr, widest, s.cp);
  EXPECT_EQ(ins, 2);
  const std::string vcf = s.text();
  std::istringstream is(vcf);
  std::string line;
  int n = 0;
  while (std::getline(is, line)) {
    ASSERT_LT(n, 2);
    EXPECT_NE(line.find(cases[n].ad), std::string::npos) << line;
    EXPECT_NE(line.find("\tPASS\t"), std::string::npos) << line;  // at least 31 points
    EXPECT_NE(line.find("\tins_" + std::to_string(n) + "\t"), std::string::npos) << line;
    ++n;
  }
  EXPECT_EQ(n, 2);
  EXPECT_EQ(s.called.side[0]["chr1"][1000], 1u);
  EXPECT_EQ(s.called.side[1]["chr1"][1000], 1u);
  // all consumed: a second pass writes nothing
  settleInsertions(im, 0, s.out, s.groups, s.called, r, s.score, ins, nullptr, widest, s.cp);
  EXPECT_EQ(ins, 2);
}

}  // namespace

namespace {

// Junction matching by shift on A's reverse-complemented copy.
struct Match {
  std::vector<BASE_BIN_TYPE> buf = std::vector<BASE_BIN_TYPE>(16);
  uint32_t len = 0, off = 0;
  BNDIndex out;
  bool run(const PointMtStruct& A, const PointMtStruct& B, int maxShift, int minLen = 40) {
    len = static_cast<uint32_t>(A.clipLen) + A.anchorLen;
    off = static_cast<uint32_t>(revCompCopy(A.bases, len, buf.data()));
    out = BNDIndex();
    return matchJunction(A, B, buf.data(), len, off, 7, 9, out, minLen, 10, maxShift);
  }
};

}  // namespace

TEST(PartnerSearch, MatchJunctionPlacements) {
  Pool pool;
  const std::string X = pool.text(60), Y = pool.text(60), G = "GATTC";
  Match m;
  // exact placement: shift 0, no gap texts, positions and values
  PointMtStruct* A = pool.bp('R', Y.substr(0, 40), X, 5001);
  PointMtStruct* B = pool.bp('L', X.substr(20), Y, 9001);
  ASSERT_TRUE(m.run(*A, *B, 0));
  EXPECT_EQ(m.out.shift, 0);
  EXPECT_EQ(m.out.gapSeqA, "");
  EXPECT_EQ(m.out.posA, 5000u);
  EXPECT_EQ(m.out.posB, 9001);
  EXPECT_EQ(m.out.contigA, 7u);
  EXPECT_EQ(m.out.contigB, 9u);
  EXPECT_EQ(m.out.bpA, A);
  EXPECT_EQ(m.out.bpB, B);
  // an overlap shorter than the minimum length rejects
  EXPECT_FALSE(m.run(*A, *B, 3, 101));
  EXPECT_FALSE(m.run(*A, *B, -1));

  // five bases between the junctions: not at maxShift 0 or 4, found at 5 with
  // the gap texts in reference orientation, for both side orders
  PointMtStruct* gA = pool.bp('R', G + Y.substr(0, 35), X, 5001);
  PointMtStruct* gB = pool.bp('L', X.substr(25) + G, Y, 9001);
  EXPECT_FALSE(m.run(*gA, *gB, 0));
  EXPECT_FALSE(m.run(*gA, *gB, 4));
  ASSERT_TRUE(m.run(*gA, *gB, 5));
  EXPECT_EQ(m.out.shift, 5);
  EXPECT_EQ(m.out.gapSeqA, G);
  EXPECT_EQ(m.out.gapSeqB, G);
  EXPECT_EQ(m.out.posA, 5000u);
  ASSERT_TRUE(m.run(*gB, *gA, 5));
  EXPECT_EQ(m.out.shift, 5);
  EXPECT_EQ(m.out.gapSeqA, G);  // reverse-complemented back from the 'L' copy
  EXPECT_EQ(m.out.gapSeqB, G);
  EXPECT_EQ(m.out.posA, 9001u);
  EXPECT_EQ(m.out.posB, 5000);

  // one shared base at the junction (the aligners put it on either side): shift -1
  std::string Xc = X, Yc = Y;
  Xc.back() = 'C';
  Yc[0] = 'C';
  PointMtStruct* hA = pool.bp('R', Yc.substr(1, 40), Xc, 5001);
  PointMtStruct* hB = pool.bp('L', Xc.substr(20, 39), Yc, 9001);
  ASSERT_TRUE(m.run(*hA, *hB, 2));
  EXPECT_EQ(m.out.shift, -1);
  EXPECT_EQ(m.out.posA, 4999u);  // side 'R': pos - 1 + shift
  EXPECT_EQ(m.out.gapSeqA, "");
  // the same at position 1 would give posA <= 0: skipped, nothing else agrees
  hA->pos = 1;
  EXPECT_FALSE(m.run(*hA, *hB, 2));
}

namespace {

// The resolution passes of the read-pair clustering on hand-made candidates.
struct Passes : Settle {
  uint32_t bnd = 0;
  int ins = 0;
  ResolveContext c{groups, score, called, out, nullptr, cp, bnd, ins};
  PartnerMap pm;
  Passes() {
    c.minGap = 100, c.maxGap = 1000, c.isizeMargin = 500, c.minPairSupport = 10;  // reaches 1500 and 400
  }
  ~Passes() { freePartners(pm); }
  BNDIndex* pair(char sa, uint32_t pa, char sb, uint32_t pb, uint32_t tumor, uint32_t cb = 0) {
    BNDIndex* f = new BNDIndex;
    f->bpA = pool.bp(sa, pool.text(40), pool.text(50), pa);
    f->bpB = pool.bp(sb, pool.text(40), pool.text(50), pb);
    f->contigA = 0, f->contigB = cb;
    f->posA = sa == 'R' ? pa - 1 : pa, f->posB = static_cast<int32_t>(sb == 'R' ? pb - 1 : pb);
    f->flankA = f->flankB = 30;
    f->readCounts[0] = tumor;
    pm["chr1"][static_cast<uint32_t>(pm["chr1"].size())].push_back(f);
    return f;
  }
  int lines() {
    const std::string t = text();
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
};

TEST(ResolvePasses, BreakendPasses) {
  Passes p;
  BNDIndex* shortDel = p.pair('L', 10000, 'R', 9000, 0);   // 1000 <= 500 + 1000
  BNDIndex* shortDup = p.pair('R', 20800, 'L', 20000, 0);  // 800 > 500 - 100: not short
  BNDIndex* strong = p.pair('R', 30000, 'L', 40000, 5);    // read pairs: recorded
  BNDIndex* weak = p.pair('R', 50000, 'L', 60000, 2);      // read pairs, low score: written, not recorded
  weak->bpA->mapqSum = weak->bpB->mapqSum = 0;
  weak->bpA->support = weak->bpB->support = 1;
  weak->flankA = 0;
  BNDIndex* tra = p.pair('L', 30250, 'R', 7000, 0, 1);     // no read pairs: left for pass 3
  BNDIndex* far = p.pair('L', 45000, 'R', 8000, 0, 1);     // no read pairs, no call near
  resolveBreakends(p.c, p.pm);
  EXPECT_FALSE(available(*shortDel->bpA, p.groups));
  EXPECT_TRUE(available(*shortDup->bpA, p.groups));
  EXPECT_FALSE(available(*strong->bpA, p.groups));
  EXPECT_FALSE(available(*weak->bpA, p.groups));
  EXPECT_TRUE(available(*tra->bpA, p.groups));
  EXPECT_EQ(p.bnd, 6u);  // three pairs of lines
  EXPECT_EQ(p.lines(), 6);
  EXPECT_EQ(p.called.side[0]["chr1"].size(), 1u);  // only the strong pair's 'L' end
  EXPECT_EQ(p.called.side[0]["chr1"][40000], 1u);
  EXPECT_EQ(p.called.side[1]["chr1"].size(), 1u);
  EXPECT_EQ(p.called.side[1]["chr1"][29999], 1u);
  // pass 3: forward from the 'L' end at 30250 finds nothing ('R' called at 29999 lies before);
  // backward from its mate 'R' end on chr2 neither; a called 'L' at 7100 on chr2 is not behind 6999
  EXPECT_EQ(calledDistance(p.called, 'L', "chr1", 30250), 2147483647);
  EXPECT_EQ(calledDistance(p.called, 'R', "chr1", 40100), 100);
  EXPECT_EQ(calledDistance(p.called, 'L', "chr1", 29000), 999);
  p.called.side[1]["chr1"][30400] = 1;  // an 'R' call 150 bases after the 'L' end
  recheckBreakends(p.c, p.pm);
  EXPECT_FALSE(available(*tra->bpA, p.groups));
  EXPECT_TRUE(available(*far->bpA, p.groups));
  EXPECT_TRUE(available(*shortDup->bpA, p.groups));  // 800 bases: no call near either end
  EXPECT_EQ(p.lines(), 8);
  EXPECT_EQ(p.called.side[1]["chr1"].size(), 2u);  // pass 3 records nothing
  // pass 5: everything still free, nothing recorded; a breakpoint grouped with a taken one is skipped
  PartnerMap pairBnd;
  BNDIndex* x = new BNDIndex(*far);
  BNDIndex* y = new BNDIndex(*shortDup);
  pairBnd["chr1"][1].push_back(x);
  pairBnd["chr1"][2].push_back(y);
  p.groups.emplace_back();
  p.groups.back().active = 1;
  y->bpB->group = 0;
  strong->bpB->group = 0;  // the group's other member was taken in pass 1 ...
  consume(*strong->bpB, p.groups);  // ... which clears the group's byte
  resolveBreakendsPass2(p.c, pairBnd);
  freePartners(pairBnd);
  EXPECT_FALSE(available(*far->bpA, p.groups));
  EXPECT_TRUE(available(*shortDup->bpA, p.groups));
  EXPECT_EQ(p.lines(), 10);
  EXPECT_EQ(p.bnd, 10u);
}

TEST(ResolvePasses, InsertionPasses) {
  Passes p;
  InsertionMap im;
  auto cand = [&](uint32_t pos, uint32_t left, uint32_t right, uint32_t n1, uint32_t n2) {
    BNDIndex b;
    b.bpA = p.pool.bp('L', p.pool.text(30), p.pool.text(50), pos + 1);
    b.bpB = p.pool.bp('R', p.pool.text(30), p.pool.text(50), pos);
    b.posA = pos;
    b.flankA = left, b.flankB = right;
    b.readCounts[0] = n1, b.readCounts[1] = n2;
    im["chr1"][pos].push_back(b);
    return im["chr1"][pos].back();
  };
  const BNDIndex a = cand(1000, 20, 20, 0, 1);   // taken in pass 2
  const BNDIndex n = cand(5000, 20, 20, 1, 1);   // two normal reads: not in pass 2
  const BNDIndex w = cand(9000, 12, 3, 0, 0);    // right side weak
  const BNDIndex v = cand(20000, 12, 3, 0, 0);   // right side weak, no call near
  (void)n;
  resolveInsertions(p.c, im);
  EXPECT_EQ(p.ins, 1);
  EXPECT_FALSE(available(*a.bpA, p.groups));
  EXPECT_TRUE(available(*w.bpA, p.groups));
  // pass 4: a called 'R' 250 bases after 9000; nothing near 20000; 5000 has 20/20 and is written
  p.called.side[1]["chr1"][9250] = 1;
  recheckInsertions(p.c, im);
  EXPECT_FALSE(available(*w.bpA, p.groups));
  EXPECT_TRUE(available(*v.bpA, p.groups));
  EXPECT_EQ(p.ins, 3);
  const std::string t = p.text();
  EXPECT_NE(t.find("chr1\t5000\tins_1\t"), std::string::npos) << t;
  EXPECT_NE(t.find("chr1\t9000\tins_2\t"), std::string::npos) << t;
  // pass 6 takes what is free; the counts of the line
  InsertionMap pairIns;
  BNDIndex c6;
  // side 'R' stores the reverse complement: its last stored base is C, the complement of the anchored G
  c6.bpA = p.pool.bp('R', p.pool.text(30), "GACGT" + p.pool.text(45), 30000, 5);
  c6.bpB = p.pool.bp('L', p.pool.text(30), p.pool.text(50), 30001, 7);
  c6.bpA->depth = 20, c6.bpB->depth = 30;
  c6.posA = 30000;
  pairIns["chr1"][30000].push_back(c6);
  resolveInsertionsPass2(p.c, pairIns);
  EXPECT_EQ(p.ins, 4);
  const std::string t6 = p.text();
  const std::string last = t6.substr(t6.rfind("chr1\t30000"));
  EXPECT_NE(last.find("\tins_3\tG\t<INS>\t"), std::string::npos) << last;  // complement of the stored C
  EXPECT_NE(last.find("./.:38,12"), std::string::npos) << last;
}

}  // namespace
