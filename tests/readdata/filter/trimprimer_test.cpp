// Primer trimming without the Smith-Waterman refinement: options, the
// amplicon table and its checks, set-up, matching by position, trimming of
// reads and records, statistics with the metrics file, and the template
// interface with mate fixing.
#include "readdata/filter/TrimPrimer.h"

#include "base/exception.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/filter_test_util.h"
#include "readdata/filter/rewrite_test_util.h"

using filtertest::capture;
using filtertest::make;
using rewritetest::basesOf;
using rewritetest::qualsOf;
using rewritetest::Reference;
using rewritetest::tagText;

namespace {

// Amplicons on chr1 (0-based half-open columns 2, 3, 7, 8):
//   0: PCR [100, 200), insert [120, 190)
//   1: PCR [295, 400), insert [310, 400)
//   2: PCR [500, 601), insert [540, 601)
const char* kTable =
    "# amplicons\n"
    "track name=x\n"
    "chr1\t100\t200\ta0\t0\t+\t120\t190\n"
    "\n"
    "chr1 295 400 a1 0 +  310   400\n"
    "   \t \n"
    "chr1\t500\t601\ta2\t0\t+\t540\t601\n";

// ref owns the temporary directory that the table is written to, so the table file and the
// reference last as long as the fixture, and transforms made from it must not be set up after it
// is gone.
struct Fixture {
  Fixture() {
    table = ref.dir.file("amp.txt");
    testutil::write_file(table, kTable);
  }
  // A set-up read transform with the options (the table added) and a
  // per-thread copy of it.
  std::unique_ptr<ReadFilter> transform(const std::string& options, std::string* err = nullptr) {
    // The table path goes first and the test's own options after it, so a test names only what it
    // changes.
    std::string text = "TrimPrimerReadTransform,amplicon_table=" + table + (options.empty() ? "" : "," + options);
    std::string e;
    auto f = make(text.c_str(), &e);
    // Set-up runs only when option parsing gave a filter. Its messages are appended to those of
    // parsing, so err holds both in the order they were printed.
    if (f) e += capture([&] { EXPECT_TRUE(f->setup(&ref.header, ref.fasta.get(), nullptr)); });
    if (err) *err = e;
    return f;
  }
  Reference ref;
  std::string table;
};

// The read after the transform: null when dropped.
std::unique_ptr<Read> through(ReadFilter* f, BAMRead* r) {
  // The result is taken over by a unique_ptr while the caller still owns r, so this helper is only
  // for reads that get trimmed or dropped. A read handed back itself would be deleted twice; the
  // discard_unmatched=0 check calls apply directly for that reason.
  Read* out = f->apply(r);
  if (!out) return nullptr;
  EXPECT_NE(out, r);  // a trimmed read is always a new one (or the read itself when passed on)
  return std::unique_ptr<Read>(out);
}

std::string cigarOf(const bam1_t* b) { return cigarToString(b->core.n_cigar, bam1_cigar(b)); }

}  // namespace

TEST(TrimPrimer, Options) {
  // The whole printed text is compared, so the order of messages counts too. It need not follow
  // the order typed: match_mode=-1,calc_stat=2 reports calc_stat first.
  rewritetest::expectRefused({
      {"TrimPrimerReadTransform,", "TrimPrimerReadTransform: requires amplicon_table\n"},
      {"TrimPrimerReadTransform,amplicon_table=t,align_tol=200",
       "TrimPrimerReadTransform: align_tol val 200 is out of range [0, 100]\n"},
      {"TrimPrimerReadTransform,amplicon_table=t,align_tol=x",
       "TrimPrimerReadTransform: Invalid align_tol value x\n"},
      {"TrimPrimerReadTransform,amplicon_table=t,amplicon_tag=ZAB", "Invalid amplicon_tag 'ZAB': 2 bytes exact\n"},
      {"TrimPrimerReadTransform,amplicon_table=t,clip=medium", "TrimPrimerReadTransform: Unknown clip value medium\n"},
      {"TrimPrimerReadTransform,amplicon_table=t,trim_base_qual=300",
       "TrimPrimerReadTransform: trim_base_qual val 300 is out of range [0, 255]\n"},
      {"TrimPrimerReadTransform,amplicon_table=t,match_mode=-1,calc_stat=2,size=3",
       "TrimPrimerReadTransform: calc_stat val 2 is out of range [0, 1]\n"
       "TrimPrimerReadTransform: match_mode val -1 is out of range [0, 1]\n"
       "TrimPrimerReadTransform: Unknown option size\n"},
      {"TrimPrimerReadTransform,amplicon_table=t,metrics=/nonexistent-dir/m.txt",
       "Failed to open file /nonexistent-dir/m.txt: No such file or directory\n"},
      {"TrimPrimerReadTransform,metrics=",
       "Failed to open file : No such file or directory\nTrimPrimerReadTransform: requires amplicon_table\n"},
  });
  TrimPrimer t("T");
  // A null option text is accepted, while an empty one, as in the first refusal above, fails for
  // want of a table.
  EXPECT_TRUE(t.parseOptions(nullptr));
  EXPECT_EQ(capture([&] { EXPECT_FALSE(t.parseOptions("amplicon_table=a,align_tol=200")); }),
            "T: align_tol val 200 is out of range [0, 100]\n");
  // An out-of-range value is refused and yet stored at the nearer bound: 200 becomes 100.
  EXPECT_EQ(t.align_tol, 100);
  // Numbers are read up to the first character that does not fit, so 7x gives 7, and a 0x prefix
  // means hexadecimal, so 0x10 gives 16. A value with no digits at all, such as x, is an error.
  EXPECT_TRUE(t.parseOptions("amplicon_table=a,align_tol=7x,trim_base_qual=0x10,clip=hard,advanced_match=9"));
  EXPECT_EQ(t.align_tol, 7);
  EXPECT_EQ(t.trim_base_qual, 16);
  EXPECT_EQ(t.clip_mode, 2);
  EXPECT_EQ(t.advanced_match, 9);
  // An existing metrics file is gone after option parsing.
  testutil::TempDir dir;
  testutil::write_file(dir.file("m.txt"), "old");
  TrimPrimer m("M");
  EXPECT_TRUE(m.parseOptions(("amplicon_table=a,calc_stat=0,metrics=" + dir.file("m.txt")).c_str()));
  EXPECT_FALSE(testutil::file_exists(dir.file("m.txt")));
  // Naming a metrics file turns statistics on, even though calc_stat=0 was given beside it.
  EXPECT_EQ(m.calc_stat, 1);
  // The help text uses the name passed in, here TP, and not the registered one.
  EXPECT_EQ(capture([] { findReadFilterBuilder("TrimPrimerReadTransform")->help("TP"); }),
            "TP option:\n\n  --read_filter TP,amplicon_table=STRING,trim_base_qual=INT,align_tol=INT\n\n");
}

