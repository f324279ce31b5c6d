// Minimizer aligner: sketch, index and its file, labels and seeds, the
// Hough searches, chain selection, the dispatcher, near-perfect pairing and
// the index report, on small hand-made chains and seeded random sequences.
#include "algo/assembler/MinimizerAlign.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <set>

#include "support/test_util.h"
#include "tests/algo/assembler/minimizer_cigar.h"

using MA = MinimizerAligner;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Packs the two words of a minimizer: x holds the code above an 8-bit span, y holds the chain id
// in the upper half, then the position and the strand in the lowest bit. Chain 1, position 10,
// strand 1 gives y = 2^32 + 21. Sorting by y therefore orders by chain, position and strand.
MA::Minimizer mk(uint64_t code, uint32_t rid, uint32_t pos, uint32_t strand = 0, uint32_t span = 21) {
  return MA::Minimizer{code << 8 | span, uint64_t(rid) << 32 | uint64_t(pos) << 1 | strand};
}

// Uses the raw generator output instead of a standard distribution, whose results may differ
// between libraries. A seed thus gives the same sequence everywhere.
std::string randomSeq(std::mt19937& rng, size_t n) {
  static const char b[] = "ACGT";
  std::string s(n, 'A');
  for (char& c : s) c = b[rng() & 3];
  return s;
}

// With these two-bit codes the complement of a base is 3 minus its code. The value 4 marks an
// ambiguous base, which ends a run.
int code(char c) {
  switch (c) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
  }
  return 4;
}

// Direct definition: within each run of unambiguous bases, every k-mer that
// equals the smallest canonical value of some window of w consecutive
// k-mers (palindromes left out); a trailing run shorter than a window gives
// its (last) smallest k-mer.
std::vector<MA::Minimizer> directMinimizers(const std::string& s, int w, int k, uint32_t rid) {
  std::vector<MA::Minimizer> out;
  // Holds the k-mers of the current run of unambiguous bases in order. Palindromes never enter it,
  // so a window spans w neighbouring entries of this list, not w positions of the sequence.
  std::vector<MA::Minimizer> seg;
  auto flush = [&](bool last) {
    std::vector<char> mark(seg.size(), 0);
    if (seg.size() >= size_t(w)) {
      for (size_t j = 0; j + w <= seg.size(); ++j) {
        // First finds the window's smallest value, then marks every entry equal to it, so ties are
        // all reported. The span bits are the same throughout, hence comparing x compares codes.
        // An entry marked by several windows is output once.
        uint64_t mn = ~uint64_t(0);
        for (size_t t = j; t < j + w; ++t) mn = std::min(mn, seg[t].x);
        for (size_t t = j; t < j + w; ++t) mark[t] |= seg[t].x == mn;
      }
    } else if (last && !seg.empty()) {
      // Reached only at the end of the sequence. A run cut short by an ambiguous base before
      // filling a window gives nothing, while a short final run gives one k-mer, the last among
      // equals.
      uint64_t mn = ~uint64_t(0);
      size_t at = 0;
      for (size_t t = 0; t < seg.size(); ++t)
        if (seg[t].x <= mn) mn = seg[t].x, at = t;
      mark[at] = 1;
    }
    for (size_t t = 0; t < seg.size(); ++t)
      if (mark[t]) out.push_back(seg[t]);
    seg.clear();
  };
  int run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (code(s[i]) > 3) {
      flush(false);
      run = 0;
      continue;
    }
    ++run;
    if (run < k) continue;
    uint64_t f = 0, r = 0;
    for (int t = 0; t < k; ++t) {
      // f reads the k-mer forwards and r reads it backwards with complemented bases. For AC, f is
      // 1 and r (GT) is 2 * 4 + 3 = 11, so the canonical code is 1 with strand 0.
      f = f << 2 | uint64_t(code(s[i - k + 1 + t]));
      r = r << 2 | uint64_t(3 - code(s[i - t]));
    }
    if (f == r) continue;
    // The position stored is that of the k-mer's last base, and the strand bit is 1 when the
    // reverse complement is the smaller value.
    seg.push_back(MA::Minimizer{std::min(f, r) << 8 | uint64_t(k), uint64_t(rid) << 32 | uint64_t(i) << 1 | (f > r ? 1u : 0u)});
  }
  flush(true);
  return out;
}

MA::Param smallParam(int w, int k) {
  MA::Param p;
  p.w = w;
  p.k = k;
  return p;
}

// An index over the given chains, each under rid = its position.
void buildIndex(MA::MinimerIndex& idx, const std::vector<std::vector<MA::Minimizer>>& chains, const MA::Param& p,
                uint64_t len = 100000) {
  // Chains beyond the eighth share one name, so tests with many chains tell them apart by rid
  // alone.
  static const char* names[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"};
  for (size_t c = 0; c < chains.size(); ++c) idx.addSequence(uint32_t(c), c < 8 ? names[c] : "cx", len, chains[c]);
  idx.build(p);
}

// Spaces the codes evenly on strand 0. Two chains built from the same codes and step thus agree on
// a single diagonal, the difference of their first positions: 1000 against 100 gives 900.
std::vector<MA::Minimizer> chainOf(const std::vector<uint64_t>& codes, uint32_t rid, uint32_t first_pos = 100,
                                   uint32_t step = 10) {
  std::vector<MA::Minimizer> c;
  for (size_t i = 0; i < codes.size(); ++i) c.push_back(mk(codes[i], rid, first_pos + uint32_t(i) * step));
  return c;
}

}  // namespace

// ------------------------------------------------------------------ sketch

TEST(MinimizerSketch, EdgeCases) {
  std::vector<MA::Minimizer> out;
  MA::Param p = smallParam(11, 21);
  std::mt19937 rng(1);
  // Exactly one 21-mer fits. It is reported although the window of 11 is never filled, and its
  // position is 20, the last base.
  std::string s = randomSeq(rng, 21);
  ASSERT_TRUE(MA::computeMinimizers(s.data(), int(s.size()), p, 3, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].span(), 21u);
  EXPECT_EQ(out[0].pos(), 20u);
  EXPECT_EQ(out[0].rid(), 3u);
  EXPECT_EQ(out, directMinimizers(s, 11, 21, 3));

  // A sequence shorter than k succeeds with an empty result, whereas 40 ambiguous bases, long
  // enough for a k-mer but holding none, return false.
  EXPECT_TRUE(MA::computeMinimizers(s.data(), 20, p, 0, out));
  EXPECT_TRUE(out.empty());
  std::string n40(40, 'N');
  EXPECT_FALSE(MA::computeMinimizers(n40.data(), 40, p, 0, out));
  EXPECT_TRUE(out.empty());

  // ACGT is its own reverse complement: never output with k 4.
  MA::Param p4 = smallParam(1, 4);
  std::string pal = "TTACGTAAGG";
  ASSERT_TRUE(MA::computeMinimizers(pal.data(), int(pal.size()), p4, 0, out));
  for (auto& m : out) EXPECT_NE(m.code(), uint64_t(0x1b)) << m.toString();  // ACGT = 00 01 10 11
  EXPECT_EQ(out, directMinimizers(pal, 1, 4, 0));

  // Case must not change codes, positions or strands.
  std::string up = randomSeq(rng, 300), low = up;
  for (char& c : low) c = char(tolower(c));
  std::vector<MA::Minimizer> a, b;
  ASSERT_TRUE(MA::computeMinimizers(up.data(), 300, p, 0, a));
  ASSERT_TRUE(MA::computeMinimizers(low.data(), 300, p, 0, b));
  EXPECT_EQ(a, b);

  // With homopolymer compression AAAAC counts as AC, but the span still measures the original
  // bases, here 5, and the position is that of the final C.
  MA::Param hpc = smallParam(1, 2);
  hpc.is_hpc = true;
  ASSERT_TRUE(MA::computeMinimizers("AAAAC", 5, hpc, 0, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].span(), 5u);
  EXPECT_EQ(out[0].pos(), 4u);
  EXPECT_EQ(out[0].code(), 1u);  // AC
}

