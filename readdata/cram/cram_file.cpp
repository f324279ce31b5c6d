/*
 * Opens, configures, seeks and closes one CRAM stream held in a cram_file. cram_open makes the
 * stream and hands it to cram_dopen, which reads the file definition and header when reading, or
 * sets up a new definition when writing, and then derives the codec switches from the version.
 * Options overwrite those fields afterwards. cram_close finishes the output before it frees
 * anything; if it fails, the file still exists and cram_discard releases it.
 */
#include "readdata/cram/cram_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode_container.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_seek.h"
#include "readdata/cram/cramref.h"
#include "readdata/iohandle.h"

// Versions are packed as major * 256 + minor, so 3.1 is 0x301 and plain integer comparison orders
// them. Writing takes 3.0 and 3.1; reading starts lower, at 2.1 (0x201), and also ends at 3.1.
int cram_version_check(int version, bool for_writing) {
  int major = version >> 8, minor = version & 0xff;
  if (for_writing) {
    if (version < 0x300) {
      std::fprintf(stderr, "Output cram version %d.%d is too old. Use 3.0 or above.\n", major, minor);
      return -1;
    }
    if (version > 0x301) {
      std::fprintf(stderr, "Output cram version %d.%d is not supported.\n", major, minor);
      return -1;
    }
    return 0;
  }
  if (version <= 0x200) {
    std::fprintf(stderr, "Input cram version %d.%d is too old to be supported.\n", major, minor);
    return -1;
  }
  if (version >= 0x302) {
    std::fprintf(stderr, "Input cram version %d.%d is not supported.\n", major, minor);
    return -1;
  }
  return 0;
}

