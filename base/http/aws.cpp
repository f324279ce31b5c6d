// AWS Signature Version 4 and AWS credential discovery.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/exception.h"
#include "base/http/cloud.h"

namespace {

std::mutex g_aws_lock;
std::atomic<AWSCredentialProvider*> g_aws_instance{nullptr};

std::string strip_space(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::string metadata_url(const char* path) { return "http://" + aws_metadata_address() + path; }

}  // namespace

int load_ini_section(const std::string& path, const std::string& section,
                     std::map<std::string, std::string>& map, int64_t* mtime) {
  std::ifstream in;
  if (int r = open_credentials_file(path, mtime, in); r != 0) return r;
  constexpr size_t kMaxLine = 1 << 20;
  std::string raw, key;
  size_t key_indent = 0;
  bool inside = false;
  while (std::getline(in, raw)) {
    if (raw.size() > kMaxLine) return -1;
    std::string line = strip_space(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      inside = strip_space(line.substr(1, line.size() - 2)) == section;
      key.clear();
      continue;
    }
    if (!inside) continue;
    size_t indent = raw.find_first_not_of(" \t");
    if (!key.empty() && indent > key_indent) {
      map[key] += "\n" + line;
      continue;
    }
    size_t sep = line.find_first_of(":=");
    if (sep == std::string::npos) return -1;
    key = strip_space(line.substr(0, sep));
    map[key] = strip_space(line.substr(sep + 1));
    key_indent = indent;
  }
  return 0;
}

int fetch_aws_metadata_credentials(std::map<std::string, std::string>& map, int64_t* expiry) {
  if (expiry && cloud_now() + 299 < *expiry) return 1;
  HTTPClient client;
  HTTPClient::init_from_environment(client);
  HTTPHeaders headers;
  std::string token;
  if (metadata_request(client, "PUT", metadata_url("/latest/api/token"),
                       {{"X-aws-ec2-metadata-token-ttl-seconds", "60"}}, token))
    headers["X-aws-ec2-metadata-token"] = token;
  std::string role, doc;
  if (!metadata_request(client, "GET", metadata_url("/latest/meta-data/iam/security-credentials/"),
                        headers, role) ||
      !metadata_request(client, "GET",
                        metadata_url("/latest/meta-data/iam/security-credentials/") + role, headers, doc))
    return -1;
  nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return -1;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it->is_string()) map[it.key()] = it->get<std::string>();
  if (map_value(map, "Code") != "Success") return -1;
  int64_t t;
  std::string e = map_value(map, "Expiration");
  if (expiry && !e.empty() && parse_iso_utc(e, t)) *expiry = t;
  return 0;
}