TEST(MinimizerSketch, BadParameters) {
  std::vector<MA::Minimizer> out;
  std::string s(100, 'A');
  for (size_t i = 0; i < s.size(); ++i) s[i] = "ACGT"[(i * 7 + i / 3) & 3];
  // Checks both sides of the limits. A k of 28 is the largest accepted: its code takes 56 bits,
  // and the remaining 8 bits of x hold the span.
  struct Case {
    int w, k, len;
    bool ok;
  } cases[] = {{0, 21, 100, false}, {256, 21, 100, false}, {11, 0, 100, false}, {11, 29, 100, false},
               {11, 21, 0, false},  {255, 21, 100, true},  {11, 28, 100, true}};
  for (auto& c : cases) {
    MA::Param p = smallParam(c.w, c.k);
    CaptureStderr();
    bool r = MA::computeMinimizers(s.data(), c.len, p, 0, out);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(r, c.ok) << c.w << " " << c.k;
    if (!c.ok) {
      EXPECT_TRUE(out.empty());
      char want[200];
      // The message repeats the rejected values and is compared in full, so changing its text
      // means changing this format too.
      snprintf(want, sizeof want, "!(len > 0 && (w > 0 && w < 256) && (k > 0 && k <= 28)) len=%d w=%d k=%d\n", c.len,
               c.w, c.k);
      EXPECT_EQ(err, want);
    } else {
      EXPECT_FALSE(out.empty());
      EXPECT_EQ(err, "");
    }
  }
}

TEST(MinimizerSketch, EqualsDirectWindowMinimum) {
  std::mt19937 rng(42);
  std::vector<MA::Minimizer> out;
  int compared = 0;
  for (int t = 0; t < 10000; ++t) {
    // Covers k from 1 to 28 and w from 1 to 16. Sequences can be shorter than k, since their
    // length starts at 1.
    int k = 1 + int(rng() % 28);
    int w = 1 + int(rng() % 16);
    // Every fifth round uses k of 2, 4 or 6. Only an even k can give a k-mer equal to its own
    // reverse complement.
    if (t % 5 == 0) k = 2 + 2 * int(rng() % 3);  // short even k: palindromes and ties
    size_t len = 1 + rng() % 220;
    std::string s = randomSeq(rng, len);
    for (char& c : s) {
      // About 3 in 100 bases become N and 17 in 100 lower case, so runs are interrupted and case
      // is mixed within one sequence.
      unsigned r = rng() % 100;
      if (r < 3) c = 'N';
      else if (r < 20) c = char(tolower(c));
    }
    if (t % 7 == 0) for (size_t i = 0; i < len; i += 1 + rng() % 3) s[i] = 'A';  // runs of equal k-mers
    MA::Param p = smallParam(w, k);
    bool ok = MA::computeMinimizers(s.data(), int(len), p, 7, out);
    std::vector<MA::Minimizer> want = directMinimizers(s, w, k, 7);
    ASSERT_EQ(out, want) << "t=" << t << " w=" << w << " k=" << k << " seq=" << s;
    // Success means some output, or a sequence no longer than k. An empty result from a longer
    // sequence is reported as false.
    EXPECT_EQ(ok, !want.empty() || int(len) <= k);
    ++compared;
  }
  EXPECT_EQ(compared, 10000);
}

// ------------------------------------------------------------------ index

TEST(MinimizerIndex, MultiKeysAndTheirDirection) {
  MA::Param p;
  p.multi_minimizer_num = 3;
  p.low_qual_minimizer_cnt = 0;  // every code is repetitive: every window qualifies
  MA::MinimerIndex idx;
  // Windows of three codes. Chain 0 reads 5, 3, 9 and chain 1 the same backwards, so both share
  // the key that starts with the smaller end. Chain 2 reads 4, 7, 4 in both directions and gives
  // no key, and chain 3 is shorter than a window.
  std::vector<MA::Minimizer> a{mk(5, 0, 10), mk(3, 0, 20), mk(9, 0, 30)};
  std::vector<MA::Minimizer> b{mk(9, 1, 10), mk(3, 1, 20), mk(5, 1, 30)};
  std::vector<MA::Minimizer> c{mk(4, 2, 10), mk(7, 2, 20), mk(4, 2, 30)};
  std::vector<MA::Minimizer> shortc{mk(5, 3, 10), mk(3, 3, 20)};
  buildIndex(idx, {a, b, c, shortc}, p);
  ASSERT_TRUE(idx.model_ready);
  EXPECT_EQ(idx.multi_idx.size(), 1u);
  const MA::MinimerIndexItem* it = idx.multi_idx.find(std::vector<uint64_t>{5, 3, 9});
  ASSERT_NE(it, nullptr);
  // A location is that of the key's last code, 9: position 30 on chain 0, and position 10 with
  // strand bit 1 on chain 1, where the window runs against the key.
  EXPECT_EQ(it->locs.vec(), (std::vector<uint64_t>{mk(0, 0, 30).y, mk(0, 1, 10, 1).y}));
  EXPECT_EQ(it->cid_ranges.size(), 2u);
  EXPECT_EQ(idx.multi_idx.find(std::vector<uint64_t>{9, 3, 5}), nullptr);
  EXPECT_EQ(idx.multi_idx.find(std::vector<uint64_t>{4, 7, 4}), nullptr);
  // Code 5 on chains 0, 1 and 3: sorted by chain, one range per chain.
  const MA::MinimerIndexItem* s5 = idx.single_idx.find(5);
  ASSERT_NE(s5, nullptr);
  ASSERT_EQ(s5->cid_ranges.size(), 3u);
  // A range holds the chain id and the half-open interval of its entries in locs. Chain 3 has the
  // third occurrence, hence {3, 2, 3}.
  EXPECT_EQ(s5->cid_ranges[0], (MA::CidRange{0, 0, 1}));
  EXPECT_EQ(s5->cid_ranges[2], (MA::CidRange{3, 2, 3}));
  EXPECT_TRUE(std::is_sorted(s5->locs.begin(), s5->locs.end()));
}

TEST(MinimizerIndex, WindowNeedsItsShareOfRepetitiveCodes) {
  // Chain 0: eight codes; codes 1 and 2 (two of eight) also occur on chain 1
  // (and code 1 alone on chain 2 for the second case), so they have two
  // occurrences, above a limit of one.
  MA::Param p;
  p.low_qual_minimizer_cnt = 1;
  // The eight codes make up one window. With two repetitive codes the window gets a key; replacing
  // code 2 by 40 leaves one, which is too small a share.
  for (int lq : {2, 1}) {
    std::vector<uint64_t> codes{1, 2, 30, 31, 32, 33, 34, 35};
    if (lq == 1) codes[1] = 40;
    MA::MinimerIndex idx;
    buildIndex(idx, {chainOf(codes, 0), chainOf({1, 2}, 1, 1000)}, p);
    EXPECT_EQ(idx.multi_idx.size(), lq == 2 ? 1u : 0u) << lq;
    MA::Labels s;
    MA::MultiLabels m;
    // The query side applies the same rule, so m[0], the window starting at the first minimizer,
    // finds a key exactly where the index made one.
    idx.lableIndex(chainOf(codes, 5), p, s, m);
    EXPECT_EQ(m[0].second != nullptr, lq == 2);
  }
}

