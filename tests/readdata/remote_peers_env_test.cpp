// The HTTP client and the remote handles against real peers, each run by the
// test inside the program's private network and mount namespace (so fixed
// ports and loopback addresses of their own are free): nginx as origin over
// http and https (its access log shows connections and requests), curl as
// the byte oracle, tinyproxy (CONNECT with Basic authentication, leaving
// from 127.0.0.5), dante (SOCKS5 without authentication, leaving from
// 127.0.0.6 and ::1), pproxy (SOCKS5 with user name and password) and moto
// as an independent S3 peer behind nginx's TLS. Every peer runs under
// `timeout` and dies with the test process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <thread>

#include "base/http/http.h"
#include "base/strutil.h"
#include "support/net_namespace.h"
#include "support/test_util.h"

using namespace nettest;

namespace {

const char* kProxyPassword = "PXYsentinel8642";
const size_t kFileSize = 300000;

// A peer program in a process group of its own, killed (group) at the end.
struct Peer {
  pid_t pid = -1;
  Peer(const std::string& cmd, const std::string& log) {
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setpgid(0, 0);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl("/bin/sh", "sh", "-c", ("exec timeout 600 " + cmd).c_str(), nullptr);
      _exit(127);
    }
  }
  ~Peer() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }
};

// Waits up to 20 s until addr:port takes connections.
bool wait_port(const std::string& addr, int port) {
  for (int i = 0; i < 400; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    usleep(50000);
  }
  return false;
}

// One line of the origin's access log.
struct Hit {
  std::string addr, port, request, range;
  long connection = 0, nth = 0;
  int status = 0;
};

class Peers : public NetNamespace {
 protected:
  static std::string dir_, file_;
  static std::vector<Peer*> peers_;
  static bool up_;

