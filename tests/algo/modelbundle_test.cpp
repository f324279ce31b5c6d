// Model bundles: loading, checks of the payload, the splice of stored
// parameters into an algorithm's arguments, and the refusal of stored
// parameters that a bundle may not set.
#include "algo/algo/ModelBundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/exception.h"
#include "base/modeldata.h"
#include "tests/support/test_util.h"

using testutil::TempDir;

namespace {

// Writable argument strings, as a driver argument group.
class Argv {
 public:
  Argv(std::initializer_list<std::string> args) : store(args) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(ptrs.size()) - 1; }
  char** argv() { return ptrs.data(); }

 private:
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

const OptionSet::Entry kOptions[] = {
    {"min_base_qual", 1, 'q', "Minimum base quality"},
    {"pcr_indel_model", 1, 0, "PCR indel model"},
    {"annotation", 1, 0, "Annotation (repeatable)"},
    {"skip_dups", 0, 'd', "Skip duplicates"},
    {"vcf_out", 1, 'o', "Second output file"},
    {"exec_cmd", 1, 0, "Command to run"},
    {nullptr, 0, 0, nullptr},
};
// What bundles may set: not the output path, not the command.
const std::vector<std::string> kBundleOptions = {"min_base_qual", "pcr_indel_model", "annotation", "skip_dups"};

// A bundle-taking algorithm that follows the constructor protocol: apply the
// bundle, then parse the (possibly rebuilt) arguments.
class BundleAlgo : public Algo {
 public:
  static inline bool accept = true;

  BundleAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    OptionSet set;
    set.addTable(kOptions);
    applyModelFile(*this, &argc, &argv, set, kBundleOptions);
    args.assign(argv, argv + argc);
    terminated = argv[argc] == nullptr;
    rebuilt = argv == modelArgv.data();
    int c, idx = -1;
    while ((c = set.parse(argc, argv, &idx)) != -1) {
      switch (c) {
        case 'q': minBaseQual = atoi(optarg); break;
        case 'd': skipDups = true; break;
        case 'o': vcfOut = optarg; break;
        case 0: {
          std::string opt = set.getEntries()[idx].name;
          if (opt == "pcr_indel_model") pcrModel = optarg;
          else if (opt == "annotation") annotations.push_back(optarg);
          else if (opt == "exec_cmd") command = optarg;
          break;
        }
        default: throw InvalidArgument(name + ": unknown option");
      }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
  }
  bool loadModel(const std::string& p) override {
    ++loads;
    payload = p;
    return accept;
  }
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* newEngine(const AlgoContext&) override { return nullptr; }

  std::vector<std::string> args;  // what the option parser saw, in order
  bool terminated = false, rebuilt = false;
  int loads = 0;
  std::string payload;
  int minBaseQual = -1;
  bool skipDups = false;
  std::string pcrModel, vcfOut, command, output;
  std::vector<std::string> annotations;
};

class ModelBundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    if (!testutil::have_tool("openssl")) return;
    key_ = dir_->file("k.pem");
    cert_ = dir_->file("c.pem");
    int st = testutil::run("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key_ + "' -out '" + cert_ +
                           "' -subj /CN=t -days 1 2>/dev/null");
    ASSERT_EQ(st, 0);
    chmod(key_.c_str(), 0600);
    ready_ = true;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) PELMORIX_TOOL_MISSING() << "openssl tool not installed";
    setenv(kModelCertEnv, cert_.c_str(), 1);
    setenv(kModelKeyEnv, key_.c_str(), 1);
    BundleAlgo::accept = true;
  }
  void TearDown() override {
    unsetenv(kModelCertEnv);
    unsetenv(kModelKeyEnv);
  }

  // Seals a payload into a bundle file; returns its path.
  static std::string bundle(const std::string& name, const std::string& payload) {
    std::string path = dir_->file(name);
    EXPECT_TRUE(save_model_data(path.c_str(), "# test bundle", payload));
    return path;
  }
  static std::string params(const std::string& text) {
    return nlohmann::json{{"algo_name", "Videdirozu"}, {"algo_param", text}}.dump();
  }
  // The InvalidArgument message of a failed construction.
  std::string failure(Argv args) {
    try {
      BundleAlgo algo(ctx, args.argc(), args.argv());
    } catch (const InvalidArgument& e) {
      return e.what();
    }
    return "(constructed)";
  }

  AlgoContext ctx;
  static inline TempDir* dir_ = nullptr;
  static inline std::string key_, cert_;
  static inline bool ready_ = false;
};

