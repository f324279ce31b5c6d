// The somatic model algorithms end to end: stencils sealed without
// training, TNModelTrain on simulated call sets judged against the Python
// lightgbm package trained on the same rows with the same parameters and
// loop, TNModelApply's scores, filters and header read back by bcftools,
// and the failures of both algorithms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/modeldata.h"
#include "driver/driver_test_util.h"
#include "support/test_util.h"
#include "support/variant_model.h"

using drivertest::Outcome;
using testutil::file_exists;
using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::write_file;

namespace {

// Adjacent string literals are joined by the compiler, so the macro has to be a literal. The
// trailing slash lets script names be appended directly.
const std::string kScripts = PELMORIX_SOURCE_DIR "/tests/driver/tnmodel/";

// The simulated set, indexed, with a key pair for sealing; made per test.
class TNModelRun : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on the files and
  // keys being in place. Unlike the filter tests, a missing bcftools fails the test.
  void SetUp() override {
    ASSERT_TRUE(testutil::have_tool("bcftools")) << "bcftools is missing (Debian package bcftools)";
    d = dir.path();
    // The steps are chained with &&, so the first one that fails gives the whole command a
    // non-zero status and the later ones do not run on incomplete files.
    std::string cmd = "cd '" + d + "' && " + testutil::test_python() + " " + kScripts +
                      "tnmodel_sim.py 3 && samtools faidx ref.fa";
    for (const char* f : {"a", "a.truth", "b", "b.truth", "label", "test"})
      cmd += std::string(" && bgzip ") + f + ".vcf && tabix -p vcf " + f + ".vcf.gz";
    // The umask comes before openssl so that the private key is created readable by its owner
    // only. The key has no passphrase, because nobody is there to type one, and the certificate is
    // self-signed.
    cmd += " && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 -keyout key.pem"
           " -out cert.pem 2>/dev/null";
    ASSERT_EQ(run(cmd), 0);
    // The variables are set in this process because it seals and loads models itself and its child
    // processes inherit them. The overwrite flag is needed: each test has a new directory, and the
    // paths of the previous one are gone.
    setenv(kModelCertEnv, dir.file("cert.pem").c_str(), 1);
    setenv(kModelKeyEnv, dir.file("key.pem").c_str(), 1);
    env = std::string(kModelCertEnv) + "='" + dir.file("cert.pem") + "' " + kModelKeyEnv + "='" +
          dir.file("key.pem") + "'";
  }

  // driver_main in a child of this process (the keys are in its
  // environment): the arguments split at blanks.
  Outcome driver(const std::string& args) {
    // There is no quoting, so an argument cannot contain a blank. The tests use names relative to
    // the run's directory and so avoid the problem.
    std::vector<std::string> list;
    std::istringstream in(args);
    for (std::string a; in >> a;) list.push_back(a);
    return drivertest::runMain(d, list);
  }

  // A sealed stencil (generate-only mode) from a payload text.
  void stencil(const std::string& name, const std::string& payload) {
    // Writes the payload as name.json and lets the driver seal it as name.model. No reads or call
    // sets are involved, hence --passthru.
    write_file(dir.file(name + ".json"), payload);
    Outcome o = driver("--passthru --algo TNModelTrain --param " + name + ".json " + name + ".model");
    ASSERT_EQ(o.status, 0) << o.err;
  }

  // Unseals a model file in this process and parses its body. An empty body gives a null value,
  // since parsing empty text would throw. The header is handed back only when the caller asks for
  // it.
  nlohmann::json payload(const std::string& name, std::string* header = nullptr) {
    std::string h, body;
    EXPECT_TRUE(load_model_data(dir.file(name).c_str(), h, body)) << name;
    if (header) *header = h;
    return body.empty() ? nlohmann::json() : nlohmann::json::parse(body);
  }

  // VCFs, truth files and weights are matched by their order: a.vcf.gz has weight 1 and b.vcf.gz
  // has 0.5. The judge's command line repeats these pairs and must be changed with them. Extra
  // options go before the output name, which comes last.
  std::string train(const std::string& threads, const std::string& out, const std::string& extra = "") {
    return "-t " + threads + " -r ref.fa --algo TNModelTrain --vcf a.vcf.gz --truth a.truth.vcf.gz --vcf b.vcf.gz"
           " --truth b.truth.vcf.gz --weight 1 --weight 0.5 --model stencil.model --hyper_param hp.json"
           " --holdout chr2 " + extra + " " + out;
  }

