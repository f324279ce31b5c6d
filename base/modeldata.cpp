// Model data files; see modeldata.h.
#include "base/jsonparse.h"
#include "base/modeldata.h"
#include "base/modeldata_json.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ar.h"
#include "base/growread.h"
#include "base/strutil.h"

namespace {

// Reads and writes model files: optional '#' header lines, then an envelope that holds the
// deflated model text, normally as base64. An envelope is a 4-byte little-endian length k, an AES
// key of k bytes sealed with RSA, a 16-byte IV and the AES-128-CBC ciphertext. Saving deflates,
// seals to a certificate's public key, optionally signs, and writes last; loading runs the same
// steps backwards and then may parse the text as JSON. Keys come from files named by environment
// variables and are read anew for each use. Failures are reported on standard error, after the
// OpenSSL error queue is cleared.
constexpr int kIvSize = 16;
// CBC padding adds 1 to 16 bytes, so both directions reserve one extra block in their output
// buffers.
constexpr int kBlockSize = 16;
// 1 MiB; the bound also keeps the casts of a key file's length to int and long in range.
constexpr size_t kMaxKeyFileSize = 1 << 20;

// These deleters let every early return release its OpenSSL object.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
// Freeing the context also clears the AES key held in it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Key file bytes, wiped when released.
struct KeyBytes {
  std::vector<unsigned char> data;
  // read_key_file sizes the vector once, while it is empty, so no reallocation leaves an unwiped
  // copy of the key behind.
  ~KeyBytes() {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  }
};

// Never asks for a pass phrase: an encrypted PEM key simply fails to load.
int no_passphrase(char*, int, int, void*) { return 0; }

// Why a key file could not be used.
enum class KeyStatus { kOk, kUnset, kUnreadable, kNotRegular, kExposed, kNotKey };

// Reads the key file named by the environment variable env. A private key
// file must be a regular file that neither group nor others can read. On
// kUnreadable, *err holds the errno of the failure.
KeyStatus read_key_file(const char* env, bool is_private, KeyBytes& out, int* err = nullptr) {
  const char* path = getenv(env);
  // An empty variable counts as unset.
  if (!path || !*path) return KeyStatus::kUnset;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return KeyStatus::kUnreadable;
  }
  struct stat st;
  KeyStatus status = KeyStatus::kOk;
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below. An empty file is refused here as well. For a private key, modes 0640 and 0620 give
  // kExposed, while 0600 passes.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || size_t(st.st_size) > kMaxKeyFileSize)
    status = KeyStatus::kNotRegular;
  else if (is_private && (st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)))
    status = KeyStatus::kExposed;
  if (status == KeyStatus::kOk) {
    out.data.resize(size_t(st.st_size));
    size_t got = 0;
    // read may return fewer bytes than asked, so the loop goes on until the buffer is full. An
    // interrupted call is repeated; end of file, as when the file shrank after fstat, leaves got
    // short and the key is not used.
    while (got < out.data.size()) {
      ssize_t n = ::read(fd, out.data.data() + got, out.data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got != out.data.size()) {
      if (err) *err = errno ? errno : EIO;
      status = KeyStatus::kUnreadable;
    }
  }
  ::close(fd);
  return status;
}

// The public key of the certificate that env names (DER or PEM); RSA only
// unless any is allowed.
PkeyPtr load_certificate_key(const char* env = kModelCertEnv, bool rsa_only = true) {
  KeyBytes bytes;
  if (read_key_file(env, false, bytes) != KeyStatus::kOk) return nullptr;
  const unsigned char* p = bytes.data.data();
  // d2i_X509 moves the pointer it is given, hence the separate p; the PEM attempt starts again
  // from the beginning of the data. A PEM file fails here first and leaves entries in the OpenSSL
  // error queue, which load_model_data and save_model_data clear later.
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, long(bytes.data.size())));
  if (!cert) {
    // The memory BIO reads from bytes without copying it, so bytes must outlive bio.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data.data(), int(bytes.data.size())));
    if (bio) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
  }
  if (!cert) return nullptr;
  // X509_get_pubkey returns a reference of its own, so the key stays valid after cert is freed.
  PkeyPtr key(X509_get_pubkey(cert.get()));
  // Sealing encrypts the AES key with RSA, so other key types are of no use there. The sealer's
  // certificate only verifies signatures and is loaded with rsa_only false.
  if (!key || (rsa_only && EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)) return nullptr;
  return key;
}

