/*
 * Checks how model files are sealed, opened and refused, using both files the library writes and
 * files put together with openssl, base64 and Python's zlib. A decoded envelope is a little-endian
 * 32-bit K, K bytes holding the RSA-encrypted AES key, a 16-byte IV, then the AES-128-CBC
 * ciphertext of the zlib-compressed body; on disk it normally stands as base64 after optional '#'
 * lines. The fixture makes two key pairs once and shares them, with one directory, among its
 * tests. The environment variables that select certificate and key are set before a test and
 * cleared after it, so a test may change them freely.
 */
#include "base/modeldata.h"
#include "base/modeldata_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/strutil.h"
#include "tests/support/test_util.h"

using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::TempDir;
using testutil::write_file;

namespace {

// Quotes a path for the shell. The string itself must hold no single quote, since that would end
// the quoting early.
std::string shq(const std::string& s) { return "'" + s + "'"; }

// Two lower-case digits for each byte, the form openssl enc takes for -K and -iv. The loop
// variable is unsigned so that bytes from 0x80 up index the digit table with 8 to 15 and not with
// a negative number.
std::string to_hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The envelope's length field, lowest byte first: 256 gives 00 01 00 00. Negative values go
// through uint32_t, so -5 gives fb ff ff ff, which the malformed cases rely on.
std::string le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(uint32_t(v) >> (8 * i));
  return s;
}

// A key pair made with the openssl tool: PEM and DER forms of the
// certificate, the private key as PEM, PKCS #8 DER and traditional DER.
struct KeyPair {
  // These are paths inside the shared directory, not file contents.
  std::string cert_pem, cert_der, key_pem, key_pk8, key_trad;
};

// The tag goes in front of the file names, so several pairs can live in one directory. The steps
// are joined with &&, so one failing openssl call fails the whole command. -nodes leaves the key
// without a passphrase, which would otherwise be prompted for.
KeyPair make_key_pair(const TempDir& dir, const std::string& tag) {
  KeyPair k{dir.file(tag + "cert.pem"), dir.file(tag + "cert.der"), dir.file(tag + "key.pem"),
            dir.file(tag + "key.pk8.der"), dir.file(tag + "key.rsa.der")};
  std::string cmd = "umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=pelmorix-test -days 2"
                    " -keyout " + shq(k.key_pem) + " -out " + shq(k.cert_pem) + " 2>/dev/null" +
                    " && openssl x509 -in " + shq(k.cert_pem) + " -outform DER -out " + shq(k.cert_der) +
                    " && openssl pkey -in " + shq(k.key_pem) + " -outform DER -out " + shq(k.key_pk8) +
                    " && openssl rsa -traditional -in " + shq(k.key_pem) + " -outform DER -out " +
                    shq(k.key_trad) + " 2>/dev/null";
  // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used in a
  // function that returns a KeyPair.
  EXPECT_EQ(run(cmd), 0) << cmd;
  // Keys that group or others can read are refused by the library, so the modes are set explicitly
  // and do not depend on what openssl chose.
  for (const auto* p : {&k.key_pem, &k.key_pk8, &k.key_trad}) chmod(p->c_str(), 0600);
  return k;
}

// Holds the key pairs and directory for the whole suite, since generating RSA keys for each test
// would be slow. Files left by one test stay visible to the next, so a test writes the files it
// reads.
class ModelDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // pair_ stays null in this case, which is how SetUp learns that the tool is absent.
    if (!testutil::have_tool("openssl")) return;
    pair_ = new KeyPair(make_key_pair(*dir_, "a-"));
    other_ = new KeyPair(make_key_pair(*dir_, "b-"));
  }
  static void TearDownTestSuite() {
    // Deleting null is harmless, so this also works when openssl was absent and no pair was made.
    delete pair_;
    delete other_;
    delete dir_;
    pair_ = other_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!pair_) PELMORIX_TOOL_MISSING() << "openssl tool not installed";
    use(*pair_);
  }
  void TearDown() override {
    // SetUp sets both again, so a test that points them elsewhere does not affect the next one.
    // The signer and sealer variables are not cleared here; the test that uses them does that
    // itself.
    unsetenv(kModelCertEnv);
    unsetenv(kModelKeyEnv);
  }
  // Selects a pair by its DER certificate and PKCS #8 key. It is callable in the middle of a test,
  // which is how a file sealed for one pair is opened with the other.
  static void use(const KeyPair& k) {
    setenv(kModelCertEnv, k.cert_der.c_str(), 1);
    setenv(kModelKeyEnv, k.key_pk8.c_str(), 1);
  }
  std::string file(const std::string& name) const { return dir_->file(name); }

  // load_model_data with standard error captured.
  static bool load(const std::string& path, std::string& header, std::string& body, std::string* err) {
    // GoogleTest allows one capture of standard error at a time, so a caller must not have its own
    // open when it calls load().
    testing::internal::CaptureStderr();
    bool ok = load_model_data(path.c_str(), header, body);
    *err = testing::internal::GetCapturedStderr();
    return ok;
  }

  static TempDir* dir_;
  static KeyPair* pair_;
  // Stands in for a stranger's key pair when opening fails, and for the sealer's own pair in the
  // signature test.
  static KeyPair* other_;
};

