// driver and braxil reading their reference, input and indexes over https,
// s3:// and oss:// from a scripted TLS object store on port 443 (in the
// program's own network namespace): the output equals that of the same run on
// the local files, every request is signed correctly, and no secret reaches an
// output.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "support/net_namespace.h"
#include "support/test_util.h"

using namespace nettest;

namespace {

const std::string kDriverBin = PELMORIX_BINARY_DIR "/driver/driver";
const std::string kBraxilBin = PELMORIX_BINARY_DIR "/driver/braxil";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ref.fa (+.fai) and in.bam (+.bai) made with samtools from seeded reads.
int make_data(const std::string& d) {
  std::mt19937 rng(11);
  std::string seq(30000, 'A');
  for (auto& c : seq) c = "ACGT"[rng() % 4];
  std::string fa = ">chr1\n";
  for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
  write(d + "/ref.fa", fa);
  std::ostringstream sam;
  sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" << seq.size() << "\n@RG\tID:r\tSM:s\n";
  for (int i = 0; i < 3000; ++i) {
    int pos = static_cast<int>(rng() % (seq.size() - 150));
    std::string q(100, 'I');
    for (auto& c : q) c = static_cast<char>('#' + rng() % 38);
    sam << "r" << i << "\t" << (rng() % 2 ? 16 : 0) << "\tchr1\t" << pos + 1 << "\t60\t100M\t*\t0\t0\t"
        << seq.substr(pos, 100) << "\t" << q << "\tRG:Z:r\n";
  }
  write(d + "/in.sam", sam.str());
  return system(("samtools faidx " + d + "/ref.fa && samtools sort --no-PG -o " + d + "/in.bam " + d +
                 "/in.sam 2>/dev/null && samtools index " + d + "/in.bam")
                    .c_str());
}

int run_program(const std::string& bin, const std::string& dir, const std::string& env, const std::string& args,
                std::string* err) {
  std::string cmd = "cd " + dir + " && env " + env + " " + bin + " " + args + " > " + dir +
                    "/stdout.txt 2> " + dir + "/stderr.txt";
  int rc = system(cmd.c_str());
  *err = slurp(dir + "/stderr.txt") + slurp(dir + "/stdout.txt");
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

int run_driver(const std::string& dir, const std::string& env, const std::string& args, std::string* err) {
  return run_program(kDriverBin, dir, env, args, err);
}

// A BAM as SAM text without the @PG lines (they carry the command line).
std::string sam_without_pg(const std::string& bam) {
  std::string txt = bam + ".txt";
  if (system(("samtools view -h --no-PG " + bam + " | grep -v '^@PG' > " + txt).c_str()) != 0) return "";
  return slurp(txt);
}

}  // namespace

TEST_F(NetNamespace, DriverReadsRemoteInputsLikeLocalOnes) {
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  ASSERT_EQ(make_data(d), 0) << "needs samtools (Debian package samtools)";
  Store store;
  for (const char* f : {"ref.fa", "ref.fa.fai", "in.bam", "in.bam.bai", "in.sam"}) store.objects[std::string("/") + f] = slurp(d + "/" + f);
  SSL_CTX* ctx = ca().server_ctx("storage");
  {
    Server s(store.handler(), ctx, 443);
    std::string err;
    ASSERT_EQ(run_driver(d, "", "-t 4 -r ref.fa -i in.bam --algo ReadWriter local.bam", &err), 0) << err;
    const std::string local = slurp(d + "/local.bam"), local_bai = slurp(d + "/local.bam.bai");
    ASSERT_FALSE(local.empty());

    // Without credentials: an input error, and nothing is sent.
    EXPECT_EQ(run_driver(d, "", "-t 4 -r ref.fa -i s3://bkt/in.bam --algo ReadWriter none.bam", &err), 1);
    EXPECT_NE(err.find("No aws credential configured"), std::string::npos) << err;
    EXPECT_EQ(s.request_count(), 0u);

    std::string home = d + "/home";
    mkdir(home.c_str(), 0700);
    mkdir((home + "/.aliyun").c_str(), 0700);
    write(home + "/.aliyun/config.json",
          std::string(R"({"current": "p", "profiles": [{"name": "p", "mode": "StsToken", "access_key_id": "OSSID", "access_key_secret": ")") +
              kSecret + R"(", "sts_token": ")" + kToken + R"("}]})");
    const std::string aws = std::string("AWS_ACCESS_KEY_ID=AKIDE2E AWS_SECRET_ACCESS_KEY=") + kSecret +
                            " AWS_SESSION_TOKEN=" + kToken + " HOME=" + home;
    struct Run {
      const char* name;
      std::string args;
    } runs[] = {
        {"https", "-t 4 -r https://data.host.test/ref.fa -i https://data.host.test/in.bam --algo ReadWriter https.bam"},
        {"s3", "-t 4 -r s3://bkt/ref.fa -i s3://bkt/in.bam --algo ReadWriter s3.bam"},
        {"oss", "-t 4 -r ref.fa -i oss://bkt/in.bam --algo ReadWriter oss.bam"},
    };
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : runs) {
      s.clear();
      ASSERT_EQ(run_driver(d, aws, r.args, &err), 0) << r.name << "\n" << err;
      std::string out = d + "/" + r.name + ".bam";
      EXPECT_EQ(slurp(out), local) << r.name;
      EXPECT_EQ(slurp(out + ".bai"), local_bai) << r.name;
      EXPECT_EQ(err.find(kSecret), std::string::npos) << r.name;
      EXPECT_EQ(err.find(kToken), std::string::npos) << r.name;
      EXPECT_GT(s.request_count(), 2u) << r.name;
      if (std::string(r.name) == "s3") add_for_check(list, s, "s3", "AKIDE2E", kSecret, "us-east-1");
      if (std::string(r.name) == "oss") add_for_check(list, s, "oss", "OSSID", kSecret, "cn-hangzhou");
    }

    // braxil sort of a SAM over s3:// and of a BAM over https (to standard
    // output): the same records and header as the local sorts.
    ASSERT_EQ(run_program(kBraxilBin, d, "", "sort -i in.sam -o bx_local.bam -t 2", &err), 0) << err;
    const std::string bx_local = sam_without_pg(d + "/bx_local.bam");
    ASSERT_NE(bx_local.find("r2999\t"), std::string::npos);
    s.clear();
    ASSERT_EQ(run_program(kBraxilBin, d, aws, "sort -i s3://bkt/in.sam -o bx_s3.bam -t 2", &err), 0) << err;
    EXPECT_EQ(sam_without_pg(d + "/bx_s3.bam"), bx_local);
    EXPECT_EQ(err.find(kSecret), std::string::npos);
    EXPECT_EQ(err.find(kToken), std::string::npos);
    EXPECT_GT(s.request_count(), 1u);
    add_for_check(list, s, "s3", "AKIDE2E", kSecret, "us-east-1");
    ASSERT_EQ(run_program(kBraxilBin, d, "", "sort -i in.bam -o bx_local2.bam -t 2", &err), 0) << err;
    s.clear();
    ASSERT_EQ(system(("cd " + d + " && " + kBraxilBin +
                      " sort -i https://data.host.test/in.bam -o - -t 2 2> bx_err.txt | samtools view -h --no-PG - "
                      "| grep -v '^@PG' > bx_https.txt")
                         .c_str()),
              0)
        << slurp(d + "/bx_err.txt");
    EXPECT_EQ(slurp(d + "/bx_https.txt"), sam_without_pg(d + "/bx_local2.bam"));
    EXPECT_GT(s.request_count(), 1u);
    // braxil ends a credential error with status 255 and sends nothing.
    s.clear();
    EXPECT_EQ(run_program(kBraxilBin, d, "", "sort -i s3://bkt/in.sam -o bx_none.bam -t 2", &err), 255);
    EXPECT_NE(err.find("No aws credential configured"), std::string::npos) << err;
    EXPECT_EQ(s.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(d + "/bx_none.bam"));

    int status;
    std::string out = check_signatures(list, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("mismatches 0"), std::string::npos) << out;
    s.stop();
  }
  SSL_CTX_free(ctx);
}

