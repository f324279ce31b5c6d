// BGZFHandle: the blocked gzip stream (BGZF) of BAM files and tabix text.
//
// A BGZF file is a run of independent gzip members, each holding at most
// 64 KiB of data, so a position in the uncompressed data is addressed by a
// 64-bit virtual offset: (file offset of the block) << 16 | (offset inside the
// block's data). A BGZFHandle reads or writes such a stream over an inner
// IOHandle that holds the compressed bytes, and owns that inner handle.
//
// Writers may hand full blocks to a thread_coop pool (set_async); blocks are
// then compressed in parallel and written strictly in order. Positions taken
// with virtual_offset() while writing asynchronously are provisional (block
// index in place of the file address) and are translated through the
// callback given to set_async.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "readdata/iohandle.h"

struct libdeflate_decompressor;
namespace bgzf_block {
struct Compressor;
}

// Compression level from a mode string: 0 when it holds 'u', else the first
// run of decimal digits, else -1 (default level).
int bgzf_mode_level(const char* mode);
// Same as bgzf_mode_level; the name the BAM layer uses.
inline int bgzf_level_from_mode(const char* mode) { return bgzf_mode_level(mode); }

class BGZFHandle : public IOHandle {
 public:
  // Size of every block buffer (compressed and uncompressed).
  static constexpr int kBufferSize = 65536;
  // Most uncompressed bytes a written block holds.
  static constexpr int kMaxBlockData = 0xff00;
  // Bytes of a block header as read before BSIZE is known.
  static constexpr int kHeaderSize = 18;
  // Header plus CRC32 and ISIZE trailer: the smallest possible block.
  static constexpr int kMinBlockSize = 26;
  // The empty block that ends every BGZF file.
  static constexpr int kEofBlockSize = 28;
  static const unsigned char kEofBlock[kEofBlockSize];

  // Bits of the flag word returned by error().
  enum : int32_t {
    kErrZlib = 1,       // deflate/inflate failed, ISIZE or CRC32 mismatch
    kErrHeader = 2,     // corrupted or invalid block header
    kErrIO = 4,         // inner handle failed (error() code 0: short read)
    kErrUsage = 8,      // operation not allowed in this mode
    kErrNomem = 16,     // no memory for the compressor or decompressor
  };

  // Counters kept per handle; reading: seeks, reads, caches, hits;
  // writing: writes, cwaits, dwaits, pwaits.
  enum { kStatSeeks = 0, kStatReads, kStatCaches, kStatHits };
  enum { kStatWrites = 0, kStatCwaits, kStatDwaits, kStatPwaits };

  struct Block;
  struct AsyncState;

  // Takes ownership of inner (may be null). The mode follows inner's; a level
  // outside 0..9 means the default level (-1).
  BGZFHandle(IOHandle* inner, int level);
  ~BGZFHandle() override;

  IOHandle* clone() override;
  IOHandle* open_same_kind(const char* path, const char* mode) override;
  int close() override;
  int set_buffer_size(size_t n) override;
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  // seek(0, SEEK_CUR) is the tell operation (a real virtual offset; writers
  // sync first); otherwise only SEEK_SET with a virtual offset on readers.
  off_t seek(off_t offset, int whence) override;
  ssize_t read_until(void* buf, size_t n, char delim) override;
  int flush() override;
  // Appends the virtual-offset range [begin, end) of another BGZF stream;
  // whole blocks are copied raw. offsets receives (source virtual offset,
  // destination virtual offset) at the start and at the first whole block.
  int copy_from(IOHandle* src, off_t begin, off_t end, std::map<int64_t, int64_t>* offsets) override;
  off_t size() override;
  time_t mtime() override;
  // Compress on pool (null: synchronous again). Returns 1 when accepted, 0 on
  // readers, -1 when finishing an earlier asynchronous state failed.
  int set_async(thread_coop* pool, AsyncCallback cb, void* user, AsyncQuery query) override;
  // Provisional position of the next byte written: block_index << 16 | block_offset.
  int64_t virtual_offset() override;
  int error() override { return errors; }
  const char* error_text() override;

