// HTTP CONNECT and SOCKS5 proxy routes, and the route choice from a proxy URL.

#include "base/http/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>

#include <cstdlib>
#include <cstring>

namespace {

bool is_sep(char c) {
  return strchr("\"(),/:;<=>?@[\\]{} \t", c) != nullptr && c != 0;
}
bool is_ws(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void fail_open(HTTPResponse& response, const std::string& text) {
  response.status = 400;
  response.reason = "Failed to open connection";
  response.content = text;
}

// The target port as a number; a name the system does not know fails.
bool target_port(const HTTPRequest& request, HTTPResponse& response, int& port) {
  const std::string& text = request.port.empty() ? request.scheme : request.port;
  if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
    port = atoi(text.c_str());
    if (port <= 65535) return true;
  }
  struct servent se, *res = nullptr;
  char buf[1024];
  if (getservbyname_r(text.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res) {
    port = ntohs(static_cast<uint16_t>(res->s_port));
    return true;
  }
  fail_open(response, "Unknown port " + text + "\n");
  return false;
}

HTTPConnection* open_plain(const std::string& host, const std::string& port,
                           HTTPResponse& response) {
  BIO* s = open_socket(host, port, response);
  return s ? HTTPOpener::buffered(s) : nullptr;
}

bool read_n(HTTPConnection& conn, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    long r = conn.read_some(buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A failure of a proxy route (not of the target behind an open tunnel)
// names the proxy: "proxy scheme://host:port: " before the connection
// failure's text; a proxy's own refusal keeps its status and body and gets
// the proxy after its reason.
void name_proxy(HTTPResponse& response, const std::string& proxy) {
  if (response.status == 0 || (response.status == 400 && response.reason == "Failed to open connection")) {
    std::string text = response.status == 0 || response.content.empty()
                           ? std::string("no valid answer (the connection closed, or the answer was not HTTP or SOCKS)\n")
                           : response.content;
    fail_open(response, "proxy " + proxy + ": " + text);
    return;
  }
  response.reason += " (proxy " + proxy + ")";
}

std::string route_name(const char* scheme, const std::string& host, const std::string& port,
                       const std::string& user, const std::string& password) {
  std::string s = scheme;
  if (!user.empty() || !password.empty())
    s += user + ":" + (password.empty() ? "" : kSecretMask) + "@";
  s += host;
  if (!port.empty()) s += ":" + port;
  return s;
}

}  // namespace

bool parse_challenges(const std::string& s, std::vector<HTTPChallenge>& out) {
  out.clear();
  size_t i = 0, n = s.size();
  auto skip_ws = [&] {
    while (i < n && is_ws(s[i])) ++i;
  };
  auto token = [&](std::string& t) {
    size_t b = i;
    while (i < n && !is_sep(s[i])) ++i;
    size_t len = i - b;
    if (len == 0 || len >= 1024) return false;
    t = s.substr(b, len);
    return true;
  };
  skip_ws();
  if (i == n) return false;
  std::string scheme;
  if (!token(scheme)) return false;
  bool in_params = false;
  for (;;) {
    HTTPChallenge ch;
    ch.scheme = lower(scheme);
    if (in_params || (i < n && is_ws(s[i]))) {
      in_params = false;
      skip_ws();
      bool next = false;
      while (i < n) {
        std::string name;
        if (!token(name)) return false;
        skip_ws();
        if (i == n) {
          // A scheme without parameters at the end of the list.
          out.push_back(ch);
          ch = HTTPChallenge();
          ch.scheme = lower(name);
          break;
        }
        if (s[i] != '=') {
          out.push_back(ch);
          scheme = name;
          next = true;
          if (s[i] == ',') {
            ++i;
            skip_ws();
          } else {
            in_params = true;
          }
          break;
        }
        ++i;
        skip_ws();
        std::string value;
        if (i < n && s[i] == '"') {
          ++i;
          bool closed = false;
          while (i < n) {
            char c = s[i++];
            if (c == '\\') {
              if (i == n) return false;
              value += s[i++];
            } else if (c == '"') {
              closed = true;
              break;
            } else {
              value += c;
            }
            if (value.size() > 1023) return false;
          }
          if (!closed) return false;
        } else if (!token(value)) {
          return false;
        }
        skip_ws();
        if (i < n) {
          if (s[i] != ',') return false;
          ++i;
        }
        ch.params.emplace(lower(name), value);
        skip_ws();
      }
      if (next) {
        if (i == n) {
          HTTPChallenge last;
          last.scheme = lower(scheme);
          out.push_back(last);
          return true;
        }
        if (!in_params && !token(scheme)) return false;
        continue;
      }
      out.push_back(ch);
      return true;
    }
    out.push_back(ch);
    if (i == n) return true;
    if (s[i] != ',') return false;
    ++i;
    skip_ws();
    if (i == n) return true;
    if (!token(scheme)) return false;
  }
}

// ------------------------------------------------------------- HTTP proxy

HTTPProxyOpener::~HTTPProxyOpener() { delete auth_.load(); }

std::string HTTPProxyOpener::name() const {
  return route_name("http://", host_, port_, user_, password_);
}

HTTPConnection* HTTPProxyOpener::send_connect(HTTPRequest& creq, HTTPResponse& response,
                                              bool* signed_request) {
  HTTPConnection* conn = open_plain(host_, port_, response);
  if (!conn) return nullptr;
  HTTPAuth* a = auth_.load(std::memory_order_acquire);
  if (a) a->sign(creq);
  if (signed_request) *signed_request = a != nullptr;
  bool too_large = false;
  if (!write_request(*conn, creq) || !read_status_line(*conn, response) ||
      !read_headers(*conn, response.headers, &too_large) ||
      !read_body(*conn, creq, response, false, nullptr, &too_large)) {
    delete conn;
    if (too_large) {
      response.headers.clear();
      fail_open(response, headers_too_large_reason(origin_text("http", host_, port_ == "http" ? "" : port_)) + "\n");
    }
    return nullptr;
  }
  return conn;
}

HTTPConnection* HTTPProxyOpener::connect(HTTPRequest& request, HTTPResponse& response) {
  if (request.bypass_proxy || no_proxy_match(request.host))
    return HTTPOpener::connect(request, response);
  int port;
  if (!target_port(request, response, port)) return nullptr;
  if (HTTPConnection* c = take_pooled(pool_key(request))) return c;
  bool open = false;
  HTTPConnection* c = tunnel(request, response, port, &open);
  if (!c && !open) name_proxy(response, origin_text("http", host_, port_ == "http" ? "" : port_));
  return c;
}

HTTPConnection* HTTPProxyOpener::tunnel(HTTPRequest& request, HTTPResponse& response, int port,
                                        bool* open) {
  HTTPRequest creq;
  creq.method = "CONNECT";
  creq.scheme = "http";
  creq.host = host_;
  creq.port = port_;
  creq.user = user_;
  creq.password = password_;
  creq.path = host_for_header(request.host) + ":" + std::to_string(port);
  creq.headers["Host"] = host_for_header(request.host);

  bool sent_credentials = false;
  HTTPConnection* conn = send_connect(creq, response, &sent_credentials);
  if (!conn) return nullptr;
  if (response.status == 407) {
    delete conn;
    auto it = response.headers.find("proxy-authenticate");
    if (it == response.headers.end()) return nullptr;
    std::vector<HTTPChallenge> challenges;
    if (!parse_challenges(it->second, challenges)) {
      response.content = "Failed to parse authentiation challenge: " + it->second + "\n";
      return nullptr;
    }
    if (sent_credentials) {
      response.content = "Proxy authentiation failed\n";
      return nullptr;
    }
    response.content.clear();
    // Another thread may have installed the authentication meanwhile.
    bool installed = auth_.load(std::memory_order_acquire) != nullptr;
    for (const auto& c : challenges) {
      if (installed) break;
      if (c.scheme == "basic") {
        // One authentication stays installed; it lives as long as the opener.
        HTTPAuth* fresh = new BasicAuth(true);
        HTTPAuth* expected = nullptr;
        if (!auth_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
          delete fresh;
        installed = true;
        break;
      }
      response.content += "Unsupported authentication scheme: " + c.scheme;
    }
    if (!installed) return nullptr;
    response.headers.clear();
    response.content.clear();
    creq.headers.erase("Proxy-Authorization");
    conn = send_connect(creq, response, nullptr);
    if (!conn) return nullptr;
    if (response.status == 407) {
      delete conn;
      response.content = "Proxy authentiation failed\n";
      return nullptr;
    }
  }
  if (response.status != 200) {
    delete conn;
    return nullptr;
  }
  // The tunnel's "200" is not the request's answer: a TLS failure over it
  // is reported as the connection's failure.
  *open = true;
  response.status = 0;
  response.reason.clear();
  response.headers.clear();
  response.content.clear();
  if (request.scheme != "https") return conn;
  BIO* chain = conn->take_chain();
  delete conn;
  return start_tls(chain, request.host, &response);
}

// ----------------------------------------------------------------- SOCKS5

std::string SOCKS5Opener::name() const {
  return route_name("socks5://", host_, port_, user_, password_);
}

HTTPConnection* SOCKS5Opener::connect(HTTPRequest& request, HTTPResponse& response) {
  if (request.bypass_proxy || no_proxy_match(request.host))
    return HTTPOpener::connect(request, response);
  int port;
  if (!target_port(request, response, port)) return nullptr;
  if (user_.size() > 255 || password_.size() > 255 || request.host.size() > 255) {
    fail_open(response, "SOCKS5 field longer than 255 bytes\n");
    return nullptr;
  }
  if (HTTPConnection* c = take_pooled(pool_key(request))) return c;
  bool open = false;
  HTTPConnection* c = handshake(request, response, port, &open);
  if (!c && !open) name_proxy(response, origin_text("socks5", host_, port_));
  return c;
}

HTTPConnection* SOCKS5Opener::handshake(HTTPRequest& request, HTTPResponse& response, int port,
                                        bool* open) {
  HTTPConnection* conn = open_plain(host_, port_, response);
  if (!conn) return nullptr;
  auto fail = [&](const std::string& text) -> HTTPConnection* {
    delete conn;
    if (!text.empty()) fail_open(response, text);
    return nullptr;
  };
  char text[64];
  std::string msg = user_.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  unsigned char b[4];
  if (!conn->write_all(msg.data(), msg.size()) || !conn->flush() || !read_n(*conn, b, 2))
    return fail("");
  if (b[0] != 5) {
    snprintf(text, sizeof text, "Unknown SOCKS version %d\n", b[0]);
    return fail(text);
  }
  if (b[1] == 2) {
    msg.assign(1, '\x01');
    msg += static_cast<char>(user_.size());
    msg += user_;
    msg += static_cast<char>(password_.size());
    msg += password_;
    if (!conn->write_all(msg.data(), msg.size()) || !conn->flush() || !read_n(*conn, b, 2))
      return fail("");
    if (b[0] != 1) {
      snprintf(text, sizeof text, "Unknown basic auth version %d\n", b[0]);
      return fail(text);
    }
    if (b[1] != 0) return fail("Basic auth failed\n");
  } else if (b[1] != 0) {
    return fail("Auth methods not supported\n");
  }
  msg.assign("\x05\x01\x00", 3);
  unsigned char addr[16];
  if (inet_pton(AF_INET, request.host.c_str(), addr) == 1) {
    msg += '\x01';
    msg.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, request.host.c_str(), addr) == 1) {
    msg += '\x04';
    msg.append(reinterpret_cast<char*>(addr), 16);
  } else {
    msg += '\x03';
    msg += static_cast<char>(request.host.size());
    msg += request.host;
  }
  msg += static_cast<char>(port >> 8);
  msg += static_cast<char>(port & 0xff);
  if (!conn->write_all(msg.data(), msg.size()) || !conn->flush() || !read_n(*conn, b, 4))
    return fail("");
  static const char* const kReplies[] = {
      "General SOCKS server failure", "Connection not allowed by ruleset", "Network unreachable",
      "Host unreachable", "Connection refused", "TTL expired", "Command not supported",
      "Address type not supported"};
  if (b[0] != 5) {
    snprintf(text, sizeof text, "Unknown SOCKS version %d\n", b[0]);
    return fail(text);
  }
  if (b[1] != 0) return fail(b[1] <= 8 ? std::string(kReplies[b[1] - 1]) + "\n" : "SOCKS protocol error\n");
  if (b[2] != 0) return fail("SOCKS protocol error\n");
  unsigned char skip[260];
  size_t n = 0;
  if (b[3] == 1) {
    n = 6;
  } else if (b[3] == 4) {
    n = 18;
  } else if (b[3] == 3) {
    if (!read_n(*conn, skip, 1)) return fail("");
    n = static_cast<size_t>(skip[0]) + 2;
  }
  if (n && !read_n(*conn, skip, n)) return fail("");
  *open = true;
  if (request.scheme != "https") return conn;
  BIO* chain = conn->take_chain();
  delete conn;
  return start_tls(chain, request.host, &response);
}

// ------------------------------------------------------------ route choice

HTTPOpener* make_proxy_opener(HTTPClient&, const std::string& url) {
  if (url.empty()) return nullptr;  // an empty proxy variable means direct
  std::string scheme = "http", rest = url;
  size_t p = url.find("://");
  if (p != std::string::npos) {
    scheme = url.substr(0, p);
    rest = url.substr(p + 3);
  }
  size_t slash = rest.find('/');
  if (slash != std::string::npos) rest.erase(slash);
  std::string user, password, host, port;
  size_t at = rest.find('@');
  if (at != std::string::npos) {
    std::string userpart = rest.substr(0, at);
    rest.erase(0, at + 1);
    size_t colon = userpart.find(':');
    user = userpart.substr(0, colon);
    if (colon != std::string::npos) password = userpart.substr(colon + 1);
  }
  size_t colon = rest.find(':');
  host = rest.substr(0, colon);
  if (colon != std::string::npos) port = rest.substr(colon + 1);
  if (scheme == "http") {
    if (port.empty()) port = "http";
    return new HTTPProxyOpener(host, port, user, password);
  }
  if (scheme == "socks" || scheme == "socks5") {
    if (port.empty()) port = "1080";
    return new SOCKS5Opener(host, port, user, password);
  }
  return nullptr;
}

namespace {

// The route of a proxy variable of a scheme this client does not speak.
class UnusableProxyOpener : public HTTPOpener {
 public:
  UnusableProxyOpener(std::string shown, std::string scheme, const char* variable)
      : shown_(std::move(shown)), scheme_(std::move(scheme)), variable_(variable) {}
  HTTPConnection* connect(HTTPRequest& request, HTTPResponse& response) override {
    if (request.bypass_proxy || no_proxy_match(request.host)) return HTTPOpener::connect(request, response);
    fail_open(response, "proxy " + shown_ + " (" + variable_ + "): the scheme \"" + scheme_ +
                            "\" is not one this client speaks (http://, socks:// or socks5://)\n");
    return nullptr;
  }
  std::string name() const override { return shown_; }

 private:
  std::string shown_, scheme_, variable_;
};

}  // namespace

HTTPOpener* make_unusable_proxy_opener(const std::string& url, const char* variable) {
  std::string scheme, host, port, user, password, path, query;
  parse_url(url, scheme, host, port, user, password, path, query);
  return new UnusableProxyOpener(origin_text(scheme, host, port), scheme, variable);
}
