// GeneEditEvaluator through the driver on hand-made reads (SAM text over a
// made-up reference, sorted and indexed with samtools): the candidate
// pileup, the VCF records (read back with bcftools), the per-target tables,
// the summary, the errors and the shard independence. The Fisher test and
// the read hashes are judged on their own against scipy and the hash rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/genoediting/GEDetector.h"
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

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::vector<std::vector<std::string>> table(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : split(text, '\n'))
    if (!line.empty()) rows.push_back(split(line, '\t'));
  return rows;
}

std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    const char b = "ACGT"[rng() % 4];
    // No runs of three: indel positions stay unambiguous.
    if (s.size() >= 2 && s[s.size() - 1] == b && s[s.size() - 2] == b) continue;
    s += b;
  }
  return s;
}

// One edit of a read against the reference, at a 0-based reference locus.
struct Edit {
  Locus at;
  char kind;  // 'X' substitution, 'D' deletion, 'I' insertion before `at`
  int len = 1;
  std::string bases{};  // substituted or inserted bases
};

struct ReadSpec {
  std::string name;
  std::string rg;
  Locus pos;
  int aligned = 150;  // read bases that align (M and I)
  std::vector<Edit> edits{};
  std::string lead{}, trail{};  // soft-clipped bases
  int flag = 0;
  int64_t mpos = -1;
  int isize = 0;
  int mapq = 60;
};

char otherBase(char b) { return b == 'A' ? 'C' : 'A'; }

class Fixture {
 public:
  explicit Fixture(const std::string& dir) : dir(dir) {
    ref["chr1"] = randomBases(4000, 11);
    ref["chr2"] = randomBases(1000, 12);
  }

  // The read's sequence and CIGAR.
  void add(const ReadSpec& r) {
    const std::string& R = ref.at("chr1");
    std::string seq = r.lead, cigar;
    if (!r.lead.empty()) cigar += std::to_string(r.lead.size()) + "S";
    Locus at = r.pos;
    int done = 0, run = 0;
    size_t e = 0;
    auto flush = [&] {
      if (run) cigar += std::to_string(run) + "M";
      run = 0;
    };
    while (done < r.aligned) {
      if (e < r.edits.size() && r.edits[e].at == at) {
        const Edit& ed = r.edits[e++];
        if (ed.kind == 'D') {
          flush();
          cigar += std::to_string(ed.len) + "D";
          at += Locus(ed.len);
          continue;
        }
        if (ed.kind == 'I') {
          flush();
          cigar += std::to_string(ed.bases.size()) + "I";
          seq += ed.bases;
          done += int(ed.bases.size());
          continue;
        }
        seq += ed.bases.empty() ? std::string(1, otherBase(R[at])) : ed.bases;
        ++at, ++done, ++run;
        continue;
      }
      seq += R[at];
      ++at, ++done, ++run;
    }
    flush();
    seq += r.trail;
    if (!r.trail.empty()) cigar += std::to_string(r.trail.size()) + "S";
    const std::string mpos = r.mpos < 0 ? "0" : std::to_string(r.mpos + 1);
    const std::string rnext = r.mpos < 0 ? "*" : "=";
    records.emplace_back(r.pos, r.name + "\t" + std::to_string(r.flag) + "\tchr1\t" + std::to_string(r.pos + 1) +
                                    "\t" + std::to_string(r.mapq) + "\t" + cigar + "\t" + rnext + "\t" + mpos + "\t" +
                                    std::to_string(r.isize) + "\t" + seq + "\t" + std::string(seq.size(), 'I') +
                                    "\tRG:Z:" + r.rg);
  }

  // n reads of one group starting at from, from + step, ...; each gets the
  // edits when pick(i) holds.
  void addMany(const std::string& prefix, const std::string& rg, int n, Locus from, Locus step,
               const std::vector<Edit>& edits, const std::function<bool(int)>& pick) {
    for (int i = 0; i < n; ++i) {
      ReadSpec r{prefix + std::to_string(i), rg, from + Locus(i) * step};
      if (pick(i)) r.edits = edits;
      add(r);
    }
  }

  // Reference, BAM (samples T, M, X unless groups is given) and index.
  void write(const std::string& bam = "in.bam", const std::string& groups = "") {
    std::string fa;
    for (const auto& [name, bases] : ref) {
      fa += ">" + name + "\n";
      for (size_t i = 0; i < bases.size(); i += 60) fa += bases.substr(i, 60) + "\n";
    }
    write_file(dir + "/ref.fa", fa);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n";
    for (const auto& [name, bases] : ref) sam += "@SQ\tSN:" + name + "\tLN:" + std::to_string(bases.size()) + "\n";
    sam += groups.empty() ? "@RG\tID:t\tSM:T\n@RG\tID:m\tSM:M\n@RG\tID:x\tSM:X\n" : groups;
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [pos, line] : records) sam += line + "\n";
    const std::string stem = bam.substr(0, bam.size() - 4);
    write_file(dir + "/" + stem + ".sam", sam);
    ASSERT_EQ(run("cd '" + dir + "' && samtools faidx ref.fa && samtools sort -o " + bam + " " + stem +
                  ".sam 2>/dev/null && samtools index " + bam),
              0);
  }

  std::string dir;
  std::map<std::string, std::string> ref;
  std::vector<std::pair<Locus, std::string>> records;
};

class GeneEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::have_tool("samtools") || !testutil::have_tool("bcftools") || !testutil::have_tool("tabix")) {
      PELMORIX_TOOL_MISSING() << "samtools, bcftools, tabix";
    }
  }
  std::string d() const { return tmp.path(); }
  std::string path(const std::string& f) const { return tmp.file(f); }
  Outcome ge(const std::string& args, const std::string& out = "out", const std::string& bam = "in.bam") {
    return runDriver(d(), "-r ref.fa -i " + bam + " --algo GeneEditEvaluator " + args + " " + out);
  }
  // Data lines of a VCF as written (bcftools must read it too).
  std::vector<std::vector<std::string>> vcf(const std::string& f = "out.vcf.gz") {
    int st = 0;
    const std::string check = run_output("bcftools view -H '" + path(f) + "' 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0) << check;
    return table(run_output("gzip -dc '" + path(f) + "' | grep -v '^#'"));
  }
  testutil::TempDir tmp;
};

// The columns of a summary line by header name.
std::map<std::string, std::string> summaryRow(const std::string& text, const std::string& target) {
  auto rows = table(text);
  std::map<std::string, std::string> out;
  if (rows.empty()) return out;
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i][0] == target)
      for (size_t k = 0; k < rows[0].size() && k < rows[i].size(); ++k) out[rows[0][k]] = rows[i][k];
  return out;
}

