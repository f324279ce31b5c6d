#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"

namespace {

struct Ev {
  int type, start, stop, offset, length;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.type << "," << e.start << "," << e.stop << "," << e.offset << "," << e.length << "}";
}

std::vector<Ev> events(const Haplotype& h, const Haplotype& ref, int gap, bool check = true) {
  std::vector<Event> ev;
  if (check)
    h.getEvents(ref, ev, gap);
  else
    h.getEventsWithoutBaseCheck(ref, ev, gap);
  std::vector<Ev> out;
  for (const Event& e : ev) {
    EXPECT_EQ(e.haplotype, &h);
    EXPECT_STREQ(e.loc.contigName, ref.loc.contigName);
    out.push_back({e.type, e.loc.start, e.loc.stop, e.offset, e.length});
  }
  return out;
}

std::string printed(const Haplotype& h, const Haplotype& ref, bool withScore) {
  char* buf = nullptr;
  size_t n = 0;
  FILE* f = open_memstream(&buf, &n);
  h.printEvents(f, ref, withScore);
  fclose(f);
  std::string s(buf, n);
  free(buf);
  return s;
}

TEST(GenomeLoc, TextForm) {
  EXPECT_EQ(GenomeLoc(99, 100, "chr1").toString(), "chr1:100-100");
  EXPECT_EQ(GenomeLoc(0, 0, "c").toString(), "c:1-0");
}

TEST(BaseCode, Table) {
  EXPECT_EQ(baseCode('A'), 0);
  EXPECT_EQ(baseCode('c'), 1);
  EXPECT_EQ(baseCode('G'), 2);
  EXPECT_EQ(baseCode('t'), 3);
  EXPECT_EQ(baseCode('Z'), 5);
  EXPECT_EQ(baseCode('z'), 5);
  for (int c : {int('N'), int('n'), int('D'), int('*'), 0, 255}) EXPECT_EQ(baseCode(char(c)), 4) << c;
  EXPECT_EQ(kBaseLetters[4], 'N');
}

// One table serves the assembler and the aligners: every byte's code.
TEST(BaseCode, SharedTableCoversEveryByte) {
  EXPECT_EQ(&kBaseCode, &base_code_table);
  for (int c = 0; c < 256; ++c) {
    uint32_t want = 4;
    switch (c) {
      case 'A': case 'a': want = 0; break;
      case 'C': case 'c': want = 1; break;
      case 'G': case 'g': want = 2; break;
      case 'T': case 't': want = 3; break;
      case 'Z': case 'z': want = 5; break;
      default: break;
    }
    EXPECT_EQ(base_code_table[c], want) << c;
  }
}

TEST(Haplotype, ReferenceHaplotype) {
  const char* ref = "ACGTACGT";
  Haplotype r = Haplotype::reference(ref, GenomeLoc(100, 108, "chr1"));
  EXPECT_TRUE(r.isRef);
  EXPECT_FALSE(r.ownsBases);
  EXPECT_EQ(r.length, 8u);
  EXPECT_EQ(r.cigar.toString(), "8M");
  // A region whose stop equals its start: one M of length 0.
  Haplotype empty = Haplotype::reference(ref, GenomeLoc(100, 100, "chr1"));
  ASSERT_EQ(empty.cigar.size(), 1u);
  EXPECT_EQ(empty.cigar.toString(), "0M");
  EXPECT_TRUE(events(empty, empty, 0).empty());
}

TEST(Haplotype, SubstitutionsAndGap) {
  Haplotype ref = Haplotype::reference("ACGTACGT", GenomeLoc(100, 108, "chr1"));
  Haplotype h("ACTTTCGT", 8, GenomeLoc(100, 108, "chr1"), false, 0, Cigar("8M"));
  EXPECT_EQ(events(h, ref, 0), (std::vector<Ev>{{0, 102, 103, 2, 1}, {0, 104, 105, 4, 1}}));
  EXPECT_EQ(events(h, ref, 1), (std::vector<Ev>{{0, 102, 103, 2, 1}, {0, 104, 105, 4, 1}}));
  EXPECT_EQ(events(h, ref, 2), (std::vector<Ev>{{0, 102, 105, 2, 3}}));
  // A group still open at the element's last position is closed there.
  Haplotype tail("ACGTACTA", 8, GenomeLoc(100, 108, "chr1"), false, 0, Cigar("8M"));
  EXPECT_EQ(events(tail, ref, 3), (std::vector<Ev>{{0, 106, 108, 6, 2}}));
  // A haplotype starting inside the reference.
  Haplotype inner("GCC", 3, GenomeLoc(102, 105, "chr1"), false, 0, Cigar("3M"));
  EXPECT_EQ(events(inner, ref, 0), (std::vector<Ev>{{0, 103, 104, 1, 1}, {0, 104, 105, 2, 1}}));
}

TEST(Haplotype, BaseChecks) {
  Haplotype ref = Haplotype::reference("ACGTNCGTAC", GenomeLoc(100, 110, "chr1"));
  GenomeLoc loc(100, 110, "chr1");
  // A mismatch against an N in the haplotype is no event unless unchecked.
  Haplotype n("ACNTNCGTAC", 10, loc, false, 0, Cigar("10M"));
  EXPECT_TRUE(events(n, ref, 0).empty());
  EXPECT_EQ(events(n, ref, 0, false), (std::vector<Ev>{{0, 102, 103, 2, 1}}));
  // A deletion over the reference N.
  Haplotype d("ACGTAC", 6, loc, false, 0, Cigar("3M4D3M"));
  EXPECT_TRUE(events(d, ref, 0).empty());
  EXPECT_EQ(events(d, ref, 0, false), (std::vector<Ev>{{2, 102, 107, 2, 1}}));
  Haplotype d2("ACGTNGTAC", 9, loc, false, 0, Cigar("5M1D4M"));
  // A deletion whose anchor base is the N.
  EXPECT_TRUE(events(d2, ref, 0).empty());
  EXPECT_EQ(events(d2, ref, 0, false), (std::vector<Ev>{{2, 104, 106, 4, 1}}));
}

TEST(Haplotype, IndelsAndClips) {
  Haplotype ref = Haplotype::reference("ACGTACGTACGT", GenomeLoc(100, 112, "chr1"));
  GenomeLoc loc(100, 112, "chr1");
  Haplotype ins("ACGTAGGCGTAC", 12, loc, false, 0, Cigar("5M2I5M"));
  EXPECT_EQ(events(ins, ref, 0), (std::vector<Ev>{{1, 104, 105, 4, 3}}));
  // An insertion as the first (or last) element is no event.
  Haplotype lead("TTACGTACGTACGT", 14, loc, false, 0, Cigar("2I12M"));
  EXPECT_TRUE(events(lead, ref, 0).empty());
  Haplotype del("ACGTAACGT", 9, loc, false, 0, Cigar("5M3D4M"));
  EXPECT_EQ(events(del, ref, 0), (std::vector<Ev>{{2, 104, 108, 4, 1}}));
  // Soft clips at either end.
  Haplotype sc("GGGACGTACGTAC", 13, GenomeLoc(100, 110, "chr1"), false, 0, Cigar("3S10M"));
  EXPECT_EQ(events(sc, ref, 0), (std::vector<Ev>{{3, 100, 101, 0, 4}}));
  Haplotype tc("ACGTACGTTT", 10, GenomeLoc(100, 108, "chr1"), false, 0, Cigar("8M2S"));
  EXPECT_EQ(events(tc, ref, 0), (std::vector<Ev>{{3, 107, 108, 7, 3}}));
}

TEST(HaplotypeDeath, MiddleSoftClip) {
  Haplotype ref = Haplotype::reference("ACGTACGTAC", GenomeLoc(0, 10, "c"));
  Haplotype h("ACGTACGTAC", 10, GenomeLoc(0, 10, "c"), false, 0, Cigar("3M2S5M"));
  std::vector<Event> ev;
  EXPECT_DEATH(h.getEvents(ref, ev, 0), "iC == 0 \\|\\| iC == cigar.size\\(\\) - 1");
}

TEST(Haplotype, TextForms) {
  Haplotype ref = Haplotype::reference("ACGTACGT", GenomeLoc(100, 108, "chr1"));
  Haplotype h("ACTTACGT", 8, GenomeLoc(100, 108, "chr1"), false, 0.0125, Cigar("8M"));
  EXPECT_EQ(h.toString(true), "bases=ACTTACGT,len=8,GenomeLoc=chr1:101-108,isRef=f,score=13*.001,cigar=8M");
  EXPECT_EQ(h.toString(false), "bases=ACTTACGT,len=8,GenomeLoc=chr1:101-108,isRef=f,score=0*.001,cigar=8M");
  h.score = -0.0125;
  EXPECT_NE(h.toString(true).find("score=-13*.001"), std::string::npos);
  h.score = 1e300;  // saturates instead of wrapping
  EXPECT_NE(h.toString(true).find("score=2147483647*.001"), std::string::npos);
  EXPECT_EQ(printed(h, ref, false),
            "bases=ACTTACGT,len=8,GenomeLoc=chr1:101-108,isRef=f,score=0*.001,cigar=8M,"
            "events=EventMap{chr1:103-103/T,}");
  EXPECT_EQ(printed(ref, ref, false),
            "bases=ACGTACGT,len=8,GenomeLoc=chr1:101-108,isRef=t,score=0*.001,cigar=8M,events=EventMap{}");

  HaplotypeInfo hi(0.5, "ACGT", true, false, true);
  EXPECT_EQ(hi.toString(), "bases=ACGT,RE,score=50000000*.00000001");
  EXPECT_EQ(HaplotypeInfo(0, "A").toString(), "bases=A,,score=0*.00000001");
  EXPECT_EQ(HaplotypeInfo(1e10, "A").toString(), "bases=A,,score=2147483647*.00000001");
}

TEST(Haplotype, CopiesOwnTheirBases) {
  Haplotype* a = Haplotype::makeOwned("ACGT", 4, GenomeLoc(0, 4, "c"), true, 1.5, Cigar("4M"));
  EXPECT_TRUE(a->ownsBases);
  EXPECT_EQ(a->bases[4], '\0');
  Haplotype b(*a);
  EXPECT_NE(b.bases, a->bases);
  EXPECT_EQ(std::string(b.bases, 4), "ACGT");
  Haplotype c;
  c = b;
  const Haplotype& self = c;  // self-assignment, through an alias
  c = self;
  EXPECT_EQ(std::string(c.bases, 4), "ACGT");
  delete a;
  // A non-owning copy shares the bases.
  const char* s = "TTTT";
  Haplotype v(s, 4, GenomeLoc(0, 4, "c"), false);
  Haplotype w(v);
  EXPECT_EQ(w.bases, s);
  EXPECT_FALSE(w.ownsBases);
}

TEST(AssemblyResultSet, AddsDistinctCopies) {
  const GenomeLoc loc(0, 4, "c");
  AssemblyResultSet set;
  std::string bases = "AAAA";
  Haplotype alt(bases.data(), 4, loc, false, 0, Cigar("4M"));
  EXPECT_TRUE(set.add(&alt));
  EXPECT_FALSE(set.add(&alt));
  // Same bases elsewhere, with another CIGAR: still the same entry.
  Haplotype moved("AAAA", 4, GenomeLoc(10, 14, "c"), true, 3, Cigar("2M2I"));
  EXPECT_FALSE(set.add(&moved));
  EXPECT_EQ(set.refHaplotype, nullptr);
  ASSERT_EQ(set.haplotypes.size(), 1u);
  // The copy owns its bases: changing the caller's leaves it alone.
  EXPECT_NE(set.haplotypes[0]->bases, bases.data());
  EXPECT_TRUE(set.haplotypes[0]->ownsBases);
  bases[0] = 'C';
  EXPECT_EQ(std::string(set.haplotypes[0]->bases), "AAAA");

  Haplotype ref("ACG", 3, loc, true, 0, Cigar("3M"));
  Haplotype ref2("AAG", 3, loc, true, 0, Cigar("3M"));
  Haplotype aac("AAC", 3, loc, false, 0, Cigar("3M"));
  EXPECT_TRUE(set.add(&ref));
  EXPECT_TRUE(set.add(&ref2));
  EXPECT_TRUE(set.add(&aac));
  ASSERT_NE(set.refHaplotype, nullptr);
  EXPECT_EQ(std::string(set.refHaplotype->bases), "ACG");
  EXPECT_EQ(set.refHaplotype, set.haplotypes[1]);

  std::vector<std::string> order, inserted;
  for (const Haplotype* h : set.ordered) order.push_back(h->bases);
  for (const Haplotype* h : set.haplotypes) inserted.push_back(h->bases);
  EXPECT_EQ(order, (std::vector<std::string>{"AAC", "AAG", "ACG", "AAAA"}));
  EXPECT_EQ(inserted, (std::vector<std::string>{"AAAA", "ACG", "AAG", "AAC"}));
}

TEST(AssemblyResultSet, OrderStopsAtNul) {
  HaplotypeLess less;
  Haplotype a("AC\0T", 4, GenomeLoc(0, 4, "c"), false);
  Haplotype b("AC\0G", 4, GenomeLoc(0, 4, "c"), false);
  EXPECT_FALSE(less(&a, &b));
  EXPECT_FALSE(less(&b, &a));
  EXPECT_FALSE(less(&a, &a));
}

TEST(Haplotype, GivenAlleleHaplotypes) {
  // Region [100, 112); alleles at p = 104 (insertion, deletion, SNV), one
  // ending exactly at the region end, and one at the region start.
  const std::string refBases = "ACGTACGTACGT";
  Haplotype ref = Haplotype::reference(refBases.data(), GenomeLoc(100, 112, "chr1"));
  std::vector<GivenAllele> alleles = {
      {104, 1, "ATT", 3},   // REF A, ALT ATT
      {104, 3, "A", 1},     // REF ACG, ALT A
      {104, 1, "G", 1},     // SNV
      {109, 3, "C", 1},     // deletion ending at the region end
      {111, 1, "TAA", 3},   // insertion on the last base
      {100, 2, "GGGG", 4},  // at the region start
  };
  std::vector<char> buffer;
  std::vector<Haplotype> h = Haplotype::givenAlleles(ref, alleles, buffer);
  ASSERT_EQ(h.size(), alleles.size());
  struct Want {
    const char* bases;
    const char* cigar;
  } want[] = {
      {"ACGTATTCGTACGT", "5M2I7M"},  // M(p - s + 1) I(2) M(e - p - 1)
      {"ACGTATACGT", "5M2D5M"},      // M(p - s + 1) D(2) M(e - p - 3)
      {"ACGTGCGTACGT", "12M"},
      {"ACGTACGTAC", "10M2D0M"},     // trailing M of length 0
      {"ACGTACGTACGTAA", "12M2I0M"},
      {"GGGGGTACGTACGT", "2M2I10M"},
  };
  size_t total = 0;
  for (size_t i = 0; i < h.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(h[i].bases, h[i].length), want[i].bases);
    EXPECT_EQ(h[i].cigar.toString(), want[i].cigar);
    EXPECT_EQ(size_t(h[i].cigar.getReadLength()), h[i].length);
    EXPECT_EQ(h[i].cigar.getReferenceLength(), 12);
    EXPECT_FALSE(h[i].isRef);
    EXPECT_FALSE(h[i].ownsBases);
    EXPECT_EQ(h[i].score, 0);
    EXPECT_EQ(h[i].loc.start, 100);
    EXPECT_EQ(h[i].loc.stop, 112);
    // All share the one buffer, back to back.
    EXPECT_EQ(h[i].bases, buffer.data() + total);
    total += h[i].length;
  }
  EXPECT_EQ(buffer.size(), total);
  EXPECT_EQ(refBases, "ACGTACGTACGT");
}