TEST(MinimizerIndex, PruneAndRefMinimizers) {
  MA::Param p;
  std::vector<MA::Minimizer> c0, c1;
  // The limit is inclusive: code 77 with 1001 occurrences is removed and code 88 with 1000 stays.
  for (uint32_t i = 0; i < 1001; ++i) c0.push_back(mk(77, 0, 100 + i));
  for (uint32_t i = 0; i < 1000; ++i) c1.push_back(mk(88, 1, 100 + i));
  c1.push_back(mk(99, 1, 5000));
  MA::MinimerIndex idx;
  buildIndex(idx, {c0, c1}, p);
  idx.pruneFrequent(1000);
  EXPECT_EQ(idx.single_idx.find(77), nullptr);
  ASSERT_NE(idx.single_idx.find(88), nullptr);
  EXPECT_EQ(idx.single_idx.find(88)->locs.size(), 1000u);
  EXPECT_NE(idx.single_idx.find(99), nullptr);

  MA::MinimerIndex r;
  std::vector<MA::Minimizer> ch{mk(1, 2, 9, 0), mk(2, 2, 10, 0), mk(3, 2, 10, 1), mk(4, 2, 11, 0), mk(5, 2, 11, 1),
                                mk(6, 2, 12, 0)};
  r.addSequence(2, "r", 100, ch);
  r.build(p);
  std::vector<MA::Minimizer> out;
  // Both bounds are positions on strand 0 of the packed word. Asking for 10 to 10 finds the entry
  // at 10 on strand 0 but not the one on strand 1; asking for 10 to 11 adds that one and the
  // strand 0 entry at 11.
  MA::getRefMinimizers(r, 2, 10, 10, out);
  EXPECT_EQ(out, (std::vector<MA::Minimizer>{ch[1]}));
  MA::getRefMinimizers(r, 2, 10, 11, out);
  EXPECT_EQ(out, (std::vector<MA::Minimizer>{ch[1], ch[2], ch[3]}));
  // An unknown chain id clears the output left by the previous call.
  MA::getRefMinimizers(r, 7, 0, 100, out);
  EXPECT_TRUE(out.empty());
}

namespace {

// Looking up the entries of one index in the other is enough in one direction, because the sizes
// were found equal. Chain names are not compared, as loading replaces them with "unknown".
bool sameIndex(const MA::MinimerIndex& a, const MA::MinimerIndex& b) {
  if (a.single_idx.size() != b.single_idx.size() || a.multi_idx.size() != b.multi_idx.size()) return false;
  for (size_t e = 0; e < a.single_idx.size(); ++e) {
    const MA::MinimerIndexItem* o = b.single_idx.find(a.single_idx.code(e));
    if (!o || o->locs.vec() != a.single_idx.item(e).locs.vec() ||
        o->cid_ranges.vec() != a.single_idx.item(e).cid_ranges.vec())
      return false;
  }
  for (size_t e = 0; e < a.multi_idx.size(); ++e) {
    const MA::MinimerIndexItem* o = b.multi_idx.find(a.multi_idx.key(e));
    if (!o || o->locs.vec() != a.multi_idx.item(e).locs.vec() ||
        o->cid_ranges.vec() != a.multi_idx.item(e).cid_ranges.vec())
      return false;
  }
  if (a.ref_chains.size() != b.ref_chains.size()) return false;
  for (auto& [rid, rc] : a.ref_chains) {
    auto it = b.ref_chains.find(rid);
    if (it == b.ref_chains.end() || it->second.len != rc.len || it->second.chain != rc.chain) return false;
  }
  return a.model_ready == b.model_ready;
}

// Fully determined by seed and parameters, so a second call can serve as the expected copy.
void randomIndex(MA::MinimerIndex& idx, std::vector<std::string>& seqs, const MA::Param& p, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* names[] = {"a", "b", "c"};
  seqs.clear();
  std::string rep = randomSeq(rng, 400);
  for (int c = 0; c < 3; ++c) {
    std::string s = randomSeq(rng, 20000);
    // Copies start between 10000 and 18999 and are 400 long, so they end before 20000 and the
    // length does not change. The first half of each chain stays free of them, which is where the
    // tests cut their reads when they expect a definite position.
    for (int r = 0; r < 30; ++r) s.replace(10000 + rng() % 9000, rep.size(), rep);  // repetitive codes, second half
    seqs.push_back(s);
  }
  for (int c = 0; c < 3; ++c) {
    std::vector<MA::Minimizer> ch;
    MA::computeMinimizers(seqs[c].data(), int(seqs[c].size()), p, uint32_t(c), ch);
    idx.addSequence(uint32_t(c), names[c], seqs[c].size(), ch);
  }
  idx.build(p);
}

}  // namespace

TEST(MinimizerIndexFile, SaveLoadBuildEqualsDirectBuild) {
  testutil::TempDir dir;
  MA::Param p = smallParam(11, 21);
  // The limit is below the number of repeat copies, so some windows qualify and multi keys exist
  // to be compared.
  p.low_qual_minimizer_cnt = 20;
  MA::MinimerIndex idx;
  std::vector<std::string> seqs;
  randomIndex(idx, seqs, p, 5);
  ASSERT_GT(idx.multi_idx.size(), 0u);
  std::string path = dir.file("x.idx");
  ASSERT_TRUE(MA::saveIndex(path.c_str(), idx));
  // The directory must hold just the finished index, with no temporary file left beside it.
  EXPECT_EQ(testutil::list_dir(dir.path()), std::vector<std::string>{"x.idx"});
  MA::MinimerIndex loaded;
  std::vector<std::string> s6;
  randomIndex(loaded, s6, p, 6);  // a ready index replaced by the file's
  ASSERT_TRUE(loaded.model_ready);
  std::vector<std::string> s0;
  randomIndex(idx, s0, p, 5);  // building twice gives the same index
  ASSERT_TRUE(MA::loadIndex(path.c_str(), loaded));
  EXPECT_FALSE(loaded.model_ready);  // no chain ranges or multi keys yet
  for (auto& [rid, rc] : loaded.ref_chains) EXPECT_STREQ(rc.name, "unknown");
  EXPECT_EQ(loaded.single_idx.size(), idx.single_idx.size());
  EXPECT_EQ(loaded.multi_idx.size(), 0u);
  // The file restores single codes and chains; building again supplies the ranges and multi keys
  // that the searches use.
  loaded.build(p);
  EXPECT_TRUE(sameIndex(idx, loaded));

  // Searches give the same answers on both.
  std::vector<MA::Minimizer> q;
  std::string read = seqs[1].substr(5000, 150);
  MA::computeMinimizers(read.data(), 150, p, 0, q);
  std::vector<unsigned long> c1, c2;
  MA::getAlignCandidateByHoughHighQualMulti(idx, q, p, c1);
  MA::getAlignCandidateByHoughHighQualMulti(loaded, q, p, c2);
  EXPECT_EQ(c1, c2);
  ASSERT_FALSE(c1.empty());
  // A candidate packs the chain id above twice the diagonal, with the strand in the lowest bit.
  // The read was cut from chain 1 at 5000, so its forward candidate is 2^32 + 10000.
  EXPECT_EQ(c1[0], (uint64_t(1) << 32) + 5000 * 2);
}

