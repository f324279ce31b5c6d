// Palindrome clipping and the removal of 3' soft clips next to homopolymers.
#include "readdata/filter/endclip.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/filter_test_util.h"
#include "readdata/filter/rewrite_test_util.h"

using filtertest::capture;
using filtertest::make;
using rewritetest::basesOf;
using rewritetest::qualsOf;
using rewritetest::Reference;
using rewritetest::revcomp;
using rewritetest::tagText;

namespace {

// The read after one pass through the filter (the replacement, or the read
// itself), and whether it was replaced.
struct Outcome {
  // Owns a new read made by the filter, and stays empty when the filter returned its input. The
  // raw pointer below is valid in both cases, but in the second only as long as the caller keeps
  // the input alive.
  std::unique_ptr<Read> replaced;
  Read* result = nullptr;
};

// The filter leaves ownership of the input with the caller and hands over a replacement, so the
// pointers are compared before anything is taken into ownership. Storing the input here would
// delete it twice.
Outcome run(ReadFilter* f, BAMRead* r) {
  Outcome o;
  o.result = f->apply(r);
  EXPECT_NE(o.result, nullptr);
  if (o.result != r) o.replaced.reset(o.result);
  return o;
}

// A null options pointer gives the bare filter name and thus the defaults. The filter that was set
// up is destroyed on return, and the tests work with its copy alone.
std::unique_ptr<ReadFilter> palindrome(Reference& ref, const char* options) {
  std::string text = std::string("ClipPalindromeReadTransform") + (options ? std::string(",") + options : "");
  auto f = make(text.c_str());
  EXPECT_NE(f, nullptr) << text;
  EXPECT_TRUE(f->setup(&ref.header, ref.fasta.get(), nullptr));
  // Reads go through a per-thread copy, as in a run.
  return std::unique_ptr<ReadFilter>(f->clone(ref.fasta.get()));
}

}  // namespace

