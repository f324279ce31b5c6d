// The copy-number model algorithms end to end on seeded call sets labelled
// by bcftools from a truth BED: stencils sealed without training,
// CNVModelTrain's model read back by the Python lightgbm package and its
// set sizes counted by the judge, CNVModelApply's records checked one by
// one against the package's predictions, the emit thresholds, the model-ID
// checks and the refused runs of both algorithms.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/modeldata.h"
#include "driver/driver_test_util.h"
#include "support/test_util.h"
#include "support/variant_model.h"

using drivertest::Outcome;
using nlohmann::json;
using testutil::file_exists;
using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::write_file;

namespace {

// Script names are appended straight to this string, so the closing slash is part of the value.
// The macro has to expand to a string literal for the two pieces to join at compile time.
const std::string kScripts = PELMORIX_SOURCE_DIR "/tests/driver/cnvmodel/";

// Nine labelled cases (s1..s8 for training, s9 held out), the sealing keys,
// the packed stencil and one trained model, made once for the suite.
class CNVModelRun : public ::testing::Test {
 protected:
  // The shell steps form one chain joined by &&, so the first failing tool ends the chain and
  // setupStatus carries its failure. Nothing is asserted here: the results are kept in static
  // members, and SetUp turns them into a failure of the test at hand.
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    d = dir->path();
    std::string cmd = "cd '" + d + "' && " + testutil::test_python() + " " + kScripts +
                      "cnvmodel_sim.py 3 && samtools faidx ref.fa";
    for (int k = 1; k <= 9; ++k) {
      const std::string s = "s" + std::to_string(k);
      // tabix indexes bgzip output, and bcftools annotate takes its BED through that index, so the
      // truth file is compressed and indexed first. The labelled calls go to a second name and are
      // moved back, because redirecting onto the file being read would empty it before bcftools
      // opened it. Compressing and indexing the VCF comes last, as the labels have to be inside.
      cmd += " && bgzip -f " + s + ".truth.bed && tabix -f -p bed " + s + ".truth.bed.gz && bcftools annotate -a " +
             s + ".truth.bed.gz -c CHROM,FROM,TO,LABEL -h label.hdr " + s + ".vcf > " + s + ".l.vcf && mv " + s +
             ".l.vcf " + s + ".vcf && bgzip -f " + s + ".vcf && tabix -f -p vcf " + s + ".vcf.gz";
    }
    // The umask makes the private key readable by its owner alone, and it holds for the rest of
    // this command line. The redirection drops the messages of openssl, but its exit status still
    // counts in the chain. The folder tmp is the --temp_dir of the scoring run, which later has to
    // be found empty.
    cmd += " && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 -keyout key.pem"
           " -out cert.pem 2>/dev/null && mkdir -p tmp";
    setupStatus = run(cmd);
    // payload() and seal() work on sealed models inside this process, so the key paths go into its
    // own environment. The driver runs get the same two paths from driver() on their command line.
    setenv(kModelCertEnv, (d + "/cert.pem").c_str(), 1);
    setenv(kModelKeyEnv, (d + "/key.pem").c_str(), 1);
    if (setupStatus != 0) return;
    // A passthru run with --param seals the JSON description as a stencil without any traversal.
    // Both training and the stencil checks start from this file.
    packed = driver("--passthru --algo CNVModelTrain --param desc.json stencil.model");
    // Training is tried once the stencil exists. SetUp does not look at trained.status, so a
    // failed training leaves the tests that need just the stencil running, and the tests that open
    // cnv.model through payload() assert that status first.
    if (packed.status == 0) trained = driver(train("8", "cnv.model", "--verbose"));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so a broken tool chain
  // shows up as this message and not as a series of missing files.
  void SetUp() override {
    ASSERT_EQ(setupStatus, 0) << "simulation, bcftools, tabix or openssl failed";
    ASSERT_EQ(packed.status, 0) << packed.err;
  }

  // The driver program with the keys, and LightGBM's OpenMP threads
  // sleeping while they wait: on a loaded machine spinning teams make a
  // small training take minutes (the result does not depend on it; a child
  // of this process would keep the policy this process started with).
  static Outcome driver(const std::string& args) {
    // The third argument holds shell assignments of the form NAME='value'. The paths stand in
    // single quotes, so the temporary path must not contain one itself.
    return drivertest::runDriver(d, args, std::string(kModelCertEnv) + "='" + d + "/cert.pem' " + kModelKeyEnv + "='" +
                                              d + "/key.pem' OMP_WAIT_POLICY=passive");
  }

