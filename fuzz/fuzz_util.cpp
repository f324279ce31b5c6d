/*
 * Gives the fuzz targets their files: one scratch directory per process, made on first use, holds
 * the inputs and the generated key pair. Failures to create or write are thrown as
 * std::runtime_error. makeModelKeys also changes the process environment, so it must run before
 * code that reads those variables.
 */
#include "fuzz/fuzz_util.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "base/exitcleanup.h"
#include "base/modeldata.h"

namespace fuzzutil {

const std::string& scratchDir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pelmorix-fuzz-XXXXXX";
    // mkdtemp replaces the X's inside tmpl, so the string registered for removal and returned is
    // the real directory name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch directory");
    ExitCleanup::add(tmpl.c_str(), ExitCleanup::Directory);
    return tmpl;
  }();
  return dir;
}

std::string writeFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = scratchDir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (size && fwrite(data, 1, size, f) != size) {
    fclose(f);
    throw std::runtime_error("cannot write " + path);
  }
  fclose(f);
  return path;
}

std::pair<std::string, std::string> split(const uint8_t* data, size_t size) {
  if (size < 2) return {std::string(), std::string()};
  size_t rest = size - 2;
  // The modulus is rest + 1 so that the first part can take everything. With 8 bytes after the
  // prefix, bytes 0B 00 give 11 % 9 = 2, so the parts get 2 and 6 bytes.
  size_t first = rest ? (size_t(data[0]) | size_t(data[1]) << 8) % (rest + 1) : 0;
  const char* p = reinterpret_cast<const char*>(data + 2);
  return {std::string(p, first), std::string(p + first, rest - first)};
}

void makeModelKeys() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot make a key pair");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  // An issuer equal to the subject makes the certificate self-signed; signing follows because the
  // signature covers the fields set above.
  X509_set_issuer_name(cert, name);
  if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("cannot sign the certificate");
  const std::string keyPath = scratchDir() + "/model-key.pem", certPath = scratchDir() + "/model-cert.pem";
  FILE* k = fopen(keyPath.c_str(), "w");
  FILE* c = fopen(certPath.c_str(), "w");
  const bool ok = k && c && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) &&
                  PEM_write_X509(c, cert);
  if (k) fclose(k);
  if (c) fclose(c);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot write the key pair");
  chmod(keyPath.c_str(), 0600);
  setenv(kModelKeyEnv, keyPath.c_str(), 1);
  setenv(kModelCertEnv, certPath.c_str(), 1);
}

}  // namespace fuzzutil
