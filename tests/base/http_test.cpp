// HTTP client, connections, TLS, redirects, routes and proxies against
// scripted servers on 127.0.0.1.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "base/http/http.h"
#include "base/http/proxy.h"
#include "base/http/url.h"
#include "base/strutil.h"
#include "support/http_test_server.h"
#include "support/test_util.h"

using nettest::Conn;
using nettest::Next;
using nettest::Request;
using nettest::Server;
using nettest::reply;

namespace {

const char* kSentinel = "S3ntinelPw9";

// A client with a direct route built after the test's environment is set.
struct Client {
  HTTPClient c;
  Client() { c.set_opener(new HTTPOpener()); }
  bool get(const std::string& url, HTTPResponse& r, const char* method = "GET",
           HTTPAuth& auth = default_auth) {
    HTTPRequest q;
    q.set_url(url);
    q.method = method;
    return c.request(q, r, auth);
  }
};

// Answers every request with a fixed raw text; closes after it when asked.
Server::Handler fixed(std::string raw, Next next = Next::keep) {
  return [raw, next](Conn& c, Request&) {
    c.send_all(raw);
    return next;
  };
}

struct CountingAuth : HTTPAuth {
  int signs = 0;
  void sign(HTTPRequest& r) override {
    ++signs;
    r.headers["X-Sign"] = std::to_string(signs);
  }
};

// A signer that lets its requests go to any host.
struct AnyHostAuth : CountingAuth {
  bool may_follow(const HTTPRequest&, const HTTPRequest&) const override { return true; }
};

class TLSFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/pelmorix-http-ca-" +
                      std::to_string(getpid());
    ca_ = new nettest::TestCA(dir);
    ca_->make("good", "DNS:localhost,IP:127.0.0.1");
    ca_->make("noip", "DNS:localhost");
    ca_->make("other", "DNS:other.test");
    ca_->make("expired", "DNS:localhost,IP:127.0.0.1", -1);
    ca_->make("selfsigned", "DNS:localhost,IP:127.0.0.1", 2, true);
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    nettest::run("rm -rf " + ca_->dir());
    delete ca_;
    unsetenv("SSL_CERT_FILE");
  }
  static nettest::TestCA* ca_;
};
nettest::TestCA* TLSFixture::ca_ = nullptr;

}  // namespace

