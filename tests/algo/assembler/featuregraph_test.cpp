// The feature-graph assembler on hand-made read windows: per-position
// features, their selection, haplotype rendering and output order; the
// soft-clip extension; read scaffolds and their colouring.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "readdata/samhandle.h"

using namespace FeatureGraph;

namespace {

// The region [100, 140) of contig "c".
const std::string REF = "GATCCTGAGCACTGGTCAGTTCAGGATCCATTTACGCATG";
constexpr uint32_t kStart = 100, kEnd = 140;

class Reads {
 public:
  Reads() : info_("@SQ\tSN:c\tLN:1000\n") {}

  // A read at 0-based pos with the given CIGAR, bases and qualities ('I' 40,
  // '#' 2); qual empty: all 'I'. Its window spans the whole read.
  const Read* add(const std::string& name, uint32_t pos, const std::string& cigar, const std::string& seq,
                  std::string qual = "", int mapq = 60, int flag = 0) {
    if (qual.empty()) qual.assign(seq.size(), 'I');
    std::string line = name + "\t" + std::to_string(flag) + "\tc\t" + std::to_string(pos + 1) + "\t" +
                       std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + qual + "\n";
    bam1_t* b = bam1_init();
    parseSamLine(&info_, line.data(), int(line.size()), b, nullptr, nullptr, 0);
    owned_.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
    bam1_free(b);
    const Read* r = owned_.back().get();
    int lead = 0, trail = 0;
    r->getSoftClipLengths(lead, trail);
    window(r, 0, r->len, r->pos - uint32_t(lead), r->end + uint32_t(trail));
    return r;
  }
  void window(const Read* r, int soff, int eoff, uint32_t sloc, uint32_t eloc) {
    ReadClip c;
    c.read = r;
    c.soff = soff;
    c.eoff = eoff;
    c.sloc = sloc;
    c.eloc = eloc;
    c.s0 = r->pos;
    c.e0 = r->end;
    clips.push_back(c);
  }
  // A read of the reference bases [pos, pos + n) with the given changes
  // (offset in the read -> base).
  const Read* ref(const std::string& name, uint32_t pos, int n, std::vector<std::pair<int, char>> changes = {},
                  int mapq = 60) {
    std::string s = REF.substr(pos - kStart, size_t(n));
    for (auto [o, b] : changes) s[size_t(o)] = b;
    return add(name, pos, std::to_string(n) + "M", s, "", mapq);
  }

  std::vector<ReadClip> clips;