  testutil::TempDir dir;
  std::string d, env;
};

// Leaves the header out, so results of runs with different command lines can be compared as text.
// The path has to be absolute or valid from the test's own directory, as there is no change of
// directory here.
std::string records_of(const std::string& path) {
  return run_output("bcftools view -H '" + path + "'");
}

TEST_F(TNModelRun, TrainsAndAppliesLikeThePythonPackage) {
  // Generate-only: the creation line without blank and the sealed stencil.
  Outcome o = driver("--passthru --algo TNModelTrain --param stencil.json stencil.model");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string header;
  nlohmann::json st = payload("stencil.model", &header);
  // The whole header must match, up to its newline. Month and day have no leading zero: 2025-3-7
  // fits and 2025-03-07 does not.
  EXPECT_TRUE(std::regex_match(header, std::regex("##Created on [0-9]{4}-[1-9][0-9]?-[1-9][0-9]? by Pelmorix Inc\n")))
      << header;
  EXPECT_EQ(st["ModelType"], "TNModelGB");
  EXPECT_EQ(st["ModelVersion"], 20230201);
  EXPECT_EQ(st["Models"]["INDEL"]["Features"], nlohmann::json({"TLOD", "AFDIFF", "NBQ"}));
  // The missing LGBM member is what tells a stencil from a trained model; TNModelApply refuses
  // such a file as untrained.
  EXPECT_FALSE(st["Models"]["SNP"].contains("LGBM"));

  o = driver(train("8", "tn.model", "--verbose"));
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string trainLog = o.err;
  EXPECT_NE(o.err.find("Start building SNP Model.\n"), std::string::npos);
  EXPECT_NE(o.err.find("Start building INDEL Model.\n"), std::string::npos);
  EXPECT_NE(o.err.find("Validation: Iteration:0, valid binary_logloss : "), std::string::npos) << o.err;
  nlohmann::json tn = payload("tn.model", &header);
  // A trained model's creation line has a blank before the newline, whereas the stencil's has
  // none. The two expressions differ on purpose.
  EXPECT_TRUE(std::regex_match(header, std::regex("##Created on [0-9-]+ by Pelmorix Inc \n"))) << header;
  for (const char* c : {"SNP", "INDEL"}) {
    const std::string text = tn["Models"][c]["LGBM"];
    ASSERT_FALSE(text.empty());
    // The stored tree text carries a terminating NUL as part of the string. It is cut off before
    // the text is written out for the Python judge.
    EXPECT_EQ(text.back(), '\0');
    write_file(dir.file(std::string(c) + ".txt"), text.substr(0, text.size() - 1));
  }

  // The same payload at one thread.
  ASSERT_EQ(driver(train("1", "tn1.model")).status, 0);
  // Compares the unsealed payloads and not the files, so the creation line plays no part. The tree
  // text is included, which means that training must give the same trees with one thread and with
  // eight.
  EXPECT_EQ(payload("tn1.model").dump(), tn.dump());

  o = driver("-t 8 -r ref.fa --algo TNModelApply --vcf test.vcf.gz -m tn.model out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(run("cd '" + d + "' && bcftools view out.vcf.gz > out.vcf"), 0);

  // The judge gets the same hyperparameters, the two tree texts, the scored records and the
  // training inputs with their weights. It prints one JSON object that holds a section per class
  // and one for the application.
  const std::string judged = run_output("cd '" + d + "' && " + testutil::test_python() + " " + kScripts +
                                        "tnmodel_oracle.py hp.json SNP.txt INDEL.txt out.vcf a.vcf.gz a.truth.vcf.gz 1"
                                        " b.vcf.gz b.truth.vcf.gz 0.5");
  nlohmann::json j = nlohmann::json::parse(judged);
  for (const char* c : {"SNP", "INDEL"}) {
    const nlohmann::json& r = j[c];
    // Both trainings must stop after the same number of iterations; the next check then limits the
    // largest difference between them to 1e-9.
    EXPECT_EQ(r["ours"], r["iterations"]) << c;
    EXPECT_LT(r["max_diff"].get<double>(), 1e-9) << c;
    // The training log's set sizes are the judge's own counts.
    std::ostringstream sizes;
    // The judge's numbers are streamed straight from JSON, which prints them without quotes. The
    // text must agree with the log to the last blank.
    sizes << "Training set size = " << r["train"] << "; validate set size = " << r["valid"]
          << "; test set size = " << r["test"] << "\n";
    EXPECT_NE(trainLog.find(sizes.str()), std::string::npos) << c << ": " << sizes.str();
  }
  const nlohmann::json& a = j["apply"];
  EXPECT_EQ(a["records"], 2700);
  // The written probabilities must agree with the judge's exactly; no tolerance is allowed here,
  // unlike for the training comparison.
  EXPECT_EQ(a["ml_prob_diff"].get<double>(), 0.0);
  EXPECT_EQ(a["filter_mismatch"], 0);
  // The reference here is the judge's bayes_auc, not 1, so the trained model only has to come
  // within 0.02 of that.
  EXPECT_NEAR(a["auc"].get<double>(), a["bayes_auc"].get<double>(), 0.02);

  // FILTER: "." and PASS become PASS when accepted; LowQual is kept.
  const std::string out = read_file(dir.file("out.vcf"));
  EXPECT_NE(out.find("\tLowQual;MLrejected\t"), std::string::npos);
  EXPECT_NE(out.find("\tPASS\t"), std::string::npos);
  // Matches a lone dot in the FILTER column, directly followed by an INFO column that begins with
  // AFDIFF. Such a record would have been left without a verdict.
  EXPECT_EQ(out.find("\t.\tAFDIFF"), std::string::npos);
  const std::string head = run_output("bcftools view -h '" + dir.file("out.vcf.gz") + "'");
  EXPECT_NE(head.find("##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">"), std::string::npos);
  EXPECT_NE(head.find("##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning reject probability\">"),
            std::string::npos);
  EXPECT_NE(head.find("##PelmorixCommandLine.TNModelApply=<ID=TNModelApply,Version="), std::string::npos);

  // One thread gives the same records; an interval list keeps the records
  // inside; an input without records gives the header alone.
  ASSERT_EQ(driver("-t 1 -r ref.fa --algo TNModelApply --vcf test.vcf.gz -m tn.model out1.vcf.gz").status, 0);
  EXPECT_EQ(records_of(dir.file("out1.vcf.gz")), records_of(dir.file("out.vcf.gz")));
  // BED starts are zero-based and ends are exclusive, so 1000 to 5000 covers positions 1001 to
  // 5000. That is why the bcftools region below starts at 1001.
  write_file(dir.file("part.bed"), "chr1\t1000\t5000\n");
  ASSERT_EQ(driver("-t 4 -r ref.fa --interval part.bed --algo TNModelApply --vcf test.vcf.gz -m tn.model "
                   "part.vcf.gz").status, 0);
  const std::string inside = run_output("bcftools view -H -r chr1:1001-5000 '" + dir.file("out.vcf.gz") + "'");
  // Without this, an interval that holds no records would let the comparison succeed on two empty
  // strings.
  EXPECT_FALSE(inside.empty());
  EXPECT_EQ(records_of(dir.file("part.vcf.gz")), inside);
  ASSERT_EQ(run("cd '" + d + "' && zcat test.vcf.gz | grep '^#' | bgzip > empty.vcf.gz && tabix -p vcf empty.vcf.gz"), 0);
  ASSERT_EQ(driver("-r ref.fa --algo TNModelApply --vcf empty.vcf.gz -m tn.model empty.out.vcf.gz").status, 0);
  EXPECT_EQ(records_of(dir.file("empty.out.vcf.gz")), "");
  // The new INFO field is declared even when there is no record to carry it.
  EXPECT_NE(run_output("bcftools view -h '" + dir.file("empty.out.vcf.gz") + "'").find("ML_PROB"), std::string::npos);
}

// A stencil without model ID (for label.vcf, which has none), sealed in
// process, and a trained payload from hand-written trees.
nlohmann::json tn_payload(const std::string& id, const nlohmann::json& snp, const nlohmann::json& indel) {
  // The arguments become the class members unchanged, so passing nullptr gives a null member. The
  // refusal tests use that to build a model that lacks a usable INDEL part.
  return nlohmann::json{{"ModelType", "TNModelGB"}, {"StencilID", id}, {"ModelVersion", 20230201},
                        {"Models", {{"SNP", snp}, {"INDEL", indel}}}};
}

// Three features, in the order in which the trees number them. The hand-written tree further down
// is built for the same count, and its feature 0 is TLOD.
const nlohmann::json kFeatures = nlohmann::json::array({"TLOD", "AFDIFF", "NBQ"});

// Seals within this process, so it relies on the key variables that SetUp has put into the
// environment. It allows payloads that the driver's own sealing step is not asked to produce, such
// as a model with broken trees.
bool seal(const std::string& path, const nlohmann::json& j) {
  return save_model_data(path.c_str(), "##Created on 2025-3-7 by Pelmorix Inc \n", j.dump());
}

TEST_F(TNModelRun, TrainingSettingsFromTheHyperParameters) {
  ASSERT_TRUE(seal(dir.file("noid.model"), tn_payload("", {{"Features", kFeatures}}, {{"Features", kFeatures}})));
  // Trains with the given hyperparameter text and returns the payload. The same two file names are
  // used again for each call, so a result has to be read before the next one is made.
  auto trained = [&](const std::string& hp, const std::string& threads = "2") {
    write_file(dir.file("case.json"), hp);
    Outcome o = driver("-t " + threads + " -r ref.fa --algo TNModelTrain --vcf label.vcf.gz --model noid.model"
                       " --hyper_param case.json case.model");
    EXPECT_EQ(o.status, 0) << hp << "\n" << o.err;
    return o.status == 0 ? payload("case.model") : nlohmann::json();
  };
  // A fragment without braces, to be placed inside a class's object. The values are strings even
  // where they are numbers, because a plain number is refused for such a setting. Few trees and no
  // early stopping keep the runs short and the tree count fixed.
  const std::string quick = R"("num_trees": "7", "early_stopping_round": "0", "num_threads": "1")";
  // The class that is checked need not be the one that is configured. In the first two cases only
  // SNP gets settings, and the INDEL model shows what an absent or an empty member leads to.
  struct Case {
    std::string hp;
    const char* cls;
    std::vector<std::string> present;
  } cases[] = {
      // Without an INDEL member the plain defaults; an empty one gives the
      // overrides; a configured value wins over them.
      {"{\"SNP\": {" + quick + "}}", "INDEL", {"[max_depth: -1]", "[lambda_l2: 0.07]"}},
      {"{\"SNP\": {" + quick + "}, \"INDEL\": {}}", "INDEL", {"[max_depth: 7]", "[lambda_l2: 3]", "[lambda_l1: 1.3]"}},
      {"{\"INDEL\": {\"max_depth\": \"5\", " + quick + "}}", "INDEL", {"[max_depth: 5]", "[lambda_l1: 1.3]"}},
      // Early stopping off: every tree is kept.
      {"{\"SNP\": {" + quick + "}}", "SNP", {"[num_iterations: 7]", "Tree=6\n"}},
  };
  for (const Case& c : cases) {
    nlohmann::json j = trained(c.hp);
    const std::string text = j["Models"][c.cls]["LGBM"];
    for (const std::string& want : c.present) EXPECT_NE(text.find(want), std::string::npos) << c.hp << " " << want;
    // Trees are numbered from 0, so seven trees end with Tree=6. Finding Tree=6 but no Tree=7 pins
    // the count at exactly seven.
    if (std::string(c.cls) == "SNP") { EXPECT_EQ(text.find("Tree=7\n"), std::string::npos); }
  }
  // "-1" becomes the pool's size.
  nlohmann::json j = trained(R"({"SNP": {"num_trees": "3", "num_threads": "-1"}})", "3");
  // The run has three threads, so the stored parameter has to read 3 and not the -1 from the file.
  EXPECT_NE(j["Models"]["SNP"]["LGBM"].get<std::string>().find("[num_threads: 3]"), std::string::npos);

  // Refused settings, each with its own text and no model file.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"SNP": {"max_depth": 5}})", "type must be string, but is number"},
      {R"({"SNP": {"train_percent": 1.5}})", "Invalid hyperparam value for train_percent."},
      {R"({"SNP": {"train_percent": 1, "num_threads": "1"}})", "No usable validation data"},
      {R"({"SNP": {"train_percent": 0, "num_threads": "1"}})", "No usable training data"},
      {R"({"SNP": {"metric": "auc", "num_threads": "1"}})", "Model Training: Evaluation metrics do not exist."},
      {R"({"SNP": {"num_trees": "many"}})", "Model initialization."},
      {"{\"SNP\": ", "TNModelTrain: Failed to parse hyper param file case.json"},
  };
  // train_percent is a number and a fraction, unlike the string settings. 1.5 is out of range,
  // while 1 and 0 are accepted as values but leave nothing to validate on or to train on.
  for (const auto& [hp, message] : bad) {
    write_file(dir.file("case.json"), hp);
    // Removes what an earlier case may have left, so that the check for the file below concerns
    // this case alone. Usually there is nothing to remove, and the result is ignored.
    unlink(dir.file("bad.model").c_str());
    Outcome o = driver("-r ref.fa --algo TNModelTrain --vcf label.vcf.gz --model noid.model --hyper_param case.json "
                       "bad.model");
    EXPECT_NE(o.status, 0) << hp;
    EXPECT_NE(o.err.find(message), std::string::npos) << hp << "\n" << o.err;
    EXPECT_FALSE(file_exists(dir.file("bad.model"))) << hp;
  }
}

TEST_F(TNModelRun, RefusedTrainingRuns) {
  stencil("stencil", read_file(dir.file("stencil.json")));
  // This stencil is complete but has another ID than the simulated call sets, so the ID comparison
  // is the check that refuses it. The next one has the matching ID and a null INDEL member.
  ASSERT_TRUE(seal(dir.file("other.model"), tn_payload("other-id", {{"Features", kFeatures}}, {{"Features", kFeatures}})));
  ASSERT_TRUE(seal(dir.file("noindel.model"), tn_payload("tn-stencil-1", {{"Features", kFeatures}}, nullptr)));
  ASSERT_TRUE(seal(dir.file("cnv.model"),
                   {{"ModelType", "CNVModel"}, {"Models", {{"diploid", {{"Features", {"TLOD", "SVLEN"}}}}}}}));
  // This kind has no ModelType member and is laid out differently from the other two, yet the
  // message must still name it as a germline model.
  ASSERT_TRUE(seal(dir.file("germline.model"),
                   {{"model_ID", "g1"}, {"algo_name", "Ferrovar"}, {"algo_param", ""}, {"SNP_model", "tree"}}));
  // Two training inputs are given here, so a single weight or a single truth file in a case below
  // is a mismatch in number.
  const std::string base = "-r ref.fa --algo TNModelTrain --vcf a.vcf.gz --vcf b.vcf.gz ";
  const std::pair<std::string, std::string> cases[] = {
      {base + "--weight 1x --weight 1 --model stencil.model out.model", ": Invalid weights input, only numbers are allowed"},
      {base + "--weight -1 --weight 1 --model stencil.model out.model", ": Invalid weights input, weight must be positive"},
      {base + "--weight nan --weight 1 --model stencil.model out.model", ": Invalid weights input, only numbers are allowed"},
      {base + "--weight 1 --model stencil.model out.model", ": weights do not match training VCFs"},
      {base + "--truth a.truth.vcf.gz --model stencil.model out.model", ": truth VCFs do not match training VCFs"},
      {base + "out.model", ": No model stencil provided"},
      {base + "--bogus out.model", ": unkown option"},
      {base + "--model stencil.model", ": missing output file"},
      {"-r ref.fa --algo TNModelTrain --model stencil.model out.model", ": no training VCF is provided"},
      // The stencil's model ID is not in label.vcf.
      {"-r ref.fa --algo TNModelTrain --vcf label.vcf.gz --model stencil.model out.model",
       ": The input VCF does not contain a model ID."},
      {"-r ref.fa --algo TNModelTrain --vcf a.vcf.gz --model missing.model out.model",
       ": Failed to load model stencil missing.model"},
      {"-r ref.fa --algo TNModelTrain --vcf a.vcf.gz --model other.model out.model",
       ": The Model ID does not match. Please check your VCF input."},
      {"-r ref.fa --algo TNModelTrain --vcf a.vcf.gz --model noindel.model out.model",
       ": Invalid model file noindel.model"},
      // A model of another kind says so.
      {"-r ref.fa --algo TNModelTrain --vcf a.vcf.gz --model cnv.model out.model",
       "TNModelTrain: model file cnv.model is a copy-number (CNVModel, for Crestvol and CNVModelApply) model, not a "
       "somatic (TNModelGB, for Tolvane and TNModelApply) model"},
      {"-r ref.fa --algo TNModelTrain --vcf a.vcf.gz --model germline.model out.model",
       "TNModelTrain: model file germline.model is a germline (for Ferrovar and DNAModelApply) model, not a somatic"},
      {"-r ref.fa --shard chr1:1-1000 --algo TNModelTrain --vcf a.vcf.gz --model stencil.model out.model",
       "does not support sharded traversal mode"},
  };
  // The expected messages mostly begin with the colon after the algorithm's name. The status only
  // has to be non-zero, so its exact value is not fixed by this test.
  for (const auto& [args, message] : cases) {
    Outcome o = driver(args);
    EXPECT_NE(o.status, 0) << args;
    EXPECT_NE(o.err.find(message), std::string::npos) << args << "\n" << o.err;
    EXPECT_FALSE(file_exists(dir.file("out.model"))) << args;
  }
  // A weight of 0 is taken: every row of that input is then unused.
  Outcome o = driver(base + "--truth a.truth.vcf.gz --truth b.truth.vcf.gz --weight 0 --weight 1 --model stencil.model "
                     "--hyper_param hp.json w0.model");
  // Zero is the lower limit for a weight: -1 is refused in the cases above, and 0 must still let
  // training finish on the other input.
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(TNModelRun, RefusedApplications) {
  stencil("stencil", read_file(dir.file("stencil.json")));
  // A single split over three features: feature 0 is compared with 0.5, giving the raw score -1 at
  // or below it and 1 above it. The scores expected further down follow from these numbers.
  const std::string stump = variantmodeltest::binary_stump(3, 0, 0.5, -1, 1);
  // Adds the NUL that trained payloads carry at the end of the tree text, so the good model has
  // the same form as one written by TNModelTrain.
  const nlohmann::json trained = {{"Features", kFeatures}, {"LGBM", stump + std::string(1, '\0')}};
  ASSERT_TRUE(seal(dir.file("good.model"), tn_payload("tn-stencil-1", trained, trained)));
  ASSERT_TRUE(seal(dir.file("noindel.model"), tn_payload("tn-stencil-1", trained, nullptr)));
  ASSERT_TRUE(seal(dir.file("other.model"), tn_payload("another-id", trained, trained)));
  // The number of features still fits the tree; only the name NOSUCH cannot be found in the call
  // set.
  const nlohmann::json unknown = {{"Features", {"TLOD", "NOSUCH", "NBQ"}}, {"LGBM", stump}};
  ASSERT_TRUE(seal(dir.file("unknown.model"), tn_payload("tn-stencil-1", unknown, unknown)));
  // Two features for a tree that was built for three. The model loads, and the mismatch shows up
  // only when a record is scored.
  const nlohmann::json shorter = {{"Features", {"TLOD", "AFDIFF"}}, {"LGBM", stump}};
  ASSERT_TRUE(seal(dir.file("short.model"), tn_payload("tn-stencil-1", shorter, shorter)));
  // Text that cannot be read as trees is reported in the same way as a stencil that has none: as
  // an untrained model.
  const nlohmann::json broken = {{"Features", kFeatures}, {"LGBM", "tree\nnot a model"}};
  ASSERT_TRUE(seal(dir.file("broken.model"), tn_payload("tn-stencil-1", broken, broken)));
  ASSERT_TRUE(seal(dir.file("cnv.model"),
                   {{"ModelType", "CNVModel"}, {"Models", {{"diploid", {{"Features", {"TLOD", "SVLEN"}}}}}}}));
  ASSERT_TRUE(seal(dir.file("germline.model"),
                   {{"model_ID", "g1"}, {"algo_name", "Ferrovar"}, {"algo_param", ""}, {"SNP_model", "tree"}}));

  // The hand-written model is applied, and scores like its tree.
  Outcome o = driver("-t 2 -r ref.fa --algo TNModelApply --vcf test.vcf.gz -m good.model good.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string scored = run_output("bcftools query -f '%TLOD %ML_PROB %FILTER\\n' '" + dir.file("good.vcf.gz") + "'");
  std::istringstream lines(scored);
  double tlod, ml;
  std::string filter;
  int n = 0;
  // Each line has three words; FILTER values are joined by semicolons and contain no blank. A
  // missing score, written as a dot, would end the loop early, and the count after the loop would
  // reveal it.
  while (lines >> tlod >> ml >> filter) {
    ++n;
    // The raw score -1 becomes 1 / (1 + e) = 0.2689, and the reject probability is 1 - 0.2689 =
    // 0.7311, written as 0.73. The raw score 1 gives 0.2689, written as 0.27. The tight tolerance
    // therefore also checks the rounding to two decimals.
    EXPECT_NEAR(ml, tlod <= 0.5 ? 0.73 : 0.27, 1e-9) << tlod;
    EXPECT_EQ(filter.find("MLrejected") != std::string::npos, tlod <= 0.5) << tlod << " " << filter;
  }
  EXPECT_EQ(n, 2700);

  const std::string base = "-r ref.fa --algo TNModelApply --vcf test.vcf.gz ";
  const std::pair<std::string, std::string> cases[] = {
      {base + "-m good.model --bogus out.vcf.gz", ": unkown option"},
      {base + "-m good.model", ":missing output file"},
      {"-r ref.fa --algo TNModelApply -m good.model out.vcf.gz", ": no vcf file for analysis"},
      {base + "out.vcf.gz", ": no model file is provided"},
      {base + "-m missing.model out.vcf.gz", ": Failed to load model file missing.model"},
      // A model of another kind says so.
      {base + "-m cnv.model out.vcf.gz",
       "TNModelApply: model file cnv.model is a copy-number (CNVModel, for Crestvol and CNVModelApply) model, not a "
       "somatic (TNModelGB, for Tolvane and TNModelApply) model"},
      {base + "-m germline.model out.vcf.gz",
       "TNModelApply: model file germline.model is a germline (for Ferrovar and DNAModelApply) model, not a somatic"},
      {base + "-m noindel.model out.vcf.gz", ": Invalid model file noindel.model"},
      {base + "-m stencil.model out.vcf.gz", ": Untrained model file stencil.model"},
      {base + "-m broken.model out.vcf.gz", ": Untrained model file broken.model"},
      {base + "-m other.model out.vcf.gz", ": The Model ID does not match. Please check your VCF input."},
      {"-r ref.fa --algo TNModelApply --vcf label.vcf.gz -m good.model out.vcf.gz",
       ": The Tolvane output VCF does not contain a model ID."},
      {base + "-m unknown.model out.vcf.gz", ". Please use Pelmorix Tolvane tumor/normal vcf as input."},
      // The library's own text, never every record rejected.
      {base + "-m short.model out.vcf.gz", "Model prediction failed: "},
      {"-r ref.fa --shard chr1:1-1000 --algo TNModelApply --vcf test.vcf.gz -m good.model out.vcf.gz",
       "does not support sharded traversal mode"},
  };
  for (const auto& [args, message] : cases) {
    o = driver(args);
    EXPECT_NE(o.status, 0) << args;
    EXPECT_NE(o.err.find(message), std::string::npos) << args << "\n" << o.err;
    // The successful run above wrote to good.vcf.gz, so a file with this name can only come from
    // one of the refused runs.
    EXPECT_FALSE(file_exists(dir.file("out.vcf.gz"))) << args;
  }
}

// The README's somatic model lines, run as written on the simulated call
// sets (their model identifier set to the README stencil's): the applied
// model scores every record.
TEST_F(TNModelRun, ReadmeHowToTrainsAndApplies) {
  // The README's commands get a directory of their own, so their file names cannot meet those of
  // the fixture.
  const std::string h = dir.file("howto");
  std::string cmd = "mkdir -p '" + h + "' && cd '" + h + "' && cp ../ref.fa ../ref.fa.fai . && cp ../a.truth.vcf.gz a.truth.vcf.gz"
                    " && tabix -p vcf a.truth.vcf.gz";
  // Changing the header line shifts the contents of the file, so both call sets are compressed and
  // indexed again. Without the new identifier the README's stencil would be refused as not
  // matching.
  for (const char* f : {"a", "test"})
    cmd += std::string(" && zcat ../") + f + ".vcf.gz | sed 's/^##PelmorixModelID=.*/##PelmorixModelID=tn-1/' | bgzip > " +
           f + ".vcf.gz && tabix -p vcf " + f + ".vcf.gz";
  ASSERT_EQ(run(cmd), 0) << cmd;
  const Outcome o = drivertest::runReadmeBlock(h, "tnmodel");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string scored = run_output("bcftools query -f '%ML_PROB\\n' '" + h + "/scored.vcf.gz'");
  std::istringstream in(scored);
  int n = 0;
  for (std::string v; in >> v;) {
    ++n;
    // A dot is how bcftools prints a missing value, so each record must carry a score. The count
    // below makes sure that the loop has seen the complete set.
    EXPECT_NE(v, ".");
  }
  EXPECT_EQ(n, 2700);
}

}  // namespace
