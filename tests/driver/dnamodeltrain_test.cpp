// DNAModelTrain end to end: the generate-only model file, the training rows
// of truth and label mode against an independent labeller (rows.py) with
// features from our feature extraction, the training against the Python
// LightGBM package on the same files, the scoring of the trained model by
// DNAModelApply, the hyper-parameter checks, the files left behind and the
// failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "algo/vmodel/DNAModelTrain.h"
#include "base/modeldata.h"
#include "driver/dnamodel/dnamodel_sim.h"
#include "driver/driver_test_util.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::write_file;

using namespace dnamodelsim;

namespace {

// The trailing slash is needed because script names such as rows.py are appended straight to this
// string.
const std::string kScripts = PELMORIX_SOURCE_DIR "/tests/driver/dnamodel/";
// The same identifier goes into the header of the simulated calls and into the stencil model.
// Training compares the two and refuses a mismatch, so changing one side alone fails the training
// tests.
const char kModelId[] = "germ-test-1";

// Copies the names into a vector so that tests can loop over them and index them. The order given
// by fileNames matters: expectSameFiles pairs the files of two prefixes by index.
std::vector<std::string> dataNames(const std::string& prefix) {
  std::vector<std::string> v;
  for (const std::string& n : DNAModelTrain::fileNames(prefix)) v.push_back(n);
  return v;
}

// Holds one folder, one reference and one set of calls for the whole suite, built once because the
// tests only add files to it. A new test must pick file names of its own. No run may succeed in
// writing out.model, since several tests assert that it is absent after a refused run.
class DNAModelTrainRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    const std::string d = dir->path();
    // The contig lengths are repeated by hand in the SAM headers that later tests write, so a
    // change here has to be made there as well.
    contigs = random_contigs({{"chr1", 50000}, {"chr2", 30000}}, 21);
    write_file(dir->file("ref.fa"), ">chr1\n" + contigs[0].seq + "\n>chr2\n" + contigs[1].seq + "\n");
    std::string sim = simulate(contigs, false, 7, 240);
    // The model ID line goes in after the first newline, because a VCF has to open with its
    // fileformat line. Training with a truth file refuses calls that lack this line.
    sim.insert(sim.find('\n') + 1, std::string("##PelmorixModelID=") + kModelId + "\n");
    vcf = sim;
    write_file(dir->file("s.vcf"), vcf);
    // The steps are chained with && so that a failure in one of them fails the assertion. The
    // umask comes last but one, so it narrows only the permissions of key.pem and cert.pem and
    // leaves the VCF and reference files as they are.
    ASSERT_EQ(run("cd '" + d + "' && samtools faidx ref.fa && bgzip -c s.vcf > s.vcf.gz && tabix -p vcf s.vcf.gz" +
                  " && /usr/bin/python3 " + kScripts + "rows.py truth s.vcf s.truth.vcf 3" +
                  " && bgzip -c s.truth.vcf > s.truth.vcf.gz && tabix -p vcf s.truth.vcf.gz" +
                  " && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 -keyout key.pem" +
                  " -out cert.pem 2>/dev/null"),
              0);
    // The certificate and key are passed on twice. The env string is put before the driver's
    // command, while setenv serves this process, where tests call save_model_data and
    // load_model_data directly. Both have to be in place before the stencil is generated below.
    env = "PELMORIX_MODEL_CERT='" + dir->file("cert.pem") + "' PELMORIX_MODEL_KEY='" + dir->file("key.pem") + "'";
    setenv(kModelCertEnv, dir->file("cert.pem").c_str(), 1);
    setenv(kModelKeyEnv, dir->file("key.pem").c_str(), 1);
    // The stencil names no feature lists, so trainings that use it without --param fall back to
    // the default features. It gives version 1, which the generated file does not keep.
    writeJson("gen.json", {{"model_ID", kModelId},
                           {"algo_name", "Ferrovar"},
                           {"algo_param", "--pcr_indel_model none"},
                           {"model_version", 1},
                           {"model_params", {{"mirror", "2"}}}});
    ASSERT_EQ(driver("--passthru --algo DNAModelTrain --param gen.json stencil.model").status, 0);
    writeJson("hp.json", {{"num_trees", 40}, {"early_stopping_round", 5}, {"learning_rate", 0.3}});
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // Shell commands in the suite's folder, then each NAME.vcf bgzipped and
  // indexed.
  static int shell(const std::string& commands, const std::vector<std::string>& vcfs = {}) {
    // An empty command becomes "true" so that the && chain stays valid. For example, shell("",
    // {"c"}) runs cd, true, bgzip of c.vcf into c.vcf.gz and then tabix. The -f flags let a
    // repeated call overwrite older outputs.
    std::string c = "cd '" + dir->path() + "' && " + (commands.empty() ? std::string("true") : commands);
    for (const std::string& v : vcfs) c += " && bgzip -fc " + v + ".vcf > " + v + ".vcf.gz && tabix -fp vcf " + v + ".vcf.gz";
    return run(c);
  }
  static void writeJson(const std::string& name, const nlohmann::json& j) { write_file(dir->file(name), j.dump()); }
  static Outcome driver(const std::string& args) { return runDriver(dir->path(), args, env); }
  // Error output is merged into the result and a non-zero exit puts "FAILED " in front. Comparing
  // the result with an empty string therefore checks two things at once: that the script succeeded
  // and that it had nothing to report.
  static std::string py(const std::string& args) {
    int status = 0;
    const std::string out =
        run_output("cd '" + dir->path() + "' && /usr/bin/python3 " + kScripts + args + " 2>&1", &status);
    return status == 0 ? out : "FAILED " + out;
  }
  // Gives a null JSON value when the file cannot be loaded, and fills the header only if the
  // caller passes a place for it. Body text that is not JSON makes parse throw, which fails the
  // test.
  static nlohmann::json payload(const std::string& name, std::string* header = nullptr) {
    std::string head, body;
    if (!load_model_data(dir->file(name).c_str(), head, body)) return nlohmann::json();
    if (header) *header = head;
    return nlohmann::json::parse(body);
  }
  // The twelve files the labeller and our feature extraction expect for a
  // training VCF (truth "-": label mode), under prefix.
  static void expectedFiles(const std::string& vcfName, const std::string& truth, const std::string& prefix,
                            const std::string& holdout) {
    // Each step reads what the one before wrote: the record info goes to the labeller, its context
    // file is joined with our features into the rows, and the last script call splits the rows
    // into the final files. A fatal assertion ends only this helper, so the caller still goes on
    // to its comparison.
    const std::string text = read_file(dir->file(vcfName));
    write_file(dir->file(prefix + ".info"), record_info(text));
    ASSERT_EQ(py("rows.py label " + vcfName + " " + truth + " " + prefix + ".info " + prefix + ".context"), "");
    write_file(dir->file(prefix + ".rows"),
               context_rows(text, read_file(dir->file(prefix + ".context")), model_features(true),
                            model_features(false)));
    ASSERT_EQ(py("rows.py write " + prefix + ".rows " + prefix + " " + holdout + " 1"), "");
  }
  // Compares byte by byte, pairing names by their index, so a difference in number formatting or
  // row order counts as a failure. A file missing under the first prefix stops the comparison, as
  // the later ones would add nothing.
  static void expectSameFiles(const std::string& a, const std::string& b) {
    for (size_t k = 0; k < 12; ++k) {
      const std::string fa = dataNames(a)[k], fb = dataNames(b)[k];
      ASSERT_TRUE(testutil::file_exists(dir->file(fa))) << fa;
      EXPECT_EQ(read_file(dir->file(fa)), read_file(dir->file(fb))) << fa << " vs " << fb;
    }
  }
  // Counts newline characters, so an empty file gives 0 and a last line without a newline would
  // not be counted.
  static size_t lineCount(const std::string& name) {
    const std::string t = read_file(dir->file(name));
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  }