AWSCredentialProvider::AWSCredentialProvider(int sources, const char* profile) {
  bool env = sources & kEnvironment;
  const char* v;
  if (profile) {
    profile_ = profile;
    config_section_ = "profile " + profile_;
  } else if (env && (v = getenv("AWS_PROFILE"))) {
    profile_ = v;
    config_section_ = "profile " + profile_;
  } else {
    profile_ = "default";
    config_section_ = "default";
  }
  std::string home = cloud_home_dir(env);
  if (sources & kFiles) {
    std::map<std::string, std::string> m;
    if (env && (v = getenv("AWS_CONFIG_FILE"))) {
      if (load_ini_section(v, config_section_, m, nullptr) != 0)
        throw RuntimeError(std::string("Failed to load from AWS_CONFIG_FILE ") + v);
      config_path_ = v;
    } else if (!home.empty() && load_ini_section(home + "/.aws/config", config_section_, m, nullptr) == 0) {
      config_path_ = home + "/.aws/config";
    }
    if (!m.empty()) {
      access_key_id_ = map_value(m, "aws_access_key_id");
      secret_ = map_value(m, "aws_secret_access_key");
      token_ = map_value(m, "aws_session_token");
      region_ = map_value(m, "region");
    }
    m.clear();
    int64_t t = 0;
    if (env && (v = getenv("AWS_SHARED_CREDENTIALS_FILE"))) {
      if (load_ini_section(v, profile_, m, &t) != 0)
        throw RuntimeError(std::string("Failed to load from AWS_SHARED_CREDENTIALS_FILE ") + v);
      refresh_source_ = v;
      refresh_time_ = t;
    } else if (!home.empty() && load_ini_section(home + "/.aws/credentials", profile_, m, &t) == 0) {
      refresh_source_ = home + "/.aws/credentials";
      refresh_time_ = t;
    }
    if (!m.empty()) {
      access_key_id_ = map_value(m, "aws_access_key_id");
      secret_ = map_value(m, "aws_secret_access_key");
      token_ = map_value(m, "aws_session_token");
    }
  }
  if ((sources & kMetadata) && refresh_source_.empty()) {
    refresh_source_ = ".";
    std::map<std::string, std::string> m;
    if (fetch_aws_metadata_credentials(m, &refresh_time_) != 0) refresh_source_.clear();
    if (!m.empty()) {
      access_key_id_ = map_value(m, "AccessKeyId");
      secret_ = map_value(m, "SecretAccessKey");
      token_ = map_value(m, "Token");
    }
  }
  if (env && (getenv("AWS_ACCESS_KEY_ID") || getenv("AWS_SECRET_ACCESS_KEY"))) {
    const char* id = getenv("AWS_ACCESS_KEY_ID");
    const char* secret = getenv("AWS_SECRET_ACCESS_KEY");
    if (!id || !secret)
      throw RuntimeError(
          "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
    access_key_id_ = id;
    secret_ = secret;
    const char* token = getenv("AWS_SESSION_TOKEN");
    token_ = token ? token : "";
  }
  if (access_key_id_.empty() || secret_.empty())
    throw RuntimeError("No aws credential configured");
  if (env && (v = getenv("AWS_DEFAULT_REGION"))) region_ = v;
  if (region_.empty() && (sources & kMetadata)) {
    HTTPClient client;
    HTTPClient::init_from_environment(client);
    HTTPHeaders headers;
    std::string token, zone;
    if (metadata_request(client, "PUT", metadata_url("/latest/api/token"),
                         {{"X-aws-ec2-metadata-token-ttl-seconds", "60"}}, token))
      headers["X-aws-ec2-metadata-token"] = token;
    if (metadata_request(client, "GET", metadata_url("/latest/meta-data/placement/availability-zone"),
                         headers, zone)) {
      while (!zone.empty() && !(zone.back() >= '0' && zone.back() <= '9')) zone.pop_back();
      region_ = zone;
    }
  }
  if (region_.empty()) region_ = "us-east-1";
}

AWSCredentialProvider* AWSCredentialProvider::instance() {
  return cloud_provider_instance(g_aws_instance, g_aws_lock, kMetadata | kFiles | kEnvironment);
}

int AWSCredentialProvider::get(Credentials* out) {
  if (refresh_source_.empty()) {
    return hand_out(out, 1);
  }
  std::lock_guard<std::mutex> g(g_aws_lock);
  std::map<std::string, std::string> m;
  int rc = 1;
  if (refresh_source_ != ".") {
    int r = load_ini_section(refresh_source_, profile_, m, &refresh_time_);
    if (r == 0 && !map_value(m, "aws_access_key_id").empty() &&
        !map_value(m, "aws_secret_access_key").empty()) {
      access_key_id_ = map_value(m, "aws_access_key_id");
      secret_ = map_value(m, "aws_secret_access_key");
      token_ = map_value(m, "aws_session_token");
    } else if (r != 1) {
      note_refresh_failure("aws", refresh_source_.c_str());
      rc = 0;
    }
  } else {
    int r = fetch_aws_metadata_credentials(m, &refresh_time_);
    if (r == 0 && !map_value(m, "AccessKeyId").empty() && !map_value(m, "SecretAccessKey").empty()) {
      access_key_id_ = map_value(m, "AccessKeyId");
      secret_ = map_value(m, "SecretAccessKey");
      token_ = map_value(m, "Token");
    } else if (r != 1) {
      note_refresh_failure("aws", "instance metadata");
      rc = 0;
    }
  }
  // The last good credentials serve while a refresh fails.
  return hand_out(out, rc);
}

std::string aws_string_to_sign(const std::string& amz_date, const std::string& scope,
                               const std::string& canonical_request) {
  return "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" +
         hex_lower(sha256_digest(canonical_request));
}

std::string aws_signature(const std::string& secret, const std::string& date,
                          const std::string& region, const std::string& service,
                          const std::string& string_to_sign) {
  std::string k = hmac_sha256("AWS4" + secret, date);
  k = hmac_sha256(k, region);
  k = hmac_sha256(k, service);
  k = hmac_sha256(k, "aws4_request");
  return hex_lower(hmac_sha256(k, string_to_sign));
}

std::string aws_canonical_request(const HTTPRequest& r, const std::string& payload_hash,
                                  std::string* signed_headers) {
  std::map<std::string, std::string> canon;
  for (const auto& [k, v] : r.headers) {
    std::string n = to_lower(k);
    if (n == "host" || n == "content-type" || n.compare(0, 6, "x-amz-") == 0) canon[n] = trim_blanks(v);
  }
  std::string names, creq = r.method + "\n" + r.path + "\n" + r.query + "\n";
  for (const auto& [k, v] : canon) {
    creq += k + ":" + v + "\n";
    if (!names.empty()) names += ';';
    names += k;
  }
  creq += "\n" + names + "\n" + payload_hash;
  if (signed_headers) *signed_headers = names;
  return creq;
}

std::string aws_endpoint_url() {
  for (const char* var : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    const char* v = getenv(var);
    if (v && *v) return v;
  }
  return "";
}

void sign_aws_v4(HTTPRequest& r, const std::string& service, const std::string& region,
                 const Credentials& c, bool extend_host) {
  time_t now = static_cast<time_t>(cloud_now());
  struct tm tm;
  gmtime_r(&now, &tm);
  // "%Y%m%dT%H%M%SZ", digits only, without the locale.
  char amz[64];
  snprintf(amz, sizeof amz, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string amz_date = amz, date = amz_date.substr(0, 8);
  std::string payload = hex_lower(sha256_digest(r.body));
  r.headers["X-Amz-Date"] = amz_date;
  r.headers["X-Amz-Content-SHA256"] = payload;
  if (!c.session_token.empty()) r.headers["X-Amz-Security-Token"] = c.session_token;
  r.method = to_upper(r.method);
  std::string domain = aws_endpoint_domain();
  if (extend_host && !ends_with(r.host, domain)) r.host += "." + service + "." + region + domain;
  r.headers["Host"] = r.host;
  std::string signed_headers, creq = aws_canonical_request(r, payload, &signed_headers);
  std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  std::string sig = aws_signature(c.secret_access_key, date, region, service,
                                  aws_string_to_sign(amz_date, scope, creq));
  r.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + c.access_key_id + "/" + scope +
                               ", SignedHeaders=" + signed_headers + ", Signature=" + sig;
}

void AWSAuth::sign(HTTPRequest& request) {
  Credentials c;
  provider_->get(&c);
  sign_aws_v4(request, service_, region_.empty() ? provider_->region() : region_, c, !own_endpoint_);
}

void AWSAuth::follow(HTTPRequest& request, const HTTPResponse& response) {
  auto it = response.headers.find("x-amz-bucket-region");
  if (it != response.headers.end()) {
    size_t p = own_endpoint_ ? std::string::npos : request.host.find("." + service_ + ".");
    if (p != std::string::npos) request.host.erase(p);
    region_ = it->second;
  }
  size_t a = response.content.find("<Endpoint>");
  size_t b = response.content.find("</Endpoint>");
  if (a != std::string::npos && b != std::string::npos && b > a + 10)
    request.host = response.content.substr(a + 10, b - a - 10);
  HTTPAuth::follow(request, response);
}

bool AWSAuth::may_follow(const HTTPRequest& first, const HTTPRequest& target) const {
  if (own_endpoint_) return HTTPAuth::may_follow(first, target);
  if (effective_port(first) != effective_port(target)) return false;
  // A host of the domain, or the bucket of the first host again (cut back
  // by a region answer, extended for the new region when signed).
  const std::string host = to_lower(target.host);
  return ends_with(host, to_lower(aws_endpoint_domain())) ||
         (!host.empty() && to_lower(first.host).rfind(host + "." + service_ + ".", 0) == 0);
}