using Args = std::vector<std::string>;

// Stored parameters land where "--model" stood, so the command line wins
// when it comes after it and loses when it comes before.
TEST_F(ModelBundleTest, StoredParametersAreSplicedInPlace) {
  const std::string payload =
      R"({"algo_name": "Videdirozu", "model_ID": "germline-7", "algo_param": "--min_base_qual 10", "w": [1, 2]})";
  const std::string m = bundle("m.bundle", payload);
  struct Case {
    Argv in;
    Args parsed;
    int qual;
  };
  Case cases[] = {
      {{"Videdirozu", "--model", m, "--min_base_qual", "20", "out.vcf"},
       {"Videdirozu", "--min_base_qual", "10", "--min_base_qual", "20", "out.vcf"},
       20},
      {{"Videdirozu", "--model=" + m, "--min_base_qual", "20", "out.vcf"},
       {"Videdirozu", "--min_base_qual", "10", "--min_base_qual", "20", "out.vcf"},
       20},
      {{"Videdirozu", "-q", "20", "--model", m, "out.vcf"}, {"Videdirozu", "-q", "20", "--min_base_qual", "10", "out.vcf"}, 10},
  };
  for (auto& c : cases) {
    BundleAlgo algo(ctx, c.in.argc(), c.in.argv());
    EXPECT_EQ(algo.args, c.parsed);
    EXPECT_TRUE(algo.terminated && algo.rebuilt);
    EXPECT_EQ(algo.minBaseQual, c.qual);
    EXPECT_EQ(algo.output, "out.vcf");
    EXPECT_EQ(algo.modelPath, m);
    EXPECT_EQ(algo.modelId, "germline-7");
    EXPECT_EQ(algo.modelParams, (Args{"--min_base_qual", "10"}));
    EXPECT_EQ(algo.loads, 1);
    EXPECT_EQ(algo.payload, payload);
  }
}

TEST_F(ModelBundleTest, WithoutModelOptionNothingChanges) {
  Argv in{"Videdirozu", "-q", "5", "out.vcf"};
  BundleAlgo algo(ctx, in.argc(), in.argv());
  EXPECT_FALSE(algo.rebuilt);
  EXPECT_EQ(algo.loads, 0);
  EXPECT_EQ(algo.modelPath, "");
  EXPECT_EQ(algo.minBaseQual, 5);
  // "--modelx" is not the option.
  EXPECT_EQ(failure({"Videdirozu", "--modelx", "out.vcf"}), "Videdirozu: unknown option");
}

