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

const std::string kScripts = PELMORIX_SOURCE_DIR "/tests/driver/vareval/";

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// The report read back: per table its columns and rows; structure faults
// are collected in errors.
struct Report {
  struct Table {
    std::string name;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    // The value of a column in the row whose stratifier columns (1..4) are
    // the given states; "" when there is no such row.
    std::string get(const std::string& comp, const std::string& eval, const std::string& novelty,
                    const std::string& column, size_t nth = 0) const {
      size_t col = 0;
      while (col < columns.size() && columns[col] != column) ++col;
      if (col == columns.size()) return "?" + column;
      for (const auto& r : rows)
        if (r[1] == comp && r[2] == eval && r[4] == novelty && nth-- == 0) return r[col];
      return "";
    }
    // The (CompRod, Novelty) state pairs of the rows in order, one per cell.
    std::vector<std::string> cells() const {
      std::vector<std::string> out;
      for (const auto& r : rows) {
        std::string c = r[1] + "/" + r[2] + "/" + r[4];
        if (out.empty() || out.back() != c) out.push_back(c);
      }
      return out;
    }
  };
  std::vector<Table> tables;
  std::vector<std::string> errors;
  const Table& table(const std::string& name) const {
    for (const auto& t : tables)
      if (t.name == name) return t;
    static Table none;
    return none;
  }
};

const std::vector<std::string> kTableNames = {"CompOverlap",         "CountVariants",        "IndelLengthHistogram",
                                              "IndelSummary",        "MultiallelicSummary",  "TiTvVariantEvaluator",
                                              "ValidationReport",    "VariantSummary"};

Report parseReport(const std::string& text) {
  Report rep;
  std::vector<std::string> lines = split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t i = 0;
  auto err = [&](const std::string& e) { rep.errors.push_back("line " + std::to_string(i + 1) + ": " + e); };
  if (lines.empty() || lines[0] != "#:GATKReport.v1.1:8") {
    err("version line");
    return rep;
  }
  ++i;
  while (i < lines.size()) {
    // Definition line: "#:GATKTable:<cols>:<rows>:" then formats ending ":;".
    const std::string& def = lines[i];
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
    for (size_t k = 4; k < 9 && k < f.size(); ++k)
      if (f[k] != "%s") err("leading columns not %s");
    if (++i >= lines.size()) return err("no title"), rep;
    Report::Table t;
    const std::string title = lines[i];
    if (title.rfind("#:GATKTable:", 0) != 0) err("title line: " + title);
    t.name = split(title, ':')[2];
    if (++i >= lines.size()) return err("no column line"), rep;
    t.columns = split(lines[i], '\t');
    if (static_cast<int>(t.columns.size()) != nCols) err(t.name + ": column line has " +
                                                          std::to_string(t.columns.size()) + " fields");
    if (t.columns.size() < 5 || t.columns[0] != t.name || t.columns[1] != "CompRod" || t.columns[2] != "EvalRod" ||
        t.columns[3] != "JexlExpression" || t.columns[4] != "Novelty")
      err(t.name + ": column line " + lines[i]);
    ++i;
    while (i < lines.size() && !lines[i].empty()) {
      std::vector<std::string> r = split(lines[i], '\t');
      if (static_cast<int>(r.size()) != nCols) err(t.name + ": row with " + std::to_string(r.size()) + " fields");
      if (lines[i].find("  ") != std::string::npos || lines[i].find(' ') != std::string::npos)
        err(t.name + ": spaces in a row");
      t.rows.push_back(r);
      ++i;
    }
    if (static_cast<int>(t.rows.size()) != nRows) err(t.name + ": declares " + f[3] + " rows, has " +
                                                      std::to_string(t.rows.size()));
    if (i >= lines.size()) err(t.name + ": no empty line after the table");
    ++i;
    rep.tables.push_back(std::move(t));
  }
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

class VarEvalRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"bcftools", "bgzip", "tabix", "samtools"})
      ASSERT_TRUE(testutil::have_tool(tool)) << tool << " missing: install bcftools, tabix and samtools";
    dir = new testutil::TempDir;
    ASSERT_EQ(run(cd() + "/usr/bin/python3 " + kScripts + "vareval_sim.py 5 && samtools faidx ref.fa && "
                         "for f in truth eval dbsnp; do bcftools norm -m- -f ref.fa $f.vcf -Oz -o $f.vcf.gz "
                         "2>/dev/null && tabix -p vcf $f.vcf.gz || exit 1; done"),
              0);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string cd() { return "cd '" + dir->path() + "' && "; }
  // Runs the evaluation and returns the report text ("" on failure, with
  // the failure recorded).
  static std::string evaluate(const std::string& args, const std::string& out, const std::string& driverArgs = "-t 2") {
    Outcome o = runDriver(dir->path(), "-r ref.fa " + driverArgs + " --algo VariantEvaluator " + args + " " + out);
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
    return out.empty() ? -1 : std::stol(out);
  }
  static testutil::TempDir* dir;
};
testutil::TempDir* VarEvalRun::dir = nullptr;

