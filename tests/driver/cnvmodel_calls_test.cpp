// The copy-number model algorithms on the read-depth caller's own calls:
// seeded single-sample read sets called by Crestvol with a packed stencil,
// labelled by bcftools from their truth, eight for training and three held
// out; the trained model read back by the Python lightgbm package, its set
// sizes counted by the judge, every scored record checked against the
// package's predictions, and the accuracy over the held-out cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <regex>
#include <sstream>

#include "base/modeldata.h"
#include "driver/driver_test_util.h"
#include "support/built_once.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using nlohmann::json;
using testutil::read_file;
using testutil::run;
using testutil::run_output;

namespace {

const std::string kScripts = PELMORIX_SOURCE_DIR "/tests/driver/cnvmodel/";
constexpr int kCases = 11;  // 1..8 train, 9..11 held out

// The environment of every driver run: the sealing keys of the set, and
// LightGBM's OpenMP threads sleeping instead of spinning while they wait (on
// a loaded machine spinning teams make a small training take minutes; the
// result does not depend on it).
std::string envOf(const std::string& set) {
  return std::string(kModelCertEnv) + "='" + set + "/cert.pem' " + kModelKeyEnv + "='" + set +
         "/key.pem' OMP_WAIT_POLICY=passive";
}

// The read sets with their truth, the keys, the description and settings.
std::string readSets(int seed) {
  const std::string script = kScripts + "crestvol_cases.py";
  const std::string key = testutil::files_key({script}) + " " + std::to_string(seed) + " " + std::to_string(kCases);
  return testutil::built_once("cnvmodel_reads", key, [&](const std::string& d) {
    return run(testutil::test_python() + std::string(" '") + script + "' '" + d + "' " + std::to_string(seed) + " " +
               std::to_string(kCases) + " && cd '" + d +
               "' && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 30 -keyout key.pem"
               " -out cert.pem 2>/dev/null") == 0;
  });
}

// The packed stencil and every case called with it and labelled: cK.vcf.gz
// (+ .tbi), and the truth as cK.truth.txt. Made again when the driver is.
std::string calledSets(const std::string& reads) {
  if (reads.empty()) return "";
  const std::string key = reads + testutil::driver_stamp() + testutil::files_stamp({reads + "/c1.bam"});
  return testutil::built_once("cnvmodel_calls", key, [&](const std::string& d) {
    const std::string env = envOf(reads);
    if (run("cp '" + reads + "/desc.json' '" + reads + "/hp.json' '" + reads + "/label.hdr' '" + d + "'") != 0)
      return false;
    Outcome o = runDriver(d, "--passthru --algo CNVModelTrain --param desc.json stencil.model", env);
    EXPECT_EQ(o.status, 0) << o.err;
    if (o.status != 0) return false;
    for (int k = 1; k <= kCases; ++k) {
      const std::string c = "c" + std::to_string(k);
      o = runDriver(d, "-r " + reads + "/ref.fa -i " + reads + "/" + c + ".bam -t 4 --algo Crestvol --model stencil.model " +
                           c + ".raw.vcf.gz", env);
      EXPECT_EQ(o.status, 0) << c << " " << o.err;
      if (o.status != 0) return false;
      const std::string label = "cd '" + d + "' && cp '" + reads + "/" + c + ".truth.bed' " + c + ".truth.txt && cp " + c +
                                ".truth.txt " + c + ".truth.bed && bgzip -f " + c + ".truth.bed && tabix -f -p bed " + c +
                                ".truth.bed.gz && bcftools annotate -a " + c +
                                ".truth.bed.gz -c CHROM,FROM,TO,LABEL -h label.hdr " + c + ".raw.vcf.gz > " + c +
                                ".vcf && bgzip -f " + c + ".vcf && tabix -f -p vcf " + c + ".vcf.gz && rm -f " + c +
                                ".raw.vcf.gz* stderr.txt";
      if (run(label) != 0) return false;
    }
    return true;
  });
}

// One seed's sets, called and labelled, and a model trained on its first
// eight cases in a folder of this test's own.
struct SeedRun {
  std::string reads, calls, env;
  testutil::TempDir work;
  Outcome trained;