// The private key that env names (DER or PEM; traditional or PKCS #8
// layout); RSA only unless any is allowed.
PkeyPtr load_private_key(KeyStatus* status, int* err, const char* env = kModelKeyEnv, bool rsa_only = true) {
  // The result is null whenever *status is not kOk, and key_problem turns that status into the
  // message. *err is set only for kUnreadable.
  KeyBytes bytes;
  *status = read_key_file(env, true, bytes, err);
  if (*status != KeyStatus::kOk) return nullptr;
  const unsigned char* p = bytes.data.data();
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, long(bytes.data.size())));
  if (!key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data.data(), int(bytes.data.size())));
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  }
  // Unparsable data, an encrypted PEM key and a key of a type not allowed here all end as kNotKey.
  if (!key || (rsa_only && EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)) {
    *status = KeyStatus::kNotKey;
    return nullptr;
  }
  return key;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The SHA-256 signature of the envelope bytes with the sealer's key, as
// base64 text; empty on failure.
std::string sign_envelope(EVP_PKEY* key, const std::vector<unsigned char>& env) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t n = 0;
  // The call with a null buffer only asks for the largest signature size, which sizes sig; the
  // second call signs and sets n to the real length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, env.data(), env.size()) != 1)
    return std::string();
  std::vector<unsigned char> sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, env.data(), env.size()) != 1) return std::string();
  // Encodes n bytes, not sig.size(), because some key types, such as ECDSA, can produce a
  // signature shorter than the stated maximum.
  return base64_encode(sig.data(), unsigned(n), true);
}

// Counterpart of sign_envelope: the same digest over the same raw envelope bytes. Text that
// decodes to nothing fails at n > 0. The OpenSSL results are compared with 1 because a negative
// value means an error and would otherwise count as true.
bool verify_envelope(EVP_PKEY* key, const unsigned char* env, size_t size, const std::string& signature) {
  std::vector<char> sig;
  const int n = base64_decode(signature, sig);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return n > 0 && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), size_t(n), env, size) == 1;
}

// The cause of a key-file failure, for the messages of both directions.
std::string key_problem(const char* env, KeyStatus status, int err, const char* kind) {
  // err is used only for kUnreadable, so callers may pass 0 with other statuses. The path is
  // looked up again so that the message shows both the file and the variable that named it.
  const char* path = getenv(env);
  const std::string named = std::string(path ? path : "") + " (" + env + ")";
  switch (status) {
    case KeyStatus::kUnset: return std::string(env) + " is not set; set it to the " + kind;
    case KeyStatus::kUnreadable: return "cannot read " + named + ": " + strerror(err);
    case KeyStatus::kExposed:
      return named + " is readable by group or others; allow its owner alone to read it (chmod 600)";
    case KeyStatus::kNotRegular:
    case KeyStatus::kNotKey: return named + " is not a readable RSA " + kind;
    case KeyStatus::kOk: break;
  }
  return std::string();
}

// Why an envelope did not open.
enum class OpenFailure { kNone, kMalformed, kKey, kForeign, kDamaged };

