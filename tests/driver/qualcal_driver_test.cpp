// Base-quality recalibration end to end through the driver: counting with
// known sites, thread-count independence, sharded runs and their merge,
// applying a table with -q and QualCalFilter (BI/BD, OQ round trip), the
// plot, two QualCal in one run, and the error messages. The reads are
// simulated from a seeded reference with qualities reported 8 above the
// rate at which their errors were drawn; samtools makes and reads the BAMs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using testutil::TempDir;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// getline drops the newline, so a final newline adds no empty last element and empty text gives an
// empty vector. Tests check for that before they index into the result.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Unlike lines(), this keeps empty fields: "a,,b," gives "a", "", "b", "", and an empty line gives
// one empty field. The result has one more element than there are separators, so the ten-column
// plot rows hold nine commas.
std::vector<std::string> fields(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// The rows of one table of a recalibration table file.
std::vector<std::vector<std::string>> tableRows(const std::string& text, const std::string& name) {
  std::vector<std::string> ls = lines(text);
  // Line i declares the table's size, i + 1 its name, i + 2 its column titles, and the rows start
  // at i + 3. Writing the bound as i + 2 < size avoids unsigned wraparound on texts shorter than
  // two lines.
  for (size_t i = 0; i + 2 < ls.size(); ++i) {
    // The colon after the name is part of the match, so "RecalTable1" cannot match a longer name
    // that merely starts with it.
    if (ls[i + 1].rfind("#:PELMORIX_QCAL_TABLE:" + name + ":", 0) != 0) continue;
    // "#:PELMORIX_QCAL_TABLE:3:94" splits into "#", "PELMORIX_QCAL_TABLE", "3" and "94", so index
    // 3 is the row count. atoi stops at a trailing ';'.
    int rows = std::atoi(fields(ls[i], ':')[3].c_str());
    std::vector<std::vector<std::string>> out;
    for (int r = 0; r < rows; ++r) out.push_back(fields(ls[i + 3 + r], '\t'));
    return out;
  }
  // An absent table looks the same as one with no rows, so callers check the row count, or how
  // many rows they compared, before they rely on the contents.
  return {};
}

// A null dir means that the inputs could not be made, either because a tool is missing or because
// a preparation command failed. SetUp() tests for this before it uses the path.
struct Fixture {
  std::unique_ptr<TempDir> dir;
  std::string ref;
};

// Indexed by a base's position in "ACGT": A gives T, C gives G, G gives C, T gives A. No base maps
// to itself, so the replacement is a sure mismatch.
const char kComplementOf[] = "TGCA";

// ref.fa (chr1 120 kb, chr2 60 kb), in.bam (two read groups, one with a PU),
// swapped.bam (the same reads, read groups listed the other way round),
// known.vcf.gz (planted variants).
Fixture* fixture() {
  // Made once per test process; the folder goes when the process ends.
  static Fixture made;
  static bool ready = false;
  Fixture* f = &made;
  if (ready) return f;
  // Set before the work starts, so a failed attempt is remembered too: later tests get the same
  // null dir at once instead of trying again.
  ready = true;
  if (!testutil::have_tool("samtools") || !testutil::have_tool("bgzip") || !testutil::have_tool("tabix")) return f;
  f->dir = std::make_unique<TempDir>();
  const std::string& d = f->dir->path();
  // One generator feeds the reference and then the reads, so an added or removed draw changes
  // everything after it. The number sequence is fixed by the standard, but
  // uniform_real_distribution may differ between libraries, so the checks on measured rates use
  // tolerances.
  std::mt19937 rng(33);
  const char* B = "ACGT";
  const int lens[2] = {120000, 60000};
  std::string fa;
  std::vector<std::string> contigs;
  for (int c = 0; c < 2; ++c) {
    std::string s(static_cast<size_t>(lens[c]), 'A');
    for (char& x : s) x = B[rng() % 4];
    contigs.push_back(s);
    fa += ">chr" + std::to_string(c + 1) + "\n";
    // faidx needs equal line lengths within a contig, except for the last line. 120000 bases make
    // 1714 full lines and one of 20 bases.
    for (size_t i = 0; i < s.size(); i += 70) fa += s.substr(i, 70) + "\n";
  }
  testutil::write_file(d + "/ref.fa", fa);
  // Planted variants: every read carries the alternate base; the sites are
  // known, so they must not count as errors.
  std::map<std::pair<int, int>, char> planted;
  std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=120000>\n##contig=<ID=chr2,length=60000>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (int c = 0; c < 2; ++c)
    for (int p = 500; p < lens[c] - 500; p += 997) {
      // The alternate is the next base in the cycle A, C, G, T, A, so it differs from the
      // reference at each site.
      char alt = B[(std::string("ACGT").find(contigs[c][p]) + 1) % 4];
      // Keys are 0-based like the contig strings, while the VCF line below gets p + 1. The first
      // site on each contig is key 500 and POS 501.
      planted[{c, p}] = alt;
      vcf += "chr" + std::to_string(c + 1) + "\t" + std::to_string(p + 1) + "\t.\t" + contigs[c][p] + "\t" + alt +
             "\t.\t.\t.\n";
    }
  testutil::write_file(d + "/known.vcf", vcf);
  auto header = [&](bool swapped) {
    std::string h = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:120000\n@SQ\tSN:chr2\tLN:60000\n";
    // Only ga has a PU, yet the tables are expected to label its rows with the ID "ga". The
    // swapped order gives the same groups different positions in the header, which the merge test
    // relies on.
    std::string a = "@RG\tID:ga\tSM:s1\tPL:ILLUMINA\tPU:unitA\n", b = "@RG\tID:gb\tSM:s2\tPL:illumina\n";
    return h + (swapped ? b + a : a + b);
  };
  std::string body;
  // Error rates of 0.1, 0.032 and 0.01, drawn equally often, so the mean over all bases is about
  // 0.047.
  const int trueQ[3] = {10, 15, 20};
  for (int r = 0; r < 8000; ++r) {
    // Two thirds of the reads go to chr1, which is twice as long as chr2, so both contigs get
    // about the same depth: 8000 reads of 100 bases over 180000 positions, or about 4.4.
    const int c = rng() % 3 == 0 ? 1 : 0;
    const int L = 100;
    // pos is 0-based and at most lens[c] - 301. The longest span, 102 bases with the deletion,
    // therefore stays inside the contig.
    int pos = static_cast<int>(rng() % static_cast<unsigned>(lens[c] - 400)) + 100;
    // About one read in 50 gets each of the three special shapes; the other 47 in 50 align without
    // gaps. Each shape must fill refAt with exactly L entries, since the base loop indexes it up
    // to L - 1.
    const unsigned shape = rng() % 50;
    std::string cigar = "100M", seq;
    std::vector<int> refAt;  // reference position of each read base (-1 inserted)
    if (shape == 0) {
      cigar = "50M2I48M";
      for (int i = 0; i < 50; ++i) refAt.push_back(pos + i);
      refAt.push_back(-1);
      refAt.push_back(-1);
      // An insertion uses up no reference, so the read goes on at pos + 50: 50 + 2 + 48 read bases
      // cover 98 reference bases.
      for (int i = 0; i < 48; ++i) refAt.push_back(pos + 50 + i);
    } else if (shape == 1) {
      cigar = "50M2D50M";
      for (int i = 0; i < 50; ++i) refAt.push_back(pos + i);
      // The reference bases pos + 50 and pos + 51 are deleted, so read base 50 sits at pos + 52.
      for (int i = 0; i < 50; ++i) refAt.push_back(pos + 52 + i);
    } else if (shape == 2) {
      cigar = "5S95M";
      // SAM's POS names the first aligned base, not the first clipped one, so pos belongs to the
      // sixth read base. The clipped bases get -1 and random letters, as inserted ones do.
      for (int i = 0; i < 5; ++i) refAt.push_back(-1);
      for (int i = 0; i < 95; ++i) refAt.push_back(pos + i);
    } else {
      for (int i = 0; i < L; ++i) refAt.push_back(pos + i);
    }
    std::string qual;
    for (int i = 0; i < L; ++i) {
      char b = refAt[i] < 0 ? B[rng() % 4] : contigs[c][refAt[i]];
      if (refAt[i] >= 0) {
        // The variant is applied before the error draw, so a sequencing error at a planted site
        // replaces the alternate base, as it would in a real read.
        auto it = planted.find({c, refAt[i]});
        if (it != planted.end()) b = it->second;
      }
      const int q = trueQ[rng() % 3];
      if (std::uniform_real_distribution<double>(0, 1)(rng) < std::pow(10.0, -q / 10.0))
        b = B[(std::string("ACGT").find(b) + 1 + rng() % 3) % 4];
      seq += b;
      // The reported quality is q + 8, written with the usual offset of 33: a true 10 is reported
      // as 18 and stored as character 51, '3'.
      qual += static_cast<char>(q + 8 + 33);
    }
    // SAM stores the bases of reverse reads in reference direction, so flag 16 needs no
    // complementing of seq here.
    const bool reverse = rng() % 2;
    body += "r" + std::to_string(r) + "\t" + std::to_string(reverse ? 16 : 0) + "\tchr" + std::to_string(c + 1) +
            "\t" + std::to_string(pos + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + qual +
            "\tRG:Z:" + (r % 2 ? "ga" : "gb") + "\n";
  }
  // A read stored without qualities that carries a mismatch.
  {
    // No planted site lies in 3000 to 3079 (the nearest are 2494 and 3491), so the change at index
    // 40 is this read's only mismatch. If the read were counted, its mismatch would show up in
    // group ga.
    std::string seq = contigs[0].substr(3000, 80);
    seq[40] = kComplementOf[std::string("ACGT").find(seq[40])];
    body += "noqual\t0\tchr1\t3001\t60\t80M\t*\t0\t0\t" + seq + "\t*\tRG:Z:ga\n";
  }
  // Both files hold the same records; only the order of the @RG lines differs.
  testutil::write_file(d + "/in.sam", header(false) + body);
  testutil::write_file(d + "/swapped.sam", header(true) + body);
  // The order matters: indexing needs coordinate-sorted BAMs, and tabix needs the bgzip output,
  // which replaces known.vcf. The && chain turns a failure of any step into a nonzero status.
  int st = testutil::run("cd '" + d +
                         "' && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null && samtools index "
                         "in.bam && samtools sort -o swapped.bam swapped.sam 2>/dev/null && samtools index swapped.bam "
                         "&& bgzip -f known.vcf && tabix -p vcf known.vcf.gz");
  if (st != 0) f->dir.reset();
  return f;
}

// All tests share one folder and leave their output there. A test that checks that a file does not
// exist therefore needs a name that no other run has written.
class QualCalDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    f = fixture();
    // The next line dereferences dir, so this macro has to leave SetUp().
    if (!f->dir) PELMORIX_TOOL_MISSING() << "samtools, bgzip and tabix are needed for the fixtures";
    d = f->dir->path();
  }
  Outcome run(const std::string& args) { return runDriver(d, args); }
  std::string file(const std::string& name) { return testutil::read_file(d + "/" + name); }
  // The recalibration table of in.bam, made once.
  const std::string& table() {
    // Tests that pass recal.table to -q depend on the file this call leaves in the folder, so they
    // call table() first even when they don't use the text. After a failed run the string can stay
    // empty, and the next call then tries again.
    static std::string t;
    if (t.empty()) {
      Outcome o = run("-r ref.fa -i in.bam -t 4 --algo QualCal -k known.vcf.gz recal.table");
      // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
      // compile in a function that returns a reference.
      EXPECT_EQ(o.status, 0) << o.err;
      t = file("recal.table");
    }
    return t;
  }
  Fixture* f = nullptr;
  std::string d;
};