namespace {

// Leaves fd->fp alone: after a failed cram_dopen the stream still belongs to the caller, and the
// closing functions deal with it first. The header is only released, since others may hold a count
// on it.
void free_file(cram_file* fd) {
  if (!fd) return;
  delete fd->file_def;
  hdrm_release(fd->header);
  cram_free_container(fd->ctr);
  cram_free_container(fd->prev_ctr);
  ref_table_free(fd->refs);
  delete fd->placements;
  delete[] fd->trials;
  for (auto& kv : fd->tag_trials) delete kv.second;
  delete fd;
}

// Bytes outside the alphabet read as 4 in L1 and 5 in L2, where 4 is N; adding 32 gives the
// lower-case letter. L2 must be complete before the substitution loop, which indexes with it.
void fill_base_tables(cram_file* fd) {
  std::memset(fd->L1, 4, sizeof fd->L1);
  std::memset(fd->L2, 5, sizeof fd->L2);
  const char* acgt = "ACGT";
  for (int i = 0; i < 4; ++i) {
    fd->L1[static_cast<unsigned char>(acgt[i])] = fd->L1[static_cast<unsigned char>(acgt[i] + 32)] = i;
  }
  const char* acgtn = "ACGTN";
  for (int i = 0; i < 5; ++i) {
    fd->L2[static_cast<unsigned char>(acgtn[i])] = fd->L2[static_cast<unsigned char>(acgtn[i] + 32)] = i;
  }
  // Substitution code of read base B against reference base R.
  static const char* subs[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
  // Example: row 0 (reference A) lists C, G, T, N, so read base T, L2 value 3, gets code 2 in
  // cram_sub_matrix[0][3]. The cell of a base against itself is not set here.
  for (int r = 0; r < 5; ++r)
    for (int k = 0; k < 4; ++k) fd->cram_sub_matrix[r][fd->L2[static_cast<unsigned char>(subs[r][k])]] = k;
}


}  // namespace

cram_file* cram_dopen(IOHandle* fp, const char* path, const char* mode) {
  std::unique_ptr<cram_file, void (*)(cram_file*)> fd(new (std::nothrow) cram_file, free_file);
  if (!fd) return nullptr;
  fd->fp = fp;
  fd->level = 5;
  // The first digit in the mode is the level: "w9" gives 9, a mode without digits keeps 5.
  for (const char* m = mode; *m; ++m)
    if (*m >= '0' && *m <= '9') {
      fd->level = *m - '0';
      break;
    }
  fd->mode = mode[0];
  fd->path = path ? path : "";
  fd->first_container = 0;
  fd->refs = ref_table_new();
  if (!fd->refs) return nullptr;
  if (fd->mode == 'r') {
    fd->version = 0x300;  // until the file definition says otherwise
    fd->file_def = cram_read_file_def(fd.get());
    if (!fd->file_def) return nullptr;
    fd->version = fd->file_def->major_version * 256 + fd->file_def->minor_version;
    fd->header = cram_read_SAM_hdr(fd.get());
    if (!fd->header) return nullptr;
  } else {
    fd->file_def = new (std::nothrow) cram_file_def;
    if (!fd->file_def) return nullptr;
    // A fixed 20-byte field: the path's first bytes, zero-padded, with no
    // terminating NUL when the path fills it.
    std::memcpy(fd->file_def->file_id, fd->path.data(),
                std::min(fd->path.size(), sizeof fd->file_def->file_id));
    fd->version = 0x300;
    fd->trials = new (std::nothrow) cram_method_trials[DS_END];
    if (!fd->trials) return nullptr;
  }
  fill_base_tables(fd.get());
  size_t slash = fd->path.rfind('/');
  fd->prefix = slash == std::string::npos ? fd->path : fd->path.substr(slash + 1);
  // 767 is 0x2ff and 768 is 0x300, so use_rans starts at 3.0 and use_tok at 3.1.
  fd->use_rans = fd->version > 767;
  fd->use_tok = fd->version > 768;
  fd->range_refid = -2;
  fd->eof = 1;
  fd->slack = 0.25;
  // A reading file fills the table from its header; a writing file has been given none yet, and
  // cramf_set_header refills the table later.
  if (ref_table_fill(fd->refs, fd.get(), fd->header) < 0) return nullptr;
  return fd.release();
}

cram_file* cram_open(const char* path, const char* mode) {
  char m[3] = {mode[0], 0, 0};
  // The stream gets only the direction and a 'b': "rc" becomes "rb" and "w9" becomes "w". The full
  // mode goes to cram_dopen, which looks for the level digit.
  if (mode[0] && (mode[1] == 'c' || mode[1] == 'b')) m[1] = 'b';
  IOHandle* fp = iohc_open(path, m);
  if (!fp) return nullptr;
  cram_file* fd = cram_dopen(fp, path, mode);
  // cram_dopen does not close the stream on failure, so it is closed here.
  if (!fd) iohc_close(fp);
  return fd;
}

int cram_close(cram_file* fd) {
  if (!fd) return 0;
  if (fd->mode == 'w') {
    // The pending container has to precede the end-of-file container, which marks the end of the
    // data.
    if (fd->ctr && cram_flush_current(fd) < 0) return -1;
    if (cram_write_eof_container(fd) < 0) return -1;
  }
  if (iohc_close(fd->fp) != 0) {
    // Cleared on failure too, so that a following cram_discard does not close the stream twice.
    fd->fp = nullptr;
    return -1;
  }
  fd->fp = nullptr;
  if (fd->mode == 'r') {
    if (fd->parent_stat) {
      // Clones of one file close on different threads.
      static std::mutex m;
      std::lock_guard<std::mutex> lock(m);
      // The parent must outlive its clones, since their counts are added straight into its
      // statistics.
      auto& p = *fd->parent_stat;
      p.reads += fd->stat.reads;
      p.skipped += fd->stat.skipped;
      p.dropped += fd->stat.dropped;
      p.containers += fd->stat.containers;
      p.slices += fd->stat.slices;
      p.rewind_slices += fd->stat.rewind_slices;
    } else if (CramRef::settings().dumpstat) {
      std::fprintf(stderr,
                   "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped %s\n",
                   static_cast<long>(fd->stat.containers), static_cast<long>(fd->stat.slices),
                   static_cast<long>(fd->stat.rewind_slices), static_cast<long>(fd->stat.reads),
                   static_cast<long>(fd->stat.skipped), static_cast<long>(fd->stat.dropped), fd->path.c_str());
    }
  }
  free_file(fd);
  return 0;
}

// Writes neither the pending container nor the end-of-file container; a null stream means
// cram_close has already dealt with it.
void cram_discard(cram_file* fd) {
  if (!fd) return;
  if (fd->fp) iohc_close(fd->fp);
  fd->fp = nullptr;
  free_file(fd);
}

int cram_set_option(cram_file* fd, int code, const cram_opt_value& v) {
  switch (code) {
    case CRAM_OPT_DECODE_MD: fd->decode_md = v.i; break;
    case CRAM_OPT_PREFIX: fd->prefix = v.s ? v.s : ""; break;
    case CRAM_OPT_VERBOSITY: fd->verbose = v.i; break;
    case CRAM_OPT_SEQS_PER_SLICE: fd->seqs_per_slice = v.i; break;
    case CRAM_OPT_BASES_PER_SLICE: fd->bases_per_slice_only = v.i; break;
    case CRAM_OPT_SLICES_PER_CONTAINER: fd->slices_per_container = v.i; break;
    case CRAM_OPT_EMBED_REF: fd->embed_ref = v.i; break;
    case CRAM_OPT_IGNORE_MD5: fd->ignore_md5 = v.i; break;
    case CRAM_OPT_MULTI_SEQ_PER_SLICE: fd->multi_ref_per_slice = v.i; break;
    case CRAM_OPT_NO_REF: fd->no_ref = v.i; break;
    case CRAM_OPT_USE_BZIP2: fd->use_bz2 = v.i; break;
    case CRAM_OPT_USE_LZMA: fd->use_lzma = v.i; break;
    case CRAM_OPT_USE_RANS: fd->use_rans = v.i; break;
    case CRAM_OPT_REQUIRED_FIELDS: fd->required_fields = v.i; break;
    case CRAM_OPT_STORE_MD: fd->store_md = v.i; break;
    case CRAM_OPT_STORE_NM: fd->store_nm = v.i; break;
    case CRAM_OPT_USE_TOK: fd->use_tok = v.i; break;
    case CRAM_OPT_USE_FQZ: fd->use_fqz = v.i; break;
    case CRAM_OPT_USE_ARITH: fd->use_arith = v.i; break;
    case CRAM_OPT_IGNORE_CRC32: fd->ignore_crc32 = v.i; break;
    case CRAM_OPT_SHARED_REF: break;  // the reference table is shared by the facade
    case CRAM_OPT_COMPRESSION_LEVEL:
      fd->level = v.i;
      // Levels only switch methods on: 7 enables bzip2, fqz and arith, 8 and above lzma as well,
      // and a lower level set later leaves them on.
      if (v.i >= 7) fd->use_bz2 = fd->use_fqz = fd->use_arith = 1;
      if (v.i > 7) fd->use_lzma = 1;
      break;
    case CRAM_OPT_VERSION: {
      int major, minor;
      char extra;
      // The extra character catches trailing text: "3.1" converts two items, "3.1x" three and "3"
      // one, so only the first passes.
      if (!v.s || std::sscanf(v.s, "%d.%d%c", &major, &minor, &extra) != 2) {
        std::fprintf(stderr, "Malformed version string %s\n", v.s ? v.s : "(null)");
        return -1;
      }
      if (cram_version_check(major * 256 + minor, true) < 0) return -1;
      fd->version = major * 256 + minor;
      // Both switches are recomputed here, so a use_rans or use_tok option must come after the
      // version to have effect.
      fd->use_rans = fd->version >= 768;
      fd->use_tok = major == 3 && minor != 0;
      break;
    }
    case CRAM_OPT_RANGE:
      fd->range_refid = v.ref_id;
      fd->range_start = v.start;
      fd->range_end = v.end;
      // With an index the file is positioned at the range's first container.
      return fd->index && v.ref_id != -2 ? cram_seek_region_start(fd) : 0;
    default:
      std::fprintf(stderr, "Unknown CRAM option code %d", code);
      errno = EINVAL;
      fd->sys_errno = EINVAL;
      return -1;
  }
  if (fd->multi_ref_per_slice > 0 && fd->embed_ref) {
    std::fprintf(stderr, "embed_ref and multi ref slice cannot coexist!\n");
    return -1;
  }
  return 0;
}

int cram_seek(cram_file* fd, int64_t offset, int whence) {
  fd->empty_container_seek = 0;
  fd->eod = 0;
  if (iohc_seek(fd->fp, offset, whence) == 0) return 0;
  // Only a forward move from the current place can be done by reading; an absolute or backward one
  // fails on a stream that cannot seek.
  if (whence == SEEK_CUR && offset >= 0) return cram_skip_forward(fd, offset);
  return -1;
}

const char* cramf_error_text(cram_file* fd) {
  // Several bits may be set; the first test that matches wins, so an I/O error hides a header
  // error. With none of these bits set, the saved errno comes next, then a text chosen by mode.
  int e = fd->err;
  if (e & CRAM_ERR_IO) return fd->sys_errno ? std::strerror(fd->sys_errno) : "corrupted or truncated file";
  if (e & CRAM_ERR_HEADER) return "corrupted or invalid header";
  if (e & CRAM_ERR_LIB) return "lib error";
  if (e & CRAM_ERR_MEMORY) return "out of memory";
  if (e & CRAM_ERR_USAGE) return "usage error";
  if (e & CRAM_ERR_NOREF) return "missing reference";
  if (e & CRAM_ERR_CRAM) return "cram error";
  if (fd->sys_errno) return std::strerror(fd->sys_errno);
  return fd->mode == 'r' ? "cram read error" : "cram write error";
}

int cram_option_code(const char* name) {
  // The numbers repeat the cram_option values and must change with them; reads_per_slice, for one,
  // is 3, CRAM_OPT_SEQS_PER_SLICE. Matching is exact and case-sensitive.
  static const struct {
    const char* name;
    int code;
  } table[] = {{"verbose", 2},          {"decode_md", 0},   {"store_nm", 21},    {"store_md", 20},
               {"ignore_md5", 8},       {"reads_per_slice", 3}, {"prefix", 1},   {"slices_per_container", 4},
               {"range", 5},            {"embed_ref", 7},   {"no_ref", 11},      {"use_bzip2", 12},
               {"use_rans", 17},        {"ignore_crc32", 101}, {"use_lzma", 16}, {"use_tok", 22},
               {"use_fqz", 23},         {"use_arith", 24},  {"multi_ref_per_slice", 10}, {"version", 6},
               {"compression_level", 102}};
  for (auto& t : table)
    if (std::strcmp(t.name, name) == 0) return t.code;
  return -1;
}