TEST(Haplotype, NonOwningRecordNeverFreesItsBases) {
  // Deleted through the base class: the malloc'd bases stay the caller's
  // (a free here would show up as a double free or use after free).
  char* bases = static_cast<char*>(malloc(4));
  memcpy(bases, "ACGT", 4);
  Haplotype* h = new Haplotype(bases, 4, GenomeLoc(0, 4, "c"), false, 0, Cigar("4M"));
  delete h;
  EXPECT_EQ(std::string(bases, 4), "ACGT");
  // Copied into a result set, the copy owns a duplicate and frees it.
  {
    AssemblyResultSet set;
    Haplotype given(bases, 4, GenomeLoc(0, 4, "c"), false, 0.25, Cigar("4M"));
    ASSERT_TRUE(set.add(&given));
    Haplotype same(bases, 4, GenomeLoc(0, 4, "c"), true, 0, Cigar("2M2I"));
    EXPECT_FALSE(set.add(&same));
    ASSERT_EQ(set.haplotypes.size(), 1u);
    const Haplotype* c = set.haplotypes[0];
    EXPECT_TRUE(c->ownsBases);
    EXPECT_NE(c->bases, bases);
    EXPECT_EQ(c->score, 0.25);
    EXPECT_EQ(c->cigar.toString(), "4M");
  }
  EXPECT_EQ(std::string(bases, 4), "ACGT");
  free(bases);
}

}  // namespace