  // A plain pointer lets TearDownTestSuite destroy the folder at a fixed moment, when the suite
  // ends, instead of during static destruction at program exit.
  static testutil::TempDir* dir;
  static std::string env, vcf;
  static std::vector<SimContig> contigs;
};

testutil::TempDir* DNAModelTrainRun::dir = nullptr;
std::string DNAModelTrainRun::env, DNAModelTrainRun::vcf;
std::vector<SimContig> DNAModelTrainRun::contigs;

TEST_F(DNAModelTrainRun, GenerateOnlyWritesSortedPayload) {
  // The parameter file names this text file under SNP_model, while the payload must hold its
  // content, with the final newline escaped as \n.
  write_file(dir->file("snp.txt"), "tree text SNP\n");
  writeJson("gen2.json", {{"model_ID", "X"},
                          {"algo_name", "Ferrovar"},
                          {"algo_param", nlohmann::json::array({1, 2})},
                          {"model_version", 20990101},
                          {"SNP_features", {"QUAL", "DP"}},
                          {"SNP_model", "snp.txt"}});
  // With --passthru and no training VCF, the run only turns the parameter file into a model file.
  Outcome o = driver("--passthru --algo DNAModelTrain --param gen2.json gen2.model");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string head, body;
  ASSERT_TRUE(load_model_data(dir->file("gen2.model").c_str(), head, body));
  EXPECT_TRUE(std::regex_match(head, std::regex("##Created on [0-9]{4}-[0-9]{2}-[0-9]{2} by Pelmorix Inc\n"))) << head;
  // The whole body is compared as text, which pins the key order too. Keys are sorted by byte
  // value, so SNP_features comes before algo_name. The array given for algo_param stays an array,
  // and the version 20990101 from the parameter file is replaced by 20250630.
  EXPECT_EQ(body,
            "{\"SNP_features\":[\"QUAL\",\"DP\"],\"SNP_model\":\"tree text SNP\\n\",\"algo_name\":\"Ferrovar\","
            "\"algo_param\":[1,2],\"model_ID\":\"X\",\"model_version\":20250630}");
  // The stencil of the suite: identity and parameters kept, version fixed.
  const nlohmann::json s = payload("stencil.model");
  EXPECT_EQ(s["model_version"], 20250630u);
  EXPECT_EQ(s["model_params"]["mirror"], "2");

  // A parameter file that is no object, a model text that cannot be read: no file.
  write_file(dir->file("arr.json"), "[1]");
  writeJson("badtype.json", {{"SNP_features", {1}}, {"INDEL_features", {"QUAL"}}});
  ASSERT_TRUE(save_model_data(dir->file("idnum.model").c_str(), "# t\n",
                              "{\"model_ID\":5,\"algo_name\":\"F\",\"algo_param\":\"\"}"));
  writeJson("nomodel.json", {{"model_ID", "X"}, {"SNP_model", "missing.txt"}});
  for (const char* p : {"arr.json", "nomodel.json", "absent.json"}) {
    Outcome f = driver(std::string("--passthru --algo DNAModelTrain --param ") + p + " bad.model");
    EXPECT_NE(f.status, 0) << p;
    EXPECT_FALSE(testutil::file_exists(dir->file("bad.model"))) << p;
    // For nomodel.json the parameter file itself is fine and the text it refers to is absent, so
    // the error has to name missing.txt. For arr.json and absent.json it has to name the parameter
    // file.
    EXPECT_NE(f.err.find(p[0] == 'n' ? "missing.txt" : p), std::string::npos) << f.err;
  }
}

// JSON nested past the readers' bound (256 levels): parameter files,
// hyper-parameter files and model payloads are refused with one line naming
// the file, never a crash; 250 levels are read as before.
TEST_F(DNAModelTrainRun, DeeplyNestedJsonIsRefusedNamingTheFile) {
  // Builds a full parameter object whose model_params holds the nested value, so the outer object
  // adds one level. With depth 2 the inner part is [[]] or {"a":{"a":1}}. A depth of 250 makes 251
  // levels in total, still under the bound of 256.
  auto nested = [](size_t depth, bool objects) {
    std::string t;
    for (size_t i = 0; i < depth; ++i) t += objects ? "{\"a\":" : "[";
    t += objects ? "1" : "";
    t += std::string(depth, objects ? '}' : ']');
    return "{\"model_ID\":\"X\",\"algo_name\":\"Ferrovar\",\"model_version\":1,\"algo_param\":\"\",\"model_params\":" +
           t + "}";
  };
  write_file(dir->file("deep_a.json"), nested(100000, false));
  write_file(dir->file("deep_o.json"), nested(60000, true));
  // This text opens brackets and closes none. The expected message is still the one about depth,
  // so the bound has to act while reading, before the parser reaches the end and finds a syntax
  // error.
  write_file(dir->file("open.json"), std::string(100000, '['));
  write_file(dir->file("ok250.json"), nested(250, false));
  // Written directly through save_model_data, because the driver would refuse the deep parameter
  // file and give no model to test the model reader with.
  ASSERT_TRUE(save_model_data(dir->file("deep.model").c_str(), "# t\n", nested(100000, false)));
  const std::string train = "-r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz ";
  struct Case {
    std::string args, file;
  };
  const std::vector<Case> cases = {
      {"--passthru --algo DNAModelTrain --param deep_a.json out.model", "deep_a.json"},
      {"--passthru --algo DNAModelTrain --param deep_o.json out.model", "deep_o.json"},
      {"--passthru --algo DNAModelTrain --param open.json out.model", "open.json"},
      {train + "--model stencil.model --hyper_param deep_a.json out.model", "deep_a.json"},
      {train + "--model deep.model --hyper_param hp.json out.model", "deep.model"},
  };
  for (const Case& c : cases) {
    const Outcome o = driver(c.args);
    EXPECT_EQ(o.status, 1) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.file + ": JSON nested deeper than 256 levels"), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << "cmdline and one error line: " << o.err;
    EXPECT_FALSE(testutil::file_exists(dir->file("out.model"))) << c.args;
  }
  // The counterpart to the refusals: the same shape of file with fewer levels passes, so it is the
  // depth and not the content that was refused above.
  const Outcome ok = driver("--passthru --algo DNAModelTrain --param ok250.json ok.model");
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST_F(DNAModelTrainRun, TruthModeRowsMatchLabeller) {
  // With --out_mat 1 the last argument is a prefix for the data files and no model is written,
  // hence the check that "pre" itself does not exist. Rows on the hold-out contig chr2 go to the
  // test files.
  Outcome o = driver("-t 8 -r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --model stencil.model"
                     " --hyper_param hp.json --holdout chr2 --out_mat 1 pre");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(testutil::file_exists(dir->file("pre")));
  expectedFiles("s.vcf", "s.truth.vcf", "want", "chr2");
  expectSameFiles("pre", "want");
  // Every set and class has rows, and the labels cover the four classes.
  for (const std::string& n : dataNames("pre")) EXPECT_GT(lineCount(n), 5u) << n;
  // The search for a newline, a digit and a comma finds a label at the start of a row. The very
  // first row has no newline before it and is not seen, which does not matter with this many rows.
  const std::string all = read_file(dir->file("pre.SNP.train")) + read_file(dir->file("pre.INDEL.train"));
  for (const char* c : {"\n0,", "\n1,", "\n2,", "\n3,"}) EXPECT_NE(all.find(c), std::string::npos) << c;

  // The same run with one thread must give the same bytes as the run with eight, so neither row
  // order nor content may depend on how the work is divided.
  Outcome one = driver("-t 1 -r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --model stencil.model"
                       " --hyper_param hp.json --holdout chr2 --out_mat 1 one");
  ASSERT_EQ(one.status, 0) << one.err;
  expectSameFiles("one", "pre");
}