TEST(ClipPalindrome, FragmentEnds) {
  Reference ref;
  // Forward read at 0-based 100, fragment [100, 160): its first 9 bases are
  // the reverse complement of the reference [151, 160).
  std::string fwd = revcomp(ref.chr1.substr(151, 9)) + ref.chr1.substr(109, 21);
  // The length must match both the 30 qualities and the CIGAR, 4 + 26.
  ASSERT_EQ(fwd.size(), 30u);
  // No character repeats within the qualities or within BI and BD, so comparing with substr(4)
  // shows both which end was cut and by how many bases. XY is not a per-base tag and has to
  // survive as it is.
  const std::string quals = "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^";
  const std::string bibd = "\tBI:Z:abcdefghijklmnopqrstuvwxyz0123\tBD:Z:ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\tXY:i:3";
  // Flag 99 is a proper pair with this read forward and its mate reverse. The read starts at 100
  // and the template length is 60, which gives the fragment [100, 160).
  auto forward = [&](const std::string& seq, int flag = 99, const std::string& cigar = "4S26M") {
    return ref.read(readtest::sam_line("f", flag, 101, cigar, seq, quals, bibd.substr(1), 60, "=\t131\t60"), nullptr,
                    5);
  };
  // Reverse read at 0-based 130 ending 156, mate at 100 (fragment start):
  // its last 9 bases read backwards are the complement of [100, 109).
  std::string rev = ref.chr1.substr(130, 21) + revcomp(ref.chr1.substr(100, 9));
  // Flag 147 is the reverse mate of such a pair. The aligned part ends at 130 + 26 = 156, and the
  // template length of -56 leads back to the fragment start at 100.
  auto reverse = [&](const std::string& seq, int flag = 147) {
    return ref.read(readtest::sam_line("r", flag, 131, "26M4S", seq, quals, "", 60, "=\t101\t-56"));
  };

  {  // 9 of 9: the leading 4S becomes 4H and the read loses 4 bases.
    auto f = palindrome(ref, nullptr);
    auto r = forward(fwd);
    Outcome o = run(f.get(), r.get());
    ASSERT_TRUE(o.replaced);
    auto* b = dynamic_cast<BAMRead*>(o.result);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->getCigarString(), "4H26M");
    EXPECT_EQ(basesOf(*b), fwd.substr(4));
    EXPECT_EQ(qualsOf(*b), quals.substr(4));
    // Soft-clipped bases take up no reference, so cutting them moves neither the start nor the
    // end, 100 + 26 = 126. The mate fields and the template length must stay as they were too.
    EXPECT_EQ(b->pos, 100u);
    EXPECT_EQ(b->end, 126u);
    EXPECT_EQ(b->isize, 60);
    EXPECT_EQ(b->mpos, 130u);
    EXPECT_EQ(b->flag, 99);
    EXPECT_EQ(tagText(*b, "BI"), "BI:Z:efghijklmnopqrstuvwxyz0123");
    EXPECT_EQ(tagText(*b, "BD"), "BD:Z:EFGHIJKLMNOPQRSTUVWXYZ0123");
    EXPECT_EQ(tagText(*b, "XY"), "XY:i:3");
    EXPECT_EQ(b->rg, &ref.group);
    // The spare room of the read it replaces.
    EXPECT_GE(b->bam.m_data - b->bam.data_len - b->bam.core.l_qseq, 5);
  }
  {  // The mirror case at the end of a reverse read.
    auto f = palindrome(ref, nullptr);
    auto r = reverse(rev);
    Outcome o = run(f.get(), r.get());
    ASSERT_TRUE(o.replaced);
    // Here the clip sits at the end of the stored sequence, so the bases and qualities lose their
    // last four and the position stays at 130.
    EXPECT_EQ(o.result->getCigarString(), "26M4H");
    EXPECT_EQ(basesOf(*o.result), rev.substr(0, 26));
    EXPECT_EQ(qualsOf(*o.result), quals.substr(0, 26));
    EXPECT_EQ(o.result->pos, 130u);
  }

  // 8 of 9 matching: below 0.9, at least 0.8.
  std::string eight = fwd;
  // The changed base lies inside the 9 compared ones but behind the 4 clipped ones. 8 / 9 is about
  // 0.89, between the two thresholds, and the choice of A or C makes sure that the base really
  // changes.
  eight[6] = eight[6] == 'A' ? 'C' : 'A';
  struct Case {
    const char* what;
    const char* options;
    std::string seq;
    int flag;
    const char* cigar;
    bool clipped;
  };
  // The flags each alter 99 in one respect: 97 lacks the proper-pair bit, 67 lacks the
  // mate-reverse bit, and 107 adds mate unmapped. In the CIGAR rows 30M has no end operation to
  // clip, while a leading 4I is turned into 4H just like 4S.
  const Case cases[] = {
      {"8/9 at the default", nullptr, eight, 99, "4S26M", false},
      {"8/9 at 0.8", "min_match_fraction=0.8", eight, 99, "4S26M", true},
      {"improper pair", nullptr, fwd, 97, "4S26M", false},
      {"same strand", nullptr, fwd, 67, "4S26M", false},
      {"mate unmapped", nullptr, fwd, 107, "4S26M", false},
      {"clip operation M", nullptr, fwd, 99, "30M", false},
      {"insertion at the end", nullptr, fwd, 99, "4I26M", true},
  };
  for (const Case& c : cases) {
    auto f = palindrome(ref, c.options);
    auto r = forward(c.seq, c.flag, c.cigar);
    Outcome o = run(f.get(), r.get());
    EXPECT_EQ(static_cast<bool>(o.replaced), c.clipped) << c.what;
    if (c.clipped) { EXPECT_EQ(o.result->getCigarString(), "4H26M") << c.what; }
  }

  {  // A read of a contig the reference lacks passes unchanged.
    auto f = palindrome(ref, nullptr);
    // Sequence, flag, CIGAR and mate position are those of the read clipped above, so the contig
    // is what stops the clipping.
    auto r = ref.read("f\t99\tchr2\t101\t60\t4S26M\t=\t131\t60\t" + fwd + "\t" + quals);
    EXPECT_EQ(f->apply(r.get()), r.get());
  }
}

