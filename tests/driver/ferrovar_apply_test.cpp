// Ferrovar's in-process scoring with --apply.
//
// The hand-off alone, with a real germline model bundle (two small LightGBM
// models trained on our own feature rows of a simulated VCF): the caller's
// VCF, plain and BGZF, grows while the relay follows it; the scored output
// equals a separate DNAModelApply run apart from the provenance header
// lines, and bcftools and tabix read it.
//
// End to end on the germline short-read set: bundles sealed here with tree
// models written by the test (and a native library of the same trees);
// `driver --algo Ferrovar --apply` against the run without it and a
// separate DNAModelApply run, in every output form, and the failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/ferrovar/Ferrovar.h"
#include "algo/vmodel/DNAModelData.h"
#include "base/modeldata.h"
#include "base/procguard.h"
#include "driver/dnamodel/dnamodel_sim.h"
#include "driver/driver_test_util.h"
#include "support/germline_model.h"
#include "support/germline_set.h"
#include "support/test_pool.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::write_file;

using namespace dnamodelsim;

namespace {

const std::string kScripts = PELMORIX_SOURCE_DIR "/tests/driver/dnamodel/";

// Records and the non-provenance header lines.
std::string without_provenance(const std::string& text) {
  std::string out, l;
  std::istringstream in(text);
  while (std::getline(in, l))
    if (l.rfind("##PelmorixCommandLine", 0) != 0 && l.rfind("##fileDate", 0) != 0) out += l + "\n";
  return out;
}

TEST(FerrovarApply, RelayedScoringEqualsASeparateRun) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  std::vector<SimContig> contigs = random_contigs({{"chr1", 60000}, {"chr2", 40000}}, 5);
  write_file(dir.file("ref.fa"), ">chr1\n" + contigs[0].seq + "\n>chr2\n" + contigs[1].seq + "\n");
  const std::string vcf = simulate(contigs, false, 3, 260);
  write_file(dir.file("calls.vcf"), vcf);
  ASSERT_EQ(run("cd '" + d + "' && samtools faidx ref.fa && bgzip -c calls.vcf > calls.vcf.gz && tabix -p vcf calls.vcf.gz"
                " && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 -keyout key.pem"
                " -out cert.pem 2>/dev/null"),
            0);
  const std::string env = "PELMORIX_MODEL_CERT='" + dir.file("cert.pem") + "' PELMORIX_MODEL_KEY='" +
                          dir.file("key.pem") + "'";
  setenv(kModelCertEnv, dir.file("cert.pem").c_str(), 1);
  setenv(kModelKeyEnv, dir.file("key.pem").c_str(), 1);
  write_file(dir.file("rows.tsv"), dump_rows(vcf, model_features(true), model_features(false)));
  ASSERT_EQ(run("cd '" + d + "' && /usr/bin/python3 " + kScripts + "train.py rows.tsv " + categorical_args() +
                " snp.txt indel.txt"),
            0);
  const nlohmann::json payload = {{"model_ID", ""},
                                  {"algo_name", "DNAModelApply"},
                                  {"algo_param", ""},
                                  {"SNP_model", read_file(dir.file("snp.txt"))},
                                  {"INDEL_model", read_file(dir.file("indel.txt"))},
                                  {"model_version", kVersion},
                                  {"model_params", nlohmann::json::object()}};
  ASSERT_TRUE(save_model_data(dir.file("m.bundle").c_str(), "# test bundle\n", payload.dump()));

  // The reference: a separate scoring run over the finished file.
  Outcome ref = runDriver(d, "-t 2 --passthru --algo DNAModelApply -m m.bundle -v calls.vcf.gz separate.vcf.gz", env);
  ASSERT_EQ(ref.status, 0) << ref.err;
  const std::string want = without_provenance(run_output("cd '" + d + "' && bgzip -dc separate.vcf.gz"));
  ASSERT_NE(want.find("MLrejected"), std::string::npos);

  for (const std::string name : {"calls.vcf", "calls.vcf.gz"}) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(name + " threads " + std::to_string(threads));
      const std::string bytes = read_file(dir.file(name));
      const std::string grow = dir.file("grow_" + name);
      const std::string scored = dir.file("scored_" + std::to_string(threads) + "_" + name + ".gz");
      write_file(grow, bytes.substr(0, bytes.size() / 3));
      testutil::Pool pool(threads);
      AlgoContext ctx;
      ctx.tempDir = d;
      ctx.pool = &pool.pool;
      Ferrovar::ModelApply m(ctx, "Ferrovar", grow, scored, dir.file("m.bundle"));
      m.start(&pool.pool);
      // The caller keeps appending while the relay follows.
      for (size_t at = bytes.size() / 3; at < bytes.size();) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t n = std::min<size_t>(bytes.size() - at, bytes.size() / 5 + 1);
        FILE* f = fopen(grow.c_str(), "ab");
        ASSERT_TRUE(f);
        fwrite(bytes.data() + at, 1, n, f);
        fclose(f);
        at += n;
      }
      m.finish();
      const std::string got = without_provenance(run_output("bgzip -dc '" + scored + "'"));
      EXPECT_TRUE(got == want) << got.size() << " vs " << want.size();
      EXPECT_EQ(run("bcftools view -H '" + scored + "' chr2:1000-20000 > /dev/null"), 0);
      EXPECT_EQ(run("tabix -l '" + scored + "' > /dev/null"), 0);
    }
  }
  unsetenv(kModelCertEnv);
  unsetenv(kModelKeyEnv);
}

