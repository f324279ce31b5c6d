// ar archive reader and whole-buffer zlib routines; see ar.h.
#include "base/ar.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kArMagic[8] = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
constexpr size_t kHeaderSize = 60;
constexpr size_t kZChunk = 4096;

// Modification time: digits up to a space or the field's end, accumulated in
// 32 bits.  A leading space gives 0, any other non-digit -1.
int64_t parse_mtime(const char* f, size_t len) {
  if (f[0] == ' ') return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < len && f[i] != ' '; ++i) {
    if (f[i] < '0' || f[i] > '9') return -1;
    v = v * 10u + uint32_t(f[i] - '0');
  }
  return int64_t(v);
}

// Size: digits up to a space or the field's end as a signed 32-bit value.  A
// leading space gives 0; any other character or an overflow is an error.
bool parse_size(const char* f, size_t len, int32_t& out) {
  out = 0;
  if (f[0] == ' ') return true;
  int64_t v = 0;
  for (size_t i = 0; i < len && f[i] != ' '; ++i) {
    if (f[i] < '0' || f[i] > '9') return false;
    v = v * 10 + (f[i] - '0');
    if (v > INT32_MAX) return false;
  }
  out = int32_t(v);
  return true;
}

int fail_unusable(ArFile* ar, int err) {
  ar->remaining = -1;
  if (err) errno = err;
  return -1;
}

// A short fread: the stream's error when it has one, else a premature end.
int read_error(FILE* f) { return ferror(f) && errno ? errno : EIO; }

}  // namespace

ArFile* ar_open(const char* path, const char* mode) {
  if (!path || !mode || mode[0] == '\0' || mode[1] != '\0') {
    errno = EINVAL;
    return nullptr;
  }
  FILE* f = fopen(path, mode);
  if (!f) return nullptr;
  ArFile* ar = new ArFile;
  ar->file = f;
  ar->writing = mode[0] != 'r';
  if (!ar->writing) {
    char magic[sizeof kArMagic];
    errno = 0;
    size_t got = fread(magic, 1, sizeof magic, f);
    int err = 0;
    if (got != sizeof magic)
      err = ferror(f) && errno ? errno : EINVAL;
    else if (memcmp(magic, kArMagic, sizeof magic) != 0)
      err = EINVAL;
    if (err) {
      ar_close(ar);
      errno = err;
      return nullptr;
    }
  } else {
    errno = 0;
    if (fwrite(kArMagic, 1, sizeof kArMagic, f) != sizeof kArMagic) {
      int err = errno ? errno : EINVAL;
      ar_close(ar);
      errno = err;
      return nullptr;
    }
  }
  return ar;
}

int ar_close(ArFile* ar) {
  if (!ar) return 0;
  int rc = 0;
  if (ar->file) rc = fclose(ar->file);
  free(ar->long_names);
  delete ar;
  return rc;
}

// errno for a call on a missing or writing archive (EINVAL) or without a
// member record (EFAULT); 0 when the call may go on.
static int usage_error(const ArFile* ar, const ArMember* member) {
  if (!ar || ar->writing) return EINVAL;
  if (!member) return EFAULT;
  return 0;
}