 private:
  SamHeaderInfo info_;
  std::vector<std::unique_ptr<BAMRead>> owned_;
};

Haplotype refHap() { return Haplotype::reference(REF.c_str(), GenomeLoc(int(kStart), int(kEnd), "c")); }

std::vector<std::string> basesOf(const AssemblyResultSet& s) {
  std::vector<std::string> v;
  for (const Haplotype* h : s.haplotypes) v.emplace_back(h->bases, h->length);
  return v;
}

std::string withBase(std::string s, size_t at, char b) {
  s[at] = b;
  return s;
}

FeatureGraphAssembler::Param params() { return FeatureGraphAssembler::Param(); }

std::vector<std::pair<std::string, uint32_t>> alleles(const LocusFeatureSet& f) {
  std::vector<std::pair<std::string, uint32_t>> v;
  for (const auto& x : f.features) v.emplace_back(x.allele, x.count);
  return v;
}

using AL = std::vector<std::pair<std::string, uint32_t>>;

// ---------------------------------------------------------------- features

TEST(FeatureGraphAssembler, NoUsableReadGivesOnlyTheReference) {
  struct Case {
    const char* what;
    int mapq, flag;
    int soff, eoff;
    uint32_t sloc, eloc;
  };
  // Every read carries a SNV at 110 that would otherwise be a single locus.
  const Case cases[] = {
      {"mapping quality below 20", 19, 0, 0, 30, 100, 130},
      {"window of 9 bases", 60, 0, 0, 9, 100, 109},
      {"window left of the region", 60, 0, 0, 30, 60, 100},
      {"window right of the region", 60, 0, 0, 30, 140, 170},
  };
  for (const Case& c : cases) {
    Reads rs;
    for (int k = 0; k < 3; ++k) {
      const Read* r = rs.ref("r" + std::to_string(k), 100, 30, {{10, 'T'}}, c.mapq);
      rs.clips.back().soff = c.soff;
      rs.clips.back().eoff = c.eoff;
      rs.clips.back().sloc = c.sloc;
      rs.clips.back().eloc = c.eloc;
      (void)r;
    }
    auto p = params();
    FeatureGraphAssembler fga(&p, 0);
    AssemblyResultSet out;
    Haplotype ref = refHap();
    fga.assemble(ref, rs.clips, out);
    ASSERT_EQ(out.haplotypes.size(), 1u) << c.what;
    EXPECT_TRUE(out.haplotypes[0]->isRef) << c.what;
    EXPECT_EQ(basesOf(out)[0], REF) << c.what;
    // A set that already holds the reference gains nothing.
    fga.assemble(ref, rs.clips, out);
    EXPECT_EQ(out.haplotypes.size(), 1u) << c.what;
  }
  // A mate on another contig takes the read out as well, and so does a
  // CIGAR longer than the read or a window beyond the read's bases.
  for (int what = 0; what < 3; ++what) {
    Reads rs;
    for (int k = 0; k < 3; ++k) {
      Read* r = const_cast<Read*>(rs.ref("m" + std::to_string(k), 100, 30, {{10, 'T'}}));
      if (what == 0) r->xflag |= BAM_XF_BADMATE;
      if (what == 1) {  // a CIGAR of 31 bases over 30
        static const bam_cigar_t longer[] = {31u << 4};
        r->cigar = longer;
      }
      if (what == 2) rs.clips.back().eoff = 31;
    }
    auto p = params();
    AssemblyResultSet out;
    FeatureGraphAssembler(&p, 0).assemble(refHap(), rs.clips, out);
    EXPECT_EQ(out.haplotypes.size(), 1u) << what;
  }
}

TEST(FeatureGraphAssembler, SingleLociAreAppliedToOneHaplotype) {
  Reads rs;
  // 110 A>T in three reads, a 2-base deletion at 125-126 in two, one read
  // without either.
  for (int k = 0; k < 3; ++k) rs.ref("s" + std::to_string(k), 100, 20, {{10, 'T'}});
  for (int k = 0; k < 2; ++k)
    rs.add("d" + std::to_string(k), 115, "10M2D10M", REF.substr(15, 10) + REF.substr(27, 10));
  auto p = params();
  AssemblyResultSet out;
  FeatureGraphAssembler(&p, 0).assemble(refHap(), rs.clips, out);
  std::string want = withBase(REF, 10, 'T');
  want.erase(25, 2);
  ASSERT_EQ(basesOf(out), (std::vector<std::string>{REF, want}));
  EXPECT_TRUE(out.haplotypes[0]->isRef);
  EXPECT_FALSE(out.haplotypes[1]->isRef);
  EXPECT_EQ(out.haplotypes[1]->cigar.toString(), "25M2D13M");
  EXPECT_EQ(out.haplotypes[1]->loc.start, 100);
  EXPECT_EQ(out.haplotypes[1]->loc.stop, 140);
  EXPECT_EQ(out.haplotypes[1]->score, 0);
}

TEST(FeatureGraphAssembler, OnePolymorphicLocusGivesReferenceAndAlternate) {
  Reads rs;
  for (int k = 0; k < 3; ++k) rs.ref("a" + std::to_string(k), 100, 30);
  for (int k = 0; k < 3; ++k) rs.ref("g" + std::to_string(k), 100, 30, {{10, 'G'}});
  auto p = params();
  testing::internal::CaptureStderr();
  AssemblyResultSet out;
  FeatureGraphAssembler(&p, 4).assemble(refHap(), rs.clips, out);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(basesOf(out), (std::vector<std::string>{REF, withBase(REF, 10, 'G')}));
  EXPECT_EQ(out.haplotypes[1]->cigar.toString(), "40M");
  // The copy's count is the source count plus one per kept allele.
  EXPECT_NE(err.find("Features at c:110(A,8) A(3) G(3) \n"), std::string::npos) << err;
  EXPECT_NE(err.find("total haplotype: 2 \n"), std::string::npos) << err;
  EXPECT_NE(err.find("select 2 haplotypes\nhaplotype 0 : "), std::string::npos) << err;
  EXPECT_NE(err.find("haplotype 1 : "), std::string::npos) << err;
  // Without the debug bit nothing is printed.
  testing::internal::CaptureStderr();
  AssemblyResultSet quiet;
  FeatureGraphAssembler(&p, 0).assemble(refHap(), rs.clips, quiet);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FeatureGraphAssembler, DeletionAndInsertionNextToLowQualityBases) {
  Reads rs;
  // Deletion of 110-111 after the low-quality base at 109.
  std::string q1(30, 'I');
  q1[9] = '#';
  rs.add("del", 100, "10M2D20M", REF.substr(0, 10) + REF.substr(12, 20), q1);
  // Insertion of CT before 120 followed by the low-quality base at 120.
  std::string q2(22, 'I');
  q2[12] = '#';
  rs.add("ins", 110, "10M2I10M", REF.substr(10, 10) + "CT" + REF.substr(20, 10), q2);
  auto p = params();
  std::vector<LocusFeatureSet> sets;
  collectFeatures(kStart, kEnd, REF.c_str(), rs.clips, p, sets, nullptr);
  ASSERT_EQ(sets.size(), 40u);
  EXPECT_EQ(sets[9].count, 0u);  // the low-quality base adds nothing
  EXPECT_EQ(alleles(sets[10]), (AL{{"", 1}, {"A", 1}}));
  EXPECT_EQ(alleles(sets[11]), (AL{{"", 1}, {"C", 1}}));
  EXPECT_EQ(alleles(sets[20]), (AL{{REF.substr(20, 1), 1}, {"CT" + REF.substr(20, 1), 1}}));
  EXPECT_EQ(sets[20].locus, 120u);
  EXPECT_EQ(sets[20].refBase, REF[20]);
  EXPECT_EQ(sets[20].count, 2u);
}

TEST(FeatureGraphAssembler, OverlappingMatesUseCappedQualities) {
  // Two mates overlapping over 110-129; at 120 they disagree (G against T).
  Reads rs;
  rs.ref("frag", 100, 30, {{20, 'G'}});
  rs.ref("frag", 110, 30, {{10, 'T'}});
  auto p = params();
  std::vector<LocusFeatureSet> sets;
  collectFeatures(kStart, kEnd, REF.c_str(), rs.clips, p, sets, nullptr);
  EXPECT_EQ(alleles(sets[20]), (AL{{"G", 1}, {"T", 1}}));
  EXPECT_EQ(sets[15].count, 2u);
  // Linked: agreeing overlap bases are capped at 30, disagreeing ones at 0.
  ASSERT_TRUE(rs.clips[0].linkMate(&rs.clips[1], 30, 0, 255));
  collectFeatures(kStart, kEnd, REF.c_str(), rs.clips, p, sets, nullptr);
  EXPECT_EQ(sets[20].count, 0u);
  EXPECT_EQ(sets[15].count, 2u);
  EXPECT_EQ(sets[5].count, 1u);
  // A cap of 15 is not above the minimum base quality: only the parts
  // outside the overlap count.
  ASSERT_TRUE(rs.clips[0].linkMate(&rs.clips[1], 15, 0, 255));
  collectFeatures(kStart, kEnd, REF.c_str(), rs.clips, p, sets, nullptr);
  EXPECT_EQ(sets[15].count, 0u);
  EXPECT_EQ(sets[5].count, 1u);
  EXPECT_EQ(sets[35].count, 1u);
}

TEST(FeatureGraphAssembler, InsertionAtTheWindowEndAndItsRendering) {
  Reads rs;
  // The window ends at the insertion before 110: the allele is CT alone.
  rs.add("i", 100, "10M2I10M", REF.substr(0, 10) + "CT" + REF.substr(10, 10));
  rs.clips.back().eoff = 12;
  rs.clips.back().eloc = 110;
  auto p = params();
  std::vector<LocusFeatureSet> sets;
  collectFeatures(kStart, kEnd, REF.c_str(), rs.clips, p, sets, nullptr);
  EXPECT_EQ(alleles(sets[10]), (AL{{"CT", 1}}));
  EXPECT_EQ(sets[11].count, 0u);

  const GenomeLoc region(100, 140, "c");
  auto single = [](const std::string& allele) {
    LocusFeatureSet f;
    f.locus = 110;
    f.refBase = REF[10];
    f.addFeature(allele, 3);
    return std::vector<LocusFeatureSet>{f};
  };
  // CTA: the insertion CT before the reference base A, realign off.
  std::unique_ptr<Haplotype> h(createHaplotype({}, {}, single("CTA"), region, REF.c_str(), false));
  EXPECT_EQ(std::string(h->bases, h->length), REF.substr(0, 10) + "CT" + REF.substr(10));
  EXPECT_EQ(h->cigar.toString(), "10M2I30M");
  EXPECT_FALSE(h->isRef);
  // CT alone replaces the base at 110: I 1 and M 1.
  h.reset(createHaplotype({}, {}, single("CT"), region, REF.c_str(), false));
  EXPECT_EQ(std::string(h->bases, h->length), REF.substr(0, 10) + "CT" + REF.substr(11));
  EXPECT_EQ(h->cigar.toString(), "10M1I30M");
  // With realign the CIGAR comes from the alignment.
  h.reset(createHaplotype({}, {}, single("CTA"), region, REF.c_str(), true));
  EXPECT_EQ(h->cigar.getReferenceLength(), 40);
  EXPECT_EQ(h->cigar.getReadLength(), 42);
}

TEST(FeatureGraphAssembler, SelectionByCountAndShare) {
  LocusFeatureSet s;
  s.locus = 120;
  s.refBase = 'A';
  for (int k = 0; k < 90; ++k) s.addFeature("A", 1);
  for (int k = 0; k < 2; ++k) s.addFeature("G", 1);
  s.addFeature("T", 1);
  for (int k = 0; k < 2; ++k) s.addFeature("", 1);
  for (int k = 0; k < 5; ++k) s.addFeature("CA", 1);
  ASSERT_EQ(s.count, 100u);
  auto p = params();
  std::vector<LocusFeatureSet> multi, single;
  selectFeatures({s}, p, multi, single);
  ASSERT_EQ(multi.size(), 1u);
  EXPECT_EQ(alleles(multi[0]), (AL{{"A", 90}, {"G", 2}, {"", 2}, {"CA", 5}}));
  EXPECT_EQ(multi[0].count, 104u);
  p.minIndelRatio = 0.03;  // 2 of 100 is too few for an indel now
  p.minSnpSupport = 3;
  selectFeatures({s}, p, multi, single);
  EXPECT_EQ(alleles(multi[0]), (AL{{"A", 90}, {"CA", 5}}));
  p.minDepth = 101;
  selectFeatures({s}, p, multi, single);
  EXPECT_TRUE(multi.empty());
  EXPECT_TRUE(single.empty());
  // One kept allele: dropped when it is the reference base, else single.
  p = params();
  p.minSnpRatio = 0.5;
  p.minIndelRatio = 0.5;
  selectFeatures({s}, p, multi, single);
  EXPECT_TRUE(multi.empty());
  EXPECT_TRUE(single.empty());
  s.refBase = 'C';
  selectFeatures({s}, p, multi, single);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(alleles(single[0]), (AL{{"A", 90}}));
}

TEST(FeatureGraphAssembler, OutputOrderIsScoreThenLengthThenBases) {
  const GenomeLoc loc(100, 104, "c");
  Haplotype ref("ACGT", 4, loc, true, 0);
  Haplotype a("TTTT", 4, loc, false, 1.0000005);
  Haplotype b("AAAA", 4, loc, false, 1.0000001);  // same score at 1e-6
  Haplotype c("GGG", 3, loc, false, 1.0000009);   // shorter
  Haplotype d("CCCCC", 5, loc, false, 2.0);
  Haplotype e("AAAAAA", 6, loc, false, 3000.0);  // both saturate
  Haplotype f("AAAAA", 5, loc, false, 2500.0);
  std::vector<const Haplotype*> v = {&a, &b, &c, &ref, &d, &e, &f};
  sortHaplotypes(v, &ref);
  std::vector<std::string> got;
  for (const Haplotype* h : v) got.emplace_back(h->bases, h->length);
  EXPECT_EQ(got, (std::vector<std::string>{"ACGT", "AAAAA", "AAAAAA", "CCCCC", "GGG", "AAAA", "TTTT"}));

  // One locus with three alleles: all score 0, so shorter first.
  Reads rs;
  for (int k = 0; k < 3; ++k) rs.ref("a" + std::to_string(k), 100, 30, {{10, 'G'}});
  for (int k = 0; k < 3; ++k) rs.add("d" + std::to_string(k), 100, "10M1D19M", REF.substr(0, 10) + REF.substr(11, 19));
  for (int k = 0; k < 3; ++k) rs.ref("r" + std::to_string(k), 100, 30);
  auto p = params();
  AssemblyResultSet out;
  FeatureGraphAssembler(&p, 0).assemble(refHap(), rs.clips, out);
  std::string del = REF;
  del.erase(10, 1);
  EXPECT_EQ(basesOf(out), (std::vector<std::string>{REF, del, withBase(REF, 10, 'G')}));
  // Haplotypes from another assembler stay first; repeated bases are dropped.
  AssemblyResultSet pre;
  Haplotype g = refHap();
  pre.add(&g);
  std::string other = withBase(REF, 10, 'G');
  Haplotype o(other.c_str(), other.size(), GenomeLoc(100, 140, "c"), false);
  pre.add(&o);
  FeatureGraphAssembler(&p, 0).assemble(refHap(), rs.clips, pre);
  EXPECT_EQ(basesOf(pre), (std::vector<std::string>{REF, other, del}));
}

// ---------------------------------------------------------------- soft clips

struct ClipRun {
  std::vector<LocusFeatureSet> sets;
  std::vector<LocusSoftClip> clips;
  std::vector<LocusSoftClipInfo> records;
};

ClipRun runClips(const Reads& rs, int32_t thresh = 0) {
  ClipRun r;
  auto p = params();
  p.extendSoftClip = 1;
  collectFeatures(kStart, kEnd, REF.c_str(), rs.clips, p, r.sets, &r.clips);
  handleSoftClips(kStart, kEnd, REF.c_str(), r.clips, r.sets, r.records, thresh);
  return r;
}

std::string rc(std::string s) { return std::string(s.rbegin(), s.rend()); }

TEST(FeatureGraphAssemblerSoftClip, LeadingClipsGroupByPrefix) {
  Reads rs;
  // Stored (reversed) texts ACG, AC and ACG again at 120.
  const Read* r1 = rs.add("x1", 120, "3S15M", rc("ACG") + REF.substr(20, 15));
  const Read* r2 = rs.add("x2", 120, "2S15M", rc("AC") + REF.substr(20, 15));
  const Read* r3 = rs.add("x3", 120, "3S15M", rc("ACG") + REF.substr(20, 15));
  // A different text of equal length stays apart.
  const Read* r4 = rs.add("x4", 120, "3S15M", rc("TTG") + REF.substr(20, 15));
  ClipRun run = runClips(rs);
  const auto& m = run.clips[20].leading;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.begin()->first, "ACG");  // longest first, then bytes
  EXPECT_EQ(std::next(m.begin())->first, "TTG");
  const auto& recs = run.records[20].leading;
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].text, "ACG");
  std::vector<const Read*> want = {r1, r2, r3};
  std::sort(want.begin(), want.end(), std::less<const Read*>());
  EXPECT_EQ(recs[0].reads, want);
  EXPECT_EQ(recs[1].text, "TTG");
  EXPECT_EQ(recs[1].reads, (std::vector<const Read*>{r4}));
  EXPECT_TRUE(run.records[20].trailing.empty());
}

