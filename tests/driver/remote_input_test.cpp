// driver and braxil reading their reference, input and indexes over https,
// s3:// and oss:// from a scripted TLS object store on port 443 (in the
// program's own network namespace): the output equals that of the same run on
// the local files, every request is signed correctly, and no secret reaches an
// output. Over plain http: URLs with a user and password or a presigned
// query, and servers that stall or cut a body short.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "readdata/vcf/vcfcache.h"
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

namespace {

const char* kUserPassword = "S3cretPW";
const char* kWrongPassword = "WrongPW9";
const char* kGoodToken = "TOKsentinel77";
const char* kBadToken = "BADtok55";

// A plain object store on 127.0.0.1 (any port) whose "/auth/" objects need
// Basic alice:S3cretPW (else 401 offering Basic) and whose "/signed/"
// objects need the query token (else 403), as a presigned URL does; for
// "/stall/" objects a GET gets its headers and 100 bytes and then nothing
// until the client gives up, and for "/short/" objects the connection
// closes after 100 bytes of the body.
struct GuardedStore {
  Store store;
  std::unique_ptr<Server> server;

  // tls: the same over https, as "data.host.test".
  explicit GuardedStore(const std::string& d, SSL_CTX* tls = nullptr) : tls_(tls) {
    for (const char* dir : {"/auth/", "/signed/", "/stall/", "/short/"})
      for (const char* f : {"ref.fa", "ref.fa.fai", "in.bam", "in.bam.bai", "in.cram", "in.cram.crai", "t.vcf.gz",
                            "t.vcf.gz.tbi"})
        store.objects[std::string(dir) + f] = slurp(d + "/" + f);
    store.fault = [](Conn& c, Request& q) {
      const std::string p = q.path();
      if (p.rfind("/auth/", 0) == 0 && q.header("Authorization") != "Basic YWxpY2U6UzNjcmV0UFc=") {
        c.send_all(reply(401, "no", "WWW-Authenticate: Basic realm=\"t\"\r\n", "Unauthorized"));
        return true;
      }
      if (p.rfind("/signed/", 0) == 0 && q.target.find(std::string("?token=") + kGoodToken) == std::string::npos) {
        c.send_all(reply(403, "no", "", "Forbidden"));
        return true;
      }
      const bool stall = p.rfind("/stall/", 0) == 0, cut = p.rfind("/short/", 0) == 0;
      if (q.method != "GET" || (!stall && !cut)) return false;
      c.send_all("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4999/5000\r\nContent-Length: 5000\r\n\r\n" +
                 std::string(100, 'B'));
      if (stall) {
        // Until the client closes (or 20 s).
        pollfd w{c.fd(), POLLIN, 0};
        poll(&w, 1, 20000);
      }
      ::shutdown(c.fd(), SHUT_RDWR);
      return true;
    };
    server = std::make_unique<Server>(store.handler(), tls);
  }
  // host:port for URLs.
  std::string base() const {
    return (tls_ ? "data.host.test:" : "127.0.0.1:") + std::to_string(server->port());
  }
  SSL_CTX* tls_;
};

// Adds to make_data's files a CRAM (+.crai) and a bgzipped VCF (+.tbi).
int make_cram_and_vcf(const std::string& d) {
  std::ostringstream vcf;
  vcf << "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=30000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (int pos = 100; pos < 29900; pos += 37) vcf << "chr1\t" << pos << "\t.\tA\tC\t" << pos % 90 << "\tPASS\t.\n";
  write(d + "/t.vcf", vcf.str());
  return system(("cd " + d + " && samtools view -C -T ref.fa -o in.cram in.bam && samtools index in.cram && " +
                 "bgzip -f t.vcf && tabix -p vcf t.vcf.gz")
                    .c_str());
}

// An output's text as other tools would show it: BGZF through gzip, then
// the printable strings.
std::string output_text(const std::string& path) {
  return testutil::run_output("(gzip -dc < '" + path + "' 2>/dev/null || cat '" + path + "') | strings");
}

}  // namespace