TempDir* ModelDataTest::dir_ = nullptr;
KeyPair* ModelDataTest::pair_ = nullptr;
KeyPair* ModelDataTest::other_ = nullptr;

// The JSON test depends on these values: "name" is a string of 11 characters and "layers" is a
// number, not a string.
const std::string kBody = R"({"name": "germline-v3", "weights": [0.25, -1.5, 3], "layers": 4})";

}  // namespace

// What we write opens with the command-line tools alone: base64, RSA
// decryption of the key, AES-128-CBC, zlib.
TEST_F(ModelDataTest, SavedFileOpensWithOpensslTools) {
  // The 20000 added characters make the base64 run over many lines and the ciphertext over many
  // blocks.
  const std::string body = kBody + testutil::random_text(20000, 4);
  const std::string path = file("saved.model");
  ASSERT_TRUE(save_model_data(path.c_str(), "## pelmorix model 1.0", body));
  const std::string text = read_file(path);
  // rfind with position 0 can match only at the start, so this is a prefix test. The header was
  // given without a newline and must have gained one.
  ASSERT_EQ(text.rfind("## pelmorix model 1.0\n", 0), 0u);

  // Body lines: 64 characters each but the last, every one ended by '\n'.
  std::string b64 = text.substr(strlen("## pelmorix model 1.0\n"));
  ASSERT_FALSE(b64.empty());
  ASSERT_EQ(b64.back(), '\n');
  size_t start = 0, lines = 0;
  while (start < b64.size()) {
    // The text is known to end in a newline, so find always succeeds here and the loop ends
    // exactly at the end of the text.
    size_t nl = b64.find('\n', start);
    size_t len = nl - start;
    if (nl + 1 < b64.size()) EXPECT_EQ(len, 64u) << "line " << lines;
    else EXPECT_LE(len, 64u);
    EXPECT_GT(len, 0u);
    start = nl + 1;
    ++lines;
  }
  EXPECT_GT(lines, 2u);

  write_file(file("saved.b64"), b64);
  ASSERT_EQ(run("base64 -d " + shq(file("saved.b64")) + " > " + shq(file("saved.env"))), 0);
  const std::string env = read_file(file("saved.env"));
  // Length field, RSA block and IV, with at least one byte of ciphertext after them. The reads and
  // substr calls below need this much.
  ASSERT_GT(env.size(), 4u + 256 + 16);
  // Bytes 00 01 00 00 give 1 << 8, that is 256.
  int32_t k = int32_t(uint8_t(env[0]) | uint8_t(env[1]) << 8 | uint8_t(env[2]) << 16 | uint8_t(env[3]) << 24);
  EXPECT_EQ(k, 256);  // RSA-2048 modulus bytes
  write_file(file("saved.ek"), env.substr(4, size_t(k)));
  const std::string iv = env.substr(4 + size_t(k), 16);
  // The ciphertext starts after 4 + K + 16 bytes, at offset 276 when K is 256.
  write_file(file("saved.ct"), env.substr(20 + size_t(k)));
  EXPECT_EQ((env.size() - 20 - size_t(k)) % 16, 0u);

  // Without padding options pkeyutl uses PKCS #1 v1.5 for RSA, so this also fixes the padding the
  // writer must use.
  ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey " + shq(pair_->key_pem) + " -in " + shq(file("saved.ek")) +
                " -out " + shq(file("saved.key"))),
            0);
  const std::string sym = read_file(file("saved.key"));
  ASSERT_EQ(sym.size(), 16u);
  // Given -K and -iv, openssl takes the key as it is: no password derivation and no salt header.
  // It also removes the block padding and fails if that is malformed.
  ASSERT_EQ(run("openssl enc -d -aes-128-cbc -K " + to_hex(sym) + " -iv " + to_hex(iv) + " -in " +
                shq(file("saved.ct")) + " -out " + shq(file("saved.z"))),
            0);
  int st = -1;
  // zlib.decompress raises an error on an incomplete stream or a wrong checksum, which shows up as
  // a non-zero exit status in st.
  std::string plain = run_output(
      "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], \"rb\").read()))' " +
          shq(file("saved.z")),
      &st);
  EXPECT_EQ(st, 0);
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both long strings.
  EXPECT_TRUE(plain == body);

  // And it loads back unchanged.
  std::string header, back, err;
  ASSERT_TRUE(load(path, header, back, &err)) << err;
  EXPECT_EQ(header, "## pelmorix model 1.0\n");
  EXPECT_TRUE(back == body);
  EXPECT_EQ(err, "");
}

