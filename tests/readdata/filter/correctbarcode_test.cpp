// Cell-barcode correction: the worked cases of the transform, its options
// and set-up faults, the counts table, and the candidate index against the
// whole-whitelist scan on seeded random barcodes.
#include "readdata/filter/CorrectBarcode.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam.h"
#include "readdata/filter_test_util.h"
#include "readdata/read_test_util.h"
#include "support/test_util.h"

using filtertest::capture;
using filtertest::make;
using testutil::TempDir;

namespace {

// Returns "-" both for a read that has no BAM record and for a tag without a string value, so the
// two cases look alike to the callers.
std::string tagOf(const Read* r, const char* tag) {
  const BAMRead* b = dynamic_cast<const BAMRead*>(r);
  const char* v = b ? bam1_aux_string(bam1_aux_find(&b->bam, tag)) : nullptr;
  return v ? v : "-";
}

// The alignment is the same for each read, since the tests vary the tags that carry the barcodes.
std::unique_ptr<BAMRead> readWith(const std::string& tags, const std::string& name = "r") {
  return readtest::bam_read(readtest::sam_line(name, 0, 100, "10M", "ACGTACGTAC", "*", tags), nullptr, 64);
}

// "CB UB" of the read after the filter, or "drop".
std::string run1(ReadFilter* f, const std::string& tags) {
  // The read dies with this function, so the tags are copied into the result string first. A null
  // from apply means the read was dropped; otherwise the filter must hand back the same object,
  // changed in place.
  auto r = readWith(tags);
  Read* out = f->apply(r.get());
  if (!out) return "drop";
  EXPECT_EQ(out, r.get());
  return tagOf(out, "CB") + " " + tagOf(out, "UB");
}

// Keeps a whitelist file together with the filters built on it. The directory is a member, so a
// Listed must stay in scope while its filters are being set up.
struct Listed {
  TempDir tmp;
  std::string list;
  explicit Listed(const std::string& whitelist) {
    list = tmp.file("wl.txt");
    testutil::write_file(list, whitelist);
  }
  // The options are appended directly to the path, so opts must be empty or begin with a comma.
  // Refused options give a null filter, which the caller has to check.
  std::unique_ptr<ReadFilter> filter(const std::string& opts, std::string* err = nullptr) {
    auto f = make(("CorrectBarcodeReadTransform,whitelist=" + list + opts).c_str(), err);
    if (f) { EXPECT_TRUE(f->setup(nullptr, nullptr, nullptr)); }
    return f;
  }
};

}  // namespace