int ar_next_member(ArFile* ar, ArMember* member) {
  if (int e = usage_error(ar, member)) {
    errno = e;
    return -1;
  }
  for (;;) {
    if (ar->remaining < 0) return -1;
    if (ar->remaining > 0) {
      if (fseeko(ar->file, off_t(ar->remaining), SEEK_CUR) != 0) return fail_unusable(ar, 0);
      ar->remaining = 0;
    }

    char hdr[kHeaderSize];
    errno = 0;
    size_t got = fread(hdr, 1, kHeaderSize, ar->file);
    if (got == 0 && !ferror(ar->file)) {
      ar->remaining = 0;
      member->name = nullptr;
      member->name_length = 0;
      member->size = 0;
      member->mtime = 0;
      return 0;
    }
    if (got != kHeaderSize) return fail_unusable(ar, got == 0 ? read_error(ar->file) : EINVAL);

    int32_t size;
    if (hdr[58] != 0x60 || hdr[59] != 0x0A || !parse_size(hdr + 48, 10, size))
      return fail_unusable(ar, EINVAL);
    ar->remaining = int64_t(size) + (size & 1);

    const char* name = hdr;
    const char* mname = nullptr;
    int32_t mname_length = 0;
    if (name[0] != '/') {
      memcpy(ar->name_buffer, name, 16);
      const void* slash = memchr(ar->name_buffer, '/', 16);
      mname = ar->name_buffer;
      mname_length = slash ? int32_t(static_cast<const char*>(slash) - ar->name_buffer) : 16;
    } else if (name[1] == '/') {
      // The long-name table: keep it for the members that follow. It grows
      // with the bytes actually read, so a size claimed by a short or
      // damaged archive never allocates more than the archive holds.
      char* table = nullptr;
      size_t have = 0;
      while (have < size_t(size)) {
        size_t step = std::min<size_t>(size_t(size) - have, 65536);
        char* grown = static_cast<char*>(realloc(table, have + step + 1));
        if (!grown) {
          free(table);
          return fail_unusable(ar, ENOMEM);
        }
        table = grown;
        errno = 0;
        if (fread(table + have, 1, step, ar->file) != step) {
          int err = read_error(ar->file);
          free(table);
          return fail_unusable(ar, err);
        }
        have += step;
      }
      if (!table && !(table = static_cast<char*>(malloc(1)))) return fail_unusable(ar, ENOMEM);
      table[size] = '\0';
      free(ar->long_names);
      ar->long_names = table;
      ar->long_names_length = size;
      ar->remaining -= size;
      continue;
    } else if (name[1] >= '0' && name[1] <= '9') {
      // "/<digits>": an offset into the long-name table, unless anything but
      // a space follows the digits.
      int64_t off = 0;
      size_t i = 1;
      for (; i < 16 && name[i] >= '0' && name[i] <= '9'; ++i) off = off * 10 + (name[i] - '0');
      if (i < 16 && name[i] != ' ') continue;  // some other '/' name: skip it
      if (!ar->long_names || off >= ar->long_names_length) return fail_unusable(ar, EINVAL);
      const char* start = ar->long_names + off;
      const char* nl = static_cast<const char*>(
          memchr(start, '\n', size_t(ar->long_names_length - off)));
      if (!nl || nl == start || nl[-1] != '/') return fail_unusable(ar, EINVAL);
      mname = start;
      mname_length = int32_t(nl - 1 - start);
    } else {
      continue;  // symbol table ("/ ") and any other '/' name
    }

    member->name = mname;
    member->name_length = mname_length;
    member->size = size;
    member->mtime = parse_mtime(hdr + 16, 12);
    return 0;
  }
}

int64_t ar_read(ArFile* ar, ArMember* member, void* buffer, size_t n) {
  if (int e = usage_error(ar, member)) {
    errno = e;
    return -1;
  }
  if (ar->remaining < 0) return -1;
  int64_t data_left = ar->remaining - (member->size & 1);
  if (data_left <= 0 || n == 0) return 0;
  size_t want = n < uint64_t(data_left) ? n : size_t(data_left);
  errno = 0;
  size_t got = fread(buffer, 1, want, ar->file);
  if (got != want) return fail_unusable(ar, read_error(ar->file));
  ar->remaining -= int64_t(got);
  return int64_t(got);
}

bool zlib_deflate_to_vector(const void* data, size_t size, std::vector<char>& out) {
  out.clear();
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  zs.avail_in = uInt(size);
  if (size_t(zs.avail_in) != size) {  // wider than zlib's 32-bit count
    deflateEnd(&zs);
    return false;
  }
  unsigned char chunk[kZChunk];
  int rc;
  do {
    zs.next_out = chunk;
    zs.avail_out = kZChunk;
    rc = deflate(&zs, Z_FINISH);
    out.insert(out.end(), reinterpret_cast<char*>(chunk),
               reinterpret_cast<char*>(chunk) + (kZChunk - zs.avail_out));
  } while (rc == Z_OK);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

bool zlib_inflate_to_vector(const void* data, size_t size, std::vector<char>& out, size_t limit) {
  out.clear();
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  zs.avail_in = uInt(size);
  if (size_t(zs.avail_in) != size) {
    inflateEnd(&zs);
    return false;
  }
  unsigned char chunk[kZChunk];
  int rc;
  do {
    zs.next_out = chunk;
    zs.avail_out = kZChunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_OK || rc == Z_STREAM_END)
      out.insert(out.end(), reinterpret_cast<char*>(chunk),
                 reinterpret_cast<char*>(chunk) + (kZChunk - zs.avail_out));
    if (limit > 0 && out.size() > limit) {
      inflateEnd(&zs);
      return false;
    }
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}
