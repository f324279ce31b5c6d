// Interval texts and interval-list operations; merging and padding are
// judged against bedtools.
#include "readdata/interval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Checks region-text parsing and the list operations built on it, partly against fixed tables and
// partly against what bedtools prints for the same input. spans_of flattens a list into Span
// values and read_bed3 turns bedtools output into the same type, so both sides compare with one
// ==. Texts count from one and include their end, while memory counts from zero and excludes it,
// so chr1:100-200 is held as [99, 200). The parsers take writable buffers, hence the std::string
// copies handed to them. Some tests run bedtools or samtools, which must be installed.
struct Span {
  std::string contig;
  Locus start, end;
  bool operator==(const Span& o) const { return contig == o.contig && start == o.start && end == o.end; }
  bool operator<(const Span& o) const {
    return contig != o.contig ? contig < o.contig : start != o.start ? start < o.start : end < o.end;
  }
};
// GoogleTest picks this up to print a Span when an expectation fails; the closing parenthesis
// marks the end as excluded.
std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << s.contig << ":[" << s.start << "," << s.end << ")";
}

// Walks the list by contig index, so entries of an input that alternates between contigs come out
// grouped. A caller comparing against file order needs input already grouped by contig, or must
// sort both sides.
std::vector<Span> spans_of(const IntervalList& list) {
  std::vector<Span> out;
  for (size_t i = 0; i < list.lists.size(); ++i)
    for (const auto& e : list.lists[i]) out.push_back({e.contig, e.start, e.end});
  return out;
}

// Extraction treats newlines like any other blank, so this reads triples of tokens, not lines. It
// fits only three-column output: a fourth column would be taken for the next contig name.
std::vector<Span> read_bed3(const std::string& text) {
  std::vector<Span> out;
  std::istringstream in(text);
  std::string c;
  Locus s, e;
  while (in >> c >> s >> e) out.push_back({c, s, e});
  return out;
}

// Fetching the text also ends the capture, so calls cannot be nested. A fatal ASSERT inside fn
// would leave only fn, not the test, which is why the lambdas passed in use EXPECT.
std::string capture_stderr_of(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// The lengths must stay well above twice the margin plus the maximum interval length, because
// random_sorted_bed takes a remainder by that difference. The tightest use here is chrX with 30000
// - 600 - 500 = 28900.
struct Genome {
  std::vector<std::pair<std::string, Locus>> contigs{{"chr1", 100000}, {"chr2", 60000}, {"chrX", 30000}};
};

// Random BED3 lines, sorted the way bedtools wants them; intervals keep at
// least `margin` away from the contig ends and are never empty.
std::string random_sorted_bed(const Genome& g, unsigned seed, int per_contig, Locus margin, Locus max_len) {
  // The generator's sequence is fixed by the standard and reduced with %, so one seed gives the
  // same file on every run.
  std::mt19937 rng(seed);
  std::vector<Span> spans;
  for (const auto& [name, len] : g.contigs) {
    for (int k = 0; k < per_contig; ++k) {
      // Leaves room for the longest interval and the far margin. For chrX with margin 300 and
      // max_len 500, s is at most 300 + 28899 = 29199 and e at most 29699, just under 30000 - 300.
      Locus s = margin + rng() % (len - 2 * margin - max_len);
      Locus e = s + 1 + rng() % max_len;
      spans.push_back({name, s, e});
    }
    // book-ended and nested neighbours
    spans.push_back({name, margin + 10, margin + 20});
    // Starts exactly where the previous span ends, so the two share no base and a merge must still
    // join them.
    spans.push_back({name, margin + 20, margin + 30});
    // Lies wholly inside the first of the three neighbours, so a merge must not let its smaller
    // end shorten the result.
    spans.push_back({name, margin + 12, margin + 15});
  }
  // bedtools merge requires input grouped by contig and ordered by start. The grouping also lets
  // the padding test compare with spans_of without sorting again.
  std::sort(spans.begin(), spans.end());
  std::string out;
  for (const Span& s : spans) out += s.contig + "\t" + std::to_string(s.start) + "\t" + std::to_string(s.end) + "\n";
  return out;
}

}  // namespace