  static void SetUpTestSuite() {
    if (!g_ns) return;
    TestCA& c = ca();
    c.make("other", "DNS:other.test");
    c.make("expired", std::string("DNS:data.host.test"), -1);
    c.make("selfsigned", "DNS:data.host.test", 2, true);
    dir_ = g_dir + "/peers";
    mkdir(dir_.c_str(), 0700);
    mkdir((dir_ + "/www").c_str(), 0700);
    file_ = pattern(kFileSize, 7);
    write(dir_ + "/www/f.bin", file_);
    std::string D = dir_, C = c.dir();
    auto tls = [&](const char* cert) {
      return std::string(" ssl_certificate ") + C + "/" + cert + ".pem; ssl_certificate_key " + C + "/" + cert +
             ".key;";
    };
    std::string conf =
        "daemon off; master_process on; worker_processes 2; user root;\n"
        "pid " + D + "/nginx.pid; error_log " + D + "/nginx.err info;\n"
        "events { worker_connections 512; }\n"
        "http {\n"
        " log_format peer '$remote_addr $server_port $connection $connection_requests \"$request\" "
        "\"$http_range\" $status';\n"
        " access_log " + D + "/access.log peer;\n"
        " client_body_temp_path " + D + "/t1; proxy_temp_path " + D + "/t2; fastcgi_temp_path " + D +
        "/t3; uwsgi_temp_path " + D + "/t4; scgi_temp_path " + D + "/t5;\n"
        " keepalive_requests 10000;\n"
        " server { listen 127.0.0.1:8080; listen [::1]:8080; root " + D + "/www;\n"
        "   location /close/ { keepalive_timeout 0; alias " + D + "/www/; } }\n"
        " server { listen 127.0.0.1:8081; keepalive_timeout 1; root " + D + "/www; }\n"
        " server { listen 127.0.0.1:8443 ssl; root " + D + "/www;" + tls("storage") + " }\n"
        // A wrong default server and the right named one on one port.
        " server { listen 127.0.0.1:8444 ssl default_server; root " + D + "/www;" + tls("other") + " }\n"
        " server { listen 127.0.0.1:8444 ssl; server_name data.host.test; root " + D + "/www;" +
        tls("storage") + " }\n"
        " server { listen 127.0.0.1:8445 ssl; root " + D + "/www;" + tls("selfsigned") + " }\n"
        " server { listen 127.0.0.1:8446 ssl; root " + D + "/www;" + tls("expired") + " }\n"
        " server { listen 127.0.0.1:8447 ssl; root " + D + "/www;" + tls("other") + " }\n"
        // moto behind TLS on the storage names' default port.
        " server { listen 127.0.0.1:443 ssl;" + tls("storage") +
        "   location / { proxy_pass http://127.0.0.1:5000; proxy_set_header Host $host;"
        " proxy_http_version 1.1; proxy_buffering off; } }\n"
        "}\n";
    write(D + "/nginx.conf", conf);
    write(D + "/tinyproxy.conf", "User root\nGroup root\nPort 3128\nListen 127.0.0.4\nBind 127.0.0.5\n"
                                 "BasicAuth user " + std::string(kProxyPassword) + "\nLogLevel Connect\n"
                                 "LogFile \"" + D + "/tinyproxy.log\"\nPidFile \"" + D +
                                 "/tinyproxy.pid\"\nMaxClients 100\n");
    write(D + "/danted.conf", "logoutput: " + D + "/danted.log\ninternal: 127.0.0.1 port = 1080\n"
                              "external: 127.0.0.6\nexternal: ::1\nsocksmethod: none\nclientmethod: none\n"
                              "user.privileged: root\nuser.unprivileged: root\n"
                              "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                              "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                              "socks pass { from: 0.0.0.0/0 to: ::/0 }\n");
    std::string venv_bin = std::filesystem::path(testutil::test_python()).parent_path().string();
    peers_.push_back(new Peer("nginx -p " + D + " -c " + D + "/nginx.conf -e " + D + "/nginx.err", D + "/nginx.out"));
    peers_.push_back(new Peer("tinyproxy -d -c " + D + "/tinyproxy.conf", D + "/tinyproxy.out"));
    peers_.push_back(new Peer("danted -f " + D + "/danted.conf -p " + D + "/danted.pid", D + "/danted.out"));
    peers_.push_back(new Peer(venv_bin + "/pproxy -l 'socks5://127.0.0.7:1081#puser:" + kProxyPassword + "' -v",
                              D + "/pproxy.log"));
    peers_.push_back(new Peer(venv_bin + "/moto_server -H 127.0.0.1 -p 5000", D + "/moto.log"));
    up_ = wait_port("127.0.0.1", 8080) && wait_port("127.0.0.1", 443) && wait_port("127.0.0.4", 3128) &&
          wait_port("127.0.0.1", 1080) && wait_port("127.0.0.7", 1081) && wait_port("127.0.0.1", 5000);
  }
  static void TearDownTestSuite() {
    for (Peer* p : peers_) delete p;
    peers_.clear();
  }
  void SetUp() override {
    NetNamespace::SetUp();
    ASSERT_TRUE(up_) << "a peer did not start (Debian nginx-light, tinyproxy, dante-server; pproxy and moto "
                        "from scripts/setup-deps); logs in "
                     << dir_;
    take_mark();
  }

  // Puts data into moto's bucket under key (boto3, path-style to moto
  // itself) and sets the environment credentials moto is given.
  void upload_to_moto(const std::string& bucket, const std::string& key, const std::string& data) {
    write(dir_ + "/" + bucket + ".bin", data);
    std::string py = dir_ + "/put_" + bucket + ".py";
    write(py,
          "import boto3, sys\n"
          "s3 = boto3.client('s3', endpoint_url='http://127.0.0.1:5000', aws_access_key_id='MOTOKEY',\n"
          "                  aws_secret_access_key='motosecret', region_name='us-east-1')\n"
          "s3.create_bucket(Bucket=sys.argv[2])\n"
          "s3.put_object(Bucket=sys.argv[2], Key=sys.argv[3], Body=open(sys.argv[1], 'rb').read())\n");
    ASSERT_EQ(testutil::run(std::string(testutil::test_python()) + " " + py + " " + dir_ + "/" + bucket + ".bin " +
                            bucket + " " + key),
              0)
        << "boto3 (scripts/setup-deps) could not upload to moto";
    setenv("AWS_ACCESS_KEY_ID", "MOTOKEY", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "motosecret", 1);
    setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
  }