// braxil reads a BAM of several compressed MiB one batch ahead of its
// reader: over https the GETs are still the plain sequential ranges, one
// after another, and the sorted records equal the local sort. A damaged
// block met while the next batch is being read ends the run with the read
// error and leaves no output.
TEST_F(NetNamespace, BraxilReadsLargeRemoteBamAhead) {
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  std::mt19937 rng(95);
  std::string seq(200000, 'A');
  for (auto& c : seq) c = "ACGT"[rng() % 4];
  std::ostringstream sam;
  sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" << seq.size() << "\n";
  for (int i = 0; i < 40000; ++i) {
    int pos = static_cast<int>(rng() % (seq.size() - 150));
    std::string q(100, 'I');
    for (auto& c : q) c = static_cast<char>('#' + rng() % 38);
    sam << "r" << i << "\t" << (rng() % 2 ? 16 : 0) << "\tchr1\t" << pos + 1 << "\t60\t100M\t*\t0\t0\t"
        << seq.substr(pos, 100) << "\t" << q << "\n";
  }
  write(d + "/big.sam", sam.str());
  ASSERT_EQ(system(("samtools view -b --no-PG -o " + d + "/big.bam " + d + "/big.sam").c_str()), 0)
      << "needs samtools (Debian package samtools)";
  Store store;
  const std::string bam = slurp(d + "/big.bam");
  ASSERT_GT(bam.size(), size_t{3} << 20);
  store.objects["/big.bam"] = bam;
  // A damaged block about 2.5 MiB in: the reader has batches in flight and
  // one more being read when it meets it.
  std::string damaged = bam;
  for (size_t i = 0; i < 8; ++i) damaged[(size_t{5} << 19) + i] = 'X';
  store.objects["/damaged.bam"] = damaged;
  SSL_CTX* ctx = ca().server_ctx("storage");
  {
    Server s(store.handler(), ctx, 443);
    std::string err;
    ASSERT_EQ(run_program(kBraxilBin, d, "", "sort -i big.bam -o local.bam -t 4", &err), 0) << err;
    const std::string local = sam_without_pg(d + "/local.bam");
    ASSERT_NE(local.find("r39999\t"), std::string::npos);
    s.clear();
    ASSERT_EQ(run_program(kBraxilBin, d, "", "sort -i https://data.host.test/big.bam -o remote.bam -t 4", &err), 0)
        << err;
    EXPECT_EQ(sam_without_pg(d + "/remote.bam"), local);
    std::vector<std::string> want;
    for (int64_t a = 0; a < static_cast<int64_t>(bam.size()); a += 1 << 20)
      want.push_back("bytes=" + std::to_string(a) + "-" +
                     std::to_string(std::min<int64_t>(a + (1 << 20), bam.size()) - 1));
    // Besides the read-ahead, the end-of-file block check asks for the last
    // 28 bytes once, at whatever moment the reader is then.
    std::vector<std::string> got = ranges(s);
    const std::string tail = "bytes=" + std::to_string(bam.size() - 28) + "-" + std::to_string(bam.size() - 1);
    const auto probe = std::find(got.begin(), got.end(), tail);
    ASSERT_NE(probe, got.end());
    got.erase(probe);
    EXPECT_EQ(got, want);

    EXPECT_EQ(run_program(kBraxilBin, d, "", "sort -i https://data.host.test/damaged.bam -o bad.bam -t 4", &err),
              255);
    EXPECT_NE(err.find("Error reading from file https://data.host.test/damaged.bam: "), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(d + "/bad.bam"));
    s.stop();
  }
  SSL_CTX_free(ctx);
}
