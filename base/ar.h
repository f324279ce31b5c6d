// Reader for Unix ar archives (GNU long-name form) and whole-buffer zlib
// compression.
//
// Model bundles may be shipped as ar archives; "archive/member" then names a
// member.  The reader is a handful of plain functions over an ArFile record:
//
//   ArFile* ar = ar_open(path, "r");
//   ArMember m;
//   while (ar_next_member(ar, &m) == 0 && m.name) { ... ar_read(ar, &m, buf, n) ... }
//   ar_close(ar);
//
// All failures are reported through errno: EINVAL for a malformed archive or
// misuse, EFAULT for a null member record, the stream's own error otherwise.
// After a read error or a malformed header the archive is unusable and every
// further call gives -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// An open archive.  Allocated by ar_open, freed by ar_close.
struct ArFile {
  FILE* file = nullptr;           // the archive's stream
  int64_t remaining = 0;          // unread bytes of the current member, pad included; -1 = unusable
  char name_buffer[16] = {};      // current short name (not zero-terminated)
  int32_t writing = 0;            // 1 when opened in a mode other than "r"
  int32_t long_names_length = 0;  // bytes in the long-name table
  char* long_names = nullptr;     // owned, zero-terminated long-name table, or null
};

// One member, filled by ar_next_member; owned by the caller.
struct ArMember {
  const char* name = nullptr;  // into ArFile::name_buffer or the long-name table; not zero-terminated
  int32_t name_length = 0;
  int32_t size = 0;            // data bytes, without the pad byte
  int64_t mtime = 0;
};

// Opens an archive.  mode must be one character: "r" reads and checks the
// magic, any other mode creates the file with just the magic.  Null with errno
// set on failure.
ArFile* ar_open(const char* path, const char* mode);

// Frees the archive and closes its stream; gives fclose's result (0 without a
// stream or for a null archive).
int ar_close(ArFile* ar);

// Advances to the next member.  0 with *member filled; 0 with a null name at
// the end of the archive; -1 on error (errno set).
int ar_next_member(ArFile* ar, ArMember* member);

// Reads up to n bytes of the current member's data (never its pad byte).
// Gives the count read (0 at the member's end) or -1.
int64_t ar_read(ArFile* ar, ArMember* member, void* buffer, size_t n);

// Compresses data into out as one zlib-format stream at the default level.
// out is cleared first.  True on success.
bool zlib_deflate_to_vector(const void* data, size_t size, std::vector<char>& out);

// Inflates one complete zlib-format stream into out (cleared first).  False
// for a set-up failure or a truncated or damaged stream (an empty input
// included), and when the stream inflates to more than limit bytes (0: no
// limit; out then holds more than limit bytes, at most one piece more).
bool zlib_inflate_to_vector(const void* data, size_t size, std::vector<char>& out, size_t limit = 0);