TEST_F(QualCalDriver, TableSectionsAndThreadCounts) {
  const std::string& t = table();
  ASSERT_FALSE(t.empty());
  std::vector<std::string> ls = lines(t);
  EXPECT_EQ(ls[0], "#:PELMORIX_QCAL_TABLE.V1:5");
  EXPECT_EQ(ls[1], "#:PELMORIX_QCAL_TABLE:2:17;");
  EXPECT_TRUE(has(t, "\n#:PELMORIX_QCAL_TABLE:3:94\n#:PELMORIX_QCAL_TABLE:Quantized:Quality quantization map\n"));
  // Two read groups, three events each.
  auto t0 = tableRows(t, "RecalTable0");
  // Fatal on purpose: rows 0 and 3 are read next. The rows are grouped by read group, so row 3 is
  // the first one of gb.
  ASSERT_EQ(t0.size(), 6u);
  EXPECT_EQ(t0[0][0], "ga");
  EXPECT_EQ(t0[0][1], "M");
  EXPECT_EQ(t0[3][0], "gb");
  // Reported 18/23/28 are empirically about 10/15/20; indels at 45.
  auto t1 = tableRows(t, "RecalTable1");
  int checked = 0;
  for (const auto& r : t1) {
    if (r[2] != "M") continue;
    const int q = std::atoi(r[1].c_str());
    const double emp = std::atof(r[3].c_str());
    // The columns are read group, reported quality, event, empirical quality, observations and
    // errors. A reported 18 must come out between 8.5 and 11.5.
    EXPECT_NEAR(emp, q - 8, 1.5) << r[0] << " " << r[1];
    ++checked;
  }
  // Two groups times the three reported qualities. The read without qualities must not add a
  // seventh row.
  EXPECT_EQ(checked, 6);
  auto t2 = tableRows(t, "RecalTable2");
  EXPECT_GT(t2.size(), 500u);
  // Planted known variants are left out: errors stay near the drawn rate.
  double obs = std::atof(t0[0][4].c_str()), errs = std::atof(t0[0][5].c_str());
  // The expected rate is about 0.047, the mean of the three drawn error rates.
  EXPECT_LT(errs / obs, 0.06);

  // One thread, eight threads and counting without task splitting agree.
  Outcome o = run("-r ref.fa -i in.bam -t 1 --algo QualCal -k known.vcf.gz --chunk_size 0 t1.table");
  ASSERT_EQ(o.status, 0) << o.err;
  o = run("-r ref.fa -i in.bam -t 8 --algo QualCal -k known.vcf.gz --chunk_size 7 t8.table");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(file("t1.table"), t);
  EXPECT_EQ(file("t8.table"), t);

  // Without known sites the planted variants count as errors.
  o = run("-r ref.fa -i in.bam -t 2 --algo QualCal nk.table");
  ASSERT_EQ(o.status, 0);
  EXPECT_TRUE(has(o.err, "QualCal: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n"));
  auto nk = tableRows(file("nk.table"), "RecalTable0");
  ASSERT_EQ(nk.size(), 6u);
  // This compares counts, not rates: 180 sites at a depth of 4.4 add only about 400 errors to
  // group ga, against some 19000 drawn ones, which would hardly move the rate.
  EXPECT_GT(std::atof(nk[0][5].c_str()), errs);
}

