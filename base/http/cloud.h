// Object-storage signing: AWS Signature Version 4 (`AWSAuth`) and the OSS
// header signature (`AliyunAuth`), with the process-wide credential
// providers (`AWSCredentialProvider`, `AliyunCredentialProvider`), the
// settings of the storage endpoints and metadata services, and the clock the
// signers read.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/http/http.h"

// ------------------------------------------------------------ settings

// Endpoint domains (with their leading dot) and metadata addresses: the
// services' public values, each overridden by one environment variable
// (see the README).
std::string aws_endpoint_domain();   // PELMORIX_S3_DOMAIN, ".amazonaws.com"
std::string oss_endpoint_domain();   // PELMORIX_OSS_DOMAIN, ".aliyuncs.com"
std::string aws_metadata_address();  // PELMORIX_AWS_METADATA, "169.254.169.254"
std::string ecs_metadata_address();  // PELMORIX_ECS_METADATA, "100.100.100.200"

// Seconds since the epoch, from the signers' and providers' clock.
int64_t cloud_now();
// Test seam: replaces the clock (null restores the system clock).
void set_cloud_clock(int64_t (*now)());

// ------------------------------------------------------- support operations

// The value of key in m; empty when m has none.
std::string map_value(const std::map<std::string, std::string>& m, const char* key);
std::string hmac_sha256(const std::string& key, const std::string& text);
std::string sha256_digest(const std::string& text);
std::string hex_lower(const std::string& bytes);
std::string to_lower(std::string s);
std::string to_upper(std::string s);
std::string trim_blanks(const std::string& s);
bool ends_with(const std::string& text, const std::string& suffix);
std::string md5_base64(const std::string& text);
std::string hmac_sha1_base64(const std::string& key, const std::string& text);
// "%Y-%m-%dT%H:%M:%SZ" as UTC; false when it does not parse.
bool parse_iso_utc(const std::string& text, int64_t& out);
// strptime in the C locale, whatever locale the process has set: the names
// of days and months in the texts of the wire are English.
const char* strptime_c(const char* text, const char* format, struct tm* tm);
// t (seconds since the epoch) as "%a, %d %b %Y %H:%M:%S GMT" in UTC, with
// English names whatever the locale.
std::string http_date(int64_t t);

// Shared by the providers: the home directory (HOME when use_env and set,
// else the password database; empty when neither); the re-read rule of a
// file with a recorded modification time (1 unchanged or recorded less than
// 300 s ago, -1 not examinable, 0 changed: the new time is recorded); one
// plain request to a metadata service (proxy bypassed, connection closed),
// true with its body on status 200.
std::string cloud_home_dir(bool use_env);
int file_refresh_check(const std::string& path, int64_t* mtime);
// Opens a credentials file after the re-read rule when mtime is given: 0
// open in in, 1 unchanged, -1 not examinable or not readable.
int open_credentials_file(const std::string& path, int64_t* mtime, std::ifstream& in);
bool metadata_request(HTTPClient& client, const char* method, const std::string& url,
                      const HTTPHeaders& headers, std::string& content);

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

// What both providers hold: the last good credentials, the region, where a
// refresh reads from ("." the instance metadata, a path a file, empty no
// refresh), the profile and the time or expiry of the last read.
class CloudCredentialStore {
 public:
  const std::string& region() const { return region_; }
  const std::string& refresh_source() const { return refresh_source_; }

 protected:
  // The held credentials into out (when not null); returns rc.
  int hand_out(Credentials* out, int rc) const;
  // Warns once for the provider's life that a refresh from source failed.
  void note_refresh_failure(const char* cloud, const char* source);

  std::string access_key_id_, secret_, token_, region_;
  std::string refresh_source_, profile_;
  int64_t refresh_time_ = 0;
  bool warned_ = false;
};

// The process-wide provider held in slot: made on first use with the given
// sources (one even when threads race for it), never freed.
template <class Provider>
Provider* cloud_provider_instance(std::atomic<Provider*>& slot, std::mutex& lock, int sources) {
  Provider* p = slot.load(std::memory_order_acquire);
  if (p) return p;
  auto fresh = std::make_unique<Provider>(sources, nullptr);
  std::lock_guard<std::mutex> g(lock);
  p = slot.load(std::memory_order_acquire);
  if (p) return p;
  slot.store(fresh.get(), std::memory_order_release);
  return fresh.release();
}

// ------------------------------------------------------------------ AWS