TEST(CorrectBarcode, CorrectsSplitsAndDrops) {
  // AAAACCCCGGGGTTTT and AAAACCCCGGGGTTTA are one substitution apart; a
  // barcode one off both is ambiguous.
  Listed s("# whitelist\nAAAACCCCGGGGTTTT\nAAAACCCCGGGGTTTA\nACGTACGTACGTACGT\nTTTTGGGGCCCCAAAA");
  // The expected text is the run1 form: corrected barcode, blank, UMI, with "-" for a missing tag,
  // or "drop".
  struct Case {
    std::string opts;
    std::string tags;
    std::string out;
  };
  // With barcode_len=16 and umi_len=12, a CR of 28 bases splits into 16 and 12. One of 26 bases
  // leaves a UMI of 10, and one of 16 leaves none, so UB is not written. rm_no_cb=0 keeps a read
  // whose barcode cannot be corrected, but a read without the input tag is dropped even then.
  const Case cases[] = {
      {"", "CR:Z:ACGTACGTACGTACGT", "ACGTACGTACGTACGT -"},
      {"", "CR:Z:ACGTACGTACCTACGT", "ACGTACGTACGTACGT -"},   // one substitution
      {"", "CR:Z:AAAACCCCGGGGTTTC", "drop"},                 // one off two entries
      {",rm_no_cb=0", "CR:Z:AAAACCCCGGGGTTTC", "- -"},
      {"", "CB:Z:x", "drop"},                                // no CR
      {",rm_no_cb=0", "", "drop"},
      {",ecc_lev_dist=0", "CR:Z:ACGTACGTACCTACGT", "drop"},  // only exact members
      {",ecc_lev_dist=0", "CR:Z:TTTTGGGGCCCCAAAA", "TTTTGGGGCCCCAAAA -"},
      {",barcode_len=16,umi_len=12", "CR:Z:ACGTACGTACCTACGTGGGGCCCCAAAA", "ACGTACGTACGTACGT GGGGCCCCAAAA"},
      {",barcode_len=16,umi_len=12", "CR:Z:ACGTACGTACCTACGTGGGGCCCCAA", "ACGTACGTACGTACGT GGGGCCCCAA"},
      {",barcode_len=16,umi_len=12", "CR:Z:ACGTACGTACCTACGT", "ACGTACGTACGTACGT -"},
      // Other tags: corrected into XB, UMI into XU, an old CB replaced.
      {",uncorrected_barcode_tag=XC,corrected_barcode_tag=CB,corrected_umi_tag=XU,barcode_len=16,umi_len=4",
       "XC:Z:TTTTGGGGCCCCAAAAGATC\tCB:Z:old", "TTTTGGGGCCCCAAAA -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts + " " + c.tags);
    auto f = s.filter(c.opts);
    ASSERT_TRUE(f);
    EXPECT_EQ(run1(f.get(), c.tags), c.out);
  }
  // The UMI of the XU case, and no duplicate CB field.
  auto f = s.filter(",uncorrected_barcode_tag=XC,corrected_umi_tag=XU,barcode_len=16,umi_len=4");
  auto r = readWith("XC:Z:TTTTGGGGCCCCAAAAGATC\tCB:Z:old");
  ASSERT_EQ(f->apply(r.get()), r.get());
  EXPECT_EQ(tagOf(r.get(), "XU"), "GATC");
  std::vector<uint8_t*> fields;
  bam1_aux_fields(&r->bam, fields);
  // The three fields are XC, CB and XU. A fourth would mean that the new CB was appended beside
  // the old one.
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(tagOf(r.get(), "XC"), "TTTTGGGGCCCCAAAAGATC");
}

TEST(CorrectBarcode, DanglingCorrectionMovesTheUmiStart) {
  // The entry is one base longer than the 16-byte barcode (its last base
  // dangles), so the UMI starts one byte later.
  Listed s("ACGTACGTACGTACGTA\n");
  // The first read has 21 bytes, of which 18 to 21 are the UMI GGCC. The second has 20, so giving
  // the 17th byte to the barcode leaves just GCC, one short of umi_len.
  auto f = s.filter(",barcode_len=16,umi_len=4");
  EXPECT_EQ(run1(f.get(), "CR:Z:ACGTACGTACGTACGTAGGCC"), "ACGTACGTACGTACGTA GGCC");
  // The UMI then begins after the 17th byte, whatever that byte was.
  EXPECT_EQ(run1(f.get(), "CR:Z:ACGTACGTACGTACGTGGCC"), "ACGTACGTACGTACGTA GCC");
  // Destroying the filter prints its counts table, so it happens inside capture to keep the table
  // out of the test output.
  capture([&] { f.reset(); });
}

TEST(CorrectBarcode, CountsTableSumsTheCopies) {
  Listed s("AAAACCCCGGGGTTTT\nACGTACGTACGTACGT\n");
  auto f = s.filter("");
  std::string err = capture([&] {
    std::unique_ptr<ReadFilter> a(f->clone(nullptr)), b(f->clone(nullptr));
    for (int i = 0; i < 5; ++i) run1(a.get(), "CR:Z:AAAACCCCGGGGTTTA");
    for (int i = 0; i < 7; ++i) run1(b.get(), "CR:Z:AAAACCCCGGGGTTTA");
    run1(a.get(), "CR:Z:ACGTACGTACGTACGT");
    run1(b.get(), "CR:Z:GGGGGGGGGGGGGGGG");
    // Both copies are released before the original, and one table is expected for all three. Row 1
    // then holds 5 + 7 = 12 reads with one substitution, row 0 the exact barcode, and row 3 the
    // run of G, which is far from both entries.
    a.reset();
    b.reset();
    f.reset();
  });
  EXPECT_EQ(err, "ed\tcounts\n0\t1\n1\t12\n3\t1\n");
  // An empty whitelist: every read in row 15, all dropped.
  Listed empty("# nothing\n");
  f = empty.filter("");
  err = capture([&] {
    EXPECT_EQ(run1(f.get(), "CR:Z:AAAA"), "drop");
    EXPECT_EQ(run1(f.get(), "CR:Z:AAAC"), "drop");
    f.reset();
  });
  EXPECT_EQ(err, "ed\tcounts\n15\t2\n");
}

TEST(CorrectBarcode, CheckingMode) {
  // Checking mode needs no whitelist: it compares the uncorrected barcode with the CB already on
  // the read.
  auto f = make("CorrectBarcodeReadTransform,check_ed=1,uncorrected_barcode_tag=XR");
  ASSERT_TRUE(f);
  std::string err = capture([&] {
    ASSERT_TRUE(f->setup(nullptr, nullptr, nullptr));
    // CR followed by UR against CB: far apart passes, near is dropped.
    EXPECT_EQ(run1(f.get(), "CR:Z:ACGTAC\tUR:Z:GG\tCB:Z:ACGTACGG"), "drop");
    // CR and UR join to ACGTACGG, which differs from ACCTACGA in the third and the last base.
    // Distance 2 is enough to pass, while the equal pair above is dropped.
    EXPECT_EQ(run1(f.get(), "CR:Z:ACGTAC\tUR:Z:GG\tCB:Z:ACCTACGA"), "ACCTACGA -");
    // XR, the configured tag, takes precedence over CR with UR. The joined pair equals CB and
    // would be dropped, but the run of T is far from it, so the read passes.
    EXPECT_EQ(run1(f.get(), "XR:Z:TTTTTTTT\tCR:Z:ACGTAC\tUR:Z:GG\tCB:Z:ACGTACGG"), "ACGTACGG -");
    EXPECT_EQ(run1(f.get(), "CR:Z:ACGTAC\tCB:Z:ACGTACGG"), "drop");  // no UR
    EXPECT_EQ(run1(f.get(), "CR:Z:ACGTAC\tUR:Z:GG"), "drop");        // no CB
    f.reset();
  });
  // Five reads went in and three are counted: the two with a missing tag are dropped without a
  // row.
  EXPECT_EQ(err, "ed\tcounts\n0\t1\n2\t1\n3\t1\n");
}

TEST(CorrectBarcode, OptionAndSetupFaults) {
  std::string err;
  EXPECT_FALSE(make("CorrectBarcodeReadTransform,umi_len=3", &err));
  EXPECT_EQ(err, "CorrectBarcodeReadTransform: requires whitelist\n");
  // Each entry holds a tag name of one or three characters. The expected message is built by
  // cutting at the equals sign, so corrected_umi_tag=UBX must name that key and quote UBX.
  for (const char* bad : {"corrected_barcode_tag=C", "corrected_umi_tag=UBX", "uncorrected_barcode_tag=CRX"}) {
    const std::string opt(bad);
    EXPECT_FALSE(make(("CorrectBarcodeReadTransform,whitelist=x," + opt).c_str(), &err)) << bad;
    const std::string key = opt.substr(0, opt.find('='));
    EXPECT_EQ(err, "CorrectBarcodeReadTransform: " + key + " must be a two-character tag name, not \"" +
                       opt.substr(opt.find('=') + 1) + "\"\n")
        << bad;
  }
  // Without any options the filter is still built, and the missing list shows up only when setup
  // tries to open it.
  auto f = make("CorrectBarcodeReadTransform", &err);
  ASSERT_TRUE(f);
  err = capture([&] { EXPECT_FALSE(f->setup(nullptr, nullptr, nullptr)); });
  EXPECT_EQ(err, "Failed to open file : No such file or directory\n");
  err = capture([] { findReadFilterBuilder("CorrectBarcodeReadTransform")->help("CorrectBarcodeReadTransform"); });
  EXPECT_EQ(err,
            "CorrectBarcodeReadTransform option:\n\n  --read_filter CorrectBarcodeReadTransform,whitelist=STRING\n\n");
  EXPECT_FALSE(findReadFilterBuilder("CorrectBarcodeReadTransform")->isPublic());
}

TEST(CorrectBarcode, CandidateIndexChoosesAsTheScan) {
  std::mt19937 rng(99);
  auto randomBarcode = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
  };
  std::string text;
  std::vector<std::string> entries;
  for (int i = 0; i < 1200; ++i) {
    // Mostly 16 bases, some 14 to 18, and near neighbours of others.
    std::string e = i > 100 && i % 5 == 0 ? entries[rng() % entries.size()] : randomBarcode(i % 9 ? 16 : 14 + i % 5);
    // The new base can equal the old one, so the list may also hold duplicates, which count as
    // ties.
    if (i % 5 == 0 && !e.empty()) e[rng() % e.size()] = "ACGT"[rng() % 4];
    entries.push_back(e);
    text += e + "\n";
  }
  text += "ACG\nA\n\n";  // too short to index
  TempDir tmp;
  testutil::write_file(tmp.file("wl.txt"), text);
  for (const char* opts : {"", ",ecc_dangling=0", ",ecc_lev_dist=1", ",ecc_lev_dist=3,ecc_dangling=0",
                           ",ecc_lev_dist=3"}) {
    SCOPED_TRACE(opts);
    CorrectBarcode c("c");
    c.parseOptions(("whitelist=" + tmp.file("wl.txt") + opts).c_str());
    ASSERT_TRUE(c.setup(nullptr));
    int agreeing = 0, within = 0;
    for (int q = 0; q < 500; ++q) {
      std::string bc = entries[rng() % entries.size()];
      // Up to three edits are made to a listed barcode, so some queries end up beyond the distance
      // limit of the current options. The generator is not reseeded, so each option set gets other
      // queries.
      for (int e = static_cast<int>(rng() % 4); e > 0 && !bc.empty(); --e) {
        int kind = static_cast<int>(rng() % 3);
        size_t at = rng() % bc.size();
        if (kind == 0) bc[at] = "ACGTN"[rng() % 5];
        if (kind == 1) bc.insert(bc.begin() + static_cast<long>(at), "ACGT"[rng() % 4]);
        if (kind == 2) bc.erase(bc.begin() + static_cast<long>(at));
      }
      if (q % 10 == 0) bc = randomBarcode(16);
      int32_t b1, b2, e1, e2;
      int n1, n2;
      // The two calls differ only in the flag that switches between index and full scan. They
      // return the best distance, the number of entries found at it, and the entry.
      c.nearest(bc.data(), static_cast<int>(bc.size()), false, &b1, &n1, &e1);
      c.nearest(bc.data(), static_cast<int>(bc.size()), true, &b2, &n2, &e2);
      // Distances from 15 upwards are treated as equal, matching the last row of the counts table,
      // which also takes reads with no entry to compare.
      ASSERT_EQ(std::min(b1, 15), std::min(b2, 15)) << bc;
      if (b1 <= c.distLimit) {
        ++within;
        // The counts may differ, say 2 and 3, as long as both sides call the barcode ambiguous.
        // The entry is compared just for a unique match, since a tie has no single winner.
        ASSERT_EQ(n1 == 1, n2 == 1) << bc;
        if (n1 == 1) { ASSERT_EQ(e1, e2) << bc; }
      }
      ++agreeing;
    }
    EXPECT_EQ(agreeing, 500);
    // The stricter checks run only within the limit, so enough queries must get there for the test
    // to mean something.
    EXPECT_GT(within, 150);
  }
}