TEST_F(QualCalDriver, ShardsMergeToTheWholeTable) {
  const std::string& whole = table();
  // The two runs' shards meet at 50000/50001 without gap or overlap. Reads across that border must
  // be counted exactly once between them for the merged table to equal the whole one.
  Outcome o = run("-r ref.fa -i in.bam -t 2 --shard chr1:1-50000 --algo QualCal -k known.vcf.gz p1.bin");
  ASSERT_EQ(o.status, 0) << o.err;
  o = run("-r ref.fa -i in.bam -t 2 --shard chr1:50001-120000 --shard chr2 --algo QualCal -k known.vcf.gz p2.bin");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(file("p1.bin").substr(0, 2), "#:");  // a partial file, not the text table
  // The output comes first, then the partial files, given here in reverse order to show that the
  // order does not affect the result.
  o = run("--algo QualCal --merge merged.table p2.bin p1.bin");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(file("merged.table"), whole);
  drivertest::expectMergeTable([this](const std::string& a) { return run(a); }, d, "--algo QualCal --merge",
                               {"p1.bin", "p2.bin"}, {"merged.table"},
                               [this](const std::string& n) { return file(n); }, whole, drivertest::MergeKind::Sums);

  // Refused partial files name the file; no output appears.
  std::string p1 = file("p1.bin");
  testutil::write_file(d + "/cut.bin", p1.substr(0, p1.size() - 1000));
  std::string corrupt = p1;
  corrupt[4] = '\x7f';  // a counted-string length beyond the file
  corrupt[7] = '\x7f';
  testutil::write_file(d + "/corrupt.bin", corrupt);
  // This file and c300.bin are intact, and the runs that write them succeed. They are refused only
  // beside p1.bin, one for its read group order, the other for its different cycle limit.
  o = run("-r ref.fa -i swapped.bam -t 2 --shard chr2 --algo QualCal -k known.vcf.gz other.bin");
  ASSERT_EQ(o.status, 0) << o.err;
  o = run("-r ref.fa -i in.bam -t 2 --shard chr2 --algo QualCal --cycle_val_max 300 -k known.vcf.gz c300.bin");
  ASSERT_EQ(o.status, 0) << o.err;
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"missing.bin", "QualCal: cannot read partial file missing.bin"},
      {"cut.bin", "QualCal: cannot read partial file cut.bin"},
      {"corrupt.bin", "QualCal: cannot read partial file corrupt.bin"},
      {"c300.bin", "QualCal: cannot read partial file c300.bin"},
      {"other.bin", "QualCal: partial file other.bin holds read group"},
  };
  // p1.bin is valid and comes first in each case, so the refusal must come from the second file.
  // The cases share bad.table, so an output left by one would also fail those after it.
  for (const Case& c : cases) {
    o = run(std::string("--algo QualCal --merge bad.table p1.bin ") + c.file);
    EXPECT_NE(o.status, 0) << c.file;
    EXPECT_TRUE(has(o.err, c.message)) << c.file << ": " << o.err;
    EXPECT_FALSE(testutil::file_exists(d + "/bad.table")) << c.file;
  }
  EXPECT_TRUE(has(run("--algo QualCal --merge bad.table cut.bin").err, "File cut.bin terminated unexpectedly\n"));
}

