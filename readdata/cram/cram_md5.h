// Reference digests of a written CRAM header: every @SQ line without M5 gets
// the MD5 of its reference bases (computed on 16 threads, each through its
// own clone of the reference cache), and every @SQ line gets UR, the
// absolute path of the reference, when the path is known.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <openssl/evp.h>

#include "readdata/cram/cram_structs.h"

class CramRef;

struct ref_md5_job {
  cram_file* fd = nullptr;
  sam_hdr_model* h = nullptr;
  int32_t refIndex = 0;
  int32_t state = 0;  // 0 not computed, 1 computed, -1 failed
  char digest[33] = {0};
  EVP_MD_CTX* md = nullptr;
};

// A worker's share: jobs [first, end) read through cache (none: no work).
struct ref_md5_range {
  ref_md5_job* first = nullptr;
  ref_md5_job* end = nullptr;
  CramRef* cache = nullptr;
  std::exception_ptr error;  // why the range's worker stopped
};

// Bases are read in pieces of this many.
constexpr int64_t REF_MD5_PIECE = int64_t{1} << 22;

// 0 (also when the file has no reference cache), or -1.
int ref_md5_populate(cram_file* fd, sam_hdr_model* h);
// Non-negative, or -1 when a piece of the reference cannot be read; cache
// null reads through the file's own.
int ref_md5_compute(ref_md5_job* job, CramRef* cache);
// Sets M5 (computing it first when needed) and UR (when ref_path is given).
int ref_md5_add_tags(const char* ref_path, sam_hdr_model* h, ref_md5_job* job);
// Thread body: computes its range; a failure is kept in range->error.
void ref_md5_worker(ref_md5_range* range);
// The ranges of ref_md5_populate for these reference lengths: the number
// of references in each of the 16 slots (0 for an empty slot), and whether
// the slot gets a cache of its own.
void ref_md5_split(const int64_t* lengths, int n, int counts[16], bool cached[16]);
// UR value of a reference path: absolute paths as they are, relative ones
// behind the working directory, a URL (http, https, s3, oss) as given
// without its user information and query.
std::string ref_md5_absolute(const char* path);
// A URL without user information ("user:password@") and query.
std::string ref_md5_url_shown(const std::string& url);