const char kSummaryHeader[] =
    "region\ttotal_reads_treatment\ttotal_reads_control\ttreatment_Substitutions\ttreatment_Deletions\t"
    "treatment_Insertions\ttreatment_Indels\ttreatment_NON_REF\ttreatment_Modified_without_NON_REF\t"
    "treatment_Modified_with_NON_REF\ttreatment_Substitutions%\ttreatment_Deletions%\ttreatment_Insertions%\t"
    "treatment_Indels%\ttreatment_Modified_without_NON_REF%\ttreatment_Modified_with_NON_REF%\t"
    "control_Substitutions\tcontrol_Deletions\tcontrol_Insertions\tcontrol_Indels\tcontrol_NON_REF\t"
    "control_Modified_without_NON_REF\tcontrol_Modified_with_NON_REF\tcontrol_Substitutions%\t"
    "control_Deletions%\tcontrol_Insertions%\tcontrol_Indels%\tcontrol_Modified_without_NON_REF%\t"
    "control_Modified_with_NON_REF%\n";

const char* const kPerTarget[] = {"_mutations.txt",
                                  "_non_ref.txt",
                                  "_normalized_indel_size_ratio_treatment.txt",
                                  "_mutations_frequency_treatment.txt",
                                  "_mutations_frequency_control.txt",
                                  "_nucleotide_frequency_treatment.txt",
                                  "_nucleotide_frequency_control.txt"};

// Treated: 50 reads over [900, 1100), 20 of them with a 5-base deletion
// after 1019; mock: 50 wild-type reads, 2 with the deletion; a third
// sample X with a substitution at 1010 in every read. Target [1000, 1040).
void deletionFixture(Fixture& f, bool withX = true) {
  const std::vector<Edit> del{{1020, 'D', 5}};
  f.addMany("t", "t", 50, 900, 1, del, [](int i) { return i % 5 < 2; });
  f.addMany("m", "m", 50, 900, 1, del, [](int i) { return i == 7 || i == 31; });
  if (withX) f.addMany("x", "x", 30, 900, 1, {{1010, 'X'}}, [](int) { return true; });
}

TEST_F(GeneEdit, DeletionTargetRecordTablesAndSummary) {
  Fixture f(d());
  deletionFixture(f);
  f.write();
  write_file(path("t.bed"), "chr1\t1000\t1040\ttgtA\n");
  Outcome o = ge("--treated_sample T --mock_sample M --target_list t.bed");
  ASSERT_EQ(o.status, 0) << o.err;

  // The VCF: header, one record, GT "./.", AD/DP per sample, PV per ALT.
  ASSERT_EQ(run("tabix -l '" + path("out.vcf.gz") + "' >/dev/null"), 0);
  const std::string hdr = run_output("bcftools view -h '" + path("out.vcf.gz") + "'");
  for (const char* line :
       {"##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order "
        "listed\">",
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">",
        "##FORMAT=<ID=ReadHash,Number=A,Type=String,Description=\"Unique IDs of reads supporting the alleles\">",
        "##INFO=<ID=PV,Number=A,Type=Float,Description=\"Fisher P-value for treat/mock samples\">",
        "##ALT=<ID=NON_REF,Description=\"Represents any other possible alt allele\">"})
    EXPECT_NE(hdr.find(line), std::string::npos) << line;
  EXPECT_EQ(hdr.find("ID=GQ,"), std::string::npos);
  EXPECT_EQ(hdr.find("ID=PL,"), std::string::npos);
  EXPECT_NE(hdr.find("\tFORMAT\tT\tM\n"), std::string::npos);
  EXPECT_EQ(run("bcftools norm --check-ref e -f '" + path("ref.fa") + "' '" + path("out.vcf.gz") + "' -Ou -o /dev/null"),
            0);
  auto recs = vcf();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r[1], "1020");
  EXPECT_EQ(r[3], f.ref["chr1"].substr(1019, 6));
  EXPECT_EQ(r[4], f.ref["chr1"].substr(1019, 1));
  EXPECT_EQ(r[8], "GT:AD:DP:ReadHash");
  auto t = split(r[9], ':'), m = split(r[10], ':');
  EXPECT_EQ(t[0], "./.");
  EXPECT_EQ(t[1], "30,20");
  EXPECT_EQ(t[2], "50");
  EXPECT_EQ(split(t[3], '|').size(), 20u);
  EXPECT_EQ(m[0], "./.");
  EXPECT_EQ(m[1], "48,2");
  EXPECT_EQ(m[2], "50");
  // Treated depth at the anchor counts the deletion reads twice (anchor
  // base and deletion event): 70 and 20 alt, mock 52 and 2.
  const double pv = geneedit::oneSidedFisher(20, 2, 50, 50);
  char pvText[16];
  snprintf(pvText, sizeof pvText, "%.3f", pv);
  EXPECT_EQ(r[7], std::string("PV=") + pvText);

  // Summary.
  const std::string summary = read_file(path("out_summary.txt"));
  EXPECT_EQ(summary.substr(0, summary.find('\n') + 1), kSummaryHeader);
  auto s = summaryRow(summary, "tgtA");
  EXPECT_EQ(s["total_reads_treatment"], "50");
  EXPECT_EQ(s["total_reads_control"], "50");
  EXPECT_EQ(s["treatment_Deletions"], "20");
  EXPECT_EQ(s["treatment_Indels"], "20");
  EXPECT_EQ(s["treatment_Substitutions"], "0");
  EXPECT_EQ(s["treatment_Deletions%"], "40.00");
  EXPECT_EQ(s["treatment_Modified_with_NON_REF%"], "40.00");
  EXPECT_EQ(s["control_Deletions"], "2");
  EXPECT_EQ(s["control_Deletions%"], "4.00");

  // Mutation table: the candidate with its anchor-free bases and counts.
  auto mut = table(read_file(path("out_tgtA_mutations.txt")));
  ASSERT_EQ(mut.size(), 2u);
  EXPECT_EQ(mut[0].size(), 14u);
  EXPECT_EQ(mut[1][1], "1020");
  EXPECT_EQ(mut[1][2], "1024");
  EXPECT_EQ(mut[1][3], f.ref["chr1"].substr(1020, 5));
  EXPECT_EQ(mut[1][4], "-");
  EXPECT_EQ(mut[1][5], t[3]);  // the same hashes as the VCF
  EXPECT_EQ(mut[1][6], m[3]);
  EXPECT_EQ(mut[1][8], "70");
  EXPECT_EQ(mut[1][9], "20");
  EXPECT_EQ(mut[1][10], "52");
  EXPECT_EQ(mut[1][11], "2");
  EXPECT_EQ(mut[1][12], pvText);
  EXPECT_EQ(mut[1][13], "-5");
  EXPECT_EQ(table(read_file(path("out_tgtA_non_ref.txt"))).size(), 1u);
  EXPECT_EQ(read_file(path("out_tgtA_normalized_indel_size_ratio_treatment.txt")),
            "Indel size\tNormalized ratio%\n-5\t100.00\n");

  // Per-position tables: 41 positions; the deleted loci show the deletion.
  auto freq = table(read_file(path("out_tgtA_mutations_frequency_treatment.txt")));
  ASSERT_EQ(freq.size(), 42u);
  for (size_t i = 1; i < freq.size(); ++i) {
    const int p = std::stoi(freq[i][0]);
    EXPECT_EQ(p, 999 + int(i));
    const bool deleted = p >= 1020 && p < 1025;
    EXPECT_EQ(freq[i][3], deleted ? "20" : "0") << p;
    EXPECT_EQ(freq[i][10], deleted ? "40.00" : "0.00") << p;
  }
  for (const char* which : {"treatment", "control"}) {
    auto nuc = table(read_file(path(std::string("out_tgtA_nucleotide_frequency_") + which + ".txt")));
    ASSERT_EQ(nuc.size(), 42u);
    for (size_t i = 1; i < nuc.size(); ++i) {
      const int p = std::stoi(nuc[i][0]);
      EXPECT_EQ(nuc[i][1], std::string(1, f.ref["chr1"][size_t(p)]));
      int sum = 0;
      for (int k = 2; k < 7; ++k) sum += std::stoi(nuc[i][size_t(k)]);
      EXPECT_EQ(sum, 50) << p;
      const bool deleted = p >= 1020 && p < 1025;
      if (!deleted) {
        // All region reads as the reference base at 100.00.
        const std::string cols = "AGCT";
        const size_t k = cols.find(nuc[i][1][0]);
        EXPECT_EQ(nuc[i][2 + k], "50");
        EXPECT_EQ(nuc[i][7 + k], "100.00");
      } else {
        EXPECT_EQ(nuc[i][6], std::string(which[0] == 't' ? "20" : "2"));
      }
    }
  }
}