TEST_F(QualCalDriver, ApplyingTheTableCalibratesQualities) {
  ASSERT_FALSE(table().empty());
  Outcome o = run("-r ref.fa -i in.bam -t 4 -q recal.table --algo ReadWriter recal.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  // BI and BD are added; the read without qualities gets the read-group value.
  std::string sam = testutil::run_output("cd '" + d + "' && samtools view recal.bam");
  std::vector<std::string> recs = lines(sam);
  // The 8000 simulated reads and "noqual": the filter must not drop any.
  ASSERT_EQ(recs.size(), 8001u);
  for (const std::string& r : recs) {
    EXPECT_TRUE(has(r, "\tBI:Z:") && has(r, "\tBD:Z:")) << r.substr(0, 40);
    if (r.rfind("noqual\t", 0) == 0) {
      std::string q = fields(r, '\t')[10];
      // Also rules out "*", the one-character text for missing qualities, which would pass the
      // uniformity check below.
      ASSERT_EQ(q.size(), 80u);
      EXPECT_EQ(q.find_first_not_of(q[0]), std::string::npos) << q;
    }
  }
  // Counting again: the recalibrated qualities now match their error rates.
  o = run("-r ref.fa -i recal.bam -t 4 --algo QualCal -k known.vcf.gz after.table");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string after = file("after.table");
  int bins = 0;
  for (const auto& r : tableRows(after, "RecalTable1")) {
    // Small bins are too noisy to check. At Q20, 20000 bases give about 200 errors with a spread
    // of 14, or roughly 0.3 quality units, well inside the tolerance of 1.
    if (r[2] != "M" || std::atol(r[4].c_str()) < 20000) continue;
    EXPECT_NEAR(std::atof(r[3].c_str()), std::atof(r[1].c_str()), 1.0) << r[0] << " Q" << r[1];
    ++bins;
  }
  // Keeps the test from passing when the loop above has skipped every row.
  EXPECT_GE(bins, 4);
  // The plot of both tables: populated After rows are accurate within 2.
  o = run("--algo QualCal --plot --before recal.table --after after.table plot.csv");
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> plot = lines(file("plot.csv"));
  ASSERT_FALSE(plot.empty());
  EXPECT_EQ(plot[0],
            "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
            "AverageReportedQuality,Accuracy,Recalibration");
  int before = 0, populated = 0;
  for (size_t i = 1; i < plot.size(); ++i) {
    std::vector<std::string> c = fields(plot[i], ',');
    ASSERT_EQ(c.size(), 10u) << plot[i];
    if (c[9] == "Before") {
      ++before;
      continue;
    }
    ASSERT_EQ(c[9], "After");
    // Populated: enough bases and enough errors to measure a rate.
    if (c[2] != "QualityScore" || std::atol(c[4].c_str()) < 20000 || std::atof(c[5].c_str()) < 100) continue;
    EXPECT_LE(std::fabs(std::atof(c[8].c_str())), 2.0) << plot[i];
    ++populated;
  }
  EXPECT_GT(before, 0);
  EXPECT_GE(populated, 4);
  // Only --after: one label.
  o = run("--algo QualCal --plot --after after.table after.csv");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const std::string& l : lines(file("after.csv")))
    if (l[0] != 'R' || l.rfind("ReadGroup,", 0) != 0) { EXPECT_EQ(l.substr(l.size() - 6), ",After") << l; }
  // A missing plot input leaves no plot file.
  o = run("--algo QualCal --plot --after none.table none.csv");
  EXPECT_NE(o.status, 0);
  EXPECT_TRUE(has(o.err, "Error: QualCal failed to load table file none.table"));
  EXPECT_FALSE(testutil::file_exists(d + "/none.csv"));
}