// ---------------------------------------------------------------- end to end

using germlinemodel::indel_trees;
using germlinemodel::snp_trees;

constexpr const char* kStretch = "chr1:20001-32000";
constexpr const char* kModelId = "fvapply-test-model-1";

class FerrovarApplyRun : public ::testing::Test {
 protected:
  // The short-read set, a sealed bundle of the test's trees, and the three
  // runs most cases compare with: the caller without --apply, with --apply
  // (BGZF output, 8 threads) and a separate DNAModelApply run over the
  // caller's output.
  static void SetUpTestSuite() {
    missing = germlineset::missing_tool();
    for (const char* tool : {"openssl", "cc", "sha256sum"})
      if (missing.empty() && !testutil::have_tool(tool)) missing = tool;
    if (!missing.empty()) return;
    dir = new testutil::TempDir;
    ready = germlineset::link_short_read_set(dir->path(), {"ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai"});
    env = germlinemodel::make_keys(dir->path());
    ready = ready && !env.empty() && germlinemodel::seal(dir->file("m.bundle"), payload());
    if (!ready) return;
    base = driver(caller("-t 8") + "base.vcf.gz");
    applied = driver(caller("-t 8") + "--apply scored.vcf.gz out.vcf.gz");
    separate = driver("-r ref.fa -t 8 --algo DNAModelApply --model m.bundle -v out.vcf.gz scored2.vcf.gz");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
    unsetenv(kModelCertEnv);
    unsetenv(kModelKeyEnv);
  }
  void SetUp() override {
    if (!missing.empty()) PELMORIX_TOOL_MISSING() << missing << " is needed";
    ASSERT_TRUE(ready) << "the short-read set or the bundle could not be made";
    ASSERT_EQ(base.status, 0) << base.err;
    ASSERT_EQ(applied.status, 0) << applied.err;
    ASSERT_EQ(separate.status, 0) << separate.err;
  }

  // A bundle made for the caller stores some of its options (here its
  // default base quality).
  static nlohmann::json payload() {
    return germlinemodel::payload("Ferrovar", snp_trees(), indel_trees(), kModelId, "--min_base_qual 10");
  }
  // The caller over the stretch with the bundle; options and outputs follow.
  static std::string caller(const std::string& global, const std::string& bundle = "m.bundle") {
    return "-r ref.fa -i sim.bam " + global + " --interval " + kStretch + " --algo Ferrovar --model " + bundle + " ";
  }
  static Outcome driver(const std::string& args) { return runDriver(dir->path(), args, env); }
  static std::string sh(const std::string& cmd, int* status = nullptr) {
    return run_output("cd '" + dir->path() + "' && " + cmd, status);
  }
  // A VCF, plain or BGZF, without its provenance lines.
  static std::string text(const std::string& name) {
    return without_provenance(sh("gzip -dcf " + name));
  }
  static std::vector<std::string> records(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(sh("gzip -dcf " + name));
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
  }

  static testutil::TempDir* dir;
  static bool ready;
  static std::string missing, env;
  static Outcome base, applied, separate;
};

testutil::TempDir* FerrovarApplyRun::dir = nullptr;
bool FerrovarApplyRun::ready = false;
std::string FerrovarApplyRun::missing, FerrovarApplyRun::env;
Outcome FerrovarApplyRun::base, FerrovarApplyRun::applied, FerrovarApplyRun::separate;

std::vector<std::string> fields(const std::string& line, char sep = '\t') {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string x; std::getline(in, x, sep);) f.push_back(x);
  return f;
}

// The value of an INFO key ("" when absent).
std::string info_value(const std::string& info, const std::string& key) {
  for (const std::string& kv : fields(info, ';'))
    if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
  return std::string();
}