TEST_F(GeneEdit, OptionsThatChangeTheOutputsAndOnesThatDoNot) {
  Fixture f(d());
  deletionFixture(f);
  f.write();
  // The same reads without sample X, in a file of their own.
  Fixture g(d());
  deletionFixture(g, false);
  g.write("tm.bam", "@RG\tID:t\tSM:T\n@RG\tID:m\tSM:M\n");
  write_file(path("t.bed"), "chr1\t1000\t1040\ttgtA\n");
  const std::string base = "--treated_sample T --mock_sample M --target_list t.bed";
  ASSERT_EQ(ge(base, "ref").status, 0);
  const std::string refSummary = read_file(path("ref_summary.txt"));
  const std::string refBody = run_output("bcftools view -H '" + path("ref.vcf.gz") + "'");
  const std::string refMut = read_file(path("ref_tgtA_mutations.txt"));

  // Accepted without effect: min_cover, active_thresh; and the reads of a
  // third sample.
  ASSERT_EQ(ge(base + " --min_cover 7 --active_thresh 0.9", "same").status, 0);
  ASSERT_EQ(ge(base, "nox", "tm.bam").status, 0);
  for (const char* out : {"same", "nox"}) {
    EXPECT_EQ(read_file(path(std::string(out) + "_summary.txt")), refSummary) << out;
    EXPECT_EQ(run_output("bcftools view -H '" + path(std::string(out) + ".vcf.gz") + "'"), refBody) << out;
    EXPECT_EQ(read_file(path(std::string(out) + "_tgtA_mutations.txt")), refMut) << out;
  }

  // omit_target_specfic_metrics: no per-target file, the same summary.
  ASSERT_EQ(ge(base + " --omit_target_specfic_metrics", "omit").status, 0);
  EXPECT_EQ(read_file(path("omit_summary.txt")), refSummary);
  for (const char* suffix : kPerTarget) EXPECT_FALSE(file_exists(path(std::string("omit_tgtA") + suffix))) << suffix;

  // A target on a contig the reference lacks: one warning line names it;
  // the other targets give the same summary.
  write_file(path("z.bed"), "chr1\t1000\t1040\ttgtA\nchrZ\t10\t50\ttgtZ\n");
  Outcome z = ge("--treated_sample T --mock_sample M --target_list z.bed", "z");
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_NE(z.err.find("Warning: GeneEditEvaluator: targets on contigs that the reference lacks are not evaluated: "
                       "tgtZ on chrZ\n"),
            std::string::npos)
      << z.err;
  EXPECT_EQ(read_file(path("z_summary.txt")), refSummary);
  EXPECT_EQ(ge(base, "nowarn").err.find("Warning"), std::string::npos);

  // Without target_list: the summary holds its header; the VCF is written.
  ASSERT_EQ(ge("--treated_sample T --mock_sample M", "notgt").status, 0);
  EXPECT_EQ(read_file(path("notgt_summary.txt")), kSummaryHeader);
  EXPECT_EQ(run_output("bcftools view -H '" + path("notgt.vcf.gz") + "'"), refBody);

  // Without a mock: zero control columns, no control tables, one sample
  // column, pv 0 (no test).
  ASSERT_EQ(ge("--treated_sample T --target_list t.bed", "nomock").status, 0);
  auto s = summaryRow(read_file(path("nomock_summary.txt")), "tgtA");
  EXPECT_EQ(s["treatment_Deletions"], "20");
  EXPECT_EQ(s["total_reads_control"], "0");
  for (const auto& [k, v] : s)
    if (k.rfind("control_", 0) == 0) { EXPECT_TRUE(v == "0" || v == "0.00") << k << "=" << v; }
  EXPECT_TRUE(file_exists(path("nomock_tgtA_mutations_frequency_treatment.txt")));
  EXPECT_TRUE(file_exists(path("nomock_tgtA_nucleotide_frequency_treatment.txt")));
  EXPECT_FALSE(file_exists(path("nomock_tgtA_mutations_frequency_control.txt")));
  EXPECT_FALSE(file_exists(path("nomock_tgtA_nucleotide_frequency_control.txt")));
  auto recs = vcf("nomock.vcf.gz");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].size(), 10u);
  EXPECT_EQ(recs[0][7], "PV=0.000");
  auto mut = table(read_file(path("nomock_tgtA_mutations.txt")));
  ASSERT_EQ(mut.size(), 2u);
  EXPECT_EQ(mut[1][6], ".");
  EXPECT_EQ(mut[1][12], "0.000");

  // Help mode prints the usage and the listed options only.
  Outcome help = runDriver(d(), "--help algo GeneEditEvaluator");
  EXPECT_NE(help.err.find("--algo GeneEditEvaluator [algo_options] output_prefix\n"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("treated_sample"), std::string::npos);
  EXPECT_NE(help.err.find("Trim off soft-clipped bases"), std::string::npos);
  EXPECT_EQ(help.err.find("min_af_diff_abs"), std::string::npos);
  // Not in the algorithm listing.
  EXPECT_EQ(runDriver(d(), "--help algo").err.find("GeneEditEvaluator"), std::string::npos);
}