TEST_F(QualCalDriver, ConflictingTablesAndFilterOptions) {
  ASSERT_FALSE(table().empty());
  // The same table twice is enough for a conflict, since both copies cover ga. The message must
  // name the group, and the run must stop before it creates the output.
  Outcome o = run("-r ref.fa -i in.bam -q recal.table -q recal.table --algo ReadWriter x.bam");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has(o.err, "Error: read group ga is in more than one QualCal tables\n")) << o.err;
  EXPECT_TRUE(has(o.err, "Conflicting QualCal tables\n"));
  EXPECT_TRUE(has(o.err, "Failed to initialize some read filters\n"));
  EXPECT_FALSE(testutil::file_exists(d + "/x.bam"));

  // The trailing comma in the first case matters: it makes the string a filter with parameters, so
  // a table is required. The bare name, tested further down, is accepted and leaves the reads
  // alone.
  struct Case {
    const char* filter;
    const char* message;
  } cases[] = {
      {"QualCalFilter,", "QualCalFilter: missing param table\n"},
      {"QualCalFilter,min_qual=3", "QualCalFilter: missing param table\n"},
      {"QualCalFilter,table=recal.table,use_oq=true", "QualCalFilter: table and use_oq cannot be used together\n"},
      {"QualCalFilter,remove_oq=false", "QualCalFilter: remove_oq should be used with use_oq=true\n"},
      {"QualCalFilter,table=recal.table,colour=red", "QualCalFilter: Unknown param colour\n"},
      {"QualCalFilter,table=recal.table,indel=maybe", "QualCalFilter: Unknown indel val maybe\n"},
      {"QualCalFilter,table=recal.table,levels=10/-5", "QualCalFilter: Negative level -5\n"},
      {"QualCalFilter,table=recal.table,levels=10/300", "QualCalFilter: Level 300 is above 253\n"},
      {"QualCalFilter,table=recal.table,min_qual=ten", "QualCalFilter: Invalid min_qual value ten\n"},
      {"QualCalFilter,table=recal.table,prior=1e99", "QualCalFilter: Invalid prior value 1e99\n"},
      {"QualCalFilter,table=none.table", "Error: QualCal failed to load table file none.table"},
  };
  for (const Case& c : cases) {
    o = run(std::string("-r ref.fa -i in.bam --read_filter ") + c.filter + " --algo ReadWriter y.bam");
    EXPECT_EQ(o.status, 1) << c.filter;
    EXPECT_TRUE(has(o.err, c.message)) << c.filter << ": " << o.err;
    EXPECT_TRUE(has(o.err, std::string("Invalid read filter string \"") + c.filter + "\"")) << o.err;
  }
  o = run("-r ref.fa -i in.bam -q '' --algo ReadWriter y.bam");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has(o.err, "QualCalFilter: missing param table\n") && has(o.err, "Invalid QualCal table \"\"")) << o.err;
  // The filter name alone changes nothing.
  o = run("-r ref.fa -i in.bam --read_filter QualCalFilter --algo ReadWriter same.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  // samtools view without -h prints records only, so differences in the BAM header do not affect
  // the checksum.
  EXPECT_EQ(testutil::run_output("cd '" + d + "' && samtools view same.bam | md5sum"),
            testutil::run_output("cd '" + d + "' && samtools view in.bam | md5sum"));
}

