// Indel left-alignment: shifts in both modes, merging, the counts and their
// report, the reads it leaves alone, and the option faults.
#include "readdata/filter/leftalign.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/filter_test_util.h"
#include "readdata/filter/rewrite_test_util.h"

using filtertest::capture;
using filtertest::make;
using rewritetest::basesOf;
using rewritetest::Reference;
using rewritetest::tagText;

namespace {

// Reference pieces at fixed places of chr1 (0-based) and reads over them.
const std::vector<std::pair<int, std::string>> kPieces = {
    {100, "ACGTTTTACG"},   // insertion of a T in a T run
    {300, "ACGCACACAGT"},  // deletion of CA in a CA repeat
    {500, "AAAAT"},        // deletion that would pass the first block
    {600, "AAT"},
    {700, "ACGTAGGGCATGC"},  // deletion over GG that meets an insertion
};

struct Case {
  const char* what;
  int pos0;
  std::string cigar;
  std::string seq;
  std::string expect;  // empty: the read is returned unchanged
};

const Case kCases[] = {
    {"insertion moves 4", 100, "7M1I3M", "ACGTTTTTACG", "3M1I7M"},
    {"deletion moves 4", 300, "7M2D2M", "ACGCACAGT", "3M2D6M"},
    {"deletion stays behind the first block", 500, "2M2D1M", "AAT", ""},
    {"insertion passes the first block", 600, "2M2I1M", "AAAAT", "2I3M"},
    {"no room to move", 100, "3M1I7M", "ACGTTTTTACG", ""},
    {"no indel", 100, "10M", "ACGTTTTACG", ""},
};

std::unique_ptr<ReadFilter> master(Reference& ref, const std::string& options) {
  std::string text = "IndelLeftAlignReadTransform" + (options.empty() ? std::string() : "," + options);
  auto f = make(text.c_str());
  EXPECT_NE(f, nullptr) << text;
  EXPECT_TRUE(f->setup(&ref.header, ref.fasta.get(), nullptr));
  return f;
}

// The CIGAR after one pass, "" when the read came back unchanged; the
// replacement must keep everything but the CIGAR.
std::string shifted(ReadFilter* f, Reference& ref, const Case& c, const ReadGroup* rg = nullptr) {
  auto r = ref.read(readtest::sam_line("q", 0, c.pos0 + 1, c.cigar, c.seq, std::string(c.seq.size(), '5'),
                                       "NM:i:1\tRG:Z:g1"),
                    rg);
  Read* out = f->apply(r.get());
  if (out == r.get()) return "";
  std::unique_ptr<Read> owned(out);
  auto* b = dynamic_cast<BAMRead*>(out);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(basesOf(*b), c.seq);
  EXPECT_EQ(b->pos, r->pos);
  EXPECT_EQ(b->end, r->end);
  EXPECT_EQ(b->flag, r->flag);
  EXPECT_EQ(tagText(*b, "NM"), "NM:i:1");
  EXPECT_EQ(b->rg, r->rg);
  return b->getCigarString();
}

}  // namespace

TEST(IndelLeftAlign, Shifts) {
  Reference ref(kPieces);
  for (const char* mode : {"", "mode=0"}) {
    auto m = master(ref, mode);
    std::unique_ptr<ReadTransform> f(m->clone(ref.fasta.get()));
    for (const Case& c : kCases) EXPECT_EQ(shifted(f.get(), ref, c), c.expect) << c.what << " " << mode;
  }
  // A deletion that passes a second block meets the insertion before it and
  // both fold into a match.
  Case fold{"fold", 700, "5M1I2M1D5M", "ACGTATGGCATGC", "13M"};
  for (const char* mode : {"", "mode=0"}) {
    auto m = master(ref, mode);
    EXPECT_EQ(shifted(m.get(), ref, fold), "13M") << mode;
  }
}