// A file assembled by the command-line tools loads, in each of the body
// forms we accept and with each key layout.
TEST_F(ModelDataTest, ToolBuiltFileLoads) {
  const std::string body = kBody;
  write_file(file("tool.txt"), body);
  ASSERT_EQ(run("python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], \"rb\").read()))' " +
                shq(file("tool.txt")) + " > " + shq(file("tool.z"))),
            0);
  const std::string sym = testutil::random_bytes(16, 21), iv = testutil::random_bytes(16, 22);
  write_file(file("tool.key"), sym);
  ASSERT_EQ(run("openssl enc -aes-128-cbc -K " + to_hex(sym) + " -iv " + to_hex(iv) + " -in " +
                shq(file("tool.z")) + " -out " + shq(file("tool.ct"))),
            0);
  ASSERT_EQ(run("openssl pkeyutl -encrypt -certin -inkey " + shq(pair_->cert_pem) + " -in " + shq(file("tool.key")) +
                " -out " + shq(file("tool.ek"))),
            0);
  const std::string ek = read_file(file("tool.ek"));
  // The same layout the previous test takes apart, built here without any of the library's code.
  const std::string env = le32(int32_t(ek.size())) + ek + iv + read_file(file("tool.ct"));
  write_file(file("tool.env"), env);

  const std::string head2 = "# first comment\n# second comment\n";
  struct Case {
    const char* what;
    std::string header, text;
  };
  const std::string wrapped = run_output("base64 -w 64 " + shq(file("tool.env")));
  // -w 0 turns wrapping off, and base64 then prints no newline at the end either.
  const std::string one_line = run_output("base64 -w 0 " + shq(file("tool.env")));
  const std::string wide = run_output("base64 -w 76 " + shq(file("tool.env")));
  ASSERT_FALSE(wrapped.empty());
  const Case cases[] = {
      {"two comment lines", head2, wrapped},
      {"no header", "", wrapped},
      {"single line without newline", head2, one_line},
      {"76-column lines", "#x\n", wide},
      {"raw envelope after header", head2, env},
  };
  // The same envelope is opened with three files that hold the same private key, in five text
  // forms each. Only the key variable changes; the certificate plays no part in opening an
  // unsigned file.
  for (const auto* key : {&pair_->key_pk8, &pair_->key_trad, &pair_->key_pem}) {
    setenv(kModelKeyEnv, key->c_str(), 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " with " + *key);
      write_file(file("tool.model"), c.header + c.text);
      // Starts non-empty, so a loader that appended to the body or left it alone would be noticed.
      std::string header, back = "old contents", err;
      ASSERT_TRUE(load(file("tool.model"), header, back, &err)) << err;
      EXPECT_EQ(back, body);
      // The header comes back byte for byte, with its newlines, and is empty when the file has
      // none. In the raw form the envelope starts with a zero byte, which cannot be taken for
      // another '#' line.
      EXPECT_EQ(header, c.header);
    }
  }
}

