// An HTTP response as it arrives on a connection: status line, headers and
// body (either framing); then the proxy-authentication challenges of the
// "proxy-authenticate" header, if any.
#include <openssl/bio.h>

#include "base/http/http.h"
#include "base/http/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BIO* mem = BIO_new_mem_buf(data, static_cast<int>(size));
  HTTPConnection* conn = HTTPOpener::buffered(mem);
  if (!conn) return 0;
  HTTPRequest request;
  request.method = "GET";
  request.body_limit = 1 << 20;
  HTTPResponse response;
  if (read_status_line(*conn, response) && read_headers(*conn, response.headers))
    read_body(*conn, request, response, false, nullptr);
  delete conn;
  auto it = response.headers.find("proxy-authenticate");
  std::vector<HTTPChallenge> challenges;
  parse_challenges(it == response.headers.end() ? std::string(reinterpret_cast<const char*>(data), size)
                                                 : it->second,
                   challenges);
  return 0;
}