TEST(MinimizerIndexFile, DamagedAndMissingFiles) {
  testutil::TempDir dir;
  MA::Param p = smallParam(11, 21);
  MA::MinimerIndex idx;
  std::vector<std::string> seqs;
  randomIndex(idx, seqs, p, 9);
  std::string path = dir.file("x.idx");
  ASSERT_TRUE(MA::saveIndex(path.c_str(), idx));
  std::string full = testutil::read_file(path);
  // Cut at several places, and a count far beyond the file's size.
  std::string huge = full;
  uint64_t big = uint64_t(1) << 60;
  // The size field at byte 8 is overwritten with 2^60. Loading has to reject it against the file
  // size instead of trying to allocate that much.
  memcpy(&huge[8], &big, 8);
  std::vector<std::string> bad{full.substr(0, full.size() - 4), full.substr(0, full.size() / 2), full.substr(0, 12),
                               full.substr(0, 3), huge};
  for (size_t b = 0; b < bad.size(); ++b) {
    std::string cut = dir.file("cut" + std::to_string(b));
    testutil::write_file(cut, bad[b]);
    // Built from the same seed as idx, so comparing the two after the failed load shows that
    // nothing was partly replaced.
    MA::MinimerIndex keep;
    std::vector<std::string> s2;
    randomIndex(keep, s2, p, 9);
    CaptureStderr();
    EXPECT_FALSE(MA::loadIndex(cut.c_str(), keep)) << b;
    EXPECT_EQ(GetCapturedStderr(), "Error : corrupted idx file " + cut + " due to prefix check\n");
    EXPECT_TRUE(sameIndex(idx, keep)) << b;  // the caller's index is untouched
  }
  std::string missing = dir.file("none.idx");
  MA::MinimerIndex any;
  CaptureStderr();
  // A file that cannot be opened raises an exception, unlike a damaged one, which returns false.
  // Callers have to handle both.
  EXPECT_THROW(MA::loadIndex(missing.c_str(), any), std::runtime_error);
  EXPECT_EQ(GetCapturedStderr(), "Error : Failed to open file " + missing + " to load MinimerIndex\n");
  std::string nodir = dir.file("no/such/dir.idx");
  CaptureStderr();
  EXPECT_THROW(MA::saveIndex(nodir.c_str(), idx), std::runtime_error);
  GetCapturedStderr();
  // A write error (a full device) gives false and a message naming the path.
  struct stat st;
  // The device does not exist on every system, so this part runs only where it can be found.
  if (stat("/dev/full", &st) == 0) {
    CaptureStderr();
    EXPECT_FALSE(MA::saveIndex("/dev/full", idx));
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
    EXPECT_NE(err.find("No space"), std::string::npos) << err;
    // Cleaning up after the failed write must not have deleted the target itself.
    EXPECT_EQ(stat("/dev/full", &st), 0);
  }
}

// ------------------------------------------------------------------ labels and seeds

namespace {

// Items with given occurrence counts (the occurrences themselves unused).
struct FakeItems {
  // Owns the occurrence arrays that the items' spans point to, so the struct must outlive any use
  // of its items.
  std::vector<std::vector<uint64_t>> store;
  std::vector<MA::MinimerIndexItem> items;
  const MA::MinimerIndexItem* add(size_t count) {
    store.emplace_back(count, 0);
    items.emplace_back();
    return nullptr;
  }
  // Call this after the last add and take item addresses only then, since a growing vector may
  // move its elements.
  void finish() {
    for (size_t i = 0; i < items.size(); ++i) items[i].locs = MA::Span<uint64_t>{store[i].data(), store[i].size()};
  }
};

}  // namespace

TEST(MinimizerSeeds, CoverSelection) {
  MA::Param p;
  struct Case {
    // Low-quality labels first fill the selection up to four with flag 1, then up to eight with
    // flag 4. Two high-quality and ten low-quality labels give 2 + 2 with flag 1 and four with
    // flag 4; nine high-quality labels are all taken and nothing is added.
    int hq;         // high-quality singles (count 5)
    int lq;         // low-quality singles (counts 2000 + i)
    int want_cover;
    int flagged_1;  // added with flag 1 (below the high-quality target)
    int flagged_4;
  } cases[] = {{9, 0, 9, 0, 0}, {4, 8, 8, 0, 4}, {2, 10, 8, 2, 4}};
  for (auto& c : cases) {
    FakeItems f;
    int n = c.hq + c.lq;
    // Counts of the low-quality labels fall from 2000 + lq at the first to 2001 at the last, so
    // the rarest is at the end.
    for (int i = 0; i < n; ++i) f.add(i < c.hq ? 5 : 2000 + (n - i));
    f.finish();
    MA::Labels singles;
    for (auto& it : f.items) singles.push_back(&it);
    // No multi label is present, so the selection depends on the single labels alone.
    MA::MultiLabels multis(n, {false, nullptr});
    std::vector<int> flags;
    int cover = MA::selectSeedLabels(p, singles, multis, flags);
    EXPECT_EQ(cover, c.want_cover);
    int f1 = 0, f4 = 0;
    for (int i = c.hq; i < n; ++i) f1 += flags[i] == 1, f4 += flags[i] == 4;
    for (int i = 0; i < c.hq; ++i) EXPECT_EQ(flags[i], 1);
    EXPECT_EQ(f1, c.flagged_1);
    EXPECT_EQ(f4, c.flagged_4);
    // The rarest low-quality labels are the ones added (counts fall with i).
    if (c.lq) {
      // The rarest one has to be chosen, while with eight or ten low-quality labels the most
      // repetitive one has to be left out.
      EXPECT_NE(flags[n - 1], 0);
    }
    if (c.lq > 6) {
      EXPECT_EQ(flags[c.hq], 0);
    }
  }
}

TEST(MinimizerSeeds, RaritySeeds) {
  MA::Param p;
  p.k = 21;
  // Codes 10, 20 and 50 with 5, 1 and 3 occurrences.
  std::vector<MA::Minimizer> ref;
  uint32_t pos = 1000;
  for (auto [c, n] : std::vector<std::pair<int, int>>{{10, 5}, {20, 1}, {50, 3}})
    for (int i = 0; i < n; ++i) ref.push_back(mk(c, 0, pos += 100));
  std::sort(ref.begin(), ref.end(), [](auto& a, auto& b) { return a.y < b.y; });
  MA::MinimerIndex idx;
  buildIndex(idx, {ref}, p);
  // Code 20 is the rarest. Code 10 ends 10 bases before it, so their 21-mers overlap, while code
  // 50 ends 30 bases after it. The expected seeds pair the index in the query with the number of
  // occurrences.
  std::vector<MA::Minimizer> q{mk(10, 0, 10), mk(20, 0, 20), mk(50, 0, 50)};
  std::vector<std::pair<uint64_t, uint64_t>> seeds;
  idx.selectIndexSeeds(p, q, seeds);
  EXPECT_EQ(seeds, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {2, 3}}));
}

