// Reference FASTA reading, judged against samtools faidx.
#include "readdata/fahandle.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/exception.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// The end may lie past the contig's last base; regions_for builds such regions, and both readers
// are then expected to stop at the contig end.
struct Region {
  std::string contig;
  Locus start, end;  // 0-based half-open
};

// samtools faidx output for the regions, sequence lines joined and upper-cased.
std::vector<std::string> faidx_oracle(const std::string& fasta, const std::vector<Region>& regions,
                                      const TempDir& tmp) {
  std::string list = tmp.file("regions.txt");
  {
    // The inner scope closes the stream, so the whole list is written out before samtools opens
    // it.
    std::ofstream out(list);
    // Only the start shifts between the two notations: half-open {0, 5} covers bases 0 to 4, which
    // is 1-5 in 1-based inclusive form.
    for (const Region& r : regions) out << r.contig << ":" << r.start + 1 << "-" << r.end << "\n";
  }
  int status = 0;
  std::string text = testutil::run_output("samtools faidx '" + fasta + "' -r '" + list + "' 2>/dev/null", &status);
  // ASSERT_EQ would not compile here, because it returns without a value; expect_matches_faidx
  // therefore checks the size again before it indexes the result.
  EXPECT_EQ(status, 0);
  std::vector<std::string> seqs;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Each header opens a new entry, even for a contig seen before, so the sequences stay in the
    // order of the regions and are paired with them by position, not by name.
    if (!line.empty() && line[0] == '>') {
      seqs.emplace_back();
      continue;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char c : line) seqs.back() += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(seqs.size(), regions.size());
  return seqs;
}

// Copies a FASTA into the temp dir and indexes it there with samtools.
std::string indexed_copy(const std::string& src, const TempDir& tmp, const std::string& name) {
  std::string dst = tmp.file(name);
  // samtools writes the .fai beside its input, so indexing the copy leaves the directory of src
  // untouched.
  testutil::write_file(dst, testutil::read_file(src));
  EXPECT_EQ(testutil::run("samtools faidx '" + dst + "'"), 0);
  return dst;
}

// Fetches each region through one handle, so later reads also depend on the file position being
// set correctly after earlier ones. A failed ASSERT leaves only this helper; the calling test
// continues.
void expect_matches_faidx(const std::string& fasta, const std::vector<Region>& regions, const TempDir& tmp) {
  std::vector<std::string> want = faidx_oracle(fasta, regions, tmp);
  ASSERT_EQ(want.size(), regions.size());
  FAHandle fa(fasta.c_str());
  std::vector<char> buf;
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    // The buffer has room for the full request, while n counts the bases delivered. For a region
    // running past the contig end, n is smaller and must equal the length of the equally shortened
    // faidx text.
    buf.assign(r.end - r.start, '\0');
    int n = fa.getSequence(r.contig.c_str(), r.start, r.end, buf.data());
    ASSERT_EQ(n, static_cast<int>(want[i].size())) << r.contig << ":" << r.start << "-" << r.end;
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), want[i]) << r.contig << ":" << r.start << "-" << r.end;
  }
}

// Every region of each contig (small contigs) or random ones, some past the end.
std::vector<Region> regions_for(const FAHandle& fa, unsigned seed, size_t random_per_contig) {
  std::vector<Region> out;
  std::mt19937 rng(seed);
  for (const std::string& name : fa.getIndex().names) {
    if (name.empty()) continue;  // samtools cannot name it
    Locus len = fa.getIndex().find(name.c_str())->length;
    if (len <= 80) {
      // Starts stay inside the contig and ends go up to two bases past it. A contig of length 3
      // gives 5 + 4 + 3 = 12 regions, and one of length 0 gives none.
      for (Locus s = 0; s < len; ++s)
        for (Locus e = s + 1; e <= len + 2; ++e) out.push_back({name, s, e});
      continue;
    }
    out.push_back({name, 0, len});
    // The last base alone, requested with ten positions that do not exist.
    out.push_back({name, len - 1, len + 10});
    for (size_t k = 0; k < random_per_contig; ++k) {
      Locus s = rng() % len;
      // The end is at least s + 1, so no region is empty, and at most 3000 bases from s or 5 past
      // the contig. With s = len - 1 the modulus is 6 and e runs from len to len + 5.
      Locus e = s + 1 + rng() % std::min<Locus>(len - s + 5, 3000);
      out.push_back({name, s, e});
    }
  }
  return out;
}

