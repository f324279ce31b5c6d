// Read down-sampling of the multi-k-mer assembler's input, judged on
// simulated reads by samtools depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/MinStdRandom.h"
#include "readdata/read_test_util.h"
#include "support/test_util.h"

namespace {

using readtest::OwnRead;

// Reads and their clips over one region.
struct ClipSet {
  // Held by pointer because clips keep the address of their read: growing the vector then moves
  // the pointers and leaves the reads in place.
  std::vector<std::unique_ptr<OwnRead>> reads;
  std::vector<ReadClip> clips;

  // Adds one fully matched read and its clip, cut to the region. A read at 19950 of length 100 in
  // [20000, 20300) gives the clip [20000, 20050) with read offsets 50 to 100. The read must
  // overlap the region, otherwise sloc would end up beyond eloc.
  void add(const std::string& name, int pos, int len, const GenomeLoc& region) {
    reads.push_back(std::make_unique<OwnRead>(Locus(pos), std::to_string(len) + "M", len, name));
    const OwnRead& r = *reads.back();
    ReadClip c;
    c.read = &r;
    c.sloc = std::max<Locus>(r.pos, Locus(region.start));
    c.eloc = std::min<Locus>(r.end, Locus(region.stop));
    c.soff = int(c.sloc - r.pos);
    c.eoff = int(c.eloc - r.pos);
    // s0 and e0 keep the span of the whole read, not the cut one.
    c.s0 = r.pos;
    c.e0 = r.end;
    clips.push_back(c);
  }
};

TEST(MinStdRandom, WalksTheMinimalStandardSequence) {
  MinStdRandom g;
  std::minstd_rand ref(1);
  for (int i = 1; i <= 10000; ++i) {
    uint32_t v = g.next();
    ASSERT_EQ(v, ref()) << i;
    // A literal check value for this generator, so the test does not rest on the library's engine
    // alone.
    if (i == 10000) { EXPECT_EQ(v, 399268537u); }
  }
  // Index draws stay below their bound and reject the biased low values.
  MinStdRandom h;
  // A bound of 1 leaves 0 as the one legal draw; the largest bound is 2^31 - 2, the number of
  // distinct values the generator can return.
  for (uint32_t n : {1u, 2u, 3u, 7u, 1000u, 2147483646u})
    for (int i = 0; i < 200; ++i) ASSERT_LT(h.below(n), n);
  // A shuffle permutes.
  std::vector<int> v(50);
  for (int i = 0; i < 50; ++i) v[size_t(i)] = i;
  MinStdRandom s;
  s.shuffleForward(v.data(), v.size());
  s.shuffleBackward(v.data(), v.size());
  std::vector<int> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sorted[size_t(i)], i);
  // This cannot fail by chance from run to run, since the generator starts from a fixed state.
  EXPECT_NE(v, sorted);
}

TEST(DownSample, KeepsAllWhenNothingIsTooDeep) {
  GenomeLoc region(1000, 1300, "chr1");
  ClipSet few;
  // All ten clips overlap from 1045 to 1099, so the depth there equals the target of 10: reaching
  // the target is not yet too deep.
  for (int i = 0; i < 10; ++i) few.add("r" + std::to_string(i), 1000 + 5 * i, 100, region);
  std::vector<bool> keep;
  AssemblerBase::downSample2(few.clips, keep, region, 10, false);
  EXPECT_EQ(keep, std::vector<bool>(10, true));
  // 30 clips spread so that no position holds more than 10.
  ClipSet spread;
  for (int i = 0; i < 30; ++i) spread.add("s" + std::to_string(i), 1000 + 10 * i, 10, region);
  // keep still holds ten entries from the call before and has to come back with thirty.
  AssemblerBase::downSample2(spread.clips, keep, region, 10, true);
  EXPECT_EQ(keep, std::vector<bool>(30, true));
  std::vector<ReadClip> out;
  AssemblerBase::downSample(spread.clips, out, region, 10, false);
  EXPECT_EQ(out.size(), 30u);
}

TEST(DownSample, BringsTheDeepPositionToTheTargetDeterministically) {
  GenomeLoc region(1000, 1300, "chr1");
  ClipSet set;
  // Fifty clips stack on [1100, 1150) and five lie apart on [1200, 1250). With a target of 20 the
  // stack is cut to exactly 20, and the shallow group must lose nothing.
  for (int i = 0; i < 50; ++i) set.add("r" + std::to_string(i), 1100, 50, region);
  for (int i = 0; i < 5; ++i) set.add("x" + std::to_string(i), 1200, 50, region);
  std::vector<bool> a, b;
  AssemblerBase::downSample2(set.clips, a, region, 20, false);
  AssemblerBase::downSample2(set.clips, b, region, 20, false);
  // Equal results from two calls show that no random state carries over from one to the next.
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::count(a.begin(), a.begin() + 50, true), 20);
  EXPECT_EQ(std::count(a.begin() + 50, a.end(), true), 5);
  std::vector<ReadClip> out;
  AssemblerBase::downSample(set.clips, out, region, 20, false);
  ASSERT_EQ(out.size(), 25u);
  // The copying form must return exactly the clips that downSample2 marks, in input order; j
  // advances only on a kept clip.
  for (size_t i = 0, j = 0; i < a.size(); ++i)
    if (a[i]) { EXPECT_EQ(out[j++].read, set.clips[i].read); }
}