TEST(CorrectBarcode, ReadsWithoutARecordAndRawRecords) {
  Listed s("ACGTACGTACGTACGT\n");
  auto f = s.filter("");
  // A plain Read carries no tags, so it has no CR and is dropped.
  auto owned = readWith("CR:Z:ACGTACGTACGTACGT");
  owned->getBases();
  // Copying into a plain Read slices off the BAM record, so the CR tag of owned is out of the
  // filter's reach.
  Read plain(*owned);
  EXPECT_EQ(f->apply(&plain), nullptr);
  // A raw record is corrected in place.
  auto c = std::make_unique<CorrectBarcode>("c");
  ASSERT_TRUE(c->parseOptions(("whitelist=" + s.list).c_str()));
  ASSERT_TRUE(c->setup(nullptr));
  readtest::Record rec = readtest::sam_record(readtest::sam_line("r", 0, 1, "4M", "ACGT", "*", "CR:Z:ACGTACGTACGTACGA"));
  EXPECT_EQ(c->correct(rec.get()), rec.get());
  EXPECT_STREQ(bam1_aux_string(bam1_aux_find(rec.get(), "CB")), "ACGTACGTACGTACGT");
  // The barcode ends in A where the entry ends in T, hence one read in row 1.
  EXPECT_EQ(capture([&] { c.reset(); }), "ed\tcounts\n1\t1\n");
  capture([&] { f.reset(); });
}