TEST(HttpUrl, SplitsAllPartsAndNothingElse) {
  struct Case {
    const char* url;
    const char* parts[7];  // scheme host port user password path query
  } cases[] = {
      {"https://u:p:w@h.example:8443/a/b?x=1&y", {"https", "h.example", "8443", "u", "p:w", "/a/b", "x=1&y"}},
      {"h.example/a?q", {"", "h.example", "", "", "", "/a", "q"}},
      {"http://h", {"http", "h", "", "", "", "", ""}},
      {"s3://bkt/k/x.bam", {"s3", "bkt", "", "", "", "/k/x.bam", ""}},
  };
  for (const auto& c : cases) {
    std::string p[7];
    parse_url(c.url, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(p[i], c.parts[i]) << c.url << " part " << i;
  }
}

TEST(HttpMessages, HeaderOrderAndRequestLine) {
  Server s(fixed(reply(200, "ok")));
  Client cl;
  HTTPRequest q;
  q.set_url(s.url("/p?a=1"));
  q.headers["Range"] = "bytes=0-1";
  q.headers["Authorization"] = "x";
  HTTPResponse r;
  ASSERT_TRUE(cl.c.request(q, r, default_auth));
  EXPECT_EQ(r.content, "ok");
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/p?a=1");
  std::vector<std::string> names;
  for (auto& [n, v] : reqs[0].header_list) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Connection", "Host", "Range"}));
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1");
  EXPECT_EQ(reqs[0].header("Connection"), "keep-alive");
}

TEST(HttpMessages, StatusLinesAndHeaderLines) {
  struct Case {
    std::string raw;
    bool ok;
    int status;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, 0, ""},
      {"HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", true, 200, ""},
      {"HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0, ""},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, 404, "Not Found"},
      {"HTTP/1.1 200 OK\r\n Folded\r\nContent-Length: 0\r\n\r\n", false, 200, "OK"},
      {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", false, 200, "OK"},
      {"garbage\r\n\r\n", false, 0, ""},
  };
  for (const auto& c : cases) {
    Server s(fixed(c.raw, Next::close));
    Client cl;
    HTTPResponse r;
    EXPECT_EQ(cl.get(s.url(), r), c.ok) << c.raw;
    EXPECT_EQ(r.status, c.status) << c.raw;
    if (c.ok) { EXPECT_EQ(r.reason, c.reason) << c.raw; }
  }
  // A continuation line extends its header; names of any case are joined.
  Server s(fixed("HTTP/1.1 200 OK\r\nFoo: a\r\nfoo: b\r\n\tc\r\nX-Long: " + std::string(8192, 'v') +
                 "\r\nContent-Length: 2\r\n\r\nhi"));
  Client cl;
  HTTPResponse r;
  ASSERT_TRUE(cl.get(s.url(), r));
  EXPECT_EQ(r.headers["foo"], "a,b\tc");
  EXPECT_EQ(r.headers["x-long"].size(), 8192u);
  EXPECT_EQ(r.content, "hi");
  // A header line over the limit fails the exchange.
  Server big(fixed("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", Next::close));
  EXPECT_FALSE(cl.get(big.url(), r));
}

// An answer's header lines are bounded in number and bytes, trailers too;
// a server that sends them without end is left after the limit.
TEST(HttpMessages, HeaderLinesAndBytesAreBounded) {
  auto repeat = [](const std::string& text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  auto lines = [](size_t n, size_t width) {
    std::string h;
    for (size_t i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": " + std::string(width, 'v') + "\r\n";
    return h;
  };
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
  } cases[] = {
      {"256 lines", "HTTP/1.1 200 OK\r\n" + lines(255, 4) + "Content-Length: 2\r\n\r\nhi", true},
      {"257 lines", "HTTP/1.1 200 OK\r\n" + lines(256, 4) + "Content-Length: 2\r\n\r\nhi", false},
      {"over 64 KiB in 40 lines", "HTTP/1.1 200 OK\r\n" + lines(40, 2000) + "Content-Length: 2\r\n\r\nhi", false},
      {"continuation lines count",
       "HTTP/1.1 200 OK\r\nX: a\r\n" + repeat(" c\r\n", 300) + "Content-Length: 2\r\n\r\nhi", false},
      {"trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n" + lines(300, 4) + "\r\n",
       false},
  };
  for (const auto& c : cases) {
    Server s(fixed(c.raw, Next::close));
    Client cl;
    HTTPResponse r;
    EXPECT_EQ(cl.get(s.url(), r), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.content, "hi") << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.reason, "Refused an answer with more than 256 header lines or 64 KiB of headers from http://127.0.0.1:" +
                              std::to_string(s.port()))
          << c.name;
    }
  }
  // Endless short lines: the client stops reading after the limit.
  std::atomic<size_t> sent{0};
  Server endless([&sent](Conn& c, Request&) {
    c.send_all("HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 2000000 && c.send_all("X-A: b\r\n"); ++i) ++sent;
    return Next::close;
  });
  Client cl;
  HTTPResponse r;
  EXPECT_FALSE(cl.get(endless.url(), r));
  EXPECT_EQ(r.status, 400);
  endless.stop();
  EXPECT_LT(sent.load(), 2000000u);
}

TEST(HttpMessages, BodyFraming) {
  std::string large = testutil::random_text((17 << 20) + 3, 5);  // read in pieces
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
    std::string content;
    bool pooled;
  } cases[] = {
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true, "abc", true},
      {"extensions and trailers",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2;x=y\r\nab\r\n1\r\nc\r\n0\r\nT: 1\r\n\r\n",
       true, "abc", true},
      {"no framing reads to close", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, "until close", false},
      {"cut under content-length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, "abc", false},
      {"cut at a chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       false, "abc", false},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "", false},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, "", false},
      // A length no memory could hold: read as far as the peer sends.
      {"length far past the bytes", "HTTP/1.1 200 OK\r\nContent-Length: 2199023255552\r\n\r\nabc", false,
       "abc", false},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", true, "", true},
      {"a large body", reply(200, large), true, large, true},
  };
  for (const auto& c : cases) {
    bool closes = !c.pooled;
    Server s(fixed(c.raw, closes ? Next::close : Next::keep));
    Client cl;
    HTTPResponse r;
    EXPECT_EQ(cl.get(s.url(), r), c.ok) << c.name;
    EXPECT_EQ(r.status, 200 + (c.raw.find(" 204 ") != std::string::npos ? 4 : 0)) << c.name;
    EXPECT_TRUE(r.content == c.content) << c.name << ": " << r.content.size() << " bytes";
    EXPECT_EQ(cl.c.opener()->pooled(), c.pooled ? 1u : 0u) << c.name;
  }
  // HEAD reads no body, even a length past 2^31, and the connection stays usable.
  int n = 0;
  Server s([&n](Conn& c, Request& q) {
    c.send_all(q.method == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n"
                                  : reply(200, "body" + std::to_string(++n)));
    return Next::keep;
  });
  Client cl;
  HTTPResponse r;
  ASSERT_TRUE(cl.get(s.url(), r, "HEAD"));
  EXPECT_EQ(r.headers["content-length"], "3000000000");
  EXPECT_EQ(r.content, "");
  ASSERT_TRUE(cl.get(s.url(), r));
  EXPECT_EQ(r.content, "body1");
  EXPECT_EQ(s.connections(), 1);
}

TEST(HttpMessages, BodyLimitStopsReading) {
  Server s(fixed(reply(200, std::string(100000, 'x'))));
  Client cl;
  HTTPRequest q;
  q.set_url(s.url());
  q.body_limit = 1000;
  HTTPResponse r;
  EXPECT_FALSE(cl.c.request(q, r, default_auth));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.content.empty());
  EXPECT_EQ(cl.c.opener()->pooled(), 0u);
}

namespace {

// Collects a body through the sink interface, granting at most room bytes
// in all and at most step per call; refuses bodies when told to.
struct CollectingSink : HTTPBodySink {
  std::string got;
  size_t room = SIZE_MAX, step = 7;
  bool refuse = false;
  int starts = 0;
  char piece[64];
  bool start(const HTTPResponse&) override {
    ++starts;
    return !refuse;
  }
  char* space(size_t* n) override {
    *n = std::min({*n, step, sizeof piece, room - got.size()});
    return piece;
  }
  bool put(size_t n) override {
    got.append(piece, n);
    return true;
  }
};

}  // namespace

// A sink takes a 2xx body in every framing and content stays empty; other
// answers keep their body in content; a refused or overlong body fails the
// exchange and closes the connection.
TEST(HttpMessages, BodySinkTakesA2xxBody) {
  std::string body = testutil::random_text(1000, 9);
  struct Case {
    const char* name;
    std::string raw;
    size_t room;
    bool refuse;
    bool ok;
    std::string sunk, content;
    bool pooled;
  } cases[] = {
      {"length", reply(200, body), SIZE_MAX, false, true, body, "", true},
      {"chunked", "HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       SIZE_MAX, false, true, "abcde", "", true},
      {"to close", "HTTP/1.1 200 OK\r\n\r\nuntil close", SIZE_MAX, false, true, "until close", "", false},
      {"exactly the room", reply(200, body), 1000, false, true, body, "", true},
      {"past the room", reply(200, body), 999, false, false, body.substr(0, 999), "", false},
      {"past the room to close", "HTTP/1.1 200 OK\r\n\r\nabcd", 3, false, false, "abc", "", false},
      {"refused", reply(200, body), SIZE_MAX, true, false, "", "", false},
      {"not 2xx", reply(404, "missing"), SIZE_MAX, false, true, "", "missing", true},
  };
  for (const auto& c : cases) {
    Server s(fixed(c.raw, c.pooled ? Next::keep : Next::close));
    Client cl;
    CollectingSink sink;
    sink.room = c.room;
    sink.refuse = c.refuse;
    HTTPRequest q;
    q.set_url(s.url());
    q.body_sink = &sink;
    HTTPResponse r;
    EXPECT_EQ(cl.c.request(q, r, default_auth), c.ok) << c.name;
    EXPECT_EQ(sink.got, c.sunk) << c.name;
    EXPECT_EQ(r.content, c.content) << c.name;
    EXPECT_EQ(sink.starts, r.status / 100 == 2 ? 1 : 0) << c.name;
    EXPECT_EQ(cl.c.opener()->pooled(), c.pooled ? 1u : 0u) << c.name;
  }
}

TEST(HttpClient, Redirects) {
  Server other([](Conn& c, Request& q) {
    c.send_all(reply(200, "other:" + q.target));
    return Next::keep;
  });
  for (int code : {301, 302, 303, 307}) {
    Server s([&](Conn& c, Request& q) {
      if (q.path() == "/start") c.send_all(reply(code, "", "Location: /rel?q=1\r\n"));
      else if (q.path() == "/rel")
        c.send_all(reply(code, "", "Location: http://localhost:" + std::to_string(other.port()) + "/abs\r\n"));
      else c.send_all(reply(404));
      return Next::keep;
    });
    Client cl;
    AnyHostAuth auth;
    HTTPRequest q;
    q.set_url(s.url("/start?old=1"));
    q.method = "PUT";
    q.body = "b";
    q.headers["Content-Length"] = "1";
    HTTPResponse r;
    ASSERT_TRUE(cl.c.request(q, r, auth)) << code;
    EXPECT_EQ(r.content, "other:/abs?q=1") << code;
    EXPECT_EQ(auth.signs, 3) << code;
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/rel?q=1") << code;  // never "/rel?q=1?old=1"
    EXPECT_EQ(reqs[1].method, "PUT") << code;
    EXPECT_EQ(reqs[1].body, "b") << code;
    EXPECT_EQ(other.requests().back().header("Host"), "localhost");
  }
  // Without a location the request is repeated; 308 is returned as is.
  Server loop(fixed(reply(302)));
  Client cl;
  HTTPResponse r;
  EXPECT_TRUE(cl.get(loop.url(), r));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(loop.request_count(), 5u);
  Server perm(fixed(reply(308, "", "Location: /x\r\n")));
  EXPECT_TRUE(cl.get(perm.url(), r));
  EXPECT_EQ(r.status, 308);
  EXPECT_EQ(perm.request_count(), 1u);
}

TEST(HttpClient, RateLimitAndServerErrors) {
  Server always(fixed(reply(429)));
  Client cl;
  HTTPResponse r;
  EXPECT_TRUE(cl.get(always.url(), r));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(always.request_count(), 5u);
  std::atomic<int> n{0};
  Server once([&n](Conn& c, Request&) {
    c.send_all(++n == 1 ? reply(429) : reply(200, "fine"));
    return Next::keep;
  });
  EXPECT_TRUE(cl.get(once.url(), r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content, "fine");
  Server busy(fixed(reply(503, "busy", "", "Service Unavailable")));
  EXPECT_TRUE(cl.get(busy.url(), r));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(busy.request_count(), 1u);
}

TEST(HttpClient, ConnectionFailures) {
  Client cl;
  HTTPResponse r;
  EXPECT_FALSE(cl.get("http://nosuch.test/x", r));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.reason, "Failed to open connection");
  EXPECT_EQ(r.content.rfind("Failed to resolve hostname nosuch.test: ", 0), 0u) << r.content;
  EXPECT_EQ(r.content.back(), '\n');
  int port;
  {
    Server gone(fixed(""));
    port = gone.port();
  }
  EXPECT_FALSE(cl.get("http://127.0.0.1:" + std::to_string(port) + "/", r));
  EXPECT_EQ(r.content, "Failed to connect: Connection refused\n");
  r.content = "kept";
  EXPECT_FALSE(cl.get("ftp://127.0.0.1/x", r));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.reason, "Unknown scheme ftp");
  EXPECT_EQ(r.content, "kept");
}

TEST(HttpPool, ReuseAndRelease) {
  Server s(fixed(reply(200, "a")));
  Client cl;
  HTTPResponse r;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cl.get(s.url(), r));
  EXPECT_EQ(s.connections(), 1);
  EXPECT_EQ(cl.c.opener()->pooled(), 1u);
  // HTTP/1.0, "Connection: close" and close_connection leave nothing pooled.
  Server old(fixed("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na"));
  Server closes(fixed(reply(200, "a", "Connection: close\r\n")));
  for (Server* sv : {&old, &closes}) {
    Client c2;
    ASSERT_TRUE(c2.get(sv->url(), r));
    EXPECT_EQ(c2.c.opener()->pooled(), 0u);
  }
  Client c3;
  HTTPRequest q;
  q.set_url(s.url());
  q.close_connection = 1;
  ASSERT_TRUE(c3.c.request(q, r, default_auth));
  EXPECT_EQ(s.requests().back().header("Connection"), "close");
  EXPECT_EQ(c3.c.opener()->pooled(), 0u);
  // A connection the server closed while idle is dropped at the next take.
  Server idle(fixed(reply(200, "x"), Next::close));
  Client c4;
  ASSERT_TRUE(c4.get(idle.url(), r));
  usleep(100000);
  ASSERT_TRUE(c4.get(idle.url(), r));
  EXPECT_EQ(r.content, "x");
  EXPECT_EQ(idle.connections(), 2);
}

