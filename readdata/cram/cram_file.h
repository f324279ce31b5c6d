// The open CRAM stream: open, close, options, version checks, error texts,
// and the SAM header model the file keeps.
#pragma once

#include <cstdint>

#include "readdata/cram/cram_structs.h"

class IOHandle;

// Option codes.
enum cram_option {
  CRAM_OPT_DECODE_MD = 0, CRAM_OPT_PREFIX = 1, CRAM_OPT_VERBOSITY = 2, CRAM_OPT_SEQS_PER_SLICE = 3,
  CRAM_OPT_SLICES_PER_CONTAINER = 4, CRAM_OPT_RANGE = 5, CRAM_OPT_VERSION = 6, CRAM_OPT_EMBED_REF = 7,
  CRAM_OPT_IGNORE_MD5 = 8, CRAM_OPT_MULTI_SEQ_PER_SLICE = 10, CRAM_OPT_NO_REF = 11, CRAM_OPT_USE_BZIP2 = 12,
  CRAM_OPT_SHARED_REF = 13, CRAM_OPT_USE_LZMA = 16, CRAM_OPT_USE_RANS = 17, CRAM_OPT_REQUIRED_FIELDS = 18,
  CRAM_OPT_BASES_PER_SLICE = 19, CRAM_OPT_STORE_MD = 20, CRAM_OPT_STORE_NM = 21, CRAM_OPT_USE_TOK = 22,
  CRAM_OPT_USE_FQZ = 23, CRAM_OPT_USE_ARITH = 24, CRAM_OPT_IGNORE_CRC32 = 101, CRAM_OPT_COMPRESSION_LEVEL = 102
};

// The value of an option: an integer, a text (prefix, version) or a range.
struct cram_opt_value {
  int i = 0;
  const char* s = nullptr;
  int32_t ref_id = 0, start = 0, end = 0;
};

// 0, or -1 with the version message on standard error.
int cram_version_check(int version, bool for_writing);

// Opens path ("r", "w", "w9", "rc", "wc", ...); none on failure.
cram_file* cram_open(const char* path, const char* mode);
// Over an open stream; on failure the caller still owns the stream.
cram_file* cram_dopen(IOHandle* fp, const char* path, const char* mode);
// Writes any pending container and the end-of-file container (write mode),
// closes the stream and frees the file. -1 leaves the file allocated.
int cram_close(cram_file* fd);
// Frees a file whose close failed, closing its stream if still open.
void cram_discard(cram_file* fd);
int cram_set_option(cram_file* fd, int code, const cram_opt_value& v);
// Seeks the stream; a failed forward relative seek skips by reading.
int cram_seek(cram_file* fd, int64_t offset, int whence);
// The message for the file's error word.
const char* cramf_error_text(cram_file* fd);
// Maps an option name to its code; -1 when unknown.
int cram_option_code(const char* name);

#include "readdata/cram/cram_header.h"