// Opens an envelope into the compressed model text.
OpenFailure open_envelope(const unsigned char* env, size_t size, std::vector<unsigned char>& plain,
                          KeyStatus* keyStatus, int* keyErr) {
  // The four length bytes must be present, and OpenSSL takes lengths as int, so anything above
  // INT_MAX is refused before the casts below.
  if (size <= 3 || size > size_t(INT_MAX)) return OpenFailure::kMalformed;
  // Lowest byte first, as seal_envelope writes it: 00 01 00 00 gives 256. A value with the top bit
  // set turns negative and is refused next.
  int32_t k = int32_t(uint32_t(env[0]) | uint32_t(env[1]) << 8 | uint32_t(env[2]) << 16 |
                      uint32_t(env[3]) << 24);
  if (k <= 0) return OpenFailure::kMalformed;
  // Computed in 64 bits because k comes from the file and may be huge. With k = 256 and a size of
  // 308, 308 - 4 - 256 - 16 leaves 32 bytes of ciphertext. A negative result means that the key or
  // the IV would run past the end, so this test must come before env is read any further.
  int64_t cipher_len = int64_t(size) - 4 - int64_t(k) - kIvSize;
  if (cipher_len < 0) return OpenFailure::kMalformed;
  // Loaded only after the layout has been checked, so a malformed file is reported as such even
  // when no key is configured.
  PkeyPtr key = load_private_key(keyStatus, keyErr);
  if (!key) return OpenFailure::kKey;
  // The sealed AES key is as long as the RSA key that sealed it.
  if (k != EVP_PKEY_size(key.get())) return OpenFailure::kForeign;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenFailure::kDamaged;
  // Unseals the AES key with the private key and takes the IV that follows it. The length test
  // above cannot tell two key pairs of equal size apart.
  if (!EVP_OpenInit(ctx.get(), EVP_aes_128_cbc(), env + 4, k, env + 4 + k, key.get())) return OpenFailure::kForeign;
  // Decryption may write up to one block more than its input length, hence the extra room; the
  // buffer is trimmed at the end.
  plain.assign(size_t(cipher_len) + kBlockSize, 0);
  int out = 0, fin = 0;
  if (!EVP_OpenUpdate(ctx.get(), plain.data(), &out, env + 4 + k + kIvSize, int(cipher_len)))
    return OpenFailure::kDamaged;
  // Checks and strips the padding. A ciphertext that was cut off or changed usually fails here,
  // leaving partly decrypted text in plain, which load_model_data wipes.
  if (!EVP_OpenFinal(ctx.get(), plain.data() + out, &fin)) return OpenFailure::kDamaged;
  // 32 bytes of ciphertext, for example, hold 16 to 31 bytes of text.
  plain.resize(size_t(out) + size_t(fin));
  return OpenFailure::kNone;
}

// Seals the compressed model text into an envelope.
bool seal_envelope(const std::vector<char>& packed, std::vector<unsigned char>& env) {
  // Leaves room for the padding, so that the int lengths used by OpenSSL cannot overflow.
  if (packed.size() > size_t(INT_MAX) - 4 * kBlockSize) return false;
  PkeyPtr key = load_certificate_key();
  if (!key) return false;
  int k = EVP_PKEY_size(key.get());
  if (k <= 0) return false;
  // An upper bound, trimmed at the end. With k = 256 and 100 packed bytes it is 4 + 256 + 16 + 100
  // + 16 = 392; the ciphertext is padded to 112 bytes, so 388 remain.
  env.assign(4 + size_t(k) + kIvSize + packed.size() + kBlockSize, 0);
  for (int i = 0; i < 4; ++i) env[size_t(i)] = static_cast<unsigned char>(uint32_t(k) >> (8 * i));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  unsigned char* ek = env.data() + 4;
  int ekl = 0;
  EVP_PKEY* recipients[1] = {key.get()};
  // Creates a fresh random AES key and IV, writing the sealed key right after the length and the
  // IV after that. The call takes arrays of recipients; ek and ekl serve as arrays of one.
  if (EVP_SealInit(ctx.get(), EVP_aes_128_cbc(), &ek, &ekl, env.data() + 4 + k, recipients, 1) != 1)
    return false;
  // open_envelope finds the IV from k alone, so a sealed key of any other length would make the
  // file unreadable.
  if (ekl != k) return false;
  unsigned char* out = env.data() + 4 + k + kIvSize;
  int n = 0, fin = 0;
  if (!EVP_SealUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(packed.data()),
                      int(packed.size())))
    return false;
  if (!EVP_SealFinal(ctx.get(), out + n, &fin)) return false;
  env.resize(4 + size_t(k) + kIvSize + size_t(n) + size_t(fin));
  return true;
}

// Reads "lib.a/model" as member "model" of archive "lib.a", splitting at the last slash. On
// failure errno tells why, since load_model_data prints it; a path with no slash, or only a
// leading one, gives ENOENT.
bool read_archive_member(const char* path, std::string& contents) {
  const char* slash = strrchr(path, '/');
  if (!slash || slash == path) {
    errno = ENOENT;
    return false;
  }
  std::string archive(path, size_t(slash - path));
  const char* member = slash + 1;
  size_t member_len = strlen(member);
  ArFile* ar = ar_open(archive.c_str(), "r");
  if (!ar) return false;
  bool ok = false;
  int err = 0;
  ArMember m;
  for (;;) {
    // A nonzero result is a failure with its reason in errno; a null name afterwards means that
    // the archive has no more members.
    if (ar_next_member(ar, &m) != 0) {
      err = errno;
      break;
    }
    if (!m.name) {
      err = ENOENT;
      break;
    }
    // Comparing lengths first keeps "model" from matching "model2". The first member with the name
    // is used.
    if (size_t(m.name_length) == member_len && memcmp(m.name, member, member_len) == 0) {
      // The size in the member's header is only a claim.
      const size_t want = m.size > 0 ? size_t(m.size) : 0;
      contents.clear();
      // Reset so that a value left by an earlier call is not reported as the cause of a failed
      // read.
      errno = 0;
      ok = read_growing(contents, 0, want,
                        [&](char* to, size_t n) { return int64_t(ar_read(ar, &m, to, n)); }) == 1;
      if (!ok) err = errno ? errno : EIO;
      break;
    }
  }
  ar_close(ar);
  // Restored last, because ar_close may change errno.
  if (!ok) errno = err;
  return ok;
}

}  // namespace

