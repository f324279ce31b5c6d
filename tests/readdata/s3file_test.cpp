// Remote object handles, request signing and credential discovery against
// scripted servers. The program runs in a private network and mount
// namespace of its own (made before main): loopback up, and a hosts file
// that maps the storage names of the tests to 127.0.0.1, so the S3 and OSS
// endpoints can listen on port 443.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <utime.h>

#include <clocale>
#include <cstdlib>
#include <set>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/exception.h"
#include "base/http/cloud.h"
#include "base/strutil.h"
#include "support/test_util.h"
#include "readdata/s3file.h"
#include "support/http_test_server.h"
#include "support/net_namespace.h"

using nettest::Conn;
using nettest::Next;
using nettest::Request;
using nettest::Server;
using nettest::reply;

namespace {

using namespace nettest;

}  // namespace

TEST_F(NetNamespace, HttpHandleContract) {
  Store store;
  store.objects["/big"] = pattern(2621440);  // 2.5 MiB
  store.objects["/empty"] = "";
  store.objects["/small"] = pattern(300 * 1024, 2);
  Server s(store.handler());
  auto url = [&](const char* p) { return "http://data.host.test:" + std::to_string(s.port()) + p; };

  std::unique_ptr<IOHandle> h(IOHandle::open(url("/big").c_str(), "r"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 2621440);
  EXPECT_EQ(h->mtime(), 784111777);
  EXPECT_EQ(h->set_buffer_size(4096), 0);  // stays 1 MiB
  EXPECT_EQ(read_all(h.get()), store.objects["/big"]);
  EXPECT_EQ(ranges(s), (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                                 "bytes=2097152-2621439"}));
  EXPECT_EQ(h->seek(1572864, SEEK_SET), 1572864);
  char b[16];
  ASSERT_EQ(h->read(b, 16), 16);
  EXPECT_EQ(std::string(b, 16), store.objects["/big"].substr(1572864, 16));
  EXPECT_EQ(ranges(s).back(), "bytes=1572864-2621439");
  EXPECT_EQ(h->seek(0, SEEK_END), 2621440);
  EXPECT_EQ(h->read(b, 16), 0);
  EXPECT_EQ(h->seek(2621441, SEEK_SET), -1);
  EXPECT_EQ(h->error(), EINVAL);
  EXPECT_EQ(h->flush(), -1);
  EXPECT_EQ(h->error(), EBADF);

  // Clones send nothing and read on their own from any thread.
  size_t before = s.request_count();
  std::vector<std::unique_ptr<IOHandle>> clones;
  for (int i = 0; i < 8; ++i) clones.emplace_back(h->clone());
  EXPECT_EQ(s.request_count(), before);
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      IOHandle* c = clones[i].get();
      if (c->seek(i * 300000, SEEK_SET) != i * 300000) ++bad;
      std::string got = read_all(c);
      if (got != store.objects["/big"].substr(i * 300000)) ++bad;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad, 0);

  // An empty object sends no GET.
  s.clear();
  std::unique_ptr<IOHandle> e(IOHandle::open(url("/empty").c_str(), "r"));
  ASSERT_TRUE(e);
  EXPECT_EQ(read_all(e.get()), "");
  EXPECT_TRUE(ranges(s).empty());
}

// Reads of a buffer's worth or more take whole refills straight into the
// caller's memory: the bytes and the GETs are those of the buffered read.
TEST_F(NetNamespace, HttpLargeReads) {
  Store store;
  const std::string big = store.objects["/big"] = pattern(2621440, 5);  // 2.5 MiB
  const std::string small = store.objects["/small"] = pattern(300 * 1024, 6);
  Server s(store.handler());
  auto url = [&](const char* p) { return "http://data.host.test:" + std::to_string(s.port()) + p; };
  const std::vector<std::string> three = {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2621439"};
  constexpr size_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<size_t> reads;  // read sizes, repeated from the last until the end
  } cases[] = {
      {"1 MiB reads", {MiB}},
      {"100 bytes, then 3 MiB", {100, 3 * MiB}},
      {"1 MiB + 1", {MiB + 1}},
      {"whole object in one read", {4 * MiB}},
      {"64 KiB, then 2 MiB", {65536, 2 * MiB}},
  };
  std::vector<char> buf(4 * MiB);
  for (const auto& c : cases) {
    s.clear();
    std::unique_ptr<IOHandle> h(IOHandle::open(url("/big").c_str(), "r"));
    ASSERT_TRUE(h) << c.name;
    std::string got;
    ssize_t n;
    size_t i = 0;
    while ((n = h->read(buf.data(), c.reads[std::min(i, c.reads.size() - 1)])) > 0) {
      got.append(buf.data(), static_cast<size_t>(n));
      ++i;
    }
    EXPECT_EQ(n, 0) << c.name;
    EXPECT_TRUE(got == big) << c.name;
    EXPECT_EQ(ranges(s), three) << c.name;
    // Seeking back into the second MiB sends one more GET from there.
    ASSERT_EQ(h->seek(1572864, SEEK_SET), 1572864);
    ASSERT_EQ(h->read(buf.data(), MiB), static_cast<ssize_t>(MiB)) << c.name;
    EXPECT_TRUE(std::string(buf.data(), MiB) == big.substr(1572864, MiB)) << c.name;
    EXPECT_EQ(ranges(s).size(), 4u) << c.name;
    EXPECT_EQ(ranges(s).back(), "bytes=1572864-2621439") << c.name;
  }

  // Short 206 answers (at most 512 KiB) inside a large read are used and
  // followed from just after them.
  store.fault = [&](Conn& c, Request& q) {
    if (q.method != "GET") return false;
    long a, b;
    sscanf(q.header("Range").c_str(), "bytes=%ld-%ld", &a, &b);
    b = std::min(b, a + 524287);
    return c.send_all("HTTP/1.1 206 P\r\nContent-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) +
                      "/x\r\nContent-Length: " + std::to_string(b - a + 1) + "\r\n\r\n" +
                      big.substr(a, b - a + 1));
  };
  s.clear();
  std::unique_ptr<IOHandle> part(IOHandle::open(url("/big").c_str(), "r"));
  ASSERT_TRUE(part);
  ASSERT_EQ(part->read(buf.data(), 2 * MiB), static_cast<ssize_t>(2 * MiB));
  EXPECT_TRUE(std::string(buf.data(), 2 * MiB) == big.substr(0, 2 * MiB));
  EXPECT_EQ(ranges(s), (std::vector<std::string>{"bytes=0-1048575", "bytes=524288-1572863",
                                                 "bytes=1048576-2097151", "bytes=1572864-2621439"}));

  // A server that ignores Range on a small object: the whole object lands
  // in the caller's memory and the bytes from the offset are kept.
  store.fault = [&](Conn& c, Request& q) { return q.method == "GET" && c.send_all(reply(200, small)); };
  std::unique_ptr<IOHandle> whole(IOHandle::open(url("/small").c_str(), "r"));
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->seek(100000, SEEK_SET), 100000);
  ASSERT_EQ(whole->read(buf.data(), 2 * MiB), static_cast<ssize_t>(small.size() - 100000));
  EXPECT_TRUE(std::string(buf.data(), small.size() - 100000) == small.substr(100000));

  // A failing GET fails the large read after three attempts; the handle
  // keeps its own buffer (a later small read fails the same way).
  store.fault = [&](Conn& c, Request& q) { return q.method == "GET" && c.send_all(reply(500)); };
  s.clear();
  std::unique_ptr<IOHandle> bad(IOHandle::open(url("/big").c_str(), "r"));
  ASSERT_TRUE(bad);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bad->read(buf.data(), 2 * MiB), -1);
  EXPECT_EQ(bad->error(), EIO);
  EXPECT_EQ(ranges(s).size(), 3u);
  EXPECT_EQ(bad->read(buf.data(), 10), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ranges(s).size(), 6u);
}

