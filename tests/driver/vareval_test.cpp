// Call-set evaluation through driver: the report on simulated call sets
// judged by bcftools stats and isec and by an independent pairing, its
// structure read back by a small parser of its own, the novelty and track
// stratification, thread/step/interval invariance, a hand-made golden
// report, and the error paths.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using testutil::file_exists;
using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::write_file;

namespace {

// The source directory macro has to expand to a string literal, because it is joined to the path
// by literal concatenation. The trailing slash lets callers append a script name directly.
const std::string kScripts = PELMORIX_SOURCE_DIR "/tests/driver/vareval/";

// Keeps empty fields, including a trailing one, so that field counts can be compared with declared
// column counts: "a\t\tb" gives three fields and "a\t" gives two. An empty string gives no fields
// at all, not one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  // std::getline reports no further field once the separator was the last character, so the empty
  // last field has to be added by hand. parseReport relies on this to see the blank line that ends
  // the last table.
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// The report read back: per table its columns and rows; structure faults
// are collected in errors.
struct Report {
  // One table as text, without any conversion. The first five columns are the table name, CompRod,
  // EvalRod, JexlExpression and Novelty; the measured values start at index 5, which is where the
  // tests' column loops begin.
  struct Table {
    std::string name;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    // The value of a column in the row whose stratifier columns (1..4) are
    // the given states; "" when there is no such row.
    std::string get(const std::string& comp, const std::string& eval, const std::string& novelty,
                    const std::string& column, size_t nth = 0) const {
      // The column is looked up by name, so a test does not depend on where it stands in the
      // table. JexlExpression (r[3]) takes no part in choosing the row.
      size_t col = 0;
      while (col < columns.size() && columns[col] != column) ++col;
      // A missing column gives "?" plus its name, which differs from the "" of a missing row. A
      // test that expects "" for an absent cell therefore fails on a misspelt or dropped column,
      // and std::stol throws on either result.
      if (col == columns.size()) return "?" + column;
      // nth is decremented only for rows whose states match, because it comes last in the &&
      // chain. It thus counts within one cell: nth 3 is the fourth histogram row of that cell,
      // whatever rows of other cells come before it.
      for (const auto& r : rows)
        if (r[1] == comp && r[2] == eval && r[4] == novelty && nth-- == 0) return r[col];
      return "";
    }
    // The (CompRod, Novelty) state pairs of the rows in order, one per cell.
    std::vector<std::string> cells() const {
      std::vector<std::string> out;
      // Only neighbouring duplicates are merged. The twenty histogram rows of a cell give one
      // entry such as "dbsnp/eval/known", but a cell whose rows are split by another cell's rows
      // appears twice, so an order mistake stays visible.
      for (const auto& r : rows) {
        std::string c = r[1] + "/" + r[2] + "/" + r[4];
        if (out.empty() || out.back() != c) out.push_back(c);
      }
      return out;
    }
  };
  std::vector<Table> tables;
  std::vector<std::string> errors;
  // The returned reference points into the vector of tables and is valid only while the Report
  // lives and its tables are not changed; callers keep the Report in a local variable for that
  // reason.
  const Table& table(const std::string& name) const {
    for (const auto& t : tables)
      if (t.name == name) return t;
    // An unknown name gives an empty table with static lifetime, so the reference never dangles.
    // Every lookup in it then answers "?" plus the column name.
    static Table none;
    return none;
  }
};

// The order matters as well as the names: parseReport compares position by position, and the tests
// that walk two reports by index rely on both having this sequence.
const std::vector<std::string> kTableNames = {"CompOverlap",         "CountVariants",        "IndelLengthHistogram",
                                              "IndelSummary",        "MultiallelicSummary",  "TiTvVariantEvaluator",
                                              "ValidationReport",    "VariantSummary"};

// Walks the lines with one cursor, i, table by table: definition, title, column line, rows, blank
// line. A fault that leaves the position unclear ends the parse at once; a wrong count or name is
// recorded and parsing goes on, so one run can show several faults.
Report parseReport(const std::string& text) {
  Report rep;
  std::vector<std::string> lines = split(text, '\n');
  // The final newline yields one extra empty line, which is dropped here. The blank line closing
  // the last table is a separate entry and remains: "row\n\n" splits into "row", "", "" and is
  // left as "row", "".
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t i = 0;
  // i is captured by reference, so each message carries the one-based number of the line being
  // read at that moment.
  auto err = [&](const std::string& e) { rep.errors.push_back("line " + std::to_string(i + 1) + ": " + e); };
  if (lines.empty() || lines[0] != "#:GATKReport.v1.1:8") {
    err("version line");
    return rep;
  }
  ++i;
  while (i < lines.size()) {
    // Definition line: "#:GATKTable:<cols>:<rows>:" then formats ending ":;".
    const std::string& def = lines[i];
    // With 11 columns and 5 rows the line "#:GATKTable:11:5:%s: ... :%.2f:;" splits into 16
    // fields: four leading ones, 11 formats and the final ";". Subtracting 5 from the field count
    // therefore leaves the number of formats.
    std::vector<std::string> f = split(def, ':');
    if (f.size() < 4 || f[0] != "#" || f[1] != "GATKTable" || def.size() < 2 || def.substr(def.size() - 2) != ":;") {
      err("definition line: " + def);
      return rep;
    }
    const int nCols = std::stoi(f[2]), nRows = std::stoi(f[3]);
    // Formats between the counts and the final ";".
    const size_t formats = f.size() - 5;
    if (static_cast<int>(formats) != nCols) err("definition line declares " + f[2] + " columns, has formats for " +
                                                std::to_string(formats));
    // Fields 4 to 8 are the formats of the five leading columns, which hold names and states and
    // so must be text in every table.
    for (size_t k = 4; k < 9 && k < f.size(); ++k)
      if (f[k] != "%s") err("leading columns not %s");
    // err returns void, so the comma expression records the fault and then yields rep as the
    // return value.
    if (++i >= lines.size()) return err("no title"), rep;
    Report::Table t;
    const std::string title = lines[i];
    if (title.rfind("#:GATKTable:", 0) != 0) err("title line: " + title);
    // The title reads "#:GATKTable:<name>:<description>", which puts the name at index 2.
    t.name = split(title, ':')[2];
    if (++i >= lines.size()) return err("no column line"), rep;
    t.columns = split(lines[i], '\t');
    if (static_cast<int>(t.columns.size()) != nCols) err(t.name + ": column line has " +
                                                          std::to_string(t.columns.size()) + " fields");
    if (t.columns.size() < 5 || t.columns[0] != t.name || t.columns[1] != "CompRod" || t.columns[2] != "EvalRod" ||
        t.columns[3] != "JexlExpression" || t.columns[4] != "Novelty")
      err(t.name + ": column line " + lines[i]);
    ++i;
    // A table without rows is legal: the blank line follows the column line directly and the loop
    // body never runs. The declared count must then be 0.
    while (i < lines.size() && !lines[i].empty()) {
      std::vector<std::string> r = split(lines[i], '\t');
      if (static_cast<int>(r.size()) != nCols) err(t.name + ": row with " + std::to_string(r.size()) + " fields");
      // Fields are parted by tabs alone, so a space inside a row would mean padded columns. Titles
      // do contain spaces, which is why only rows are checked.
      if (lines[i].find("  ") != std::string::npos || lines[i].find(' ') != std::string::npos)
        err(t.name + ": spaces in a row");
      t.rows.push_back(r);
      ++i;
    }
    if (static_cast<int>(t.rows.size()) != nRows) err(t.name + ": declares " + f[3] + " rows, has " +
                                                      std::to_string(t.rows.size()));
    // The row loop stops either at a blank line or at the end of the text; only the second case is
    // a fault, and it catches a last table that is not closed.
    if (i >= lines.size()) err(t.name + ": no empty line after the table");
    ++i;
    rep.tables.push_back(std::move(t));
  }
  // The cursor is past the last line by now, so these two checks write to errors directly instead
  // of giving a meaningless line number.
  if (rep.tables.size() != kTableNames.size()) rep.errors.push_back("table count " + std::to_string(rep.tables.size()));
  for (size_t k = 0; k < rep.tables.size() && k < kTableNames.size(); ++k)
    if (rep.tables[k].name != kTableNames[k]) rep.errors.push_back("table " + std::to_string(k) + " is " +
                                                                   rep.tables[k].name);
  return rep;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// The simulated files are built once and shared by every test of the suite through the static
// directory. Tests must therefore leave ref.fa and the truth, eval and dbsnp files unchanged and
// write to output names of their own.
class VarEvalRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tools are checked before anything is created, so a machine without them gets a message
    // saying what to install instead of a failing shell pipeline.
    for (const char* tool : {"bcftools", "bgzip", "tabix", "samtools"})
      ASSERT_TRUE(testutil::have_tool(tool)) << tool << " missing: install bcftools, tabix and samtools";
    dir = new testutil::TempDir;
    // bcftools norm -m- splits multi-allelic records into biallelic ones and, given the reference,
    // normalises indels. The comparisons need this: one record then stands for one variant. The
    // "|| exit 1" is needed because a shell loop otherwise returns only the status of its last
    // round, hiding a failure in the first two files.
    ASSERT_EQ(run(cd() + "/usr/bin/python3 " + kScripts + "vareval_sim.py 5 && samtools faidx ref.fa && "
                         "for f in truth eval dbsnp; do bcftools norm -m- -f ref.fa $f.vcf -Oz -o $f.vcf.gz "
                         "2>/dev/null && tabix -p vcf $f.vcf.gz || exit 1; done"),
              0);
  }
  static void TearDownTestSuite() {
    delete dir;
    // Cleared after deletion so that the static pointer does not keep the address of a destroyed
    // directory.
    dir = nullptr;
  }
  // Prefix for shell commands, which use bare file names. The "&&" keeps the command from running
  // elsewhere if the directory cannot be entered.
  static std::string cd() { return "cd '" + dir->path() + "' && "; }
  // Runs the evaluation and returns the report text ("" on failure, with
  // the failure recorded).
  static std::string evaluate(const std::string& args, const std::string& out, const std::string& driverArgs = "-t 2") {
    // The output name goes last because it is the tool's positional argument, after all options.
    Outcome o = runDriver(dir->path(), "-r ref.fa " + driverArgs + " --algo VariantEvaluator " + args + " " + out);
    // EXPECT is used since ASSERT cannot appear in a function returning a value. On failure the ""
    // returned makes parseReport add a "version line" fault, so a caller that parses it cannot
    // pass by accident.
    EXPECT_EQ(o.status, 0) << o.err;
    return o.status == 0 ? read_file(dir->file(out)) : "";
  }
  static Report parsed(const std::string& text) {
    Report r = parseReport(text);
    EXPECT_TRUE(r.errors.empty()) << joined(r.errors);
    return r;
  }
  static long bcfNumber(const std::string& cmd) {
    int status = -1;
    std::string out = run_output(cd() + cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    // Empty output becomes -1, a value no count can have, so the comparison fails cleanly instead
    // of std::stol throwing.
    return out.empty() ? -1 : std::stol(out);
  }
  static testutil::TempDir* dir;
};
testutil::TempDir* VarEvalRun::dir = nullptr;

// Two independent sources are set against the report: bcftools for counts, ratios and concordance,
// and a separate pairing script for the validation figures. Only the cell comp/eval/all is
// compared with them; the novel rows are then tied to it at the end.
TEST_F(VarEvalRun, CountsAgreeWithBcftools) {
  Report rep = parsed(evaluate("--eval eval.vcf.gz --comp truth.vcf.gz", "report.txt"));
  // An assertion rather than an expectation, because the lookups below convert text to numbers and
  // would throw on a missing table.
  ASSERT_EQ(rep.tables.size(), 8u);
  const auto& cv = rep.table("CountVariants");
  auto cnt = [&](const char* col) { return std::stol(cv.get("comp", "eval", "all", col)); };
  // The option "-s -" asks for all samples; without it bcftools stats prints no per-sample PSC and
  // PSI lines, which the genotype checks read.
  const std::string stats = "bcftools stats -s - eval.vcf.gz | ";
  auto sn = [&](const char* what) {
    // Fields are split at tabs here because the key itself, such as "number of SNPs:", contains
    // spaces.
    return bcfNumber(stats + "awk -F'\\t' '$1==\"SN\" && $3==\"number of " + what + ":\" {print $4}'");
  };
  EXPECT_EQ(cnt("nSNPs"), sn("SNPs"));
  EXPECT_EQ(cnt("nMNPs"), sn("MNPs"));
  EXPECT_EQ(cnt("nCalledLoci"), sn("records"));
  // IDD lines give a signed length in field 3 and a count in field 4, so the sign separates
  // insertions from deletions. Printing n+0 turns an unset sum into 0 instead of an empty string,
  // which bcfNumber would read as -1.
  EXPECT_EQ(cnt("nInsertions"), bcfNumber(stats + "awk '$1==\"IDD\" && $3>0 {n+=$4} END {print n+0}'"));
  EXPECT_EQ(cnt("nDeletions"), bcfNumber(stats + "awk '$1==\"IDD\" && $3<0 {n+=$4} END {print n+0}'"));
  // Processed loci are reference positions covered, not records: the golden test has 2000 for its
  // 2000-base reference, and an interval run counts just the bases of the interval.
  EXPECT_EQ(cnt("nProcessedLoci"), 200000);
  // Genotypes: bcftools counts SNP genotypes in PSC, indel genotypes in PSI
  // and MNPs in neither; ours count every record.
  const long mnpHets = bcfNumber("bcftools query -i 'TYPE=\"mnp\" && GT=\"het\"' -f '[%GT]\\n' eval.vcf.gz | wc -l");
  const long mnpHoms = bcfNumber("bcftools query -i 'TYPE=\"mnp\" && GT=\"AA\"' -f '[%GT]\\n' eval.vcf.gz | wc -l");
  EXPECT_EQ(cnt("nHets"), bcfNumber(stats + "awk '$1==\"PSC\" {n+=$6} $1==\"PSI\" {n+=$8+$9} END {print n}'") + mnpHets);
  EXPECT_EQ(cnt("nHomVar"),
            bcfNumber(stats + "awk '$1==\"PSC\" {n+=$5} $1==\"PSI\" {n+=$10+$11} END {print n}'") + mnpHoms);
  // Without at least one heterozygous MNP the correction added above would be zero and its
  // handling untested.
  EXPECT_GT(mnpHets, 0);

  const auto& titv = rep.table("TiTvVariantEvaluator");
  EXPECT_EQ(std::stol(titv.get("comp", "eval", "all", "nTi")), bcfNumber(stats + "awk '$1==\"TSTV\" {print $3}'"));
  EXPECT_EQ(std::stol(titv.get("comp", "eval", "all", "nTv")), bcfNumber(stats + "awk '$1==\"TSTV\" {print $4}'"));
  // Taken from the truth file on its own, as this column describes the comparison track and not
  // the evaluated one.
  EXPECT_EQ(std::stol(titv.get("comp", "eval", "all", "nTiInComp")),
            bcfNumber("bcftools stats truth.vcf.gz | awk '$1==\"TSTV\" {print $3}'"));

  // Length histogram: IDD counts over their total, ±1..10.
  int status = -1;
  std::string idd = run_output(cd() + stats + "awk '$1==\"IDD\" {print $3, $4}'", &status);
  ASSERT_EQ(status, 0);
  // Lengths that bcftools does not list are absent from the map; the lookup below then creates
  // them as 0, which gives the "0.00" the report must show for them.
  std::map<int, double> counts;
  double total = 0;
  std::istringstream in(idd);
  // The total sums every length that is listed, while the rows compared cover only lengths 1 to 10
  // in both directions.
  for (int len, n; in >> len >> n;) counts[len] = n, total += n;
  // Guards the division below and makes sure the frequencies rest on a fair number of indels.
  ASSERT_GT(total, 100);
  const auto& hist = rep.table("IndelLengthHistogram");
  int checked = 0;
  for (const auto& r : hist.rows) {
    if (r[1] != "comp" || r[4] != "all") continue;
    char expect[32];
    // Formatted in the same "%.2f" as the report's Freq column, so the comparison is between texts
    // and needs no tolerance.
    snprintf(expect, sizeof expect, "%.2f", counts[std::stoi(r[5])] / total);
    EXPECT_EQ(r[6], expect) << "length " << r[5];
    ++checked;
  }
  // Ten deletion lengths and ten insertion lengths, with no row for 0. Without this count the loop
  // would pass even if the table had no matching rows.
  EXPECT_EQ(checked, 20);

  // Concordance: exact REF/ALT matches whose comp record passes.
  EXPECT_EQ(std::stol(rep.table("CompOverlap").get("comp", "eval", "all", "nConcordant")),
            bcfNumber("bcftools isec -n=2 -c none -w2 eval.vcf.gz truth.vcf.gz | grep -v '^#' | "
                      "awk '$7==\"PASS\"' | wc -l"));
  // Holds because the eval file was split to one ALT per record, and filtered records are counted
  // too.
  EXPECT_EQ(std::stol(rep.table("CompOverlap").get("comp", "eval", "all", "nEvalVariants")), sn("records"));

  // Validation against the test's own pairing.
  std::string pairs = run_output(cd() + "/usr/bin/python3 " + kScripts + "vareval_pairs.py eval.vcf.gz truth.vcf.gz",
                                 &status);
  ASSERT_EQ(status, 0);
  const auto& vr = rep.table("ValidationReport");
  // The script prints one line, "TP FP FN", so the text built here includes its newline.
  EXPECT_EQ(vr.get("comp", "eval", "all", "TP") + " " + vr.get("comp", "eval", "all", "FP") + " " +
                vr.get("comp", "eval", "all", "FN") + "\n",
            pairs);
  // Without a known track: no "known" rows, "novel" equal to "all".
  for (const auto& t : rep.tables) {
    // The last column is named by the table itself, so "" can only mean that the cell has no row.
    EXPECT_EQ(t.get("comp", "eval", "known", t.columns.back()), "") << t.name;
    // The histogram has 20 rows per cell and the other tables one, so nth has to run over all of
    // them to compare complete cells.
    for (size_t r = 0; r < static_cast<size_t>(t.name == "IndelLengthHistogram" ? 20 : 1); ++r)
      for (size_t c = 5; c < t.columns.size(); ++c)
        EXPECT_EQ(t.get("comp", "eval", "all", t.columns[c], r), t.get("comp", "eval", "novel", t.columns[c], r))
            << t.name << " " << t.columns[c];
  }
}

// Two runs differing only in "--known dbsnp" are compared. The dbsnp file is a comparison track in
// both; naming it as known adds a "known" row to its own cell and moves records between "known"
// and "novel" there, nothing else.
TEST_F(VarEvalRun, KnownTrackAndCellOrder) {
  Report plain = parsed(evaluate("--eval eval.vcf.gz --comp truth.vcf.gz --dbsnp dbsnp.vcf.gz", "plain.txt"));
  Report known = parsed(evaluate("--eval eval.vcf.gz --comp truth.vcf.gz --dbsnp dbsnp.vcf.gz --known dbsnp", "known.txt"));
  // Cells in grid order: comp track most significant, novelty fastest.
  EXPECT_EQ(known.table("CountVariants").cells(),
            (std::vector<std::string>{"comp/eval/all", "comp/eval/novel", "dbsnp/eval/all", "dbsnp/eval/known",
                                      "dbsnp/eval/novel"}));
  EXPECT_EQ(plain.table("CountVariants").cells(),
            (std::vector<std::string>{"comp/eval/all", "comp/eval/novel", "dbsnp/eval/all", "dbsnp/eval/novel"}));
  const auto& ov = known.table("CompOverlap");
  // A missing row gives -1 rather than an exception, and so cannot be mistaken for a count of 0.
  auto n = [&](const Report::Table& t, const char* comp, const char* nov, const char* col) {
    std::string v = t.get(comp, "eval", nov, col);
    return v.empty() ? -1L : std::stol(v);
  };
  // The eval records at dbsnp sites move to "known" in the dbsnp cell...
  const long atDbsnp = n(ov, "dbsnp", "all", "nVariantsAtComp");
  // Ensures that enough records lie at dbsnp sites for the equalities below to mean something.
  EXPECT_GT(atDbsnp, 100);
  EXPECT_EQ(n(ov, "dbsnp", "known", "nEvalVariants"), atDbsnp);
  EXPECT_EQ(n(ov, "dbsnp", "known", "novelSites"), 0);
  // Known and novel split the records of "all" without overlap, so the novel count is the rest
  // after removing those at dbsnp sites.
  EXPECT_EQ(n(ov, "dbsnp", "novel", "nEvalVariants"), n(ov, "dbsnp", "all", "nEvalVariants") - atDbsnp);
  EXPECT_EQ(n(ov, "dbsnp", "novel", "nVariantsAtComp"), 0);
  // Without a known track nothing is moved out, and the novel row still holds all eval records.
  EXPECT_EQ(n(plain.table("CompOverlap"), "dbsnp", "novel", "nEvalVariants"), n(ov, "dbsnp", "all", "nEvalVariants"));
  // ...and stay novel in the other track's rows, which do not change.
  for (size_t k = 0; k < known.tables.size(); ++k) {
    // The same index means the same table in both reports, since parsed has checked the names and
    // order of each.
    const auto& a = known.tables[k];
    const auto& b = plain.tables[k];
    for (const char* nov : {"all", "novel"})
      for (size_t c = 5; c < a.columns.size(); ++c)
        EXPECT_EQ(a.get("comp", "eval", nov, a.columns[c]), b.get("comp", "eval", nov, a.columns[c])) << a.name;
    EXPECT_EQ(a.get("comp", "eval", "known", a.columns.back()), "");
  }
  // dbsnp sites-only records are Poly: the ValidationReport sees them.
  const auto& vr = known.table("ValidationReport");
  // Each known eval record sits at a dbsnp site, so these sites divide into true positives, false
  // positives and those filtered or monomorphic in the eval file. Sites without an eval record
  // fall outside the known cell.
  EXPECT_EQ(n(vr, "dbsnp", "known", "TP"), atDbsnp - n(vr, "dbsnp", "known", "FP") -
                                               n(vr, "dbsnp", "known", "CompPolyEvalFiltered") -
                                               n(vr, "dbsnp", "known", "CompPolyEvalMono"));
}

// Comparison sets as other tools write them (lowercase bases, CR LF line
// ends, records merged with symbolic alleles, multi-allelic records merged
// by bcftools norm -m+) give the overlap and concordance of the clean file.
TEST_F(VarEvalRun, ComparisonShapesGiveTheCleanOverlap) {
  // Each edit is a shell filter from standard input to standard output. The pointers refer to
  // strings that outlive the test.
  const struct {
    const char* name;
    const char* edit;  // of truth.vcf.gz's text
  } shapes[] = {
      {"lower", drivertest::kLowercaseAlleles.c_str()},
      {"crlf", drivertest::kCrlfLines.c_str()},
      {"symbolic", drivertest::kSymbolicAlts.c_str()},
      {"merged", "bcftools norm -m+ 2>/dev/null"},
  };
  // Only the rows of CompOverlap are joined, one field per line. File names do not show up in
  // them, because an unnamed comparison track is called "comp" whatever its file.
  auto overlap = [](const std::string& report) {
    const Report rep = parsed(report);
    const Report::Table& t = rep.table("CompOverlap");
    std::string out;
    for (const auto& r : t.rows) out += joined(r);
    return out;
  };
  const std::string want = overlap(evaluate("--eval eval.vcf.gz --comp truth.vcf.gz", "shape_clean.txt"));
  // A failed evaluation also gives an empty text, so without this check two failures would compare
  // as equal.
  ASSERT_FALSE(want.empty());
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string comp = std::string("truth_") + shape.name + ".vcf.gz";
    // The edited file is compressed and indexed again because the old index does not fit the new
    // contents; -f replaces an index left by an earlier run.
    ASSERT_EQ(run(cd() + "zcat truth.vcf.gz | " + shape.edit + " | bgzip > " + comp + " && tabix -f -p vcf " + comp), 0);
    EXPECT_EQ(overlap(evaluate("--eval eval.vcf.gz --comp " + comp, std::string("shape_") + shape.name + ".txt")),
              want);
  }
}