TEST(FeatureGraphAssemblerSoftClip, QualityScanOfClips) {
  struct Case {
    const char* what;
    std::string cigar, seqClip, qual;  // qual over the whole read
    bool leading;
    std::string text;  // "" = ignored
  };
  const std::string body = REF.substr(20, 15);
  const std::string good(15, 'I');
  const Case cases[] = {
      // Leading: the scan starts at the first aligned base; the outermost
      // clip base is never examined.
      {"leading, all good", "3S15M", "TGA", "III" + good, true, rc("TGA")},
      {"leading, outermost base bad", "3S15M", "TGA", "#II" + good, true, rc("TGA")},
      {"leading, first aligned base bad", "3S15M", "TGA", "III#" + good.substr(1), true, ""},
      {"leading, middle base bad", "3S15M", "TGA", "I#I" + good, true, rc("GA")},
      {"leading after a hard clip", "4H3S15M", "TGA", "III" + good, true, rc("TGA")},
      // Trailing: the scan starts at the first clipped base.
      {"trailing, all good", "15M3S", "TGA", good + "III", false, "TGA"},
      {"trailing, first clipped base bad", "15M3S", "TGA", good + "#II", false, ""},
      {"trailing, third clipped base bad", "15M3S", "TGA", good + "II#", false, "TG"},
  };
  for (const Case& c : cases) {
    Reads rs;
    const bool lead = c.leading;
    rs.add("r", lead ? 120 : 105, c.cigar, lead ? c.seqClip + body : REF.substr(5, 15) + c.seqClip, c.qual);
    ClipRun run = runClips(rs);
    const auto& m = lead ? run.clips[20].leading : run.clips[20].trailing;
    if (c.text.empty()) {
      EXPECT_TRUE(m.empty()) << c.what;
    } else {
      ASSERT_EQ(m.size(), 1u) << c.what;
      EXPECT_EQ(m.begin()->first, c.text) << c.what;
    }
  }
}