TEST_F(NetNamespace, HttpHandleFailuresAndFaults) {
  Store store;
  store.objects["/obj"] = pattern(300 * 1024, 3);
  store.objects["/large"] = pattern(5 << 20, 4);
  Server s(store.handler());
  auto url = [&](const char* p) { return "http://data.host.test:" + std::to_string(s.port()) + p; };
  // Each failure is one line naming the URL and the status (the three
  // attempts are not repeated on standard error, nor the same failure of
  // an object opened again at once).
  struct Case {
    const char* name;
    std::function<bool(Conn&, Request&)> fault;
    int err;
    size_t calls;
    std::string why;
  } cases[] = {
      {"404", [](Conn& c, Request&) { return c.send_all(reply(404, "", "", "Not Found")); }, ENOENT, 3,
       "404 Not Found"},
      {"403", [](Conn& c, Request&) { return c.send_all(reply(403, "", "", "Forbidden")); }, EACCES, 3,
       "403 Forbidden"},
      {"500", [](Conn& c, Request&) { return c.send_all(reply(500, "", "", "Internal Server Error")); }, EIO, 3,
       "500 Internal Server Error"},
      {"no length", [](Conn& c, Request&) { return c.send_all("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"); },
       EIO, 1, "no object size in the answer (no Content-Length)"},
      {"length not a number",
       [](Conn& c, Request&) { return c.send_all("HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n"); }, EIO, 1,
       "no object size in the answer (Content-Length: many)"},
  };
  for (const auto& c : cases) {
    store.fault = c.fault;
    s.clear();
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(IOHandle::open(url("/obj").c_str(), "r"), nullptr) << c.name;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errno, c.err) << c.name;
    EXPECT_EQ(s.request_count(), c.calls) << c.name;
    EXPECT_EQ(err, "HEAD " + url("/obj") + ": " + c.why + "\n") << c.name;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(IOHandle::open(url("/obj").c_str(), "r"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  int closed;
  {
    Server gone(store.handler());
    closed = gone.port();
  }
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(IOHandle::open(("http://127.0.0.1:" + std::to_string(closed) + "/x").c_str(), "r"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "HEAD http://127.0.0.1:" + std::to_string(closed) + "/x: the connection was refused\n");
  EXPECT_EQ(errno, EIO);
  // A user, password or query of the URL is not shown.
  testing::internal::CaptureStderr();
  EXPECT_EQ(IOHandle::open(("http://me:pw1234@127.0.0.1:" + std::to_string(closed) + "/x?sig=s3cr3t").c_str(), "r"),
            nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "HEAD http://127.0.0.1:" + std::to_string(closed) + "/x?...: the connection was refused\n");

  // A 301 inside one call is followed and is not a failed attempt.
  store.fault = [](Conn& c, Request& q) {
    return q.path() == "/moved" && c.send_all(reply(301, "", "Location: /obj\r\n"));
  };
  s.clear();
  std::unique_ptr<IOHandle> m(IOHandle::open(url("/moved").c_str(), "r"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 300 * 1024);
  EXPECT_EQ(s.request_count(), 2u);

  // Last-Modified forms.
  store.fault = nullptr;
  for (auto [form, want] : std::vector<std::pair<const char*, time_t>>{
           {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
           {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
           {"Sun Nov  6 08:49:37 1994", 784111777},
           {"1994-11-06T08:49:37Z", -1}}) {
    store.last_modified = form;
    std::unique_ptr<IOHandle> t(IOHandle::open(url("/obj").c_str(), "r"));
    ASSERT_TRUE(t) << form;
    EXPECT_EQ(t->mtime(), want) << form;
  }

  // A server that ignores Range: a small object still reads right after a
  // seek; a large one fails without the whole body being taken in.
  store.fault = [&store](Conn& c, Request& q) {
    if (q.method != "GET") return false;
    const std::string& d = store.objects[q.path()];
    if (!c.send_all(reply(200, d))) ++store.broken_sends;
    return true;
  };
  std::unique_ptr<IOHandle> small(IOHandle::open(url("/obj").c_str(), "r"));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->seek(100000, SEEK_SET), 100000);
  EXPECT_EQ(read_all(small.get()), store.objects["/obj"].substr(100000));
  std::unique_ptr<IOHandle> large(IOHandle::open(url("/large").c_str(), "r"));
  ASSERT_TRUE(large);
  char buf[100];
  testing::internal::CaptureStderr();
  EXPECT_EQ(large->read(buf, sizeof buf), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "GET " + url("/large") + ": the server does not serve byte ranges (asked for bytes 0-1048575, answered "
            "200)\n");
  EXPECT_EQ(large->error(), EIO);

  // 206 answers: a wrong start and an empty body fail; a short body is used.
  struct Partial {
    const char* name;
    std::function<std::string(long a, long b, const std::string& d)> answer;
    bool ok;
  } partials[] = {
      {"wrong start",
       [](long a, long b, const std::string& d) {
         return "HTTP/1.1 206 P\r\nContent-Range: bytes " + std::to_string(a + 1) + "-" + std::to_string(b) +
                "/x\r\nContent-Length: " + std::to_string(b - a) + "\r\n\r\n" + d.substr(a + 1, b - a);
       },
       false},
      {"empty",
       [](long a, long b, const std::string&) {
         return "HTTP/1.1 206 P\r\nContent-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) +
                "/x\r\nContent-Length: 0\r\n\r\n";
       },
       false},
      {"short",
       [](long a, long, const std::string& d) {
         long b = a + 999;
         return "HTTP/1.1 206 P\r\nContent-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) +
                "/x\r\nContent-Length: 1000\r\n\r\n" + d.substr(a, 1000);
       },
       true},
  };
  for (const auto& p : partials) {
    store.fault = [&](Conn& c, Request& q) {
      if (q.method != "GET") return false;
      long a, b;
      sscanf(q.header("Range").c_str(), "bytes=%ld-%ld", &a, &b);
      return c.send_all(p.answer(a, b, store.objects[q.path()]));
    };
    s.clear();
    std::unique_ptr<IOHandle> t(IOHandle::open(url("/obj").c_str(), "r"));
    ASSERT_TRUE(t);
    testing::internal::CaptureStderr();
    std::string got;
    char b2[5000];
    ssize_t n = t->read(b2, 3000);
    testing::internal::GetCapturedStderr();
    if (p.ok) {
      ASSERT_EQ(n, 3000) << p.name;
      EXPECT_EQ(std::string(b2, 3000), store.objects["/obj"].substr(0, 3000));
      EXPECT_EQ(ranges(s), (std::vector<std::string>{"bytes=0-307199", "bytes=1000-307199",
                                                     "bytes=2000-307199"}));
    } else {
      EXPECT_EQ(n, -1) << p.name;
      EXPECT_EQ(t->error(), EIO) << p.name;
      EXPECT_EQ(ranges(s).size(), 3u) << p.name;
    }
  }

  // A body cut short after part of it reached the buffer: the next attempt
  // gives the right bytes, and nothing of the cut one is kept.
  int gets = 0;
  store.fault = [&](Conn& c, Request& q) {
    if (q.method != "GET" || ++gets > 1) return false;
    long a, b;
    sscanf(q.header("Range").c_str(), "bytes=%ld-%ld", &a, &b);
    c.send_all("HTTP/1.1 206 P\r\nContent-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) +
               "/x\r\nContent-Length: " + std::to_string(b - a + 1) + "\r\n\r\n" +
               std::string(5000, '#'));
    shutdown(c.fd(), SHUT_WR);  // the body ends short
    return true;
  };
  std::unique_ptr<IOHandle> cut(IOHandle::open(url("/obj").c_str(), "r"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(read_all(cut.get()), store.objects["/obj"]);
  EXPECT_EQ(gets, 2);
}

namespace {

// The AWS Signature Version 4 test suite, unpacked by scripts/setup-deps
// from the pinned botocore source archive into the test tools' environment.
std::string sigv4_suite_dir() {
  std::filesystem::path py(testutil::test_python());
  return (py.parent_path().parent_path() / "share" / "aws4_testsuite").string();
}

}  // namespace

// Every case of the suite: the string to sign built from its canonical
// request, and the signature (key AKIDEXAMPLE, service "service", region
// us-east-1, the suite's date). The S3 signer's own canonical request is
// checked on the cases it is built for: only host, content-type and x-amz-*
// headers, once each, with path and query already in canonical form (it
// neither encodes nor sorts).
TEST(AwsSigning, PublishedTestSuite) {
  namespace fs = std::filesystem;
  const std::string dir = sigv4_suite_dir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " is missing: run scripts/setup-deps";
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const std::string scope = "20150830/us-east-1/service/aws4_request";
  std::vector<std::string> cases, whole;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".sts") continue;
    fs::path base = e.path();
    base.replace_extension();
    std::string name = base.filename().string();
    SCOPED_TRACE(name);
    cases.push_back(name);
    std::string creq = testutil::read_file(base.string() + ".creq"), sts = testutil::read_file(base.string() + ".sts");
    std::string authz = testutil::read_file(base.string() + ".authz"), req = testutil::read_file(base.string() + ".req");
    std::string ours = aws_string_to_sign("20150830T123600Z", scope, creq);
    EXPECT_EQ(ours, sts);
    size_t at = authz.find("Signature=");
    ASSERT_NE(at, std::string::npos) << authz;
    EXPECT_EQ(aws_signature(secret, "20150830", "us-east-1", "service", ours), authz.substr(at + 10));

    // The request: "METHOD target HTTP/1.1", header lines, a blank line, the body.
    size_t head_end = req.find("\n\n");
    std::string head = req.substr(0, head_end);
    std::string body = head_end == std::string::npos ? "" : req.substr(head_end + 2);
    std::vector<std::string> lines = split_by_char(head, '\n');
    const std::string& first = lines[0];
    size_t sp = first.find(' '), tail = first.rfind(" HTTP/");
    HTTPRequest q;
    q.method = first.substr(0, sp);
    std::string target = first.substr(sp + 1, tail - sp - 1);
    size_t qm = target.find('?');
    q.path = target.substr(0, qm);
    q.query = qm == std::string::npos ? "" : target.substr(qm + 1);
    bool eligible = true;
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (lines[i].empty() || lines[i][0] == ' ' || lines[i][0] == '\t' || colon == std::string::npos) {
        eligible = false;  // a continuation line
        continue;
      }
      std::string n = to_lower(lines[i].substr(0, colon));
      if (!(n == "host" || n == "content-type" || n.compare(0, 6, "x-amz-") == 0)) eligible = false;
      for (const auto& [k, v] : q.headers)
        if (to_lower(k) == n) eligible = false;  // a repeated name
      q.headers[lines[i].substr(0, colon)] = lines[i].substr(colon + 1);
    }
    std::vector<std::string> clines = split_by_char(creq, '\n');
    if (clines.size() < 3 || clines[1] != q.path || clines[2] != q.query) eligible = false;
    // Only where the request's headers are the signed ones (the suite's
    // signer adds a token to some, or adds one after signing).
    std::set<std::string> given, listed;
    for (const auto& [k, v] : q.headers) given.insert(to_lower(k));
    size_t sh = authz.find("SignedHeaders="), comma = authz.find(',', sh);
    for (const std::string& n : split_by_char(authz.substr(sh + 14, comma - sh - 14), ';')) listed.insert(n);
    if (given != listed) eligible = false;
    if (!eligible) continue;
    whole.push_back(name);
    std::string names;
    EXPECT_EQ(aws_canonical_request(q, hex_lower(sha256_digest(body)), &names), creq);
    EXPECT_NE(authz.find("SignedHeaders=" + names + ","), std::string::npos) << authz;
  }
  EXPECT_EQ(cases.size(), 34u);
  std::sort(whole.begin(), whole.end());
  EXPECT_EQ(whole, (std::vector<std::string>{
                       "get-unreserved", "get-vanilla", "get-vanilla-empty-query-key", "get-vanilla-query",
                       "get-vanilla-query-unreserved", "post-header-key-case",
                       "post-sts-header-after", "post-sts-header-before", "post-vanilla", "post-vanilla-empty-query-value",
                       "post-vanilla-query", "post-x-www-form-urlencoded",
                       "post-x-www-form-urlencoded-parameters"}));
}

// Where the signers let a redirected request go: the hosts of their own
// domain on the same port (S3: also the bucket name that a region answer
// cuts the host back to); an endpoint of its own: its host and port only.
TEST(CloudSigners, RedirectTargetsTheyAllow) {
  auto req = [](const char* scheme, const char* host, const char* port) {
    HTTPRequest q;
    q.scheme = scheme;
    q.host = host;
    q.port = port;
    return q;
  };
  AWSAuth aws(nullptr, "s3"), own(nullptr, "s3");
  own.set_own_endpoint(true);
  AliyunAuth oss(nullptr, "oss");
  const HTTPRequest s3 = req("https", "bkt.s3.us-east-1.aws.test", "");
  const HTTPRequest store = req("http", "store.test", "9000");
  const HTTPRequest ali = req("https", "bkt.oss-cn-hangzhou.oss.test", "");
  struct Case {
    const HTTPAuth* auth;
    const HTTPRequest* first;
    HTTPRequest target;
    bool allowed;
  } cases[] = {
      {&aws, &s3, req("https", "bkt.s3.eu-west-1.aws.test", ""), true},
      {&aws, &s3, req("https", "BKT.S3.EU-WEST-1.AWS.TEST", "443"), true},
      {&aws, &s3, req("https", "bkt", ""), true},
      {&aws, &s3, req("https", "other", ""), false},
      {&aws, &s3, req("https", "evil.test", ""), false},
      {&aws, &s3, req("https", "bkt.s3.eu-west-1.aws.test.evil.test", ""), false},
      {&aws, &s3, req("https", "bkt.s3.eu-west-1.aws.test", "8443"), false},
      {&own, &store, req("http", "store.test", "9000"), true},
      {&own, &store, req("http", "bkt.s3.eu-west-1.aws.test", "9000"), false},
      {&own, &store, req("http", "store.test", "9001"), false},
      {&oss, &ali, req("https", "bkt.oss-cn-beijing.oss.test", ""), true},
      {&oss, &ali, req("https", "bkt", ""), false},
      {&oss, &ali, req("https", "evil.test", ""), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.auth->may_follow(*c.first, c.target), c.allowed) << c.target.host << ":" << c.target.port;
}

TEST(AwsSigning, EdgeCases) {
  Frozen clock(1440938160);  // 2015-08-30T12:36:00Z
  Credentials c{"AKID", "secret", ""};
  HTTPRequest q;
  q.method = "get";
  q.host = "bkt";
  q.path = "/a%20b";
  q.headers["Range"] = "bytes=0-1";
  q.headers["X-Amz-Meta-Color"] = "  two  blanks\t";
  q.headers["Content-Type"] = "text/plain";
  sign_aws_v4(q, "s3", "us-east-1", c);
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.host, "bkt.s3.us-east-1.aws.test");
  EXPECT_EQ(q.headers["Host"], q.host);
  EXPECT_EQ(q.headers["X-Amz-Content-SHA256"], hex_lower(sha256_digest("")));
  EXPECT_EQ(q.headers["X-Amz-Content-SHA256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(q.headers["X-Amz-Date"], "20150830T123600Z");
  const std::string& a = q.headers["Authorization"];
  EXPECT_NE(a.find("Credential=AKID/20150830/us-east-1/s3/aws4_request, "
                   "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-color, "),
            std::string::npos)
      << a;
  EXPECT_FALSE(q.headers.count("X-Amz-Security-Token"));
  // A retry re-dates and re-signs; the host is extended once.
  std::string first = a;
  g_frozen += 1;
  sign_aws_v4(q, "s3", "us-east-1", Credentials{"AKID", "secret", "tok"});
  EXPECT_EQ(q.host, "bkt.s3.us-east-1.aws.test");
  EXPECT_EQ(q.headers["X-Amz-Date"], "20150830T123601Z");
  EXPECT_NE(q.headers["Authorization"], first);
  EXPECT_EQ(q.headers["X-Amz-Security-Token"], "tok");
  // A token left from an earlier signing stays when the next has none.
  sign_aws_v4(q, "s3", "us-east-1", c);
  EXPECT_EQ(q.headers["X-Amz-Security-Token"], "tok");
  // A 13-character host is always extended.
  HTTPRequest h13;
  h13.method = "GET";
  h13.host = "bucket-13char";
  sign_aws_v4(h13, "s3", "us-east-1", c);
  EXPECT_EQ(h13.host, "bucket-13char.s3.us-east-1.aws.test");
}

TEST(AwsSigning, AgreesWithBotocore) {
  Frozen clock(1700000000);
  struct Case {
    const char* host;
    const char* path;
    const char* query;
    std::vector<std::pair<const char*, const char*>> headers;
    const char* token;
  } cases[] = {
      {"bkt", "/k/x.bam", "", {}, ""},
      {"bkt.s3.eu-west-1.aws.test", "/dir%2Fwith%20space/x", "", {{"Content-Type", "application/x"}}, ""},
      {"bkt", "/k", "a=1&b=2", {{"X-Amz-Meta-Color", "Red"}}, "session-token"},
      {"bkt", "/k", "", {{"X-Amz-Meta-Note", "  padded\t"}, {"Range", "bytes=0-9"}, {"Connection", "keep-alive"}}, ""},
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : cases) {
    HTTPRequest q;
    q.method = "GET";
    q.host = c.host;
    q.path = c.path;
    q.query = c.query;
    for (auto [k, v] : c.headers) q.headers[k] = v;
    std::string region = ends_with(q.host, ".aws.test") ? "eu-west-1" : "us-east-1";
    sign_aws_v4(q, "s3", region, Credentials{"AKIDTABLE", kSecret, c.token});
    nlohmann::json h = nlohmann::json::array();
    for (auto& [k, v] : q.headers) h.push_back({k, v});
    list.push_back({{"kind", "s3"}, {"method", q.method}, {"host", q.host},
                    {"target", q.path + (q.query.empty() ? "" : "?" + q.query)}, {"headers", h},
                    {"access_key", "AKIDTABLE"}, {"secret", kSecret}, {"region", region}});
  }
  int status;
  std::string out = check_signatures(list, &status);
  EXPECT_EQ(status, 0) << out << "(needs the Debian package python3-botocore)";
  EXPECT_NE(out.find("checked 4, mismatches 0"), std::string::npos) << out;
  // The checker does judge: one altered header breaks the signature.
  list[0]["headers"].push_back({"X-Amz-Meta-Added", "after signing"});
  for (auto& h : list[0]["headers"])
    if (h[0] == "Authorization") h[1] = std::string(h[1]).replace(std::string(h[1]).find("SignedHeaders=") + 14, 0, "x-amz-meta-added;");
  out = check_signatures(list, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("mismatches 1"), std::string::npos) << out;
}

TEST(OssSigning, StringToSignTable) {
  Frozen clock(784111777);
  Credentials c{"OSSID", "osskey", ""};
  HTTPRequest q;
  q.method = "get";
  q.host = "bkt";
  q.headers["X-OSS-Meta-Color"] = "Red";
  q.headers["x-oss-meta-color"] = "blue";
  q.headers["Content-Type"] = "dropped";
  sign_oss(q, "oss", "cn-hangzhou", c);
  EXPECT_EQ(q.host, "bkt.oss-cn-hangzhou.oss.test");
  EXPECT_EQ(q.path, "/");
  EXPECT_FALSE(q.headers.count("Content-MD5"));
  EXPECT_FALSE(q.headers.count("Content-Type"));
  EXPECT_EQ(q.headers["Date"], "Sun, 06 Nov 1994 08:49:37 GMT");
  std::string sts = oss_string_to_sign(q, "bkt");
  EXPECT_EQ(sts, "GET\n\n\nSun, 06 Nov 1994 08:49:37 GMT\nx-oss-meta-color:Red\nx-oss-meta-color:blue\n/bkt/");
  // The signature equals openssl's HMAC-SHA1 over the same text.
  std::string f = g_dir + "/sts";
  write(f, sts);
  std::string cmd = "openssl dgst -sha1 -hmac osskey -binary " + f + " | base64 > " + f + ".sig";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::ifstream in(f + ".sig");
  std::string sig;
  in >> sig;
  EXPECT_EQ(q.headers["Authorization"], "OSS OSSID:" + sig);

  // A body without type, a token, a query and an extended host.
  HTTPRequest p;
  p.method = "PUT";
  p.host = "bkt.oss-cn-hangzhou.oss.test";
  p.path = "/k";
  p.query = "b=2&a=1&a=3&c";
  p.body = "data";
  sign_oss(p, "oss", "cn-hangzhou", Credentials{"OSSID", "osskey", "tok"});
  EXPECT_EQ(p.host, "bkt.oss-cn-hangzhou.oss.test");
  EXPECT_EQ(p.headers["Content-Type"], "");
  EXPECT_EQ(p.headers["Content-MD5"], md5_base64("data"));
  EXPECT_EQ(oss_string_to_sign(p, "bkt"), "PUT\n" + md5_base64("data") +
                                              "\n\nSun, 06 Nov 1994 08:49:37 GMT\nx-oss-security-token:tok\n"
                                              "/bkt/k?a=1&b=2&c=");
  // A later unsigned signing removes the token.
  sign_oss(p, "oss", "cn-hangzhou", c);
  EXPECT_FALSE(p.headers.count("X-OSS-Security-Token"));
}

// Every date text on the wire keeps English names and GMT when the process
// has set a locale whose names differ: the OSS "Date", the AWS
// "X-Amz-Date", a metadata "Expiration" and the three Last-Modified forms.
TEST_F(NetNamespace, DatesIgnoreTheProcessLocale) {
  const char* name = "de_DE.UTF-8";
  struct Restore {
    ~Restore() {
      setlocale(LC_ALL, "C");
      unsetenv("LOCPATH");
    }
  } restore;
  if (!setlocale(LC_ALL, name)) {
    // Not installed: built from the locale sources into the test folder.
    std::string dir = g_dir + "/locale";
    mkdir(dir.c_str(), 0700);
    std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "/" + name + " >/dev/null 2>&1";
    (void)system(cmd.c_str());
    setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_TRUE(setlocale(LC_ALL, name)) << "no German locale (Debian packages locales, libc-bin)";
  }
  const int64_t t = 1764670272;  // Tue, 02 Dec 2025 10:11:12 GMT
  {
    // The locale is in force: the C library's own names are not English.
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char local[64];
    strftime(local, sizeof local, "%a %b", &tm);
    ASSERT_STRNE(local, "Tue Dec");
  }
  Frozen clock(t);
  HTTPRequest o;
  o.method = "GET";
  o.host = "bkt";
  o.path = "/k";
  sign_oss(o, "oss", "cn-hangzhou", Credentials{"OSSID", "osskey", ""});
  EXPECT_EQ(o.headers["Date"], "Tue, 02 Dec 2025 10:11:12 GMT");
  HTTPRequest a;
  a.method = "GET";
  a.host = "bkt";
  a.path = "/k";
  sign_aws_v4(a, "s3", "us-east-1", Credentials{"AKID", "secret", ""});
  EXPECT_EQ(a.headers["X-Amz-Date"], "20251202T101112Z");
  EXPECT_NE(a.headers["Authorization"].find("Credential=AKID/20251202/us-east-1/s3/aws4_request"),
            std::string::npos);
  int64_t parsed = 0;
  EXPECT_TRUE(parse_iso_utc("2025-12-02T10:11:12Z", parsed));
  EXPECT_EQ(parsed, t);

  Store store;
  store.objects["/obj"] = pattern(1000, 5);
  Server s(store.handler());
  std::string url = "http://data.host.test:" + std::to_string(s.port()) + "/obj";
  for (const char* form : {"Tue, 02 Dec 2025 10:11:12 GMT", "Tuesday, 02-Dec-25 10:11:12 GMT",
                           "Tuesday, 02-Dec-2025 10:11:12 GMT", "Tue Dec  2 10:11:12 2025"}) {
    store.last_modified = form;
    std::unique_ptr<IOHandle> h(IOHandle::open(url.c_str(), "r"));
    ASSERT_TRUE(h) << form;
    EXPECT_EQ(h->mtime(), t) << form;
  }
}

namespace {

// Mock metadata service at its own address, port 80: answers by path from a
// table; counts requests.
struct Metadata {
  std::map<std::string, std::string> answers;  // "METHOD path" -> body
  std::string addr;
  Server server;
  explicit Metadata(const char* address)
      : addr(address),
        server(
            [this](Conn& c, Request& q) {
              auto it = answers.find(q.method + " " + q.target);
              c.send_all(it == answers.end() ? reply(404) : reply(200, it->second));
              return Next::close;
            },
            nullptr, 80, address) {}
  std::string address() const { return addr; }
};

struct EnvGuard {
  std::vector<std::string> set;
  void operator()(const char* k, const std::string& v) {
    setenv(k, v.c_str(), 1);
    set.push_back(k);
  }
  ~EnvGuard() {
    for (auto& k : set) unsetenv(k.c_str());
    setenv("PELMORIX_AWS_METADATA", kAwsMetadata, 1);
    setenv("PELMORIX_ECS_METADATA", kEcsMetadata, 1);
    setenv("HOME", (g_dir + "/home").c_str(), 1);
  }
};

std::string aws_error(int sources = 7) {
  try {
    AWSCredentialProvider p(sources, nullptr);
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(NetNamespace, AwsCredentialDiscovery) {
  std::string d = g_dir + "/aws";
  mkdir(d.c_str(), 0700);
  {
    EnvGuard env;
    env("AWS_ACCESS_KEY_ID", "AKID");
    EXPECT_EQ(aws_error(),
              "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
  }
  EXPECT_EQ(aws_error(), "No aws credential configured");
  {
    EnvGuard env;
    env("AWS_CONFIG_FILE", d + "/missing");
    EXPECT_EQ(aws_error(), "Failed to load from AWS_CONFIG_FILE " + d + "/missing");
  }
  {
    EnvGuard env;
    env("AWS_SHARED_CREDENTIALS_FILE", d + "/missing");
    EXPECT_EQ(aws_error(), "Failed to load from AWS_SHARED_CREDENTIALS_FILE " + d + "/missing");
  }
  // Profiles, INI details, the order of the sources and the region.
  write(d + "/config",
        "# comment\n[default]\naws_access_key_id = CFGDEFAULT\n[profile dev]\n"
        "aws_access_key_id=CFGDEV\naws_secret_access_key : cfgsecret\nregion = eu-west-1\n"
        "note = first\n    continued deeper\n; other comment\n");
  std::string long_token(1500, 't');
  write(d + "/credentials", "[ dev ]\naws_access_key_id = CREDDEV\naws_secret_access_key=credsecret\n"
                                "aws_session_token = " + long_token +
                                "\n[other]\nno separator here\n");
  {
    EnvGuard env;
    env("AWS_CONFIG_FILE", d + "/config");
    env("AWS_SHARED_CREDENTIALS_FILE", d + "/credentials");
    env("AWS_PROFILE", "dev");
    AWSCredentialProvider p(7, nullptr);
    Credentials c;
    EXPECT_EQ(p.get(&c), 1);
    EXPECT_EQ(c.access_key_id, "CREDDEV");
    EXPECT_EQ(c.secret_access_key, "credsecret");
    EXPECT_EQ(c.session_token, long_token);
    EXPECT_EQ(p.region(), "eu-west-1");
    std::map<std::string, std::string> m;
    EXPECT_EQ(load_ini_section(d + "/config", "profile dev", m, nullptr), 0);
    EXPECT_EQ(m["note"], "first\ncontinued deeper");
    EXPECT_EQ(load_ini_section(d + "/credentials", "other", m, nullptr), -1);
    env("AWS_ACCESS_KEY_ID", "ENVID");
    env("AWS_SECRET_ACCESS_KEY", kSecret);
    env("AWS_DEFAULT_REGION", "ap-south-1");
    AWSCredentialProvider e(7, nullptr);
    EXPECT_EQ(e.get(&c), 1);
    EXPECT_EQ(c.access_key_id, "ENVID");
    EXPECT_EQ(c.session_token, "");
    EXPECT_EQ(e.region(), "ap-south-1");
  }
  // Metadata: token, role, document, availability zone; no proxy on the way.
  Metadata md(kAwsMetadata);
  md.answers["PUT /latest/api/token"] = "mdtoken";
  md.answers["GET /latest/meta-data/iam/security-credentials/"] = "role1";
  md.answers["GET /latest/meta-data/placement/availability-zone"] = "us-west-2b";
  auto doc = [](const char* id, int64_t expires, bool code) {
    time_t t = static_cast<time_t>(expires);
    struct tm tm;
    gmtime_r(&t, &tm);
    char e[32];
    strftime(e, sizeof e, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string("{") + (code ? "\"Code\": \"Success\", " : "") + "\"AccessKeyId\": \"" + id +
           "\", \"SecretAccessKey\": \"" + kSecret + "\", \"Token\": \"" + kToken +
           "\", \"Expiration\": \"" + e + "\"}";
  };
  Frozen clock(1700000000);
  md.answers["GET /latest/meta-data/iam/security-credentials/role1"] = doc("MD1", 1700000000 + 310, true);
  {
    EnvGuard env;
    env("PELMORIX_AWS_METADATA", md.address());
    env("http_proxy", "http://127.0.0.1:9");
    HTTPClient probe;
    testing::internal::CaptureStderr();
    AWSCredentialProvider p(7, nullptr);
    Credentials c;
    EXPECT_EQ(p.get(&c), 1);
    EXPECT_EQ(c.access_key_id, "MD1");
    EXPECT_EQ(c.session_token, kToken);
    EXPECT_EQ(p.region(), "us-west-2");
    EXPECT_EQ(p.refresh_source(), ".");
    auto reqs = md.server.requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header("X-aws-ec2-metadata-token-ttl-seconds"), "60");
    EXPECT_EQ(reqs[1].header("X-aws-ec2-metadata-token"), "mdtoken");
    EXPECT_EQ(reqs[1].header("Connection"), "close");
    // 310 s of validity: not fetched again; 290 s: fetched.
    size_t n = md.server.request_count();
    p.get(&c);
    EXPECT_EQ(md.server.request_count(), n);
    g_frozen += 20;
    md.answers["GET /latest/meta-data/iam/security-credentials/role1"] = doc("MD2", 1700000000 + 4000, true);
    p.get(&c);
    EXPECT_EQ(c.access_key_id, "MD2");
    // A refresh without "Code" takes nothing; the last good keys serve.
    g_frozen += 4000;
    md.answers["GET /latest/meta-data/iam/security-credentials/role1"] = doc("NOCODE", 1700000000 + 9000, false);
    EXPECT_EQ(p.get(&c), 0);
    EXPECT_EQ(c.access_key_id, "MD2");
    EXPECT_EQ(c.secret_access_key, kSecret);
    // Without the token endpoint requests go without the token header; a
    // document without "Code" is taken at construction.
    md.answers.erase("PUT /latest/api/token");
    md.server.clear();
    AWSCredentialProvider q(7, nullptr);
    EXPECT_EQ(q.get(&c), 1);
    EXPECT_EQ(c.access_key_id, "NOCODE");
    EXPECT_EQ(q.refresh_source(), "");
    for (auto& r : md.server.requests()) EXPECT_FALSE(r.has("X-aws-ec2-metadata-token"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: failed to refresh aws credentials from instance metadata; using the last "
                       "good ones\n"),
              std::string::npos);
    EXPECT_EQ(err.find(kSecret), std::string::npos);
    EXPECT_EQ(err.find(kToken), std::string::npos);
  }
  // The credentials file is re-read only 300 s past its recorded time.
  write(d + "/creds2", "[default]\naws_access_key_id = FILE1\naws_secret_access_key = s1\n");
  set_mtime(d + "/creds2", 1700000000);
  g_frozen = 1700000100;
  {
    EnvGuard env;
    env("AWS_SHARED_CREDENTIALS_FILE", d + "/creds2");
    AWSCredentialProvider p(7, nullptr);
    Credentials c;
    write(d + "/creds2", "[default]\naws_access_key_id = FILE2\naws_secret_access_key = s2\n");
    set_mtime(d + "/creds2", 1700000200);
    p.get(&c);
    EXPECT_EQ(c.access_key_id, "FILE1");
    g_frozen = 1700000301;
    p.get(&c);
    EXPECT_EQ(c.access_key_id, "FILE2");
    write(d + "/creds2", "[default]\naws_access_key_id = FILE3\naws_secret_access_key = s3\n");
    set_mtime(d + "/creds2", 1700000200);  // not later: never re-read
    g_frozen = 1700009999;
    p.get(&c);
    EXPECT_EQ(c.access_key_id, "FILE2");
  }
}

TEST_F(NetNamespace, AwsProviderInstanceIsPublishedOnce) {
  EnvGuard env;
  env("AWS_ACCESS_KEY_ID", "AKIDS3");
  env("AWS_SECRET_ACCESS_KEY", kSecret);
  env("AWS_SESSION_TOKEN", kToken);
  std::vector<AWSCredentialProvider*> got(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = AWSCredentialProvider::instance(); });
  for (auto& t : ts) t.join();
  for (auto* p : got) EXPECT_EQ(p, got[0]);
}

TEST_F(NetNamespace, AliyunCredentialDiscovery) {
  std::string home = g_dir + "/alihome";
  mkdir(home.c_str(), 0700);
  mkdir((home + "/.aliyun").c_str(), 0700);
  std::string cfg = home + "/.aliyun/config.json";
  auto err = [](const char* profile = nullptr) {
    try {
      AliyunCredentialProvider p(7, profile);
    } catch (const RuntimeError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EnvGuard env;
  env("HOME", home);
  Metadata md(kEcsMetadata);
  env("PELMORIX_ECS_METADATA", md.address());
  EXPECT_EQ(err(), "No aliyun credential configured");
  EXPECT_EQ(md.server.request_count(), 1u);
  write(cfg, R"({"current": "ak", "profiles": [
      {"name": "ak", "mode": "AK", "access_key_id": "AK1", "access_key_secret": "s1"},
      {"name": "ak", "mode": "AK", "access_key_id": "SECOND", "access_key_secret": "s2"},
      {"name": "arn", "mode": "RamRoleArn"},
      {"name": "ecs", "mode": "EcsRamRole", "region_id": "cn-shanghai", "ram_role_name": "r"}]})");
  {
    AliyunCredentialProvider p(7, nullptr);
    Credentials c;
    EXPECT_EQ(p.get(&c), 1);
    EXPECT_EQ(c.access_key_id, "AK1");
    EXPECT_EQ(p.region(), "cn-hangzhou");
  }
  EXPECT_EQ(err("arn"), "Unsupported auth mode RamRoleArn");
  env("ALI_PROFILE", "ecs");
  Frozen clock(1700000000);
  md.answers["GET /latest/meta-data/ram/security-credentials/r"] =
      std::string(R"({"Code": "Success", "AccessKeyId": "ROLE1", "AccessKeySecret": ")") + kSecret +
      R"(", "SecurityToken": ")" + kToken + R"(", "Expiration": "2030-01-01T00:00:00Z"})";
  {
    AliyunCredentialProvider p(7, nullptr);
    Credentials c;
    EXPECT_EQ(p.get(&c), 1);
    EXPECT_EQ(c.access_key_id, "ROLE1");
    EXPECT_EQ(c.session_token, kToken);
    EXPECT_EQ(p.region(), "cn-shanghai-internal");
    size_t n = md.server.request_count();
    p.get(&c);
    EXPECT_EQ(md.server.request_count(), n);  // reused until 300 s before 2030
    // A document without "SecurityToken" changes nothing.
    md.answers["GET /latest/meta-data/ram/security-credentials/r"] =
        R"({"Code": "Success", "AccessKeyId": "NEW", "AccessKeySecret": "new", "Expiration": "2031-01-01T00:00:00Z"})";
    int64_t expiry = 0;
    EXPECT_EQ(p.fetch_metadata_credentials("r", &expiry), -1);
    EXPECT_EQ(expiry, 0);
    p.get(&c);
    EXPECT_EQ(c.access_key_id, "ROLE1");
    EXPECT_EQ(c.secret_access_key, kSecret);
    EXPECT_EQ(c.session_token, kToken);
  }
  // "current" as a number fails the read; a mode that changes keeps the keys.
  write(cfg, R"({"current": 3, "profiles": []})");
  std::map<std::string, std::string> m;
  EXPECT_EQ(load_aliyun_profile(cfg, "", m, nullptr), -1);
  unsetenv("ALI_PROFILE");
  write(cfg, R"({"current": "ak", "profiles": [{"name": "ak", "mode": "AK", "access_key_id": "AK1", "access_key_secret": "s1"}]})");
  set_mtime(cfg, 1700000000);
  AliyunCredentialProvider p(7, nullptr);
  write(cfg, R"({"current": "ak", "profiles": [{"name": "ak", "mode": "EcsRamRole"}]})");
  set_mtime(cfg, 1700000500);
  g_frozen = 1700001000;
  Credentials c;
  testing::internal::CaptureStderr();
  EXPECT_EQ(p.get(&c), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.access_key_id, "AK1");
}

TEST_F(NetNamespace, S3AndOssObjectsOverTls) {
  nettest::TestCA& authority = ca();
  SSL_CTX* ctx = authority.server_ctx("storage");
  Store store;
  store.objects["/x.bam"] = pattern(1500000, 5);
  std::atomic<int> moved{0};
  {
    Server s(store.handler(), ctx, 443);
    EnvGuard env;
    env("AWS_ACCESS_KEY_ID", "AKIDS3");
    env("AWS_SECRET_ACCESS_KEY", kSecret);
    env("AWS_SESSION_TOKEN", kToken);
    // Bad forms fail before anything is sent.
    for (const char* u : {"s3://bkt", "s3://bkt/k?x=1", "s3://bkt:99/k", "s3://u@bkt/k", "S3://bkt/k"}) {
      errno = 0;
      S3File f(u, "r");
      EXPECT_EQ(f.error(), ENOENT) << u;
    }
    EXPECT_EQ(s.request_count(), 0u);
    // The bucket lives in eu-west-1: the first answer says so.
    store.fault = [&moved](Conn& c, Request& q) {
      if (q.header("Host") != "bkt.s3.us-east-1.aws.test") return false;
      ++moved;
      return c.send_all(reply(301, "", "x-amz-bucket-region: eu-west-1\r\n", "Moved Permanently"));
    };
    testing::internal::CaptureStderr();
    std::unique_ptr<IOHandle> h(IOHandle::open("s3://bkt/x.bam", "r"));
    ASSERT_TRUE(h) << testing::internal::GetCapturedStderr();
    std::unique_ptr<IOHandle> clone(h->clone());
    EXPECT_EQ(read_all(h.get()), store.objects["/x.bam"]);
    EXPECT_EQ(read_all(clone.get()), store.objects["/x.bam"]);
    // Clones on 8 threads go to the learnt region at once.
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        std::unique_ptr<IOHandle> c(h->clone());
        if (c->seek(i * 150000, SEEK_SET) != i * 150000 || read_all(c.get()) != store.objects["/x.bam"].substr(i * 150000))
          ++bad;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(static_cast<S3File*>(h.get())->signer().region(), "eu-west-1");
    // An <Endpoint> body retargets the host.
    store.fault = [](Conn& c, Request& q) {
      // (A HEAD reads no body, so the endpoint is named to a GET.)
      if (q.method != "GET" || q.path() != "/elsewhere" || q.header("Host") != "bkt.s3.us-east-1.aws.test")
        return false;
      return c.send_all(reply(301, "<Error><Endpoint>far.s3.eu-west-1.aws.test</Endpoint></Error>",
                              "x-amz-bucket-region: eu-west-1\r\n"));
    };
    store.objects["/elsewhere"] = "far away";
    moved = 0;
    std::unique_ptr<IOHandle> far(IOHandle::open("s3://bkt/elsewhere", "r"));
    // far.s3.eu-west-1 serves the same store here; the object follows the endpoint.
    ASSERT_TRUE(far);
    EXPECT_EQ(read_all(far.get()), "far away");
    EXPECT_EQ(s.requests().back().header("Host"), "far.s3.eu-west-1.aws.test");
    // 403 gives EACCES with the dump, which masks the token.
    store.fault = [](Conn& c, Request&) { return c.send_all(reply(403, "denied", "", "Forbidden")); };
    errno = 0;
    EXPECT_EQ(IOHandle::open("s3://bkt/x.bam", "r"), nullptr);
    EXPECT_EQ(errno, EACCES);
    store.fault = nullptr;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("HEAD https://bkt.s3.us-east-1.aws.test/x.bam: 403 Forbidden\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(kSecret), std::string::npos);
    EXPECT_EQ(err.find(kToken), std::string::npos);

    nlohmann::json list = nlohmann::json::array();
    nlohmann::json s3 = nlohmann::json::array();
    add_for_check(s3, s, "s3", "AKIDS3", kSecret, "eu-west-1");
    for (auto& r : s3) {
      std::string host = r["host"];
      if (host.find("us-east-1") != std::string::npos) r["region"] = "us-east-1";
      list.push_back(r);
    }
    s.clear();

    // OSS over the same endpoint.
    std::string home = g_dir + "/osshome";
    mkdir(home.c_str(), 0700);
    mkdir((home + "/.aliyun").c_str(), 0700);
    write(home + "/.aliyun/config.json",
          std::string(R"({"current": "p", "profiles": [{"name": "p", "mode": "StsToken", "access_key_id": "OSSID", "access_key_secret": ")") +
              kSecret + R"(", "sts_token": ")" + kToken + R"("}]})");
    env("HOME", home);
    std::unique_ptr<IOHandle> o(IOHandle::open("oss://bkt/x.bam", "r"));
    ASSERT_TRUE(o);
    EXPECT_EQ(read_all(o.get()), store.objects["/x.bam"]);
    EXPECT_EQ(s.requests().front().header("Host"), "bkt.oss-cn-hangzhou.oss.test");
    add_for_check(list, s, "oss", "OSSID", kSecret, "cn-hangzhou");
    int status;
    std::string out = check_signatures(list, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("mismatches 0"), std::string::npos) << out;
    s.stop();
  }
  SSL_CTX_free(ctx);
}

TEST(CloudSettings, DefaultsAndOverrides) {
  EnvGuard env;
  for (const char* v : {"PELMORIX_S3_DOMAIN", "PELMORIX_OSS_DOMAIN", "PELMORIX_AWS_METADATA",
                        "PELMORIX_ECS_METADATA"})
    unsetenv(v);
  EXPECT_EQ(aws_endpoint_domain(), ".amazonaws.com");
  EXPECT_EQ(aws_endpoint_domain().size(), 14u);
  EXPECT_EQ(oss_endpoint_domain(), ".aliyuncs.com");
  EXPECT_EQ(oss_endpoint_domain().size(), 13u);
  EXPECT_EQ(aws_metadata_address(), "169.254.169.254");
  EXPECT_EQ(ecs_metadata_address(), "100.100.100.200");
  setenv("PELMORIX_S3_DOMAIN", ".aws.test", 1);
  setenv("PELMORIX_OSS_DOMAIN", ".oss.test", 1);
  EXPECT_EQ(aws_endpoint_domain(), ".aws.test");
  EXPECT_EQ(oss_endpoint_domain(), ".oss.test");
}

// The user and password of a URL go out as Basic authentication on every
// request of the handle and its clones, and are not handed to another host
// that a redirect leads to.
TEST_F(NetNamespace, UrlCredentialsStayWithTheirHost) {
  Store other;
  other.objects["/obj"] = pattern(5000, 3);
  Server far(other.handler());
  Store store;
  store.objects["/obj"] = other.objects["/obj"];
  const std::string to = "Location: http://127.0.0.1:" + std::to_string(far.port()) + "/obj\r\n";
  store.fault = [&](Conn& c, Request& q) { return q.path() == "/away" && c.send_all(reply(302, "", to)); };
  Server s(store.handler());
  const std::string base = "http://alice:pw%3A1@127.0.0.1:" + std::to_string(s.port());
  std::unique_ptr<IOHandle> h(IOHandle::open((base + "/obj").c_str(), "r"));
  ASSERT_TRUE(h);
  std::unique_ptr<IOHandle> c(h->clone());
  EXPECT_EQ(read_all(c.get()), store.objects["/obj"]);
  ASSERT_EQ(s.request_count(), 2u);  // HEAD, then the clone's GET
  // base64 of "alice:pw%3A1": nothing is decoded.
  for (const Request& q : s.requests()) EXPECT_EQ(q.header("Authorization"), "Basic YWxpY2U6cHclM0Ex") << q.method;

  std::unique_ptr<IOHandle> moved(IOHandle::open((base + "/away").c_str(), "r"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(read_all(moved.get()), other.objects["/obj"]);
  ASSERT_GE(far.request_count(), 2u);
  for (const Request& q : far.requests()) EXPECT_FALSE(q.has("Authorization")) << q.method;
  // Without a user part nothing is signed.
  s.clear();
  std::unique_ptr<IOHandle> plain(IOHandle::open(("http://127.0.0.1:" + std::to_string(s.port()) + "/obj").c_str(), "r"));
  ASSERT_TRUE(plain);
  for (const Request& q : s.requests()) EXPECT_FALSE(q.has("Authorization"));
}

// Redirects of remote reads: none lowers https to http, and a signed request
// (S3 here) follows one only on its endpoint's host, or for the service's
// own endpoints on the hosts of its domain. Each refusal is one line, the
// retries go to the URL given, and nothing reaches the refused target.
TEST_F(NetNamespace, RemoteReadsRefuseRedirectsTheyMustNotFollow) {
  nettest::TestCA& authority = ca();
  SSL_CTX* ctx = authority.server_ctx("storage");
  Store store, plain_store;
  store.objects["/x.bam"] = store.objects["/bkt/x.bam"] = pattern(3000, 7);
  plain_store.objects["/x.bam"] = plain_store.objects["/bkt/x.bam"] = pattern(3000, 7);
  Server plain(plain_store.handler());
  {
    Server tls(store.handler(), ctx);
    Server open_endpoint(store.handler());
    EnvGuard env;
    env("AWS_ACCESS_KEY_ID", "AKIDS3");
    env("AWS_SECRET_ACCESS_KEY", kSecret);
    env("AWS_SESSION_TOKEN", kToken);
    const std::string tls_url = "https://data.host.test:" + std::to_string(tls.port());
    const std::string open_url = "http://data.host.test:" + std::to_string(open_endpoint.port());
    const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port());
    const std::string other_host = "http://localhost:" + std::to_string(plain.port());
    auto moved = [](const std::string& to) {
      return [to](Conn& c, Request& q) { return c.send_all(reply(302, "", "Location: " + to + q.path() + "\r\n", "Found")); };
    };
    struct Case {
      const char* name;
      std::string endpoint;  // AWS_ENDPOINT_URL, empty: the service's own
      const char* url;
      std::function<bool(Conn&, Request&)> fault;
      Server* asked;
      std::string line;
    } cases[] = {
        {"https to http", "", nullptr, moved(plain_url), &tls,
         "HEAD " + tls_url + "/x.bam: Refused redirect from https to http (" + plain_url + ")\n"},
        {"signed, https endpoint to http", tls_url, "s3://bkt/x.bam", moved(plain_url), &tls,
         "HEAD " + tls_url + "/bkt/x.bam: Refused redirect from https to http (" + plain_url + ")\n"},
        {"signed, endpoint to another host", open_url, "s3://bkt/x.bam", moved(other_host), &open_endpoint,
         "HEAD " + open_url + "/bkt/x.bam: Refused redirect of a signed request to another host (" + other_host +
             ")\n"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      store.fault = c.fault;
      tls.clear();
      open_endpoint.clear();
      if (c.endpoint.empty()) unsetenv("AWS_ENDPOINT_URL");
      else env("AWS_ENDPOINT_URL", c.endpoint);
      testing::internal::CaptureStderr();
      errno = 0;
      const std::string url = c.url ? std::string(c.url) : tls_url + "/x.bam";
      EXPECT_EQ(IOHandle::open(url.c_str(), "r"), nullptr);
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
      // Three attempts, each to the URL given.
      EXPECT_EQ(c.asked->request_count(), 3u);
      EXPECT_EQ(plain.request_count(), 0u);
    }
    unsetenv("AWS_ENDPOINT_URL");
    // An endpoint of its own: an <Endpoint> body does not move a signed GET
    // to another host either.
    env("AWS_ENDPOINT_URL", open_url);
    store.fault = [](Conn& c, Request& q) {
      if (q.method != "GET") return false;
      return c.send_all(reply(301, "<Error><Endpoint>localhost</Endpoint></Error>", "", "Moved Permanently"));
    };
    open_endpoint.clear();
    testing::internal::CaptureStderr();
    std::unique_ptr<IOHandle> h(IOHandle::open("s3://bkt/x.bam", "r"));
    ASSERT_TRUE(h);
    char buf[100];
    EXPECT_EQ(h->read(buf, sizeof buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GET " + open_url + "/bkt/x.bam: Refused redirect of a signed request to another host (http://localhost:" +
                  std::to_string(open_endpoint.port()) + ")\n");
    for (auto& q : open_endpoint.requests()) EXPECT_EQ(q.header("Host"), "data.host.test");
    unsetenv("AWS_ENDPOINT_URL");
    // The service's own endpoints: a host outside its domain is refused.
    Server own(store.handler(), ctx, 443);
    store.fault = [](Conn& c, Request& q) {
      if (q.header("Host") != "bkt.s3.us-east-1.aws.test") return false;
      return c.send_all(reply(307, "", "Location: https://data.host.test/x.bam\r\n", "Temporary Redirect"));
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(IOHandle::open("s3://bkt/x.bam", "r"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "HEAD https://bkt.s3.us-east-1.aws.test/x.bam: Refused redirect of a signed request to another host "
              "(https://data.host.test)\n");
    EXPECT_EQ(own.request_count(), 3u);
    for (auto& q : own.requests()) EXPECT_EQ(q.header("Host"), "bkt.s3.us-east-1.aws.test");
    store.fault = nullptr;
    own.stop();
    tls.stop();
  }
  SSL_CTX_free(ctx);
}

// A credentials file that users other than its owner can write is used, with
// one warning line for the file (never its contents); an owner-only file
// gives none.
TEST_F(NetNamespace, CredentialFilesOthersCanWriteAreNamed) {
  std::string d = g_dir + "/writable";
  mkdir(d.c_str(), 0700);
  const std::string aws = d + "/credentials", ali = d + "/.aliyun/config.json";
  mkdir((d + "/.aliyun").c_str(), 0700);
  write(aws, std::string("[default]\naws_access_key_id = WRITABLE\naws_secret_access_key = ") + kSecret + "\n");
  write(ali, std::string(R"({"current": "p", "profiles": [{"name": "p", "mode": "AK", "access_key_id": "ALIW", )") +
                 R"("access_key_secret": ")" + kSecret + R"("}]})");
  struct Case {
    mode_t mode;
    bool warned;
  } cases[] = {{0600, false}, {0620, true}, {0606, true}};
  for (const auto& c : cases) {
    // A new name per case: the warning is given once per file and process.
    const std::string a = aws + std::to_string(c.mode), h = d + "/h" + std::to_string(c.mode);
    mkdir(h.c_str(), 0700);
    mkdir((h + "/.aliyun").c_str(), 0700);
    nettest::run("cp " + aws + " " + a + " && cp " + ali + " " + h + "/.aliyun/config.json");
    chmod(a.c_str(), c.mode);
    chmod((h + "/.aliyun/config.json").c_str(), c.mode);
    EnvGuard env;
    env("AWS_SHARED_CREDENTIALS_FILE", a);
    env("HOME", h);
    testing::internal::CaptureStderr();
    for (int twice = 0; twice < 2; ++twice) {
      AWSCredentialProvider p(AWSCredentialProvider::kFiles | AWSCredentialProvider::kEnvironment, nullptr);
      Credentials creds;
      EXPECT_EQ(p.get(&creds), 1);
      EXPECT_EQ(creds.access_key_id, "WRITABLE");
      AliyunCredentialProvider o(AliyunCredentialProvider::kProfile | AliyunCredentialProvider::kEnvironment, nullptr);
      EXPECT_EQ(o.get(&creds), 1);
      EXPECT_EQ(creds.access_key_id, "ALIW");
    }
    std::string err = testing::internal::GetCapturedStderr();
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    const std::string want =
        c.warned ? "Warning: the credentials file " + a + " can be changed by users other than its owner (mode " + mode +
                       "); allow its owner alone to write it (chmod 600)\n"
                       "Warning: the credentials file " + h + "/.aliyun/config.json can be changed by users other than "
                       "its owner (mode " + mode + "); allow its owner alone to write it (chmod 600)\n"
                 : "";
    EXPECT_EQ(err, want) << c.mode;
    EXPECT_EQ(err.find(kSecret), std::string::npos);
  }
}
