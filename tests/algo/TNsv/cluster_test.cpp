// The read-pair clustering: seeds and seed index, genome chunks, candidates
// from read pairs within a chunk, and the classification of reads.
#include "algo/TNsv/TNsv/ClusterPairs.h"
#include "algo/TNsv/TNsv/ClusterSeeds.h"
#include "algo/TNsv/TNsv/PairCandidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

namespace {

using namespace tnsv;

// The generator starts from a fixed seed, so every run draws the same bases and a result does not
// hang on chance.
struct Points {
  PackingStore store;
  std::map<std::string, std::vector<PointMtStruct>> points;
  std::mt19937 rng{8};
  std::string text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
  }
  PointMtStruct& add(const std::string& contig, char side, uint32_t pos, int clip, int anchor, uint32_t support = 5) {
    return add(contig, side, pos, text(clip), text(anchor), support);
  }
  PointMtStruct& add(const std::string& contig, char side, uint32_t pos, const std::string& clipped,
                     const std::string& anchored, uint32_t support = 5) {
    std::vector<PointMtStruct>& v = points[contig];
    // Good for up to 16 records per contig: a 17th would move the vector and leave those
    // references, and the pointers in a seed index, dangling. Adding another contig does no harm,
    // since std::map does not move its values on insertion.
    v.reserve(16);  // the test keeps references to earlier records
    v.emplace_back();
    PointMtStruct& p = v.back();
    p.side = side;
    packBreakpoint(p, clipped, anchored, store);
    p.pos = pos;
    p.support = support;
    return p;
  }
};

TEST(ClusterSeeds, SeedsOfOneBreakpoint) {
  EXPECT_EQ(clusterKmerSize(40, 10), 20u);
  EXPECT_EQ(clusterKmerSize(23, 10), 20u);
  EXPECT_EQ(clusterKmerSize(18, 10), 16u);
  // 32 is the most a k-mer can have: at two bits per base, 32 bases fill the 64-bit code exactly.
  EXPECT_EQ(clusterKmerSize(100, 30), 32u);
  Points P;
  PointMtStruct& p = P.add("chr1", 'L', 100, 30, 50);
  setClusterSeeds(p, 20);
  int j = 0;
  const std::string t = breakpointText(p, &j);  // side 'L': packed in text order
  // Spells out the expected packing independently: the first base takes the lowest two bits, with
  // A=0, C=1, G=2, T=3. "CA" gives 1 and "AC" gives 1 << 2 = 4.
  auto code = [](const std::string& s) {
    uint64_t v = 0;
    for (size_t i = 0; i < s.size(); ++i) v |= uint64_t(std::string("ACGT").find(s[i])) << (2 * i);
    return v;
  };
  // The seed straddles the junction, starting half a k-mer before it: 30 clipped bases - 20 / 2 =
  // 20. The tail k-mer is the last 20 of the 80 bases, hence 60 below.
  EXPECT_EQ(p.seedOffset, 20);
  EXPECT_EQ(p.seedKmer, code(t.substr(20, 20)));
  EXPECT_EQ(p.headKmer, code(t.substr(0, 20)));
  EXPECT_EQ(p.tailKmer, code(t.substr(60, 20)));
}

