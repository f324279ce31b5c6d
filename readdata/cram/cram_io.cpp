/*
 * Gives the CRAM code stdio-like calls on an IOHandle and two allocators that free their memory
 * only as a whole. The stream calls keep no state of their own, so position and errors live in the
 * handle. Both pools advance the used count of their last block and malloc another when a request
 * does not fit; blocks never move, so a pointer stays valid until its pool is freed.
 */
#include "readdata/cram/cram_io.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/bgzfhandle.h"
#include "readdata/gzhandle.h"
#include "readdata/iohandle.h"

IOHandle* iohc_open(const char* path, const char* mode) { return IOHandle::open(path, mode); }

IOHandle* iohc_open_gzip(const char* path, const char* mode) {
  IOHandle* inner = iohc_open(path, mode);
  if (!inner) return nullptr;
  return new (std::nothrow) GzipHandle(inner, bgzf_mode_level(mode));
}

int iohc_close(IOHandle* h) {
  if (!h) return 0;
  int r = h->close();
  delete h;
  return r;
}

IOHandle* iohc_clone(IOHandle* h) { return h ? h->clone() : nullptr; }

int64_t iohc_read(void* buf, size_t size, size_t count, IOHandle* h) {
  size_t want = size * count, got = 0;
  // One read may deliver less than asked. An error after some bytes have arrived gives the count
  // so far instead of -1.
  while (got < want) {
    ssize_t n = h->read(static_cast<char*>(buf) + got, want - got);
    if (n < 0) return got ? static_cast<int64_t>(got) : -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

int64_t iohc_write(const void* buf, size_t size, size_t count, IOHandle* h) {
  return h->write(buf, size * count);
}

int iohc_getc(IOHandle* h) {
  unsigned char c;
  // The byte is unsigned, so 0xFF comes back as 255 and differs from the -1 of the end.
  return h->read(&c, 1) <= 0 ? -1 : c;
}

int iohc_putc(int c, IOHandle* h) {
  unsigned char b = static_cast<unsigned char>(c);
  return h->write(&b, 1) == 1 ? b : -1;
}

int64_t iohc_tell(IOHandle* h) { return h->seek(0, SEEK_CUR); }

int iohc_seek(IOHandle* h, int64_t offset, int whence) { return h->seek(offset, whence) >= 0 ? 0 : -1; }

int iohc_flush(IOHandle* h) { return h->flush(); }

char* iohc_gets(char* buf, int size, IOHandle* h) {
  if (size <= 1) return nullptr;
  ssize_t n = h->read_until(buf, static_cast<size_t>(size - 1), '\n');
  if (n <= 0) return nullptr;
  buf[n] = '\0';
  return buf;
}

text_pool* text_pool_new(size_t block_size) {
  text_pool* p = new (std::nothrow) text_pool;
  if (p) p->block_size = block_size < 1024 ? 1024 : block_size;
  return p;
}

char* text_pool_ndup(text_pool* p, const char* src, size_t len) {
  if (len == SIZE_MAX) return nullptr;
  size_t need = len + 1;
  char* dst;
  // block_size is the capacity of the last block. With 1024 bytes and 1000 used, a need of 23
  // fits, while 24 opens a new block.
  if (!p->blocks.empty() && p->blocks.back().used + need < p->block_size) {
    auto& b = p->blocks.back();
    dst = b.data + b.used;
    b.used += need;
  } else {
    size_t bs = p->block_size < need ? need : p->block_size;
    char* data = static_cast<char*>(std::malloc(bs));
    if (!data) return nullptr;
    try {
      p->blocks.push_back({data, need});
    } catch (const std::bad_alloc&) {
      std::free(data);
      return nullptr;
    }
    // Set only after push_back succeeded; otherwise the old last block would be measured with the
    // capacity of a larger one.
    p->block_size = bs;
    dst = data;
  }
  size_t n = 0;
  while (n < len && src[n]) ++n;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return dst;
}

void text_pool_free(text_pool* p) {
  if (!p) return;
  for (auto& b : p->blocks) std::free(b.data);
  delete p;
}

namespace {
constexpr size_t kPoolBlock = 1048576;
}

cram_pool* cram_pool_new(size_t item_size) {
  cram_pool* p = new (std::nothrow) cram_pool;
  if (!p) return nullptr;
  // Rounds up to a multiple of 8 to keep items aligned: 13 becomes 16.
  p->item_size = item_size == 0 ? 8 : (item_size + 7) / 8 * 8;
  p->items_per_block = kPoolBlock / p->item_size;
  return p;
}

void* cram_pool_take(cram_pool* p) {
  // used is a multiple of item_size, so staying below kPoolBlock also stays inside the allocated
  // items_per_block * item_size bytes.
  if (!p->blocks.empty() && p->blocks.back().used + p->item_size < kPoolBlock) {
    auto& b = p->blocks.back();
    void* item = b.data + b.used;
    b.used += p->item_size;
    return item;
  }
  char* data = static_cast<char*>(std::malloc(p->items_per_block * p->item_size));
  if (!data) return nullptr;
  try {
    p->blocks.push_back({data, p->item_size});
  } catch (const std::bad_alloc&) {
    std::free(data);
    return nullptr;
  }
  return data;
}

void cram_pool_delete(cram_pool* p) {
  if (!p) return;
  for (auto& b : p->blocks) std::free(b.data);
  delete p;
}