TEST_F(DNAModelTrainRun, LabelModeRowsMatchLabeller) {
  // The ploidy is part of each file name, so the second round does not overwrite or reuse files of
  // the first.
  for (const char* ploidy : {"2", "1"}) {
    const std::string p = ploidy;
    ASSERT_EQ(py("rows.py labelvcf s.vcf l" + p + ".vcf 5 " + p), "");
    ASSERT_EQ(shell("", {"l" + p}), 0);
    // No --truth is given, so the labels come from the LABEL field that rows.py added to the
    // calls. The flag --out_mat is given as "true" here and must act like 1.
    Outcome o = driver("-t 6 -r ref.fa --algo DNAModelTrain --vcf l" + p +
                       ".vcf.gz --model stencil.model --hyper_param hp.json --out_mat true lab" + p);
    ASSERT_EQ(o.status, 0) << o.err;
    expectedFiles("l" + p + ".vcf", "-", "lwant" + p, "-");
    expectSameFiles("lab" + p, "lwant" + p);
    EXPECT_GT(lineCount("lab" + p + ".SNP.train"), 50u);
    // Without a hold-out contig the test files are still created, since expectSameFiles demands
    // them, but they hold no rows.
    EXPECT_EQ(lineCount("lab" + p + ".SNP.test"), 0u);
  }
}