TEST(ClusterSeeds, IndexRunsPerSide) {
  Points P;
  PointMtStruct& short19 = P.add("chr1", 'L', 900, 5, 14);
  PointMtStruct& short20 = P.add("chr1", 'L', 950, 5, 15);
  PointMtStruct& a = P.add("chr1", 'L', 1000, 30, 50);
  PointMtStruct& r = P.add("chr1", 'R', 1000, 30, 50);  // between two equal-bound 'L' ones
  PointMtStruct& b = P.add("chr1", 'L', 1000, 30, 50);
  P.add("chr1", 'L', 1200, 30, 50, 1);  // too weak
  P.add("chrX", 'L', 10, 30, 50);      // no contig index
  const std::map<std::string, int> ids{{"chr1", 0}};
  SeedIndex idx = buildSeedIndex(P.points, ids, 2, 20);
  // 19 bases: no seeds, not indexed; 20 bases: offset -5, the seed is the head k-mer
  EXPECT_EQ(short19.seedOffset, -1);
  EXPECT_EQ(short20.seedOffset, -5);
  EXPECT_EQ(short20.seedKmer, short20.headKmer);
  // The first subscript is the side (0 for 'L', 1 for 'R'), the second the contig index from ids.
  // The keys are bounds: position + 499 for 'L' (950 gives 1449, 1000 gives 1499) and position +
  // 19 for 'R' (1000 gives 1019).
  const auto& L = idx.runs[0][0];
  const auto& R = idx.runs[1][0];
  ASSERT_EQ(L.count(1499), 1u);
  EXPECT_EQ(L.at(1499).count, 2u);
  // both 'L' breakpoints of bound 1499 are in the run, the 'R' one is not
  const SeedRun run = L.at(1499);
  std::vector<PointMtStruct*> inRun;
  // A run is a stretch of members[side], not of list: a and b are entries 1 and 3 of list with r
  // between them, so a stretch of list could not hold just these two.
  idx.forRun(0, run, [&](uint32_t i) { inRun.push_back(idx.list[i]); });
  EXPECT_EQ(inRun, (std::vector<PointMtStruct*>{&a, &b}));
  ASSERT_EQ(R.count(1019), 1u);
  EXPECT_EQ(idx.list[idx.members[1][R.at(1019).first]], &r);
  EXPECT_EQ(L.size(), 2u);  // 1449 and 1499
  // the seed list keeps the insertion order of both sides
  EXPECT_EQ(idx.list, (std::vector<PointMtStruct*>{&short20, &a, &r, &b}));
  // out of order on one side: an internal error
  P.add("chr1", 'L', 500, 30, 50);
  // The new bound 500 + 499 = 999 comes after b's 1499 on the same side. Order counts per side
  // only: r's 1019 between the two 1499s was accepted above.
  EXPECT_THROW(buildSeedIndex(P.points, ids, 2, 20), RuntimeError);
}

TEST(ClusterSeeds, Chunks) {
  const auto c = contigChunks(0, 2500000, 1000000);
  ASSERT_EQ(c.size(), 3u);
  // The last chunk keeps its full width and runs past the range's end at 2500000. A range that
  // ends exactly on a chunk border gets no extra empty chunk.
  EXPECT_EQ(c[2], std::make_pair(int64_t(2000000), int64_t(3000000)));
  EXPECT_EQ(contigChunks(0, 1000000, 1000000).size(), 1u);
  EXPECT_TRUE(contigChunks(5, 5, 1000000).empty());
}

// A junction X | Y seen from both sides on one contig: A ('R', anchored on
// X) and B ('L', anchored on Y), plus an unrelated 'L' breakpoint.
struct Junction : Points {
  // Members are initialised in the order written, so the texts must precede the breakpoints cut
  // from them, and idx must follow ids and all the breakpoints. A, B and U refer into points and
  // idx holds pointers to the same records, so a copy of this object would still refer to its
  // source.
  std::string X = text(60), Y = text(60);
  // A covers X + Y[0, 40) and B covers X[20, 60) + Y, so the two share 80 bases, 40 on either side
  // of the junction.
  PointMtStruct& A = add("chr1", 'R', 5001, Y.substr(0, 40), X);
  PointMtStruct& B = add("chr1", 'L', 9001, X.substr(20), Y);
  PointMtStruct& U = add("chr1", 'L', 9101, text(40), text(60));
  std::map<std::string, int> ids{{"chr1", 0}};
  SeedIndex idx = buildSeedIndex(points, ids, 2, 20);
  GroupList groups;
  ChunkCandidates::Settings settings() const {
    ChunkCandidates::Settings s;
    s.check.minSize = 150, s.check.maxSize = 100000;
    s.chunkStart = 0, s.endBound = 1000000, s.flank = 490;
    return s;
  }
};