TEST(TrimPrimer, TableLoading) {
  Reference ref;
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string messages;
    size_t amplicons;
  };
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "chr1\t1\t2\n";
  std::string tenMessages;
  for (int i = 1; i <= 10; ++i) tenMessages += "Failed to parse line " + std::to_string(i) + "\n";
  const Case cases[] = {
      {"blank, comment, track and spaced lines", kTable, true, "", 3},
      {"two tabs", "chr1\t\t100\t200\ta\t0\t+\t120\t190\n", false, "Failed to parse line 1\n", 0},
      {"three faults of one line", "\nchr1 200 100 a b c 120 180\n", false,
       "PCR start > PCR end at line 2\ninsert start < PCR start at line 2\nPCR end < insert end at line 2\n", 0},
      {"bad numbers", "chr1 x 100 a b c 10 y\n", false,
       "Invalid PCR start value x at line 1\nInvalid insert end value y at line 1\n"
       "insert end < insert start at line 1\n",
       0},
      {"duplicate", "chr1 100 200 a b c 120 190\nchr1 100 200 d e f 130 180\n", false,
       "Duplictated amplicon at line 2\n", 0},
      {"stops after ten errors", eleven, false, tenMessages, 0},
  };
  for (const Case& c : cases) {
    const std::string path = ref.dir.file("t.txt");
    testutil::write_file(path, c.text);
    TrimPrimer t("T");
    // Option parsing succeeds whatever the table holds, because the table is read in setup.
    // calc_stat=0 keeps the engine silent when it is destroyed.
    ASSERT_TRUE(t.parseOptions(("calc_stat=0,amplicon_table=" + path).c_str()));
    bool ok = false;
    std::string err = capture([&] { ok = t.setup(ref.fasta.get()); });
    EXPECT_EQ(ok, c.ok) << c.what;
    // Set-up adds its own line after the table's messages, so a user sees both the faulty lines
    // and the file they came from.
    EXPECT_EQ(err, c.messages + (c.ok ? "" : "T: failed to load amplicon_table " + path + "\n")) << c.what;
    if (c.ok) {
      ASSERT_EQ(t.amplicons().size(), c.amplicons) << c.what;
      // Entry 1 is the row written with spaces. Its positions stay 0-based and half-open as in the
      // table, and its 400 - 295 = 105 bases are taken from the reference.
      const Amplicon& a = t.amplicons()[1];
      EXPECT_EQ(a.pcrStart, 295u);
      EXPECT_EQ(a.insertStart, 310u);
      EXPECT_EQ(a.serial, 1);
      EXPECT_EQ(std::string(a.bases.begin(), a.bases.end()), ref.chr1.substr(295, 105));
    }
  }
  // Set-up faults: a contig the reference lacks; a product past the contig
  // end, refused with its line before any base is fetched (the last claims
  // 4 GiB).
  struct Setup {
    std::string text;
    bool ok;
    std::string messages;
  };
  const std::string table = ref.dir.file("s.txt");
  const Setup setups[] = {
      {"chr1 1 50 a b c 10 40\nchr9 1 50 a b c 10 40\n", false,
       "T: contig chr9 in the amplicon table don't match the reference"},
      {"chr1 1 50 a b c 10 40\n# c\nchr1 900 1100 a b c 920 1090\n", false,
       "T: amplicon chr1:901-1100 at line 3 of " + table + " lies past the end of the contig (length 1000)\n"},
      {"chr1 0 4294967295 A 0 + 0 4294967295\n", false,
       "T: amplicon chr1:1-4294967295 at line 1 of " + table + " lies past the end of the contig (length 1000)\n"},
      {"chr1 900 1000 a b c 920 990\n", true, ""},
  };
  for (const Setup& s : setups) {
    testutil::write_file(table, s.text);
    auto t = std::make_unique<TrimPrimer>("T");
    ASSERT_TRUE(t->parseOptions(("calc_stat=0,amplicon_table=" + ref.dir.file("s.txt")).c_str()));
    bool ok = false;
    EXPECT_EQ(capture([&] { ok = t->setup(ref.fasta.get()); }), s.messages);
    EXPECT_EQ(ok, s.ok);
  }
  TrimPrimer t("T");
  ASSERT_TRUE(t.parseOptions("calc_stat=0,amplicon_table=/nonexistent-table"));
  EXPECT_EQ(capture([&] { EXPECT_FALSE(t.setup(ref.fasta.get())); }),
            "Failed to open file /nonexistent-table: No such file or directory\n"
            "T: failed to load amplicon_table /nonexistent-table\n");
  // The reference is checked before the table is opened, so the missing table brings no second
  // message here.
  EXPECT_EQ(capture([&] { EXPECT_FALSE(t.setup(nullptr)); }), "T: requires reference\n");
}