// Payload keys under either name, name checks, separators.
TEST_F(ModelBundleTest, PayloadKeys) {
  struct Case {
    const char* payload;
    bool ok;
    const char* id;
    Args stored;
  };
  const Case cases[] = {
      {R"({"AlgoName": "Videdirozu", "StencilID": "S1", "AlgoParams": "--skip_dups"})", true, "S1", {"--skip_dups"}},
      {R"({"algo_name": "Videdirozu", "AlgoName": "Other", "model_ID": "a", "StencilID": "b"})", true, "a", {}},
      {R"({"weights": [0.5]})", true, "", {}},  // no name: any algorithm
      {R"([1, 2, 3])", true, "", {}},           // not an object: no keys at all
      {R"({"algo_name": 7})", false, "", {}},
      {R"({"algo_name": "Genotyper"})", false, "", {}},
      {R"({"AlgoName": "videdirozu"})", false, "", {}},
      {R"({"algo_param": "\t--pcr_indel_model\tcustom model\t--annotation\ta b\t--annotation\tc"})", true, "",
       {"--pcr_indel_model", "custom model", "--annotation", "a b", "--annotation", "c"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string m = bundle("keys" + std::to_string(n++), c.payload);
    if (!c.ok) {
      EXPECT_EQ(failure({"Videdirozu", "--model", m, "out.vcf"}), "Videdirozu: Incompatible model file " + m);
      continue;
    }
    Argv in{"Videdirozu", "--model", m, "out.vcf"};
    BundleAlgo algo(ctx, in.argc(), in.argv());
    EXPECT_EQ(algo.modelId, c.id);
    EXPECT_EQ(algo.modelParams, c.stored);
    Args parsed{"Videdirozu"};
    parsed.insert(parsed.end(), c.stored.begin(), c.stored.end());
    parsed.push_back("out.vcf");
    EXPECT_EQ(algo.args, parsed);
    EXPECT_EQ(algo.loads, 1);
  }
  Argv in{"Videdirozu", "--model", bundle("tabs", cases[7].payload), "out.vcf"};
  BundleAlgo algo(ctx, in.argc(), in.argv());
  EXPECT_EQ(algo.pcrModel, "custom model");
  EXPECT_EQ(algo.annotations, (Args{"a b", "c"}));
}

TEST_F(ModelBundleTest, SplitKeepsEmptyPieces) {
  EXPECT_EQ(splitModelParams(""), Args{""});
  EXPECT_EQ(splitModelParams("a  b"), (Args{"a", "", "b"}));
  EXPECT_EQ(splitModelParams("a b "), (Args{"a", "b", ""}));
  EXPECT_EQ(splitModelParams("\ta b\t"), (Args{"a b", ""}));
  EXPECT_EQ(splitModelParams("\n x\ny"), (Args{" x", "y"}));
  EXPECT_EQ(splitModelParams("\t"), Args{""});
}

// Every "--model" is replaced, however many there are; only the first file
// is read (the others need not exist).
TEST_F(ModelBundleTest, RepeatedModelOption) {
  const std::string m = bundle("rep.bundle", params("-q 7 --skip_dups --annotation x"));
  const Args stored{"-q", "7", "--skip_dups", "--annotation", "x"};
  Argv in{"Videdirozu", "--model", m, "--model=/no/such/b", "--annotation", "y", "--model", "/no/such/c",
          "out.vcf", "--model"};
  BundleAlgo algo(ctx, in.argc(), in.argv());
  Args want{"Videdirozu"};
  for (int k = 0; k < 2; ++k) want.insert(want.end(), stored.begin(), stored.end());
  want.insert(want.end(), {"--annotation", "y"});
  want.insert(want.end(), stored.begin(), stored.end());
  want.push_back("out.vcf");
  want.insert(want.end(), stored.begin(), stored.end());
  EXPECT_EQ(algo.args, want);
  EXPECT_TRUE(algo.terminated);
  EXPECT_EQ(algo.modelArgv.size(), want.size() + 1);
  EXPECT_EQ(algo.annotations, (Args{"x", "x", "y", "x", "x"}));
  EXPECT_EQ(algo.loads, 1);
  EXPECT_EQ(algo.minBaseQual, 7);
}

// A bundle is outside input: it may set only the options the algorithm lets
// it set, never outputs, commands or positional arguments.
TEST_F(ModelBundleTest, StoredParametersOutsideTheAllowListAreRefused) {
  const char* const refused[] = {
      "--vcf_out /tmp/evil.vcf",        // an output path
      "--vcf_out=/tmp/evil.vcf",
      "-o/tmp/evil.vcf",
      "-do /tmp/evil.vcf",              // hidden in a cluster of short options
      "--exec_cmd touch /tmp/evil",     // a command
      "evil.vcf",                       // positional: would become the output
      "--min_base_qual 10 evil.vcf",
      "",                               // an empty positional
      "--min_base_qual 10 ",            // trailing empty piece
      "-- evil.vcf",                    // end of options
      "-",
      "--min_base_qual",                // would take the next command-line argument
      "-q",
      "--min_base 10",                  // abbreviation
      "--skip_dups=yes",                // a value for a flag
      "--no_such_option 1",
      "-x",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(std::string("stored: '") + text + "'");
    const std::string m = bundle("evil.bundle", params(text));
    EXPECT_EQ(failure({"Videdirozu", "--model", m, "out.vcf"}), "Videdirozu: Incompatible model file " + m);
  }

  struct Ok {
    const char* text;
    int qual;
    bool dups;
  };
  const Ok allowed[] = {{"-q 5", 5, false}, {"-q5", 5, false}, {"-dq5", 5, true}, {"-dq 5", 5, true},
                        {"--min_base_qual=5 -d", 5, true}, {"--pcr_indel_model --vcf_out", -1, false}};
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.text);
    Argv in{"Videdirozu", "--model", bundle("ok.bundle", params(c.text)), "out.vcf"};
    BundleAlgo algo(ctx, in.argc(), in.argv());
    EXPECT_EQ(algo.minBaseQual, c.qual);
    EXPECT_EQ(algo.skipDups, c.dups);
    EXPECT_EQ(algo.vcfOut, "");
    EXPECT_EQ(algo.output, "out.vcf");
  }
  Argv in{"Videdirozu", "--model", bundle("ok.bundle", params("--pcr_indel_model --vcf_out")), "out.vcf"};
  BundleAlgo algo(ctx, in.argc(), in.argv());
  EXPECT_EQ(algo.pcrModel, "--vcf_out");  // a value, not an option

  // The allow list is the algorithm's: with none, no stored parameter passes.
  OptionSet set;
  set.addTable(kOptions);
  EXPECT_FALSE(modelParamsAllowed({"-q", "5"}, set, {}));
  EXPECT_TRUE(modelParamsAllowed({}, set, {}));
}

