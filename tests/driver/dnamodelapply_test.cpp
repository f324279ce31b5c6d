// DNAModelApply end to end: two small LightGBM models trained with the
// Python package on the rows our feature extraction computes from a
// simulated germline VCF, packed into a sealed bundle, applied by the driver
// in traversal and streaming modes; scores checked against the library's
// own predictions, bcftools reading the output; the native scorer; the
// failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "algo/vmodel/DNAModelData.h"
#include "driver/dnamodel/dnamodel_sim.h"
#include "base/modeldata.h"
#include "base/procguard.h"
#include "base/saturate.h"
#include "readdata/iohandle.h"
#include "driver/driver_test_util.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantgetter.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "support/built_once.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::write_file;

using namespace dnamodelsim;

namespace {

// PELMORIX_SOURCE_DIR has to be a string literal, since it is joined to the path at compile time.
// The trailing slash lets callers append a bare script name.
const std::string kScripts = PELMORIX_SOURCE_DIR "/tests/driver/dnamodel/";

// Reduces a VCF to its records, dropping header lines and blank ones and ending each kept line
// with one newline. Two runs with different arguments can then be compared, since the header
// records the command line. For example "#h\nx\n\ny" becomes "x\ny\n".
std::string data_lines(const std::string& text) {
  std::string out, l;
  std::istringstream in(text);
  while (std::getline(in, l))
    if (!l.empty() && l[0] != '#') out += l + "\n";
  return out;
}

// The tests share one temporary directory, one pair of trained models and one model.bundle,
// because training and key generation are too slow to repeat per test. Nothing is cleaned up
// between tests, so a new test needs output names of its own and must leave calls.vcf.gz,
// calls.g.vcf.gz, ref.fa and model.bundle as they are.
class DNAModelApplyRun : public ::testing::Test {
 protected:
  // The steps depend on each other: the reference and calls come first, then the key pair, the
  // feature rows, the models trained on those rows, and last the bundle, which needs both the
  // models and the certificate variables.
  static void SetUpTestSuite() {
    dir = new testutil::TempDir;
    const std::string d = dir->path();
    contigs = random_contigs({{"chr1", 60000}, {"chr2", 40000}}, 11);
    write_file(dir->file("ref.fa"), ">chr1\n" + contigs[0].seq + "\n>chr2\n" + contigs[1].seq + "\n");
    vcf = simulate(contigs, false, 5, 260);
    write_file(dir->file("calls.vcf"), vcf);
    const std::string gvcf = simulate(contigs, true, 9, 900);
    write_file(dir->file("calls.g.vcf"), gvcf);
    // The && chain makes a failure of any tool give a non-zero status. umask 077 comes after the
    // indexing, so it applies to the key and certificate, which end up accessible to their owner
    // alone. -nodes leaves the key without a passphrase, so nothing has to prompt for one.
    ASSERT_EQ(run("cd '" + d + "' && samtools faidx ref.fa && bgzip -c calls.vcf > calls.vcf.gz && tabix -p vcf calls.vcf.gz"
                  " && bgzip -c calls.g.vcf > calls.g.vcf.gz && tabix -p vcf calls.g.vcf.gz"
                  " && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 -keyout key.pem"
                  " -out cert.pem 2>/dev/null"),
              0);
    // The same two paths are set twice: the string goes along with every driver run, while setenv
    // covers this process, where saveBundle calls save_model_data. Both must be in place before
    // the first bundle is saved.
    env = "PELMORIX_MODEL_CERT='" + dir->file("cert.pem") + "' PELMORIX_MODEL_KEY='" + dir->file("key.pem") + "'";
    setenv(kModelCertEnv, dir->file("cert.pem").c_str(), 1);
    setenv(kModelKeyEnv, dir->file("key.pem").c_str(), 1);

    snpNames = model_features(true);
    indelNames = model_features(false);
    // These rows serve twice, as training input and as what check.py scores to get the expected
    // values. The names passed here also fix which features the rows hold.
    const std::string rows = dump_rows(vcf, snpNames, indelNames);
    write_file(dir->file("rows.tsv"), rows);
    // The GVCF rows are used for checking and never reach train.py, so that test scores rows the
    // models were not trained from.
    write_file(dir->file("grows.tsv"), dump_rows(gvcf, snpNames, indelNames));
    // LightGBM's training on these rows, once per build tree.
    const std::string train = "/usr/bin/python3 " + kScripts + "train.py rows.tsv " + categorical_args() +
                              " snp.txt indel.txt";
    // The key joins the training command, the full row text and a key of train.py, so a change in
    // the simulation, the features or the script leads to new training instead of reuse of old
    // models. The command uses relative names, which is why the callback writes rows.tsv into its
    // work directory and changes there first.
    const std::string models = testutil::built_once(
        "dnamodel_train", train + "\n" + rows + testutil::files_key({kScripts + "train.py"}), [&](const std::string& w) {
          write_file(w + "/rows.tsv", rows);
          return run("cd '" + w + "' && " + train) == 0;
        });
    ASSERT_FALSE(models.empty()) << train;
    // check.py is run in the suite directory and names snp.txt and indel.txt without a path, so
    // the models are copied there. Their text is also kept in memory for payload().
    ASSERT_EQ(run("cp '" + models + "/snp.txt' '" + models + "/indel.txt' '" + d + "'"), 0);
    snpModel = read_file(dir->file("snp.txt"));
    indelModel = read_file(dir->file("indel.txt"));
    ASSERT_FALSE(snpModel.empty());
    saveBundle("model.bundle", payload());
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // Builds a complete, valid bundle body on every call, so a test can erase or overwrite keys
  // without touching another test's copy. The empty model_ID means the input needs no matching
  // model ID line in its header; the failure cases set one to get that check.
  static nlohmann::json payload() {
    return nlohmann::json{{"model_ID", ""},          {"algo_name", "DNAModelApply"}, {"algo_param", ""},
                          {"SNP_model", snpModel},   {"INDEL_model", indelModel},    {"model_version", kVersion},
                          {"model_params", nlohmann::json::object()}};
  }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper alone: the
  // calling test goes on and will fail later for want of the bundle.
  static void saveBundle(const std::string& name, const nlohmann::json& j) {
    ASSERT_TRUE(save_model_data(dir->file(name).c_str(), "# test bundle\n", j.dump()));
  }
  static Outcome driver(const std::string& args, const std::string& extraEnv = "") {
    return runDriver(dir->path(), args, env + " " + extraEnv);
  }
  // Runs check.py on the feature rows and an uncompressed VCF and returns what it printed. A
  // non-zero exit puts "FAILED " in front, so callers search for that one word. Standard error is
  // merged in, so a Python traceback shows up in the test message. An empty native argument adds
  // nothing to the command line, while "1" asks for the values of the native scorer.
  static std::string check(const std::string& rows, const std::string& vcfName, const std::string& mode,
                           const std::string& native = "") {
    int status = 0;
    std::string out = run_output("cd '" + dir->path() + "' && /usr/bin/python3 " + kScripts + "check.py " + rows +
                                     " snp.txt indel.txt " + vcfName + " " + mode + " " + native + " 2>&1",
                                 &status);
    if (status != 0) return "FAILED " + out;
    return out;
  }
  static std::string view(const std::string& name) {
    return run_output("cd '" + dir->path() + "' && bgzip -dc " + name);
  }

  // Static because GoogleTest builds a new fixture object for each test, while these values are
  // filled once in SetUpTestSuite.
  static testutil::TempDir* dir;
  static std::string env, vcf, snpModel, indelModel;
  static std::vector<std::string> snpNames, indelNames;
  static std::vector<SimContig> contigs;
};

testutil::TempDir* DNAModelApplyRun::dir = nullptr;
std::string DNAModelApplyRun::env, DNAModelApplyRun::vcf, DNAModelApplyRun::snpModel, DNAModelApplyRun::indelModel;
std::vector<std::string> DNAModelApplyRun::snpNames, DNAModelApplyRun::indelNames;
std::vector<SimContig> DNAModelApplyRun::contigs;

// The two-thread traversal output is first checked against LightGBM's own predictions. Its records
// then become the reference for the debug run, for other thread counts and for streaming, so those
// need no second check against the library.
TEST_F(DNAModelApplyRun, TraversalScoresEqualLightGBM) {
  Outcome o = driver("-r ref.fa -t 2 --algo DNAModelApply -m model.bundle -v calls.vcf.gz scored.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(testutil::file_exists(dir->file("scored.vcf.gz.tbi")));
  const std::string text = view("scored.vcf.gz");
  write_file(dir->file("scored.vcf"), text);
  EXPECT_EQ(run("cd '" + dir->path() + "' && bcftools view scored.vcf.gz > /dev/null"), 0);
  const std::string res = check("rows.tsv", "scored.vcf", "vcf");
  EXPECT_NE(res.find("checked "), std::string::npos) << res;
  EXPECT_EQ(res.find("FAILED"), std::string::npos) << res;
  // Skips the 8 characters of "checked " and reads the number behind them: "checked 412" gives
  // 412. The lower bound keeps the comparison from passing on a handful of records.
  EXPECT_GT(atoi(res.c_str() + res.find("checked ") + 8), 300);
  const std::string h = run_output("cd '" + dir->path() + "' && bcftools view -h scored.vcf.gz");
  EXPECT_NE(h.find("##FILTER=<ID=MLrejected,Description=\"Rejected by machine learning model\">"), std::string::npos);
  EXPECT_NE(h.find("##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Machine learning reject probability\">"),
            std::string::npos);
  EXPECT_NE(h.find("##PelmorixCommandLine.DNAModelApply=<ID=DNAModelApply,Version="), std::string::npos);
  // Both outcomes occur.
  EXPECT_NE(text.find("MLrejected"), std::string::npos);
  // Counts records that were scored but not rejected. The "=" in the search text keeps out the
  // header definition, where ML_PROB is followed by a comma.
  int kept = 0;
  {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
      if (l.find("ML_PROB=") != std::string::npos && l.find("MLrejected") == std::string::npos) ++kept;
  }
  EXPECT_GT(kept, 0);
  // Unscored records (reference blocks, all-REF calls) are the input lines.
  std::istringstream in(vcf);
  int same = 0;
  for (std::string l; std::getline(in, l);) {
    // "\t0/0:" finds a sample column that starts with a homozygous reference call. Such a record
    // must come out unchanged, and the newline added to the search text below makes sure nothing
    // was appended to it.
    if (l[0] == '#' || (l.find("\t0/0:") == std::string::npos)) continue;
    EXPECT_NE(text.find(l + "\n"), std::string::npos) << l;
    ++same;
  }
  EXPECT_GT(same, 10);

  // dbgloc "*": scoring details of every scored record.
  Outcome dbg = driver("-r ref.fa -t 1 --algo DNAModelApply -m model.bundle -v calls.vcf.gz dbg.vcf", "dbgloc='*'");
  ASSERT_EQ(dbg.status, 0) << dbg.err;
  EXPECT_NE(dbg.err.find("Event 0/0 chr1:"), std::string::npos);
  EXPECT_NE(dbg.err.find("Pred 0/0 "), std::string::npos);
  EXPECT_NE(dbg.err.find("/1 chr1:"), std::string::npos);  // a mirrored record
  // Debug output must not change the scores, and the thread count and the plain output format
  // differ here as well. Only records are compared, since the command line in the header is not
  // the same.
  EXPECT_EQ(data_lines(read_file(dir->file("dbg.vcf"))), data_lines(text));

  // A bundle without an INDEL model writes indel records back unscored.
  nlohmann::json snpOnly = payload();
  snpOnly.erase("INDEL_model");
  saveBundle("snponly.bundle", snpOnly);
  Outcome so = driver("-r ref.fa --algo DNAModelApply -m snponly.bundle -v calls.vcf.gz snponly.vcf");
  ASSERT_EQ(so.status, 0) << so.err;
  int indels = 0;
  std::istringstream sl(read_file(dir->file("snponly.vcf")));
  for (std::string l; std::getline(sl, l);) {
    // A ;RU= entry in INFO marks the indel records of the simulated input. The count after the
    // loop keeps the test from passing because no such record was seen.
    if (l[0] == '#' || l.find(";RU=") == std::string::npos) continue;
    EXPECT_EQ(l.find("ML_PROB"), std::string::npos) << l;
    ++indels;
  }
  EXPECT_GT(indels, 10);

  // The region query of an indexed output works.
  EXPECT_EQ(run("cd '" + dir->path() + "' && bcftools view -H scored.vcf.gz chr2:1000-2000 >/dev/null"), 0);

  // -t 1 and -t 8, and the streaming scorer from standard input: the same records.
  Outcome one = driver("-r ref.fa -t 1 --algo DNAModelApply -m model.bundle -v calls.vcf.gz one.vcf.gz");
  ASSERT_EQ(one.status, 0) << one.err;
  Outcome eight = driver("-r ref.fa -t 8 --algo DNAModelApply -m model.bundle -v calls.vcf.gz eight.vcf.gz");
  ASSERT_EQ(eight.status, 0) << eight.err;
  EXPECT_EQ(data_lines(view("one.vcf.gz")), data_lines(text));
  EXPECT_EQ(data_lines(view("eight.vcf.gz")), data_lines(text));
  // Streaming takes no reference and no index: the records arrive on standard input in file order.
  // The later run with -v covers the same mode with a compressed input and an indexed output.
  Outcome stream = driver("-t 3 --passthru --algo DNAModelApply -m model.bundle scored2.vcf < calls.vcf");
  ASSERT_EQ(stream.status, 0) << stream.err;
  EXPECT_EQ(data_lines(read_file(dir->file("scored2.vcf"))), data_lines(text));
  Outcome stream1 = driver("-t 1 --passthru --algo DNAModelApply -m model.bundle -v calls.vcf.gz scored3.vcf.gz");
  ASSERT_EQ(stream1.status, 0) << stream1.err;
  EXPECT_EQ(data_lines(view("scored3.vcf.gz")), data_lines(text));
  EXPECT_TRUE(testutil::file_exists(dir->file("scored3.vcf.gz.tbi")));
}

// For a GVCF the scores go into a per-genotype FORMAT field in place of a filter and an INFO
// probability. The searches for MLrejected and ML_PROB cover the whole text, so their header
// definitions must be absent too.
TEST_F(DNAModelApplyRun, GvcfProbabilities) {
  Outcome o = driver("-r ref.fa -t 2 --algo DNAModelApply -m model.bundle -v calls.g.vcf.gz g.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = view("g.vcf.gz");
  write_file(dir->file("g.vcf"), text);
  const std::string res = check("grows.tsv", "g.vcf", "gvcf");
  EXPECT_EQ(res.find("FAILED"), std::string::npos) << res;
  EXPECT_NE(text.find("##FORMAT=<ID=ML,Number=G,Type=Float,Description=\"Machine learned genotype probabilities\">"),
            std::string::npos);
  EXPECT_EQ(text.find("MLrejected"), std::string::npos);
  EXPECT_EQ(text.find("ML_PROB"), std::string::npos);
  const std::string input = read_file(dir->file("calls.g.vcf"));
  std::istringstream in(input);
  int blocks = 0;
  for (std::string l; std::getline(in, l);)
    if (l[0] != '#' && l.find("\t<NON_REF>\t") != std::string::npos) {
      EXPECT_NE(text.find(l + "\n"), std::string::npos) << l;
      ++blocks;
    }
  EXPECT_GT(blocks, 2);
}

// Each case puts a library beside its bundle and expects either the native values or, when the
// library cannot be used, a warning and the ordinary LightGBM scores with exit status 0.
TEST_F(DNAModelApplyRun, NativeLibraryNeedsItsDigest) {
  const std::string d = dir->path();
  write_file(dir->file("native.c"),
             "#include <stddef.h>\n"
             "void entry(int sel, const double* rows, double* res, int flag, size_t n) {\n"
             "  for (size_t i = 0; i < n; ++i) for (int k = 0; k < 4; ++k)\n"
             "    res[4 * i + k] = sel == 0 ? 0.1 * (k + 1) : 0.1 * (4 - k);\n"
             "}\n");
  // This library loads but has no symbol named entry, so with a matching digest it gets past
  // verification and fails at the lookup.
  write_file(dir->file("noentry.c"), "void other(void) {}\n");
  ASSERT_EQ(run("cd '" + d + "' && cc -shared -fPIC -o native.so native.c && cc -shared -fPIC -o noentry.so noentry.c"), 0);
  // sha256sum prints 64 hexadecimal digits and then the file name; the first 64 characters are the
  // digest.
  auto digest = [&](const std::string& f) {
    std::string s = run_output("sha256sum '" + dir->file(f) + "'");
    return s.substr(0, 64);
  };
  // The library is found by name: the bundle's file name followed by this suffix, in the same
  // directory.
  const std::string lib = std::string("-") + arch_name() + ".so";
  struct Case {
    const char* what;
    const char* file;
    std::string sha;  // "" = no key
    bool native;
    // Null where the case expects no warning.
    const char* warning;
  } cases[] = {
      {"verified", "native.so", digest("native.so"), true, nullptr},
      {"no digest", "native.so", "", false, "is not verified by model file"},
      {"other digest", "native.so", digest("noentry.so"), false, "is not verified by model file"},
      {"no entry", "noentry.so", digest("noentry.so"), false, "Missing entry pooint\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter moves on here, so the bundle carries the old number and everything after it the
    // new one: the first case uses native0.bundle, tmp1 and nat1.vcf. The streaming check at the
    // end relies on that pairing.
    const std::string name = "native" + std::to_string(n++) + ".bundle";
    nlohmann::json j = payload();
    // These numbers reach the library as its sel argument: 0 for SNP rows and 1 for INDEL rows.
    j["native"] = {{"SNP_model", 0}, {"INDEL_model", 1}};
    if (!c.sha.empty()) j["native"]["sha256"] = c.sha;
    saveBundle(name, j);
    ASSERT_EQ(run("cd '" + d + "' && cp " + c.file + " " + name + lib), 0);
    // A temporary directory per case, open to its owner only, so that anything left in it can be
    // blamed on this one run.
    ASSERT_EQ(run("mkdir -p '" + d + "/tmp" + std::to_string(n) + "' && chmod 700 '" + d + "/tmp" + std::to_string(n) + "'"), 0);
    const std::string out = "nat" + std::to_string(n) + ".vcf";
    Outcome o = driver("-r ref.fa -t 2 --temp_dir tmp" + std::to_string(n) + " --algo DNAModelApply -m " + name +
                       " -v calls.vcf.gz " + out);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string res = check("rows.tsv", out, "vcf", c.native ? "1" : "");
    EXPECT_EQ(res.find("FAILED"), std::string::npos) << res;
    if (c.warning) { EXPECT_NE(o.err.find(c.warning), std::string::npos) << o.err; }
    if (std::string(c.file) == "noentry.so") {
      EXPECT_NE(o.err.find("DNAModelApply: Failed to load from temp file "), std::string::npos) << o.err; }
    EXPECT_TRUE(testutil::file_exists(dir->file(name + lib)));  // the library beside the model stays
    // The driver loads the library from a temporary copy, which must be gone after the run whether
    // loading worked or not.
    EXPECT_TRUE(testutil::list_dir(d + "/tmp" + std::to_string(n)).empty());
  }
  // No library at all.
  nlohmann::json j = payload();
  // The bundle announces a native scorer but no library lies beside it. The run must still succeed
  // and say so.
  j["native"] = {{"SNP_model", 0}};
  saveBundle("nolib.bundle", j);
  Outcome o = driver("-r ref.fa --algo DNAModelApply -m nolib.bundle -v calls.vcf.gz nolib.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find(std::string("DNAModelApply: No native lib for ") + arch_name() + " found in model file nolib.bundle"),
            std::string::npos)
      << o.err;
  // Streaming with the native scorer: million-base chunks, same values.
  Outcome s = driver("-t 2 --passthru --algo DNAModelApply -m native0.bundle -v calls.vcf nat_stream.vcf");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(data_lines(read_file(dir->file("nat_stream.vcf"))), data_lines(read_file(dir->file("nat1.vcf"))));
}

// Every case must end with a non-zero status, its own message and no output file, including those
// where the bad record follows a good one.
TEST_F(DNAModelApplyRun, FailuresLeaveNoOutput) {
  const std::string head = std::string(kHeader) + contig_lines(contigs);
  const std::string cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  // A valid record at chr1:100. Put ahead of a bad one, it lets the run get past the header and
  // the first record before the error turns up.
  const std::string rec = "chr1\t100\t.\tA\tC\t50\t.\tDP=10\tGT:AD\t0/1:5,5\n";
  struct Case {
    const char* what;
    std::string vcf;
    nlohmann::json bundle;
    bool stream;
    const char* message;
  };
  nlohmann::json p = payload();
  nlohmann::json withId = p, newer = p, missing = p, badText = p;
  // Differs from the "abd" in the matching case's header by its last letter only, so a comparison
  // of a prefix would not catch it.
  withId["model_ID"] = "abc";
  newer["model_version"] = 20250631;
  missing.erase("SNP_model");
  missing.erase("INDEL_model");
  badText["SNP_model"] = "not a model";
  nlohmann::json badType = p;
  // A string where a number is expected. The JSON library throws a type error, which the driver
  // has to turn into a message about the bundle.
  badType["model_version"] = "20250630";
  // One record of more than 1.1 million characters, otherwise well formed, so its length is what
  // gets refused.
  std::string longLine = "chr1\t200\t.\tA\tC\t50\t.\tDP=10;X=" + std::string(1100000, 'x') + "\tGT\t0/1\n";
  // The position in this table matters: the loop names files by index, and the copy-number and
  // somatic messages contain f5.bundle and f6.bundle. Insert new cases after those two or adjust
  // the names. The truncated case is a last record without its newline. The two sorting cases go
  // back from 300 to 100 on chr1, and from chr2 to chr1.
  const Case cases[] = {
      {"two samples", head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n", p, false,
       "DNAModelApply: The model only supports single sample VCF"},
      {"no model ID line", head + cols + rec, withId, false,
       "DNAModelApply: The Ferrovar output VCF does not contain a model ID."},
      {"other model ID", "##fileformat=VCFv4.2\n##PelmorixModelID=abd\n" + head + cols + rec, withId, false,
       "DNAModelApply: The Model ID does not match. Please check your VCF input."},
      {"newer version", head + cols + rec, newer, false, " version 20250631 is not supported"},
      {"missing keys", head + cols + rec, missing, false, " is invalid, some required parameters are missing"},
      // Models of another kind say what they are.
      {"copy-number model", head + cols + rec, {{"ModelType", "CNVModel"}, {"StencilID", "c"}}, false,
       "DNAModelApply: model file f5.bundle is a copy-number (CNVModel, for Crestvol and CNVModelApply) model, not a "
       "germline (for Ferrovar and DNAModelApply) model"},
      {"somatic model", head + cols + rec, {{"ModelType", "TNModelGB"}, {"StencilID", "t"}}, false,
       "DNAModelApply: model file f6.bundle is a somatic (TNModelGB, for Tolvane and TNModelApply) model, not a "
       "germline"},
      {"no GT", head + cols + "chr1\t100\t.\tA\tC\t50\t.\tDP=10\tAD\t5,5\n", p, false,
       "DNAModelApply: missing GT annotation"},
      {"triploid", head + cols + "chr1\t100\t.\tA\tC\t50\t.\tDP=10\tGT\t0/1/1\n", p, false,
       "DNAModelApply: unsupported ploidy 3"},
      {"inconsistent ploidy", head + cols + rec + "chr1\t300\t.\tA\tC\t50\t.\tDP=10\tGT\t1\n", p, false,
       "DNAModelApply: Inconsistent ploidy at chr1:300"},
      {"bad number", head + cols + rec + "chr1\t300\t.\tA\tC\t50\t.\tDP=x10\tGT\t0/1\n", p, false,
       "DNAModelApply: invalid value of DP at chr1:300"},
      // Found while a pool task scores the window: it reaches the run as
      // the same error, not as a crash or a broken promise.
      {"bad number, streamed", head + cols + rec + "chr1\t300\t.\tA\tC\t50\t.\tDP=x10\tGT\t0/1\n", p, true,
       "DNAModelApply: invalid value of DP at chr1:300"},
      {"inconsistent ploidy, streamed", head + cols + rec + "chr1\t300\t.\tA\tC\t50\t.\tDP=10\tGT\t1\n", p, true,
       "DNAModelApply: Inconsistent ploidy at chr1:300"},
      {"model text", head + cols + rec, badText, false, "DNAModelApply: failed to load SNP model: "},
      {"JSON type", head + cols + rec, badType, false, " is invalid: [json.exception.type_error"},
      {"truncated", head + cols + rec + "chr1\t300\t.\tA\tC\t50\t.\tDP=10\tGT\t0/1", p, true,
       "DNAModelApply: Truncated vcf input"},
      {"long line", head + cols + rec + longLine, p, true, "DNAModelApply: Very long line in vcf input"},
      {"unsorted", head + cols + "chr1\t300\t.\tA\tC\t50\t.\tDP=10\tGT\t0/1\n" + rec, p, true,
       "DNAModelApply: unsorted vcf input"},
      {"contig comes back", head + cols + rec + "chr2\t300\t.\tA\tC\t50\t.\tDP=10\tGT\t0/1\n" + rec, p, true,
       "DNAModelApply: unsorted vcf input"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = "f" + std::to_string(n++);
    write_file(dir->file(tag + ".vcf"), c.vcf);
    saveBundle(tag + ".bundle", c.bundle);
    Outcome o;
    // Streamed cases read the plain file as it is. This is the way to test unsorted input, since
    // tabix would refuse to index it and the driver would never be reached.
    if (c.stream) {
      o = driver("--passthru --algo DNAModelApply -m " + tag + ".bundle " + tag + ".out.vcf < " + tag + ".vcf");
    } else {
      // bgzip replaces the plain file with the .gz one, and tabix then indexes that; -f overwrites
      // leftovers without asking.
      ASSERT_EQ(run("cd '" + dir->path() + "' && bgzip -f " + tag + ".vcf && tabix -f -p vcf " + tag + ".vcf.gz"), 0);
      o = driver("-r ref.fa --algo DNAModelApply -m " + tag + ".bundle -v " + tag + ".vcf.gz " + tag + ".out.vcf");
    }
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // The message alone is not enough: the error must also have been handled as a normal failure
    // and not by the last-resort report for uncaught exceptions.
    EXPECT_EQ(o.err.find("Uncaught exception"), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(dir->file(tag + ".out.vcf")));
  }
  // A header-only input writes the extended header and nothing else.
  write_file(dir->file("empty.vcf"), head + cols);
  Outcome o = driver("--passthru --algo DNAModelApply -m model.bundle empty.vcf.out < empty.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = read_file(dir->file("empty.vcf.out"));
  EXPECT_EQ(data_lines(text), "");
  EXPECT_NE(text.find("ID=ML_PROB"), std::string::npos);
}

// Each argument list is wrong in one way, so the message shows which check fired. The files named
// do exist in the suite directory where the case needs them, which keeps a missing input from
// hiding the intended error.
TEST_F(DNAModelApplyRun, OptionErrors) {
  struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"-r ref.fa --algo DNAModelApply -m model.bundle", "DNAModelApply: missing output file"},
      {"-r ref.fa --algo DNAModelApply -m model.bundle -v calls.vcf.gz a b", "DNAModelApply: extra argument after output"},
      {"-r ref.fa --algo DNAModelApply -m model.bundle out.vcf", "DNAModelApply: no vcf file for analysis"},
      {"-r ref.fa --algo DNAModelApply -v calls.vcf.gz out.vcf", "DNAModelApply: no model file is provided"},
      {"-r ref.fa --algo DNAModelApply --bogus 1 out.vcf", "DNAModelApply: unkown option"},
      {"-r ref.fa --shard chr1:1-100 --algo DNAModelApply -m model.bundle -v calls.vcf.gz out.vcf",
       "does not support sharded traversal mode"},
  };
  for (const auto& c : cases) {
    Outcome o = driver(c.args);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
  }
  // The help text is looked for on the error stream, where the usage line and the option
  // descriptions are printed.
  Outcome help = driver("--help algo DNAModelApply");
  EXPECT_NE(help.err.find("--algo DNAModelApply -m model -v input.vcf [algo_options] output.vcf"), std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("Input VCF file for model prediction"), std::string::npos);
}

}  // namespace