TEST(TrimPrimer, TrimmingReads) {
  Fixture fx;
  // The read covers the PCR range [100, 200) of amplicon 0 exactly. Its insert is [120, 190), so
  // 20 bases at the left and 10 at the right belong to primers, which is where the 20, 70 and 10
  // in the checks below come from.
  const std::string seq = fx.ref.chr1.substr(100, 100);
  const std::string qual(100, 'I');
  const std::string perBase(100, 'b');
  // The three per-base strings are as long as the read, so hard clipping has to shorten them along
  // with it.
  const std::string tags = "NM:i:0\tMD:Z:100\tBI:Z:" + perBase + "\tBD:Z:" + perBase + "\tOQ:Z:" + perBase;
  auto read100M = [&](int flag = 0, const std::string& more = "") {
    return fx.ref.read(readtest::sam_line("r", flag, 101, "100M", seq, qual, tags + more));
  };

  {  // Default: the primer bases get quality 0, bases and CIGAR stay, ZA is added.
    auto f = fx.transform("calc_stat=0");
    auto r = read100M();
    auto out = through(f.get(), r.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getCigarString(), "100M");
    EXPECT_EQ(basesOf(*out), seq);
    // Quality 0 prints as '!', character 33, so the string shows 20 masked bases, 70 untouched
    // ones and 10 masked ones.
    EXPECT_EQ(qualsOf(*out), std::string(20, '!') + std::string(70, 'I') + std::string(10, '!'));
    EXPECT_EQ(tagText(static_cast<BAMRead&>(*out), "ZA"), "ZA:Z:0");
    EXPECT_EQ(out->rg, r->rg);
    // Unmapped, secondary and supplementary reads are dropped, as are the
    // unmatched.
    for (int flag : {4, 256, 2048}) {
      auto s = read100M(flag);
      EXPECT_FALSE(through(f.get(), s.get())) << flag;
    }
    // The read starts at 700, where the table has no amplicon.
    auto off = fx.ref.read(readtest::sam_line("u", 0, 701, "50M", seq.substr(0, 50)));
    EXPECT_FALSE(through(f.get(), off.get()));
    auto keep = fx.transform("calc_stat=0,discard_unmatched=0");
    // An unmatched read that is kept comes back as the very same object, not as a copy.
    EXPECT_EQ(keep->apply(off.get()), off.get());
  }
  {  // Soft and hard clipping; an amplicon tag already there is replaced.
    auto soft = fx.transform("calc_stat=0,clip=soft");
    auto r = read100M(0, "\tZA:Z:7");
    auto out = through(soft.get(), r.get());
    ASSERT_TRUE(out);
    auto& b = static_cast<BAMRead&>(*out);
    EXPECT_EQ(out->getCigarString(), "20S70M10S");
    // The start moves from 100 to 120, because pos names the first aligned base and the 20 clipped
    // ones no longer count.
    EXPECT_EQ(out->pos, 120u);
    EXPECT_EQ(basesOf(*out), seq);
    EXPECT_EQ(tagText(b, "ZA"), "ZA:Z:0");
    int za = 0;
    std::vector<uint8_t*> fields;
    bam1_aux_fields(&b.bam, fields);
    for (uint8_t* p : fields) za += p[0] == 'Z' && p[1] == 'A';
    // The old ZA:Z:7 must be gone and not merely hidden behind the new tag, so the fields are
    // counted.
    EXPECT_EQ(za, 1);
    // NM and MD describe the alignment before trimming, so they are removed when the CIGAR
    // changes. BI has one value for each base and stays whole, since soft clipping keeps all 100
    // bases.
    EXPECT_EQ(tagText(b, "NM"), "");
    EXPECT_EQ(tagText(b, "MD"), "");
    EXPECT_EQ(tagText(b, "BI"), "BI:Z:" + perBase);

    auto hard = fx.transform("calc_stat=0,clip=hard");
    // r is the same read that went through the soft transform. It still gives a full 20H70M10H,
    // which shows that a transform leaves its input as it was and works on a new read.
    auto h = through(hard.get(), r.get());
    ASSERT_TRUE(h);
    auto& hb = static_cast<BAMRead&>(*h);
    EXPECT_EQ(h->getCigarString(), "20H70M10H");
    EXPECT_EQ(h->pos, 120u);
    EXPECT_EQ(basesOf(*h), seq.substr(20, 70));
    EXPECT_EQ(qualsOf(*h), qual.substr(20, 70));
    // With 70 bases left, each per-base string must be 70 characters long. All its characters are
    // alike, so this checks the length and not which end was cut.
    for (const char* t : {"BI", "BD", "OQ"}) EXPECT_EQ(tagText(hb, t), std::string(t) + ":Z:" + perBase.substr(0, 70));
    EXPECT_NO_THROW(hb.getBI());
  }
  {  // Hard clipping drops a per-base string of another length.
    auto hard = fx.transform("calc_stat=0,clip=hard");
    // "short" has 5 characters for 100 bases, so it cannot be cut in step with the read and is
    // removed, while OQ, which fits, is shortened.
    auto r = fx.ref.read(readtest::sam_line("r", 0, 101, "100M", seq, qual, "BI:Z:short\tOQ:Z:" + perBase));
    auto h = through(hard.get(), r.get());
    ASSERT_TRUE(h);
    EXPECT_EQ(tagText(static_cast<BAMRead&>(*h), "BI"), "");
    EXPECT_EQ(tagText(static_cast<BAMRead&>(*h), "OQ"), "OQ:Z:" + perBase.substr(20, 70));
  }
  struct Case {
    const char* what;
    int pos1;
    std::string cigar;
    int len;
    std::string expect;
    uint32_t pos;
  };
  // In the first case 5S is laid before position 300, so the read starts at 295, the start of
  // amplicon 1; the insert begins at 310, and 5 + 10 bases are clipped. In the second, 30M covers
  // [500, 530), the deletion takes 530, and 9 more bases lead to the insert start 540, so 30 + 9 =
  // 39 are clipped and 61 remain.
  const Case cases[] = {
      {"leading soft clip laid on the reference", 301, "5S95M", 100, "15S85M", 310},
      {"deletion inside the primer", 501, "30M1D70M", 100, "39S61M", 540},
      {"insertion before the insert start", 101, "19M1I80M", 100, "21S70M9S", 120},
      {"insertion at the insert end", 101, "90M1I9M", 100, "20S70M10S", 120},
  };
  auto soft = fx.transform("calc_stat=0,clip=soft");
  // In the third case 19M ends at 119, and the inserted base and one more lead to 120, so 19 + 1 +
  // 1 = 21 bases are clipped; after 70M up to 190, 9 are left. In the fourth the insertion falls
  // exactly at the insert end 190 and goes with the clip, 1 + 9 = 10.
  for (const Case& c : cases) {
    auto r = fx.ref.read(readtest::sam_line("c", 0, c.pos1, c.cigar, std::string(c.len, 'A'), std::string(c.len, 'I')));
    auto out = through(soft.get(), r.get());
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(out->getCigarString(), c.expect) << c.what;
    EXPECT_EQ(out->pos, c.pos) << c.what;
  }
  {  // A read wholly in a primer: unmapped when clipped, masked otherwise.
    // The read covers [100, 115) and the insert begins at 120, so no base is left after trimming.
    // Its end is far from the amplicon's end at 200, so match_mode=0 is needed to let the start
    // alone match.
    auto r = fx.ref.read(readtest::sam_line("p", 0, 101, "15M", seq.substr(0, 15), qual.substr(0, 15)));
    for (const char* mode : {"clip=soft", "clip=hard"}) {
      auto f = fx.transform(std::string("calc_stat=0,match_mode=0,") + mode);
      auto out = through(f.get(), r.get());
      ASSERT_TRUE(out) << mode;
      EXPECT_TRUE(out->flag & BAM_FUNMAP) << mode;
      EXPECT_EQ(out->ncigar, 0) << mode;
      EXPECT_EQ(out->mapq, 0) << mode;
      // The read loses its CIGAR and mapping quality but keeps its place, so it still sorts beside
      // its neighbours.
      EXPECT_EQ(out->pos, 100u) << mode;
    }
    auto f = fx.transform("calc_stat=0,match_mode=0,trim_base_qual=2");
    auto out = through(f.get(), r.get());
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->flag & BAM_FUNMAP);
    // trim_base_qual=2 replaces the default 0, and 2 + 33 is '#'.
    EXPECT_EQ(qualsOf(*out), std::string(15, '#'));
  }
}