TEST_F(ModelDataTest, HeadersRoundTrip) {
  struct Case {
    std::string given, stored;
  };
  // A missing final newline is added, an existing one is not doubled, and an empty header adds no
  // line at all.
  const Case cases[] = {
      {"", ""},
      {"## model without newline", "## model without newline\n"},
      {"# one\n# two\n", "# one\n# two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string path = file("hdr.model");
    ASSERT_TRUE(save_model_data(path.c_str(), c.given, kBody));
    const std::string text = read_file(path);
    EXPECT_EQ(text.substr(0, c.stored.size()), c.stored);
    // Leading '#' lines are read as header, and '#' is not in the base64 alphabet, so the two
    // parts cannot run together. With K = 256 the base64 starts "AAEA".
    EXPECT_NE(text[c.stored.size()], '#');  // the base64 text follows at once
    std::string header, body, err;
    ASSERT_TRUE(load(path, header, body, &err)) << err;
    EXPECT_EQ(header, c.stored);
    EXPECT_EQ(body, kBody);
  }
  // An empty body round-trips too.
  ASSERT_TRUE(save_model_data(file("empty.model").c_str(), "#e", ""));
  // Preset so that success must empty the string, not just leave it untouched.
  std::string header, body = "x", err;
  ASSERT_TRUE(load(file("empty.model"), header, body, &err)) << err;
  EXPECT_EQ(body, "");
}

TEST_F(ModelDataTest, ArchiveMembers) {
  if (!testutil::have_tool("ar")) PELMORIX_TOOL_MISSING() << "ar not installed";
  ASSERT_TRUE(save_model_data(file("germline_model_v3.model").c_str(), "## germline", kBody));
  ASSERT_TRUE(save_model_data(file("odd").c_str(), "#", "{\"n\": 1}"));
  // "odd" goes in first, so reaching the other member means stepping over one. That other name has
  // 23 characters, more than the 16-byte name field of an ar header holds, so ar has to store it
  // in an extended form.
  ASSERT_EQ(run("cd " + shq(dir_->path()) + " && ar rc bundle.a odd germline_model_v3.model"), 0);
  const std::string bundle = file("bundle.a");

  std::string header, body, err;
  ASSERT_TRUE(load(bundle + "/germline_model_v3.model", header, body, &err)) << err;
  EXPECT_EQ(header, "## germline\n");
  EXPECT_EQ(body, kBody);
  std::string contents;
  // The archive/member notation works in read_whole_file itself, and load_model_data accepts the
  // same paths.
  ASSERT_TRUE(read_whole_file((bundle + "/odd").c_str(), contents));
  EXPECT_EQ(contents, read_file(file("odd")));

  // A name that is only the start of a member's name, one that extends it, and one unrelated:
  // members must match by their whole name.
  for (const char* member : {"germline_model_v3", "germline_model_v3.model.bak", "missing"}) {
    SCOPED_TRACE(member);
    std::string path = bundle + "/" + member;
    // Cleared first so that the value checked below was set by this call.
    errno = 0;
    EXPECT_FALSE(read_whole_file(path.c_str(), contents));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(load(path, header, body, &err));
    EXPECT_EQ(err, "Failed to load model file " + path + ": " + strerror(ENOENT) + "\n");
  }
  // A plain file that is not an archive, used as one.
  write_file(file("plain.txt"), "not an archive");
  errno = 0;
  EXPECT_FALSE(read_whole_file(file("plain.txt/member").c_str(), contents));
  // The system reports ENOTDIR for a path that goes through a plain file, so EINVAL tells a file
  // that is not an archive from an absent member.
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(load(file("missing.model"), header, body, &err));
  EXPECT_EQ(err, "Failed to load model file " + file("missing.model") + ": " + strerror(ENOENT) + "\n");
}

// Damaged, foreign and malformed envelopes fail with the decode message and
// never read outside the data (the sanitizers watch).
TEST_F(ModelDataTest, BadEnvelopesFailToDecode) {
  // Saved without a header, so the whole text is base64 and can be decoded directly.
  ASSERT_TRUE(save_model_data(file("good.model").c_str(), "", kBody));
  std::vector<char> env_bytes;
  const std::string good = read_file(file("good.model"));
  ASSERT_GT(base64_decode(good, env_bytes), 0);
  const std::string env(env_bytes.data(), size_t(base64_decode(good, env_bytes)));

  auto b64 = [](const std::string& bytes) { return base64_encode(bytes.data(), unsigned(bytes.size()), false); };
  std::string flipped = env;
  // With 16-byte blocks this byte lies in the last block but one. CBC decryption then garbles that
  // block and flips one bit of the final block.
  flipped[flipped.size() - 20] ^= 0x40;
  struct Case {
    const char* what;
    std::string text;
    const char* cause;  // what the message says after the file name
  };
  // The expected cause when the lengths do not add up or nothing decodes, before decryption can
  // begin.
  const char* kMalformed = " is truncated or not a model data file\n";
  // The expected cause when the layout is intact but the ciphertext does not decrypt and inflate
  // properly.
  const char* kDamaged = " is truncated or damaged\n";
  // The layout needs 4 + K + 16 bytes. "K just beyond" uses size - 19, which asks for size + 1, a
  // single byte too many. The negative and zero lengths must be caught as well, before K serves as
  // an offset.
  const Case cases[] = {
      {"K beyond the data", b64(le32(0x7fffffff) + env.substr(4)), kMalformed},
      {"K just beyond the data", b64(le32(int32_t(env.size()) - 19) + env.substr(4)), kMalformed},
      {"negative K", b64(le32(-5) + env.substr(4)), kMalformed},
      {"K of zero", b64(le32(0) + env.substr(4)), kMalformed},
      {"three bytes", b64("abc"), kMalformed},
      {"empty", "", kMalformed},
      {"header only", "# nothing else\n", kMalformed},
      {"not base64", "#h\n!!!! this is not base64 ~~~~\n", kMalformed},
      {"damaged ciphertext", b64(flipped), kDamaged},
      {"ciphertext not a block multiple", b64(env.substr(0, env.size() - 3)), kDamaged},
  };
  const std::string bad = file("bad.model");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(bad, c.text);
    // A failed load must leave the caller's body as it was.
    std::string header, body = "kept", err;
    EXPECT_FALSE(load(bad, header, body, &err));
    EXPECT_EQ(err, "Failed to decode model data: " + bad + c.cause);
    EXPECT_EQ(body, "kept");
  }
  // A file cut short says that it may be truncated, however the cut falls.
  for (size_t keep : {good.size() / 2, good.size() - 70, size_t(100)}) {
    SCOPED_TRACE(keep);
    write_file(bad, good.substr(0, keep));
    std::string header, body = "kept", err;
    EXPECT_FALSE(load(bad, header, body, &err));
    EXPECT_EQ(err.rfind("Failed to decode model data: " + bad + " is truncated or ", 0), 0u) << err;
  }

  // Sealed for another key pair.
  use(*other_);
  std::string header, body, err;
  EXPECT_FALSE(load(file("good.model"), header, body, &err));
  EXPECT_EQ(err, "Failed to decode model data: " + file("good.model") +
                     " was sealed for another key pair than the private key PELMORIX_MODEL_KEY names\n");
}