TEST(ClipPalindrome, OptionsAndSetup) {
  // Each pair is an option string and the exact text it must print. 3000000000 does not fit an int
  // and has to be reported with its full value, not a wrapped one, and an empty value is invalid
  // rather than zero.
  rewritetest::expectRefused({
      {"ClipPalindromeReadTransform,min_palindrome_size=1",
       "ClipPalindromeReadTransform: min_palindrome_size val 1 is out of range [2, 2147483647]\n"},
      {"ClipPalindromeReadTransform,min_palindrome_size=3000000000",
       "ClipPalindromeReadTransform: min_palindrome_size val 3000000000 is out of range [2, 2147483647]\n"},
      {"ClipPalindromeReadTransform,min_match_fraction=1.5",
       "ClipPalindromeReadTransform: min_match_fraction val 1.5 is out of range [0, 1]\n"},
      {"ClipPalindromeReadTransform,min_match_fraction=x,min_palindrome_size=",
       "ClipPalindromeReadTransform: Invalid min_match_fraction value x\n"
       "ClipPalindromeReadTransform: Invalid min_palindrome_size value \n"},
      {"ClipPalindromeReadTransform,size=4", "ClipPalindromeReadTransform: Unknown option size\n"},
  });
  // The size is accepted in hexadecimal, 0x10 being 16. 0.75 has an exact binary form, so the
  // comparison for equality below is sound.
  auto f = make("ClipPalindromeReadTransform,min_palindrome_size=0x10,min_match_fraction=0.75");
  ASSERT_NE(f, nullptr);
  auto* t = static_cast<ClipPalindromeReadTransform*>(f.get());
  EXPECT_EQ(t->min_palindrome_size, 16);
  EXPECT_EQ(t->min_match_fraction, 0.75);
  // Starts as true, so the final check holds only if setup really returned false. The options
  // alone are valid; the missing reference is found at setup.
  bool ok = true;
  EXPECT_EQ(capture([&] { ok = f->setup(nullptr, nullptr, nullptr); }),
            "ClipPalindromeReadTransform: requires reference\n");
  EXPECT_FALSE(ok);
  // The help text uses the name it is given, here P, not the registered one.
  EXPECT_EQ(capture([] { findReadFilterBuilder("ClipPalindromeReadTransform")->help("P"); }),
            "P option:\n\n  --read_filter P,min_palindrome_size=INT,min_match_fraction=FLOAT\n\n");
  EXPECT_FALSE(findReadFilterBuilder("ClipPalindromeReadTransform")->isPublic());
}

TEST(ClipHomopolymer, ThreePrimeClip) {
  Reference ref;
  struct Case {
    const char* what;
    const char* options;
    int flag;
    std::string cigar;
    std::string seq;
    std::string expectCigar;  // empty: unchanged
    std::string expectSeq;
  };
  // run10 and run9 both have 16 bases to fit 16M, and far10 has 18 to fit 18M. With the six
  // clipped bases, each sequence matches its CIGAR.
  const std::string run10 = "GCGCG" + std::string(10, 'A') + "C";  // a run of 10 one base from the clip
  const std::string run9 = "GCGCGC" + std::string(9, 'A') + "C";
  const std::string far10 = "GC" + std::string(10, 'A') + "CGTCGT";  // ends 6 bases from the clip
  const std::string clip = "TTGCAG";
  // Sequences are stored in reference direction, so the 3' end of a reverse read (flag 16) is on
  // the left and its leading clip is the one removed. Removed bases leave no hard clip behind:
  // 16M6S becomes 16M, and a 3H already there stays. The last row has a run of 9 that fills the
  // whole aligned part.
  const Case cases[] = {
      {"run of 10", nullptr, 0, "16M6S", run10 + clip, "16M", run10},
      {"run of 9", nullptr, 0, "16M6S", run9 + clip, "", ""},
      {"run of 10 six bases away", nullptr, 0, "18M6S", far10 + clip, "", ""},
      {"run of 9 at min_hp_len=9", "min_hp_len=9", 0, "16M6S", run9 + clip, "16M", run9},
      {"reverse read: the leading clip", nullptr, 16, "6S16M", clip + revcomp(run10), "16M", revcomp(run10)},
      {"reverse read keeps a trailing clip", nullptr, 16, "16M6S", run10 + clip, "", ""},
      {"5' clip only", nullptr, 0, "6S16M", clip + revcomp(run10), "", ""},
      {"no clip", nullptr, 0, "22M", run10 + clip, "", ""},
      {"unmapped", nullptr, 4, "16M6S", run10 + clip, "", ""},
      {"hard clip kept", nullptr, 0, "3H16M6S", run10 + clip, "3H16M", run10},
      {"too few aligned bases", nullptr, 0, "7S9M6S", "ACGTACG" + std::string(9, 'A') + clip, "", ""},
  };
  for (const Case& c : cases) {
    std::string text = std::string("Clip3EndSoftclipNearHomopolymerReadTransform") + (c.options ? "," : "") +
                       (c.options ? c.options : "");
    auto master = make(text.c_str());
    ASSERT_NE(master, nullptr) << text;
    std::unique_ptr<ReadFilter> f(master->clone(nullptr));
    // BI gets one value per base, with a marker at each end, so the kept part shows which side was
    // cut.
    std::string bi(c.seq.size(), 'x');
    bi[0] = 'a';
    bi.back() = 'z';
    auto r = ref.read(readtest::sam_line("h", c.flag, 201, c.cigar, c.seq, std::string(c.seq.size(), 'I'),
                                         "BI:Z:" + bi + "\tNM:i:2"));
    Outcome o = run(f.get(), r.get());
    if (c.expectCigar.empty()) {
      EXPECT_FALSE(o.replaced) << c.what;
      continue;
    }
    ASSERT_TRUE(o.replaced) << c.what;
    auto* b = static_cast<BAMRead*>(o.result);
    EXPECT_EQ(b->getCigarString(), c.expectCigar) << c.what;
    EXPECT_EQ(basesOf(*b), c.expectSeq) << c.what;
    EXPECT_EQ(qualsOf(*b), std::string(c.expectSeq.size(), 'I')) << c.what;
    // The position holds for the reverse read as well, as a leading soft clip lies before the
    // aligned start.
    EXPECT_EQ(b->pos, 200u) << c.what;
    EXPECT_EQ(tagText(*b, "NM"), "NM:i:2") << c.what;
    // BI keeps one value per base: it loses the clipped end.
    const bool reverse = c.flag & 16;
    // Of 22 values 16 remain: the last ones for a reverse read, ending in z, and the first ones
    // for a forward read, starting with a.
    std::string keep = reverse ? bi.substr(bi.size() - c.expectSeq.size()) : bi.substr(0, c.expectSeq.size());
    EXPECT_EQ(tagText(*b, "BI"), "BI:Z:" + keep) << c.what;
    EXPECT_NO_THROW(b->getBI()) << c.what;
  }
}

