// Variant recalibration through driver: VarCal on a synthetic call set whose
// annotations come from known good and bad mixtures, judged by independent
// Python recomputations (closed-form one-component models, tranches, the
// FILTER values of ApplyVarCal), accuracy against the true likelihood
// ratio, thread and part invariance, and the error paths; and VarCal after
// Videdirozu on simulated reads of a genome with segmental duplications and
// diverged copies that the reference lacks.
#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/built_once.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using testutil::file_exists;
using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::write_file;

namespace {

const std::string kScripts = PELMORIX_SOURCE_DIR "/tests/driver/vqsr/";
const std::string kResources =
    "--resource truth.vcf.gz --resource_param truth,known=false,training=true,truth=true,prior=12 "
    "--resource known.vcf.gz --resource_param known,known=true,prior=2 ";
const std::string kAnnotations = "--annotation A1 --annotation A2 --annotation A3 --annotation A4 ";

class VarCalRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"bcftools", "bgzip", "tabix", "samtools"})
      ASSERT_TRUE(testutil::have_tool(tool)) << tool << " missing: install bcftools, tabix and samtools";
    // A small set for most runs, a larger one (5 annotations) for accuracy:
    // simulated once per build tree, copied into this process's folder.
    const std::string make =
        "/usr/bin/python3 " + kScripts + "vqsr_sim.py 7 3000 4 && mkdir big && cd big && "
        "/usr/bin/python3 " + kScripts + "vqsr_sim.py 9 50000 5";
    const std::string index =
        "samtools faidx ref.fa && for f in calls truth known; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done";
    const std::string key = make + "\n" + index + "\n" + testutil::files_key({kScripts + "vqsr_sim.py"});
    const std::string set = testutil::built_once("vqsr_sets", key, [&](const std::string& d) {
      const std::string in = "cd '" + d + "' && ";
      return run(in + make) == 0 && run(in + index) == 0 && run(in + "cd big && " + index) == 0;
    });
    dir = new testutil::TempDir;
    ASSERT_FALSE(set.empty()) << "the simulator needs python3-numpy and python3-scipy";
    ASSERT_EQ(run("cp -R '" + set + "/.' '" + dir->path() + "'"), 0);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string cd() { return "cd '" + dir->path() + "' && "; }
  static Outcome varCal(const std::string& extra, const std::string& out, const std::string& threads = "3") {
    return runDriver(dir->path(), "-r ref.fa -t " + threads + " --algo VarCal --vcf calls.vcf.gz " + kResources +
                                      kAnnotations + extra + " " + out);
  }
  static std::string check(const std::string& args, int* status) {
    return run_output(cd() + "/usr/bin/python3 " + kScripts + "vqsr_check.py " + args + " 2>&1", status);
  }
  // The file's text without the provenance lines, which differ in date,
  // output name and thread count (decompressed when .gz).
  static std::string undated(const std::string& name) {
    std::string cmd = name.size() > 3 && name.substr(name.size() - 3) == ".gz" ? "zcat " : "cat ";
    return run_output(cd() + cmd + name + " | grep -v '^##PelmorixCommandLine'");
  }
  static testutil::TempDir* dir;
};
testutil::TempDir* VarCalRun::dir = nullptr;