TEST(TrimPrimer, RawRecords) {
  Fixture fx;
  // This local make hides filtertest::make. It returns a per-thread copy whose master is destroyed
  // at the end of the lambda, so the copy must keep for itself the options and the table it needs.
  auto make = [&](const std::string& options) {
    auto t = std::make_unique<TrimPrimerRawReadTransform>("Raw");
    EXPECT_TRUE(t->parseOptions(("calc_stat=0,amplicon_table=" + fx.table + options).c_str()));
    EXPECT_TRUE(t->setup(nullptr, fx.ref.fasta.get(), nullptr));
    return std::unique_ptr<RawReadFilter>(t->clone(nullptr));
  };
  const std::string seq(100, 'C');
  auto rec = [&](int flag, int pos1) { return readtest::sam_record(readtest::sam_line("x", flag, pos1, "100M", seq)); };
  auto t = make("");
  {  // Unset clip soft-clips.
    auto b = rec(0, 101);
    // Raw records are edited in place: the same pointer comes back, and null would mean dropped.
    EXPECT_EQ(t->apply(b.get(), 0), b.get());
    // The same options on the read transform mask qualities and leave the CIGAR at 100M, so the
    // two interfaces differ in their default.
    EXPECT_EQ(cigarOf(b.get()), "20S70M10S");
    EXPECT_EQ(b->core.pos, 120);
    EXPECT_STREQ(bam1_aux_string(bam1_aux_find(b.get(), "ZA")), "0");
  }
  {  // Unmatched mapped primary: kept, made unmapped at its place.
    auto b = rec(0x2 | 0x1 | 0x20, 701);
    EXPECT_EQ(t->apply(b.get(), 0), b.get());
    // The unmapped bit is set and the proper-pair bit cleared, since a pair with an unmapped end
    // is no longer proper.
    EXPECT_EQ(b->core.flag & (BAM_FUNMAP | BAM_FPROPER_PAIR), BAM_FUNMAP);
    EXPECT_EQ(b->core.n_cigar, 0);
    EXPECT_EQ(b->core.qual, 0);
    EXPECT_EQ(b->core.pos, 700);
    // 4681 is the first of the BAM index bins that span 16384 bases each. 700 >> 14 is 0, so the
    // bin is 4681; it has to be worked out again because the record no longer spans 100 bases.
    EXPECT_EQ(b->core.bin, 4681 + (700 >> 14));
    EXPECT_EQ(b->core.l_qseq, 100);
  }
  for (int flag : {4, 256, 2048}) {  // skipped records stay as they were
    auto b = rec(flag, 101);
    std::string before = cigarOf(b.get());
    EXPECT_EQ(t->apply(b.get(), 0), b.get());
    EXPECT_EQ(cigarOf(b.get()), before);
    EXPECT_EQ(b->core.flag, flag);
  }
  auto drop = make(",discard_unmatched=1");
  auto hard = make(",clip=hard");
  for (RawReadFilter* f : {drop.get(), hard.get()}) {
    auto b = rec(0, 701);
    // With hard clipping an unmatched record is dropped even though discard_unmatched was not
    // given, unlike the soft-clipping default above, which keeps it as unmapped.
    EXPECT_EQ(f->apply(b.get(), 0), nullptr);
  }
}