// Covers the accepted forms and the refusals. The number after '+' is a length: chr1:100+50 takes
// bases 100 to 149 and becomes [99, 149). A missing end, with '-' or '+', reaches to kLocusMax,
// while a lone position is one base. Position 0, a reversed range, a zero length and trailing junk
// are refused. For NO_COOR the position is accepted but dropped.
TEST(Interval, ParseTable) {
  struct {
    const char* text;
    bool ok;
    const char* contig;
    Locus start, end;
  } table[] = {
      {"chr1:100-200", true, "chr1", 99, 200},
      {"chr1:100+50", true, "chr1", 99, 149},
      {"chr1:100", true, "chr1", 99, 100},
      {"chr1:100-", true, "chr1", 99, kLocusMax},
      {"chr1:100+", true, "chr1", 99, kLocusMax},
      {"chr1", true, "chr1", 0, kLocusMax},
      {"chr1:", true, "chr1", 0, kLocusMax},
      {"chr1:1-1", true, "chr1", 0, 1},
      {"NO_COOR", true, "NO_COOR", 0, kLocusMax},
      {"NO_COOR:5-10", true, "NO_COOR", 0, kLocusMax},
      {"NO:5-10", true, "NO", 4, 10},  // only the exact name is the pseudo-contig
      {"chr1:0", false, nullptr, 0, 0},
      {"chr1:0-10", false, nullptr, 0, 0},
      {"chr1:200-100", false, nullptr, 0, 0},
      {"chr1:100-99", false, nullptr, 0, 0},
      {"chr1:100+0", false, nullptr, 0, 0},
      {"chr1:abc", false, nullptr, 0, 0},
      {"chr1:100x5", false, nullptr, 0, 0},
      {"chr1:100_", false, nullptr, 0, 0},
  };
  for (const auto& t : table) {
    // parse needs a writable buffer, so the literal is copied. The copy is declared before iv and
    // therefore outlives it, whatever iv.contig points to.
    std::string text = t.text;
    Interval iv;
    // Fatal on purpose of order: the checks below read iv.contig, which means nothing after an
    // unexpected refusal.
    ASSERT_EQ(iv.parse(text.data()), t.ok) << t.text;
    if (!t.ok) {
      // Reading through c_str() stops at the first NUL, so a terminator left in place of the colon
      // would show up as a shortened text. Error messages elsewhere quote the whole text after a
      // failure and depend on this.
      EXPECT_EQ(text.c_str(), std::string(t.text)) << "a failed text stays whole";
      continue;
    }
    EXPECT_STREQ(iv.contig, t.contig) << t.text;
    EXPECT_EQ(iv.start, t.start) << t.text;
    EXPECT_EQ(iv.end, t.end) << t.text;
  }
}

TEST(Interval, ContigNamesWithColonsUseTheLastColon) {
  int status = 0;
  std::string header =
      testutil::run_output(std::string("samtools view -H ") + testutil::htslib_test_dir() + "/colons.bam", &status);
  ASSERT_EQ(status, 0);
  std::vector<std::string> names;
  std::istringstream in(header);
  std::string line;
  while (std::getline(in, line)) {
    // The match includes the leading tab, so the name starts four characters on. In
    // "@SQ\tSN:chr1\tLN:5" the match is at 3, the name at 7 and the next tab at 11, giving length
    // 11 - 3 - 4 = 4. With no further tab the count is huge and substr clips it to the line's end.
    auto sn = line.find("\tSN:");
    if (line.rfind("@SQ", 0) == 0 && sn != std::string::npos)
      names.push_back(line.substr(sn + 4, line.find('\t', sn + 1) - sn - 4));
  }
  // Without these two checks an empty or changed header would let the loop below pass with nothing
  // tested.
  ASSERT_GE(names.size(), 5u);
  ASSERT_TRUE(std::count_if(names.begin(), names.end(), [](auto& n) { return n.find(':') != std::string::npos; }) >= 2);
  for (const std::string& name : names) {
    // With a position the whole name before the last ':' is the contig.
    std::string text = name + ":5-10";
    Interval iv;
    ASSERT_TRUE(iv.parse(text.data())) << text;
    // One side is a std::string, so this compares text and not addresses.
    EXPECT_EQ(iv.contig, name);
    EXPECT_EQ(iv.start, 4u);
    EXPECT_EQ(iv.end, 10u);
    EXPECT_EQ(iv.toString(), name + ":5-10");

    // A bare name is split at its own last ':' when what follows reads as a position.
    std::string bare = name;
    Interval b;
    // No contig names are given to this parser, so it cannot know that the text is a whole name.
    // The colon branch below requires success, which means that every colon name in the file must
    // end in something readable as a position.
    bool ok = b.parse(bare.data());
    auto colon = name.rfind(':');
    if (colon == std::string::npos) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(b.contig, name);
      EXPECT_EQ(b.end, kLocusMax);
    } else {
      ASSERT_TRUE(ok) << name;
      EXPECT_EQ(b.contig, name.substr(0, colon)) << name;
    }
  }
  // chr1:100-200 bare reads as chr1 [99, 200).
  std::string t = "chr1:100-200";
  Interval iv;
  ASSERT_TRUE(iv.parse(t.data()));
  EXPECT_STREQ(iv.contig, "chr1");
  EXPECT_EQ(iv.start, 99u);
  EXPECT_EQ(iv.end, 200u);
}

