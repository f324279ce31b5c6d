// DNAModelApply parts on their own: the folding of plain and mirrored
// predictions, the provenance text, the native loader's failures, and the
// streaming scorer fed through a descriptor by an in-process caller.
#include "algo/vmodel/DNAModelApply.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/exception.h"
#include "base/modeldata.h"
#include "support/test_pool.h"
#include "support/test_util.h"

namespace {

using Prediction = DNAModelApply::Prediction;

// Feeds hand-written class values straight into the predictor's folding step. The header, bundle
// and name are declared before pred, so they are destroyed after it.
struct Folding {
  VCFHeader header;
  DNAModelApply::Bundle bundle;  // no models: no boosters
  std::string name = "T";
  std::unique_ptr<DNAModelApply::Predictor> pred;
  explicit Folding(int ploidy) {
    header.addSample("S");
    bundle.ploidy = ploidy;
    pred = std::make_unique<DNAModelApply::Predictor>(name, header, bundle);
  }
  // Folds the model values of a record (and of its mirrored copy).
  Prediction fold(const std::vector<std::vector<double>>& values) {
    // Both rows fold into the same element, so order matters: the first row is the plain
    // prediction and the second the mirrored one.
    std::vector<Prediction> preds(1);
    for (const auto& v : values) pred->combine(v, {0}, preds);
    return preds[0];
  }
};

// A plain row {a, b, c, d} fills slots 0, 1, 2 and 4. A mirrored row that wins fills slots 0, 3, 5
// and 4 instead, so {0.1, 0.1, 0.7, 0.1} puts 0.7 in slot 5. If both rows favour 0/0, slot 0
// becomes 1. A mirrored 0/0 does not displace a het, even at 0.9 against 0.6; between two variant
// calls the higher top value wins.
TEST(DNAModelApplyFold, DiploidAndHaploidRules) {
  struct Case {
    const char* what;
    std::vector<std::vector<double>> values;
    int best;
    std::vector<double> p;
  } cases[] = {
      {"all equal: 0/0", {{0.25, 0.25, 0.25, 0.25}}, 0, {0.25, 0.25, 0.25, 0, 0.25, 0}},
      {"het", {{0.1, 0.6, 0.2, 0.1}}, 1, {0.1, 0.6, 0.2, 0, 0.1, 0}},
      {"0/0 twice", {{0.7, 0.1, 0.1, 0.1}, {0.6, 0.2, 0.1, 0.1}}, 0, {1, 0, 0, 0, 0, 0}},
      {"0/0 then mirrored 1/2", {{0.7, 0.1, 0.1, 0.1}, {0.1, 0.1, 0.1, 0.7}}, 4, {0.1, 0, 0, 0.1, 0.7, 0.1}},
      {"het then mirrored 0/0 keeps", {{0.1, 0.6, 0.2, 0.1}, {0.9, 0.05, 0.03, 0.02}}, 1, {0.1, 0.6, 0.2, 0, 0.1, 0}},
      {"het then surer mirrored 2/2", {{0.3, 0.4, 0.2, 0.1}, {0.1, 0.1, 0.7, 0.1}}, 5, {0.1, 0, 0, 0.1, 0.1, 0.7}},
      {"het then less sure mirrored keeps", {{0.05, 0.9, 0.03, 0.02}, {0.1, 0.1, 0.7, 0.1}}, 1,
       {0.05, 0.9, 0.03, 0, 0.02, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folding f(2);
    Prediction q = f.fold(c.values);
    EXPECT_EQ(q.best, c.best);
    EXPECT_EQ(q.count, static_cast<int>(c.values.size()));
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(q.p[i], c.p[static_cast<size_t>(i)]) << i;
  }
  // Haploid rows are averaged after the mirrored classes 1 and 2 are swapped, so slot 0 is (0.2 +
  // 0.4) / 2 and slot 2 is (0.3 + 0.1) / 2.
  Folding h(1);
  Prediction q = h.fold({{0.2, 0.5, 0.3, 0}, {0.4, 0.1, 0.5, 0}});
  EXPECT_DOUBLE_EQ(q.p[0], 0.3);
  EXPECT_DOUBLE_EQ(q.p[1], 0.5);  // (0.5 + mirrored class 2) / 2
  EXPECT_DOUBLE_EQ(q.p[2], 0.2);
  EXPECT_EQ(q.best, 1);
}

TEST(DNAModelApplyUnit, ProvenanceTextIsQuotedAndEscaped) {
  std::string a0 = "DNAModelApply", a1 = "-m", a2 = "my \"model\"\\x", a3 = "out.vcf";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data()};
  // The algorithm name from argv[0] follows --algo after the driver's own words. One pair of
  // quotes encloses the whole text; inner quotes and backslashes gain a backslash, but an argument
  // containing a space gets no quotes of its own.
  EXPECT_EQ(DNAModelApply::buildCommandLine("driver -t 2", 4, argv),
            "\"driver -t 2 --algo DNAModelApply -m my \\\"model\\\"\\\\x out.vcf\"");
}

TEST(DNAModelApplyUnit, NativeLoaderFailures) {
  DNAModelApply::NativeLib lib;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(lib.load("/nonexistent/lib.so", 0, 1));
  // Only the start of the message is checked, since rfind with position 0 can match nowhere else.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Error ", 0), 0u);
  EXPECT_EQ(lib.library, nullptr);
  EXPECT_FALSE(lib.native(0));
  EXPECT_FALSE(lib.native(1));
}

// A one-feature model trained by the Python package, in a sealed bundle.
class StreamerFromDescriptor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testutil::run("cd '" + dir.path() +
                            "' && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2"
                            " -keyout key.pem -out cert.pem 2>/dev/null"),
              0);
    // These variables are process-wide, so each SetUp overwrites them with its own files before
    // the bundle is saved.
    setenv(kModelCertEnv, dir.file("cert.pem").c_str(), 1);
    setenv(kModelKeyEnv, dir.file("key.pem").c_str(), 1);
    // Labels cycle through the four classes over 80 rows with a single column, which matches the
    // one QUAL feature listed for both models below.
    ASSERT_EQ(testutil::run("/usr/bin/python3 -c \"import lightgbm as lgb, numpy as np\n"
                            "x = np.arange(80, dtype=float).reshape(80, 1)\n"
                            "y = np.arange(80) % 4\n"
                            "b = lgb.train({'objective': 'multiclass', 'num_class': 4, 'verbose': -1, "
                            "'min_data_in_leaf': 5, 'num_threads': 1}, lgb.Dataset(x, label=y), 3)\n"
                            "open('" + dir.file("m.txt") + "', 'w').write(b.model_to_string())\""),
              0);
    nlohmann::json j{{"model_ID", ""},
                     {"algo_name", "DNAModelApply"},
                     {"algo_param", ""},
                     {"SNP_model", testutil::read_file(dir.file("m.txt"))},
                     {"INDEL_model", testutil::read_file(dir.file("m.txt"))},
                     {"SNP_features", {"QUAL"}},
                     {"INDEL_features", {"QUAL"}},
                     {"model_version", 20250630}};
    ASSERT_TRUE(save_model_data(dir.file("m.bundle").c_str(), "", j.dump()));
    std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
    // Positions restart at 100 on c2 and rise within each contig. Every third record is an
    // insertion (100 of 300) and the others are SNPs, so both models have records to score. QUAL
    // stays within the trained range 0 to 79.
    for (int i = 0; i < 300; ++i)
      vcf += std::string(i < 200 ? "c1" : "c2") + "\t" + std::to_string(100 + 37 * (i % 200)) + "\t.\tA\t" +
             (i % 3 ? "C" : "AT") + "\t" + std::to_string(i % 80) + "\t.\tDP=9\tGT\t0/1\n";
    testutil::write_file(dir.file("in.vcf"), vcf);
    ASSERT_EQ(testutil::run("bgzip -c '" + dir.file("in.vcf") + "' > '" + dir.file("in.vcf.gz") + "'"), 0);
  }
  testutil::TempDir dir;
  AlgoContext ctx;
};