namespace {

// A read view built from plain values, for the matching decisions.
struct Lite : ReadLite {
  const char* name() const override { return "lite"; }
  const char* contig() const override { return contigName; }
  const char* mateContig() const override { return mateName; }
  // The length and bases stay at 100 whatever s and e say, so the cases differ in placement, flags
  // and options only.
  int length() const override { return 100; }
  uint32_t flag() const override { return f; }
  const char* bases() const override { return seq.c_str(); }
  uint32_t start() const override { return s; }
  uint32_t end() const override { return e; }
  uint32_t mateStart() const override { return m; }
  int32_t insertSize() const override { return isize; }
  // With no soft clips, start and end are used as they stand and need no widening by clipped
  // bases.
  void softClips(int& lead, int& trail) const override { lead = trail = 0; }
  const char* contigName = "chr1";
  const char* mateName = "chr1";
  uint32_t f = 0, s = 0, e = 0, m = 0;
  int32_t isize = 0;
  std::string seq = std::string(100, 'A');
};

}  // namespace

TEST(TrimPrimer, Matching) {
  Reference ref;
  // 0: [100, 200); 1: [102, 198) (closer to a read at 102..198); 2: [300,
  // 400) and 3: [300, 400) again on paper but shifted ends; 4 and 5 for the
  // cross match: 4 starts at 600, 5 ends at 800.
  const std::string text =
      "chr1 100 200 a b c 120 180\n"
      "chr1 102 198 a b c 120 180\n"
      "chr1 300 400 a b c 320 380\n"
      "chr1 301 401 a b c 320 380\n"
      "chr1 600 700 a b c 620 680\n"
      "chr1 700 800 a b c 720 780\n";
  testutil::write_file(ref.dir.file("m.txt"), text);
  // Statistics stay on unless a case adds calc_stat=0, and an engine that keeps them prints when
  // it is destroyed.
  auto engine = [&](const std::string& options) {
    auto t = std::make_unique<TrimPrimer>("T");
    EXPECT_TRUE(t->parseOptions(("amplicon_table=" + ref.dir.file("m.txt") + options).c_str()));
    EXPECT_TRUE(t->setup(ref.fasta.get()));
    return t;
  };
  // s, e and m are 0-based with e exclusive. In kind, 1 stands for the start, 3 for both ends and
  // 0 for none.
  struct Case {
    const char* what;
    const char* options;
    uint32_t flag, s, e, m;
    int32_t isize;
    const char* mate;
    int serial;  // -1 unmatched
    int kind;
  };
  // Distances at both ends are added up. [102, 198) is 2 + 2 from amplicon 0 and 0 from amplicon
  // 1, so 1 wins; [101, 199) is 1 + 1 from each, and the earlier entry wins. Mates are matched by
  // their whole fragment: the forward read at 100 and the reverse one at 150, both with insert
  // size 100, give [100, 200), which is amplicon 0.
  const Case cases[] = {
      {"unpaired, both ends: the smaller sum", "", 0, 102, 198, 0, 0, "chr1", 1, 3},
      {"unpaired, both ends: equal sums", "", 0, 101, 199, 0, 0, "chr1", 0, 3},
      {"unpaired, equal sums: first entry", "", 0, 301, 400, 0, 0, "chr1", 2, 3},
      {"tolerance 0, exact ends", ",align_tol=0", 0, 300, 400, 0, 0, "chr1", 2, 3},
      {"tolerance 0, single end never", ",align_tol=0,match_mode=0", 0, 300, 350, 0, 0, "chr1", -1, 0},
      {"proper pair: fragment of both mates", "", 0x63, 100, 150, 150, 100, "chr1", 0, 3},
      {"reverse mate of the pair", "", 0x93, 150, 200, 100, -100, "chr1", 0, 3},
      {"mate unmapped", "", 0x69, 100, 150, 150, 100, "chr1", -1, 0},
      {"mate unmapped, single end", ",match_mode=0,trim_mode=0", 0x69, 100, 150, 150, 100, "chr1", 0, 1},
      {"same strand", "", 0x43, 100, 150, 150, 100, "chr1", -1, 0},
      {"mate on another contig", "", 0x63, 100, 150, 150, 100, "chr2", -1, 0},
      {"insert size 0", "", 0x63, 100, 150, 150, 0, "chr1", -1, 0},
      {"negative insert size", ",match_mode=0,trim_mode=0", 0x63, 100, 150, 150, -5, "chr1", 0, 1},
      {"no amplicons on the contig", ",match_mode=0", 0, 100, 200, 0, 0, "chr2", -1, 0},
  };
  for (const Case& c : cases) {
    // Each case builds its own engine, because the options differ and are fixed at set-up.
    auto t = engine(std::string(",calc_stat=0") + c.options);
    Lite r;
    r.f = c.flag, r.s = c.s, r.e = c.e, r.m = c.m, r.isize = c.isize;
    r.mateName = c.mate;
    // The contig is chosen by the name of the case. If that name changes, this line must change
    // too, or the read stays on chr1 and matches amplicon 0.
    if (std::string(c.what) == "no amplicons on the contig") r.contigName = "chr2";
    const Amplicon* a = nullptr;
    int kind = 0;
    TrimPrimer::Outcome o = t->match(r, &a, &kind);
    if (c.serial < 0) {
      EXPECT_EQ(o, TrimPrimer::Outcome::UNMATCHED) << c.what;
      continue;
    }
    ASSERT_EQ(o, TrimPrimer::Outcome::MATCHED) << c.what;
    EXPECT_EQ(a->serial, c.serial) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
  }

  // Cross match: a forward read starting at amplicon 4 whose fragment ends
  // at amplicon 5's end, and its mate.
  auto t = engine(",match_mode=0");
  Lite fwd;
  // Start 600 and insert size 200 give the fragment [600, 800), which begins with amplicon 4 and
  // ends with amplicon 5.
  fwd.f = 0x63, fwd.s = 600, fwd.e = 700, fwd.m = 700, fwd.isize = 200;
  Lite rev;
  rev.f = 0x93, rev.s = 700, rev.e = 800, rev.m = 600, rev.isize = -200;
  Lite lone;  // no amplicons there
  lone.contigName = "chr2";
  lone.e = 50;
  Lite skipped;
  skipped.f = BAM_FSECONDARY;
  const Amplicon* a = nullptr;
  int kind = 0;
  // The fragment [600, 800) has no amplicon of its own: single ends.
  EXPECT_EQ(t->match(fwd, &a, &kind), TrimPrimer::Outcome::MATCHED);
  EXPECT_EQ(a->serial, 4);
  EXPECT_EQ(kind, 3);  // trim_mode 1 trims both primers
  // The reverse mate is matched by its end at 800, which belongs to amplicon 5, while the forward
  // one went by its start at 600.
  EXPECT_EQ(t->match(rev, &a, &kind), TrimPrimer::Outcome::MATCHED);
  EXPECT_EQ(a->serial, 5);
  EXPECT_EQ(t->match(lone, &a, &kind), TrimPrimer::Outcome::UNMATCHED);
  EXPECT_EQ(t->match(skipped, &a, &kind), TrimPrimer::Outcome::SKIPPED);
  // Both mates were matched, yet the pair of amplicons 4 and 5 is counted once and not once for
  // each mate.
  EXPECT_EQ(t->stats.cross.size(), 1u);
  EXPECT_EQ((t->stats.cross[{4, 5}]), 1);
  EXPECT_EQ(t->stats.amplicons[4].match_start, 1);
  EXPECT_EQ(t->stats.amplicons[5].match_end, 1);
  // A skipped read counts as unmatched as well: the two are lone and skipped, and the latter also
  // makes up the skipped count.
  EXPECT_EQ(t->stats.unmatched, 2);
  EXPECT_EQ(t->stats.skipped, 1);
  // Statistics are on here, so destroying the engine prints the summary, and the capture keeps it
  // out of the test's output.
  capture([&] { t.reset(); });
}