TEST(MinimizerLabels, StrictAndLenient) {
  MA::Param p;
  MA::MinimerIndex idx;
  buildIndex(idx, {chainOf({1, 2, 3, 4}, 0)}, p);
  std::vector<MA::Minimizer> q = chainOf({1, 2, 99, 4}, 0);
  MA::Labels s;
  MA::MultiLabels m;
  // The strict form fails as soon as a code is missing from the index. The lenient form leaves a
  // null label at that place and keeps the others, so its callers must check each label.
  EXPECT_FALSE(idx.lableIndexPerfect(q, p, s, m));
  idx.lableIndex(q, p, s, m);
  EXPECT_NE(s[0], nullptr);
  EXPECT_EQ(s[2], nullptr);
  EXPECT_NE(s[3], nullptr);
  EXPECT_TRUE(idx.lableIndexPerfect(chainOf({1, 2, 3, 4}, 0), p, s, m));
}

// ------------------------------------------------------------------ Hough

TEST(MinimizerHough, DiagonalKeys) {
  MA::Param p;
  p.k = 21;
  // The first argument is the query. A reference position of 20 under a query position of 30 would
  // give a negative diagonal, which is reported as all ones.
  EXPECT_EQ(MA::diagonalKey(mk(0, 0, 30).y, mk(0, 4, 20).y, p), ~uint64_t(0));
  // On equal strands the diagonal is 40 - 30 = 10. It is doubled to leave the lowest bit for the
  // strand.
  EXPECT_EQ(MA::diagonalKey(mk(0, 0, 30).y, mk(0, 4, 40).y, p), (uint64_t(4) << 32) + 10 * 2);
  // On opposite strands the positions are added and k is subtracted: 20 + 30 - 21 = 29, with the
  // strand bit set.
  EXPECT_EQ(MA::diagonalKey(mk(0, 0, 30, 0).y, mk(0, 4, 20, 1).y, p), (uint64_t(4) << 32) + 29 * 2 + 1);
}

TEST(MinimizerHough, ClustersAndSelection) {
  MA::Param p;
  // Votes at diagonals 100, 105 and 112 join one cluster (100, 102, 105).
  MA::MinimerIndex idx;
  buildIndex(idx, {std::vector<MA::Minimizer>{mk(1, 0, 150), mk(2, 0, 165), mk(3, 0, 182)}}, p);
  // The differences 150 - 50, 165 - 60 and 182 - 70 give the three votes. The cluster is reported
  // at its middle vote, 105, and the keys come back doubled as 200, 210 and 224.
  std::vector<MA::Minimizer> q{mk(1, 9, 50), mk(2, 9, 60), mk(3, 9, 70)};
  std::vector<unsigned long> cand, keys;
  MA::getAlignCandidateByHough2(idx, q, p, cand, keys);
  EXPECT_EQ(cand, (std::vector<unsigned long>{105 * 2}));
  EXPECT_EQ(keys, (std::vector<unsigned long>{200, 210, 224}));
  MA::getAlignCandidateByHough(idx, q, p, cand);
  EXPECT_EQ(cand, (std::vector<unsigned long>{105 * 2}));
  // One more at 123 (105 + 10 < 123) starts a second cluster.
  MA::MinimerIndex idx2;
  buildIndex(idx2, {std::vector<MA::Minimizer>{mk(1, 0, 150), mk(2, 0, 165), mk(3, 0, 182), mk(4, 0, 203)}}, p);
  q.push_back(mk(4, 9, 80));
  // The second cluster has one vote against three. A ratio of one third passes 0.3 but would not
  // pass the 0.8 set again afterwards.
  p.best_ratio = 0.3;
  MA::getAlignCandidateByHough2(idx2, q, p, cand, keys);
  EXPECT_EQ(cand, (std::vector<unsigned long>{105 * 2, 123 * 2}));
  p.best_ratio = 0.8;

  // Clusters of 10, 8 and 7 votes on three chains: the first two survive.
  std::vector<uint64_t> codes;
  for (int i = 0; i < 10; ++i) codes.push_back(100 + i);
  MA::MinimerIndex idx3;
  std::vector<uint64_t> c8(codes.begin(), codes.begin() + 8), c7(codes.begin(), codes.begin() + 7);
  // With a ratio of 0.8 and a best cluster of 10 votes, 8 votes are just enough and 7 are not. The
  // diagonals are 1000 - 100 and 2000 - 100.
  buildIndex(idx3, {chainOf(codes, 0, 1000, 30), chainOf(c8, 1, 2000, 30), chainOf(c7, 2, 3000, 30)}, p);
  std::vector<MA::Minimizer> q3 = chainOf(codes, 0, 100, 30);
  MA::getAlignCandidateByHough(idx3, q3, p, cand);
  EXPECT_EQ(cand, (std::vector<unsigned long>{900 * 2, (uint64_t(1) << 32) + 1900 * 2}));
  MA::getAlignCandidateByHoughHighQual(idx3, q3, p, cand, keys);
  EXPECT_EQ(cand.size(), 2u);
  std::unordered_set<unsigned> cids;
  // The chain search applies the same cut and returns chain ids without positions.
  MA::getCidCandidateByHough(idx3, p, q3, cids);
  EXPECT_EQ(cids, (std::unordered_set<unsigned>{0, 1}));
}

TEST(MinimizerHough, TiesAtTheCut) {
  MA::Param p;
  std::unordered_map<unsigned, int> counts;
  // The 31 chains tied at five votes are all kept, although that is more than the 30 candidates
  // returned further down; the chain with three votes is dropped.
  for (unsigned c = 0; c < 31; ++c) counts[c] = 5;
  counts[40] = 3;
  std::unordered_set<unsigned> cids;
  MA::selectCids(p, counts, cids);
  EXPECT_EQ(cids.size(), 31u);
  EXPECT_FALSE(cids.count(40));

  // 40 chains with the same five codes on one diagonal each.
  std::vector<std::vector<MA::Minimizer>> chains;
  // Starting at 500 + c gives chain c the diagonal 400 + c and five votes, so there is no order by
  // votes to decide who is cut.
  for (uint32_t c = 0; c < 40; ++c) chains.push_back(chainOf({11, 12, 13, 14, 15}, c, 500 + c, 30));
  MA::MinimerIndex idx;
  buildIndex(idx, chains, p);
  std::vector<MA::Minimizer> q = chainOf({11, 12, 13, 14, 15}, 0, 100, 30);
  std::vector<unsigned long> cand, keys;
  MA::getAlignCandidateByHoughHighQual(idx, q, p, cand, keys);
  // This search stops at 30 even within a tie, while the searches below return all 40. Keep the
  // difference in mind when replacing one by another.
  EXPECT_EQ(cand.size(), 30u);
  std::unordered_set<unsigned> all;
  for (unsigned c = 0; c < 40; ++c) all.insert(c);
  MA::getAlignCandidateByHoughCidAndHighQual(idx, q, p, all, cand, keys);
  EXPECT_EQ(cand.size(), 40u);
  MA::getAlignCandidateByHoughHighQualMulti(idx, q, p, cand);
  EXPECT_EQ(cand.size(), 40u);
  MA::getAlignCandidateByHoughCidAndHighQualMutli(idx, q, p, all, cand);
  EXPECT_EQ(cand.size(), 40u);
  // An admitted set without the chains hit gives nothing.
  MA::getAlignCandidateByHoughCidAndHighQual(idx, q, p, {77}, cand, keys);
  EXPECT_TRUE(cand.empty());
  EXPECT_TRUE(keys.empty());
}