TEST(PairCandidates, SeedRangesAndProbes) {
  // The first members 0, 1 and 2 stand for the bounds 100, 200 and 300; keys() returns them to
  // show which entries were found.
  std::map<uint32_t, SeedRun> m{{100, {0, 1}}, {200, {1, 1}}, {300, {2, 1}}};
  auto keys = [&](const std::vector<const SeedRun*>& v) {
    std::vector<uint32_t> k;
    for (const SeedRun* r : v) k.push_back(r->first);
    return k;
  };
  // A read at position p searches the bounds [p + 1, p + 1 + width), cut to the two limits: 99
  // with width 520 gives [100, 620).
  EXPECT_EQ(keys(findSeedRange(m, 99, 0, 1000, 520)), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(keys(findSeedRange(m, 100, 0, 1000, 520)), (std::vector<uint32_t>{1, 2}));  // bound above the read
  EXPECT_EQ(keys(findSeedRange(m, 0, 0, 1000, 200)), (std::vector<uint32_t>{0, 1}));   // [1, 201)
  EXPECT_EQ(keys(findSeedRange(m, 0, 0, 1000, 199)), (std::vector<uint32_t>{0}));      // [1, 200)
  EXPECT_EQ(keys(findSeedRange(m, 0, 150, 250, 520)), (std::vector<uint32_t>{1}));     // limits
  // The window starts at 501, above the upper limit 400, so the cut range is reversed and has to
  // come back empty.
  EXPECT_TRUE(findSeedRange(m, 500, 0, 400, 520).empty());
  Junction j;
  ChunkCandidates::Settings st = j.settings();
  // B shares k-mers with A's copy, U does not
  std::vector<BASE_BIN_TYPE> buf(8);
  const uint32_t len = static_cast<uint32_t>(j.A.clipLen) + j.A.anchorLen;
  // The returned offset is where the copy starts within buf, so it has to be added to each
  // position read there and handed on together with buf.
  const uint32_t off = static_cast<uint32_t>(revCompCopy(j.A.bases, len, buf.data()));
  KmerSet set;
  // Adding on the left matters because len is unsigned: len - 20 would wrap for a text under 20
  // bases. Here len is 40 + 60 = 100, which gives 81 k-mers.
  for (uint32_t q = 0; q + 20 <= len; ++q) set.insert(packedKmer(buf.data(), off + q, 20));
  EXPECT_FALSE(lacksSharedSeed(set, j.A, j.B, 20));
  EXPECT_TRUE(lacksSharedSeed(set, j.A, j.U, 20));
  // the pair: found above the minimum size, not at it
  BNDIndex* c = checkBreakpointPair(st.check, j.groups, j.A, j.B, set, buf.data(), len, off, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->shift, 0);
  EXPECT_EQ(c->readCounts[0], 0u);
  delete c;
  st.check.minSize = 4000;
  EXPECT_EQ(checkBreakpointPair(st.check, j.groups, j.A, j.B, set, buf.data(), len, off, 0, 0), nullptr);
  st.check.minSize = 3999;
  st.check.maxSize = 3999;
  EXPECT_EQ(checkBreakpointPair(st.check, j.groups, j.A, j.B, set, buf.data(), len, off, 0, 0), nullptr);
  st.check.maxSize = 4000;
  c = checkBreakpointPair(st.check, j.groups, j.A, j.B, set, buf.data(), len, off, 0, 0);
  EXPECT_NE(c, nullptr);
  delete c;
  j.B.active = 0;  // taken
  // The limits 3999 and 4000 that just accepted this pair are still set, so active alone explains
  // the null.
  EXPECT_EQ(checkBreakpointPair(st.check, j.groups, j.A, j.B, set, buf.data(), len, off, 0, 0), nullptr);
}

TEST(PairCandidates, PairEvidenceOncePerChunk) {
  Junction j;
  ChunkCandidates chunk(j.idx, j.groups, j.settings());
  // forward read before A, mate before B (row 0: the mate's breakpoint is 'L'); twice tumor, once normal
  chunk.addPairEvidence(4900, false, 0, true, 0, 8990);
  chunk.addPairEvidence(4950, false, 0, true, 0, 8995);
  chunk.addPairEvidence(4950, false, 0, false, 0, 8995);
  // seen from B's side: the mate-side breakpoint comes earlier in the seed list, so nothing new
  chunk.addPairEvidence(8990, true, 0, true, 0, 4900);
  // the unrelated breakpoint near the mate is rejected
  chunk.addPairEvidence(4900, false, 0, true, 0, 9090);
  EXPECT_EQ(chunk.cachedCopies(), 2u);  // A's, and B's from its own read
  chunk.age(5019);
  EXPECT_EQ(chunk.cachedCopies(), 2u);
  chunk.age(5021);  // A's reach (5001 + 19) lies below the window end
  EXPECT_EQ(chunk.cachedCopies(), 1u);
  // The pair outlives A's cached copy, which was dropped just before: ageing does not touch
  // accepted candidates. They now belong to the test, which deletes them.
  std::vector<BNDIndex*> got = chunk.takeAccepted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->bpA, &j.A);
  EXPECT_EQ(got[0]->bpB, &j.B);
  EXPECT_EQ(got[0]->readCounts[0], 3u);  // the read past the unrelated one also reaches B
  EXPECT_EQ(got[0]->readCounts[1], 1u);
  for (BNDIndex* b : got) delete b;
}