TEST(FeatureGraphAssemblerSoftClip, ClipAtTheRegionStartMakesARecordOnly) {
  Reads rs;
  rs.add("r", 100, "4S20M", "ACGT" + REF.substr(0, 20));
  ClipRun run = runClips(rs);
  ASSERT_EQ(run.records[0].leading.size(), 1u);
  EXPECT_EQ(run.records[0].leading[0].text, rc("ACGT"));
  EXPECT_TRUE(run.records[0].leading[0].features.empty());
  for (const auto& s : run.sets) EXPECT_LE(s.count, 1u);
}

TEST(FeatureGraphAssemblerSoftClip, GroupAlignedAsFourMatches) {
  Reads rs;
  // Three reads end at 120 with the clip of the next four reference bases,
  // the third one changed (a mismatch still aligns as M).
  std::string clip = REF.substr(20, 4);
  clip[2] = clip[2] == 'A' ? 'C' : 'A';
  for (int k = 0; k < 3; ++k) rs.add("t" + std::to_string(k), 105, "15M4S", REF.substr(5, 15) + clip);
  ClipRun run = runClips(rs);
  ASSERT_EQ(run.records[20].trailing.size(), 1u);
  const ClipRecord& rec = run.records[20].trailing[0];
  EXPECT_EQ(rec.reads.size(), 3u);
  ASSERT_EQ(rec.features.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(rec.features[size_t(k)].pos, 120u + uint32_t(k));
    EXPECT_EQ(rec.features[size_t(k)].allele, clip.substr(size_t(k), 1));
    EXPECT_EQ(alleles(run.sets[20 + size_t(k)]), (AL{{clip.substr(size_t(k), 1), 3}}));
    EXPECT_EQ(run.sets[20 + size_t(k)].count, 1u);  // one per group
  }
  // A leading group whose clip carries an insertion: anchor base before it.
  Reads ls;
  const std::string lead = REF.substr(10, 5) + "GGG" + REF.substr(15, 5);  // read order, ends at 120
  for (int k = 0; k < 3; ++k) ls.add("l" + std::to_string(k), 120, "13S15M", lead + REF.substr(20, 15));
  ClipRun lr = runClips(ls);
  ASSERT_EQ(lr.records[20].leading.size(), 1u);
  const ClipRecord& lrec = lr.records[20].leading[0];
  bool sawIns = false;
  for (const auto& f : lrec.features)
    if (f.allele.size() > 1) {
      sawIns = true;
      EXPECT_EQ(f.allele.size(), 4u);  // anchor base and GGG
      EXPECT_EQ(f.allele.substr(1), "GGG");
      EXPECT_EQ(f.allele[0], REF[f.pos - kStart]);
    }
  EXPECT_TRUE(sawIns);
  EXPECT_EQ(lrec.features.front().pos, 110u);
  EXPECT_EQ(lrec.features.back().pos, 119u);
}