TEST_F(TLSFixture, VerifiedTLSAndRefusals) {
  SSL_CTX* good = ca_->server_ctx("good");
  Server s(fixed(reply(200, "secure")), good);
  Client cl;
  HTTPResponse r;
  ASSERT_TRUE(cl.get(s.url("/", "localhost"), r)) << r.content;
  EXPECT_EQ(r.content, "secure");
  ASSERT_TRUE(cl.get(s.url("/", "127.0.0.1"), r)) << r.content;
  EXPECT_EQ(s.connections(), 2);  // one per host name: the key holds the host
  // A plain connection to a port never serves an "https" request.
  Server plain(fixed(reply(200, "plain")));
  ASSERT_TRUE(cl.get(plain.url(), r));
  ASSERT_TRUE(cl.get("https://127.0.0.1:" + std::to_string(plain.port()) + "/", r) == false);
  EXPECT_EQ(plain.request_count(), 1u);

  // Each refusal names the verification's reason.
  struct Case {
    const char* cert;
    const char* host;
    const char* why;
  } refusals[] = {{"selfsigned", "localhost", "certificate verify failed (self-signed certificate)"},
                  {"expired", "localhost", "certificate verify failed (certificate has expired)"},
                  {"other", "localhost", "certificate verify failed (hostname mismatch)"},
                  {"noip", "127.0.0.1", "certificate verify failed (IP address mismatch)"}};
  for (const auto& c : refusals) {
    SSL_CTX* ctx = ca_->server_ctx(c.cert);
    {
      Server bad(fixed(reply(200, "must not")), ctx);
      Client c2;
      EXPECT_FALSE(c2.get(bad.url("/", c.host), r)) << c.cert;
      EXPECT_EQ(r.status, 400) << c.cert;
      EXPECT_EQ(r.reason, "Failed to open connection") << c.cert;
      EXPECT_EQ(r.content, std::string("TLS with ") + c.host + " failed: " + c.why + "\n") << c.cert;
      EXPECT_EQ(bad.request_count(), 0u) << c.cert;
    }
    SSL_CTX_free(ctx);
  }
  s.stop();
  plain.stop();
  SSL_CTX_free(good);
}

