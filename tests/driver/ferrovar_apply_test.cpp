// Ferrovar's in-process scoring hand-off with a real germline model bundle
// (two small LightGBM models trained on our own feature rows of a simulated
// VCF): the caller's VCF, plain and BGZF, grows while the relay follows it;
// the scored output equals a separate DNAModelApply run apart from the
// provenance header lines, and bcftools and tabix read it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "algo/vcall/ferrovar/Ferrovar.h"
#include "algo/vmodel/DNAModelData.h"
#include "base/modeldata.h"
#include "driver/dnamodel/dnamodel_sim.h"
#include "driver/driver_test_util.h"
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

std::string join_ints(const std::vector<int>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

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
  std::vector<std::string> snp = DNAModelData::baseFeatures, indel = DNAModelData::baseFeatures;
  snp.insert(snp.end(), DNAModelData::snpFeatures.begin(), DNAModelData::snpFeatures.end());
  indel.insert(indel.end(), DNAModelData::indelFeatures.begin(), DNAModelData::indelFeatures.end());
  write_file(dir.file("rows.tsv"), dump_rows(vcf, snp, indel));
  DNAModelData data;
  data.configure(kVersion, {}, snp, indel);
  ASSERT_EQ(run("cd '" + d + "' && /usr/bin/python3 " + kScripts + "train.py rows.tsv " +
                join_ints(data.snp.categoricalColumns()) + " " + join_ints(data.indel.categoricalColumns()) +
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

}  // namespace
