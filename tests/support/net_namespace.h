// A private network and mount namespace for the storage tests, made before
// main (loopback up, a hosts file that maps the test names to 127.0.0.1, so
// endpoints can listen on port 443), a test CA, an object store server and
// the independent signature checker. Include from one test file per program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/http/cloud.h"
#include "readdata/iohandle.h"
#include "support/http_test_server.h"

namespace nettest {

const char* kHosts[] = {"bkt.s3.us-east-1.aws.test", "bkt.s3.eu-west-1.aws.test",
                        "far.s3.eu-west-1.aws.test", "bkt.oss-cn-hangzhou.oss.test",
                        "data.host.test"};
const char* kSecret = "SECRETsentinel0123";
const char* kToken = "TOKENsentinel4567";
const char* kAwsMetadata = "127.0.0.2";
const char* kEcsMetadata = "127.0.0.3";

std::string g_dir;
std::string g_ns_error;

// Private namespaces, before any thread exists.
const bool g_ns = [] {
  // Under the build tree's scratch folder, not /tmp. A death test's child (a
  // fresh process of this program) ends without the removal below, so the
  // folders of processes that are gone are removed here.
  const std::string base = PELMORIX_BINARY_DIR "/test-tmp";
  mkdir(base.c_str(), 0755);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("s3test-", 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + 7, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove_all(e.path(), ec);
  }
  g_dir = base + "/s3test-" + std::to_string(getpid());
  mkdir(g_dir.c_str(), 0700);
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    g_ns_error = std::string("unshare: ") + strerror(errno);
    return false;
  }
  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "lo");
  ioctl(s, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) g_ns_error = "cannot bring loopback up";
  close(s);
  std::string hosts = g_dir + "/hosts";
  std::ofstream out(hosts);
  out << "127.0.0.1 localhost\n";
  for (const char* h : kHosts) out << "127.0.0.1 " << h << "\n";
  out.close();
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    g_ns_error = std::string("bind-mount hosts: ") + strerror(errno);
  setenv("PELMORIX_S3_DOMAIN", ".aws.test", 1);
  setenv("PELMORIX_OSS_DOMAIN", ".oss.test", 1);
  // The metadata services at their own loopback addresses, port 80; with no
  // mock listening there a connection is refused at once.
  setenv("PELMORIX_AWS_METADATA", kAwsMetadata, 1);
  setenv("PELMORIX_ECS_METADATA", kEcsMetadata, 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "AWS_PROFILE",
                        "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                        "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
                        "ALI_PROFILE"})
    unsetenv(v);
  setenv("HOME", (g_dir + "/home").c_str(), 1);
  mkdir((g_dir + "/home").c_str(), 0700);
  return g_ns_error.empty();
}();

// The folder goes with the process that made it (not with a forked child
// that exits, e.g. a death test's).
struct DirRemoval {
  pid_t owner = getpid();
  ~DirRemoval() {
    std::error_code ec;
    if (getpid() == owner && !g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
  }
} g_dir_removal;

int64_t g_frozen = 0;
int64_t frozen_clock() { return g_frozen; }

struct Frozen {
  explicit Frozen(int64_t t) {
    g_frozen = t;
    set_cloud_clock(frozen_clock);
  }
  ~Frozen() { set_cloud_clock(nullptr); }
};

void write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

void set_mtime(const std::string& path, int64_t t) {
  struct utimbuf u = {static_cast<time_t>(t), static_cast<time_t>(t)};
  utime(path.c_str(), &u);
}

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, 0);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

std::string read_all(IOHandle* h) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = h->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  return out;
}

// An object store: HEAD and ranged GET over objects by path, with faults a
// test can put in front.
struct Store {
  std::map<std::string, std::string> objects;
  std::function<bool(Conn&, Request&)> fault;  // true: answered
  std::string last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  std::atomic<int> broken_sends{0};
  std::mutex m;

  Next serve(Conn& c, Request& q) {
    {
      std::lock_guard<std::mutex> g(m);
      if (fault && fault(c, q)) return Next::keep;
    }
    auto it = objects.find(q.path());
    if (it == objects.end()) {
      c.send_all(reply(404, "<Error>NoSuchKey</Error>", "", "Not Found"));
      return Next::keep;
    }
    const std::string& data = it->second;
    std::string lm = "Last-Modified: " + last_modified + "\r\n";
    if (q.method == "HEAD") {
      c.send_all("HTTP/1.1 200 OK\r\n" + lm + "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n");
      return Next::keep;
    }
    long a = 0, b = static_cast<long>(data.size()) - 1;
    if (q.has("Range")) sscanf(q.header("Range").c_str(), "bytes=%ld-%ld", &a, &b);
    if (b >= static_cast<long>(data.size())) b = static_cast<long>(data.size()) - 1;
    std::string body = data.substr(a, b - a + 1);
    if (!c.send_all("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) + "-" +
                    std::to_string(b) + "/" + std::to_string(data.size()) + "\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body))
      ++broken_sends;
    return Next::keep;
  }
  Server::Handler handler() {
    return [this](Conn& c, Request& q) { return serve(c, q); };
  }
};

std::vector<std::string> ranges(Server& s) {
  std::vector<std::string> out;
  for (auto& q : s.requests())
    if (q.method == "GET") out.push_back(q.header("Range"));
  return out;
}

// TLS material shared by the programs' tests: one CA per process.
nettest::TestCA& ca() {
  static nettest::TestCA* c = [] {
    auto* x = new nettest::TestCA(g_dir + "/ca");
    std::string san;
    for (const char* h : kHosts) san += std::string(san.empty() ? "" : ",") + "DNS:" + h;
    x->make("storage", san);
    setenv("SSL_CERT_FILE", x->ca_file().c_str(), 1);
    return x;
  }();
  return *c;
}

class NetNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_ns) << "cannot make the test namespace (needs root): " << g_ns_error;
    ca();  // SSL_CERT_FILE is set before the first client is built
  }
};

// Records the S3 and OSS requests a server saw, for the signature checker.
void add_for_check(nlohmann::json& list, Server& s, const char* kind, const std::string& access,
                   const std::string& secret, const std::string& region) {
  for (auto& q : s.requests()) {
    nlohmann::json h = nlohmann::json::array();
    for (auto& [k, v] : q.header_list) h.push_back({k, v});
    list.push_back({{"kind", kind}, {"method", q.method}, {"host", q.header("Host")},
                    {"target", q.target}, {"headers", h}, {"access_key", access},
                    {"secret", secret}, {"region", region}});
  }
}

// Runs the independent checker; returns its output.
std::string check_signatures(const nlohmann::json& list, int* status) {
  std::string in = g_dir + "/signed.json", out = g_dir + "/check.out";
  std::ofstream(in) << list.dump();
  std::string cmd = "/usr/bin/python3 " PELMORIX_SOURCE_DIR "/tests/readdata/data/check_signatures.py " +
                    in + " > " + out + " 2>&1";
  int rc = system(cmd.c_str());
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace nettest
