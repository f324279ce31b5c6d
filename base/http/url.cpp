// URL rendering for messages and the sidecar names of URL inputs.

#include "base/http/url.h"

#include <cctype>
#include <cstring>

#include "base/http/http.h"

// Turns object URLs into forms fit for messages and works out the names of files beside an object.
// is_object_url is the gate: text without one of the four schemes passes through shown_url and
// url_name_end unchanged or whole. Rendering parses the URL into an HTTPRequest and rebuilds it
// from chosen fields only, so what render does not copy cannot appear. Nothing is shared between
// calls.
bool is_object_url(const std::string& text) {
  for (const char* scheme : {"http://", "https://", "s3://", "oss://"})
    if (text.compare(0, strlen(scheme), scheme) == 0) return true;
  return false;
}

namespace {

std::string render(const HTTPRequest& q, bool query) {
  std::string url = q.scheme + "://" + host_for_header(q.host);
  if (!q.port.empty()) url += ":" + q.port;
  url += q.path;
  if (query) url += "?...";
  return url;
}

}  // namespace

std::string shown_url(const HTTPRequest& q) { return render(q, !q.query.empty()); }

std::string shown_url(const std::string& url) {
  if (!is_object_url(url)) return url;
  HTTPRequest q;
  q.set_url(url);
  // A '?' with nothing after it is still a query mark of the caller's.
  return render(q, url_name_end(url) < url.size());
}

std::string shown_urls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t sep = text.find("://", i);
    if (sep == std::string::npos) break;
    // The scheme: the letters and digits just before "://".
    size_t start = sep;
    while (start > i && isalnum(static_cast<unsigned char>(text[start - 1]))) --start;
    size_t end = text.find_first_of(" \t\r\n\"'", sep);
    if (end == std::string::npos) end = text.size();
    std::string url = text.substr(start, end - start);
    if (!is_object_url(url)) {
      out.append(text, i, sep + 3 - i);
      i = sep + 3;
      continue;
    }
    size_t keep = url.size();
    while (keep > 0 && (url[keep - 1] == ':' || url[keep - 1] == ',' || url[keep - 1] == '.')) --keep;
    out.append(text, i, start - i);
    out += shown_url(url.substr(0, keep));
    out.append(url, keep, std::string::npos);
    i = end;
  }
  out.append(text, i, std::string::npos);
  return out;
}

size_t url_name_end(const std::string& path) {
  if (!is_object_url(path)) return path.size();
  size_t q = path.find('?', path.find("://") + 3);
  return q == std::string::npos ? path.size() : q;
}

std::string sidecar_name(const std::string& path, const std::string& suffix) {
  size_t end = url_name_end(path);
  return path.substr(0, end) + suffix + path.substr(end);
}
