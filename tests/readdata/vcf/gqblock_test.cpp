// gVCF reference blocks: block records, "#FGQB" lines (round trip and
// damaged lines), run-length fields and the joining of consecutive blocks.
#include "readdata/vcf/gqblock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/filehandle.h"
#include "readdata/vcf/variantcontext.h"

namespace {

// Depth, quality and base depend on the position itself, not on its place in the block. Blocks
// built with the same band and dp therefore agree wherever they overlap, and a test can give them
// different values when it needs to see whose were kept.
GQBlock make_block(uint32_t start, uint32_t end, int band, std::vector<int32_t> minPL = {0, 30, 300},
                   int32_t dp = 20) {
  GQBlock b;
  b.start = start;
  b.end = end;
  b.gqLow = band;
  b.gqHigh = band + 10;
  b.minPL = std::move(minPL);
  for (uint32_t p = start; p < end; p++) {
    b.DPs.push_back(dp + static_cast<int32_t>(p % 3));
    b.GQs.push_back(band + static_cast<int32_t>(p % 5));
    b.bases.push_back("ACGT"[p % 4]);
  }
  return b;
}

std::string text_of(MallocIOHandle& h) { return std::string(h.data, static_cast<size_t>(h.length)); }

// Takes a non-const block because building the record sorts its depths in place. A second call
// with the same block still gives the same line.
std::string record_line(GQBlock& b, const char* chrom = "chr1") {
  VariantContext vc(b, chrom, "S");
  MallocIOHandle out;
  vc.write(&out, {"S"});
  return text_of(out);
}

// Quality is the gap between the two smallest PL values, capped at 99: {0,5,3,...} gives 3 and
// {0,150,300} gives 99. The genotype has one allele fewer than there are PL values, so six values
// give five zeros, while one or none gives a dot. Without PL values the last field is left out.
TEST(GQBlockRecord, FormatValues) {
  const struct {
    std::vector<int32_t> minPL;
    const char* sample;  // GT:DP:GQ:MIN_DP:PL
  } cases[] = {
      {{0, 90, 1229}, "0/0:31:90:31:0,90,1229"},
      {{0, 150, 300}, "0/0:31:99:31:0,150,300"},
      {{0, 0, 50}, "0/0:31:0:31:0,0,50"},
      {{0, 40}, "0:31:40:31:0,40"},
      {{7}, ".:31:99:31:7"},
      {{}, ".:31:0:31"},
      {{0, 5, 3, 70, 80, 90}, "0/0/0/0/0:31:3:31:0,5,3,70,80,90"},
  };
  for (const auto& c : cases) {
    GQBlock b = make_block(100, 150, 20, c.minPL);
    b.DPs.assign(50, 31);
    std::string line = record_line(b);
    EXPECT_EQ(line.substr(line.rfind('\t') + 1), std::string(c.sample) + "\n");
  }

  GQBlock b = make_block(10000, 10050, 20, {0, 90, 1229});
  b.bases[0] = 'A';
  b.DPs = {28, 31, 40, 31, 30, 33};  // sorted: 28 30 31 31 33 40; index 3 -> 31
  // Blocks are zero-based with an exclusive end. POS is therefore start+1=10001, while END equals
  // the block's end, 10050, unchanged.
  EXPECT_EQ(record_line(b), "chr1\t10001\t.\tA\t<NON_REF>\t.\t.\tEND=10050\tGT:DP:GQ:MIN_DP:PL\t0/0:31:90:28:0,90,1229\n");
  EXPECT_EQ(b.DPs, (std::vector<int32_t>{28, 30, 31, 31, 33, 40}));  // sorted in place

  // END and POS are unsigned.
  GQBlock far = make_block(3000000000u, 3000000002u, 10);
  EXPECT_NE(record_line(far).find("\t3000000001\t.\t"), std::string::npos);
  EXPECT_NE(record_line(far).find("END=3000000002"), std::string::npos);
}

// The caller sets start and end first, because their distance decides how many entries are filled:
// 104-99=5. One record holds a single depth and quality, so these are repeated for each position,
// and both band limits become the record's quality.
TEST(GQBlockRecord, ParseFromRecord) {
  GQBlock b;
  b.start = 99;
  b.end = 104;
  parseGQBlock(b, "GT:DP:GQ:MIN_DP:PL", "0/0:31:90:28:0,90,1229");
  EXPECT_EQ(b.DPs, std::vector<int32_t>(5, 31));
  EXPECT_EQ(b.GQs, std::vector<int32_t>(5, 90));
  EXPECT_EQ(b.minPL, (std::vector<int32_t>{0, 90, 1229}));
  EXPECT_EQ(b.bases, std::vector<char>(5, '.'));
  EXPECT_EQ(b.gqLow, 90);
  EXPECT_EQ(b.gqHigh, 90);

  GQBlock c;
  c.start = 0;
  c.end = 3;
  // The checked form returns false when depth or quality has no value: here GQ is named but its
  // value is missing. The next two lack DP and GQ altogether. PL is optional, as the DP:GQ row
  // shows.
  EXPECT_FALSE(parseGQBlockChecked(c, "GT:DP:GQ", "0/0:31"));
  EXPECT_FALSE(parseGQBlockChecked(c, "GT:GQ", "0/0:31"));
  EXPECT_FALSE(parseGQBlockChecked(c, "GT:DP", "0/0:31"));
  EXPECT_TRUE(parseGQBlockChecked(c, "DP:GQ", "1:2"));
  GQBlock d;
  // The unchecked form asserts on a count mismatch instead of returning a result.
  EXPECT_DEATH(parseGQBlock(d, "GT:DP", "0/0:31:5"), "keys.size\\(\\) == vals.size\\(\\)");
}

TEST(GQBlockLine, RunLengthFields) {
  MallocIOHandle out;
  // A run is written as value x count, and the count is left out for a single value. A tab ends
  // the field even when the list is empty, so the fields stay in their columns.
  writeRunLengthInts(&out, {30, 30, 30, 28, 29, 29});
  writeRunLengthInts(&out, {});
  writeRunLengthInts(&out, {-5});
  EXPECT_EQ(text_of(out), "30x3+28+29x2\t\t-5\t");

  const struct {
    const char* text;
    size_t size;
    bool ok;
    std::vector<int32_t> values;
  } cases[] = {
      {"10x2+11\t", 3, true, {10, 10, 11}},
      {"10x2+11\t", 4, false, {}},
      {"10x2+11\t", 2, false, {}},
      {"\t", 0, true, {}},
      {"\t", 1, false, {}},
      {"5x0+7\t", 1, true, {7}},
      {"5x-1\t", 3, false, {}},
      {"10x2+11", 3, false, {}},
      {"10x2;11\t", 3, false, {}},
      {"-3+4\t", 2, true, {-3, 4}},
  };
  for (const auto& c : cases) {
    MemoryIOHandle in(c.text, strlen(c.text));
    // The vector's size is the number of values expected, and the runs must add up to exactly
    // that: 10x2+11 fills 3 and fails for 2 or 4. A run of zero adds nothing, and a field without
    // its closing tab is refused.
    std::vector<int32_t> v(c.size, 0);
    EXPECT_EQ(readRunLengthInts(&in, v), c.ok) << c.text;
    // After a failure the contents are not checked, as part of the vector may already have been
    // filled.
    if (c.ok) {
      EXPECT_EQ(v, c.values) << c.text;
    }
  }

  const char* t = "-12\t+5x";
  MemoryIOHandle in(t, strlen(t));
  // readInt stores the character that ended the number in la. At the end of input it returns 0 and
  // sets la to -1, which is what tells the end from a real zero.
  int la = 0;
  EXPECT_EQ(readInt(&in, la), -12);
  EXPECT_EQ(la, '\t');
  la = 0;
  EXPECT_EQ(readInt(&in, la), 5);
  EXPECT_EQ(la, 'x');
  la = 0;
  EXPECT_EQ(readInt(&in, la), 0);
  EXPECT_EQ(la, -1);
}

// Builds a consistent block with one entry per position. About one in six is empty, and the list
// of PL values may be empty too, so both edge cases pass through the round trip.
GQBlock random_block(std::mt19937& rng) {
  GQBlock b;
  b.start = rng() % 1000000;
  uint32_t len = rng() % 6 == 0 ? 0 : 1 + rng() % 300;
  b.end = b.start + len;
  b.gqLow = static_cast<int32_t>(rng() % 60);
  b.gqHigh = b.gqLow + 1 + static_cast<int32_t>(rng() % 20);
  char base = "ACGTN."[rng() % 6];
  int32_t dp = static_cast<int32_t>(rng() % 100), gq = static_cast<int32_t>(rng() % 99);
  for (uint32_t i = 0; i < len; i++) {
    // A new value is drawn now and then and otherwise kept, which gives runs of mixed length for
    // the run-length fields to encode.
    if (rng() % 10 == 0) base = "ACGTN."[rng() % 6];
    if (rng() % 8 == 0) dp = static_cast<int32_t>(rng() % 100);
    if (rng() % 8 == 0) gq = static_cast<int32_t>(rng() % 99);
    b.bases.push_back(base);
    b.DPs.push_back(dp);
    b.GQs.push_back(gq);
  }
  size_t npl = rng() % 7;
  // The fourth value can go below zero, so negative numbers are covered as well.
  for (size_t i = 0; i < npl; i++) b.minPL.push_back(static_cast<int32_t>(rng() % 2000) - (i == 3 ? 1000 : 0));
  return b;
}

TEST(GQBlockLine, RandomBlocksRoundTrip) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(77);
  std::vector<GQBlock> blocks;
  std::vector<std::string> contigs;
  // All blocks share one stream, so a reader that takes a byte too many or too few upsets the
  // block after it.
  MallocIOHandle out;
  for (int i = 0; i < 400; i++) {
    blocks.push_back(random_block(rng));
    contigs.push_back("contig_" + std::to_string(rng() % 50));
    ASSERT_TRUE(writeGQBlock(blocks.back(), &out, contigs.back().c_str()));
  }
  // A covered-by-variant mark is written as an empty block at its start.
  GQBlock mark = make_block(500, 510, 20);
  mark.end = 499;
  ASSERT_TRUE(writeGQBlock(mark, &out, "m"));
  out.write("chr1\t5\n", 7);