TEST(DNAModelTrainRows, LabelRules) {
  using germline::countGenotypeAlleles;
  using germline::labelFromCounts;
  struct Case {
    const char* text;
    int alleles, fields;
    std::vector<int> counts;
  };
  // The return value is the number of genotype fields, and missing alleles count as fields without
  // adding to the counts. An index beyond the alleles gives 0: "1/3" with three alleles, numbered
  // 0 to 2, has already counted allele 1 when it meets 3. Text that is not a number gives -1.
  const Case cases[] = {{"0/1", 2, 2, {1, 1}}, {"1", 2, 1, {0, 1}}, {"./.", 2, 2, {0, 0}}, {".", 2, 1, {0, 0}},
                        {"1/3", 3, 0, {0, 1, 0}}, {"1|2", 3, 2, {0, 1, 1}}, {"x/1", 2, -1, {0, 0}}};
  for (const Case& c : cases) {
    std::vector<int> counts(static_cast<size_t>(c.alleles), 0);
    EXPECT_EQ(countGenotypeAlleles(c.text, counts), c.fields) << c.text;
    EXPECT_EQ(counts, c.counts) << c.text;
  }
  // Label mode, pair (1, 2): diploid and haploid.
  struct Label {
    const char* text;
    int ploidy, label, mirror;
  };
  // Diploid labels are 0 for no copy of the first allele of the pair, 1 for one copy, 2 for two
  // and 3 for one copy of each. "2/2" has counts {0,0,2}, so pair (1, 2) gives 0 and the swapped
  // pair gives 2. Haploid labels name which allele of the pair is present, so "1" gives 1 and,
  // swapped, 2. A lone "0" at ploidy 2 has too few fields and gives -1.
  const Label labels[] = {{"0/1", 2, 1, 0}, {"1/2", 2, 3, 3}, {"2/2", 2, 0, 2}, {"0", 2, -1, -1},
                          {"1", 1, 1, 2},   {"2", 1, 2, 1},   {"0", 1, 0, 0}};
  for (const Label& l : labels) {
    std::vector<int> counts(3, 0);
    const int c = countGenotypeAlleles(l.text, counts);
    EXPECT_EQ(labelFromCounts(counts, c, l.ploidy, 1, 2), l.label) << l.text << " ploidy " << l.ploidy;
    EXPECT_EQ(labelFromCounts(counts, c, l.ploidy, 2, 1), l.mirror) << l.text << " mirrored";
  }
  // Allele equivalence: the same deletion against different REFs.
  EXPECT_TRUE(germline::equivalentAlleles("AT", "A", "ATT", "AT"));
  EXPECT_TRUE(germline::equivalentAlleles("A", "C", "A", "C"));
  EXPECT_FALSE(germline::equivalentAlleles("A", "C", "A", "G"));
  // AT to A deletes one T, but ATT to A deletes two, so the shared first base and ALT are not
  // enough to make them equal.
  EXPECT_FALSE(germline::equivalentAlleles("AT", "A", "ATT", "A"));
  // Numbers as the default stream formatting writes them.
  std::string s;
  for (double v : {0.1, 1e-7, 123456789.0, -0.0, 2.5, 1.0 / 3}) {
    germline::appendNumber(s, v);
    s += ' ';
  }
  // The sign of a NaN must be dropped, as printf in glibc would write "-nan". The sign of negative
  // zero, in contrast, is kept as "-0".
  germline::appendNumber(s, -std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(s, "0.1 1e-07 1.23457e+08 -0 2.5 0.333333 nan");
}

// Each call sits at its own position and tests one rule of matching, labelling or splitting. The
// expected strings at the end list the labels in position order, so adding a call means working
// out its set and its place in the row.
TEST_F(DNAModelTrainRun, TruthModeCasesAndSplit) {
  // One table of hand-made calls and truth records on chr1.
  const std::string seq = contigs[0].seq;
  auto base = [&](int pos1) { return std::string(1, seq[static_cast<size_t>(pos1 - 1)]); };
  // The header is cut before the column line and given a new one with a single sample. The part
  // kept includes the model ID line, without which the run would be refused.
  std::string head = vcf.substr(0, vcf.find("#CHROM"));
  head += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  const std::string info = "DP=30;MQ=60.00;QD=10.00;FS=1.00;SOR=1.00;MLEAF=0.50;NBQ=30.00;UDP=30;Entropy=1.00";
  struct Call {
    int pos;
    std::string ref, alt, gt;
    std::string tref, talt, tgt, bd;  // empty: no truth record
    int label;                        // -2: not written at all
  };
  // Gives the k-th base of ACGT once the reference base is taken out, so the ALT differs from REF.
  // With reference C the rest is AGT, so k = 0 gives A and k = 1 gives G. Only k from 0 to 2 is
  // valid.
  auto alt = [&](int p, int k) {
    const std::string others = std::string("ACGT").erase(std::string("ACGT").find(base(p)), 1);
    return std::string(1, others[static_cast<size_t>(k)]);
  };
  std::vector<Call> calls;
  // Positions (0-based) 79, 80, 99, 100, 179 + 2000: train, valid, valid, train, train.
  int p = 2080;
  calls.push_back({p, base(p), alt(p, 0), "0/1", base(p), alt(p, 0), "0/1", "TP", 1});
  // The split goes by the 0-based position modulo 100, with values from 80 up going to validation.
  // POS 2080 is 2079, remainder 79, so it trains; POS 2081 has remainder 80, so it validates.
  p = 2081;
  calls.push_back({p, base(p), alt(p, 0), "1/1", base(p), alt(p, 0), "1/1", "TP", 2});
  p = 2100;
  // The truth genotype 0/1 knows only the first ALT, yet the expected label is 3. For a TP the
  // label follows the call's own genotype, here 1/2.
  calls.push_back({p, base(p), alt(p, 0) + "," + alt(p, 1), "1/2", base(p), alt(p, 0), "0/1", "TP", 3});
  p = 2101;
  // For an FP the truth genotype decides instead of the call's. A missing genotype here and 0/0 in
  // the next call both mean that the called allele is absent, so both give 0.
  calls.push_back({p, base(p), alt(p, 0), "0/1", base(p), alt(p, 0), "./.", "FP", 0});
  p = 2180;
  calls.push_back({p, base(p), alt(p, 0), "0/1", base(p), alt(p, 0), "0/0", "FP", 0});
  p = 2300;
  // The truth record has the same position but another ALT, so its genotype says nothing about the
  // called allele and no row is written.
  calls.push_back({p, base(p), alt(p, 0), "0/1", base(p), alt(p, 1), "0/1", "FP", -1});  // unmatched FP
  p = 2400;
  calls.push_back({p, base(p), alt(p, 0), "0/1", "", "", "", "", -2});  // no truth record
  p = 2500;
  calls.push_back({p, base(p), alt(p, 0), "0/1", base(p) + "AC", base(p), "0/1", "TP", -2});  // sorts after
  // Looks for two equal neighbouring bases so that one deletion can be written in two ways. If the
  // bases at POS p onwards are GTT, the call is GTT to GT and the truth is GT to G. The two must
  // be matched as equal, and the FP then takes label 2 from the truth's 1/1.
  p = 2600;
  while (seq[static_cast<size_t>(p)] != seq[static_cast<size_t>(p + 1)]) ++p;  // REF xTT, ALT xT
  {
    const std::string ref = seq.substr(static_cast<size_t>(p - 1), 3), tref = ref.substr(0, 2);
    calls.push_back({p, ref, ref.substr(0, 2), "0/1", tref, tref.substr(0, 1), "1/1", "FP", 2});
  }
  std::string training = head, truth = "##fileformat=VCFv4.2\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"G\">\n"
                                       "##FORMAT=<ID=BD,Number=1,Type=String,Description=\"D\">\n" +
                                       contig_lines(contigs) +
                                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n";
  for (const Call& c : calls) {
    // The sample fields must fit the number of alleles: a second ALT needs a third AD value and
    // six PL values instead of three.
    training += "chr1\t" + std::to_string(c.pos) + "\t.\t" + c.ref + "\t" + c.alt + "\t50.00\t.\t" + info +
                "\tGT:AD:DP:GQ:PL\t" + c.gt + ":10,10" + (c.alt.find(',') != std::string::npos ? ",5" : "") +
                ":30:50:0,30,300" + (c.alt.find(',') != std::string::npos ? ",30,300,300" : "") + "\n";
    // The genotype stands in the TRUTH column and the TP or FP decision in the QUERY column, so
    // the two parts of one label come from different samples.
    if (!c.tref.empty())
      truth += "chr1\t" + std::to_string(c.pos) + "\t.\t" + c.tref + "\t" + c.talt + "\t.\t.\t.\tGT:BD\t" + c.tgt +
               ":.\t./.:" + c.bd + "\n";
  }
  write_file(dir->file("c.vcf"), training);
  write_file(dir->file("c.truth.vcf"), truth);
  ASSERT_EQ(shell("", {"c", "c.truth"}), 0);
  Outcome o = driver("-t 2 -r ref.fa --algo DNAModelTrain --vcf c.vcf.gz --truth c.truth.vcf.gz --model stencil.model"
                     " --hyper_param hp.json --out_mat 1 cases");
  ASSERT_EQ(o.status, 0) << o.err;
  // Labels per set: the first column of each row in order.
  auto labels = [&](const std::string& name) {
    std::string out;
    std::istringstream in(read_file(dir->file(name)));
    // A label is the text before the first comma of a row. Each one is followed by a space, so the
    // expected strings end in a space and an empty file gives an empty string.
    for (std::string l; std::getline(in, l);) out += l.substr(0, l.find(',')) + " ";
    return out;
  };
  // 2080 (79): 1; 2100 (99): 3 and its mirror 3; 2101 (100): 0; 2180 (179): 0.
  EXPECT_EQ(labels("cases.SNP.train"), "1 0 0 ");
  // The call with one ALT gives a single row, while the call with two gives a row for the pair and
  // another for the swapped pair. That is why 3 appears twice.
  EXPECT_EQ(labels("cases.SNP.valid"), "2 3 3 ");
  // The position of the deletion depends on where the search found its repeat, so it may fall in
  // either set. Joining both files keeps the check independent of that.
  EXPECT_EQ(labels("cases.INDEL.train") + labels("cases.INDEL.valid"), "2 ");
  EXPECT_EQ(lineCount("cases.SNP.train.weight"), 3u);
  // There is one weight line per row. Without --weight each is 1, and a mirrored row gets the full
  // weight like its partner.
  EXPECT_EQ(read_file(dir->file("cases.SNP.valid.weight")), "1\n1\n1\n");
}

TEST_F(DNAModelTrainRun, TrainsLikeLightGBMAndScores) {
  // With --out_mat 2 the run writes the model and also keeps the data files, which the Python
  // package then trains on.
  Outcome o = driver("-t 1 -r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --model stencil.model"
                     " --hyper_param hp.json --holdout chr2 --out_mat 2 --verbose=2 germ.model");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const std::string& n : dataNames("germ.model")) EXPECT_TRUE(testutil::file_exists(dir->file(n))) << n;
  EXPECT_NE(o.err.find("SNP feature importance:"), std::string::npos) << o.err;
  std::string head;
  const nlohmann::json j = payload("germ.model", &head);
  ASSERT_TRUE(j.contains("SNP_model") && j.contains("INDEL_model"));
  EXPECT_EQ(j["model_ID"], kModelId);
  EXPECT_EQ(j["algo_param"], "--pcr_indel_model none");
  EXPECT_EQ(j["model_version"], 20250630u);
  EXPECT_EQ(j["SNP_features"].get<std::vector<std::string>>(), model_features(true));
  for (const char* k : {"SNP_model", "INDEL_model"}) {
    const std::string text = j[k].get<std::string>();
    ASSERT_FALSE(text.empty());
    // The stored model text ends in a zero byte. It is cut off before the text is written out for
    // the Python scripts.
    EXPECT_EQ(text.back(), '\0');
    write_file(dir->file(std::string(k) + ".txt"), text.substr(0, text.size() - 1));
  }
  // This object is set up with the default features only to learn which columns are categorical.
  // The Python training needs the same column indices, passed as a list such as "1,4", or its
  // trees would differ.
  DNAModelData data;
  data.configure(kVersion, {}, model_features(true), model_features(false));
  auto cats = [](const std::vector<int>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
  };
  const std::string res = py("lgbtrain.py germ.model SNP_model.txt INDEL_model.txt " +
                             cats(data.snp.categoricalColumns()) + " " + cats(data.indel.categoricalColumns()) +
                             " hp.json");
  EXPECT_NE(res.find("SNP same"), std::string::npos) << res;
  EXPECT_NE(res.find("INDEL same"), std::string::npos) << res;

  // The trained model scores the training VCF; ML values equal LightGBM's.
  write_file(dir->file("rows.tsv"), dump_rows(vcf, model_features(true), model_features(false)));
  // Scoring runs on the same VCF as the training because this checks that the predicted values
  // agree, not how well the model generalises.
  Outcome a = driver("-r ref.fa --algo DNAModelApply -m germ.model -v s.vcf.gz scored.vcf");
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string check = py("check.py rows.tsv SNP_model.txt INDEL_model.txt scored.vcf vcf");
  // Both checks are needed: "checked " shows that the script got as far as comparing values, and
  // the absence of "FAILED" shows that it also ended with success.
  EXPECT_NE(check.find("checked "), std::string::npos) << check;
  EXPECT_EQ(check.find("FAILED"), std::string::npos) << check;

  // The package's own texts in a generated model file score the same way.
  writeJson("genpy.json", {{"model_ID", kModelId},
                           {"algo_name", "Ferrovar"},
                           {"algo_param", ""},
                           {"SNP_model", "py.SNP.txt"},
                           {"INDEL_model", "py.INDEL.txt"}});
  // py.SNP.txt and py.INDEL.txt are left behind by the lgbtrain.py call above, so this part has to
  // come after it.
  ASSERT_EQ(driver("--passthru --algo DNAModelTrain --param genpy.json genpy.model").status, 0);
  Outcome g = driver("-r ref.fa --algo DNAModelApply -m genpy.model -v s.vcf.gz scoredpy.vcf");
  ASSERT_EQ(g.status, 0) << g.err;
  const std::string checkPy = py("check.py rows.tsv py.SNP.txt py.INDEL.txt scoredpy.vcf vcf");
  EXPECT_NE(checkPy.find("checked "), std::string::npos) << checkPy;
  EXPECT_EQ(checkPy.find("FAILED"), std::string::npos) << checkPy;
}