// The one-thread text is the yardstick and the others must match it byte for byte. This catches
// results that depend on the order in which parts finish, and records near a step boundary that
// are lost or counted twice.
TEST_F(VarEvalRun, SameReportForThreadsStepsAndShards) {
  const std::string args = "--eval eval.vcf.gz --comp truth.vcf.gz --dbsnp dbsnp.vcf.gz --known dbsnp";
  const std::string one = evaluate(args, "t1.txt", "-t 1");
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(evaluate(args, "t8.txt", "-t 8"), one);
  EXPECT_EQ(evaluate(args, "steps.txt", "-t 3 --traverse_param 10000/1000"), one);

  // An interval that starts one base after a deletion's POS: the deletion
  // overlaps it but does not count; files cut to the records whose POS lies
  // inside give the same report.
  int status = -1;
  // Picks the first chr1 record past 20000 with a REF of at least four bases, so it reaches at
  // least three bases beyond its POS and is sure to overlap an interval starting at POS + 1.
  std::string pos = run_output(cd() + "bcftools query -i 'strlen(REF)>3 && POS>20000' -f '%POS\\n' -r chr1 "
                                      "eval.vcf.gz | head -1", &status);
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(pos.empty());
  // std::stol stops at the newline that ends the query output.
  const std::string region = "chr1:" + std::to_string(std::stol(pos) + 1) + "-90000";
  // By default bcftools may select records that merely overlap the region; "--regions-overlap pos"
  // keeps those whose POS lies inside, which leaves out the deletion just before the start.
  ASSERT_EQ(run(cd() + "for f in eval truth dbsnp; do bcftools view --regions-overlap pos -r " + region +
                " $f.vcf.gz -Oz -o cut_$f.vcf.gz && tabix -p vcf cut_$f.vcf.gz || exit 1; done"),
            0);
  const std::string inside = evaluate(args, "interval.txt", "-t 4 --interval " + region + " --traverse_param 7000/500");
  // The same interval is given again for the cut files: it sets the number of processed loci,
  // which would otherwise cover the whole reference.
  const std::string cut = evaluate("--eval cut_eval.vcf.gz --comp cut_truth.vcf.gz --dbsnp cut_dbsnp.vcf.gz "
                                   "--known dbsnp",
                                   "cut.txt", "-t 2 --interval " + region);
  EXPECT_EQ(inside, cut);
  Report rep = parsed(inside);
  // The interval runs from pos + 1 to 90000 inclusive, which is 90000 - pos bases: for a POS of
  // 20500 it is 20501-90000, or 69500 loci.
  EXPECT_EQ(rep.table("CountVariants").get("comp", "eval", "all", "nProcessedLoci"),
            std::to_string(90000 - std::stol(pos)));
  // Rules out that the interval was ignored, which would also make some of the equalities above
  // look right.
  EXPECT_NE(inside, one);
}