  std::string text = text_of(out);
  MemoryIOHandle in(text.data(), text.size());
  char contig[1024];
  // The same object is filled again and again, so longer data from an earlier block must not
  // remain in a shorter one.
  GQBlock got;
  for (size_t i = 0; i < blocks.size(); i++) {
    got.minPL = {1, 2, 3};  // an empty minPL field leaves the old values
    ASSERT_EQ(readGQBlock(got, &in, contig, sizeof(contig)), 1) << i;
    const GQBlock& want = blocks[i];
    EXPECT_EQ(contig, contigs[i]);
    EXPECT_EQ(got.start, want.start);
    EXPECT_EQ(got.end, want.end);
    EXPECT_EQ(got.gqLow, want.gqLow);
    EXPECT_EQ(got.gqHigh, want.gqHigh);
    EXPECT_EQ(got.bases, want.bases);
    EXPECT_EQ(got.DPs, want.DPs);
    EXPECT_EQ(got.GQs, want.GQs);
    const std::vector<int32_t> kept{1, 2, 3};
    EXPECT_EQ(got.minPL, want.minPL.empty() ? kept : want.minPL) << i;
  }
  ASSERT_EQ(readGQBlock(got, &in, contig, sizeof(contig)), 1);
  EXPECT_STREQ(contig, "m");
  EXPECT_EQ(got.start, 500u);
  // The mark's end lay before its start; on reading, both become 500.
  EXPECT_EQ(got.end, 500u);
  EXPECT_TRUE(got.bases.empty());