TEST(PairCandidates, InsertionSides) {
  Points P;
  PointMtStruct& r1000 = P.add("chr1", 'R', 1000, 30, 50);
  PointMtStruct& l1005 = P.add("chr1", 'L', 1005, 30, 50);
  // These 'L' records are out of position order (1011, 1010, 1003), which buildSeedIndex would
  // refuse. Here they go straight to pairInsertionSides, so no index is built from P.
  PointMtStruct& l1011 = P.add("chr1", 'L', 1011, 30, 50);
  PointMtStruct& l1010 = P.add("chr1", 'L', 1010, 30, 50);
  PointMtStruct& shortClip = P.add("chr1", 'L', 1003, 19, 50);
  // Builds a one-sided candidate: its breakpoint sits in bpA, its tumor reads in flankA and its
  // normal reads in readCounts[0], whether it is then passed as X or as Y.
  auto rec = [](PointMtStruct& p, uint32_t tumor, uint32_t normal) {
    BNDIndex b;
    b.bpA = &p;
    b.flankA = tumor;
    b.readCounts[0] = normal;
    return b;
  };
  struct Case {
    const char* what;
    BNDIndex X, Y;
    // A result of 1 does not mean that a candidate was made: the sides 11 apart return 1 and leave
    // the map empty.
    int order, result;
    uint32_t posA;  // 0: no candidate
  } cases[] = {
      {"R 1000, L 1005", rec(r1000, 10, 0), rec(l1005, 10, 1), 0, 1, 999},
      {"10 apart", rec(r1000, 10, 0), rec(l1010, 10, 0), 0, 1, 999},
      {"11 apart: too far", rec(r1000, 10, 0), rec(l1011, 10, 0), 0, 1, 0},
      {"clip 19", rec(r1000, 10, 0), rec(shortClip, 10, 0), 0, 0, 0},
      {"two normal reads", rec(r1000, 10, 1), rec(l1005, 10, 1), 0, 0, 0},
      {"weak side", rec(r1000, 10, 0), rec(l1005, 9, 0), 0, 0, 0},
      {"Y before X", rec(l1005, 10, 0), rec(r1000, 10, 0), 0, 0, 0},
  };
  // The table brackets the limits: 10 apart pairs and 11 does not; 10 tumor reads on a side are
  // enough and 9 are not; one normal read over both sides is tolerated and two are not. Sides
  // given in descending position are refused even at 5 apart.
  for (Case& c : cases) {
    std::map<uint32_t, std::vector<BNDIndex>> out;
    EXPECT_EQ(pairInsertionSides(c.X, c.Y, 0, 10, 10, out, c.order), c.result) << c.what;
    EXPECT_EQ(out.size(), c.posA ? 1u : 0u) << c.what;
    // EXPECT_EQ lets the test go on after a failure, so an empty map must be caught before begin()
    // is dereferenced.
    if (c.posA && !out.empty()) {
      EXPECT_EQ(out.begin()->first, c.posA) << c.what;
      const BNDIndex& b = out.begin()->second[0];
      EXPECT_EQ(b.bpA->side, 'R') << c.what;
      EXPECT_EQ(b.flankA, 10u);
      EXPECT_EQ(b.readCounts[1], c.Y.readCounts[0]);
    }
  }
  // 'L' at 1000 and 'R' at 1005 through the chunk's side maps: posA 1000
  Points Q;
  Q.add("chr1", 'L', 1000, 30, 50);
  Q.add("chr1", 'R', 1005, 30, 50);
  std::map<std::string, int> ids{{"chr1", 0}};
  SeedIndex idx = buildSeedIndex(Q.points, ids, 2, 20);
  GroupList g;
  ChunkCandidates::Settings s;
  s.endBound = 1000000;
  ChunkCandidates chunk(idx, g, s);
  // A read at 990 searches [991, 1511), which holds the 'L' bound 1499 and the 'R' bound 1005 + 19
  // = 1024. Ten rounds bring each side to exactly the ten tumor reads it needs.
  for (int i = 0; i < 10; ++i) {
    chunk.addInsertionEvidence(990, true, true);   // reverse reads reach the 'L' one
    chunk.addInsertionEvidence(990, false, true);  // forward reads reach the 'R' one
  }
  chunk.addInsertionEvidence(990, false, false);  // one normal read
  // If this read were counted, flankB below would be 11.
  chunk.addInsertionEvidence(900, true, true);    // the 'L' one's bound 1499 lies past 901 + 520
  std::map<uint32_t, std::vector<BNDIndex>> out;
  chunk.pairInsertions(10, 10, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.begin()->first, 1000u);
  const BNDIndex& b = out.begin()->second[0];
  // The 'R' breakpoint becomes bpA although the 'L' one lies first. The A slots therefore hold the
  // forward reads, which is why the single normal read shows up in readCounts[0].
  EXPECT_EQ(b.bpA->side, 'R');
  EXPECT_EQ(b.flankA, 10u);
  EXPECT_EQ(b.flankB, 10u);
  EXPECT_EQ(b.readCounts[0], 1u);
  EXPECT_EQ(b.readCounts[1], 0u);
}

}  // namespace