  explicit SeedRun(int seed) {
    reads = readSets(seed);
    if (!reads.empty()) calls = calledSets(reads);
    env = envOf(reads);
    // This process opens the sealed files too.
    setenv(kModelCertEnv, (reads + "/cert.pem").c_str(), 1);
    setenv(kModelKeyEnv, (reads + "/key.pem").c_str(), 1);
    if (!calls.empty()) trained = driver(train("8", "cnv.model", "--verbose"));
  }
  Outcome driver(const std::string& args) { return runDriver(work.path(), args, env); }
  std::string in(const std::string& name) const { return calls + "/" + name; }
  std::string train(const std::string& threads, const std::string& out, const std::string& extra = "") const {
    std::string vcfs;
    for (int k = 1; k <= 8; ++k) vcfs += " --vcf " + in("c" + std::to_string(k) + ".vcf.gz");
    return "-r " + reads + "/ref.fa -t " + threads + " --algo CNVModelTrain" + vcfs +
           " --weight 1 --weight 1 --weight 1 --weight 1 --weight 1 --weight 1 --weight 0.5 --weight 0 --model " +
           in("stencil.model") + " --hyper_param " + in("hp.json") + " --holdout chr2 " + extra + " " + out;
  }
  json judge(const std::string& args) {
    const std::string out = run_output("cd '" + work.path() + "' && " + testutil::test_python() + " " + kScripts +
                                       "cnvmodel_oracle.py " + args);
    return out.empty() ? json() : json::parse(out);
  }
};

json payload(const std::string& path, std::string* header = nullptr) {
  std::string h, body;
  EXPECT_TRUE(load_model_data(path.c_str(), h, body)) << path;
  if (header) *header = h;
  return body.empty() ? json() : json::parse(body);
}

class CNVModelCalls : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    for (const char* t : {"dwgsim", "bwa", "samtools", "bcftools", "bgzip", "tabix", "openssl"})
      ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed";
  }
};