TEST_F(FerrovarApplyRun, ScoredWhileCallingEqualsASeparateRun) {
  // The caller's own output does not change.
  const std::string own = text("out.vcf.gz");
  EXPECT_TRUE(own == text("base.vcf.gz"));
  EXPECT_NE(own.find(std::string("##PelmorixModelID=") + kModelId + "\n"), std::string::npos);
  const std::vector<std::string> calls = records("out.vcf.gz");
  ASSERT_GT(calls.size(), 15u);

  // The scored output: the separate run's, apart from the provenance lines
  // (the in-process scorer adds no command line of its own).
  const std::string scored = text("scored.vcf.gz");
  EXPECT_TRUE(scored == text("scored2.vcf.gz")) << scored.size() << " vs " << text("scored2.vcf.gz").size();
  EXPECT_EQ(sh("gzip -dc scored.vcf.gz | grep -c '^##PelmorixCommandLine.DNAModelApply' || true"), "0\n");
  EXPECT_EQ(sh("gzip -dc scored2.vcf.gz | grep -c '^##PelmorixCommandLine.DNAModelApply' || true"), "1\n");
  EXPECT_EQ(records("scored.vcf.gz").size(), calls.size());
  int st = 0;
  sh("bcftools view scored.vcf.gz > /dev/null", &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(testutil::file_exists(dir->file("scored.vcf.gz.tbi")));
  EXPECT_EQ(sh("tabix -l scored.vcf.gz"), "chr1\n");
  EXPECT_NE(sh("tabix scored.vcf.gz chr1:20001-26000 | wc -l"), "0\n");

  // The trees: a biallelic SNV is rejected exactly when its depth is at
  // most 30; both outcomes occur.
  int rejected = 0, kept = 0;
  for (const std::string& r : records("scored.vcf.gz")) {
    const std::vector<std::string> f = fields(r);
    ASSERT_GE(f.size(), 10u) << r;
    if (f[3].size() != 1 || f[4].size() != 1) continue;
    SCOPED_TRACE(r);
    const bool reject = f[6].find("MLrejected") != std::string::npos;
    EXPECT_EQ(reject, std::stoi(info_value(f[7], "DP")) <= 30);
    EXPECT_FALSE(info_value(f[7], "ML_PROB").empty());
    (reject ? rejected : kept) += 1;
  }
  EXPECT_GT(rejected, 0);
  EXPECT_GT(kept, 0);
}

TEST_F(FerrovarApplyRun, EveryOutputFormThreadCountAndGvcf) {
  struct Case {
    const char* what;
    std::string global, options, out, scored;
    bool gvcf;
  } cases[] = {
      {"plain VCF (scorer input &N)", "-t 8", "", "plain.vcf", "s_plain.vcf", false},
      {"BGZF on one thread", "-t 1", "", "one.vcf.gz", "s_one.vcf.gz", false},
      {"gVCF", "-t 8", "--emit_mode gvcf ", "g.vcf.gz", "s_g.vcf.gz", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = driver(caller(c.global) + c.options + "--apply " + c.scored + " " + c.out);
    ASSERT_EQ(o.status, 0) << o.err;
    int st = 0;
    sh("bcftools view " + c.scored + " > /dev/null", &st);
    EXPECT_EQ(st, 0);
    if (!c.gvcf) {
      EXPECT_EQ(records(c.out), records("base.vcf.gz"));
      EXPECT_TRUE(text(c.scored) == text("scored.vcf.gz"));
      continue;
    }
    // gVCF: genotype probabilities in FORMAT ML, no filter; the same as a
    // separate run over the caller's gVCF.
    Outcome s = driver("-r ref.fa -t 8 --algo DNAModelApply --model m.bundle -v " + c.out + " s_g2.vcf.gz");
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string scored = text(c.scored);
    EXPECT_TRUE(scored == text("s_g2.vcf.gz"));
    EXPECT_NE(scored.find("##FORMAT=<ID=ML,"), std::string::npos);
    EXPECT_EQ(scored.find("MLrejected"), std::string::npos);
    EXPECT_EQ(records(c.scored).size(), records(c.out).size());
    EXPECT_GT(std::stoi(sh("gzip -dc " + c.scored + " | grep -v '^#' | grep -c '<NON_REF>' || true")), 10);
  }
}

TEST_F(FerrovarApplyRun, FailuresAndMergeMode) {
  struct Case {
    std::string args;
    const char* message;
  } cases[] = {
      {"-r ref.fa -i sim.bam --algo Ferrovar --apply f1.vcf.gz o1.vcf.gz", "Ferrovar: cannot apply with a model"},
      {caller("-t 2") + "--apply f2.vcf.gz -", "Ferrovar: --apply needs an output file"},
      {caller("-t 2") + "--apply f3.vcf.gz /dev/null", "Ferrovar: --apply needs an output file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome o = driver(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(dir->file("f" + std::to_string(++n) + ".vcf.gz")));
  }
  // An error on the scoring thread (a model text that does not load) ends
  // the run with its message and a failure status; nothing looks complete
  // and the run's temporary folder is gone.
  nlohmann::json bad = payload();
  bad["SNP_model"] = "not a model";
  ASSERT_TRUE(germlinemodel::seal(dir->file("bad.bundle"), bad));
  ASSERT_EQ(run("mkdir -m 700 '" + dir->file("badtmp") + "'"), 0);
  Outcome b = driver(caller("-t 4 --temp_dir badtmp", "bad.bundle") + "--apply bad_scored.vcf.gz bad_calls.vcf.gz");
  EXPECT_NE(b.status, 0);
  EXPECT_NE(b.err.find("Ferrovar: failed to load SNP model: "), std::string::npos) << b.err;
  EXPECT_FALSE(testutil::file_exists(dir->file("bad_scored.vcf.gz")));
  EXPECT_FALSE(testutil::file_exists(dir->file("bad_calls.vcf.gz")));
  EXPECT_EQ(sh("ls -a | grep -c bad_ || true"), "0\n");
  EXPECT_TRUE(testutil::list_dir(dir->file("badtmp")).empty());

  // With --merge the option has no effect: the parts are merged, nothing is
  // scored.
  const std::pair<const char*, const char*> shards[] = {{"chr1:20001-26000", "p1.vcf"}, {"chr1:26001-32000", "p2.vcf"}};
  for (const auto& [shard, part] : shards) {
    Outcome p = driver(caller(std::string("-t 4 --shard ") + shard) + part);
    ASSERT_EQ(p.status, 0) << p.err;
  }
  std::vector<std::string> parts = records("p1.vcf"), second = records("p2.vcf");
  parts.insert(parts.end(), second.begin(), second.end());
  ASSERT_FALSE(parts.empty());
  Outcome m = driver("--algo Ferrovar --model m.bundle --apply merged_scored.vcf.gz --merge merged.vcf p1.vcf p2.vcf");
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(records("merged.vcf"), parts);
  EXPECT_FALSE(testutil::file_exists(dir->file("merged_scored.vcf.gz")));
}

TEST_F(FerrovarApplyRun, NativeLibraryOnlyWithItsDigest) {
  ASSERT_TRUE(germlinemodel::build_native(dir->file("native.so"), snp_trees(), indel_trees()));
  auto digest = [&](const std::string& f) { return sh("sha256sum " + f).substr(0, 64); };
  const std::string lib = std::string("-") + arch_name() + ".so";
  struct Case {
    const char* what;
    std::string sha;  // "" = the payload names none
    bool native;
  } cases[] = {
      {"matching digest", digest("native.so"), true},
      {"wrong digest", digest("native.so.c"), false},
      {"not named by the payload", "", false},
  };
  const std::string want = text("scored.vcf.gz");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = "nat" + std::to_string(n++);
    nlohmann::json j = payload();
    j["native"] = {{"SNP_model", 0}, {"INDEL_model", 1}};
    if (!c.sha.empty()) j["native"]["sha256"] = c.sha;
    ASSERT_TRUE(germlinemodel::seal(dir->file(tag + ".bundle"), j));
    ASSERT_EQ(run("cd '" + dir->path() + "' && cp native.so " + tag + ".bundle" + lib + " && mkdir -m 700 " + tag), 0);
    Outcome o = driver(caller("-t 8 --temp_dir " + tag, tag + ".bundle") + "--apply " + tag + ".vcf.gz " + tag +
                       "_calls.vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    // The same scores either way.
    EXPECT_TRUE(text(tag + ".vcf.gz") == want);
    const size_t at = o.err.find(germlinemodel::kNativeMarker);
    if (c.native) {
      ASSERT_NE(at, std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("is not verified"), std::string::npos) << o.err;
      // Loaded by absolute path from the run's private folder, and already
      // removed when it first scores.
      const std::vector<std::string> said = fields(o.err.substr(at, o.err.find('\n', at) - at), ' ');
      ASSERT_GE(said.size(), 3u);
      const std::string& path = said[said.size() - 2];
      EXPECT_EQ(path.rfind(dir->file(tag) + "/", 0), 0u) << path;
      EXPECT_EQ(said.back(), "gone");
    } else {
      EXPECT_EQ(at, std::string::npos) << o.err;
      EXPECT_NE(o.err.find("Ferrovar: native lib " + tag + ".bundle" + lib + " is not verified by model file " + tag +
                           ".bundle, ignored"),
                std::string::npos)
          << o.err;
    }
    EXPECT_TRUE(testutil::list_dir(dir->file(tag)).empty());
    EXPECT_TRUE(testutil::file_exists(dir->file(tag + ".bundle" + lib)));  // the file beside the bundle stays
  }
}

}  // namespace