TEST(TrimPrimer, StatisticsAndMetrics) {
  Fixture fx;
  const std::string metrics = fx.ref.dir.file("metrics.txt");
  std::string err;
  auto master = fx.transform("clip=soft,metrics=" + metrics, &err);
  ASSERT_TRUE(master);
  EXPECT_EQ(err, "");
  // The metrics file is written when the master is destroyed, so it must not exist yet.
  EXPECT_FALSE(testutil::file_exists(metrics));
  {
    // The copies stand for two worker threads. They are destroyed before the master, whose summary
    // must hold the counts of both.
    std::unique_ptr<ReadTransform> a(master->clone(fx.ref.fasta.get())), b(master->clone(fx.ref.fasta.get()));
    // A pair of amplicon 0 matched by both ends, one through each copy.
    auto r1 = fx.ref.read(readtest::sam_line("p", 0x63, 101, "50M", std::string(50, 'A'), "*", "", 60, "=\t151\t100"));
    auto r2 = fx.ref.read(readtest::sam_line("p", 0x93, 151, "50M", std::string(50, 'A'), "*", "", 60, "=\t101\t-100"));
    EXPECT_TRUE(through(a.get(), r1.get()));
    EXPECT_TRUE(through(b.get(), r2.get()));
    // Single-end matches counted by the unmatched reads' search.
    auto s = fx.ref.read(readtest::sam_line("s", 0, 501, "30M", std::string(30, 'A')));
    EXPECT_FALSE(through(a.get(), s.get()));
    auto u = fx.ref.read(readtest::sam_line("u", 4, 501, "*", std::string(30, 'A')));
    EXPECT_FALSE(through(b.get(), u.get()));
    // Copies are silent when destroyed; only the master reports.
    EXPECT_EQ(capture([&] {
                a.reset();
                b.reset();
              }),
              "");
  }
  // The two mates make match_both_ends 2, and the dropped read s makes match_start 1, together 3.
  // s and the unmapped u make unmatched 2, and u alone makes skipped 1, so the totals overlap and
  // do not add up to the four reads.
  const std::string summary =
      "Amplicon stat:\ntotal_matched : 3\nmatch_start : 1\nmatch_end : 0\nmatch_both_ends : 2\nunmatched : 2\n"
      "skipped : 1\ncross_matched : 0\n";
  EXPECT_EQ(capture([&] { master.reset(); }), summary);
  const std::string rule = "-------------------------------------------------------------------\n";
  // The file repeats the printed summary and adds a table. Starts are counted from 1 and ends are
  // inclusive there, so [100, 200) with insert [120, 190) is written as 101 200 121 190.
  EXPECT_EQ(testutil::read_file(metrics),
            summary + rule +
                "id total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n"
                "0 2 0 0 2 chr1 101 200 121 190\n"
                "1 0 0 0 0 chr1 296 400 311 400\n"
                "2 1 1 0 0 chr1 501 601 541 601\n" +
                rule + "cross matched:\namp1 amp2 matches\n");

  // Without statistics nothing is printed.
  auto quiet = fx.transform("calc_stat=0");
  EXPECT_EQ(capture([&] { quiet.reset(); }), "");

  // A metrics file that cannot be written ends the process with status 1.
  testutil::TempDir gone;
  // A directory inside the temporary one can be removed while the TempDir itself stays for its own
  // cleanup.
  std::string path = gone.file("sub");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  // The exit happens in a child process, so the test program survives it. The directory has to
  // exist while options are parsed, since an unwritable path is refused there. It is removed only
  // after set-up, and the failure then comes from the destructor, which writes the metrics. rmdir
  // needs an empty directory, which it is, as parsing leaves no file behind.
  EXPECT_EXIT(
      {
        auto t = std::make_unique<TrimPrimer>("T");
        t->parseOptions(("metrics=" + path + "/m.txt,amplicon_table=" + fx.table).c_str());
        t->setup(fx.ref.fasta.get());
        rmdir(path.c_str());
        t.reset();
      },
      testing::ExitedWithCode(1), "Failed to open file " + path + "/m.txt: No such file or directory");
}