// One INI section into map: 0 read, 1 unchanged (with mtime: recorded less
// than 300 s ago, or not modified since), -1 unreadable or a line without a
// separator inside the section. Lines are read whole up to 1 MiB.
int load_ini_section(const std::string& path, const std::string& section,
                     std::map<std::string, std::string>& map, int64_t* mtime);

class AWSCredentialProvider : public CloudCredentialStore {
 public:
  enum { kMetadata = 1, kFiles = 2, kEnvironment = 4 };
  // Discovery; throws RuntimeError with a fixed message.
  AWSCredentialProvider(int sources, const char* profile);
  static AWSCredentialProvider* instance();

  // 1 with credentials; 0 only when nothing good is held. A failed refresh
  // keeps handing out the last good credentials.
  int get(Credentials* out);

 private:
  std::string config_path_, config_section_;
};

// 1 held ones still valid, 0 fetched, -1 failed.
int fetch_aws_metadata_credentials(std::map<std::string, std::string>& map, int64_t* expiry);

// extend_host false: the request's host is an endpoint of its own (an
// S3-compatible store named by AWS_ENDPOINT_URL) and is kept as it is.
void sign_aws_v4(HTTPRequest& request, const std::string& service, const std::string& region,
                 const Credentials& credentials, bool extend_host = true);
// The endpoint of S3 requests that the environment names:
// AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL (empty: the service's own).
std::string aws_endpoint_url();
// The canonical request of a request as the headers stand (host,
// content-type and x-amz-* signed; method, path and query as they are), and
// the names it signs.
std::string aws_canonical_request(const HTTPRequest& request, const std::string& payload_hash,
                                  std::string* signed_headers);
// The string to sign of a canonical request (its lines joined by "\n").
std::string aws_string_to_sign(const std::string& amz_date, const std::string& scope,
                               const std::string& canonical_request);
std::string aws_signature(const std::string& secret, const std::string& date,
                          const std::string& region, const std::string& service,
                          const std::string& string_to_sign);

class AWSAuth : public HTTPAuth {
 public:
  AWSAuth(AWSCredentialProvider* provider, std::string service, std::string region = "")
      : provider_(provider), service_(std::move(service)), region_(std::move(region)) {}
  void sign(HTTPRequest& request) override;
  void follow(HTTPRequest& request, const HTTPResponse& response) override;
  // An endpoint of its own: its host and port only; else the hosts of the
  // S3 endpoint domain (the region hosts) and the bucket name (which the
  // next signing extends) on the same port.
  bool may_follow(const HTTPRequest& first, const HTTPRequest& target) const override;
  const std::string& region() const { return region_; }
  // Requests go to an endpoint of their own (path-style, the host kept).
  void set_own_endpoint(bool own) { own_endpoint_ = own; }

 private:
  AWSCredentialProvider* provider_;
  std::string service_;
  std::string region_;
  bool own_endpoint_ = false;
};

// ------------------------------------------------------------------ OSS

// One profile of the JSON profile file: 0 read, 1 unchanged, -1 otherwise.
int load_aliyun_profile(const std::string& path, const std::string& profile,
                        std::map<std::string, std::string>& map, int64_t* mtime);

class AliyunCredentialProvider : public CloudCredentialStore {
 public:
  enum { kMetadata = 1, kProfile = 2, kEnvironment = 4 };
  AliyunCredentialProvider(int sources, const char* profile);
  static AliyunCredentialProvider* instance();

  int get(Credentials* out);

  // 1 held ones still valid, 0 fetched (all four values replaced together),
  // -1 failed (nothing changed).
  int fetch_metadata_credentials(const std::string& role, int64_t* expiry);

 private:
  std::string role_;
};

void sign_oss(HTTPRequest& request, const std::string& service, const std::string& region,
              const Credentials& credentials);
// The string to sign that sign_oss builds (after it has set the headers).
std::string oss_string_to_sign(const HTTPRequest& request, const std::string& bucket);

class AliyunAuth : public HTTPAuth {
 public:
  AliyunAuth(AliyunCredentialProvider* provider, std::string service)
      : provider_(provider), service_(std::move(service)) {}
  void sign(HTTPRequest& request) override;
  // The hosts of the OSS endpoint domain on the same port.
  bool may_follow(const HTTPRequest& first, const HTTPRequest& target) const override;

 private:
  AliyunCredentialProvider* provider_;
  std::string service_;
};