  // Not a block line: rewound, reset, empty contig.
  got = make_block(10, 20, 5);
  // The result is 1 here too, so the empty contig name is what tells this case from a block. The
  // start moves up to the old end, 20, leaving an empty block there.
  ASSERT_EQ(readGQBlock(got, &in, contig, sizeof(contig)), 1);
  EXPECT_STREQ(contig, "");
  EXPECT_EQ(got.gqLow, -1);
  EXPECT_EQ(got.start, 20u);
  EXPECT_TRUE(got.DPs.empty());
  char rest[16] = {};
  // All seven bytes are still there, so another reader can take the line from its beginning.
  EXPECT_EQ(in.read(rest, sizeof(rest)), 7);
  EXPECT_STREQ(rest, "chr1\t5\n");
}

TEST(GQBlockLine, DamagedLines) {
  GQBlock b = make_block(99, 110, 20);
  MallocIOHandle out;
  ASSERT_TRUE(writeGQBlock(b, &out, "chr1"));
  const std::string good = text_of(out);
  char contig[1024];
  // Every truncation of a good line is malformed (or, shorter than the tag,
  // not a block line at all).
  for (size_t n = 0; n < good.size(); n++) {
    std::string cut = good.substr(0, n);
    MemoryIOHandle in(cut.data(), cut.size());
    GQBlock got;
    int r = readGQBlock(got, &in, contig, sizeof(contig));
    // The tag and its tab make six bytes. Shorter input cannot be recognised as a block line and
    // counts as some other text; from six bytes on, a missing part is an error.
    EXPECT_EQ(r, n < 6 ? 1 : 0) << "cut at " << n;
  }
  // After the tag come length, low and high band, contig, one-based start, bases, depths,
  // qualities and PL values. A base is followed by the number of further copies, so A2 covers
  // three positions, while 5x3 means three in all.
  const char* bad[] = {
      "#FGQB\t-3\t20\t30\tchr1\t100\tA\t\t\t\n",                 // negative length
      "#FGQB\t2\t20\t30\tchr1\t0\tA1\t5x2\t5x2\t0\n",            // start 0
      "#FGQB\t3\t20\t30\tchr1\t100\tA1\t5x3\t5x3\t0\n",          // bases short
      "#FGQB\t3\t20\t30\tchr1\t100\tA5\t5x3\t5x3\t0\n",          // bases long
      "#FGQB\t3\t20\t30\tchr1\t100\tA2\t5x2\t5x3\t0\n",          // depths short
      "#FGQB\t3\t20\t30\tchr1\t100\tA2\t5x3\t5x4\t0\n",          // qualities long
      "#FGQB\t3\t20\t30\tchr1\t100\tA2\t5x3\t5x3\t0,1;\n",       // minPL separator
      "#FGQB\t3\tx\t30\tchr1\t100\tA2\t5x3\t5x3\t0\n",           // band not a number
      "#FGQB\t3\t20\t30\tchr1 100\tA2\t5x3\t5x3\t0\n",           // contig runs on
      "#FGQB\t3\t20\t30\tchr1\t100\tA2\t5x3\t5x3\t0",            // no newline
  };
  for (const char* t : bad) {
    MemoryIOHandle in(t, strlen(t));
    GQBlock got;
    EXPECT_EQ(readGQBlock(got, &in, contig, sizeof(contig)), 0) << t;
  }
  // A contig name that does not fit the buffer.
  std::string longname = "#FGQB\t1\t2\t3\t" + std::string(50, 'c') + "\t5\tA\t1\t1\t0\n";
  MemoryIOHandle in(longname.data(), longname.size());
  GQBlock got;
  // The size passed is 20, less than the 50 characters of the name, so the line is refused rather
  // than the name being cut short.
  EXPECT_EQ(readGQBlock(got, &in, contig, 20), 0);
}

