// Proxy routes: CONNECT tunnels through an HTTP proxy (with Basic proxy
// authentication on demand) and SOCKS5 (no authentication, or user name and
// password). Both reach hosts of the no-proxy list, and requests that ask
// for it, directly.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/http/http.h"

struct HTTPChallenge {
  std::string scheme;                         // lower-cased
  std::map<std::string, std::string> params;  // names lower-cased
};

// Parses a "proxy-authenticate" value; false when it is malformed.
bool parse_challenges(const std::string& value, std::vector<HTTPChallenge>& out);

// What both proxy routes keep: the proxy's host and port, and the user name
// and password they offer it.
class ProxyRouteOpener : public HTTPOpener {
 public:
  ProxyRouteOpener(std::string host, std::string port, std::string user, std::string password)
      : host_(std::move(host)), port_(std::move(port)), user_(std::move(user)),
        password_(std::move(password)) {}

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 protected:
  std::string host_, port_, user_, password_;
};

class HTTPProxyOpener : public ProxyRouteOpener {
 public:
  using ProxyRouteOpener::ProxyRouteOpener;
  ~HTTPProxyOpener() override;
  HTTPConnection* connect(HTTPRequest& request, HTTPResponse& response) override;
  // The proxy URL with the password masked.
  std::string name() const override;

  bool has_auth() const { return auth_.load(std::memory_order_acquire) != nullptr; }

 private:
  // A CONNECT exchange on a new connection to the proxy; null on failure.
  // *signed_request tells whether the request carried proxy credentials.
  HTTPConnection* send_connect(HTTPRequest& connect_request, HTTPResponse& response,
                               bool* signed_request);
  // The CONNECT exchanges to a target port; *open is set once the proxy
  // opened the tunnel (a failure after it is the target's).
  HTTPConnection* tunnel(HTTPRequest& request, HTTPResponse& response, int port, bool* open);

  std::atomic<HTTPAuth*> auth_{nullptr};
};

class SOCKS5Opener : public ProxyRouteOpener {
 public:
  using ProxyRouteOpener::ProxyRouteOpener;
  HTTPConnection* connect(HTTPRequest& request, HTTPResponse& response) override;
  std::string name() const override;

 private:
  // The SOCKS5 exchanges to a target port; *open as for the HTTP proxy.
  HTTPConnection* handshake(HTTPRequest& request, HTTPResponse& response, int port, bool* open);
};