TEST(DownSample, KeepsMatesTogether) {
  GenomeLoc region(1000, 1300, "chr1");
  ClipSet set;
  for (int i = 0; i < 60; ++i) {
    // Mates share a name and sit next to each other in the list, at 2i and 2i + 1. They cover
    // separate stretches, each up to 60 deep, so choosing clips one by one could split a pair.
    set.add("p" + std::to_string(i), 1000 + i, 100, region);
    set.add("p" + std::to_string(i), 1150 + i, 100, region);
  }
  std::vector<bool> keep;
  AssemblerBase::downSample2(set.clips, keep, region, 15, true);
  int kept = 0;
  for (size_t i = 0; i < keep.size(); i += 2) {
    EXPECT_EQ(keep[i], keep[i + 1]) << i;
    kept += keep[i];
  }
  // kept counts pairs. The bounds just make sure that the mate check above did not pass because
  // everything was kept or everything dropped.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 60);
}

TEST(DownSampleByStart, CapsReadsPerStart) {
  // Reads of 50 bases span both region widths completely, so every kept clip counts at every
  // position and the median depth equals the number kept, 25.
  for (int stopAfter : {10, 30}) {
    GenomeLoc region(1000, 1000 + stopAfter, "chr1");
    ClipSet set;
    for (int i = 0; i < 100; ++i) set.add("r" + std::to_string(i), 1000, 50, region);
    std::vector<ReadClip> out;
    int median = -1;
    AssemblerBase::downSampleByStart(set.clips, out, region, 4, median, region, false);
    EXPECT_EQ(out.size(), 25u) << stopAfter;
    EXPECT_EQ(median, 25);
    std::vector<ReadClip> again;
    AssemblerBase::downSampleByStart(set.clips, again, region, 4, median, region, false);
    ASSERT_EQ(again.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(again[i].read, out[i].read);
  }
  // Everything fits: copied in order, the median left alone.
  GenomeLoc region(1000, 1100, "chr1");
  ClipSet set;
  for (int i = 0; i < 8; ++i) set.add("r" + std::to_string(i), 1000 + i, 50, region);
  std::vector<ReadClip> out;
  int median = -7;
  // Eight different starts with one read each fit a limit of 1. On this path the median is not
  // written, so a caller has to give it a value beforehand.
  AssemblerBase::downSampleByStart(set.clips, out, region, 1, median, region, false);
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(median, -7);
  // out still holds eight clips here; an empty input must clear it.
  AssemblerBase::downSampleByStart({}, out, region, 4, median, region, false);
  EXPECT_TRUE(out.empty());
}

// Simulated pairs at about 2000x over a 300-bp window.
struct Simulated {
  GenomeLoc window{20000, 20300, "chr1"};
  std::string ref;
  ClipSet set;
  std::vector<int> flags;

  // Fixed seed, so each run simulates the same fragments. The reference is 21000 long, enough for
  // reads that run past the window's end at 20300.
  Simulated() {
    std::mt19937 gen(11);
    const char* acgt = "ACGT";
    for (int i = 0; i < 21000; ++i) ref.push_back(acgt[gen() % 4]);
    // Starts reach back 350, the longest fragment, so mates can enter the window from the left and
    // its first positions are covered as deeply as the rest.
    std::uniform_int_distribution<int> start(window.start - 350, window.stop);
    std::uniform_int_distribution<int> frag(200, 350);
    // Starts spread over about 350 + 300 = 650 positions and a pair brings 200 bases, so 6500
    // pairs give 6500 * 200 / 650 = 2000x.
    const int pairs = 2000 * 650 / 200;
    for (int i = 0; i < pairs; ++i) {
      int s = start(gen), f = frag(gen);
      std::string name = "f" + std::to_string(i);
      // Each mate is tested alone because a fragment may reach the window with just one. With s =
      // 19850 and f = 200, mate 1 ends at 19950 and is skipped, while mate 2 covers [19950, 20050)
      // and is added.
      bool in1 = s + 100 > window.start && s < window.stop;
      bool in2 = s + f > window.start && s + f - 100 < window.stop;
      if (in1) {
        set.add(name, s, 100, window);
        // flags runs parallel to set.reads, so each add needs its push. 0x63 marks the forward
        // first mate of a proper pair, 0x93 the reverse second mate.
        flags.push_back(0x63);
      }
      if (in2) {
        set.add(name, s + f - 100, 100, window);
        flags.push_back(0x93);
      }
    }
    for (size_t i = 0; i < set.reads.size(); ++i) {
      OwnRead& r = *set.reads[i];
      r.setContent(ref.substr(r.pos, 100), std::string(100, 'I'));
    }
  }

  // Writes the clips' reads as a sorted, indexed BAM.
  std::string bam(const testutil::TempDir& dir, const std::string& stem, const std::vector<ReadClip>& clips) const {
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" << ref.size() << "\n";
    for (const ReadClip& c : clips) {
      const OwnRead& r = static_cast<const OwnRead&>(*c.read);
      // Finds the read's flag by address. The clips must come from this set, because the search
      // has no other end.
      size_t i = 0;
      while (set.reads[i].get() != &r) ++i;
      sam << r.name << "\t" << flags[i] << "\tchr1\t" << r.pos + 1 << "\t60\t100M\t*\t0\t0\t" << r.seq << "\t"
          << std::string(100, 'I') << "\n";
    }
    testutil::write_file(dir.file(stem + ".sam"), sam.str());
    std::string b = dir.file(stem + ".bam");
    // Records are written in clip order, so they need sorting before the index that the region
    // query in depth relies on.
    EXPECT_EQ(testutil::run("samtools sort -o " + b + " " + dir.file(stem + ".sam") + " 2>/dev/null && samtools index " + b), 0);
    return b;
  }
  std::vector<int> depth(const std::string& bam) const {
    int status = 0;
    // The half-open 0-based window becomes 20001-20300, 1-based and inclusive. With -a, uncovered
    // positions are printed as well, so the result has one entry per window position.
    std::istringstream in(testutil::run_output("samtools depth -a -r chr1:" + std::to_string(window.start + 1) + "-" +
                                                   std::to_string(window.stop) + " " + bam,
                                               &status));
    EXPECT_EQ(status, 0);
    std::vector<int> d;
    std::string chr;
    int pos, n;
    while (in >> chr >> pos >> n) d.push_back(n);
    return d;
  }
};

TEST(DownSample, SimulatedDeepWindowAgainstSamtoolsDepth) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING();
  Simulated sim;
  testutil::TempDir dir;
  const int target = 300;
  std::vector<ReadClip> kept;
  AssemblerBase::downSample(sim.set.clips, kept, sim.window, target, true);
  ASSERT_LT(kept.size(), sim.set.clips.size() / 3);
  std::vector<int> in = sim.depth(sim.bam(dir, "in", sim.set.clips));
  std::vector<int> out = sim.depth(sim.bam(dir, "kept", kept));
  ASSERT_EQ(in.size(), 300u);
  ASSERT_EQ(out.size(), 300u);
  EXPECT_GT(*std::min_element(in.begin(), in.end()), 1500);
  // Down-sampling may leave a position above the target but must not take it below, unless the
  // input was already shallower there.
  for (size_t i = 0; i < in.size(); ++i) EXPECT_GE(out[i], std::min(target, in[i])) << i;
  // Every kept name keeps all of its input clips.
  std::map<std::string, int> inCount, keptCount;
  for (const ReadClip& c : sim.set.clips) ++inCount[c.read->name];
  for (const ReadClip& c : kept) ++keptCount[c.read->name];
  for (const auto& [name, n] : keptCount) EXPECT_EQ(n, inCount[name]) << name;
}