TEST_F(GeneEdit, ErrorsLeaveNoOutput) {
  Fixture f(d());
  deletionFixture(f);
  f.write();
  write_file(path("ok.bed"), "chr1\t1000\t1040\ttgtA\n");
  write_file(path("noname.bed"), "chr1\t1000\t1040\ttgtA\nchr1\t2000\t2040\n");
  write_file(path("dup.bed"), "chr1\t1000\t1040\tzz\nchr1\t2000\t2040\tbb\nchr2\t100\t140\tzz\nchr2\t200\t240\tbb\n");
  write_file(path("slash.bed"), "chr1\t1000\t1040\ta/b\n");
  write_file(path("dots.bed"), "chr1\t1000\t1040\t../x\n");
  write_file(path("iv.list"), "chr1:1001-1040\n");
  write_file(path("t.vcf"), "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t1001\t.\tA\tC\t.\t.\t.\n");
  mkdir(path("sumdir").c_str(), 0755);
  mkdir(path("sumdir/out_summary.txt").c_str(), 0755);
  mkdir(path("tgtdir").c_str(), 0755);
  mkdir(path("tgtdir/out_tgtA_mutations.txt").c_str(), 0755);
  const std::string ts = "--treated_sample T ";
  struct Case {
    std::string args;
    std::string message;
    int status;  // 0: any non-zero
    std::string dir = "";
    bool noOutput = false;
  };
  const std::vector<Case> cases = {
      {ts + "--no_such_option 1", "GeneEditEvaluator: invalid option", 1},
      {ts + "--region_ext 10", "GeneEditEvaluator: invalid option", 1},
      {ts + "--min_af_diff_abs", "GeneEditEvaluator: invalid option", 1, "", true},
      {ts + "--min_base_qual 256", "GeneEditEvaluator: invalid min_base_qual 256", 1},
      {ts + "--min_map_qual -1", "GeneEditEvaluator: invalid min_map_qual -1", 1},
      {"--mock_sample M", "GeneEditEvaluator: missing treated_sample", 1},
      {ts + "--mock_sample T", "GeneEditEvaluator: conflict treated_sample and mock_sample", 1},
      {"--treated_sample Q", "GeneEditEvaluator: sample name Q is not in input\n", 1},
      {ts + "--mock_sample Q", "GeneEditEvaluator: sample name Q is not in input\n", 1},
      {ts + "--target_list none.bed", "GeneEditEvaluator: failed to open target list file none.bed", 0},
      {ts + "--target_list iv.list", "GeneEditEvaluator: invalid target list file iv.list", 0},
      {ts + "--target_list t.vcf", "GeneEditEvaluator: invalid target list file t.vcf", 0},
      {ts + "--target_list noname.bed", "GeneEditEvaluator: empty target name at chr1:2001-2040", 0},
      {ts + "--target_list dup.bed", "GeneEditEvaluator: multi targets with same name bb", 0},
      {ts + "--target_list slash.bed", "GeneEditEvaluator: invalid target name a/b", 0},
      {ts + "--target_list dots.bed", "GeneEditEvaluator: invalid target name ../x", 0},
      {ts + "--target_list ok.bed", "GeneEditEvaluator: Failed to open output file sumdir/out_summary.txt, Is a directory",
       0, "sumdir/"},
      {ts + "--target_list ok.bed",
       "GeneEditEvaluator: Failed to open output file tgtdir/out_tgtA_mutations.txt, Is a directory", 0, "tgtdir/"},
  };
  for (const Case& c : cases) {
    Outcome o = ge(c.args, c.noOutput ? "" : c.dir + "out");
    if (c.status) EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
    else EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    for (const char* out : {"out.vcf.gz", "out.vcf.gz.tbi", "out_summary.txt"}) {
      const std::string p = path(c.dir + out);
      struct stat st;
      EXPECT_FALSE(stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.args << " left " << out;
    }
    for (const char* suffix : kPerTarget) {
      const std::string p = path(c.dir + "out_tgtA" + suffix);
      struct stat st;
      EXPECT_FALSE(stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.args << " left " << suffix;
    }
    // No temporary file is left either.
    for (const std::string& name : testutil::list_dir(path(c.dir.empty() ? "." : c.dir)))
      EXPECT_NE(name[0], '.') << c.args << " left " << name;
  }
  // A failure inside the region pass names the target and ends the run
  // with the original message.
  Outcome inPass = ge(ts + "--target_list ok.bed", "tgtdir/out");
  EXPECT_NE(inPass.err.find("Got exception for region chr1:1001-1040\n"), std::string::npos) << inPass.err;
  // Missing inputs.
  Outcome noRef = runDriver(d(), "-i in.bam --algo GeneEditEvaluator --treated_sample T out");
  EXPECT_NE(noRef.status, 0);
  EXPECT_NE(noRef.err.find("GeneEditEvaluator: Missing reference"), std::string::npos) << noRef.err;
  Outcome noBam = runDriver(d(), "-r ref.fa --algo GeneEditEvaluator --treated_sample T out");
  EXPECT_NE(noBam.status, 0);
  EXPECT_NE(noBam.err.find("GeneEditEvaluator: Missing bam input"), std::string::npos) << noBam.err;
  Outcome none = runDriver(d(), "--algo GeneEditEvaluator --treated_sample T out");
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("GeneEditEvaluator: Missing reference and bam input"), std::string::npos) << none.err;
  Outcome noOut = ge("--treated_sample T", "");
  EXPECT_NE(noOut.err.find("GeneEditEvaluator: missing output file"), std::string::npos) << noOut.err;
  Outcome extra = ge("--treated_sample T", "a b");
  EXPECT_NE(extra.err.find("GeneEditEvaluator: extra argument after output"), std::string::npos) << extra.err;
}


// Random bases that match nowhere near where they are put.
std::string clipBases(size_t n, unsigned seed) { return randomBases(n, seed); }

std::vector<std::string>* recordAt(std::vector<std::vector<std::string>>& recs, const std::string& pos) {
  for (auto& r : recs)
    if (r[1] == pos) return &r;
  return nullptr;
}

TEST_F(GeneEdit, PileupCandidatesAndRecords) {
  Fixture f(d());
  const std::string& R = f.ref["chr1"];
  // A 150-base deletion, a 100-base deletion.
  f.add({"L150", "t", 200, 150, {{230, 'D', 150}}});
  f.add({"L100", "t", 600, 150, {{630, 'D', 100}}});
  // Read-through pair: both clips lie beyond the fragment; the same read
  // without a mate has a trailing clip that becomes <NON_REF>.
  f.add({"rt", "t", 1200, 100, {}, "", clipBases(50, 1), 99, 1200, 100});
  f.add({"rt", "t", 1200, 100, {}, clipBases(50, 2), "", 147, 1200, -100});
  f.add({"solo", "t", 1500, 100, {}, "", clipBases(50, 3)});
  // A leading clip equal to the reference before a known 5-base deletion
  // that ends where the read's alignment starts.
  for (int i = 0; i < 5; ++i) f.add({"dl" + std::to_string(i), "t", Locus(1800 + i), 150, {{1850, 'D', 5}}});
  f.add({"lc", "t", 1855, 100, {}, R.substr(1840, 10)});
  // Overlapping mates with one substitution, and three plain reads.
  f.add({"mp", "t", 2200, 100, {{2260, 'X'}}, "", "", 99, 2250, 150});
  f.add({"mp", "t", 2250, 100, {{2260, 'X'}}, "", "", 147, 2200, -150});
  for (int i = 0; i < 3; ++i) f.add({"p" + std::to_string(i), "t", 2180, 150});
  // A substitution and a 3-base deletion at one locus; one read has both.
  for (int i = 0; i < 2; ++i) f.add({"sds" + std::to_string(i), "t", 2550, 120, {{2600, 'X', 1, "G"}}});
  for (int i = 0; i < 2; ++i) f.add({"sdd" + std::to_string(i), "t", 2550, 120, {{2601, 'D', 3}}});
  f.add({"sdb", "t", 2550, 120, {{2600, 'X', 1, "G"}, {2601, 'D', 3}}});
  for (int i = 0; i < 2; ++i) f.add({"sdw" + std::to_string(i), "t", 2550, 120});
  for (int i = 0; i < 2; ++i) f.add({"mw" + std::to_string(i), "m", 2550, 120});
  // An insertion alone.
  for (int i = 0; i < 3; ++i) f.add({"in" + std::to_string(i), "t", 2900, 150, {{2950, 'I', 2, "GT"}}});
  // A lone substitution (treated depth 1).
  f.add({"lone", "t", 3300, 150, {{3350, 'X'}}});
  f.write();
  ASSERT_NE(R[2600], 'G');
  write_file(path("t.bed"), "chr1\t1840\t1870\tlcT\nchr1\t2255\t2265\tmpT\nchr1\t3340\t3360\tloneT\n");

  Outcome o = ge("--treated_sample T --mock_sample M --min_treat_depth 1 --target_list t.bed");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(run("bcftools norm --check-ref e -f '" + path("ref.fa") + "' '" + path("out.vcf.gz") + "' -Ou -o /dev/null"),
            0);
  auto recs = vcf();
  for (const auto& r : recs) {
    EXPECT_EQ(r[9].substr(0, 4), "./.:") << r[1];
    EXPECT_EQ(r[10].substr(0, 4), "./.:") << r[1];
    // The mock sample supports nothing: its ReadHash values are ".".
    auto m = split(r[10], ':');
    for (const std::string& h : split(m[3], ',')) EXPECT_EQ(h, ".") << r[1];
  }
  // 150-base deletion: <NON_REF> under the anchor; 100 bases: a deletion.
  auto* r = recordAt(recs, "230");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[3], R.substr(229, 1));
  EXPECT_EQ((*r)[4], "<NON_REF>");
  r = recordAt(recs, "630");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[3], R.substr(629, 101));
  EXPECT_EQ((*r)[4], R.substr(629, 1));
  // Read-through clips give nothing; the lone read's clip gives <NON_REF>.
  for (const auto& x : recs) {
    const int p = std::stoi(x[1]);
    EXPECT_FALSE(p > 1190 && p < 1320) << p;
  }
  r = recordAt(recs, "1600");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[4], "<NON_REF>");
  // The clipped read supports the deletion (candidate's own read hashes).
  auto lc = table(read_file(path("out_lcT_mutations.txt")));
  ASSERT_EQ(lc.size(), 2u);
  EXPECT_EQ(lc[1][1], "1850");
  EXPECT_EQ(lc[1][9], "6");
  EXPECT_NE(lc[1][5].find(geneedit::readHashText(geneedit::readHashKey("lc"))), std::string::npos);
  EXPECT_EQ(table(read_file(path("out_lcT_non_ref.txt"))).size(), 1u);
  EXPECT_FALSE(recordAt(recs, "1855"));
  // Mates: twice in the alt count, once in the read hashes and in AD.
  auto mp = table(read_file(path("out_mpT_mutations.txt")));
  ASSERT_EQ(mp.size(), 2u);
  EXPECT_EQ(mp[1][9], "2");
  EXPECT_EQ(mp[1][5], geneedit::readHashText(geneedit::readHashKey("mp")));
  r = recordAt(recs, "2261");
  ASSERT_TRUE(r);
  EXPECT_EQ(split((*r)[9], ':')[1], "3,1");
  // Substitution and 3-base deletion at one locus: a 4-base REF; the read
  // with both counts for both ALTs and not for REF.
  r = recordAt(recs, "2601");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[3], R.substr(2600, 4));
  auto alts = split((*r)[4], ',');
  ASSERT_EQ(alts.size(), 2u);
  const std::string subAlt = "G" + R.substr(2601, 3), delAlt = R.substr(2600, 1);
  const size_t si = alts[0] == subAlt ? 0 : 1;
  EXPECT_EQ(alts[si], subAlt);
  EXPECT_EQ(alts[1 - si], delAlt);
  auto t = split((*r)[9], ':');
  auto ad = split(t[1], ',');
  EXPECT_EQ(ad[0], "2");
  EXPECT_EQ(ad[1], "3");
  EXPECT_EQ(ad[2], "3");
  EXPECT_EQ(t[2], "8");
  const std::string both = geneedit::readHashText(geneedit::readHashKey("sdb"));
  for (const std::string& h : split(t[3], ',')) EXPECT_NE(h.find(both), std::string::npos);
  EXPECT_EQ(split((*r)[7], '=')[1].size(), std::string("0.000,0.000").size());
  // An insertion alone: a 1-base REF.
  r = recordAt(recs, "2950");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[3], R.substr(2949, 1));
  EXPECT_EQ((*r)[4], R.substr(2949, 1) + "GT");
  // The lone substitution (inside a target, so its locus is active):
  // written only with a depth filter it passes, or with debug.
  EXPECT_TRUE(recordAt(recs, "3351"));
  ASSERT_EQ(ge("--treated_sample T --target_list t.bed", "deflt").status, 0);
  auto plain = vcf("deflt.vcf.gz");
  EXPECT_FALSE(recordAt(plain, "3351"));
  EXPECT_FALSE(recordAt(plain, "2261"));
  Outcome dbg = ge("--treated_sample T --target_list t.bed --debug 1", "dbg");
  ASSERT_EQ(dbg.status, 0) << dbg.err;
  auto debugged = vcf("dbg.vcf.gz");
  EXPECT_TRUE(recordAt(debugged, "3351"));
  // Filter 1 alone is never used by the metric pass, even with debug.
  auto mpDbg = table(read_file(path("dbg_mpT_mutations.txt")));
  ASSERT_EQ(mpDbg.size(), 1u);
  EXPECT_EQ(mpDbg[0].back(), "flag");
}