// With the contig lengths of the output, a block line that runs past its
// contig (2^31 positions claimed by a few bytes of runs) is malformed and
// nothing is sized from it; one that ends at the contig's end reads.
TEST(GQBlockLine, BoundedByTheContigLength) {
  // An unknown contig has length 0, so a block on chrX runs past its end and is refused.
  auto length = [](const char* contig) { return strcmp(contig, "chr1") == 0 ? 1000u : 0u; };
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"#FGQB\t2147483647\t20\t30\tchr1\t1\tN2147483646\t5x2147483647\t5x2147483647\t0\n", 0},
      {"#FGQB\t3\t20\t30\tchr1\t999\tA2\t5x3\t5x3\t0\n", 0},
      {"#FGQB\t3\t20\t30\tchr1\t998\tA2\t5x3\t5x3\t0\n", 1},
      {"#FGQB\t3\t20\t30\tchrX\t1\tA2\t5x3\t5x3\t0\n", 0},
  };
  char contig[64];
  for (const Case& c : cases) {
    MemoryIOHandle in(c.text, strlen(c.text));
    GQBlock got;
    EXPECT_EQ(readGQBlock(got, &in, contig, sizeof(contig), length), c.result) << c.text;
    // Start 998 is zero-based 997, and three positions end exactly at 1000. Starting one later
    // would end at 1001.
    if (c.result == 1) EXPECT_EQ(got.end, 1000u);
    else EXPECT_LE(got.bases.size(), 3u) << c.text;
  }
}

// A half-open range. For a covered mark the end is one less than the start.
struct Span {
  uint32_t start, end;
};