TEST_F(StreamerFromDescriptor, ReadsBgzfTextFromTheDescriptor) {
  // A socket cannot seek, so the input has to be consumed strictly in order.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string bytes = testutil::read_file(dir.file("in.vcf.gz"));
  // The relay needs its own thread: a socket holds a limited amount, and writing everything before
  // the streamer starts reading could block forever.
  std::thread relay([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = write(sv[1], bytes.data() + done, std::min<size_t>(4096, bytes.size() - done));
      if (w <= 0) break;
      // A write may accept fewer bytes than offered, so progress follows its return value.
      done += static_cast<size_t>(w);
    }
    // Closing this end gives the reader its end of file; without it the streamer would keep
    // waiting for more input.
    close(sv[1]);
  });
  {
    testutil::Pool pool(2);
    // The name is an ampersand, the descriptor number and a .gz suffix, for example &5.gz. The
    // final true argument is what lets it be taken as a descriptor; the next test omits it.
    DNAModelApply::Streamer s(&ctx, "T", "&" + std::to_string(sv[0]) + ".gz", dir.file("out.vcf"),
                              dir.file("m.bundle"), "", true);
    s.run(&pool.pool, 1);  // one slot: reading, scoring and writing alternate
    s.close();
  }
  // The thread must be joined before it goes out of scope, because destroying a joinable
  // std::thread terminates the process.
  relay.join();
  const std::string out = testutil::read_file(dir.file("out.vcf"));
  int scored = 0;
  for (size_t p = out.find("ML_PROB="); p != std::string::npos; p = out.find("ML_PROB=", p + 1)) ++scored;
  EXPECT_EQ(scored, 300);
  EXPECT_EQ(out.find("PelmorixCommandLine"), std::string::npos);  // empty command line
  // The first c1 record must precede the first c2 record, so the output keeps the contig order of
  // the input.
  EXPECT_LT(out.find("\nc1\t"), out.find("\nc2\t"));
}

// Without the last constructor argument, "&0" is opened as a file of that name rather than as
// standard input. The constructor itself throws, and it does so before the output file exists.
TEST_F(StreamerFromDescriptor, UserInputIsAlwaysAPath) {
  try {
    DNAModelApply::Streamer s(&ctx, "T", "&0", dir.file("out.vcf"), dir.file("m.bundle"), "");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("T: Failed to open vcf file &0: "), std::string::npos) << e.what();
  }
  EXPECT_FALSE(testutil::file_exists(dir.file("out.vcf")));
}

}  // namespace