  // Builds the arguments of a training on s1 to s8, while s9 stays unseen for the scoring test.
  // The eight weights belong to the inputs by position, and a count that differs from the inputs
  // is refused, so the loop bound and the weight list change together. Here s7 counts half and s8
  // has weight 0. The output name goes last, since an argument after it is an error.
  static std::string train(const std::string& threads, const std::string& out, const std::string& extra = "",
                           const std::string& hp = "--hyper_param hp.json") {
    std::string vcfs;
    for (int k = 1; k <= 8; ++k) vcfs += " --vcf s" + std::to_string(k) + ".vcf.gz";
    return "-r ref.fa -t " + threads + " --algo CNVModelTrain" + vcfs +
           " --weight 1 --weight 1 --weight 1 --weight 1 --weight 1 --weight 1 --weight 0.5 --weight 0"
           " --model stencil.model " + hp + " --holdout chr2 " + extra + " " + out;
  }

  // Opens a sealed model and returns its JSON body, with the creation line passed out through
  // header when the caller wants it. The function returns a value, so it can use EXPECT but not
  // ASSERT. When nothing could be loaded, the caller gets a null value back, and a body that is
  // not JSON makes parse throw.
  static json payload(const std::string& name, std::string* header = nullptr) {
    std::string h, body;
    EXPECT_TRUE(load_model_data((d + "/" + name).c_str(), h, body)) << name;
    if (header) *header = h;
    return body.empty() ? json() : json::parse(body);
  }

  // The trained trees as a LightGBM model file for the judge.
  static void modelText(const std::string& model, const std::string& out) {
    // The conversion to std::string throws when the member is missing or is no string, so this
    // helper is meant for trained models and not for stencils.
    const std::string text = payload(model)["Models"]["diploid"]["LGBM"];
    ASSERT_FALSE(text.empty());
    // The stored text can end in a NUL character, which is no part of the model file format. One
    // such character is cut off: five stored characters with a NUL at the end become a file of
    // four bytes.
    write_file(d + "/" + out, text.back() == '\0' ? text.substr(0, text.size() - 1) : text);
  }

  // Runs the Python judge inside the test directory, so its arguments can be bare file names. A
  // script that prints nothing gives a null value, which is why the callers check is_object()
  // before they read numbers from it.
  static json judge(const std::string& args) {
    const std::string out =
        run_output("cd '" + d + "' && " + testutil::test_python() + " " + kScripts + "cnvmodel_oracle.py " + args);
    return out.empty() ? json() : json::parse(out);
  }