namespace {

// Mate evidence records (as the evidence pass writes them) and reads.
struct PairReads {
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<VCFCache::Event>> events;
  // The keys are views of the events' name columns and the values bare event pointers, so the
  // events must outlive the index.
  tnsv::NameIndex index;
  ReadGroup tumor, normal;
  PairReads() {
    tumor.sampleIndex = 1;
    normal.sampleIndex = 0;
  }
  // pos1 is one-based: a record at 1001 belongs to the read at position 1000. The record describes
  // that read's mate, and aprpos is compared with the read's mpos.
  void mate(const std::string& name, int pos1, int mateFlag, const std::string& info) {
    lines.push_back("chr1\t" + std::to_string(pos1) + "\t" + name + "\t*\t*\t" + std::to_string(mateFlag) + "\t*\t" +
                    info);
  }
  // Returns void because ASSERT_EQ needs it. A failed parse leaves this function early, with the
  // index partial and unsorted, but does not end the calling test by itself.
  void build() {
    events.clear();
    index.clear();
    for (std::string& l : lines) {
      events.push_back(std::make_unique<VCFCache::Event>());
      ASSERT_EQ(events.back()->parse(&l[0]), 0) << l;
      index.emplace_back(std::string_view(events.back()->column(VCFCache::Event::kId),
                                          strcspn(events.back()->column(VCFCache::Event::kId), "\t")),
                         events.back().get());
    }
    // Only names are compared, so the two "twice" records end up side by side in no set order;
    // they are identical, so it makes no difference.
    std::sort(index.begin(), index.end(), [](auto& x, auto& y) { return x.first < y.first; });
  }
  // The read points at this object's read groups, so it must not outlive it.
  Read read(const char* name, int flag, int pos, uint32_t mpos, int mapq = 60, bool isTumor = true) {
    Read r;
    r.name = name;
    r.flag = static_cast<uint16_t>(flag);
    r.pos = pos;
    r.mpos = mpos;
    r.mapq = static_cast<uint8_t>(mapq);
    r.rg = isTumor ? &tumor : &normal;
    return r;
  }
};

TEST(ClusterPairs, ReadClassification) {
  PairReads P;
  const std::string ok = "AR=0;TN=1;OR=1;aprrname=chr1;aprpos=5000;aprmapq=60;aprend=5150";
  P.mate("a", 1001, 145, ok);                                                   // mate reverse, read forward
  P.mate("noTN", 1001, 145, "AR=0;OR=1;aprrname=chr1;aprpos=5000;aprmapq=60;aprend=5150");
  P.mate("otherPos", 1001, 145, "AR=0;TN=1;aprrname=chr1;aprpos=5001;aprmapq=60;aprend=5150");
  P.mate("earlier", 1001, 145, "AR=0;TN=1;aprrname=chr1;aprpos=500;aprmapq=60;aprend=650");
  P.mate("chr0", 1001, 145, "AR=0;TN=1;aprrname=chr0;aprpos=5000;aprmapq=60;aprend=5150");
  P.mate("chr2", 1001, 145, "AR=0;TN=1;aprrname=chr2;aprpos=500;aprmapq=60;aprend=650");
  P.mate("twice", 1001, 145, ok);
  P.mate("twice", 1001, 145, ok);
  P.mate("same", 1001, 129, "AR=1;TN=1;aprrname=chr1;aprpos=5000;aprmapq=60;aprend=5150");  // same strand
  P.mate("normal", 1001, 145, "AR=0;TN=0;aprrname=chr1;aprpos=5000;aprmapq=60;aprend=5150");
  P.build();
  // Most rejected cases change one thing about a read that would otherwise match, so the cause is
  // clear. Several reads accepted in row 0 do not set 0x20: the strand relation comes from the
  // record, not from the read's flag.
  struct Case {
    const char* what;
    Read r;
    bool accepted;
    int row;
  } cases[] = {
      {"pair", P.read("a", 0x1 | 0x20, 1000, 5000), true, 0},
      {"mate unmapped needs no record", P.read("x", 0x1 | 0x8, 1000, 0xFFFFFFFFu), true, 2},
      {"MAPQ 255", P.read("a", 0x1, 1000, 5000, 255), false, 0},
      {"below min MAPQ", P.read("a", 0x1, 1000, 5000, 5), false, 0},
      {"secondary", P.read("a", 0x1 | 0x100, 1000, 5000), false, 0},
      {"supplementary", P.read("a", 0x1 | 0x800, 1000, 5000), false, 0},
      {"unpaired", P.read("a", 0, 1000, 5000), false, 0},
      {"outside the window", P.read("a", 0x1, 2000, 5000), false, 0},
      {"no record", P.read("b", 0x1, 1000, 5000), false, 0},
      {"record without TN", P.read("noTN", 0x1, 1000, 5000), false, 0},
      {"other mate position", P.read("otherPos", 0x1, 1000, 5000), false, 0},
      {"mate earlier on the contig", P.read("earlier", 0x1, 1000, 500), false, 0},
      {"mate on an earlier contig", P.read("chr0", 0x1, 1000, 5000), false, 0},
      {"mate on a later contig", P.read("chr2", 0x1, 1000, 500), true, 0},
      {"two records at the position", P.read("twice", 0x1, 1000, 5000), false, 0},
      {"same strand", P.read("same", 0x1, 1000, 5000), true, 1},
      {"normal read, tumor record", P.read("a", 0x1, 1000, 5000, 60, false), false, 0},
      {"normal read", P.read("normal", 0x1, 1000, 5000, 60, false), true, 0},
  };
  for (Case& c : cases) {
    tnsv::PairRead out;
    EXPECT_EQ(tnsv::classifyPairRead(c.r, 0, 1500, "chr1", P.index, 1, 6, out), c.accepted) << c.what;
    // The row is compared for accepted reads alone, since a rejected read promises nothing about
    // out.
    if (c.accepted) { EXPECT_EQ(out.row, c.row) << c.what; }
  }
  tnsv::PairRead out;
  // Position 500 is below the read's 1000, yet the read is accepted because the mate's contig
  // comes later. With "earlier" and "chr0" refused, a pair is taken from its first end and not
  // counted twice.
  ASSERT_TRUE(tnsv::classifyPairRead(P.read("chr2", 0x1, 1000, 500), 0, 1500, "chr1", P.index, 1, 6, out));
  EXPECT_EQ(out.mateContig, "chr2");
  EXPECT_EQ(out.matePos, 500);
  EXPECT_TRUE(out.tumor);
  EXPECT_FALSE(out.reverse);
}

}  // namespace