TEST(TrimPrimer, TemplatesWithMateFixing) {
  Fixture fx;
  TrimPrimerFixmateHandle master = nullptr;
  std::string thrown;
  std::string err = capture([&] {
    try {
      // Bad options make this call throw instead of returning false. Both faults are printed
      // before the throw.
      trim_primer_fixmate_create(&master, fx.ref.fasta.get(), "align_tol=x");
    } catch (const RuntimeError& e) {
      thrown = e.what();
    }
  });
  EXPECT_EQ(thrown, "Error: Failed to create TrimPrimerAndFixmate\n");
  EXPECT_EQ(err, "TrimPrimerAndFixmate: Invalid align_tol value x\nTrimPrimerAndFixmate: requires amplicon_table\n");
  // Deleting is right whether or not the failed call left an object, since delete on null does
  // nothing. The handle is set to null before it is used again.
  delete master;
  master = nullptr;
  ASSERT_TRUE(trim_primer_fixmate_create(&master, fx.ref.fasta.get(), ("calc_stat=0,amplicon_table=" + fx.table).c_str()));
  TrimPrimerFixmateHandle copy = trim_primer_fixmate_clone(&master, fx.ref.fasta.get());

  // Read 1 lies wholly in the left primer of amplicon 0 ([100, 120)); read 2
  // ends at the amplicon's end; a supplementary record of read 1.
  auto r1 = readtest::sam_record(readtest::sam_line("t", 0x63, 101, "15M", std::string(15, 'A'), "*", "MC:Z:50M", 60,
                                                    "=\t151\t100"));
  auto r2 = readtest::sam_record(readtest::sam_line("t", 0x93, 151, "50M", std::string(50, 'A'), "*", "MC:Z:15M", 60,
                                                    "=\t101\t-100"));
  auto sup = readtest::sam_record(readtest::sam_line("t", 0x863, 701, "10M", std::string(10, 'A'), "*", "", 60,
                                                     "=\t151\t0"));
  bam1_t* recs[3] = {r1.get(), r2.get(), sup.get()};
  // 7 is no valid answer, so a 0 after the call shows that the entry was written.
  int32_t drop[3] = {7, 7, 7};
  int kept = 0;
  capture([&] { kept = trim_primer_fixmate_apply(&copy, recs, 3, drop); });
  // An unmapped read still counts as kept, and so does the supplementary record.
  EXPECT_EQ(kept, 3);
  EXPECT_EQ(drop[0], 0);
  // Read 1 unmapped at read 2's place; read 2 has its mate unmapped and no MC.
  EXPECT_TRUE(r1->core.flag & BAM_FUNMAP);
  // Read 2 covers [150, 200) and is clipped at its right end only, so it keeps position 150, and
  // the unmapped read 1 moves there from 100.
  EXPECT_EQ(r1->core.pos, r2->core.pos);
  EXPECT_TRUE(r2->core.flag & BAM_FMUNMAP);
  EXPECT_EQ(bam1_aux_find(r2.get(), "MC"), nullptr);
  // The tag follows the trimmed mate: the insert ends at 190, so read 2 is now 40M10S and not the
  // 50M that MC held before.
  EXPECT_STREQ(bam1_aux_string(bam1_aux_find(r1.get(), "MC")), cigarOf(r2.get()).c_str());
  EXPECT_EQ(r2->core.mpos, r1->core.pos);
  // With one end unmapped there is no fragment, so the insert size of 100 becomes 0.
  EXPECT_EQ(r1->core.isize, 0);
  // The supplementary record carries the first-of-pair bit, so its mate fields must agree with
  // those of read 1.
  EXPECT_EQ(sup->core.mpos, r1->core.mpos);
  EXPECT_EQ(sup->core.isize, r1->core.isize);
  // One record: trimmed, nothing else.
  auto one = readtest::sam_record(readtest::sam_line("o", 0, 101, "100M", std::string(100, 'A')));
  bam1_t* single[1] = {one.get()};
  capture([&] { EXPECT_EQ(trim_primer_fixmate_apply(&copy, single, 1, drop), 1); });
  // The lone read gets the soft clipping that raw records have by default, without a clip option.
  EXPECT_EQ(cigarOf(one.get()), "20S70M10S");
  // A count of 0 is accepted and keeps nothing.
  EXPECT_EQ(trim_primer_fixmate_apply(&copy, single, 0, drop), 0);
  // The copy is deleted before the master it was made from, the same order as in the statistics
  // test.
  delete copy;
  delete master;
}
