// Settings, clock and digest helpers of the object-storage signers.

#include "base/http/cloud.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>

#include <locale.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strutil.h"

namespace {

std::string setting(const char* var, const char* fallback) {
  const char* v = getenv(var);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::atomic<int64_t (*)()> g_clock{nullptr};

}  // namespace

std::string aws_endpoint_domain() { return setting("PELMORIX_S3_DOMAIN", ".amazonaws.com"); }
std::string oss_endpoint_domain() { return setting("PELMORIX_OSS_DOMAIN", ".aliyuncs.com"); }
std::string aws_metadata_address() { return setting("PELMORIX_AWS_METADATA", "169.254.169.254"); }
std::string ecs_metadata_address() { return setting("PELMORIX_ECS_METADATA", "100.100.100.200"); }

int64_t cloud_now() {
  auto fn = g_clock.load();
  return fn ? fn() : static_cast<int64_t>(time(nullptr));
}

void set_cloud_clock(int64_t (*now)()) { g_clock.store(now); }

std::string hmac_sha256(const std::string& key, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string sha256_digest(const std::string& text) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string hex_lower(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string to_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string to_upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string trim_blanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string md5_base64(const std::string& text) {
  unsigned char out[MD5_DIGEST_LENGTH];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
  return base64_encode(out, n, true);
}

std::string hmac_sha1_base64(const std::string& key, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &n);
  return base64_encode(out, n, true);
}

std::string http_date(int64_t t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
           months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

const char* strptime_c(const char* text, const char* format, struct tm* tm) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c ? strptime_l(text, format, tm, c) : nullptr;
}

bool parse_iso_utc(const std::string& text, int64_t& out) {
  struct tm tm = {};
  const char* end = strptime_c(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (!end || *end) return false;
  out = static_cast<int64_t>(timegm(&tm));
  return true;
}

std::string cloud_home_dir(bool use_env) {
  if (use_env) {
    const char* h = getenv("HOME");
    if (h) return h;
  }
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return {};
}

int file_refresh_check(const std::string& path, int64_t* mtime) {
  if (*mtime + 300 >= cloud_now()) return 1;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  if (static_cast<int64_t>(st.st_mtime) <= *mtime) return 1;
  *mtime = static_cast<int64_t>(st.st_mtime);
  return 0;
}

namespace {

// One warning per file and process when users other than its owner may
// write a credentials file: whoever can write it chooses the keys and the
// endpoints' trust that the run signs with.
void warn_if_others_write(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !(st.st_mode & (S_IWGRP | S_IWOTH))) return;
  static std::mutex lock;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> g(lock);
  if (!warned.insert(path).second) return;
  fprintf(stderr,
          "Warning: the credentials file %s can be changed by users other than its owner (mode %04o); "
          "allow its owner alone to write it (chmod 600)\n",
          path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

int open_credentials_file(const std::string& path, int64_t* mtime, std::ifstream& in) {
  if (mtime) {
    int r = file_refresh_check(path, mtime);
    if (r != 0) return r;
  }
  in.open(path);
  if (!in) return -1;
  warn_if_others_write(path);
  return 0;
}

bool metadata_request(HTTPClient& client, const char* method, const std::string& url,
                      const HTTPHeaders& headers, std::string& content) {
  HTTPRequest q;
  q.set_url(url);
  q.method = method;
  q.bypass_proxy = 1;
  q.close_connection = 1;
  q.headers = headers;
  HTTPResponse r;
  if (!client.request(q, r, default_auth) || r.status != 200) return false;
  content = std::move(r.content);
  return true;
}

std::string map_value(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

int CloudCredentialStore::hand_out(Credentials* out, int rc) const {
  if (out) *out = {access_key_id_, secret_, token_};
  return rc;
}

void CloudCredentialStore::note_refresh_failure(const char* cloud, const char* source) {
  if (warned_) return;
  warned_ = true;
  fprintf(stderr, "Warning: failed to refresh %s credentials from %s; using the last good ones\n", cloud,
          source);
}
