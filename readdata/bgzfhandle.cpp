// BGZF stream: block reading with an optional one-block cache, synchronous
// block writing, virtual-offset seeking and raw block copies.
#include "readdata/bgzfhandle.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "base/http/url.h"
#include "readdata/bgzf_block.h"

// Turns a byte stream into BGZF blocks and back. Reads refill the current block through
// read_block, which takes it from the one-block cache, the read-ahead or the inner handle. Writes
// gather in the same buffer until flush hands it to flush_sync or flush_async. Positions are
// virtual offsets, the block's file address shifted left by 16 or-ed with the offset inside the
// block, so block_address, next_address and the inner handle's position have to move together. An
// error other than a usage error makes begin_op refuse further work, and close then leaves out the
// end-of-file block.
const unsigned char BGZFHandle::kEofBlock[BGZFHandle::kEofBlockSize] = {
    0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43,
    0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// ---------------------------------------------------------------------------
// Block codec

namespace bgzf_block {

const unsigned char kHeader[16] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0xff, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00};

// zlib levels 0..9 on libdeflate's 0..12 scale, chosen so that a level gives
// the same speed and ratio as the other BGZF tools; -1 is level 6.
static int libdeflate_level(int level) {
  static const int map[10] = {0, 1, 2, 3, 5, 6, 7, 8, 10, 12};
  // The default -1 and anything else outside 0..9 become 6, which the table turns into
  // libdeflate's 7; level 9 becomes 12.
  if (level < 0 || level > 9) level = 6;
  return map[level];
}

// Holds one codec's state: either ld or the two ISA-L members are set, and compress() chooses by
// whether isal is non-null.
struct Compressor {
  libdeflate_compressor* ld = nullptr;
  // Scratch codec: ISA-L's stream and the hash and token room of its level 1.
  std::unique_ptr<isal_zstream> isal;
  std::unique_ptr<unsigned char[]> isal_room;
};

Compressor* new_compressor(int level, Codec codec) {
  // Null is the regular answer at level 0, so callers have to look at the level before taking null
  // for a failed allocation.
  if (level == 0) return nullptr;
  std::unique_ptr<Compressor> c(new (std::nothrow) Compressor);
  if (!c) return nullptr;
  if (codec == Codec::Scratch) {
    c->isal.reset(new (std::nothrow) isal_zstream);
    c->isal_room.reset(new (std::nothrow) unsigned char[ISAL_DEF_LVL1_DEFAULT]);
    if (!c->isal || !c->isal_room) return nullptr;
  } else {
    c->ld = libdeflate_alloc_compressor(libdeflate_level(level));
    if (!c->ld) return nullptr;
  }
  return c.release();
}

// Accepts null, as level 0 gives. The libdeflate state is a raw pointer and needs its own release;
// the ISA-L parts go with the struct.
void free_compressor(Compressor* c) {
  if (!c) return;
  if (c->ld) libdeflate_free_compressor(c->ld);
  delete c;
}

// ISA-L's level 1 as raw deflate into body; 0 when it does not fit (ISA-L
// itself falls back to stored blocks for data that does not shrink).
static size_t isal_compress(Compressor* c, const unsigned char* data, int length, unsigned char* body,
                            size_t room) {
  isal_zstream& z = *c->isal;
  // The stream is set up anew for each block, so no block refers to data of an earlier one and
  // each can be inflated alone.
  isal_deflate_stateless_init(&z);
  z.level = 1;
  z.level_buf = c->isal_room.get();
  z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  z.gzip_flag = IGZIP_DEFLATE;
  z.flush = NO_FLUSH;
  z.end_of_stream = 1;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uint32_t>(length);
  z.next_out = body;
  z.avail_out = static_cast<uint32_t>(room);
  // Input left over means the block did not fit in the room given. Zero can stand for failure
  // because a valid deflate stream is never empty.
  if (isal_deflate_stateless(&z) != COMP_OK || z.avail_in != 0) return 0;
  return z.total_out;
}

// Builds header, deflate body and trailer in place in out, which must not overlap data. A -1 may
// leave a partly written block in out, so callers use its bytes only after a positive result.
int compress(Compressor* c, int level, const unsigned char* data, int length, unsigned char* out) {
  memcpy(out, kHeader, sizeof kHeader);
  unsigned char* body = out + BGZFHandle::kHeaderSize;
  size_t clen;
  if (level == 0) {
    // One stored deflate block: final bit, LEN, NLEN, the bytes.
    if (length > 0xffff) return -1;
    body[0] = 1;
    body[1] = length & 0xff;
    body[2] = (length >> 8) & 0xff;
    // NLEN is the ones' complement of LEN: a length of 5 is stored as 05 00 followed by fa ff.
    body[3] = ~length & 0xff;
    body[4] = (~length >> 8) & 0xff;
    memcpy(body + 5, data, length);
    clen = static_cast<size_t>(length) + 5;
  } else {
    if (!c) return -1;
    // This leaves 65510 bytes for the body, so header (18), body and trailer (8) come to at most
    // 65536 and the size minus one still fits the 16-bit field.
    const size_t room = kDeflateLimit - BGZFHandle::kHeaderSize;
    clen = c->isal ? isal_compress(c, data, length, body, room)
                   : libdeflate_deflate_compress(c->ld, data, length, body, room);
    if (clen == 0) return -1;
  }
  unsigned char* trailer = body + clen;
  put_le32(trailer, libdeflate_crc32(0, data, length));
  put_le32(trailer + 4, static_cast<uint32_t>(length));
  int total = static_cast<int>(BGZFHandle::kHeaderSize + clen + 8);
  // The field holds the block size minus one, low byte first: a block of 300 bytes stores 299,
  // that is 2b 01.
  out[16] = (total - 1) & 0xff;
  out[17] = ((total - 1) >> 8) & 0xff;
  return total;
}

// Allocated on a thread's first call and reused by read_block, flush_sync, copy_from and
// copy_rest. The contents last only until the next of these runs on the same thread.
unsigned char* thread_buffer() {
  thread_local std::unique_ptr<unsigned char[]> buf;
  if (!buf) buf.reset(new unsigned char[BGZFHandle::kBufferSize]);
  return buf.get();
}

int header_size(const unsigned char* h) {
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || !(h[3] & 4)) return -1;
  // Only an extra field of exactly 6 bytes passes, so the size field is always at bytes 16 and 17
  // and the header is always 18 bytes long.
  if ((h[10] | h[11] << 8) != 6) return -1;
  if (h[12] != 0x42 || h[13] != 0x43 || (h[14] | h[15] << 8) != 2) return -1;
  // Stored as size minus one: 1b 00 gives 28. The largest value, ff ff, gives 65536, so a block
  // always fits a 64 KiB buffer.
  int total = (h[16] | h[17] << 8) + 1;
  // Header, CRC32 and ISIZE alone take 26 bytes; anything shorter cannot be
  // a block and would make the body length negative.
  if (total < BGZFHandle::kMinBlockSize) return -1;
  return total;
}

}  // namespace bgzf_block