TEST_F(VarCalRun, RecalibratesAndWritesItsFiles) {
  Outcome o = varCal("--tranches_file snp.tranches --plot_file snp.plot --plot_simu_steps 4", "recal.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("data size = "), std::string::npos);
  EXPECT_NE(o.err.find("positive training data size "), std::string::npos);
  EXPECT_NE(o.err.find("negative training data size "), std::string::npos);
  // Debug lines only with --debug.
  EXPECT_EQ(o.err.find("reorder annotations"), std::string::npos);
  EXPECT_EQ(o.err.find("srand "), std::string::npos);
  EXPECT_EQ(o.err.find(": mean = "), std::string::npos);

  ASSERT_TRUE(file_exists(dir->file("recal.vcf.gz.tbi")));
  int status = -1;
  std::string header = run_output(cd() + "bcftools view -h recal.vcf.gz", &status);
  ASSERT_EQ(status, 0);
  // The header lines in their order.
  std::vector<std::string> order = {"##fileformat=VCFv4.2", "##INFO=<ID=END,", "##INFO=<ID=NEGATIVE_TRAIN_SITE,",
                                    "##INFO=<ID=POSITIVE_TRAIN_SITE,", "##INFO=<ID=VQSLOD,", "##INFO=<ID=culprit,",
                                    "##PelmorixCommandLine.VarCal=<ID=VarCal,Version=\"pelmorix-vuridera-202503.02\",,CommandLine=\"",
                                    "##contig=<ID=chr1,length=150000", "##contig=<ID=chr2,length=100000",
                                    "##reference=file://", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"};
  std::string raw = run_output(cd() + "zcat recal.vcf.gz | sed -e 's/Date=\"[^\"]*\"//'");
  size_t at = 0;
  for (const std::string& line : order) {
    size_t p = raw.find(line, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << line;
    at = p;
  }
  std::string first = run_output(cd() + "zcat recal.vcf.gz | grep -v '^#' | head -1");
  EXPECT_TRUE(first.find("\t.\tN\t<VQSR>\t.\t.\tEND=") != std::string::npos) << first;
  EXPECT_TRUE(first.find(";VQSLOD=") != std::string::npos && first.find(";culprit=A") != std::string::npos) << first;
  // VQSLOD with four decimals.
  std::string lods =
      run_output(cd() + "zcat recal.vcf.gz | grep -v '^#' | grep -cvE ';VQSLOD=-?[0-9]+\\.[0-9]{4};culprit='");
  EXPECT_EQ(lods, "0\n");

  std::string r = check("tranches calls.vcf.gz truth.vcf.gz known.vcf.gz recal.vcf.gz snp.tranches 90,99,99.9,100", &status);
  EXPECT_EQ(status, 0) << r;
  std::string tr = read_file(dir->file("snp.tranches"));
  for (const char* band : {"VQSRTrancheSNP0.00to90.00", "VQSRTrancheSNP90.00to99.00", "VQSRTrancheSNP99.00to99.90",
                           "VQSRTrancheSNP99.90to100.00"})
    EXPECT_NE(tr.find(band), std::string::npos) << band;

  // Plot data: 4 annotations give 6 pairs of tables, each grid (4+1)^2 rows.
  std::string plot = read_file(dir->file("snp.plot"));
  int data = 0, simu = 0, rows = 0;
  std::istringstream in(plot);
  std::string line;
  bool inSimu = false;
  while (std::getline(in, line)) {
    if (line.rfind("#SNP_vqsr_data_", 0) == 0) ++data, inSimu = false;
    else if (line.rfind("#SNP_vqsr_simu_", 0) == 0) ++simu, inSimu = true;
    else if (inSimu && line.find(",lod") == std::string::npos) ++rows;
  }
  EXPECT_EQ(data, 6);
  EXPECT_EQ(simu, 6);
  EXPECT_EQ(rows, 6 * 25);
  EXPECT_NE(plot.find("#SNP_vqsr_data_0_1\n"), std::string::npos);
  EXPECT_NE(plot.find(",outcome,training,known\n"), std::string::npos);
}

TEST_F(VarCalRun, RanksSitesLikeTheTrueLikelihoodRatio) {
  Outcome o = runDriver(dir->file("big"), "-r ref.fa -t 4 --algo VarCal --vcf calls.vcf.gz " + kResources +
                                              kAnnotations + "--annotation A5 --tranches_file big.tranches big.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  int status = -1;
  std::string r = run_output("cd '" + dir->file("big") + "' && /usr/bin/python3 " + kScripts +
                                 "vqsr_check.py accuracy sites.tsv big.vcf.gz 2>&1",
                             &status);
  EXPECT_EQ(status, 0) << r;
}

TEST_F(VarCalRun, OneComponentModelsHaveTheirClosedForm) {
  Outcome o = varCal("--tranches_file one.tranches --max_gaussians 1 --max_neg_gaussians 1 --debug 1", "one.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  write_file(dir->file("one.err"), o.err);
  int status = -1;
  std::string r = check("closed calls.vcf.gz truth.vcf.gz one.vcf.gz one.err", &status);
  EXPECT_EQ(status, 0) << r;
  EXPECT_NE(o.err.find("srand 47382911 training size "), std::string::npos);
  EXPECT_NE(o.err.find("an[0] A1: mean = "), std::string::npos);
}

TEST_F(VarCalRun, OutputDoesNotDependOnThreadsAndRepeatsWithItsSeed) {
  for (const char* t : {"1", "2", "8"}) {
    Outcome o = varCal(std::string("--tranches_file t") + t + ".tranches --plot_file t" + t +
                           ".plot --plot_sample_size 200 --plot_simu_steps 3 --partsize 500",
                       std::string("t") + t + ".vcf.gz", t);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  for (const char* t : {"t2", "t8"}) {
    const std::string other(t);
    EXPECT_EQ(undated("t1.vcf.gz"), undated(other + ".vcf.gz")) << other;
    EXPECT_EQ(read_file(dir->file("t1.tranches")), read_file(dir->file(other + ".tranches"))) << other;
    EXPECT_EQ(read_file(dir->file("t1.plot")), read_file(dir->file(other + ".plot"))) << other;
  }
  // With --consistent the part size does not matter either.
  for (const char* p : {"1", "131072"}) {
    Outcome o = varCal(std::string("--consistent --max_iter 4 --tranches_file c") + p + ".tranches --partsize " + p,
                       std::string("c") + p + ".vcf.gz", "2");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  EXPECT_EQ(undated("c1.vcf.gz"), undated("c131072.vcf.gz"));
  // Another seed changes the result; seed 0 draws one from /dev/urandom.
  Outcome s = varCal("--tranches_file s.tranches --srand 99 --partsize 500", "s.vcf.gz", "2");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_NE(undated("s.vcf.gz"), undated("t1.vcf.gz"));
  Outcome z = varCal("--tranches_file z.tranches --srand 0 --debug 1 --max_iter 3", "z.vcf.gz", "2");
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(z.err.find("srand 0 training"), std::string::npos) << z.err.substr(z.err.find("srand "), 60);
}

TEST_F(VarCalRun, AppliesTranchesAndCutoffs) {
  Outcome snp = varCal("--tranches_file a_snp.tranches", "a_snp.vcf.gz");
  ASSERT_EQ(snp.status, 0) << snp.err;
  Outcome indel = varCal("--var_type INDEL --max_gaussians 2 --tranches_file a_indel.tranches", "a_indel.vcf.gz");
  ASSERT_EQ(indel.status, 0) << indel.err;
  const std::string models =
      "--vqsr_model var_type=SNP,recal=a_snp.vcf.gz,tranches_file=a_snp.tranches,sensitivity=99 "
      "--vqsr_model var_type=INDEL,recal=a_indel.vcf.gz,tranches_file=a_indel.tranches,vqslod_cutoff=-3.5 ";
  for (const char* t : {"1", "8"}) {
    Outcome o = runDriver(dir->path(), std::string("-r ref.fa -t ") + t +
                                           " --algo ApplyVarCal --vcf calls.vcf.gz --ignore_input_filters LowQual " +
                                           models + "applied" + t + ".vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  EXPECT_EQ(undated("applied1.vcf.gz"), undated("applied8.vcf.gz"));
  ASSERT_TRUE(file_exists(dir->file("applied1.vcf.gz.tbi")));
  int status = -1;
  run_output(cd() + "bcftools view -h applied1.vcf.gz", &status);
  ASSERT_EQ(status, 0);
  std::string header = run_output(cd() + "zcat applied1.vcf.gz | grep '^#'");
  EXPECT_NE(header.find("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < -3.500000\">"), std::string::npos);
  EXPECT_NE(header.find("##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description=\"Truth sensitivity tranche level "
                        "for SNP model at VQS Lod < "),
            std::string::npos);
  EXPECT_NE(header.find("##FILTER=<ID=PASS,Description=\"Passed all filters\">"), std::string::npos);
  EXPECT_NE(header.find("##PelmorixCommandLine.ApplyVarCal=<ID=ApplyVarCal,"), std::string::npos);
  // The recalibration command lines and ours come right before #CHROM when
  // the input has no command-line run.
  size_t chrom = header.find("#CHROM");
  size_t own = header.find("##PelmorixCommandLine.ApplyVarCal");
  size_t recal = header.find("##PelmorixCommandLine.VarCal");
  EXPECT_TRUE(recal < own && own < chrom && header.find("##INFO=<ID=VQSLOD") < recal) << header;
  std::string r = check("apply calls.vcf.gz applied1.vcf.gz LowQual SNP:a_snp.vcf.gz:a_snp.tranches:99:- "
                        "INDEL:a_indel.vcf.gz:a_indel.tranches:-:-3.5",
                        &status);
  EXPECT_EQ(status, 0) << r;

  // A recalibration file that covers 30 of the call set's records: the
  // others keep their FILTER, and one line says how many.
  ASSERT_EQ(run(cd() + "(zcat a_snp.vcf.gz | grep '^#'; zcat a_snp.vcf.gz | grep -v '^#' | head -30) | bgzip -c > "
                       "part.vcf.gz && tabix -p vcf part.vcf.gz"),
            0);
  Outcome part = runDriver(dir->path(), "-r ref.fa --algo ApplyVarCal --vcf calls.vcf.gz --recal part.vcf.gz "
                                        "--tranches_file a_snp.tranches --sensitivity 99 part_applied.vcf.gz");
  ASSERT_EQ(part.status, 0) << part.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(part.err, m,
                                std::regex("ApplyVarCal: warning: ([0-9]+) of ([0-9]+) SNP records have no record in "
                                           "the recalibration file part.vcf.gz and no VQSLOD of their own; they keep "
                                           "their FILTER\n")))
      << part.err;
  const long missing = std::stol(m[1]), applied = std::stol(m[2]);
  EXPECT_GE(missing, applied - 30);
  EXPECT_GT(missing, 0);
  const std::string kept = run_output(cd() + "bcftools view -H -i 'INFO/VQSLOD!=\".\"' part_applied.vcf.gz | wc -l");
  EXPECT_EQ(std::stol(kept), applied - missing);
  Outcome whole = runDriver(dir->path(), "-r ref.fa --algo ApplyVarCal --vcf calls.vcf.gz --recal a_snp.vcf.gz "
                                         "--tranches_file a_snp.tranches --sensitivity 99 whole_applied.vcf.gz");
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err.find("no record in the recalibration file"), std::string::npos) << whole.err;
}

// Filtered resource records and "." alleles label nothing; a bad resource
// marks the site whatever its record's type.
TEST_F(VarCalRun, ResourceLabels) {
  int status = -1;
  std::string picked = run_output(cd() + "/usr/bin/python3 " + kScripts + "vqsr_label.py", &status);
  ASSERT_EQ(status, 0) << picked;
  ASSERT_EQ(run(cd() + "for f in lab_train lab_bad; do bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done"), 0);
  Outcome o = varCal("--resource lab_train.vcf.gz --resource_param lab,training=true,prior=10 --resource lab_bad.vcf.gz "
                     "--resource_param labbad,bad=true --tranches_file lab.tranches",
                     "lab.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream in(picked);
  std::vector<std::string> sites{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  ASSERT_EQ(sites.size(), 4u);
  std::vector<std::string> info;
  for (const std::string& s : sites)
    info.push_back(run_output(cd() + "bcftools query -r " + s + " -f '%INFO\\n' lab.vcf.gz"));
  EXPECT_EQ(info[0].find("POSITIVE_TRAIN_SITE"), std::string::npos) << info[0];
  EXPECT_EQ(info[1].find("POSITIVE_TRAIN_SITE"), std::string::npos) << info[1];
  EXPECT_NE(info[2].find("POSITIVE_TRAIN_SITE"), std::string::npos) << info[2];
  EXPECT_NE(info[3].find("NEGATIVE_TRAIN_SITE"), std::string::npos) << info[3];
  EXPECT_EQ(info[3].find("POSITIVE_TRAIN_SITE"), std::string::npos) << info[3];
}

// Resources as other tools write them (lower case, CR LF line ends, records
// merged with symbolic alleles) label the sites as the clean file does.
TEST_F(VarCalRun, ResourceShapesLabelAsTheCleanFile) {
  const struct {
    const char* name;
    const char* edit;  // of the truth resource's text
  } shapes[] = {
      {"lower", drivertest::kLowercaseAlleles.c_str()},
      {"crlf", drivertest::kCrlfLines.c_str()},
      {"symbolic", drivertest::kSymbolicAlts.c_str()},
  };
  Outcome clean = varCal("--tranches_file shape_clean.tranches", "shape_clean.vcf.gz");
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::string want = undated("shape_clean.vcf.gz");
  ASSERT_NE(want.find("POSITIVE_TRAIN_SITE"), std::string::npos);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string name = std::string("truth_") + shape.name + ".vcf.gz";
    ASSERT_EQ(run(cd() + "zcat truth.vcf.gz | " + shape.edit + " | bgzip > " + name + " && tabix -f -p vcf " + name), 0);
    std::string resources = kResources;
    resources.replace(resources.find("truth.vcf.gz"), 12, name);
    const std::string out = std::string("shape_") + shape.name + ".vcf.gz";
    Outcome o = runDriver(dir->path(), "-r ref.fa -t 3 --algo VarCal --vcf calls.vcf.gz " + resources + kAnnotations +
                                           "--tranches_file shape_clean.tranches " + out);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(undated(out), want);
  }
}

// The output header: held-back FILTER and INFO lines (generated ones win
// over the input's PASS and VQSLOD), a 10,000-byte FILTER line passed whole,
// the command lines right after the input's run of command lines.
TEST_F(VarCalRun, ApplyVarCalHeader) {
  Outcome o = varCal("--tranches_file h.tranches", "h.recal.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string longLine = "##FILTER=<ID=Long,Description=\"" + std::string(10000, 'x') + "\">";
  write_file(dir->file("extra.txt"), longLine + "\n##FILTER=<ID=PASS,Description=\"input pass\">\n"
                                     "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"old\">\n"
                                     "##PelmorixCommandLine.Caller=<ID=Caller,CommandLine=\"x\">\n##source=test\n");
  ASSERT_EQ(run(cd() + "zcat calls.vcf.gz | sed -e '1r extra.txt' | bgzip -c > hcalls.vcf.gz && tabix -p vcf hcalls.vcf.gz"),
            0);
  o = runDriver(dir->path(), "-r ref.fa -t 2 --algo ApplyVarCal --vcf hcalls.vcf.gz --recal h.recal.vcf.gz "
                             "--tranches_file h.tranches --sensitivity 99 h.out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string header = run_output(cd() + "zcat h.out.vcf.gz | grep '^#'");
  EXPECT_NE(header.find("\n" + longLine + "\n"), std::string::npos);
  EXPECT_EQ(header.find("input pass"), std::string::npos);
  EXPECT_NE(header.find("##FILTER=<ID=PASS,Description=\"Passed all filters\">\n"), std::string::npos);
  EXPECT_EQ(header.find("Description=\"old\""), std::string::npos);
  for (const char* id : {"VQSRTrancheSNP99.90to100.00,", "VQSRTrancheSNP99.00to99.90,", "VQSRTrancheSNP99.90to100.00+,"})
    EXPECT_NE(header.find(std::string("##FILTER=<ID=") + id), std::string::npos) << id;
  EXPECT_EQ(header.find("VQSRTrancheSNP90.00to99.00"), std::string::npos);
  size_t caller = header.find("##PelmorixCommandLine.Caller");
  size_t recal = header.find("##PelmorixCommandLine.VarCal");
  size_t own = header.find("##PelmorixCommandLine.ApplyVarCal");
  size_t source = header.find("##source=test");
  EXPECT_TRUE(caller < recal && recal < own && own < source) << header.substr(0, 2000);
}

TEST_F(VarCalRun, NoSelectedSiteGivesEmptyOutputs) {
  ASSERT_EQ(run(cd() + "zcat calls.vcf.gz | grep '^#' | bgzip -c > none.vcf.gz && tabix -p vcf none.vcf.gz"), 0);
  Outcome o = runDriver(dir->path(), "-r ref.fa -t 2 --algo VarCal --vcf none.vcf.gz " + kResources + kAnnotations +
                                         "--tranches_file none.tranches --plot_file none.plot none.recal.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("could not find training data. Skip the recalibration.\n"), std::string::npos);
  EXPECT_EQ(run_output(cd() + "zcat none.recal.vcf.gz | grep -vc '^#'"), "0\n");
  EXPECT_EQ(run_output(cd() + "wc -l < none.tranches"), "3\n");
  EXPECT_EQ(read_file(dir->file("none.plot")), "");
}

TEST_F(VarCalRun, HelpTexts) {
  Outcome v = runDriver(dir->path(), "--help algo VarCal");
  EXPECT_EQ(v.err.rfind("Usage for VarCal:\n  driver -r reference.fasta [driver_options] \\\n"
                        "         --algo VarCal --vcf input.vcf --var_type SNP \\\n"
                        "         --resource resource.vcf --resource_param resource_params \\\n"
                        "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                        "         --tranches_file tranches_file [algo_options] recal.vcf\n\nOptions for VarCal:\n",
                        0),
            0u)
      << v.err;
  EXPECT_NE(v.err.find("      --max_gaussians   Maximum of gaussians for the positive model\n"
                       "                        (default: 8/SNP, 4/INDEL)\n"),
            std::string::npos);
  EXPECT_EQ(v.err.find("--partsize"), std::string::npos);  // accepted, not listed
  Outcome a = runDriver(dir->path(), "--help algo ApplyVarCal");
  EXPECT_EQ(a.err.rfind("Usage for ApplyVarCal:\n  driver -r reference.fasta [driver_options] \\\n"
                        "         --algo ApplyVarCal --vcf input.vcf --var_type SNP \\\n"
                        "         --recal recal.vcf --sensitivity 99 \\\n"
                        "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n"
                        "Options for ApplyVarCal:\n",
                        0),
            0u)
      << a.err;
  EXPECT_NE(a.err.find("--recal           Recalibration file, output from algo VarCal \n"), std::string::npos) << a.err;
  EXPECT_EQ(a.err.find("--vqsr_model"), std::string::npos);
}

// Each case: extra options, the message expected on standard error. No
// output may appear under the output names.
TEST_F(VarCalRun, RefusesBadOptions) {
  const std::string base = "-r ref.fa --algo VarCal --vcf calls.vcf.gz ";
  const std::string full = base + kResources + kAnnotations + "--tranches_file e.tranches ";
  struct Case {
    std::string args;
    std::string message;
    int status;
  } cases[] = {
      {full + "--var_type SNV e.vcf", "VarCal: Invalid var_type value SNV", 1},
      {full + "--max_gaussians 0 e.vcf", "VarCal: max_gaussians val 0 is not an integer >= 1", 1},
      {full + "--max_gaussians x e.vcf", "VarCal: Invalid max_gaussians value x", 1},
      {full + "--std_thresh -1 e.vcf", "VarCal: std_thresh val -1 is not a double >= 0.000000", 1},
      {full + "--tranche 100.5 e.vcf", "VarCal: tranche val 100.5 is out of range [0.000000, 100.000000]", 1},
      {full + "--all_poly maybe e.vcf", "VarCal: Invalid all_poly value maybe", 1},
      {full + "--srand 99999999999999999999 e.vcf", "VarCal: srand val 99999999999999999999 is out of range", 1},
      {base + "--resource truth.vcf.gz --resource known.vcf.gz --resource_param k,known=true " + kAnnotations +
           "--tranches_file e.tranches e.vcf",
       "VarCal: --resource_param need follow --resource", 1},
      {base + "--resource_param k,known=true " + kAnnotations + "--tranches_file e.tranches e.vcf",
       "VarCal: --resource_param need follow --resource", 1},
      {base + "--resource truth.vcf.gz " + kAnnotations + "--tranches_file e.tranches e.vcf",
       "VarCal: --resource_param need follow --resource", 1},
      {full + "--annotation A2 e.vcf", "VarCal: --annotation A2 duplicated", 1},
      {full + "--prior_counts 4 e.vcf", "prior_counts 4 must be bigger than number of annotations 4", 1},
      {full, "VarCal: missing output file", 1},
      {full + "e.vcf f.vcf", "VarCal: extra argument after output", 1},
      {"-r ref.fa --algo VarCal " + kResources + kAnnotations + "--tranches_file e.tranches e.vcf",
       "VarCal: missing input vcf file", 1},
      {base + kAnnotations + "--tranches_file e.tranches e.vcf", "VarCal: missing options --resource and --resource_param", 1},
      {base + kResources + kAnnotations + "e.vcf", "VarCal: missing option --tranches_file", 1},
      {base + kResources + "--tranches_file e.tranches e.vcf", "VarCal: missing option --annotation", 1},
      {base + "--resource truth.vcf.gz --resource_param truth " + kAnnotations + "--tranches_file e.tranches e.vcf",
       "ValCal: Failed to parse training data source truth", 255},
      {base + "--resource truth.vcf.gz --resource_param truth,prior=high " + kAnnotations +
           "--tranches_file e.tranches e.vcf",
       "resource_param: Invalid prior value high", 255},
      {full + "--annotation A9 e.vcf", "There is no training data for annotation A9 for var_type SNP", 255},
      {full + "--var_type snp --annotation A9 e.vcf", "for var_type snp. Please remove A9", 255},
      {full + "--plot_file nodir/e.plot e.vcf", "cannot open file nodir/e.plot, ", 255},
      // Without a truth set the tranches file would be empty and every
      // record would later pass.
      {base + "--resource known.vcf.gz --resource_param known,known=true,training=true,prior=2 " + kAnnotations +
           "--tranches_file e.tranches e.vcf",
       "VarCal: none of the resources (known.vcf.gz) is a truth set (truth=true in --resource_param); the tranches "
       "need truth sites\n",
       255},
      // No site scores below the threshold: a bad model of no data.
      {full + "--bad_lod_thresh -1e300 e.vcf", "VarCal: negative training set of 0 sites, fewer than 10; annotation A", 255},
      {"-r ref.fa --shard chr1:1-1000 --algo VarCal --vcf calls.vcf.gz " + kResources + kAnnotations +
           "--tranches_file e.tranches e.vcf",
       "Algo VarCal does not support sharded traversal mode", 255},
  };
  for (const Case& c : cases) {
    Outcome o = runDriver(dir->path(), c.args);
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(file_exists(dir->file("e.vcf")) || file_exists(dir->file("e.tranches")) ||
                 file_exists(dir->file("e.plot")))
        << c.args;
  }
}

TEST_F(VarCalRun, UnusableModelAndSingularCovarianceFailTheRun) {
  // A missing value with no marginal draws gives a NaN likelihood.
  ASSERT_EQ(run(cd() + "zcat calls.vcf.gz | awk 'BEGIN{OFS=\"\\t\"} /^#/{print;next} NR%50==0{sub(/A1=[^;]*;/,\"\",$8)} "
                       "{print}' | bgzip -c > holes.vcf.gz && tabix -p vcf holes.vcf.gz"),
            0);
  Outcome o = runDriver(dir->path(), "-r ref.fa -t 2 --algo VarCal --vcf holes.vcf.gz " + kResources + kAnnotations +
                                         "--iter_for_marginal 0 --tranches_file u.tranches u.vcf.gz");
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_NE(o.err.find("VarCal failed\n"), std::string::npos) << o.err;
  EXPECT_FALSE(file_exists(dir->file("u.vcf.gz")) || file_exists(dir->file("u.tranches")));
  // An overflowing prior count turns the expected precision infinite; the
  // covariance that follows cannot be factorised.
  o = runDriver(dir->path(), "-r ref.fa -t 2 --algo VarCal --vcf calls.vcf.gz " + kResources + kAnnotations +
                                 "--prior_counts 1e308 --max_gaussians 1 --max_neg_gaussians 1 --tranches_file "
                                 "w.tranches w.vcf.gz");
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_NE(o.err.find("Singular matrix"), std::string::npos) << o.err;
  EXPECT_FALSE(file_exists(dir->file("w.vcf.gz")));
}

TEST_F(VarCalRun, ApplyVarCalRefusesBadModels) {
  // A model of this test's own: each test may run in its own process.
  Outcome model = varCal("--tranches_file m_snp.tranches", "m_snp.vcf.gz");
  ASSERT_EQ(model.status, 0) << model.err;
  ASSERT_EQ(run(cd() + "printf '# Variant quality score tranches file\\n1.0,1,1,0,0,0,X,MNP,1,1,1\\n' > mnp.tranches"),
            0);
  // The header lines alone (a VarCal run without truth sites wrote such
  // files), the file cut inside its last row, and cut after its first line.
  ASSERT_EQ(run(cd() + "head -3 m_snp.tranches > empty.tranches && head -c -3 m_snp.tranches > cut.tranches && "
                       "head -1 m_snp.tranches > head.tranches"),
            0);
  const std::string base = "-r ref.fa --algo ApplyVarCal --vcf calls.vcf.gz ";
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {base + "--vqsr_model var_type=SNP,recal=r,tranches_file=t --vqsr_model var_type=snp,recal=r,tranches_file=t "
              "o.vcf",
       "ApplyVarCal: Duplicated vqsr model for var_type snp"},
      {base + "--vqsr_model var_type=SNP,recal=r,tranches_file=t --vqsr_model var_type=BOTH,recal=r,tranches_file=t "
              "o.vcf",
       "vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP"},
      {base + "--vqsr_model var_type=SNP,recal=r,tranches_file=t --recal r o.vcf",
       "ApplyVarCal: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, vqslod_cutoff] "
       "are exclusive"},
      {base + "--vqsr_model var_type=SNP,recal=r o.vcf", "recal_mode: Missing param tranches_file"},
      {base + "--vqsr_model var_type=SNP,recal=r o.vcf", "ApplyVarCal: Failed to parse recal model \"var_type=SNP,recal=r\""},
      {base + "--recal r --tranches_file t --sensitivity abc o.vcf", "ApplyVarCal: Invalid sensitivity value abc"},
      {base + "--recal r --tranches_file t --sensitivity 101 o.vcf",
       "ApplyVarCal: sensitivity val 101 is out of range [0.000000, 100.000000]"},
      {base + "--recal m_snp.vcf.gz --tranches_file m_snp.tranches --sensitivity 99 --vqslod_cutoff 1 o.vcf",
       "ApplyVarCal: Cannot set both --sensitivity and --vqslod_cutoff"},
      {base + "--recal m_snp.vcf.gz --tranches_file m_snp.tranches --sensitivity 99 --vqslod_cutoff 1 o.vcf",
       "ApplyVarCal: Failed to load vqsr model"},
      {base + "--recal m_snp.vcf.gz --tranches_file absent.tranches o.vcf", "cannot open file absent.tranches, "},
      {base + "--recal m_snp.vcf.gz --tranches_file mnp.tranches o.vcf", "Unsupported model=MNP in tranche file"},
      {base + "--recal m_snp.vcf.gz --tranches_file calls.vcf.gz o.vcf", "Unsupported tranche file calls.vcf.gz"},
      {base + "--recal m_snp.vcf.gz --tranches_file empty.tranches --sensitivity 99 o.vcf",
       "Tranches file empty.tranches holds no tranche (was VarCal run without truth sites?); --sensitivity needs its "
       "tranches\n"},
      {base + "--recal m_snp.vcf.gz --tranches_file cut.tranches --sensitivity 99 o.vcf",
       "Tranches file cut.tranches is cut short: its last line has no line end\n"},
      {base + "--recal m_snp.vcf.gz --tranches_file head.tranches o.vcf",
       "Tranches file head.tranches is cut short: it has no column line\n"},
  };
  for (const Case& c : cases) {
    Outcome o = runDriver(dir->path(), c.args);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(file_exists(dir->file("o.vcf"))) << c.args;
  }
}

// Reads-based sets (vqsr_reads_set.sh): a seeded genome with segmental
// duplications and sample-only diverged copies, whose reads pile onto their
// source and give false SNVs at about twice the depth; Videdirozu calls;
// half the truth as the training and truth resource (prior 12), all of it
// as known (prior 2). MQ is capped at 60 by the aligner, so the runs give
// --max_mq 60.
class VarCalReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"dwgsim", "bwa", "samtools", "bgzip", "tabix"})
      if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool;
  }
  // The set of these simulator arguments with its calls, made once per
  // build tree.
  static std::string readSet(const std::string& args) {
    const std::string make = "sh " + kScripts + "vqsr_reads_set.sh " + args +
                             " && '" + drivertest::kDriver +
                             "' -r ref.fa -i sample.bam -t 2 --algo Videdirozu calls.vcf.gz > calls.log 2>&1";
    const std::string key = make + "\n" +
                            testutil::files_key({kScripts + "vqsr_reads_set.sh", kScripts + "vqsr_reads_sim.py"}) +
                            testutil::driver_stamp();
    return testutil::built_once("vqsr_reads", key, [&](const std::string& d) {
      return run("cd '" + d + "' && " + make) == 0;
    });
  }
  // VarCal and ApplyVarCal (99% tranche) over a set, in a new folder under
  // `work`; returns the folder.
  static std::string recalibrate(const std::string& set, testutil::TempDir& work, const std::string& name,
                                 const std::string& extra) {
    const std::string d = work.file(name);
    std::string link = "mkdir '" + d + "' && cd '" + d + "'";
    for (const char* f : {"ref.fa", "ref.fa.fai", "calls.vcf.gz", "calls.vcf.gz.tbi", "truth.vcf.gz",
                          "truth.vcf.gz.tbi", "train.vcf.gz", "train.vcf.gz.tbi", "heldout.vcf.gz",
                          "heldout.vcf.gz.tbi"})
      link += std::string(" && ln -s '") + set + "/" + f + "' .";
    EXPECT_EQ(run(link), 0);
    Outcome o = runDriver(d, "-r ref.fa -t 2 --algo VarCal --vcf calls.vcf.gz "
                             "--resource train.vcf.gz --resource_param train,known=false,training=true,truth=true,prior=12 "
                             "--resource truth.vcf.gz --resource_param truth,known=true,prior=2 " +
                                 kReadAnnotations + "--tranche 99 --tranches_file snp.tranches " + extra +
                                 " recal.vcf.gz");
    EXPECT_EQ(o.status, 0) << o.err;
    o = runDriver(d, "-r ref.fa -t 2 --algo ApplyVarCal --vcf calls.vcf.gz --vqsr_model "
                     "var_type=SNP,recal=recal.vcf.gz,tranches_file=snp.tranches,sensitivity=99 applied.vcf.gz");
    EXPECT_EQ(o.status, 0) << o.err;
    return d;
  }
  static const std::string kReadAnnotations;
};
const std::string VarCalReads::kReadAnnotations =
    "--annotation QD --annotation DP --annotation FS --annotation SOR --annotation MQ --annotation MQRankSum "
    "--annotation ReadPosRankSum ";

// 500 kb, 3 segmental duplications, 6 sample-only copies of 2.5 kb at 2%
// divergence, SNVs at 1/500, 25x; five seeds. At a 99% tranche about 1% of
// the training truth falls below the cut by construction; held-out truth
// loses more, since the good model scores its own training sites higher.
// About 480 training sites per set, below the 1,000 that a default model
// wants: four good components (the INDEL default) and negative training
// sites only below a log10 likelihood of -10, so that held-out truth which
// fits none of the few components is less often taken for a bad site. With
// the defaults (eight components, -5) held-out recall is 0.919-0.953 of raw.
TEST_F(VarCalReads, HeldOutRecallOnFiveSeeds) {
  testutil::TempDir work;
  for (const char* seed : {"1", "2", "3", "4", "5"}) {
    const std::string set = readSet(std::string(seed) + " 500000 3 6 2500 0.02 0.002 25");
    ASSERT_FALSE(set.empty()) << "seed " << seed;
    const std::string d = recalibrate(set, work, std::string("s") + seed,
                                      "--max_mq 60 --max_gaussians 4 --bad_lod_thresh -10");
    int status = -1;
    std::string r = run_output("cd '" + d + "' && /usr/bin/python3 " + kScripts +
                                   "vqsr_reads_check.py recall applied.vcf.gz 0.95 0.985 2>&1",
                               &status);
    EXPECT_EQ(status, 0) << "seed " << seed << "\n" << r;
  }
}

// Collapsed copies: 400 kb, 30 sample-only copies of 2.5 kb at 2.4%
// divergence (about 1,750 false SNVs beside about 770 true ones, the false
// ones at about twice the depth), 20x. VQSLOD ranks held-out truth above
// the false calls at least about as well as a plain variational mixture of
// scikit-learn fitted to the same training sites, and the PASS calls beat
// the raw calls on precision and F1.
TEST_F(VarCalReads, CollapsedCopiesRankLikeAPlainMixture) {
  testutil::TempDir work;
  const std::string set = readSet("1 400000 2 30 2500 0.024 0.0025 20");
  ASSERT_FALSE(set.empty());
  const std::string d = recalibrate(set, work, "c", "--max_mq 60");
  int status = -1;
  std::string r = run_output("cd '" + d + "' && " + testutil::test_python() + " " + kScripts +
                                 "vqsr_reads_check.py ranking applied.vcf.gz "
                                 "QD,DP,FS,SOR,MQ,MQRankSum,ReadPosRankSum 0.02 2>&1",
                             &status);
  EXPECT_EQ(status, 0) << r;
}

}  // namespace