TEST(FeatureGraphAssemblerSoftClip, ScoreThresholdIsSigned) {
  // Trailing clips at 120: a perfect one (score 100 for 4 bases) and one of
  // four mismatches (negative score).
  const std::string good = REF.substr(20, 4);
  const std::string bad = "GGGG";
  struct Case {
    int32_t thresh;
    bool goodKept, badKept;
  };
  const Case cases[] = {
      {0, true, false},     // a negative score no longer passes at 0
      {-10, true, false},   // a well-aligned clip passes at -10
      {25, true, false},    // 25 x 4 <= 100
      {26, false, false},
      {-200, true, true},   // -800 is below any score of four bases
  };
  for (const Case& c : cases) {
    for (int which = 0; which < 2; ++which) {
      Reads rs;
      rs.add("t", 105, "15M4S", REF.substr(5, 15) + (which ? bad : good));
      ClipRun run = runClips(rs, c.thresh);
      ASSERT_EQ(run.records[20].trailing.size(), 1u);
      const bool kept = !run.records[20].trailing[0].features.empty();
      EXPECT_EQ(kept, which ? c.badKept : c.goodKept) << "thresh " << c.thresh << " clip " << which;
    }
  }
}

TEST(FeatureGraphAssemblerSoftClip, ClippedInsertionBecomesAHaplotype) {
  Reads rs;
  // Reads with the 6-base insertion TTTTTT at 120 soft-clipped by the
  // aligner: 5 end in a trailing clip, 5 start with a leading clip.
  const std::string ins = "TTTTTT";
  for (int k = 0; k < 5; ++k) rs.add("t" + std::to_string(k), 100, "20M14S", REF.substr(0, 20) + ins + REF.substr(20, 8));
  for (int k = 0; k < 5; ++k) rs.add("l" + std::to_string(k), 120, "14S20M", REF.substr(12, 8) + ins + REF.substr(20, 20));
  for (int k = 0; k < 5; ++k) rs.ref("r" + std::to_string(k), 100, 40);
  auto p = params();
  AssemblyResultSet off;
  FeatureGraphAssembler(&p, 0).assemble(refHap(), rs.clips, off);
  EXPECT_EQ(basesOf(off), (std::vector<std::string>{REF}));
  p.extendSoftClip = 1;
  p.extendSoftClipThresh = -10;
  testing::internal::CaptureStderr();
  AssemblyResultSet on;
  FeatureGraphAssembler(&p, 4).assemble(refHap(), rs.clips, on);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string want = REF.substr(0, 20) + ins + REF.substr(20);
  auto got = basesOf(on);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], REF);
  EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << err;
  EXPECT_NE(err.find("trailing softclip at c:120 "), std::string::npos) << err;
  EXPECT_NE(err.find("leading softclip at c:120 "), std::string::npos) << err;
  for (const Haplotype* h : on.haplotypes) {
    EXPECT_EQ(h->cigar.getReferenceLength(), 40);
    EXPECT_EQ(h->cigar.getReadLength(), int(h->length));
  }
}

