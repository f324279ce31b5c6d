// Interval files: kind detection and the text, BED, Picard-style and VCF
// loaders; VCF spans are judged against bcftools.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "readdata/interval.h"
#include "readdata/iohandle.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Writes small interval files to a temporary directory, opens them through IntervalList and checks
// the entries, the detected kind and the text sent to stderr. load does the writing and opening
// and returns the result with the messages, and entries_of flattens the list into Entry values.
// Expected messages contain the file's path, so the name given to load must match the path a test
// builds for them. The VCF and compression tests also run bcftools, bgzip and gzip.
struct Entry {
  std::string contig;
  Locus start, end;
  std::string name;
  int strand;
  bool operator==(const Entry& o) const {
    return contig == o.contig && start == o.start && end == o.end && name == o.name && strand == o.strand;
  }
};
// The strand is held as an int here so that it prints as a number; a one-byte value would be
// streamed as a raw character.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.contig << ":[" << e.start << "," << e.end << ")" << e.name << "/" << e.strand;
}

// Copies the texts, so the result stays valid after the list changes or goes away. The order is by
// contig index, then by position in that contig's list.
std::vector<Entry> entries_of(const IntervalList& list) {
  std::vector<Entry> out;
  for (const auto& l : list.lists)
    for (const auto& e : l) out.push_back({e.contig, e.start, e.end, e.name, e.strand});
  return out;
}

// fn returns nothing, so callers pass results out through variables captured by reference, as load
// does with ok.
std::string capture_stderr_of(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Loads text as a file named name; returns the result and the messages.
std::pair<bool, std::string> load(IntervalList& list, const TempDir& tmp, const std::string& name,
                                  const std::string& text) {
  std::string path = tmp.file(name);
  testutil::write_file(path, text);
  bool ok = false;
  // Only open runs under the capture, so the returned text holds nothing from writing the file.
  std::string err = capture_stderr_of([&] { ok = list.open(path.c_str()); });
  return {ok, err};
}

// The splitter gets a private writable copy and fills c with pointers into it. They are turned
// into strings before the copy is destroyed, and the returned count must agree with the vector.
std::vector<std::string> cols(int (*fn)(char*, std::vector<char*>&), const std::string& line) {
  std::string copy = line;
  std::vector<char*> c;
  int n = fn(copy.data(), c);
  EXPECT_EQ(static_cast<size_t>(n), c.size());
  return std::vector<std::string>(c.begin(), c.end());
}

}  // namespace