  // Marks the access log's end once the lines of earlier requests have
  // landed (nginx writes one just after its answer has gone out): the log
  // must stay the same for 100 ms (3 s at most).
  void take_mark() {
    size_t n = hits().size();
    for (int i = 0; i < 30; ++i) {
      usleep(100000);
      size_t now = hits().size();
      if (now == n) break;
      n = now;
    }
    mark_ = n;
  }

  // The access log's lines since the test started.
  std::vector<Hit> hits(bool since_mark = false) {
    std::vector<Hit> out;
    std::istringstream in(testutil::read_file(dir_ + "/access.log"));
    std::string line;
    while (std::getline(in, line)) {
      Hit h;
      std::istringstream l(line);
      l >> h.addr >> h.port >> h.connection >> h.nth;
      std::string rest;
      std::getline(l, rest);
      std::vector<std::string> q = split_by_char(rest, '"');
      if (q.size() >= 5) {
        h.request = q[1];
        h.range = q[3];
        h.status = atoi(q[4].c_str());
      }
      out.push_back(h);
    }
    if (since_mark) out.erase(out.begin(), out.begin() + static_cast<long>(std::min(mark_, out.size())));
    return out;
  }
  // nginx logs a request just after its answer has gone out: waits (5 s at
  // most) for the lines expected; with none expected, lets late ones land.
  std::vector<Hit> new_hits(size_t expected) {
    if (expected == 0) usleep(300000);
    std::vector<Hit> hs = hits(true);
    for (int i = 0; i < 100 && hs.size() < expected; ++i) {
      usleep(50000);
      hs = hits(true);
    }
    return hs;
  }

  // curl's bytes of url (range "a-b" or empty; head: the headers of HEAD).
  std::string curl(const std::string& url, const std::string& range = "", bool head = false) {
    std::string out = dir_ + "/curl.out";
    int rc = testutil::run("curl -sf --cacert " + ca().ca_file() + (range.empty() ? "" : " -r " + range) +
                           (head ? " -I" : "") + " -o " + out + " '" + url + "'");
    EXPECT_EQ(rc, 0) << "curl " << url;
    return testutil::read_file(out);
  }

  size_t mark_ = 0;
};
std::string Peers::dir_, Peers::file_;
std::vector<Peer*> Peers::peers_;
bool Peers::up_ = false;

// A client on the route the proxy variables give (none set: direct); the
// no-proxy list holds while it lives.
struct RoutedClient {
  HTTPClient c;
  explicit RoutedClient(const char* proxy = nullptr, const char* no_proxy = nullptr) {
    if (proxy) setenv("http_proxy", proxy, 1);
    if (no_proxy) setenv("no_proxy", no_proxy, 1);
    reload_no_proxy_list();
    HTTPClient::init_from_environment(c);
    unsetenv("http_proxy");
  }
  ~RoutedClient() {
    unsetenv("no_proxy");
    reload_no_proxy_list();
  }
  bool get(const std::string& url, HTTPResponse& r, const std::string& range = "", const char* method = "GET",
           int close = 0) {
    HTTPRequest q;
    q.set_url(url);
    q.method = method;
    q.close_connection = close;
    if (!range.empty()) q.headers["Range"] = "bytes=" + range;
    return c.request(q, r, default_auth);
  }
};

std::set<long> connections(const std::vector<Hit>& hs) {
  std::set<long> s;
  for (const Hit& h : hs) s.insert(h.connection);
  return s;
}

}  // namespace