bool read_whole_file(const char* path, std::string& contents) {
  FILE* f = fopen(path, "r");
  if (!f) {
    // ENOTDIR means that a parent in the path is a file rather than a directory, which is how a
    // path into an archive looks.
    if (errno == ENOTDIR) return read_archive_member(path, contents);
    return false;
  }
  // A directory opens for reading too, and has no size to read.
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode)) {
    fclose(f);
    // Set after fclose, which may itself change errno.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  bool ok = false;
  if (fseeko(f, 0, SEEK_END) == 0) {
    off_t size = ftello(f);
    if (fseeko(f, 0, SEEK_SET) == 0) {
      // An empty file is a success with empty contents. If ftello fails, size is -1, neither
      // branch runs and ok stays false.
      if (size == 0) {
        contents.clear();
        ok = true;
      } else if (size > 0) {
        contents.resize(size_t(size));
        ok = fread(contents.data(), 1, contents.size(), f) == contents.size();
        // A file that ends early is not a stream error and sets no errno, so EIO is supplied for
        // the caller's message.
        if (!ok && !ferror(f)) errno = EIO;
      }
    }
  }
  int err = errno;
  fclose(f);
  errno = err;
  return ok;
}

// Returns the tail of a sentence that the caller completes with the name of the field; an empty
// string means that the text is acceptable.
std::string model_text_problem(const std::string& text) {
  if (text.size() > kMaxModelTextField)
    return "is " + std::to_string(text.size()) + " bytes long (at most " + std::to_string(kMaxModelTextField) +
           " are accepted)";
  // The unsigned type matters: with a signed char, the UTF-8 bytes from 0x80 up would be negative
  // and be refused as control characters. A tab is refused too.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return "holds a line break or another control character";
  return std::string();
}