TEST(IntervalFile, ColumnSplitting) {
  using V = std::vector<std::string>;
  // Splitting on tabs trims blanks at both ends of the line but keeps an empty column between two
  // tabs, so later columns do not shift.
  EXPECT_EQ(cols(splitTabColumns, "  a\tb\t\tc \n"), (V{"a", "b", "", "c"}));
  // A blank line still counts as one empty column, which is why an empty line in a Picard list is
  // reported as having one column.
  EXPECT_EQ(cols(splitTabColumns, " \t \n"), (V{""}));
  EXPECT_EQ(cols(splitTabColumns, "a b\tc"), (V{"a b", "c"}));
  // A run of spaces counts as one separator here, and a carriage return at the end is dropped.
  EXPECT_EQ(cols(splitBlankColumns, " a   b\tc\r\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(cols(splitBlankColumns, "a\t\tb"), (V{"a"}));  // empty column ends the split
  // The run of spaces is consumed as a separator, and the tab after it then stands for an empty
  // column, which ends the split.
  EXPECT_EQ(cols(splitBlankColumns, "a \tb"), (V{"a"}));
  EXPECT_EQ(cols(splitBlankColumns, "   \n"), (V{}));
}

TEST(IntervalFile, KindDetection) {
  TempDir tmp;
  // Blank and comment lines decide nothing, and a file made only of them loads with kind 0.
  // Otherwise one column that reads as a region gives a text list, while three columns or a track
  // or browser line give BED. An @CO line ahead of @HD does not hide a Picard list. A file that
  // fails leaves kinds unset.
  struct {
    const char* text;
    bool ok;
    int kinds;
  } table[] = {
      {"", true, 0},
      {"# only comments\n#\n\n", true, 0},
      {"chr1:1-10\n", true, INTERVAL_KIND_TEXT},
      {"\n  \nchr1 extra\n", true, INTERVAL_KIND_TEXT},
      {"chr1\t0\t10\n", true, INTERVAL_KIND_BED},
      {"track name=x\nchr1 0 10\n", true, INTERVAL_KIND_BED},
      {"browser position chr1\nchr1\t0\t10\n", true, INTERVAL_KIND_BED},
      {"@CO\tx\n@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:100\nchr1\t1\t10\t+\tn\n", true, INTERVAL_KIND_PICARD},
      {"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\nchr1\t5\t.\tA\tC\n", true, INTERVAL_KIND_VCF},
      // no @HD: taken for BED, and its @SQ line fails
      {"@SQ\tSN:chr1\tLN:100\nchr1\t1\t10\t+\tn\n", false, 0},
  };
  for (const auto& t : table) {
    // A fresh list for each row, since kinds gathers bits and would carry over from the row
    // before.
    IntervalList list;
    auto [ok, err] = load(list, tmp, "k.txt", t.text);
    EXPECT_EQ(ok, t.ok) << t.text << err;
    EXPECT_EQ(list.kinds, t.kinds) << t.text;
  }
  // Kinds accumulate over files.
  IntervalList list;
  ASSERT_TRUE(load(list, tmp, "a.txt", "chr1:1-10\n").first);
  ASSERT_TRUE(load(list, tmp, "b.bed", "chr1\t20\t30\n").first);
  // Each kind is a separate bit, so a list filled from several files can report all of them.
  EXPECT_EQ(list.kinds, INTERVAL_KIND_TEXT | INTERVAL_KIND_BED);
  EXPECT_EQ(list.entryCount, 2u);
  // Both files name chr1, and the second reuses the contig registered by the first.
  EXPECT_EQ(list.contigs.size(), 1u);

  // A handle given by the caller is read and then closed and deleted by open.
  testutil::write_file(tmp.file("h.bed"), "chr2\t1\t9\n");
  IOHandle* h = IOHandle::open(tmp.file("h.bed").c_str(), "r");
  ASSERT_NE(h, nullptr);
  // No file called "given" is created here, so the entry can only come from the handle. h must not
  // be touched after this call.
  ASSERT_TRUE(list.open("given", h));
  EXPECT_EQ(list.entryCount, 3u);

  std::string missing = tmp.file("missing.bed");
  std::string err = capture_stderr_of([&] { EXPECT_FALSE(list.open(missing.c_str())); });
  EXPECT_EQ(err, "Failed to open file " + missing + ": No such file or directory\n");
}

TEST(IntervalFile, Texts) {
  TempDir tmp;
  IntervalList list;
  // Only the first column of a line is read as a region, so "ignored" has no effect. Comments and
  // blank lines are skipped but still count towards the line number in messages.
  auto [ok, err] = load(list, tmp, "t.list", "# c\nchr1:100-200\n\nchr2 ignored\nchr1:5\n");
  ASSERT_TRUE(ok) << err;
  // chr1:5 comes before chr2 although it stands later in the file, because entries are grouped by
  // contig.
  std::vector<Entry> want = {{"chr1", 99, 200, "", 0}, {"chr1", 4, 5, "", 0}, {"chr2", 0, kLocusMax, "", 0}};
  EXPECT_EQ(entries_of(list), want);
  EXPECT_EQ(list.contigs[1].length, kLocusMax);

  IntervalList bad;
  std::string path = tmp.file("bad.list");
  std::tie(ok, err) = load(bad, tmp, "bad.list", "chr1:1-5\nchr1:0\nchr1:7\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Failed to parse interval string chr1:0 at line 2\nFailed to load intervals from file " + path + "\n");
  // The entry ahead of the bad line stays in the list, and the valid line behind it is not added.
  EXPECT_EQ(bad.lists[0].size(), 1u);
}

// With the run's contigs known, every kind of file refuses a line naming
// another contig, naming the contig, the file and the line; a file of
// region texts reads them as the command line does.
TEST(IntervalFile, UnknownContigsNameTheFileAndLine) {
  TempDir tmp;
  // "chr1:2" is both a contig and a base of chr1, which makes the text in f.list ambiguous.
  const ContigNames names = {{"chr1", 0}, {"chr1:2", 1}, {"HLA-A*01:01:01:01", 2}};
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // "" : loads
  };
  // "{}" stands for the file's path. Header and track lines count in the reported line number. In
  // b.interval_list the header may declare chr7 although the run does not know it; the refusal
  // comes only at the entry that uses it, on the fifth line.
  const std::vector<Case> cases = {
      {"a.bed", "track x\nchr1\t0\t5\nchrUn_JTFH01000001v1_decoy\t3\t9\n",
       "Unknown contig chrUn_JTFH01000001v1_decoy in {} at line 3\nFailed to load BED file {}\n"},
      {"b.interval_list", "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:100\n@SQ\tSN:chr7\tLN:100\nchr1\t1\t5\t+\tt\nchr7\t1\t5\t+\tu\n",
       "Unknown contig chr7 in {} at line 5\nFailed to load Picard style interval list {}\n"},
      {"c.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\nchr1\t5\t.\tA\tC\nchrM\t5\t.\tA\tC\n",
       "Unknown contig chrM in {} at line 4\nFailed to load VCF file {} as interval list\n"},
      {"d.list", "chr1:2-4\nchrX:1-5\n", "Unknown contig chrX in {} at line 2\nFailed to load intervals from file {}\n"},
      {"e.list", "# whole contigs\nHLA-A*01:01:01:01\nchr1:2:\n", ""},
      {"f.list", "chr1:2\n", "Ambiguous region chr1:2 in {} at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntervalList list;
    list.knownContigs = &names;
    auto [ok, err] = load(list, tmp, c.name, c.text);
    std::string want = c.err;
    // Searches from the beginning after each replacement, so it ends only because the path itself
    // does not contain "{}".
    for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, tmp.file(c.name));
    if (want.empty()) {
      EXPECT_TRUE(ok) << err;
      continue;
    }
    EXPECT_FALSE(ok);
    // Compares just as many characters as the expectation has, which lets f.list give only the
    // start of its longer message.
    EXPECT_EQ(err.substr(0, want.size()), want);
  }
  IntervalList whole;
  whole.knownContigs = &names;
  // Index 4 is the e.list row, so reordering the cases above changes what is loaded here. Its
  // "chr1:2:" uses the trailing colon to mean the whole contig and avoid the ambiguity.
  ASSERT_TRUE(load(whole, tmp, "e.list", cases[4].text).first);
  std::vector<Entry> want = {{"HLA-A*01:01:01:01", 0, kLocusMax, "", 0}, {"chr1:2", 0, kLocusMax, "", 0}};
  EXPECT_EQ(entries_of(whole), want);
}

TEST(IntervalFile, PicardListLoadsLikeItsBed) {
  TempDir tmp;
  std::mt19937 rng(9);
  const std::vector<std::pair<std::string, Locus>> genome = {{"chr1", 50000}, {"chr2", 20000}, {"chrM", 16569}};
  std::string bed, picard = "@HD\tVN:1.6\tSO:coordinate\n";
  // The UR field holds a second colon and follows LN, so the header reader has to pass over fields
  // it does not need.
  for (const auto& [name, len] : genome) picard += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\tUR:x:y\n";
  std::vector<Entry> want;
  for (int k = 0; k < 300; ++k) {
    const auto& [name, len] = genome[rng() % genome.size()];
    // Keeps each interval inside its contig so that no out-of-bound warning arises. For chrM, s is
    // at most 15568 and e at most 15568 + 1 + 998 = 16567, below 16569.
    Locus s = rng() % (len - 1000), e = s + 1 + rng() % 999;
    std::string id = "target_" + std::to_string(k);
    int strand = static_cast<int>(rng() % 2);
    bed += name + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\t" + id + "\t0\t" + (strand ? "-" : "+") + "\n";
    // A Picard start counts from one and its end is included, while BED counts from zero with the
    // end excluded. So [99, 200) is written 100 200 here and 99 200 in BED: only the start
    // differs.
    picard += name + "\t" + std::to_string(s + 1) + "\t" + std::to_string(e) + "\t" + (strand ? "-" : "+") + "\t" +
              id + "\n";
    want.push_back({name, s, e, id, strand});
  }
  IntervalList fromBed, fromPicard;
  auto [ok1, err1] = load(fromBed, tmp, "t.bed", bed);
  auto [ok2, err2] = load(fromPicard, tmp, "t.interval_list", picard);
  ASSERT_TRUE(ok1) << err1;
  ASSERT_TRUE(ok2) << err2;
  EXPECT_EQ(fromPicard.kinds, INTERVAL_KIND_PICARD);
  // Lists are per contig: compare contig by contig, entries in file order.
  auto sorted = [](std::vector<Entry> v) {
    // The two lists number their contigs differently, by first appearance for BED and by header
    // order for Picard. A stable sort on the contig alone evens that out without losing file order
    // within a contig.
    std::stable_sort(v.begin(), v.end(), [](const Entry& x, const Entry& y) { return x.contig < y.contig; });
    return v;
  };
  std::vector<Entry> a = sorted(entries_of(fromBed)), b = sorted(entries_of(fromPicard));
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    Entry bed_entry = a[i];
    bed_entry.strand = b[i].strand;  // BED strands are not read
    EXPECT_EQ(bed_entry, b[i]);
    EXPECT_EQ(a[i].strand, 0);
  }
  // The Picard list keeps strands and its header's contig lengths (in header order).
  EXPECT_EQ(sorted(b), sorted(want));
  ASSERT_EQ(fromPicard.contigs.size(), 3u);
  EXPECT_STREQ(fromPicard.contigs[2].name, "chrM");
  EXPECT_EQ(fromPicard.contigs[2].length, 16569u);
  EXPECT_EQ(fromPicard.lists.size(), 3u);
  // BED has no header to take lengths from, so every contig is left at kLocusMax.
  for (const Contig& c : fromBed.contigs) EXPECT_EQ(c.length, kLocusMax);
}

