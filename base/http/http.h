// HTTP/1.1 client: request and response records, URL splitting, the client
// call with redirects and rate-limit waits, connections (plain or verified
// TLS) pooled per scheme, host and port, request signers, and the route
// chosen from the proxy variables of the environment.
//
// Failures are reported in the response and by a false result, never by
// exceptions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

typedef struct bio_st BIO;
typedef struct ssl_ctx_st SSL_CTX;

// Names ordered byte-wise and case-sensitively.
using HTTPHeaders = std::map<std::string, std::string>;

struct HTTPResponse;

// Takes the body of a 2xx answer as it arrives, in place of the response's
// content, for callers that consume a body rather than keep it (the bytes
// go straight into the caller's memory). Other answers keep their body in
// content. Not owned by the request.
class HTTPBodySink {
 public:
  virtual ~HTTPBodySink() = default;
  // Called once the headers of a 2xx answer are read; false refuses the
  // body: the exchange fails and the connection is closed unread.
  virtual bool start(const HTTPResponse& response) = 0;
  // Memory for the next body bytes: at most *n, and *n is set to what is
  // granted (0: no more is taken; a longer body fails the exchange).
  virtual char* space(size_t* n) = 0;
  // The first n bytes of the last space now hold body bytes; false stops
  // the exchange as failed.
  virtual bool put(size_t n) = 0;
};

struct HTTPRequest {
  std::string method;
  std::string scheme;
  std::string host;
  std::string port;  // empty: the scheme's default port
  std::string user;
  std::string password;
  std::string path;
  std::string query;
  int32_t bypass_proxy = 0;
  int32_t close_connection = 0;
  HTTPHeaders headers;
  std::string body;
  // Largest 2xx body accepted (0: any; other statuses up to 1 MiB). A
  // longer body fails the exchange and the connection is closed without
  // reading the rest.
  int64_t body_limit = 0;
  // Where a 2xx body goes instead of the response's content (null: content).
  HTTPBodySink* body_sink = nullptr;

  // Splits url into the URL fields and sets method "GET". Always true.
  bool set_url(const std::string& url);
  // Prints the request and response to standard error; credentials masked.
  void dump(const HTTPResponse& response) const;
};

struct HTTPResponse {
  int32_t version = 0;
  int32_t status = 0;
  std::string reason;
  HTTPHeaders headers;  // names lower-cased
  std::string content;
  // Why an exchange failed after it had begun, for messages: "timed out
  // ..." when no byte came within the time-out, "truncated body: ..." when
  // the stream ended before the body's Content-Length. Empty otherwise.
  std::string failure;
};

// Fills every output (cleared first); nothing is decoded or validated.
void parse_url(const std::string& url, std::string& scheme, std::string& host, std::string& port,
               std::string& user, std::string& password, std::string& path, std::string& query);

// The host as a "Host" header or CONNECT target names it: an IPv6 literal
// in brackets, any other host as it is.
std::string host_for_header(const std::string& host);

// Value shown in place of credentials in diagnostics.
extern const char* const kSecretMask;
// Whether a request header carries a credential (masked, never sent in the
// clear after a redirect).
bool is_credential_header(const std::string& name);

// An open connection: a buffering stream over an optional TLS layer over a
// socket stream.
class HTTPConnection {
 public:
  explicit HTTPConnection(BIO* chain, bool tls) : bio_(chain), tls_(tls) {}
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  BIO* bio() const { return bio_; }
  bool tls() const { return tls_; }
  int fd() const;
  // Whether the socket has something to read now (or the test failed).
  bool readable() const;
  // Reads one line up to and including '\n' (at most max bytes): 1, or 0 at
  // the end of the stream, -1 on an error or a longer line.
  int read_line(std::string& line, size_t max);
  bool write_all(const void* data, size_t n);
  bool flush();
  // Like read(2): bytes read, 0 at the end of the stream, -1 on an error.
  long read_some(void* buf, size_t n);
  // Detaches the buffering layer and returns the stream below it.
  BIO* take_chain();
  // Whether a read or write failed because no byte moved within the
  // time-out (http_timeout_seconds).
  bool timed_out() const { return timed_out_; }

 private:
  // Notes a failed read or write that was a time-out.
  void note_failure();

  BIO* bio_;
  bool tls_;
  bool timed_out_ = false;
};

// Seconds a connect, read or write may wait without a byte moving before it
// fails: PELMORIX_HTTP_TIMEOUT (a whole number, 1 or more), else 60. Read
// once per process.
int http_timeout_seconds();

class HTTPAuth {
 public:
  virtual ~HTTPAuth() = default;
  virtual void sign(HTTPRequest& request);
  // Retargets the request to the response's "location".
  virtual void follow(HTTPRequest& request, const HTTPResponse& response);
  // Whether a request that carries credentials, signed for first (its first
  // attempt), may go on to target after a redirect: the same host and port.
  // The signers of the clouds also allow the hosts of their own domains.
  // Asked of the target an answer names and again once it is signed.
  virtual bool may_follow(const HTTPRequest& first, const HTTPRequest& target) const;
};

