// OSS header signing and OSS credential discovery.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/exception.h"
#include "base/http/cloud.h"
#include "base/strutil.h"

namespace {

std::mutex g_oss_lock;
std::atomic<AliyunCredentialProvider*> g_oss_instance{nullptr};

std::string ecs_url(const std::string& path) { return "http://" + ecs_metadata_address() + path; }

}  // namespace

int load_aliyun_profile(const std::string& path, const std::string& profile,
                        std::map<std::string, std::string>& map, int64_t* mtime) {
  std::ifstream in;
  if (int r = open_credentials_file(path, mtime, in); r != 0) return r;
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json root = nlohmann::json::parse(ss.str(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return -1;
  std::string wanted = profile;
  if (wanted.empty()) {
    auto cur = root.find("current");
    if (cur == root.end() || !cur->is_string()) return -1;
    wanted = cur->get<std::string>();
  }
  auto profiles = root.find("profiles");
  if (profiles == root.end() || !(profiles->is_array() || profiles->is_object())) return -1;
  for (const auto& p : *profiles) {
    if (!p.is_object()) return -1;
    auto name = p.find("name");
    if (name == p.end() || !name->is_string() || name->get<std::string>() != wanted) continue;
    for (auto it = p.begin(); it != p.end(); ++it)
      if (it->is_string()) map[it.key()] = it->get<std::string>();
    return 0;
  }
  return -1;
}

AliyunCredentialProvider::AliyunCredentialProvider(int sources, const char* profile) {
  bool env = sources & kEnvironment;
  const char* v;
  if (profile) profile_ = profile;
  else if (env && (v = getenv("ALI_PROFILE"))) profile_ = v;
  std::string home = cloud_home_dir(env);
  std::map<std::string, std::string> m;
  std::string mode = "EcsRamRole";
  if ((sources & kProfile) && !home.empty()) {
    std::string path = home + "/.aliyun/config.json";
    if (load_aliyun_profile(path, profile_, m, nullptr) == 0) refresh_source_ = path;
    if (!m.empty()) mode = map_value(m, "mode");
  }
  if (mode == "AK" || mode == "StsToken") {
    access_key_id_ = map_value(m, "access_key_id");
    secret_ = map_value(m, "access_key_secret");
    token_ = map_value(m, "sts_token");
    region_ = map_value(m, "region_id");
  } else if (mode == "EcsRamRole") {
    role_ = map_value(m, "ram_role_name");
    region_ = map_value(m, "region_id");
    refresh_source_ = ".";
    if (!(sources & kMetadata) || fetch_metadata_credentials(role_, &refresh_time_) != 0)
      refresh_source_.clear();
  } else {
    throw RuntimeError("Unsupported auth mode " + mode);
  }
  if (access_key_id_.empty() || secret_.empty()) throw RuntimeError("No aliyun credential configured");
  if (region_.empty() && (sources & kMetadata)) {
    HTTPClient client;
    HTTPClient::init_from_environment(client);
    std::string region;
    if (metadata_request(client, "GET", ecs_url("/latest/meta-data/region-id"), {}, region))
      region_ = region;
  }
  if (region_.empty()) region_ = "cn-hangzhou";
  if (mode == "EcsRamRole") region_ += "-internal";
}

int AliyunCredentialProvider::fetch_metadata_credentials(const std::string& role_name,
                                                         int64_t* expiry) {
  if (cloud_now() + 299 < *expiry) return 1;
  HTTPClient client;
  HTTPClient::init_from_environment(client);
  std::string base = ecs_url("/latest/meta-data/ram/security-credentials/");
  std::string role = role_name, doc;
  if (role.empty() && !metadata_request(client, "GET", base, {}, role)) return -1;
  if (!metadata_request(client, "GET", base + role, {}, doc)) return -1;
  nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return -1;
  auto str = [&j](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string code, expiration, id, secret, token;
  if (!str("Code", code) || code != "Success") return -1;
  int64_t new_expiry = *expiry;
  if (j.contains("Expiration")) {
    if (!str("Expiration", expiration)) return -1;
    int64_t t;
    if (parse_iso_utc(expiration, t)) new_expiry = t;
  }
  if (!str("AccessKeyId", id) || !str("AccessKeySecret", secret) || !str("SecurityToken", token))
    return -1;
  // All four together, or nothing.
  access_key_id_ = id;
  secret_ = secret;
  token_ = token;
  *expiry = new_expiry;
  return 0;
}

AliyunCredentialProvider* AliyunCredentialProvider::instance() {
  return cloud_provider_instance(g_oss_instance, g_oss_lock, kMetadata | kProfile | kEnvironment);
}

int AliyunCredentialProvider::get(Credentials* out) {
  if (refresh_source_.empty()) {
    return hand_out(out, 1);
  }
  std::lock_guard<std::mutex> g(g_oss_lock);
  int rc = 1;
  if (refresh_source_ != ".") {
    std::map<std::string, std::string> m;
    int r = load_aliyun_profile(refresh_source_, profile_, m, &refresh_time_);
    std::string mode = map_value(m, "mode");
    if (r == 0 && (mode == "AK" || mode == "StsToken") && !map_value(m, "access_key_id").empty() &&
        !map_value(m, "access_key_secret").empty()) {
      access_key_id_ = map_value(m, "access_key_id");
      secret_ = map_value(m, "access_key_secret");
      token_ = map_value(m, "sts_token");
    } else if (r != 1) {
      if (r < 0) note_refresh_failure("aliyun", refresh_source_.c_str());
      rc = 0;
    }
  } else if (fetch_metadata_credentials(role_, &refresh_time_) < 0) {
    note_refresh_failure("aliyun", "instance metadata");
    rc = 0;
  }
  return hand_out(out, rc);
}

std::string oss_string_to_sign(const HTTPRequest& r, const std::string& bucket) {
  auto get = [&r](const char* k) {
    auto it = r.headers.find(k);
    return it == r.headers.end() ? std::string() : it->second;
  };
  std::string s = r.method + "\n" + get("Content-MD5") + "\n" + get("Content-Type") + "\n" +
                  get("Date") + "\n";
  for (const auto& [k, v] : r.headers) {
    std::string n = to_lower(k);
    if (n.compare(0, 6, "x-oss-") == 0) s += n + ":" + v + "\n";
  }
  s += "/" + bucket + r.path;
  if (!r.query.empty()) {
    std::map<std::string, std::string> items;
    parse_key_values(r.query, items, '&', '=');
    char lead = '?';
    for (const auto& [k, v] : items) {
      s += lead + k + "=" + v;
      lead = '&';
    }
  }
  return s;
}

void sign_oss(HTTPRequest& r, const std::string& service, const std::string& region,
              const Credentials& c) {
  r.headers["Date"] = http_date(cloud_now());
  if (!r.body.empty()) {
    r.headers["Content-MD5"] = md5_base64(r.body);
    r.headers["Content-Type"];  // created empty when missing
  } else {
    r.headers.erase("Content-MD5");
    r.headers.erase("Content-Type");
  }
  if (!c.session_token.empty()) r.headers["X-OSS-Security-Token"] = c.session_token;
  else r.headers.erase("X-OSS-Security-Token");
  r.method = to_upper(r.method);
  std::string domain = oss_endpoint_domain(), bucket;
  if (ends_with(r.host, domain)) {
    bucket = r.host.substr(0, r.host.find('.'));
  } else {
    bucket = r.host;
    r.host += "." + service + "-" + region + domain;
  }
  if (r.path.empty()) r.path = "/";
  r.headers["Host"] = r.host;
  r.headers["Authorization"] =
      "OSS " + c.access_key_id + ":" + hmac_sha1_base64(c.secret_access_key, oss_string_to_sign(r, bucket));
}

void AliyunAuth::sign(HTTPRequest& request) {
  Credentials c;
  provider_->get(&c);
  sign_oss(request, service_, provider_->region(), c);
}

bool AliyunAuth::may_follow(const HTTPRequest& first, const HTTPRequest& target) const {
  return ends_with(to_lower(target.host), to_lower(oss_endpoint_domain())) &&
         effective_port(first) == effective_port(target);
}