TEST(IntervalFile, PicardErrors) {
  TempDir tmp;
  const std::string head = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n";
  std::string path = tmp.file("p.interval_list");
  const std::string tail = "Failed to load Picard style interval list " + path + "\n";
  // Messages quote positions as the file writes them, counting from one. A blank line among the
  // entries is an error here, unlike in text or BED files. Header errors are collected before
  // loading fails, so the last row expects three of them. An end beyond LN only draws a warning.
  struct {
    std::string text;
    bool ok;
    std::string message;
  } table[] = {
      {head + "chr1\t1\t10\tx\tn\n", false, "Invalid strand flag x at line 3\n"},
      {head + "chr1\t1\t10\t+\n", false, "5 tab separated columns expected, got 4 at line 3\n"},
      {head + "chr1\t1\t10\t+\tn\n\n", false, "5 tab separated columns expected, got 1 at line 4\n"},
      {head + "chr9\t1\t10\t+\tn\n", false, "Cannot find contig chr9 at line 3\n"},
      {head + "chr1\t10\t9\t+\tn\n", false, "Invalid interval [10,9] at line 3\n"},
      {head + "chr1\t0\t9\t+\tn\n", false, "Invalid interval [0,9] at line 3\n"},
      {head + "chr1\t900\t1001\t+\tn\n", true, "Warning: target out of bound at line 3\n"},
      {"@HD\tVN:1\n@SQ\tSN:chr1\tLN:abc\nchr1\t1\t2\t+\tn\n", false, "Invalid LN in @SQ header at line 2\n"},
      {"@HD\tVN:1\n@SQ\tLN:5\n@SQ\tSN:a\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr1\tLN:1001\nchr1\t1\t2\t+\tn\n", false,
       "Missing SN in @SQ header at line 2\nMissing LN in @SQ header at line 3\n"
       "Inconsistent LN in @SQ header at line 5\n"},
  };
  for (const auto& t : table) {
    IntervalList list;
    auto [ok, err] = load(list, tmp, "p.interval_list", t.text);
    EXPECT_EQ(ok, t.ok) << t.text;
    // Compares the complete output, so an additional message fails the row too; the closing line
    // is expected only when loading fails.
    EXPECT_EQ(err, t.message + (t.ok ? "" : tail)) << t.text;
  }
  // The out-of-bound entry is kept.
  IntervalList list;
  ASSERT_TRUE(load(list, tmp, "p.interval_list", head + "chr1\t900\t1001\t-\tn\n").first);
  ASSERT_EQ(entries_of(list).size(), 1u);
  // The start 900 becomes 899, the end stays at 1001 although the contig has 1000 bases, and "-"
  // is stored as strand 1.
  EXPECT_EQ(entries_of(list)[0], (Entry{"chr1", 899, 1001, "n", 1}));

  // A second file that gives a known contig another length fails in its header.
  auto [ok, err] = load(list, tmp, "p.interval_list", "@HD\tVN:1\n@SQ\tSN:chr1\tLN:999\nchr1\t1\t2\t+\tm\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Inconsistent LN in @SQ header at line 2\n" + tail);
  // The header is checked before the entries, so the list still holds just the entry from the
  // first file.
  EXPECT_EQ(list.entryCount, 1u);
}

