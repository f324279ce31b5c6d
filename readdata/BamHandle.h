// BAMHandle: the interface of alignment-file readers and writers (BAM, CRAM,
// chunk files), and BAMHandle::FetchState, the cursor over the records of one
// genomic region of one handle. Also the opening of read files with format
// detection (openReadFile, openReadStream, IOHandleWithDetect).
//
// A FetchState turns the index's chunk list into the records that overlap a
// region, skips what lies before it, stops at what lies after it, and falls
// back to plain sequential reading once sorted order makes the index
// unnecessary, so that adjacent windows never seek.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/BamIndex.h"
#include "readdata/bam.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"

class FAHandle;
class thread_coop;

class BAMHandle {
 public:
  // What the fetch states of a handle (and the read cache) did.
  struct Stats {
    int64_t fills = 0;    // fetch calls
    int64_t seeks = 0;    // seeks made by seekTo
    int64_t fseeks = 0;   // seeks that landed in another compressed block
    int64_t records = 0;  // records read by fetch states
    int64_t skipped = 0;  // records read that lay before the region
    int64_t dropped = 0;  // records that ended a region
    int64_t fetched = 0;  // records handed out to callers
  };

  class FetchState;

  BAMHandle(const char* path, const char* format);
  // Over an already open stream; the subclass's open uses it instead of the
  // path and takes it over.
  BAMHandle(IOHandle* stream, const char* path, const char* format);
  virtual ~BAMHandle();
  BAMHandle(const BAMHandle&) = delete;
  BAMHandle& operator=(const BAMHandle&) = delete;

  // "r..." reads, anything else writes. 0 or -1.
  virtual int open(const char* mode) = 0;
  // Flush and close; 0 or -1 (error code and text kept).
  virtual int close() = 0;
  virtual void setReference(FAHandle* ref) { reference = ref; }
  // Format options; accepted (1) unless the format parses them.
  virtual int setOptions(const char* options) { return 1; }
  // A second independent reader of the same file (shares the index).
  virtual BAMHandle* clone() = 0;
  virtual int error() { return errorCode; }
  virtual const char* errorText() { return errorMessage.c_str(); }
  // Hook per compressed output block (see IOHandle::set_async).
  virtual void setBlockCallback(thread_coop* pool, IOHandle::AsyncCallback cb, void* user,
                                IOHandle::AsyncQuery query) = 0;
  // Readers: lets pool's idle workers decompress the input ahead of the
  // reader (no change to what is read). Off by default; a no-op for inputs
  // that cannot.
  virtual void setReadAhead(thread_coop* pool) {}
  virtual FetchState* newFetchState() = 0;
  // Reads the header from the start of the file; 0 or -1.
  virtual int readHeader() = 0;
  virtual int writeHeader() = 0;
  // Reads the header and throws it away, keeping the current one.
  virtual int skipHeader() = 0;
  // Positions the file at the first record without coordinates; 0 or -1.
  virtual int seekNoCoor() = 0;
  // Reads the next record into b (allocated when null): bytes read, 0 at the
  // end of the file, -1 on error (b stays allocated).
  virtual int bam_read1(bam1_t*& b) = 0;
  // Bytes written or -1.
  virtual int write(const bam1_t* b) = 0;
  // Current virtual offset.
  virtual int64_t tell() = 0;
  virtual int seek(int64_t offset) = 0;
  virtual int flush() = 0;
  // Stores the index and takes ownership.
  virtual void setIndex(BamIndexBase* idx);
  // Stores the pointer; ownership stays where it was.
  virtual void setHeader(bam_header_t* h) { header = h; }
  virtual int eofMarkerSize() = 0;
  virtual std::string indexSuffix() = 0;
  // Records the index accounts for.
  virtual int64_t indexReadCount() { return 0; }
  // 1 for readers of the BAM format, 0 for CRAM.
  virtual int isBam() { return 0; }

  // The header, read first when none is held; null when reading fails.
  bam_header_t* getHeader();
  // Replaces the header by the SAM header text of path + ".hdr" when that
  // file exists and a header has been read; 1 when replaced, else 0.
  int readHeaderFile();
  // tid and mtid in [-1, n_targets), a name that fits data_len and whose
  // first NUL is its last byte.
  bool validRecord(const bam1_t* b) const;