TEST_F(GeneEdit, TargetMetricsCountReadsOncePerTarget) {
  Fixture f(d());
  // Target [3600, 3640); 20 treated reads.
  std::vector<ReadSpec> reads;
  for (int i = 0; i < 20; ++i) reads.push_back({"r" + std::to_string(i), "t", Locus(3520 + i)});
  reads[0].edits = reads[1].edits = {{3639, 'X'}};                       // last base
  reads[2].edits = reads[3].edits = {{3640, 'I', 1, "G"}};               // anchored at the last base
  reads[4].edits = {{3610, 'X'}, {3620, 'D', 2}};                        // substitution and deletion
  reads[5].edits = {{3605, 'D', 3}, {3630, 'I', 2, "TT"}};               // two indels
  reads[6].edits = {{3580, 'D', 30}};                                    // anchored before, reaching in
  reads[7] = {"r7", "t", 3475, 150, {}, "", clipBases(10, 9)};           // soft clip only
  for (const ReadSpec& r : reads) f.add(r);
  f.write();
  write_file(path("t.bed"), "chr1\t3600\t3640\tmt\n");
  Outcome o = ge("--treated_sample T --target_list t.bed");
  ASSERT_EQ(o.status, 0) << o.err;
  auto s = summaryRow(read_file(path("out_summary.txt")), "mt");
  const std::map<std::string, std::string> want = {
      {"total_reads_treatment", "20"}, {"treatment_Substitutions", "3"}, {"treatment_Deletions", "3"},
      {"treatment_Insertions", "3"},   {"treatment_Indels", "5"},        {"treatment_NON_REF", "1"},
      {"treatment_Modified_without_NON_REF", "7"}, {"treatment_Modified_with_NON_REF", "8"},
      {"treatment_Modified_without_NON_REF%", "35.00"}, {"treatment_Modified_with_NON_REF%", "40.00"},
      {"total_reads_control", "0"}};
  for (const auto& [k, v] : want) EXPECT_EQ(s[k], v) << k;

  // Per position: the substitution at the last base, the insertion one
  // past it, both events of r4, the deletions reaching in; no NON_REF.
  auto freq = table(read_file(path("out_mt_mutations_frequency_treatment.txt")));
  ASSERT_EQ(freq.size(), 42u);
  std::map<int, std::vector<std::string>> at;
  for (size_t i = 1; i < freq.size(); ++i) at[std::stoi(freq[i][0])] = freq[i];
  EXPECT_EQ(at[3639][1], "2");
  EXPECT_EQ(at[3640][2], "2");
  EXPECT_EQ(at[3610][1], "1");
  EXPECT_EQ(at[3620][3], "1");
  EXPECT_EQ(at[3621][3], "1");
  EXPECT_EQ(at[3622][3], "0");
  EXPECT_EQ(at[3600][3], "1");  // r6
  EXPECT_EQ(at[3606][3], "2");  // r5 and r6
  EXPECT_EQ(at[3610][3], "0");
  EXPECT_EQ(at[3630][2], "1");
  EXPECT_EQ(at[3624][5], "0");  // the soft clip is not a position event
  EXPECT_EQ(at[3639][10], "10.00");
  auto nuc = table(read_file(path("out_mt_nucleotide_frequency_treatment.txt")));
  ASSERT_EQ(nuc.size(), 42u);
  for (size_t i = 1; i < nuc.size(); ++i) {
    int sum = 0;
    for (int k = 2; k < 7; ++k) sum += std::stoi(nuc[i][size_t(k)]);
    EXPECT_EQ(sum, 20) << nuc[i][0];
  }
  // Indel sizes: negative first, every indel read in each of its sizes.
  auto sizes = table(read_file(path("out_mt_normalized_indel_size_ratio_treatment.txt")));
  ASSERT_EQ(sizes.size(), 6u);
  const std::vector<std::string> order = {"-30", "-3", "-2", "1", "2"};
  double total = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(sizes[i + 1][0], order[i]);
    total += std::stod(sizes[i + 1][1]);
  }
  EXPECT_EQ(sizes[4][1], "33.33");
  EXPECT_NEAR(total, 100, 0.05);
  // The <NON_REF> table holds the clip.
  auto nr = table(read_file(path("out_mt_non_ref.txt")));
  ASSERT_EQ(nr.size(), 2u);
  EXPECT_EQ(nr[1][1], "3625");
  EXPECT_EQ(nr[1][4], "<NON_REF>");
}