TEST_F(Peers, NginxBytesEqualCurlAndTheFile) {
  for (std::string base : {"http://data.host.test:8080", "https://data.host.test:8443"}) {
    SCOPED_TRACE(base);
    RoutedClient cl;
    HTTPResponse r;
    ASSERT_TRUE(cl.get(base + "/f.bin", r)) << r.status << r.content;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.content == file_);
    EXPECT_TRUE(curl(base + "/f.bin") == file_);
    struct Range {
      const char* text;
      size_t from, n;
    } ranges[] = {{"0-0", 0, 1}, {"1000-66535", 1000, 65536}, {"299990-299999", 299990, 10}};
    for (const Range& g : ranges) {
      SCOPED_TRACE(g.text);
      HTTPResponse p;
      ASSERT_TRUE(cl.get(base + "/f.bin", p, g.text));
      EXPECT_EQ(p.status, 206);
      EXPECT_EQ(p.headers["content-range"],
                "bytes " + std::string(g.text) + "/" + std::to_string(kFileSize));
      EXPECT_TRUE(p.content == file_.substr(g.from, g.n));
      EXPECT_TRUE(p.content == curl(base + "/f.bin", g.text));
    }
    HTTPResponse h;
    ASSERT_TRUE(cl.get(base + "/f.bin", h, "", "HEAD"));
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.content, "");
    EXPECT_EQ(h.headers["content-length"], std::to_string(kFileSize));
    EXPECT_NE(curl(base + "/f.bin", "", true).find("Content-Length: " + std::to_string(kFileSize)),
              std::string::npos);
    // The handle reads the same bytes (HEAD, then ranged GETs).
    std::unique_ptr<IOHandle> f(IOHandle::open((base + "/f.bin").c_str(), "r"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size(), static_cast<off_t>(kFileSize));
    EXPECT_TRUE(read_all(f.get()) == file_);
  }
}

TEST_F(Peers, NginxSeesOneConnectionForManyRanges) {
  for (std::string base : {"http://data.host.test:8080", "https://data.host.test:8443"}) {
    SCOPED_TRACE(base);
    take_mark();
    RoutedClient cl;
    for (int i = 0; i < 100; ++i) {
      HTTPResponse r;
      size_t from = static_cast<size_t>(i) * 2999;
      std::string range = std::to_string(from) + "-" + std::to_string(from + 99);
      ASSERT_TRUE(cl.get(base + "/f.bin", r, range));
      ASSERT_TRUE(r.content == file_.substr(from, 100)) << i;
    }
    std::vector<Hit> hs = new_hits(100);
    ASSERT_EQ(hs.size(), 100u);
    EXPECT_EQ(connections(hs).size(), 1u);
    for (size_t i = 0; i < hs.size(); ++i) {
      EXPECT_EQ(hs[i].nth, static_cast<long>(i + 1));
      EXPECT_EQ(hs[i].range, "bytes=" + std::to_string(i * 2999) + "-" + std::to_string(i * 2999 + 99));
    }
    EXPECT_EQ(cl.c.opener()->pooled(), 1u);
  }
}

TEST_F(Peers, ClosedConnectionsLeaveThePool) {
  RoutedClient cl;
  HTTPResponse r;
  // nginx answers "Connection: close".
  ASSERT_TRUE(cl.get("http://data.host.test:8080/close/f.bin", r, "0-9"));
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_EQ(cl.c.opener()->pooled(), 0u);
  // The request asks to close.
  ASSERT_TRUE(cl.get("http://data.host.test:8080/f.bin", r, "0-9", "GET", 1));
  EXPECT_EQ(cl.c.opener()->pooled(), 0u);
  ASSERT_TRUE(cl.get("http://data.host.test:8080/f.bin", r, "0-9"));
  EXPECT_EQ(cl.c.opener()->pooled(), 1u);
  // A connection nginx closed while idle is dropped at the next take; the
  // request goes out on a new one.
  ASSERT_TRUE(cl.get("http://data.host.test:8081/f.bin", r, "10-19"));
  EXPECT_EQ(cl.c.opener()->pooled(), 2u);
  usleep(2500000);  // past nginx's 1 s keep-alive
  ASSERT_TRUE(cl.get("http://data.host.test:8081/f.bin", r, "20-29"));
  EXPECT_TRUE(r.content == file_.substr(20, 10));
  std::vector<Hit> hs = new_hits(5);
  ASSERT_EQ(hs.size(), 5u);
  EXPECT_EQ(connections(hs).size(), 5u);  // nothing reused after a close
  for (const Hit& h : hs) EXPECT_EQ(h.nth, 1);
}