// ---------------------------------------------------------------- scaffolds

std::vector<LocusFeatureSet> twoLoci() {
  std::vector<LocusFeatureSet> multi(2);
  const uint32_t loci[] = {110, 130};
  for (int i = 0; i < 2; ++i) {
    multi[size_t(i)].locus = loci[i];
    multi[size_t(i)].refBase = REF[loci[i] - kStart];
    multi[size_t(i)].addFeature(std::string(1, REF[loci[i] - kStart]), 5);
    multi[size_t(i)].addFeature("G", 4);
  }
  return multi;
}

std::vector<ScaffoldWithScore> color(const ScaffoldMap& m, uint32_t maxH = 128) {
  auto v = scaffoldVertices(m);
  std::vector<ScaffoldWithScore> colors;
  colorScaffolds(twoLoci(), v, maxH, colors);
  return colors;
}

TEST(FeatureGraphAssemblerScaffold, MapOrderPutsUncoveredLast) {
  ScaffoldMap m;
  m[{-1, 0}] = 1;
  m[{1, 1}] = 1;
  m[{0, -1}] = 1;
  m[{0, 0}] = 1;
  std::vector<FeatureSetScaffold> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<FeatureSetScaffold>{{0, 0}, {0, -1}, {1, 1}, {-1, 0}}));
  auto vs = scaffoldVertices(m);
  EXPECT_EQ(vs[1].first, 0);
  EXPECT_EQ(vs[1].end, 1);
  EXPECT_EQ(vs[3].first, 1);
  EXPECT_EQ(vs[3].end, 2);
  EXPECT_EQ(scaffoldText({0, 1}, twoLoci()), "0:110_A+1:130_G+");
  EXPECT_EQ(scaffoldText({-1, 1}, twoLoci()), "1:130_G+");
}

