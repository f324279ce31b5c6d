// BGZF stream: placeholder bodies while the implementation lands.
#include "readdata/bgzfhandle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const unsigned char BGZFHandle::kEofBlock[BGZFHandle::kEofBlockSize] = {
    0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43,
    0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

int bgzf_mode_level(const char* mode) {
  if (!mode) return -1;
  if (strchr(mode, 'u')) return 0;
  for (const char* p = mode; *p; ++p)
    if (*p >= '0' && *p <= '9') return static_cast<int>(strtol(p, nullptr, 10));
  return -1;
}

BGZFHandle::BGZFHandle(IOHandle* in, int lvl)
    : inner(in), errors(0), level(lvl < 0 || lvl > 9 ? -1 : lvl), compressor(nullptr),
      decompressor(nullptr), block(nullptr), block_length(0), block_offset(0), block_address(0),
      next_address(0), cache(nullptr), cache_length(0), cache_address(0), cache_next(0),
      block_index(0), block_async(0), async(nullptr), callback(nullptr), query(nullptr),
      user(nullptr), stats{0, 0, 0, 0}, parent_stats(nullptr), closed(false) {
  rw_mode = in ? in->is_write() : 0;
}
BGZFHandle::~BGZFHandle() { delete inner; }
IOHandle* BGZFHandle::clone() { return nullptr; }
IOHandle* BGZFHandle::open_same_kind(const char*, const char*) { return nullptr; }
int BGZFHandle::close() { return -1; }
int BGZFHandle::set_buffer_size(size_t) { return 0; }
ssize_t BGZFHandle::read(void*, size_t) { return -1; }
ssize_t BGZFHandle::write(const void*, size_t) { return -1; }
off_t BGZFHandle::seek(off_t, int) { return -1; }
ssize_t BGZFHandle::read_until(void*, size_t, char) { return -1; }
int BGZFHandle::flush() { return -1; }
int BGZFHandle::copy_from(IOHandle*, off_t, off_t, std::map<int64_t, int64_t>*) { return -1; }
off_t BGZFHandle::size() { return inner ? inner->size() : -1; }
time_t BGZFHandle::mtime() { return inner ? inner->mtime() : -1; }
int BGZFHandle::set_async(thread_coop*, AsyncCallback, void*, AsyncQuery) { return 0; }
int64_t BGZFHandle::virtual_offset() { return block_index << 16 | block_offset; }
const char* BGZFHandle::error_text() { return "usage error"; }
int BGZFHandle::ensure_room(size_t) { return -1; }
int BGZFHandle::sync() { return errors ? -1 : 0; }
void BGZFHandle::set_cache(bool) {}
int BGZFHandle::check_eof() { return 0; }
int BGZFHandle::copy_rest(BGZFHandle*) { return -1; }