// ---------------------------------------------------------------------------
// Helpers

int bgzf_mode_level(const char* mode) {
  // A 'u' wins over a digit. Otherwise the number starting at the first digit is taken whole:
  // "wb9" gives 9, and "wb12" gives 12, which the constructor then replaces by the default.
  if (!mode) return -1;
  if (strchr(mode, 'u')) return 0;
  for (const char* p = mode; *p; ++p)
    if (*p >= '0' && *p <= '9') return static_cast<int>(strtol(p, nullptr, 10));
  return -1;
}

namespace {

// One lock for all handles: it guards the adding of clones' counters to their parent's and keeps
// printed lines from mixing.
std::mutex& stats_mutex() {
  static std::mutex m;
  return m;
}

bool dump_stats() {
  // The environment is looked up once per process; setting the variable after the first call has
  // no effect.
  static const bool on = getenv("BGZF_DUMPSTAT") != nullptr;
  return on;
}

// Reads one whole block from h into buf. 1: *size bytes read; 0: clean end;
// -1: bad or cut header; -2: inner failure or cut body.
int read_raw_block(IOHandle* h, unsigned char* buf, int* size) {
  // Ending exactly between two blocks is a clean end; ending inside a header is a bad header. The
  // buffer needs 65536 bytes, and the size is stored only when 1 is returned.
  ssize_t r = h->read(buf, BGZFHandle::kHeaderSize);
  if (r == 0) return 0;
  if (r < 0) return -2;
  if (r < BGZFHandle::kHeaderSize) return -1;
  int total = bgzf_block::header_size(buf);
  if (total < 0) return -1;
  ssize_t want = total - BGZFHandle::kHeaderSize;
  if (h->read(buf + BGZFHandle::kHeaderSize, want) != want) return -2;
  *size = total;
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

BGZFHandle::BGZFHandle(IOHandle* in, int lvl)
    : inner(in),
      errors(0),
      level(lvl < 0 || lvl > 9 ? -1 : lvl),
      compressor(nullptr),
      decompressor(nullptr),
      block(new unsigned char[kBufferSize]),
      block_length(0),
      block_offset(0),
      block_address(0),
      next_address(0),
      cache(nullptr),
      cache_length(0),
      cache_address(0),
      cache_next(0),
      block_index(0),
      block_async(0),
      async(nullptr),
      callback(nullptr),
      query(nullptr),
      user(nullptr),
      stats{0, 0, 0, 0},
      parent_stats(nullptr),
      closed(false) {
  // The direction comes from the inner handle. Without one the object is a reader that reports end
  // of data.
  rw_mode = in ? in->is_write() : 0;
  bool ok;
  if (rw_mode) {
    compressor = bgzf_block::new_compressor(level);
    // A null compressor is expected at level 0, where blocks are stored; at other levels it means
    // memory ran out.
    ok = level == 0 || compressor != nullptr;
  } else {
    decompressor = libdeflate_alloc_decompressor();
    ok = decompressor != nullptr;
  }
  if (!ok) {
    errors |= kErrNomem;
    return;
  }
  if (inner) inner->set_buffer_size(kBufferSize);
}

int BGZFHandle::use_scratch_codec() {
  // Allowed only before any data is taken and before set_async, because the asynchronous state
  // makes its own compressors from the codec chosen at that moment.
  if (!rw_mode || level != 1 || async || block_index != 0 || block_offset != 0 || closed) return -1;
  // The new compressor is made before the old one is freed, so a failure leaves the handle as it
  // was.
  bgzf_block::Compressor* c = bgzf_block::new_compressor(level, bgzf_block::Codec::Scratch);
  if (!c) return -1;
  bgzf_block::free_compressor(compressor);
  compressor = c;
  scratch = true;
  return 0;
}

BGZFHandle::~BGZFHandle() {
  // Closing comes first because it still compresses the last block and writes through the inner
  // handle. Its result is lost here; a caller that needs it must call close() itself.
  if (!closed) close();
  drop_read_ahead(false);
  report_stats();
  bgzf_block::free_compressor(compressor);
  if (decompressor) libdeflate_free_decompressor(decompressor);
  delete[] block;
  delete[] cache;
  delete inner;
}

void BGZFHandle::report_stats() {
  // A clone adds its counters to its parent's array and prints nothing. The pointer leads into the
  // parent object, so the parent has to outlive its clones.
  if (parent_stats) {
    std::lock_guard<std::mutex> lock(stats_mutex());
    for (int i = 0; i < 4; ++i) parent_stats[i] += stats[i];
    return;
  }
  if (!dump_stats()) return;
  std::lock_guard<std::mutex> lock(stats_mutex());
  if (rw_mode) {
    if (stats[kStatWrites])
      fprintf(stderr, "bgzf: %lu/%lu/%lu/%lu writes/cwaits/dwaits/pwaits\n",
              (unsigned long)stats[0], (unsigned long)stats[1], (unsigned long)stats[2],
              (unsigned long)stats[3]);
  } else if (stats[kStatSeeks]) {
    fprintf(stderr, "bgzf: %lu/%lu seeks/reads %lu/%lu caches/hits %ld\n", (unsigned long)stats[0],
            (unsigned long)stats[1], (unsigned long)stats[2], (unsigned long)stats[3],
            (long)(inner ? inner->size() : -1));
  }
}

IOHandle* BGZFHandle::clone() {
  // Only readers can be cloned. The new handle's own position starts at 0, not at this handle's,
  // and it takes over the cache setting but not the read-ahead.
  if (rw_mode) {
    errors |= kErrUsage;
    return nullptr;
  }
  if (!inner) return nullptr;
  IOHandle* c = inner->clone();
  if (!c) {
    errors |= kErrIO;
    error_ = inner->error();
    return nullptr;
  }
  BGZFHandle* h = new BGZFHandle(c, level);
  h->shared = 1;
  h->parent_stats = stats;
  if (cache) h->set_cache(true);
  return h;
}

IOHandle* BGZFHandle::open_same_kind(const char* path, const char* mode) {
  if (!inner) return nullptr;
  IOHandle* c = inner->open_same_kind(path, mode);
  if (!c) return nullptr;
  // A level named in the mode wins; a mode without one, such as "w", inherits this handle's level.
  int lvl = bgzf_mode_level(mode);
  if (lvl < 0) lvl = level;
  return new BGZFHandle(c, lvl);
}

int BGZFHandle::set_buffer_size(size_t n) {
  if (!inner) return 0;
  // Blocks in flight are written by pool threads: let them finish before
  // the inner handle's buffer changes.
  if (rw_mode && (flush() < 0 || sync() < 0)) return -1;
  return inner->set_buffer_size(n);
}

off_t BGZFHandle::size() { return inner ? inner->size() : -1; }
time_t BGZFHandle::mtime() { return inner ? inner->mtime() : -1; }

// Built on the block's index, not its file address, because a writer does not know the address
// while earlier blocks are still being compressed. Offset 10 in block 3 gives 196618. The callback
// pairs such values with the real offsets later.
int64_t BGZFHandle::virtual_offset() { return block_index << 16 | block_offset; }

const char* BGZFHandle::error_text() {
  if (errors & kErrIO) {
    // An I/O error with code 0 is how read_block marks a block body that ended early, where the
    // inner handle has no error of its own to report.
    if (error_ == 0) return "truncated file";
    return inner ? inner->error_text() : strerror(error_);
  }
  if (errors & kErrHeader) return "corrupted or invalid header";
  if (errors & kErrNomem) return "out of memory";
  if (errors & kErrZlib) return "zlib error";
  if (errors & kErrUsage) return "usage error";
  return inner ? inner->error_text() : strerror(error_);
}

// Returns -1 in every case so that callers can return the call directly.
int BGZFHandle::inner_failed(IOHandle* h) {
  errors |= kErrIO;
  error_ = h ? h->error() : errno;
  return -1;
}

// Common entry of read, read_until, write, flush and sync.
int BGZFHandle::begin_op() {
  // A usage error spoils only the call that made it; any other error bit stays set and stops this
  // operation too.
  errors &= ~kErrUsage;
  return errors ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Reading

void BGZFHandle::set_cache(bool on) {
  if (rw_mode) return;
  if (on && !cache) {
    // Cache and read-ahead exclude each other. Dropping the read-ahead also puts the inner handle
    // back at next_address, where plain reading goes on.
    if (ahead) set_read_ahead(nullptr, 0);
    cache = new unsigned char[kBufferSize];
    cache_length = 0;
  } else if (!on && cache) {
    delete[] cache;
    cache = nullptr;
    cache_length = 0;
  }
}

// Moves the current block into the cache when it lies after the cached one.
void BGZFHandle::cache_current() {
  // Only a block further on in the file replaces the cached one. The buffers are swapped, not
  // copied, so afterwards the current block counts as not loaded.
  if (!cache || block_length <= 0 || cache_address >= block_address) return;
  std::swap(block, cache);
  cache_length = block_length;
  cache_address = block_address;
  cache_next = next_address;
  block_length = 0;
  stats[kStatCaches]++;
}

// Leaves a fully consumed block so that the position names the next one.
void BGZFHandle::move_on() {
  // Has to run before the length is cleared, since an empty block is not cached. Naming the next
  // block also keeps offsets valid: a block of 65536 bytes read to its end has an offset too large
  // for the 16 bits a virtual offset gives it.
  cache_current();
  block_length = 0;
  block_offset = 0;
  block_address = next_address;
}

// Inflates one block into dest (65536 bytes of room); its length or -1.
int BGZFHandle::inflate_block(const unsigned char* cb, int total, unsigned char* dest) {
  size_t in_used = 0, out_len = 0;
  // The body is what remains without the 26 bytes of header and trailer; header_size has already
  // refused smaller totals, so the length cannot be negative.
  libdeflate_result r = libdeflate_deflate_decompress_ex(
      decompressor, cb + kHeaderSize, total - kMinBlockSize, dest, kBufferSize, &in_used, &out_len);
  if (r != LIBDEFLATE_SUCCESS) {
    errors |= kErrZlib;
    return -1;
  }
  // ISIZE and CRC32 must both match: a damaged block that still inflates
  // must not pass as good data.
  const unsigned char* trailer = cb + total - 8;
  if (bgzf_block::le32(trailer + 4) != out_len ||
      bgzf_block::le32(trailer) != libdeflate_crc32(0, dest, out_len)) {
    errors |= kErrZlib;
    return -1;
  }
  return static_cast<int>(out_len);
}

// 1: a block was loaded; 0: end of the data; -1: error. With direct (room
// for 65536 bytes) a block that starts at offset 0 is inflated straight
// there instead, its length stored in *delivered, and the handle moves on
// past it at once; used only without a cache, which would want the block.
int BGZFHandle::read_block(unsigned char* direct, size_t* delivered) {
  // With a block loaded, the offset belongs to that used-up block and is dropped. With none
  // loaded, it is the place a seek asked for inside the block about to be read, and must survive.
  if (block_length != 0) block_offset = 0;
  // Bytes before the wanted offset have to be skipped, so such a block goes through the handle's
  // own buffer.
  if (block_offset != 0) direct = nullptr;
  if (cache && cache_length > 0 && cache_address == next_address) {
    std::swap(block, cache);
    std::swap(block_length, cache_length);
    std::swap(block_address, cache_address);
    std::swap(next_address, cache_next);
    // The inner handle stands after the block read last, not after the cached one; without this
    // seek the next read would return the wrong block.
    if (inner->seek(next_address, SEEK_SET) < 0) return inner_failed(inner);
    stats[kStatHits]++;
    return 1;
  }
  // Must come before block_address and block_length are overwritten, as the cache takes both from
  // them.
  cache_current();
  block_address = next_address;
  block_length = 0;
  if (!inner) return 0;
  if (ahead) {
    // A result of 2 means nothing is held ahead and the inner handle stands at next_address, so
    // the code below reads the block, or meets the end or the error, itself.
    int r = read_block_ahead(direct, delivered);
    if (r != 2) return r;
  }
  unsigned char* cb = bgzf_block::thread_buffer();
  ssize_t r = inner->read(cb, kHeaderSize);
  if (r == 0) return 0;
  if (r < 0) return inner_failed(inner);
  int total = r < kHeaderSize ? -1 : bgzf_block::header_size(cb);
  if (total < 0) {
    errors |= kErrHeader;
    return -1;
  }
  ssize_t want = total - kHeaderSize;
  r = inner->read(cb + kHeaderSize, want);
  if (r != want) {
    errors |= kErrIO;
    // Code 0 tells a body cut short from a failure of the inner handle; error_text then says
    // "truncated file".
    error_ = r < 0 ? inner->error() : 0;
    return -1;
  }
  stats[kStatReads]++;
  next_address += total;
  int len = inflate_block(cb, total, direct ? direct : block);
  if (len < 0) return -1;
  return take_block(len, direct != nullptr, delivered);
}

// Common end of read_block and read_block_ahead. For a direct block block_length stays 0, so the
// handle looks as if it had just arrived at the next block.
int BGZFHandle::take_block(int len, bool direct, size_t* delivered) {
  if (direct) {
    *delivered = static_cast<size_t>(len);
    block_offset = 0;
    block_address = next_address;
    return 1;
  }
  block_length = len;
  // A virtual offset whose in-block part lies past the block's data does
  // not address this block.
  if (block_offset > block_length) {
    errors |= kErrHeader;
    return -1;
  }
  return 1;
}

// Tells the readers to go on (1), to return 0 at once for an empty request, or to fail (-1).
int BGZFHandle::begin_read(size_t n) {
  if (begin_op() < 0) return -1;
  if (n == 0) return 0;
  assert(rw_mode == 0);
  if (rw_mode) {
    errors |= kErrUsage;
    return -1;
  }
  return 1;
}

ssize_t BGZFHandle::read(void* buf, size_t n) {
  if (const int go = begin_read(n); go <= 0) return go;
  unsigned char* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    // After a seek into a block not yet loaded the length is 0 and the offset may be positive, so
    // a negative value also means that a block must be read.
    int avail = block_length - block_offset;
    if (avail <= 0) {
      // Whole blocks that fit go straight into the caller's buffer.
      size_t delivered = 0;
      // A block may inflate to 65536 bytes, so at least that much room must be left. With a cache
      // the block has to pass through the handle to be kept.
      bool direct = !cache && n - done >= static_cast<size_t>(kBufferSize);
      int r = read_block(direct ? out + done : nullptr, &delivered);
      // Bytes already copied by this call are not reported; the caller sees only the failure.
      if (r < 0) return -1;
      if (r == 0) break;
      // An empty block, such as an end-of-file marker between joined files, adds nothing and the
      // loop goes on to the next one.
      done += delivered;
      continue;
    }
    size_t k = std::min(static_cast<size_t>(avail), n - done);
    memcpy(out + done, block + block_offset, k);
    block_offset += static_cast<int32_t>(k);
    done += k;
  }
  if (block_offset >= block_length) move_on();
  return static_cast<ssize_t>(done);
}

ssize_t BGZFHandle::read_until(void* buf, size_t n, char delim) {
  if (const int go = begin_read(n); go <= 0) return go;
  unsigned char* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    int avail = block_length - block_offset;
    if (avail <= 0) {
      int r = read_block();
      if (r < 0) return -1;
      if (r == 0) break;
      continue;
    }
    size_t k = std::min(static_cast<size_t>(avail), n - done);
    const unsigned char* src = block + block_offset;
    const void* hit = memchr(src, static_cast<unsigned char>(delim), k);
    // The delimiter is copied and counted: "ab;cd" read up to ';' returns 3. Nothing is appended
    // after it, and without a match the result stops at n bytes or the end of the data.
    if (hit) k = static_cast<const unsigned char*>(hit) - src + 1;
    memcpy(out + done, src, k);
    block_offset += static_cast<int32_t>(k);
    done += k;
    if (hit) break;
  }
  if (block_offset >= block_length) move_on();
  return static_cast<ssize_t>(done);
}

off_t BGZFHandle::seek(off_t offset, int whence) {
  if (offset == 0 && whence == SEEK_CUR) {
    // Blocks in flight must be written before block_address is real. The open block is not
    // flushed; its fill level becomes the low 16 bits.
    if (rw_mode && sync() < 0) return -1;
    return static_cast<off_t>(block_address << 16 | block_offset);
  }
  if (rw_mode || whence != SEEK_SET || offset < 0 || !inner) {
    errors |= kErrUsage;
    return -1;
  }
  // Splits the virtual offset: 19660850 is file address 300 and byte 50 of that block.
  int64_t addr = static_cast<int64_t>(offset) >> 16;
  int32_t off = static_cast<int32_t>(offset & 0xffff);
  // A virtual offset whose in-block part lies past the block's data does not
  // address the block: refused for a loaded block here as for one read
  // fresh (read_block).
  if (addr == block_address && block_length > 0) {
    if (off > block_length) {
      errors |= kErrHeader;
      return -1;
    }
    block_offset = off;
    return offset;
  }
  // The block is already due next but not loaded, so the offset is only noted; take_block checks
  // it against the length after loading.
  if (addr == block_address) {
    block_offset = off;
    return offset;
  }
  int64_t target;
  if (cache && cache_length > 0 && cache_address == addr) {
    // Checked before the swap, so a refused seek leaves both blocks and the position as they were.
    if (off > cache_length) {
      errors |= kErrHeader;
      return -1;
    }
    std::swap(block, cache);
    std::swap(block_length, cache_length);
    std::swap(block_address, cache_address);
    std::swap(next_address, cache_next);
    block_offset = off;
    stats[kStatHits]++;
    // The block itself is in memory, so the inner handle goes to the one after it.
    target = next_address;
  } else {
    // Same rule as cache_current: the loaded block is kept only when it lies after the cached one.
    if (cache && block_address > cache_address && block_length > 0) {
      std::swap(block, cache);
      cache_length = block_length;
      cache_address = block_address;
      cache_next = next_address;
      stats[kStatCaches]++;
    }
    // Nothing is read yet. A wrong address therefore shows only when the next read tries to load
    // the block.
    block_length = 0;
    block_offset = off;
    block_address = next_address = addr;
    target = addr;
  }
  stats[kStatSeeks]++;
  // Reading ahead, the next block read finds its place itself (and keeps
  // the blocks read ahead when they follow on).
  if (ahead) return offset;
  if (inner->seek(target, SEEK_SET) < 0) return inner_failed(inner);
  return offset;
}

int BGZFHandle::check_eof() {
  if (!inner) return 0;
  // Works on the inner handle's raw file positions and puts it back afterwards, so reading, also
  // with read-ahead, goes on undisturbed. A result of 0 also covers a size or position that cannot
  // be found.
  off_t pos = inner->seek(0, SEEK_CUR);
  off_t end = inner->size();
  if (pos < 0 || end < kEofBlockSize) return 0;
  if (inner->seek(end - kEofBlockSize, SEEK_SET) < 0) return 0;
  unsigned char tail[kEofBlockSize];
  ssize_t r = inner->read(tail, kEofBlockSize);
  if (inner->seek(pos, SEEK_SET) < 0) return 0;
  return r == kEofBlockSize && memcmp(tail, kEofBlock, kEofBlockSize) == 0 ? 1 : 0;
}

void BGZFHandle::warn_missing_eof(const char* path) {
  if (!path || !strcmp(path, "-")) return;
  // Uses a handle of its own so that the caller's stream is not moved. A path that cannot be
  // opened, measured, positioned or read gives no warning.
  std::unique_ptr<IOHandle> in(IOHandle::open(path, "r"));
  if (!in) return;
  const off_t end = in->size();
  if (end < 0 || in->seek(0, SEEK_CUR) < 0) return;
  unsigned char tail[kEofBlockSize];
  ssize_t r = 0;
  // For a file shorter than the marker r stays 0, which leads to the warning.
  if (end >= kEofBlockSize && in->seek(end - kEofBlockSize, SEEK_SET) >= 0) r = in->read(tail, kEofBlockSize);
  if (r < 0) return;
  if (r == kEofBlockSize && memcmp(tail, kEofBlock, kEofBlockSize) == 0) return;
  fprintf(stderr, "%s: EOF marker is absent, the input is probably truncated\n", shown_url(path).c_str());
}

// ---------------------------------------------------------------------------
// Writing

ssize_t BGZFHandle::write(const void* buf, size_t n) {
  if (!rw_mode) {
    errors |= kErrUsage;
    return -1;
  }
  if (begin_op() < 0) return -1;
  if (n == 0) return 0;
  const unsigned char* in = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    // There is always room here: the block is flushed as soon as it is full, so the offset is
    // below the limit at each turn. The buffer must be looked up again each time because
    // flush_async swaps it.
    size_t k = std::min(static_cast<size_t>(kMaxBlockData - block_offset), n - done);
    memcpy(block + block_offset, in + done, k);
    block_offset += static_cast<int32_t>(k);
    done += k;
    if (block_offset == kMaxBlockData && flush() < 0) return -1;
  }
  return static_cast<ssize_t>(n);
}

