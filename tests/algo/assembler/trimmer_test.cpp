/*
 * Checks how Trimmer narrows an assembly region around its variants and cuts the haplotypes to
 * match. Each test builds a seeded reference, derives haplotypes by editing the text at a known
 * index with a CIGAR that agrees, runs the trimmer and compares the active region, the extended
 * region and the cut haplotypes with positions worked out by hand. Coordinates are half-open and
 * start from the reference's location, so index 150 of a reference placed at 850 is position 1000.
 * Cut haplotypes come back as raw pointers that the test must delete, which Owned does at scope
 * end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Trimmer.h"
#include "support/test_util.h"

namespace {

// Deletes the haplotypes a trim call puts in v. Copying an Owned would delete them twice, so each
// call gets its own.
struct Owned {
  std::vector<Haplotype*> v;
  ~Owned() {
    for (Haplotype* h : v) delete h;
  }
};

// Reference bases over [start, stop): a seeded random text with the given
// insert placed at offset at.
std::string ref_text(int n, unsigned seed, const std::string& insert = "", int at = 0) {
  std::string s;
  std::string r = testutil::random_text(size_t(n) * 2, seed);
  // Each random character gives one base through its value modulo 4, and the cast keeps the index
  // from going negative. Twice n characters are drawn and the surplus is ignored.
  for (char c : r)
    if (s.size() < size_t(n)) s += "ACGT"[uint8_t(c) % 4];
  // The insert overwrites as many bases as it has, so the text stays n long provided at plus its
  // length fits within n.
  if (!insert.empty()) s.replace(size_t(at), insert.size(), insert);
  return s;
}

TEST(Trimmer, NoEventsLeavesEverything) {
  std::string rb = ref_text(300, 1);
  Haplotype ref = Haplotype::reference(rb.c_str(), GenomeLoc(850, 1150, "chr1"));
  Trimmer t;
  // Arbitrary values on another contig act as sentinels: with no event to trim to, both calls must
  // leave them as they are.
  GenomeLoc active(1, 2, "x"), extended(3, 4, "x");
  Owned out;
  std::vector<const Haplotype*> haps = {&ref};
  t.trim(GenomeLoc(900, 1100, "chr1"), 100, ref, haps, {}, active, extended, out.v, nullptr);
  EXPECT_TRUE(out.v.empty());
  EXPECT_EQ(active.start, 1);
  EXPECT_EQ(extended.stop, 4);
  t.trimToEvents(GenomeLoc(900, 1100, "chr1"), ref, haps, {}, active, extended, out.v, nullptr);
  EXPECT_TRUE(out.v.empty());
  EXPECT_EQ(active.stop, 2);
}

TEST(Trimmer, SubstitutionWindow) {
  std::string rb = ref_text(300, 2);
  Haplotype ref = Haplotype::reference(rb.c_str(), GenomeLoc(850, 1150, "chr1"));
  std::string alt = rb;
  alt[150] = alt[150] == 'A' ? 'C' : 'A';  // 1000
  Haplotype h(alt.c_str(), alt.size(), ref.loc, false, 0.5, Cigar("300M"));
  std::vector<const Haplotype*> haps = {&ref, &h};
  GenomeLoc region(900, 1100, "chr1");

  struct Case {
    // The substitution covers [1000, 1001), and 20 bases of padding on each side give [980, 1021).
    // With useEventSpan the active region is the bare event, while the extended region keeps the
    // padding.
    bool useEventSpan;
    int active0, active1, ext0, ext1;
  } cases[] = {{false, 980, 1021, 980, 1021}, {true, 1000, 1001, 980, 1021}};
  for (const Case& c : cases) {
    Trimmer t;
    t.useEventSpan = c.useEventSpan;
    GenomeLoc active, extended;
    Owned out;
    t.trim(region, 100, ref, haps, {}, active, extended, out.v, nullptr);
    EXPECT_EQ(active.start, c.active0);
    EXPECT_EQ(active.stop, c.active1);
    EXPECT_EQ(extended.start, c.ext0);
    EXPECT_EQ(extended.stop, c.ext1);
    EXPECT_STREQ(active.contigName, "chr1");
    // Both haplotypes cut to the extended region, shorter first then bases.
    ASSERT_EQ(out.v.size(), 2u);
    for (Haplotype* o : out.v) {
      EXPECT_EQ(o->loc.start, 980);
      EXPECT_EQ(o->loc.stop, 1021);
      EXPECT_EQ(o->cigar.toString(), "41M");
      EXPECT_TRUE(o->ownsBases);
      EXPECT_EQ(o->length, 41u);
    }
    EXPECT_LT(std::string(out.v[0]->bases), std::string(out.v[1]->bases));
    const Haplotype* cutAlt = out.v[0]->isRef ? out.v[1] : out.v[0];
    // Window start 980 minus reference start 850 is index 130, and 1021 - 980 gives 41 bases.
    EXPECT_EQ(std::string(cutAlt->bases), alt.substr(130, 41));
    EXPECT_EQ(cutAlt->score, 0.5);
  }
}

TEST(Trimmer, TandemRepeatPadding) {
  // CA inserted at the start of a CACACA tract in the middle of a long
  // reference, far from the region's edges.
  const int at = 400;
  std::string rb = ref_text(1000, 3, "GCACACAT", at);
  Haplotype ref = Haplotype::reference(rb.c_str(), GenomeLoc(0, 1000, "c"));
  // The G at index 400 is the base before the insertion, so 401 bases precede the new CA and 599
  // follow. The event is therefore anchored at 400 and covers [400, 401).
  std::string alt = rb.substr(0, at + 1) + "CA" + rb.substr(at + 1);
  Haplotype h(alt.c_str(), alt.size(), ref.loc, false, 0, Cigar("401M2I599M"));
  std::vector<const Haplotype*> haps = {&h};
  GenomeLoc region(0, 1000, "c");
  Trimmer t;
  t.maxExtension = 300;

  std::vector<Event> ev;
  h.getEvents(ref, ev, 0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, Event::INSERTION);
  // The tract is CACACACA (8 bases, four units) in the haplotype.
  EXPECT_EQ(t.eventPadding(ev[0], ref), t.strPadding + 8);

  GenomeLoc active, extended;
  Owned out;
  t.trimToEvents(region, ref, haps, {}, active, extended, out.v, nullptr);
  EXPECT_EQ(active.start, at);
  EXPECT_EQ(active.stop, at + 1);
  // 83 is the padding just checked, strPadding plus the 8 repeat bases. The window [317, 484)
  // holds 84 reference bases up to the anchor and 83 after it, hence 84M2I83M.
  EXPECT_EQ(extended.start, at - 83);
  EXPECT_EQ(extended.stop, at + 1 + 83);
  ASSERT_EQ(out.v.size(), 1u);
  EXPECT_EQ(out.v[0]->cigar.toString(), "84M2I83M");

  Owned out2;
  t.trim(region, 1000, ref, haps, {}, active, extended, out2.v, nullptr);
  // Through trim the same event is widened by 150 on each side, not by 83, so the two entry points
  // must be checked apart.
  EXPECT_EQ(extended.start, at - 150);
  EXPECT_EQ(extended.stop, at + 1 + 150);

  // A single insertion of a non-repeating unit is padded as any indel.
  std::string one(1, rb[200] == 'T' ? 'G' : 'T');
  // The inserted base differs from rb[200], the base right after it, so it does not lengthen a run
  // that starts there.
  std::string alt2 = rb.substr(0, 200) + one + rb.substr(200);
  Haplotype h2(alt2.c_str(), alt2.size(), ref.loc, false, 0, Cigar("200M1I800M"));
  std::vector<Event> ev2;
  h2.getEvents(ref, ev2, 0);
  ASSERT_EQ(ev2.size(), 1u);
  EXPECT_EQ(t.eventPadding(ev2[0], ref), t.indelPadding);
  // Substitutions get the SNP padding.
  Event snp;
  snp.type = Event::SUBSTITUTION;
  EXPECT_EQ(t.eventPadding(snp, ref), t.snpPadding);
}

TEST(Trimmer, DropsCutsStartingWithAnIndelAndDuplicates) {
  std::string rb = ref_text(300, 4);
  Haplotype ref = Haplotype::reference(rb.c_str(), GenomeLoc(850, 1150, "chr1"));
  // Only the substitution at 1000 overlaps the region [990, 1010): the
  // window becomes [979, 1021).
  std::string snp = rb;
  snp[150] = snp[150] == 'G' ? 'T' : 'G';
  Haplotype hs(snp.c_str(), snp.size(), ref.loc, false, 0, Cigar("300M"));
  // An insertion right at the window's start: its cut would begin with it.
  std::string ins = rb.substr(0, 129) + "GG" + rb.substr(129);
  Haplotype hi(ins.c_str(), ins.size(), ref.loc, false, 0, Cigar("129M2I171M"));
  // A difference outside the window: its cut equals the reference's.
  std::string far = rb;
  far[10] = far[10] == 'A' ? 'C' : 'A';
  Haplotype hf(far.c_str(), far.size(), ref.loc, false, 0, Cigar("300M"));
  Trimmer t;
  GenomeLoc active, extended;
  Owned out;
  t.trim(GenomeLoc(990, 1010, "chr1"), 100, ref, std::vector<const Haplotype*>{&ref, &hs, &hi, &hf}, {}, active,
         extended, out.v, nullptr);
  EXPECT_EQ(active.start, 990);
  EXPECT_EQ(active.stop, 1010);
  EXPECT_EQ(extended.start, 979);
  EXPECT_EQ(extended.stop, 1021);
  // Four haplotypes go in and two come out: the reference and the substitution. The insertion's
  // cut is dropped, and the cut of hf, changed only at position 860, duplicates the reference's.
  ASSERT_EQ(out.v.size(), 2u);
  std::vector<std::string> bases;
  for (Haplotype* o : out.v) {
    EXPECT_EQ(o->cigar.toString(), "42M");
    bases.push_back(o->bases);
  }
  EXPECT_LT(bases[0], bases[1]);
  // Sorting by bases may put either one first, so the test asks that exactly one of them equals
  // the reference slice.
  EXPECT_TRUE((bases[0] == rb.substr(129, 42)) != (bases[1] == rb.substr(129, 42)));
}

TEST(Trimmer, ExtendOverIndelsAndPadByDeletions) {
  std::string rb = ref_text(400, 5);
  Haplotype ref = Haplotype::reference(rb.c_str(), GenomeLoc(0, 400, "c"));
  // A deletion of 3 bases whose anchor sits at 200.
  std::string del = rb.substr(0, 201) + rb.substr(204);
  Haplotype hd(del.c_str(), del.size(), ref.loc, false, 0, Cigar("201M3D196M"));
  std::vector<Event> ev;
  hd.getEvents(ref, ev, 0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].loc.start, 200);
  EXPECT_EQ(ev[0].loc.stop, 204);
  std::vector<const Haplotype*> haps = {&ref, &hd};
  GenomeLoc region(100, 300, "c");

  // With the event span and no padding the extended region is the event;
  // its edges touch the indel's marks and widen by one on each side.
  Trimmer t;
  t.useEventSpan = true;
  t.indelPadding = 0;
  GenomeLoc active, extended;
  Owned plain;
  t.trim(region, 0, ref, haps, {}, active, extended, plain.v, nullptr);
  EXPECT_EQ(extended.start, 200);
  EXPECT_EQ(extended.stop, 204);
  // The deletion's haplotype cut to [200, 204) would end in the deletion.
  ASSERT_EQ(plain.v.size(), 1u);
  EXPECT_TRUE(plain.v[0]->isRef);

  t.extendOverIndels = true;
  Owned wide;
  t.trim(region, 0, ref, haps, {}, active, extended, wide.v, nullptr);
  // Two more bases on each side turn the deletion's cut into 3M3D2M, matched at both ends, so both
  // haplotypes survive.
  EXPECT_EQ(extended.start, 198);
  EXPECT_EQ(extended.stop, 206);
  ASSERT_EQ(wide.v.size(), 2u);

  // The first option is switched off again so that the growth seen next comes from padByDeletions
  // alone.
  t.extendOverIndels = false;
  t.padByDeletions = true;
  Owned padded;
  t.trim(region, 0, ref, haps, {}, active, extended, padded.v, nullptr);
  EXPECT_EQ(extended.start, 200);  // only the haplotype region grows
  ASSERT_EQ(padded.v.size(), 2u);
  for (Haplotype* o : padded.v) {
    // The haplotype region gains four bases on each side of [200, 204), so the deletion's cut is
    // 5M3D4M and is kept.
    EXPECT_EQ(o->loc.start, 196);
    EXPECT_EQ(o->loc.stop, 208);
  }
}

TEST(Trimmer, DebugListing) {
  std::string rb = ref_text(300, 6);
  Haplotype ref = Haplotype::reference(rb.c_str(), GenomeLoc(850, 1150, "chr1"));
  std::string alt = rb;
  alt[150] = alt[150] == 'A' ? 'C' : 'A';
  Haplotype h(alt.c_str(), alt.size(), ref.loc, false, 0, Cigar("300M"));
  Trimmer t;
  GenomeLoc active, extended;
  Owned out;
  char* buf = nullptr;
  size_t n = 0;
  FILE* f = open_memstream(&buf, &n);
  t.trim(GenomeLoc(900, 1100, "chr1"), 100, ref, std::vector<const Haplotype*>{&ref, &h}, {}, active, extended,
         out.v, f);
  // Closing the stream flushes it and settles buf and n, so they are read only afterwards. The
  // buffer comes from malloc and is released with free.
  fclose(f);
  std::string text(buf, n);
  free(buf);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // listing prints 1-based inclusive ranges: [980, 1021) appears as 981-1021, and the event [1000,
  // 1001) as 1001-1001.
  EXPECT_EQ(text.rfind("after trim :\nactive region chr1:981-1021\nextended active region chr1:981-1021\n"
                       "haplotype region chr1:981-1021\nrefHaplotype : bases=",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\n0 : bases="), std::string::npos);
  EXPECT_NE(text.find("\n1 : bases="), std::string::npos);
  EXPECT_NE(text.find("events=EventMap{chr1:1001-1001/"), std::string::npos);
}

TEST(TrimmerDeath, OperatorsAHaplotypeNeverCarries) {
  std::string rb = ref_text(100, 7);
  Haplotype ref = Haplotype::reference(rb.c_str(), GenomeLoc(0, 100, "c"));
  std::string alt = rb;
  alt[50] = alt[50] == 'A' ? 'C' : 'A';
  // 45M10N45M spans 100 reference bases but uses 90 haplotype bases, which is why the length
  // passed is 90. The N operator is what must stop the cut.
  Haplotype h(alt.c_str(), 90, ref.loc, false, 0, Cigar("45M10N45M"));
  Trimmer t;
  GenomeLoc active, extended;
  std::vector<Haplotype*> out;
  std::vector<Event> extra;
  Haplotype snp(alt.c_str(), alt.size(), ref.loc, false, 0, Cigar("100M"));
  // The event comes from a plain substitution haplotype and is passed in as an extra, so the
  // trimmer has a variant to work around that does not depend on h.
  snp.getEvents(ref, extra, 0);
  // The statement runs in a child process, so out stays empty here and needs no Owned. The death
  // message must contain trimCigar, which ties the abort to the cutting step.
  EXPECT_DEATH(t.trim(GenomeLoc(0, 100, "c"), 10, ref, std::vector<const Haplotype*>{&h}, extra, active, extended,
                      out, nullptr),
               "trimCigar");
}

}  // namespace