TEST_F(VarEvalRun, TrackNamesAndEmptyGrid) {
  // A pending name applies to every later eval and comp track.
  Report named = parsed(evaluate("--name X --eval eval.vcf.gz --comp truth.vcf.gz", "named.txt"));
  // Cells read comp/eval/novelty, so the two X are the comparison track and the evaluated track;
  // they may share a name without merging.
  EXPECT_EQ(named.table("CompOverlap").cells(), (std::vector<std::string>{"X/X/all", "X/X/novel"}));
  // Two unnamed eval files: the second replaces the first.
  Report second = parsed(evaluate("--eval truth.vcf.gz --eval eval.vcf.gz --comp truth.vcf.gz", "second.txt"));
  // The replacement is checked by comparing the raw texts. Had the first file been kept or merged
  // in, the second report would differ from the one made from eval.vcf.gz alone.
  Report direct = parsed(evaluate("--eval eval.vcf.gz --comp truth.vcf.gz", "direct.txt"));
  EXPECT_EQ(read_file(dir->file("second.txt")), read_file(dir->file("direct.txt")));
  // Two named eval tracks come in name order.
  Report two = parsed(evaluate("--name b --eval truth.vcf.gz --name a --eval eval.vcf.gz --comp truth.vcf.gz", "two.txt"));
  // The track given first, b, is listed second, so the order is by name and not by command line.
  // The comparison track is also "a", as that was the last name given before it.
  EXPECT_EQ(two.table("CompOverlap").cells(),
            (std::vector<std::string>{"a/a/all", "a/a/novel", "a/b/all", "a/b/novel"}));
  // With no comp track nothing is evaluated: eight tables without rows.
  const std::string empty = evaluate("--eval eval.vcf.gz", "empty.txt");
  Report e = parsed(empty);
  for (const auto& t : e.tables) EXPECT_TRUE(t.rows.empty()) << t.name;
  // Everything before the first 30-column definition is the version line and the complete
  // CompOverlap table. The two newlines at the end are the column line's own and the blank line
  // that closes a table with no rows.
  EXPECT_EQ(empty.substr(0, empty.find("#:GATKTable:30")),
            "#:GATKReport.v1.1:8\n"
            "#:GATKTable:11:0:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;\n"
            "#:GATKTable:CompOverlap:The overlap between eval and comp sites\n"
            "CompOverlap\tCompRod\tEvalRod\tJexlExpression\tNovelty\tnEvalVariants\tnovelSites\tnVariantsAtComp\t"
            "compRate\tnConcordant\tconcordantRate\n\n");
}