TEST(IntervalFile, Bed) {
  TempDir tmp;
  std::string path = tmp.file("b.bed");
  IntervalList list;
  // Columns may be separated by tabs or by spaces, even within one file. "010" must be read as
  // decimal 10 and not as octal 8, and an interval with equal start and end is accepted at this
  // stage.
  auto [ok, err] = load(list, tmp, "b.bed",
                        "track name=t\n# c\nchr1 5 5 empty\nchr1\t010\t20\tdecimal\t0\t-\n\nchr2  1  2\n");
  ASSERT_TRUE(ok) << err;
  std::vector<Entry> want = {{"chr1", 5, 5, "empty", 0}, {"chr1", 10, 20, "decimal", 0}, {"chr2", 1, 2, "", 0}};
  EXPECT_EQ(entries_of(list), want);
  list.normalize();
  EXPECT_EQ(list.lists[0].size(), 1u) << "the empty entry goes away";

  // After the first error the file is still checked but nothing more is added.
  IntervalList bad;
  // The third line is valid but comes after an error, so it is not added. The fourth line draws
  // three messages, one for each unreadable column and one for their order. The fifth has too few
  // columns to be split into an interval.
  std::tie(ok, err) = load(bad, tmp, "b.bed",
                           "chr1\t0\t10\nchr1\t30\t20\nchr1\t40\t50\nchr1\t99999999999\tz\nchr1 7\nchr3\t1\t2\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(err,
            "chromStart > chromEnd at line 2\n"
            "Invalid chromStart value 99999999999 at line 4\nInvalid chromEnd value z at line 4\n"
            "chromStart > chromEnd at line 4\n"
            "Failed to parse line 5\n"
            "Failed to load BED file " + path + "\n");
  EXPECT_EQ(entries_of(bad), (std::vector<Entry>{{"chr1", 0, 10, "", 0}}));

  // Loading stops after the line on which ten errors are reached.
  std::string many;
  // The ends run from 0 to 14 and the start is 100, so each line produces exactly one error.
  for (int i = 0; i < 15; ++i) many += "chr1 100 " + std::to_string(i) + "\n";
  IntervalList stop;
  std::tie(ok, err) = load(stop, tmp, "b.bed", many);
  EXPECT_FALSE(ok);
  // Ten line errors plus the closing message that the file failed to load.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 11) << err;
  EXPECT_NE(err.find("at line 10\n"), std::string::npos);
  EXPECT_EQ(err.find("at line 11\n"), std::string::npos);
}