int BGZFHandle::ensure_room(size_t n) {
  // An exact fit stays in the present block. Flushing cannot make n bytes fit when n is above the
  // block limit; write then splits them.
  if (block_offset + n > static_cast<size_t>(kMaxBlockData)) return flush();
  return 0;
}

int BGZFHandle::flush() {
  if (begin_op() < 0) return -1;
  if (!rw_mode) {
    errors |= kErrUsage;
    return -1;
  }
  // Repeated flushes therefore put no empty blocks into the stream.
  if (block_offset == 0) return 0;
  // The asynchronous way only queues the block, so success does not mean it has been written;
  // sync() tells that.
  return async ? flush_async() : flush_sync();
}

int BGZFHandle::flush_sync() {
  unsigned char* cb = bgzf_block::thread_buffer();
  int size = bgzf_block::compress(compressor, level, block, block_offset, cb);
  if (size < 0) {
    errors |= kErrZlib;
    return -1;
  }
  if (!inner || inner->write(cb, size) != size) return inner_failed(inner);
  // The three counters move together because the block is already written. With a pool,
  // block_index runs ahead and retire brings the other two up later.
  block_address += size;
  block_index++;
  block_async++;
  block_offset = 0;
  return 0;
}

int BGZFHandle::close() {
  if (closed) return 0;
  // Set before anything else: a second call does nothing, and drop_read_ahead sees it and skips
  // moving an inner handle that is about to be closed.
  closed = true;
  drop_read_ahead(false);
  if (!inner) return 0;
  int ret = 0;
  if (rw_mode) {
    // The last partial block must be handed over before the pool is detached below, which waits
    // for the blocks in flight and deletes their state.
    if (flush() < 0) ret = -1;
    // Always drain blocks in flight; an earlier failure still stops here.
    if (set_async(nullptr, nullptr, nullptr, nullptr) < 0) ret = -1;
    // A stream that lost data must not look complete: no end-of-file
    // block after a failure.
    if (ret == 0) {
      if (inner->write(kEofBlock, kEofBlockSize) != kEofBlockSize) {
        ret = inner_failed(inner);
      } else if (inner->flush() != 0) {
        ret = inner_failed(inner);
      } else {
        block_offset = 0;
        block_address += kEofBlockSize;
        block_index++;
        block_async++;
      }
    }
  } else {
    // A misuse of a reader does not count against its close, but a read or data error met earlier
    // does.
    errors &= ~kErrUsage;
    if (errors) ret = -1;
  }
  // Closed even after a failure; an earlier error keeps its code and is not overwritten by this
  // one.
  if (inner->close() != 0) {
    if (ret == 0) {
      errors |= kErrIO;
      error_ = inner->error();
    }
    ret = -1;
  }
  return ret;
}