TEST_F(GeneEdit, MockDecidesWhichReadsAreEdited) {
  Fixture f(d());
  // Substitution in 40% of treated reads and 95% of mock reads.
  f.addMany("t", "t", 50, 900, 1, {{1020, 'X'}}, [](int i) { return i % 5 < 2; });
  f.addMany("m", "m", 40, 900, 1, {{1020, 'X'}}, [](int i) { return i >= 2; });
  // Low treated depth and a change too small: filter 1|16.
  f.addMany("lt", "t", 8, 1900, 1, {{2020, 'X'}}, [](int i) { return i == 0; });
  f.addMany("lm", "m", 20, 1900, 1, {{2020, 'X'}}, [](int i) { return i < 2; });
  // Low treated depth alone: filter 1.
  f.addMany("ot", "t", 5, 2900, 1, {{3020, 'X'}}, [](int i) { return i == 0; });
  f.write();
  write_file(path("t.bed"), "chr1\t1000\t1040\tinv\nchr1\t2000\t2040\tlowT\nchr1\t3000\t3040\toneT\n");
  const std::string base = "--treated_sample T --mock_sample M --target_list t.bed --max_fisher_pv 1";
  ASSERT_EQ(ge(base).status, 0);
  auto s = summaryRow(read_file(path("out_summary.txt")), "inv");
  EXPECT_EQ(s["treatment_Substitutions"], "30");
  EXPECT_EQ(s["treatment_Substitutions%"], "60.00");
  EXPECT_EQ(s["control_Substitutions"], "2");
  EXPECT_EQ(s["control_Substitutions%"], "5.00");
  auto low = summaryRow(read_file(path("out_summary.txt")), "lowT");
  EXPECT_EQ(low["total_reads_treatment"], "8");
  EXPECT_EQ(low["treatment_Substitutions"], "0");
  EXPECT_EQ(table(read_file(path("out_lowT_mutations.txt"))).size(), 1u);
  Outcome dbg = ge(base + " --debug 1", "dbg");
  ASSERT_EQ(dbg.status, 0) << dbg.err;
  auto lowDbg = table(read_file(path("dbg_lowT_mutations.txt")));
  ASSERT_EQ(lowDbg.size(), 2u);
  EXPECT_EQ(lowDbg[1].back(), "C");
  EXPECT_EQ(summaryRow(read_file(path("dbg_summary.txt")), "lowT")["treatment_Substitutions"], "0");
  auto inv = table(read_file(path("dbg_inv_mutations.txt")));
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[1].back(), "E");
  EXPECT_EQ(table(read_file(path("dbg_oneT_mutations.txt"))).size(), 1u);
  EXPECT_TRUE(recordAt(*std::make_unique<std::vector<std::vector<std::string>>>(vcf("dbg.vcf.gz")), "3021"));
}