TEST_F(Peers, TlsRefusalsSendNothing) {
  struct Case {
    const char* url;
    const char* text;  // in the TLS library's reason
  } cases[] = {
      {"https://data.host.test:8445/f.bin", "certificate verify failed"},  // unknown CA
      {"https://data.host.test:8446/f.bin", "certificate verify failed"},  // expired
      {"https://data.host.test:8447/f.bin", "certificate verify failed"},  // another name
      {"https://127.0.0.1:8443/f.bin", "certificate verify failed"},       // no such IP in it
  };
  RoutedClient cl;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HTTPResponse r;
    EXPECT_FALSE(cl.get(c.url, r));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Failed to open connection");
    EXPECT_NE(r.content.find(c.text), std::string::npos) << r.content;
  }
  EXPECT_EQ(new_hits(0).size(), 0u);  // no request reached nginx
  EXPECT_EQ(cl.c.opener()->pooled(), 0u);
  // Server name indication: the named server's certificate is the right one.
  HTTPResponse r;
  ASSERT_TRUE(cl.get("https://data.host.test:8444/f.bin", r, "0-99")) << r.content;
  EXPECT_TRUE(r.content == file_.substr(0, 100));
  EXPECT_TRUE(curl("https://data.host.test:8444/f.bin", "0-99") == r.content);
}

TEST_F(Peers, ManyThreadsShareOneClientOverHttps) {
  RoutedClient cl;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        size_t from = static_cast<size_t>((t * 7919 + i * 1237) % (kFileSize - 4096));
        HTTPResponse r;
        if (!cl.get("https://data.host.test:8443/f.bin", r, std::to_string(from) + "-" + std::to_string(from + 4095)) ||
            r.content != file_.substr(from, 4096))
          ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  std::vector<Hit> hs = new_hits(1600);
  EXPECT_EQ(hs.size(), 1600u);
  EXPECT_LE(connections(hs).size(), 16u);  // a few per thread at most
}

TEST_F(Peers, TinyproxyTunnelsWithBasicAuthentication) {
  std::string proxy = std::string("http://user:") + kProxyPassword + "@127.0.0.4:3128";
  testing::internal::CaptureStderr();
  {
    RoutedClient cl(proxy.c_str());
    EXPECT_EQ(cl.c.opener()->name().find(kProxyPassword), std::string::npos);
    EXPECT_NE(cl.c.opener()->name().find("********"), std::string::npos) << cl.c.opener()->name();
    for (int i = 0; i < 2; ++i) {
      HTTPResponse r;
      ASSERT_TRUE(cl.get("http://data.host.test:8080/f.bin", r, "0-99")) << r.status << " " << r.content;
      EXPECT_TRUE(r.content == file_.substr(0, 100));
      ASSERT_TRUE(cl.get("https://data.host.test:8443/f.bin", r, "100-199")) << r.status << " " << r.content;
      EXPECT_TRUE(r.content == file_.substr(100, 100));
    }
    std::vector<Hit> hs = new_hits(4);
    ASSERT_EQ(hs.size(), 4u);
    for (const Hit& h : hs) {
      EXPECT_EQ(h.addr, "127.0.0.5");  // tinyproxy's own outgoing address
      EXPECT_EQ(h.request, "GET /f.bin HTTP/1.1");  // only the path, inside the tunnel
    }
    // One tunnel per target, reused (the two nginx workers may log out of
    // order, so by port).
    std::map<std::string, std::set<long>> by_port;
    std::map<std::string, long> most;
    for (const Hit& h : hs) {
      by_port[h.port].insert(h.connection);
      most[h.port] = std::max(most[h.port], h.nth);
    }
    for (const char* port : {"8080", "8443"}) {
      EXPECT_EQ(by_port[port].size(), 1u) << port;
      EXPECT_EQ(most[port], 2) << port;
    }
    // The tunnel does not weaken TLS: the certificate has no such IP.
    HTTPResponse r;
    EXPECT_FALSE(cl.get("https://127.0.0.1:8443/f.bin", r));
    EXPECT_EQ(r.reason, "Failed to open connection");
  }
  std::string log = testutil::read_file(dir_ + "/tinyproxy.log");
  EXPECT_NE(log.find("CONNECT data.host.test:8080"), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT data.host.test:8443"), std::string::npos) << log;
  // A wrong password: tinyproxy refuses the second CONNECT with 401; its
  // status and body are kept.
  {
    RoutedClient cl("http://user:wrong@127.0.0.4:3128");
    HTTPResponse r;
    EXPECT_FALSE(cl.get("http://data.host.test:8080/f.bin", r));
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.content.find("Unauthorized"), std::string::npos) << r.content;
  }
  // A host of no_proxy, and a request with bypass_proxy, go direct: the
  // origin sees the client's own address and the proxy nothing.
  size_t proxy_log = testutil::read_file(dir_ + "/tinyproxy.log").size();
  take_mark();
  {
    RoutedClient cl(proxy.c_str(), "host.test");
    HTTPResponse r;
    ASSERT_TRUE(cl.get("http://data.host.test:8080/f.bin", r, "0-9"));
    RoutedClient cb(proxy.c_str());
    HTTPRequest q;
    q.set_url("http://data.host.test:8080/f.bin");
    q.bypass_proxy = 1;
    ASSERT_TRUE(cb.c.request(q, r, default_auth));
  }
  std::vector<Hit> hs = new_hits(2);
  ASSERT_EQ(hs.size(), 2u);
  for (const Hit& h : hs) EXPECT_EQ(h.addr, "127.0.0.1");
  EXPECT_EQ(testutil::read_file(dir_ + "/tinyproxy.log").substr(proxy_log).find("CONNECT data"), std::string::npos);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kProxyPassword), std::string::npos);
}