  // Flushes the current block first when n more bytes would not fit in it.
  int ensure_room(size_t n);
  // Waits for every block in flight (asynchronous writers); -1 when an error
  // bit is set.
  int sync();
  // Turns the one-block read cache on or off (readers only; turning it on
  // ends any read-ahead).
  void set_cache(bool on);
  // Readers without a cache: reads the compressed blocks after the one in
  // use ahead (at most depth of them) and lets pool's idle workers inflate
  // them, so that the reader finds them inflated. The data read, errors and
  // counters are the same as without; a block nobody has taken yet is
  // inflated by the reader itself. Null pool or depth 0: off. Returns 1
  // when on.
  int set_read_ahead(thread_coop* pool, int depth);
  // 1 when the inner stream ends with the end-of-file block.
  int check_eof();
  // For an input file that is read as BGZF (BAM): one warning line on
  // standard error when the file does not end with the end-of-file block (a
  // file cut at a block boundary reads as complete). Nothing for "-", for a
  // stream that cannot seek, or for a file that cannot be opened (its
  // reader reports that).
  static void warn_missing_eof(const char* path);
  // Appends everything from this reader's position to the end of its stream
  // to writer, copying whole blocks raw. 0 or -1.
  int copy_rest(BGZFHandle* writer);

  // Writers at level 1, before anything is written and before set_async:
  // blocks are then made by ISA-L's level 1, about twice as fast as the
  // standard level 1 for slightly larger blocks. For temporary files that
  // only this program reads back. 0, or -1 (any other handle or level, or
  // no memory; the handle is then unchanged).
  int use_scratch_codec();

  IOHandle* inner_handle() const { return inner; }
  int compression_level() const { return level; }
  // Real position of the current block (reading) or of the next block to be
  // written (writing, blocks accounted so far).
  int64_t current_block_address() const { return block_address; }
  const int64_t* statistics() const { return stats; }
  // Blocks the asynchronous state keeps in flight; 0 when compressing
  // synchronously.
  int async_block_count() const;

 private:
  int begin_op();
  // What read and read_until start with: -1 an error, 0 nothing asked, 1 go on.
  int begin_read(size_t n);
  int read_block(unsigned char* direct = nullptr, size_t* delivered = nullptr);
  int inflate_block(const unsigned char* cdata, int total, unsigned char* dest);
  // Takes an inflated block of len bytes as the current one (or as
  // delivered straight into the caller's buffer): 1, or -1 when the
  // pending in-block offset lies past its data.
  int take_block(int len, bool direct, size_t* delivered);
  struct ReadAhead;
  // read_block's work when reading ahead: 1, 0 or -1 as read_block; 2 when
  // the block must be read the plain way (the inner handle is then at it).
  int read_block_ahead(unsigned char* direct, size_t* delivered);
  // Ends the read-ahead's claims on its blocks; the inner position is then
  // unknown to it (on: whether to keep reading ahead afterwards).
  void drop_read_ahead(bool on);
  int flush_sync();
  int flush_async();
  void retire(Block* b);
  void move_on();
  void cache_current();
  void report_stats();
  int inner_failed(IOHandle* h);
  void set_output_index(int64_t index);

  IOHandle* inner;
  int32_t errors;
  int32_t level;
  bgzf_block::Compressor* compressor;
  libdeflate_decompressor* decompressor;
  bool scratch = false;
  unsigned char* block;
  int32_t block_length;
  int32_t block_offset;
  int64_t block_address;
  int64_t next_address;
  unsigned char* cache;
  int32_t cache_length;
  int64_t cache_address;
  int64_t cache_next;
  int64_t block_index;
  int64_t block_async;
  AsyncState* async;
  ReadAhead* ahead = nullptr;
  AsyncCallback callback;
  AsyncQuery query;
  void* user;
  int64_t stats[4];
  int64_t* parent_stats;
  bool closed;

  friend struct AsyncState;
};