TEST_P(CNVModelCalls, TrainsOnCallerRecordsAndScoresHeldOutCases) {
  SeedRun r(GetParam());
  ASSERT_FALSE(r.calls.empty()) << "simulation, calling or labelling failed";
  auto in = [&](const std::string& name) { return r.in(name); };
  // The caller's records carry the stencil's identifier, and a few dozen
  // segments per case are labelled from the truth.
  const json stencil = payload(in("stencil.model"));
  EXPECT_FALSE(stencil["Models"]["diploid"].contains("LGBM"));
  for (int k = 1; k <= kCases; ++k) {
    const std::string c = in("c" + std::to_string(k) + ".vcf.gz");
    EXPECT_NE(run_output("bcftools view -h '" + c + "'").find("\n##PelmorixModelID=" +
                                                               stencil["StencilID"].get<std::string>() + "\n"),
              std::string::npos)
        << c;
    const std::string labels = run_output("bcftools query -f '%INFO/LABEL\\n' '" + c + "'");
    const long records = std::count(labels.begin(), labels.end(), '\n');
    EXPECT_GE(records, 30) << c;
    EXPECT_EQ(labels.find('.'), std::string::npos) << c;
  }

  // Training: the creation line with its blank, the judge's set sizes.
  ASSERT_EQ(r.trained.status, 0) << r.trained.err;
  std::string header;
  const json model = payload(r.work.file("cnv.model"), &header);
  EXPECT_TRUE(std::regex_match(header, std::regex("##Created on [0-9]{4}-[1-9][0-9]?-[1-9][0-9]? by Pelmorix Inc \n")))
      << header;
  std::string inputs;
  const char* weights[] = {"1", "1", "1", "1", "1", "1", "0.5", "0"};
  for (int k = 1; k <= 8; ++k) inputs += " " + in("c" + std::to_string(k) + ".vcf.gz") + ":" + weights[k - 1];
  const json n = r.judge("counts 0.8 chr2" + inputs);
  ASSERT_TRUE(n.is_object());
  EXPECT_GT(n["test"].get<int>(), 0);
  std::ostringstream sizes;
  sizes << "Training set size = " << n["train"] << "; validate set size = " << n["valid"]
        << "; test set size = " << n["test"] << "\n";
  EXPECT_NE(r.trained.err.find(sizes.str()), std::string::npos) << sizes.str() << r.trained.err;
  std::string text = model["Models"]["diploid"]["LGBM"];
  ASSERT_FALSE(text.empty());
  if (text.back() == '\0') text.pop_back();
  testutil::write_file(r.work.file("cnv.txt"), text);

  // One thread trains the same model (apart from the recorded thread count).
  ASSERT_EQ(r.driver(r.train("1", "cnv1.model")).status, 0);
  const std::regex threads("\\[num_threads: [0-9]+\\]");
  EXPECT_EQ(std::regex_replace(payload(r.work.file("cnv1.model")).dump(), threads, "T"),
            std::regex_replace(model.dump(), threads, "T"));

  // Scoring the held-out cases: every record as the package predicts, and
  // the accuracy pooled over the three cases.
  int cnvTotal = 0, neutralTotal = 0;
  double cnvGood = 0, neutralGood = 0;
  for (int k = 9; k <= kCases; ++k) {
    const std::string c = "c" + std::to_string(k);
    Outcome o = r.driver("-r " + r.reads + "/ref.fa -t 8 --algo CNVModelApply --vcf " + in(c + ".vcf.gz") +
                       " --model cnv.model " + c + ".scored.vcf.gz");
    ASSERT_EQ(o.status, 0) << c << " " << o.err;
    ASSERT_EQ(run("bcftools view '" + r.work.file(c + ".scored.vcf.gz") + "' > /dev/null"), 0) << c;
    const json s = r.judge("apply-caller cnv.txt " + in(c + ".vcf.gz") + " " + c + ".scored.vcf.gz 0.9 " +
                         in(c + ".truth.txt"));
    ASSERT_TRUE(s.is_object()) << c;
    for (const char* key : {"bad_probs", "bad_cn", "bad_ml", "bad_filter", "bad_alt", "bad_gt", "bad_qual",
                            "bad_svtype", "bad_presence"})
      EXPECT_EQ(s[key], 0) << c << " " << key << " " << s.dump();
    EXPECT_GT(s["cnv_records"].get<int>(), 10) << c;
    cnvTotal += s["cnv_records"].get<int>();
    cnvGood += s["cnv_recall"].get<double>() * s["cnv_records"].get<int>();
    neutralTotal += s["neutral_records"].get<int>();
    neutralGood += s["neutral_rejected"].get<double>() * s["neutral_records"].get<int>();
    std::printf("seed %d %s: %d records in truth events, %.3f PASS with the true CN; %d neutral, %.3f dropped or rejected\n",
                GetParam(), c.c_str(), s["cnv_records"].get<int>(), s["cnv_recall"].get<double>(),
                s["neutral_records"].get<int>(), s["neutral_rejected"].get<double>());
  }
  ASSERT_GT(cnvTotal, 0);
  ASSERT_GT(neutralTotal, 0);
  EXPECT_GE(cnvGood / cnvTotal, 0.85) << cnvGood << " of " << cnvTotal;
  EXPECT_GE(neutralGood / neutralTotal, 0.95) << neutralGood << " of " << neutralTotal;
}

// Two seeded sets of eleven cases each.
INSTANTIATE_TEST_SUITE_P(Seeds, CNVModelCalls, ::testing::Values(5, 6));

}  // namespace