// Google Test allows one stderr capture at a time, so calls must not be nested. To check a thrown
// message as well, callers run open_error inside fn, which turns the exception into a string
// before the capture ends.
std::string capture_stderr_of(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Thrown text of the constructor, or "" when it opens.
std::string open_error(const std::string& path) {
  // Only InvalidArgument is turned into text; an exception of another type escapes and fails the
  // test.
  try {
    FAHandle fa(path.c_str());
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(FAHandle, MatchesSamtoolsOnHtslibReferences) {
  TempDir tmp;
  for (const char* name : {"faidx.fa", "ce.fa"}) {
    std::string fasta = indexed_copy(std::string(testutil::htslib_test_dir()) + "/" + name, tmp, name);
    // This handle only supplies the index for regions_for; expect_matches_faidx opens its own for
    // the reads.
    FAHandle fa(fasta.c_str());
    expect_matches_faidx(fasta, regions_for(fa, 7, 150), tmp);
  }
}

TEST(FAHandle, MatchesSamtoolsOnSoftMaskedMultiLineReference) {
  TempDir tmp;
  std::mt19937 rng(11);
  const char* upper = "ACGTN";
  const char* lower = "acgtn";
  std::string fasta;
  // One line width per contig. Width 1 puts a line end after every base, so the byte offset grows
  // twice as fast as the position.
  const int widths[] = {60, 7, 1, 80, 13};
  for (int c = 0; c < 5; ++c) {
    size_t len = 500 + rng() % 4000;
    std::string seq;
    while (seq.size() < len) {
      // alternate upper- and lower-case runs
      const char* set = (seq.size() / 97) % 2 ? lower : upper;
      // Case runs are 97 bases long: 0-96 upper, 97-193 lower. As 97 shares no factor with 60, 7,
      // 80 or 13, the case changes fall at shifting columns of the lines.
      seq += set[rng() % 5];
    }
    fasta += ">ctg" + std::to_string(c) + " masked contig\n";
    for (size_t i = 0; i < len; i += widths[c]) fasta += seq.substr(i, widths[c]) + "\n";
  }
  testutil::write_file(tmp.file("masked.fa"), fasta);
  ASSERT_EQ(testutil::run("samtools faidx '" + tmp.file("masked.fa") + "'"), 0);
  FAHandle fa(tmp.file("masked.fa").c_str());
  expect_matches_faidx(tmp.file("masked.fa"), regions_for(fa, 3, 300), tmp);

  // Walking a contig in adjacent windows gives the whole contig.
  const FaiEntry* e = fa.getIndex().find("ctg0");
  ASSERT_NE(e, nullptr);
  std::string whole(e->length, '\0'), walked;
  ASSERT_EQ(fa.getSequence("ctg0", 0, e->length, whole.data()), static_cast<int>(e->length));
  // 333 is no multiple of ctg0's 60-base lines, so the second window starts in the middle of a
  // line, at column 33.
  char step[333];
  for (Locus s = 0; s < e->length; s += sizeof step) {
    // The last window may reach past the contig and then returns fewer bases. As s is below the
    // length, every window holds at least one base, and the check on n also keeps an error value
    // of -1 out of the cast below.
    int n = fa.getSequence("ctg0", s, s + sizeof step, step);
    ASSERT_GT(n, 0);
    walked.append(step, static_cast<size_t>(n));
  }
  EXPECT_EQ(walked, whole);
}

TEST(FAHandle, UpperCasesLettersOnly) {
  TempDir tmp;
  testutil::write_file(tmp.file("odd.fa"), ">x\nacg-t*nNa\nac\n");
  // The .fai columns are name, length, offset of the first base, bases per line and bytes per
  // line. Here 9 + 2 characters follow the 3 bytes of the header, and '-' and '*' count as
  // positions like any letter.
  testutil::write_file(tmp.file("odd.fa.fai"), "x\t11\t3\t9\t10\n");
  FAHandle fa(tmp.file("odd.fa").c_str());
  char buf[11];
  ASSERT_EQ(fa.getSequence("x", 0, 11, buf), 11);
  EXPECT_EQ(std::string(buf, 11), "ACG-T*NNAAC");
}

TEST(FAHandle, RangeEdges) {
  TempDir tmp;
  testutil::write_file(tmp.file("r.fa"), ">a\nACGTA\nCG\n>b\nTT\n");
  // Contig a takes bytes 0 to 11 of the file and the header of b three more, which puts the first
  // base of b at offset 15.
  testutil::write_file(tmp.file("r.fa.fai"), "a\t7\t3\t5\t6\nb\t2\t15\t2\t3\n");
  FAHandle fa(tmp.file("r.fa").c_str());
  char buf[64];
  std::string err = capture_stderr_of([&] {
    // Clipped to 3-7, the request crosses the line end after base 5, which must not show up in the
    // output.
    EXPECT_EQ(fa.getSequence("a", 3, 50, buf), 4);
    EXPECT_EQ(std::string(buf, 4), "TACG");
    EXPECT_EQ(fa.getSequence("a", 7, 9, buf), 0);
    EXPECT_EQ(fa.getSequence("a", 4, 4, buf), 0);
    EXPECT_EQ(fa.getSequence("a", 5, 2, buf), 0);
    // An unknown contig gives -1, unlike the 0 of an empty range, and the check on err below shows
    // that nothing is printed for it.
    EXPECT_EQ(fa.getSequence("nope", 0, 2, buf), -1);
    EXPECT_EQ(fa.getSequence("b", 0, 2, buf), 2);
    EXPECT_EQ(std::string(buf, 2), "TT");
  });
  EXPECT_EQ(err, "");
}

TEST(FAHandle, ShortFileAndZeroLineBasesAreTruncated) {
  TempDir tmp;
  testutil::write_file(tmp.file("t.fa"), ">a\nACGTA\nCG\n");
  // The index promises 20 bases for a where the file holds 7, and gives z no bases per line, a
  // value that cannot divide a position into line and column. Both are reported on stderr with a
  // return of -1, not by an exception.
  testutil::write_file(tmp.file("t.fa.fai"), "a\t20\t3\t5\t6\nz\t5\t3\t0\t0\n");
  FAHandle fa(tmp.file("t.fa").c_str());
  std::vector<char> buf(20);
  std::string path = tmp.file("t.fa");
  std::string err = capture_stderr_of([&] { EXPECT_EQ(fa.getSequence("a", 0, 20, buf.data()), -1); });
  EXPECT_EQ(err, "Error: Truncated contig a in FASTA file " + path + "\n");
  err = capture_stderr_of([&] { EXPECT_EQ(fa.getSequence("z", 0, 5, buf.data()), -1); });
  EXPECT_EQ(err, "Error: Truncated contig z in FASTA file " + path + "\n");
  // The handle still serves good requests afterwards.
  EXPECT_EQ(fa.getSequence("a", 5, 7, buf.data()), 2);
  EXPECT_EQ(std::string(buf.data(), 2), "CG");
}

// A FASTA rewrapped (or edited) under its old .fai: every stretch read is
// checked against the line layout the index gives, wherever the stretch
// lies; samtools faidx makes the index that does match.
TEST(FAHandle, RefusesAnIndexWhoseLinesDoNotMatch) {
  TempDir tmp;
  std::mt19937 rng(61);
  std::string seq;
  for (int i = 0; i < 400; ++i) seq += "ACGT"[rng() % 4];
  auto wrap = [&](size_t width, const char* eol) {
    std::string text = ">chr1\n";
    for (size_t i = 0; i < seq.size(); i += width) text += seq.substr(i, width) + eol;
    return text;
  };
  const std::string path = tmp.file("ref.fa");
  // The 60-column index of the same sequence.
  testutil::write_file(path, wrap(60, "\n"));
  ASSERT_EQ(testutil::run("samtools faidx '" + path + "'"), 0);
  const std::string fai60 = testutil::read_file(path + ".fai");
  // For 80 columns and 100-200, both layouts have one line end before base index 100, so reading
  // starts at the right byte. The index then expects a line end after 120 bases, at byte 6 + 120 +
  // 1 = 127, where the file holds base 121.
  struct Case {
    size_t width;
    const char* eol;
    Locus start, end;
    // For 50 columns and 300-340, the index places base index 300 at byte 6 + 300 + 5 = 311. The
    // file has six line ends before that base, so byte 311 is the sixth of them and the very first
    // position, 301, is wrong.
    Locus firstBad;  // 1-based, 0 when the stretch reads as it should
  } cases[] = {
      {80, "\n", 0, 400, 61},     // longer lines: a base where the index has a line end
      {80, "\n", 10, 50, 0},      // a stretch inside the first line still matches
      {80, "\n", 100, 200, 121},  // the first line end of the stretch that is out of place
      {50, "\n", 0, 60, 51},      // shorter lines: a line end among the bases
      {50, "\n", 300, 340, 301},  // by this point the lines are shifted
      {60, "\r\n", 0, 100, 61},   // other line terminators than the index counts
      {60, "\n", 0, 400, 0},      // the file the index was made from
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " columns, " + std::to_string(c.start) + "-" + std::to_string(c.end));
    testutil::write_file(path, wrap(c.width, c.eol));
    // Restored for every case, since the samtools run at the end of a failing case overwrites it.
    testutil::write_file(path + ".fai", fai60);
    FAHandle fa(path.c_str());
    std::vector<char> buf(c.end - c.start);
    if (c.firstBad == 0) {
      ASSERT_EQ(fa.getSequence("chr1", c.start, c.end, buf.data()), static_cast<int>(c.end - c.start));
      EXPECT_EQ(std::string(buf.data(), buf.size()), seq.substr(c.start, c.end - c.start));
      continue;
    }
    // Stays empty when nothing is thrown, so the comparison below fails in that case too.
    std::string thrown;
    try {
      fa.getSequence("chr1", c.start, c.end, buf.data());
    } catch (const RuntimeError& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, "Error: FASTA index " + path + ".fai does not match " + path + " at chr1:" +
                          std::to_string(c.firstBad) + " (re-make it with samtools faidx)\n");
    // The index samtools makes for the file reads it right.
    ASSERT_EQ(testutil::run("samtools faidx '" + path + "'"), 0);
    // A new handle is needed because fa still holds the old index.
    FAHandle remade(path.c_str());
    ASSERT_EQ(remade.getSequence("chr1", c.start, c.end, buf.data()), static_cast<int>(c.end - c.start));
    EXPECT_EQ(std::string(buf.data(), buf.size()), seq.substr(c.start, c.end - c.start));
  }
}

TEST(FAHandle, FindsTheIndex) {
  TempDir tmp;
  // The index fits the FASTA, so the failures below come from the lookup and not from its
  // contents.
  const std::string fa = ">a\nAC\n", fai = "a\t2\t3\t2\t3\n";
  // ref.fa with only ref.fai beside it.
  testutil::write_file(tmp.file("ref.fa"), fa);
  testutil::write_file(tmp.file("ref.fai"), fai);
  EXPECT_EQ(open_error(tmp.file("ref.fa")), "");
  // No index at all.
  testutil::write_file(tmp.file("other.fa"), fa);
  EXPECT_EQ(open_error(tmp.file("other.fa")), "Error: Failed to find FASTA index file for " + tmp.file("other.fa") + "\n");
  testutil::write_file(tmp.file("noext"), fa);
  EXPECT_EQ(open_error(tmp.file("noext")), "Error: Failed to find FASTA index file for " + tmp.file("noext") + "\n");
  // The path is itself an index (an empty one passes the scan for records).
  testutil::write_file(tmp.file("empty.fai"), "");
  EXPECT_EQ(open_error(tmp.file("empty.fai")), "Error: FASTA input " + tmp.file("empty.fai") + " is an index file\n");
  // A dot in a directory name is no extension: d.x/ref must not pick up d.fai.
  ASSERT_EQ(testutil::run("mkdir '" + tmp.file("d.x") + "'"), 0);
  testutil::write_file(tmp.file("d.x/ref"), fa);
  // This index is valid for the file, so picking it up would show as a successful open.
  testutil::write_file(tmp.file("d.fai"), fai);
  EXPECT_EQ(open_error(tmp.file("d.x/ref")), "Error: Failed to find FASTA index file for " + tmp.file("d.x/ref") + "\n");
  // Missing FASTA.
  EXPECT_EQ(open_error(tmp.file("missing.fa")).rfind("Error: Failed to open FASTA file " + tmp.file("missing.fa") + ": ", 0),
            0u);
}

TEST(FAHandle, TextBeforeTheFirstRecord) {
  TempDir tmp;
  // The longest comment line accepted: 1 + 11251 + 1 bytes with the ';' and the newline. One more
  // character is refused.
  std::string comment_ok = ";" + std::string(11251, 'c') + "\n";  // 11253 bytes
  std::string comment_long = ";" + std::string(11252, 'c') + "\n";
  struct Case {
    std::string head;
    std::string message;  // printed before the throw; "" = opens
  } cases[] = {
      {"\n\r\n;a comment\n\n", ""},
      {comment_ok, ""},
      {"", ""},
      {"#x\n", "FASTA: Invalid header at line 1 in "},
      {"\n\nACGT\n", "FASTA: Invalid header at line 3 in "},
      {"\rx\n", "FASTA: Invalid header at line 1 in "},
      {"\n" + comment_long, "FASTA: Comment too long at line 2 in "},
  };
  for (const Case& c : cases) {
    std::string path = tmp.file("h.fa");
    testutil::write_file(path, c.head + ">a\nAC\n");
    // The first base follows the head and the 3 bytes of the '>a' line, so a head of '#x' and its
    // newline gives offset 6.
    testutil::write_file(path + ".fai", "a\t2\t" + std::to_string(c.head.size() + 3) + "\t2\t3\n");
    std::string thrown;
    std::string err = capture_stderr_of([&] { thrown = open_error(path); });
    if (c.message.empty()) {
      EXPECT_EQ(thrown, "") << c.head.substr(0, 20);
      EXPECT_EQ(err, "");
    } else {
      // The exception text carries neither path nor line; those go to stderr, which is why both
      // channels are checked.
      EXPECT_EQ(thrown, "Error: Invalid input file") << c.head.substr(0, 20);
      EXPECT_EQ(err, "Error: " + c.message + path + "\n");
    }
  }
  // Fetches still work after a head of blank and comment lines.
  std::string path = tmp.file("h2.fa");
  std::string head = "\n;note\n";
  testutil::write_file(path, head + ">a\nAC\n");
  testutil::write_file(path + ".fai", "a\t2\t" + std::to_string(head.size() + 3) + "\t2\t3\n");
  FAHandle fa(path.c_str());
  char buf[2];
  ASSERT_EQ(fa.getSequence("a", 0, 2, buf), 2);
  EXPECT_EQ(std::string(buf, 2), "AC");
}

TEST(FAHandle, GenomeBuild) {
  // Matching ignores case, and the order in the text does not decide: hg38 wins although grch37
  // stands before it.
  struct {
    const char* text;
    const char* build;
  } table[] = {
      {"chr1 GRCh38 primary", "hg38"}, {"1 dna:chromosome grch37 and hg38", "hg38"}, {"HS37D5", "b37"},
      {"ncbi b36", "b36"},            {"hg19 chr1", "hg19"},                        {"HG18", "hg18"},
      {"chr1", "unknown"},            {"", "unknown"},
  };
  for (const auto& t : table) EXPECT_STREQ(guessGenomeBuild(t.text), t.build) << t.text;

  TempDir tmp;
  struct {
    const char* file;
    const char* header;
    const char* build;
  } files[] = {
      {"a.fa", "chr1 GRCh38", "hg38"},
      {"human_v37.fa", "1", "b37"},
      {"hg19_v37.fa", "chr1 GRCh38", "hg38"},  // the header wins over the file name
      {"plain.fa", "1", "unknown"},
  };
  for (const auto& f : files) {
    std::string path = tmp.file(f.file);
    testutil::write_file(path, std::string(">") + f.header + "\nAC\n");
    // One index line serves all the files although its name and offset fit none of their headers;
    // only build is looked at and no sequence is fetched.
    testutil::write_file(path + ".fai", "x\t2\t9\t2\t3\n");
    FAHandle fa(path.c_str());
    EXPECT_EQ(fa.build, f.build) << f.file;
  }
}

TEST(FAHandle, IndexLines) {
  TempDir tmp;
  std::string path = tmp.file("i.fa");
  testutil::write_file(path, ">chr1 desc\nACGT\n>chr2\nGG\n");
  // The name column holds the whole header; the handle cuts it at the blank, so the contig is
  // listed and fetched as chr1.
  testutil::write_file(path + ".fai", "chr1 desc\t4\t11\t4\t5\nchr2\t2\t22\t2\t3\n");
  {
    FAHandle fa(path.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName{{"chr2", 0}};
    // With chr2 already listed, getContigs must append chr1 alone and record its position, 1, in
    // byName.
    contigs.push_back({"chr2", 0, 2});
    fa.getContigs(contigs, byName);
    ASSERT_EQ(contigs.size(), 2u);
    EXPECT_STREQ(contigs[1].name, "chr1");
    EXPECT_EQ(contigs[1].length, 4u);
    EXPECT_EQ(byName.at("chr1"), 1);
    char buf[4];
    ASSERT_EQ(fa.getSequence("chr1", 0, 4, buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ACGT");
  }
  struct {
    const char* fai;
    const char* message;
  } bad[] = {
      {"chr1\t4\t11\t4\t5\nchr1\t2\t22\t2\t3\n", "Error: FASTA: Duplicate index entry at line 2\n"},
      {"chr1\t4\t11\t4\n", "Error: FASTA: Malformed index entry at line 1\n"},
      {"chr1 4 11 4 5\n", "Error: FASTA: Malformed index entry at line 1\n"},
  };
  for (const auto& b : bad) {
    testutil::write_file(path + ".fai", b.fai);
    std::string thrown;
    std::string err = capture_stderr_of([&] { thrown = open_error(path); });
    EXPECT_EQ(thrown, "Error: Invalid input file " + path + ".fai");
    EXPECT_EQ(err, b.message);
  }
  // An empty index is valid.
  testutil::write_file(path + ".fai", "");
  EXPECT_EQ(open_error(path), "");
}

TEST(FAHandle, CopiesShareTheIndexAndReadIndependently) {
  TempDir tmp;
  std::string fasta = indexed_copy(std::string(testutil::htslib_test_dir()) + "/ce.fa", tmp, "ce.fa");
  auto owner = std::make_unique<FAHandle>(fasta.c_str());
  std::string want(3000, '\0');
  ASSERT_EQ(owner->getSequence("CHROMOSOME_I", 500000, 503000, want.data()), 3000);

  std::vector<std::unique_ptr<FAHandle>> copies;
  for (int i = 0; i < 2; ++i) copies.push_back(std::make_unique<FAHandle>(*owner));
  EXPECT_TRUE(copies[0]->clone);
  EXPECT_FALSE(owner->clone);
  // Comparing addresses shows that the index is one shared object, not an equal copy.
  EXPECT_EQ(&copies[0]->getIndex(), &owner->getIndex());
  EXPECT_EQ(copies[0]->build, owner->build);
  // The owner keeps reading too, at its own position.
  std::string far(50, '\0');
  ASSERT_EQ(owner->getSequence("CHROMOSOME_MtDNA", 10, 60, far.data()), 50);

  std::vector<std::thread> threads;
  // Elements of vector<int> are separate memory locations, so each thread can write its own
  // without a lock; vector<bool> packs bits and would race.
  std::vector<int> ok(copies.size(), 0);
  for (size_t t = 0; t < copies.size(); ++t) {
    // t is captured by value because the loop goes on changing it; everything else is captured by
    // reference and must outlive the join below.
    threads.emplace_back([&, t] {
      std::string got(3000, '\0');
      int good = 1;
      for (int round = 0; round < 50; ++round) {
        // alternate between far-apart positions so each copy seeks its own file position
        good &= copies[t]->getSequence("CHROMOSOME_I", 500000, 503000, got.data()) == 3000 && got == want;
        std::string other(100, '\0');
        good &= copies[t]->getSequence("CHROMOSOME_X", 4900, 5000, other.data()) == 100;
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  // Destroying the copies must leave the shared index and the owner's file usable, which the last
  // read confirms.
  copies.clear();
  std::string again(3000, '\0');
  ASSERT_EQ(owner->getSequence("CHROMOSOME_I", 500000, 503000, again.data()), 3000);
  EXPECT_EQ(again, want);
}
