// Read clips: the three builders at window edges, deletions, soft clips,
// low-quality ends and adaptor cuts; contents with pads and mate caps; mate
// links; clip collections and their order.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "readdata/read.h"
#include "read_test_util.h"

using readtest::bam_read;
using readtest::OwnRead;
using readtest::sam_line;

namespace {

// Expected result of a builder call. The defaults let a row write just {false}, since expect_clip
// compares nothing more after a refused window. Offsets count read bases and loci reference
// positions, both half-open.
struct Want {
  bool ok = false;
  int soff = 0, eoff = 0;
  Locus sloc = 0, eloc = 0, s0 = 0, e0 = 0;
};

// Compares a freshly built clip with its row. Besides the six numbers it requires the state that
// padding and linking start from: no mate, no pads, and the cap values 20, 0 and 255.
void expect_clip(const Want& w, bool ok, const ReadClip& c) {
  // A failed ASSERT leaves just this helper, so the calling loop goes on with its next row.
  ASSERT_EQ(w.ok, ok);
  if (!ok) return;
  EXPECT_EQ(w.soff, c.soff);
  EXPECT_EQ(w.eoff, c.eoff);
  EXPECT_EQ(w.sloc, c.sloc);
  EXPECT_EQ(w.eloc, c.eloc);
  EXPECT_EQ(w.s0, c.s0);
  EXPECT_EQ(w.e0, c.e0);
  EXPECT_EQ(nullptr, c.mate);
  EXPECT_EQ(20, c.mqual);
  EXPECT_EQ(0, c.xqual);
  EXPECT_EQ(255, c.iqual);
  EXPECT_EQ(0, c.lpad + c.rpad);
}

std::string text(const char* p, size_t n) { return std::string(p, n); }

}  // namespace

// For 5M3D5M at 100 the bases cover [100,105) and [108,113). A window from 106 therefore starts at
// the next base, offset 5 and locus 108, while one ending at 107 falls back to offset 5 and locus
// 105. s0 and e0 keep the bounds of the whole alignment, 100 and 113, whatever the window.
TEST(ReadClipBuild, GetClip) {
  struct Case {
    const char* cigar;
    Locus start, end;
    Want want;
  } cases[] = {
      {"10M", 105, 200, {true, 5, 10, 105, 110, 100, 110}},
      {"10M", 110, 120, {false}},
      {"10M", 90, 100, {false}},
      {"5M3D5M", 106, 120, {true, 5, 10, 108, 113, 100, 113}},  // start inside the deletion moves past it
      {"5M3D5M", 100, 105, {true, 0, 5, 100, 105, 100, 113}},
      {"5M3D5M", 100, 108, {true, 0, 5, 100, 105, 100, 113}},   // end right after the deletion moves back
      {"5M3D5M", 100, 107, {true, 0, 5, 100, 105, 100, 113}},   // end inside the deletion
      {"5M3D5M", 105, 108, {false}},                             // nothing but the deletion
      {"5M2I5M", 105, 110, {true, 5, 12, 105, 110, 100, 110}},  // an insertion at the start stays in
      // A window reaching the alignment end takes the trailing soft clip along.
      {"3S7M2S", 0, 1000, {true, 0, 12, 100, 107, 100, 107}},
      {"3S7M2S", 0, 106, {true, 0, 9, 100, 106, 100, 107}},
      // The leading soft clip sits at the alignment start: a window starting
      // there takes it along (as an insertion at the start), one starting a
      // base later begins past it.
      {"3S7M2S", 100, 106, {true, 0, 9, 100, 106, 100, 107}},
      {"3S7M2S", 101, 106, {true, 4, 9, 101, 106, 100, 107}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cigar) + " [" + std::to_string(c.start) + "," + std::to_string(c.end) + ")");
    OwnRead r(100, c.cigar, 12);
    ReadClip clip;
    expect_clip(c.want, r.getClip(c.start, c.end, &clip), clip);
    if (clip.read) {
      EXPECT_EQ(&r, clip.read);
    }
  }
}

