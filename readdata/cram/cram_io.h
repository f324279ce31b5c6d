// The byte-stream bridge of the CRAM layer (plain calls over IOHandle), the
// text pool and the pooled item allocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "readdata/cram/cram_structs.h"

class IOHandle;

IOHandle* iohc_open(const char* path, const char* mode);
// Opens path as iohc_open does and wraps it in a gzip stream whose level is
// the mode's first run of digits (0 with "u", -1 without digits).
IOHandle* iohc_open_gzip(const char* path, const char* mode);
// Closes and deletes the handle; the close result.
int iohc_close(IOHandle* h);
IOHandle* iohc_clone(IOHandle* h);
// Bytes read (not items), short at the end, -1 on error.
int64_t iohc_read(void* buf, size_t size, size_t count, IOHandle* h);
int64_t iohc_write(const void* buf, size_t size, size_t count, IOHandle* h);
// 0..255, -1 at the end or on error.
int iohc_getc(IOHandle* h);
int iohc_putc(int c, IOHandle* h);
int64_t iohc_tell(IOHandle* h);
int iohc_seek(IOHandle* h, int64_t offset, int whence);
int iohc_flush(IOHandle* h);
// At most size - 1 bytes up to and including the next newline, terminated;
// null when nothing was read.
char* iohc_gets(char* buf, int size, IOHandle* h);

text_pool* text_pool_new(size_t block_size);
// A terminated copy of at most len bytes (stopping at a NUL) inside the pool;
// null for len == SIZE_MAX or when memory runs out.
char* text_pool_ndup(text_pool* p, const char* src, size_t len);
void text_pool_free(text_pool* p);

cram_pool* cram_pool_new(size_t item_size);
void* cram_pool_take(cram_pool* p);
void cram_pool_delete(cram_pool* p);