TEST_F(Peers, Socks5ThroughDanteAndPproxy) {
  std::string with_user = std::string("socks5://puser:") + kProxyPassword + "@127.0.0.7:1081";
  testing::internal::CaptureStderr();
  // A wrong password (first: pproxy then trusts an address that has once
  // authenticated). pproxy closes without the refusal reply; nothing goes on.
  {
    RoutedClient bad("socks5://puser:wrong@127.0.0.7:1081");
    HTTPResponse r;
    EXPECT_FALSE(bad.get("http://data.host.test:8080/f.bin", r));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Failed to open connection");
    EXPECT_EQ(new_hits(0).size(), 0u);
  }
  struct Route {
    std::string proxy;
    const char* origin_sees;  // IPv4 targets
  } routes[] = {{"socks5://127.0.0.1:1080", "127.0.0.6"}, {with_user, "127.0.0.1"}};
  for (const Route& route : routes) {
    SCOPED_TRACE(route.proxy.substr(0, 12));
    RoutedClient cl(route.proxy.c_str());
    EXPECT_EQ(cl.c.opener()->name().find(kProxyPassword), std::string::npos);
    take_mark();
    for (const char* url : {"http://data.host.test:8080/f.bin", "https://data.host.test:8443/f.bin",
                            "http://127.0.0.1:8080/f.bin"}) {
      SCOPED_TRACE(url);
      HTTPResponse r;
      ASSERT_TRUE(cl.get(url, r, "5-54")) << r.status << " " << r.content;
      EXPECT_TRUE(r.content == file_.substr(5, 50));
    }
    // An IPv6 literal set on the request (a URL cannot carry one).
    HTTPRequest q;
    q.method = "GET";
    q.scheme = "http";
    q.host = "::1";
    q.port = "8080";
    q.path = "/f.bin";
    q.headers["Range"] = "bytes=0-9";
    HTTPResponse r;
    ASSERT_TRUE(cl.c.request(q, r, default_auth)) << r.status << " " << r.content;
    EXPECT_EQ(r.status, 206) << r.content;
    EXPECT_TRUE(r.content == file_.substr(0, 10));
    // A port name the system does not know.
    HTTPResponse u;
    EXPECT_FALSE(cl.get("http://data.host.test:nosuchservice/f.bin", u));
    EXPECT_EQ(u.content, "Unknown port nosuchservice\n");
    std::vector<Hit> hs = new_hits(4);
    ASSERT_EQ(hs.size(), 4u);
    std::multiset<std::string> addrs;
    for (const Hit& h : hs) addrs.insert(h.addr);
    EXPECT_EQ(addrs.count(route.origin_sees), 3u);
    EXPECT_EQ(addrs.count("::1"), 1u);
  }
  // pproxy's log names each target it was asked for.
  std::string log = testutil::read_file(dir_ + "/pproxy.log");
  for (const char* t : {"-> data.host.test:8080", "-> data.host.test:8443", "-> 127.0.0.1:8080", "-> ::1:8080"})
    EXPECT_NE(log.find(t), std::string::npos) << t << "\n" << log;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kProxyPassword), std::string::npos);
}