// ---------------------------------------------------------------------------
// Raw block copies

int BGZFHandle::copy_from(IOHandle* src_handle, off_t begin, off_t end,
                          std::map<int64_t, int64_t>* offsets) {
  // Copies the virtual range from begin to end in up to three parts: the rest of a block entered
  // midway and the start of the last block are compressed again, whole blocks between them are
  // copied as they are. Returns -1 for bad arguments, -2 when the source fails and -3 when writing
  // fails.
  BGZFHandle* src = dynamic_cast<BGZFHandle*>(src_handle);
  if (!src || !rw_mode || src->rw_mode || !src->inner || !inner) {
    error_ = EINVAL;
    return -1;
  }
  // Raw copies read the source's inner handle themselves.
  src->drop_read_ahead(false);
  const int64_t end_addr = static_cast<int64_t>(end) >> 16;
  const int32_t end_off = static_cast<int32_t>(end & 0xffff);
  if (src->seek(begin, SEEK_SET) < 0) return -2;

  if (src->block_offset > 0) {
    if (src->block_length == 0 && src->read_block() <= 0) return -2;
    bool same = end_addr == src->block_address;
    // Within one block, 100 to 250 gives 150 bytes; if the range goes on past a block of 1000,
    // starting at 100 gives 900. A negative result means end lies before begin.
    int piece = (same ? end_off : src->block_length) - src->block_offset;
    if (piece < 0) {
      error_ = EINVAL;
      return -1;
    }
    // Keeps the piece inside one output block, so the single entry recorded below locates all of
    // it.
    if (block_offset + piece > kMaxBlockData && flush() < 0) return -3;
    // The entry needs the real file address, which is known only after the blocks in flight are
    // written.
    if (sync() < 0) return -3;
    if (offsets) (*offsets)[begin] = block_address << 16 | block_offset;
    if (write(src->block + src->block_offset, piece) != piece) return -3;
    if (same) {
      src->block_offset += piece;
      return 0;
    }
    // Steps to the next source block; begin then serves as the key for the first whole block
    // copied.
    src->block_length = 0;
    src->block_offset = 0;
    src->block_address = src->next_address;
    begin = static_cast<off_t>(src->block_address << 16);
  }

  // Whole blocks bypass the buffer and the pool, so everything taken before must reach the inner
  // handle first or the blocks would be out of order.
  if (flush() < 0 || sync() < 0) return -3;
  if (offsets) (*offsets)[begin] = block_address << 16;

  if (src->inner->seek(src->block_address, SEEK_SET) < 0) return src->inner_failed(src->inner), -2;
  src->block_length = 0;
  // Prepares the read after the loop: the inner handle will stand at end_addr, and with no block
  // loaded read_block keeps this offset and checks it against the last block's length.
  src->block_offset = end_off;
  src->next_address = end_addr;

  unsigned char* cb = bgzf_block::thread_buffer();
  while (src->block_address < end_addr) {
    int size = 0;
    int r = read_raw_block(src->inner, cb, &size);
    if (r == -1) {
      src->errors |= kErrHeader;
      return -2;
    }
    // Reaching the end of the source before end_addr is an error as well, since part of the range
    // is absent.
    if (r <= 0) {
      src->errors |= kErrIO;
      src->error_ = src->inner->error();
      return -2;
    }
    if (inner->write(cb, size) != size) return inner_failed(inner), -3;
    block_address += size;
    block_index++;
    block_async++;
    src->block_address += size;
  }
  // The pool writes a block only when its index is the next one due. The raw blocks advanced
  // block_index without it, so without this the next queued block would never become due.
  if (async) set_output_index(block_index);

  if (end_off > 0) {
    if (src->read_block() <= 0 || src->block_length < end_off) return -2;
    if (write(src->block, end_off) != end_off) return -3;
    src->block_offset = end_off;
  }
  return 0;
}