TEST_F(GeneEdit, SameOutputsForAnyShardingAndThreads) {
  Fixture f(d());
  deletionFixture(f, false);
  // Reads that start after a shard border at 1010 and carry a substitution
  // inside the target.
  f.addMany("late", "t", 10, 1011, 1, {{1030, 'X'}}, [](int i) { return i % 2 == 0; });
  f.addMany("c", "t", 30, 2000, 2, {{2100, 'I', 1, "A"}}, [](int i) { return i % 3 == 0; });
  f.write();
  write_file(path("t.bed"), "chr1\t1000\t1040\ttgtA\nchr1\t2090\t2120\ttgtB\n");
  const std::string base = "--treated_sample T --mock_sample M --target_list t.bed";
  auto body = [&](const std::string& out) {
    return run_output("gzip -dc '" + path(out + ".vcf.gz") + "' | grep -v '^##'");
  };
  ASSERT_EQ(runDriver(d(), "-t 1 -r ref.fa -i in.bam --algo GeneEditEvaluator " + base + " one").status, 0);
  const std::string summary = read_file(path("one_summary.txt"));
  ASSERT_EQ(table(summary).size(), 3u);
  EXPECT_EQ(summaryRow(summary, "tgtA")["treatment_Substitutions"], "5");
  for (const char* opts : {"-t 3", "-t 3 --traverse_param 1010/100", "-t 2 --traverse_param 500/37"}) {
    const std::string out = std::string("s") + std::to_string(opts[3] - '0') + std::to_string(strlen(opts));
    Outcome o = runDriver(d(), std::string(opts) + " -r ref.fa -i in.bam --algo GeneEditEvaluator " + base + " " + out);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(path(out + "_summary.txt")), summary) << opts;
    EXPECT_EQ(body(out), body("one")) << opts;
    for (const char* t : {"tgtA", "tgtB"})
      for (const char* suffix : kPerTarget)
        EXPECT_EQ(read_file(path(out + "_" + t + suffix)), read_file(path(std::string("one_") + t + suffix)))
            << opts << " " << t << suffix;
  }
  // An interval that leaves a target's start out: no line for it.
  ASSERT_EQ(runDriver(d(), "--interval chr1:1011-4000 -r ref.fa -i in.bam --algo GeneEditEvaluator " + base + " iv")
                .status,
            0);
  const std::string ivSummary = read_file(path("iv_summary.txt"));
  EXPECT_TRUE(summaryRow(ivSummary, "tgtA").empty());
  EXPECT_EQ(summaryRow(ivSummary, "tgtB"), summaryRow(summary, "tgtB"));
  EXPECT_FALSE(file_exists(path("iv_tgtA_mutations.txt")));
}

// Two targets near the contig's end, each in an interval of its own (or in
// shards of its own): every shard's engine reads on to the contig end, and
// the second shard's records still reach the output.
TEST_F(GeneEdit, TargetsNearTheContigEndInIntervalsOfTheirOwn) {
  Fixture f(d());
  f.addMany("t", "t", 50, 3200, 1, {{3320, 'D', 5}}, [](int i) { return i % 5 < 2; });
  f.addMany("m", "m", 50, 3200, 1, {}, [](int) { return false; });
  f.addMany("u", "t", 50, 3600, 1, {{3720, 'I', 1, "A"}}, [](int i) { return i % 3 == 0; });
  f.addMany("v", "m", 50, 3600, 1, {}, [](int) { return false; });
  f.write();
  write_file(path("t.bed"), "chr1\t3300\t3340\ttgtA\nchr1\t3700\t3740\ttgtB\n");
  const std::string base = "--treated_sample T --mock_sample M --target_list t.bed";
  auto body = [&](const std::string& out) {
    return run_output("gzip -dc '" + path(out + ".vcf.gz") + "' | grep -v '^#'");
  };
  ASSERT_EQ(runDriver(d(), "-r ref.fa -i in.bam --algo GeneEditEvaluator " + base + " whole").status, 0);
  const std::string whole = body("whole");
  ASSERT_NE(whole.find("chr1\t3320\t"), std::string::npos) << whole;
  ASSERT_NE(whole.find("chr1\t3720\t"), std::string::npos) << whole;
  for (const char* opts : {"--interval chr1:3201-3450 --interval chr1:3551-3900", "--traverse_param 3500/100"}) {
    Outcome o = runDriver(d(), std::string(opts) + " -r ref.fa -i in.bam --algo GeneEditEvaluator " + base + " part");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(body("part"), whole) << opts;
    EXPECT_EQ(summaryRow(read_file(path("part_summary.txt")), "tgtB"),
              summaryRow(read_file(path("whole_summary.txt")), "tgtB"))
        << opts;
  }
}