TEST_F(DNAModelTrainRun, SeparableClassesAreLearned) {
  // Labels that QD decides: the holdout error of each model stays small.
  std::string dense = simulate(contigs, false, 13, 50);
  dense.insert(dense.find('\n') + 1, std::string("##PelmorixModelID=") + kModelId + "\n");
  write_file(dir->file("dense.vcf"), dense);
  ASSERT_EQ(py("rows.py labelvcf dense.vcf sep.vcf 1 sep"), "");
  ASSERT_EQ(shell("", {"sep"}), 0);
  // With feature_fraction at 1 each tree may use every feature. A smaller fraction would leave QD,
  // which decides the labels, out of some trees and blur the result.
  writeJson("hpsep.json", {{"num_trees", 200}, {"early_stopping_round", 30}, {"learning_rate", 0.2},
                           {"feature_fraction", 1}});
  Outcome o = driver("-t 2 -r ref.fa --algo DNAModelTrain --vcf sep.vcf.gz --model stencil.model"
                     " --hyper_param hpsep.json --holdout chr2 --out_mat 2 sep.model");
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json j = payload("sep.model");
  for (const char* k : {"SNP", "INDEL"}) {
    const std::string text = j[std::string(k) + "_model"].get<std::string>();
    write_file(dir->file(std::string("sep.") + k + ".txt"), text.substr(0, text.size() - 1));
    const std::string res = py(std::string("rows.py error sep.") + k + ".txt sep.model." + k + ".test");
    // The script answers in the form "error 0.05 rows 40". The check for the opening word comes
    // first because the offsets below rely on it: 6 characters skip "error " and 5 skip "rows ".
    ASSERT_EQ(res.rfind("error ", 0), 0u) << res;
    EXPECT_LT(atof(res.c_str() + 6), 0.1) << k << " " << res;
    // A low error means little on a handful of rows, so the test set must hold more than 20.
    EXPECT_GT(atoi(res.c_str() + res.find("rows ") + 5), 20) << res;
  }
}

TEST_F(DNAModelTrainRun, StencilFeaturesAndEmptyClass) {
  // A stencil with two SNP features and no model_params; label-mode rows of
  // SNPs only (an INDEL-free VCF) give an SNP model alone.
  writeJson("gen3.json", {{"model_ID", kModelId}, {"algo_name", "Ferrovar"}, {"algo_param", ""},
                          {"SNP_features", {"QUAL", "DP"}}});
  ASSERT_EQ(driver("--passthru --algo DNAModelTrain --param gen3.json st3.model").status, 0);
  ASSERT_EQ(py("rows.py labelvcf s.vcf l3.vcf 9 2"), "");
  // Indel records are recognised by their RU value in INFO. The header line that declares RU has a
  // comma after the name and not an equals sign, so it survives the filter.
  ASSERT_EQ(shell("grep -v 'RU=' l3.vcf > l3s.vcf", {"l3s"}), 0);
  // Three SNP features are offered here against the stencil's two, to see which list wins. The
  // stencil names no INDEL features, so that list must come from this file.
  writeJson("p.json", {{"SNP_features", {"QUAL", "DP", "MQ"}}, {"INDEL_features", {"QUAL"}}});
  Outcome o = driver("-t 2 -r ref.fa --algo DNAModelTrain --vcf l3s.vcf.gz --param p.json --model st3.model"
                     " --hyper_param hp.json --out_mat 2 st3.out");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string row = read_file(dir->file("st3.out.SNP.train"));
  ASSERT_FALSE(row.empty());
  const std::string first = row.substr(0, row.find('\n'));
  // Two commas mean three columns: the label and the stencil's two features. Had the parameter
  // file won, there would be three commas.
  EXPECT_EQ(std::count(first.begin(), first.end(), ','), 2) << first;
  const nlohmann::json j = payload("st3.out");
  EXPECT_TRUE(j.contains("SNP_model"));
  EXPECT_FALSE(j.contains("INDEL_model"));  // no INDEL rows at all
  // The stencil gave no model_params, and the output holds an empty object in its place instead of
  // leaving the key out.
  EXPECT_EQ(j["model_params"], nlohmann::json::object());
  EXPECT_EQ(j["INDEL_features"], nlohmann::json({"QUAL"}));
  std::string head, body;
  ASSERT_TRUE(load_model_data(dir->file("st3.out").c_str(), head, body));
  // The zero byte at the end of the model text appears in the JSON as an escape. Since keys are
  // sorted, SNP_model is directly followed by algo_name.
  EXPECT_NE(body.find("\\u0000\",\"algo_name\""), std::string::npos);

  // Indels only: the payload holds the INDEL model alone.
  ASSERT_EQ(shell("grep -E '^#|RU=' l3.vcf > l3i.vcf", {"l3i"}), 0);
  Outcome i = driver("-t 2 -r ref.fa --algo DNAModelTrain --vcf l3i.vcf.gz --model stencil.model --hyper_param hp.json"
                     " st3i.out");
  ASSERT_EQ(i.status, 0) << i.err;
  ASSERT_TRUE(load_model_data(dir->file("st3i.out").c_str(), head, body));
  EXPECT_EQ(body.find("\"SNP_model\""), std::string::npos);
  // INDEL_model is directly followed by SNP_features in key order, which shows that the zero byte
  // closes this model's text too.
  EXPECT_NE(body.find("\\u0000\",\"SNP_features\""), std::string::npos);
}