TEST_F(ModelDataTest, KeyConfiguration) {
  // Sealed while SetUp's pair is in force, so the failures below come from the key settings alone.
  ASSERT_TRUE(save_model_data(file("k.model").c_str(), "", kBody));
  std::string header, body, err;

  // No private key configured, or an empty, missing or foreign one: the
  // message names the cause.
  const std::string unset = "Failed to decode model data: PELMORIX_MODEL_KEY is not set; set it to the private key "
                            "that opens model files\n";
  // A null value stands for an unset variable, and an empty one must behave the same. "/" and the
  // certificate exist but hold no private key, so they get another message than the path that does
  // not exist.
  const struct {
    const char* value;
    std::string message;
  } keys[] = {
      {nullptr, unset},
      {"", unset},
      {"/nonexistent/key.der", "Failed to decode model data: cannot read /nonexistent/key.der (PELMORIX_MODEL_KEY): " +
                                   std::string(strerror(ENOENT)) + "\n"},
      {"/", "Failed to decode model data: / (PELMORIX_MODEL_KEY) is not a readable RSA private key that opens model "
            "files\n"},
      {pair_->cert_pem.c_str(), "Failed to decode model data: " + pair_->cert_pem +
                                    " (PELMORIX_MODEL_KEY) is not a readable RSA private key that opens model files\n"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.value ? k.value : "(unset)");
    if (k.value) setenv(kModelKeyEnv, k.value, 1);
    else unsetenv(kModelKeyEnv);
    EXPECT_FALSE(load(file("k.model"), header, body, &err));
    EXPECT_EQ(err, k.message);
  }

  // A private key that group or others may read is refused when opening and
  // when sealing (a model sealed then could not be opened with that key).
  const std::string loose = file("loose.der");
  write_file(loose, read_file(pair_->key_pk8));
  const std::string exposed = loose + " (PELMORIX_MODEL_KEY) is readable by group or others; allow its owner alone "
                                      "to read it (chmod 600)\n";
  // Read permission for the group, for others, and for the group together with write. chmod sets
  // the exact mode, unaffected by the umask.
  for (mode_t mode : {0640, 0604, 0660}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(loose.c_str(), mode), 0);
    setenv(kModelKeyEnv, loose.c_str(), 1);
    EXPECT_FALSE(load(file("k.model"), header, body, &err));
    EXPECT_EQ(err, "Failed to decode model data: " + exposed);
    const std::string out = file("exposed.model");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_model_data(out.c_str(), "", kBody));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to encode model data: " + exposed);
    // The key is checked before the output is created, so a refusal leaves no file behind.
    EXPECT_FALSE(testutil::file_exists(out));
  }
  // Owner read alone is enough; the key file need not be writable.
  ASSERT_EQ(chmod(loose.c_str(), 0400), 0);
  EXPECT_TRUE(load(file("k.model"), header, body, &err)) << err;
  EXPECT_TRUE(save_model_data(file("owner-only.model").c_str(), "", kBody));

  // No certificate, or one that is not a certificate: nothing is written.
  for (const char* value : {static_cast<const char*>(nullptr), "key"}) {
    if (!value) unsetenv(kModelCertEnv);
    else setenv(kModelCertEnv, pair_->key_pk8.c_str(), 1);
    const std::string out = file("never.model");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_model_data(out.c_str(), "#", kBody));
    const std::string pair = "set PELMORIX_MODEL_CERT and PELMORIX_MODEL_KEY to the certificate and private key of "
                             "a key pair\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              value ? "Failed to encode model data: PELMORIX_MODEL_CERT (" + pair_->key_pk8 +
                          ") is not a readable RSA certificate; " + pair
                    : "Failed to encode model data: no certificate to seal it with; " + pair);
    EXPECT_FALSE(testutil::file_exists(out));
  }

  // A PEM certificate seals as well.
  setenv(kModelCertEnv, pair_->cert_pem.c_str(), 1);
  // The two variables need not use the same encoding: a PEM certificate works with a traditional
  // DER key of the same pair.
  setenv(kModelKeyEnv, pair_->key_trad.c_str(), 1);
  ASSERT_TRUE(save_model_data(file("pem.model").c_str(), "", kBody));
  EXPECT_TRUE(load(file("pem.model"), header, body, &err)) << err;
  EXPECT_EQ(body, kBody);

  // The file cannot be created.
  testing::internal::CaptureStderr();
  // Certificate and key are valid at this point, so the only thing left to fail is creating the
  // file in a directory that does not exist.
  EXPECT_FALSE(save_model_data(file("no/such/dir.model").c_str(), "", kBody));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to create model file " + file("no/such/dir.model") + ": " + strerror(ENOENT) + "\n");
}