int BGZFHandle::copy_rest(BGZFHandle* writer) {
  // Here this handle is the reader and the argument the writer, the reverse of copy_from. Copying
  // runs from the current position to the end and includes the source's own end-of-file block.
  if (!writer || !writer->rw_mode || rw_mode || !inner || !writer->inner) {
    errors |= kErrUsage;
    return -1;
  }
  drop_read_ahead(false);
  // A seek into a block not yet loaded left only an offset, so the block must be read before its
  // remaining bytes can be written.
  if (block_length == 0 && block_offset > 0 && read_block() <= 0) return -1;
  if (block_length > block_offset) {
    ssize_t k = block_length - block_offset;
    if (writer->write(block + block_offset, k) != k) return -1;
  }
  // As in copy_from, buffered data and blocks in flight have to come before the raw copies.
  if (writer->flush() < 0 || writer->sync() < 0) return -1;
  // The inner handle stands just past the current block (or at it, when
  // nothing of it was loaded).
  unsigned char* cb = bgzf_block::thread_buffer();
  int64_t pos = next_address;
  for (;;) {
    int size = 0;
    int r = read_raw_block(inner, cb, &size);
    if (r == 0) break;
    if (r == -1) {
      errors |= kErrHeader;
      return -1;
    }
    if (r < 0) {
      errors |= kErrIO;
      error_ = inner->error();
      return -1;
    }
    // A failed write is recorded in the writer, while the read errors above are recorded in this
    // handle.
    if (writer->inner->write(cb, size) != size) return writer->inner_failed(writer->inner);
    writer->block_address += size;
    writer->block_index++;
    writer->block_async++;
    pos += size;
  }
  block_length = 0;
  block_offset = 0;
  // Leaves the reader at the end of its data with no block loaded.
  block_address = next_address = pos;
  if (writer->async) writer->set_output_index(writer->block_index);
  return 0;
}