TEST_F(VarEvalRun, CountsAgreeWithBcftools) {
  Report rep = parsed(evaluate("--eval eval.vcf.gz --comp truth.vcf.gz", "report.txt"));
  ASSERT_EQ(rep.tables.size(), 8u);
  const auto& cv = rep.table("CountVariants");
  auto cnt = [&](const char* col) { return std::stol(cv.get("comp", "eval", "all", col)); };
  const std::string stats = "bcftools stats -s - eval.vcf.gz | ";
  auto sn = [&](const char* what) {
    return bcfNumber(stats + "awk -F'\\t' '$1==\"SN\" && $3==\"number of " + what + ":\" {print $4}'");
  };
  EXPECT_EQ(cnt("nSNPs"), sn("SNPs"));
  EXPECT_EQ(cnt("nMNPs"), sn("MNPs"));
  EXPECT_EQ(cnt("nCalledLoci"), sn("records"));
  EXPECT_EQ(cnt("nInsertions"), bcfNumber(stats + "awk '$1==\"IDD\" && $3>0 {n+=$4} END {print n+0}'"));
  EXPECT_EQ(cnt("nDeletions"), bcfNumber(stats + "awk '$1==\"IDD\" && $3<0 {n+=$4} END {print n+0}'"));
  EXPECT_EQ(cnt("nProcessedLoci"), 200000);
  // Genotypes: bcftools counts SNP genotypes in PSC, indel genotypes in PSI
  // and MNPs in neither; ours count every record.
  const long mnpHets = bcfNumber("bcftools query -i 'TYPE=\"mnp\" && GT=\"het\"' -f '[%GT]\\n' eval.vcf.gz | wc -l");
  const long mnpHoms = bcfNumber("bcftools query -i 'TYPE=\"mnp\" && GT=\"AA\"' -f '[%GT]\\n' eval.vcf.gz | wc -l");
  EXPECT_EQ(cnt("nHets"), bcfNumber(stats + "awk '$1==\"PSC\" {n+=$6} $1==\"PSI\" {n+=$8+$9} END {print n}'") + mnpHets);
  EXPECT_EQ(cnt("nHomVar"),
            bcfNumber(stats + "awk '$1==\"PSC\" {n+=$5} $1==\"PSI\" {n+=$10+$11} END {print n}'") + mnpHoms);
  EXPECT_GT(mnpHets, 0);

  const auto& titv = rep.table("TiTvVariantEvaluator");
  EXPECT_EQ(std::stol(titv.get("comp", "eval", "all", "nTi")), bcfNumber(stats + "awk '$1==\"TSTV\" {print $3}'"));
  EXPECT_EQ(std::stol(titv.get("comp", "eval", "all", "nTv")), bcfNumber(stats + "awk '$1==\"TSTV\" {print $4}'"));
  EXPECT_EQ(std::stol(titv.get("comp", "eval", "all", "nTiInComp")),
            bcfNumber("bcftools stats truth.vcf.gz | awk '$1==\"TSTV\" {print $3}'"));

  // Length histogram: IDD counts over their total, ±1..10.
  int status = -1;
  std::string idd = run_output(cd() + stats + "awk '$1==\"IDD\" {print $3, $4}'", &status);
  ASSERT_EQ(status, 0);
  std::map<int, double> counts;
  double total = 0;
  std::istringstream in(idd);
  for (int len, n; in >> len >> n;) counts[len] = n, total += n;
  ASSERT_GT(total, 100);
  const auto& hist = rep.table("IndelLengthHistogram");
  int checked = 0;
  for (const auto& r : hist.rows) {
    if (r[1] != "comp" || r[4] != "all") continue;
    char expect[32];
    snprintf(expect, sizeof expect, "%.2f", counts[std::stoi(r[5])] / total);
    EXPECT_EQ(r[6], expect) << "length " << r[5];
    ++checked;
  }
  EXPECT_EQ(checked, 20);

  // Concordance: exact REF/ALT matches whose comp record passes.
  EXPECT_EQ(std::stol(rep.table("CompOverlap").get("comp", "eval", "all", "nConcordant")),
            bcfNumber("bcftools isec -n=2 -c none -w2 eval.vcf.gz truth.vcf.gz | grep -v '^#' | "
                      "awk '$7==\"PASS\"' | wc -l"));
  EXPECT_EQ(std::stol(rep.table("CompOverlap").get("comp", "eval", "all", "nEvalVariants")), sn("records"));

  // Validation against the test's own pairing.
  std::string pairs = run_output(cd() + "/usr/bin/python3 " + kScripts + "vareval_pairs.py eval.vcf.gz truth.vcf.gz",
                                 &status);
  ASSERT_EQ(status, 0);
  const auto& vr = rep.table("ValidationReport");
  EXPECT_EQ(vr.get("comp", "eval", "all", "TP") + " " + vr.get("comp", "eval", "all", "FP") + " " +
                vr.get("comp", "eval", "all", "FN") + "\n",
            pairs);
  // Without a known track: no "known" rows, "novel" equal to "all".
  for (const auto& t : rep.tables) {
    EXPECT_EQ(t.get("comp", "eval", "known", t.columns.back()), "") << t.name;
    for (size_t r = 0; r < static_cast<size_t>(t.name == "IndelLengthHistogram" ? 20 : 1); ++r)
      for (size_t c = 5; c < t.columns.size(); ++c)
        EXPECT_EQ(t.get("comp", "eval", "all", t.columns[c], r), t.get("comp", "eval", "novel", t.columns[c], r))
            << t.name << " " << t.columns[c];
  }
}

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
  auto n = [&](const Report::Table& t, const char* comp, const char* nov, const char* col) {
    std::string v = t.get(comp, "eval", nov, col);
    return v.empty() ? -1L : std::stol(v);
  };
  // The eval records at dbsnp sites move to "known" in the dbsnp cell...
  const long atDbsnp = n(ov, "dbsnp", "all", "nVariantsAtComp");
  EXPECT_GT(atDbsnp, 100);
  EXPECT_EQ(n(ov, "dbsnp", "known", "nEvalVariants"), atDbsnp);
  EXPECT_EQ(n(ov, "dbsnp", "known", "novelSites"), 0);
  EXPECT_EQ(n(ov, "dbsnp", "novel", "nEvalVariants"), n(ov, "dbsnp", "all", "nEvalVariants") - atDbsnp);
  EXPECT_EQ(n(ov, "dbsnp", "novel", "nVariantsAtComp"), 0);
  EXPECT_EQ(n(plain.table("CompOverlap"), "dbsnp", "novel", "nEvalVariants"), n(ov, "dbsnp", "all", "nEvalVariants"));
  // ...and stay novel in the other track's rows, which do not change.
  for (size_t k = 0; k < known.tables.size(); ++k) {
    const auto& a = known.tables[k];
    const auto& b = plain.tables[k];
    for (const char* nov : {"all", "novel"})
      for (size_t c = 5; c < a.columns.size(); ++c)
        EXPECT_EQ(a.get("comp", "eval", nov, a.columns[c]), b.get("comp", "eval", nov, a.columns[c])) << a.name;
    EXPECT_EQ(a.get("comp", "eval", "known", a.columns.back()), "");
  }
  // dbsnp sites-only records are Poly: the ValidationReport sees them.
  const auto& vr = known.table("ValidationReport");
  EXPECT_EQ(n(vr, "dbsnp", "known", "TP"), atDbsnp - n(vr, "dbsnp", "known", "FP") -
                                               n(vr, "dbsnp", "known", "CompPolyEvalFiltered") -
                                               n(vr, "dbsnp", "known", "CompPolyEvalMono"));
}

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
  std::string pos = run_output(cd() + "bcftools query -i 'strlen(REF)>3 && POS>20000' -f '%POS\\n' -r chr1 "
                                      "eval.vcf.gz | head -1", &status);
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(pos.empty());
  const std::string region = "chr1:" + std::to_string(std::stol(pos) + 1) + "-90000";
  ASSERT_EQ(run(cd() + "for f in eval truth dbsnp; do bcftools view --regions-overlap pos -r " + region +
                " $f.vcf.gz -Oz -o cut_$f.vcf.gz && tabix -p vcf cut_$f.vcf.gz || exit 1; done"),
            0);
  const std::string inside = evaluate(args, "interval.txt", "-t 4 --interval " + region + " --traverse_param 7000/500");
  const std::string cut = evaluate("--eval cut_eval.vcf.gz --comp cut_truth.vcf.gz --dbsnp cut_dbsnp.vcf.gz "
                                   "--known dbsnp",
                                   "cut.txt", "-t 2 --interval " + region);
  EXPECT_EQ(inside, cut);
  Report rep = parsed(inside);
  EXPECT_EQ(rep.table("CountVariants").get("comp", "eval", "all", "nProcessedLoci"),
            std::to_string(90000 - std::stol(pos)));
  EXPECT_NE(inside, one);
}