TEST_F(Peers, MotoServesWhatWasUploaded) {
  std::string object = pattern(1536 * 1024 + 77, 11);
  ASSERT_NO_FATAL_FAILURE(upload_to_moto("bkt", "dir/x.bin", object));
  std::unique_ptr<IOHandle> h(IOHandle::open("s3://bkt/dir/x.bin", "r"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->size(), static_cast<off_t>(object.size()));
  EXPECT_TRUE(read_all(h.get()) == object);
  // A seek back into the first MiB, through a clone.
  std::unique_ptr<IOHandle> c(h->clone());
  ASSERT_EQ(c->seek(1000, SEEK_SET), 1000);
  char buf[100];
  ASSERT_EQ(c->read(buf, sizeof buf), 100);
  EXPECT_EQ(std::string(buf, 100), object.substr(1000, 100));
  EXPECT_EQ(IOHandle::open("s3://bkt/dir/none.bin", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // Each of our requests went through nginx's TLS to moto.
  std::vector<Hit> hs = new_hits(3);
  ASSERT_GE(hs.size(), 3u);
  for (const Hit& x : hs) EXPECT_EQ(x.port, "443");
}

// An S3-compatible store of one's own: AWS_ENDPOINT_URL (or the S3 one,
// which wins) sends path-style requests to moto itself over plain HTTP,
// around nginx; the object reads the same, a missing key fails with one
// line, a bad endpoint is refused, and no secret is printed.
TEST_F(Peers, AwsEndpointUrlReachesAnotherStore) {
  std::string object = pattern(1200 * 1024 + 5, 12);
  ASSERT_NO_FATAL_FAILURE(upload_to_moto("epb", "dir/y.bin", object));
  struct Unset {
    ~Unset() {
      unsetenv("AWS_ENDPOINT_URL");
      unsetenv("AWS_ENDPOINT_URL_S3");
    }
  } unset;
  testing::internal::CaptureStderr();
  for (const char* var : {"AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3"}) {
    SCOPED_TRACE(var);
    unsetenv("AWS_ENDPOINT_URL");
    unsetenv("AWS_ENDPOINT_URL_S3");
    if (std::string(var) == "AWS_ENDPOINT_URL_S3") setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1/", 1);
    setenv(var, "http://127.0.0.1:5000/", 1);
    std::unique_ptr<IOHandle> h(IOHandle::open("s3://epb/dir/y.bin", "r"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size(), static_cast<off_t>(object.size()));
    std::unique_ptr<IOHandle> c(h->clone());
    EXPECT_TRUE(read_all(h.get()) == object);
    ASSERT_EQ(c->seek(1100 * 1024, SEEK_SET), 1100 * 1024);
    EXPECT_TRUE(read_all(c.get()) == object.substr(1100 * 1024));
    errno = 0;
    EXPECT_EQ(IOHandle::open("s3://epb/dir/none.bin", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
  }
  setenv("AWS_ENDPOINT_URL_S3", "ftp://me:motosecret@127.0.0.1:5000", 1);
  errno = 0;
  EXPECT_EQ(IOHandle::open("s3://epb/dir/y.bin", "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "HEAD http://127.0.0.1:5000/epb/dir/none.bin: 404 NOT FOUND\n"
            "S3 endpoint ftp://127.0.0.1 (AWS_ENDPOINT_URL): not an http:// or https:// URL of a host without user, "
            "password or query\n");
  EXPECT_EQ(err.find("motosecret"), std::string::npos);
  // No request went through nginx; moto saw path-style requests.
  EXPECT_EQ(new_hits(0).size(), 0u);
  std::string log = testutil::read_file(dir_ + "/moto.log");
  EXPECT_NE(log.find("\"HEAD /epb/dir/y.bin HTTP/1.1\" 200"), std::string::npos) << log.substr(0, 3000);
  EXPECT_NE(log.find("GET /epb/dir/y.bin HTTP/1.1"), std::string::npos) << log.substr(0, 3000);
}