// body is assigned only on success, but header is filled before decryption and may hold lines even
// when the result is false. Header lines are appended to what the caller passes in.
bool load_model_data(const char* path, std::string& header, std::string& body) {
  // What is not a file, or too large to be a model, is refused as such
  // before anything is read.
  struct stat st;
  // A failing stat is not an error yet: for a member of an archive it fails with ENOTDIR, and
  // read_whole_file then handles the path.
  if (stat(path, &st) == 0) {
    const char* why = S_ISDIR(st.st_mode)         ? "it is a directory, not a model file"
                      : !S_ISREG(st.st_mode)      ? "it is not a regular file"
                      : size_t(st.st_size) > kMaxModelFileSize ? "it is larger than 512 MiB, more than a model file holds"
                                                               : nullptr;
    if (why) {
      fprintf(stderr, "Failed to load model file %s: %s\n", path, why);
      return false;
    }
  }
  std::string text;
  if (!read_whole_file(path, text)) {
    fprintf(stderr, "Failed to load model file %s: %s\n", path, strerror(errno));
    return false;
  }
  size_t pos = 0;
  std::string signature;
  const size_t tag = strlen(kModelSignatureTag);
  // Takes the leading '#' lines only. In "#a\nQUJD" the first newline is at 2, so "#a\n" goes to
  // header and the envelope starts at 3. Only the first non-empty signature is taken out; further
  // such lines stay in the header.
  while (pos < text.size() && text[pos] == '#') {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // The sealer's signature line is the file's, not the caller's header.
    if (text.compare(pos, tag, kModelSignatureTag) == 0 && signature.empty())
      signature = text.substr(pos + tag, (nl == std::string::npos ? text.size() : nl) - pos - tag);
    else
      header.append(text, pos, end - pos);
    pos = end;
  }
  std::string rest = text.substr(pos);
  std::vector<char> decoded;
  int n = base64_decode(rest, decoded);
  // Points into decoded or rest, so neither may be changed or destroyed until open_envelope is
  // done.
  const unsigned char* env;
  size_t env_size;
  if (n > 0) {
    env = reinterpret_cast<const unsigned char*>(decoded.data());
    env_size = size_t(n);
  } else {
    // No base64 text: the envelope may be stored raw after the header.
    env = reinterpret_cast<const unsigned char*>(rest.data());
    env_size = rest.size();
  }
  // With a trusted sealer configured, only what it signed is opened.
  if (const char* sealer = getenv(kModelSealerCertEnv); sealer && *sealer) {
    // May be of any key type, as it only verifies. This happens before open_envelope, so a refused
    // file never reaches the private key.
    PkeyPtr key = load_certificate_key(kModelSealerCertEnv, false);
    // A null why stands for an unreadable certificate, reported on its own below; an empty string
    // means that the signature holds.
    const char* why = !key ? nullptr
                      : signature.empty() ? " is not signed; only models signed by the sealer whose certificate "
                                            "PELMORIX_MODEL_SEALER_CERT names are accepted"
                      : !verify_envelope(key.get(), env, env_size, signature)
                          ? " is not signed by the sealer whose certificate PELMORIX_MODEL_SEALER_CERT names "
                            "(or was changed after it was signed)"
                          : "";
    ERR_clear_error();
    if (!key) {
      fprintf(stderr, "Failed to decode model data: %s (%s) is not a readable certificate\n", sealer,
              kModelSealerCertEnv);
      return false;
    }
    if (*why) {
      fprintf(stderr, "Failed to decode model data: %s%s\n", path, why);
      return false;
    }
  }
  std::vector<unsigned char> plain;
  std::vector<char> inflated;
  KeyStatus keyStatus = KeyStatus::kOk;
  int keyErr = 0;
  OpenFailure failure = open_envelope(env, env_size, plain, &keyStatus, &keyErr);
  bool too_large = false;
  if (failure == OpenFailure::kNone &&
      !zlib_inflate_to_vector(plain.data(), plain.size(), inflated, kMaxModelTextSize)) {
    failure = OpenFailure::kDamaged;
    // The size of the output is what tells text over the limit from damaged data; both count as
    // kDamaged and differ only in the message.
    too_large = inflated.size() > kMaxModelTextSize;
  }
  // Runs before the failure is examined, so decrypted text left by a failed opening is wiped too.
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  ERR_clear_error();
  if (failure != OpenFailure::kNone) {
    std::string why;
    switch (failure) {
      case OpenFailure::kMalformed: why = std::string(path) + " is truncated or not a model data file"; break;
      case OpenFailure::kKey: why = key_problem(kModelKeyEnv, keyStatus, keyErr, "private key that opens model files"); break;
      case OpenFailure::kForeign:
        why = std::string(path) + " was sealed for another key pair than the private key " + kModelKeyEnv + " names";
        break;
      default:
        why = std::string(path) + (too_large ? " opens to more than 256 MiB of model text; refused"
                                             : " is truncated or damaged");
        break;
    }
    fprintf(stderr, "Failed to decode model data: %s\n", why.c_str());
    return false;
  }
  body.assign(inflated.begin(), inflated.end());
  return true;
}