TEST_F(ModelDataTest, JsonInterface) {
  ASSERT_TRUE(save_model_data(file("j.model").c_str(), "## j", kBody));
  // The caller owns the result and releases it with model_data_free.
  ParsedModel* m = load_model_json(file("j.model").c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->header, "## j\n");
  EXPECT_EQ(m->json["layers"], 4);
  char* s = nullptr;
  // Returns the length of the string, 11 for "germline-v3", and stores a newly allocated copy that
  // the caller must free().
  EXPECT_EQ(model_data_get_string(m, "name", &s), 11);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "germline-v3");
  free(s);
  s = nullptr;
  // Zero covers both a value of another type and an absent key, and s is not assigned. A null
  // model gives -1 instead.
  EXPECT_EQ(model_data_get_string(m, "layers", &s), 0);  // not a string
  EXPECT_EQ(model_data_get_string(m, "absent", &s), 0);
  EXPECT_EQ(s, nullptr);
  model_data_free(m);
  EXPECT_EQ(model_data_get_string(nullptr, "name", &s), -1);
  model_data_free(nullptr);

  // Valid JSON whose top level is an array. "name" is an element here and not a key, so the lookup
  // must find nothing.
  ASSERT_TRUE(save_model_data(file("arr.model").c_str(), "", "[\"name\", \"x\"]"));
  m = load_model_json(file("arr.model").c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(model_data_get_string(m, "name", &s), 0);
  model_data_free(m);

  // Sealing does not parse the body, so broken JSON is only noticed when it is loaded as JSON.
  ASSERT_TRUE(save_model_data(file("bad.model").c_str(), "", "{\"name\": "));
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_model_json(file("bad.model").c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse model data\n");
}

// What cannot be a model is refused as such: a directory, a device, a file
// that opens to more model text than any model holds; and the text fields
// that go into outputs are bounded and single-line.
TEST_F(ModelDataTest, LimitsOfWhatAModelHolds) {
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir_->path(), "Failed to load model file " + dir_->path() + ": it is a directory, not a model file\n"},
      {"/dev/null", "Failed to load model file /dev/null: it is not a regular file\n"},
  };
  for (const auto& c : cases) {
    std::string header, body, err;
    EXPECT_FALSE(load(c.path, header, body, &err)) << c.path;
    EXPECT_EQ(err, c.err);
  }
  std::string contents;
  errno = 0;
  EXPECT_FALSE(read_whole_file(dir_->path().c_str(), contents));
  EXPECT_EQ(errno, EISDIR);
  // A sealed file of a few hundred KiB that inflates past the limit stops
  // there.
  std::string huge = "{\"model_id\": \"";
  // The text around the run adds 14 bytes before and 2 after, so the body is 16 bytes over the
  // limit.
  huge.append(kMaxModelTextSize, 'x');
  huge += "\"}";
  ASSERT_TRUE(save_model_data(file("huge.model").c_str(), "", huge));
  // Assigning an empty string gives the large buffer back before the load below needs memory;
  // clear() would normally keep it.
  huge = std::string();
  // Under 4 MiB on disk, which shows that the size of the file says little about the size of its
  // contents; the limit must be applied while inflating.
  EXPECT_LT(read_file(file("huge.model")).size(), size_t(4) << 20);
  std::string header, body, err;
  EXPECT_FALSE(load(file("huge.model"), header, body, &err));
  EXPECT_EQ(err, "Failed to decode model data: " + file("huge.model") + " opens to more than 256 MiB of model text; refused\n");
  // Text fields.
  EXPECT_EQ(model_text_problem(std::string(kMaxModelTextField, 'a')), "");
  EXPECT_EQ(model_text_problem("germline v3.1 (2024)"), "");
  // The limit is inclusive: 1024 bytes pass above, 1025 do not. An empty result means the text is
  // acceptable.
  EXPECT_EQ(model_text_problem(std::string(kMaxModelTextField + 1, 'a')), "is 1025 bytes long (at most 1024 are accepted)");
  // Copied into a VCF, this value would begin a new line that reads as a header record of its own.
  EXPECT_EQ(model_text_problem("a\n##INFO=<ID=X>"), "holds a line break or another control character");
  EXPECT_EQ(model_text_problem("a\tb"), "holds a line break or another control character");
}