TEST(IntervalFile, BedLongLines) {
  TempDir tmp;
  std::string longname(3000, 'n');
  // In a run of equal letters only a wrong length would show; the odd letter in the middle also
  // reveals pieces joined in the wrong place.
  longname[1500] = 'm';
  // cut a piece boundary right after the name: the score must not join it
  std::string prefix = "chr1\t100\t200\t";
  // The prefix has 13 characters, so the name gets 1010 and ends after exactly 1023, with the tab
  // and score following at once.
  std::string edge = std::string(1023 - prefix.size(), 'e');
  // The 2000 characters at the end of the third line belong to an unused column. They must be
  // discarded up to the newline, and the short last line shows that reading is back in step.
  std::string text = prefix + longname + "\n" + prefix + edge + "\t0\t+\n" + prefix + "short\t0\t+\t" +
                     std::string(2000, 'x') + "\n" + "chr1\t300\t400\tlast\n";
  IntervalList list;
  auto [ok, err] = load(list, tmp, "long.bed", text);
  ASSERT_TRUE(ok) << err;
  auto e = entries_of(list);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].name, longname);
  EXPECT_EQ(e[1].name, edge);
  EXPECT_EQ(e[2].name, "short");
  EXPECT_EQ(e[3], (Entry{"chr1", 300, 400, "last", 0}));
}