TEST_F(DNAModelTrainRun, HyperParameterTable) {
  struct Case {
    nlohmann::json hp;
    bool ok;
    const char* message;
  };
  // The learning rate must lie above 0 and at most 1, so 1 passes while 0 and 1.5 do not. A number
  // given as a string is refused and quoted in the message. A class entry that is not an object is
  // a parse failure with its own message.
  const Case cases[] = {
      {{{"learning_rate", 0}}, false, ": Invalid learning_rate value 0"},
      {{{"learning_rate", 1.5}}, false, ": Invalid learning_rate value 1.5"},
      {{{"learning_rate", 1}}, true, ""},
      {{{"num_leaves", "21"}}, false, ": Invalid num_leaves value \"21\""},
      {{{"bagging_freq", 0}}, true, ""},
      {{{"num_trees", 0}}, false, ": Invalid num_trees value 0"},
      {{{"SNP", 3}}, false, ": Failed to parse hyper parameter file "},
  };
  int n = 0;
  for (const Case& c : cases) {
    writeJson("hpc.json", c.hp);
    // Each case gets a new prefix. The accepted cases do write data files, and under a shared
    // prefix these would make a later refusal look as if it had written them.
    const std::string prefix = "hpc" + std::to_string(n++);
    Outcome o = driver("-t 2 -r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --model stencil.model"
                       " --hyper_param hpc.json --out_mat 1 " + prefix);
    EXPECT_EQ(o.status == 0, c.ok) << c.hp.dump() << o.err;
    if (!c.ok) {
      EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
      // The hint about the hyper-parameters is expected for bad values. The malformed SNP entry
      // fails earlier, while the file is parsed, so the hint is not asked for there.
      if (c.hp.dump().find("SNP") == std::string::npos) {
        EXPECT_NE(o.err.find(": Please double check the hyperparameters defined in json file"), std::string::npos);
      }
      EXPECT_FALSE(testutil::file_exists(dir->file(prefix + ".SNP.train")));
    }
  }
  // Class members win; max_depth is not settable. Calls without
  // validation rows (positions modulo 100 below 80): no early stopping,
  // every tree stored.
  writeJson("hp2.json", {{"num_trees", 6}, {"early_stopping_round", 1}, {"SNP", {{"num_trees", 3}}}, {"max_depth", 3}});
  // POS is 1-based, so awk subtracts 1 to apply the same modulo rule as the split. Only records
  // that go to the training set remain.
  ASSERT_EQ(shell("awk '/^#/ || ($2 - 1) % 100 < 80' s.vcf > nov.vcf", {"nov"}), 0);
  Outcome o = driver("-t 2 -r ref.fa --algo DNAModelTrain --vcf nov.vcf.gz --truth s.truth.vcf.gz --model stencil.model"
                     " --hyper_param hp2.json hp2.model");
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json j = payload("hp2.model");
  const std::string snp = j["SNP_model"], indel = j["INDEL_model"];
  // Four trees per iteration; max_depth in the stored parameters.
  auto trees = [](const std::string& t) {
    size_t n = 0;
    // Counts lines that begin with "Tree=", one for each stored tree. The leading newline keeps
    // the text from matching in the middle of a line.
    for (size_t at = t.find("\nTree="); at != std::string::npos; at = t.find("\nTree=", at + 1)) ++n;
    return n;
  };
  // The SNP entry sets 3 iterations and overrides the common 6. With four classes that makes 3 * 4
  // = 12 trees, and the indel model may reach 6 * 4 = 24.
  EXPECT_EQ(trees(snp), 12u);
  EXPECT_NE(snp.find("[num_iterations: 3]"), std::string::npos);
  EXPECT_NE(indel.find("[num_iterations: 6]"), std::string::npos);
  EXPECT_LE(trees(indel), 24u);  // the library may finish early on few rows
  // The hyper-parameter file asks for a depth of 3, but each class keeps its own fixed value: -1,
  // no limit, for SNPs and 7 for indels.
  EXPECT_NE(snp.find("[max_depth: -1]"), std::string::npos);
  EXPECT_NE(indel.find("[max_depth: 7]"), std::string::npos);
  // out_mat 0: no data file left, nothing in the temporary folder.
  for (const std::string& n : dataNames("hp2.model")) EXPECT_FALSE(testutil::file_exists(dir->file(n))) << n;
  // The exit status 1 of grep means that nothing matched, so the folder holds no name that starts
  // with a dot. Leftovers of earlier tests in the shared folder would be caught here too.
  EXPECT_EQ(run("cd '" + dir->path() + "' && ls -A | grep -q '^\\.'"), 1);
}