TEST(FeatureGraphAssemblerScaffold, GreedyColouring) {
  // 5 x (0,0), 4 x (1,1), 2 x (0,-1): colours (0,0) with 7 and (1,1) with 4.
  ScaffoldMap m = {{{0, 0}, 5}, {{1, 1}, 4}, {{0, -1}, 2}};
  auto colors = color(m);
  ASSERT_EQ(colors.size(), 2u);
  EXPECT_EQ(colors[0].scaffold, (FeatureSetScaffold{0, 0}));
  EXPECT_EQ(colors[0].score, 7);
  EXPECT_EQ(colors[1].scaffold, (FeatureSetScaffold{1, 1}));
  EXPECT_EQ(colors[1].score, 4);
  // maxHaplotypes 1 keeps the best.
  colors = color(m, 1);
  ASSERT_EQ(colors.size(), 1u);
  EXPECT_EQ(colors[0].score, 7);
  // A scaffold on index 1 only joins the higher of two compatible colours.
  colors = color({{{0, 0}, 7}, {{1, -1}, 4}, {{-1, 0}, 1}});
  ASSERT_EQ(colors.size(), 2u);
  EXPECT_EQ(colors[0].scaffold, (FeatureSetScaffold{0, 0}));
  EXPECT_EQ(colors[0].score, 8);
  EXPECT_EQ(colors[1].scaffold, (FeatureSetScaffold{1, -1}));
  // On equal scores it joins the earlier colour: the group is ordered by
  // descending scaffold, so (1,-1) made the first colour.
  colors = color({{{0, 0}, 4}, {{1, -1}, 4}, {{-1, 0}, 1}});
  ASSERT_EQ(colors.size(), 2u);
  EXPECT_EQ(colors[0].scaffold, (FeatureSetScaffold{1, 0}));
  EXPECT_EQ(colors[0].score, 5);
  EXPECT_EQ(colors[1].scaffold, (FeatureSetScaffold{0, 0}));
  // No scaffold, no colour.
  EXPECT_TRUE(color({}).empty());
}

TEST(FeatureGraphAssemblerScaffold, WindowsOfOneReadMakeOneScaffold) {
  Reads rs;
  const Read* a = rs.ref("a", 100, 40, {{10, 'G'}, {30, 'G'}});
  rs.clips.pop_back();
  rs.window(a, 0, 20, 100, 120);   // covers 110
  rs.window(a, 20, 40, 120, 140);  // covers 130
  rs.ref("b", 100, 40);
  rs.window(a, 0, 20, 100, 120);  // a again after b: a new scaffold
  rs.ref("short", 100, 5);        // too short: skipped, changes nothing
  rs.window(a, 20, 40, 120, 140);
  ScaffoldMap m;
  collectScaffolds(kStart, kEnd, rs.clips, 15, twoLoci(), {}, m, 0, false, 10, 20);
  EXPECT_EQ(m, (ScaffoldMap{{{1, 1}, 2}, {{0, 0}, 1}}));
  ScaffoldMap m2;
  collectScaffolds(kStart, kEnd, rs.clips, 15, twoLoci(), {}, m2, 2, false, 10, 20);
  EXPECT_EQ(m2, (ScaffoldMap{{{1, 1}, 2}}));
}