TEST(IntervalFile, VcfMatchesBcftools) {
  TempDir tmp;
  // SVEND must not be mistaken for END: the record at 200 has no END and so covers only its one
  // REF base. The 1500-character PAD value pushes END far into the line. When END is given it wins
  // over the REF length, and chr3 has no header line.
  std::string vcf =
      "##fileformat=VCFv4.2\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
      "##INFO=<ID=SVEND,Number=1,Type=Integer,Description=\"x\">\n"
      "##INFO=<ID=PAD,Number=1,Type=String,Description=\"x\">\n"
      "##contig=<ID=chr1,length=100000,assembly=t>\n"
      "##contig=<ID=chr2,length=50000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
      "chr1\t100\t.\tACG\tA\t.\t.\t.\n"
      "chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=150\n"
      "chr1\t200\t.\tA\t<DEL>\t.\t.\tSVEND=900;PAD=1\n"
      "chr1\t300\t.\tA\t<DEL>\t.\t.\tPAD=" + std::string(1500, 'p') + ";END=420\n"
      "chr2\t7\t.\tTTTT\tT\t.\t.\tSVEND=10;END=30\n"
      "chr3\t1\t.\tG\tC\t.\t.\t.\n";
  testutil::write_file(tmp.file("v.vcf"), vcf);
  std::vector<std::string> files = {tmp.file("v.vcf"), std::string(testutil::htslib_test_dir()) + "/tabix/vcf_file.vcf",
                                    std::string(testutil::htslib_test_dir()) + "/index.vcf"};
  for (const std::string& f : files) {
    int status = 0;
    // POS0 counts from zero, and END, counted from one and included, equals the excluded end in
    // memory, so the columns compare directly with start and end. Warnings are discarded to keep
    // them out of the output.
    std::string want = testutil::run_output("bcftools query -f '%CHROM\\t%POS0\\t%END\\n' '" + f + "' 2>/dev/null", &status);
    ASSERT_EQ(status, 0) << f;
    IntervalList list;
    bool ok = false;
    std::string err = capture_stderr_of([&] { ok = list.open(f.c_str()); });
    ASSERT_TRUE(ok) << f << err;
    EXPECT_EQ(list.kinds, INTERVAL_KIND_VCF);
    std::ostringstream got;
    // records of one contig come in file order in the list of that contig; bcftools
    // keeps file order, which for these files is contig by contig
    for (const auto& l : list.lists)
      for (const auto& e : l) got << e.contig << "\t" << e.start << "\t" << e.end << "\n";
    EXPECT_EQ(got.str(), want) << f;
  }
  IntervalList list;
  ASSERT_TRUE(list.open(tmp.file("v.vcf").c_str()));
  ASSERT_EQ(list.contigs.size(), 3u);
  EXPECT_EQ(list.contigs[0].length, 100000u);
  // chr3 is known only from its record, so it comes after the header's contigs and has no length.
  EXPECT_EQ(list.contigs[2].length, kLocusMax);
  EXPECT_EQ(list.lists[0][0].start, 99u);
  // POS 100 starts at 99, and the three bases of REF ACG put the end at 99 + 3 = 102.
  EXPECT_EQ(list.lists[0][0].end, 102u);
  EXPECT_EQ(list.lists[0][1].end, 150u);
}