TEST_F(VarEvalRun, HelpAndListing) {
  Outcome h = runDriver(dir->path(), "--help algo VariantEvaluator");
  // rfind with position 0 can match only at the start, so this is a prefix test; the option list
  // that follows is checked piece by piece, independent of layout.
  EXPECT_EQ(h.err.rfind("Usage for VariantEvaluator:\n  driver -r reference.fasta [driver_options] \\\n"
                        "         --algo VariantEvaluator [algo_options] --eval eval.vcf report.txt\n\n"
                        "Options for VariantEvaluator:\n",
                        0),
            0u)
      << h.err;
  for (const char* opt : {"--dbsnp", "--known", "--comp", "--eval", "--name", "dbSNP file", "Known variants file",
                          "Comparison file", "Evaluation file (required)", "Track name for the next comp or eval file"})
    EXPECT_NE(h.err.find(opt), std::string::npos) << opt;
  Outcome list = runDriver(dir->path(), "--help algo");
  // Finding VarCal proves that the listing was printed; only then does the absence of
  // VariantEvaluator on the next check say anything. The tool is left out of the list although its
  // help is available by name.
  EXPECT_NE(list.err.find("VarCal"), std::string::npos) << list.err;
  EXPECT_EQ(list.err.find("VariantEvaluator"), std::string::npos);
}