namespace {

TEST(ClusterPairs, RangeSupportPerRow) {
  BNDIndex pairCand, insCand;
  pairCand.contigB = 1;
  tnsv::Ranges ranges;
  // The range covers reads in [400, 1020) whose mates lie in [4399, 5019). The start is the map
  // key; the ends are exclusive.
  ranges.rows[0][1][0][400].push_back({1020, 4399, 5019, &pairCand});
  ranges.rows[2][1][0][400].push_back({1020, 0, 0, &insCand});
  // The same candidate is entered once per strand: subscript 1 holds the forward range and 0 the
  // reverse one. Row 2 has no mate to test, so the mate bounds are 0 and the calls pass -1 as the
  // mate contig.
  ranges.rows[2][0][0][980].push_back({1500, 0, 0, &insCand});
  auto read = [](bool tumor, bool reverse, int64_t pos, int64_t matePos) {
    tnsv::PairRead r;
    r.tumor = tumor, r.reverse = reverse, r.pos = pos, r.matePos = matePos;
    return r;
  };
  // rows 0/1: the mate in [4399, 5019) on contig 1
  countRangeSupport(ranges, 0, 1, 0, 0, 2000, read(true, false, 500, 4399), 1);
  countRangeSupport(ranges, 0, 1, 0, 0, 2000, read(false, false, 1019, 5018), 1);
  countRangeSupport(ranges, 0, 1, 0, 0, 2000, read(true, false, 500, 5019), 1);   // mate past the range
  countRangeSupport(ranges, 0, 1, 0, 0, 2000, read(true, false, 500, 4500), 0);   // other contig
  countRangeSupport(ranges, 0, 1, 0, 0, 2000, read(true, false, 1020, 4500), 1);  // read at the range end
  countRangeSupport(ranges, 0, 1, 0, 0, 2000, read(true, false, 399, 4500), 1);   // before the range start
  countRangeSupport(ranges, 0, 1, 0, 401, 2000, read(true, false, 500, 4500), 1); // range start below the slice
  countRangeSupport(ranges, 1, 1, 0, 0, 2000, read(true, false, 500, 4500), 1);   // another row
  // Just the first two calls count, one tumor and one normal read, both on range borders; each of
  // the other six breaks one condition.
  EXPECT_EQ(pairCand.readCounts[0], 1u);
  EXPECT_EQ(pairCand.readCounts[1], 1u);
  // row 2: per strand and sample
  countRangeSupport(ranges, 2, 1, 0, 0, 2000, read(true, false, 500, 0), -1);
  countRangeSupport(ranges, 2, 1, 0, 0, 2000, read(false, false, 500, 0), -1);
  countRangeSupport(ranges, 2, 0, 0, 0, 2000, read(true, true, 1000, 0), -1);
  countRangeSupport(ranges, 2, 0, 0, 0, 2000, read(true, true, 1001, 0), -1);
  countRangeSupport(ranges, 2, 0, 0, 0, 2000, read(false, true, 1001, 0), -1);
  // The slots differ from those of a pair: tumor reads go to flankA (forward) and flankB
  // (reverse), and readCounts holds the normal reads of the same two strands.
  EXPECT_EQ(insCand.flankA, 1u);
  EXPECT_EQ(insCand.flankB, 2u);
  EXPECT_EQ(insCand.readCounts[0], 1u);
  EXPECT_EQ(insCand.readCounts[1], 1u);
}

}  // namespace