// Region texts read against the contigs of colons.bam (htslib's test file
// of contig names holding ':'), as samtools reads them: a text that is a
// whole name is that contig; a text that reads both ways is refused with
// both readings and how to write each.
TEST(Interval, RegionTextsAgainstContigNames) {
  // The names are chosen to collide: "chr1:100" is a contig and also base 100 of chr1.
  // "chr2:100-200" has only one reading, since no contig chr2 exists, and so it is accepted.
  const ContigNames names = {{"chr1", 0}, {"chr1:100", 1}, {"chr1:100-200", 2}, {"chr2:100-200", 3},
                             {"chr3", 4}, {"HLA-A*01:01:01:01", 5}};
  struct Case {
    const char* text;
    const char* contig;  // null: refused
    Locus start, end;
    std::vector<std::string> says;  // in the message when refused
  };
  // A trailing colon selects the whole-name reading (chr1:100:) and an explicit range selects the
  // position (chr1:100-100). The split is made at the last colon, so HLA-A*01:01:01 is refused for
  // the unknown contig HLA-A*01:01, with the final 01 read as a position. NO_COOR passes although
  // it is not among the names.
  const std::vector<Case> cases = {
      {"chr1", "chr1", 0, kLocusMax, {}},
      {"chr1:5-10", "chr1", 4, 10, {}},
      {"chr3:", "chr3", 0, kLocusMax, {}},
      {"chr2:100-200", "chr2:100-200", 0, kLocusMax, {}},
      {"chr2:100-200:5", "chr2:100-200", 4, 5, {}},
      {"HLA-A*01:01:01:01", "HLA-A*01:01:01:01", 0, kLocusMax, {}},
      {"HLA-A*01:01:01:01:7-", "HLA-A*01:01:01:01", 6, kLocusMax, {}},
      {"chr1:100:", "chr1:100", 0, kLocusMax, {}},
      {"chr1:100-100", "chr1", 99, 100, {}},
      {"chr1:100-200:1-1000", "chr1:100-200", 0, 1000, {}},
      {"NO_COOR", "NO_COOR", 0, kLocusMax, {}},
      {"chr1:100", nullptr, 0, 0, {"Ambiguous region chr1:100 in --x", "chr1:100:", "chr1:100-100"}},
      {"chr1:100-200", nullptr, 0, 0, {"Ambiguous region chr1:100-200 in --x", "chr1:100-200:", "chr1:100-200 of"}},
      {"chrTYPO", nullptr, 0, 0, {"Unknown contig chrTYPO in --x"}},
      {"chr9:5-10", nullptr, 0, 0, {"Unknown contig chr9 in --x"}},
      {"HLA-A*01:01:01", nullptr, 0, 0, {"Unknown contig HLA-A*01:01 in --x"}},
      {"chr1:0", nullptr, 0, 0, {"Failed to parse interval string chr1:0 in --x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text, error;
    Interval iv;
    const bool ok = parseRegionText(text.data(), names, iv, error, "--x");
    if (!c.contig) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(text, c.text);
      // The message comes back without a newline; the callers that print it, such as list.add
      // below, end it with one.
      EXPECT_EQ(error.find('\n'), std::string::npos);
      for (const std::string& w : c.says) EXPECT_NE(error.find(w), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_STREQ(iv.contig, c.contig);
    EXPECT_EQ(iv.start, c.start);
    EXPECT_EQ(iv.end, c.end);
  }

  // The list and shard-map forms read each comma-separated text the same way.
  IntervalList list;
  // The list keeps a pointer, so names has to outlive it. While the pointer is unset, add accepts
  // contig names it has never seen, as the AddTexts test does.
  list.knownContigs = &names;
  ASSERT_TRUE(list.add("HLA-A*01:01:01:01,chr1:100:"));
  ASSERT_EQ(list.contigs.size(), 2u);
  EXPECT_STREQ(list.contigs[0].name, "HLA-A*01:01:01:01");
  EXPECT_EQ(list.lists[0][0].end, kLocusMax);
  testing::internal::CaptureStderr();
  // The second argument is the label quoted in the message, and only the text that failed is
  // named, not the whole comma-separated argument.
  EXPECT_FALSE(list.add("chr3,chrTYPO:1-5", "--interval"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown contig chrTYPO in --interval\n");
  std::string shard = "chr1:100-200:1-10";
  IntervalMap map;
  ASSERT_TRUE(parseIntervalString(shard.data(), map, &names, "--shard"));
  // Checked before the subscript, which would otherwise create an empty vector and then read its
  // first element out of bounds.
  ASSERT_EQ(map.count("chr1:100-200"), 1u);
  EXPECT_EQ(map["chr1:100-200"][0].end, 10u);
}

// The start goes up by one again on output while the end is printed as it is, so [99, 200) gives
// 100-200. NO_COOR is printed bare, and the 300-character name would expose a formatting buffer
// that is too small.
TEST(Interval, ToString) {
  Interval a{"chr2", 99, 200};
  EXPECT_EQ(a.toString(), "chr2:100-200");
  Interval n{"NO_COOR", 0, kLocusMax};
  EXPECT_EQ(n.toString(), "NO_COOR");
  std::string longname(300, 'c');
  Interval l{longname.c_str(), 0, 5};
  EXPECT_EQ(l.toString(), longname + ":1-5");
}

TEST(Interval, ParseIntervalString) {
  // The empty piece between the two commas is skipped. The pieces of one contig are gathered in
  // text order, and 20+5 covers bases 20 to 24, hence the end 24.
  std::string text = "chr1:1-10,,chr2,chr1:5,chr1:20+5";
  IntervalMap map;
  ASSERT_TRUE(parseIntervalString(text.data(), map));
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map["chr1"].size(), 3u);
  EXPECT_EQ(map["chr1"][1].start, 4u);
  EXPECT_EQ(map["chr1"][2].end, 24u);
  EXPECT_EQ(map["chr2"][0].end, kLocusMax);
  // Both sides are const char*, so EXPECT_EQ compares addresses: the intervals borrow the map's
  // key text. They stay usable only as long as their map entry does.
  for (auto& [name, v] : map)
    for (auto& iv : v) EXPECT_EQ(iv.contig, name.c_str()) << "points to the map key";

  std::string bad = "chr3:1-10,chr3:0,chr4";
  IntervalMap m2;
  std::string err = capture_stderr_of([&] { EXPECT_FALSE(parseIntervalString(bad.data(), m2)); });
  EXPECT_EQ(err, "Failed to parse interval string chr3:0\n");
  // A failure is not rolled back: chr3 was stored before the bad piece, and the text after it was
  // never reached.
  EXPECT_EQ(m2.size(), 1u);
  EXPECT_EQ(m2.count("chr4"), 0u);
}

// Contigs are numbered in the order they first appear, and a later add reuses the index of a
// contig already known. Region texts give no length, so kLocusMax is recorded.
TEST(IntervalList, AddTexts) {
  IntervalList list;
  ASSERT_TRUE(list.add("chr1:1-10,chr2:5,chr1:100-200"));
  ASSERT_EQ(list.contigs.size(), 2u);
  EXPECT_STREQ(list.contigs[0].name, "chr1");
  EXPECT_EQ(list.contigs[0].length, kLocusMax);
  EXPECT_EQ(list.contigIndex.at("chr2"), 1);
  ASSERT_EQ(list.lists.size(), 2u);
  EXPECT_EQ(list.lists[0].size(), 2u);
  // An address comparison again: entries share the name text owned on the contig side.
  EXPECT_EQ(list.lists[0][0].contig, list.contigs[0].name);
  ASSERT_TRUE(list.add("chr2:50-60"));
  EXPECT_EQ(list.lists[1].size(), 2u);
  std::string err = capture_stderr_of([&] { EXPECT_FALSE(list.add("chr3:1-2,chr3:9-8,chr4")); });
  EXPECT_EQ(err, "Failed to parse interval string chr3:9-8\n");
  // The piece before the bad one has already registered chr3, so a caller that goes on after a
  // failed add holds a partly extended list.
  EXPECT_EQ(list.contigIndex.count("chr3"), 1u);
  EXPECT_EQ(list.contigIndex.count("chr4"), 0u);
}

TEST(IntervalList, NormalizeMatchesBedtoolsMerge) {
  TempDir tmp;
  Genome g;
  for (unsigned seed : {1u, 2u}) {
    // 400 intervals of about 300 bases on 100000 bases of chr1 give both overlapping runs and
    // gaps, so merging has real work without joining everything.
    std::string bed = random_sorted_bed(g, seed, 400, 0, 600);
    testutil::write_file(tmp.file("in.bed"), bed);
    int status = 0;
    std::string merged = testutil::run_output("bedtools merge -i '" + tmp.file("in.bed") + "'", &status);
    ASSERT_EQ(status, 0);
    IntervalList list;
    ASSERT_TRUE(list.open(tmp.file("in.bed").c_str()));
    list.normalize();
    std::vector<Span> got = spans_of(list), want = read_bed3(merged);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    // Keeps two empty or nearly empty results from counting as agreement.
    ASSERT_GT(want.size(), 100u);
    EXPECT_EQ(got, want);
  }
}

TEST(IntervalList, PadMatchesBedtoolsSlop) {
  TempDir tmp;
  Genome g;
  std::string genome;
  for (const auto& [name, len] : g.contigs) genome += name + "\t" + std::to_string(len) + "\n";
  testutil::write_file(tmp.file("genome.txt"), genome);
  for (int pad : {1, 37, 250}) {
    // The margin of 300 exceeds the largest pad. bedtools clips at the lengths in the genome file,
    // but a list loaded from BED does not know them, so an interval nearer to a contig end would
    // come out different.
    std::string bed = random_sorted_bed(g, 5 + pad, 200, 300, 500);
    testutil::write_file(tmp.file("in.bed"), bed);
    int status = 0;
    std::string slop = testutil::run_output("bedtools slop -i '" + tmp.file("in.bed") + "' -g '" +
                                                tmp.file("genome.txt") + "' -b " + std::to_string(pad),
                                            &status);
    ASSERT_EQ(status, 0);
    IntervalList list;
    ASSERT_TRUE(list.open(tmp.file("in.bed").c_str()));
    list.pad(pad);
    // Compared without sorting, because padding must neither reorder entries nor merge those that
    // now overlap.
    EXPECT_EQ(spans_of(list), read_bed3(slop)) << "pad " << pad;
  }
}

TEST(IntervalList, PadEdges) {
  IntervalList list;
  ASSERT_TRUE(list.add("chr1,chr1:5-10,chr1:101-200,chr1:3-3"));
  list.lists[0].back().start = 7;  // an empty entry [7, 3) stays as it is
  list.lists[0].back().end = 3;
  // The start stops at zero, so [4, 10) becomes [0, 30), and an end at kLocusMax does not
  // overflow.
  list.pad(20);
  std::vector<Span> want = {{"chr1", 0, kLocusMax}, {"chr1", 0, 30}, {"chr1", 80, 220}, {"chr1", 7, 3}};
  EXPECT_EQ(spans_of(list), want);
  // Works on the already padded values: [0, 30) turns into [30, 0), which is kept as an empty
  // entry. The open end shrinks like any other number, to kLocusMax - 30.
  list.pad(-30);
  want = {{"chr1", 30, kLocusMax - 30}, {"chr1", 30, 0}, {"chr1", 110, 190}, {"chr1", 7, 3}};
  EXPECT_EQ(spans_of(list), want);
  // Drops both inverted entries and absorbs [110, 190) into the long one.
  list.normalize();
  want = {{"chr1", 30, kLocusMax - 30}};
  EXPECT_EQ(spans_of(list), want);
  list.pad(0);
  EXPECT_EQ(spans_of(list), want);
}

TEST(IntervalList, NormalizeMergesNamesAndDropsEmpty) {
  IntervalList list;
  int c = list.addContig("chr1", 1000);
  int d = list.addContig("chr2", kLocusMax);
  auto entry = [](Locus s, Locus e, const char* name, uint8_t strand = 0) {
    IntervalListEntry x;
    x.start = s;
    x.end = e;
    x.name = name;
    x.strand = strand;
    return x;
  };
  // Added out of order, so the expected name "a|b|c" shows that merging sorts by start first and
  // joins names in that order. The merged entry keeps the strand of "a".
  list.addEntry(c, entry(201, 300, "c"));
  list.addEntry(c, entry(200, 300, "b"));
  list.addEntry(c, entry(100, 200, "a", 1));
  list.addEntry(c, entry(150, 150, "empty"));
  list.addEntry(c, entry(400, 500, ""));
  // Lies inside the nameless [400, 500): the result must keep the larger end, 500, and take the
  // name without a leading separator.
  list.addEntry(c, entry(450, 460, "inner"));
  list.addEntry(d, entry(10, 20, "x"));
  list.addEntry(d, entry(21, 30, "y"));
  list.normalize();
  ASSERT_EQ(list.lists[0].size(), 2u);
  EXPECT_EQ(list.lists[0][0].start, 100u);
  EXPECT_EQ(list.lists[0][0].end, 300u);
  EXPECT_EQ(list.lists[0][0].name, "a|b|c");
  EXPECT_EQ(list.lists[0][0].strand, 1);
  EXPECT_EQ(list.lists[0][1].name, "inner");
  EXPECT_EQ(list.lists[0][1].end, 500u);
  ASSERT_EQ(list.lists[1].size(), 2u);  // [10,20) and [21,30) are not adjacent
  EXPECT_EQ(list.contigs[0].length, 1000u);
}

TEST(IntervalList, Split) {
  // The number of pieces is the length divided by size, rounded down, so no piece is shorter than
  // size. A length of 25 with size 10 gives two pieces cut at 25 * 1 / 2 = 12, and 19 gives just
  // one. An empty interval stays as a single entry.
  struct {
    Locus start, end;
    uint64_t size;
    std::vector<std::pair<Locus, Locus>> pieces;
  } table[] = {
      {0, 20, 10, {{0, 10}, {10, 20}}},
      {0, 25, 10, {{0, 12}, {12, 25}}},
      {0, 19, 10, {{0, 19}}},
      {100, 170, 10, {{100, 110}, {110, 120}, {120, 130}, {130, 140}, {140, 150}, {150, 160}, {160, 170}}},
      {5, 44, 13, {{5, 18}, {18, 31}, {31, 44}}},
      {5, 5, 1, {{5, 5}}},
      {0, 1000, 0, {{0, 1000}}},  // size 0: no split
  };
  for (const auto& t : table) {
    IntervalList list;
    int c = list.addContig("c", kLocusMax);
    IntervalListEntry e;
    e.start = t.start;
    e.end = t.end;
    e.name = "t";
    e.strand = 1;
    list.addEntry(c, e);
    list.split(t.size);
    ASSERT_EQ(list.lists[0].size(), t.pieces.size()) << t.start << "-" << t.end << "/" << t.size;
    for (size_t k = 0; k < t.pieces.size(); ++k) {
      const auto& p = list.lists[0][k];
      EXPECT_EQ(p.start, t.pieces[k].first);
      EXPECT_EQ(p.end, t.pieces[k].second);
      EXPECT_EQ(p.strand, 1);
      EXPECT_STREQ(p.contig, "c");
      // The suffix counts from zero and is added only when the entry was really divided.
      if (t.pieces.size() > 1) EXPECT_EQ(p.name, "t_" + std::to_string(k));
      else EXPECT_EQ(p.name, "t");
    }
  }
  // An entry without a name must not gain a bare suffix such as "_2".
  IntervalList unnamed;
  ASSERT_TRUE(unnamed.add("c:1-30"));
  unnamed.split(10);
  ASSERT_EQ(unnamed.lists[0].size(), 3u);
  EXPECT_EQ(unnamed.lists[0][2].name, "");
}

TEST(IntervalList, SplitOverlaps) {
  IntervalList list;
  ASSERT_TRUE(list.add("c:1-100,c:91-200,c:201-300,c:250-260"));
  // Each overlap is cut in the middle: [0, 100) and [90, 200) share [90, 100), so both meet at 95.
  // The last pair is cut between 249 and 300, the earlier end, rounded up to 275, which leaves the
  // nested entry with its start beyond its end. Touching intervals are not moved.
  list.splitOverlaps();
  std::vector<Span> want = {{"c", 0, 95}, {"c", 95, 200}, {"c", 200, 275}, {"c", 275, 260}};
  EXPECT_EQ(spans_of(list), want);
}

// The result is 1 when every listed contig is found, 0 when one is absent from the reference, and
// -1 with a message when lengths disagree. A listed length of kLocusMax agrees with any reference
// length, and extra reference contigs do not matter.
TEST(IntervalList, CheckContigs) {
  IntervalList list;
  list.addContig("chr1", 1000);
  list.addContig("chr2", kLocusMax);
  std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 5}, {"chr3", 0, 7}};
  EXPECT_EQ(list.checkContigs(ref), 1);
  std::vector<Contig> partial = {{"chr1", 0, 1000}};
  EXPECT_EQ(list.checkContigs(partial), 0);
  std::vector<Contig> wrong = {{"chr1", 0, 999}, {"chr2", 0, 5}};
  std::string err = capture_stderr_of([&] { EXPECT_EQ(list.checkContigs(wrong), -1); });
  EXPECT_EQ(err, "Contig chr1 from the interval list has an unexpected size 1000 != 999\n");
}

TEST(IntervalList, ExportIntervalsAndEntries) {
  IntervalList text;
  ASSERT_TRUE(text.add("chr2:5-9,chr1:1-3,chr2:1-2"));
  IntervalMap out;
  text.getIntervals(out);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out["chr2"].size(), 2u);
  EXPECT_EQ(out["chr2"][0].start, 4u);  // list order, not sorted
  EXPECT_EQ(out["chr2"][0].contig, out.find("chr2")->first.c_str());
  std::map<std::string, std::vector<IntervalListEntry>> entries;
  // A list made from region texts has no named entries to give, so the call reports false and
  // leaves the map alone.
  EXPECT_FALSE(text.getEntries(entries));
  EXPECT_TRUE(entries.empty());

  TempDir tmp;
  testutil::write_file(tmp.file("a.bed"), "chr2\t50\t60\tb\nchr2\t10\t20\ta\nchr1\t0\t5\tz\n");
  IntervalList bed;
  ASSERT_TRUE(bed.open(tmp.file("a.bed").c_str()));
  entries["chr1"];  // present already: keeps its (empty) entries
  ASSERT_TRUE(bed.getEntries(entries));
  EXPECT_TRUE(entries["chr1"].empty());
  ASSERT_EQ(entries["chr2"].size(), 2u);
  // The file has b first; unlike getIntervals above, getEntries returns the entries ordered by
  // start.
  EXPECT_EQ(entries["chr2"][0].name, "a");
  EXPECT_EQ(entries["chr2"][1].name, "b");
}

// Refuses region texts as getEntries does, but otherwise differs from it: entries are neither
// sorted nor merged, so duplicates survive.
TEST(IntervalList, ExportByContigKeepsListOrder) {
  IntervalList text;
  ASSERT_TRUE(text.add("chr2:5-9,chr1:1-3"));
  std::map<std::string, std::vector<IntervalListEntry>> out;
  EXPECT_FALSE(text.exportByContig(out));
  EXPECT_TRUE(out.empty());

  TempDir tmp;
  testutil::write_file(tmp.file("a.bed"), "chr2\t50\t60\tb\nchr2\t10\t20\ta\nchr1\t0\t5\tz\nchr1\t0\t5\tz2\n");
  IntervalList bed;
  ASSERT_TRUE(bed.open(tmp.file("a.bed").c_str()));
  bed.addContig("chr3", kLocusMax);  // no entries: not exported
  ASSERT_TRUE(bed.exportByContig(out));
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out["chr2"].size(), 2u);
  EXPECT_EQ(out["chr2"][0].name, "b");  // file order, not sorted
  EXPECT_EQ(out["chr2"][1].name, "a");
  EXPECT_EQ(out["chr2"][1].start, 10u);
  ASSERT_EQ(out["chr1"].size(), 2u);  // identical intervals both kept
  EXPECT_EQ(out["chr1"][1].name, "z2");
}