// Sealing needs only the certificate; a sealer's signature, checked when its
// certificate is configured, tells a model it sealed from one sealed by
// anyone else. Files without a signature load as before when no sealer is
// configured.
TEST_F(ModelDataTest, OptionalSealerSignature) {
  // The destructor clears the variables even when an ASSERT leaves the test early. Otherwise later
  // tests would sign their files or demand signatures.
  struct Unset {
    ~Unset() {
      unsetenv(kModelSignerKeyEnv);
      unsetenv(kModelSealerCertEnv);
    }
  } unset;
  // The sealer's own key pair is the second one; the model pair seals.
  setenv(kModelSignerKeyEnv, other_->key_pem.c_str(), 1);
  ASSERT_TRUE(save_model_data(file("signed.model").c_str(), "#h", kBody));
  setenv(kModelSignerKeyEnv, pair_->key_pem.c_str(), 1);  // someone else's key
  ASSERT_TRUE(save_model_data(file("other.model").c_str(), "#h", kBody));
  unsetenv(kModelSignerKeyEnv);
  // Sealed with the model certificate but without a signer key, so the file has no signature line.
  ASSERT_TRUE(save_model_data(file("forged.model").c_str(), "#h", "{\"name\": \"forged\"}"));
  const std::string signed_text = read_file(file("signed.model"));
  ASSERT_EQ(signed_text.rfind(std::string("#h\n") + kModelSignatureTag, 0), 0u);
  // The signature of one file over the envelope of another.
  const std::string forged_text = read_file(file("forged.model"));
  // "#h\n" takes 3 characters, so the search starts in the signature line and body_at is the first
  // character after that line.
  const size_t body_at = signed_text.find('\n', 3) + 1;
  // Keeps the header and signature of the first file and appends the second file's envelope
  // without its 3-character header.
  write_file(file("swapped.model"), signed_text.substr(0, body_at) + forged_text.substr(3));

  std::string header, body, err;
  // With no sealer configured signatures are not checked, so even the mismatched one loads. The
  // signature line never appears in the returned header.
  for (const char* f : {"signed.model", "other.model", "forged.model", "swapped.model"}) {
    header.clear();
    EXPECT_TRUE(load(file(f), header, body, &err)) << f << err;  // no sealer configured
    EXPECT_EQ(header, "#h\n") << f;
  }
  setenv(kModelSealerCertEnv, other_->cert_pem.c_str(), 1);
  header.clear();
  ASSERT_TRUE(load(file("signed.model"), header, body, &err)) << err;
  EXPECT_EQ(header, "#h\n");
  // The last file loaded before held the forged body, so this value must come from the signed
  // file.
  EXPECT_EQ(body, kBody);
  struct Case {
    const char* file;
    std::string why;
  } cases[] = {
      {"forged.model", " is not signed; only models signed by the sealer whose certificate PELMORIX_MODEL_SEALER_CERT "
                       "names are accepted"},
      {"other.model", " is not signed by the sealer whose certificate PELMORIX_MODEL_SEALER_CERT names (or was "
                      "changed after it was signed)"},
      {"swapped.model", " is not signed by the sealer whose certificate PELMORIX_MODEL_SEALER_CERT names (or was "
                        "changed after it was signed)"},
  };
  for (const auto& c : cases) {
    body = "kept";
    EXPECT_FALSE(load(file(c.file), header, body, &err)) << c.file;
    EXPECT_EQ(err, "Failed to decode model data: " + file(c.file) + c.why + "\n");
    EXPECT_EQ(body, "kept");
  }
}

// Needs no key pair, so it stands outside the fixture and runs without openssl.
TEST(ReadWholeFileTest, PlainFiles) {
  TempDir dir;
  std::string contents = "stale";
  write_file(dir.file("empty"), "");
  ASSERT_TRUE(read_whole_file(dir.file("empty").c_str(), contents));
  EXPECT_EQ(contents, "");
  // Random bytes include zeros and newlines, and the odd length is no multiple of a usual buffer
  // size, so the last read is a partial one.
  const std::string data = testutil::random_bytes(100001, 5);
  write_file(dir.file("data"), data);
  ASSERT_TRUE(read_whole_file(dir.file("data").c_str(), contents));
  EXPECT_TRUE(contents == data);
  errno = 0;
  EXPECT_FALSE(read_whole_file(dir.file("missing").c_str(), contents));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // The only slash is the leading one, so splitting at it leaves no archive name. The result must
  // be the plain "no such file" error.
  EXPECT_FALSE(read_whole_file("/plainname-without-slash-member", contents));
  EXPECT_EQ(errno, ENOENT);
}