TEST(MinimizerHough, LowQualityBudget) {
  // 0 high-quality and 10 low-quality minimizers: budget 3, the 7 least
  // repetitive vote. Minimizer i has 3 + i occurrences: one on the true
  // diagonal of chain 0, the rest far away on chain 1.
  MA::Param p;
  p.low_qual_minimizer_cnt = 2;
  std::vector<MA::Minimizer> c0, c1;
  for (uint32_t i = 0; i < 10; ++i) {
    c0.push_back(mk(200 + i, 0, 1000 + 30 * i));
    // Votes on chain 1 must not form a cluster. Minimizer i votes at 99900 + 5000r - 23i, so
    // neighbours are 23 apart, too far to join, and the true diagonal wins although it has fewer
    // votes in total.
    for (uint32_t r = 0; r < 2 + i; ++r) c1.push_back(mk(200 + i, 1, 100000 + 5000 * r + 7 * i));
  }
  // The loops fill this chain minimizer by minimizer, so it has to be put into position order
  // before it is indexed.
  std::sort(c1.begin(), c1.end(), [](auto& a, auto& b) { return a.y < b.y; });
  MA::MinimerIndex idx;
  buildIndex(idx, {c0, c1}, p);
  std::vector<MA::Minimizer> q;
  for (uint32_t i = 0; i < 10; ++i) q.push_back(mk(200 + i, 0, 100 + 30 * i));
  std::vector<unsigned long> cand, keys;
  MA::getAlignCandidateByHoughHighQual(idx, q, p, cand, keys);
  ASSERT_FALSE(cand.empty());
  EXPECT_EQ(cand[0], 900u * 2);
  // Each voting minimizer contributes all its occurrences: 3 + 4 + ... + 9 = 42 keys. A different
  // number means that the budget admitted more or fewer minimizers.
  size_t want = 0;  // every occurrence lies above its query position
  for (uint32_t i = 0; i < 7; ++i) want += 3 + i;
  EXPECT_EQ(keys.size(), want);
  std::unordered_set<unsigned> cids;
  MA::getCidCandidateByHough(idx, p, q, cids);
  EXPECT_TRUE(cids.count(0));
}

TEST(MinimizerHough, MultiSupport) {
  // One window of eight minimizers: a multi key and the eight singles of the
  // same window give unique support 8 (not 16).
  MA::Param build;
  build.low_qual_minimizer_cnt = 0;
  std::vector<uint64_t> codes{21, 22, 23, 24, 25, 26, 27, 28};
  MA::MinimerIndex idx;
  buildIndex(idx, {chainOf(codes, 0, 1000)}, build);
  ASSERT_EQ(idx.multi_idx.size(), 1u);
  MA::Param p;
  p.multi_lq_ratio = 0;  // every window of the query qualifies
  p.debug = 1;
  std::vector<unsigned long> cand;
  CaptureStderr();
  MA::getAlignCandidateByHoughHighQualMulti(idx, chainOf(codes, 0, 100), p, cand);
  std::string err = GetCapturedStderr();
  // Nine votes enter the buffer, eight singles and one multi key, but support counts distinct
  // query minimizers, so it stays at 8.
  EXPECT_NE(err.find("cid_loc_strands_buff 9 cluster 1 maxcnt 8 "), std::string::npos) << err;
  EXPECT_EQ(cand, (std::vector<unsigned long>{900 * 2}));

  // Minimizers 0 and 64 of a query share a bit; 0 and 63 do not.
  for (int other : {64, 63}) {
    MA::MinimerIndex i2;
    buildIndex(i2, {std::vector<MA::Minimizer>{mk(500, 0, 1000), mk(501, 0, 1000 + 10 * other)}}, MA::Param());
    std::vector<MA::Minimizer> q;
    // Two query codes exist in the index, both on diagonal 900; the codes from 9000 up have no
    // occurrences. Any change of maxcnt therefore comes from the numbers of those two minimizers.
    for (int j = 0; j < 70; ++j) q.push_back(mk(j == 0 ? 500 : j == other ? 501 : 9000 + j, 0, 100 + 10 * j));
    MA::Param d;
    d.debug = 1;
    CaptureStderr();
    MA::getAlignCandidateByHoughHighQualMulti(i2, q, d, cand);
    err = GetCapturedStderr();
    EXPECT_NE(err.find(other == 64 ? "maxcnt 1 " : "maxcnt 2 "), std::string::npos) << err;
  }
}

TEST(MinimizerHough, LowQualityMultiLabelsEveryFourthWindow) {
  // The start at 8 is a multiple of four and the start at 5 is not. Skipping windows keeps the
  // number of repetitive lookups down, at the price of missing this key at 5.
  for (size_t start : {5u, 8u}) {
    // The index holds the window's eight codes on two chains (so each code
    // and the key occur twice, above a limit of one); the query has the
    // window at the given start, after codes the index lacks.
    std::vector<uint64_t> win{31, 32, 33, 34, 35, 36, 37, 38};
    MA::Param build;
    build.low_qual_minimizer_cnt = 0;
    MA::MinimerIndex idx;
    buildIndex(idx, {chainOf(win, 0, 1000), chainOf(win, 1, 5000)}, build);
    std::vector<uint64_t> qc;
    for (size_t j = 0; j < start; ++j) qc.push_back(700 + j);
    qc.insert(qc.end(), win.begin(), win.end());
    MA::Param p;
    // Each code has two occurrences, so with a limit of one the singles count as repetitive and
    // the outcome hinges on the multi key.
    p.low_qual_minimizer_cnt = 1;
    std::vector<unsigned long> cand;
    MA::getAlignCandidateByHoughHighQualMulti(idx, chainOf(qc, 0, 100), p, cand);
    EXPECT_EQ(cand.empty(), start == 5) << start;
  }
}