TEST(GeneEditHash, ReadHashes) {
  EXPECT_EQ(geneedit::readHashText(geneedit::readHashKey("")), "AAAAA");
  // h = 'a' = 97: bits 0-5 = 33 'h', bits 6-11 = 1 'B'.
  EXPECT_EQ(geneedit::readHashText(geneedit::readHashKey("a")), "hBAAA");
  // Numeric order of keys is byte order of texts.
  std::vector<std::string> names = {"r1", "read/2", "x", "frag_77", "AAAA", "zz9"};
  std::vector<uint64_t> keys;
  for (const auto& n : names) keys.push_back(geneedit::readHashKey(n.c_str()));
  for (uint64_t a : keys)
    for (uint64_t b : keys)
      EXPECT_EQ(a < b, geneedit::readHashText(a) < geneedit::readHashText(b));
  geneedit::ReadHashSet x = {1, 3, 5}, y = {3, 4};
  EXPECT_EQ(geneedit::setUnion(x, y), (geneedit::ReadHashSet{1, 3, 4, 5}));
  EXPECT_EQ(geneedit::setMinus(x, y), (geneedit::ReadHashSet{1, 5}));
  EXPECT_EQ(geneedit::joinHashes({}), ".");
}

// The one-sided test against scipy: 'less' below the mode of the
// hypergeometric distribution of the treated alt count, 'greater' above
// it, the smaller of the two at the mode.
TEST(GeneEditFisher, AgainstScipy) {
  const std::vector<std::array<int, 4>> cases = {
      {20, 2, 50, 50}, {1, 2, 7, 18},   {0, 5, 30, 25},   {3, 3, 3, 3},  {12, 1, 2, 30},  {0, 0, 10, 10},
      {5, 0, 0, 5},    {40, 38, 60, 2}, {2, 9, 98, 91},   {1, 0, 0, 1},  {7, 20, 300, 90}, {0, 1, 1000, 3},
      {9, 1, 1, 9},    {4, 6, 96, 4},   {1, 1, 200, 3}};
  std::string args;
  for (const auto& c : cases)
    args += " " + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
            std::to_string(c[3]);
  int st = 0;
  const std::string out = run_output(std::string(testutil::test_python()) +
                                         " " PELMORIX_SOURCE_DIR "/tests/driver/geneedit_sim.py fisher" + args,
                                     &st);
  ASSERT_EQ(st, 0) << out;
  auto lines = split(out, '\n');
  ASSERT_EQ(lines.size(), cases.size()) << out;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const double want = std::stod(lines[i]);
    const double got = geneedit::oneSidedFisher(c[0], c[1], c[2], c[3]);
    EXPECT_NEAR(got, want, 1e-9 * std::max(want, 1e-300)) << c[0] << "," << c[1] << "," << c[2] << "," << c[3];
    EXPECT_LE(got, 1.0);
  }
}


// Simulated amplicons: art_illumina pairs per allele with exact counts,
// aligned with bwa mem; the simulation's truth, a pysam recomputation and
// scipy judge the run (geneedit_sim.py judge), then the outputs must not
// depend on threads or shard borders.
TEST(GeneEditSim, AmpliconsAgainstTruth) {
  for (const char* tool : {"art_illumina", "bwa", "samtools", "bcftools", "tabix"})
    if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool;
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string sim = std::string(testutil::test_python()) + " " PELMORIX_SOURCE_DIR "/tests/driver/geneedit_sim.py";
  ASSERT_EQ(run(sim + " sim '" + d + "'"), 0);
  const std::string inputs = "-r ref.fa -i t.bam -i m.bam -i x.bam";
  const std::string algo = " --algo GeneEditEvaluator --treated_sample T --mock_sample M --target_list targets.bed "
                           "--min_af 0.02 ";
  Outcome o = runDriver(d, inputs + " -t 8" + algo + "out");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(run("bcftools norm --check-ref e -f '" + d + "/ref.fa' '" + d + "/out.vcf.gz' -Ou -o /dev/null 2>/dev/null"),
            0);
  EXPECT_EQ(run("tabix -l '" + d + "/out.vcf.gz' >/dev/null"), 0);
  int st = 0;
  const std::string verdict = run_output(sim + " judge '" + d + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << verdict;

  // Every file the same at one thread and with shard borders (one target
  // lies across the border at 20000).
  auto body = [&](const std::string& out) {
    return run_output("gzip -dc '" + d + "/" + out + ".vcf.gz' | grep -v '^##PelmorixCommandLine'");
  };
  const std::vector<std::string> names = testutil::list_dir(d);
  for (const char* opts : {"-t 1", "-t 4 --traverse_param 20000/1000"}) {
    const std::string out = opts[3] == '1' ? "one" : "shards";
    Outcome r = runDriver(d, inputs + " " + opts + algo + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(body(out), body("out")) << opts;
    int files = 0;
    for (const std::string& n : names)
      if (n.rfind("out_", 0) == 0) {
        EXPECT_EQ(read_file(d + "/" + out + n.substr(3)), read_file(d + "/" + n)) << opts << " " << n;
        ++files;
      }
    EXPECT_GT(files, 100);
  }
  // An interval without the first target's start: no line for it.
  const std::string first = split(read_file(d + "/targets.bed"), '\n')[0];
  const auto cols = split(first, '\t');
  Outcome iv = runDriver(d, inputs + " --interval chrS:" + std::to_string(std::stoi(cols[1]) + 2) + "-110000" + algo +
                                "iv");
  ASSERT_EQ(iv.status, 0) << iv.err;
  auto ivRows = table(read_file(d + "/iv_summary.txt"));
  EXPECT_EQ(ivRows.size(), 20u);
  for (const auto& r : ivRows) EXPECT_NE(r[0], cols[3]);
  EXPECT_FALSE(file_exists(d + "/iv_" + cols[3] + "_mutations.txt"));
  // Without the mock: no control tables, control columns 0.
  Outcome nm = runDriver(d, inputs + " -t 8 --algo GeneEditEvaluator --treated_sample T --target_list targets.bed "
                                     "--min_af 0.02 nm");
  ASSERT_EQ(nm.status, 0) << nm.err;
  auto nmRows = table(read_file(d + "/nm_summary.txt"));
  ASSERT_EQ(nmRows.size(), 21u);
  for (size_t i = 1; i < nmRows.size(); ++i) {
    for (size_t k = 0; k < nmRows[0].size(); ++k)
      if (nmRows[0][k].rfind("control_", 0) == 0 || nmRows[0][k] == "total_reads_control") {
        EXPECT_TRUE(nmRows[i][k] == "0" || nmRows[i][k] == "0.00") << nmRows[i][0] << " " << nmRows[0][k]; }
    EXPECT_FALSE(file_exists(d + "/nm_" + nmRows[i][0] + "_mutations_frequency_control.txt"));
    EXPECT_FALSE(file_exists(d + "/nm_" + nmRows[i][0] + "_nucleotide_frequency_control.txt"));
  }
}

}  // namespace