TEST(ClipHomopolymer, OptionsAndDebugLine) {
  // Several faults in one option string are all reported, and debug comes first here although it
  // was given second.
  rewritetest::expectRefused({
      {"Clip3EndSoftclipNearHomopolymerReadTransform,min_hp_len=3",
       "Clip3EndSoftclipNearHomopolymerReadTransform: min_hp_len val 3 is out of range [4, 2147483647]\n"},
      {"Clip3EndSoftclipNearHomopolymerReadTransform,max_dist_to_hp=0,debug=-1",
       "Clip3EndSoftclipNearHomopolymerReadTransform: debug val -1 is out of range [0, 2147483647]\n"
       "Clip3EndSoftclipNearHomopolymerReadTransform: max_dist_to_hp val 0 is out of range [1, 2147483647]\n"},
      {"Clip3EndSoftclipNearHomopolymerReadTransform,x=1",
       "Clip3EndSoftclipNearHomopolymerReadTransform: Unknown option x\n"},
  });
  EXPECT_EQ(capture([] { findReadFilterBuilder("Clip3EndSoftclipNearHomopolymerReadTransform")->help("H"); }),
            "H option:\n\n  --read_filter H,min_hp_len=INT,max_dist_to_hp=INT\n\n");

  Reference ref;
  auto f = make("Clip3EndSoftclipNearHomopolymerReadTransform,debug=1");
  ASSERT_NE(f, nullptr);
  const std::string seq = "GCGCG" + std::string(10, 'A') + "C" + "TTGCAG";
  auto r = ref.read(readtest::sam_line("dbg", 0, 201, "16M6S", seq));
  Read* out = nullptr;
  // The line shows name, flag, CIGAR and the last 15 of the 16 aligned bases, so the first G is
  // missing. The run of A has length 10, and one base, the C, separates it from the clip.
  EXPECT_EQ(capture([&] { out = f->apply(r.get()); }),
            "dbg\t0\t16M6S\tCGCG" + std::string(10, 'A') + "C\trep -A rl 10 dist 1\n");
  // The filter made a new read, which the test now owns and has to delete; deleting the input here
  // would clash with its unique_ptr.
  ASSERT_NE(out, r.get());
  delete out;
  // A long name: the line is cut at 255 characters.
  auto longName = ref.read(readtest::sam_line(std::string(250, 'n'), 0, 201, "16M6S", seq));
  std::string line = capture([&] { out = f->apply(longName.get()); });
  EXPECT_EQ(line.size(), 255u);
  // 250 name characters, a tab, the flag, a tab and the 16 of the CIGAR make 255, so the rest is
  // lost together with the newline.
  EXPECT_EQ(line, std::string(250, 'n') + "\t0\t16");
  delete out;
}