// Merging works on both arguments. When the blocks join, second receives the whole range and first
// is left empty at second's end; otherwise first stays as it is and second loses at most the part
// that first covers.
TEST(GQBlockMerge, Cases) {
  struct Case {
    const char* what;
    GQBlock first, second;
    Span want_first, want_second;  // after the merge
    size_t want_second_len;        // positions held by second
  };
  auto mark = [](uint32_t start) {
    GQBlock m;
    m.start = start;
    m.end = start - 1;
    return m;
  };
  // Unlike a mark, an empty block has start equal to end. Both kinds carry no PL values and may
  // still be merged with a block that has three, so the rule about equal counts does not hold for
  // them.
  auto empty_at = [](uint32_t at) {
    GQBlock e;
    e.start = e.end = at;
    return e;
  };
  std::vector<Case> cases;
  cases.push_back({"touching, same band", make_block(100, 110, 20), make_block(110, 120, 20), {120, 120}, {100, 120}, 20});
  cases.push_back({"overlapping, same band", make_block(100, 115, 20), make_block(110, 120, 20), {120, 120}, {100, 120}, 20});
  cases.push_back({"touching, other band", make_block(100, 110, 20), make_block(110, 120, 30), {100, 110}, {110, 120}, 10});
  // Different bands cannot join, so second gives up 110 to 115 and keeps its last five positions.
  cases.push_back({"overlapping, other band", make_block(100, 115, 20), make_block(110, 120, 30), {100, 115}, {115, 120}, 5});
  cases.push_back({"gap", make_block(100, 110, 20), make_block(120, 130, 20), {100, 110}, {120, 130}, 10});
  // The joined block ends where second ends: the positions of first from 120 on are dropped and 20
  // of its 30 remain.
  cases.push_back({"first reaches beyond second", make_block(100, 130, 20), make_block(110, 120, 20), {120, 120}, {100, 120}, 20});
  // An empty second takes over first when it lies at 0, inside first or at its end. Past a gap, as
  // at 115, both stay as they are.
  cases.push_back({"empty second at 0", make_block(100, 110, 20), empty_at(0), {110, 110}, {100, 110}, 10});
  cases.push_back({"empty second at first's end", make_block(100, 110, 20), empty_at(110), {110, 110}, {100, 110}, 10});
  cases.push_back({"empty second inside first", make_block(100, 110, 20), empty_at(105), {110, 110}, {100, 110}, 10});
  cases.push_back({"empty second after a gap", make_block(100, 110, 20), empty_at(115), {100, 110}, {115, 115}, 0});
  cases.push_back({"covered mark after first", make_block(100, 110, 20), mark(112), {100, 110}, {112, 111}, 0});
  cases.push_back({"covered mark inside first", make_block(100, 110, 20), mark(108), {110, 110}, {100, 110}, 10});
  // An empty first adds nothing, so second comes through unchanged even where it covers the mark's
  // position.
  cases.push_back({"covered mark as first", mark(112), make_block(100, 120, 20), {112, 111}, {100, 120}, 20});
  cases.push_back({"empty first", empty_at(115), make_block(100, 120, 20), {115, 115}, {100, 120}, 20});
  for (Case& c : cases) {
    // Works on copies, because the merge changes both blocks.
    GQBlock a = c.first, b = c.second;
    ASSERT_TRUE(canMergeGQBlock(a, b)) << c.what;
    mergeGQBlock(a, b);
    EXPECT_EQ(a.start, c.want_first.start) << c.what;
    EXPECT_EQ(a.end, c.want_first.end) << c.what;
    EXPECT_EQ(b.start, c.want_second.start) << c.what;
    EXPECT_EQ(b.end, c.want_second.end) << c.what;
    EXPECT_EQ(b.DPs.size(), c.want_second_len) << c.what;
    EXPECT_EQ(b.bases.size(), c.want_second_len) << c.what;
    if (a.empty()) {
      EXPECT_TRUE(a.DPs.empty()) << c.what;
    }
  }

  // Joined contents: first's positions, then second's from first's end on.
  GQBlock a = make_block(100, 115, 20, {0, 30, 300}, 10), b = make_block(110, 120, 20, {0, 20, 400}, 50);
  // The expected depths are put together before the merge alters its inputs. The blocks use base
  // depths 10 and 50, so the overlap shows whose values were kept: 15 from first, then second's
  // from 115 on.
  std::vector<int32_t> dps(a.DPs);
  dps.insert(dps.end(), b.DPs.begin() + 5, b.DPs.end());
  mergeGQBlock(a, b);
  EXPECT_EQ(b.DPs, dps);
  // The smaller value wins in each place: 20 of 30 and 20, 300 of 300 and 400.
  EXPECT_EQ(b.minPL, (std::vector<int32_t>{0, 20, 300}));
  EXPECT_EQ(b.gqLow, 20);

  // Different bands: second loses what first covers.
  GQBlock c = make_block(100, 115, 20), d = make_block(110, 120, 30);
  std::vector<int32_t> tail(d.GQs.begin() + 5, d.GQs.end());
  mergeGQBlock(c, d);
  EXPECT_EQ(d.GQs, tail);

  GQBlock e = make_block(100, 110, 20, {0, 1, 2}), f = make_block(110, 120, 20, {0, 1});
  // Three PL values against two cannot be compared place by place, so a caller must ask first;
  // merging anyway ends in the assertion.
  EXPECT_FALSE(canMergeGQBlock(e, f));
  EXPECT_DEATH(mergeGQBlock(e, f), "b1.minPL.size\\(\\) == b2.minPL.size\\(\\)");
}

}  // namespace