TEST_F(ModelBundleTest, Failures) {
  const std::string ok = bundle("good.bundle", R"({"algo_name": "Videdirozu"})");
  const std::string badJson = bundle("bad.bundle", R"({"algo_name": "Videdirozu", )");
  const std::string badId = bundle("id.bundle", R"({"model_ID": 12})");
  const std::string badParams = bundle("par.bundle", R"({"AlgoParams": ["-q", "5"]})");

  EXPECT_EQ(failure({"Videdirozu", "out.vcf", "--model"}), "Videdirozu: Missing model file name");
  testing::internal::CaptureStderr();
  EXPECT_EQ(failure({"Videdirozu", "--model", "/no/such/file", "out.vcf"}),
            "Videdirozu: Failed to load from model file /no/such/file");
  EXPECT_EQ(failure({"Videdirozu", "--model=" + dir_->file("k.pem"), "out.vcf"}),
            "Videdirozu: Failed to load from model file " + dir_->file("k.pem"));
  testing::internal::GetCapturedStderr();

  BundleAlgo::accept = false;
  EXPECT_EQ(failure({"Videdirozu", "--model", ok, "out.vcf"}), "Videdirozu: Error loading model file " + ok);
  BundleAlgo::accept = true;

  struct Case {
    std::string file, what;
  };
  const Case cases[] = {
      {badJson, "[json.exception.parse_error."},
      {badId, "[json.exception.type_error.302] type must be string, but is number"},
      {badParams, "[json.exception.type_error.302] type must be string, but is array"},
  };
  for (const auto& c : cases) {
    const std::string prefix = "Videdirozu: Error loading model file " + c.file + ": ";
    const std::string msg = failure({"Videdirozu", "--model", c.file, "out.vcf"});
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix);
    EXPECT_NE(msg.find(c.what, prefix.size()), std::string::npos) << msg;
  }
}

}  // namespace