TEST(IntervalFile, VcfErrors) {
  TempDir tmp;
  std::string path = tmp.file("e.vcf");
  const std::string tail = "Failed to load VCF file " + path + " as interval list\n";
  const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\n";
  // END is compared with POS as both are written, counting from one, so 99 against 100 is refused.
  // POS starts at 1, which makes 0 invalid. The two rows with a bad contig header fail before any
  // record is read.
  struct {
    std::string text;
    std::string message;
  } table[] = {
      {head + "chr1\t100\t.\tA\t<DEL>\t.\t.\tEND=99\n", "Invalid END value 99 < 100 at line 4\n"},
      {head + "chr1\t100\t.\n", "Too few columns at line 4\n"},
      {"##fileformat=VCFv4.2\n##contig=<length=5>\n", "Missing ID in contig header at line 2\n"},
      {"##fileformat=VCFv4.2\n##contig=<ID=c,length=x>\n", "Invalid length in contig header at line 2\n"},
      {head + "chr1\t0\t.\tA\tC\n", "Invalid POS value 0 at line 4\n"},
      {head + "chr1\tp\t.\tA\tC\n", "Invalid POS value p at line 4\n"},
  };
  for (const auto& t : table) {
    IntervalList list;
    auto [ok, err] = load(list, tmp, "e.vcf", t.text);
    EXPECT_FALSE(ok) << t.text;
    EXPECT_EQ(err, t.message + tail);
  }
  IntervalList list;
  // Records the length 1000 for chr1, which the header of the second file then contradicts with
  // 999.
  ASSERT_TRUE(load(list, tmp, "e.vcf", head + "chr1\t5\t.\tA\tC\n").first);
  auto [ok, err] = load(list, tmp, "e.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=999>\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Inconsistent length in contig header at line 2\n" + tail);
  std::map<std::string, std::vector<IntervalListEntry>> entries;
  EXPECT_FALSE(list.getEntries(entries)) << "VCF lists carry no names";
}

TEST(IntervalFile, CompressedFiles) {
  TempDir tmp;
  std::string bed;
  // The contig changes with every line, so the entries must be sorted into three lists while the
  // total in entryCount keeps growing.
  for (int i = 0; i < 2000; ++i) bed += "chr" + std::to_string(i % 3) + "\t" + std::to_string(i * 10) + "\t" +
                                        std::to_string(i * 10 + 5) + "\tn" + std::to_string(i) + "\n";
  testutil::write_file(tmp.file("x.bed"), bed);
  // bgzip writes blocked gzip, which open accepts, while the plain gzip file made next has the
  // same suffix. Telling them apart therefore has to depend on content and not on the name.
  ASSERT_EQ(testutil::run("bgzip -c '" + tmp.file("x.bed") + "' > '" + tmp.file("x.bed.gz") + "'"), 0);
  ASSERT_EQ(testutil::run("gzip -c '" + tmp.file("x.bed") + "' > '" + tmp.file("plain.bed.gz") + "'"), 0);
  IntervalList plain, bgz;
  ASSERT_TRUE(plain.open(tmp.file("x.bed").c_str()));
  ASSERT_TRUE(bgz.open(tmp.file("x.bed.gz").c_str()));
  EXPECT_EQ(entries_of(bgz), entries_of(plain));
  EXPECT_EQ(bgz.entryCount, 2000u);

  IntervalList gz;
  // Starts out true, so the false expected below must have come from open.
  bool ok = true;
  std::string err = capture_stderr_of([&] { ok = gz.open(tmp.file("plain.bed.gz").c_str()); });
  EXPECT_FALSE(ok);
  // The file is turned away before any loader runs, so this is the only message and the list stays
  // empty.
  EXPECT_EQ(err, tmp.file("plain.bed.gz") + " is gzip-compressed but not BGZF: recompress it with bgzip\n");
  EXPECT_TRUE(gz.lists.empty());
}