// Runs of driver and braxil over URLs with a user and password and over
// presigned URLs, succeeding and failing: neither the password nor the token
// reaches standard error or an output, the user part goes out as Basic
// authentication, and the index of a presigned object is asked for at the
// object's name with the suffix before the query.
TEST_F(NetNamespace, UrlSecretsAreSentButNeverShown) {
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  ASSERT_EQ(make_data(d), 0) << "needs samtools (Debian package samtools)";
  ASSERT_EQ(make_cram_and_vcf(d), 0) << "needs samtools and tabix (Debian packages samtools, tabix)";
  GuardedStore gs(d);
  const std::string host = gs.base();
  const std::string user = "http://alice:" + std::string(kUserPassword) + "@" + host + "/auth/";
  const std::string wrong = "http://alice:" + std::string(kWrongPassword) + "@" + host + "/auth/";
  const std::string sig = "http://" + host + "/signed/";
  const std::string tok = std::string("?token=") + kGoodToken, bad = std::string("?token=") + kBadToken;
  std::string err;
  ASSERT_EQ(run_driver(d, "", "-t 2 -r ref.fa -i in.bam --algo ReadWriter local.bam", &err), 0) << err;
  const std::string local = sam_without_pg(d + "/local.bam");
  ASSERT_NE(local.find("r2999\t"), std::string::npos);
  ASSERT_EQ(run_program(kBraxilBin, d, "", "sort -t 2 -i in.bam -o bx_local.bam", &err), 0) << err;
  const std::string bx_local = sam_without_pg(d + "/bx_local.bam");

  struct Case {
    bool braxil;
    std::string args;
    int status;  // -1: any failure
    std::vector<std::string> outputs;
    std::string shown;  // a text standard error must hold
  };
  const std::vector<Case> cases = {
      {false, "-t 2 -r " + user + "ref.fa -i " + user + "in.bam --algo ReadWriter u.bam", 0, {"u.bam"}, ""},
      {false, "-t 2 -r " + sig + "ref.fa" + tok + " -i " + sig + "in.bam" + tok +
                  " --interval chr1:1-8000 --algo ReadWriter s.bam --algo Genotyper s.vcf",
       0, {"s.bam", "s.vcf"}, ""},
      {false, "-t 2 -r ref.fa -i " + wrong + "in.bam --algo ReadWriter w.bam", -1, {"w.bam"},
       "http://" + host + "/auth/in.bam: 401"},
      {false, "-t 2 -r " + sig + "ref.fa" + bad + " -i in.bam --algo ReadWriter t.bam", -1, {"t.bam"},
       "http://" + host + "/signed/ref.fa?...: 403"},
      {true, "sort -t 2 -i " + user + "in.bam -o bu.bam", 0, {"bu.bam"}, "cmdline: "},
      {true, "sort -t 2 -i " + sig + "in.bam" + tok + " -o bs.bam", 0, {"bs.bam"},
       "-i http://" + host + "/signed/in.bam?... "},
      {true, "sort -t 2 -i " + wrong + "in.bam -o bw.bam", 255, {"bw.bam"}, "http://" + host + "/auth/in.bam: 401"},
      {true, "sort -t 2 -i " + sig + "in.bam" + bad + " -o bt.bam", 255, {"bt.bam"},
       "http://" + host + "/signed/in.bam?...: 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const int status = run_program(c.braxil ? kBraxilBin : kDriverBin, d, "", c.args, &err);
    if (c.status >= 0) {
      EXPECT_EQ(status, c.status) << err;
    } else {
      EXPECT_NE(status, 0) << err;
    }
    for (const char* secret : {kUserPassword, kWrongPassword, kGoodToken, kBadToken})
      EXPECT_EQ(err.find(secret), std::string::npos) << secret << "\n" << err;
    EXPECT_NE(err.find(c.shown), std::string::npos) << err;
    for (const std::string& o : c.outputs) {
      const std::string path = d + "/" + o;
      if (c.status != 0) {
        EXPECT_FALSE(std::filesystem::exists(path)) << o;
        continue;
      }
      ASSERT_TRUE(std::filesystem::exists(path)) << o;
      const std::string text = output_text(path);
      // The VCF records the command line and the reference.
      if (o == "s.vcf") {
        EXPECT_NE(text.find("##reference=file://" + sig + "ref.fa?token=***"), std::string::npos) << text;
      }
      for (const char* secret : {kUserPassword, kGoodToken}) EXPECT_EQ(text.find(secret), std::string::npos) << o;
      if (o == "u.bam" || o == "bu.bam" || o == "bs.bam") {
        EXPECT_TRUE(sam_without_pg(path) == (c.braxil ? bx_local : local)) << o;
      }
    }
  }
  // The user part went out as Basic authentication; the presigned index
  // was asked for as "/signed/in.bam.bai?token=...".
  bool basic = false, index = false;
  for (const Request& q : gs.server->requests()) {
    basic |= q.path() == "/auth/in.bam" && q.header("Authorization") == "Basic YWxpY2U6UzNjcmV0UFc=";
    index |= q.target == "/signed/in.bam.bai" + tok;
  }
  EXPECT_TRUE(basic);
  EXPECT_TRUE(index);
}

// A BAM, a CRAM (with its reference over HTTP too) and a bgzipped VCF read
// through presigned URLs over a region give the records of the local files.
TEST_F(NetNamespace, PresignedInputsReadOverARegionLikeLocalFiles) {
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  ASSERT_EQ(make_data(d), 0) << "needs samtools (Debian package samtools)";
  ASSERT_EQ(make_cram_and_vcf(d), 0) << "needs samtools and tabix (Debian packages samtools, tabix)";
  GuardedStore gs(d);
  const std::string sig = "http://" + gs.base() + "/signed/", tok = std::string("?token=") + kGoodToken;
  const std::string region = " --interval chr1:9001-17000 --algo ReadWriter ";
  std::string err;
  for (const char* in : {"in.bam", "in.cram"}) {
    SCOPED_TRACE(in);
    const std::string stem = std::string(in).substr(3);
    ASSERT_EQ(run_driver(d, "", "-t 2 -r ref.fa -i " + std::string(in) + region + "l_" + stem + ".bam", &err), 0)
        << err;
    ASSERT_EQ(run_driver(d, "", "-t 2 -r " + sig + "ref.fa" + tok + " -i " + sig + in + tok + region + "r_" + stem +
                                    ".bam",
                         &err),
              0)
        << err;
    const std::string local = sam_without_pg(d + "/l_" + stem + ".bam");
    EXPECT_NE(local.find("\tchr1\t9"), std::string::npos);
    EXPECT_LT(std::count(local.begin(), local.end(), '\n'), 2000);
    EXPECT_TRUE(sam_without_pg(d + "/r_" + stem + ".bam") == local);
  }
  auto lines = [](const std::string& path) {
    VCFCache cache(path.c_str(), GenomeIndex::Param());
    cache.setContig("chr1");
    cache.advance(9000, 17000);
    std::vector<const VCFCache::Event*> ev;
    cache.fetch(9000, 17000, ev);
    std::vector<std::string> out;
    for (const VCFCache::Event* e : ev) out.emplace_back(e->line, e->columns[VCFCache::Event::kInfo] - 1);
    for (std::string& s : out)
      for (char& ch : s)
        if (ch == '\0') ch = '\t';
    return out;
  };
  const std::vector<std::string> local = lines(d + "/t.vcf.gz");
  EXPECT_GT(local.size(), 200u);
  EXPECT_TRUE(lines(sig + "t.vcf.gz" + tok) == local);
}

// A server that stops sending in the middle of a body, and one that closes
// the connection before the body's Content-Length: each read is tried again
// as remote reads are, and then the run ends with one line naming the URL
// (without its query) and the cause, status 255 and no output.
TEST_F(NetNamespace, StalledAndShortBodiesEndTheRun) {
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  ASSERT_EQ(make_data(d), 0) << "needs samtools (Debian package samtools)";
  ASSERT_EQ(make_cram_and_vcf(d), 0) << "needs samtools and tabix (Debian packages samtools, tabix)";
  SSL_CTX* ctx = ca().server_ctx("storage");
  GuardedStore plain(d), tls(d, ctx);
  struct Case {
    GuardedStore& gs;
    const char* dir;
    std::string cause;
  } cases[] = {{plain, "stall", "timed out (no byte for 1 s)"},
               {plain, "short", "truncated body: 5000 bytes expected (Content-Length), 100 received"},
               {tls, "stall", "timed out (no byte for 1 s)"}};
  for (const Case& c : cases) {
    const std::string url = (c.gs.tls_ ? "https://" : "http://") + c.gs.base() + "/" + c.dir + "/in.bam";
    SCOPED_TRACE(url);
    std::string err;
    // Bounded from outside: before the time-out existed, a stall waited
    // for ever (status 124 here).
    const int status = run_program("timeout 60 " + kBraxilBin, d, "PELMORIX_HTTP_TIMEOUT=1",
                                   "sort -t 2 -i " + url + "?token=" + kGoodToken + " -o out.bam", &err);
    EXPECT_EQ(status, 255) << err;
    EXPECT_NE(err.find("GET " + url + "?...: " + c.cause + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(kGoodToken), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(d + "/out.bam"));
  }
  plain.server->stop();
  tls.server->stop();
  SSL_CTX_free(ctx);
}