TEST_F(QualCalDriver, OqRoundTripRestoresTheQualities) {
  ASSERT_FALSE(table().empty());
  // indel=false matters for the round trip: BI and BD tags added here would still be on the reads
  // at the end and change the checksum.
  Outcome o = run("-r ref.fa -i in.bam -t 3 --read_filter QualCalFilter,table=recal.table,keep_oq=true,indel=false "
                  "--algo ReadWriter oq.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string withOq = testutil::run_output("cd '" + d + "' && samtools view oq.bam | head -1");
  EXPECT_TRUE(has(withOq, "\tOQ:Z:"));
  EXPECT_FALSE(has(withOq, "\tBI:Z:"));
  o = run("-r ref.fa -i oq.bam -t 3 --read_filter QualCalFilter,use_oq=true --algo ReadWriter back.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string a = testutil::run_output("cd '" + d + "' && samtools view in.bam | md5sum");
  const std::string b = testutil::run_output("cd '" + d + "' && samtools view back.bam | md5sum");
  // Equal checksums show more than restored qualities: the OQ tag must be gone again, and the read
  // without qualities must be back to "*".
  EXPECT_EQ(a, b);
  // Through qual_cal with a trailing option: min_qual=100 keeps everything.
  // (The read stored without qualities, 255 each, is recalibrated.)
  o = run("-r ref.fa -i in.bam -q recal.table,min_qual=100,indel=false --algo ReadWriter keep.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testutil::run_output("cd '" + d + "' && samtools view keep.bam | grep -v ^noqual | md5sum"),
            testutil::run_output("cd '" + d + "' && samtools view in.bam | grep -v ^noqual | md5sum"));
  EXPECT_NE(testutil::run_output("cd '" + d + "' && samtools view keep.bam | grep ^noqual | md5sum"),
            testutil::run_output("cd '" + d + "' && samtools view in.bam | grep ^noqual | md5sum"));
}

TEST_F(QualCalDriver, TwoCountersInOneRun) {
  const std::string& t = table();
  // Only the first counter has known sites. Each table must equal that of a run with a single
  // counter, so neither the sites nor the counts may leak from one to the other.
  Outcome o = run("-r ref.fa -i in.bam -t 4 --algo QualCal -k known.vcf.gz a.table --algo QualCal b.table");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(file("a.table"), t);
  Outcome n = run("-r ref.fa -i in.bam -t 1 --algo QualCal b1.table");
  ASSERT_EQ(n.status, 0);
  EXPECT_EQ(file("b.table"), file("b1.table"));
}

TEST_F(QualCalDriver, OptionErrors) {
  // The cases also fix which complaint wins: without any arguments it is the missing output, and
  // with only an output name it is the missing mode or input. Under --merge the first name is the
  // output, so a single name leaves no partial files.
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"--algo QualCal out.table",
       "QualCal: --merge or --plot option is expected, or missing input reference and bam files"},
      {"--algo QualCal --merge out.table", "QualCal: no partial files for merge"},
      {"--algo QualCal --merge --plot out.table x", "QualCal: --merge and --plot options are mutally exclusive"},
      {"--algo QualCal --plot out.csv", "QualCal: no input for plot"},
      {"--algo QualCal", "QualCal: missing output file"},
      {"-r ref.fa -i in.bam --algo QualCal a.table b.table", "QualCal: extra argument after output"},
      {"-r ref.fa -i in.bam --algo QualCal --merge a.table b.table",
       "QualCal: --merge must not have input reference or bam files"},
      {"-r ref.fa -i in.bam --algo QualCal --plot --after x a.csv",
       "QualCal: --plot must not have input reference or bam files"},
      {"-i in.bam --algo QualCal a.table", "QualCal: Missing reference"},
      {"-r ref.fa --algo QualCal a.table", "QualCal: Missing bam input"},
      {"-r ref.fa -i in.bam --algo QualCal --bogus a.table", "QualCal: unknown option"},
      {"-r ref.fa -i in.bam --algo QualCal --cycle_val_max 50 a.table",
       "cycle 100 exceeding the maximum allowed: 50, please use the --cycle_val_max argument"},
      {"-r ref.fa -i in.bam --algo QualCal --cycle_val_max x a.table", "QualCal: invalid cycle_val_max value x"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_TRUE(has(o.err, c.message)) << c.args << ": " << o.err;
  }
  Outcome h = run("--help algo QualCal");
  EXPECT_TRUE(has(h.err, "Usage for QualCal (calibration mode):\n  driver -i input.bam -r reference.fasta")) << h.err;
  EXPECT_TRUE(has(h.err, "VCF file of known polymorphic sites"));
  // The option is accepted, as the thread-count test uses it, but it is kept out of the help text.
  EXPECT_FALSE(has(h.err, "chunk_size"));
}


TEST_F(QualCalDriver, ReferenceReadFailureEndsTheRun) {
  // The FASTA loses its second half after indexing: fetching bases fails,
  // and the run must fail rather than count fewer bases.
  std::string fa = file("ref.fa");
  // Half the file is about 91 kB, which ends inside chr1 near base 90000. The last quarter of chr1
  // and all of chr2 are gone.
  testutil::write_file(d + "/short.fa", fa.substr(0, fa.size() / 2));
  // The index of the full file still promises the old lengths. Without this copy, an index built
  // from the short file would match it, and the contig lengths would differ instead of the reads
  // failing.
  ASSERT_EQ(testutil::run("cp '" + d + "/ref.fa.fai' '" + d + "/short.fa.fai'"), 0);
  Outcome o = run("-r short.fa -i in.bam -t 2 --algo QualCal -k known.vcf.gz short.table");
  EXPECT_NE(o.status, 0);
  EXPECT_TRUE(has(o.err, "Failed to read the reference")) << o.err;
  EXPECT_FALSE(testutil::file_exists(d + "/short.table"));
}

}  // namespace