  const std::string& getPath() const { return path; }
  const std::string& formatName() const { return format; }
  BamIndexBase* getIndex() const { return index; }
  FAHandle* getReference() const { return reference; }

  std::string path;
  std::string format;          // "BAM" or "CRAM"
  bam_header_t* header;        // null until read or set
  BamIndexBase* index;         // null until set
  bool ownsIndex;              // the destructor deletes the index
  FAHandle* reference;         // decodes CRAM; its .dict is checked against the header
  IOHandle* stream;            // given at construction, else null
  int errorCode;               // 0 when no error
  std::string errorMessage;    // text of the last error
  Stats stats;
  Stats* parentStats;          // clones: the parent's counters
  // The last record decoded, when its reader tells: its data block and
  // length, and the offset of its first RG field's type byte (-1: none).
  // A record with another block or length was not decoded last.
  struct LastRecord {
    const uint8_t* data = nullptr;
    int32_t length = 0;
    int32_t rgOffset = -1;
  } lastRecord;

 protected:
  // Records an error of this handle's own checks; returns -1.
  int setError(int code, const char* text) {
    errorCode = code;
    errorMessage = text;
    return -1;
  }
};

// Cursor over the records of one region. Calling order: fetch, then while
// cur is not null: use cur, then next(). cur is owned by the cursor and is
// overwritten by the next read; a consumer that keeps a record copies it. A
// consumer that takes the buffer itself sets cur to null (the destructor
// frees cur and last).
class BAMHandle::FetchState {
 public:
  typedef std::pair<uint64_t, uint64_t> Chunk;  // virtual offsets [begin, end)
  static constexpr uint64_t kNoBound = ~uint64_t(0);

  explicit FetchState(BAMHandle* owner);
  // Positions the cursor on the first record of [beg, end) on tid that
  // starts at or after minpos (tid < 0: the records without coordinates).
  virtual void fetch(int tid, int beg, int end, int minpos);
  // Moves the owner's file to a virtual offset (no-op when already there).
  virtual void seekTo(uint64_t offset);
  virtual ~FetchState();
  FetchState(const FetchState&) = delete;
  FetchState& operator=(const FetchState&) = delete;

  // Replaces cur by the next record of the region, or null.
  void next();
  // Parks cur in last; last must be empty.
  void clear();

  // -1 before the region, 0 inside, 1 after.
  int regionCompare(const bam1_t* r) const;

  BAMHandle* owner;
  bam1_t* cur;
  bam1_t* last;
  int32_t tid, beg, end, minpos;
  int32_t chunkIndex;
  bool linear;
  std::vector<Chunk> chunks;

 protected:
  void queryChunks(int tid, int beg, int end, std::vector<Chunk>& out);
  bool readRegion();
  bool readNoCoor();
  // Moves the parked record into cur (reusing its buffer).
  void unpark();
};

inline bool chunk_less(const BAMHandle::FetchState::Chunk& a, const BAMHandle::FetchState::Chunk& b) {
  return a.first < b.first || (a.first == b.first && a.second < b.second);
}

// Opens an alignment file for reading: CRAM when its first 26 bytes start
// with "CRAM", else BAM. With loadIndex the index is loaded (never built); the
// header is not read here.
BAMHandle* openReadFile(const char* path, FAHandle* reference, bool loadIndex);
// The same over an open stream whose format name is known ("CRAM" in any case
// gives the CRAM reader, every other name the BAM reader). format may be null.
BAMHandle* openReadStream(IOHandle* stream, const char* path, const char** format, FAHandle* reference,
                          bool loadIndex);

// A stream over a path ("-" is standard input) that first peeks up to 4 bytes
// to name the format ("BAM", "CRAM", "SAM"; unchanged when unknown) and then
// serves the whole stream from its first byte. Owns the handles it chains.
class IOHandleWithDetect : public ChainIOHandle {
 public:
  // format empty on entry: detect; otherwise nothing is peeked.
  IOHandleWithDetect(const char* path, std::string& format);
  ~IOHandleWithDetect() override;
  int close() override;

 private:
  void release();
  unsigned char* peek;
};