TEST_F(VarEvalRun, TrackNamesAndEmptyGrid) {
  // A pending name applies to every later eval and comp track.
  Report named = parsed(evaluate("--name X --eval eval.vcf.gz --comp truth.vcf.gz", "named.txt"));
  EXPECT_EQ(named.table("CompOverlap").cells(), (std::vector<std::string>{"X/X/all", "X/X/novel"}));
  // Two unnamed eval files: the second replaces the first.
  Report second = parsed(evaluate("--eval truth.vcf.gz --eval eval.vcf.gz --comp truth.vcf.gz", "second.txt"));
  Report direct = parsed(evaluate("--eval eval.vcf.gz --comp truth.vcf.gz", "direct.txt"));
  EXPECT_EQ(read_file(dir->file("second.txt")), read_file(dir->file("direct.txt")));
  // Two named eval tracks come in name order.
  Report two = parsed(evaluate("--name b --eval truth.vcf.gz --name a --eval eval.vcf.gz --comp truth.vcf.gz", "two.txt"));
  EXPECT_EQ(two.table("CompOverlap").cells(),
            (std::vector<std::string>{"a/a/all", "a/a/novel", "a/b/all", "a/b/novel"}));
  // With no comp track nothing is evaluated: eight tables without rows.
  const std::string empty = evaluate("--eval eval.vcf.gz", "empty.txt");
  Report e = parsed(empty);
  for (const auto& t : e.tables) EXPECT_TRUE(t.rows.empty()) << t.name;
  EXPECT_EQ(empty.substr(0, empty.find("#:GATKTable:30")),
            "#:GATKReport.v1.1:8\n"
            "#:GATKTable:11:0:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;\n"
            "#:GATKTable:CompOverlap:The overlap between eval and comp sites\n"
            "CompOverlap\tCompRod\tEvalRod\tJexlExpression\tNovelty\tnEvalVariants\tnovelSites\tnVariantsAtComp\t"
            "compRate\tnConcordant\tconcordantRate\n\n");
}

TEST_F(VarEvalRun, HelpAndListing) {
  Outcome h = runDriver(dir->path(), "--help algo VariantEvaluator");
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
    EXPECT_FALSE(file_exists(dir->file("r.txt")));
  }
  // A dbsnp file with a contig the reference lacks passes the lenient test.
  Outcome w = runDriver(dir->path(), "-r ref.fa --algo VariantEvaluator --eval eval.vcf.gz --dbsnp extra.vcf.gz r.txt");
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(file_exists(dir->file("r.txt")));
  run("rm -f '" + dir->file("r.txt") + "'");
}

}  // namespace