namespace {

SSL_CTX* g_named_ctx = nullptr;

// Serves the named host's certificate when the client names it.
int pick_by_name(SSL* ssl, int*, void*) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name && std::string(name) == "localhost") SSL_set_SSL_CTX(ssl, g_named_ctx);
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Bytes after a body in a TLS record of their own (read ahead with the
// answer, not yet decrypted) keep the connection out of the pool.
TEST_F(TLSFixture, BytesAfterATlsBodyAreNotPooled) {
  SSL_CTX* good = ca_->server_ctx("good");
  for (bool extra : {false, true}) {
    Server s(
        [extra](Conn& c, Request&) {
          int on = 1, off = 0;
          setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);  // both records in one segment
          c.send_all(reply(200, "body"));
          if (extra) c.send_all("junk");
          setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
          return Next::keep;
        },
        good);
    Client cl;
    HTTPResponse r;
    ASSERT_TRUE(cl.get(s.url("/", "localhost"), r)) << r.content;
    EXPECT_EQ(r.content, "body");
    EXPECT_EQ(cl.c.opener()->pooled(), extra ? 0u : 1u) << extra;
  }
  SSL_CTX_free(good);
}

TEST_F(TLSFixture, ServerNameSelectsTheCertificate) {
  SSL_CTX* fallback = ca_->server_ctx("other");  // a wrong name for the default server
  g_named_ctx = ca_->server_ctx("good");
  SSL_CTX_set_tlsext_servername_callback(fallback, pick_by_name);
  {
    Server s(fixed(reply(200, "named")), fallback);
    Client cl;
    HTTPResponse r;
    ASSERT_TRUE(cl.get(s.url("/", "localhost"), r)) << r.content;
    EXPECT_EQ(r.content, "named");
    s.stop();
  }
  SSL_CTX_free(fallback);
  SSL_CTX_free(g_named_ctx);
}

// No redirect lowers https to http, with or without credentials; the
// request stays at the URL it was given, so a retry goes there again.
TEST_F(TLSFixture, NothingLeavesHttpsForHttp) {
  Server plain(fixed(reply(200, "in the clear")));
  SSL_CTX* good = ca_->server_ctx("good");
  {
    const std::string to = "http://127.0.0.1:" + std::to_string(plain.port());
    Server s(fixed(reply(302, "", "Location: " + to + "/x\r\n")), good);
    Client cl;
    CountingAuth signer;
    for (int kind = 0; kind < 3; ++kind) {
      HTTPRequest q;
      q.set_url(s.url("/obj?a=1", "localhost"));
      if (kind == 1) q.headers["Authorization"] = "Bearer secret";
      for (int retry = 0; retry < 2; ++retry) {
        HTTPResponse r;
        EXPECT_FALSE(cl.c.request(q, r, kind == 2 ? static_cast<HTTPAuth&>(signer) : default_auth)) << kind;
        EXPECT_EQ(r.status, 400) << kind;
        EXPECT_EQ(r.reason, "Refused redirect from https to http (" + to + ")") << kind;
        EXPECT_EQ(q.scheme + "://" + q.host + ":" + q.port + q.path + "?" + q.query, s.url("/obj?a=1", "localhost"));
      }
    }
    EXPECT_EQ(s.request_count(), 6u);
    EXPECT_EQ(plain.request_count(), 0u);
    s.stop();
  }
  SSL_CTX_free(good);
}

// A request with credentials follows a redirect on its own host and port
// only; nothing signed reaches another host. One without credentials goes
// anywhere.
TEST(HttpClient, SignedRequestsStayOnTheirHost) {
  Server other(fixed(reply(200, "other")));
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port());
  Server s([&](Conn& c, Request& q) {
    if (q.path() == "/away") c.send_all(reply(302, "", "Location: " + elsewhere + "/x\r\n"));
    else if (q.path() == "/here") c.send_all(reply(307, "", "Location: /there\r\n"));
    else c.send_all(reply(200, "same host"));
    return Next::keep;
  });
  Client cl;
  struct Case {
    const char* name;
    const char* path;
    int how;  // 0 signer, 1 credential header, 2 user part, 3 nothing
    bool ok;
    const char* content;
  } cases[] = {
      {"signer, other host", "/away", 0, false, ""},
      {"header, other host", "/away", 1, false, ""},
      {"user part, other host", "/away", 2, false, ""},
      {"signer, same host", "/here", 0, true, "same host"},
      {"no credentials, other host", "/away", 3, true, "other"},
  };
  for (const auto& c : cases) {
    CountingAuth signer;
    HTTPRequest q;
    q.set_url(c.how == 2 ? "http://u:pw@127.0.0.1:" + std::to_string(s.port()) + c.path : s.url(c.path));
    if (c.how == 1) q.headers["X-Amz-Security-Token"] = kSentinel;
    HTTPResponse r;
    EXPECT_EQ(cl.c.request(q, r, c.how == 0 ? static_cast<HTTPAuth&>(signer) : default_auth), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.content, c.content) << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.reason, "Refused redirect of a signed request to another host (" + elsewhere + ")") << c.name;
      EXPECT_EQ(q.port, std::to_string(s.port())) << c.name;
      EXPECT_EQ(q.path, c.path) << c.name;
    }
  }
  EXPECT_EQ(other.request_count(), 1u);  // the one without credentials
  EXPECT_FALSE(other.requests().at(0).has("X-Sign"));
}