TEST_F(DNAModelTrainRun, FailuresLeaveNoOutput) {
  const std::string base = "-t 2 -r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --model stencil.model"
                           " --hyper_param hp.json ";
  // A training that LightGBM refuses keeps the complete data files only.
  writeJson("leaf.json", {{"num_leaves", 1}});
  Outcome f = driver("-t 2 -r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --model stencil.model"
                     " --hyper_param leaf.json --out_mat 2 leaf.model");
  EXPECT_NE(f.status, 0);
  EXPECT_NE(f.err.find("Model Training: Model Initialization."), std::string::npos) << f.err;
  EXPECT_FALSE(testutil::file_exists(dir->file("leaf.model")));
  ASSERT_TRUE(testutil::file_exists(dir->file("leaf.model.SNP.train")));
  EXPECT_GT(lineCount("leaf.model.SNP.train"), 10u);

  // A file size limit makes the row writes fail (as a full disk would): the
  // run fails naming a file, and no data file appears.
  Outcome full = runDriver(dir->path(),
                           "-t 2 -r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --model "
                           "stencil.model --hyper_param hp.json --out_mat 1 full",
                           "trap '' XFSZ; ulimit -f 8; " + env);
  // Ignoring the XFSZ signal makes a write beyond the limit return an error. With the signal's
  // default action the process would be killed and could not report which file failed. The
  // variables in env stay last because they have to stand right before the command.
  EXPECT_NE(full.status, 0);
  EXPECT_NE(full.err.find(": Failed to write to file "), std::string::npos) << full.err;
  for (const std::string& n : dataNames("full")) EXPECT_FALSE(testutil::file_exists(dir->file(n))) << n;

  // Two samples, inconsistent ploidy, labels missing, model IDs: all listed.
  ASSERT_EQ(shell("sed -e 's/\\tS1$/\\tS1\\tS2/' -e '/^[^#]/s/$/\\t0\\/1/' s.vcf > two.vcf"
                " && grep -v PelmorixModelID s.vcf > noid.vcf && sed 's/PelmorixModelID=.*/PelmorixModelID=other/' "
                "s.vcf > oid.vcf && sed -e '/^[^#]/s/\\t0\\/1:/\\t0\\/1\\/1:/' -e '/^[^#]/s/\\t1\\/1:/\\t1\\/1\\/1:/' "
                "-e '/^[^#]/s/\\t1\\/2:/\\t1\\/1\\/2:/' -e '/^[^#]/s/\\t0\\/0:/\\t0\\/0\\/0:/' s.vcf > tri.vcf"
                " && /usr/bin/python3 " + kScripts + "rows.py labelvcf s.vcf hap.vcf 1 1"
                " && printf '@HD\\tVN:1.6\\tSO:coordinate\\n@SQ\\tSN:chr1\\tLN:50000\\n@SQ\\tSN:chr2\\tLN:30000\\n"
                "@RG\\tID:a\\tSM:a\\n' | samtools view -b -o reads.bam - && samtools index reads.bam"
                "", {"two", "noid", "oid", "tri", "hap"}),
            0);
  write_file(dir->file("arr.json"), "[1]");
  // Valid JSON with a number where a feature name belongs, so the failure comes when the list is
  // converted to strings and not when the file is parsed.
  writeJson("badtype.json", {{"SNP_features", {1}}, {"INDEL_features", {"QUAL"}}});
  ASSERT_TRUE(save_model_data(dir->file("idnum.model").c_str(), "# t\n",
                              "{\"model_ID\":5,\"algo_name\":\"F\",\"algo_param\":\"\"}"));
  // Complete and of a supported version, but with another ID. The run thus gets past the model
  // checks and fails at the comparison with the calls.
  ASSERT_TRUE(save_model_data(dir->file("other.model").c_str(), "# t\n",
                              nlohmann::json{{"model_ID", "X"}, {"algo_name", "F"}, {"algo_param", ""},
                                             {"model_version", 20250630}}
                                  .dump()));
  // Each message listed must appear in the error output of the one run. Cases with several
  // messages show that the run goes on checking the other inputs after the first problem.
  struct Case {
    std::string args;
    std::vector<std::string> messages;
  };
  // Ends with the output name, so a case can add " extra" to give one argument too many. Options
  // that belong to the algorithm have to be put before it.
  const std::string m = " --model stencil.model --hyper_param hp.json out.model";
  // The order of files matters in the case with four VCFs. two.vcf comes first and is diploid, so
  // hap.vcf is then reported as inconsistent. Given alone with a truth file, hap.vcf fails for
  // another reason: truth files are not supported for ploidy 1.
  const std::vector<Case> cases = {
      {"-r ref.fa --algo DNAModelTrain --weight 1e --vcf s.vcf.gz" + m, {": Invalid weights input, only numbers"}},
      {"-r ref.fa --algo DNAModelTrain --weight 0 --vcf s.vcf.gz" + m, {": Invalid weights input, weight must be positive"}},
      {"-r ref.fa --algo DNAModelTrain --weight -1 --vcf s.vcf.gz" + m, {"weight must be positive"}},
      {"-r ref.fa --algo DNAModelTrain --out_mat 3 --vcf s.vcf.gz" + m, {"DNAModelTrain: Invalid out_mat value"}},
      {"-r ref.fa --algo DNAModelTrain --out_mat 1x --vcf s.vcf.gz" + m, {"DNAModelTrain: Invalid out_mat value"}},
      {"-r ref.fa --algo DNAModelTrain --bogus 1 --vcf s.vcf.gz" + m, {"DNAModelTrain: Unkown option"}},
      {"-r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --model stencil.model", {"DNAModelTrain: Missing output file"}},
      {"-r ref.fa --algo DNAModelTrain --vcf s.vcf.gz" + m + " extra", {": Extra argument after output"}},
      {"-i reads.bam --algo DNAModelTrain --vcf s.vcf.gz" + m, {"DNAModelTrain: Missing reference"}},
      {"-r ref.fa --algo DNAModelTrain --weight 1 --weight 2 --vcf s.vcf.gz" + m,
       {": Number of weights does not match number of training VCF files."}},
      {"-r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --vcf s.vcf.gz --truth s.truth.vcf.gz" + m,
       {": Number of truth VCF files does not match number of training VCF files."}},
      {"-r ref.fa --algo DNAModelTrain --param hp.json --vcf s.vcf.gz" + m,
       {": The parameter file does not contain features information."}},
      {"-r ref.fa --algo DNAModelTrain --param arr.json --vcf s.vcf.gz --truth s.truth.vcf.gz" + m,
       {": The parameter file does not contain features information."}},
      {"-r ref.fa --algo DNAModelTrain --param s.vcf --vcf s.vcf.gz --truth s.truth.vcf.gz" + m,
       {": The parameter file s.vcf is corrupted: "}},
      {"-r ref.fa --algo DNAModelTrain --param badtype.json --vcf s.vcf.gz" + m,
       {": The parameter file badtype.json is corrupted: ", "type must be string"}},
      {"-r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --model idnum.model --hyper_param hp.json out.model",
       {": The model file idnum.model is corrupted: ", "type must be string"}},
      {"-r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --model none.model --hyper_param hp.json out.model",
       {": Failed to load model file none.model"}},
      {"-r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --model stencil.model out.model",
       {"DNAModelTrain: no hyper parameter file: give one with --hyper_param (-h)"}},
      {"-r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --hyper_param hp.json out.model",
       {"DNAModelTrain: no model stencil: give one with --model (-m)"}},
      {"-r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --model other.model --hyper_param hp.json"
       " out.model",
       {": The Model ID does not match. Please check your VCF input. s.vcf.gz"}},
      {"-r ref.fa --algo DNAModelTrain --vcf two.vcf.gz --vcf hap.vcf.gz --vcf tri.vcf.gz --vcf s.vcf.gz" + m,
       {": More than one sample in vcf two.vcf.gz", ": inconsistent ploidy 1 in vcf hap.vcf.gz",
        ": unsupported ploidy 3 in vcf tri.vcf.gz",
        ": annotation FMT/LABEL is required for vcf s.vcf.gz when no truth vcf is provided",
        ": Invalid input files"}},
      {"-r ref.fa --algo DNAModelTrain --vcf hap.vcf.gz --truth s.truth.vcf.gz" + m,
       {": truth files not supported for ploidy 1", ": Invalid input files"}},
      {"-r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.vcf.gz" + m,
       {": Truth vcf s.vcf.gz has other than 2 samples", ": Invalid input files"}},
      {"-r ref.fa --algo DNAModelTrain --vcf noid.vcf.gz --vcf oid.vcf.gz --truth s.truth.vcf.gz --truth s.truth.vcf.gz" + m,
       {": The Ferrovar output VCF noid.vcf.gz does not contain a model ID.",
        ": The Model ID does not match. Please check your VCF input. oid.vcf.gz", ": Invalid input files"}},
      {base + "--out_mat 1 nodir/out", {": failed to create output file nodir/out.SNP.train: "}},
      {"-r ref.fa --algo DNAModelTrain --model stencil.model --hyper_param hp.json out.model",
       {"Model Training: empty data"}},
      {"-r ref.fa --shard chr1:1-1000 --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz" + m,
       {"does not support sharded traversal mode"}},
  };
  for (const Case& c : cases) {
    Outcome o = driver(c.args);
    EXPECT_NE(o.status, 0) << c.args;
    for (const std::string& msg : c.messages) EXPECT_NE(o.err.find(msg), std::string::npos) << c.args << "\n" << o.err;
    // The cases share one output name, so a file wrongly left by one case would make the ones
    // after it fail too. Look at the first failure.
    EXPECT_FALSE(testutil::file_exists(dir->file("out.model"))) << c.args;
    EXPECT_FALSE(testutil::file_exists(dir->file("out.model.SNP.train"))) << c.args;
  }
  // The version limits of a stencil.
  for (const auto& [version, message] : {std::pair<uint64_t, const char*>{20250701, " version 20250701 is not supported"},
                                         {20220228, ": Model with version older than 20220301 is no longer supported"}}) {
    // The two versions lie just outside the accepted range: 20250701 follows the current 20250630,
    // and 20220228 is the day before the oldest accepted 20220301.
    const nlohmann::json st = {{"model_ID", kModelId}, {"algo_name", "F"}, {"algo_param", ""},
                               {"model_version", version}};
    ASSERT_TRUE(save_model_data(dir->file("ver.model").c_str(), "# t\n", st.dump()));
    Outcome o = driver("-t 2 -r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --truth s.truth.vcf.gz --model ver.model"
                       " --hyper_param hp.json out.model");
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
  }
  // Well-formed JSON with only an ID. It must be reported as incomplete, not as corrupted.
  ASSERT_TRUE(save_model_data(dir->file("inc.model").c_str(), "# t\n", "{\"model_ID\":\"x\"}"));
  Outcome inc = driver("-t 2 -r ref.fa --algo DNAModelTrain --vcf s.vcf.gz --model inc.model --hyper_param hp.json out.model");
  EXPECT_NE(inc.err.find(" is invalid, some required parameters are missing"), std::string::npos) << inc.err;
  // Not errors: a training file without records, a hold-out contig that is not there.
  ASSERT_EQ(shell("grep '^#' s.vcf > empty.vcf", {"empty"}), 0);
  // Training and truth files are paired by their order, so the truth file is given twice. The
  // empty VCF keeps its header and with it the model ID, so it passes the input checks and just
  // adds no rows.
  Outcome e = driver("-t 2 -r ref.fa --algo DNAModelTrain --vcf empty.vcf.gz --vcf s.vcf.gz --truth s.truth.vcf.gz --truth "
                     "s.truth.vcf.gz --model stencil.model --hyper_param hp.json --holdout chrX --out_mat 1 em");
  EXPECT_EQ(e.status, 0) << e.err;
  // No record lies on chrX, so nothing is held out and both test files stay empty, while the rows
  // of chr1 and chr2 go to training and validation.
  EXPECT_EQ(lineCount("em.SNP.test") + lineCount("em.INDEL.test"), 0u);
  EXPECT_GT(lineCount("em.SNP.train"), 10u);
}