TEST(MinimizerHough, PerfectSearchAndExactRuns) {
  MA::Param p = smallParam(5, 15);
  std::mt19937 rng(3);
  std::string ref = randomSeq(rng, 5000);
  std::vector<MA::Minimizer> ch;
  ASSERT_TRUE(MA::computeMinimizers(ref.data(), 5000, p, 2, ch));
  MA::MinimerIndex idx;
  idx.addSequence(2, "r", 5000, ch);
  idx.build(p);
  std::string read = ref.substr(1200, 300);
  std::vector<MA::Minimizer> q;
  ASSERT_TRUE(MA::computeMinimizers(read.data(), 300, p, 0, q));
  std::vector<unsigned long> pos, neg;
  // Forward and reverse candidates are returned in separate lists. The read is a plain substring,
  // so the reverse list has to be empty.
  MA::getAlignPerfectCandidateByHough(idx, p, q, pos, neg);
  EXPECT_EQ(pos, (std::vector<unsigned long>{(uint64_t(2) << 32) + 1200 * 2}));
  EXPECT_TRUE(neg.empty());

  std::vector<MA::ExactMatch> runs;
  MA::findMaxExactMatch(idx, q, p, runs);
  ASSERT_EQ(runs.size(), 1u);
  // The run is a half-open range of query minimizer indices. Covering 0 to q.size() means that no
  // minimizer broke the diagonal.
  EXPECT_EQ(runs[0].begin, 0u);
  EXPECT_EQ(runs[0].end, q.size());
  EXPECT_EQ(runs[0].pos_keys, (std::vector<uint64_t>{(uint64_t(2) << 32) + 1200 * 2}));

  // Error estimate at the true anchor: 0; with one minimizer changed: 1.
  MA::MatchCandidateInfo info;
  uint64_t anchor = (uint64_t(2) << 32) + 1200 * 2;
  MA::initAlignMatchInfo(idx, p, q, anchor, info, 50);
  EXPECT_EQ(info.state, 1u);
  MA::estimateErr(idx, p, q, info, 0);
  EXPECT_EQ(info.est_err, 0);
  std::vector<MA::Minimizer> q2 = q;
  // The shift by 8 leaves the span untouched and alters just the code, so one minimizer no longer
  // matches while its position stays valid.
  q2[q2.size() / 2].x ^= uint64_t(0x5a5a) << 8;
  MA::MatchCandidateInfo info2;
  MA::initAlignMatchInfo(idx, p, q2, anchor, info2, 50);
  MA::estimateErr(idx, p, q2, info2, 0);
  EXPECT_EQ(info2.est_err, 1);

  std::map<uint64_t, uint64_t> diag{{100, 1}, {102, 2}, {104, 4}, {200, 1}, {300, 3}};
  // Neighbours are joined step by step: 102 is within 2 of 100, and 104 within 2 of 102. Their
  // values 1, 2 and 4 become 7 under the lowest key. The lone entry at 200 with value 1 is
  // dropped, while 300 with value 3 stays.
  MA::mergeNeighbourDiagonals(diag, 2);
  EXPECT_EQ(diag, (std::map<uint64_t, uint64_t>{{100, 7}, {300, 3}}));
}

// ------------------------------------------------------------------ pairs and dispatcher

TEST(MinimizerPairs, DispatcherModes) {
  MA::Param p = smallParam(11, 21);
  MA::MinimerIndex idx;
  std::vector<std::string> seqs;
  randomIndex(idx, seqs, p, 11);
  // Both mates come from the forward strand of chain 2, 300 bases apart and outside the repeats,
  // so their best candidates are known exactly.
  std::string m0 = seqs[2].substr(3000, 150), m1 = seqs[2].substr(3300, 150);
  std::vector<MA::Minimizer> q0, q1, qo;
  MA::computeMinimizers(m0.data(), 150, p, 0, q0);
  MA::computeMinimizers(m1.data(), 150, p, 1, q1);
  std::string other = seqs[0].substr(8000, 150);
  MA::computeMinimizers(other.data(), 150, p, 1, qo);
  std::vector<unsigned long> d0, d1, c0, c1;
  // The expected default result is made by hand: two independent searches, then keepCommonCids to
  // drop candidates on chains that the mate does not share.
  MA::getAlignCandidateByHoughHighQualMulti(idx, q0, p, d0);
  MA::getAlignCandidateByHoughHighQualMulti(idx, q1, p, d1);
  MA::keepCommonCids(p, d0, d1);
  ASSERT_FALSE(d0.empty());
  EXPECT_EQ(d0[0], (uint64_t(2) << 32) + 3000 * 2);
  // Mode numbers without a search of their own have to behave like the default.
  for (int mode : {0, 3, -1, -100, 7}) {
    MA::getPairAlignCandidate(idx, p, q0, q1, c0, c1, mode);
    EXPECT_EQ(c0, d0) << mode;
    EXPECT_EQ(c1, d1) << mode;
  }
  // These modes may return different lists, so just the best candidate of each mate is compared.
  for (int mode : {1, 2, 4}) {
    MA::getPairAlignCandidate(idx, p, q0, q1, c0, c1, mode);
    ASSERT_FALSE(c0.empty()) << mode;
    EXPECT_EQ(c0[0], (uint64_t(2) << 32) + 3000 * 2) << mode;
    EXPECT_EQ(c1[0], (uint64_t(2) << 32) + 3300 * 2) << mode;
  }
  // Mates on different chains: mode 1 keeps both, modes 4 and default none.
  MA::getPairAlignCandidate(idx, p, q0, qo, c0, c1, 1);
  EXPECT_FALSE(c0.empty());
  EXPECT_FALSE(c1.empty());
  for (int mode : {4, 0}) {
    MA::getPairAlignCandidate(idx, p, q0, qo, c0, c1, mode);
    EXPECT_TRUE(c0.empty() && c1.empty()) << mode;
  }
  // The cid search chooses again from both chains and says so.
  p.debug = 1;
  CaptureStderr();
  MA::getPairAlignCandidateByHoughCidAndHighQual(idx, p, q0, qo, c0, c1);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find(" reselect cid_sel "), std::string::npos) << err;
  p.debug = 2;
  CaptureStderr();
  MA::getPairAlignCandidate(idx, p, q0, q1, c0, c1, 0);
  err = GetCapturedStderr();
  EXPECT_NE(err.find("Final candidates "), std::string::npos);
  std::vector<unsigned long> e0{1, 2}, e1;
  // A mate without candidates shares no chain with the other, so the other list is emptied as
  // well.
  MA::keepCommonCids(p, e0, e1);
  EXPECT_TRUE(e0.empty());
}

TEST(MinimizerSeeds, InitSeed) {
  MA::Param p = smallParam(11, 21);
  MA::MinimerIndex idx;
  std::vector<std::string> seqs;
  randomIndex(idx, seqs, p, 13);
  std::string read = seqs[0].substr(7000, 300);
  std::vector<MA::Minimizer> q;
  MA::computeMinimizers(read.data(), 300, p, 0, q);
  std::vector<unsigned long> f, r;
  // Mode 0 has to put the read's origin into the forward list; on chain 0 the key is simply twice
  // the position.
  idx.initSeed(p, q, q, f, r, 0);
  EXPECT_NE(std::find(f.begin(), f.end(), 7000u * 2), f.end());
  // The placeholder values 9 and 8 show that mode -2 neither clears nor appends to the lists.
  std::vector<unsigned long> f2{9}, r2{8};
  idx.initSeed(p, q, q, f2, r2, -2);
  EXPECT_EQ(f2, std::vector<unsigned long>{9});
  EXPECT_EQ(r2, std::vector<unsigned long>{8});
}

// ------------------------------------------------------------------ near-perfect