TEST_F(TLSFixture, ManyThreadsShareOneClient) {
  SSL_CTX* good = ca_->server_ctx("good");
  std::string data(100000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  {
    Server s([&data](Conn& c, Request& q) {
      std::string range = q.header("Range");
      long a = 0, b = 0;
      sscanf(range.c_str(), "bytes=%ld-%ld", &a, &b);
      c.send_all(reply(206, data.substr(a, b - a + 1)));
      return Next::keep;
    }, good);
    Client cl;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          long a = (t * 1000 + i * 37) % 90000, b = a + 999;
          HTTPRequest q;
          q.set_url(s.url("/obj", "localhost"));
          q.headers["Range"] = "bytes=" + std::to_string(a) + "-" + std::to_string(b);
          HTTPResponse r;
          if (!cl.c.request(q, r, default_auth) || r.content != data.substr(a, 1000)) ++bad;
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_LE(s.connections(), 16);
    s.stop();
  }
  SSL_CTX_free(good);
}

TEST(HttpAuthTest, BasicAndFollow) {
  BasicAuth basic(false), proxy(true);
  HTTPRequest q;
  q.user = "u";
  q.password = "p";
  basic.sign(q);
  EXPECT_EQ(q.headers["Authorization"], "Basic dTpw");
  q.headers["Authorization"] = "mine";
  basic.sign(q);
  EXPECT_EQ(q.headers["Authorization"], "mine");
  proxy.sign(q);
  EXPECT_EQ(q.headers["Proxy-Authorization"], "Basic dTpw");

  struct Case {
    const char* location;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
  } cases[] = {
      {"https://h2:8443/a/b?n=2", "https", "h2", "8443", "/a/b", "n=2"},
      {"http://h3", "http", "h3", "", "", "old=1"},
      {"http://h4:81", "http", "h4", "81", "", "old=1"},
      {"http://h5/x:y", "http", "h5", "", "/x:y", "old=1"},
      {"/rel", "http", "h", "80", "/rel", "old=1"},
  };
  for (const auto& c : cases) {
    HTTPRequest r;
    r.set_url("http://h:80/p?old=1");
    HTTPResponse resp;
    resp.headers["location"] = c.location;
    default_auth.follow(r, resp);
    EXPECT_EQ(r.scheme, c.scheme) << c.location;
    EXPECT_EQ(r.host, c.host) << c.location;
    EXPECT_EQ(r.port, c.port) << c.location;
    EXPECT_EQ(r.path, c.path) << c.location;
    EXPECT_EQ(r.query, c.query) << c.location;
  }
}

TEST(HttpDump, MasksCredentials) {
  HTTPRequest q;
  q.set_url("https://u:pw@h/p?token=x");
  for (const char* h : {"Authorization", "Proxy-Authorization", "X-Amz-Security-Token",
                        "X-OSS-Security-Token"})
    q.headers[h] = kSentinel;
  q.headers["Range"] = "bytes=0-1";
  HTTPResponse r;
  r.status = 403;
  r.reason = "Forbidden";
  r.content = "denied";
  testing::internal::CaptureStderr();
  q.dump(r);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find(kSentinel), std::string::npos);
  EXPECT_EQ(out.find("pw"), std::string::npos);
  EXPECT_NE(out.find("Authorization: ********\n"), std::string::npos);
  EXPECT_NE(out.find("X-OSS-Security-Token: ********\n"), std::string::npos);
  EXPECT_NE(out.find("Request GET\nHOST: h\nPATH: /p\n"), std::string::npos);
  EXPECT_NE(out.find("Response 403 Forbidden\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 7), "\ndenied");
}

namespace {

struct Env {
  std::vector<std::string> names{"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
  explicit Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto& n : names) unsetenv(n.c_str());
    for (auto& [k, v] : vars) setenv(k, v, 1);
    reload_no_proxy_list();
  }
  ~Env() {
    for (auto& n : names) unsetenv(n.c_str());
    reload_no_proxy_list();
  }
};

}  // namespace

TEST(HttpRoute, FromEnvironment) {
  struct Case {
    const char* http_proxy;
    const char* HTTP_PROXY;
    const char* kind;  // DIRECT, http or socks5
    const char* host;
    const char* port;
    const char* user;
  } cases[] = {
      {"socks5://u:pw@sp.test:1081", "http://other:3128", "socks5", "sp.test", "1081", "u"},
      {nullptr, "px.test", "http", "px.test", "http", ""},
      {nullptr, "http://px.test:3128/", "http", "px.test", "3128", ""},
      {"https://px.test:3128", nullptr, "refused", "", "", ""},
      {"ftp://u:pw@px.test:21/p", nullptr, "refused", "", "", ""},
      {"", "http://other:3128", "DIRECT", "", "", ""},
      {"socks5://sp.test", nullptr, "socks5", "sp.test", "1080", ""},
      {"socks://sp.test", nullptr, "socks5", "sp.test", "1080", ""},
      {nullptr, nullptr, "DIRECT", "", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<const char*, const char*>> v;
    Env env({});
    if (c.http_proxy) setenv("http_proxy", c.http_proxy, 1);
    if (c.HTTP_PROXY) setenv("HTTP_PROXY", c.HTTP_PROXY, 1);
    HTTPClient cl;
    HTTPClient::init_from_environment(cl);
    std::string what = std::string(c.http_proxy ? c.http_proxy : "-") + " " + (c.HTTP_PROXY ? c.HTTP_PROXY : "-");
    if (auto* h = dynamic_cast<HTTPProxyOpener*>(cl.opener())) {
      EXPECT_STREQ(c.kind, "http") << what;
      EXPECT_EQ(h->host(), c.host) << what;
      EXPECT_EQ(h->port(), c.port) << what;
      EXPECT_EQ(h->user(), c.user) << what;
    } else if (auto* s = dynamic_cast<SOCKS5Opener*>(cl.opener())) {
      EXPECT_STREQ(c.kind, "socks5") << what;
      EXPECT_EQ(s->host(), c.host) << what;
      EXPECT_EQ(s->port(), c.port) << what;
      EXPECT_EQ(s->user(), c.user) << what;
    } else if (std::string(c.kind) == "refused") {
      // Named without its user part or path.
      EXPECT_EQ(cl.opener()->name(), std::string(c.http_proxy).substr(0, 6) == "ftp://" ? "ftp://px.test:21"
                                                                                        : "https://px.test:3128")
          << what;
    } else {
      EXPECT_STREQ(c.kind, "DIRECT") << what;
      EXPECT_EQ(cl.opener()->name(), "DIRECT");
    }
  }
}

// A proxy of a scheme the client does not speak is refused for every
// request that would use it; nothing goes to the origin in its place.
// Hosts of the no-proxy list still go direct.
TEST(HttpRoute, UnusableProxyIsRefusedNotSkipped) {
  Server origin(fixed(reply(200, "origin")));
  Server proxy(fixed(reply(200, "proxy")));
  for (const char* scheme : {"https", "ftp"}) {
    const std::string px = std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port());
    Env env({{"http_proxy", px.c_str()}, {"no_proxy", "localhost"}});
    HTTPClient cl;
    HTTPClient::init_from_environment(cl);
    HTTPRequest q;
    q.set_url(origin.url("/x"));
    HTTPResponse r;
    EXPECT_FALSE(cl.request(q, r, default_auth)) << scheme;
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Failed to open connection");
    EXPECT_EQ(r.content, "proxy " + px + " (http_proxy): the scheme \"" + scheme +
                             "\" is not one this client speaks (http://, socks:// or socks5://)\n");
    q.set_url(origin.url("/near", "localhost"));
    EXPECT_TRUE(cl.request(q, r, default_auth)) << r.content;
    EXPECT_EQ(r.content, "origin");
  }
  EXPECT_EQ(origin.request_count(), 2u);  // the no-proxy ones
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(HttpRoute, NoProxyList) {
  struct Case {
    const char* value;
    const char* host;
    bool direct;
  } cases[] = {
      {".example.com", "A.EXAMPLE.COM", true},   {".example.com", "example.com", false},
      {"example.com", "example.com", true},      {"example.com", "a.example.com", true},
      {"example.com", "badexample.com", false},  {".example.com", "badexample.com", false},
      {"example.com,", "other.org", false},      {"a.org,,b.org", "other.org", false},
      {"", "other.org", false},                  {"*", "anything.at.all", true},
      {"x.org, example.com", "example.com", true}, {"x.org", "x.org.evil", false},
  };
  for (const auto& c : cases) {
    Env env({{"no_proxy", c.value}, {"NO_PROXY", "*"}});
    EXPECT_EQ(no_proxy_match(c.host), c.direct) << "'" << c.value << "' " << c.host;
  }
  Env upper({{"NO_PROXY", "upper.test"}});
  EXPECT_TRUE(no_proxy_match("upper.test"));
}

TEST(HttpRoute, ChallengeParsing) {
  struct Case {
    const char* value;
    bool ok;
    std::vector<std::string> schemes;
  } cases[] = {
      {"Basic realm=\"proxy\"", true, {"basic"}},
      {"Negotiate", true, {"negotiate"}},
      {"Digest realm=\"r\", qop=\"auth\", nonce=\"a\\\"b\", Basic realm=\"x\"", true, {"digest", "basic"}},
      {"Negotiate, NTLM", true, {"negotiate", "ntlm"}},
      {"Basic realm=\"open", false, {}},
      {"Basic realm=", false, {}},
      {"", false, {}},
      {"Basic realm=x y", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<HTTPChallenge> out;
    EXPECT_EQ(parse_challenges(c.value, out), c.ok) << c.value;
    if (!c.ok) continue;
    std::vector<std::string> got;
    for (auto& ch : out) got.push_back(ch.scheme);
    EXPECT_EQ(got, c.schemes) << c.value;
  }
  std::vector<HTTPChallenge> out;
  ASSERT_TRUE(parse_challenges("Digest realm=\"a\\\"b\", REALM=second", out));
  EXPECT_EQ(out[0].params["realm"], "a\"b");
  EXPECT_FALSE(parse_challenges("Basic " + std::string(1024, 'x'), out));
}

namespace {

// A CONNECT proxy: script(request, connection) gives the raw answer; a 200
// answer opens the tunnel to the port named in the request.
struct ConnectProxy {
  std::function<std::string(const Request&)> script;
  Server server;
  explicit ConnectProxy(std::function<std::string(const Request&)> s)
      : script(std::move(s)),
        server([this](Conn& c, Request& q) {
          std::string ans = script(q);
          c.send_all(ans);
          if (ans.rfind("HTTP/1.1 200", 0) != 0) return Next::close;
          int port = std::stoi(q.target.substr(q.target.rfind(':') + 1));
          int up = nettest::connect_loopback(port);
          if (up >= 0) nettest::pump(c, up, c.take_pending());
          return Next::close;
        }) {}
  std::string url(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(server.port());
  }
};

std::string basic_of(const std::string& up) {
  return "Basic " + base64_encode(up.data(), static_cast<unsigned>(up.size()), true);
}

}  // namespace

TEST_F(TLSFixture, HttpProxyTunnels) {
  Server origin(fixed(reply(200, "origin")));
  SSL_CTX* good = ca_->server_ctx("good");
  Server secure(fixed(reply(200, "secure origin")), good);
  std::string want = basic_of(std::string("user:") + kSentinel);
  ConnectProxy proxy([&](const Request& q) {
    if (q.header("Proxy-Authorization") != want)
      return std::string("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                         "realm=\"p\"\r\nContent-Length: 0\r\n\r\n");
    return std::string("HTTP/1.1 200 Connection established\r\n\r\n");
  });
  Env env({{"http_proxy", proxy.url(std::string("user:") + kSentinel + "@").c_str()}});
  HTTPClient cl;
  HTTPClient::init_from_environment(cl);
  EXPECT_EQ(cl.opener()->name(), "http://user:********@127.0.0.1:" + std::to_string(proxy.server.port()));
  HTTPResponse r;
  HTTPRequest q;
  q.set_url(origin.url("/path?x=1"));
  ASSERT_TRUE(cl.request(q, r, default_auth)) << r.status << r.content;
  EXPECT_EQ(r.content, "origin");
  ASSERT_TRUE(cl.request(q, r, default_auth));  // the tunnel is pooled
  auto preqs = proxy.server.requests();
  ASSERT_EQ(preqs.size(), 2u);
  EXPECT_EQ(preqs[0].method, "CONNECT");
  EXPECT_EQ(preqs[0].target, "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_FALSE(preqs[0].has("Proxy-Authorization"));
  EXPECT_EQ(preqs[1].header("Proxy-Authorization"), want);
  EXPECT_NE(preqs[0].connection, preqs[1].connection);
  EXPECT_EQ(origin.requests().at(0).target, "/path?x=1");
  EXPECT_EQ(origin.request_count(), 2u);
  EXPECT_EQ(origin.connections(), 1);
  // An https target is verified over the tunnel; the credentials go from the start.
  HTTPRequest s;
  s.set_url(secure.url("/", "localhost"));
  ASSERT_TRUE(cl.request(s, r, default_auth)) << r.content;
  EXPECT_EQ(r.content, "secure origin");
  EXPECT_EQ(proxy.server.requests().back().header("Proxy-Authorization"), want);
  EXPECT_EQ(proxy.server.request_count(), 3u);
  // bypass_proxy and no_proxy hosts go direct.
  HTTPRequest d;
  d.set_url(origin.url("/direct"));
  d.bypass_proxy = 1;
  ASSERT_TRUE(cl.request(d, r, default_auth));
  EXPECT_EQ(proxy.server.request_count(), 3u);
  secure.stop();
  SSL_CTX_free(good);
}

TEST(HttpProxy, ScriptedRefusals) {
  struct Case {
    const char* name;
    std::string answer;  // to every CONNECT
    int status;
    std::string content;
  } cases[] = {
      {"digest before basic",
       "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"d\", nonce=\"n\", Basic realm=\"b\"\r\n"
       "Content-Length: 0\r\n\r\n",
       407, "Proxy authentiation failed\n"},
      {"negotiate only", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n",
       407, "Unsupported authentication scheme: negotiate"},
      {"unterminated quote",
       "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"open\r\nContent-Length: 0\r\n\r\n", 407,
       "Failed to parse authentiation challenge: Basic realm=\"open\n"},
      {"forbidden", reply(403, "no way", "", "Forbidden"), 403, "no way"},
      {"bad gateway", reply(502, "upstream down", "", "Bad Gateway"), 502, "upstream down"},
  };
  for (const auto& c : cases) {
    ConnectProxy proxy([&](const Request&) { return c.answer; });
    HTTPClient cl;
    cl.set_opener(make_proxy_opener(cl, proxy.url("u:p@")));
    HTTPResponse r;
    HTTPRequest q;
    q.set_url("http://127.0.0.1:9/x");
    EXPECT_FALSE(cl.request(q, r, default_auth)) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.content, c.content) << c.name;
    // The proxy's refusal names the proxy.
    EXPECT_NE(r.reason.find(" (proxy http://127.0.0.1:" + std::to_string(proxy.server.port()) + ")"),
              std::string::npos)
        << r.reason;
  }
  // Failures of the proxy itself name it: no connection, bytes that are not
  // HTTP, headers without end.
  int closed;
  {
    Server gone(fixed(""));
    closed = gone.port();
  }
  Server noise(fixed(std::string("\x16\x03\x01garbage\r\n\r\n", 14), Next::close));
  Server endless([](Conn& c, Request&) {
    c.send_all("HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 1000000 && c.send_all("X-A: b\r\n"); ++i) {
    }
    return Next::close;
  });
  struct Failure {
    int port;
    std::string text;
  } failures[] = {
      {closed, "Failed to connect: Connection refused\n"},
      {noise.port(), "no valid answer (the connection closed, or the answer was not HTTP or SOCKS)\n"},
      {endless.port(), "Refused an answer with more than 256 header lines or 64 KiB of headers from http://127.0.0.1:" +
                           std::to_string(endless.port()) + "\n"},
  };
  for (const auto& f : failures) {
    HTTPClient cl;
    cl.set_opener(make_proxy_opener(cl, "http://u:pw@127.0.0.1:" + std::to_string(f.port)));
    HTTPRequest q;
    q.set_url("http://127.0.0.1:9/x");
    HTTPResponse r;
    EXPECT_FALSE(cl.request(q, r, default_auth)) << f.text;
    EXPECT_EQ(r.status, 400) << f.text;
    EXPECT_EQ(r.reason, "Failed to open connection") << f.text;
    EXPECT_EQ(r.content, "proxy http://127.0.0.1:" + std::to_string(f.port) + ": " + f.text);
  }
  endless.stop();
  // Two threads meeting a 407 at once both get through with one authentication.
  Server origin(fixed(reply(200, "ok")));
  std::string want = basic_of("u:p");
  ConnectProxy proxy([&](const Request& q) {
    usleep(20000);
    return q.header("Proxy-Authorization") == want
               ? std::string("HTTP/1.1 200 OK\r\n\r\n")
               : std::string("HTTP/1.1 407 A\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n");
  });
  HTTPClient cl;
  auto* opener = static_cast<HTTPProxyOpener*>(make_proxy_opener(cl, proxy.url("u:p@")));
  cl.set_opener(opener);
  std::atomic<int> ok{0};
  std::thread a([&] {
    HTTPRequest q;
    q.set_url(origin.url());
    HTTPResponse r;
    ok += cl.request(q, r, default_auth) && r.content == "ok";
  });
  std::thread b([&] {
    HTTPRequest q;
    q.set_url(origin.url());
    HTTPResponse r;
    ok += cl.request(q, r, default_auth) && r.content == "ok";
  });
  a.join();
  b.join();
  EXPECT_EQ(ok, 2);
  EXPECT_TRUE(opener->has_auth());
}

namespace {

// A SOCKS5 proxy with scripted answers; a success opens the tunnel.
struct SocksProxy {
  int method = 0;              // chosen method
  unsigned char version = 5;   // version of the answers
  int reply_code = 0;
  std::string auth_seen;       // the authentication message received
  std::string connect_seen;    // the connect request received
  std::mutex m;
  Server server;
  SocksProxy()
      : server(Server::RawHandler([this](Conn& c, int) { serve(c); }), 0) {}
  void serve(Conn& c) {
    std::string g, rest;
    if (!c.read_exact(g, 2) || !c.read_exact(rest, static_cast<unsigned char>(g[1]))) return;
    c.send_all(std::string{static_cast<char>(version), static_cast<char>(method)});
    if (version != 5) return;
    if (method == 2) {
      std::string a, ul, u, pl, p;
      if (!c.read_exact(a, 1) || !c.read_exact(ul, 1) || !c.read_exact(u, static_cast<unsigned char>(ul[0])) ||
          !c.read_exact(pl, 1) || !c.read_exact(p, static_cast<unsigned char>(pl[0])))
        return;
      {
        std::lock_guard<std::mutex> gd(m);
        auth_seen = a + ul + u + pl + p;
      }
      c.send_all(std::string("\x01", 1) + (p == "right" || p.empty() ? '\0' : '\x01'));
      if (!(p == "right" || p.empty())) return;
    } else if (method != 0) {
      return;
    }
    std::string head, addr, port;
    if (!c.read_exact(head, 4)) return;
    size_t n = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
    if (head[3] == 3) {
      std::string l;
      c.read_exact(l, 1);
      addr = l;
      n = static_cast<unsigned char>(l[0]);
    }
    std::string a;
    c.read_exact(a, n);
    addr += a;
    c.read_exact(port, 2);
    {
      std::lock_guard<std::mutex> gd(m);
      connect_seen = head + addr + port;
    }
    c.send_all(std::string{5, static_cast<char>(reply_code), 0, 1, 127, 0, 0, 1, 0, 0});
    if (reply_code) return;
    int p = (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
    int up = nettest::connect_loopback(p);
    if (up >= 0) nettest::pump(c, up, c.take_pending());
  }
};

}  // namespace

TEST(HttpSocks, ConnectsAndReportsFailures) {
  Server origin(fixed(reply(200, "via socks")));
  {
    SocksProxy px;
    HTTPClient cl;
    cl.set_opener(make_proxy_opener(cl, "socks5://127.0.0.1:" + std::to_string(px.server.port())));
    HTTPRequest q;
    q.set_url(origin.url("/s"));
    HTTPResponse r;
    ASSERT_TRUE(cl.request(q, r, default_auth)) << r.content;
    EXPECT_EQ(r.content, "via socks");
    EXPECT_EQ(px.connect_seen.substr(0, 8), std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8));
    // A name target travels as a name.
    q.set_url("http://localhost:" + std::to_string(origin.port()) + "/n");
    ASSERT_TRUE(cl.request(q, r, default_auth)) << r.content;
    EXPECT_EQ(px.connect_seen.substr(3, 11), std::string("\x03\x09localhost", 11));
  }
  struct Case {
    int method;
    unsigned char version;
    int reply_code;
    const char* userinfo;
    std::string content;
  } cases[] = {
      {0, 4, 0, "", "Unknown SOCKS version 4\n"},
      {2, 5, 0, "u:wrong@", "Basic auth failed\n"},
      {1, 5, 0, "", "Auth methods not supported\n"},
      {0, 5, 1, "", "General SOCKS server failure\n"},
      {0, 5, 2, "", "Connection not allowed by ruleset\n"},
      {0, 5, 3, "", "Network unreachable\n"},
      {0, 5, 4, "", "Host unreachable\n"},
      {0, 5, 5, "", "Connection refused\n"},
      {0, 5, 6, "", "TTL expired\n"},
      {0, 5, 7, "", "Command not supported\n"},
      {0, 5, 8, "", "Address type not supported\n"},
      {0, 5, 9, "", "SOCKS protocol error\n"},
  };
  for (const auto& c : cases) {
    SocksProxy px;
    px.method = c.method;
    px.version = c.version;
    px.reply_code = c.reply_code;
    HTTPClient cl;
    cl.set_opener(make_proxy_opener(cl, std::string("socks5://") + c.userinfo + "127.0.0.1:" +
                                            std::to_string(px.server.port())));
    HTTPRequest q;
    q.set_url(origin.url());
    HTTPResponse r;
    EXPECT_FALSE(cl.request(q, r, default_auth)) << c.content;
    EXPECT_EQ(r.status, 400) << c.content;
    EXPECT_EQ(r.content, "proxy socks5://127.0.0.1:" + std::to_string(px.server.port()) + ": " + c.content);
  }
  // Method 2 without a user sends empty fields; the right password passes.
  for (const char* userinfo : {"", "u:right@"}) {
    SocksProxy px;
    px.method = 2;
    HTTPClient cl;
    cl.set_opener(make_proxy_opener(cl, std::string("socks5://") + userinfo + "127.0.0.1:" +
                                            std::to_string(px.server.port())));
    HTTPRequest q;
    q.set_url(origin.url());
    HTTPResponse r;
    EXPECT_TRUE(cl.request(q, r, default_auth)) << userinfo << r.content;
    EXPECT_EQ(px.auth_seen, *userinfo ? std::string("\x01\x01u\x05right", 9) : std::string("\x01\x00\x00", 3));
  }
  // Fields past 255 bytes and unknown port names fail before anything is sent.
  SocksProxy px;
  HTTPClient cl;
  cl.set_opener(make_proxy_opener(cl, "socks5://127.0.0.1:" + std::to_string(px.server.port())));
  HTTPRequest q;
  q.set_url("http://" + std::string(300, 'h') + "/x");
  HTTPResponse r;
  EXPECT_FALSE(cl.request(q, r, default_auth));
  EXPECT_EQ(r.content, "SOCKS5 field longer than 255 bytes\n");
  q.set_url("http://127.0.0.1:nosuchservice/x");
  EXPECT_FALSE(cl.request(q, r, default_auth));
  EXPECT_EQ(r.content, "Unknown port nosuchservice\n");
  EXPECT_EQ(px.server.connections(), 0);
  // The route name never shows the password.
  SOCKS5Opener named("h", "1080", "u", kSentinel);
  EXPECT_EQ(named.name(), "socks5://u:********@h:1080");
}

// The one rendering of object URLs for people, and index names of URLs.
TEST(ShownUrl, DropsTheUserPartAndTheQuery) {
  const std::pair<const char*, const char*> one[] = {
      {"http://alice:pw@127.0.0.1:8080/a.bam?token=T", "http://127.0.0.1:8080/a.bam?..."},
      {"https://u@h/a.bam", "https://h/a.bam"},
      {"https://h/a.bam?", "https://h/a.bam?..."},
      {"s3://AK:sk@bkt/k.bam?X-Amz-Signature=s", "s3://bkt/k.bam?..."},
      {"oss://bkt/k.cram", "oss://bkt/k.cram"},
      {"dir/a?b.bam", "dir/a?b.bam"},
      {"ftp://u:p@h/x", "ftp://u:p@h/x"},
  };
  for (const auto& [in, want] : one) EXPECT_EQ(shown_url(std::string(in)), want) << in;
  const std::pair<const char*, const char*> text[] = {
      {"Failed to open http://u:p@h/a.bam?t=1: Input/output error",
       "Failed to open http://h/a.bam?...: Input/output error"},
      {"x https://h/p?q=1, y 'http://a:b@h2:9/q.fa' z.", "x https://h/p?..., y 'http://h2:9/q.fa' z."},
      {"cmdline: braxil sort -i http://u:p@h/a.bam -o o.bam", "cmdline: braxil sort -i http://h/a.bam -o o.bam"},
      {"see ftp://u:p@h/x and s3://b/k?sig=1.", "see ftp://u:p@h/x and s3://b/k?...."},
      {"no url here", "no url here"},
  };
  for (const auto& [in, want] : text) EXPECT_EQ(shown_urls(in), want) << in;
}

TEST(SidecarName, SuffixGoesBeforeTheQueryOfUrlsOnly) {
  struct Case {
    const char* path;
    const char* suffix;
    const char* want;
  } cases[] = {
      {"http://h/a.bam?token=T", ".bai", "http://h/a.bam.bai?token=T"},
      {"https://h:9/d/ref.fa?X-Amz-Signature=s&x=1", ".fai", "https://h:9/d/ref.fa.fai?X-Amz-Signature=s&x=1"},
      {"s3://bkt/k.cram", ".crai", "s3://bkt/k.cram.crai"},
      {"dir/a?b.vcf.gz", ".tbi", "dir/a?b.vcf.gz.tbi"},
      {"http://u:p@h/a.vcf.gz?", ".csi", "http://u:p@h/a.vcf.gz.csi?"},
  };
  for (const Case& c : cases) EXPECT_EQ(sidecar_name(c.path, c.suffix), c.want) << c.path;
  EXPECT_EQ(url_name_end("http://h/a.bam?t"), 14u);
  EXPECT_EQ(url_name_end("a?b"), 3u);
}