// The README's germline model lines, run as written on the simulated calls
// (their model identifier set to the README stencil's) labelled by the
// truth: the model trains and scores every call.
TEST_F(DNAModelTrainRun, ReadmeHowToTrainsAndApplies) {
  // The block runs in a folder of its own with a copy of the reference, because the file names it
  // uses could clash with those of the suite.
  const std::string h = dir->file("howto");
  ASSERT_EQ(shell("mkdir -p howto && cp ref.fa ref.fa.fai howto/ && cd howto && "
                  "sed 's/^##PelmorixModelID=.*/##PelmorixModelID=germ-1/' ../s.vcf > calls.vcf && /usr/bin/python3 " +
                  kScripts + "rows.py labelvcf calls.vcf labelled.vcf 3 2 && for f in calls labelled; do "
                  "bgzip -f $f.vcf && tabix -p vcf $f.vcf.gz; done"),
            0);
  const Outcome o = drivertest::runReadmeBlock(h, "dnamodel", env);
  ASSERT_EQ(o.status, 0) << o.err;
  // The -H option leaves out the header, so counting newlines counts records. Equal counts show
  // that scoring dropped no call.
  const std::string scored = run_output("bcftools view -H '" + h + "/scored.vcf.gz'");
  const std::string calls = run_output("bcftools view -H '" + h + "/calls.vcf.gz'");
  EXPECT_EQ(std::count(scored.begin(), scored.end(), '\n'), std::count(calls.begin(), calls.end(), '\n'));
  EXPECT_NE(scored.find("ML_PROB="), std::string::npos);
  // The stencil of the block configures Ferrovar as its comment says.
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:50000\n@SQ\tSN:chr2\tLN:30000\n@RG\tID:g\tSM:s\n";
  // Forty reads of 100 bases start every 25 bases, from POS 1001 to 1976. The sequence is taken at
  // the 0-based offset, one less than POS, so the reads match the reference exactly. Rising
  // positions keep the file sorted, which samtools index requires.
  for (int i = 0; i < 40; ++i)
    sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(1001 + 25 * i) + "\t60\t100M\t*\t0\t0\t" +
           contigs[0].seq.substr(1000 + 25 * i, 100) + "\t" + std::string(100, 'I') + "\tRG:Z:g\n";
  write_file(h + "/r.sam", sam);
  ASSERT_EQ(shell("cd howto && samtools view -b -o r.bam r.sam && samtools index r.bam"), 0);
  const Outcome f = driver("-r howto/ref.fa -i howto/r.bam --algo Ferrovar --model howto/stencil.model howto/f.vcf.gz");
  ASSERT_EQ(f.status, 0) << f.err;
  // The caller copies the model ID of the stencil into its VCF header. This is the line that
  // training later looks for, so it closes the circle from stencil to calls to training.
  EXPECT_NE(run_output("bcftools view -h '" + h + "/f.vcf.gz'").find("##PelmorixModelID=germ-1\n"), std::string::npos);
}

}  // namespace