TEST(DownSampleByStart, MedianMatchesSamtoolsDepth) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING();
  Simulated sim;
  testutil::TempDir dir;
  for (bool pairs : {false, true}) {
    std::vector<ReadClip> kept;
    int median = -1;
    AssemblerBase::downSampleByStart(sim.set.clips, kept, sim.window, 10, median, sim.window, pairs);
    ASSERT_GT(kept.size(), 0u);
    ASSERT_LT(kept.size(), sim.set.clips.size() / 3);
    std::vector<int> d = sim.depth(sim.bam(dir, pairs ? "p" : "s", kept));
    ASSERT_EQ(d.size(), 300u);
    std::sort(d.begin(), d.end());
    // With 300 sorted values this is the upper of the two middle ones, indexes 149 and 150; the
    // reported median follows the same choice.
    EXPECT_EQ(median, d[150]) << pairs;
    // Without pair mode mates may be separated, so whole names are checked only here.
    if (pairs) {
      std::map<std::string, int> inCount, keptCount;
      for (const ReadClip& c : sim.set.clips) ++inCount[c.read->name];
      for (const ReadClip& c : kept) ++keptCount[c.read->name];
      for (const auto& [name, n] : keptCount) EXPECT_EQ(n, inCount[name]) << name;
    }
  }
}

}  // namespace