// Signs nothing; for requests that carry no credentials of a signer.
extern HTTPAuth default_auth;

class BasicAuth : public HTTPAuth {
 public:
  explicit BasicAuth(bool proxy) : proxy_(proxy) {}
  void sign(HTTPRequest& request) override;

 private:
  bool proxy_;
};

// The pool key of a request: scheme, host and port.
std::string pool_key(const HTTPRequest& request);

// "scheme://host:port" (":port" only when a port is given) for messages:
// never a user part, path or query.
std::string origin_text(const std::string& scheme, const std::string& host, const std::string& port);
std::string origin_text(const HTTPRequest& request);
// The port of a request as a number text (the scheme's default for an
// empty one), for comparing two targets.
std::string effective_port(const HTTPRequest& request);

// The direct route; base of the proxy routes.
class HTTPOpener {
 public:
  HTTPOpener();
  virtual ~HTTPOpener();
  HTTPOpener(const HTTPOpener&) = delete;
  HTTPOpener& operator=(const HTTPOpener&) = delete;

  virtual HTTPConnection* connect(HTTPRequest& request, HTTPResponse& response);
  virtual std::string name() const { return "DIRECT"; }

  HTTPConnection* take_pooled(const std::string& key);
  void release_connection(HTTPConnection* conn, const HTTPRequest& request,
                          const HTTPResponse& response);
  // TLS client layer over a stream (verified against host); frees the stream
  // and returns null on failure, with the reason (the verification's result
  // or the TLS library's) in response when one is given. The result has the
  // buffering layer on top.
  HTTPConnection* start_tls(BIO* stream, const std::string& host, HTTPResponse* response = nullptr);
  // Plain stream with the buffering layer on top, or null.
  static HTTPConnection* buffered(BIO* stream);

  // Number of pooled connections (for tests and diagnostics).
  size_t pooled() const;

 protected:
  // The TLS client context, made on first use (thread-safe).
  SSL_CTX* tls_context();

  SSL_CTX* ctx_ = nullptr;
  std::once_flag ctx_once_;
  std::multimap<std::string, HTTPConnection*> pool_;
  mutable std::mutex pool_lock_;
};

// Socket stream to host and service (port text or scheme name), or null
// with the failure in response. Connects, reads and writes on it time out
// after http_timeout_seconds.
BIO* open_socket(const std::string& host, const std::string& service, HTTPResponse& response);

// Whether host is to be reached directly, per no_proxy/NO_PROXY.
bool no_proxy_match(const std::string& host);
// The no-proxy list is read once per process; tests may read it again.
void reload_no_proxy_list();

class HTTPClient {
 public:
  HTTPClient() = default;
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  static void init_from_environment(HTTPClient& client);
  bool request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);
  bool exchange(HTTPRequest& request, HTTPResponse& response);

  HTTPOpener* opener() const { return opener_; }
  void set_opener(HTTPOpener* opener);

 private:
  HTTPOpener* opener_ = nullptr;
};

// Proxy route from a proxy URL, or null for an unsupported scheme.
HTTPOpener* make_proxy_opener(HTTPClient& client, const std::string& url);
// The route of a proxy variable whose scheme is not one of those above:
// every request that would use the proxy fails, naming the proxy (never a
// direct connection in its place); hosts of the no-proxy list and requests
// that bypass proxies connect directly.
HTTPOpener* make_unusable_proxy_opener(const std::string& url, const char* variable);

// The process-wide client of object reads; set up by setup_storage_client
// (idempotent; programs call it at the start of main) and never freed, so
// that no exit path frees it under a running call.
extern HTTPClient* storage_client;
void setup_storage_client();

// Once-per-process set-up: TLS library, no-proxy list, SIGPIPE ignored.
void http_process_setup();

// Message layer, also used by the proxy routes.
bool write_request(HTTPConnection& conn, const HTTPRequest& request);
bool read_status_line(HTTPConnection& conn, HTTPResponse& response);
// False on garbage, and when the header lines pass kMaxHeaderLines or
// kMaxHeaderBytes (then *too_large is set, when given).
bool read_headers(HTTPConnection& conn, HTTPHeaders& headers, bool* too_large = nullptr);
// Frames the body as HTTP/1.1 does. head: the request was HEAD.
// *to_close is set when the body ran to the end of the stream; *too_large
// when the trailer lines of a chunked body pass the header limits.
bool read_body(HTTPConnection& conn, const HTTPRequest& request, HTTPResponse& response,
               bool head, bool* to_close, bool* too_large = nullptr);
bool read_exact(HTTPConnection& conn, std::string& text, int64_t count);
bool read_chunked(HTTPConnection& conn, std::string& text, int64_t limit);

// Longest status or header line accepted.
constexpr size_t kMaxHeaderLine = 64 * 1024;
// Most header lines (continuation lines included) and header bytes of one
// answer (its trailer lines count apart, with the same limits).
constexpr size_t kMaxHeaderLines = 256;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// The reason of the local failure of an answer whose headers pass them.
std::string headers_too_large_reason(const std::string& from);