TEST_F(VarEvalRun, ErrorsLeaveNoReport) {
  // A file whose chr1 is longer than the reference's, and one with a contig
  // the reference lacks.
  ASSERT_EQ(run(cd() + "zcat eval.vcf.gz | sed 's/ID=chr1,length=120000/ID=chr1,length=999999/' | bgzip > long.vcf.gz && "
                       "tabix -p vcf long.vcf.gz && (zcat eval.vcf.gz | grep '^##'; echo '##contig=<ID=chrZ,length=500>'; "
                       "zcat eval.vcf.gz | grep -v '^##'; printf 'chrZ\\t10\\t.\\tA\\tG\\t50\\tPASS\\t.\\tGT\\t0/1\\n') | "
                       "bgzip > extra.vcf.gz && tabix -p vcf extra.vcf.gz"),
            0);
  // The message is searched for as a part of the error output, so text before or after it does not
  // matter. reference is true unless a case says otherwise; only the missing-reference case turns
  // it off.
  struct Case {
    std::string args;
    std::string message;
    bool reference = true;
  } cases[] = {
      {"--eval eval.vcf.gz --bogus 1 r.txt", "VariantEvaluator: unknown option"},
      {"--eval eval.vcf.gz", "VariantEvaluator: missing output file"},
      {"--eval eval.vcf.gz r.txt other.txt", "VariantEvaluator: extra argument after output"},
      {"--eval eval.vcf.gz r.txt", "VariantEvaluator: Missing reference", false},
      {"--comp truth.vcf.gz r.txt", "VariantEvaluator: no evaluation track"},
      {"--eval long.vcf.gz r.txt", "VariantEvaluator: Contigs in vcf long.vcf.gz are not compatible with reference"},
      {"--eval extra.vcf.gz r.txt", "VariantEvaluator: Contigs in vcf extra.vcf.gz are not compatible with reference"},
      {"--eval eval.vcf.gz --comp extra.vcf.gz r.txt",
       "VariantEvaluator: Contigs in vcf extra.vcf.gz are not compatible with reference"},
      {"--eval eval.vcf.gz --dbsnp long.vcf.gz r.txt",
       "VariantEvaluator: Contigs in vcf long.vcf.gz are not compatible with reference"},
      {"--eval eval.vcf.gz --comp missing.vcf.gz r.txt", "missing.vcf.gz"},
      {"--eval eval.vcf.gz --comp truth.vcf.gz nodir/r.txt", "VariantEvaluator: failed to open output file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome o = runDriver(dir->path(), std::string(c.reference ? "-r ref.fa " : "") + "--algo VariantEvaluator " + c.args);
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // Checked after every case, so no case may leave r.txt behind. The successful run comes after
    // the loop for this reason, as its report would make the check fail.
    EXPECT_FALSE(file_exists(dir->file("r.txt")));
  }
  // A dbsnp file with a contig the reference lacks passes the lenient test.
  Outcome w = runDriver(dir->path(), "-r ref.fa --algo VariantEvaluator --eval eval.vcf.gz --dbsnp extra.vcf.gz r.txt");
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(file_exists(dir->file("r.txt")));
  // The directory is shared by the suite, so the report is removed to restore the state in which
  // r.txt does not exist.
  run("rm -f '" + dir->file("r.txt") + "'");
}

// The golden report: a hand-made fixture whose every table and row is
// written out here from the counting rules.
TEST(VarEvalGolden, ReportOfHandMadeFixture) {
  for (const char* tool : {"bgzip", "tabix", "samtools"})
    ASSERT_TRUE(testutil::have_tool(tool)) << tool << " missing: install tabix and samtools";
  testutil::TempDir dir;
  std::string ref = ">chr1\n";
  // Forty lines of 50 bases give 2000 in all. The REF bases of the records below are not taken
  // from this sequence: base 100 is T while the record there has A.
  for (int i = 0; i < 2000; i += 50) ref += "ACGTTGCAACGATTACAGGCATCGATCGTAGCTAGCTAACGTACGTAGCT\n";
  write_file(dir.file("ref.fa"), ref);
  const std::string head =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2000>\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
  // Each record is written as "POS REF ALT FILTER", plus a genotype when there is a sample column;
  // f[4] is read only then. The records must be listed by position, or tabix refuses to index the
  // file.
  auto vcf = [&](const std::string& name, const std::vector<std::string>& recs, bool sample) {
    std::string t = head + (sample ? "\tFORMAT\tS1\n" : "\n");
    for (const std::string& r : recs) {
      std::vector<std::string> f = split(r, ' ');
      t += "chr1\t" + f[0] + "\t.\t" + f[1] + "\t" + f[2] + "\t50\t" + f[3] + "\t.";
      t += sample ? "\tGT\t" + f[4] + "\n" : "\n";
    }
    write_file(dir.file(name + ".vcf"), t);
    ASSERT_EQ(run("cd '" + dir.path() + "' && bgzip -f " + name + ".vcf && tabix -p vcf " + name + ".vcf.gz"), 0);
  };
  // The types add up to the 12 called loci: 6 SNPs (100, 200, 800, 1000, 1100, 1200), an MNP at
  // 500, an insertion at 300, a deletion at 400, 2 complex (600, 900) and a symbolic one at 700.
  // By genotype they are 8 het, 2 hom-var, 1 no-call and 1 hom-ref. TiTv counts 4 to 1 because the
  // two-ALT SNP at 800 is left to MultiallelicSummary.
  vcf("eval",
      {"100 A G PASS 0/1",    "200 C A PASS 1/1",       "300 A ATG PASS 0/1",  "400 ACGT A PASS 1/1",
       "500 AC GT PASS 0/1",  "600 ACG TT PASS 0/1",    "700 A <DEL> PASS 0/1", "800 A G,T PASS 1/2",
       "900 A AT,ATT PASS 0/1", "1000 G A LowQual 0/1", "1100 T C PASS ./.",    "1200 C T PASS 0/0"},
      true);
  // Five of 12 eval records count as at a truth site (100, 300, 800, 1000, 1200), giving 41.67.
  // The deletion at 200 does not match a SNP, and the truth record at 400 is filtered. Position
  // 800 has another ALT set, so 4 of the 5 are concordant, or 80.00. Validation sees 8 sites, the
  // two records at 100 being one: 3 TP, 4 FN and 1 filtered, so sensitivity is 3/7 = 42.86.
  vcf("truth",
      {"100 A C PASS 0/1", "100 A G PASS 0/1", "200 CA C PASS 0/1", "300 A ATG PASS 1/1", "400 ACGT A LowQual 1/1",
       "800 A G PASS 0/1", "1000 G A PASS 0/1", "1200 C T PASS 0/1", "1300 T C PASS 0/1"},
      true);
  // Eval records at 100, 500 and 800 become known, which is 3 of 12 or 25.00. At 800 the ALT
  // alleles stand in the opposite order and the record still counts as concordant. The site at
  // 1500 has no eval record and is the one FN: 3 of 4 gives 75.00.
  vcf("dbsnp", {"100 A G .", "500 AC GT PASS", "800 A T,G .", "1500 G T PASS"}, false);
  ASSERT_EQ(run("cd '" + dir.path() + "' && samtools faidx ref.fa"), 0);

  // One table: definition, title, columns, rows (fields separated by
  // single spaces here), empty line.
  auto table = [](const std::string& def, const std::string& title, const std::string& cols,
                  const std::vector<std::string>& rows) {
    // Turns the spaces of the readable rows into tabs. This works because no column name or value
    // contains a space; the definition and title are passed through unchanged, as titles do
    // contain spaces.
    auto tabs = [](std::string s) {
      for (char& c : s)
        if (c == ' ') c = '\t';
      return s;
    };
    std::string t = def + "\n#:GATKTable:" + title + "\n" + tabs(cols) + "\n";
    for (const std::string& r : rows) t += tabs(r) + "\n";
    return t + "\n";
  };
  // The twenty histogram rows of one cell: -3 and +2 each half.
  auto histogram = [](const std::string& cell) {
    std::vector<std::string> rows;
    // Zero is skipped, leaving 20 rows. The halves come from the +2 insertion at 300 and the -3
    // deletion at 400; the records at 600 and 900 do not enter the histogram.
    for (int len = -10; len <= 10; ++len)
      if (len != 0)
        rows.push_back("IndelLengthHistogram " + cell + " " + std::to_string(len) + (len == -3 || len == 2 ? " 0.50" : " 0.00"));
    return rows;
  };
  // Four cells of 20 rows make the 80 in the table's definition. The cell "dbsnp eval none known"
  // is left out because no known record is an indel, so that cell has no rows here, though the
  // other tables do list it.
  std::vector<std::string> hist;
  for (const char* cell : {"dbsnp eval none all", "dbsnp eval none novel", "truth eval none all", "truth eval none novel"})
    for (const std::string& r : histogram(cell)) hist.push_back(r);

  // The rows show how empty denominators are reported. A ratio divides by 1 instead of 0: the
  // known cell has 3 hets and no hom-var, giving 3.00, and no indels, giving 2000.00 loci per
  // indel. Specificity and PPV read 100.00 when nothing falls in their denominator, as in the
  // dbsnp novel row, while the other percentages read 0.00.
  const std::string expect =
      "#:GATKReport.v1.1:8\n" +
      table("#:GATKTable:11:5:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;",
            "CompOverlap:The overlap between eval and comp sites",
            "CompOverlap CompRod EvalRod JexlExpression Novelty nEvalVariants novelSites nVariantsAtComp compRate "
            "nConcordant concordantRate",
            {"CompOverlap dbsnp eval none all 12 9 3 25.00 3 100.00",
             "CompOverlap dbsnp eval none known 3 0 3 100.00 3 100.00",
             "CompOverlap dbsnp eval none novel 9 9 0 0.00 0 0.00",
             "CompOverlap truth eval none all 12 7 5 41.67 4 80.00",
             "CompOverlap truth eval none novel 12 7 5 41.67 4 80.00"}) +
      table("#:GATKTable:30:5:%s:%s:%s:%s:%s:%d:%d:%d:%d:%.8f:%.8f:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%.2e:%.2f:"
            "%.2f:%.2e:%.2f:%.2f:;",
            "CountVariants:Counts different classes of variants in the sample",
            "CountVariants CompRod EvalRod JexlExpression Novelty nProcessedLoci nCalledLoci nRefLoci nVariantLoci "
            "variantRate variantRatePerBp nSNPs nMNPs nInsertions nDeletions nComplex nSymbolic nMixed nNoCalls nHets "
            "nHomRef nHomVar nSingletons nHomDerived heterozygosity heterozygosityPerBp hetHomRatio indelRate "
            "indelRatePerBp insertionDeletionRatio",
            {"CountVariants dbsnp eval none all 2000 12 0 11 0.00550000 181.81818182 6 1 1 1 2 1 0 1 8 1 2 4 0 "
             "4.00e-03 250.00 4.00 2.00e-03 500.00 1.00",
             "CountVariants dbsnp eval none known 2000 3 0 3 0.00150000 666.66666667 2 1 0 0 0 0 0 0 3 0 0 3 0 "
             "1.50e-03 666.67 3.00 0.00e+00 2000.00 0.00",
             "CountVariants dbsnp eval none novel 2000 9 0 8 0.00400000 250.00000000 4 0 1 1 2 1 0 1 5 1 2 1 0 "
             "2.50e-03 400.00 2.50 2.00e-03 500.00 1.00",
             "CountVariants truth eval none all 2000 12 0 11 0.00550000 181.81818182 6 1 1 1 2 1 0 1 8 1 2 4 0 "
             "4.00e-03 250.00 4.00 2.00e-03 500.00 1.00",
             "CountVariants truth eval none novel 2000 12 0 11 0.00550000 181.81818182 6 1 1 1 2 1 0 1 8 1 2 4 0 "
             "4.00e-03 250.00 4.00 2.00e-03 500.00 1.00"}) +
      table("#:GATKTable:7:80:%s:%s:%s:%s:%s:%d:%.2f:;", "IndelLengthHistogram:Indel length histogram",
            "IndelLengthHistogram CompRod EvalRod JexlExpression Novelty Length Freq", hist) +
      table("#:GATKTable:30:5:%s:%s:%s:%s:%s:%d:%d:%d:%d:%d:%s:%s:%s:%s:%s:%d:%s:%s:%s:%s:%s:%s:%s:%s:%s:%s:%s:%s:%s:"
            "%s:;",
            "IndelSummary:Evaluation summary for indels",
            "IndelSummary CompRod EvalRod JexlExpression Novelty n_SNPs n_singleton_SNPs n_indels n_singleton_indels "
            "n_indels_matching_gold_standard gold_standard_matching_rate n_multiallelic_indel_sites "
            "percent_of_sites_with_more_than_2_alleles SNP_to_indel_ratio SNP_to_indel_ratio_for_singletons "
            "n_novel_indels indel_novelty_rate n_insertions n_deletions insertion_to_deletion_ratio n_large_deletions "
            "n_large_insertions insertion_to_deletion_ratio_for_large_indels n_coding_indels_frameshifting "
            "n_coding_indels_in_frame frameshift_rate_for_coding_indels SNP_het_to_hom_ratio indel_het_to_hom_ratio "
            "ratio_of_1_and_2_to_3_bp_insertions ratio_of_1_and_2_to_3_bp_deletions",
            {"IndelSummary dbsnp eval none all 7 3 5 4 0 0.00 1 25.00 1.40 0.75 5 100.00 3 2 1.50 0 0 0.00 0 0 0.00 "
             "3.00 3.00 3.00 1.00",
             "IndelSummary dbsnp eval none known 3 2 0 0 0 0.00 0 0.00 3.00 2.00 0 0.00 0 0 0.00 0 0 0.00 0 0 0.00 "
             "2.00 0.00 0.00 0.00",
             "IndelSummary dbsnp eval none novel 4 1 5 4 0 0.00 1 25.00 0.80 0.25 5 100.00 3 2 1.50 0 0 0.00 0 0 0.00 "
             "1.00 3.00 3.00 1.00",
             "IndelSummary truth eval none all 7 3 5 4 0 0.00 1 25.00 1.40 0.75 3 60.00 3 2 1.50 0 0 0.00 0 0 0.00 "
             "3.00 3.00 3.00 1.00",
             "IndelSummary truth eval none novel 7 3 5 4 0 0.00 1 25.00 1.40 0.75 3 60.00 3 2 1.50 0 0 0.00 0 0 0.00 "
             "3.00 3.00 3.00 1.00"}) +
      table("#:GATKTable:20:5:%s:%s:%s:%s:%s:%d:%d:%d:%.5f:%.3f:%d:%d:%.5f:%.3f:%d:%d:%.2f:%d:%d:%s:;",
            "MultiallelicSummary:Evaluation summary for multi-allelic variants",
            "MultiallelicSummary CompRod EvalRod JexlExpression Novelty nProcessedLoci nSNPs nMultiSNPs "
            "processedMultiSnpRatio variantMultiSnpRatio nIndels nMultiIndels processedMultiIndelRatio "
            "variantMultiIndelRatio nTi nTv TiTvRatio knownSNPsPartial knownSNPsComplete SNPNoveltyRate",
            {"MultiallelicSummary dbsnp eval none all 2000 6 1 0.00050 0.167 4 1 0.00050 0.250 1 1 1.00 0 1 0.00",
             "MultiallelicSummary dbsnp eval none known 2000 2 1 0.00050 0.500 0 0 0.00000 0.000 1 1 1.00 0 1 0.00",
             "MultiallelicSummary dbsnp eval none novel 2000 4 0 0.00000 0.000 4 1 0.00050 0.250 0 0 0.00 0 0 100.00",
             "MultiallelicSummary truth eval none all 2000 6 1 0.00050 0.167 4 1 0.00050 0.250 1 1 1.00 1 0 0.00",
             "MultiallelicSummary truth eval none novel 2000 6 1 0.00050 0.167 4 1 0.00050 0.250 1 1 1.00 1 0 0.00"}) +
      table("#:GATKTable:14:5:%s:%s:%s:%s:%s:%d:%d:%.2f:%d:%d:%.2f:%d:%d:%.2f:;",
            "TiTvVariantEvaluator:Ti/Tv Variant Evaluator",
            "TiTvVariantEvaluator CompRod EvalRod JexlExpression Novelty nTi nTv tiTvRatio nTiInComp nTvInComp "
            "TiTvRatioStandard nTiDerived nTvDerived tiTvDerivedRatio",
            {"TiTvVariantEvaluator dbsnp eval none all 4 1 4.00 1 1 1.00 0 0 0.00",
             "TiTvVariantEvaluator dbsnp eval none known 1 0 1.00 1 0 1.00 0 0 0.00",
             "TiTvVariantEvaluator dbsnp eval none novel 3 1 3.00 0 1 0.00 0 0 0.00",
             "TiTvVariantEvaluator truth eval none all 4 1 4.00 5 0 5.00 0 0 0.00",
             "TiTvVariantEvaluator truth eval none novel 4 1 4.00 5 0 5.00 0 0 0.00"}) +
      table("#:GATKTable:24:5:%s:%s:%s:%s:%s:%d:%d:%d:%d:%d:%.2f:%.2f:%.2f:%.2f:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:;",
            "ValidationReport:Assess site accuracy and sensitivity of callset against follow-up validation assay",
            "ValidationReport CompRod EvalRod JexlExpression Novelty nComp TP FP FN TN sensitivity specificity PPV FDR "
            "CompMonoEvalNoCall CompMonoEvalFiltered CompMonoEvalMono CompMonoEvalPoly CompPolyEvalNoCall "
            "CompPolyEvalFiltered CompPolyEvalMono CompPolyEvalPoly CompFiltered nDifferentAlleleSites",
            {"ValidationReport dbsnp eval none all 4 3 0 1 0 75.00 100.00 100.00 0.00 0 0 0 0 1 0 0 3 0 0",
             "ValidationReport dbsnp eval none known 3 3 0 0 0 100.00 100.00 100.00 0.00 0 0 0 0 0 0 0 3 0 0",
             "ValidationReport dbsnp eval none novel 1 0 0 1 0 0.00 100.00 100.00 0.00 0 0 0 0 1 0 0 0 0 0",
             "ValidationReport truth eval none all 8 3 0 4 0 42.86 100.00 100.00 0.00 0 0 0 0 2 1 1 3 1 0",
             "ValidationReport truth eval none novel 8 3 0 4 0 42.86 100.00 100.00 0.00 0 0 0 0 2 1 1 3 1 0"}) +
      table("#:GATKTable:20:5:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%s:%d:%.2f:%.1f:%d:%s:%d:%.1f:%d:%s:%d:;",
            "VariantSummary:1000 Genomes Phase I summary of variants table",
            "VariantSummary CompRod EvalRod JexlExpression Novelty nSamples nProcessedLoci nSNPs TiTvRatio "
            "SNPNoveltyRate nSNPsPerSample TiTvRatioPerSample SNPDPPerSample nIndels IndelNoveltyRate nIndelsPerSample "
            "IndelDPPerSample nSVs SVNoveltyRate nSVsPerSample",
            {"VariantSummary dbsnp eval none all 1 2000 6 4.00 66.67 4 2.00 0.0 4 100.00 4 0.0 1 100.00 1",
             "VariantSummary dbsnp eval none known 1 2000 2 1.00 0.00 2 1.00 0.0 0 100.00 0 0.0 0 100.00 0",
             "VariantSummary dbsnp eval none novel 1 2000 4 3.00 100.00 2 1.00 0.0 4 100.00 4 0.0 1 100.00 1",
             "VariantSummary truth eval none all 1 2000 6 4.00 33.33 4 2.00 0.0 4 50.00 4 0.0 1 100.00 1",
             "VariantSummary truth eval none novel 1 2000 6 4.00 33.33 4 2.00 0.0 4 50.00 4 0.0 1 100.00 1"});

  // The position of "--name truth" matters. A name applies to the eval and comp tracks after it,
  // so here it renames only the comparison file; placed before --eval it would rename the
  // evaluated track as well.
  const std::string args =
      " --algo VariantEvaluator --eval eval.vcf.gz --dbsnp dbsnp.vcf.gz --known dbsnp --name truth --comp truth.vcf.gz ";
  // Steps of 100 bases: the deletion at 400 reaches into the next step and
  // counts once.
  for (const char* driverArgs : {"-t 1", "-t 3 --traverse_param 500/100"}) {
    SCOPED_TRACE(driverArgs);
    Outcome o = runDriver(dir.path(), std::string("-r ref.fa ") + driverArgs + args + "golden.txt");
    // Stops before the file is read, since the second round could otherwise find the golden.txt of
    // the first and compare that.
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string got = read_file(dir.file("golden.txt"));
    EXPECT_EQ(got, expect);
    // The full texts are too long to compare by eye, so the first differing line is reported
    // separately. The loop runs to the longer of the two, which also catches a report that is cut
    // short or has extra lines.
    if (got != expect) {
      std::vector<std::string> a = split(got, '\n'), b = split(expect, '\n');
      for (size_t i = 0; i < std::max(a.size(), b.size()); ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i]) {
          ADD_FAILURE() << "first difference at line " << i + 1 << ":\n got: " << (i < a.size() ? a[i] : "")
                        << "\nwant: " << (i < b.size() ? b[i] : "");
          break;
        }
    }
  }
}

}  // namespace
