// Model data files: trained models and parameter sets, stored sealed.
//
// A model data file is a few comment lines ('#') followed by the base64 text
// (64-character lines) of an envelope around the zlib-compressed model text:
//
//   int32 K (little-endian) | K bytes: AES key sealed with the certificate's
//   RSA key | 16 bytes IV | AES-128-CBC ciphertext (PKCS #7 padding)
//
// The key pair is deployment configuration, never part of the program: the
// certificate (X.509, DER or PEM) that seals is named by the environment
// variable PELMORIX_MODEL_CERT, the matching RSA private key (DER or PEM,
// traditional or PKCS #8 layout) that opens by PELMORIX_MODEL_KEY. The
// private key file must not be readable by group or others. Both are read
// afresh on every call.
//
// A path "archive/member" whose archive is an ar file names that member.
// Failures are reported by the result after one message on standard error.
#pragma once

#include <string>

// Environment variables naming the key material.
inline constexpr const char* kModelCertEnv = "PELMORIX_MODEL_CERT";
inline constexpr const char* kModelKeyEnv = "PELMORIX_MODEL_KEY";

// Sealing keeps a model's content secret but needs only the certificate, so
// it does not tell who sealed it. Optionally a sealer signs what it seals:
// with PELMORIX_MODEL_SIGNER_KEY (the sealer's own private key, RSA or EC,
// owner-only) set, a saved file gets one more header line, the tag and the
// base64 SHA-256 signature of the envelope bytes. With
// PELMORIX_MODEL_SEALER_CERT (that sealer's certificate) set, a file is
// opened only when that line holds a signature that the certificate's key
// verifies; unset, the line is not consulted, and files without it load as
// before. The line is never part of the header handed to callers.
inline constexpr const char* kModelSignerKeyEnv = "PELMORIX_MODEL_SIGNER_KEY";
inline constexpr const char* kModelSealerCertEnv = "PELMORIX_MODEL_SEALER_CERT";
inline constexpr const char* kModelSignatureTag = "##PelmorixModelSignature=";

// Reads a whole file, or the member of an ar archive named "archive/member".
// False with errno set on failure (ENOENT for a missing member).
bool read_whole_file(const char* path, std::string& contents);

// Loads a model data file: its leading comment lines go to header, the opened
// and inflated model text to body.
bool load_model_data(const char* path, std::string& header, std::string& body);

// Writes body as a model data file after the header text (a newline is added
// to a header that lacks one).
bool save_model_data(const char* path, const std::string& header, const std::string& body);

// A loaded model with its body parsed as JSON (its members are in
// base/modeldata_json.h, so that this header does not bring in the JSON
// library).
struct ParsedModel;

// Loads and parses a model; null on failure. Free with model_data_free.
ParsedModel* load_model_json(const char* path);

// For a JSON object holding key with a string value: *out = strdup of the
// value (the caller frees it) and its length is returned. 0 when there is no
// such string, -1 for a null model.
int model_data_get_string(ParsedModel* model, const char* key, char** out);

void model_data_free(ParsedModel* model);

// Limits of what a model data file may hold: the file itself, the model text
// it opens to, and a text field that goes into outputs (a model ID, a name).
inline constexpr size_t kMaxModelFileSize = size_t{512} << 20;
inline constexpr size_t kMaxModelTextSize = size_t{256} << 20;
inline constexpr size_t kMaxModelTextField = 1024;

// Empty when text may stand as a model's ID or name: at most
// kMaxModelTextField bytes, without a line break or other control character
// (it is written into the header lines of outputs); else why not, as a
// phrase for the caller's message.
std::string model_text_problem(const std::string& text);
