// CIGARs of the multi-k-mer assembler's candidate haplotypes, judged by
// samtools (view accepts every record, calmd's NM equals the events).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "support/test_util.h"

namespace {

const char* kAcgt = "ACGT";

std::string randomSeq(std::mt19937& g, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(kAcgt[g() % 4]);
  return s;
}

// A truth haplotype: the reference with a few SNVs and 1-50 bp indels at
// positions at least 40 bases from either end and from each other.
std::string mutate(std::mt19937& g, const std::string& ref, int events) {
  std::set<int> at;
  while (int(at.size()) < events) {
    int p = 40 + int(g() % (ref.size() - 130));
    bool clear = true;
    for (int q : at) clear &= std::abs(q - p) > 60;
    if (clear) at.insert(p);
  }
  std::string h;
  size_t from = 0;
  for (int p : at) {
    h.append(ref, from, size_t(p) - from);
    from = size_t(p);
    switch (g() % 3) {
      case 0: {  // SNV
        char b = ref[from];
        char alt;
        do alt = kAcgt[g() % 4];
        while (alt == b);
        h.push_back(alt);
        ++from;
        break;
      }
      case 1:  // insertion
        h.push_back(ref[from++]);
        h += randomSeq(g, 1 + g() % 50);
        break;
      default:  // deletion
        h.push_back(ref[from]);
        from += 2 + g() % 50;
        break;
    }
  }
  h.append(ref, from, std::string::npos);
  return h;
}

struct Region {
  std::string bases;
  Haplotype ref;
  explicit Region(std::string b) : bases(std::move(b)) {
    ref = Haplotype::reference(bases.c_str(), GenomeLoc(0, int(bases.size()), "ref"));
  }
};

int eventNM(const Haplotype& h, const Haplotype& ref) {
  std::vector<Event> ev;
  h.getEvents(ref, ev, 0);
  int nm = 0;
  for (const Event& e : ev) {
    if (e.type == Event::SUBSTITUTION) nm += e.length;
    if (e.type == Event::INSERTION) nm += e.length - 1;
    if (e.type == Event::DELETION) nm += e.loc.stop - e.loc.start - 1;
  }
  return nm;
}

// Writes the set as SAM over the region reference and checks it with
// samtools: every record accepted, calmd's NM equal to the events.
void judgeWithSamtools(const AssemblyResultSet& set, const Region& reg) {
  if (!testutil::have_tool("samtools")) return;
  testutil::TempDir dir;
  testutil::write_file(dir.file("ref.fa"), ">ref\n" + reg.bases + "\n");
  std::ostringstream sam;
  sam << "@SQ\tSN:ref\tLN:" << reg.bases.size() << "\n";
  std::vector<int> want;
  for (size_t i = 0; i < set.haplotypes.size(); ++i) {
    const Haplotype& h = *set.haplotypes[i];
    ASSERT_FALSE(h.cigar.empty());
    ASSERT_EQ(size_t(h.cigar.getReadLength()), h.length) << h.cigar.toString();
    ASSERT_EQ(h.loc.stop - h.loc.start, h.cigar.getReferenceLength());
    sam << "h" << i << "\t0\tref\t" << h.loc.start + 1 << "\t60\t" << h.cigar.toString() << "\t*\t0\t0\t"
        << std::string(h.bases, h.length) << "\t*\n";
    want.push_back(eventNM(h, reg.ref));
  }
  testutil::write_file(dir.file("h.sam"), sam.str());
  int status = 0;
  std::string count = testutil::run_output("samtools view -c " + dir.file("h.sam"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(std::stoul(count), set.haplotypes.size());
  std::istringstream out(
      testutil::run_output("samtools calmd -e " + dir.file("h.sam") + " " + dir.file("ref.fa") + " 2>/dev/null", &status));
  ASSERT_EQ(status, 0);
  size_t seen = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.empty() || line[0] == '@') continue;
    size_t i = std::stoul(line.substr(1, line.find('\t') - 1));
    size_t nm = line.find("NM:i:");
    ASSERT_NE(nm, std::string::npos) << line;
    EXPECT_EQ(std::stoi(line.substr(nm + 5)), want[i]) << line;
    ++seen;
  }
  EXPECT_EQ(seen, set.haplotypes.size());
}

// Candidates cut from simulated truth: anchored ones and dangling ones with
// either end cut away.
struct Candidates {
  std::vector<HaplotypeInfo> haps;
  std::vector<std::string> truth;
  Candidates(std::mt19937& g, const Region& reg, int anchored, int dangling) {
    haps.emplace_back(0, reg.bases, true, true, true);
    for (int i = 0; i < anchored; ++i) {
      truth.push_back(mutate(g, reg.bases, 1 + int(g() % 3)));
      haps.emplace_back(-double(i), truth.back(), false, true, true);
    }
    for (int i = 0; i < dangling; ++i) {
      std::string t = mutate(g, reg.bases, 1 + int(g() % 2));
      size_t cut = 5 + g() % 30;
      if (i % 2)
        haps.emplace_back(-1.0, t.substr(cut), false, false, true);
      else
        haps.emplace_back(-1.0, t.substr(0, t.size() - cut), false, true, false);
    }
  }
};

TEST(ComputeCigar, ReferenceOnly) {
  std::mt19937 g(1);
  Region reg(randomSeq(g, 200));
  std::vector<HaplotypeInfo> haps{HaplotypeInfo(0, reg.bases, true, true, true)};
  AssemblyResultSet set;
  GRAPH::ReadSequenceList reads(0, 0);
  AssemblerBase::computeCigar(reads, haps, set, reg.ref, 10, false, 0, 2, 0);
  ASSERT_EQ(set.haplotypes.size(), 1u);
  EXPECT_TRUE(set.haplotypes[0]->isRef);
  EXPECT_EQ(set.haplotypes[0]->cigar.toString(), "200M");
}

TEST(ComputeCigar, SimulatedHaplotypesPassSamtools) {
  GRAPH::ReadSequenceList reads(0, 0);
  for (auto [seed, anchored, dangling] : {std::tuple{2, 6, 4}, std::tuple{3, 20, 6}, std::tuple{4, 40, 10}}) {
    std::mt19937 g{unsigned(seed)};
    Region reg(randomSeq(g, 350));
    Candidates c(g, reg, anchored, dangling);
    AssemblyResultSet set;
    AssemblerBase::computeCigar(reads, c.haps, set, reg.ref, 10, false, 0, 2, 0);
    ASSERT_NE(set.refHaplotype, nullptr);
    std::set<std::string> got;
    for (const Haplotype* h : set.haplotypes) {
      got.insert(std::string(h->bases, h->length));
      EXPECT_EQ(h->loc.start, 0);
      EXPECT_EQ(h->cigar.getReferenceLength(), 350);
    }
    for (const std::string& t : c.truth) EXPECT_TRUE(got.count(t)) << seed;
    // Dangling ones come back padded with the reference to full length.
    EXPECT_GT(set.haplotypes.size(), size_t(1 + anchored));
    judgeWithSamtools(set, reg);
  }
}

TEST(ComputeCigar, ShortReferenceAcceptsNoAlternate) {
  std::mt19937 g(5);
  Region reg(randomSeq(g, 29));
  std::string alt = reg.bases;
  alt[14] = alt[14] == 'A' ? 'C' : 'A';
  std::vector<HaplotypeInfo> haps{HaplotypeInfo(0, reg.bases, true, true, true), HaplotypeInfo(0, alt, false, true, true)};
  AssemblyResultSet set;
  GRAPH::ReadSequenceList reads(0, 0);
  AssemblerBase::computeCigar(reads, haps, set, reg.ref, 10, false, 0, 2, 0);
  EXPECT_EQ(set.haplotypes.size(), 1u);
}

TEST(ComputeCigar, EndRescueTurnsClipIntoMatch) {
  //              0123456789...
  std::string ref = "TTACGCCCCAAAATTTTGGGGCATGCA";
  // Three clipped bases, two of them equal to reference bases 2 to 4.
  std::string hap = "AGGCCCCAAAATTTTGGGG";
  Cigar c("3S16M");
  int offset = 5;
  EXPECT_TRUE(AssemblerBase::recoverDanglingEnds(ref.c_str(), int(ref.size()), hap, c, offset, false));
  EXPECT_EQ(c.toString(), "19M");
  EXPECT_EQ(offset, 2);
  // A clip longer than the room before the offset stays; so does a tail
  // whose bases mostly differ.
  Cigar d("6S13M2S");
  int off2 = 5;
  std::string h2 = "GGGGGGCCCAAAATTTTGGCC";
  EXPECT_FALSE(AssemblerBase::recoverDanglingEnds(ref.c_str(), int(ref.size()), h2, d, off2, false));
  EXPECT_EQ(d.toString(), "6S13M2S");
  // A tail clip with half its bases matching becomes M.
  Cigar t("16M4S");
  int off3 = 5;
  std::string h3 = "CCCCAAAATTTTGGGGCTTT";
  EXPECT_TRUE(AssemblerBase::recoverDanglingEnds(ref.c_str(), int(ref.size()), h3, t, off3, false));
  EXPECT_EQ(t.toString(), "20M");
  EXPECT_EQ(off3, 5);
}

// A dangling candidate whose ends no read's soft clip backs, but which
// reads support alone: placed by the clip alignment, its foreign head kept
// as a soft clip when middle clips are recovered, else cut and replaced by
// the reference.
TEST(ComputeCigar, UnsupportedDanglingWithUniqueReadSupport) {
  std::mt19937 g(12);
  Region reg(randomSeq(g, 300));
  std::string body = reg.bases.substr(60, 180);
  body[90] = body[90] == 'A' ? 'C' : 'A';
  std::string head = reg.bases.substr(55, 5);  // differs from the reference bases before the body
  for (char& c : head) c = c == 'A' ? 'C' : c == 'C' ? 'G' : c == 'G' ? 'T' : 'A';
  const std::string dangling = head + body;
  std::vector<std::string> segs;
  for (int s = 40; s + 50 <= int(dangling.size()); s += 10) segs.push_back(dangling.substr(size_t(s), 50));
  GRAPH::ReadSequenceList reads(0, 0);
  GRAPH::ReadSequence r;
  r.bases = reg.bases.c_str();
  r.stop = r.anchorEnd = int(reg.bases.size());
  r.isRef = true;
  reads.add(r);
  for (const std::string& seg : segs) {
    GRAPH::ReadSequence q;
    q.name = "r";
    q.bases = seg.c_str();
    q.stop = q.anchorEnd = 50;
    reads.add(q);
  }
  {
    // No soft clip backs either end, five reads support it alone: the clip
    // alignment places it.
    std::vector<HaplotypeInfo> haps{HaplotypeInfo(0, reg.bases, true, true, true),
                                    HaplotypeInfo(-1, dangling, false, false, false)};
    AssemblyResultSet set;
    testing::internal::CaptureStderr();
    AssemblerBase::computeCigar(reads, haps, set, reg.ref, 10, false, 20, 2, 4);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(f,f)(t,5) align to ref at 59"), std::string::npos) << log;
    ASSERT_EQ(set.haplotypes.size(), 2u) << log;
    judgeWithSamtools(set, reg);
    // Six supporting reads needed: the local alignment instead.
    std::vector<HaplotypeInfo> again{HaplotypeInfo(0, reg.bases, true, true, true),
                                     HaplotypeInfo(-1, dangling, false, false, false)};
    AssemblyResultSet set2;
    testing::internal::CaptureStderr();
    AssemblerBase::computeCigar(reads, again, set2, reg.ref, 10, false, 20, 6, 4);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(f,f)(t,5) align to ref at 60, cigar 5S180M"), std::string::npos) << log;
  }
  // The local alignment clips the foreign head away from the reference
  // start: recovered as a soft clip, or cut and replaced by the reference.
  for (bool middle : {false, true}) {
    std::vector<HaplotypeInfo> haps{HaplotypeInfo(0, reg.bases, true, true, true),
                                    HaplotypeInfo(-1, dangling, false, false, true)};
    AssemblyResultSet set;
    testing::internal::CaptureStderr();
    AssemblerBase::computeCigar(reads, haps, set, reg.ref, 10, middle, 0, 2, 4);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(set.haplotypes.size(), 2u) << log;
    const Haplotype& h = *set.haplotypes[1];
    if (middle) {
      EXPECT_NE(log.find("realign to ref at range (60, 240)"), std::string::npos) << log;
      EXPECT_EQ(h.cigar.toString(), "5S240M");
      EXPECT_EQ(h.loc.start, 60);
      EXPECT_EQ(h.loc.stop, 300);
      EXPECT_EQ(std::string(h.bases, h.length), dangling + reg.bases.substr(240));
    } else {
      EXPECT_EQ(h.cigar.toString(), "300M");
      EXPECT_EQ(std::string(h.bases, h.length), reg.bases.substr(0, 60) + body + reg.bases.substr(240));
    }
    judgeWithSamtools(set, reg);
  }
}

TEST(ComputeCigarIterative, SimulatedHaplotypesPassSamtools) {
  for (int seed : {6, 7}) {
    std::mt19937 g{unsigned(seed)};
    Region reg(randomSeq(g, 350));
    Candidates c(g, reg, 8, 4);
    AssemblyResultSet set;
    set.add(&reg.ref);
    AssemblerBase::computeCigarIterative(c.haps, set, reg.ref, 0);
    std::set<std::string> got;
    for (const Haplotype* h : set.haplotypes) got.insert(std::string(h->bases, h->length));
    for (const std::string& t : c.truth) EXPECT_TRUE(got.count(t)) << seed;
    EXPECT_GT(set.haplotypes.size(), 9u);
    judgeWithSamtools(set, reg);
  }
}

TEST(ComputeCigarIterative, SnvNextToTargetInsertionIsPlaced) {
  std::mt19937 g(8);
  Region reg(randomSeq(g, 300));
  // Target: a 6-base insertion after reference base 149.
  std::string ins = reg.bases.substr(0, 150) + "GATTAC" + reg.bases.substr(150);
  // The record: the target with the base before its insertion changed.
  std::string rec = ins;
  rec[149] = rec[149] == 'A' ? 'C' : 'A';
  std::vector<HaplotypeInfo> haps{HaplotypeInfo(0, reg.bases, true, true, true), HaplotypeInfo(-1, ins, false, true, true),
                                  HaplotypeInfo(-2, rec, false, true, true)};
  AssemblyResultSet set;
  set.add(&reg.ref);
  AssemblerBase::computeCigarIterative(haps, set, reg.ref, 0);
  ASSERT_EQ(set.haplotypes.size(), 3u);
  const Haplotype& placed = *set.haplotypes[2];
  EXPECT_EQ(std::string(placed.bases, placed.length), rec);
  EXPECT_EQ(placed.cigar.toString(), "150M6I150M");
  EXPECT_EQ(eventNM(placed, reg.ref), 7);
  judgeWithSamtools(set, reg);
}

TEST(ComputeCigarIterative, NeedsASetHoldingOnlyTheReference) {
  std::mt19937 g(9);
  Region reg(randomSeq(g, 100));
  std::string alt = reg.bases;
  alt[50] = alt[50] == 'A' ? 'C' : 'A';
  Haplotype other(alt.c_str(), alt.size(), reg.ref.loc, false, 0, Cigar("100M"));
  std::vector<HaplotypeInfo> haps{HaplotypeInfo(0, alt, false, true, true)};
  EXPECT_DEATH(
      {
        AssemblyResultSet set;
        set.add(&reg.ref);
        set.add(&other);
        AssemblerBase::computeCigarIterative(haps, set, reg.ref, 0);
      },
      "getHaplotypeCount\\(\\) == 1");
}

TEST(NormalizeHapCigar, DifferenceRegionsBecomeOneIndel) {
  std::string rb = "ACGTACGTAACCGGTTACGTACGT";
  Haplotype ref = Haplotype::reference(rb.c_str(), GenomeLoc(100, 124, "c"));
  struct Case {
    std::string hap, cigar;
    int start;
    std::string want;
    int wantStart;
  };
  const Case cases[] = {
      {rb, "24M", 100, "24M", 100},
      {"ACGTACGTAATTCCGGTTACGTACGT", "10M2I14M", 100, "10M2I14M", 100},
      {"ACGTACGTAAGGTTACGTACGT", "10M2D12M", 100, "10M2D12M", 100},
      // A leading difference becomes a soft clip and moves the start.
      {"CAAAACGTAACCGGTTACGTACGT", "24M", 100, "4S20M", 104},
      // A trailing open region becomes a soft clip.
      {"ACGTACGTAACCGGTTACGTATAC", "24M", 100, "21M3S", 100},
      // A mismatch at the last base of an M before an I (a region open
      // across the boundary), closed by the next equal base.
      {"ACGTACGTAAGGGCCGGTTACGTACGT", "10M3I14M", 100, "10M3I14M", 100},
      {"ACGTACGTATGGGCCGGTTACGTACGT", "10M3I14M", 100, "10M3I14M", 100},
      {"ACGTACGTATCGGTTACGTACGT", "10M1D13M", 100, "10M1D13M", 100},
  };
  for (const Case& c : cases) {
    Haplotype h(c.hap.c_str(), c.hap.size(), ref.loc, false, 0, Cigar(c.cigar));
    AssemblerBase::normalizeHapCigar(ref, h, c.start);
    EXPECT_EQ(h.cigar.toString(), c.want) << c.hap << " " << c.cigar;
    EXPECT_EQ(h.loc.start, c.wantStart) << c.hap;
    EXPECT_EQ(h.loc.stop - h.loc.start, h.cigar.getReferenceLength());
    for (uint32_t op : h.cigar) EXPECT_GT(Cigar::lenOf(op), 0u) << h.cigar.toString();
  }
}

}  // namespace