TEST(MinimizerNearPerfect, PairsAndBand) {
  MA::Param p;
  p.w = 11;
  p.k = 21;
  std::mt19937 rng(17);
  std::string ref = randomSeq(rng, 3000);
  std::vector<MA::Minimizer> mr, ma;
  ASSERT_TRUE(MA::getNearPerfectAlign(p, ref.data(), 3000, ref.data(), 3000, mr, ma));
  EXPECT_EQ(mr, ma);
  // Each window of 11 k-mers yields at least one minimizer, so a perfect self-alignment has to
  // give more than 272 pairs.
  EXPECT_GT(ma.size(), 3000u / 11);

  // The first 30 bases differ: still paired after them.
  std::string alt = randomSeq(rng, 30) + ref.substr(30);
  ASSERT_TRUE(MA::getNearPerfectAlign(p, ref.data(), 3000, alt.data(), 3000, mr, ma));
  // A 21-mer made of shared bases alone starts at 30 or later and so ends at 50 or later.
  EXPECT_GT(ma.front().pos(), 40u);
  EXPECT_EQ(mr.size(), ma.size());

  // Shifted copies among unrelated bases: 20 bases apart pair, 21 do not
  // (band 2 x max_dist).
  std::string core = "ACCGTTAGCATGCAATCGGCT";
  MA::Param p1 = p;
  // With a window of one every k-mer is a minimizer, so the core cannot lose its place to a
  // smaller neighbour.
  p1.w = 1;
  for (int shift : {20, 21}) {
    std::mt19937 r3(99);
    std::string r2 = randomSeq(r3, 80) + core + randomSeq(r3, 80);
    // The tail shrinks by the same amount as the head grows, keeping both sequences at 181 bases.
    // The core ends at 100 on the reference and at 100 + shift here, so the shift alone decides
    // whether it falls inside the band.
    std::string a2 = randomSeq(r3, 80 + shift) + core + randomSeq(r3, 80 - shift);
    bool ok = MA::getNearPerfectAlign(p1, r2.data(), int(r2.size()), a2.data(), int(a2.size()), mr, ma);
    EXPECT_EQ(ok, shift == 20) << shift;
    if (ok) {
      ASSERT_EQ(ma.size(), 1u);
      EXPECT_EQ(ma[0].pos(), 100u + shift);
      EXPECT_EQ(mr[0].pos(), 100u);
    }
  }
  std::string tiny = ref.substr(0, 15);
  // With 15 bases no 21-mer fits. The call fails and also clears the pairs left by the previous
  // one.
  EXPECT_FALSE(MA::getNearPerfectAlign(p, ref.data(), 3000, tiny.data(), 15, mr, ma));
  EXPECT_TRUE(mr.empty() && ma.empty());

  // A k-mer repeated within the band: the candidate keeping the offset of
  // its neighbours is chosen, and pairs rise on both sequences.
  std::string unit = randomSeq(rng, 12);
  std::string rr = randomSeq(rng, 300) + unit + unit + unit + randomSeq(rng, 300);
  // The repeat covers 300 to 336, and bases 306 to 308 are removed, so everything after it moves
  // by 3.
  std::string aa = rr.substr(0, 306) + rr.substr(309);  // 3 bases fewer inside the repeat
  ASSERT_TRUE(MA::getNearPerfectAlign(p, rr.data(), int(rr.size()), aa.data(), int(aa.size()), mr, ma));
  for (size_t i = 1; i < ma.size(); ++i) {
    EXPECT_GT(ma[i].pos(), ma[i - 1].pos());
    EXPECT_GT(mr[i].pos(), mr[i - 1].pos());
  }
  for (size_t i = 0; i < ma.size(); ++i) {
    int off = int(mr[i].pos()) - int(ma[i].pos());
    // Pairs before the repeat keep offset 0. In the shorter sequence the repeat ends at 333, so a
    // k-mer ending at 354 or later lies wholly behind it and must have offset 3. In between either
    // is possible, since the copies cannot be told apart, but no other offset is.
    if (ma[i].pos() < 300)
      EXPECT_EQ(off, 0) << i;
    else if (ma[i].pos() >= 333 + 21)
      EXPECT_EQ(off, 3) << i;
    else
      EXPECT_TRUE(off == 0 || off == 3) << i << " " << off;
  }
}

// ------------------------------------------------------------------ report

TEST(MinimizerReport, SectionsAndCoverage) {
  // One chain of length 300: only the minimizer at 100 is of high quality.
  MA::Param p;
  p.low_qual_minimizer_cnt = 1;
  // Code 7 occurs twice, above the limit of one, which leaves the single entry of code 8 at
  // position 100 to split the chain.
  std::vector<MA::Minimizer> ch{mk(7, 0, 50), mk(8, 0, 100), mk(7, 0, 200)};
  MA::MinimerIndex idx;
  idx.addSequence(0, "hap", 300, ch);
  idx.build(p);
  CaptureStderr();
  MA::printIndexStat(idx, p, 3);
  std::string err = GetCapturedStderr();
  // The stretches without a high-quality minimizer are 0-100 and 100-300. What exceeds the given
  // length is summed: for 150 it is 200 - 150 = 50, and for 75 it is 25 + 125 = 150.
  for (const char* s :
       {"Total minimizer in single index : 2\n", "Total range 300, total items in index : 3 , average 1 item per minimizer",
        "Hist of minimizer cnt:\t0.1 ", "Hist of iterms cnt:\t", "Total minimizer in multi index : 0\n",
        "C0 hap 300: ", "multi idx 0\n", "Check highqual coverage with single index\n",
        "Check highqual coverage with single and multi index\n", " 0-100 100-300 no_highqual_cover_len_150 50 no_highqual_cover_len_75 150\n",
        "Tot hap 1, tot range 300, low_qual_minimizer_cnt 1, no_highqual_cover_len_150 50, no_highqual_cover_len_75 150\n"})
    EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
  EXPECT_EQ(err.find("Minimizer "), std::string::npos);  // 10 or fewer codes
  CaptureStderr();
  // A report level of 1 leaves out the coverage sections that level 3 printed above.
  MA::printIndexStat(idx, p, 1);
  err = GetCapturedStderr();
  EXPECT_EQ(err.find("Check highqual"), std::string::npos);
}

// ------------------------------------------------------------------ hybrid stage use


TEST(MinimizerNearPerfect, HybridStageCalls) {
  MA::Param p;
  p.w = 11;
  p.k = 21;
  std::mt19937 rng(23);
  std::string hap = randomSeq(rng, 2000);
  std::string read = hap;
  // Three edits with known results: a substitution, a loss of two bases and a gain of two. The
  // last two cancel in length, so equal lengths alone would not show that the gaps were found.
  read[500] = read[500] == 'A' ? 'C' : 'A';
  read.erase(900, 2);
  // Applied after the erasure, so position 1500 of the read corresponds to 1502 of the haplotype.
  read.insert(1500, "GT");
  std::vector<MA::Minimizer> hm, rm;
  ASSERT_TRUE(MA::computeMinimizers(hap.data(), int(hap.size()), p, 0, hm));
  ASSERT_TRUE(MA::computeMinimizers(read.data(), int(read.size()), p, 1, rm));
  EXPECT_EQ(hm[0].rid(), 0u);
  EXPECT_EQ(rm[0].rid(), 1u);
  std::vector<MA::Minimizer> mr, ma;
  ASSERT_TRUE(MA::getNearPerfectAlign(p, hap.data(), int(hap.size()), read.data(), int(read.size()), mr, ma));
  ASSERT_EQ(mr.size(), ma.size());
  ASSERT_FALSE(ma.empty());
  std::vector<std::pair<long, long>> pairs;
  for (size_t i = 0; i < mr.size(); ++i) pairs.emplace_back(mr[i].pos(), ma[i].pos());
  int ru, au;
  std::string cigar = minimizertest::cigarFromPairs(pairs, int(hap.size()), int(read.size()), &ru, &au);
  EXPECT_EQ(ru, int(hap.size()));
  EXPECT_EQ(au, int(read.size()));
  EXPECT_NE(cigar.find("2D"), std::string::npos) << cigar;
  EXPECT_NE(cigar.find("2I"), std::string::npos) << cigar;
}