TEST(ReadClipBuild, GetTrimmedClip) {
  // The forward adaptor row ends at 100 + 50 = 150. The reverse one starts at its mate position
  // 120, offset 20; 250 - 170 = 80 would lie before the read and cut nothing. In the shift row
  // five of six clipped bases are good and span 94 to 99 unshifted, so the frame moves by one to
  // make them end at 100.
  struct Case {
    const char* what;
    const char* cigar;
    int n;
    std::string quals;
    int flag;
    uint32_t mpos;
    int32_t isize;
    Locus start, end;
    int flags;
    Want want;
  } cases[] = {
      {"low tail", "10M", 10, "???????###", 0, ~0u, 0, 0, 1000, 0, {true, 0, 7, 100, 107, 100, 110}},
      {"low head", "10M", 10, "##????????", 0, ~0u, 0, 0, 1000, 0, {true, 2, 10, 102, 110, 100, 110}},
      {"nothing good", "10M", 10, "##########", 0, ~0u, 0, 0, 1000, 0, {false}},
      {"soft clips kept", "3S7M", 10, "??????????", 0, ~0u, 0, 0, 1000, 0, {true, 0, 10, 97, 107, 100, 107}},
      {"aligned part only", "3S7M", 10, "??????????", 0, ~0u, 0, 0, 1000, 1, {true, 3, 10, 100, 107, 100, 107}},
      {"unpaired, flag 2", "3S7M", 10, "??????????", 0, ~0u, 0, 0, 1000, 2, {true, 0, 10, 97, 107, 100, 107}},
      {"paired, flag 2", "3S7M", 10, "??????????", 1, ~0u, 0, 0, 1000, 2, {true, 3, 10, 100, 107, 100, 107}},
      {"window", "10M", 10, "??????????", 0, ~0u, 0, 103, 108, 0, {true, 3, 8, 103, 108, 100, 110}},
      {"outside", "10M", 10, "??????????", 0, ~0u, 0, 110, 120, 0, {false}},
      {"start in deletion", "5M3D5M", 10, "??????????", 0, ~0u, 0, 106, 120, 0, {true, 5, 10, 108, 113, 100, 113}},
      // Forward read of an inward pair: cut |isize| bases after its start.
      {"adaptor forward", "150M", 150, std::string(150, '?'), 0x21, 130, 50, 0, 1000, 2,
       {true, 0, 50, 100, 150, 100, 250}},
      {"adaptor reverse", "150M", 150, std::string(150, '?'), 0x11, 120, -170, 0, 1000, 2,
       {true, 20, 150, 120, 250, 100, 250}},
      {"outward pair", "150M", 150, std::string(150, '?'), 0x21, 10, -50, 0, 1000, 2,
       {true, 0, 150, 100, 250, 100, 250}},
      {"no cut without flag 2", "150M", 150, std::string(150, '?'), 0x21, 130, 50, 0, 1000, 0,
       {true, 0, 150, 100, 250, 100, 250}},
      // Good bases only in the leading clip: the frame moves so that they
      // end where the alignment started, unless flag 4 is given.
      {"shift", "6S4M", 10, "?????#####", 0, ~0u, 0, 0, 1000, 0, {true, 0, 5, 95, 100, 101, 105}},
      {"no shift", "6S4M", 10, "?????#####", 0, ~0u, 0, 0, 1000, 4, {true, 0, 5, 94, 99, 100, 104}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnRead r(100, c.cigar, c.n);
    r.setContent(std::string(c.n, 'A'), c.quals);
    r.flag = static_cast<uint16_t>(c.flag);
    r.mpos = c.mpos;
    r.mtid = c.mpos == ~0u ? -1 : 0;
    r.isize = c.isize;
    ReadClip clip;
    expect_clip(c.want, r.getTrimmedClip(c.start, c.end, 20, &clip, c.flags), clip);
  }
}

// An event at 100 keeps the three soft-clipped bases next to it (97 = 100 - 3), one at 105 does
// not. An event length of 2 leaves the offsets alone and widens the loci on both sides, 100 to 98
// and 110 to 112. Edge insertions count like reference bases: 2I8M starts at 98, 8M2I ends at 110.
TEST(ReadClipBuild, GetClipAround) {
  struct Case {
    const char* what;
    const char* cigar;
    int n;
    std::string quals;
    int flag;
    uint32_t mpos;
    int32_t isize;
    Locus from, to, locus;
    int eventLen;
    // The limit is exclusive: '5' encodes quality 20, so ten such bases are refused at a limit of
    // 20 and accepted at 19.
    uint8_t minQual;
    bool ok;
    int soff = 0, eoff = 0;
    Locus sloc = 0, eloc = 0;
  } cases[] = {
      {"plain", "10M", 10, std::string(10, '?'), 0, ~0u, 0, 0, 1000, 105, 0, 10, true, 0, 10, 100, 110},
      // Soft-clipped bases stay only when the clip edge is near the event.
      {"clip near event", "3S10M", 13, std::string(13, '?'), 0, ~0u, 0, 0, 1000, 100, 0, 10, true, 0, 13, 97, 110},
      {"clip far from event", "3S10M", 13, std::string(13, '?'), 0, ~0u, 0, 0, 1000, 105, 0, 10, true, 3, 13, 100,
       110},
      {"event length widens", "3S10M", 13, std::string(13, '?'), 0, ~0u, 0, 0, 1000, 105, 2, 10, true, 3, 13, 98, 112},
      {"flanks", "20M", 20, std::string(20, '?'), 0, ~0u, 0, 105, 110, 107, 0, 10, true, 5, 10, 105, 110},
      {"leading insertion", "2I8M", 10, std::string(10, '?'), 0, ~0u, 0, 0, 1000, 100, 0, 10, true, 0, 10, 98, 108},
      {"trailing insertion", "8M2I", 10, std::string(10, '?'), 0, ~0u, 0, 0, 1000, 104, 0, 10, true, 0, 10, 100, 110},
      {"quality strictly above", "10M", 10, std::string(10, '5'), 0, ~0u, 0, 0, 1000, 105, 0, 20, false},
      {"quality just above", "10M", 10, std::string(10, '5'), 0, ~0u, 0, 0, 1000, 105, 0, 19, true, 0, 10, 100, 110},
      {"adaptor", "20M", 20, std::string(20, '?'), 0x21, 100, 12, 0, 1000, 105, 0, 10, true, 0, 12, 100, 112},
      {"start past the alignment", "10M5S", 15, std::string(15, '?'), 0, ~0u, 0, 112, 1000, 112, 0, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnRead r(100, c.cigar, c.n);
    r.setContent(std::string(c.n, 'A'), c.quals);
    r.flag = static_cast<uint16_t>(c.flag);
    r.mpos = c.mpos;
    r.isize = c.isize;
    ReadClip clip;
    clip.mate = &clip;  // must be reset
    bool ok = r.getClipAround(c.from, c.to, c.locus, c.eventLen, c.minQual, &clip);
    ASSERT_EQ(c.ok, ok);
    if (!ok) continue;
    EXPECT_EQ(&r, clip.read);
    EXPECT_EQ(c.soff, clip.soff);
    EXPECT_EQ(c.eoff, clip.eoff);
    EXPECT_EQ(c.sloc, clip.sloc);
    EXPECT_EQ(c.eloc, clip.eloc);
    EXPECT_EQ(nullptr, clip.mate);
  }
}

TEST(ReadClipContent, PadsAndTagStrings) {
  OwnRead r(100, "10M", 10);
  r.setContent("ACGTACGTAC", "+,-./01234");  // qualities 10..19
  ReadClip c;
  ASSERT_TRUE(r.getClip(102, 106, &c));
  char buf[32];
  uint8_t qbuf[32];
  // EXPECT_EQ on two char pointers compares addresses. Without pads the result points into the
  // read, so callers have to use the returned pointer and not buf.
  EXPECT_EQ(reinterpret_cast<const char*>(r.bases) + 2, Read::clipGetBases(buf, c));  // no copy
  EXPECT_EQ(r.quals + 2, Read::clipGetQuals(qbuf, c));
  // The index counts from the start of the read, not of the clip: base 4 has quality 10 + 4 = 14,
  // though the clip begins at base 2.
  EXPECT_EQ(14, Read::clipGetQual(c, 4));
  // A read without BI gives 'N' for every clip base.
  EXPECT_EQ("NNNN", text(Read::clipGetBI(buf, c), 4));
  EXPECT_EQ("NNNN", text(Read::clipGetBD(buf, c), 4));

  c.lpad = 2;
  c.rpad = 1;
  int s, e;
  c.getPaddedOffsets(s, e);
  EXPECT_EQ(0, s);
  EXPECT_EQ(7, e);
  EXPECT_EQ("ZZGTACZ", text(Read::clipGetBases(buf, c), 7));
  const uint8_t* q = Read::clipGetQuals(qbuf, c);
  EXPECT_EQ((std::vector<uint8_t>{127, 127, 12, 13, 14, 15, 127}), std::vector<uint8_t>(q, q + 7));

  // For BI and BD the pad nearest the clip is a quote and those farther out are byte 0xa0. Three
  // pads, four bases and two pads make 9 characters.
  c.lpad = 3;
  c.rpad = 2;
  const char* bi = Read::clipGetBI(buf, c);
  EXPECT_EQ(std::string("\xa0\xa0'NNNN'\xa0", 9), text(bi, 9));

  auto tagged = bam_read(sam_line("t", 0, 101, "10M", "ACGTACGTAC", "*", "BI:Z:abcdefghij\tBD:Z:ABCDEFGHIJ"));
  ReadClip t;
  ASSERT_TRUE(tagged->getClip(102, 106, &t));
  EXPECT_EQ(tagged->getBI() + 2, Read::clipGetBI(buf, t));  // no copy without pads or mate
  t.lpad = 3;
  t.rpad = 2;
  EXPECT_EQ(std::string("\xa0\xa0'cdef'\xa0", 9), text(Read::clipGetBI(buf, t), 9));
  EXPECT_EQ(std::string("\xa0\xa0'CDEF'\xa0", 9), text(Read::clipGetBD(buf, t), 9));
  t.lpad = 1;
  t.rpad = 1;
  EXPECT_EQ("'cdef'", text(Read::clipGetBI(buf, t), 6));

  // With a mate the overlap's BI values are capped at iqual + 33.
  t.lpad = t.rpad = 0;
  ReadClip other = t;
  t.mate = &other;
  // moff counts from the clip start: with moff 1 and mlen 2 the cap touches d and e of cdef, while
  // c and f stay. The cap 30 + 33 = 63 is the code of '?'.
  t.moff = 1;
  t.mlen = 2;
  t.iqual = 30;  // '?'
  EXPECT_EQ("c??f", text(Read::clipGetBI(buf, t), 4));
  EXPECT_EQ("C??F", text(Read::clipGetBD(buf, t), 4));
  // 222 + 33 = 255 is the highest value a byte can hold, so nothing can be capped and the getter
  // again returns the read's own string.
  t.iqual = 222;
  EXPECT_EQ(tagged->getBI() + 2, Read::clipGetBI(buf, t));
}

namespace {

// Two mates overlapping by 30 bases on [120, 150), disagreeing at 130.
struct MatePair {
  // s2 repeats the last 30 bases of s1 and adds 20 more, so the reads span [100,150) and
  // [120,170), a template of 70. The mixed pattern makes a wrong overlap offset show up as extra
  // mismatches.
  MatePair() {
    std::string s1, s2;
    const char* acgt = "ACGT";
    for (int i = 0; i < 50; ++i) s1 += acgt[(i * 7 + i / 3) % 4];
    s2 = s1.substr(20);
    for (int i = 0; i < 20; ++i) s2 += acgt[i % 4];
    s2[10] = s2[10] == 'A' ? 'C' : 'A';
    r1 = bam_read(sam_line("m", 0x61, 101, "50M", s1, std::string(50, 'I'), "", 60, "=\t121\t70"));
    r2 = bam_read(sam_line("m", 0x91, 121, "50M", s2, std::string(50, 'I'), "", 60, "=\t101\t-70"));
  }
  // Clips keep pointers to these reads, so the pair has to outlive the clips built from it.
  std::unique_ptr<BAMRead> r1, r2;
};

// Expects x to start at 100 and y at 120, both covering 50 bases. Agreeing overlap bases drop from
// 40 to 20 and the mismatch at locus 130 to 0; the 20 bases outside the overlap keep 40 on each
// side.
void expect_mate_caps(const ReadClip& x, const ReadClip& y) {
  uint8_t qx[64], qy[64];
  const uint8_t* a = Read::clipGetQuals(qx, x);
  const uint8_t* b = Read::clipGetQuals(qy, y);
  for (int k = 0; k < 50; ++k) {
    uint8_t want = k < 20 ? 40 : (k == 30 ? 0 : 20);
    EXPECT_EQ(want, a[k]) << "first mate offset " << k;
    EXPECT_EQ(want, Read::clipGetQual(x, k)) << k;
    uint8_t want2 = k >= 30 ? 40 : (k == 10 ? 0 : 20);
    EXPECT_EQ(want2, b[k]) << "second mate offset " << k;
  }
}

}  // namespace

// The overlap begins 20 bases into the first clip and at the start of the second, and is 150 - 120
// = 30 long. linkMate and linkOverlap have to give the same caps.
TEST(ReadClipMates, LinkMateAndLinkOverlapCapQualities) {
  MatePair p;
  ReadClip x, y;
  ASSERT_TRUE(p.r1->getClip(0, 1000, &x));
  ASSERT_TRUE(p.r2->getClip(0, 1000, &y));
  // Linking from the later clip links the other way round.
  ASSERT_TRUE(y.linkMate(&x, 20, 0, 255));
  EXPECT_EQ(&y, x.mate);
  EXPECT_EQ(&x, y.mate);
  EXPECT_EQ(20, x.moff);
  EXPECT_EQ(0, y.moff);
  EXPECT_EQ(30, x.mlen);
  EXPECT_EQ(30, y.mlen);
  expect_mate_caps(x, y);

  ReadClip u, v;
  ASSERT_TRUE(p.r1->getClip(0, 1000, &u));
  ASSERT_TRUE(p.r2->getClip(0, 1000, &v));
  ASSERT_TRUE(u.linkOverlap(&v, 20, 0, 255));
  EXPECT_EQ(20, u.moff);
  EXPECT_EQ(0, v.moff);
  EXPECT_EQ(30, u.mlen);
  expect_mate_caps(u, v);

  // Clips that do not overlap are not linked.
  ReadClip a, b;
  // The reads overlap but these windows, [100,110) and [150,160), do not, so the decision has to
  // rest on the clips' loci.
  ASSERT_TRUE(p.r1->getClip(100, 110, &a));
  ASSERT_TRUE(p.r2->getClip(150, 160, &b));
  EXPECT_FALSE(a.linkMate(&b, 20, 0, 255));
  EXPECT_EQ(nullptr, a.mate);
}

TEST(ReadClipMates, PairAndLinkInVectors) {
  MatePair p;
  std::list<Read*> reads{p.r1.get(), p.r2.get()};
  std::vector<ReadClip> clips, mateClips;
  getWindowReadClips(0, 1000, reads, clips);
  ASSERT_EQ(2u, clips.size());
  // The clips then point into mateClips, so that vector must live and keep its storage as long as
  // the links are used.
  pairOverlappingMates(clips, reads, mateClips, 20, 0, 255);
  ASSERT_EQ(2u, mateClips.size());
  ASSERT_NE(nullptr, clips[0].mate);
  EXPECT_EQ(&mateClips[0], clips[0].mate);
  EXPECT_EQ(p.r2.get(), clips[0].mate->read);
  EXPECT_EQ(p.r1.get(), clips[1].mate->read);
  expect_mate_caps(clips[0], *clips[0].mate);
  uint8_t q[64];
  const uint8_t* b = Read::clipGetQuals(q, clips[1]);
  EXPECT_EQ(0, b[10]);
  EXPECT_EQ(20, b[11]);
  EXPECT_EQ(40, b[30]);

  // Three clips of one name: the first two are linked, the third is not.
  auto r3 = bam_read(sam_line("m", 0x1, 131, "20M", std::string(20, 'A'), "*", "", 60, "=\t101\t0"));
  reads.push_back(r3.get());
  getWindowReadClips(0, 1000, reads, clips);
  ASSERT_EQ(3u, clips.size());
  // Here the links are addresses of elements of clips, so growing or sorting the vector afterwards
  // would break them.
  linkOverlappingMates(clips, 20, 0, 255);
  EXPECT_EQ(&clips[1], clips[0].mate);
  EXPECT_EQ(&clips[0], clips[1].mate);
  EXPECT_EQ(nullptr, clips[2].mate);

  std::vector<int> mateIndex;
  auto q1 = bam_read(sam_line("q", 0, 106, "10M", std::string(10, 'A')));
  reads.push_back(q1.get());
  // mateIndex runs parallel to clips, with -1 for a name that occurs once. With three m clips the
  // relation is not mutual: the first points to the last, at 3, while both later ones point back
  // to 0.
  getPairedReadClips(0, 1000, reads, clips, mateIndex);
  ASSERT_EQ(4u, clips.size());  // m@100, q@105, m@120, m@130
  EXPECT_EQ((std::vector<int>{3, -1, 0, 0}), mateIndex);
}

// The list gives starts 100, 100, 94 and 90; the clips have to come out by start, and by strand
// where starts are equal.
TEST(ReadClipCollections, OrderPadsAndTrimmedSets) {
  auto rev = bam_read(sam_line("a", 16, 101, "10M", std::string(10, 'A'), std::string(10, '?')));
  auto fwd = bam_read(sam_line("b", 0, 101, "10M", std::string(10, 'A'), std::string(10, '?')));
  auto early = bam_read(sam_line("z", 16, 91, "10M", std::string(10, 'A'), std::string(10, '?')));
  auto bad = bam_read(sam_line("y", 0, 95, "10M", std::string(10, 'A'), std::string(10, '#')));
  std::list<Read*> reads{rev.get(), fwd.get(), bad.get(), early.get()};
  std::vector<ReadClip> clips;
  getWindowReadClips(0, 1000, reads, clips);
  ASSERT_EQ(4u, clips.size());
  EXPECT_STREQ("z", clips[0].read->name);
  EXPECT_STREQ("y", clips[1].read->name);
  EXPECT_STREQ("b", clips[2].read->name);  // same sloc: forward strand first
  EXPECT_STREQ("a", clips[3].read->name);
  EXPECT_TRUE(compareReadClip(clips[2], clips[3]));
  EXPECT_FALSE(compareReadClip(clips[3], clips[2]));

  getReadClips(0, 1000, 20, reads, clips, 0);  // y has no base of quality 20
  ASSERT_EQ(3u, clips.size());
  EXPECT_STREQ("z", clips[0].read->name);

  // Pads at the window edges.
  auto r = bam_read(sam_line("p", 0, 101, "20M", std::string(20, 'A')));
  std::list<Read*> one{r.get()};
  // The clip takes offsets 5 to 10 of 20, leaving 5 bases before it and 10 after it for pads.
  getWindowReadClips(105, 110, one, clips);
  ASSERT_EQ(1u, clips.size());
  // extendReadClips writes the pads into the clips, so each variant starts from a fresh unpadded
  // copy.
  std::vector<ReadClip> padded = clips;
  // The fourth argument is the flank a side must have to be padded at all, the fifth the number of
  // pads wanted: a demand of 2 still yields 3 on both sides.
  extendReadClips(105, 110, padded, 2, 3);
  EXPECT_EQ(3, padded[0].lpad);
  EXPECT_EQ(3, padded[0].rpad);
  padded = clips;
  extendReadClips(105, 110, padded, 6, 3);  // not enough flank before the window
  EXPECT_EQ(0, padded[0].lpad);
  EXPECT_EQ(3, padded[0].rpad);
  padded = clips;
  extendReadClips(105, 110, padded, 2, 300);  // limited by the bases there are
  EXPECT_EQ(5, padded[0].lpad);
  EXPECT_EQ(10, padded[0].rpad);
  padded = clips;
  extendReadClips(104, 111, padded, 2, 3);  // the clip does not touch the edges
  EXPECT_EQ(0, padded[0].lpad + padded[0].rpad);
  padded = clips;
  padded[0].mate = &clips[0];  // linked clips keep their form
  extendReadClips(105, 110, padded, 2, 3);
  EXPECT_EQ(0, padded[0].lpad + padded[0].rpad);
}