// Everything that can be refused is settled before the output file is opened, so a failure to seal
// or sign leaves an existing model at path untouched.
bool save_model_data(const char* path, const std::string& header, const std::string& body) {
  // A model sealed while the private key that would open it is exposed could
  // not be opened with that key: refuse before writing anything.
  if (const char* keyPath = getenv(kModelKeyEnv); keyPath && *keyPath) {
    KeyBytes ignored;
    int err = 0;
    // Only an exposed key stops the save. One that is unset, unreadable or no key at all does not,
    // since sealing needs just the certificate.
    if (read_key_file(kModelKeyEnv, true, ignored, &err) == KeyStatus::kExposed) {
      fprintf(stderr, "Failed to encode model data: %s\n",
              key_problem(kModelKeyEnv, KeyStatus::kExposed, err, "private key").c_str());
      return false;
    }
  }
  std::vector<char> packed;
  std::vector<unsigned char> env;
  const bool deflated = zlib_deflate_to_vector(body.data(), body.size(), packed);
  const bool sealed = deflated && seal_envelope(packed, env);
  // Without a usable certificate the message says which settings seal.
  const bool noCertificate = deflated && !sealed && !load_certificate_key();
  ERR_clear_error();
  if (!sealed) {
    const char* cert = getenv(kModelCertEnv);
    // Three cases: something other than the certificate failed, the variable is unset or empty, or
    // the file it names cannot be used.
    if (!noCertificate)
      fprintf(stderr, "Failed to encode model data\n");
    else if (!cert || !*cert)
      fprintf(stderr,
              "Failed to encode model data: no certificate to seal it with; set %s and %s to the certificate and "
              "private key of a key pair\n",
              kModelCertEnv, kModelKeyEnv);
    else
      fprintf(stderr,
              "Failed to encode model data: %s (%s) is not a readable RSA certificate; set %s and %s to the "
              "certificate and private key of a key pair\n",
              kModelCertEnv, cert, kModelCertEnv, kModelKeyEnv);
    return false;
  }
  std::string text = base64_encode(env.data(), unsigned(env.size()), false);
  // Signed by the sealer when its key is configured.
  std::string signature;
  if (const char* signer = getenv(kModelSignerKeyEnv); signer && *signer) {
    KeyStatus status = KeyStatus::kOk;
    int err = 0;
    // Any key type will do here, unlike for the key that opens models.
    PkeyPtr key = load_private_key(&status, &err, kModelSignerKeyEnv, false);
    // Signs the raw envelope, not its base64 text, to match load_model_data, which verifies after
    // decoding.
    if (key) signature = sign_envelope(key.get(), env);
    ERR_clear_error();
    // Covers both a key that did not load and a signing that failed. With a signer configured, the
    // model is not saved unsigned.
    if (signature.empty()) {
      fprintf(stderr, "Failed to encode model data: %s\n",
              key ? "signing failed"
                  : key_problem(kModelSignerKeyEnv, status, err, "private key that signs model files").c_str());
      return false;
    }
  }

  // Opening for writing truncates an existing file, so this waits until all the content is ready.
  FILE* f = fopen(path, "w");
  if (!f) {
    fprintf(stderr, "Failed to create model file %s: %s\n", path, strerror(errno));
    return false;
  }
  std::string head = header;
  // Without the newline, the signature line or the base64 text would join the last header line and
  // be read back as part of it.
  if (!head.empty() && head.back() != '\n') head += '\n';
  if (!signature.empty()) head += kModelSignatureTag + signature + "\n";
  bool ok = fwrite(head.data(), 1, head.size(), f) == head.size() &&
            fwrite(text.data(), 1, text.size(), f) == text.size();
  // Kept before fclose, which may overwrite errno.
  int err = errno;
  // Buffered bytes reach the file only at fclose: its failure is a failed
  // write too.
  if (fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    fprintf(stderr, "Failed to write to model file %s: %s\n", path, strerror(err));
    return false;
  }
  return true;
}

// The caller owns the result and releases it with model_data_free. Null means a failure whose
// message has already been printed.
ParsedModel* load_model_json(const char* path) {
  auto model = std::make_unique<ParsedModel>();
  if (!load_model_data(path, model->header, model->body)) return nullptr;
  try {
    // With false, a syntax error gives a discarded value instead of an exception, tested below.
    // Excessive nesting still throws, because the exception comes from the parser callback.
    model->json = parseJsonBounded(model->body, path, false);
  } catch (const JsonTooDeep& e) {
    fputs(e.what(), stderr);
    return nullptr;
  }
  if (model->json.is_discarded()) {
    fprintf(stderr, "Failed to parse model data\n");
    return nullptr;
  }
  return model.release();
}

// Gives -1 for a null model and 0 when there is no string under key or the copy fails, leaving
// *out untouched; otherwise it returns the length of the string. An empty string also gives 0 but
// sets *out.
int model_data_get_string(ParsedModel* model, const char* key, char** out) {
  if (!model) return -1;
  if (!key || !out || !model->json.is_object()) return 0;
  auto it = model->json.find(key);
  if (it == model->json.end() || !it->is_string()) return 0;
  const std::string& value = it->get_ref<const std::string&>();
  // Allocated by strdup, so the caller releases it with free; it does not depend on the model's
  // lifetime.
  char* copy = strdup(value.c_str());
  if (!copy) return 0;
  *out = copy;
  return int(value.size());
}

// Pairs with the make_unique in load_model_json; a null model is allowed.
void model_data_free(ParsedModel* model) { delete model; }