TEST(IndelLeftAlign, ReadsLeftAlone) {
  Reference ref(kPieces);
  auto f = master(ref, "rgid=g1,stat=1");
  const Case& ins = kCases[0];
  struct Odd {
    const char* what;
    std::string line;
  };
  const Odd odd[] = {
      {"N operation", readtest::sam_line("n", 0, 101, "3M1I3M100N4M", "ACGTTTTTACG")},
      {"malformed: mapped without bases", readtest::sam_line("m", 0, 101, "7M1I3M", "*")},
  };
  for (const Odd& o : odd) {
    auto r = ref.read(o.line);
    EXPECT_EQ(f->apply(r.get()), r.get()) << o.what;
  }
  EXPECT_EQ(shifted(f.get(), ref, ins, &ref.other), "");  // another read group
  auto lone = readtest::bam_read(readtest::sam_line("x", 0, 101, "7M1I3M", "ACGTTTTTACG"));  // no group
  EXPECT_EQ(f->apply(lone.get()), lone.get());
  // None of them counted; a read of the group is.
  auto* t = static_cast<IndelLeftAlignReadTransform*>(f.get());
  EXPECT_EQ(t->counts.reads, 0);
  EXPECT_EQ(shifted(f.get(), ref, ins), "3M1I7M");
  EXPECT_EQ(t->counts.reads, 1);

  // Deletions need the reference: a contig it lacks leaves the read alone.
  auto chr2 = ref.read("d\t0\tchr2\t301\t60\t7M2D2M\t*\t0\t0\tACGCACAGT\t*");
  EXPECT_EQ(f->apply(chr2.get()), chr2.get());
  capture([&] { f.reset(); });
}

TEST(IndelLeftAlign, CountsAndReport) {
  Reference ref(kPieces);
  struct Run {
    const char* options;
    std::string report;
  };
  const std::string counters =
      "IndelLeftAlignReadTransform stat:\nreads: 7\nshiftReads: 4\nshifts: 4\nindelMergedReads: 1\n"
      "ins+delMergedReads: 1\n";
  const Run runs[] = {
      {"", ""},
      {"stat=1", counters},
      {"stat=2", counters + "indel\tshift\tcounts\n-2\t4\t1\n-1\t2\t1\n1\t4\t1\n2\t2\t1\n"},
  };
  for (const Run& run : runs) {
    auto m = master(ref, run.options);
    // Two per-thread copies; their counts end up in the master.
    std::unique_ptr<ReadTransform> a(m->clone(ref.fasta.get())), b(m->clone(ref.fasta.get()));
    for (int i = 0; i < 3; ++i) shifted(a.get(), ref, kCases[i]);
    for (int i = 3; i < 6; ++i) shifted(b.get(), ref, kCases[i]);
    shifted(b.get(), ref, Case{"fold", 700, "5M1I2M1D5M", "ACGTATGGCATGC", "13M"});
    EXPECT_EQ(capture([&] {
                a.reset();
                b.reset();
              }),
              "");
    auto* t = static_cast<IndelLeftAlignReadTransform*>(m.get());
    EXPECT_EQ(t->counts.reads, 7) << run.options;
    EXPECT_EQ(capture([&] { m.reset(); }), run.report) << run.options;
  }
}

TEST(IndelLeftAlign, DebugLines) {
  Reference ref(kPieces);
  auto f = master(ref, "debug=10");
  std::string err = capture([&] { shifted(f.get(), ref, kCases[0]); });
  EXPECT_EQ(err, "q 0 indel 1 left shift 4\nq indel shift 7M1I3M to 3M1I7M\n");
}

TEST(IndelLeftAlign, Options) {
  rewritetest::expectRefused({
      {"IndelLeftAlignReadTransform,mode=2", "IndelLeftAlignReadTransform: mode val 2 is out of range [0, 1]\n"},
      {"IndelLeftAlignReadTransform,stat=99999999999,debug=z",
       "IndelLeftAlignReadTransform: Invalid debug value z\n"
       "IndelLeftAlignReadTransform: stat val 99999999999 is out of range [2147483648, 2147483647]\n"},
      {"IndelLeftAlignReadTransform,shift=1", "IndelLeftAlignReadTransform: Unknown option shift\n"},
  });
  auto f = make("IndelLeftAlignReadTransform,mode=0,stat=-3,rgid=A");
  ASSERT_NE(f, nullptr);
  auto* t = static_cast<IndelLeftAlignReadTransform*>(f.get());
  EXPECT_EQ(t->mode, 0);
  EXPECT_EQ(t->stat, -3);
  EXPECT_EQ(t->rgid, "A");
  bool ok = true;
  EXPECT_EQ(capture([&] { ok = f->setup(nullptr, nullptr, nullptr); }),
            "IndelLeftAlignReadTransform: requires reference\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(capture([] { findReadFilterBuilder("IndelLeftAlignReadTransform")->help("L"); }),
            "L option:\n\n  --read_filter L,rgid=RG,stat=INT\n\n");
  capture([&] { f.reset(); });
}