TEST(FeatureGraphAssemblerScaffold, AssembleFillsUncoveredLoci) {
  Reads rs;
  // 5 reads ref/ref, 3 short reads with G at 110 only, 2 reads ref at 110
  // and G at 130.
  for (int k = 0; k < 5; ++k) rs.ref("r" + std::to_string(k), 100, 40);
  for (int k = 0; k < 3; ++k) rs.ref("g" + std::to_string(k), 100, 20, {{10, 'G'}});
  for (int k = 0; k < 2; ++k) rs.ref("h" + std::to_string(k), 100, 40, {{30, 'G'}});
  auto p = params();
  testing::internal::CaptureStderr();
  AssemblyResultSet out;
  FeatureGraphAssembler(&p, 4).assemble(refHap(), rs.clips, out);
  const std::string err = testing::internal::GetCapturedStderr();
  // (0,0) is the reference; (1,-1) gets the reference base at 130 (count 5
  // against 2); scores 3 and 2.
  EXPECT_EQ(basesOf(out), (std::vector<std::string>{REF, withBase(REF, 10, 'G'), withBase(REF, 30, 'G')}));
  EXPECT_EQ(out.haplotypes[1]->score, 3);
  EXPECT_EQ(out.haplotypes[2]->score, 2);
  EXPECT_NE(err.find("0:110_A+1:130_T+(5)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("0:110_G+(3)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Features covered by color:\nFeatures at c:110(A,12) A(7) G(3) \n"
                     "Features at c:130(T,9) T(5) G(2) \n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("2 features, 3 scaffolds, 3 colors"), std::string::npos) << err;
  // maxHaplotypes 1: the reference colour only.
  p.maxHaplotypes = 1;
  AssemblyResultSet one;
  FeatureGraphAssembler(&p, 0).assemble(refHap(), rs.clips, one);
  EXPECT_EQ(basesOf(one), (std::vector<std::string>{REF}));
  // minScaffoldSupport 6 drops every scaffold: only the reference.
  p = params();
  p.minScaffoldSupport = 6;
  AssemblyResultSet none;
  FeatureGraphAssembler(&p, 0).assemble(refHap(), rs.clips, none);
  EXPECT_EQ(basesOf(none), (std::vector<std::string>{REF}));
}

// ---------------------------------------------------------------- threads

TEST(FeatureGraphAssembler, SameOutputOnEveryThread) {
  // Two polymorphic loci, a single locus and soft-clipped insertions.
  Reads rs;
  for (int k = 0; k < 5; ++k) rs.ref("r" + std::to_string(k), 100, 40, {{5, 'C'}});
  for (int k = 0; k < 3; ++k) rs.ref("g" + std::to_string(k), 100, 20, {{5, 'C'}, {10, 'G'}});
  for (int k = 0; k < 2; ++k) rs.ref("h" + std::to_string(k), 100, 40, {{5, 'C'}, {30, 'G'}});
  for (int k = 0; k < 3; ++k) rs.add("t" + std::to_string(k), 100, "20M14S", REF.substr(0, 20) + "TTTTTT" + REF.substr(20, 8));
  auto p = params();
  p.extendSoftClip = 1;
  p.extendSoftClipThresh = -10;
  auto run = [&] {
    AssemblyResultSet out;
    FeatureGraphAssembler(&p, 0).assemble(refHap(), rs.clips, out);
    std::string s;
    for (const Haplotype* h : out.haplotypes)
      s += std::string(h->bases, h->length) + " " + h->cigar.toString() + " " + std::to_string(h->score) + "\n";
    return s;
  };
  const std::string want = run();  // also decodes every read's bases once
  ASSERT_GT(std::count(want.begin(), want.end(), '\n'), 2);
  std::vector<std::string> got(4);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < got.size(); ++t)
    pool.emplace_back([&, t] {
      for (int rep = 0; rep < 20; ++rep) {
        std::string s = run();
        if (rep == 0 || s != want) got[t] = s;
      }
    });
  for (auto& th : pool) th.join();
  for (const std::string& s : got) EXPECT_EQ(s, want);
}

}  // namespace