  // GoogleTest makes a new fixture object for each test, so whatever the tests share has to be
  // static: the directory, its path and the outcomes of the two setup runs.
  static testutil::TempDir* dir;
  static std::string d;
  static int setupStatus;
  static Outcome packed, trained;
};

testutil::TempDir* CNVModelRun::dir = nullptr;
std::string CNVModelRun::d;
// Starts at a failure value, so the tests cannot pass SetUp unless the setup command really ran
// and returned 0.
int CNVModelRun::setupStatus = -1;
Outcome CNVModelRun::packed, CNVModelRun::trained;

// Seals hand-made JSON with the keys from the environment. The creation line has the blank before
// its newline, as the line of a trained model has. The result is false on failure, and the callers
// assert it, because a variant that was not written would make a later refusal meaningless.
bool seal(const std::string& path, const json& j) {
  return save_model_data(path.c_str(), "##Created on 2025-3-7 by Pelmorix Inc \n", j.dump());
}

// A judged apply summary with no record off.
void expectAllAgree(const json& s, const std::string& what) {
  // Checked first and fatally, so a judge that gave no result is reported once under its label.
  // The ASSERT leaves just this helper; the calling test goes on.
  ASSERT_TRUE(s.is_object()) << what;
  // The summary is const here, and the const operator[] of the JSON library requires the key to
  // exist. The judge therefore has to print all nine counters, also those that are zero.
  for (const char* k : {"bad_probs", "bad_cn", "bad_ml", "bad_filter", "bad_alt", "bad_gt", "bad_qual", "bad_svtype",
                        "bad_presence"})
    EXPECT_EQ(s[k], 0) << what << " " << k << " " << s.dump();
}

// The steps build on one another: the suite's model is checked, its trees are written out for the
// judge, and all later scoring runs are compared with those trees. A step that later ones depend
// on is asserted, while single properties are merely expected, so one run can show several
// differences.
TEST_F(CNVModelRun, PacksTrainsAndScoresLikeThePythonPackage) {
  // The packed stencil: the creation line without blank, the description's
  // members and no trees.
  std::string header;
  json st = payload("stencil.model", &header);
  // regex_match has to cover the whole string, newline included. Month and day carry no leading
  // zero: 2025-3-7 matches and 2025-03-07 does not. The stencil's line has no blank before the
  // newline, and the trained model's line further down has one.
  EXPECT_TRUE(std::regex_match(header, std::regex("##Created on [0-9]{4}-[1-9][0-9]?-[1-9][0-9]? by Pelmorix Inc\n")))
      << header;
  EXPECT_EQ(st["ModelType"], "CNVModel");
  EXPECT_EQ(st["StencilID"], "cnv-stencil-1");
  EXPECT_EQ(st["AlgoName"], "Crestvol");
  EXPECT_EQ(st["AlgoParams"], "--target_min_split 500");
  EXPECT_EQ(st["ambit"], 50000);
  // JSON arrays compare element by element, so the order of the features is checked as well as
  // their names.
  EXPECT_EQ(st["Models"]["diploid"]["Features"], json({"DPS<0>", "MQS<0>", "GCS<0>", "SVLEN"}));
  EXPECT_EQ(st["Models"]["diploid"]["Features_prev"], json({"DPS<0>"}));
  // The missing member is what tells a stencil from a trained model: CNVModelApply refuses this
  // same file as untrained in the loading test.
  EXPECT_FALSE(st["Models"]["diploid"].contains("LGBM"));

  // Training: the creation line with its blank, the set sizes of the judge.
  ASSERT_EQ(trained.status, 0) << trained.err;
  json cnv = payload("cnv.model", &header);
  EXPECT_TRUE(std::regex_match(header, std::regex("##Created on [0-9]{4}-[1-9][0-9]?-[1-9][0-9]? by Pelmorix Inc \n")))
      << header;
  EXPECT_EQ(cnv["StencilID"], "cnv-stencil-1");
  std::string inputs;
  // These weights repeat the list inside train(), because the judge must count the sets of the run
  // that made cnv.model. Each input is passed as name:weight, for example s7.vcf.gz:0.5 and
  // s8.vcf.gz:0.
  const char* weights[] = {"1", "1", "1", "1", "1", "1", "0.5", "0"};
  for (int k = 1; k <= 8; ++k) inputs += " s" + std::to_string(k) + ".vcf.gz:" + weights[k - 1];
  json n = judge("counts 0.8 chr2" + inputs);
  ASSERT_TRUE(n.is_object());
  EXPECT_GT(n["test"].get<int>(), 0);
  // The sentence is built from the judge's counts and then searched for in the error text of the
  // training run, so a difference in any one of the three sizes fails. JSON integers are streamed
  // as bare digits, which is the form the sentence needs.
  std::ostringstream sizes;
  sizes << "Training set size = " << n["train"] << "; validate set size = " << n["valid"]
        << "; test set size = " << n["test"] << "\n";
  EXPECT_NE(trained.err.find(sizes.str()), std::string::npos) << sizes.str() << trained.err;
  // Writes the file cnv.txt that the judge calls below read. It has to exist before the first
  // "apply" call.
  modelText("cnv.model", "cnv.txt");

  // One thread trains the same model; the model text records the thread
  // count the library ran with.
  ASSERT_EQ(driver(train("1", "cnv1.model")).status, 0);
  const std::regex threads("\\[num_threads: [0-9]+\\]");
  // The whole payloads are compared, not just the trees. The creation date sits in the header,
  // which payload() keeps apart, so two trainings on different days still compare equal.
  const std::string one = payload("cnv1.model").dump(), eight = cnv.dump();
  // Shows that the text to be masked really occurs in the model. Without it, a change in that
  // spelling would leave the masking below without effect and show up as a confusing difference
  // between the models.
  EXPECT_NE(eight.find("[num_threads: 8]"), std::string::npos);
  EXPECT_EQ(std::regex_replace(one, threads, "T"), std::regex_replace(eight, threads, "T"));

  // Scoring the held-out case: bcftools reads it, every record agrees with
  // the package's probabilities, and no part is left behind.
  Outcome o = driver("-r ref.fa -t 8 --temp_dir tmp --algo CNVModelApply --vcf s9.vcf.gz --model cnv.model "
                     "scored.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // The text is thrown away and the exit status is what counts: bcftools has to decompress and
  // parse all records to reach the end.
  ASSERT_EQ(run("cd '" + d + "' && bcftools view scored.vcf.gz > /dev/null"), 0);
  ASSERT_EQ(run("cd '" + d + "' && zcat s9.truth.bed.gz > s9.truth.txt"), 0);
  // 0.9 is the threshold the judge applies to a run without --emit_conf. It is the same value that
  // stands beside an explicit 0.1 in the table of emit settings below.
  json s = judge("apply cnv.txt s9.vcf.gz scored.vcf.gz 0.9 s9.truth.txt");
  expectAllAgree(s, "default");
  // Together these two checks show that the default threshold drops some records and keeps others.
  // If all or none were written, the agreement on presence would prove little.
  EXPECT_GT(s["written"].get<int>(), 0);
  EXPECT_LT(s["written"].get<int>(), s["records"].get<int>());
  // Accuracy on the held-out case.
  EXPECT_GT(s["cnv_records"].get<int>(), 10);
  // Unlike the agreement with the package, accuracy depends on what was learned from simulated
  // cases, so it gets a lower bound and no exact value. The summary is printed on failure to show
  // how far off it is.
  EXPECT_GE(s["cnv_recall"].get<double>(), 0.85) << s.dump();
  EXPECT_GE(s["neutral_rejected"].get<double>(), 0.95) << s.dump();
  {
    // The scoring run was given this folder for its parts. readdir also returns the entries "."
    // and "..", which are left out of the count, so 0 means that the run removed whatever it had
    // put there.
    DIR* t = opendir((d + "/tmp").c_str());
    ASSERT_TRUE(t);
    int entries = 0;
    while (dirent* e = readdir(t))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++entries;
    closedir(t);
    EXPECT_EQ(entries, 0);
  }

  // The header: the nine entries in order (the input's PASS line replaced
  // in place, not doubled), then the provenance line.
  const std::string head = run_output("bcftools view -h '" + d + "/scored.vcf.gz'");
  const char* lines[] = {
      "##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">",
      "##FILTER=<ID=PASS,Description=\"All filters passed\">",
      "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning reject probability\">",
      "##INFO=<ID=CN,Number=1,Type=Integer,Description=\"Copy Number state\">",
      "##ALT=<ID=DEL,Description=\"Deletion relative to the reference\">",
      "##ALT=<ID=DUP,Description=\"Duplication relative to the reference\">",
      "##INFO=<ID=PROBS,Number=5,Type=Float,Description=\"Machine learning probabilities\">",
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
      "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">",
  };
  for (const char* l : lines) EXPECT_NE(head.find(l), std::string::npos) << l << "\n" << head;
  size_t pass = 0;
  // Counts the occurrences by searching again from one character after the last hit. A PASS line
  // added beside the one from the input would give 2.
  for (size_t p = head.find("##FILTER=<ID=PASS,"); p != std::string::npos; p = head.find("##FILTER=<ID=PASS,", p + 1))
    ++pass;
  EXPECT_EQ(pass, 1u);
  const size_t prov = head.find("##PelmorixCommandLine.CNVModelApply=<ID=CNVModelApply,Version=\"");
  EXPECT_NE(prov, std::string::npos) << head;
  EXPECT_NE(head.find("CommandLine=\""), std::string::npos);
  // The -r, -t and --temp_dir options of this run stand before --algo, so the search begins at the
  // blank before --algo and ends at the closing quote. That checks the algorithm's arguments and
  // the output name at the end of the recorded command.
  EXPECT_NE(head.find(" --algo CNVModelApply --vcf s9.vcf.gz --model cnv.model scored.vcf.gz\""), std::string::npos)
      << head;
  EXPECT_NE(head.find("##PelmorixModelID=cnv-stencil-1"), std::string::npos);

  // One thread writes the same file content.
  ASSERT_EQ(driver("-r ref.fa -t 1 --algo CNVModelApply --vcf s9.vcf.gz --model cnv.model scored1.vcf.gz").status, 0);
  // Just the records are compared. The headers differ by nature, since each records its own
  // command line with its thread count and output name.
  EXPECT_EQ(run_output("bcftools view -H '" + d + "/scored1.vcf.gz'"),
            run_output("bcftools view -H '" + d + "/scored.vcf.gz'"));

  // The emit thresholds: every record kept or dropped as its threshold says.
  const std::pair<std::string, std::string> emits[] = {
      {"0.1", "0.9"}, {"0.5", "0.5"}, {"1", "0"}, {"-1", "2"}, {"0", "1"}};
  for (const auto& [conf, threshold] : emits) {
    // The rounds share one output name, so the file has to be judged before the next round writes
    // it again.
    o = driver("-r ref.fa -t 4 --algo CNVModelApply --vcf s9.vcf.gz --model cnv.model --emit_conf " + conf +
               " emit.vcf.gz");
    ASSERT_EQ(o.status, 0) << conf << o.err;
    s = judge("apply cnv.txt s9.vcf.gz emit.vcf.gz " + threshold);
    expectAllAgree(s, "emit_conf " + conf);
    // No probability exceeds 1, so with a threshold of 1 or 2 nothing may be dropped and both
    // counts must be equal.
    if (threshold == "2" || threshold == "1") { EXPECT_EQ(s["written"], s["records"]) << conf; }
  }
  // A value that is no number is refused.
  o = driver("-r ref.fa -t 4 --algo CNVModelApply --vcf s9.vcf.gz --model cnv.model --emit_conf abc bad.vcf.gz");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("CNVModelApply: invalid emit_conf abc\n"), std::string::npos) << o.err;
  EXPECT_FALSE(testutil::file_exists(d + "/bad.vcf.gz"));
}

// Runs without --hyper_param, --weight and --holdout, so the settings recorded in the model text
// are the defaults. The five classes agree with the five values of the PROBS field in the scored
// file.
TEST_F(CNVModelRun, TrainsWithoutHyperParameters) {
  // One input keeps the default settings' run short.
  Outcome o = driver("-r ref.fa -t 4 --algo CNVModelTrain --vcf s1.vcf.gz --model stencil.model default.model");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = payload("default.model")["Models"]["diploid"]["LGBM"];
  EXPECT_NE(text.find("[learning_rate: 0.01]"), std::string::npos);
  EXPECT_NE(text.find("num_class=5"), std::string::npos);
}

// Loading and the model ID, for both algorithms.
TEST_F(CNVModelRun, ModelLoadingAndIdentifiers) {
  ASSERT_EQ(trained.status, 0) << trained.err;
  const json desc = json::parse(read_file(d + "/desc.json"));
  const std::string lgbm = payload("cnv.model")["Models"]["diploid"]["LGBM"];
  // Returns a copy of the description with real trees put in and one edit applied. The unedited
  // result would be a usable model, so a refusal of one of these files comes from its edit. Since
  // desc is copied on each call, no edit reaches the next file.
  auto variant = [&](const std::function<void(json&)>& edit) {
    json j = desc;
    j["Models"]["diploid"]["LGBM"] = lgbm;
    edit(j);
    return j;
  };
  ASSERT_TRUE(seal(d + "/other.model", variant([](json& j) { j["StencilID"] = "another"; })));
  ASSERT_TRUE(seal(d + "/noid.model", variant([](json& j) { j["StencilID"] = ""; })));
  ASSERT_TRUE(seal(d + "/untrained.model", variant([](json& j) { j["Models"]["diploid"].erase("LGBM"); })));
  ASSERT_TRUE(seal(d + "/future.model", variant([](json& j) { j["ModelVersion"] = 20240616; })));
  ASSERT_TRUE(seal(d + "/badfeature.model", variant([](json& j) { j["Models"]["diploid"]["Features"] = {"NOSUCH"}; })));
  ASSERT_TRUE(seal(d + "/nofeatures.model", variant([](json& j) { j["Models"]["diploid"].erase("Features"); })));
  // A complete description of another model type, while the file after it has a type and nothing
  // else. Both must end in the same message about an unsupported file, so the type has to be
  // judged before the other members are missed.
  ASSERT_TRUE(seal(d + "/tn.model", json{{"ModelType", "TNModelGB"}, {"StencilID", ""}, {"ModelVersion", 20230201},
                                         {"Models", {{"SNP", {{"Features", {"SVLEN"}}}}, {"INDEL", {{"Features", {"SVLEN"}}}}}}}));
  ASSERT_TRUE(seal(d + "/other-type.model", json{{"ModelType", "Something"}}));
  // Call sets without the ID line, with another one, and with two lines
  // (only the first counts).
  ASSERT_EQ(run("cd '" + d + "' && (zcat s1.vcf.gz | grep -v '^##PelmorixModelID' | bgzip > none.vcf.gz) && "
                "(zcat s1.vcf.gz | sed 's/^##PelmorixModelID=.*/##PelmorixModelID=another/' | bgzip > wrong.vcf.gz) && "
                "(zcat s1.vcf.gz | sed 's/^##PelmorixModelID=.*/&\\n##PelmorixModelID=another/' | bgzip > first.vcf.gz) && "
                "(zcat s1.vcf.gz | sed 's/^##PelmorixModelID=.*/##PelmorixModelID=another\\n&/' | bgzip > second.vcf.gz) && "
                "for f in none wrong first second; do tabix -p vcf $f.vcf.gz; done"),
            0);
  // The two algorithms word a missing ID differently, so each has its own expected text. The
  // mismatch message is shared by both.
  const std::string noIdTrain = ": The input VCF does not contain a model ID. Please include the model file when "
                                "running Crestvol.";
  const std::string noIdApply = ": The Crestvol output VCF does not contain a model ID. Please include the model "
                                "file when running Crestvol.";
  const std::string mismatch = ": The Model ID does not match. Please check your VCF input.";
  const std::string tr = "-r ref.fa --algo CNVModelTrain --hyper_param hp.json ";
  const std::string ap = "-r ref.fa --algo CNVModelApply ";
  struct Case {
    std::string args;
    std::string message;  // empty: the run succeeds
  } cases[] = {
      {tr + "--vcf none.vcf.gz --model stencil.model out.model", "CNVModelTrain" + noIdTrain},
      {ap + "--vcf none.vcf.gz --model cnv.model out.vcf.gz", "CNVModelApply" + noIdApply},
      {tr + "--vcf wrong.vcf.gz --model stencil.model out.model", mismatch},
      {ap + "--vcf wrong.vcf.gz --model cnv.model out.vcf.gz", mismatch},
      {ap + "--vcf second.vcf.gz --model cnv.model out.vcf.gz", mismatch},
      {ap + "--vcf first.vcf.gz --model cnv.model ok.vcf.gz", ""},
      // The first failing input stops the run, whatever follows.
      {tr + "--vcf s1.vcf.gz --vcf none.vcf.gz --vcf wrong.vcf.gz --model stencil.model out.model", noIdTrain},
      {tr + "--vcf s1.vcf.gz --vcf wrong.vcf.gz --vcf none.vcf.gz --model stencil.model out.model", mismatch},
      // An empty ID accepts inputs without the line.
      {ap + "--vcf none.vcf.gz --model noid.model ok.vcf.gz", ""},
      {tr + "--vcf none.vcf.gz --model noid.model ok.model", ""},
      {ap + "--vcf s1.vcf.gz --model untrained.model out.vcf.gz", ": Untrained model file untrained.model"},
      {ap + "--vcf s1.vcf.gz --model stencil.model out.vcf.gz", ": Untrained model file stencil.model"},
      {ap + "--vcf s1.vcf.gz --model tn.model out.vcf.gz", ": Unsupported model file tn.model"},
      {tr + "--vcf s1.vcf.gz --model tn.model out.model", ": Unsupported model file tn.model"},
      {ap + "--vcf s1.vcf.gz --model other-type.model out.vcf.gz", ": Unsupported model file other-type.model"},
      {ap + "--vcf s1.vcf.gz --model badfeature.model out.vcf.gz", ". Error loading model."},
      {tr + "--vcf s1.vcf.gz --model badfeature.model out.model", ". Error loading model."},
      {ap + "--vcf s1.vcf.gz --model future.model out.vcf.gz", ": Invalid model file future.model"},
      {ap + "--vcf s1.vcf.gz --model nofeatures.model out.vcf.gz", ": Invalid model file nofeatures.model"},
  };
  // Runs that must fail write to out.model or out.vcf.gz, and runs that must succeed write to
  // ok.*. A new case has to keep to this, because a success written under an out name would break
  // the check for absent files in the cases after it.
  for (const Case& c : cases) {
    Outcome o = driver(c.args);
    if (c.message.empty()) {
      EXPECT_EQ(o.status, 0) << c.args << "\n" << o.err;
      continue;
    }
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(file_exists(d + "/out.model")) << c.args;
    EXPECT_FALSE(file_exists(d + "/out.vcf.gz")) << c.args;
  }
  // Model version too new: the model's own line too.
  Outcome o = driver(ap + "--vcf s1.vcf.gz --model future.model out.vcf.gz");
  // The loop has already matched the general message about an invalid file. This checks the more
  // exact line that names the version found in the model.
  EXPECT_NE(o.err.find("Model version 20240616"), std::string::npos) << o.err;
}

TEST_F(CNVModelRun, RefusedRuns) {
  // Two ways for a parameter file to be wrong: bad.json stops in the middle and cannot be parsed,
  // while tp.json is valid JSON with a value out of range. Their messages differ. The reference
  // other.fa holds a single contig that the call sets do not use, for the compatibility checks.
  write_file(d + "/bad.json", "{\"diploid\": ");
  write_file(d + "/tp.json", R"({"diploid": {"train_percent": 2}})");
  ASSERT_EQ(run("cd '" + d + "' && printf '>chrX\\nACGT\\n' > other.fa && samtools faidx other.fa"), 0);
  const std::string tr = "-r ref.fa --algo CNVModelTrain --model stencil.model ";
  // Two inputs let one --weight be a wrong number of weights, while two weights with one bad text
  // still reach the check of the value itself.
  const std::string two = tr + "--vcf s1.vcf.gz --vcf s2.vcf.gz ";
  const std::string ap = "-r ref.fa --algo CNVModelApply ";
  // The texts nan and inf are accepted as numbers by strtod, so refusing them takes more than a
  // parse that reads to the end; 1x covers the text with a tail. Each case has one thing wrong, so
  // that its message is the one to appear.
  struct Case {
    std::string args;
    std::string message;
    int status;  // 1 at construction, 255 from init on
  } cases[] = {
      {two + "--bogus out.model", "CNVModelTrain: unkown option", 1},
      {two + "--truth s1.vcf.gz out.model", "CNVModelTrain: unkown option", 1},
      {two + "--weight 1x --weight 1 out.model", "CNVModelTrain: Invalid weights input, only numbers are allowed", 1},
      {two + "--weight nan --weight 1 out.model", "CNVModelTrain: Invalid weights input, only numbers are allowed", 1},
      {two + "--weight inf --weight 1 out.model", "CNVModelTrain: Invalid weights input, only numbers are allowed", 1},
      {two + "--weight -1 --weight 1 out.model", "CNVModelTrain: Invalid weights input, weight must be positive", 1},
      {two + "--weight 1 out.model", "CNVModelTrain: weights do not match training VCFs", 1},
      {two, "CNVModelTrain: missing output file", 1},
      {two + "out.model extra", "CNVModelTrain: extra argument after output", 1},
      {tr + "out.model", "CNVModelTrain: no training VCF is provided", 1},
      {"-r ref.fa --algo CNVModelTrain --vcf s1.vcf.gz out.model", "CNVModelTrain: No model stencil provided", 1},
      {"-r ref.fa --algo CNVModelTrain --vcf s1.vcf.gz --model missing.model out.model",
       "CNVModelTrain: Failed to load model stencil missing.model", 1},
      {"-r other.fa --algo CNVModelTrain --vcf s1.vcf.gz --model stencil.model out.model",
       "CNVModelTrain: Contigs in vcf s1.vcf.gz are not compatible with reference", 1},
      {tr + "--vcf s1.vcf.gz --hyper_param nofile.json out.model",
       "CNVModelTrain: Failed to open param file nofile.json: No such file or directory", 1},
      {tr + "--vcf s1.vcf.gz --hyper_param bad.json out.model",
       "CNVModelTrain: Failed to parse hyper param file bad.json", 1},
      {tr + "--vcf s1.vcf.gz --hyper_param tp.json out.model", "Invalid hyperparam value for train_percent.", 1},
      {"--passthru --algo CNVModelTrain --param nofile.json out.model",
       "CNVModelTrain: Failed to open param file nofile.json: No such file or directory", 1},
      {"-r ref.fa --shard chr1:1-1000 --algo CNVModelTrain --vcf s1.vcf.gz --model stencil.model out.model",
       "does not support sharded traversal mode", 255},
      {ap + "--vcf s9.vcf.gz --model cnv.model --bogus out.vcf.gz", "CNVModelApply: unkown option", 1},
      {ap + "--vcf s9.vcf.gz --model cnv.model", "CNVModelApply:missing output file", 1},
      {ap + "--vcf s9.vcf.gz --model cnv.model out.vcf.gz extra", "CNVModelApply: extra argument after output", 1},
      {"--algo CNVModelApply --vcf s9.vcf.gz --model cnv.model out.vcf.gz", "CNVModelApply: Missing reference", 1},
      {ap + "--model cnv.model out.vcf.gz", "CNVModelApply: no vcf file for analysis", 1},
      {ap + "--vcf s9.vcf.gz out.vcf.gz", "CNVModelApply: no model file is provided", 1},
      {ap + "--vcf s9.vcf.gz --model missing.model out.vcf.gz", "CNVModelApply: Failed to load model file missing.model",
       255},
      {"-r other.fa --algo CNVModelApply --vcf s9.vcf.gz --model cnv.model out.vcf.gz",
       "CNVModelApply: Contigs in vcf s9.vcf.gz are not compatible with reference", 255},
      {"-r ref.fa --shard chr1:1-1000 --algo CNVModelApply --vcf s9.vcf.gz --model cnv.model out.vcf.gz",
       "does not support sharded traversal mode", 255},
      {"-r ref.fa --passthru --algo CNVModelApply --vcf s9.vcf.gz --model cnv.model out.vcf.gz",
       "does not support non-traversal mode", 255},
  };
  for (const Case& c : cases) {
    Outcome o = driver(c.args);
    // The status is compared exactly here, whereas the loading test accepts any failure, because
    // this table also fixes at which stage a run stops.
    EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    EXPECT_FALSE(file_exists(d + "/out.model")) << c.args;
    EXPECT_FALSE(file_exists(d + "/out.vcf.gz")) << c.args;
  }

  // A weight of 0 is taken; the non-traversal run without param writes
  // nothing.
  Outcome o = driver("-r ref.fa --algo CNVModelTrain --vcf s1.vcf.gz --vcf s2.vcf.gz --weight 0 --weight 1 "
                     "--model stencil.model --hyper_param hp.json w0.model");
  // Zero is the edge of the accepted weights: -1 is refused in the table above, and 0 has to pass
  // even though the message there speaks of positive weights.
  EXPECT_EQ(o.status, 0) << o.err;
  // Without param (also when neither reference nor input makes the run a
  // traversal) nothing is written.
  for (const char* args : {"--passthru --algo CNVModelTrain out.model",
                           "--algo CNVModelTrain --vcf s1.vcf.gz --model stencil.model out.model"}) {
    // Success and an absent file are both required, so neither a crash nor an empty model would
    // pass.
    o = driver(args);
    EXPECT_EQ(o.status, 0) << args << o.err;
    EXPECT_FALSE(file_exists(d + "/out.model")) << args;
  }

  // The help texts.
  o = driver("--help algo CNVModelTrain");
  // The help is printed to standard error, so it is read from err like the messages of failed
  // runs.
  for (const char* t : {"--algo CNVModelTrain [algo_options] output_model", "Options for CNVModelTrain:",
                        "Input VCF for training", "Model stencil", "Input VCF weight", "Model hyperparameters",
                        "The holdout chromosome for testing"})
    EXPECT_NE(o.err.find(t), std::string::npos) << t << "\n" << o.err;
  // The training help must not offer a truth file, which fits the table above, where --truth is
  // refused as unknown.
  EXPECT_EQ(o.err.find("Truth VCF"), std::string::npos);
  o = driver("--help algo CNVModelApply");
  for (const char* t : {"--algo CNVModelApply [algo_options] --vcf/v input.vcf", "--model/-m model.file output.vcf",
                        "Options for CNVModelApply:", "Model File", "Input VCF file for model prediction"})
    EXPECT_NE(o.err.find(t), std::string::npos) << t << "\n" << o.err;
  // The option works, as the emit runs of the first test show, but it is left out of the help
  // text.
  EXPECT_EQ(o.err.find("emit_conf"), std::string::npos);
}

}  // namespace
